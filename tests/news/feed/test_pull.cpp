// The pull on a real store against a scripted upstream on loopback: the thread rule, where a
// fetch starts and the status rows as tables; positions files; the opening dialogue (greetings,
// a dead host in the rotation, the password kept out of the logs); group lists; fetching with
// odd overview lines, wrong article numbers, a broken link mid-batch, refusals of the session,
// a store that cannot write (also in overview mode), short GROUP replies, renumbering and an
// oversized article; the range rule.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "news/feed/pull.h"
#include "news/feed/pull_int.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "news/store/index.h"
#include "tests/news/feed_test_util.h"
#include "tests/news/inn_test_util.h"
#include "tests/news/pull_test_util.h"

namespace {

using zn_pull_test::article_reply;
using zn_pull_test::over_line;
using zn_pull_test::Upstream;

// ---- Tables ----

TEST(PullRules, ThreadRule) {
  struct row {
    int connections, pending, at_least_one, urgent, want;
  } rows[] = {
      {1, 5, 0, 0, 1}, {2, 5, 0, 0, 1}, {3, 5, 0, 0, 1}, {3, 5, 0, 1, 2}, {4, 5, 0, 0, 1}, {4, 5, 0, 1, 3},
      {6, 5, 0, 0, 2}, {6, 1, 0, 0, 1}, {6, 0, 0, 0, 0}, {6, 0, 1, 0, 1}, {1, 0, 1, 1, 1},
  };
  for (const row &r : rows)
    EXPECT_EQ(r.want, pull_thread_want(r.connections, r.pending, r.at_least_one, r.urgent))
        << "connections=" << r.connections << " pending=" << r.pending << " at_least_one=" << r.at_least_one
        << " urgent=" << r.urgent;
}

TEST(PullRules, FetchStart) {
  struct row {
    int upto, low, high, last, pct, manual, maxget;
    int from, to, reset;
  } rows[] = {
      {0, 1000, 5000, 100, 0, 0, 0, 4900, 5000, 0},   // last as a count
      {0, 1000, 5000, 10, 1, 0, 0, 4600, 5000, 0},    // last as a percentage
      {0, 1000, 5000, 0, 0, 0, 0, 1000, 5000, 0},     // from the low mark
      {9000, 1000, 5000, 0, 0, 0, 0, 4500, 5000, 1},  // renumbered: the last 501, position reset
      {9000, 1000, 5000, 0, 0, 1, 0, 4500, 5000, 0},  // the same, position kept
      {5000, 1000, 5000, 0, 0, 0, 0, 5001, 5000, 0},  // nothing new
      {4000, 1000, 5000, 0, 0, 0, 20, 4001, 4021, 0}, // maxget
      {0, 0, 0, 0, 0, 0, 0, 1, 0, 0},                 // an empty upstream group
  };
  for (const row &r : rows) {
    int to = -1, reset = -1;
    EXPECT_EQ(r.from, pull_fetch_range(r.upto, r.low, r.high, r.last, r.pct, r.manual, r.maxget, &to, &reset))
        << "upto=" << r.upto << " last=" << r.last;
    EXPECT_EQ(r.to, to) << "upto=" << r.upto;
    EXPECT_EQ(r.reset, reset) << "upto=" << r.upto;
  }
}

TEST(PullRules, GroupRepliesAndXbodyValues) {
  int count = -1, low = -1, high = -1;
  EXPECT_EQ(1, pull_decode("211 3 1 3 alt.test", &count, &low, &high));
  EXPECT_EQ(3, count);
  EXPECT_EQ(1, low);
  EXPECT_EQ(3, high);
  for (const char *bad : {"211 5", "211", "211 x 1 3 g", "211 3 -1 3 g", ""}) {
    count = low = high = 7;
    EXPECT_EQ(0, pull_decode(bad, &count, &low, &high)) << bad;
    EXPECT_EQ(7, count) << bad;
  }
  char host[PULL_TEXT_SIZE], group[PULL_TEXT_SIZE];
  int number = 0;
  EXPECT_EQ(1, pull_xbody_parse("up.test:119,b.test alt.test 42\r\n", host, group, &number));
  EXPECT_STREQ("up.test:119,b.test", host);
  EXPECT_STREQ("alt.test", group);
  EXPECT_EQ(42, number);
  EXPECT_EQ(0, pull_xbody_parse("up.test alt.test", host, group, &number));
}

// ---- On a store ----

class Pull : public zn_feed_test::FeedTest {
 protected:
  void SetUp() override {
    FeedTest::SetUp();
    folder_ = dir_.path() + "/work";
  }
  void TearDown() override {
    pull_release_all();
    pull_upto_close();
    FeedTest::TearDown();
  }
  // Loads the sites of these lines; the first in list order, with a reference.
  pull_site *sites(const std::string &lines, const std::string &extra = "") {
    reconfigure(lines + extra);
    pull_init(folder_.c_str());
    return pull_site_at(0);
  }
  std::string site_log(pull_site *s) {
    pull_log_flush();
    char path[PULL_TEXT_SIZE];
    return zn_test::read_file(pull_log_path(s, path));
  }
  std::string folder_;
};

TEST_F(Pull, PositionsFile) {
  pull_init(folder_.c_str());
  EXPECT_EQ(0, pull_upto_get(3, 1000));
  EXPECT_EQ(1, pull_upto_set(3, 1000, 0x01020304));
  EXPECT_EQ(0x01020304, pull_upto_get(3, 1000));
  EXPECT_EQ(0, pull_upto_get(3, 2000)) << "past the end of the file";
  std::string file = zn_test::read_file(folder_ + "/upto_3.dat");
  ASSERT_EQ(4004u, file.size());
  EXPECT_EQ(std::string("\x04\x03\x02\x01", 4), file.substr(4000));
  EXPECT_EQ(std::string(4000, '\0'), file.substr(0, 4000));
  // Ids from 100 on have no positions.
  EXPECT_EQ(0, pull_upto_set(100, 5, 9));
  EXPECT_EQ(0, pull_upto_get(100, 5));
  EXPECT_EQ(0, pull_upto_get(-1, 5));
  // Written straight through: a second reader of the file sees it at once.
  pull_upto_set(3, 1, 77);
  EXPECT_EQ(77, (int)(unsigned char)zn_test::read_file(folder_ + "/upto_3.dat")[4]);
}

TEST_F(Pull, SitesKeepConfigurationOrderIdsAndDefaults) {
  pull_site *first = sites(
      "\tg_pull host=a.test\n"
      "\tg_pull host=b.test connections=6 maxbody=10k last=5% fetch_time=3 expire=TRUE bodyonly=true xover=true "
      "user=u pass=p name=bee groups=alt.*\n");
  ASSERT_NE(nullptr, first);
  // The list runs last value first; ids follow the values.
  EXPECT_STREQ("b.test", first->hosts);
  EXPECT_EQ(1, first->id);
  EXPECT_EQ(6, first->connections);
  EXPECT_EQ(10240, first->maxbody);
  EXPECT_EQ(5, first->last);
  EXPECT_EQ(1, first->last_pct);
  EXPECT_EQ(3, first->fetch_time);
  EXPECT_EQ(1, first->expire);
  EXPECT_EQ(1, first->bodyonly);
  EXPECT_EQ(1, first->xover);
  EXPECT_STREQ("bee", first->name);
  pull_site *second = pull_site_at(1);
  ASSERT_NE(nullptr, second);
  EXPECT_STREQ("a.test", second->hosts);
  EXPECT_EQ(0, second->id);
  EXPECT_EQ(4, second->connections);
  EXPECT_EQ(5000, second->maxbody);
  EXPECT_EQ(0, second->expire);
  EXPECT_EQ(2, pull_site_count());
  EXPECT_EQ(nullptr, pull_site_at(2));
  // Found by host, by name, or by the host list as patterns.
  for (const char *name : {"b.test", "bee"}) {
    pull_site *s = pull_find_pull(name);
    EXPECT_EQ(first, s) << name;
    pull_site_release(s);
  }
  EXPECT_EQ(nullptr, pull_find_pull("c.test"));
  char host[PULL_TEXT_SIZE];
  EXPECT_EQ(1, pull_site_host_for("alt.test", 0, host));
  EXPECT_STREQ("b.test", host);
  EXPECT_EQ(0, pull_site_host_for("comp.lang.c", 0, host)) << "outside b.test's groups";
  EXPECT_EQ(1, pull_site_host_for("comp.lang.c", 1, host));
  pull_site_release(first);
  pull_site_release(second);
}

TEST_F(Pull, StatusRows) {
  Upstream up([](const std::string &) { return "200 ok"; });
  pull_site *s = sites("\tg_pull host=" + up.host() + "\n");
  char text[PULL_TEXT_SIZE], failure[PULL_TEXT_SIZE] = "";
  int id = -1;
  ASSERT_EQ(1, pull_status(0, text, &id));
  EXPECT_EQ(0, id);
  EXPECT_EQ(0u, std::string(text).rfind("Pull " + up.host() + " pend=0 th=0 nlinks=0 nopen=0 nbusy=0 ndup=0 nok=0 in=", 0))
      << text;
  EXPECT_EQ(0, pull_status(1, text, &id));
  pull_link *l = pull_get_link(s, 0, failure);
  ASSERT_NE(nullptr, l) << failure;
  ASSERT_EQ(1, pull_status(0, text, &id));
  EXPECT_NE(std::string::npos, std::string(text).find("nlinks=1 nopen=1 nbusy=1")) << text;
  EXPECT_NE(std::string::npos, std::string(text).find("Info: Opened ok g=")) << text;
  ASSERT_EQ(1, pull_status(1, text, &id));
  EXPECT_EQ(0u, std::string(text).rfind("  :0 Busy 0 () wrote(MODE ZARVONEWS) read(mode zarvonews 200 ok)\r\n nref=2", 0))
      << text;
  pull_free_link(s, l);
  ASSERT_EQ(1, pull_status(1, text, &id));
  EXPECT_NE(std::string::npos, std::string(text).find(" Idle ")) << text;
  EXPECT_EQ(1, pull_status_line(0, text));
  EXPECT_EQ(0u, std::string(text).rfind("Pull " + up.host() + " pend=0 th=0 nlinks=1 nopen=1 nbusy=0", 0)) << text;
  EXPECT_STREQ("Pull Actual transfer 0.000000mb, Virtual transfer 0.000000mb saving  0%", pull_stats(text));
  pull_site_release(s);
}

TEST_F(Pull, Greetings) {
  struct row {
    const char *greeting;
    bool ready;
  } rows[] = {{"200 ready", true}, {"201 no posting", true}, {"205 go away", false}, {"400 busy", false},
              {"502 no access", false}};
  for (const row &r : rows) {
    // MODE READER and MODE ZARVONEWS refused: the link is still ready.
    Upstream up([](const std::string &cmd) { return cmd.rfind("MODE", 0) == 0 ? "500 what?" : "200 ok"; }, r.greeting);
    pull_site *s = sites("\tg_pull host=" + up.host() + "\n");
    char failure[PULL_TEXT_SIZE] = "";
    pull_link *l = pull_get_link(s, 0, failure);
    EXPECT_EQ(r.ready, l != nullptr) << r.greeting << " " << failure;
    if (l) {
      EXPECT_EQ(2u, up.count_of("MODE "));
      pull_free_link(s, l);
    } else {
      EXPECT_NE(std::string::npos, std::string(failure).find("Open welcome failed")) << failure;
    }
    pull_site_release(s);
    pull_release_all();
  }
}

TEST_F(Pull, PasswordStaysOutOfTheLogs) {
  Upstream up([](const std::string &cmd) {
    if (cmd.rfind("AUTHINFO USER", 0) == 0) return std::string("381 more");
    if (cmd.rfind("AUTHINFO PASS", 0) == 0) return std::string(cmd == "AUTHINFO PASS sekrit99" ? "281 ok" : "481 no");
    return std::string("200 ok");
  });
  pull_site *s = sites("\tg_pull host=" + up.host() + " user=joe pass=sekrit99\n");
  char failure[PULL_TEXT_SIZE] = "";
  pull_link *l = pull_get_link(s, 0, failure);
  ASSERT_NE(nullptr, l) << failure;
  EXPECT_STRNE("AUTHINFO PASS sekrit99", l->last_command);
  pull_free_link(s, l);
  std::string slog = site_log(s);
  EXPECT_NE(std::string::npos, slog.find("(authinfo pass ****)")) << slog;
  EXPECT_EQ(std::string::npos, slog.find("sekrit99"));
  EXPECT_EQ(std::string::npos, log().find("sekrit99"));
  pull_site_release(s);
}

TEST_F(Pull, DeadHostInTheRotation) {
  Upstream up([](const std::string &) { return "200 ok"; });
  int dead = zn_inn_test::free_port();
  std::string dead_host = "127.0.0.1:" + std::to_string(dead);
  pull_site *s = sites("\tg_pull host=" + dead_host + "," + up.host() + "\n");
  char failure[PULL_TEXT_SIZE] = "";
  pull_link *l = pull_get_link(s, 0, failure);
  ASSERT_NE(nullptr, l) << failure;
  // Every open succeeds, whichever entry it starts at; successive opens start one further on.
  for (int i = 0; i < 4; i++) EXPECT_EQ(1, link_open(l)) << i;
  pull_free_link(s, l);
  EXPECT_EQ(5, up.connections());
  std::string slog = site_log(s);
  size_t fails = 0;
  for (size_t at = 0; (at = slog.find("tcp_open(" + dead_host + ") failed", at)) != std::string::npos; at++) fails++;
  EXPECT_GE(fails, 2u);
  EXPECT_LE(fails, 3u);
  pull_site_release(s);
}

TEST_F(Pull, GroupListAfterRefusedListActive) {
  Upstream up([](const std::string &cmd) -> std::string {
    if (cmd.rfind("LIST ACTIVE", 0) == 0) return "501 no patterns here";
    if (cmd == "LIST")
      return "215 list\r\nnew.mod 120 100 m\r\nnew.plain 7 3 y\r\nnew.short\r\nnew.bad*name 5 1 y\r\n"
             "alt.test 99 50 y\r\nother.group 5 1 y\r\n.";
    return "200 ok";
  });
  pull_site *s = sites("\tg_pull host=" + up.host() + " groups=new.*,alt.*\n");
  char failure[PULL_TEXT_SIZE] = "";
  int alt_low = 0, alt_high = 0, alt_count = 0;
  group_range(group_find("alt.test"), &alt_low, &alt_high, &alt_count);
  ASSERT_EQ(1, pull_get_active(s, failure)) << failure;
  EXPECT_EQ(1u, up.count_of("LIST ACTIVE new.*,alt.*"));
  std::vector<std::string> sent = up.commands();
  EXPECT_EQ(1, std::count(sent.begin(), sent.end(), std::string("LIST")));
  int gid = group_find("new.mod");
  ASSERT_GE(gid, 0);
  EXPECT_EQ(1, group_is_moderated(gid));
  int low = 0, high = 0, count = 0;
  group_range(gid, &low, &high, &count);
  EXPECT_EQ(101, low);
  EXPECT_EQ(100, high);
  EXPECT_EQ(0, group_is_moderated(group_find("new.plain")));
  EXPECT_GE(group_find("new.short"), 0);
  EXPECT_LT(group_find("new.bad*name"), 0) << "upstream names are checked";
  EXPECT_LT(group_find("other.group"), 0) << "outside the site's groups";
  int l2 = 0, h2 = 0, c2 = 0;
  group_range(group_find("alt.test"), &l2, &h2, &c2);
  EXPECT_EQ(alt_low, l2) << "an existing group is left as it is";
  EXPECT_NE(std::string::npos, site_log(s).find("created 3 of 6 groups listed"));
  pull_site_release(s);
}

// A site's group list names a group that a peer's link is making at the same moment, for its
// first articles: the list's water marks are for a group without articles, and must not reset
// the marks of one that has numbered some (the next article would get a number again). The site
// takes a long list of patterns, as many do, which keeps its check of each name busy a while.
TEST_F(Pull, GroupListRacingALinkMakingTheGroupKeepsItsNumbers) {
  std::string patterns;
  for (int i = 0; i < 1500; i++) patterns += "other.h" + std::to_string(i) + ".*,";
  patterns += "race.*";
  const std::string file = dir_.path() + "/site_groups";
  zn_test::write_file(file, patterns);
  pull_site *s = sites("\tg_pull host=127.0.0.1:9 groups=" + file + "\n");
  enum { ROUNDS = 200 };
  int reused = 0, numbered_first = 0;
  for (int round = 0; round < ROUNDS; round++) {
    const std::string name = "race.made." + std::to_string(round);
    int given = zn_store_test::beside_a_link_making(name, [&] { pull_create_groups(s, (name + " 5 1 y").c_str()); });
    int gid = group_find(name.c_str());
    ASSERT_GE(gid, 0);
    int next = group_next_number(gid, 1);
    if (given < 10) numbered_first++;
    if (next <= given) reused++;
  }
  EXPECT_EQ(0, reused) << "rounds where the link's number was given again (the list came first in "
                       << numbered_first << " of " << ROUNDS << ")";
  pull_site_release(s);
}

// An upstream group alt.test of five numbers: a plain article, a six-field overview line, an
// odd number, a large article (a head), and an article over g_msg_max.
class PullFetch : public Pull {
 protected:
  std::string reply(const std::string &cmd) {
    if (cmd.rfind("GROUP", 0) == 0) return group_reply;
    if (cmd.rfind("XOVER", 0) == 0) {
      int from = 0, to = 0;
      sscanf(cmd.c_str(), "XOVER %d-%d", &from, &to);
      std::string out = "224 overview";
      for (int n = from; n <= to && n <= 5; n++) {
        if (n == 2)
          out += "\r\n2\tsix\tfields\tonly\t<a2@up>\t";
        else if (n == 3)
          out += "\r\nthree\tsubject\tx\tdate\t<a3@up>\t\t100\t1";
        else
          out += "\r\n" + over_line(n, "<a" + std::to_string(n) + "@up>", n == 4 ? 9000 : 500);
      }
      return out + "\r\n.";
    }
    int n = 0;
    if (sscanf(cmd.c_str(), "ARTICLE %d", &n) == 1) {
      if (close_at == n) return "CLOSE";
      std::string body = n == 5 ? std::string(3000, 'x') + "\r\n" : "plain body " + std::to_string(n) + "\r\n";
      return article_reply(220, wrong_number ? n + 1 : n, "<a" + std::to_string(n) + "@up>", body);
    }
    if (sscanf(cmd.c_str(), "HEAD %d", &n) == 1) return article_reply(221, n, "<a" + std::to_string(n) + "@up>", "");
    return "200 ok";
  }
  pull_site *site(Upstream &up, const std::string &params = "", const std::string &extra = "") {
    // The first of two values of a key counts: the test's own go first.
    return sites("\tg_pull host=" + up.host() + " " + params + " maxbody=5000\n",
                 extra + "\tg_msg_max 2k\n\tg_pull_fast true\n");
  }
  std::string group_reply = "211 5 1 5 alt.test";
  int close_at = 0;
  bool wrong_number = false;
  // A fetch while no file may grow past limit bytes (a full disk as the store meets it); -1 when
  // the limit could not be set.
  static int fetch_with_file_limit(pull_site *s, int gid, rlim_t limit, char *failure) {
    struct rlimit was, tight;
    if (getrlimit(RLIMIT_FSIZE, &was) != 0) return -1;
    tight = was;
    tight.rlim_cur = limit;
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &tight) != 0) return -1;
    int fetched = pull_fetch_new(s, gid, 0, 0, failure);
    setrlimit(RLIMIT_FSIZE, &was);
    signal(SIGXFSZ, old_handler);
    return fetched;
  }
};

