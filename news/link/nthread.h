// The named thread list: every connection and background thread the server starts is entered
// here by its starter, under lock kind 1 (CLASS), before it may run, and removes itself at its
// end. The clean stop waits for the list to shrink and then ends what is left; the control
// protocol lists it; the performance counters read its size.
//
// Start protocol: the starter takes CLASS, starts the thread, enters it (news_thread_add) and
// stores the cell where the thread will find it, then releases CLASS. The thread takes and
// releases CLASS as its first act (news_thread_gate), so it never runs unregistered.
// Connection threads enter themselves instead: the accept loop announces each one
// (news_thread_expect) before it starts it, and the count includes it from then on, so the clean
// stop never misses a session on its way to the list.
#pragma once

#include "runtime/thread.h"

struct tcp_channel;

// One entry of the list; entries are added at the head.
struct named_thread {
  thread_cell *thread;  // owned by the entry
  char *name;           // tracked copy
  named_thread *next;
  named_thread *prev;
};

enum {
  NTHREAD_COUNT_BASE = 2,        // news_thread_count on an empty list
  NTHREAD_STOP_STEPS = 202,      // 100 ms steps of the clean stop's wait, after a first 200 ms
  SELFMON_PASSES = 149,          // 100 ms sleeps between two takes of lock kind 30
  SELFMON_STALL_SECONDS = 7,
};

// Enters a started thread under name (copied). A NULL cell is ignored. 1.
int news_thread_add(thread_cell *cell, const char *name);
// Removes the entry of cell and frees the cell (the thread itself goes on). A NULL cell is
// ignored. A cell that is not in the list is a fatal error. 1.
int news_thread_remove(thread_cell *cell);
// One thread more is on its way to the list: counted from now until it arrives. 1.
int news_thread_expect(void);
// An announced thread enters itself under name (copied), or with a NULL cell gives up; either
// way it stops counting as on its way, in the same step. 1.
int news_thread_arrive(thread_cell *cell, const char *name);
// Entries plus announced threads on their way, plus 2.
int news_thread_count(void);
// Ends every thread still listed (th_kill: marked, ended by the process exit) and empties the
// list. Run by the clean stop once it holds its critical locks.
int thread_free_all(void);
// Logs every entry with its CPU milliseconds and, when ch is given, writes the same lines to it.
int thread_show_all(tcp_channel *ch);
// Always 0: session procedures end their own thread.
int news_thread_inline(void);
// The start gate: takes and releases CLASS. 1.
int news_thread_gate(void);

// The clean stop's wait: logs "Waiting for threads to finish %d left\n", then waits in 100 ms
// steps (at most about 20 seconds) until no thread is left that can end by itself, and logs
// "Now %d left, expecting 3\n". Threads cannot be ended from outside, so one left running would
// go on while the stop takes down what it uses: every thread that ends is waited for. The
// count it ended with.
int news_thread_stop_wait(void);

// ---- Background threads ----

// The argument holder of a background thread: its cell and one argument word.
struct thread_arg {
  thread_cell *cell;
  void *arg;
};
thread_arg *thread_arg_new(void);     // zeroed, tracked
// Removes the holder's thread from the list when it has a cell, then frees the holder. The
// thread's last act. NULL is fine. 1.
int thread_arg_free(thread_arg *holder);

// Starts proc on a new holder whose argument is arg, registered under name, following the start
// protocol. The thread receives the holder and frees it (thread_arg_free) as its last act. 1, or
// 0 (logged) when the thread could not be started; the holder is then freed.
int news_thread_start(th_proc proc, void *arg, const char *name);

// The self-monitor thread "selfmon": reports stalls of more than 7 seconds and slow log
// flushes until the server is exiting. 1.
int selfmonitor_start(void);

// The bucket-sorting thread "nightly": sorts the bucket last found full, never while a nightly
// run goes on; ends with the clean stop. 1.
int news_start_sorting(void);
// Starts the nightly thread unless one runs (after any bucket being sorted is done), and rotates
// the daily session log in every case. 1.
int news_start_nightly(void);
// The subject index's flush thread "ftscycle" (fts_cycle). 1, 0 when it could not start.
int news_start_fts(void);
// Continues a group index rebuild that a stop interrupted, once. 1.
int news_start_resume(void);
int news_nightly_running(void);  // 1 while a nightly thread exists
