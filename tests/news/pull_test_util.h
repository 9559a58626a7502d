// Pull tests: a second zarvonews whose g_pull names an upstream on 127.0.0.1, started in its
// own temporary home, and a reader's client with multi-line replies.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "tests/news/news_server_util.h"
#include "tests/news/nntp_test_util.h"
#include "tests/support/zn_test.h"

namespace zn_pull_test {

// A downstream server that pulls from upstream_port; extra lines go into the global section.
class PullingServer {
 public:
  PullingServer() : home_(false) { mkdir(home_.file("work").c_str(), 0700); }
  ~PullingServer() { stop(); }

  bool start(const std::string &pull_line, const std::string &extra = "") {
    std::string h = home_.path();
    std::string ini = home_.file("zarvonews.ini");
    zn_test::write_file(ini, "global_settings\n\tg_home \"" + h + "\"\n\tg_work_path \"" + h +
                                 "/work\"\n\tg_history_path \"" + h + "/hist\"\n\tg_index_path \"" + h +
                                 "/idx\"\n\tg_spool path=\"" + h + "/spool\" mb=1000\n" + zn_news_test::test_ports() +
                                 pull_line + extra +
                                 "vdomain name=\"down.test\"\n\tusergroup name=notloggedin ip=127.0.0.1 groups=* post=*\n");
    server_ = std::make_unique<zn_news_test::Server>();
    if (!server_->start({"-ini", ini, "-test"}, home_.file("server.out"))) return false;
    bool up = zn_test::wait_until(
        [&] {
          if (server_->poll_end()) return true;
          port = zn_news_test::listening_port(server_->pid);
          return port > 0 && server_->output().find("news run starting\n") != std::string::npos;
        },
        std::chrono::seconds(60));
    return up && !server_->ended && port > 0;
  }
  bool stop() {
    if (!server_ || server_->ended) return true;
    zn_test::write_file(home_.file("zarvonews.exit"), "");
    bool ended = server_->wait_end(std::chrono::seconds(60));
    if (!ended) server_->signal(SIGKILL);
    return ended;
  }
  bool kill9() {
    if (!server_ || server_->ended) return false;
    server_->signal(SIGKILL);
    return server_->wait_end(std::chrono::seconds(60)) && server_->killed_by(SIGKILL);
  }
  bool running() { return server_ && !server_->poll_end(); }
  std::string file(const std::string &name) const { return home_.file(name); }
  std::string log() const { return zn_test::read_file(home_.file("news.log")); }
  std::string output() const { return server_ ? server_->output() : ""; }

  int port = 0;

 private:
  zn_test::TempDir home_;
  std::unique_ptr<zn_news_test::Server> server_;
};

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

}  // namespace zn_pull_test
