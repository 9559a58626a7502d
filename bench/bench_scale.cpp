// How the cost of the server grows with its store: the built server (beside this program) is
// started on a fresh home, given groups through the control command and filled by streaming
// (CHECK/TAKETHIS, 4 peers, 32 articles in flight each) with 2 KB articles spread over the groups.
// At each mark (0, 100,000 and the total, articles already stored) it reports:
//   intake:  the streaming rate of the next 20,000 articles (which join the store) and the
//            server CPU an article takes;
//   ARTICLE: by number, 4 readers, a random group for every 50 reads;
//   XOVER:   4 readers, a group's first 1,000 numbers a command: first over every group once
//            (the first reading after intake), then random groups for the measuring time;
//   history: CHECK of ids already stored, one connection, 64 in flight (every one a lookup);
//   memory:  the server's resident and proportional set sizes;
//   expiry:  one full nightly pass (the "expire" control command, until its report is written);
//   restart: a clean stop, then start to greeting.
//
//   bench_scale [-n articles] [-g groups] [-s seconds] [-f | -r] [-o phases] [folder]
// Defaults: 100,000 articles over 1,000 groups, 3 s a read measurement; -n 1000000 is the full
// run. The folder (default a new one under $TMPDIR or /tmp) is removed at the end unless named.
// Filling a million articles takes minutes, so a named folder can be filled once and measured
// many times: -f fills it to -n articles and stops; -r measures it as it stands (one mark at
// the count it holds, which its intake phase grows by 20,000). -o names the phases to run, a
// comma list of intake, article, xover, history, expiry, restart (default all) and unclean (a
// kill -9, then start to greeting; not in the default); with -r alone they are the only work the
// server does, for a profiler attached to it (its pid is printed).
#include <errno.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/nntp_bench_util.h"

