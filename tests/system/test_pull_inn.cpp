// Pulling from INN 2.7: a fresh server creates INN's groups and a reader's GROUP brings the
// articles; articles at maxbody or above arrive as heads and reading one brings INN's body
// unchanged; a cancelled article gives each 430 form by expire and is deleted only with it; a
// pull killed with SIGKILL again and again ends with every article once.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/news/inn_test_util.h"
#include "tests/news/pull_test_util.h"

namespace {

using zn_inn_test::InnServer;
using zn_pull_test::PullingServer;
using zn_pull_test::Reader;

std::string article_text(const std::string &group, const std::string &mid, size_t body_size, int n) {
  std::string body;
  for (int i = 0; body.size() < body_size; i++) {
    if (i % 9 == 4) body += ".";
    body += "line " + std::to_string(i) + " of article " + std::to_string(n) + ", filler to give it some length\r\n";
  }
  return "Path: inn.test!not-for-mail\r\nFrom: Poster <poster@inn.test>\r\nNewsgroups: " + group +
         "\r\nSubject: article " + std::to_string(n) + "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: " +
         mid + "\r\n\r\n" + body;
}

std::vector<std::pair<std::string, std::string>> articles(const std::string &group, const std::string &tag, int count,
                                                          size_t body_size) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < count; i++) {
    std::string mid = "<" + tag + std::to_string(i) + "@inn.test>";
    out.push_back({mid, article_text(group, mid, body_size, i)});
  }
  return out;
}

std::string site_line(const InnServer &inn, const std::string &params = "") {
  return "\tg_pull host=127.0.0.1:" + std::to_string(inn.port) + " " + params + "\n";
}

// The message-ids of the group's overview, number by number.
std::map<int, std::string> overview(Reader &r, const std::string &group) {
  std::map<int, std::string> out;
  std::string g = r.ask("GROUP " + group);
  int low = 0, high = 0;
  if (sscanf(g.c_str(), "211 %*d %d %d", &low, &high) != 2 || high < low) return out;
  std::string status = r.ask("XOVER " + std::to_string(low) + "-" + std::to_string(high));
  if (status.rfind("224", 0) != 0) return out;
  std::string text = r.text(60000);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    std::string line = text.substr(at, end - at);
    at = end + 2;
    std::vector<std::string> f;
    size_t p = 0;
    for (;;) {
      size_t tab = line.find('\t', p);
      f.push_back(line.substr(p, tab == std::string::npos ? std::string::npos : tab - p));
      if (tab == std::string::npos) break;
      p = tab + 1;
    }
    if (f.size() > 4) out[atoi(f[0].c_str())] = f[4];
  }
  return out;
}

class PullInn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zn_inn_test::inn_installed()) GTEST_SKIP() << "INN is not installed (scripts/setup-deps)";
  }
};

TEST_F(PullInn, GroupsArticlesAndHeadOnlyBodies) {
  InnServer inn;
  ASSERT_TRUE(inn.start({"inn.small", "inn.big"}));
  auto small = articles("inn.small", "s", 10, 300);
  auto big = articles("inn.big", "b", 3, 6000);
  ASSERT_EQ(10, inn.feed(small));
  ASSERT_EQ(3, inn.feed(big));
  PullingServer down;
  ASSERT_TRUE(down.start(site_line(inn, "maxbody=3000") + "\tg_pull_fast true\n")) << down.output();
  Reader r;
  ASSERT_TRUE(r.open(down.port));
  ASSERT_TRUE(zn_test::wait_until([&] { return r.ask("GROUP inn.small").rfind("211 ", 0) == 0; },
                                  std::chrono::seconds(60)))
      << down.log();
  EXPECT_EQ(0u, r.group_until("inn.small", 10).rfind("211 10 ", 0));
  std::map<int, std::string> got = overview(r, "inn.small");
  std::set<std::string> mids;
  for (auto &kv : got) mids.insert(kv.second);
  EXPECT_EQ(10u, mids.size());
  for (auto &a : small) EXPECT_EQ(1u, mids.count(a.first)) << a.first;

  // At maxbody or above: heads, with the body read from INN when asked for.
  ASSERT_EQ(0u, r.group_until("inn.big", 3).rfind("211 3 ", 0));
  Reader direct;
  ASSERT_TRUE(direct.open(inn.port));
  ASSERT_EQ(0u, direct.ask("MODE READER").rfind("20", 0));
  for (auto &kv : overview(r, "inn.big")) {
    std::string head = r.ask("HEAD " + std::to_string(kv.first));
    ASSERT_EQ(0u, head.rfind("221 ", 0)) << head;
    EXPECT_NE(std::string::npos, r.text().find("Xbody: 127.0.0.1:" + std::to_string(inn.port) + " inn.big "));
    std::string want_status = direct.ask("BODY " + kv.second);
    ASSERT_EQ(0u, want_status.rfind("222 ", 0)) << want_status;
    std::string want = direct.text();
    std::string status = r.ask("BODY " + std::to_string(kv.first));
    ASSERT_EQ(0u, status.rfind("222 ", 0)) << status;
    EXPECT_NE(std::string::npos, status.find(kv.second));
    EXPECT_EQ(want, r.text());
    // ARTICLE now from the local store: the same body after the head.
    ASSERT_EQ(0u, r.ask("ARTICLE " + std::to_string(kv.first)).rfind("220 ", 0));
    std::string whole = r.text();
    EXPECT_EQ(want, whole.substr(whole.find("\r\n\r\n") + 4));
  }
  EXPECT_TRUE(down.stop());
}

