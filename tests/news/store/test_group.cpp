// The group table and its files, driven against real files in a temporary work folder.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "news/store/group.h"
#include "news/store/group_int.h"
#include "tests/news/read_fixture.h"
#include "tests/news/store_test_util.h"
#include "tests/support/zn_small_disk.h"
#include "tests/support/zn_test.h"

using zn_test::file_exists;
using zn_test::read_file;
using zn_test::write_file;

namespace {

// An active.dat record as the file holds it: little-endian, ending in ']'.
std::string group_rec(int gid, int low, int high, int count, int ctime = 0, int moderated = 0, int unread = 99,
                int overview = 0, char marker = ']') {
  std::string r;
  for (int v : {gid, low, high, count, ctime})
    for (int i = 0; i < 4; i++) r.push_back((char)((unsigned)v >> (8 * i)));
  r.push_back((char)moderated);
  r.push_back((char)unread);
  r.push_back((char)overview);
  r.push_back(marker);
  return r;
}

class Group : public zn_store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    mkdir((dir_.path() + "/work").c_str(), 0700);
  }
  void TearDown() override {
    group_close_files();
    StoreTest::TearDown();
  }
  int make(const char *name, const char *description = "") {
    int gid = -1;
    EXPECT_EQ(1, group_new(name, 0, &gid, description)) << name;
    return gid;
  }
  std::string active_line(int gid) {
    char buf[GROUP_TEXT_SIZE];
    return group_active_line(gid, buf);
  }
};

TEST_F(Group, FirstStartHasAnEmptyTableOfDefaultSize) {
  ASSERT_EQ(1, group_reinit());
  EXPECT_EQ(200000, group_max_gid());
  EXPECT_EQ(-1, group_find("any.group"));
  EXPECT_EQ(0, group_used_backup());
  EXPECT_NE(std::string::npos, log().find("this is ok when first installed"));
}

// A first start finds none of the group files, as it should: said as info. One file gone while
// another is there is a loss: said as an error.
TEST_F(Group, AMissingGroupFileIsAnErrorUnlessNoneIsThere) {
  const std::string names = "Could not find (" + work("active.namegid") + ")";
  const std::string marks = "Unable to read active.dat";
  struct row {
    const char *what;
    std::vector<std::string> present;
    const char *names_kind, *marks_kind;  // "" when the line is not written
  } rows[] = {
      {"a first start", {}, "Info", "Info"},
      {"the names without the marks", {"active.namegid"}, "", "Err"},
      {"the marks without the names", {"active.dat"}, "Err", ""},
      {"a backup of the marks alone", {"active.dat_backup"}, "Err", "Err"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    for (const char *f : {"active.namegid", "active.namegid_backup", "active.dat", "active.dat_backup", "active.add"})
      unlink(work(f).c_str());
    for (const std::string &f : r.present)
      ASSERT_TRUE(write_file(work(f), f == "active.namegid" ? "10 some.group \n" : group_rec(10, 1, 0, 0)));
    size_t from = log().size();
    ASSERT_EQ(1, group_reinit());
    group_close_files();
    std::string lines = log().substr(from);
    for (auto [text, kind] : {std::pair<std::string, std::string>{names, r.names_kind}, {marks, r.marks_kind}}) {
      size_t at = lines.find(text);
      if (kind.empty()) {
        EXPECT_EQ(std::string::npos, at) << text << "\n" << lines;
        continue;
      }
      ASSERT_NE(std::string::npos, at) << text << "\n" << lines;
      size_t start = lines.rfind('\n', at) + 1;
      std::string line = lines.substr(start, at - start + text.size());
      EXPECT_NE(std::string::npos, line.find(":" + kind + ":")) << line;
    }
  }
}

TEST_F(Group, NewGroupsNumberFromTenAndNamesIgnoreCase) {
  group_reinit();
  int gid = make("comp.Lang.C", "C talk");
  ASSERT_GT(gid, 0);
  EXPECT_EQ(gid, group_find("COMP.lang.c"));
  int low, high, count;
  group_range(gid, &low, &high, &count);
  EXPECT_EQ(10, low);
  EXPECT_EQ(9, high);
  EXPECT_EQ(0, count);
  EXPECT_EQ(99, group_days_unread(gid));
  EXPECT_EQ(10, group_next_number(gid, 0));
  EXPECT_EQ(11, group_next_number(gid, 1));
  group_range(gid, &low, &high, &count);
  EXPECT_EQ(11, high);
  EXPECT_EQ(1, count) << "no_count raises high only";

  int other = make("alt.test");
  EXPECT_EQ(5, group_item_added(other, 5));
  group_range(other, &low, &high, &count);
  EXPECT_EQ(5, low);
  EXPECT_EQ(5, high);
  EXPECT_EQ(1, count);
}

TEST_F(Group, ListLinesByteForByte) {
  group_reinit();
  int gid = make("comp.test", "A\ttest\r\ngroup");
  for (int i = 0; i < 2; i++) group_item_settled(gid, group_next_number(gid, 0));
  char buf[GROUP_TEXT_SIZE];
  EXPECT_EQ("comp.test 11 10 y\r\n", active_line(gid));
  EXPECT_STREQ("comp.test 11 10 y 2\r\n", group_active_count_line(gid, buf));
  EXPECT_STREQ("comp.test\tA test  group\r\n", group_newsgroups_line(gid, buf)) << "CR, LF, TAB become blanks";
  std::string ng = group_newgroups_line(gid, buf);
  EXPECT_EQ("comp.test " + std::to_string(group_ctime(gid)) + " \r\n", ng);
  int mod = -1;
  group_create("comp.mod", 1, &mod, "");
  EXPECT_EQ("comp.mod 9 10 m\r\n", active_line(mod));
  EXPECT_STREQ("", group_newsgroups_line(mod, buf)) << "no description, no line";
  EXPECT_EQ("", active_line(4711));
}

TEST_F(Group, BadNamesAreRefused) {
  group_reinit();
  for (const char *bad : {"", "a b", "a,b", "a:b", "a\x7f", "a\tb", "a\nb"}) {
    int gid = 7;
    EXPECT_EQ(0, group_new(bad, 0, &gid, "")) << bad;
    EXPECT_EQ(-1, gid);
    EXPECT_EQ(0, group_set_name(bad, 3, "")) << bad;
  }
}

TEST_F(Group, DeleteMakesTheNameUnknownAndTheSlotFree) {
  group_reinit();
  int gid = make("misc.gone");
  char text[GROUP_TEXT_SIZE], buf[GROUP_TEXT_SIZE];
  EXPECT_EQ(1, group_delete("MISC.gone", text));
  EXPECT_EQ("Group (" + std::to_string(gid) + ") MISC.gone deleted", std::string(text));
  EXPECT_EQ(-1, group_find("misc.gone"));
  EXPECT_STREQ("", group_name(gid, buf));
  EXPECT_EQ(0, group_delete("misc.gone", text));
  EXPECT_STREQ("Group does not exist", text);
  EXPECT_EQ(-1, group_next_number(gid, 0)) << "an article in flight for a deleted group is not numbered";
}

// A thread's lookups by name are remembered, but never past a group made or deleted by
// another thread: an article names the groups that are there when it is looked at.
TEST_F(Group, LookupsFollowGroupsMadeAndDeletedByOtherThreads) {
  group_reinit();
  int kept = make("misc.kept");
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(-1, group_find("misc.new"));
    EXPECT_EQ(kept, group_find("MISC.kept"));
    int made = -1;
    std::thread([&] { EXPECT_EQ(1, group_create("misc.new", 0, &made, "")); }).join();
    ASSERT_GT(made, 0);
    EXPECT_EQ(made, group_find("misc.new")) << "round " << round;
    EXPECT_EQ(made, group_find("Misc.New"));
    char text[GROUP_TEXT_SIZE];
    std::thread([&] { EXPECT_EQ(1, group_delete("misc.new", text)); }).join();
    EXPECT_EQ(-1, group_find("misc.new")) << "round " << round;
    EXPECT_EQ(kept, group_find("misc.kept"));
  }
}

