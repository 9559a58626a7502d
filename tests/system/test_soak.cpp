// Kill -9 soak: peers stream articles into the real server over several connections by
// CHECK/TAKETHIS (and in some rounds readers POST, expiry passes run while they feed, or the
// spool's disk fills up and room comes back) while a reader asks for the newest article of each
// group every 50 ms, the server is killed with SIGKILL at a random moment and started again,
// round after round. Then every article the server acknowledged must be there, whole, under its
// id and its numbers, and refused when offered again; no group's high-water mark may go down
// (the reader's view included) and no number may be given twice; every group counts at least
// the articles it can serve and no more than its range holds.
//
// The full disk: run as root where a private mount namespace can be made, the spool lies on a
// small tmpfs of its own in the test's namespace, which every server of the soak shares. Once the
// full disk has turned an article away, the server is killed while it is still full, or (every
// other time) room comes back and the peers' articles must be taken again.
//
// The brief run is part of the suite; scripts/soak runs the long one (SOAK_KILLS, SOAK_ARTICLES,
// SOAK_SEED in the environment) against the release build.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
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

const char *const k_groups[] = {"soak.a", "soak.b", "soak.c"};

struct soak_options {
  int kills = 3;
  int articles = 300;
  int feeders = 4;
  int posters = 3;
  unsigned seed = 1;
  // A GROUP count below the articles a group serves fails the run; off, it is only reported.
  bool strict_counts = true;
};

// What the server acknowledged.
struct acked_article {
  int round = 0;
  std::map<std::string, int> numbers;  // group -> number, from the Xref line at the check
};

int env_int(const char *name, int fallback) {
  const char *v = getenv(name);
  return v && *v ? atoi(v) : fallback;
}

std::string mid_of(unsigned seed, int i) { return "<s" + std::to_string(i) + "." + std::to_string(seed) + "@soak.test>"; }

std::string groups_of(int i) {
  if (i % 7 == 0) return "soak.a,soak.b";
  return k_groups[i % 3];
}

// About 2 KB of body as it travels: lines starting with a dot are doubled, one of them a lone dot.
std::string body_of(int i) {
  std::string b;
  for (int line = 0; b.size() < 2000; line++) {
    if (line % 9 == 4) b += "..";
    if (line == 11) {
      b += "\r\n";
      continue;
    }
    char text[100];
    snprintf(text, sizeof text, "article %d line %d: the quick brown fox jumps over the lazy dog\r\n", i, line);
    b += text;
  }
  return b;
}

std::string head_of(unsigned seed, int i, bool post) {
  return std::string(post ? "" : "Path: soakpeer\r\n") + "From: soak@soak.test\r\nNewsgroups: " + groups_of(i) +
         "\r\nSubject: soak " + std::to_string(i) + "\r\nMessage-ID: " + mid_of(seed, i) + "\r\n";
}

std::string article_of(unsigned seed, int i, bool post) {
  return head_of(seed, i, post) + "\r\n" + body_of(i) + ".\r\n";
}

// First word after the status code, e.g. the message-id of "239 <id>".
std::string reply_id(const std::string &line) {
  size_t from = line.find(' ');
  if (from == std::string::npos) return "";
  size_t to = line.find(' ', from + 1);
  return line.substr(from + 1, to == std::string::npos ? std::string::npos : to - from - 1);
}

class Soak : public ::testing::Test {
 protected:
  std::string ini() {
    std::string spool = home_.file("spool");
    std::string extra;
    if (disk_ && disk_->mount_at(home_.file("disk"), 64 * 1024)) {
      spool = home_.file("disk") + "/spool";
      // The free-space check would pause the server for the whole soak on so small a disk: the
      // writes meet the full disk themselves.
      extra = "\tg_spool_min \"-1000000\"\n";
    } else {
      if (disk_) printf("soak: no full disk: %s\n", disk_->why().c_str());
      disk_.reset();
    }
    return zn_news_test::write_ini(home_, "\tg_spool path=\"" + spool + "\" mb=1000\n\tg_access_feed \"127.0.0.1\"\n" +
                                              "\tg_group_auto \"true\"\n" + extra);
  }

