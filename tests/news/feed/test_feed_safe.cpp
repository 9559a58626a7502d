// What a kill cannot take from the feeds: the time before which every queue entry is safe, the
// checkpoint file with its owed re-offer, and the re-offer of stored articles from the history,
// byte for byte as the intake first offered them.
#include <gtest/gtest.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

#include "news/feed/feed.h"
#include "runtime/mutex.h"
#include "tests/news/feed_test_util.h"

namespace {

using zn_feed_test::FeedTest;

class FeedSafe : public FeedTest {
 protected:
  void SetUp() override {
    FeedTest::SetUp();
    // The links and the replay thread stay stopped: the test looks at the queue as it is.
    load("\tg_feed host=127.0.0.1:9 groups=* type=full\n");
    feed_wait_threads();
  }
  // Stores an article through the intake; it is offered to the feed as it is stored.
  void store(const std::string &mid, const std::string &group, const std::string &body) {
    std::string text = "Path: far!not-for-mail\r\nFrom: s@x\r\nNewsgroups: " + group +
                       "\r\nSubject: safe\r\nMessage-ID: " + mid + "\r\n\r\n" + body;
    zn_item_test::outcome o = zn_item_test::feed(text);
    ASSERT_FALSE(o.failed) << o.error;
  }
  // The queue's entries by message-id: their bytes.
  std::map<std::string, std::string> queued() {
    std::map<std::string, std::string> out;
    mutex_guard lock(MUTEX_FEED);
    for (QEntry *e = feed_queue_head(); e; e = e->next) out[e->mid] = data_of(e->data);
    return out;
  }
  void finish_all() {
    mutex_guard lock(MUTEX_FEED);
    for (QEntry *e = feed_queue_head(); e; e = e->next) {
      for (int id = 1; id < FEED_IDS; id++) {
        if (!e->want[id]) continue;
        e->sent[id] = 1;
        e->want[id] = 0;
        e->nsent++;
      }
    }
  }
  std::string safe_file() { return zn_test::read_file(back_dir_ + "/back0.safe"); }
};

TEST_F(FeedSafe, UnsentEntriesHoldTheSafeTimeBackUntilFinished) {
  time_t before = time(nullptr);
  store("<s1@x>", "alt.test", "one\r\n");
  ASSERT_EQ(1u, queued().size());
  time_t created;
  {
    mutex_guard lock(MUTEX_FEED);
    created = feed_queue_head()->created;
  }
  EXPECT_GE(created, before);
  // Later seconds do not move it while the entry waits for its feed.
  ASSERT_TRUE(zn_test::wait_until([&] { return time(nullptr) > created; }, std::chrono::seconds(5)));
  EXPECT_EQ(created, feed_safe_time());
  finish_all();
  EXPECT_GT(feed_safe_time(), created);
}

TEST_F(FeedSafe, AnEntryNotYetOfferedOrOnItsWayToTheBackStoreIsNotSafe) {
  QEntry *e = feed_new_entry();
  time_t made = e->created;
  ASSERT_TRUE(zn_test::wait_until([&] { return time(nullptr) > made; }, std::chrono::seconds(5)));
  EXPECT_EQ(made, feed_safe_time());
  // Offered to a feed that does not want it: finished.
  std::string text = article("<nobody@x>");
  feed_add_data(e, text.data(), (int)text.size());
  group_list none{};
  ASSERT_EQ(1, feed_add(e, "<nobody@x>", &none, 0, "here"));
  EXPECT_GT(feed_safe_time(), made);
  feed_entry_free(e, "test");
  // Written to the back store by the trim: safe again once the write is done.
  store("<s2@x>", "alt.test", "two\r\n");
  feed_trim(0, 0);
  EXPECT_TRUE(queued().empty());
  EXPECT_GE(feed_safe_time(), time(nullptr) - 1);
  // Read back from the store, its live record keeps it safe while it waits again.
  ASSERT_EQ(1, feed_back_next());
  ASSERT_EQ(1, feed_back_replay(0));
  ASSERT_EQ(1u, queued().size());
  EXPECT_GE(feed_safe_time(), time(nullptr) - 1);
}

TEST_F(FeedSafe, ReofferGivesTheFeedsWhatTheHistoryListsSinceByteForByte) {
  time_t since = time(nullptr);
  std::string big;
  while (big.size() < 70000) big += "..a stuffed line of a body that spans pieces\r\n";
  store("<r1@x>", "alt.test", "first body\r\n");
  store("<r2@x>", "comp.lang.c", big);
  store("<r3@x>", "alt.binaries.pics", "third\r\n");
  std::map<std::string, std::string> first = queued();
  ASSERT_EQ(3u, first.size());
  // The kill: the queue is gone.
  unload();
  load("\tg_feed host=127.0.0.1:9 groups=*,!alt.binaries.* type=full\n");
  feed_wait_threads();
  EXPECT_EQ(2, feed_safe_reoffer(since));
  std::map<std::string, std::string> again = queued();
  ASSERT_EQ(2u, again.size());
  EXPECT_EQ(first["<r1@x>"], again["<r1@x>"]);
  EXPECT_EQ(first["<r2@x>"], again["<r2@x>"]);
  // They are not safe from the checkpoint on, like the entries the kill took.
  EXPECT_EQ(since, feed_safe_time());
  // Nothing from before the checkpoint comes again.
  unload();
  load("\tg_feed host=127.0.0.1:9 groups=* type=full\n");
  feed_wait_threads();
  EXPECT_EQ(0, feed_safe_reoffer(time(nullptr) + 2));
}

TEST_F(FeedSafe, CheckpointFileOwedAfterAnUncleanStopUntilTheReofferRan) {
  ASSERT_EQ(1, feed_safe_checkpoint());
  time_t written = feed_safe_read();
  EXPECT_LE(written, time(nullptr));
  EXPECT_GE(written, time(nullptr) - 2);
  EXPECT_EQ(std::to_string(written) + "\n", safe_file());
  // A clean start writes a new one.
  zn_test::write_file(back_dir_ + "/back0.safe", "1000\n");
  feed_safe_start(0);
  EXPECT_GT(feed_safe_read(), 1000);
  // An unclean one keeps it, marked owed, and the idle pass leaves it alone.
  zn_test::write_file(back_dir_ + "/back0.safe", "1000\n");
  feed_safe_start(1);
  EXPECT_EQ("1000\nowed\n", safe_file());
  EXPECT_EQ(0, feed_safe_checkpoint());
  EXPECT_EQ(1000, feed_safe_read());
  // An orderly stop before the re-offer ran: the next start still owes it.
  feed_safe_start(0);
  EXPECT_EQ("1000\nowed\n", safe_file());
  ASSERT_EQ(1, feed_safe_recover());
  EXPECT_GT(feed_safe_read(), 1000);
  EXPECT_EQ(std::string::npos, safe_file().find("owed"));
  // Without a checkpoint an unclean start has nothing to go on and writes a fresh one.
  unlink((back_dir_ + "/back0.safe").c_str());
  feed_safe_start(1);
  EXPECT_GT(feed_safe_read(), 1000);
  EXPECT_NE(std::string::npos, send_log().find("feed: unclean stop without"));
}

}  // namespace
