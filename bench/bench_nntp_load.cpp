// NNTP load program: a thread per connection sends one command at a time and waits for its reply.
// Several servers are measured in the same run, round by round in turn, so that a busy machine
// weighs on each alike.
//
//   bench_nntp_load [-m date|idle|stream|read] [-c 1,8] [-s seconds] [-r rounds] [-n]
//                   [-w window] [-z bytes] [-a articles] [-g group] [-l seconds] [-k peak]
//                   [-q seconds] [-f name=port] name=port[:pid[+pid]] ...
//   bench_nntp_load -m sink -p port
//
// Mode date: DATE round trips. With pids the servers' CPU time is read from /proc (the
// processes, their threads and their child processes, as a forking server serves each
// connection in a child) and reported per command.
// Mode idle: -c readers connect, each reads its greeting and asks MODE READER and DATE, then all
// stay open while the memory of the servers' processes (proportional set size, with their
// children) is read once it holds still; the memory as soon as all had their replies and
// before they connected is given beside it.
// With -l, each round first loads the server for that many seconds, as a busy day would: readers
// coming and going (GROUP, XOVER, ARTICLE), a streaming feed of -z byte articles into -g, a few
// posts, and every few seconds a peak of -k connections open at once; then, after -q seconds of
// quiet (the load has ended, as a busy hour does), the idle readers come.
// The feed goes to the port -f names for the server (a server that takes feeds elsewhere), else
// to its reader port. The servers' thread count is given beside their memory.
// Mode stream: a peer per connection offers new articles of -z bytes by CHECK, window at a
// time, and sends those wanted by TAKETHIS; articles/s.
// Mode read: GROUP, then ARTICLE by number over the group's range, one at a time; articles/s.
// A run lasts seconds, or until -a articles are done.
// Mode sink: a receiver on 127.0.0.1:port that wants every article offered (CHECK, TAKETHIS,
// IHAVE). Each time its last connection closes it prints the articles it took since the first
// opened and their rate, so that any sender is measured by the same clock.
// Nagle is left on, as a plain client does; -n sets TCP_NODELAY. The first server is compared
// with each of the others.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <mutex>
#include <string_view>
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

long threads_of(const target &t);

