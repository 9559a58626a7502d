// The web core's body reader and request path.
//   bench_webio [upload] [MB] [rounds]   a multipart upload of MB megabytes (20) sent over loopback,
//                                        read by web_read_body into its upload file, against a bare
//                                        recv()/write() loop of the same bytes into a file; rounds
//                                        interleave the two, medians are shown
//   bench_webio serve PORT [DIR]         the tests' small web server on 127.0.0.1:PORT until killed,
//                                        sending files and pages from DIR, for scripts/bench-web to
//                                        drive with ab
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/webio.h"
#include "runtime/emsg.h"
#include "runtime/lib_pair.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"
#include "tests/common/webio_test_server.h"

namespace {

using clock_type = std::chrono::steady_clock;

double secs_since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

int quiet_log(const char *, ...) { return 0; }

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
  for (size_t off = 0; off < data.size();) {
    ssize_t w = send(fd, data.data() + off, std::min<size_t>(65536, data.size() - off), MSG_NOSIGNAL);
    if (w <= 0) {
      perror("send");
      exit(1);
    }
    off += (size_t)w;
  }
}

// A listener and one accepted connection whose client end sends text from its own thread.
struct Loopback {
  tcp_channel *listener = nullptr, *server = nullptr;
  int client = -1;
  std::thread sender;
  explicit Loopback(const std::string &text) {
    tcp_listen(&listener, 0, "127.0.0.1", 1);
    int port = 0;
    tcp_getmyport(listener, &port);
    client = connect_to(port);
    tcp_accept(listener, &server);
    sender = std::thread([this, &text] { send_all(client, text); });
  }
  ~Loopback() {
    sender.join();
    close(client);
    tcp_free(&server);
    tcp_free(&listener);
  }
};

// Seconds for the web core to take the upload into its file: the first read brings the head
// and what followed it, as the request loop's read does; the body reader takes the rest.
double web_round(const std::string &wire, size_t file_size) {
  web_context *w = web_context_new();
  Loopback lb(wire);
  w->link = lb.server;
  auto t0 = clock_type::now();
  std::vector<char> first(32001);
  int fill = 0;
  const char *blank = nullptr;
  while (!blank) {
    int n = tcp_read_timed(w->link, first.data() + fill, 32000 - fill, 6000);
    if (n <= 0) {
      fprintf(stderr, "no head\n");
      exit(1);
    }
    fill += n;
    first[fill] = 0;
    blank = strstr(first.data(), "\r\n\r\n");
  }
  int head_len = (int)(blank - first.data()) + 2;
  if (!web_request_parse(w, first.data(), head_len)) {
    fprintf(stderr, "head refused\n");
    exit(1);
  }
  int offset = head_len + 2, remaining = fill - offset;
  web_read_body(w, first.data(), &offset, &remaining, -1);
  double secs = secs_since(t0);
  struct stat st {};
  const char *path = web_form_file(w, "f");
  if (stat(path, &st) != 0 || (size_t)st.st_size != file_size || !web_body_complete(w)) {
    fprintf(stderr, "upload not saved whole (%s, %lld of %zu bytes, complete %d, t=%s)\n", path,
            (long long)st.st_size, file_size, web_body_complete(w), web_form_get(w, "t"));
    exit(1);
  }
  w->link = nullptr;
  web_context_free(&w);
  return secs;
}

// Seconds for a bare loop to read the same bytes from loopback into a file, step bytes a read.
double bare_round(const std::string &wire, size_t step) {
  Loopback lb(wire);
  int fd = lb.server->sock;
  int out = open("bare.bin", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<char> buf(step);
  size_t got = 0;
  auto t0 = clock_type::now();
  while (got < wire.size()) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (write(out, buf.data(), (size_t)n) != n) break;
    got += (size_t)n;
  }
  close(out);
  double secs = secs_since(t0);
  if (got != wire.size()) {
    fprintf(stderr, "bare read short\n");
    exit(1);
  }
  unlink("bare.bin");
  return secs;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int upload(int mb, int rounds) {
  std::mt19937 gen(1);
  std::string file((size_t)mb * 1024 * 1024, 0);
  for (char &c : file) c = (char)(gen() & 0xff);
  std::string body = "--bench\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nnote\r\n"
                     "--bench\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" +
                     file + "\r\n--bench--\r\n";
  std::string head = "POST /echo HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=bench\r\n"
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::string wire = head + body;
  std::vector<double> web, bare, bare8;
  web_round(wire, file.size());  // warm-up
  bare_round(wire, 65536);
  for (int r = 0; r < rounds; r++) {
    web.push_back(web_round(wire, file.size()));
    bare.push_back(bare_round(wire, 65536));
    bare8.push_back(bare_round(wire, WEB_BODY_STEP));
  }
  double mw = median(web), mbare = median(bare), mbare8 = median(bare8);
  double size_mb = (double)wire.size() / 1048576.0;
  printf("upload %d MB, %d rounds, medians\n", mb, rounds);
  printf("  web_read_body into its upload file      %8.1f ms  %8.1f MB/s\n", mw * 1000, size_mb / mw);
  printf("  bare recv/write, 64 KB reads            %8.1f ms  %8.1f MB/s\n", mbare * 1000, size_mb / mbare);
  printf("  bare recv/write, 8 KB reads (the body   %8.1f ms  %8.1f MB/s\n", mbare8 * 1000, size_mb / mbare8);
  printf("    reader's own step)\n");
  printf("  web / bare 64 KB                        %8.2fx  (goal >= 0.50)\n", mbare / mw);
  printf("  web / bare 8 KB                         %8.2fx\n", mbare8 / mw);
  return 0;
}

int serve(int port) {
  webio_test::Server server(port);
  if (server.port() <= 0) {
    fprintf(stderr, "cannot listen on %d\n", port);
    return 1;
  }
  printf("listening %d\n", server.port());
  fflush(stdout);
  for (;;) pause();
}

}  // namespace

int main(int argc, char **argv) {
  mutex_init();
  tcp_init(quiet_log);
  emsg_set_level("info");
  char dir[] = "/tmp/bench_webio.XXXXXX";
  bool serving = argc > 2 && strcmp(argv[1], "serve") == 0;
  if (!mkdtemp(dir) || chdir(dir) != 0) return 1;
  emsg_set_log_path((std::string(dir) + "/news.log").c_str());
  if (serving && argc > 3 && chdir(argv[3]) != 0) {
    perror(argv[3]);
    return 1;
  }
  if (serving) return serve(atoi(argv[2]));
  int arg = argc > 1 && strcmp(argv[1], "upload") == 0 ? 2 : 1;
  int mb = argc > arg ? atoi(argv[arg]) : 20;
  int rounds = argc > arg + 1 ? atoi(argv[arg + 1]) : 5;
  int r = upload(mb > 0 ? mb : 20, rounds > 0 ? rounds : 5);
  std::string cleanup = std::string("rm -rf ") + dir;
  if (system(cleanup.c_str()) != 0) return 1;
  return r;
}
