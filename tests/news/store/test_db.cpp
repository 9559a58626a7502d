// The bucket store: piles and disks, the bucket table files byte for byte with the journal,
// items written and read back through real files, handle limits across threads, a writer
// killed with SIGKILL whose acknowledged items all survive, and the real server on store
// folders that run full.
#include <gtest/gtest.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "news/news_hooks.h"
#include "news/settings/nini.h"
#include "news/store/db.h"
#include "runtime/coding.h"
#include "runtime/emsg.h"
#include "runtime/mutex.h"
#include "runtime/vini.h"
#include "tests/news/spool_test_util.h"
#include "tests/support/zn_settings.h"
#include "tests/support/zn_test.h"

namespace {

using zn_test::read_file;
using zn_test::write_file;

// A group table for the pile choice: gid -> name.
std::map<int, std::string> g_groups;
int groups_max() { return g_groups.empty() ? 0 : g_groups.rbegin()->first + 1; }
int groups_exists(int gid) { return g_groups.count(gid) ? 1 : 0; }
const char *groups_name(int gid, char *buf, int size) {
  snprintf(buf, (size_t)size, "%s", g_groups[gid].c_str());
  return buf;
}

group_list groups_of(std::initializer_list<int> gids) {
  group_list g{};
  for (int gid : gids) {
    g.gid[g.count] = gid;
    g.number[g.count] = 100 + g.count;
    g.count++;
  }
  return g;
}

class Db : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mutex_init(); }
  void SetUp() override {
    ASSERT_EQ(1, emsg_set_log_path(dir_.file("news.log").c_str()));
    zn_settings::up(dir_.file("zarvonews.ini"));
    news_hooks hooks{};
    hooks.group_max_gid = groups_max;
    hooks.group_exists = groups_exists;
    hooks.group_name = groups_name;
    news_hooks_set(&hooks);
    g_groups.clear();
    load("");
  }
  void TearDown() override {
    db_forget();
    news_hooks_set(nullptr);
    zn_settings::down();
  }
  void load(const std::string &extra, const std::string &spool = "\tg_spool path=\"SPOOL\" mb=1000\n") {
    std::string sp = spool;
    for (size_t at; (at = sp.find("SPOOL")) != std::string::npos;) sp.replace(at, 5, dir_.file("spool"));
    ASSERT_TRUE(write_file(dir_.file("zarvonews.ini"),
                           "global_settings\n\tg_work_path \"" + dir_.file("work") + "\"\n" + sp + extra));
    ASSERT_EQ(1, nini_apply());
  }
  std::string work(const std::string &name) { return dir_.file("work/" + name); }

  // One whole item; its location.
  ItemLoc store(int pile, int header, const std::string &text, int gid = 1) {
    char err[DB_TEXT_SIZE] = "";
    ItemLoc loc{-1, -1, -1};
    BucketHandle *h = db_write_open(pile, header, groups_of({gid}), err);
    EXPECT_NE(nullptr, h) << err;
    if (!h) return loc;
    EXPECT_EQ(1, db_write_add(h, text.data(), (int)text.size(), err)) << err;
    EXPECT_EQ(1, db_write_end(h, err)) << err;
    EXPECT_EQ(1, db_write_where(h, &loc.slot, &loc.offset, &loc.length));
    db_write_close(h, err);
    return loc;
  }

  struct readout {
    std::string text;
    std::vector<int> pieces;
    int last = 0;
    int fault = 0;
    std::string err;
  };
  readout read(const ItemLoc &loc, int part, int piece = 999) {
    readout r;
    char err[DB_TEXT_SIZE] = "";
    ReadHandle *h = db_read_open(loc.slot, loc.offset, loc.length, part, err);
    if (!h) {
      r.last = -9;
      r.err = err;
      return r;
    }
    std::vector<char> buf((size_t)piece + 1);
    for (;;) {
      int n = db_read_data(h, buf.data(), piece, &r.fault, err);
      r.last = n;
      if (n <= 0) break;
      r.pieces.push_back(n);
      r.text.append(buf.data(), (size_t)n);
    }
    r.err = err;
    db_read_release(h);
    return r;
  }

  // One whole item ended with db_write_end_later: its bytes may still wait in the handle.
  struct later_item {
    DbTicket t{};
    ItemLoc loc{-1, -1, -1};
  };
  later_item store_later(int header, const std::string &text) {
    char err[DB_TEXT_SIZE] = "";
    later_item it;
    BucketHandle *h = db_write_open(0, header, groups_of({1}), err);
    EXPECT_NE(nullptr, h) << err;
    if (!h) return it;
    EXPECT_EQ(1, db_write_add(h, text.data(), (int)text.size(), err)) << err;
    EXPECT_EQ(1, db_write_end_later(h, &it.t, err)) << err;
    EXPECT_EQ(1, db_write_where(h, &it.loc.slot, &it.loc.offset, &it.loc.length));
    db_write_close(h, err);
    return it;
  }
  long long itm_length(int slot) {
    char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
    if (!db_itm_path(slot, path, err)) return -1;
    return std::filesystem::exists(path) ? (long long)std::filesystem::file_size(path) : -1;
  }

  zn_test::TempDir dir_;
};

// ---- Piles and disks ----

TEST_F(Db, PileChoiceFollowsTheLastMatchingLine) {
  g_groups = {{1, "alt.a"}, {2, "comp.b"}, {3, "alt.bin"}, {4, "misc.c"}};
  load("\tg_pile groups=\"*\" use=50\n"
       "\tg_pile groups=\"alt.*\" days=3\n"
       "\tg_pile groups=\"alt.bin\" bodycache=true\n"
       "\tg_pile groups=\"comp.*,!comp.x\"\n");
  ASSERT_EQ(1, db_init());
  struct {
    std::initializer_list<int> gids;
    int bodycache;
    int pile;
  } cases[] = {
      {{4}, 0, 0},      // only the catch-all line
      {{1}, 0, 1},      // the later alt.* line wins over *
      {{3}, 0, 1},      // the bodycache pile is not chosen unless preferred
      {{3}, 1, 2},      // ... and is when preferred
      {{1, 2}, 0, 3},   // cross-posted: the highest pile holding any group
      {{99}, 0, 0},     // unknown group: pile 0
      {{}, 0, 0},
  };
  for (auto &c : cases) {
    group_list g = groups_of(c.gids);
    EXPECT_EQ(c.pile, db_choose_pile(&g, c.bodycache)) << "first gid " << (c.gids.size() ? *c.gids.begin() : -1);
  }
  EXPECT_EQ(4, db_pile_count());
  EXPECT_EQ(3, db_pile_days(1));
  EXPECT_DOUBLE_EQ(50, db_pile_use(0));
  EXPECT_EQ(1, db_pile_bodycache(2));
}

TEST_F(Db, NewGroupMatchesOnlyOnceTheTableSizeChanges) {
  g_groups = {{1, "alt.a"}, {2, "x"}};
  load("\tg_pile groups=\"*\"\n\tg_pile groups=\"alt.*\"\n");
  ASSERT_EQ(1, db_init());
  group_list g = groups_of({2});
  EXPECT_EQ(0, db_choose_pile(&g, 0));
  g_groups[2] = "alt.new";  // same table size: sets are not rebuilt
  EXPECT_EQ(0, db_choose_pile(&g, 0));
  g_groups[3] = "other";
  EXPECT_EQ(1, db_choose_pile(&g, 0));
}

TEST_F(Db, LinesBeyondTheTablesAreRefusedAndPathsKeepTheirFirstValue) {
  EXPECT_EQ(0, db_disk_set(200, "/x", "1"));
  EXPECT_EQ(0, db_pile_set(1000, "", 0, "", 0));
  EXPECT_EQ(1, db_disk_set(1, "/first", "2g"));
  EXPECT_EQ(1, db_disk_set(1, "/second", "512k"));
  EXPECT_STREQ("/first", db_disk_path(1));
  EXPECT_EQ(0, db_disk_limit_mb(1));
  EXPECT_EQ(2, db_disk_count());
  EXPECT_EQ(1, db_pile_set(5, "a.*", 1, "20%", 0));
  EXPECT_EQ(1, db_pile_set(2, "b.*", 1, "", 0));
  EXPECT_EQ(6, db_pile_count());
  EXPECT_DOUBLE_EQ(20, db_pile_use(5));
}

TEST_F(Db, DiskChoiceTakesMostFreeSpaceAndTiesGoLow) {
  load("", "\tg_spool path=\"SPOOL/a\" mb=100\n\tg_spool path=\"SPOOL/b\" mb=100\n\tg_spool path=\"SPOOL/c\" mb=300\n");
  ASSERT_EQ(1, db_init());
  EXPECT_EQ(3, db_disk_count());
  EXPECT_EQ(2, db_choose_disk());
  db_disk_set(2, "", "100");
  EXPECT_EQ(0, db_choose_disk());
}

TEST_F(Db, BucketSizeLimitSteps) {
  load("", "\tg_spool path=\"SPOOL\" mb=10000\n");
  ASSERT_EQ(1, db_init());
  EXPECT_EQ(0, db_bucket_max(-1));
  EXPECT_EQ(0, db_bucket_max(1000));
  // Empty pile: the 100,000-byte floor.
  EXPECT_DOUBLE_EQ(100000, db_bucket_max(0));
}

// ---- Bucket table files ----

