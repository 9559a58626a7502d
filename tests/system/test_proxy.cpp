// The reader proxy end to end: the built server in front of two more instances of itself (and
// two scripted upstreams for what a real server will not do on cue: refuse LIST, break off in
// the middle of an article), read with bare sockets, Python's nntplib and tin.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/news/news_server_util.h"
#include "tests/news/nntp_test_util.h"
#include "tests/news/proxy_test_util.h"
#include "tests/news/read_fixture.h"
#include "tests/news/tarnil_test_util.h"
#include "tests/news/tmux_util.h"

namespace {

using nntp_test::Client;
using zn_read_test::ReadHome;
using zn_proxy_test::FakeUpstream;

std::string n(int v) { return std::to_string(v); }

// Sessions on a server.
struct Session {
  Client c;
  bool open(int port) {
    if (!c.connect_to("127.0.0.1", port)) return false;
    std::string g = c.line_or_empty();
    return g.rfind("20", 0) == 0;
  }
  std::string ask(const std::string &cmd) {
    c.send(cmd + "\r\n");
    return c.line_or_empty(30000);
  }
  // The text of a multi-line reply after its status line, with its end line.
  std::string block() {
    std::string out;
    for (std::string l; c.line(&l, 30000);) {
      out += l + "\r\n";
      if (l == ".") break;
    }
    return out;
  }
  // The status line and, for a multi-line reply, its text.
  std::string reply(const std::string &cmd, bool multi) {
    std::string status = ask(cmd);
    if (multi && status.size() > 3 && status[0] == '2') return status + "\r\n" + block();
    return status + "\r\n";
  }
};

const char *k_post_mid = "<only-up2@fix.test>";
const char *k_users = "reader@fixture.test:r3ad3r:1:2:3:news\n";

// Two upstream instances of the server, two scripted ones and the proxy in front of them:
//   line 0: a scripted upstream that refuses LIST (groups refused.*)
//   line 1: a scripted upstream serving fake.* (one group moderated, one name invalid)
//   line 2: a dead port and the first instance, for fix.read, fix.other, fix.big
//   line 3: the second instance, for fix.* (its fix.read has one article more)
class Proxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    up1_ = new ReadHome;
    up2_ = new ReadHome;
    proxy_ = new ReadHome;
    refusing_ = new FakeUpstream;
    fake_ = new FakeUpstream;
    ASSERT_TRUE(up1_->fill());
    ASSERT_TRUE(up2_->fill());
    ASSERT_TRUE(up1_->start()) << up1_->output();
    ASSERT_TRUE(up2_->start()) << up2_->output();
    refusing_->list_reply = "502 no list for you\r\n";
    refusing_->search_reply = "224 1 results\r\n1\tlow\tfts_score: 3\tfts_group: a.b:1\t\r\n.\r\n";
    fake_->search_reply = "224 2 results\r\n7\thigh\tfts_score: 7\tfts_group: a.b:7\t\r\n"
                          "2\tlower\tfts_score: 2\tfts_group: a.b:2\t\r\n.\r\n";
    fake_->list_reply =
        "215 list follows\r\nfake.cut 3 1 y\r\nfake.mod 2 1 m\r\nbad..name 1 1 y\r\nother.skip 1 1 y\r\n.\r\n";
    // Multi-line answers to words the proxy has no list of.
    fake_->replies["CAPABILITIES"] = "101 capability list\r\nVERSION 2\r\nREADER\r\nOVER\r\nHDR\r\n.\r\n";
    fake_->replies["OVER"] = "224 overview follows\r\n1\tcut\tp@fake.test\t\t<cut@fake.test>\t\t10\t1\r\n.\r\n";
    fake_->replies["HDR"] = "225 headers follow\r\n1 cut\r\n.\r\n";
    fake_->replies["STAT"] = "223 1 <cut@fake.test> status\r\n";
    // More than the socket buffers hold, so that the proxy is relaying when the upstream goes.
    fake_->article_part = "Message-ID: <cut@fake.test>\r\nXref: fake fake.cut:1\r\nSubject: cut\r\n\r\nthe first half\r\n";
    for (int i = 0; i < 20000; i++) fake_->article_part += "line " + std::to_string(i) + " of a body cut short\r\n";
    dead_fd_ = loopback_test::socket_on(&dead_, false);
    ASSERT_TRUE(refusing_->start());
    ASSERT_TRUE(fake_->start());
    // The second instance gets an article of its own.
    Session s;
    ASSERT_TRUE(s.open(up2_->port));
    ASSERT_EQ(0u, s.ask("POST").rfind("340", 0));
    s.c.send(std::string("From: p@fix.test\r\nNewsgroups: fix.read\r\nSubject: only on the second\r\nMessage-ID: ") +
             k_post_mid + "\r\n\r\nsecond body\r\n.\r\n");
    ASSERT_EQ(0u, s.c.line_or_empty(30000).rfind("240", 0));

