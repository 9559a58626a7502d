// The web administration end to end: the built server with its admin listener on a free port,
// admin.dat written here, driven by raw sockets where the exact bytes or their timing matter and
// by curl, and by headless Chromium for the pages.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gd.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/webio.h"
#include "runtime/lib_url.h"
#include "runtime/pwhash.h"
#include "tests/news/news_server_util.h"
#include "tests/support/zn_test.h"
#include "tests/support/zn_web.h"

namespace {

using namespace std::chrono_literals;
using zn_news_test::Server;

// One constant serves both sides: SetUp() stores its hash in admin.dat, while auth() and browse()
// send it in plain form. A change here therefore needs no other edit, and the wrong passwords of
// the tests must differ from it.
const char *const k_password = "Corr3ct-horse";

using zn_web::basic;
using zn_web::connect_from;
using zn_web::form;
using zn_web::raw;
using zn_web::read_until_close;
using zn_web::Raw;
using zn_web::title;
using zn_web::url_encode;

// The text of extra goes in front of the blank line that ends the head, so it has to be made of
// whole header lines, each with its own CRLF. With an empty extra the CRLF of the Host line and
// the appended one form that blank line.
std::string get(const std::string &target, const std::string &extra = "") {
  return "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// The length is taken from the body as given, so head and body agree here. A test that wants a
// wrong length, a missing one or a Host with a port builds its request by hand. The body must
// already be form encoded, which form() does for its callers.
std::string post(const std::string &target, const std::string &body, const std::string &extra = "") {
  return "POST " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// An answer without a CRLF comes back whole, because find() then gives npos and substr() takes
// everything. A connection closed without a byte therefore yields "", which compares unequal to a
// status without special handling.
std::string status_line(const std::string &answer) { return answer.substr(0, answer.find("\r\n")); }

// The value of a setting line "key ..." in the ini text ("" when absent): the rest of the line.
std::string ini_line(const std::string &ini, const std::string &key) {
  // The match keeps iterators into ini rather than copies. The caller's string outlives the call,
  // so they stay valid until the value is copied out below.
  std::smatch m;
  // The key is pasted into the pattern as it is, so it must hold no regex characters. The line
  // start in front and the blank required behind keep longer names out: "g_log" does not match a
  // line of "g_log_level". The first matching line is returned, in keeping with the ini rule that
  // the first of two lines of a setting counts.
  std::regex line("(^|\n)[ \t]*" + key + "[ \t]+([^\n]*)");
  if (!std::regex_search(ini, m, line)) return "";
  // Group 1 is only the line start; group 2 is the value. Its quotes are kept: a line g_log_level
  // "info" gives the six characters "info" with both quotes, and the tests compare against exactly
  // that.
  std::string value = m[2].str();
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
  // A setting that stands there with an empty quoted value gives two quote characters, while a
  // setting that is absent gives an empty string, so the two cases stay apart for the caller.
  return value;
}

// Runs a program to its end (killed past the deadline); its exit status, -1 when it did not end.
int run_to_end(const std::vector<std::string> &args, const std::string &out, int seconds) {
  // The program wants writable char pointers, and args is const. The pointers therefore lead into
  // the strings of store, which must neither change nor go away before the spawn. The closing null
  // pointer is how the end of the list is found.
  std::vector<char *> argv;
  std::vector<std::string> store(args);
  for (std::string &a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // A program that cannot be spawned gives -1 like one that ran too long. Callers compare with 0
  // and print the output file for the difference.
  if (!zn_news_test::spawn_to_file(argv[0], argv.data(), environ, out, &pid)) return -1;
  int status = 0;
  // WNOHANG makes each look at the child return at once, so wait_until() can keep its deadline.
  // The condition holds only when waitpid() returns the child's own pid, which is also the moment
  // the status is filled in and the child is reaped.
  if (!zn_test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(seconds))) {
    kill(pid, SIGKILL);
    // After SIGKILL the end is certain, so this wait may block. Without it the child would stay
    // behind as a zombie for the rest of the test run.
    waitpid(pid, &status, 0);
    return -1;
  }
  // A child ended by a signal has no exit status and also gives -1, so a crash cannot pass for the
  // success value 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One NNTP conversation from this machine: the lines in one write, "quit" after them, all replies.
std::string nntp_talk(int port, const std::string &lines) { return raw(port, lines + "quit\r\n").got; }

// No test writes tarnil.key, so this is for use after start(). The cut at the first CR or LF
// matters because the key is put in the middle of a "TARNIL key command" line, where a line end
// would split the command. A file without a line end is taken whole.
std::string control_key(const zn_test::TempDir &home) {
  std::string k = zn_test::read_file(home.file("tarnil.key"));
  return k.substr(0, k.find_first_of("\r\n"));
}

// The result ends with the dot line that closes an NNTP post, so it can follow "POST" in the same
// write. The body is sent without dot stuffing: a body line that starts with a dot would be read
// as the end or lose its dot.
std::string article(const std::string &group, const std::string &subject, const std::string &body) {
  return "From: tester <t@example.com>\r\nNewsgroups: " + group + "\r\nSubject: " + subject + "\r\n\r\n" + body + "\r\n.\r\n";
}

// A built server in a home of its own with the admin and reader listeners on free ports, the
// admin templates of the source tree and an admin account.
class WebAdmin : public ::testing::Test {
 protected:
  // A failed ASSERT in here keeps the test body from running, so no test works with a home that is
  // only half set up. The server is not started yet: each test first adds its own files and then
  // calls start() with its own settings.
  void SetUp() override {
    // The templates are copied, not used in place, so tests may put files of their own below web
    // without touching the source tree. The recursive option is needed for folders inside web,
    // which a plain copy of a directory leaves out.
    std::filesystem::copy(std::string(ZN_SOURCE_DIR) + "/data/web", home_.file("web"),
                          std::filesystem::copy_options::recursive);
    char stored[PWHASH_SIZE];
    // The stored form is made anew for each test by the same function family the server is built
    // with, so no ready-made hash has to be kept in the source. The return value 1 is checked
    // before stored is used as a string.
    ASSERT_EQ(1, pwhash_make(k_password, stored, (int)sizeof stored));
    ASSERT_TRUE(zn_test::write_file(home_.file("admin.dat"), std::string("admin:") + stored + "\n"));
    // Mode 0700 leaves the home, in which admin.dat lies, to its owner alone.
    chmod(home_.path().c_str(), 0700);
  }
  // The framework calls this after a failed ASSERT too, so a test that stops half way leaves no
  // server running on its ports.
  void TearDown() override { stop(); }

  // extra: global settings; classes: more user classes of the domain.
  std::string ini_text(const std::string &extra, const std::string &classes = "") {
    // The port numbers are read at the time of the call, so the text must be built again whenever
    // they change. g_home stands before extra and cannot be replaced by a test, while the lines
    // after it can. The string ends inside the domain, so classes has to be made of tab-indented
    // lines that each end with a newline.
    return "global_settings\n"
           "\tg_home \"" + home_.path() + "\"\n" +
           // The first of two lines of a setting counts: the test's own come before the defaults.
           extra +
           "\tg_work_path \"" + home_.file("work") + "\"\n"
           "\tg_index_path \"" + home_.file("idx") + "\"\n"
           "\tg_history_path \"" + home_.file("hist") + "\"\n"
           "\tg_spool path=\"" + home_.file("spool") + "\" mb=1000\n"
           "\tg_nntp_port \"127.0.0.1:" + std::to_string(nntp_) + "\"\n"
           "\tg_nntp_secure_port \"disabled\"\n"
           "\tg_manager_port \"127.0.0.1:" + std::to_string(admin_) + "\"\n"
           "\tg_manager_secure_port \"disabled\"\n"
           "\tg_lumbrin_port \"127.0.0.1:" + std::to_string(reader_) + "\"\n"
           "\tg_lumbrin_secure_port \"disabled\"\n"
           "\tg_hide_port \"disabled\"\n"
           "\tg_log_level \"debug\"\n"
           "vdomain name=\"localhost\"\n"
           "\tusergroup name=notloggedin ip=127.0.0.1 groups=* post=*\n" + classes;
  }

  // Starts the server; true once the admin and reader listeners answer and the run has begun.
  // A port picked free may be taken by a test running beside this one before the server binds it:
  // the start is tried again on fresh ports then.
  bool start(const std::string &extra = "", const std::string &classes = "") {
    // The loop has no end condition of its own: it returns true on a start that worked, and false
    // from the check below at the third failure, when attempt is 2.
    for (int attempt = 0;; attempt++) {
      if (start_once(extra, classes)) return true;
      // Only the message about a listener asks for new ports. A start that failed for another
      // reason, say a setting the server rejects, returns at once, so the test reports it instead
      // of repeating it.
      if (attempt == 2 || server_.output().find("listener could be opened") == std::string::npos) return false;
      // The refused run gets time to end before the next one uses the same home and the same
      // Server object.
      server_.wait_end(10s);
      nntp_ = zn_test::free_port();
      admin_ = zn_test::free_port();
      reader_ = zn_test::free_port();
    }
  }
  // One try on the current ports. The ini file is written anew each time, since the ports in it
  // may have changed after the last try. Changes the previous run saved to the ini are replaced as
  // well, while the other files of the home stay.
  bool start_once(const std::string &extra, const std::string &classes) {
    ini_ = home_.file("zarvonews.ini");
    if (!zn_test::write_file(ini_, ini_text(extra, classes))) return false;
    if (!server_.start({"-ini", ini_, "-test"}, home_.file("server.out"))) return false;
    return zn_test::wait_until(
               [&] {
                 // A server that has ended will not open a listener any more, so the wait stops
                 // early instead of using up its 60 seconds. The test of server_.ended after the
                 // wait turns this early stop into a failure.
                 if (server_.poll_end()) return true;
                 // The reader's listener opens after the admin's, and the run's line comes before both.
                 for (int port : {admin_, reader_}) {
                   // The probe only connects and closes again; it sends no request. If the
                   // connection fails the whole condition is false, and both ports are tried again
                   // on the next round.
                   int fd = connect_from(port, nullptr);
                   if (fd < 0) return false;
                   close(fd);
                 }
                 // The newline is part of the search so that the line is accepted only when it has
                 // been written completely.
                 return server_.output().find("news run starting\n") != std::string::npos;
               },
               60s) &&
           !server_.ended;
  }
  // True once the NNTP listener takes connections (it may open after the admin's).
  bool nntp_up() {
    // Needed before the first nntp_talk() of a test, because start() waits for the two web
    // listeners only. Tests that keep their own NNTP connection open wait with the same kind of
    // loop but hold on to the descriptor.
    return zn_test::wait_until(
        [&] {
          int fd = connect_from(nntp_, nullptr);
          if (fd >= 0) close(fd);
          // The descriptor is closed by now, but its number still tells whether the connection was
          // made: connect_from() gives a negative number when it was not.
          return fd >= 0;
        },
        30s);
  }
  // Ends the server in order and leaves the fixture ready for another start() on the same home.
  // Tests call it when they need the finished log or a second run; TearDown() calls it for the
  // others.
  void stop() {
    // A server that was never started or has already been seen to end needs nothing, for instance
    // after the web shutdown test.
    if (server_.pid <= 0 || server_.ended) return;
    // The empty file zarvonews.exit in the home is the request to end. SIGKILL follows only if
    // that has not worked within a minute, because a killed server cannot finish its files.
    zn_test::write_file(home_.file("zarvonews.exit"), "");
    if (!server_.wait_end(60s)) server_.signal(SIGKILL);
    server_.wait_end(10s);
    // A new object drops the pid and the end flag of the old run, so neither the next start nor
    // another stop() works with them.
    server_ = Server();
  }
  // The file is read from disk on each call, so a test sees what the server has saved up to that
  // moment. Tests that look for unwanted changes take one copy before the request and compare it
  // with a second one.
  std::string ini() const { return zn_test::read_file(ini_); }
  // The server writes the log on its own time, so a line may come later than the answer it belongs
  // to. Checks for such a line are mostly polled with wait_until(), while a check that something
  // is absent is strongest after stop().
  std::string log() const { return zn_test::read_file(home_.file("news.log")); }
  // Gives a whole Authorization line. The tests join further headers or the closing blank line
  // directly to it, so they rely on it ending with a CRLF.
  std::string auth() const { return basic("admin", k_password); }
  // Why the Chromium tests cannot run here; "" when they can.
  std::string chromium_missing() {
    // Only the presence of the two programs is looked at here, and the first one that is missing
    // is named in the reason for skipping.
    for (const char *p : {"/usr/bin/chromium", "/usr/bin/chromedriver"})
      if (access(p, X_OK) != 0) return std::string(p) + " is not installed (scripts/setup-deps)";
    // Importing the module is the direct proof that it can be used. A missing python3 ends here
    // too, since a failed spawn gives -1 and only 0 counts as success.
    if (run_to_end({"/usr/bin/python3", "-c", "import selenium"}, home_.file("probe.out"), 60) != 0)
      return "python3-selenium is not installed";
    return "";
  }
  // Runs a script of tests/system/py against the admin listener as the admin; its exit status,
  // its output in *out. The screenshots are copied to $ZN_KEEP_SHOTS when that is set.
  int browse(const std::string &script, std::string *out, const std::vector<std::string> &more = {}) {
    // Pictures, browser profile and output all lie in the home of the test, so two browser tests
    // running side by side share nothing.
    std::string shots = home_.file("shots");
    // The scripts get their values by position: the admin address, user name, password, folder for
    // screenshots, folder for the browser profile. This order is part of the agreement with each
    // script in tests/system/py.
    std::vector<std::string> args = {"/usr/bin/python3", std::string(ZN_SOURCE_DIR) + "/tests/system/py/" + script,
                                     "http://127.0.0.1:" + std::to_string(admin_), "admin", k_password, shots,
                                     home_.file("profile")};
    // Additional values come after the fixed five, so scripts that need none are not affected. The
    // roads test passes the address of the reader's listener this way.
    args.insert(args.end(), more.begin(), more.end());
    // After five minutes the script is killed and rc is -1. The output is read in either case, so
    // the test can print how far the script came.
    int rc = run_to_end(args, home_.file("browser.out"), 300);
    *out = zn_test::read_file(home_.file("browser.out"));
    if (const char *keep = getenv("ZN_KEEP_SHOTS"))
      std::filesystem::copy(shots, keep, std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    return rc;
  }
  // An authorised admin request; the whole answer.
  std::string admin_get(const std::string &query, const std::string &extra = "") {
    // The query may be empty, which still asks for /cgi/admin.cgi. Whole header lines in extra
    // follow the Authorization line; that is how tests add an Origin or Sec-Fetch-Site to a
    // signed-in request.
    return raw(admin_, get("/cgi/admin.cgi?" + query, auth() + extra)).got;
  }
  std::string admin_post(const std::string &body, const std::string &extra = "") {
    // The command travels in the body and the path carries no query. This is the way for commands
    // that change something, since the same commands asked for by GET are answered with 405.
    return raw(admin_, post("/cgi/admin.cgi", body, auth() + extra)).got;
  }

  // Members are destroyed in reverse order, so the home declared first outlives server_, whose
  // files lie in it.
  zn_test::TempDir home_;
  Server server_;
  std::string ini_;
  // The framework builds a new fixture for each test, so ports, home and server are not shared
  // between tests. Nothing holds these ports between this choice and the bind in the server, which
  // is why start() may replace them.
  int nntp_ = zn_test::free_port(), admin_ = zn_test::free_port(), reader_ = zn_test::free_port();
};

// ---- Router ----

TEST_F(WebAdmin, IndexPathsOpenWithoutPasswordAndOthersAsk) {
  // The reader's pages are needed for the last request of this test, which goes to the reader's
  // own listener. They are copied before the start, as the other files a server of these tests
  // works with.
  std::filesystem::copy(std::string(ZN_SOURCE_DIR) + "/data/lumbrin", home_.file("lumbrin"));
  ASSERT_TRUE(start()) << server_.output();
  // "/index" and "/indexfoo" name no file of this test, yet they get the index page: what counts
  // is how the path begins, not the exact name.
  for (const char *path : {"/", "/index.html", "/indexfoo", "/index"}) {
    Raw r = raw(admin_, get(path));
    EXPECT_EQ("HTTP/1.0 200 OK", status_line(r.got)) << path;
    EXPECT_EQ("zarvonews administration", title(r.got)) << path;
    EXPECT_TRUE(r.closed) << path;
  }
  // The same address is asked three times: without a password, with a wrong one and with the right
  // one. The two refusals mean something only because the third request shows that the page
  // exists.
  Raw r = raw(admin_, get("/cgi/admin.cgi?cmd=global"));
  EXPECT_EQ(0u, r.got.find("HTTP/1.0 401")) << r.got;
  // The search text stops before the closing quote of the realm, so further text after the name
  // does not matter to the test.
  EXPECT_NE(std::string::npos, r.got.find("WWW-Authenticate: Basic realm=\"zarvonews")) << r.got;
  r = raw(admin_, get("/cgi/admin.cgi?cmd=global", basic("admin", "wrong")));
  EXPECT_EQ(0u, r.got.find("HTTP/1.0 401")) << r.got;
  std::string page = admin_get("cmd=global");
  EXPECT_EQ("Global settings", title(page)) << page.substr(0, 400);
  // An index path on the reader's listener belongs to the reader: its page, no sign-in asked.
  r = raw(reader_, get("/"));
  EXPECT_TRUE(r.closed);
  EXPECT_EQ("HTTP/1.0 200 OK", status_line(r.got)) << r.got;
  EXPECT_NE(std::string::npos, r.got.find("Set-Cookie: lumbrin=")) << r.got;
}

// Three ways for a request to fail before any page is chosen: a method the server does not take, a
// request line without a path, and a length of 100000001 that is announced without a body. All
// three must end with the same answer and a closed connection, not with a wait for more bytes.
TEST_F(WebAdmin, UnparsableRequestsGetTheBusyAnswer) {
  ASSERT_TRUE(start()) << server_.output();
  for (const char *request : {"DELETE / HTTP/1.0\r\n\r\n", "GET\r\n\r\n",
                              "POST /cgi/admin.cgi HTTP/1.0\r\nContent-Length: 100000001\r\n\r\n"}) {
    Raw r = raw(admin_, request);
    EXPECT_EQ(0u, r.got.find("HTTP/1.0 503 Sorry, service temporarily unavailable\r\n")) << request << r.got;
    EXPECT_NE(std::string::npos, r.got.find("(headers incorrect or bad method)")) << r.got;
    EXPECT_TRUE(r.closed);
  }
}

// Heads that a proxy in front could frame or read otherwise get 400 on both listeners, and what
// they carry is not served: the folded Authorization line did sign in, a NUL in a header held
// the connection until the first wait ran out, and a head past the input's size was read on
// from wherever the dropped part ended.
TEST_F(WebAdmin, HeadsAProxyCouldReadOtherwiseAreRefusedOnBothListeners) {
  ASSERT_TRUE(start()) << server_.output();
  const std::string host = "Host: 127.0.0.1\r\n";
  // A complete signed-in request that would open the settings page if it were read as a request of
  // its own. Two cases put it behind a chunked head: a server that read on after its refusal would
  // send a second answer, and the comparison of the whole answer would fail.
  const std::string signed_in_get = "GET /cgi/admin.cgi?cmd=global HTTP/1.0\r\n" + host + auth() + "\r\n";
  // Each row holds the exact bytes to send, since get() and post() cannot produce such heads. The
  // text in what only labels a failure; status and why are both parts of the expected page.
  const struct {
    const char *what;
    std::string bytes;
    const char *status;
    const char *why;  // the reason the answer names
  } cases[] = {
      {"a folded Authorization", "GET /cgi/admin.cgi?cmd=global HTTP/1.0\r\n" + host + "X-Pad: a\r\n " + auth() + "\r\n",
       "400 Bad Request", "a folded header line"},
      {"a fold by a tab", "GET / HTTP/1.0\r\n" + host + "Accept: a\r\n\tb\r\n\r\n", "400 Bad Request",
       "a folded header line"},
      {"two lengths", "POST /cgi/admin.cgi HTTP/1.0\r\n" + host + auth() + "Content-Length: 10\r\nContent-Length: 3\r\n\r\ncmd=global",
       "400 Bad Request", "two different Content-Length values"},
      {"chunked beside a length", "POST /cgi/admin.cgi HTTP/1.0\r\n" + host +
                                      "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + signed_in_get,
       "400 Bad Request", "a Transfer-Encoding"},
      {"chunked alone, a request in its body", "POST /cgi/admin.cgi HTTP/1.0\r\n" + host +
                                                   "Transfer-Encoding: chunked\r\n\r\n" + signed_in_get,
       "400 Bad Request", "a Transfer-Encoding"},
      {"a coding the server does not know", "GET / HTTP/1.0\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n",
       "400 Bad Request", "a Transfer-Encoding"},
      {"two Hosts", "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", "400 Bad Request",
       "a second Host header"},
      {"a NUL in a header", std::string("GET / HTTP/1.0\r\nX-A: a\0b\r\n\r\n", 29), "400 Bad Request", "a NUL or a lone CR"},
      {"a lone CR before a length", "POST /cgi/admin.cgi HTTP/1.0\r\n" + host + "X-A: a\rContent-Length: 9\r\n\r\n",
       "400 Bad Request", "a NUL or a lone CR"},
      {"a head past the input's size", "GET /cgi/admin.cgi?cmd=global HTTP/1.0\r\nX-Big: " + std::string(32100, 'x') +
                                           "\r\n" + auth() + "\r\n",
       "431 Request Header Fields Too Large", "the request head is too long"},
  };
  // The answer's bytes, its date aside: one answer, nothing of what the head carried.
  const std::regex date("\r\nDate: [^\r\n]*\r\n");
  // Each case runs against both listeners. Which one failed is written into the message, since the
  // expected bytes are the same for both.
  for (int port : {admin_, reader_})
    for (const auto &c : cases) {
      // The limit of 15 seconds is half of the 30 seconds the server allows for a head. A refused
      // head that was merely held until that time ran out would still be open here, and the check
      // of r.closed would fail.
      Raw r = raw(port, c.bytes, nullptr, 15000);
      const std::string where = std::string(c.what) + " on " + (port == admin_ ? "admin" : "reader");
      // The whole answer is compared, not a part of it, so a second answer or an echo of the head
      // makes it fail. Only the first Date line is replaced by a dash; a further one would remain
      // and show up as a difference.
      EXPECT_EQ(std::string("HTTP/1.0 ") + c.status +
                    "\r\nServer: Melvane\r\nMIME-version: 1.0\r\nContent-type: text/html\r\nDate: -\r\n\r\n"
                    "<html><body><h3>" + c.status + ": " + c.why + "</h3></body></html>\r\n",
                std::regex_replace(r.got, date, "\r\nDate: -\r\n", std::regex_constants::format_first_only))
          << where;
      EXPECT_TRUE(r.closed) << where;
    }
  // The same sign-in unfolded still opens the page.
  EXPECT_EQ("Global settings", title(raw(admin_, get("/cgi/admin.cgi?cmd=global", "X-Pad: a\r\n" + auth())).got));
  // The log names the same reason as the answer. One reason stands for the others here, and the
  // line is polled because it may be written after the answer was sent.
  EXPECT_TRUE(zn_test::wait_until(
      [&] { return log().find("refusing a malformed request head: a folded header line") != std::string::npos; }, 20s));
}

// Connections that each sent part of a head and hold it, from the test's side: which of them
// the server has closed, and when the last one went.
struct Holders {
  // The two vectors run in parallel: entry i of closed belongs to entry i of fds, so they must
  // grow together, as open() makes them do. Entries are not removed, which keeps the numbers
  // stable while connections go away.
  std::vector<int> fds;
  std::vector<bool> closed;
  // This is the time at which watch() noticed a close, not the time of the close itself. It is
  // only as exact as the calls of watch() are frequent.
  std::chrono::steady_clock::time_point last_close{};
  // Connections that the server closed still have an open descriptor on this side, so all of them
  // are closed here. Two copies of a Holders would close the same numbers twice; the tests
  // therefore keep it as a local variable and pass no copy on.
  ~Holders() {
    for (int fd : fds) close(fd);
  }
  // Opens a connection from a chosen loopback address and sends the first part of a request on it.
  // The descriptor is stored before the send, so it is closed by the destructor even when the send
  // fails.
  bool open(int port, const char *from, const std::string &first) {
    int fd = connect_from(port, from);
    if (fd < 0) return false;
    fds.push_back(fd);
    closed.push_back(false);
    // The server may already have closed a connection beyond the share. MSG_NOSIGNAL turns the
    // SIGPIPE that could follow into an ordinary error, which would otherwise end the whole test
    // program.
    return send(fd, first.data(), first.size(), MSG_NOSIGNAL) == (ssize_t)first.size();
  }
  int open_count() const {
    int n = 0;
    for (bool c : closed) n += !c;
    return n;
  }
  // Waits up to ms for a close (what else comes is dropped); the count still open.
  int watch(int ms) {
    std::vector<pollfd> p;
    // Only open connections are given to poll(), so the positions differ from those in fds, and
    // which leads back. If connection 0 is closed and 1 is open, p[0] belongs to connection 1 and
    // which[0] is 1.
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); i++)
      if (!closed[i]) {
        p.push_back({fds[i], POLLIN, 0});
        which.push_back(i);
      }
    // With nothing left open the function returns at once without using up ms. A timeout or an
    // error of poll() changes nothing and also gives the present count.
    if (p.empty() || poll(p.data(), p.size(), ms) <= 0) return open_count();
    char sink[4096];
    // poll() reports a hang-up or an error without being asked for it, and the read then gives 0
    // or -1, which marks the connection as closed. A read that brings data leaves it open: an
    // answer followed by a close is therefore noticed on a later call.
    for (size_t k = 0; k < p.size(); k++)
      if (p[k].revents && read(p[k].fd, sink, sizeof sink) <= 0) {
        closed[which[k]] = true;
        last_close = std::chrono::steady_clock::now();
      }
    return open_count();
  }
  // One more byte on every open connection: with a wait that began again at each byte, this
  // kept a connection for ever.
  void trickle() {
    // The result of each send is dropped on purpose. A connection the server has just closed makes
    // it fail, and the next watch() finds that out. The byte lengthens an unfinished header or a
    // body, so it never completes a head.
    for (size_t i = 0; i < fds.size(); i++)
      if (!closed[i]) (void)!send(fds[i], "x", 1, MSG_NOSIGNAL);
  }
};

// The first line the NNTP listener sends, within ms ("" when none came).
std::string nntp_greeting(int port, int ms) {
  // A failed connection and a silent server both give "". If the connection ends or the time runs
  // out within a line, the part received is returned, so callers look for the "200 " at its
  // beginning.
  int fd = connect_from(port, nullptr);
  if (fd < 0) return "";
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // Waiting in slices of 100 ms lets the loop look at its deadline again, even when the server
    // sends nothing at all.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, (size_t)n);
  }
  close(fd);
  return got.substr(0, got.find("\r\n"));
}

// Many half heads from one address: the server holds only its share, the others are closed at
// once without a thread, a reader request and an NNTP client from elsewhere are served at once,
// and the held ones, fed a byte a second, are cut when their head's time is up; so is a body that
// comes a byte a second.
TEST_F(WebAdmin, SlowClientsFromOneAddressHoldOnlyTheirShareAndOnlyForAWhile) {
  std::filesystem::copy(std::string(ZN_SOURCE_DIR) + "/data/lumbrin", home_.file("lumbrin"));
  ASSERT_TRUE(start()) << server_.output();
  // Taken after the start, so the listeners and other sockets the server needs for itself are in
  // the number already. Later checks judge only the difference.
  const int sockets_before = zn_news_test::sockets_of(server_.pid);
  Holders heads, body;
  // Every wait of the test feeds the holders a byte a second.
  auto trickled = std::chrono::steady_clock::now();
  // One step of waiting: look for closes on both groups, then send a byte to each open connection
  // if a second has passed. The conditions below call it with a comma operator, so the waiting
  // itself keeps the slow clients alive.
  auto pump = [&] {
    heads.watch(50);
    body.watch(50);
    if (std::chrono::steady_clock::now() - trickled < 1s) return;
    heads.trickle();
    body.trickle();
    trickled = std::chrono::steady_clock::now();
  };
  // Taken before the first connection is opened. The time from here to the last close is thus
  // slightly longer than any single connection lived, which the limits at the end leave room for.
  auto began = std::chrono::steady_clock::now();
  // Odd numbers go to the admin listener and even ones to the reader's, 60 each. The share is
  // counted over both listeners: 32 of the 120 may stay and 88 must go.
  for (int i = 0; i < 120; i++)
    ASSERT_TRUE(heads.open(i % 2 ? admin_ : reader_, "127.0.0.2", "GET /lumbrin/ HTTP/1.0\r\nX-Half: ")) << i << " " << strerror(errno) << " " << heads.fds.size();
  // The head is complete here, and 4 of the announced 1000 bytes follow. At one byte a second the
  // other 996 would take more than a quarter of an hour, so only a limit on the whole body can end
  // this connection in time.
  ASSERT_TRUE(body.open(admin_, "127.0.0.3",
                        "POST /cgi/admin.cgi HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\ncmd="));
  // The wait ends as soon as the count has fallen to the share. The equality below then makes sure
  // that the server did not close more than it had to.
  ASSERT_TRUE(zn_test::wait_until([&] { return pump(), heads.open_count() <= WEB_CONN_PER_ADDRESS; }, 15s))
      << heads.open_count() << " still open";
  EXPECT_EQ(WEB_CONN_PER_ADDRESS, heads.open_count());
  // The refused connections must be gone on the server's side too, not just look closed from here.
  // Allowed are the held heads, the one slow body and a margin of four sockets.
  EXPECT_LE(zn_news_test::sockets_of(server_.pid) - sockets_before, WEB_CONN_PER_ADDRESS + 1 + 4);
  EXPECT_TRUE(zn_test::wait_until(
      [&] { return pump(), log().find("Web connection from (127.0.0.2) refused: 32 open from that address") != std::string::npos; },
      10s));

  auto asked = std::chrono::steady_clock::now();
  Raw r = raw(reader_, get("/"), nullptr, 10000);
  EXPECT_EQ("HTTP/1.0 200 OK", status_line(r.got)) << r.got;
  EXPECT_EQ("zarvonews administration", title(raw(admin_, get("/"), "127.0.0.4", 10000).got));
  EXPECT_EQ(0u, nntp_greeting(nntp_, 10000).find("200 ")) << "no NNTP greeting";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);

  // The result of this wait is not used. The two asserts that follow tell which group was still
  // open, which a single failed wait would not show.
  zn_test::wait_until([&] { return pump(), !heads.open_count() && !body.open_count(); }, 60s);
  ASSERT_EQ(0, heads.open_count()) << "a head fed a byte a second was held past a minute";
  ASSERT_EQ(0, body.open_count()) << "a body fed a byte a second was held past a minute";
  // The limits lie around the 30 seconds named in the log line. The lower one shows that slow
  // clients are not cut too early, the upper one that the bytes sent each second did not extend
  // their time.
  EXPECT_GE(heads.last_close - began, 25s);
  EXPECT_LE(heads.last_close - began, 40s);
  EXPECT_GE(body.last_close - began, 25s);
  EXPECT_LE(body.last_close - began, 40s);
  // Head and body have limits of their own with different log lines, so each line is looked for
  // separately.
  EXPECT_TRUE(zn_test::wait_until(
      [&] { return log().find("madmin: request head not complete within 30 s, closing (127.0.0.2)") != std::string::npos; }, 20s));
  EXPECT_TRUE(zn_test::wait_until([&] { return log().find("webio: request body too slow") != std::string::npos; }, 20s));
}

// Half heads from many addresses, each within its own share: the web as a whole stops at its
// limit, the news service still greets, and closed connections give their places back.
TEST_F(WebAdmin, TheWebAsAWholeStopsAtItsLimitAndNntpStillGreets) {
  std::filesystem::copy(std::string(ZN_SOURCE_DIR) + "/data/lumbrin", home_.file("lumbrin"));
  ASSERT_TRUE(start()) << server_.output();
  const int sockets_before = zn_news_test::sockets_of(server_.pid);
  // 24 connections for each address stay below the share of 32, so only the limit for the whole
  // web can refuse any of them. The division rounds down and the 2 makes up for it: with a limit
  // of 256, 256 / 24 + 2 is 12 addresses and 288 connections, 32 too many.
  const int addresses = WEB_CONN_MAX / 24 + 2, each = 24;
  {
    // The block exists for the destructor: at its closing brace all held connections are closed at
    // once, and the last part of the test depends on that.
    Holders heads;
    for (int a = 0; a < addresses; a++) {
      std::string from = "127.0.1." + std::to_string(a + 1);
      for (int i = 0; i < each; i++)
        ASSERT_TRUE(heads.open(i % 2 ? admin_ : reader_, from.c_str(), "GET / HTTP/1.0\r\nX-Half: "));
    }
    ASSERT_TRUE(zn_test::wait_until([&] { return heads.watch(100) <= WEB_CONN_MAX; }, 20s))
        << heads.open_count() << " still open";
    // Equality shows both sides of the limit: the surplus was turned away, and no place below the
    // limit was given up.
    EXPECT_EQ(WEB_CONN_MAX, heads.open_count());
    EXPECT_LE(zn_news_test::sockets_of(server_.pid) - sockets_before, WEB_CONN_MAX + 4);
    // The NNTP service is asked while the web is full, because its clients must not depend on the
    // places the web connections hold.
    EXPECT_EQ(0u, nntp_greeting(nntp_, 5000).find("200 ")) << "no NNTP greeting";
    // Full: a web client from a new address is turned away at once.
    EXPECT_EQ("", raw(reader_, get("/"), "127.0.2.1", 10000).got);
  }
  // The test's side closed every one: the server ends their sessions and has room again.
  std::string page;
  // The places come back only when the server has noticed the closed connections, so the request
  // is repeated until it is answered. The lambda stores each answer in page, and the message then
  // shows the last one. The client is the same address that was turned away before.
  EXPECT_TRUE(zn_test::wait_until(
      [&] { return status_line(page = raw(reader_, get("/"), "127.0.2.1", 10000).got) == "HTTP/1.0 200 OK"; }, 20s))
      << page;
}

TEST_F(WebAdmin, StaticFilesMarksAndFallBack) {
  // The folder sub exists so that "/sub/../hello.txt" would lead to a real file if the path were
  // simply opened. The empty answer is then due to the ".." and not to a missing folder.
  std::filesystem::create_directories(home_.file("www/sub"));
  ASSERT_TRUE(zn_test::write_file(home_.file("www/hello.txt"), "hello from www\n"));
  ASSERT_TRUE(zn_test::write_file(home_.file("web/logo.gif"), "GIF89a-bytes"));
  // The mark in this page tells two ways of serving it apart: through "-tpl-" it is replaced by
  // the path of the admin program, and directly below web it stays as written.
  ASSERT_TRUE(zn_test::write_file(home_.file("web/page.htm"), "<p>||cgi||</p>\n"));
  ASSERT_TRUE(start()) << server_.output();
  std::string ref = zn_test::read_file(home_.file("web_ref_text.txt"));
  // Checked with ASSERT because the next step cuts the text at fixed places; a shorter text would
  // make substr() throw or give wrong digits.
  ASSERT_TRUE(std::regex_match(ref, std::regex("2\\.0a-13 [0-9]{10}\n"))) << ref;
  // "2.0a-13 " is 8 characters long, so the ten digits of the reference begin at offset 8.
  ref = ref.substr(8, 10);
  const std::string permanent = "Cache-Control: max-age=315360000\r\n";
  // One row for each kind of path. An empty status means that the connection is closed without a
  // byte, and permanent tells whether the long cache time must be sent. The part after /web/
  // decides that: the current reference and "-cached-77" get it, while other folder names are
  // passed over and the file is served without it.
  struct Case {
    std::string path;
    std::string status;     // "" for no answer at all
    std::string body_has;
    bool permanent;
    bool signed_in = false;
  } cases[] = {
      {"/hello.txt", "HTTP/1.0 200 OK", "hello from www", false},
      {"/nothing.gif", "HTTP/1.0 550 Sorry, the file you requested does not exist", "(nothing.gif)", false},
      {"/web/" + ref + "/logo.gif", "HTTP/1.0 200 OK", "GIF89a-bytes", true},
      {"/web/" + ref + "/style.css", "HTTP/1.0 200 OK", ".spbutton", true},
      {"/web/-cached-77/logo.gif", "HTTP/1.0 200 OK", "GIF89a-bytes", true},
      {"/web/a/b/c/logo.gif", "HTTP/1.0 200 OK", "GIF89a-bytes", false},
      // A page the marks expand is an admin template: the administrator's only.
      {"/web/-tpl-/page.htm", "HTTP/1.0 200 OK", "<p>/cgi/admin.cgi</p>", false, true},
      {"/web/-tpl-/page.htm", "HTTP/1.0 401 Unauthorized", "", false},
      {"/web/page.htm", "HTTP/1.0 200 OK", "<p>||cgi||</p>", false},
      {"/web/missing.gif", "HTTP/1.0 550 Sorry, the file you requested does not exist", "(missing.gif)", false},
      {"/sub/../hello.txt", "", "", false},
      {"/web/../admin.dat", "", "", false},
      {"//etc/passwd", "", "", false},
      {"/web//etc/passwd", "", "", false},
      {"/%2e%2e/admin.dat", "", "", false},
  };
  // The same listener answers all rows, so a refused path must not disturb the ones after it. The
  // password is sent only with rows that ask for it, which keeps the plain files proven open to
  // anyone.
  for (const Case &c : cases) {
    Raw r = raw(admin_, get(c.path, c.signed_in ? auth() : ""));
    EXPECT_TRUE(r.closed) << c.path;
    if (c.status.empty()) {
      // A refused path gets no status line at all, so the remaining checks do not apply to it.
      EXPECT_EQ("", r.got) << c.path;
      continue;
    }
    EXPECT_EQ(c.status, status_line(r.got)) << c.path;
    EXPECT_NE(std::string::npos, r.got.find(c.body_has)) << c.path << "\n" << r.got;
    // Both directions are checked: the cache header must be there for permanent rows and must be
    // missing for the others, since a browser would keep a changeable file for ten years.
    EXPECT_EQ(c.permanent, r.got.find(permanent) != std::string::npos) << c.path << "\n" << r.got;
  }
}

TEST_F(WebAdmin, TwoPipelinedKeepAliveGetsAreBothAnsweredAndAPostCloses) {
  ASSERT_TRUE(zn_test::write_file(home_.file("web/one.txt"), "first file\n"));
  ASSERT_TRUE(zn_test::write_file(home_.file("web/two.txt"), "second file\n"));
  ASSERT_TRUE(start()) << server_.output();
  const std::string keep = "Connection: Keep-Alive\r\n";
  // raw() reads until the server closes, and this connection is meant to stay open, so the test
  // handles the socket itself.
  int fd = connect_from(admin_, nullptr);
  ASSERT_GE(fd, 0);
  // Both requests leave in one write, so the second is likely to be in the server's input while
  // the first is being answered. The bytes after the first head must be kept for the next round
  // rather than dropped.
  std::string both = get("/web/one.txt", keep) + get("/web/two.txt", keep);
  ASSERT_EQ((ssize_t)both.size(), write(fd, both.data(), both.size()));
  std::string got;
  // The answers may arrive in pieces, so they are collected until the text of the second file has
  // come. That text ends the second answer, and nothing more is expected after it.
  ASSERT_TRUE(zn_test::wait_until(
      [&] {
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
          ssize_t n = read(fd, buf, sizeof buf);
          if (n > 0) got.append(buf, (size_t)n);
        }
        return got.find("second file\n") != std::string::npos;
      },
      10s))
      << got;
  EXPECT_NE(std::string::npos, got.find("first file\n"));
  // Each answer begins with one status line, so counting these lines counts the answers. The
  // search goes on one character behind the last find, which is enough since the line cannot
  // overlap itself.
  size_t answers = 0;
  for (size_t at = got.find("HTTP/1.0 200 OK\r\n"); at != std::string::npos; at = got.find("HTTP/1.0 200 OK\r\n", at + 1))
    answers++;
  EXPECT_EQ(2u, answers) << got;
  EXPECT_NE(std::string::npos, got.find("Connection: Keep-Alive\r\n")) << got;
  // Open after both answers, closed by the server once its five seconds are up.
  auto answered = std::chrono::steady_clock::now();
  std::string rest;
  // The first wait must run out with the connection still open, the second must see it closed.
  // Together they tell a kept connection from one that was closed directly after the answers.
  EXPECT_FALSE(read_until_close(fd, &rest, 1500));
  EXPECT_TRUE(read_until_close(fd, &rest, 10000));
  auto waited = std::chrono::steady_clock::now() - answered;
  // The clock started a moment after the server had sent its last byte, so its five seconds may
  // look shorter from here. The lower limit is therefore 4, and the upper one of 7 leaves room for
  // a busy machine.
  EXPECT_GE(waited, 4s);
  EXPECT_LE(waited, 7s);
  EXPECT_EQ("", rest);
  close(fd);

