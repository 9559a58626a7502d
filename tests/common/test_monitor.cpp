// The watchdog's probe, crash record ring, crash report mail and log rotation, driven in process
// against real loopback listeners, real files and a real mail server (aiosmtpd).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/emsg.h"
#include "common/monitor.h"
#include "runtime/tcplib.h"
#include "tests/news/mail_test_util.h"
#include "tests/support/zn_test.h"

using zn_test::file_exists;
using zn_test::read_file;
using zn_test::write_file;

namespace {

// A loopback listener that greets each client with greeting, or says nothing when it is empty.
class Listener {
 public:
  explicit Listener(std::string greeting) : greeting_(std::move(greeting)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, so the kernel picks a free port and getsockname below reads back which
    // one.
    bind(fd_, (sockaddr *)&a, sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, (sockaddr *)&a, &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket is listening and the port is known. A client may connect as
    // soon as the constructor returns, because the backlog holds it until accept runs.
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The way out of the loop: the destructor shuts the socket down and accept4 then fails.
        if (c < 0) return;
        accepted_++;
        if (!greeting_.empty()) (void)!write(c, greeting_.data(), greeting_.size());
        // Kept open on purpose. Closing it would show a silent listener's client an end of stream
        // instead of making it wait.
        held_.push_back(c);
      }
    });
  }
  // The order matters: shutdown wakes the thread blocked in accept4, join waits for it to finish,
  // and after that held_ can be read without a lock because nobody appends to it any more.
  ~Listener() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int c : held_) close(c);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  std::string greeting_;
  int fd_ = -1;
  int port_ = 0;
  // Raised by the accept thread and read by the test thread, hence atomic.
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

// A port nothing listens on.
int closed_port() {
  // The port is read for the return value before gone is destroyed, so the caller gets a number
  // whose socket has just been closed.
  Listener gone("");
  return gone.port();
}

// Sets both the access time and the modification time to the given number of seconds before now,
// so a test can age a log without waiting.
void backdate(const std::string &path, int seconds) {
  struct timeval tv[2];
  gettimeofday(&tv[0], nullptr);
  tv[0].tv_sec -= seconds;
  tv[1] = tv[0];
  utimes(path.c_str(), tv);
}

class Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp_init(imsg);
    // The test's own messages go to mon.log. Writing them to news.log would renew the very file
    // whose age decides about a restart.
    emsg_set_log_path(dir_.file("mon.log").c_str());
    // The name leads to zarvonews.pid and zarvonews_crash.log in the tests below; the version and
    // build date come back in the head of each crash record.
    monitor_set_name("zarvonews");
    monitor_set_version("2.0a-13");
    monitor_set_build_date("Apr 16 2008 10:30:43");
    monitor_set_check_port(119);
  }
  void TearDown() override { emsg_set_log_path(""); }
  std::string log() {
    emsg_flush_all();
    return read_file(dir_.file("mon.log"));
  }
  zn_test::TempDir dir_;
};

TEST_F(Monitor, ProbeRoundsPassOnlyWhenEveryEntryGreets) {
  Listener a("200 first ready\r\n"), b("200 second ready\r\n");
  std::string pa = std::to_string(a.port()), pb = std::to_string(b.port());
  int gone = closed_port();
  // A failed round returns 0 only with a pid file present and a main log that has been quiet for
  // over a minute. Both are set up here, so the 0 results below come from the probe.
  write_file(dir_.file("zarvonews.pid"), "1\n");
  write_file(dir_.file("news.log"), "old\n");
  backdate(dir_.file("news.log"), 120);
  struct Case {
    std::string scan;
    int want;
  } cases[] = {
      {pa, 1},                                          // a bare port is 127.0.0.1:port
      {"127.0.0.1:" + pa + "," + pb, 1},                // both entries must answer
      {pa + ", " + std::to_string(gone), 0},            // one silent entry fails the round
      {"127.0.0.1:" + std::to_string(gone), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.scan);
    EXPECT_EQ(c.want, monitor_open(c.scan.c_str()));
  }
  std::string l = log();
  EXPECT_NE(std::string::npos, l.find("Responded (200 second ready) \n")) << l;
  EXPECT_NE(std::string::npos, l.find("Could not open link again " + pa + ", " + std::to_string(gone) + ":119 3 ")) << l;
  EXPECT_NE(std::string::npos, l.find("Log file is ")) << l;
}

