// The NNTP session over real loopback sockets: greeting, the fixed-reply commands, the command
// dispatcher's echo and line limits, QUIT, the connection limits, deny and allow lists, the
// usage records of the peer and the area, and the day's session records.
#include <gtest/gtest.h>
#include <stddef.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "news/link/mlink.h"
#include "news/nntp/nntp.h"
#include "news/settings/nini.h"
#include "runtime/lib_match.h"
#include "runtime/mutex.h"
#include "tests/news/nntp_test_util.h"
#include "tests/support/zn_test.h"

namespace {

using nntp_test::Client;

// The default greeting carries this text, so if the server's own copy changes, the exact greeting
// comparisons below fail until this one follows.
const std::string k_web = "https://zarvonews.example";

// Tests compare the whole line with this, which pins the version and the posting mark as well as
// the domain that was chosen.
std::string greeting_for(const std::string &domain) {
  return "200 ZarvoNews " + domain + " (Version 2.0a-13) " + k_web + " posting OK";
}

// Sessions run on threads of their own while the test plays the client. A record returned by
// open_session belongs to its session, so the tests read its fields before they send QUIT;
// afterwards the session may have freed it.
class Nntp : public nntp_test::Harness {
 protected:
  // Sends one command and returns the first reply line.
  std::string ask(Client &c, const std::string &cmd) {
    // Only the first reply line is taken. After a command with a longer reply, such as HELP, the
    // caller has to read on to the "." line, or the next ask returns a leftover line.
    c.send(cmd + "\r\n");
    return c.line_or_empty();
  }
  // The session's status as a report would read it: under the LINK lock.
  static std::string status_of(mlink *m) {
    // The session's thread rewrites the status while the test polls it. The returned string is
    // built before the guard is destroyed, so the copy is made entirely under the lock.
    mutex_guard lock(MUTEX_LINK);
    return m->status;
  }
  // A session past its greeting.
  void greeted(Client &c, const char *to = "127.0.0.1", const char *from = nullptr) {
    open_session(c, to, from);
    std::string g = c.line_or_empty();
    // A fatal assertion in a helper leaves only the helper: the calling test goes on, and its
    // later checks may then fail for the same reason.
    ASSERT_EQ(0u, g.rfind("200 ", 0)) << g;
  }
};

// ---- Greeting ----

TEST_F(Nntp, GreetingNamesTheDomainOfTheLocalAddressAndTheVersion) {
  load("global_settings\n"
       "vdomain address=127.0.0.2 name=second.test\n"
       "vdomain address=127.0.0.1 name=news.test\n");
  Client a, b;
  open_session(a, "127.0.0.1");
  EXPECT_EQ(greeting_for("news.test"), a.line_or_empty());
  open_session(b, "127.0.0.2");
  EXPECT_EQ(greeting_for("second.test"), b.line_or_empty());
  EXPECT_EQ("205 Command QUIT, disconnecting", ask(a, "QUIT"));
  EXPECT_EQ("205 Command QUIT, disconnecting", ask(b, "QUIT"));
  EXPECT_TRUE(a.closed());
  EXPECT_TRUE(b.closed());
  EXPECT_NE(std::string::npos, log().find("ZarvoNews 2.0a-13, User connected (127.0.0.1) (127.0.0.1)"));
}

TEST_F(Nntp, WelcomeTextReplacesTheGreeting) {
  // The configured text takes the place of everything after the code, so neither domain nor
  // version appears, although a matching vdomain row exists.
  load("global_settings\nvdomain address=127.0.0.1 name=news.test\nwelcome \"Hello reader\"\n");
  Client c;
  open_session(c);
  EXPECT_EQ("200 Hello reader", c.line_or_empty());
  ask(c, "QUIT");
}

TEST_F(Nntp, UnknownLocalAddressFallsBackToTheFirstTable) {
  load("global_settings\nvdomain address=10.9.9.9 name=first\nvdomain address=10.9.9.8 name=second\n");
  Client c;
  open_session(c);
  EXPECT_EQ(greeting_for("first"), c.line_or_empty());
  ask(c, "QUIT");
}

// ---- Fixed-reply commands ----

TEST_F(Nntp, HelpListsTheLegalCommandsInOneReply) {
  Client c;
  greeted(c);
  c.send("HELP\r\n");
  std::vector<std::string> lines;
  std::string l;
  while (c.line(&l) && l != ".") lines.push_back(l);
  // The 26 lines are the status line and 25 command lines. The closing "." ends the loop above
  // without being stored, and the empty pending check at the end shows that nothing follows it.
  ASSERT_EQ(26u, lines.size());
  EXPECT_EQ("100 Legal commands", lines[0]);
  EXPECT_EQ("  authinfo user Name|pass Password", lines[1]);
  EXPECT_EQ("  date", lines[5]);
  EXPECT_EQ("  mode stream", lines[13]);
  EXPECT_EQ("  mode reader", lines[14]);
  EXPECT_EQ("  xpat header range|MessageID pat [morepat...]\t", lines[25]);
  EXPECT_EQ("", c.pending());
}

TEST_F(Nntp, HelpOnOneCommand) {
  // The word is found in any letter case and words after it are ignored, as "slave extra" shows.
  // An unknown word still gets a complete multi-line reply, so the "." must be read in that case
  // too.
  struct Case {
    const char *cmd;
    const char *reply;
  } cases[] = {
      {"HELP date", "100 Show server date"},
      {"help Quit", "100 Closes connection"},
      {"HELP MODE", "100 Set various mode options"},
      {"HELP slave extra", "100 Tells server that a slave or cache is using this link"},
      {"HELP frobnicate", "100-No such command"},
  };
  Client c;
  greeted(c);
  for (const Case &k : cases) {
    EXPECT_EQ(k.reply, ask(c, k.cmd)) << k.cmd;
    EXPECT_EQ(".", c.line_or_empty()) << k.cmd;
  }
}

TEST_F(Nntp, ModeReplies) {
  // Replies are compared to the last character: the unknown option is echoed in parentheses with a
  // space after them, and a bare MODE gives an empty pair.
  struct Case {
    const char *cmd;
    const char *reply;
  } cases[] = {
      {"MODE READER", "200 Reader mode is enabled anyway"},
      {"mode reader", "200 Reader mode is enabled anyway"},
      {"MODE STREAM", "203 StreamOK"},
      {"Mode ZarvoNews", "203 ZarvoNews reader ok"},
      {"MODE headfeed", "500 Not enabled, set g_access_header 127.0.0.1 in zarvomail.ini"},
      {"MODE sideways", "500 syntax error, unknown mode option (sideways) "},
      {"MODE", "500 syntax error, unknown mode option () "},
  };
  Client c;
  mlink *m = open_session(c);
  ASSERT_EQ(0u, c.line_or_empty().rfind("200 ", 0));
  for (const Case &k : cases) EXPECT_EQ(k.reply, ask(c, k.cmd)) << k.cmd;
  // The failed and the other modes sent after MODE READER leave the reader mark set.
  EXPECT_EQ(1, m->reader_mode);  // the session is alive until QUIT
  ask(c, "QUIT");
}

// A reader holds no web request context: the web side makes its own on first use, and a
// thousand idle readers would otherwise keep a thousand untouched ones.
TEST_F(Nntp, AReaderSessionHoldsNoWebContext) {
  Client c;
  mlink *m = open_session(c);
  ASSERT_EQ(0u, c.line_or_empty().rfind("200 ", 0));
  EXPECT_EQ("200 Reader mode is enabled anyway", ask(c, "MODE READER"));
  EXPECT_EQ(0u, ask(c, "DATE").rfind("111 ", 0));
  EXPECT_EQ(nullptr, m->web);  // the session is alive until QUIT
  ask(c, "QUIT");
}

// An idle reader holds one page of session record: the allocator starts the record on a page of
// its own (Mlink.ARecordWrittenAllOverHoldsOnePage), the record and its guards fit in one, and
// such a reader makes no part for the login texts. Its first AUTHINFO makes it, and the replies
// show the name as before.
TEST_F(Nntp, AnIdleReaderHoldsOnePageOfRecordAndNoLoginTexts) {
  load("global_settings\ng_access_feed \"127.0.0.1\"\n");
  Client c;
  mlink *m = open_session(c);
  ASSERT_EQ(0u, c.line_or_empty().rfind("200 ", 0));
  EXPECT_EQ("200 Reader mode is enabled anyway", ask(c, "MODE READER"));
  EXPECT_EQ(0u, ask(c, "DATE").rfind("111 ", 0));
  // The guards take 16 bytes before the record and 4 after it. On a page of 4096 bytes that leaves
  // at most 4076 for the record itself, so a new field can make this check fail.
  const size_t page = (size_t)sysconf(_SC_PAGESIZE), head = 16, tail = 4;
  EXPECT_LE(head + sizeof(mlink) + tail, page);
  EXPECT_NE("", std::string(m->feed_host));  // the feed entry's name was written
  // With no texts part, the three fields below must still read as empty strings, because code that
  // prints them should not have to care whether a login was tried.
  EXPECT_EQ(nullptr, m->texts);
  EXPECT_STREQ("", m->who.user_name);
  EXPECT_STREQ("", m->login_reason);
  EXPECT_STREQ("", m->note);
  // A name of 900 characters has to come back uncut in both reply and record. The short name sent
  // next must replace it completely, with no tail of the long one left.
  const std::string name(900, 'r');
  EXPECT_EQ("381 Helo " + name + " password required", ask(c, "AUTHINFO USER " + name));
  ASSERT_NE(nullptr, m->texts);
  EXPECT_EQ(name, std::string(m->who.user_name));
  EXPECT_EQ("381 Helo reader password required", ask(c, "AUTHINFO USER reader"));
  EXPECT_STREQ("reader", m->who.user_name);
  ask(c, "QUIT");
}

TEST_F(Nntp, ModeHeadfeedForAHeaderPeer) {
  load("global_settings\ng_access_header \"127.0.0.*\"\n");
  Client c;
  greeted(c);
  EXPECT_EQ("250 Mode Command ok", ask(c, "MODE HEADFEED"));
  ask(c, "QUIT");
}

TEST_F(Nntp, DateIsTheCurrentUtcTime) {
  Client c;
  greeted(c);
  // The reply has a resolution of one second, so the clock is read on both sides of the request.
  // The check then holds even if the second changes while the command is under way.
  time_t before = time(nullptr);
  std::string reply = ask(c, "date");
  time_t after = time(nullptr);
  std::smatch mt;
  ASSERT_TRUE(std::regex_match(reply, mt, std::regex("111 (\\d{4})(\\d{2})(\\d{2})(\\d{2})(\\d{2})(\\d{2})")))
      << reply;
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0. timegm then reads the fields as UTC, where
  // mktime would apply the local time zone and shift the result.
  tm.tm_year = std::stoi(mt[1]) - 1900;
  tm.tm_mon = std::stoi(mt[2]) - 1;
  tm.tm_mday = std::stoi(mt[3]);
  tm.tm_hour = std::stoi(mt[4]);
  tm.tm_min = std::stoi(mt[5]);
  tm.tm_sec = std::stoi(mt[6]);
  time_t said = timegm(&tm);
  EXPECT_GE(said, before);
  EXPECT_LE(said, after);
  ask(c, "QUIT");
  // Both sides of the exchange reach the log, the reply as it was sent.
  std::string text = log();
  EXPECT_NE(std::string::npos, text.find("nntp: In: date\n")) << text;
  EXPECT_NE(std::string::npos, text.find("nntp: InOut: " + reply + "\n")) << text;
}

TEST_F(Nntp, SlaveIsNoted) {
  Client c;
  greeted(c);
  EXPECT_EQ("202 slave status noted", ask(c, "SLAVE"));
  ask(c, "QUIT");
}

// ---- Dispatcher ----

TEST_F(Nntp, UnknownCommandIsEchoedAndAnEmptyLineGetsNoReply) {
  Client c;
  greeted(c);
  // The first parentheses hold the command word in upper case, the second the line as it was sent,
  // with its two spaces kept.
  EXPECT_EQ("500 Unknown command (FROB) (frob  one two)", ask(c, "frob  one two"));
  c.send("\r\n");
  // If the empty line had been answered, that answer would be read here in place of the 202.
  EXPECT_EQ("202 slave status noted", ask(c, "slave"));
  ask(c, "QUIT");
}

TEST_F(Nntp, OverLongLineIsCutAndItsEchoStillEndsTheLine) {
  Client c;
  greeted(c);
  // The prefix up to the first parenthesis is 21 characters, and 976 of the X's fill it up to 997.
  // The word alone uses all the room, so the second part of the echo never shows; with CR and LF
  // the reply is 999 bytes.
  std::string word(3000, 'x');
  c.send(word + "\r\n");
  std::string reply = c.line_or_empty();
  // The line is read as its first 999 characters; the echo of word and line is cut to 997.
  EXPECT_EQ(997u, reply.size());
  EXPECT_EQ("500 Unknown command (" + std::string(976, 'X'), reply);
  // The rest of the over-long line was dropped: the next command is answered normally.
  EXPECT_EQ("202 slave status noted", ask(c, "SLAVE"));
  EXPECT_NE(std::string::npos, log().find("FATAL,WRITE INMSG ERROR TOO LONG"));
  ask(c, "QUIT");
}

TEST_F(Nntp, OverLongReplyThroughTheReplyWriterKeepsItsLineEnd) {
  Client c;
  greeted(c);
  // "MODE " and 990 characters make 995, which still fits the line limit, so here only the reply
  // is cut: its prefix of 39 characters and the option would come to 1029.
  std::string option(990, 'q');
  std::string reply = ask(c, "MODE " + option);
  EXPECT_EQ(997u, reply.size());
  EXPECT_EQ(0u, reply.rfind("500 syntax error, unknown mode option (qqqq", 0));
  EXPECT_EQ("203 StreamOK", ask(c, "MODE STREAM"));
  ask(c, "QUIT");
}

TEST_F(Nntp, StatusShowsTheCommandAndIdle) {
  Client c;
  mlink *m = open_session(c);
  c.line_or_empty();
  // A long command keeps the first 99 characters of "IDLE-" and its line, with no room left for
  // the idle mark.
  std::string long_line = "slave " + std::string(150, 'w');
  // The status holds 99 characters. In the third row "IDLE-", "slave " and 85 letters make 96, so
  // just the three characters of " - " still fit and the word idle is lost.
  const struct {
    std::string line, status;
  } cases[] = {
      {"slave now", "IDLE-slave now - idle"},
      {long_line, ("IDLE-" + long_line).substr(0, 99)},
      {"slave " + std::string(85, 'v'), "IDLE-slave " + std::string(85, 'v') + " - "},
      // A stream's command shows its verb and its id, nothing after them.
      {"check <st@x> more words", "IDLE-CHECK <st@x> - idle"},
      {"CHECK <s@x> authinfo pass sesame", "IDLE-CHECK <s@x> - idle"},
  };
  for (const auto &k : cases) {
    ask(c, k.line);
    // The session updates its status on its own thread, so having the reply in hand does not prove
    // that the idle mark is already set. Hence the polling.
    EXPECT_TRUE(zn_test::wait_until([&] { return status_of(m) == k.status; })) << status_of(m);
  }
  ask(c, "QUIT");
}

TEST_F(Nntp, AuthinfoPasswordsNeverReachTheLogOrTheStatus) {
  Client c;
  mlink *m = open_session(c);
  c.line_or_empty();
  // The first, fourth and fifth lines hold "authinfo pass" with a single space and are logged as
  // the fixed text. The second and third, with two spaces and a tab, miss that match and depend on
  // the masking of the password word.
  for (const char *line : {"authinfo pass sesame1", "AUTHINFO  PASS sesame2", "AuthInfo\tPass sesame3",
                           "XYZZY (AuthInfo Pass sesame4)", "MODE x authinfo pass sesame5"}) {
    c.send(std::string(line) + "\r\n");
    c.line_or_empty();  // no such command yet (or a bad mode): answered 500 with the echo
  }
  // Control and 8-bit bytes of client text reach the log escaped.
  c.send("FOO a\x1b[2Jb\xe9\r\n");
  c.line_or_empty();
  EXPECT_TRUE(zn_test::wait_until([&] { return status_of(m).find("sesame") == std::string::npos; }));
  ask(c, "QUIT");
  EXPECT_TRUE(c.closed());
  std::string text = log();
  EXPECT_EQ(std::string::npos, text.find("sesame")) << text;
  // Every line that holds "authinfo pass", in any letter case, shows as one fixed text; a line
  // that hides a password otherwise is masked.
  int fixed = 0;
  for (size_t at = text.find("nntp: In: authinfo pass ******\n"); at != std::string::npos;
       at = text.find("nntp: In: authinfo pass ******\n", at + 1))
    fixed++;
  // Three lines match the fixed text, including the one where the words stand inside parentheses
  // and the one behind MODE x.
  EXPECT_EQ(3, fixed) << text;
  EXPECT_NE(std::string::npos, text.find("nntp: In: AuthInfo\\iPass xxxx\n")) << text;
  EXPECT_NE(std::string::npos, text.find("nntp: In: AUTHINFO  PASS xxxx\n")) << text;
  // The parenthesised line was replaced as a whole. A masked copy of it would have kept the
  // closing parenthesis after the mask.
  EXPECT_EQ(std::string::npos, text.find("xxxx)")) << text;
  EXPECT_NE(std::string::npos, text.find("nntp: InOut: 500 syntax error, unknown mode option (x) \n")) << text;
  // The escape byte is written as \{ and the 8-bit byte as two hex digits, so client bytes cannot
  // drive the terminal on which the log is read.
  EXPECT_NE(std::string::npos, text.find("nntp: In: FOO a\\{[2Jb\\xE9\n")) << text;
  EXPECT_EQ(std::string::npos, text.find('\x1b')) << text;
}

// ---- QUIT and the end of a session ----

TEST_F(Nntp, QuitClosesAndWritesTheDayRecord) {
  load("global_settings\ng_log_today true\ng_work_path \"" + dir_.path() + "\"\n");
  Client c;
  greeted(c);
  EXPECT_EQ("205 Command QUIT, disconnecting", ask(c, "QUIT"));
  EXPECT_TRUE(c.closed());
  // A closed connection does not prove that the session's thread has finished, so the threads are
  // joined before the record is read. A joined thread cannot be joined again, which is why the
  // vector is emptied.
  for (std::thread &t : threads_) t.join();
  threads_.clear();
  today_close();
  std::string rec = zn_test::read_file(dir_.file("today.rec"));
  // regex_match must cover the whole file, so this also checks that the session wrote exactly one
  // line. The last number may be negative.
  EXPECT_TRUE(std::regex_match(rec, std::regex("127\\.0\\.0\\.1 @ \\d+ -?\\d+\n"))) << rec;
  std::string text = log();
  EXPECT_NE(std::string::npos, text.find("quit received for ip 127.0.0.1"));
  EXPECT_NE(std::string::npos, text.find("Closing NNTP connection as get_closing was true 127.0.0.1"));
  EXPECT_NE(std::string::npos, text.find("Closing NNTP connection to (127.0.0.1) is_exit=0"));
}

TEST_F(Nntp, ClientHangUpEndsTheSessionWithItsRecord) {
  load("global_settings\ng_log_today true\ng_work_path \"" + dir_.path() + "\"\n");
  Client c;
  greeted(c);
  c.close_now();
  EXPECT_TRUE(zn_test::wait_until([] { return mlink_count() == 0; }));
  for (std::thread &t : threads_) t.join();
  threads_.clear();
  EXPECT_NE(std::string::npos, log().find("Closing NNTP connection and readline failed (127.0.0.1)"));
  // Rotation turns the day's file into yesterday's: today.rec is gone afterwards and its line is
  // found under the other name.
  today_rotate();
  EXPECT_FALSE(zn_test::file_exists(dir_.file("today.rec")));
  std::string rec = zn_test::read_file(dir_.file("yesterday.rec"));
  EXPECT_TRUE(std::regex_match(rec, std::regex("127\\.0\\.0\\.1 @ \\d+ -?\\d+\n"))) << rec;
  // A rotation without a new day's file leaves no stale yesterday behind.
  today_rotate();
  EXPECT_FALSE(zn_test::file_exists(dir_.file("yesterday.rec")));
}

TEST_F(Nntp, NoDayRecordUnlessAskedFor) {
  load("global_settings\ng_work_path \"" + dir_.path() + "\"\n");
  Client c;
  greeted(c);
  ask(c, "QUIT");
  EXPECT_TRUE(c.closed());
  for (std::thread &t : threads_) t.join();
  threads_.clear();
  EXPECT_FALSE(zn_test::file_exists(dir_.file("today.rec")));
}

// ---- Connection limits ----

TEST_F(Nntp, PerAddressLimitRefusesTheThirdSessionOfOnePeer) {
  load("global_settings\ng_con_perip 2\n");
  Client a, b, c, d;
  greeted(a);
  greeted(b);
  open_session(c);
  // The limit of 2 is already used up by a and b, and the text counts those two without the
  // session being refused.
  EXPECT_EQ("550 Login failed - 1 already 2/2 users connected sorry, setting G_CON_PERIP (127.0.0.1)",
            c.line_or_empty());
  EXPECT_TRUE(c.closed());
  // Another peer is not counted with them.
  greeted(d, "127.0.0.1", "127.0.0.2");
  EXPECT_NE(std::string::npos, log().find("Rejected user already 2/2 users connected sorry"));
  // Once one leaves, the peer may come again.
  ask(a, "QUIT");
  EXPECT_TRUE(a.closed());
  // The client can see the close before the record leaves the list. Waiting until only b and d
  // remain keeps e from being counted together with a.
  EXPECT_TRUE(zn_test::wait_until([] { return mlink_count() == 2; }));
  Client e;
  greeted(e);
  for (Client *x : {&b, &d, &e}) ask(*x, "QUIT");
}

TEST_F(Nntp, SessionMaximumRefusesInsideTheSession) {
  load("global_settings\ng_news_max_sessions 2\n");
  Client a, b, c;
  greeted(a);
  greeted(b);
  open_session(c);
  // Unlike the per-address text, this count includes the session being refused: two are running
  // and the third makes it 3/2.
  EXPECT_EQ("550 Login failed - 2 already 3/2 users connected sorry, setting G_NEWS_MAX_SESSIONS",
            c.line_or_empty());
  EXPECT_TRUE(c.closed());
  ask(a, "QUIT");
  ask(b, "QUIT");
}

TEST_F(Nntp, AdmissionRefusesAFloodBeforeAnyThreadStarts) {
  load("global_settings\ng_news_max_sessions 5\n");
  listen_port();
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<mlink *> admitted;
  int refused = 0;
  for (int i = 0; i < 40; i++) {
    clients.push_back(std::make_unique<Client>());
    ASSERT_TRUE(clients.back()->connect_to("127.0.0.1", listen_port()));
    mlink *m = accept_session();
    // Admission is decided on this thread, before a session thread exists. An admitted record
    // passes to news_link, which frees it at the end; a refused one stays with the caller, who
    // must free it.
    if (nntp_session_admit(m)) {
      EXPECT_EQ(LINK_NNTP, mlink_type(m));
      admitted.push_back(m);
      threads_.emplace_back([m] { news_link(m); });
    } else {
      refused++;
      // The refused record counts towards the total while it exists. Freed at once, it keeps the
      // text at 6/5 for all 35 refusals; if it were kept, the next one would already read 7/5.
      mlink_free(&m);
      EXPECT_EQ(nullptr, m);
      EXPECT_EQ("550 Login failed - 2 already 6/5 users connected sorry, setting G_NEWS_MAX_SESSIONS",
                clients.back()->line_or_empty());
      EXPECT_TRUE(clients.back()->closed());
    }
  }
  EXPECT_EQ(5u, admitted.size());
  EXPECT_EQ(35, refused);
  EXPECT_EQ(5, mlink_count());
  // No session leaves during the flood, so the first five clients are the admitted ones, and they
  // are still waiting with their greetings unread.
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(0u, clients[i]->line_or_empty().rfind("200 ", 0));
    ask(*clients[i], "QUIT");
  }
  EXPECT_TRUE(zn_test::wait_until([] { return mlink_count() == 0; }));
  // Room again after they left.
  Client late;
  ASSERT_TRUE(late.connect_to("127.0.0.1", listen_port()));
  mlink *m = accept_session();
  ASSERT_EQ(1, nntp_session_admit(m));
  threads_.emplace_back([m] { news_link(m); });
  EXPECT_EQ(0u, late.line_or_empty().rfind("200 ", 0));
  ask(late, "QUIT");
}