  // A POST closes after its answer even when it asks to stay.
  Raw r = raw(admin_, post("/cgi/admin.cgi", "cmd=global", auth() + keep), nullptr, 30000);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ("Global settings", title(r.got));
  // So does a page: it has no length.
  r = raw(admin_, get("/", keep), nullptr, 30000);
  EXPECT_TRUE(r.closed);
}

// The server is new for this test, so the count of wrong passwords begins at zero. The wrong tries
// come first, then the check that 30 are still allowed, and then the one that reaches 31; the
// order of these steps is the test.
TEST_F(WebAdmin, GuessesBlockAtThirtyOneAlsoForTheReader) {
  ASSERT_TRUE(start()) << server_.output();
  // Each try has a password of its own, "wrong1" to "wrong30", and gets an ordinary 401. An ASSERT
  // is used because the counts after the loop mean nothing if one try went another way.
  for (int i = 1; i <= 30; i++) {
    Raw r = raw(admin_, get("/cgi/admin.cgi?cmd=global", basic("admin", "wrong" + std::to_string(i))));
    ASSERT_EQ(0u, r.got.find("HTTP/1.0 401")) << i << r.got;
  }
  // Thirty on record: the reader's path still goes on (to a reader that declines).
  Raw r = raw(admin_, get("/lumbrin/"));
  EXPECT_EQ(std::string::npos, r.got.find("guesses")) << r.got;
  r = raw(admin_, get("/cgi/admin.cgi?cmd=global", basic("admin", "wrong31")));
  // The 31st wrong password is itself still answered with 401. The block shows from the next
  // request on.
  ASSERT_EQ(0u, r.got.find("HTTP/1.0 401")) << r.got;
  // The right password is sent with all three, so the block comes before the password check. The
  // paths stand for the admin program, the reader and the static files.
  for (const char *path : {"/cgi/admin.cgi?cmd=global", "/lumbrin/", "/web/style.css"}) {
    r = raw(admin_, get(path, auth()));
    EXPECT_EQ("HTTP/1.0 200", status_line(r.got)) << path;
    EXPECT_NE(std::string::npos, r.got.find("Sorry you (127.0.0.1) have had 31 guesses, restart mail server before trying again<br>\n")) << r.got;
    EXPECT_NE(std::string::npos, r.got.find("Use zarvonews -password to reset the password\n"));
    EXPECT_TRUE(r.closed);
  }
  // The index is no application path: it still opens.
  EXPECT_EQ("zarvonews administration", title(raw(admin_, get("/")).got));
}