// Peers' first articles for an unknown group arrive on several links at once, each making the
// group: they all get the one group, and the table holds its name once. (Two groups of one name
// split its articles, and after a restart the name finds only one of them.)
TEST_F(Group, LinksMakingOneGroupAtOnceGetTheSameGroup) {
  group_reinit();
  enum { LINKS = 8, ROUNDS = 20 };
  for (int round = 0; round < ROUNDS; round++) {
    const std::string name = "auto.made." + std::to_string(round);
    std::atomic<int> ready{0};
    int gids[LINKS];
    std::vector<std::thread> links;
    for (int k = 0; k < LINKS; k++)
      links.emplace_back([&, k] {
        ready++;
        while (ready.load() < LINKS) {
        }
        gids[k] = -1;
        EXPECT_EQ(1, group_create(name.c_str(), 0, &gids[k], "g_group_auto"));
      });
    for (std::thread &t : links) t.join();
    for (int k = 1; k < LINKS; k++) EXPECT_EQ(gids[0], gids[k]) << name << " link " << k;
    int named = 0;
    for (int gid = 1; gid <= group_last_gid(); gid++)
      if (group_name_ptr(gid) && name == group_name_ptr(gid)) named++;
    EXPECT_EQ(1, named) << name;
    EXPECT_EQ(gids[0], group_find(name.c_str()));
  }
}

// Operators' and peers' removals and remakes of one group at once: every group left in the table
// is found by its own name, and none carries a removed one's mark.
TEST_F(Group, RemovalsAndRemakesOfOneNameAtOnceLeaveEveryGroupNamed) {
  group_reinit();
  enum { THREADS = 4, ROUNDS = 3000 };
  std::vector<std::thread> threads;
  for (int k = 0; k < THREADS; k++)
    threads.emplace_back([] {
      char text[GROUP_TEXT_SIZE];
      for (int round = 0; round < ROUNDS; round++) {
        int gid = -1;
        group_create("churn.group", 0, &gid, "");
        group_delete("churn.group", text);
      }
    });
  for (std::thread &t : threads) t.join();
  int unnamed = 0;
  for (int gid = 1; gid < group_max_gid(); gid++) {
    const char *name = group_name_ptr(gid);
    if (name && (name[0] == '*' || group_find(name) != gid)) unnamed++;
  }
  EXPECT_EQ(0, unnamed) << "groups left in the table that their name does not find";
}

TEST_F(Group, NewsgroupsResolution) {
  configure("\tg_groups_block \"bad.*\"\n");
  group_reinit();
  int a = make("comp.a");
  int b = make("comp.b");
  make("bad.known");
  struct Case {
    const char *header;
    int result;
    std::vector<int> gids;
    int unknown;
    const char *error;
  } cases[] = {
      {"comp.a,comp.b", 1, {a, b}, 0, "No Newsgroups header"},
      {"comp.a, COMP.A\tcomp.b", 1, {a, b}, 0, "No Newsgroups header"},
      {"comp.a,nope.x", 1, {a}, 1, "No such group here (nope.x) 1 unknown groups"},
      {"comp.a,bad.unknown", 0, {a}, 1, "Cross post to blocked group"},
      {"bad.known", 1, {group_find("bad.known")}, 0, "No Newsgroups header"},
      {"nope.x,nope.y", 0, {}, 2, "Nothing found in Newsgroups: (nope.x,nope.y)"},
      {"", 0, {}, 0, "Nothing found in Newsgroups: ()"},
  };
  for (const Case &c : cases) {
    group_list list;
    int unknown = -1;
    char error[GROUP_TEXT_SIZE];
    EXPECT_EQ(c.result, group_newsgroups_gids(c.header, &list, &unknown, error)) << c.header;
    EXPECT_EQ(c.unknown, unknown) << c.header;
    EXPECT_STREQ(c.error, error) << c.header;
    ASSERT_EQ((int)c.gids.size(), list.count) << c.header;
    for (int i = 0; i < list.count; i++) {
      EXPECT_EQ(c.gids[(size_t)i], list.gid[i]);
      EXPECT_EQ(-1, list.number[i]);
    }
  }
  group_list list;
  int unknown;
  char error[GROUP_TEXT_SIZE];
  EXPECT_EQ(0, group_newsgroups_gids(nullptr, &list, &unknown, error));
  EXPECT_STREQ("Newsgroups header null", error);
}

TEST_F(Group, NewsgroupsTakesTheFirstHundredGroups) {
  group_reinit();
  std::string header;
  for (int i = 0; i < 120; i++) {
    std::string name = "many." + std::to_string(i);
    make(name.c_str());
    header += name + ",";
  }
  group_list list;
  int unknown;
  char error[GROUP_TEXT_SIZE];
  ASSERT_EQ(1, group_newsgroups_gids(header.c_str(), &list, &unknown, error));
  EXPECT_EQ(100, list.count);
  EXPECT_EQ(group_find("many.99"), list.gid[99]);
}

