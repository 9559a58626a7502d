// TLS over the socket channel: full handshakes a second (the server side's CPU time shows what one
// core manages), and bulk throughput over a TLS channel against a plain channel in the same run.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runtime/emsg.h"
#include "runtime/myssl.h"
#include "runtime/tcplib.h"

namespace {

using clock_type = std::chrono::steady_clock;

double secs_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Counts only the calling thread's CPU time, so both readings of a difference must be taken on the
// same thread.
double thread_cpu_secs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Takes the place of a log function and drops what it is given, so that log lines don't mix with
// the printed figures.
int quiet(const char *, ...) { return 0; }

// Ends the whole process from whichever thread calls it. Local destructors don't run, so the
// temporary folder stays behind after a failure.
void die(const char *what) {
  fprintf(stderr, "bench_tls: %s\n", what);
  exit(1);
}

struct Listener {
  tcp_channel *ch = nullptr;
  int port = 0;
  Listener() {
    // Port 0 lets the system pick a free port, which is why the number is read back before a
    // client can connect.
    if (!tcp_listen(&ch, 0, "127.0.0.1", 1) || !tcp_getmyport(ch, &port)) die("listen failed");
  }
  ~Listener() { tcp_free(&ch); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
};

tcp_channel *connect_to(const Listener &l) {
  tcp_channel *c = nullptr;
  TCP_NEW(&c);
  if (!TCP_OPEN(c, l.addr().c_str(), 0, nullptr)) die("connect failed");
  return c;
}

void handshakes(int count) {
  Listener l;
  // Both threads add to this, hence the atomic. A failed handshake is counted and the loops go on,
  // so the client still makes the count connections the server loop waits for.
  std::atomic<int> failures{0};
  std::thread client([&] {
    for (int i = 0; i < count; i++) {
      tcp_channel *c = connect_to(l);
      char reason[TCP_TEXT_SIZE];
      if (!tcp_ssl_init(c, 0, 0, nullptr, nullptr, reason)) failures++;
      tcp_free(&c);
    }
  });
  // Read on the thread that accepts, so the client's share of each handshake stays out of the CPU
  // figure.
  double cpu0 = thread_cpu_secs();
  auto t0 = clock_type::now();
  for (int i = 0; i < count; i++) {
    tcp_channel *s = nullptr;
    if (!tcp_accept(l.ch, &s)) die("accept failed");
    char reason[TCP_TEXT_SIZE];
    if (!tcp_ssl_start(s, 1, nullptr, nullptr, reason)) failures++;
    tcp_free(&s);
  }
  double wall = secs_since(t0);
  double cpu = thread_cpu_secs() - cpu0;
  client.join();
  if (failures.load()) die("handshake failed");
  // With 300 handshakes and 0.3 s of server CPU this shows 1 ms each and 1000/s on one core.
  printf("full handshakes (%s, RSA 2048): %d in %.2f s wall = %.0f/s with client and server on two "
         "threads; server side %.2f ms CPU each = %.0f/s on one core\n",
         "TLSv1.3", count, wall, count / wall, cpu * 1000 / count, count / cpu);
}

struct bulk_result {
  double mb_per_s;
  double writer_cpu_ms;
  double reader_cpu_ms;
};

// Sends total bytes from server to client over one channel pair.
bulk_result bulk(bool tls, long long total, int chunk) {
  Listener l;
  tcp_channel *c = connect_to(l);
  tcp_channel *s = nullptr;
  if (!tcp_accept(l.ch, &s)) die("accept failed");
  if (tls) {
    // Each end of a handshake waits for the other's messages, so the server side needs its own
    // thread while this one runs the client side.
    std::thread t([&] {
      char reason[TCP_TEXT_SIZE];
      if (!tcp_ssl_start(s, 1, nullptr, nullptr, reason)) die(reason);
    });
    char reason[TCP_TEXT_SIZE];
    if (!tcp_ssl_init(c, 0, 0, nullptr, nullptr, reason)) die(reason);
    t.join();
  }
  std::string block((size_t)chunk, 'x');
  for (size_t i = 0; i < block.size(); i++) block[i] = (char)('a' + i % 26);
  auto t0 = clock_type::now();
  double writer_cpu = 0;
  std::thread writer([&] {
    double c0 = thread_cpu_secs();
    // Only whole chunks are sent: 1 MB in 65536-byte writes takes 16 of them, 1048576 bytes, while
    // the rate still counts 1000000.
    for (long long sent = 0; sent < total; sent += chunk)
      if (tcp_write(s, block.data(), chunk) != chunk) die("write failed");
    // Stored by the writer thread and read only after the join below.
    writer_cpu = thread_cpu_secs() - c0;
  });
  double r0 = thread_cpu_secs();
  std::vector<char> buf(65536);
  long long got = 0;
  while (got < total) {
    int n = tcp_read_timed(c, buf.data(), (int)buf.size(), 10000);
    if (n <= 0) die("read failed");
    got += n;
  }
  double secs = secs_since(t0);
  double reader_cpu = thread_cpu_secs() - r0;
  writer.join();
  tcp_free(&s);
  tcp_free(&c);
  return {(double)total / secs / 1e6, writer_cpu * 1000, reader_cpu * 1000};
}

}  // namespace

int main(int argc, char **argv) {
  int hs = argc > 1 ? atoi(argv[1]) : 300;
  long long mb = argc > 2 ? atoll(argv[2]) : 1024;
  // mkdtemp replaces the X's in place, so this must be a writable array. The chdir makes the
  // relative log and ssl names below land in the new folder.
  char folder[] = "/tmp/bench_tls_XXXXXX";
  if (!mkdtemp(folder) || chdir(folder) != 0) die("no temporary folder");
  // The layers' log lines go to a log file in the temporary folder, not among the figures.
  emsg_set_log_path("bench.log");
  tcp_init(quiet);
  tcp_set_debug_log(quiet);
  tcp_ssl_dir("ssl");
  tcp_ssl_files("zarvo_priv.pem", "zarvo_cert.pem");
  char reason[TCP_TEXT_SIZE];
  if (!tcp_ssl_init(nullptr, 0, 1, nullptr, nullptr, reason)) die(reason);

  handshakes(hs);
  long long total = mb * 1000 * 1000;
  for (int chunk : {16384, 65536}) {
    bulk_result plain = bulk(false, total, chunk);
    bulk_result secure = bulk(true, total, chunk);
    printf("bulk %lld MB in %d-byte writes: plain %.0f MB/s (CPU ms writer %.0f, reader %.0f), TLS "
           "%.0f MB/s (writer %.0f, reader %.0f), TLS/plain %.2f\n",
           mb, chunk, plain.mb_per_s, plain.writer_cpu_ms, plain.reader_cpu_ms, secure.mb_per_s,
           secure.writer_cpu_ms, secure.reader_cpu_ms, secure.mb_per_s / plain.mb_per_s);
  }
  std::error_code ec;
  // The error_code form reports a failed removal without throwing, and the result is ignored
  // because the figures are already printed.
  std::filesystem::remove_all(folder, ec);
  return 0;
}
