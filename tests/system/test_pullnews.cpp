// INN's pullnews pulls a group from us as a reader does (GROUP, then ARTICLE by number, keeping
// its high-water mark in its own file) in runs of a bounded size, while the server is killed
// with SIGKILL, stopped and started again between the runs and takes new articles: in the end
// pullnews has fetched every article exactly once, each as it was sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/news/news_server_util.h"
#include "tests/news/nntp_test_util.h"
#include "tests/news/peer_test_util.h"

namespace {

using zn_peer_test::Instance;

const char *k_pullnews = "/usr/lib/news/bin/pullnews";

// A body with dotted lines, an empty line and 8-bit text, about size bytes, as a peer sends it.
std::string body_of(size_t size, int n) {
  std::string body = "..a dotted first line of " + std::to_string(n) + "\r\n\r\n8-bit: \xe9t\xe9\r\n";
  for (int i = 0; body.size() < size; i++) body += (i % 5 == 0 ? ".." : "") + std::string("line ") + std::to_string(i) + "\r\n";
  return body;
}

// The articles of an rnews batch ("#! rnews <size>" and that many bytes, in turn), by message-id.
// False when the batch is not well formed.
bool rnews_articles(const std::string &text, std::map<std::string, std::vector<std::string>> *by_id) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos || text.compare(at, 9, "#! rnews ") != 0) return false;
    size_t size = strtoul(text.c_str() + at + 9, nullptr, 10);
    if (end + 1 + size > text.size()) return false;
    std::string art = text.substr(end + 1, size);
    at = end + 1 + size;
    size_t id = art.find("\nMessage-ID: ");
    if (id == std::string::npos) return false;
    id += 13;
    (*by_id)[art.substr(id, art.find('\n', id) - id)].push_back(art);
  }
  return true;
}

class Pullnews : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(k_pullnews, X_OK) != 0) GTEST_SKIP() << "pullnews is not installed (scripts/setup-deps)";
  }
  // Feeds count new articles to the server; true when each was taken.
  bool feed(int count) {
    zn_peer_test::Session s(up_.port());
    if (!s.ok()) return false;
    std::string out;
    for (int i = 0; i < count; i++) {
      int n = (int)sent_.size();
      std::string id = "<pn" + std::to_string(n) + "@peer.example>";
      sent_.push_back({id, body_of(200 + (n * 613) % 9000, n)});
      out += zn_peer_test::takethis(id, "pull.test", sent_.back().second);
    }
    s.send(out);
    for (int i = 0; i < count; i++)
      if (s.line().compare(0, 4, "239 ") != 0) return false;
    return true;
  }
  // One run of pullnews taking at most max articles (all when 0) into its own rnews batch; its
  // exit status. The batch's articles go to got_.
  int pull(int max) {
    std::string name = "run" + std::to_string(runs_++);
    std::vector<std::string> args{k_pullnews, "-c", dir_.file("pullnews.marks"), "-r", dir_.file(name + ".rnews"),
                                  "-l", dir_.file(name + ".log"), "-t", "1", "-T", "1", "-k", "1"};
    if (max) {
      args.push_back("-M");
      args.push_back(std::to_string(max));
    }
    int rc = zn_news_test::run_program(args, dir_.file(name + ".out"));
    EXPECT_TRUE(rnews_articles(zn_test::read_file(dir_.file(name + ".rnews")), &got_)) << name;
    return rc;
  }
  std::string said(int run) {
    std::string name = "run" + std::to_string(run);
    return zn_test::read_file(dir_.file(name + ".out")) + zn_test::read_file(dir_.file(name + ".log"));
  }

  zn_test::TempDir dir_{false};
  Instance up_{true};
  std::vector<std::pair<std::string, std::string>> sent_;
  std::map<std::string, std::vector<std::string>> got_;
  int runs_ = 0;
};

