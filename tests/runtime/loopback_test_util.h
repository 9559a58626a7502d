// Bare TCP sockets on 127.0.0.1 with ephemeral ports, for the tests that play the peer of a
// client module (mail sink, quota master).
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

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

// Sends all of s unless the peer has gone.
inline void send_all(int fd, const std::string &s) {
  for (size_t at = 0; at < s.size();) {
    ssize_t n = send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += (size_t)n;
  }
}

// A scripted peer: accepts connections on 127.0.0.1 one after another on a thread of its own
// and hands each to the session, which returns when it is done with it. Stopping ends the loop
// and shuts the connection being served, so a session blocked reading it returns.
class Server {
 public:
  using Session = std::function<void(int fd)>;
  Server() { fd_ = socket_on(&port_); }
  ~Server() {
    stop();
    close(fd_);
  }
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;
  void start(Session session) {
    session_ = std::move(session);
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    {
      std::lock_guard<std::mutex> g(client_mu_);
      if (client_ >= 0) shutdown(client_, SHUT_RDWR);
    }
    thread_.join();
  }
  bool stopping() const { return stop_; }
  int port() const { return port_; }
  std::string address() const { return host(port_); }
  int connections() const { return started_; }
  int ended() const { return ended_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      {
        std::lock_guard<std::mutex> g(client_mu_);
        client_ = c;
      }
      started_++;
      if (!stop_) session_(c);
      {
        std::lock_guard<std::mutex> g(client_mu_);
        client_ = -1;
        close(c);
      }
      ended_++;
    }
  }
  int fd_ = -1;
  int port_ = 0;
  Session session_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> started_{0}, ended_{0};
  std::mutex client_mu_;
  int client_ = -1;
};

}  // namespace loopback_test