    ASSERT_TRUE(zn_test::write_file(proxy_->file("users.dat"), k_users));
    std::string extra = "\tg_proxy host=\"127.0.0.1:" + n(refusing_->port) + "\" groups=\"refused.*\"\n" +
                        "\tg_proxy host=\"127.0.0.1:" + n(fake_->port) + "\" groups=\"fake.*\"\n" +
                        "\tg_proxy host=\"127.0.0.1:" + n(dead_) + ",127.0.0.1:" + n(up1_->port) +
                        "\" groups=\"fix.read,fix.other,fix.big\"\n" +
                        "\tg_proxy host=\"127.0.0.1:" + n(up2_->port) + "\" groups=\"fix.*\"\n" +
                        "\tg_proxy_size 100\n\tg_authent_process \"" + zn_test::built_program("ombrixauth") +
                        "\"\n\tg_authent_number 1\n";
    ASSERT_TRUE(proxy_->start(extra, "\tusergroup name=notloggedin ip=127.0.0.1 groups=\"*,!fix.secret\" post=*\n"
                                     "\tusergroup name=loggedin groups=\"*,!fix.secret\" post=*\n"))
        << proxy_->output();
    // The proxy thread's first pass makes the groups.
    ASSERT_TRUE(zn_test::wait_until(
        [] { return zn_test::read_file(proxy_->file("active_all.dat")).find("fix.empty") != std::string::npos; },
        std::chrono::seconds(60)))
        << proxy_->log();
  }
  static void TearDownTestSuite() {
    for (ReadHome *h : {proxy_, up1_, up2_}) {
      if (h) {
        EXPECT_TRUE(h->stop()) << h->output();
      }
      delete h;
    }
    delete fake_;
    delete refusing_;
    close(dead_fd_);
    proxy_ = up1_ = up2_ = nullptr;
  }
  static int number(int i) { return up1_->articles[(size_t)i].numbers[0]; }
  // Places of text in a server's log, the rotated parts included.
  static int log_count(ReadHome *h, const std::string &text) {
    std::string log = h->log();
    for (int k = 1; k <= 5; k++) log += zn_test::read_file(h->file("news" + std::to_string(k) + ".log"));
    int c = 0;
    for (size_t at = 0; (at = log.find(text, at)) != std::string::npos; at += text.size()) c++;
    return c;
  }
  static std::string list_line(int port, const std::string &group) {
    Session s;
    EXPECT_TRUE(s.open(port));
    std::string block = s.reply("LIST ACTIVE " + group, true);
    size_t at = block.find("\r\n" + group + " ");
    return at == std::string::npos ? "" : block.substr(at + 2, block.find("\r\n", at + 2) - at - 2);
  }

  static inline ReadHome *up1_, *up2_, *proxy_;
  static inline FakeUpstream *refusing_, *fake_;
  static inline int dead_fd_ = -1, dead_ = 0;  // a port that refuses connections
};

TEST_F(Proxy, GroupShowsTheUpstreamsRangeAndSetsItLocally) {
  Session direct, via;
  ASSERT_TRUE(direct.open(up1_->port));
  ASSERT_TRUE(via.open(proxy_->port));
  std::string want = direct.ask("GROUP fix.read");
  ASSERT_EQ(0u, want.rfind("211 3 ", 0)) << want;
  EXPECT_EQ(want, via.ask("GROUP fix.read"));
  // LIST is answered locally: the range the upstream gave.
  std::string line = list_line(proxy_->port, "fix.read");
  EXPECT_EQ(0u, line.rfind("fix.read " + n(number(2)) + " " + n(number(0)) + " ", 0)) << line;
  EXPECT_EQ(want, via.ask("GROUP fix.read")) << "the open upstream connection is used again";
}

TEST_F(Proxy, ReaderCommandsAreRelayedAsTheUpstreamAnswersThem) {
  Session direct, via;
  ASSERT_TRUE(direct.open(up1_->port));
  ASSERT_TRUE(via.open(proxy_->port));
  struct row {
    std::string cmd;
    bool multi;
  } rows[] = {
      {"GROUP fix.read", false},
      {"XOVER " + n(number(0)) + "-" + n(number(2)), true},
      {"HEAD " + n(number(0)), true},
      {"BODY " + n(number(1)), true},
      {"STAT " + n(number(0)), false},
      {"NEXT", false},
      {"LAST", false},
      {"LISTGROUP", true},
      {"XHDR subject " + n(number(0)) + "-" + n(number(2)), true},
      {"XPAT subject 1- *fixture*", true},
      {"HEAD 999999", true},  // a multi-line word answered with an error is one line
      {"BODY <two@fix.test>", true},
      {"LISTGROUP fix.big", true},
      {"BODY", true},       // the big body, in many pieces
      {"STAT <big@fix.test>", false},
  };
  for (const row &r : rows) {
    std::string want = direct.reply(r.cmd, r.multi);
    EXPECT_EQ(want, via.reply(r.cmd, r.multi)) << r.cmd;
  }
  EXPECT_TRUE(zn_test::wait_until([] { return log_count(proxy_, "proxy: Expecting multi line response") > 5; }));
}