// ---- Deny and allow lists ----

TEST_F(Nntp, DeniedPeerIsRefusedWithTheDenyText) {
  load("global_settings\ng_access_deny \"127.0.0.2\"\ng_access_deny_msg \"go away\"\n");
  Client bad, good;
  open_session(bad, "127.0.0.1", "127.0.0.2");
  // The first parentheses name the peer, the second the entry of the deny list that matched. They
  // look alike here because the entry has no wildcard.
  EXPECT_EQ("550 (127.0.0.2) (127.0.0.2) go away", bad.line_or_empty());
  EXPECT_TRUE(bad.closed());
  greeted(good);
  ask(good, "QUIT");
}

TEST_F(Nntp, AllowListBlocksOthersButNotTheLocalHostOrAFeedPeer) {
  load("global_settings\ng_access_allow \"10.*\"\ng_access_feed \"127.0.0.3\"\n");
  Client blocked, local, feed;
  open_session(blocked, "127.0.0.1", "127.0.0.2");
  EXPECT_EQ("501 g_access_allow blocked access to (127.0.0.2)", blocked.line_or_empty());
  EXPECT_TRUE(blocked.closed());
  greeted(local);
  mlink *m = open_session(feed, "127.0.0.1", "127.0.0.3");
  EXPECT_EQ(0u, feed.line_or_empty().rfind("200 ", 0));
  EXPECT_EQ(1, m->feed_ok);
  EXPECT_STREQ("127.0.0.3", m->feed_host);
  EXPECT_NE(std::string::npos, log().find("allowing 127.0.0.1 despite allow setting"));
  ask(local, "QUIT");
  ask(feed, "QUIT");
}

