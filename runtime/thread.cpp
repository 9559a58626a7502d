// Threads and named mutexes on pthreads.
#include "runtime/thread.h"

#include <errno.h>
#include <linux/futex.h>
#include <semaphore.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <vector>

#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_clock.h"

#ifdef ZN_TSAN
#include <sanitizer/tsan_interface.h>
#endif

// What a started thread and its cell share. The cell may be freed while the thread runs and the
// thread may end while the cell lives, so the record is counted.
struct th_record {
  pthread_t os;
  std::atomic<int> tid;     // 0 until the procedure runs and again once it has returned
  std::atomic<int> refs;
  std::atomic<int> killed;
  std::atomic<long long> cpu_base_ms;  // the thread's CPU clock when the procedure began
  th_proc proc;
  void *arg;
  thread_cell *cell;  // the starter's handle, for th_self
};

struct thread_cell {
  th_record *rec;
};

static void th_record_release(th_record *rec) {
  if (rec->refs.fetch_sub(1) == 1) delete rec;
}

namespace {
// Ends the thread's share of its record, also when the thread leaves through th_end.
struct th_exit_guard {
  th_record *rec;
  ~th_exit_guard() {
    rec->tid.store(0);
    th_record_release(rec);
  }
};
}  // namespace

// Mutexes of this module the calling thread holds (a recursive hold counts each time).
static thread_local int t_mutex_holds = 0;

// The CLOCK_MONOTONIC time ms milliseconds from now, for the timed waits.
// GCC 12's ThreadSanitizer does not see sem_clockwait, so every timed wait looks to it like a
// wait it never saw. Under it the same waits go through calls it does see, on the realtime
// clock; a clock change then only moves a time-out.
#ifdef ZN_TSAN
static const clockid_t k_wait_clock = CLOCK_REALTIME;
static int timed_sem_wait(sem_t *s, const struct timespec *until) { return sem_timedwait(s, until); }
#else
static const clockid_t k_wait_clock = CLOCK_MONOTONIC;
static int timed_sem_wait(sem_t *s, const struct timespec *until) {
  return sem_clockwait(s, CLOCK_MONOTONIC, until);
}
#endif