// Every multi-line answer reaches the client whole, and the command after it gets its own reply:
// a body left behind would be read as the next replies.
TEST_F(Proxy, MultiLineAnswersOfAnyCommandAreRelayedWholeAndKeepTheSessionInStep) {
  Session direct, via;
  ASSERT_TRUE(direct.open(up1_->port));
  ASSERT_TRUE(via.open(proxy_->port));
  std::string stat = "STAT " + n(number(0));
  std::string cmds[] = {"NEWNEWS fix.* 20000101 000000", "XGTITLE fix.*", "YELVAN fix",
                        "TESTING " + n(number(0)) + "-" + n(number(2))};
  EXPECT_EQ(direct.ask("GROUP fix.read"), via.ask("GROUP fix.read"));
  for (const std::string &cmd : cmds) {
    std::string want = direct.reply(cmd, true);
    ASSERT_GT(want.size(), 5u) << cmd;
    ASSERT_EQ('2', want[0]) << cmd << ": " << want;
    EXPECT_EQ(want, via.reply(cmd, true)) << cmd;
    EXPECT_EQ(direct.ask(stat), via.ask(stat)) << "after " << cmd;
  }
  // The words of a newer protocol, from an upstream that knows them.
  Session fake;
  ASSERT_TRUE(fake.open(proxy_->port));
  ASSERT_EQ("211 3 1 3 fake.cut", fake.ask("GROUP fake.cut"));
  for (const char *word : {"CAPABILITIES", "OVER", "HDR"}) {
    std::string cmd = std::string(word) + (std::string(word) == "CAPABILITIES" ? "" : " 1");
    std::string status = fake.ask(cmd);
    EXPECT_EQ(fake_->replies.at(word), status + "\r\n" + fake.block()) << cmd;
    EXPECT_EQ("223 1 <cut@fake.test> status", fake.ask("STAT 1")) << "after " << cmd;
  }
}

// An upstream that ends an idle connection (with a last word, as servers with an idle limit do)
// costs the reader nothing: its next command goes to a new connection, in the same group.
TEST_F(Proxy, AnUpstreamThatEndedTheIdleConnectionIsConnectedAgain) {
  Session via;
  ASSERT_TRUE(via.open(proxy_->port));
  ASSERT_EQ("211 3 1 3 fake.cut", via.ask("GROUP fake.cut"));
  int groups = fake_->count_prefix("GROUP fake.cut");
  int before = fake_->idle_hangups.load();
  // The scripted upstream serves one connection at a time: the notice goes to this session's.
  fake_->hang_up_idle = true;
  ASSERT_TRUE(zn_test::wait_until([&] { return fake_->idle_hangups.load() > before; }));
  EXPECT_EQ("223 1 <cut@fake.test> status", via.ask("STAT 1"));
  EXPECT_EQ("223 1 <cut@fake.test> status", via.ask("STAT 1"));
  EXPECT_EQ(groups + 1, fake_->count_prefix("GROUP fake.cut")) << "the group taken again upstream";
}

