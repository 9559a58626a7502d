// NNTP reading load: a thread per connection, one command at a time, several servers measured
// in the same run, round by round in turn.
//
//   bench_nntp_read fill <home> <articles> <groups> <history records>
//       fills a home for this server through the item pipeline: <articles> 2 KB articles in
//       bench.read and <groups> groups in all (bench.read first).
//   bench_nntp_read feed <port> <articles> [source address]
//       offers the same articles to a server by IHAVE (INN's innd), from source when given.
//   bench_nntp_read [-m read,xover,fresh] [-k plain,quick] [-c 4] [-s seconds] [-a units] [-r rounds]
//                   [-l] [-w window] [-g group] [-n] name=port[:pid[+pid]] ...
//       A thread per connection, Nagle left on (-n sets TCP_NODELAY). A measurement lasts
//       seconds, or until -a units (articles, or overview lines) are read.
//       read: GROUP bench.read (or -g's), then ARTICLE n over the group's range shared by all threads
//       (over its first <window> articles with -w).
//       fresh: ARTICLE n for numbers never asked of that server in this run, from the group's
//       low mark up (a reader proxy fetches each once; a later read mode finds them cached).
//       xover: XOVER a-b, 1,000 numbers per command, over the same range.
//       plain: a client as most are; quick: TCP_QUICKACK set again after every read, so the
//       client's acknowledgements never wait for the server's next segment.
//       -l: the time of one LIST ACTIVE per server.
//       -b <key file>: each run again while one control session repeats "hist_all", "fixbad" and
//       "testgroup bench.read 3" on the server (its key from the file): both rates and their ratio.
// With a pid the server's CPU time is read from /proc and given per article or line.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_store.h"
#include "bench/nntp_bench_util.h"
#include "news/store/group.h"
#include "news/store/index.h"

namespace {

using namespace nntp_bench;

using clock_type = std::chrono::steady_clock;
const char *const k_group = "bench.read";
std::string g_group = k_group;  // the group the readers ask for

// ---- The articles ----

std::string article(int n) {
  char head[600];
  snprintf(head, sizeof head,
           "Path: peer.example!poster\r\nFrom: Poster <poster@example.com>\r\nNewsgroups: %s\r\n"
           "Subject: bench read article %d\r\nDate: Mon, 14 Dec 2026 10:00:00 GMT\r\n"
           "Message-ID: <%d.read@bench.example>\r\nLines: 26\r\nOrganization: bench\r\n\r\n",
           k_group, n, n);
  std::string text = head;
  for (int i = 0; text.size() < 2048 - 80; i++)
    text += "Body line " + std::to_string(i) + " of the bench article, some words to fill it up.\r\n";
  return text;
}

// Fills a home through the item pipeline (the store brought up in it as the benchmarks do) and
// writes the store back; the server then starts on the same folders with the same history size.
int fill(const char *home, int count, int groups, int hist_records) {
  if (!bench_store::up(home, hist_records)) {
    fprintf(stderr, "fill: the store did not come up in %s\n", home);
    return 1;
  }
  int gid = -1;
  group_create(k_group, 0, &gid, "bench reading");
  for (int g = 1; g < groups; g++) {
    char name[64];
    snprintf(name, sizeof name, "bench.list.g%d", g);
    group_create(name, 0, &gid, "bench list");
  }
  if (!idx_init(std::max(group_max_gid(), (int)IDX_MIN_GIDS), (std::string(home) + "/idx").c_str())) return 1;
  int failed = 0;
  for (int n = 0; n < count; n++) failed += !bench_store::take(article(n));
  idx_flush_all();
  group_save();
  hist_close();
  db_close();
  printf("filled %s: %d articles in %s (%d refused), %d groups\n", home, count, k_group, failed, groups);
  return failed ? 1 : 0;
}

// ---- Connections ----

struct connection {
  int fd = -1;
  bool quick = false;
  std::vector<char> buf = std::vector<char>(1 << 16);
  size_t have = 0;
  size_t pos = 0;

