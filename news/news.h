// The server process: the main routine and its options, the start-up and stop sequences with
// their marker files, the stop request, signals, the critical exit, the hooks through which
// the runtime's fatal paths reach the server, and the process state every module may ask for.
#pragma once
#include <time.h>

// Program name and version as the logs, the service and the watchdog show them.
#define NEWS_PROG_NAME "zarvonews"
#define NEWS_VERSION "2.0a-13"

enum {
  NEWS_TEXT_SIZE = 1000,   // paths and texts of this module (999 characters)
  NEWS_INI_PATH_MAX = 100, // characters of the -ini path; a longer one is refused
  NEWS_TEST_THREADS_MAX = 20000,
  NEWS_MAILS_PER_HOUR = 10,
  NEWS_PAUSE_SPACE_SECONDS = 120,
};

// ---- Main routine and options ----

// Prepares the process, reads the options and runs what they ask for: a one-shot action, the
// watchdog, the service re-registration or the server (news_server_main).
int news_main(int argc, char **argv);

// "zarvonews" followed by suffix (".pid", ".exit", ".log") in buf of size bytes; returns buf.
char *news_prog_file(const char *suffix, char *buf, int size);
// The executable's real path (/proc/self/exe), at most 999 characters; "" when it cannot be read.
const char *news_exe_path(void);
int news_ini_given(void);        // 1 when -ini named the configuration file
long long news_start_time(void); // seconds since 1970, taken right after the options were read
int news_size_option(void);      // the -size value, 0 when none
int news_test_flag(void);        // -test: no detaching, no watchdog
int news_crash_option(void);     // the -crash number, 0 when none; nothing acts on it
int news_fixgaps_option(void);   // 1 when -fixgaps was given; nothing acts on it
// The build stamp, date and time ("Dec 17 2025 01:30:12"), in buf of size bytes; returns buf.
char *news_build_stamp(char *buf, int size);
// Reads the ini file again and applies it (nini_apply). 1, 0 when it could not be read.
int news_reapply_config(void);

// ---- Start-up and stop ----

// The server's life: start-up in its fixed order, the accept loop until a stop is requested,
// then the clean stop. 0; a missing ini file ends the process with exit status 1.
int news_server_main(int argc, char **argv);
// The start-up step that reads the marker files an earlier run left in the home (the current
// folder) and sets news_unclean_start and news_db_was_open from them.
void news_unclean_start_test(void);
// The clean stop: 1 the first time, 0 on every later call.
int zarvo_exiting(void);
// Starts the authentication helper pool from g_authent_process; 1.
int news_authent_start(void);

// Creates "yelvan/yelvan.exit" and "mon.exit" in the current folder, which ask the companion
// list program and the watchdog to end. 1 when both were written.
int news_write_exit_markers(void);
// The exit-file check of the one-second tasks: when "zarvonews.exit" exists in the current
// folder, logs it, raises the stop flag and removes the file. 1 when a stop was raised.
int news_exit_file_check(void);

// ---- Stop request, critical exit, signals and aborts ----

int news_stop(void);
void news_lib_abort_hook(const char *file, int line);
void news_dmalloc_crash_hook(int sig);
void news_signal(int sig);

// 1 once a stop was requested (news_stop); the main loop polls it.
int news_stop_requested(void);

// The abnormal paths run the critical exit (news_critical_exit, news/shutdown.h) through
// news_run_critical_exit, which calls the routine plugged in here (start-up plugs it in), at most
// once per process.
// news_run_critical_exit returns 1, or 0 while nothing is plugged in.
typedef int (*news_critical_exit_fn)(void);
int news_set_critical_exit(news_critical_exit_fn fn);
int news_run_critical_exit(void);

// Fatal stop with the caller's source file and line: error line, start-stop line, critical
// exit, then the abort signal's handling. Never returns.
[[noreturn]] void my_abort(const char *file, int line);
#define MY_ABORT() my_abort(__FILE__, __LINE__)

// The text that log lines give for a signal number (99: the server's own abort signal).
const char *news_signal_name(int sig);
enum { NEWS_SIGNAL_INTERNAL = 99 };

// Blocks SIGINT, SIGTERM, SIGHUP and SIGABRT in the calling thread (so in every thread started
// after it) and starts the thread that takes them with sigwait: SIGTERM is the service manager's
// stop request, SIGINT and SIGABRT end the process through news_signal. SIGPIPE is ignored.
// Call before any other thread starts; later calls do nothing. Returns 1, 0 when the thread
// could not be started.
int news_set_signals(void);

// ---- Process state (news/news.cpp) ----
// Start-up sets these; any module may read them.

void news_set_home(const char *home);
const char *news_home(void);     // the home folder, "" before start-up read it
void news_set_unclean_start(void);
int news_unclean_start(void);    // 1 when "listen.is" was found at start
void news_set_db_was_open(void);
int news_db_was_open(void);      // 1 when "busy.db" or "busy2.db" was found at start
void news_set_exiting(void);
int news_exiting(void);          // 1 once the clean stop has begun; long loops poll it
// g_work_path, "/" and name in buf (NEWS_TEXT_SIZE bytes); the bare name while g_work_path is
// blank. Returns buf.
char *news_work_file(const char *name, char *buf);

// The pause: text and how long. news_paused: 1 while it lasts; buf (1000 bytes, may be NULL)
// gets its text then, an empty text otherwise.
int news_pause(const char *text, int seconds);
int news_paused(char *buf);

// The nightly run's status line; the copy goes into buf (NEWS_TEXT_SIZE bytes).
int news_expire_status(const char *text);
char *news_expire_status_copy(char *buf);

// 1 when the folder has less free space than its setting asks (g_work_min, g_spool_min); then
// the server pauses and news_space_text gives the warning.
int news_path_space(const char *path);
int news_spool_space(const char *path);
char *news_space_text(char *buf);

// Warning mails to the manager, at most NEWS_MAILS_PER_HOUR of each kind an hour.
int news_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int news_mail_file(const char *subject, const char *path);
void news_mail_rates_reset(void);

// ---- Named object locks, re-entrant for their owner ----
struct object_lock_entry {
  char *name;
  int holds;
  time_t taken;
  int owner;              // operating-system thread id
  object_lock_entry *next;
};
// Takes name for the calling thread, waiting up to seconds for another owner to let go (20 ms
// steps). 1, or 0 after the wait (logged).
int object_lock(const char *name, int seconds, const char *file, int line);
// Drops one hold. Releasing another thread's lock or an unknown name stops the server.
int object_release(const char *name, const char *file, int line);
#define OBJECT_LOCK(name, seconds) object_lock((name), (seconds), __FILE__, __LINE__)
#define OBJECT_RELEASE(name) object_release((name), __FILE__, __LINE__)
// The hold count of name (0 when free); for the status and the tests.
int object_lock_holds(const char *name);
