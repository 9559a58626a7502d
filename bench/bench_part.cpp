// The multi-part buffer on the intake path, on a real store in a temporary folder:
//   stream:  2 KB parts in series of 20 through item_new ... item_finish from 4 threads, with
//            the buffer off and on (held, then each series re-posted when whole), parts/s;
//   re-post: while one thread completes a 900-part series (its re-post holds the buffer), the
//            latency of other threads' articles: plain articles and parts of other series,
//            p50/p99/max in milliseconds.
// Usage: bench_part [parts per stream run (default 20000)]
//
// With -n the same two measures go through TAKETHIS to two running servers, one without the
// buffer and one with it (both with g_access_feed "127.0.0.1" and g_group_auto "true"):
//   bench_part -n off-port on-port [parts per stream run]
// the stream over 4 connections with 32 articles in flight each, the latency over connections
// that wait for each answer.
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

#include "bench/nntp_bench_util.h"
#include "news/intake/item.h"
#include "news/intake/part.h"
#include "news/news_hooks.h"
#include "news/server/item_plug.h"
#include "news/settings/nini.h"
#include "news/store/db.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "news/store/index.h"
#include "runtime/emsg.h"
#include "runtime/mutex.h"
#include "runtime/vini.h"

namespace {

using clock_type = std::chrono::steady_clock;
const int k_threads = 4;

double seconds_since(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

const char *group_name_hook(int gid, char *buf, int size) {
  char name[GROUP_TEXT_SIZE];
  group_name(gid, name);
  snprintf(buf, (size_t)size, "%s", name);
  return buf;
}

std::string g_body;
std::atomic<long long> g_id{0};
std::string g_folder;

std::string article(const std::string &subject) {
  char head[800];
  snprintf(head, sizeof head,
           "Path: peer.example!poster\r\nFrom: Poster <poster@example.com>\r\nNewsgroups: bench.bin\r\n"
           "Subject: %s\r\nDate: Mon, 14 Dec 2026 10:00:00 GMT\r\nMessage-ID: <%lld.part@bench.example>\r\n\r\n",
           subject.c_str(), g_id++);
  return head + g_body;
}

bool feed(const std::string &text) {
  item *it = item_new(nullptr);
  snprintf(it->source, sizeof it->source, "%s", "bench");
  item_add_data(it, text.data(), (int)text.size());
  char reason[ITEM_TEXT_SIZE] = "";
  item_finish(it, 0, reason);
  bool ok = !it->failed || it->part_held;
  item_free(it);
  return ok;
}

void configure(bool buffer) {
  std::string ini = g_folder + "/zarvonews.ini";
  FILE *f = fopen(ini.c_str(), "w");
  fprintf(f,
          "global_settings\n\tg_home \"%s\"\n\tg_work_path \"%s/work\"\n\tg_history_path \"%s/hist\"\n"
          "\tg_index_path \"%s/idx\"\n\tg_spool path=\"%s/spool\" mb=1000000\n%s\tg_part_size 200mb\n"
          "vdomain name=\"localhost\"\n",
          g_folder.c_str(), g_folder.c_str(), g_folder.c_str(), g_folder.c_str(), g_folder.c_str(),
          buffer ? ("\tg_part_dir \"" + g_folder + "/parts\"\n").c_str() : "");
  fclose(f);
  nini_apply();
  part_reset();
  part_init();
}

// count parts in series of 20 from k_threads threads; parts per second.
double stream(int count, int round) {
  std::atomic<int> next{0};
  std::atomic<int> bad{0};
  auto t0 = clock_type::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < k_threads; t++)
    ts.emplace_back([&] {
      // The threads take the parts in turn, so a series' parts arrive from several connections.
      for (int i; (i = next++) < count;) {
        int series = i / 20, part = i % 20 + 1;
        char subject[200];
        snprintf(subject, sizeof subject, "r%d file%d.bin (%d/20)", round, series, part);
        if (!feed(article(subject))) bad++;
      }
    });
  for (auto &t : ts) t.join();
  double rate = count / seconds_since(t0);
  if (bad) printf("  %d refused\n", bad.load());
  return rate;
}

struct percentiles {
  double p50, p99, max;
  size_t n;
};
percentiles of(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0, 0};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back(), v.size()};
}

