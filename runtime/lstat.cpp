// Timing statistics: thread CPU and wall milliseconds per numbered slot.
#include "runtime/lstat.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>

#include "runtime/emsg.h"
#include "runtime/lib_abort.h"
#include "runtime/thread.h"

namespace {

const int k_wait_ms = 600000;

lstat_slot g_slots[LSTAT_SLOTS] = {};
int g_order[LSTAT_SLOTS];
std::atomic<int> g_used{0};
std::atomic<int> g_disabled{0};
std::atomic<long long> g_wall_base{0};

th_mutex *lstat_lock() {
  static th_mutex *m = th_mutex_new("lstat", __FILE__, __LINE__);
  return m;
}

void lstat_take() {
  if (!th_mutex_get(lstat_lock(), k_wait_ms, __FILE__, __LINE__)) {
    printf("lstat_mutex_failed\n");
    fflush(stdout);
    LIB_ABORT();
  }
}

constexpr std::memory_order rlx = std::memory_order_relaxed;

void raise_max(int &max, int value) {
  std::atomic_ref<int> m(max);
  int seen = m.load(rlx);
  while (value > seen && !m.compare_exchange_weak(seen, value, rlx)) {
  }
}

bool bad_slot(int slot) { return slot < 0 || slot >= LSTAT_SLOTS; }

int clock_ms31(clockid_t id) {
  struct timespec ts;
  if (clock_gettime(id, &ts) != 0) return 0;
  unsigned long long ms = (unsigned long long)ts.tv_sec * 1000ULL + (unsigned long long)ts.tv_nsec / 1000000ULL;
  return (int)(ms & 0x7fffffffULL);
}

// Every command of every session counts in one slot or two: the counts are kept per thread in
// shards on lines of their own (a slot's record stays read-mostly for its maxima) and folded into
// the slot when it is read.
constexpr int k_count_shards = 16;
struct alignas(64) count_shard {
  std::atomic<long long> count[LSTAT_SLOTS];
};
count_shard g_counts[k_count_shards];
std::atomic<unsigned> g_next_shard{0};

count_shard &my_counts() {
  static thread_local count_shard *mine =
      &g_counts[g_next_shard.fetch_add(1, std::memory_order_relaxed) % k_count_shards];
  return *mine;
}

void fold_counts(int slot) {
  long long sum = 0;
  for (count_shard &c : g_counts)
    if (c.count[slot].load(std::memory_order_relaxed)) sum += c.count[slot].exchange(0, std::memory_order_relaxed);
  if (sum) std::atomic_ref<long long>(g_slots[slot].count).fetch_add(sum, std::memory_order_relaxed);
}

struct init_indexes {
  init_indexes() {
    for (int i = 0; i < LSTAT_SLOTS; i++) g_slots[i].index = g_order[i] = i;
  }
} g_init_indexes;

}  // namespace

int lstat_init(void) {
  lstat_lock();
  return 1;
}

// The thread CPU clock is a system call and the statistics read it several times per command:
// it is read at most once per tick of the coarse clock per thread, which keeps its error within
// that tick (a few ms) while a burst of short commands costs no system call at all.
int lstat_thread_cpu_ms(void) {
  static thread_local long long seen_tick = -1;
  static thread_local int cpu = 0;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  long long tick = (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
  if (tick != seen_tick) {
    seen_tick = tick;
    cpu = clock_ms31(CLOCK_THREAD_CPUTIME_ID);
  }
  return cpu;
}

int lstat_process_cpu_ms(void) { return clock_ms31(CLOCK_PROCESS_CPUTIME_ID); }

// The coarse clock is read from memory without a system call; its resolution of a few ms is
// what whole-millisecond statistics need.
int lstat_wall_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  long long base = g_wall_base.load(std::memory_order_relaxed);
  if (base == 0) {
    long long want = (long long)ts.tv_sec - 86400;
    // Two first calls at once agree on whichever base was stored first.
    if (!g_wall_base.compare_exchange_strong(base, want)) want = base;
    base = want;
  }
  unsigned long long ms = (unsigned long long)(ts.tv_sec - base) * 1000ULL + (unsigned long long)ts.tv_nsec / 1000000ULL;
  return (int)(ms & 0x7fffffffULL);
}

