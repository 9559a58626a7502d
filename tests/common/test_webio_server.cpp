// The web core end to end: a small server on a loopback port (a session record per connection)
// driven by curl, a raw socket where the bytes' timing matters, and headless Chromium filling in
// and sending a form with a file.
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

#include "common/emsg.h"
#include "common/mutex.h"
#include "runtime/tcplib.h"
#include "tests/common/webio_test_server.h"
#include "tests/runtime/tcplib_test_util.h"
#include "tests/support/zn_test.h"

namespace {

const int g_kinds = mutex_init();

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

}  // namespace