TEST_F(WebAdmin, AdminAddressRuleSparesLocalhost) {
  ASSERT_TRUE(start("\tg_admin_ip \"10.1.*, 192.168.*\"\n")) << server_.output();
  Raw r = raw(admin_, get("/cgi/admin.cgi?cmd=global", auth()), "127.0.0.2");
  EXPECT_EQ("HTTP/1.0 200", status_line(r.got)) << r.got;
  EXPECT_NE(std::string::npos, r.got.find("Sorry you are not connecting from a valid ip address (127.0.0.2) <br>\n"));
  EXPECT_NE(std::string::npos, r.got.find("change g_admin_ip in zarvonews.ini"));
  EXPECT_TRUE(zn_test::wait_until([&] { return log().find("Not admin ip (10.1.*, 192.168.*) (127.0.0.2)") != std::string::npos; }, 20s))
      << log();
  // The same request from 127.0.0.1 passes, and other addresses still reach the index and files.
  EXPECT_EQ("Global settings", title(raw(admin_, get("/cgi/admin.cgi?cmd=global", auth()), "127.0.0.1").got));
  EXPECT_EQ("zarvonews administration", title(raw(admin_, get("/"), "127.0.0.2").got));
}

TEST_F(WebAdmin, UsageAndResetNeedTheQuotaPasswordWhichNeverReachesTheLog) {
  ASSERT_TRUE(start("\tg_quota_password \"Qu0ta-secret\"\n")) << server_.output();
  // Missing, empty and wrong passwords get the same sentence, so the answer does not tell which of
  // them it was.
  const std::string refusal = "Sorry pass=string must be supplied and match G_QUOTA_PASSWORD setting\r\n";
  // The rows go from no password over an empty one to one that differs only in its last character,
  // then to the right one. Both addresses are covered, and both GET and POST, since the values may
  // come in the query or in the body.
  struct Case {
    std::string request, body;
  } cases[] = {
      {get("/cgi/usage?user=bob"), refusal},
      {get("/cgi/usage?user=bob&pass="), refusal},
      {get("/cgi/usage?user=bob&pass=Qu0ta-secreX"), refusal},
      {get("/cgi/usage?user=bob&pass=Qu0ta-secret"), "0\r\n"},
      {post("/cgi/usage", "user=bob&pass=Qu0ta-secret"), "0\r\n"},
      {post("/cgi/reset", "user=bob&pass=wrong"), refusal},
      {get("/cgi/reset?user=bob&pass=Qu0ta-secret"), "0\r\n"},
  };
  for (const Case &c : cases) {
    Raw r = raw(admin_, c.request);
    size_t body = r.got.find("\r\n\r\n");
    // Without this check a missing blank line would go unnoticed below: npos + 4 wraps around to
    // 3, and the comparison would run on the status line.
    ASSERT_NE(std::string::npos, body) << r.got;
    EXPECT_EQ(c.body, r.got.substr(body + 4)) << c.request;
    EXPECT_NE(std::string::npos, r.got.find("Content-type: text/plain\r\n"));
  }
  // The server is stopped first, so the log holds everything that run had to say before it is
  // searched.
  stop();
  // The last character is left out of the search text, so it finds both the right password and the
  // wrong one that ends in X.
  EXPECT_EQ(std::string::npos, log().find("Qu0ta-secre")) << "the quota password reached the log";
}