// Opens conns idle readers; the servers' memory in KiB with them open once it holds still
// (*at_once: as soon as all had their replies, *before: without them; *threads: the servers'
// threads then).
long run_idle(const target &t, int conns, long *before, long *at_once, long *threads) {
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
  *threads = threads_of(t);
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

// What the stream and read modes are asked for.
struct load_options {
  int window = 32;
  size_t size = 1800;
  long long articles = 0;
  std::string group = "bench.load";
};

// Ids new in every run: a counter after this process's id and start time.
std::atomic<long long> g_next_id{0};
std::string g_run_tag;

void fail(const target &t, const char *what) {
  fprintf(stderr, "%s: %s\n", t.name.c_str(), what);
  exit(1);
}

std::string article_text(const std::string &id, const std::string &group, const std::string &body) {
  return "Path: bench!not-for-mail\r\nFrom: bench@example.com\r\nNewsgroups: " + group + "\r\nSubject: bench " + id +
         "\r\nMessage-ID: " + id + "\r\nDate: Mon, 14 Dec 2026 20:00:00 +0000\r\n\r\n" + body + ".\r\n";
}

// Connections past their greeting, each with its own reader.
struct peers {
  std::vector<int> fds;
  std::vector<line_reader> in;
  peers(const target &t, int conns, const char *hello, char want) {
    std::string line;
    for (int i = 0; i < conns; i++) {
      fds.push_back(connect_to(t.port));
      in.emplace_back(fds.back());
      if (!in.back().next(&line) || line[0] != '2') fail(t, "no greeting");
      if (hello && (!send_all(fds.back(), hello) || !in.back().next(&line) || line[0] != want))
        fail(t, "refused the connection's first command");
    }
  }
  ~peers() {
    for (int fd : fds) {
      send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
      close(fd);
    }
  }
};

// Offers window new articles by CHECK in one write, then sends the wanted ones by TAKETHIS in
// one write; at window 1 every article costs two round trips, as a peer that waits for each
// answer pays.
result run_stream(const target &t, int conns, double seconds, const load_options &o) {
  peers p(t, conns, "MODE STREAM\r\n", '2');
  std::string body = article_body(o.size);
  return timed_threads(conns, seconds, t, [&](int i) {
    line_reader &in = p.in[(size_t)i];
    std::string checks, takes, line;
    std::vector<std::string> ids;
    for (int k = 0; k < o.window; k++) {
      ids.push_back("<" + std::to_string(g_next_id++) + "." + g_run_tag + "@load.bench>");
      checks += "CHECK " + ids.back() + "\r\n";
    }
    if (!send_all(p.fds[(size_t)i], checks)) fail(t, "connection failed");
    int wanted = 0;
    for (const std::string &id : ids) {
      if (!in.next(&line)) fail(t, "connection failed");
      if (line.compare(0, 3, "238") != 0) continue;
      takes += "TAKETHIS " + id + "\r\n" + article_text(id, o.group, body);
      wanted++;
    }
    if (!takes.empty() && !send_all(p.fds[(size_t)i], takes)) fail(t, "connection failed");
    long long took = 0;
    for (int k = 0; k < wanted; k++) {
      if (!in.next(&line)) fail(t, "connection failed");
      if (line[0] == '2') took++;
    }
    return took;
  }, o.articles);
}

// Passes over a multi-line block up to its lone '.' line, without splitting it into lines.
bool skip_block(line_reader &in) {
  if (in.buf.compare(in.pos, 3, ".\r\n") == 0) {
    in.pos += 3;
    return true;
  }
  size_t from = in.pos >= 2 ? in.pos - 2 : 0;
  for (;;) {
    size_t end = in.buf.find("\r\n.\r\n", from);
    if (end != std::string::npos) {
      in.buf.erase(0, end + 5);
      in.pos = 0;
      return true;
    }
    from = in.buf.size() >= 4 ? in.buf.size() - 4 : 0;
    char tmp[65536];
    if (!wait_readable(in.fd)) return false;
    ssize_t n = recv(in.fd, tmp, sizeof tmp, MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) return false;
    in.buf.append(tmp, (size_t)n);
  }
}

// GROUP, then ARTICLE by number round the group's range, each connection from its own place.
result run_read(const target &t, int conns, double seconds, const load_options &o) {
  peers p(t, conns, "MODE READER\r\n", '2');
  std::vector<long> next((size_t)conns);
  long first = 0, last = 0;
  std::string line;
  for (int i = 0; i < conns; i++) {
    if (!send_all(p.fds[(size_t)i], "GROUP " + o.group + "\r\n") || !p.in[(size_t)i].next(&line) ||
        sscanf(line.c_str(), "211 %*d %ld %ld", &first, &last) != 2 || last < first)
      fail(t, "has no articles in the group");
    next[(size_t)i] = first + (last - first + 1) * i / conns;
  }
  return timed_threads(conns, seconds, t, [&](int i) {
    long &k = next[(size_t)i];
    line_reader &in = p.in[(size_t)i];
    std::string status;
    if (!send_all(p.fds[(size_t)i], "ARTICLE " + std::to_string(k) + "\r\n") || !in.next(&status))
      fail(t, "connection failed");
    k = k >= last ? first : k + 1;
    if (status.compare(0, 3, "220") != 0) return 0LL;
    if (!skip_block(in)) fail(t, "connection failed");
    return 1LL;
  }, o.articles);
}

// ---- A loaded period ----

// Threads of the servers' processes and their children (a forking server's children count).
long threads_of(const target &t) {
  auto one = [](int p) {
    std::string st = read_file("/proc/" + std::to_string(p) + "/status");
    size_t at = st.find("\nThreads:");
    return at == std::string::npos ? 0L : atol(st.c_str() + at + 9);
  };
  long n = 0;
  for (int pid : t.pids) n += one(pid);
  DIR *d = opendir("/proc");
  if (!d) return n;
  while (dirent *e = readdir(d)) {
    int p = atoi(e->d_name);
    if (p > 0 && std::find(t.pids.begin(), t.pids.end(), parent_of(p)) != t.pids.end()) n += one(p);
  }
  closedir(d);
  return n;
}

// What the load did; a server too busy to answer is counted, not fatal.
struct load_tally {
  std::atomic<long long> sessions{0}, reads{0}, overviews{0}, fed{0}, posts{0}, peaks{0}, failed{0};
};

// A message-id new in this run.
std::string new_id(const char *what) {
  std::string id = "<";
  id.append(std::to_string(g_next_id++)).append(".").append(g_run_tag).append("@").append(what).append(".bench>");
  return id;
}

// A reader that connects, picks the group, reads a slice of its overview and a few articles, and
// leaves; over and over from its own place in the group.
void load_reader(const target &t, const load_options &o, int me, std::chrono::steady_clock::time_point end,
                 load_tally *tally) {
  std::string line;
  for (long turn = 0; std::chrono::steady_clock::now() < end; turn++) {
    int fd = connect_to(t.port);
    line_reader in(fd);
    long first = 0, last = 0;
    bool ok = in.next(&line) && line[0] == '2' && send_all(fd, "MODE READER\r\nGROUP " + o.group + "\r\n") &&
              in.next(&line) && in.next(&line) && sscanf(line.c_str(), "211 %*d %ld %ld", &first, &last) == 2;
    if (ok && last >= first) {
      long span = last - first + 1;
      long at = first + (me * 7919 + turn * 104729) % span;
      long to = std::min(last, at + 199);
      ok = send_all(fd, "XOVER " + std::to_string(at) + "-" + std::to_string(to) + "\r\n") && in.next(&line) &&
           (line[0] != '2' || skip_block(in));
      if (ok) tally->overviews++;
      for (int k = 0; ok && k < 5; k++) {
        long n = first + (at - first + k * 37) % span;
        ok = send_all(fd, "ARTICLE " + std::to_string(n) + "\r\n") && in.next(&line) &&
             (line.compare(0, 3, "220") != 0 || skip_block(in));
        if (ok) tally->reads++;
      }
    }
    if (ok && send_all(fd, "QUIT\r\n")) in.next(&line);
    close(fd);
    (ok ? tally->sessions : tally->failed)++;
  }
}

// A peer streaming new articles, window at a time; it reconnects when the server drops it.
void load_feeder(const target &t, int port, const load_options &o, std::chrono::steady_clock::time_point end,
                 load_tally *tally) {
  std::string body = article_body(o.size), line;
  while (std::chrono::steady_clock::now() < end) {
    int fd = connect_to(port);
    line_reader in(fd);
    bool ok = in.next(&line) && line[0] == '2' && send_all(fd, "MODE STREAM\r\n") && in.next(&line) && line[0] == '2';
    while (ok && std::chrono::steady_clock::now() < end) {
      std::string checks, takes;
      std::vector<std::string> ids;
      for (int k = 0; k < o.window; k++) {
        ids.push_back(new_id("load"));
        checks += "CHECK " + ids.back() + "\r\n";
      }
      int wanted = 0;
      ok = send_all(fd, checks);
      for (const std::string &id : ids) {
        if (!ok || !(ok = in.next(&line))) break;
        if (line.compare(0, 3, "238") != 0) continue;
        takes += "TAKETHIS " + id + "\r\n" + article_text(id, o.group, body);
        wanted++;
      }
      if (ok && !takes.empty()) ok = send_all(fd, takes);
      for (int k = 0; ok && k < wanted; k++)
        if ((ok = in.next(&line)) && line[0] == '2') tally->fed++;
    }
    if (ok) send_all(fd, "QUIT\r\n");
    close(fd);
    if (!ok) tally->failed++;
  }
  (void)t;
}

// A reader that posts one article a session.
void load_poster(const target &t, const load_options &o, std::chrono::steady_clock::time_point end,
                 load_tally *tally) {
  std::string body = article_body(o.size), line;
  while (std::chrono::steady_clock::now() < end) {
    int fd = connect_to(t.port);
    line_reader in(fd);
    std::string id = new_id("post");
    bool ok = in.next(&line) && line[0] == '2' && send_all(fd, "POST\r\n") && in.next(&line) &&
              line.compare(0, 3, "340") == 0 && send_all(fd, article_text(id, o.group, body)) && in.next(&line) &&
              line.compare(0, 3, "240") == 0;
    if (ok) send_all(fd, "QUIT\r\n");
    close(fd);
    (ok ? tally->posts : tally->failed)++;
  }
}

// Every few seconds, peak connections at once: all greeted and past a DATE before any closes.
void load_peaks(const target &t, int peak, std::chrono::steady_clock::time_point end, load_tally *tally) {
  while (std::chrono::steady_clock::now() < end) {
    std::vector<int> fds;
    std::vector<line_reader> in;
    fds.reserve((size_t)peak);
    in.reserve((size_t)peak);
    for (int i = 0; i < peak; i++) {
      fds.push_back(connect_to(t.port));
      in.emplace_back(fds.back());
    }
    std::string line;
    int ok = 0;
    for (int i = 0; i < peak; i++)
      if (in[(size_t)i].next(&line) && line[0] == '2' && send_all(fds[(size_t)i], "MODE READER\r\nDATE\r\n") &&
          in[(size_t)i].next(&line) && in[(size_t)i].next(&line) && line[0] == '1')
        ok++;
    for (int fd : fds) {
      send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
      close(fd);
    }
    tally->peaks++;
    tally->failed += peak - ok;
    // The next peak comes once this one's sessions had a moment to end.
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < std::min(next, end))
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The loaded period before a round's idle readers.
void run_load(const target &t, int feed_port, double seconds, int peak, const load_options &o) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds((long long)(seconds * 1000));
  load_tally tally;
  std::vector<std::thread> ts;
  constexpr int k_readers = 24, k_posters = 2;
  for (int i = 0; i < k_readers; i++) ts.emplace_back(load_reader, std::cref(t), std::cref(o), i, end, &tally);
  for (int i = 0; i < k_posters; i++) ts.emplace_back(load_poster, std::cref(t), std::cref(o), end, &tally);
  ts.emplace_back(load_feeder, std::cref(t), feed_port, std::cref(o), end, &tally);
  if (peak > 0) ts.emplace_back(load_peaks, std::cref(t), peak, end, &tally);
  long most = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    most = std::max(most, threads_of(t));
  }
  for (auto &th : ts) th.join();
  printf("  load %-10s %.0f s: %lld reader sessions, %lld XOVER, %lld ARTICLE, %lld fed, %lld posts, %lld peaks of %d, "
         "%lld failed; %ld threads at most, %ld after, %ld KiB PSS after\n",
         t.name.c_str(), seconds, tally.sessions.load(), tally.overviews.load(), tally.reads.load(), tally.fed.load(),
         tally.posts.load(), tally.peaks.load(), peak, tally.failed.load(), most, threads_of(t), target_pss_kib(t));
  fflush(stdout);
}

