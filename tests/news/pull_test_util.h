// Pull tests: a second zarvonews whose g_pull names an upstream on 127.0.0.1, started in its
// own temporary home, a reader's client with multi-line replies and a scripted upstream.
#pragma once
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>


#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/news/news_server_util.h"
#include "tests/news/read_fixture.h"
#include "tests/runtime/loopback_test_util.h"
#include "tests/news/nntp_test_util.h"
#include "tests/support/zn_test.h"

namespace zn_pull_test {

// A downstream server: an empty reading home started with its g_pull lines among the extra
// settings.
using PullingServer = zn_read_test::ReadHome;

// A reader's connection with the whole-reply reads the pull tests need.
class Reader {
 public:
  bool open(int port) {
    if (!c_.connect_to("127.0.0.1", port)) return false;
    std::string greeting;
    return c_.line(&greeting) && greeting[0] == '2';
  }
  // Sends a command and reads its status line.
  std::string ask(const std::string &command, int ms = 30000) {
    c_.send(command + "\r\n");
    return c_.line_or_empty(ms);
  }
  // The lines up to the end line, as sent (still dot-stuffed), each ended by CR LF.
  std::string text(int ms = 30000) {
    std::string out, line;
    while (c_.line(&line, ms)) {
      if (line == ".") return out;
      out += line + "\r\n";
    }
    return out + "<cut>";
  }
  // GROUP until it gives at least want articles: the reply line, or the last one seen.
  std::string group_until(const std::string &name, int want, int seconds = 60) {
    std::string last;
    zn_test::wait_until(
        [&] {
          last = ask("GROUP " + name);
          return last.rfind("211 ", 0) == 0 && atoi(last.c_str() + 4) >= want;
        },
        std::chrono::seconds(seconds));
    return last;
  }
  nntp_test::Client &client() { return c_; }

 private:
  nntp_test::Client c_;
};

// A scripted upstream on 127.0.0.1: greets with its greeting, then hands every command line to
// the script and sends back what it answers: one or more lines (CR LF between them, none at the
// end), nothing for "", or a close for "CLOSE" (alone, or as the last line after what is sent). Each connection is served on a thread of its own.
class Upstream {
 public:
  using Script = std::function<std::string(const std::string &)>;
  explicit Upstream(Script script, std::string greeting = "200 scripted upstream ready")
      : script_(std::move(script)), greeting_(std::move(greeting)) {
    sock_ = loopback_test::socket_on(&port_, true);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Upstream() {
    stop_ = true;
    shutdown(sock_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> g(lock_);
      for (int fd : clients_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread &t : served_) t.join();
    close(sock_);
  }
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> g(lock_);
    return commands_;
  }
  size_t count_of(const std::string &prefix) {
    std::lock_guard<std::mutex> g(lock_);
    size_t n = 0;
    for (const std::string &c : commands_) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  int connections() const { return connections_.load(); }
  // A reply with k_hold in it is sent up to there; the rest follows once hold (when set) returns.
  static constexpr const char *k_hold = "\x01hold\x01";
  std::function<void()> hold;
  void set_greeting(const std::string &g) {
    std::lock_guard<std::mutex> l(lock_);
    greeting_ = g;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      int fd = accept(sock_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard<std::mutex> g(lock_);
      connections_++;
      clients_.push_back(fd);
      std::string greeting = greeting_;
      served_.emplace_back([this, fd, greeting] { serve(fd, greeting); });
    }
  }
  // Several links of a site are open at once: each connection has a thread of its own.
  void serve(int fd, const std::string &greeting) {
    loopback_test::send_all(fd, greeting + "\r\n");
    std::string pending, line;
    while (loopback_test::read_line(fd, &pending, &line, 600000)) {
      std::string cmd = line.substr(0, line.find_first_of("\r\n"));
      {
        std::lock_guard<std::mutex> g(lock_);
        commands_.push_back(cmd);
      }
      std::string reply = cmd == "QUIT" ? "205 bye" : script_(cmd);
      size_t hold_at = reply.find(k_hold);
      if (hold_at != std::string::npos) {
        loopback_test::send_all(fd, reply.substr(0, hold_at));
        if (hold) hold();
        reply.erase(0, hold_at + strlen(k_hold));
      }
      if (reply == "CLOSE") break;
      // A reply that ends in a CLOSE line is sent up to there and the connection cut.
      if (reply.size() > 6 && reply.compare(reply.size() - 7, 7, "\r\nCLOSE") == 0) {
        loopback_test::send_all(fd, reply.substr(0, reply.size() - 5));
        break;
      }
      if (!reply.empty()) loopback_test::send_all(fd, reply + "\r\n");
      if (cmd == "QUIT") break;
    }
    shutdown(fd, SHUT_RDWR);
  }

  Script script_;
  std::string greeting_;
  int sock_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> served_;
  std::vector<int> clients_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> commands_;
  std::atomic<int> connections_{0};
};

// An overview line and an article of the scripted upstream's group.
inline std::string over_line(int n, const std::string &mid, int bytes, const std::string &group = "alt.test") {
  return std::to_string(n) + "\tsubject " + std::to_string(n) + "\tposter@up.test\tMon, 14 Dec 2026 10:00:00 +0000\t" +
         mid + "\t\t" + std::to_string(bytes) + "\t2\tXref: up.test " + group + ":" + std::to_string(n);
}
inline std::string article_reply(int code, int n, const std::string &mid, const std::string &body,
                                 const std::string &group = "alt.test") {
  std::string text = std::to_string(code) + " " + std::to_string(n) + " " + mid + " article\r\nPath: up.test!x\r\n" +
                     "From: poster@up.test\r\nNewsgroups: " + group + "\r\nSubject: subject " + std::to_string(n) +
                     "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: " + mid + "\r\n";
  if (code == 220) text += "\r\n" + body;
  return text + ".";
}

}  // namespace zn_pull_test
