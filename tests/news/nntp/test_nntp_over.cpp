// The list, overview and header commands against the built server on a home filled through the
// item pipeline: overview lines and header values checked against the fixture, the range forms,
// the read list applied to articles named by message-id, NEWNEWS, and Python's nntplib reading
// the same through its own parsing (LIST OVERVIEW.FMT included).
#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/news/news_server_util.h"
#include "tests/news/nntp_test_util.h"
#include "tests/news/read_fixture.h"
#include "tests/news/tmux_util.h"
#include "tests/support/zn_test.h"

namespace {

using nntp_test::Client;
using zn_read_test::ReadHome;
using Lines = std::vector<std::string>;

std::vector<std::string> split(const std::string &text, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t end = text.find(sep, at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return out;
    at = end + 1;
  }
}

class NntpOver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new ReadHome;
    ASSERT_TRUE(home_->fill());
    ASSERT_TRUE(home_->start()) << home_->output();
  }
  static void TearDownTestSuite() {
    EXPECT_TRUE(home_->stop()) << home_->output();
    delete home_;
    home_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(c_.connect_to("127.0.0.1", home_->port));
    std::string g = c_.line_or_empty();
    ASSERT_EQ(0u, g.rfind("200 ", 0)) << g;
  }
  void TearDown() override { ask("QUIT"); }

  std::string ask(const std::string &cmd, Lines *lines = nullptr) {
    c_.send(cmd + "\r\n");
    std::string status = c_.line_or_empty();
    if (lines) {
      lines->clear();
      std::string l;
      while (c_.line(&l) && l != ".") lines->push_back(l);
      EXPECT_EQ(".", l) << cmd;
    }
    return status;
  }
  const zn_read_test::article &art(const char *mid) { return home_->by_mid(mid); }
  int num(const char *mid, size_t group = 0) { return art(mid).numbers.at(group); }
  std::string n(const char *mid, size_t group = 0) { return std::to_string(num(mid, group)); }
  // The overview line the fixture article is to have in its group-th group.
  std::string over_line(const char *mid, size_t group = 0) {
    const zn_read_test::article &a = art(mid);
    return n(mid, group) + "\t" + a.subject + "\t" + a.from + "\t" + a.date + "\t" + a.mid + "\t\t";
  }
  void enter(const char *group) {
    std::string r = ask(std::string("GROUP ") + group);
    ASSERT_EQ(0u, r.rfind("211 ", 0)) << r;
  }

  static ReadHome *home_;
  Client c_;
};
ReadHome *NntpOver::home_;

// Fields 0..5 of a line (number to References) and that it has all 9 fields ending in an Xref.
void expect_over(const std::string &line, const std::string &head_fields, const std::string &group, int number) {
  std::vector<std::string> f = split(line, '\t');
  ASSERT_EQ(9u, f.size()) << line;
  EXPECT_EQ(0u, line.rfind(head_fields, 0)) << line;
  EXPECT_GT(std::stoi(f[6]), 0) << "Bytes: " << line;
  EXPECT_EQ(0u, f[8].rfind("Xref: ", 0)) << line;
  EXPECT_NE(std::string::npos, f[8].find(" " + group + ":" + std::to_string(number))) << line;
}

TEST_F(NntpOver, XoverRangeForms) {
  enter("fix.read");
  const char *mids[] = {"<one@fix.test>", "<two@fix.test>", "<three@fix.test>"};
  Lines got;
  EXPECT_EQ("224 overview information follows", ask("XOVER " + n(mids[0]) + "-" + n(mids[2]), &got));
  ASSERT_EQ(3u, got.size());
  for (int i = 0; i < 3; i++) expect_over(got[(size_t)i], over_line(mids[i]), "fix.read", num(mids[i]));

  struct Case {
    std::string range;
    std::vector<int> numbers;
  } cases[] = {
      {"1-", {num(mids[0]), num(mids[1]), num(mids[2])}},             // raised to the low mark
      {n(mids[1]) + "-", {num(mids[1]), num(mids[2])}},
      {n(mids[1]) + "-999999999999", {num(mids[1]), num(mids[2])}},  // held to the high mark
      {n(mids[1]), {num(mids[1])}},
      {"", {num(mids[0])}},                                           // GROUP left the article at low
      {n(mids[2]) + "-" + n(mids[0]), {}},
      {"999999", {}},
      {"2147483647", {}},                                             // the largest number there is
      {"2147483646-2147483647", {}},
      {"<three@fix.test>", {num(mids[2])}},
  };
  for (const Case &k : cases) {
    EXPECT_EQ("224 overview information follows", ask("XOVER " + k.range, &got)) << k.range;
    std::vector<int> numbers;
    for (const std::string &l : got) numbers.push_back(std::stoi(l));
    EXPECT_EQ(k.numbers, numbers) << k.range;
  }
  EXPECT_EQ("221 headers follow", ask("XHDR Subject 2147483647", &got));
  EXPECT_TRUE(got.empty());
  EXPECT_EQ("224 overview information follows", ask("TESTING 2147483647", &got));
  EXPECT_TRUE(got.empty());
}

