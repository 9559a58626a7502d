// Kill -9 in the middle of intake: every article whose item_finish had answered is served
// intact after a restart, by message-id and by number; no number is used twice; an article
// caught in flight is taken exactly once when it is offered again.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "news/intake/item.h"
#include "news/store/db.h"
#include "news/store/group.h"
#include "news/store/group_int.h"
#include "news/store/hist.h"
#include "news/store/index.h"
#include "tests/news/item_test_util.h"

namespace {

using zn_item_test::feed;
using zn_item_test::outcome;
using zn_item_test::read_body;
using zn_item_test::read_head;

enum { GROUPS = 5, ACCEPTED_BEFORE_KILL = 1500 };

std::string group_of(int i) { return "kill.g" + std::to_string(i % GROUPS); }
std::string mid_of(int i) { return "<k" + std::to_string(i) + "@kill.test>"; }
// Past the count the kill waits for, every hundredth article is large, so the kill can land
// while its body is being written.
bool large(int i) { return i >= ACCEPTED_BEFORE_KILL && i % 100 == 99; }
std::string body_of(int i) {
  std::string body = "line " + std::to_string(i) + "\r\n";
  if (!large(i)) return body + std::string((size_t)(i * 7 % 3000), 'x') + "\r\n";
  std::string line = std::string(998, (char)('a' + i % 26)) + "\r\n";
  for (int k = 0; k < 16000; k++) body += line;
  return body;
}
std::string article_of(int i) {
  std::string groups = group_of(i);
  if (i % 3 == 0) groups += "," + group_of(i + 1);
  return "From: k@kill.test\r\nNewsgroups: " + groups + "\r\nMessage-ID: " + mid_of(i) + "\r\nSubject: kill " +
         std::to_string(i) + "\r\n\r\n" + body_of(i);
}

// The last lines of the history log.
std::string dat_tail(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "";
  char buf[4096];
  off_t end = lseek(fd, 0, SEEK_END);
  ssize_t n = pread(fd, buf, sizeof buf, end > (off_t)sizeof buf ? end - (off_t)sizeof buf : 0);
  close(fd);
  return n > 0 ? std::string(buf, (size_t)n) : "";
}

void report(int fd, const std::string &line) {
  if (write(fd, line.data(), line.size()) != (ssize_t)line.size()) _exit(3);
}

// Points this process's descriptor of the file whose path ends in name at /dev/full: from then
// on every write to it fails as on a full disk. 1 when one was found.
int fill_descriptor(const std::string &name) {
  DIR *d = opendir("/proc/self/fd");
  if (!d) return 0;
  int found = 0;
  while (dirent *e = readdir(d)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    std::string path(target);
    if (path.size() < name.size() || path.compare(path.size() - name.size(), name.size(), name) != 0) continue;
    int full = open("/dev/full", O_WRONLY);
    if (full < 0) break;
    found = dup2(full, atoi(e->d_name)) >= 0;
    close(full);
    break;
  }
  closedir(d);
  return found;
}

// Feeds articles until it is killed: "O i" before an offer, "A i gid number ..." once its
// item_finish has answered "stored".
[[noreturn]] void child_work(int fd, const std::string &index) {
  if (!zn_item_test::store_up(index)) _exit(2);
  for (int g = 0; g < GROUPS; g++) {
    int gid = -1;
    if (!group_create(group_of(g).c_str(), 0, &gid, "killed")) _exit(4);
  }
  for (int i = 0; i < 10000000; i++) {
    report(fd, "O " + std::to_string(i) + "\n");
    outcome o = feed(article_of(i));
    if (o.failed) _exit(5);
    zn_item_test::report_stored(fd, i, o);
  }
  _exit(0);
}

// Article i of the tests that fill the disk under one file, posted to groups.
std::string full_disk_article(const std::string &groups, int i) {
  return "From: k@kill.test\r\nNewsgroups: " + groups + "\r\nMessage-ID: " + mid_of(i) + "\r\nSubject: full " +
         std::to_string(i) + "\r\n\r\n" + body_of(i);
}

// Reads the child's reports until the second article (1) was answered ("A 1 ...") or failed
// ("F 1..."), then kills the child; got holds every whole report.
void kill_after_second(pid_t pid, int fd, std::string &got) {
  char buf[4096];
  while (got.find("\nA 1 ") == std::string::npos && got.find("\nF 1") == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) kill(pid, SIGKILL);
    ASSERT_GT(n, 0) << "the child ended early: " << got;
    got.append(buf, (size_t)n);
  }
  ASSERT_TRUE(zn_store_test::kill_and_collect(pid, fd, got));
}

class ItemKill : public zn_item_test::StoreFixture {
 protected:
  // The store comes up in the child first; the parent starts it only after the kill.
  void SetUp() override {
    zn_store_test::StoreTest::SetUp();
    mkdir((dir_.path() + "/work").c_str(), 0700);
    configure(settings(""));
  }