int lstat_ticks_per_sec(void) { return 1000; }

int lstat_ticks_split(int *sec, int *ms) {
  int units = lstat_ticks_per_sec();
  if (sec) *sec = units / 1000;
  if (ms) *ms = units % 1000;
  return 1;
}

int lstat_disable(int flag) {
  g_disabled.store(flag != 0, std::memory_order_relaxed);
  return 1;
}

int lstat_start(lstat_mark *mark, int slot) {
  if (bad_slot(slot)) return 0;
  if (g_disabled.load(std::memory_order_relaxed) || !mark) return 1;
  mark->cpu = lstat_thread_cpu_ms();
  mark->wall = lstat_wall_ms();
  return 1;
}

int lstat_stop(lstat_mark *mark, int slot) {
  if (bad_slot(slot)) return 0;
  if (g_disabled.load(std::memory_order_relaxed) || !mark) return 1;
  int now_cpu = lstat_thread_cpu_ms();
  int cpu = now_cpu - mark->cpu;
  if (cpu < 0) cpu = now_cpu;
  // Both clocks are 31-bit; a wrapped wall difference is taken modulo 2^31.
  int wall = (int)(((unsigned)lstat_wall_ms() - (unsigned)mark->wall) & 0x7fffffffU);
  // Every command of every session stops a slot: the totals are added atomically rather than
  // under the lock, which only sorting and resetting take.
  lstat_slot &s = g_slots[slot];
  // A short command takes no whole millisecond: adding its zeros would only pass the slot's
  // line from core to core.
  if (cpu) std::atomic_ref<long long>(s.cpu_total).fetch_add(cpu, rlx);
  raise_max(s.cpu_max, cpu);
  if (wall) std::atomic_ref<long long>(s.wall_total).fetch_add(wall, rlx);
  raise_max(s.wall_max, wall);
  my_counts().count[slot].fetch_add(1, rlx);
  int used = g_used.load(rlx);
  while (slot + 1 > used && !g_used.compare_exchange_weak(used, slot + 1, rlx)) {
  }
  return 1;
}

int lstat_count(void) { return g_used.load(std::memory_order_relaxed); }

lstat_slot *lstat_get(int slot) {
  if (bad_slot(slot)) return nullptr;
  fold_counts(slot);
  return &g_slots[slot];
}

int lstat_sort(void) {
  lstat_take();
  for (int i = 0; i < LSTAT_SLOTS; i++) g_slots[i].index = g_order[i] = i;
  int n = g_used.load(std::memory_order_relaxed);
  std::sort(g_order, g_order + n, [](int i, int j) {
    if (i < 0) emsg("lstat: i is negative\n");
    if (j < 0) emsg("lstat: j is negative\n");
    if (i >= LSTAT_SLOTS) emsg("lstat: i is too big\n");
    if (j >= LSTAT_SLOTS) emsg("lstat: j is too big\n");
    if (bad_slot(i) || bad_slot(j)) return false;
    return std::atomic_ref<long long>(g_slots[i].cpu_total).load(rlx) <
           std::atomic_ref<long long>(g_slots[j].cpu_total).load(rlx);
  });
  th_mutex_release(lstat_lock());
  return 1;
}

lstat_slot *lstat_get_sorted(int pos) {
  if (bad_slot(pos)) return nullptr;
  int slot = g_order[pos];
  if (bad_slot(slot)) return nullptr;
  fold_counts(slot);
  return &g_slots[slot];
}

int lstat_reset(void) {
  lstat_take();
  for (int i = 0; i < LSTAT_SLOTS; i++) {
    lstat_slot &s = g_slots[i];
    std::atomic_ref<long long>(s.cpu_total).store(0, rlx);
    std::atomic_ref<int>(s.cpu_max).store(0, rlx);
    std::atomic_ref<long long>(s.wall_total).store(0, rlx);
    std::atomic_ref<int>(s.wall_max).store(0, rlx);
    std::atomic_ref<long long>(s.count).store(0, rlx);
    for (count_shard &c : g_counts) c.count[i].store(0, rlx);
  }
  th_mutex_release(lstat_lock());
  return 1;
}