// The time ms milliseconds from now on the given clock.
static struct timespec clock_after_ms(clockid_t clock, int ms) {
  struct timespec t;
  clock_gettime(clock, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += (long)(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec++;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

// The deadline of a timed wait ms from now, on the clock the waits use.
static struct timespec wait_deadline_ms(int ms) { return clock_after_ms(k_wait_clock, ms); }

namespace {
// Lowest address of the calling thread's stack, 1 where it is not ours to trim or fill.
thread_local uintptr_t t_stack_low = 0;
// Set by a trim, until a fill maps the pages back.
thread_local bool t_stack_trimmed = false;

uintptr_t stack_low(void) {
  if (!t_stack_low) {
    // The main thread's stack grows on demand below what it has mapped: left alone.
    t_stack_low = 1;
    if (syscall(SYS_gettid) == getpid()) return 1;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 1;
    void *addr = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || !addr) return 1;
    uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    t_stack_low = ((uintptr_t)addr + page - 1) & ~(page - 1);
  }
  return t_stack_low;
}
}  // namespace

// A session's deepest call touched these pages once; an idle session or a waiting spare would
// hold them for as long as it waits. Never inlined: the pages below its own frame are dropped, and
// a caller's locals must not be among them.
__attribute__((noinline)) void th_stack_trim(void) {
  uintptr_t bottom = stack_low();
  if (bottom == 1) return;
  uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
  uintptr_t here = (uintptr_t)__builtin_frame_address(0);
  if (here < bottom + 3 * page) return;
  // Below this call's own frame all is dead: a small room is kept for the madvise call and for
  // the read its caller waits in next, not a whole page more, as that page would stay with every
  // idle reader.
  uintptr_t top = (here - TH_STACK_TRIM_ROOM) & ~(page - 1);
  madvise((void *)bottom, top - bottom, MADV_DONTNEED);
  t_stack_trimmed = true;
}

// Each first touch of a stack page is a fault, and on a virtual machine a fault costs as much
// as a whole short command; one call maps them all at a small part of that. A fresh stack is
// left to its faults: the call waits on the address-space lock that a burst of thread starts
// keeps busy, where a fault does not.
void th_stack_fill(int bytes) {
  if (!t_stack_trimmed || bytes <= 0) return;
  uintptr_t bottom = stack_low();
  if (bottom == 1) return;
  t_stack_trimmed = false;
  uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
  uintptr_t here = (uintptr_t)__builtin_frame_address(0);
  uintptr_t top = here & ~(page - 1);
  uintptr_t low = top > bottom + (uintptr_t)bytes ? (top - (uintptr_t)bytes) & ~(page - 1) : bottom;
  // Kernels before 5.14 refuse it: the pages then come one fault at a time, as before.
  if (top > low) madvise((void *)low, top - low, MADV_POPULATE_WRITE);
}

static long long own_cpu_ms(void) {
  struct timespec ts;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The handle of the procedure the calling thread runs.
static thread_local thread_cell *t_self = NULL;

static void th_run_record(th_record *rec) {
  th_exit_guard guard{rec};
  rec->cpu_base_ms.store(own_cpu_ms());
  rec->tid.store(th_thread_id());
  t_self = rec->cell;
  th_stack_fill(TH_STACK_FILL_BYTES);
  rec->proc(rec->arg);
  t_self = NULL;
}

// Spare threads. Starting a thread costs far more than the short procedures many sessions are,
// and a thousand clients arriving together would each wait behind the thread starts of all the
// others. So a thread whose procedure returned waits a while as a spare, and th_start hands the
// next procedure to the newest spare instead of starting a thread.
namespace {
// A waiting spare. Whoever takes it off the list posts its semaphore exactly once, after
// setting job (a procedure, or NULL to dismiss it); the post comes after the list lock is
// released, so the woken spare never waits for that lock.
struct th_spare {
  sem_t wake;
  th_record *job;
  th_spare *prev, *next;
  bool fresh;  // a pool thread that has run no procedure yet
};

// Plain objects with static initialisers: nothing is destroyed at exit while spares wait.
pthread_mutex_t spare_lock = PTHREAD_MUTEX_INITIALIZER;
th_spare *spare_head = NULL;  // newest first
th_spare *spare_tail = NULL;
int spare_count = 0;
int spare_fresh = 0;  // of them, pool threads that have run no procedure yet
std::atomic<int> spare_max{TH_SPARE_MAX};
std::atomic<int> spare_idle_ms{TH_SPARE_IDLE_MS};

// The pool: spares started ahead of need, so that a burst of connections to a freshly started
// server finds threads waiting as a later one does. pool_keep spares do not retire when idle;
// once fewer than pool_low wait, the pool's filler thread starts one, and each thread it starts
// starts another before it waits while the pool is short, so the refill runs on ever more
// threads at once and the caller of th_start never waits for it. Under spare_lock.
int pool_keep = 0;
int pool_low = 0;
int pool_starting = 0;  // pool threads started and not yet waiting
bool pool_filler = false;
sem_t pool_kick;

// Under spare_lock.
void spare_unlink(th_spare *sp) {
  if (sp->prev) sp->prev->next = sp->next;
  else spare_head = sp->next;
  if (sp->next) sp->next->prev = sp->prev;
  else spare_tail = sp->prev;
  sp->prev = sp->next = NULL;
  spare_count--;
  if (sp->fresh) spare_fresh--;
}

// Guards the free alternate signal stacks (below).
pthread_mutex_t alt_lock = PTHREAD_MUTEX_INITIALIZER;

// A forked child has none of its parent's spares: it starts with an empty list and free locks.
void spare_fork_prepare(void) {
  pthread_mutex_lock(&spare_lock);
  pthread_mutex_lock(&alt_lock);
}
void spare_fork_parent(void) {
  pthread_mutex_unlock(&alt_lock);
  pthread_mutex_unlock(&spare_lock);
}
void spare_fork_child(void) {
  pthread_mutex_init(&alt_lock, NULL);
  spare_head = spare_tail = NULL;
  spare_count = 0;
  spare_fresh = 0;
  // The filler is a thread of the parent; a child keeps no pool.
  pool_keep = pool_low = pool_starting = 0;
  pool_filler = false;
  pthread_mutex_init(&spare_lock, NULL);
}

// Under spare_lock: takes the newest spare off the list for rec, or NULL when there is none.
th_spare *spare_take(th_record *rec) {
  th_spare *sp = spare_head;
  if (!sp) return NULL;
  spare_unlink(sp);
  sp->job = rec;
  return sp;
}

// Under spare_lock: a pool thread more may start; it counts as starting until it waits.
bool pool_claim(void) {
  if (spare_count + pool_starting >= pool_keep || spare_count + pool_starting >= spare_max.load())
    return false;
  pool_starting++;
  return true;
}

void *pool_thread(void *);

// A new thread that runs entry(arg) detached with the runtime's stack size; 1 when started.
int start_os_thread(pthread_t *os, void *(*entry)(void *), void *arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, TH_STACK_BYTES);
  // Nobody joins: the thread's resources go back when it ends.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(os, &attr, entry, arg);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

// Starts one pool thread when the pool is short.
void pool_grow(void) {
  pthread_mutex_lock(&spare_lock);
  bool claimed = pool_claim();
  pthread_mutex_unlock(&spare_lock);
  pthread_t os;
  if (claimed && !start_os_thread(&os, pool_thread, NULL)) {
    pthread_mutex_lock(&spare_lock);
    pool_starting--;
    pthread_mutex_unlock(&spare_lock);
  }
}

// Waits as a spare for the next procedure; NULL when none came within the idle time, or when
// the thread must end instead. A starting pool thread stops counting as starting once listed.
th_record *spare_wait(bool pool_start = false) {
  // A procedure that returned still holding a mutex of ours: ending the thread is what hands
  // the mutex on to its next waiter.
  if (t_mutex_holds != 0) return NULL;
  int idle_ms = spare_idle_ms.load();
  if (idle_ms <= 0 && !pool_start) return NULL;
  if (idle_ms <= 0) idle_ms = TH_SPARE_IDLE_MS;
  th_spare me;
  me.job = NULL;
  me.prev = NULL;
  me.fresh = pool_start;
  sem_init(&me.wake, 0, 0);
  struct timespec until = wait_deadline_ms(idle_ms);
  pthread_mutex_lock(&spare_lock);
  if (pool_start) pool_starting--;
  bool listed = spare_count < spare_max.load();
  if (listed) {
    me.next = spare_head;
    if (spare_head) spare_head->prev = &me;
    else spare_tail = &me;
    spare_head = &me;
    spare_count++;
    if (me.fresh) spare_fresh++;
  }
  pthread_mutex_unlock(&spare_lock);
  if (listed) {
    // First a short wait: a spare still idle after it trims its stack, then waits the rest.
    bool trimmed = idle_ms <= TH_SPARE_TRIM_MS;
    struct timespec trim_at = wait_deadline_ms(TH_SPARE_TRIM_MS);
    for (;;) {
      if (timed_sem_wait(&me.wake, trimmed ? &until : &trim_at) == 0) break;
      if (errno == EINTR) continue;
      if (!trimmed) {
        trimmed = true;
        th_stack_trim();
        continue;
      }
      // Timed out: leave, unless someone took this spare and its post is on the way, or the
      // pool needs it. The pool keeps only threads that have run nothing: one that ran a
      // procedure holds the C library's cache of the blocks it freed, which pins the heap pages
      // under them for as long as it waits, so it leaves and a fresh thread takes its place.
      pthread_mutex_lock(&spare_lock);
      bool still_listed = spare_head == &me || me.prev;
      bool keep = still_listed && me.fresh && spare_fresh <= pool_keep;
      if (still_listed && !keep) spare_unlink(&me);
      bool kick = still_listed && !keep && pool_filler && spare_count + pool_starting < pool_keep;
      pthread_mutex_unlock(&spare_lock);
      if (kick) sem_post(&pool_kick);
      if (keep) {
        until = wait_deadline_ms(idle_ms);
        continue;
      }
      if (still_listed) break;
      while (sem_wait(&me.wake) != 0) {
      }
      break;
    }
  }
  sem_destroy(&me.wake);
  return me.job;
}
}  // namespace

namespace {
// Alternate stacks outlive their threads: a burst of new threads then maps none each, and every
// mapping change waits on the process's one address-space lock, as all thread starts do.
// Untouched, they cost address space only.
constexpr int k_altstacks_a_map = 16;
std::vector<void *> alt_free;
unsigned char *alt_next = nullptr;
int alt_left = 0;

void *altstack_take(void) {
  pthread_mutex_lock(&alt_lock);
  void *base = nullptr;
  if (!alt_free.empty()) {
    base = alt_free.back();
    alt_free.pop_back();
  } else if (alt_left > 0) {
    base = alt_next;
    alt_next += TH_ALTSTACK_BYTES;
    alt_left--;
  }
  pthread_mutex_unlock(&alt_lock);
  if (base) return base;
  size_t size = (size_t)TH_ALTSTACK_BYTES * k_altstacks_a_map;
  void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  // The rest of the new mapping serves the next threads; another thread's unused rest, if it
  // mapped at the same time, stays unused address space.
  pthread_mutex_lock(&alt_lock);
  alt_next = (unsigned char *)map + TH_ALTSTACK_BYTES;
  alt_left = k_altstacks_a_map - 1;
  pthread_mutex_unlock(&alt_lock);
  return map;
}

void altstack_give(void *base) {
  pthread_mutex_lock(&alt_lock);
  alt_free.push_back(base);
  pthread_mutex_unlock(&alt_lock);
}

// The calling thread's alternate signal stack, given back when the thread ends.
struct th_altstack {
  void *base = nullptr;
  size_t size = 0;
  ~th_altstack() {
    if (!base) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    altstack_give(base);
  }
};
thread_local th_altstack t_altstack;
std::atomic<int> g_altstack_on{1};
}  // namespace

int th_altstack_set(int on) {
  g_altstack_on.store(on ? 1 : 0, std::memory_order_relaxed);
  return 1;
}

int th_altstack_init(void) {
  if (t_altstack.base) return 1;
  stack_t cur{};
  // One set up by someone else (a sanitizer's runtime) serves as well.
  if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE)) return 1;
  size_t size = TH_ALTSTACK_BYTES;
  void *base = altstack_take();
  if (!base) return 0;
  stack_t ss{};
  ss.ss_sp = base;
  ss.ss_size = size;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(base, size);
    return 0;
  }
  t_altstack.base = base;
  t_altstack.size = size;
  return 1;
}

