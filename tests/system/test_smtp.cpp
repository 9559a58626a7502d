// The SMTP receiving gateway of the built server on a filled home: the reply table to the byte,
// the tarpit, mail to gateway_<group>@ from swaks and Python's smtplib, the refusals (senders,
// peers, cut and oversized transfers), relays of alias and postmaster mail to an aiosmtpd sink,
// and the session limit.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/news/mail_test_util.h"
#include "tests/news/nntp_test_util.h"
#include "tests/news/read_fixture.h"

namespace {

using nntp_test::Client;

zn_read_test::ReadHome *g_home = nullptr;
zn_mail_test::Sink *g_sink = nullptr;
int g_port = 0;
int g_nntp = 0;

// The sink's messages to one recipient.
std::vector<std::string> mail_to(const std::string &rcpt) {
  std::vector<std::string> out;
  for (const std::string &m : g_sink->messages())
    if (m.find("X-Sink-To: " + rcpt + "\r\n") != std::string::npos) out.push_back(m);
  return out;
}

class Smtp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_home = new zn_read_test::ReadHome;
    ASSERT_TRUE(g_home->fill());
    if (!zn_mail_test::sink_installed()) return;
    g_sink = new zn_mail_test::Sink;
    ASSERT_TRUE(g_sink->start(g_home->file("sink")));
    time_t now = time(nullptr);
    ASSERT_TRUE(zn_test::write_file(g_home->file("hide.dat"),
                                    std::to_string(now) + "|poster_1@hide.example|real.poster@sink.test|Old subject\n"));
    ASSERT_TRUE(zn_test::write_file(g_home->file("erule.rul"), "fix.other|cid|cid@sub.example|1\n"));
    g_port = zn_dovecot::free_port();
    std::string text = g_home->ini_text("\tg_manager_smtp \"127.0.0.1:" + std::to_string(g_sink->port()) +
                                        "\"\n\tg_hide_domain \"hide.example\"\n\tg_hide_allow \"*@allowed.example\"\n"
                                        "\tg_manager \"boss@sink.test\"\n\tg_access_deny \"127.0.0.2\"\n");
    std::string off = "\tg_hide_port \"disabled\"\n";
    size_t at = text.find(off);
    ASSERT_NE(std::string::npos, at);
    text.replace(at, off.size(), "\tg_hide_port \"127.0.0.1:" + std::to_string(g_port) + "\"\n");
    g_nntp = zn_dovecot::free_port();
    std::string any = "\tg_nntp_port \"127.0.0.1:0\"\n";
    at = text.find(any);
    ASSERT_NE(std::string::npos, at);
    text.replace(at, any.size(), "\tg_nntp_port \"127.0.0.1:" + std::to_string(g_nntp) + "\"\n");
    ASSERT_TRUE(g_home->start_text(text)) << g_home->output();
    bool listening = zn_test::wait_until([] { return zn_dovecot::port_open(g_port); });
    ASSERT_TRUE(listening) << g_home->log();
  }
  static void TearDownTestSuite() {
    if (g_home) {
      EXPECT_TRUE(g_home->stop());
    }
    delete g_sink;
    g_sink = nullptr;
    delete g_home;
    g_home = nullptr;
  }
  void SetUp() override {
    if (!g_sink) GTEST_SKIP() << "aiosmtpd is not installed (scripts/setup-deps)";
  }
  // A session past its greeting.
  void open(Client &c, const char *from = nullptr) {
    ASSERT_TRUE(c.connect_to("127.0.0.1", g_port, from));
    ASSERT_EQ("220 fixture.test ZarvoNews mail gateway", c.line_or_empty());
  }
  std::string ask(Client &c, const std::string &line, int ms = 10000) {
    c.send(line + "\r\n");
    return c.line_or_empty(ms);
  }
  // Whether the server stored an article under the id (asked over NNTP).
  bool stored(const std::string &mid) {
    Client n;
    if (!n.connect_to("127.0.0.1", g_nntp)) return false;
    n.line_or_empty();
    n.send("GROUP fix.read\r\n");
    n.line_or_empty();
    n.send("HEAD " + mid + "\r\n");
    std::string r = n.line_or_empty();
    return r.rfind("221 ", 0) == 0;
  }
  std::string message(const std::string &mid, const std::string &subject = "Subject: gated\r\n") {
    return "From: Someone <someone@allowed.example>\r\n" + subject + "Message-ID: " + mid + "\r\n\r\nMail body.\r\n";
  }
  // One whole transaction; the reply to the final dot.
  std::string transaction(Client &c, const std::string &from, const std::string &to, const std::string &data) {
    EXPECT_EQ("250 Command MAIL OK", ask(c, "MAIL FROM:<" + from + ">"));
    std::string r = ask(c, "RCPT TO:<" + to + ">", 15000);
    if (r != "250 Recipient accepted") return r;
    EXPECT_EQ("354 Command DATA Start mail input; end with <CRLF>.<CRLF>", ask(c, "DATA"));
    c.send(data + ".\r\n");
    return c.line_or_empty(30000);
  }
};

