// NNTP intake load program: peers streaming (CHECK and TAKETHIS with a window of articles in
// flight; with -m check each article only once its CHECK was answered 238), offering by IHAVE,
// or readers posting, against several servers in one run, round by round in turn; and a sink
// that answers as a server that wants everything.
//
//   bench_nntp_feed [-m stream|check|ihave|post] [-c 1,4] [-z 2000] [-w 32] [-s seconds] [-a articles]
//                   [-r rounds] [-g group] [-n] name=port[:pid[+pid]] ...
//   bench_nntp_feed -m sink -p port
//
// A thread per connection, Nagle left on (-n sets TCP_NODELAY). A measurement lasts seconds, or
// until -a articles (over all connections) are answered. Of every 16 body lines one is led by
// '.' and one is a lone '.'. Ids are new in every run. With pids the servers' CPU time per
// article is read from /proc (the processes, their threads and children). The median of the
// rounds is shown, and the first server's rate over each other's.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/nntp_bench_util.h"

namespace {

using nntp_bench::line_reader;
using nntp_bench::send_all;
using steady = std::chrono::steady_clock;

using server = nntp_bench::target;

struct options {
  std::string mode = "stream";
  std::vector<int> conns{1, 4};
  size_t size = 2000;
  int window = 32;
  double seconds = 3;
  long long articles = 0;  // per measurement over all connections, 0: as many as seconds allow
  int rounds = 3;
  std::string group = "bench.feed";
  int sink_port = 0;
};


std::string head(const std::string &id, const std::string &group) {
  return "Path: bench!not-for-mail\r\nFrom: bench@example.com\r\nNewsgroups: " + group + "\r\nSubject: bench " + id +
         "\r\nMessage-ID: " + id + "\r\nDate: Mon, 14 Dec 2026 20:00:00 +0000\r\n\r\n";
}

struct tally {
  std::atomic<long long> ok{0}, refused{0};
};

std::string id_of(const std::string &tag, int conn, long long n) {
  return "<" + tag + "." + std::to_string(conn) + "." + std::to_string(n) + "@bench>";
}

// The articles connection conn of conns sends: an even share of o.articles, or no end.
long long quota(const options &o, int conn, int conns) {
  if (o.articles <= 0) return -1;
  return o.articles / conns + (conn < o.articles % conns ? 1 : 0);
}

// One streaming peer: up to window articles in flight, each offered by CHECK and sent by
// TAKETHIS at once (no wait for the 238), as a peer does that knows most articles are new.
void stream_conn(const server &s, const options &o, const std::string &tag, int conn, long long limit,
                 const std::string &body, steady::time_point end, tally *t) {
  int fd = nntp_bench::connect_to(s.port);
  line_reader r(fd);
  std::string line;
  r.next(&line);
  send_all(fd, "MODE STREAM\r\n");
  r.next(&line);
  long long sent = 0, answered = 0;
  std::string burst;
  bool go = true;
  while (go || answered < sent) {
    burst.clear();
    while (go && sent - answered < o.window) {
      std::string id = id_of(tag, conn, sent++);
      burst += "CHECK " + id + "\r\nTAKETHIS " + id + "\r\n" + head(id, o.group) + body + ".\r\n";
      if (steady::now() >= end || sent == limit) go = false;
    }
    if (!burst.empty() && !send_all(fd, burst)) break;
    // Two replies an article: the CHECK's and the TAKETHIS's.
    if (!r.next(&line) || !r.next(&line)) break;
    answered++;
    if (line.compare(0, 3, "239") == 0) t->ok++;
    else t->refused++;
  }
  send_all(fd, "QUIT\r\n");
  close(fd);
}

// A streaming peer that sends an article only once its CHECK was answered 238: up to window
// commands in flight; the replies read at once are answered in one burst.
void check_conn(const server &s, const options &o, const std::string &tag, int conn, long long limit,
                const std::string &body, steady::time_point end, tally *t) {
  int fd = nntp_bench::connect_to(s.port);
  line_reader r(fd);
  std::string line;
  r.next(&line);
  send_all(fd, "MODE STREAM\r\n");
  r.next(&line);
  std::deque<std::pair<bool, std::string>> waiting;  // (a TAKETHIS's, id), in the order sent
  long long sent = 0;
  bool go = true;
  std::string burst;
  auto offer = [&] {
    while (go && (long long)waiting.size() < o.window) {
      std::string id = id_of(tag, conn, sent++);
      burst += "CHECK " + id + "\r\n";
      waiting.emplace_back(false, id);
      if (steady::now() >= end || sent == limit) go = false;
    }
  };
  offer();
  while (!waiting.empty()) {
    if (!burst.empty() && !send_all(fd, burst)) break;
    burst.clear();
    do {
      if (!r.next(&line)) {
        waiting.clear();
        break;
      }
      auto [taken, id] = waiting.front();
      waiting.pop_front();
      if (taken) {
        if (line.compare(0, 3, "239") == 0) t->ok++;
        else t->refused++;
      } else if (line.compare(0, 3, "238") == 0) {
        burst += "TAKETHIS " + id + "\r\n" + head(id, o.group) + body + ".\r\n";
        waiting.emplace_back(true, id);
      } else {
        t->refused++;
      }
    } while (r.ready() && !waiting.empty());
    offer();
  }
  send_all(fd, "QUIT\r\n");
  close(fd);
}

// One peer offering by IHAVE, or one reader posting: one article at a time.
void single_conn(const server &s, const options &o, const std::string &tag, int conn, long long limit,
                 const std::string &body, steady::time_point end, tally *t) {
  int fd = nntp_bench::connect_to(s.port);
  line_reader r(fd);
  std::string line;
  r.next(&line);
  bool post = o.mode == "post";
  for (long long n = 0; n != limit && steady::now() < end; n++) {
    std::string id = id_of(tag, conn, n);
    if (!send_all(fd, post ? "POST\r\n" : "IHAVE " + id + "\r\n") || !r.next(&line)) break;
    if (line.compare(0, 3, post ? "340" : "335") != 0) {
      t->refused++;
      continue;
    }
    if (!send_all(fd, head(id, o.group) + body + ".\r\n") || !r.next(&line)) break;
    if (line.compare(0, 3, post ? "240" : "235") == 0) t->ok++;
    else t->refused++;
  }
  send_all(fd, "QUIT\r\n");
  close(fd);
}

struct measure {
  double rate = 0, mbps = 0, cpu_us = -1;
  long long refused = 0;
};

measure run(const server &s, const options &o, int conns, const std::string &body, int round) {
  tally t;
  // The process id too: two runs started in one second offer ids of their own.
  std::string tag = std::to_string((long long)time(nullptr)) + "." + std::to_string((long long)getpid()) + "." + s.name +
                    "." + std::to_string(round) + "." + std::to_string(conns);
  long long cpu0 = nntp_bench::target_ns(s);
  auto start = steady::now();
  auto end = start + std::chrono::milliseconds((long long)(o.seconds * 1000));
  std::vector<std::thread> ts;
  for (int c = 0; c < conns; c++)
    ts.emplace_back([&, c] {
      if (o.mode == "stream")
        stream_conn(s, o, tag, c, quota(o, c, conns), body, end, &t);
      else if (o.mode == "check")
        check_conn(s, o, tag, c, quota(o, c, conns), body, end, &t);
      else
        single_conn(s, o, tag, c, quota(o, c, conns), body, end, &t);
    });
  for (auto &th : ts) th.join();
  double secs = std::chrono::duration<double>(steady::now() - start).count();
  measure m;
  m.rate = (double)t.ok.load() / secs;
  m.mbps = m.rate * (double)body.size() / 1e6;
  m.refused = t.refused.load();
  if (s.pid > 0 && t.ok.load() > 0) m.cpu_us = (double)(nntp_bench::target_ns(s) - cpu0) / 1000.0 / (double)t.ok.load();
  return m;
}

// ---- Sink: a server that wants every article ----

void sink_conn(int fd) {
  send_all(fd, "200 sink ready\r\n");
  std::string buf, out;
  size_t pos = 0;
  bool in_article = false;
  char tmp[262144];
  for (;;) {
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    buf.append(tmp, (size_t)n);
    for (;;) {
      size_t lf = buf.find('\n', pos);
      if (lf == std::string::npos) break;
      std::string line = buf.substr(pos, lf - pos);
      pos = lf + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (in_article) {
        if (line == ".") {
          in_article = false;
          out += "239 ok\r\n";
        }
        continue;
      }
      std::string verb = line.substr(0, line.find(' '));
      for (char &c : verb) c = (char)toupper((unsigned char)c);
      std::string id = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
      if (verb == "CHECK") out += "238 " + id + "\r\n";
      else if (verb == "TAKETHIS") in_article = true;
      else if (verb == "MODE") out += "203 StreamOK\r\n";
      else if (verb == "QUIT") {
        send_all(fd, out + "205 bye\r\n");
        close(fd);
        return;
      } else out += "500 what\r\n";
    }
    buf.erase(0, pos);
    pos = 0;
    // Replies leave once no more input waits, as a streaming server sends them.
    if (!out.empty()) {
      char peek;
      if (recv(fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
        send_all(fd, out);
        out.clear();
      }
    }
  }
  close(fd);
}

int sink(int port) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((unsigned short)port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(l, (sockaddr *)&sa, sizeof sa) != 0 || listen(l, 64) != 0) {
    perror("sink");
    return 1;
  }
  for (;;) {
    int fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(sink_conn, fd).detach();
  }
}

void usage() {
  fprintf(stderr,
          "usage: bench_nntp_feed [-m stream|check|ihave|post] [-c 1,4] [-z bytes] [-w window] [-s seconds] [-a articles] "
          "[-r rounds] [-g group] [-n] name=port[:pid[+pid]] ...\n       bench_nntp_feed -m sink -p port\n");
  exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  std::vector<server> servers;
  nntp_bench::g_nodelay = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    bool more = i + 1 < argc;
    if (a == "-m" && more) o.mode = argv[++i];
    else if (a == "-c" && more) {
      o.conns.clear();
      std::stringstream ss(argv[++i]);
      for (std::string n; std::getline(ss, n, ',');) o.conns.push_back(atoi(n.c_str()));
    } else if (a == "-z" && more) o.size = (size_t)atol(argv[++i]);
    else if (a == "-w" && more) o.window = atoi(argv[++i]);
    else if (a == "-s" && more) o.seconds = atof(argv[++i]);
    else if (a == "-a" && more) o.articles = atoll(argv[++i]);
    else if (a == "-n") nntp_bench::g_nodelay = true;
    else if (a == "-r" && more) o.rounds = atoi(argv[++i]);
    else if (a == "-g" && more) o.group = argv[++i];
    else if (a == "-p" && more) o.sink_port = atoi(argv[++i]);
    else if (a.find('=') != std::string::npos) servers.push_back(nntp_bench::parse_target(a));
    else usage();
  }
  if (o.mode == "sink") return o.sink_port > 0 ? sink(o.sink_port) : (usage(), 2);
  if (servers.empty() || (o.mode != "stream" && o.mode != "check" && o.mode != "ihave" && o.mode != "post")) usage();
  std::string body = nntp_bench::article_body(o.size);
  printf("mode %s, article body %zu bytes, window %d, %g s or %lld articles a measurement, %d rounds, TCP_NODELAY %s\n",
         o.mode.c_str(), body.size(), o.window, o.seconds, o.articles, o.rounds, nntp_bench::g_nodelay ? "on" : "off");
  for (int conns : o.conns) {
    std::vector<std::vector<double>> rates(servers.size()), mbps(servers.size()), cpus(servers.size());
    std::vector<long long> refused(servers.size(), 0);
    for (int round = 0; round < o.rounds; round++)
      for (size_t i = 0; i < servers.size(); i++) {
        measure m = run(servers[i], o, conns, body, round);
        rates[i].push_back(m.rate);
        mbps[i].push_back(m.mbps);
        if (m.cpu_us >= 0) cpus[i].push_back(m.cpu_us);
        refused[i] += m.refused;
        printf("  round %d %-10s %2d conn: %10.0f art/s\n", round + 1, servers[i].name.c_str(), conns, m.rate);
        fflush(stdout);
      }
    using nntp_bench::median;
    for (size_t i = 0; i < servers.size(); i++) {
      printf("%-10s %2d conn: median %10.0f art/s %8.1f MB/s", servers[i].name.c_str(), conns, median(rates[i]),
             median(mbps[i]));
      if (!cpus[i].empty()) printf("  %7.1f us CPU/art", median(cpus[i]));
      if (refused[i]) printf("  (%lld refused)", refused[i]);
      if (i > 0 && median(rates[i]) > 0)
        printf("  %s/%s %.2fx", servers[0].name.c_str(), servers[i].name.c_str(), median(rates[0]) / median(rates[i]));
      printf("\n");
    }
  }
  return 0;
}