static void *th_trampoline(void *p) {
  if (g_altstack_on.load(std::memory_order_relaxed)) th_altstack_init();
  for (th_record *rec = (th_record *)p; rec; rec = spare_wait()) th_run_record(rec);
  return NULL;
}

namespace {
void *pool_thread(void *) {
  th_altstack_init();
  pool_grow();
  for (th_record *rec = spare_wait(true); rec; rec = spare_wait()) th_run_record(rec);
  return NULL;
}

// The filler: one thread that answers each kick by starting a pool thread, which spreads the
// refill as it goes.
void *pool_filler_thread(void *) {
  th_altstack_init();
  for (;;) {
    while (sem_wait(&pool_kick) != 0) {
    }
    pool_grow();
  }
  return NULL;
}
}  // namespace

int th_spare_pool(int keep, int low) {
  if (keep < 0) keep = 0;
  if (low < 0) low = 0;
  if (low > keep) low = keep;
  pthread_mutex_lock(&spare_lock);
  pool_keep = keep;
  pool_low = low;
  bool start_filler = keep > 0 && !pool_filler;
  if (start_filler) {
    sem_init(&pool_kick, 0, 0);
    pool_filler = true;
  }
  pthread_mutex_unlock(&spare_lock);
  if (start_filler) {
    pthread_t os;
    if (!start_os_thread(&os, pool_filler_thread, NULL)) {
      pthread_mutex_lock(&spare_lock);
      pool_filler = false;
      pthread_mutex_unlock(&spare_lock);
      return 0;
    }
  }
  if (keep > 0) sem_post(&pool_kick);
  return 1;
}

int th_spare_set(int max, int idle_ms) {
  if (max < 0) max = 0;
  th_spare *dismissed = NULL;
  pthread_mutex_lock(&spare_lock);
  spare_max.store(max);
  spare_idle_ms.store(idle_ms < 0 ? 0 : idle_ms);
  // The oldest spares above the new limit end now.
  while (spare_count > max) {
    th_spare *sp = spare_tail;
    spare_unlink(sp);
    sp->job = NULL;
    sp->next = dismissed;
    dismissed = sp;
  }
  pthread_mutex_unlock(&spare_lock);
  while (dismissed) {
    th_spare *sp = dismissed;
    dismissed = sp->next;
    sem_post(&sp->wake);  // sp may be gone once posted
  }
  return 1;
}

