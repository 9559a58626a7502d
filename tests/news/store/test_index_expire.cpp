// Expiry passes through the built server: articles streamed in by TAKETHIS, buckets expired by
// the control command "expire_bucket" as the space rule would, the pass started by "expire" and
// awaited through its daily status line, and the group marks read back by GROUP, LISTGROUP and
// XOVER, live and after a clean or a killed restart.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "news/store/group_int.h"
#include "tests/news/news_server_util.h"
#include "tests/news/nntp_test_util.h"
#include "tests/support/zn_test.h"

namespace {

using nntp_test::Client;
using zn_news_test::Server;
using zn_test::read_file;

struct marks {
  int count = -1, low = -1, high = -1;
  bool operator==(const marks &o) const { return count == o.count && low == o.low && high == o.high; }
};

std::ostream &operator<<(std::ostream &os, const marks &m) {
  return os << "{" << m.count << " " << m.low << " " << m.high << "}";
}

// The marks a start after a kill shows for a group numbered from 10 up to given: the runs of
// numbers the journal reserved count as handed out (the first number reserves a run, and a
// number past the half of the last run reserves the next), and the count and the low mark are
// what the group's index records hold (an empty group's range starts above its high mark).
marks index_expire_after_kill(marks m, int given) {
  int top = given > 9 ? 9 + GROUP_RESERVE_AHEAD : 9;
  while (given > 9 && given > top - GROUP_RESERVE_AHEAD / 2) top += GROUP_RESERVE_AHEAD;
  return {m.count, m.count ? m.low : top + 1, top};
}

int count_of(const std::string &text, const std::string &part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

class ExpireServer : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_ && !server_->ended) stop();
  }

  void start() {
    std::string ini = zn_news_test::write_ini(
        home_, "\tg_history_path \"" + home_.file("hist") + "\"\n\tg_spool path=\"" + home_.file("spool") +
                   "\" mb=1000\n\tg_pile groups=\"*\"\n\tg_access_feed \"127.0.0.1\"\n\tg_fts_all true\n");
    server_ = std::make_unique<Server>();
    port_ = zn_news_test::start_listening(*server_, ini, home_.file("server" + std::to_string(++runs_) + ".out"));
    ASSERT_GT(port_, 0) << server_->output();
    key_ = read_file(home_.file("tarnil.key"));
    key_.erase(key_.find_last_not_of("\r\n") + 1);
  }
  void stop() {
    ASSERT_TRUE(zn_test::write_file(home_.file("zarvonews.exit"), ""));
    ASSERT_TRUE(server_->wait_end()) << server_->output();
    ASSERT_TRUE(server_->exited_with(0)) << server_->output();
  }
  void kill9() {
    ASSERT_TRUE(server_->signal(SIGKILL));
    ASSERT_TRUE(server_->wait_end());
  }
  // "clean" (through the exit file) or "killed" (SIGKILL).
  void restart(const std::string &how) {
    if (how == "clean") {
      ASSERT_NO_FATAL_FAILURE(stop());
    } else {
      ASSERT_NO_FATAL_FAILURE(kill9());
    }
    ASSERT_NO_FATAL_FAILURE(start());
  }

  bool connect(Client &c) { return c.connect_to("127.0.0.1", port_) && c.line_or_empty().rfind("20", 0) == 0; }

  // The lines of a control command's reply, without its dot line.
  std::vector<std::string> control(const std::string &command) {
    Client c;
    std::vector<std::string> lines;
    if (!connect(c)) return {"<no connection>"};
    c.send("TARNIL " + key_ + " " + command + "\r\n");
    for (std::string l; c.line(&l, 60000) && l != ".";) lines.push_back(l);
    return lines;
  }
  void newgroup(const std::string &name, int *gid = nullptr) {
    std::vector<std::string> r = control("newgroup " + name);
    ASSERT_FALSE(r.empty());
    ASSERT_NE(std::string::npos, r[0].find("Created (" + name + ")")) << r[0];
    size_t at = r[0].find(" gid=");
    ASSERT_NE(std::string::npos, at) << r[0];
    if (gid) *gid = atoi(r[0].c_str() + at + 5);
  }
  // A group made with its marks just below high + 1, as an active file merged in gives it.
  void group_at(const std::string &name, int high) {
    ASSERT_TRUE(zn_test::write_file(home_.file("active.dat"),
                                    name + " " + std::to_string(high) + " " + std::to_string(high + 1) + " y\n"));
    std::vector<std::string> r = control("group_merge");
    ASSERT_FALSE(r.empty());
    ASSERT_NE(std::string::npos, r[0].find("1 new groups added")) << r[0];
  }

  // Streams n articles (ids from..from+n-1 of the group) by TAKETHIS; the number taken.
  int stream(const std::string &group, int from, int n) {
    Client c;
    if (!connect(c)) return 0;
    c.send("MODE STREAM\r\n");
    if (c.line_or_empty().rfind("203 ", 0) != 0) return 0;
    int taken = 0;
    for (int done = 0; done < n;) {
      int batch = std::min(50, n - done);
      std::string out;
      for (int i = from + done; i < from + done + batch; i++) {
        // Appends: a chain of operator+ draws a false overlap warning from GCC 12 at -O3.
        std::string number = std::to_string(i), id;
        id.append("<").append(number).append(".").append(group).append("@expire.test>");
        out.append("TAKETHIS ").append(id).append("\r\nPath: peer.test\r\nFrom: f@expire.test\r\nNewsgroups: ");
        out.append(group).append("\r\nSubject: article ").append(number).append("\r\nMessage-ID: ").append(id);
        out.append("\r\n\r\nbody ").append(number).append("\r\n.\r\n");
      }
      c.send(out);
      for (int k = 0; k < batch; k++) {
        std::string l = c.line_or_empty(60000);
        if (l.rfind("239 ", 0) == 0)
          taken++;
        else
          ADD_FAILURE() << "refused: " << l;
      }
      done += batch;
    }
    return taken;
  }
  // Expires every bucket that holds articles now, as the space rule expires the oldest: closed
  // first, as the rule deletes only buckets no writer holds.
  int expire_buckets() {
    control("sortall");
    int expired = 0;
    for (const std::string &l : control("showbuckets")) {
      int slot = 0;
      if (sscanf(l.c_str(), "[%d]", &slot) != 1 || l.find(" Expired ") != std::string::npos) continue;
      control("expire_bucket " + std::to_string(slot));
      expired++;
    }
    return expired;
  }
  // Runs the expiry pass and waits until it has ended.
  void pass() {
    std::string daily = home_.file("status.daily");
    int before = count_of(read_file(daily), "Status: Finished");
    std::vector<std::string> r = control("expire");
    ASSERT_FALSE(r.empty());
    ASSERT_EQ("Starting expire", r[0]);
    ASSERT_TRUE(zn_test::wait_until([&] { return count_of(read_file(daily), "Status: Finished") > before; },
                                    std::chrono::seconds(120)))
        << "the expiry pass did not end";
    // The pass reports "Finished" before its thread is over, and the server refuses a pass while
    // one runs: the next pass() would be lost. Wait until a fresh report says none runs.
    ASSERT_TRUE(zn_test::wait_until(
        [&] {
          control("report");
          std::string text = read_file(daily);
          size_t at = text.rfind("Expire \tStarted: ");
          return at != std::string::npos && text.find("(Not currently running)", at) < text.find("\n", at);
        },
        std::chrono::seconds(60)))
        << "the expiry pass's thread did not end";
  }

  marks group(const std::string &name) {
    Client c;
    marks m;
    if (!connect(c)) return m;
    c.send("GROUP " + name + "\r\n");
    std::string l = c.line_or_empty();
    if (sscanf(l.c_str(), "211 %d %d %d", &m.count, &m.low, &m.high) != 3) ADD_FAILURE() << l;
    return m;
  }
  std::vector<int> listgroup(const std::string &name) {
    Client c;
    std::vector<int> numbers;
    if (!connect(c)) return numbers;
    c.send("LISTGROUP " + name + "\r\n");
    std::string l = c.line_or_empty();
    if (l.rfind("211 ", 0) != 0) {
      ADD_FAILURE() << l;
      return numbers;
    }
    while (c.line(&l, 60000) && l != ".") numbers.push_back(atoi(l.c_str()));
    return numbers;
  }
  // The numbers of the overview lines XOVER gives over the whole group.
  std::vector<int> xover(const std::string &name) {
    Client c;
    std::vector<int> numbers;
    if (!connect(c)) return numbers;
    c.send("GROUP " + name + "\r\nXOVER 1-2147483647\r\n");
    c.line_or_empty();
    std::string l = c.line_or_empty();
    if (l.rfind("224 ", 0) != 0) return numbers;
    while (c.line(&l, 60000) && l != ".") numbers.push_back(atoi(l.c_str()));
    return numbers;
  }

  zn_test::TempDir home_;
  std::unique_ptr<Server> server_;
  int port_ = 0, runs_ = 0;
  std::string key_;
};