// The port is closed throughout, so each probe that runs fails, and the result depends on the
// files alone. A log 59 seconds old still holds the restart back with 1, one of 61 seconds lets it
// through with 0.
TEST_F(Monitor, AFreshMainLogOrAGonePidFileKeepsTheServerFromARestart) {
  std::string gone = "127.0.0.1:" + std::to_string(closed_port());
  write_file(dir_.file("zarvonews.pid"), "1\n");
  write_file(dir_.file("news.log"), "written now\n");
  EXPECT_EQ(1, monitor_open(gone.c_str()));
  EXPECT_NE(std::string::npos, log().find("Found main log has been modified recently, so not restarting yet (news.log) "));
  backdate(dir_.file("news.log"), 59);
  EXPECT_EQ(1, monitor_open(gone.c_str()));
  backdate(dir_.file("news.log"), 61);
  EXPECT_EQ(0, monitor_open(gone.c_str()));
  unlink(dir_.file("zarvonews.pid").c_str());
  // The length of the log so far is where the next search starts, so check_host lines of the
  // earlier rounds do not count.
  std::string before = log();
  EXPECT_EQ(1, monitor_open(gone.c_str()));
  EXPECT_EQ(std::string::npos, log().find("check_host", before.size())) << "no probe without a pid file";
}

TEST_F(Monitor, AProbeGivesUpOnASilentServerAfterTenSeconds) {
  Listener silent("");
  // check_host is given no sizes, so both buffers must have the full MONITOR_TEXT_SIZE.
  char greeting[MONITOR_TEXT_SIZE], error[MONITOR_TEXT_SIZE];
  std::string addr = "127.0.0.1:" + std::to_string(silent.port());
  // A steady clock, so that a change of the system time cannot distort the measured wait.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, check_host(addr.c_str(), 1, greeting, error));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Shows that the connection was made, so the time was spent waiting for the greeting and not on
  // connecting. The bounds of 9 and 15 seconds leave room around the ten.
  EXPECT_EQ(1, silent.accepted());
  EXPECT_GE(took, 9.0);
  EXPECT_LT(took, 15.0);
  EXPECT_NE(std::string::npos, log().find("Could not read link, attempt #1. "));
}

// Records are crash1.log to crash9.log. The first missing number is written and the one after it
// removed, with 9 wrapping to 1. With 1, 2 and 3 present, 4 is written and 5 cleared; with 1 to 8
// present, 9 is written and 1 removed. When all nine exist, 1 is overwritten and 2 becomes the gap
// that the next record fills.
TEST_F(Monitor, TheRingKeepsOneGap) {
  struct Case {
    std::vector<int> present;
    int written;
    int removed;
  } cases[] = {
      {{}, 1, 2},
      {{1, 2, 3}, 4, 5},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, 1, 2},
      {{2, 3, 4, 5, 6, 7, 8, 9}, 1, 2},
      {{1, 2, 3, 4, 5, 6, 7, 8}, 9, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.written);
    // Clears all nine names, so that a case starts with just the files it lists.
    for (int i = 1; i <= 9; i++) unlink(dir_.file("crash" + std::to_string(i) + ".log").c_str());
    for (int i : c.present) write_file(dir_.file("crash" + std::to_string(i) + ".log"), "old record\n");
    char name[64];
    ASSERT_EQ(1, monitor_crash_record(name, (int)sizeof name));
    EXPECT_EQ("crash" + std::to_string(c.written) + ".log", std::string(name));
    // Found at position 0, so a record that reuses a name replaces the old text rather than being
    // added behind it.
    EXPECT_EQ(0u, read_file(dir_.file(name)).find("    Version 2.0a-13, built Apr 16 2008 10:30:43\r\n    Platform Linux\r\n"));
    EXPECT_FALSE(file_exists(dir_.file("crash" + std::to_string(c.removed) + ".log")));
    for (int i : c.present) {
      // The records that are neither written nor removed must survive.
      bool kept = i != c.written && i != c.removed;
      if (kept) {
        EXPECT_TRUE(file_exists(dir_.file("crash" + std::to_string(i) + ".log")));
      }
    }
  }
}

