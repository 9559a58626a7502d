// The housekeeping clock driven with given times, the nightly rule across hours and days, the
// free-space state, warning mails to a mail sink on 127.0.0.1, the pause and the status files.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "news/news_hooks.h"
#include "news/link/nthread.h"
#include "news/server/news_idle.h"
#include "news/settings/nini.h"
#include "news/store/db.h"
#include "news/store/xhash.h"
#include "news/store/xover.h"
#include "runtime/emsg.h"
#include "runtime/mutex.h"
#include "runtime/vini.h"
#include "tests/runtime/smtp_sink.h"
#include "tests/support/zn_settings.h"
#include "tests/support/zn_test.h"

namespace {

using zn_test::read_file;
using zn_test::write_file;

// Any number of SMTP sessions; subjects() and bodies() give each message's Subject text and data.
class MailSink : public loopback_test::SmtpSink {
 public:
  // The sink listens as soon as it is built, so a test can put sink.address() into the settings it
  // loads next.
  MailSink() { start(); }
  std::vector<std::string> subjects() {
    std::vector<std::string> out;
    for (const Mail &m : mails()) out.push_back(loopback_test::mail_subject(m.data));
    return out;
  }
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    for (const Mail &m : mails()) out.push_back(m.data);
    return out;
  }
};

// Atomic because the nightly hook runs off the test's thread: held_expire can block while the test
// goes on and reads these counts. They are global and outlast a test, so SetUp sets them back to
// zero.
std::atomic<int> g_one, g_ten, g_sixty, g_halfhour, g_nightly, g_rotated;
int count_one() { return ++g_one; }
int count_ten() { return ++g_ten; }
int count_sixty() { return ++g_sixty; }
int count_halfhour() { return ++g_halfhour; }
int count_nightly() { return ++g_nightly; }
int count_rotated() { return ++g_rotated; }

// Local time of a day in a fixed month.
time_t at(int mday, int hour, int minute = 0) {
  // Zero-based month 2 is March and the year counts from 1900, so at(11, 1, 30) is 01:30 local
  // time on 11 March 2026. The -1 lets mktime work out whether daylight saving applies on that
  // day.
  struct tm tm {};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = mday;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// Puts counting functions in place of the real housekeeping work, so a test sees which blocks ran
// by comparing counts. Each test gets its own temporary home, while the hooks, settings and clock
// belong to the process and are set up and taken down around it.
class Idle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mutex_init(); }
  void SetUp() override {
    ASSERT_EQ(1, emsg_set_log_path(dir_.file("news.log").c_str()));
    emsg_set_flush(1);
    zn_settings::up(dir_.file("zarvonews.ini"));
    news_hooks hooks{};
    // One hook stands for each interval: pull_log_flush for the 1 second block, feed_idle for 10
    // seconds, pull_idle for 60, postlimit_halve for the half hour and idx_expire_all for the
    // nightly run. today_rotate counts nightly requests, including one made while a run is going.
    hooks.pull_log_flush = count_one;
    hooks.feed_idle = count_ten;
    hooks.pull_idle = count_sixty;
    hooks.postlimit_halve = count_halfhour;
    hooks.idx_expire_all = count_nightly;
    hooks.today_rotate = count_rotated;
    news_hooks_set(&hooks);
    news_idle_plug();
    g_one = g_ten = g_sixty = g_halfhour = g_nightly = g_rotated = 0;
    // Makes the clock forget the times an earlier test gave it; the tests rely on their first
    // news_idle_at call running every timed block.
    news_idle_reset();
    load("");
  }
  void TearDown() override {
    // A nightly run still going uses the hooks and settings that the next lines take away, so its
    // end is awaited first.
    ASSERT_TRUE(zn_test::wait_until([] { return !news_nightly_running(); }));
    db_forget();
    news_hooks_set(nullptr);
    zn_settings::down();
  }
  // Rewrites the whole settings file and applies it, so a call must repeat any extra line it still
  // needs, as the space test does with g_manager_smtp. Extra lines land inside global_settings and
  // need their own leading tab and line end.
  void load(const std::string &extra) {
    ASSERT_TRUE(write_file(dir_.file("zarvonews.ini"), "global_settings\n\tg_home \"" + dir_.path() +
                                                           "\"\n\tg_log_flush true\n\tg_manager news@example.org\n" +
                                                           extra));
    ASSERT_EQ(1, nini_apply());
  }
  int log_count(const std::string &text) {
    // Lines still buffered would be missed by reading the file, so they are flushed first. The
    // search then moves on by the length of the text, which therefore must not be empty.
    emsg_flush_all();
    std::string log = read_file(dir_.file("news.log"));
    int n = 0;
    for (size_t p = 0; (p = log.find(text, p)) != std::string::npos; p += text.size()) n++;
    return n;
  }
  zn_test::TempDir dir_;
};

