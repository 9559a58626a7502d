// Overview lines on a real store in a temporary folder:
//   build:  lines built on a miss (stored head read, parsed, formatted, appended to its bucket)
//           from one thread, in lines per second;
//   served: lines read from the bucket files by xover_get over a 100,000-article group from 4
//           threads, each walking ranges of 1000 numbers as XOVER does, in lines per second;
//   queue:  xover_queue_add of a new article's line into 100 groups, flushes included, in
//           microseconds per line.
// Usage: bench_xover [folder] [articles]. The best of three rounds is shown.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_store.h"
#include "news/intake/item.h"
#include "news/news_hooks.h"
#include "news/settings/nini.h"
#include "news/store/db.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "news/store/index.h"
#include "news/store/xhash.h"
#include "news/store/xover.h"
#include "runtime/emsg.h"
#include "runtime/mutex.h"
#include "runtime/vini.h"

namespace {

using bench_store::clock_type;
using bench_store::seconds_since;
constexpr int k_rounds = 3;
constexpr int k_range = 1000;
constexpr int k_threads = 4;

std::string article(int n) {
  char text[1000];
  snprintf(text, sizeof text,
           "Path: peer.example!poster\r\nFrom: Poster %d <poster@example.com>\r\nNewsgroups: bench.xover\r\n"
           "Subject: Re: an overview bench article number %d\r\nDate: Mon, 14 Dec 2026 10:00:00 GMT\r\n"
           "Message-ID: <%d.bench@xover.example>\r\nReferences: <%d.bench@xover.example>\r\n"
           "Organization: bench\r\n\r\nfirst body line\r\nsecond body line\r\n",
           n, n, n, n > 0 ? n - 1 : 0);
  return text;
}

int store(int count) {
  int failed = 0;
  for (int n = 0; n < count; n++)
    if (!bench_store::take(article(n))) failed++;
  return failed;
}

// Lines per second built on a miss over the whole group; the buckets are removed first.
double run_build(int gid, int low, int high, int *missing) {
  xhash_close_all();
  xhash_expire(gid, 0, 0, 1);
  char buf[4000];
  int len = 0;
  auto t = clock_type::now();
  for (int n = low; n <= high; n++)
    if (!xover_get(gid, n, buf, (int)sizeof buf, &len)) (*missing)++;
  xhash_thread_release();
  return (high - low + 1) / seconds_since(t);
}

// Lines per second from the files, threads walking ranges of k_range numbers for seconds.
double run_served(int gid, int low, int high, double seconds, int *missing) {
  xhash_close_all();
  std::atomic<long long> done{0};
  std::atomic<int> missed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  int ranges = (high - low + 1) / k_range;
  auto t = clock_type::now();
  for (int i = 0; i < k_threads; i++)
    pool.emplace_back([&, i] {
      char buf[4000];
      int len = 0;
      long long n = 0;
      for (int r = i * (ranges / k_threads); !stop.load(std::memory_order_relaxed); r = (r + 1) % ranges) {
        int from = low + r * k_range;
        for (int k = from; k < from + k_range; k++) {
          if (!xover_get(gid, k, buf, (int)sizeof buf, &len)) missed++;
          n++;
        }
        xhash_thread_release();
      }
      done += n;
    });
  while (seconds_since(t) < seconds) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (auto &th : pool) th.join();
  *missing += missed.load();
  return (double)done.load() / seconds_since(t);
}

// Microseconds per queued line into 100 groups (gids from first), flushes included.
double run_queue(int first, int count, int round) {
  std::string line =
      "\tRe: an overview bench article number 12345\tPoster <poster@example.com>\tMon, 14 Dec 2026 10:00:00 "
      "GMT\t<12345.bench@xover.example>\t<12344.bench@xover.example>\t512\t2\tXref: bench bench.q:12345\r\n";
  auto t = clock_type::now();
  for (int i = 0; i < count; i++) {
    int gid = first + i % 100, n = round * count + i / 100 + 1;
    std::string queued = std::to_string(n) + line;
    xover_queue_add(gid, n, queued.c_str(), (int)queued.size());
  }
  return seconds_since(t) * 1e6 / count;
}

}  // namespace

int main(int argc, char **argv) {
  std::string folder = bench_store::folder(argc, argv, "bench_xover");
  int count = argc > 2 ? atoi(argv[2]) : 100000;
  if (count < k_range * k_threads) count = k_range * k_threads;
  if (!bench_store::up(folder, 2 * count + 100000)) return 1;
  int gid = -1;
  group_create("bench.xover", 0, &gid, "bench");
  if (!idx_init(std::max(group_max_gid(), (int)IDX_MIN_GIDS), (folder + "/idx").c_str())) return 1;
  xover_init((folder + "/xover").c_str());

  printf("storing %d articles in one group...\n", count);
  fflush(stdout);
  int failed = store(count);
  idx_flush_all();
  int low = 0, high = 0, n = 0;
  group_range(gid, &low, &high, &n);
  printf("stored %d (%d failed), numbers %d-%d\n", n, failed, low, high);

  double build = 0, served = 0, queue = 1e9;
  int missing = 0;
  for (int r = 0; r < k_rounds; r++) {
    build = std::max(build, run_build(gid, low, high, &missing));
    served = std::max(served, run_served(gid, low, high, 3.0, &missing));
    queue = std::min(queue, run_queue(100000, 200000, r));
  }
  new_flush();
  printf("built on a miss, 1 thread:        %10.0f lines/s\n", build);
  printf("served from the files, %d threads: %10.0f lines/s\n", k_threads, served);
  printf("xover_queue_add:                   %10.2f us/line\n", queue);
  printf("lines missing: %d\n", missing);
  xover_close();
  return missing ? 1 : 0;
}