  bool fill() {
    if (pos == have) pos = have = 0;
    if (have == buf.size()) {
      memmove(buf.data(), buf.data() + pos, have - pos);
      have -= pos;
      pos = 0;
    }
    if (!wait_readable(fd)) return false;
    ssize_t n = recv(fd, buf.data() + have, buf.size() - have, 0);
    if (quick) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
    if (n <= 0) return false;
    have += (size_t)n;
    return true;
  }
  // One line without its end; false when the connection failed.
  bool line(std::string *out) {
    for (;;) {
      char *start = buf.data() + pos;
      char *lf = (char *)memchr(start, '\n', have - pos);
      if (lf) {
        size_t len = (size_t)(lf - start);
        out->assign(start, len && lf[-1] == '\r' ? len - 1 : len);
        pos += len + 1;
        return true;
      }
      if (!fill()) return false;
    }
  }
  // The lines of a multi-line reply up to its dot line; -1 when the connection failed.
  long body_lines() {
    long lines = 0;
    for (;;) {
      char *start = buf.data() + pos;
      char *lf = (char *)memchr(start, '\n', have - pos);
      if (!lf) {
        if (!fill()) return -1;
        continue;
      }
      size_t len = (size_t)(lf - start) + 1;
      pos += len;
      if (len == 3 && start[0] == '.') return lines;
      lines++;
    }
  }
  void send_text(const std::string &text) {
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != (ssize_t)text.size()) {
      fprintf(stderr, "send failed\n");
      exit(1);
    }
  }
  std::string ask(const std::string &cmd) {
    send_text(cmd + "\r\n");
    std::string l;
    if (!line(&l)) {
      fprintf(stderr, "connection failed after %s\n", cmd.c_str());
      exit(1);
    }
    return l;
  }
};

// A connection from source (a loopback address), so a server can tell the feed from its readers.
int connect_from(const char *source, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  to.sin_port = htons((unsigned short)port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || inet_pton(AF_INET, source, &from.sin_addr) != 1 || bind(fd, (sockaddr *)&from, sizeof from) != 0 ||
      connect(fd, (sockaddr *)&to, sizeof to) != 0) {
    perror("connect");
    exit(1);
  }
  return fd;
}

int feed(int port, int count, const char *source) {
  connection c;
  c.fd = source ? connect_from(source, port) : connect_to(port);
  std::string l;
  if (!c.line(&l) || l[0] != '2') {
    fprintf(stderr, "feed: greeting %s\n", l.c_str());
    return 1;
  }
  int stored = 0;
  for (int n = 0; n < count; n++) {
    char id[64];
    snprintf(id, sizeof id, "<%d.read@bench.example>", n);
    std::string r = c.ask(std::string("IHAVE ") + id);
    if (r.compare(0, 3, "335") != 0) continue;
    std::string r2 = c.ask(article(n) + ".");
    if (r2.compare(0, 3, "235") == 0) stored++;
  }
  c.ask("QUIT");
  close(c.fd);
  printf("fed %d of %d articles to port %d\n", stored, count, port);
  return stored == count ? 0 : 1;
}

// ---- Measuring ----

// GROUP's low and high marks.
bool group_range(connection &c, long *low, long *high) {
  std::string r = c.ask("GROUP " + g_group);
  long count = 0;
  return sscanf(r.c_str(), "211 %ld %ld %ld", &count, low, high) == 3 && *high >= *low;
}

// The next number fresh mode asks of each target, across rounds and modes.
std::vector<long> g_fresh_next;

