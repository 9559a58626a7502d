// The group article index: records at their byte offsets in real files, the write cache and its
// flushes, cursors over missing files and dead records, expiry, the journal across a SIGKILL, the
// old-format conversion, and adds racing reads from several threads.
#include <gtest/gtest.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "news/news_hooks.h"
#include "news/server/item_plug.h"
#include "news/store/db.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "news/store/index.h"
#include "runtime/coding.h"
#include "tests/news/read_fixture.h"
#include "tests/news/store_test_util.h"
#include "tests/support/zn_small_disk.h"
#include "tests/support/zn_test.h"

namespace {

// Waits until the readers counting in reads made more reads, within 30 s; true when they did.
bool readers_ran(const std::atomic<long> &reads, long more) {
  long until = reads.load() + more;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (reads.load() < until && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  return reads.load() >= until;
}

using zn_test::file_exists;
using zn_test::read_file;
using zn_test::write_file;

// Bucket slots of the crafted table: 1-9 live in pile 0, 10 expired in pile 0, 11 live and 12
// expired in pile 1 (a body cache).
enum { LIVE = 1, LIVE2 = 2, GONE = 10, CACHE_LIVE = 11, CACHE_GONE = 12, SLOTS = 40, GIDS = 1000 };

// Little-endian int32 at off of a byte image.
void put32(std::string &img, size_t off, int32_t v) { coding_put32((unsigned char *)&img[off], (uint32_t)v); }

std::string bucket_table() {
  std::string img((size_t)SLOTS * 80, '\0');
  for (int i = 0; i < SLOTS; i++) {
    put32(img, (size_t)i * 80 + 0, 1);
    put32(img, (size_t)i * 80 + 4, 80);
    put32(img, (size_t)i * 80 + 40, i);
    img[(size_t)i * 80 + 64] = i > 0 ? 1 : 0;  // in use
  }
  for (int s : {CACHE_LIVE, CACHE_GONE}) put32(img, (size_t)s * 80 + 28, 1);  // pile 1
  for (int s : {GONE, CACHE_GONE}) img[(size_t)s * 80 + 69] = 1;               // expired
  return img;
}

IdxRec rec(int gid, int number, int head = LIVE, int body = LIVE2, int body_len = 500, int xpost = 0) {
  return IdxRec{gid, number, head, 100 + number, 50, body, 2000 + number, body_len, xpost};
}

bool same(const IdxRec &a, const IdxRec &b) { return memcmp(&a, &b, sizeof a) == 0; }

int add(const IdxRec &r) { return idx_add_record(&r); }

// Runs work in a child, which then reports and waits; SIGKILL ends it once it has reported.
// work ends the child with _exit when it fails.
template <typename Work>
void run_then_kill(Work work) {
  pid_t pid = -1;
  int fd = -1;
  ASSERT_TRUE(zn_store_test::start_reporter(
      [&](int out) {
        work();
        if (write(out, "done\n", 5) != 5) _exit(9);
        for (;;) pause();
      },
      &pid, &fd));
  std::string got;
  char buf[64];
  while (got.find('\n') == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, (size_t)n);
  }
  std::string rest;
  ASSERT_TRUE(zn_store_test::kill_and_collect(pid, fd, rest));
  ASSERT_EQ("done\n", got);
}

class Index : public zn_store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The index shows and recovers articles through the intake's readers, which the server plugs in.
    item_plug_install();
    configure("\tg_spool path=\"" + dir_.file("spool") + "\" mb=1000\n\tg_pile groups=\"*\"\n"
              "\tg_pile groups=\"cache.*\" bodycache=true\n");
    mkdir(dir_.file("work").c_str(), 0700);
    ASSERT_TRUE(write_file(work("bkt.idx"), bucket_table()));
    ASSERT_EQ(1, group_reinit());
    ASSERT_EQ(1, db_init());
    folder_ = dir_.file("idx");
    ASSERT_EQ(1, idx_init(GIDS, folder_.c_str()));
  }
  void TearDown() override {
    idx_free();
    db_forget();
    group_close_files();
    StoreTest::TearDown();
  }
  std::string file_of(int gid, int number) {
    return folder_ + "/" + std::to_string(gid % 500) + "/" + std::to_string(gid) + "/" +
           std::to_string(number / 5000) + ".idx";
  }
  // The record as it lies in its file; zeros past the end.
  IdxRec on_disk(int gid, int number) {
    IdxRec r{};
    int fd = open(file_of(gid, number).c_str(), O_RDONLY);
    if (fd < 0) return r;
    if (pread(fd, &r, sizeof r, (off_t)(number % 5000) * 36) != (ssize_t)sizeof r) r = IdxRec{};
    close(fd);
    return r;
  }
  void put_disk(const IdxRec &r) {
    ASSERT_EQ(1, idx_add_record(&r));
    ASSERT_EQ(1, idx_flush_group(r.gid));
  }
  int make_group(const std::string &name, int low, int high) {
    int gid = -1;
    EXPECT_EQ(1, group_new(name.c_str(), 0, &gid, ""));
    group_set_range(gid, low, high);
    group_set_count(gid, high - low + 1);
    return gid;
  }
  // One part written to a bucket of pile 0 (head or body); its location.
  ItemLoc store_part(int header, const std::string &text, const group_list &groups) {
    char err[DB_TEXT_SIZE] = "";
    ItemLoc loc{};
    BucketHandle *h = db_write_open(0, header, groups, err);
    EXPECT_NE(nullptr, h) << err;
    if (!h) return loc;
    EXPECT_EQ(1, db_write_add(h, text.data(), (int)text.size(), err)) << err;
    EXPECT_EQ(1, db_write_end(h, err)) << err;
    db_write_where(h, &loc.slot, &loc.offset, &loc.length);
    db_write_close(h, err);
    return loc;
  }
  std::vector<int> walk(int gid, int max = 0) {
    int low = 0, high = 0, count = 0;
    group_range(gid, &low, &high, &count);
    idx_cursor c;
    idx_cursor_init(&c, gid, low - 1);
    std::vector<int> got;
    int n = 0;
    while (idx_next(&c, &n, max, __FILE__, __LINE__)) got.push_back(n);
    idx_cursor_free(&c);
    return got;
  }
  std::string folder_;
};

// ---- Files and the write cache ----

TEST_F(Index, RecordsLieAtTheirByteOffsetsInFilesOf5000) {
  const int numbers[] = {0, 1, 4999, 5000, 12345};
  for (int gid : {7, 507}) {
    for (int n : numbers) {
      ItemLoc head{LIVE, 100 + n, 50}, body{LIVE2, 2000 + n, 500};
      ASSERT_EQ(1, idx_add(gid, n, n == 1, &head, &body));
    }
  }
  EXPECT_EQ(10, idx_queued());
  EXPECT_FALSE(file_exists(file_of(7, 0)));  // written behind
  ASSERT_EQ(1, idx_flush_all());
  EXPECT_EQ(0, idx_queued());
  for (int gid : {7, 507})
    for (int n : numbers) EXPECT_TRUE(same(rec(gid, n, LIVE, LIVE2, 500, n == 1), on_disk(gid, n))) << gid << ":" << n;
  // Slot 4999 is the last of file 0, 5000 the first of file 1; gid 507 sits beside gid 7.
  EXPECT_EQ(5000u * 36, read_file(file_of(7, 0)).size());
  EXPECT_EQ(36u, read_file(file_of(7, 5000)).size());
  EXPECT_EQ(folder_ + "/7/507/2.idx", file_of(507, 12345));
  EXPECT_EQ((2345u + 1) * 36, read_file(file_of(507, 12345)).size());
  IdxRec never{};
  EXPECT_TRUE(same(never, on_disk(7, 2)));
  // A queued record counts in the status line until it is written.
  idx_add_record(&never);
  char text[IDX_TEXT_SIZE];
  EXPECT_STREQ("Index write cache=1, nmblocks=0", idx_stats_text(text));
}

TEST_F(Index, RefusedRecordsAndBadGids) {
  ItemLoc loc{LIVE, 1, 50};
  EXPECT_EQ(0, idx_add(-1, 1, 0, &loc, &loc));
  EXPECT_EQ(0, idx_add(GIDS, 1, 0, &loc, &loc));
  EXPECT_EQ(0, idx_add(3, -1, 0, &loc, &loc));
  EXPECT_EQ(0, idx_queued());
  EXPECT_EQ(1, isbadgid(GIDS));
  EXPECT_EQ(0, isbadgid(GIDS - 1));
  EXPECT_NE(std::string::npos, log().find("isbadgid (1000) max=1000"));
  EXPECT_EQ(0, idx_init(GIDS, ""));
  EXPECT_NE(std::string::npos, log().find("g_index_path not defined"));
}

TEST_F(Index, LaterBodyKeepsTheHeadAlreadyIndexed) {
  put_disk(rec(5, 9, LIVE, 0, 0));  // head only
  IdxRec body{5, 9, 0, 0, 0, LIVE2, 7000, 900, 0};
  put_disk(body);
  IdxRec want{5, 9, LIVE, 109, 50, LIVE2, 7000, 900, 0};
  EXPECT_TRUE(same(want, on_disk(5, 9)));
}