int th_spare_count(void) {
  pthread_mutex_lock(&spare_lock);
  int n = spare_count;
  pthread_mutex_unlock(&spare_lock);
  return n;
}

thread_cell *th_start(th_proc proc, void *arg, const char *file, int line) {
  (void)file;
  (void)line;
  thread_cell *cell = (thread_cell *)DMALLOC(sizeof(thread_cell));
  if (!cell) return NULL;
  th_record *rec = new (std::nothrow) th_record();
  if (!rec) {
    DFREE(cell);
    return NULL;
  }
  rec->refs.store(2);
  rec->proc = proc;
  rec->arg = arg;
  rec->cell = cell;
  cell->rec = rec;

  static const int fork_ready = pthread_atfork(spare_fork_prepare, spare_fork_parent, spare_fork_child);
  (void)fork_ready;
  pthread_mutex_lock(&spare_lock);
  th_spare *sp = spare_take(rec);
  bool kick = pool_filler && spare_count + pool_starting < pool_low;
  pthread_mutex_unlock(&spare_lock);
  if (kick) sem_post(&pool_kick);
  if (sp) {
    sem_post(&sp->wake);  // sp may be gone once posted
    return cell;
  }

  if (!start_os_thread(&rec->os, th_trampoline, rec)) {
    delete rec;
    DFREE(cell);
    return NULL;
  }
  return cell;
}

thread_cell *th_self(void) { return t_self; }

int th_handle_free(thread_cell **cell) {
  if (!cell || !*cell) return 1;
  th_record *rec = (*cell)->rec;
  (*cell)->rec = NULL;
  if (rec) th_record_release(rec);
  DFREE(*cell);
  *cell = NULL;
  return 1;
}

// A thread cannot be stopped safely from outside: it is marked, and the process exit that
// follows the critical exit ends it.
int th_kill(thread_cell *cell, int exit_code) {
  if (!cell || !cell->rec) return 0;
  cell->rec->killed.store(1);
  emsg("th_kill: thread %d marked as killed (exit code %d), it ends with the process\n",
       cell->rec->tid.load(), exit_code);
  return 1;
}

int th_killed(thread_cell *cell) {
  return cell && cell->rec && cell->rec->killed.load() ? 1 : 0;
}

void th_end(void) { pthread_exit(NULL); }

// gettid() is a system call and the lock and log paths ask on every take and release, so each
// thread keeps its id. A forked child runs on in the forking thread with that thread's cache but
// a new id: the child handler clears the cache of the one thread the child has.
static thread_local int t_thread_id = 0;

static void th_thread_id_forget(void) { t_thread_id = 0; }

int th_thread_id(void) {
  int id = t_thread_id;
  if (__builtin_expect(id != 0, 1)) return id;
  static const int registered = pthread_atfork(nullptr, nullptr, th_thread_id_forget);
  (void)registered;
  id = (int)gettid();
  t_thread_id = id;
  return id;
}

int th_process_id(void) { return (int)getpid(); }

