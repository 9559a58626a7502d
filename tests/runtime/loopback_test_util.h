// Bare TCP sockets on 127.0.0.1 with ephemeral ports, for the tests that play the peer of a
// client module (mail sink, quota master).
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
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

}  // namespace loopback_test