TEST_F(Db, SlotImageFieldOffsets) {
  struct {
    size_t at, want;
  } fields[] = {
      {offsetof(Bucket, version), 0},   {offsetof(Bucket, rec_size), 4},    {offsetof(Bucket, disk), 8},
      {offsetof(Bucket, size), 12},     {offsetof(Bucket, items), 16},      {offsetof(Bucket, sorted_size), 20},
      {offsetof(Bucket, item_start), 24}, {offsetof(Bucket, pile), 28},     {offsetof(Bucket, created), 32},
      {offsetof(Bucket, readers), 36},  {offsetof(Bucket, slot), 40},       {offsetof(Bucket, id), 44},
      {offsetof(Bucket, reserved_size), 48}, {offsetof(Bucket, last_write), 52}, {offsetof(Bucket, in_use), 64},
      {offsetof(Bucket, header), 65},   {offsetof(Bucket, current), 66},    {offsetof(Bucket, locked), 67},
      {offsetof(Bucket, read_lock), 68}, {offsetof(Bucket, expired), 69},   {offsetof(Bucket, release_pending), 70},
      {offsetof(Bucket, delete_pending), 71},
  };
  for (auto &f : fields) EXPECT_EQ(f.want, f.at);
  EXPECT_EQ(28u, sizeof(BucketIdxRec));
}

// Little-endian int32 at off of a byte image.
void put32(std::string &img, size_t off, int32_t v) { coding_put32((unsigned char *)&img[off], (uint32_t)v); }
int32_t get32(const std::string &img, size_t off) {
  return (int32_t)coding_get32((const unsigned char *)img.data() + off);
}

// A table file of n fresh slots, built byte by byte.
std::string table_bytes(int n) {
  std::string img((size_t)n * 80, '\0');
  for (int i = 0; i < n; i++) {
    put32(img, (size_t)i * 80 + 0, 1);
    put32(img, (size_t)i * 80 + 4, 80);
    put32(img, (size_t)i * 80 + 40, i);
  }
  return img;
}

TEST_F(Db, BucketSizeLimitFollowsTheLastDay) {
  // Pile 0: 120,000,000 bytes stored, 3,000,000 of them in a bucket made now; 10,000 MB spool.
  load("", "\tg_spool path=\"SPOOL\" mb=10000\n");
  mkdir(dir_.file("work").c_str(), 0700);
  std::string img = table_bytes(20000);
  struct {
    int slot, size, created;
  } slots[] = {{1, 117000000, 1000}, {2, 3000000, (int)time(nullptr)}};
  for (auto &s : slots) {
    put32(img, (size_t)s.slot * 80 + 12, s.size);
    put32(img, (size_t)s.slot * 80 + 32, s.created);
    img[(size_t)s.slot * 80 + 64] = 1;
  }
  write_file(work("bkt.idx"), img);
  ASSERT_EQ(1, db_init());
  EXPECT_DOUBLE_EQ(120000000, db_pile_used(0));
  EXPECT_DOUBLE_EQ(3000000, db_pile_day_bytes(0));
  EXPECT_EQ(2, db_pile_buckets(0));
  EXPECT_EQ(1000, db_pile_oldest_body(0));
  EXPECT_DOUBLE_EQ(3000000, db_bucket_max(0));
  EXPECT_DOUBLE_EQ(120000000, db_disk_used(0));
}

TEST_F(Db, TableSizesFromMaxAndIndexFiles) {
  struct {
    const char *max;  // nullptr: no file
    int idx_slots;    // -1: no file
    int want;
  } cases[] = {
      {nullptr, -1, 20000}, {"40000\n", 10000, 40000}, {"20000\n", 30000, 30000}, {"0\n", -1, 20000},
  };
  for (auto &c : cases) {
    mkdir(dir_.file("work").c_str(), 0700);
    remove(work("bkt.max").c_str());
    remove(work("bkt.idx").c_str());
    if (c.max) write_file(work("bkt.max"), c.max);
    if (c.idx_slots >= 0) {
      std::string img = table_bytes(c.idx_slots);
      put32(img, 80 * 7 + 12, 4321);  // slot 7's size
      write_file(work("bkt.idx"), img);
    }
    ASSERT_EQ(1, db_init());
    EXPECT_EQ(c.want, db_slot_count());
    struct stat st;
    ASSERT_EQ(0, stat(work("bkt.idx").c_str(), &st));
    EXPECT_EQ((off_t)c.want * 80, st.st_size) << "the table is saved at start";
    Bucket b;
    ASSERT_EQ(1, db_slot_get(7, &b));
    EXPECT_EQ(c.idx_slots >= 0 ? 4321 : 0, b.size);
    db_forget();
  }
}

TEST_F(Db, LoadRepairsSlotsReplaysTheJournalAndSavesByteForByte) {
  mkdir(dir_.file("work").c_str(), 0700);
  write_file(work("bkt.max"), "100\n");
  std::string img = table_bytes(100);
  // Slot 3: a body bucket of pile 2 on disk 0, with run-time flags that loading clears.
  size_t s3 = 3 * 80;
  put32(img, s3 + 12, 5000);       // size
  put32(img, s3 + 16, 7);          // items
  put32(img, s3 + 24, 4000);       // item start
  put32(img, s3 + 28, 2);          // pile
  put32(img, s3 + 36, 9);          // readers
  put32(img, s3 + 44, 41);         // id
  put32(img, s3 + 48, 100);        // reserved below size
  img[s3 + 56] = 'R';              // reserved bytes kept
  img[s3 + 64] = 1;                // in use
  img[s3 + 66] = 1;                // current
  img[s3 + 67] = 1;                // locked
  img[s3 + 68] = 1;                // read lock
  // Slot 5: a disk past the table.
  put32(img, 5 * 80 + 8, 250);
  put32(img, 5 * 80 + 44, 55);
  write_file(work("bkt.idx"), img);
  // Journal: two images of slot 9 (the later wins) and one of a slot past the table.
  std::string j1 = table_bytes(10).substr(9 * 80, 80), j2 = j1, j3 = table_bytes(1);
  put32(j1, 12, 111);
  put32(j2, 12, 222);
  put32(j2, 44, 99);
  j2[64] = 1;
  put32(j3, 40, 5000);
  write_file(work("bkt.add"), j1 + j2 + j3);

  ASSERT_EQ(1, db_init());
  EXPECT_FALSE(zn_test::file_exists(work("bkt.add")));
  EXPECT_EQ(99, db_bucket_id_max());
  std::string saved = read_file(work("bkt.idx"));
  ASSERT_EQ(100u * 80, saved.size());
  // Expected image: the input with the repairs and clears applied.
  std::string want = img;
  put32(want, s3 + 24, 0);
  put32(want, s3 + 36, 0);
  put32(want, s3 + 48, 5000);
  want[s3 + 67] = 0;
  want[s3 + 68] = 0;
  put32(want, 5 * 80 + 8, 0);
  put32(j2, 48, 222);  // reserved size raised to the size
  want.replace(9 * 80, 80, j2);
  // Slot 3 stays current: it lies on the most free disk (disk 0, the only one).
  size_t diff = std::mismatch(want.begin(), want.end(), saved.begin()).first - want.begin();
  EXPECT_EQ(want.size(), diff) << "first differing byte: slot " << diff / 80 << " offset " << diff % 80;
  EXPECT_EQ(55, get32(saved, 5 * 80 + 44)) << "a slot given disk 0 keeps its other fields";
  EXPECT_EQ(std::string::npos, read_file(dir_.file("news.log")).find("Bucket table damaged"));
  EXPECT_EQ(0, db_entry_get(-1));
  EXPECT_EQ(0, db_entry_get(100));
  EXPECT_EQ(41, db_entry_get(3));
  EXPECT_EQ(1, db_bucket_gone(100, nullptr));
  EXPECT_EQ(-1, db_bucket_pile(100));
}

// A damaged table or journal is reported, and no field of a damaged slot is trusted: the spool
// check takes every bucket back from its file, whatever the table held for it.
TEST_F(Db, DamagedTableIsReportedAndTakenBackFromTheSpool) {
  emsg_set_level("info");
  struct {
    const char *damage, *report;
  } cases[] = {
      {"slot number", "Bucket data corrupt, reinit spool, 77!=7"},
      {"version", "Bucket data corrupt, reinit spool version 9 "},
      {"cut", "is cut: 33 bytes past its last whole slot"},
      {"journal", "holds 2 damaged images, passed over"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.damage);
    std::filesystem::remove_all(dir_.file("work"));
    std::filesystem::remove_all(dir_.file("spool"));
    mkdir(work("").c_str(), 0700);
    // Slot 7: a header bucket of pile 0 with its file on the spool; slot 8 a body bucket.
    std::string img = table_bytes(100);
    for (int s : {7, 8}) {
      put32(img, (size_t)s * 80 + 12, 300 + s);
      img[(size_t)s * 80 + 64] = 1;
      img[(size_t)s * 80 + 65] = s == 7 ? 1 : 0;
      std::string folder = dir_.file("spool/" + std::to_string(s));
      std::filesystem::create_directories(folder);
      std::string name = "/db_" + std::to_string(s) + "_0" + (s == 7 ? "_hdr" : "") + ".itm";
      ASSERT_TRUE(write_file(folder + name, std::string((size_t)(400 + s), 'i')));
    }
    std::string journal;
    std::string damage = c.damage;
    if (damage == "slot number" || damage == "version") {
      // Slot 7's image is garbage but for the field that gives it away.
      for (size_t k = 7 * 80; k < 8 * 80; k++) img[k] = (char)(k * 37 + 11);
      put32(img, 7 * 80 + 0, damage == "version" ? 9 : 1);
      put32(img, 7 * 80 + 4, 80);
      put32(img, 7 * 80 + 40, damage == "slot number" ? 77 : 7);
    } else if (damage == "cut") {
      img += std::string(33, 'c');
    } else {
      // Garbage images that name slots 7 and 8.
      journal = std::string(160, 'j');
      put32(journal, 40, 7);
      put32(journal, 120, 8);
    }
    ASSERT_TRUE(write_file(work("bkt.idx"), img));
    if (!journal.empty()) {
      ASSERT_TRUE(write_file(work("bkt.add"), journal));
    }

    ASSERT_EQ(1, db_init());
    emsg_flush_all();
    std::string l = read_file(dir_.file("news.log"));
    EXPECT_NE(std::string::npos, l.find(c.report)) << l;
    EXPECT_NE(std::string::npos, l.find("Bucket table damaged")) << l;
    EXPECT_NE(std::string::npos, l.find("bucket_scanned (")) << "the spool check ran";
    for (int s : {7, 8}) {
      Bucket b{};
      ASSERT_EQ(1, db_slot_get(s, &b));
      EXPECT_TRUE(b.in_use) << s;
      EXPECT_FALSE(b.expired) << s;
      EXPECT_EQ(s == 7 ? 1 : 0, b.header) << s;
      EXPECT_EQ(0, b.pile) << s;
      EXPECT_EQ(400 + s, b.size) << s;
    }
    db_forget();
    emsg_flush_all();
    ASSERT_TRUE(write_file(dir_.file("news.log"), ""));
  }
}

