// The server process shell: stop request, signals, the critical exit, the fatal stop, the
// hooks through which the runtime's fatal paths reach the server, and the process state that
// every module may ask for.
#include "news/news.h"

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "news/settings/nini.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/ex_auth.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_cut.h"
#include "runtime/lib_file.h"
#include "runtime/lib_size.h"
#include "runtime/lib_spawn.h"
#include "runtime/lib_text.h"
#include "runtime/limit.h"
#include "runtime/mutex.h"
#include "runtime/svc.h"
#include "runtime/tcplib.h"
#include "runtime/thread.h"
#include "runtime/trace.h"
#include "runtime/zmail.h"

namespace {

std::atomic<int> g_stop{0};
std::atomic<int> g_in_signal{0};
std::atomic<int> g_critical_ran{0};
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

// ---- Process state ----
// What every module may ask of the process: its home, the stop, the pause, the expiry status,
// the free-space checks and the warning mails to the manager. Start-up writes it.

namespace {

char g_home[NEWS_TEXT_SIZE];  // written by the main thread during start-up only
std::atomic<int> g_unclean{0};
std::atomic<int> g_db_was_open{0};
std::atomic<int> g_exiting{0};

// Texts that several threads write and read are copied under this lock.
std::mutex g_text_lock;
char g_pause_text[NEWS_TEXT_SIZE];
std::atomic<long long> g_pause_until{0};
std::atomic<int> g_paused{0};
char g_space_text[NEWS_TEXT_SIZE];
char g_nightly_status[NEWS_TEXT_SIZE];

char *setting(int row, char *buf) { return nini_str_copy(nullptr, row, buf, NEWS_TEXT_SIZE); }

bool blank(const char *t) {
  for (; *t; t++)
    if (*t != ' ' && *t != '\t' && *t != '\r' && *t != '\n') return false;
  return true;
}

// Mails are rate-limited per kind and sent one at a time; the sending lock is held across the
// SMTP exchange, so it is a lock of its own that nothing else waits on.
struct mail_rate {
  int sent;
  time_t hour_start;
};
mail_rate g_warn_rate, g_file_rate;
std::mutex g_mail_lock;

// 1 when a mail may go out this hour (and counts it).
int rate_allow(mail_rate &r) {
  std::lock_guard<std::mutex> lock(g_mail_lock);
  time_t now = time(nullptr);
  if (now - r.hour_start > 3600) {
    r.sent = 0;
    r.hour_start = now;
  }
  if (r.sent >= NEWS_MAILS_PER_HOUR) {
    emsg("Sent ten emails in an hour so not sending any more\n");
    return 0;
  }
  r.sent++;
  return 1;
}

void mail_done(zmail_session **z) {
  imsg("Zmail: %s\r\n", zmail_response(*z));
  zmail_free(z);
}


}  // namespace

void news_set_home(const char *home) { lib_ncpy(g_home, home ? home : "", NEWS_TEXT_SIZE - 1); }
const char *news_home(void) { return g_home; }
void news_set_unclean_start(void) { g_unclean.store(1); }
int news_unclean_start(void) { return g_unclean.load(); }
void news_set_db_was_open(void) { g_db_was_open.store(1); }
int news_db_was_open(void) { return g_db_was_open.load(); }
void news_set_exiting(void) { g_exiting.store(1); }
int news_exiting(void) { return g_exiting.load(); }
char *news_work_file(const char *name, char *buf) { return nini_work_file(name, buf); }

char *news_expire_status_copy(char *buf) {
  std::lock_guard<std::mutex> lock(g_text_lock);
  lib_ncpy(buf, g_nightly_status, NEWS_TEXT_SIZE - 1);
  return buf;
}

char *news_space_text(char *buf) {
  std::lock_guard<std::mutex> lock(g_text_lock);
  lib_ncpy(buf, g_space_text, NEWS_TEXT_SIZE - 1);
  return buf;
}

void news_mail_rates_reset(void) {
  g_warn_rate = mail_rate{};
  g_file_rate = mail_rate{};
}

int news_expire_status(const char *text) {
  std::lock_guard<std::mutex> lock(g_text_lock);
  lib_ncpy(g_nightly_status, text ? text : "", NEWS_TEXT_SIZE - 1);
  return 1;
}

int news_pause(const char *text, int seconds) {
  {
    std::lock_guard<std::mutex> lock(g_text_lock);
    lib_ncpy(g_pause_text, text ? text : "", NEWS_TEXT_SIZE - 1);
  }
  g_pause_until.store((long long)time(nullptr) + seconds);
  g_paused.store(seconds > 0 ? 1 : 0);
  return 1;
}

int news_paused(char *buf) {
  // Every offer asks: while the server runs, that is one read, no lock and no store.
  if (buf) buf[0] = '\0';
  if (!g_paused.load() || (long long)time(nullptr) >= g_pause_until.load()) return 0;
  if (buf) {
    std::lock_guard<std::mutex> lock(g_text_lock);
    lib_ncpy(buf, g_pause_text, NEWS_TEXT_SIZE - 1);
  }
  return 1;
}

namespace {

int space_short(const char *path, int row, bool negative_never) {
  char text[NEWS_TEXT_SIZE];
  long long min = lib_size_parse_bytes(setting(row, text)) / 1000;
  if (negative_never && min < 0) return 0;
  if (min == 0) min = 100000;
  if (!path || blank(path)) return 0;
  long long free_kb = lib_disk_free_kb(path);
  if (free_kb < 0 || free_kb >= min) return 0;
  char warn[NEWS_TEXT_SIZE];
  lib_snprintf(warn, (int)sizeof warn, "Path (%s) only %dmb free, %dmb required", path, (int)(free_kb / 1000),
               (int)(min / 1000));
  {
    std::lock_guard<std::mutex> lock(g_text_lock);
    lib_ncpy(g_space_text, warn, NEWS_TEXT_SIZE - 1);
  }
  news_pause(warn, NEWS_PAUSE_SPACE_SECONDS);
  return 1;
}

}  // namespace

int news_path_space(const char *path) { return space_short(path, NINI_G_WORK_MIN, false); }
int news_spool_space(const char *path) { return space_short(path, NINI_G_SPOOL_MIN, true); }

int news_warn(const char *fmt, ...) {
  char text[LIB_CUT_ROOM];
  va_list ap;
  va_start(ap, fmt);
  lib_vformat_cut(text, LIB_CUT_ROOM - 1, fmt, ap);
  va_end(ap);
  emsg("%s\n", text);
  if (!rate_allow(g_warn_rate)) return 1;
  // A subject is one line: the mail client refuses a line end in it.
  char subject[NEWS_TEXT_SIZE];
  lib_ncpy(subject, text, NEWS_TEXT_SIZE - 1);
  subject[strcspn(subject, "\r\n")] = 0;
  char server[NEWS_TEXT_SIZE], manager[NEWS_TEXT_SIZE], host[NEWS_TEXT_SIZE] = "";
  setting(NINI_G_MANAGER_SMTP, server);
  setting(NINI_G_MANAGER, manager);
  std::lock_guard<std::mutex> lock(g_mail_lock);
  zmail_session *z = nullptr;
  if (zmail_open(&z, server) && zmail_start(z, manager, manager, manager, "", "", subject)) {
    zmail_printf(z, "Warning from news server (%s) %s\r\n", lib_nonnull(nini_first_domain()), tcp_hostname(host));
    zmail_printf(z, "\r\n");
    zmail_printf(z, "%s\r\n", text);
    zmail_printf(z, "\r\n");
    zmail_end(z);
  }
  mail_done(&z);
  return 1;
}

int news_mail_file(const char *subject, const char *path) {
  if (!rate_allow(g_file_rate)) return 1;
  char server[NEWS_TEXT_SIZE], manager[NEWS_TEXT_SIZE], bare[NEWS_TEXT_SIZE], from[NEWS_TEXT_SIZE * 2];
  char host[NEWS_TEXT_SIZE] = "", line[NEWS_TEXT_SIZE];
  setting(NINI_G_MANAGER_SMTP, server);
  setting(NINI_G_MANAGER, manager);
  lib_ncpy(bare, manager[0] == '<' ? manager + 1 : manager, NEWS_TEXT_SIZE - 1);
  bare[strcspn(bare, ">")] = 0;
  lib_snprintf(from, (int)sizeof from, "\"%s ZarvoNews\" <%s>", tcp_hostname(host), bare);
  std::lock_guard<std::mutex> lock(g_mail_lock);
  zmail_session *z = nullptr;
  if (zmail_open(&z, server) && zmail_start(z, manager, from, manager, "", "", subject ? subject : "")) {
    FILE *f = path ? DFOPEN(path, "r") : nullptr;
    if (f) {
      while (fgets(line, 999, f)) {
        line[strcspn(line, "\r\n")] = 0;
        zmail_printf(z, "%s\r\n", line);
      }
      DFCLOSE(f);
    }
    zmail_end(z);
  }
  mail_done(&z);
  return 1;
}

// ---- Named object locks ----

namespace {
object_lock_entry *g_objects;  // newest first; RECENT lock

object_lock_entry *object_find(const char *name) {
  for (object_lock_entry *e = g_objects; e; e = e->next)
    if (strcmp(e->name, name) == 0) return e;
  return nullptr;
}
}  // namespace

int object_lock(const char *name, int seconds, const char *file, int line) {
  int me = th_thread_id();
  time_t first = time(nullptr);
  for (;;) {
    {
      mutex_guard g(MUTEX_RECENT);
      object_lock_entry *e = object_find(name);
      if (!e) {
        e = (object_lock_entry *)DCALLOC(1, sizeof(object_lock_entry));
        e->name = DSTRDUP(name);
        e->holds = 1;
        e->taken = time(nullptr);
        e->owner = me;
        e->next = g_objects;
        g_objects = e;
        return 1;
      }
      if (e->owner == me) {
        e->holds++;
        return 1;
      }
    }
    if (time(nullptr) - first > seconds) break;
    lib_sleep_ms(20);
  }
  emsg("object: Could not get lock for (%s) (%s:%d)\n", name, file, line);
  return 0;
}

int object_release(const char *name, const char *file, int line) {
  int me = th_thread_id();
  mutex_get(MUTEX_RECENT, __FILE__, __LINE__);
  object_lock_entry **pp = &g_objects;
  while (*pp && strcmp((*pp)->name, name) != 0) pp = &(*pp)->next;
  object_lock_entry *e = *pp;
  if (!e) {
    mutex_free(MUTEX_RECENT, __FILE__, __LINE__);
    emsg("slib: could not find object to release (%s) so crashing (%s:%d)\n", name, file, line);
    my_abort(file, line);
  }
  if (e->owner != me) {
    mutex_free(MUTEX_RECENT, __FILE__, __LINE__);
    emsg("FATAL ATTEMPT TO RELEASE AN OBJECT OWNED BY ANOTHER THREAD (%s) (%s:%d)\n", name, file, line);
    my_abort(file, line);
  }
  if (e->holds > 1) {
    e->holds--;
  } else {
    *pp = e->next;
    DFREE(e->name);
    DFREE(e);
  }
  mutex_free(MUTEX_RECENT, __FILE__, __LINE__);
  return 1;
}

int object_lock_holds(const char *name) {
  mutex_guard g(MUTEX_RECENT);
  object_lock_entry *e = object_find(name);
  return e ? e->holds : 0;
}
