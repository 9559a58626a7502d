// The control commands that time and check the read path, against the built server: replays
// on the control session, the timed group and body reads into "body.log", heads against overview
// lines, "missing" against a second server, the multi-part analysis, and control sessions that
// run walks at the same time.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "news/store/group.h"
#include "tests/news/item_test_util.h"
#include "tests/news/read_fixture.h"
#include "tests/news/tarnil_test_util.h"

namespace {

using nntp_test::Client;
using zn_read_test::ReadHome;

std::string num(int v) { return std::to_string(v); }

// Unlike a feed to a chosen number, this lets the store number the article, so the numbers follow
// the order of the calls from 1 up.
bool feed(const std::string &group, const std::string &id, const std::string &subject) {
  zn_item_test::outcome o = zn_item_test::feed(
      "Path: fixture.test!not-for-mail\r\nFrom: Fix <fix@fix.test>\r\nNewsgroups: " + group + "\r\nSubject: " + subject +
      "\r\nDate: Tue, 13 Dec 2005 10:20:30 +0000\r\nMessage-ID: " + id + "\r\n\r\nBody of " + id + ".\r\n");
  return !o.failed;
}

// fix.wide holds the subjects "Wide <first>" to "Wide 600"; fix.parts one complete series of
// three and one part of a series of four.
bool fill(int first_wide) {
  // Once a step fails, ok stays false and the && skips the remaining feeds, so a failed fill ends
  // quickly and is reported by the return value.
  bool ok = true;
  for (const char *g : {"fix.wide", "fix.parts"}) {
    int gid = -1;
    ok = ok && group_create(g, 0, &gid, g) == 1 && group_set_range(gid, 1, 0);
  }
  // Number and subject differ when first_wide is not 1: with 6, "Wide 6" gets number 1 and "Wide
  // 600" gets number 595. With 1 they agree, up to 600.
  for (int i = first_wide; i <= 600; i++) ok = ok && feed("fix.wide", "<wide" + num(i) + "@fix.test>", "Wide " + num(i));
  const char *parts[] = {"Pictures (1/3)", "Pictures (2/3)", "Pictures (3/3)", "Music (1/4)"};
  for (int i = 0; i < 4; i++) ok = ok && feed("fix.parts", "<part" + num(i) + "@fix.test>", parts[i]);
  return ok;
}

class TarnilRead : public tarnil_test::Suite {
 protected:
  // The server under test lacks "Wide 1" to "Wide 5", so fix.wide runs from 1 to 595. The windows
  // and totals expected in the tests below all come from that 595.
  static void SetUpTestSuite() { start([] { return fill(6); }); }
  static void TearDownTestSuite() { finish(); }
};

// Replays run with every group readable for their own command only.
TEST_F(TarnilRead, ReplaysShowTheNntpRepliesThemselves) {
  Client c;
  ASSERT_TRUE(tarnil_test::open(c, home_->port));
  c.send(line("showhead fix.secret 10"));
  // The replayed HEAD ends with a dot of its own and the control command adds another, so waiting
  // for a single dot would leave part of the reply unread.
  std::string got = c.until("\r\n.\r\n.\r\n");
  EXPECT_EQ(0u, got.rfind("211 1 10 10 fix.secret selected (items,min,max)\r\n221 10 <secret@fix.test>", 0)) << got;
  EXPECT_TRUE(has(got, "Subject: Not for this reader\r\n")) << got;
  // Has to go over the same connection as the replay, as it checks that this session has not kept
  // the right to read the group.
  c.send("GROUP fix.secret\r\n");
  std::string after = c.until("\r\n");
  EXPECT_NE("211", after.substr(0, 3)) << after;

  got = exchange(line("showbody fix.read 10"));
  EXPECT_TRUE(has(got, "222 10 <one@fix.test> article retrieved - body follows\r\nHello from the first article.\r\n")) << got;
  got = exchange(line("showarticle fix.read 12"));
  EXPECT_TRUE(has(got, "220 12 <three@fix.test>")) << got;
  got = exchange(line("showgroup fix.read"));
  EXPECT_EQ(0u, got.rfind("211 3 10 12 fix.read selected (items,min,max)\r\n221 ", 0)) << got;
  EXPECT_TRUE(has(got, "10 First fixture article\r\n")) << got;
  EXPECT_TRUE(has(got, ".\r\nElapsed time ")) << got;
  got = exchange(line("xover_test fix.read"));
  EXPECT_TRUE(has(got, "224 ")) << got;
  got = exchange(line("search fix.read subject fixture"));
  EXPECT_TRUE(has(got, "221 ") && has(got, "10 First fixture article\r\n.\r\n.\r\n")) << got;
}

TEST_F(TarnilRead, TestgroupTimesEachPhaseAndKeepsBodiesOffTheConnection) {
  std::string got = exchange(line("testgroup fix.read"));
  EXPECT_EQ(0u, got.rfind(" test_group: (fix.read) min=10 max=12 nitems=3 \r\n test_group: From upstream (0 0.000000)\r\n"
                          " Listgroup:\t",
                          0))
      << got;
  EXPECT_TRUE(has(got, " msec, 3 items, ")) << got;
  EXPECT_TRUE(has(got, "upto 12/12\r\n Header:\t")) << got;
  EXPECT_TRUE(has(got, "k/sec 0 missing\r\n First item: 10, Dated: Tue, 13 Dec 2005 10:20:30 +0000\r\n"
                       " Last item: 12, Dated: Tue, 13 Dec 2005 10:20:30 +0000\r\n Body:\t\t"))
      << got;
  EXPECT_TRUE(has(got, "k/sec 0 headers only, 0 gaps\r\n.\r\n")) << got;
  // The body text may appear only in "body.log"; the reply carries just the timings, and the log
  // is checked next.
  EXPECT_FALSE(has(got, "Hello from the first article")) << got;
  std::string body_log = zn_test::read_file(home_->file("body.log"));
  EXPECT_TRUE(has(body_log, "Hello from the first article.\r\n")) << body_log;

  got = exchange(line("testgroup fix.empty"));
  EXPECT_TRUE(has(got, "msec, 0 items, 0.00 items/second")) << got;
  EXPECT_TRUE(has(got, " Xover took:\t")) << got;
  // Even with no articles to read, none of these phases may report a time of 0msec.
  for (const char *zero : {"Xover took:\t0msec", "Header:\t0msec", "Body:\t\t0msec"}) EXPECT_FALSE(has(got, zero)) << got;
  EXPECT_TRUE(has(exchange(line("testgroup fix.read 15")), "Upto 9 call next\nUpto 10\n"));
  EXPECT_EQ(" Sorry no such group (no.such)\r\n.\r\n", exchange(line("testgroup no.such")));
  // 20 is the timeout and 10 the number of articles to go back from the high mark: 595 - 10 = 585.
  // nitems still gives the size of the whole group, not of the subset.
  got = exchange(line("testgroup fix.wide 20 10"));
  EXPECT_TRUE(has(got, " test_group: Subset (fix.wide) min=585 max=595 nitems=595 \r\n")) << got;
}

TEST_F(TarnilRead, TestbodiesReadsTheWindowIntoTheBodyLog) {
  // The last argument counts back from the high mark and the one before it sets the length: 595 -
  // 300 = 295, and 295 + 100 = 395. Both ends are read, which makes 101 bodies.
  std::string got = exchange(line("testbodies fix.wide 20 100 300"));
  EXPECT_EQ(0u, got.rfind("Syntax: testbodies group.name  timeout  lastn start\r\n test_group: (fix.wide) min=1 max=595 "
                          "nitems=595 \r\n test_group: Subset (fix.wide) min=295 max=395 nitems=595 \r\n Body:\t\t",
                          0))
      << got;
  EXPECT_TRUE(has(got, "k/sec 0 headers only, 0 gaps\r\n.\r\n")) << got;
  std::string body_log = zn_test::read_file(home_->file("body.log"));
  // The log must begin with this run's GROUP reply, so bodies that an earlier test wrote to the
  // same file may not stand in front of it.
  EXPECT_EQ(0u, body_log.rfind("211 595 1 595 fix.wide selected (items,min,max)\r\ngroup fix.wide\r\n222 295 ", 0)) << body_log.substr(0, 200);
  EXPECT_TRUE(has(body_log, "222 395 ")) << body_log.size();
  EXPECT_FALSE(has(body_log, "222 396 "));
}

TEST_F(TarnilRead, OverviewReadsAndHeadChecks) {
  // Going back 100 from 12 would pass the start of the group, so the read begins at the low mark,
  // 10, and finds three records.
  EXPECT_EQ(" Read 3 xover records from 10, 0k 0k/sec\n.\r\n", exchange(line("test_xover fix.read 100")));
  std::string got = exchange(line("test_xover fix.wide 10"));
  // 595 - 10 = 585, and since both ends are included the read gives 11 records, not 10.
  EXPECT_EQ(0u, got.rfind(" Read 11 xover records from 585, ", 0)) << got;
  EXPECT_EQ("groups (fix.read), Timeout 20 seconds, maxitems 0\r\n test_group: (fix.read) min=10 max=12 nitems=3 \r\n"
            " Tested 3 header/xover matches\n.\r\n",
            exchange(line("test_xovermatch fix.read 20")));
}

TEST_F(TarnilRead, MissingComparesSubjectsWithASecondServer) {
  ReadHome remote;
  // The second server is filled from "Wide 1", so it has exactly five subjects that the first one
  // lacks. This must be set before fill() runs.
  remote.more_fill = [] { return fill(1); };
  ASSERT_TRUE(remote.fill());
  ASSERT_TRUE(remote.start()) << remote.output();
  std::string host = "127.0.0.1:" + num(remote.port);
  std::string got = exchange(line("missing " + host + " fix.wide"));
  // The remote greeting is matched only as far as "20", which fits both 200 and 201, the codes for
  // posting allowed and not allowed.
  EXPECT_EQ(0u, got.rfind(" Got local sample 595 items ok, now getting remote sample\r\nRmt: 20", 0)) << got;
  EXPECT_TRUE(has(got, "Rmt: 211 600 1 600 fix.wide selected (items,min,max)\r\nRmt: 221 ")) << got;
  EXPECT_TRUE(has(got, "Rmt: 100 Wide 100\r\nRmt: .\r\n Got remote sample 100 items ok\r\n Missing: Wide 1\r\n")) << got;
  // The remote sample is its first 100 articles, "Wide 1" to "Wide 100". Subjects 1 to 5 are not
  // found locally, so 5 of 100 gives 5.00%.
  EXPECT_TRUE(has(got, " Missing: Wide 5\r\n Missing items 5/100 5.00%\r\n.\r\n")) << got;
  // A login the remote server refuses, and then its group: the command ends after that reply.
  got = exchange(line("missing " + host + " fix.wide reader s3cretpw"));
  EXPECT_TRUE(has(got, "Rmt: 381 ")) << got;
  EXPECT_TRUE(has(got, "\r\nRmt: 480 authentication required to read (fix.wide) \r\n.\r\n")) << got;
  // A group this server lacks ends it before any connection.
  got = exchange(line("missing " + host + " fix.parts.none"));
  EXPECT_EQ(" Sorry no such group (fix.parts.none)\r\n.\r\n", got);
  // With the second server stopped the connection fails, but only after the local sample of three
  // has been taken and reported.
  ASSERT_TRUE(remote.stop());
  got = exchange(line("missing " + host + " fix.read"));
  EXPECT_EQ(0u, got.rfind(" Got local sample 3 items ok, now getting remote sample\r\nRmt: Open failed (" + host + ") ", 0))
      << got;
  // The password never reaches the log.
  ASSERT_TRUE(zn_test::wait_until([&] { return has(home_->log(), "TARNIL ****** missing " + host + " fix.wide reader ******"); },
                                  std::chrono::seconds(30)))
      << home_->log();
  // Looked at only after the wait above has seen the masked line in the log; before that, a
  // missing password would prove nothing.
  EXPECT_FALSE(has(home_->log(), "s3cretpw"));
}

TEST_F(TarnilRead, PartTestCountsTheSeriesOfAGroup) {
  // The three "Pictures" parts form the one complete series. "Music (1/4)" has one part of four
  // and is counted as ignored, so it does not lower the 100.0%.
  EXPECT_EQ(" Analyzing (fix.parts) from 1 to 4 \r\n 1 multi part messages, 1 complete 100.0%, ignored 1, avg range 1\r\n\r\n"
            " Oldest message dated Tue, 13 Dec 2005 10:20:30 +0000\r\n.\r\n",
            exchange(line("part_test fix.parts")));
  // None of the subjects in fix.read carries a part counter, yet the date of the oldest message is
  // still given.
  EXPECT_EQ(" Analyzing (fix.read) from 10 to 12 \r\n No multi part messages found\r\n Oldest message dated Tue, 13 Dec 2005 "
            "10:20:30 +0000\r\n.\r\n",
            exchange(line("parts_test fix.read")));
  EXPECT_EQ(" Sorry no such group (no.such)\r\n.\r\n", exchange(line("part_test no.such")));
}

// Walks on two control sessions at once keep their own state.
TEST_F(TarnilRead, TwoSessionsRunWalksAtOnce) {
  // Each thread fills only its own array, and the arrays are read after the joins, so they need no
  // lock.
  std::string dup[2], timed[2];
  std::thread a([&] {
    for (std::string &d : dup) d = exchange(line("hist_dup fix.wide"));
  });
  std::thread b([&] {
    for (std::string &t : timed) t = exchange(line("testgroup fix.wide"));
  });
  // Adds a third walk beside the other two; its reply is not checked.
  std::thread c([&] { exchange(line("part_test fix.parts")); });
  a.join();
  b.join();
  c.join();
  // The totals must be those of an undisturbed walk: 595 articles from 1 to 595. State shared
  // between the sessions could shift the start or the counts.
  for (const std::string &d : dup)
    EXPECT_EQ(" Min=1 max=595 nlast=1000\n Starting at 1\n Done 595, Dup 0\n.\r\n", d);
  for (const std::string &t : timed) EXPECT_TRUE(has(t, "k/sec 0 headers only, 0 gaps\r\n.\r\n")) << t;
}

}  // namespace
