// The tracked allocator against the C library's malloc/free: 1 and 8 threads, mixed sizes from 16
// to 4096 bytes. Each thread keeps 256 live blocks and replaces a random one per step (one free
// and one allocation, counted as two operations).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/dmalloc.h"

namespace {

constexpr int k_slots = 256;
constexpr double k_seconds = 0.6;
constexpr int k_rounds = 3;

// Both heaps offer the same static get and put, so the worker is compiled once for each and calls
// them without a function pointer that would add to the cost measured.
struct sys_heap {
  static void *get(int size) { return malloc((size_t)size); }
  static void put(void *p) { free(p); }
};
struct tracked_heap {
  static void *get(int size) { return DMALLOC(size); }
  static void put(void *p) { DFREE(p); }
};

template <class Heap>
long long worker(unsigned seed, const std::atomic<bool> &stop) {
  void *slot[k_slots] = {};
  long long steps = 0;
  // The stop flag is looked at once per 1024 steps, which keeps its cost out of the figure.
  while (!stop.load(std::memory_order_relaxed)) {
    for (int i = 0; i < 1024; ++i) {
      seed = seed * 1103515245u + 12345u;
      // Slot and size come from different bits of the seed; the size runs from 16 + 0 to 16 + 4080
      // = 4096.
      int at = (int)((seed >> 16) % k_slots);
      int size = 16 + (int)((seed >> 4) % 4081);
      if (slot[at]) Heap::put(slot[at]);
      char *p = (char *)Heap::get(size);
      // Writing the first and last byte makes the block really used over its whole requested
      // length.
      p[0] = (char)i;
      p[size - 1] = (char)i;
      slot[at] = p;
    }
    steps += 1024;
  }
  for (void *p : slot)
    if (p) Heap::put(p);
  return steps * 2;
}

template <class Heap>
double ops_per_second(int threads) {
  double best = 0;
  for (int round = 0; round < k_rounds; ++round) {
    std::atomic<bool> stop{false};
    std::vector<long long> done((size_t)threads, 0);
    std::vector<std::thread> pool;
    auto start = std::chrono::steady_clock::now();
    // Each thread gets its own seed, or all would go through the same sequence of sizes.
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([t, &stop, &done] { done[(size_t)t] = worker<Heap>(0x9E3779B9u * (t + 1), stop); });
    std::this_thread::sleep_for(std::chrono::duration<double>(k_seconds));
    stop = true;
    for (auto &th : pool) th.join();
    // Read after the joins, so the time covers the last batches and the final frees too.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long long ops = 0;
    for (long long d : done) ops += d;
    best = std::max(best, (double)ops / secs);
  }
  return best;
}

}  // namespace

int main() {
  dmalloc_init(nullptr);
  printf("%-8s %16s %16s %16s %8s %8s\n", "threads", "glibc ops/s", "dmalloc ops/s", "pass ops/s",
         "ratio", "goal");
  for (int threads : {1, 8}) {
    double sys = ops_per_second<sys_heap>(threads);
    // The mode changes only between runs, when the workers have ended and freed their blocks, so
    // no block is taken in one mode and freed in the other.
    dmalloc_set_mode(DMALLOC_MODE_TRACKED);
    double tracked = ops_per_second<tracked_heap>(threads);
    dmalloc_set_mode(DMALLOC_MODE_PASSTHROUGH);
    double pass = ops_per_second<tracked_heap>(threads);
    dmalloc_set_mode(DMALLOC_MODE_TRACKED);
    double goal = threads == 1 ? 0.7 : 0.5;
    // Only the tracked mode is held to the goal: a ratio of 0.60 is below it with 1 thread (0.7)
    // but meets it with 8 (0.5).
    double ratio = tracked / sys;
    printf("%-8d %16.0f %16.0f %16.0f %8.2f %8.2f%s\n", threads, sys, tracked, pass, ratio, goal,
           ratio < goal ? "  below goal" : "");
  }
  return 0;
}
