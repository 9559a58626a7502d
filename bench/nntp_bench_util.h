// Pieces the NNTP load programs share: a loopback connection with TCP_NODELAY, sending and
// reading lines on it, the CPU time a server process (with its children) has used, the servers
// named on the command line and the median of a few rounds.
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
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

namespace nntp_bench {

inline std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Nanoseconds every thread of a process has run, from the scheduler's own account.
inline long long task_ns(int pid) {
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

inline int parent_of(int pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string state;
  int ppid = -1;
  in >> state >> ppid;
  return ppid;
}

// CPU nanoseconds of the server process and its children (a forking server serves each
// connection in a child).
inline long long server_ns(int pid) {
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

// The folder of the running program, where the other built programs lie.
inline std::string program_dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  std::string p(buf);
  return p.substr(0, p.rfind('/'));
}

// Sends all of text; false when the connection failed.
inline bool send_all(int fd, const std::string &text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

// Buffered reply lines of one connection.
struct line_reader {
  explicit line_reader(int f) : fd(f) {}
  int fd;
  std::string buf;
  size_t pos = 0;
  // The next line without its end; false when the connection ended.
  bool next(std::string *line) {
    for (;;) {
      size_t lf = buf.find('\n', pos);
      if (lf != std::string::npos) {
        *line = buf.substr(pos, lf - pos);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        pos = lf + 1;
        if (pos > 65536) {
          buf.erase(0, pos);
          pos = 0;
        }
        return true;
      }
      char tmp[65536];
      ssize_t n = recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, (size_t)n);
    }
  }
};

// A connection to 127.0.0.1:port with TCP_NODELAY; the program ends when it fails.
inline int connect_to(int port) {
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

// A server to measure: "name=port[:pid]" on the command line.
struct target {
  std::string name;
  int port = 0;
  int pid = 0;
};
inline target parse_target(const std::string &arg) {
  target t;
  t.name = arg.substr(0, arg.find('='));
  std::string rest = arg.substr(arg.find('=') + 1);
  t.port = atoi(rest.c_str());
  if (rest.find(':') != std::string::npos) t.pid = atoi(rest.c_str() + rest.find(':') + 1);
  return t;
}

struct result {
  double rate = 0;     // units per second
  double cpu_us = -1;  // server CPU microseconds per unit (without a pid: -1)
};

// Runs step(i) over and over on threads 0..threads-1 (each a connection of its own), each call
// giving the units it did: a 300 ms warm-up, then seconds timed, the server's CPU read around
// the timed part.
template <class Step>
result timed_threads(int threads, double seconds, int pid, Step step) {
  std::atomic<int> phase{0};  // 0 warm-up, 1 timed, 2 stop
  std::vector<long long> counts((size_t)threads, 0);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; i++)
    pool.emplace_back([&, i] {
      long long n = 0;
      int seen = 0;
      for (;;) {
        int p = phase.load(std::memory_order_relaxed);
        if (p == 2) break;
        if (p != seen) {
          seen = p;
          n = 0;
        }
        n += step(i);
      }
      counts[(size_t)i] = n;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long long cpu0 = pid ? server_ns(pid) : 0;
  auto t0 = std::chrono::steady_clock::now();
  phase = 1;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  phase = 2;
  auto t1 = std::chrono::steady_clock::now();
  long long cpu1 = pid ? server_ns(pid) : 0;
  for (auto &th : pool) th.join();
  long long total = 0;
  for (long long n : counts) total += n;
  result r;
  r.rate = (double)total / std::chrono::duration<double>(t1 - t0).count();
  if (pid && total > 0) r.cpu_us = (double)(cpu1 - cpu0) / 1000.0 / (double)total;
  return r;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace nntp_bench
