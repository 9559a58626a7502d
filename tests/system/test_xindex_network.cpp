// The index network between built servers on 127.0.0.1: a master A answering a bare socket, and
// three servers (A the master, B a feeder reporting to A, C a client whose feeder is B) storing,
// looking up, feeding heads and coming back after A's restart.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>

#include "news/feed/xindex.h"
#include "news/settings/nini.h"
#include "runtime/pwhash.h"
#include "tests/news/intake_test_util.h"
#include "tests/news/news_server_util.h"
#include "tests/news/nntp_test_util.h"
#include "tests/news/read_fixture.h"
#include "tests/news/store_test_util.h"
#include "tests/runtime/tcplib_test_util.h"
#include "tests/support/zn_home.h"

namespace {

using nntp_test::Client;
using std::chrono::seconds;

// The search goes on one character past each hit, so overlapping hits count too: "aa" is found
// twice in "aaa". The network test uses it to tell a second connection from the first in a log
// that keeps growing.
int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// An empty-store server on a fixed loopback port, so that it comes back where its clients
// look for it.
class Master {
 public:
  // The port is chosen once and kept for the object's life. Every start() reuses it, which is what
  // lets clients configured with it find the server after a restart.
  Master() : home_(false), port(tcp_test::free_port()) { mkdir(home_.file("work").c_str(), 0700); }
  ~Master() { stop(); }
  // May be called again after stop(). It writes the same settings and makes a new Server, while
  // the home directory and its index_users.dat carry over. It returns true only when the server is
  // ready for clients.
  bool start() {
    std::string h = home_.path();
    std::string ports = zn_news_test::test_ports();
    ports.replace(ports.find("127.0.0.1:0"), 11, "127.0.0.1:" + std::to_string(port));
    zn_test::write_file(home_.file("server.ini"),
                        "global_settings\n" + zn_home::lines(h, true) + ports + "vdomain name=\"master.test\"\n" +
                            "\tusergroup name=notloggedin ip=127.0.0.1 groups=* post=*\n");
    server_ = std::make_unique<zn_news_test::Server>();
    if (!server_->start({"-ini", home_.file("server.ini"), "-test"}, home_.file("server.out"))) return false;
    // Polling the process first makes a server that dies at startup end the wait at once instead
    // of after 60 seconds. A live one must both listen on the port and have printed its line.
    // Since an early death also ends the wait, ended is checked again afterwards.
    return zn_test::wait_until(
               [&] {
                 return server_->poll_end() || (zn_news_test::listening_port(server_->pid) == port &&
                                                server_->output().find("news run starting\n") != std::string::npos);
               },
               seconds(60)) &&
           !server_->ended;
  }
  // Asks for the end through a file in the home directory and waits for it. True means the server
  // ended by itself, had ended before or was never started. After 60 seconds it is killed and the
  // result is false, so the test fails but doesn't wait forever. The destructor calls it too, for
  // tests that an ASSERT cuts short.
  bool stop() {
    if (!server_ || server_->ended) return true;
    zn_test::write_file(home_.file("zarvonews.exit"), "");
    bool ended = server_->wait_end(seconds(60));
    if (!ended) server_->signal(SIGKILL);
    return ended;
  }
  // Replaces the whole account file, one "name|password or hash|feeders" line per user. The
  // network test does this while the server runs, so it relies on new accounts being seen without
  // a restart.
  void users(const std::string &text) { zn_test::write_file(home_.file("index_users.dat"), text); }
  std::string log() const { return zn_test::read_file(home_.file("news.log")); }
  std::string output() const { return server_ ? server_->output() : ""; }

 private:
  zn_test::TempDir home_;
  // Null until the first start(). A server that has ended is kept until the next one, so output()
  // can still be read after stop().
  std::unique_ptr<zn_news_test::Server> server_;