  // Starts the server and waits for its run and for the start-up verdict in its log.
  int start(Server &s, int run, const char *verdict) {
    std::string out = home_.file("out" + std::to_string(run) + ".txt");
    int port = zn_news_test::start_listening(s, ini_path_, out);
    EXPECT_GT(port, 0) << s.output();
    std::string want = std::string("mail: Startup is ") + verdict + "\n";
    EXPECT_TRUE(zn_test::wait_until(
        [&] { return zn_test::read_file(home_.file("news.log")).find(want) != std::string::npos; },
        std::chrono::seconds(30)))
        << "run " << run << " did not log " << want;
    return port;
  }

  // The control key the server wrote into its home.
  std::string key() {
    std::string k = zn_test::read_file(home_.file("tarnil.key"));
    k.erase(k.find_last_not_of("\r\n") + 1);
    return k;
  }

  // The group's high-water mark from GROUP; -1 when the group is not there yet.
  static int high_of(Client &c, const std::string &group) {
    c.send("GROUP " + group + "\r\n");
    std::string l = c.line_or_empty(30000);
    int count = 0, low = 0, high = -1;
    if (sscanf(l.c_str(), "211 %d %d %d", &count, &low, &high) != 3) return -1;
    return high;
  }

  struct round_state {
    std::mutex m;
    std::set<std::string> acked;  // ids acknowledged this round
    std::atomic<int> count{0};
    std::atomic<int> next{0};     // next article index
    std::atomic<bool> stop{false};
    std::atomic<int> done{0};  // links that ended
    std::atomic<int> cut{0};  // links the server closed while it ran
    // The feeders send nothing more once hold_at articles are acknowledged, until go.
    std::atomic<int> hold_at{INT_MAX};
    std::atomic<bool> go{false};
    // The kill: at the target-th acknowledgement, by the thread that got it, once armed.
    pid_t pid = -1;
    std::atomic<int> target{0};
    std::atomic<bool> armed{true};
    std::atomic<bool> killed{false};
    void kill_now() {
      if (!killed.exchange(true)) ::kill(pid, SIGKILL);
    }
    void acked_one() {
      if (++count >= target && armed.load()) kill_now();
    }
    std::vector<int> again;     // offered before a kill and not acknowledged: offered first
    std::set<int> offered;
    std::vector<std::string> down;  // high marks the newest reader saw go down
    std::atomic<int> looks{0};

    // The next article to offer; -1 when none is left.
    int take(int articles) {
      std::lock_guard<std::mutex> g(m);
      int i = -1;
      if (!again.empty()) {
        i = again.back();
        again.pop_back();
      } else if (next.load() < articles) {
        i = next++;
      }
      if (i >= 0) offered.insert(i);
      return i;
    }
  };