TEST_F(WebAdmin, UsageWithABlankQuotaPasswordIsRefused) {
  ASSERT_TRUE(start()) << server_.output();
  // No quota password is set here. An empty pass= would equal the empty setting in a plain
  // comparison, so the refusal has to come before it. The blank line in the search text ties the
  // sentence to the start of the body.
  for (const char *path : {"/cgi/reset?user=bob&pass=", "/cgi/usage?user=bob&pass="}) {
    Raw r = raw(admin_, get(path));
    EXPECT_NE(std::string::npos, r.got.find("\r\n\r\nSorry pass=string must be supplied")) << r.got;
  }
}

TEST_F(WebAdmin, ANewVersionRemakesTheReferenceAndTheSameVersionKeepsIt) {
  // A file as another version would have left it, written before the first start. Its ten digits
  // have the right form, so only the version in front can cause the new reference.
  ASSERT_TRUE(zn_test::write_file(home_.file("web_ref_text.txt"), "1.9 0123456789\n"));
  ASSERT_TRUE(start()) << server_.output();
  std::string made = zn_test::read_file(home_.file("web_ref_text.txt"));
  EXPECT_TRUE(std::regex_match(made, std::regex("2\\.0a-13 [0-9]{10}\n"))) << made;
  // A new version number in front of the old digits would pass the pattern above; this check rules
  // that out. Browsers keep files below a reference for years, so old digits would go on showing
  // them old files.
  EXPECT_NE("2.0a-13 0123456789\n", made);
  EXPECT_NE(std::string::npos, server_.output().find("web_ref_path is (" + made.substr(8, 10) + "/)"));
  stop();
  // This second run uses the same home. The ini file is written again by start(), but
  // web_ref_text.txt is left as the first run made it, and it must come through unchanged.
  ASSERT_TRUE(start()) << server_.output();
  EXPECT_EQ(made, zn_test::read_file(home_.file("web_ref_text.txt")));
  // The pages name the static files below the reference.
  EXPECT_NE(std::string::npos, raw(admin_, get("/")).got.find("/web/" + made.substr(8, 10) + "/style.css"));
}

TEST_F(WebAdmin, TheTlsListenerServesWithTheDomainCertificateAndLogsAFailedStart) {
  int tls = zn_test::free_port();
  // The line for the TLS port stands before the default "disabled" and therefore counts. The plain
  // admin listener stays open beside it, and start() waits for that one.
  ASSERT_TRUE(start("\tg_manager_secure_port \"127.0.0.1:" + std::to_string(tls) + "\"\n")) << server_.output();
  std::string out = home_.file("curl.out");
  // curl does the handshake that raw sockets cannot. The -k switches off its check of the
  // certificate, which is not what this test is about. Its own limit of 30 seconds is below the 60
  // given to run_to_end(), so a hanging server is reported by curl itself.
  int rc = run_to_end({"curl", "-sS", "--max-time", "30", "--http1.0", "-k",
                       "https://127.0.0.1:" + std::to_string(tls) + "/"},
                      out, 60);
  EXPECT_EQ(0, rc) << zn_test::read_file(out);
  EXPECT_NE(std::string::npos, zn_test::read_file(out).find("<title>zarvonews administration</title>"));
  // Plain text on the TLS port: no answer, and the log says why and from where.
  Raw r = raw(tls, get("/"));
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(std::string::npos, r.got.find("HTTP/1.0"));
  // The pattern asks for the client's address at the end but leaves the middle open, because the
  // text in between comes from the failed handshake.
  EXPECT_TRUE(zn_test::wait_until(
      [&] { return std::regex_search(log(), std::regex("madmin: ssl failed .* \\(from IP 127\\.0\\.0\\.1\\)")); }, 20s))
      << log();
  EXPECT_NE(std::string::npos, log().find("Setting ssl domain to (localhost)"));
}

// ---- Command table ----

TEST_F(WebAdmin, TheCommandIsChosenByNameHiddenFieldOrButtonFirstRowWinning) {
  ASSERT_TRUE(start()) << server_.output();
  // The last case column is the title of the page that must come. Wrong case and unknown names end
  // at the global page, as an empty query does. "cmd_dir.x" is what a browser sends for a picture
  // used as a button, and %5C is a backslash: of a path in frame_page only the file name is used.
  struct Case {
    std::string query, title;
  } cases[] = {
      {"cmd=domains", "Virtual domains"},
      {"cmd=Domains", "Global settings"},  // exact case only
      {"cmd=nosuchthing", "Global settings"},
      {"", "Global settings"},
      {"hcmd=cmd_domains", "Virtual domains"},
      {"hcmd=cmd_status&cmd_domains=Go", "Virtual domains"},  // "domains" comes first in the table
      {"hcmd=cmd_dir&cmd_list_authent_info=Go", "User information"},
      {"cmd_dir.x=4", "Directories"},
      {"cmd=edit_file&filename=zarvonews.ini", "Edit file"},
      {"cmd=show_page&frame_page=sub/dir.htm", "Directories"},
      {"cmd=show_page&frame_page=..%5Cauthinfo.htm", "User information"},
  };
  for (const Case &c : cases) {
    std::string page = admin_get(c.query);
    EXPECT_EQ(c.title, title(page)) << c.query;
  }
  // No frameset: the pages come straight, with or without a Referer.
  EXPECT_EQ(std::string::npos, admin_get("cmd=domains").find("frames.htm"));
}

TEST_F(WebAdmin, TheGlobalPageNamesEverySettingThroughItsMissingRows) {
  ASSERT_TRUE(start()) << server_.output();
  // This is the file as it lies on disk, so the marks between double bars are still in it. The
  // page fetched further down has them replaced by values.
  std::string missing = zn_test::read_file(home_.file("web/glob_missing.htm"));
  ASSERT_FALSE(missing.empty());
  EXPECT_EQ(std::string::npos, missing.find("name=\"g_home\"")) << "named by global.htm already";
  // A setting that is true or false becomes a checkbox with a mark for its state, and one that
  // holds text becomes a field whose value passes through web_encode(). One row of each kind is
  // checked.
  EXPECT_NE(std::string::npos, missing.find("name=\"g_rss_auth\" value=\"TRUE\" ||g_rss_auth_checked||>"));
  EXPECT_NE(std::string::npos, missing.find("value=\"||web_encode(g_quota_host)||\""));
  std::string page = admin_get("cmd=global");
  // Every global single-valued setting of the ini file's table has its form field.
  for (const char *key : {"g_home", "g_log_level", "g_rss_auth", "g_quota_password", "g_max_items", "g_timezone",
                          "g_authent_process", "g_xover_max"})
    EXPECT_NE(std::string::npos, page.find(std::string("name=\"") + key + "\"")) << key;
  // The value of the running server stands in the field, which shows that the marks were filled in
  // and not merely copied.
  EXPECT_NE(std::string::npos, page.find("value=\"" + home_.path() + "\""));
}

// ---- Settings ----

TEST_F(WebAdmin, GlobalSaveStoresTheFormKeepsTheHelperAndRefusesBentValues) {
  // The helper and the time zone are set beforehand to follow two different rules: the form tries
  // to change the helper and does not mention the time zone at all.
  ASSERT_TRUE(start("\tg_authent_process \"/bin/true\"\n\tg_timezone \"UTC\"\n")) << server_.output();
  // Each field of this form has a purpose. The log level is an ordinary change, the helper one
  // that must be ignored. Paths and ports repeat the present values, since a field left out is
  // stored empty. The last three hold a quote, a line break and a NUL; the length 3 given to
  // std::string keeps the NUL from ending the text early.
  std::string page = admin_post(form({{"cmd_global_save", "Save"},
                                      {"g_log_level", "info"},
                                      {"g_authent_process", "/bin/sh -c evil"},
                                      {"g_home", home_.path()},
                                      {"g_work_path", home_.file("work")},
                                      {"g_index_path", home_.file("idx")},
                                      {"g_nntp_port", "127.0.0.1:" + std::to_string(nntp_)},
                                      {"g_manager_port", "127.0.0.1:" + std::to_string(admin_)},
                                      {"g_access_deny_msg", "say \"hi\""},
                                      {"g_quota_host", "a\r\nb"},
                                      {"g_thumb_path", std::string("x\0y", 3)}}));
  EXPECT_EQ("Global settings", title(page));
  std::string saved = ini();
  EXPECT_EQ("\"info\"", ini_line(saved, "g_log_level"));
  // The posted command must not take the place of the one in the ini file: whoever can change this
  // setting chooses a program the server runs.
  EXPECT_EQ("\"/bin/true\"", ini_line(saved, "g_authent_process"));
  // Absent from the form: stored empty.
  EXPECT_EQ(std::string::npos, saved.find("UTC")) << saved;
  size_t note = page.find("id=\"save_refused\"");
  // An ASSERT, because the next line cuts the page at this position.
  ASSERT_NE(std::string::npos, note) << "the refused values are not named";
  // Only the paragraph of the note is kept. All three names also occur as form fields elsewhere on
  // the page, so a search through the whole page would find them even without a note.
  std::string named = page.substr(note, page.find("</p>", note) - note);
  for (const char *key : {"g_access_deny_msg", "g_quota_host", "g_thumb_path"})
    EXPECT_NE(std::string::npos, named.find(key)) << key << " not named on the page: " << named;
  // A quote inside a quoted value would end it early when the file is read again, and a line break
  // would begin a new setting. So nothing of the value may reach the file.
  EXPECT_EQ(std::string::npos, ini_line(saved, "g_access_deny_msg").find("hi"));
  // The value cut at its NUL is not stored as if it were whole.
  EXPECT_NE("\"x\"", ini_line(saved, "g_thumb_path"));
}

