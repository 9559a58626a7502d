// XOSEARCH over a session on a real store whose subject index holds the stored articles: the
// counts line, ranked overview lines with their score and group, the range, the options, the
// read rights and results whose overview line is gone.
#include <thread>

#include "news/store/fts.h"
#include "news/store/xover.h"
#include "tests/news/item_test_util.h"
#include "tests/news/nntp_test_util.h"

namespace {

using nntp_test::Client;

class Xosearch : public zn_item_test::StoreFixture {
 protected:
  void SetUp() override {
    zn_item_test::StoreFixture::SetUp();
    nntp_plug_install();
    reconfigure("\tg_fts_all true\nvdomain address=127.0.0.1 name=news.test\n"
                "\tusergroup name=notloggedin ip=127.0.0.1 groups=\"*,!hidden.*\"\n");
    xover_init((dir_.path() + "/xover").c_str());
    fts_reset();
    open_gid_ = make_group("pics.open");
    hidden_gid_ = make_group("hidden.pics");
    ASSERT_EQ(1, tcp_listen(&listener_, 0, "127.0.0.1", 1));
    ASSERT_EQ(1, tcp_getmyport(listener_, &port_));
  }
  void TearDown() override {
    for (std::thread &t : threads_) t.join();
    tcp_free(&listener_);
    fts_reset();
    xover_close();
    zn_item_test::StoreFixture::TearDown();
  }
  // Stores an article (the pipeline indexes its subject); its number.
  int store(const std::string &group, const std::string &subject) {
    static int n = 0;
    std::string mid = std::string("<s") + std::to_string(n++) + "@t>";
    zn_item_test::outcome o = zn_item_test::feed("Path: p\r\nFrom: a@b.test\r\nNewsgroups: " + group +
                                                 "\r\nSubject: " + subject + "\r\nMessage-ID: " + mid +
                                                 "\r\n\r\nbody\r\n");
    EXPECT_FALSE(o.failed) << o.error;
    return o.groups.number[0];
  }
  void session(Client &c) {
    ASSERT_TRUE(c.connect_to("127.0.0.1", port_));
    tcp_channel *ch = nullptr;
    ASSERT_EQ(1, tcp_accept(listener_, &ch));
    mlink *m = nullptr;
    ASSERT_EQ(1, mlink_new(&m));
    m->link = ch;
    threads_.emplace_back([m] { news_link(m); });
    std::string l;
    ASSERT_TRUE(c.line(&l));
  }
  // The reply's first line into *status and its other lines up to the dot line.
  std::vector<std::string> search(Client &c, const std::string &line, std::string *status) {
    c.send(line + "\r\n");
    *status = c.line_or_empty();
    std::vector<std::string> out;
    if (status->rfind("229 ", 0) != 0) return out;
    for (std::string l; c.line(&l) && l != ".";) out.push_back(l);
    return out;
  }
  // Whether this build makes overview lines of stored articles.
  bool overview_lines(int gid, int number) {
    char line[4000];
    int len = 0;
    return xover_get(gid, number, line, (int)sizeof line, &len) == 1;
  }
  void quit(Client &c) {
    c.send("QUIT\r\n");
    c.closed();
  }
  int open_gid_ = -1, hidden_gid_ = -1;
  tcp_channel *listener_ = nullptr;
  int port_ = 0;
  std::vector<std::thread> threads_;
};

TEST_F(Xosearch, RankedLinesWithScoreAndGroup) {
  int a = store("pics.open", "sunset beach holiday.jpg");
  int b = store("pics.open", "beach volleyball.jpg");
  store("hidden.pics", "beach hidden.jpg");
  if (!overview_lines(open_gid_, a)) GTEST_SKIP() << "this build makes no overview lines yet";
  Client c;
  session(c);
  std::string status;
  std::vector<std::string> lines = search(c, "XOSEARCH 1- beach+holiday", &status);
  // The phrase washes into "beach_holiday beach holiday": no joined word, "beach" three times,
  // "holiday" once.
  EXPECT_EQ("229 Matches: 4, Individuals: 0 3 1", status);
  ASSERT_EQ(2u, lines.size()) << "the hidden group is left out";
  // Both words and the exact phrase: the first article ranks first.
  EXPECT_EQ(0u, lines[0].find(std::to_string(a) + "\tsunset beach holiday.jpg\t"));
  EXPECT_NE(std::string::npos, lines[0].find(std::string("\tfts_score: 22.00\tfts_group: pics.open:") + std::to_string(a) + "\t"))
      << lines[0];
  EXPECT_NE(std::string::npos, lines[1].find(std::string("\tfts_group: pics.open:") + std::to_string(b) + "\t")) << lines[1];
  // A range picks results by their place.
  lines = search(c, "XOSEARCH 2-2 beach", &status);
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("fts_group: pics.open:"));
  quit(c);
}

TEST_F(Xosearch, UnknownOptionIsLoggedAndTheSearchRuns) {
  int n = store("pics.open", "mountain view.jpg");
  bool lines_made = overview_lines(open_gid_, n);
  Client c;
  session(c);
  std::string status;
  std::vector<std::string> lines = search(c, "XOSEARCH 1- mountain groups=x colour=red", &status);
  EXPECT_EQ("229 Matches: 1, Individuals: 1", status);
  EXPECT_EQ(lines_made ? 1u : 0u, lines.size());
  quit(c);
  EXPECT_NE(std::string::npos, log().find("Invalid search option (colour=red)"));
}

TEST_F(Xosearch, ResultWithoutAnOverviewLineIsCounted) {
  int n = store("pics.open", "river boat.jpg");
  bool lines_made = overview_lines(open_gid_, n);
  fts_add(open_gid_, 999999, "river ghost.jpg", (int)time(nullptr));
  store("hidden.pics", "river secret.jpg");  // outside the read list: neither sent nor counted
  Client c;
  session(c);
  std::string status;
  std::vector<std::string> lines = search(c, "XOSEARCH 1- river", &status);
  EXPECT_EQ("229 Matches: 3, Individuals: 3", status);
  EXPECT_EQ(lines_made ? 1u : 0u, lines.size());
  // Places near the largest number: none of the results.
  for (const char *range : {"2147483600-", "2147483647", "2147483647-2147483647"}) {
    lines = search(c, std::string("XOSEARCH ") + range + " river", &status);
    EXPECT_EQ("229 Matches: 3, Individuals: 3", status) << range;
    EXPECT_TRUE(lines.empty()) << range;
  }
  quit(c);
  EXPECT_NE(std::string::npos, log().find(lines_made ? "couldn't find 1" : "couldn't find 2"));
}

TEST_F(Xosearch, NeedsWhatReadingNeeds) {
  reconfigure("\tg_fts_all true\nvdomain address=127.0.0.1 name=news.test\n");
  store("pics.open", "forest path.jpg");
  Client c;
  session(c);
  std::string status;
  search(c, "XOSEARCH 1- forest", &status);
  EXPECT_EQ(0u, status.rfind("480 ", 0)) << status;
  quit(c);
}

}  // namespace