  // One streaming peer: a writer sends CHECK and TAKETHIS for each article, keeping a few in
  // flight; the reader records every 239. Both end when the server goes. True when the server
  // cut the link (it does when it cannot keep an article).
  bool feeder(int port, round_state &st) {
    enum { WINDOW = 16 };
    Client c;
    if (!c.connect_to("127.0.0.1", port) || c.line_or_empty().compare(0, 4, "200 ") != 0) return false;
    c.send("MODE STREAM\r\n");
    if (c.line_or_empty().compare(0, 4, "203 ") != 0) return false;
    bool cut = false;
    std::mutex m;
    std::condition_variable cv;
    int sent = 0, answered = 0;
    bool writing = true, gone = false;
    std::vector<int> mine;  // the articles offered on this link
    std::thread writer([&] {
      for (;;) {
        {
          std::unique_lock<std::mutex> g(m);
          cv.wait(g, [&] { return gone || st.stop.load() || sent - answered < WINDOW; });
          if (gone || st.stop.load()) break;
        }
        if (st.count.load() >= st.hold_at.load())
          zn_test::wait_until([&] { return st.go.load() || st.stop.load() || st.killed.load(); }, std::chrono::minutes(5));
        int i = st.take(opt_.articles);
        if (i < 0) break;
        std::string id = mid_of(opt_.seed, i);
        {
          std::lock_guard<std::mutex> g(m);
          sent++;
          mine.push_back(i);
        }
        c.send("CHECK " + id + "\r\nTAKETHIS " + id + "\r\n" + article_of(opt_.seed, i, false));
      }
      std::lock_guard<std::mutex> g(m);
      writing = false;
    });
    std::string line;
    for (;;) {
      {
        std::lock_guard<std::mutex> g(m);
        if (!writing && answered == sent) break;
      }
      if (!c.line(&line, 1000)) {
        if (c.closed(0)) {
          cut = true;
          break;
        }
        continue;
      }
      if (line.compare(0, 4, "239 ") == 0) {
        std::lock_guard<std::mutex> g(st.m);
        st.acked.insert(reply_id(line));
        st.acked_one();
      }
      bool check_reply = line.compare(0, 4, "238 ") == 0 || line.compare(0, 4, "431 ") == 0 ||
                         line.compare(0, 4, "438 ") == 0;
      if (!check_reply) {
        std::lock_guard<std::mutex> g(m);
        answered++;
      }
      cv.notify_all();
    }
    {
      std::lock_guard<std::mutex> g(m);
      gone = true;
    }
    cv.notify_all();
    c.close_now();
    writer.join();
    if (cut && !st.killed.load()) {
      st.cut++;
      // A peer offers what a cut link left unanswered again; offering fresh articles instead would
      // use the round's articles up while the disk is full, and nothing would be left to resume.
      std::lock_guard<std::mutex> g(st.m);
      for (int i : mine)
        if (!st.acked.count(mid_of(opt_.seed, i))) st.again.push_back(i);
    }
    return cut;
  }

  // A reader at the newest article: GROUP and HEAD of its high mark, one group after the other
  // every 50 ms, as a newsreader at the top of a busy group. A high mark lower than one seen
  // before in the same run goes to st.down; the highest seen of each group to top.
  void newest_reader(int port, round_state &st, std::map<std::string, int> &top) {
    Client c;
    if (!c.connect_to("127.0.0.1", port) || c.line_or_empty().compare(0, 4, "200 ") != 0) return;
    for (int k = 0; !st.stop.load() && !st.killed.load(); k++) {
      const char *g = k_groups[k % 3];
      c.send(std::string("GROUP ") + g + "\r\n");
      std::string l;
      if (!c.line(&l, 30000)) return;
      int count = 0, low = 0, high = 0;
      if (sscanf(l.c_str(), "211 %d %d %d", &count, &low, &high) == 3) {
        if (high < top[g]) {
          std::lock_guard<std::mutex> lock(st.m);
          st.down.push_back(std::string(g) + " from " + std::to_string(top[g]) + " to " + std::to_string(high));
        }
        top[g] = std::max(top[g], high);
        c.send("HEAD " + std::to_string(high) + "\r\n");
        if (!c.line(&l, 30000)) return;
        if (l.compare(0, 4, "221 ") == 0 && c.until("\r\n.\r\n", 30000).empty()) return;
        st.looks++;
      }
      zn_test::wait_until([&] { return st.stop.load() || st.killed.load(); }, std::chrono::milliseconds(50));
    }
  }

  // One reader posting: each 240 is an acknowledged article.
  void poster(int port, round_state &st) {
    Client c;
    if (!c.connect_to("127.0.0.1", port) || c.line_or_empty().compare(0, 4, "200 ") != 0) return;
    while (!st.stop.load()) {
      int i = st.take(opt_.articles);
      if (i < 0) break;
      c.send("POST\r\n");
      std::string l;
      if (!c.line(&l, 30000) || l.compare(0, 4, "340 ") != 0) break;
      c.send(article_of(opt_.seed, i, true));
      if (!c.line(&l, 30000)) break;
      if (l.compare(0, 4, "240 ") == 0) {
        std::lock_guard<std::mutex> g(st.m);
        st.acked.insert(mid_of(opt_.seed, i));
        st.acked_one();
      }
    }
  }

