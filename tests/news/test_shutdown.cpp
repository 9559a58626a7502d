// Shutdown requests, the fatal stop with a text, the runtime report hook and the critical exit's
// write-back steps.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "news/news.h"
#include "news/shutdown.h"
#include "runtime/emsg.h"
#include "runtime/lib_abort.h"
#include "runtime/mutex.h"
#include "tests/support/zn_death.h"
#include "tests/support/zn_test.h"

namespace {

using zn_test::read_file;

// Opens and closes the file on each call, so a line is on disk even when the process dies by a
// signal right after. The path is relative, so it lands in the current directory, where the tests
// look for it through their own directory object. A failed open writes nothing and shows up later
// as a mismatch in the file's content.
void append_to(const char *path, const std::string &text) {
  FILE *f = fopen(path, "a");
  if (!f) return;
  fputs(text.c_str(), f);
  fclose(f);
}

// Like the steps below, it leaves its name as one line in steps.txt, so the content shows both
// which steps ran and in what order.
int step_pause() { append_to("steps.txt", "pause\n"); return 1; }
int step_group() {
  // Dies when the group lock is not held here.
  mutex_assert_held(MUTEX_GROUP, __FILE__, __LINE__);
  // Takes no lock itself, so a "group" line in steps.txt also proves that the run held MUTEX_GROUP
  // around this step.
  append_to("steps.txt", "group\n");
  return 1;
}
int step_db() { append_to("steps.txt", "db\n"); return 1; }
int step_idx() { append_to("steps.txt", "idx\n"); return 1; }
int step_hist() { append_to("steps.txt", "hist\n"); return 1; }
int step_pull() { append_to("steps.txt", "pull\n"); return 1; }
int step_fts() { append_to("steps.txt", "fts\n"); return 1; }
// Filler for slots outside a tested range: if one of them ran, "other" would appear in steps.txt.
int step_other() { append_to("steps.txt", "other\n"); return 1; }

// Appends instead of overwriting, so a second run would leave a second line and break the exact
// comparison in the abort test.
int critical_exit_notes() {
  append_to("critical.txt", "critical exit\n");
  return 1;
}

class Shutdown : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mutex_init(); }
  void SetUp() override {
    // In this style the child starts the test binary anew and runs the test from its beginning, so
    // SetUp and whatever stands ahead of EXPECT_EXIT happen in the child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The step table outlives a single test. Emptying each slot keeps the steps of one test from
    // running in the next.
    for (int s = 0; s < NEWS_CRIT_STEPS; s++) news_critical_register(s, nullptr);
  }
};

TEST_F(Shutdown, RegistrationRefusesStepsOutOfRange) {
  // Valid steps are 0 to NEWS_CRIT_STEPS - 1; these two calls try the nearest value outside each
  // end.
  EXPECT_EQ(news_critical_register(-1, step_db), 0);
  EXPECT_EQ(news_critical_register(NEWS_CRIT_STEPS, step_db), 0);
  EXPECT_EQ(news_critical_register(NEWS_CRIT_DB, step_db), 1);
  // A null step is accepted and not refused as an error; SetUp depends on this to clear the table.
  EXPECT_EQ(news_critical_register(NEWS_CRIT_DB, nullptr), 1);
}