TEST_F(Group, JournalAndNamesSurviveAReload) {
  group_reinit();
  int gid = make("news.one", "first group");
  int two = make("news.two");
  for (int i = 0; i < 3; i++) group_next_number(gid, 0);
  group_set_overview(two);
  // Written as each call returned, with no stream buffer between. The first number reserves a
  // run: its record holds the reserved mark and counts every number of it; the next two need
  // no record.
  const int top = 9 + GROUP_RESERVE_AHEAD;
  EXPECT_EQ(group_rec(gid, 10, 9, 0, (int)group_ctime(gid)) + group_rec(two, 10, 9, 0, (int)group_ctime(two)) +
                group_rec(gid, 10, top, GROUP_RESERVE_AHEAD, (int)group_ctime(gid)) +
                group_rec(two, 10, 9, 0, (int)group_ctime(two), 0, 99, 1),
            read_file(work("active.add")));
  EXPECT_EQ(std::to_string(gid) + " news.one first group\n" + std::to_string(two) + " news.two \n",
            read_file(work("active.namegid")));

  // Loaded as a kill left the files: the reserved numbers count as given.
  group_reinit();
  int low, high, count;
  ASSERT_EQ(gid, group_find("news.one"));
  group_range(gid, &low, &high, &count);
  EXPECT_EQ(10, low);
  EXPECT_EQ(top, high);
  EXPECT_EQ(GROUP_RESERVE_AHEAD, count);
  EXPECT_EQ(top + 1, group_next_number(gid, 0)) << "no number is handed out twice";
  EXPECT_TRUE(group_exists(two));
}

TEST_F(Group, RewriteFoldsTheJournalAndMarksVerified) {
  group_reinit();
  int gid = make("news.rw");
  group_next_number(gid, 0);
  ASSERT_EQ(1, group_rewrite());
  EXPECT_FALSE(file_exists(work("active.add")));
  EXPECT_TRUE(file_exists(work("active.verified")));
  EXPECT_FALSE(file_exists(work("active.writing")));
  // Folded while running: the numbers reserved stay reserved.
  EXPECT_EQ(group_rec(gid, 10, 9 + GROUP_RESERVE_AHEAD, GROUP_RESERVE_AHEAD, (int)group_ctime(gid)),
            read_file(work("active.dat")));
}

// Group files written by hand, then loaded.
struct FileCase {
  const char *what;
  std::string dat, add, backup;
  bool verified;
  int gid, low, high, count;
  int used_backup;
};

TEST_F(Group, LoadFromFixtures) {
  std::string trailing = group_rec(3, 1, 50, 50).substr(0, 10);
  FileCase cases[] = {
      {"journal lowers the low", group_rec(3, 20, 50, 31), group_rec(3, 5, 50, 46), "", false, 3, 5, 50, 46, 0},
      {"last journal record counts", group_rec(3, 20, 50, 31), group_rec(3, 21, 51, 31) + group_rec(3, 22, 60, 39), "", false, 3,
       22, 60, 39, 0},
      {"torn journal tail ignored", group_rec(3, 20, 50, 31), group_rec(3, 21, 55, 35) + trailing, "", false, 3, 21, 55, 35,
       0},
      {"failed verify uses the backup", group_rec(3, 20, 50, 31, 0, 0, 99, 0, 'x'), "", group_rec(3, 1, 40, 40), true, 3, 1,
       40, 40, 1},
      {"verified and whole", group_rec(3, 20, 50, 31), "", group_rec(3, 1, 40, 40), true, 3, 20, 50, 31, 0},
      {"missing active.dat uses the backup", "", "", group_rec(3, 2, 30, 29), false, 3, 2, 30, 29, 1},
      {"negative count read as 0", group_rec(3, 20, 19, -4), "", "", false, 3, 20, 19, 0, 0},
      {"gid past the table skipped", group_rec(3, 20, 50, 31) + group_rec(250000, 1, 2, 2), "", "", false, 3, 20, 50, 31, 0},
  };
  for (const FileCase &c : cases) {
    SCOPED_TRACE(c.what);
    for (const char *f : {"active.dat", "active.add", "active.dat_backup", "active.verified"}) unlink(work(f).c_str());
    struct {
      const char *name;
      std::string text;
      bool want;
    } files[] = {{"active.dat", c.dat, !c.dat.empty()},
                 {"active.add", c.add, !c.add.empty()},
                 {"active.dat_backup", c.backup, !c.backup.empty()},
                 {"active.verified", "", c.verified}};
    for (auto &f : files) {
      if (f.want) {
        ASSERT_TRUE(write_file(work(f.name), f.text));
      }
    }
    ASSERT_TRUE(write_file(work("active.namegid"), "3 news.three Three\n"));
    group_reinit();
    int low, high, count;
    ASSERT_EQ(1, group_range(c.gid, &low, &high, &count));
    EXPECT_EQ(c.low, low);
    EXPECT_EQ(c.high, high);
    EXPECT_EQ(c.count, count);
    EXPECT_EQ(c.used_backup, group_used_backup());
    EXPECT_EQ(c.gid, group_find("news.three"));
    group_close_files();
  }
}

TEST_F(Group, JournalNotWholeRecordsIsDroppedWhenFirstAppended) {
  ASSERT_TRUE(write_file(work("active.namegid"), "3 news.three\n"));
  ASSERT_TRUE(write_file(work("active.add"), group_rec(3, 10, 20, 11) + "xyz"));
  group_reinit();
  EXPECT_EQ(20, group_high(3)) << "whole records still applied at load";
  group_next_number(3, 0);
  EXPECT_EQ(group_rec(3, 10, 20 + GROUP_RESERVE_AHEAD, 11 + GROUP_RESERVE_AHEAD), read_file(work("active.add")));
  EXPECT_NE(std::string::npos, log().find("Add file is not integral size, removing"));
}

TEST_F(Group, JournalPast90000BytesIsFolded) {
  group_reinit();
  int gid = make("news.busy");  // the first record
  // One record for every run of numbers reserved: the first number's, then one each time half
  // of a run is used.
  const int half = GROUP_RESERVE_AHEAD / 2;
  const int numbers = 3748 * GROUP_RESERVE_AHEAD + half;
  for (int i = 0; i < numbers; i++) ASSERT_EQ(10 + i, group_next_number(gid, 0));
  struct stat st;
  ASSERT_EQ(0, stat(work("active.add").c_str(), &st));
  EXPECT_EQ(90000, st.st_size) << "3,750 records are kept";
  group_next_number(gid, 0);
  EXPECT_FALSE(file_exists(work("active.add"))) << "the 3,751st record folds the journal";
  // The last number given is 10 + numbers; the fold holds the run reserved after it.
  const int top = 9 + numbers + GROUP_RESERVE_AHEAD + half;
  EXPECT_EQ(group_rec(gid, 10, top, top - 9, (int)group_ctime(gid)), read_file(work("active.dat")));
  EXPECT_TRUE(file_exists(work("active.dat_backup")));
  EXPECT_TRUE(file_exists(work("active.namegid_backup")));
  group_reinit();
  EXPECT_EQ(top, group_high(gid));
}

