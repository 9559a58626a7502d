// Socket channel throughput over loopback: dot-terminated bodies read with tcp_read_dot_chunk
// against a bare read() loop over the same bytes, and short command lines through tcp_read_line.
// The body readers are timed by the reading thread's own CPU clock around its reads, after a
// warm-up round, so that the sending thread does not weigh on the figures; rounds interleave the
// readers and medians are shown, as the machine may be busy in any one of them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/emsg.h"
#include "runtime/tcplib.h"

namespace {

using clock_type = std::chrono::steady_clock;

double secs_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

double thread_cpu_secs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((unsigned short)port);
  inet_aton("127.0.0.1", &sa.sin_addr);
  if (connect(fd, (sockaddr *)&sa, sizeof sa) != 0) {
    perror("connect");
    exit(1);
  }
  return fd;
}

void send_all(int fd, const std::string &data) {
  const size_t step = 65536;
  for (size_t off = 0; off < data.size();) {
    size_t n = std::min(step, data.size() - off);
    ssize_t w = send(fd, data.data() + off, n, MSG_NOSIGNAL);
    if (w <= 0) {
      perror("send");
      exit(1);
    }
    off += (size_t)w;
  }
}

// Bodies of about body_size bytes, text lines with some stuffed, each ended by ".\r\n".
std::string make_stream(size_t total, size_t body_size, int *bodies) {
  std::mt19937 rng(1);
  std::string out;
  out.reserve(total + body_size);
  *bodies = 0;
  while (out.size() < total) {
    size_t start = out.size();
    while (out.size() - start < body_size) {
      int n = 20 + (int)(rng() % 100);
      if (rng() % 50 == 0) out += "..";
      for (int i = 0; i < n; i++) out += (char)('a' + rng() % 26);
      out += "\r\n";
    }
    out += ".\r\n";
    ++*bodies;
  }
  return out;
}

struct Listener {
  tcp_channel *ch = nullptr;
  int port = 0;
  Listener() {
    if (!tcp_listen(&ch, 0, "127.0.0.1", 1) || !tcp_getmyport(ch, &port)) {
      fprintf(stderr, "listen failed\n");
      exit(1);
    }
  }
  ~Listener() { tcp_free(&ch); }
};

// Sends bytes from a client thread to a fresh listener and times read() on the accepted channel
// (from before the connect until read returns): wall seconds, or with cpu the reading thread's
// CPU seconds inside read().
template <typename Read>
double timed_read(const std::string &bytes, Read read, bool cpu = false) {
  Listener l;
  auto t0 = clock_type::now();
  std::thread writer([&] {
    int fd = connect_to(l.port);
    send_all(fd, bytes);
    close(fd);
  });
  tcp_channel *s = nullptr;
  tcp_accept(l.ch, &s);
  double c0 = thread_cpu_secs();
  read(s);
  double t = cpu ? thread_cpu_secs() - c0 : secs_since(t0);
  writer.join();
  tcp_free(&s);
  return t;
}

// Seconds to read the stream's bodies with tcp_read_dot_chunk; inbuf 0 keeps the channel's own.
double run_dot(const std::string &stream, int bodies, int inbuf, long long *bytes) {
  return timed_read(stream, [&](tcp_channel *s) {
    if (inbuf) tcp_set_inbuf(s, inbuf);
    for (int b = 0; b < bodies; b++) {
      int first = 1, len, end = 0, nul;
      while (!end) {
        if (!tcp_read_dot_chunk(s, &len, &end, &nul, 60, first)) {
          fprintf(stderr, "body %d failed\n", b);
          exit(1);
        }
        if (len) first = 0;
      }
    }
    *bytes = s->bytes_in;
  }, true);
}

double run_bare(const std::string &stream, long long *bytes) {
  return timed_read(stream, [&](tcp_channel *s) {
    std::vector<char> buf(65536);
    long long got = 0;
    for (;;) {
      ssize_t r = read(s->sock, buf.data(), buf.size());
      if (r <= 0) break;
      got += r;
    }
    *bytes = got;
  }, true);
}

double run_lines(int count, long long *lines) {
  std::string cmds;
  cmds.reserve((size_t)count * 24);
  for (int i = 0; i < count; i++)
    cmds += (i % 3 == 0) ? "GROUP alt.test.group\r\n" : (i % 3 == 1) ? "STAT 12345\r\n" : "NEXT\r\n";
  return timed_read(cmds, [&](tcp_channel *s) {
    char line[1000];
    long long n = 0;
    while (tcp_read_line(s, line, sizeof line)) n++;
    *lines = n;
  });
}

