// The helper pool with real helper processes: ombrixauth itself and small scripts that misbehave.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/ex_auth.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_pair.h"
#include "tests/support/zn_helper.h"
#include "tests/support/zn_test.h"

namespace {

using zn_test::TempDir;
using zn_test::wait_until;

// Drives the helper pool through its public calls against live child processes, and judges it by
// the replies, the collected log lines, the process table and the request log a script leaves
// behind. A fixture starts the pool over a temporary directory whose files the scripts reach by
// relative names. The log callbacks can run on several threads, so the two line vectors share this
// mutex. The pool calls take no handle, which means settings and helpers carry over from test to
// test unless teardown stops the pool and puts the defaults back.
std::mutex g_log_mu;
std::vector<std::string> g_info, g_errors;

// Formats into a local buffer first and locks only for the push, so threads logging at once wait
// for each other as briefly as possible. Text beyond 3999 characters is cut by vsnprintf.
int log_into(std::vector<std::string> &to, const char *fmt, va_list ap) {
  char buf[4000];
  vsnprintf(buf, sizeof buf, fmt, ap);
  std::lock_guard<std::mutex> g(g_log_mu);
  to.push_back(buf);
  return 1;
}
int info_log(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_into(g_info, fmt, ap);
  va_end(ap);
  return 1;
}
int error_log(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_into(g_errors, fmt, ap);
  va_end(ap);
  return 1;
}

// Counts lines that contain the part, not occurrences within a line. An empty part matches every
// line, which is how a test asserts that a log is empty.
int count_lines(const std::vector<std::string> &lines, const std::string &part) {
  std::lock_guard<std::mutex> g(g_log_mu);
  int n = 0;
  for (auto &l : lines)
    if (l.find(part) != std::string::npos) ++n;
  return n;
}

// Joins the info lines first and the error lines after them, so the order between the two logs is
// lost. Good for substring searches and failure messages only.
std::string all_lines() {
  std::lock_guard<std::mutex> g(g_log_mu);
  std::string s;
  for (auto &l : g_info) s += l;
  for (auto &l : g_errors) s += l;
  return s;
}

// Counts from the last SetUp, and first starts count as well: a pool of three begins at 3, and one
// replaced helper makes it 4.
int spawns() { return count_lines(g_info, "ex_auth: Done spawn"); }

// Processes whose parent is this process, by name; zombies included.
std::vector<int> children(const std::string &name) {
  // Stays empty when /proc cannot be opened, so a test expecting zero children should also check
  // that helpers had been found earlier.
  std::vector<int> pids;
  DIR *d = opendir("/proc");
  if (!d) return pids;
  std::string me = std::to_string(getpid());
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // A process can end between the directory read and this one. Text that lacks either field is
    // skipped below instead of being cut at a wrong position.
    std::string status = zn_test::read_file(std::string("/proc/") + e->d_name + "/status");
    size_t n = status.find("Name:\t"), p = status.find("PPid:\t");
    if (n == std::string::npos || p == std::string::npos) continue;
    // Both labels are six characters long with their tab. For "Name:\tsh\n" found at 0 the newline
    // is at 8, so the length is 8 - 0 - 6 = 2 and the result is "sh".
    std::string nm = status.substr(n + 6, status.find('\n', n) - n - 6);
    std::string pp = status.substr(p + 6, status.find('\n', p) - p - 6);
    if (pp == me && nm == name) pids.push_back(atoi(e->d_name));
  }
  closedir(d);
  return pids;
}

// Group lists appear with a comma and with a space between names, and once empty. Replies carry
// them in one form, with a comma after each name: "staff readers" comes back as "staff,readers,".
const char *const k_users =
    "bob:secret:1:2:3:news,admin\n"
    "Carol:c4rol:1:2:3:staff readers\n"
    "dave:d:1:2:3:\n";

// Answers every request with the lines of answer.txt; leaves on "exit".
const char *const k_answer_script =
    "set -f\n"
    "while IFS= read -r line; do\n"
    "  set -- $line\n"
    "  [ \"$1\" = exit ] && exit 0\n"
    "  cat answer.txt\n"
    "done\n";

// Writes every request to requests.log and answers as a helper with lookups, search and set.
const std::string k_recorder_script = zn_helper::script(
    "    lookup) printf '+OK %s config 0 groups=\"a,\" quota=\"5\"\\n' \"$2\" ;;\n"
    "    search) printf '+DATA one@x\\n+DATA two\\n+OK done\\n' ;;\n"
    "    *) printf '+OK %s config 0\\n' \"$2\" ;;\n");

