// A peer streams into the real server and the server is killed with SIGKILL mid-stream: every
// article it acknowledged is there after the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "news/store/group_int.h"
#include "news/store/hist.h"
#include "tests/news/hist_collide_util.h"
#include "tests/news/news_server_util.h"
#include "tests/news/nntp_test_util.h"
#include "tests/support/zn_small_disk.h"

namespace {

using nntp_test::Client;
using zn_news_test::Server;

class FeedKill : public ::testing::Test {
 protected:
  std::string ini() {
    return zn_news_test::write_ini(home_, "\tg_spool path=\"" + home_.file("spool") +
                                              "\" mb=1000\n\tg_access_feed \"127.0.0.1\"\n\tg_group_auto \"true\"\n" + extra_);
  }
  // Starts the server; its NNTP port.
  int start(Server &s, const std::string &out) {
    EXPECT_TRUE(s.start({"-ini", ini(), "-test"}, home_.file(out)));
    int port = 0;
    EXPECT_TRUE(zn_test::wait_until([&] { return (port = zn_news_test::listening_port(s.pid)) > 0 || s.poll_end(); },
                                    std::chrono::seconds(60)))
        << s.output();
    return port;
  }
  // Every acknowledged article is known after the restart.
  static void expect_all_known(Client &c, const std::set<std::string> &acked) {
    for (const std::string &id : acked) {
      c.send("CHECK " + id + "\r\n");
      EXPECT_EQ("438 " + id + " already have it", c.line_or_empty());
    }
  }
  // Starts the server and connects c to it; true once c was greeted.
  bool start_greeted(Server &s, const std::string &out, Client &c) {
    int port = start(s, out);
    return port > 0 && c.connect_to("127.0.0.1", port) && c.line_or_empty().compare(0, 4, "200 ") == 0;
  }
  void full_disk_under_windows(const std::string &folder);
  zn_test::TempDir home_;
  std::string extra_;  // more global settings
};

std::string article_with_id(const std::string &id, int n) {
  std::string body;
  for (int i = 0; i < 40; i++) body += (i % 16 == 0 ? ".." : "") + std::string("body line ") + std::to_string(i) + "\r\n";
  return "TAKETHIS " + id + "\r\nPath: peer\r\nFrom: k@kill\r\nNewsgroups: kill.test\r\nSubject: kill " +
         std::to_string(n) + "\r\nMessage-ID: " + id + "\r\n\r\n" + body + ".\r\n";
}

std::string article(int n) { return article_with_id("<k" + std::to_string(n) + "@kill>", n); }

// The ids of those given to which a CHECK answers that the server has them.
std::set<std::string> known_of(Client &c, const std::vector<std::string> &ids) {
  std::string burst;
  for (const std::string &id : ids) burst += "CHECK " + id + "\r\n";
  c.send(burst);
  std::set<std::string> known;
  for (const std::string &id : ids)
    if (c.line_or_empty() == "438 " + id + " already have it") known.insert(id);
  return known;
}

// The article of article_with_id as IHAVE and POST send it, without the TAKETHIS line.
std::string text_with_id(const std::string &id, int n) {
  std::string a = article_with_id(id, n);
  return a.substr(a.find("\r\n") + 2);
}

// The id of a 239 or 439 reply, "" for any other line.
std::string reply_id(const std::string &line, const char *code) {
  if (line.compare(0, 4, code) != 0) return "";
  return line.substr(4, line.find(' ', 4) - 4);
}

TEST_F(FeedKill, EveryAcknowledgedArticleSurvivesSigkill) {
  std::set<std::string> acked;
  {
    Server s;
    Client c;
    ASSERT_TRUE(start_greeted(s, "first.txt", c));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (int n = 0; n < 100000 && !stop.load(); n++) c.send(article(n));
    });
    std::string line;
    while (acked.size() < 300 && c.line(&line, 30000)) {
      if (line.compare(0, 4, "239 ") == 0) acked.insert(line.substr(4, line.find(' ', 4) - 4));
      else ADD_FAILURE() << line;
    }
    ASSERT_TRUE(s.signal(SIGKILL));
    ASSERT_TRUE(s.wait_end());
    // Acknowledgements that were already on their way still count.
    while (c.line(&line, 2000))
      if (line.compare(0, 4, "239 ") == 0) acked.insert(line.substr(4, line.find(' ', 4) - 4));
    // The killed server reset the connection, so the writer's sends fail at once.
    stop = true;
    writer.join();
    c.close_now();
  }
  ASSERT_GE(acked.size(), 300u);
  Server again;
  Client c;
  ASSERT_TRUE(start_greeted(again, "second.txt", c));
  expect_all_known(c, acked);
  c.send("TEST_GROUP kill.test\r\nQUIT\r\n");
  std::string test = c.line_or_empty();
  EXPECT_EQ(0u, test.find("+OK test (kill.test) found ")) << test;
  int found = atoi(test.c_str() + strlen("+OK test (kill.test) found "));
  EXPECT_GE(found, (int)acked.size()) << test;
  again.signal(SIGTERM);
  EXPECT_TRUE(again.wait_end());
}