// ---- Access decision and usage records ----

TEST_F(Nntp, NoUsergroupMeansLoginRequiredButTheStandardGreeting) {
  load("global_settings\nvdomain address=127.0.0.1 name=news.test\n");
  Client c;
  mlink *m = open_session(c);
  EXPECT_EQ(greeting_for("news.test"), c.line_or_empty());
  EXPECT_EQ(1, m->login_required);
  // With no row granting anything, the list holds just the entry that excludes every group. A
  // matching usergroup adds its own groups behind it, as the next test shows with "!*,*".
  EXPECT_STREQ("!*", mlink_read_groups(m));
  ask(c, "QUIT");
}

TEST_F(Nntp, UsergroupRowGivesAccessWithoutLogin) {
  load("global_settings\nvdomain address=127.0.0.1 name=news.test\n"
       "usergroup name=notloggedin ip=127.0.0.1 groups=* post=*\n");
  Client c;
  mlink *m = open_session(c);
  EXPECT_EQ(greeting_for("news.test"), c.line_or_empty());
  EXPECT_EQ(0, m->login_required);
  EXPECT_STREQ("!*,*", mlink_read_groups(m));
  ask(c, "QUIT");
}

TEST_F(Nntp, PeerOverItsIpLoginLimitIsAskedToLogIn) {
  load("global_settings\nvdomain address=127.0.0.1 name=news.test\n"
       "usergroup name=notloggedin groups=* con=1\n");
  Client a, b;
  greeted(a);
  mlink *m = open_session(b);
  // The second session makes 2 against a limit of 1, but it is not turned away: it stays open with
  // a 201 and a login requirement, and the reason is kept in the record.
  EXPECT_EQ("201 Login required, 127.0.0.1 Connection limit exceeded 2>1", b.line_or_empty());
  EXPECT_EQ(1, m->login_required);
  EXPECT_STREQ("127.0.0.1 Connection limit exceeded 2>1", m->login_reason);
  ask(a, "QUIT");
  ask(b, "QUIT");
  EXPECT_TRUE(a.closed());
  EXPECT_TRUE(b.closed());
  EXPECT_TRUE(zn_test::wait_until([] { return mlink_count() == 0; }));
  // Both records were given back: a new session gets the plain greeting.
  Client c;
  // The comma operator opens the session first and then reads its line. A charge left over from a
  // or b would bring the 201 back here.
  EXPECT_EQ(0u, (open_session(c), c.line_or_empty()).rfind("200 ", 0));
  ask(c, "QUIT");
}

