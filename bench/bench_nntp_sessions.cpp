// Many concurrent NNTP sessions against the built server: 1000 clients connect, each reads its
// greeting and asks DATE; the greeting and DATE latencies and the server's resident memory with
// all sessions idle are reported. Run from the build folder that holds zarvonews (scripts/bench).
//
//   bench_nntp_sessions [sessions] [pace_us] [window]
//
// Four rounds, each ending with all its sessions open at once: the first opens every connection
// at once on a fresh server (a cold burst: later greetings queue behind the accepts and thread
// starts before them); the second is the same burst once the first round's threads wait as
// spares; the third paces the connections pace_us microseconds apart (default 1000); the fourth
// keeps at most window connections (default 8) waiting for their greeting, as clients that
// connect as fast as they are served.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/nntp_bench_util.h"


namespace {

using clock_type = std::chrono::steady_clock;

double ms_between(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using nntp_bench::program_dir;

int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

// Resident memory of a process in KiB, from /proc.
long rss_kib(pid_t pid) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

// CPU milliseconds (user + system) of one thread of a process (tid 0: the whole process), from
// /proc.
double thread_cpu_ms(pid_t pid, pid_t tid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) +
                               (tid ? "/task/" + std::to_string(tid) : std::string()) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = strtoull(field.c_str(), nullptr, 10);
  }
  return (double)(utime + stime) * 1000.0 / (double)sysconf(_SC_CLK_TCK);
}

int thread_count(pid_t pid) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("Threads:");
  return at == std::string::npos ? -1 : atoi(status.c_str() + at + 8);
}

struct session {
  int fd = -1;
  int state = 0;  // 0 not opened, 1 waiting for greeting, 2 greeted, 3 waiting for DATE, 4 done, -1 failed
  clock_type::time_point opened, greeted, date_sent, dated;
  std::string buf;
};

bool take_line(session &s, std::string *line) {
  size_t lf = s.buf.find("\r\n");
  if (lf == std::string::npos) return false;
  *line = s.buf.substr(0, lf);
  s.buf.erase(0, lf + 2);
  return true;
}

void fail(session &s) {
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
  s.state = -1;
}