class Pool : public ::testing::Test {
 protected:
  TempDir dir;
  // Clearing both logs makes the spawn and error counts of a test start from zero.
  void SetUp() override {
    std::lock_guard<std::mutex> g(g_log_mu);
    g_info.clear();
    g_errors.clear();
  }
  void TearDown() override {
    // Stopping comes before the shutdown so that no later start call brings helpers back; a
    // shutdown alone leaves the pool startable.
    ex_stop();
    ex_shutdown();
    // These settings outlive the pool, so a test that changed one would otherwise alter the next.
    // The value 60 is the default the timeout test sees returned for a refused setting.
    ex_set_poll_timeout(60);
    ex_set_restart_after(0);
    ex_set_check_chars(0);
    ex_set_trace(0);
  }
  // The helpers are already running when ex_init returns, so the users file has to be in place
  // before the call.
  void start_ombrixauth(int n) {
    zn_test::write_file(dir.file("users.dat"), k_users);
    ex_init(info_log, error_log, n, zn_test::built_program("ombrixauth").c_str());
  }
  // The shell is given a relative script name, so the helpers depend on the temporary directory
  // being the working directory. The script must exist before ex_init starts them.
  void start_script(const std::string &body, int n = 1) {
    zn_test::write_file(dir.file("helper.sh"), body);
    ex_init(info_log, error_log, n, "/bin/sh helper.sh");
  }
  std::string requests() { return zn_test::read_file(dir.file("requests.log")); }
};

// Runs the check while it is being constructed and keeps the result beside its reply, so each
// caller, also on its own thread, has a private buffer. A null password turns the check into a
// lookup.
struct Check {
  char reply[2000];
  int ok;
  Check(const char *user, const char *password, const char *extra = nullptr) {
    ok = ex_check(user, password, reply, sizeof reply, extra);
  }
};

// User names match without regard to case and are echoed as the caller spelled them, while
// passwords must match exactly. A refusal is a normal answer, so the same three helpers have to be
// alive at the end.
TEST_F(Pool, OmbrixauthHelpersAnswerChecks) {
  start_ombrixauth(3);
  EXPECT_EQ(ex_count(), 3);
  EXPECT_EQ(children("ombrixauth").size(), 3u);
  struct Case {
    const char *user, *password;
    int ok;
    const char *reply;
  } cases[] = {
      {"bob", "secret", 1, "+OK bob config 0 groups=\"news,admin,\""},
      {"BoB", "secret", 1, "+OK BoB config 0 groups=\"news,admin,\""},
      {"bob", "SECRET", 0, "-ERR bob login failed"},
      {"carol", "c4rol", 1, "+OK carol config 0 groups=\"staff,readers,\""},
      {"dave", "d", 1, "+OK dave config 0 groups=\"\""},
      {"bob", "wrong", 0, "-ERR bob login failed"},
      {"nobody", "x", 0, "-ERR nobody login failed"},
      // Without a password a check is a lookup, which ombrixauth refuses for the same user.
      {"bob", nullptr, 0, "-ERR bob SET IS NOT SUPPORTED"},
  };
  // Three rounds of eight cases give 24 checks for three helpers, so helpers must go on answering
  // correctly after refusals.
  for (int round = 0; round < 3; ++round)
    for (auto &k : cases) {
      Check c(k.user, k.password);
      EXPECT_EQ(c.ok, k.ok) << k.user;
      EXPECT_STREQ(c.reply, k.reply);
    }
  Check extra("bob", "secret", "1.2.3.4");
  EXPECT_EQ(extra.ok, 1);
  char reply[200];
  // The clock shows that the refusal is a real answer from the helper: waiting for the 60 second
  // poll timeout would break the 5000 ms bound.
  long long t0 = lib_ms_clock();
  EXPECT_EQ(ex_del("bob", reply, sizeof reply), 0);
  EXPECT_STREQ(reply, "-ERR del NOT SUPPORTED");
  EXPECT_LT(lib_ms_clock() - t0, 5000);
  EXPECT_EQ(ex_lookup("bob", reply, sizeof reply), 0);
  EXPECT_STREQ(reply, "-ERR bob SET IS NOT SUPPORTED");
  EXPECT_EQ(ex_lookup("bob", "domain", reply, sizeof reply), 0);
  EXPECT_EQ(spawns(), 3);  // no helper was restarted
  // The empty part matches any line, so this demands an error log without a single entry.
  EXPECT_EQ(count_lines(g_errors, ""), 0) << all_lines();
}

// All threads ask about the same user, so the name in a reply cannot reveal a mix-up. Mixing right
// and wrong passwords can: a reply handed to the wrong thread would often flip the expected
// result.
TEST_F(Pool, ManyCallersShareFewHelpers) {
  start_ombrixauth(2);
  std::atomic<int> good{0}, bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Thread 0 sends the wrong password at i = 0, 3, 6 up to 24, nine of its 25 checks. Adding
        // t shifts the pattern, so neighbouring threads differ at the same step.
        bool right = (i + t) % 3 != 0;
        Check c("bob", right ? "secret" : "nope");
        if (c.ok == (right ? 1 : 0)) good++;
        else bad++;
      }
    });
  for (auto &t : threads) t.join();
  // 16 threads with 25 checks each make 400 results, and all of them must be the expected one.
  EXPECT_EQ(good.load(), 400);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(spawns(), 2);
}

