// The accept loop end to end: the built server in a temporary home, taking its NNTP listener
// from the environment (a socket of the test, so there is no port race) or opening one itself,
// serving sessions on their own threads, refusing a flood above the session limit, and stopping
// while sessions are open.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "tests/news/news_server_util.h"
#include "tests/news/nntp_test_util.h"
#include "runtime/tcplib.h"
#include "tests/support/zn_test.h"

namespace {

using nntp_test::Client;
using zn_news_test::Server;
using zn_test::read_file;
using zn_test::wait_until;

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

int bound_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, (sockaddr *)&sa, &len);
  return ntohs(sa.sin_port);
}

// A loopback socket of the test; listening unless told otherwise. Inheritable: the server
// receives it by number.
int test_socket(bool listening) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (sockaddr *)&sa, sizeof sa) != 0 || (listening && listen(fd, 200) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// A port that was free a moment ago.
int free_port() {
  int fd = test_socket(false);
  int port = bound_port(fd);
  close(fd);
  return port;
}

const std::regex k_greeting("20[01] ZarvoNews localhost \\(Version 2\\.0a-13\\) .*");

class AcceptLoop : public ::testing::Test {
 protected:
  void TearDown() override {
    if (listener_ >= 0) close(listener_);
  }

  std::string file(const std::string &name) const { return home_.file(name); }
  std::string log() const { return read_file(file("news.log")); }

  // Starts the server on an inherited NNTP listener with extra global settings.
  void start_inherited(const std::string &extra = "") {
    listener_ = test_socket(true);
    ASSERT_GE(listener_, 0);
    port_ = bound_port(listener_);
    start({"g_nntp_port=" + std::to_string(listener_)}, extra);
    // The server holds its own copy now.
    close(listener_);
    listener_ = -1;
  }

  // extra replaces the listener settings it names.
  void start(const std::vector<std::string> &env, const std::string &extra) {
    std::string ports;
    std::string defaults = zn_news_test::test_ports();
    for (size_t at = 0, end; at < defaults.size(); at = end + 1) {
      end = defaults.find('\n', at);
      std::string line = defaults.substr(at, end - at + 1);
      std::string key = line.substr(0, line.find(' '));
      if (!has(extra, key + " ")) ports += line;
    }
    std::string ini = file("zarvonews.ini");
    zn_test::write_file(ini, "global_settings\n"
                             "\tg_home \"" + home_.path() + "\"\n"
                             "\tg_work_path \"" + home_.path() + "/work\"\n"
                             "\tg_index_path \"" + home_.path() + "/idx\"\n" +
                                 ports + extra +
                                 "vdomain name=\"localhost\"\n"
                                 "\tusergroup name=notloggedin ip=127.0.0.1 groups=* post=*\n");
    ASSERT_TRUE(server_.start({"-ini", ini, "-test"}, file("out.txt"), env));
    ASSERT_TRUE(wait_until([&] { return has(server_.output(), "news run starting\n") || server_.poll_end(); }))
        << server_.output();
    ASSERT_FALSE(server_.ended) << server_.output();
  }

  void greeted(Client &c) {
    // A listener the server opens itself may come a moment after the start-up line.
    ASSERT_TRUE(wait_until([&] {
      if (c.connect_to("127.0.0.1", port_)) return true;
      c.close_now();
      return false;
    }));
    std::string g = c.line_or_empty();
    ASSERT_TRUE(std::regex_match(g, k_greeting)) << g;
  }

  std::string ask(Client &c, const std::string &cmd) {
    c.send(cmd + "\r\n");
    return c.line_or_empty();
  }

  // Asks for the orderly stop and waits for the clean end.
  void stop_cleanly() {
    ASSERT_TRUE(server_.signal(SIGTERM));
    ASSERT_TRUE(server_.wait_end(std::chrono::seconds(40))) << server_.output();
    EXPECT_TRUE(server_.exited_with(0)) << "wait status " << server_.status << "\n"
                                        << server_.output() << read_file(file("startstop.log"))
                                        << read_file(file("news.err"));
    EXPECT_TRUE(zn_test::file_exists(file("stopped.ok")));
  }

  zn_test::TempDir home_;
  Server server_;
  int listener_ = -1;
  int port_ = 0;
};

TEST_F(AcceptLoop, SessionOnAnInheritedListener) {
  start_inherited();
  Client c;
  greeted(c);

  c.send("HELP\r\n");
  std::vector<std::string> help;
  std::string l;
  while (c.line(&l) && l != ".") help.push_back(l);
  ASSERT_FALSE(help.empty());
  EXPECT_EQ("100 Legal commands", help[0]);
  EXPECT_TRUE(std::find(help.begin(), help.end(), "  date") != help.end());

  EXPECT_TRUE(std::regex_match(ask(c, "DATE"), std::regex("111 \\d{14}")));
  EXPECT_EQ("200 Reader mode is enabled anyway", ask(c, "MODE READER"));
  EXPECT_EQ("203 StreamOK", ask(c, "mode stream"));
  EXPECT_EQ("202 slave status noted", ask(c, "SLAVE"));
  EXPECT_EQ("500 Unknown command (XYZZY) (xyzzy plugh)", ask(c, "xyzzy plugh"));

  // An over-long line: the echo is cut, still ends with CR LF, and the session goes on.
  std::string reply = ask(c, std::string(2500, 'q'));
  EXPECT_EQ(997u, reply.size());
  EXPECT_EQ(0u, reply.rfind("500 Unknown command (QQQ", 0)) << reply.substr(0, 40);
  EXPECT_TRUE(std::regex_match(ask(c, "DATE"), std::regex("111 \\d{14}")));

  std::string bye = ask(c, "QUIT");
  EXPECT_EQ(0u, bye.rfind("205", 0)) << bye;
  EXPECT_TRUE(c.closed());

  stop_cleanly();
  std::string lg = log();
  EXPECT_TRUE(has(lg, "Zarvonews started by startnews process - finding listen handles\n")) << lg;
  EXPECT_FALSE(has(lg, "Listening on (")) << lg;
  EXPECT_TRUE(has(lg, "Shutting down now\n"));
}

TEST_F(AcceptLoop, SessionsRunSideBySide) {
  start_inherited();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 8; i++) {
    clients.push_back(std::make_unique<Client>());
    greeted(*clients.back());
  }
  // Answered in reverse order: no session waits for another.
  for (int i = 7; i >= 0; i--) EXPECT_TRUE(std::regex_match(ask(*clients[i], "DATE"), std::regex("111 \\d{14}")));
  for (auto &c : clients) ask(*c, "QUIT");
  stop_cleanly();
}

