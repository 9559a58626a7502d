// Bare TCP sockets on 127.0.0.1 with ephemeral ports, for the tests that play the peer of a
// client module (mail sink, quota master).
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

namespace loopback_test {

// A socket bound to 127.0.0.1 on a free port, stored in *port. Listening unless listening is
// false: a connection to a bound socket that does not listen is refused.
inline int socket_on(int *port, bool listening = true) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(0, bind(fd, (sockaddr *)&sa, sizeof sa));
  if (listening) {
    EXPECT_EQ(0, listen(fd, 5));
  }
  socklen_t len = sizeof sa;
  getsockname(fd, (sockaddr *)&sa, &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

inline std::string host(int port) { return "127.0.0.1:" + std::to_string(port); }

// One line from fd up to and including its line feed, through the caller's pending bytes; false
// when the peer closed or stayed quiet for timeout_ms.
inline bool read_line(int fd, std::string *pending, std::string *line, int timeout_ms = 10000) {
  line->clear();
  for (;;) {
    size_t lf = pending->find('\n');
    if (lf != std::string::npos) {
      *line = pending->substr(0, lf + 1);
      pending->erase(0, lf + 1);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending->append(buf, (size_t)n);
  }
}

}  // namespace loopback_test
