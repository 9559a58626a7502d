// The control session's group repairs on a store that links keep numbering articles into: the
// marks a repair read before its walk are stale by the time it sets them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "news/control/tarnil.h"
#include "news/settings/nini.h"
#include "news/store/group.h"
#include "tests/news/feed_test_util.h"
#include "tests/news/item_test_util.h"

namespace {

std::string article(const std::string &group, const std::string &id) {
  return "Path: fixture.test!not-for-mail\r\nFrom: Fix <fix@fix.test>\r\nNewsgroups: " + group +
         "\r\nSubject: Marks\r\nDate: Tue, 13 Dec 2005 10:20:30 +0000\r\nMessage-ID: " + id + "\r\n\r\nBody of " +
         id + ".\r\n";
}

// The number the article got, 0 when it was not stored.
int feed(const std::string &group, const std::string &id) {
  zn_item_test::outcome o = zn_item_test::feed(article(group, id));
  return !o.failed && o.groups.count == 1 ? o.groups.number[0] : 0;
}

class TarnilFixMarks : public zn_feed_test::FeedTest {};

// fix.race: 1 to 50, then 120 articles 200 apart, which fixgaps cuts; a link feeds the group
// all the while. The numbers it was given stay given: the next is above them all.
TEST_F(TarnilFixMarks, FixgapsWhileALinkNumbersArticlesGivesNoNumberTwice) {
  const std::string group = "fix.race";
  int gid = make_group(group);
  ASSERT_GE(gid, 0);
  ASSERT_EQ(1, group_set_range(gid, 1, 0));
  auto feed_at = [&](int number) {
    group_set_high(gid, number - 1);
    return feed(group, "<fix.race." + std::to_string(number) + "@fix.test>") == number;
  };
  for (int i = 1; i <= 50; i++) ASSERT_TRUE(feed_at(i));
  for (int k = 1; k <= 120; k++) ASSERT_TRUE(feed_at(50 + 200 * k));
  int low = 0, old_high = 0, count = 0;
  ASSERT_EQ(1, group_range(gid, &low, &old_high, &count));

  std::atomic<bool> fixed{false};
  std::atomic<int> ready{0};
  std::vector<int> given;
  std::thread link([&] {
    ready++;
    while (ready.load() < 2) {
    }
    // On until the repair is done, and a few past it.
    for (int n = 0, after = 0; after < 3; n++) {
      if (fixed.load()) after++;
      int number = feed(group, "<link." + std::to_string(n) + "@fix.test>");
      if (number > 0) given.push_back(number);
    }
  });
  ready++;
  while (ready.load() < 2) {
  }
  tarnil_fix_gaps(nullptr, group.c_str());
  fixed = true;
  link.join();
  ASSERT_FALSE(given.empty());
  int highest = *std::max_element(given.begin(), given.end());
  EXPECT_GT(highest, old_high);
  std::sort(given.begin(), given.end());
  EXPECT_EQ(given.end(), std::adjacent_find(given.begin(), given.end())) << "a number given twice";
  EXPECT_GT(group_next_number(gid, 1), highest) << "the repair put back the high mark it read (" << old_high << ")";
}


// An operator merges an active file naming a group that a peer's link is making at the same
// moment, for its first articles: the file's marks are for a group without articles, and must
// not reset the marks of one that has numbered some.
TEST_F(TarnilFixMarks, GroupMergeRacingALinkMakingTheGroupKeepsItsNumbers) {
  char path[NINI_TEXT_SIZE];
  nini_home_file("active.dat", path);
  enum { ROUNDS = 500 };
  int reused = 0;
  for (int round = 0; round < ROUNDS; round++) {
    const std::string name = "merge.race." + std::to_string(round);
    ASSERT_TRUE(zn_test::write_file(path, name + " 0 1 y\n"));
    int given = zn_store_test::beside_a_link_making(name, [&] { tarnil_group_merge(nullptr); });
    int gid = group_find(name.c_str());
    ASSERT_GE(gid, 0);
    if (group_next_number(gid, 1) <= given) reused++;
  }
  EXPECT_EQ(0, reused) << "rounds of " << ROUNDS << " where the link's number was given again";
}

}  // namespace
