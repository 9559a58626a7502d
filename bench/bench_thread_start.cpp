// What a thread start costs on this machine, as a burst of sessions pays it: n procedures that
// stay running until all have started (as sessions that wait for their clients), started through
// th_start with no spare waiting, from one starting thread and from four at once, and handed to
// n waiting spares. The page faults of the process are counted beside the time.
//
//   bench_thread_start [n]
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/thread.h"

namespace {

std::atomic<int> g_running{0};
std::atomic<int> g_release{0};

void held_proc(void *) {
  g_running.fetch_add(1);
  g_release.wait(0);
}

// Threads of this process now, from /proc.
int process_threads(void) {
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  int n = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "Threads: %d", &n) == 1) break;
  fclose(f);
  return n;
}

// Waits up to 10 s until at most `threads` threads are left, so that a round does not pay for the
// ends of the one before.
void settle(int threads) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (process_threads() > threads && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

long minor_faults(void) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

// Starts n held procedures from `starters` threads at once; reports the time until all run (in
// *took_ms when given).
bool start_round(const char *what, int n, int starters, double *took_ms = nullptr) {
  g_running.store(0);
  g_release.store(0);
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  long faults = minor_faults();
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> st;
  for (int s = 0; s < starters; s++)
    st.emplace_back([&] {
      while (next.fetch_add(1) < n) {
        thread_cell *cell = th_start(held_proc, nullptr, __FILE__, __LINE__);
        if (!cell) failed.store(true);
        th_handle_free(&cell);
      }
    });
  for (auto &t : st) t.join();
  while (!failed.load() && g_running.load() < n) std::this_thread::yield();
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  faults = minor_faults() - faults;
  g_release.store(1);
  g_release.notify_all();
  if (failed.load()) {
    printf("%-34s a start failed\n", what);
    return false;
  }
  printf("%-34s %4d starts in %7.1f ms: %6.1f us each, %4.1f page faults each\n", what, n, ms, ms * 1000.0 / n,
         (double)faults / n);
  if (took_ms) *took_ms = ms;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  int n = argc > 1 ? atoi(argv[1]) : 1000;
  n = std::clamp(n, 1, 1000);
  printf("bench_thread_start: %d procedures held until all run\n", n);
  bool ok = true;
  int base = process_threads();
  for (int round = 0; round < 3 && ok; round++) {
    th_spare_set(0, 0);
    settle(base);
    ok = start_round("new threads, 1 starting thread", n, 1) && ok;
    settle(base);
    ok = start_round("new threads, 4 starting threads", n, 4) && ok;
    th_spare_set(1024, 60000);
    settle(base);
    ok = start_round("new threads to become spares", n, 1) && ok;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (th_spare_count() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ok = start_round("handed to waiting spares", n, 1) && ok;
    while (th_spare_count() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  // The alternate signal stack each new thread gets for the crash handler, against none, in the
  // same run: starts per second with it must stay at 0.9 of those without. The best of five
  // rounds each, alternating, so a busy moment of the machine counts against neither.
  th_spare_set(0, 0);
  double with_ms = 1e18, without_ms = 1e18;
  for (int round = 0; round < 5 && ok; round++) {
    double ms = 0;
    th_altstack_set(0);
    settle(base);
    ok = start_round("new threads, no alternate stack", n, 1, &ms) && ok;
    without_ms = std::min(without_ms, ms);
    th_altstack_set(1);
    settle(base);
    ok = start_round("new threads, alternate stack", n, 1, &ms) && ok;
    with_ms = std::min(with_ms, ms);
  }
  if (ok)
    printf("alternate stack: %.0f starts/s against %.0f without (best rounds): %.2fx\n", n * 1000.0 / with_ms,
           n * 1000.0 / without_ms, without_ms / with_ms);
  return ok ? 0 : 1;
}