// Four peers stream at once, each its own articles and, between them, one set of ids that all
// four offer; the server is killed mid-stream. Each shared id was taken on one connection only,
// every acknowledged article is there after the next start, and no number names two articles
// or is given again.
TEST_F(FeedKill, ParallelStreamsNumberEachArticleOnce) {
  enum { CONNS = 4, WANT = 800 };
  std::mutex m;
  std::set<std::string> acked;
  std::map<std::string, int> taken;  // shared id: its 239 replies
  {
    Server s;
    int port = start(s, "first.txt");
    ASSERT_GT(port, 0) << s.output();
    Client c[CONNS];
    for (Client &x : c) {
      ASSERT_TRUE(x.connect_to("127.0.0.1", port));
      ASSERT_EQ(0u, x.line_or_empty().find("200 "));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> total{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < CONNS; k++) {
      threads.emplace_back([&, k] {
        for (int n = 0; n < 100000 && !stop.load(); n++) {
          std::string own = "<p" + std::to_string(k) + "." + std::to_string(n) + "@kill>";
          std::string shared = "<s" + std::to_string(n) + "@kill>";
          c[k].send(article_with_id(own, n) + article_with_id(shared, n));
        }
      });
      threads.emplace_back([&, k] {
        std::string line;
        while (c[k].line(&line, 30000)) {
          std::string ok = reply_id(line, "239 "), dup = reply_id(line, "439 ");
          std::lock_guard<std::mutex> lock(m);
          if (!ok.empty()) {
            acked.insert(ok);
            if (ok[1] == 's') taken[ok]++;
            if (++total >= WANT && !stop.exchange(true)) {
              s.signal(SIGKILL);
            }
          } else if (dup.empty() || dup[1] != 's') {
            ADD_FAILURE() << line;
          }
        }
      });
    }
    ASSERT_TRUE(zn_test::wait_until([&] { return stop.load() || s.poll_end(); }, std::chrono::seconds(120)));
    stop = true;
    s.signal(SIGKILL);
    ASSERT_TRUE(s.wait_end());
    for (auto &th : threads) th.join();
    for (Client &x : c) x.close_now();
  }
  ASSERT_GE(acked.size(), (size_t)WANT);
  for (const auto &[id, n] : taken) EXPECT_EQ(1, n) << id << " taken on two connections";

  Server again;
  Client c;
  ASSERT_TRUE(start_greeted(again, "second.txt", c));
  expect_all_known(c, acked);
  c.send("GROUP kill.test\r\n");
  std::string group = c.line_or_empty();
  int count = 0, low = 0, high = 0;
  ASSERT_EQ(3, sscanf(group.c_str(), "211 %d %d %d", &count, &low, &high)) << group;
  std::map<std::string, int> numbered;
  std::string unkept;  // the first replies other than 223, to show with a failure
  for (int n = low; n <= high; n++) c.send("STAT " + std::to_string(n) + "\r\n");
  for (int n = low; n <= high; n++) {
    std::string line = c.line_or_empty();
    if (line.compare(0, 4, "223 ") != 0) {
      // a number given to an article that was not kept
      if (unkept.size() < 400) unkept += std::to_string(n) + ": " + line + "; ";
      continue;
    }
    int got = atoi(line.c_str() + 4);
    std::string id = line.substr(line.find('<'), line.find('>') - line.find('<') + 1);
    EXPECT_EQ(n, got) << line;
    EXPECT_TRUE(numbered.emplace(id, got).second) << id << " under two numbers";
  }
  for (const std::string &id : acked)
    EXPECT_EQ(1u, numbered.count(id)) << id << " has no number; " << group << "; " << unkept;
  // The next article gets a number above every one given before the kill.
  c.send(article_with_id("<after@kill>", 0));
  EXPECT_EQ("239 <after@kill> article stored ok", c.line_or_empty());
  c.send("STAT <after@kill>\r\nQUIT\r\n");
  std::string stat = c.line_or_empty();
  EXPECT_GT(atoi(stat.c_str() + 4), high) << stat;
  again.signal(SIGTERM);
  EXPECT_TRUE(again.wait_end());
}

// The journal holds a group's numbers a run ahead: a number GROUP showed before a kill is
// never given again, the count shown after it is not below the articles there, and an orderly
// stop writes the real marks, so the start after it shows no gap.
TEST_F(FeedKill, NoNumberSeenBeforeASigkillIsGivenAgainAndACleanStopLeavesNoGap) {
  auto stream = [](Client &c, int from, int to) {
    std::string burst;
    for (int n = from; n < to; n++) burst += article(n);
    c.send(burst);
    int stored = 0;
    for (int n = from; n < to; n++) stored += c.line_or_empty(30000).compare(0, 4, "239 ") == 0;
    return stored;
  };
  struct marks {
    std::string line;
    int count = 0, low = 0, high = 0;
  };
  auto group = [](Client &c) {
    marks m;
    c.send("GROUP kill.test\r\n");
    m.line = c.line_or_empty();
    EXPECT_EQ(3, sscanf(m.line.c_str(), "211 %d %d %d", &m.count, &m.low, &m.high)) << m.line;
    return m;
  };
  marks before;
  {
    Server s;
    Client c;
    ASSERT_TRUE(start_greeted(s, "first.txt", c));
    ASSERT_EQ(100, stream(c, 0, 100));
    before = group(c);
    EXPECT_EQ(100, before.count);
    ASSERT_TRUE(s.signal(SIGTERM));
    ASSERT_TRUE(s.wait_end());
  }
  {
    Server s;
    Client c;
    ASSERT_TRUE(start_greeted(s, "second.txt", c));
    EXPECT_EQ(before.line, group(c).line) << "a clean stop leaves the marks as they were";
    ASSERT_EQ(50, stream(c, 100, 150));
    before = group(c);
    EXPECT_EQ(150, before.count);
    ASSERT_TRUE(s.signal(SIGKILL));
    ASSERT_TRUE(s.wait_end());
  }
  Server s;
  Client c;
  ASSERT_TRUE(start_greeted(s, "third.txt", c));
  marks after = group(c);
  EXPECT_EQ(before.low, after.low);
  EXPECT_GE(after.high, before.high);
  EXPECT_GE(after.count, before.count) << "fewer articles shown than there are";
  ASSERT_EQ(1, stream(c, 150, 151));
  c.send("STAT <k150@kill>\r\n");
  std::string stat = c.line_or_empty();
  EXPECT_GT(atoi(stat.c_str() + 4), before.high) << stat;
  s.signal(SIGTERM);
  EXPECT_TRUE(s.wait_end());
}

// The history folder's disk fills up under a peer that streams, offers and posts. No article
// whose id the history could not record is acknowledged: TAKETHIS ends the session with a 400,
// IHAVE answers 436, POST 441; nothing of it is kept (no number in the group, no overview line).
// Once room is back and the server was killed and started again, every acknowledged article is
// known and every refused one is taken when it comes again.
TEST_F(FeedKill, FullHistoryDiskAcknowledgesOnlyWhatItRecords) {
  zn_test::SmallDisk disk;
  if (!disk.mount_at(home_.file("hist"), 256)) GTEST_SKIP() << disk.why();
  // hist.dat has room ahead, so hist.idx runs out first; it gets pages enough that the first
  // record without room is an article's second one, written once the article was stored.
  ASSERT_TRUE(zn_test::write_file(home_.file("hist/hist.dat"), std::string(64 * 1024, '\0')));
  long pages = 1;
  while (pages * zn_test::SmallDisk::page_size() / HIST_REC_SIZE % 2 == 0) pages++;
  extra_ = "\tg_history_path \"" + home_.file("hist") + "\"\n\tg_work_min \"-1mb\"\n";
  auto id_of = [](int n) { return "<h" + std::to_string(n) + "@full>"; };
  std::set<std::string> acked;
  std::string streamed, offered, posted = "<post@full>";
  {
    Server s;
    int port = start(s, "first.txt");
    ASSERT_GT(port, 0) << s.output();
    ASSERT_TRUE(disk.fill());
    ASSERT_TRUE(disk.give_back(pages));
    Client c;
    ASSERT_TRUE(c.connect_to("127.0.0.1", port));
    ASSERT_EQ(0u, c.line_or_empty().find("200 "));
    for (int n = 0; n < 2000 && streamed.empty(); n++) {
      c.send(article_with_id(id_of(n), n));
      std::string line = c.line_or_empty();
      if (line == "239 " + id_of(n) + " article stored ok") {
        acked.insert(id_of(n));
      } else {
        EXPECT_EQ(0u, line.rfind("400 " + id_of(n) + " ", 0)) << line;
        EXPECT_TRUE(c.closed()) << "the session goes on after its 400";
        streamed = id_of(n);
      }
      if (n == 0) {
        // Overview lines from here on.
        Client x;
        ASSERT_TRUE(x.connect_to("127.0.0.1", port));
        x.send("GROUP kill.test\r\nXOVER\r\nQUIT\r\n");
        EXPECT_EQ(0u, x.until("\r\n.\r\n").find("200 "));
      }
    }
    ASSERT_FALSE(streamed.empty()) << "every article acknowledged, though the history had no room for them";
    ASSERT_FALSE(acked.empty());

    Client i;
    ASSERT_TRUE(i.connect_to("127.0.0.1", port));
    ASSERT_EQ(0u, i.line_or_empty().find("200 "));
    offered = id_of(5000);
    i.send("IHAVE " + offered + "\r\n");
    EXPECT_EQ("335 " + offered + " yes please send that.", i.line_or_empty());
    i.send(text_with_id(offered, 5000));
    EXPECT_EQ(0u, i.line_or_empty().rfind("436 ", 0));
    EXPECT_EQ(0u, i.line_or_empty().rfind("400 ", 0));
    EXPECT_TRUE(i.closed());

    Client p;
    ASSERT_TRUE(p.connect_to("127.0.0.1", port));
    ASSERT_EQ(0u, p.line_or_empty().find("200 "));
    p.send("POST\r\n");
    EXPECT_EQ(0u, p.line_or_empty().rfind("340 ", 0));
    p.send("From: poster@full\r\nNewsgroups: kill.test\r\nSubject: post\r\nMessage-ID: " + posted +
           "\r\n\r\nposted\r\n.\r\n");
    EXPECT_EQ(0u, p.line_or_empty().rfind("441 ", 0));

    // Only what was acknowledged is in the group, by number and in the overview.
    p.send("GROUP kill.test\r\n");
    std::string group = p.line_or_empty();
    int count = 0, low = 0, high = 0;
    ASSERT_EQ(3, sscanf(group.c_str(), "211 %d %d %d", &count, &low, &high)) << group;
    EXPECT_EQ((int)acked.size(), count) << group;
    std::set<std::string> numbered;
    for (int n = low; n <= high; n++) p.send("STAT " + std::to_string(n) + "\r\n");
    for (int n = low; n <= high; n++) {
      std::string line = p.line_or_empty();
      if (line.compare(0, 4, "223 ") == 0) numbered.insert(line.substr(line.find('<'), line.find('>') - line.find('<') + 1));
    }
    EXPECT_EQ(acked, numbered);
    p.send("XOVER " + std::to_string(low) + "-" + std::to_string(high + 5) + "\r\nQUIT\r\n");
    std::string over = p.until("\r\n.\r\n");
    for (const std::string &id : {streamed, offered, posted})
      EXPECT_EQ(std::string::npos, over.find(id)) << id << " has an overview line";
    EXPECT_NE(std::string::npos, over.find(*acked.rbegin()));

    ASSERT_TRUE(disk.give_back(-1));
    ASSERT_TRUE(s.signal(SIGKILL));
    ASSERT_TRUE(s.wait_end());
  }
  Server again;
  Client c;
  ASSERT_TRUE(start_greeted(again, "second.txt", c));
  expect_all_known(c, acked);
  c.send(article_with_id(streamed, 1) + "IHAVE " + offered + "\r\n");
  EXPECT_EQ("239 " + streamed + " article stored ok", c.line_or_empty());
  EXPECT_EQ("335 " + offered + " yes please send that.", c.line_or_empty());
  c.send(text_with_id(offered, 2) + "POST\r\n");
  EXPECT_EQ("235  article stored ok", c.line_or_empty());
  EXPECT_EQ(0u, c.line_or_empty().rfind("340 ", 0));
  c.send("From: poster@full\r\nNewsgroups: kill.test\r\nSubject: post\r\nMessage-ID: " + posted +
         "\r\n\r\nposted\r\n.\r\nQUIT\r\n");
  EXPECT_EQ(0u, c.line_or_empty().rfind("240 ", 0));
  again.signal(SIGTERM);
  EXPECT_TRUE(again.wait_end());
}

// A peer streams a window of articles while hist.dat's disk is full: the window's history lines
// are written together after its articles were stored, and that write fails. None of the window
// is answered as taken (the reply of its first article becomes the 400 that ends the stream, the
// later replies, the refusal of an id offered twice among them, are taken back), none keeps a
// number, an overview line or its id. With room back the same window is taken, the second copy
// alone refused; after a kill -9 every acknowledged article is known and no number was given
// twice.
TEST_F(FeedKill, WindowCutByFullHistoryLogAnswersNoneOfItsArticles) {
  zn_test::SmallDisk disk;
  if (!disk.mount_at(home_.file("datdisk"), 256)) GTEST_SKIP() << disk.why();
  ASSERT_EQ(0, mkdir(home_.file("hist").c_str(), 0700));
  ASSERT_EQ(0, symlink(home_.file("datdisk/hist.dat").c_str(), home_.file("hist/hist.dat").c_str()));
  extra_ = "\tg_history_path \"" + home_.file("hist") + "\"\n\tg_work_min \"-1mb\"\n";
  std::vector<std::string> window;
  for (int n = 0; n < 24; n++) window.push_back("<w" + std::to_string(n) + "@window>");
  auto burst = [&] {
    std::string b;
    for (size_t n = 0; n < window.size(); n++) {
      b += article_with_id(window[n], (int)n);
      if (n == 2) b += article_with_id(window[1], 99);
    }
    return b;
  };
  std::set<std::string> acked;
  {
    Server s;
    int port = start(s, "first.txt");
    ASSERT_GT(port, 0) << s.output();
    Client c;
    ASSERT_TRUE(c.connect_to("127.0.0.1", port));
    ASSERT_EQ(0u, c.line_or_empty().find("200 "));
    ASSERT_TRUE(disk.fill());

    c.send(burst());
    std::string first = c.line_or_empty();
    EXPECT_EQ(0u, first.rfind("400 " + window[0] + " ", 0)) << first;
    EXPECT_TRUE(c.closed()) << "more replies after the 400: " << c.pending();

    Client x;
    ASSERT_TRUE(x.connect_to("127.0.0.1", port));
    ASSERT_EQ(0u, x.line_or_empty().find("200 "));
    // The group may not even have been made: none of its articles was kept.
    x.send("GROUP kill.test\r\n");
    std::string group = x.line_or_empty();
    int count = 0, low = 0, high = 0;
    if (group.rfind("411 ", 0) != 0) {
      ASSERT_EQ(3, sscanf(group.c_str(), "211 %d %d %d", &count, &low, &high)) << group;
      EXPECT_EQ(0, count) << group;
      x.send("XOVER 1-" + std::to_string(high + 30) + "\r\n");
      std::string status = x.line_or_empty(), over, line;
      if (status.rfind("224", 0) == 0)
        while (x.line(&line) && line != ".") over += line + "\n";
      else
        EXPECT_EQ(0u, status.rfind("420", 0)) << status;
      for (const std::string &id : window) EXPECT_EQ(std::string::npos, over.find(id)) << id << " has an overview line";
    }
    std::string checks;
    for (const std::string &id : window) checks += "CHECK " + id + "\r\n";
    x.send(checks + "QUIT\r\n");
    for (const std::string &id : window) EXPECT_EQ("238 " + id + " yes please", x.line_or_empty());

    ASSERT_TRUE(disk.give_back(-1));
    Client again;
    ASSERT_TRUE(again.connect_to("127.0.0.1", port));
    ASSERT_EQ(0u, again.line_or_empty().find("200 "));
    again.send(burst());
    for (size_t n = 0; n < window.size(); n++) {
      EXPECT_EQ("239 " + window[n] + " article stored ok", again.line_or_empty());
      if (n == 2) {
        EXPECT_EQ(0u, again.line_or_empty().rfind("439 " + window[1] + " ", 0));
      }
    }
    acked.insert(window.begin(), window.end());
    // The group counts what it holds, not the window it gave up.
    again.send("GROUP kill.test\r\nQUIT\r\n");
    std::string held = again.line_or_empty();
    int now = 0, lo = 0, hi = 0;
    ASSERT_EQ(3, sscanf(held.c_str(), "211 %d %d %d", &now, &lo, &hi)) << held;
    EXPECT_EQ((int)window.size(), now) << held;
    ASSERT_TRUE(s.signal(SIGKILL));
    ASSERT_TRUE(s.wait_end());
  }
  Server again;
  Client c;
  ASSERT_TRUE(start_greeted(again, "second.txt", c));
  expect_all_known(c, acked);
  c.send("GROUP kill.test\r\n");
  std::string group = c.line_or_empty();
  int count = 0, low = 0, high = 0;
  ASSERT_EQ(3, sscanf(group.c_str(), "211 %d %d %d", &count, &low, &high)) << group;
  // After a kill the numbers the journal reserved count as given: never fewer than there are.
  EXPECT_GE(count, (int)acked.size()) << group;
  EXPECT_LT(count, (int)acked.size() + GROUP_RESERVE_MOST) << group;
  std::set<std::string> numbered;
  for (int n = low; n <= high; n++) c.send("STAT " + std::to_string(n) + "\r\n");
  for (int n = low; n <= high; n++) {
    std::string line = c.line_or_empty();
    if (line.compare(0, 4, "223 ") != 0) continue;
    std::string id = line.substr(line.find('<'), line.find('>') - line.find('<') + 1);
    EXPECT_TRUE(numbered.insert(id).second) << id << " under two numbers";
  }
  EXPECT_EQ(acked, numbered);
  again.signal(SIGTERM);
  EXPECT_TRUE(again.wait_end());
}

// The server's write calls so far (all its threads), from /proc; -1 when unreadable.
long long write_calls(pid_t pid) {
  std::string io = zn_test::read_file("/proc/" + std::to_string(pid) + "/io");
  size_t at = io.find("syscw: ");
  return at == std::string::npos ? -1 : atoll(io.c_str() + at + 7);
}

// A peer that sends windows of 32 articles and waits for their replies: each window's heads and
// bodies, bucket index records, index journal records, history records, their keys and hist.dat
// lines go out in one write per file (a body bucket takes one more each time its handle's buffer
// fills), not one each per article, so an article costs little more than the group journal
// record its number is written in before it is handed out, not ten writes.
TEST_F(FeedKill, WindowOfArticlesWritesItsHistoryOnce) {
  enum { WINDOW = 32, WINDOWS = 12 };
  // A dotted name: an undotted one has every stored article log a warning, two writes more.
  extra_ = "\tg_path_stamp \"news.count.example\"\n";
  Server s;
  Client c;
  ASSERT_TRUE(start_greeted(s, "first.txt", c));
  // The first window makes the group and opens the files; it is not counted.
  auto window = [&](int w) {
    std::string burst;
    for (int n = 0; n < WINDOW; n++) burst += article_with_id("<c" + std::to_string(w) + "." + std::to_string(n) + "@count>", n);
    c.send(burst);
    for (int n = 0; n < WINDOW; n++) {
      std::string id = "<c" + std::to_string(w) + "." + std::to_string(n) + "@count>";
      ASSERT_EQ("239 " + id + " article stored ok", c.line_or_empty());
    }
  };
  window(0);
  long long before = write_calls(s.pid);
  if (before < 0) GTEST_SKIP() << "no /proc/<pid>/io here";
  for (int w = 1; w <= WINDOWS; w++) window(w);
  double per_article = (double)(write_calls(s.pid) - before) / (WINDOW * WINDOWS);
  EXPECT_LT(per_article, 1.6) << "file writes per streamed article";
  c.send("QUIT\r\n");
  s.signal(SIGTERM);
  EXPECT_TRUE(s.wait_end());
}

// Four peers send windows of 32 articles at once and wait for their replies. Each window's
// index records and history go out at its flush, and the group journal and the index journal
// take the records of every link waiting at that moment in one write: an article costs about
// what it costs on one link, not the nine writes four links cost before.
TEST_F(FeedKill, FourLinksStreamingAtOnceShareTheirJournalWrites) {
  enum { CONNS = 4, WINDOW = 32, WINDOWS = 10 };
  extra_ = "\tg_path_stamp \"news.count.example\"\n";
  Server s;
  int port = start(s, "first.txt");
  ASSERT_GT(port, 0) << s.output();
  Client c[CONNS];
  for (Client &x : c) {
    ASSERT_TRUE(x.connect_to("127.0.0.1", port));
    ASSERT_EQ(0u, x.line_or_empty().find("200 "));
  }
  auto id_of = [](int k, int w, int n) {
    return "<q" + std::to_string(k) + "." + std::to_string(w) + "." + std::to_string(n) + "@count>";
  };
  auto window = [&](int k, int w) {
    std::string burst;
    for (int n = 0; n < WINDOW; n++) burst += article_with_id(id_of(k, w, n), n);
    c[k].send(burst);
    for (int n = 0; n < WINDOW; n++) EXPECT_EQ("239 " + id_of(k, w, n) + " article stored ok", c[k].line_or_empty());
  };
  // The first window makes the group and opens the files; it is not counted.
  window(0, 0);
  long long before = write_calls(s.pid);
  if (before < 0) GTEST_SKIP() << "no /proc/<pid>/io here";
  std::vector<std::thread> links;
  for (int k = 0; k < CONNS; k++)
    links.emplace_back([&, k] {
      for (int w = 1; w <= WINDOWS; w++) window(k, w);
    });
  for (auto &th : links) th.join();
  double per_article = (double)(write_calls(s.pid) - before) / (CONNS * WINDOW * WINDOWS);
  // About one here: the group journal record, and a window's share of the rest (its heads and
  // bodies included). The group index files take the links' interleaved numbers in runs, not a
  // write per article.
  EXPECT_LT(per_article, 1.6) << "file writes per streamed article";
  // Every article is there, each under its own number.
  c[0].send("GROUP kill.test\r\n");
  std::string group = c[0].line_or_empty();
  int count = 0, low = 0, high = 0;
  ASSERT_EQ(3, sscanf(group.c_str(), "211 %d %d %d", &count, &low, &high)) << group;
  EXPECT_EQ(WINDOW * (CONNS * WINDOWS + 1), count) << group;
  EXPECT_EQ(count, high - low + 1) << group;
  for (Client &x : c) x.send("QUIT\r\n");
  s.signal(SIGTERM);
  EXPECT_TRUE(s.wait_end());
}

// A store folder's disk fills while four peers stream windows at once, overlapping ids among
// them. A window whose journal or article bytes could not be written answers none of its
// articles as taken: its first reply becomes the 400 that ends the stream. Only acknowledged
// articles are kept, each once and counted; after a kill -9 and a start every acknowledged
// article is served, none that was not, and no number names two articles.
void FeedKill::full_disk_under_windows(const std::string &folder) {
  enum { CONNS = 4, WINDOW = 16 };
  zn_test::SmallDisk disk;
  if (!disk.mount_at(home_.file(folder), 512)) GTEST_SKIP() << disk.why();
  extra_ = "\tg_work_min \"-1mb\"\n\tg_spool_min \"-1mb\"\n";
  std::mutex m;
  std::set<std::string> acked, sent;
  int stopped = 0;  // links ended by a 400
  Server s;
  int port = start(s, "first.txt");
  ASSERT_GT(port, 0) << s.output();
  {
    Client c;
    ASSERT_TRUE(c.connect_to("127.0.0.1", port));
    ASSERT_EQ(0u, c.line_or_empty().find("200 "));
    // The group is made while there is room.
    c.send(article_with_id("<first@work>", 0) + "QUIT\r\n");
    ASSERT_EQ("239 <first@work> article stored ok", c.line_or_empty());
    acked.insert("<first@work>");
  }
  ASSERT_TRUE(disk.fill());
  ASSERT_TRUE(disk.give_back(2));
  std::vector<std::thread> links;
  for (int k = 0; k < CONNS; k++)
    links.emplace_back([&, k] {
      Client c;
      ASSERT_TRUE(c.connect_to("127.0.0.1", port));
      ASSERT_EQ(0u, c.line_or_empty().find("200 "));
      for (int w = 0; w < 400; w++) {
        std::vector<std::string> ids;
        std::string burst;
        for (int n = 0; n < WINDOW; n++) {
          // Every fourth id is offered by every link.
          std::string id = n % 4 == 0 ? "<s" + std::to_string(w) + "." + std::to_string(n) + "@work>"
                                      : "<p" + std::to_string(k) + "." + std::to_string(w) + "." + std::to_string(n) + "@work>";
          ids.push_back(id);
          burst += article_with_id(id, n);
        }
        {
          std::lock_guard<std::mutex> lock(m);
          sent.insert(ids.begin(), ids.end());
        }
        c.send(burst);
        for (const std::string &id : ids) {
          std::string line = c.line_or_empty();
          std::lock_guard<std::mutex> lock(m);
          if (line == "239 " + id + " article stored ok") {
            EXPECT_TRUE(acked.insert(id).second) << id << " taken twice";
          } else if (line.rfind("400 " + id + " ", 0) == 0) {
            EXPECT_TRUE(c.closed()) << "more replies after the 400: " << c.pending();
            stopped++;
            return;
          } else if (line.rfind("439 " + id + " ", 0) != 0 || id[1] != 's') {
            ADD_FAILURE() << line;
            return;
          }
        }
      }
    });
  for (auto &th : links) th.join();
  ASSERT_GT(stopped, 0) << "the disk never filled";
  ASSERT_TRUE(disk.give_back(-1));

  // What the server tells before and after a kill -9: every acknowledged article served and
  // counted, under one number each; no other article of the run known.
  auto expect_kept_exactly = [&](Client &c, bool after_kill) {
    std::string burst;
    for (const std::string &id : sent) burst += "STAT " + id + "\r\n";
    c.send(burst);
    std::map<int, std::string> numbered;
    for (const std::string &id : sent) {
      std::string line = c.line_or_empty();
      if (!acked.count(id)) {
        EXPECT_EQ(0u, line.rfind("430 ", 0)) << id << " was not acknowledged but is kept: " << line;
        continue;
      }
      ASSERT_EQ(0u, line.rfind("223 ", 0)) << id << " acknowledged but not served: " << line;
      EXPECT_TRUE(numbered.emplace(atoi(line.c_str() + 4), id).second) << line << " shares its number";
    }
    c.send("GROUP kill.test\r\nARTICLE " + *acked.rbegin() + "\r\n");
    std::string group = c.line_or_empty();
    int count = 0, low = 0, high = 0;
    ASSERT_EQ(3, sscanf(group.c_str(), "211 %d %d %d", &count, &low, &high)) << group;
    // After a kill the numbers the journal reserved count as given: never fewer than there are.
    EXPECT_GE(count, (int)acked.size()) << group;
    EXPECT_LT(count, (int)acked.size() + (after_kill ? GROUP_RESERVE_MOST : 1)) << group;
    std::string art = c.until("\r\n.\r\n");
    EXPECT_EQ(0u, art.rfind("220 ", 0)) << art.substr(0, 200);
    EXPECT_NE(std::string::npos, art.find("body line 39\r\n")) << art.substr(0, 200);
    // Each acknowledged article's own head is where its records point, not bytes of another
    // article that took its place after a failed write.
    burst.clear();
    for (const std::string &id : acked) burst += "HEAD " + id + "\r\n";
    c.send(burst);
    int wrong = 0;
    for (const std::string &id : acked) {
      std::string head = c.until("\r\n.\r\n");
      if (head.rfind("221 ", 0) == 0 && head.find("\r\nMessage-ID: " + id + "\r\n") != std::string::npos) continue;
      if (wrong++ < 5) ADD_FAILURE() << id << " served as: " << head.substr(0, 300);
    }
    EXPECT_EQ(0, wrong) << "of " << acked.size() << " acknowledged";
  };
  sent.insert("<first@work>");
  {
    Client c;
    ASSERT_TRUE(c.connect_to("127.0.0.1", port));
    ASSERT_EQ(0u, c.line_or_empty().find("200 "));
    expect_kept_exactly(c, false);
  }
  ASSERT_TRUE(s.signal(SIGKILL));
  ASSERT_TRUE(s.wait_end());
  Server again;
  Client c;
  ASSERT_TRUE(start_greeted(again, "second.txt", c));
  expect_kept_exactly(c, true);
  expect_all_known(c, acked);
  c.send("QUIT\r\n");
  again.signal(SIGTERM);
  EXPECT_TRUE(again.wait_end());
}

TEST_F(FeedKill, FullWorkDiskUnderConcurrentWindowsAcknowledgesOnlyWhatItKeeps) { full_disk_under_windows("work"); }

// The spool's disk: an article's bytes that a failed write lost fail every window that had
// articles in that buffer, on any link.
TEST_F(FeedKill, FullSpoolDiskUnderConcurrentWindowsAcknowledgesOnlyWhatItKeeps) { full_disk_under_windows("spool"); }

// However it came (stream, IHAVE, POST), a stored article leaves one line in hist.dat, not one at
// its duplicate test and another once stored. A kill and a start keep every id known.
TEST_F(FeedKill, EachStoredArticleLogsOneHistoryLine) {
  extra_ = "\tg_history_path \"" + home_.file("hist") + "\"\n";
  std::vector<std::string> streamed;
  for (int n = 0; n < 40; n++) streamed.push_back("<one" + std::to_string(n) + "@line>");
  const std::string offered = "<ihave@line>", posted = "<post@line>";
  {
    Server s;
    Client c;
    ASSERT_TRUE(start_greeted(s, "first.txt", c));
    std::string burst;
    for (size_t n = 0; n < streamed.size(); n++) burst += article_with_id(streamed[n], (int)n);
    c.send(burst);
    for (const std::string &id : streamed) EXPECT_EQ("239 " + id + " article stored ok", c.line_or_empty());
    c.send("IHAVE " + offered + "\r\n");
    EXPECT_EQ("335 " + offered + " yes please send that.", c.line_or_empty());
    c.send(text_with_id(offered, 100));
    EXPECT_EQ("235  article stored ok", c.line_or_empty());
    c.send("POST\r\n");
    EXPECT_EQ(0u, c.line_or_empty().rfind("340 ", 0));
    c.send("From: poster@line\r\nNewsgroups: kill.test\r\nSubject: post\r\nMessage-ID: " + posted +
           "\r\n\r\nposted\r\n.\r\n");
    EXPECT_EQ(0u, c.line_or_empty().rfind("240 ", 0));

    std::string dat = zn_test::read_file(home_.file("hist/hist.dat"));
    std::vector<std::string> all = streamed;
    all.push_back(offered);
    all.push_back(posted);
    for (const std::string &id : all) {
      size_t lines = 0;
      for (size_t at = dat.find(id + "\t"); at != std::string::npos; at = dat.find(id + "\t", at + 1))
        lines += at == 0 || dat[at - 1] == '\n';
      EXPECT_EQ(1u, lines) << id;
    }
    ASSERT_TRUE(s.signal(SIGKILL));
    ASSERT_TRUE(s.wait_end());
  }
  Server again;
  Client c;
  ASSERT_TRUE(start_greeted(again, "second.txt", c));
  std::set<std::string> acked(streamed.begin(), streamed.end());
  acked.insert(offered);
  acked.insert(posted);
  expect_all_known(c, acked);
  again.signal(SIGTERM);
  EXPECT_TRUE(again.wait_end());
}

// A small history ring turns under four streaming peers, then under a peer that records ids by
// HIST_ADD (one numbered record each, which no in-flight repair at the start brings back), all
// within a second or two; then the server is killed. The next start resumes writing where the
// run stopped and knows every id the run knew.
TEST_F(FeedKill, SmallHistoryRingKnowsAfterSigkillWhatItKnewBefore) {
  enum { CONNS = 4, PER = 300, ADDS = 1500 };  // 3900 records through a ring of 1001
  extra_ = "\tg_history_max \"1000\"\n";
  std::vector<std::string> ids;
  std::set<std::string> known;
  {
    Server s;
    int port = start(s, "first.txt");
    ASSERT_GT(port, 0) << s.output();
    std::mutex m;
    std::vector<std::thread> peers;
    for (int k = 0; k < CONNS; k++) {
      peers.emplace_back([&, k] {
        Client c;
        if (!c.connect_to("127.0.0.1", port) || c.line_or_empty().compare(0, 4, "200 ") != 0) return;
        std::string burst;
        for (int n = 0; n < PER; n++)
          burst += article_with_id("<r" + std::to_string(k) + "." + std::to_string(n) + "@ring>", n);
        c.send(burst);
        for (int n = 0; n < PER; n++) {
          std::string ok = reply_id(c.line_or_empty(30000), "239 ");
          std::lock_guard<std::mutex> lock(m);
          if (!ok.empty()) ids.push_back(ok);
        }
      });
    }
    for (auto &th : peers) th.join();
    peers.clear();
    peers.emplace_back([&] {
      Client c;
      if (!c.connect_to("127.0.0.1", port) || c.line_or_empty().compare(0, 4, "200 ") != 0) return;
      std::string burst;
      for (int n = 0; n < ADDS; n++) burst += "HIST_ADD <h" + std::to_string(n) + "@ring>\r\n";
      c.send(burst + "DATE\r\n");
      if (c.line_or_empty(30000).compare(0, 4, "111 ") != 0) return;
      std::lock_guard<std::mutex> lock(m);
      for (int n = 0; n < ADDS; n++) ids.push_back("<h" + std::to_string(n) + "@ring>");
    });
    for (auto &th : peers) th.join();
    ASSERT_EQ((size_t)CONNS * PER + ADDS, ids.size());
    Client c;
    ASSERT_TRUE(c.connect_to("127.0.0.1", port));
    ASSERT_EQ(0u, c.line_or_empty().find("200 "));
    known = known_of(c, ids);
    ASSERT_GT(known.size(), 800u) << "the ring holds the ids added last";
    ASSERT_TRUE(s.signal(SIGKILL));
    ASSERT_TRUE(s.wait_end());
  }
  Server again;
  Client c;
  ASSERT_TRUE(start_greeted(again, "second.txt", c));
  std::set<std::string> after = known_of(c, std::vector<std::string>(known.begin(), known.end()));
  std::vector<std::string> forgotten;
  std::set_difference(known.begin(), known.end(), after.begin(), after.end(), std::back_inserter(forgotten));
  EXPECT_TRUE(forgotten.empty()) << forgotten.size() << " of " << known.size() << " forgotten, such as "
                                 << (forgotten.empty() ? "" : forgotten[0]);
  c.send("QUIT\r\n");
  again.signal(SIGTERM);
  EXPECT_TRUE(again.wait_end());
}

// hist.idx cut short while the server was down, hist.dat whole: the start says so in news.err
// and takes the lost ids from hist.dat again, so every acknowledged article is known again and
// none is taken twice.
TEST_F(FeedKill, CutHistoryIndexIsReportedAndRefilledFromTheLog) {
  extra_ = "\tg_history_path \"" + home_.file("hist") + "\"\n";
  const long long rec = HIST_REC_SIZE;
  struct {
    const char *name;
    long long (*keep)(long long size, long long rec);
  } cases[] = {
      {"cut to half at a record's edge", [](long long size, long long rec) { return size / 2 / rec * rec; }},
      {"cut inside a record", [](long long size, long long rec) { return size / 2 / rec * rec + 7; }},
      {"cut to nothing", [](long long, long long) { return 0LL; }},
      {"its newest record cut off", [](long long size, long long rec) { return size - rec; }},
  };
  std::set<std::string> acked;
  int next = 0;
  for (auto &k : cases) {
    SCOPED_TRACE(k.name);
    {
      Server s;
      Client c;
      ASSERT_TRUE(start_greeted(s, "run.txt", c));
      std::string burst;
      for (int n = 0; n < 100; n++) burst += article_with_id("<c" + std::to_string(next + n) + "@cut>", n);
      c.send(burst);
      for (int n = 0; n < 100; n++) {
        std::string line = c.line_or_empty();
        EXPECT_EQ(0u, line.find("239 ")) << line;
        acked.insert(reply_id(line, "239 "));
      }
      next += 100;
      ASSERT_TRUE(s.signal(SIGTERM));
      ASSERT_TRUE(s.wait_end());
    }
    std::string idx = home_.file("hist/hist.idx");
    long long size = (long long)zn_test::read_file(idx).size();
    ASSERT_GT(size, 0);
    ASSERT_EQ(0, truncate(idx.c_str(), k.keep(size, rec)));
    Server s;
    Client c;
    ASSERT_TRUE(start_greeted(s, "again.txt", c));
    EXPECT_NE(std::string::npos, zn_test::read_file(home_.file("news.err")).find("less than the"));
    expect_all_known(c, acked);
    c.send(article_with_id(*acked.begin(), 0) + "QUIT\r\n");
    EXPECT_EQ("439 " + *acked.begin() + " Duplicate message", c.line_or_empty());
    ASSERT_TRUE(s.signal(SIGTERM));
    ASSERT_TRUE(s.wait_end());
  }
}

}  // namespace

