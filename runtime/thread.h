// Threads and named mutexes.
#pragma once
#include <pthread.h>

#include <memory>

struct thread_cell;
typedef void (*th_proc)(void *arg);

// Stack size of every thread the runtime starts. The sanitizers need far more room per frame.
#ifndef TH_STACK_BYTES
#if defined(ZN_SANITIZE) || defined(ZN_TSAN)
#define TH_STACK_BYTES (4 * 1024 * 1024)
#else
#define TH_STACK_BYTES (512 * 1024)
#endif
#endif

// Alternate signal stack of each thread the runtime starts, so a fault on a full stack still
// reaches its handler. Memory is reserved lazily: only what a handler touches is used.
#ifndef TH_ALTSTACK_BYTES
#if defined(ZN_SANITIZE) || defined(ZN_TSAN)
#define TH_ALTSTACK_BYTES (2 * 1024 * 1024)
#else
#define TH_ALTSTACK_BYTES (256 * 1024)
#endif
#endif

// Spare threads: a thread whose procedure returned waits up to TH_SPARE_IDLE_MS for the next
// th_start, at most TH_SPARE_MAX of them at a time. Sessions that come and go keep reusing the
// newest spares; those a peak left behind go within seconds of a quiet spell's start, with what
// their sessions left in the C library's caches.
#ifndef TH_SPARE_MAX
#define TH_SPARE_MAX 1024
#endif
#ifndef TH_SPARE_IDLE_MS
#define TH_SPARE_IDLE_MS 15000
#endif
// A spare that has waited this long gives back the stack pages below its waiting frame.
#ifndef TH_SPARE_TRIM_MS
#define TH_SPARE_TRIM_MS 1000
#endif

// Stack a trim keeps below the trimming call's frame: its own system call and the calls its
// caller makes to wait again (a read and the C library's wrapper) stay within it.
#ifndef TH_STACK_TRIM_ROOM
#define TH_STACK_TRIM_ROOM 256
#endif

// Stack mapped in one call below the frame that starts a procedure on a thread whose stack was
// trimmed, and below a reader's wait that trimmed it when its input comes: what a short session
// touches there.
#ifndef TH_STACK_FILL_BYTES
#define TH_STACK_FILL_BYTES (16 * 1024)
#endif

// Per-thread room made on first use and freed when its thread ends, for a thread_local that
// only some threads need: glibc clears a new thread's whole static thread-local block, so a
// large thread_local array costs every thread its pages, idle sessions included.
template <class T>
struct th_lazy {
  std::unique_ptr<T> room;
  T &get() {
    if (!room) room = std::make_unique<T>();
    return *room;
  }
};

// Gives back the pages of the calling thread's stack below its current frame, but for one
// kept for the calls that follow. For a thread about to wait long.
void th_stack_trim(void);
// Maps in one call the bytes of stack below the calling frame when a trim gave them back since
// the last fill: for a trimmed thread about to run work.
void th_stack_fill(int bytes);

// Runs proc(arg) on a thread of its own: a waiting spare thread, else a new one. The cell's
// thread id and CPU time are those of this procedure; they read 0 once it has returned.
thread_cell *th_start(th_proc proc, void *arg, const char *file, int line);
// Changes the spare limits (0 keeps no spares): spares above the new limit end at once, the
// others keep the idle time they began with. 1.
int th_spare_set(int max, int idle_ms);
// Spare threads waiting now.
int th_spare_count(void);
// Keeps a pool of spares ready: up to keep spares are started in the background and do not
// retire while idle; once fewer than low wait, more are started in the background (0 ends the
// pool; its spares then retire as others do). 1, or 0 when its filler thread cannot start.
int th_spare_pool(int keep, int low);
int th_handle_free(thread_cell **cell);
// The handle th_start returned for the procedure the calling thread runs (NULL on a thread not
// started by th_start), valid until someone frees it: a procedure can register itself.
thread_cell *th_self(void);
// Gives the calling thread an alternate signal stack for as long as it runs (threads started
// here have one already). 1, or 0 when none could be set up.
int th_altstack_init(void);
// For measurements only: threads that start while it is 0 get no alternate stack. 1.
int th_altstack_set(int on);
int th_kill(thread_cell *cell, int exit_code);
[[noreturn]] void th_end(void);
int th_thread_id(void);
int th_process_id(void);
int th_cpu_ms(thread_cell *cell);
// 1 once th_kill has marked the thread of this cell.
int th_killed(thread_cell *cell);