TEST_F(PullFetch, ArticlesHeadsOddLinesAndTheSizeLimit) {
  Upstream up([this](const std::string &cmd) { return reply(cmd); });
  pull_site *s = site(up);
  int gid = group_find("alt.test");
  char failure[PULL_TEXT_SIZE] = "";
  ASSERT_EQ(1, pull_fetch_new(s, gid, 0, 0, failure)) << failure;
  EXPECT_EQ(1u, up.count_of("XOVER 1-5"));
  EXPECT_EQ(1u, up.count_of("ARTICLE 1"));
  EXPECT_EQ(1u, up.count_of("HEAD 4"));
  EXPECT_EQ(1u, up.count_of("ARTICLE 5"));
  EXPECT_EQ(0u, up.count_of("ARTICLE 2") + up.count_of("ARTICLE 3") + up.count_of("HEAD 2") + up.count_of("HEAD 3"));
  EXPECT_EQ(1, hist_have("<a1@up>"));
  EXPECT_EQ(1, hist_have("<a4@up>"));
  EXPECT_EQ(0, hist_have("<a5@up>")) << "over g_msg_max: refused, never stored cut";
  EXPECT_EQ(5, pull_upto_get(s->id, gid)) << "a refused article is handled";
  EXPECT_EQ(2, s->nok);
  EXPECT_EQ(1, s->nfail);
  EXPECT_NE(std::string::npos, site_log(s).find("odd response line"));
  // The head carries where its body is.
  int low = 0, high = 0, count = 0;
  group_range(gid, &low, &high, &count);
  EXPECT_EQ(2, count);
  int length = 0, total = 0;
  char err[ITEM_TEXT_SIZE];
  char *head = item_get_head(gid, high, &length, &total, err);
  ASSERT_NE(nullptr, head) << err;
  EXPECT_NE(std::string::npos, std::string(head, (size_t)length).find("Xbody: " + up.host() + " alt.test 4\r\n"));
  item_free_text(head);
  // A second fetch has nothing new.
  ASSERT_EQ(1, pull_fetch_new(s, gid, 0, 0, failure));
  EXPECT_EQ(1u, up.count_of("XOVER"));
  pull_site_release(s);
}

