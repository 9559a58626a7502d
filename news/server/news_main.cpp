// The server's main routine: process preparation, the command line, and the roads it leads to
// (one-shot actions, the thread self-test, the service re-registration, the server itself).
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "common/mini_doc.h"
#include "common/monitor.h"

#include "news/news.h"
#include "news/server/news_int.h"
#include "news/server/win32bt.h"
#include "news/settings/nini.h"
#include "news/web/nadmin_status.h"
#include "news/server/ninstall.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_path.h"
#include "runtime/lstat.h"
#include "runtime/mutex.h"
#include "runtime/svc.h"
#include "runtime/tcplib.h"
#include "runtime/thread.h"
#include "runtime/vini.h"

namespace {

// Written only by news_main on the main thread, before any other thread exists.
struct option_state {
  char ini[NEWS_INI_PATH_MAX + 1];
  int ini_given;
  int monitor_pid;
  char scan[101];
  char smtp[101];
  char manager[101];
  int restart;
  int test;
  int stop;
  int size;
  int crash;
  int fixgaps;
};
option_state g_opt;
long long g_start_time;

// The process's own option table, in the order in which arguments are matched.
enum opt_action {
  OPT_INSTALL,
  OPT_UNINSTALL,
  OPT_INIDOCS,
  OPT_TEST_THREADS,
  OPT_ACCEPTED,  // accepted without effect (with its value, when it takes one)
  OPT_CRASH,
  OPT_FIXGAPS,
  OPT_CRASH_NOW,
  OPT_MONITOR,
  OPT_IP_TO_SCAN,
  OPT_SMTP,
  OPT_MANAGER,
  OPT_PASSWORD,
  OPT_TEST,
  OPT_STOP,
  OPT_RESTART,
  OPT_SELF_TEST,  // run after start-up; skipped here (with its word, when it takes one)
  OPT_SIZE,
  OPT_ADDSVC,
  OPT_INI,
};

struct option_row {
  const char *name;
  int takes_value;
  opt_action action;
};

const option_row k_options[] = {
    {"-install", 0, OPT_INSTALL},
    {"-uninstall", 0, OPT_UNINSTALL},
    {"-inidocs", 0, OPT_INIDOCS},
    {"-test_threads", 1, OPT_TEST_THREADS},
    {"-crash", 1, OPT_CRASH},
    {"-crash_now", 0, OPT_CRASH_NOW},
    {"-monitor", 1, OPT_MONITOR},
    {"-ip_to_scan", 1, OPT_IP_TO_SCAN},
    {"-smtp", 1, OPT_SMTP},
    {"-news", 1, OPT_ACCEPTED},
    {"-manager", 1, OPT_MANAGER},
    {"-nothreads", 0, OPT_ACCEPTED},
    {"-fixgaps", 0, OPT_FIXGAPS},
    {"-password", 0, OPT_PASSWORD},
    {"-debug", 0, OPT_ACCEPTED},
    {"-test", 0, OPT_TEST},
    {"-stop", 0, OPT_STOP},
    {"-restart", 0, OPT_RESTART},
    {"-db", 1, OPT_SELF_TEST},
    {"-hist", 1, OPT_SELF_TEST},
    {"-msg", 1, OPT_SELF_TEST},
    {"-item", 1, OPT_SELF_TEST},
    {"-long_test", 0, OPT_SELF_TEST},
    {"-index", 1, OPT_SELF_TEST},
    {"-size", 1, OPT_SIZE},
    {"-group", 1, OPT_SELF_TEST},
    {"-pull", 1, OPT_SELF_TEST},
    {"-addsvc", 0, OPT_ADDSVC},
    {"-ini", 1, OPT_INI},
};

const option_row *find_option(const char *arg) {
  for (const option_row &o : k_options)
    if (strcmp(o.name, arg) == 0) return &o;
  return nullptr;
}

void usage(void) {
  printf("Usage: zarvoftp [-install] [-thread n] [-port n] [-password] \n");
  printf("    -hist basic1,2,3  Run history test sequence\n");
  printf("    -db create,read\n");
  printf("    -index create,read\n");
  printf("    -pull basic\n");
  printf("    -long_test\n");
}

// A command line that cannot be read: the usage text and exit status 2, before anything started.
[[noreturn]] void usage_error(void) {
  usage();
  fflush(NULL);
  exit(2);
}

// The settings help page from the setting table: exit status 0 when written, 1 otherwise.
int help_page(const char *src, const char *dst, const char *companion) {
  std::vector<mini_doc_row> rows;
  for (int i = 0; i < NINI_ROWS; i++) {
    const nini_setting &t = nini_table[i];
    rows.push_back({t.key, t.desc, t.example, t.topic, t.help});
  }
  return mini_doc_make(rows.data(), (int)rows.size(), src, dst, companion) ? 0 : 1;
}

// An install script to its end: exit status 0 when it ran, 1 when it failed. The scripts write
// through the logs, so the lock table comes first; nothing of the server starts.
[[noreturn]] void run_install_script(const char *script) {
  dmalloc_init(imsg);
  mutex_init();
  int rc = ni_run_named(script);
  fflush(NULL);
  exit(rc);
}

// Ends the process with a failure status before anything has started.
[[noreturn]] void refuse(void) {
  fflush(NULL);
  exit(1);
}

// The -ini value, made absolute so that reloads and saves still find it once start-up has moved
// into the home folder. A path that does not fit is refused rather than cut.
void store_ini_path(const char *value) {
  char path[2 * NEWS_TEXT_SIZE];
  if (value[0] == '/') {
    lib_snprintf(path, (int)sizeof path, "%s", value);
  } else {
    char cwd[NEWS_TEXT_SIZE];
    if (!getcwd(cwd, sizeof cwd)) {
      printf("Cannot resolve the ini file path (%.500s): %s\n", value, strerror(errno));
      refuse();
    }
    lib_snprintf(path, (int)sizeof path, "%s/%s", cwd, value);
  }
  if (strlen(path) > NEWS_INI_PATH_MAX) {
    printf("Ini file path too long, at most %d characters: %.500s\n", NEWS_INI_PATH_MAX, path);
    refuse();
  }
  lib_ncpy(g_opt.ini, path, NEWS_INI_PATH_MAX);
  g_opt.ini_given = 1;
}

// Descriptors go past the default soft limit on a busy server.
void raise_open_limit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// ---- Thread self-test ----

int g_tt_finished;  // under lock kind MAIN

void test_thread(void *arg) {
  int index = (int)(intptr_t)arg;
  FILE *f = DFOPEN("test.dat", "r");
  if (!f) f = DFOPEN("test.dat", "a");
  if (!f) printf("Could not open file handle %.500s\n", strerror(errno));
  for (int pass = 0; pass < 100; pass++) {
    printf("startloop %d\n", pass);
    lib_sleep_ms(1);
    errno = pass;
    lib_sleep_ms(1);
    if (errno != pass) {
      printf("test failed, Reason (%.500s)\n", "errno");
      my_abort(__FILE__, __LINE__);
    }
    printf("endloop %d\n", pass);
    if (f) fflush(f);
    fflush(NULL);
  }
  {
    mutex_guard lock(MUTEX_MAIN);
    g_tt_finished++;
  }
  if (f) DFCLOSE(f);
  printf("Test %d finished\n", index);
}

int finished_threads() {
  mutex_guard lock(MUTEX_MAIN);
  int n = g_tt_finished;
  return n;
}

void thread_self_test(int count) {
  printf("thread_test %d\n", count);
  if (count > NEWS_TEST_THREADS_MAX) count = NEWS_TEST_THREADS_MAX;
  std::vector<thread_cell *> cells;
  for (int i = 0; i < count; i++) {
    thread_cell *cell = th_start(test_thread, (void *)(intptr_t)i, __FILE__, __LINE__);
    if (!cell) break;
    cells.push_back(cell);
  }
  int started = (int)cells.size();
  printf("aa Successfully created %d threads\n", started);
  while (finished_threads() < started) {
    printf("Waiting on thread %d/%d\n", finished_threads(), started);
    fflush(stdout);
    lib_sleep_ms(1000);
  }
  printf("Waiting on thread %d/%d\n", finished_threads(), started);
  for (thread_cell *&cell : cells) th_handle_free(&cell);
  fflush(stdout);
}

// ---- Watchdog mode ----

// The watchdog works in the server's home; a restarted server gets the same ini file.
int watchdog_mode(void) {
  emsg_set_log_path("mon.log");
  if (!mini_read()) refuse();
  char home[NEWS_TEXT_SIZE], ports[NEWS_TEXT_SIZE];
  nini_str_copy(nullptr, NINI_G_HOME, home, (int)sizeof home);
  if (!home[0] || chdir(home) != 0) {
    emsg("monitor: cannot work in the home folder (%.500s): %s\n", home, strerror(errno));
    refuse();
  }
  news_set_home(home);
  monitor_set_check_port(monitor_port_of(nini_str_copy(nullptr, NINI_G_NNTP_PORT, ports, (int)sizeof ports)));
  const char *ini_args[] = {"-ini", g_opt.ini, nullptr};
  const char *none[] = {nullptr};
  monitor_run(g_opt.ini_given ? ini_args : none, g_opt.monitor_pid, g_opt.smtp, g_opt.manager, g_opt.scan,
              g_opt.restart);
  vini_done();
  return 0;
}

// ---- Service re-registration ----

int add_service(void) {
  char log[NEWS_TEXT_SIZE];
  emsg_set_log_path(news_prog_file(".log", log, (int)sizeof log));
  if (!mini_read()) refuse();
  char home[NEWS_TEXT_SIZE];
  news_set_home(nini_str_copy(nullptr, NINI_G_HOME, home, (int)sizeof home));
  svc_stop(NEWS_PROG_NAME);
  svc_del(NEWS_PROG_NAME);
  char display[100], reason[300];
  lib_snprintf(display, (int)sizeof display, "%s server", "ZarvoNews");
  // The service operations leave their reason with the caller; a failed install is not silent.
  if (!svc_install(NEWS_PROG_NAME, news_exe_path(), display, reason, (int)sizeof reason))
    emsg("svc_install: %.500s\n", reason);
  printf("Adding service %s %s\n", news_exe_path(), "");
  return 0;
}

}  // namespace