TEST_F(Index, OverLimitFlushStopsAt24980) {
  for (int i = 0; i < 25000; i++) ASSERT_EQ(1, add(rec(1 + i % 100, i / 100 + 1)));
  EXPECT_EQ(25000, idx_queued());
  ASSERT_EQ(1, add(rec(1, 9999)));
  int left = idx_queued();
  EXPECT_LE(left, 24980);
  EXPECT_GT(left, 24980 - 300);  // a few groups, not all of them
}

TEST_F(Index, PeriodicFlushWritesFourGroupsAtATime) {
  for (int gid = 10; gid < 16; gid++) add(rec(gid, 1));
  idx_flush_some();
  int written = 0;
  for (int gid = 10; gid < 16; gid++) written += file_exists(file_of(gid, 1));
  EXPECT_EQ(4, written);
  EXPECT_EQ(2, idx_queued());
  idx_flush_some();
  EXPECT_EQ(0, idx_queued());
  for (int gid = 10; gid < 16; gid++) EXPECT_TRUE(file_exists(file_of(gid, 1)));
}

TEST_F(Index, FailedWriteKeepsItsRecordsForTheNextFlush) {
  // A plain file where the group's folder should be: the write fails.
  std::string parent = folder_ + "/20";
  mkdir(parent.c_str(), 0700);
  ASSERT_TRUE(write_file(parent + "/20", "x"));
  add(rec(20, 3));
  add(rec(20, 4));
  EXPECT_EQ(0, idx_flush_group(20));
  EXPECT_EQ(2, idx_queued());
  EXPECT_NE(std::string::npos, log().find("Cannot write index entry"));
  unlink((parent + "/20").c_str());
  EXPECT_EQ(1, idx_flush_group(20));
  EXPECT_EQ(0, idx_queued());
  EXPECT_TRUE(same(rec(20, 3), on_disk(20, 3)));
  EXPECT_TRUE(same(rec(20, 4), on_disk(20, 4)));
}

// The index folder's disk runs full in the middle of a run of records: the write that meets it
// is short and sets no errno of its own. The cause is said once, however often the flushes try
// again, the group counts its records as unwritten, and they are all written once there is
// room.
TEST_F(Index, RecordsCutByAFullDiskWaitAndAreWrittenWithRoom) {
  zn_test::SmallDisk disk;
  if (!disk.mount_at(folder_, 256)) GTEST_SKIP() << disk.why();
  const int gid = 40;
  for (int n = 0; n < 50; n++) add(rec(gid, n));
  ASSERT_EQ(1, idx_flush_group(gid));
  ASSERT_TRUE(disk.fill());
  // The run crosses into a page the disk has no room for.
  for (int n = 50; n < 300; n++) add(rec(gid, n));
  for (int tries = 0; tries < 5; tries++) {
    errno = EEXIST;
    EXPECT_EQ(0, idx_flush_group(gid));
    idx_flush_some();
  }
  EXPECT_EQ(250, idx_group_unwritten(gid));
  std::string said = log();
  EXPECT_NE(std::string::npos, said.find("Cannot write index entry No space left on device: 250 records of group"))
      << said;
  EXPECT_EQ(std::string::npos, said.find("File exists")) << said;
  size_t first = said.find("Cannot write index entry");
  EXPECT_EQ(std::string::npos, said.find("Cannot write index entry", first + 1)) << "said once: " << said;
  // Reads flush the group first: they find the written records and none of the waiting ones.
  IdxRec r{};
  char err[IDX_TEXT_SIZE];
  EXPECT_EQ(1, idx_get(gid, 49, &r, err)) << err;
  ASSERT_TRUE(disk.give_back(-1));
  EXPECT_EQ(0, idx_group_unwritten(gid));
  for (int n : {0, 49, 50, 113, 114, 299}) EXPECT_TRUE(same(rec(gid, n), on_disk(gid, n))) << n;
  EXPECT_NE(std::string::npos, log().find("that waited are written")) << log();
}

// ---- Reading ----

TEST_F(Index, BlocksStartAtTheNumberAskedAndStopAtTheFileEnd) {
  for (int n : {4500, 4999, 5000}) put_disk(rec(30, n));
  idx_block *b = index_get_mblock(30, 4500, __FILE__, __LINE__);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(4500, b->first);
  EXPECT_EQ(500, b->count);
  EXPECT_TRUE(same(rec(30, 4999), b->recs[499]));
  // The same block serves a number inside it, with one more reference.
  idx_block *again = index_get_mblock(30, 4999, __FILE__, __LINE__);
  EXPECT_EQ(b, again);
  EXPECT_EQ(3, b->refs);
  idx_block_release(again);
  // A queued record is flushed before a block is read, so readers see it.
  add(rec(30, 4600, LIVE2));
  idx_block *c = index_get_mblock(30, 4600, __FILE__, __LINE__);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(LIVE2, c->recs[0].head_bucket);
  // The old block stays usable by its holder after the table replaced it.
  EXPECT_TRUE(same(rec(30, 4999), b->recs[499]));
  idx_block_release(b);
  idx_block_release(c);
  EXPECT_EQ(1, idx_blocks());
  EXPECT_EQ(nullptr, index_get_mblock(30, 10000, __FILE__, __LINE__));
  EXPECT_EQ(nullptr, index_get_mblock(30, 5001, __FILE__, __LINE__));  // past the file's end
  idx_drop_all();
  EXPECT_EQ(0, idx_blocks());
}

TEST_F(Index, GetCopiesLiveRecordsAndRefusesGoneOnes) {
  struct Case {
    IdxRec r;
    int ok;
    const char *error;
    int body_bucket, body_len;
  } cases[] = {
      {rec(40, 1), 1, "", LIVE2, 500},
      {rec(40, 2, GONE), 0, "Bucket expired so failed for 40:2", 0, 0},
      {rec(40, 3, -1, -1), 0, "Bucket expired so failed for 40:3", 0, 0},
      {rec(40, 4, LIVE, GONE), 0, "Body bucket expired so failed for 40:4", 0, 0},
      {rec(40, 5, LIVE, CACHE_GONE), 1, "", -1, 0},
      {rec(40, 6, CACHE_LIVE, -2, 0), 1, "", -1, 0},
      {rec(40, 7, LIVE, -2, 0), 0, "Body bucket expired so failed for 40:7", 0, 0},
      {rec(40, 8, LIVE, 0, 0), 1, "", 0, 0},  // head only
  };
  for (auto &c : cases) put_disk(c.r);
  for (auto &c : cases) {
    IdxRec out{};
    char err[IDX_TEXT_SIZE] = "";
    EXPECT_EQ(c.ok, idx_get(40, c.r.number, &out, err)) << c.r.number;
    idx_release(&out);
    EXPECT_STREQ(c.error, err) << c.r.number;
    if (c.ok) {
      EXPECT_EQ(c.body_bucket, out.body_bucket) << c.r.number;
      EXPECT_EQ(c.body_len, out.body_len) << c.r.number;
      EXPECT_EQ(c.r.head_offset, out.head_offset);
    }
  }
  EXPECT_NE(std::string::npos, log().find("head bucket expired, trying again, 10"));
  IdxRec out;
  char err[IDX_TEXT_SIZE];
  EXPECT_EQ(0, idx_get(40, 70000, &out, err));
  EXPECT_STREQ("No mblock for 40:70000", err);
}

// Single records asked in no order are read from the file one by one: random reads over a
// large group do not load (and copy) a block a read. Two different numbers in a row inside one
// block's range load that block from its boundary, for a reader going through the group. Either
// way each read gets its own record, sees one written after the block or the record was read
// (flushed, or still queued), and a number past the file's end has none.
TEST_F(Index, GetReadsScatteredRecordsAloneAndLoadsTheBlockOfAWalk) {
  const int gid = 41;
  for (int n = 1; n <= 2600; n++) ASSERT_EQ(1, add(rec(gid, n)));
  ASSERT_EQ(1, idx_flush_group(gid));
  auto get = [&](int number, IdxRec *out) {
    char err[IDX_TEXT_SIZE] = "";
    int ok = idx_get(gid, number, out, err);
    idx_release(out);
    return ok;
  };
  IdxRec out{};
  // Scattered: each asked twice in a row (a head, then its body), as an article is read.
  for (int n : {2001, 17, 1500, 2599, 999, 1000, 2001, 3}) {
    for (int twice = 0; twice < 2; twice++) {
      ASSERT_EQ(1, get(n, &out)) << n;
      EXPECT_TRUE(same(rec(gid, n), out)) << n;
    }
    EXPECT_EQ(0, idx_blocks()) << "no block for a scattered read, at " << n;
  }
  // A walk: the second number in a row inside 1000-1999 loads that block, from 1000.
  ASSERT_EQ(1, get(1200, &out));
  ASSERT_EQ(1, get(1201, &out));
  EXPECT_TRUE(same(rec(gid, 1201), out));
  EXPECT_EQ(1, idx_blocks());
  idx_block *b = index_get_mblock(gid, 1000, __FILE__, __LINE__);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(1000, b->first);
  EXPECT_EQ(1000, b->count);
  idx_block_release(b);
  for (int n : {1999, 1000, 1500}) {
    ASSERT_EQ(1, get(n, &out)) << n;
    EXPECT_TRUE(same(rec(gid, n), out)) << n;
  }
  // Written after they were read: inside the block (flushed, and queued), and outside it.
  for (int n : {1300, 2300}) put_disk(rec(gid, n, LIVE2, LIVE, 700));
  ASSERT_EQ(1, add(rec(gid, 1301, LIVE2, LIVE, 701)));
  ASSERT_EQ(1, add(rec(gid, 2301, LIVE2, LIVE, 701)));
  for (int n : {1300, 1301, 2300, 2301}) {
    ASSERT_EQ(1, get(n, &out)) << n;
    EXPECT_EQ(LIVE2, out.head_bucket) << n;
    EXPECT_EQ(n % 2 ? 701 : 700, out.body_len) << n;
  }
  // Past the end of the file, alone and in a walk.
  for (int n : {2700, 2701, 4999}) EXPECT_EQ(0, get(n, &out)) << n;
}

