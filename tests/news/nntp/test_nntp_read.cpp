// The reader commands against the built server on a home filled through the item pipeline:
// group selection, articles by number and by message-id, walking, and their refusals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/news/news_server_util.h"
#include "tests/news/nntp_test_util.h"
#include "tests/news/read_fixture.h"
#include "tests/news/tmux_util.h"

namespace {

using nntp_test::Client;
using zn_read_test::ReadHome;

std::string n(int v) { return std::to_string(v); }

// A session on a server started once for the suite.
class ReadSession : public ::testing::Test {
 protected:
  static ReadHome *start_home(const std::string &extra, const std::string &usergroup) {
    ReadHome *home = new ReadHome;
    EXPECT_TRUE(home->fill());
    EXPECT_TRUE(home->start(extra, usergroup)) << home->output();
    return home;
  }
  static void stop_home(ReadHome *&home) {
    EXPECT_TRUE(home->stop()) << home->output();
    delete home;
    home = nullptr;
  }
  void connect(ReadHome *home, Client &c, const char *from = nullptr) {
    ASSERT_TRUE(c.connect_to("127.0.0.1", home->port, from));
    std::string g = c.line_or_empty();
    ASSERT_EQ(0u, g.rfind("200 ", 0)) << g;
  }
  static std::string ask(Client &c, const std::string &cmd, int ms = 10000) {
    c.send(cmd + "\r\n");
    return c.line_or_empty(ms);
  }
  // The raw bytes of a multi-line reply's text after its status line, up to and with the end
  // line: what a client gets before it undoes the dot-stuffing.
  static std::string raw_block(Client &c) {
    std::string out;
    for (std::string l; c.line(&l);) {
      out += l + "\r\n";
      if (l == ".") break;
    }
    return out;
  }
};

// A suite with a server of its own, started on the settings of Config.
template <class Config>
class ServerSuite : public ReadSession {
 protected:
  static void SetUpTestSuite() { home_ = start_home(Config::extra, Config::usergroup); }
  static void TearDownTestSuite() { stop_home(home_); }
  static inline ReadHome *home_ = nullptr;
};

struct DefaultServer {
  static constexpr const char *extra = "";
  static constexpr const char *usergroup = "";  // the fixture's: all groups but fix.secret
};

class NntpRead : public ServerSuite<DefaultServer> {
 protected:
  void SetUp() override { connect(home_, c_); }
  std::string ask(const std::string &cmd) { return ReadSession::ask(c_, cmd); }
  const zn_read_test::article &art(size_t i) const { return home_->articles[i]; }
  Client c_;
};

TEST_F(NntpRead, FixtureNumbersFollowTheFeedOrder) {
  ASSERT_EQ(1u, art(0).numbers.size());
  EXPECT_EQ(art(0).numbers[0] + 1, art(1).numbers[0]);
  EXPECT_EQ(art(1).numbers[0] + 1, art(2).numbers[0]);
  EXPECT_EQ(2u, art(2).numbers.size());
}

TEST_F(NntpRead, GroupSelectsWithCountLowAndHigh) {
  int low = art(0).numbers[0], high = art(2).numbers[0];
  EXPECT_EQ("211 3 " + n(low) + " " + n(high) + " fix.read selected (items,min,max)", ask("GROUP fix.read"));
  // The current article is the low mark.
  EXPECT_EQ("223 " + n(low) + " <one@fix.test> article retrieved - request head and body separately.", ask("STAT"));
  int other = art(2).numbers[1];
  EXPECT_EQ("211 1 " + n(other) + " " + n(other) + " fix.other selected (items,min,max)", ask("GROUP fix.other"));
  EXPECT_EQ("223 " + n(other) + " <three@fix.test> article retrieved - request head and body separately.",
            ask("STAT"));
  EXPECT_EQ("211 0 ", ask("GROUP fix.empty").substr(0, 6));
}

TEST_F(NntpRead, ArticleByNumberSendsTheHeadBlankLineAndStoredBody) {
  ask("GROUP fix.read");
  int num = art(0).numbers[0];
  EXPECT_EQ("220 " + n(num) + " <one@fix.test> article retrieved - header and body follows", ask("ARTICLE " + n(num)));
  std::string text = raw_block(c_);
  size_t blank = text.find("\r\n\r\n");
  ASSERT_NE(std::string::npos, blank) << text;
  std::string head = text.substr(0, blank + 2), body = text.substr(blank + 4);
  EXPECT_NE(std::string::npos, head.find("Subject: First fixture article\r\n")) << head;
  EXPECT_NE(std::string::npos, head.find("Message-ID: <one@fix.test>\r\n")) << head;
  EXPECT_NE(std::string::npos, head.find("Xref: ")) << head;
  // Sent as stored: the stuffed line keeps its one extra dot, nothing more.
  EXPECT_EQ(art(0).body + ".\r\n", body);
}

TEST_F(NntpRead, ArticleByIdWorksWithoutAGroupAndKeepsTheCurrentArticle) {
  EXPECT_EQ("220 " + n(art(1).numbers[0]) + " <two@fix.test> article retrieved - header and body follows",
            ask("ARTICLE <two@fix.test>"));
  std::string text = raw_block(c_);
  // No final line end in the stored body: the server ends the line before the dot line.
  EXPECT_EQ("\r\nfirst line\r\nthis body has no final line end\r\n.\r\n", text.substr(text.find("\r\n\r\n") + 2));
  ask("GROUP fix.read");
  ask("HEAD <three@fix.test>");
  raw_block(c_);
  EXPECT_EQ("223 " + n(art(0).numbers[0]) + " <one@fix.test> article retrieved - request head and body separately.",
            ask("STAT"));
}

TEST_F(NntpRead, HeadAndBodyByNumberAndById) {
  ask("GROUP fix.read");
  int num = art(0).numbers[0];
  EXPECT_EQ("221 " + n(num) + " <one@fix.test> article retrieved - head follows", ask("HEAD"));
  std::string head = raw_block(c_);
  EXPECT_EQ(std::string::npos, head.find("\r\n\r\n")) << "no blank line in a head reply";
  EXPECT_NE(std::string::npos, head.find("From: Ann <ann@fix.test>\r\n")) << head;
  EXPECT_EQ("222 " + n(num) + " <one@fix.test> article retrieved - body follows", ask("BODY <one@fix.test>"));
  EXPECT_EQ(art(0).body + ".\r\n", raw_block(c_));
  EXPECT_EQ("222 " + n(art(1).numbers[0]) + " <two@fix.test> article retrieved - body follows",
            ask("BODY " + n(art(1).numbers[0])));
  EXPECT_EQ(art(1).body + "\r\n.\r\n", raw_block(c_));
}

TEST_F(NntpRead, CrosspostIsReadInEitherGroupAndById) {
  ask("GROUP fix.other");
  EXPECT_EQ("222 " + n(art(2).numbers[1]) + " <three@fix.test> article retrieved - body follows", ask("BODY"));
  EXPECT_EQ(art(2).body + ".\r\n", raw_block(c_));
  EXPECT_EQ("221 ", ask("HEAD <three@fix.test>").substr(0, 4));
  std::string head = raw_block(c_);
  EXPECT_NE(std::string::npos, head.find("fix.read:" + n(art(2).numbers[0]))) << head;
  EXPECT_NE(std::string::npos, head.find("fix.other:" + n(art(2).numbers[1]))) << head;
}

TEST_F(NntpRead, NextAndLastWalkTheGroup) {
  int a = art(0).numbers[0], b = art(1).numbers[0], c = art(2).numbers[0];
  ask("GROUP fix.read");
  EXPECT_EQ("421 no previous article found", ask("LAST"));
  EXPECT_EQ("223 " + n(b) + " <two@fix.test> article retrieved - request text separately", ask("NEXT"));
  EXPECT_EQ("223 " + n(c) + " <three@fix.test> article retrieved - request text separately", ask("NEXT"));
  EXPECT_EQ("421 no next article in this group", ask("NEXT"));
  EXPECT_EQ("223 " + n(b) + " <two@fix.test> article retrieved - request text separately", ask("LAST"));
  EXPECT_EQ("223 " + n(a) + " <one@fix.test> article retrieved - request text separately", ask("LAST"));
  EXPECT_EQ("421 no previous article found", ask("LAST"));
}

TEST_F(NntpRead, StatOfAMissingNumberAnswers423AndStillMovesTheArticle) {
  ask("GROUP fix.read");
  int past = art(2).numbers[0] + 5;
  EXPECT_EQ("423 no such article number (" + n(past) + ") in this group", ask("STAT " + n(past)));
  EXPECT_EQ("223 " + n(art(2).numbers[0]) + " <three@fix.test> article retrieved - request text separately",
            ask("LAST")) << "LAST walks down from the number STAT moved to";
}

// Numbers above the high mark hold nothing: LAST from far above it answers at once, rather than
// trying each number on the way down.
TEST_F(NntpRead, LastFromAHugeNumberAnswersAtOnce) {
  ask("GROUP fix.read");
  for (const char *far : {"2147483647", "99999999999", "1500000000"}) {
    EXPECT_EQ("423", ask(std::string("STAT ") + far).substr(0, 3)) << far;
    EXPECT_EQ("223 " + n(art(2).numbers[0]) + " <three@fix.test> article retrieved - request text separately",
              ask("LAST"))
        << far;
  }
  EXPECT_EQ("211", ask("GROUP fix.empty").substr(0, 3));
  ask("STAT 2147483647");
  EXPECT_EQ("421 no previous article found", ask("LAST"));
}

TEST_F(NntpRead, ListgroupListsTheNumbersAndSelectsTheGroup) {
  EXPECT_EQ("211 list of article numbers follow", ask("LISTGROUP fix.read"));
  std::string want;
  for (size_t i = 0; i < 3; i++) want += n(art(i).numbers[0]) + "\r\n";
  EXPECT_EQ(want + ".\r\n", raw_block(c_));
  EXPECT_EQ("223 " + n(art(0).numbers[0]) + " <one@fix.test> article retrieved - request head and body separately.",
            ask("STAT"));
  // Without a name: the current group, which stays current.
  ask("GROUP fix.other");
  EXPECT_EQ("211 list of article numbers follow", ask("LISTGROUP"));
  EXPECT_EQ(n(art(2).numbers[1]) + "\r\n.\r\n", raw_block(c_));
  EXPECT_EQ("211 list of article numbers follow", ask("LISTGROUP fix.empty"));
  EXPECT_EQ(".\r\n", raw_block(c_));
}

TEST_F(NntpRead, MismatchedIdIsForgottenAfterItsFirstRequest) {
  const auto &ghosts = zn_read_test::mismatched_ids();
  for (const char *cmd : {"HEAD", "ARTICLE"}) {
    std::string id = std::string(cmd) == "HEAD" ? ghosts[0] : ghosts[1];
    EXPECT_EQ("430 Message id miss match (" + id + ") (<one@fix.test>)", ask(std::string(cmd) + " " + id)) << cmd;
    EXPECT_EQ("430 no such article found " + id, ask(std::string(cmd) + " " + id)) << cmd;
  }
  // BODY and STAT do not compare the ids.
  EXPECT_EQ("222 " + n(art(0).numbers[0]) + " <one@fix.test> article retrieved - body follows",
            ask("BODY " + ghosts[2]));
  raw_block(c_);
  std::string log;
  ASSERT_TRUE(zn_test::wait_until([&] {
    log = home_->log();
    return log.find("430 Message id miss match (" + ghosts[1] + ")") != std::string::npos;
  })) << log;
}

TEST_F(NntpRead, BodyOfManyPiecesArrivesWholeAndAsStored) {
  const zn_read_test::article &big = art(4);
  ASSERT_EQ("<big@fix.test>", big.mid);
  ASSERT_GT(big.body.size(), 3u * 32999);
  EXPECT_EQ("220 " + n(big.numbers[0]) + " <big@fix.test> article retrieved - header and body follows",
            ask("ARTICLE <big@fix.test>"));
  std::string text = raw_block(c_);
  EXPECT_EQ(big.body + ".\r\n", text.substr(text.find("\r\n\r\n") + 4));
  ask("GROUP fix.big");
  EXPECT_EQ("222 " + n(big.numbers[0]) + " <big@fix.test> article retrieved - body follows", ask("BODY"));
  EXPECT_EQ(big.body + ".\r\n", raw_block(c_));
}

TEST_F(NntpRead, PythonNntplibReadsTheFixture) {
  std::string out = home_->file("nntplib.out");
  int rc = zn_news_test::run_program({"python3", std::string(ZN_SOURCE_DIR) + "/tests/news/py/read_nntplib.py", n(home_->port),
                        n(art(0).numbers[0]), n(art(1).numbers[0]), n(art(2).numbers[0])},
                       out);
  std::string text = zn_test::read_file(out);
  EXPECT_EQ(0, rc) << text;
  EXPECT_NE(std::string::npos, text.find("nntplib OK")) << text;
}

// tin under tmux enters the group, shows its subjects and opens an article.
TEST_F(NntpRead, TinOpensTheGroupAndReadsAnArticle) {
  // The stuffed line shows with its one dot.
  zn_tmux::tin_reads_group(home_->port, "fix.read", {art(0).subject, art(1).subject, art(2).subject},
                           {art(0).subject, "Hello from the first article.", "\n.a line that starts with a dot\n"});
}

// Each row on a fresh session: the commands before, the command and its one-line reply.
TEST_F(NntpRead, ErrorReplies) {
  int past = art(2).numbers[0] + 1;
  struct row {
    std::vector<std::string> before;
    std::string cmd, reply;
  } rows[] = {
      {{}, "STAT 10", "412 no newsgroup selected - stat"},
      {{}, "NEXT", "412 no newsgroup selected - next"},
      {{}, "LAST", "412 no newsgroup selected - last"},
      {{}, "HEAD 10", "412 no newsgroup selected - find"},
      {{}, "BODY", "412 no newsgroup selected - find"},
      {{}, "ARTICLE", "412 no newsgroup selected - find"},
      {{}, "GROUP no.such.group", "411 no such newsgroup (no.such.group)"},
      {{}, "LISTGROUP", "411 not currently in group or group not found ()"},
      {{}, "LISTGROUP no.such.group", "411 not currently in group or group not found (no.such.group)"},
      {{}, "LISTGROUP fix.secret", "411 not currently in group or group not found (fix.secret)"},
      {{}, "ARTICLE <nothing@fix.test>", "430 no such article found <nothing@fix.test>"},
      {{}, "HEAD <secret@fix.test>", "430 no such article found <secret@fix.test>"},
      {{}, "BODY <secret@fix.test>", "430 no such article found <secret@fix.test>"},
      {{}, "ARTICLE <secret@fix.test>", "430 no such article found <secret@fix.test>"},
      {{"GROUP fix.read"}, "STAT <secret@fix.test>", "430 no such article found <secret@fix.test>"},
      {{"GROUP fix.read"}, "STAT " + n(past), "423 no such article number (" + n(past) + ") in this group"},
      {{"GROUP fix.read"}, "ARTICLE 99999999999999999999",
       "423 no such article number (99999999999999999999) in this group"},
      {{"GROUP fix.read"}, "HEAD -5", "423 no such article number (-5) in this group"},
      {{"GROUP fix.read"}, "BODY abc", "423 no such article number (abc) in this group"},
      {{"GROUP fix.secret"}, "GROUP fix.secret", "411 access denied, (!*,*,!fix.secret)"},
      {{"GROUP fix.secret", "GROUP fix.secret"}, "GROUP fix.secret", "502 access denied, (!*,*,!fix.secret)"},
      {{}, "GROUP fix.secret", "480 access denied, (!*,*,!fix.secret)"},
  };
  for (const row &r : rows) {
    Client c;
    connect(home_, c);
    for (const std::string &b : r.before) ReadSession::ask(c, b);
    EXPECT_EQ(r.reply, ReadSession::ask(c, r.cmd)) << r.cmd;
    EXPECT_EQ("205 Command QUIT, disconnecting", ReadSession::ask(c, "QUIT")) << "after " << r.cmd;
  }
}

// A message-id names its article wherever it lies: STAT and XHDR by id need no group and move
// no current article; a number still needs a group. Each row on a fresh session: the commands
// before, the command, its reply lines, and what STAT then says of the current article.
TEST_F(NntpRead, StatAndXhdrByIdNeedNoGroupAndMoveNoArticle) {
  int one = art(0).numbers[0], two = art(1).numbers[0], three = art(2).numbers[0], other = art(2).numbers[1];
  auto stat_line = [](int num, const std::string &id) {
    return "223 " + n(num) + " " + id + " article retrieved - request head and body separately.";
  };
  const std::string missing = "430 no such article found ";
  struct row {
    std::vector<std::string> before;
    std::string cmd;
    std::vector<std::string> reply;
    std::string stat_after;  // "" when no group is selected
  } rows[] = {
      {{}, "STAT <one@fix.test>", {stat_line(one, "<one@fix.test>")}, ""},
      {{}, "STAT <three@fix.test>", {stat_line(three, "<three@fix.test>")}, ""},
      {{}, "STAT <nothing@fix.test>", {missing + "<nothing@fix.test>"}, ""},
      {{}, "STAT <secret@fix.test>", {missing + "<secret@fix.test>"}, ""},
      {{}, "STAT 10", {"412 no newsgroup selected - stat"}, ""},
      {{}, "STAT", {"412 no newsgroup selected - stat"}, ""},
      {{}, "XHDR Subject <two@fix.test>", {"221 headers follow", n(two) + " No final line end", "."}, ""},
      {{}, "XHDR From <one@fix.test>", {"221 headers follow", n(one) + " Ann <ann@fix.test>", "."}, ""},
      {{}, "XHDR Subject <nothing@fix.test>", {missing + "<nothing@fix.test>"}, ""},
      {{}, "XHDR Subject <secret@fix.test>", {missing + "<secret@fix.test>"}, ""},
      {{}, "XHDR Subject 1-", {"411 not currently in group"}, ""},
      {{"GROUP fix.other"}, "STAT <one@fix.test>", {stat_line(one, "<one@fix.test>")},
       stat_line(other, "<three@fix.test>")},
      {{"GROUP fix.read", "NEXT"}, "STAT <three@fix.test>", {stat_line(three, "<three@fix.test>")},
       stat_line(two, "<two@fix.test>")},
      {{"GROUP fix.read", "NEXT"}, "XHDR Subject <three@fix.test>",
       {"221 headers follow", n(three) + " Crossposted article", "."}, stat_line(two, "<two@fix.test>")},
      {{"GROUP fix.other"}, "XHDR Subject <one@fix.test>", {"221 headers follow", n(one) + " First fixture article", "."},
       stat_line(other, "<three@fix.test>")},
  };
  for (const row &r : rows) {
    Client c;
    connect(home_, c);
    for (const std::string &b : r.before) ReadSession::ask(c, b);
    std::vector<std::string> got{ReadSession::ask(c, r.cmd)};
    if (got[0].rfind("221 ", 0) == 0)
      for (std::string l; c.line(&l) && (got.push_back(l), l != ".");) {
      }
    EXPECT_EQ(r.reply, got) << r.cmd;
    if (!r.stat_after.empty()) {
      EXPECT_EQ(r.stat_after, ReadSession::ask(c, "STAT")) << "the current article after " << r.cmd;
    }
    EXPECT_EQ("205 Command QUIT, disconnecting", ReadSession::ask(c, "QUIT")) << "after " << r.cmd;
  }
}

// A group whose two articles lie 400,000 numbers apart, with no index file between them.
class NntpReadGap : public ReadSession {
 protected:
  static constexpr int k_gap = 400000;
  static void SetUpTestSuite() {
    home_ = new ReadHome;
    home_->more_fill = [] {
      int gid = -1;
      if (group_create("fix.gap", 0, &gid, "A wide gap") != 1) return false;
      const std::string head = "Path: fixture.test!not-for-mail\r\nFrom: Gus <gus@fix.test>\r\nNewsgroups: fix.gap\r\n";
      if (zn_item_test::feed(head + "Subject: Below the gap\r\nMessage-ID: <below@fix.test>\r\n\r\nlow\r\n").failed)
        return false;
      group_set_high(gid, group_high(gid) + k_gap);
      return !zn_item_test::feed(head + "Subject: Above the gap\r\nMessage-ID: <above@fix.test>\r\n\r\nhigh\r\n").failed;
    };
    ASSERT_TRUE(home_->fill());
    // Every log line written at once: the test counts the lines of one command.
    ASSERT_TRUE(home_->start("\tg_log_flush \"TRUE\"\n")) << home_->output();
  }
  static void TearDownTestSuite() { stop_home(home_); }
  static inline ReadHome *home_ = nullptr;
};

size_t lines_in(const std::string &text) { return (size_t)std::count(text.begin(), text.end(), '\n'); }

// LAST walks down over the numbers that have no index file as NEXT walks up over them: a
// reader's LAST across the gap costs a few file opens, not a try and a log line per number.
TEST_F(NntpReadGap, LastAndNextCrossTheGapWithoutWalkingEachNumber) {
  Client c;
  connect(home_, c);
  std::string group = ask(c, "GROUP fix.gap");
  int count = 0, low = 0, high = 0;
  ASSERT_EQ(3, sscanf(group.c_str(), "211 %d %d %d", &count, &low, &high)) << group;
  ASSERT_EQ(2, count);
  ASSERT_GT(high - low, k_gap);
  EXPECT_EQ("223 " + n(high) + " <above@fix.test> article retrieved - request text separately", ask(c, "NEXT"));
  std::string before = home_->log();
  EXPECT_EQ("223 " + n(low) + " <below@fix.test> article retrieved - request text separately", ask(c, "LAST", 5000));
  EXPECT_EQ("421 no previous article found", ask(c, "LAST", 5000));
  EXPECT_EQ("205 Command QUIT, disconnecting", ask(c, "QUIT"));
  // The log writer takes up to half a minute to write the session's lines.
  std::string after;
  size_t quit = std::string::npos;
  ASSERT_TRUE(zn_test::wait_until(
      [&] {
        after = home_->log();
        return (quit = after.find("InOut: 205 ", before.size())) != std::string::npos;
      },
      std::chrono::seconds(90)))
      << after.substr(before.size());
  size_t last = after.find("nntp: In: LAST", before.size());
  ASSERT_LT(last, quit) << after.substr(before.size());
  std::string lasts = after.substr(last, quit - last);
  EXPECT_LT(lines_in(lasts), 20u) << lasts.substr(0, 4000);
}

// A server where the reader must log in first.
struct LoginServer {
  static constexpr const char *extra = "";
  static constexpr const char *usergroup = "\tusergroup name=other ip=10.1.1.1 groups=*\n";
};
class NntpReadLogin : public ServerSuite<LoginServer> {};

TEST_F(NntpReadLogin, ReadingCommandsAskForALogin) {
  Client c;
  connect(home_, c);
  std::string group = ask(c, "GROUP fix.read");
  EXPECT_EQ(0u, group.rfind("480 authentication required to read (fix.read) ", 0)) << group;
  for (const char *cmd : {"HEAD <one@fix.test>", "BODY <one@fix.test>", "ARTICLE <one@fix.test>"})
    EXPECT_EQ("480 authentication is still required", ask(c, cmd)) << cmd;
  std::string lg = ask(c, "LISTGROUP fix.read");
  EXPECT_EQ(group.substr(0, 40), lg.substr(0, 40));
  // By id no group is needed, so the login is.
  EXPECT_EQ("480 authentication is still required", ask(c, "STAT <one@fix.test>"));
  EXPECT_EQ("480 authentication is still required", ask(c, "XHDR Subject <one@fix.test>"));
  EXPECT_EQ("412 no newsgroup selected - stat", ask(c, "STAT 1"));
}

// A server with its own refusal text, a daily limit for one peer and head bytes left uncounted.
struct PolicyServer {
  static constexpr const char *extra = "\tg_access_msg \"Ask the news admin\"\n\tg_limit_nohead \"true\"\n";
  static constexpr const char *usergroup =
      "\tusergroup name=notloggedin ip=127.0.0.9 groups=\"*,!fix.secret\" daily=1k\n";
};
class NntpReadPolicy : public ServerSuite<PolicyServer> {};

TEST_F(NntpReadPolicy, RefusalsUseTheAccessText) {
  Client c;
  connect(home_, c);
  std::string r = ask(c, "GROUP fix.read");
  EXPECT_EQ(0u, r.rfind("480 login, Ask the news admin ", 0)) << r;
  Client limited;
  connect(home_, limited, "127.0.0.9");
  EXPECT_EQ("480 Ask the news admin", ask(limited, "GROUP fix.secret"));
  EXPECT_EQ("411 Ask the news admin", ask(limited, "GROUP fix.secret"));
  EXPECT_EQ("502 Ask the news admin", ask(limited, "GROUP fix.secret"));
}

TEST_F(NntpReadPolicy, HeadsAreNotChargedButArticlesReachTheDailyLimit) {
  Client c;
  connect(home_, c, "127.0.0.9");
  // Ten heads of some 300 bytes each stay below the daily 1k when not charged.
  for (int i = 0; i < 10; i++) {
    ASSERT_EQ("221 ", ask(c, "HEAD <one@fix.test>").substr(0, 4)) << i;
    raw_block(c);
  }
  ASSERT_EQ("220 ", ask(c, "ARTICLE <big@fix.test>").substr(0, 4));
  raw_block(c);
  std::string r = ask(c, "BODY <one@fix.test>");
  EXPECT_EQ(0u, r.rfind("502 127.0.0.9 Daily limit exceeded ", 0)) << r;
  EXPECT_TRUE(c.closed());
}

// Replaces the first copy of text in any file below folder with the same bytes and one NUL in
// place of its first byte. True when one was changed.
bool poison_stored_text(const std::string &folder, const std::string &text) {
  for (const auto &e : std::filesystem::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    std::string bytes = zn_test::read_file(e.path().string());
    size_t at = bytes.find(text);
    if (at == std::string::npos) continue;
    std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((std::streamoff)at);
    f.put('\0');
    return (bool)f;
  }
  return false;
}

// A body whose stored bytes fail their checks is refused before a byte of the article goes out,
// never served short, and stays in the index: the store may read it whole once its file is
// mended. The damage is said once in news.err, with the article, however often it is asked for.
TEST_F(ReadSession, CorruptStoredBodyIsRefusedAndKeptInTheIndex) {
  ReadHome home;
  ASSERT_TRUE(home.fill());
  ASSERT_TRUE(poison_stored_text(home.file("spool"), "this body has no final line end"));
  ASSERT_TRUE(home.start()) << home.output();
  Client c;
  connect(&home, c);
  int num = home.articles[1].numbers[0];
  ask(c, "GROUP fix.read");
  for (const std::string &cmd : {"BODY " + n(num), "ARTICLE " + n(num), std::string("BODY <two@fix.test>")})
    EXPECT_EQ("430 Found NULL in data", ask(c, cmd)) << cmd;
  EXPECT_EQ("223 " + n(num) + " <two@fix.test> article retrieved - request head and body separately.",
            ask(c, "STAT " + n(num)));
  EXPECT_EQ("223 ", ask(c, "STAT " + n(num - 1)).substr(0, 4)) << "its neighbours stay";
  ask(c, "QUIT");
  ASSERT_TRUE(home.stop());
  std::string errors = zn_test::read_file(home.file("news.err"));
  const std::string said = "Damaged body of fix.read:" + n(num) + " refused (Found NULL in data)";
  size_t at = errors.find(said);
  EXPECT_NE(std::string::npos, at) << errors;
  EXPECT_EQ(std::string::npos, errors.find(said, at + 1)) << "said once: " << errors;
  EXPECT_NE(std::string::npos, errors.find("db: damaged item refused")) << errors;
  EXPECT_EQ(std::string::npos, home.log().find("Corrupt item deleted")) << home.log();
}

}  // namespace