// Reads what is there; false when the connection ended or failed.
bool pull(session &s) {
  char tmp[4096];
  for (;;) {
    ssize_t n = recv(s.fd, tmp, sizeof tmp, 0);
    if (n > 0) {
      s.buf.append(tmp, (size_t)n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = (size_t)(p / 100.0 * (double)(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct round_result {
  int served = 0, failed = 0;
  std::vector<double> greet_ms, date_ms;
  double open_span_ms = 0;
};

// Opens n sessions pace_us apart (0: all at once), with at most window (0: any number) waiting for
// their greeting, and waits for every greeting; the sessions stay open, idle, in out.
round_result open_sessions(int port, int n, int pace_us, int window, std::vector<session> &out) {
  round_result r;
  out.assign((size_t)n, session{});
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((unsigned short)port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto start = clock_type::now();
  auto deadline = start + std::chrono::seconds(60);
  int next = 0, pending = 0;
  std::vector<pollfd> pfd;
  std::vector<int> idx;
  while ((next < n || pending > 0) && clock_type::now() < deadline) {
    auto now = clock_type::now();
    while (next < n && (window == 0 || pending < window) &&
           (pace_us == 0 || now >= start + std::chrono::microseconds((long long)pace_us * next))) {
      session &s = out[(size_t)next++];
      s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      s.opened = clock_type::now();
      if (s.fd < 0 || (connect(s.fd, (sockaddr *)&sa, sizeof sa) != 0 && errno != EINPROGRESS)) {
        fail(s);
        continue;
      }
      s.state = 1;
      pending++;
    }
    if (next == n && r.open_span_ms == 0) r.open_span_ms = ms_between(start, clock_type::now());
    pfd.clear();
    idx.clear();
    for (int i = 0; i < next; i++)
      if (out[(size_t)i].state == 1) {
        pfd.push_back(pollfd{out[(size_t)i].fd, POLLIN, 0});
        idx.push_back(i);
      }
    int wait = (next < n && pace_us > 0 && (window == 0 || pending < window)) ? 0 : 5;
    if (pfd.empty()) {
      if (next < n) std::this_thread::sleep_for(std::chrono::microseconds(pace_us > 0 ? pace_us / 4 + 1 : 100));
      continue;
    }
    if (poll(pfd.data(), pfd.size(), wait) <= 0) continue;
    for (size_t k = 0; k < pfd.size(); k++) {
      if (!pfd[k].revents) continue;
      session &s = out[(size_t)idx[k]];
      bool alive = pull(s);
      std::string line;
      if (take_line(s, &line)) {
        pending--;
        if (line.rfind("200 ", 0) == 0 || line.rfind("201 ", 0) == 0) {
          s.greeted = clock_type::now();
          s.state = 2;
          r.greet_ms.push_back(ms_between(s.opened, s.greeted));
        } else {
          fprintf(stderr, "unexpected greeting: %s\n", line.c_str());
          fail(s);
        }
      } else if (!alive) {
        pending--;
        fail(s);
      }
    }
  }
  for (auto &s : out) {
    if (s.state == 2) r.served++;
    else r.failed++;
  }
  return r;
}

// Every greeted session asks DATE at once; waits for the answers.
void ask_date(std::vector<session> &sessions, round_result &r) {
  for (auto &s : sessions) {
    if (s.state != 2) continue;
    s.date_sent = clock_type::now();
    if (send(s.fd, "DATE\r\n", 6, MSG_NOSIGNAL) != 6) {
      fail(s);
      continue;
    }
    s.state = 3;
  }
  auto deadline = clock_type::now() + std::chrono::seconds(60);
  std::vector<pollfd> pfd;
  std::vector<session *> who;
  for (;;) {
    pfd.clear();
    who.clear();
    for (auto &s : sessions)
      if (s.state == 3) {
        pfd.push_back(pollfd{s.fd, POLLIN, 0});
        who.push_back(&s);
      }
    if (pfd.empty() || clock_type::now() > deadline) break;
    if (poll(pfd.data(), pfd.size(), 100) <= 0) continue;
    for (size_t k = 0; k < pfd.size(); k++) {
      if (!pfd[k].revents) continue;
      session &s = *who[k];
      bool alive = pull(s);
      std::string line;
      if (take_line(s, &line)) {
        if (line.rfind("111 ", 0) == 0) {
          s.dated = clock_type::now();
          s.state = 4;
          r.date_ms.push_back(ms_between(s.date_sent, s.dated));
        } else {
          fprintf(stderr, "unexpected DATE reply: %s\n", line.c_str());
          fail(s);
        }
      } else if (!alive) {
        fail(s);
      }
    }
  }
  r.served = 0;
  for (auto &s : sessions)
    if (s.state == 4) r.served++;
}

void quit_all(std::vector<session> &sessions) {
  for (auto &s : sessions) {
    if (s.fd < 0) continue;
    send(s.fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
  }
  // Wait for the server to close each one, so the next round starts from an empty table.
  auto deadline = clock_type::now() + std::chrono::seconds(30);
  for (auto &s : sessions) {
    if (s.fd < 0) continue;
    int fl = fcntl(s.fd, F_GETFL);
    fcntl(s.fd, F_SETFL, fl & ~O_NONBLOCK);
    timeval tv{1, 0};
    setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char tmp[512];
    while (clock_type::now() < deadline && recv(s.fd, tmp, sizeof tmp, 0) > 0) {
    }
    close(s.fd);
    s.fd = -1;
  }
}

void report(const char *name, int n, const round_result &r) {
  printf("%-6s sessions=%d served=%d failed=%d opened in %.1f ms\n", name, n, r.served, r.failed, r.open_span_ms);
  printf("%-6s greeting latency ms: p50=%.2f p95=%.2f p99=%.2f max=%.2f\n", name, percentile(r.greet_ms, 50),
         percentile(r.greet_ms, 95), percentile(r.greet_ms, 99), percentile(r.greet_ms, 100));
  printf("%-6s DATE latency ms (all at once): p50=%.2f p99=%.2f max=%.2f\n", name, percentile(r.date_ms, 50),
         percentile(r.date_ms, 99), percentile(r.date_ms, 100));
}

}  // namespace

int main(int argc, char **argv) {
  int n = argc > 1 ? atoi(argv[1]) : 1000;
  int pace_us = argc > 2 ? atoi(argv[2]) : 1000;
  int window = argc > 3 ? atoi(argv[3]) : 8;
  if (window < 1) window = 8;
  if (n < 1) n = 1000;

  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  signal(SIGPIPE, SIG_IGN);

  std::string prog = program_dir() + "/zarvonews";
  if (access(prog.c_str(), X_OK) != 0) {
    fprintf(stderr, "zarvonews not found beside the benchmark (%s)\n", prog.c_str());
    return 1;
  }
  char tmpl[] = "/tmp/bench_nntp_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string home = tmpl;
  std::string ini = home + "/zarvonews.ini";
  {
    std::ofstream f(ini);
    f << "global_settings\n\tg_home \"" << home << "\"\n\tg_work_path \"" << home << "/work\"\n\tg_index_path \""
      << home << "/idx\"\n\tg_news_max_sessions " << (2 * n + 10)
      << "\n\tg_nntp_secure_port \"disabled\"\n\tg_manager_port \"disabled\"\n\tg_manager_secure_port \"disabled\"\n"
         "\tg_lumbrin_port \"disabled\"\n\tg_lumbrin_secure_port \"disabled\"\n\tg_hide_port \"disabled\"\n"
         "vdomain name=\"localhost\"\n\tusergroup name=notloggedin ip=127.0.0.1 groups=* post=*\n";
  }

  std::string out = home + "/out.txt";
  int port = 0;
  pid_t pid = nntp_bench::spawn_server(ini, out, &port);
  if (pid < 0) return 1;

  auto ready_by = clock_type::now() + std::chrono::seconds(30);
  while (read_file(out).find("news run starting\n") == std::string::npos && clock_type::now() < ready_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  long rss_start = rss_kib(pid);

  std::vector<session> sessions;
  // The accept loop runs on the server's first thread.
  double accept_cpu_before = thread_cpu_ms(pid, pid);
  auto burst_start = clock_type::now();
  round_result burst = open_sessions(port, n, 0, 0, sessions);
  double burst_wall = ms_between(burst_start, clock_type::now());
  double accept_cpu_burst = thread_cpu_ms(pid, pid) - accept_cpu_before;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long rss_idle = rss_kib(pid);
  int threads_idle = thread_count(pid);
  ask_date(sessions, burst);
  quit_all(sessions);

  // The same burst again, now that the server has spare threads from the first.
  accept_cpu_before = thread_cpu_ms(pid, pid);
  double server_cpu_before = thread_cpu_ms(pid, 0);
  auto warm_start = clock_type::now();
  round_result warm = open_sessions(port, n, 0, 0, sessions);
  double warm_wall = ms_between(warm_start, clock_type::now());
  double accept_cpu_warm = thread_cpu_ms(pid, pid) - accept_cpu_before;
  ask_date(sessions, warm);
  quit_all(sessions);
  double server_cpu_warm = thread_cpu_ms(pid, 0) - server_cpu_before;

  round_result paced = open_sessions(port, n, pace_us, 0, sessions);
  ask_date(sessions, paced);
  quit_all(sessions);

  round_result windowed = open_sessions(port, n, 0, window, sessions);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long rss_idle2 = rss_kib(pid);
  ask_date(sessions, windowed);
  quit_all(sessions);

  printf("bench_nntp_sessions: %d sessions on loopback, release server\n", n);
  report("burst", n, burst);
  report("warm", n, warm);
  report("paced", n, paced);
  report("window", n, windowed);
  printf("accept thread CPU: cold burst %.0f ms of %.0f ms, warm burst %.0f ms of %.0f ms\n", accept_cpu_burst,
         burst_wall, accept_cpu_warm, warm_wall);
  printf("server CPU per session in the warm round (greeting, DATE, QUIT): %.0f us\n",
         server_cpu_warm * 1000.0 / n);
  printf("server RSS: %.1f MiB at start, %.1f MiB with %d idle sessions (%d threads), %.1f MiB in the last round\n",
         rss_start / 1024.0, rss_idle / 1024.0, burst.served, threads_idle, rss_idle2 / 1024.0);

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  printf("server stop: %s\n", clean ? "clean" : "NOT clean");
  nftw(home.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return (burst.served == n && warm.served == n && paced.served == n && windowed.served == n && clean) ? 0 : 1;
}
