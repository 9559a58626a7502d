// The web core end to end: a small server on a loopback port (a session record per connection)
// driven by curl, a raw socket where the bytes' timing matters, and headless Chromium filling in
// and sending a form with a file; files sent with their heads, and a template page rendered by
// Chromium.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/webio.h"
#include "runtime/emsg.h"
#include "runtime/lib_date.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"
#include "tests/common/webio_test_server.h"
#include "tests/runtime/tcplib_test_util.h"
#include "tests/support/zn_test.h"
#include "tests/support/zn_mutex_kinds.h"

namespace {

struct Ran {
  int status = -1;
  std::string out;
};

// Runs argv with the output read until it closes, within the deadline (then the child is
// killed by its pid).
Ran run(const std::vector<std::string> &argv, int seconds = 60) {
  Ran r;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buf[65536];
  for (;;) {
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, (size_t)n);
  }
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool have(const char *program) { return run({"sh", "-c", std::string("command -v ") + program}).status == 0; }

// The lines of an /echo.txt answer by their first word (the last of each word wins), and all
// lines in order.
struct Echo {
  std::map<std::string, std::string> by_word;
  std::vector<std::string> lines;
  bool has(const std::string &line) const {
    for (const std::string &l : lines)
      if (l == line) return true;
    return false;
  }
};

Echo parse_echo(const std::string &text) {
  Echo e;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    e.lines.push_back(line);
    size_t sp = line.find(' ');
    e.by_word[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
  }
  return e;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, 0);
  for (char &c : s) c = (char)(gen() & 0xff);
  // Lines that look like a delimiter's neighbours: CR LF runs and dashes.
  for (size_t i = 1000; i + 8 < n; i += 7919) memcpy(&s[i], "\r\n--\r\n\r\n", 8);
  return s;
}

class WebServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(g_kinds, 99);
    tcp_init(tcp_test::capture_log);
    emsg_set_level("info");
    ASSERT_EQ(1, emsg_set_log_path(dir_.file("news.log").c_str()));
    server_ = std::make_unique<webio_test::Server>();
    ASSERT_GT(server_->port(), 0);
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }
  void TearDown() override {
    server_.reset();
    web_log_close();
    emsg_set_log_path("");
    emsg_close_all();
  }
  Ran curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-sS", "--max-time", "30", "--http1.0"});
    return run(args);
  }
  zn_test::TempDir dir_;
  std::unique_ptr<webio_test::Server> server_;
  std::string base_;
};