// More blocks held at once than the reads' pool has room for, full ones and short ones: each keeps
// its own records while others are loaded, let go, and loaded again into the room they left.
TEST_F(Index, HeldBlocksKeepTheirRecordsWhileOthersComeAndGo) {
  const int gid = 42, top = 1450, held = 1400;
  for (int n = 1; n <= top; n++) ASSERT_EQ(1, add(rec(gid, n)));
  ASSERT_EQ(1, idx_flush_group(gid));
  // A walk's block starts at the number asked for; asked downwards, every one is a new block.
  std::vector<idx_block *> blocks(held + 1, nullptr);
  auto load = [&](int first) {
    blocks[first] = index_get_mblock(gid, first, __FILE__, __LINE__);
    ASSERT_NE(nullptr, blocks[first]) << first;
  };
  auto check_all = [&](const char *when) {
    for (int first = 1; first <= held; first++) {
      const idx_block *b = blocks[first];
      ASSERT_EQ(first, b->first) << when;
      ASSERT_EQ(std::min((int)IDX_BLOCK_RECS, top + 1 - first), b->count) << when << " " << first;
      for (int i = 0; i < b->count; i++) ASSERT_TRUE(same(rec(gid, first + i), b->recs[i])) << when << " " << first + i;
    }
  };
  for (int first = held; first >= 1; first--) load(first);
  check_all("all loaded");
  for (int first = held; first >= 1; first -= 2) {
    idx_block_release(blocks[first]);
    blocks[first] = nullptr;
  }
  for (int first = held; first >= 1; first -= 2) load(first);
  check_all("half loaded again");
  for (idx_block *b : blocks) idx_block_release(b);
  // And the single records, read from the group's block, are still right.
  for (int n : {1, 999, 1000, 1450}) {
    IdxRec out{};
    char err[IDX_TEXT_SIZE] = "";
    ASSERT_EQ(1, idx_get(gid, n, &out, err)) << err;
    EXPECT_TRUE(same(rec(gid, n), out)) << n;
  }
}

TEST_F(Index, DeleteMarksTheFileAfterFlushingTheGroup) {
  put_disk(rec(41, 5));
  IdxRec out;
  char err[IDX_TEXT_SIZE] = "";
  ASSERT_EQ(1, idx_get(41, 5, &out, err));  // loads the block
  add(rec(41, 6));               // queued only
  ASSERT_EQ(1, idx_delete(41, 6));
  EXPECT_EQ(-1, on_disk(41, 6).head_bucket);
  EXPECT_EQ(-1, on_disk(41, 6).body_bucket);
  EXPECT_EQ(0, idx_queued());
  ASSERT_EQ(1, idx_delete(41, 5));
  EXPECT_EQ(0, idx_get(41, 5, &out, err));  // the loaded block was dropped
  EXPECT_STREQ("Bucket expired so failed for 41:5", err);
  EXPECT_EQ(0, idx_delete(41, 90000));  // no file
}

// A cancel or an admin's delete outlasts a restart: the journal that brings back the records
// queued before the stop must not bring back the one deleted since. The deleting run ends
// cleanly or by SIGKILL.
TEST_F(Index, DeletedRecordStaysDeletedAfterARestart) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "clean stop");
    int gid = killed ? 43 : 42;
    idx_free();
    ASSERT_NO_FATAL_FAILURE(run_then_kill([&] {
      if (!idx_init(GIDS, folder_.c_str())) _exit(2);
      IdxRec kept = rec(gid, 7), gone = rec(gid, 8), queued = rec(gid, 9);
      if (!idx_add_record(&kept) || !idx_add_record(&gone) || !idx_flush_group(gid)) _exit(3);
      if (!idx_add_record(&queued)) _exit(4);
      // One deleted from the file, one still in the write cache.
      if (!idx_delete(gid, 8) || !idx_delete(gid, 9)) _exit(5);
      if (!killed) {
        idx_write_newdata();
        idx_free();
      }
    }));
    ASSERT_EQ(1, idx_init(GIDS, folder_.c_str()));
    EXPECT_TRUE(same(rec(gid, 7), on_disk(gid, 7)));
    for (int number : {8, 9}) {
      EXPECT_EQ(-1, on_disk(gid, number).head_bucket) << number;
      EXPECT_EQ(-1, on_disk(gid, number).body_bucket) << number;
      IdxRec out;
      char err[IDX_TEXT_SIZE] = "";
      EXPECT_EQ(0, idx_get(gid, number, &out, err)) << number;
      idx_release(&out);
    }
  }
}

// Cancels of new articles while expiry walks their group over and over: each walk holds the
// group's file and its queued records back, and a deletion made meanwhile must land after the
// record it deletes, never under it, or the article comes back when the queue is written.
TEST_F(Index, DeletionDuringAFileExpiryIsNotUndone) {
  int gid = make_group("cancel.race", 1, 4000);
  std::vector<IdxRec> old;
  for (int n = 1; n <= 4000; n++) old.push_back(rec(gid, n, GONE));
  ASSERT_EQ(4000, idx_add_many(old.data(), (int)old.size()));
  ASSERT_EQ(1, idx_flush_group(gid));
  std::atomic<bool> stop{false};
  std::thread walker([&] {
    while (!stop.load()) idx_expire_one(gid);
  });
  std::vector<int> cancelled;
  for (int i = 0; i < 300; i++) {
    int n = group_next_number(gid, 0);
    ASSERT_EQ(1, add(rec(gid, n)));
    EXPECT_EQ(1, idx_delete(gid, n)) << n;
    cancelled.push_back(n);
  }
  stop = true;
  walker.join();
  ASSERT_EQ(1, idx_flush_all());
  int undone = 0;
  for (int n : cancelled) {
    IdxRec out;
    char err[IDX_TEXT_SIZE] = "";
    // Dead either way: -1 as the deletion left it, or uncounted by a walk that passed it since.
    if (on_disk(gid, n).head_bucket >= 0 || idx_get(gid, n, &out, err)) undone++;
  }
  EXPECT_EQ(0, undone) << "of " << cancelled.size();
  // Nor does a start bring them back from the journal.
  idx_free();
  ASSERT_EQ(1, idx_init(GIDS, folder_.c_str()));
  for (int n : cancelled) EXPECT_GT(0, on_disk(gid, n).head_bucket) << n;
}

TEST_F(Index, CursorSkipsMissingFilesAndDeadRecordsMovingTheLow) {
  int gid = make_group("cursor.test", 1, 10003);
  put_disk(rec(gid, 1, GONE));
  put_disk(rec(gid, 2, -1, -1));
  put_disk(rec(gid, 3, LIVE, GONE));  // body gone in a plain pile
  put_disk(rec(gid, 4));
  put_disk(rec(gid, 5, GONE));
  put_disk(rec(gid, 6, LIVE, 0, 0));  // head only: live, no body
  put_disk(rec(gid, 7, LIVE, CACHE_GONE));
  // File 1 (5000-9999) is missing.
  put_disk(rec(gid, 10001));
  put_disk(rec(gid, 10003, GONE));
  idx_cursor c;
  idx_cursor_init(&c, gid, 0);
  int n = 0;
  ASSERT_EQ(1, idx_next(&c, &n, 0, __FILE__, __LINE__));
  EXPECT_EQ(4, n);
  EXPECT_EQ(1, c.body);
  int low = 0, high = 0, count = 0;
  group_range(gid, &low, &high, &count);
  EXPECT_EQ(4, low);  // past the three dead first records
  EXPECT_EQ(10000, count);
  ASSERT_EQ(1, idx_next(&c, &n, 0, __FILE__, __LINE__));
  EXPECT_EQ(6, n);
  EXPECT_EQ(0, c.body);
  ASSERT_EQ(1, idx_next(&c, &n, 0, __FILE__, __LINE__));
  EXPECT_EQ(7, n);
  ASSERT_EQ(1, idx_next(&c, &n, 0, __FILE__, __LINE__));
  EXPECT_EQ(10001, n);
  EXPECT_EQ(0, idx_next(&c, &n, 0, __FILE__, __LINE__));
  idx_cursor_free(&c);
  group_range(gid, &low, &high, &count);
  EXPECT_EQ(4, low);  // a dead record after a live one leaves the low alone
  EXPECT_NE(std::string::npos, log().find("idx_next: skip to 10000"));
  // A max stops the walk early; a first file that is missing is jumped over.
  EXPECT_EQ(std::vector<int>({4, 6}), walk(gid, 6));
  int g2 = make_group("cursor.late", 1, 5003);
  put_disk(rec(g2, 5002));
  EXPECT_EQ(std::vector<int>({5002}), walk(g2));
  idx_cursor bad;
  idx_cursor_init(&bad, -1, 0);
  EXPECT_EQ(0, idx_next(&bad, &n, 0, __FILE__, __LINE__));
}

