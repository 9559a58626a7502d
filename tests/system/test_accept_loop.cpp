// The accept loop end to end: the built server in a temporary home, taking its NNTP listener
// from the environment (a socket of the test, so there is no port race) or opening one itself,
// serving sessions on their own threads, refusing a flood above the session limit, and stopping
// while sessions are open.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <dirent.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "runtime/mutex.h"
#include "runtime/tcplib.h"
#include "tests/news/news_server_util.h"
#include "tests/news/nntp_test_util.h"
#include "tests/support/zn_test.h"

namespace {

using nntp_test::Client;
using zn_news_test::Server;
using zn_test::read_file;
using zn_test::wait_until;

using zn_test::has;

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
using zn_test::free_port;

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

  // Starts the server on inherited plain and TLS listeners; secure_port_ is the TLS one.
  void start_with_tls(const std::string &extra = "") {
    listener_ = test_socket(true);
    int secure = test_socket(true);
    ASSERT_GE(listener_, 0);
    ASSERT_GE(secure, 0);
    port_ = bound_port(listener_);
    secure_port_ = bound_port(secure);
    start({"g_nntp_port=" + std::to_string(listener_), "g_nntp_secure_port=" + std::to_string(secure)}, extra);
    close(secure);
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
    if (run_as_ >= 0) {
      // The home and its ini belong to the user the server runs as.
      ASSERT_EQ(chown(home_.path().c_str(), (uid_t)run_as_, (gid_t)run_as_), 0);
      ASSERT_EQ(chown(ini.c_str(), (uid_t)run_as_, (gid_t)run_as_), 0);
      server_.wrapper = {"/usr/bin/setpriv", "--reuid=" + std::to_string(run_as_),
                         "--regid=" + std::to_string(run_as_), "--clear-groups"};
    }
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
  int secure_port_ = 0;
  int run_as_ = -1;  // a user id the server runs as (through setpriv); -1 as the test's own
};

// The server's descriptors by number.
std::vector<int> open_descriptors(pid_t pid) {
  std::vector<int> fds;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') fds.push_back(atoi(e->d_name));
    closedir(d);
  }
  return fds;
}

