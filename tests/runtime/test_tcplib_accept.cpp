// Options every accepted socket starts with, whoever made its listener: TCP_NODELAY on, and with
// the big-buffer flag a receive buffer of at least the big size. Its own executable, as the flag is
// for the whole process.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/dfopen.h"
#include "runtime/tcplib.h"
#include "tests/runtime/tcplib_test_util.h"

namespace {

int opt_of(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

// A listener on 127.0.0.1 made with plain calls, as one handed over by a starting process.
tcp_channel *plain_listener(int rcvbuf) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (sockaddr *)&sa, sizeof sa) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return nullptr;
  }
  // Known to the descriptor table as an adopted socket is, so that its close is checked.
  dfopen_raw(fd, DFOPEN_RAW_OPEN, __FILE__, __LINE__);
  tcp_channel *l = nullptr;
  TCP_NEW(&l);
  l->sock = fd;
  return l;
}

TEST(TcpAccept, EveryAcceptedSocketHasNoDelayAndTheBigReceiveBuffer) {
  tcp_init(tcp_test::capture_log);
  tcp_set_bigbuf();
  struct listener_case {
    const char *what;
    int own;      // made by tcp_listen
    int rcvbuf;   // receive buffer asked for on a plain listener (0: the system's default)
  };
  const listener_case cases[] = {
      {"tcp_listen", 1, 0},
      {"plain, default buffer", 0, 0},
      {"plain, small buffer", 0, 4096},
  };
  for (const listener_case &c : cases) {
    SCOPED_TRACE(c.what);
    tcp_channel *l = nullptr;
    if (c.own) ASSERT_EQ(1, tcp_listen(&l, 0, "127.0.0.1", 1));
    else l = plain_listener(c.rcvbuf);
    ASSERT_NE(nullptr, l);
    int port = tcp_test::port_of(l);
    ASSERT_GT(port, 0);
    // The first accept finds the listener as it was made; the later ones as the first left it.
    for (int i = 0; i < 3; i++) {
      SCOPED_TRACE(i);
      int c_fd = tcp_test::raw_connect(port);
      ASSERT_GE(c_fd, 0);
      tcp_channel *s = nullptr;
      ASSERT_EQ(1, tcp_accept(l, &s));
      EXPECT_EQ(1, opt_of(s->sock, IPPROTO_TCP, TCP_NODELAY) != 0);
      EXPECT_GE(opt_of(s->sock, SOL_SOCKET, SO_RCVBUF), (int)TCP_BIGBUF);
      // Asking for what the socket already has stays an answer without a system call.
      EXPECT_EQ(s->sock, s->nodelay_fd);
      EXPECT_EQ(1, tcp_nodelay(s, 1));
      // Bytes pass both ways on what was accepted.
      ASSERT_EQ(1, tcp_printf(s, "200 hi\r\n"));
      char buf[16] = {};
      ASSERT_EQ(8, (int)recv(c_fd, buf, 8, MSG_WAITALL));
      EXPECT_STREQ("200 hi\r\n", buf);
      tcp_free(&s);
      close(c_fd);
    }
    // A new socket on the same record is not taken for the tuned one.
    tcp_close(l);
    EXPECT_EQ(-1, l->kids_tuned_fd);
    tcp_free(&l);
  }
  EXPECT_FALSE(tcp_test::logged("setrcvbf failed"));
}

}  // namespace