TEST_F(Nntp, AreaConnectionLimitRefusesAndIsGivenBack) {
  load("global_settings\nvdomain address=127.0.0.1 name=news.test\n"
       "area name=lan ip=127.* groups=local.* con=1\n");
  Client a, b;
  mlink *m = open_session(a);
  EXPECT_EQ(greeting_for("news.test"), a.line_or_empty());
  EXPECT_EQ(0, m->login_required);
  open_session(b);
  // An area over its limit ends the connection, where the usergroup limit only asks for a login.
  EXPECT_EQ("501 lan Connection limit exceeded 2>1", b.line_or_empty());
  EXPECT_TRUE(b.closed());
  ask(a, "QUIT");
  EXPECT_TRUE(a.closed());
  EXPECT_TRUE(zn_test::wait_until([] { return mlink_count() == 0; }));
  Client c;
  open_session(c);
  // The refused session b was charged before it was turned away. Had its charge stayed behind, c
  // would be the second again and get the 501.
  EXPECT_EQ(greeting_for("news.test"), c.line_or_empty());
  ask(c, "QUIT");
}

// A name longer than a usage record holds would be charged under the name it is cut to.
TEST_F(Nntp, AreaNameLongerThanAUsageRecordIsRefused) {
  // The name is 60 characters long. It is refused outright, before a greeting, and the reply gives
  // it in full so that the row can be found in the settings.
  const std::string area = "lan" + std::string(57, 'x');
  load("global_settings\nvdomain address=127.0.0.1 name=news.test\n"
       "area name=" + area + " ip=127.* groups=local.* con=1\n");
  Client a;
  open_session(a);
  EXPECT_EQ("501 Area name too long for usage limits (" + area + ")", a.line_or_empty());
  EXPECT_TRUE(a.closed());
}

