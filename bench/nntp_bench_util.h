// Pieces the NNTP load programs share: a loopback connection (TCP_NODELAY as chosen), sending
// and reading lines on it with a deadline, the CPU time and memory a server's processes (with
// their children) use, the servers named on the command line, the articles' body and the median
// of a few rounds.
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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

extern char **environ;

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

// Proportional set size in KiB of a process and its children: shared pages counted once
// across all of them, as a forking server's memory is fairly weighed.
inline long pss_kib(int pid) {
  auto one = [](int p) {
    std::string r = read_file("/proc/" + std::to_string(p) + "/smaps_rollup");
    size_t at = r.find("\nPss:");
    return at == std::string::npos ? 0L : atol(r.c_str() + at + 5);
  };
  long sum = one(pid);
  DIR *d = opendir("/proc");
  if (!d) return sum;
  while (dirent *e = readdir(d)) {
    int p = atoi(e->d_name);
    if (p > 0 && p != pid && parent_of(p) == pid) sum += one(p);
  }
  closedir(d);
  return sum;
}

// Whether new connections set TCP_NODELAY. The load programs clear it: a plain client leaves
// Nagle on, and a server must not depend on its peer turning it off.
inline bool g_nodelay = true;

// How long a reply may keep a client waiting before the program gives up on the server.
constexpr int k_reply_wait_ms = 60000;

// Waits until fd has input; false when none came within the reply wait.
inline bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int n = poll(&p, 1, k_reply_wait_ms);
    if (n > 0) return true;
    if (n == 0) {
      fprintf(stderr, "no reply within %d ms\n", k_reply_wait_ms);
      return false;
    }
    if (errno != EINTR) return false;
  }
}

// Starts the built server (beside this program) on ini, its output in out. It takes over a
// listener on 127.0.0.1 opened here, the way a service manager hands one down, so a client may
// connect at once and the greeting marks the end of start-up. The pid (-1 when it failed to
// start) and the port.
inline int spawn_server(const std::string &ini, const std::string &out, int *port) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (lfd < 0 || bind(lfd, (sockaddr *)&sa, sizeof sa) != 0 || listen(lfd, SOMAXCONN) != 0) return -1;
  getsockname(lfd, (sockaddr *)&sa, &len);
  *port = ntohs(sa.sin_port);
  std::string env_port = "g_nntp_port=" + std::to_string(lfd);
  std::vector<char *> envp;
  envp.push_back(env_port.data());
  for (char **e = environ; *e; ++e)
    if (strncmp(*e, "g_nntp_port=", 12) != 0) envp.push_back(*e);
  envp.push_back(nullptr);
  std::string prog = program_dir() + "/zarvonews";
  std::string a0 = "zarvonews", a1 = "-ini", a2 = ini, a3 = "-test";
  char *args[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, args, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(lfd);
  return rc == 0 ? (int)pid : -1;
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
  // A whole line is already read: next() returns it without waiting.
  bool ready() const { return buf.find('\n', pos) != std::string::npos; }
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
      if (!wait_readable(fd)) return false;
      ssize_t n = recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) return false;
      buf.append(tmp, (size_t)n);
    }
  }
};

// A connection to 127.0.0.1:port (TCP_NODELAY when g_nodelay); the program ends when it fails.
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
  if (g_nodelay) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A server to measure: "name=port[:pid[+pid...]]" on the command line. Its CPU time and memory
// are those of every process named (and their children): INN serves with several.
struct target {
  std::string name;
  int port = 0;
  int pid = 0;  // the first named, 0 without
  std::vector<int> pids;
};
inline target parse_target(const std::string &arg) {
  target t;
  t.name = arg.substr(0, arg.find('='));
  std::string rest = arg.substr(arg.find('=') + 1);
  t.port = atoi(rest.c_str());
  for (size_t at = rest.find(':'); at != std::string::npos; at = rest.find('+', at + 1))
    if (int p = atoi(rest.c_str() + at + 1); p > 0) t.pids.push_back(p);
  if (!t.pids.empty()) t.pid = t.pids[0];
  return t;
}

inline long long target_ns(const target &t) {
  long long sum = 0;
  for (int p : t.pids) sum += server_ns(p);
  return sum;
}

inline long target_pss_kib(const target &t) {
  long sum = 0;
  for (int p : t.pids) sum += pss_kib(p);
  return sum;
}

// The body every article of a run shares, as it travels: size bytes of CR LF lines, of every
// 16 a line led by '.' and a lone '.', both sent doubled.
inline std::string article_body(size_t size) {
  std::string b;
  for (int n = 0; b.size() < size; n++) {
    if (n % 16 == 8)
      b += "..\r\n";
    else
      b += (n % 16 == 0 ? ".." : "") + std::string("body text of line ") + std::to_string(n) + " of a benchmark article\r\n";
  }
  return b;
}

struct result {
  double rate = 0;     // units per second
  double cpu_us = -1;  // server CPU microseconds per unit (without a pid: -1)
};

// Runs step(i) over and over on threads 0..threads-1 (each a connection of its own), each call
// giving the units it did: a 300 ms warm-up, then seconds timed (or fewer once limit units are
// done, when limit is not 0), the server's CPU read around the timed part.
template <class Step>
result timed_threads(int threads, double seconds, const target &t, Step step, long long limit = 0) {
  std::atomic<int> phase{0};  // 0 warm-up, 1 timed, 2 stop
  std::vector<long long> counts((size_t)threads, 0);
  std::atomic<long long> timed{0};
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
        long long did = step(i);
        n += did;
        if (seen == 1) timed.fetch_add(did, std::memory_order_relaxed);
      }
      counts[(size_t)i] = n;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long long cpu0 = target_ns(t);
  auto t0 = std::chrono::steady_clock::now();
  auto end = t0 + std::chrono::duration<double>(seconds);
  phase = 1;
  while (std::chrono::steady_clock::now() < end && (limit == 0 || timed.load() < limit))
    std::this_thread::sleep_for(std::chrono::milliseconds(limit ? 2 : 50));
  phase = 2;
  auto t1 = std::chrono::steady_clock::now();
  long long cpu1 = target_ns(t);
  for (auto &th : pool) th.join();
  long long total = 0;
  for (long long n : counts) total += n;
  result r;
  r.rate = (double)total / std::chrono::duration<double>(t1 - t0).count();
  if (t.pid && total > 0) r.cpu_us = (double)(cpu1 - cpu0) / 1000.0 / (double)total;
  return r;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace nntp_bench