TEST_F(Monitor, TheRecordHoldsTheTailsFromAWholeLine) {
  std::string big;
  for (int i = 0; i < 5000; i++) big += "startstop line " + std::to_string(i) + "\n";
  write_file(dir_.file("startstop.log"), big);
  write_file(dir_.file("zarvonews_crash.log"), "the main log\n");
  char name[64];
  ASSERT_EQ(1, monitor_crash_record(name, (int)sizeof name));
  std::string rec = read_file(dir_.file(name));
  EXPECT_NE(std::string::npos, rec.find("-----------------------------------------\n"));
  EXPECT_NE(std::string::npos, rec.find("\n----------------- WRITING FILE zarvonews_crash.log ----------------\nthe main log\n"));
  size_t head = rec.find("\n----------------- WRITING FILE startstop.log ----------------\n");
  ASSERT_NE(std::string::npos, head);
  // The offset just behind the heading, where the copied tail begins; the 15 compared characters
  // are the fixed start of each line.
  size_t first = head + strlen("\n----------------- WRITING FILE startstop.log ----------------\n");
  EXPECT_EQ(0u, rec.compare(first, 15, "startstop line "));  // a whole line
  EXPECT_NE(std::string::npos, rec.find("startstop line 4999\n"));
  EXPECT_EQ(std::string::npos, rec.find("startstop line 100\n"));  // only the last 30,000 bytes
  // A file that cannot be opened leaves a note in the record and does not make the call fail.
  EXPECT_NE(std::string::npos, rec.find("\n----  Cound not append file (news.err) No such file or directory\n\n"));
}