TEST_F(Smtp, RepliesToTheByte) {
  Client c;
  open(c);
  struct row {
    const char *line;
    const char *reply;
  } rows[] = {
      {"MAIL FROM:<a@allowed.example>", "503 FROM not permitted before HELO/EHLO"},
      {"xyzzy now", "500 Unknown command (XYZZY) (xyzzy now)"},
      {"helo", "550 Parameter required"},
      {"RCPT TO:<x@y>", "503 Command rejected no valid MAIL FROM: command received yet"},
      {"ehlo client.example", "250 fixture.test. Hello client.example (127.0.0.1)"},
      {"MAIL FROM: a@allowed.example", "501 Command MAIL expecting FROM:<revpath>"},
      {"mail from:<a@allowed.example>", "250 Command MAIL OK"},
      {"RCPT TO: nobody", "501 Command MAIL expecting FROM:<revpath>"},
      {"NOOP", "250 Command NOOP OK"},
      {"VRFY someone", "252 Cannot verify user but will try to deliver"},
      {"ETRN some.host", "251 Command ETRN OK, 0 messages for some.host"},
      {"RSET", "250 Command RSET OK"},
      {"RCPT TO:<gateway_fix.read@x>", "503 Command rejected no valid MAIL FROM: command received yet"},
  };
  for (const row &r : rows) EXPECT_EQ(r.reply, ask(c, r.line)) << r.line;
  c.send("HELP\r\n");
  for (const char *l : {"214-ESMTP Mail Server", "214-Available commands:", "214-    HELO    EHLO    MAIL    RCPT    DATA",
                        "214-    RSET    NOOP    QUIT    HELP    VRFY", "214-    AUTH    ETRN", "214 OK"})
    EXPECT_EQ(l, c.line_or_empty());
  EXPECT_EQ("221 Command QUIT, disconnecting", ask(c, "QUIT"));
  EXPECT_TRUE(c.closed());
}

// Refused recipients cost four seconds each; the address stays, so a second RCPT is refused too.
TEST_F(Smtp, RefusedRecipientsAreHeldBack) {
  Client c;
  open(c);
  ask(c, "HELO client.example");
  ask(c, "MAIL FROM:<a@allowed.example>");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ("550 Invalid or expired user (gateway_no.such.group@x.example)",
            ask(c, "RCPT TO:<gateway_no.such.group@x.example>", 15000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3900));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ("550 recipient already defined, multiple recipients not permitted", ask(c, "RCPT TO:<gateway_fix.read@x>", 15000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3900));
}