  // The article under id as ARTICLE gives it (reply line, head and body as sent); false when
  // the server does not serve it.
  static bool fetch(Client &c, const std::string &command, std::string *status, std::string *head, std::string *body) {
    c.send(command + "\r\n");
    if (!c.line(status, 30000)) return false;
    if (status->compare(0, 4, "220 ") != 0) return false;
    std::string all = c.until("\r\n.\r\n", 30000);
    if (all.empty()) return false;
    all.resize(all.size() - 3);  // the dot line; the last line keeps its CR LF
    size_t blank = all.find("\r\n\r\n");
    if (blank == std::string::npos) return false;
    *head = all.substr(0, blank + 2);
    *body = all.substr(blank + 4);
    return true;
  }

  static std::string header(const std::string &head, const std::string &name) {
    std::string all = "\r\n" + head;
    size_t at = all.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return all.substr(at, all.find("\r\n", at) - at);
  }

  // Every acknowledged article, checked on a started server; the count of those not served intact.
  int check_all(int port) {
    Client c;
    EXPECT_TRUE(c.connect_to("127.0.0.1", port));
    EXPECT_EQ(0u, c.line_or_empty().find("200 "));
    int lost = 0;
    std::map<std::pair<std::string, int>, std::string> used;  // (group, number) -> id
    for (auto &[id, a] : acked_) {
      int i = index_[id];
      std::string status, head, body;
      if (!fetch(c, "ARTICLE " + id, &status, &head, &body) || body != body_of(i) ||
          header(head, "Message-ID") != id || header(head, "Subject") != "soak " + std::to_string(i)) {
        ADD_FAILURE() << "lost " << id << " (round " << a.round << "): " << status << "\n" << head << "\n"
                      << body.substr(0, 300);
        lost++;
        continue;
      }
      std::istringstream xref(header(head, "Xref"));
      std::string word;
      xref >> word;  // the host
      a.numbers.clear();
      while (xref >> word) {
        size_t colon = word.find(':');
        a.numbers[word.substr(0, colon)] = atoi(word.c_str() + colon + 1);
      }
      std::set<std::string> want;
      std::istringstream ng(groups_of(i));
      for (std::string g; std::getline(ng, g, ',');) want.insert(g);
      std::set<std::string> got;
      for (auto &[g, n] : a.numbers) got.insert(g);
      EXPECT_EQ(want, got) << id << " Xref: " << header(head, "Xref");
      for (auto &[g, n] : a.numbers) {
        auto [it, fresh] = used.insert({{g, n}, id});
        EXPECT_TRUE(fresh) << g << ":" << n << " given to " << it->second << " and " << id;
        reused_ += !fresh;
        std::string s2, h2, b2;
        c.send("GROUP " + g + "\r\n");
        EXPECT_EQ(0u, c.line_or_empty(30000).find("211 ")) << g;
        EXPECT_TRUE(fetch(c, "ARTICLE " + std::to_string(n), &s2, &h2, &b2)) << g << ":" << n << " " << s2;
        EXPECT_EQ("220 " + std::to_string(n) + " " + id + " ", s2.substr(0, 6 + std::to_string(n).size() + id.size()));
        EXPECT_TRUE(b2 == body_of(i)) << "body of " << g << ":" << n << " " << s2 << "\n" << h2;
      }
    }
    // XOVER lists each number with its id.
    for (const char *g : k_groups) {
      c.send(std::string("GROUP ") + g + "\r\n");
      std::string l = c.line_or_empty(30000);
      int count = 0, low = 0, high = 0;
      if (sscanf(l.c_str(), "211 %d %d %d", &count, &low, &high) != 3) continue;
      c.send("XOVER " + std::to_string(low) + "-" + std::to_string(high) + "\r\n");
      EXPECT_EQ(0u, c.line_or_empty(30000).find("224")) << g;
      std::map<int, std::string> listed;
      for (std::string row; c.line(&row, 30000) && row != ".";) {
        std::vector<std::string> f;
        std::istringstream in(row);
        for (std::string field; std::getline(in, field, '\t');) f.push_back(field);
        if (f.size() > 4) listed[atoi(f[0].c_str())] = f[4];
      }
      for (auto &[id, a] : acked_) {
        auto at = a.numbers.find(g);
        if (at != a.numbers.end()) {
          EXPECT_EQ(id, listed[at->second]) << "XOVER of " << g << ":" << at->second;
        }
      }
    }
    // Offered again, each is refused as a duplicate.
    c.send("MODE STREAM\r\n");
    EXPECT_EQ(0u, c.line_or_empty().find("203 "));
    int n = 0;
    for (auto &[id, a] : acked_) {
      int i = index_[id];
      c.send("CHECK " + id + "\r\n");
      EXPECT_EQ("438 " + id, c.line_or_empty(30000).substr(0, 4 + id.size()));
      if (n % 10 == 0) {
        c.send("TAKETHIS " + id + "\r\n" + article_of(opt_.seed, i, false));
        EXPECT_EQ("439 " + id, c.line_or_empty(30000).substr(0, 4 + id.size()));
        c.send("IHAVE " + id + "\r\n");
        EXPECT_EQ(0u, c.line_or_empty(30000).find("435 ")) << id;
      }
      n++;
    }
    // The store's own check finds every number of each group.
    for (const char *g : k_groups) {
      c.send(std::string("TEST_GROUP ") + g + "\r\n");
      std::string l = c.line_or_empty(60000);
      // Numbers given to articles still in flight at a kill stay unused: gaps are expected, an
      // index record without its article is not.
      int found = -1, count = 0, gaps = 0, missing = 0;
      size_t at = l.find(") found ");
      EXPECT_NE(std::string::npos, at) << l;
      if (at == std::string::npos) continue;
      int fields = sscanf(l.c_str() + at, ") found %d/%d items %d gaps, %d missing", &found, &count, &gaps, &missing);
      EXPECT_TRUE(fields == 2 || fields == 4) << l;
      EXPECT_EQ(0, missing) << l;
      int held = 0;
      for (auto &[id, a] : acked_) held += a.numbers.count(g) > 0;
      EXPECT_GE(found, held) << l;
    }
    return lost;
  }