TEST_F(Pool, KilledHelperIsReplacedWithAtMostOneFailedLogin) {
  start_ombrixauth(2);
  std::atomic<int> failed{0}, done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (!stop.load()) {
        Check c("bob", "secret");
        if (!c.ok) failed++;
        done++;
      }
    });
  // The kill should hit a pool under load, so more than 50 checks must have finished first.
  ASSERT_TRUE(wait_until([&] { return done.load() > 50; }));
  std::vector<int> before = children("ombrixauth");
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(kill(before[0], SIGKILL), 0);
  int at_kill = done.load();
  // Two spawns belong to the start, so the third is the replacement. The further 100 checks show
  // that service went on after the kill.
  ASSERT_TRUE(wait_until([&] { return spawns() == 3 && done.load() > at_kill + 100; }));
  stop = true;
  for (auto &t : threads) t.join();
  // Only the request the killed helper was holding may be lost; callers that come later must get a
  // working helper.
  EXPECT_LE(failed.load(), 1);
  std::vector<int> after = children("ombrixauth");
  EXPECT_EQ(after.size(), 2u);  // the dead one was reaped, a new one runs
  for (int pid : after) EXPECT_NE(pid, before[0]);
  Check c("bob", "secret");
  EXPECT_EQ(c.ok, 1);
}

// A +OK has to name the requested user, ignoring case, or the helper is replaced. A -DEAD line
// replaces it too, whereas -ERR for the right user is a plain refusal. Noise and +DATA lines ahead
// of the reply are passed over, and a trailing carriage return is removed.
TEST_F(Pool, RepliesThatDoNotNameTheUserRestartTheHelper) {
  start_script(k_answer_script);
  struct Case {
    const char *answer;
    int ok;
    int restarted;
    const char *reply;
  } cases[] = {
      {"+OK mallory config 0\n", 0, 1, "+OK mallory config 0"},
      {"+OK bob\n", 0, 1, "+OK bob"},
      {"+OK\n", 0, 1, "+OK"},
      {"-DEAD bob cannot work now\n", 0, 1, "-DEAD bob cannot work now"},
      {"-ERR bob login failed\n", 0, 0, "-ERR bob login failed"},
      {"+OK BOB config 0 groups=\"x,\"\n", 1, 0, "+OK BOB config 0 groups=\"x,\""},
      {"noise from the helper\n+OK bob config 0\n", 1, 0, "+OK bob config 0"},
      {"+DATA bob@x\n+OK bob config 0\r\n", 1, 0, "+OK bob config 0"},
  };
  for (auto &k : cases) {
    // The script reads answer.txt anew for each request, so the file must be written before the
    // check and no restart is needed to change the answer.
    zn_test::write_file(dir.file("answer.txt"), k.answer);
    // The count is taken per case because restarts add up over the loop: only the difference tells
    // whether this answer caused one.
    int before = spawns();
    Check c("bob", "pw");
    EXPECT_EQ(c.ok, k.ok) << k.answer;
    EXPECT_STREQ(c.reply, k.reply);
    EXPECT_EQ(spawns() - before, k.restarted) << k.answer;
  }
  // Three cases fail to name bob, but only one names mallory, so this exact text is expected once.
  EXPECT_EQ(count_lines(g_errors, "Wrong user returned, trying again got (mallory) wanted (bob)"), 1);
  EXPECT_EQ(count_lines(g_errors, "ex_auth: resetting (-DEAD bob cannot work now)"), 1);
  EXPECT_EQ(count_lines(g_errors, "Invalid data from authent module (noise from the helper)"), 1);
  // A lookup answered for someone else does not hand that user's attributes on either.
  zn_test::write_file(dir.file("answer.txt"), "+OK mallory config 0 groups=\"admin,\"\n");
  int before = spawns();
  char reply[200];
  // A check hands the mismatched line back with result 0, whereas a lookup replaces it with an
  // error text of the pool's own. The helper is restarted in both cases.
  EXPECT_EQ(ex_lookup("bob", reply, sizeof reply), 0);
  EXPECT_STREQ(reply, "-ERR bob reply named another user");
  EXPECT_EQ(spawns() - before, 1);
  zn_test::write_file(dir.file("answer.txt"), "+OK BOB config 0 groups=\"x,\"\n");
  EXPECT_EQ(ex_lookup("bob", reply, sizeof reply), 1);
  EXPECT_STREQ(reply, "+OK BOB config 0 groups=\"x,\"");
}

