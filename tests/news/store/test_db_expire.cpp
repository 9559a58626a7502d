// Expiry of whole buckets on a real spool of a few megabytes: the space rule (bodies first, then
// heads to a quarter, the bucket whose newest article is oldest first), the age rule, piles that
// are never expired, the pass gap, a bucket whose file cannot be deleted retried, and slots freed
// only after the group index walk.
#include <gtest/gtest.h>
#include <stddef.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "news/store/article.h"
#include "news/store/db.h"
#include "news/store/group.h"
#include "news/store/group_int.h"
#include "news/store/index.h"
#include "tests/news/store_tools_util.h"

namespace {

using zn_test::file_exists;
using zn_tools_test::count_of;

class Expire : public zn_tools_test::ToolsFixture {
 protected:
  // Bytes of the pile's slots that are not expired: all, and heads only.
  void measure(int pile, double *all, double *heads) {
    *all = *heads = 0;
    for (int i = 0; i < db_slot_count(); i++) {
      Bucket b = slot(i);
      if (b.expired || b.pile != pile || !b.in_use) continue;
      *all += b.size;
      if (b.header) *heads += b.size;
    }
  }
  void tick() {
    db_expire_forget();
    ASSERT_EQ(1, db_expire_tick());
  }
  // A new group with n articles fed to it and written to the index files.
  void feed_group(const std::string &group, int n, int *gid, std::vector<zn_item_test::outcome> *stored) {
    ASSERT_EQ(1, group_create(group.c_str(), 0, gid, "t"));
    for (int i = 0; i < n; i++) {
      stored->push_back(zn_item_test::feed("From: a@b\r\nNewsgroups: " + group + "\r\nMessage-ID: <" + group +
                                           std::to_string(i) + "@x>\r\nSubject: s\r\n\r\nbody " +
                                           std::to_string(i) + "\r\n"));
      ASSERT_FALSE(stored->back().failed) << stored->back().error;
    }
    idx_flush_some();
  }
  // Each slot's creation and last write time (seconds before now), through the saved table.
  void set_times(const std::map<int, std::pair<int, int>> &ago) {
    int now = (int)time(nullptr);
    std::vector<int> slots;
    for (auto &e : ago) slots.push_back(e.first);
    ASSERT_NO_FATAL_FAILURE(patch_slots(slots, [&](Bucket &b) {
      b.created = now - ago.at(b.slot).first;
      b.last_write = now - ago.at(b.slot).second;
    }));
  }
  // A fresh spool, index and work folder for the next round of a table.
  void wipe() {
    down();
    std::filesystem::remove_all(spool());
    std::filesystem::remove_all(dir_.path() + "/work");
    std::filesystem::remove_all(dir_.path() + "/idx");
    mkdir((dir_.path() + "/work").c_str(), 0700);
  }
  // The head and body buckets of o closed and deleted, as expiry deletes them.
  void delete_buckets_of(const zn_item_test::outcome &o) {
    db_close_all(1, -1);
    db_delete_bucket(o.head.slot);
    db_delete_bucket(o.body.slot);
  }
};

TEST_F(Expire, SpaceRuleCutsBodiesThenHeadsOldestFirst) {
  ASSERT_NO_FATAL_FAILURE(up("\tg_pile groups=\"*\" use=50\n"));
  // 7 MB of bodies and 2 MB of heads on a 10 MB spool, in buckets of at most 1 MB.
  for (int i = 0; i < 70; i++) put(0, 0, 100000);
  for (int i = 0; i < 40; i++) put(0, 1, 50000);
  db_close_all(1, -1);
  std::map<int, std::pair<int, int>> ages;
  for (int i = 1; i < db_slot_count(); i++)
    if (slot(i).in_use) ages[i] = {10000 - i, 10000 - i};  // a higher slot is younger
  ASSERT_NO_FATAL_FAILURE(set_times(ages));
  double all, heads;
  measure(0, &all, &heads);
  ASSERT_GE(all, 8.9e6);
  ASSERT_GE(heads, 1.9e6);

  ASSERT_NO_FATAL_FAILURE(tick());
  measure(0, &all, &heads);
  EXPECT_LT(all * 100 / 10e6, 50);
  EXPECT_LT(heads * 100 / 10e6, 12.5);
  // Only the oldest of each kind went, their files with them; the rest stayed whole.
  int youngest_gone[2] = {0, 0}, oldest_kept[2] = {1 << 30, 1 << 30};
  for (int i = 1; i < db_slot_count(); i++) {
    Bucket b = slot(i);
    if (b.size <= 0) continue;
    if (b.expired) {
      youngest_gone[b.header] = std::max(youngest_gone[b.header], i);
      EXPECT_FALSE(file_exists(itm(i))) << i;
      EXPECT_FALSE(file_exists(idx(i))) << i;
      EXPECT_FALSE(b.in_use) << i;
    } else if (b.in_use) {
      oldest_kept[b.header] = std::min(oldest_kept[b.header], i);
      EXPECT_TRUE(file_exists(itm(i))) << i;
    }
  }
  for (int kind : {0, 1}) {
    EXPECT_GT(youngest_gone[kind], 0) << kind;
    EXPECT_LT(youngest_gone[kind], oldest_kept[kind]) << kind;
  }
  std::string l = log();
  EXPECT_NE(std::string::npos, l.find("expire: body Need to expire more ")) << l;
  EXPECT_NE(std::string::npos, l.find("expire: head Need to expire more ")) << l;
  EXPECT_NE(std::string::npos, bkt_log().find(" delete oldest isbody 1, sz=")) << bkt_log();

  // Journaled: a start after a kill -9 finds the same slots expired.
  std::vector<int> gone;
  for (int i = 0; i < db_slot_count(); i++)
    if (slot(i).expired) gone.push_back(i);
  db_forget();
  ASSERT_EQ(1, db_init());
  for (int i : gone) EXPECT_TRUE(slot(i).expired) << i;
}

// A bucket opened first and filled slowly to the end holds the newest articles: the space rule
// goes by each bucket's last write, so older articles in younger buckets go first. After a kill
// the table's last write lags the file; the spool check takes the file's time.
TEST_F(Expire, SpaceRuleSparesASlowlyFilledBucket) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "after a kill" : "saved table");
    ASSERT_NO_FATAL_FAILURE(up("\tg_pile groups=\"*\" use=50\n"));
    for (int i = 0; i < 70; i++) put(0, 0, 100000);
    db_close_all(1, -1);
    std::vector<int> bodies;
    for (int i = 1; i < db_slot_count(); i++)
      if (slot(i).in_use && !slot(i).header) bodies.push_back(i);
    ASSERT_GE(bodies.size(), 6u);
    // The slow bucket was opened first and written a minute ago; the others were filled an
    // hour ago, each soon after it was opened.
    int slow = bodies[0];
    std::map<int, std::pair<int, int>> ages;
    for (size_t k = 0; k < bodies.size(); k++) ages[bodies[k]] = {k ? 5000 - (int)k : 9000, k ? 4000 - (int)k : 60};
    if (killed) ages[slow].second = 9000;  // the last save before the kill
    ASSERT_NO_FATAL_FAILURE(set_times(ages));
    if (killed) {
      // The writes since the save: the file is longer than the table says, and new.
      int now = (int)time(nullptr);
      ASSERT_NO_FATAL_FAILURE(patch_slots({slow}, [](Bucket &b) { b.size -= 1000; }));
      utimbuf t{now - 60, now - 60};
      ASSERT_EQ(0, utime(itm(slow).c_str(), &t));
      ASSERT_EQ(1, db_scan_spools());
      EXPECT_EQ(now - 60, slot(slow).last_write);
    }
    ASSERT_NO_FATAL_FAILURE(tick());
    EXPECT_FALSE(slot(slow).expired) << "the slowly filled bucket went as the oldest";
    int gone = 0;
    for (int s : bodies) gone += slot(s).expired ? 1 : 0;
    EXPECT_GT(gone, 0);
    std::string b = bkt_log();
    EXPECT_NE(std::string::npos, b.find(" deleted with its newest article 399")) << b;
    wipe();
  }
}

// The space rule takes buckets between the walks of the group index, so a group's articles die
// below, between and above the ones kept. Whatever moves its low mark past them next (a reader's
// walk, the range fix or the next walk), its count stays between the articles a reader lists and
// the numbers of its range: an article the last walk left out of the count is not counted out a
// second time.
TEST_F(Expire, CountStaysWithinItsBoundsAfterTheSpaceRule) {
  enum road { READER, RANGE_FIX, WALK };
  const char *names[] = {"a reader's walk", "the range fix", "the next walk"};
  for (road r : {READER, RANGE_FIX, WALK}) {
    SCOPED_TRACE(names[r]);
    ASSERT_NO_FATAL_FAILURE(up("\tg_pile groups=\"*\" use=50\n"));
    // Three batches of five articles, each in buckets of its own, and 5.5 MB of filler bodies.
    int gid = -1;
    ASSERT_EQ(1, group_create("space.count", 0, &gid, "t"));
    std::vector<zn_item_test::outcome> batch[3];
    for (int k = 0; k < 3; k++) {
      for (int i = 0; i < 5; i++) {
        std::string id = "<b" + std::to_string(k) + "." + std::to_string(i) + "." + std::to_string(r) + "@x>";
        batch[k].push_back(zn_item_test::feed("From: a@b\r\nNewsgroups: space.count\r\nMessage-ID: " + id +
                                              "\r\nSubject: s\r\n\r\nbody\r\n"));
        ASSERT_FALSE(batch[k].back().failed) << batch[k].back().error;
      }
      idx_flush_some();
      db_close_all(1, -1);
      if (k) {
        ASSERT_NE(batch[k - 1][0].body.slot, batch[k][0].body.slot);
      }
    }
    std::vector<int> filler;
    auto add_filler = [&](int n) {
      for (int i = 0; i < n; i++) filler.push_back(put(0, 0, 100000).slot);
      db_close_all(1, -1);
    };
    add_filler(55);
    // Ages in seconds: the given bodies oldest, the filler next, the rest young.
    auto age = [&](std::map<int, int> oldest) {
      std::map<int, std::pair<int, int>> ages;
      for (size_t i = 0; i < filler.size(); i++) ages[filler[i]] = {8000 - (int)i, 8000 - (int)i};
      for (auto &b : batch) ages[b[0].head.slot] = ages[b[0].body.slot] = {100, 100};
      for (auto [s, a] : oldest) ages[s] = {a, a};
      return ages;
    };
    auto bounded = [&](const std::string &when) {
      SCOPED_TRACE(when);
      int low = 0, high = 0, count = 0;
      ASSERT_EQ(1, group_range(gid, &low, &high, &count));
      int listed = 0;
      for (long long n = low; n <= high; n++) {
        IdxRec rec;
        char err[IDX_TEXT_SIZE] = "";
        if (idx_get(gid, (int)n, &rec, err)) {
          listed += idx_rec_live(&rec);
          idx_release(&rec);
        }
      }
      EXPECT_GE(count, listed) << "count below the articles listed, range " << low << "-" << high;
      EXPECT_LE(count, std::max(0, high - low + 1)) << "count above the numbers of the range";
    };
    // The middle batch goes first, then the walk counts the group; then the oldest batch goes.
    ASSERT_NO_FATAL_FAILURE(set_times(age({{batch[1][0].body.slot, 9000}})));
    ASSERT_NO_FATAL_FAILURE(tick());
    ASSERT_TRUE(slot(batch[1][0].body.slot).expired);
    ASSERT_FALSE(slot(batch[0][0].body.slot).expired);
    ASSERT_NO_FATAL_FAILURE(bounded("the middle batch expired"));
    ASSERT_EQ(1, idx_expire_one(gid));
    ASSERT_NO_FATAL_FAILURE(bounded("walked"));
    add_filler(10);
    ASSERT_NO_FATAL_FAILURE(set_times(age({{batch[0][0].body.slot, 9500}})));
    ASSERT_NO_FATAL_FAILURE(tick());
    ASSERT_TRUE(slot(batch[0][0].body.slot).expired);
    ASSERT_FALSE(slot(batch[2][0].body.slot).expired);
    ASSERT_NO_FATAL_FAILURE(bounded("the oldest batch expired"));

    if (r == READER) {
      idx_cursor c;
      idx_cursor_init(&c, gid, group_high(gid) - 15);
      int n = 0, seen = 0;
      while (idx_next(&c, &n, 0, __FILE__, __LINE__)) seen++;
      idx_cursor_free(&c);
      EXPECT_EQ(5, seen);
    } else if (r == RANGE_FIX) {
      article_mark_expired(gid);
      ASSERT_EQ(1, article_expire_expired());
    } else {
      ASSERT_EQ(1, idx_expire_one(gid));
    }
    ASSERT_NO_FATAL_FAILURE(bounded("the low mark moved"));
    int low = 0, high = 0, count = 0;
    group_range(gid, &low, &high, &count);
    EXPECT_EQ(batch[2][0].groups.number[0], low);
    EXPECT_EQ(5, count) << "the five articles kept";
    wipe();
  }
}

TEST_F(Expire, AgeRuleSparesTheCurrentBucket) {
  ASSERT_NO_FATAL_FAILURE(up("\tg_pile groups=\"*\" days=7\n"));
  ItemLoc old_body = put(0, 0, 1000);
  ItemLoc fresh_head = put(0, 1, 1000);
  db_close_all(1, -1);
  ItemLoc current = put(0, 0, 1000);
  ASSERT_NE(old_body.slot, current.slot);
  ASSERT_TRUE(slot(current.slot).current);
  int now = (int)time(nullptr);
  ASSERT_NO_FATAL_FAILURE(set_created({{old_body.slot, now - 8 * 86400}, {current.slot, now - 8 * 86400}}));

  ASSERT_NO_FATAL_FAILURE(tick());
  EXPECT_TRUE(slot(old_body.slot).expired);
  EXPECT_FALSE(file_exists(itm(old_body.slot)));
  EXPECT_FALSE(slot(current.slot).expired);
  EXPECT_FALSE(slot(fresh_head.slot).expired);
  EXPECT_NE(std::string::npos,
            bkt_log().find("bkt=" + std::to_string(old_body.slot) + " delete due to age 8 days old, max is 7, pile 0 *"))
      << bkt_log();
}

TEST_F(Expire, PilesWithoutLimitsOrGroupsAreNeverExpired) {
  ASSERT_NO_FATAL_FAILURE(up("\tg_pile groups=\"*\"\n\tg_pile groups=\"\" use=1 days=1\n"));
  ItemLoc a = put(0, 0, 100000), b = put(1, 0, 100000);
  db_close_all(1, -1);
  int old = (int)time(nullptr) - 30 * 86400;
  ASSERT_NO_FATAL_FAILURE(set_created({{a.slot, old}, {b.slot, old}}));
  ASSERT_NO_FATAL_FAILURE(tick());
  ASSERT_NO_FATAL_FAILURE(tick());
  EXPECT_FALSE(slot(a.slot).expired);
  EXPECT_FALSE(slot(b.slot).expired);
  std::string l = log();
  EXPECT_NE(std::string::npos, l.find("db: not expiring pile as both percent and days are zero. (*)\n")) << l;
  EXPECT_EQ(2, count_of(l, "db: not expiring pile as no groups defined for it\n")) << l;
}

TEST_F(Expire, SecondTickWithinThirtySecondsOnlyFreesHandles) {
  ASSERT_NO_FATAL_FAILURE(up("\tg_pile groups=\"*\" days=1\n"));
  ItemLoc a = put(0, 0, 1000);
  db_close_all(1, -1);
  ASSERT_NO_FATAL_FAILURE(tick());
  ASSERT_NO_FATAL_FAILURE(set_created({{a.slot, (int)time(nullptr) - 3 * 86400}}));
  put(0, 0, 1000);
  ASSERT_EQ(1, db_pile_handles(0, 0, nullptr));
  ASSERT_EQ(1, db_expire_tick());
  EXPECT_EQ(0, db_pile_handles(0, 0, nullptr)) << "idle handles are freed on every tick";
  EXPECT_FALSE(slot(a.slot).expired) << "no pass within 30 s of the last";
  ASSERT_NO_FATAL_FAILURE(tick());
  EXPECT_TRUE(slot(a.slot).expired);
}

TEST_F(Expire, UndeletableBucketIsRetriedUntilItGoes) {
  ASSERT_NO_FATAL_FAILURE(up("\tg_pile groups=\"*\" days=1\n"));
  ItemLoc a = put(0, 0, 1000);
  db_close_all(1, -1);
  // A folder with something in it stands where the file was: it cannot be removed.
  std::string path = itm(a.slot);
  ASSERT_EQ(0, unlink(path.c_str()));
  ASSERT_EQ(0, mkdir(path.c_str(), 0700));
  ASSERT_TRUE(zn_test::write_file(path + "/held", "x"));
  ASSERT_NO_FATAL_FAILURE(set_created({{a.slot, (int)time(nullptr) - 3 * 86400}}));

  ASSERT_NO_FATAL_FAILURE(tick());
  Bucket b = slot(a.slot);
  EXPECT_TRUE(b.expired);
  EXPECT_TRUE(b.delete_pending);
  EXPECT_TRUE(b.in_use);
  EXPECT_NE(std::string::npos, log().find("Unable to delete bucket " + path)) << log();
  ASSERT_NO_FATAL_FAILURE(tick());
  EXPECT_TRUE(slot(a.slot).delete_pending) << "still held";

  ASSERT_EQ(0, unlink((path + "/held").c_str()));
  ASSERT_NO_FATAL_FAILURE(tick());
  b = slot(a.slot);
  EXPECT_FALSE(b.delete_pending);
  EXPECT_FALSE(b.in_use);
  EXPECT_EQ(0, b.size);
  EXPECT_FALSE(file_exists(path));
  EXPECT_NE(std::string::npos, log().find("db_delete_later(" + path + ")")) << log();
}

TEST_F(Expire, DeletingABucketWhoseFileIsGoneFreesItAtOnce) {
  ASSERT_NO_FATAL_FAILURE(up("\tg_pile groups=\"*\"\n"));
  ItemLoc a = put(0, 0, 1000);
  db_close_all(1, -1);
  ASSERT_EQ(0, unlink(itm(a.slot).c_str()));
  EXPECT_EQ(1, db_delete_bucket(a.slot));
  Bucket b = slot(a.slot);
  EXPECT_TRUE(b.expired);
  EXPECT_FALSE(b.in_use);
  EXPECT_FALSE(b.delete_pending);
  EXPECT_EQ(1, db_delete_bucket(db_slot_count() + 5)) << "a slot outside the table is answered too";
}

// Slots are freed for reuse only after the index walk that dropped the records pointing into
// them; the articles in them are gone from their groups.
TEST_F(Expire, IndexExpiryReleasesTheSlotsMarkedBeforeIt) {
  ASSERT_NO_FATAL_FAILURE(up("\tg_pile groups=\"*\"\n"));
  int gid = -1;
  std::vector<zn_item_test::outcome> stored;
  ASSERT_NO_FATAL_FAILURE(feed_group("exp.one", 5, &gid, &stored));
  int head = stored[0].head.slot, body = stored[0].body.slot;
  delete_buckets_of(stored[0]);
  ASSERT_TRUE(slot(head).expired);
  EXPECT_EQ(1, db_bucket_gone(head, nullptr));

  ASSERT_EQ(1, idx_expire_all());
  for (int s : {head, body}) {
    Bucket b = slot(s);
    EXPECT_FALSE(b.expired) << s;
    EXPECT_FALSE(b.release_pending) << s;
    EXPECT_FALSE(b.in_use) << s;
    EXPECT_EQ(0, b.size) << s;
    EXPECT_EQ(0, b.pile) << s;
  }
  EXPECT_NE(std::string::npos, bkt_log().find("bkt=" + std::to_string(head) + " expire done, released for reuse now"))
      << bkt_log();
  int low, high, count;
  group_range(gid, &low, &high, &count);
  EXPECT_EQ(0, count);
  EXPECT_EQ("", zn_item_test::read_head(gid, stored[0].groups.number[0]));
  // The freed table was saved: a restart reads the slots free.
  std::string table = zn_test::read_file(work("bkt.idx"));
  ASSERT_GE(table.size(), (size_t)(head + 1) * sizeof(Bucket));
  Bucket saved;
  memcpy(&saved, table.data() + (size_t)head * sizeof(Bucket), sizeof saved);
  EXPECT_FALSE(saved.in_use);
  EXPECT_FALSE(saved.expired);
  // The freed slots are taken again.
  ItemLoc again = put(0, 1, 1000);
  EXPECT_TRUE(again.slot == head || again.slot == body) << again.slot;
}

// Records of articles whose buckets expired stay dropped across a restart, after their slots
// went to new buckets: the start must not point them at the new buckets' items. The restart
// follows a clean stop or a kill.
TEST_F(Expire, ExpiredArticlesStayGoneAfterTheirSlotsAreReusedAndTheServerRestarts) {
  for (bool crashed : {false, true}) {
    SCOPED_TRACE(crashed ? "after a kill" : "after a clean stop");
    ASSERT_NO_FATAL_FAILURE(up("\tg_pile groups=\"*\"\n"));
    int gid = -1;
    std::vector<zn_item_test::outcome> stored;
    ASSERT_NO_FATAL_FAILURE(feed_group(crashed ? "exp.two" : "exp.one", 3, &gid, &stored));
    int head = stored[0].head.slot, body = stored[0].body.slot;
    delete_buckets_of(stored[0]);
    ASSERT_EQ(1, idx_expire_all());
    ASSERT_FALSE(slot(head).in_use);
    // New items fill the freed slots from their start, where the expired ones lay.
    for (int k = 0; k < 2; k++) {
      ItemLoc again = put(0, k, stored[0].head.length + stored[0].body.length);
      ASSERT_TRUE(again.slot == head || again.slot == body) << again.slot;
    }
    if (crashed) {
      up_ = false;
      zn_item_test::store_down();
      ASSERT_NO_FATAL_FAILURE(up("\tg_pile groups=\"*\"\n", 10, true));
    } else {
      db_close();
      ASSERT_NO_FATAL_FAILURE(up("\tg_pile groups=\"*\"\n"));
    }
    for (size_t i = 0; i < stored.size(); i++) {
      int number = stored[i].groups.number[0];
      EXPECT_EQ("", zn_item_test::read_head(gid, number)) << number;
      IdxRec out;
      char err[IDX_TEXT_SIZE] = "";
      EXPECT_EQ(0, idx_get(gid, number, &out, err)) << number << " points at slot " << out.head_bucket;
      idx_release(&out);
    }
    down();
  }
}

// The walk's new low mark and count of a group reach the group journal: a start after a kill
// finds them, not the range from before the walk.
TEST_F(Expire, GroupRangeSetByTheWalkSurvivesAKill) {
  ASSERT_NO_FATAL_FAILURE(up("\tg_pile groups=\"*\"\n"));
  int gid = -1;
  std::vector<zn_item_test::outcome> stored;
  ASSERT_NO_FATAL_FAILURE(feed_group("exp.kill", 3, &gid, &stored));
  delete_buckets_of(stored[0]);
  ASSERT_EQ(1, idx_expire_all());
  int low = 0, high = 0, count = 0;
  ASSERT_EQ(1, group_range(gid, &low, &high, &count));
  ASSERT_EQ(0, count);
  ASSERT_EQ(high + 1, low);
  up_ = false;
  zn_item_test::store_down();
  ASSERT_NO_FATAL_FAILURE(up("\tg_pile groups=\"*\"\n", 10, true));
  int after_low = 0, after_high = 0, after_count = 0;
  ASSERT_EQ(1, group_range(group_find("exp.kill"), &after_low, &after_high, &after_count));
  EXPECT_EQ(low, after_low);
  // The run of numbers reserved counts as handed out, and its unused numbers as articles.
  EXPECT_EQ(9 + GROUP_RESERVE_AHEAD, after_high);
  EXPECT_EQ(after_high - high, after_count);
}

// A reader still in an item while its bucket expires gives its handle back after the tick
// closed the idle ones; the slot then goes to a new bucket. A read of the new bucket's item
// reads the new file, not the deleted one the old handle still holds.
TEST_F(Expire, ReadHandleOfAnExpiredBucketNeverServesTheSlotsNextBucket) {
  ASSERT_NO_FATAL_FAILURE(up("\tg_pile groups=\"*\"\n"));
  ItemLoc old = put(0, 0, 1000, 1, 1, 'o');
  char err[DB_TEXT_SIZE] = "";
  ReadHandle *reader = db_read_open(old.slot, old.offset, old.length, DB_PART_HEAD, err);
  ASSERT_NE(nullptr, reader) << err;
  char buf[100];
  int fault = 0;
  ASSERT_GT(db_read_data(reader, buf, (int)sizeof buf - 1, &fault, err), 0) << err;
  db_close_all(1, -1);
  db_delete_bucket(old.slot);
  db_read_close_all();  // as the expiry tick ends
  db_read_release(reader);
  ASSERT_EQ(1, idx_expire_all());
  ASSERT_FALSE(slot(old.slot).in_use);
  ItemLoc fresh = put(0, 0, 1000, 1, 1, 'n');
  ASSERT_EQ(old.slot, fresh.slot);
  ASSERT_EQ(old.offset, fresh.offset);
  EXPECT_EQ(std::string(1000, 'n'), zn_item_test::raw_part(fresh));
}

// Readers in many threads read an item, one to three handles at a time, while its bucket is
// deleted and its slot goes to a new bucket whose item lies at the same offset, round after
// round. A read that began and ended while one item was current gives exactly its bytes: never
// those of the slot's bucket before, whose handles wait in the cache (given back before the
// deletion) or come back from readers that were in the item while it went.
TEST_F(Expire, ReadersThroughExpiryAndSlotReuseGetOnlyTheCurrentBucketsBytes) {
  ASSERT_NO_FATAL_FAILURE(up("\tg_pile groups=\"*\"\n"));
  enum { k_size = 1000, k_rounds = 40, k_readers = 8 };
  struct current {
    ItemLoc loc;
    char fill;
  };
  std::mutex m;
  current cur{put(0, 0, k_size, 1, 1, 'a'), 'a'};
  ASSERT_GE(cur.loc.slot, 0);
  std::atomic<unsigned> gen{0};  // odd while the item changes
  std::atomic<bool> done{false};
  std::atomic<long> checked{0}, wrong{0};
  std::string first_wrong;
  auto read_item = [](ReadHandle *h, std::string *text) {
    char buf[300], err[DB_TEXT_SIZE] = "";
    int fault = 0;
    for (int n; (n = db_read_data(h, buf, (int)sizeof buf - 1, &fault, err)) > 0;) text->append(buf, (size_t)n);
    return fault == 0;
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < k_readers; t++)
    readers.emplace_back([&, t] {
      for (unsigned k = (unsigned)t; !done.load(); k++) {
        unsigned g1 = gen.load();
        if (g1 & 1) {
          std::this_thread::yield();
          continue;
        }
        current c;
        {
          std::lock_guard<std::mutex> l(m);
          c = cur;
        }
        ReadHandle *hs[3];
        int n = 1 + (int)(k % 3);
        std::string texts[3];
        bool whole[3] = {};
        char err[DB_TEXT_SIZE] = "";
        for (int i = 0; i < n; i++) hs[i] = db_read_open(c.loc.slot, c.loc.offset, c.loc.length, DB_PART_HEAD, err);
        for (int i = 0; i < n; i++) whole[i] = hs[i] && read_item(hs[i], &texts[i]);
        for (int i = 0; i < n; i++) db_read_release(hs[i]);
        if (gen.load() != g1) continue;  // the item changed during the read: either answer is right
        for (int i = 0; i < n; i++) {
          if (hs[i] && whole[i] && texts[i] == std::string(k_size, c.fill)) continue;
          if (wrong.fetch_add(1) == 0) {
            std::lock_guard<std::mutex> l(m);
            first_wrong = std::string("expected ") + c.fill + ", read " + (hs[i] ? texts[i].substr(0, 20) : err);
          }
        }
        checked.fetch_add(1);
      }
    });
  for (int r = 1; r <= k_rounds && !HasFailure(); r++) {
    // A handle of the bucket about to go waits in the cache.
    ASSERT_EQ(std::string(k_size, cur.fill), zn_item_test::raw_part(cur.loc));
    gen.fetch_add(1);
    db_close_all(1, -1);
    db_delete_bucket(cur.loc.slot);
    ASSERT_EQ(1, idx_expire_all());
    char fill = (char)('a' + r % 26);
    ItemLoc fresh = put(0, 0, k_size, 1, 1, fill);
    ASSERT_EQ(cur.loc.slot, fresh.slot);
    ASSERT_EQ(cur.loc.offset, fresh.offset);
    {
      std::lock_guard<std::mutex> l(m);
      cur = {fresh, fill};
    }
    gen.fetch_add(1);
    long want = checked.load() + 3 * k_readers;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         checked.load() < want && std::chrono::steady_clock::now() < end;)
      std::this_thread::yield();
    ASSERT_GE(checked.load(), want) << "readers stalled in round " << r;
  }
  done.store(true);
  for (auto &th : readers) th.join();
  EXPECT_EQ(0, wrong.load()) << first_wrong;
  EXPECT_LE(db_read_cached(), db_read_cache_limit());
}

TEST_F(Expire, MarkTakesOnlyBucketsExpiredBeforeTheWalk) {
  ASSERT_NO_FATAL_FAILURE(up("\tg_pile groups=\"*\"\n"));
  ItemLoc a = put(0, 0, 1000);
  db_close_all(1, -1);
  ItemLoc b = put(0, 0, 1000);
  db_close_all(1, -1);
  ASSERT_NE(a.slot, b.slot);
  db_delete_bucket(a.slot);
  ASSERT_EQ(1, db_expire_mark());
  db_delete_bucket(b.slot);  // during the walk
  ASSERT_EQ(1, db_expire_release());
  EXPECT_FALSE(slot(a.slot).expired);
  EXPECT_TRUE(slot(b.slot).expired) << "stays expired until the next walk";
  EXPECT_FALSE(slot(b.slot).release_pending);
}

}  // namespace
