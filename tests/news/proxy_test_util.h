// A scripted NNTP upstream for the reader proxy's tests, on the shared loopback server.
#pragma once
#include <poll.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/runtime/loopback_test_util.h"

namespace zn_proxy_test {

// An NNTP upstream the test scripts: a greeting, LIST, GROUP and ARTICLE answers as set, and a
// record of the lines it was sent. An article may be cut off: its status line and a part of it
// go out, then the connection is closed as a killed server's would be.
class FakeUpstream {
 public:
  std::string list_reply = "215 list follows\r\n.\r\n";
  std::string article_part;  // sent after a 220 for ARTICLE by number; then the connection ends
  std::atomic<bool> cut_now{false};  // ... once this is set
  std::string search_reply;           // the whole answer to XOSEARCH
  bool close_after_list = false;      // the list breaks off: the connection ends after it
  std::map<std::string, std::string> replies;  // whole answers by command word (upper case); set before start
  std::atomic<bool> hang_up_idle{false};       // the next connection found idle says so and ends
  std::atomic<int> idle_hangups{0};
  int port = 0;

  bool start() {
    port = server_.port();
    server_.start([this](int fd) { serve(fd); });
    return port > 0;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  int count_prefix(const std::string &prefix) {
    int c = 0;
    for (const std::string &l : lines()) c += l.rfind(prefix, 0) == 0;
    return c;
  }

 private:
  void serve(int fd) {
    loopback_test::send_all(fd, "200 fake upstream ready\r\n");
    std::string pending, line;
    while (next_line(fd, &pending, &line)) {
      line.erase(line.find_last_not_of("\r\n") + 1);
      {
        std::lock_guard<std::mutex> g(mu_);
        lines_.push_back(line);
      }
      std::string word = line.substr(0, line.find(' '));
      for (char &ch : word) ch = (char)toupper(ch);
      std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
      if (replies.count(word)) {
        loopback_test::send_all(fd, replies.at(word));
      } else if (word == "LIST") {
        loopback_test::send_all(fd, list_reply);
        if (close_after_list) return;
      } else if (word == "XOSEARCH" && !search_reply.empty()) {
        loopback_test::send_all(fd, search_reply);
      } else if (word == "GROUP") {
        loopback_test::send_all(fd, "211 3 1 3 " + arg + "\r\n");
      } else if (word == "ARTICLE" && arg[0] != '<' && !article_part.empty()) {
        loopback_test::send_all(fd, "220 " + arg + " <cut@fake.test> article follows\r\n" + article_part);
        while (!server_.stopping() && !cut_now) poll(nullptr, 0, 20);
        cut_now = false;
        return;
      } else if (word == "ARTICLE" || word == "BODY" || word == "HEAD" || word == "STAT") {
        loopback_test::send_all(fd, "430 no such article\r\n");
      } else if (word == "QUIT") {
        loopback_test::send_all(fd, "205 bye\r\n");
        return;
      } else {
        loopback_test::send_all(fd, "500 what (" + line + ")\r\n");
      }
    }
  }

  // The next command line; false once the client has gone, the server stops, or an idle
  // connection was ended as a server with an idle limit ends it.
  bool next_line(int fd, std::string *pending, std::string *line) {
    while (!server_.stopping()) {
      if (pending->find('\n') == std::string::npos && hang_up_idle.exchange(false)) {
        loopback_test::send_all(fd, "400 fake upstream: idle timeout\r\n");
        idle_hangups++;
        return false;
      }
      if (loopback_test::read_line(fd, pending, line, 50)) return true;
      pollfd p{fd, POLLIN, 0};
      char c;
      if (poll(&p, 1, 0) > 0 && recv(fd, &c, 1, MSG_PEEK) <= 0) return false;
    }
    return false;
  }

  loopback_test::Server server_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace zn_proxy_test