TEST_F(Idle, TimedBlocksRunOnTheirOwnClock) {
  time_t t0 = at(10, 12);
  // Counts are running totals. A block runs when more than its interval has passed since its own
  // last run: at +10 the 1 second block last ran at +2 and runs again, while at +11 it last ran at
  // +10 and stays at 3. The 10 second block last ran at 0, so +11 is its second run.
  struct {
    int offset;
    int one, ten, sixty, halfhour;
  } steps[] = {
      {0, 1, 1, 1, 1},     // the first call runs every block
      {1, 1, 1, 1, 1},     // not more than a second later
      {2, 2, 1, 1, 1},
      {10, 3, 1, 1, 1},    // ten seconds is not more than ten
      {11, 3, 2, 1, 1},    // and one second after the last 1-second run
      {61, 4, 3, 2, 1},
      {1801, 5, 4, 3, 2},
  };
  for (auto &s : steps) {
    news_idle_at(t0 + s.offset);
    EXPECT_EQ(s.one, g_one.load()) << "at +" << s.offset;
    EXPECT_EQ(s.ten, g_ten.load()) << "at +" << s.offset;
    EXPECT_EQ(s.sixty, g_sixty.load()) << "at +" << s.offset;
    EXPECT_EQ(s.halfhour, g_halfhour.load()) << "at +" << s.offset;
  }
  EXPECT_TRUE(zn_test::file_exists(dir_.file("status.rec")));
}

// Overview lines a feed queued are written out by the first 10 second tick that finds the queue
// as the one before left it, and not while lines keep coming.
TEST_F(Idle, QuietOverviewQueueIsWrittenOut) {
  ASSERT_EQ(1, xover_init((dir_.path() + "/xover").c_str()));
  const int gid = 7;
  int next = 1;
  // next is shared by all steps, so article numbers run on without a gap: the steps queue 3, 1, 2
  // and 2 lines, numbered 1 to 8, and next ends at 9.
  auto add = [&](int lines) {
    for (int i = 0; i < lines; i++, next++) {
      std::string l = std::to_string(next) + "\tq\t\t\t\t\t\t\t\r\n";
      ASSERT_EQ(1, xover_queue_add(gid, next, l.data(), (int)l.size()));
    }
  };
  time_t t0 = at(10, 12);
  // At +44 the queue holds 2 where the tick at +33 left 0, so it is kept. +50 is only 6 seconds
  // later and no tick; at +55 the queue still holds the 2 seen at +44 and is written out.
  struct {
    int offset;
    int lines;   // queued just before the call
    int queued;  // after it
  } steps[] = {
      {0, 3, 3},   // the first tick sees the queue first
      {5, 0, 3},   // not a 10 second tick
      {11, 1, 4},  // a line came since the last tick
      {22, 2, 6},
      {33, 0, 0},  // none came: written out
      {44, 2, 2},
      {50, 0, 2},
      {55, 0, 0},
      {66, 0, 0},
  };
  for (auto &s : steps) {
    add(s.lines);
    news_idle_at(t0 + s.offset);
    EXPECT_EQ(s.queued, xover_queued()) << "at +" << s.offset;
  }
  // An empty queue alone could also mean lost lines, so each number queued is looked up in the
  // group's index.
  for (int n = 1; n < next; n++) EXPECT_EQ(1, xhash_has(gid, n)) << n;
  xover_close();
}