TEST_F(PullFetch, BrokenLinkMidBatchResumesWithoutRepeats) {
  Upstream up([this](const std::string &cmd) { return reply(cmd); });
  pull_site *s = site(up, "maxbody=100000", "\tg_msg_max 10k\n");
  int gid = group_find("alt.test");
  close_at = 5;
  char failure[PULL_TEXT_SIZE] = "";
  EXPECT_EQ(1, pull_fetch_new(s, gid, 0, 0, failure));
  EXPECT_EQ(4, pull_upto_get(s->id, gid)) << "up to the last article read";
  EXPECT_EQ(1, hist_have("<a4@up>"));
  close_at = 0;
  EXPECT_EQ(1, pull_fetch_new(s, gid, 0, 0, failure));
  EXPECT_EQ(5, pull_upto_get(s->id, gid));
  EXPECT_EQ(1, hist_have("<a5@up>"));
  EXPECT_EQ(1u, up.count_of("XOVER 5-5"));
  EXPECT_EQ(1u, up.count_of("ARTICLE 1"));
  EXPECT_EQ(1u, up.count_of("ARTICLE 4"));
  EXPECT_EQ(2, up.connections()) << "the broken link was opened anew";
  pull_site_release(s);
}

// A refusal that ends or holds up the upstream's session (it goes down, it has an internal
// fault, it wants a login again) says nothing about the article: the position stays before it and
// the next fetch asks for it again; a refusal of the article itself (430) still passes it by.
TEST_F(PullFetch, SessionRefusalKeepsTheArticleForTheNextFetch) {
  struct {
    const char *refusal;
    bool skipped;
  } cases[] = {
      {"400 server going down\r\nCLOSE", false},
      {"403 internal fault", false},
      {"480 authentication required", false},
      {"205 closing connection\r\nCLOSE", false},
      {"430 no such article", true},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.refusal);
    bool refuse = true;
    Upstream up([&](const std::string &cmd) {
      if (refuse && cmd == "ARTICLE 4") return std::string(k.refusal);
      return reply(cmd);
    });
    pull_site *s = site(up, "maxbody=100000", "\tg_msg_max 10k\n");
    int gid = group_find("alt.test");
    pull_upto_set(s->id, gid, 0);
    for (int n = 1; n <= 5; n++) hist_remove(("<a" + std::to_string(n) + "@up>").c_str());
    char failure[PULL_TEXT_SIZE] = "";
    EXPECT_EQ(1, pull_fetch_new(s, gid, 0, 0, failure)) << failure;
    EXPECT_EQ(1, hist_have("<a1@up>"));
    EXPECT_EQ(k.skipped ? 5 : 3, pull_upto_get(s->id, gid)) << site_log(s);
    refuse = false;
    EXPECT_EQ(1, pull_fetch_new(s, gid, 0, 0, failure)) << failure;
    EXPECT_EQ(k.skipped ? 0 : 1, hist_have("<a4@up>"));
    EXPECT_EQ(1, hist_have("<a5@up>"));
    EXPECT_EQ(5, pull_upto_get(s->id, gid));
    EXPECT_EQ(1u, up.count_of("ARTICLE 1")) << "nothing before it is fetched twice";
    pull_site_release(s);
    pull_release_all();
  }
}

