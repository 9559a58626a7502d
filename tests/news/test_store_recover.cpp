// Crash recovery of the whole store: a child takes thousands of articles through the intake
// pipeline into a home left as the server leaves it while running, with a spool small enough
// that buckets fill and the group journal is folded; it is killed with SIGKILL mid-write; the real
// server then starts on that home (its start-up scan repairs) and stops. Every acknowledged
// article reads back intact by id and number, no number is reused, no bucket's records overlap,
// and new articles are taken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "news/db.h"
#include "news/group.h"
#include "news/hist.h"
#include "news/index.h"
#include "tests/news/news_server_util.h"
#include "tests/news/store_tools_util.h"

namespace {

enum { GROUPS = 6, ACCEPTED_BEFORE_KILL = 4000 };

std::string group_of(int i) { return "rec.g" + std::to_string(i % GROUPS); }
std::string mid_of(int i) { return "<rc" + std::to_string(i) + "@recover.test>"; }
std::string body_of(int i) {
  return "line " + std::to_string(i) + "\r\n" + std::string((size_t)(i * 31 % 1500), (char)('a' + i % 26)) + "\r\n";
}
std::string article_of(int i) {
  std::string groups = group_of(i);
  if (i % 4 == 0) groups += "," + group_of(i + 1);
  return "From: r@recover.test\r\nNewsgroups: " + groups + "\r\nMessage-ID: " + mid_of(i) + "\r\nSubject: recover " +
         std::to_string(i) + "\r\n\r\n" + body_of(i);
}

class StoreRecover : public zn_store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    mkdir((dir_.path() + "/work").c_str(), 0700);
    ASSERT_TRUE(zn_test::write_file(
        ini_, zn_news_test::ini_text(dir_.path(), "\tg_history_path \"" + dir_.path() + "/hist\"\n\tg_history_max 100000\n"
                                                  "\tg_spool path=\"" + dir_.path() + "/spool\" mb=2\n"
                                                  "\tg_pile groups=\"*\"\n")));
    ASSERT_EQ(1, nini_apply());
  }
  void TearDown() override {
    if (up_) zn_item_test::store_down();
    StoreTest::TearDown();
  }
  std::string index() const { return dir_.path() + "/idx"; }
  bool up_ = false;
};

[[noreturn]] void child_work(int fd, const std::string &index) {
  if (!zn_item_test::store_up(index)) _exit(2);
  for (int g = 0; g < GROUPS; g++) {
    int gid = -1;
    if (!group_create(group_of(g).c_str(), 0, &gid, "recover")) _exit(4);
  }
  // What a running server leaves in its home.
  if (!zn_test::write_file("listen.is", "") || !zn_test::write_file("busy.db", "")) _exit(6);
  for (int i = 0;; i++) {
    zn_item_test::outcome o = zn_item_test::feed(article_of(i));
    if (o.failed) _exit(5);
    zn_item_test::report_stored(fd, i, o);
  }
}