// A named, recursive mutex that records the file, line and time of its latest successful wait.
// Waiters read those three without the lock (relaxed atomic loads) for their stall reports.
// The lock is a word the waiters sleep on in the kernel (a futex) until a release wakes one;
// the record itself knows its holder and depth, so a take or release without a waiter is one
// atomic operation and no system call. A waiter that has waited long is handed the lock by the
// next release, so a holder that takes it again at once cannot keep it from that waiter. A
// holder whose thread ends without releasing hands it on as it ends.
// What a take and a release touch comes first and shares one cache line (the record is
// allocated on a line of its own), so a lock taken on many cores moves one line, not three.
struct th_mutex {
  int word;             // 0 free, 1 held, 2 held and a waiter may sleep on it, 3 handed on
  int owner;            // thread id of the holder, 0 when free
  int depth;            // the holder's takes not yet released
  int heir;             // thread id of the waiter the next release hands it to, minus that id
                        // once handed, 0 for none
  const char *hold_file; // latest successful wait
  long long hold_time;   // ms clock of that wait, 0 once released
  int hold_line;
  char name[64];
  const char *file;      // where it was created
  int line;
  th_mutex *prev, *next; // every record, for the hand-on by a thread that ends
};

th_mutex *th_mutex_new(const char *name, const char *file, int line);
void th_mutex_free(th_mutex *m);
// Waits up to ms for the mutex (0: one try). 1 when obtained, 0 when not.
int th_mutex_get(th_mutex *m, int ms, const char *file, int line);
// Tries up to spins times, a spin pause apart, without sleeping: for a mutex held for moments.
int th_mutex_spin(th_mutex *m, int spins, const char *file, int line);
int th_mutex_release(th_mutex *m);
int th_mutex_wait_or_die(th_mutex *m, int ms, const char *file, int line);
// The holder's thread id, 0 when free.
int th_mutex_owner(const th_mutex *m);
// Takes of these mutexes the calling thread holds (a recursive hold counts each time).
int th_mutex_holds(void);
// Hands on every mutex the thread with this id holds; run for a thread as it ends.
void th_mutex_release_all(int thread_id);

// First-come queue in front of a th_mutex.
int th_mutex_queue_init(void);
int th_mutex_queue_free(void);
int th_mutex_get_queued(th_mutex *m, const char *file, int line);

// Pool of reusable worker threads. A job returns non-zero when its worker may take another job.
typedef int (*th_job_proc)(void *arg);
int th_reuse_init(void);
int th_reuse_try(th_job_proc proc, void *arg, thread_cell **cell);
// 1 when the job runs; 0 (cell set to NULL) when no worker was parked and no thread could start.
int th_run_cell(th_job_proc proc, void *arg, thread_cell **cell);
int th_run(th_job_proc proc, void *arg);
thread_cell *th_run_once(th_job_proc proc, void *arg);
int th_reuse_shutdown(void);
// Workers currently running jobs or parked, and those parked.
int th_reuse_running(void);
int th_reuse_parked(void);

#define TH_MUTEX_NEW(name) th_mutex_new((name), __FILE__, __LINE__)
#define TH_MUTEX_GET(m, ms) th_mutex_get((m), (ms), __FILE__, __LINE__)

// Takes a lock that is held only for moments: tries it `tries` times, `pauses` spin pauses
// apart, before it sleeps on it, so a holder that lets go within the spin spares both threads a
// sleep and a wake-up in the kernel.
template <class Lock>
void th_lock_spinning(Lock &lock, int tries, int pauses) {
  for (int i = 0; i < tries; i++) {
    if (lock.try_lock()) return;
    for (int k = 0; k < pauses; k++) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
  lock.lock();
}
