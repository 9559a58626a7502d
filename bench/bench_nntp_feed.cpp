// NNTP intake load program: peers streaming (CHECK and TAKETHIS with a window of articles in
// flight), offering by IHAVE, or readers posting, against several servers in one run, round by
// round in turn; and a sink that answers as a server that wants everything.
//
//   bench_nntp_feed [-m stream|ihave|post] [-c 1,4] [-z 2000] [-w 32] [-s seconds] [-r rounds]
//                   [-g group] name=port[:pid] ...
//   bench_nntp_feed -m sink -p port
//
// Articles carry a line led by '.' every 16 lines. Ids are new in every run. With a pid the
// server's CPU time per article is read from /proc/<pid>/task/*/schedstat.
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
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/nntp_bench_util.h"

namespace {

using steady = std::chrono::steady_clock;

struct server {
  std::string name;
  int port = 0;
  int pid = 0;
};

struct options {
  std::string mode = "stream";
  std::vector<int> conns{1, 4};
  size_t size = 2000;
  int window = 32;
  double seconds = 3;
  int rounds = 2;
  std::string group = "bench.feed";
  int sink_port = 0;
};

using nntp_bench::line_reader;
using nntp_bench::send_all;

// The body shared by every article of a run: size bytes, every 16th line led by '.' (sent
// doubled, as on the wire).
std::string make_body(size_t size) {
  std::string b;
  for (int n = 0; b.size() < size; n++) b += (n % 16 == 0 ? ".." : "") + std::string("body text of line ") + std::to_string(n) + " of a benchmark article\r\n";
  return b;
}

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

// One streaming peer: up to window articles in flight, each offered by CHECK and sent by
// TAKETHIS at once (no wait for the 238), as a peer does that knows most articles are new.
void stream_conn(const server &s, const options &o, const std::string &tag, int conn, const std::string &body,
                 steady::time_point end, tally *t) {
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
      if (steady::now() >= end) go = false;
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

// One peer offering by IHAVE, or one reader posting: one article at a time.
void single_conn(const server &s, const options &o, const std::string &tag, int conn, const std::string &body,
                 steady::time_point end, tally *t) {
  int fd = nntp_bench::connect_to(s.port);
  line_reader r(fd);
  std::string line;
  r.next(&line);
  bool post = o.mode == "post";
  for (long long n = 0; steady::now() < end; n++) {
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
  std::string tag = std::to_string((long long)time(nullptr)) + "." + s.name + "." + std::to_string(round) + "." +
                    std::to_string(conns);
  long long cpu0 = (s.pid > 0 ? nntp_bench::task_ns(s.pid) : 0);
  auto start = steady::now();
  auto end = start + std::chrono::milliseconds((long long)(o.seconds * 1000));
  std::vector<std::thread> ts;
  for (int c = 0; c < conns; c++)
    ts.emplace_back([&, c] {
      if (o.mode == "stream")
        stream_conn(s, o, tag, c, body, end, &t);
      else
        single_conn(s, o, tag, c, body, end, &t);
    });
  for (auto &th : ts) th.join();
  double secs = std::chrono::duration<double>(steady::now() - start).count();
  measure m;
  m.rate = (double)t.ok.load() / secs;
  m.mbps = m.rate * (double)body.size() / 1e6;
  m.refused = t.refused.load();
  if (s.pid > 0 && t.ok.load() > 0) m.cpu_us = (double)(nntp_bench::task_ns(s.pid) - cpu0) / 1000.0 / (double)t.ok.load();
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
          "usage: bench_nntp_feed [-m stream|ihave|post] [-c 1,4] [-z bytes] [-w window] [-s seconds] [-r rounds] "
          "[-g group] name=port[:pid] ...\n       bench_nntp_feed -m sink -p port\n");
  exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  std::vector<server> servers;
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
    else if (a == "-r" && more) o.rounds = atoi(argv[++i]);
    else if (a == "-g" && more) o.group = argv[++i];
    else if (a == "-p" && more) o.sink_port = atoi(argv[++i]);
    else if (a.find('=') != std::string::npos) {
      server s;
      s.name = a.substr(0, a.find('='));
      std::string rest = a.substr(a.find('=') + 1);
      s.port = atoi(rest.c_str());
      if (rest.find(':') != std::string::npos) s.pid = atoi(rest.c_str() + rest.find(':') + 1);
      servers.push_back(s);
    } else usage();
  }
  if (o.mode == "sink") return o.sink_port > 0 ? sink(o.sink_port) : (usage(), 2);
  if (servers.empty() || (o.mode != "stream" && o.mode != "ihave" && o.mode != "post")) usage();
  std::string body = make_body(o.size);
  printf("mode %s, article body %zu bytes, window %d, %g s a measurement, %d rounds\n", o.mode.c_str(), body.size(),
         o.window, o.seconds, o.rounds);
  for (int conns : o.conns) {
    std::vector<measure> best(servers.size());
    for (int round = 0; round < o.rounds; round++)
      for (size_t i = 0; i < servers.size(); i++) {
        measure m = run(servers[i], o, conns, body, round);
        if (m.rate > best[i].rate) best[i] = m;
      }
    for (size_t i = 0; i < servers.size(); i++) {
      printf("%-10s %2d conn: %10.0f art/s %8.1f MB/s", servers[i].name.c_str(), conns, best[i].rate, best[i].mbps);
      if (best[i].cpu_us >= 0) printf("  %7.1f us CPU/art", best[i].cpu_us);
      if (best[i].refused) printf("  (%lld refused)", best[i].refused);
      if (i > 0 && best[i].rate > 0) printf("  %s/%s %.2fx", servers[0].name.c_str(), servers[i].name.c_str(), best[0].rate / best[i].rate);
      printf("\n");
    }
  }
  return 0;
}