TEST_F(Shutdown, NothingRegisteredRunsNothing) {
  zn_test::TempDir dir;
  testing::internal::CaptureStdout();
  EXPECT_EQ(news_critical_run(0, NEWS_CRIT_STEPS - 1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(zn_test::file_exists(dir.file("startstop.log")));
}

TEST_F(Shutdown, StepsRunInTheirOrderWithTheirLines) {
  zn_test::TempDir dir;
  // Registered out of order on purpose.
  news_critical_register(NEWS_CRIT_FTS, step_fts);
  news_critical_register(NEWS_CRIT_HIST, step_hist);
  news_critical_register(NEWS_CRIT_PAUSE, step_pause);
  news_critical_register(NEWS_CRIT_PULL, step_pull);
  news_critical_register(NEWS_CRIT_DB, step_db);
  news_critical_register(NEWS_CRIT_GROUP_FILES, step_group);
  news_critical_register(NEWS_CRIT_IDX, step_idx);
  testing::internal::CaptureStdout();
  // The result counts the steps that ran: seven were registered, so 7.
  EXPECT_EQ(news_critical_run(0, NEWS_CRIT_STEPS - 1), 7);
  std::string out = testing::internal::GetCapturedStdout();
  // Order follows the step number, not the registration: fts was registered first and runs last.
  EXPECT_EQ(read_file(dir.file("steps.txt")), "pause\ngroup\ndb\nidx\nhist\npull\nfts\n");
  // Only five of the seven steps print a line; pause and group run without one.
  EXPECT_EQ(out,
            "news: do db exit\nnews: do idx exit\nnews: hist_fast_exit\nnews: do pull exit\n"
            "news: do fts exit\n");
  std::string ss = read_file(dir.file("startstop.log"));
  // The newline in each pattern matters: " fts: write cache\n" cannot match the "-- done" line, so
  // the two positions are distinct.
  size_t db = ss.find(" db_exit\n"), idx = ss.find(" idx_exit\n"), fts = ss.find(" fts: write cache\n"),
         done = ss.find(" fts: write cache -- done\n");
  ASSERT_NE(db, std::string::npos) << ss;
  ASSERT_NE(idx, std::string::npos) << ss;
  ASSERT_NE(fts, std::string::npos) << ss;
  ASSERT_NE(done, std::string::npos) << ss;
  EXPECT_LT(db, idx);
  EXPECT_LT(idx, fts);
  EXPECT_LT(fts, done);
}

TEST_F(Shutdown, ARangeRunsOnlyItsSteps) {
  zn_test::TempDir dir;
  for (int s = 0; s < NEWS_CRIT_STEPS; s++) news_critical_register(s, step_other);
  // Replaces the filler in two slots. Both ends of a range are included, so running from IDX to
  // HIST gives 2.
  news_critical_register(NEWS_CRIT_IDX, step_idx);
  news_critical_register(NEWS_CRIT_HIST, step_hist);
  testing::internal::CaptureStdout();
  EXPECT_EQ(news_critical_run(NEWS_CRIT_IDX, NEWS_CRIT_HIST), 2);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(dir.file("steps.txt")), "idx\nhist\n");
  // Out-of-range bounds are cut to the table.
  testing::internal::CaptureStdout();
  // Every slot is filled here, so the count equals the table size. It runs after steps.txt was
  // compared because it appends more lines.
  EXPECT_EQ(news_critical_run(-5, 99), NEWS_CRIT_STEPS);
  testing::internal::GetCapturedStdout();
}

TEST_F(Shutdown, ShutdownRaisesTheStopFlagAndRecordsTheReason) {
  zn_test::DeathDir dir;
  // The stop flag is raised only in the child, so later tests don't see it. Exit code 0 carries
  // three checks back: flag clear before, result 1, flag set after. The log is flushed by hand
  // since _exit runs no exit handlers.
  EXPECT_EXIT(
      {
        emsg_set_log_path("news.log");
        emsg_set_flush(1);
        int before = news_stop_requested();
        int r = news_shutdown("spool drive missing");
        int after = news_stop_requested();
        news_shutdown(nullptr);
        emsg_flush_all();
        _exit(before == 0 && r == 1 && after == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_NE(read_file(dir.file("news.log")).find("news: shutdown (spool drive missing)\n"), std::string::npos);
  std::string ss = read_file(dir.file("startstop.log"));
  EXPECT_NE(ss.find(" Shutdown: news_shutdown(spool drive missing) function called\n"), std::string::npos) << ss;
  // Comes from the second call: a null reason is logged as empty parentheses, and a repeated
  // request is still recorded.
  EXPECT_NE(ss.find(" Shutdown: news_shutdown() function called\n"), std::string::npos) << ss;
}

TEST_F(Shutdown, AbortWithATextEndsThroughTheAbortSignal) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        emsg_set_log_path("news.log");
        news_set_signals();
        lib_set_abort_log_hook(news_lib_abort_hook);
        news_set_critical_exit(critical_exit_notes);
        news_abort("history node allocation failed");
      },
      ::testing::KilledBySignal(SIGABRT), "");
  std::string ss = read_file(dir.file("startstop.log"));
  size_t fatal = ss.find(" news_abort: Shutdown: my_abort called history node allocation failed\n");
  size_t sig = ss.find("causing exit (SIGABRT   - (22) abnormal termination triggered by abort call )\n");
  ASSERT_NE(fatal, std::string::npos) << ss;
  ASSERT_NE(sig, std::string::npos) << ss;
  // The reason must be written before the signal's own line, so the log tells why the process
  // aborted.
  EXPECT_LT(fatal, sig);
  // The critical exit ran once, though both the abort and the signal ask for it.
  EXPECT_EQ(read_file(dir.file("critical.txt")), "critical exit\n");
  EXPECT_NE(read_file(dir.file("news.log")).find("news_abort: Signal ABORT Abort history node allocation failed\n"),
            std::string::npos);
}

TEST_F(Shutdown, ReportWarningIsSwallowed) {
  zn_test::TempDir dir;
  testing::internal::CaptureStdout();
  // Called directly in the test process, as type 0 returns to its caller.
  EXPECT_EQ(news_crt_report_hook(0, "just a warning"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(zn_test::file_exists(dir.file("startstop.log")));
}

TEST_F(Shutdown, ReportErrorAndAssertionStopTheProcess) {
  for (int type : {1, 2}) {
    // A fresh directory for each type, so files left by type 1 cannot satisfy the checks for type
    // 2.
    zn_test::DeathDir dir;
    EXPECT_EXIT(
        {
          emsg_set_log_path("news.log");
          news_set_critical_exit(critical_exit_notes);
          news_crt_report_hook(type, "heap corrupted");
        },
        ::testing::KilledBySignal(SIGABRT), "");
    std::string ss = read_file(dir.file("startstop.log"));
    EXPECT_NE(ss.find(" Report Hook " + std::to_string(type) + " heap corrupted\n"), std::string::npos) << ss;
    EXPECT_NE(read_file(dir.file("news.log")).find("ReportHookDIEING NOW: " + std::to_string(type) + " heap corrupted\n"),
              std::string::npos);
    // At once: no critical exit on this road.
    EXPECT_FALSE(zn_test::file_exists(dir.file("critical.txt")));
  }
}

TEST_F(Shutdown, ReportOfAHigherTypeIsLoggedAndReturns) {
  zn_test::DeathDir dir;
  // A critical exit isn't needed here: reaching _exit(0) proves the hook returned 1, whereas types
  // 1 and 2 end by SIGABRT.
  EXPECT_EXIT(
      {
        emsg_set_log_path("news.log");
        emsg_set_flush(1);
        int r = news_crt_report_hook(3, "odd report");
        emsg_flush_all();
        _exit(r == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_NE(read_file(dir.file("startstop.log")).find(" Report Hook 3 odd report\n"), std::string::npos);
}

}  // namespace