TEST_F(Idle, NightlyRunOncePerLaterDayAboveTheHour) {
  struct {
    const char *hour;  // g_expire_hour
    time_t now;
    int runs;          // nightly runs so far
  } steps[] = {
      {"", at(10, 10), 0},    // never on the starting day
      {"", at(10, 23), 0},
      {"", at(11, 1, 30), 0},  // blank: 1, and 01:30 is not above it
      {"", at(11, 2), 1},
      {"", at(11, 3), 1},      // once a day
      {"23", at(12, 23, 59), 1},  // 23 never starts one
      {"5", at(13, 5), 1},
      {"5", at(13, 6), 2},
  };
  // Matches no row's hour, so the first row loads its settings too; later rows reload only when
  // the hour changes.
  std::string hour = "-";
  for (auto &s : steps) {
    if (hour != s.hour) {
      hour = s.hour;
      load(*s.hour ? std::string("\tg_expire_hour ") + s.hour + "\n" : "");
    }
    news_idle_at(s.now);
    // The run goes on after news_idle_at returns. Waiting makes the counts final and keeps the
    // next row from meeting a run still in progress, which would rotate the log without expiring.
    ASSERT_TRUE(zn_test::wait_until([] { return !news_nightly_running(); }));
    EXPECT_EQ(s.runs, g_nightly.load()) << "hour " << s.hour << " at " << s.now;
    EXPECT_EQ(s.runs, g_rotated.load());
  }
  char text[NEWS_TEXT_SIZE];
  std::string expire = news_expire_text(text);
  EXPECT_NE(std::string::npos, expire.find("Expire \tStarted: ")) << expire;
  EXPECT_NE(std::string::npos, expire.find("(Not currently running)")) << expire;
  EXPECT_NE(std::string::npos, expire.find("\tStatus: Finished")) << expire;
  EXPECT_TRUE(zn_test::file_exists(dir_.file("status.report")));
  EXPECT_NE(std::string::npos, read_file(dir_.file("status.daily")).find("Expire \tStarted: "));
}

std::atomic<bool> g_hold{false};
int held_expire() {
  // Counted before the hold, so the test can tell that the run has started and is held inside this
  // hook.
  ++g_nightly;
  while (g_hold.load()) usleep(1000);
  return 1;
}

TEST_F(Idle, SecondNightlyRequestOnlyRotatesTheSessionLog) {
  // Starts from the hooks SetUp installed and changes one, so rotations are still counted.
  news_hooks hooks = *news_hooks_get();
  hooks.idx_expire_all = held_expire;
  news_hooks_set(&hooks);
  g_hold = true;
  EXPECT_EQ(1, news_start_nightly());
  // Without this wait the second request could come before the first run has reached the hook.
  ASSERT_TRUE(zn_test::wait_until([] { return g_nightly.load() == 1; }));
  EXPECT_EQ(1, news_nightly_running());
  EXPECT_EQ(1, news_start_nightly());
  // Read without waiting, so the second request must have rotated by the time it returns. It also
  // returns 1, and the count of 1 after the release shows that it started no second expire.
  EXPECT_EQ(2, g_rotated.load());
  g_hold = false;
  ASSERT_TRUE(zn_test::wait_until([] { return !news_nightly_running(); }));
  EXPECT_EQ(1, g_nightly.load());
}