TEST_F(NntpOver, MessageIdRangeNamesTheArticleInTheGroupTheHistoryGives) {
  enter("fix.other");
  Lines got;
  ask("XOVER <one@fix.test>", &got);
  ASSERT_EQ(1u, got.size());
  expect_over(got[0], over_line("<one@fix.test>"), "fix.read", num("<one@fix.test>"));
  // The id became the current article.
  EXPECT_EQ(0u, ask("STAT").rfind("223 " + n("<one@fix.test>") + " ", 0));
}

TEST_F(NntpOver, RefusalsOfRangesAndHeaders) {
  enter("fix.read");
  struct Case {
    std::string cmd;
    std::string reply;
  } cases[] = {
      {"XOVER <none@fix.test>", "430 no such article found <none@fix.test>"},
      {"XHDR Subject <none@fix.test>", "430 no such article found <none@fix.test>"},
      {"XPAT Subject <none@fix.test> *", "430 no such article found <none@fix.test>"},
      {"XOFIND <none@fix.test> word", "430 no such article found <none@fix.test>"},
      // An article of a group the reader may not read is as unknown.
      {"XOVER <secret@fix.test>", "430 no such article found <secret@fix.test>"},
      {"XHDR Subject <secret@fix.test>", "430 no such article found <secret@fix.test>"},
      {"XPAT Subject <secret@fix.test> *", "430 no such article found <secret@fix.test>"},
  };
  for (const Case &k : cases) EXPECT_EQ(k.reply, ask(k.cmd)) << k.cmd;
}

TEST_F(NntpOver, XofindKeepsLinesWithAnyWord) {
  enter("fix.read");
  Lines got;
  EXPECT_EQ("224 overview information follows", ask("XOFIND 1- CROSSPOSTED first", &got));
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(num("<one@fix.test>"), std::stoi(got[0]));
  EXPECT_EQ(num("<three@fix.test>"), std::stoi(got[1]));
  // "+" stands for a blank inside a word.
  ask("OFIND 1- final+line", &got);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(num("<two@fix.test>"), std::stoi(got[0]));
  ask("XOFIND 1- nowhere", &got);
  EXPECT_TRUE(got.empty());
}

TEST_F(NntpOver, XhdrFromTheOverviewAndFromTheHead) {
  enter("fix.read");
  std::string range = "1-";
  Lines subject, lower, path, by_id;
  EXPECT_EQ("221 headers follow", ask("XHDR Subject: " + range, &subject));
  ask("XHDR subject " + range, &lower);
  EXPECT_EQ(subject, lower);
  EXPECT_EQ((Lines{n("<one@fix.test>") + " First fixture article", n("<two@fix.test>") + " No final line end",
                   n("<three@fix.test>") + " Crossposted article"}),
            subject);
  // Not an overview field: read from the stored head.
  ask("XHDR Newsgroups " + range, &path);
  EXPECT_EQ((Lines{n("<one@fix.test>") + " fix.read", n("<two@fix.test>") + " fix.read",
                   n("<three@fix.test>") + " fix.read,fix.other"}),
            path);
  ask("XHDR Message-ID <two@fix.test>", &by_id);
  EXPECT_EQ((Lines{n("<two@fix.test>") + " <two@fix.test>"}), by_id);
  Lines none;
  ask("XHDR X-Not-There " + range, &none);
  EXPECT_TRUE(none.empty());
}

