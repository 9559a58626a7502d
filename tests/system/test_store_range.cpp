// Four links stream windows of 32 articles into two groups while a reader asks, every 50 ms,
// for one group's range and the head of its newest number, as a newsreader at the top of a busy
// group does, and the housekeeping's range fix runs meanwhile. No number goes to two articles, no
// group's high mark goes down, and every acknowledged article is served as itself by id and by
// number and listed in its groups: after the run, after an orderly restart and after a kill -9.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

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
namespace range_race {
namespace {

using nntp_test::Client;
using zn_news_test::Server;

enum { LINKS = 4, WINDOW = 32, STREAM_SECONDS = 15 };
// Commands sent in one burst before their replies are read.
constexpr size_t k_turn = 500;
const char *const k_groups[] = {"race.a", "race.b"};

std::string id_of(int link, int n) { return "<r" + std::to_string(link) + "." + std::to_string(n) + "@range.race>"; }

std::string takethis(const std::string &id, const char *group) {
  return "TAKETHIS " + id + "\r\nPath: peer\r\nFrom: f@range.race\r\nNewsgroups: " + group +
         "\r\nSubject: race\r\nMessage-ID: " + id + "\r\n\r\nbody of " + id + "\r\n.\r\n";
}

bool greet(Client &c, int port) { return c.connect_to("127.0.0.1", port) && c.line_or_empty().compare(0, 4, "200 ") == 0; }

std::string header(const std::string &head, const std::string &name) {
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

class RangeRace : public ::testing::Test {
 protected:
  int start(Server &s, const std::string &out) {
    std::string ini = zn_news_test::write_ini(
        home_, "\tg_spool path=\"" + home_.file("spool") + "\" mb=1000\n\tg_access_feed \"127.0.0.1\"\n\tg_group_auto \"true\"\n");
    int port = zn_news_test::start_listening(s, ini, home_.file(out));
    EXPECT_GT(port, 0) << s.output();
    return port;
  }

  // Every acknowledged article read by its id: itself, under numbers no other article has. The
  // numbers are those of the first look; a later one must find the same.
  void check_ids(int port, const char *when) {
    SCOPED_TRACE(when);
    Client c;
    ASSERT_TRUE(greet(c, port));
    std::map<std::pair<std::string, int>, std::string> owner;
    int bad = 0;
    // In turns: one burst of every id fills both sides' socket buffers before the first reply is
    // read once the links have taken in some 100,000 articles.
    for (size_t from = 0; from < acked_.size(); from += k_turn) {
      size_t to = std::min(acked_.size(), from + k_turn);
      std::string burst;
      for (size_t k = from; k < to; k++) burst += "HEAD " + acked_[k] + "\r\n";
      c.send(burst);
      for (size_t k = from; k < to; k++) {
        const std::string &id = acked_[k];
        std::string status = c.line_or_empty(30000);
        std::string head = status.compare(0, 4, "221 ") == 0 ? c.until("\r\n.\r\n") : "";
        if (header(head, "Message-ID") != id) {
          if (bad++ < 10) ADD_FAILURE() << id << " answers " << status << "\n" << head.substr(0, 300);
          continue;
        }
        std::istringstream xref(header(head, "Xref"));
        std::string word;
        xref >> word;  // the host
        while (xref >> word) {
          size_t colon = word.rfind(':');
          std::pair<std::string, int> at{word.substr(0, colon), atoi(word.c_str() + colon + 1)};
          auto [it, fresh] = owner.insert({at, id});
          if (!fresh && bad++ < 10) ADD_FAILURE() << at.first << ":" << at.second << " given to " << it->second << " and " << id;
          auto known = numbers_.find(id);
          if (known == numbers_.end())
            numbers_[id] = at;
          else if (known->second != at && bad++ < 10)
            ADD_FAILURE() << id << " was " << known->second.first << ":" << known->second.second << ", now " << word;
        }
      }
    }
    EXPECT_EQ(0, bad) << "articles not served as themselves";
  }

  // By number: each group's listing holds every acknowledged article of it, inside its range,
  // each number reads as its article, and the count lies between the listing and the range.
  void check_numbers(int port, const char *when) {
    SCOPED_TRACE(when);
    Client c;
    ASSERT_TRUE(greet(c, port));
    std::map<std::string, std::vector<std::pair<int, std::string>>> of_group;
    for (const auto &[id, at] : numbers_) of_group[at.first].push_back({at.second, id});
    for (const char *g : k_groups) {
      c.send(std::string("GROUP ") + g + "\r\nLISTGROUP " + g + "\r\n");
      std::string reply = c.line_or_empty(30000);
      int count = 0, low = 0, high = 0;
      ASSERT_EQ(3, sscanf(reply.c_str(), "211 %d %d %d", &count, &low, &high)) << reply;
      ASSERT_EQ("211 ", c.line_or_empty(30000).substr(0, 4));
      std::set<int> listed;
      std::istringstream lines(c.until("\r\n.\r\n"));
      for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line != ".\r") listed.insert(atoi(line.c_str()));
      EXPECT_GE(count, (int)listed.size()) << reply;
      EXPECT_LE((long long)count, (long long)high - low + 1) << reply;
      int missing = 0;
      for (const auto &[n, id] : of_group[g]) {
        if (!listed.count(n) || n < low || n > high) {
          if (missing++ < 10) ADD_FAILURE() << g << ":" << n << " " << id << " acknowledged, not listed: " << reply;
        }
      }
      EXPECT_EQ(0, missing);
      int wrong = 0;
      const auto &numbered = of_group[g];
      for (size_t from = 0; from < numbered.size(); from += k_turn) {
        size_t to = std::min(numbered.size(), from + k_turn);
        std::string burst;
        for (size_t k = from; k < to; k++) burst += "STAT " + std::to_string(numbered[k].first) + "\r\n";
        c.send(burst);
        for (size_t k = from; k < to; k++) {
          const auto &[n, id] = numbered[k];
          std::string want = "223 " + std::to_string(n) + " " + id;
          std::string got = c.line_or_empty(30000);
          if (got.compare(0, want.size(), want) != 0 && wrong++ < 10) ADD_FAILURE() << g << ":" << n << " answers " << got;
        }
      }
      EXPECT_EQ(0, wrong);
    }
  }

  zn_test::TempDir home_;
  std::vector<std::string> acked_;
  std::map<std::string, std::pair<std::string, int>> numbers_;  // id -> group, number
};

TEST_F(RangeRace, AReaderAtTheNewestNumberNeverMakesANumberGoTwice) {
  {
    Server s;
    int port = start(s, "first.txt");
    ASSERT_GT(port, 0);
    {
      Client c;
      ASSERT_TRUE(greet(c, port));
      for (const char *g : k_groups) {
        std::string id = std::string("<seed@") + g + ">";
        c.send(takethis(id, g));
        ASSERT_EQ("239 " + id + " article stored ok", c.line_or_empty());
        acked_.push_back(id);
      }
    }
    std::atomic<bool> done{false};
    std::mutex m;
    std::vector<std::string> down;  // high marks seen going down
    std::atomic<int> looks{0};
    std::thread reader([&] {
      Client c;
      if (!greet(c, port)) return;
      std::map<std::string, int> top;
      for (int k = 0; !done.load(); k++) {
        const char *g = k_groups[k % 2];
        c.send(std::string("GROUP ") + g + "\r\n");
        std::string reply = c.line_or_empty(30000);
        int count = 0, low = 0, high = 0;
        if (sscanf(reply.c_str(), "211 %d %d %d", &count, &low, &high) != 3) break;
        if (high < top[g]) {
          std::lock_guard<std::mutex> lock(m);
          down.push_back(std::string(g) + " from " + std::to_string(top[g]) + " to " + std::to_string(high));
        }
        top[g] = std::max(top[g], high);
        c.send("HEAD " + std::to_string(high) + "\r\n");
        if (c.line_or_empty(30000).compare(0, 4, "221 ") == 0) c.until("\r\n.\r\n");
        looks++;
        zn_test::wait_until([&] { return done.load(); }, std::chrono::milliseconds(50));
      }
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(STREAM_SECONDS);
    std::vector<std::thread> links;
    for (int k = 0; k < LINKS; k++)
      links.emplace_back([&, k] {
        Client c;
        ASSERT_TRUE(greet(c, port));
        for (int w = 0; std::chrono::steady_clock::now() < until; w++) {
          std::string burst;
          for (int n = w * WINDOW; n < (w + 1) * WINDOW; n++) burst += takethis(id_of(k, n), k_groups[(n + k) % 2]);
          c.send(burst);
          for (int n = w * WINDOW; n < (w + 1) * WINDOW; n++) {
            ASSERT_EQ("239 " + id_of(k, n) + " article stored ok", c.line_or_empty(30000));
            std::lock_guard<std::mutex> lock(m);
            acked_.push_back(id_of(k, n));
          }
        }
      });
    for (auto &t : links) t.join();
    done = true;
    reader.join();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_GT(looks.load(), STREAM_SECONDS * 5) << "the reader kept looking";
    for (const std::string &d : down) ADD_FAILURE() << "high mark went down: " << d;
    printf("range race: %d articles acknowledged, %d looks at the newest\n", (int)acked_.size(), looks.load());
    check_ids(port, "after the run");
    check_numbers(port, "after the run");
    ASSERT_TRUE(zn_test::write_file(home_.file("zarvonews.exit"), ""));
    ASSERT_TRUE(s.wait_end());
  }
  {
    Server s;
    int port = start(s, "second.txt");
    ASSERT_GT(port, 0);
    check_ids(port, "after an orderly restart");
    check_numbers(port, "after an orderly restart");
    ASSERT_TRUE(s.signal(SIGKILL));
    ASSERT_TRUE(s.wait_end());
  }
  Server s;
  int port = start(s, "third.txt");
  ASSERT_GT(port, 0);
  check_ids(port, "after a kill -9");
  check_numbers(port, "after a kill -9");
  ASSERT_TRUE(zn_test::write_file(home_.file("zarvonews.exit"), ""));
  EXPECT_TRUE(s.wait_end());
}

}  // namespace
}  // namespace range_race