// Every reply belongs to the request it follows: a line that came with no request out is
// dropped, never handed to the next caller.
TEST_F(Pool, LinesNoRequestAskedForAreDropped) {
  start_script(k_answer_script);
  // One request produces two lines here. The first is its reply; the second must not become the
  // answer to the next check.
  zn_test::write_file(dir.file("answer.txt"), "+OK bob config 0\n-ERR bob second\n");
  Check first("bob", "pw");
  EXPECT_EQ(first.ok, 1);
  EXPECT_STREQ(first.reply, "+OK bob config 0");
  zn_test::write_file(dir.file("answer.txt"), "+OK bob config 0\n");
  Check second("bob", "pw");
  EXPECT_EQ(second.ok, 1);
  // The surplus line can be found at two moments, each with its own log text, so the sum of both
  // counts must be exactly one.
  EXPECT_STREQ(second.reply, "+OK bob config 0");
  // Dropped with the reply it came with, or before the next request when it came on its own.
  EXPECT_EQ(count_lines(g_errors, "ex_auth: P_READY state and more data ?? (-ERR bob second") +
                count_lines(g_errors, "sent (-ERR bob second) with no request out, dropped"),
            1)
      << all_lines();

  // A line written after the reply, while no request is out.
  zn_test::write_file(dir.file("late.sh"), "cat answer.txt; echo '-ERR bob late'; : > late.done\n");
  // The old helper has to be gone before ex_init starts one that runs the new script.
  ex_shutdown();
  start_script("set -f\nwhile IFS= read -r line; do\n  set -- $line\n  [ \"$1\" = exit ] && exit 0\n"
               "  sh late.sh\ndone\n");
  Check third("bob", "pw");
  EXPECT_EQ(third.ok, 1);
  // The marker file is created after the echo, so once it exists the late line has already been
  // written. Sending the fourth request earlier would not test a line that was waiting beforehand.
  ASSERT_TRUE(wait_until([&] { return zn_test::file_exists(dir.file("late.done")); }));
  unlink(dir.file("late.done").c_str());
  Check fourth("bob", "pw");
  EXPECT_EQ(fourth.ok, 1);
  EXPECT_STREQ(fourth.reply, "+OK bob config 0");
  // A slow reader finds the late line already behind the reply: dropped with it then. (The
  // fourth request's own late line may be dropped too.)
  EXPECT_GE(count_lines(g_errors, "ex_auth: P_READY state and more data ?? (-ERR bob late") +
                count_lines(g_errors, "sent (-ERR bob late) with no request out, dropped"),
            1)
      << all_lines();
}

TEST_F(Pool, SilentHelperTimesOutAndIsStartedAgain) {
  // Reads every request and never answers; its output stays open.
  start_script("while IFS= read -r line; do :; done\n");
  // The setter returns the value now in force. Both 2 and 901 fall outside the accepted range and
  // give 60, while 3 is taken as it is.
  EXPECT_EQ(ex_set_poll_timeout(2), 60);  // too short: the default
  EXPECT_EQ(ex_set_poll_timeout(901), 60);
  EXPECT_EQ(ex_set_poll_timeout(3), 3);
  // This counter is not reset by the fixture, so only its growth is compared.
  int timeouts = ex_timeouts();
  long long t0 = lib_ms_clock();
  Check c("bob", "pw");
  long long took = lib_ms_clock() - t0;
  EXPECT_EQ(c.ok, 0);
  // A reply the pool makes up after a reset ends in \r\n, unlike the helper lines, which arrive
  // without their line end.
  EXPECT_STREQ(c.reply, "-ERR bob External process failed reset\r\n");
  // The lower bound leaves 100 ms of slack below the 3 second timeout; the upper one leaves room
  // for ending the helper and starting another.
  EXPECT_GE(took, 2900);
  EXPECT_LT(took, 8000);
  EXPECT_EQ(ex_timeouts(), timeouts + 1);
  EXPECT_EQ(count_lines(g_errors, "ex_auth: spawn poll timeout 3 seconds"), 1);
  // One spawn from the start and one after the timeout.
  EXPECT_EQ(spawns(), 2);
  EXPECT_EQ(children("sh").size(), 1u);  // the first one was ended and reaped
}

// A Linux pipe holds 64 KiB by default, so 300000 bytes on the error output block the helper
// before its reply unless the pool keeps taking them in or sends them elsewhere. Twenty checks
// push 6000000 bytes through.
TEST_F(Pool, HelperFloodingItsErrorOutputKeepsServing) {
  start_script(
      "set -f\n"
      "while IFS= read -r line; do\n"
      "  set -- $line\n"
      "  head -c 300000 /dev/zero >&2\n"
      "  printf '+OK %s config 0\\n' \"$2\"\n"
      "done\n",
      2);
  for (int i = 0; i < 20; ++i) {
    Check c("bob", "pw");
    ASSERT_EQ(c.ok, 1) << c.reply;
  }
  EXPECT_EQ(spawns(), 2);
}