int th_cpu_ms(thread_cell *cell) {
  if (!cell || !cell->rec) return 0;
  int tid = cell->rec->tid.load();
  if (tid <= 0) return 0;
  // The kernel's per-thread CPU clock of a thread id (what pthread_getcpuclockid builds), so an
  // ended thread gives an error instead of a read of freed memory.
  clockid_t cid = (clockid_t)((~(unsigned)tid << 3) | 6);
  struct timespec ts;
  if (clock_gettime(cid, &ts) != 0) return 0;
  long long ms = (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
  // A spare thread ran earlier procedures: only this one's share counts.
  ms -= cell->rec->cpu_base_ms.load();
  if (ms < 0) ms = 0;
  return (int)(ms & 0x7FFFFFFF);
}

// ---------------------------------------------------------------------------------------------
// Named mutexes

namespace {
// A waiter sleeps with both bits; the hand-over to the heir wakes only the heir's.
constexpr unsigned k_wake_any = 1u, k_wake_heir = 2u;
// A waiter that has slept this long without getting the lock asks to be handed it.
constexpr int k_heir_after_ms = 100;
constexpr int k_relaxed = __ATOMIC_RELAXED;

// Every record, so that a thread that ends can find those it still holds.
pthread_mutex_t g_all_lock = PTHREAD_MUTEX_INITIALIZER;
th_mutex *g_all = nullptr;
pthread_key_t g_exit_key;
pthread_once_t g_exit_once = PTHREAD_ONCE_INIT;
thread_local bool t_exit_hooked = false;

#ifdef ZN_TSAN
// The tool cannot see a lock made of a word and system calls: it is told of each take and release.
void tsan_created(th_mutex *m) { __tsan_mutex_create(m, 0); }
void tsan_destroyed(th_mutex *m) { __tsan_mutex_destroy(m, 0); }
void tsan_pre_lock(th_mutex *m, unsigned flags) { __tsan_mutex_pre_lock(m, flags); }
void tsan_post_lock(th_mutex *m, unsigned flags) { __tsan_mutex_post_lock(m, flags, 0); }
void tsan_pre_unlock(th_mutex *m) { __tsan_mutex_pre_unlock(m, 0); }
void tsan_post_unlock(th_mutex *m) { __tsan_mutex_post_unlock(m, 0); }
constexpr unsigned k_tsan_try = __tsan_mutex_try_lock, k_tsan_failed = __tsan_mutex_try_lock_failed;
#else
void tsan_created(th_mutex *) {}
void tsan_destroyed(th_mutex *) {}
void tsan_pre_lock(th_mutex *, unsigned) {}
void tsan_post_lock(th_mutex *, unsigned) {}
void tsan_pre_unlock(th_mutex *) {}
void tsan_post_unlock(th_mutex *) {}
constexpr unsigned k_tsan_try = 0, k_tsan_failed = 0;
#endif

void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Sleeps while the word reads v, until a wake for one of the bits or the deadline.
// 0 when woken, EAGAIN when the word had changed before the sleep, ETIMEDOUT past the deadline.
int word_wait(th_mutex *m, int v, const struct timespec *until, unsigned bits) {
  long rc = syscall(SYS_futex, &m->word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, v, until, nullptr,
                    bits);
  return rc == 0 ? 0 : errno == ETIMEDOUT || errno == EAGAIN ? errno : 0;
}

void word_wake(th_mutex *m, unsigned bits) {
  syscall(SYS_futex, &m->word, FUTEX_WAKE_BITSET | FUTEX_PRIVATE_FLAG, 1, nullptr, nullptr, bits);
}

bool past(const struct timespec &t) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > t.tv_sec || (now.tv_sec == t.tv_sec && now.tv_nsec >= t.tv_nsec);
}

struct timespec monotonic_after_ms(int ms) { return clock_after_ms(CLOCK_MONOTONIC, ms); }

bool free_take(th_mutex *m) {
  int expect = 0;
  return __atomic_compare_exchange_n(&m->word, &expect, 1, false, __ATOMIC_ACQUIRE, k_relaxed);
}

// The heir takes the lock it was handed: the word, 3 since the hand-over, reads held again.
bool claim_handed(th_mutex *m) {
  __atomic_store_n(&m->heir, 0, k_relaxed);
  __atomic_store_n(&m->word, 2, k_relaxed);
  return true;
}

// Stops being the heir; true when the lock was handed over meanwhile (it is then taken).
bool heir_leave(th_mutex *m, int me) {
  int expect = me;
  if (__atomic_compare_exchange_n(&m->heir, &expect, 0, false, k_relaxed, k_relaxed)) return false;
  __atomic_load_n(&m->word, __ATOMIC_ACQUIRE);  // pairs with the release's hand-over
  return expect == -me && claim_handed(m);
}

// Sleeps for the lock until the deadline; true once this thread holds it. The word reads 2
// while any waiter may sleep on it, 3 from a hand-over to the heir until the heir takes it.
bool slow_take(th_mutex *m, int me, int ms) {
  struct timespec until = monotonic_after_ms(ms);
  struct timespec heir_at = monotonic_after_ms(ms < k_heir_after_ms ? ms : k_heir_after_ms);
  bool heir = false;
  // Only a thread a release may have woken must leave the word at 2, for the sleepers after it;
  // one that never slept takes the lock as the fast path does, and its release wakes nobody.
  bool slept = false;
  for (;;) {
    int v = __atomic_load_n(&m->word, __ATOMIC_ACQUIRE);
    if (v == 3 && heir && __atomic_load_n(&m->heir, k_relaxed) == -me) return claim_handed(m);
    if (v == 0) {
      if (!__atomic_compare_exchange_n(&m->word, &v, slept || heir ? 2 : 1, false, __ATOMIC_ACQUIRE,
                                       k_relaxed))
        continue;
      if (heir) heir_leave(m, me);  // not handed over: the word was free
      return true;
    }
    if (v == 1) {
      if (!__atomic_compare_exchange_n(&m->word, &v, 2, false, k_relaxed, k_relaxed)) continue;
      v = 2;
    }
    if (!heir && past(heir_at)) {
      int none = 0;
      heir = __atomic_compare_exchange_n(&m->heir, &none, me, false, k_relaxed, k_relaxed);
    }
    const struct timespec *wake_at = heir || past(heir_at) ? &until : &heir_at;
    unsigned bits = heir ? k_wake_any | k_wake_heir : k_wake_any;
    int waited = word_wait(m, v, wake_at, bits);
    if (waited != EAGAIN) slept = true;
    if (waited == ETIMEDOUT && wake_at == &until) {
      if (heir) return heir_leave(m, me);
      int expect = 0;
      return __atomic_compare_exchange_n(&m->word, &expect, 2, false, __ATOMIC_ACQUIRE, k_relaxed);
    }
  }
}

// Gives the lock up: to the heir when one waits, else to whoever takes it next.
void unlock(th_mutex *m) {
  int heir = __atomic_load_n(&m->heir, k_relaxed);
  if (heir > 0 && __atomic_compare_exchange_n(&m->heir, &heir, -heir, false, k_relaxed, k_relaxed)) {
    __atomic_store_n(&m->word, 3, __ATOMIC_RELEASE);
    word_wake(m, k_wake_heir);
    return;
  }
  if (__atomic_exchange_n(&m->word, 0, __ATOMIC_RELEASE) == 2) word_wake(m, k_wake_any);
}

void took(th_mutex *m, int me, const char *file, int line) {
  __atomic_store_n(&m->owner, me, k_relaxed);
  m->depth = 1;
  t_mutex_holds++;
  if (!t_exit_hooked) {
    t_exit_hooked = true;
    pthread_once(&g_exit_once, [] {
      pthread_key_create(&g_exit_key, [](void *) {
        if (t_mutex_holds != 0) th_mutex_release_all(th_thread_id());
      });
    });
    pthread_setspecific(g_exit_key, (void *)1);
  }
  // Waiters read the holder's place and time without the lock, for their stall reports.
  __atomic_store_n(&m->hold_file, file, k_relaxed);
  __atomic_store_n(&m->hold_line, line, k_relaxed);
  __atomic_store_n(&m->hold_time, lib_ms_clock_coarse(), k_relaxed);
}

bool take_again(th_mutex *m, int me, const char *file, int line) {
  if (__atomic_load_n(&m->owner, k_relaxed) != me) return false;
  m->depth++;
  t_mutex_holds++;
  __atomic_store_n(&m->hold_file, file, k_relaxed);
  __atomic_store_n(&m->hold_line, line, k_relaxed);
  __atomic_store_n(&m->hold_time, lib_ms_clock_coarse(), k_relaxed);
  return true;
}
}  // namespace