TEST_F(Db, FailedSaveKeepsTheOldTableAndTheJournal) {
  ASSERT_EQ(1, db_init());
  std::string before = read_file(work("bkt.idx"));
  ASSERT_EQ(1, db_journal_slot(4));
  // The temporary name is taken by a folder: the save cannot open it.
  ASSERT_EQ(0, mkdir(work("bkt.idx_new").c_str(), 0700));
  EXPECT_EQ(1, db_write_buckets());
  EXPECT_EQ(before, read_file(work("bkt.idx")));
  EXPECT_EQ(80u, read_file(work("bkt.add")).size());
  rmdir(work("bkt.idx_new").c_str());
  EXPECT_EQ(1, db_write_buckets());
  EXPECT_FALSE(zn_test::file_exists(work("bkt.add")));
  EXPECT_FALSE(zn_test::file_exists(work("bkt.idx_new")));
}

TEST_F(Db, FullBucketIsReportedOnceAndFreshTableStartsAtZero) {
  ASSERT_EQ(1, db_init());
  EXPECT_EQ(0, db_take_full_bucket());
  EXPECT_EQ(-1, db_take_full_bucket());
}

// ---- Items ----

TEST_F(Db, ItemsOfManySizesReadBackWhole) {
  ASSERT_EQ(1, db_init());
  struct {
    int size;
    int piece;
  } cases[] = {{0, 999}, {1, 999}, {5000, 999}, {999, 999}, {70000, 4096}, {32000, 999}};
  for (auto &c : cases) {
    std::string text;
    for (int i = 0; i < c.size; i++) text += (char)('a' + i % 26);
    ItemLoc loc = store(0, 1, text);
    EXPECT_EQ(c.size + 19, loc.length);
    readout r = read(loc, DB_PART_HEAD, c.piece);
    EXPECT_EQ(0, r.last) << r.err;
    EXPECT_EQ(0, r.fault);
    EXPECT_EQ(text, r.text);
    if (c.size == 5000) {
      EXPECT_EQ((std::vector<int>{999, 999, 999, 999, 999, 5}), r.pieces);
    }
  }
  // Items lie back to back after their separators.
  std::string file;
  char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
  ItemLoc loc = store(0, 1, "x");
  ASSERT_EQ(1, db_itm_path(loc.slot, path, err));
  file = read_file(path);
  EXPECT_EQ(std::string(DB_SEPARATOR) + "x" + DB_END_LINE, file.substr((size_t)loc.offset));
  EXPECT_NE(std::string::npos, std::string(path).find("/db_" + std::to_string(loc.slot) + "_0_hdr.itm"));
  EXPECT_NE(std::string::npos, std::string(path).find("/" + std::to_string(loc.slot % 200) + "/"));
}

TEST_F(Db, BodyReadSkipsItsHeaderLines) {
  ASSERT_EQ(1, db_init());
  ItemLoc loc = store(0, 0, "Xref: host a.b:1\r\n\r\nline one\r\nline two\r\n");
  readout r = read(loc, DB_PART_BODY);
  EXPECT_EQ("line one\r\nline two\r\n", r.text);
  EXPECT_EQ(0, r.last);
}

TEST_F(Db, DamagedFramingIsAFault) {
  ASSERT_EQ(1, db_init());
  ItemLoc a = store(0, 1, "hello");
  ItemLoc b = store(0, 1, "world");
  char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
  ASSERT_EQ(1, db_itm_path(a.slot, path, err));
  std::string file = read_file(path);
  struct {
    const char *what;
    ItemLoc loc;
    int fault;
    const char *text;
  } cases[] = {
      {"off the separator", {a.slot, a.offset + 1, a.length}, 1, "Bad header - bkt="},
      {"past the end", {a.slot, (int)file.size(), a.length}, 2, "Head only got 0/13"},
      {"length too long", {a.slot, a.offset, a.length + 1}, 1, "Tail read failed"},
      {"length past the file", {b.slot, b.offset, b.length + 5}, 1, "Header end read failed"},
  };
  for (auto &c : cases) {
    readout r = read(c.loc, DB_PART_HEAD);
    EXPECT_EQ(-1, r.last) << c.what;
    EXPECT_EQ(c.fault, r.fault) << c.what;
    EXPECT_NE(std::string::npos, r.err.find(c.text)) << c.what << ": " << r.err;
  }
  ItemLoc z = store(0, 1, std::string("a\0b", 3));
  readout r = read(z, DB_PART_HEAD);
  EXPECT_EQ(0, r.last);
  EXPECT_EQ(1, r.fault);
  EXPECT_EQ("Found NULL in data", r.err);
}

// Bytes past a bucket's size (what a write cut by a full disk leaves) are written over by the
// next items. A handle that read before that, and waited in the cache, reads the new items.
TEST_F(Db, CachedHandleReadsItemsWrittenOverBytesItSawBefore) {
  ASSERT_EQ(1, db_init());
  char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
  std::string text;
  ItemLoc a = store(0, 1, "the first item");
  ASSERT_EQ(1, db_itm_path(a.slot, path, err));
  ASSERT_TRUE(write_file(path, read_file(path) + std::string(8000, 'g')));
  EXPECT_EQ("the first item", read(a, DB_PART_HEAD).text);
  for (int i = 0; i < 20; i++) {
    std::string want = "item " + std::to_string(i) + " written over the cut";
    ItemLoc b = store(0, 1, want);
    readout r = read(b, DB_PART_HEAD);
    EXPECT_EQ(want, r.text) << r.err;
    EXPECT_EQ(0, r.fault) << r.err;
  }
}

// A read that fails on the file its handle holds is tried again from the file: a bucket file
// replaced since (put back by the start's check, or by hand) is read, and an item that fails
// there too is said once however often it is asked for.
TEST_F(Db, FailedReadIsTriedFromTheFileAgainThenSaidOnce) {
  ASSERT_EQ(1, db_init());
  char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
  ItemLoc a = store(0, 1, "kept");
  ASSERT_EQ(1, db_itm_path(a.slot, path, err));
  EXPECT_EQ("kept", read(a, DB_PART_HEAD).text);
  // The cached handle holds the old file; the new one has one more item.
  std::string was = read_file(path);
  ItemLoc b{a.slot, (int)was.size(), DB_SEP_LEN + 5 + DB_END_LEN};
  ASSERT_TRUE(write_file(std::string(path) + ".new", was + DB_SEPARATOR + "fresh" + DB_END_LINE));
  ASSERT_EQ(0, rename((std::string(path) + ".new").c_str(), path));
  readout r = read(b, DB_PART_HEAD);
  EXPECT_EQ("fresh", r.text) << r.err;
  EXPECT_EQ(0, r.fault);
  // Damaged in the file itself: a fault each time, said once.
  ItemLoc c{a.slot, a.offset + 1, a.length};
  for (int i = 0; i < 3; i++) {
    readout bad = read(c, DB_PART_HEAD);
    EXPECT_EQ(1, bad.fault);
    EXPECT_EQ(-1, bad.last);
  }
  std::string log = read_file(dir_.file("news.log"));
  const std::string line = "db: damaged item refused, bucket " + std::to_string(a.slot);
  size_t said = log.find(line);
  EXPECT_NE(std::string::npos, said) << log;
  EXPECT_EQ(std::string::npos, log.find("damaged item refused", said + line.size())) << log;
  size_t check = log.find("corrupt, read_check");
  EXPECT_NE(std::string::npos, check) << log;
  EXPECT_EQ(std::string::npos, log.find("corrupt, read_check", check + 1)) << "said with the item, once: " << log;
}

TEST_F(Db, ReadCacheKeepsTheNewest) {
  ASSERT_EQ(1, db_init());
  ItemLoc loc = store(0, 1, "abc");
  std::vector<ReadHandle *> hs;
  char err[DB_TEXT_SIZE];
  int limit = db_read_cache_limit();
  EXPECT_LE(limit, DB_READ_CACHE);
  for (int i = 0; i < limit + 1; i++) hs.push_back(db_read_open(loc.slot, loc.offset, loc.length, DB_PART_HEAD, err));
  for (ReadHandle *h : hs) db_read_release(h);
  EXPECT_EQ(limit, db_read_cached());
  // A reused handle reads from the start of the asked item.
  EXPECT_EQ("abc", read(loc, DB_PART_HEAD).text);
  db_read_close_all();
  EXPECT_EQ(0, db_read_cached());
}

TEST_F(Db, BucketFullPastTenThousandItemsOrTheSizeLimit) {
  ASSERT_EQ(1, db_init());
  ItemLoc first = store(0, 1, "");
  for (int i = 1; i < 10000; i++) store(0, 1, "");
  // 10,000 items: the bucket is taken again.
  ItemLoc at = store(0, 1, "");
  EXPECT_EQ(first.slot, at.slot);
  // 10,001 items: full, a new bucket.
  ItemLoc next = store(0, 1, "");
  EXPECT_NE(first.slot, next.slot);
  EXPECT_EQ(first.slot, db_take_full_bucket());
  Bucket b;
  db_slot_get(first.slot, &b);
  EXPECT_EQ(10001, b.items);
  EXPECT_EQ(0, b.current);
}