TEST_F(Smtp, SwaksMailLandsInTheGroup) {
  std::string out = g_home->file("swaks.out");
  int rc = zn_news_test::run_program({"swaks", "--server", "127.0.0.1:" + std::to_string(g_port), "--helo", "swaks.example",
                                      "--from", "tester@allowed.example", "--to", "gateway_fix.read@news.example",
                                      "--header", "Message-Id: <swaks1@allowed.example>", "--header", "Subject: by swaks",
                                      "--body", "Sent by swaks.", "--timeout", "30"},
                                     out);
  EXPECT_EQ(0, rc) << zn_test::read_file(out);
  EXPECT_TRUE(stored("<swaks1@allowed.example>")) << zn_test::read_file(out);
}

// Python's smtplib sends two messages on one connection without RSET between them.
TEST_F(Smtp, TwoMessagesOnOneConnection) {
  std::string script =
      "import smtplib, sys\n"
      "s = smtplib.SMTP('127.0.0.1', int(sys.argv[1]), timeout=30)\n"
      "for n in (1, 2):\n"
      "    s.sendmail('py@allowed.example', ['gateway_fix.read@x.example'],\n"
      "               'From: py@allowed.example\\r\\nSubject: py %d\\r\\nMessage-ID: <py%d@allowed.example>\\r\\n\\r\\nbody\\r\\n' % (n, n))\n"
      "s.quit()\n";
  std::string out = g_home->file("smtplib.out");
  EXPECT_EQ(0, zn_news_test::run_program({"python3", "-c", script, std::to_string(g_port)}, out)) << zn_test::read_file(out);
  EXPECT_TRUE(stored("<py1@allowed.example>"));
  EXPECT_TRUE(stored("<py2@allowed.example>"));
}

TEST_F(Smtp, SendersAndPeersThatMayNotPost) {
  Client c;
  open(c);
  ask(c, "HELO client.example");
  // Not in g_hide_allow and no subscriber of the group.
  EXPECT_EQ("550 Sorry from envelope did not match any known gateway user (stranger@else.example)",
            transaction(c, "stranger@else.example", "gateway_fix.read@x", message("<stranger@else.example>")));
  EXPECT_FALSE(stored("<stranger@else.example>"));
  // A subscriber of fix.other may mail there, and only there.
  EXPECT_EQ("250 message sent ok", transaction(c, "cid@sub.example", "gateway_fix.other@x", message("<cid1@sub.example>")));
  EXPECT_TRUE(stored("<cid1@sub.example>"));
  EXPECT_EQ("550 Sorry from envelope did not match any known gateway user (cid@sub.example)",
            transaction(c, "cid@sub.example", "gateway_fix.read@x", message("<cid2@sub.example>")));
  // The subscriber gets the article back as mail, with its keyed way out.
  EXPECT_TRUE(zn_test::wait_until([] { return !mail_to("cid@sub.example").empty(); }, std::chrono::seconds(30)));
  std::vector<std::string> back = mail_to("cid@sub.example");
  ASSERT_FALSE(back.empty());
  EXPECT_NE(std::string::npos, back[0].find("Message-ID: <cid1@sub.example>")) << back[0];
  EXPECT_NE(std::string::npos, back[0].find("lumbrin?cmd=leave&group=fix.other&user=cid&key=")) << back[0];
  // A bounce is taken and dropped.
  EXPECT_EQ("250 bounce to postmaster silently dropped.", transaction(c, "", "gateway_fix.read@x", message("<bounce@x>")));
  EXPECT_FALSE(stored("<bounce@x>"));

  // A peer the access rules do not know may not post; one on g_access_deny is turned away.
  Client other;
  open(other, "127.0.0.3");
  ask(other, "HELO far.example");
  EXPECT_EQ("550 Sorry posting to (fix.read) is not permitted from (127.0.0.3)",
            transaction(other, "a@allowed.example", "gateway_fix.read@x", message("<far@allowed.example>")));
  Client denied;
  ASSERT_TRUE(denied.connect_to("127.0.0.1", g_port, "127.0.0.2"));
  EXPECT_EQ(0u, denied.line_or_empty().find("554 "));
  EXPECT_TRUE(denied.closed());
}

