// Feed relay program: a driver streams articles (TAKETHIS, a window in flight) into a relay over
// several connections; the relay's outgoing feed takes them over several links to a sink, a
// second zarvonews. Timed from the first offer to the last arrival at the sink, for our relay
// and for INN 2.7's innd relaying through innfeed. Then intake alone: a server whose only feed
// points at a dead peer, its queue driven to the back store's limit first, against a server
// without feeds.
//
//   bench_feed_relay [-n 20000] [-c 4] [-z 2000] [-w 64] [-f fill] [-no-inn]
//
// INN runs as the news user, so the program needs root for that part (skipped otherwise).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/nntp_bench_util.h"
#include "tests/news/inn_feed_test_util.h"
#include "tests/news/peer_test_util.h"

namespace {

using nntp_bench::line_reader;
using nntp_bench::send_all;
using steady = std::chrono::steady_clock;

struct options {
  int articles = 20000;
  int conns = 4;
  size_t size = 2000;
  int window = 64;
  int fill = 30000;
  bool inn = true;
};

std::string g_date;  // the Date of every article of the run

// size bytes of body, every 16th line led by '.' (sent doubled).
std::string make_body(size_t size) {
  std::string b;
  for (int n = 0; b.size() < size; n++)
    b += (n % 16 == 0 ? ".." : "") + std::string("body text of line ") + std::to_string(n) + " of a relayed article\r\n";
  return b;
}

std::string article(const std::string &id, const std::string &group, const std::string &body) {
  return "TAKETHIS " + id + "\r\nPath: driver!not-for-mail\r\nFrom: bench@example.com\r\nNewsgroups: " + group +
         "\r\nSubject: relay " + id + "\r\nMessage-ID: " + id + "\r\nDate: " + g_date + "\r\n\r\n" + body + ".\r\n";
}

struct drive_result {
  steady::time_point first_offer, last_reply;
  long long ok = 0, other = 0;
};

// Streams n articles of group into port over conns connections; every article is answered.
drive_result drive(int port, const std::string &tag, const std::string &group, int n, const options &o,
                   const std::string &body) {
  drive_result r;
  std::vector<long long> ok(o.conns), other(o.conns);
  std::vector<int> fds(o.conns);
  std::vector<line_reader> readers;
  for (int c = 0; c < o.conns; c++) {
    fds[c] = nntp_bench::connect_to(port);
    readers.emplace_back(fds[c]);
    std::string greeting;
    readers[c].next(&greeting);
  }
  r.first_offer = steady::now();
  std::vector<std::thread> ts;
  for (int c = 0; c < o.conns; c++)
    ts.emplace_back([&, c] {
      long long mine = n / o.conns + (c < n % o.conns ? 1 : 0);
      long long sent = 0, answered = 0;
      std::string burst, line;
      while (answered < mine) {
        burst.clear();
        while (sent < mine && sent - answered < o.window) {
          burst += article("<" + tag + "." + std::to_string(c) + "." + std::to_string(sent) + "@feedbench>", group, body);
          sent++;
        }
        if (!burst.empty() && !send_all(fds[c], burst)) break;
        if (!readers[c].next(&line)) break;
        answered++;
        if (line.compare(0, 4, "239 ") == 0) ok[c]++;
        else if (other[c]++ < 3) fprintf(stderr, "  %s\n", line.c_str());
      }
    });
  for (auto &t : ts) t.join();
  r.last_reply = steady::now();
  for (int c = 0; c < o.conns; c++) {
    r.ok += ok[c];
    r.other += other[c];
    send_all(fds[c], "QUIT\r\n");
    close(fds[c]);
  }
  return r;
}

// When the sink's group first held count articles; the deadline's time point when it never did.
steady::time_point arrival(int sink_port, const std::string &group, long long count, long long *held) {
  int fd = nntp_bench::connect_to(sink_port);
  line_reader r(fd);
  std::string line;
  r.next(&line);
  auto deadline = steady::now() + std::chrono::seconds(600);
  *held = 0;
  while (steady::now() < deadline) {
    if (!send_all(fd, "GROUP " + group + "\r\n") || !r.next(&line)) break;
    if (line.compare(0, 4, "211 ") == 0) *held = atoll(line.c_str() + 4);
    if (*held >= count) break;
    // A poll every millisecond costs the sink little and adds at most that to the figure.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto at = steady::now();
  send_all(fd, "QUIT\r\n");
  close(fd);
  return at;
}

double secs(steady::time_point a, steady::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::string load_average() {
  std::string l = nntp_bench::read_file("/proc/loadavg");
  return l.substr(0, l.find(' ', l.find(' ', l.find(' ') + 1) + 1));
}

std::string tag_of(const std::string &what) {
  return what + std::to_string((long long)time(nullptr)) + "." + std::to_string(getpid());
}

struct relay_figure {
  double relay_s = 0, intake_s = 0;
  long long arrived = 0, refused = 0;
};

relay_figure relay_run(int relay_port, int sink_port, const std::string &group, const options &o,
                       const std::string &body) {
  relay_figure f;
  drive_result d = drive(relay_port, tag_of("r"), group, o.articles, o, body);
  auto last = arrival(sink_port, group, d.ok, &f.arrived);
  f.intake_s = secs(d.first_offer, d.last_reply);
  f.relay_s = secs(d.first_offer, last);
  f.refused = d.other;
  return f;
}

void print_relay(const char *name, const relay_figure &f, const options &o) {
  printf("%-22s %6lld arrived  intake %7.3f s (%8.0f art/s)  first offer to last arrival %7.3f s (%8.0f art/s)",
         name, f.arrived, f.intake_s, o.articles / f.intake_s, f.relay_s, f.arrived / f.relay_s);
  if (f.refused) printf("  (%lld not taken)", f.refused);
  printf("\n");
}

const char *k_innfeed = "/usr/lib/news/bin/innfeed";

// Intake of o.articles after a fill of o.fill, both by the same driver; the measured rate.
double intake_run(zn_peer_test::Instance &server, const options &o, const std::string &body, long long *refused) {
  drive(server.port(), tag_of("f"), "bench.intake", o.fill, o, body);
  drive_result d = drive(server.port(), tag_of("i"), "bench.intake", o.articles, o, body);
  *refused = d.other;
  return d.ok / secs(d.first_offer, d.last_reply);
}

void usage() {
  fprintf(stderr, "usage: bench_feed_relay [-n articles] [-c conns] [-z bytes] [-w window] [-f fill] [-no-inn]\n");
  exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    bool more = i + 1 < argc;
    if (a == "-n" && more) o.articles = atoi(argv[++i]);
    else if (a == "-c" && more) o.conns = atoi(argv[++i]);
    else if (a == "-z" && more) o.size = (size_t)atol(argv[++i]);
    else if (a == "-w" && more) o.window = atoi(argv[++i]);
    else if (a == "-f" && more) o.fill = atoi(argv[++i]);
    else if (a == "-no-inn") o.inn = false;
    else usage();
  }
  if (o.conns < 1 || o.articles < o.conns) usage();
  std::string body = make_body(o.size);
  char date[64];
  time_t now = time(nullptr);
  struct tm tm;
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", gmtime_r(&now, &tm));
  g_date = date;
  printf("%d articles of %zu body bytes over %d connections, %d in flight each; feeds over 4 links; load %s\n",
         o.articles, body.size(), o.conns, o.window, load_average().c_str());
  const std::string links = " groups=* type=full maxchan=4\n";

  relay_figure ours;
  {
    zn_peer_test::Instance sink, relay;
    if (!sink.start("")) return fprintf(stderr, "sink did not start\n%s", sink.output().c_str()), 1;
    if (!relay.start("\tg_feed name=sink host=127.0.0.1:" + std::to_string(sink.port()) + links))
      return fprintf(stderr, "relay did not start\n%s", relay.output().c_str()), 1;
    ours = relay_run(relay.port(), sink.port(), "bench.relay", o, body);
    print_relay("zarvonews -> zarvonews", ours, o);
  }

  if (o.inn && zn_inn_test::inn_usable() && access(k_innfeed, X_OK) == 0) {
    zn_peer_test::Instance sink;
    if (!sink.start("")) return fprintf(stderr, "sink did not start\n%s", sink.output().c_str()), 1;
    zn_inn_test::Inn inn;
    inn.newsfeeds_more = std::string("innfeed!:!*:Tc,Wnm*:") + k_innfeed + "\nsink:*:Tm:innfeed!\n";
    // Tuned for a fast peer on the same host: four fixed links, deep queues, nothing spooled to
    // the backlog file while memory will do (the defaults spool past 10 queued articles).
    inn.innfeed_conf = "host-queue-highwater: " + std::to_string(o.articles + o.fill) +
                       "\nbacklog-highwater: " + std::to_string(o.articles + o.fill) +
                       "\npeer sink {\n  ip-name: 127.0.0.1\n  port-number: " + std::to_string(sink.port()) +
                       "\n  max-connections: 4\n  initial-connections: 4\n  dynamic-method: 0\n"
                       "  max-queue-size: 200\n  streaming: true\n}\n";
    if (!inn.start({"bench.relay"})) return fprintf(stderr, "innd did not start\n%s", inn.log().c_str()), 1;
    relay_figure theirs = relay_run(inn.port(), sink.port(), "bench.relay", o, body);
    print_relay("INN innd -> innfeed", theirs, o);
    if (theirs.relay_s > 0 && ours.relay_s > 0)
      printf("relay: zarvonews/INN %.2fx (first offer to last arrival)\n",
             (ours.arrived / ours.relay_s) / (theirs.arrived / theirs.relay_s));
  } else if (o.inn) {
    printf("INN relay skipped: needs root and Debian's inn2 with innfeed\n");
  }

  double plain = 0, dead = 0;
  long long plain_refused = 0, dead_refused = 0;
  {
    zn_peer_test::Instance server;
    if (!server.start("")) return fprintf(stderr, "server did not start\n%s", server.output().c_str()), 1;
    plain = intake_run(server, o, body, &plain_refused);
  }
  {
    // The smallest queue in memory and a small back store, so the fill reaches the feed's limit.
    zn_peer_test::Instance server;
    std::string feed = "\tg_feed name=dead host=127.0.0.1:" + std::to_string(zn_peer_test::free_port()) + links +
                       "\tg_back_mem 10000000\n\tg_backstore_size \"30mb\"\n";
    if (!server.start(feed)) return fprintf(stderr, "server did not start\n%s", server.output().c_str()), 1;
    dead = intake_run(server, o, body, &dead_refused);
  }
  printf("intake without feeds          %8.0f art/s%s\n", plain, plain_refused ? "  (some not taken)" : "");
  printf("intake, dead peer queue full  %8.0f art/s%s  %.2fx\n", dead, dead_refused ? "  (some not taken)" : "",
         plain > 0 ? dead / plain : 0.0);
  printf("load %s\n", load_average().c_str());
  return 0;
}