TEST_F(Db, BucketFullPastTheSizeLimit) {
  // A 1 MB spool caps buckets at a tenth of it: 100,000 bytes.
  load("", "\tg_spool path=\"SPOOL\" mb=1\n");
  ASSERT_EQ(1, db_init());
  EXPECT_DOUBLE_EQ(100000, db_bucket_max(0));
  Bucket b;
  std::string big(100000 - 19, 'x');
  ItemLoc s1 = store(0, 0, big);
  db_slot_get(s1.slot, &b);
  EXPECT_EQ(100000, b.size);
  ItemLoc s2 = store(0, 0, "y");
  EXPECT_EQ(s1.slot, s2.slot);
  ItemLoc s3 = store(0, 0, "z");
  EXPECT_NE(s1.slot, s3.slot);
  EXPECT_EQ("z", read(s3, DB_PART_HEAD).text);
}

TEST_F(Db, RewindAbandonsTheItemEvenAtOffsetZero) {
  ASSERT_EQ(1, db_init());
  char err[DB_TEXT_SIZE];
  BucketHandle *h = db_write_open(0, 1, groups_of({1}), err);
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(1, db_write_add(h, "partial", 7, err));
  int slot, off, len;
  db_write_where(h, &slot, &off, &len);
  EXPECT_EQ(0, off);
  EXPECT_EQ(1, db_write_rewind(h));
  db_write_close(h, err);
  ItemLoc next = store(0, 1, "whole");
  EXPECT_EQ(slot, next.slot);
  EXPECT_EQ(0, next.offset);
  EXPECT_EQ("whole", read(next, DB_PART_HEAD).text);
}

// An item whose end cannot reach the file (a full disk) fails and is rewound: the bucket does
// not count it, so its item count stays the number of whole items in the file.
TEST_F(Db, ItemThatCannotBeEndedIsNotCounted) {
  ASSERT_EQ(1, db_init());
  ItemLoc first = store(0, 1, "first");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char err[DB_TEXT_SIZE] = "";
    Bucket b{};
    BucketHandle *h = db_write_open(0, 1, groups_of({1}), err);
    int slot = -1, offset = -1, length = -1;
    if (!h || !db_write_where(h, &slot, &offset, &length) || slot != first.slot || !db_slot_get(slot, &b)) _exit(2);
    int before = b.items;
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit was, tight;
    getrlimit(RLIMIT_FSIZE, &was);
    tight = was;
    tight.rlim_cur = (rlim_t)offset;  // nothing more fits in the bucket
    if (setrlimit(RLIMIT_FSIZE, &tight) != 0 || !db_write_add(h, "second", 6, err)) _exit(3);
    if (db_write_end(h, err)) _exit(4);
    setrlimit(RLIMIT_FSIZE, &was);
    db_write_rewind(h);
    db_write_close(h, err);
    if (!db_slot_get(slot, &b) || b.items != before) _exit(5);
    ItemLoc third = store(0, 1, "third");
    if (third.slot != slot || third.offset != offset || !db_slot_get(slot, &b) || b.items != before + 1) _exit(6);
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(0, WEXITSTATUS(st)) << "5: the failed item was counted";
}

// Index writers share one open handle a slot; a writer of another slot closes the oldest idle
// one to stay within the cache, and a pass closes the idle ones: with more slots than handles
// and several writers at once, no record is lost, doubled or written through a closed handle.
TEST_F(Db, IndexWritersOnMoreSlotsThanHandlesKeepEveryRecord) {
  ASSERT_EQ(1, db_init());
  std::vector<int> slots;
  for (int i = 0; i < 3 * DB_IDX_CACHE; i++) {
    slots.push_back(db_choose_bucket(0, 0));
    ASSERT_GT(slots.back(), 0);
  }
  constexpr int k_writers = 6, k_records = 600;
  std::atomic<int> ready{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < k_writers; w++)
    writers.emplace_back([&, w] {
      ready++;
      while (ready.load() < k_writers) std::this_thread::yield();
      for (int i = 0; i < k_records; i++) {
        int slot = slots[(size_t)(w * 7 + i) % slots.size()];
        BucketIdxRec r{1, w * k_records + i + 1, 0, slot, i, 1, 0};
        if (db_idx_write(&r) != 1) failed++;
      }
    });
  // The idle pass runs all the while, as the housekeeping's does.
  std::atomic<bool> done{false};
  std::thread closer([&] {
    while (!done.load()) db_idx_close_idle();
  });
  for (std::thread &t : writers) t.join();
  done = true;
  closer.join();
  EXPECT_EQ(0, failed.load());
  db_idx_close_idle();
  std::vector<int> seen((size_t)(k_writers * k_records + 1), 0);
  for (int slot : slots) {
    char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
    ASSERT_EQ(1, db_idx_path(slot, path, err)) << err;
    std::string bytes = zn_test::read_file(path);
    ASSERT_EQ(0u, bytes.size() % sizeof(BucketIdxRec)) << path;
    for (size_t at = 0; at < bytes.size(); at += sizeof(BucketIdxRec)) {
      BucketIdxRec r;
      memcpy(&r, bytes.data() + at, sizeof r);
      ASSERT_EQ(slot, r.slot) << "a record in another slot's file";
      ASSERT_GT(r.number, 0);
      ASSERT_LT(r.number, (int)seen.size());
      seen[(size_t)r.number]++;
    }
  }
  for (int n = 1; n < (int)seen.size(); n++) EXPECT_EQ(1, seen[(size_t)n]) << "record " << n;
}

// ---- Items ended later ----

// Two writers end items on the one head handle without a write; settling either writes the
// buffer with both, and a settled ticket costs nothing more.
TEST_F(Db, ItemsEndedLaterWaitInTheHandleUntilOneSettleWritesThemAll) {
  ASSERT_EQ(1, db_init());
  later_item a = store_later(1, "alpha");
  later_item b;
  std::thread([&] { b = store_later(1, "beta"); }).join();
  ASSERT_EQ(a.loc.slot, b.loc.slot);
  EXPECT_EQ(a.loc.offset + a.loc.length, b.loc.offset);
  EXPECT_EQ(a.loc.offset + a.loc.length, a.t.end);
  EXPECT_EQ(0, itm_length(a.loc.slot)) << "no item is written before its settle";
  char err[DB_TEXT_SIZE] = "";
  EXPECT_EQ(1, db_write_settle(&a.t, 1, err)) << err;
  EXPECT_EQ(b.t.end, itm_length(a.loc.slot)) << "the settle wrote the whole buffer";
  DbTicket both[2] = {a.t, b.t};
  EXPECT_EQ(1, db_write_settle(both, 2, err)) << err;
  EXPECT_EQ("alpha", read(a.loc, DB_PART_HEAD).text);
  EXPECT_EQ("beta", read(b.loc, DB_PART_HEAD).text);
  Bucket bk;
  ASSERT_EQ(1, db_slot_get(a.loc.slot, &bk));
  EXPECT_EQ(2, bk.items);
  EXPECT_EQ(b.t.end, bk.size);
}

// A failed item rewound behind items ended later keeps them: the next item follows them.
TEST_F(Db, RewindKeepsTheItemsEndedBeforeItInTheBuffer) {
  ASSERT_EQ(1, db_init());
  later_item kept = store_later(1, "kept");
  char err[DB_TEXT_SIZE] = "";
  BucketHandle *h = db_write_open(0, 1, groups_of({1}), err);
  ASSERT_NE(nullptr, h) << err;
  ASSERT_EQ(1, db_write_add(h, "dropped", 7, err));
  EXPECT_EQ(1, db_write_rewind(h));
  db_write_close(h, err);
  later_item next = store_later(1, "next");
  ASSERT_EQ(kept.loc.slot, next.loc.slot);
  EXPECT_EQ(kept.t.end, next.loc.offset);
  DbTicket both[2] = {kept.t, next.t};
  EXPECT_EQ(1, db_write_settle(both, 2, err)) << err;
  EXPECT_EQ(next.t.end, itm_length(next.loc.slot));
  EXPECT_EQ("kept", read(kept.loc, DB_PART_HEAD).text);
  EXPECT_EQ("next", read(next.loc, DB_PART_HEAD).text);
}

// Every road that closes a handle or moves it to another bucket writes what it held first: a
// settle afterwards finds the item in the file, though no handle holds its slot any more.
TEST_F(Db, ClosingOrMovingAHandleWritesTheItemsItHeld) {
  // A 1 MB spool: buckets are full past 100,000 bytes.
  load("", "\tg_spool path=\"SPOOL\" mb=1\n");
  struct road {
    const char *name;
    bool fill;  // the bucket is near full before the item
    void (*run)();
  };
  const road roads[] = {
      {"db_write_flush", false, [] { db_write_flush(); }},
      {"db_close_all", false, [] { db_close_all(1, -1); }},
      {"db_close", false, [] { db_close(); }},
      {"the next item finds the bucket full", true, [] {
         char err[DB_TEXT_SIZE];
         BucketHandle *h = db_write_open(0, 0, groups_of({1}), err);
         if (h) db_write_add(h, "z", 1, err), db_write_end(h, err), db_write_close(h, err);
       }},
  };
  for (const road &r : roads) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(1, db_init());
    if (r.fill) {
      ItemLoc probe = store(0, 0, "p");
      store(0, 0, std::string((size_t)(99990 - (probe.offset + probe.length) - 19), 'f'));
    }
    std::string text = std::string("held over ") + r.name;
    later_item it = store_later(0, text);
    ASSERT_LT(itm_length(it.loc.slot), it.t.end) << "the item waits in its handle";
    r.run();
    EXPECT_GE(itm_length(it.loc.slot), it.t.end);
    char err[DB_TEXT_SIZE] = "";
    EXPECT_EQ(1, db_write_settle(&it.t, 1, err)) << err;
    db_close();
    db_forget();
    ASSERT_EQ(1, db_init());
    EXPECT_EQ(text, read(it.loc, DB_PART_HEAD).text);
    db_close();
    db_forget();
  }
}

