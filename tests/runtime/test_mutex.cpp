// Lock kinds: recursion, wait slices and limits, slow-wait and long-hold texts, the crash dump.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/emsg.h"
#include "runtime/ex_auth.h"
#include "runtime/lib_abort.h"
#include "runtime/mutex.h"
#include "tests/support/zn_death.h"
#include "tests/support/zn_test.h"

namespace {

using clk = std::chrono::steady_clock;

double seconds_since(clk::time_point t) {
  return std::chrono::duration<double>(clk::now() - t).count();
}

class Mutex : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mutex_init();
    mutex_set_timeout(180);
  }
};

std::string holder(int kind) {
  char out[MUTEX_TEXT_SIZE];
  return mutex_holder_text(kind, out);
}

std::string slow_wait() {
  char out[MUTEX_TEXT_SIZE];
  return mutex_slow_wait_text(out);
}

std::string slow_hold() {
  char out[MUTEX_TEXT_SIZE];
  return mutex_slow_hold_text(out);
}

// The whole seconds a log line gives where the pattern's group is, or -1 without the line.
long long seconds_in(const std::string &log, const char *pattern) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex(pattern))) return -1;
  return std::stoll(m[1].str());
}

// Holds a kind on another thread until told to let go.
class OtherHolder {
 public:
  explicit OtherHolder(int kind) : kind_(kind) {
    th_ = std::thread([this] {
      mutex_get(kind_, "other.cpp", 7);
      held_ = true;
      while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      mutex_free(kind_, "other.cpp", 8);
    });
    zn_test::wait_until([this] { return held_.load(); });
  }
  void release() {
    release_ = true;
    if (th_.joinable()) th_.join();
  }
  ~OtherHolder() { release(); }

 private:
  int kind_;
  std::atomic<bool> held_{false};
  std::atomic<bool> release_{false};
  std::thread th_;
};