// The next run is journaled once half of the current one is used, by the link that crosses the
// half: every number is in the journal when it is handed out, and past the half so is the next
// half run, so links numbering while that record is written find their numbers journaled.
// Four links numbering one group at once: no number twice, none above the journal's mark, and
// one record a run.
TEST_F(Group, TheNextRunIsJournaledBeforeItIsNeeded) {
  group_reinit();
  int gid = make("news.ahead");
  const size_t made = read_file(work("active.add")).size();
  // The mark of the journal's last record.
  auto journal_mark = [&] {
    std::string add = read_file(work("active.add"));
    if (add.size() < GROUP_ACTIVE_REC_SIZE) return -1;
    const unsigned char *r = (const unsigned char *)add.data() + add.size() - GROUP_ACTIVE_REC_SIZE;
    return (int)((unsigned)r[8] | (unsigned)r[9] << 8 | (unsigned)r[10] << 16 | (unsigned)r[11] << 24);
  };
  const int half = GROUP_RESERVE_AHEAD / 2;
  for (int i = 0; i < 3 * GROUP_RESERVE_AHEAD; i++) {
    int n = group_next_number(gid, 0);
    ASSERT_EQ(10 + i, n);
    int mark = journal_mark();
    ASSERT_GE(mark, n) << "a number handed out that a kill would give again";
    if (i % GROUP_RESERVE_AHEAD >= half) {
      ASSERT_GE(mark, n + half) << "the next run was not reserved at " << n;
    }
  }
  EXPECT_EQ(made + 4 * GROUP_ACTIVE_REC_SIZE, read_file(work("active.add")).size()) << "one record a run";

  enum { LINKS = 4, EACH = 20 * GROUP_RESERVE_AHEAD };
  const int first = group_high(gid) + 1;
  std::vector<std::atomic<char>> given(LINKS * EACH);
  std::vector<std::thread> links;
  for (int k = 0; k < LINKS; k++)
    links.emplace_back([&] {
      for (int i = 0; i < EACH; i++) {
        int n = group_next_number(gid, 0);
        ASSERT_GE(n, first);
        ASSERT_LT(n, first + LINKS * EACH);
        EXPECT_EQ(0, given[n - first].exchange(1)) << n << " given twice";
      }
    });
  for (std::thread &t : links) t.join();
  const int last = first + LINKS * EACH - 1;
  EXPECT_EQ(last, group_high(gid));
  EXPECT_GE(journal_mark(), last);
  // Loaded as a kill would leave the files: the next number is above every one given.
  group_reinit();
  EXPECT_GT(group_next_number(gid, 0), last);
}

// Numbers are handed out, the journal is folded or gets other records of the group between
// them, and the files are loaded as a kill left them (no orderly save): no number handed out
// before is given again, and the count is never below the articles counted.
TEST_F(Group, NumbersAfterAKillAreNeverBelowThoseHandedOut) {
  enum Between { NOTHING, FOLD, DROP, OVERVIEW, EXPIRY };
  struct Case {
    const char *name;
    int start_high;  // 0: a new group
    int before, after;  // numbers handed out before and after what comes between
    Between between;
  } cases[] = {
      {"one number", 0, 1, 0, NOTHING},
      {"a whole run", 0, GROUP_RESERVE_AHEAD, 0, NOTHING},
      {"into the second run", 0, GROUP_RESERVE_AHEAD + 1, 0, NOTHING},
      {"a fold between", 0, 100, 100, FOLD},
      {"a dropped article between", 0, 5, 20, DROP},
      {"an overview flag between", 0, 5, 20, OVERVIEW},
      {"an expiry pass between", 0, 70, 20, EXPIRY},
      {"runs of several kills", 1000, 3, 3 * GROUP_RESERVE_AHEAD, NOTHING},
      {"a run cut at the last number", 2147483647 - 40, 5, 35, NOTHING},
      {"the last number reserved before it is given", 2147483647 - 2 * GROUP_RESERVE_AHEAD, 1,
       2 * GROUP_RESERVE_AHEAD - 1, FOLD},
  };
  group_reinit();
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    std::string name = "kill." + std::to_string(&k - cases);
    int gid = make(name.c_str());
    if (k.start_high) {
      group_set_range(gid, k.start_high - 5, k.start_high);
      group_set_count(gid, 6);
      ASSERT_EQ(1, group_add_journal(gid));
    }
    int given = group_high(gid), counted = k.start_high ? 6 : 0;
    auto hand_out = [&](int how_many) {
      for (int i = 0; i < how_many; i++) {
        int n = group_next_number(gid, 0);
        if (given == 2147483647) {
          ASSERT_EQ(GROUP_FULL, n);
          return;
        }
        ASSERT_EQ(given + 1, n);
        group_item_settled(gid, n);
        given = n;
        counted++;
      }
    };
    hand_out(k.before);
    switch (k.between) {
      case NOTHING: break;
      case FOLD: ASSERT_EQ(1, group_rewrite()); break;
      case DROP:
        ASSERT_EQ(1, group_item_dropped(gid, given, 1));
        counted--;
        break;
      case OVERVIEW: group_set_overview(gid); break;
      case EXPIRY:
        // The pass found the last 10 alive and journals the new low and count.
        group_expire_recount(gid, given - 9, given, 10, 0);
        ASSERT_EQ(1, group_add_journal(gid));
        counted = 10;
        break;
    }
    // A kill between the numbers: each run of them is loaded as the files hold it.
    for (int left = k.after; left > 0; left -= 37) {
      hand_out(std::min(left, 37));
      group_reinit();
      ASSERT_EQ(gid, group_find(name.c_str()));
      ASSERT_GE(group_high(gid), given) << "a number handed out would be given again";
      given = group_high(gid);
    }
    group_reinit();
    int low, high, count;
    ASSERT_EQ(1, group_range(gid, &low, &high, &count));
    EXPECT_GE(high, given);
    EXPECT_GE(count, counted) << "fewer articles shown than were counted";
    EXPECT_LE((long long)count, (long long)high - low + 1);
    int next = group_next_number(gid, 0);
    if (high == 2147483647)
      EXPECT_EQ(GROUP_FULL, next);
    else
      EXPECT_EQ(high + 1, next);
  }
}