  // For every group: GROUP's count, low and high against the numbers LISTGROUP gives and those
  // of them that can be read; a count below the readable articles, or 0 for a group that has
  // some, fails.
  void check_counts(int port) {
    Client c;
    ASSERT_TRUE(c.connect_to("127.0.0.1", port));
    c.line_or_empty();
    c.send("LIST ACTIVE soak.*\r\n");
    ASSERT_EQ(0u, c.line_or_empty(30000).find("215"));
    std::vector<std::string> groups;
    for (std::string row; c.line(&row, 30000) && row != ".";) groups.push_back(row.substr(0, row.find(' ')));
    EXPECT_FALSE(groups.empty());
    for (const std::string &g : groups) {
      c.send("GROUP " + g + "\r\n");
      int count = -1, low = -1, high = -1;
      std::string l = c.line_or_empty(30000);
      EXPECT_EQ(3, sscanf(l.c_str(), "211 %d %d %d", &count, &low, &high)) << l;
      c.send("LISTGROUP " + g + "\r\n");
      EXPECT_EQ(0u, c.line_or_empty(30000).find("211"));
      std::vector<int> listed;
      for (std::string row; c.line(&row, 30000) && row != ".";) listed.push_back(atoi(row.c_str()));
      int readable = 0;
      for (int n : listed) {
        c.send("STAT " + std::to_string(n) + "\r\n");
        readable += c.line_or_empty(30000).compare(0, 4, "223 ") == 0;
      }
      printf("soak: group %s count %d low %d high %d, listed %d (%d to %d), readable %d\n", g.c_str(), count, low, high,
             (int)listed.size(), listed.empty() ? 0 : listed.front(), listed.empty() ? 0 : listed.back(), readable);
      EXPECT_LE((long long)count, (long long)high - low + 1) << g << ": the count is above the numbers of its range";
      EXPECT_GE(count, (int)listed.size()) << g << ": the count is below the articles listed";
      if (opt_.strict_counts)
        EXPECT_GE(count, readable) << g << ": the count is lower than the articles it can serve";
      else if (count < readable)
        printf("soak: group %s: the count is lower than the articles it can serve\n", g.c_str());
      if (readable > 0) {
        EXPECT_GT(count, 0) << g << ": a count of 0 for a group that has articles";
      }
    }
  }