TEST_F(AcceptLoop, TlsListenerHandsOverSecureSessions) {
  mutex_init();
  tcp_init(nullptr);
  listener_ = test_socket(true);
  int secure = test_socket(true);
  ASSERT_GE(listener_, 0);
  ASSERT_GE(secure, 0);
  port_ = bound_port(listener_);
  int secure_port = bound_port(secure);
  start({"g_nntp_port=" + std::to_string(listener_), "g_nntp_secure_port=" + std::to_string(secure)}, "");
  close(secure);

  tcp_channel *client = nullptr;
  ASSERT_EQ(1, TCP_NEW(&client));
  std::string addr = "127.0.0.1:" + std::to_string(secure_port);
  ASSERT_EQ(1, TCP_OPEN(client, addr.c_str(), 0, nullptr));
  char reason[TCP_TEXT_SIZE] = "";
  // The server makes its key and certificate on the first handshake.
  tcp_set_timeout(client, 30000);
  ASSERT_EQ(1, tcp_ssl_init(client, 0, 0, nullptr, nullptr, reason)) << reason;
  char line[1000] = "";
  ASSERT_EQ(1, tcp_read_line(client, line, sizeof line));
  EXPECT_TRUE(std::regex_match(std::string(line), k_greeting)) << line;
  ASSERT_EQ(1, tcp_printf(client, "DATE\r\n"));
  ASSERT_EQ(1, tcp_read_line(client, line, sizeof line));
  EXPECT_TRUE(std::regex_match(std::string(line), std::regex("111 \\d{14}"))) << line;
  ASSERT_EQ(1, tcp_printf(client, "QUIT\r\n"));
  ASSERT_EQ(1, tcp_read_line(client, line, sizeof line));
  EXPECT_EQ(0u, std::string(line).rfind("205", 0)) << line;
  tcp_free(&client);

  // The plain listener beside it still speaks plain NNTP.
  Client c;
  greeted(c);
  ask(c, "QUIT");
  stop_cleanly();
}

TEST_F(AcceptLoop, ListensDirectlyOnTheConfiguredPort) {
  port_ = free_port();
  start({}, "\tg_nntp_port \"127.0.0.1:" + std::to_string(port_) + "\"\n");
  Client c;
  greeted(c);
  EXPECT_EQ(0u, ask(c, "QUIT").rfind("205", 0));
  stop_cleanly();
  std::string lg = log();
  EXPECT_TRUE(has(lg, "Zarvonews started directly so attempting to listen directly\n")) << lg;
  EXPECT_TRUE(has(lg, "Listening on (127.0.0.1:" + std::to_string(port_) + ")\n")) << lg;
}

