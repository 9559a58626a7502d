// The CGI runner: the built server with the Python programs of tests/data/cgi in its home's
// "scripts" folder, asked over raw loopback sockets for the exact bytes; and the runner in this
// process with a short output wait, for a program that never answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>
#include <atomic>
#include <string>
#include <vector>

#include "common/webio.h"
#include "news/link/mlink.h"
#include "news/news.h"
#include "news/web/nadmin_cgi.h"
#include "runtime/mutex.h"
#include "tests/news/news_server_util.h"
#include "tests/support/zn_test.h"
#include "tests/support/zn_web.h"

namespace {

using namespace std::chrono_literals;

using Answer = zn_web::Raw;

// The request in pieces (each its own write), then everything until the server closes.
Answer ask(int port, const std::vector<std::string> &pieces, std::chrono::milliseconds limit = 60s) {
  // A failed connection returns the Answer with nothing read, so callers check closed or the text
  // before they trust the rest.
  Answer a;
  int fd = zn_web::connect_from(port, nullptr);
  if (fd < 0) return a;
  // A short write ends the sending but not the exchange: the read below still collects whatever
  // the server said before it closed.
  for (const std::string &p : pieces) {
    if (write(fd, p.data(), p.size()) != (ssize_t)p.size()) break;
  }
  a.closed = zn_web::read_until_close(fd, &a.got, (int)limit.count());
  close(fd);
  return a;
}

// extra goes in as whole header lines, each with its own "\r\n", because the blank line that ends
// the head follows it directly.
std::string get(const std::string &target, const std::string &extra = "") {
  return "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// The body starts four bytes past the start of the first blank-line mark. An answer without that
// mark gives "", the same as an empty body, so a test that must tell them apart looks at the full
// answer.
std::string body_of(const std::string &answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// The environment lines a program got, in order.
std::vector<std::string> env_lines(const std::string &answer) {
  std::vector<std::string> lines;
  std::string body = body_of(answer);
  // A last line without a newline still counts, and a final newline adds no empty line. For
  // "A=1\nB=2" the first newline is at 3, so "A=1" is stored and at becomes 4; the next search
  // finds none, nl becomes 7, "B=2" is stored and at 8 ends the loop.
  for (size_t at = 0; at < body.size();) {
    size_t nl = body.find('\n', at);
    if (nl == std::string::npos) nl = body.size();
    lines.push_back(body.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// The comparison takes in the "=", so PATH does not match PATH_TRANSLATED=. It minds case, which
// keeps Path and PATH apart, and the first match wins. A missing name gives -1.
int position(const std::vector<std::string> &lines, const std::string &name) {
  for (size_t i = 0; i < lines.size(); i++)
    if (lines[i].compare(0, name.size() + 1, name + "=") == 0) return (int)i;
  return -1;
}

// "<unset>" keeps a missing variable apart from one that is set but empty, such as the "" expected
// below for COMPUTERNAME.
std::string value(const std::vector<std::string> &lines, const std::string &name) {
  int i = position(lines, name);
  return i < 0 ? "<unset>" : lines[(size_t)i].substr(name.size() + 1);
}

// The date line varies: it is checked for its form and then left out.
std::string without_date(const std::string &answer) {
  // A date of the right form becomes the "Date: *" that the expected texts hold. One of another
  // form is left as it is and makes the comparison fail.
  return std::regex_replace(answer, std::regex("Date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} GMT\r\n"),
                            "Date: *\r\n");
}

// A process of that id has ended and been reaped (no zombie left).
bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// atoi gives 0 for text without a number, so the wait goes on until the program has noted a
// positive id. After 30 seconds the last value read is returned, and callers must check that it is
// above 0.
pid_t pid_in(const std::string &file) {
  pid_t pid = 0;
  zn_test::wait_until([&] { return (pid = (pid_t)atoi(zn_test::read_file(file).c_str())) > 0; }, 30s);
  return pid;
}

// A built server whose home holds the programs under "scripts"; test.exe is env.py by another
// name, as a program of the old kind would be called.
class CgiServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_.file("scripts"));
    // The iterator does not go into subfolders and copy_file throws when given one, so
    // tests/data/cgi has to hold plain files directly.
    for (const auto &e : std::filesystem::directory_iterator(std::string(ZN_SOURCE_DIR) + "/tests/data/cgi")) {
      std::string to = home_.file("scripts/" + e.path().filename().string());
      std::filesystem::copy_file(e.path(), to);
      chmod(to.c_str(), 0755);
    }
    // This copies from the home, not from the source tree, so it has to come after the loop has
    // put env.py there.
    std::filesystem::copy_file(home_.file("scripts/env.py"), home_.file("scripts/test.exe"));
    chmod(home_.file("scripts/test.exe").c_str(), 0755);
    chmod(home_.path().c_str(), 0700);
  }
  // Runs after a failed ASSERT too. A server that was started and has not ended gets the exit file
  // and 60 seconds to stop; after that it is killed, so no test leaves one behind on its port.
  void TearDown() override {
    if (server_.pid > 0 && !server_.ended) {
      zn_test::write_file(home_.file("zarvonews.exit"), "");
      if (!server_.wait_end(60s)) server_.signal(SIGKILL);
    }
  }
  // extra lands inside global_settings, ahead of the vdomain line, so it must be complete setting
  // lines, each with its leading tab and its newline. The news port is given as 0, which lets the
  // system choose, while the manager port is fixed beforehand because the tests connect to it.
  bool start(const std::string &extra = "") {
    std::string h = home_.path();
    std::string ini = home_.file("zarvonews.ini");
    zn_test::write_file(ini, "global_settings\n\tg_home \"" + h + "\"\n\tg_work_path \"" + h + "/work\"\n" +
                                 "\tg_index_path \"" + h + "/idx\"\n\tg_history_path \"" + h + "/hist\"\n" +
                                 "\tg_spool path=\"" + h + "/spool\" mb=1000\n\tg_nntp_port \"127.0.0.1:0\"\n" +
                                 "\tg_nntp_secure_port \"disabled\"\n\tg_manager_port \"127.0.0.1:" +
                                 std::to_string(port_) + "\"\n\tg_manager_secure_port \"disabled\"\n" +
                                 "\tg_lumbrin_port \"disabled\"\n\tg_lumbrin_secure_port \"disabled\"\n" +
                                 "\tg_hide_port \"disabled\"\n" + extra + "vdomain name=\"localhost\"\n");
    // Both conditions are needed: the first waits for the server's start, the second tries the
    // manager port until a connection is accepted. The trial connection is closed at once without
    // a request.
    return zn_news_test::start_listening(server_, ini, home_.file("server.out")) > 0 &&
           zn_test::wait_until([&] {
             int fd = zn_web::connect_from(port_, nullptr);
             if (fd >= 0) close(fd);
             return fd >= 0;
           });
  }
  std::string log() const { return zn_test::read_file(home_.file("news.log")); }

  // Members are destroyed in reverse order, so home_, declared first, outlives server_, whose
  // files lie in it.
  zn_test::TempDir home_;
  zn_news_test::Server server_;
  int port_ = zn_test::free_port();
};

TEST_F(CgiServer, TheProgramSeesTheRequestInItsEnvironment) {
  ASSERT_TRUE(start("\tg_server_name url=\"*.example, other.test\" name=\"Public.NAME\"\n")) << server_.output();
  // The host news.example fits the pattern *.example, so SERVER_NAME should be the configured name
  // in lower case. SCRIPT_NAME should stop after test.exe and drop /more/path, and the query
  // should arrive with its %3C undecoded.
  Answer a = ask(port_, {"GET /scripts/test.exe/more/path?x=1&y=%3C HTTP/1.0\r\nHost: news.example:" +
                         std::to_string(port_) +
                         "\r\nX-Two-Words: a b\r\nAuthorization: Basic YWRtaW46c2VjcmV0\r\n"
                         "Proxy: http://evil.example:3128\r\nProxy=: http://evil.example:3129\r\n"
                         "Proxy-Authorization: Basic c2VjcmV0\r\nAccept: */*\r\n\r\n"});
  ASSERT_TRUE(a.closed);
  ASSERT_EQ(0u, a.got.find("HTTP/1.0 200 OK\r\n")) << a.got;
  std::vector<std::string> env = env_lines(a.got);
  struct Case {
    const char *name, *value;
  } cases[] = {
      {"QUERY_STRING", "x=1&y=%3C"},
      {"CONTENT_LENGTH", "0"},
      {"REQUEST_METHOD", "GET"},
      {"SCRIPT_NAME", "/scripts/test.exe"},
      {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"REMOTE_ADDR", "127.0.0.1"},
      {"REMOTE_HOST", "127.0.0.1"},
      {"SERVER_PORT_SECURE", "0"},
      {"SERVER_PROTOCOL", "HTTP/1.0"},
      {"SERVER_SOFTWARE", "ZarvoNews"},
      {"SERVER_NAME", "public.name"},
      {"HTTP_X_TWO_WORDS", "a b"},
      {"HTTP_ACCEPT", "*/*"},
      {"COMPUTERNAME", ""},
      {"WINDIR", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(c.value, value(env, c.name)) << c.name << "\n" << body_of(a.got);
  // The port is picked at run time and the home is a fresh folder, so these two cannot stand in
  // the table. PATH_TRANSLATED is the folder of the programs, not the program's own path.
  EXPECT_EQ(std::to_string(port_), value(env, "SERVER_PORT"));
  EXPECT_EQ(home_.file("scripts"), value(env, "PATH_TRANSLATED"));
  EXPECT_EQ("<unset>", value(env, "CONTENT_TYPE"));
  // Credentials and the proxy variable never reach the program, in any spelling.
  for (const char *withheld : {"HTTP_AUTHORIZATION", "HTTP_PROXY", "HTTP_PROXY_AUTHORIZATION"})
    EXPECT_EQ(-1, position(env, withheld)) << withheld;
  // The values are searched as well as the names, so a withheld header that turned up under
  // another name would still fail. A header called "Proxy=" matters because its variable would
  // begin with HTTP_PROXY= and read as HTTP_PROXY.
  EXPECT_EQ(std::string::npos, a.got.find("evil.example")) << a.got;
  EXPECT_EQ(std::string::npos, a.got.find("YWRtaW46c2VjcmV0"));
  // The order: the request's facts, the headers as received with the server name before the
  // Host line's own variable, then the passed-through variables.
  std::vector<std::string> order = {"QUERY_STRING", "CONTENT_LENGTH", "REQUEST_METHOD", "PATH_TRANSLATED", "SCRIPT_NAME",
                                    "GATEWAY_INTERFACE", "REMOTE_ADDR", "SERVER_PORT", "SERVER_SOFTWARE", "SERVER_NAME",
                                    "HTTP_HOST", "HTTP_X_TWO_WORDS", "HTTP_ACCEPT", "Path", "WINDIR"};
  // A missing name has position -1 and fails as the second of a pair. Only the first entry,
  // QUERY_STRING, is never second, and the table above has already checked it.
  for (size_t i = 1; i < order.size(); i++)
    EXPECT_LT(position(env, order[i - 1]), position(env, order[i])) << order[i - 1] << " before " << order[i];
  // The host matching no pattern is its own server name; the program runs in its folder.
  a = ask(port_, {"GET /scripts/env.py HTTP/1.0\r\nHost: Plain.Host\r\n\r\n"});
  env = env_lines(a.got);
  EXPECT_EQ("plain.host", value(env, "SERVER_NAME"));
  EXPECT_EQ("/scripts/env.py", value(env, "SCRIPT_NAME"));
  // Without a "?" in the target the variable is left out altogether, not set to an empty text.
  EXPECT_EQ(-1, position(env, "QUERY_STRING"));
  EXPECT_NE(-1, position(env, "PATH"));
}

TEST_F(CgiServer, TwoHundredHeaderLinesStillLeaveTheSystemVariables) {
  ASSERT_TRUE(start()) << server_.output();
  // Narrow lines meet the slot limit, wide ones the size of the environment block.
  for (size_t width : {(size_t)4, (size_t)110}) {
    std::string headers;
    // Counted as HTTP_X_H<n>=value with an ending zero, the 200 lines need 3290 bytes at width 4
    // and 24490 at width 110, so the two rounds press on different limits.
    for (int i = 0; i < 200; i++) headers += "X-H" + std::to_string(i) + ": " + std::string(width, 'v') + "\r\n";
    Answer a = ask(port_, {get("/scripts/env.py", headers)});
    std::vector<std::string> env = env_lines(a.got);
    for (const char *name : {"Path", "COMPUTERNAME", "NUMBER_OF_PROCESSORS", "SystemRoot", "TEMP", "USERPROFILE",
                             "WINDIR", "SERVER_SOFTWARE"})
      EXPECT_NE(-1, position(env, name)) << name << " width " << width;
    int copied = 0;
    for (const std::string &line : env)
      if (line.rfind("HTTP_X_H", 0) == 0) copied++;
    // The lower bound shows that request headers still get through; the upper one shows that a
    // limit was really met, without which the round would prove nothing about the system
    // variables.
    EXPECT_GT(copied, 10) << width;
    EXPECT_LT(copied, 200) << width;
  }
}

TEST_F(CgiServer, AnswersAreRelayedByteForByte) {
  ASSERT_TRUE(start()) << server_.output();
  // The address is escaped inside the page, where & becomes &amp; and <x> becomes &lt;x&gt;, but
  // stands raw in the Location line expected below.
  const std::string moved_body =
      "<head><title>Document moved</title></head><body><h1>Object Moved</h1>This document may be found <a "
      "HREF=\"http://news.example/next?a=1&amp;b=&lt;x&gt;\">here</a></body>";
  const std::string fixed = "HTTP/1.0 200 OK\r\nServer: Melvane\r\nMIME-version: 1.0\r\nDate: *\r\n";
  // The last pair of brackets holds a reason and is empty here; a program stopped for its output
  // has "Output too large" in that place.
  const std::string empty_body = "<html>CGI did not respond correctly, it probably exited abnormally or the file may not "
                                 "exist or have +x access (" + home_.file("scripts") + ") (quiet.py) ()</html>\n";
  const std::string missing_body =
      "<html><body>Could not create process\n no&lt;such&gt;.py\n File Not Found<BR>Is the url correct, check for a log "
      "file in the scripts directory and run the process in a shell window (see mail.err for more detailed "
      "errors)</body></html>";
  struct Case {
    std::string target, answer;
  } cases[] = {
      {"/scripts/moved.py", "HTTP/1.0 302 Object moved\r\nLocation: http://news.example/next?a=1&b=<x>\r\nContent-Type: "
                            "text/html\r\nContent-Length: " + std::to_string(moved_body.size()) + "\r\n\r\n" + moved_body},
      {"/scripts/ten.py", fixed + "X-Ours: first\r\nContent-Type: text/x-ten\nContent-length: 10\r\n\r\n0123456789"},
      // The program's own length line gives way to the true one; a plain type stands in for a missing one.
      {"/scripts/length.py", fixed + "Content-type: text/plain\r\nContent-length: 3\r\n\r\nabc"},
      // A program that reads its input to the end is not left waiting for more.
      {"/scripts/eof.py", fixed + "Content-type: text/plain\r\nContent-length: 7\r\n\r\nread 0\n"},
      {"/scripts/quiet.py", fixed + "Content-type: text/html\r\nContent-length: " + std::to_string(empty_body.size()) +
                                "\r\n\r\n" + empty_body},
      {"/scripts/no%3Csuch%3E.py", fixed + "Content-type: text/html\r\n\r\n" + missing_body},
  };
  for (const Case &c : cases) {
    Answer a = ask(port_, {get(c.target)});
    EXPECT_TRUE(a.closed) << c.target;
    // Apart from the date the comparison is of exact bytes, line ends included: the text for
    // ten.py has a bare \n after its Content-Type where other lines end in \r\n.
    EXPECT_EQ(c.answer, without_date(a.got)) << c.target;
  }
  // The page shows the name escaped, while the log has it decoded and unescaped, with the full
  // folder in front.
  EXPECT_NE(std::string::npos, log().find("Could not create process " + home_.file("scripts") + "/no<such>.py File Not Found"));
}

TEST_F(CgiServer, NamesOutsideTheFolderGetNoAnswer) {
  std::filesystem::create_directories(home_.file("scripts/sub"));
  // The file really exists, so an empty answer for its name cannot come from there being nothing
  // to find.
  ASSERT_TRUE(zn_test::write_file(home_.file("secret.txt"), "secret\n"));
  ASSERT_TRUE(start()) << server_.output();
  for (const char *target : {"/scripts/..%2Fsecret.txt", "/scripts/../secret.txt", "/scripts/a..b", "/scripts//bin/sh",
                             "/scripts/%5Cbin%5Csh", "/scripts/..%5Csecret.txt"}) {
    Answer a = ask(port_, {get(target)});
    // An empty text alone would also fit a server that stayed silent until the time limit; closed
    // shows that it ended the connection itself. A name that is merely missing gets a page, as
    // no<such>.py does above.
    EXPECT_TRUE(a.closed) << target;
    EXPECT_EQ("", a.got) << target;
  }
  // The first path element is the program: sub/env.py runs "sub", a folder, and fails.
  Answer a = ask(port_, {get("/scripts/sub/env.py")});
  EXPECT_NE(std::string::npos, a.got.find("Could not create process\n sub\n")) << a.got;
}

TEST_F(CgiServer, APostBodyReachesTheProgramWholeAlsoThePartThatCameWithTheHead) {
  ASSERT_TRUE(start()) << server_.output();
  std::string body;
  for (int i = 0; i < 5000; i++) body += (char)('a' + i % 26);
  // A zero byte at 100 would cut the body short wherever it was handled as a C string, and the
  // newline at 200 would show up handling by lines.
  body[100] = '\0';
  body[200] = '\n';
  std::string head = "POST /scripts/echo.py HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/x-test\r\n"
                     "Content-Length: 5000\r\n\r\n";
  // The first write carries the head and 1200 bytes of the body, the second the other 3800.
  Answer a = ask(port_, {head + body.substr(0, 1200), body.substr(1200)});
  ASSERT_TRUE(a.closed);
  EXPECT_NE(std::string::npos, a.got.find("Content-length: 5000\r\n\r\n")) << a.got.substr(0, 300);
  EXPECT_EQ(body, body_of(a.got));
  // The environment of a POST.
  a = ask(port_, {"POST /scripts/env.py HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc"});
  std::vector<std::string> env = env_lines(a.got);
  EXPECT_EQ("POST", value(env, "REQUEST_METHOD"));
  EXPECT_EQ("3", value(env, "CONTENT_LENGTH"));
  EXPECT_EQ("text/plain", value(env, "CONTENT_TYPE"));
}

TEST_F(CgiServer, AProgramThatAnswersBeforeItReadsALargeBodyGetsTheBodyAndIsRelayed) {
  ASSERT_TRUE(start()) << server_.output();
  // Both this body and the program's 200000 bytes of output exceed the usual 64 KiB of a Linux
  // pipe, so neither side can finish its writing unless the other reads meanwhile.
  const std::string body(300000, 'b');
  const std::string head = "POST /scripts/early.py HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/x-test\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // From a thread: a server stuck on the program's full input pipe stops reading the request
  // too, and the request's own write would wait with it.
  Answer a;
  std::atomic<bool> done{false};
  std::thread client([&] {
    a = ask(port_, {head + body}, 120s);
    done = true;
  });
  bool answered = zn_test::wait_until([&] { return done.load(); }, 60s);
  // Killing the server breaks the connection and so frees a client still blocked on it. The join
  // has to come before the ASSERT, since leaving the test with a joinable thread would terminate
  // the whole process.
  if (!answered) server_.signal(SIGKILL);
  client.join();
  ASSERT_TRUE(answered) << "the server and the program wait on each other";
  // This comes to 200013 bytes: 200000 letters, a newline, "read ", the six digits of 300000 and a
  // last newline.
  const std::string output = std::string(200000, 'e') + "\nread " + std::to_string(body.size()) + "\n";
  EXPECT_NE(std::string::npos, a.got.find("Content-length: " + std::to_string(output.size()) + "\r\n\r\n"))
      << a.got.substr(0, 300);
  // EXPECT_TRUE on the comparison keeps a failure from printing two texts of 200 kB; the size is
  // reported instead.
  EXPECT_TRUE(body_of(a.got) == output) << body_of(a.got).size() << " bytes";
}

TEST_F(CgiServer, AProgramStillRunningAfterItsOutputIsKilledAndReaped) {
  ASSERT_TRUE(start()) << server_.output();
  Answer a = ask(port_, {get("/scripts/linger.py")});
  EXPECT_EQ("answered\n", body_of(a.got));
  pid_t pid = pid_in(home_.file("scripts/linger.pid"));
  // With id 0, kill would address the test's own process group and succeed, so the test stops here
  // when no id was noted.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(zn_test::wait_until([&] { return gone(pid); }, 30s)) << "the program still runs or was not reaped";
}

TEST_F(CgiServer, OutputPastItsLimitKillsTheProgram) {
  ASSERT_TRUE(start()) << server_.output();
  Answer a = ask(port_, {get("/scripts/flood.py")}, 240s);
  ASSERT_TRUE(a.closed);
  EXPECT_NE(std::string::npos, a.got.find("(flood.py) (Output too large)</html>\n")) << a.got.substr(0, 400);
  // The small size shows that the flood itself was not passed on, only the page that reports it.
  EXPECT_LT(a.got.size(), 10000u);
  pid_t pid = pid_in(home_.file("scripts/flood.pid"));
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(zn_test::wait_until([&] { return gone(pid); }, 30s));
}

// ---- The runner in this process ----

int capture(void *data, const char *bytes, int len) {
  ((std::string *)data)->append(bytes, (size_t)len);
  return len;
}

TEST(CgiRunner, AProgramThatNeverAnswersIsGivenUpKilledAndReaped) {
  mutex_init();
  zn_test::TempDir home;
  // web_show_exe is given just the folder name "scripts", so the home has to be set to the folder
  // that holds the copied program before the call.
  news_set_home(home.path().c_str());
  std::filesystem::create_directories(home.file("scripts"));
  std::string program = home.file("scripts/silent.py");
  std::filesystem::copy_file(std::string(ZN_SOURCE_DIR) + "/tests/data/cgi/silent.py", program);
  chmod(program.c_str(), 0755);
  mlink *m = nullptr;
  ASSERT_EQ(1, mlink_new(&m));
  // No Host line: the configuration store, which names servers, is not open in this process.
  std::string head = "GET /scripts/silent.py HTTP/1.0\r\nAccept: */*\r\n\r\n";
  // The length leaves out the last two bytes, the blank line, so the parser gets the request line
  // and the header lines with their line ends.
  ASSERT_EQ(1, web_request_parse(mlink_web(m), head.c_str(), (int)head.size() - 2));
  std::string out;
  web_output_redirect(mlink_web(m), capture, &out);
  // Long enough for the interpreter to start and note its process id on a loaded machine.
  int old = cgi_read_wait_set(5000);
  // Here the offset counts the whole head, blank line included, and nothing follows it because a
  // GET has no body.
  int offset = (int)head.size(), following = 0;
  std::atomic<bool> done{false};
  std::thread runner([&] {
    EXPECT_EQ(1, web_show_exe(m, "silent.py", "scripts", head.c_str(), &offset, &following));
    done = true;
  });
  pid_t pid = pid_in(home.file("scripts/silent.pid"));
  EXPECT_TRUE(zn_test::wait_until([&] { return done.load(); }, 60s));
  // The runner's thread appends to out through capture, so out may be read only after the join.
  runner.join();
  // The wait is a setting of the process, so the old value goes back for tests that run later in
  // it.
  cgi_read_wait_set(old);
  EXPECT_NE(std::string::npos, out.find("CGI did not respond correctly")) << out;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(zn_test::wait_until([&] { return gone(pid); }, 10s)) << "still running or not reaped";
  mlink_free(&m);
}

TEST(CgiRunner, ServerNamesAndScriptNames) {
  // After .exe or .cgi the script name ends with the program, while plain.py keeps the /a behind
  // it. The first "?" divides path from query, so "q=1?2" stays whole, and a "?" at the end gives
  // an empty query.
  struct Case {
    const char *target, *query, *script, *path;
  } cases[] = {
      {"/scripts/test.exe/more/path?x=1", "x=1", "/scripts/test.exe", "/scripts/test.exe/more/path"},
      {"/scripts/run.cgi/a?", "", "/scripts/run.cgi", "/scripts/run.cgi/a"},
      {"/scripts/plain.py/a?q=1?2", "q=1?2", "/scripts/plain.py/a", "/scripts/plain.py/a"},
  };
  for (const Case &c : cases) {
    mlink *m = nullptr;
    ASSERT_EQ(1, mlink_new(&m));
    std::string head = std::string("GET ") + c.target + " HTTP/1.0\r\n\r\n";
    ASSERT_EQ(1, web_request_parse(mlink_web(m), head.c_str(), (int)head.size() - 2));
    char query[CGI_URI_MAX + 1], script[CGI_URI_MAX + 1], path[CGI_URI_MAX + 1];
    cgi_split_path(m, query, script, path);
    // These are EXPECTs so that a mismatch still reaches mlink_free and the remaining cases run.
    EXPECT_STREQ(c.query, query) << c.target;
    EXPECT_STREQ(c.script, script) << c.target;
    EXPECT_STREQ(c.path, path) << c.target;
    mlink_free(&m);
  }
}

}  // namespace