TEST_F(Proxy, AnArticleReadTwiceIsFetchedOnceAndThenComesFromTheCache) {
  Session direct, via;
  ASSERT_TRUE(direct.open(up1_->port));
  ASSERT_TRUE(via.open(proxy_->port));
  direct.ask("GROUP fix.other");
  ASSERT_EQ(0u, via.ask("GROUP fix.other").rfind("211 ", 0));
  int num = up1_->articles[2].numbers[1];
  std::string want = direct.reply("ARTICLE " + n(num), true);
  EXPECT_EQ(want, via.reply("ARTICLE " + n(num), true));
  std::string second = via.reply("ARTICLE " + n(num), true);
  std::string text = want.substr(want.find("\r\n") + 2);
  EXPECT_EQ("220 " + n(num) + " <three@fix.test> article retrieved from cache\r\nX-Pcache: host fix.other:" + n(num) +
                "\r\n" + text,
            second);
  // By Message-ID the cached copy serves too: its Xref names the session's group.
  std::string by_id = via.reply("ARTICLE <three@fix.test>", true);
  EXPECT_EQ(0u, by_id.rfind("220 " + n(num) + " <three@fix.test> article retrieved from cache\r\n", 0)) << by_id;
  // A later command reaches the upstream's log after the one ARTICLE it had.
  via.ask("STAT <three@fix.test>");
  ASSERT_TRUE(zn_test::wait_until([&] { return log_count(up1_, "nntp: In: STAT <three@fix.test>\n") > 0; },
                                  std::chrono::seconds(60)));
  EXPECT_EQ(2, log_count(up1_, "nntp: In: ARTICLE " + n(num) + "\n")) << "the direct one and the first fetch";

  // An article longer than one block of the cache file comes back whole from the cache.
  direct.ask("GROUP fix.big");
  ASSERT_EQ(0u, via.ask("GROUP fix.big").rfind("211 ", 0));
  int big = up1_->articles[4].numbers[0];
  std::string big_want = direct.reply("ARTICLE " + n(big), true);
  EXPECT_EQ(big_want, via.reply("ARTICLE " + n(big), true));
  EXPECT_GT(big_want.size(), 60000u);
  EXPECT_EQ("220 " + n(big) + " <big@fix.test> article retrieved from cache\r\nX-Pcache: host fix.big:" + n(big) +
                "\r\n" + big_want.substr(big_want.find("\r\n") + 2),
            via.reply("ARTICLE " + n(big), true));
  EXPECT_EQ(0, log_count(up1_, "nntp: In: ARTICLE <three@fix.test>\n"));
}

TEST_F(Proxy, ArticleByIdTheUpstreamLacksIsFoundOnTheNextOneThatHasIt) {
  Session via;
  ASSERT_TRUE(via.open(proxy_->port));
  ASSERT_EQ(0u, via.ask("GROUP fix.other").rfind("211 ", 0));
  std::string got = via.reply(std::string("ARTICLE ") + k_post_mid, true);
  EXPECT_EQ(0u, got.rfind("220 ", 0)) << got;
  EXPECT_NE(std::string::npos, got.find("\r\n\r\nsecond body\r\n.\r\n")) << got;
  // The session stays with the upstream that had it.
  Session direct2;
  ASSERT_TRUE(direct2.open(up2_->port));
  direct2.ask("GROUP fix.other");
  EXPECT_EQ(direct2.reply(std::string("HEAD ") + k_post_mid, true), via.reply(std::string("HEAD ") + k_post_mid, true));
  // No upstream has it: the reply for an unknown article, and the session goes on.
  EXPECT_EQ(0u, via.ask("ARTICLE <nowhere@fix.test>").rfind("430 ", 0));
  EXPECT_EQ(0u, via.ask("GROUP fix.read").rfind("211 3 ", 0));
}

TEST_F(Proxy, PostToAProxiedGroupReachesTheUpstreamWithTheProxyUser) {
  Session via;
  ASSERT_TRUE(via.open(proxy_->port));
  EXPECT_EQ("381 Helo reader password required", via.ask("AUTHINFO USER reader"));
  ASSERT_EQ("281 Authorization accepted", via.ask("AUTHINFO PASS r3ad3r")) << proxy_->log();
  ASSERT_EQ(0u, via.ask("POST").rfind("340", 0));
  via.c.send("From: r@fix.test\r\nNewsgroups: fix.other\r\nSubject: through the proxy\r\n"
             "Message-ID: <via-proxy@fix.test>\r\n\r\nposted through the proxy\r\n.\r\n");
  std::string done = via.c.line_or_empty(30000);
  EXPECT_EQ(0u, done.rfind("240", 0)) << done;
  Session direct;
  ASSERT_TRUE(direct.open(up1_->port));
  std::string got = direct.reply("HEAD <via-proxy@fix.test>", true);
  EXPECT_EQ(0u, got.rfind("221 ", 0)) << got;
  EXPECT_NE(std::string::npos, got.find("\r\nX-Proxy-User: ")) << got;
  EXPECT_EQ(0u, direct.ask("HEAD <via-proxy@fix.test>").rfind("221 ", 0));
  Session local;
  ASSERT_TRUE(local.open(proxy_->port));
  EXPECT_EQ(0u, local.ask("HEAD <via-proxy@fix.test>").rfind("430", 0)) << "not stored by the proxy itself";
}

TEST_F(Proxy, AHostListWithADeadHostFallsBackToTheLiveOne) {
  for (int i = 0; i < 4; i++) {
    Session via;
    ASSERT_TRUE(via.open(proxy_->port));
    EXPECT_EQ(0u, via.ask("GROUP fix.big").rfind("211 1 ", 0)) << i;
  }
  // Both starting points of the two-host list were used (the log is written behind).
  EXPECT_TRUE(zn_test::wait_until(
      [] {
        return log_count(proxy_, "proxy_tcp_open, w=0, np=2") > 0 && log_count(proxy_, "proxy_tcp_open, w=1, np=2") > 0;
      },
      std::chrono::seconds(90)));
}

