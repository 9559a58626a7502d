// The housekeeping's range fix of a group whose articles expired, while the intake numbers in the
// group: a table of what set it off, by how many numbers the intake hands out during its walk.
// Whatever happens, no number is given twice, the high mark never goes down, the low mark never
// passes a number still in flight, and the count stays between the articles listed and the
// numbers the range holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "news/store/article.h"
#include "news/store/db.h"
#include "news/store/group.h"
#include "news/store/index.h"
#include "tests/news/item_test_util.h"

namespace {

using zn_item_test::feed;
using zn_item_test::outcome;

std::string article(const std::string &group, const std::string &id) {
  return "From: a@b.test\r\nNewsgroups: " + group + "\r\nMessage-ID: " + id + "\r\nSubject: s\r\n\r\nbody of " + id + "\r\n";
}

// What the intake does while the fix walks: one number handed out and left in flight, the rest
// given to articles stored whole.
struct walk_intake {
  int gid = -1;
  std::string group;
  int hand_out = 0;
  std::vector<int> in_flight;
  std::map<int, std::string> stored;  // number -> id
  int ran = 0;
};
walk_intake *g_intake;

void intake_during_walk(int gid) {
  walk_intake &w = *g_intake;
  if (gid != w.gid) return;
  w.ran++;
  for (int i = 0; i < w.hand_out; i++) {
    if (i == 0) {
      w.in_flight.push_back(group_next_number(gid, 0));
      continue;
    }
    std::string id = "<walk" + std::to_string(i) + "." + w.group + "@t>";
    outcome o = feed(article(w.group, id));
    ASSERT_FALSE(o.failed) << o.error;
    w.stored[o.groups.number[0]] = id;
  }
}

// The numbers a reader lists: the live records from low to high.
std::vector<int> listed(int gid) {
  int low = 0, high = 0, count = 0;
  group_range(gid, &low, &high, &count);
  std::vector<int> out;
  for (long long n = low; n <= high; n++) {
    idx_block *b = index_get_mblock(gid, (int)n, __FILE__, __LINE__);
    if (!b) continue;
    long long at = n - b->first;
    if (at >= 0 && at < b->count && idx_rec_live(&b->recs[at])) out.push_back((int)n);
    idx_block_release(b);
  }
  return out;
}

class RangeFix : public zn_item_test::StoreFixture {
 protected:
  void TearDown() override {
    article_set_walk_hook(nullptr);
    g_intake = nullptr;
    zn_item_test::StoreFixture::TearDown();
  }
};

enum trigger { IN_FLIGHT_READ, MISSING_INDEX_FILE, EXPIRED_BUCKET };

TEST_F(RangeFix, NeverGivesANumberTwiceNorHidesOneInFlight) {
  const char *names[] = {"in-flight read", "missing index file", "expired bucket"};
  for (trigger t : {IN_FLIGHT_READ, MISSING_INDEX_FILE, EXPIRED_BUCKET}) {
    for (int hand_out : {0, 1, 40}) {
      SCOPED_TRACE(std::string(names[t]) + ", numbers handed out during the walk: " + std::to_string(hand_out));
      walk_intake w;
      w.group = "fix" + std::to_string(t) + "." + std::to_string(hand_out);
      w.gid = make_group(w.group);
      w.hand_out = hand_out;
      int gid = w.gid;
      auto store = [&](const std::string &id) {
        outcome o = feed(article(w.group, id));
        EXPECT_FALSE(o.failed) << o.error;
        w.stored[o.groups.number[0]] = id;
        return o;
      };
      int read_at = -1;
      if (t == IN_FLIGHT_READ) {
        // The oldest number is still being stored, the articles above it are indexed.
        w.in_flight.push_back(group_next_number(gid, 0));
        for (int i = 0; i < 6; i++) store("<live" + std::to_string(i) + "." + w.group + "@t>");
        read_at = w.in_flight[0];
      } else if (t == MISSING_INDEX_FILE) {
        // Ten articles across a file boundary, the first file lost.
        group_set_range(gid, IDX_FILE_RECS - 5, IDX_FILE_RECS - 6);
        for (int i = 0; i < 10; i++) store("<file" + std::to_string(i) + "." + w.group + "@t>");
        ASSERT_EQ(1, idx_flush_group(gid));
        char path[IDX_TEXT_SIZE];
        ASSERT_EQ(0, unlink(idx_file_path(gid, 0, path))) << path;
        idx_drop_block(gid);
        for (int n = IDX_FILE_RECS - 5; n < IDX_FILE_RECS; n++) w.stored.erase(n);
        read_at = IDX_FILE_RECS - 5;
      } else {
        // Six articles whose buckets expiry deleted, three stored after them.
        outcome first;
        for (int i = 0; i < 6; i++) first = store("<gone" + std::to_string(i) + "." + w.group + "@t>");
        db_close_all(1, -1);
        db_delete_bucket(first.head.slot);
        db_delete_bucket(first.body.slot);
        w.stored.clear();
        read_at = first.groups.number[0] - 5;
        for (int i = 0; i < 3; i++) {
          outcome o = store("<kept" + std::to_string(i) + "." + w.group + "@t>");
          ASSERT_NE(first.head.slot, o.head.slot);
        }
      }
      int low_before = 0, high_before = 0, count_before = 0;
      group_range(gid, &low_before, &high_before, &count_before);
      g_intake = &w;
      article_set_walk_hook(intake_during_walk);
      header_set hs{};
      int len = 0;
      char *head = item_head_ids(gid, read_at, &hs, &len);
      EXPECT_EQ(nullptr, head) << "the read of " << read_at << " fails";
      item_free_text(head);
      item_free_headers(&hs);
      int ran = article_expire_expired();
      if (t == EXPIRED_BUCKET) {
        EXPECT_EQ(1, ran) << "an expired bucket is a sign of expiry";
      } else if (t == IN_FLIGHT_READ) {
        EXPECT_EQ(0, ran) << "a number in flight is no sign of expiry";
      }
      // Whatever set it off, the fix runs with the intake numbering meanwhile.
      if (!ran) {
        article_mark_expired(gid);
        EXPECT_EQ(1, article_expire_expired());
      }
      article_set_walk_hook(nullptr);
      ASSERT_FALSE(HasFatalFailure());
      EXPECT_EQ(1, w.ran) << "the fix walked the group";

      int given = high_before;
      for (int n : w.in_flight) given = std::max(given, n);
      for (auto &[n, id] : w.stored) given = std::max(given, n);
      int low = 0, high = 0, count = 0;
      group_range(gid, &low, &high, &count);
      EXPECT_GE(high, given) << "the high mark went down";
      EXPECT_GE(low, low_before) << "a range fix only raises the low mark";
      for (int n : w.in_flight) EXPECT_LE(low, n) << "the low mark passed " << n << ", still in flight";
      std::vector<int> list = listed(gid);
      EXPECT_GE(count, (int)list.size()) << "count below the articles listed";
      EXPECT_LE((long long)count, std::max(0LL, (long long)high - low + 1)) << "count above the numbers of the range";
      for (auto &[n, id] : w.stored) EXPECT_GE(n, low) << id << " stored and hidden below the low mark";
      // The next numbers are new, and every article stored reads back as itself and is listed.
      for (int i = 0; i < 3; i++) {
        outcome o = store("<after" + std::to_string(i) + "." + w.group + "@t>");
        EXPECT_GT(o.groups.number[0], given) << "number given twice";
        given = std::max(given, o.groups.number[0]);
      }
      list = listed(gid);
      for (auto &[n, id] : w.stored) {
        std::string got = zn_item_test::read_head(gid, n);
        EXPECT_NE(std::string::npos, got.find("Message-ID: " + id + "\r\n")) << n << ": " << got;
        EXPECT_NE(list.end(), std::find(list.begin(), list.end(), n)) << n << " is not listed";
      }
    }
  }
}

}  // namespace