// A new group's records wait in the write cache; the pass must not judge the group by its
// index folder, which does not exist yet.
TEST_F(ExpireServer, PassKeepsTheArticlesOfAGroupWhoseRecordsAreStillQueued) {
  for (const char *how : {"clean", "killed"}) {
    SCOPED_TRACE(how);
    ASSERT_NO_FATAL_FAILURE(start());
    std::string name = std::string("fresh.") + how;
    ASSERT_NO_FATAL_FAILURE(newgroup(name));
    ASSERT_EQ(40, stream(name, 0, 40));
    ASSERT_EQ((marks{40, 10, 49}), group(name));
    ASSERT_NO_FATAL_FAILURE(pass());
    EXPECT_EQ((marks{40, 10, 49}), group(name));
    EXPECT_EQ(40u, listgroup(name).size());
    ASSERT_NO_FATAL_FAILURE(restart(how));
    marks held{40, 10, 49};
    EXPECT_EQ(std::string(how) == "killed" ? index_expire_after_kill(held, 49) : held, group(name));
    EXPECT_EQ(40u, listgroup(name).size());
    ASSERT_NO_FATAL_FAILURE(stop());
  }
}

// Every older article of the group expired; a new one arrived before the pass, in the same
// index file as the old ones or as the first of a new file. It stays in the group's range.
TEST_F(ExpireServer, NewArticleOfAGroupWhoseOlderArticlesAllExpiredStaysInItsRange) {
  struct Case {
    const char *name;
    int high;  // the group's marks before the old articles
  } cases[] = {
      {"late.same", 4980},  // old 4981-4985, new 4986 in the same file
      {"late.newfile", 4994},  // old 4995-4999, new 5000 starts the next file
  };
  ASSERT_NO_FATAL_FAILURE(start());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(group_at(c.name, c.high));
    ASSERT_EQ(5, stream(c.name, 0, 5));
    ASSERT_GT(expire_buckets(), 0);
    ASSERT_NO_FATAL_FAILURE(pass());
    int n = c.high + 6;
    ASSERT_EQ((marks{0, n, n - 1}), group(c.name));
    ASSERT_EQ(1, stream(c.name, 5, 1));
    ASSERT_NO_FATAL_FAILURE(pass());
    EXPECT_EQ((marks{1, n, n}), group(c.name));
    EXPECT_EQ(std::vector<int>({n}), listgroup(c.name));
    EXPECT_EQ(std::vector<int>({n}), xover(c.name));
  }
}