TEST_F(WebServer, CurlPostWithTheBodyBehindTheHead) {
  if (!have("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup-deps)";
  Ran r = curl({"--data", "a=1&b=%41+c&d", base_ + "/echo.txt?q=x%20y&q=z"});
  ASSERT_EQ(0, r.status) << r.out;
  Echo e = parse_echo(r.out);
  EXPECT_TRUE(e.has("path /echo.txt")) << r.out;
  EXPECT_TRUE(e.has("method 1")) << r.out;
  EXPECT_TRUE(e.has("query q=z")) << r.out;
  EXPECT_TRUE(e.has("body a=1")) << r.out;
  EXPECT_TRUE(e.has("body b=A c")) << r.out;
  EXPECT_TRUE(e.has("host 127.0.0.1 " + std::to_string(server_->port()))) << r.out;
  EXPECT_TRUE(e.has("complete 1")) << r.out;
  // curl sends so short a body with its head: the reader took it from behind the head.
  EXPECT_EQ("13", e.by_word["behind"]) << r.out;
}

TEST_F(WebServer, BodyBytesBehindTheHeadThenFromTheLink) {
  emsg_set_level("debug");  // the reader's "Got" lines show it waiting
  int fd = tcp_test::raw_connect(server_->port());
  ASSERT_GE(fd, 0);
  std::string first = "POST /echo.txt HTTP/1.0\r\nContent-Length: 10\r\nContent-Type: x\r\n\r\na=1&";
  ASSERT_TRUE(tcp_test::send_all(fd, first));
  ASSERT_TRUE(zn_test::wait_until([&] {
    emsg_flush_all();
    return zn_test::read_file(dir_.file("news.log")).find("Got 4 of 10") != std::string::npos;
  })) << "the reader did not wait for the rest";
  EXPECT_EQ(0, server_->served());
  ASSERT_TRUE(tcp_test::send_all(fd, "b=2222"));
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, (size_t)n);
  close(fd);
  Echo e = parse_echo(answer.substr(answer.find("\r\n\r\n") + 4));
  EXPECT_TRUE(e.has("body a=1")) << answer;
  EXPECT_TRUE(e.has("body b=2222")) << answer;
  EXPECT_TRUE(e.has("behind 4")) << answer;
  EXPECT_TRUE(e.has("complete 1")) << answer;
  EXPECT_EQ(0u, answer.find("HTTP/1.0 200 OK\r\nServer: Melvane\r\n")) << answer;
}

TEST_F(WebServer, CurlMultipartUploadIsSavedByteForByte) {
  if (!have("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup-deps)";
  std::string bytes = random_bytes(3 * 1024 * 1024 + 17, 7);
  ASSERT_TRUE(zn_test::write_file(dir_.file("in.bin"), bytes));
  Ran r = curl({"-F", "t=hello <world>", "-F", "f=@" + dir_.file("in.bin") + ";filename=in.bin", base_ + "/echo.txt"});
  ASSERT_EQ(0, r.status) << r.out;
  Echo e = parse_echo(r.out);
  EXPECT_TRUE(e.has("body t=hello <world>")) << r.out;
  EXPECT_TRUE(e.has("body f_name=in.bin")) << r.out;
  EXPECT_TRUE(e.has("attach_name in.bin")) << r.out;
  EXPECT_TRUE(e.has("file f saved_f " + std::to_string(bytes.size()))) << r.out;
  EXPECT_TRUE(e.has("complete 1")) << r.out;
  EXPECT_TRUE(bytes == zn_test::read_file(dir_.file("saved_f")));
  // The request's upload file went with the request.
  ASSERT_TRUE(zn_test::wait_until([&] {
    for (const auto &entry : std::filesystem::directory_iterator(dir_.path()))
      if (entry.path().filename().string().rfind("lumbrin_attach_", 0) == 0) return false;
    return true;
  }));
}

TEST_F(WebServer, CurlBodyCutShortLeavesTheFlagClear) {
  if (!have("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup-deps)";
  // curl announces 1000 bytes, sends 7 and waits: the reader gives up after its 6 s read.
  Ran r = curl({"-H", "Content-Length: 1000", "--data-binary", "a=1&b=2", base_ + "/echo.txt"});
  Echo e = parse_echo(r.out);
  EXPECT_TRUE(e.has("complete 0")) << r.out;
  EXPECT_TRUE(e.has("body a=1")) << r.out;
  EXPECT_TRUE(e.has("body b=2")) << r.out;
}

TEST_F(WebServer, CurlBodyPipedThroughCat) {
  if (!have("curl") || !have("cat")) GTEST_SKIP() << "curl or cat is missing";
  std::string bytes = random_bytes(300000, 11);
  ASSERT_TRUE(zn_test::write_file(dir_.file("pipe.bin"), bytes));
  Ran r = curl({"--data-binary", "@" + dir_.file("pipe.bin"), "-H", "Content-Type: application/octet-stream",
                base_ + "/pipe"});
  ASSERT_EQ(0, r.status);
  EXPECT_EQ(bytes.size() + 4, r.out.size());
  EXPECT_TRUE(bytes + "\r\n\r\n" == r.out);
  emsg_flush_all();
  EXPECT_NE(std::string::npos, zn_test::read_file(dir_.file("news.log")).find("Wrote 8192/8192 items"));
}

TEST_F(WebServer, PipedBodyBytesThatRodeWithTheHeadGoFirst) {
  // curl decides itself whether body bytes share the head's packet, so one write makes sure here.
  std::string bytes = random_bytes(20000, 12);
  int fd = tcp_test::raw_connect(server_->port());
  ASSERT_GE(fd, 0);
  std::string head = "POST /pipe HTTP/1.0\r\nContent-Length: " + std::to_string(bytes.size()) +
                     "\r\nContent-Type: application/octet-stream\r\n\r\n";
  ASSERT_TRUE(tcp_test::send_all(fd, head + bytes.substr(0, 1000)));
  ASSERT_TRUE(zn_test::wait_until([&] {
    emsg_flush_all();
    return zn_test::read_file(dir_.file("news.log")).find("Wrote1 ") != std::string::npos;
  })) << "the bytes behind the head were not piped first";
  ASSERT_TRUE(tcp_test::send_all(fd, bytes.substr(1000)));
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, (size_t)n);
  close(fd);
  size_t at = answer.find("\r\n\r\n");
  ASSERT_NE(std::string::npos, at) << answer;
  EXPECT_TRUE(bytes + "\r\n\r\n" == answer.substr(at + 4));
}

TEST_F(WebServer, RefusedHeadsAndHostsThatPagesEcho) {
  if (!have("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup-deps)";
  Ran r = curl({"-X", "PROPFIND", base_ + "/echo.txt"});
  EXPECT_NE(std::string::npos, r.out.find("headers incorrect or bad method")) << r.out;
  r = curl({"--path-as-is", base_ + "/a%00b"});
  EXPECT_NE(std::string::npos, r.out.find("headers incorrect or bad method")) << r.out;
  r = curl({"-H", "Host: <script>alert(1)</script>", base_ + "/echo"});
  EXPECT_NE(std::string::npos, r.out.find("host localhost -1")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("<script>")) << r.out;
  r = curl({"-H", "Host: [::1]:8119", base_ + "/echo.txt"});
  EXPECT_TRUE(parse_echo(r.out).has("host [::1] 8119")) << r.out;
}

// ---- Headless Chromium ----

const char *k_browser_script = R"PY(
import sys, time
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

base, upload, shot, profile = sys.argv[1:5]
opts = webdriver.ChromeOptions()
opts.binary_location = "/usr/bin/chromium"
for a in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
          "--disable-background-networking", "--disable-component-update", "--disable-sync",
          "--user-data-dir=" + profile, "--window-size=900,600"]:
    opts.add_argument(a)
drv = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
try:
    drv.set_page_load_timeout(60)
    drv.get(base + "/form")
    drv.find_element(By.ID, "t").send_keys("caf\u00e9 <b>bold</b> & 'quoted'")
    drv.find_element(By.ID, "f").send_keys(upload)
    drv.find_element(By.ID, "go").click()
    WebDriverWait(drv, 60).until(lambda d: d.find_elements(By.ID, "echo"))
    drv.save_screenshot(shot)
    print("BOLD_ELEMENTS", len(drv.find_elements(By.CSS_SELECTOR, "#echo b")))
    sys.stdout.write(drv.find_element(By.ID, "echo").text + "\n")
finally:
    drv.quit()
)PY";

TEST_F(WebServer, ChromiumSendsAFormWithAFile) {
  if (!have("chromium") || !have("chromedriver")) GTEST_SKIP() << "chromium or chromedriver is not installed (scripts/setup-deps)";
  if (run({"/usr/bin/python3", "-c", "import selenium"}).status != 0) GTEST_SKIP() << "python3-selenium is not installed";
  std::string bytes = random_bytes(200000, 3);
  ASSERT_TRUE(zn_test::write_file(dir_.file("photo.bin"), bytes));
  ASSERT_TRUE(zn_test::write_file(dir_.file("browser.py"), k_browser_script));
  std::string shot = dir_.file("echo.png");
  Ran r = run({"/usr/bin/python3", dir_.file("browser.py"), base_, dir_.file("photo.bin"), shot, dir_.file("profile")}, 180);
  ASSERT_EQ(0, r.status) << r.out;
  Echo e = parse_echo(r.out);
  EXPECT_TRUE(e.has("BOLD_ELEMENTS 0")) << r.out;
  EXPECT_TRUE(e.has("query from=form")) << r.out;
  // The browser sends the form in UTF-8: the page shows the bytes as they came, as text.
  EXPECT_TRUE(e.has("body t=caf\xc3\xa9 <b>bold</b> & 'quoted'")) << r.out;
  EXPECT_TRUE(e.has("body go=Send")) << r.out;
  EXPECT_TRUE(e.has("body f_name=photo.bin")) << r.out;
  EXPECT_TRUE(e.has("file f saved_f " + std::to_string(bytes.size()))) << r.out;
  EXPECT_TRUE(bytes == zn_test::read_file(dir_.file("saved_f")));
  EXPECT_TRUE(e.has("complete 1")) << r.out;
  EXPECT_TRUE(zn_test::file_exists(shot));
  if (const char *keep = getenv("ZN_KEEP_SCREENSHOT")) std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);
}

// ---- Files ----

// An answer split into its head lines (CR LF removed) and its body.
struct Answer {
  std::vector<std::string> head;
  std::string body;
  std::string raw;
  bool has(const std::string &line) const {
    for (const std::string &l : head)
      if (l == line) return true;
    return false;
  }
  // The value of the first head line beginning "name: ", or "" when none does.
  std::string value(const std::string &name) const {
    for (const std::string &l : head)
      if (l.rfind(name + ": ", 0) == 0) return l.substr(name.size() + 2);
    return "";
  }
};

Answer split_answer(const std::string &raw) {
  Answer a;
  a.raw = raw;
  size_t end = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, end);
  a.body = end == std::string::npos ? "" : raw.substr(end + 4);
  for (size_t at = 0; at <= head.size();) {
    size_t nl = head.find("\r\n", at);
    a.head.push_back(head.substr(at, nl - at));
    if (nl == std::string::npos) break;
    at = nl + 2;
  }
  return a;
}

// The whole answer to a request sent as it stands on a raw socket.
std::string raw_request(int port, const std::string &request) {
  int fd = tcp_test::raw_connect(port);
  if (fd < 0) return "";
  tcp_test::send_all(fd, request);
  std::string answer;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, (size_t)n);
  }
  close(fd);
  return answer;
}

