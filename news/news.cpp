// The server process shell: stop request, signals, the critical exit, the fatal stop, and the
// hooks through which the runtime's fatal paths reach the server.
#include "news/news.h"

#include <signal.h>
#include <stdio.h>

#include <atomic>

#include "news/shutdown.h"
#include "runtime/dfopen.h"
#include "runtime/emsg.h"
#include "runtime/ex_auth.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_spawn.h"
#include "runtime/limit.h"
#include "runtime/svc.h"
#include "runtime/thread.h"
#include "runtime/trace.h"

namespace {

std::atomic<int> g_stop{0};
std::atomic<int> g_in_signal{0};
std::atomic<int> g_critical_ran{0};
std::atomic<int> g_in_critical_exit{0};
std::atomic<news_critical_exit_fn> g_critical_exit{nullptr};
std::atomic<int> g_signals_set{0};
sigset_t g_signal_set;
thread_local char t_signal_name[100];

void default_stop_signals() {
  for (int s : {SIGABRT, SIGINT, SIGTERM}) signal(s, SIG_DFL);
}

// Takes the blocked stop signals in normal thread context, so the handlers may lock, log and
// write files freely.
void signal_thread(void *arg) {
  (void)arg;
  for (;;) {
    int sig = 0;
    if (sigwait(&g_signal_set, &sig) != 0) continue;
    switch (sig) {
      case SIGTERM:  // systemd's stop: what the service shell does on a stop control
        svc_stopping();
        news_stop();
        break;
      case SIGINT:
      case SIGABRT:
        news_signal(sig);
        break;
      default:  // SIGHUP: a closed terminal must not end the server
        break;
    }
  }
}

}  // namespace

int news_stop(void) {
  g_stop.store(1);
  return 0;
}

int news_stop_requested(void) { return g_stop.load(); }

int news_set_critical_exit(news_critical_exit_fn fn) {
  g_critical_exit.store(fn);
  return 1;
}

int news_run_critical_exit(void) {
  news_critical_exit_fn fn = g_critical_exit.load();
  if (!fn) return 0;
  if (g_critical_ran.exchange(1)) return 1;
  fn();
  return 1;
}

int news_in_critical_exit(void) { return g_in_critical_exit.load(); }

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

[[noreturn]] void my_abort(const char *file, int line) {
  emsg("Signal ABORT Abort %s:%d\n", file, line);
  startstop_log("Shutdown: my_abort called %s:%d\n", file, line);
  news_run_critical_exit();
  // SIGABRT is kept for the signal thread, and abort() here would end the process before it
  // ran: the abort signal's handling runs on this thread instead.
  news_signal(SIGABRT);
  // Another thread is already handling a signal; this one must still not go on.
  lib_abort(file, line);
}

const char *news_signal_name(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT    - (2 ) interrupt ";
    case SIGILL:
      return "SIGILL    - (4 ) illegal instruction - invalid function image ";
    case SIGFPE:
      return "SIGFPE    - (8 ) floating point exception ";
    case SIGSEGV:
      return "SIGSEGV   - (11) segment violation ";
    case SIGTERM:
      return "SIGTERM   - (15) Software termination signal from kill ";
    case SIGABRT:
      return "SIGABRT   - (22) abnormal termination triggered by abort call ";
    case NEWS_SIGNAL_INTERNAL:
      return "SIGPRAVIK - (99) Internal abort signal.  ";
    default:
      snprintf(t_signal_name, sizeof t_signal_name, "SIG_UNKNOWN - (%d) Unknown signal number.  ", sig);
      return t_signal_name;
  }
}

int news_set_signals(void) {
  if (g_signals_set.exchange(1)) return 1;
  signal(SIGPIPE, SIG_IGN);
  sigemptyset(&g_signal_set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGABRT}) sigaddset(&g_signal_set, s);
  pthread_sigmask(SIG_BLOCK, &g_signal_set, nullptr);
  thread_cell *cell = th_start(signal_thread, nullptr, __FILE__, __LINE__);
  if (!cell) {
    emsg("news: signal thread could not be started\n");
    return 0;
  }
  th_handle_free(&cell);
  return 1;
}

void news_signal(int sig) {
  if (g_in_signal.exchange(1)) return;
  trace_off();
  int tid = th_thread_id();
  const char *name = news_signal_name(sig);
  printf("zarvo: thread %d Signal %d causing exit (%s)\n", tid, sig, name);
  default_stop_signals();
  printf("zarvonews: Signal %d causing exit (%s)\n", sig, name);
  emsg("zarvonews: Signal %d causing exit thread=%d (%s)\n", sig, tid, name);
  trace_dump("trace.log", sig, tid);
  startstop_log("zarvo: thread %d Signal %d causing exit (%s)\n", tid, sig, name);
  printf("Closing down external auth modules\n");
  spawn_set_quiet(1);
  news_run_critical_exit();
  ex_stop();
  // Without the pool lock, which a stuck thread may hold; a pool that never started has none.
  if (ex_count() > 0) ex_kill_all(1);
  dfopen_exit();
  printf("calling real abort function.\n");
  lib_abort(__FILE__, __LINE__);
}

void news_lib_abort_hook(const char *file, int line) {
  startstop_log("Shutdown: abort_do see news.err %s:%d\n", file, line);
  emsg("LIB_ABORT Called - see startstop.log for line number %s:%d\n", file, line);
  news_run_critical_exit();
  emsg("LIB_ABORT Called - see startstop.log for line number - done %s:%d\n", file, line);
}

void news_dmalloc_crash_hook(int sig) {
  trace_point(__FILE__, __LINE__, "Dmalloc crashing signal now");
  emsg("news_abort_fn Signal %d\n", sig);
  startstop_log("Shutdown: dmalloc see news.err (%d)\n", sig);
  news_run_critical_exit();
  news_signal(NEWS_SIGNAL_INTERNAL);
  // Another thread is already handling a signal; the allocator must still not get control back.
  lib_abort(__FILE__, __LINE__);
}