// A write that fails (the file may not grow past a limit) loses what the buffer held past the
// point the file reached: exactly the tickets of those items fail, however far later items that
// take the lost offsets run on.
TEST_F(Db, FailedWriteFailsExactlyTheTicketsWhoseBytesItLost) {
  ASSERT_EQ(1, db_init());
  ItemLoc first = store(0, 1, "first");
  struct cut {
    const char *name;
    int at;  // where the file stops growing: 0 x's start, 1 inside x, 2 x's end, 3 y's end
    bool x_kept, y_kept;
  };
  const cut cuts[] = {
      {"at x's start", 0, false, false},
      {"inside x", 1, false, false},
      {"at x's end", 2, true, false},
      {"past y", 3, true, true},
  };
  for (const cut &c : cuts) {
    SCOPED_TRACE(c.name);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The bucket as the parent knows it: an earlier case's child wrote past its first item.
      char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
      if (!db_itm_path(first.slot, path, err) || truncate(path, first.offset + first.length) != 0) _exit(1);
      later_item x = store_later(1, std::string(300, 'x'));
      later_item y = store_later(1, std::string(300, 'y'));
      if (x.loc.slot != first.slot || y.loc.offset != x.t.end || itm_length(first.slot) != x.loc.offset) _exit(2);
      long long limits[] = {x.loc.offset, x.loc.offset + 100, x.t.end, y.t.end};
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit was, tight;
      getrlimit(RLIMIT_FSIZE, &was);
      tight = was;
      tight.rlim_cur = (rlim_t)limits[c.at];
      if (setrlimit(RLIMIT_FSIZE, &tight) != 0) _exit(3);
      if (db_write_settle(&y.t, 1, err) != (c.y_kept ? 1 : 0)) _exit(4);
      setrlimit(RLIMIT_FSIZE, &was);
      if (db_write_settle(&x.t, 1, err) != (c.x_kept ? 1 : 0)) _exit(5);
      // The next item goes where the file ends, over the lost bytes, and runs past them all.
      later_item z = store_later(1, std::string(1000, 'z'));
      long long end = c.y_kept ? y.t.end : c.x_kept ? x.t.end : limits[c.at];
      if (z.loc.offset != end) _exit(6);
      if (db_write_settle(&z.t, 1, err) != 1) _exit(7);
      if (db_write_settle(&x.t, 1, err) != (c.x_kept ? 1 : 0)) _exit(8);
      if (db_write_settle(&y.t, 1, err) != (c.y_kept ? 1 : 0)) _exit(9);
      if (read(z.loc, DB_PART_HEAD).text != std::string(1000, 'z')) _exit(10);
      if (c.x_kept && read(x.loc, DB_PART_HEAD).text != std::string(300, 'x')) _exit(11);
      if (c.y_kept && read(y.loc, DB_PART_HEAD).text != std::string(300, 'y')) _exit(12);
      _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(0, WEXITSTATUS(st)) << "4/5: a ticket judged wrongly; 8/9: judged wrongly after its offsets were taken again";
  }
}

// A kill while items wait in a handle, after a table save that counted them: the bucket is
// shorter than its recorded size. The check of an unclean start takes the file's length, and
// the next item follows the last one in the file, with no gap.
TEST_F(Db, KillWithItemsInTheHandleLeavesABucketTheStartShortens) {
  ASSERT_EQ(1, db_init());
  db_close();
  db_forget();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    db_init();
    ItemLoc kept = store(0, 1, "kept");
    later_item lost = store_later(1, "never written");
    if (kept.slot != lost.loc.slot || itm_length(kept.slot) != kept.offset + kept.length) _exit(2);
    if (!db_write_buckets()) _exit(3);
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  ASSERT_EQ(1, db_init());
  ItemLoc kept{1, 0, 0};
  kept.length = DB_SEP_LEN + 4 + DB_END_LEN;
  Bucket b;
  ASSERT_EQ(1, db_slot_get(kept.slot, &b));
  ASSERT_GT(b.size, kept.length) << "the saved size counts the item that never reached the file";
  EXPECT_GT(db_check_sizes(), 0);
  ASSERT_EQ(1, db_slot_get(kept.slot, &b));
  EXPECT_EQ(kept.length, b.size);
  EXPECT_EQ("kept", read(kept, DB_PART_HEAD).text);
  ItemLoc next = store(0, 1, "next");
  EXPECT_EQ(kept.slot, next.slot);
  EXPECT_EQ(kept.length, next.offset);
  EXPECT_EQ("next", read(next, DB_PART_HEAD).text);
}

TEST_F(Db, IdxRecordsAndATornIndexFile) {
  ASSERT_EQ(1, db_init());
  ItemLoc head = store(0, 1, "h");
  ItemLoc body = store(0, 0, "b");
  char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
  ASSERT_EQ(1, db_idx_path(head.slot, path, err));
  write_file(path, std::string(30, 'Q'));  // torn: 30 bytes
  db_idx_close_idle();
  ASSERT_EQ(1, db_idx_add(7, 42, 1, &head, &body));
  ItemLoc none{body.slot, 0, 0};
  ASSERT_EQ(1, db_idx_add(8, 43, 0, &head, &none));
  std::string idx = read_file(path);
  ASSERT_EQ(56u + 2 * 28u, idx.size());
  EXPECT_EQ(std::string(26, '\0'), idx.substr(30, 26));
  struct {
    size_t at;
    int32_t gid, number, xpost, slot, offset, length;
  } recs[] = {{56, 7, 42, 1, head.slot, head.offset, head.length}, {84, 8, 43, 0, head.slot, head.offset, head.length}};
  for (auto &r : recs) {
    EXPECT_EQ(r.gid, get32(idx, r.at));
    EXPECT_EQ(r.number, get32(idx, r.at + 4));
    EXPECT_EQ(r.xpost, get32(idx, r.at + 8));
    EXPECT_EQ(r.slot, get32(idx, r.at + 12));
    EXPECT_EQ(r.offset, get32(idx, r.at + 16));
    EXPECT_EQ(r.length, get32(idx, r.at + 20));
  }
  ASSERT_EQ(1, db_idx_path(body.slot, path, err));
  std::string bidx = read_file(path);
  ASSERT_EQ(28u, bidx.size()) << "a body of length 0 writes only the head record";
  EXPECT_EQ(7, get32(bidx, 0));
  EXPECT_EQ(1, get32(bidx, 8));
  EXPECT_EQ(body.length, get32(bidx, 20));
}

// The disk fills up under a bucket's .idx files: the append that meets it may be cut short, or
// the body's file may be full while the head's still has room. Either way db_idx_add fails and
// leaves nothing of the article behind (a rebuild would index a head without its body as one
// whose body was never fetched), and the records added once there is room again land whole on
// record boundaries, where a rebuild reads them.
TEST_F(Db, IdxAppendThatMeetsAFullDiskLeavesNoPartOfTheArticle) {
  struct row {
    const char *name;
    int gid;
    int body_ahead;  // extra body records written first, so the body's file is the first to hit the limit
    int room;        // bytes the limit leaves past the larger file's end
  } rows[] = {{"torn append", 7, 0, 10}, {"body full, head has room", 8, 3, 0}};
  ASSERT_EQ(1, db_init());
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    ItemLoc head = store(0, 1, "h");
    ItemLoc body = store(0, 0, "b");
    ASSERT_NE(head.slot, body.slot);
    char hpath[DB_TEXT_SIZE], bpath[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
    ASSERT_EQ(1, db_idx_path(head.slot, hpath, err));
    ASSERT_EQ(1, db_idx_path(body.slot, bpath, err));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (db_idx_add(r.gid, 1, 0, &head, &body) != 1) _exit(2);
      for (int k = 0; k < r.body_ahead; k++) {
        BucketIdxRec extra{9, 100 + k, 0, body.slot, body.offset, body.length, 0};
        if (db_idx_write(&extra) != 1) _exit(3);
      }
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit was, tight;
      getrlimit(RLIMIT_FSIZE, &was);
      tight = was;
      tight.rlim_cur = (rlim_t)(std::max(read_file(hpath).size(), read_file(bpath).size()) + (size_t)r.room);
      if (r.body_ahead) tight.rlim_cur = (rlim_t)(read_file(hpath).size() + 28);
      if (setrlimit(RLIMIT_FSIZE, &tight) != 0) _exit(4);
      int failed = db_idx_add(r.gid, 2, 0, &head, &body);
      setrlimit(RLIMIT_FSIZE, &was);
      if (failed != 0) _exit(5);
      if (db_idx_add(r.gid, 3, 0, &head, &body) != 1) _exit(6);
      _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    ASSERT_EQ(0, WEXITSTATUS(st)) << "5: the failed add was answered as done";
    for (const char *path : {hpath, bpath}) {
      SCOPED_TRACE(path);
      std::string idx = read_file(path);
      EXPECT_EQ(0u, idx.size() % 28) << "a torn record stays";
      std::vector<int> numbers;
      for (size_t at = 0; at + 28 <= idx.size(); at += 28)
        if (get32(idx, at) == r.gid) numbers.push_back(get32(idx, at + 4));
      EXPECT_EQ((std::vector<int>{1, 3}), numbers);
    }
  }
}

// Writers of one bucket's index share its handle: every record lands whole, none is lost, and
// each writer's records keep their order.
TEST_F(Db, IdxWritersShareTheHandleAndRecordsStayWhole) {
  ASSERT_EQ(1, db_init());
  ItemLoc head = store(0, 1, "h");
  const int writers = 4, each = 2000;
  std::vector<std::thread> ts;
  for (int w = 0; w < writers; w++)
    ts.emplace_back([&, w] {
      for (int n = 1; n <= each; n++) {
        BucketIdxRec r{100 + w, n, 0, head.slot, head.offset, head.length, 0};
        EXPECT_EQ(1, db_idx_write(&r));
      }
    });
  for (auto &t : ts) t.join();
  char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
  ASSERT_EQ(1, db_idx_path(head.slot, path, err));
  std::string idx = read_file(path);
  ASSERT_EQ((size_t)writers * each * 28, idx.size());
  std::vector<int> last(writers, 0);
  for (size_t at = 0; at < idx.size(); at += 28) {
    int w = get32(idx, at) - 100;
    ASSERT_TRUE(w >= 0 && w < writers) << "torn record at " << at;
    EXPECT_EQ(last[w] + 1, get32(idx, at + 4)) << "writer " << w;
    last[w] = get32(idx, at + 4);
    EXPECT_EQ(head.slot, get32(idx, at + 12));
  }
  for (int w = 0; w < writers; w++) EXPECT_EQ(each, last[w]);
}