TEST_F(WebAdmin, ACutFormSavesNothing) {
  ASSERT_TRUE(start()) << server_.output();
  std::string before = ini();
  std::string body = form({{"cmd_global_save", "Save"}, {"g_log_level", "error"}});
  // The announced length is 500 more than what is sent. The part that does arrive is a complete
  // form with a valid command, so nothing but the length tells the server that something is
  // missing.
  std::string request = "POST /cgi/admin.cgi HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: "
                        "application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(body.size() + 500) + "\r\n" + auth() + "\r\n" + body;
  int fd = connect_from(admin_, nullptr);
  ASSERT_GE(fd, 0);
  ASSERT_EQ((ssize_t)request.size(), write(fd, request.data(), request.size()));
  // The rest of the body never comes: the server stops waiting for it after a few seconds.
  std::string got;
  // The answer still comes, after the server has given up waiting, so the person at the browser
  // learns that the save failed.
  EXPECT_TRUE(read_until_close(fd, &got, 30000));
  close(fd);
  EXPECT_NE(std::string::npos, got.find("id=\"save_error\"")) << got;
  // The file as a whole is compared, because a save from a partial form would also empty the
  // settings it does not name.
  EXPECT_EQ(before, ini());
}

TEST_F(WebAdmin, DomainsAndClassesAreMadeChangedAndDeleted) {
  ASSERT_TRUE(start()) << server_.output();
  // A new domain.
  std::string page = admin_post(form({{"cmd_domain_save", "Create"},
                                      {"domainid", "-1"},
                                      {"name", "news.example"},
                                      {"address", "127.0.0.9"},
                                      {"welcome", "Welcome to example"}}));
  // A domainid of -1 asks for a new domain. The fixture's localhost is number 0, so the new one
  // becomes number 1, and the rest of the test uses that number.
  EXPECT_EQ("Domain", title(page));
  std::string saved = ini();
  EXPECT_NE(std::string::npos, saved.find("vdomain address=\"127.0.0.9\" name=\"news.example\"")) << saved;
  EXPECT_NE(std::string::npos, saved.find("Welcome to example"));
  page = admin_get("cmd=domains");
  EXPECT_NE(std::string::npos, page.find("news.example"));
  // Domain 0 is never deleted: an empty answer and the ini untouched.
  saved = ini();
  page = admin_post(form({{"cmd", "domain_delete"}, {"domainid", "0"}}));
  // An empty page alone would not prove that the domain is still there, so the comparison of the
  // ini file follows.
  EXPECT_EQ(std::string::npos, page.find("<html"));
  EXPECT_EQ(saved, ini());
  // A class with both types: real first.
  page = admin_post(form({{"cmd_class_add", "Add a class"}, {"domainid", "1"}, {"classid", "-1"}}));
  // The class page opens for a new class; the save below then addresses it as number 0, the first
  // class of the new domain.
  EXPECT_EQ("Class", title(page));
  // The form sends the anonymous type before the real one, and the saved line must still have them
  // as "real,anonymous". limit_mb is no setting of a class: it must be left out of the file and
  // named in the log, while the other fields are saved.
  page = admin_post(form({{"cmd_class_save", "Save"},
                          {"domainid", "1"},
                          {"classid", "0"},
                          {"type_anonymous", "true"},
                          {"type_real", "true"},
                          {"users", "*"},
                          {"name", "everyone"},
                          {"limit_mb", "5"}}));
  saved = ini();
  EXPECT_NE(std::string::npos, saved.find("class type=\"real,anonymous\"")) << saved;
  EXPECT_NE(std::string::npos, saved.find("name=\"everyone\""));
  EXPECT_EQ(std::string::npos, saved.find("limit_mb"));
  EXPECT_NE(std::string::npos, log().find("oneof: Invalid ini setting (limit_mb)"));
  // The domain is deleted again.
  page = admin_post(form({{"cmd", "domain_delete"}, {"domainid", "1"}}));
  // After the deletion the list of domains is shown, without a redirect. The title and the file
  // are both checked, since either one could be right without the other.
  EXPECT_EQ("Virtual domains", title(page));
  EXPECT_EQ(std::string::npos, ini().find("news.example"));
}

TEST_F(WebAdmin, DirectoryLinesAreRefusedAndUserInformationRulesReplaced) {
  ASSERT_TRUE(start()) << server_.output();
  // The title of the answer is the same as for a line that was stored, so only the ini file can
  // show that the directory was not taken.
  std::string page = admin_post(form({{"cmd_dir_save", "Save"}, {"alias", "pub"}, {"path", "C:\\pub"}}));
  EXPECT_EQ("Directory saved", title(page));
  EXPECT_EQ(std::string::npos, ini().find("alias=pub"));
  // Two rules are saved first. The second form then sends row 0 with an empty name, which removes
  // that rule although its field is still filled in, and repeats row 1 unchanged.
  admin_post(form({{"cmd_authent_info_save", "Save"}, {"name_0", "Phone"}, {"field_0", "phone"}, {"access_0", "rw"},
                   {"name_1", "Room"}, {"field_1", "room"}, {"access_1", "r"}}));
  admin_post(form({{"cmd_authent_info_save", "Save"}, {"name_0", ""}, {"field_0", "phone"},
                   {"name_1", "Room"}, {"field_1", "room"}, {"access_1", "r"}}));
  std::string saved = ini();
  // The new rules replace the old ones. If they were added to them, "phone" would still be in the
  // file and "Room" would stand there twice.
  EXPECT_EQ(std::string::npos, saved.find("phone")) << saved;
  EXPECT_NE(std::string::npos, saved.find("g_authent_info name=\"Room\" field=\"room\" access=\"r\""));
  page = admin_get("cmd=list_authent_info");
  EXPECT_NE(std::string::npos, page.find("value=\"Room\""));
  // One rule is left and takes row 0, so the blank row for the next one is number 1.
  EXPECT_NE(std::string::npos, page.find("name=\"name_1\" value=\"\"")) << "a blank row for a new rule";
}

TEST_F(WebAdmin, TheEditorKeepsToItsListAndReplacesTheFileInOneStep) {
  ASSERT_TRUE(start()) << server_.output();
  // Names are compared as they stand. The other rows vary the allowed one by a suffix, a folder in
  // front, a way round through another folder or a capital letter, and admin.dat is simply not on
  // the list.
  struct Case {
    std::string name;
    bool allowed;
  } cases[] = {{"zarvonews.ini", true}, {"zarvonews.ini_new", false}, {"../zarvonews.ini", false},
               {"yelvan/../zarvonews.ini", false}, {"admin.dat", false}, {"Zarvonews.ini", false}};
  // Each name is tried for reading and for writing, because the page and the save are separate
  // commands and each needs the check. The save of the one allowed row really writes "x" into the
  // ini file.
  for (const Case &c : cases) {
    std::string page = admin_get("cmd=edit_file&filename=" + url_encode(c.name));
    EXPECT_EQ(!c.allowed, page.find("Sorry access denied (") != std::string::npos) << c.name;
    page = admin_post(form({{"cmd_edit_file_save", "Save"}, {"filename", c.name}, {"body", "x"}}));
    EXPECT_EQ(!c.allowed, page.find("Sorry access denied (") != std::string::npos) << c.name;
  }
  // The allowed save above wrote "x": the server keeps running on its tables, the file is back.
  std::string text = ini_text("\tg_log_size 7777\n# edited in the browser <b>\n");
  // Both values are shared between the watcher thread and the test, so they are atomic. Plain
  // variables would be a data race, and the loop might not notice that done has changed.
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  // The thread asks for the file without a pause while the saves run. A save that removed the old
  // file before putting the new one in place would leave a gap that stat() can hit; a rename over
  // the old file leaves none.
  std::thread watcher([&] {
    while (!done) {
      struct stat st;
      if (stat(ini_.c_str(), &st) != 0) missing++;
    }
  });
  // A gap would be short, so the save is repeated 20 times to give the watcher a fair chance of
  // meeting it.
  for (int i = 0; i < 20; i++)
    admin_post(form({{"cmd_edit_file_save", "Save"}, {"filename", "zarvonews.ini"}, {"body", text}}));
  done = true;
  // The thread must have ended before its count is read, and a thread object destroyed without a
  // join would end the program.
  watcher.join();
  EXPECT_EQ(0, missing.load()) << "the ini file was missing while it was replaced";
  // The stored file has the same bytes as the text sent, with plain line feeds. The CRLF that
  // shows in the page below is added for the browser only.
  EXPECT_EQ(text, ini());
  EXPECT_FALSE(zn_test::file_exists(ini_ + "_new"));
  std::string page = admin_get("cmd=edit_file&filename=zarvonews.ini");
  EXPECT_NE(std::string::npos, page.find("# edited in the browser &lt;b&gt;\r\n"));
  EXPECT_EQ(std::string::npos, page.find("<b>\r\n"));
  // Applied at once.
  EXPECT_NE(std::string::npos, admin_get("cmd=global").find("value=\"7777\""));
  // A folder the file cannot be made in.
  std::string answer = admin_post(form({{"cmd_edit_file_save", "Save"}, {"filename", "scripts/stobel.ini"}, {"body", "a"}}));
  // The folder scripts does not exist in this home. The message names stobel.ini_new, which shows
  // that the text is first written beside the target, so a failure leaves the old file alone.
  EXPECT_NE(std::string::npos, answer.find("Sorry access denied on write (scripts/stobel.ini_new) No such file or directory"));
}

// ---- Changes sent from other sites ----

TEST_F(WebAdmin, ChangesFromAnotherSitesPageAreRefused) {
  ASSERT_TRUE(start()) << server_.output();
  // The origin includes the port. Two of the refused rows differ from it only in the port or only
  // in the scheme, and either difference makes it another site.
  std::string own = "http://127.0.0.1:" + std::to_string(admin_);
  std::string body = form({{"cmd_global_save", "Save"}, {"g_log_level", "error"}, {"g_home", home_.path()}});
  // Each row shows the headers a browser would add for one kind of sender. A request with none of
  // them is accepted, as programs such as curl send none. "Origin: null" names no site at all and
  // is refused like a foreign one.
  struct Case {
    std::string headers;
    bool refused;
  } cases[] = {
      {"Sec-Fetch-Site: cross-site\r\n", true},
      {"Sec-Fetch-Site: same-site\r\n", true},
      {"Origin: http://127.0.0.1:" + std::to_string(admin_ + 1) + "\r\n", true},
      {"Origin: https://127.0.0.1:" + std::to_string(admin_) + "\r\n", true},
      {"Origin: http://evil.example\r\n", true},
      {"Origin: null\r\n", true},
      {"Referer: http://other.example/page\r\n", true},
      {"Referer: http://127.0.0.1/cgi/admin.cgi\r\n", true},
      {"Sec-Fetch-Site: same-origin\r\nOrigin: " + own + "\r\nReferer: " + own + "/cgi/admin.cgi?cmd=global\r\n", false},
      {"Sec-Fetch-Site: none\r\n", false},
      {"", false},
  };
  for (const Case &c : cases) {
    // The copy is taken inside the loop, because the accepted rows do change the file.
    std::string before = ini();
    // Built by hand because post() sends a Host without a port. Here the Host has to name the port
    // as a browser does, so that it can be compared with the Origin and the Referer.
    std::string request = "POST /cgi/admin.cgi HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(admin_) +
                          "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n" + auth() + c.headers + "\r\n" + body;
    Raw r = raw(admin_, request);
    // rfind() with position 0 tests whether the answer begins with the status line and does not
    // search the rest of the page.
    EXPECT_EQ(c.refused, r.got.rfind("HTTP/1.0 403 Forbidden\r\n", 0) == 0) << c.headers << r.got.substr(0, 200);
    if (c.refused) {
      EXPECT_EQ(before, ini()) << c.headers;
    } else {
      EXPECT_EQ("\"error\"", ini_line(ini(), "g_log_level")) << c.headers;
    }
  }
  // A page that reads the server's settings is not shown to another site's page either.
  Raw r = raw(admin_, get("/cgi/admin.cgi?cmd=domains", auth() + "Sec-Fetch-Site: cross-site\r\n"));
  EXPECT_EQ(0u, r.got.find("HTTP/1.0 403 Forbidden\r\n")) << r.got.substr(0, 300);
  // "localhost" is the name of the fixture's domain and would be on the page if any of it had been
  // sent along with the refusal.
  EXPECT_EQ(std::string::npos, r.got.find("localhost"));
  // A change asked by a plain link from elsewhere is refused too.
  r = raw(admin_, get("/cgi/admin.cgi?cmd=domain_delete&domainid=1", auth() + "Sec-Fetch-Site: cross-site\r\n"));
  EXPECT_EQ(0u, r.got.find("HTTP/1.0 403 Forbidden\r\n"));
}