// The group marks against the articles a group holds, over feeds, expiry passes, readers and
// restarts. GROUP may over-count and give a low mark below the first article, but never count a
// group that holds articles as empty nor put its low above them; once a pass has run, or a
// reader's walk has passed the expired ones, the marks are exact, before and after a restart.
// LISTGROUP and XOVER list just the articles held.
TEST_F(ExpireServer, GroupMarksFollowExpiryThroughPassesReadersAndRestarts) {
  struct Case {
    const char *name;
    int old_articles;     // streamed, then their buckets expired
    int new_articles;     // streamed after that
    const char *reader;   // before the passes: "", "listgroup", "xover"
    bool exact;           // the marks equal the articles held
  };
  struct Run {
    int passes;
    const char *restart;  // "clean" or "killed"
    std::vector<Case> cases;
  } runs[] = {
      {2, "killed",
       {{"m.fresh", 0, 30, "", true},
        {"m.passed", 20, 20, "", true},
        {"m.listed.passed", 20, 20, "listgroup", true},
        {"m.xover.passed", 20, 20, "xover", true},
        {"m.gone", 20, 0, "", true}}},
      {0, "killed",
       {{"m.unread", 20, 20, "", false},
        {"m.listed", 20, 20, "listgroup", true},
        {"m.xover", 20, 20, "xover", true}}},
      {0, "clean", {{"m.listed.clean", 20, 20, "listgroup", true}, {"m.gone.listed", 20, 0, "listgroup", true}}},
  };
  for (const Run &run : runs) {
    SCOPED_TRACE(std::to_string(run.passes) + " passes, restart " + run.restart);
    ASSERT_NO_FATAL_FAILURE(start());
    for (const Case &c : run.cases) ASSERT_NO_FATAL_FAILURE(newgroup(c.name));
    bool expire = false;
    for (const Case &c : run.cases) {
      ASSERT_EQ(c.old_articles, stream(c.name, 0, c.old_articles));
      expire = expire || c.old_articles > 0;
    }
    if (expire) {
      ASSERT_GT(expire_buckets(), 0);
    }
    for (const Case &c : run.cases) ASSERT_EQ(c.new_articles, stream(c.name, c.old_articles, c.new_articles));
    for (const Case &c : run.cases) {
      if (std::string(c.reader) == "listgroup") listgroup(c.name);
      if (std::string(c.reader) == "xover") xover(c.name);
    }
    for (int i = 0; i < run.passes; i++) ASSERT_NO_FATAL_FAILURE(pass());
    for (const char *when : {"before the restart", "after it"}) {
      SCOPED_TRACE(when);
      for (const Case &c : run.cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> held;
        for (int n = 10 + c.old_articles; n < 10 + c.old_articles + c.new_articles; n++) held.push_back(n);
        int high = 9 + c.old_articles + c.new_articles;
        bool killed = std::string(when) == "after it" && std::string(run.restart) == "killed";
        auto shown = [&](marks m) { return killed ? index_expire_after_kill(m, high) : m; };
        // GROUP first: the readers below move the marks themselves.
        marks g = group(c.name);
        if (held.empty()) {
          EXPECT_EQ(shown(marks{0, high + 1, high}), g);
        } else if (c.exact) {
          EXPECT_EQ(shown(marks{(int)held.size(), held.front(), high}), g);
        } else {
          EXPECT_GE(g.count, (int)held.size());
          EXPECT_LE(g.low, held.front());
          EXPECT_EQ(shown(marks{0, 0, high}).high, g.high);
        }
        if (std::string(when) == "after it") {
          EXPECT_EQ(held, listgroup(c.name));
          EXPECT_EQ(held, xover(c.name));
        }
      }
      if (std::string(when) == "before the restart") {
        ASSERT_NO_FATAL_FAILURE(restart(run.restart));
      }
    }
    ASSERT_NO_FATAL_FAILURE(stop());
  }
}