TEST_F(Db, HandleLimitsAcrossThreads) {
  ASSERT_EQ(1, db_init());
  char err[DB_TEXT_SIZE];
  // Header kind: one handle; a second writer waits for the first to close.
  BucketHandle *h1 = db_write_open(0, 1, groups_of({1}), err);
  ASSERT_NE(nullptr, h1);
  std::atomic<int> got{0};
  std::thread second([&] {
    char e[DB_TEXT_SIZE];
    BucketHandle *h2 = db_write_open(0, 1, groups_of({1}), e);
    got.store(1);
    db_write_add(h2, "2", 1, e);
    db_write_end(h2, e);
    db_write_close(h2, e);
  });
  // The second open must still be waiting while the first handle is busy.
  EXPECT_FALSE(zn_test::wait_until([&] { return got.load() != 0; }, std::chrono::milliseconds(300)));
  db_write_add(h1, "1", 1, err);
  db_write_end(h1, err);
  db_write_close(h1, err);
  ASSERT_TRUE(zn_test::wait_until([&] { return got.load() != 0; }));
  second.join();
  EXPECT_EQ(1, db_pile_handles(0, 1, nullptr));

  // Body kind: six busy handles; a seventh writer waits.
  std::vector<BucketHandle *> bodies;
  for (int i = 0; i < 6; i++) bodies.push_back(db_write_open(0, 0, groups_of({1}), err));
  int busy = 0;
  EXPECT_EQ(6, db_pile_handles(0, 0, &busy));
  EXPECT_EQ(6, busy);
  std::atomic<int> seventh{0};
  std::thread t7([&] {
    char e[DB_TEXT_SIZE];
    BucketHandle *h = db_write_open(0, 0, groups_of({1}), e);
    seventh.store(1);
    db_write_end(h, e);
    db_write_close(h, e);
  });
  EXPECT_FALSE(zn_test::wait_until([&] { return seventh.load() != 0; }, std::chrono::milliseconds(300)));
  db_write_end(bodies[0], err);
  db_write_close(bodies[0], err);
  ASSERT_TRUE(zn_test::wait_until([&] { return seventh.load() != 0; }));
  t7.join();
  // Six body buckets, each written by one handle: their slots are all different.
  std::vector<int> slots;
  for (BucketHandle *h : bodies) {
    int s, o, l;
    db_write_where(h, &s, &o, &l);
    slots.push_back(s);
  }
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(slots.end(), std::unique(slots.begin(), slots.end()));
  for (size_t i = 1; i < bodies.size(); i++) {
    db_write_end(bodies[i], err);
    db_write_close(bodies[i], err);
  }
  db_write_flush();
  EXPECT_EQ(0, db_pile_handles(0, 0, nullptr));
}

// A window keeps its head handle from one article to the next: another writer neither waits for
// it (the pile's one head handle is not counted) nor for the items it found in its buffer.
TEST_F(Db, WindowsKeptHandleHoldsNoOtherWriterBack) {
  ASSERT_EQ(1, db_init());
  char err[DB_TEXT_SIZE] = "";
  later_item a = store_later(1, "alpha");
  BucketHandle *kept = db_write_begin_kept(nullptr, 0, 1, groups_of({1}), err);
  ASSERT_NE(nullptr, kept) << err;
  std::atomic<int> settled{-1};
  std::thread settle([&] { settled.store(db_write_settle(&a.t, 1, nullptr)); });
  bool in_time = zn_test::wait_until([&] { return settled.load() >= 0; });
  EXPECT_TRUE(in_time) << "the earlier writer's settle waited for the window";
  EXPECT_EQ(1, db_write_add(kept, "w1", 2, err)) << err;
  DbTicket w1{}, w2{};
  EXPECT_EQ(1, db_write_end_later(kept, &w1, err)) << err;
  ItemLoc l1{}, l2{}, other{};
  db_write_where(kept, &l1.slot, &l1.offset, &l1.length);

  std::atomic<int> opened{0};
  std::thread writer([&] {
    other = store(0, 1, "other");
    opened.store(1);
  });
  bool not_held = zn_test::wait_until([&] { return opened.load() != 0; });
  EXPECT_TRUE(not_held) << "a writer waited for the window's kept handle";
  if (!in_time || !not_held) db_write_close(kept, err);  // lets the waiters end
  settle.join();
  writer.join();
  if (!in_time || !not_held) return;
  EXPECT_EQ(1, settled.load());
  EXPECT_NE(other.slot, l1.slot);

  EXPECT_EQ(kept, db_write_begin_kept(kept, 0, 1, groups_of({1}), err)) << err;
  EXPECT_EQ(1, db_write_add(kept, "w2", 2, err)) << err;
  EXPECT_EQ(1, db_write_end_later(kept, &w2, err)) << err;
  db_write_where(kept, &l2.slot, &l2.offset, &l2.length);
  EXPECT_EQ(l1.slot, l2.slot);
  EXPECT_EQ(l1.offset + l1.length, l2.offset);
  EXPECT_EQ(1, db_write_close(kept, err));
  DbTicket both[2] = {w1, w2};
  EXPECT_EQ(1, db_write_settle(both, 2, err)) << err;
  EXPECT_EQ("alpha", read(a.loc, DB_PART_HEAD).text);
  EXPECT_EQ("w1", read(l1, DB_PART_HEAD).text);
  EXPECT_EQ("w2", read(l2, DB_PART_HEAD).text);
  EXPECT_EQ("other", read(other, DB_PART_HEAD).text);
  int busy = -1;
  EXPECT_EQ(2, db_pile_handles(0, 1, &busy));
  EXPECT_EQ(0, busy);
  Bucket bk;
  ASSERT_EQ(1, db_slot_get(l2.slot, &bk));
  EXPECT_EQ(w2.end, bk.size) << "the slot counts each item once, as it ends";
}

// A window's items count as the next begins or the handle goes back: a failed item after them
// takes nothing of theirs, and the next writer starts behind them.
TEST_F(Db, WindowsItemsCountOnceAndSurviveAFailedItemAfterThem) {
  ASSERT_EQ(1, db_init());
  char err[DB_TEXT_SIZE] = "";
  BucketHandle *kept = db_write_begin_kept(nullptr, 0, 1, groups_of({1}), err);
  ASSERT_NE(nullptr, kept) << err;
  DbTicket t[2] = {};
  ItemLoc loc[2] = {};
  const char *text[2] = {"first", "second"};
  for (int i = 0; i < 2; i++) {
    if (i) {
      ASSERT_EQ(kept, db_write_begin_kept(kept, 0, 1, groups_of({1}), err)) << err;
    }
    ASSERT_EQ(1, db_write_add(kept, text[i], (int)strlen(text[i]), err)) << err;
    ASSERT_EQ(1, db_write_end_later(kept, &t[i], err)) << err;
    db_write_where(kept, &loc[i].slot, &loc[i].offset, &loc[i].length);
  }
  ASSERT_EQ(kept, db_write_begin_kept(kept, 0, 1, groups_of({1}), err)) << err;
  ASSERT_EQ(1, db_write_add(kept, "given up", 8, err)) << err;
  EXPECT_EQ(1, db_write_rewind(kept));
  EXPECT_EQ(1, db_write_close(kept, err));
  EXPECT_EQ(1, db_write_settle(t, 2, err)) << err;
  Bucket bk;
  ASSERT_EQ(1, db_slot_get(loc[0].slot, &bk));
  EXPECT_EQ(2, bk.items);
  EXPECT_EQ(t[1].end, bk.size);
  EXPECT_EQ(t[1].end, itm_length(loc[0].slot));
  later_item next = store_later(1, "third");
  EXPECT_EQ(loc[0].slot, next.loc.slot);
  EXPECT_EQ(t[1].end, next.loc.offset);
  EXPECT_EQ(1, db_write_settle(&next.t, 1, err)) << err;
  for (int i = 0; i < 2; i++) EXPECT_EQ(text[i], read(loc[i], DB_PART_HEAD).text);
  EXPECT_EQ("third", read(next.loc, DB_PART_HEAD).text);
  ASSERT_EQ(1, db_slot_get(loc[0].slot, &bk));
  EXPECT_EQ(3, bk.items);
}

// A window's items fill its bucket no further than single items do, and every one of them,
// and a failed one among them, is counted and read back as it was written.
TEST_F(Db, WindowsItemsMoveOnFromAFullBucketAndCountEach) {
  // A 1 MB spool: buckets are full past 100,000 bytes.
  load("", "\tg_spool path=\"SPOOL\" mb=1\n");
  ASSERT_EQ(1, db_init());
  char err[DB_TEXT_SIZE] = "";
  BucketHandle *kept = nullptr;
  std::vector<DbTicket> tickets;
  std::vector<ItemLoc> locs;
  std::vector<std::string> texts;
  for (int i = 0; i < 40; i++) {
    kept = db_write_begin_kept(kept, 0, 0, groups_of({1}), err);
    ASSERT_NE(nullptr, kept) << err;
    std::string text = std::to_string(i) + std::string(9000, (char)('a' + i % 26));
    ASSERT_EQ(1, db_write_add(kept, text.data(), (int)text.size(), err)) << err;
    if (i % 7 == 3) {
      EXPECT_EQ(1, db_write_rewind(kept)) << "item " << i << " given up";
      continue;
    }
    DbTicket t{};
    ASSERT_EQ(1, db_write_end_later(kept, &t, err)) << err;
    ItemLoc l{};
    db_write_where(kept, &l.slot, &l.offset, &l.length);
    tickets.push_back(t);
    locs.push_back(l);
    texts.push_back(text);
  }
  EXPECT_EQ(1, db_write_close(kept, err));
  EXPECT_EQ(1, db_write_settle(tickets.data(), (int)tickets.size(), err)) << err;
  std::map<int, std::pair<int, int>> per_slot;  // slot -> items, end of its last item
  for (size_t i = 0; i < locs.size(); i++) {
    EXPECT_TRUE(texts[i] == read(locs[i], DB_PART_HEAD).text) << "item " << i;
    auto &p = per_slot[locs[i].slot];
    p.first++;
    p.second = std::max(p.second, tickets[i].end);
  }
  EXPECT_GE(per_slot.size(), 3u) << "a bucket past its limit takes no more items";
  for (auto &[slot, p] : per_slot) {
    Bucket bk;
    ASSERT_EQ(1, db_slot_get(slot, &bk));
    EXPECT_EQ(p.first, bk.items) << "slot " << slot;
    EXPECT_EQ(p.second, bk.size) << "slot " << slot;
    EXPECT_LE(bk.size, 100000 + 9100) << "slot " << slot;
  }
}