TEST_F(Nntp, UsageLimitReachedEndsTheSessionAfterA502) {
  load("global_settings\nusergroup name=notloggedin ip=127.0.0.9 groups=* daily=1k\n");
  Client c;
  greeted(c, "127.0.0.1", "127.0.0.9");
  std::string l;
  // Two help texts (over 600 bytes each) pass the daily 1024 bytes.
  for (int i = 0; i < 2; i++) {
    c.send("HELP\r\n");
    while (c.line(&l) && l != ".") {
    }
  }
  // The limit shows at the next command: both help texts arrive complete, and DATE then gets the
  // 502 in place of its answer.
  EXPECT_EQ(0u, ask(c, "DATE").rfind("502 127.0.0.9 Daily limit exceeded ", 0)) << log();
  EXPECT_TRUE(c.closed());
  EXPECT_TRUE(zn_test::wait_until([] { return mlink_count() == 0; }));
  EXPECT_NE(std::string::npos, log().find("Closing NNTP connection as nntp_limit_add occurred 127.0.0.9"));
}

TEST_F(Nntp, SpeedLimitSpreadsRepliesOverSeconds) {
  load("global_settings\nusergroup name=notloggedin ip=127.0.0.8 groups=* speed=1000\n");
  Client c;
  greeted(c, "127.0.0.1", "127.0.0.8");
  // A steady clock is not moved by changes of the system time. Only a lower bound is checked, so a
  // slow machine cannot fail the test.
  auto start = std::chrono::steady_clock::now();
  std::string l;
  // The second reply passes the first second's allowance: the third waits out the pause.
  for (int i = 0; i < 3; i++) {
    c.send("HELP\r\n");
    while (c.line(&l) && l != ".") {
    }
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900)) << log();
  ask(c, "QUIT");
}

