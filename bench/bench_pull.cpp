// Pull benchmark client (scripts/bench-pull runs it against INN and this server):
//
//   bench_pull feed PORT GROUP COUNT BYTES   stream COUNT articles of about BYTES into a server
//   bench_pull read PORT GROUP               a bare pipelined XOVER + ARTICLE read of the group
//   bench_pull wait PORT GROUP COUNT         GROUP until the group holds COUNT articles: the time
//                                            from the first reply that names the group (which
//                                            a reader's XOVER follows)
//   bench_pull body PORT UPSTREAM GROUP N    BODY of N head-only articles here, and of the same
//                                            message-ids straight from the upstream: p50 of each
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/nntp_bench_util.h"

namespace {

using steady = std::chrono::steady_clock;

// A buffered line reader over a socket.
struct conn {
  int fd = -1;
  std::string buf;
  size_t at = 0;
  explicit conn(int port) : fd(nntp_bench::connect_to(port)) { line(); }
  ~conn() { close(fd); }
  void send(const std::string &s) {
    for (size_t done = 0; done < s.size();) {
      ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
        fprintf(stderr, "send failed\n");
        exit(1);
      }
      done += (size_t)n;
    }
  }
  std::string line() {
    for (;;) {
      size_t lf = buf.find('\n', at);
      if (lf != std::string::npos) {
        std::string l = buf.substr(at, lf - at);
        at = lf + 1;
        if (at > 1 << 20) {
          buf.erase(0, at);
          at = 0;
        }
        if (!l.empty() && l.back() == '\r') l.pop_back();
        return l;
      }
      char tmp[65536];
      ssize_t n = recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) {
        fprintf(stderr, "connection closed\n");
        exit(1);
      }
      buf.append(tmp, (size_t)n);
    }
  }
  // The lines of a multi-line reply up to its end line; the bytes read.
  long long text(std::vector<std::string> *lines = nullptr) {
    long long bytes = 0;
    for (;;) {
      std::string l = line();
      if (l == ".") return bytes;
      bytes += (long long)l.size() + 2;
      if (lines) lines->push_back(l);
    }
  }
  std::string ask(const std::string &command) {
    send(command + "\r\n");
    return line();
  }
};

double since(steady::time_point t0) { return std::chrono::duration<double>(steady::now() - t0).count(); }

int feed(int port, const std::string &group, int count, int bytes) {
  conn c(port);
  if (c.ask("MODE STREAM").rfind("203", 0) != 0) return 1;
  std::string body;
  for (int i = 0; (int)body.size() < bytes; i++) {
    if (i % 16 == 7) body += "..";
    body += "bench line " + std::to_string(i) + " of a pulled article body\r\n";
  }
  long stamp = (long)time(nullptr);
  int sent = 0, answered = 0, taken = 0;
  const int window = 64;
  while (answered < count) {
    std::string batch;
    while (sent < count && sent - answered < window) {
      std::string mid = "<p" + std::to_string(sent) + "." + std::to_string(stamp) + "@bench.pull>";
      batch += "TAKETHIS " + mid + "\r\nPath: bench!not-for-mail\r\nFrom: b@bench.pull\r\nNewsgroups: " + group +
               "\r\nSubject: pulled " + std::to_string(sent) + "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: " +
               mid + "\r\n\r\n" + body + ".\r\n";
      sent++;
    }
    if (!batch.empty()) c.send(batch);
    taken += c.line().rfind("239", 0) == 0;
    answered++;
  }
  printf("fed %d of %d articles into %s\n", taken, count, group.c_str());
  return taken == count ? 0 : 1;
}