TEST_F(Idle, SpaceShortageWarnsOncePerChange) {
  MailSink sink;
  load("\tg_manager_smtp \"" + sink.address() + "\"\n\tg_work_min 100000000gb\n");
  // No disk has 100000000gb free, so that minimum forces a shortage, while 1k is easily met. The
  // subjects listed are all those received so far, not just the row's own.
  struct {
    const char *min;
    int paused;
    std::vector<std::string> subjects;
  } steps[] = {
      {"100000000gb", 1, {"FAULT: Path (" + dir_.path() + ") only"}},
      {"100000000gb", 1, {"FAULT: Path (" + dir_.path() + ") only"}},  // no second mail
      {"1k", 0, {"FAULT: Path (" + dir_.path() + ") only", "Disk space is now ok again"}},
      {"1k", 0, {"FAULT: Path (" + dir_.path() + ") only", "Disk space is now ok again"}},
  };
  for (auto &s : steps) {
    load("\tg_manager_smtp \"" + sink.address() + "\"\n\tg_work_min " + s.min + "\n");
    // Overwrites the pause left by the row before, so the answer below comes from this row's disk
    // check.
    news_pause("", 0);
    news_disk_check();
    // Rows that expect no new mail pass this wait at once; the exact count after it is what
    // catches an extra one.
    ASSERT_TRUE(zn_test::wait_until([&] { return sink.subjects().size() >= s.subjects.size(); }));
    std::vector<std::string> got = sink.subjects();
    ASSERT_EQ(s.subjects.size(), got.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(0u, got[i].find(s.subjects[i])) << got[i];
    char text[NEWS_TEXT_SIZE];
    EXPECT_EQ(s.paused, news_paused(text));
  }
}

TEST_F(Idle, TenWarningsAnHourThenOneLogLine) {
  MailSink sink;
  load("\tg_manager_smtp \"" + sink.address() + "\"\n");
  // Warnings 0 to 9 are mailed and the eleventh, number 10, only leads to the log line.
  for (int i = 0; i < 11; i++) news_warn("warning %d\r\nsecond line", i);
  EXPECT_EQ(1, log_count("Sent ten emails in an hour so not sending any more\n"));
  ASSERT_TRUE(zn_test::wait_until([&] { return sink.subjects().size() >= 10; }));
  std::vector<std::string> got = sink.subjects();
  ASSERT_EQ(10u, got.size());
  EXPECT_EQ("warning 0", got[0]) << "the subject stops at the line end";
  EXPECT_NE(std::string::npos, sink.bodies()[0].find("warning 0\r\nsecond line\r\n"));
  EXPECT_NE(std::string::npos, sink.bodies()[0].find("Warning from news server ("));
  // Mailed files count apart from warnings.
  write_file(dir_.file("f.txt"), "one\r\ntwo\n");
  // The hour's ten warnings are used up by now, yet this mail still goes out, as the eleventh. The
  // file's second line ends in a bare LF and must arrive with CR LF.
  news_mail_file("A file", dir_.file("f.txt").c_str());
  ASSERT_TRUE(zn_test::wait_until([&] { return sink.subjects().size() >= 11; }));
  EXPECT_EQ("A file", sink.subjects()[10]);
  EXPECT_NE(std::string::npos, sink.bodies()[10].find("one\r\ntwo\r\n"));
}

// A warning that fits its 999 characters goes out whole; a longer one is cut to 900.
TEST_F(Idle, WarningsAreCutOnlyWhenTheyDoNotFit) {
  MailSink sink;
  load("\tg_manager_smtp \"" + sink.address() + "\"\n");
  news_warn("%s", std::string(999, 'w').c_str());
  news_warn("%s", std::string(1000, 'v').c_str());
  ASSERT_TRUE(zn_test::wait_until([&] { return sink.bodies().size() >= 2; }));
  // The bodies are joined so that the checks don't depend on which mail arrived first.
  std::string all;
  for (const std::string &body : sink.bodies()) all += body;
  EXPECT_NE(std::string::npos, all.find(std::string(999, 'w')));
  // 900 characters followed by a line end, together with no run of 901, pins the cut at exactly
  // 900.
  EXPECT_NE(std::string::npos, all.find(std::string(900, 'v') + "\r\n"));
  EXPECT_EQ(std::string::npos, all.find(std::string(901, 'v')));
}

TEST_F(Idle, StatusFilesRotatePastAMillionBytes) {
  write_file(dir_.file("status.rec"), std::string(1000000, 'x'));
  write_file(dir_.file("status2.rec"), "older");
  news_status_rec();
  // 1,000,000 bytes plus a report is past the limit: the file replaces the older second copy.
  EXPECT_FALSE(zn_test::file_exists(dir_.file("status.rec")));
  std::string second = read_file(dir_.file("status2.rec"));
  EXPECT_EQ(std::string::npos, second.find("older"));
  // Searching from offset 1000000 finds only a report written after the old content, so the report
  // was appended before the file was moved.
  EXPECT_NE(std::string::npos, second.find("Expire \tStarted: ", 1000000));
  write_file(dir_.file("status.rec"), "small");
  news_status_rec();
  std::string rec = read_file(dir_.file("status.rec"));
  EXPECT_EQ(0u, rec.find("small")) << "below the limit the report is appended";
  EXPECT_NE(std::string::npos, rec.find("Expire \tStarted: "));
}

TEST_F(Idle, PauseHoldsItsTextUntilItExpires) {
  char text[NEWS_TEXT_SIZE];
  news_pause("checkbuckets", 60);
  EXPECT_EQ(1, news_paused(text));
  EXPECT_STREQ("checkbuckets", text);
  // A negative time is over at once: it replaces the 60 second pause, and the text buffer comes
  // back empty rather than keeping its old words.
  news_pause("over", -1);
  EXPECT_EQ(0, news_paused(text));
  EXPECT_STREQ("", text);
  EXPECT_EQ(0, news_paused(nullptr));
}

}  // namespace
