// The spool check on fixture folders, one per branch: sizes taken from the files, a lost bucket
// adopted (of pile 0 too, without pile lines), files in the wrong hash folder, on two disks, of
// a pile that has gone, of the wrong kind, "_before" and stray ".log" files, an .idx without
// items; the "checkbuckets" listing; and the scan at an unclean start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>

#include "news/server/news_idle.h"
#include "news/store/db.h"
#include "tests/news/store_tools_util.h"

namespace {

using zn_test::file_exists;
using zn_tools_test::Capture;

class Scan : public zn_tools_test::ToolsFixture {
 protected:
  void SetUp() override {
    ToolsFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(up(piles_));
  }
  // A file of n bytes in a hash folder of a disk, with the given modification time.
  std::string plant(const std::string &root, int hash, const std::string &name, int n, time_t when = 0) {
    std::string folder = root + "/" + std::to_string(hash);
    mkdir(root.c_str(), 0700);
    mkdir(folder.c_str(), 0700);
    std::string path = folder + "/" + name;
    EXPECT_TRUE(zn_test::write_file(path, std::string((size_t)n, 'p')));
    if (when) {
      utimbuf t{when, when};
      utime(path.c_str(), &t);
    }
    return path;
  }
  // A closed bucket of the pile with one item; its slot.
  int bucket(int pile = 0, int header = 0) {
    ItemLoc at = put(pile, header, 500);
    db_close_all(1, -1);
    return at.slot;
  }
  std::string piles_ = "\tg_pile groups=\"*\"\n\tg_pile groups=\"alt.*\"\n";
};

TEST_F(Scan, SizesAreTakenFromTheFiles) {
  int s = bucket();
  ASSERT_TRUE(zn_test::write_file(itm(s), zn_test::read_file(itm(s)) + std::string(700, 'z')));
  int gone = bucket(1);
  ASSERT_EQ(0, unlink(itm(gone).c_str()));
  ASSERT_EQ(1, db_scan_spools());
  EXPECT_EQ((int)zn_test::read_file(itm(s)).size(), slot(s).size);
  EXPECT_EQ(slot(s).size, slot(s).reserved_size);
  Bucket g = slot(gone);
  EXPECT_FALSE(g.in_use);
  EXPECT_EQ(0, g.size);
  std::string b = bkt_log();
  EXPECT_NE(std::string::npos, b.find("Fixing bucket size, rebuild known bkt=" + std::to_string(s) + " was ")) << b;
  EXPECT_NE(std::string::npos, b.find("Setting bucket size to zero, rebuild known bkt=" + std::to_string(gone))) << b;
  // Journaled: the next start reads the corrected slots.
  db_forget();
  ASSERT_EQ(1, db_init());
  EXPECT_EQ((int)zn_test::read_file(itm(s)).size(), slot(s).size);
  EXPECT_FALSE(slot(gone).in_use);
}

// The scan pauses intake while it runs and lifts its pause at the end, not a minute later.
TEST_F(Scan, PauseLastsOnlyWhileTheScanRuns) {
  char text[NEWS_TEXT_SIZE];
  ASSERT_EQ(1, db_scan_spools());
  EXPECT_EQ(0, news_paused(text)) << text;
}

TEST_F(Scan, LostHeaderBucketIsAdoptedWithTheFilesLengthAndTime) {
  ASSERT_FALSE(slot(40).in_use);
  plant(spool(), 40, "db_40_1_hdr.itm", 1234, 1500000000);
  ASSERT_EQ(1, db_scan_spools());
  Bucket b = slot(40);
  EXPECT_TRUE(b.in_use);
  EXPECT_TRUE(b.header);
  EXPECT_EQ(1, b.pile);
  EXPECT_EQ(0, b.disk);
  EXPECT_EQ(1234, b.size);
  EXPECT_EQ(1234, b.reserved_size);
  EXPECT_EQ(1500000000, b.created);
  EXPECT_NE(std::string::npos, log().find("db: LOST BUCKET ?? bkt=40 disk 0, hash 40 name db_40_1_hdr.itm, pile 1 sz=1234"))
      << log();
  EXPECT_EQ(itm(40), spool() + "/40/db_40_1_hdr.itm");
}

// Without pile lines every article goes to pile 0: a bucket of it that lost its slot is
// adopted like any other, not deleted as of a pile that has gone.
TEST_F(Scan, LostBucketOfPileZeroIsAdoptedWithoutPileLines) {
  ASSERT_NO_FATAL_FAILURE(up(""));
  ASSERT_EQ(0, db_pile_count());
  std::string path = plant(spool(), 41, "db_41_0.itm", 900, 1500000000);
  plant(spool(), 42, "db_42_0_hdr.itm", 300, 1500000000);
  ASSERT_EQ(1, db_scan_spools());
  EXPECT_TRUE(file_exists(path));
  for (int s : {41, 42}) {
    Bucket b = slot(s);
    EXPECT_TRUE(b.in_use) << s;
    EXPECT_EQ(0, b.pile) << s;
    EXPECT_EQ(s == 42 ? 1 : 0, b.header) << s;
    EXPECT_EQ(s == 42 ? 300 : 900, b.size) << s;
    EXPECT_TRUE(file_exists(itm(s))) << s;
  }
  EXPECT_EQ(std::string::npos, bkt_log().find("Pile has gone")) << bkt_log();
}

TEST_F(Scan, FileInTheWrongHashFolderIsDeleted) {
  std::string path = plant(spool(), 18, "db_17_0.itm", 100);
  ASSERT_EQ(1, db_scan_spools());
  EXPECT_FALSE(file_exists(path));
  EXPECT_FALSE(slot(17).in_use);
  EXPECT_NE(std::string::npos, log().find("Removing bucket in wrong directory (" + path + ")")) << log();
}

TEST_F(Scan, FileOfAPileThatHasGoneIsDeleted) {
  std::string path = plant(spool(), 21, "db_21_7.itm", 100);
  ASSERT_EQ(1, db_scan_spools());
  EXPECT_FALSE(file_exists(path));
  EXPECT_FALSE(slot(21).in_use);
  EXPECT_NE(std::string::npos, bkt_log().find("db: aa Pile has gone bkt=21")) << bkt_log();
}

TEST_F(Scan, BeforeFilesAndStrayLogsGo) {
  int used = bucket();
  std::string before = plant(spool(), 5, "db_5_0_before.itm", 10);
  std::string before_idx = plant(spool(), 5, "db_5_0_before.idx", 10);
  std::string stray = plant(spool(), 7, "db_7_0.log", 10);
  std::string kept = plant(spool(), used % 200, "db_" + std::to_string(used) + "_0.log", 10);
  ASSERT_EQ(1, db_scan_spools());
  EXPECT_FALSE(file_exists(before));
  EXPECT_FALSE(file_exists(before_idx));
  EXPECT_FALSE(file_exists(stray));
  EXPECT_TRUE(file_exists(kept)) << "its slot is in use";
  EXPECT_FALSE(slot(5).in_use);
  EXPECT_TRUE(slot(used).in_use);
}

TEST_F(Scan, IndexFileWithoutItemsIsDeletedAndItsSlotExpired) {
  std::string lost = plant(spool(), 9, "db_9_0.idx", 56);
  ASSERT_EQ(1, db_scan_spools());
  EXPECT_FALSE(file_exists(lost));
  EXPECT_TRUE(slot(9).expired);
  EXPECT_NE(std::string::npos, bkt_log().find("Removing lost index file (" + lost + ") bkt=9")) << bkt_log();
  // An index beside a bucket with items is kept.
  int s = bucket();
  std::string own = idx(s);
  ASSERT_TRUE(zn_test::write_file(own, std::string(28, '\0')));
  ASSERT_EQ(1, db_scan_spools());
  EXPECT_TRUE(file_exists(own));
  EXPECT_FALSE(slot(s).expired);
}

TEST_F(Scan, BucketOfTheWrongKindGivesWayToTheFileOnDisk) {
  int s = bucket(0, 0);
  std::string body = itm(s);
  std::string hdr = plant(spool(), s % 200, "db_" + std::to_string(s) + "_0_hdr.itm", 300);
  ASSERT_EQ(1, db_scan_spools());
  EXPECT_FALSE(file_exists(body)) << "the slot's own file goes";
  EXPECT_TRUE(slot(s).header);
  EXPECT_NE(std::string::npos, bkt_log().find("bkt=" + std::to_string(s) + " fine_one ishdr wrong so deleting"))
      << bkt_log();
  ASSERT_EQ(1, db_scan_spools());
  EXPECT_TRUE(slot(s).in_use);
  EXPECT_EQ(300, slot(s).size);
  EXPECT_EQ(hdr, itm(s));
}

TEST_F(Scan, SameSlotOnTwoDisksMovesToTheDiskScannedLast) {
  ASSERT_NO_FATAL_FAILURE(up(piles_ + "\tg_spool path=\"" + spool(1) + "\" mb=10\n"));
  int s = bucket();
  ASSERT_EQ(0, slot(s).disk);
  std::string first = itm(s);
  std::string first_idx = idx(s);
  ASSERT_TRUE(zn_test::write_file(first_idx, std::string(28, '\0')));
  std::string copy = plant(spool(1), s % 200, "db_" + std::to_string(s) + "_0.itm", 777);
  ASSERT_EQ(1, db_scan_spools());
  EXPECT_FALSE(file_exists(first));
  EXPECT_FALSE(file_exists(first_idx));
  EXPECT_TRUE(file_exists(copy));
  Bucket b = slot(s);
  EXPECT_EQ(1, b.disk);
  EXPECT_EQ(777, b.size);
  EXPECT_EQ(copy, itm(s));
  EXPECT_NE(std::string::npos, log().find("File exists on both disks, so removing one " + first)) << log();
}

TEST_F(Scan, UncleanStartRunsTheScanBeforeAnyWrite) {
  int s = bucket();
  std::string path = itm(s);
  std::string grown = zn_test::read_file(path) + std::string(100, 'g');
  down();
  ASSERT_TRUE(zn_test::write_file(path, grown));
  plant(spool(), 40, "db_40_0.itm", 99);
  ASSERT_NO_FATAL_FAILURE(up(piles_, 10, true));
  EXPECT_EQ((int)grown.size(), slot(s).size);
  EXPECT_TRUE(slot(40).in_use) << log();
  EXPECT_NE(std::string::npos, log().find("bucket_scanned (")) << log();
  // A new item lands after everything in the file.
  ItemLoc next = put(0, 0, 10);
  if (next.slot == s) {
    EXPECT_GE(next.offset, (int)grown.size());
  }
}

TEST_F(Scan, CheckBucketsListsSlotsAndTheChangesMade) {
  {
    Capture empty;
    ASSERT_EQ(1, db_check_buckets(empty.ch));
    EXPECT_EQ("", empty.text());
  }
  int cur = put(0, 0, 500).slot;  // still current
  db_write_flush();
  db_close_all(1, 1);
  int old = bucket(1);
  ASSERT_NO_FATAL_FAILURE(patch_slots({old}, [](Bucket &b) { b.expired = 1; }));
  std::string old_path = itm(old);
  ASSERT_TRUE(file_exists(old_path));
  Capture c;
  ASSERT_EQ(1, db_check_buckets(c.ch));
  std::string out = c.text();
  EXPECT_NE(std::string::npos, out.find("CHANGE [" + std::to_string(cur) + "] Make bucket not current\r\n")) << out;
  EXPECT_NE(std::string::npos, out.find("[" + std::to_string(cur) + "] id=")) << out;
  EXPECT_NE(std::string::npos, out.find(" disk=0 isbody  nread=0 sz=")) << out;
  EXPECT_NE(std::string::npos, out.find("[" + std::to_string(old) + "] id=")) << out;
  EXPECT_NE(std::string::npos, out.find("Expired isbody ")) << out;
  EXPECT_NE(std::string::npos, out.find("CHANGE Removing expired bucket " + old_path + " size=")) << out;
  EXPECT_FALSE(file_exists(old_path));
  EXPECT_FALSE(slot(cur).current);
}


// The check runs while an item is being written into a bucket: that item and the ones after it
// are stored and read back whole.
TEST_F(Scan, CheckWhileAnItemIsBeingWrittenLeavesTheBucketWritable) {
  ItemLoc first = put(0, 0, 500, 1, 1, 'a');
  char err[DB_TEXT_SIZE] = "";
  group_list g{};
  g.count = 1;
  g.gid[0] = 1;
  g.number[0] = 2;
  BucketHandle *h = db_write_open(0, 0, g, err);
  ASSERT_NE(nullptr, h) << err;
  std::string text(700, 'b');
  ASSERT_EQ(1, db_write_add(h, text.data(), (int)text.size(), err)) << err;
  {
    Capture c;
    ASSERT_EQ(1, db_check_buckets(c.ch));
  }
  ASSERT_EQ(1, db_write_add(h, text.data(), (int)text.size(), err)) << err;
  ASSERT_EQ(1, db_write_end(h, err)) << err;
  ItemLoc mid{};
  db_write_where(h, &mid.slot, &mid.offset, &mid.length);
  db_write_close(h, err);
  ItemLoc next = put(0, 0, 300, 1, 3, 'c');
  ASSERT_GE(next.slot, 0);
  EXPECT_EQ(std::string(500, 'a'), zn_item_test::raw_part(first));
  EXPECT_EQ(std::string(1400, 'b'), zn_item_test::raw_part(mid));
  EXPECT_EQ(std::string(300, 'c'), zn_item_test::raw_part(next));
  ItemLoc last = put(0, 0, 300, 1, 4, 'd');
  EXPECT_EQ(std::string(300, 'd'), zn_item_test::raw_part(last));
  EXPECT_EQ((int)zn_test::read_file(itm(last.slot)).size(), slot(last.slot).size);
}

}  // namespace