TEST_F(Pool, OverlongReplyLineResetsTheHelperAtOnce) {
  start_script(k_answer_script);
  // The 20000 characters contain no newline, so the reply never becomes a complete line and the
  // pool has to give up on its length.
  zn_test::write_file(dir.file("answer.txt"), std::string(20000, 'x'));
  long long t0 = lib_ms_clock();
  Check c("bob", "pw");
  EXPECT_EQ(c.ok, 0);
  EXPECT_STREQ(c.reply, "-ERR bob External process failed reset\r\n");
  // Far below the 60 second poll timeout, so the reset cannot have come from waiting for the rest
  // of the line.
  EXPECT_LT(lib_ms_clock() - t0, 10000);
  EXPECT_EQ(spawns(), 2);
}

// Requests are single lines, so a line break inside a field would let one call send a second
// request. Bad input must therefore be refused in the pool itself, and the recorder script proves
// it: anything that got through would be in requests.log.
TEST_F(Pool, HostileRequestsAreRefusedBeforeAnyHelperSeesThem) {
  start_script(k_recorder_script);
  // The lengths sit on both sides of the limits: a name of 98 passes and 99 is refused, a password
  // of 100 passes and 101 is refused.
  std::string long_user(99, 'u'), user98(98, 'u');
  std::string pw100(100, 'p'), pw101(101, 'p');
  char reply[500];
  struct Case {
    std::string what;
    int result;
    std::string reply;
  };
  std::vector<Case> cases;
  // The first argument is both the expected reply and the label of a failure. The reply is copied
  // at once because all cases share one buffer.
  auto check = [&](const std::string &what, const char *user, const char *pw, const char *extra = nullptr) {
    int r = ex_check(user, pw, reply, sizeof reply, extra);
    cases.push_back({what, r, reply});
  };
  check("-ERR invalid characters in username", "bob\r\nexit", "pw");
  check("-ERR invalid characters in username", "bob\n", "pw");
  check("-ERR invalid characters in username", std::string("b\x01o").c_str(), "pw");
  check("-ERR a b username cannot contain spaces", "a b", "pw");
  check("-ERR no username entered", "", "pw");
  check("-ERR invalid long username", long_user.c_str(), "pw");
  check("-ERR no password entered", "bob", "");
  check("-ERR no password entered", "bob", " \t ");
  // Sent as it is, this password would reach the helper as two lines, the second a check for
  // another user.
  check("-ERR bob invalid characters in password", "bob", "pw\r\ncheck root x");
  check("-ERR bob invalid characters in password", "bob", "p w");
  check("-ERR bob invalid characters in password", "bob", "\x1bpw");
  check("-ERR bob password too long", "bob", pw101.c_str());
  check("-ERR bob invalid characters in request", "bob", "pw", "ex\ntra");
  check("-ERR bob invalid characters in request", "bob", "pw", "two words");
  // The call passed as the second argument has finished before this body runs, so the shared
  // buffer already holds the reply of that call.
  auto add = [&](const std::string &what, int r) { cases.push_back({what, r, reply}); };
  add("-ERR a b username cannot contain spaces", ex_lookup("a b", reply, sizeof reply));
  add("-ERR invalid characters in username", ex_lookup("x\r", reply, sizeof reply));
  add("-ERR invalid long username", ex_lookup(long_user.c_str(), reply, sizeof reply));
  add("-ERR bob invalid characters in attributes",
      ex_set("bob", "pw", "groups=\"a\"\nexit", reply, sizeof reply));
  add("-ERR bob invalid characters in password", ex_set("bob", "p w", "", reply, sizeof reply));
  add("-ERR bob password too long", ex_set("bob", pw101.c_str(), "", reply, sizeof reply));
  add("-ERR invalid characters in username", ex_set("bob\t", "pw", "", reply, sizeof reply));
  add("-ERR invalid characters in username", ex_del("x\ny", reply, sizeof reply));
  add("-ERR invalid characters in search", ex_search("a\rb", reply, sizeof reply, nullptr, nullptr));
  for (auto &k : cases) {
    EXPECT_EQ(k.result, 0) << k.what;
    EXPECT_EQ(k.reply, k.what);
  }
  // The script creates the file with its first request, so its absence covers all the refused
  // calls together. This has to stay ahead of the allowed requests below.
  EXPECT_FALSE(zn_test::file_exists(dir.file("requests.log")));
  // What is allowed still goes through whole.
  Check ok("bob", pw100.c_str());
  EXPECT_EQ(ok.ok, 1) << ok.reply;
  Check ok98(user98.c_str(), "pw");
  EXPECT_EQ(ok98.ok, 1) << ok98.reply;
  EXPECT_EQ(ex_lookup(user98.c_str(), reply, sizeof reply), 1);
  EXPECT_EQ(ex_set("bob", "(NULL)", "groups=\"a b\"", reply, sizeof reply), 1);
  // Exact text, so it also shows that the longest allowed fields are not cut and that spaces
  // inside quoted attributes are kept.
  EXPECT_EQ(requests(), "check bob " + pw100 + "\ncheck " + user98 + " pw\nlookup " + user98 +
                            "\nset bob (NULL) groups=\"a b\"\n");
}

