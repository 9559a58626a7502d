/*
 * Checks how the server process starts, stops and dies, and how its named object locks behave.
 * Cases that end the process or change its global state mostly run in a death-test child, which
 * works in a temporary directory and reports through its exit code or the signal that kills it.
 * The parent then reads the files the child left, mainly startstop.log, news.log and critical.txt,
 * to see which steps ran, how often and in what order. The lock tests run on a store fixture
 * instead, with a second thread as the rival owner.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "news/news.h"
#include "news/shutdown.h"
#include "runtime/emsg.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_text_path.h"
#include "runtime/vini.h"
#include "tests/news/store_test_util.h"
#include "tests/support/zn_death.h"
#include "tests/support/zn_test.h"

namespace {

// Counts matches that do not overlap, since the search goes on behind each match. The searched
// text must not be empty, or the position would never advance.
int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// Opens and closes the file on every call, so the line is written out before the process dies:
// neither _exit nor a killing signal flushes stdio buffers. The relative path puts the file in the
// current directory of the child.
void append(const char *path, const char *text) {
  FILE *f = fopen(path, "a");
  if (!f) return;
  fputs(text, f);
  fclose(f);
}

// Each run adds one line, so the file shows not only that the critical exit ran but how many
// times.
int critical_exit_writes() {
  append("critical.txt", "critical exit\n");
  return 1;
}

// A critical exit that meets a second signal while the first one is being handled.
int critical_exit_with_second_signal() {
  append("critical.txt", "critical exit\n");
  news_signal(SIGTERM);
  // Reached only if the nested signal call returns instead of ending the process.
  append("critical.txt", "second signal returned\n");
  return 1;
}

// The main routine up to the stop request: start-up installs the hooks before it handles -stop.
int run_main_routine_to_stop(const std::string &home) {
  std::string ini = home + "/zarvonews.ini";
  zn_test::write_file(ini, "global_settings\n\tg_home \"" + home + "\"\n");
  std::string prog = "zarvonews", opt_ini = "-ini", opt_stop = "-stop";
  // The count passed on is 4: the closing null belongs to argv but is not counted. The strings are
  // local variables because argv needs writable characters.
  char *argv[] = {prog.data(), opt_ini.data(), ini.data(), opt_stop.data(), nullptr};
  return news_main(4, argv);
}

class NewsShell : public ::testing::Test {
 protected:
  // In this style the child is a new run of the test program, not a bare fork. It does not inherit
  // a stop flag, hook or critical exit that an earlier test set in the parent, and it runs the
  // test body again from its start up to the death statement.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The number in the text is fixed by the table and need not be the platform's own: SIGABRT prints
// 22, while Linux numbers it 6. 99 is the internal abort signal and 77 stands for any number the
// table does not know.
TEST_F(NewsShell, SignalNames) {
  struct Case {
    int sig;
    const char *text;
  };
  for (const Case &c : {
           Case{SIGINT, "SIGINT    - (2 ) interrupt "},
           Case{SIGILL, "SIGILL    - (4 ) illegal instruction - invalid function image "},
           Case{SIGFPE, "SIGFPE    - (8 ) floating point exception "},
           Case{SIGSEGV, "SIGSEGV   - (11) segment violation "},
           Case{SIGTERM, "SIGTERM   - (15) Software termination signal from kill "},
           Case{SIGABRT, "SIGABRT   - (22) abnormal termination triggered by abort call "},
           Case{99, "SIGPRAVIK - (99) Internal abort signal.  "},
           Case{77, "SIG_UNKNOWN - (77) Unknown signal number.  "},
       })
    EXPECT_STREQ(news_signal_name(c.sig), c.text) << c.sig;
}

// Asking twice is harmless: the second call returns 0 as well and the flag stays at 1.
TEST_F(NewsShell, StopRaisesTheFlagAndReturnsZero) {
  EXPECT_EQ(news_stop(), 0);
  EXPECT_EQ(news_stop_requested(), 1);
  EXPECT_EQ(news_stop(), 0);
  EXPECT_EQ(news_stop_requested(), 1);
}

// Before anything is plugged in the call returns 0. Afterwards both calls return 1, though the
// second does not run the function again, so the return value alone does not tell whether it ran;
// the single line in the file does.
TEST_F(NewsShell, CriticalExitRunsOnceAndOnlyWhenPluggedIn) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        int none = news_run_critical_exit();
        news_set_critical_exit(critical_exit_writes);
        int first = news_run_critical_exit();
        int second = news_run_critical_exit();
        _exit(none == 0 && first == 1 && second == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(zn_test::read_file(dir.file("critical.txt")), "critical exit\n");
}

TEST_F(NewsShell, LibAbortHookWritesItsLinesAndRunsTheCriticalExitOnce) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        emsg_set_log_path("news.log");
        lib_set_abort_log_hook(news_lib_abort_hook);
        news_set_critical_exit(critical_exit_writes);
        lib_abort("caller.cpp", 5);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  std::string log = zn_test::read_file(dir.file("startstop.log"));
  // Position 0 means that the abort line is the first thing written to the log, before the hook
  // adds its own.
  EXPECT_EQ(log.find("lib_abort called caller.cpp:5 "), 0u) << log;
  EXPECT_NE(log.find(" Shutdown: abort_do see news.err caller.cpp:5\n"), std::string::npos) << log;
  EXPECT_EQ(zn_test::read_file(dir.file("critical.txt")), "critical exit\n");
  std::string news = zn_test::read_file(dir.file("news.log"));
  EXPECT_NE(news.find("LIB_ABORT Called - see startstop.log for line number caller.cpp:5\n"), std::string::npos)
      << news;
  EXPECT_NE(news.find("LIB_ABORT Called - see startstop.log for line number - done caller.cpp:5\n"),
            std::string::npos)
      << news;
}

// The crash hook gets 74 as its reason, but the exit is logged under the internal signal 99. The
// path then goes on into lib_abort, which is why the child ends by SIGABRT.
TEST_F(NewsShell, AllocatorCrashHookEndsThroughTheInternalSignal) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        emsg_set_log_path("news.log");
        lib_set_abort_log_hook(news_lib_abort_hook);
        news_set_critical_exit(critical_exit_writes);
        news_dmalloc_crash_hook(74);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  std::string log = zn_test::read_file(dir.file("startstop.log"));
  size_t dm = log.find(" Shutdown: dmalloc see news.err (74)\n");
  size_t sig = log.find(" causing exit (SIGPRAVIK - (99) Internal abort signal.  )\n");
  size_t ab = log.find("lib_abort called ");
  // The order checks need these first: a missing line gives npos, which is larger than any
  // position and would pass as "later".
  ASSERT_NE(dm, std::string::npos) << log;
  ASSERT_NE(sig, std::string::npos) << log;
  ASSERT_NE(ab, std::string::npos) << log;
  EXPECT_LT(dm, sig);
  EXPECT_LT(sig, ab);
  EXPECT_TRUE(std::regex_search(log, std::regex("zarvo: thread \\d+ Signal 99 causing exit"))) << log;
  EXPECT_EQ(zn_test::read_file(dir.file("critical.txt")), "critical exit\n");
  EXPECT_TRUE(zn_test::file_exists(dir.file("trace.log")));
  EXPECT_NE(zn_test::read_file(dir.file("news.log")).find("news_abort_fn Signal 74\n"), std::string::npos);
}

// SIGTERM arrives from inside the critical exit that SIGINT started. It must return to its caller
// without a log line of its own, and the first signal must still finish the job.
TEST_F(NewsShell, SecondSignalWhileTheFirstIsHandledIsIgnored) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        news_set_critical_exit(critical_exit_with_second_signal);
        news_signal(SIGINT);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  std::string log = zn_test::read_file(dir.file("startstop.log"));
  // Two signals were raised, but only the first may log an exit.
  EXPECT_EQ(count_of(log, "causing exit"), 1) << log;
  EXPECT_NE(log.find("Signal 2 causing exit (SIGINT    - (2 ) interrupt )"), std::string::npos) << log;
  EXPECT_EQ(zn_test::read_file(dir.file("critical.txt")), "critical exit\nsecond signal returned\n");
}

// The child has no way out of its pause loop, so only the signal handling can end it. Unlike
// SIGTERM, SIGINT runs the critical exit and ends in an abort.
TEST_F(NewsShell, InterruptFromOutsideTakesTheAbnormalPath) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        news_set_signals();
        news_set_critical_exit(critical_exit_writes);
        kill(getpid(), SIGINT);
        for (;;) pause();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  std::string log = zn_test::read_file(dir.file("startstop.log"));
  EXPECT_NE(log.find("Signal 2 causing exit"), std::string::npos) << log;
  EXPECT_EQ(zn_test::read_file(dir.file("critical.txt")), "critical exit\n");
}

// SIGTERM only raises the stop flag, which the child polls for. The process must live on to check
// it, and must also survive SIGHUP, whose default action would end it before the exit code 0.
TEST_F(NewsShell, TerminateIsAnOrderlyStopRequest) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        news_set_signals();
        news_set_critical_exit(critical_exit_writes);
        kill(getpid(), SIGTERM);
        bool stopped = zn_test::wait_until([] { return news_stop_requested() == 1; });
        // A hang-up must not end the server either.
        kill(getpid(), SIGHUP);
        _exit(stopped && !zn_test::file_exists("critical.txt") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The abnormal path logs to this file, so its absence shows that the path was not taken.
  EXPECT_FALSE(zn_test::file_exists(dir.file("startstop.log")));
}

// Nothing is plugged in by hand here. The abort after the main routine has returned can leave
// these log lines only if start-up installed the hooks. Exit code 3 stands for a start-up that
// failed.
TEST_F(NewsShell, MainRoutineInstallsTheHooks) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        if (run_main_routine_to_stop(dir.path()) != 0) _exit(3);
        lib_abort("after_main.cpp", 1);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  std::string log = zn_test::read_file(dir.file("startstop.log"));
  EXPECT_NE(log.find("Shutdown: abort_do see news.err after_main.cpp:1"), std::string::npos) << log;
  // The start-up plugged its critical exit in, and the hook ran it.
  EXPECT_NE(log.find(" news: Doing critical exit now\n"), std::string::npos) << log;
}

// Runs the main routine with options that only store what they are given.
int options_kept() {
  std::vector<std::string> args = {"zarvonews", "-crash", "7", "-fixgaps", "-size", "9", "-test_threads", "0"};
  // The pointers lead into the strings of args, so args must not change once they are taken.
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = news_main((int)args.size(), argv.data());
  bool kept = news_crash_option() == 7 && news_fixgaps_option() == 1 && news_size_option() == 9;
  bool rest = news_start_time() > 0 && news_ini_given() == 0 && news_test_flag() == 0;
  // The result becomes the exit code of the child, so 0 means that everything was kept.
  return rc == 0 && kept && rest ? 0 : 1;
}

// Starts up to the stop request, changes the ini file and applies it again.
int reapplied(const std::string &home) {
  // The reapply call takes no path, so it depends on the ini file named at this start-up. The
  // first file sets no log level, which makes "info" the default; the second file sets it to
  // debug.
  if (run_main_routine_to_stop(home) != 0) return 3;
  char before[100], after[100];
  vini_global_str_copy("g_log_level", before, sizeof before);
  zn_test::write_file(home + "/zarvonews.ini", "global_settings\n\tg_home \"" + home + "\"\n\tg_log_level debug\n");
  int rc = news_reapply_config();
  vini_global_str_copy("g_log_level", after, sizeof after);
  // 0 is success, 1 a wrong value and 3, above, a failed start-up.
  return rc == 1 && std::string(before) == "info" && std::string(after) == "debug" && news_ini_given() ? 0 : 1;
}

// Runs in a child because the main routine leaves its options in process-wide state that later
// tests would see.
TEST_F(NewsShell, MainRoutineKeepsTheOptionsNothingActsOn) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(_exit(options_kept()), ::testing::ExitedWithCode(0), "");
}

TEST_F(NewsShell, ConfigurationIsReappliedFromTheFile) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(_exit(reapplied(dir.path())), ::testing::ExitedWithCode(0), "");
}

// The stamp of the build that runs (the runtime's, which the watchdog reports too), never a
// fixed date; a small buffer takes its start.
TEST_F(NewsShell, BuildStamp) {
  char buf[100], runtime[100];
  EXPECT_STREQ(news_build_stamp(buf, sizeof buf), lib_build_date(runtime, sizeof runtime));
  // The day may be padded with a blank, as in "Apr  6", and the seconds may reach 60 for a leap
  // second.
  EXPECT_TRUE(std::regex_match(buf, std::regex("[A-Z][a-z][a-z] [ 123][0-9] 20[0-9][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]")))
      << buf;
  EXPECT_STRNE(buf, "Apr 16 2008 10:30:43");
  // Seven bytes hold six characters and the closing null, which is the month and the day, such as
  // "Apr 16".
  char small[7];
  EXPECT_STREQ(news_build_stamp(small, sizeof small), std::string(runtime, 6).c_str());
}

// The two markers are independent. Without the yelvan folder the call returns 0, yet mon.exit is
// already written; once the folder exists the call returns 1 and both are there.
TEST_F(NewsShell, ExitMarkersForTheCompanionsNeedTheirFolder) {
  zn_test::TempDir dir;
  EXPECT_EQ(news_write_exit_markers(), 0);
  EXPECT_TRUE(zn_test::file_exists(dir.file("mon.exit")));
  ASSERT_EQ(mkdir(dir.file("yelvan").c_str(), 0700), 0);
  EXPECT_EQ(news_write_exit_markers(), 1);
  EXPECT_TRUE(zn_test::file_exists(dir.file("yelvan/yelvan.exit")));
}

// The child deletes the mon.exit left by the earlier -stop run, so the one found afterwards must
// come from the clean stop. The first call returns 1 and does the work; the second returns 0 and
// adds no log line.
TEST_F(NewsShell, CleanStopRunsOnce) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        if (run_main_routine_to_stop(dir.path()) != 0) _exit(3);
        remove("mon.exit");
        zn_test::write_file("listen.is", "");
        zn_test::write_file("stopped.ok", "");
        int first = zarvo_exiting();
        int exiting = news_exiting();
        int second = zarvo_exiting();
        _exit(first == 1 && exiting == 1 && second == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The clean stop removes listen.is but leaves stopped.ok in place.
  EXPECT_FALSE(zn_test::file_exists(dir.file("listen.is")));
  EXPECT_TRUE(zn_test::file_exists(dir.file("stopped.ok")));
  EXPECT_TRUE(zn_test::file_exists(dir.file("mon.exit")));
  EXPECT_EQ(count_of(zn_test::read_file(dir.file("startstop.log")), "Clean shut occuring now"), 1);
}

// Both calls return 1, but only the first does the work, as the single log line shows. The
// in-critical-exit state is still 1 after the call has returned. Unlike the clean stop, this path
// leaves listen.is alone and removes busy.db.
TEST_F(NewsShell, CriticalExitRunsOnceAndRemovesTheStoreMarker) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        zn_test::write_file("busy.db", "");
        zn_test::write_file("listen.is", "");
        int before = news_in_critical_exit();
        int first = news_critical_exit();
        int during = news_in_critical_exit();
        int second = news_critical_exit();
        bool busy_gone = !zn_test::file_exists("busy.db");
        bool listen_kept = zn_test::file_exists("listen.is");
        _exit(before == 0 && first == 1 && during == 1 && second == 1 && busy_gone && listen_kept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  std::string log = zn_test::read_file(dir.file("startstop.log"));
  EXPECT_EQ(count_of(log, "news: Doing critical exit now"), 1) << log;
}

// Each write-back notes whether the store marker was still there when it ran.
int marker_db() {
  append("steps.txt", zn_test::file_exists("busy.db") ? "db busy\n" : "db gone\n");
  return 1;
}
int marker_hist() {
  append("steps.txt", zn_test::file_exists("busy.db") ? "hist busy\n" : "hist gone\n");
  return 1;
}
int marker_pull() {
  append("steps.txt", zn_test::file_exists("busy.db") ? "pull busy\n" : "pull gone\n");
  return 1;
}

// The functions are registered in the reverse of the order in which they must run, so the expected
// order can come only from their slots. The marker must outlive the database and history steps and
// be gone before the pulls.
TEST_F(NewsShell, CriticalExitRemovesTheStoreMarkerAfterTheHistoryBeforeThePulls) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        zn_test::write_file("busy.db", "");
        news_critical_register(NEWS_CRIT_PULL, marker_pull);
        news_critical_register(NEWS_CRIT_HIST, marker_hist);
        news_critical_register(NEWS_CRIT_DB, marker_db);
        news_critical_exit();
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(zn_test::read_file(dir.file("steps.txt")), "db busy\nhist busy\npull gone\n");
  std::string log = zn_test::read_file(dir.file("startstop.log"));
  EXPECT_LT(log.find("news: Doing critical exit now"), log.find("db_exit")) << log;
}

// The fatal call logs its caller first, then raises SIGABRT, whose handler logs the exit and goes
// on into lib_abort. The critical exit still runs just once along this chain.
TEST_F(NewsShell, MyAbortEndsThroughTheAbortSignal) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        emsg_set_log_path("news.log");
        news_set_signals();
        lib_set_abort_log_hook(news_lib_abort_hook);
        news_set_critical_exit(critical_exit_writes);
        my_abort("fatal.cpp", 12);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  std::string log = zn_test::read_file(dir.file("startstop.log"));
  size_t fatal = log.find(" Shutdown: my_abort called fatal.cpp:12\n");
  size_t sig = log.find("causing exit (SIGABRT   - (22) abnormal termination triggered by abort call )\n");
  size_t ab = log.find("lib_abort called ");
  // As in the allocator test, a line that is not found must fail here, before the positions are
  // compared.
  ASSERT_NE(fatal, std::string::npos) << log;
  ASSERT_NE(sig, std::string::npos) << log;
  ASSERT_NE(ab, std::string::npos) << log;
  EXPECT_LT(fatal, sig);
  EXPECT_LT(sig, ab);
  EXPECT_EQ(zn_test::read_file(dir.file("critical.txt")), "critical exit\n");
  EXPECT_NE(zn_test::read_file(dir.file("news.log")).find("Signal ABORT Abort fatal.cpp:12\n"), std::string::npos);
}

TEST_F(NewsShell, ProgramFileNames) {
  char buf[100];
  EXPECT_STREQ(news_prog_file(".pid", buf, sizeof buf), "zarvonews.pid");
  EXPECT_STREQ(news_prog_file(".exit", buf, sizeof buf), "zarvonews.exit");
  EXPECT_STREQ(news_prog_file(".log", buf, sizeof buf), "zarvonews.log");
  char small[8];
  // Eight bytes keep seven characters and the null, so the name itself is cut and the suffix is
  // lost.
  EXPECT_STREQ(news_prog_file(".exit", small, sizeof small), "zarvone");
}

TEST_F(NewsShell, ExecutablePathIsTheRealOne) {
  char real[4096];
  // Resolves the link in /proc to the file that is running, which gives the path without symbolic
  // links.
  ASSERT_NE(realpath("/proc/self/exe", real), nullptr);
  EXPECT_STREQ(news_exe_path(), real);
}

// Finding the file raises the stop flag and deletes the file, so the next check returns 0 again
// while the flag stays up. One file therefore causes one log line.
TEST_F(NewsShell, ExitFileRaisesTheStopFlagOnce) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        int without = news_exit_file_check();
        zn_test::write_file("zarvonews.exit", "");
        int with = news_exit_file_check();
        bool removed = !zn_test::file_exists("zarvonews.exit");
        int again = news_exit_file_check();
        _exit(without == 0 && with == 1 && removed && again == 0 && news_stop_requested() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  std::string log = zn_test::read_file(dir.file("startstop.log"));
  EXPECT_EQ(count_of(log, " Shutdown: Found exit file (zarvonews.exit)\n"), 1) << log;
}

// ---- Named object locks ----

class ObjectLocks : public zn_store_test::StoreTest {};

// The same thread may take the lock again, and each take adds a hold. The other thread starts
// while two holds exist and can get the lock only after the second release.
TEST_F(ObjectLocks, ObjectLockIsReentrantAndWaitsForAnotherOwner) {
  ASSERT_EQ(1, OBJECT_LOCK("loguse", 10));
  ASSERT_EQ(1, OBJECT_LOCK("loguse", 10));
  EXPECT_EQ(2, object_lock_holds("loguse"));
  // -1 means that the other thread's call has not returned yet; 0 and 1 are its possible results.
  std::atomic<int> got{-1};
  std::thread other([&] {
    got = OBJECT_LOCK("loguse", 20);
    if (got == 1) OBJECT_RELEASE("loguse");
  });
  EXPECT_EQ(1, OBJECT_RELEASE("loguse"));
  EXPECT_EQ(1, object_lock_holds("loguse")) << "two takes need two releases";
  // This holds as well if the other thread has not started yet, so the check does not depend on
  // timing.
  EXPECT_EQ(-1, got.load()) << "the other thread waits while one hold is left";
  EXPECT_EQ(1, OBJECT_RELEASE("loguse"));
  // Joined before got is read, so the result is final and the other thread has given its own hold
  // back.
  other.join();
  EXPECT_EQ(1, got.load());
  EXPECT_EQ(0, object_lock_holds("loguse"));
}

TEST_F(ObjectLocks, ObjectLockGivesUpAfterItsWait) {
  ASSERT_EQ(1, OBJECT_LOCK("histlong", 2));
  std::atomic<int> got{-1};
  // Calls the function behind the macro so that the test can choose the file and line that must
  // appear in the log. With a wait of 0 it gives up while this thread holds the lock.
  std::thread other([&] { got = object_lock("histlong", 0, "caller.cpp", 42); });
  other.join();
  EXPECT_EQ(0, got.load());
  EXPECT_NE(std::string::npos, log().find("object: Could not get lock for (histlong) (caller.cpp:42)"));
  // Still held once by this thread: the failed attempt must not have changed the owner or the
  // count.
  OBJECT_RELEASE("histlong");
  EXPECT_EQ(0, object_lock_holds("histlong"));
}

// A lock may be released only by the thread that took it, and only if it was taken at all. Either
// mistake ends the process, so both run in a child and leave the locks of the test process
// untouched.
TEST_F(ObjectLocks, ObjectReleaseByAnotherThreadOrOfAnUnknownNameStopsTheServer) {
  EXPECT_DEATH(
      {
        OBJECT_LOCK("loguse", 1);
        std::thread other([] { OBJECT_RELEASE("loguse"); });
        other.join();
      },
      "");
  EXPECT_DEATH(OBJECT_RELEASE("never.taken"), "");
}

}  // namespace