namespace {

using namespace nntp_bench;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

struct options {
  long long articles = 100000;
  int groups = 1000;
  double seconds = 3;
  std::string folder;
  bool fill_only = false, reuse = false;
  std::string phases = "intake,article,xover,history,expiry,restart";
};

options g_o;

bool phase(const char *name) {
  std::string list = "," + g_o.phases + ",";
  return list.find("," + std::string(name) + ",") != std::string::npos;
}

// The count a kept folder holds, in a file beside the server's.
std::string count_file(const std::string &home) { return home + "/bench_scale.count"; }

void save_count(const std::string &home, long long stored) {
  std::ofstream f(count_file(home));
  f << stored << "\n";
}

std::string g_body;

std::string group_of(long long n) {
  char name[32];
  snprintf(name, sizeof name, "scale.g%04d", (int)(n % g_o.groups));
  return name;
}

std::string id_of(long long n) {
  char id[64];
  snprintf(id, sizeof id, "<%lld.scale@bench.example>", n);
  return id;
}

std::string article(long long n) {
  return "Path: bench!not-for-mail\r\nFrom: bench@example.com\r\nNewsgroups: " + group_of(n) + "\r\nSubject: scale " +
         std::to_string(n) + "\r\nMessage-ID: " + id_of(n) + "\r\nDate: Mon, 14 Dec 2026 20:00:00 +0000\r\n\r\n" + g_body;
}

// A connection that has read its greeting.
struct conn {
  int fd;
  line_reader r;
  explicit conn(int port) : fd(connect_to(port)), r(fd) {
    std::string l;
    if (!r.next(&l) || l[0] != '2') {
      fprintf(stderr, "no greeting (%s)\n", l.c_str());
      exit(1);
    }
  }
  ~conn() {
    send_all(fd, "QUIT\r\n");
    close(fd);
  }
  std::string ask(const std::string &cmd) {
    std::string l;
    if (!send_all(fd, cmd + "\r\n") || !r.next(&l)) {
      fprintf(stderr, "connection failed after %s\n", cmd.c_str());
      exit(1);
    }
    return l;
  }
  // The lines of a multi-line reply up to its dot.
  long body() {
    long n = 0;
    for (std::string l;; n++) {
      if (!r.next(&l)) return -1;
      if (l == ".") return n;
    }
  }
};

struct server {
  std::string home, ini;
  int pid = -1;
  int port = 0;
};

// Starts the server; seconds from start to its greeting.
double start(server *s) {
  auto t = clock_type::now();
  s->pid = spawn_server(s->ini, s->home + "/out.txt", &s->port);
  if (s->pid < 0) {
    fprintf(stderr, "the server did not start\n");
    exit(1);
  }
  { conn c(s->port); }
  return seconds_since(t);
}

void stop(server *s) {
  kill(s->pid, SIGTERM);
  int status = 0;
  waitpid(s->pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fprintf(stderr, "server stop: not clean (%d)\n", status);
  s->pid = -1;
}

// A control command over the NNTP port; its reply ends with a dot line.
void control(const server &s, const std::string &command) {
  static std::string key;
  if (key.empty()) {
    std::ifstream in(s.home + "/tarnil.key");
    in >> key;
  }
  conn c(s.port);
  send_all(c.fd, "TARNIL " + key + " " + command + "\r\n");
  c.body();
}

// Streams articles [from, to) on 4 peers, 32 in flight each. Articles per second stored.
double stream(const server &s, long long from, long long to) {
  const int peers = 4, window = 32;
  std::atomic<long long> next{from}, stored{0};
  auto t = clock_type::now();
  std::vector<std::thread> ts;
  for (int p = 0; p < peers; p++)
    ts.emplace_back([&] {
      conn c(s.port);
      c.ask("MODE STREAM");
      long long sent = 0, answered = 0;
      std::string burst, line;
      for (bool go = true; go || answered < sent;) {
        burst.clear();
        while (go && sent - answered < window) {
          long long n = next.fetch_add(1);
          if (n >= to) {
            go = false;
            break;
          }
          burst += "TAKETHIS " + id_of(n) + "\r\n" + article(n) + ".\r\n";
          sent++;
        }
        if (!burst.empty() && !send_all(c.fd, burst)) break;
        if (answered < sent) {
          if (!c.r.next(&line)) break;
          answered++;
          if (line.compare(0, 3, "239") == 0) stored++;
        }
      }
    });
  for (auto &th : ts) th.join();
  if (stored.load() != to - from) fprintf(stderr, "stream: %lld of %lld stored\n", stored.load(), to - from);
  return (double)stored.load() / seconds_since(t);
}

// Reads for the measuring time on 4 connections; units per second. step(conn, rng) gives units.
template <class Step>
double readers(const server &s, Step step) {
  const int conns = 4;
  std::atomic<long long> units{0};
  auto end = clock_type::now() + std::chrono::duration<double>(g_o.seconds);
  auto t = clock_type::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < conns; i++)
    ts.emplace_back([&, i] {
      conn c(s.port);
      c.ask("MODE READER");
      std::mt19937 rng((unsigned)i * 7919u + 1);
      long long n = 0;
      while (clock_type::now() < end) n += step(c, rng);
      units += n;
    });
  for (auto &th : ts) th.join();
  return (double)units.load() / seconds_since(t);
}

// The lines of XOVER over a group's first 1,000 numbers.
long xover_group(conn &c, int g) {
  long low = 0, high = 0, count = 0;
  if (sscanf(c.ask("GROUP " + group_of(g)).c_str(), "211 %ld %ld %ld", &count, &low, &high) != 3 || high < low) return 0;
  std::string l = c.ask("XOVER " + std::to_string(low) + "-" + std::to_string(std::min(high, low + 999)));
  long lines = l[0] == '2' ? c.body() : -1;
  if (lines < 0) {
    fprintf(stderr, "XOVER: %s\n", l.c_str());
    exit(1);
  }
  return lines;
}

// Every group once on 4 connections: overview lines per second.
double xover_first(const server &s) {
  std::atomic<int> next{0};
  std::atomic<long long> lines{0};
  auto t = clock_type::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&] {
      conn c(s.port);
      c.ask("MODE READER");
      for (int g; (g = next.fetch_add(1)) < g_o.groups;) lines += xover_group(c, g);
    });
  for (auto &th : ts) th.join();
  return (double)lines.load() / seconds_since(t);
}

bool group_range(conn &c, const std::string &group, long *low, long *high) {
  long count = 0;
  return sscanf(c.ask("GROUP " + group).c_str(), "211 %ld %ld %ld", &count, low, high) == 3 && *high >= *low;
}

double article_rate(const server &s) {
  return readers(s, [](conn &c, std::mt19937 &rng) -> long long {
    long low = 0, high = 0;
    if (!group_range(c, group_of((long long)(rng() % (unsigned)g_o.groups)), &low, &high)) return 0;
    long long done = 0;
    for (int k = 0; k < 50; k++) {
      std::string l = c.ask("ARTICLE " + std::to_string(low + (long)(rng() % (unsigned long)(high - low + 1))));
      if (l[0] != '2' || c.body() < 0) {
        fprintf(stderr, "ARTICLE: %s\n", l.c_str());
        exit(1);
      }
      done++;
    }
    return done;
  });
}

double xover_rate(const server &s) {
  return readers(s, [](conn &c, std::mt19937 &rng) -> long long { return xover_group(c, (int)(rng() % (unsigned)g_o.groups)); });
}

