// The group index folder's disk runs full while links stream articles into several groups, some
// of them cross-posted, and a reader asks for the newest article of each group; then the disk has
// room again. The newest article of a group answers while its records wait for room; every
// acknowledged article is in its groups' listings and ranges, before and after a kill -9, and the
// cause of the failed writes is said, once per group.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/news/news_server_util.h"
#include "tests/news/nntp_test_util.h"
#include "tests/support/zn_small_disk.h"

namespace {

using nntp_test::Client;
using zn_news_test::Server;

struct Shape {
  int links, groups, xpost_percent;
};

std::string group_name(int g) { return std::string("k9.") + (char)('a' + g); }
std::string id_of(int link, int n) { return "<x" + std::to_string(link) + "." + std::to_string(n) + "@full.index>"; }

std::string newsgroups(const Shape &s, int link, int n) {
  int first = (link * 7 + n) % s.groups;
  std::string g = group_name(first);
  if (s.groups > 1 && (n * 37 + link * 11) % 100 < s.xpost_percent) g += "," + group_name((first + 1) % s.groups);
  return g;
}

std::string takethis(const std::string &id, const std::string &groups, int n) {
  return "TAKETHIS " + id + "\r\nPath: peer\r\nFrom: f@full.index\r\nNewsgroups: " + groups + "\r\nSubject: index " +
         std::to_string(n) + "\r\nMessage-ID: " + id + "\r\n\r\nbody of " + id + "\r\n.\r\n";
}

bool greet(Client &c, int port) { return c.connect_to("127.0.0.1", port) && c.line_or_empty().compare(0, 4, "200 ") == 0; }

// The group:number pairs of an article's Xref line.
std::vector<std::pair<std::string, int>> xref_of(const std::string &head) {
  std::vector<std::pair<std::string, int>> out;
  size_t at = head.find("\r\nXref: ");
  if (at == std::string::npos) return out;
  std::istringstream words(head.substr(at + 8, head.find("\r\n", at + 2) - at - 8));
  std::string w;
  words >> w;  // the host
  while (words >> w) {
    size_t colon = w.rfind(':');
    if (colon != std::string::npos) out.emplace_back(w.substr(0, colon), atoi(w.c_str() + colon + 1));
  }
  return out;
}

class FullIndexDisk : public ::testing::TestWithParam<Shape> {
 protected:
  int start(Server &s, const std::string &out) {
    std::string ini = zn_news_test::write_ini(home_, "\tg_spool path=\"" + home_.file("spool") +
                                                         "\" mb=1000\n\tg_access_feed \"127.0.0.1\"\n\tg_group_auto \"true\"\n"
                                                         "\tg_work_min \"-1mb\"\n\tg_spool_min \"-1mb\"\n");
    int port = zn_news_test::start_listening(s, ini, home_.file(out));
    EXPECT_GT(port, 0) << s.output();
    return port;
  }
  // What the server lists: group -> numbers, from LISTGROUP; and each group's GROUP reply.
  void listed(int port, std::map<std::string, std::set<int>> *numbers, std::map<std::string, std::string> *group) {
    Client c;
    ASSERT_TRUE(greet(c, port));
    for (int g = 0; g < GetParam().groups; g++) {
      std::string name = group_name(g);
      c.send("GROUP " + name + "\r\nLISTGROUP " + name + "\r\n");
      (*group)[name] = c.line_or_empty();
      std::string status = c.line_or_empty();
      ASSERT_EQ("211 ", status.substr(0, 4)) << status;
      std::string list = c.until("\r\n.\r\n");
      std::istringstream lines(list);
      for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line != ".\r") (*numbers)[name].insert(atoi(line.c_str()));
    }
  }
  // Every acknowledged article is listed in each of its groups, inside the group's range, and the
  // count lies between what is listed and the range's width.
  bool all_listed(int port, bool report) {
    std::map<std::string, std::set<int>> numbers;
    std::map<std::string, std::string> group;
    listed(port, &numbers, &group);
    int missing = 0;
    for (const auto &[name, want] : numbers_) {
      int count = 0, low = 0, high = 0;
      if (sscanf(group[name].c_str(), "211 %d %d %d", &count, &low, &high) != 3) {
        if (report) ADD_FAILURE() << name << ": " << group[name];
        return false;
      }
      for (int n : want) {
        if (numbers[name].count(n) && n >= low && n <= high) continue;
        if (report && missing < 10) ADD_FAILURE() << name << ":" << n << " acknowledged but not listed: " << group[name];
        missing++;
      }
      if (report) {
        EXPECT_GE(count, (int)numbers[name].size()) << group[name];
        EXPECT_LE(count, high - low + 1) << group[name];
      }
    }
    return missing == 0;
  }
  // news.err with the files it was rotated into, oldest first.
  std::string errors() const {
    std::string all;
    for (int k = 6; k >= 2; k--) all += zn_test::read_file(home_.file("news" + std::to_string(k) + ".err"));
    return all + zn_test::read_file(home_.file("news.err"));
  }
  zn_test::TempDir home_;
  std::map<std::string, std::set<int>> numbers_;  // acknowledged: group -> numbers
};

