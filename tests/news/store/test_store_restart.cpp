// The start's recount of groups from their index records: after a kill -9 a group whose reserved
// run of numbers was open counts its articles, not the run; a group whose record the group list
// files lost (active.dat cut, active.add gone) gets its range, count and flags back and never
// hands out a number again. A table of how the last run ended.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "news/store/group.h"
#include "news/store/index.h"
#include "tests/news/item_test_util.h"

namespace store_restart {
namespace {

using zn_item_test::feed;
using zn_item_test::outcome;

enum ending { ORDERLY, KILLED, DAT_CUT_IN_RECORD, DAT_CUT_AT_RECORD, ADD_LOST };

struct restart_case {
  const char *name;
  ending how;
  int recounted;  // groups the start recounts
  bool said;      // news.err says the group's marks were lost and counted again
};

class StoreRestart : public zn_item_test::StoreFixture {
 protected:
  // The articles of a group, number -> id.
  std::map<int, std::string> fill(const std::string &group, int n) {
    std::map<int, std::string> out;
    for (int i = 0; i < n; i++) {
      std::string id = "<" + group + "." + std::to_string(fed_++) + "@restart.test>";
      outcome o = feed("From: a@b.test\r\nNewsgroups: " + group + "\r\nMessage-ID: " + id + "\r\n\r\nbody " + id + "\r\n");
      EXPECT_FALSE(o.failed) << o.error;
      out[o.groups.number[0]] = id;
    }
    return out;
  }
  // As the orderly stop leaves the group list and bucket files.
  void stop_orderly() {
    group_close();
    db_close();
  }
  void restart(bool killed) {
    zn_item_test::store_down();
    up_ = false;
    ASSERT_EQ(1, zn_item_test::store_up(dir_.path() + "/idx", killed));
    up_ = true;
  }
  std::string errors() {
    log();
    return zn_test::read_file(dir_.file("news.err"));
  }
  int fed_ = 0;
  static void cut(const std::string &path, long bytes) {
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st)) << path;
    ASSERT_EQ(0, truncate(path.c_str(), st.st_size - bytes)) << path;
  }
};

TEST_F(StoreRestart, GroupsAreRecountedFromTheirIndexRecords) {
  const std::vector<restart_case> cases = {
      {"orderly stop", ORDERLY, 0, false},
      {"kill -9 with a run of numbers open", KILLED, 2, false},
      {"active.dat cut inside the last record", DAT_CUT_IN_RECORD, 1, true},
      {"active.dat cut after a record", DAT_CUT_AT_RECORD, 1, true},
      {"active.add lost at a kill", ADD_LOST, 2, true},
  };
  int k = 0;
  for (const restart_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string a = "rs" + std::to_string(k) + ".a", b = "rs" + std::to_string(k) + ".b";
    k++;
    make_group(a);
    int moderated_gid = -1;
    ASSERT_EQ(1, group_create(b.c_str(), 1, &moderated_gid, "moderated"));
    std::map<int, std::string> in_a = fill(a, 3);
    if (c.how != ORDERLY && c.how != KILLED) {
      // Both records in active.dat and its backup, the journal folded into it.
      ASSERT_EQ(1, group_rewrite());
      unlink(work("active.dat_backup").c_str());
      group_dat_backup();
    }
    std::map<int, std::string> in_b = fill(b, 4);
    int high_b = group_high(group_find(b.c_str()));
    if (c.how == ORDERLY || c.how == DAT_CUT_IN_RECORD || c.how == DAT_CUT_AT_RECORD) stop_orderly();
    if (c.how == DAT_CUT_IN_RECORD) cut(work("active.dat"), 10);
    if (c.how == DAT_CUT_AT_RECORD) cut(work("active.dat"), GROUP_ACTIVE_REC_SIZE);
    if (c.how == ADD_LOST) {
      ASSERT_EQ(0, unlink(work("active.add").c_str()));
    }
    std::string log_before = errors();
    bool killed = c.how == KILLED || c.how == ADD_LOST;
    restart(killed);
    int gid_a = group_find(a.c_str()), gid_b = group_find(b.c_str());
    ASSERT_GE(gid_b, 0);
    EXPECT_EQ(c.recounted, idx_recount_at_start(killed));
    std::string said = errors().substr(log_before.size());
    EXPECT_EQ(c.said, said.find("group " + b + " recounted from its index records") != std::string::npos) << said;
    EXPECT_EQ(1, group_is_moderated(gid_b)) << "the flags come back with the marks";
    for (auto [gid, stored] : {std::pair{gid_a, in_a}, std::pair{gid_b, in_b}}) {
      int low = 0, high = 0, count = 0;
      group_range(gid, &low, &high, &count);
      EXPECT_EQ((int)stored.size(), count) << group_name_ptr(gid) << " " << low << "-" << high;
      EXPECT_EQ(stored.begin()->first, low) << group_name_ptr(gid);
      EXPECT_GE(high, stored.rbegin()->first) << group_name_ptr(gid);
    }
    EXPECT_GE(group_high(gid_b), high_b);
    // A new article takes a new number, and every one stored reads as itself.
    std::map<int, std::string> more = fill(b, 1);
    EXPECT_GT(more.begin()->first, in_b.rbegin()->first) << "a number given twice";
    for (auto [gid, stored] : {std::pair{gid_a, in_a}, std::pair{gid_b, in_b}})
      for (auto &[n, id] : stored)
      {
        std::string why;
        EXPECT_NE(std::string::npos, zn_item_test::read_head(gid, n, &why).find("Message-ID: " + id + "\r\n"))
            << group_name_ptr(gid) << ":" << n << " " << why;
      }
    // The recount is journaled: the next start finds it without counting again.
    stop_orderly();
    restart(false);
    EXPECT_EQ(0, idx_recount_at_start(0));
    EXPECT_EQ(5, zn_item_test::group_count(b)) << "after the next start";
  }
}

}  // namespace
}  // namespace store_restart