result run(const target &t, size_t index, const std::string &mode, bool quick, int conns, double seconds,
           long window, long long limit) {
  std::vector<connection> cs((size_t)conns);
  long low = 0, high = 0;
  for (auto &c : cs) {
    c.fd = connect_to(t.port);
    c.quick = quick;
    std::string l;
    if (!c.line(&l) || l[0] != '2') {
      fprintf(stderr, "%s: no greeting (%s)\n", t.name.c_str(), l.c_str());
      exit(1);
    }
    c.ask("MODE READER");
    if (!group_range(c, &low, &high)) {
      fprintf(stderr, "%s: no group %s\n", t.name.c_str(), g_group.c_str());
      exit(1);
    }
  }
  long span = high - low + 1;
  if (window > 0 && mode == "read" && window < span) span = window;
  bool xover = mode == "xover";
  bool fresh = mode == "fresh";
  if (g_fresh_next.size() <= index) g_fresh_next.resize(index + 1, 0);
  long &fresh_next = g_fresh_next[index];
  std::atomic<long> next{0};
  result r = nntp_bench::timed_threads(conns, seconds, t, [&](int i) {
    connection &c = cs[(size_t)i];
    char cmd[64];
    long k = next.fetch_add(1, std::memory_order_relaxed);
    if (fresh) {
      long f = __atomic_fetch_add(&fresh_next, 1, __ATOMIC_RELAXED);
      // Past the end the numbers start again: the figure is then no longer of first reads.
      if (f == span) fprintf(stderr, "%s: fresh articles used up after %ld: fill more\n", t.name.c_str(), span);
      snprintf(cmd, sizeof cmd, "ARTICLE %ld\r\n", low + f % span);
    } else if (xover) {
      long a = low + (k * 1000) % span;
      snprintf(cmd, sizeof cmd, "XOVER %ld-%ld\r\n", a, std::min(high, a + 999));
    } else {
      snprintf(cmd, sizeof cmd, "ARTICLE %ld\r\n", low + k % span);
    }
    c.send_text(cmd);
    std::string status;
    long lines = c.line(&status) ? c.body_lines() : -1;
    if (lines < 0 || status[0] != '2') {
      fprintf(stderr, "%s: %s failed (%s)\n", t.name.c_str(), cmd, status.c_str());
      exit(1);
    }
    return xover ? (long long)lines : 1LL;
  }, limit);
  for (auto &c : cs) {
    c.send_text("QUIT\r\n");
    close(c.fd);
  }
  return r;
}

// A control session that repeats the repair and test walks until stop is set.
void control_load(int port, const std::string &key, std::atomic<bool> *stop, std::atomic<long> *done) {
  connection c;
  c.fd = connect_to(port);
  std::string l;
  c.line(&l);
  const char *commands[] = {"hist_all", "fixbad", "testgroup bench.read 3"};
  for (int i = 0; !stop->load(); i++) {
    c.send_text("TARNIL " + key + " " + commands[i % 3] + "\r\n");
    // The walks end their reply with a dot line of their own.
    for (;;) {
      if (!c.line(&l)) {
        fprintf(stderr, "control session failed\n");
        exit(1);
      }
      if (l == ".") break;
    }
    done->fetch_add(1);
  }
  c.send_text("QUIT\r\n");
  close(c.fd);
}

std::string read_key(const char *path) {
  std::ifstream in(path);
  std::string key;
  std::getline(in, key);
  return key;
}

// One LIST ACTIVE: milliseconds and lines.
double list_active(const target &t, long *lines) {
  connection c;
  c.fd = connect_to(t.port);
  std::string l;
  c.line(&l);
  c.ask("MODE READER");
  auto t0 = clock_type::now();
  c.send_text("LIST ACTIVE\r\n");
  *lines = c.line(&l) && l[0] == '2' ? c.body_lines() : -1;
  double ms = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
  c.send_text("QUIT\r\n");
  close(c.fd);
  return ms;
}

std::vector<std::string> split(const std::string &text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string item; std::getline(ss, item, ',');) out.push_back(item);
  return out;
}

