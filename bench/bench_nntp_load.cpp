// NNTP load program: a thread per connection sends one command at a time and waits for its reply.
// Several servers are measured in the same run, round by round in turn, so that a busy machine
// weighs on each alike.
//
//   bench_nntp_load [-m date] [-c 1,8] [-s seconds] [-r rounds] name=port[:pid] ...
//
// Mode date: DATE round trips. With a pid the server's CPU time is read from /proc (the process,
// its threads and its child processes, as a forking server serves each connection in a child)
// and reported per command. The first server is compared with each of the others.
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

namespace {

using clock_type = std::chrono::steady_clock;

struct target {
  std::string name;
  int port = 0;
  int pid = 0;
};

struct result {
  double rate = 0;     // commands per second
  double cpu_us = -1;  // server CPU microseconds per command
};

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Nanoseconds every thread of a process has run, from the scheduler's own account.
long long task_ns(int pid) {
  long long sum = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(dir.c_str());
  if (!d) return 0;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    sum += atoll(read_file(dir + "/" + e->d_name + "/schedstat").c_str());
  }
  closedir(d);
  return sum;
}

int parent_of(int pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string state;
  int ppid = -1;
  in >> state >> ppid;
  return ppid;
}

// CPU nanoseconds of the server process and its children.
long long server_ns(int pid) {
  long long sum = task_ns(pid);
  DIR *d = opendir("/proc");
  if (!d) return sum;
  while (dirent *e = readdir(d)) {
    int p = atoi(e->d_name);
    if (p > 0 && p != pid && parent_of(p) == pid) sum += task_ns(p);
  }
  closedir(d);
  return sum;
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((unsigned short)port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (sockaddr *)&sa, sizeof sa) != 0) {
    perror("connect");
    exit(1);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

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
  std::atomic<int> phase{0};  // 0 warm-up, 1 timed, 2 stop
  std::vector<long long> counts((size_t)conns, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; i++)
    threads.emplace_back([&, i] {
      connection &c = cs[(size_t)i];
      long long n = 0;
      int seen = 0;
      for (;;) {
        int p = phase.load(std::memory_order_relaxed);
        if (p == 2) break;
        if (p != seen) {
          seen = p;
          n = 0;
        }
        if (send(c.fd, "DATE\r\n", 6, MSG_NOSIGNAL) != 6 || read_line(c.fd, c.buf, sizeof c.buf, &c.have) != '1') {
          fprintf(stderr, "%s: connection failed\n", t.name.c_str());
          exit(1);
        }
        n++;
      }
      counts[(size_t)i] = n;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long long cpu0 = t.pid ? server_ns(t.pid) : 0;
  auto t0 = clock_type::now();
  phase = 1;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  phase = 2;
  auto t1 = clock_type::now();
  long long cpu1 = t.pid ? server_ns(t.pid) : 0;
  for (auto &th : threads) th.join();
  long long total = 0;
  for (long long n : counts) total += n;
  for (auto &c : cs) {
    send(c.fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
    close(c.fd);
  }
  result r;
  double span = std::chrono::duration<double>(t1 - t0).count();
  r.rate = (double)total / span;
  if (t.pid && total > 0) r.cpu_us = (double)(cpu1 - cpu0) / 1000.0 / (double)total;
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  std::string mode = "date";
  std::vector<int> conn_counts{1, 8};
  double seconds = 3;
  int rounds = 3;
  std::vector<target> targets;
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
    } else if (a == "-r" && i + 1 < argc) {
      rounds = atoi(argv[++i]);
    } else if (a.find('=') != std::string::npos) {
      target t;
      t.name = a.substr(0, a.find('='));
      std::string rest = a.substr(a.find('=') + 1);
      t.port = atoi(rest.c_str());
      if (rest.find(':') != std::string::npos) t.pid = atoi(rest.c_str() + rest.find(':') + 1);
      targets.push_back(t);
    } else {
      fprintf(stderr, "usage: bench_nntp_load [-m date] [-c 1,8] [-s seconds] [-r rounds] name=port[:pid] ...\n");
      return 2;
    }
  }
  if (targets.empty() || mode != "date") {
    fprintf(stderr, "usage: bench_nntp_load [-m date] [-c 1,8] [-s seconds] [-r rounds] name=port[:pid] ...\n");
    return 2;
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
