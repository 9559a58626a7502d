// Shutdown requests, the fatal stop with a free text, the runtime report hook, and the
// write-back steps of the critical exit.
#include "news/shutdown.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

#include "runtime/emsg.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_text.h"
#include "runtime/limit.h"
#include "runtime/mutex.h"

namespace {

std::atomic<news_critical_exit_fn> g_steps[NEWS_CRIT_STEPS];
std::atomic<int> g_failed[NEWS_CRIT_STEPS];
std::atomic<int> g_in_critical_exit{0};

// Lines a step writes around its write-back: to "startstop.log" before and after, and to the
// console before. Any may be absent.
struct step_lines {
  const char *startstop_before;
  const char *console;
  const char *startstop_after;
};

const step_lines k_lines[NEWS_CRIT_STEPS] = {
    {nullptr, nullptr, nullptr},                                          // pause
    {nullptr, nullptr, nullptr},                                          // group files
    {"db_exit\n", "news: do db exit\n", nullptr},                         // store
    {"idx_exit\n", "news: do idx exit\n", nullptr},                       // index
    {nullptr, "news: hist_fast_exit\n", nullptr},                         // history
    {nullptr, "news: do pull exit\n", nullptr},                           // pulls
    {"fts: write cache\n", "news: do fts exit\n", "fts: write cache -- done\n"},  // subject index
};

void run_step(int step, news_critical_exit_fn fn) {
  int ok;
  const step_lines &l = k_lines[step];
  if (l.startstop_before) startstop_log("%s", l.startstop_before);
  if (l.console) {
    printf("%s", l.console);
    fflush(stdout);
  }
  if (step == NEWS_CRIT_GROUP_FILES) {
    mutex_guard lock(MUTEX_GROUP);
    ok = fn();
  } else {
    ok = fn();
  }
  g_failed[step].store(ok ? 0 : 1);
  // Feeds that were in the middle of an offer see the pause before the store goes.
  if (step == NEWS_CRIT_PAUSE) lib_sleep_ms(100);
  if (l.startstop_after) startstop_log("%s", l.startstop_after);
}

}  // namespace

int news_critical_exit(void) {
  if (g_in_critical_exit.exchange(1)) return 1;
  printf("news: Doing critical exit now\n");
  startstop_log("news: Doing critical exit now\n");
  news_critical_run(NEWS_CRIT_PAUSE, NEWS_CRIT_DB);
  limit_close();
  news_critical_run(NEWS_CRIT_IDX, NEWS_CRIT_HIST);
  // Gone only once the store is closed: the next start then knows the store was left whole.
  // A table that could not be saved is not whole: the next start checks the spool.
  if (news_critical_failed(NEWS_CRIT_DB))
    emsg("The bucket table could not be saved: busy.db stays, so the next start checks the spool\n");
  else
    remove("busy.db");
  news_critical_run(NEWS_CRIT_PULL, NEWS_CRIT_FTS);
  printf("news: Done critical exit :-)\n");
  fflush(stdout);
  return 1;
}

int news_in_critical_exit(void) { return g_in_critical_exit.load(); }

int news_critical_register(int step, news_critical_exit_fn fn) {
  if (step < 0 || step >= NEWS_CRIT_STEPS) return 0;
  g_steps[step].store(fn);
  return 1;
}

int news_critical_failed(int step) { return step >= 0 && step < NEWS_CRIT_STEPS ? g_failed[step].load() : 0; }

int news_critical_run(int first, int last) {
  if (first < 0) first = 0;
  if (last >= NEWS_CRIT_STEPS) last = NEWS_CRIT_STEPS - 1;
  int ran = 0;
  for (int step = first; step <= last; step++) {
    news_critical_exit_fn fn = g_steps[step].load();
    if (!fn) continue;
    run_step(step, fn);
    ran++;
  }
  return ran;
}

int news_shutdown(const char *reason) {
  if (!reason) reason = "";
  news_stop();
  emsg("news: shutdown (%s)\n", reason);
  startstop_log("Shutdown: news_shutdown(%s) function called\n", reason);
  return 1;
}

[[noreturn]] void news_abort(const char *text) {
  if (!text) text = "";
  emsg("news_abort: Signal ABORT Abort %s\n", text);
  startstop_log("news_abort: Shutdown: my_abort called %s\n", text);
  news_run_critical_exit();
  // As my_abort: the abort signal's handling runs on this thread.
  news_signal(SIGABRT);
  // Another thread is already handling a signal; this one must still not go on.
  lib_abort(__FILE__, __LINE__);
}

int news_crt_report_hook(int type, const char *message) {
  if (type == 0) return 1;
  if (!message) message = "";
  startstop_log("Report Hook %d %s\n", type, message);
  printf("ReportHook: %d %s\n", type, message);
  emsg("ReportHookDIEING NOW: %d %s\n", type, message);
  if (type == 1 || type == 2) {
    fflush(NULL);
    signal(SIGABRT, SIG_DFL);
    abort();
  }
  return 1;
}
