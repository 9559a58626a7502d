// The SMTP sending client against a small mail sink on 127.0.0.1 that records the dialogue.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/tcplib.h"
#include "runtime/zmail.h"
#include "tests/runtime/loopback_test_util.h"
#include "tests/runtime/smtp_sink.h"
#include "tests/support/zn_test.h"

namespace {

// A client session sends mail to a local sink, and the tests compare its return values and last
// reply with the commands and message the sink recorded. The usual path is open, optional settings
// and extra recipients, zmail_start for the envelope up to DATA, body text, zmail_end and
// zmail_free. sink.finish comes before the recorded dialogue is read. Other tests give wrong
// replies, broken connections or fields with line breaks, and check that the session fails without
// sending what it must not. The log function passed to the TCP library drops its messages.
int quiet_log(const char *, ...) { return 0; }

using Sink = loopback_test::SmtpSink;

class Zmail : public ::testing::Test {
 protected:
  void SetUp() override { tcp_init(quiet_log); }
  // Starts the sink and opens a session to it (raw when asked).
  zmail_session *open_to(Sink &sink, int raw = 0) {
    sink.start();
    zmail_session *s = nullptr;
    EXPECT_EQ(1, zmail_open(&s, sink.address().c_str()));
    if (raw) {
      EXPECT_EQ(1, zmail_raw(s, 1));
    }
    return s;
  }
  // The plainest envelope: one recipient, no Cc or Bcc.
  static int start_plain(zmail_session *s) { return zmail_start(s, "a@x", "a@x", "b@y", "", "", "s"); }
  zn_test::TempDir dir_;
};

std::string helo_line() {
  // The buffer is local, so the name is copied into the returned string before it goes out of
  // scope. This is the HELO name a session uses when none was set.
  char host[200];
  return std::string("HELO ") + tcp_hostname(host);
}

// The greeting and the HELO reply have several lines, and the client must read each to its last
// line, the one with a blank after the code. If it stopped early, the leftover lines would be
// taken for the replies to later commands.
TEST_F(Zmail, WholeDialogueInOrder) {
  Sink sink;
  sink.greeting = "220-mail.test ESMTP\r\n220-second line\r\n220 ready\r\n";
  sink.replies["HELO"] = "250-hello there\r\n250-SIZE 1000\r\n250 8BITMIME\r\n";
  zmail_session *s = open_to(sink);
  EXPECT_STREQ("220 ready", zmail_response(s));  // the whole greeting was read
  // The extra recipient is given before zmail_start but is sent last, after To, Cc and Bcc.
  ASSERT_EQ(1, zmail_rcpt(s, "extra@example.org"));
  ASSERT_EQ(1, zmail_start(s, "bounce@example.org", "News <news@example.org>", "to@example.org",
                           "cc@example.org", "bcc@example.org", "Weekly report"));
  EXPECT_STREQ("354 go ahead", zmail_response(s));
  EXPECT_EQ(1, zmail_printf(s, "first line\r\n"));
  EXPECT_EQ(1, zmail_printf(s, "%d lines\r\n", 2));
  EXPECT_EQ(1, zmail_end(s));
  // zmail_end finishes the message and also sends QUIT, so the last reply is the one to QUIT.
  EXPECT_STREQ("221 bye", zmail_response(s));
  EXPECT_EQ(1, zmail_free(&s));
  EXPECT_EQ(nullptr, s);
  sink.finish();

  std::vector<std::string> want = {helo_line(),
                                   "MAIL FROM:<bounce@example.org>",
                                   "RCPT TO:<to@example.org>",
                                   "RCPT TO:<cc@example.org>",
                                   "RCPT TO:<bcc@example.org>",
                                   "RCPT TO:<extra@example.org>",
                                   "DATA",
                                   "QUIT"};
  EXPECT_EQ(want, sink.commands());
  // The envelope sender and the From header come from different arguments. The Bcc address and the
  // extra recipient appear in RCPT commands but in no header, so readers of the message do not see
  // them.
  EXPECT_EQ(
      "From: News <news@example.org>\r\nCc: cc@example.org\r\nSubject: Weekly report\r\n"
      "To: to@example.org\r\n\r\nfirst line\r\n2 lines\r\n",
      sink.message());
}

TEST_F(Zmail, NoCcOrBccMeansOneRecipientAndNoCcHeader) {
  Sink sink;
  zmail_session *s = open_to(sink);
  // An empty Cc and a null Bcc both mean that there is none. The five commands are then HELO,
  // MAIL, RCPT, DATA and QUIT, so index 2 is the one recipient and index 3 must already be DATA.
  ASSERT_EQ(1, zmail_start(s, "a@x", "a@x", "b@y", "", nullptr, "s"));
  EXPECT_EQ(1, zmail_end(s));
  zmail_free(&s);
  sink.finish();
  std::vector<std::string> cmds = sink.commands();
  ASSERT_EQ(5u, cmds.size());
  EXPECT_EQ("RCPT TO:<b@y>", cmds[2]);
  EXPECT_EQ("DATA", cmds[3]);
  EXPECT_EQ("From: a@x\r\nSubject: s\r\nTo: b@y\r\n\r\n", sink.message());
}

// In raw mode zmail_start still sends the envelope but writes no headers, so the caller also has
// to send the empty line that separates its headers from the body.
TEST_F(Zmail, RawModeLeavesTheHeadersToTheCaller) {
  Sink sink;
  zmail_session *s = open_to(sink, 1);
  ASSERT_EQ(1, start_plain(s));
  zmail_printf(s, "X-Own: 1\r\n");
  zmail_printf(s, "\r\n");
  zmail_printf(s, "body\r\n");
  EXPECT_EQ(1, zmail_end(s));
  zmail_free(&s);
  sink.finish();
  EXPECT_EQ("X-Own: 1\r\n\r\nbody\r\n", sink.message());
}

TEST_F(Zmail, HeloNameAndOverride) {
  // The first round sets just the name, the second both. The override wins although the name is
  // set as well.
  for (int override_too : {0, 1}) {
    Sink sink;
    zmail_session *s = open_to(sink);
    EXPECT_EQ(1, zmail_set_helo_name(s, "news.example.org"));
    if (override_too) {
      EXPECT_EQ(1, zmail_set_helo_override(s, "relay.example.org"));
    }
    ASSERT_EQ(1, start_plain(s));
    zmail_end(s);
    zmail_free(&s);
    sink.finish();
    EXPECT_EQ(override_too ? "HELO relay.example.org" : "HELO news.example.org", sink.commands()[0]);
  }
}

// A line with a single dot ends an SMTP message, so a dot at the start of a line is doubled on the
// way out. The sink keeps the text as it came over the wire, doubled dots included. Raw mode keeps
// headers out of the comparison.
TEST_F(Zmail, DotStuffingAndLineEnds) {
  struct Case {
    std::vector<std::string> lines;  // zmail_printf calls, each with "%s"
    std::string wire;                // the message as the server receives it
  } cases[] = {
      {{".\r\n"}, "..\r\n"},
      {{"..two\r\n", "a.b\r\n"}, "...two\r\na.b\r\n"},
      {{"a\r\n.b\r\n.\r\n"}, "a\r\n..b\r\n..\r\n"},
      // Bare line feeds become CR LF before the dots are looked at.
      {{"x\n.\ny\n"}, "x\r\n..\r\ny\r\n"},
      {{"\n.\r\n"}, "\r\n..\r\n"},
      {{"cr only\r.hidden\r\n"}, "cr only\r\n..hidden\r\n"},
      // A line written in pieces: only a real line start is stuffed.
      {{"part", ".more\r\n", ".next\r\n"}, "part.more\r\n..next\r\n"},
      // A CR LF split across two calls stays one line end.
      {{"split\r", "\n.x\r\n"}, "split\r\n..x\r\n"},
      // No line end at the end of the body: the terminator still stands on a line of its own.
      {{"no end"}, "no end\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.wire);
    Sink sink;
    zmail_session *s = open_to(sink, 1);
    ASSERT_EQ(1, start_plain(s));
    // The pieces go through "%s" one call each, so the session has to remember between calls
    // whether it stands at the start of a line.
    for (const std::string &l : c.lines) EXPECT_EQ(1, zmail_printf(s, "%s", l.c_str()));
    EXPECT_EQ(1, zmail_end(s));  // the server saw the end of the message and accepted it
    EXPECT_STREQ("221 bye", zmail_response(s));
    zmail_free(&s);
    sink.finish();
    EXPECT_EQ(c.wire, sink.message());
  }
}

// Text already in transfer form: the dots after its own CR LF were doubled by whoever wrote it, so
// only a line begun by a bare CR or LF, which goes out as CR LF, gets its dot doubled here.
TEST(ZmailWire, StuffedTextKeepsItsDotsAndStuffsTheLinesItMakes) {
  // In the case of "a", LF, then CR LF and ".b", the bare LF goes out as CR LF, the next piece's
  // own CR LF follows, and the dot stays single because its line was begun by the text's own line
  // end. With "a", CR, then ".b", the bare CR began the line and the dot is doubled.
  struct Case {
    std::vector<std::string> pieces;
    std::string wire;
  } cases[] = {
      {{"..kept\r\n.\r\n"}, "..kept\r\n.\r\n"},
      {{"a\n.b\n"}, "a\r\n..b\r\n"},
      {{"a\r.b\r\n"}, "a\r\n..b\r\n"},
      {{"a\r", "\n..b\r\n"}, "a\r\n..b\r\n"},
      {{"a\r", ".b\r\n"}, "a\r\n..b\r\n"},
      {{"a\n", "\r\n.b"}, "a\r\n\r\n.b"},
      {{"x\n.\nMAIL FROM:<e@example.com>\n"}, "x\r\n..\r\nMAIL FROM:<e@example.com>\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.wire);
    // One state serves the pieces of a case: a CR at the end of a piece is judged by what the next
    // one begins with, so a new state for each piece would lose it.
    zmail_wire w;
    zmail_wire_start(&w, 1);
    std::string out;
    for (const std::string &p : c.pieces) out += zmail_wire_text(&w, p.data(), (int)p.size());
    EXPECT_EQ(c.wire, out);
  }
}

// A refusal of the one recipient must make zmail_start fail, whether the code is permanent or
// temporary and whether the reply has one line or two.
TEST_F(Zmail, RefusedRecipientIsNotReportedAsSent) {
  for (const char *refusal : {"550 no such user\r\n", "450 mailbox busy\r\n",
                              "550-no such user\r\n550 really not\r\n"}) {
    SCOPED_TRACE(refusal);
    Sink sink;
    sink.replies["RCPT"] = refusal;
    zmail_session *s = open_to(sink);
    EXPECT_EQ(0, zmail_start(s, "a@x", "a@x", "nobody@y", "", "", "s"));
    // The expected reply is the refusal's last line without its CR LF. The search starts before
    // the final line feed, so "550-no such user" and "550 really not" give "550 really not", while
    // a reply of one line has no earlier line feed and is taken from position 0.
    std::string last = refusal;
    last = last.substr(last.rfind('\n', last.size() - 2) == std::string::npos
                           ? 0
                           : last.rfind('\n', last.size() - 2) + 1);
    last.resize(last.size() - 2);
    EXPECT_EQ(last, zmail_response(s));
    // A caller that goes on regardless: its lines must not reach the server as commands.
    EXPECT_EQ(0, zmail_printf(s, "RCPT TO:<victim@y>\r\nDATA\r\n"));
    // Ending the failed message fails too and leaves the stored reply alone, so the caller can
    // still report why the server refused.
    EXPECT_EQ(0, zmail_end(s));
    EXPECT_EQ(last, zmail_response(s));
    zmail_free(&s);
    sink.finish();
    // The sink would record stray text as commands, since it never entered the data phase; neither
    // DATA, the smuggled recipient nor a closing dot may be among them.
    for (const std::string &cmd : sink.commands()) {
      EXPECT_NE("DATA", cmd);
      EXPECT_NE("RCPT TO:<victim@y>", cmd);
      EXPECT_NE(".", cmd);
    }
  }
}

// A code is judged by the command it answers. 354 is right after DATA but wrong after MAIL, and
// 250 is right after MAIL but wrong after DATA, where going on would send the message text as
// commands.
TEST_F(Zmail, OnlyTheRightCodesPass) {
  struct Case {
    const char *verb;
    const char *reply;
  } cases[] = {
      {"HELO", "421 closing\r\n"},
      {"MAIL", "354 nonsense\r\n"},
      {"DATA", "250 no data phase\r\n"},
      {"DATA", "554 no\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reply);
    Sink sink;
    sink.replies[c.verb] = c.reply;
    zmail_session *s = open_to(sink);
    EXPECT_EQ(0, start_plain(s));
    std::string reply = c.reply;
    // The last two characters taken off are the CR LF, which the stored reply does not contain.
    EXPECT_EQ(reply.substr(0, reply.size() - 2), zmail_response(s));
    zmail_free(&s);
    sink.finish();
  }
}

TEST_F(Zmail, MessageRefusedAtTheEnd) {
  Sink sink;
  sink.end_reply = "554 5.7.1 rejected as spam\r\n";
  zmail_session *s = open_to(sink);
  ASSERT_EQ(1, start_plain(s));
  zmail_printf(s, "buy now\r\n");
  // The server accepted the envelope and refuses after the text, so the failure first shows here.
  // The stored reply must remain the refusal and not be replaced by the answer to a QUIT.
  EXPECT_EQ(0, zmail_end(s));
  EXPECT_STREQ("554 5.7.1 rejected as spam", zmail_response(s));
  zmail_free(&s);
  sink.finish();
}

TEST_F(Zmail, HostileFieldsAreRefusedBeforeAnythingIsSent) {
  const char *bad[] = {"evil\r\nRCPT TO:<victim@x>", "evil\nBcc: victim@x", "evil\r"};
  // Each of the six arguments is spoiled in turn by a CR LF, a bare LF and a bare CR, which makes
  // 18 sessions. The other five stay valid, so a failure points to the one field named in the
  // trace.
  for (int field = 0; field < 6; field++) {
    for (const char *value : bad) {
      SCOPED_TRACE(std::to_string(field) + " " + value);
      Sink sink;
      zmail_session *s = open_to(sink);
      const char *f[6] = {"a@x", "a@x", "b@y", "c@y", "d@y", "subject"};
      f[field] = value;
      EXPECT_EQ(0, zmail_start(s, f[0], f[1], f[2], f[3], f[4], f[5]));
      EXPECT_NE(std::string::npos, std::string(zmail_response(s)).find("line break"));
      zmail_free(&s);
      sink.finish();
      // Not even HELO was sent, so the fields are checked before the dialogue begins and not as
      // each one is used.
      EXPECT_TRUE(sink.commands().empty());
    }
  }
}

// A refused setting leaves the session as it was: the mail afterwards goes out with the default
// HELO name and the one recipient given to zmail_start.
TEST_F(Zmail, HostileRecipientAndHeloRefused) {
  Sink sink;
  zmail_session *s = open_to(sink);
  EXPECT_EQ(0, zmail_rcpt(s, "x@y>\r\nDATA"));
  EXPECT_EQ(0, zmail_set_helo_name(s, "a\r\nMAIL FROM:<x>"));
  EXPECT_EQ(0, zmail_set_helo_override(s, "a\nb"));
  ASSERT_EQ(1, start_plain(s));
  EXPECT_EQ(0, zmail_rcpt(s, "late@y"));  // the envelope is already closed
  EXPECT_EQ(1, zmail_end(s));
  zmail_free(&s);
  sink.finish();
  std::vector<std::string> cmds = sink.commands();
  // HELO, MAIL, one RCPT, DATA and QUIT: a sixth command would mean that the refused or the late
  // recipient got through.
  ASSERT_EQ(5u, cmds.size());
  EXPECT_EQ(helo_line(), cmds[0]);
  EXPECT_EQ("RCPT TO:<b@y>", cmds[2]);
}

TEST_F(Zmail, BadGreeting) {
  Sink sink;
  sink.greeting = "554 go away\r\n";
  sink.start();
  zmail_session *s = nullptr;
  // The open fails but still hands back a session, because the server's reply is kept in it; the
  // caller has to free it even so.
  EXPECT_EQ(0, zmail_open(&s, sink.address().c_str()));
  EXPECT_STREQ("554 go away", zmail_response(s));
  EXPECT_EQ(1, zmail_free(&s));
  EXPECT_EQ(nullptr, s);
  sink.finish();
}

TEST_F(Zmail, ServerClosesMidDialogue) {
  Sink sink;
  sink.close_after_greeting = true;
  zmail_session *s = open_to(sink);
  // Waiting for the sink here makes sure that the server's side is closed before the client sends
  // its first command.
  sink.finish();
  EXPECT_EQ(0, start_plain(s));
  EXPECT_NE(std::string::npos, std::string(zmail_response(s)).find("closed"));
  zmail_free(&s);
}

TEST_F(Zmail, FailedOpenThenEveryCallFailsQuietly) {
  zmail_session *s = nullptr;
  int port;
  // The socket is bound without listening and kept open during the attempt, so the connection is
  // refused and no other program can take the port in between.
  int fd = loopback_test::socket_on(&port, false);  // bound, not listening: refused
  std::string dead = loopback_test::host(port);
  EXPECT_EQ(0, zmail_open(&s, dead.c_str()));
  close(fd);
  ASSERT_NE(nullptr, s);
  // Searching backwards from position 0 can match just at the beginning, so this tests that the
  // message starts with the address that failed.
  EXPECT_EQ(0, std::string(zmail_response(s)).rfind("open (" + dead + ") failed ", 0));
  EXPECT_EQ(0, start_plain(s));
  EXPECT_EQ(0, zmail_printf(s, "x\r\n"));
  EXPECT_EQ(0, zmail_end(s));
  EXPECT_EQ(1, zmail_free(&s));
  EXPECT_EQ(nullptr, s);
  // The first free set the pointer to null, and freeing again through it is accepted, so cleanup
  // code need not know whether it already ran.
  EXPECT_EQ(1, zmail_free(&s));
}

TEST_F(Zmail, FileLinesAreSentAsMessageLines) {
  ASSERT_TRUE(zn_test::write_file(dir_.file("body.txt"), "one\n.two\r\n" + std::string(1200, 'x') + "\n"));
  Sink sink;
  zmail_session *s = open_to(sink, 1);
  ASSERT_EQ(1, start_plain(s));
  // A file that cannot be read sends nothing and does not spoil the session: the next file is
  // still sent and the message ends normally.
  EXPECT_EQ(0, zmail_file(s, dir_.file("missing.txt").c_str()));
  // The file passes through the same treatment as other body text: the bare line feed after "one"
  // becomes CR LF, and the dot of ".two" is doubled. The 1200 letters are split into 998 and 202,
  // each piece ending as a line of its own.
  EXPECT_EQ(1, zmail_file(s, dir_.file("body.txt").c_str()));
  EXPECT_EQ(1, zmail_end(s));
  zmail_free(&s);
  sink.finish();
  // Long lines go out in pieces of at most 998 characters.
  EXPECT_EQ("one\r\n..two\r\n" + std::string(998, 'x') + "\r\n" + std::string(202, 'x') + "\r\n",
            sink.message());
}

TEST_F(Zmail, VerboseAndNullArguments) {
  EXPECT_EQ(1, zmail_set_verbose(0));
  EXPECT_EQ(0, zmail_start(nullptr, "a", "a", "b", "", "", "s"));
  EXPECT_EQ(0, zmail_printf(nullptr, "x"));
  EXPECT_EQ(0, zmail_end(nullptr));
  EXPECT_EQ(0, zmail_reply(nullptr));
  EXPECT_STREQ("", zmail_response(nullptr));
  // A null argument gives 0, while a pointer to a null session gives 1, as the test of the failed
  // open shows.
  EXPECT_EQ(0, zmail_free(nullptr));
  EXPECT_EQ(0, zmail_open(nullptr, "127.0.0.1"));
}

}  // namespace