 public:
  int port;
};

// A connection to a server whose greeting was read.
bool open(Client &c, int port) { return c.connect_to("127.0.0.1", port) && c.line_or_empty().rfind("20", 0) == 0; }

// "xindex <line>" and its one reply line.
std::string ask(Client &c, const std::string &line, int ms = 10000) {
  // The line is sent as it stands, so tests can pass broken commands. An empty one goes out as the
  // verb and a space.
  c.send("xindex " + line + "\r\n");
  return c.line_or_empty(ms);
}

// Logs in; the token of the 301 block, "" when refused.
std::string login(Client &c, const std::string &user, const std::string &password, std::string *feeders = nullptr) {
  // A strong password hash takes seconds on a busy sanitizer build: wait for it rather than read on.
  if (ask(c, "login " + user + " " + password, 60000) != "301 Login successful data follows, ends with dot")
    return "";
  // All three lines are read before any is checked, which keeps the connection in step for the
  // next command. A user without feeders still needs the space after "feeders", or the prefix test
  // refuses the block.
  std::string token = c.line_or_empty(), f = c.line_or_empty(), dot = c.line_or_empty();
  if (token.rfind("token ", 0) != 0 || f.rfind("feeders ", 0) != 0 || dot != ".") return "";
  if (feeders) *feeders = f.substr(8);
  return token.substr(6);
}

// Works out the reply to a challenge from the token, the challenge and the user name. It calls the
// program's own function, so the tests show that both sides agree, not that the digest has a given
// value.
std::string answer(const std::string &token, const std::string &challenge, const std::string &user) {
  char r[XINDEX_RESPONSE_SIZE];
  xindex_response(token.c_str(), challenge.c_str(), user.c_str(), r);
  return r;
}

TEST(XindexMaster, AnswersEveryVerbAndRefusesBeforeLogin) {
  Master a;
  char strong[PWHASH_SIZE];
  ASSERT_EQ(1, pwhash_make("Carol-Pw-2y", strong, sizeof strong));
  // The lines cover the lookup rules: bob's second line must never count, carol's password is
  // stored as a hash, and dave's first line has too few fields, so his second one is his account.
  a.users("bob|Bob-Pw-1x|127.0.0.1:1111,127.0.0.1:2222\nbob|other|ignored\ncarol|" + std::string(strong) +
          "|c.feeders\ndave|Dave-Pw-3z\ndave|Dave-Pw-4w|d.feeders\n");
  ASSERT_TRUE(a.start()) << a.output();
  Client c;
  ASSERT_TRUE(open(c, a.port));
  std::string long_word(300, 'q');
  // One connection runs the whole table, so the order matters. token_login has to come before any
  // challenge is asked for, and the closing verify shows that the failed logins in between left
  // the connection logged out.
  struct {
    const char *line;
    std::string reply;
  } before[] = {
      {"verify bob 1 x", "502 xindex: login first"},
      {"wegotit <a@x> h.test 5", "502 xindex: login first"},
      {"expired h.test 5", "502 xindex: login first"},
      {"LOOKUP <a@x>", "502 xindex: login first"},
      {"sendme", "500 sorry this is not an index server"},
      {"frob this", "500 Unknown xindex command (frob)"},
      {"", "500 Unknown xindex command ()"},
      {"token_login bob 00", "508 bob User token was invalid"},  // no challenge yet
      {"login bob other", "508 login failed"},                  // the user's first line decides
      {"login bob", "501 xindex: syntax error (login)"},
      {"login nobody Bob-Pw-1x", "508 login failed"},
      {"login dave Dave-Pw-3z", "508 login failed"},  // a line of two fields is no account
      {"login Bob Bob-Pw-1x", "508 login failed"},    // names are case-sensitive
      {"verify bob 1 x", "502 xindex: login first"},
  };
  for (const auto &b : before) EXPECT_EQ(b.reply, ask(c, b.line)) << b.line;
  std::string chal = ask(c, "token_challenge");
  EXPECT_TRUE(std::regex_match(chal, std::regex("200 challenge=[0-9]+"))) << chal;
  // With a challenge pending, token_login gets as far as asking the index servers. This master has
  // none configured, hence the empty parentheses and a different refusal from the one in the
  // table.
  EXPECT_EQ("508 could not connect to index servers ()", ask(c, "token_login bob 00"));

  std::string feeders;
  EXPECT_NE("", login(c, "dave", "Dave-Pw-4w", &feeders));
  EXPECT_EQ("d.feeders", feeders);
  EXPECT_NE("", login(c, "carol", "Carol-Pw-2y", &feeders));
  EXPECT_EQ("c.feeders", feeders);
  // Sent by hand to show that the verbs ignore case and that a tab separates words as well as a
  // space. The user name keeps its exact case.
  c.send("XINDEX LOGIN\tbob Bob-Pw-1x\r\n");
  ASSERT_EQ("301 Login successful data follows, ends with dot", c.line_or_empty());
  std::string token_line = c.line_or_empty();
  EXPECT_EQ("feeders 127.0.0.1:1111,127.0.0.1:2222", c.line_or_empty());
  EXPECT_EQ(".", c.line_or_empty());
  ASSERT_TRUE(std::regex_match(token_line, std::regex("token [0-9]{20,}"))) << token_line;
  std::string token = token_line.substr(6);
  // Each login makes a new token.
  Client d;
  ASSERT_TRUE(open(d, a.port));
  // The newer token was issued on d but is verified over c below, so a token has to belong to the
  // user and not to the connection that logged in.
  std::string second = login(d, "bob", "Bob-Pw-1x");
  EXPECT_NE(token, second);
  token = second;

  // The order counts here too: wegotit must come before the lookup that finds host1.test. The
  // second row offers the answer for 12345 under challenge 12346, so a good token with the wrong
  // challenge is refused. Words of 300 letters, negative numbers and 99999999999 must be turned
  // down as syntax errors.
  struct {
    std::string line;
    std::string reply;
  } after[] = {
      {"verify bob 12345 " + answer(token, "12345", "bob"), "208 bob User token was correct"},
      {"verify bob 12346 " + answer(token, "12345", "bob"), "508 bob User token was invalid"},
      {"verify nobody 12345 " + answer(token, "12345", "nobody"), "508 nobody User token was invalid"},
      {"verify bob abc x", "501 xindex: syntax error (verify)"},
      {"verify bob 1", "501 xindex: syntax error (verify)"},
      {"wegotit <w1@x> host1.test 5", "200 thanks"},
      {"lookup <w1@x>", "200 host1.test "},
      {"lookup <none@x>", "500 Sorry nothing found for that message"},
      {"expired host1.test 5", "200 thanks"},
      {"wegotit <w1@x> host1.test", "501 xindex: syntax error (wegotit)"},
      {"wegotit <w1@x> host1.test five", "501 xindex: syntax error (wegotit)"},
      {"wegotit <w1@x> " + long_word + " 5", "501 xindex: syntax error (wegotit)"},
      {"expired host1.test 99999999999", "501 xindex: syntax error (expired)"},
      {"expired host1.test -1", "501 xindex: syntax error (expired)"},
      {"lookup", "501 xindex: syntax error (lookup)"},
      {"lookup <" + long_word + "@x>", "501 xindex: syntax error (lookup)"},
      {"sendme", "500 sorry this is not an index server"},
  };
  for (const auto &x : after) EXPECT_EQ(x.reply, ask(c, x.line)) << x.line;
  c.send("QUIT\r\n");
  EXPECT_EQ("205 Command QUIT, disconnecting", c.line_or_empty());

  ASSERT_TRUE(a.stop());
  // Read only after the server has ended, so that late lines are searched as well.
  std::string log = a.log() + a.output();
  for (const char *secret : {"Bob-Pw-1x", "Carol-Pw-2y", "Dave-Pw-4w", token.c_str()})
    EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
  // The warning about a plain password names the user, while the loop above makes sure the
  // password itself stays out.
  EXPECT_NE(std::string::npos, log.find("plain password for bob"));
  EXPECT_NE(std::string::npos, log.find("xindex: token created for user carol"));
}

// The client side of this process against a real master: every request reaches it.
class RealMaster : public zn_store_test::StoreTest {
 protected:
  // Stops the client side even when an ASSERT ended the test early, and does so before the base
  // class takes down its own setup. The test also stops it, so a second xindex_stop must do no
  // harm.
  void TearDown() override {
    xindex_stop();
    StoreTest::TearDown();
  }
};

TEST_F(RealMaster, ReportsLookupsExpiriesAndTokenChecksReachIt) {
  Master a;
  a.users("look|Look-Pw-7t|f.test\n");
  ASSERT_TRUE(a.start()) << a.output();
  configure("\tg_index_servers \"127.0.0.1:" + std::to_string(a.port) +
            "\"\n\tg_index_username \"look\"\n\tg_index_password \"Look-Pw-7t\"\n\tg_index_server true\n");
  ASSERT_EQ(1, xindex_start());
  // The requests below return their results directly, so they need a finished login first.
  ASSERT_TRUE(zn_test::wait_until([] { return xindex_connected() == 1; }, seconds(30)));
  EXPECT_EQ(1, xindex_wegotit("<rm@x>", 0, 42));
  char hosts[XINDEX_ANSWER_SIZE], reply[XINDEX_LINE_SIZE];
  EXPECT_EQ(1, xindex_lookup("<rm@x>", hosts, reply));
  // In a lookup answer each host name is followed by a space, even when there is just one.
  EXPECT_EQ(std::string(nini_host_name()) + " ", std::string(hosts));
  EXPECT_EQ(0, xindex_lookup("<not@x>", hosts, reply));
  // On a miss the call returns 0 and leaves the master's own reply line in the buffer, which shows
  // that the refusal came from the server and was not made up locally.
  EXPECT_STREQ("500 Sorry nothing found for that message", reply);
  EXPECT_EQ(1, xindex_expired("gone.test", 42));
  // "00" is a wrong answer for a user who exists, so the refusal comes from the token check.
  EXPECT_EQ(0, xindex_verify_remote("look", "77", "00", reply));
  EXPECT_STREQ("508 look User token was invalid", reply);
  xindex_stop();
  ASSERT_TRUE(a.stop());
  std::string log = a.log();
  EXPECT_NE(std::string::npos, log.find("xindex: expired starts gone.test 42"));
  EXPECT_NE(std::string::npos, log.find("wegotit starts <rm@x> " + std::string(nini_host_name())));
  // The local variable log hides the fixture's method of that name, hence this->. Both sides of
  // the connection are searched for the password.
  EXPECT_EQ(std::string::npos, (log + this->log()).find("Look-Pw-7t"));
}

TEST(XindexNetwork, ThreeServersStoreLookUpFeedHeadsAndComeBackAfterTheMaster) {
  Master a;
  // Only bsrv can be listed yet: the client's line has to name B's port, and that is written once
  // B has started.
  a.users("bsrv|Bsrv-Pw-5v|\n");
  ASSERT_TRUE(a.start()) << a.output();
  std::string at_a = "\tg_index_servers \"127.0.0.1:" + std::to_string(a.port) + "\"\n";
  zn_read_test::ReadHome b, c;
  ASSERT_TRUE(b.fill());
  ASSERT_TRUE(c.fill());
  ASSERT_TRUE(c.set_read({"fix.read"}));  // fix.other stays unread on C
  ASSERT_TRUE(b.start(at_a + "\tg_index_server true\n\tg_index_username \"bsrv\"\n\tg_index_password \"Bsrv-Pw-5v\"\n"
                             "\tg_access_feed \"127.0.0.1\"\n"))
      << b.output();
  // Written while A runs and before C starts, so C's first login gets B as its feeder. bsrv stays
  // in the list because B logs in again after A's restart.
  a.users("bsrv|Bsrv-Pw-5v|\nclient|Cli-Pw-6u|127.0.0.1:" + std::to_string(b.port) + "\nlook|Look-Pw-7t|\n");
  ASSERT_TRUE(c.start(at_a + "\tg_index_username \"client\"\n\tg_index_password \"Cli-Pw-6u\"\n"
                             "\tg_access_feed \"127.0.0.1\"\n"))
      << c.output();
  const std::string connected = "xindex: Successfully connected to master";
  ASSERT_TRUE(zn_test::wait_until([&] { return b.log().find(connected) != std::string::npos; }, seconds(60)))
      << b.log();
  ASSERT_TRUE(zn_test::wait_until([&] { return c.log().find(connected) != std::string::npos; }, seconds(60)))
      << c.log();
  // C proved its token to B, which asked A; B's feed to C is running.
  ASSERT_TRUE(zn_test::wait_until([&] { return c.log().find("feed_take started") != std::string::npos; }, seconds(60)))
      << c.log();
  // A's log line may reach its file a moment after C's.
  EXPECT_TRUE(zn_test::wait_until([&] { return a.log().find("Verify command user=(client)") != std::string::npos; },
                                  seconds(30)))
      << a.log();

  Client to_b, to_c;
  ASSERT_TRUE(open(to_b, b.port));
  ASSERT_TRUE(open(to_c, c.port));
  // net3 goes to B before net1 on purpose. Once net1's head is at C, a feed of net3 would have
  // been due earlier, so the 430 checked below is not just a matter of asking too soon.
  to_b.send("TAKETHIS <net3@x>\r\n" + zn_intake_test::article("<net3@x>", "net3\r\n", "fix.other") + ".\r\n");
  ASSERT_EQ("239 <net3@x> article stored ok", to_b.line_or_empty());
  std::string art = zn_intake_test::article("<net1@x>", "the body line of net1\r\n", "fix.read");
  to_b.send("TAKETHIS <net1@x>\r\n" + art + ".\r\n");
  ASSERT_EQ("239 <net1@x> article stored ok", to_b.line_or_empty());
  // Stored at C directly, so that A has a report from each of the two servers to answer for.
  to_c.send("TAKETHIS <net2@x>\r\n" + zn_intake_test::article("<net2@x>", "net2\r\n", "fix.other") + ".\r\n");
  ASSERT_EQ("239 <net2@x> article stored ok", to_c.line_or_empty());

  // The head reaches C from B, stored without its body.
  std::string head_reply;
  ASSERT_TRUE(zn_test::wait_until(
      [&] {
        to_c.send("HEAD <net1@x>\r\n");
        head_reply = to_c.line_or_empty();
        // A miss is a single line, so the next try can follow at once. On a hit the header lines
        // must be read up to the dot, or the BODY command below would take one of them for its
        // reply.
        if (head_reply.rfind("221", 0) != 0) return false;
        std::string l;
        while (to_c.line(&l) && l != ".") {
        }
        return true;
      },
      seconds(60)))
      << head_reply << "\n---- B\n" << b.log();
  // C knows the article but was sent only its head, so 222, the reply that brings a body, must not
  // come.
  to_c.send("BODY <net1@x>\r\n");
  std::string body_reply = to_c.line_or_empty();
  EXPECT_NE("222", body_reply.substr(0, 3)) << body_reply;
  EXPECT_TRUE(zn_test::wait_until([&] { return c.log().find("xindex takehead received") != std::string::npos; },
                                  seconds(30)));
  to_c.send("HEAD <net3@x>\r\n");  // a group C has not read lately is not fed
  EXPECT_EQ("430", to_c.line_or_empty().substr(0, 3));

  // Both stores are known to A.
  Client look;
  ASSERT_TRUE(open(look, a.port));
  std::string token = login(look, "look", "Look-Pw-7t");
  ASSERT_NE("", token);
  // The pattern allows exactly one host name and its trailing space. The name itself is left open.
  EXPECT_TRUE(std::regex_match(ask(look, "lookup <net1@x>"), std::regex("200 [^ ]+ ")));
  EXPECT_TRUE(std::regex_match(ask(look, "lookup <net2@x>"), std::regex("200 [^ ]+ ")));

  // A token login at B is checked by A and cannot be played again.
  {
    Client t;
    ASSERT_TRUE(open(t, b.port));
    EXPECT_EQ("502 xindex: login first", ask(t, "sendme"));
    std::string chal = ask(t, "token_challenge");
    ASSERT_EQ(0u, chal.rfind("200 challenge=", 0)) << chal;
    // 14 is the length of "200 challenge=", so "200 challenge=77" leaves 77. The token was issued
    // by A and is shown to B, which has to ask A about it.
    std::string line = "token_login look " + answer(token, chal.substr(14), "look");
    EXPECT_EQ("208 look User token was correct", ask(t, line));
    EXPECT_EQ("502 xindex: login first", ask(t, "lookup <net1@x>"));  // a token opens the feed only
    // The very line that was just accepted now fails on the same connection, because a challenge
    // is good for one answer.
    EXPECT_EQ("508 look User token was invalid", ask(t, line));
    Client u;
    ASSERT_TRUE(open(u, b.port));
    ASSERT_EQ(0u, ask(u, "token_challenge").rfind("200 challenge=", 0));
    // Here a fresh challenge is pending, but the line answers the one given to t, so it fails on
    // another connection too.
    EXPECT_EQ("508 look User token was invalid", ask(u, line));
    // The failed replay must not take away what the first token login opened: t may still start a
    // feed.
    EXPECT_EQ("200 let me know what you want me to send end with crlf.crlf ", ask(t, "sendme"));
    t.send("h fix.read\r\nsendstart\r\n");
    EXPECT_EQ("200 feed starting", t.line_or_empty());
  }

  // Without A both store at once, and both come back when it does.
  ASSERT_TRUE(a.stop());
  // Both servers must have noticed the loss before the clock starts, so that the stores below are
  // timed with the master gone.
  ASSERT_TRUE(zn_test::wait_until([&] { return b.log().find("Connect master - done") != std::string::npos; }, seconds(30)));
  ASSERT_TRUE(zn_test::wait_until([&] { return c.log().find("Connect master - done") != std::string::npos; }, seconds(30)));
  auto began = std::chrono::steady_clock::now();
  // Even numbers go to C and odd ones to B, ten each, and every reply is read before the next
  // article is sent.
  for (int i = 0; i < 20; i++) {
    std::string id = "<down" + std::to_string(i) + "@x>";
    Client &to = i % 2 ? to_b : to_c;
    to.send("TAKETHIS " + id + "\r\n" + zn_intake_test::article(id, "x\r\n", "fix.read") + ".\r\n");
    EXPECT_EQ("239 " + id + " article stored ok", to.line_or_empty());
  }
  // A store that waited for the missing master would show here: one second for each of the 20
  // articles would already be twice the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - began, seconds(10));
  // Same port, same home and same account file, so B and C can log in again without any change on
  // their side.
  ASSERT_TRUE(a.start()) << a.output();
  // B and C were not restarted, so their logs still hold the line from the first connection. Only
  // a count of two proves a new one.
  ASSERT_TRUE(zn_test::wait_until([&] { return count_of(b.log(), connected) >= 2; }, seconds(60)));
  ASSERT_TRUE(zn_test::wait_until([&] { return count_of(c.log(), connected) >= 2; }, seconds(60)));
  // C must keep its one feed thread across the reconnect and not add another. B's account names no
  // feeder, so it never starts one.
  EXPECT_EQ(1, count_of(c.log(), "xindex: creating a new thread for incoming news"));
  EXPECT_EQ(0, count_of(b.log(), "xindex: creating a new thread for incoming news"));

  // The clients end before their master, and the logs are put together only when all three have
  // ended, so the search for secrets covers their last lines too.
  ASSERT_TRUE(b.stop());
  ASSERT_TRUE(c.stop());
  ASSERT_TRUE(a.stop());
  std::string all = a.log() + b.log() + c.log() + a.output() + b.output() + c.output();
  for (const char *secret : {"Bsrv-Pw-5v", "Cli-Pw-6u", "Look-Pw-7t", token.c_str()})
    EXPECT_EQ(std::string::npos, all.find(secret)) << secret;
}

}  // namespace
