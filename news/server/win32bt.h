// The crash handler: on a fatal fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE) or an abort() in any
// thread it writes the faulting thread's stack trace to "startstop.log" from signal context, then
// hands over to a crash thread in normal context that leaves the trace ring in "trace.log",
// writes back the article being processed, the history and the long-term history, and runs the
// critical exit; the process then ends with the original signal.
#pragma once
#include <pthread.h>

// Where the lines of a trace go: ctx is passed through unchanged. The formatted length.
typedef int (*bt_printer)(void *ctx, const char *fmt, ...);

// How long the faulting thread waits for the crash thread's write-backs, and how long a second
// faulting thread waits before it ends the process.
enum { BT_WRITEBACK_WAIT_S = 30, BT_SECOND_FAULT_WAIT_S = 9 };

// Installs the handler for the five signals on an alternate stack (the calling thread gets one;
// the runtime's threads have theirs), starts the crash thread, and readies the unwinder and the
// module table, so nothing has to be loaded at the time of a crash. 1, 0 when a handler could not
// be installed or the crash thread not started.
int bt_crash_install(void);

// The signal-context part of the handler for sig whose machine context is uctx (a ucontext_t, or
// NULL): the start-stop lines and the trace, then the crash thread's write-backs are waited for.
// A later faulting thread only waits. Returns once the process may end by sig.
int bt_crash_dump(int sig, const void *uctx);

// Writes the stack trace of thread (NULL: the calling thread) through printer, in normal context.
// With uctx the walk starts at the frame that context was taken in, leaving out the handler's own
// frames. 0 after a walk, 1 when no walk was possible (another thread than the caller).
int bt_stack_walk_init(void *ctx, bt_printer printer, const pthread_t *thread, const void *uctx);
// The walk itself, through the printer bt_stack_walk_init set.
void bt_stack_walk(const pthread_t *thread, const void *uctx);

// Formats into a 2000-byte buffer and appends the text as it stands to "startstop.log" (no time
// stamp). The formatted length.
int bt_printf(void *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
