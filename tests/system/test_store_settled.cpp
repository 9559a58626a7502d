// Links stream windows and post articles into one group while readers sit at its top: one asks
// GROUP and then every number up to the high mark it was told, another LIST ACTIVE and then the
// overview of the numbers up to the high mark listed, a third walks up with NEXT. A puller
// remembers "done up to high" after such a look and never asks below it again, so a number
// inside a range a reader was given must already answer if it is ever to hold an article.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/news/news_server_util.h"
#include "tests/news/nntp_test_util.h"

// A file of its own namespace: the unity build joins it with other system tests.
namespace settled_top {
namespace {

using nntp_test::Client;
using zn_news_test::Server;

enum { FEEDS = 4, POSTERS = 2, WINDOW = 32, STREAM_SECONDS = 8, LOOKS = 100 };
const char *const k_group = "settle.top";

std::string id_of(const char *kind, int link, int n) {
  return std::string("<") + kind + std::to_string(link) + "." + std::to_string(n) + "@settle.top>";
}

std::string article(const std::string &id) {
  return std::string("Path: peer\r\nFrom: f@settle.top\r\nNewsgroups: ") + k_group +
         "\r\nSubject: top\r\nMessage-ID: " + id + "\r\n\r\nbody of " + id + "\r\n.\r\n";
}

bool greet(Client &c, int port) {
  if (!c.connect_to("127.0.0.1", port)) return false;
  std::string hello = c.line_or_empty();
  return hello.compare(0, 4, "200 ") == 0 || hello.compare(0, 4, "201 ") == 0;
}

// The lines of a multi-line reply up to its dot line; false when it did not end in time.
bool dot_lines(Client &c, std::vector<std::string> *lines) {
  for (;;) {
    std::string l;
    if (!c.line(&l, 30000)) return false;
    if (l == ".") return true;
    lines->push_back(l);
  }
}

// GROUP of the test's group: its reply, and the range it gives; false when it is not 211.
bool group_range(Client &c, int *count, int *low, int *high, std::string *reply) {
  c.send(std::string("GROUP ") + k_group + "\r\n");
  *reply = c.line_or_empty(30000);
  return sscanf(reply->c_str(), "211 %d %d %d", count, low, high) == 3;
}

// Numbers a reader was told lie in the group's range and that did not answer at that moment.
struct Misses {
  std::mutex m;
  std::map<int, std::string> first;  // number -> how it was first missed
  void add(int n, const std::string &how) {
    std::lock_guard<std::mutex> lock(m);
    first.insert({n, how});
  }
};

class SettledTop : public ::testing::Test {
 protected:
  int start(Server &s) {
    std::string ini = zn_news_test::write_ini(
        home_, "\tg_spool path=\"" + home_.file("spool") + "\" mb=1000\n\tg_access_feed \"127.0.0.1\"\n\tg_group_auto \"true\"\n");
    int port = zn_news_test::start_listening(s, ini, home_.file("server.txt"));
    EXPECT_GT(port, 0) << s.output();
    return port;
  }
  zn_test::TempDir home_;
};

TEST_F(SettledTop, EveryNumberInsideAGivenRangeAnswersAtOnce) {
  Server s;
  int port = start(s);
  ASSERT_GT(port, 0);
  {
    Client c;
    ASSERT_TRUE(greet(c, port));
    std::string id = id_of("seed", 0, 0);
    c.send("TAKETHIS " + id + "\r\n" + article(id));
    ASSERT_EQ("239 " + id + " article stored ok", c.line_or_empty());
  }
  std::atomic<bool> done{false};
  std::atomic<int> acked{0};
  Misses misses;
  std::atomic<long long> looks{0}, reads{0};

  // GROUP, then STAT of every number up to the high mark just given.
  auto by_group = [&] {
    Client c;
    if (!greet(c, port)) return;
    int seen = 0;
    while (!done.load()) {
      std::string reply;
      int count = 0, low = 0, high = 0;
      if (!group_range(c, &count, &low, &high, &reply)) {
        ADD_FAILURE() << reply;
        return;
      }
      if ((long long)count > (long long)high - low + 1) ADD_FAILURE() << "count past the range: " << reply;
      if (seen > 0 && high < seen) ADD_FAILURE() << "the high mark went down from " << seen << ": " << reply;
      if (seen == 0) seen = low - 1;
      if (high <= seen) continue;
      std::string burst;
      for (int n = seen + 1; n <= high; n++) burst += "STAT " + std::to_string(n) + "\r\n";
      c.send(burst);
      for (int n = seen + 1; n <= high; n++) {
        std::string got = c.line_or_empty(30000);
        if (got.compare(0, 4, "223 ") != 0) misses.add(n, "after \"" + reply + "\": " + got);
        reads++;
      }
      looks++;
      seen = high;
    }
  };
  // LIST ACTIVE, then the overview of the numbers up to the high mark listed.
  auto by_list = [&] {
    Client c;
    if (!greet(c, port)) return;
    std::string reply;
    int count = 0, low = 0, seen = 0;
    if (!group_range(c, &count, &low, &seen, &reply)) return;
    while (!done.load()) {
      c.send(std::string("LIST ACTIVE ") + k_group + "\r\n");
      std::vector<std::string> lines;
      if (c.line_or_empty(30000).compare(0, 4, "215 ") != 0 || !dot_lines(c, &lines) || lines.size() != 1) {
        ADD_FAILURE() << "LIST ACTIVE";
        return;
      }
      char name[200];
      int high = 0, lowest = 0;
      if (sscanf(lines[0].c_str(), "%199s %d %d", name, &high, &lowest) != 3) {
        ADD_FAILURE() << lines[0];
        return;
      }
      if (high <= seen) continue;
      c.send("XOVER " + std::to_string(seen + 1) + "-" + std::to_string(high) + "\r\n");
      std::vector<std::string> over;
      std::string status = c.line_or_empty(30000);
      if (status.compare(0, 4, "224 ") != 0 || !dot_lines(c, &over)) {
        ADD_FAILURE() << status;
        return;
      }
      std::set<int> listed;
      for (const std::string &l : over) listed.insert(atoi(l.c_str()));
      for (int n = seen + 1; n <= high; n++)
        if (!listed.count(n)) misses.add(n, "not in the overview after \"" + lines[0] + "\"");
      reads += high - seen;
      looks++;
      seen = high;
    }
  };
  // NEXT from the number last reached, up to the high mark the last GROUP gave.
  auto by_next = [&] {
    Client c;
    if (!greet(c, port)) return;
    int at = 0;
    while (!done.load()) {
      std::string reply;
      int count = 0, low = 0, high = 0;
      if (!group_range(c, &count, &low, &high, &reply)) return;
      if (at == 0) at = low;
      if (high <= at) continue;
      c.send("STAT " + std::to_string(at) + "\r\n");
      c.line_or_empty(30000);
      while (at < high) {
        c.send("NEXT\r\n");
        std::string got = c.line_or_empty(30000);
        int n = 0;
        if (sscanf(got.c_str(), "223 %d", &n) != 1) {
          misses.add(at + 1, "NEXT from " + std::to_string(at) + " after \"" + reply + "\": " + got);
          break;
        }
        for (int gap = at + 1; gap < n; gap++) misses.add(gap, "passed by NEXT after \"" + reply + "\"");
        at = n;
        reads++;
      }
      looks++;
    }
  };
  std::vector<std::thread> readers;
  readers.emplace_back(by_group);
  readers.emplace_back(by_group);
  readers.emplace_back(by_list);
  readers.emplace_back(by_next);

  // The links go on until the readers have looked often enough, however loaded the machine.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(STREAM_SECONDS);
  auto streaming = [&] {
    auto now = std::chrono::steady_clock::now();
    return now < until || (looks.load() < LOOKS && now < until + std::chrono::seconds(120));
  };
  std::vector<std::thread> links;
  for (int k = 0; k < FEEDS; k++)
    links.emplace_back([&, k] {
      Client c;
      ASSERT_TRUE(greet(c, port));
      for (int w = 0; streaming(); w++) {
        std::string burst;
        for (int n = w * WINDOW; n < (w + 1) * WINDOW; n++) {
          std::string id = id_of("feed", k, n);
          burst += "TAKETHIS " + id + "\r\n" + article(id);
        }
        c.send(burst);
        for (int n = w * WINDOW; n < (w + 1) * WINDOW; n++) {
          ASSERT_EQ("239 " + id_of("feed", k, n) + " article stored ok", c.line_or_empty(30000));
          acked++;
        }
      }
    });
  for (int k = 0; k < POSTERS; k++)
    links.emplace_back([&, k] {
      Client c;
      ASSERT_TRUE(greet(c, port));
      for (int n = 0; streaming(); n++) {
        c.send("POST\r\n");
        ASSERT_EQ("340", c.line_or_empty(30000).substr(0, 3));
        c.send(article(id_of("post", k, n)));
        ASSERT_EQ("240", c.line_or_empty(30000).substr(0, 3));
        acked++;
      }
    });
  for (auto &t : links) t.join();
  done = true;
  for (auto &t : readers) t.join();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_GE(looks.load(), LOOKS) << "the readers kept looking";

  // A miss is the fault only when its number holds an article now.
  Client c;
  ASSERT_TRUE(greet(c, port));
  std::string reply;
  int count = 0, low = 0, high = 0;
  ASSERT_TRUE(group_range(c, &count, &low, &high, &reply)) << reply;
  std::vector<int> missed;
  for (const auto &m : misses.first) missed.push_back(m.first);
  std::string burst;
  for (int n : missed) burst += "STAT " + std::to_string(n) + "\r\n";
  c.send(burst);
  int late = 0;
  std::string shown;
  for (int n : missed) {
    std::string got = c.line_or_empty(30000);
    if (got.compare(0, 4, "223 ") == 0 && late++ < 20) shown += std::to_string(n) + " " + misses.first[n] + "\n";
  }
  printf("settled top: %d articles acknowledged, %lld looks, %lld numbers read, %d missed, %d of them readable later\n",
         acked.load(), looks.load(), reads.load(), (int)missed.size(), late);
  EXPECT_EQ(0, late) << "numbers inside a given range that answered only later, such as:\n" << shown;
  ASSERT_TRUE(zn_test::write_file(home_.file("zarvonews.exit"), ""));
  EXPECT_TRUE(s.wait_end());
}

// The high mark GROUP gives; -1 when the reply is not 211.
int group_high(Client &c) {
  std::string reply;
  int count = 0, low = 0, high = 0;
  return group_range(c, &count, &low, &high, &reply) ? high : -1;
}

// The high mark readers are told stops below a number whose article is still being stored. An
// article is numbered only once it is whole, so a peer that stops inside a large body holds no
// number meanwhile and hides no other link's articles from the readers.
TEST_F(SettledTop, AStalledBodyHidesNoOtherArticle) {
  Server s;
  int port = start(s);
  ASSERT_GT(port, 0);
  Client reader, stalled, poster;
  ASSERT_TRUE(greet(reader, port));
  ASSERT_TRUE(greet(stalled, port));
  ASSERT_TRUE(greet(poster, port));
  std::string seed = id_of("seed", 0, 0);
  poster.send("TAKETHIS " + seed + "\r\n" + article(seed));
  ASSERT_EQ("239 " + seed + " article stored ok", poster.line_or_empty());
  int before = group_high(reader);
  ASSERT_GT(before, 0);

  // Large enough to come in many reads.
  std::string slow_id = id_of("slow", 0, 0);
  std::string slow = article(slow_id);
  std::string lines;
  for (int k = 0; k < 20000; k++) lines += "a line of the large body, line " + std::to_string(k) + "\r\n";
  size_t half = slow.find("\r\n\r\n") + 4;
  slow.insert(half, lines);
  half += lines.size() / 2;
  stalled.send("TAKETHIS " + slow_id + "\r\n" + slow.substr(0, half));

  std::string id = id_of("post", 0, 0);
  poster.send("POST\r\n");
  ASSERT_EQ("340", poster.line_or_empty().substr(0, 3));
  poster.send(article(id));
  ASSERT_EQ("240", poster.line_or_empty().substr(0, 3));
  EXPECT_EQ(before + 1, group_high(reader)) << "the stalled article holds a number";
  reader.send("STAT " + std::to_string(before + 1) + "\r\n");
  EXPECT_EQ("223 " + std::to_string(before + 1) + " " + id, reader.line_or_empty().substr(0, id.size() + 5 + std::to_string(before + 1).size()));

  stalled.send(slow.substr(half));
  EXPECT_EQ("239 " + slow_id + " article stored ok", stalled.line_or_empty());
  EXPECT_EQ(before + 2, group_high(reader));
  reader.send("STAT " + std::to_string(before + 2) + "\r\n");
  EXPECT_EQ("223 " + std::to_string(before + 2) + " " + slow_id,
            reader.line_or_empty().substr(0, slow_id.size() + 5 + std::to_string(before + 2).size()));
  ASSERT_TRUE(zn_test::write_file(home_.file("zarvonews.exit"), ""));
  EXPECT_TRUE(s.wait_end());
}

}  // namespace
}  // namespace settled_top