TEST_F(Proxy, AnUpstreamThatDiesInAnArticleLeavesTheClientClosedAndNothingCached) {
  Session via;
  ASSERT_TRUE(via.open(proxy_->port));
  ASSERT_EQ("211 3 1 3 fake.cut", via.ask("GROUP fake.cut"));
  via.c.send("ARTICLE 1\r\n");
  EXPECT_EQ("220 1 <cut@fake.test> article follows", via.c.line_or_empty(30000));
  EXPECT_EQ("Message-ID: <cut@fake.test>", via.c.line_or_empty(30000));
  // The upstream goes away in the middle of the body.
  fake_->cut_now = true;
  std::string rest;
  for (std::string l; via.c.line(&l, 30000);) rest += l + "\n";
  EXPECT_EQ(std::string::npos, rest.find("\n.\n")) << rest;
  EXPECT_TRUE(via.c.closed(30000));
  std::string fault = proxy_->file("proxy_cache/fault.dat");
  ASSERT_TRUE(zn_test::wait_until([&] { return zn_test::read_file(fault).find("the first half") != std::string::npos; }))
      << proxy_->log();
  EXPECT_EQ(0u, zn_test::read_file(fault).rfind("X-Pcache: host fake.cut:1\r\n", 0));
  EXPECT_NE(std::string::npos, proxy_->log().find("Proxy reading item failed - closing link"));
  EXPECT_EQ(std::string::npos, proxy_->log().find("pcache_add(<cut@fake.test>)"));
  // Asked again, it is fetched again (and cut again): nothing was cached.
  Session again;
  ASSERT_TRUE(again.open(proxy_->port));
  again.ask("GROUP fake.cut");
  EXPECT_EQ("220 1 <cut@fake.test> article follows", again.ask("ARTICLE 1"));
  fake_->cut_now = true;
  EXPECT_TRUE(again.c.closed(30000));
  EXPECT_EQ(2, fake_->count_prefix("ARTICLE 1"));
}

TEST_F(Proxy, TheThreadMergesTheUpstreamListsFirstLineFirst) {
  std::string all = zn_test::read_file(proxy_->file("active_all.dat"));
  // The refused LIST left no file; the thread went on to the others.
  struct stat st;
  EXPECT_NE(0, stat(proxy_->file("active_0.dat").c_str(), &st));
  EXPECT_EQ(1, refusing_->count_prefix("list"));
  std::string fake_list = zn_test::read_file(proxy_->file("active_1.dat"));
  EXPECT_EQ("fake.cut 3 1 y\r\nfake.mod 2 1 m\r\n", fake_list) << "invalid names and other groups are left out";
  // fix.read from the first instance (line 2), though the second lists it with one more article.
  std::string up1_line = list_line(up1_->port, "fix.read"), up2_line = list_line(up2_->port, "fix.read");
  ASSERT_NE(up1_line, up2_line);
  EXPECT_NE(std::string::npos, all.find(up1_line + "\r\n")) << all;
  EXPECT_EQ(std::string::npos, all.find(up2_line + "\r\n")) << all;
  EXPECT_NE(std::string::npos, all.find(list_line(up2_->port, "fix.empty") + "\r\n")) << "only the second serves it";
  int lines = 0;
  for (char ch : all) lines += ch == '\n';
  EXPECT_EQ(6, lines) << all;
  // The groups were made locally, moderated as listed.
  EXPECT_EQ("fake.mod 2 1 m", list_line(proxy_->port, "fake.mod"));
  EXPECT_EQ("", list_line(proxy_->port, "bad..name"));
}

TEST_F(Proxy, XosearchAsksEveryUpstreamAndRelaysTheBestScoringAnswer) {
  Session via;
  ASSERT_TRUE(via.open(proxy_->port));
  ASSERT_EQ(0u, via.ask("GROUP fix.read").rfind("211 ", 0));
  int before = fake_->count_prefix("XOSEARCH");
  EXPECT_EQ(fake_->search_reply, via.reply("XOSEARCH 1- picture", true));
  EXPECT_EQ(1, refusing_->count_prefix("XOSEARCH"));
  EXPECT_EQ(before + 2, fake_->count_prefix("XOSEARCH")) << "asked, then asked again for the relay";
}

TEST_F(Proxy, TheControlLineNamesTheUpstreamOfAGroup) {
  Client c;
  ASSERT_TRUE(tarnil_test::open(c, proxy_->port));
  std::string key = tarnil_test::key(*proxy_);
  EXPECT_EQ(" host (127.0.0.1:" + n(dead_) + ",127.0.0.1:" + n(up1_->port) + ") for group (FIX.Read)\n.\r\n" +
                " No proxy host found for (comp.none)\r\n.\r\n",
            tarnil_test::exchange(c, "TARNIL " + key + " testproxy FIX.Read\r\nTARNIL " + key + " testproxy comp.none\r\n"));
}