// ---- The sink ----

std::mutex g_sink_lock;
int g_sink_open = 0;
long long g_sink_articles = 0;
std::chrono::steady_clock::time_point g_sink_since;

void sink_took() {
  std::lock_guard<std::mutex> hold(g_sink_lock);
  g_sink_articles++;
}

void sink_conn(int fd) {
  {
    std::lock_guard<std::mutex> hold(g_sink_lock);
    if (g_sink_open++ == 0) {
      g_sink_since = std::chrono::steady_clock::now();
      g_sink_articles = 0;
    }
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string in, out = "200 sink ready\r\n", reply;
  bool article = false, open = send_all(fd, out);
  out.clear();
  std::vector<char> tmp(262144);
  while (open) {
    ssize_t n = recv(fd, tmp.data(), tmp.size(), 0);
    if (n <= 0) break;
    in.append(tmp.data(), (size_t)n);
    size_t pos = 0;
    for (;;) {
      const char *lf = (const char *)memchr(in.data() + pos, '\n', in.size() - pos);
      if (!lf) break;
      size_t len = (size_t)(lf - in.data()) - pos + 1;
      std::string_view l(in.data() + pos, len);
      pos += len;
      if (article) {
        if (l == ".\r\n" || l == ".\n") {
          article = false;
          out += reply;
          sink_took();
        }
        continue;
      }
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
      std::string_view verb = l.substr(0, l.find(' ')), arg = l.size() > verb.size() ? l.substr(verb.size() + 1) : "";
      auto is = [&](const char *v) { return verb.size() == strlen(v) && strncasecmp(verb.data(), v, verb.size()) == 0; };
      if (is("CHECK")) {
        out += "238 " + std::string(arg) + "\r\n";
      } else if (is("TAKETHIS")) {
        article = true;
        reply = "239 " + std::string(arg) + "\r\n";
      } else if (is("IHAVE")) {
        // The peer waits for the 335 before it sends.
        out += "335 send it\r\n";
        open = send_all(fd, out);
        out.clear();
        article = true;
        reply = "235 thanks\r\n";
      } else if (is("MODE")) {
        out += strncasecmp(arg.data(), "STREAM", 6) == 0 ? "203 streaming ok\r\n" : "200 sink ready\r\n";
      } else if (is("CAPABILITIES")) {
        out += "101 capabilities\r\nVERSION 2\r\nIHAVE\r\nSTREAMING\r\n.\r\n";
      } else if (is("QUIT")) {
        out += "205 bye\r\n";
        open = false;
        break;
      } else {
        out += "500 what?\r\n";
      }
    }
    in.erase(0, pos);
    if (!out.empty() && !send_all(fd, out)) open = false;
    out.clear();
  }
  close(fd);
  std::lock_guard<std::mutex> hold(g_sink_lock);
  if (--g_sink_open == 0) {
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_sink_since).count();
    printf("sink: %lld articles in %.3f s, %.0f articles/s\n", g_sink_articles, s, s > 0 ? (double)g_sink_articles / s : 0.0);
    fflush(stdout);
  }
}