// ---- A front end announcing the real client ----

class NntpRealip : public Nntp {
 protected:
  void TearDown() override {
    // No session thread serves these records, so the test owns them. Their usage is given back
    // before each is freed, as the save needs the record, and all this happens before the harness
    // is taken down.
    for (mlink *&m : held_) {
      nntp_usage_save(m);
      mlink_free(&m);
    }
    Nntp::TearDown();
  }
  // A loopback session as the front end holds it, served on this thread.
  mlink *front_end(Client &c) {
    EXPECT_TRUE(c.connect_to("127.0.0.1", listen_port()));
    mlink *m = accept_session();
    // No session procedure runs on this record, so both peer fields are filled in by hand with the
    // loopback address a front end would have.
    snprintf(m->who.peer_addr, sizeof m->who.peer_addr, "127.0.0.1");
    snprintf(m->who.peer_name, sizeof m->who.peer_name, "127.0.0.1");
    held_.push_back(m);
    return m;
  }
  // Other sessions already on the list under a peer name.
  void others(const char *peer, int n) {
    for (int i = 0; i < n; i++) {
      mlink *m = nullptr;
      mlink_new(&m);
      // These records have no connection. Setting the peer name is enough for them to count
      // towards the per-address limit.
      snprintf(m->who.peer_name, sizeof m->who.peer_name, "%s", peer);
      held_.push_back(m);
    }
  }
  std::vector<mlink *> held_;
};