  // Runs the child until ACCEPTED_BEFORE_KILL articles were answered; with mid_body the kill
  // then waits for the next large article to hold its place in the history, so that it lands
  // while that body is being written. Fills stored and offered from the reports, then restarts
  // the store as after a crash.
  void run_and_kill(bool mid_body) {
    std::string index = dir_.path() + "/idx";
    pid_t pid = -1;
    int fd = -1;
    ASSERT_EQ(1, zn_store_test::start_reporter([&](int out) { child_work(out, index); }, &pid, &fd));
    std::string got;
    char buf[65536];
    auto count = [&](const char *kind) {
      int n = 0;
      for (size_t p = got.find(kind); p != std::string::npos; p = got.find(std::string("\n") + kind, p + 1)) n++;
      return n;
    };
    while (count("A ") < ACCEPTED_BEFORE_KILL) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) kill(pid, SIGKILL);
      ASSERT_GT(n, 0) << "the child ended early";
      got.append(buf, (size_t)n);
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    if (mid_body) {
      int target = count("O ") + 99 - count("O ") % 100;
      std::string reserved = mid_of(target) + "\t";
      EXPECT_TRUE(zn_test::wait_until(
          [&] {
            if (got.find("\nA " + std::to_string(target) + " ") != std::string::npos) return true;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) got.append(buf, (size_t)n);
            return dat_tail(hist("hist.dat")).find(reserved) != std::string::npos;
          },
          std::chrono::seconds(60)));
    }
    ASSERT_TRUE(zn_store_test::kill_and_collect(pid, fd, got));

    stored = zn_item_test::parse_reports(got, &offered);
    ASSERT_GE((int)stored.size(), ACCEPTED_BEFORE_KILL);
    ASSERT_EQ(1, zn_item_test::store_up(index, true));
    up_ = true;
  }

  zn_item_test::stored_copies stored;
  std::set<int> offered;
};

TEST_F(ItemKill, AnsweredArticlesSurviveWithTheirNumbers) {
  ASSERT_NO_FATAL_FAILURE(run_and_kill(false));
  std::map<int, int> top = zn_item_test::check_survivors(stored, mid_of, body_of);
  // Offered again, a stored article is a duplicate.
  for (int i : {stored.begin()->first, stored.rbegin()->first}) {
    outcome o = feed(article_of(i));
    EXPECT_TRUE(o.duplicate) << mid_of(i);
  }
  // New numbers go past every number answered before the kill.
  for (auto [gid, n] : top) {
    int next = group_next_number(gid, 1);
    EXPECT_GT(next, n) << "number " << n << " reused in " << gid;
  }
}

TEST_F(ItemKill, ArticleInFlightIsTakenOnceWhenOfferedAgain) {
  ASSERT_NO_FATAL_FAILURE(run_and_kill(true));
  int in_flight = 0;
  for (int i : offered) {
    if (stored.count(i)) continue;
    in_flight++;
    SCOPED_TRACE("in flight " + mid_of(i));
    outcome o = feed(article_of(i));
    if (o.duplicate) {
      int gid = -1, number = -1;
      ASSERT_EQ(1, hist_lookup(mid_of(i).c_str(), &gid, &number, 0)) << "refused, so it must be stored";
      EXPECT_TRUE(body_of(i) == read_body(gid, number).text) << "body of " << gid << ":" << number;
    } else {
      ASSERT_FALSE(o.failed) << o.error;
      ASSERT_GE(o.groups.count, 1);
      EXPECT_TRUE(body_of(i) == read_body(o.groups.gid[0], o.groups.number[0]).text);
    }
    EXPECT_TRUE(feed(article_of(i)).duplicate) << "taken once";
  }
  EXPECT_LE(in_flight, 1);
}

// The work disk fills up while the spool still has room: the group journal cannot take the
// number of the next article. That article is not answered as stored, so a restart after a
// kill -9, which knows the numbers the journal holds only, never gives an answered number again.
TEST_F(ItemKill, ArticleWhoseNumberCannotBeJournaledIsNotAnswered) {
  std::string index = dir_.path() + "/idx", add = work("active.add");
  auto article = [](int i) { return full_disk_article("kill.full", i); };
  pid_t pid = -1;
  int fd = -1;
  ASSERT_EQ(1, zn_store_test::start_reporter(
                   [&](int out) {
                     int gid = -1;
                     if (!zn_item_test::store_up(index) || !group_create("kill.full", 0, &gid, "full")) _exit(2);
                     outcome a = feed(article(0));
                     if (a.failed) _exit(3);
                     zn_item_test::report_stored(out, 0, a);
                     // The first half of the run the first one reserved is passed by.
                     for (int k = 1; k < GROUP_RESERVE_AHEAD / 2; k++)
                       if (group_next_number(gid, 1) <= 0) _exit(5);
                     // Everything so far in active.dat; active.add now stands on a full disk.
                     if (!group_rewrite() || !group_close_files() || symlink("/dev/full", add.c_str()) != 0) _exit(4);
                     // So is the rest: the next run's record, due at the half, cannot be
                     // written, and the next article's number needs a record of its own.
                     for (int k = GROUP_RESERVE_AHEAD / 2; k < GROUP_RESERVE_AHEAD; k++)
                       if (group_next_number(gid, 1) <= 0) _exit(5);
                     outcome b = feed(article(1));
                     if (b.failed) report(out, "F 1\n");
                     else zn_item_test::report_stored(out, 1, b);
                     for (;;) pause();
                   },
                   &pid, &fd));
  std::string got;
  ASSERT_NO_FATAL_FAILURE(kill_after_second(pid, fd, got));
  ASSERT_EQ(0, unlink(add.c_str()));
  zn_item_test::stored_copies stored = zn_item_test::parse_reports(got);
  EXPECT_EQ(0u, stored.count(1)) << "answered though its number is on no disk: " << got;
  ASSERT_EQ(1, zn_item_test::store_up(index, true));
  up_ = true;
  outcome c = feed(article(2));
  ASSERT_FALSE(c.failed) << c.error;
  for (const auto &[i, copies] : stored)
    for (auto [gid, number] : copies)
      for (int k = 0; k < c.groups.count; k++)
        EXPECT_FALSE(c.groups.gid[k] == gid && c.groups.number[k] == number)
            << "number " << number << " of article " << i << " given again";
}

