/*
 * Checks the service layer from two sides. The first tests bind a datagram socket, point
 * NOTIFY_SOCKET at it and compare each datagram with the status record after registering,
 * deferring, stopping or handling a control code. The later ones run install, start, stop and
 * delete with a shell script first in PATH as systemctl, then read the unit file, the script's log
 * and the reason text. Environment variables, the status record and the server handed over are
 * process-wide, so tests set what they depend on and undo it afterwards.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "news/news.h"
#include "runtime/svc.h"
#include "tests/support/zn_test.h"

namespace {

// A datagram socket standing in for systemd's notify socket.
class NotifySocket {
 public:
  // The first byte of an abstract name is a placeholder: it becomes a zero byte in the address and
  // '@' in the environment value. The name must fit in sun_path, since it is copied by its own
  // length.
  explicit NotifySocket(const std::string &name, bool abstract) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, name.data(), name.size());
    env_ = name;
    if (abstract) {
      addr.sun_path[0] = 0;
      env_[0] = '@';
    }
    // Counts exactly the name's bytes, with no terminator. In an abstract address every counted
    // byte belongs to the name, so passing the whole struct would bind a different, zero-padded
    // name.
    socklen_t len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + name.size());
    ok_ = fd_ >= 0 && bind(fd_, (struct sockaddr *)&addr, len) == 0;
    // Bounds next() to five seconds, so a message that was not sent fails the comparison instead
    // of hanging the test.
    struct timeval tv = {5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  const std::string &env() const { return env_; }
  std::string next() {
    char buf[256];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::string("<nothing>") : std::string(buf, (size_t)n);
  }
  // Does not wait, and takes the datagram off the queue if there is one.
  bool empty() {
    char buf[16];
    return recv(fd_, buf, sizeof buf, MSG_DONTWAIT) < 0;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string env_;
};

class SvcNotify : public ::testing::TestWithParam<bool> {
 protected:
  // The variable goes first, so that the registration after it finds no socket to report to.
  void TearDown() override {
    unsetenv("NOTIFY_SOCKET");
    svc_register("zarvonews");  // leaves no handle behind for the next test
  }
  zn_test::TempDir dir_;
};

// Runs each SvcNotify test twice: false gives a socket file and the suffix Path, true an abstract
// name and the suffix Abstract.
INSTANTIATE_TEST_SUITE_P(Sockets, SvcNotify, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "Abstract" : "Path"); });

TEST_P(SvcNotify, RegisterReportsReadyAndStopControlReportsStopping) {
  // An abstract name has no folder to keep it apart from other runs, so the process id makes it
  // distinct; the socket file is already alone in the temporary folder.
  std::string name = GetParam() ? "@zn-notify-" + std::to_string(getpid()) : dir_.file("notify");
  NotifySocket sock(name, GetParam());
  ASSERT_TRUE(sock.ok());
  setenv("NOTIFY_SOCKET", sock.env().c_str(), 1);
  svc_set_server(news_main, news_stop);  // as the program entry does

  EXPECT_EQ(svc_register("zarvonews"), 1);
  EXPECT_EQ(sock.next(), "READY=1");
  EXPECT_EQ(svc_status_now().state, SVC_RUNNING);

  EXPECT_EQ(svc_status_now().check_point, 0);  // only pending states carry one
  EXPECT_EQ(svc_stopping(), 1);
  EXPECT_EQ(sock.next(), "STOPPING=1");
  // Only the step between two reports is fixed, not the starting value: if the first stop report
  // carries 1, the second must carry 2.
  int first = svc_status_now().check_point;
  EXPECT_GT(first, 0);
  EXPECT_EQ(svc_stopping(), 1);
  EXPECT_EQ(sock.next(), "STOPPING=1");
  svc_status_record rec = svc_status_now();
  EXPECT_EQ(rec.state, SVC_STOP_PENDING);
  EXPECT_EQ(rec.check_point, first + 1);
  EXPECT_EQ(rec.wait_hint, 100);
  EXPECT_EQ(rec.type, 16);
  EXPECT_EQ(rec.controls, 5);

  // An interrogation answers running; a shutdown behaves like a stop and raises the stop flag.
  svc_control_handler(SVC_CONTROL_INTERROGATE);
  // Each report has to be read before the next step, because datagrams queue in order and a
  // leftover would be taken for the following one.
  EXPECT_EQ(sock.next(), "READY=1");
  svc_control_handler(SVC_CONTROL_SHUTDOWN);
  EXPECT_EQ(sock.next(), "STOPPING=1");
  EXPECT_EQ(news_stop_requested(), 1);

  // Start and stop themselves are seen by systemd; nothing is sent for them.
  svc_stopped();
  EXPECT_TRUE(sock.empty());
}

// Registration under deferral leaves the state at start pending, and switching the deferral off
// does not report by itself: READY=1 comes from svc_running() alone.
TEST_P(SvcNotify, DeferredRunningSendsNothingAtRegistration) {
  std::string name = GetParam() ? "@zn-defer-" + std::to_string(getpid()) : dir_.file("notify");
  NotifySocket sock(name, GetParam());
  ASSERT_TRUE(sock.ok());
  setenv("NOTIFY_SOCKET", sock.env().c_str(), 1);
  EXPECT_EQ(svc_defer_running(1), 1);
  svc_register("zarvonews");
  svc_defer_running(0);
  EXPECT_EQ(svc_status_now().state, SVC_START_PENDING);
  EXPECT_TRUE(sock.empty());
  EXPECT_EQ(svc_running(), 1);
  EXPECT_EQ(sock.next(), "READY=1");
}

int g_main_argc;
char **g_main_argv;
int g_stop_calls;

int record_main(int argc, char **argv) {
  g_main_argc = argc;
  // Keeps the caller's pointer, so the test can check that svc_main() passes on the same array and
  // not a copy.
  g_main_argv = argv;
  return 42;
}
int record_stop(void) { return ++g_stop_calls; }

// With no server, svc_main() gives -1; with one, it gives the server's own result, 42. An
// interrogation leaves the stop count at 0, while stop and shutdown each add one, making 2.
TEST(Svc, RunsAndStopsOnlyTheServerHandedOver) {
  svc_set_server(nullptr, nullptr);
  char prog[] = "zarvonews";
  char *argv[] = {prog, nullptr};
  EXPECT_EQ(svc_main(1, argv), -1);
  svc_control_handler(SVC_CONTROL_STOP);  // nothing to stop: only the report

  svc_set_server(record_main, record_stop);
  EXPECT_EQ(svc_main(1, argv), 42);
  EXPECT_EQ(g_main_argc, 1);
  EXPECT_EQ(g_main_argv, argv);
  svc_control_handler(SVC_CONTROL_INTERROGATE);
  EXPECT_EQ(g_stop_calls, 0);
  svc_control_handler(SVC_CONTROL_STOP);
  svc_control_handler(SVC_CONTROL_SHUTDOWN);
  EXPECT_EQ(g_stop_calls, 2);
  // Takes the recorder away again, so control codes handled in later tests do not reach
  // record_stop().
  svc_set_server(nullptr, nullptr);
}

// The socket is bound but not named in the environment, so its silence shows that nothing was
// sent. The 0 results mean no report went out, yet the state still moves from running to stop
// pending.
TEST(Svc, WithoutNotifySocketReportsOnlyFillTheRecord) {
  zn_test::TempDir dir;
  NotifySocket sock(dir.file("notify"), false);
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(svc_register("/usr/sbin/zarvonews"), 0);
  EXPECT_EQ(svc_status_now().state, SVC_RUNNING);
  EXPECT_EQ(svc_stopping(), 0);
  EXPECT_EQ(svc_status_now().state, SVC_STOP_PENDING);
  EXPECT_TRUE(sock.empty());
}

TEST(Svc, ErrorTextIsOneShortLine) {
  EXPECT_STREQ(svc_error_text(ENOENT), "No such file or directory");
  // A number with no known error text must still give a bounded string.
  EXPECT_LE(strlen(svc_error_text(123456)), 100u);
  EXPECT_EQ(strchr(svc_error_text(EACCES), '\n'), nullptr);
}

// The service operations, run against a systemctl stand-in that records its arguments and keeps
// the unit's "active" state in a file.
class SvcOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string at once, because the setenv() below may invalidate the pointer from
    // getenv().
    const char *path = getenv("PATH");
    old_path_ = path ? path : "";
    mkdir(dir_.file("bin").c_str(), 0700);
    mkdir(dir_.file("units").c_str(), 0700);
    mkdir(dir_.file("empty").c_str(), 0700);
    // The script uses relative names, so it works only while the working directory is dir_. It
    // logs its arguments before anything else, so failing calls are logged too. A file fail_VERB
    // makes that verb exit with 1, and the file active decides whether is-active gives 0 or 3.
    zn_test::write_file(dir_.file("bin/systemctl"),
                        "#!/bin/sh\n"
                        "echo \"$*\" >> systemctl.log\n"
                        "[ -f \"fail_$1\" ] && exit 1\n"
                        "case \"$1\" in\n"
                        "  is-active) [ -f active ] && exit 0; exit 3;;\n"
                        "  start) : > active;;\n"
                        "  stop) rm -f active;;\n"
                        "esac\n"
                        "exit 0\n");
    chmod(dir_.file("bin/systemctl").c_str(), 0700);
    setenv("PATH", (dir_.file("bin") + ":/usr/bin:/bin").c_str(), 1);
    setenv("ZN_SYSTEMD_UNIT_DIR", dir_.file("units").c_str(), 1);
    setenv("ZN_DATA_DIR", ZN_SOURCE_DIR "/data", 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("ZN_SYSTEMD_UNIT_DIR");
    unsetenv("ZN_DATA_DIR");
  }
  // Reading also deletes the log, so each call returns just the commands since the previous one.
  // Tests also call it merely to drop the commands of their setup.
  std::string calls() {
    std::string s = zn_test::read_file(dir_.file("systemctl.log"));
    unlink(dir_.file("systemctl.log").c_str());
    return s;
  }
  std::string unit() { return zn_test::read_file(dir_.file("units/zn-test.service")); }
  int install(const char *path = "/opt/zn/zarvonews", const char *display = "Zarvo News") {
    return svc_install("zn-test", path, display, reason_, sizeof reason_);
  }

  zn_test::TempDir dir_;
  std::string old_path_;
  char reason_[300] = {};
};

TEST_F(SvcOps, InstallWritesTheUnitAndEnablesIt) {
  ASSERT_EQ(install(), 1) << reason_;
  EXPECT_STREQ(reason_, "");
  std::string text = unit();
  EXPECT_NE(text.find("Description=Zarvo News\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ExecStart=\"/opt/zn/zarvonews\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Type=notify\n"), std::string::npos) << text;
  for (const char *line : {"Restart=on-failure\n", "NoNewPrivileges=yes\n", "PrivateTmp=yes\n",
                           "ProtectSystem=full\n", "ProtectHome=yes\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  // None of the arguments contains '@', so one found here would be template text left unfilled or
  // other stray content.
  EXPECT_EQ(text.find('@'), std::string::npos) << text;
  struct stat st;
  ASSERT_EQ(stat(dir_.file("units/zn-test.service").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The reload comes before enable, so that systemd has read the new unit file by then.
  EXPECT_EQ(calls(), "daemon-reload\nenable zn-test.service\n");
  EXPECT_STREQ(svc_display_name("zn-test"), "Zarvo News");
}

TEST_F(SvcOps, InstallRefusals) {
  ASSERT_EQ(install(), 1);
  calls();
  EXPECT_EQ(install(), 0);
  EXPECT_STREQ(reason_, "Creation of service failed \nService exists\n");

  struct Case {
    const char *name, *path, *display, *reason;
  };
  // Names with a path or a space are refused, as is an empty one. A line end in the display name
  // would add a directive of its own to the unit, and a quote in the path would end the quoted
  // ExecStart value early.
  for (const Case &c : {
           Case{"../evil", "/bin/x", "X", "Creation of service failed \nInvalid name\n"},
           Case{"two words", "/bin/x", "X", "Creation of service failed \nInvalid name\n"},
           Case{"", "/bin/x", "X", "Creation of service failed \nInvalid name\n"},
           Case{"zn-other", "/bin/x", "X\nExecStartPre=/bin/rm", "Creation of service failed \nInvalid Parameter\n"},
           Case{"zn-other", "/bin/x\"y", "X", "Creation of service failed \nInvalid Parameter\n"},
           Case{"zn-other", "", "X", "Creation of service failed \nInvalid Parameter\n"},
       }) {
    EXPECT_EQ(svc_install(c.name, c.path, c.display, reason_, sizeof reason_), 0) << c.name;
    EXPECT_STREQ(reason_, c.reason) << c.name;
  }
  EXPECT_FALSE(zn_test::file_exists(dir_.file("units/zn-other.service")));
  // The log was emptied after the first install, so this covers the duplicate as well: a refusal
  // happens before systemctl is run.
  EXPECT_EQ(calls(), "");
}

TEST_F(SvcOps, BareProgramNameLivesInTheSystemFolder) {
  // Percent signs introduce specifiers in unit files, so 100% is written as 100%% and
  // svc_display_name() has to turn it back.
  ASSERT_EQ(svc_install_plain("zn-test", "zarvonews", "Zarvo 100% News", reason_, sizeof reason_), 1);
  std::string text = unit();
  EXPECT_NE(text.find("ExecStart=\"/usr/sbin/zarvonews\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Description=Zarvo 100%% News\n"), std::string::npos) << text;
  EXPECT_STREQ(svc_display_name("zn-test"), "Zarvo 100% News");
}

TEST_F(SvcOps, ReasonIsCutToTheCallersBuffer) {
  // Twelve bytes hold eleven characters and the terminator, exactly "The missing". The fill with x
  // means the terminator must come from svc_start().
  char small[12];
  memset(small, 'x', sizeof small);
  EXPECT_EQ(svc_start("missing", small, sizeof small), 0);
  EXPECT_EQ(strlen(small), sizeof small - 1);
  EXPECT_EQ(std::string(small), "The missing");
}

TEST_F(SvcOps, StartStopAndTheirStates) {
  EXPECT_EQ(svc_start("zn-test", reason_, sizeof reason_), 0);
  EXPECT_STREQ(reason_, "The zn-test service does not exist locally, cannot start it\n");
  EXPECT_EQ(svc_stop("zn-test"), 0);

  ASSERT_EQ(install(), 1);
  calls();
  EXPECT_EQ(svc_stop("zn-test"), 1);  // not running: stopped at once
  EXPECT_EQ(calls(), "is-active --quiet zn-test.service\n");

  EXPECT_EQ(svc_start("zn-test", reason_, sizeof reason_), 1) << reason_;
  EXPECT_EQ(calls(), "is-active --quiet zn-test.service\nstart zn-test.service\n");
  // Starting a running service counts as a failure, whereas stopping a stopped one above succeeds.
  EXPECT_EQ(svc_start("zn-test", reason_, sizeof reason_), 0);
  EXPECT_STREQ(reason_, "The zn-test service is running already\n");
  calls();

  EXPECT_EQ(svc_stop("zn-test"), 1);
  // The second is-active asks whether the stop took effect; the script has removed the file active
  // by then, so it answers 3.
  EXPECT_EQ(calls(),
            "is-active --quiet zn-test.service\nstop zn-test.service\nis-active --quiet zn-test.service\n");
}

TEST_F(SvcOps, FailuresOfSystemctlAreResultsNotStops) {
  ASSERT_EQ(install(), 1);
  zn_test::write_file(dir_.file("fail_start"), "");
  EXPECT_EQ(svc_start("zn-test", reason_, sizeof reason_), 0);
  EXPECT_STREQ(reason_, "StartService zn-test systemctl start exited with 1\n");

  // Makes the service look running; otherwise svc_stop() would succeed after is-active and never
  // reach the failing stop.
  zn_test::write_file(dir_.file("active"), "");
  zn_test::write_file(dir_.file("fail_stop"), "");
  EXPECT_EQ(svc_stop("zn-test"), 0);

  zn_test::write_file(dir_.file("fail_enable"), "");
  EXPECT_EQ(svc_set_auto("zn-test"), 0);
  // Manual start uses disable, which has no fail file, so it still succeeds.
  EXPECT_EQ(svc_set_manual("zn-test"), 1);
}

TEST_F(SvcOps, StartTypeAndDelete) {
  ASSERT_EQ(install(), 1);
  calls();
  EXPECT_EQ(svc_set_manual("zn-test"), 1);
  EXPECT_EQ(svc_set_auto("zn-test"), 1);
  EXPECT_EQ(calls(), "disable zn-test.service\nenable zn-test.service\n");
  EXPECT_STREQ(svc_display_name("zn-test"), "Zarvo News");  // start type changes keep the name

  EXPECT_EQ(svc_del("zn-test"), 1);
  EXPECT_FALSE(zn_test::file_exists(dir_.file("units/zn-test.service")));
  EXPECT_EQ(calls(), "disable zn-test.service\ndaemon-reload\n");
  EXPECT_EQ(svc_del("zn-test"), 0);
  EXPECT_EQ(svc_set_auto("zn-test"), 0);
  EXPECT_STREQ(svc_display_name("zn-test"), "");
}

// The start reason names systemctl and not the missing unit, so the program is looked for before
// the unit is. A failed install must leave no unit file behind.
TEST_F(SvcOps, WithoutSystemctlEveryOperationFailsWithAReason) {
  setenv("PATH", dir_.file("empty").c_str(), 1);
  EXPECT_EQ(install(), 0);
  EXPECT_NE(std::string(reason_).find("systemctl not found"), std::string::npos) << reason_;
  EXPECT_FALSE(zn_test::file_exists(dir_.file("units/zn-test.service")));
  EXPECT_EQ(svc_start("zn-test", reason_, sizeof reason_), 0);
  EXPECT_NE(std::string(reason_).find("systemctl not found"), std::string::npos) << reason_;
  EXPECT_EQ(svc_stop("zn-test"), 0);
  EXPECT_EQ(svc_del("zn-test"), 0);
  EXPECT_EQ(svc_set_auto("zn-test"), 0);
  EXPECT_EQ(svc_set_manual("zn-test"), 0);
}

// The variable is read again on each call: a value set after the first answer must show in the
// second.
TEST(Svc, UnitFolderFollowsTheEnvironment) {
  unsetenv("ZN_SYSTEMD_UNIT_DIR");
  EXPECT_STREQ(svc_unit_dir(), "/etc/systemd/system");
  setenv("ZN_SYSTEMD_UNIT_DIR", "/tmp/units-here", 1);
  EXPECT_STREQ(svc_unit_dir(), "/tmp/units-here");
  unsetenv("ZN_SYSTEMD_UNIT_DIR");
}

}  // namespace