// A number without a record at the low end: the article was dropped after it was numbered (its
// count given back then), or is still being stored (counted, its record not queued yet). A
// reader's walk passes it by, but neither moves the low past it nor takes it off the count.
TEST_F(Index, CursorLeavesTheMarksAtANumberWithoutARecord) {
  struct Case {
    const char *name;
    bool stored_later;  // the record comes after the walk
  } cases[] = {{"hole.dropped", false}, {"hole.inflight", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int gid = make_group(c.name, 10, 14);
    for (int n = 10; n <= 14; n++) put_disk(rec(gid, n, GONE));
    EXPECT_EQ(std::vector<int>(), walk(gid));
    int low = 0, high = 0, count = 0;
    group_range(gid, &low, &high, &count);
    ASSERT_EQ(15, low);
    ASSERT_EQ(0, count);
    int first = group_next_number(gid, 0);
    if (!c.stored_later) group_item_dropped(gid, first, 1);
    std::vector<int> live;
    for (int i = 0; i < 3; i++) live.push_back(group_next_number(gid, 0));
    for (int n : live) {
      put_disk(rec(gid, n));
      group_item_settled(gid, n);
    }
    EXPECT_EQ(live, walk(gid));
    if (c.stored_later) {
      put_disk(rec(gid, first));
      group_item_settled(gid, first);
      live.insert(live.begin(), first);
      EXPECT_EQ(live, walk(gid));
    }
    group_range(gid, &low, &high, &count);
    EXPECT_LE(low, live.front());
    EXPECT_EQ((int)live.size(), count);
  }
}

// A loaded block that ends at the largest number there is: a record written inside it is seen
// by the next walk, which ends there.
TEST_F(Index, RecordWrittenInsideABlockThatEndsAtTheLastNumber) {
  const int top = 2147483647;
  int gid = make_group("top.block", top - 3, top);
  auto at = [gid](int number) { return IdxRec{gid, number, LIVE, 100, 50, LIVE2, 2000, 500, 0}; };
  put_disk(at(top - 3));
  put_disk(at(top));
  idx_block *b = index_get_mblock(gid, top - 3, __FILE__, __LINE__);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(4, b->count);
  idx_block_release(b);
  put_disk(at(top - 1));
  EXPECT_EQ(std::vector<int>({top - 3, top - 1, top}), walk(gid));
}

TEST_F(Index, ShowNamesTheRecordAndItsBlock) {
  int gid = make_group("show.test", 1, 3);
  put_disk(rec(gid, 2, LIVE, CACHE_GONE));
  char text[IDX_SHOW_SIZE];
  ASSERT_EQ(1, idx_show("show.test", 2, text));
  // The record points into a bucket file that was never written: both reads fail.
  EXPECT_EQ("show.test:2, head len=50 bkt=1 pile=0 at=102,  body len=0 bkt=-1expired pile=-1 at=2002, "
            "mblock_start=2, len=1\r\nHead: FAILED, Open isread",
            std::string(text).substr(0, 137));
  EXPECT_NE(nullptr, strstr(text, "\r\nBody: FAILED, Body has not been fetched yet")) << text;
  // A stored article reads back.
  group_list gl{};
  gl.count = 1;
  gl.gid[0] = gid;
  gl.number[0] = 3;
  ItemLoc head = store_part(1, "Message-ID: <show@test>\r\nXref: here show.test:3\r\n", gl);
  ItemLoc body = store_part(0, "Xref: here show.test:3\r\n\r\nhello\r\n", gl);
  ASSERT_EQ(1, idx_add(gid, 3, 0, &head, &body));
  ASSERT_EQ(1, idx_show("show.test", 3, text));
  EXPECT_NE(nullptr, strstr(text, "\r\nHead: ")) << text;
  EXPECT_NE(nullptr, strstr(text, " bytes got ok\r\nBody: ")) << text;
  EXPECT_EQ(std::string(" bytes got ok"), std::string(text).substr(strlen(text) - 13)) << text;
  EXPECT_EQ(0, idx_show("show.test", 900, text));
  EXPECT_EQ("No mblock for " + std::to_string(gid) + ":900", std::string(text));
  IdxRec r = rec(gid, 2, GONE, CACHE_LIVE);
  idx_show_rec(&r);
  EXPECT_NE(std::string::npos,
            log().find("idx: show, head len=50 pnt=102 bkt=10, body expired=0, head expired=1, bodycached=1"));
  EXPECT_EQ(1, idx_noop());
}

// ---- Expiry ----

TEST_F(Index, ExpiryMarksGoneRecordsAndRecomputesTheRange) {
  configure("\tg_spool path=\"" + dir_.file("spool") + "\" mb=1000\n\tg_pile groups=\"*\"\n"
            "\tg_pile groups=\"cache.*\" bodycache=true\n\tg_pull name=up host=127.0.0.1 groups=*\n");
  int gid = make_group("expire.test", 1, 5010);
  // File 0: a dead head, a live record, a gone plain body, a gone cached body, a head-only one.
  put_disk(rec(gid, 3, GONE));
  put_disk(rec(gid, 4));
  put_disk(rec(gid, 5, LIVE, GONE));
  put_disk(rec(gid, 6, CACHE_LIVE, CACHE_GONE));
  put_disk(rec(gid, 7, LIVE, 0, 0));
  put_disk(rec(gid, 5010));
  std::string before9 = read_file(file_of(gid, 0)).substr(8 * 36, 36);
  ASSERT_EQ(1, idx_expire_one(gid));
  // Left out of the count the walk sets, and marked so.
  IdxRec dead{gid, 3, IDX_UNCOUNTED, 103, 0, IDX_UNCOUNTED, 2003, 0, 0};
  EXPECT_TRUE(same(dead, on_disk(gid, 3)));
  EXPECT_TRUE(same(rec(gid, 4), on_disk(gid, 4)));
  EXPECT_EQ(IDX_UNCOUNTED, on_disk(gid, 5).head_bucket);
  IdxRec cached{gid, 6, CACHE_LIVE, 106, 50, -2, 2006, 0, 0};
  EXPECT_TRUE(same(cached, on_disk(gid, 6)));
  EXPECT_EQ(LIVE, on_disk(gid, 7).head_bucket);  // a pull site may still fetch its body
  EXPECT_EQ(before9, read_file(file_of(gid, 0)).substr(8 * 36, 36));  // never written stays zero
  int low = 0, high = 0, count = 0;
  group_range(gid, &low, &high, &count);
  EXPECT_EQ(4, low);
  EXPECT_EQ(5010, high);
  EXPECT_EQ(4, count);
  // Without a pull site, records without a body expire too.
  configure("\tg_spool path=\"" + dir_.file("spool") + "\" mb=1000\n\tg_pile groups=\"*\"\n"
            "\tg_pile groups=\"cache.*\" bodycache=true\n");
  idx_expire_one(gid);
  EXPECT_EQ(IDX_UNCOUNTED, on_disk(gid, 6).head_bucket);
  EXPECT_EQ(IDX_UNCOUNTED, on_disk(gid, 7).head_bucket);
  group_range(gid, &low, &high, &count);
  EXPECT_EQ(4, low);
  EXPECT_EQ(2, count);
}

TEST_F(Index, ExpiryRulesByGapItemsAndRange) {
  struct Case {
    std::string extra;
    std::vector<int> live;  // numbers written live
    int high;
    int low, last, count;
  } cases[] = {
      {"", {10, 11, 12}, 12, 10, 12, 3},
      {"\tg_max_gap 100\n", {10, 11, 300}, 300, 300, 300, 1},  // a large gap restarts the low
      {"\tg_max_items 5\n", {10, 11, 20}, 20, 20, 20, 1},      // too far below the high
      {"\tg_expire_range true\n", {10, 11, 20}, 20, 20, 20, 1},  // below high - 2 x count
      {"", {}, 44, 45, 44, 0},                                 // nothing live
  };
  int k = 0;
  for (auto &c : cases) {
    configure("\tg_spool path=\"" + dir_.file("spool") + "\" mb=1000\n\tg_pile groups=\"*\"\n" + c.extra);
    std::string name = "rules.g" + std::to_string(k++);
    int gid = make_group(name, 1, c.high);
    group_set_count(gid, 3);
    for (int n : c.live) put_disk(rec(gid, n));
    ASSERT_EQ(1, idx_expire_one(gid));
    int low = 0, high = 0, count = 0;
    group_range(gid, &low, &high, &count);
    EXPECT_EQ(c.low, low) << name;
    EXPECT_EQ(c.last, high) << name;
    EXPECT_EQ(c.count, count) << name;
  }
}

// The large-gap rule compares a file's live numbers with those of the files taken before it: a
// group's files are taken in the order of their numbers, whatever order the folder lists them
// in. Three files x, x+1, x+2 that the folder lists as x, x+2, x+1 would show a gap the middle
// file fills.
TEST_F(Index, ExpiryTakesAGroupsFilesInNumberOrder) {
  configure("\tg_spool path=\"" + dir_.file("spool") + "\" mb=1000\n\tg_pile groups=\"*\"\n\tg_max_gap 3000\n");
  const int files = 12;
  int gid = make_group("order.test", 1, files * 5000 - 1);
  for (int f = 0; f < files; f++) put_disk(rec(gid, f * 5000 + 1, GONE));
  std::vector<int> listed;
  std::string folder = file_of(gid, 0).substr(0, file_of(gid, 0).rfind('/'));
  if (DIR *d = opendir(folder.c_str())) {
    while (dirent *e = readdir(d))
      if (strstr(e->d_name, ".idx")) listed.push_back(atoi(e->d_name));
    closedir(d);
  }
  ASSERT_EQ((size_t)files, listed.size());
  auto at = [&](int f) { return std::find(listed.begin(), listed.end(), f) - listed.begin(); };
  int x = 0;
  for (int f = 0; f + 2 < files; f++)
    if (at(f) < at(f + 2) && at(f + 2) < at(f + 1)) x = f;
  std::vector<int> live = {x * 5000 + 4999, (x + 1) * 5000 + 2500, (x + 2) * 5000};
  for (int n : live) put_disk(rec(gid, n));
  ASSERT_EQ(1, idx_expire_one(gid));
  int low = 0, high = 0, count = 0;
  group_range(gid, &low, &high, &count);
  EXPECT_EQ(live[0], low);
  EXPECT_EQ(3, count);
  EXPECT_EQ(std::string::npos, log().find("Large gap in group order.test"));
}

// Two walks of one group at once, as the nightly pass and the control command's walk of a group
// may be: neither may pass a file by because the other is in it, or it sets the group empty.
TEST_F(Index, ConcurrentWalksOfAGroupBothSeeItsArticles) {
  int gid = make_group("walk.twice", 1, 3000);
  std::vector<IdxRec> live;
  for (int n = 1; n <= 3000; n++) live.push_back(rec(gid, n));
  ASSERT_EQ(3000, idx_add_many(live.data(), (int)live.size()));
  ASSERT_EQ(1, idx_flush_group(gid));
  std::atomic<int> wrong{0};
  auto walks = [&] {
    for (int i = 0; i < 40; i++) {
      idx_expire_one(gid);
      int low = 0, high = 0, count = 0;
      group_range(gid, &low, &high, &count);
      if (low != 1 || count != 3000) wrong++;
    }
  };
  std::thread a(walks), b(walks);
  a.join();
  b.join();
  EXPECT_EQ(0, wrong.load());
}

// Numbers given while the walk ran (here 1190 of them, more than it counts in) are in use: a
// lower high-water mark would hand them out a second time.
TEST_F(Index, ExpiryNeverLowersTheHighWaterMark) {
  int gid = make_group("added.test", 1, 1200);
  put_disk(rec(gid, 10));
  ASSERT_EQ(1, idx_expire_one(gid));
  int low = 0, high = 0, count = 0;
  group_range(gid, &low, &high, &count);
  EXPECT_EQ(10, low);
  EXPECT_EQ(1200, high);
  EXPECT_EQ(1201, group_next_number(gid, 0));
}

TEST_F(Index, ExpiryRemovesFilesBelowTheLowAndEmptyFiles) {
  int gid = make_group("files.test", 1, 12000);
  put_disk(rec(gid, 10));
  put_disk(rec(gid, 11000));
  group_set_range(gid, 10500, 11500);
  std::string empty = folder_ + "/" + std::to_string(gid % 500) + "/" + std::to_string(gid) + "/1.idx";
  ASSERT_TRUE(write_file(empty, ""));
  idx_expire_one(gid);
  EXPECT_FALSE(file_exists(file_of(gid, 10)));
  EXPECT_FALSE(file_exists(empty));
  EXPECT_TRUE(file_exists(file_of(gid, 11000)));
  EXPECT_NE(std::string::npos, log().find("Removing expired index file"));
  int low = 0, high = 0, count = 0;
  group_range(gid, &low, &high, &count);
  EXPECT_EQ(11000, low);
  EXPECT_EQ(11500, high);  // added meanwhile: fewer than 1000 above the last found
  EXPECT_EQ(501, count);
}

// Reads keep an index file open between them; a file the expiry removes must not go on being
// read through that descriptor, neither its records nor, once a later write makes the file anew,
// its emptiness.
TEST_F(Index, ReadsAfterAnExpiryRemovedTheirFileGoToTheFolder) {
  auto get = [](int gid, int number, IdxRec *out) {
    char err[IDX_TEXT_SIZE] = "";
    int ok = idx_get(gid, number, out, err);
    idx_release(out);
    return ok;
  };
  IdxRec out{};
  int below = make_group("kept.below", 1, 12000);
  put_disk(rec(below, 10));
  put_disk(rec(below, 11000));
  ASSERT_EQ(1, get(below, 10, &out));
  group_set_range(below, 10500, 11500);
  idx_expire_one(below);
  ASSERT_FALSE(file_exists(file_of(below, 10)));
  EXPECT_EQ(0, get(below, 10, &out)) << "the removed file's record";
  EXPECT_EQ(1, get(below, 11000, &out));

  int empty = make_group("kept.empty", 1, 12000);
  put_disk(rec(empty, 11000));
  std::string path = file_of(empty, 5500);
  ASSERT_TRUE(write_file(path, ""));
  EXPECT_EQ(0, get(empty, 5500, &out));
  idx_expire_one(empty);
  ASSERT_FALSE(file_exists(path));
  put_disk(rec(empty, 5500));
  ASSERT_EQ(1, get(empty, 5500, &out)) << "read from the removed empty file";
  EXPECT_TRUE(same(rec(empty, 5500), out));
}

// Readers over a group's three files while the housekeeping removes the lowest file, deletes
// articles and writes new records: a read gives the record asked for or none, and once a removal
// or a deletion has returned, no read started later gives what it took away.
TEST_F(Index, ReadersRacingExpiryAndDeletionsSeeNothingTakenAway) {
  enum { READERS = 4, TOP = 14999 };
  auto recorded = [](int n) { return n % 7 == 1; };
  auto in_deleted = [](int n) { return n >= 7000 && n < 8000; };
  for (int round = 0; round < 4; round++) {
    int gid = make_group("race.g" + std::to_string(round), 1, TOP);
    for (int n = 1; n <= TOP; n++) {
      if (recorded(n)) {
        ASSERT_EQ(1, add(rec(gid, n)));
      }
    }
    ASSERT_EQ(1, idx_flush_group(gid));
    std::atomic<bool> removed{false}, deleted{false}, stop{false};
    std::atomic<long> reads{0};
    std::atomic<int> wrong{0}, stale{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < READERS; r++) {
      readers.emplace_back([&, r] {
        unsigned seed = 12345u + (unsigned)r * 7919u + (unsigned)round;
        int since_removal = 0;
        while (!stop.load()) {
          seed = seed * 1103515245u + 12345u;
          // Recorded numbers, as readers ask for articles the group lists: in the file the
          // expiry removes until a while after its removal, then over all three.
          bool after_removal = removed.load(), after_deletion = deleted.load();
          if (after_removal) since_removal++;
          int n = 1 + (int)((seed >> 8) % ((since_removal > 200 ? TOP : 4999) / 7)) * 7;
          IdxRec out{};
          char err[IDX_TEXT_SIZE] = "";
          int ok = idx_get(gid, n, &out, err);
          idx_release(&out);
          if (ok && out.head_len != 0) {
            if (!same(rec(gid, n), out)) wrong++;
            if ((after_removal && n < 5000) || (after_deletion && in_deleted(n))) stale++;
          }
          reads++;
        }
      });
    }
    // Each step waits for reads to run beside it, with a deadline rather than a fixed time.
    auto let_readers_run = [&](long more) { return readers_ran(reads, more); };
    EXPECT_TRUE(let_readers_run(2000));
    group_set_range(gid, 5001, TOP);
    idx_expire_one(gid);
    removed = true;
    EXPECT_FALSE(file_exists(file_of(gid, 1)));
    EXPECT_TRUE(let_readers_run(2000));
    for (int n = 7000; n < 8000; n++) {
      if (recorded(n)) {
        ASSERT_EQ(1, idx_delete(gid, n));
      }
    }
    deleted = true;
    EXPECT_TRUE(let_readers_run(2000));
    // New records written in place beside the ones being read.
    for (int n = 10000; n < 10100; n++) {
      if (!recorded(n)) {
        ASSERT_EQ(1, add(rec(gid, n)));
      }
    }
    ASSERT_EQ(1, idx_flush_group(gid));
    EXPECT_TRUE(let_readers_run(2000));
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(0, wrong.load()) << "round " << round;
    EXPECT_EQ(0, stale.load()) << "round " << round;
    IdxRec out{};
    char err[IDX_TEXT_SIZE] = "";
    for (int n : {8, 7008, 10002}) {
      int ok = idx_get(gid, n, &out, err);
      idx_release(&out);
      EXPECT_EQ(n == 10002 ? 1 : 0, ok && out.head_len != 0) << n;
    }
  }
}

// Under a low descriptor limit few index files stay open, so readers over many groups close
// each other's kept descriptors all the time.
class IndexFewDescriptors : public Index {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &was_));
    struct rlimit low = was_;
    if (low.rlim_cur == RLIM_INFINITY || low.rlim_cur > 256) low.rlim_cur = 256;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    Index::SetUp();
  }
  void TearDown() override {
    Index::TearDown();
    setrlimit(RLIMIT_NOFILE, &was_);
  }
  struct rlimit was_ {};
};