TEST_F(Pool, CharacterCheckRefusesBytesOutsidePrintableAscii) {
  start_script(k_recorder_script);
  // The setter returns the previous setting: 0 here, and 1 when the check is switched off again
  // further down.
  EXPECT_EQ(ex_set_check_chars(1), 0);
  ex_set_trace(1);
  // The bytes e9 and f6 are 233 and 246, beyond 126, while the rest of the password is printable.
  Check c("bob", "p\xe9ssw\xf6rd");
  EXPECT_EQ(c.ok, 0);
  EXPECT_STREQ(c.reply,
               "-ERR bob command contains ascii character(s) outside the range 32-126, try "
               "g_authent_allow_badascii");
  EXPECT_EQ(count_lines(g_errors, "ex_dump: Bad command line:"), 1);
  std::string logs = all_lines();
  // The dump shows each character with its hexadecimal code, so the start of "check" reads c as 63
  // and h as 68.
  EXPECT_NE(logs.find("(c)(63) (h)(68) "), std::string::npos) << logs;
  EXPECT_NE(logs.find("xxxx"), std::string::npos);
  // "ssw" is the printable run between the two refused bytes. Its absence shows that no readable
  // part of the password is left in the dump either.
  EXPECT_EQ(logs.find("ssw"), std::string::npos);
  EXPECT_NE(logs.find("Authent[check bob xxxx]"), std::string::npos);
  EXPECT_FALSE(zn_test::file_exists(dir.file("requests.log")));
  EXPECT_EQ(ex_set_check_chars(0), 1);
  // The same password passes once the check is off, so the character range was the only reason for
  // the refusal.
  Check fine("bob", "p\xe9ssw\xf6rd");
  EXPECT_EQ(fine.ok, 1);
}