// CHECKs of stored ids, 64 in flight, for the measuring time; lookups per second.
double history_rate(const server &s, long long stored) {
  conn c(s.port);
  c.ask("MODE STREAM");
  std::mt19937 rng(12345);
  long long sent = 0, answered = 0, wrong = 0;
  auto end = clock_type::now() + std::chrono::duration<double>(g_o.seconds);
  auto t = clock_type::now();
  std::string burst, line;
  for (bool go = true; go || answered < sent;) {
    burst.clear();
    while (go && sent - answered < 64) {
      burst += "CHECK " + id_of((long long)(rng() % (unsigned long long)stored)) + "\r\n";
      sent++;
    }
    if (!burst.empty()) send_all(c.fd, burst);
    if (!c.r.next(&line)) break;
    answered++;
    if (line.compare(0, 3, "438") != 0) wrong++;
    if (go && clock_type::now() >= end) go = false;
  }
  if (wrong) fprintf(stderr, "history: %lld CHECKs not answered 438\n", wrong);
  return (double)answered / seconds_since(t);
}

long status_kib(int pid, const char *field) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find(field);
  return at == std::string::npos ? -1 : atol(status.c_str() + at + strlen(field));
}

// One nightly pass: seconds until its report is written.
double expiry(const server &s) {
  std::string report = s.home + "/status.report";
  unlink(report.c_str());
  auto t = clock_type::now();
  control(s, "expire");
  auto deadline = t + std::chrono::minutes(30);
  struct stat st;
  while (stat(report.c_str(), &st) != 0 && clock_type::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return seconds_since(t);
}

// Runs a measurement that gives units per second; *us gets the server's CPU microseconds a unit,
// which a loaded machine disturbs far less than the rate.
template <class Measure>
double server_cpu(const server &s, double *us, Measure measure) {
  long long ns = server_ns(s.pid);
  auto t = clock_type::now();
  double rate = measure();
  double units = rate * seconds_since(t);
  *us = units > 0 ? (double)(server_ns(s.pid) - ns) / 1000.0 / units : 0;
  return rate;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

struct mark {
  long long stored;
  double intake, article, xover_cold, xover, history, expiry, restart;
  double intake_cpu, article_cpu, history_cpu;  // server CPU microseconds per article, read or lookup
  double unclean;  // start to greeting after a kill -9 (phase "unclean" only)
  long rss, pss;
};

int usage() {
  fprintf(stderr,
          "usage: bench_scale [-n articles] [-g groups] [-s seconds] [-f | -r] [-o phases] [folder]\n"
          "  -f and -r need a folder; phases: intake,article,xover,history,expiry,restart,unclean\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-n" && i + 1 < argc) g_o.articles = atoll(argv[++i]);
    else if (a == "-g" && i + 1 < argc) g_o.groups = atoi(argv[++i]);
    else if (a == "-s" && i + 1 < argc) g_o.seconds = atof(argv[++i]);
    else if (a == "-o" && i + 1 < argc) g_o.phases = argv[++i];
    else if (a == "-f") g_o.fill_only = true;
    else if (a == "-r") g_o.reuse = true;
    else if (a[0] != '-') g_o.folder = a;
    else return usage();
  }
  if (g_o.groups < 1 || g_o.articles < 20000 || ((g_o.fill_only || g_o.reuse) && g_o.folder.empty()) ||
      (g_o.fill_only && g_o.reuse))
    return usage();
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  signal(SIGPIPE, SIG_IGN);
  g_body = article_body(1800);
  const int measured = 20000;

  server s;
  bool keep = !g_o.folder.empty();
  if (keep) {
    s.home = g_o.folder;
    mkdir(s.home.c_str(), 0700);
  } else {
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_scale.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) return 1;
    s.home = buf.data();
  }
  s.ini = s.home + "/zarvonews.ini";
  {
    std::ofstream f(s.ini);
    f << "global_settings\n\tg_home \"" << s.home << "\"\n\tg_work_path \"" << s.home << "/work\"\n\tg_index_path \""
      << s.home << "/idx\"\n\tg_history_path \"" << s.home << "/hist\"\n\tg_spool path=\"" << s.home
      << "/spool\" mb=1000000\n\tg_access_feed \"127.0.0.1\"\n"
         "\tg_nntp_secure_port \"disabled\"\n\tg_manager_port \"disabled\"\n\tg_manager_secure_port \"disabled\"\n"
         "\tg_lumbrin_port \"disabled\"\n\tg_lumbrin_secure_port \"disabled\"\n\tg_hide_port \"disabled\"\n"
         "vdomain name=\"localhost\"\n\tusergroup name=notloggedin ip=127.0.0.1 groups=* post=*\n";
  }
  long long stored = 0;
  if (g_o.reuse) {
    std::ifstream in(count_file(s.home));
    if (!(in >> stored) || stored < 1) {
      fprintf(stderr, "%s holds no count: fill it with -f first\n", s.home.c_str());
      return 1;
    }
  }
  double first_start = start(&s);
  if (!g_o.reuse)
    for (int g = 0; g < g_o.groups; g++) control(s, "newgroup " + group_of(g));
  printf("bench_scale: %lld articles of 2 KB over %d groups in %s, %.1f s a read measurement; first start %.2f s, "
         "server pid %d\n",
         g_o.reuse ? stored : g_o.articles, g_o.groups, s.home.c_str(), g_o.seconds, first_start, s.pid);
  fflush(stdout);

  if (g_o.fill_only) {
    auto t = clock_type::now();
    stream(s, 0, g_o.articles);
    printf("  filled 0 to %lld in %.1f s\n", g_o.articles, seconds_since(t));
    stop(&s);
    save_count(s.home, g_o.articles);
    return 0;
  }
  std::vector<long long> marks{0};
  if (g_o.reuse) {
    marks[0] = stored;
  } else {
    if (g_o.articles > 100000) marks.push_back(100000);
    marks.push_back(g_o.articles);
  }
  std::vector<mark> out;
  for (long long at : marks) {
    if (at > stored) {
      auto t = clock_type::now();
      stream(s, stored, at);
      printf("  filled %lld to %lld in %.1f s\n", stored, at, seconds_since(t));
      fflush(stdout);
      stored = at;
    }
    mark m{};
    m.stored = stored;
    if (phase("intake")) {
      m.intake = server_cpu(s, &m.intake_cpu, [&] { return stream(s, stored, stored + measured); });
      stored += measured;
      if (g_o.reuse) save_count(s.home, stored);
    }
    if (phase("article")) m.article = server_cpu(s, &m.article_cpu, [&] { return article_rate(s); });
    if (phase("xover")) {
      m.xover_cold = xover_first(s);
      m.xover = xover_rate(s);
    }
    if (phase("history")) m.history = server_cpu(s, &m.history_cpu, [&] { return history_rate(s, stored); });
    m.rss = status_kib(s.pid, "VmRSS:");
    m.pss = pss_kib(s.pid);
    if (phase("expiry")) m.expiry = expiry(s);
    if (phase("restart")) {
      stop(&s);
      m.restart = start(&s);
    }
    if (phase("unclean")) {
      kill(s.pid, SIGKILL);
      waitpid(s.pid, nullptr, 0);
      m.unclean = start(&s);
      printf("  at %lld: start after a kill -9 %.2f s\n", m.stored, m.unclean);
    }
    out.push_back(m);
    printf("  at %lld: intake %.0f art/s, ARTICLE %.0f/s, XOVER %.0f lines/s first, %.0f lines/s again, history %.0f "
           "lookups/s, RSS %ld MiB, PSS %ld MiB, expiry %.2f s, restart %.2f s; server CPU %.1f us an "
           "article taken, %.1f us an ARTICLE, %.1f us a lookup\n",
           m.stored, m.intake, m.article, m.xover_cold, m.xover, m.history, m.rss / 1024, m.pss / 1024, m.expiry,
           m.restart, m.intake_cpu, m.article_cpu, m.history_cpu);
    fflush(stdout);
  }
  printf("\n| articles stored | intake art/s | ARTICLE/s | XOVER lines/s, first | XOVER lines/s, again | history "
         "lookups/s | RSS MiB | PSS MiB | expiry pass s | restart s |\n|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const mark &m : out)
    printf("| %lld | %.0f | %.0f | %.0f | %.0f | %.0f | %ld | %ld | %.2f | %.2f |\n", m.stored, m.intake, m.article,
           m.xover_cold, m.xover, m.history, m.rss / 1024, m.pss / 1024, m.expiry, m.restart);
  const mark &a = out.front(), &b = out.back();
  if (out.size() > 1)
    printf("\nat %lld against %lld: intake %.2fx (server CPU an article %.2fx), ARTICLE %.2fx, XOVER again %.2fx, "
           "history %.2fx, memory %.2fx for %.0fx the articles (XOVER's lines per command grow with the groups)\n",
           b.stored, a.stored, b.intake / a.intake, a.intake_cpu > 0 ? b.intake_cpu / a.intake_cpu : 0,
           b.article / a.article, b.xover / a.xover, b.history / a.history, (double)b.rss / (double)a.rss,
           (double)(b.stored + measured) / (double)(a.stored + measured));
  stop(&s);
  if (!keep) nftw(s.home.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
