// The trace ring: the last trace points of all threads and the latest one of each thread.
#include "runtime/trace.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "runtime/dfopen.h"
#include "runtime/lib_file.h"
#include "runtime/thread.h"

int trace_global_line = 0;

namespace {

const int k_wait_ms = 600000;
constexpr std::memory_order rlx = std::memory_order_relaxed;
constexpr int k_text_words = (TRACE_TEXT_MAX + 1 + 7) / 8;

// Every log line records trace points, so recording takes no lock: a point claims its ticket with
// one atomic add and fills the slot the ticket names. Each slot carries a version (2 * ticket + 1
// while it is written, 2 * ticket + 2 once complete, 0 never used), so the dump can tell a
// complete entry from one being overwritten under it and copy only complete ones. Fields are
// relaxed atomics: the dump reads them while writers may be storing.
struct alignas(64) slot {
  std::atomic<unsigned long long> version{0};
  std::atomic<unsigned long long> stamp{0};  // the order across shards
  std::atomic<int> thread_id{0};
  std::atomic<int> line{0};
  std::atomic<const char *> file{nullptr};
  std::atomic<unsigned long long> text[k_text_words];
};

// One shared ticket counter was the busiest cache line of the server: the ring is split into
// shards, each a whole ring with a ticket counter of its own, and each thread keeps to one. A dump
// merges the shards by stamp and keeps the newest TRACE_RING_SIZE points of them all, as one
// ring would. Each shard is a ring's worth of memory the server holds for good once it has
// wrapped (650 KiB): two halve the traffic on each counter at twice one ring's cost.
constexpr int k_shards = 2;
struct alignas(64) shard {
  std::atomic<unsigned long long> tickets{0};
};
shard g_shard[k_shards];
slot g_ring[k_shards][TRACE_RING_SIZE];
slot g_last[TRACE_LAST_SIZE];
std::atomic<unsigned> g_next_shard{0};
thread_local int t_shard = -1;
// A thread takes its tickets a block at a time: one atomic add for k_block points, and slots side
// by side that no other thread writes meanwhile (threads sharing slot lines kept passing them back
// and forth). Tickets of a block left unused keep their slots' older entries, so ticket order is
// no longer the order points were made in; the dump orders them by stamp.
constexpr unsigned long long k_block = 16;
thread_local unsigned long long t_next = 0, t_end = 0;

// A cheap clock that orders points of different threads: the time-stamp counter, which runs at a
// constant rate and in step on every processor of the machines the server runs on.
unsigned long long stamp_now() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (unsigned long long)ts.tv_sec * 1000000000ULL + (unsigned long long)ts.tv_nsec;
#endif
}

std::atomic<int> g_off{0};
std::atomic<log_hook_fn> g_print{nullptr};
// Set while this thread is inside the ring: a trace point recorded from within (the file layer
// under a dump, a log writer under a fault) is dropped instead of re-entering.
thread_local bool t_busy = false;

// Only dumps take the lock now, so that two of them do not interleave their files.
th_mutex *trace_lock() {
  static th_mutex *m = th_mutex_new("trace", __FILE__, __LINE__);
  return m;
}

log_hook_fn print_fn() {
  log_hook_fn fn = g_print.load(std::memory_order_acquire);
  return fn ? fn : printf;
}

void trace_take() {
  if (!th_mutex_get(trace_lock(), k_wait_ms, __FILE__, __LINE__)) {
    print_fn()("Cannot trace_wait, fatal problem, dieing malloc\n");
    signal(SIGABRT, SIG_DFL);
    fflush(NULL);
    abort();
  }
}

int last_slot(int thread_id) {
  int i = thread_id % TRACE_LAST_SIZE;
  return i < 0 ? i + TRACE_LAST_SIZE : i;
}