TEST_F(NntpRealip, AnnouncedClientGoesOnUnderItsAddress) {
  load("global_settings\nusergroup name=lumbrin groups=* post=*\n");
  Client c;
  mlink *m = front_end(c);
  // The arguments are the announced client, the front end's address and the host name, here empty.
  // After success the peer name is the client's, while the peer address still names the front end.
  ASSERT_EQ(1, nntp_realip(m, "192.0.2.5", "127.0.0.1", ""));
  EXPECT_EQ("200 Welcome real user (192.0.2.5)", c.line_or_empty());
  EXPECT_EQ(1, m->who.realip);
  EXPECT_STREQ("192.0.2.5", m->who.peer_name);
  EXPECT_STREQ("127.0.0.1", m->who.peer_addr);
  // The web-reader row applies to an announced session.
  EXPECT_STREQ("!*,*", mlink_read_groups(m));
  EXPECT_EQ(0, m->login_required);
}

TEST_F(NntpRealip, LoginRequiredBeforeStaysAfter) {
  Client c;
  mlink *m = front_end(c);
  m->login_required = 1;
  ASSERT_EQ(1, nntp_realip(m, "192.0.2.5", "127.0.0.1", ""));
  EXPECT_EQ("200 Welcome real user (192.0.2.5)", c.line_or_empty());
  EXPECT_EQ(1, m->login_required);
}