// The orderly stop writes the real marks and counts: a clean restart shows no gap. A number
// handed out after it is journaled exactly.
TEST_F(Group, OrderlyCloseWritesTheRealMarks) {
  group_reinit();
  int gid = make("news.clean");
  for (int i = 0; i < 3; i++) ASSERT_EQ(10 + i, group_next_number(gid, 0));
  ASSERT_EQ(1, group_item_dropped(gid, 12, 1));
  group_close();
  EXPECT_FALSE(file_exists(work("active.add")));
  EXPECT_EQ(group_rec(gid, 10, 12, 2, (int)group_ctime(gid)), read_file(work("active.dat")));
  EXPECT_EQ(13, group_next_number(gid, 0));
  group_reinit();
  EXPECT_EQ("news.clean 13 10 y\r\n", active_line(gid));
  int low, high, count;
  group_range(gid, &low, &high, &count);
  EXPECT_EQ(3, count);
  // Running again: numbers are reserved again, and the next orderly stop puts them right.
  EXPECT_EQ(14, group_next_number(gid, 0));
  EXPECT_EQ(15, group_next_number(gid, 0));
  group_close();
  group_reinit();
  EXPECT_EQ("news.clean 15 10 y\r\n", active_line(gid));
  group_range(gid, &low, &high, &count);
  EXPECT_EQ(5, count);
}