// Hands on every mutex the thread me still holds: run as a thread ends.
void th_mutex_release_all(int me) {
  pthread_mutex_lock(&g_all_lock);
  for (th_mutex *m = g_all; m; m = m->next) {
    if (__atomic_load_n(&m->owner, k_relaxed) != me) continue;
    tsan_pre_unlock(m);
    __atomic_store_n(&m->hold_time, 0LL, k_relaxed);
    __atomic_store_n(&m->owner, 0, k_relaxed);
    t_mutex_holds -= m->depth;
    m->depth = 0;
    unlock(m);
    tsan_post_unlock(m);
  }
  pthread_mutex_unlock(&g_all_lock);
}

th_mutex *th_mutex_new(const char *name, const char *file, int line) {
  // Plain heap: the allocator's own lock is one of these records.
  constexpr size_t size = (sizeof(th_mutex) + 63) / 64 * 64;
  th_mutex *m = (th_mutex *)aligned_alloc(64, size);
  if (!m) LIB_ABORT();
  memset(m, 0, size);
  if (name) {
    strncpy(m->name, name, sizeof(m->name) - 1);
    m->name[sizeof(m->name) - 1] = 0;
  }
  m->file = file;
  m->line = line;
  m->hold_file = file;
  m->hold_line = line;
  m->hold_time = 0;
  tsan_created(m);
  pthread_mutex_lock(&g_all_lock);
  m->next = g_all;
  if (g_all) g_all->prev = m;
  g_all = m;
  pthread_mutex_unlock(&g_all_lock);
  return m;
}

void th_mutex_free(th_mutex *m) {
  if (!m) return;
  // A holder that runs on would release into freed memory. One left held by a thread of the
  // parent of a forked child has no thread here to come back.
  int owner = th_mutex_owner(m);
  if (owner != 0 && (owner == th_thread_id() || syscall(SYS_tgkill, getpid(), owner, 0) == 0)) {
    emsg("th_mutex_free: (%s) still held by thread %d (%s:%d)\n", m->name, owner,
         m->hold_file ? m->hold_file : "", m->hold_line);
#ifndef NDEBUG
    lib_abort(__FILE__, __LINE__);
#else
    return;  // kept: a leak is safer than a write into freed memory
#endif
  }
  pthread_mutex_lock(&g_all_lock);
  if (m->prev) m->prev->next = m->next;
  else g_all = m->next;
  if (m->next) m->next->prev = m->prev;
  pthread_mutex_unlock(&g_all_lock);
  tsan_destroyed(m);
  free(m);
}

int th_mutex_owner(const th_mutex *m) { return m ? __atomic_load_n(&m->owner, k_relaxed) : 0; }

int th_mutex_holds(void) { return t_mutex_holds; }

int th_mutex_get(th_mutex *m, int ms, const char *file, int line) {
  if (!m) return 0;
  int me = th_thread_id();
  // A thread that holds no lock cannot be this one's holder; not reading the owner then spares
  // a contended line one trip (the read, then the exchange) on the way to the take.
  if (t_mutex_holds != 0 && take_again(m, me, file, line)) return 1;
  tsan_pre_lock(m, ms > 0 ? 0 : k_tsan_try);
  if (!free_take(m) && (ms <= 0 || !slow_take(m, me, ms))) {
    tsan_post_lock(m, k_tsan_try | k_tsan_failed);
    return 0;
  }
  tsan_post_lock(m, ms > 0 ? 0 : k_tsan_try);
  took(m, me, file, line);
  return 1;
}

int th_mutex_spin(th_mutex *m, int spins, const char *file, int line) {
  if (!m) return 0;
  int me = th_thread_id();
  if (t_mutex_holds != 0 && take_again(m, me, file, line)) return 1;
  tsan_pre_lock(m, k_tsan_try);
  for (int i = 0;; i++) {
    if (free_take(m)) break;
    // Reads until the word looks free: a failed exchange would take the line from the holder.
    for (; i < spins && __atomic_load_n(&m->word, k_relaxed) != 0; i++) cpu_pause();
    if (i >= spins) {
      tsan_post_lock(m, k_tsan_try | k_tsan_failed);
      return 0;
    }
  }
  tsan_post_lock(m, k_tsan_try);
  took(m, me, file, line);
  return 1;
}

int th_mutex_release(th_mutex *m) {
  if (!m) return 0;
  if (__atomic_load_n(&m->owner, k_relaxed) != th_thread_id()) return 0;
  __atomic_store_n(&m->hold_time, 0LL, k_relaxed);
  t_mutex_holds--;
  if (--m->depth > 0) return 1;
  __atomic_store_n(&m->owner, 0, k_relaxed);
  tsan_pre_unlock(m);
  unlock(m);
  tsan_post_unlock(m);
  return 1;
}