// Sets the soft limit of another process (at most its hard limit; RLIM_INFINITY: back up to it).
// Only the process's own user may do so without CAP_SYS_RESOURCE, so a child of the test takes
// that user id (uid, when not -1) to ask.
bool set_soft_limit(pid_t pid, int resource, rlim_t value, int uid = -1) {
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    if (uid >= 0 && (setgroups(0, nullptr) != 0 || setresgid((gid_t)uid, (gid_t)uid, (gid_t)uid) != 0 ||
                     setresuid((uid_t)uid, (uid_t)uid, (uid_t)uid) != 0))
      _exit(2);
    rlimit now{};
    if (prlimit(pid, (__rlimit_resource)resource, nullptr, &now) != 0) _exit(3);
    rlimit next{value < now.rlim_max ? value : now.rlim_max, now.rlim_max};
    _exit(prlimit(pid, (__rlimit_resource)resource, &next, nullptr) == 0 ? 0 : 4);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int tcp_state(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  return info.tcpi_state;
}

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
  ASSERT_NO_FATAL_FAILURE(start_with_tls());
  int secure_port = secure_port_;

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

TEST_F(AcceptLoop, WebServiceListensBesideNntp) {
  port_ = free_port();
  int web = free_port();
  start({}, "\tg_nntp_port \"127.0.0.1:" + std::to_string(port_) + "\"\n\tg_manager_port \"127.0.0.1:" +
                std::to_string(web) + "\"\n");
  Client c;
  greeted(c);
  Client w;
  EXPECT_TRUE(w.connect_to("127.0.0.1", web));
  ask(c, "QUIT");
  stop_cleanly();
  EXPECT_TRUE(has(log(), "Listening on (127.0.0.1:" + std::to_string(web) + ")")) << log();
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

// Connections that all arrive before any session has started: each is answered, and the
// session limit holds exactly although the accept loop saw an idle server for every one.
TEST_F(AcceptLoop, BurstOfConnectionsIsAnsweredWithinTheSessionLimit) {
  struct burst_case {
    int limit, clients, greeted;
  };
  for (burst_case bc : {burst_case{1000, 150, 150}, burst_case{30, 150, 30}}) {
    SCOPED_TRACE("limit " + std::to_string(bc.limit));
    start_inherited("\tg_news_max_sessions " + std::to_string(bc.limit) + "\n");
    std::vector<std::unique_ptr<Client>> burst;
    for (int i = 0; i < bc.clients; i++) {
      burst.push_back(std::make_unique<Client>());
      ASSERT_TRUE(burst.back()->connect_to("127.0.0.1", port_)) << i;
    }
    int greeted = 0, refused = 0;
    for (auto &c : burst) {
      std::string l = c->line_or_empty();
      if (std::regex_match(l, k_greeting)) greeted++;
      else if (l == "550 Login failed - 2 already " + std::to_string(bc.limit + 1) + "/" +
                         std::to_string(bc.limit) + " users connected sorry, setting G_NEWS_MAX_SESSIONS")
        refused++;
      else ADD_FAILURE() << "unexpected first line: " << l;
    }
    EXPECT_EQ(bc.greeted, greeted);
    EXPECT_EQ(bc.clients - bc.greeted, refused);
    for (auto &c : burst) {
      c->send("QUIT\r\n");
      EXPECT_TRUE(c->closed());
    }
    stop_cleanly();
    server_ = Server();
  }
}

// A thousand clients at once on the server's own listener: its queue holds them all, so each is
// greeted and none is dropped by the kernel; the status report counts the drops (none here).
TEST_F(AcceptLoop, ThousandClientsAtOnceAreAllGreeted) {
  port_ = free_port();
  start({}, "\tg_nntp_port \"127.0.0.1:" + std::to_string(port_) + "\"\n\tg_news_max_sessions 2000\n");
  Client probe;
  greeted(probe);
  probe.send("QUIT\r\n");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((unsigned short)port_);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int k_clients = 1000;
  std::vector<pollfd> fds;
  for (int i = 0; i < k_clients; i++) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    connect(fd, (sockaddr *)&sa, sizeof sa);
    fds.push_back({fd, POLLIN, 0});
  }
  // Each waits for its greeting line; a client the kernel dropped would wait in vain.
  std::vector<std::string> got(k_clients);
  int greeted_count = 0;
  wait_until(
      [&] {
        if (poll(fds.data(), fds.size(), 200) <= 0) return false;
        for (int i = 0; i < k_clients; i++) {
          if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          char buf[512];
          ssize_t n = read(fds[i].fd, buf, sizeof buf);
          if (n > 0) got[i].append(buf, (size_t)n);
          if (n > 0 && got[i].find("\r\n") == std::string::npos) continue;
          if (n > 0) greeted_count++;
          send(fds[i].fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
          fds[i].fd = -fds[i].fd - 1;  // poll passes over it; the descriptor is closed below
        }
        return greeted_count == k_clients;
      },
      std::chrono::seconds(120));
  int first_bad = -1;
  for (int i = 0; i < k_clients && first_bad < 0; i++)
    if (!std::regex_match(got[i].substr(0, got[i].find("\r\n")), k_greeting)) first_bad = i;
  for (pollfd &p : fds) close(p.fd < 0 ? -p.fd - 1 : p.fd);
  EXPECT_EQ(k_clients, greeted_count);
  EXPECT_EQ(-1, first_bad) << got[first_bad < 0 ? 0 : first_bad];
  // The status report, written on the control line's request, tells of no dropped connection.
  std::string key = read_file(file("tarnil.key"));
  key.resize(key.find_first_of("\r\n"));
  Client c;
  greeted(c);
  c.send("TARNIL " + key + " report\r\n");
  EXPECT_EQ(".", c.line_or_empty(30000));
  ASSERT_TRUE(wait_until([&] { return has(read_file(file("status.report")), "\r\n"); }));
  EXPECT_TRUE(has(read_file(file("status.report")), "Connections dropped on a full listen queue 0\r\n"))
      << read_file(file("status.report"));
  c.send("QUIT\r\n");
  stop_cleanly();
  EXPECT_FALSE(has(read_file(file("news.err")), "Listen queue full")) << read_file(file("news.err"));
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

// At the session limit a TLS client is closed without a byte: a clear-text refusal would reach
// it as garbage in place of a handshake.
TEST_F(AcceptLoop, TlsListenerAtTheSessionLimitSendsNoClearText) {
  ASSERT_NO_FATAL_FAILURE(start_with_tls("\tg_news_max_sessions 1\n"));
  int secure_port = secure_port_;
  Client held;
  greeted(held);
  for (int i = 0; i < 3; i++) {
    Client t;
    ASSERT_TRUE(t.connect_to("127.0.0.1", secure_port));
    std::string l;
    EXPECT_FALSE(t.line(&l)) << l;
    EXPECT_EQ(t.pending(), "");
    EXPECT_TRUE(t.closed());
  }
  // The plain listener still answers its refusal in the open.
  Client over;
  ASSERT_TRUE(over.connect_to("127.0.0.1", port_));
  EXPECT_EQ(0u, over.line_or_empty().rfind("550 Login failed - 2 ", 0));
  ask(held, "QUIT");
  stop_cleanly();
}

// A client that sends commands and never reads loses its session once a reply cannot be
// written within the write limit, instead of holding its thread one limit per queued command.
TEST_F(AcceptLoop, ClientThatNeverReadsLosesItsSession) {
  start_inherited("\tg_nntp_timeout 1\n");
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port_);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, (sockaddr *)&sa, sizeof sa), 0);
  std::string commands;
  for (int i = 0; i < 20000; i++) commands += "HELP\r\n";
  size_t sent = 0;
  while (sent < commands.size()) {
    ssize_t n = send(fd, commands.data() + sent, commands.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += (size_t)n;
  }
  ASSERT_GT(sent, 0u);
  // One write limit (a minute) and the session is gone: the connection leaves ESTABLISHED.
  EXPECT_TRUE(wait_until([&] { return tcp_state(fd) != TCP_ESTABLISHED; }, std::chrono::seconds(150)));
  close(fd);
  Client c;
  greeted(c);
  ask(c, "QUIT");
  stop_cleanly();
  EXPECT_TRUE(has(log(), "nntp: reply write failed or timed out, ending the session (127.0.0.1)\n")) << log();
}

// Under a task limit a thread that cannot start refuses only its own connection; the server
// goes on and serves again once threads can start.
TEST_F(AcceptLoop, ThreadThatCannotStartRefusesOnlyItsConnection) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  const uid_t nobody = 65534;
  run_as_ = (int)nobody;
  // The session limit stays out of the way: its refusal is a reply line, not a closed connection.
  start_inherited("\tg_news_max_sessions 100000\n");
  // A task limit below what the user has: no new thread can start from here on, whatever other
  // processes of the user do and however far the threads started ahead of need have got.
  ASSERT_TRUE(set_soft_limit(server_.pid, RLIMIT_NPROC, 1, (int)nobody));
  const int threads = zn_news_test::threads_of(server_.pid);
  // Those threads serve sessions without a new one: hold sessions open until they are used up.
  // Every held session keeps a thread, so the refusal comes before there are as many as threads.
  std::vector<std::unique_ptr<Client>> held;
  bool first_refusal = false;
  while (!first_refusal && (int)held.size() <= threads) {
    auto c = std::make_unique<Client>();
    ASSERT_TRUE(c->connect_to("127.0.0.1", port_));
    std::string l;
    if (!c->line(&l) && c->closed()) {
      first_refusal = true;
    } else {
      ASSERT_TRUE(std::regex_match(l, k_greeting)) << held.size() << ": " << l;
      held.push_back(std::move(c));
    }
  }
  ASSERT_TRUE(first_refusal) << held.size() << " sessions served by " << threads << " threads without a refusal";
  EXPECT_LT((int)held.size(), threads);
  int refused = 0;
  for (int i = 0; i < 8; i++) {
    Client c;
    ASSERT_TRUE(c.connect_to("127.0.0.1", port_));
    std::string l;
    if (!c.line(&l) && c.closed()) refused++;
    else ask(c, "QUIT");
  }
  EXPECT_GE(refused, 6);
  for (auto &c : held) ask(*c, "QUIT");
  held.clear();
  EXPECT_FALSE(server_.poll_end()) << server_.output();
  ASSERT_TRUE(set_soft_limit(server_.pid, RLIMIT_NPROC, RLIM_INFINITY, (int)nobody));
  Client c;
  greeted(c);
  ask(c, "QUIT");
  stop_cleanly();
  std::string lg = log();
  EXPECT_TRUE(has(lg, "main2: Thread creation failed, connection refused")) << lg;
}