// Only a whole message is delivered: a cut transfer leaves nothing, one past the size limit is
// read to its end and refused, and the session goes on.
TEST_F(Smtp, CutAndOversizedTransfersDeliverNothing) {
  {
    Client c;
    open(c);
    ask(c, "HELO client.example");
    ask(c, "MAIL FROM:<a@allowed.example>");
    ask(c, "RCPT TO:<gateway_fix.read@x>");
    EXPECT_EQ(0u, ask(c, "DATA").find("354 "));
    c.send(message("<cut@allowed.example>").substr(0, 60));
    c.close_now();
  }
  Client c;
  open(c);
  ask(c, "HELO client.example");
  std::string big = message("<big@allowed.example>");
  std::string line(998, 'x');
  while (big.size() < 15100000) big += line + "\r\n";
  EXPECT_EQ("552 Message exceeds the size limit of 15000000 bytes", transaction(c, "a@allowed.example", "gateway_fix.read@x", big));
  EXPECT_EQ("250 Command NOOP OK", ask(c, "NOOP"));
  EXPECT_EQ("250 message sent ok", transaction(c, "a@allowed.example", "gateway_fix.read@x", message("<after@allowed.example>")));
  EXPECT_TRUE(stored("<after@allowed.example>"));
  EXPECT_FALSE(stored("<big@allowed.example>"));
  EXPECT_FALSE(stored("<cut@allowed.example>"));
}

TEST_F(Smtp, AliasAndPostmasterMailIsRelayed) {
  Client c;
  open(c);
  ask(c, "HELO client.example");
  EXPECT_EQ("250 message sent ok", transaction(c, "writer@else.example", "poster_1@hide.example",
                                               "From: writer@else.example\r\nSubject: Re: your post\r\n\r\n.leading dot\r\n"));
  EXPECT_EQ("550 No subject in message",
            transaction(c, "writer@else.example", "poster_1@hide.example", "From: writer@else.example\r\n\r\nno subject\r\n"));
  EXPECT_EQ("250 message sent ok", transaction(c, "writer@else.example", "Postmaster@HIDE.example",
                                               "From: writer@else.example\r\nSubject: to the postmaster\r\n\r\nhi\r\n"));
  ASSERT_TRUE(zn_test::wait_until([] { return !mail_to("boss@sink.test").empty(); }, std::chrono::seconds(30)));
  std::vector<std::string> got = mail_to("real.poster@sink.test");
  ASSERT_EQ(1u, got.size());
  const std::string &alias = got[0];
  EXPECT_NE(std::string::npos, alias.find("X-Sink-To: real.poster@sink.test")) << alias;
  EXPECT_NE(std::string::npos, alias.find("X-Sink-From: postmaster@hide.example")) << alias;
  EXPECT_NE(std::string::npos, alias.find("Received: from client.example (127.0.0.1)")) << alias;
  EXPECT_NE(std::string::npos, alias.find("\r\n.leading dot\r\n")) << alias;
  EXPECT_NE(std::string::npos, mail_to("boss@sink.test")[0].find("Subject: to the postmaster")) << mail_to("boss@sink.test")[0];
}

// A refused second recipient leaves the accepted first one as it was: the message still goes to
// its group, not to the mail server. A malformed second RCPT line changes nothing either.
TEST_F(Smtp, RefusedSecondRecipientKeepsTheFirst) {
  Client c;
  open(c);
  ask(c, "HELO client.example");
  EXPECT_EQ("250 Command MAIL OK", ask(c, "MAIL FROM:<a@allowed.example>"));
  EXPECT_EQ("250 Recipient accepted", ask(c, "RCPT TO:<gateway_fix.read@x.example>"));
  EXPECT_EQ("501 Command MAIL expecting FROM:<revpath>", ask(c, "RCPT TO: second@x.example"));
  EXPECT_EQ("550 recipient already defined, multiple recipients not permitted",
            ask(c, "RCPT TO:<gateway_fix.other@x.example>", 15000));
  EXPECT_EQ("354 Command DATA Start mail input; end with <CRLF>.<CRLF>", ask(c, "DATA"));
  c.send(message("<second@allowed.example>") + ".\r\n");
  EXPECT_EQ("250 message sent ok", c.line_or_empty(30000));
  EXPECT_TRUE(stored("<second@allowed.example>"));
}

