// The message-id history: load time and memory of a 3,000,000-record history, the duplicate
// test hist_have from one and from many threads, and hist_add_new with its file writes from many
// threads. Runs in a temporary folder of its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "news/settings/nini.h"
#include "news/store/hist.h"
#include "runtime/emsg.h"
#include "runtime/mutex.h"
#include "runtime/vini.h"

namespace {

constexpr int RECORDS = 3000000;
std::atomic<int> g_next_id{0};

struct id_text {
  char text[64];
};
id_text id_of(int i) {
  id_text t;
  snprintf(t.text, sizeof t.text, "<%d.bench@hist.example>", i);
  return t;
}

long rss_kb() {
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  while (fgets(line, sizeof line, f))
    if (strncmp(line, "VmRSS:", 6) == 0) kb = atol(line + 6);
  fclose(f);
  return kb;
}

// A temporary home with a configuration whose history lies in it, and a full hist.idx.
void setup_once() {
  static bool done = false;
  if (done) return;
  done = true;
  char dir[] = "/tmp/bench_hist_XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) abort();
  mutex_init();
  emsg_set_level("error");
  emsg_set_log_path("news.log");
  FILE *ini = fopen("zarvonews.ini", "w");
  fprintf(ini, "global_settings\n\tg_history_path \"%s/hist\"\nvdomain name=\"localhost\"\n", dir);
  fclose(ini);
  vini_init("zarvonews.ini", emsg);
  nini_register();
  nini_apply();
  if (system("mkdir -p hist") != 0) abort();
  // The records as the server writes them: five little-endian words each.
  FILE *f = fopen("hist/hist.idx", "wb");
  std::vector<int32_t> batch;
  for (int i = 0; i < RECORDS; i++) {
    uint32_t w1, w2;
    hist_hash(id_of(i).text, &w1, &w2);
    int32_t rec[5] = {(int32_t)w1, (int32_t)w2, 1000000 + i, 1, i};
    batch.insert(batch.end(), rec, rec + 5);
    if (batch.size() >= 50000) {
      fwrite(batch.data(), 4, batch.size(), f);
      batch.clear();
    }
  }
  fwrite(batch.data(), 4, batch.size(), f);
  fclose(f);
  g_next_id = RECORDS;
}

void BM_Load3M(benchmark::State &state) {
  setup_once();
  for (auto _ : state) {
    long before = rss_kb();
    auto t0 = std::chrono::steady_clock::now();
    hist_init(50000000, RECORDS);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long after = rss_kb();
    state.counters["load_s"] = secs;
    state.counters["bytes_per_record"] = (double)(after - before) * 1024.0 / RECORDS;
  }
}
BENCHMARK(BM_Load3M)->Iterations(1)->Unit(benchmark::kMillisecond);

// Ids of the newest nine tenths: the oldest tenth is trimmed at load.
void BM_HistHave(benchmark::State &state) {
  std::vector<id_text> ids;
  unsigned seed = 17u + (unsigned)state.thread_index();
  for (int i = 0; i < 4096; i++) ids.push_back(id_of(RECORDS / 10 + 1 + (int)(rand_r(&seed) % (RECORDS * 9 / 10 - 2))));
  size_t k = 0;
  long found = 0;
  for (auto _ : state) found += hist_have(ids[k++ & 4095].text);
  if (found != (long)state.iterations()) state.SkipWithError("an id was missing");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistHave)->Threads(1)->Threads(8)->UseRealTime();

// Ids the history does not hold, as a feed's offers of new articles mostly are: the walk of a
// full chain, every node a miss, and no record read.
void BM_HistHaveNew(benchmark::State &state) {
  std::vector<id_text> ids;
  unsigned seed = 29u + (unsigned)state.thread_index();
  for (int i = 0; i < 65536; i++) ids.push_back(id_of(RECORDS * 4 + (int)(rand_r(&seed) % (RECORDS * 4))));
  size_t k = 0;
  long found = 0;
  for (auto _ : state) found += hist_have(ids[k++ & 65535].text);
  if (found > (long)state.iterations() / 1000) state.SkipWithError("new ids were found");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistHaveNew)->Threads(1)->Threads(8)->UseRealTime();

void BM_HistAddNew(benchmark::State &state) {
  group_list l{};
  l.count = 1;
  l.gid[0] = 1;
  for (auto _ : state) {
    int i = g_next_id++;
    l.number[0] = i;
    if (!hist_add_new(id_of(i).text, 2000000, &l, 1)) state.SkipWithError("add refused");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistAddNew)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
