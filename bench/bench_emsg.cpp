// Logging and lock-kind costs: short info lines per second from 1 and 8 threads into the buffered
// main log (every line checked to be in the file), and an uncontended take/release of a kind.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runtime/emsg.h"
#include "runtime/mutex.h"
#include "runtime/trace.h"

namespace {

using clk = std::chrono::steady_clock;

double since(clk::time_point t) { return std::chrono::duration<double>(clk::now() - t).count(); }

// The machine is shared: a batch that lost the processor part of the way reads high, so the
// best of several batches is the cost itself; the mean of all is shown beside it.
template <class F>
void report_batches(const char *what, F take_release) {
  const int batches = 5, n = 4000000;
  double best = 1e30, total = 0;
  for (int b = 0; b < batches; b++) {
    auto t0 = clk::now();
    for (int i = 0; i < n; i++) take_release();
    double ns = since(t0) * 1e9 / n;
    best = ns < best ? ns : best;
    total += ns;
  }
  printf("%-44s %8.1f ns per take and release (best of %d batches; mean %.1f)\n", what, best,
         batches, total / batches);
}

void bench_kind(const char *what, bool plain) {
  if (plain) {
    report_batches(what, [] {
      mutex_plain_get(MUTEX_EMSG_BF, __FILE__, __LINE__);
      mutex_plain_free(MUTEX_EMSG_BF, __FILE__, __LINE__);
    });
  } else {
    report_batches(what, [] {
      mutex_get(MUTEX_GROUP, __FILE__, __LINE__);
      mutex_free(MUTEX_GROUP, __FILE__, __LINE__);
    });
  }
}

void bench_recursive() {
  mutex_get(MUTEX_GROUP, __FILE__, __LINE__);
  report_batches("kind already held (recursive)", [] {
    mutex_get(MUTEX_GROUP, __FILE__, __LINE__);
    mutex_free(MUTEX_GROUP, __FILE__, __LINE__);
  });
  mutex_free(MUTEX_GROUP, __FILE__, __LINE__);
}

long long count_lines(const char *path) {
  FILE *f = fopen(path, "r");
  if (!f) return -1;
  long long n = 0;
  char buf[1 << 16];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, f)) > 0)
    for (size_t i = 0; i < got; i++) n += buf[i] == '\n';
  fclose(f);
  return n;
}

long long drop_bytes(const char *text) {
  const char *p = strstr(text, "drop ");
  return p ? atoll(p + 5) : 0;
}

// The write-out poll interval stands in for the server's self-monitor loop.
void bench_lines(int threads, int per_thread, int poll_us) {
  remove("bench.log");
  emsg_set_log_path("bench.log");
  emsg_set_log_size(1LL << 40);
  emsg_set_buffered(1);
  emsg_buffer_flush(1);
  emsg_buffer_flush(0);  // in the server the self-monitor's turns have long been running
  char drop0[EMSG_TEXT_SIZE], drop1[EMSG_TEXT_SIZE];
  emsg_drop_text(drop0);

  std::atomic<bool> done{false};
  std::thread flusher([&] {
    while (!done.load()) {
      emsg_buffer_flush(0);
      std::this_thread::sleep_for(std::chrono::microseconds(poll_us));
    }
  });
  auto t0 = clk::now();
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; t++)
    writers.emplace_back([t, per_thread] {
      for (int i = 0; i < per_thread; i++) imsg("bench writer %d line %d", t, i);
    });
  for (auto &w : writers) w.join();
  double s = since(t0);
  done = true;
  flusher.join();
  emsg_buffer_flush(1);
  emsg_flush_all();
  emsg_drop_text(drop1);
  long long want = (long long)threads * per_thread;
  long long got = count_lines("bench.log");
  long long dropped = drop_bytes(drop1) - drop_bytes(drop0);
  printf("%d thread(s), write-out poll %6d us: %10.0f lines/s  (%lld lines, %lld in the file, "
         "%lld lost, %lld bytes counted as dropped)\n",
         threads, poll_us, want / s, want, got, want - got, dropped);
  emsg_set_buffered(0);
  emsg_set_log_path("");
}

}  // namespace

// With an argument only the log lines of that many threads are measured (for profiling).
int main(int argc, char **argv) {
  int only = argc > 1 ? atoi(argv[1]) : 0;
  std::string dir = std::filesystem::temp_directory_path().string() + "/zn_bench_emsg_XXXXXX";
  if (!mkdtemp(dir.data()) || chdir(dir.c_str()) != 0) {
    perror("temp folder");
    return 1;
  }
  mutex_init();
  if (only > 0) {
    bench_lines(only, 2000000 / only, 100);
    return 0;
  }

  bench_kind("uncontended lock kind (mutex_get/mutex_free)", false);
  bench_recursive();
  bench_kind("uncontended plain kind (logging variant)", true);

  // 100,000 us is the server's own pace: its self-monitor asks for a write-out about every 100 ms.
  for (int poll : {1000, 100, 100000}) {
    bench_lines(1, 1000000, poll);
    bench_lines(8, 250000, poll);
  }
  // Every info line records two trace points in the trace ring; this shows the logging path
  // without them (switching the ring off is final, so it comes last).
  printf("-- trace ring switched off:\n");
  trace_off();
  bench_lines(1, 1000000, 100);
  bench_lines(8, 250000, 100);
  std::error_code ec;
  if (chdir("/") != 0) return 1;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