// DATA needs an accepted recipient of its own transaction: not none, not a refused one, not the
// one of the message before. The session goes on.
TEST_F(Smtp, DataWithoutAnAcceptedRecipientIsRefused) {
  Client c;
  open(c);
  ask(c, "HELO client.example");
  EXPECT_EQ("250 Command MAIL OK", ask(c, "MAIL FROM:<a@allowed.example>"));
  EXPECT_EQ("554 No valid recipients", ask(c, "DATA"));
  EXPECT_EQ("550 Invalid or expired user (nobody@x.example)", ask(c, "RCPT TO:<nobody@x.example>", 15000));
  EXPECT_EQ("554 No valid recipients", ask(c, "DATA"));
  EXPECT_EQ("250 Command RSET OK", ask(c, "RSET"));
  EXPECT_EQ("250 message sent ok", transaction(c, "a@allowed.example", "gateway_fix.read@x", message("<first@allowed.example>")));
  EXPECT_EQ("250 Command MAIL OK", ask(c, "MAIL FROM:<a@allowed.example>"));
  EXPECT_EQ("554 No valid recipients", ask(c, "DATA"));
  EXPECT_EQ("250 Command NOOP OK", ask(c, "NOOP"));
  EXPECT_TRUE(stored("<first@allowed.example>"));
}

// A client that tries to log in anyway gets its line back in the refusal, but the log of the
// reply shows the mechanism, never the credentials.
TEST_F(Smtp, LoginAttemptsKeepTheirSecretOutOfTheLog) {
  Client c;
  open(c);
  ask(c, "EHLO client.example");
  EXPECT_EQ("500 Unknown command (AUTH) (AUTH PLAIN AHRlc3RlcgBzM2NyM3RQYXNz)", ask(c, "AUTH PLAIN AHRlc3RlcgBzM2NyM3RQYXNz"));
  EXPECT_EQ("500 Unknown command (AUTH) (auth login dGVzdGVy)", ask(c, "auth login dGVzdGVy"));
  EXPECT_EQ("221 Command QUIT, disconnecting", ask(c, "QUIT"));
  ASSERT_TRUE(zn_test::wait_until([] { return g_home->log().find("Out: 500 Unknown command (AUTH) (auth login ") != std::string::npos; },
                                  std::chrono::seconds(40)));
  std::string log = g_home->log();
  EXPECT_NE(std::string::npos, log.find("Out: 500 Unknown command (AUTH) (AUTH PLAIN xxxx")) << log;
  EXPECT_EQ(std::string::npos, log.find("AHRlc3RlcgBzM2NyM3RQYXNz")) << log;
  EXPECT_EQ(std::string::npos, log.find("dGVzdGVy")) << log;
}

// Past 100 live sessions a new connection gets the 421 line and is closed.
TEST_F(Smtp, SessionLimit) {
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 100; i++) {
    held.push_back(std::make_unique<Client>());
    ASSERT_TRUE(held.back()->connect_to("127.0.0.1", g_port));
    ASSERT_EQ(0u, held.back()->line_or_empty().find("220 ")) << i;
  }
  Client over;
  ASSERT_TRUE(over.connect_to("127.0.0.1", g_port));
  std::string refused = over.line_or_empty();
  EXPECT_EQ(0u, refused.find("421 Thread limit exceeded g_thread_max ")) << refused;
  EXPECT_NE(std::string::npos, refused.find("/99  consult Pravik before changing")) << refused;
  EXPECT_TRUE(over.closed());
  held.clear();
}

}  // namespace