TEST_F(Mutex, KindTableNamesAndEndMark) {
  struct {
    int kind;
    const char *name;
  } cases[] = {{MUTEX_LOG, "LOG"},
               {MUTEX_EMSG, "EMSG"},
               {MUTEX_UNIX_THREAD_SAFE_DIRECTORY_SCANNING, "UNIX_THREAD_SAFE_DIRECTORY_SCANNING"},
               {MUTEX_MISC, "MISC"},
               {MUTEX_CLIB, "CLIB"},
               {MUTEX_LANGUAGE, "LANGUAGE"},
               {MUTEX_IDX, "IDX"},
               {MUTEX_EMSG_TYPE, "EMSG_TYPE"},
               {MUTEX_TLOCK, "TLOCK"}};
  for (auto &c : cases) {
    char name[100];
    long long hold = -1, cpu = -1;
    EXPECT_EQ(mutex_kind_stats(c.kind, name, &hold, &cpu), 1);
    EXPECT_STREQ(name, c.name);
    EXPECT_STREQ(mutex_kind_name(c.kind), c.name);
  }
  EXPECT_EQ(MUTEX_TLOCK, 98);
  EXPECT_EQ(mutex_kind_stats(99, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(holder(99), "");
  EXPECT_EQ(mutex_init(), 99);
  EXPECT_EQ(mutex_mode_get(), 0);
}

// Kinds held across file or socket calls sleep at once; only kinds held for a few instructions
// spin. Either way a waiter gets the kind as soon as its holder lets go, and four threads
// taking it in turn never hold it together.
TEST_F(Mutex, IoKindsSleepShortKindsSpinAndBothHandOverAtOnce) {
  struct {
    int kind;
    int spins;
  } cases[] = {{MUTEX_GROUP, 0}, {MUTEX_DB, 0},   {MUTEX_HISTORY, 0}, {MUTEX_FIDX, 0},
               {MUTEX_IDX, 0},   {MUTEX_ITEM, 0}, {MUTEX_MISC, 0},    {MUTEX_FEED, 0},
               {MUTEX_EMSG, 0},  {MUTEX_LINK, 1}, {MUTEX_VINI, 1}};
  for (auto &c : cases) {
    SCOPED_TRACE(mutex_kind_name(c.kind));
    EXPECT_EQ(mutex_kind_spins(c.kind), c.spins);

    // One hand-over to a waiter: the seconds from the release to the waiter holding the lock.
    auto hand_over = [&] {
      OtherHolder other(c.kind);
      std::atomic<bool> got{false};
      std::thread waiter([&] {
        mutex_get(c.kind, "waiter.cpp", 1);
        got = true;
        mutex_free(c.kind, "waiter.cpp", 2);
      });
      EXPECT_FALSE(zn_test::wait_until([&] { return got.load(); }, std::chrono::milliseconds(100)));
      clk::time_point let_go = clk::now();
      other.release();
      EXPECT_TRUE(zn_test::wait_until([&] { return got.load(); }, std::chrono::seconds(5)));
      double took = seconds_since(let_go);
      waiter.join();
      return took;
    };
    // A waiter that sleeps in steps would be late every time; a loaded machine seldom twice.
    double took = hand_over();
    if (took >= 0.5) took = std::min(took, hand_over());
    EXPECT_LT(took, 0.5);

    int inside = 0, most = 0;
    long long total = 0;
    std::vector<std::thread> takers;
    for (int t = 0; t < 4; t++)
      takers.emplace_back([&] {
        for (int i = 0; i < 2000; i++) {
          mutex_get(c.kind, "taker.cpp", 1);
          most = std::max(most, ++inside);
          total++;
          inside--;
          mutex_free(c.kind, "taker.cpp", 2);
        }
      });
    for (auto &t : takers) t.join();
    EXPECT_EQ(most, 1);
    EXPECT_EQ(total, 8000);
  }
  EXPECT_EQ(mutex_kind_spins(-1), 0);
  EXPECT_EQ(mutex_kind_spins(MUTEX_KIND_COUNT), 0);
}

TEST_F(Mutex, NeverTakenKindHasNoHolders) { EXPECT_EQ(holder(MUTEX_ORBS), "0 none:0 none:0"); }

TEST_F(Mutex, RecursiveTakeCountsAndKeepsTheKindHeld) {
  EXPECT_EQ(mutex_get(MUTEX_GROUP, "/src/a.cpp", 10), 1);
  EXPECT_EQ(mutex_get(MUTEX_GROUP, "c:\\src\\b.cpp", 20), 1);
  EXPECT_EQ(holder(MUTEX_GROUP), "2 a.cpp:10 b.cpp:20");
  mutex_free(MUTEX_GROUP, "a.cpp", 11);
  EXPECT_EQ(holder(MUTEX_GROUP), "1 a.cpp:10 b.cpp:20");

  // Still held: another thread with an own limit of 1 s gives up.
  int got = -1;
  std::thread([&] { got = mutex_get_wait(MUTEX_GROUP, 1, "w.cpp", 1); }).join();
  EXPECT_EQ(got, 0);

  mutex_free(MUTEX_GROUP, "a.cpp", 12);
  EXPECT_EQ(holder(MUTEX_GROUP), "0 a.cpp:10 b.cpp:0");
  std::thread([&] {
    got = mutex_get_wait(MUTEX_GROUP, 1, "w.cpp", 2);
    if (got) mutex_free(MUTEX_GROUP, "w.cpp", 3);
  }).join();
  EXPECT_EQ(got, 1);
}

// A forked child runs on in the thread that forked, under an id of its own: the lock kinds must
// know it by that id, or the release of a kind it took finds a stranger as the owner.
TEST_F(Mutex, ForkedChildTakesAndReleasesAKind) {
  ASSERT_EQ(mutex_get(MUTEX_XADD, "parent.cpp", 1), 1);
  mutex_free(MUTEX_XADD, "parent.cpp", 2);
  pid_t pid = fork();
  if (pid == 0) {
    if (mutex_get(MUTEX_XADD, "child.cpp", 1) != 1) _exit(1);
    if (mutex_get(MUTEX_XADD, "child.cpp", 2) != 1) _exit(2);
    mutex_free(MUTEX_XADD, "child.cpp", 3);
    mutex_free(MUTEX_XADD, "child.cpp", 4);
    char out[MUTEX_TEXT_SIZE];
    if (std::string(mutex_holder_text(MUTEX_XADD, out)) != "0 child.cpp:1 child.cpp:0") _exit(3);
    if (mutex_plain_get(MUTEX_EMSG_TYPE, "child.cpp", 5) != 1) _exit(4);
    mutex_plain_free(MUTEX_EMSG_TYPE, "child.cpp", 6);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(holder(MUTEX_XADD), "0 parent.cpp:1 parent.cpp:0");
}

TEST_F(Mutex, OutermostHoldIsTimedOnce) {
  long long before = 0, after = 0;
  mutex_kind_stats(MUTEX_FTS, nullptr, &before, nullptr);
  auto t0 = clk::now();
  mutex_get(MUTEX_FTS, __FILE__, __LINE__);
  mutex_get(MUTEX_FTS, __FILE__, __LINE__);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  mutex_free(MUTEX_FTS, __FILE__, __LINE__);
  mutex_free(MUTEX_FTS, __FILE__, __LINE__);
  double held_ms = seconds_since(t0) * 1000;
  mutex_kind_stats(MUTEX_FTS, nullptr, &after, nullptr);
  // Counted once, not per level: at least the time slept inside the hold, at most the time
  // measured around it, however long a loaded machine kept the test from running (the hold clock
  // reads in steps of a few milliseconds). Counted per level, it would be twice the hold.
  double counted = (double)(after - before);
  EXPECT_GE(counted, 120.0 - 15.0);
  EXPECT_LE(counted, held_ms + 15.0);
}

TEST_F(Mutex, OwnLimitGivesUpAfterThreeSlices) {
  OtherHolder other(MUTEX_KEY);
  auto t0 = clk::now();
  EXPECT_EQ(mutex_get_wait(MUTEX_KEY, 1, __FILE__, __LINE__), 0);
  double took = seconds_since(t0);
  EXPECT_GE(took, 2.9);
  EXPECT_LT(took, 4.5);
  EXPECT_EQ(holder(MUTEX_KEY), "1 other.cpp:7 other.cpp:7");
}

TEST_F(Mutex, WaitOfThreeSecondsLeavesSlowWaitText) {
  slow_wait();  // nothing pending from before
  for (int kind : {MUTEX_LOOP, MUTEX_ITEM}) {
    std::atomic<bool> held{false};
    std::atomic<bool> waiting{false};
    clk::time_point wait_start;
    std::thread t([&] {
      mutex_get(kind, "h.cpp", 1);
      held = true;
      // Let go 3.5 s after the other thread began to wait, however late that was.
      zn_test::wait_until([&] { return waiting.load(); });
      std::this_thread::sleep_until(wait_start + std::chrono::milliseconds(3500));
      mutex_free(kind, "h.cpp", 2);
    });
    zn_test::wait_until([&] { return held.load(); });
    wait_start = clk::now();
    waiting = true;
    EXPECT_EQ(mutex_get(kind, __FILE__, __LINE__), 1);
    mutex_free(kind, __FILE__, __LINE__);
    t.join();
    std::string text = slow_wait();
    if (kind == MUTEX_LOOP) {
      EXPECT_EQ(text, "");  // never reported for LOOP
    } else {
      // Whole seconds waited: 3, more only when the machine held the release up.
      int secs = 0;
      char name[32] = "";
      ASSERT_EQ(sscanf(text.c_str(), "Took %d seconds for mutex %31s", &secs, name), 2) << text;
      EXPECT_GE(secs, 3) << text;
      EXPECT_STREQ(name, "ITEM");
    }
  }
  EXPECT_EQ(slow_wait(), "");  // taken once
}

TEST_F(Mutex, ShortWaitLeavesNoSlowWaitText) {
  slow_wait();
  OtherHolder *other = new OtherHolder(MUTEX_KNOWN);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    other->release();
  });
  EXPECT_EQ(mutex_get(MUTEX_KNOWN, __FILE__, __LINE__), 1);
  mutex_free(MUTEX_KNOWN, __FILE__, __LINE__);
  t.join();
  delete other;
  EXPECT_EQ(slow_wait(), "");
}

TEST_F(Mutex, LongHoldLeavesSlowHoldText) {
  slow_hold();
  mutex_get(MUTEX_DB, __FILE__, __LINE__);
  mutex_free(MUTEX_DB, "quick.cpp", 5);
  EXPECT_EQ(slow_hold(), "");

  mutex_get(MUTEX_DB, __FILE__, __LINE__);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  mutex_free(MUTEX_DB, "slow.cpp", 9);
  std::string text = slow_hold();
  EXPECT_EQ(text.rfind("Took 2", 0), 0u) << text;
  EXPECT_NE(text.find("msec for mutex DB slow.cpp:9"), std::string::npos) << text;
  EXPECT_EQ(slow_hold(), "");
}

TEST_F(Mutex, StateTextAndTimedKindLineDump) {
  zn_test::TempDir dir;
  mutex_state_set(MUTEX_MISC, "inside the loop");
  mutex_get(MUTEX_MISC, __FILE__, __LINE__);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  mutex_free(MUTEX_MISC, "x.cpp", 20123);  // lines are kept modulo 20,000
  EXPECT_EQ(mutex_line_dump(), 1);
  std::string dump = zn_test::read_file(dir.file("msg.dump"));
  EXPECT_NE(dump.find(" line 123\n"), std::string::npos) << dump;
  EXPECT_EQ(dump.find(" line 20123\n"), std::string::npos) << dump;
}

TEST_F(Mutex, PlainVariantWaitsAndReportsPlainWaitText) {
  OtherHolder other(MUTEX_EMSG_TYPE);
  auto t0 = clk::now();
  EXPECT_EQ(mutex_plain_get_wait(MUTEX_EMSG_TYPE, 200, "p.cpp", 3), 0);
  EXPECT_GE(seconds_since(t0), 0.19);
  EXPECT_STREQ(mutex_plain_wait_text(), "Mutex EMSG_TYPE waited 200msec, held by other.cpp:7\n");
  other.release();
  EXPECT_EQ(mutex_plain_get_wait(MUTEX_EMSG_TYPE, 200, "p.cpp", 4), 1);
  EXPECT_EQ(mutex_plain_get(MUTEX_EMSG_TYPE, "p.cpp", 5), 1);  // the owner takes it again
  mutex_plain_free(MUTEX_EMSG_TYPE, "p.cpp", 6);
  mutex_plain_free(MUTEX_EMSG_TYPE, "p.cpp", 7);
}

TEST_F(Mutex, WaitSlotIsAbsoluteIdModulo) {
  EXPECT_EQ(mutex_wait_slot(15001), 0);
  EXPECT_EQ(mutex_wait_slot(15002), 1);
  EXPECT_EQ(mutex_wait_slot(-15003), 2);
}

TEST_F(Mutex, TakesBeforeInitPassAndReleasesDoNotUnderflow) {
  zn_test::TempDir dir;
  mutex_shutdown();
  EXPECT_EQ(mutex_get(MUTEX_BULL, "early.cpp", 3), 1);
  mutex_free(MUTEX_BULL, "early.cpp", 4);
  mutex_free(MUTEX_BULL, "early.cpp", 5);
  EXPECT_NE(zn_test::read_file(dir.file("startstop.log"))
                .find("Mutexes are NULL so contniuing 65 early.cpp:3"),
            std::string::npos);
  mutex_init();
  EXPECT_EQ(holder(MUTEX_BULL), "0 none:0 none:0");
  mutex_get(MUTEX_BULL, "late.cpp", 1);
  mutex_free(MUTEX_BULL, "late.cpp", 2);
  EXPECT_EQ(holder(MUTEX_BULL), "0 late.cpp:1 late.cpp:0");
}

// ---------------------------------------------------------------------------------------------
// Fatal paths

TEST_F(Mutex, PastTheGlobalLimitDumpsAndEndsAbnormally) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        mutex_set_timeout(1);
        mutex_state_set(MUTEX_IDX, "reading index");
        std::atomic<bool> held{false};
        std::thread([&] {
          mutex_get(MUTEX_IDX, "holder.cpp", 77);
          held = true;
          pause();
        }).detach();
        zn_test::wait_until([&] { return held.load(); });
        mutex_get(MUTEX_IDX, "waiter.cpp", 88);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  std::string log = zn_test::read_file(dir.file("mutex.log"));
  for (const char *want : {"Cannot get mutex, fatal problem, dieing IDX waiter.cpp:88 waited=1000\n",
                           "Currently held at (holder.cpp:77) for ",
                           "Original Mutex Currently held at (holder.cpp:77)\n",
                           "Mutex state is (reading index) ",
                           "mutex: main status \n",
                           "mutex: main status  - crash info waiter.cpp:88 \n",
                           "Currently Mutex held at (holder.cpp:77)\n",
                           "Mutex[IDX] held by ",
                           " holder.cpp:77 nref=1 holder.cpp:77\n",
                           "waiter.cpp:88 waiting for mutex (IDX) ("})
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n--- mutex.log:\n" << log;
  EXPECT_EQ(log.find("DEADLOCK"), std::string::npos);
  // The waiter gave up after two one-second slices: the holder had held it that long, not for
  // nothing and not since another clock's start.
  for (const char *pattern : {R"(Currently held at \(holder\.cpp:77\) for (\d+) seconds)",
                              R"(Mutex\[IDX\] held by \d+ (\d+)sec holder\.cpp:77)"}) {
    long long held = seconds_in(log, pattern);
    EXPECT_GE(held, 1) << pattern << "\n--- mutex.log:\n" << log;
    EXPECT_LE(held, 60) << pattern << "\n--- mutex.log:\n" << log;
  }
  std::string ss = zn_test::read_file(dir.file("startstop.log"));
  EXPECT_NE(ss.find("MUTEX CRASHING IN NASTY WAY5 waiter.cpp:88"), std::string::npos) << ss;
  EXPECT_NE(ss.find("Aborting due to mutex timeout (IDX : waiter.cpp line 88)"), std::string::npos)
      << ss;
}