// Out of descriptors, a waiting connection is taken and closed (the spare descriptor makes room)
// instead of being left to wait while the accept loop spins on it.
TEST_F(AcceptLoop, OutOfDescriptorsRefusesTheConnectionAndRecovers) {
  start_inherited();
  Client first;
  greeted(first);
  std::vector<int> fds = open_descriptors(server_.pid);
  int lowest_free = 0;
  while (std::find(fds.begin(), fds.end(), lowest_free) != fds.end()) lowest_free++;
  ASSERT_TRUE(set_soft_limit(server_.pid, RLIMIT_NOFILE, (rlim_t)lowest_free));
  for (int i = 0; i < 3; i++) {
    Client c;
    ASSERT_TRUE(c.connect_to("127.0.0.1", port_));
    std::string l;
    EXPECT_FALSE(c.line(&l, 20000)) << l;
    EXPECT_TRUE(c.closed());
  }
  EXPECT_FALSE(server_.poll_end()) << server_.output();
  ASSERT_TRUE(set_soft_limit(server_.pid, RLIMIT_NOFILE, RLIM_INFINITY));
  Client again;
  greeted(again);
  ask(again, "QUIT");
  ask(first, "QUIT");
  stop_cleanly();
  std::string lg = log();
  EXPECT_TRUE(has(lg, "Out of file descriptors: refusing connections (1 closed)\n")) << lg;
  // Once a minute at most.
  EXPECT_EQ(lg.find("Out of file descriptors"), lg.rfind("Out of file descriptors")) << lg;
}