// Claims s for ticket; false while another writer is still inside it, and with newer_kept when
// it holds a later ticket (written by a thread whose block is younger than the caller's).
bool slot_claim(slot &s, unsigned long long ticket, bool newer_kept = false) {
  unsigned long long v = s.version.load(rlx);
  if (v & 1) return false;
  if (newer_kept && v > 2 * ticket + 2) return false;
  if (!s.version.compare_exchange_strong(v, 2 * ticket + 1, std::memory_order_acquire, rlx))
    return false;
  // The fields below must not become visible before the slot reads as being written.
  std::atomic_thread_fence(std::memory_order_release);
  return true;
}

void slot_fill(slot &s, unsigned long long ticket, unsigned long long stamp, int tid,
               const char *file, int line, const unsigned long long *text, int words) {
  s.stamp.store(stamp, rlx);
  s.thread_id.store(tid, rlx);
  s.file.store(file, rlx);
  s.line.store(line, rlx);
  for (int i = 0; i < words; i++) s.text[i].store(text[i], rlx);
  s.version.store(2 * ticket + 2, std::memory_order_release);
}

// A complete copy of a slot: its ticket + 1, or 0 when it is unused or was being written.
unsigned long long slot_copy(const slot &s, trace_entry &out, unsigned long long *stamp = nullptr) {
  unsigned long long v1 = s.version.load(std::memory_order_acquire);
  if (v1 == 0 || (v1 & 1)) return 0;
  if (stamp) *stamp = s.stamp.load(rlx);
  out.thread_id = s.thread_id.load(rlx);
  out.file = s.file.load(rlx);
  out.line = s.line.load(rlx);
  unsigned long long words[k_text_words];
  for (int i = 0; i < k_text_words; i++) words[i] = s.text[i].load(rlx);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (s.version.load(rlx) != v1) return 0;
  memcpy(out.text, words, sizeof out.text);
  out.text[TRACE_TEXT_MAX] = 0;
  if (!out.file || !out.file[0]) return 0;
  return v1 / 2;
}

void write_entry(FILE *f, const trace_entry &e) {
  fprintf(f, "[%d] %s:%d %s\n", e.thread_id, e.file, e.line, e.text);
}

// A whole entry of the ring as the dump found it.
struct ring_ref {
  unsigned long long stamp;
  unsigned long long ticket;
  int shard;
};
// Under the trace lock; static, as a dump may run in a signal handler.
ring_ref g_refs[k_shards * TRACE_RING_SIZE];

// The newest TRACE_RING_SIZE whole entries of all shards into g_refs, oldest first; their count.
// Entries being written are left out.
int ring_collect() {
  int n = 0;
  for (int sh = 0; sh < k_shards; sh++) {
    for (int i = 0; i < TRACE_RING_SIZE; i++) {
      const slot &s = g_ring[sh][i];
      unsigned long long v = s.version.load(std::memory_order_acquire);
      if (v == 0 || (v & 1)) continue;
      unsigned long long stamp = s.stamp.load(rlx);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (s.version.load(rlx) != v) continue;
      g_refs[n++] = ring_ref{stamp, v / 2 - 1, sh};
    }
  }
  std::sort(g_refs, g_refs + n, [](const ring_ref &a, const ring_ref &b) {
    if (a.stamp != b.stamp) return a.stamp < b.stamp;
    if (a.shard != b.shard) return a.shard < b.shard;
    return a.ticket < b.ticket;
  });
  if (n <= TRACE_RING_SIZE) return n;
  std::copy(g_refs + (n - TRACE_RING_SIZE), g_refs + n, g_refs);
  return TRACE_RING_SIZE;
}

// The collected entries still whole, oldest first; all, or those of thread_id.
void write_ring(FILE *f, int count, bool all, int thread_id) {
  trace_entry e;
  for (int k = 0; k < count; k++) {
    const ring_ref &r = g_refs[k];
    if (slot_copy(g_ring[r.shard][r.ticket % TRACE_RING_SIZE], e) != r.ticket + 1) continue;
    if (all || e.thread_id == thread_id) write_entry(f, e);
  }
}

}  // namespace

