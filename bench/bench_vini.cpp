// Configuration store: getter calls per second through a view from 1 and 8 threads, and the
// longest time a reader waits while the ini file is reloaded over and over.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/vini.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kPlain = 150;   // plain one-parameter settings besides the few below
enum { S_VDOMAIN = 0, S_CLASS, S_FEED, S_HOME, S_FIRST_PLAIN };

int quiet_log(const char *, ...) { return 0; }

void define_settings() {
  vini_add(S_VDOMAIN, "vdomain name=string ip=string", "", VINI_DOMAIN_START | VINI_NOT_CLASS, "");
  vini_add(S_CLASS, "class name=string users=string", "", VINI_CLASS_START, "");
  vini_add(S_FEED, "g_feed name=string host=string user=string pass=string max=int", "", VINI_MULTI | VINI_NOT_CLASS, "");
  vini_add(S_HOME, "g_home string", "/srv", VINI_GLOBAL_ONLY | VINI_NOT_CLASS, "");
  for (int i = 0; i < kPlain; i++) {
    std::string def = "g_set" + std::to_string(i) + (i % 2 ? " int" : " string");
    vini_add(S_FIRST_PLAIN + i, def.c_str(), "7", VINI_NOT_CLASS, "");
  }
}

std::string ini_text(int generation) {
  std::string s = "global_settings\ng_home /srv/news\nvdomain name=main ip=10.0.0.1\n";
  for (int i = 0; i < kPlain; i += 2) {
    s += "g_set" + std::to_string(i) + " \"value " + std::to_string(generation) + "\"\n";
  }
  for (int f = 0; f < 10; f++) s += "g_feed name=f" + std::to_string(f) + " host=h max=5\n";
  for (int d = 1; d < 20; d++) {
    s += "vdomain name=d" + std::to_string(d) + "\n";
    for (int i = 1; i < kPlain; i += 2) s += "g_set" + std::to_string(i) + " " + std::to_string(d) + "\n";
  }
  return s;
}

// One round of the getters a command typically makes: texts, numbers and a named parameter.
inline long read_round(vini_handle *h, int i) {
  long sum = 0;
  sum += (long)strlen(vini_str(h, S_FIRST_PLAIN + (i % kPlain)));
  sum += vini_int(h, S_FIRST_PLAIN + 1 + 2 * (i % (kPlain / 2 - 1)));
  sum += (long)strlen(vini_get_p(h, S_FEED, "host"));
  sum += (long)strlen(vini_str(h, S_HOME));
  return sum;
}
const int kCallsPerRound = 4;

double thread_cpu_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

struct Throughput {
  double per_second;       // calls per wall-clock second, all threads together
  double per_cpu_second;   // calls per second of CPU the readers got: shows serialisation even
                           // on a machine too busy to give every thread a core
};

Throughput calls_per_second(int threads, double seconds) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<long> total{0}, sink{0};
  std::atomic<long> cpu_ns{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&] {
      vini_handle *h = nullptr;
      VINI_HANDLE_NEW(&h);
      while (!go.load()) std::this_thread::yield();
      double cpu0 = thread_cpu_seconds();
      long rounds = 0, s = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 256; i++) s += read_round(h, (int)rounds + i);
        rounds += 256;
      }
      cpu_ns += (long)((thread_cpu_seconds() - cpu0) * 1e9);
      total += rounds * kCallsPerRound;
      sink += s;
      VINI_HANDLE_FREE(&h);
    });
  }
  auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto &t : ts) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return {(double)total.load() / elapsed, (double)total.load() / ((double)cpu_ns.load() / 1e9)};
}

struct StallResult {
  double max_getter_us;    // longest round of getter calls
  long slow_rounds;        // rounds that took more than 10 ms
  double max_view_us;      // longest vini_handle_new, which takes the store lock
  long getter_waits;       // times a reader blocked (gave up its CPU) inside getter calls
  int reloads;
  double reload_ms;
};