int read_all(int port, const std::string &group) {
  conn c(port);
  c.ask("MODE READER");
  auto t0 = steady::now();
  std::string g = c.ask("GROUP " + group);
  int count = 0, low = 0, high = 0;
  if (sscanf(g.c_str(), "211 %d %d %d", &count, &low, &high) != 3) return 1;
  long long bytes = 0;
  int articles = 0;
  // The overview in batches, and every article of a batch asked for at once.
  for (int from = low; from <= high; from += 200) {
    int to = std::min(high, from + 199);
    c.send("XOVER " + std::to_string(from) + "-" + std::to_string(to) + "\r\n");
    if (c.line().rfind("224", 0) != 0) return 1;
    std::vector<std::string> lines;
    c.text(&lines);
    std::string requests;
    for (const std::string &l : lines) requests += "ARTICLE " + l.substr(0, l.find('\t')) + "\r\n";
    c.send(requests);
    for (size_t i = 0; i < lines.size(); i++) {
      if (c.line().rfind("220", 0) != 0) continue;
      bytes += c.text();
      articles++;
    }
  }
  double s = since(t0);
  printf("bare read: %d articles, %.1f MB in %.2f s: %.0f art/s\n", articles, bytes / 1e6, s, articles / s);
  return 0;
}

int wait_for(int port, const std::string &group, int want) {
  conn c(port);
  steady::time_point t0{};
  bool named = false;
  auto deadline = steady::now() + std::chrono::minutes(30);
  for (;;) {
    std::string g = c.ask("GROUP " + group);
    if (g.rfind("211 ", 0) == 0) {
      if (!named) {
        named = true;
        t0 = steady::now();
        // As a reader does: the group is read now, so the later polls start no pulls of it.
        c.send("XOVER 1-1\r\n");
        if (c.line().rfind("224", 0) == 0) c.text();
      }
      if (atoi(g.c_str() + 4) >= want) break;
    }
    if (steady::now() > deadline) {
      printf("gave up: %s\n", g.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  double s = since(t0);
  printf("pulled: %d articles in %.2f s: %.0f art/s\n", want, s, want / s);
  return 0;
}

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int body(int port, int upstream, const std::string &group, int n) {
  conn ours(port), theirs(upstream);
  theirs.ask("MODE READER");
  std::string g = ours.ask("GROUP " + group);
  int low = 0, high = 0;
  if (sscanf(g.c_str(), "211 %*d %d %d", &low, &high) != 2) return 1;
  ours.send("XOVER " + std::to_string(low) + "-" + std::to_string(std::min(high, low + n - 1)) + "\r\n");
  if (ours.line().rfind("224", 0) != 0) return 1;
  std::vector<std::string> lines;
  ours.text(&lines);
  std::vector<double> here, there;
  for (const std::string &l : lines) {
    std::vector<std::string> f;
    for (size_t p = 0;;) {
      size_t tab = l.find('\t', p);
      f.push_back(l.substr(p, tab == std::string::npos ? std::string::npos : tab - p));
      if (tab == std::string::npos) break;
      p = tab + 1;
    }
    if (f.size() < 5) continue;
    auto t0 = steady::now();
    if (ours.ask("BODY " + f[0]).rfind("222", 0) != 0) continue;
    ours.text();
    here.push_back(since(t0) * 1000);
    t0 = steady::now();
    if (theirs.ask("BODY " + f[4]).rfind("222", 0) != 0) continue;
    theirs.text();
    there.push_back(since(t0) * 1000);
  }
  double a = p50(here), b = p50(there);
  printf("BODY of a head-only article: p50 %.2f ms here (%zu), %.2f ms upstream (%zu): %.2fx\n", a, here.size(), b,
         there.size(), b > 0 ? a / b : 0);
  return 0;
}

[[noreturn]] void usage() {
  fprintf(stderr,
          "usage: bench_pull feed PORT GROUP COUNT BYTES | read PORT GROUP | wait PORT GROUP COUNT | "
          "body PORT UPSTREAM GROUP N\n");
  exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) usage();
  std::string mode = argv[1];
  int port = atoi(argv[2]);
  if (mode == "feed" && argc == 6) return feed(port, argv[3], atoi(argv[4]), atoi(argv[5]));
  if (mode == "read" && argc == 4) return read_all(port, argv[3]);
  if (mode == "wait" && argc == 5) return wait_for(port, argv[3], atoi(argv[4]));
  if (mode == "body" && argc == 6) return body(port, atoi(argv[3]), argv[4], atoi(argv[5]));
  usage();
}
