// LAST and NEXT across a gap of 400,000 article numbers that have no index file, on a session
// over loopback against a store of its own: the time of each command from the client's side,
// and a bound on LAST (it must cost about what NEXT costs, not a try per number).
// Usage: bench_nntp_last [folder] (a fresh one under $TMPDIR by default)
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_store.h"
#include "bench/nntp_bench_util.h"
#include "news/link/mlink.h"
#include "news/nntp/nntp.h"
#include "news/nntp/nntp_read.h"
#include "news/store/index.h"
#include "runtime/tcplib.h"

namespace {

using bench_store::clock_type;

constexpr int k_gap = 400000;
constexpr int k_rounds = 20;
constexpr double k_bound_ms = 50;  // LAST across the gap, the slowest round

std::string article(const char *id) {
  return std::string("Path: bench.example!poster\r\nFrom: Poster <poster@example.com>\r\nNewsgroups: bench.gap\r\n"
                     "Subject: across the gap\r\nMessage-ID: ") +
         id + "\r\n\r\nbody\r\n";
}

}  // namespace

int main(int argc, char **argv) {
  std::string dir = bench_store::folder(argc, argv, "bench_nntp_last");
  if (!bench_store::up(dir, 100000)) {
    fprintf(stderr, "the store did not come up in %s\n", dir.c_str());
    return 1;
  }
  int gid = -1;
  group_create("bench.gap", 0, &gid, "bench gap");
  if (!idx_init(std::max(group_max_gid(), (int)IDX_MIN_GIDS), (dir + "/idx").c_str())) return 1;
  bench_store::take(article("<below@bench.example>"));
  group_set_high(gid, group_high(gid) + k_gap);
  bench_store::take(article("<above@bench.example>"));
  idx_flush_all();
  int low = 0, high = 0, count = 0;
  group_range(gid, &low, &high, &count);

  // A session record on a loopback channel, its commands called as the dispatcher calls them.
  tcp_channel *listener = nullptr, *ch = nullptr;
  int port = 0;
  if (!tcp_listen(&listener, 0, "127.0.0.1", 1) || !tcp_getmyport(listener, &port)) return 1;
  int fd = nntp_bench::connect_to(port);
  if (!tcp_accept(listener, &ch)) return 1;
  mlink *m = nullptr;
  mlink_new(&m);
  m->link = ch;
  m->group = gid;
  nntp_bench::line_reader reader(fd);
  std::string line;
  auto run = [&](int (*cmd)(mlink *, const char *, const char *)) {
    auto t0 = clock_type::now();
    cmd(m, "", "");
    reader.next(&line);
    return bench_store::seconds_since(t0) * 1000;
  };
  double last_worst = 0, last_sum = 0, next_sum = 0;
  bool right = true;
  for (int r = 0; r < k_rounds; r++) {
    m->article = high;
    double ms = run(nntp_cmd_last);
    right = right && line.rfind("223 " + std::to_string(low) + " ", 0) == 0;
    last_worst = std::max(last_worst, ms);
    last_sum += ms;
    next_sum += run(nntp_cmd_next);
    right = right && line.rfind("223 " + std::to_string(high) + " ", 0) == 0;
  }
  mlink_free(&m);
  close(fd);
  tcp_free(&listener);
  printf("LAST across %d numbers without index files  %8.3f ms (slowest %.3f ms, bound %.0f ms)\n", high - low,
         last_sum / k_rounds, last_worst, k_bound_ms);
  printf("NEXT across the same gap                      %8.3f ms\n", next_sum / k_rounds);
  // A folder of its own making goes again.
  if (argc <= 1) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  if (!right) printf("FAILED: LAST or NEXT did not find the article across the gap\n");
  if (last_worst > k_bound_ms) printf("FAILED: LAST took longer than %.0f ms\n", k_bound_ms);
  return right && last_worst <= k_bound_ms ? 0 : 1;
}