// An article the store cannot write (a full disk; the file size limit of the process stands in
// for it) is not the upstream's refusal: the position stays before it, and once the store can
// write again the next fetch takes it.
TEST_F(PullFetch, StoreWriteFailureKeepsTheArticleForTheNextFetch) {
  const std::string big_body = [] {
    std::string b;
    while (b.size() < 3 * 1024 * 1024) b += std::string(998, 'b') + "\r\n";
    return b;
  }();
  Upstream up([&](const std::string &cmd) {
    if (cmd == "ARTICLE 4") return article_reply(220, 4, "<a4@up>", big_body);
    return reply(cmd);
  });
  pull_site *s = site(up, "maxbody=100000", "\tg_msg_max 10m\n");
  int gid = group_find("alt.test");
  char failure[PULL_TEXT_SIZE] = "";
  EXPECT_EQ(1, fetch_with_file_limit(s, gid, 2 * 1024 * 1024, failure)) << failure;
  EXPECT_EQ(1, hist_have("<a1@up>"));
  EXPECT_EQ(0, hist_have("<a4@up>"));
  EXPECT_EQ(3, pull_upto_get(s->id, gid)) << site_log(s);
  EXPECT_EQ(1, pull_fetch_new(s, gid, 0, 0, failure)) << failure;
  EXPECT_EQ(1, hist_have("<a4@up>")) << site_log(s);
  EXPECT_EQ(1, hist_have("<a5@up>"));
  EXPECT_EQ(5, pull_upto_get(s->id, gid));
  EXPECT_EQ(1u, up.count_of("ARTICLE 1")) << "nothing before it is fetched twice";
  pull_site_release(s);
}