TEST_F(StoreRecover, KilledIntakeIsRepairedByTheServersNextStart) {
  pid_t pid = -1;
  int fd = -1;
  ASSERT_EQ(1, zn_store_test::start_reporter([&](int out) { child_work(out, index()); }, &pid, &fd));
  std::string got;
  char buf[65536];
  int accepted = 0;
  while (accepted < ACCEPTED_BEFORE_KILL) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) kill(pid, SIGKILL);
    ASSERT_GT(n, 0) << "the child ended early";
    for (ssize_t k = 0; k < n; k++) accepted += buf[k] == '\n';
    got.append(buf, (size_t)n);
  }
  ASSERT_TRUE(zn_store_test::kill_and_collect(pid, fd, got));
  zn_item_test::stored_copies stored = zn_item_test::parse_reports(got);
  ASSERT_GE((int)stored.size(), ACCEPTED_BEFORE_KILL);
  ASSERT_TRUE(zn_test::file_exists(dir_.file("busy.db")));
  EXPECT_TRUE(zn_test::file_exists(work("active.dat_backup"))) << "the group journal was folded at least once";

  // The real server starts on the home as the kill left it, and stops.
  {
    zn_news_test::Server s;
    ASSERT_TRUE(s.start({"-ini", ini_, "-test"}, dir_.file("server.txt")));
    ASSERT_TRUE(zn_test::wait_until([&] { return s.output().find("news run starting\n") != std::string::npos || s.poll_end(); },
                                    std::chrono::seconds(120)))
        << s.output();
    ASSERT_FALSE(s.ended) << s.output();
    ASSERT_TRUE(zn_test::write_file(dir_.file("zarvonews.exit"), ""));
    ASSERT_TRUE(s.wait_end());
    EXPECT_TRUE(s.exited_with(0)) << s.output();
  }
  std::string l = log();
  EXPECT_NE(std::string::npos, l.find("bucket_scanned (")) << "the start-up scan ran";
  EXPECT_FALSE(zn_test::file_exists(dir_.file("busy.db")));

  ASSERT_EQ(1, zn_item_test::store_up(index()));
  up_ = true;
  std::map<int, int> top = zn_item_test::check_survivors(stored, mid_of, body_of);
  ASSERT_FALSE(HasFailure());
  db_idx_close_idle();
  int buckets = 0;
  for (int s = 1; s < db_slot_count(); s++) {
    Bucket b{};
    db_slot_get(s, &b);
    if (!b.in_use || b.expired) continue;
    buckets++;
    zn_tools_test::Capture c;
    db_overlap_check(c.ch, s);
    std::string out = c.text();
    EXPECT_EQ(std::string::npos, out.find("ERLAP")) << "bucket " << s << ": " << out.substr(0, 2000);
  }
  EXPECT_GE(buckets, 4) << "the spool filled several buckets";
  // New articles are taken, and numbered past every number answered before the kill.
  int fresh = 10000000;
  zn_item_test::outcome o = zn_item_test::feed(article_of(fresh));
  ASSERT_FALSE(o.failed) << o.error;
  ASSERT_FALSE(o.duplicate);
  for (int k = 0; k < o.groups.count; k++) EXPECT_GT(o.groups.number[k], top[o.groups.gid[k]]);
  EXPECT_TRUE(body_of(fresh) == zn_item_test::read_body(o.groups.gid[0], o.groups.number[0]).text);
  EXPECT_TRUE(zn_item_test::feed(article_of(stored.begin()->first)).duplicate);
}

// A group index rebuild cut short by a stop is finished by the "resume" thread of the next start.
TEST_F(StoreRecover, ServerStartFinishesAnInterruptedIndexRebuild) {
  ASSERT_EQ(1, zn_item_test::store_up(index()));
  up_ = true;
  for (int g = 0; g < GROUPS; g++) {
    int gid = -1;
    ASSERT_EQ(1, group_create(group_of(g).c_str(), 0, &gid, "recover"));
  }
  std::map<int, zn_item_test::outcome> stored;
  for (int i = 0; i < 200; i++) {
    stored[i] = zn_item_test::feed(article_of(i));
    ASSERT_FALSE(stored[i].failed) << stored[i].error;
  }
  db_close();
  zn_item_test::store_down();
  up_ = false;
  std::filesystem::remove_all(index());
  ASSERT_TRUE(zn_test::write_file(dir_.file("rebuild_index.upto"), "0\n0\n"));
  {
    zn_news_test::Server s;
    ASSERT_TRUE(s.start({"-ini", ini_, "-test"}, dir_.file("server.txt")));
    ASSERT_TRUE(zn_test::wait_until(
        [&] { return !zn_test::file_exists(dir_.file("rebuild_index.upto")) || s.poll_end(); },
        std::chrono::seconds(120)))
        << s.output();
    ASSERT_TRUE(zn_test::wait_until([&] { return s.output().find("news run starting\n") != std::string::npos || s.poll_end(); },
                                    std::chrono::seconds(120)))
        << s.output();
    ASSERT_FALSE(s.ended) << s.output();
    ASSERT_TRUE(zn_test::write_file(dir_.file("zarvonews.exit"), ""));
    ASSERT_TRUE(s.wait_end());
    EXPECT_TRUE(s.exited_with(0)) << s.output();
  }
  EXPECT_NE(std::string::npos, log().find("Rebuild index resuming from bkt=0 isbody=0\n")) << log();
  ASSERT_EQ(1, zn_item_test::store_up(index()));
  up_ = true;
  for (auto &[i, o] : stored)
    for (int k = 0; k < o.groups.count; k++)
      ASSERT_TRUE(body_of(i) == zn_item_test::read_body(o.groups.gid[k], o.groups.number[k]).text)
          << mid_of(i) << " " << o.groups.gid[k] << ":" << o.groups.number[k];
}

}  // namespace
