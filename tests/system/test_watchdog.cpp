// The watchdog against the real server: zarvonews started without -test in a throw-away home,
// its copy "kelwatch" watching it, killed with kill -9, stopped with SIGSTOP, faulted with
// SIGSEGV; crash reports go to a real mail server (aiosmtpd).
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "tests/news/mail_test_util.h"
#include "tests/news/news_server_util.h"
#include "tests/support/zn_test.h"

using zn_test::file_exists;
using zn_test::read_file;
using zn_test::wait_until;
using zn_test::write_file;

namespace {

using std::chrono::seconds;

// Running and not a zombie.
bool alive(int pid) {
  if (pid <= 0) return false;
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(") ");
  return close != std::string::npos && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

int pid_in(const std::string &path) { return atoi(read_file(path).c_str()); }

std::vector<std::string> cmdline(int pid) {
  std::string raw = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (size_t at = 0; at < raw.size();) {
    size_t end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

std::string exe_of(int pid) {
  char target[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, (size_t)n) : "";
}

// Live processes that run the program at path.
std::vector<int> running(const std::string &path) {
  std::vector<int> pids;
  DIR *d = opendir("/proc");
  for (dirent *e; d && (e = readdir(d));) {
    int pid = atoi(e->d_name);
    if (pid > 0 && exe_of(pid) == path && alive(pid)) pids.push_back(pid);
  }
  if (d) closedir(d);
  return pids;
}

// What each thread of pid waits in, for a failure message.
std::string threads_of(int pid) {
  std::string out = "watchdog " + std::to_string(pid) + ":\n";
  std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(task.c_str());
  for (dirent *e; d && (e = readdir(d));) {
    if (e->d_name[0] == '.') continue;
    std::string t = task + "/" + e->d_name;
    std::string stat = read_file(t + "/stat");
    out += std::string(e->d_name) + " " + stat.substr(0, stat.find(' ', stat.rfind(')') + 2)) + " " +
           read_file(t + "/wchan") + "\n";
  }
  if (d) closedir(d);
  return out;
}

long long written_ns(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

void backdate(const std::string &path, int seconds_ago) {
  struct timeval tv[2];
  gettimeofday(&tv[0], nullptr);
  tv[0].tv_sec -= seconds_ago;
  tv[1] = tv[0];
  utimes(path.c_str(), tv);
}

bool greets(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = false;
  if (connect(fd, (sockaddr *)&a, sizeof a) == 0) {
    char buf[64];
    ok = read(fd, buf, sizeof buf) > 0 && buf[0] == '2';
  }
  close(fd);
  return ok;
}

class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zn_mail_test::sink_installed()) GTEST_SKIP() << "aiosmtpd is not installed (scripts/setup-deps)";
    ASSERT_TRUE(sink_.start(home_.file("sink")));
    port_ = zn_test::free_port();
    exe_ = zn_test::built_program("zarvonews");
    char real[4096];
    if (realpath(exe_.c_str(), real)) exe_ = real;
  }

  // The ini with the watchdog's settings; extra lines go into the global section.
  void write_ini(const std::string &extra) {
    std::string text = zn_news_test::ini_text(
        home_.path(), "\tg_history_path \"" + home_.file("hist") + "\"\n\tg_spool path=\"" + home_.file("spool") +
                          "\" mb=1000\n\tg_manager_smtp \"127.0.0.1:" + std::to_string(sink_.port()) +
                          "\"\n\tg_manager \"ops@example.test, second@example.test\"\n" + extra);
    size_t at = text.find("127.0.0.1:0");
    text.replace(at, 11, "127.0.0.1:" + std::to_string(port_));
    ini_ = home_.file("zarvonews.ini");
    write_file(ini_, text);
  }

  // Starts the server (no -test unless given) and waits until it greets; with a watchdog wanted,
  // until the watchdog's heartbeat names a live process. The watchdog's id, or 0.
  int start(bool watched = true, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"-ini", ini_};
    args.insert(args.end(), more.begin(), more.end());
    EXPECT_TRUE(server_.start(args, home_.file("server.out"), env()));
    EXPECT_TRUE(wait_until([&] { return greets(port_); }, seconds(60))) << server_.output();
    if (!watched) return 0;
    int w = 0;
    EXPECT_TRUE(wait_until([&] {
      w = pid_in(home_.file("monitor.pid"));
      // A takeover test leaves its own id in the heartbeat: only a running copy counts.
      return alive(w) && w != server_.pid && exe_of(w) == home_.file("kelwatch");
    }, seconds(30))) << read_file(home_.file("news.log"));
    return w;
  }

  // The sanitizers leave the faults to the server's own handler, on its own alternate stacks.
  static std::vector<std::string> env() {
    return {"ASAN_OPTIONS=allow_user_segv_handler=1:use_sigaltstack=0:detect_leaks=0:handle_abort=0"};
  }

  // A new server (another process id) greets again.
  int wait_restarted(int old_pid, int within_s = 150) {
    int now = 0;
    bool back = wait_until([&] {
      now = pid_in(home_.file("zarvonews.pid"));
      return now > 0 && now != old_pid && alive(now) && greets(port_);
    }, seconds(within_s));
    EXPECT_TRUE(back) << read_file(home_.file("mon.log")) << threads_of(pid_in(home_.file("monitor.pid")));
    return back ? now : 0;
  }

  // Stops whatever runs in the home: the server through its exit file (the clean stop ends the
  // watchdog), then anything left by its process id.
  void TearDown() override {
    int server = pid_in(home_.file("zarvonews.pid"));
    int watchdog = pid_in(home_.file("monitor.pid"));
    write_file(home_.file("zarvonews.exit"), "");
    wait_until([&] { server_.poll_end(); return !alive(server) && !alive(server_.pid); }, seconds(60));
    write_file(home_.file("mon.exit"), "");
    wait_until([&] { return !alive(watchdog); }, seconds(10));
    for (int pid : running(home_.file("kelwatch"))) kill(pid, SIGKILL);
    for (int pid : {server, server_.pid})
      if (alive(pid)) kill(pid, SIGKILL);
    sink_.stop();
  }

  std::string log() const { return read_file(home_.file("news.log")); }

  zn_test::TempDir home_;
  zn_mail_test::Sink sink_;
  zn_news_test::Server server_;
  int port_ = 0;
  std::string exe_, ini_;
};

void expect_restarted_as_before(Watchdog *t, int pid, const std::string &exe, const std::string &ini) {
  std::vector<std::string> args = cmdline(pid);
  ASSERT_EQ(3u, args.size());
  EXPECT_EQ(exe, exe_of(pid));
  EXPECT_EQ("-ini", args[1]);
  EXPECT_EQ(ini, args[2]);
  (void)t;
}

class WatchdogKill : public Watchdog {};

TEST_F(WatchdogKill, AKilledServerComesBackWithItsIniAndTheReportIsMailed) {
  write_ini("\tg_restart \"TRUE\"\n");
  write_file(home_.file("mutex.log"), "a lock line\n.a line that starts with a dot\n");
  int watchdog = start();
  ASSERT_GT(watchdog, 0);
  EXPECT_EQ(read_file(exe_), read_file(home_.file("kelwatch")));
  ASSERT_TRUE(server_.signal(SIGKILL));
  ASSERT_TRUE(server_.wait_end());
  // The log of a dead server stops changing; the watchdog waits 60 s for that. Dated back here.
  backdate(home_.file("news.log"), 120);
  int back = wait_restarted(server_.pid);
  ASSERT_GT(back, 0);
  expect_restarted_as_before(this, back, exe_, ini_);
  EXPECT_NE(std::string::npos, log().find("mail: Startup is UNCLEAN\n"));
  EXPECT_TRUE(file_exists(home_.file("news_crashed.log")));
  // The watchdog that restarted it goes on alone.
  EXPECT_EQ(watchdog, pid_in(home_.file("monitor.pid")));
  EXPECT_EQ(std::vector<int>{watchdog}, running(home_.file("kelwatch")));
  ASSERT_TRUE(sink_.wait_for(1, 90));
  ASSERT_EQ(1u, sink_.messages().size());
  std::string m = sink_.messages()[0];
  EXPECT_NE(std::string::npos, m.find("X-Sink-To: ops@example.test\r\nX-Sink-To: second@example.test\r\n")) << m;
  EXPECT_NE(std::string::npos, m.find("Subject: zarvonews Restarting Server 1 times so far\r\n")) << m;
  EXPECT_NE(std::string::npos, m.find("-------------- Attaching part of (zarvonews_crash.log) ----------\r\n")) << m;
  EXPECT_NE(std::string::npos, m.find("\r\n.a line that starts with a dot\r\n")) << m;
  EXPECT_TRUE(file_exists(home_.file("crash1.log")));
  EXPECT_TRUE(file_exists(home_.file("zarvonews_crash.log")));
  std::string mon = read_file(home_.file("mon.log"));
  EXPECT_NE(std::string::npos, mon.find("Check failed : could not open monitor link - send email and restart server")) << mon;
}

class WatchdogHung : public Watchdog {};

TEST_F(WatchdogHung, AStoppedServerIsEndedThenRestarted) {
  write_ini("\tg_restart \"TRUE\"\n");
  int watchdog = start();
  ASSERT_GT(watchdog, 0);
  ASSERT_TRUE(server_.signal(SIGSTOP));
  backdate(home_.file("news.log"), 120);
  // Never a second server beside a live one: the stopped one ends by the abort signal first.
  ASSERT_TRUE(server_.wait_end(seconds(150))) << read_file(home_.file("mon.log"));
  EXPECT_TRUE(server_.killed_by(SIGABRT)) << server_.status;
  int back = wait_restarted(server_.pid);
  ASSERT_GT(back, 0);
  expect_restarted_as_before(this, back, exe_, ini_);
  std::string ss = read_file(home_.file("startstop.log"));
  EXPECT_NE(std::string::npos, ss.find("does not answer, sending SIGABRT")) << ss;
  EXPECT_NE(std::string::npos, ss.find("news: Doing critical exit now")) << ss;
  EXPECT_EQ(watchdog, pid_in(home_.file("monitor.pid"))) << log() << read_file(home_.file("mon.log"));
}

class WatchdogFault : public Watchdog {};

TEST_F(WatchdogFault, ASegfaultLeavesTheTraceAndTheRecordHoldsIt) {
  write_ini("\tg_restart \"TRUE\"\n");
  ASSERT_GT(start(), 0);
  ASSERT_TRUE(server_.signal(SIGSEGV));
  ASSERT_TRUE(server_.wait_end());
  EXPECT_TRUE(server_.killed_by(SIGSEGV)) << server_.status;
  std::string ss = read_file(home_.file("startstop.log"));
  EXPECT_NE(std::string::npos, ss.find("\nSTACK TRACE BEGINS\n")) << ss;
  EXPECT_NE(std::string::npos, ss.find(" Exited history, long, and item cleanly\n")) << ss;
  EXPECT_FALSE(file_exists(home_.file("busy.db")));
  EXPECT_TRUE(file_exists(home_.file("trace.log")));
  backdate(home_.file("news.log"), 120);
  ASSERT_GT(wait_restarted(server_.pid), 0);
  EXPECT_NE(std::string::npos, log().find("mail: Startup is UNCLEAN\n"));
  ASSERT_TRUE(wait_until([&] { return file_exists(home_.file("crash1.log")); }, seconds(30)));
  EXPECT_NE(std::string::npos, read_file(home_.file("crash1.log")).find("STACK TRACE BEGINS")) << "the trace in the crash record";
}

class WatchdogLockup : public Watchdog {};

TEST_F(WatchdogLockup, AWatchdogStoppedForSevenSecondsWritesBothLockupLines) {
  write_ini("");
  int watchdog = start();
  ASSERT_GT(watchdog, 0);
  // Once the heartbeat is rewritten the watchdog is in its one-second rounds.
  long long first = written_ns(home_.file("monitor.pid"));
  ASSERT_TRUE(wait_until([&] { return written_ns(home_.file("monitor.pid")) != first; }, seconds(10)));
  ASSERT_EQ(0, kill(watchdog, SIGSTOP));
  // The stop itself is what is being tested: seven seconds of it.
  std::this_thread::sleep_for(seconds(7));
  ASSERT_EQ(0, kill(watchdog, SIGCONT));
  std::smatch normal, disk;
  std::regex normal_re(R"(Monitor detected system lockup \(normal\) for (\d+) seconds - this means the lockup was not internal to zarvomail\n)");
  std::regex disk_re(R"(Monitor detected system lockup \(disk\) for (\d+) seconds - this means the lockup was not internal to zarvomail\n)");
  std::string ss;
  ASSERT_TRUE(wait_until([&] {
    ss = read_file(home_.file("startstop.log"));
    return std::regex_search(ss, normal, normal_re) && std::regex_search(ss, disk, disk_re);
  }, seconds(20))) << ss << read_file(home_.file("mon.log"));
  EXPECT_GE(std::stoi(normal[1].str()), 6);
  EXPECT_EQ(normal[1].str(), disk[1].str());
}

class WatchdogLife : public Watchdog {};

TEST_F(WatchdogLife, TakeoverCleanStopAndAChangedCopy) {
  write_ini("\tg_restart \"TRUE\"\n");
  int first = start();
  ASSERT_GT(first, 0);
  // The first periodic pass, right after start-up, leaves the new watchdog alone.
  EXPECT_FALSE(wait_until([&] { return running(home_.file("kelwatch")).size() > 1; }, seconds(5)));
  EXPECT_EQ(first, pid_in(home_.file("monitor.pid")));
  // Another watchdog's id in the heartbeat: this one leaves.
  write_file(home_.file("monitor.pid"), std::to_string(getpid()) + "\n");
  EXPECT_TRUE(wait_until([&] { return !alive(first); }, seconds(15)));
  std::string mon = read_file(home_.file("mon.log"));
  EXPECT_NE(std::string::npos, mon.find("Monitor PID changed mypid=" + std::to_string(first) + ", in file " +
                                        std::to_string(getpid()) + "\n")) << mon;
  EXPECT_TRUE(mon.find("Monitor shutting down as monitor.pid changed\n") != std::string::npos ||
              mon.find("No monitor.pid closing monitor\n") != std::string::npos) << mon;

  // A clean stop ends the watchdog a clean start made.
  write_file(home_.file("zarvonews.exit"), "");
  ASSERT_TRUE(server_.wait_end());
  int second = start();
  ASSERT_GT(second, 0);
  EXPECT_NE(first, second);
  write_file(home_.file("zarvonews.exit"), "");
  ASSERT_TRUE(server_.wait_end());
  EXPECT_TRUE(wait_until([&] { return !alive(second); }, seconds(15)));
  EXPECT_TRUE(file_exists(home_.file("mon.exit")));

  // A copy of the same size with other bytes is a new version all the same.
  std::string copy = read_file(home_.file("kelwatch"));
  copy[copy.size() / 2] ^= 0x5a;
  write_file(home_.file("kelwatch"), copy);
  chmod(home_.file("kelwatch").c_str(), 0700);
  int third = start();
  ASSERT_GT(third, 0);
  EXPECT_EQ(read_file(exe_), read_file(home_.file("kelwatch")));
  EXPECT_NE(std::string::npos, log().find("monitor start step 2 New Version\n"));
  struct stat st;
  ASSERT_EQ(0, stat(home_.file("kelwatch").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  // Started by its full path, with the server's ini.
  std::vector<std::string> args = cmdline(third);
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(home_.file("kelwatch"), args[0]);
  EXPECT_EQ("-ini", args[1]);
  EXPECT_EQ(ini_, args[2]);
}

class WatchdogNone : public Watchdog {};

TEST_F(WatchdogNone, NoWatchdogWhenDisabledOrInTestModeAndNoRestartWithoutGRestart) {
  write_ini("\tg_monitor_disable \"TRUE\"\n\tg_restart \"TRUE\"\n");
  start(false);
  EXPECT_FALSE(file_exists(home_.file("kelwatch")));
  EXPECT_NE(std::string::npos, log().find("monitor start step 1\n"));
  write_file(home_.file("zarvonews.exit"), "");
  ASSERT_TRUE(server_.wait_end());

  write_ini("\tg_restart \"TRUE\"\n");
  start(false, {"-test"});
  EXPECT_FALSE(file_exists(home_.file("kelwatch")));
  EXPECT_EQ(std::string::npos, log().find("monitor start step 1\n"));
  write_file(home_.file("zarvonews.exit"), "");
  ASSERT_TRUE(server_.wait_end());
  EXPECT_FALSE(file_exists(home_.file("monitor.pid")));

  // Without g_restart the watchdog only keeps its heartbeat: it is not told to restart.
  write_ini("");
  int watchdog = start();
  ASSERT_GT(watchdog, 0);
  std::vector<std::string> args = cmdline(watchdog);
  EXPECT_EQ(args.end(), std::find(args.begin(), args.end(), "-restart"));
  EXPECT_NE(args.end(), std::find(args.begin(), args.end(), "-monitor"));
}

}  // namespace
