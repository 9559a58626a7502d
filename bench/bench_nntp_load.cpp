// NNTP load program: a thread per connection sends one command at a time and waits for its reply.
// Several servers are measured in the same run, round by round in turn, so that a busy machine
// weighs on each alike.
//
//   bench_nntp_load [-m date|idle] [-c 1,8] [-s seconds] [-r rounds] [-n] name=port[:pid[+pid]] ...
//
// Mode date: DATE round trips. With pids the servers' CPU time is read from /proc (the
// processes, their threads and their child processes, as a forking server serves each
// connection in a child) and reported per command.
// Mode idle: -c readers connect, each reads its greeting and asks MODE READER and DATE, then all
// stay open while the memory of the servers' processes (proportional set size, with their
// children) is read once it holds still; the memory as soon as all had their replies and
// before they connected is given beside it.
// Nagle is left on, as a plain client does; -n sets TCP_NODELAY. The first server is compared
// with each of the others.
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

#include "bench/nntp_bench_util.h"

namespace {

using namespace nntp_bench;


// Reads up to the end of one reply line; its first character, 0 when the connection failed.
char read_line(int fd, char *buf, size_t size, size_t *have) {
  for (;;) {
    void *lf = memchr(buf, '\n', *have);
    if (lf) {
      char first = buf[0];
      size_t used = (size_t)((char *)lf - buf) + 1;
      memmove(buf, buf + used, *have - used);
      *have -= used;
      return first ? first : '?';
    }
    if (*have == size) *have = 0;
    if (!wait_readable(fd)) return 0;
    ssize_t n = recv(fd, buf + *have, size - *have, 0);
    if (n <= 0) return 0;
    *have += (size_t)n;
  }
}

struct connection {
  int fd = -1;
  char buf[4096];
  size_t have = 0;
};

result run_date(const target &t, int conns, double seconds) {
  std::vector<connection> cs((size_t)conns);
  for (auto &c : cs) {
    c.fd = connect_to(t.port);
    if (read_line(c.fd, c.buf, sizeof c.buf, &c.have) != '2') {
      fprintf(stderr, "%s: no greeting\n", t.name.c_str());
      exit(1);
    }
  }
  result r = nntp_bench::timed_threads(conns, seconds, t, [&](int i) {
    connection &c = cs[(size_t)i];
    if (send(c.fd, "DATE\r\n", 6, MSG_NOSIGNAL) != 6 || read_line(c.fd, c.buf, sizeof c.buf, &c.have) != '1') {
      fprintf(stderr, "%s: connection failed\n", t.name.c_str());
      exit(1);
    }
    return 1LL;
  });
  for (auto &c : cs) {
    send(c.fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
    close(c.fd);
  }
  return r;
}

// Child processes of the servers' processes.
int children(const target &t) {
  int n = 0;
  DIR *d = opendir("/proc");
  if (!d) return 0;
  while (dirent *e = readdir(d)) {
    int p = atoi(e->d_name);
    if (p > 0 && std::find(t.pids.begin(), t.pids.end(), parent_of(p)) != t.pids.end()) n++;
  }
  closedir(d);
  return n;
}

// Opens conns idle readers; the servers' memory in KiB with them open once it holds still
// (*at_once: as soon as all had their replies, *before: without them).
long run_idle(const target &t, int conns, long *before, long *at_once) {
  *before = target_pss_kib(t);
  int kids = children(t);
  std::vector<connection> cs((size_t)conns);
  // Each asks at once: a server may close a connection that stays silent after its greeting.
  for (auto &c : cs) {
    c.fd = connect_to(t.port);
    char greeting = read_line(c.fd, c.buf, sizeof c.buf, &c.have), mode = 0, date = 0;
    if (greeting != '2' || send(c.fd, "MODE READER\r\nDATE\r\n", 19, MSG_NOSIGNAL) != 19 ||
        (mode = read_line(c.fd, c.buf, sizeof c.buf, &c.have)) != '2' ||
        (date = read_line(c.fd, c.buf, sizeof c.buf, &c.have)) != '1') {
      fprintf(stderr, "%s: reader %d failed (replies %c %c %c)\n", t.name.c_str(), (int)(&c - cs.data()),
              greeting ? greeting : '-', mode ? mode : '-', date ? date : '-');
      exit(1);
    }
  }
  // An idle reader is one that has been idle a while: a server may give back what the commands
  // touched once its readers wait. The figure is read every half second until it holds still
  // (two readings a second apart within 0.5%), for every server alike.
  *at_once = target_pss_kib(t);
  std::vector<long> seen{*at_once};
  auto settle_end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < settle_end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    seen.push_back(target_pss_kib(t));
    size_t n = seen.size();
    if (n >= 3 && labs(seen[n - 1] - seen[n - 3]) * 200 <= seen[n - 3]) break;
  }
  long kib = seen.back();
  for (auto &c : cs) {
    send(c.fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
    close(c.fd);
  }
  // A forking server's children end after their readers: the next round starts without them.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (children(t) > kids && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return kib;
}

}  // namespace

int main(int argc, char **argv) {
  std::string mode = "date";
  std::vector<int> conn_counts{1, 8};
  double seconds = 3;
  int rounds = 3;
  std::vector<target> targets;
  nntp_bench::g_nodelay = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-m" && i + 1 < argc) {
      mode = argv[++i];
    } else if (a == "-c" && i + 1 < argc) {
      conn_counts.clear();
      std::stringstream ss(argv[++i]);
      std::string item;
      while (std::getline(ss, item, ',')) conn_counts.push_back(atoi(item.c_str()));
    } else if (a == "-s" && i + 1 < argc) {
      seconds = atof(argv[++i]);
    } else if (a == "-n") {
      nntp_bench::g_nodelay = true;
    } else if (a == "-r" && i + 1 < argc) {
      rounds = atoi(argv[++i]);
    } else if (a.find('=') != std::string::npos) {
      targets.push_back(nntp_bench::parse_target(a));
    } else {
      fprintf(stderr, "usage: bench_nntp_load [-m date|idle] [-c 1,8] [-s seconds] [-r rounds] [-n] name=port[:pid[+pid]] ...\n");
      return 2;
    }
  }
  if (targets.empty() || (mode != "date" && mode != "idle")) {
    fprintf(stderr, "usage: bench_nntp_load [-m date|idle] [-c 1,8] [-s seconds] [-r rounds] [-n] name=port[:pid[+pid]] ...\n");
    return 2;
  }
  if (mode == "idle") {
    printf("bench_nntp_load: mode idle, %d rounds\n", rounds);
    for (int conns : conn_counts) {
      std::vector<std::vector<double>> kib(targets.size());
      for (int r = 0; r < rounds; r++)
        for (size_t k = 0; k < targets.size(); k++) {
          long before = 0, at_once = 0;
          kib[k].push_back((double)run_idle(targets[k], conns, &before, &at_once));
          printf("  round %d %-10s %d idle readers: %8.0f KiB PSS (%ld KiB at once, %ld KiB before, %.1f KiB a reader)\n",
                 r + 1, targets[k].name.c_str(), conns, kib[k].back(), at_once, before,
                 (kib[k].back() - (double)before) / conns);
          fflush(stdout);
        }
      for (size_t k = 0; k < targets.size(); k++) {
        printf("%-10s %d idle readers: median %8.0f KiB PSS", targets[k].name.c_str(), conns, median(kib[k]));
        if (k > 0 && median(kib[k]) > 0)
          printf("  %s/%s %.3fx", targets[0].name.c_str(), targets[k].name.c_str(), median(kib[0]) / median(kib[k]));
        printf("\n");
      }
    }
    return 0;
  }

  printf("bench_nntp_load: mode %s, %.1f s per run, %d rounds\n", mode.c_str(), seconds, rounds);
  for (int conns : conn_counts) {
    std::vector<std::vector<double>> rates(targets.size()), cpus(targets.size());
    for (int r = 0; r < rounds; r++)
      for (size_t k = 0; k < targets.size(); k++) {
        result res = run_date(targets[k], conns, seconds);
        rates[k].push_back(res.rate);
        if (res.cpu_us >= 0) cpus[k].push_back(res.cpu_us);
        printf("  round %d %-10s %d conn: %9.0f DATE/s", r + 1, targets[k].name.c_str(), conns, res.rate);
        if (res.cpu_us >= 0) printf("  server CPU %6.1f us/DATE", res.cpu_us);
        printf("\n");
        fflush(stdout);
      }
    for (size_t k = 0; k < targets.size(); k++) {
      printf("%-10s %d conn: median %9.0f DATE/s", targets[k].name.c_str(), conns, median(rates[k]));
      if (!cpus[k].empty()) printf("  server CPU %6.1f us/DATE", median(cpus[k]));
      printf("\n");
    }
    for (size_t k = 1; k < targets.size(); k++) {
      printf("%s / %s, %d conn: rate %.2fx", targets[0].name.c_str(), targets[k].name.c_str(), conns,
             median(rates[0]) / median(rates[k]));
      if (!cpus[0].empty() && !cpus[k].empty())
        printf(", server CPU per DATE %.2fx", median(cpus[0]) / median(cpus[k]));
      printf("\n");
    }
  }
  return 0;
}
