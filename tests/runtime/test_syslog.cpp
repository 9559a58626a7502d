// The syslog client, sending to a UDP socket of the test on 127.0.0.1.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>

#include "runtime/syslog.h"

namespace {

class Receiver {
 public:
  Receiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, (struct sockaddr *)&a, sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, (struct sockaddr *)&a, &len);
    port_ = ntohs(a.sin_port);
  }
  ~Receiver() { close(fd_); }
  int port() const { return port_; }
  // The next datagram, or "" when none comes within the deadline.
  std::string next(int ms = 5000) {
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return "";
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, (size_t)n) : "";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::set<int> open_fds() {
  std::set<int> fds;
  DIR *d = opendir("/proc/self/fd");
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(d)) fds.insert(atoi(e->d_name));
  closedir(d);
  return fds;
}

// One test: the client is process-wide state that is opened once.
TEST(Syslog, SendsRfc3164DatagramsAndStopsAfterAFailedSend) {
  Receiver rx;

  // Not open yet: the datagram is built but not sent.
  EXPECT_EQ(syslog_send(3, "before open"), 0);

  ASSERT_NE(syslog_set_host("0.0.0.0"), nullptr);  // no lookup needed
  ASSERT_NE(syslog_set_host("127.0.0.1"), nullptr);
  syslog_set_port(rx.port());
  std::set<int> before = open_fds();
  ASSERT_EQ(syslog_open("zntest", 0, 8), 0) << syslog_last_error();
  std::set<int> after = open_fds();
  int sock = -1;
  for (int fd : after) {
    struct sockaddr_storage a = {};
    socklen_t len = sizeof a;
    int type = 0;
    socklen_t tlen = sizeof type;
    if (!before.count(fd) && getsockname(fd, (struct sockaddr *)&a, &len) == 0 && a.ss_family == AF_INET &&
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) == 0 && type == SOCK_DGRAM)
      sock = fd;
  }
  ASSERT_GE(sock, 0);

  EXPECT_EQ(syslog_send(3, "hello %s %d", "world", 7), 0);
  std::string d = rx.next();
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d.rfind("<11>", 0), 0u) << d;
  // "<11>Mmm dd hh:mm:ss host zntest hello world 7\n"
  ASSERT_GT(d.size(), 20u);
  EXPECT_EQ(d[7], ' ');
  EXPECT_EQ(d[10], ' ');
  EXPECT_EQ(d[13], ':');
  EXPECT_EQ(d[16], ':');
  EXPECT_TRUE(ends_with(d, " zntest hello world 7\n")) << d;
  EXPECT_EQ(d.find("before open"), std::string::npos);

  // An embedded line end ends the message; one newline closes it.
  EXPECT_EQ(syslog_send(4, "first\nsecond"), 0);
  d = rx.next();
  EXPECT_EQ(d.substr(0, 4), "<12>");
  EXPECT_TRUE(ends_with(d, " first\n")) << d;
  EXPECT_EQ(syslog_send(3, "cr\rafter"), 0);
  d = rx.next();
  EXPECT_TRUE(ends_with(d, " cr\n")) << d;

  // A long message is cut to the datagram's limit.
  EXPECT_EQ(syslog_send(3, "%s", std::string(5000, 'x').c_str()), 0);
  d = rx.next();
  EXPECT_EQ(d.size(), (size_t)SYSLOG_DGRAM_MAX);
  EXPECT_EQ(d.back(), '\n');

  // %m gives the caller's error even though the client makes calls of its own first.
  errno = ENOENT;
  syslog_send(3, "err %m");
  d = rx.next();
  EXPECT_NE(d.find("err " + std::string(strerror(ENOENT)) + "\n"), std::string::npos) << d;

  // Make the next send fail: the client's socket now refers to something that is no socket.
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_EQ(dup2(null_fd, sock), sock);
  close(null_fd);
  EXPECT_EQ(syslog_send(3, "fails"), -1);
  EXPECT_EQ(std::string(syslog_last_error()).rfind("UDP-write failed; ", 0), 0u) << syslog_last_error();
  EXPECT_EQ(syslog_send(3, "dropped after failure"), 0);

  // Connecting again resumes; the dropped message never arrived.
  ASSERT_EQ(syslog_connect("127.0.0.1"), 0);
  EXPECT_EQ(syslog_send(3, "marker"), 0);
  d = rx.next();
  EXPECT_TRUE(ends_with(d, " marker\n")) << d;

  EXPECT_EQ(syslog_setlogmask(0), 255);
  EXPECT_EQ(syslog_setlogmask(7), 255);
  EXPECT_EQ(syslog_setlogmask(0), 7);
  EXPECT_STREQ(syslog_set_ident("other"), "other");

  EXPECT_EQ(syslog_close(), 0);
  EXPECT_EQ(syslog_send(3, "after close"), 0);
  EXPECT_EQ(syslog_connect("no-such-host.invalid"), -1);
  EXPECT_EQ(std::string(syslog_last_error()), "Unknown host `no-such-host.invalid'");
}

}  // namespace