TEST_F(Monitor, TheReportIsMailedThroughTheSinkAndTheLogsRotate) {
  if (!zn_mail_test::sink_installed()) GTEST_SKIP() << "aiosmtpd is not installed (scripts/setup-deps)";
  zn_mail_test::Sink sink;
  ASSERT_TRUE(sink.start(dir_.file("sink")));
  // Longer than the 500 characters that the mail lets through in one run, as the checks for 500
  // and 501 show.
  std::string long_line(700, 'y');
  write_file(dir_.file("zarvonews_crash.log"), "crash head\n.dotted line\n" + long_line + "\n");
  write_file(dir_.file("trace.log"), "trace now\n");
  write_file(dir_.file("trace2.log"), "trace before\n");
  write_file(dir_.file("mutex2.log"), "mutex two\n");
  write_file(dir_.file("mutex3.log"), "mutex three\n");
  std::string smtp = "127.0.0.1:" + std::to_string(sink.port());
  // Both a comma and a tab separate recipients. Each one gets its own envelope entry, while the To
  // header repeats the text as it was given.
  ASSERT_EQ(1, monitor_report(smtp.c_str(), "ops@example.test, second@example.test\tthird@example.test"));
  ASSERT_TRUE(sink.wait_for(1));
  std::string m = sink.messages()[0];
  // The sender and the HELO name carry the recipients' domain, the one place in this setup where
  // that name occurs.
  EXPECT_NE(std::string::npos, m.find("X-Sink-From: postmaster@example.test\r\n")) << m;
  EXPECT_NE(std::string::npos, m.find("X-Sink-To: ops@example.test\r\nX-Sink-To: second@example.test\r\nX-Sink-To: third@example.test\r\n")) << m;
  EXPECT_NE(std::string::npos, m.find("X-Sink-Helo: example.test\r\n")) << m;
  EXPECT_NE(std::string::npos, m.find("Subject: zarvonews Restarting Server 1 times so far\r\n")) << m;
  EXPECT_NE(std::string::npos, m.find("To: ops@example.test, second@example.test\tthird@example.test\r\n")) << m;
  EXPECT_NE(std::string::npos, m.find("    Platform Linux\r\n")) << m;
  EXPECT_NE(std::string::npos, m.find("-------------- Attaching part of (zarvonews_crash.log) ----------\r\ncrash head\r\n")) << m;
  // The dot reaches the reader as it stood: doubled once on the wire, undone by the server.
  EXPECT_NE(std::string::npos, m.find("\r\n.dotted line\r\n")) << m;
  EXPECT_EQ(std::string::npos, m.find("..dotted line")) << m;
  EXPECT_NE(std::string::npos, m.find("\r\n" + std::string(500, 'y') + "\r\n")) << m;
  EXPECT_EQ(std::string::npos, m.find(std::string(501, 'y'))) << m;
  EXPECT_NE(std::string::npos, m.find("-------------- Attaching part of (trace.log) ----------\r\ntrace now\r\n")) << m;
  EXPECT_EQ(std::string::npos, m.find("Attaching part of (news.err)")) << "a missing file is skipped";
  // Rotated by rename: the second names hold the newer text.
  EXPECT_EQ("trace now\n", read_file(dir_.file("trace2.log")));
  EXPECT_FALSE(file_exists(dir_.file("trace.log")));
  // mutex3.log has to move to mutex4.log before mutex2.log takes its name; the other order would
  // lose the text of the third file.
  EXPECT_EQ("mutex two\n", read_file(dir_.file("mutex3.log")));
  EXPECT_EQ("mutex three\n", read_file(dir_.file("mutex4.log")));
  // The report writes a crash record as well, and with an empty ring that is number 1.
  EXPECT_TRUE(file_exists(dir_.file("crash1.log")));
  EXPECT_NE(std::string::npos, log().find("report: Email report successfully sent to (ops@example.test"));
  // The count goes on in the subject.
  ASSERT_EQ(1, monitor_report(smtp.c_str(), "ops@example.test"));
  ASSERT_TRUE(sink.wait_for(2));
  // The count outlives a call. It must stand at zero when this test begins, so a report sent
  // earlier in the same process would shift both subjects.
  EXPECT_NE(std::string::npos, sink.messages()[1].find("Subject: zarvonews Restarting Server 2 times so far\r\n"));
}

// Needs no fixture, as the result depends on the string alone. An empty text, an entry without a
// port and a port of 0 all give 119; entries after the first comma are ignored and blanks around
// the number are skipped.
TEST(MonitorPort, TheFirstListenerEntryGivesTheCheckPort) {
  struct Case {
    const char *ports;
    int port;
  } cases[] = {
      {"", 119},        {"1119", 1119},          {"127.0.0.1:1119,563", 1119}, {"127.0.0.1", 119},
      {"news.example.test:2119", 2119}, {"0", 119}, {" 563 , 119", 563},
  };
  for (const Case &c : cases) EXPECT_EQ(c.port, monitor_port_of(c.ports)) << c.ports;
}

// The lines go to startstop.log, not to the log that the fixture reads. Both are found after two
// calls, so the second call adds to the file instead of replacing it.
TEST_F(Monitor, LockupLinesNameTheWordAndTheSeconds) {
  monitor_lockup_line("normal", 7);
  monitor_lockup_line("disk", 7);
  std::string ss = read_file(dir_.file("startstop.log"));
  EXPECT_NE(std::string::npos, ss.find(" Monitor detected system lockup (normal) for 7 seconds - this means the lockup was not internal to zarvomail\n")) << ss;
  EXPECT_NE(std::string::npos, ss.find(" Monitor detected system lockup (disk) for 7 seconds - this means the lockup was not internal to zarvomail\n")) << ss;
}

}  // namespace
