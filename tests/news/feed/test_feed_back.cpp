// The back store on real files: ring geometry, the record format byte for byte, one write for
// every feed that wants an entry, the position file, resuming past records an unclean stop left,
// the replay into the queue (records cleared only once what they carried is safe), a replay a
// reload cut short, guard bytes, ids without a mark, and the per-feed limit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "news/feed/feed.h"
#include "runtime/coding.h"
#include "runtime/mutex.h"
#include "tests/news/feed_test_util.h"

namespace {

using zn_feed_test::FeedTest;

int32_t le32(const std::string &s, size_t at) { return (int32_t)coding_get32((const unsigned char *)s.data() + at); }

class FeedBack : public FeedTest {
 protected:
  // Loads the feeds and stops the replay thread, so that the test runs the replay itself.
  void load_quiet(const std::string &lines) {
    load("\tg_back_throttle 1\n" + lines);
    feed_wait_threads();
  }
  std::string file(int slot, const char *suffix) {
    return zn_test::read_file(back_dir_ + "/back" + std::to_string(slot) + suffix);
  }
  bool exists(int slot, const char *suffix) {
    struct stat st;
    return stat((back_dir_ + "/back" + std::to_string(slot) + suffix).c_str(), &st) == 0;
  }
  std::vector<std::string> queued() {
    std::vector<std::string> mids;
    mutex_guard lock(MUTEX_FEED);
    for (QEntry *e = feed_queue_head(); e; e = e->next) mids.push_back(e->mid);
    return mids;
  }
};

TEST_F(FeedBack, RingGeometry) {
  struct row {
    double size;
    int slots, slot_size, size_mb;
  };
  const row rows[] = {
      {0, 10, 20000000, 200},          {5e9, 16, 300000000, 5000},    {1e10, 10, 1000000000, 10000},
      {3e10, 30, 1000000000, 30000},   {999999, 10, 20000000, 200},   {2e9, 10, 200000000, 2000},
      {6e9, 20, 300000000, 6000},     {6.3e9, 10, 630000000, 6300},    {6.6e9, 10, 660000000, 6600},
  };
  for (const row &r : rows) {
    feed_back_geometry g = feed_back_geometry_for(r.size);
    EXPECT_EQ(r.slots, g.slots) << r.size;
    EXPECT_EQ(r.slot_size, g.slot_size) << r.size;
    EXPECT_EQ(r.size_mb, g.size_mb) << r.size;
  }
  EXPECT_NEAR(166666666.7, feed_back_geometry_for(0).per_feed_limit, 0.1);
  EXPECT_NE(std::string::npos, send_log().find("feed: nbkt=10, bktsz = 20000000 szmb=200"));
}

TEST_F(FeedBack, AnEntryWantedByThreeFeedsIsWrittenOnceWithThreeMarks) {
  load_quiet("\tg_feed host=a.example groups=* type=full\n\tg_feed host=b.example groups=* type=full\n"
             "\tg_feed host=c.example groups=comp.* type=full\n\tg_feed host=d.example groups=* type=full\n");
  std::string text = zn_feed_test::FeedTest::article("<three@x>");
  ASSERT_EQ(1, offer("<three@x>", {"alt.test"}, text));
  Feed *d = nth_feed(3);
  {
    // Feed d finished it already: it gets no mark.
    mutex_guard lock(MUTEX_FEED);
    QEntry *e = feed_queue_head();
    e->sent[d->id] = 1;
    e->nsent = 1;
  }
  feed_trim(0, 0);
  EXPECT_EQ(nullptr, feed_queue_head());
  std::string dat = file(0, ".dat"), idx = file(0, ".idx");
  EXPECT_EQ("{" + text + "}", dat);
  ASSERT_EQ(420u, idx.size());
  EXPECT_EQ(0, le32(idx, 0));
  EXPECT_EQ((int)text.size(), le32(idx, 4));
  EXPECT_EQ(0, le32(idx, 8));
  EXPECT_EQ(0, le32(idx, 12));
  EXPECT_EQ(123332, le32(idx, 16));
  EXPECT_EQ("<three@x>", std::string(idx.c_str() + 20));
  for (int id = 0; id < 200; id++) EXPECT_EQ(id == 1 || id == 2 ? 1 : 0, idx[220 + (size_t)id]) << id;
  // Only the first feed is charged the bytes; both count the entry.
  EXPECT_EQ((double)text.size(), nth_feed(0)->back_bytes);
  EXPECT_EQ(0, nth_feed(1)->back_bytes);
  EXPECT_EQ(1, nth_feed(1)->back_count);
  int slot, data_off, idx_off;
  feed_back_position(&slot, &data_off, &idx_off);
  EXPECT_EQ(0, slot);
  EXPECT_EQ((int)text.size() + 2, data_off);
  EXPECT_EQ(420, idx_off);
  // The recount at load reads the same figures back from disk.
  feed_back_scan();
  EXPECT_EQ((double)text.size(), nth_feed(0)->back_bytes);
  EXPECT_EQ((double)text.size(), nth_feed(1)->back_bytes);
  EXPECT_EQ(0, nth_feed(2)->back_count);
}

TEST_F(FeedBack, ReplayQueuesAgainAndClearsRecordsOnlyOnceTheyAreSafe) {
  load_quiet("\tg_feed host=a.example groups=* type=full\n");
  std::vector<std::string> texts;
  for (int i = 0; i < 3; i++) {
    std::string mid = "<r" + std::to_string(i) + "@x>";
    texts.push_back(article(mid));
    ASSERT_EQ(1, offer(mid, {"alt.test"}, texts.back()));
  }
  feed_trim(0, 0);
  ASSERT_EQ(1, feed_back_next());
  EXPECT_TRUE(exists(0, ".idx"));
  // Four end records close the slot.
  ASSERT_EQ(7u * 420, file(0, ".idx").size());
  EXPECT_EQ(-1, le32(file(0, ".idx"), 3 * 420 + 4));
  ASSERT_EQ(1, feed_back_replay(0));
  EXPECT_EQ((std::vector<std::string>{"<r0@x>", "<r1@x>", "<r2@x>"}), queued());
  QEntry *e = feed_queue_head();
  EXPECT_STREQ("resend", e->note);
  EXPECT_EQ(1, e->tries);
  EXPECT_EQ(texts[0], data_of(e->data));
  // Still in the queue: the records are live, the index stays, a second pass queues nothing twice.
  // The trim wrote the newest first: r2 is record 0, r0 record 2.
  EXPECT_EQ((int)texts[0].size(), le32(file(0, ".idx"), 840 + 4));
  ASSERT_EQ(1, feed_back_replay(0));
  EXPECT_EQ(3u, queued().size());
  EXPECT_TRUE(exists(0, ".idx"));
  // The slot is not reused while they wait.
  Feed *f = nth_feed(0);
  {
    mutex_guard lock(MUTEX_FEED);
    for (QEntry *q = feed_queue_head(); q; q = q->next) {
      if (strcmp(q->mid, "<r0@x>") != 0) continue;
      q->sent[f->id] = 1;
      q->want[f->id] = 0;
      q->nsent = q->nwant;
    }
  }
  feed_trim(feed_back_mem(), 0);
  EXPECT_EQ(2u, queued().size());
  std::string idx = file(0, ".idx");
  EXPECT_EQ(0, le32(idx, 840 + 4));
  EXPECT_EQ((int)texts[1].size(), le32(idx, 420 + 4));
  EXPECT_EQ((int)texts[2].size(), le32(idx, 4));
  // The other two go to the back store again (a new record in the current slot), then the old
  // records are cleared and the next replay removes the old index.
  feed_trim(0, 0);
  idx = file(0, ".idx");
  EXPECT_EQ(0, le32(idx, 4));
  EXPECT_EQ(0, le32(idx, 420 + 4));
  ASSERT_EQ(1, feed_back_replay(0));
  EXPECT_FALSE(exists(0, ".idx"));
  EXPECT_TRUE(exists(0, ".dat"));
  // Their new records carry the pass through the back store.
  EXPECT_GT(le32(file(1, ".idx"), 4), 0);
  EXPECT_EQ(1, le32(file(1, ".idx"), 8));
}

TEST_F(FeedBack, PositionFileAndResumingPastLiveRecords) {
  load_quiet("\tg_feed host=a.example groups=* type=full\n");
  ASSERT_EQ(1, offer("<p1@x>", {"alt.test"}, article("<p1@x>")));
  feed_trim(0, 0);
  feed_back_save();
  EXPECT_EQ("0\n" + std::to_string(article("<p1@x>").size() + 2) + "\n420\n",
            zn_test::read_file(back_dir_ + "/back0.upto"));
  // A crash after more records were written: the saved position is behind them.
  ASSERT_EQ(1, offer("<p2@x>", {"alt.test"}, article("<p2@x>")));
  feed_trim(0, 0);
  ASSERT_EQ(1, feed_back_init(back_dir_.c_str(), 0));
  int slot, data_off, idx_off;
  feed_back_position(&slot, &data_off, &idx_off);
  EXPECT_EQ(0, slot);
  EXPECT_EQ(840, idx_off);
  EXPECT_EQ((int)file(0, ".dat").size(), data_off);
  // A position naming a slot past the ring starts over at slot 0.
  ASSERT_TRUE(zn_test::write_file(back_dir_ + "/back0.upto", "12\n500\n840\n"));
  ASSERT_EQ(1, feed_back_init(back_dir_.c_str(), 0));
  feed_back_position(&slot, &data_off, &idx_off);
  EXPECT_EQ(0, slot);
  EXPECT_EQ(840, idx_off);  // slot 0 still holds its two records
}

// A reload stops the replay of a slot half way; the slot still holds records nobody has queued
// again. The reload's own trim then writes the queue to the back store, and the ring must not
// come round onto that slot before its replay has finished.
TEST_F(FeedBack, ASlotWhoseReplayAReloadInterruptedIsNotReusedBeforeItsReplayEnds) {
  // Ten slots of 1,000,000 bytes.
  ASSERT_EQ(1, feed_back_init(back_dir_.c_str(), 10e6));
  const std::string a = "\tg_feed name=a host=a.example groups=alt.* type=full\n";
  load_quiet(a + "\tg_feed name=gone host=gone.example groups=comp.* type=full\n");
  ASSERT_EQ(1, offer("<s0@x>", {"alt.test"}, article("<s0@x>")));
  ASSERT_EQ(1, offer("<s1@x>", {"alt.test"}, article("<s1@x>")));
  // The first record of the slot is for a feed that the next load removes.
  ASSERT_EQ(1, offer("<gone@x>", {"comp.lang.c"}, article("<gone@x>")));
  feed_trim(0, 0);
  // The writer goes round to the slot before it: one rotation more reaches slot 0 again.
  for (int i = 0; i < 9; i++) ASSERT_EQ(1, feed_back_next());
  int slot, data_off, idx_off;
  feed_back_position(&slot, &data_off, &idx_off);
  ASSERT_EQ(9, slot);
  ASSERT_EQ(7u * 420, file(0, ".idx").size());  // three records and the end records

  // The replay thread takes the first record (nobody wants it any more: it is cleared) and then
  // paces itself for a minute.
  const std::string slow = "\tg_back_throttle 60000\n" + a;
  load(slow);
  ASSERT_TRUE(zn_test::wait_until([&] { return le32(file(0, ".idx"), 4) == 0; }, std::chrono::seconds(60)));
  // An article bigger than a slot waits in the queue; the reload writes it and rotates.
  const std::string big = article("<big@x>", "", 1100000);
  ASSERT_EQ(1, offer("<big@x>", {"alt.test"}, big));
  load(slow);
  feed_back_position(&slot, &data_off, &idx_off);
  EXPECT_EQ(1, slot);
  ASSERT_TRUE(exists(0, ".idx"));
  EXPECT_EQ((int)article("<s1@x>").size(), le32(file(0, ".idx"), 420 + 4));
  EXPECT_EQ("{" + big + "}", file(9, ".dat"));

  // The replay goes on where it stopped: both articles come back to the queue.
  feed_wait_threads();
  reconfigure("\tg_back_throttle 1\n" + a);
  ASSERT_EQ(1, feed_back_replay(0));
  std::vector<std::string> mids = queued();
  EXPECT_EQ(1, std::count(mids.begin(), mids.end(), "<s0@x>"));
  EXPECT_EQ(1, std::count(mids.begin(), mids.end(), "<s1@x>"));
}

// Killed after the writer had moved on from the slot its saved position names: the slots it
// wrote since still hold records, and the first rotation after the start must not wipe them
// before their replay.
TEST_F(FeedBack, SlotsAKillLeftBehindArePlayedBeforeTheRingReusesThem) {
  load_quiet("\tg_feed host=a.example groups=* type=full\n");
  ASSERT_EQ(1, offer("<k0@x>", {"alt.test"}, article("<k0@x>")));
  feed_trim(0, 0);
  feed_back_save();
  for (int slot = 1; slot <= 2; slot++) {
    ASSERT_EQ(1, feed_back_next());
    std::string mid = "<k" + std::to_string(slot) + "@x>";
    ASSERT_EQ(1, offer(mid, {"alt.test"}, article(mid)));
    feed_trim(0, 0);
  }
  int slot, data_off, idx_off;
  feed_back_position(&slot, &data_off, &idx_off);
  ASSERT_EQ(2, slot);

  // The kill: the start reads the position saved at slot 0.
  ASSERT_EQ(1, feed_back_init(back_dir_.c_str(), 0));
  feed_back_position(&slot, &data_off, &idx_off);
  ASSERT_EQ(0, slot);
  ASSERT_EQ(1, feed_back_next());
  feed_back_position(&slot, &data_off, &idx_off);
  EXPECT_EQ(3, slot);
  for (int s = 0; s <= 2; s++) ASSERT_EQ(1, feed_back_replay(s));
  std::vector<std::string> mids = queued();
  std::sort(mids.begin(), mids.end());
  EXPECT_EQ((std::vector<std::string>{"<k0@x>", "<k1@x>", "<k2@x>"}), mids);
  // Played to the end, a slot is free again once what it carried is safe.
  feed_trim(0, 0);
  for (int i = 0; i < 9; i++) ASSERT_EQ(1, feed_back_next());
}

TEST_F(FeedBack, ABrokenGuardByteSkipsOnlyThatRecord) {
  load_quiet("\tg_feed host=a.example groups=* type=full\n");
  ASSERT_EQ(1, offer("<g1@x>", {"alt.test"}, article("<g1@x>")));
  ASSERT_EQ(1, offer("<g2@x>", {"alt.test"}, article("<g2@x>")));
  feed_trim(0, 0);
  ASSERT_EQ(1, feed_back_next());
  std::string dat = file(0, ".dat");
  dat[0] = 'X';
  ASSERT_TRUE(zn_test::write_file(back_dir_ + "/back0.dat", dat));
  ASSERT_EQ(1, feed_back_replay(0));
  EXPECT_EQ(1u, queued().size());
  EXPECT_NE(std::string::npos, log().find("feed_back: Guard byte missing cannot resend queued entry"));
}

TEST_F(FeedBack, IdsWithoutAMarkAndThePerFeedLimitCountDrops) {
  std::string lines;
  for (int i = 0; i < 201; i++) lines += "\tg_feed host=h" + std::to_string(i) + ".example groups=comp.* type=full\n";
  lines += "\tg_feed host=late.example groups=* type=full\n";
  load_quiet(lines);
  Feed *late = nth_feed(201);
  ASSERT_EQ(202, late->id);
  ASSERT_EQ(1, offer("<hi@x>", {"alt.test"}, article("<hi@x>")));
  feed_trim(0, 0);
  EXPECT_EQ(1, late->dropped);
  EXPECT_EQ(0, late->backed);
  EXPECT_FALSE(exists(0, ".idx"));
  load_quiet("\tg_feed host=a.example groups=* type=full\n");
  Feed *f = nth_feed(0);
  {
    mutex_guard lock(MUTEX_FEED);
    f->back_bytes = 2e8;
  }
  ASSERT_EQ(1, offer("<lim@x>", {"alt.test"}, article("<lim@x>")));
  feed_trim(0, 0);
  EXPECT_EQ(1, f->dropped);
  EXPECT_GT(f->refuse_until, time(nullptr) + 140);
}

}  // namespace