TEST_F(PullFetch, WrongArticleNumberEndsTheListingAndTheLink) {
  Upstream up([this](const std::string &cmd) { return reply(cmd); });
  pull_site *s = site(up);
  int gid = group_find("alt.test");
  wrong_number = true;
  char failure[PULL_TEXT_SIZE] = "";
  EXPECT_EQ(1, pull_fetch_new(s, gid, 0, 0, failure));
  EXPECT_EQ(0, hist_have("<a1@up>"));
  EXPECT_EQ(0, pull_upto_get(s->id, gid)) << "nothing handled";
  EXPECT_NE(std::string::npos, log().find("Wrong item number fetched"));
  // The replies still owed are not taken for the next user's: the link is opened anew.
  wrong_number = false;
  EXPECT_EQ(1, pull_fetch_new(s, gid, 0, 0, failure)) << failure << site_log(s);
  EXPECT_EQ(2, up.connections());
  EXPECT_EQ(1, hist_have("<a1@up>"));
  EXPECT_EQ(5, pull_upto_get(s->id, gid));
  pull_site_release(s);
}

TEST_F(PullFetch, ShortGroupReplyChangesNothing) {
  Upstream up([this](const std::string &cmd) { return reply(cmd); });
  pull_site *s = site(up, "expire=true");
  int gid = group_find("alt.test");
  pull_upto_set(s->id, gid, 3);
  group_reply = "211 5";
  char failure[PULL_TEXT_SIZE] = "";
  EXPECT_EQ(0, pull_fetch_new(s, gid, 0, 0, failure));
  EXPECT_EQ(0u, up.count_of("XOVER"));
  EXPECT_EQ(3, pull_upto_get(s->id, gid));
  EXPECT_EQ(0, pull_xhdr_expire(s, gid, failure));
  pull_site_release(s);
}