int usage() {
  fprintf(stderr,
          "usage: bench_nntp_read fill <home> <articles> <groups> <history records>\n"
          "       bench_nntp_read feed <port> <articles> [source address]\n"
          "       bench_nntp_read [-m read,xover,fresh] [-k plain,quick] [-c 4] [-s seconds] [-a units] [-r rounds] [-l] "
          "[-w window] [-g group] [-n] [-b key file] name=port[:pid[+pid]] ...\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 6 && strcmp(argv[1], "fill") == 0) return fill(argv[2], atoi(argv[3]), atoi(argv[4]), atoi(argv[5]));
  if ((argc == 4 || argc == 5) && strcmp(argv[1], "feed") == 0)
    return feed(atoi(argv[2]), atoi(argv[3]), argc == 5 ? argv[4] : nullptr);
  std::vector<std::string> modes{"read", "xover"}, kinds{"plain", "quick"};
  int conns = 4, rounds = 3;
  double seconds = 3;
  bool list = false;
  std::string key;
  long window = 0;
  long long limit = 0;
  std::vector<target> targets;
  nntp_bench::g_nodelay = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-m" && i + 1 < argc) {
      modes = split(argv[++i]);
    } else if (a == "-k" && i + 1 < argc) {
      kinds = split(argv[++i]);
    } else if (a == "-c" && i + 1 < argc) {
      conns = atoi(argv[++i]);
    } else if (a == "-s" && i + 1 < argc) {
      seconds = atof(argv[++i]);
    } else if (a == "-r" && i + 1 < argc) {
      rounds = atoi(argv[++i]);
    } else if (a == "-a" && i + 1 < argc) {
      limit = atoll(argv[++i]);
    } else if (a == "-g" && i + 1 < argc) {
      g_group = argv[++i];
    } else if (a == "-n") {
      nntp_bench::g_nodelay = true;
    } else if (a == "-w" && i + 1 < argc) {
      window = atol(argv[++i]);
    } else if (a == "-l") {
      list = true;
    } else if (a == "-b" && i + 1 < argc) {
      key = read_key(argv[++i]);
    } else if (a.find('=') != std::string::npos) {
      targets.push_back(nntp_bench::parse_target(a));
    } else {
      return usage();
    }
  }
  if (targets.empty()) return usage();

  printf("bench_nntp_read: %d connections, %.1f s or %lld units per run, %d rounds, TCP_NODELAY %s\n", conns, seconds,
         limit, rounds, nntp_bench::g_nodelay ? "on" : "off");
  for (const std::string &mode : modes)
    for (const std::string &kind : kinds) {
      const char *unit = mode == "xover" ? "lines" : "articles";
      std::vector<std::vector<double>> rates(targets.size()), cpus(targets.size()), loaded(targets.size());
      long walks = 0;
      for (int r = 0; r < rounds; r++)
        for (size_t k = 0; k < targets.size(); k++) {
          result res = run(targets[k], k, mode, kind == "quick", conns, seconds, window, limit);
          rates[k].push_back(res.rate);
          printf("  round %d %-5s %-5s %-10s %10.0f %s/s\n", r + 1, mode.c_str(), kind.c_str(), targets[k].name.c_str(),
                 res.rate, unit);
          fflush(stdout);
          if (res.cpu_us >= 0) cpus[k].push_back(res.cpu_us);
          if (key.empty()) continue;
          std::atomic<bool> stop{false};
          std::atomic<long> done{0};
          std::thread control(control_load, targets[k].port, key, &stop, &done);
          loaded[k].push_back(run(targets[k], k, mode, kind == "quick", conns, seconds, window, limit).rate);
          stop.store(true);
          control.join();
          walks += done.load();
        }
      for (size_t k = 0; k < targets.size(); k++) {
        printf("%-5s %-5s %-10s median %10.0f %s/s", mode.c_str(), kind.c_str(), targets[k].name.c_str(),
               median(rates[k]), unit);
        if (!cpus[k].empty()) printf("  server CPU %7.2f us each", median(cpus[k]));
        if (k > 0 && median(rates[k]) > 0)
          printf("  %s/%s %.2fx", targets[0].name.c_str(), targets[k].name.c_str(), median(rates[0]) / median(rates[k]));
        printf("\n");
        if (!loaded[k].empty())
          printf("%-5s %-5s %-10s median %10.0f %s/s with control walks running, %.2fx (%ld walks)\n", mode.c_str(),
                 kind.c_str(), targets[k].name.c_str(), median(loaded[k]), unit, median(loaded[k]) / median(rates[k]), walks);
        fflush(stdout);
      }
    }
  if (list)
    for (const target &t : targets) {
      std::vector<double> ms;
      long lines = 0;
      for (int r = 0; r < rounds; r++) ms.push_back(list_active(t, &lines));
      printf("LIST ACTIVE %-10s %ld groups in %.1f ms (median of %d)\n", t.name.c_str(), lines, median(ms), rounds);
    }
  return 0;
}