// Every road to a hook that reads the server's state or changes it, for a stranger, a client
// outside g_admin_ip, another site's page and the administrator's own link (GET), beside the
// administrator on the same site who still gets the page or the change. The console's newgroup
// shows whether a road acted: each road names a group of its own.
TEST_F(WebAdmin, EveryRoadToAPrivateOrActingHookIsTheSignedInSameSiteAdministratorsOnly) {
  // The marker words in the log and in the article appear nowhere else, so finding one in an
  // answer proves that private content got out.
  ASSERT_TRUE(zn_test::write_file(home_.file("rej.log"), "rej-marker-7731 a line of the log\n"));
  // A reader account for the feeds, which this server keeps behind a sign-in.
  std::filesystem::copy(std::string(ZN_SOURCE_DIR) + "/data/lumbrin", home_.file("lumbrin"));
  char stored[PWHASH_SIZE];
  ASSERT_EQ(1, pwhash_make("r3ad3r", stored, (int)sizeof stored));
  // One account for the feed rows at the end of the table, with a password different from the
  // administrator's.
  ASSERT_TRUE(zn_test::write_file(home_.file("users.dat"), std::string("reader:") + stored + "::::\n"));
  ASSERT_TRUE(start("\tg_admin_ip \"10.1.*, 127.0.0.3\"\n\tg_rss_auth true\n\tg_authent_domain \"FALSE\"\n"
                    "\tg_authent_number 1\n\tg_authent_process \"" + zn_test::built_program("ombrixauth") + "\"\n",
                    "\tusergroup name=loggedin groups=* post=*\n"))
      << server_.output();
  // The group and the article are made over NNTP before the table runs, so this listener has to be
  // up first.
  ASSERT_TRUE(nntp_up());
  ASSERT_NE(std::string::npos,
            nntp_talk(nntp_, "TARNIL " + control_key(home_) + " newgroup road.article\r\n").find("Created (road.article)"));
  ASSERT_NE(std::string::npos,
            nntp_talk(nntp_, "POST\r\n" + article("road.article", "private", "article-marker-4412")).find("\r\n240"));
  std::smatch number;
  std::string selected = nntp_talk(nntp_, "GROUP road.article\r\n");
  // The answer to GROUP has the form "211 count first last name". The pattern skips the count and
  // keeps the first number, which is the only article of this group.
  ASSERT_TRUE(std::regex_search(selected, number, std::regex("\r\n211 [0-9]+ ([0-9]+) "))) << selected;
  const std::string item = "group=road.article&item=" + number[1].str();
  std::string ref = zn_test::read_file(home_.file("web_ref_text.txt")).substr(8, 10);
  const std::string A = auth(), cross = "Sec-Fetch-Site: cross-site\r\n", same = "Sec-Fetch-Site: same-origin\r\n",
                    evil = "Origin: http://evil.example\r\n";
  // The form values that make the console create a group. Each row passes a name of its own, so
  // the groups that exist afterwards tell exactly which rows reached the console.
  auto console = [](const std::string &group) { return "p1=newgroup&p2=" + group; };
  // These are compared with the beginning of an answer. The refusal by address also has status
  // 200, so rows with ok need the has text to tell a page from that refusal.
  const std::string ok = "HTTP/1.0 200", signin = "HTTP/1.0 401", forbidden = "HTTP/1.0 403 Forbidden",
                    not_post = "HTTP/1.0 405 Method Not Allowed", missing = "HTTP/1.0 550",
                    not_ip = "Sorry you are not connecting from a valid ip address";
  // A row gives the request, the start of the answer, a text that must be there, one that must
  // not, and whether its group may exist later. An empty has, lacks or group means that this check
  // is left out.
  struct Road {
    std::string name;
    int port;
    const char *from;      // the client's address; NULL: 127.0.0.1
    std::string request;
    std::string status;    // the answer begins so
    std::string has, lacks;
    std::string group;     // the group the road asks the console for, "" none
    bool made;
  } roads[] = {
      // Templates of the static files: none runs a hook, and a page is the administrator's only.
      {"tpl stranger", admin_, nullptr, get("/web/-tpl-/tarnil.htm?" + console("road.t1")), signin, "", "Control console", "road.t1", false},
      {"tpl reader port", reader_, nullptr, get("/web/-tpl-/tarnil.htm?" + console("road.t2")), missing, "", "", "road.t2", false},
      {"tpl reader port signed in", reader_, nullptr, get("/web/-tpl-/tarnil.htm?" + console("road.t3"), A), missing, "", "", "road.t3", false},
      {"tpl outside admin ip", admin_, "127.0.0.2", get("/web/-tpl-/tarnil.htm?" + console("road.t4"), A), ok, not_ip, "Control console", "road.t4", false},
      {"tpl other site", admin_, nullptr, get("/web/-tpl-/tarnil.htm?" + console("road.t5"), A + cross), forbidden, "", "Control console", "road.t5", false},
      {"tpl administrator", admin_, nullptr, get("/web/-tpl-/tarnil.htm?" + console("road.t6"), A), ok, "<title>Control console</title>", "Created", "road.t6", false},
      {"tpl editor stranger", admin_, nullptr, get("/web/-tpl-/edit_file.htm?filename=zarvonews.ini"), signin, "", "g_home", "", false},
      {"tpl editor administrator", admin_, nullptr, get("/web/-tpl-/edit_file.htm?filename=zarvonews.ini", A), ok, "<title>Edit file</title>", "g_home", "", false},
      {"tpl article stranger", admin_, nullptr, get("/web/-tpl-/item.htm?" + item), signin, "", "article-marker", "", false},
      {"tpl article administrator", admin_, nullptr, get("/web/-tpl-/item.htm?" + item, A), ok, "", "article-marker", "", false},
      {"tpl log stranger", admin_, nullptr, get("/web/-tpl-/log.htm?fname=rej.log"), signin, "", "rej-marker", "", false},
      {"tpl status reader port", reader_, nullptr, get("/web/-tpl-/status.htm", A), missing, "", "Mutex Stats", "", false},
      {"reference page as it stands", admin_, nullptr, get("/web/" + ref + "/tarnil.htm?" + console("road.t7")), ok, "||do_tarnil||", "", "road.t7", false},
      // A page that shows another page: the console inside acts only for the same site's POST.
      {"show_page other site", admin_, nullptr, get("/cgi/admin.cgi?cmd=show_page&frame_page=tarnil.htm&" + console("road.s1"), A + cross), forbidden, "", "Control console", "road.s1", false},
      {"show_page by GET", admin_, nullptr, get("/cgi/admin.cgi?cmd=show_page&frame_page=tarnil.htm&" + console("road.s2"), A), ok, "id=\"refused\"", "Created", "road.s2", false},
      {"show_page POST other site", admin_, nullptr, post("/cgi/admin.cgi", "cmd=show_page&frame_page=tarnil.htm&" + console("road.s3"), A + evil), forbidden, "", "", "road.s3", false},
      {"show_page POST stranger", admin_, nullptr, post("/cgi/admin.cgi", "cmd=show_page&frame_page=tarnil.htm&" + console("road.s4")), signin, "", "", "road.s4", false},
      {"show_page POST administrator", admin_, nullptr, post("/cgi/admin.cgi", "cmd=show_page&frame_page=tarnil.htm&" + console("road.s5"), A + same), ok, "Created (road.s5)", "", "road.s5", true},
      {"search runs show_page", admin_, nullptr, get("/cgi/admin.cgi?cmd=search&search_pages=show_page&search_text=x&frame_page=tarnil.htm&" + console("road.s6"), A), ok, "", "Created", "road.s6", false},
      {"next_page by GET", admin_, nullptr, get("/cgi/admin.cgi?cmd=tarnil&next_page=tarnil.htm&" + console("road.s7"), A), not_post, "", "", "road.s7", false},
      // The console's own row.
      {"console by GET", admin_, nullptr, get("/cgi/admin.cgi?cmd=tarnil&" + console("road.c1"), A), not_post, "Nothing was changed", "", "road.c1", false},
      {"console by HEAD", admin_, nullptr, "HEAD /cgi/admin.cgi?cmd=tarnil&" + console("road.c2") + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + A + "\r\n", not_post, "", "", "road.c2", false},
      {"console from the same site's other port", admin_, nullptr, post("/cgi/admin.cgi", "cmd=tarnil&" + console("road.c3"), A + "Sec-Fetch-Site: same-site\r\n"), forbidden, "", "", "road.c3", false},
      {"console stranger", admin_, nullptr, post("/cgi/admin.cgi", "cmd=tarnil&" + console("road.c4")), signin, "", "", "road.c4", false},
      {"console outside admin ip", admin_, "127.0.0.2", post("/cgi/admin.cgi", "cmd=tarnil&" + console("road.c5"), A), ok, not_ip, "", "road.c5", false},
      {"console inside admin ip", admin_, "127.0.0.3", post("/cgi/admin.cgi", "cmd=tarnil&" + console("road.c6"), A), ok, "Created (road.c6)", "", "road.c6", true},
      {"console reader port stranger", reader_, nullptr, post("/cgi/admin.cgi", "cmd=tarnil&" + console("road.c7")), signin, "", "", "road.c7", false},
      {"console reader port administrator", reader_, nullptr, post("/cgi/admin.cgi", "cmd=tarnil&" + console("road.c8"), A), ok, "Created (road.c8)", "", "road.c8", true},
      // Pages that read private state.
      {"editor other site", admin_, nullptr, get("/cgi/admin.cgi?cmd=edit_file&filename=zarvonews.ini", A + cross), forbidden, "", "g_home", "", false},
      {"editor stranger", admin_, nullptr, get("/cgi/admin.cgi?cmd=edit_file&filename=zarvonews.ini"), signin, "", "g_home", "", false},
      {"editor administrator", admin_, nullptr, get("/cgi/admin.cgi?cmd=edit_file&filename=zarvonews.ini", A), ok, "X-Frame-Options: SAMEORIGIN\r\n", "", "", false},
      {"article other site", admin_, nullptr, get("/cgi/admin.cgi?cmd=group_item&" + item, A + cross), forbidden, "", "article-marker", "", false},
      {"article administrator", admin_, nullptr, get("/cgi/admin.cgi?cmd=group_item&" + item, A), ok, "article-marker-4412", "", "", false},
      {"log other site", admin_, nullptr, get("/cgi/admin.cgi?cmd=log&fname=rej.log", A + "Referer: http://evil.example/\r\n"), forbidden, "", "rej-marker", "", false},
      {"log administrator", admin_, nullptr, get("/cgi/admin.cgi?cmd=log&fname=rej.log", A), ok, "rej-marker-7731", "", "", false},
      {"list editor other site", admin_, nullptr, get("/cgi/admin.cgi?cmd=vlist_g_access_allow", A + cross), forbidden, "", "", "", false},
      {"graph other site", admin_, nullptr, get("/perflog/channels_total-day.png", A + cross), forbidden, "", "", "", false},
      // Changes asked for by GET, which a link or a picture on any page can send.
      {"settings by GET", admin_, nullptr, get("/cgi/admin.cgi?cmd_global_save=Save&g_log_level=error", A), not_post, "", "", "", false},
      {"shutdown by GET", admin_, nullptr, get("/cgi/admin.cgi?cmd=shutdown_now", A), not_post, "", "", "", false},
      {"crash by GET", admin_, nullptr, get("/cgi/admin.cgi?cmd=crash", A), not_post, "", "", "", false},
      {"new class by GET", admin_, nullptr, get("/cgi/admin.cgi?cmd=class_add&domainid=0&classid=-1", A), not_post, "", "", "", false},
      {"list save by GET", admin_, nullptr, get("/cgi/admin.cgi?cmd_vlist_g_access_allow_save=Save&ip_0=10.9.9.9", A), not_post, "", "", "", false},
      {"graph counters by GET", admin_, nullptr, get("/cgi/admin.cgi?cmd=perflog&action=defaults", A), not_post, "", "", "", false},
      {"module user delete by GET", admin_, nullptr, get("/cgi/admin.cgi?n_user_delete=Delete&username=bob", A), not_post, "", "", "", false},
      // A feed behind a sign-in, on either listener: an empty name is no reader.
      {"feed empty name", reader_, nullptr, get("/rss/road.article", basic("", "")), signin, "", "<item>", "", false},
      {"feed empty name admin port", admin_, nullptr, get("/rss/road.article", basic("", "r3ad3r")), signin, "", "<item>", "", false},
      {"feed stranger", reader_, nullptr, get("/rss/road.article"), signin, "", "<item>", "", false},
      {"feed reader", reader_, nullptr, get("/rss/road.article", basic("reader", "r3ad3r")), ok, "<item>", "", "", false},
  };
  // Several rows ask for a change of settings by GET. One comparison after the loop covers them
  // all, since none of the rows may touch the ini file.
  std::string before = ini();
  for (const Road &r : roads) {
    // Address and port come from the row, so the same request can be sent as a stranger, from
    // outside the list or to the other listener.
    Raw got = raw(r.port, r.request, r.from);
    EXPECT_EQ(0u, got.got.find(r.status)) << r.name << "\n" << got.got.substr(0, 400);
    if (!r.has.empty()) {
      EXPECT_NE(std::string::npos, got.got.find(r.has)) << r.name << " lacks " << r.has << "\n" << got.got;
    }
    if (!r.lacks.empty()) {
      EXPECT_EQ(std::string::npos, got.got.find(r.lacks)) << r.name << " shows " << r.lacks;
    }
  }
  // The groups are asked for only after all requests were sent, so an action that was carried out
  // with a delay has more time to show.
  for (const Road &r : roads) {
    if (r.group.empty()) continue;
    std::string answer = nntp_talk(nntp_, "GROUP " + r.group + "\r\n");
    // The comparison works both ways. The groups of the three rows marked true must exist, which
    // proves that the console works at all, and the groups of the other rows must not.
    EXPECT_EQ(r.made, answer.find("\r\n211 ") != std::string::npos) << r.name << ": " << answer;
  }
  EXPECT_EQ(before, ini()) << "a road changed the settings";
  // The rows with shutdown and crash get their 405, and a server that is still running shows that
  // the commands were not carried out behind that answer.
  EXPECT_FALSE(server_.poll_end()) << "a road stopped the server";
}

// ---- Performance graphs ----

// Two system counters, then the server's own; one caption holds markup.
const char *const k_perflog_dat =
    "SYSTEM_COUNTERS\n"
    "counter sys_prcctime\n\tsource \"\\Processor(_Total)\\% Processor Time\"\n\tdescription \"System processor\"\n"
    "\tylabel \"%\"\n\tstate \"enabled\"\n"
    "counter sys_ramuse\n\tsource \"\\Memory\\Committed Bytes\"\n\tdescription \"Committed <memory>\"\n"
    "\tylabel \"Bytes\"\n"
    "ZARVOMAIL_COUNTERS\n"
    "counter channels_total\n\tsource \"channels_total\"\n\tdescription \"-Sessions <b>open</b>\"\n"
    "\tylabel \"Sessions\"\n\tstate \"enabled\"\n"
    "counter disk_space\n\tsource \"disk_space\"\n\tdescription \"Disk & space\"\n\tylabel \"Bytes\"\n";