TEST_F(PullFetch, RenumberedUpstream) {
  Upstream up([this](const std::string &cmd) { return reply(cmd); });
  pull_site *s = site(up);
  int gid = group_find("alt.test");
  pull_upto_set(s->id, gid, 9000);
  group_reply = "211 4001 1000 5000 alt.test";
  char failure[PULL_TEXT_SIZE] = "";
  EXPECT_EQ(1, pull_fetch_new(s, gid, 0, 0, failure));
  std::vector<std::string> xover;
  for (const std::string &c : up.commands())
    if (c.rfind("XOVER", 0) == 0) xover.push_back(c);
  ASSERT_EQ(3u, xover.size());
  EXPECT_EQ("XOVER 4500-4699", xover[0]);
  EXPECT_EQ("XOVER 4900-5000", xover[2]);
  EXPECT_EQ(5000, pull_upto_get(s->id, gid));
  pull_site_release(s);
}

TEST_F(PullFetch, XoverModeStoresHeadsFromOverviewLines) {
  Upstream up([this](const std::string &cmd) { return reply(cmd); });
  pull_site *s = site(up, "xover=true");
  int gid = group_find("alt.test");
  char failure[PULL_TEXT_SIZE] = "";
  EXPECT_EQ(1, pull_fetch_new(s, gid, 0, 0, failure));
  EXPECT_EQ(0u, up.count_of("ARTICLE") + up.count_of("HEAD"));
  EXPECT_EQ(1, hist_have("<a1@up>"));
  EXPECT_EQ(1, hist_have("<a5@up>"));
  EXPECT_EQ(5, pull_upto_get(s->id, gid));
  pull_site_release(s);
}