// One command line, one reply line, in turn: the rate of a chatty session.
double run_ping_pong(int count) {
  Listener l;
  auto t0 = clock_type::now();
  std::thread client([&] {
    tcp_channel *c = nullptr;
    TCP_NEW(&c);
    std::string addr = "127.0.0.1:" + std::to_string(l.port);
    tcp_opena(c, addr.c_str(), 1, nullptr, __FILE__, __LINE__);
    char line[1000];
    for (int i = 0; i < count; i++) {
      tcp_printf(c, "STAT %d\r\n", i);
      tcp_read_line(c, line, sizeof line);
    }
    tcp_free(&c);
  });
  tcp_channel *s = nullptr;
  tcp_accept(l.ch, &s);
  char line[1000];
  while (tcp_read_line(s, line, sizeof line)) tcp_printf(s, "223 %s\r\n", line + 5);
  client.join();
  double t = secs_since(t0);
  tcp_free(&s);
  return t;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
  emsg_set_level("error");
  tcp_init(imsg);
  // Arguments: rounds (default 7) and the part to run: all, bare, dot, lines.
  int rounds = argc > 1 ? atoi(argv[1]) : 7;
  if (rounds < 1) rounds = 1;
  std::string part = argc > 2 ? argv[2] : "all";
  int bodies = 0;
  const std::string stream = make_stream(100u * 1000 * 1000, 500u * 1000, &bodies);
  printf("stream: %.1f MB in %d dot-terminated bodies of about 500 KB\n", stream.size() / 1e6, bodies);
  // The readers take turns within each round, so a busy spell on the shared machine falls on
  // all of them; the ratio to the bare read is taken per round and its median shown.
  const bool bare_on = part == "all" || part == "bare", dot_on = part == "all" || part == "dot",
             dot64_on = part == "all";
  std::vector<double> bare, dot, dot64, dot_ratio, dot64_ratio;
  for (int r = -1; r < rounds; r++) {  // round -1 warms up: its figures are not kept
    long long b1 = 0, b2 = 0, b3 = 0;
    b1 = b2 = b3 = (long long)stream.size();
    double t_bare = bare_on ? run_bare(stream, &b1) : 0;
    double t_dot = dot_on ? run_dot(stream, bodies, 0, &b2) : 0;
    double t_dot64 = dot64_on ? run_dot(stream, bodies, 65536, &b3) : 0;
    if (b1 != (long long)stream.size() || b2 != b1 || b3 != b1) {
      fprintf(stderr, "byte counts differ: %lld %lld %lld\n", b1, b2, b3);
      return 1;
    }
    if (r < 0) continue;
    bare.push_back(t_bare);
    dot.push_back(t_dot);
    dot64.push_back(t_dot64);
    if (bare_on && dot_on) dot_ratio.push_back(t_bare / t_dot);
    if (bare_on && dot64_on) dot64_ratio.push_back(t_bare / t_dot64);
  }
  double mb = stream.size() / 1e6;
  if (part != "lines")
    printf("reader's own CPU (median of %d rounds after a warm-up), MB per CPU second:\n", rounds);
  if (bare_on) printf("bare read() loop, 64 KB reads:             %8.0f MB/s\n", mb / median(bare));
  if (dot_on) {
    printf("tcp_read_dot_chunk, new channel:           %8.0f MB/s", mb / median(dot));
    if (bare_on) printf("  (%.2fx bare)", median(dot_ratio));
    printf("\n");
  }
  if (dot64_on)
    printf("tcp_read_dot_chunk, 64 KB input buffer:    %8.0f MB/s  (%.2fx bare)\n", mb / median(dot64),
           median(dot64_ratio));

  if (part != "all" && part != "lines") return 0;
  long long lines = 0;
  double best_lines = 1e9;
  const int count = 3000000;
  for (int r = 0; r < rounds; r++) best_lines = std::min(best_lines, run_lines(count, &lines));
  printf("tcp_read_line, pipelined short commands:   %8.2f M lines/s (%lld lines)\n",
         lines / best_lines / 1e6, lines);
  const int pings = 50000;
  double best_pp = 1e9;
  for (int r = 0; r < rounds; r++) best_pp = std::min(best_pp, run_ping_pong(pings));
  printf("command and reply in turn:                 %8.0f round trips/s\n", pings / best_pp);
  return 0;
}