TEST_F(NntpRealip, PerAddressLimitLetsOneMoreThrough) {
  load("global_settings\ng_con_perip_lumbrin 2\n");
  // Two sessions exist under this address, and the first announcement still passes at a limit of
  // 2. That makes three, so the next one is refused with 3/2, a count that leaves out the refused
  // session itself.
  others("192.0.2.5", 2);
  Client a;
  mlink *m = front_end(a);
  ASSERT_EQ(1, nntp_realip(m, "192.0.2.5", "127.0.0.1", ""));
  EXPECT_EQ("200 Welcome real user (192.0.2.5)", a.line_or_empty());
  Client b;
  mlink *n = front_end(b);
  EXPECT_EQ(0, nntp_realip(n, "192.0.2.5", "127.0.0.1", ""));
  EXPECT_EQ("550 Login failed - already 3/2 users connected sorry, setting G_CON_PERIP rip(192.0.2.5)",
            b.line_or_empty());
}

TEST_F(NntpRealip, DeniedOrUnlistedClientIsRefused) {
  // The first client fails both lists but gets the deny text, so the deny list is tested first.
  // The second fails only the allow list, and the local host's exemption does not help it although
  // it comes through a loopback connection.
  load("global_settings\ng_access_deny \"192.0.2.*\"\ng_access_deny_msg \"no\"\ng_access_allow \"10.*\"\n");
  Client a, b;
  mlink *m = front_end(a);
  EXPECT_EQ(0, nntp_realip(m, "192.0.2.5", "127.0.0.1", ""));
  EXPECT_EQ("550 (192.0.2.5) (192.0.2.*) no", a.line_or_empty());
  mlink *n = front_end(b);
  EXPECT_EQ(0, nntp_realip(n, "198.51.100.7", "127.0.0.1", ""));
  EXPECT_EQ("501 g_access_allow blocked access to (198.51.100.7)", b.line_or_empty());
}

TEST_F(NntpRealip, HostNameChoosesTheDomainWhenOneIsNamedSo) {
  // A row named like the announced host wins over the row of the local address. An unknown host
  // name is no error: the second session keeps the domain that its address gives.
  load("global_settings\nvdomain address=127.0.0.1 name=by.address\nvdomain address=10.1.1.1 name=reader.test\n");
  Client a, b;
  mlink *m = front_end(a);
  ASSERT_EQ(1, nntp_realip(m, "192.0.2.5", "127.0.0.1", "reader.test"));
  EXPECT_STREQ("reader.test", nini_domain_name(mlink_vini(m)));
  mlink *n = front_end(b);
  ASSERT_EQ(1, nntp_realip(n, "192.0.2.6", "127.0.0.1", "unknown.test"));
  EXPECT_STREQ("by.address", nini_domain_name(mlink_vini(n)));
}

// ---- The table ----

TEST(NntpTable, RowsAreUpperCaseWithHandlersAndHelp) {
  int rows = 0;
  // A row with an empty word ends the table, so a new row has to go before it.
  for (const nntp_cmd *c = nntp_cmd_table; c->word[0]; c++, rows++) {
    EXPECT_NE(nullptr, c->handler) << c->word;
    EXPECT_EQ(0, c->flags) << c->word;
    EXPECT_NE('\0', c->help[0]) << c->word;
    for (const char *p = c->word; *p; p++) EXPECT_FALSE(*p >= 'a' && *p <= 'z') << c->word;
  }
  EXPECT_GE(rows, 5);
  for (const char *w : {"QUIT", "HELP", "MODE", "DATE", "SLAVE"}) EXPECT_NE(nullptr, nntp_cmd_find(w)) << w;
  // The lookup compares exactly, so its caller has to convert the word to upper case first. An
  // empty word must give null and not the row that ends the table.
  EXPECT_EQ(nullptr, nntp_cmd_find("date"));
  EXPECT_EQ(nullptr, nntp_cmd_find(""));
  EXPECT_EQ(nullptr, nntp_cmd_find("NOOP"));  // the NOOP reply has no row
}

}  // namespace