// Cuts at the first blank line, which ends the head, so later ones in the body stay part of it.
// The result may hold NUL bytes, as a PNG does, because the length is kept by the string.
std::string body_of(const std::string &answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

TEST_F(WebAdmin, TheGraphPageShowsEncodedCaptionsAndServesItsPictures) {
  // The folder and the counter file are made before the start, because a server without that file
  // reports the graphs as not available.
  std::filesystem::create_directories(home_.file("perflog"));
  ASSERT_TRUE(zn_test::write_file(home_.file("perflog/perflog.dat"), k_perflog_dat));
  ASSERT_TRUE(start()) << server_.output();
  std::string page = admin_get("cmd=perflog&scale=day");
  EXPECT_EQ("Performance graphs", title(page)) << page;
  // The pieces cover both sections of the page. An enabled counter has a picture and a remove
  // button, one that is not enabled is offered in the list for adding. The captions hold markup
  // and an ampersand and must arrive encoded.
  for (const char *want : {
           "<br><b>System Resource Counters</b> (windows only currently)<br><br>\r\n",
           "System processor [<button type=\"submit\" name=\"cmd_perflog_remove\" value=\"sys_prcctime\" "
           "class=spbutton>remove</button>]<br> <img border=0 src=\"/perflog/sys_prcctime-day.png\" width=600 "
           "height=135> <br>",
           "\t\t<option value=\"sys_ramuse\"> Committed &lt;memory&gt; \n",
           "<input type=\"submit\" name=\"cmd_perflog_addsys\" value=\"Add Counter\"",
           "<br><b>ZarvoNews Performance Counters</b><br><br>\r\n",
           "Sessions &lt;b&gt;open&lt;/b&gt; [<button type=\"submit\" name=\"cmd_perflog_remove\" "
           "value=\"channels_total\" class=spbutton>remove</button>]",
           "\t\t<option value=\"disk_space\"> Disk &amp; space \n",
           "<input type=\"submit\" name=\"cmd_perflog_addzarvo\"",
           "<a target=\"help\" href=\"/help/status.htm\">",
       })
    EXPECT_NE(std::string::npos, page.find(want)) << want << "\n" << page;
  EXPECT_EQ(std::string::npos, page.find("<memory>"));
  // Without a scale the page shows the week; a scale from the request is encoded in the links.
  EXPECT_NE(std::string::npos, admin_get("cmd=perflog").find("/perflog/channels_total-week.png"));
  // The value decodes to a quote, a closing bracket and a script tag. Copied unencoded into a link
  // it would end the attribute and begin an element of its own.
  std::string odd = admin_get("cmd=perflog&scale=%22%3E%3Cscript%3E");
  EXPECT_EQ(std::string::npos, odd.find("\"><script>")) << odd;

  Raw png = raw(admin_, get("/perflog/channels_total-day.png", auth()));
  ASSERT_EQ("HTTP/1.0 200 OK", status_line(png.got)) << png.got.substr(0, 300);
  EXPECT_NE(std::string::npos, png.got.find("Cache-Control: max-age=0\r\n"));
  std::string bytes = body_of(png.got);
  // Decoding the body with gd proves that it is a whole PNG and not just a good status line. The
  // size must be the 600 by 135 that the page gives in its image tags.
  gdImagePtr im = gdImageCreateFromPngPtr((int)bytes.size(), bytes.data());
  ASSERT_NE(nullptr, im);
  EXPECT_EQ(600, gdImageSX(im));
  EXPECT_EQ(135, gdImageSY(im));
  gdImageDestroy(im);
  // No picture, no answer: an unknown or unlogged counter, a name that leaves the folder, no ".png".
  for (const char *path : {"/perflog/nosuch-day.png", "/perflog/disk_space-day.png", "/perflog/../admin.dat-x.png",
                           "/perflog/channels_total-day.gif"}) {
    // The password is sent along, so the empty answers are due to the names. disk_space is known
    // but has no "enabled" line in the counter file, so there is nothing to draw for it.
    Raw r = raw(admin_, get(path, auth()));
    EXPECT_TRUE(r.closed) << path;
    EXPECT_EQ("", r.got) << path;
  }
  // Pictures are for the administrator only.
  EXPECT_NE(std::string::npos, raw(admin_, get("/perflog/channels_total-day.png")).got.find("401"));
}

TEST_F(WebAdmin, CountersAreAddedRemovedAndResetAndTheFileFollows) {
  std::filesystem::create_directories(home_.file("perflog"));
  ASSERT_TRUE(zn_test::write_file(home_.file("perflog/perflog.dat"), k_perflog_dat));
  ASSERT_TRUE(start()) << server_.output();
  // Looks into the file and not at the page. The newline behind the name keeps longer names out,
  // and 8 is the length of "counter ", so the search for the next counter starts behind this one's
  // own keyword. For the last counter end is npos and the piece runs to the end of the file.
  auto enabled = [&](const std::string &name) {
    std::string dat = zn_test::read_file(home_.file("perflog/perflog.dat"));
    size_t at = dat.find("counter " + name + "\n");
    if (at == std::string::npos) return false;
    size_t end = dat.find("counter ", at + 8);
    return dat.substr(at, end - at).find("\tstate \"enabled\"\n") != std::string::npos;
  };
  // The page's own remove button: its value names the counter; the form keeps the scale.
  std::string page = admin_post(form({{"cmd_perflog_remove", "channels_total"}, {"scale", "day"}}));
  EXPECT_EQ(std::string::npos, page.find("/perflog/channels_total-day.png")) << page;
  // A removed counter moves from the pictures to the list of those that can be added, so it can be
  // brought back from the same page.
  EXPECT_NE(std::string::npos, page.find("<option value=\"channels_total\">"));
  EXPECT_FALSE(enabled("channels_total"));
  page = admin_post(form({{"cmd_perflog_addzarvo", "Add Counter"}, {"addcounterzarvo", "disk_space"}, {"scale", "month"}}));
  // The picture is linked with the scale the form sent along, here the month.
  EXPECT_NE(std::string::npos, page.find("/perflog/disk_space-month.png")) << page;
  EXPECT_TRUE(enabled("disk_space"));
  page = admin_post(form({{"cmd_perflog_addsys", "Add Counter"}, {"addcountersys", "sys_ramuse"}}));
  // No scale was sent this time, so the page falls back to the week, as it does when opened
  // without one.
  EXPECT_NE(std::string::npos, page.find("/perflog/sys_ramuse-week.png")) << page;
  EXPECT_TRUE(enabled("sys_ramuse"));
  // Neither another site's page nor a link (the command "perflog" with the form values "action"
  // and "counter") switches a counter.
  page = admin_post(form({{"cmd_perflog_remove", "disk_space"}}), "Referer: http://elsewhere.example/x\r\n");
  EXPECT_EQ(0u, page.find("HTTP/1.0 403 Forbidden\r\n")) << page.substr(0, 300);
  // The same removal as a link: the method alone makes it fail with 405, although the sender is
  // signed in and no header points to another site.
  page = admin_get("cmd=perflog&action=remove&counter=disk_space");
  EXPECT_EQ(0u, page.find("HTTP/1.0 405 Method Not Allowed\r\n")) << page.substr(0, 300);
  page = admin_post(form({{"cmd", "perflog"}, {"action", "remove"}, {"counter", "disk_space"}}), "Origin: null\r\n");
  EXPECT_EQ(0u, page.find("HTTP/1.0 403 Forbidden\r\n")) << page.substr(0, 300);
  // After three refused tries the file still has the counter enabled. The status of the answers
  // alone would not show that.
  EXPECT_TRUE(enabled("disk_space"));
  // Defaults: the table's default counters only.
  admin_post(form({{"cmd_perflog_defaults", "Default counters"}}));
  // The reset works in both directions: channels_total, removed above, comes back, and
  // sys_prcctime, which the file had enabled from the start, is switched off.
  EXPECT_TRUE(enabled("channels_total"));
  EXPECT_FALSE(enabled("disk_space"));
  EXPECT_FALSE(enabled("sys_ramuse"));
  EXPECT_FALSE(enabled("sys_prcctime"));
  EXPECT_FALSE(std::filesystem::exists(home_.file("perflog/perflog.dat_tmp")));
  // The text the test wrote has no such line, so its presence shows that the server wrote the file
  // anew. The check above makes sure that its temporary file is not left behind.
  EXPECT_EQ(0u, zn_test::read_file(home_.file("perflog/perflog.dat")).find("# file version: 1.1\n"));
}

TEST_F(WebAdmin, WithoutTheCounterFileThePageSaysWhyAndTheServerStillRuns) {
  // Nothing is put into the folder perflog here, which is the whole setup of this test. The page
  // must give a reason in place of graphs, and the log must name the file it looked for.
  ASSERT_TRUE(start()) << server_.output();
  std::string page = admin_get("cmd=perflog");
  EXPECT_NE(std::string::npos,
            page.find("<br> Performance logs not available. Check mail.log for errors. This may be due to "
                      "<b>g_perflog_disable</b> setting, lack of <b>perflog.dat </b> config file, or other reasons. "
                      "<br>\r\n"))
      << page;
  EXPECT_NE(std::string::npos, log().find("perflog: no perflog config file found (perflog/perflog.dat)\n"));
}

// ---- Status, logs, console, groups, Java ----

TEST_F(WebAdmin, StatusReportIsOneTextOnThePageTheControlCommandAndEncodesClientText) {
  ASSERT_TRUE(start()) << server_.output();
  // A reader whose user name holds markup stays connected while the report is made.
  // The NNTP listener opens after the start-up line the fixture waits for.
  int reader = -1;
  // Like nntp_up(), but the connection is kept, since the report lists only clients that are
  // connected.
  ASSERT_TRUE(zn_test::wait_until([&] { return (reader = connect_from(nntp_, nullptr)) >= 0; }, 30s));
  const std::string evil = "<b>mallory</b>";
  // Only the name is sent and no password, so the text comes from a client that has not signed in.
  // That makes it text anyone can place on the administrator's page.
  std::string said = "AUTHINFO USER " + evil + "\r\n";
  (void)!write(reader, said.data(), said.size());
  std::string page;
  // The server takes the name in on its own time, so the page is fetched until it shows. The
  // search is for the encoded form; a name that was shown unencoded would let this wait run out.
  ASSERT_TRUE(zn_test::wait_until([&] {
    page = admin_get("cmd=status");
    return page.find("&lt;b&gt;mallory&lt;/b&gt;") != std::string::npos;
  }, 30s)) << page;
  EXPECT_EQ("Server status", title(page));
  // The build date and time differ from build to build, so only their form is checked, while the
  // version and the platform are fixed.
  EXPECT_TRUE(std::regex_search(page, std::regex("ZarvoNews Version 2\\.0a-13, Built [A-Z][a-z]{2} [ 0-9]{2} [0-9]{4} "
                                                 "[0-9:]{8}, Platform Linux\r\n"))) << page.substr(0, 2000);
  for (const char *line : {"       IP Number  User      CPU Open  Idle  Speed     Limit  State\r\n",
                           "            Function    CPU  ELAPSED         N AVGCPU AVGELAP\r\n", "Mutex Stats\r\n",
                           "Path diskspace\r\n", "   g_home ", "Disk Pile Usage:\r\n", "SSL/TLS Encryption is supported, Allow=",
                           "Pull Links\r\n", "\r\nIncoming News\r\n", "Outgoing News Feeds\r\n", "Yenc faults rejected badcrc=",
                           "body_filter.dat "})
    EXPECT_NE(std::string::npos, page.find(line)) << line;
  EXPECT_EQ(std::string::npos, page.find(evil)) << "client text reached the page as markup";
  // The control protocol's status command answers the same report, then the dot line.
  std::string control = nntp_talk(nntp_, "TARNIL " + control_key(home_) + " status\r\n");
  EXPECT_NE(std::string::npos, control.find("Platform Linux\r\n")) << control.substr(0, 500);
  EXPECT_NE(std::string::npos, control.find("&lt;b&gt;mallory&lt;/b&gt;")) << control.substr(0, 3000);
  EXPECT_NE(std::string::npos, control.find("\r\n.\r\n"));
  // Closed only now, because the control command above must find the client in its report as well.
  close(reader);
}

TEST_F(WebAdmin, LogViewerTailsFindsAndReadsOlderCopies) {
  std::string big;
  for (int i = 0; i < 500; i++) big += "line " + std::to_string(i) + " of rej <script>x</script>\n";
  ASSERT_TRUE(zn_test::write_file(home_.file("rej.log"), big));
  ASSERT_TRUE(zn_test::write_file(home_.file("rej2.log"), "older copy two\n"));
  ASSERT_TRUE(zn_test::write_file(home_.file("rej3.log"), "older copy three\n"));
  ASSERT_TRUE(start()) << server_.output();
  struct Case {
    std::string query;
    std::vector<std::string> has, lacks;
  } cases[] = {
      // The last thousand bytes, from a line boundary on.
      {"fname=rej.log&last=1k", {"line 499 of rej &lt;script&gt;x&lt;/script&gt;\r\n"}, {"line 400 ", "<script>"}},
      {"fname=rej.log&last=1k&find=line+42+", {"line 42 of rej"}, {"line 43 ", "line 499 "}},
      {"fname=rej.log&find=nothing-matches", {}, {"line "}},
      {"fname=rej.log&last=1k&nold=3",
       {"========== Log File (", "rej2.log) ===========\r\nolder copy two\r\n", "rej3.log) ===========\r\nolder copy three\r\n"}, {}},
      {"fname=..%2Fadmin.dat", {"No log file found () "}, {"admin:"}},
      {"fname=zarvonews.ini", {"No log file found () "}, {"g_home"}},
  };
  for (const Case &c : cases) {
    std::string page = admin_get("cmd=log&" + c.query);
    EXPECT_EQ("Logs", title(page)) << c.query;
    // Every expected text is checked on its own, and the message names the query and the missing
    // text, since one row may hold several.
    for (const std::string &h : c.has) EXPECT_NE(std::string::npos, page.find(h)) << c.query << " lacks " << h << "\n" << page.substr(page.find("<pre"));
    for (const std::string &l : c.lacks) EXPECT_EQ(std::string::npos, page.find(l)) << c.query << " has " << l;
  }
  // A tail starts after a cut line: the first shown line is whole.
  std::string page = admin_get("cmd=log&fname=rej.log&last=1k");
  size_t pre = page.find("<pre id=\"log\">\n");
  ASSERT_NE(std::string::npos, pre);
  // The opening tag with its newline is 15 characters long, so the first character of the log
  // stands at pre + 15. A tail cut within a line would begin there with some other text than "line
  // ".
  EXPECT_EQ(0u, page.compare(pre + 15, 5, "line ")) << page.substr(pre, 80);
  EXPECT_TRUE(zn_test::file_exists(home_.file("search.out")));
}

TEST_F(WebAdmin, GroupBrowserWalksTheHierarchyAndShowsAnEncodedArticle) {
  ASSERT_TRUE(start()) << server_.output();
  ASSERT_TRUE(nntp_up());
  std::string key = control_key(home_);
  // Three commands go out in one conversation, each with the key. The answers come in the same
  // order, so the one for comp.misc shows that the conversation got to its end.
  std::string made = nntp_talk(nntp_, "TARNIL " + key + " newgroup comp.lang.c\r\nTARNIL " + key +
                                          " newgroup comp.lang.go\r\nTARNIL " + key + " newgroup comp.misc\r\n");
  ASSERT_NE(std::string::npos, made.find("Created (comp.misc)")) << made;
  std::string posted = nntp_talk(nntp_, "POST\r\n" + article("comp.misc", "Hello <i>there</i>", "body <script>alert(1)</script>"));
  ASSERT_NE(std::string::npos, posted.find("\r\n240")) << posted;
  std::string top = admin_get("cmd=groups");
  // The top level shows one entry for all three groups, with their number.
  EXPECT_NE(std::string::npos, top.find("<a href=\"/cgi/admin.cgi?cmd=groups&base=comp\">comp.* - 3 groups</a><br>\r\n")) << top;
  std::string comp = admin_get("cmd=groups&base=comp");
  // One level down, comp.lang still has groups below it and is shown as a branch with 2 groups,
  // while comp.misc is a group itself and is shown with its 1 item. The dot in the names is
  // written %2E in the links.
  EXPECT_NE(std::string::npos, comp.find("<a href=\"/cgi/admin.cgi?cmd=groups&base=comp%2Elang\">comp.lang.* - 2 groups</a>")) << comp.substr(comp.find("<div id=\"groups\">"));
  EXPECT_NE(std::string::npos, comp.find("<a href=\"/cgi/admin.cgi?cmd=group_read&group=comp%2Emisc\">comp.misc - 1 items</a>")) << comp;
  // The same level as the file holds it: a name, a bar and a number, which counts groups for a
  // branch and items for a group.
  EXPECT_EQ("comp.lang|2\ncomp.misc|1\n", zn_test::read_file(home_.file("groups.tmp")));
  std::string rows;
  // The posted article may take a moment to appear in the list of the group, so the page is
  // fetched until the encoded subject is there.
  ASSERT_TRUE(zn_test::wait_until([&] {
    rows = admin_get("cmd=group_read&group=comp.misc");
    return rows.find("Hello &lt;i&gt;there&lt;/i&gt;") != std::string::npos;
  }, 30s)) << rows;
  EXPECT_EQ(std::string::npos, rows.find("<i>there"));
  std::smatch number;
  // The number is taken from the link on the page, so the test follows the same way as a person
  // who clicks on the article.
  ASSERT_TRUE(std::regex_search(rows, number, std::regex("item=([0-9]+)"))) << rows;
  std::string item = admin_get("cmd=group_item&group=comp.misc&item=" + number[1].str());
  EXPECT_NE(std::string::npos, item.find("body &lt;script&gt;alert(1)&lt;/script&gt;")) << item;
  EXPECT_EQ(std::string::npos, item.find("<script>alert"));
}

TEST_F(WebAdmin, ConsoleSendsTheServersKeyAndOneLineOnly) {
  ASSERT_TRUE(start()) << server_.output();
  std::string page = admin_post(form({{"cmd", "tarnil"}, {"p1", "help"}}));
  EXPECT_EQ("Control console", title(page));
  // The line with "status" comes from the list of commands that help prints. It shows that the
  // console really sent the command with a valid key and passed the answer on.
  EXPECT_NE(std::string::npos, page.find("\tstatus\n")) << page;
  EXPECT_EQ(std::string::npos, page.find(control_key(home_))) << "the key reached the page";
  EXPECT_EQ(std::string::npos, log().find(control_key(home_))) << "the key reached the log";
  // A line break in a value cannot add a second control line.
  page = admin_post(form({{"cmd", "tarnil"}, {"p1", "help\r\nTARNIL x shutdown"}}));
  // The value held a line break and a shutdown command behind it. The help text must still come,
  // so the value is used up to or without the break rather than refused as a whole.
  EXPECT_NE(std::string::npos, page.find("\tstatus\n")) << page;
  EXPECT_TRUE(zn_test::wait_until([&] { return raw(admin_, get("/")).got.find("200 OK") != std::string::npos; }, 5s));
  // Both checks are needed: the server answers again after the request, and its process has not
  // begun to end.
  EXPECT_FALSE(server_.poll_end());
}

TEST_F(WebAdmin, WebShutdownStopsTheServerInOrder) {
  ASSERT_TRUE(start()) << server_.output();
  // Sent as a POST, since the same command by GET is refused with 405. The page must arrive before
  // the server goes down.
  std::string page = admin_post(form({{"cmd", "shutdown_now"}}));
  EXPECT_NE(std::string::npos, page.find("id=\"stopping\"")) << page;
  // The test waits for the end itself and does not call stop(), so no exit file is involved and
  // the web command alone must have caused it.
  EXPECT_TRUE(server_.wait_end(60s));
  // The file stopped.ok tells an orderly end from a process that merely went away.
  EXPECT_TRUE(zn_test::file_exists(home_.file("stopped.ok")));
  EXPECT_NE(std::string::npos, log().find("Web shutdown command"));
}

TEST_F(WebAdmin, JavaPagesMatchTheirApplicationAndFillTheLaunchFile) {
  ASSERT_TRUE(zn_test::write_file(home_.file("web/ZarvoGet.jar"), "PK-jar-bytes"));
  // This port line comes before the fixture's own and counts in its place. The server does not
  // listen on nntp_ in this test, so the NNTP helpers are of no use here; start() does not ask for
  // that port.
  ASSERT_TRUE(start("\tg_nntp_port \"1.2.3.4:1119,563\"\n")) << server_.output();
  // No row sends a password, so the pages and the launch file are open to anyone. Names are
  // matched without regard to case, and folders in front are passed over. "/javax" begins the same
  // way but is another path, and it is asked for a sign-in.
  struct Case {
    std::string path, status, has;
  } cases[] = {
      {"/java", "HTTP/1.0 200 OK", "<title>Java news reader</title>"},
      {"/java/", "HTTP/1.0 200 OK", "<title>Java news reader</title>"},
      {"/java/unknown", "HTTP/1.0 200 OK", ">ZarvoGet</a>"},
      {"/java/apps/ZarvoGet.jnlp", "HTTP/1.0 200 OK", "<title>Java news reader</title>"},
      {"/java/zarvoget.JNLP", "HTTP/1.0 200", "<argument>1119</argument>"},
      {"/java/ZarvoGet", "HTTP/1.0 200", "main-class=\"jzarvonews.JZarvoNews\""},
      {"/java/ZarvoGet.htm", "HTTP/1.0 200 OK", "<title>ZarvoGet</title>"},
      {"/java/ZarvoGet.jar", "HTTP/1.0 200 OK", "PK-jar-bytes"},
      {"/javax", "HTTP/1.0 401", ""},
  };
  for (const Case &c : cases) {
    Raw r = raw(admin_, get(c.path));
    EXPECT_EQ(0u, r.got.find(c.status)) << c.path << "\n" << r.got.substr(0, 300);
    // An empty text is found at position 0, so the row without an expected text passes this check
    // by itself.
    EXPECT_NE(std::string::npos, r.got.find(c.has)) << c.path << "\n" << r.got;
  }
  Raw launch = raw(admin_, get("/java/zarvoget.JNLP"));
  // The type is what makes a browser hand the file to the Java launcher instead of showing it.
  EXPECT_NE(std::string::npos, launch.got.find("Content-type: application/x-java-jnlp-file\r\n")) << launch.got;
  // The reader's session number and user name, never a password.
  EXPECT_TRUE(std::regex_search(launch.got, std::regex("<argument>1119</argument>\n<argument>[0-9]+</argument>\n<argument>[^<]*</argument>\n</application-desc>")))
      << launch.got;
}

// ---- Chromium ----

TEST_F(WebAdmin, ChromiumSignsInAndChangesSettingsButNotFromAnotherSite) {
  // A machine without the browser reports the test as skipped with the reason, not as passed and
  // not as failed. Nothing has been started at this point.
  if (std::string why = chromium_missing(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(start()) << server_.output();
  std::string out;
  int rc = browse("web_admin_browser.py", &out);
  ASSERT_EQ(0, rc) << out;
  // The exit status shows only that the script came to its end. These lines show that each of the
  // steps was really carried out.
  for (const char *line : {"STEP global ok", "STEP domain ok", "STEP class ok", "STEP editor ok", "STEP cross_site refused"})
    EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;
  std::string saved = ini();
  // The file is checked as well as the output, so what the browser showed as saved is compared
  // with what the server stored.
  EXPECT_EQ("\"4321000\"", ini_line(saved, "g_log_size")) << saved;
  EXPECT_NE(std::string::npos, saved.find("Hello from the browser"));
  EXPECT_NE(std::string::npos, saved.find("name=\"browserclass\""));
  EXPECT_NE(std::string::npos, saved.find("# noted in the browser"));
  // This step is checked only when the script reports it; without the line in the output the
  // address is not expected in the file.
  if (out.find("STEP vlist ok") != std::string::npos) {
    EXPECT_NE(std::string::npos, saved.find("10.9.8.*"));
  }
  // The other site's post changed nothing.
  EXPECT_NE("\"error\"", ini_line(saved, "g_log_level"));
}

TEST_F(WebAdmin, ChromiumFindsNoRoadToTheConsoleButTheAdministratorsOwnForm) {
  if (std::string why = chromium_missing(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(start()) << server_.output();
  // The proof of this test is the list of groups asked for over NNTP at the end, so that listener
  // has to be up.
  ASSERT_TRUE(nntp_up());
  std::string out;
  // The script also needs the reader's listener, whose address goes in as an additional argument.
  int rc = browse("web_admin_roads_browser.py", &out, {"http://127.0.0.1:" + std::to_string(reader_)});
  ASSERT_EQ(0, rc) << out;
  for (const char *line : {"STEP other_site_frame refused", "STEP other_site_post refused", "STEP link refused",
                           "STEP show_page_link refused", "STEP template_page empty", "STEP reader_port missing",
                           "STEP stranger asked", "STEP owner_console ok"})
    EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;
  // Each try of the script asks the console for a group of its own. The answer 411 means that
  // there is no such group, and the name in the message tells which try got through.
  for (const char *group : {"evil.img1", "evil.img2", "evil.img3", "evil.img4", "evil.form", "evil.link", "evil.show",
                            "evil.tpl", "evil.reader", "evil.stranger"})
    EXPECT_NE(std::string::npos, nntp_talk(nntp_, std::string("GROUP ") + group + "\r\n").find("\r\n411 ")) << group;
  // The administrator's own form must work. Without this check the missing groups above could also
  // mean that the console did nothing for anybody.
  EXPECT_NE(std::string::npos, nntp_talk(nntp_, "GROUP owner.console\r\n").find("\r\n211 "));
}

TEST_F(WebAdmin, ChromiumShowsTheGraphsAndTakesACounterAway) {
  if (std::string why = chromium_missing(); !why.empty()) GTEST_SKIP() << why;
  std::filesystem::create_directories(home_.file("perflog"));
  ASSERT_TRUE(zn_test::write_file(home_.file("perflog/perflog.dat"), k_perflog_dat));
  ASSERT_TRUE(start()) << server_.output();
  std::string out;
  int rc = browse("web_perflog_browser.py", &out);
  ASSERT_EQ(0, rc) << out;
  // Two graphs are expected because two counters of k_perflog_dat are enabled, sys_prcctime and
  // channels_total. A change in that table changes the number here.
  for (const char *line : {"STEP graphs 2", "STEP remove ok", "STEP add ok"})
    EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;
}

TEST_F(WebAdmin, ChromiumShowsStatusLogsConsoleAndGroupsWithClientTextAsText) {
  if (std::string why = chromium_missing(); !why.empty()) GTEST_SKIP() << why;
  std::string rej;
  // The script in each line sets a variable of the window, and the one in the article sets it to
  // another value. If any client text were run as a script, the page would carry a trace that the
  // browser can ask for.
  for (int i = 0; i < 200; i++) rej += "line " + std::to_string(i) + " of rej <script>window.xss=1</script>\n";
  ASSERT_TRUE(zn_test::write_file(home_.file("rej.log"), rej));
  ASSERT_TRUE(zn_test::write_file(home_.file("rej2.log"), "older copy two\n"));
  ASSERT_TRUE(start()) << server_.output();
  // This reader stays connected until the end of the test, so its name with markup is still in the
  // status page when the browser opens it.
  int reader = -1;
  ASSERT_TRUE(zn_test::wait_until([&] { return (reader = connect_from(nntp_, nullptr)) >= 0; }, 30s));
  const std::string said = "AUTHINFO USER <b>mallory</b>\r\n";
  (void)!write(reader, said.data(), said.size());
  std::string key = control_key(home_);
  ASSERT_NE(std::string::npos, nntp_talk(nntp_, "TARNIL " + key + " newgroup comp.misc\r\n").find("Created (comp.misc)"));
  std::string posted = nntp_talk(nntp_, "POST\r\n" + article("comp.misc", "Hello <i>there</i>", "<script>window.xss=2</script>"));
  ASSERT_NE(std::string::npos, posted.find("\r\n240")) << posted;
  // Both texts must have reached the pages before the browser starts, so the script does not
  // depend on how quickly the server takes them in.
  ASSERT_TRUE(zn_test::wait_until([&] {
    return admin_get("cmd=status").find("&lt;b&gt;mallory&lt;/b&gt;") != std::string::npos &&
           admin_get("cmd=group_read&group=comp.misc").find("Hello &lt;i&gt;") != std::string::npos;
  }, 30s));
  std::string out;
  int rc = browse("web_status_browser.py", &out);
  ASSERT_EQ(0, rc) << out;
  for (const char *line : {"STEP status ok", "STEP logs ok", "STEP console ok", "STEP groups ok", "STEP made ok"})
    EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;
  // The browser used the console too, so the key was in use on that way as well. It is compared as
  // read from tarnil.key at the start of this test.
  EXPECT_EQ(std::string::npos, log().find(key)) << "the console's key reached the log";
  close(reader);
}

}  // namespace