// A single record is read from a kept descriptor once the index lock is let go. Readers at
// random numbers of more groups than descriptors are kept, while the housekeeping removes index
// files (and a later write makes one anew with other records), deletes records in place, and a
// group is removed and made again: a read gives a record of the number asked for or none, never
// bytes of another file than the group's own.
TEST_F(IndexFewDescriptors, ReadsOutsideTheLockNeverGiveAnotherFilesRecord) {
  // Each group's numbers lie on both sides of its first two files' border.
  enum { GROUPS = 48, READERS = 4, LOW = 4800, TOP = 5199, ROUNDS = 6 };
  ASSERT_LT(db_read_cache_limit(), GROUPS) << "the descriptors kept must be fewer than the groups";
  // The records a group's numbers may show: as first written, or as written anew after their
  // file was removed.
  auto first = [](int gid, int n) { return rec(gid, n); };
  auto again = [](int gid, int n) { return rec(gid, n, LIVE2, LIVE); };
  std::atomic<int> gids[GROUPS];
  std::vector<std::string> names;
  for (int g = 0; g < GROUPS; g++) {
    names.push_back("fd.race.g" + std::to_string(g));
    int gid = make_group(names.back(), LOW, TOP);
    ASSERT_GE(gid, 0);
    for (int n = LOW; n <= TOP; n++) ASSERT_EQ(1, add(first(gid, n)));
    ASSERT_EQ(1, idx_flush_group(gid));
    gids[g] = gid;
  }
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, found{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < READERS; r++) {
    readers.emplace_back([&, r] {
      unsigned seed = 777u + (unsigned)r * 7919u;
      while (!stop.load()) {
        seed = seed * 1103515245u + 12345u;
        int gid = gids[(seed >> 8) % GROUPS].load();
        seed = seed * 1103515245u + 12345u;
        int n = LOW + (int)((seed >> 8) % (TOP - LOW + 1));
        IdxRec out{};
        char err[IDX_TEXT_SIZE] = "";
        if (idx_get(gid, n, &out, err) && out.head_len != 0) {
          found++;
          IdxRec live = out;
          // idx_get takes a body out of a record whose body bucket is gone; none is here.
          if (!same(first(gid, n), live) && !same(again(gid, n), live)) wrong++;
        }
        idx_release(&out);
        reads++;
      }
    });
  }
  auto let_readers_run = [&](long more) { return readers_ran(reads, more); };
  for (int round = 0; round < ROUNDS; round++) {
    EXPECT_TRUE(let_readers_run(3000));
    // The lower file of a third of the groups removed, then made anew with other records.
    for (int g = round % 3; g < GROUPS; g += 3) {
      int gid = gids[g].load();
      group_set_range(gid, 5001, TOP);
      ASSERT_EQ(1, idx_expire_one(gid));
      EXPECT_FALSE(file_exists(file_of(gid, LOW)));
    }
    EXPECT_TRUE(let_readers_run(3000));
    for (int g = round % 3; g < GROUPS; g += 3) {
      int gid = gids[g].load();
      for (int n = LOW; n < 5000; n++) ASSERT_EQ(1, add(again(gid, n)));
      ASSERT_EQ(1, idx_flush_group(gid));
      group_set_range(gid, LOW, TOP);
    }
    // Records deleted in place beside the reads.
    for (int n = 5000 + round * 20; n < 5020 + round * 20; n++) ASSERT_EQ(1, idx_delete(gids[(round * 7) % GROUPS].load(), n));
    EXPECT_TRUE(let_readers_run(3000));
    // A group removed and made again: it takes a new number with files of its own.
    int g = (round * 5 + 1) % GROUPS;
    char text[GROUP_TEXT_SIZE] = "";
    ASSERT_EQ(1, group_delete(names[(size_t)g].c_str(), text)) << text;
    int gid = make_group(names[(size_t)g], LOW, TOP);
    ASSERT_GE(gid, 0);
    for (int n = LOW; n <= TOP; n++) ASSERT_EQ(1, add(first(gid, n)));
    ASSERT_EQ(1, idx_flush_group(gid));
    gids[g] = gid;
  }
  EXPECT_TRUE(let_readers_run(3000));
  stop = true;
  for (auto &t : readers) t.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_GT(found.load(), reads.load() / 2) << "most reads find their record";
}

