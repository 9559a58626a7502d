// The server process shell: main routine, stop request and the hooks the runtime calls.
#pragma once

int news_main(int argc, char **argv);
int news_stop(void);
void news_lib_abort_hook(const char *file, int line);
void news_dmalloc_crash_hook(int sig);
void news_signal(int sig);

// 1 once a stop was requested (news_stop); the accept loop polls it.
int news_stop_requested(void);

// The critical exit writes back what must survive an abnormal end. The server's start-up plugs
// its routine in here; the abnormal paths run it through news_run_critical_exit, at most once
// per process. news_run_critical_exit returns 1, or 0 while nothing is plugged in.
typedef int (*news_critical_exit_fn)(void);
int news_set_critical_exit(news_critical_exit_fn fn);
int news_run_critical_exit(void);

// The text that log lines give for a signal number (99: the server's own abort signal).
const char *news_signal_name(int sig);
enum { NEWS_SIGNAL_INTERNAL = 99 };

// Blocks SIGINT, SIGTERM, SIGHUP and SIGABRT in the calling thread (so in every thread started
// after it) and starts the thread that takes them with sigwait: SIGTERM is the service manager's
// stop request, SIGINT and SIGABRT end the process through news_signal. SIGPIPE is ignored.
// Call before any other thread starts; later calls do nothing. Returns 1, 0 when the thread
// could not be started.
int news_set_signals(void);
