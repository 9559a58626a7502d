// Pulling between two built servers: a fresh server whose g_pull names a filled one creates the
// upstream's groups, a reader's GROUP brings the articles, a large article arrives as a head and
// reading it brings the upstream's body unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "tests/news/pull_test_util.h"
#include "tests/news/read_fixture.h"
#include "tests/news/tarnil_test_util.h"

namespace {

using zn_pull_test::PullingServer;
using zn_pull_test::Reader;

class PullServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    upstream_ = new zn_read_test::ReadHome();
    ASSERT_TRUE(upstream_->fill());
    ASSERT_TRUE(upstream_->start());
  }
  static void TearDownTestSuite() {
    delete upstream_;
    upstream_ = nullptr;
  }
  static zn_read_test::ReadHome *upstream_;
};
zn_read_test::ReadHome *PullServer::upstream_;

TEST_F(PullServer, FreshServerReadsTheUpstreamGroupsHeadOnlyBodiesIncluded) {
  PullingServer down;
  std::string site = "\tg_pull host=127.0.0.1:" + std::to_string(upstream_->port) + " maxbody=2000\n";
  ASSERT_TRUE(down.start(site)) << down.output();
  Reader r;
  ASSERT_TRUE(r.open(down.port));
  // The group list comes without anyone asking; the articles come with the first GROUP.
  std::string group;
  ASSERT_TRUE(zn_test::wait_until([&] { return r.ask("GROUP fix.read").rfind("211 ", 0) == 0; },
                                  std::chrono::seconds(60)))
      << down.log();
  group = r.group_until("fix.read", 3);
  ASSERT_EQ(0u, group.rfind("211 3 ", 0)) << group << "\n" << down.log();
  int low = 0, high = 0;
  sscanf(group.c_str(), "211 %*d %d %d", &low, &high);
  const zn_read_test::article &one = upstream_->by_mid("<one@fix.test>");
  bool found = false;
  for (int n = low; n <= high; n++) {
    std::string status = r.ask("ARTICLE " + std::to_string(n));
    ASSERT_EQ(0u, status.rfind("220 ", 0)) << status;
    std::string text = r.text();
    if (status.find("<one@fix.test>") == std::string::npos) continue;
    found = true;
    EXPECT_NE(std::string::npos, text.find("\r\n\r\n" + one.body)) << text;
    EXPECT_EQ(std::string::npos, text.find("Xbody:")) << "a small article comes whole";
  }
  EXPECT_TRUE(found);

  // The big one is past maxbody: a head here, its body fetched from upstream when read.
  std::string big = r.group_until("fix.big", 1);
  ASSERT_EQ(0u, big.rfind("211 1 ", 0)) << big << "\n" << down.log();
  sscanf(big.c_str(), "211 %*d %d", &low);
  std::string head_status = r.ask("HEAD " + std::to_string(low));
  ASSERT_EQ(0u, head_status.rfind("221 ", 0)) << head_status;
  EXPECT_NE(std::string::npos, r.text().find("Xbody: 127.0.0.1:" + std::to_string(upstream_->port) + " fix.big "));
  const zn_read_test::article &big_one = upstream_->by_mid("<big@fix.test>");
  for (int round = 0; round < 2; round++) {
    std::string status = r.ask("BODY " + std::to_string(low));
    ASSERT_EQ(0u, status.rfind("222 ", 0)) << status << "\n" << down.log();
    EXPECT_NE(std::string::npos, status.find("<big@fix.test>"));
    EXPECT_EQ(big_one.body, r.text()) << "round " << round;
  }
  EXPECT_TRUE(down.stop());
  // The second read came from the local store: the site's log shows one body fetched.
  std::string log = zn_test::read_file(down.file("pull_127.0.0.1_" + std::to_string(upstream_->port) + ".log"));
  size_t first = log.find("<big@fix.test> --> got body of");
  EXPECT_NE(std::string::npos, first) << log;
  EXPECT_EQ(std::string::npos, log.find("--> got body of", first + 20)) << log;
}