  void run_soak() {
    ini_path_ = ini();
    std::mt19937 rng(opt_.seed);
    std::vector<std::map<std::string, int>> start_high;  // per round, the high marks at its start
    std::vector<std::map<std::string, int>> reader_top;  // per round, the highest the reader saw
    int looks = 0;
    int per_round = std::max(1, opt_.articles / (opt_.kills + 1));
    int kills = 0;
    std::atomic<int> next{0};
    std::vector<int> again;
    for (int round = 0; round < opt_.kills; round++) {
      Server s;
      int port = start(s, round, round == 0 ? "CLEAN" : "UNCLEAN");
      ASSERT_GT(port, 0);
      std::map<std::string, int> highs;
      {
        Client c;
        ASSERT_TRUE(c.connect_to("127.0.0.1", port));
        c.line_or_empty();
        // The groups are there before the first article: a cross-post names only groups the
        // server carries, and an unknown group is made only for an article naming no other.
        if (round == 0) {
          for (const char *g : k_groups) {
            c.send("TARNIL " + key() + " newgroup " + g + "\r\n");
            EXPECT_NE(std::string::npos, c.until("\r\n.\r\n").find("Created (")) << g;
          }
        }
        for (const char *g : k_groups) highs[g] = high_of(c, g);
      }
      start_high.push_back(highs);
      round_state st;
      st.next = next.load();
      st.again = again;
      // Rounds of four kinds: a feed alone, a feed during expiry passes, a feed beside a POST
      // storm, a feed that meets a full disk (where one can be made).
      int kind = round % (disk_ ? 4 : 3);
      st.pid = s.pid;
      st.target = per_round / 2 + (int)(rng() % (unsigned)per_round);
      st.armed = kind != 1 && kind != 3;
      // A full disk: the feeders hold still while it fills. Every other time the server is
      // killed while it is still full, else room comes back and intake must resume. With too few
      // articles left there is no full disk.
      bool kill_full = kind == 3 && (round / 4) % 2 == 1;
      bool skipped = kind == 3 && opt_.articles - st.next.load() < 2 * per_round;
      bool filled = false, freed = false;
      int cut_at_fill = 0, acked_at_free = 0;
      auto filled_at = std::chrono::steady_clock::now();
      if (kind == 3 && skipped) st.armed = true;
      if (kind == 3 && !skipped) st.hold_at = std::max(1, st.target.load() / 3);
      std::vector<std::thread> links;
      // Over a full disk the server cuts the links of articles it cannot keep: they come back.
      for (int k = 0; k < opt_.feeders; k++) links.emplace_back([&, kind] {
          while (feeder(port, st) && kind == 3 && !st.stop.load() && !st.killed.load()) {
          }
          st.done++;
        });
      if (kind == 2 && round > 0) {
        for (int k = 0; k < opt_.posters; k++)
          links.emplace_back([&] {
            poster(port, st);
            st.done++;
          });
      }
      // The reader at the newest numbers, every round.
      std::map<std::string, int> seen_top;
      std::thread newest([&] { newest_reader(port, st, seen_top); });
      // Expiry passes, one after another, while the peers feed.
      std::atomic<int> passes{0};
      std::thread expirer;
      if (kind == 1)
        expirer = std::thread([&] {
          Client control;
          if (!control.connect_to("127.0.0.1", port)) return;
          control.line_or_empty();
          while (!st.stop.load() && !st.killed.load()) {
            control.send("TARNIL " + key() + " expire\r\n");
            if (control.until("\r\n.\r\n", 30000).find("Starting expire") == std::string::npos) return;
            passes++;
            zn_test::wait_until([&] { return st.stop.load() || st.killed.load(); }, std::chrono::milliseconds(500));
          }
        });
      zn_test::wait_until(
          [&] {
            // Killed once a pass has begun.
            if (kind == 1 && !st.armed.load() && passes.load() > 0 && st.count.load() >= st.target / 2) {
              st.armed = true;
              if (st.count.load() >= st.target) st.kill_now();
            }
            if (kind == 3 && !skipped && !filled && st.count.load() >= st.hold_at.load()) {
              filled = disk_->fill();
              EXPECT_TRUE(filled) << "the spool's disk could not be filled";
              cut_at_fill = st.cut.load();
              filled_at = std::chrono::steady_clock::now();
              st.go = true;
            }
            // The full disk has turned an article away (or 60 seconds passed).
            if (kind == 3 && filled && !freed && !st.killed.load() &&
                (st.cut.load() > cut_at_fill ||
                 std::chrono::steady_clock::now() - filled_at > std::chrono::seconds(60))) {
              EXPECT_GT(st.cut.load(), cut_at_fill) << "nothing was turned away over a full disk, round " << round;
              if (kill_full) {
                st.kill_now();
              } else {
                disk_->give_back(-1);
                freed = true;
                acked_at_free = st.count.load();
                st.target = acked_at_free + 1 + (int)(rng() % (unsigned)std::max(1, per_round / 2));
                st.armed = true;
              }
            }
            return st.killed.load() || st.done.load() == (int)links.size();
          },
          std::chrono::seconds(kind == 3 ? 240 : 120));
      if (kind == 1) {
        EXPECT_GT(passes.load(), 0) << "no expiry pass ran in round " << round;
      }
      if (kind == 3 && filled && !kill_full) {
        EXPECT_TRUE(freed) << "round " << round;
        EXPECT_GT(st.count.load(), acked_at_free) << "intake did not resume once room came back, round " << round;
      }
      st.kill_now();
      ASSERT_TRUE(s.wait_end());
      if (filled && !freed) disk_->give_back(-1);
      kills++;
      st.stop = true;
      for (auto &t : links) t.join();
      if (expirer.joinable()) expirer.join();
      newest.join();
      for (const std::string &d : st.down) ADD_FAILURE() << "round " << round << ": high mark went down: " << d;
      reader_top.push_back(seen_top);
      looks += st.looks.load();
      next = st.next.load();
      for (const std::string &id : st.acked) acked_[id].round = round;
      again.clear();
      for (int i : st.offered)
        if (!st.acked.count(mid_of(opt_.seed, i))) again.push_back(i);
      std::string what;
      if (kind == 1) what = " (" + std::to_string(passes.load()) + " expiry passes)";
      if (kind == 2 && round > 0) what = " (POST storm)";
      if (kind == 3 && skipped) what = " (too few articles left for a full disk)";
      if (kind == 3 && filled && kill_full)
        what = " (full disk: " + std::to_string(st.cut.load() - cut_at_fill) + " links cut, killed while full)";
      if (kind == 3 && filled && !kill_full)
        what = " (full disk: " + std::to_string(st.cut.load() - cut_at_fill) + " links cut, " +
               std::to_string(st.count.load() - acked_at_free) + " acknowledged after room came back)";
      fprintf(stderr, "soak: round %d%s killed after %d acknowledged\n", round, what.c_str(), (int)st.acked.size());
    }
    for (int i = 0; i < opt_.articles; i++) index_[mid_of(opt_.seed, i)] = i;

    int lost = 0;
    {
      Server s;
      int port = start(s, opt_.kills, "UNCLEAN");
      ASSERT_GT(port, 0);
      lost = check_all(port);
      check_counts(port);
      // Numbers: an article acknowledged in a round lies above the high marks that round began
      // with, and no round began below a number acknowledged before it.
      for (int round = 0; round < opt_.kills; round++) {
        for (auto &[id, a] : acked_) {
          for (auto &[g, n] : a.numbers) {
            int began = start_high[(size_t)round][g];
            if (a.round == round) {
              EXPECT_GT(n, began) << id << " " << g << ":" << n << " round " << round;
            }
            if (a.round < round) {
              EXPECT_GE(began, n) << g << " went down below " << n << " at round " << round;
            }
          }
        }
        // Nothing the reader saw handed out before the kill is below the marks the next run began with.
        if (round == 0) continue;
        for (auto &[g, seen] : reader_top[(size_t)round - 1]) {
          EXPECT_GE(start_high[(size_t)round][g], seen) << g << " went down at the start of round " << round;
        }
      }
      // The store check of the buckets changes nothing on a clean store.
      Client c;
      ASSERT_TRUE(c.connect_to("127.0.0.1", port));
      c.line_or_empty();
      c.send("TARNIL " + key() + " checkbuckets\r\nQUIT\r\n");
      std::istringstream rows(c.rest(120000));
      for (std::string row; std::getline(rows, row);)
      {
        if (row.rfind("CHANGE", 0) != 0 || row.find("Make bucket not current") != std::string::npos) continue;
        // A bucket being written keeps room reserved past its end; only a size unlike the file's is a fault.
        int size = -1, reserved = -1, len = -2;
        if (sscanf(row.c_str(), "CHANGE Correcting bucket size %d ex=%d to %d", &size, &reserved, &len) == 3 &&
            size == len)
          continue;
        ADD_FAILURE() << "store check: " << row;
      }
      ASSERT_TRUE(zn_test::write_file(home_.file("zarvonews.exit"), ""));
      ASSERT_TRUE(s.wait_end());
      EXPECT_TRUE(s.exited_with(0)) << s.output();
    }
    {
      Server s;
      int port = start(s, opt_.kills + 1, "CLEAN");
      ASSERT_GT(port, 0);
      ASSERT_TRUE(zn_test::write_file(home_.file("zarvonews.exit"), ""));
      ASSERT_TRUE(s.wait_end());
    }
    printf("soak: kills %d, articles acknowledged %d, articles lost %d, numbers given twice %d, looks at the newest %d\n",
           kills, (int)acked_.size(), lost, reused_, looks);
    EXPECT_EQ(0, lost);
    EXPECT_GT(acked_.size(), 0u);
  }

  zn_test::TempDir home_;
  std::string ini_path_;
  soak_options opt_;
  std::unique_ptr<zn_test::SmallDisk> disk_;  // the spool's own small disk, when one could be made
  std::map<std::string, acked_article> acked_;
  std::map<std::string, int> index_;
  int reused_ = 0;  // (group, number) pairs found under two acknowledged articles
};

TEST_F(Soak, ThreeKillsKeepEveryAcknowledgedArticle) {
  opt_.kills = 3;
  opt_.articles = 400;
  opt_.seed = (unsigned)time(nullptr);
  run_soak();
}

// scripts/soak: 20 kills over 5,000 articles by default.
TEST_F(Soak, DISABLED_Long) {
  opt_.kills = env_int("SOAK_KILLS", 20);
  opt_.articles = env_int("SOAK_ARTICLES", 5000);
  opt_.seed = (unsigned)env_int("SOAK_SEED", (int)time(nullptr));
  // Every fourth round meets a full disk where the spool can have one (SOAK_DISK=0: never).
  if (env_int("SOAK_DISK", 1)) disk_ = std::make_unique<zn_test::SmallDisk>();
  printf("soak: seed %u\n", opt_.seed);
  run_soak();
}

}  // namespace