TEST_F(NntpOver, XpatMatchesCaseSensitively) {
  enter("fix.read");
  struct Case {
    std::string cmd;
    Lines lines;
  } cases[] = {
      {"XPAT Subject 1- *fixture*", {n("<one@fix.test>") + " First fixture article"}},
      {"XPAT Subject 1- *FIXTURE*", {}},
      {"XPAT Subject 1- No* Cross*",
       {n("<two@fix.test>") + " No final line end", n("<three@fix.test>") + " Crossposted article"}},
      {"XPAT From 1- *bob*", {n("<two@fix.test>") + " Bob <bob@fix.test>"}},
      {"XPAT Newsgroups 1- *other*", {n("<three@fix.test>") + " fix.read,fix.other"}},
  };
  for (const Case &k : cases) {
    Lines got;
    EXPECT_EQ("221 matching headers follow", ask(k.cmd, &got)) << k.cmd;
    EXPECT_EQ(k.lines, got) << k.cmd;
  }
}

TEST_F(NntpOver, TestingListsTheRangeLikeXover) {
  enter("fix.read");
  Lines over, testing;
  ask("XOVER 1-", &over);
  EXPECT_EQ("224 overview information follows", ask("TESTING 1-", &testing));
  EXPECT_EQ(over, testing);
}

TEST_F(NntpOver, NewnewsListsOnlyReadableArticles) {
  Lines got;
  std::string status = ask("NEWNEWS fix.* 19990101 000000 GMT", &got);
  EXPECT_EQ(0u, status.rfind("230 list of newsarticles created after 915148800 ", 0)) << status;
  // Each once, in the order they came in, as a puller asks for each; the one in a group the
  // reader may not read is left out. The history's extra ids for the first article are there too.
  Lines want{"<one@fix.test>", "<two@fix.test>", "<three@fix.test>", "<big@fix.test>"};
  for (const std::string &ghost : zn_read_test::mismatched_ids()) want.push_back(ghost);
  EXPECT_EQ(want, got);
  ask("NEWNEWS fix.other 19990101 000000 GMT", &got);
  EXPECT_EQ((Lines{"<three@fix.test>"}), got);
  ask("NEWNEWS fix.secret 19990101 000000 GMT", &got);
  EXPECT_TRUE(got.empty());
  ask("NEWNEWS * 20300101 000000 GMT", &got);
  EXPECT_TRUE(got.empty());
  // Past the 32-bit seconds: still later than every article, not wrapped round to before 1970.
  status = ask("NEWNEWS * 20390101 000000 GMT", &got);
  EXPECT_EQ(0u, status.rfind("230 list of newsarticles created after 2177452800 ", 0)) << status;
  EXPECT_TRUE(got.empty());
}

// A client that asks again from the server's time of its last look must get what arrived in
// that very second.
TEST_F(NntpOver, NewnewsTakesTheArticlesOfTheSecondAsked) {
  Lines got;
  ask("NEWNEWS * 19990101 000000 GMT", &got);  // the history log is written out for the reader
  std::string dat = zn_test::read_file(home_->file("hist/hist.dat"));
  size_t at = dat.find("<two@fix.test>\t");
  ASSERT_NE(std::string::npos, at) << dat.substr(0, 400);
  time_t arrived = (time_t)atoll(dat.c_str() + at + strlen("<two@fix.test>\t"));
  ASSERT_GT(arrived, 0);
  struct tm tm;
  gmtime_r(&arrived, &tm);
  char when[32];
  strftime(when, sizeof when, "%Y%m%d %H%M%S", &tm);
  ask(std::string("NEWNEWS fix.* ") + when + " GMT", &got);
  EXPECT_NE(got.end(), std::find(got.begin(), got.end(), "<two@fix.test>")) << when;
}