TEST_F(PullInn, CancelledArticleGivesEach430FormByExpire) {
  InnServer inn;
  ASSERT_TRUE(inn.start({"inn.big"}));
  auto big = articles("inn.big", "c", 3, 6000);
  ASSERT_EQ(3, inn.feed(big));
  PullingServer with_expire, without;
  ASSERT_TRUE(with_expire.start(site_line(inn, "maxbody=3000 expire=true") + "\tg_pull_fast true\n"));
  ASSERT_TRUE(without.start(site_line(inn, "maxbody=3000") + "\tg_pull_fast true\n"));
  Reader a, b;
  ASSERT_TRUE(a.open(with_expire.port));
  ASSERT_TRUE(b.open(without.port));
  for (Reader *r : {&a, &b})
    ASSERT_TRUE(zn_test::wait_until([&] { return r->group_until("inn.big", 3, 5).rfind("211 3 ", 0) == 0; },
                                    std::chrono::seconds(60)));
  std::map<int, std::string> on_a = overview(a, "inn.big"), on_b = overview(b, "inn.big");
  ASSERT_EQ(3u, on_a.size());
  ASSERT_EQ(3u, on_b.size());
  ASSERT_TRUE(inn.cancel("<c1@inn.test>"));
  auto number_of = [](const std::map<int, std::string> &m, const std::string &mid) {
    for (auto &kv : m)
      if (kv.second == mid) return kv.first;
    return -1;
  };
  int na = number_of(on_a, "<c1@inn.test>"), nb = number_of(on_b, "<c1@inn.test>");
  std::string ra = a.ask("BODY " + std::to_string(na));
  EXPECT_EQ(0u, ra.rfind("430 Expired Upstream found_xbody (", 0)) << ra;
  EXPECT_NE("220", a.ask("ARTICLE " + std::to_string(na)).substr(0, 3)) << "deleted with expire";
  std::string rb = b.ask("BODY " + std::to_string(nb));
  EXPECT_EQ(0u, rb.rfind("430 Upstream (", 0)) << rb;
  EXPECT_EQ(0u, b.ask("HEAD " + std::to_string(nb)).rfind("221 ", 0)) << "kept without expire";
  b.text();
  // The others are still read whole from INN.
  int other = number_of(on_a, "<c2@inn.test>");
  EXPECT_EQ(0u, a.ask("BODY " + std::to_string(other)).rfind("222 ", 0));
  a.text();
  EXPECT_TRUE(with_expire.stop());
  EXPECT_TRUE(without.stop());
  EXPECT_NE(std::string::npos, zn_test::read_file(with_expire.file("body.log")).find("Item deleted as not available upstream"));
  EXPECT_NE(std::string::npos, zn_test::read_file(without.file("body.log")).find("Not deleting as didn't contact a site"));
}

// Killed with SIGKILL in the middle of the pull, several times: in the end every one of INN's
// articles is here once.
TEST_F(PullInn, KilledPullResumesWithoutLossOrRepeat) {
  const int total = 3000;
  InnServer inn;
  ASSERT_TRUE(inn.start({"inn.many"}));
  auto many = articles("inn.many", "m", total, 2000);
  ASSERT_EQ(total, inn.feed(many));
  PullingServer down;
  std::string site = site_line(inn);
  for (int round = 0; round < 3; round++) {
    ASSERT_TRUE(down.start(site + "\tg_pull_fast true\n")) << down.output();
    Reader r;
    ASSERT_TRUE(r.open(down.port));
    int before = 0;
    std::string g = r.ask("GROUP inn.many");
    if (g.rfind("211 ", 0) == 0) before = atoi(g.c_str() + 4);
    // Let it take some more, then kill it mid-pull.
    int goal = before + 400 + round * 150;
    ASSERT_TRUE(zn_test::wait_until(
        [&] {
          std::string line = r.ask("GROUP inn.many");
          return line.rfind("211 ", 0) == 0 && atoi(line.c_str() + 4) >= goal;
        },
        std::chrono::seconds(240)))
        << down.log();
    ASSERT_TRUE(down.kill9());
  }
  ASSERT_TRUE(down.start(site + "\tg_pull_fast true\n")) << down.output();
  Reader r;
  ASSERT_TRUE(r.open(down.port));
  std::string last = r.group_until("inn.many", total, 300);
  // The count may include a number given to an article the kill cut short: such a number is
  // a gap, never an index entry without its article.
  ASSERT_EQ(0u, last.rfind("211 ", 0)) << last;
  EXPECT_GE(atoi(last.c_str() + 4), total) << last;
  // After a kill the count holds the unused numbers of the run the journal reserved as well: the
  // overview tells when every article is in.
  std::map<int, std::string> got;
  zn_test::wait_until([&] { return (got = overview(r, "inn.many")).size() >= (size_t)total; }, std::chrono::seconds(300));
  std::map<std::string, int> seen;
  for (auto &kv : got) seen[kv.second]++;
  EXPECT_EQ((size_t)total, got.size());
  for (auto &a : many) EXPECT_EQ(1, seen[a.first]) << a.first;
  int low = 0, high = 0;
  ASSERT_EQ(2, sscanf(last.c_str(), "211 %*d %d %d", &low, &high)) << last;
  for (int n = low; n <= high; n++) {
    if (got.count(n)) continue;
    std::string reply = r.ask("STAT " + std::to_string(n));
    EXPECT_EQ(0u, reply.rfind("423 ", 0)) << n << ": " << reply;
  }
  EXPECT_TRUE(down.stop());
}

}  // namespace