int trace_init(log_hook_fn print) {
  g_print.store(print, std::memory_order_release);
  trace_lock();
  return 1;
}

int trace_point(const char *file, int line, const char *text) {
  if (g_off.load(rlx) || t_busy) return 1;
  int tid = th_thread_id();
  if (!file) file = "?";
  unsigned long long words[k_text_words] = {};
  const char *t = text ? text : "";
  size_t n = strnlen(t, TRACE_TEXT_MAX);
  memcpy(words, t, n);  // the zeroed rest terminates it
  int used = (int)(n / 8) + 1;

  if (t_shard < 0) t_shard = (int)(g_next_shard.fetch_add(1, rlx) % k_shards);
  shard &sh = g_shard[t_shard];
  // A slot still held by a writer that a whole turn of the ring has overtaken is passed over for
  // a fresh ticket; the abandoned ticket leaves the slot's older entry, which the dump skips.
  for (int attempt = 0; attempt < 4; attempt++) {
    if (t_next == t_end) {
      t_next = sh.tickets.fetch_add(k_block, rlx);
      t_end = t_next + k_block;
    }
    unsigned long long ticket = t_next++;
    unsigned long long stamp = stamp_now();
    slot &s = g_ring[t_shard][ticket % TRACE_RING_SIZE];
    if (!slot_claim(s, ticket, true)) {
      // The ring has turned since this block was taken: the rest of it is stale too.
      t_next = t_end;
      continue;
    }
    slot_fill(s, ticket, stamp, tid, file, line, words, used);
    // This thread's next point goes to the next slot, which a whole turn of the ring has left
    // out of the cache by now: fetch it while this thread goes on.
    if (t_next < t_end) {
      const slot &next = g_ring[t_shard][t_next % TRACE_RING_SIZE];
      for (size_t b = 0; b < sizeof next; b += 64) __builtin_prefetch((const char *)&next + b, 1);
    }
    // Two threads whose ids share a last-entry position: the one inside it keeps it. Its
    // version orders points of one shard only, so it is kept by stamp.
    slot &last = g_last[last_slot(tid)];
    if (slot_claim(last, stamp >> 1)) slot_fill(last, stamp >> 1, stamp, tid, file, line, words, used);
    break;
  }
  return 1;
}

int trace_off(void) {
  g_off.store(1, rlx);
  return 1;
}

int trace_dump(const char *path, int sig, int thread_id) {
  bool was_busy = t_busy;
  t_busy = true;
  FILE *f = DFOPEN(path, "w");
  if (!f) {
    t_busy = was_busy;
    return 1;
  }
  trace_take();
  int count = ring_collect();
  fprintf(f, "-----------Trace of all threads Starts ----------- signal %d thread %d \n", sig, thread_id);
  write_ring(f, count, true, 0);
  fprintf(f, "-----------Trace all threads ENDS ----------- signal %d thread %d \n\n", sig, thread_id);
  fprintf(f, "-----------Trace Starts of problem thread --- signal %d thread %d \n", sig, thread_id);
  write_ring(f, count, false, thread_id);
  fprintf(f, "-----------Trace ENDS ----------- signal %d thread %d \n", sig, thread_id);
  trace_entry last;
  if (slot_copy(g_last[last_slot(thread_id)], last) && last.thread_id == thread_id)
    fprintf(f, "LAST FOR THREAD [%d] %s:%d %s\n", last.thread_id, last.file, last.line, last.text);
  char when[32];
  time_t now = time(NULL);
  lib_ctime_r(&now, when);
  when[24] = 0;
  fprintf(f, "Date of trace dump %s, global_line=%d\n", when, trace_global_line);
  th_mutex_release(trace_lock());
  DFCLOSE(f);
  t_busy = was_busy;
  return 1;
}
