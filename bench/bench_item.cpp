// The intake pipeline and the article readers on a real store in a temporary folder:
//   intake: 2 KB articles through item_new ... item_finish into 100 groups, from 1 and from 8
//           threads (each article checked, numbered, written as head and body, indexed and put
//           in the history), in microseconds per article and articles per second;
//   reads:  the stored head and the whole body of random articles by number (group index) and
//           by message-id (history lookup, then the same), from 1 and from 8 threads.
// Usage: bench_item [folder] [articles per intake run]. The best of three rounds is shown.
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
#include "runtime/emsg.h"
#include "runtime/mutex.h"
#include "runtime/vini.h"

namespace {

using bench_store::clock_type;
using bench_store::seconds_since;
constexpr int k_groups = 100;
constexpr int k_rounds = 3;

std::atomic<int> g_next{0};
std::string g_body;  // about 2 KB of body lines

std::string article(int n) {
  char head[600];
  snprintf(head, sizeof head,
           "Path: peer.example!poster\r\nFrom: Poster <poster@example.com>\r\nNewsgroups: bench.g%d\r\n"
           "Subject: bench article %d\r\nDate: Mon, 14 Dec 2026 10:00:00 GMT\r\n"
           "Message-ID: <%d.bench@item.example>\r\nOrganization: bench\r\n\r\n",
           n % k_groups, n, n);
  return head + g_body;
}

// One thread's share of the intake: articles until count are taken; failures counted.
void intake(int count, std::atomic<int> &failed) {
  for (;;) {
    int n = g_next.fetch_add(1);
    if (n >= count) return;
    if (!bench_store::take(article(n))) failed++;
  }
}

// Articles per second taking [from, from + count) with the given threads.
double run_intake(int threads, int count, int *failures) {
  std::atomic<int> failed{0};
  int start = g_next.load();
  int end = start + count;
  auto t = clock_type::now();
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; i++) pool.emplace_back(intake, end, std::ref(failed));
  for (auto &th : pool) th.join();
  g_next = end;
  *failures += failed.load();
  return count / seconds_since(t);
}

unsigned next_rand(unsigned &seed) {
  seed = seed * 1103515245u + 12345u;
  return seed >> 8;
}

// Reads head and body of one article; 1 when both came back.
int read_one(int gid, int number) {
  int len = 0, total = 0;
  char err[ITEM_TEXT_SIZE];
  char *head = item_get_head(gid, number, &len, &total, err);
  if (!head) return 0;
  item_free_text(head);
  int not_fetched = 0;
  ReadHandle *h = item_body_open(gid, number, nullptr, &not_fetched, err);
  if (!h) return 0;
  char buf[8192];
  int fault = 0;
  while (db_read_data(h, buf, (int)sizeof buf - 1, &fault, err) > 0) {
  }
  item_body_close(h);
  return fault ? 0 : 1;
}

// Articles per second read at random among the first stored ones, for seconds.
double run_reads(int threads, int stored, bool by_id, double seconds, int *misses) {
  // A group's first article takes its low water mark, not 1: find each group's first number.
  std::vector<int> first_gid(k_groups), first_number(k_groups);
  for (int g = 0; g < k_groups; g++) {
    char name[32];
    snprintf(name, sizeof name, "bench.g%d", g);
    first_gid[g] = group_find(name);
    int low = 1, high = 0, count = 0;
    group_range(first_gid[g], &low, &high, &count);
    first_number[g] = low;
  }
  std::atomic<long long> done{0};
  std::atomic<int> missed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  auto t = clock_type::now();
  for (int i = 0; i < threads; i++)
    pool.emplace_back([&, i] {
      unsigned seed = 7919u * (unsigned)(i + 1);
      long long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        int k = (int)(next_rand(seed) % (unsigned)stored);
        int gid = -1, number = -1;
        if (by_id) {
          char id[64];
          snprintf(id, sizeof id, "<%d.bench@item.example>", k);
          if (!hist_lookup(id, &gid, &number, 0)) {
            missed++;
            continue;
          }
        } else {
          gid = first_gid[k % k_groups];
          number = first_number[k % k_groups] + k / k_groups;
        }
        if (!read_one(gid, number)) missed++;
        n++;
      }
      done += n;
    });
  while (seconds_since(t) < seconds) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (auto &th : pool) th.join();
  *misses += missed.load();
  return (double)done.load() / seconds_since(t);
}

}  // namespace

int main(int argc, char **argv) {
  std::string folder = bench_store::folder(argc, argv, "bench_item");
  int count = argc > 2 ? atoi(argv[2]) : 20000;
  if (!bench_store::up(folder, 8 * count * k_rounds + 100000)) return 1;
  for (int g = 0; g < k_groups; g++) {
    char name[32];
    snprintf(name, sizeof name, "bench.g%d", g);
    int gid = -1;
    group_create(name, 0, &gid, "bench");
  }
  if (!idx_init(std::max(group_max_gid(), (int)IDX_MIN_GIDS), (folder + "/idx").c_str())) return 1;
  for (int i = 0; g_body.size() < 2048 - 250; i++)
    g_body += "Body line " + std::to_string(i) + " of the bench article, some words to fill it up.\r\n";

  printf("folder %s, %d articles of %zu bytes per intake run, %d groups\n", folder.c_str(), count,
         article(0).size(), k_groups);
  int failures = 0;
  double best1 = 0, best8 = 0;
  for (int r = 0; r < k_rounds; r++) {
    best1 = std::max(best1, run_intake(1, count, &failures));
    best8 = std::max(best8, run_intake(8, count, &failures));
  }
  printf("intake 1 thread:  %8.1f us/article  %9.0f articles/s\n", 1e6 / best1, best1);
  printf("intake 8 threads: %8.1f us/article  %9.0f articles/s  (%.2fx one thread)\n", 1e6 / best8, best8,
         best8 / best1);
  if (failures) printf("refused: %d\n", failures);

  // Reads among the articles of the first round of one thread, whose numbers are known.
  int stored = count;
  for (bool by_id : {false, true}) {
    double r1 = 0, r8 = 0;
    int misses = 0;
    for (int r = 0; r < k_rounds; r++) {
      r1 = std::max(r1, run_reads(1, stored, by_id, 1.0, &misses));
      r8 = std::max(r8, run_reads(8, stored, by_id, 1.0, &misses));
    }
    if (misses)
      printf("read head+body by %-7s %d reads failed: no figures\n", by_id ? "id:" : "number:", misses);
    else
      printf("read head+body by %-7s 1 thread: %9.0f/s   8 threads: %9.0f/s  (%.2fx)\n", by_id ? "id," : "number,", r1,
             r8, r8 / r1);
  }
  return 0;
}
