// Helpers of the socket channel tests: a connected pair over 127.0.0.1 with an ephemeral port,
// whose client end is a bare socket the test writes to and reads from directly.
#pragma once
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/zn_test.h"
#include "runtime/tcplib.h"

namespace tcp_test {

// Problem lines of the module, kept for the tests to look at.
inline std::mutex &lines_mutex() {
  static std::mutex m;
  return m;
}
inline std::vector<std::string> &lines() {
  static std::vector<std::string> v;
  return v;
}
inline int capture_log(const char *fmt, ...) {
  char buf[4000];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> g(lines_mutex());
  lines().push_back(buf);
  return 0;
}
inline bool logged(const std::string &part) {
  std::lock_guard<std::mutex> g(lines_mutex());
  for (const std::string &l : lines())
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// A filter of the kind the server installs, knowing no protocol: every "secret" or "hunter2"
// becomes "xxxx".
inline void hide_word_filter(unsigned char *, unsigned char *, unsigned char *, const char *data, int len,
                             std::string &out) {
  std::string text(data, (size_t)len);
  for (const char *word : {"secret", "hunter2"})
    for (size_t at; (at = text.find(word)) != std::string::npos;) text.replace(at, strlen(word), "xxxx");
  out += text;
}

// Installs a filter for one test.
struct MaskFilter {
  explicit MaskFilter(tcp_mask_fn fn = hide_word_filter) { tcp_set_mask_filter(fn); }
  ~MaskFilter() { tcp_set_mask_filter(nullptr); }
};

inline int port_of(tcp_channel *ch) {
  int port = 0;
  EXPECT_EQ(1, tcp_getmyport(ch, &port));
  return port;
}

// Traces data written by a channel and read back by a second traced channel, each part read on
// its own so that reads split where the writes did.
inline void trace_both(const std::vector<std::string> &parts) {
  tcp_channel *l = nullptr;
  ASSERT_EQ(1, tcp_listen(&l, 0, "127.0.0.1", 1));
  tcp_channel *c = nullptr;
  TCP_NEW(&c);
  std::string addr = "127.0.0.1:" + std::to_string(port_of(l));
  ASSERT_EQ(1, TCP_OPEN(c, addr.c_str(), 1, nullptr));
  tcp_channel *s = nullptr;
  ASSERT_EQ(1, tcp_accept(l, &s));
  c->trace_writes = 1;
  s->trace_reads = 1;
  for (const std::string &p : parts) {
    ASSERT_EQ((int)p.size(), tcp_write(c, p.data(), (int)p.size()));
    char buf[5000];
    size_t got = 0;
    while (got < p.size()) {
      int n = tcp_read_timed(s, buf, (int)std::min(sizeof buf, p.size() - got), 2000);
      ASSERT_GT(n, 0);
      got += (size_t)n;
    }
  }
  tcp_free(&s);
  tcp_free(&c);
  tcp_free(&l);
}

// A port on 127.0.0.1 that nothing listens on (taken and released again).
using zn_test::free_port;

inline int raw_connect(int port, const char *ip = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((unsigned short)port);
  inet_aton(ip, &sa.sin_addr);
  if (connect(fd, (sockaddr *)&sa, sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, const std::string &s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += (size_t)n;
  }
  return true;
}

// Reads until n bytes came, the peer closed or nothing came for ms milliseconds.
inline std::string recv_some(int fd, size_t n, int ms = 5000) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) break;
    ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, (size_t)r);
  }
  return out;
}

// server: the accepted channel; client: a bare socket connected to it.
struct Pair {
  tcp_channel *listener = nullptr;
  tcp_channel *server = nullptr;
  int client = -1;
  Pair() {
    EXPECT_EQ(1, tcp_listen(&listener, 0, "127.0.0.1", 1));
    client = raw_connect(port_of(listener));
    EXPECT_GE(client, 0);
    EXPECT_EQ(1, tcp_accept(listener, &server));
  }
  ~Pair() {
    if (client >= 0) close(client);
    tcp_free(&server);
    tcp_free(&listener);
  }
  Pair(const Pair &) = delete;
  Pair &operator=(const Pair &) = delete;
  bool send(const std::string &s) { return send_all(client, s); }
  void close_client() {
    close(client);
    client = -1;
  }
};

}  // namespace tcp_test