// The control rows of the pull: update, updateone, getgroups and getold.
TEST_F(PullServer, ControlRows) {
  PullingServer down;
  ASSERT_TRUE(down.start("\tg_pull host=127.0.0.1:" + std::to_string(upstream_->port) + "\n")) << down.output();
  Reader r;
  ASSERT_TRUE(r.open(down.port));
  ASSERT_EQ(0u, r.group_until("fix.read", 3).rfind("211 3 ", 0));
  std::string key = zn_test::read_file(down.file("tarnil.key"));
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  auto control = [&](const std::string &command) {
    return tarnil_test::dotted(r.client(), "TARNIL " + key + " " + command);
  };
  int gid_slot = 0;
  std::string upto = zn_test::read_file(down.file("work/upto_0.dat"));
  for (size_t at = 0; at + 4 <= upto.size(); at += 4)
    if (upto[at] || upto[at + 1]) gid_slot = (int)at / 4;
  ASSERT_GT(gid_slot, 0) << "a position was stored";
  EXPECT_EQ(" Reset upto for groups (fix.read)\r\n.\r\n", control("getold fix.read"));
  upto = zn_test::read_file(down.file("work/upto_0.dat"));
  EXPECT_EQ(std::string("\x01\0\0\0", 4), upto.substr((size_t)gid_slot * 4, 4));
  EXPECT_EQ(" Pulling group (fix.read) from upstream feeds\r\n.\r\n", control("updateone fix.read"));
  EXPECT_EQ(" Cannot find group (no.such) \r\n.\r\n", control("updateone no.such"));
  EXPECT_EQ(" Getting groups from upstream servers\r\n.\r\n", control("getgroups"));
  EXPECT_EQ(" Started pulling mechanism\r\n.\r\n", control("update"));
  // The positions went back to the start: the group is read again, every article a duplicate.
  EXPECT_TRUE(zn_test::wait_until(
      [&] {
        std::string again = zn_test::read_file(down.file("work/upto_0.dat"));
        return again.size() >= (size_t)gid_slot * 4 + 4 && again[(size_t)gid_slot * 4] != 1;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(0u, r.ask("GROUP fix.read").rfind("211 3 ", 0));
  EXPECT_TRUE(down.stop());
}

}  // namespace

namespace {

using zn_pull_test::article_reply;
using zn_pull_test::over_line;
using zn_pull_test::Upstream;

// The upstream's answers about its group up.group of four large articles (ids "<" prefix N
// "@up>"), which a site of maxbody=2000 takes as heads; "" for any other command.
std::string four_heads(const std::string &cmd, const std::string &prefix) {
  if (cmd.rfind("LIST", 0) == 0) return "215 list\r\nup.group 4 1 y\r\n.";
  if (cmd == "GROUP up.group") return "211 4 1 4 up.group";
  int a = 0, b = 0;
  if (sscanf(cmd.c_str(), "XOVER %d-%d", &a, &b) == 2) {
    std::string out = "224 overview";
    for (int n = a; n <= b && n <= 4; n++)
      out += "\r\n" + over_line(n, "<" + prefix + std::to_string(n) + "@up>", 9000, "up.group");
    return out + "\r\n.";
  }
  if (sscanf(cmd.c_str(), "HEAD %d", &a) == 1)
    return article_reply(221, a, "<" + prefix + std::to_string(a) + "@up>", "", "up.group");
  return "";
}

// Starts down pulling from up with expire, and has r read until the four heads are there; *low
// is the group's first number.
void read_four_heads(Upstream &up, PullingServer &down, Reader &r, int *low) {
  ASSERT_TRUE(down.start("\tg_pull host=" + up.host() + " maxbody=2000 expire=true\n")) << down.output();
  ASSERT_TRUE(r.open(down.port));
  ASSERT_TRUE(zn_test::wait_until([&] { return r.group_until("up.group", 4, 5).rfind("211 4 ", 0) == 0; },
                                  std::chrono::seconds(60)))
      << down.log();
  sscanf(r.ask("GROUP up.group").c_str(), "211 %*d %d", low);
}

// Four large articles of a scripted upstream, taken as heads; each body read meets another
// odd answer: a reply naming another article, a refusal by a site with expire, a close in the
// middle of the body, and a site that is no longer configured.
TEST(PullBodies, OddUpstreamAnswers) {
  std::atomic<int> body3_tries{0};
  auto script = [&](const std::string &cmd) -> std::string {
    std::string heads = four_heads(cmd, "b");
    if (!heads.empty()) return heads;
    if (cmd == "BODY 1") return "222 1 <other@up> body\r\nnot this one\r\n.";
    if (cmd == "BODY <b1@up>") return "222 0 <b1@up> body\r\nright body 1\r\n..dotted\r\n.";
    if (cmd == "BODY 2" || cmd == "BODY <b2@up>") return "430 no such article";
    if (cmd == "BODY 3")
      return body3_tries++ == 0 ? "222 3 <b3@up> body\r\nfirst part only\r\nCLOSE" : "222 3 <b3@up> body\r\nwhole 3\r\n.";
    if (cmd == "BODY 4") return "222 4 <b4@up> body\r\nbody 4\r\n.";
    if (cmd == "BODY <b4@up>") return "222 0 <b4@up> body\r\nbody 4 by id\r\n.";
    return "200 ok";
  };
  Upstream up(script);
  PullingServer down;
  Reader r;
  int low = 0;
  ASSERT_NO_FATAL_FAILURE(read_four_heads(up, down, r, &low));
  // Another article's reply: read off, then asked for by message-id on the same link.
  std::string status = r.ask("BODY " + std::to_string(low));
  ASSERT_EQ(0u, status.rfind("222 ", 0)) << status;
  EXPECT_EQ("right body 1\r\n..dotted\r\n", r.text());
  // Refused by number and by message-id at a site with expire: deleted here.
  status = r.ask("BODY " + std::to_string(low + 1));
  EXPECT_EQ(0u, status.rfind("430 Expired Upstream found_xbody (BODY <b2@up> (" + up.host() + ") (up.group) 430", 0))
      << status;
  EXPECT_NE("221", r.ask("HEAD " + std::to_string(low + 1)).substr(0, 3));
  // Cut in the middle: the reader's connection ends rather than take a part for the whole.
  status = r.ask("BODY " + std::to_string(low + 2));
  EXPECT_EQ(0u, status.rfind("222 ", 0)) << status;
  EXPECT_TRUE(r.client().closed(30000));
  Reader again;
  ASSERT_TRUE(again.open(down.port));
  ASSERT_EQ(0u, again.ask("GROUP up.group").rfind("211 ", 0));
  status = again.ask("BODY " + std::to_string(low + 2));
  EXPECT_EQ(0u, status.rfind("222 ", 0)) << status;
  EXPECT_EQ("whole 3\r\n", again.text());
  EXPECT_EQ(2, body3_tries.load()) << "nothing of the cut body was stored";
  ASSERT_TRUE(down.stop());

  // The Xbody site is no longer configured: without g_pull_tryall nobody else is asked.
  Upstream other(script);
  ASSERT_TRUE(down.start("\tg_pull host=" + other.host() + " maxbody=2000\n"));
  Reader r2;
  ASSERT_TRUE(r2.open(down.port));
  ASSERT_EQ(0u, r2.ask("GROUP up.group").rfind("211 ", 0));
  status = r2.ask("BODY " + std::to_string(low + 3));
  EXPECT_EQ("430 Upstream (Cannot find host to pull from (" + up.host() + ") (up.group))", status);
  EXPECT_EQ(0u, other.count_of("BODY"));
  ASSERT_TRUE(down.stop());
  // With it, the sites that carry the group are asked by message-id.
  ASSERT_TRUE(down.start("\tg_pull host=" + other.host() + " maxbody=2000\n\tg_pull_tryall true\n"));
  Reader r3;
  ASSERT_TRUE(r3.open(down.port));
  ASSERT_EQ(0u, r3.ask("GROUP up.group").rfind("211 ", 0));
  status = r3.ask("BODY " + std::to_string(low + 3));
  ASSERT_EQ(0u, status.rfind("222 ", 0)) << status;
  EXPECT_EQ("body 4 by id\r\n", r3.text());
  EXPECT_EQ(1u, other.count_of("BODY <b4@up>"));
  EXPECT_EQ(0u, other.count_of("BODY 4"));
  EXPECT_TRUE(down.stop());
}

// A site with expire that answers a body request with a refusal of the session (an internal
// fault, a login wanted) says nothing about the article: the head stays, and once the site
// answers again the body comes.
TEST(PullBodies, SessionRefusalDeletesNothing) {
  std::atomic<bool> refuse{true};
  auto script = [&](const std::string &cmd) -> std::string {
    std::string heads = four_heads(cmd, "s");
    if (!heads.empty()) return heads;
    bool first = cmd == "BODY 1" || cmd == "BODY <s1@up>";
    if (cmd.rfind("BODY", 0) == 0 && refuse.load()) return first ? "403 internal fault" : "480 authentication required";
    int a = 0;
    if (sscanf(cmd.c_str(), "BODY %d", &a) == 1)
      return "222 " + std::to_string(a) + " <s" + std::to_string(a) + "@up> body\r\nbody " + std::to_string(a) + "\r\n.";
    return "200 ok";
  };
  Upstream up(script);
  PullingServer down;
  Reader r;
  int low = 0;
  ASSERT_NO_FATAL_FAILURE(read_four_heads(up, down, r, &low));
  for (int k = 0; k < 2; k++) {
    SCOPED_TRACE(k == 0 ? "403" : "480");
    std::string status = r.ask("BODY " + std::to_string(low + k));
    EXPECT_EQ(0u, status.rfind("430 ", 0)) << status;
    status = r.ask("HEAD " + std::to_string(low + k));
    EXPECT_EQ(0u, status.rfind("221 ", 0)) << status;
    if (status.rfind("221 ", 0) == 0) r.text();
  }
  std::string group = r.ask("GROUP up.group");
  EXPECT_EQ(0u, group.rfind("211 4 ", 0)) << group;
  refuse = false;
  for (int k = 0; k < 2; k++) {
    std::string status = r.ask("BODY " + std::to_string(low + k));
    ASSERT_EQ(0u, status.rfind("222 ", 0)) << status;
    EXPECT_EQ("body " + std::to_string(k + 1) + "\r\n", r.text());
  }
  EXPECT_TRUE(down.stop());
}

// An article of a check pull past g_msg_max is read on to its end without its bytes being kept,
// and refused. The upstream holds the end line back while the server's memory is looked at.
TEST(PullOversize, ArticleIsReadOnWithoutKeepingItsBytes) {
  std::string body;
  while (body.size() < 30000000) body += std::string(98, 'x') + "\r\n";
  auto script = [&](const std::string &cmd) -> std::string {
    if (cmd.rfind("LIST", 0) == 0) return "215 list\r\nup.big 1 1 y\r\n.";
    if (cmd == "GROUP up.big") return "211 1 1 1 up.big";
    if (cmd.rfind("XOVER", 0) == 0) return "224 overview\r\n" + over_line(1, "<big@up>", 500, "up.big") + "\r\n.";
    if (cmd == "ARTICLE 1") return article_reply(220, 1, "<big@up>", body + Upstream::k_hold, "up.big");
    return "200 ok";
  };
  Upstream up(script);
  std::atomic<bool> at_end{false}, go_on{false};
  up.hold = [&] {
    at_end = true;
    zn_test::wait_until([&] { return go_on.load(); }, std::chrono::seconds(120));
  };
  struct release {
    std::atomic<bool> &go;
    ~release() { go = true; }
  } let_go{go_on};
  PullingServer down;
  ASSERT_TRUE(down.start("\tg_pull host=" + up.host() + " maxbody=5000\n\tg_msg_max \"2mb\"\n\tg_pull_fast true\n"))
      << down.output();
  Reader r;
  ASSERT_TRUE(r.open(down.port));
  // The group comes with the upstream's list; a reader's GROUP sets the pull going.
  ASSERT_TRUE(zn_test::wait_until([&] { return at_end.load() || (r.ask("GROUP up.big"), at_end.load()); },
                                  std::chrono::seconds(60)))
      << [&] {
           std::string all;
           for (const std::string &c : up.commands()) all += c + "\n";
           return all;
         }() << down.log().substr(down.log().size() > 6000 ? down.log().size() - 6000 : 0);
  long long held = tarnil_test::article_bytes_held(down);
  EXPECT_GE(held, 0);
  EXPECT_LT(held, 1048576) << "bytes past the limit are not kept, nor those before";
  go_on = true;
  auto after_article = [&] {
    std::vector<std::string> seen = up.commands();
    auto at = std::find(seen.begin(), seen.end(), "ARTICLE 1");
    return at != seen.end() && at + 1 != seen.end();
  };
  EXPECT_TRUE(zn_test::wait_until(after_article, std::chrono::seconds(60)));
  EXPECT_EQ("430", r.ask("ARTICLE <big@up>").substr(0, 3)) << "refused, not stored cut";
  EXPECT_TRUE(down.stop());
}

}  // namespace