int th_mutex_wait_or_die(th_mutex *m, int ms, const char *file, int line) {
  if (th_mutex_get(m, ms, file, line)) return 1;
  const char *held_at = m ? __atomic_load_n(&m->hold_file, __ATOMIC_RELAXED) : nullptr;
  emsg("Mutex wait or die failed: name(%s), called by(%s:%d), held by(%s:%d)",
       (m && m->name[0]) ? m->name : "UNNAMED", file ? file : "", line, held_at ? held_at : "",
       m ? __atomic_load_n(&m->hold_line, __ATOMIC_RELAXED) : 0);
  lib_abort(file, line);
}

// ---------------------------------------------------------------------------------------------
// First-come queue

namespace {
struct th_queue_entry {
  th_mutex *m;
  int *ids;
  int count;
  int cap;
};
}  // namespace

static th_mutex *q_mutex;
static th_queue_entry *q_table;
static int q_count, q_cap;

enum { TH_QUEUE_WAIT = 99999999 };

int th_mutex_queue_init(void) {
  if (q_mutex) {
    emsg("th_mutex_queue_init called twice");
    LIB_ABORT();
  }
  q_cap = 16;
  q_count = 0;
  q_table = (th_queue_entry *)DCALLOC(q_cap, sizeof(th_queue_entry));
  q_mutex = th_mutex_new("mutex_queue", __FILE__, __LINE__);
  return 1;
}

int th_mutex_queue_free(void) {
  if (!q_mutex) return 1;
  for (int i = 0; i < q_count; i++) DFREE(q_table[i].ids);
  DFREE(q_table);
  q_table = NULL;
  q_count = q_cap = 0;
  th_mutex_free(q_mutex);
  q_mutex = NULL;
  return 1;
}

static th_queue_entry *q_find(th_mutex *m) {
  for (int i = 0; i < q_count; i++)
    if (q_table[i].m == m) return &q_table[i];
  return NULL;
}

static int q_is_first(th_mutex *m, int me) {
  th_mutex_get(q_mutex, TH_QUEUE_WAIT, __FILE__, __LINE__);
  th_queue_entry *e = q_find(m);
  int first = !e || e->count == 0 || e->ids[0] == me;
  th_mutex_release(q_mutex);
  return first;
}

static void q_join(th_mutex *m, int me) {
  th_mutex_get(q_mutex, TH_QUEUE_WAIT, __FILE__, __LINE__);
  th_queue_entry *e = q_find(m);
  if (!e) {
    if (q_count == q_cap) {
      int cap = q_cap + q_cap / 2;
      q_table = (th_queue_entry *)DREALLOC(q_table, cap * (int)sizeof(th_queue_entry));
      memset(q_table + q_cap, 0, (cap - q_cap) * sizeof(th_queue_entry));
      q_cap = cap;
    }
    e = &q_table[q_count++];
    e->m = m;
    e->cap = 16;
    e->count = 0;
    e->ids = (int *)DCALLOC(e->cap, sizeof(int));
  }
  int listed = 0;
  for (int i = 0; i < e->count; i++)
    if (e->ids[i] == me) listed = 1;
  if (!listed) {
    if (e->count == e->cap) {
      e->cap += e->cap / 2;
      e->ids = (int *)DREALLOC(e->ids, e->cap * (int)sizeof(int));
    }
    e->ids[e->count++] = me;
  }
  th_mutex_release(q_mutex);
}

static void q_leave(th_mutex *m, int me) {
  th_mutex_get(q_mutex, TH_QUEUE_WAIT, __FILE__, __LINE__);
  th_queue_entry *e = q_find(m);
  if (e) {
    for (int i = 0; i < e->count; i++) {
      if (e->ids[i] != me) continue;
      memmove(e->ids + i, e->ids + i + 1, (e->count - i - 1) * sizeof(int));
      e->count--;
      break;
    }
  }
  th_mutex_release(q_mutex);
}

int th_mutex_get_queued(th_mutex *m, const char *file, int line) {
  if (!q_mutex) {
    emsg("th_mutex_queue_init not called");
    LIB_ABORT();
  }
  int me = th_thread_id();
  int joined = 0;
  for (;;) {
    long long held = __atomic_load_n(&m->hold_time, __ATOMIC_RELAXED);
    if (held != 0 && lib_ms_clock() - held > 120000) {
      const char *held_at = __atomic_load_n(&m->hold_file, __ATOMIC_RELAXED);
      emsg("Mutex get queue failed: name(%s), called by(%s:%d), held by(%s:%d), aquired (%d)",
           m->name[0] ? m->name : "UNNAMED", file ? file : "", line, held_at ? held_at : "",
           __atomic_load_n(&m->hold_line, __ATOMIC_RELAXED), (int)(held / 1000));
      LIB_ABORT();
    }
    int first = q_is_first(m, me);
    if (first && th_mutex_get(m, 1000, file, line)) {
      if (joined) q_leave(m, me);
      return 1;
    }
    if (!joined) {
      q_join(m, me);
      joined = 1;
    }
    if (!first) usleep(1000 * 1000);
  }
}

// ---------------------------------------------------------------------------------------------
// Reuse pool

namespace {
struct th_job {
  void *arg;
  thread_cell *cell;
  th_job_proc proc;
  std::atomic<int> stop;
  std::atomic<int> started;
};

struct th_parked {
  std::atomic<int> *ready;
  th_job *job;
  th_parked *next;
};
}  // namespace

static th_parked *pool_head;
static std::atomic<int> pool_running;
static std::atomic<int> pool_shutting;
static th_mutex *pool_mutex;
static std::atomic<int> pool_mutex_made;