// A peer that fills the whole descriptor table (a hard limit of 60, a hundred connections held
// past two housekeeping runs) leaves the server up: the periodic tasks that cannot open their
// files say so once a minute and write what waited once room returns.
TEST_F(AcceptLoop, FullDescriptorTableIsRiddenOutAndLoggedOnceAMinute) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit";
  server_.wrapper = {"/usr/bin/prlimit", "--nofile=60:60"};
  const std::string extra = "\tg_history_path \"" + file("hist") + "\"\n\tg_spool path=\"" + file("spool") +
                            "\" mb=1000\n\tg_access_feed \"127.0.0.1\"\n\tg_group_auto \"true\"\n";
  start_inherited(extra);
  auto article = [](int i, const char *group = "fd.test") {
    std::string id = "<fd" + std::to_string(i) + "@limits.test>";
    return "TAKETHIS " + id + "\r\nPath: peer\r\nFrom: a@limits.test\r\nNewsgroups: " + group + "\r\nSubject: fd " +
           std::to_string(i) + "\r\nMessage-ID: " + id + "\r\n\r\nbody " + std::to_string(i) + "\r\n.\r\n";
  };
  Client feeder, second;
  for (Client *c : {&feeder, &second}) {
    greeted(*c);
    EXPECT_EQ("203 StreamOK", ask(*c, "MODE STREAM"));
  }
  // Index records wait for the housekeeping to write them.
  for (int i = 0; i < 3; i++) {
    feeder.send(article(i));
    EXPECT_EQ("239 <fd" + std::to_string(i) + "@limits.test> article stored ok", feeder.line_or_empty());
  }
  std::vector<std::unique_ptr<Client>> crowd;
  for (int i = 0; i < 100; i++) {
    crowd.push_back(std::make_unique<Client>());
    ASSERT_TRUE(crowd.back()->connect_to("127.0.0.1", port_));
  }
  auto short_lines = [&] {
    std::string lg = log();
    int n = 0;
    for (const char *what : {"Cannot write index entry Too many open files", "feed: could not write"})
      for (size_t at = lg.find(what); at != std::string::npos; at = lg.find(what, at + 1)) n++;
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return short_lines() > 0 || server_.poll_end(); }, std::chrono::seconds(60)))
      << log();
  ASSERT_FALSE(server_.ended) << server_.output() << read_file(file("startstop.log"));
  // Two more housekeeping runs meet the full table.
  EXPECT_FALSE(wait_until([&] { return server_.poll_end(); }, std::chrono::seconds(25)))
      << server_.output() << read_file(file("startstop.log"));
  // An article for a new group while the table is full: acknowledged only if it is kept (the
  // check after the restart), else taken when offered again.
  second.send(article(4, "fdx.test"));
  std::string during = second.line_or_empty(30000);
  crowd.clear();
  feeder.send(article(3));
  EXPECT_EQ("239 <fd3@limits.test> article stored ok", feeder.line_or_empty(30000));
  if (during.rfind("239 ", 0) != 0) {
    feeder.send(article(4, "fdx.test"));
    EXPECT_EQ("239 <fd4@limits.test> article stored ok", feeder.line_or_empty(30000)) << during;
  }
  ask(feeder, "QUIT");
  // The accept loop goes on: a new client is greeted once the crowd's sessions have ended.
  std::unique_ptr<Client> again;
  ASSERT_TRUE(wait_until([&] {
    again = std::make_unique<Client>();
    std::string g;
    return again->connect_to("127.0.0.1", port_) && again->line(&g, 2000) && g.rfind("200 ", 0) == 0;
  }, std::chrono::seconds(60)));
  ask(*again, "QUIT");
  stop_cleanly();
  EXPECT_EQ(1, short_lines()) << log();
  EXPECT_FALSE(has(read_file(file("startstop.log")), "dfopen fault"));

  // Every acknowledged article is in the store and in its group's index.
  Server after;
  std::string ini = file("zarvonews.ini");
  ASSERT_TRUE(after.start({"-ini", ini, "-test"}, file("out2.txt")));
  int port = 0;
  ASSERT_TRUE(wait_until([&] { return (port = zn_news_test::listening_port(after.pid)) > 0 || after.poll_end(); },
                         std::chrono::seconds(60)));
  ASSERT_GT(port, 0) << after.output();
  Client reader;
  ASSERT_TRUE(reader.connect_to("127.0.0.1", port));
  reader.line_or_empty();
  std::string group = ask(reader, "GROUP fd.test");
  EXPECT_EQ(0u, group.rfind("211 4 ", 0)) << group;
  for (int i = 0; i < 5; i++) {
    std::string id = "<fd" + std::to_string(i) + "@limits.test>";
    EXPECT_EQ(0u, ask(reader, "BODY " + id).rfind("222 ", 0)) << id;
    EXPECT_EQ("body " + std::to_string(i), reader.line_or_empty()) << id;
    EXPECT_EQ(".", reader.line_or_empty()) << id;
  }
  ask(reader, "QUIT");
  ASSERT_TRUE(after.signal(SIGTERM));
  EXPECT_TRUE(after.wait_end());
}