// Overview files of expired articles go with the pass. Rounds of feeding, reading the overview,
// expiring the older articles and a pass leave in a group's overview folder only buckets that
// still cover an article of the group, for a group that keeps many articles and for one left
// with a few; the subject index keeps entries of those articles only.
TEST_F(ExpireServer, OverviewFilesOfExpiredArticlesGoWithThePass) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Group {
    std::string name;
    int keep;  // articles streamed after each expiry
    int gid = -1;
    int next = 0;
  } groups[] = {{"ov.many", 40}, {"ov.few", 3}};
  time_t now = time(nullptr);
  struct tm today;
  localtime_r(&now, &today);
  for (Group &g : groups) {
    ASSERT_NO_FATAL_FAILURE(newgroup(g.name, &g.gid));
    // A group whose gid falls on today loses its whole overview in any pass: another is taken.
    if (g.gid % 30 == today.tm_mday) {
      g.name += ".2";
      ASSERT_NO_FATAL_FAILURE(newgroup(g.name, &g.gid));
    }
  }
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (Group &g : groups) {
      ASSERT_EQ(600, stream(g.name, g.next, 600));
      g.next += 600;
      ASSERT_EQ(600u + (round ? (size_t)g.keep : 0u), xover(g.name).size());
    }
    ASSERT_GT(expire_buckets(), 0);
    for (Group &g : groups) {
      ASSERT_EQ(g.keep, stream(g.name, g.next, g.keep));
      g.next += g.keep;
    }
    control("fts_flush");
    ASSERT_NO_FATAL_FAILURE(pass());
    // The subject index files: 32-byte entries, the gid at byte 16 and the number at byte 20.
    std::vector<std::pair<int, int>> indexed;
    for (int b = 0; b < 2000; b++) {
      std::string words = read_file(home_.file("work/fts/fts_" + std::to_string(b) + ".dat"));
      for (size_t at = 0; at + 32 <= words.size(); at += 32) {
        int32_t gid = 0, number = 0;
        memcpy(&gid, words.data() + at + 16, 4);
        memcpy(&number, words.data() + at + 20, 4);
        indexed.push_back({gid, number});
      }
    }
    for (Group &g : groups) {
      SCOPED_TRACE(g.name);
      int first = 10 + g.next - g.keep, last = 9 + g.next;
      int words = 0;
      for (auto &[gid, number] : indexed) {
        if (gid != g.gid) continue;
        words++;
        EXPECT_GE(number, first) << "a subject of an expired article is still indexed";
        EXPECT_LE(number, last);
      }
      EXPECT_GT(words, 0);
      std::string folder = home_.file("xover/hash/" + std::to_string(g.gid % 100) + "/" + std::to_string(g.gid));
      std::vector<int> buckets;
      long long bytes = 0;
      if (DIR *d = opendir(folder.c_str())) {
        while (dirent *e = readdir(d)) {
          if (e->d_name[0] != 'x') continue;
          buckets.push_back(atoi(e->d_name + 1));
          bytes += (long long)read_file(folder + "/" + e->d_name).size();
        }
        closedir(d);
      }
      for (int b : buckets) {
        EXPECT_GE(b, first / 500) << "bucket " << b << " holds no article left";
        EXPECT_LE(b, last / 500) << "bucket " << b;
      }
      // Each bucket: its index and the lines of 500 numbers at most, each written twice at most.
      EXPECT_LE(bytes, (long long)buckets.size() * (4000 + 2 * 500 * 400)) << bytes;
    }
  }
}

}  // namespace