static void pool_lock(void) {
  if (!pool_mutex) {
    // Made once; two first users at the same moment are settled by the flag.
    int expect = 0;
    if (pool_mutex_made.compare_exchange_strong(expect, 1)) {
      th_mutex *m = th_mutex_new("reuse", __FILE__, __LINE__);
      __atomic_store_n(&pool_mutex, m, __ATOMIC_RELEASE);
    } else {
      while (!__atomic_load_n(&pool_mutex, __ATOMIC_ACQUIRE)) usleep(1000);
    }
  }
  if (!th_mutex_get(pool_mutex, 600000, __FILE__, __LINE__)) {
    emsg("Cannot get mutex, fatal problem, dieing for reuse\n");
    LIB_ABORT();
  }
}

static void pool_unlock(void) { th_mutex_release(pool_mutex); }

int th_reuse_init(void) {
  pool_head = NULL;
  pool_running.store(0);
  pool_shutting.store(0);
  return 1;
}

int th_reuse_running(void) { return pool_running.load(); }

int th_reuse_parked(void) {
  pool_lock();
  int n = 0;
  for (th_parked *p = pool_head; p; p = p->next) n++;
  pool_unlock();
  return n;
}

static int th_job_quit(void *arg) {
  (void)arg;
  return 0;
}

// Parks the worker until a job is handed over (1) or the pool shuts down (0).
static int th_park(th_job *own) {
  if (pool_shutting.load()) return 0;
  std::atomic<int> ready(0);
  th_parked *node = (th_parked *)DMALLOC(sizeof(th_parked));
  node->ready = &ready;
  node->job = own;
  pool_lock();
  node->next = pool_head;
  pool_head = node;
  pool_unlock();
  while (!ready.load()) {
    if (pool_shutting.load()) {
      // Take the node back unless a hand-over already did.
      pool_lock();
      int found = 0;
      for (th_parked **pp = &pool_head; *pp; pp = &(*pp)->next) {
        if (*pp == node) {
          *pp = node->next;
          found = 1;
          break;
        }
      }
      pool_unlock();
      if (found) {
        DFREE(node);
        return 0;
      }
      while (!ready.load()) usleep(1000);
      break;
    }
    usleep(100 * 1000);
  }
  return 1;
}

static void th_worker(void *p) {
  th_job *starter = (th_job *)p;
  pool_lock();
  pool_unlock();
  th_job own;
  own.arg = starter->arg;
  own.cell = starter->cell;
  own.proc = starter->proc;
  own.stop.store(starter->stop.load());
  own.started.store(1);
  pool_running.fetch_add(1);
  starter->started.store(1);  // the starter's record is gone after this
  // A job handed over with its stop flag set still runs; the worker ends after it.
  if (!pool_shutting.load()) {
    for (;;) {
      int again = own.proc(own.arg);
      if (!again || own.stop.load()) break;
      if (!th_park(&own)) break;
    }
  }
  pool_running.fetch_sub(1);
}

// Under the pool lock: gives the job to the newest parked worker.
static int pool_hand_over(th_job_proc proc, void *arg, int stop, thread_cell **cell) {
  th_parked *node = pool_head;
  if (!node) return 0;
  pool_head = node->next;
  node->job->proc = proc;
  node->job->arg = arg;
  node->job->stop.store(stop);
  if (cell) *cell = node->job->cell;
  node->ready->store(1);
  DFREE(node);
  return 1;
}

int th_reuse_try(th_job_proc proc, void *arg, thread_cell **cell) {
  pool_lock();
  int ok = pool_hand_over(proc, arg, 0, cell);
  pool_unlock();
  return ok;
}

int th_run_cell(th_job_proc proc, void *arg, thread_cell **cell) {
  if (th_reuse_try(proc, arg, cell)) return 1;
  th_job job;
  job.arg = arg;
  job.proc = proc;
  job.cell = NULL;
  job.stop.store(0);
  job.started.store(0);
  pool_lock();
  thread_cell *c = th_start(th_worker, &job, __FILE__, __LINE__);
  job.cell = c;
  if (cell) *cell = c;
  pool_unlock();
  if (!c) {
    // Nothing will ever set the started flag: report instead of waiting for it.
    emsg("th_run_cell: cannot start a worker thread: %s\n", strerror(errno));
    return 0;
  }
  while (!job.started.load()) usleep(1000);
  return 1;
}

int th_run(th_job_proc proc, void *arg) { return th_run_cell(proc, arg, NULL); }

namespace {
struct th_once {
  th_job_proc proc;
  void *arg;
};
}  // namespace

static void th_once_proc(void *p) {
  th_once once = *(th_once *)p;
  DFREE(p);
  once.proc(once.arg);
}

thread_cell *th_run_once(th_job_proc proc, void *arg) {
  thread_cell *cell = NULL;
  pool_lock();
  int handed = pool_hand_over(proc, arg, 1, &cell);
  pool_unlock();
  if (handed) return cell;
  th_once *once = (th_once *)DMALLOC(sizeof(th_once));
  once->proc = proc;
  once->arg = arg;
  cell = th_start(th_once_proc, once, __FILE__, __LINE__);
  if (!cell) DFREE(once);
  return cell;
}

int th_reuse_shutdown(void) {
  pool_lock();
  pool_shutting.store(1);
  while (pool_head) {
    th_parked *node = pool_head;
    pool_head = node->next;
    node->job->proc = th_job_quit;
    node->job->arg = NULL;
    node->job->stop.store(1);
    node->ready->store(1);
    DFREE(node);
  }
  pool_unlock();
  for (int i = 0; i < 25 && pool_running.load() > 0; i++) usleep(40 * 1000);
  return 1;
}