// A helper process left behind by a crash would keep running with nobody to talk to.
TEST_F(Mutex, CrashDumpEndsTheHelperProcesses) {
  zn_test::DeathDir dir;
  std::string pidfile = dir.file("helper.pid");
  EXPECT_EXIT(
      {
        std::string cmd = "/bin/sh -c \"echo $$ > " + pidfile + "; exec sleep 1000\"";
        ex_init(imsg, emsg, 1, cmd.c_str());
        zn_test::wait_until([&] { return !zn_test::read_file(pidfile).empty(); });
        mutex_crash_dump(MUTEX_IDX, "crash.cpp", 5);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  int pid = atoi(zn_test::read_file(pidfile).c_str());
  ASSERT_GT(pid, 0);
  auto gone = [pid] {
    if (kill(pid, 0) != 0) return true;
    // A killed helper may linger as a zombie of whoever adopted it.
    std::string stat = zn_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  };
  bool ended = zn_test::wait_until(gone, std::chrono::seconds(10));
  if (!ended) kill(pid, SIGKILL);
  EXPECT_TRUE(ended);
}

TEST_F(Mutex, TwoThreadCycleIsNamedInTheDump) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        mutex_set_timeout(1);
        std::atomic<bool> held{false};
        mutex_get(MUTEX_XOVER, "main.cpp", 1);
        std::thread([&] {
          mutex_get(MUTEX_XADD, "thread.cpp", 2);
          held = true;
          mutex_get(MUTEX_XOVER, "thread.cpp", 3);
        }).detach();
        zn_test::wait_until([&] { return held.load(); });
        mutex_get(MUTEX_XADD, "main.cpp", 4);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  std::string log = zn_test::read_file(dir.file("mutex.log"));
  EXPECT_NE(log.find("DEADLOCK, CODING ERROR, REPORT TO PRAVIK threads "), std::string::npos)
      << log;
}

// A thread that ends holding a kind hands the lock on as it ends, but the kind's count still
// names it: the next take, by a waiter already asleep or by a later one, ends in the dump at once
// instead of waiting out the global limit. A plain kind keeps no count: the next take just gets it.
TEST_F(Mutex, AKindWhoseHolderEndedDumpsAtTheNextTake) {
  for (bool waiting : {true, false}) {
    SCOPED_TRACE(waiting ? "a waiter asleep" : "a later take");
    zn_test::DeathDir dir;
    EXPECT_EXIT(
        {
          std::atomic<bool> held{false};
          std::atomic<bool> leave{false};
          std::thread holder([&] {
            mutex_get(MUTEX_XINDEX, "ended.cpp", 1);
            mutex_plain_get(MUTEX_EMSG_BF, "ended.cpp", 2);
            held = true;
            zn_test::wait_until([&] { return leave.load(); }, std::chrono::seconds(30));
          });
          zn_test::wait_until([&] { return held.load(); });
          std::thread waiter;
          if (waiting) waiter = std::thread([] { mutex_get(MUTEX_XINDEX, "waiter.cpp", 3); });
          leave = true;
          holder.join();
          if (mutex_plain_get_wait(MUTEX_EMSG_BF, 5000, "next.cpp", 4) != 1) _exit(3);
          mutex_plain_free(MUTEX_EMSG_BF, "next.cpp", 5);
          if (!waiting) mutex_get(MUTEX_XINDEX, "next.cpp", 6);
          if (waiter.joinable()) waiter.join();
          _exit(4);  // neither take may come back
        },
        ::testing::KilledBySignal(SIGABRT), "");
    std::string log = zn_test::read_file(dir.file("mutex.log"));
    const char *want = waiting ? "Mutex allocated to another thread already XINDEX waiter.cpp:3 \n"
                               : "Mutex allocated to another thread already XINDEX next.cpp:6 \n";
    EXPECT_NE(log.find(want), std::string::npos) << log;
    EXPECT_EQ(log.find("Cannot get mutex"), std::string::npos) << log;
  }
}

TEST_F(Mutex, ReleaseOfAKindNobodyHoldsDumps) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        emsg_set_log_path("news.log");
        mutex_free(MUTEX_HISTORY, "free.cpp", 5);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_NE(zn_test::read_file(dir.file("news.err")).find("mutex SIGNAL, mutex released when not held"),
            std::string::npos);
  EXPECT_NE(zn_test::read_file(dir.file("mutex.log")).find("crash info free.cpp:5"),
            std::string::npos);
}

