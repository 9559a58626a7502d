// A mail server on 127.0.0.1 for the tests of the modules that send mail: a greeting, one reply
// per command by its first word, each message after DATA kept as sent (dot-stuffing and line
// ends kept) up to its "." line. Takes any number of connections, one after another; the
// options are set before start().
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/runtime/loopback_test_util.h"
#include "tests/support/zn_test.h"

namespace loopback_test {

class SmtpSink {
 public:
  struct Mail {
    std::string envelope;  // the MAIL and RCPT lines, each with its CR LF
    std::string data;
  };

  std::string greeting = "220 sink ready\r\n";
  std::map<std::string, std::string> replies = {
      {"HELO", "250 hello\r\n"}, {"EHLO", "250 hello\r\n"}, {"MAIL", "250 ok\r\n"},
      {"RCPT", "250 ok\r\n"},    {"DATA", "354 go ahead\r\n"}, {"RSET", "250 ok\r\n"},
      {"NOOP", "250 ok\r\n"},    {"QUIT", "221 bye\r\n"}};
  std::string end_reply = "250 queued\r\n";
  bool close_after_greeting = false;

  ~SmtpSink() { server_.stop(); }
  void start() {
    server_.start([this](int fd) { session(fd); });
  }
  std::string address() const { return server_.address(); }
  int port() const { return server_.port(); }
  // Waits until `sessions` connections have ended; the record of them is then complete.
  bool finish(int sessions = 1) {
    return zn_test::wait_until([&] { return server_.ended() >= sessions; });
  }
  bool connected() const { return server_.connections() > 0; }
  // Every command line of every connection, without its line end.
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> g(mu_);
    return commands_;
  }
  std::vector<Mail> mails() {
    std::lock_guard<std::mutex> g(mu_);
    return mails_;
  }
  // The data of the last message ("" before the first).
  std::string message() {
    std::lock_guard<std::mutex> g(mu_);
    return mails_.empty() ? std::string() : mails_.back().data;
  }

 private:
  void session(int c) {
    send_all(c, greeting);
    if (close_after_greeting) return;
    std::string pending, line;
    Mail mail;
    bool in_data = false;
    while (read_line(c, &pending, &line)) {
      if (in_data) {
        if (line == ".\r\n") {
          in_data = false;
          {
            std::lock_guard<std::mutex> g(mu_);
            mails_.push_back(mail);
          }
          mail = Mail();
          send_all(c, end_reply);
        } else {
          mail.data += line;
        }
        continue;
      }
      std::string cmd = line.substr(0, line.find_first_of("\r\n"));
      {
        std::lock_guard<std::mutex> g(mu_);
        commands_.push_back(cmd);
      }
      std::string verb = cmd.substr(0, cmd.find_first_of(" :"));
      for (char &ch : verb) ch = (char)toupper((unsigned char)ch);
      auto it = replies.find(verb);
      std::string reply = it != replies.end() ? it->second : "500 unknown\r\n";
      if (verb == "MAIL" || verb == "RCPT") mail.envelope += cmd + "\r\n";
      send_all(c, reply);
      if (verb == "DATA" && reply.compare(0, 3, "354") == 0) in_data = true;
      if (verb == "QUIT") break;
    }
  }

  Server server_;
  std::mutex mu_;
  std::vector<std::string> commands_;
  std::vector<Mail> mails_;
};

// The Subject text of a message's data, without its line end; "" when it has none.
inline std::string mail_subject(const std::string &data) {
  size_t at = data.find("\r\n\r\n");
  std::string head = at == std::string::npos ? data : data.substr(0, at + 2);
  size_t s = head.find("Subject: ");
  if (s != 0) {
    s = head.find("\r\nSubject: ");
    if (s == std::string::npos) return "";
    s += 2;
  }
  s += 9;
  return head.substr(s, head.find("\r\n", s) - s);
}

}  // namespace loopback_test
