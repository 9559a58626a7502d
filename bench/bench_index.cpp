// The group article index: queueing a record (with its journal append) and copying one record
// by number, at random and in order, from one and from eight threads. 100 groups of 10,000 records, in a temporary
// folder of its own.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "news/settings/nini.h"
#include "news/store/db.h"
#include "news/store/index.h"
#include "runtime/emsg.h"
#include "runtime/mutex.h"
#include "runtime/vini.h"

namespace {

constexpr int GROUPS = 100, PER_GROUP = 10000, GIDS = 1000;
std::atomic<int> g_next{PER_GROUP + 1};

void setup_once() {
  static bool done = false;
  if (done) return;
  done = true;
  char dir[] = "/tmp/bench_index_XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) abort();
  mutex_init();
  emsg_set_level("error");
  emsg_set_log_path("news.log");
  FILE *ini = fopen("zarvonews.ini", "w");
  fprintf(ini,
          "global_settings\n\tg_work_path \"%s/work\"\n\tg_spool path=\"%s/spool\" mb=1000\n"
          "\tg_pile groups=\"*\"\nvdomain name=\"localhost\"\n",
          dir, dir);
  fclose(ini);
  vini_init("zarvonews.ini", emsg);
  nini_register();
  nini_apply();
  if (system("mkdir -p work") != 0) abort();
  // A bucket table of 10 slots in use, so that the records read back as live.
  std::string img(10 * 80, '\0');
  for (int i = 0; i < 10; i++) {
    int32_t words[3] = {1, 80, i};
    memcpy(&img[(size_t)i * 80], &words[0], 8);
    memcpy(&img[(size_t)i * 80 + 40], &words[2], 4);
    img[(size_t)i * 80 + 64] = 1;
  }
  FILE *t = fopen("work/bkt.idx", "wb");
  fwrite(img.data(), 1, img.size(), t);
  fclose(t);
  db_init();
  idx_init(GIDS, (std::string(dir) + "/idx").c_str());
  for (int gid = 1; gid <= GROUPS; gid++) {
    for (int n = 1; n <= PER_GROUP; n++) {
      ItemLoc head{1, n * 100, 900}, body{2, n * 100, 1100};
      idx_add(gid, n, 0, &head, &body);
    }
  }
  idx_flush_all();
}

void BM_IdxAdd(benchmark::State &state) {
  setup_once();
  for (auto _ : state) {
    int k = g_next++;
    ItemLoc head{1, 100, 900}, body{2, 100, 1100};
    idx_add(1 + k % GROUPS, PER_GROUP + k / GROUPS, 0, &head, &body);
  }
  if (state.thread_index() == 0) idx_flush_all();
}
BENCHMARK(BM_IdxAdd)->Threads(1)->Threads(8)->UseRealTime();

void BM_IdxGet(benchmark::State &state) {
  setup_once();
  unsigned seed = 12345u + (unsigned)state.thread_index();
  int ok = 0;
  for (auto _ : state) {
    seed = seed * 1103515245u + 12345u;
    // Readers of one group go up its numbers: each keeps to its own group.
    int gid = 1 + (state.thread_index() * 13 + (int)(seed >> 24) % 4) % GROUPS;
    int n = 1 + (int)((seed >> 8) % PER_GROUP);
    IdxRec r;
    char err[IDX_TEXT_SIZE];
    ok += idx_get(gid, n, &r, err);
    idx_release(&r);
  }
  benchmark::DoNotOptimize(ok);
}
BENCHMARK(BM_IdxGet)->Threads(1)->Threads(8)->UseRealTime();

// A reader going up its group's numbers, as a news reader does: mostly the loaded block.
void BM_IdxGetInOrder(benchmark::State &state) {
  setup_once();
  int gid = 1 + state.thread_index() % GROUPS, n = 0, ok = 0;
  for (auto _ : state) {
    n = n % PER_GROUP + 1;
    IdxRec r;
    char err[IDX_TEXT_SIZE];
    ok += idx_get(gid, n, &r, err);
    idx_release(&r);
  }
  benchmark::DoNotOptimize(ok);
}
BENCHMARK(BM_IdxGetInOrder)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