TEST_F(Mutex, NoSuchKindEndsTheProcess) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(mutex_get(99, "bad.cpp", 6), ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_NE(zn_test::read_file(dir.file("mutex.log")).find("No such mutex bad.cpp 6 99"),
            std::string::npos);
}

TEST_F(Mutex, MainLogKindPastTheLimitDumpsWithoutLocks) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        mutex_set_timeout(1);
        std::atomic<bool> held{false};
        std::thread([&] {
          mutex_plain_get(MUTEX_EMSG, "stuck.cpp", 3);
          held = true;
          pause();
        }).detach();
        zn_test::wait_until([&] { return held.load(); });
        emsg_set_log_path("news.log");
      },
      ::testing::KilledBySignal(SIGABRT), "");
  std::string ss = zn_test::read_file(dir.file("startstop.log"));
  EXPECT_NE(ss.find("MUTEX CRASHING IN NASTY WAY EMSG "), std::string::npos) << ss;
  std::string log = zn_test::read_file(dir.file("mutex.log"));
  EXPECT_NE(log.find("FAST Cannot get mutex, fatal problem, dieing EMSG "), std::string::npos)
      << log;
  EXPECT_NE(log.find(" waited=1000\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Currently held at (stuck.cpp:3) for "), std::string::npos) << log;
  // About the one second the take waited (the clock it is read on steps a few milliseconds).
  long long held = seconds_in(log, R"(Currently held at \(stuck\.cpp:3\) for (\d+) seconds)");
  EXPECT_GE(held, 0) << log;
  EXPECT_LE(held, 60) << log;
}