// Client text reaches the trace and the log with its passwords hidden wherever they stand and
// its control bytes escaped.
TEST_F(AcceptLoop, PasswordsAndControlBytesOfClientsNeverReachTheLogs) {
  start_inherited("\tg_log_tcp_read \"*\"\n\tg_log_tcp_write \"*\"\n");
  Client c;
  greeted(c);
  // A login without a USER line, refused by the system logon.
  EXPECT_EQ(ask(c, "AuthInfo Pass s3cret-1").rfind("452 Login Failed  domain ", 0), 0u);
  ask(c, "XYZZY (authinfo pass s3cret-2)");
  ask(c, "MODE x AUTHINFO PASS s3cret-3");
  ask(c, "FOO \x1b[31m\xff");
  ask(c, "QUIT");
  stop_cleanly();
  for (const char *name : {"tcp.log", "news.log"}) {
    std::string text = read_file(file(name));
    EXPECT_FALSE(has(text, "s3cret")) << name << "\n" << text;
    EXPECT_FALSE(has(text, "\x1b")) << name;
    EXPECT_FALSE(has(text, "\xff")) << name;
    EXPECT_TRUE(has(text, "(authinfo pass xxxx")) << name << "\n" << text;
  }
  EXPECT_TRUE(has(log(), "nntp: In: FOO \\{[31m\\xFF\n")) << log();
}

// On TLS 1.2 the server agrees only to forward-secret AEAD suites.
TEST_F(AcceptLoop, TlsTwelveOffersOnlyForwardSecretAeadSuites) {
  ASSERT_NO_FATAL_FAILURE(start_with_tls());
  int secure_port = secure_port_;
  struct Case {
    const char *suite;
    bool agreed;
  } cases[] = {
      {"ECDHE-RSA-AES128-GCM-SHA256", true},  // first: the server makes its key on this handshake
      {"ECDHE-RSA-CHACHA20-POLY1305", true},
      {"ECDHE-RSA-AES256-GCM-SHA384", true},
      {"AES128-GCM-SHA256", false},       // no forward secrecy
      {"AES256-SHA", false},              // neither
      {"ECDHE-RSA-AES128-SHA", false},    // no AEAD
      {"DHE-RSA-AES128-GCM-SHA256", false},
  };
  for (const Case &c : cases) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_security_level(ctx, 0);
    ASSERT_EQ(SSL_CTX_set_cipher_list(ctx, c.suite), 1) << c.suite;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)secure_port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, (sockaddr *)&sa, sizeof sa), 0);
    timeval wait{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    bool agreed = SSL_connect(ssl) == 1;
    EXPECT_EQ(agreed, c.agreed) << c.suite;
    if (agreed) {
      char buf[512];
      int n = SSL_read(ssl, buf, sizeof buf - 1);
      ASSERT_GT(n, 0) << c.suite;
      EXPECT_EQ(std::string(buf, (size_t)n).rfind("200 ", 0), 0u) << c.suite;
      EXPECT_STREQ(SSL_get_cipher_name(ssl), c.suite);
      SSL_write(ssl, "QUIT\r\n", 6);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(ctx);
  }
  stop_cleanly();
}

}  // namespace