TEST_F(Index, ExpireAllWalksEveryGroupAndDropsBlocks) {
  int a = make_group("all.a", 1, 2), b = make_group("all.b", 1, 2);
  put_disk(rec(a, 1, GONE));
  put_disk(rec(a, 2));
  put_disk(rec(b, 1));
  put_disk(rec(b, 2, GONE));
  idx_block *blk = index_get_mblock(a, 1, __FILE__, __LINE__);
  idx_block_release(blk);
  EXPECT_EQ(1, idx_blocks());
  ASSERT_EQ(1, idx_expire_all());
  EXPECT_EQ(0, idx_blocks());
  int low = 0, high = 0, count = 0;
  group_range(a, &low, &high, &count);
  EXPECT_EQ(2, low);
  group_range(b, &low, &high, &count);
  EXPECT_EQ(1, low);
  EXPECT_EQ(2, high);  // a dead last record within 1000 of the high counts as added meanwhile
}

// ---- The journal ----

void report(int fd, const std::string &line) {
  if (write(fd, line.data(), line.size()) != (ssize_t)line.size()) _exit(3);
}

TEST_F(Index, JournalBringsBackEveryAcknowledgedRecordAfterSigkill) {
  idx_free();
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    if (!idx_init(GIDS, folder_.c_str())) _exit(2);
    for (int i = 1;; i++) {
      IdxRec r = rec(1 + i % 7, i);
      if (!idx_add_record(&r)) _exit(4);
      report(fds[1], std::to_string(r.gid) + " " + std::to_string(i) + "\n");
      if (i % 3000 == 0) idx_flush_some();  // cuts the journal now and then
    }
  }
  close(fds[1]);
  std::string seen;
  char buf[4096];
  while (std::count(seen.begin(), seen.end(), '\n') < 60000) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    seen.append(buf, (size_t)n);
  }
  kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFSIGNALED(st));
  while (ssize_t n = read(fds[0], buf, sizeof buf)) {
    if (n < 0) break;
    seen.append(buf, (size_t)n);
  }
  close(fds[0]);
  ASSERT_TRUE(file_exists(work("newdata.idx")));
  ASSERT_EQ(1, idx_init(GIDS, folder_.c_str()));
  EXPECT_EQ(0, idx_queued());  // all of it is in the files before start-up goes on
  EXPECT_FALSE(file_exists(work("newdata.tmp")));
  std::istringstream in(seen);
  int gid = 0, number = 0, checked = 0;
  while (in >> gid >> number) {
    ASSERT_TRUE(same(rec(gid, number), on_disk(gid, number))) << gid << ":" << number;
    checked++;
  }
  EXPECT_GE(checked, 60000);
  EXPECT_NE(std::string::npos, log().find("records from newdata index"));
}

TEST_F(Index, JournalIsCutOnceItsRecordsAreInTheFiles) {
  for (int i = 0; i < 24000; i++) add(rec(1 + i % 300, i / 300 + 1));
  for (int i = 0; i < 1500; i++) add(rec(500, i + 1));
  ASSERT_EQ(25500u * 36, read_file(work("newdata.idx")).size());
  int queued = idx_queued();
  ASSERT_GT(queued, 0);
  idx_flush_some();
  // Cut: what was queued lies in the previous generation until it is written.
  EXPECT_EQ(0u, read_file(work("newdata.idx")).size());
  EXPECT_TRUE(file_exists(work("newdata.tmp")));
  add(rec(600, 1));
  EXPECT_EQ(36u, read_file(work("newdata.idx")).size());
  std::string prev = work("newdata.tmp");
  EXPECT_TRUE(zn_test::wait_until([&] {
    idx_flush_some();
    return !file_exists(prev);
  }));
  idx_flush_some();
  EXPECT_FALSE(file_exists(work("newdata.tmp")));
  EXPECT_EQ(36u, read_file(work("newdata.idx")).size());
  // A restart takes the one record of the new generation.
  idx_free();
  ASSERT_EQ(1, idx_init(GIDS, folder_.c_str()));
  EXPECT_TRUE(same(rec(600, 1), on_disk(600, 1)));
  EXPECT_EQ(0u, read_file(work("newdata.idx")).size());
}

// The write calls of this process so far, from /proc; -1 when unreadable.
long long own_write_calls() {
  std::string io = read_file("/proc/self/io");
  size_t at = io.find("syscw: ");
  return at == std::string::npos ? -1 : atoll(io.c_str() + at + 7);
}

// Links flushing their windows at once queue a group's numbers interleaved, a later record of a
// number among them: the group's file takes them in one write, and the later record wins.
TEST_F(Index, InterleavedNumbersOfSeveralLinksReachTheFileInOneWrite) {
  std::vector<IdxRec> odd, even;
  for (int n = 1; n <= 64; n++) (n % 2 ? odd : even).push_back(rec(5, n));
  IdxRec again = rec(5, 7, LIVE2, LIVE);
  ASSERT_EQ(1, idx_add_journaled(odd.data(), (int)odd.size()));
  ASSERT_EQ(1, idx_add_journaled(even.data(), (int)even.size()));
  ASSERT_EQ(1, idx_add_journaled(&again, 1));
  long long before = own_write_calls();
  if (before < 0) GTEST_SKIP() << "no /proc/self/io here";
  ASSERT_EQ(1, idx_flush_group(5));
  // The run of 64, then the later record of 7 on its own.
  EXPECT_LE(own_write_calls() - before, 2);
  for (int n = 1; n <= 64; n++) EXPECT_TRUE(same(n == 7 ? again : rec(5, n), on_disk(5, n))) << n;
}

