// Starts of the real server after the last run ended badly: a kill -9 with a run of article
// numbers reserved (the count is the articles stored, not the run; a stopped.ok left from an
// earlier orderly stop goes), and a cut active.dat (every acknowledged article stays listed, and
// no number is given twice).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/news/news_server_util.h"
#include "tests/news/nntp_test_util.h"

namespace restart_system {
namespace {

using nntp_test::Client;
using zn_news_test::Server;

std::string takethis(const std::string &id, const std::string &group) {
  return "TAKETHIS " + id + "\r\nPath: peer\r\nFrom: f@restart.test\r\nNewsgroups: " + group +
         "\r\nSubject: restart\r\nMessage-ID: " + id + "\r\n\r\nbody of " + id + "\r\n.\r\n";
}

class Restart : public ::testing::Test {
 protected:
  int start(Server &s, const std::string &out) {
    std::string ini = zn_news_test::write_ini(home_, "\tg_spool path=\"" + home_.file("spool") +
                                                         "\" mb=1000\n\tg_access_feed \"127.0.0.1\"\n\tg_group_auto \"true\"\n");
    int port = zn_news_test::start_listening(s, ini, home_.file(out));
    EXPECT_GT(port, 0) << s.output();
    return port;
  }
  // Feeds the articles of each group in order into stored_; the number of the last one.
  int feed(int port, const std::map<std::string, int> &how_many) {
    int last = -1;
    Client c;
    EXPECT_TRUE(c.connect_to("127.0.0.1", port));
    c.line_or_empty();
    for (auto &[group, n] : how_many)
      for (int i = 0; i < n; i++) {
        std::string id = "<" + group + "." + std::to_string(fed_++) + "@restart.test>";
        c.send(takethis(id, group) + "HEAD " + id + "\r\n");
        EXPECT_EQ("239 " + id + " article stored ok", c.line_or_empty(30000));
        std::string head = c.until("\r\n.\r\n");
        size_t at = head.find(" " + group + ":");
        if (at == std::string::npos) {
          ADD_FAILURE() << head;
          return last;
        }
        last = atoi(head.c_str() + at + group.size() + 2);
        EXPECT_EQ(0u, stored_[group].count(last)) << group << ":" << last << " given twice";
        stored_[group][last] = id;
      }
    return last;
  }
  // GROUP's count, low and high of each group, and every stored article listed and read by number.
  std::map<std::string, std::vector<int>> check(int port) {
    std::map<std::string, std::vector<int>> marks;
    Client c;
    EXPECT_TRUE(c.connect_to("127.0.0.1", port));
    c.line_or_empty();
    for (auto &[group, numbers] : stored_) {
      c.send("GROUP " + group + "\r\nLISTGROUP " + group + "\r\n");
      std::string reply = c.line_or_empty(30000);
      int count = 0, low = 0, high = 0;
      EXPECT_EQ(3, sscanf(reply.c_str(), "211 %d %d %d", &count, &low, &high)) << reply;
      marks[group] = {count, low, high};
      EXPECT_EQ("211 ", c.line_or_empty(30000).substr(0, 4));
      std::set<int> listed;
      std::istringstream lines(c.until("\r\n.\r\n"));
      for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line != ".\r") listed.insert(atoi(line.c_str()));
      for (auto &[n, id] : numbers) {
        EXPECT_TRUE(listed.count(n)) << group << ":" << n << " not listed: " << reply;
        c.send("STAT " + std::to_string(n) + "\r\n");
        EXPECT_EQ("223 " + std::to_string(n) + " " + id, c.line_or_empty(30000).substr(0, 5 + std::to_string(n).size() + id.size()));
      }
    }
    return marks;
  }
  zn_test::TempDir home_;
  std::map<std::string, std::map<int, std::string>> stored_;
  int fed_ = 0;
};

TEST_F(Restart, AfterAKillTheCountIsTheArticlesAndStoppedOkGoes) {
  // What an earlier orderly stop left.
  ASSERT_TRUE(zn_test::write_file(home_.file("stopped.ok"), ""));
  {
    Server s;
    int port = start(s, "first.txt");
    ASSERT_GT(port, 0);
    EXPECT_FALSE(zn_test::file_exists(home_.file("stopped.ok"))) << "a running server has not stopped";
    feed(port, {{"kill.one", 3}});
    ASSERT_TRUE(s.signal(SIGKILL));
    ASSERT_TRUE(s.wait_end());
  }
  Server s;
  int port = start(s, "second.txt");
  ASSERT_GT(port, 0);
  std::vector<int> marks = check(port)["kill.one"];
  EXPECT_EQ(3, marks[0]) << "count, low " << marks[1] << ", high " << marks[2];
  EXPECT_EQ(10, marks[1]);
  EXPECT_FALSE(zn_test::file_exists(home_.file("stopped.ok")));
  // Numbers go on above the run the killed server had reserved.
  int high = marks[2];
  EXPECT_GT(feed(port, {{"kill.one", 1}}), high);
  ASSERT_TRUE(zn_test::write_file(home_.file("zarvonews.exit"), ""));
  ASSERT_TRUE(s.wait_end());
  EXPECT_TRUE(zn_test::file_exists(home_.file("stopped.ok")));
}

TEST_F(Restart, ACutActiveDatLosesNoArticleAndGivesNoNumberTwice) {
  {
    Server s;
    int port = start(s, "first.txt");
    ASSERT_GT(port, 0);
    feed(port, {{"cut.a", 5}, {"cut.b", 7}});
    ASSERT_TRUE(zn_test::write_file(home_.file("zarvonews.exit"), ""));
    ASSERT_TRUE(s.wait_end());
  }
  std::string dat = home_.file("work/active.dat");
  struct stat st {};
  ASSERT_EQ(0, stat(dat.c_str(), &st));
  ASSERT_EQ(0, truncate(dat.c_str(), st.st_size - 10));
  Server s;
  int port = start(s, "second.txt");
  ASSERT_GT(port, 0);
  std::map<std::string, std::vector<int>> marks = check(port);
  EXPECT_EQ(5, marks["cut.a"][0]);
  EXPECT_EQ(7, marks["cut.b"][0]);
  std::string errors = zn_test::read_file(home_.file("news.err"));
  EXPECT_NE(std::string::npos, errors.find("active.dat is cut inside a record")) << errors;
  EXPECT_NE(std::string::npos, errors.find("group cut.b recounted from its index records: 7 articles")) << errors;
  int top = stored_["cut.b"].rbegin()->first;
  EXPECT_GT(feed(port, {{"cut.b", 1}}), top) << "a number given twice";
  check(port);
  ASSERT_TRUE(zn_test::write_file(home_.file("zarvonews.exit"), ""));
  EXPECT_TRUE(s.wait_end());
}

}  // namespace
}  // namespace restart_system