// One thread completes a 900-part series while others send plain articles and parts.
void repost_latency() {
  configure(true);
  for (int p = 1; p < 900; p++) feed(article(std::string("big.set (") + std::to_string(p) + "/900)"));
  std::atomic<bool> stop{false};
  std::vector<double> plain, parts;
  std::vector<std::thread> others;
  std::atomic<int> started{0};
  for (int t = 0; t < 2; t++)
    others.emplace_back([&, t] {
      std::vector<double> &out = t == 0 ? plain : parts;
      started++;
      for (int i = 0; !stop.load(); i++) {
        std::string text = t == 0 ? article(std::string("plain article ") + std::to_string(i))
                                  : article(std::string("other") + std::to_string(i / 5) + std::string(".bin (") + std::to_string(i % 5 + 1) + "/5)");
        auto a = clock_type::now();
        feed(text);
        out.push_back(seconds_since(a) * 1000);
      }
    });
  while (started.load() < 2) std::this_thread::yield();
  auto a = clock_type::now();
  feed(article("big.set (900/900)"));
  double whole = seconds_since(a) * 1000;
  stop = true;
  for (auto &t : others) t.join();
  percentiles p = of(plain), q = of(parts);
  printf("re-post of 900 parts: %.0f ms\n", whole);
  printf("  plain articles meanwhile: %zu, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", p.n, p.p50, p.p99, p.max);
  printf("  parts of other series:    %zu, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", q.n, q.p50, q.p99, q.max);
}


// ---- Through TAKETHIS on running servers ----

std::string g_tag;  // makes the ids of a run new on a server that has seen earlier runs

std::string takethis(const std::string &subject) {
  std::string text = article(subject);
  size_t at = text.find("Message-ID: ") + 12;
  std::string id = text.substr(at, text.find("\r\n", at) - at);
  id.insert(1, g_tag);
  text.replace(at, text.find("\r\n", at) - at, id);
  return "TAKETHIS " + id + "\r\n" + text + ".\r\n";
}

struct peer {
  int fd;
  nntp_bench::line_reader r;
  explicit peer(int port) : fd(nntp_bench::connect_to(port)), r(fd) {
    std::string line;
    r.next(&line);
    nntp_bench::send_all(fd, "MODE STREAM\r\n");
    r.next(&line);
  }
  ~peer() {
    nntp_bench::send_all(fd, "QUIT\r\n");
    close(fd);
  }
  // One TAKETHIS and its answer; true on 239.
  bool one(const std::string &subject) {
    std::string line;
    return nntp_bench::send_all(fd, takethis(subject)) && r.next(&line) && line.compare(0, 3, "239") == 0;
  }
};

// count parts in series of 20 streamed by TAKETHIS over k_threads connections, window 32;
// parts per second.
double net_stream(int port, int count, int round) {
  std::atomic<int> next{0}, bad{0};
  auto t0 = clock_type::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < k_threads; t++)
    ts.emplace_back([&] {
      peer p(port);
      int in_flight = 0;
      std::string burst, line;
      for (;;) {
        burst.clear();
        // The connections take the parts in turn, so a series' parts arrive from several.
        for (int i; in_flight < 32 && (i = next++) < count; in_flight++) {
          char subject[200];
          snprintf(subject, sizeof subject, "r%d file%d.bin (%d/20)", round, i / 20, i % 20 + 1);
          burst += takethis(subject);
        }
        if (!burst.empty()) nntp_bench::send_all(p.fd, burst);
        if (!in_flight) break;
        if (!p.r.next(&line)) break;
        in_flight--;
        if (line.compare(0, 3, "239") != 0) bad++;
      }
    });
  for (auto &t : ts) t.join();
  double rate = count / seconds_since(t0);
  if (bad) printf("  %d refused\n", bad.load());
  return rate;
}