int news_opt_stop(void) { return g_opt.stop; }
int news_ini_given(void) { return g_opt.ini_given; }
long long news_start_time(void) { return g_start_time; }
int news_size_option(void) { return g_opt.size; }
int news_test_flag(void) { return g_opt.test; }
int news_crash_option(void) { return g_opt.crash; }
int news_fixgaps_option(void) { return g_opt.fixgaps; }

// The runtime's own stamp: the start-up line, the watchdog and the status page tell the build
// that runs, not one fixed date.
char *news_build_stamp(char *buf, int size) {
  if (size < 22) {
    // The stamp does not fit whole: as much of it as does.
    char whole[32];
    lib_build_date(whole, (int)sizeof whole);
    if (size > 0) lib_ncpy(buf, whole, size - 1);
    return buf;
  }
  return lib_build_date(buf, size);
}

int news_reapply_config(void) { return nini_apply(); }

char *news_prog_file(const char *suffix, char *buf, int size) {
  lib_snprintf(buf, size, "%s%s", NEWS_PROG_NAME, suffix ? suffix : "");
  return buf;
}

const char *news_exe_path(void) {
  static char path[NEWS_TEXT_SIZE];
  static std::once_flag once;
  std::call_once(once, [] {
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    path[n > 0 ? n : 0] = 0;
  });
  return path;
}

