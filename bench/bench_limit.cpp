// Cost of counting a reply's bytes against the quotas (limit_add_bytes runs on every NNTP reply),
// from one thread and from many threads on one user or on users of their own; and of a login
// with its logout.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <string>

#include "runtime/limit.h"
#include "runtime/mutex.h"

namespace {

const limit_limits k_limits = {1e15, 1e15, 1000000};

void BM_AddBytesSharedUser(benchmark::State &state) {
  static limit_entry *shared;
  if (state.thread_index() == 0) {
    mutex_init();
    shared = limit_login("bench_shared", &k_limits, 1, 0);
  }
  char text[LIMIT_TEXT_SIZE];
  for (auto _ : state) benchmark::DoNotOptimize(limit_add_bytes(shared, 512, text));
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    limit_logout(shared, 1);
    limit_close();
  }
}
BENCHMARK(BM_AddBytesSharedUser)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_AddBytesOwnUser(benchmark::State &state) {
  mutex_init();
  std::string name = "bench_own_" + std::to_string(state.thread_index());
  limit_entry *e = limit_login(name.c_str(), &k_limits, 1, 0);
  char text[LIMIT_TEXT_SIZE];
  for (auto _ : state) benchmark::DoNotOptimize(limit_add_bytes(e, 512, text));
  state.SetItemsProcessed(state.iterations());
  limit_logout(e, 1);
  limit_close();
}
BENCHMARK(BM_AddBytesOwnUser)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The check right after a login: no bytes, nothing written.
void BM_CheckOnly(benchmark::State &state) {
  mutex_init();
  limit_entry *e = limit_login("bench_check", &k_limits, 1, 0);
  char text[LIMIT_TEXT_SIZE];
  for (auto _ : state) benchmark::DoNotOptimize(limit_add_bytes(e, 0, text));
  limit_logout(e, 1);
  limit_close();
}
BENCHMARK(BM_CheckOnly);

// A session of a user that already has one open: no record is written at its logout.
void BM_LoginLogout(benchmark::State &state) {
  mutex_init();
  limit_entry *keep = limit_login("bench_session", &k_limits, 1, 0);
  for (auto _ : state) limit_logout(limit_login("bench_session", &k_limits, 1, 0), 1);
  limit_logout(keep, 1);
  limit_close();
  remove("ulimit2.dat");
}
BENCHMARK(BM_LoginLogout);

}  // namespace

BENCHMARK_MAIN();