TEST_F(Index, LoadTakesBothGenerationsOldestFirstAndSkipsATornTail) {
  idx_free();
  IdxRec older = rec(8, 1, LIVE), newer = rec(8, 1, LIVE2), other = rec(9, 2);
  std::string prev((const char *)&older, 36), cur((const char *)&newer, 36);
  cur.append((const char *)&other, 36);
  cur.append("torn", 4);
  ASSERT_TRUE(write_file(work("newdata.tmp"), prev));
  ASSERT_TRUE(write_file(work("newdata.idx"), cur));
  ASSERT_EQ(1, idx_init(GIDS, folder_.c_str()));
  EXPECT_TRUE(same(newer, on_disk(8, 1)));
  EXPECT_TRUE(same(other, on_disk(9, 2)));
  EXPECT_FALSE(file_exists(work("newdata.tmp")));
  EXPECT_EQ(0u, read_file(work("newdata.idx")).size());
  EXPECT_NE(std::string::npos, log().find("idx: loaded 3 records from newdata index"));
}

TEST_F(Index, WriteNewdataCompletesTheJournalOnce) {
  add(rec(3, 3));
  EXPECT_EQ(1, idx_write_newdata());
  EXPECT_EQ(1, idx_write_newdata());
  EXPECT_EQ(36u, read_file(work("newdata.idx")).size());
  EXPECT_EQ(1, idx_queued());
}

// An article stored and indexed as the intake does it, up to the step given: 1 reserves its id,
// 2 also stores and journals it, 3 also numbers it in the history. claim: the id is reserved
// in memory only, as the intake's duplicate test does, rather than by an unnumbered record.
void intake(const std::string &id, int gid, int steps, int when, bool claim = false) {
  group_list early{};
  early.count = 1;
  early.gid[0] = gid;
  early.number[0] = -1;
  if (!(claim ? hist_claim(id.c_str()) : hist_add_new(id.c_str(), when, &early, 1))) _exit(5);
  if (steps < 2) return;
  int number = group_next_number(gid, 0);
  std::string head = "Message-ID: " + id + "\r\nSubject: in flight\r\nXref: here inflight.test:" +
                     std::to_string(number) + "\r\n";
  char err[DB_TEXT_SIZE] = "";
  BucketHandle *h = db_write_open(0, 1, early, err);
  if (!h || !db_write_add(h, head.data(), (int)head.size(), err) || !db_write_end(h, err)) _exit(6);
  ItemLoc loc{};
  db_write_where(h, &loc.slot, &loc.offset, &loc.length);
  db_write_close(h, err);
  if (!idx_add(gid, number, 0, &loc, &loc)) _exit(7);
  if (steps < 3) return;
  group_list done = early;
  done.number[0] = number;
  if (!hist_add(id.c_str(), when, &done, 1)) _exit(8);
}

TEST_F(Index, InflightArticlesAreNeitherRefusedForEverNorStoredTwice) {
  int gid = make_group("inflight.test", 1, 0);
  idx_free();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!hist_init(50000000, 100000) || !idx_init(GIDS, folder_.c_str())) _exit(2);
    int now = (int)time(nullptr);
    intake("<old@flight>", gid, 1, now - 300);  // an older failure: not this crash's business
    intake("<done@flight>", gid, 3, now);
    intake("<indexed@flight>", gid, 2, now);
    intake("<reserved@flight>", gid, 1, now);
    intake("<claimed@flight>", gid, 2, now, true);  // journaled, its history not yet written
    intake("<unjournaled@flight>", gid, 1, now, true);
    raise(SIGKILL);
    _exit(9);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFSIGNALED(st)) << st;
  std::string journal = read_file(work("newdata.idx"));
  ASSERT_EQ(108u, journal.size());
  std::vector<IdxRec> recs(3);
  memcpy(recs.data(), journal.data(), 108);
  // A new start, as after the crash: the store, the groups and the history load again.
  db_forget();
  ASSERT_EQ(1, db_init());
  ASSERT_EQ(1, group_reinit());
  ASSERT_EQ(1, hist_init(50000000, 100000));
  ASSERT_EQ(1, idx_init(GIDS, folder_.c_str()));  // the journal's records reach the files
  EXPECT_EQ(2, idx_recover_inflight(recs.data(), 3));
  int g = -1, n = -1;
  ASSERT_EQ(1, hist_lookup("<indexed@flight>", &g, &n, 0));
  EXPECT_EQ(gid, g);
  EXPECT_EQ(recs[1].number, n);
  ASSERT_EQ(1, hist_lookup("<done@flight>", &g, &n, 0));
  EXPECT_EQ(recs[0].number, n);
  ASSERT_EQ(1, hist_lookup("<claimed@flight>", &g, &n, 0));
  EXPECT_EQ(recs[2].number, n);
  EXPECT_EQ(0, hist_have("<reserved@flight>"));
  EXPECT_EQ(0, hist_have("<unjournaled@flight>"));
  EXPECT_EQ(1, hist_have("<old@flight>"));
  // Offered again: the one never indexed is taken, the indexed one is a duplicate.
  group_list again{};
  again.count = 1;
  again.gid[0] = gid;
  again.number[0] = -1;
  EXPECT_EQ(1, hist_add_new("<reserved@flight>", (int)time(nullptr), &again, 1));
  EXPECT_EQ(0, hist_add_new("<indexed@flight>", (int)time(nullptr), &again, 1));
  EXPECT_EQ(0, hist_add_new("<claimed@flight>", (int)time(nullptr), &again, 1));
  EXPECT_EQ(1, hist_add_new("<unjournaled@flight>", (int)time(nullptr), &again, 1));
  hist_free();
  EXPECT_NE(std::string::npos, log().find("1 indexed, 1 ids released, 1 without history"));
}

TEST_F(Index, WriteNewdataAddsTheRecordsWhoseJournalAppendFailed) {
  idx_free();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!idx_init(GIDS, folder_.c_str()) || !add(rec(4, 1))) _exit(2);
    // No file may grow past 36 bytes now: the next append fails, the record stays queued.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit was, tight;
    getrlimit(RLIMIT_FSIZE, &was);
    tight = was;
    tight.rlim_cur = 36;
    if (setrlimit(RLIMIT_FSIZE, &tight) != 0 || !add(rec(4, 2))) _exit(3);
    setrlimit(RLIMIT_FSIZE, &was);
    if (idx_queued() != 2 || !idx_write_newdata()) _exit(4);
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  std::string journal = read_file(work("newdata.idx"));
  ASSERT_EQ(72u, journal.size());
  EXPECT_TRUE(same(rec(4, 1), *(const IdxRec *)journal.data()));
  EXPECT_TRUE(same(rec(4, 2), *(const IdxRec *)(journal.data() + 36)));
}

// A disk that fills up can take part of a journal append; once expiry frees room the appends
// go on. The journal stays a whole number of records, so a start after a SIGKILL reads every
// record appended after the torn one as it was written, and nothing else. A single add and a
// batch of adds each meet the full disk.
TEST_F(Index, TornJournalAppendLeavesTheLaterRecordsReadable) {
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "single");
    int gid = batch ? 21 : 20;
    idx_free();
    ASSERT_NO_FATAL_FAILURE(run_then_kill([&] {
      if (!idx_init(GIDS, folder_.c_str()) || !add(rec(gid, 1))) _exit(2);
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit was, tight;
      getrlimit(RLIMIT_FSIZE, &was);
      tight = was;
      // Room for part of one more record only.
      tight.rlim_cur = (rlim_t)(read_file(work("newdata.idx")).size() + 10);
      if (setrlimit(RLIMIT_FSIZE, &tight) != 0) _exit(3);
      if (batch) {
        IdxRec two[2] = {rec(gid, 2), rec(gid, 3)};
        idx_add_many(two, 2);
      } else {
        add(rec(gid, 2));
      }
      setrlimit(RLIMIT_FSIZE, &was);
      for (int number = 4; number <= 6; number++)
        if (!add(rec(gid, number))) _exit(4);
    }));
    EXPECT_EQ(0u, read_file(work("newdata.idx")).size() % 36);
    ASSERT_EQ(1, idx_init(GIDS, folder_.c_str()));
    for (int number : {1, 4, 5, 6}) EXPECT_TRUE(same(rec(gid, number), on_disk(gid, number))) << number;
    // The records whose append failed were never journaled: they are not there, nor anything
    // made of their torn bytes.
    for (int number : {2, 3}) EXPECT_EQ(0, on_disk(gid, number).gid) << number;
  }
}

// ---- Conversion of the old single files ----