// One connection completes a 900-part series while two others send plain articles and parts,
// one TAKETHIS at a time.
void net_repost_latency(int port) {
  {
    peer p(port);
    std::string burst, line;
    for (int n = 1; n < 900; n++) burst += takethis("big.set (" + std::to_string(n) + "/900)");
    nntp_bench::send_all(p.fd, burst);
    for (int n = 1; n < 900; n++) p.r.next(&line);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<double> plain, parts;
  std::vector<std::thread> others;
  for (int t = 0; t < 2; t++)
    others.emplace_back([&, t] {
      peer p(port);
      std::vector<double> &out = t == 0 ? plain : parts;
      started++;
      for (int i = 0; !stop.load(); i++) {
        std::string subject = t == 0 ? "plain article " + std::to_string(i)
                                     : "other" + std::to_string(i / 5) + ".bin (" + std::to_string(i % 5 + 1) + "/5)";
        auto a = clock_type::now();
        p.one(subject);
        out.push_back(seconds_since(a) * 1000);
      }
    });
  while (started.load() < 2) std::this_thread::yield();
  peer last(port);
  auto a = clock_type::now();
  bool ok = last.one("big.set (900/900)");
  double whole = seconds_since(a) * 1000;
  stop = true;
  for (auto &t : others) t.join();
  percentiles p = of(plain), q = of(parts);
  printf("re-post of 900 parts by TAKETHIS: %.0f ms%s\n", whole, ok ? "" : " (refused)");
  printf("  plain articles meanwhile: %zu, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", p.n, p.p50, p.p99, p.max);
  printf("  parts of other series:    %zu, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", q.n, q.p50, q.p99, q.max);
}

int net_main(int off_port, int on_port, int count) {
  g_tag = std::to_string(time(nullptr)) + ".";
  for (int i = 0; g_body.size() < 2048 - 250; i++)
    g_body += std::string("Body line ") + std::to_string(i) + " of a part, some words to fill it up.\r\n";
  printf("through TAKETHIS: %d parts of %zu bytes per run, series of 20, %d connections, window 32\n", count,
         article("x (1/20)").size(), k_threads);
  double off = net_stream(off_port, count, 0);
  double on = net_stream(on_port, count, 1);
  printf("buffer off: %9.0f parts/s\nbuffer on:  %9.0f parts/s  (%.2fx off)\n", off, on, on / off);
  net_repost_latency(on_port);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 3 && strcmp(argv[1], "-n") == 0)
    return net_main(atoi(argv[2]), atoi(argv[3]), argc > 4 ? atoi(argv[4]) : 20000);
  int count = argc > 1 ? atoi(argv[1]) : 20000;
  const char *tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_part.XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) return 1;
  g_folder = buf.data();
  if (chdir(g_folder.c_str()) != 0) return 1;
  mutex_init();
  emsg_set_log_path((g_folder + "/bench.log").c_str());
  emsg_set_level("error");
  if (system("mkdir -p work hist idx spool parts") != 0) return 1;
  std::string ini = g_folder + "/zarvonews.ini";
  FILE *f = fopen(ini.c_str(), "w");
  fprintf(f, "global_settings\n");
  fclose(f);
  vini_init(ini.c_str(), emsg);
  nini_register();
  configure(false);
  news_hooks hooks{};
  hooks.group_max_gid = group_max_gid;
  hooks.group_exists = group_exists;
  hooks.group_name = group_name_hook;
  news_hooks_set(&hooks);
  item_plug_install();
  if (!group_reinit() || !hist_init(50000000, 4 * count + 200000) || !db_init()) return 1;
  int gid = -1;
  group_create("bench.bin", 0, &gid, "bench");
  if (!idx_init(std::max(group_max_gid(), (int)IDX_MIN_GIDS), (g_folder + "/idx").c_str())) return 1;
  for (int i = 0; g_body.size() < 2048 - 250; i++)
    g_body += std::string("Body line ") + std::to_string(i) + " of a part, some words to fill it up.\r\n";

  printf("folder %s, %d parts of %zu bytes per run, series of 20, %d threads\n", g_folder.c_str(), count,
         article("x (1/20)").size(), k_threads);
  configure(false);
  double off = stream(count, 0);
  configure(true);
  double on = stream(count, 1);
  part_counters c = part_counts();
  printf("buffer off: %9.0f parts/s\nbuffer on:  %9.0f parts/s  (%.2fx off; %d taken, %d re-posted, %d held)\n", off, on,
         on / off, c.received, c.posted, c.held);
  repost_latency();
  part_shutdown();
  part_reset();
  std::string cmd = "rm -rf " + g_folder;
  if (system(cmd.c_str()) != 0) return 1;
  return 0;
}