// In overview mode too, a head the store could not write holds the position before it: nothing
// may be written past a few bytes into any file, which makes the head's write fail.
TEST_F(PullFetch, XoverModeStoreWriteFailureKeepsTheHeadForTheNextFetch) {
  Upstream up([this](const std::string &cmd) { return reply(cmd); });
  pull_site *s = site(up, "xover=true");
  int gid = group_find("alt.test");
  ASSERT_EQ(1, pull_upto_set(s->id, gid, 0));
  char failure[PULL_TEXT_SIZE] = "";
  EXPECT_EQ(1, fetch_with_file_limit(s, gid, (rlim_t)(gid + 1) * 4, failure)) << failure;
  EXPECT_EQ(0, hist_have("<a1@up>"));
  EXPECT_EQ(0, pull_upto_get(s->id, gid)) << site_log(s);
  EXPECT_EQ(1, pull_fetch_new(s, gid, 0, 0, failure)) << failure;
  EXPECT_EQ(1, hist_have("<a1@up>")) << site_log(s);
  EXPECT_EQ(1, hist_have("<a5@up>"));
  EXPECT_EQ(5, pull_upto_get(s->id, gid));
  pull_site_release(s);
}

TEST_F(Pull, RangeRule) {
  int gid = group_find("alt.test");
  for (int i = 0; i < 6; i++) {
    std::string mid = "<r" + std::to_string(i) + "@t>";
    std::string text = "Path: x!y\r\nFrom: a@b.c\r\nNewsgroups: alt.test\r\nSubject: s\r\nMessage-ID: " + mid + "\r\n\r\nb\r\n";
    zn_item_test::outcome o = zn_item_test::feed(text);
    ASSERT_FALSE(o.failed) << o.error;
  }
  int low = 0, high = 0, count = 0;
  group_range(gid, &low, &high, &count);
  ASSERT_EQ(6, count);
  // Too few upstream articles to go by: nothing deleted.
  EXPECT_EQ(0, pull_expire_range(nullptr, gid, 1, 0, 0));
  EXPECT_EQ(0, pull_expire_range(nullptr, gid, 0, 0, 0));
  group_range(gid, &low, &high, &count);
  EXPECT_EQ(6, count);
  // The upstream holds four: the four newest stay.
  EXPECT_EQ(1, pull_expire_range(nullptr, gid, 4, 0, 0));
  int l2 = 0, h2 = 0, c2 = 0;
  group_range(gid, &l2, &h2, &c2);
  EXPECT_EQ(high - 4, l2);
  EXPECT_EQ(high, h2);
  IdxRec r{};
  char err[IDX_TEXT_SIZE];
  EXPECT_EQ(0, idx_get(gid, low, &r, err) && r.head_bucket >= 0);
  idx_release(&r);
}

}  // namespace