struct alignas(64) ReaderWorst {
  double get_us = 0;
  double view_us = 0;
  long slow = 0;
  long waits = 0;
};

long voluntary_switches() {
  struct rusage ru;
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_nvcsw;
}

// Readers call getters (and now and then make a fresh view) for the given time, while the
// calling thread reloads the file over and over (reload = true) or does nothing (the baseline
// that shows what the machine's scheduling alone costs).
StallResult stall_run(const std::string &ini, int readers, double seconds, bool reload) {
  std::atomic<bool> stop{false};
  std::atomic<long> sink{0};
  std::vector<ReaderWorst> worst(readers);
  std::vector<std::thread> ts;
  for (int r = 0; r < readers; r++) {
    ts.emplace_back([&, r] {
      vini_handle *h = nullptr;
      VINI_HANDLE_NEW(&h);
      long s = 0;
      ReaderWorst w;
      long view_waits = 0;
      long switches0 = voluntary_switches();
      for (long n = 0; !stop.load(std::memory_order_relaxed); n++) {
        auto t0 = Clock::now();
        s += read_round(h, (int)n);
        double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (us > w.get_us) w.get_us = us;
        if (us > 10000) w.slow++;
        if (n % 2000 == 0) {
          long sw = voluntary_switches();
          VINI_HANDLE_FREE(&h);
          auto v0 = Clock::now();
          VINI_HANDLE_NEW(&h);
          w.view_us = std::max(w.view_us, std::chrono::duration<double, std::micro>(Clock::now() - v0).count());
          view_waits += voluntary_switches() - sw;
        }
      }
      w.waits = voluntary_switches() - switches0 - view_waits;
      VINI_HANDLE_FREE(&h);
      worst[r] = w;
      sink += s;
    });
  }
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  int reloads = 0;
  while (Clock::now() < end) {
    if (reload) {
      std::ofstream(ini, std::ios::trunc) << ini_text(reloads);
      vini_reload();
      reloads++;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  stop = true;
  for (auto &t : ts) t.join();
  StallResult r = {0, 0, 0, 0, reloads, reloads ? ms / reloads : 0};
  for (const ReaderWorst &w : worst) {
    r.max_getter_us = std::max(r.max_getter_us, w.get_us);
    r.max_view_us = std::max(r.max_view_us, w.view_us);
    r.slow_rounds += w.slow;
    r.getter_waits += w.waits;
  }
  return r;
}

void print_stall(const char *what, const StallResult &r) {
  printf("%-17s longest getter round %8.1f us, rounds over 10 ms: %ld, blocking waits in getters: %ld, "
         "longest vini_handle_new %8.1f us",
         what, r.max_getter_us, r.slow_rounds, r.getter_waits, r.max_view_us);
  if (r.reloads) printf(", %d reloads of %.2f ms", r.reloads, r.reload_ms);
  printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 2.0;
  char tmpl[] = "/tmp/bench_vini_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string ini = std::string(tmpl) + "/bench.ini";
  std::ofstream(ini) << ini_text(0);
  vini_init(ini.c_str(), quiet_log);
  define_settings();
  vini_reload();

  Throughput one = calls_per_second(1, seconds);
  Throughput eight = calls_per_second(8, seconds);
  printf("getter calls through a view, 1 thread : %12.0f /s (%12.0f per CPU second)\n", one.per_second,
         one.per_cpu_second);
  printf("getter calls through a view, 8 threads: %12.0f /s (%12.0f per CPU second), %.2fx one thread\n",
         eight.per_second, eight.per_cpu_second, eight.per_second / one.per_second);

  int readers = argc > 2 ? atoi(argv[2]) : 6;
  printf("%d reader threads, one round = %d getter calls:\n", readers, kCallsPerRound);
  print_stall("without reloads:", stall_run(ini, readers, seconds, false));
  print_stall("during reloads:", stall_run(ini, readers, seconds, true));

  vini_done();
  std::filesystem::remove_all(tmpl);
  return 0;
}
