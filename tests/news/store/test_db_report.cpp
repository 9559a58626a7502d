// The store's listings on a control connection over a socket pair, empty and filled; the pile
// and disk rows of the status page; the sorting entry points that change nothing.
#include <gtest/gtest.h>
#include <stdio.h>

#include <regex>
#include <string>

#include "news/store/db.h"
#include "news/store/group.h"
#include "tests/news/store_tools_util.h"

namespace {

using zn_tools_test::Capture;
using zn_tools_test::count_of;

// Every test starts with two piles, number 0 for all groups and number 1 for alt.*, and reads a
// report back as plain text through listing().
class Report : public zn_tools_test::ToolsFixture {
 protected:
  void SetUp() override {
    ToolsFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(up("\tg_pile groups=\"*\" use=50\n\tg_pile groups=\"alt.*\" days=3\n"));
  }
  // A template, so that plain db_show functions and lambdas binding a slot number both fit. The
  // capture is new on each call, so one listing cannot mix with the next, and the report must
  // return 1 even when it prints nothing.
  template <typename Fn>
  std::string listing(Fn fn) {
    Capture c;
    EXPECT_EQ(1, fn(c.ch));
    return c.text();
  }
};

TEST_F(Report, EmptyStoreListsOnlyTheDiskTotals) {
  std::string out = listing(db_show_buckets);
  std::string want;
  // Ten rows are expected although the fixture has a single disk.
  for (int d = 0; d < 10; d++) want += "Disk[" + std::to_string(d) + "] size  0.000000 MB \r\n";
  EXPECT_EQ(want, out);
  EXPECT_EQ("", listing(db_show_handles));
  EXPECT_EQ("", listing(db_show_readers));
  out = listing(db_show_hash);
  EXPECT_EQ(200, count_of(out, " size  0.000000 MB \r\n"));
  EXPECT_EQ(0u, out.find("Hash 0 size  0.000000 MB \r\nHash 1 size ")) << out;
  EXPECT_EQ("", listing([](tcp_channel *ch) { return db_show_idx(ch, 5); })) << "no .idx file";
  // A slot number far past the table still has to return 1, which listing() checks, and print
  // nothing.
  EXPECT_EQ("", listing([](tcp_channel *ch) { return db_show_idx(ch, 1 << 30); })) << "outside the table";
}

TEST_F(Report, FilledStoreListsBucketsHandlesReadersAndRecords) {
  ItemLoc body = put(0, 0, 3000);
  ItemLoc head = put(1, 1, 2000);
  std::string out = listing(db_show_buckets);
  std::regex body_line("\\[" + std::to_string(body.slot) +
                       "\\] id=\\d+ age=0  cur  disk=0 isbody locked  nrdr=0 sz=3k/\\d+k nitems=1 pile=0 sort=0k \r\n");
  std::regex head_line("\\[" + std::to_string(head.slot) +
                       "\\] id=\\d+ age=0  cur  disk=0 ishdr locked  nrdr=0 sz=2k/\\d+k nitems=1 pile=1 sort=0k \r\n");
  EXPECT_TRUE(std::regex_search(out, body_line)) << out;
  EXPECT_TRUE(std::regex_search(out, head_line)) << out;
  // Each item adds 19 bytes to its bucket beyond its own length: 3000 + 19 and 2000 + 19 make 5038
  // bytes, printed as 0.005038 MB.
  EXPECT_NE(std::string::npos, out.find("Disk[0] size  0.005038 MB \r\n")) << out;

  out = listing(db_show_hash);
  // The row is the slot number modulo 200, so slot 205 would count under Hash 5.
  EXPECT_NE(std::string::npos, out.find("Hash " + std::to_string(body.slot % 200) + " size  0.00")) << out;

  out = listing(db_show_handles);
  EXPECT_TRUE(std::regex_search(out, std::regex("Pile \\[0\\] Handle \\[" + std::to_string(body.slot) +
                                                "\\] 0x[0-9a-f]+ 0 Idle\n")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("Pile \\[1\\] Handle \\[" + std::to_string(head.slot) + "\\] ")))
      << out;

  char err[DB_TEXT_SIZE];
  ReadHandle *r = db_read_open(body.slot, body.offset, body.length, DB_PART_BODY, err);
  ASSERT_NE(nullptr, r) << err;
  // Released, the reader is still expected in the listing that follows.
  db_read_release(r);
  out = listing(db_show_readers);
  EXPECT_TRUE(std::regex_match(out, std::regex("bkt=" + std::to_string(body.slot) +
                                               " at=0 start=0 isbody=1 fileno=\\d+\r\n")))
      << out;
  db_read_close_all();
  EXPECT_EQ(1, db_sort_bucket(body.slot));
  EXPECT_EQ(1, db_sort_all());
  EXPECT_FALSE(slot(body.slot).current) << "its handle was closed";
  EXPECT_EQ(3000 + 19, slot(body.slot).size) << "no bucket is changed";
}

TEST_F(Report, BucketRecordsByGroupName) {
  int gid = -1;
  ASSERT_EQ(1, group_create("rep.one", 0, &gid, "t"));
  zn_item_test::outcome o =
      zn_item_test::feed("From: a@b\r\nNewsgroups: rep.one\r\nMessage-ID: <r1@x>\r\nSubject: s\r\n\r\nbody\r\n");
  ASSERT_FALSE(o.failed) << o.error;
  std::string out = listing([&](tcp_channel *ch) { return db_show_idx(ch, o.head.slot); });
  // One line for the article's single group, with offset and length of its header part; the
  // listing must equal it exactly.
  EXPECT_EQ("rep.one:" + std::to_string(o.groups.number[0]) + " pnt=" + std::to_string(o.head.offset) +
                " len=" + std::to_string(o.head.length) + "\n",
            out);
}

TEST_F(Report, PileRowsAndDiskRows) {
  char text[DB_TEXT_SIZE];
  put(0, 0, 1000);
  ASSERT_EQ(1, db_pile_report(0, text));
  EXPECT_STREQ("NBkts Today UsedMB  Percent TotalMB Age Groups", text);
  // Row 0 is the heading, so pile n stands in row n + 1 and row 3 returns 0. The 50.0% comes from
  // use=50 of pile 0; pile 1 has no use value and prints (Nolimit), while its days=3 shows as 0/3.
  ASSERT_EQ(1, db_pile_report(1, text));
  EXPECT_STREQ("  1       1k       0mb 0.0%/50.0%     10Mb   0/0    *", text);
  ASSERT_EQ(1, db_pile_report(2, text));
  EXPECT_STREQ("  0       0k       0mb (Nolimit)     10Mb   0/3    alt.*", text);
  EXPECT_EQ(0, db_pile_report(3, text));
  ASSERT_EQ(1, db_disk_report(0, text));
  std::string row = text;
  // Disk rows have no heading: row 0 is already the first disk and row 1 returns 0. The figures in
  // brackets and after the path are matched as digits only.
  EXPECT_TRUE(std::regex_match(row, std::regex("\\[0\\] used      0mb, free     10mb \\(\\d+mb\\) tot     10mb " + spool() +
                                               " +\\d+mb <-- Next")))
      << row;
  EXPECT_EQ(0, db_disk_report(1, text));
}

}  // namespace
