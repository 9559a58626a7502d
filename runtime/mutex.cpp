// The process-wide lock kinds.
#include "runtime/ex_auth.h"
#include "runtime/mutex.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "runtime/dfopen.h"
#include "runtime/emsg.h"
#include "runtime/emsg_internal.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_clock.h"
#include "runtime/lstat.h"
#include "runtime/thread.h"

namespace {

// Holds one process-wide mutex per kind and the records that explain a stuck one. Counted takes
// (mutex_get, mutex_free) may nest in one thread and record owner, depth and call sites; plain
// takes use the same mutexes but record only the latest site and start time. A wait past the limit
// or a release without a take leads to a report in mutex.log and an abort, during which the
// reporting thread passes through the locks. Slow waits and holds are left as short texts for
// another task to fetch. Names are indexed by kind number, so their order must match the kinds.
const char *const k_names[MUTEX_KIND_COUNT + 1] = {
    "LOG", "CLASS", "MAIN", "LINK", "EMSG", "EMSG_BF", "VINI", "REPORT", "GRAPH", "DNS",
    "RECENT", "WEB", "DAYS", "MIRROR", "PASSWORD", "SETEGID", "MAILDIR", "SEND", "LOOKUP",
    "CLUSTER", "MSG", "MSG_F", "HALLAST", "MFILTER", "VPIPE",
    "UNIX_THREAD_SAFE_DIRECTORY_SCANNING", "SSHA", "CREATE_THREAD_LIST", "MISC",
    "M_ANON_HAMMER", "LOOP", "M_EMAIL_REPORT", "CURRENT_CONNECTIONS", "PER_USERNAME_SETTINGS",
    "EVENT", "EVENT_NEXT_TIME", "CHECK_LOOP", "WEB_LIMIT", "PSTAT", "ASYNC_FN", "AVAST",
    "ASPAM", "USER_VAR", "XFILE_EXPIRE", "INBOX_HASH", "INBOX_ID", "IMAP_UTOTAL", "HASTRY",
    "ZARVOPLUS_PREF", "ZARVOPLUS_CLIENT", "ZARVOPLUS_CLIENT_BUILD", "ZARVOPLUS_CHANGES",
    "ZP_CONTACTS", "CLUSTER_DATA", "MZIP", "GIF", "ONLINE", "IPS", "PERFLOG",
    "SMALL_FILES_CACHE", "CLIB", "DOMUSER", "FCACHE", "MSG_READ", "LANGUAGE", "BULL", "SLOW",
    "ACL", "BLOG", "NDB", "IDX", "KNOWN", "DB", "GROUP", "GROUP2", "HISTORY", "XOVER", "XADD",
    "IDXADD", "PULL", "FEED", "XINDEX", "PART", "FBACK", "LUMBRIN", "PCACHE", "UPTO", "FTS",
    "KEY", "ITEM", "LONG", "WHIST", "FIDX", "FMISC", "ZARVOWEB", "EMSG_TYPE", "OBJ", "ORBS",
    "TLOCK", nullptr};

// Long waits are cut into slices of this length so that a waiter can look at the crash state and
// its time limits in between.
constexpr int k_slice_ms = 1000;
constexpr int k_wait_slots = 15001;
constexpr int k_line_slots = 20000;
constexpr int k_cpu_lines = 5000;
constexpr int k_text = MUTEX_TEXT_SIZE;
constexpr std::memory_order rlx = std::memory_order_relaxed;

// Fields are written by the holder (or the waiter for its wait slot) and read without a lock by
// dumps and status pages, hence relaxed atomics: plain loads and stores on this platform. What a
// take and a release write shares one cache line, so a kind taken on many cores moves that one
// line with the lock; the lock pointer, which every take reads, sits on the next line, which no
// take writes.
struct alignas(64) lock_kind_state {
  std::atomic<const char *> first_file{nullptr};
  std::atomic<const char *> latest_file{nullptr};
  std::atomic<long long> start_wall{0};  // hold clock of the outermost take (plain kinds: any)
  std::atomic<long long> total_hold{0};
  std::atomic<long long> total_cpu{0};
  // Thread id of a counted holder, 0 before the first take and -1 after a full release. Plain
  // takes leave it alone.
  std::atomic<int> owner{0};
  std::atomic<int> count{0};
  std::atomic<int> first_line{0};
  // 0 marks the kind as not held; the crash dump lists only kinds with a positive line here.
  std::atomic<int> latest_line{0};
  // Needs no atomic: only the holder reads or writes it.
  int start_cpu = 0;
  alignas(64) std::atomic<th_mutex *> mutex{nullptr};
  std::atomic<long long> state_time{0};
  char state[k_text] = {0};
};

struct wait_slot {
  std::atomic<int> kind{0};
  std::atomic<long long> start{0};
  std::atomic<const char *> file{nullptr};
  std::atomic<int> line{0};
};

// A one-line text handed from lock users to the periodic task without a lock: 0 empty,
// 1 being written, 2 pending, 3 being read.
struct pending_text {
  std::atomic<int> state{0};
  char text[k_text] = {0};
};

lock_kind_state g_kind[MUTEX_KIND_COUNT];
// Five 8-byte and five 4-byte fields make 60 bytes, padded to 64. One more int would still fit,
// while another pointer or long long would push mutex to 128 and stop the build here.
static_assert(offsetof(lock_kind_state, mutex) == 64, "the take's fields fill one cache line");
wait_slot g_wait[k_wait_slots];
// Hold time in milliseconds by the source line of the release, summed only for the kind in
// g_timed_kind.
std::atomic<long long> g_line_hold[k_line_slots];
std::atomic<long long> g_line_cpu[k_cpu_lines];

std::atomic<int> g_limit_ms{180000};
std::atomic<int> g_timed_kind{MUTEX_MISC};
// -1 matches no valid kind. mutex_crash_dump sets the real number once its report is written.
std::atomic<int> g_crashed_kind{-1};
std::atomic<int> g_crash_mode{0};
std::atomic<int> g_crash_thread{0};
std::atomic<int> g_dump_running{0};
// Set by the first counted waiter to pass the limit, which then writes the report; later ones only
// wait for it and abort.
std::atomic<int> g_past_limit{0};
std::atomic<long long> g_cpu_timed_start{0};

pending_text g_slow_wait, g_slow_hold;
char g_plain_wait[k_text];
char g_main_status[k_text];
char g_info[k_text];

// Hold times are read on every outermost take and release: the coarse monotonic clock costs a
// few nanoseconds where the precise one costs tens, and its few milliseconds of resolution are
// plenty for hold totals and the 2-second long-hold report.
long long hold_clock_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Whole seconds since the kind's latest outermost take, for the dumps.
int held_seconds(const lock_kind_state &k) {
  return (int)((hold_clock_ms() - k.start_wall.load(rlx)) / 1000);
}

// Kinds whose every holder stays a few instructions (a list link, a pointer swap, a count): a
// short spin takes them without a sleep in the kernel and the wake-up the holder would owe. Any
// other kind has holders that read or write files or sockets; spinning on those only burns the
// time the holder's call takes, so their waiters sleep at once.
constexpr int k_spin_kinds[] = {MUTEX_LINK, MUTEX_VINI, MUTEX_CURRENT_CONNECTIONS, MUTEX_WEB_LIMIT,
                                MUTEX_PSTAT, MUTEX_UPTO};

constexpr bool spin_kind(int kind) {
  for (int k : k_spin_kinds)
    if (k == kind) return true;
  return false;
}

// Filled at compile time, so a take pays one array read instead of a search through k_spin_kinds.
struct spin_table {
  bool spins[MUTEX_KIND_COUNT] = {};
  constexpr spin_table() {
    for (int k = 0; k < MUTEX_KIND_COUNT; k++) spins[k] = spin_kind(k);
  }
};
constexpr spin_table k_spins;

bool spin_take(th_mutex *m, const char *file, int line) { return th_mutex_spin(m, 200, file, line); }

// True only for the thread that is writing the crash report. It may need a lock that will not come
// free, so takes let it through.
bool in_crash(int me) { return g_crash_mode.load() && g_crash_thread.load() == me; }

void crash_mode_on(int me) {
  // The thread goes in before the mode, so whoever sees the mode set also sees which thread it
  // belongs to.
  g_crash_thread.store(me);
  g_crash_mode.store(1);
}

const char *nz(const char *s) { return s ? s : ""; }

// Accepts both slash styles: "a/b/c.cpp" gives "c.cpp". Null stays null so that mutex_holder_text
// can print "none".
const char *base_name(const char *path) {
  if (!path) return nullptr;
  const char *b = path;
  for (const char *p = path; *p; p++)
    if (*p == '/' || *p == '\\') b = p + 1;
  return b;
}

void pending_set(pending_text &p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void pending_set(pending_text &p, const char *fmt, ...) {
  int expect = 0;
  if (!p.state.compare_exchange_strong(expect, 1)) return;  // one already pending
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(p.text, sizeof p.text, fmt, ap);
  va_end(ap);
  // State 2 is stored only after the text is complete; until then pending_take finds no match and
  // returns an empty string.
  p.state.store(2);
}

// out must hold k_text bytes. State 3 keeps writers away during the copy, and a message that
// arrives meanwhile is dropped.
char *pending_take(pending_text &p, char *out) {
  out[0] = 0;
  int expect = 2;
  if (!p.state.compare_exchange_strong(expect, 3)) return out;
  snprintf(out, k_text, "%s", p.text);
  p.state.store(0);
  return out;
}

[[noreturn]] void bad_kind(int kind, const char *file, int line) {
  mutex_log("No such mutex %s %d %d\n", nz(file), line, kind);
  lib_abort(file, line);
}

void wait_note(int slot, int kind, const char *file, int line, long long now) {
  wait_slot &w = g_wait[slot];
  w.start.store(now, rlx);
  w.file.store(file, rlx);
  w.line.store(line, rlx);
  w.kind.store(kind, rlx);
}

void wait_clear(int slot) { g_wait[slot].kind.store(0, rlx); }

}  // namespace

// Folds a thread id into the wait table: 15003 gives slot 2 and -7 gives slot 7. Ids 15001 apart
// share a slot. The widening to long long lets the lowest int be negated without overflow.
int mutex_wait_slot(int thread_id) {
  long long id = thread_id;
  if (id < 0) id = -id;
  return (int)(id % k_wait_slots);
}

int mutex_init(void) {
  for (int k = 0; k < MUTEX_KIND_COUNT; k++) {
    // Kinds that already have a mutex are kept, so a repeated call fills only the gaps.
    if (g_kind[k].mutex.load()) continue;
    th_mutex *m = th_mutex_new(k_names[k], __FILE__, __LINE__);
    if (!m) lib_abort(__FILE__, __LINE__);
    g_kind[k].mutex.store(m);
  }
  return MUTEX_KIND_COUNT;
}

void mutex_shutdown(void) {
  for (int k = 0; k < MUTEX_KIND_COUNT; k++) {
    // The pointer is taken out before the mutex is freed, so later takes find null and pass
    // without locking. No thread may still hold or wait for a kind at this point.
    th_mutex *m = g_kind[k].mutex.exchange(nullptr);
    if (m) th_mutex_free(m);
    g_kind[k].state_time.store(0);
    g_kind[k].state[0] = 0;
  }
}

// The limit is kept as an int in milliseconds, so the range ends at 2147483 seconds.
void mutex_set_timeout(int seconds) { g_limit_ms.store(seconds * 1000); }

int mutex_timeout_ms(void) { return g_limit_ms.load(); }

// name needs room for 100 bytes, and any output may be null. A bad kind returns 0 and leaves the
// outputs untouched.
int mutex_kind_stats(int kind, char *name, long long *hold_ms, long long *cpu_ms) {
  if (kind < 0 || kind >= MUTEX_KIND_COUNT) return 0;
  if (name) snprintf(name, 100, "%s", k_names[kind]);
  if (hold_ms) *hold_ms = g_kind[kind].total_hold.load(rlx);
  if (cpu_ms) *cpu_ms = g_kind[kind].total_cpu.load(rlx);
  return 1;
}

int mutex_kind_spins(int kind) { return kind >= 0 && kind < MUTEX_KIND_COUNT && k_spins.spins[kind] ? 1 : 0; }

// Gives depth, outermost site and latest site, such as "2 a.cpp:10 b.cpp:55". The fields are read
// without the lock, so they can stem from different takes.
char *mutex_holder_text(int kind, char *out) {
  out[0] = 0;
  if (kind < 0 || kind >= MUTEX_KIND_COUNT) return out;
  lock_kind_state &k = g_kind[kind];
  const char *first = base_name(k.first_file.load(rlx));
  const char *latest = base_name(k.latest_file.load(rlx));
  snprintf(out, k_text, "%d %s:%d %s:%d", k.count.load(rlx), first ? first : "none",
           k.first_line.load(rlx), latest ? latest : "none", k.latest_line.load(rlx));
  return out;
}

void mutex_state_set(int kind, const char *text) {
  if (kind < 0 || kind >= MUTEX_KIND_COUNT) return;
  snprintf(g_kind[kind].state, k_text, "%s", nz(text));
  g_kind[kind].state_time.store((long long)time(nullptr), rlx);
}

char *mutex_slow_wait_text(char *out) { return pending_take(g_slow_wait, out); }

char *mutex_slow_hold_text(char *out) { return pending_take(g_slow_hold, out); }

int mutex_line_dump(void) {
  FILE *f = DFOPEN("msg.dump", "w");
  if (!f) return 0;
  for (int i = 0; i < k_line_slots; i++) {
    long long ms = g_line_hold[i].load(rlx);
    if (ms != 0) fprintf(f, "%8lld line %d\n", ms, i);
  }
  DFCLOSE(f);
  return 1;
}

int mutex_mode_get(void) { return 0; }

// The 0 stands for no limit of the caller's own: the take waits up to the process-wide limit and
// then ends the process.
int mutex_get(int kind, const char *file, int line) { return mutex_get_wait(kind, 0, file, line); }

// Returns 0 only when a positive seconds runs out. A result of 1 needs a matching mutex_free, also
// for a nested take, which just raises the count. The crash thread, and callers that find no mutex
// in the table, get 1 without any locking.
int mutex_get_wait(int kind, int seconds, const char *file, int line) {
  int me = emsg_thread_id();
  if (g_crash_mode.load(rlx) && in_crash(me)) return 1;
  if (kind < 0 || kind >= MUTEX_KIND_COUNT) bad_kind(kind, file, line);
  lock_kind_state &k = g_kind[kind];

  // A thread that holds no lock at all takes this one afresh: the kind's owner is then not
  // read, so a waiter does not pull the holder's line away before it must.
  if (th_mutex_holds() != 0 && k.owner.load(rlx) == me) {
    // Only the owning thread gets here, so a separate load and store cannot lose an update.
    k.count.store(k.count.load(rlx) + 1, rlx);
    k.latest_file.store(file, rlx);
    k.latest_line.store(line, rlx);
    return 1;
  }

  // Acquire makes the contents of a mutex published by mutex_init visible along with its pointer.
  th_mutex *m = k.mutex.load(std::memory_order_acquire);
  if (!m) {
    startstop_log("Mutexes are NULL so contniuing %d %s:%d\n", kind, nz(file), line);
    return 1;
  }

  long long waited_s = 0;
  // A first try without sleeping. Only when it fails does the thread pay for a wait slot and clock
  // reads.
  if (!(k_spins.spins[kind] ? spin_take(m, file, line) : th_mutex_get(m, 0, file, line))) {
    int slot = mutex_wait_slot(me);
    long long start_ms = hold_clock_ms();
    wait_note(slot, kind, file, line, (long long)time(nullptr));
    int waited = 0;
    while (!th_mutex_get(m, k_slice_ms, file, line)) {
      if (kind == g_crashed_kind.load()) {
        // The crash thread is ending the process; once it has had time for its critical exit,
        // this thread ends it too. Never as a normal exit: the run failed.
        emsg_sleep_ms(15000);
        printf("CALLING EXIT AS WE WANTED THE SAME MUTEX THAT WE CRASHED ON\n");
        lib_abort(file, line);
      }
      // waited does not yet include the slice that has just failed. With seconds = 5 the test
      // first holds at waited = 6000, after the seventh slice of one second.
      if (seconds > 0 && waited > seconds * 1000) {
        wait_clear(slot);
        return 0;
      }
      int limit = g_limit_ms.load(rlx);
      if (waited > limit) {
        // The exchange lets exactly one thread report. The others pause so that the report can be
        // finished, then abort.
        if (g_past_limit.exchange(1)) {
          emsg_sleep_ms(8000);
          lib_abort(file, line);
        }
        long long now = (long long)time(nullptr);
        mutex_log("Cannot get mutex, fatal problem, dieing %s %s:%d waited=%d\n", k_names[kind],
                  nz(file), line, limit);
        mutex_log("Currently held at (%s:%d) for %d seconds\n", nz(k.latest_file.load(rlx)),
                  k.latest_line.load(rlx), held_seconds(k));
        mutex_log("Original Mutex Currently held at (%s:%d)\n", nz(k.first_file.load(rlx)),
                  k.first_line.load(rlx));
        long long st = k.state_time.load(rlx);
        if (st) mutex_log("Mutex state is (%s) %d\n", k.state, (int)(now - st));
        mutex_log("mutex: main status %s\n", g_main_status);
        // Returns only when another thread is already dumping; the abort on the next line covers
        // that case.
        mutex_crash_dump(kind, file, line);
        lib_abort(file, line);
      }
      waited += k_slice_ms;
    }
    wait_clear(slot);
    // Taken from the clock and not from waited, which advances in whole slices and would miss a
    // partial one.
    waited_s = (hold_clock_ms() - start_ms) / 1000;  // whole seconds
  }

  // From here the mutex is held, so the plain updates of count and the records below have a single
  // writer.
  int count = k.count.load(rlx) + 1;
  k.count.store(count, rlx);
  if (count == 1) {
    k.start_wall.store(hold_clock_ms(), rlx);
    k.start_cpu = lstat_thread_cpu_ms();
    k.first_file.store(file, rlx);
    k.first_line.store(line, rlx);
  } else if (!g_crash_mode.load()) {
    // The mutex was granted although the count says someone still holds the kind, so exclusion has
    // failed and going on would risk the data it guards. In crash mode this is tolerated.
    mutex_log("Mutex allocated to another thread already %s %s:%d \n", k_names[kind], nz(file),
              line);
    mutex_crash_dump(kind, file, line);
    lib_abort(file, line);
  }
  k.latest_file.store(file, rlx);
  k.latest_line.store(line, rlx);
  k.owner.store(me, rlx);

  if (waited_s >= 3 && kind != MUTEX_LOOP)
    pending_set(g_slow_wait, "Took %d seconds for mutex %s", (int)waited_s, k_names[kind]);
  return 1;
}

// Undoes one counted take; only the release that brings the count to 0 gives up the mutex. Must be
// called by the thread that made the take.
void mutex_free(int kind, const char *file, int line) {
  int me = emsg_thread_id();
  if (kind < 0 || kind >= MUTEX_KIND_COUNT) bad_kind(kind, file, line);
  lock_kind_state &k = g_kind[kind];
  // After a crash on this kind the crash thread keeps the lock, and any other thread is held up so
  // that the process can end first.
  if (kind == g_crashed_kind.load(rlx)) {
    if (in_crash(me)) return;
    emsg_sleep_ms(15000);
  }
  th_mutex *m = k.mutex.load(std::memory_order_acquire);
  int count = k.count.load(rlx);
  // Takes before the table exists are not counted, so neither are their releases.
  if (!m && count <= 0) return;

  count--;
  k.count.store(count, rlx);
  if (count <= 0) k.latest_line.store(0, rlx);
  // The totals and the owner are settled before th_mutex_release, because afterwards the next
  // holder writes the same fields.
  if (count == 0) {
    long long held = hold_clock_ms() - k.start_wall.load(rlx);
    if (held > 2000)
      pending_set(g_slow_hold, "Took %lldmsec for mutex %s %s:%d", held, k_names[kind], nz(file),
                  line);
    k.total_hold.store(k.total_hold.load(rlx) + held, rlx);
    k.total_cpu.store(k.total_cpu.load(rlx) + (lstat_thread_cpu_ms() - k.start_cpu), rlx);
    k.owner.store(-1, rlx);
    if (kind == g_timed_kind.load(rlx)) {
      // The second modulo handles negative lines: -5 becomes 19995, while 20003 becomes 3.
      int slot = (line % k_line_slots + k_line_slots) % k_line_slots;
      g_line_hold[slot].fetch_add(held, rlx);
    }
  }
  // A take counted before the mutex left the table ends here, with its records settled and nothing
  // to unlock.
  if (!m) return;
  // More releases than takes means that the caller's pairing is broken, so the process stops
  // unless it is already crashing.
  if (count < 0) {
    if (g_crash_mode.load()) return;
    emsg("mutex SIGNAL, mutex released when not held\n");
    mutex_crash_dump(kind, file, line);
    lib_abort(file, line);
  }
  if (count == 0 && !th_mutex_release(m)) {
    if (g_crash_mode.load()) emsg_sleep_ms(15000);
    mutex_crash_dump(kind, file, line);
    lib_abort(file, line);
  }
}

// With ms above 0 a timeout returns 0 and leaves a text for mutex_plain_wait_text; with 0 the
// process limit applies and a timeout aborts. No owner or depth is kept, so a nested take by the
// same thread is not recognised.
int mutex_plain_get_wait(int kind, int ms, const char *file, int line) {
  if (kind < 0 || kind >= MUTEX_KIND_COUNT) {
    emsg("No such mutex\n");
    lib_abort(file, line);
  }
  lock_kind_state &k = g_kind[kind];
  th_mutex *m = k.mutex.load(std::memory_order_acquire);
  if (!m) return 1;
  if (g_crash_mode.load(rlx)) {
    if (in_crash(emsg_thread_id())) return 1;
    emsg_sleep_ms(10000);
  }
  int wait = ms ? ms : g_limit_ms.load(rlx);
  // A spin kind that stays busy falls through to the sleeping wait, which still gets the full
  // time.
  if ((k_spins.spins[kind] && spin_take(m, file, line)) || th_mutex_get(m, wait, file, line)) {
    k.latest_file.store(file, rlx);
    k.latest_line.store(line, rlx);
    k.start_wall.store(hold_clock_ms(), rlx);
    return 1;
  }
  if (ms) {
    snprintf(g_plain_wait, sizeof g_plain_wait, "Mutex %s waited %dmsec, held by %s:%d\n",
             k_names[kind], ms, nz(k.latest_file.load(rlx)), k.latest_line.load(rlx));
    return 0;
  }
  // The stuck lock is the EMSG kind itself, so the nolock switch is set and the details go to
  // mutex.log. The dump ends in an abort, so the emsg call below is reached from here only if
  // another dump was already running.
  if (kind == MUTEX_EMSG) {
    startstop_log("MUTEX CRASHING IN NASTY WAY EMSG %s:%d\n", nz(file), line);
    emsg_set_nolock(1);
    crash_mode_on(emsg_thread_id());
    mutex_log("FAST Cannot get mutex, fatal problem, dieing %s %s:%d waited=%d\n", k_names[kind],
              nz(file), line, wait);
    mutex_log("Currently held at (%s:%d) for %d seconds\n", nz(k.latest_file.load(rlx)),
              k.latest_line.load(rlx), held_seconds(k));
    mutex_log("mutex: main status %s\n", g_main_status);
    mutex_crash_dump(kind, file, line);
  }
  emsg("Cannot get mutex, fatal problem, dieing %s %s:%d waited=%d\n", k_names[kind], nz(file),
       line, wait);
  lib_abort(file, line);
}

int mutex_plain_get(int kind, const char *file, int line) {
  return mutex_plain_get_wait(kind, 0, file, line);
}

void mutex_plain_free(int kind, const char *file, int line) {
  if (kind < 0 || kind >= MUTEX_KIND_COUNT) {
    emsg("No such mutex\n");
    lib_abort(file, line);
  }
  lock_kind_state &k = g_kind[kind];
  th_mutex *m = k.mutex.load(std::memory_order_acquire);
  if (!m) return;
  // Cleared while the lock is still held; after the release these fields belong to the next
  // holder.
  k.latest_file.store(nullptr, rlx);
  k.latest_line.store(0, rlx);
  if (th_mutex_release(m)) return;
  if (g_crash_mode.load()) {
    if (in_crash(emsg_thread_id())) return;
    emsg_sleep_ms(10000);
  }
  emsg("Cannot free mutex, fatal problem, %s\n", k_names[kind]);
  lib_abort(file, line);
}

// The first caller does not return, since the report ends in an abort. A later caller sleeps one
// second and gets 0, so it has to abort by itself.
int mutex_crash_dump(int kind, const char *file, int line) {
  if (g_dump_running.exchange(1)) {
    emsg_sleep_ms(1000);
    return 0;
  }
  int me = emsg_thread_id();
  file = nz(file);
  startstop_log("MUTEX CRASHING IN NASTY WAY5 %s:%d\n", file, line);
  // The nolock switch and crash mode come before the report, so that whatever this thread calls
  // from here on can pass locks that are stuck.
  emsg_set_nolock(1);
  crash_mode_on(me);
  bool valid = kind >= 0 && kind < MUTEX_KIND_COUNT;
  const char *name = valid ? k_names[kind] : "";
  long long now = (long long)time(nullptr);
  int my_slot = mutex_wait_slot(me);

  mutex_log("mutex: main status %s - crash info %s:%d \n", g_main_status, file, line);
  if (valid) {
    lock_kind_state &k = g_kind[kind];
    mutex_log("Currently Mutex held at (%s:%d)\n", nz(k.latest_file.load(rlx)),
              k.latest_line.load(rlx));
    mutex_log("Original Mutex Currently held at (%s:%d)\n", nz(k.first_file.load(rlx)),
              k.first_line.load(rlx));
  }
  mutex_log("mutex info %s\n", g_info);
  mutex_log("Crash thread [%d]\n", my_slot);
  startstop_log("Aborting due to mutex timeout (%s : %s line %d)\n", name, file, line);

  for (int i = 0; i < MUTEX_KIND_COUNT; i++) {
    lock_kind_state &k = g_kind[i];
    int latest_line = k.latest_line.load(rlx);
    // Both kinds of release set the line to 0, so this skips kinds that are free. A kind taken
    // only the plain way is listed with thread 0 and nref=0.
    if (latest_line <= 0) continue;
    mutex_log("Mutex[%s] held by %d %dsec %s:%d nref=%d %s:%d\n", k_names[i],
              mutex_wait_slot(k.owner.load(rlx)), held_seconds(k),
              nz(k.latest_file.load(rlx)), latest_line, k.count.load(rlx),
              nz(k.first_file.load(rlx)), k.first_line.load(rlx));
  }

  // Only a cycle of two threads is recognised: the holder of this kind waits for a kind that
  // the crashing thread holds.
  if (valid) {
    // Suppose thread 7 crashes waiting for DNS, which thread 9 holds. If slot 9 shows a wait for
    // WEB and the owner of WEB is thread 7, the two block each other and the line is logged.
    lock_kind_state &k = g_kind[kind];
    int owner = k.owner.load(rlx);
    if (k.latest_line.load(rlx) > 0 && owner > 0) {
      int holder_slot = mutex_wait_slot(owner);
      int wanted = g_wait[holder_slot].kind.load(rlx);
      if (wanted > 0 && wanted < MUTEX_KIND_COUNT &&
          mutex_wait_slot(g_kind[wanted].owner.load(rlx)) == my_slot)
        mutex_log("DEADLOCK, CODING ERROR, REPORT TO PRAVIK threads %d and %d\n", holder_slot,
                  my_slot);
    }
  }

  // The seconds are counted up to the start of the dump, as now was read before the report began.
  for (int s = 0; s < k_wait_slots; s++) {
    int wk = g_wait[s].kind.load(rlx);
    if (wk <= 0 || wk >= MUTEX_KIND_COUNT) continue;
    mutex_log("Thread [%d] %s:%d waiting for mutex (%s) (%d sec)\n", s,
              nz(g_wait[s].file.load(rlx)), g_wait[s].line.load(rlx), k_names[wk],
              (int)(now - g_wait[s].start.load(rlx)));
  }

  // Set after the report is written: from here on, counted waiters for this kind sleep 15 seconds
  // and then abort instead of waiting for their limit.
  if (valid) g_crashed_kind.store(kind);
  // Helpers would otherwise outlive the process; the pool lock may be the stuck one, so take none.
  ex_kill_all(1);
  lib_abort(file, line);
}

// Text and line are built on the stack and leave in a single appending write. Messages bring their
// own newline, and text beyond k_text - 1 characters is cut.
void mutex_log(const char *fmt, ...) {
  char text[k_text];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0) text[0] = 0;
  char stamp[LIB_STAMP_SIZE];
  lib_log_stamp(stamp);
  char line[k_text + LIB_STAMP_SIZE + 2];
  int len = snprintf(line, sizeof line, "%s %s", stamp, text);
  if (len < 0) return;
  // snprintf returns the length it wanted to write, so without this limit a cut line would make
  // write read past the buffer.
  if (len >= (int)sizeof line) len = (int)sizeof line - 1;
  // Plain system calls: the dump runs while other threads may hold any lock.
  int fd = open("mutex.log", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t w = write(fd, line, (size_t)len);
  (void)w;
  close(fd);
}

const char *mutex_kind_name(int kind) {
  if (kind < 0 || kind >= MUTEX_KIND_COUNT) return "";
  return k_names[kind];
}

// The name must match exactly; an unknown one leaves the earlier choice in place. Totals already
// in g_line_hold are kept and the new kind adds to them.
void mutex_set_timed_kind(const char *name) {
  if (!name) return;
  for (int k = 0; k < MUTEX_KIND_COUNT; k++) {
    if (strcmp(k_names[k], name) == 0) {
      g_timed_kind.store(k);
      printf("Set timing to (%s) %d\n", name, k);
      return;
    }
  }
}

// Works for counted takes only, as plain ones record no owner. An invalid kind fails the check
// too.
void mutex_assert_held(int kind, const char *file, int line) {
  int me = emsg_thread_id();
  if (kind >= 0 && kind < MUTEX_KIND_COUNT && g_kind[kind].owner.load(rlx) == me) return;
  startstop_log("MUTEX CRASHING IN NASTY WAY2 %s:%d\n", nz(file), line);
  emsg_set_nolock(1);
  crash_mode_on(me);
  mutex_log("Assert got mutex %d in %s:%d failed\n", kind, nz(file), line);
  lib_abort(file, line);
}

void mutex_assert_count_is_one(int kind, const char *file, int line) {
  int me = emsg_thread_id();
  bool valid = kind >= 0 && kind < MUTEX_KIND_COUNT;
  if (!valid || g_kind[kind].owner.load(rlx) != me) {
    startstop_log("MUTEX CRASHING IN NASTY WAY3 %s:%d\n", nz(file), line);
    emsg_set_nolock(1);
    crash_mode_on(me);
    mutex_log("mutex_assert_count_is_one %d in %s:%d failed. Wrong Thread\n", kind, nz(file),
              line);
    lib_abort(file, line);
  }
  // The owner has been checked to be this thread, so no other thread can change the count between
  // this read and the test.
  int count = g_kind[kind].count.load(rlx);
  if (count != 1) {
    startstop_log("MUTEX CRASHING IN NASTY WAY4 %s:%d\n", nz(file), line);
    emsg_set_nolock(1);
    crash_mode_on(me);
    mutex_log("mutex_assert_count_is_one %d in %s:%d failed. Count=%d\n", kind, nz(file), line,
              count);
    lib_abort(file, line);
  }
}

int mutex_get_cpu_timed(int kind, const char *file, int line) {
  int r = mutex_get(kind, file, line);
  // Stored once the lock is held. One start value serves the whole process, so timed sections of
  // different kinds must not overlap.
  g_cpu_timed_start.store(lstat_thread_cpu_ms(), rlx);
  return r;
}

void mutex_free_cpu_timed(int kind, const char *file, int line) {
  // Read before the release, since the next timed holder overwrites the start.
  long long used = lstat_thread_cpu_ms() - g_cpu_timed_start.load(rlx);
  // Lines outside 1 to 4999 are not counted here, but the lock is released all the same.
  if (line > 0 && line < k_cpu_lines) g_line_cpu[line].fetch_add(used, rlx);
  mutex_free(kind, file, line);
}

long long mutex_line_time_get(int line) {
  if (line < 0 || line >= k_cpu_lines) return 0;
  return g_line_cpu[line].load(rlx);
}

const char *mutex_plain_wait_text(void) { return g_plain_wait; }

void mutex_info_set(const char *text) { snprintf(g_info, sizeof g_info, "%s", nz(text)); }

void mutex_main_status_set(const char *text, int number) {
  snprintf(g_main_status, sizeof g_main_status, "%s %d", nz(text), number);
}
