// The crash handler: on a fatal fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE) in any thread it leaves
// the trace ring in "trace.log" and the faulting thread's stack trace in "startstop.log", writes
// back the history and the long-term history, and lets the fault end the process.
#pragma once
#include <pthread.h>

// Where the lines of a trace go: ctx is passed through unchanged. The formatted length.
typedef int (*bt_printer)(void *ctx, const char *fmt, ...);

// Installs the handler for the four fault signals on an alternate stack (the calling thread gets
// one; the runtime's threads have theirs) and readies the stack walker, so nothing has to be
// loaded at the time of a crash. 1, 0 when a handler could not be installed.
int bt_crash_install(void);

// The handler's work for a fault sig whose machine context is uctx (a ucontext_t, or NULL).
// Only the first faulting thread writes anything; a later one waits while the first ends the
// process. 0: the fault goes on to its default action.
int bt_crash_dump(int sig, const void *uctx);

// Writes the stack trace of thread (NULL: the calling thread) through printer. With uctx the
// walk starts at the frame that context was taken in, leaving out the handler's own frames.
// 0 after a walk, 1 when no walk was possible (another thread than the caller, or no unwinder).
int bt_stack_walk_init(void *ctx, bt_printer printer, const pthread_t *thread, const void *uctx);
// The walk itself, through the printer bt_stack_walk_init set.
void bt_stack_walk(const pthread_t *thread, const void *uctx);

// Formats into a 2000-byte buffer and appends the text as it stands to "startstop.log" (no time
// stamp). The formatted length.
int bt_printf(void *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
