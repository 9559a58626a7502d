// NEWNEWS on a full, wrapped 50,000,000-byte hist.dat (the search for its start and the scan),
// lookups in a long-term history of 1,000,000 merged records, and central history checks from
// 16 threads against an answering server in this program. Runs in a temporary folder of its own.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "news/settings/nini.h"
#include "news/store/hist.h"
#include "news/store/long.h"
#include "runtime/emsg.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"
#include "runtime/vini.h"

namespace {

constexpr long long DAT_SIZE = 50000000;
constexpr long long NEWER = 20000000;  // bytes of the newer region, from offset 0
constexpr int LONG_RECORDS = 1000000;
int g_older_first, g_older_last, g_newer_last;
int g_central_port;
std::string g_dir;

std::string line_of(int t) {
  char buf[120];
  snprintf(buf, sizeof buf, "<%d.%d@bench.newnews.example>\t%d\t%d:%d,\n", t, t * 7, t, t % 50, t);
  return buf;
}

void write_ini(const std::string &extra) {
  FILE *ini = fopen("zarvonews.ini", "w");
  fprintf(ini, "global_settings\n\tg_history_path \"%s/hist\"\n%svdomain name=\"localhost\"\n", g_dir.c_str(),
          extra.c_str());
  fclose(ini);
  nini_apply();
}

// Lines that answer "hist_check <id>" with 238, every reply of one read sent in one write.
void central_server(int lfd) {
  for (;;) {
    int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    std::thread([fd] {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const char *hello = "200 central\r\n";
      if (send(fd, hello, strlen(hello), MSG_NOSIGNAL) < 0) return;
      std::string in, out;
      char buf[65536];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
        in.append(buf, (size_t)n);
        out.clear();
        size_t at = 0;
        for (size_t nl; (nl = in.find('\n', at)) != std::string::npos; at = nl + 1) {
          size_t sp = in.find(' ', at);
          if (sp == std::string::npos || sp > nl) continue;
          size_t end = nl > at && in[nl - 1] == '\r' ? nl - 1 : nl;
          if (in.compare(at, 11, "hist_check ") == 0) out.append("238 ").append(in, sp + 1, end - sp - 1).append(" send it\r\n");
        }
        in.erase(0, at);
        if (!out.empty() && send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
      }
      close(fd);
    }).detach();
  }
}

void setup_once() {
  static bool done = false;
  if (done) return;
  done = true;
  char dir[] = "/tmp/bench_newnews_XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) abort();
  g_dir = dir;
  mutex_init();
  tcp_init(nullptr);
  emsg_set_level("error");
  emsg_set_log_path("news.log");
  FILE *ini = fopen("zarvonews.ini", "w");
  fclose(ini);
  vini_init("zarvonews.ini", emsg);
  nini_register();
  write_ini("");
  mkdir("hist", 0700);
  // The ring as a long run leaves it: older lines to the end of the file, newer lines from 0
  // over the start of them.
  std::string older, newer;
  int t = 1000000;
  g_older_first = t;
  while ((long long)older.size() < DAT_SIZE) older += line_of(t++);
  g_older_last = t - 1;
  while ((long long)newer.size() < NEWER) newer += line_of(t++);
  g_newer_last = t - 1;
  older.replace(0, newer.size(), newer);
  FILE *f = fopen("hist/hist.dat", "wb");
  fwrite(older.data(), 1, older.size(), f);
  fclose(f);
  f = fopen("hist/hist.at", "w");
  fprintf(f, "%zu\n", newer.size());
  fclose(f);
  hist_init(DAT_SIZE, 1000000);

  for (int i = 0; i < LONG_RECORDS; i++) long_add_mid(line_of(i).substr(0, line_of(i).find('\t')).c_str(), i % 50, i + 1);
  long_expire_all();

  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd, (sockaddr *)&a, sizeof a);
  listen(lfd, 16);
  socklen_t len = sizeof a;
  getsockname(lfd, (sockaddr *)&a, &len);
  g_central_port = ntohs(a.sin_port);
  std::thread(central_server, lfd).detach();
}

// The start of the lines after a moment in the older region, found by halving.
void BM_NewnewsFindStart(benchmark::State &state) {
  setup_once();
  int fd = open("hist/hist.dat", O_RDONLY);
  long long pos = 0, at = hist_dat_position();
  int moment = g_older_first + (g_older_last - g_older_first) * 3 / 4;
  for (auto _ : state) {
    if (!hist_find_time(fd, at + 1000, DAT_SIZE, moment, &pos)) state.SkipWithError("not found");
  }
  close(fd);
}
BENCHMARK(BM_NewnewsFindStart)->Unit(benchmark::kMicrosecond);

int count_line(void *context, const char *) {
  ++*static_cast<long *>(context);
  return 1;
}

// Every line of the log, "*" and a pattern that matches no group: lines read per second.
void BM_NewnewsScan(benchmark::State &state) {
  setup_once();
  const char *pattern = state.range(0) ? "*" : "no.such.group.*";
  long lines = 0;
  for (auto _ : state) {
    long found = 0;
    hist_newnews(g_older_first - 1, count_line, &found, pattern);
    lines += found;
  }
  // Every line from where the older region's search starts to the seam, newer ones included.
  long per_scan = (long)(g_newer_last - g_older_first);
  state.counters["lines_per_s"] = benchmark::Counter((double)per_scan * (double)state.iterations(), benchmark::Counter::kIsRate);
  if (state.range(0) && lines < per_scan / 2 * (long)state.iterations()) state.SkipWithError("lines missing");
}
BENCHMARK(BM_NewnewsScan)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LongLookup(benchmark::State &state) {
  setup_once();
  unsigned seed = 5u + (unsigned)state.thread_index();
  long found = 0;
  for (auto _ : state) {
    int i = (int)(rand_r(&seed) % LONG_RECORDS);
    std::string l = line_of(i);
    int gid, number;
    found += long_lookup(l.substr(0, l.find('\t')).c_str(), &gid, &number, nullptr);
  }
  if (found != (long)state.iterations()) state.SkipWithError("an id was missing");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LongLookup)->Threads(1)->Threads(8)->UseRealTime();

// 16 session threads asking the central server: checks per second and the 99th percentile.
void BM_CentralChecks16(benchmark::State &state) {
  setup_once();
  write_ini("\tg_history_host \"127.0.0.1:" + std::to_string(g_central_port) + "\"\n");
  enum { THREADS = 16, EACH = 20000 };
  for (auto _ : state) {
    std::vector<std::vector<double>> lat(THREADS);
    std::atomic<int> wrong{0};
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < THREADS; t++) {
      ts.emplace_back([t, &lat, &wrong] {
        char reply[WHIST_REPLY_SIZE], id[80];
        lat[(size_t)t].reserve(EACH);
        for (int i = 0; i < EACH; i++) {
          snprintf(id, sizeof id, "<%d.%d@central.bench>", t, i);
          auto s = std::chrono::steady_clock::now();
          if (whist_check(id, reply) != 0 || strncmp(reply, "238 ", 4) != 0) wrong++;
          lat[(size_t)t].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s).count());
        }
      });
    }
    for (auto &th : ts) th.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::vector<double> all;
    for (auto &v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    state.counters["checks_per_s"] = (double)all.size() / secs;
    state.counters["p50_ms"] = all[all.size() / 2];
    state.counters["p99_ms"] = all[all.size() * 99 / 100];
    if (wrong.load()) state.SkipWithError("wrong replies");
  }
  write_ini("");
}
BENCHMARK(BM_CentralChecks16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