TEST_F(Index, ConvertV2QueuesValidRecordsAndRestartsWhereItStopped) {
  idx_free();
  unlink(work("version2.done").c_str());  // the fixture's start converted nothing already
  std::vector<IdxRec> old = {
      rec(5, 1), rec(5, 2, 0), rec(0, 3), rec(GIDS, 4), rec(6, -1), rec(6, IDX_MAX_NUMBER), rec(6, 7),
  };
  std::string bytes((const char *)old.data(), old.size() * 36);
  ASSERT_TRUE(write_file(folder_ + "/idx_0.dat", bytes));
  IdxRec in2 = rec(7, 8);
  ASSERT_TRUE(write_file(folder_ + "/idx_2.dat", std::string((const char *)&in2, 36)));
  ASSERT_TRUE(write_file(work("version2.upto"), "36\n0\n"));  // the first record was done before
  ASSERT_EQ(1, idx_init(GIDS, folder_.c_str()));
  ASSERT_EQ(1, idx_flush_all());
  IdxRec none{};
  EXPECT_TRUE(same(none, on_disk(5, 1)));
  EXPECT_TRUE(same(none, on_disk(5, 2)));  // head bucket 0
  EXPECT_TRUE(same(rec(6, IDX_MAX_NUMBER), on_disk(6, IDX_MAX_NUMBER)));
  EXPECT_TRUE(same(rec(6, 7), on_disk(6, 7)));
  EXPECT_TRUE(same(in2, on_disk(7, 8)));
  EXPECT_TRUE(file_exists(work("version2.done")));
  std::string l = log();
  EXPECT_NE(std::string::npos, l.find("convert: Restarting at index=36 upto=0"));
  EXPECT_NE(std::string::npos, l.find("idx: Conversion finished, wrote (3) records"));
  EXPECT_NE(std::string::npos, l.find("idx: Could not open"));
  // Done once: a new old file is not looked at again.
  idx_free();
  IdxRec late = rec(7, 9);
  ASSERT_TRUE(write_file(folder_ + "/idx_3.dat", std::string((const char *)&late, 36)));
  ASSERT_EQ(1, idx_init(GIDS, folder_.c_str()));
  idx_flush_all();
  EXPECT_TRUE(same(none, on_disk(7, 9)));
}

// ---- Threads ----

TEST_F(Index, AddsAndReadsFromSeveralThreads) {
  enum { WRITERS = 6, PER = 3000, GROUPS = 4 };
  std::vector<int> gids;
  for (int g = 0; g < GROUPS; g++) gids.push_back(make_group("threads.g" + std::to_string(g), 1, WRITERS * PER));
  std::atomic<int> done{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> th;
  for (int w = 0; w < WRITERS; w++) {
    th.emplace_back([&, w] {
      for (int i = 0; i < PER; i++) {
        int n = w * PER + i + 1;
        for (int gid : gids)
          if (!add(rec(gid, n))) bad++;
        if (i % 500 == 0) idx_flush_some();
      }
      done++;
    });
  }
  for (int r = 0; r < 3; r++) {
    th.emplace_back([&, r] {
      while (done.load() < WRITERS) {
        for (int gid : gids) {
          IdxRec out;
          char err[IDX_TEXT_SIZE];
          int n = 1 + (r * 977) % (WRITERS * PER);
          // A slot not written yet reads as zeros; anything else must be the record added.
          if (idx_get(gid, n, &out, err) && out.head_len != 0 && !same(out, rec(gid, n))) bad++;
          idx_cursor c;
          idx_cursor_init(&c, gid, 0);
          int k = 0, last = 0;
          for (int steps = 0; steps < 50 && idx_next(&c, &k, 0, __FILE__, __LINE__); steps++) {
            if (k <= last) bad++;
            last = k;
          }
          idx_cursor_free(&c);
        }
      }
    });
  }
  for (auto &t : th) t.join();
  EXPECT_EQ(0, bad.load());
  ASSERT_EQ(1, idx_flush_all());
  for (int gid : gids) {
    group_set_range(gid, 1, WRITERS * PER);  // readers moved the low past numbers not yet added
    std::vector<int> got = walk(gid);
    ASSERT_EQ((size_t)WRITERS * PER, got.size());
    for (int i = 0; i < WRITERS * PER; i++) ASSERT_TRUE(same(rec(gid, i + 1), on_disk(gid, i + 1)));
  }
}

}  // namespace

namespace {

// Many records queued at once: one journal append, bad ones left out; written in runs, and a
// head-less record of a run keeps the head already in the file.
TEST_F(Index, ManyRecordsQueueWithOneAppendAndWriteInRuns) {
  std::vector<IdxRec> heads, bodies;
  for (int n = 1; n <= 300; n++) heads.push_back(rec(7, n, LIVE, 0, 0));
  heads.push_back(rec(GIDS + 5, 1));
  heads.push_back(rec(7, -1));
  EXPECT_EQ(300, idx_add_many(heads.data(), (int)heads.size()));
  EXPECT_EQ(300u * 36, read_file(work("newdata.idx")).size());
  ASSERT_EQ(1, idx_flush_all());
  for (int n = 1; n <= 300; n++) {
    IdxRec b = rec(7, n, LIVE, LIVE2, 700);
    b.head_bucket = b.head_offset = b.head_len = 0;
    bodies.push_back(b);
  }
  std::swap(bodies[10], bodies[11]);  // a break in the run
  EXPECT_EQ(300, idx_add_many(bodies.data(), (int)bodies.size()));
  ASSERT_EQ(1, idx_flush_all());
  char err[IDX_TEXT_SIZE];
  for (int n : {1, 11, 12, 150, 300}) {
    IdxRec got{};
    ASSERT_EQ(1, idx_get(7, n, &got, err)) << n << " " << err;
    IdxRec want = rec(7, n, LIVE, LIVE2, 700);
    EXPECT_TRUE(same(want, got)) << n;
    idx_release(&got);
  }
}

}  // namespace

namespace {

// The built server on a home whose groups end at the largest number there is: the walks of
// LISTGROUP, XOVER and NEXT give every article up there and end.
class IndexAtTheTop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new zn_read_test::ReadHome;
    home_->more_fill = [] {
      bool ok = true;
      for (long long n = k_top - 10; n <= k_top && ok; n++) ok = zn_read_test::feed_numbered("top.full", (int)n);
      // Two articles at the end of one index file, two at the end of the last one.
      for (int n : {2147479998, 2147479999, k_top - 1, k_top}) ok = ok && zn_read_test::feed_numbered("top.span", n);
      // Numbers up to the top and no index file for any of them.
      int gid = -1;
      ok = ok && group_create("top.bare", 0, &gid, "") == 1 && group_set_range(gid, k_top - 647, k_top) == 1;
      return ok;
    };
    ASSERT_TRUE(home_->fill());
    ASSERT_TRUE(home_->start()) << home_->output();
  }
  static void TearDownTestSuite() {
    EXPECT_TRUE(home_->stop());
    delete home_;
    home_ = nullptr;
  }
  static constexpr int k_top = 2147483647;
  static inline zn_read_test::ReadHome *home_ = nullptr;
};

TEST_F(IndexAtTheTop, WalksGiveEveryArticleAndEnd) {
  std::vector<int> full;
  for (long long n = k_top - 10; n <= k_top; n++) full.push_back((int)n);
  const std::vector<int> span{2147479998, 2147479999, k_top - 1, k_top};
  struct {
    const char *name;
    std::vector<std::string> commands;  // the last one's reply is a list
    std::vector<int> numbers;           // the first word of each line of that list
  } cases[] = {
      {"LISTGROUP of a full group", {"LISTGROUP top.full"}, full},
      {"XOVER of its whole range", {"GROUP top.full", "XOVER 2147483637-2147483647"}, full},
      {"XOVER of its last numbers", {"GROUP top.full", "XOVER 2147483645-"}, {k_top - 2, k_top - 1, k_top}},
      {"LISTGROUP across index files", {"LISTGROUP top.span"}, span},
      {"XOVER across index files", {"GROUP top.span", "XOVER 2147479990-"}, span},
      {"LISTGROUP of numbers without index files", {"LISTGROUP top.bare"}, {}},
      {"XOVER of numbers without index files", {"GROUP top.bare", "XOVER 2147483000-2147483647"}, {}},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.name);
    nntp_test::Client c;
    ASSERT_TRUE(c.connect_to("127.0.0.1", home_->port));
    EXPECT_EQ("200", c.line_or_empty().substr(0, 3));
    for (size_t i = 0; i + 1 < k.commands.size(); i++) {
      c.send(k.commands[i] + "\r\n");
      EXPECT_EQ("211", c.line_or_empty().substr(0, 3));
    }
    c.send(k.commands.back() + "\r\n");
    std::string status = c.line_or_empty(20000);
    std::vector<int> got;
    if (status.rfind("211 ", 0) == 0 || status.rfind("224 ", 0) == 0) {
      for (std::string l; c.line(&l, 20000) && l != ".";) got.push_back((int)strtoll(l.c_str(), nullptr, 10));
    } else {
      EXPECT_TRUE(k.numbers.empty()) << status;
    }
    EXPECT_EQ(k.numbers, got) << status;
  }
  // NEXT steps over the hole between the files to the last number, and no further.
  nntp_test::Client c;
  ASSERT_TRUE(c.connect_to("127.0.0.1", home_->port));
  c.line_or_empty();
  c.send("GROUP top.span\r\nSTAT 2147479999\r\nNEXT\r\nNEXT\r\nNEXT\r\nGROUP top.bare\r\nNEXT\r\n");
  EXPECT_EQ("211", c.line_or_empty().substr(0, 3));
  EXPECT_EQ("223 2147479999 ", c.line_or_empty().substr(0, 15));
  EXPECT_EQ("223 2147483646 ", c.line_or_empty(20000).substr(0, 15));
  EXPECT_EQ("223 2147483647 ", c.line_or_empty(20000).substr(0, 15));
  EXPECT_EQ("421", c.line_or_empty(20000).substr(0, 3));
  EXPECT_EQ("211", c.line_or_empty().substr(0, 3));
  EXPECT_EQ("421", c.line_or_empty(20000).substr(0, 3));
}

}  // namespace