TEST_F(Mutex, PlainKindPastTheLimitEndsWithAnErrorLine) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        emsg_set_log_path("news.log");
        mutex_set_timeout(1);
        std::atomic<bool> held{false};
        std::thread([&] {
          mutex_plain_get(MUTEX_TLOCK, "stuck.cpp", 4);
          held = true;
          pause();
        }).detach();
        zn_test::wait_until([&] { return held.load(); });
        mutex_plain_get(MUTEX_TLOCK, "waiter.cpp", 5);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_NE(zn_test::read_file(dir.file("news.err"))
                .find("Cannot get mutex, fatal problem, dieing TLOCK waiter.cpp:5 waited=1000"),
            std::string::npos);
}

// While the crash thread runs its exit (here held up in the abort hook), a thread that waits for
// the crashed kind must end the process abnormally, never with a clean exit.
void stuck_abort_hook(const char *, int) {
  std::thread([] { mutex_get(MUTEX_PULL, "late.cpp", 9); }).detach();
  sleep(60);
}

TEST_F(Mutex, WaiterOnTheCrashedKindEndsAbnormally) {
  zn_test::DeathDir dir;
  auto t0 = clk::now();
  EXPECT_EXIT(
      {
        lib_set_abort_log_hook(stuck_abort_hook);
        mutex_set_timeout(1);
        std::atomic<bool> held{false};
        std::thread([&] {
          mutex_get(MUTEX_PULL, "holder.cpp", 1);
          held = true;
          pause();
        }).detach();
        zn_test::wait_until([&] { return held.load(); });
        mutex_get(MUTEX_PULL, "waiter.cpp", 2);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_LT(seconds_since(t0), 40);  // not the hook's 60 s: the late waiter ended it
}

}  // namespace