TEST_F(Proxy, PythonNntplibReadsThroughTheProxy) {
  std::string out = proxy_->file("nntplib.out");
  int rc = zn_news_test::run_program({"python3", std::string(ZN_SOURCE_DIR) + "/tests/news/py/read_nntplib.py",
                                      n(proxy_->port), n(number(0)), n(number(1)), n(number(2)), "proxied"},
                                     out);
  std::string text = zn_test::read_file(out);
  EXPECT_EQ(0, rc) << text;
  EXPECT_NE(std::string::npos, text.find("nntplib OK")) << text;
}

TEST_F(Proxy, TinReadsAProxiedGroup) {
  const auto &a = up1_->articles;
  zn_tmux::tin_reads_group(proxy_->port, "fix.read", {a[0].subject, a[1].subject, a[2].subject},
                           {a[0].subject, "Hello from the first article.", "\n.a line that starts with a dot\n"});
}

}  // namespace

namespace {

// A proxy on a filled home of its own, with g_proxy_nocreate and g_proxy_xover:
//   line 0: a port that refuses connections, for fix.empty
//   line 1: a scripted upstream for new.* and fix.other (its list names a group unknown here)
//   line 2: an instance of the server for everything else, "rec.humor" included
class ProxyLocal : public Proxy {
 protected:
  static void SetUpTestSuite() {
    up_ = new ReadHome;
    local_ = new ReadHome;
    lister_ = new FakeUpstream;
    ASSERT_TRUE(up_->fill());
    ASSERT_TRUE(up_->start()) << up_->output();
    lister_->list_reply = "215 list follows\r\nnew.group 5 1 y\r\nfix.other 50 40 y\r\n.\r\n";
    ASSERT_TRUE(lister_->start());
    ASSERT_TRUE(local_->fill());
    ASSERT_TRUE(zn_test::write_file(local_->file("users.dat"), k_users));
    dead_fd_ = loopback_test::socket_on(&dead_, false);
    std::string extra = "\tg_proxy host=\"127.0.0.1:" + n(dead_) + "\" groups=\"fix.empty\"\n" +
                        "\tg_proxy host=\"127.0.0.1:" + n(lister_->port) + "\" groups=\"new.*,fix.other\"\n" +
                        "\tg_proxy host=\"127.0.0.1:" + n(up_->port) + "\"\n" +
                        "\tg_proxy_nocreate true\n\tg_proxy_xover true\n\tg_proxy_size 100\n"
                        "\tg_authent_process \"" + zn_test::built_program("ombrixauth") + "\"\n\tg_authent_number 1\n";
    ASSERT_TRUE(local_->start(extra, "\tusergroup name=notloggedin ip=127.0.0.1 groups=\"*,!fix.secret\" post=*\n"
                                     "\tusergroup name=loggedin groups=\"*,!fix.secret\" post=*\n"))
        << local_->output();
    ASSERT_TRUE(zn_test::wait_until(
        [] { return zn_test::read_file(local_->file("active_all.dat")).find("fix.big") != std::string::npos; },
        std::chrono::seconds(60)))
        << local_->log();
  }
  static void TearDownTestSuite() {
    for (ReadHome *h : {local_, up_}) {
      if (h) {
        EXPECT_TRUE(h->stop()) << h->output();
      }
      delete h;
    }
    delete lister_;
    close(dead_fd_);
    local_ = up_ = nullptr;
  }
  static inline ReadHome *up_, *local_;
  static inline FakeUpstream *lister_;
};

TEST_F(ProxyLocal, NocreateLeavesUnknownGroupsOutAndStillSetsKnownRanges) {
  EXPECT_EQ("", list_line(local_->port, "new.group"));
  EXPECT_EQ(0u, list_line(local_->port, "fix.other").rfind("fix.other 50 40 ", 0));
  Session s;
  ASSERT_TRUE(s.open(local_->port));
  EXPECT_EQ(0u, s.ask("GROUP new.group").rfind("411 ", 0));
  EXPECT_NE(std::string::npos, zn_test::read_file(local_->file("active_all.dat")).find("new.group 5 1 y\r\n"))
      << "the merged list keeps what the upstream listed";
}

TEST_F(ProxyLocal, AGroupWhoseUpstreamIsDownGetsOneRefusal) {
  Session s;
  ASSERT_TRUE(s.open(local_->port));
  std::string r = s.ask("GROUP fix.empty");
  EXPECT_EQ(0u, r.rfind("550 Proxy connect failed (127.0.0.1:" + n(dead_) + ") (", 0)) << r;
  EXPECT_EQ(0u, s.ask("DATE").rfind("111 ", 0)) << "nothing more came with it";
}

TEST_F(ProxyLocal, ALoginEntersProxyModeWherePeerAndQueueCommandsStayLocal) {
  Session s;
  ASSERT_TRUE(s.open(local_->port));
  std::string before = s.ask("XOVER 1-2");
  EXPECT_EQ("411 not currently in group", before) << "no proxy mode before the login";
  ASSERT_EQ("381 Helo reader password required", s.ask("AUTHINFO USER reader"));
  ASSERT_EQ("281 Authorization accepted", s.ask("AUTHINFO PASS r3ad3r"));
  EXPECT_EQ("550 PROXY failed as no group selected yet, command (XOVER 1-2) ", s.ask("XOVER 1-2"));
  // Answered by this server's own table, as without the proxy.
  Session plain;
  ASSERT_TRUE(plain.open(local_->port));
  EXPECT_EQ(plain.ask("CHECK <x@fix.test>"), s.ask("CHECK <x@fix.test>"));
  EXPECT_EQ(plain.ask("HIST_CHECK <x@fix.test>"), s.ask("HIST_CHECK <x@fix.test>"));
  std::string q = s.reply("XQLIST", true);
  EXPECT_EQ(std::string::npos, q.find("PROXY")) << q;
  EXPECT_EQ(0u, s.ask("DATE").rfind("111 ", 0));
  Session direct;
  ASSERT_TRUE(direct.open(up_->port));
  direct.ask("GROUP fix.read");
  ASSERT_EQ(0u, s.ask("GROUP fix.read").rfind("211 3 ", 0));
  EXPECT_EQ(direct.reply("HEAD " + n(up_->articles[0].numbers[0]), true),
            s.reply("HEAD " + n(up_->articles[0].numbers[0]), true));
}

TEST_F(ProxyLocal, XoverComesFromTheLocalStoreAsFarAsItHoldsTheRange) {
  Session direct, via;
  ASSERT_TRUE(direct.open(up_->port));
  ASSERT_TRUE(via.open(local_->port));
  direct.ask("GROUP fix.big");
  ASSERT_EQ(0u, via.ask("GROUP fix.big").rfind("211 1 ", 0));
  int big = up_->articles[4].numbers[0];
  std::string want = direct.reply("XOVER " + n(big), true);
  std::string lines = want.substr(want.find("\r\n") + 2);
  // First all from the upstream, under this server's status line; then all from here.
  EXPECT_EQ("224 data follows (me)\r\n" + lines, via.reply("XOVER " + n(big), true));
  EXPECT_EQ("224 data follows (me)\r\n" + lines, via.reply("XOVER " + n(big), true));
  EXPECT_TRUE(zn_test::wait_until(
      [] { return log_count(local_, "proxy: Finished xover response from cache") == 1; }, std::chrono::seconds(90)));

  // A new article upstream: the held line and the new one, in one answer.
  Session post;
  ASSERT_TRUE(post.open(up_->port));
  ASSERT_EQ(0u, post.ask("POST").rfind("340", 0));
  post.c.send("From: p@fix.test\r\nNewsgroups: fix.big\r\nSubject: a second big one\r\n"
              "Message-ID: <big2@fix.test>\r\n\r\nsmall\r\n.\r\n");
  ASSERT_EQ(0u, post.c.line_or_empty(30000).rfind("240", 0));
  direct.ask("GROUP fix.big");
  ASSERT_EQ(0u, via.ask("GROUP fix.big").rfind("211 2 ", 0));
  want = direct.reply("XOVER " + n(big) + "-", true);
  EXPECT_EQ("224 data follows (me)\r\n" + want.substr(want.find("\r\n") + 2), via.reply("XOVER " + n(big) + "-", true));
  EXPECT_TRUE(zn_test::wait_until([] { return log_count(local_, "proxy: sending from upstream ") == 1; },
                                  std::chrono::seconds(90)));

  // Both lines are held here now; a message-id is no range of them, and asks the upstream.
  want = direct.reply("XOVER <big2@fix.test>", true);
  ASSERT_EQ(0u, want.rfind("224 ", 0)) << want;
  EXPECT_EQ("224 data follows (me)\r\n" + want.substr(want.find("\r\n") + 2), via.reply("XOVER <big2@fix.test>", true));
}

// A proxy whose readers must log in, and whose readers may not read fix.secret, in front of an
// upstream that serves every group to it.
class ProxyRights : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    open_up_ = new ReadHome;
    front_ = new ReadHome;
    ASSERT_TRUE(open_up_->fill());
    ASSERT_TRUE(open_up_->start("", "\tusergroup name=notloggedin ip=127.0.0.1 groups=* post=*\n"))
        << open_up_->output();
    ASSERT_TRUE(front_->fill());
    ASSERT_TRUE(zn_test::write_file(front_->file("users.dat"), k_users));
    std::string extra = "\tg_proxy host=\"127.0.0.1:" + n(open_up_->port) + "\" groups=\"fix.*\"\n" +
                        "\tg_authent_process \"" + zn_test::built_program("ombrixauth") + "\"\n\tg_authent_number 1\n";
    ASSERT_TRUE(front_->start(extra, "\tusergroup name=notloggedin ip=127.0.0.1 groups=\"!*\" post=*\n"
                                     "\tusergroup name=loggedin groups=\"*,!fix.secret\" post=*\n"))
        << front_->output();
  }
  static void TearDownTestSuite() {
    for (ReadHome *h : {front_, open_up_}) {
      if (h) {
        EXPECT_TRUE(h->stop()) << h->output();
      }
      delete h;
    }
    front_ = open_up_ = nullptr;
  }
  static inline ReadHome *open_up_, *front_;
};

