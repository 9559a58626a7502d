// Shutdown requests, the fatal stop with a free text, the runtime report hook, and the
// write-backs of the critical exit.
//
// The critical exit (news_critical_exit) is the one routine every abnormal end runs, once. The
// subsystems whose files would be found damaged or behind after an abnormal end register their
// write-back here, each at its fixed step; the critical exit runs the registered steps in the
// order below, around its own steps (the usage quotas close after the store, and "busy.db" is
// removed once the history is closed, before the pull positions and the subject index, unless
// the store's write-back failed).
#pragma once

#include "news/news.h"

// The write-back steps, in the order the critical exit runs them.
enum news_critical_step {
  NEWS_CRIT_PAUSE = 0,    // turn feeds away while the store closes
  NEWS_CRIT_GROUP_FILES,  // run under lock kind 73 (GROUP)
  NEWS_CRIT_DB,           // the article store
  NEWS_CRIT_IDX,          // the article index's queue of new entries
  NEWS_CRIT_HIST,         // the history
  NEWS_CRIT_PULL,         // the pull positions
  NEWS_CRIT_FTS,          // the subject index cache
  NEWS_CRIT_STEPS,
};

// The critical exit writes back what must survive an abnormal end; it runs at most once per
// process and returns 1 every time. news_in_critical_exit: 1 once it has begun.
int news_critical_exit(void);
int news_in_critical_exit(void);

// Registers fn (NULL: none) as the write-back of step; a later call replaces it. 1, 0 for a
// step out of range.
int news_critical_register(int step, news_critical_exit_fn fn);
// Runs the registered write-backs of the steps first..last in order, each with its start-stop
// and console lines. The number of steps run.
int news_critical_run(int first, int last);
// 1 when the step's write-back ran and answered 0.
int news_critical_failed(int step);

// Requests the orderly stop and records why: the stop flag, the error line "news: shutdown (%s)"
// and a start-stop line. 1.
int news_shutdown(const char *reason);

// Fatal stop with a free text instead of a source position: error line, start-stop line,
// critical exit, then the abort signal's handling. Never returns.
[[noreturn]] void news_abort(const char *text);

// Run-time library reports: a warning (type 0) is swallowed; an error (1) or assertion (2) is
// logged and stops the process at once; a higher type is logged. 1.
int news_crt_report_hook(int type, const char *message);