// What readers are told stops below the lowest number whose article is still being stored, and
// counts only the settled articles; the stored marks, which numbering uses, run ahead. A number
// dropped or settled out of order lets the range pass it once everything below is settled.
TEST_F(Group, ReadersAreToldOnlyTheSettledRange) {
  group_reinit();
  int gid = make("news.settle");
  enum Step { NUMBER, REPORT, SETTLE, DROP, XREF };
  struct Case {
    const char *what;
    Step step;
    int number;  // the number given, or the one settled or dropped
    int high, count;  // the settled range's top and count after the step (its low stays 10)
    const char *line;
  } cases[] = {
      {"a first number in flight", NUMBER, 10, 9, 0, "news.settle 9 10 y\r\n"},
      {"a second", NUMBER, 11, 9, 0, "news.settle 9 10 y\r\n"},
      {"a third", NUMBER, 12, 9, 0, "news.settle 9 10 y\r\n"},
      {"the second settled first", SETTLE, 11, 9, 0, "news.settle 9 10 y\r\n"},
      {"then the first", SETTLE, 10, 11, 2, "news.settle 11 10 y\r\n"},
      {"the third dropped", DROP, 12, 12, 2, "news.settle 12 10 y\r\n"},
      {"a fourth in flight", NUMBER, 13, 12, 2, "news.settle 12 10 y\r\n"},
      {"a report's number, never in flight", REPORT, 14, 12, 2, "news.settle 12 10 y\r\n"},
      {"the fourth settled", SETTLE, 13, 14, 3, "news.settle 14 10 y\r\n"},
      {"a peer's number far up", XREF, 20, 19, 3, "news.settle 19 10 y\r\n"},
      {"settled", SETTLE, 20, 20, 4, "news.settle 20 10 y\r\n"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    switch (k.step) {
      case NUMBER:
      case REPORT:
        ASSERT_EQ(k.number, group_next_number(gid, k.step == REPORT));
        break;
      case SETTLE:
        ASSERT_EQ(1, group_item_settled(gid, k.number));
        break;
      case DROP:
        ASSERT_EQ(1, group_item_dropped(gid, k.number, 1));
        break;
      case XREF:
        ASSERT_EQ(k.number, group_item_added(gid, k.number));
        break;
    }
    int low = 0, high = 0, count = 0;
    ASSERT_EQ(1, group_settled_range(gid, &low, &high, &count));
    EXPECT_EQ(10, low);
    EXPECT_EQ(k.high, high);
    EXPECT_EQ(k.count, count);
    EXPECT_EQ(k.high, group_settled_high(gid));
    EXPECT_EQ(k.line, active_line(gid));
    char buf[GROUP_TEXT_SIZE];
    EXPECT_EQ(std::string(k.line).insert(strlen(k.line) - 2, " " + std::to_string(k.count)), group_active_count_line(gid, buf));
    EXPECT_GE(group_high(gid), high);
  }
  int low = 1, high = 1, count = 1;
  EXPECT_EQ(0, group_settled_range(group_max_gid() - 1, &low, &high, &count));
  EXPECT_EQ(0, low + high + count);
}

// At the top of the number space: the last two numbers in flight keep the top below them, and a
// group that has given its last number is told whole once both are settled.
TEST_F(Group, TheSettledRangeReachesTheLastNumber) {
  group_reinit();
  int gid = make("news.settle.top");
  ASSERT_EQ(1, group_set_range(gid, INT_MAX - 2, INT_MAX - 2));
  ASSERT_EQ(1, group_set_count(gid, 1));
  ASSERT_EQ(INT_MAX - 1, group_next_number(gid, 0));
  ASSERT_EQ(INT_MAX, group_next_number(gid, 0));
  EXPECT_EQ(GROUP_FULL, group_next_number(gid, 0));
  struct {
    int settle, high, count;
  } steps[] = {{0, INT_MAX - 2, 1}, {INT_MAX, INT_MAX - 2, 1}, {INT_MAX - 1, INT_MAX, 3}};
  for (const auto &k : steps) {
    SCOPED_TRACE(k.settle);
    if (k.settle) {
      ASSERT_EQ(1, group_item_settled(gid, k.settle));
    }
    int low = 0, high = 0, count = 0;
    ASSERT_EQ(1, group_settled_range(gid, &low, &high, &count));
    EXPECT_EQ(INT_MAX - 2, low);
    EXPECT_EQ(k.high, high);
    EXPECT_EQ(k.count, count);
    EXPECT_EQ(INT_MAX, group_high(gid));
  }
}

// Links number and settle one group at once while a reader asks for the settled range and the
// housekeeping sorts the groups: no number is given twice, every number up to the top the reader
// is told was settled before, its top never goes down, and the count never exceeds the range.
TEST_F(Group, TheSettledRangeNeverNamesANumberStillInFlight) {
  group_reinit();
  int gid = make("news.settle.race");
  enum { LINKS = 4, EACH = 3200, WINDOW = 16 };
  std::vector<std::atomic<char>> settled(10 + LINKS * EACH + 1);
  std::atomic<int> links_left{LINKS};
  std::vector<std::thread> links;
  for (int k = 0; k < LINKS; k++)
    links.emplace_back([&] {
      // Each link holds a window of numbers in flight and settles them together, last first.
      for (int done = 0; done < EACH; done += WINDOW) {
        int32_t gids[WINDOW], numbers[WINDOW];
        for (int i = 0; i < WINDOW; i++) {
          gids[i] = gid;
          numbers[i] = group_next_number(gid, 0);
          ASSERT_GT(numbers[i], 0);
        }
        for (int i = WINDOW - 1; i >= 0; i--) EXPECT_EQ(0, settled[numbers[i]].exchange(1)) << numbers[i] << " given twice";
        ASSERT_EQ(1, group_items_settled(gids, numbers, WINDOW));
      }
      links_left--;
    });
  // The housekeeping's volume sorts and popular marking run meanwhile, as they do every 160 s.
  std::thread housekeeping([&] {
    while (links_left.load() > 0) {
      group_mark_popular(1);
      group_sort_by_count();
    }
  });
  int top = 9, looks = 0, bad = 0;
  while (links_left.load() > 0 || looks == 0) {
    int low = 0, high = 0, count = 0;
    ASSERT_EQ(1, group_settled_range(gid, &low, &high, &count));
    looks++;
    if (high < top && bad++ < 5) ADD_FAILURE() << "top went down from " << top << " to " << high;
    if ((long long)count > (long long)high - low + 1 && bad++ < 5) ADD_FAILURE() << count << " in " << low << "-" << high;
    for (int n = std::max(top + 1, 10); n <= high; n++)
      if (!settled[n].load() && bad++ < 5) ADD_FAILURE() << n << " told before it was settled (top " << high << ")";
    top = std::max(top, high);
  }
  for (auto &t : links) t.join();
  housekeeping.join();
  int low = 0, high = 0, count = 0;
  group_settled_range(gid, &low, &high, &count);
  EXPECT_EQ(9 + LINKS * EACH, high);
  EXPECT_EQ(LINKS * EACH, count);
  EXPECT_EQ(0, bad);
  EXPECT_GT(looks, 1);
}

// Links number several groups, crossposted or not, and end each window with one take that settles
// its numbers and adds its bytes, while a reader walks the groups' settled ranges and the
// housekeeping sorts them: per group no number twice, neither its top nor its high mark ever
// goes down, nothing is told before it is settled, and the bytes all arrive. One group starts
// where its last number is the last there is.
TEST_F(Group, WindowsSettleAndCountTheirBytesInOneTakeAcrossGroups) {
  enum { LINKS = 4, EACH = 1600, WINDOW = 16 };
  struct shape {
    const char *name;
    int groups, crosspost;
    int start;  // the high mark to start from, 0: the new group's
  } shapes[] = {{"one group", 1, 1, 0},
                {"three groups", 3, 1, 0},
                {"three groups, crossposted", 3, 2, 0},
                {"one group ending at the last number", 1, 1, INT_MAX - LINKS * EACH}};
  for (const shape &sh : shapes) {
    SCOPED_TRACE(sh.name);
    group_reinit();
    std::vector<int> gids;
    for (int g = 0; g < sh.groups; g++) {
      gids.push_back(make(("news.window" + std::to_string(&sh - shapes) + ".g" + std::to_string(g)).c_str()));
      if (sh.start) {
        ASSERT_EQ(1, group_set_range(gids[g], sh.start, sh.start));
      }
    }
    // Per group, where it started: its high mark and its count.
    std::vector<int> base(sh.groups), count0(sh.groups);
    for (int g = 0; g < sh.groups; g++) {
      int low = 0;
      ASSERT_EQ(1, group_settled_range(gids[g], &low, &base[g], &count0[g]));
    }
    // Numbers above a group's start: 1 .. most.
    const int most = LINKS * EACH * sh.crosspost;
    std::vector<std::vector<std::atomic<char>>> settled;
    for (int g = 0; g < sh.groups; g++) settled.emplace_back(most + 1);
    std::vector<std::atomic<long long>> given(sh.groups), bytes(sh.groups);
    std::atomic<int> links_left{LINKS};
    std::vector<std::thread> links;
    for (int k = 0; k < LINKS; k++)
      links.emplace_back([&, k] {
        // A link that fails still ends: the reader waits for all of them.
        std::shared_ptr<void> ends(nullptr, [&](void *) { links_left--; });
        for (int done = 0; done < EACH; done += WINDOW) {
          std::vector<int32_t> gid, number, bgid;
          std::vector<double> add;
          std::vector<int> slot;
          for (int i = 0; i < WINDOW; i++)
            for (int c = 0; c < sh.crosspost; c++) {
              int g = (k + done / WINDOW + i + c) % sh.groups;
              int n = group_next_number(gids[g], 0);
              ASSERT_GT(n, base[g]);
              ASSERT_LE((long long)n - base[g], most);
              gid.push_back(gids[g]);
              number.push_back(n);
              slot.push_back(g);
              bgid.push_back(gids[g]);
              add.push_back(100 + n % 7);
            }
          for (size_t i = 0; i < gid.size(); i++) {
            EXPECT_EQ(0, settled[slot[i]][number[i] - base[slot[i]]].exchange(1)) << number[i] << " given twice";
            given[slot[i]]++;
            bytes[slot[i]] += 100 + number[i] % 7;
          }
          ASSERT_EQ(1, group_window_settled(gid.data(), number.data(), (int)gid.size(), bgid.data(), add.data(),
                                            (int)bgid.size()));
        }
      });
    std::thread housekeeping([&] {
      while (links_left.load() > 0) {
        group_mark_popular(1);
        group_sort_by_count();
      }
    });
    std::vector<int> top = base, mark = base;
    int looks = 0, bad = 0;
    while (links_left.load() > 0 || looks == 0) {
      for (int g = 0; g < sh.groups; g++) {
        int low = 0, high = 0, count = 0;
        ASSERT_EQ(1, group_settled_range(gids[g], &low, &high, &count));
        int now_high = group_high(gids[g]);
        looks++;
        if (high < top[g] && bad++ < 5) ADD_FAILURE() << "top went down from " << top[g] << " to " << high;
        if (now_high < mark[g] && bad++ < 5) ADD_FAILURE() << "high mark went down from " << mark[g] << " to " << now_high;
        if ((long long)count > (long long)high - low + 1 && bad++ < 5) ADD_FAILURE() << count << " in " << low << "-" << high;
        for (long long n = (long long)top[g] + 1; n <= high; n++)
          if (!settled[g][n - base[g]].load() && bad++ < 5)
            ADD_FAILURE() << n << " told before it was settled (top " << high << ")";
        top[g] = std::max(top[g], high);
        mark[g] = std::max(mark[g], now_high);
      }
    }
    for (auto &t : links) t.join();
    housekeeping.join();
    EXPECT_EQ(0, bad);
    for (int g = 0; g < sh.groups; g++) {
      int low = 0, high = 0, count = 0;
      group_settled_range(gids[g], &low, &high, &count);
      EXPECT_EQ(base[g] + given[g].load(), high);
      EXPECT_EQ(count0[g] + given[g].load(), count);
      EXPECT_EQ(INT_MAX, group_in_flight_low(gids[g]));
      EXPECT_EQ((double)bytes[g].load(), group_bytes(gids[g]));
    }
  }
}

// The disk is full when a number needs a new reservation: the numbers reserved before still
// go out, the first above them is refused uncounted, and once there is room again the next
// number is reserved and given; a kill then gives none of them again.
TEST_F(Group, AFailedReservationWriteRefusesTheNumber) {
  zn_test::SmallDisk disk;
  if (!disk.mount_at(dir_.path() + "/work", 256)) GTEST_SKIP() << disk.why();
  group_reinit();
  int gid = make("news.full");
  ASSERT_EQ(10, group_next_number(gid, 0));
  // active.add made to end on a page: the next record needs a page of its own.
  const int page_records = 3 * 4096 / GROUP_ACTIVE_REC_SIZE;
  for (int i = 2; i < page_records; i++) ASSERT_EQ(1, group_add_journal(gid));
  ASSERT_EQ(3 * 4096, (int)read_file(work("active.add")).size());
  ASSERT_TRUE(disk.fill());
  const int top = 9 + GROUP_RESERVE_AHEAD;
  for (int n = 11; n <= top; n++) ASSERT_EQ(n, group_next_number(gid, 0)) << "reserved before the disk filled";
  EXPECT_EQ(-2, group_next_number(gid, 0));
  int low, high, count;
  group_range(gid, &low, &high, &count);
  EXPECT_EQ(GROUP_RESERVE_AHEAD, count) << "the refused number is not counted";
  EXPECT_EQ(3 * 4096, (int)read_file(work("active.add")).size()) << "no piece of a record stays";
  EXPECT_EQ(-2, group_next_number(gid, 0)) << "refused again while the disk is full";
  ASSERT_TRUE(disk.give_back(-1));
  const int next = top + 3;
  EXPECT_EQ(next, group_next_number(gid, 0)) << "the refused numbers stay passed by";
  group_reinit();
  EXPECT_GE(group_high(gid), next);
  EXPECT_GT(group_next_number(gid, 0), next);
  group_close_files();
}

TEST_F(Group, NamegidLoadRules) {
  ASSERT_TRUE(write_file(work("active.namegid"),
                         "5 only.name\n6 with.desc a longer description\n7 only.name\n0 zero.gid x\n"
                         "999999 too.big x\nnoblank\n"));
  group_reinit();
  char buf[GROUP_TEXT_SIZE];
  EXPECT_EQ(5, group_find("only.name")) << "a later line with the same name is ignored";
  EXPECT_NE(std::string::npos, log().find("group: gid 7 repeats the name of gid 5 (only.name), loaded without a name"))
      << "a repeated name is said, not passed over";
  EXPECT_EQ(6, group_find("with.desc"));
  EXPECT_STREQ("with.desc\ta longer description\r\n", group_newsgroups_line(6, buf));
  EXPECT_EQ(-1, group_find("zero.gid"));
  EXPECT_EQ(-1, group_find("too.big"));
  EXPECT_NE(std::string::npos, log().find("Invalid line in active file (999999 too.big x)"));
}

// The copies are older than the damaged file: a group deleted since still stands in them and
// must not come back.
TEST_F(Group, DamagedNamesFileTakesLostNamesFromItsCopiesOnlyForGroupsStillThere) {
  ASSERT_TRUE(write_file(work("active.dat"), group_rec(5, 10, 12, 3) + group_rec(6, 10, 11, 2)));
  ASSERT_TRUE(write_file(work("active.namegid"), "5 kept.one\n\x01\x7f garbage\n"));
  ASSERT_TRUE(write_file(work("active.namegid_old"), "5 kept.one\n6 lost.two Two\n7 deleted.three\n"));
  group_reinit();
  EXPECT_EQ(5, group_find("kept.one"));
  EXPECT_EQ(6, group_find("lost.two"));
  EXPECT_EQ(-1, group_find("deleted.three")) << "a deleted group came back from the old copy";
  EXPECT_NE(std::string::npos, log().find("holds 1 damaged lines"));
  EXPECT_NE(std::string::npos, log().find("1 names taken from the copies"));
}

TEST_F(Group, NamelessRecordGivesUnknownName) {
  ASSERT_TRUE(write_file(work("active.dat"), group_rec(8, 10, 12, 3)));
  group_reinit();
  char buf[GROUP_TEXT_SIZE];
  EXPECT_STREQ("unknown.8", group_name(8, buf));
  EXPECT_NE(std::string::npos, log().find("Lost group name for gid 8"));
}

TEST_F(Group, MaxgidSizesTheTable) {
  struct {
    const char *text;
    int size;
  } cases[] = {{"90000\n", 200000}, {"1\n", 200000}, {"250000\n", 250000}};
  for (auto &c : cases) {
    ASSERT_TRUE(write_file(work("active.maxgid"), c.text));
    group_reinit();
    EXPECT_EQ(c.size, group_max_gid()) << c.text;
  }
}

TEST_F(Group, FullTableRefusesTheGroupAndSavesALargerSize) {
  group_reinit();
  char name[64];
  for (int gid = 1; gid < group_max_gid(); gid++) {
    snprintf(name, sizeof name, "f.%d", gid);
    ASSERT_EQ(1, group_set_name(name, gid, ""));
  }
  int gid = 5;
  EXPECT_EQ(0, group_new("one.more", 0, &gid, ""));
  EXPECT_EQ(-1, gid);
  EXPECT_EQ("210000\n", read_file(work("active.maxgid")));
  EXPECT_NE(std::string::npos, log().find("EXPANDING GID 200000"));
}

TEST_F(Group, SavesGoThroughTemporaryFiles) {
  group_reinit();
  int a = make("save.a", "A");
  int b = make("save.b", "B");
  char text[GROUP_TEXT_SIZE];
  group_delete("save.a", text);
  group_set_title(b, "new title");
  ASSERT_EQ(1, group_namegid_save());
  EXPECT_EQ(std::to_string(b) + " save.b new title\n", read_file(work("active.namegid")));
  EXPECT_EQ(std::to_string(a) + " save.a A\n" + std::to_string(b) + " save.b B\n",
            read_file(work("active.namegid_old")));
  EXPECT_FALSE(file_exists(work("active.namegid_new")));
  group_rewrite();
  group_reinit();
  EXPECT_EQ(-1, group_find("save.a"));
  EXPECT_EQ(b, group_find("save.b"));
  EXPECT_FALSE(group_exists(a));
}

TEST_F(Group, XproxyRoundTrip) {
  group_reinit();
  EXPECT_EQ(1, group_proxy_set(7, 100, 200));
  EXPECT_EQ(0, group_proxy_set(-1, 1, 2));
  group_close();
  EXPECT_EQ((size_t)group_max_gid() * 8, read_file(dir_.file("xproxy.dat")).size());
}

TEST_F(Group, RebuildTallies) {
  group_reinit();
  int a = make("rb.a");
  int empty = make("rb.empty");
  int up = make("rb.up");
  int top = make("rb.top");
  group_set_range(a, 1, 100);
  group_set_range(empty, 10, 30);
  group_set_range(top, 2147483600, 2147483647);
  group_set_range(up, 3, 4);
  group_set_upstream(up, 1);
  group_rebuild_begin();
  for (int n : {40, 60, 50}) group_rebuild_note(a, n);
  EXPECT_EQ(0, group_rebuild_note(-1, 5));
  EXPECT_EQ(1, group_rebuild_end());
  int low, high, count;
  group_range(a, &low, &high, &count);
  EXPECT_EQ(40, low);
  EXPECT_EQ(100, high);
  EXPECT_EQ(3, count);
  group_range(empty, &low, &high, &count);
  EXPECT_EQ(31, low) << "nothing seen: low is high + 1";
  EXPECT_EQ(30, high);
  EXPECT_EQ(0, count);
  group_range(top, &low, &high, &count);
  EXPECT_EQ(2147483647, low) << "nothing seen at the last number: low stays on it";
  EXPECT_EQ(2147483647, high);
  EXPECT_EQ(0, count);
  group_range(up, &low, &high, &count);
  EXPECT_EQ(3, low) << "an upstream range is left alone";
  EXPECT_EQ(1, group_pull_pending(up));
  EXPECT_EQ(0, group_rebuild_end()) << "no arrays";
}

TEST_F(Group, RecentlyReadUsesAtMostNinetyDays) {
  configure("\tg_pull_life 200\n");
  group_reinit();
  int gid = make("read.me");
  group_set_read(gid, 1);
  for (int i = 0; i < 89; i++) group_age_daily();
  EXPECT_EQ(1, group_recently_read(gid));
  group_age_daily();
  EXPECT_EQ(0, group_recently_read(gid));
}

TEST_F(Group, ByNameOrderFollowsNewGroups) {
  group_reinit();
  make("m.middle");
  make("a.first");
  make("z.last");
  auto names = [] {
    std::vector<std::string> out;
    char buf[GROUP_TEXT_SIZE];
    for (int pos = 0; pos < group_max_gid(); pos++) {
      int gid = group_sorted(pos);
      if (group_exists(gid)) out.push_back(group_name(gid, buf));
    }
    return out;
  };
  EXPECT_EQ((std::vector<std::string>{"a.first", "m.middle", "z.last"}), names());
  make("b.second");
  EXPECT_EQ((std::vector<std::string>{"a.first", "b.second", "m.middle", "z.last"}), names());
  EXPECT_EQ(-1, group_sorted(-1));
  EXPECT_EQ(-1, group_sorted_locked(group_max_gid()));
  EXPECT_EQ(group_find("a.first"), group_sorted_locked(group_max_gid() - 4));
  EXPECT_LT(group_cmp_name(group_find("B.x") , group_find("a.first")), 0) << "no record sorts first";
}

// The built server with a group that has given the last number there is (2147483647): every
// road in refuses the next article with the reason, counts nothing, and no mark moves, also
// across a kill; the group beside it takes articles as before.
TEST(GroupAtTheTop, FullGroupRefusesWithItsReasonAndKeepsItsMarks) {
  zn_read_test::ReadHome home;
  home.more_fill = [] {
    bool ok = zn_read_test::feed_numbered("top.next", 100);
    for (long long n = 2147483645; n <= 2147483647; n++) ok = ok && zn_read_test::feed_numbered("top.full", (int)n);
    return ok;
  };
  ASSERT_TRUE(home.fill());
  ASSERT_TRUE(home.start("\tg_access_feed \"127.0.0.1\"\n")) << home.output();
  auto text = [](const std::string &id, const std::string &groups) {
    return "Path: peer\r\nFrom: Top <top@fix.test>\r\nNewsgroups: " + groups + "\r\nSubject: one more\r\nMessage-ID: " +
           id + "\r\n\r\nbody\r\n.\r\n";
  };
  const std::string reason = "Group top.full is full: no article numbers left";
  struct {
    const char *name;
    std::string send;
    std::vector<std::string> replies;
  } cases[] = {
      {"TAKETHIS", "TAKETHIS <t1@top>\r\n" + text("<t1@top>", "top.full"), {"439 <t1@top> " + reason}},
      {"TAKETHIS cross-posted", "TAKETHIS <t2@top>\r\n" + text("<t2@top>", "top.next,top.full"),
       {"439 <t2@top> " + reason}},
      {"IHAVE", "IHAVE <t3@top>\r\n" + text("<t3@top>", "top.full"), {"335 <t3@top> yes please send that.", "437  " + reason}},
      {"POST", "POST\r\n" + text("<t4@top>", "top.full"), {"340 ", "441 Fail: " + reason}},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.name);
    nntp_test::Client c;
    ASSERT_TRUE(c.connect_to("127.0.0.1", home.port));
    EXPECT_EQ("200", c.line_or_empty().substr(0, 3));
    c.send(k.send);
    for (const std::string &want : k.replies) EXPECT_EQ(want, c.line_or_empty(20000).substr(0, want.size()));
  }
  auto group_lines = [&] {
    nntp_test::Client c;
    if (!c.connect_to("127.0.0.1", home.port)) return std::string("<no connection>");
    c.line_or_empty();
    c.send("GROUP top.full\r\nGROUP top.next\r\n");
    std::string a = c.line_or_empty(), b = c.line_or_empty();
    return a.substr(0, a.find(" top.")) + "|" + b.substr(0, b.find(" top."));
  };
  // The cross-post's number in the other group stays used (a hole), uncounted.
  EXPECT_EQ("211 3 2147483645 2147483647|211 1 100 101", group_lines());
  ASSERT_TRUE(home.kill9());
  ASSERT_TRUE(home.start("\tg_access_feed \"127.0.0.1\"\n")) << home.output();
  // The other group's number reserved a run: after the kill its numbers stay given, and the
  // count is what its index records hold.
  const int top = 100 + GROUP_RESERVE_AHEAD;
  EXPECT_EQ("211 3 2147483645 2147483647|211 1 100 " + std::to_string(top), group_lines());
  nntp_test::Client c;
  ASSERT_TRUE(c.connect_to("127.0.0.1", home.port));
  c.line_or_empty();
  c.send("TAKETHIS <t5@top>\r\n" + text("<t5@top>", "top.next"));
  EXPECT_EQ("239 <t5@top> article stored ok", c.line_or_empty(20000));
  EXPECT_EQ("211 3 2147483645 2147483647|211 2 100 " + std::to_string(top + 1), group_lines());
}

}  // namespace