// The store closes (its table saved for the last time) while a window still holds an item
// ended in its kept handle: the item is not acknowledged, as the saved table may not count it.
TEST_F(Db, WindowsItemIsRefusedWhenTheStoreClosedBeforeItsSettle) {
  ASSERT_EQ(1, db_init());
  char err[DB_TEXT_SIZE] = "";
  BucketHandle *kept = db_write_begin_kept(nullptr, 0, 1, groups_of({1}), err);
  ASSERT_NE(nullptr, kept) << err;
  ASSERT_EQ(1, db_write_add(kept, "late", 4, err)) << err;
  DbTicket t{};
  ASSERT_EQ(1, db_write_end_later(kept, &t, err)) << err;
  db_close();
  db_write_close(kept, err);
  EXPECT_EQ(0, db_write_settle(&t, 1, err));
}

// A window's handle writes its items as it goes back, while it is still the window's: the
// settle after it needs no handle, so another writer that takes the handle meanwhile holds it
// back in no way, and a write that fails there fails exactly the items whose bytes it lost.
TEST_F(Db, WindowsHandleWritesItsItemsAsItGoesBack) {
  ASSERT_EQ(1, db_init());
  ItemLoc first = store(0, 1, "first");
  struct road {
    const char *name;
    int at;  // where the file stops growing: 0 nowhere, 1 at w1's start, 2 inside w1, 3 at w1's end
    bool w1_kept, w2_kept;
  };
  const road roads[] = {
      {"both written", 0, true, true},
      {"cut at w1's start", 1, false, false},
      {"cut inside w1", 2, false, false},
      {"cut at w1's end", 3, true, false},
  };
  for (const road &r : roads) {
    SCOPED_TRACE(r.name);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A settle that waited on the other writer's handle would never end.
      alarm(20);
      char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE] = "";
      if (!db_itm_path(first.slot, path, err) || truncate(path, first.offset + first.length) != 0) _exit(1);
      BucketHandle *kept = db_write_begin_kept(nullptr, 0, 1, groups_of({1}), err);
      if (!kept) _exit(2);
      DbTicket t[2] = {};
      ItemLoc loc[2] = {};
      const std::string text[2] = {std::string(300, 'a'), std::string(300, 'b')};
      for (int i = 0; i < 2; i++) {
        if (i && db_write_begin_kept(kept, 0, 1, groups_of({1}), err) != kept) _exit(3);
        if (!db_write_add(kept, text[i].data(), (int)text[i].size(), err) || !db_write_end_later(kept, &t[i], err)) _exit(4);
        db_write_where(kept, &loc[i].slot, &loc[i].offset, &loc[i].length);
      }
      if (loc[0].slot != first.slot || itm_length(first.slot) >= t[1].end) _exit(5);
      long long limits[] = {0, loc[0].offset, loc[0].offset + 100, t[0].end};
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit was, tight;
      getrlimit(RLIMIT_FSIZE, &was);
      tight = was;
      if (r.at) tight.rlim_cur = (rlim_t)limits[r.at];
      if (setrlimit(RLIMIT_FSIZE, &tight) != 0) _exit(6);
      db_write_close(kept, err);
      setrlimit(RLIMIT_FSIZE, &was);
      long long end = r.w2_kept ? t[1].end : r.w1_kept ? t[0].end : limits[r.at];
      if (itm_length(first.slot) != end) _exit(7);
      // Another writer takes the pile's head handle and keeps it busy through the settles.
      BucketHandle *other = db_write_open(0, 1, groups_of({1}), err);
      if (!other) _exit(8);
      if (db_write_settle(&t[0], 1, err) != (r.w1_kept ? 1 : 0)) _exit(9);
      if (db_write_settle(&t[1], 1, err) != (r.w2_kept ? 1 : 0)) _exit(10);
      if (!db_write_add(other, "z", 1, err) || !db_write_end(other, err)) _exit(11);
      ItemLoc z{};
      db_write_where(other, &z.slot, &z.offset, &z.length);
      db_write_close(other, err);
      if (z.slot == first.slot && z.offset != end) _exit(12);
      for (int i = 0; i < 2; i++)
        if ((i ? r.w2_kept : r.w1_kept) && read(loc[i], DB_PART_HEAD).text != text[i]) _exit(13);
      if (read(z, DB_PART_HEAD).text != "z") _exit(14);
      _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st)) << "signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0) << " (14: a settle waited)";
    EXPECT_EQ(0, WEXITSTATUS(st)) << "7: the close did not write the window's items; 9/10: a ticket judged wrongly";
  }
}

TEST_F(Db, FlushedHandleReusesTheCurrentBucket) {
  ASSERT_EQ(1, db_init());
  ItemLoc a = store(0, 0, "a");
  db_write_flush();
  ItemLoc b = store(0, 0, "b");
  EXPECT_EQ(a.slot, b.slot);
  db_close_all(1, -1);
  ItemLoc c = store(0, 0, "c");
  EXPECT_NE(a.slot, c.slot) << "a close-all ends the current bucket";
}

TEST_F(Db, DbBreakRefusesEveryWrite) {
  load("\tg_db_break true\n");
  ASSERT_EQ(1, db_init());
  char err[DB_TEXT_SIZE] = "";
  EXPECT_EQ(nullptr, db_write_open(0, 1, groups_of({1}), err));
  EXPECT_NE(nullptr, strstr(err, "failed G_DB_BREAK")) << err;
  EXPECT_NE(nullptr, strstr(err, "Open iswrite (")) << err;
}

TEST_F(Db, ClosedStoreRefusesAnItemInFlight) {
  ASSERT_EQ(1, db_init());
  char err[DB_TEXT_SIZE];
  BucketHandle *h = db_write_open(0, 1, groups_of({1}), err);
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(1, db_write_add(h, "abc", 3, err));
  db_close();
  EXPECT_EQ(0, db_write_add(h, "def", 3, err));
  EXPECT_EQ(0, db_write_end(h, err));
  db_write_close(h, err);
  EXPECT_EQ(nullptr, db_write_open(0, 1, groups_of({1}), err));
}

TEST_F(Db, FullTableGrowsInPlace) {
  mkdir(dir_.file("work").c_str(), 0700);
  write_file(work("bkt.max"), "3\n");
  ASSERT_EQ(1, db_init());
  ASSERT_EQ(3, db_slot_count());
  ItemLoc a = store(0, 1, "a");   // slot 1
  ItemLoc b = store(0, 0, "b");   // slot 2
  ItemLoc c = store(1, 1, "c");   // no free slot: the table grows to 6
  EXPECT_EQ(6, db_slot_count());
  EXPECT_EQ(3, c.slot);
  EXPECT_EQ("6\n", read_file(work("bkt.max")));
  for (auto &l : {a, b, c}) EXPECT_EQ(0, read(l, DB_PART_HEAD).last);
  // A restart keeps the grown size and the journaled slot.
  db_close();
  db_forget();
  ASSERT_EQ(1, db_init());
  EXPECT_EQ(6, db_slot_count());
  EXPECT_EQ("c", read(c, DB_PART_HEAD).text);
}

TEST_F(Db, TableAtTheGrowthLimitRefusesTheBucketAndGoesOn) {
  mkdir(dir_.file("work").c_str(), 0700);
  int n = DB_SLOTS_GROW_LIMIT;
  std::string img = table_bytes(n);
  for (int i = 1; i < n; i++) img[(size_t)i * 80 + 64] = 1;  // every slot in use, none current
  write_file(work("bkt.idx"), img);
  ASSERT_EQ(1, db_init());
  char err[DB_TEXT_SIZE] = "";
  EXPECT_EQ(nullptr, db_write_open(0, 1, groups_of({1}), err));
  EXPECT_NE(nullptr, strstr(err, "bucket table is full")) << err;
  EXPECT_EQ(n, db_slot_count());
  // The operator is warned once, by the open that met the full table.
  emsg_flush_all();
  std::string l = read_file(dir_.file("news.log"));
  size_t at = l.find("FAULT: bucket table full");
  EXPECT_NE(std::string::npos, at) << l;
  EXPECT_EQ(std::string::npos, l.find("FAULT: bucket table full", at + 1)) << l;
}

// ---- Kill -9 ----