TEST_F(Pullnews, RunsAcrossRestartsFetchEveryArticleOnce) {
  ASSERT_TRUE(up_.start("")) << up_.output();
  ASSERT_TRUE(feed(150));
  ASSERT_TRUE(zn_test::write_file(dir_.file("pullnews.marks"),
                                  "127.0.0.1:" + std::to_string(up_.port()) + "\n    pull.test 0 0\n"));
  ASSERT_EQ(0, pull(60)) << said(0);
  EXPECT_EQ(60u, got_.size()) << said(0);

  // Killed and started again: the numbers pullnews keeps still lead to the next article.
  up_.kill9();
  ASSERT_TRUE(up_.start("", "out2.txt")) << up_.output();
  ASSERT_TRUE(feed(40));
  ASSERT_EQ(0, pull(60)) << said(1);
  EXPECT_EQ(120u, got_.size()) << said(1);

  // An orderly stop and start, then the rest.
  ASSERT_TRUE(up_.stop());
  ASSERT_TRUE(up_.start("", "out3.txt")) << up_.output();
  ASSERT_TRUE(feed(25));
  ASSERT_EQ(0, pull(0)) << said(2);
  // Nothing new: a last run fetches nothing.
  ASSERT_EQ(0, pull(0)) << said(3);

  EXPECT_EQ(sent_.size(), got_.size());
  for (auto &[id, body] : sent_) {
    auto it = got_.find(id);
    if (it == got_.end()) {
      ADD_FAILURE() << id << " was never fetched";
      continue;
    }
    EXPECT_EQ(1u, it->second.size()) << id << " fetched " << it->second.size() << " times";
    const std::string &art = it->second[0];
    size_t split = art.find("\n\n");
    ASSERT_NE(std::string::npos, split) << art;
    EXPECT_EQ(nntp_test::reader_text(body), art.substr(split + 2)) << id;
    EXPECT_NE(std::string::npos, art.find("\nNewsgroups: pull.test\n")) << art.substr(0, split);
    EXPECT_NE(std::string::npos, ("\n" + art).find("\nSubject: relay " + id + "\n")) << art.substr(0, split);
  }
  EXPECT_TRUE(up_.stop());
}

// pullnews -O asks the server it feeds with STAT <message-id>, on a session that has selected no
// group, whether it has an article already: what it has is neither fetched nor sent again.
TEST_F(Pullnews, OptimisedModeSendsOnlyWhatTheServerLacks) {
  ASSERT_TRUE(up_.start("")) << up_.output();
  ASSERT_TRUE(feed(30));
  Instance down(true);
  ASSERT_TRUE(down.start("")) << down.output();
  {
    // The first twelve reach the server fed by pullnews another way first.
    zn_peer_test::Session s(down.port());
    ASSERT_TRUE(s.ok());
    std::string out;
    for (int i = 0; i < 12; i++) out += zn_peer_test::takethis(sent_[i].first, "pull.test", sent_[i].second);
    s.send(out);
    for (int i = 0; i < 12; i++) ASSERT_EQ(0u, s.line().find("239 ")) << i;
  }
  ASSERT_TRUE(zn_test::write_file(dir_.file("pullnews.marks"),
                                  "127.0.0.1:" + std::to_string(up_.port()) + "\n    pull.test 0 0\n"));
  int rc = zn_news_test::run_program({k_pullnews, "-c", dir_.file("pullnews.marks"), "-s",
                                      "127.0.0.1:" + std::to_string(down.port()), "-O", "-d", "1", "-l",
                                      dir_.file("o.log"), "-t", "1", "-T", "1"},
                                     dir_.file("o.out"));
  std::string log = zn_test::read_file(dir_.file("o.log")) + zn_test::read_file(dir_.file("o.out"));
  ASSERT_EQ(0, rc) << log;
  for (int i = 0; i < 30; i++) {
    bool skipped = log.find("already existing message " + sent_[i].first + " ") != std::string::npos;
    EXPECT_EQ(i < 12, skipped) << sent_[i].first << "\n" << log;
  }
  // Only the other eighteen were fetched and sent (its count of offers takes in the skipped).
  size_t sent = 0;
  for (size_t at = 0; (at = log.find("\tMessage-ID: <pn", at)) != std::string::npos; at++) sent++;
  EXPECT_EQ(18u, sent) << log;
  EXPECT_NE(std::string::npos, log.find("18 articles were accepted")) << log;
  std::vector<std::string> ids;
  for (auto &[id, body] : sent_) ids.push_back(id);
  EXPECT_EQ(30u, down.holds(ids).size());
  EXPECT_TRUE(down.stop());
  EXPECT_TRUE(up_.stop());
}

}  // namespace
