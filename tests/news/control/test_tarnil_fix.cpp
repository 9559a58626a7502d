// The control commands that remove articles, cut groups back and check or rebuild the history,
// against the built server on a home with groups of their own: a group with a sparse old end, a
// group whose index points at heads that are gone, and a group of many like subjects.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "news/store/db.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "news/store/index.h"
#include "tests/news/item_test_util.h"
#include "tests/news/read_fixture.h"
#include "tests/news/tarnil_test_util.h"

namespace {

using nntp_test::Client;
using zn_read_test::ReadHome;

std::string n(int v) { return std::to_string(v); }

// Builds a complete article with CRLF line ends and the blank line that divides head from body.
// Newsgroups names a single group, which is why feed_at can insist on exactly one number in the
// outcome.
std::string article(const std::string &group, const std::string &id, const std::string &subject) {
  return "Path: fixture.test!not-for-mail\r\nFrom: Fix <fix@fix.test>\r\nNewsgroups: " + group + "\r\nSubject: " + subject +
         "\r\nDate: Tue, 13 Dec 2005 10:20:30 +0000\r\nMessage-ID: " + id + "\r\n\r\nBody of " + id + ".\r\n";
}

// Stores an article under a chosen number by first moving the group's high mark to just below it:
// for 250 the mark becomes 249 and the store then gives 250. An unknown group, a failed feed or a
// different number returns false. Callers go upward through a group, because a smaller number
// would pull the high mark back over articles already stored.
bool feed_at(const std::string &group, int number, const std::string &subject) {
  int gid = group_find(group.c_str());
  if (gid < 0) return false;
  // The next article takes the number after the high mark.
  group_set_high(gid, number - 1);
  zn_item_test::outcome o = zn_item_test::feed(article(group, "<" + group + "." + n(number) + "@fix.test>", subject));
  return !o.failed && o.groups.count == 1 && o.groups.number[0] == number;
}

// fix.gaps: 1 to 50, then 120 articles 200 apart. fix.bad: 1 to 3 stored, 2000 to 2004 indexed
// with heads in a bucket that does not exist. fix.many: 110 articles of like subjects.
bool fill_groups() {
  bool ok = true;
  for (const char *g : {"fix.gaps", "fix.bad", "fix.many"}) {
    int gid = -1;
    // The range 1..0 is empty, with the low mark one above the high mark, so numbering starts at
    // 1. group_create has to come first in the chain because it fills in gid.
    ok = ok && group_create(g, 0, &gid, g) == 1 && group_set_range(gid, 1, 0);
  }
  for (int i = 1; i <= 50; i++) ok = ok && feed_at("fix.gaps", i, "Dense " + n(i));
  // k = 1 gives number 250 and k = 120 gives 24050, so the group ends up with 170 articles spread
  // over 24050 numbers.
  for (int k = 1; k <= 120; k++) ok = ok && feed_at("fix.gaps", 50 + 200 * k, "Sparse " + n(k));
  for (int i = 1; i <= 3; i++) ok = ok && feed_at("fix.bad", i, "Good " + n(i));
  int bad = group_find("fix.bad");
  for (int number = 2000; number <= 2004; number++) {
    ItemLoc gone{9999, 0, 100};
    // These entries go straight into the index and no article is fed for them, so each one points
    // at a head that cannot be read.
    ok = ok && idx_add(bad, number, 0, &gone, &gone) == 1;
  }
  // The range is widened by hand to take in 2000 to 2004, as feeding the three good articles
  // brought the high mark only to 3.
  group_set_range(bad, 1, 2004);
  // The killsubject test depends on this count: killrange takes 107 to 110, killsubject stops
  // after 1 to 101, and 102 to 106 remain for its last checks.
  for (int i = 1; i <= 110; i++) ok = ok && feed_at("fix.many", i, "Holiday pictures part " + n(i));
  return ok;
}

// The groups are filled once for the whole suite, so what one test deletes stays deleted for the
// tests after it. A new test should use numbers that the others leave alone.
class TarnilFix : public tarnil_test::Suite {
 protected:
  static void SetUpTestSuite() { start(fill_groups); }
  static void TearDownTestSuite() { finish(); }
};

TEST_F(TarnilFix, KillitemByNumberAndByMessageId) {
  // The crosspost leaves fix.other only.
  std::string number = n(home_->by_mid("<three@fix.test>").numbers[1]);
  EXPECT_EQ("+OK Item fix.other " + number + " deleted from index\r\n.\r\n", exchange(line("killitem fix.other " + number)));
  // The same command again must now fail, which shows that the first reply was backed by a real
  // removal from the index.
  EXPECT_EQ("-ERR Sorry item fix.other " + number + " does not exist\r\n.\r\n", exchange(line("killitem fix.other " + number)));
  EXPECT_EQ("Unable to find message id (<unknown@fix.test>)\r\n.\r\n", exchange(line("killitem <unknown@fix.test>")));
  EXPECT_EQ("-ERR Sorry item no.such 1 does not exist\r\n.\r\n", exchange(line("killitem no.such 1")));
  std::string big = n(home_->by_mid("<big@fix.test>").numbers[0]);
  EXPECT_EQ("+OK Item fix.big " + big + " deleted from index\r\n.\r\n", exchange(line("killitem <big@fix.test>")));
  // Reads the article as an ordinary reader would, on a connection of its own. Both commands are
  // sent at once, so the GROUP reply is read and dropped first; the second reply line belongs to
  // ARTICLE, and 423 means that the group has no article with that number.
  EXPECT_EQ("423", [&] {
    Client c;
    tarnil_test::open(c, home_->port);
    c.send("GROUP fix.big\r\nARTICLE " + big + "\r\n");
    c.until("\r\n");
    return c.until("\r\n").substr(0, 3);
  }());
  // An unknown group has the range 0..0.
  EXPECT_EQ("-ERR Sorry item no.such 0 does not exist\r\n.\r\n", exchange(line("killall no.such")));
}

TEST_F(TarnilFix, KillrangeAnswersEveryNumberAndKillsubjectStopsAt101) {
  // Both ends of the range count, so 107 to 116 gives ten replies: four deletions up to the last
  // article, 110, and six errors beyond it.
  std::string got = exchange(line("killrange fix.many 107 116"));
  std::string want;
  for (int i = 107; i <= 110; i++) want += "+OK Item fix.many " + n(i) + " deleted from index\r\n";
  for (int i = 111; i <= 116; i++) want += "-ERR Sorry item fix.many " + n(i) + " does not exist\r\n";
  EXPECT_EQ(want + ".\r\n", got);
  // Three characters or fewer remove nothing.
  EXPECT_EQ(" killing anythign with subject (pic)\n.\r\n", exchange(line("killsubject fix.many pic")));
  // The spaces around the subject are dropped, the one inside it is kept, and HOLIDAY matches
  // Holiday whatever the case. The reply still speaks of 110 items although killrange has just
  // removed four.
  got = exchange(line("killsubject fix.many   HOLIDAY pictures  "));
  EXPECT_EQ(0u, got.rfind(" killing anythign with subject (HOLIDAY pictures)\n doing group (fix.many) 110 items gid=", 0)) << got;
  EXPECT_NE(std::string::npos, got.find(" Deleting item 1 Holiday pictures part 1\n+OK Item fix.many 1 deleted from index\r\n"));
  EXPECT_NE(std::string::npos, got.find("+OK Item fix.many 101 deleted from index\r\n Deleted 101 items\r\n.\r\n")) << got;
  // Article 102 has a matching subject too, so its absence from the reply proves that the limit of
  // 101 ended the run and not a lack of matches.
  EXPECT_EQ(std::string::npos, got.find("fix.many 102 ")) << got;
  // The match may lie in any field of the line: the Message-ID here.
  got = exchange(line("delete_subject fix.many fix.many.105@"));
  EXPECT_NE(std::string::npos, got.find("+OK Item fix.many 105 deleted from index\r\n Deleted 1 items\r\n.\r\n")) << got;
  // delete_item gives no result line of its own, so the killitem that follows has to show that 106
  // is gone.
  EXPECT_EQ(".\r\n", exchange(line("delete_item fix.many 106")));
  EXPECT_EQ("-ERR Sorry item fix.many 106 does not exist\r\n.\r\n", exchange(line("killitem fix.many 106")));
}

TEST_F(TarnilFix, FixgapsCutsTheSparseOldEnd) {
  // Takes a comma-separated list. fix.read covers only 10 to 12, far too short a span to be cut,
  // so the closing line counts one group.
  std::string got = exchange(line("fixgaps fix.gaps,fix.read"));
  int last = 50 + 200 * 120;
  // The new low mark is 24050, the newest article itself: everything before it is sparse enough to
  // go, the dense run from 1 to 50 included.
  EXPECT_EQ(0u, got.rfind(" Processing fix.gaps\n Reseting group fix.gaps to setmin=" + n(last) + "\n Deleting fix.gaps:1\n", 0))
      << got.substr(0, 300);
  // The last number deleted is 23850, one step of 200 below the newest. The 170 items are all the
  // articles fed, 50 + 120, counting the one that is kept.
  EXPECT_NE(std::string::npos, got.find(" Deleting fix.gaps:" + n(last - 200) + "\n FIXED (fix.gaps,fix.read) 1 groups 170 items\r\n.\r\n"))
      << got.substr(got.size() > 300 ? got.size() - 300 : 0);
  EXPECT_EQ(std::string::npos, got.find("fix.gaps:" + n(last) + "\n"));
  // The range moves; the count stays within the numbers the range holds.
  EXPECT_EQ("211 1 " + n(last) + " " + n(last) + " fix.gaps selected (items,min,max)\r\n", group_line("fix.gaps"));
  // A span of 1000 or less is left alone.
  EXPECT_EQ(" FIXED (fix.gaps) 0 groups 0 items\r\n.\r\n", exchange(line("fixgaps fix.gaps")));
}

TEST_F(TarnilFix, FixbadRemovesEntriesWhoseHeadIsGone) {
  EXPECT_EQ(" Processing fix.bad\n 0 deleted, 1 ok\n Deleted fix.bad:2000 1/3\n FIXED (fix.bad) 1 groups 3 items\r\n.\r\n",
            exchange(line("fixbad fix.bad")));
  // A second run prints the same lines without the deletion, so the repair has nothing left to do
  // and can be repeated.
  EXPECT_EQ(" Processing fix.bad\n 0 deleted, 1 ok\n FIXED (fix.bad) 1 groups 3 items\r\n.\r\n", exchange(line("fixbad fix.bad")));
  EXPECT_EQ(" FIXED (*) 0 groups 0 items\r\n.\r\n", exchange(line("fixbiggroups")));
}

TEST_F(TarnilFix, HistoryChecksAndRepairs) {
  EXPECT_EQ(" Min=10 max=12 nlast=1000\n Starting at 10\n Done 3, Dup 0\n.\r\n", exchange(line("hist_dup fix.read")));
  // The walk starts nlast below the high mark and includes both ends: 12 - 2 = 10, which makes
  // three articles, not two. The default of 1000 would reach below the group, so there the start
  // is held at the low mark, 10.
  EXPECT_EQ(" Min=10 max=12 nlast=2\n Starting at 10\n Done 3, Normal 3, Long 0, Missing 0\n.\r\n",
            exchange(line("hist_test fix.read 2")));
  EXPECT_EQ(" Min=10 max=12 nlast=1000\n Starting at 10\nTested bad=0 good=1 \r\nTested bad=0 good=3 \r\n.\r\n",
            exchange(line("hist_headers fix.read")));
  EXPECT_EQ(".\r\n", exchange(line("hist_dup no.such")));
  EXPECT_EQ(".\r\n", exchange(line("hist_testxx")));
  // A forgotten id comes back from the overview data.
  EXPECT_EQ(".\r\n", exchange(line("hist_delete <one@fix.test>")));
  // Normal 2 and Missing 1 still add up to the three articles walked: the article stays in the
  // group while its history entry is gone.
  EXPECT_EQ(" Min=10 max=12 nlast=1000\n Starting at 10\n Done 3, Normal 2, Long 0, Missing 1\n.\r\n",
            exchange(line("hist_test fix.read")));
  EXPECT_EQ(" Finished Done 3, Fixed 1 entries\n.\r\n", exchange(line("hist_group fix.read")));
  // Finding nothing to fix the second time shows that the first run really wrote the entry back.
  EXPECT_EQ(" Finished Done 3, Fixed 0 entries\n.\r\n", exchange(line("hist_group fix.read")));
  // Only groups with overview data are walked; whatever they are, nothing is missing now.
  std::string got = exchange(line("hist_all"));
  EXPECT_NE(std::string::npos, got.find(" Total history entries repaired 0\r\n.\r\n")) << got;
  got = exchange(line("hist_lookup <three@fix.test>"));
  EXPECT_EQ(0u, got.rfind(" (<three@fix.test>) h1=", 0)) << got;
  EXPECT_NE(std::string::npos, got.find("\n\nItem (fix.read) number 12\r\n.\r\n")) << got;
  got = exchange(line("hist_lookup <none@fix.test>"));
  EXPECT_NE(std::string::npos, got.find("\n\nCannot find it (<none@fix.test>) ")) << got;
  got = exchange(line("long_lookup <three@fix.test>"));
  EXPECT_EQ(0u, got.rfind("hist_lookup ", 0)) << got;
  EXPECT_EQ(".\r\n", exchange(line("hist_generate 0")));
}

TEST_F(TarnilFix, IndexEntriesAreShown) {
  std::string got = exchange(line("showidx fix.read 12"));
  EXPECT_EQ(0u, got.rfind(" Group (fix.read) Item (12)\r\n ", 0)) << got;
  // The Message-ID must lead to the same group and number as the line above, so the two replies
  // have to be equal byte for byte.
  EXPECT_EQ(got, exchange(line("showidx <three@fix.test>")));
  got = exchange(line("listidx fix.gaps"));
  // One entry and the closing dot already make two lines, so this holds whether fixgaps has cut
  // the group before or not.
  EXPECT_GE(std::count(got.begin(), got.end(), '\n'), 2) << got;
  EXPECT_EQ("411 not currently in group or group not found ()\r\n.\r\n", exchange(line("listidx")));
  EXPECT_EQ("411 not currently in group or group not found (no.such)\r\n.\r\n", exchange(line("listidx no.such")));
  // The session's current group.
  Client c;
  ASSERT_TRUE(tarnil_test::open(c, home_->port));
  c.send("GROUP fix.read\r\n");
  // The GROUP reply has to be read here, or the exchange below would take it for the start of the
  // listidx reply.
  c.until("\r\n");
  got = tarnil_test::exchange(c, line("listidx"));
  int entries = 0;
  // Counts only the entries that follow a line end. The first entry opens the reply and is checked
  // on its own, so three articles give 2 here.
  for (size_t at = got.find("\r\n fix.read:"); at != std::string::npos; at = got.find("\r\n fix.read:", at + 1)) entries++;
  EXPECT_EQ(0u, got.rfind(" fix.read:10, ", 0)) << got;
  EXPECT_EQ(2, entries) << got;
}

TEST_F(TarnilFix, SegmentIdsOfAFileGoIntoTheHistory) {
  ASSERT_TRUE(zn_test::write_file(home_->file("job.nzb"),
                                  "<file>\n<segment bytes=\"10\" number=\"1\">part1&amp;x@nzb.test</segment>\n"
                                  "<segment bytes=\"10\" number=\"2\">part2@nzb.test</segment>\n</file>\n"));
  EXPECT_EQ(".\r\n", exchange(line("hist_test_file job.nzb")));
  // hist_test_file replies with nothing but the closing dot, so a lookup has to show its effect.
  // The id is stored in angle brackets and with &amp; from the file turned back into a plain
  // ampersand.
  std::string got = exchange(line("long_lookup <part1&x@nzb.test>"));
  EXPECT_EQ(0u, got.rfind("hist_lookup 1:1\n", 0)) << got;
  EXPECT_EQ(".\r\n", exchange(line("hist_test_file ../job.nzb")));
}

// fix.huge: one article at 1 and one past 4,000,000, so fixbiggroups has a span to cut.
bool fill_huge() {
  int gid = -1;
  return group_create("fix.huge", 0, &gid, "fix.huge") == 1 && group_set_range(gid, 1, 0) &&
         feed_at("fix.huge", 1, "First") && feed_at("fix.huge", 4000100, "Far");
}

// This suite has a store of its own because the other one expects fixbiggroups without a group to
// find nothing to cut, which fix.huge would change.
class TarnilFixRace : public tarnil_test::Suite {
 protected:
  static void SetUpTestSuite() { start(fill_huge); }
  static void TearDownTestSuite() { finish(); }
};

// fixbiggroups cuts a group's low end while posts number new articles in it: the high mark it
// read must not be written back over numbers given since.
TEST_F(TarnilFixRace, FixbiggroupsWhileArticlesArriveGivesNoNumberTwice) {
  const int posts = 300;
  std::atomic<bool> done{false};
  std::atomic<int> cuts{0};
  std::thread cutter([&] {
    Client c;
    if (!tarnil_test::open(c, home_->port)) return;
    while (!done) {
      std::string got = tarnil_test::dotted(c, "TARNIL " + key_ + " fixbiggroups fix.huge");
      if (has(got, " fix.huge read ")) cuts++;
      // Leaves the loop when a reply lacks its closing line, so that a broken connection does not
      // keep the thread spinning until the posts are done.
      if (!has(got, " FIXED (fix.huge) ")) break;
    }
  });
  Client p;
  ASSERT_TRUE(tarnil_test::open(p, home_->port));
  std::set<std::string> posted;
  for (int i = 0; i < posts; i++) {
    std::string id = "<race." + n(i) + "@fix.test>";
    p.send("POST\r\n");
    ASSERT_EQ(0u, p.line_or_empty().rfind("340", 0));
    p.send("From: race@fix.test\r\nNewsgroups: fix.huge\r\nSubject: Race " + n(i) + "\r\nMessage-ID: " + id +
           "\r\n\r\nbody\r\n.\r\n");
    std::string reply = p.line_or_empty();
    ASSERT_EQ(0u, reply.rfind("240", 0)) << id << ": " << reply;
    posted.insert(id);
  }
  done = true;
  cutter.join();
  // Without at least one real walk of the group the checks below would pass with no race having
  // taken place.
  EXPECT_GT(cuts.load(), 0);

  p.send("GROUP fix.huge\r\n");
  std::string group = p.line_or_empty();
  int count = 0, low = 0, high = 0;
  ASSERT_EQ(3, sscanf(group.c_str(), "211 %d %d %d", &count, &low, &high)) << group;
  // 300 posts after 4000100 must bring the high mark to 4000400 or more; an old mark written back
  // during the posts would leave it lower.
  EXPECT_GE(high, 4000100 + posts) << group;
  p.send("XOVER 4000101-" + n(high) + "\r\n");
  std::string over = p.until("\r\n.\r\n");
  ASSERT_EQ(0u, over.rfind("224 ", 0)) << over.substr(0, 200);
  std::set<int> numbers;
  std::set<std::string> seen;
  // Starts behind the 224 status line and takes one overview row at a time up to the single dot.
  for (size_t at = over.find("\r\n") + 2; at < over.size();) {
    size_t end = over.find("\r\n", at);
    std::string row = over.substr(at, end - at);
    at = end + 2;
    if (row == ".") break;
    // atoi stops at the first tab, so it yields the article number that opens the row; insert
    // reports false when that number was seen before.
    EXPECT_TRUE(numbers.insert(std::atoi(row.c_str())).second) << "number given twice: " << row;
    size_t mid = row.find("\t<race.");
    if (mid != std::string::npos) seen.insert(row.substr(mid + 1, row.find('\t', mid + 1) - mid - 1));
  }
  // Two posts given one number could leave just one row behind, which the check for repeated
  // numbers would miss. Comparing the ids shows the lost post.
  EXPECT_EQ(posted, seen);
  EXPECT_EQ((size_t)posts, numbers.size());
}

}  // namespace