int run_sink(int port) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((unsigned short)port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (lfd < 0 || bind(lfd, (sockaddr *)&sa, sizeof sa) != 0 || listen(lfd, SOMAXCONN) != 0) {
    perror("sink");
    return 1;
  }
  getsockname(lfd, (sockaddr *)&sa, &len);
  printf("sink: listening on 127.0.0.1:%d\n", ntohs(sa.sin_port));
  fflush(stdout);
  for (;;) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) std::thread(sink_conn, fd).detach();
  }
}

void usage() {
  fprintf(stderr,
          "usage: bench_nntp_load [-m date|idle|stream|read] [-c 1,8] [-s seconds] [-r rounds] [-n] [-w window] "
          "[-z bytes] [-a articles] [-g group] [-l seconds] [-k peak] [-q seconds] [-f name=port] name=port[:pid[+pid]] ...\n"
          "       bench_nntp_load -m sink -p port\n");
}

}  // namespace

int main(int argc, char **argv) {
  std::string mode = "date";
  load_options o;
  int sink_port = -1;
  std::vector<int> conn_counts{1, 8};
  double seconds = 3;
  int rounds = 3;
  std::vector<target> targets;
  double load_seconds = 0;
  int peak = 1000;
  double quiet = 0;
  std::vector<std::pair<std::string, int>> feed_ports;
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
    } else if (a == "-w" && i + 1 < argc) {
      o.window = atoi(argv[++i]);
    } else if (a == "-z" && i + 1 < argc) {
      o.size = (size_t)atol(argv[++i]);
    } else if (a == "-a" && i + 1 < argc) {
      o.articles = atoll(argv[++i]);
    } else if (a == "-g" && i + 1 < argc) {
      o.group = argv[++i];
    } else if (a == "-l" && i + 1 < argc) {
      load_seconds = atof(argv[++i]);
    } else if (a == "-q" && i + 1 < argc) {
      quiet = atof(argv[++i]);
    } else if (a == "-k" && i + 1 < argc) {
      peak = atoi(argv[++i]);
    } else if (a == "-f" && i + 1 < argc && strchr(argv[i + 1], '=')) {
      std::string f = argv[++i];
      feed_ports.emplace_back(f.substr(0, f.find('=')), atoi(f.c_str() + f.find('=') + 1));
    } else if (a == "-p" && i + 1 < argc) {
      sink_port = atoi(argv[++i]);
    } else if (a == "-n") {
      nntp_bench::g_nodelay = true;
    } else if (a == "-r" && i + 1 < argc) {
      rounds = atoi(argv[++i]);
    } else if (a.find('=') != std::string::npos) {
      targets.push_back(nntp_bench::parse_target(a));
    } else {
      usage();
      return 2;
    }
  }
  if (mode == "sink" && sink_port >= 0) return run_sink(sink_port);
  if (targets.empty() || (mode != "date" && mode != "idle" && mode != "stream" && mode != "read") || o.window < 1) {
    usage();
    return 2;
  }
  g_run_tag = std::to_string(getpid()) + "." + std::to_string(time(nullptr));
  if (mode == "idle") {
    printf("bench_nntp_load: mode idle, %d rounds", rounds);
    if (load_seconds > 0)
      printf(", each after %.0f s of load (group %s, peaks of %d, articles of %zu bytes) and %.0f s of quiet",
             load_seconds, o.group.c_str(), peak, article_body(o.size).size(), quiet);
    printf("\n");
    auto feed_port = [&](const target &t) {
      for (auto &[name, port] : feed_ports)
        if (name == t.name) return port;
      return t.port;
    };
    for (int conns : conn_counts) {
      std::vector<std::vector<double>> kib(targets.size());
      for (int r = 0; r < rounds; r++)
        for (size_t k = 0; k < targets.size(); k++) {
          long before = 0, at_once = 0, threads = 0;
          if (load_seconds > 0) {
            run_load(targets[k], feed_port(targets[k]), load_seconds, peak, o);
            std::this_thread::sleep_for(std::chrono::milliseconds((long long)(quiet * 1000)));
          }
          kib[k].push_back((double)run_idle(targets[k], conns, &before, &at_once, &threads));
          printf("  round %d %-10s %d idle readers: %8.0f KiB PSS (%ld KiB at once, %ld KiB before, %.1f KiB a reader), "
                 "%ld threads\n",
                 r + 1, targets[k].name.c_str(), conns, kib[k].back(), at_once, before,
                 (kib[k].back() - (double)before) / conns, threads);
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

  const char *unit = mode == "date" ? "DATE" : "art";
  printf("bench_nntp_load: mode %s, %.1f s per run, %d rounds", mode.c_str(), seconds, rounds);
  if (mode == "stream") printf(", window %d, body %zu bytes", o.window, article_body(o.size).size());
  if (mode != "date") printf(", group %s", o.group.c_str());
  if (o.articles) printf(", at most %lld articles a run", o.articles);
  printf("\n");
  for (int conns : conn_counts) {
    std::vector<std::vector<double>> rates(targets.size()), cpus(targets.size());
    for (int r = 0; r < rounds; r++)
      for (size_t k = 0; k < targets.size(); k++) {
        result res = mode == "stream" ? run_stream(targets[k], conns, seconds, o)
                     : mode == "read" ? run_read(targets[k], conns, seconds, o)
                                      : run_date(targets[k], conns, seconds);
        rates[k].push_back(res.rate);
        if (res.cpu_us >= 0) cpus[k].push_back(res.cpu_us);
        printf("  round %d %-10s %d conn: %9.0f %s/s", r + 1, targets[k].name.c_str(), conns, res.rate, unit);
        if (res.cpu_us >= 0) printf("  server CPU %6.1f us/%s", res.cpu_us, unit);
        printf("\n");
        fflush(stdout);
      }
    for (size_t k = 0; k < targets.size(); k++) {
      printf("%-10s %d conn: median %9.0f %s/s", targets[k].name.c_str(), conns, median(rates[k]), unit);
      if (!cpus[k].empty()) printf("  server CPU %6.1f us/%s", median(cpus[k]), unit);
      printf("\n");
    }
    for (size_t k = 1; k < targets.size(); k++) {
      printf("%s / %s, %d conn: rate %.2fx", targets[0].name.c_str(), targets[k].name.c_str(), conns,
             median(rates[0]) / median(rates[k]));
      if (!cpus[0].empty() && !cpus[k].empty())
        printf(", server CPU per %s %.2fx", unit, median(cpus[0]) / median(cpus[k]));
      printf("\n");
    }
  }
  return 0;
}
