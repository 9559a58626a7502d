// Helpers of the NNTP session tests: a test ini loaded through the setting module, a loopback
// listener whose accepted connections run news_link on threads of the test, and a bare-socket
// client that reads reply lines with a deadline.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "news/link/mlink.h"
#include "news/nntp/nntp.h"
#include "news/server/item_plug.h"
#include "news/server/nntp_plug.h"
#include "news/settings/nini.h"
#include "runtime/emsg.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"
#include "runtime/vini.h"
#include "tests/support/zn_settings.h"
#include "tests/support/zn_test.h"

namespace nntp_test {

// Wire text (CR LF lines, leading dots doubled) as a reader program decodes it and a spool file
// holds it: LF line ends, the doubled dots undone. A last line without its CR LF gets an LF.
inline std::string reader_text(const std::string &wire) {
  std::string out;
  for (size_t at = 0; at < wire.size();) {
    size_t end = wire.find("\r\n", at);
    std::string line = wire.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.compare(0, 2, "..") == 0) line.erase(0, 1);
    out += line + "\n";
    at = end == std::string::npos ? wire.size() : end + 2;
  }
  return out;
}

// A client end: a bare socket, optionally bound to a source address of the loopback net.
class Client {
 public:
  Client() = default;
  ~Client() { close_now(); }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  bool connect_to(const char *addr, int port, const char *from = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (from) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      inet_pton(AF_INET, from, &src.sin_addr);
      if (bind(fd_, (sockaddr *)&src, sizeof src) != 0) return false;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, addr, &sa.sin_addr);
    return ::connect(fd_, (sockaddr *)&sa, sizeof sa) == 0;
  }

  // Takes over a connected socket (the server end of a scripted peer).
  void adopt(int fd) {
    close_now();
    fd_ = fd;
  }

  void send(const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += (size_t)n;
    }
  }

  // The next line without its CR LF; false on close or when ms pass without a whole line. The
  // line must end in CR LF (a bare LF fails the test).
  bool line(std::string *out, int ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t lf = buf_.find('\n');
      if (lf != std::string::npos) {
        EXPECT_TRUE(lf > 0 && buf_[lf - 1] == '\r') << "line without CR LF: " << buf_.substr(0, lf);
        *out = buf_.substr(0, lf > 0 && buf_[lf - 1] == '\r' ? lf - 1 : lf);
        buf_.erase(0, lf + 1);
        return true;
      }
      if (!fill(deadline)) return false;
    }
  }
  std::string line_or_empty(int ms = 10000) {
    std::string l;
    return line(&l, ms) ? l : std::string("<none>");
  }

  // True when the server closed the connection (after any pending bytes) within ms.
  bool closed(int ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      buf_.clear();
      if (eof_) return true;
      if (!fill(deadline)) return eof_;
    }
  }

  // The bytes received up to and with the first occurrence of end (taken off the input); ""
  // when ms pass without it. For replies that end in a bare LF or carry no dot line.
  std::string until(const std::string &end, int ms = 30000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t at = buf_.find(end);
      if (at != std::string::npos) {
        std::string out = buf_.substr(0, at + end.size());
        buf_.erase(0, at + end.size());
        return out;
      }
      if (!fill(deadline)) return "";
    }
  }

  // Every byte up to the server's close (or ms), taken off the input.
  std::string rest(int ms = 30000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (fill(deadline)) {
    }
    std::string out;
    out.swap(buf_);
    return out;
  }

  // Bytes received so far and not yet taken as lines.
  const std::string &pending() const { return buf_; }

  void close_now() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, (int)left.count()) <= 0) return false;
    char tmp[8192];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, (size_t)n);
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// The configuration, the log and a loopback listener whose connections run news_link.
class Harness : public ::testing::Test {
 protected:
  void SetUp() override {
    mutex_init();
    emsg_set_level("debug");
    ASSERT_EQ(1, emsg_set_log_path(dir_.file("news.log").c_str()));
    ini_ = dir_.file("zarvonews.ini");
    zn_settings::up(ini_);
    load("global_settings\n");
    // The commands and fetches the start-up plugs in, as the server has them.
    nntp_plug_install();
    item_plug_install();
  }

  void TearDown() override {
    for (std::thread &t : threads_) t.join();
    threads_.clear();
    EXPECT_EQ(0, mlink_count()) << "a session record was left on the list";
    for (auto &l : listeners_) tcp_free(&l.second.ch);
    zn_settings::down();
  }

  void load(const std::string &text) {
    ASSERT_TRUE(zn_settings::load(ini_, text));
  }

  // A listener on addr (a loopback address) with a free port; its port.
  int listen_port(const char *addr = "127.0.0.1") {
    Listener &l = listeners_[addr];
    if (!l.ch) {
      EXPECT_EQ(1, tcp_listen(&l.ch, 0, addr, 1));
      EXPECT_EQ(1, tcp_getmyport(l.ch, &l.port));
    }
    return l.port;
  }

  // Accepts the next connection on the listener of addr into a new session record (the channel
  // in place).
  mlink *accept_session(const char *addr = "127.0.0.1") {
    tcp_channel *ch = nullptr;
    EXPECT_EQ(1, tcp_accept(listeners_[addr].ch, &ch));
    mlink *m = nullptr;
    EXPECT_EQ(1, mlink_new(&m));
    m->link = ch;
    return m;
  }

  // Connects c to the listener of to (from the given source address) and runs news_link on the
  // accepted session.
  mlink *open_session(Client &c, const char *to = "127.0.0.1", const char *from = nullptr) {
    EXPECT_TRUE(c.connect_to(to, listen_port(to), from));
    mlink *m = accept_session(to);
    threads_.emplace_back([m] { news_link(m); });
    return m;
  }

  std::string log() {
    emsg_flush_all();
    return zn_test::read_file(dir_.file("news.log"));
  }

  zn_test::TempDir dir_;
  std::string ini_;
  struct Listener {
    tcp_channel *ch = nullptr;
    int port = 0;
  };
  std::map<std::string, Listener> listeners_;
  std::vector<std::thread> threads_;
};

}  // namespace nntp_test