// The work disk fills up under one file the index records of an article go to: the records
// of the next article cannot be saved, so a kill -9 (or a rebuild) would lose it. That article is
// not answered as stored, is to be offered again, and leaves nothing behind that says it is
// here: after the kill the history does not know it, the groups do not count it, and offered
// again it is taken. full names the file (a suffix of its path), given the first article; up is
// set once the store is up here.
void index_write_fails(const std::string &home, const std::function<std::string(const outcome &)> &full,
                       bool *up) {
  std::string index = home + "/idx";
  const char *names[] = {"kill.ix1", "kill.ix2"};
  auto article = [](int i) { return full_disk_article("kill.ix1,kill.ix2", i); };
  pid_t pid = -1;
  int fd = -1;
  ASSERT_EQ(1, zn_store_test::start_reporter(
                   [&](int out) {
                     int gid = -1;
                     if (!zn_item_test::store_up(index)) _exit(2);
                     for (const char *name : names)
                       if (!group_create(name, 0, &gid, "full")) _exit(2);
                     outcome a = feed(article(0));
                     if (a.failed) _exit(3);
                     zn_item_test::report_stored(out, 0, a);
                     if (!fill_descriptor(full(a))) _exit(4);
                     outcome b = feed(article(1));
                     if (b.failed)
                       report(out, "F 1 " + std::to_string(b.not_kept) + " " +
                                       std::to_string(zn_item_test::group_count(names[0])) + " " +
                                       std::to_string(zn_item_test::group_count(names[1])) + "\n");
                     else
                       zn_item_test::report_stored(out, 1, b);
                     for (;;) pause();
                   },
                   &pid, &fd));
  std::string got;
  ASSERT_NO_FATAL_FAILURE(kill_after_second(pid, fd, got));
  zn_item_test::stored_copies stored = zn_item_test::parse_reports(got);
  ASSERT_EQ(1u, stored.count(0)) << got;
  EXPECT_EQ(0u, stored.count(1)) << "answered though its index records are on no disk: " << got;
  EXPECT_NE(std::string::npos, got.find("\nF 1 1 1 1\n")) << "to be offered again, counted nowhere: " << got;

  ASSERT_EQ(1, zn_item_test::store_up(index, true));
  *up = true;
  stored.erase(1);
  zn_item_test::check_survivors(stored, mid_of, body_of);
  int gid = -1, number = -1;
  EXPECT_EQ(0, hist_lookup(mid_of(1).c_str(), &gid, &number, 0)) << "the history holds " << gid << ":" << number;
  // After a kill the numbers reserved and never handed out count as articles (the count never
  // falls below the truth): all of the run but the two numbers the articles took.
  for (const char *name : names) {
    int gid = group_find(name), low = 0, high = 0, count = 0;
    group_range(gid, &low, &high, &count);
    for (auto [at, number] : stored[0])
      if (at == gid) {
        EXPECT_EQ(1 + high - (number + 1), count) << name;
      }
  }
  outcome again = feed(article(1));
  ASSERT_FALSE(again.failed) << again.error;
  ASSERT_EQ(2, again.groups.count);
  for (int k = 0; k < again.groups.count; k++) {
    EXPECT_NE(stored[0][(size_t)k].second, again.groups.number[k]);
    EXPECT_TRUE(body_of(1) == read_body(again.groups.gid[k], again.groups.number[k]).text);
  }
}

TEST_F(ItemKill, ArticleWhoseIndexRecordsCannotBeJournaledIsNotAnswered) {
  index_write_fails(dir_.path(), [](const outcome &) { return std::string("/newdata.idx"); }, &up_);
}

// The same with the body bucket's .idx file, which a rebuild of the group index reads.
TEST_F(ItemKill, ArticleWhoseBucketIndexRecordCannotBeWrittenIsNotAnswered) {
  index_write_fails(
      dir_.path(),
      [](const outcome &a) {
        char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
        if (!db_idx_path(a.body.slot, path, err)) _exit(5);
        const char *base = strrchr(path, '/');
        return std::string(base ? base : path);
      },
      &up_);
}

}  // namespace