const time_t k_mtime = 1600000000;  // Sun, 13 Sep 2020 12:26:40 GMT

class WebFiles : public WebServer {
 protected:
  void SetUp() override {
    WebServer::SetUp();
    std::filesystem::create_directories(dir_.file("files"));
    std::filesystem::create_directories(dir_.file("web"));
    std::filesystem::create_directories(dir_.file("perflog"));
  }
  void file(const std::string &path, const std::string &bytes) {
    std::filesystem::create_directories(std::filesystem::path(dir_.file(path)).parent_path());
    ASSERT_TRUE(zn_test::write_file(dir_.file(path), bytes));
    ASSERT_EQ(0, lib_file_set_time(dir_.file(path).c_str(), k_mtime));
  }
  Answer get(const std::string &target, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-i", "--path-as-is"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(base_ + target);
    return split_answer(curl(args).out);
  }
};

TEST_F(WebFiles, EachTypeWithItsHeadLineByLine) {
  if (!have("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup-deps)";
  const std::pair<const char *, const char *> types[] = {
      {"a.jpg", "image/JPEG"}, {"a.jpeg", "image/JPEG"}, {"a.gif", "image/GIF"}, {"A.GIF", "image/GIF"},
      {"a.png", "image/PNG"}, {"a.htm", "text/HTML;"}, {"a.html", "text/HTML;"}, {"a.sgml", "text/sgml"},
      {"rss.xml", "application/rss+xml"}, {"a.xml", "application/xml"}, {"a.css", "text/css"},
      {"a.txt", "text/plain"}, {"a.wml", "text/vnd.wap.wml"}, {"a.wap", "text/vnd.wap.wml"},
      {"a.exe", "application/octet-stream"}, {"a.doc", "application/octet-stream"},
      {"a.xls", "application/octet-stream"}, {"a.com", "application/octet-stream"},
      {"a.zip", "application/x-zip-compressed"}, {"a.jnlp", "application/x-java-jnlp-file"},
      {"a.jar", "application/java-archive"}, {"a.js", "application/octet-stream"},
      {"a.bin", "application/octet-stream"}, {"x.gif.txt", "image/GIF"}, {"b.htm.zip", "text/HTML;"},
  };
  char host[200], modified[LIB_DATE_SIZE];
  tcp_hostname(host);
  lib_date_http(modified, k_mtime);
  for (const auto &t : types) {
    std::string bytes = std::string("bytes of ") + t.first + " ||x||\n";
    file(std::string("files/") + t.first, bytes);
    Answer a = get(std::string("/f/") + t.first);
    ASSERT_EQ(8u, a.head.size()) << t.first << "\n" << a.raw;
    EXPECT_EQ("HTTP/1.0 200 OK", a.head[0]);
    EXPECT_EQ("Server: Melvane", a.head[1]);
    EXPECT_EQ("MIME-version: 1.0", a.head[2]);
    EXPECT_EQ(std::string("WWW-Authenticate: Basic realm=\"zarvonews.") + host + "\"", a.head[3]);
    EXPECT_EQ(0u, a.head[4].find("Date: ")) << a.head[4];
    EXPECT_EQ(lib_date_parse_gmt(a.head[4].substr(6).c_str()) > k_mtime, true) << a.head[4];
    EXPECT_EQ(std::string("Last-modified: ") + modified, a.head[5]);
    EXPECT_EQ(std::string("Content-type: ") + t.second, a.head[6]) << t.first;
    EXPECT_EQ("Content-Length: " + std::to_string(bytes.size()), a.head[7]);
    EXPECT_EQ(bytes, a.body) << "a file goes as it stands";
  }
}

TEST_F(WebFiles, NotModifiedOnTheLastModifiedValue) {
  if (!have("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup-deps)";
  file("files/a.gif", "GIF89a");
  file("perflog/g.png", "PNG");
  char modified[LIB_DATE_SIZE], before[LIB_DATE_SIZE];
  lib_date_http(before, k_mtime - 1);
  std::string last = get("/f/a.gif").value("Last-modified");
  ASSERT_EQ(lib_date_http(modified, k_mtime), last);
  struct Case {
    const char *target;
    std::string since;
    const char *cache;  // the Cache-Control line of the 304, nullptr for none; "200" for a full answer
  } cases[] = {
      {"/f/a.gif", last, nullptr},
      {"/send/perflog/g.png", last, "Cache-Control: max-age=0"},
      {"/perm/files/a.gif", last, "Cache-Control: max-age=315360000"},
      {"/f/a.gif", "Sun, 13 Sep 2020 12:26:41 GMT", nullptr},
      {"/f/a.gif", before, "200"},
      {"/f/a.gif", "Sunday, 13-Sep-20 12:26:40 GMT", "200"},
      {"/f/a.gif", "garbage", "200"},
  };
  for (const Case &c : cases) {
    Answer a = get(c.target, {"-H", "If-Modified-Since: " + c.since});
    if (c.cache && std::string(c.cache) == "200") {
      EXPECT_EQ("HTTP/1.0 200 OK", a.head[0]) << c.target << " " << c.since;
      continue;
    }
    std::vector<std::string> expected = {"HTTP/1.0 304 Not modified", "Server: Melvane", "MIME-version: 1.0"};
    ASSERT_GE(a.head.size(), 4u) << a.raw;
    EXPECT_EQ(0u, a.head[3].find("Date: ")) << a.raw;
    std::vector<std::string> rest(a.head.begin() + 4, a.head.end());
    std::vector<std::string> expected_rest;
    if (c.cache) expected_rest.push_back(c.cache);
    expected_rest.push_back("Content-Length: 0");
    EXPECT_EQ(expected, std::vector<std::string>(a.head.begin(), a.head.begin() + 3)) << c.target << " " << c.since;
    EXPECT_EQ(expected_rest, rest) << c.target << " " << c.since;
    EXPECT_EQ("", a.body);
  }
}

TEST_F(WebFiles, CacheLives) {
  if (!have("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup-deps)";
  file("files/a.gif", "GIF89a");
  file("perflog/g.png", "PNG");
  EXPECT_EQ("", get("/f/a.gif").value("Cache-Control"));
  EXPECT_EQ("max-age=0", get("/send/perflog/g.png").value("Cache-Control"));
  EXPECT_EQ("max-age=315360000", get("/perm/files/a.gif").value("Cache-Control"));
  EXPECT_EQ("max-age=0", get("/perm/perflog/g.png").value("Cache-Control")) << "no caching wins";
  Answer a = get("/perm/files/a.gif");
  EXPECT_EQ("Cache-Control: max-age=315360000", a.head[8]) << "the cache line comes after the length";
}

TEST_F(WebFiles, PagesScriptsAndStyleSheetsExpanded) {
  if (!have("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup-deps)";
  file("web/page.htm", "<p>||plus(1,2)||</p>\n");
  file("web/style.css", "a{width:||plus(1,1)||px}\n");
  file("web/x.js", "var n=||plus(2,2)||;\n");
  file("files/page.htm", "<p>||plus(1,2)||</p>\n");
  file("vz/skin/page.htm", "skin ||plus(3,3)||\n");
  struct Case {
    const char *target;
    bool expanded;
    const char *type;
    std::string body;
  } cases[] = {
      {"/x/web/page.htm", true, "text/HTML;", "\n<!-- Start of page.htm -->\n<p>3</p>\n\n<!-- End of page.htm -->\n"},
      {"/x/web/style.css", true, "text/css", "a{width:2px}\n"},
      {"/x/web/x.js", true, "application/octet-stream", "var n=4;\n"},
      {"/x/vz/skin/page.htm?dir=vz/skin", true, "text/HTML;",
       "\n<!-- Start of page.htm -->\nskin 6\n\n<!-- End of page.htm -->\n"},
      {"/send/web/page.htm", false, "text/HTML;", "<p>||plus(1,2)||</p>\n"},
      {"/x/files/page.htm", false, "text/HTML;", "<p>||plus(1,2)||</p>\n"},
  };
  for (const Case &c : cases) {
    Answer a = get(c.target);
    EXPECT_EQ("HTTP/1.0 200 OK", a.head[0]) << c.target;
    EXPECT_EQ(c.type, a.value("Content-type")) << c.target;
    EXPECT_EQ(c.expanded, a.value("Content-Length").empty()) << c.target << "\n" << a.raw;
    EXPECT_EQ(c.body, a.body) << c.target;
    EXPECT_EQ(1, std::count(a.head.begin(), a.head.end(), "HTTP/1.0 200 OK")) << "one head only";
  }
}

TEST_F(WebFiles, MissingFileNamesItsSafeBaseName) {
  if (!have("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup-deps)";
  Answer a = get("/send/web/a%20b%3Cc%3E.gif");
  EXPECT_EQ(
      "HTTP/1.0 550 Sorry, the file you requested does not exist\r\n\r\nThe file you requested does not exist. The url "
      "may be incorrect.\r\nRequested File: (a b?c?.gif)\r\n",
      a.raw);
  // The connection is served again.
  file("files/a.gif", "GIF89a");
  EXPECT_EQ("GIF89a", get("/f/a.gif").body);
}

TEST_F(WebFiles, BusySlotAnswers503AndIsGivenBack) {
  if (!have("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup-deps)";
  file("files/a.gif", "GIF89a");
  ASSERT_EQ(0, web_busy_in_use(WEB_BUSY_IMAGE));
  int refusals = web_busy_refusals(WEB_BUSY_IMAGE);
  for (int i = 0; i < WEB_BUSY_LIMIT; i++) web_busy_add(WEB_BUSY_IMAGE);
  Answer busy = get("/f/a.gif");
  for (int i = 0; i < WEB_BUSY_LIMIT; i++) web_busy_done(WEB_BUSY_IMAGE);
  ASSERT_EQ(4u, busy.head.size()) << busy.raw;
  EXPECT_EQ("HTTP/1.0 503 Sorry, service temporarily unavailable", busy.head[0]);
  EXPECT_EQ("Server: Melvane", busy.head[1]);
  EXPECT_EQ("MIME-version: 1.0", busy.head[2]);
  EXPECT_EQ(0u, busy.head[3].find("Date: "));
  EXPECT_EQ("Sorry, service temporarily unavailable (a.gif)\r\n", busy.body);
  EXPECT_EQ(refusals + 1, web_busy_refusals(WEB_BUSY_IMAGE));
  EXPECT_EQ("GIF89a", get("/f/a.gif").body);
  // The slot comes back after a missing file and after a client that leaves mid-transfer.
  get("/send/files/none.gif");
  file("files/big.bin", random_bytes(8 * 1024 * 1024, 5));
  int fd = tcp_test::raw_connect(server_->port());
  ASSERT_GE(fd, 0);
  tcp_test::send_all(fd, "GET /f/big.bin HTTP/1.0\r\n\r\n");
  char buf[1000];
  ASSERT_GT(read(fd, buf, sizeof buf), 0);
  close(fd);
  EXPECT_TRUE(zn_test::wait_until([] { return web_busy_in_use(WEB_BUSY_IMAGE) == 0; }, std::chrono::seconds(30)))
      << web_busy_in_use(WEB_BUSY_IMAGE);
}

TEST_F(WebFiles, NoPathYieldsAFileOutside) {
  if (!have("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup-deps)";
  file("secret.txt", "SECRET\n");
  file("files/inside.txt", "inside\n");
  file("files/sub/in.txt", "in sub\n");
  EXPECT_EQ("inside\n", get("/f/inside.txt").body);
  EXPECT_EQ("in sub\n", get("/send/files/sub/in.txt").body);
  const char *refused_by_show_file[] = {
      "/f/../secret.txt", "/f/%2e%2e/secret.txt", "/f/..%5csecret.txt", "/f/%2E%2E%5Csecret.txt",
      "/f/sub/../../secret.txt", "/f/%2fsecret.txt", "/f/%5csecret.txt",
  };
  for (const char *target : refused_by_show_file) EXPECT_EQ("refused\n", get(target).body) << target;
  const char *refused_below_every_caller[] = {
      "/send/files/../secret.txt", "/send/files/%2e%2e/secret.txt", "/send/files/..%5c..%5csecret.txt",
      "/send/../secret.txt", "/x/web/../secret.txt", "/perm/files/sub/%2e%2e/%2e%2e/secret.txt",
  };
  for (const char *target : refused_below_every_caller) {
    Answer a = get(target);
    EXPECT_EQ("HTTP/1.0 550 Sorry, the file you requested does not exist", a.head[0]) << target;
    EXPECT_EQ(std::string::npos, a.raw.find("SECRET")) << target;
  }
  const char *nul[] = {"/send/secret.txt%00.gif", "/f/inside.txt%00/../../secret.txt"};
  for (const char *target : nul) {
    Answer a = get(target);
    EXPECT_EQ(std::string::npos, a.raw.find("SECRET")) << target;
    EXPECT_NE(std::string::npos, a.raw.find("headers incorrect or bad method")) << target;
  }
  // As sent, without a client that tidies the path.
  const char *raw[] = {
      "GET /f/../secret.txt HTTP/1.0\r\n\r\n",           "GET /send/files/../secret.txt HTTP/1.0\r\n\r\n",
      "GET /send/files/..\\..\\secret.txt HTTP/1.0\r\n\r\n", "GET /f/..\\secret.txt HTTP/1.0\r\n\r\n",
      "GET /send/secret.txt%00 HTTP/1.0\r\n\r\n",         "GET /send/%2e%2e/%2e%2e/etc/passwd HTTP/1.0\r\n\r\n",
  };
  for (const char *request : raw) {
    std::string answer = raw_request(server_->port(), request);
    EXPECT_FALSE(answer.empty()) << request;
    EXPECT_EQ(std::string::npos, answer.find("SECRET")) << request;
    EXPECT_EQ(std::string::npos, answer.find("root:")) << request;
  }
}

TEST_F(WebFiles, GivenDataAndLargeFiles) {
  if (!have("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup-deps)";
  Answer a = get("/data");
  EXPECT_EQ("Content-Length: 12", a.head[7]);
  EXPECT_EQ("Last-modified: Sun, 09 Sep 2001 01:46:40 GMT", a.head[5]);
  EXPECT_EQ("Content-type: text/plain", a.head[6]);
  EXPECT_EQ("given bytes\n", a.body);
  EXPECT_EQ("HTTP/1.0 304 Not modified", get("/data", {"-H", "If-Modified-Since: Sun, 09 Sep 2001 01:46:40 GMT"}).head[0]);
  // Sizes on and around the 999-byte block, the cork and the read of 131 blocks.
  for (size_t size : {(size_t)0, (size_t)998, (size_t)999, (size_t)1000, (size_t)999 * 3, (size_t)65536 + 7,
                      (size_t)120000 + 1, (size_t)131 * 999, (size_t)131 * 999 + 1, (size_t)3 * 1024 * 1024 + 11}) {
    std::string bytes = random_bytes(size, (unsigned)size);
    file("files/b.bin", bytes);
    Answer b = get("/f/b.bin");
    EXPECT_EQ("Content-Length: " + std::to_string(size), b.head[7]);
    EXPECT_TRUE(bytes == b.body) << size << " bytes, got " << b.body.size();
  }
}

TEST_F(WebFiles, UnderARedirectionOnlyTheBodyReachesTheLink) {
  if (!have("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup-deps)";
  std::string bytes = random_bytes(5000, 9);
  file("files/a.bin", bytes);
  std::string answer = raw_request(server_->port(), "GET /headless/files/a.bin HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(bytes == answer) << answer.substr(0, 100);
}

// ---- A template page in a browser ----

const char *k_list_page = R"(<html><head><title>||web_encode||title||</title></head><body>
<h1 id="t">||web_encode||title||</h1>
<ul id="rows">
||begin_list||
<li class="row||ifdef||list_line_is_even|| even||endif||">Row ||row|| of ||rows||</li>
||end_list||
</ul>
||include||foot.htm||
</body></html>
)";

TEST_F(WebFiles, ChromiumRendersAPageWithAListAndAnInclude) {
  if (!have("chromium")) GTEST_SKIP() << "chromium is not installed (scripts/setup-deps)";
  file("web/list.htm", k_list_page);
  file("web/foot.htm", "<p id=\"foot\">Shown from ||showing_template||</p>\n");
  std::string url = base_ + "/page/list.htm?rows=3&title=%3Cb%3EFish+%26+Chips%3C%2Fb%3E";
  // The browser's own complaints (no system bus here) stay out of the test's output.
  std::string flags = "exec chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
                      "--disable-background-networking --disable-component-update --disable-sync --user-data-dir=" +
                      dir_.file("profile");
  Ran r = run({"sh", "-c", flags + " --dump-dom '" + url + "' 2>/dev/null"}, 180);
  ASSERT_EQ(0, r.status) << r.out;
  std::string dom = r.out;
  const std::string body =
      "<body>\n<h1 id=\"t\">&lt;b&gt;Fish &amp; Chips&lt;/b&gt;</h1>\n<ul id=\"rows\">\n\n"
      "<li class=\"row\">Row 1 of 3</li>\n\n<li class=\"row even\">Row 2 of 3</li>\n\n"
      "<li class=\"row\">Row 3 of 3</li>\n</ul>\n\n"
      "<!-- Start of foot.htm -->\n<p id=\"foot\">Shown from foot.htm</p>\n\n<!-- End of foot.htm -->\n\n"
      "<!-- Back to list.htm -->\n";
  EXPECT_NE(std::string::npos, dom.find(body)) << dom;
  EXPECT_NE(std::string::npos, dom.find("<head><title>&lt;b&gt;Fish &amp; Chips&lt;/b&gt;</title></head>")) << dom;
  EXPECT_EQ(std::string::npos, dom.find("<b>")) << dom;
  std::string png = dir_.file("list.png");
  EXPECT_EQ(0, run({"sh", "-c", flags + " --window-size=800,400 --screenshot=" + png + " '" + url + "' 2>/dev/null"}, 180).status);
  EXPECT_TRUE(zn_test::file_exists(png));
  if (const char *keep = getenv("ZN_KEEP_SCREENSHOT"))
    std::filesystem::copy_file(png, keep, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace
