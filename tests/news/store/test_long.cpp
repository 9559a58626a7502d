// The long-term history against real bucket files: queueing and writing out, the merge's rules,
// lookups and deletes, a kept "add_tmp", ids sharing word 1, and the queue lost by a kill -9.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "news/news.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "news/store/long.h"
#include "tests/news/store_test_util.h"
#include "tests/support/zn_test.h"

using zn_test::file_exists;
using zn_test::read_file;

// Found by the comparisons inside the standard library.
bool operator==(const long_rec &a, const long_rec &b) {
  return a.hash1 == b.hash1 && a.hash2 == b.hash2 && a.gid == b.gid && a.number == b.number;
}

namespace {

// A gid no test gives a group, so no low water mark drops its records.
constexpr int k_gid = 9001;

// "<n@domain>" (appended piece by piece: a prefix added to a temporary trips a false compiler
// warning).
std::string tid(int n, const char *domain) {
  return std::string("<").append(std::to_string(n)).append("@").append(domain).append(">");
}

std::string bytes_of(const std::vector<long_rec> &recs) {
  std::string s;
  for (const long_rec &r : recs) {
    for (uint32_t v : {r.hash1, r.hash2, (uint32_t)r.gid, (uint32_t)r.number})
      for (int i = 0; i < 4; i++) s.push_back((char)(v >> (8 * i)));
  }
  return s;
}

std::vector<long_rec> recs_of(const std::string &s) {
  std::vector<long_rec> v;
  auto word = [&](size_t at) {
    uint32_t x = 0;
    for (int i = 0; i < 4; i++) x |= (uint32_t)(unsigned char)s[at + (size_t)i] << (8 * i);
    return x;
  };
  for (size_t at = 0; at + LONG_REC_SIZE <= s.size(); at += LONG_REC_SIZE)
    v.push_back(long_rec{word(at), word(at + 4), (int32_t)word(at + 8), (int32_t)word(at + 12)});
  return v;
}

// A message-id whose word 1 falls in bucket, in any slot but avoid_slot.
std::string id_in_bucket(int bucket, int avoid_slot, int from = 0) {
  for (int i = from;; i++) {
    char id[64];  // word 1 sums the text's 2nd, 4th... words: spread the number over them
    snprintf(id, sizeof id, "<%08x%08x@bucket.test>", (unsigned)i * 2654435761u, (unsigned)i);
    uint32_t w1, w2;
    hist_hash(id, &w1, &w2);
    if ((int)(w1 % LONG_BUCKETS) != bucket) continue;
    if ((int)(w1 % LONG_SLOTS) == avoid_slot) continue;
    return id;
  }
}

class LongHist : public zn_store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    mkdir((dir_.path() + "/work").c_str(), 0700);
    reset();
  }
  void TearDown() override {
    reset();
    if (groups_) group_close_files();
    StoreTest::TearDown();
  }
  // Empties the queue left by another test into files, then deletes every file.
  void reset() {
    long_flush_all();
    long_remove_files();
    char path[LONG_TEXT_SIZE];
    for (int b = 0; b < LONG_BUCKETS; b++) {
      for (const char *e : {"add_tmp", "bkt_tmp", "idx_new"}) unlink(long_path(b, e, path));
    }
  }
  std::string file(int bucket, const char *ending) {
    char path[LONG_TEXT_SIZE];
    return long_path(bucket, ending, path);
  }
  int find(const std::string &id, int *gid = nullptr, int *number = nullptr, std::string *err = nullptr) {
    int g = -9, n = -9;
    char e[LONG_TEXT_SIZE];
    int found = long_lookup(id.c_str(), &g, &n, e);
    if (gid) *gid = g;
    if (number) *number = n;
    if (err) *err = e;
    return found;
  }
  bool groups_ = false;
};

TEST_F(LongHist, FoundOnlyAfterTheMerge) {
  ASSERT_EQ(1, long_add_mid("<a@x>", 3, 17));
  std::string err;
  EXPECT_EQ(0, find("<a@x>", nullptr, nullptr, &err)) << "queued records are not searched";
  EXPECT_EQ(0u, err.find("Unable to open ")) << err;
  long_flush_all();
  EXPECT_EQ(0, long_queued());
  EXPECT_EQ(0, find("<a@x>")) << "nor the add files";
  ASSERT_EQ(1, long_expire_all());
  int gid, number;
  ASSERT_EQ(1, find("<A@X>", &gid, &number)) << "ids hash without regard to case";
  EXPECT_EQ(3, gid);
  EXPECT_EQ(17, number);
  char text[LONG_TEXT_SIZE];
  EXPECT_EQ(0u, std::string(long_stats_text(text)).find("LongHist: 0 expired, 0 dup, 1 ok, ")) << text;
  uint32_t w1, w2;
  hist_hash("<a@x>", &w1, &w2);
  int b = (int)(w1 % LONG_BUCKETS);
  EXPECT_FALSE(file_exists(file(b, "add_tmp")));
  EXPECT_EQ((size_t)LONG_SLOTS * 4, read_file(file(b, "idx")).size());
  EXPECT_EQ((size_t)LONG_REC_SIZE, read_file(file(b, "bkt")).size());
}

TEST_F(LongHist, TheQueueOverItsLimitWritesTheBucketAtTheCursor) {
  long_flush(LONG_BUCKETS - 1);  // the cursor is now 0
  for (int i = 1; i < LONG_QUEUE_MAX; i++) long_add(7 + 200u * (uint32_t)i, 1, 1, i);
  long_add(0, 1, 1, 1);
  EXPECT_EQ(LONG_QUEUE_MAX, long_queued());
  EXPECT_FALSE(file_exists(file(0, "add")));
  long_add(7, 2, 1, 99);
  EXPECT_EQ(LONG_QUEUE_MAX, long_queued()) << "bucket 0 was written, not the record's bucket 7";
  EXPECT_EQ(bytes_of({{0, 1, 1, 1}}), read_file(file(0, "add")));
  EXPECT_FALSE(file_exists(file(7, "add")));
  long_add(1, 1, 1, 5);  // bucket 1, now at the cursor
  EXPECT_EQ(LONG_QUEUE_MAX, long_queued());
  EXPECT_EQ(bytes_of({{1, 1, 1, 5}}), read_file(file(1, "add")));
  long_flush(7);
  EXPECT_EQ(0, long_queued());
  std::vector<long_rec> seven = recs_of(read_file(file(7, "add")));
  ASSERT_EQ((size_t)LONG_QUEUE_MAX, seven.size());
  EXPECT_EQ((long_rec{7, 2, 1, 99}), seven.front()) << "newest first";
}

TEST_F(LongHist, AnAdderPastTheLimitDoesNotQueueBehindTheOneWritingOut) {
  for (int i = 0; i < LONG_QUEUE_MAX; i++) long_add(7 + 200u * (uint32_t)i, 1, 1, i);
  // The writers' lock is busy (a merge, say): the first adder past the limit waits for it.
  ASSERT_EQ(1, OBJECT_LOCK("histlong", 5));
  std::atomic<int> first_tid{0};
  std::atomic<bool> first_done{false}, second_done{false};
  std::thread first([&] {
    first_tid = (int)gettid();
    long_add(3, 1, 1, 1);
    first_done = true;
  });
  ASSERT_TRUE(zn_test::wait_until([&] { return first_tid.load() && zn_test::thread_sleeping(first_tid.load()); }));
  std::thread second([&] {
    long_add(4, 1, 1, 2);
    second_done = true;
  });
  ASSERT_TRUE(zn_test::wait_until([&] { return second_done.load() || first_done.load(); }));
  EXPECT_TRUE(second_done.load()) << "the second adder waited for the writers' lock too";
  EXPECT_FALSE(first_done.load());
  OBJECT_RELEASE("histlong");
  first.join();
  second.join();
  // Nothing was lost on the way.
  long_flush_all();
  size_t written = 0;
  for (int b = 0; b < LONG_BUCKETS; b++) written += read_file(file(b, "add")).size() / LONG_REC_SIZE;
  EXPECT_EQ((size_t)LONG_QUEUE_MAX + 2, written);
}

TEST_F(LongHist, MergeRules) {
  group_reinit();
  groups_ = true;
  int gid = -1;
  ASSERT_EQ(1, group_new("long.test", 0, &gid, ""));
  group_set_range(gid, 100, 200);
  const uint32_t b = 11;  // every record in bucket 11
  auto h1 = [&](uint32_t k) { return b + 200u * k; };
  long_add(h1(1), 1, gid, 150);   // kept
  long_add(h1(2), 2, gid, 150);   // the same gid and number as the one before: a repeat
  long_add(h1(3), 3, gid, 99);    // below the low water mark
  long_add(h1(4), 4, gid, 0);     // number 0
  long_add(h1(5), 5, 5000, 0);    // no group, number 0
  long_add(h1(6), 6, 5000, 3);    // no group: no water mark
  long_add(h1(7), 7, -1, 0);      // a negative gid is kept unchecked
  // The queue is written newest first, so the repeat is read after the record it repeats.
  long_flush((int)b);
  std::vector<long_rec> add = recs_of(read_file(file((int)b, "add")));
  ASSERT_EQ(7u, add.size());
  ASSERT_EQ(1, long_expire_all());
  std::vector<long_rec> bkt = recs_of(read_file(file((int)b, "bkt")));
  std::vector<uint32_t> kept;
  for (const long_rec &r : bkt) kept.push_back(r.hash2);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ((std::vector<uint32_t>{2, 6, 7}), kept) << "the newest of the repeated pair is read first";
  char text[LONG_TEXT_SIZE];
  EXPECT_EQ(0u, std::string(long_stats_text(text)).find("LongHist: 3 expired, 1 dup, 2 ok, ")) << text;
  // The next merge carries the sorted records over unchecked.
  group_set_range(gid, 180, 200);
  long_add(h1(8), 8, gid, 190);
  ASSERT_EQ(1, long_expire_bucket((int)b));
  EXPECT_EQ(4u, recs_of(read_file(file((int)b, "bkt"))).size());
}

TEST_F(LongHist, SortedBySlotDownThenWord2Up) {
  const uint32_t b = 3;
  // Slots 3, 203 and 40003 % 40000 = 3 again; word 2 across the sign bit.
  std::vector<long_rec> in = {{3, 0x90000000u, -1, 1},   {203, 5, -1, 2},         {40003, 1, -1, 3},
                              {3, 0x10000000u, -1, 4},   {203, 0xFFFFFFFFu, -1, 5}, {3, 0x7FFFFFFFu, -1, 6}};
  for (const long_rec &r : in) long_add(r.hash1, r.hash2, r.gid, r.number);
  ASSERT_EQ(1, long_expire_bucket((int)b));
  std::vector<long_rec> bkt = recs_of(read_file(file((int)b, "bkt")));
  std::vector<long_rec> want = {{203, 5, -1, 2}, {203, 0xFFFFFFFFu, -1, 5}, {40003, 1, -1, 3},
                                {3, 0x10000000u, -1, 4}, {3, 0x7FFFFFFFu, -1, 6}, {3, 0x90000000u, -1, 1}};
  EXPECT_EQ(want, bkt);
  std::string raw = read_file(file((int)b, "idx"));
  auto entry = [&](int s) {
    uint32_t x = 0;
    for (int i = 0; i < 4; i++) x |= (uint32_t)(unsigned char)raw[(size_t)s * 4 + (size_t)i] << (8 * i);
    return x;
  };
  EXPECT_EQ(0u, entry(203));
  EXPECT_EQ(2u, entry(3));
  EXPECT_EQ(0xFFFFFFFFu, entry(4));
  EXPECT_EQ(0xFFFFFFFFu, entry(0));
}

TEST_F(LongHist, IdsSharingWord1AreBothFound) {
  // Word 1 sums the 2nd and 4th words of the text: swapping its 1st and 3rd keeps it.
  const char *a = "<abcdXXXXefghYYYY>", *b = "<efghXXXXabcdYYYY>";
  uint32_t a1, a2, b1, b2;
  hist_hash(a, &a1, &a2);
  hist_hash(b, &b1, &b2);
  ASSERT_EQ(a1, b1);
  ASSERT_NE(a2, b2);
  long_add_mid(a, k_gid, 10);
  long_add_mid(b, k_gid, 20);
  long_expire_all();
  int gid, number;
  ASSERT_EQ(1, find(a, &gid, &number));
  EXPECT_EQ(10, number);
  ASSERT_EQ(1, find(b, &gid, &number));
  EXPECT_EQ(20, number);
  // A third id of the same word 1 is not found after scanning both.
  std::string err;
  EXPECT_EQ(0, find("<ijklXXXXmnopYYYY>", nullptr, nullptr, &err));
  EXPECT_EQ("Not found, scanned 2 entries", err);
  std::string other = id_in_bucket((int)(a1 % LONG_BUCKETS), (int)(a1 % LONG_SLOTS));
  EXPECT_EQ(0, find(other, nullptr, nullptr, &err));
  EXPECT_EQ("Not found, scanned 0 entries", err) << "a slot without records";
}

TEST_F(LongHist, DeleteLeavesTheRecordButNoMatch) {
  long_add_mid("<del@x>", 4, 44);
  long_add_mid("<keep@x>", 4, 45);
  long_expire_all();
  int gid, number;
  char err[LONG_TEXT_SIZE];
  ASSERT_EQ(1, long_find("<del@x>", &gid, &number, err, 1));
  EXPECT_EQ(44, number);
  EXPECT_EQ(0, find("<del@x>"));
  EXPECT_EQ(1, find("<keep@x>"));
  uint32_t w1, w2;
  hist_hash("<del@x>", &w1, &w2);
  std::vector<long_rec> bkt = recs_of(read_file(file((int)(w1 % LONG_BUCKETS), "bkt")));
  bool zeroed = false;
  for (const long_rec &r : bkt) zeroed = zeroed || (r.hash1 == w1 && r.hash2 == 0 && r.number == 0 && r.gid == 4);
  EXPECT_TRUE(zeroed);
  // The next merge carries the deleted record without a check.
  long_expire_all();
  EXPECT_EQ(0, find("<del@x>"));
}

TEST_F(LongHist, AKeptAddTmpIsMergedWithTheNewAdd) {
  std::string kept = id_in_bucket(20, -1), newer = id_in_bucket(20, -1, 1000000);
  uint32_t k1, k2;
  hist_hash(kept.c_str(), &k1, &k2);
  mkdir((dir_.path() + "/hist").c_str(), 0700);
  mkdir(hist("long").c_str(), 0700);
  ASSERT_TRUE(zn_test::write_file(file(20, "add_tmp"), bytes_of({{k1, k2, 6, 60}})));
  long_add_mid(newer.c_str(), 7, 70);
  long_flush(20);
  ASSERT_EQ(1, long_expire_bucket(20));
  EXPECT_EQ(1, find(kept)) << "the kept records";
  EXPECT_EQ(1, find(newer)) << "and the new ones";
  EXPECT_FALSE(file_exists(file(20, "add_tmp")));
  EXPECT_FALSE(file_exists(file(20, "add")));
}

TEST_F(LongHist, AMergeThatCannotWriteKeepsItsInputAndTheOldFiles) {
  std::string first = id_in_bucket(30, -1), second = id_in_bucket(30, -1, 1000000);
  long_add_mid(first.c_str(), k_gid, 1);
  ASSERT_EQ(1, long_expire_bucket(30));
  std::string bkt = read_file(file(30, "bkt"));
  long_add_mid(second.c_str(), k_gid, 2);
  ASSERT_EQ(0, mkdir(file(30, "bkt_tmp").c_str(), 0700));  // the new file cannot be made
  EXPECT_EQ(0, long_expire_bucket(30));
  EXPECT_EQ(bkt, read_file(file(30, "bkt")));
  EXPECT_TRUE(file_exists(file(30, "add_tmp")));
  EXPECT_EQ(1, find(first));
  EXPECT_EQ(0, find(second));
  // More records arrive before the next merge, which then works.
  std::string third = id_in_bucket(30, -1, 2000000);
  long_add_mid(third.c_str(), k_gid, 3);
  ASSERT_EQ(0, rmdir(file(30, "bkt_tmp").c_str()));
  ASSERT_EQ(1, long_expire_bucket(30));
  EXPECT_EQ(1, find(first));
  EXPECT_EQ(1, find(second)) << "the kept add_tmp";
  EXPECT_EQ(1, find(third)) << "and the add written after it";
}

// A merge killed between putting its new "bkt" in place and its new "idx" leaves the new records
// with the old index (and its "add_tmp", which the new "bkt" already holds). The next start
// puts the new index in place: every id is found again, and the next merge adds no copies.
TEST_F(LongHist, AMergeKilledBetweenItsTwoRenamesIsFinishedAtTheNextStart) {
  enum { BUCKET = 40, IDS = 40 };
  std::vector<std::string> ids;
  for (int i = 0; (int)ids.size() < IDS; i++) ids.push_back(id_in_bucket(BUCKET, -1, i * 1000003));
  for (int i = 0; i < IDS / 2; i++) long_add_mid(ids[(size_t)i].c_str(), k_gid, i + 1);
  ASSERT_EQ(1, long_expire_bucket(BUCKET));
  std::string old_idx = read_file(file(BUCKET, "idx"));
  for (int i = IDS / 2; i < IDS; i++) long_add_mid(ids[(size_t)i].c_str(), k_gid, i + 1);
  long_flush(BUCKET);
  std::string add = read_file(file(BUCKET, "add"));
  ASSERT_FALSE(add.empty());
  ASSERT_EQ(1, long_expire_bucket(BUCKET));
  size_t merged = read_file(file(BUCKET, "bkt")).size();
  // The files as the kill left them.
  ASSERT_TRUE(zn_test::write_file(file(BUCKET, "idx_new"), read_file(file(BUCKET, "idx"))));
  ASSERT_TRUE(zn_test::write_file(file(BUCKET, "idx"), old_idx));
  ASSERT_TRUE(zn_test::write_file(file(BUCKET, "add_tmp"), add));
  int missing = 0;
  for (const std::string &id : ids) missing += find(id) ? 0 : 1;
  ASSERT_GT(missing, 0) << "the old index does not fit the new records";

  EXPECT_EQ(1, long_recover());
  EXPECT_FALSE(file_exists(file(BUCKET, "idx_new")));
  for (int i = 0; i < IDS; i++) {
    int gid = -1, number = -1;
    ASSERT_EQ(1, find(ids[(size_t)i], &gid, &number)) << ids[(size_t)i];
    EXPECT_EQ(i + 1, number);
  }
  long_add_mid(id_in_bucket(BUCKET, -1, 99999999).c_str(), k_gid, 99);
  ASSERT_EQ(1, long_expire_bucket(BUCKET));
  EXPECT_EQ(merged + LONG_REC_SIZE, read_file(file(BUCKET, "bkt")).size()) << "no record twice";
  // A merge killed before either rename is left to the next merge, which redoes it.
  ASSERT_TRUE(zn_test::write_file(file(BUCKET, "bkt_tmp"), "torn"));
  ASSERT_TRUE(zn_test::write_file(file(BUCKET, "idx_new"), "torn"));
  EXPECT_EQ(0, long_recover());
  EXPECT_EQ(old_idx.size(), read_file(file(BUCKET, "idx")).size());
  for (const std::string &id : ids) EXPECT_EQ(1, find(id)) << id;
}

TEST_F(LongHist, TheHistoryAddsLooksUpAndDeletes) {
  ASSERT_EQ(1, hist_init(50000000, 1000));
  group_list l{};
  l.count = 1;
  l.gid[0] = 2;
  l.number[0] = 12;
  ASSERT_EQ(1, hist_add("<h@x>", 1, &l, 0));
  l.gid[0] = -1;
  ASSERT_EQ(1, hist_add("<nogid@x>", 1, &l, 0));
  EXPECT_EQ(1, long_queued()) << "only records with a gid";
  long_expire_all();
  hist_reset();  // memory empty: only the long history knows the id
  int gid = -1, number = -1;
  EXPECT_EQ(0, hist_lookup("<h@x>", &gid, &number, 0));
  ASSERT_EQ(1, hist_lookup("<h@x>", &gid, &number, 1));
  EXPECT_EQ(2, gid);
  EXPECT_EQ(12, number);
  EXPECT_NE(std::string::npos, log().find("long: found in long history index"));
  hist_remove("<h@x>");
  EXPECT_EQ(0, hist_lookup("<h@x>", &gid, &number, 1));
  hist_free();
}

// A child adds records, whose long-history copies wait in its queue, and is killed; the next
// start queues the newest numbered records of hist.idx again, and none is forgotten.
TEST_F(LongHist, RecordsQueuedWhenKilledAreQueuedAgain) {
  enum { IDS = 300 };
  pid_t pid = -1;
  int fd = -1;
  ASSERT_EQ(1, zn_store_test::start_reporter(
                   [](int out) {
                     hist_init(50000000, 100000);
                     for (int i = 0; i < IDS; i++) {
                       group_list l{};
                       l.count = 1;
                       l.gid[0] = 9;
                       l.number[0] = i % 3 == 0 ? -1 : i;
                       hist_add(tid(i, "killed.test").c_str(), 1000 + i, &l, 0);
                     }
                     if (write(out, "added\n", 6) != 6) _exit(1);
                     for (;;) pause();
                   },
                   &pid, &fd));
  std::string got;
  char buf[64];
  for (ssize_t n; got.find('\n') == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
  ASSERT_EQ("added\n", got);
  ASSERT_TRUE(zn_store_test::kill_and_collect(pid, fd, got));
  long_expire_all();
  EXPECT_EQ(0, find("<1@killed.test>")) << "the queue died with the child";
  ASSERT_EQ(1, hist_init(50000000, 100000));
  EXPECT_EQ(IDS - IDS / 3, long_requeue_recent());
  long_expire_all();
  for (int i = 0; i < IDS; i++) {
    int gid, number;
    int found = find(tid(i, "killed.test"), &gid, &number);
    if (i % 3 == 0) {
      EXPECT_EQ(0, found) << i << " was never numbered";
    } else {
      ASSERT_EQ(1, found) << i;
      EXPECT_EQ(i, number);
    }
  }
  hist_free();
}

TEST_F(LongHist, RequeueTakesOnlyTheNewestRecords) {
  ASSERT_EQ(1, hist_init(50000000, 100000));
  group_list l{};
  l.count = 1;
  l.gid[0] = k_gid;
  for (int i = 0; i < LONG_QUEUE_MAX + 50; i++) {
    l.number[0] = i + 1;
    hist_add(tid(i, "many.test").c_str(), 1, &l, 0);
  }
  reset();
  EXPECT_EQ(LONG_QUEUE_MAX, long_requeue_recent());
  long_expire_all();
  EXPECT_EQ(0, find("<49@many.test>"));
  EXPECT_EQ(1, find("<50@many.test>"));
  EXPECT_EQ(1, find(tid(LONG_QUEUE_MAX + 49, "many.test")));
  hist_free();
}

}  // namespace