TEST_F(Pool, TraceNeverShowsPasswords) {
  start_script(k_recorder_script);
  ex_set_trace(1);
  Check c("bob", "TopSecret99");
  char reply[200];
  // A set request has its password in the same place as a check but attributes after it. Only the
  // password may be masked; the attributes stay readable in the trace.
  ex_set("bob", "Other55Secret", "quota=\"1\"", reply, sizeof reply);
  ex_set_trace(0);
  std::string logs = all_lines();
  EXPECT_NE(logs.find("Authent[check bob xxxx]"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Authent[set bob xxxx quota=\"1\"]"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Authent[0][response] +OK bob config 0"), std::string::npos);
  EXPECT_EQ(logs.find("TopSecret99"), std::string::npos);
  EXPECT_EQ(logs.find("Other55Secret"), std::string::npos);
}

TEST_F(Pool, DeadPoolRefusesChecksUntilEveryHelperRunsAgain) {
  zn_test::write_file(dir.file("users.dat"), k_users);
  ex_init(info_log, error_log, 2, "/zn/no/such/helper");
  // One failed start is logged for each of the two helpers.
  EXPECT_EQ(count_lines(g_errors, "ex_auth: Could not spawn Path Not Found"), 2) << all_lines();
  Check dead("bob", "secret");
  EXPECT_EQ(dead.ok, 0);
  // No helper exists to say this; the pool forms the reply itself and names the user in it.
  EXPECT_STREQ(dead.reply, "-DEAD bob Spawn of authent process failed, examine log file and fix");
  // Setting the command changes what the next start runs, so ex_start has to follow before checks
  // can succeed.
  ex_init_spawn_cmd(zn_test::built_program("ombrixauth").c_str());
  ex_start();
  Check alive("bob", "secret");
  EXPECT_EQ(alive.ok, 1) << alive.reply;
}

TEST_F(Pool, HelperCountIsClampedAndShutdownEndsEveryHelper) {
  // A count of 0 is raised to one helper, and 50 is lowered to EX_MAX_HELPERS below.
  start_ombrixauth(0);
  EXPECT_EQ(ex_count(), 1);
  ex_shutdown();
  start_ombrixauth(50);
  EXPECT_EQ(ex_count(), EX_MAX_HELPERS);
  EXPECT_EQ(children("ombrixauth").size(), (size_t)EX_MAX_HELPERS);
  Check c("bob", "secret");
  EXPECT_EQ(c.ok, 1);
  ex_shutdown();
  EXPECT_EQ(children("ombrixauth").size(), 0u);  // ended and reaped
  // After a shutdown without a stop the periodic start brings them back.
  ex_start();
  EXPECT_EQ(children("ombrixauth").size(), (size_t)EX_MAX_HELPERS);
  ex_stop();
  ex_shutdown();
  ex_start();  // stopping: nothing starts any more
  EXPECT_EQ(children("ombrixauth").size(), 0u);
}

TEST_F(Pool, RestartReplacesEveryHelper) {
  start_ombrixauth(2);
  std::vector<int> before = children("ombrixauth");
  ex_restart();
  std::vector<int> after = children("ombrixauth");
  // Zombies would be listed too, so exactly two children means the old helpers were reaped, and
  // the loop shows that neither pid was kept.
  ASSERT_EQ(after.size(), 2u);
  for (int p : after)
    for (int q : before) EXPECT_NE(p, q);
  Check c("bob", "secret");
  EXPECT_EQ(c.ok, 1);
}

TEST_F(Pool, HelpersAreRestartedAfterServingTheirCount) {
  start_script(k_recorder_script);
  // With this setting seven checks are expected to use three helpers. That fits a helper being
  // replaced once it has served more than two: checks 1 to 3, 4 to 6, and then 7.
  ex_set_restart_after(2);
  for (int i = 0; i < 7; ++i) {
    Check c("bob", "pw");
    ASSERT_EQ(c.ok, 1) << c.reply;
  }
  EXPECT_EQ(spawns(), 3);
  std::string log = requests();
  size_t exits = 0;
  for (size_t at = 0; (at = log.find("exit\n", at)) != std::string::npos; ++at) ++exits;
  // Each retired helper is told to exit and records that line; the third is still running and has
  // not been told.
  EXPECT_EQ(exits, 2u);
}

TEST_F(Pool, SearchHandsDataLinesToTheCaller) {
  start_script(k_recorder_script);
  std::vector<std::string> lines;
  // A lambda without captures converts to a plain function pointer, so the vector has to travel
  // through the context argument.
  auto collect = [](void *context, const char *line) {
    static_cast<std::vector<std::string> *>(context)->push_back(line);
    return 1;
  };
  char reply[200];
  EXPECT_EQ(ex_search("b*", reply, sizeof reply, collect, &lines), 1);
  EXPECT_STREQ(reply, "+OK done");
  // Only the +DATA lines reach the callback, in order and without line ends; the closing +OK goes
  // to the reply buffer.
  EXPECT_EQ(lines, (std::vector<std::string>{"+DATA one@x", "+DATA two"}));
  EXPECT_EQ(requests(), "search b*\n");
}

TEST_F(Pool, AttributesAreChangedThroughLookupAndSet) {
  start_script(k_recorder_script);
  char reply[1000];
  // The change is a lookup followed by a set of the whole attribute list, with one value replaced.
  // The recorder stores nothing, so each lookup reports quota 5 again and the second set below
  // carries 5, not 7.
  EXPECT_EQ(ex_set_attr("bob", "quota", "7", reply, sizeof reply), 1);
  EXPECT_EQ(ex_set_attr("bob", "new", "v w", reply, sizeof reply), 1);
  // A name with a space or a value with a quote would break the name="value" form. Both calls are
  // refused before the lookup, so neither leaves a line in the request log.
  EXPECT_EQ(ex_set_attr("bob", "bad name", "x", reply, sizeof reply), 0);
  EXPECT_EQ(ex_set_attr("bob", "quota", "a\"b", reply, sizeof reply), 0);
  pair *list = nullptr;
  // In a list, the pairs that cannot be written are left out and the others still go through:
  // quota is replaced, extra is added, and the call succeeds.
  pair_add(&list, "quota", "9", __FILE__, __LINE__, 0, 1);
  pair_add(&list, "sp ace", "x", __FILE__, __LINE__, 0, 1);
  pair_add(&list, "q", "has\"quote", __FILE__, __LINE__, 0, 1);
  pair_add(&list, "extra", "1", __FILE__, __LINE__, 0, 1);
  EXPECT_EQ(ex_set_attrs("bob", list, reply, sizeof reply), 1);
  pair_free(&list);
  EXPECT_EQ(requests(),
            "lookup bob\nset bob (NULL) groups=\"a,\" quota=\"7\"\n"
            "lookup bob\nset bob (NULL) groups=\"a,\" quota=\"5\" new=\"v w\"\n"
            "lookup bob\nset bob (NULL) groups=\"a,\" quota=\"9\" extra=\"1\"\n");
}

TEST_F(Pool, HelpersGetThePoolEnvironmentOnly) {
  setenv("ZN_PARENT_SECRET", "leak", 1);
  // The form ${OS-unset} prints "unset" only if the variable does not exist, so an empty os= means
  // that it exists without a value.
  start_script(
      "set -f\n"
      "while IFS= read -r line; do\n"
      "  set -- $line\n"
      "  printf '+OK %s config 0 v=%s p=%s os=%s\\n' \"$2\" \"$ZN_HELPER_VAR\" \"$ZN_PARENT_SECRET\" "
      "\"${OS-unset}\"\n"
      "done\n");
  Check plain("bob", "pw");
  // Without a pool environment a helper gets the default list (OS is one of its names).
  EXPECT_STREQ(plain.reply, "+OK bob config 0 v= p= os=");
  ex_env_set("ZN_HELPER_VAR", "abc");
  // A running process keeps the environment it was started with, so changes show only after a
  // restart.
  ex_restart();
  Check set("bob", "pw");
  EXPECT_STREQ(set.reply, "+OK bob config 0 v=abc p= os=unset");
  zn_test::write_file(dir.file("authent.env"), "ZN_HELPER_VAR=fromfile\nOS=linux\n");
  // With a null list the pool takes its environment from authent.env, replacing the variable set
  // by hand before.
  ex_set_env(nullptr);
  ex_restart();
  Check file("bob", "pw");
  EXPECT_STREQ(file.reply, "+OK bob config 0 v=fromfile p= os=linux");
  // The list ends with a null pointer, as an environ array does.
  char *list[] = {(char *)"ZN_HELPER_VAR=listed", nullptr};
  ex_stop();  // frees the pool environment
  ex_init(info_log, error_log, 1, "/bin/sh helper.sh");
  ex_set_env(list);
  ex_restart();
  Check listed("bob", "pw");
  EXPECT_STREQ(listed.reply, "+OK bob config 0 v=listed p= os=unset");
  unsetenv("ZN_PARENT_SECRET");
}

// Cuts one attribute out and returns its value and the remaining line. Names match without case
// but only as a whole, so "real" does not find "realuser". Values may be quoted or bare, and the
// separating space goes with the attribute, leaving single spaces in the rest.
TEST(ExAttr, TakesAnAttributeOutOfAReplyLine) {
  struct Case {
    const char *line, *name;
    int found;
    const char *value, *rest;
  } cases[] = {
      {"+OK bob config 0 groups=\"a, b\" quota=\"5\"", "groups", 1, "a, b", "+OK bob config 0 quota=\"5\""},
      {"+OK bob config 0 groups=\"a, b\" quota=\"5\"", "quota", 1, "5", "+OK bob config 0 groups=\"a, b\""},
      {"+OK bob config 0 Groups=x realuser=r", "groups", 1, "x", "+OK bob config 0 realuser=r"},
      {"+OK bob config 0 realuser=r", "real", 0, "", "+OK bob config 0 realuser=r"},
      {"quota=\"1\"", "quota", 1, "1", ""},
      {"", "quota", 0, "", ""},
  };
  for (auto &k : cases) {
    char value[100], rest[100];
    // One size is passed for both output buffers, so they must be equally large.
    EXPECT_EQ(ex_attr_get(k.line, k.name, value, rest, sizeof value), k.found) << k.line;
    EXPECT_STREQ(value, k.value) << k.line;
    EXPECT_STREQ(rest, k.rest) << k.line;
  }
}

TEST(ExNotStarted, RequestsBeforeInitAreRefused) {
  // The threadsafe style runs the binary again for the child, so the pool there has never been
  // started, whatever earlier tests did in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child prints results and replies to its error output, and the pattern compares them there.
  // The final 0 is the helper count of a pool without ex_init.
  EXPECT_EXIT(
      {
        char reply[100];
        int r = ex_check("bob", "pw", reply, sizeof reply, nullptr);
        fprintf(stderr, "[%d %s]", r, reply);
        r = ex_lookup("bob", reply, sizeof reply);
        fprintf(stderr, "[%d %s %d]", r, reply, ex_count());
        exit(0);
      },
      ::testing::ExitedWithCode(0),
      "\\[0 -ERR ex_init was not called\\]\\[0 -ERR ex_init was not called 0\\]");
}

TEST(ExNotStarted, ShutdownOfAPoolThatNeverStartedLeavesStandardInputAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child puts a pipe on descriptor 0, so it is known to be open before the shutdown. Exit
  // code 2 means the pipe could not be made, and 3 that the shutdown closed the descriptor.
  EXPECT_EXIT(
      {
        int fds[2];
        if (pipe(fds) != 0) exit(2);
        dup2(fds[0], 0);
        ex_shutdown();
        // Descriptor 0 must still be open and unwritten.
        if (fcntl(0, F_GETFD) < 0) exit(3);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