// LISTGROUP of a proxied group is refused as GROUP is, so that it opens no way upstream around the
// login and the read list.
TEST_F(ProxyRights, ListgroupOfAProxiedGroupAsksForTheLoginAndKeepsToTheReadList) {
  Session s;
  ASSERT_TRUE(s.open(front_->port));
  EXPECT_EQ(0u, s.ask("GROUP fix.read").rfind("480 ", 0));
  EXPECT_EQ(0u, s.ask("LISTGROUP fix.read").rfind("480 ", 0)) << "no login yet";
  EXPECT_EQ("480 authentication is still required", s.ask("HEAD <one@fix.test>"));
  EXPECT_EQ("411 not currently in group", s.ask("XOVER 1-")) << "no group came with the refusal";

  Session in;
  ASSERT_TRUE(in.open(front_->port));
  ASSERT_EQ("381 Helo reader password required", in.ask("AUTHINFO USER reader"));
  ASSERT_EQ("281 Authorization accepted", in.ask("AUTHINFO PASS r3ad3r"));
  EXPECT_EQ(0u, in.ask("GROUP fix.secret").rfind("480 access denied", 0));
  EXPECT_EQ("411 not currently in group or group not found (fix.secret)", in.ask("LISTGROUP fix.secret"));
  EXPECT_EQ("430 no such article found <secret@fix.test>", in.ask("ARTICLE <secret@fix.test>"));
  // What the reader may read still comes through the upstream.
  std::string list = in.reply("LISTGROUP fix.read", true);
  EXPECT_EQ(0u, list.rfind("211 ", 0)) << list;
  EXPECT_NE(std::string::npos, list.find("\r\n.\r\n")) << list;
}

