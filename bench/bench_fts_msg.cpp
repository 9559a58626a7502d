// The subject word index's fts_add, the intake's per-article cost (one and four threads), and
// the message-id location index's msg_find over a 1,000,000-record index (one and four
// threads). Runs in a temporary folder of its own.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdint.h>

#include <atomic>

#include "news/settings/nini.h"
#include "news/store/fts.h"
#include "news/store/msg.h"
#include "runtime/emsg.h"
#include "runtime/mutex.h"
#include "runtime/vini.h"

namespace {

constexpr int MSG_RECORDS = 1000000;
std::atomic<int> g_number{0};

// Message-ids as news software makes them: a mixed number in hex, a counter, a host.
char *mid_of(int i, char *out, int size) {
  uint64_t x = (uint64_t)i * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  snprintf(out, (size_t)size, "<%016llx.%d@news%d.example>", (unsigned long long)x, i, i % 7);
  return out;
}

void setup_once() {
  static bool done = false;
  if (done) return;
  done = true;
  char dir[] = "/tmp/bench_fts_msg_XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) abort();
  mutex_init();
  emsg_set_level("error");
  emsg_set_log_path("news.log");
  FILE *ini = fopen("zarvonews.ini", "w");
  fprintf(ini, "global_settings\n\tg_work_path \"%s/work\"\nvdomain name=\"localhost\"\n", dir);
  fclose(ini);
  vini_init("zarvonews.ini", emsg);
  nini_register();
  nini_apply();
  if (system("mkdir -p work") != 0) abort();
  msg_init("work");
  char mid[64], host[32];
  for (int i = 0; i < MSG_RECORDS; i++) {
    mid_of(i, mid, (int)sizeof mid);
    snprintf(host, sizeof host, "peer%d.example", i % 20);
    msg_add(mid, host, i % 5000, 0, 0);
  }
}

// Subjects as binary groups carry them: a title, a file name with a counter, yEnc.
const char *const k_subjects[] = {
    "Holiday pictures 2003 - beach_sunset_0042.jpg (3/3) yEnc",
    "[Collection] Mountain-Lakes.Panorama part07.rar (45/45)",
    "Re: Old radio show - episode 112 \"The Last Train\".mp3 yEnc (12/12)",
    "city.lights.at.night-2048x1536.png [1/1]",
};

void BM_FtsAdd(benchmark::State &state) {
  setup_once();
  if (state.thread_index() == 0) fts_reset();
  int i = 0;
  for (auto _ : state) {
    int n = g_number.fetch_add(1);
    benchmark::DoNotOptimize(fts_add(1 + n % 50, n, k_subjects[i++ & 3], 1000000 + n));
    // Keep the pending lists to what the flush thread lets wait.
    if ((i & 16383) == 0 && fts_pending() > 1000000) {
      state.PauseTiming();
      fts_reset();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) fts_reset();
}
BENCHMARK(BM_FtsAdd)->Threads(1)->Threads(4)->UseRealTime();

void BM_MsgFind(benchmark::State &state) {
  setup_once();
  unsigned seed = 12345u + (unsigned)state.thread_index();
  char mid[64];
  for (auto _ : state) {
    seed = seed * 1103515245u + 12345u;
    mid_of((int)((seed >> 8) % MSG_RECORDS), mid, (int)sizeof mid);
    msg_hit *hits = msg_find(mid);
    if (!hits) state.SkipWithError("a message-id added is not found");
    msg_find_free(hits);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MsgFind)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
