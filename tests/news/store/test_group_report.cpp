// The volume orders and their tie rules, the group reports on a control connection over a socket
// pair, the feed split files, the category split, and the marking of popular groups.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "news/store/group.h"
#include "tests/news/store_tools_util.h"

namespace {

using zn_tools_test::Capture;
using zn_tools_test::count_of;

// Fixture for the tests here. Each one fills the group table through make(), runs a report through
// listing() and compares the text that comes back, so a change to a report's wording or rounding
// shows up as a failed match.
class GroupReport : public zn_item_test::StoreFixture {
 protected:
  // A new Capture is made for each call, so the returned text holds only what this one fn wrote to
  // the channel and can be compared whole.
  template <typename Fn>
  std::string listing(Fn fn) {
    Capture c;
    fn(c.ch);
    return c.text();
  }
  // The kread argument is in kilobytes and goes only to the read volume. The count of reads is not
  // touched, which is why rows for these groups say reads=0 even with 50k read.
  int make(const std::string &name, double bytes, int count, int kread = 0) {
    int gid = make_group(name);
    group_add_bytes(gid, bytes);
    group_set_count(gid, count);
    group_add_read_bytes(gid, kread);
    return gid;
  }
};

TEST_F(GroupReport, StatsTextOfAnEmptyTable) {
  char text[GROUP_TEXT_SIZE];
  EXPECT_STREQ("Total groups 0, Read groups 0, Total items 0 0M", group_stats_text(text));
  EXPECT_EQ(0, group_items_matching("*"));
}

TEST_F(GroupReport, VolumeListingsKeepTheirTieRules) {
  int a = make("tie.a", 5000, 7, 3);
  int b = make("tie.b", 5000, 7, 3);
  int c = make("big.c", 90000, 1, 50);
  std::string out = listing([](tcp_channel *ch) { group_volume(ch, "", nullptr); });
  size_t by_items = out.find("By items\r\n"), by_read = out.find("By volume read\r\n");
  // These checks must stop the test: with a heading missing, the substr calls below would start at
  // npos and throw.
  ASSERT_EQ(0u, out.find("By volume\r\n")) << out;
  ASSERT_NE(std::string::npos, by_items) << out;
  ASSERT_NE(std::string::npos, by_read) << out;
  std::string vol = out.substr(0, by_items), items = out.substr(by_items, by_read - by_items);
  std::string read = out.substr(by_read);
  // The volumes add up to 100000 bytes, so 90000 is 90.0%, and 90000 / 1024 = 87.9 prints as 88k.
  // A row that is not found gives npos, the largest size_t, so the comparison also fails when the
  // left text is missing or formatted differently.
  EXPECT_LT(vol.find("big.c in=0 items=1 88k 90.0% reads=0 50k\n"), vol.find("tie.a"));
  EXPECT_LT(vol.find("tie.a in=0 items=7 5k 5.0% reads=0 3k\n"), vol.find("tie.b")) << "gid ascending";
  // tie.a and tie.b both have 7 items, and here the later gid comes first, the reverse of the tie
  // rule in the volume section.
  EXPECT_LT(items.find("tie.b"), items.find("tie.a")) << "gid descending";
  EXPECT_LT(items.find("tie.a"), items.find("big.c"));
  // Rows in the read section carry a bracketed prefix ending in the gid, and a popular mark at the
  // end. The number before the gid is left open by the pattern.
  EXPECT_TRUE(std::regex_search(
      read, std::regex("\\[\\d+:" + std::to_string(c) + "\\] big\\.c in=0 items=1 88k 90\\.0% reads=0 50k notpop\n")))
      << read;
  EXPECT_LT(read.find("tie.a"), read.find("tie.b"));
  (void)a, (void)b;
  // The pattern limits the rows; to a file the headings end in a bare LF.
  out = listing([](tcp_channel *ch) { group_volume(ch, "tie.*", nullptr); });
  EXPECT_EQ(0, count_of(out, "big.c")) << out;
  FILE *f = tmpfile();
  ASSERT_NE(nullptr, f);
  // With a null channel the report goes to the file. The stream must be rewound before the same
  // handle is read back.
  group_volume(nullptr, "", f);
  rewind(f);
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  fclose(f);
  EXPECT_EQ(0u, text.find("By volume\nbig.c ")) << text;
  EXPECT_NE(std::string::npos, text.find("\nBy items\n")) << text;
}

TEST_F(GroupReport, FeedSplitWritesEveryGroupOnceAndRefusesBadCounts) {
  std::set<std::string> names;
  for (int i = 0; i < 20; i++) {
    names.insert("split.g" + std::to_string(i));
    make("split.g" + std::to_string(i), 1000.0 * (i + 1), 1);
  }
  std::string out = listing([](tcp_channel *ch) { group_volume_sort(ch, 3); });
  EXPECT_EQ(0u, out.find("Sorting groups by volue\r\ngroup_volume sort took 0 seconds\r\nUpto 1 \r\n")) << out;
  EXPECT_NE(std::string::npos, out.find("Now output them\n")) << out;
  // Counts each line over all three files. Equal sizes, a count of 1 for each line and membership
  // in names together prove that the files divide the groups exactly, with none lost, repeated or
  // invented.
  std::map<std::string, int> seen;
  for (int k = 0; k < 3; k++) {
    std::string file = zn_test::read_file(dir_.file("group_feed_" + std::to_string(k) + ".dat"));
    EXPECT_FALSE(file.empty()) << k;
    std::istringstream in(file);
    for (std::string line; std::getline(in, line);) seen[line]++;
  }
  EXPECT_EQ(names.size(), seen.size());
  for (auto &[name, n] : seen) {
    EXPECT_EQ(1, n) << name;
    EXPECT_TRUE(names.count(name)) << name;
  }
  EXPECT_FALSE(zn_test::file_exists(dir_.file("group_feed_3.dat")));
  // 0 and 91 lie just outside the accepted range of 1 to 90. A refused call returns 0 and writes
  // nothing but the message.
  for (int bad : {0, 91}) {
    out = listing([bad](tcp_channel *ch) { EXPECT_EQ(0, group_volume_sort(ch, bad)); });
    EXPECT_EQ("group_split: the part count must be 1 to 90, not " + std::to_string(bad) + "\r\n", out);
  }
}

TEST_F(GroupReport, CategorySplitPutsBareBinariesUnderText) {
  // This group has no part after alt.binaries to name a category, so it is counted as text along
  // with comp.lang.c.
  make("alt.binaries", 100, 1);
  make("alt.binaries.pictures.cats", 5000, 1);
  make("alt.binaries.movies.x", 4000, 1);
  make("comp.lang.c", 50, 1);
  std::string out = listing([](tcp_channel *ch) { group_volume_report(ch, 2, 0); });
  EXPECT_EQ(0u, out.find("------------\n------------\r\n")) << out;
  EXPECT_NE(std::string::npos, out.find("*text*")) << out;
  EXPECT_NE(std::string::npos, out.find("*pictu*")) << out;
  EXPECT_NE(std::string::npos, out.find("*movie*")) << out;
  EXPECT_EQ(1, count_of(out, "*text*")) << "one category for both text groups: " << out;
  // The row ends right after *pictu*, so the largest category has a part to itself. Either part
  // number is accepted.
  EXPECT_TRUE(out.find("[0] 5000 ,*pictu*\r\n") != std::string::npos ||
              out.find("[1] 5000 ,*pictu*\r\n") != std::string::npos)
      << out;
  for (int bad : {0, 5001}) {
    out = listing([bad](tcp_channel *ch) { EXPECT_EQ(0, group_volume_report(ch, bad, 0)); });
    EXPECT_EQ("group_think: the part count must be 1 to 5000, not " + std::to_string(bad) + "\r\n", out);
  }
}

TEST_F(GroupReport, UseUptoTotalsAndPopular) {
  int a = make("use.a", 2048, 3, 10);
  int b = make("use.b", 0, 4, 99);
  make("other.c", 0, 5);
  std::string out = listing([](tcp_channel *ch) { group_show_use(ch, "use.*"); });
  // 2048 bytes print as 2k, and other.c stays out because the pattern does not match it.
  EXPECT_EQ("use.a in=0 items=3 2k\nuse.b in=0 items=4 0k\n", out);
  group_set_read(a, 1);
  group_set_read(b, 0);
  out = listing([](tcp_channel *ch) { group_show_upto(ch, "use.*"); });
  EXPECT_EQ("use.a upto=0 upto=0 upto=0 upto=0 \n", out) << "only recently read groups";
  // The items of the matching groups are summed: 3 + 4 = 7, and other.c brings the total for all
  // groups to 12.
  EXPECT_EQ(7, group_items_matching("use.*"));
  EXPECT_EQ(12, group_items_matching("*"));
  char text[GROUP_TEXT_SIZE];
  group_stats_text(text);
  EXPECT_EQ("Total groups " + std::to_string(group_last_gid()) + ", Read groups 1, Total items 12 0M", std::string(text));
  // Popularity follows kilobytes read, so b with 99 beats a with 10. Adding 500 below lifts a to
  // 510, and the next marking must also clear the flag on b.
  EXPECT_EQ(1, group_mark_popular(1));
  EXPECT_TRUE(group_is_popular(b));
  EXPECT_FALSE(group_is_popular(a));
  group_add_read_bytes(a, 500);
  group_mark_popular(1);
  EXPECT_TRUE(group_is_popular(a));
  EXPECT_FALSE(group_is_popular(b)) << "the flag moves with the order";
  EXPECT_EQ(1, group_show_alloc());
}

// Reader threads of one group count its reads and kilobytes at once: no count may be lost, or
// the popular marking and the volume listings rank by totals that were never true.
TEST_F(GroupReport, ReadTotalsCountedByManyThreadsAtOnceLoseNothing) {
  int gid = make("busy.read", 1000, 1);
  constexpr int k_threads = 4, k_each = 50000;
  std::vector<std::thread> readers;
  for (int t = 0; t < k_threads; t++)
    readers.emplace_back([gid] {
      for (int n = 0; n < k_each; n++) {
        group_count_read(gid);
        group_add_read_bytes(gid, 2);
      }
    });
  // All readers must be finished before the listing, as the totals are compared exactly: 4 * 50000
  // = 200000 reads, and twice that in kilobytes.
  for (std::thread &t : readers) t.join();
  std::string out = listing([](tcp_channel *ch) { group_volume(ch, "", nullptr); });
  std::string want = " reads=" + std::to_string(k_threads * k_each) + " " + std::to_string(2 * k_threads * k_each) + "k\n";
  EXPECT_NE(std::string::npos, out.find("busy.read in=0 items=1 1k 100.0%" + want)) << out;
}

// Sorts run while readers bump the read totals and new groups are made: every order put out
// holds each gid once, and once the table is still the marks follow the read totals.
TEST_F(GroupReport, SortsWhileGroupsAreReadAndMade) {
  std::vector<int> gids;
  for (int i = 0; i < 40; i++) gids.push_back(make("race.g" + std::to_string(i), 0, 1, i));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  // Each reader's total stays far below the most read groups' below.
  for (int t = 0; t < 3; t++)
    readers.emplace_back([&, t] {
      // gids is complete before the readers start and is not changed later, so they share it
      // without a lock. The cap on n holds the three threads together to about 7500 kilobytes a
      // group.
      for (unsigned n = (unsigned)t; !stop.load() && n < 100000; n++) group_add_read_bytes(gids[n % gids.size()], 1);
    });
  // Groups are made all through the sorts, so some are made while one runs.
  std::vector<int> made;
  std::atomic<bool> sorted{false};
  std::thread maker([&] {
    // At least 200 groups are made however fast the sorts finish, since made[199] is used below.
    // The limit of 5000 ends the loop if they are slow.
    for (int i = 0; i < 200 || (!sorted.load() && i < 5000); i++)
      made.push_back(make_group("race.new" + std::to_string(i)));
  });
  int slots = group_max_gid();
  // As many positions as slots, each holding a gid in range and none seen twice, means that the
  // order is a full permutation of the gids. The asserts leave only this lambda, not the test.
  auto each_once = [slots](const char *when) {
    std::vector<int> seen((size_t)slots, 0);
    for (int p = 0; p < slots; p++) {
      int gid = group_by_volume(p);
      ASSERT_TRUE(gid >= 0 && gid < slots) << when << " at " << p;
      ASSERT_EQ(0, seen[(size_t)gid]++) << when << ": gid " << gid << " twice";
    }
  };
  for (int round = 0; round < 8; round++) {
    EXPECT_EQ(5, group_mark_popular(5));
    each_once("popular");
    group_sort_by_bytes();
    each_once("bytes");
  }
  // The maker is released and joined first, so made can be read from here on without a race. The
  // readers keep running until it is done.
  sorted.store(true);
  maker.join();
  stop.store(true);
  for (std::thread &t : readers) t.join();

  // The most read, old groups and new ones alike.
  std::vector<int> top = {gids[3], made[0], gids[39], made[150], made[199]};
  for (int gid : top) group_add_read_bytes(gid, 10000000);
  EXPECT_EQ(5, group_mark_popular(5));
  each_once("still");
  // The starting values stand for none found: -1 and slots keep the last comparison true if either
  // kind of gid is absent.
  int popular = 0, last_empty = -1, first_made = slots;
  for (int p = 0; p < slots; p++) {
    int gid = group_by_volume(p);
    if (group_is_popular(gid)) {
      popular++;
      EXPECT_NE(top.end(), std::find(top.begin(), top.end(), gid)) << "gid " << gid;
    }
    bool has = std::find(gids.begin(), gids.end(), gid) != gids.end() ||
               std::find(made.begin(), made.end(), gid) != made.end();
    if (has)
      first_made = std::min(first_made, p);
    else
      last_empty = p;
  }
  // Five marks, each on a gid from top and each gid met once, mean that exactly those five groups
  // are marked.
  EXPECT_EQ(5, popular);
  // Most of the new groups have a read total of zero, yet they too must come after the gids
  // without a group.
  EXPECT_LT(last_empty, first_made) << "gids without a group stand first";
}

}  // namespace
