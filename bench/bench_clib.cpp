// The buffer pool with many blocks held, as with a thousand sessions each keeping a few growable
// strings: 4000 blocks stay in use (shared out among 1 or 8 threads) while each thread
//   replace: frees one of its blocks at random and takes a new one of a random size (100 to
//            8000 bytes), timed per free+alloc pair;
//   grow:    takes a 100-byte block, grows it by doubling to 6400 bytes the way a growing string
//            does, and frees it, timed per call (1 alloc, 6 reallocs, 1 free).
// The best of three rounds is shown, in wall nanoseconds per operation (all threads together),
// with the process CPU nanoseconds per operation beside it: on a shared machine the wall figure
// of 8 threads depends on how many processors are free, while the CPU figure shows what the
// threads cost one another (waits, contended cache lines). The last column is the throughput of
// 8 threads against one's, by wall time and as the processors would give it if 8 were free.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/clib.h"
#include "runtime/dmalloc.h"
#include "runtime/mutex.h"

namespace {

constexpr int k_held = 4000;
constexpr double k_seconds = 0.5;
constexpr int k_rounds = 3;

enum class mode { replace, grow };

unsigned next_rand(unsigned &seed) {
  seed = seed * 1103515245u + 12345u;
  return seed >> 8;
}

// Returns the number of operations done until stop is set.
long long worker(mode m, int held, unsigned seed, std::atomic<int> &ready,
                 const std::atomic<bool> &go, const std::atomic<bool> &stop) {
  std::vector<char *> slot((size_t)held);
  for (auto &p : slot) {
    p = (char *)b_alloc(100 + (int)(next_rand(seed) % 7901), __FILE__, __LINE__);
    p[0] = 1;
  }
  ready.fetch_add(1);
  while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
  long long ops = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    for (int i = 0; i < 64; ++i) {
      if (m == mode::replace) {
        size_t at = next_rand(seed) % (size_t)held;
        b_free(slot[at]);
        int n = 100 + (int)(next_rand(seed) % 7901);
        slot[at] = (char *)b_alloc(n, __FILE__, __LINE__);
        slot[at][n - 1] = 1;
        ops += 2;
      } else {
        char *p = (char *)b_alloc(100, __FILE__, __LINE__);
        p[0] = 1;
        for (int n = 200; n <= 6400; n *= 2) {
          p = (char *)b_realloc(p, n, __FILE__, __LINE__);
          p[n - 1] = 1;
        }
        b_free(p);
        ops += 8;
      }
    }
  }
  for (char *p : slot) b_free(p);
  return ops;
}

double cpu_secs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

struct figures {
  double wall_ns = 0, cpu_ns = 0;
};

figures ns_per_op(mode m, int threads) {
  figures best;
  for (int round = 0; round < k_rounds; ++round) {
    b_release();  // every round starts from a pool without free blocks
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<long long> done((size_t)threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        done[(size_t)t] = worker(m, k_held / threads, 0x9E3779B9u * (unsigned)(t + 1), ready, go, stop);
      });
    while (ready.load() < threads) std::this_thread::yield();
    auto start = std::chrono::steady_clock::now();
    double cpu0 = cpu_secs();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(k_seconds));
    stop = true;
    auto end = std::chrono::steady_clock::now();
    double cpu1 = cpu_secs();
    for (auto &th : pool) th.join();
    double secs = std::chrono::duration<double>(end - start).count();
    long long ops = 0;
    for (long long d : done) ops += d;
    double ns = secs * 1e9 / (double)ops;
    double cpu = (cpu1 - cpu0) * 1e9 / (double)ops;
    if (best.wall_ns == 0 || ns < best.wall_ns) best.wall_ns = ns;
    if (best.cpu_ns == 0 || cpu < best.cpu_ns) best.cpu_ns = cpu;
  }
  return best;
}

}  // namespace

// bench_clib [threads]: one thread count instead of 1 and 8.
int main(int argc, char **argv) {
  std::vector<int> counts = {1, 8};
  if (argc > 1) counts = {std::max(1, atoi(argv[1]))};
  dmalloc_init(nullptr);
  mutex_init();
  printf("%-8s %-8s %14s %14s %14s %s\n", "threads", "pattern", "ns/op (wall)", "ns/op (CPU)",
         "bytes held", "throughput vs 1 thread (wall, CPU)");
  figures one[2];
  for (int threads : counts) {
    for (mode m : {mode::replace, mode::grow}) {
      figures f = ns_per_op(m, threads);
      int in_use = 0, held = 0;
      b_stats(&in_use, &held);
      printf("%-8d %-8s %14.1f %14.1f %14d", threads, m == mode::replace ? "replace" : "grow", f.wall_ns,
             f.cpu_ns, held);
      figures &base = one[m == mode::replace ? 0 : 1];
      if (threads == 1) base = f;
      if (threads > 1 && base.wall_ns > 0)
        printf(" %.1fx, %.1fx", base.wall_ns / f.wall_ns, threads * base.cpu_ns / f.cpu_ns);
      printf("\n");
    }
  }
  return 0;
}