TEST_F(AcceptLoop, ServiceThatDoesNotExistYetIsNotOpened) {
  port_ = free_port();
  int web = free_port();
  start({}, "\tg_nntp_port \"127.0.0.1:" + std::to_string(port_) + "\"\n\tg_manager_port \"127.0.0.1:" +
                std::to_string(web) + "\"\n");
  Client c;
  greeted(c);
  Client w;
  EXPECT_FALSE(w.connect_to("127.0.0.1", web));
  ask(c, "QUIT");
  stop_cleanly();
  EXPECT_FALSE(has(log(), "Listening on (127.0.0.1:" + std::to_string(web) + ")")) << log();
}

TEST_F(AcceptLoop, NntpDisabledRunsWithoutTheListener) {
  start({}, "\tg_nntp_port \"disabled\"\n");
  // Still running, keeping the one-second rhythm: the exit file is seen.
  zn_test::write_file(file("zarvonews.exit"), "");
  ASSERT_TRUE(server_.wait_end(std::chrono::seconds(30))) << server_.output();
  EXPECT_TRUE(server_.exited_with(0));
  std::string lg = log();
  EXPECT_TRUE(has(lg, "Found zarvonews.exit, so shutting down\n")) << lg;
  EXPECT_TRUE(has(lg, "Shutting down now\n")) << lg;
}

TEST_F(AcceptLoop, InheritedDescriptorThatIsNotAListenerIsSkipped) {
  int plain = test_socket(false);
  ASSERT_GE(plain, 0);
  start({"g_nntp_port=" + std::to_string(plain) + ",junk"}, "");
  close(plain);
  // Nothing to listen on, yet the server runs on and stops on request.
  stop_cleanly();
  std::string lg = log();
  EXPECT_TRUE(has(lg, "Inherited socket " + std::to_string(plain) + " skipped: not a listening stream socket\n"))
      << lg;
  EXPECT_TRUE(has(lg, "Inherited socket (junk) skipped")) << lg;
}

TEST_F(AcceptLoop, FloodAboveTheSessionLimitIsRefusedWhileTheServerStaysUp) {
  start_inherited("\tg_news_max_sessions 4\n");
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 4; i++) {
    held.push_back(std::make_unique<Client>());
    greeted(*held.back());
  }
  // A flood far above the limit: each is answered with the refusal and closed; none gets a session.
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 200; i++) {
    flood.push_back(std::make_unique<Client>());
    ASSERT_TRUE(flood.back()->connect_to("127.0.0.1", port_)) << i;
  }
  int refused = 0;
  for (auto &c : flood) {
    std::string l = c->line_or_empty();
    if (has(l, "550 Login failed") && has(l, "setting G_NEWS_MAX_SESSIONS")) refused++;
    EXPECT_TRUE(c->closed());
  }
  EXPECT_EQ(200, refused);
  EXPECT_FALSE(server_.poll_end()) << server_.output();

  // The held sessions still work, and once they leave there is room again.
  for (auto &c : held) EXPECT_TRUE(std::regex_match(ask(*c, "DATE"), std::regex("111 \\d{14}")));
  for (auto &c : held) {
    ask(*c, "QUIT");
    EXPECT_TRUE(c->closed());
  }
  ASSERT_TRUE(wait_until([&] {
    Client probe;
    if (!probe.connect_to("127.0.0.1", port_)) return false;
    std::string g = probe.line_or_empty();
    if (!std::regex_match(g, k_greeting)) return false;
    probe.send("QUIT\r\n");
    return true;
  }));
  EXPECT_FALSE(has(log(), "Thread creation failed"));
  stop_cleanly();
}

TEST_F(AcceptLoop, StopWhileSessionsAreOpen) {
  start_inherited();
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 5; i++) {
    open.push_back(std::make_unique<Client>());
    greeted(*open.back());
  }
  // One session is in the middle of a command line that never ends.
  open[0]->send("DA");
  stop_cleanly();
  for (auto &c : open) EXPECT_TRUE(c->closed(5000));
  std::string lg = log();
  EXPECT_TRUE(has(lg, "Shutting down now\n")) << lg;
  EXPECT_TRUE(has(lg, "Waiting for threads to finish ")) << lg;
  // Every session thread had ended before the stop went on.
  EXPECT_TRUE(has(lg, "Now 2 left, expecting 3\n")) << lg;
  EXPECT_TRUE(has(lg, "Killed all extra threads ok\n")) << lg;
  // No connection is left half-open to new clients.
  Client late;
  EXPECT_FALSE(late.connect_to("127.0.0.1", port_));
}

}  // namespace