// Python's nntplib against the server: its own parsing of every reply, OVERVIEW.FMT included.
TEST_F(NntpOver, NntplibReadsListsAndOverview) {
  std::string expect;
  for (const zn_read_test::article &a : home_->articles) {
    if (a.groups[0] != "fix.read") continue;
    expect += a.mid + "|" + a.subject + "|" + a.from + "|" + std::to_string(a.numbers[0]) + ";";
  }
  std::string readable, ids;
  for (const std::string &g : zn_read_test::fixture_groups())
    if (g != "fix.secret") readable += (readable.empty() ? "" : ",") + g;
  for (const zn_read_test::article &a : home_->articles)
    if (a.groups[0] != "fix.secret") ids += (ids.empty() ? "" : ",") + a.mid;
  for (const std::string &ghost : zn_read_test::mismatched_ids()) ids += "," + ghost;
  std::string out_file = home_->file("list_nntplib.out");
  int rc = zn_news_test::run_program({"python3", "-W", "ignore", std::string(ZN_SOURCE_DIR) + "/tests/news/py/list_nntplib.py",
                                      std::to_string(home_->port), expect, readable, ids},
                                     out_file);
  std::string out = zn_test::read_file(out_file);
  EXPECT_EQ(0, rc) << out;
  EXPECT_NE(std::string::npos, out.find("nntplib: all checks passed")) << out;
}

// slrn under tmux lists the group's articles from the same overview lines: each subject with
// its author's name.
TEST_F(NntpOver, SlrnListsTheOverview) {
  zn_test::TempDir dir;
  ASSERT_TRUE(zn_test::write_file(dir.file(".slrnrc"), "set hostname \"fix.test\"\nset username \"reader\"\n"
                                                       "set realname \"Reader\"\n"));
  ASSERT_TRUE(zn_test::write_file(dir.file("newsrc"), "fix.read:\n"));
  zn_tmux::Session tmux(dir.path());
  ASSERT_TRUE(tmux.start("cd " + zn_tmux::shell_quoted(dir.path()) + " && env HOME=" + zn_tmux::shell_quoted(dir.path()) +
                         " TERM=xterm slrn --nntp -h 127.0.0.1 -p " + std::to_string(home_->port) + " -f " +
                         zn_tmux::shell_quoted(dir.file("newsrc")) + " -n -k -C-"));
  std::string screen;
  ASSERT_TRUE(tmux.wait_for({"fix.read"}, &screen)) << screen;
  tmux.keys("Enter");
  std::vector<std::string> want;
  for (const zn_read_test::article &a : home_->articles) {
    if (a.groups[0] != "fix.read") continue;
    want.push_back(a.subject);
    want.push_back(a.from.substr(0, a.from.find(' ')));  // the name before the address
  }
  bool shown = zn_test::wait_until([&] {
    screen = tmux.screen();
    for (const std::string &w : want)
      if (screen.find(w) == std::string::npos) return false;
    return true;
  }, std::chrono::seconds(30));
  EXPECT_TRUE(shown) << screen;
  tmux.keys("q");
  tmux.keys("q");
  tmux.keys("y");
}

// A second home whose server limits XOVER and XHDR to the last numbers of a range.
TEST(NntpOverLimits, XoverMaxKeepsTheLastNumbersOfARange) {
  ReadHome home;
  ASSERT_TRUE(home.fill());
  ASSERT_TRUE(home.start("\tg_xover_max 1\n")) << home.output();
  Client c;
  ASSERT_TRUE(c.connect_to("127.0.0.1", home.port));
  c.line_or_empty();
  c.send("GROUP fix.read\r\n");
  ASSERT_EQ(0u, c.line_or_empty().rfind("211 ", 0));
  int two = home.by_mid("<two@fix.test>").numbers[0];
  int three = home.by_mid("<three@fix.test>").numbers[0];
  for (const char *cmd : {"XOVER 1-", "XHDR Subject 1-"}) {
    c.send(std::string(cmd) + "\r\n");
    c.line_or_empty();
    std::vector<int> numbers;
    for (std::string l; c.line(&l) && l != ".";) numbers.push_back(std::stoi(l));
    EXPECT_EQ((std::vector<int>{two, three}), numbers) << cmd;
  }
  // XPAT walks the whole range.
  c.send("XPAT Subject 1- *\r\n");
  c.line_or_empty();
  int lines = 0;
  for (std::string l; c.line(&l) && l != ".";) lines++;
  EXPECT_EQ(3, lines);
  c.send("QUIT\r\n");
  c.line_or_empty();
  EXPECT_TRUE(home.stop());
  std::string log = home.log();
  EXPECT_NE(std::string::npos, log.find("xover range throttled to " + std::to_string(two) + "-" + std::to_string(three)))
      << log;
  EXPECT_NE(std::string::npos, log.find("xhdr range throttled to ")) << log;
}

}  // namespace