// An AUTHINFO that starts again ends the login and its usage records: a proxied group chosen
// before it is not read on through the upstream, uncounted, until a login succeeds again.
TEST_F(ProxyRights, ProxiedReadingStopsWhenTheLoginIsDropped) {
  Session s;
  ASSERT_TRUE(s.open(front_->port));
  ASSERT_EQ("381 Helo reader password required", s.ask("AUTHINFO USER reader"));
  ASSERT_EQ("281 Authorization accepted", s.ask("AUTHINFO PASS r3ad3r"));
  ASSERT_EQ(0u, s.ask("GROUP fix.read").rfind("211 ", 0));
  std::string first = std::to_string(open_up_->by_mid("<one@fix.test>").numbers.at(0));
  ASSERT_EQ(0u, s.reply("HEAD " + first, true).rfind("221 ", 0)) << "read through the upstream";
  struct {
    const char *what, *user, *password;  // password nullptr: no PASS line
  } drops[] = {{"USER alone", "someone", nullptr}, {"wrong password", "reader", "wrong1"}};
  for (const auto &d : drops) {
    s.ask(std::string("AUTHINFO USER ") + d.user);
    if (d.password) {
      EXPECT_EQ(0u, s.ask(std::string("AUTHINFO PASS ") + d.password).rfind("452 ", 0)) << d.what;
    }
    for (const std::string &cmd : {"ARTICLE " + first, "HEAD " + first, "BODY " + first,
                                   std::string("ARTICLE <one@fix.test>"), std::string("XOVER 1-"),
                                   std::string("XHDR Subject 1-"), std::string("LISTGROUP")}) {
      std::string reply = s.reply(cmd, true);
      EXPECT_EQ(0u, reply.rfind("480 ", 0)) << d.what << ": " << cmd << ": " << reply;
    }
  }
  // A new login reads again.
  s.ask("AUTHINFO USER reader");
  ASSERT_EQ("281 Authorization accepted", s.ask("AUTHINFO PASS r3ad3r"));
  ASSERT_EQ(0u, s.ask("GROUP fix.read").rfind("211 ", 0));
  EXPECT_EQ(0u, s.reply("HEAD " + first, true).rfind("221 ", 0));
}

}  // namespace