namespace {

// Four streaming peers offer ids never sent before, far past a small history cap (the memory
// index trimmed a tenth at a time, the ring turning several times): each is wanted by CHECK and
// taken by TAKETHIS, none is answered as one the server already has, and the newest are known.
TEST_F(FeedKill, PastTheHistoryCapNoNewIdIsTakenForADuplicate) {
  enum { CONNS = 4, PER = 1500, BATCH = 250 };  // 6000 ids through a ring of 1001 records
  extra_ = "\tg_history_max \"1000\"\n";
  Server s;
  int port = start(s, "cap.txt");
  ASSERT_GT(port, 0) << s.output();
  std::vector<std::vector<std::string>> ids(CONNS);
  std::set<std::string> sent;
  for (int k = 0; k < CONNS; k++)
    for (int n = 0; n < PER; n++) {
      std::string id = "<cap" + std::to_string(n) + "." + std::to_string(k) + "@x" + std::to_string(n % 7) + ">";
      ASSERT_TRUE(sent.insert(id).second) << "the driver offers each id once: " << id;
      ids[k].push_back(id);
    }
  std::mutex m;
  std::vector<std::string> wrong;
  std::vector<std::thread> peers;
  for (int k = 0; k < CONNS; k++) {
    peers.emplace_back([&, k] {
      Client c;
      if (!c.connect_to("127.0.0.1", port) || c.line_or_empty().compare(0, 4, "200 ") != 0) {
        std::lock_guard<std::mutex> lock(m);
        wrong.push_back("no greeting");
        return;
      }
      for (int from = 0; from < PER; from += BATCH) {
        std::string checks, articles;
        for (int n = from; n < from + BATCH; n++) {
          checks += "CHECK " + ids[k][n] + "\r\n";
          articles += article_with_id(ids[k][n], n);
        }
        c.send(checks);
        for (int n = from; n < from + BATCH; n++) {
          std::string line = c.line_or_empty(30000);
          if (line != "238 " + ids[k][n] + " yes please") {
            std::lock_guard<std::mutex> lock(m);
            wrong.push_back(line.empty() ? "no answer to CHECK " + ids[k][n] : line);
          }
        }
        c.send(articles);
        for (int n = from; n < from + BATCH; n++) {
          std::string line = c.line_or_empty(30000);
          if (reply_id(line, "239 ") != ids[k][n]) {
            std::lock_guard<std::mutex> lock(m);
            wrong.push_back(line.empty() ? "no answer to TAKETHIS " + ids[k][n] : line);
          }
        }
      }
    });
  }
  for (auto &th : peers) th.join();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, such as " << (wrong.empty() ? "" : wrong[0]);
  Client c;
  ASSERT_TRUE(c.connect_to("127.0.0.1", port));
  ASSERT_EQ(0u, c.line_or_empty().find("200 "));
  // The last ids the server took are in the ring.
  std::vector<std::string> newest;
  std::string burst;
  for (int n = 0; n < 200; n++) {
    newest.push_back("<last" + std::to_string(n) + "@cap>");
    ASSERT_TRUE(sent.insert(newest.back()).second);
    burst += article_with_id(newest.back(), n);
  }
  c.send(burst);
  for (const std::string &id : newest) EXPECT_EQ(id, reply_id(c.line_or_empty(30000), "239 "));
  EXPECT_EQ(newest.size(), known_of(c, newest).size());
  c.send("QUIT\r\n");
  ASSERT_TRUE(s.signal(SIGTERM));
  EXPECT_TRUE(s.wait_end());
  std::string logged = zn_test::read_file(home_.file("news.err")) + zn_test::read_file(home_.file("news.log"));
  size_t trims = 0;
  for (size_t at = logged.find("hist: trimming 10%"); at != std::string::npos; at = logged.find("hist: trimming 10%", at + 1))
    trims++;
  EXPECT_LT(40u, trims) << "the memory index was trimmed all along";
}


// Ids of one common shape that share both history words: the partner of a stored id is wanted
// and taken by each road (CHECK and TAKETHIS, TAKETHIS alone, IHAVE, POST), each id is served as
// itself, and every id is still refused when offered again, before and after a kill -9; a partner
// first offered after the start is taken too.
TEST_F(FeedKill, IdsSharingTheirHistoryWordsAreEachTakenAndServed) {
  auto pairs = zn_hist_test::colliding_ids(5, "host.example.org");
  ASSERT_EQ(5u, pairs.size());
  std::vector<std::string> stored;
  // The article served for id: its Message-ID line, "" when none is.
  auto served_as = [](Client &c, const std::string &id) {
    c.send("HEAD " + id + "\r\n");
    std::string line = c.line_or_empty(), found;
    if (line.compare(0, 4, "221 ") != 0) return line;
    while (c.line(&line, 30000) && line != ".")
      if (line.compare(0, 12, "Message-ID: ") == 0) found = line.substr(12);
    return found;
  };
  auto refused_again = [&](Client &c, const std::string &id) {
    c.send("CHECK " + id + "\r\n");
    EXPECT_EQ("438 " + id + " already have it", c.line_or_empty());
    c.send("IHAVE " + id + "\r\n");
    EXPECT_EQ("435 " + id + " no thanks I already have it.", c.line_or_empty());
    c.send(article_with_id(id, 9));
    EXPECT_EQ("439 " + id + " Duplicate message", c.line_or_empty());
  };
  {
    Server s;
    Client c;
    ASSERT_TRUE(start_greeted(s, "first.txt", c));
    for (auto &p : pairs) {
      c.send(article_with_id(p.first, 1));
      ASSERT_EQ("239 " + p.first + " article stored ok", c.line_or_empty());
      stored.push_back(p.first);
    }
    const std::string &checked = pairs[0].second, &taken = pairs[1].second, &offered = pairs[2].second,
                      &posted = pairs[3].second;
    c.send("CHECK " + checked + "\r\n");
    EXPECT_EQ("238 " + checked + " yes please", c.line_or_empty());
    c.send(article_with_id(checked, 2) + article_with_id(taken, 2));
    EXPECT_EQ("239 " + checked + " article stored ok", c.line_or_empty());
    EXPECT_EQ("239 " + taken + " article stored ok", c.line_or_empty());
    c.send("IHAVE " + offered + "\r\n");
    EXPECT_EQ("335 " + offered + " yes please send that.", c.line_or_empty());
    c.send(text_with_id(offered, 2));
    EXPECT_EQ("235  article stored ok", c.line_or_empty());
    c.send("POST\r\n");
    EXPECT_EQ(0u, c.line_or_empty().rfind("340 ", 0));
    c.send("From: poster@host\r\nNewsgroups: kill.test\r\nSubject: post\r\nMessage-ID: " + posted +
           "\r\n\r\nposted\r\n.\r\n");
    EXPECT_EQ(0u, c.line_or_empty().rfind("240 ", 0));
    for (const std::string *id : {&checked, &taken, &offered, &posted}) stored.push_back(*id);
    for (const std::string &id : stored) {
      EXPECT_EQ(id, served_as(c, id));
      refused_again(c, id);
    }
    ASSERT_TRUE(s.signal(SIGKILL));
    ASSERT_TRUE(s.wait_end());
  }
  Server again;
  Client c;
  ASSERT_TRUE(start_greeted(again, "second.txt", c));
  for (const std::string &id : stored) {
    EXPECT_EQ(id, served_as(c, id));
    refused_again(c, id);
  }
  const std::string &late = pairs[4].second;
  c.send("CHECK " + late + "\r\n");
  EXPECT_EQ("238 " + late + " yes please", c.line_or_empty());
  c.send(article_with_id(late, 3));
  EXPECT_EQ("239 " + late + " article stored ok", c.line_or_empty());
  EXPECT_EQ(late, served_as(c, late));
  EXPECT_EQ(pairs[4].first, served_as(c, pairs[4].first));
  c.send("QUIT\r\n");
  again.signal(SIGTERM);
  EXPECT_TRUE(again.wait_end());
}

}  // namespace