TEST_P(FullIndexDisk, AcknowledgedArticlesStayListedAndTheirRecordsAreWrittenWithRoom) {
  const Shape shape = GetParam();
  enum { ARTICLES = 240, WINDOW = 16 };
  zn_test::SmallDisk disk;
  if (!disk.mount_at(home_.file("idx"), 512)) GTEST_SKIP() << disk.why();
  std::vector<std::string> acked;
  std::mutex m;
  {
    Server s;
    int port = start(s, "first.txt");
    ASSERT_GT(port, 0);
    {
      // The groups are made while there is room.
      Client c;
      ASSERT_TRUE(greet(c, port));
      for (int g = 0; g < shape.groups; g++) {
        std::string id = "<seed" + std::to_string(g) + "@full.index>";
        c.send(takethis(id, group_name(g), g));
        ASSERT_EQ("239 " + id + " article stored ok", c.line_or_empty());
        acked.push_back(id);
      }
    }
    ASSERT_TRUE(disk.fill());
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    // group -> the high marks GROUP gave whose HEAD did not answer then, and how
    std::map<std::string, std::map<int, std::string>> unread;
    // A reader at the newest article of each group, as the links store them.
    std::thread reader([&] {
      Client c;
      if (!greet(c, port)) return;
      while (!done.load()) {
        for (int g = 0; g < shape.groups; g++) {
          c.send("GROUP " + group_name(g) + "\r\n");
          int count = 0, low = 0, high = 0;
          if (sscanf(c.line_or_empty().c_str(), "211 %d %d %d", &count, &low, &high) != 3) continue;
          c.send("HEAD " + std::to_string(high) + "\r\n");
          std::string got = c.line_or_empty();
          if (got.compare(0, 4, "221 ") == 0) {
            c.until("\r\n.\r\n");
          } else if (count > 0) {
            std::lock_guard<std::mutex> lock(m);
            unread[group_name(g)].insert({high, got});
          }
        }
        rounds++;
      }
    });
    std::vector<std::thread> links;
    for (int k = 0; k < shape.links; k++)
      links.emplace_back([&, k] {
        Client c;
        ASSERT_TRUE(greet(c, port));
        for (int w = 0; w < ARTICLES / WINDOW; w++) {
          std::string burst;
          for (int n = w * WINDOW; n < (w + 1) * WINDOW; n++) burst += takethis(id_of(k, n), newsgroups(shape, k, n), n);
          c.send(burst);
          for (int n = w * WINDOW; n < (w + 1) * WINDOW; n++) {
            std::string line = c.line_or_empty();
            // The index folder's disk holds no article: every one is taken.
            ASSERT_EQ("239 " + id_of(k, n) + " article stored ok", line);
            std::lock_guard<std::mutex> lock(m);
            acked.push_back(id_of(k, n));
          }
        }
      });
    for (auto &t : links) t.join();
    // The housekeeping has met the full disk, with the reader still asking.
    EXPECT_TRUE(zn_test::wait_until(
        [&] { return errors().find("Cannot write index entry") != std::string::npos; },
        std::chrono::seconds(30)));
    int seen = rounds.load();
    EXPECT_TRUE(zn_test::wait_until([&] { return rounds.load() > seen + 20; }, std::chrono::seconds(30)));
    done = true;
    reader.join();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(disk.give_back(-1));
    {
      Client c;
      ASSERT_TRUE(greet(c, port));
      std::string burst;
      for (const std::string &id : acked) burst += "HEAD " + id + "\r\n";
      c.send(burst);
      for (const std::string &id : acked) {
        std::string head = c.until("\r\n.\r\n");
        ASSERT_EQ("221 ", head.substr(0, 4)) << id << ": " << head.substr(0, 200);
        for (const auto &[g, n] : xref_of(head)) numbers_[g].insert(n);
      }
    }
    // The records that waited reach the files with the room, and every article is listed.
    EXPECT_TRUE(zn_test::wait_until([&] { return all_listed(port, false); }, std::chrono::seconds(60)));
    all_listed(port, true);
    // A high mark that did not answer is a fault when its number holds an article now: a reader
    // was given a number it could not read.
    {
      Client c;
      ASSERT_TRUE(greet(c, port));
      int late = 0;
      std::string shown;
      for (const auto &[name, highs] : unread) {
        c.send("GROUP " + name + "\r\n");
        c.line_or_empty();
        for (const auto &[n, how] : highs) {
          c.send("STAT " + std::to_string(n) + "\r\n");
          if (c.line_or_empty().compare(0, 4, "223 ") == 0 && late++ < 10)
            shown += name + ":" + std::to_string(n) + " " + how + "\n";
        }
      }
      EXPECT_EQ(0, late) << "high marks given while the disk was full that answered only later, such as:\n" << shown;
    }
    ASSERT_TRUE(s.signal(SIGKILL));
    ASSERT_TRUE(s.wait_end());
  }
  Server again;
  int port = start(again, "second.txt");
  ASSERT_GT(port, 0);
  all_listed(port, true);
  std::string said = errors();
  EXPECT_EQ(std::string::npos, said.find("Cannot write index entry File exists")) << said;
  int times = 0;
  for (size_t at = said.find("Cannot write index entry"); at != std::string::npos; at = said.find("Cannot write index entry", at + 1))
    times++;
  EXPECT_LE(times, shape.groups) << "once per group while its records wait";
  again.signal(SIGTERM);
  EXPECT_TRUE(again.wait_end());
}

INSTANTIATE_TEST_SUITE_P(Shapes, FullIndexDisk,
                         ::testing::Values(Shape{1, 1, 0}, Shape{4, 6, 15}, Shape{4, 2, 50}),
                         [](const ::testing::TestParamInfo<Shape> &p) {
                           return std::to_string(p.param.links) + "links" + std::to_string(p.param.groups) + "groups" +
                                  std::to_string(p.param.xpost_percent) + "xpost";
                         });

}  // namespace