TEST_F(Db, AcknowledgedItemsSurviveSigkill) {
  ASSERT_EQ(1, db_init());
  db_close();
  db_forget();
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    db_init();
    for (int i = 0;; i++) {
      char err[DB_TEXT_SIZE];
      std::string text = "item " + std::to_string(i) + std::string((size_t)(i * 37 % 3000), 'k') + "\r\n";
      BucketHandle *h = db_write_open(0, i % 2, groups_of({1}), err);
      if (!h) _exit(3);
      db_write_add(h, text.data(), (int)text.size(), err);
      if (!db_write_end(h, err)) _exit(4);
      ItemLoc loc;
      db_write_where(h, &loc.slot, &loc.offset, &loc.length);
      db_write_close(h, err);
      int rec[4] = {i, loc.slot, loc.offset, loc.length};
      if (write(fds[1], rec, sizeof rec) != (ssize_t)sizeof rec) _exit(5);
    }
  }
  close(fds[1]);
  std::vector<std::array<int, 4>> got;
  std::array<int, 4> rec;
  while (got.size() < 300 && ::read(fds[0], rec.data(), sizeof rec) == (ssize_t)sizeof rec) got.push_back(rec);
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
  close(fds[0]);
  ASSERT_EQ(300u, got.size());

  // Unclean start: the saved sizes are those of the child's start; the files are longer.
  ASSERT_EQ(1, db_init());
  EXPECT_GT(db_check_sizes(), 0);
  for (auto &r : got) {
    std::string want = "item " + std::to_string(r[0]) + std::string((size_t)(r[0] * 37 % 3000), 'k') + "\r\n";
    readout out = read({r[1], r[2], r[3]}, DB_PART_HEAD);
    EXPECT_EQ(want, out.text) << "item " << r[0];
  }
  for (int i = 0; i < 4; i++) {
    ItemLoc loc = store(0, i % 2, "after");
    for (auto &r : got)
      if (r[1] == loc.slot) {
        EXPECT_GE(loc.offset, r[2] + r[3]) << "new item overlaps item " << r[0];
      }
  }
}

}  // namespace

namespace {

// ---- The real server on a spool that runs full ----

std::string full_id(int i) { return "<f" + std::to_string(i) + "@full.test>"; }
// From this index on the bodies are many times a write handle's buffer: their bytes leave in
// writes of their own while the body comes in, and one the full disk cuts is rewound, leaving
// bytes past the bucket's end for the next items to be written over.
constexpr int k_big_from = 100000;
// Bodies of different lengths, so that an article served from another one's place shows.
std::string full_body(int i) {
  std::string b;
  for (int line = 0; line < (i >= k_big_from ? 6000 : 8) + i % 23; line++)
    b += "article " + std::to_string(i) + " line " + std::to_string(line) + " of the full spool test\r\n";
  return b;
}
std::string full_article(int i) {
  return "Path: fullpeer\r\nFrom: f@full.test\r\nNewsgroups: full.test\r\nSubject: full " + std::to_string(i) +
         "\r\nMessage-ID: " + full_id(i) + "\r\n\r\n" + full_body(i) + ".\r\n";
}

// A server home whose named store folders ("spool", "work" or both) lie on one small disk.
class FullDiskHome {
 public:
  explicit FullDiskHome(const std::string &folders) : home_(false), folders_(folders) {}
  // False with the reason when no small disk can be had here.
  bool setup(std::string *why) {
    if (!disk_.mount(home_.file("disk"), 1024, why)) return false;
    ini_ = zn_news_test::write_ini(home_, "\tg_history_path \"" + home_.file("hist") + "\"\n\tg_spool path=\"" +
                                              folder("spool") + "\" mb=1000\n\tg_spool_min \"-1mb\"\n"
                                              "\tg_work_min \"-1mb\"\n\tg_access_feed \"127.0.0.1\"\n"
                                              "\tg_group_auto \"true\"\n");
    // The work folder of the ini's first lines is replaced by the one on the disk.
    std::string text = zn_test::read_file(ini_);
    std::string was = "\tg_work_path \"" + home_.file("work") + "\"";
    text.replace(text.find(was), was.size(), "\tg_work_path \"" + folder("work") + "\"");
    return zn_test::write_file(ini_, text);
  }
  int start(zn_news_test::Server &s, int run) {
    s.wrapper = disk_.wrapper();
    int port = zn_news_test::start_listening(s, ini_, home_.file("out" + std::to_string(run) + ".txt"));
    EXPECT_GT(port, 0) << s.output();
    return port;
  }
  void stop(zn_news_test::Server &s) { zn_spool_test::stop_in_order(s, home_); }
  // Offers articles from next on until `failures` of them met the full disk, each answered
  // with the 400 that ends the stream and has the peer offer it again; the acknowledged ones go
  // into acked.
  void offer_until_full(int port, int failures) {
    zn_spool_test::Feeder f(port);
    int failed = 0;
    for (int tries = 0; failed < failures && tries < 3000; tries++, next_++) {
      std::string reply = f.offer(full_id(next_), full_article(next_));
      if (reply.compare(0, 4, "239 ") == 0) {
        acked_.push_back(next_);
      } else {
        ASSERT_EQ("400 ", reply.substr(0, 4)) << reply;
        failed++;
      }
    }
    ASSERT_EQ(failures, failed) << "the disk never ran full";
  }
  // The next articles offered are numbered from i on (from k_big_from: larger than a write
  // handle's buffer); none of them may have been offered before.
  void next_from(int i) { next_ = i; }
  void offer_with_room(int port, int count) {
    zn_spool_test::Feeder f(port);
    for (int k = 0; k < count; k++, next_++) {
      ASSERT_EQ("239 ", f.offer(full_id(next_), full_article(next_)).substr(0, 4)) << full_id(next_);
      acked_.push_back(next_);
    }
  }
  // Offers count articles with room, each read back by a reader of its own as soon as it is
  // acknowledged, as a reader at the newest article does.
  void offer_and_read(int port, int count) {
    zn_spool_test::Feeder f(port);
    nntp_test::Client c;
    ASSERT_TRUE(c.connect_to("127.0.0.1", port));
    ASSERT_EQ("200", c.line_or_empty().substr(0, 3));
    for (int k = 0; k < count; k++, next_++) {
      ASSERT_EQ("239 ", f.offer(full_id(next_), full_article(next_)).substr(0, 4)) << full_id(next_);
      acked_.push_back(next_);
      std::string status;
      EXPECT_EQ(full_body(next_), zn_spool_test::fetch_body(c, full_id(next_), &status)) << full_id(next_) << " " << status;
    }
  }
  // Every acknowledged article is served whole under its id.
  void check_all(int port) {
    nntp_test::Client c;
    ASSERT_TRUE(c.connect_to("127.0.0.1", port));
    ASSERT_EQ("200", c.line_or_empty().substr(0, 3));
    int bad = 0;
    for (int i : acked_) {
      std::string status;
      bool whole = zn_spool_test::fetch_body(c, full_id(i), &status) == full_body(i);
      if (!whole && bad++ < 10) ADD_FAILURE() << full_id(i) << " not served whole: " << status;
    }
    EXPECT_EQ(0, bad) << "of " << acked_.size() << " acknowledged";
  }
  size_t acked() const { return acked_.size(); }
  std::string log() const { return zn_test::read_file(home_.file("news.log")); }
  zn_spool_test::SmallDisk disk_;

 private:
  std::string folder(const std::string &name) const {
    return folders_.find(name) != std::string::npos ? home_.file("disk/" + name) : home_.file(name);
  }
  zn_test::TempDir home_;
  std::string folders_, ini_;
  std::vector<int> acked_;
  int next_ = 0;
};

// Store folders on a disk that runs full: the articles refused there leave nothing behind that
// an orderly stop could save wrong. After a start while still full and then room, every
// acknowledged article reads back whole, new ones too.
TEST(DbFullDisk, OrderlyRestartWhileFullThenRoomKeepsEveryArticle) {
  for (const char *folders : {"spool", "work", "spool+work"}) {
    SCOPED_TRACE(folders);
    FullDiskHome h(folders);
    std::string why;
    if (!h.setup(&why)) GTEST_SKIP() << why;
    {
      zn_news_test::Server s;
      int port = h.start(s, 1);
      ASSERT_GT(port, 0);
      ASSERT_NO_FATAL_FAILURE(h.disk_.fill(40000));
      ASSERT_NO_FATAL_FAILURE(h.offer_until_full(port, 5));
      ASSERT_GT(h.acked(), 5u);
      ASSERT_NO_FATAL_FAILURE(h.stop(s));
    }
    zn_news_test::Server s;
    int port = h.start(s, 2);
    ASSERT_GT(port, 0);
    ASSERT_NO_FATAL_FAILURE(h.offer_until_full(port, 5));
    ASSERT_TRUE(h.disk_.room());
    ASSERT_NO_FATAL_FAILURE(h.offer_with_room(port, 40));
    h.check_all(port);
    ASSERT_NO_FATAL_FAILURE(h.stop(s));
  }
}

// Room again after writes cut by the full disk: the next articles reuse the offsets of the bytes
// those left in the file. Each read as soon as it is acknowledged reads whole, and stays there:
// no read serves bytes taken from the file before they were written again, and no read that
// fails drops an acknowledged article.
TEST(DbFullDisk, ArticlesReadAsTheyArriveAfterRoomReadWhole) {
  FullDiskHome h("spool");
  std::string why;
  if (!h.setup(&why)) GTEST_SKIP() << why;
  {
    zn_news_test::Server s;
    int port = h.start(s, 1);
    ASSERT_GT(port, 0);
    ASSERT_NO_FATAL_FAILURE(h.disk_.fill(400000));
    h.next_from(k_big_from);
    ASSERT_NO_FATAL_FAILURE(h.offer_until_full(port, 5));
    ASSERT_NO_FATAL_FAILURE(h.stop(s));
  }
  zn_news_test::Server s;
  int port = h.start(s, 2);
  ASSERT_GT(port, 0);
  ASSERT_NO_FATAL_FAILURE(h.offer_until_full(port, 5));
  ASSERT_TRUE(h.disk_.room());
  // Small ones now: many of them land in the bytes a cut write left.
  h.next_from(0);
  ASSERT_NO_FATAL_FAILURE(h.offer_and_read(port, 60));
  h.check_all(port);
  ASSERT_NO_FATAL_FAILURE(h.stop(s));
  EXPECT_EQ(std::string::npos, h.log().find("Corrupt item deleted")) << h.log();
}

}  // namespace