int news_main(int argc, char **argv) {
  raise_open_limit();
  lib_set_option_word(0);
  lib_set_log_fn(emsg);
  lib_set_log_fn2(imsg);
  tcp_set_track(dfopen_raw);
  lstat_init();

  int test_threads = -1;
  int addsvc = 0;
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    const option_row *o = find_option(arg);
    if (!o) {
      printf("Unknown command line switch (%s)\n", arg);
      usage_error();
    }
    const char *value = nullptr;
    if (o->takes_value) {
      if (i + 1 >= argc) {
        printf("Command line switch %s needs a value\n", arg);
        usage_error();
      }
      value = argv[++i];
    }
    switch (o->action) {
      case OPT_INSTALL:
        run_install_script(ni_install_script());
      case OPT_UNINSTALL:
        run_install_script("uninstall.dat");
      case OPT_PASSWORD:
        run_install_script("password.dat");
      case OPT_INIDOCS: {
        if (argc - i - 1 < 3) {
          printf("Usage: e.g. -inidocs ../zevuzadidi/zarvomail/help/global_source.htm "
                 "../zevuzadidi/zarvomail/help/global.htm domain.htm");
          fflush(stdout);
          exit(1);
        }
        int rc = help_page(argv[i + 1], argv[i + 2], argv[i + 3]);
        fflush(NULL);
        exit(rc);
      }
      case OPT_TEST_THREADS:
        test_threads = atoi(value);
        if (test_threads < 0) test_threads = 0;
        break;
      case OPT_CRASH_NOW:
        printf("crashing now\n");
        fflush(NULL);
        signal(SIGABRT, SIG_DFL);
        abort();
      case OPT_MONITOR:
        g_opt.monitor_pid = atoi(value);
        break;
      case OPT_IP_TO_SCAN:
        lib_ncpy(g_opt.scan, value, 100);
        break;
      case OPT_SMTP:
        lib_ncpy(g_opt.smtp, value, 100);
        break;
      case OPT_MANAGER:
        lib_ncpy(g_opt.manager, value, 100);
        break;
      case OPT_TEST:
        g_opt.test = 1;
        break;
      case OPT_STOP:
        g_opt.stop = 1;
        break;
      case OPT_RESTART:
        g_opt.restart = 1;
        break;
      case OPT_SIZE:
        g_opt.size = atoi(value);
        break;
      case OPT_CRASH:
        g_opt.crash = atoi(value);
        break;
      case OPT_FIXGAPS:
        g_opt.fixgaps = 1;
        break;
      case OPT_ADDSVC:
        addsvc = 1;
        break;
      case OPT_INI:
        store_ini_path(value);
        break;
      case OPT_ACCEPTED:
      case OPT_SELF_TEST:
        break;
    }
    // The self-test takes the lock table, so it runs once that exists (below).
    if (test_threads >= 0) break;
  }

  if (g_opt.ini_given) {
    printf("Using ini file (%s)\n", g_opt.ini);
    nini_set_ini_path(g_opt.ini);
  }
  g_start_time = (long long)time(nullptr);
  nadmin_start_time();
  // The watchdog has its own signal handling: a stop there must not run the server's.
  if (g_opt.monitor_pid != 0)
    monitor_set_signals();
  else
    news_set_signals();
  bt_crash_install();
  dmalloc_init(imsg);
  mutex_init();
  monitor_set_name(NEWS_PROG_NAME);
  monitor_set_version(NEWS_VERSION);
  {
    char stamp[100];
    monitor_set_build_date(news_build_stamp(stamp, (int)sizeof stamp));
  }
  dmalloc_set_debug(1);

  if (test_threads >= 0) {
    thread_self_test(test_threads);
    return 0;
  }
  if (g_opt.monitor_pid != 0) return watchdog_mode();
  if (!addsvc) return news_server_main(argc, argv);
  return add_service();
}
