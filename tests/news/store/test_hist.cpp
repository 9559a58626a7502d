// The message-id history and the writing half of its log, against real files.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "news/store/group.h"
#include "news/store/hist.h"
#include "runtime/mutex.h"
#include "tests/news/hist_collide_util.h"
#include "tests/news/store_test_util.h"
#include "tests/support/zn_small_disk.h"
#include "tests/support/zn_test.h"

using zn_test::file_exists;
using zn_test::read_file;
using zn_test::write_file;

namespace {

group_list one(int gid, int number) {
  group_list l{};
  l.count = 1;
  l.gid[0] = gid;
  l.number[0] = number;
  return l;
}

// Built by appends: GCC 12 at -O3 takes the "<" + ... form for an overlapping copy (-Wrestrict).
std::string id_of(int i) {
  std::string id = "<";
  id += std::to_string(i);
  id += "@ring.test>";
  return id;
}

class Hist : public zn_store_test::StoreTest {
 protected:
  void TearDown() override {
    hist_free();
    StoreTest::TearDown();
  }
  // The record at offset of hist.idx.
  HistRec disk(long long offset) {
    std::string f = read_file(hist("hist.idx"));
    HistRec r{};
    EXPECT_GE(f.size(), (size_t)offset + HIST_REC_SIZE);
    if (f.size() >= (size_t)offset + HIST_REC_SIZE) memcpy(&r, f.data() + offset, sizeof r);  // little-endian host
    return r;
  }
};

// Stored in every hist.idx: these values must never change.
TEST(HistHash, GoldenVectors) {
  struct {
    const char *id;
    uint32_t w1, w2;
  } cases[] = {
      {"<abc@example.com>", 1842276296u, 683979009u},
      {"<ABC@Example.COM>", 1842276296u, 683979009u},
      {"abc@example.com", 1842276296u, 683979009u},
      {"<a>", 1u, 1660781727u},
      {"<>", 1u, 0u},
      {"<12345678@hist.test>", 2645255337u, 1344889680u},
      {"<x.y.z.part1of3@news.example.org>", 1031359668u, 2057935532u},
      {"<ab>cd>", 1u, 24407805u},
      {"<A1b2C3d4E5f6@X>", 879012771u, 619766716u},
  };
  for (auto &c : cases) {
    uint32_t w1 = 0, w2 = 0;
    EXPECT_EQ(c.w1, hist_hash(c.id, &w1, &w2)) << c.id;
    EXPECT_EQ(c.w1, w1) << c.id;
    EXPECT_EQ(c.w2, w2) << c.id;
    // The words an offer takes once and hands on are the same a lookup by the text takes.
    hist_id id{};
    hist_id_of(c.id, &id);
    EXPECT_EQ(c.w1, id.w1) << c.id;
    EXPECT_EQ(c.w2, id.w2) << c.id;
    EXPECT_EQ(hist_key(c.id), id.key) << c.id;
  }
}

TEST_F(Hist, RingOfTenWrapsTrimsAndFindsItsSeam) {
  ASSERT_EQ(1, hist_init(50000000, 10));
  for (int i = 0; i < 11; i++) {
    group_list l = one(1, i);
    ASSERT_EQ(1, hist_add(id_of(i).c_str(), 1000 + i, &l, 0));
  }
  EXPECT_EQ(0, hist_write_offset()) << "R + 1 records, then back to 0";
  EXPECT_EQ((size_t)11 * HIST_REC_SIZE, read_file(hist("hist.idx")).size());
  EXPECT_TRUE(file_exists(dir_.file("hist_cycle.dat")));
  EXPECT_NE(std::string::npos, log().find("hist: Rotating hist.idx at 10 records, 220 bytes"));
  group_list l = one(1, 11);
  hist_add(id_of(11).c_str(), 1011, &l, 0);
  EXPECT_EQ(20, hist_write_offset());
  HistRec r = disk(0);
  EXPECT_EQ(1011, r.time);
  EXPECT_EQ(11, r.number);
  auto present = [] {
    std::vector<int> out;
    for (int i = 0; i < 12; i++)
      if (hist_have(id_of(i).c_str())) out.push_back(i);
    return out;
  };
  std::vector<int> expect{3, 4, 5, 6, 7, 8, 9, 10, 11};
  EXPECT_EQ(expect, present()) << "the overwritten record and the trimmed tenth are gone";

  // A reload resumes at the seam, where the times drop.
  ASSERT_EQ(1, hist_init(50000000, 10));
  EXPECT_EQ(20, hist_write_offset());
  EXPECT_EQ(expect, present());
  int gid, number;
  ASSERT_EQ(1, hist_lookup(id_of(7).c_str(), &gid, &number, 0));
  EXPECT_EQ(7, number);

  // Erase: the id is gone, its record keeps its time.
  EXPECT_EQ(0, hist_remove(id_of(7).c_str()));
  EXPECT_EQ(0, hist_have(id_of(7).c_str()));
  r = disk(7 * HIST_REC_SIZE);
  EXPECT_EQ(-1, r.w1);
  EXPECT_EQ(-1, r.w2);
  EXPECT_EQ(1007, r.time);
  EXPECT_EQ(0, r.gid);
  EXPECT_EQ(0, r.number);
}

// Adds of one second reach hist.idx out of time order now and then (each takes its time before
// its place in the ring): a start after a kill resumes at the seam behind the newest records,
// not at such a dip among them, and every id of the newest records is still known.
TEST_F(Hist, ReloadResumesAtTheSeamNotAtADipAmongTheNewest) {
  enum { RING = 100, NEWEST = 50 };
  ASSERT_EQ(1, hist_init(50000000, RING));
  for (int i = 0; i <= RING; i++) {
    group_list l = one(1, i + 1);
    ASSERT_EQ(1, hist_add(id_of(i).c_str(), 1000 + i, &l, 0));
  }
  // The second lap: one add of the newest second took its time a second before the add
  // written ahead of it.
  for (int i = 0; i < NEWEST; i++) {
    group_list l = one(1, 1000 + i);
    int t = i == 41 ? 2038 : 2000 + std::min(i, 39);
    ASSERT_EQ(1, hist_add(id_of(1000 + i).c_str(), t, &l, 0));
  }
  ASSERT_EQ((long long)NEWEST * HIST_REC_SIZE, hist_write_offset());
  ASSERT_EQ(1, hist_init(50000000, RING));
  EXPECT_EQ((long long)NEWEST * HIST_REC_SIZE, hist_write_offset());
  for (int i = 0; i < NEWEST; i++) EXPECT_EQ(1, hist_have(id_of(1000 + i).c_str())) << i;
}

TEST_F(Hist, ShortFileResumesAtItsEnd) {
  hist_init(50000000, 10);
  for (int i = 0; i < 3; i++) {
    group_list l = one(1, i);
    hist_add(id_of(i).c_str(), 50 + i, &l, 0);
  }
  hist_init(50000000, 10);
  EXPECT_EQ(60, hist_write_offset());
  EXPECT_EQ(1, hist_have("<1@RING.test>")) << "case and brackets do not matter";
  EXPECT_EQ(1, hist_have("1@ring.test"));
}

// hist.idx cut while the server was down: the start says so and takes the lost ids back from
// hist.dat, no more than fit before the ring turns, so every record that survived stays known.
TEST_F(Hist, CutIndexTakesItsLostIdsFromTheLog) {
  enum { RING = 100, IDS = 250 };
  struct {
    const char *name;
    long long keep;  // bytes of hist.idx left
    int known_from;  // the oldest id known after the start
  } cases[] = {
      {"cut to half at a record's edge", 50 * HIST_REC_SIZE, 152},
      {"cut inside a record", 50 * HIST_REC_SIZE + 7, 152},
      {"cut to nothing", 0, IDS - RING},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    hist_free();
    unlink(hist("hist.idx").c_str());
    unlink(hist("hist.dat").c_str());
    unlink(hist("hist.at").c_str());
    ASSERT_EQ(1, hist_init(50000000, RING));
    // Two and a half laps: the newest ids lie at the ring's start, those lost with its end.
    for (int i = 0; i < IDS; i++) {
      group_list l = one(1, i + 1);
      ASSERT_EQ(1, hist_add(id_of(i).c_str(), 1000 + i, &l, 1));
    }
    hist_close();
    ASSERT_EQ(0, truncate(hist("hist.idx").c_str(), c.keep));
    size_t before = log().size();
    ASSERT_EQ(1, hist_init(50000000, RING));
    EXPECT_NE(std::string::npos, log().find("less than the", before));
    std::vector<int> lost;
    for (int i = c.known_from; i < IDS; i++)
      if (!hist_have(id_of(i).c_str())) lost.push_back(i);
    EXPECT_EQ(std::vector<int>{}, lost);
    int gid = 0, number = 0;
    ASSERT_EQ(1, hist_lookup(id_of(IDS - 1).c_str(), &gid, &number, 0));
    EXPECT_EQ(IDS, number);

    size_t again = log().size();
    hist_close();
    ASSERT_EQ(1, hist_init(50000000, RING));
    EXPECT_EQ(std::string::npos, log().find("less than the", again)) << "repaired: the next start is quiet";
  }
}

// A reload reads hist.idx in batches of records: every id must come back with its number, those
// of the last, part-filled batch too, whether the run before ended with a close or was cut off
// (hist_init again with no close).
TEST_F(Hist, ReloadFindsEveryIdAcrossItsBatches) {
  enum { IDS = 2345 };
  for (bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "after a close" : "after a cut-off run");
    hist_free();
    unlink(hist("hist.idx").c_str());
    ASSERT_EQ(1, hist_init(50000000, 100000));
    for (int i = 0; i < IDS; i++) {
      group_list none = one(2, -1), l = one(2, 100 + i);
      ASSERT_EQ(1, hist_add(id_of(i).c_str(), 1000 + i, &none, 0));
      ASSERT_EQ(1, hist_add(id_of(i).c_str(), 1000 + i, &l, 0));
    }
    if (closed) hist_close();
    ASSERT_EQ(1, hist_init(50000000, 100000));
    EXPECT_EQ((long long)IDS * 2 * HIST_REC_SIZE, hist_write_offset());
    int missing = 0, wrong = 0;
    for (int i = 0; i < IDS; i++) {
      int gid = 0, number = 0;
      if (!hist_lookup(id_of(i).c_str(), &gid, &number, 0)) missing++;
      else if (gid != 2 || number != 100 + i) wrong++;
    }
    EXPECT_EQ(0, missing);
    EXPECT_EQ(0, wrong);
    EXPECT_EQ(0, hist_have(id_of(IDS).c_str())) << "an id never added";
  }
}

TEST_F(Hist, LookupPrefersANumberedRecord) {
  hist_init(50000000, 1000);
  group_list pending = one(4, -1), numbered = one(4, 7);
  int gid = 0, number = 0;
  hist_add("<both@x>", 1, &pending, 0);
  hist_add("<both@x>", 2, &numbered, 0);
  hist_add("<pending@x>", 3, &pending, 0);
  hist_add("<rev@x>", 4, &numbered, 0);
  hist_add("<rev@x>", 5, &pending, 0);
  ASSERT_EQ(1, hist_lookup("<rev@x>", &gid, &number, 1));
  EXPECT_EQ(7, number) << "a newer pending record is passed over";
  ASSERT_EQ(1, hist_lookup("<both@x>", &gid, &number, 1));
  EXPECT_EQ(4, gid);
  EXPECT_EQ(7, number);
  ASSERT_EQ(1, hist_lookup("<pending@x>", &gid, &number, 1));
  EXPECT_EQ(4, gid);
  EXPECT_EQ(-1, number);
  EXPECT_EQ(0, hist_lookup("<never@x>", &gid, &number, 1));
}

// A node refuses an id only when the record at its place names that id: whatever has come to lie
// there since must not turn a new article away as a duplicate.
TEST_F(Hist, ANodeCountsOnlyWhenItsRecordNamesTheId) {
  struct {
    const char *name;
    void (*damage)(const std::string &idx, long long at);
  } cases[] = {
      {"another id's record at its place",
       [](const std::string &idx, long long at) {
         uint32_t w1, w2;
         hist_hash("<other@x>", &w1, &w2);
         int32_t rec[5] = {(int32_t)w1, (int32_t)w2, 1000, 1, 9};  // little-endian host
         FILE *f = fopen(idx.c_str(), "r+b");
         ASSERT_NE(nullptr, f);
         fseek(f, (long)at, SEEK_SET);
         fwrite(rec, sizeof rec, 1, f);
         fclose(f);
       }},
      {"its place past the file's end",
       [](const std::string &idx, long long at) { ASSERT_EQ(0, truncate(idx.c_str(), at)); }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    hist_free();
    unlink(hist("hist.idx").c_str());
    ASSERT_EQ(1, hist_init(50000000, 1000));
    group_list a = one(1, 1), b = one(1, 2);
    ASSERT_EQ(1, hist_add("<kept@x>", 1000, &a, 0));
    ASSERT_EQ(1, hist_add("<new@x>", 1000, &b, 0));
    c.damage(hist("hist.idx"), HIST_REC_SIZE);
    EXPECT_EQ(0, hist_have("<new@x>"));
    int gid = 0, number = 0;
    EXPECT_EQ(0, hist_lookup("<new@x>", &gid, &number, 0));
    EXPECT_EQ(1, hist_reserve(nullptr, "<new@x>")) << "a transfer of it is welcome";
    EXPECT_EQ(1, hist_have("<kept@x>")) << "an untouched record still counts";
    EXPECT_EQ(0, hist_reserve(nullptr, "<kept@x>"));
    hist_reserve_clear("<new@x>");
  }
}

// Ids of one common shape share both history words; the key kept beside each record tells them
// apart, so a new id is never refused for another's record, while each id itself stays known:
// at once, staged, reserved, removed, and after a start with or without a close. A history
// without usable keys (older, cut or garbage hist.key) keeps counting a shared pair of words as
// known, as before: nothing is ever taken twice.
TEST_F(Hist, IdsSharingBothWordsAreToldApartByTheirKeys) {
  uint32_t a1, a2, b1, b2;
  hist_hash("<1765900010.12345.7@host.example.org>", &a1, &a2);
  hist_hash("<1765900020.12345.8@host.example.org>", &b1, &b2);
  ASSERT_EQ(a1, b1);
  ASSERT_EQ(a2, b2);
  auto pairs = zn_hist_test::colliding_ids(6, "host.example.org");
  ASSERT_EQ(6u, pairs.size());
  auto number_of = [](const std::string &id) {
    int gid = 0, number = 0;
    return hist_lookup(id.c_str(), &gid, &number, 0) ? number : 0;
  };
  // Pair i: its first id numbered 10 + i, its second 20 + i; the last two pairs through a batch.
  auto check_all = [&](const char *when) {
    SCOPED_TRACE(when);
    for (size_t i = 0; i < pairs.size(); i++) {
      EXPECT_EQ(10 + (int)i, number_of(pairs[i].first)) << pairs[i].first;
      EXPECT_EQ(20 + (int)i, number_of(pairs[i].second)) << pairs[i].second;
      group_list l = one(1, 99);
      EXPECT_EQ(0, hist_add_new(pairs[i].first.c_str(), 3000, &l, 0)) << "a real duplicate";
      EXPECT_EQ(0, hist_add_new(pairs[i].second.c_str(), 3000, &l, 0)) << "a real duplicate";
    }
  };
  ASSERT_EQ(1, hist_init(50000000, 1000));
  for (size_t i = 0; i < 4; i++) {
    group_list first = one(1, 10 + (int)i), second = one(1, 20 + (int)i), pending = one(1, -1);
    ASSERT_EQ(1, hist_add(pairs[i].first.c_str(), 1000, &first, 1));
    EXPECT_EQ(0, hist_have(pairs[i].second.c_str())) << pairs[i].second;
    EXPECT_EQ(1, hist_reserve(nullptr, pairs[i].second.c_str())) << pairs[i].second;
    ASSERT_EQ(1, hist_reserve_clear(pairs[i].second.c_str()));
    // The intake's road: the duplicate test's record, then the numbered one.
    ASSERT_EQ(1, hist_add_new(pairs[i].second.c_str(), 1000, &pending, 0)) << pairs[i].second;
    ASSERT_EQ(1, hist_add(pairs[i].second.c_str(), 1000, &second, 1));
  }
  // Staged: the first of a pair already stored, its partner's claim taken over, and a pair both
  // of whose ids are fresh in one window.
  {
    group_list first4 = one(1, 14);
    ASSERT_EQ(1, hist_add(pairs[4].first.c_str(), 1000, &first4, 1));
    ASSERT_EQ(1, hist_claim(pairs[4].second.c_str()));
    EXPECT_EQ(0, hist_claim(pairs[4].second.c_str()));
    EXPECT_EQ(1, hist_claim(pairs[5].first.c_str())) << "its partner's claim";
    EXPECT_EQ(0, hist_remove(pairs[5].first.c_str()));
    EXPECT_EQ(1, hist_have(pairs[4].second.c_str())) << "a partner's claim given up";
    hist_batch *b = hist_batch_new();
    group_list second4 = one(1, 24), first5 = one(1, 15), second5 = one(1, 25);
    ASSERT_EQ(1, hist_batch_add(b, pairs[4].second.c_str(), 1000, &second4, 1));
    ASSERT_EQ(1, hist_batch_add(b, pairs[5].first.c_str(), 1000, &first5, 0));
    EXPECT_EQ(0, hist_have(pairs[5].second.c_str())) << "its partner staged";
    ASSERT_EQ(1, hist_batch_add(b, pairs[5].second.c_str(), 1000, &second5, 0));
    ASSERT_EQ(1, hist_batch_flush(b));
    hist_batch_free(b);
  }
  check_all("at once");
  hist_close();
  ASSERT_EQ(1, hist_init(50000000, 1000));
  check_all("after a start");
  ASSERT_EQ(1, hist_init(50000000, 1000));
  check_all("after a start without a close");

  // Taking one id out leaves its partner.
  EXPECT_EQ(0, hist_remove(pairs[0].second.c_str()));
  EXPECT_EQ(0, hist_have(pairs[0].second.c_str()));
  EXPECT_EQ(10, number_of(pairs[0].first));

  // An id in flight at a kill (its duplicate test's record alone) is released without its
  // numbered partner.
  {
    auto p = zn_hist_test::colliding_ids(8, "host.example.org")[7];
    group_list numbered = one(1, 40), pending = one(1, -1);
    ASSERT_EQ(1, hist_add(p.first.c_str(), 2000, &numbered, 1));
    ASSERT_EQ(1, hist_add_new(p.second.c_str(), 2000, &pending, 0));
    ASSERT_EQ(1, hist_init(50000000, 1000));
    struct found {
      uint32_t w1, w2, key;
    };
    std::vector<found> inflight;
    hist_unnumbered_recent(
        60,
        [](void *user, uint32_t w1, uint32_t w2, uint32_t key, int, int) {
          static_cast<std::vector<found> *>(user)->push_back(found{w1, w2, key});
        },
        &inflight);
    ASSERT_EQ(1u, inflight.size());
    EXPECT_EQ(hist_key(p.second.c_str()), inflight[0].key);
    hist_remove_words(inflight[0].w1, inflight[0].w2, inflight[0].key);
    EXPECT_EQ(40, number_of(p.first));
    EXPECT_EQ(0, hist_have(p.second.c_str()));
  }

  struct {
    const char *name;
    void (*damage)(const std::string &keys);
  } without[] = {
      {"no hist.key", [](const std::string &keys) { unlink(keys.c_str()); }},
      {"hist.key cut to nothing", [](const std::string &keys) { ASSERT_EQ(0, truncate(keys.c_str(), 0)); }},
      {"hist.key of garbage",
       [](const std::string &keys) {
         struct stat st {};
         ASSERT_EQ(0, stat(keys.c_str(), &st));
         ASSERT_TRUE(write_file(keys, std::string((size_t)st.st_size, '\x5a')));
       }},
  };
  for (auto &w : without) {
    SCOPED_TRACE(w.name);
    hist_close();
    w.damage(hist("hist.key"));
    ASSERT_EQ(1, hist_init(50000000, 1000));
    std::string fresh = zn_hist_test::colliding_ids(7, "host.example.org")[6].second;
    EXPECT_EQ(1, hist_have(pairs[1].first.c_str()));
    EXPECT_EQ(1, hist_have(pairs[1].second.c_str()));
    int gid = 0, number = 0;
    EXPECT_EQ(1, hist_lookup(pairs[2].second.c_str(), &gid, &number, 0));
    // An id added now carries its key again.
    group_list l = one(1, 77);
    ASSERT_EQ(1, hist_add(fresh.c_str(), 2000, &l, 1));
    hist_close();
    ASSERT_EQ(1, hist_init(50000000, 1000));
    std::string partner = zn_hist_test::colliding_ids(7, "host.example.org")[6].first;
    EXPECT_EQ(0, hist_have(partner.c_str())) << "the partner of an id written with its key";
    EXPECT_EQ(77, number_of(fresh));
    EXPECT_EQ(0, hist_remove(fresh.c_str()));
  }
}

// Writes bytes over a file at offset.
void overwrite(const std::string &path, long long offset, const std::string &bytes) {
  std::string f = read_file(path);
  ASSERT_GE(f.size(), (size_t)offset + bytes.size()) << path;
  f.replace((size_t)offset, bytes.size(), bytes);
  ASSERT_TRUE(write_file(path, f));
}

class HistDamage : public Hist {
 protected:
  void wipe() {
    hist_free();
    std::filesystem::remove_all(hist(""));
    mkdir(hist("").c_str(), 0700);
  }
  // The intake's road: claimed, staged and flushed in windows of 32; id i numbered first + i,
  // per_second ids a second.
  void store(const std::vector<std::string> &ids, int first, int time, int per_second = 8) {
    hist_batch *b = hist_batch_new();
    for (size_t i = 0; i < ids.size(); i++) {
      ASSERT_EQ(1, hist_claim(ids[i].c_str())) << ids[i];
      group_list l = one(1, first + (int)i);
      ASSERT_EQ(1, hist_batch_add(b, ids[i].c_str(), time + (int)i / per_second, &l, 1));
      if (hist_batch_count(b) == 32 || i + 1 == ids.size()) {
        ASSERT_EQ(1, hist_batch_flush(b));
      }
    }
    hist_batch_free(b);
  }
  // The road of a release before hist.key: the duplicate test's record and line, then the stored one's.
  void store_old(const std::vector<std::string> &ids, int first, int time) {
    for (size_t i = 0; i < ids.size(); i++) {
      group_list pending = one(1, -1), l = one(1, first + (int)i);
      ASSERT_EQ(1, hist_add_new(ids[i].c_str(), time + (int)i / 8, &pending, 1)) << ids[i];
      ASSERT_EQ(1, hist_add(ids[i].c_str(), time + (int)i / 8, &l, 1)) << ids[i];
    }
  }
  int number_of(const std::string &id) {
    int gid = 0, number = 0;
    return hist_lookup(id.c_str(), &gid, &number, 0) ? number : 0;
  }
  // The ids of list hist_have knows.
  std::vector<std::string> known(const std::vector<std::string> &list) {
    std::vector<std::string> out;
    for (const std::string &id : list)
      if (hist_have(id.c_str())) out.push_back(id);
    return out;
  }
};

// Records without their key in hist.key (lost, cut, not written on a full disk, or a history
// older than hist.key) take it from their id's line in hist.dat at the start: an id that shares
// both words with a stored one is not refused for it, each stored id stays known, and the start
// says how many records there were. Without hist.dat nothing tells the ids of a record's words
// apart: they count as known, as the start and the first such refusal say.
TEST_F(HistDamage, RecordsWithoutKeysTakeThemFromTheLog) {
  enum { PAIRS = 24, TRIES = 200000 };
  struct Damage {
    const char *name;
    bool old_store, full_key_disk, log_lost, repaired;
  } damages[] = {
      {"hist.key lost", false, false, false, true},
      {"hist.key cut", false, false, false, true},
      {"hist.key not written, its disk full", false, true, false, true},
      {"a history older than hist.key", true, false, false, true},
      {"hist.key and hist.dat lost", false, false, true, false},
  };
  for (const zn_hist_test::named_shape &shape : zn_hist_test::id_shapes()) {
    auto pairs = zn_hist_test::colliding_pairs(shape.shape, PAIRS, TRIES);
    ASSERT_EQ((size_t)PAIRS, pairs.size()) << shape.name << ": ids sharing both words";
    std::vector<std::string> stored, partners;
    for (auto &p : pairs) {
      stored.push_back(p.first);
      partners.push_back(p.second);
    }
    for (const Damage &d : damages) {
      SCOPED_TRACE(std::string(shape.name) + ", " + d.name);
      wipe();
      zn_test::SmallDisk disk;
      if (d.full_key_disk) {
        if (!disk.mount_at(dir_.path() + "/keydisk", 256)) GTEST_SKIP() << disk.why();
        ASSERT_EQ(0, symlink((dir_.path() + "/keydisk/hist.key").c_str(), hist("hist.key").c_str()));
        ASSERT_TRUE(disk.fill());
      }
      ASSERT_EQ(1, hist_init(50000000, 100000));
      size_t from = log().size();
      if (d.old_store) store_old(stored, 100, 1765900000);
      else store(stored, 100, 1765900000);
      if (d.full_key_disk) {
        EXPECT_NE(std::string::npos, log().find("hist: cannot write hist.key", from));
        ASSERT_TRUE(disk.give_back(-1));
      }
      EXPECT_EQ(std::vector<std::string>{}, known(partners)) << "with their keys";
      hist_close();
      if (std::string(d.name) == "hist.key cut") {
        ASSERT_EQ(0, truncate(hist("hist.key").c_str(), (off_t)stored.size() * 8 / 2 + 3));
      } else if (!d.full_key_disk) {
        ASSERT_EQ(0, unlink(hist("hist.key").c_str()));
      }
      if (d.old_store) {
        ASSERT_TRUE(write_file(hist("hist.at"), std::to_string(hist_dat_position()) + "\n"));
      }
      if (d.log_lost) {
        ASSERT_EQ(0, unlink(hist("hist.dat").c_str()));
      }
      from = log().size();
      ASSERT_EQ(1, hist_init(50000000, 100000));
      std::string said = log().substr(from);
      EXPECT_NE(std::string::npos, said.find("have no key in hist.key")) << said;
      EXPECT_EQ(stored, known(stored));
      if (d.repaired) {
        for (size_t i = 0; i < stored.size(); i++) EXPECT_EQ(100 + (int)i, number_of(stored[i])) << stored[i];
        EXPECT_NE(std::string::npos, said.find("took theirs from hist.dat; 0, whose")) << said;
        EXPECT_EQ(std::vector<std::string>{}, known(partners));
        for (const std::string &p : partners) {
          EXPECT_EQ(1, hist_claim(p.c_str())) << p;
          hist_remove(p.c_str());
        }
        for (const std::string &id : stored) EXPECT_EQ(0, hist_claim(id.c_str())) << id;
        // The keys found are written: the next start finds every record with its own.
        hist_close();
        from = log().size();
        ASSERT_EQ(1, hist_init(50000000, 100000));
        EXPECT_EQ(std::string::npos, log().find("have no key", from));
        EXPECT_EQ(std::vector<std::string>{}, known(partners)) << "after the next start";
      } else {
        EXPECT_NE(std::string::npos, said.find(" 0 took theirs from hist.dat; ")) << said;
        EXPECT_NE(std::string::npos, said.find("count as every id of their two words")) << said;
        EXPECT_EQ(partners, known(partners)) << "nothing tells them apart";
        EXPECT_NE(std::string::npos, log().find("hist: 1 offers taken for known by records without a key", from));
      }
      hist_free();
    }
  }
}

// A damaged history file at start: repaired from the files that hold the truth (hist.dat logs
// every id with its time, hist.key names the record of each place) with a line in news.err that
// says so, or, where nothing holds the truth any more, a line that says what is not known. Each
// id stored keeps its number, and ids of the same words stay apart, after the start and the next.
TEST_F(HistDamage, DamagedFilesAreRepairedOrSaid) {
  enum { RING = 20000, IDS = 1200, PAGE = 4096, AT = 8192 };
  enum outcome { REPAIRED, PAGE_LOST, KEYLESS };
  auto shape = zn_hist_test::id_shapes()[0].shape;
  std::vector<std::string> ids;
  for (int i = 0; i < IDS; i++) ids.push_back(shape(i));
  // Later ids of the stored ones' words.
  std::vector<std::string> partners;
  {
    std::set<std::pair<uint32_t, uint32_t>> words;
    for (const std::string &id : ids) {
      uint32_t w1, w2;
      hist_hash(id.c_str(), &w1, &w2);
      words.insert({w1, w2});
    }
    for (int i = IDS; i < 200000 && partners.size() < 100; i++) {
      uint32_t w1, w2;
      hist_hash(shape(i).c_str(), &w1, &w2);
      if (words.count({w1, w2})) partners.push_back(shape(i));
    }
  }
  ASSERT_GE(partners.size(), 20u);
  // In the middle of hist.idx; hist.key, of 8 bytes a record, holds the same records at its second page.
  auto zeros = [](const std::string &path) { overwrite(path, AT, std::string(PAGE, '\0')); };
  auto random = [](const std::string &path) {
    overwrite(path, path.find("hist.key") != std::string::npos ? PAGE : AT, zn_test::garbage(PAGE));
  };
  auto lose = [](const std::string &path) { ASSERT_EQ(0, unlink(path.c_str())); };
  auto more_lines = [&] {
    ASSERT_EQ(1, hist_init(50000000, RING));
    std::vector<std::string> more;
    for (int i = 0; i < 5000; i++) more.push_back(shape(1000000 + i));
    store(more, 100000, 1765950000);
    hist_close();
  };
  struct Case {
    const char *name;
    std::function<void()> damage;
    outcome expect;
    const char *line;  // in news.err
  } cases[] = {
      {"hist.idx: a zeroed page", [&] { zeros(hist("hist.idx")); }, REPAIRED,
       "written again from hist.key and hist.dat"},
      {"hist.idx: a random page", [&] { random(hist("hist.idx")); }, REPAIRED,
       "written again from hist.key and hist.dat"},
      {"hist.idx: a zeroed page, hist.key lost",
       [&] {
         zeros(hist("hist.idx"));
         lose(hist("hist.key"));
       },
       REPAIRED, "ids missing from hist.idx are taken from hist.dat again"},
      {"hist.idx: a random page, hist.key lost",
       [&] {
         random(hist("hist.idx"));
         lose(hist("hist.key"));
       },
       REPAIRED, " of garbage erased"},
      {"hist.idx: cut", [&] { ASSERT_EQ(0, truncate(hist("hist.idx").c_str(), AT + 7)); }, REPAIRED,
       "less than the"},
      {"hist.key: a random page", [&] { random(hist("hist.key")); }, REPAIRED,
       "took theirs from hist.dat; 0, whose"},
      {"hist.key: cut", [&] { ASSERT_EQ(0, truncate(hist("hist.key").c_str(), PAGE + 3)); },
       REPAIRED, "took theirs from hist.dat; 0, whose"},
      {"hist.key: lost", [&] { lose(hist("hist.key")); }, REPAIRED,
       "took theirs from hist.dat; 0, whose"},
      {"hist.dat: garbage",
       [&] { ASSERT_TRUE(write_file(hist("hist.dat"), zn_test::garbage(read_file(hist("hist.dat")).size()))); },
       REPAIRED, "hist: hist.dat is damaged "},
      // With more lines than the newest records a start knows the log's newest lines by.
      {"hist.at: lost",
       [&] {
         more_lines();
         lose(hist("hist.at"));
       },
       REPAIRED, "hist.at is lost or damaged: hist.dat goes on at"},
      {"hist.at: garbage",
       [&] {
         more_lines();
         ASSERT_TRUE(write_file(hist("hist.at"), zn_test::garbage(12)));
       },
       REPAIRED, "hist.at is lost or damaged: hist.dat goes on at"},
      {"hist.idx: a zeroed page, hist.dat lost",
       [&] {
         zeros(hist("hist.idx"));
         lose(hist("hist.dat"));
       },
       PAGE_LOST, "are older than every line of hist.dat: the ids they held are not known"},
      {"hist.key and hist.dat lost",
       [&] {
         lose(hist("hist.key"));
         lose(hist("hist.dat"));
       },
       KEYLESS, "count as every id of their two words"},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    wipe();
    ASSERT_EQ(1, hist_init(50000000, RING));
    store(ids, 1, 1765900000);
    hist_close();
    c.damage();
    std::string err_before = read_file(dir_.file("news.err"));
    size_t from = log().size();
    ASSERT_EQ(1, hist_init(50000000, RING));
    std::string said = log().substr(from);
    EXPECT_NE(std::string::npos, said.find(c.line)) << said;
    EXPECT_NE(std::string::npos, read_file(dir_.file("news.err")).find(c.line, err_before.size())) << "not in news.err";
    std::vector<std::string> lost;
    for (int i = 0; i < IDS; i++)
      if (number_of(ids[(size_t)i]) != i + 1) lost.push_back(ids[(size_t)i]);
    if (c.expect == PAGE_LOST) {
      // The ids of the page's records, and of the record it begins in, and no other.
      EXPECT_LE(lost.size(), (size_t)PAGE / HIST_REC_SIZE + 2);
      EXPECT_GE(lost.size(), (size_t)PAGE / HIST_REC_SIZE - 1);
      for (const std::string &id : lost) {
        size_t i = (size_t)(std::find(ids.begin(), ids.end(), id) - ids.begin());
        EXPECT_TRUE(i * HIST_REC_SIZE + HIST_REC_SIZE > AT && i * HIST_REC_SIZE < AT + PAGE) << id;
      }
    } else {
      EXPECT_EQ(std::vector<std::string>{}, lost);
    }
    EXPECT_EQ(c.expect == KEYLESS ? partners : std::vector<std::string>{}, known(partners));
    if (c.expect != REPAIRED) continue;
    // New ids go on, their lines at the log's end; repaired for good, the next start finds
    // nothing to say.
    std::string dat = read_file(hist("hist.dat"));
    store({partners[0]}, 5000, 1765990000);
    EXPECT_EQ(5000, number_of(partners[0]));
    EXPECT_EQ(dat + partners[0] + "\t1765990000\t1:5000,\n", read_file(hist("hist.dat")))
        << "the log goes on at its end";
    hist_close();
    from = log().size();
    ASSERT_EQ(1, hist_init(50000000, RING));
    said = log().substr(from);
    for (const char *again : {"have no key", "damaged records", "damaged places", "places of zeros", "less than the",
                              "is damaged", "hist.at is lost"})
      EXPECT_EQ(std::string::npos, said.find(again)) << said;
    lost.clear();
    for (int i = 0; i < IDS; i++)
      if (number_of(ids[(size_t)i]) != i + 1) lost.push_back(ids[(size_t)i]);
    EXPECT_EQ(std::vector<std::string>{}, lost) << "after the next start";
    EXPECT_EQ(std::vector<std::string>{partners[0]}, known(partners)) << "after the next start";
  }
}

TEST_F(Hist, ReservationsHoldOneIdPerSlot) {
  hist_init(50000000, 1000);
  EXPECT_EQ(1, hist_reserve(nullptr, "<r@x>"));
  EXPECT_EQ(0, hist_reserve(nullptr, "<r@x>"));
  uint32_t w1, w2, o1, o2;
  hist_hash("<r@x>", &w1, &w2);
  std::string other;
  for (int i = 0; other.empty(); i++) {
    std::string cand = "<o" + std::to_string(i) + "@x>";
    hist_hash(cand.c_str(), &o1, &o2);
    if (o1 % HIST_RESERVE_SLOTS == w1 % HIST_RESERVE_SLOTS && o1 != w1) other = cand;
  }
  EXPECT_EQ(1, hist_reserve(nullptr, other.c_str()));
  EXPECT_EQ(1, hist_reserve(nullptr, "<r@x>")) << "reserving another id of the slot released it";
  group_list l = one(1, 1);
  hist_add("<known@x>", 1, &l, 0);
  EXPECT_EQ(0, hist_reserve(nullptr, "<known@x>")) << "a known id is not reserved";
}

TEST_F(Hist, LogLinesByteForByte) {
  hist_init(50000000, 1000);
  group_list l{};
  l.count = 3;
  l.gid[0] = 5, l.number[0] = 2;
  l.gid[1] = -1, l.number[1] = 9;
  l.gid[2] = 7, l.number[2] = -1;
  ASSERT_EQ(1, hist_add("<a@b>", 1234, &l, 1));
  ASSERT_EQ(1, hist_add("<nolog@b>", 1235, &l, 0));
  EXPECT_EQ("<a@b>\t1234\t5:2,7:-1,\n", read_file(hist("hist.dat")));
  EXPECT_EQ(1, hist_have("<nolog@b>")) << "without log still in the index";
  EXPECT_EQ((size_t)2 * HIST_REC_SIZE, read_file(hist("hist.idx")).size());
  hist_close();
  EXPECT_EQ("21 40\n", read_file(hist("hist.at"))) << "the log's position, then the end of hist.idx";
}

TEST_F(Hist, ListTextAndLineLimits) {
  group_list l{};
  l.count = 100;
  for (int i = 0; i < 100; i++) l.gid[i] = 1000000, l.number[i] = 1000000;
  char buf[HIST_TEXT_SIZE];
  EXPECT_EQ((size_t)57 * 16, strlen(hist_list_text(&l, buf))) << "stops after the entry that passes 900";
  std::string long_id = "<" + std::string(990, 'x') + ">";
  int n = hist_dat_line(buf, long_id.c_str(), 1, &l);
  EXPECT_EQ(999, n);
  EXPECT_EQ('\n', buf[998]);
}

TEST_F(Hist, ParseLinesAndLists) {
  struct {
    const char *line;
    int ok;
    const char *id;
    int time;
    std::vector<int> pairs;
  } cases[] = {
      {"<a@b>\t1234\t5:2,7:-1,\n", 1, "<a@b>", 1234, {5, 2, 7, -1}},
      {"<a@b>\t99\t5:2,7\n", 1, "<a@b>", 99, {5, 2}},
      {"<a@b>\t99\t\n", 1, "<a@b>", 99, {}},
      {"<a@b>\t99", 0, "", 0, {}},
      {"no tabs", 0, "", 0, {}},
  };
  for (auto &c : cases) {
    char id[HIST_TEXT_SIZE] = "";
    int time = 0;
    group_list l{};
    EXPECT_EQ(c.ok, hist_parse_line(c.line, id, &time, &l)) << c.line;
    if (!c.ok) continue;
    EXPECT_STREQ(c.id, id);
    EXPECT_EQ(c.time, time);
    ASSERT_EQ((int)c.pairs.size() / 2, l.count) << c.line;
    for (int i = 0; i < l.count; i++) {
      EXPECT_EQ(c.pairs[(size_t)i * 2], l.gid[i]);
      EXPECT_EQ(c.pairs[(size_t)i * 2 + 1], l.number[i]);
    }
  }
}

TEST_F(Hist, ParseXrefKnowsOnlyKnownGroups) {
  mkdir((dir_.path() + "/work").c_str(), 0700);
  group_reinit();
  int gid = -1;
  group_new("comp.x", 0, &gid, "");
  group_list l{};
  EXPECT_EQ(1, hist_parse_xref("host comp.x:42 unknown.y:3 nocolon", &l));
  EXPECT_EQ(gid, l.gid[0]);
  EXPECT_EQ(42, l.number[0]);
  group_close_files();
}

TEST_F(Hist, LogWrapsAtItsLimit) {
  hist_init(100, 1000);
  group_list l = one(1, 1);
  for (int i = 0; i < 6; i++) hist_add(id_of(i).c_str(), 7, &l, 1);  // 21 bytes a line
  EXPECT_EQ(21, hist_dat_position()) << "the fifth line took it past 100";
  EXPECT_NE(std::string::npos, log().find("Resetting fdat_at to beginning of hist.dat"));
  std::string dat = read_file(hist("hist.dat"));
  EXPECT_EQ(105u, dat.size()) << "written over, never truncated";
  EXPECT_EQ(0, dat.compare(0, 19, "<5@ring.test>\t7\t1:1")) << dat;
}

TEST_F(Hist, PositionSavedEvery1501LinesAndLoaded) {
  hist_init(50000000, 10000);
  group_list l = one(1, 1);
  for (int i = 0; i < 1500; i++) hist_add(id_of(i).c_str(), 7, &l, 1);
  EXPECT_EQ("0 0\n", read_file(hist("hist.at"))) << "as the start saved it";
  hist_add(id_of(1500).c_str(), 7, &l, 1);
  std::string dat = read_file(hist("hist.dat"));
  EXPECT_EQ(std::to_string(dat.size()) + " " + std::to_string(1501 * HIST_REC_SIZE) + "\n", read_file(hist("hist.at")));

  // A position file of an older release: its position alone (a line's end, as every saved one).
  hist_free();
  std::string at = std::to_string(dat.find('\n', 100) + 1);
  ASSERT_TRUE(write_file(hist("hist.at"), at + "\n"));
  hist_init(50000000, 10000);
  EXPECT_NE(std::string::npos, log().find("Restarting at " + at + " in hist.dat (" + at + ")"));
  EXPECT_EQ((long long)dat.size(), hist_dat_position()) << "the lines after it are the newest records' and go on";
  EXPECT_EQ(std::string::npos, log().find("less than the")) << "no end to compare with";
}

// Each run is "killed" (hist_init again without a close saving hist.at) after fewer lines than
// hist.at waits for, so the lines since the last save pile up over many runs.
TEST_F(Hist, RepeatedKillsKeepEveryLoggedLine) {
  enum { RUNS = 6, LINES = 1000 };
  int next = 0;
  for (int run = 0; run < RUNS; run++) {
    ASSERT_EQ(1, hist_init(50000000, 100000));
    for (int i = 0; i < LINES; i++, next++) {
      group_list l = one(1, next);
      // An unnumbered record first, as a feed's reservation leaves one beside the numbered one.
      group_list none = one(1, -1);
      ASSERT_EQ(1, hist_add(id_of(next).c_str(), 1000 + next, &none, 0));
      ASSERT_EQ(1, hist_add(id_of(next).c_str(), 1000 + next, &l, 1));
    }
  }
  ASSERT_EQ(1, hist_init(50000000, 100000));
  group_list l = one(1, next);
  ASSERT_EQ(1, hist_add(id_of(next).c_str(), 1000 + next, &l, 1));
  std::string dat = read_file(hist("hist.dat"));
  int missing = 0;
  for (int i = 0; i <= next; i++) missing += dat.find(id_of(i) + "\t") == std::string::npos;
  EXPECT_EQ(0, missing) << "of " << next + 1 << " lines";
}

// Threads offering the same ids at once: each id has one winner, whether by an add or by the
// intake's claim (which writes nothing until its window is flushed).
// Threads take the same ids at once, each by its road: an add, a claim under the history lock, or
// a claim through its batch, which takes no lock. Exactly one wins each id, and a reader finds
// every id whose winner has returned.
TEST_F(Hist, RacingAddNewHasOneWinnerPerId) {
  enum { IDS = 3000, THREADS = 8 };
  enum road { ADD, CLAIM, BATCH };
  struct racing {
    const char *name;
    road roads[3];  // thread t takes roads[t % 3]
    int ring;       // small: a few chains, each with many ids
  } cases[] = {
      {"adds", {ADD, ADD, ADD}, 100000},
      {"claims", {CLAIM, CLAIM, CLAIM}, 100000},
      {"batch claims", {BATCH, BATCH, BATCH}, 100000},
      {"all roads", {ADD, CLAIM, BATCH}, 100000},
      // Claims take no place in the ring, which adds would turn over here.
      {"claims both ways, crowded chains", {BATCH, CLAIM, BATCH}, 50},
  };
  for (const racing &c : cases) {
    SCOPED_TRACE(c.name);
    hist_free();
    std::filesystem::remove_all(hist(""));
    mkdir(hist("").c_str(), 0700);
    hist_init(50000000, c.ring);
    std::vector<std::atomic<int>> wins(IDS);
    std::atomic<int> done{0}, adds{0}, lost{0}, looked{0};
    std::atomic<int> newest{-1};  // an id whose winner has returned
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
      threads.emplace_back([&, t] {
        road r = c.roads[t % 3];
        hist_batch *b = r == BATCH ? hist_batch_new() : nullptr;
        group_list l = one(t, 1);
        for (int i = 0; i < IDS; i++) {
          int won = r == ADD     ? hist_add_new(id_of(i).c_str(), 1, &l, 1)
                    : r == CLAIM ? hist_claim(id_of(i).c_str())
                                 : hist_batch_claim(b, id_of(i).c_str());
          if (!won) continue;
          wins[(size_t)i]++;
          adds += r == ADD;
          newest.store(i);
        }
        hist_batch_free(b);
        done++;
      });
    }
    std::thread reader([&] {
      while (done.load() < THREADS || looked.load() < 100) {
        int i = newest.load();
        if (i < 0) continue;
        looked++;
        lost += !hist_have(id_of(i).c_str());
      }
    });
    for (auto &th : threads) th.join();
    reader.join();
    for (int i = 0; i < IDS; i++) EXPECT_EQ(1, wins[(size_t)i].load()) << i;
    EXPECT_EQ(0, lost.load()) << "won ids not found";
    EXPECT_EQ((size_t)adds.load() * HIST_REC_SIZE, read_file(hist("hist.idx")).size());
    // One node an id: the losers' nodes went back, and the batches' spare ones with them.
    long long free_nodes = 0, all = hist_node_counts(&free_nodes, nullptr);
    EXPECT_EQ(IDS, all - free_nodes) << "nodes in use";
    for (int i = 0; i < IDS; i++) EXPECT_EQ(1, hist_have(id_of(i).c_str())) << i;
    hist_free();
  }
}

// Links claim through their batches while the index is emptied under them (a stop): a claim
// never uses a node of the slabs that went, nor one another link holds. What was claimed after
// the index was emptied stays known, with one node an id.
TEST_F(Hist, BatchClaimsAcrossAnEmptiedIndex) {
  enum { LINKS = 4, IDS = 4000 };
  ASSERT_EQ(1, hist_init(50000000, 100000));
  auto id = [](int t, int i) {
    char text[64];
    snprintf(text, sizeof text, "<%d.%d@emptied.test>", t, i);
    return std::string(text);
  };
  // 1 while the index is being emptied, 2 once it is.
  std::atomic<int> freed{0}, started{0};
  // Per link: its first claim begun once the emptying began, and once it was over.
  std::vector<int> during(LINKS, -1), after(LINKS, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < LINKS; t++)
    threads.emplace_back([&, t] {
      hist_batch *b = hist_batch_new();
      for (int i = 0; i < IDS; i++) {
        if (i == IDS / 8) started++;
        // Claims race the emptying from three quarters on; the last ones surely follow it.
        if (i == IDS * 3 / 4)
          while (freed.load() < 1) std::this_thread::yield();
        if (i == IDS - 100)
          while (freed.load() < 2) std::this_thread::yield();
        int now = freed.load();
        if (during[(size_t)t] < 0 && now >= 1) during[(size_t)t] = i;
        if (after[(size_t)t] < 0 && now == 2) after[(size_t)t] = i;
        EXPECT_EQ(1, hist_batch_claim(b, id(t, i).c_str())) << id(t, i);
      }
      hist_batch_free(b);
    });
  while (started.load() < LINKS) std::this_thread::yield();
  freed.store(1);
  hist_free();
  freed.store(2);
  for (auto &th : threads) th.join();
  long long surely = 0, maybe = 0;
  for (int t = 0; t < LINKS; t++) {
    surely += IDS - after[(size_t)t];
    // A claim begun before the emptying may end after it.
    maybe += IDS - during[(size_t)t] + 1;
    for (int i = after[(size_t)t]; i < IDS; i++) {
      EXPECT_EQ(1, hist_have(id(t, i).c_str())) << id(t, i);
      EXPECT_EQ(0, hist_claim(id(t, i).c_str())) << id(t, i) << " claimed twice";
    }
  }
  long long free_nodes = 0, all = hist_node_counts(&free_nodes, nullptr);
  EXPECT_GE(all - free_nodes, surely) << "nodes in use";
  EXPECT_LE(all - free_nodes, maybe) << "nodes in use";
}

// Adds from several threads while others look ids up, in a ring small enough to wrap many
// times: an id whose add has returned is found with its own record, an id in flight with its
// own record or not at all, never with the record of another id whose place it takes over.
// Afterwards every hist.idx record and every hist.dat line is whole and belongs to one add.
TEST_F(Hist, ConcurrentAddsShowOnlyTheirOwnRecords) {
  enum { WRITERS = 4, READERS = 3, PER = 3000, RING = 2000, WINDOW = 60, LEAD = 100 };
  ASSERT_EQ(1, hist_init(50000000, RING));
  auto id = [](int t, int i) {
    char text[64];
    snprintf(text, sizeof text, "<%d.%d@race.test>", t, i);
    return std::string(text);
  };
  std::vector<std::atomic<int>> finished(WRITERS);
  std::atomic<int> writing{WRITERS}, wrong{0}, missing{0}, seen{0};
  // The writers keep within LEAD adds of each other, so each one's newest ids stay well inside
  // the ring's newest records and must be found.
  auto slowest = [&] {
    int low = PER;
    for (auto &f : finished) low = std::min(low, f.load());
    return low;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < WRITERS; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER; i++) {
        while (i - slowest() > LEAD) std::this_thread::yield();
        group_list l = one(t + 1, i + 1);
        if (i % 2) EXPECT_EQ(1, hist_add_new(id(t, i).c_str(), 5000 + i, &l, 1));
        else EXPECT_EQ(1, hist_add(id(t, i).c_str(), 5000 + i, &l, 1));
        finished[(size_t)t].store(i + 1);
      }
      writing--;
    });
  for (int r = 0; r < READERS; r++)
    threads.emplace_back([&, r] {
      unsigned x = 12345u + (unsigned)r;
      while (writing.load() > 0) {
        x = x * 1103515245u + 12345u;
        int t = (int)(x >> 8) % WRITERS;
        int done = finished[(size_t)t].load();
        int i = done - WINDOW + (int)((x >> 16) % (WINDOW + 4));
        if (i < 0 || i >= PER) continue;
        int gid = 0, number = 0;
        if (hist_lookup(id(t, i).c_str(), &gid, &number, 0)) {
          seen++;
          if (gid != t + 1 || number != i + 1) wrong++;
        } else if (i < done && finished[(size_t)t].load() - i <= WINDOW + 4) {
          // Only while its writer has not gone far on: a reader held off the CPU for long
          // enough lets the writers lap the ring past the id it picked.
          missing++;
        }
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(0, wrong.load()) << "of " << seen.load() << " found";
  EXPECT_EQ(0, missing.load());
  EXPECT_GT(seen.load(), 0);

  std::string idx = read_file(hist("hist.idx"));
  ASSERT_EQ((size_t)(RING + 1) * HIST_REC_SIZE, idx.size());
  std::set<std::pair<int, int>> owners;
  long long tenth = (long long)(RING / 10) * HIST_REC_SIZE, next = hist_write_offset();
  for (size_t off = 0; off < idx.size(); off += HIST_REC_SIZE) {
    HistRec r = disk((long long)off);
    if (r.w1 == -1 && r.w2 == -1 && r.time == 0) {
      // Erased by the trim: only the rest of the tenth the next adds write over.
      EXPECT_TRUE((long long)off >= next && (long long)off <= (next / tenth + 1) * tenth) << off;
      continue;
    }
    ASSERT_TRUE(r.gid >= 1 && r.gid <= WRITERS && r.number >= 1 && r.number <= PER) << off;
    uint32_t w1 = 0, w2 = 0;
    hist_hash(id(r.gid - 1, r.number - 1).c_str(), &w1, &w2);
    EXPECT_EQ(w1, (uint32_t)r.w1) << "record at " << off;
    EXPECT_EQ(w2, (uint32_t)r.w2) << "record at " << off;
    EXPECT_EQ(5000 + r.number - 1, r.time) << off;
    EXPECT_TRUE(owners.insert({r.gid, r.number}).second) << "two records of one add at " << off;
  }
  std::string dat = read_file(hist("hist.dat"));
  ASSERT_EQ((long long)dat.size(), hist_dat_position());
  std::set<std::string> lines;
  size_t at = 0;
  for (size_t nl; (nl = dat.find('\n', at)) != std::string::npos; at = nl + 1) {
    char mid[HIST_TEXT_SIZE];
    int time = 0;
    group_list l{};
    std::string line = dat.substr(at, nl - at);
    ASSERT_EQ(1, hist_parse_line(line.c_str(), mid, &time, &l)) << line;
    ASSERT_EQ(1, l.count) << line;
    EXPECT_EQ(id(l.gid[0] - 1, l.number[0] - 1), mid) << line;
    EXPECT_TRUE(lines.insert(mid).second) << line;
  }
  EXPECT_EQ(dat.size(), at);
  EXPECT_EQ((size_t)WRITERS * PER, lines.size());
}

// Links taking in windows at once, as the intake does: each id claimed by its duplicate test,
// its claim turned into a staged add, the window flushed; while lookups walk the chains and the
// memory index grows by slabs under them. An id of a flushed window is found with its own
// record, an id of the window in flight is known (staged) or its claim is; each id holds one
// node, and after a start every id is there.
TEST_F(Hist, WindowsOfClaimsFromManyLinksWhileLookupsRun) {
  enum { LINKS = 4, READERS = 2, WINDOWS = 40, WINDOW = 32 };
  ASSERT_EQ(1, hist_init(50000000, 100000));
  auto id = [](int t, int i) {
    char text[64];
    snprintf(text, sizeof text, "<%d.%d@links.test>", t, i);
    return std::string(text);
  };
  std::vector<std::atomic<int>> flushed(LINKS), claimed(LINKS);
  std::atomic<int> linking{LINKS}, missing{0}, unknown{0}, wrong{0}, seen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < LINKS; t++)
    threads.emplace_back([&, t] {
      hist_batch *b = hist_batch_new();
      for (int w = 0; w < WINDOWS; w++) {
        for (int k = 0; k < WINDOW; k++) {
          int i = w * WINDOW + k;
          // Odd links claim as a streaming feed does, through the batch; even ones under the lock.
          EXPECT_EQ(1, t % 2 ? hist_batch_claim(b, id(t, i).c_str()) : hist_claim(id(t, i).c_str())) << id(t, i);
          claimed[(size_t)t].store(i + 1);
          group_list l = one(t + 1, i + 1);
          EXPECT_EQ(1, hist_batch_add(b, id(t, i).c_str(), 7000 + i, &l, 1)) << id(t, i);
        }
        EXPECT_EQ(1, hist_batch_flush(b));
        flushed[(size_t)t].store((w + 1) * WINDOW);
      }
      hist_batch_free(b);
      linking--;
    });
  for (int r = 0; r < READERS; r++)
    threads.emplace_back([&, r] {
      unsigned x = 777u + (unsigned)r;
      while (linking.load() > 0) {
        x = x * 1103515245u + 12345u;
        int t = (int)(x >> 8) % LINKS;
        int done = flushed[(size_t)t].load(), offered = claimed[(size_t)t].load();
        int i = done - WINDOW + (int)((x >> 16) % (2 * WINDOW));
        if (i < 0) continue;
        if (i < done) {
          int gid = 0, number = 0;
          if (!hist_lookup(id(t, i).c_str(), &gid, &number, 0)) missing++;
          else if (gid != t + 1 || number != i + 1) wrong++;
          else seen++;
        } else if (i < offered && !hist_have(id(t, i).c_str())) {
          unknown++;
        }
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(0, missing.load()) << "flushed ids not found";
  EXPECT_EQ(0, wrong.load()) << "ids found with another record";
  EXPECT_EQ(0, unknown.load()) << "claimed or staged ids not known";
  EXPECT_GT(seen.load(), 0);
  long long free_nodes = 0, all = hist_node_counts(&free_nodes, nullptr);
  EXPECT_EQ((long long)LINKS * WINDOWS * WINDOW, all - free_nodes) << "nodes in use";
  EXPECT_EQ((long long)LINKS * WINDOWS * WINDOW * HIST_REC_SIZE, hist_write_offset());
  hist_close();
  hist_free();
  ASSERT_EQ(1, hist_init(50000000, 100000));
  int absent = 0;
  for (int t = 0; t < LINKS; t++)
    for (int i = 0; i < WINDOWS * WINDOW; i++) absent += !hist_have(id(t, i).c_str());
  EXPECT_EQ(0, absent);
}

// The ids of the crowded-chain tests: id i of link t, and the claims a failed store drops.
std::string chain_id(int t, int i) {
  char text[64];
  snprintf(text, sizeof text, "<%d.%d@chains.test>", t, i);
  return std::string(text);
}
bool chain_dropped(int i) { return i % 7 == 3; }

// Claims ids first to first + count - 1 of link t and stages them in b, dropping the claims of
// chain_dropped; the number staged.
int chain_stage(hist_batch *b, int t, int first, int count) {
  int kept = 0;
  for (int i = first; i < first + count; i++) {
    // Odd links claim as a streaming feed does, through the batch; even ones under the lock.
    EXPECT_EQ(1, t % 2 ? hist_batch_claim(b, chain_id(t, i).c_str()) : hist_claim(chain_id(t, i).c_str()))
        << chain_id(t, i);
    if (chain_dropped(i)) {
      hist_remove(chain_id(t, i).c_str());
      continue;
    }
    group_list l = one(t + 1, i + 1);
    EXPECT_EQ(1, hist_batch_add(b, chain_id(t, i).c_str(), 7000 + i, &l, 1)) << chain_id(t, i);
    kept++;
  }
  return kept;
}

// A small ring puts a handful of ids on each chain, so the ids of a chain share its filter's
// bits. Links add windows of ids and drop every seventh claim (as a failed store does) while
// lookups run, then one link turns the ring over twice, trimming as it goes: no id of the
// newest records is missed, no dropped or never offered id is found, and a start finds the same.
TEST_F(Hist, CrowdedChainsFindEveryIdThroughDropsTrimsAndStarts) {
  enum { RING = 2000, LINKS = 4, READERS = 3, WINDOW = 32, WINDOWS = 12, TURNS = 130, RECENT = 1000 };
  ASSERT_EQ(1, hist_init(50000000, RING));
  auto id = chain_id;
  auto dropped = chain_dropped;
  long long total = 0;  // records written
  std::vector<std::vector<long long>> at(LINKS + 1);  // per id: the records written once its window was
  // A window of link t from id first: claims, drops and a flush. The records it wrote.
  auto window = [&](hist_batch *b, int t, int first) {
    int kept = chain_stage(b, t, first, WINDOW);
    EXPECT_EQ(1, hist_batch_flush(b));
    return kept;
  };
  std::vector<std::atomic<int>> flushed(LINKS);
  std::atomic<int> linking{LINKS}, missed{0}, ghost{0}, seen{0}, looked{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < LINKS; t++)
    threads.emplace_back([&, t] {
      hist_batch *b = hist_batch_new();
      for (int w = 0; w < WINDOWS; w++) {
        window(b, t, w * WINDOW);
        flushed[(size_t)t].store((w + 1) * WINDOW);
      }
      hist_batch_free(b);
      linking--;
    });
  for (int r = 0; r < READERS; r++)
    threads.emplace_back([&, r] {
      unsigned x = 991u + (unsigned)r;
      // Also on a loaded machine, where the links may be done before a reader ran at all.
      while (linking.load() > 0 || looked.load() < 1000) {
        x = x * 1103515245u + 12345u;
        int t = (int)(x >> 8) % LINKS, done = flushed[(size_t)t].load();
        int i = done - 3 * WINDOW + (int)((x >> 16) % (3 * WINDOW));
        if (i < 0) continue;
        bool have = hist_have(id(t, i).c_str());
        looked++;
        if (dropped(i)) ghost += have;
        else if (!have) missed++;
        else seen++;
        if (hist_have(id(LINKS + t, i).c_str())) ghost++;
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(0, missed.load()) << "flushed ids not found";
  EXPECT_EQ(0, ghost.load()) << "dropped or never offered ids found";
  EXPECT_GT(seen.load(), 0);
  for (int t = 0; t < LINKS; t++) at[(size_t)t].assign(WINDOWS * WINDOW, 0);
  // The ring turns over: the links' ids age out, the last link's newest stay.
  hist_batch *b = hist_batch_new();
  for (int w = 0; w < TURNS; w++) {
    total += window(b, LINKS, w * WINDOW);
    at[LINKS].resize((size_t)(w + 1) * WINDOW, total);
  }
  hist_batch_free(b);
  auto check = [&](const char *when) {
    int recent = 0, lost = 0, found = 0;
    for (int t = 0; t <= LINKS; t++)
      for (int i = 0; i < (int)at[(size_t)t].size(); i++) {
        bool have = hist_have(id(t, i).c_str());
        if (dropped(i)) {
          found += have;
        } else if (t == LINKS && total - at[(size_t)t][(size_t)i] < RECENT) {
          recent++;
          lost += !have;
        }
        found += hist_have(id(LINKS + 1 + t, i).c_str());
      }
    EXPECT_GT(recent, RECENT / 2) << when;
    EXPECT_EQ(0, lost) << when << ": ids of the newest records not found";
    EXPECT_EQ(0, found) << when << ": dropped or never offered ids found";
  };
  check("after the turns");
  hist_close();
  hist_free();
  ASSERT_EQ(1, hist_init(50000000, RING));
  check("after a start");
}

// Links add windows of ids, drop every seventh claim (as a failed store does) and turn the ring
// over three times, trimming as they go, while lookups run beside them on recently flushed ids
// (the lookups also hold the index file's lock often, and make flushes wait for it): no id among
// the newest records is ever missed, no dropped or never offered id is found, nor after a start.
TEST_F(Hist, LookupsBesideFlushesAndTrimsMissNoNewId) {
  enum { RING = 2000, LINKS = 4, READERS = 3, WINDOWS = 50, WINDOW = 32, IDS = WINDOWS * WINDOW, RECENT = 1000 };
  // A record is in memory until RING - RING / 10 places were taken after its own. Counted by the
  // records flushed before its window's flush began, an id's age falls short of that by at most
  // the places the other links' flushes hold at that moment, and those a flush overtaken by the
  // ring gave up: RECENT leaves room for both.
  static_assert(RECENT + LINKS * WINDOW < RING - RING / 10 - 10 * WINDOW);
  ASSERT_EQ(1, hist_init(50000000, RING));
  auto id = chain_id;
  auto dropped = chain_dropped;
  // Per id: the records flushed by all links before its window's flush began.
  std::vector<std::vector<std::atomic<long long>>> at(LINKS);
  for (auto &v : at) v = std::vector<std::atomic<long long>>(IDS);
  std::vector<std::atomic<int>> flushed(LINKS);
  std::atomic<long long> total{0};
  std::atomic<int> linking{LINKS}, missed{0}, ghost{0}, seen{0}, looked{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < LINKS; t++)
    threads.emplace_back([&, t] {
      hist_batch *b = hist_batch_new();
      for (int w = 0; w < WINDOWS; w++) {
        int kept = chain_stage(b, t, w * WINDOW, WINDOW);
        long long before = total.load();
        EXPECT_EQ(1, hist_batch_flush(b));
        total += kept;
        for (int k = 0; k < WINDOW; k++) at[(size_t)t][(size_t)(w * WINDOW + k)].store(before);
        flushed[(size_t)t].store((w + 1) * WINDOW);
      }
      hist_batch_free(b);
      linking--;
    });
  for (int r = 0; r < READERS; r++)
    threads.emplace_back([&, r] {
      unsigned x = 991u + (unsigned)r;
      // Also on a loaded machine, where the links may be done before a reader ran at all.
      while (linking.load() > 0 || looked.load() < 1000) {
        x = x * 1103515245u + 12345u;
        int t = (int)(x >> 8) % LINKS, done = flushed[(size_t)t].load();
        int i = done - 3 * WINDOW + (int)((x >> 16) % (4 * WINDOW));
        if (i < 0 || i >= IDS) continue;
        if (i >= done) {
          // Not flushed yet: only a dropped id is sure to be unknown.
          if (dropped(i) && i < flushed[(size_t)t].load() && hist_have(id(t, i).c_str())) ghost++;
          continue;
        }
        bool have = hist_have(id(t, i).c_str());
        looked++;
        if (dropped(i)) {
          ghost += have;
        } else if (!have) {
          // Only a miss while the id is still among the newest records counts.
          if (total.load() - at[(size_t)t][(size_t)i].load() < RECENT) missed++;
        } else {
          seen++;
        }
        if (hist_have(id(LINKS + t, i).c_str())) ghost++;
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(0, missed.load()) << "ids of the newest records not found";
  EXPECT_EQ(0, ghost.load()) << "dropped or never offered ids found";
  EXPECT_GT(seen.load(), 0);
  auto check = [&](const char *when) {
    int recent = 0, lost = 0, found = 0;
    for (int t = 0; t < LINKS; t++)
      for (int i = 0; i < IDS; i++) {
        bool have = hist_have(id(t, i).c_str());
        if (dropped(i)) {
          found += have;
        } else if (total.load() - at[(size_t)t][(size_t)i].load() < RECENT) {
          recent++;
          lost += !have;
        }
        found += hist_have(id(LINKS + t, i).c_str());
      }
    EXPECT_GT(recent, RECENT / 2) << when;
    EXPECT_EQ(0, lost) << when << ": ids of the newest records not found";
    EXPECT_EQ(0, found) << when << ": dropped or never offered ids found";
  };
  check("after the links");
  hist_close();
  hist_free();
  ASSERT_EQ(1, hist_init(50000000, RING));
  check("after a start");
}

// A flush that waits between taking its places and writing its records while the other links
// turn the ring over (a link starved of the index file's lock, or of the CPU): its records go to
// new places instead of over the newer ones its old places hold by then, so neither its ids nor
// the others' newest are lost, nor after a start. Short of a turn the places stay its own.
TEST_F(Hist, FlushOvertakenByTheRingWritesElsewhere) {
  enum { RING = 100, LATE = 5, KEPT = RING - RING / 10 };  // a trim frees at most a tenth ahead
  struct {
    const char *name;
    int others;  // records the other links add while the flush waits
    int batched;
  } cases[] = {
      {"short of a trim over the window", RING - RING / 10 - 2 * LATE, 0},
      {"one turn", RING + 1, 0},
      {"one turn, in windows", RING + 1, 1},
      {"two turns and a bit", 2 * RING + 7, 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(1, hist_init(50000000, RING));
    auto late = [](int i) { return "<late." + std::to_string(i) + "@lap.test>"; };
    auto other = [](int i) { return "<other." + std::to_string(i) + "@lap.test>"; };
    // The other links, run by the waiting flush itself, once.
    struct waiting {
      int others, batched, ran;
      std::function<std::string(int)> id;
    } w{c.others, c.batched, 0, other};
    auto pause = [](void *user) {
      auto *w = (waiting *)user;
      if (w->ran++) return;
      hist_batch *b = hist_batch_new();
      for (int i = 0; i < w->others; i++) {
        group_list l = one(2, i + 1);
        if (w->batched) {
          EXPECT_EQ(1, hist_claim(w->id(i).c_str()));
          EXPECT_EQ(1, hist_batch_add(b, w->id(i).c_str(), 8000 + i, &l, 1));
          if (hist_batch_count(b) == 8 || i == w->others - 1) {
            EXPECT_EQ(1, hist_batch_flush(b));
          }
        } else {
          EXPECT_EQ(1, hist_add(w->id(i).c_str(), 8000 + i, &l, 1));
        }
      }
      hist_batch_free(b);
    };
    hist_set_flush_pause(pause, &w);
    hist_batch *b = hist_batch_new();
    for (int i = 0; i < LATE; i++) {
      group_list l = one(1, i + 1);
      ASSERT_EQ(1, hist_claim(late(i).c_str()));
      ASSERT_EQ(1, hist_batch_add(b, late(i).c_str(), 7000 + i, &l, 1));
    }
    EXPECT_EQ(1, hist_batch_flush(b));
    hist_set_flush_pause(nullptr, nullptr);
    hist_batch_free(b);
    EXPECT_GE(w.ran, 1);
    // Each late id is logged once, however often its record moved.
    std::string log = read_file(hist("hist.dat"));
    for (int i = 0; i < LATE; i++) {
      size_t n = 0;
      for (size_t at = log.find(late(i)); at != std::string::npos; at = log.find(late(i), at + 1)) n++;
      EXPECT_EQ(1u, n) << late(i);
    }
    auto check = [&](const char *when) {
      SCOPED_TRACE(when);
      for (int i = 0; i < LATE; i++) {
        int gid = 0, number = 0;
        EXPECT_EQ(1, hist_lookup(late(i).c_str(), &gid, &number, 0)) << late(i);
        EXPECT_EQ(1, gid);
        EXPECT_EQ(i + 1, number);
      }
      // Records the ring still holds: those fewer than KEPT records old, the late ones counted.
      for (int i = std::max(0, c.others + LATE - KEPT + 1); i < c.others; i++) {
        int gid = 0, number = 0;
        EXPECT_EQ(1, hist_lookup(other(i).c_str(), &gid, &number, 0)) << other(i);
        EXPECT_EQ(2, gid);
        EXPECT_EQ(i + 1, number);
      }
    };
    check("after the flush");
    hist_close();
    hist_free();
    ASSERT_EQ(1, hist_init(50000000, RING));
    check("after a start");
    hist_close();
    hist_free();
    std::filesystem::remove_all(hist(""));
  }
}

// The history folder's disk fills up: an add whose record or log line does not go in says so,
// and its id is neither known nor kept in memory, while the disk stays full and after room
// came back and the ring turned four times. Each case leaves the other file room to work in:
// a ring of 100 records lies in one page once it has wrapped, a log of 2000 bytes as well.
TEST_F(Hist, FailedWritesLeaveNoIdAndNoNodeBehind) {
  struct {
    const char *name;
    int ring;
    long long dat_limit;
  } cases[] = {{"hist.dat full", 100, 50000000}, {"hist.idx full", 300, 2000}};
  for (auto &k : cases) {
    SCOPED_TRACE(k.name);
    hist_free();
    zn_test::SmallDisk disk;
    if (!disk.mount_at(dir_.path() + "/hist", 256)) GTEST_SKIP() << disk.why();
    ASSERT_EQ(1, hist_init(k.dat_limit, k.ring));
    auto id = [&](const char *kind, int i) { return "<" + std::string(kind) + std::to_string(i) + "@" + k.name + ">"; };
    for (int i = 0; i < 150; i++) {
      group_list l = one(1, i + 1);
      ASSERT_EQ(1, hist_add(id("p", i).c_str(), 1000 + i, &l, 1));
    }
    ASSERT_TRUE(disk.fill());
    std::vector<std::string> failed;
    for (int i = 0; i < 2500; i++) {
      group_list l = one(1, 1000 + i);
      std::string f = id("f", i);
      bool added;
      if (i % 2) {
        int got = hist_add_new(f.c_str(), 2000 + i, &l, 1);
        ASSERT_NE(0, got) << f << " was never added";
        added = got > 0;
      } else {
        added = hist_add(f.c_str(), 2000 + i, &l, 1) == 1;
      }
      if (!added) failed.push_back(f);
    }
    ASSERT_GT(failed.size(), 500u);
    // No part of a line that failed stays behind the write position of a log that has not
    // wrapped, where a start would read it as the line of an id that is kept.
    struct stat st {};
    ASSERT_EQ(0, stat(hist("hist.dat").c_str(), &st));
    if (k.dat_limit > st.st_size) {
      EXPECT_EQ(hist_dat_position(), (long long)st.st_size);
    }
    long long free_nodes = 0, all = hist_node_counts(&free_nodes, nullptr);
    EXPECT_LE(all - free_nodes, k.ring + 1) << "nodes in use beyond the ring's records";
    for (const std::string &f : failed) {
      int gid, number;
      EXPECT_EQ(0, hist_have(f.c_str())) << f;
      EXPECT_EQ(0, hist_lookup(f.c_str(), &gid, &number, 0)) << f;
    }
    ASSERT_TRUE(disk.give_back(-1));
    for (int i = 0; i < 4 * k.ring; i++) {
      group_list l = one(1, 5000 + i);
      ASSERT_EQ(1, hist_add(id("a", i).c_str(), 9000 + i, &l, 1)) << i;
    }
    int known = 0;
    for (const std::string &f : failed) known += hist_have(f.c_str());
    EXPECT_EQ(0, known) << "of " << failed.size() << " ids whose writes failed";
    hist_free();
  }
}

// Another thread holds the lock of hist.idx beyond the wait of a write: without it the handle
// may be reopened under the write, or the place given to a newer record. Each road of an add
// fails as on a full disk, writing nothing then or later, and its id is not known, neither now
// nor after a start; a read of a record says it found none. With the lock free again the same
// roads add their ids.
TEST_F(Hist, AddsThatDoNotGetTheFileLockFailAndWriteNothing) {
  ASSERT_EQ(1, hist_init(50000000, 1000));
  for (int i = 0; i < 20; i++) {
    group_list l = one(1, i + 1);
    ASSERT_EQ(1, hist_add(id_of(i).c_str(), 1000 + i, &l, 1));
  }
  struct {
    const char *name;
    int (*add)(const std::string &id, int n);  // 1 when added
  } cases[] = {
      {"add", [](const std::string &id, int n) {
         group_list l = one(2, n);
         return hist_add(id.c_str(), 3000 + n, &l, 1);
       }},
      {"add of a new id", [](const std::string &id, int n) {
         group_list l = one(2, n);
         return hist_add_new(id.c_str(), 3000 + n, &l, 1) > 0 ? 1 : 0;
       }},
      {"window", [](const std::string &id, int n) -> int {
         hist_batch *b = hist_batch_new();
         int ok = 1;
         for (int k = 0; k < 3; k++) {
           std::string one_id = "<" + std::to_string(k) + "." + id.substr(1);
           group_list l = one(2, n * 10 + k);
           ok = ok && hist_claim(one_id.c_str()) == 1 && hist_batch_add(b, one_id.c_str(), 3000 + n, &l, 1) == 1;
         }
         ok = ok && hist_batch_flush(b) == 1;
         hist_batch_free(b);
         return ok;
       }},
      {"claim kept without a number",
       [](const std::string &id, int n) -> int {
         return hist_claim(id.c_str()) == 1 && hist_claim_keep(id.c_str(), 3000 + n, 2) == 1;
       }},
  };
  // The ids a case adds: a window adds three.
  auto ids_of = [](const std::string &id, bool window) {
    std::vector<std::string> v;
    for (int k = 0; k < (window ? 3 : 1); k++) v.push_back(window ? "<" + std::to_string(k) + "." + id.substr(1) : id);
    return v;
  };
  auto files = [&] { return read_file(hist("hist.idx")) + "|" + read_file(hist("hist.key")) + "|" + read_file(hist("hist.dat")); };
  hist_set_lock_wait(1);
  int n = 1;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    bool window = std::string(c.name) == "window";
    std::string refused = std::string("<refused.") + std::to_string(n) + "@lock.test>";
    std::string before = files();
    std::promise<void> release, holding;
    std::thread holder([&] {
      mutex_get(MUTEX_FIDX, __FILE__, __LINE__);
      holding.set_value();
      release.get_future().wait();
      mutex_free(MUTEX_FIDX, __FILE__, __LINE__);
    });
    holding.get_future().wait();
    EXPECT_EQ(0, c.add(refused, n));
    for (const std::string &id : ids_of(refused, window)) EXPECT_EQ(0, hist_have(id.c_str())) << id;
    if (n == 1) {
      int gid = 0, number = 0;
      EXPECT_EQ(0, hist_lookup(id_of(3).c_str(), &gid, &number, 0)) << "a record read without the lock";
    }
    release.set_value();
    holder.join();
    EXPECT_TRUE(before == files()) << "written without the lock";
    for (const std::string &id : ids_of(refused, window)) EXPECT_EQ(0, hist_have(id.c_str())) << id;
    std::string again = std::string("<again.") + std::to_string(n) + "@lock.test>";
    EXPECT_EQ(1, c.add(again, n + 100));
    n++;
  }
  hist_set_lock_wait(0);
  hist_close();
  hist_free();
  ASSERT_EQ(1, hist_init(50000000, 1000));
  for (n = 1; n <= (int)std::size(cases); n++) {
    bool window = std::string(cases[n - 1].name) == "window";
    for (const std::string &id : ids_of(std::string("<refused.") + std::to_string(n) + "@lock.test>", window))
      EXPECT_EQ(0, hist_have(id.c_str())) << id << " after a start";
    for (const std::string &id : ids_of(std::string("<again.") + std::to_string(n) + "@lock.test>", window))
      EXPECT_EQ(1, hist_have(id.c_str())) << id << " after a start";
  }
  for (int i = 0; i < 20; i++) {
    int gid = 0, number = 0;
    EXPECT_EQ(1, hist_lookup(id_of(i).c_str(), &gid, &number, 0)) << id_of(i);
    EXPECT_EQ(i + 1, number);
  }
}

// The start's repair killed at any moment, once or twice: the next start repairs what is left,
// and every id keeps its number. The damage takes each road of the repair: records without a
// key, a page of garbage without key entries to erase and take the ids of again by their time
// (erased only once they are back), and a page of zeros whose entries name their lines.
TEST_F(HistDamage, ARepairKilledAtAnyMomentIsFinishedByTheNextStart) {
  enum { RING = 20000, IDS = 3000, PAGE = 4096, ROUNDS = 24 };
  auto shape = zn_hist_test::id_shapes()[0].shape;
  std::vector<std::string> ids;
  for (int i = 0; i < IDS; i++) ids.push_back(shape(i));
  wipe();
  ASSERT_EQ(1, hist_init(50000000, RING));
  // A second an id: the times of the two damaged pages lie far apart.
  store(ids, 1, 1765900000, 1);
  hist_close();
  hist_free();
  std::string idx = read_file(hist("hist.idx")), keys = read_file(hist("hist.key")), at = read_file(hist("hist.at"));
  idx.replace(8192, PAGE, zn_test::garbage(PAGE));
  keys.replace(0, PAGE * 2, std::string(PAGE * 2, '\0'));
  idx.replace(40960, PAGE, std::string(PAGE, '\0'));
  auto damage = [&] {
    ASSERT_TRUE(write_file(hist("hist.idx"), idx));
    ASSERT_TRUE(write_file(hist("hist.key"), keys));
    ASSERT_TRUE(write_file(hist("hist.at"), at));
  };
  // A start in a child, killed after kill_us (never when -1); how long it took.
  auto start_in_child = [&](long long kill_us) {
    pid_t pid = -1;
    int fd = -1;
    EXPECT_EQ(1, zn_store_test::start_reporter(
                     [](int out) {
                       if (write(out, "go\n", 3) != 3) _exit(3);
                       hist_init(50000000, RING);
                       _exit(0);
                     },
                     &pid, &fd));
    char c;
    EXPECT_EQ(1, read(fd, &c, 1));
    auto began = std::chrono::steady_clock::now();
    std::string got;
    if (kill_us >= 0) {
      // The moment of the kill, not a wait for anything.
      usleep((useconds_t)kill_us);
      zn_store_test::kill_and_collect(pid, fd, got);
    } else {
      int status = 0;
      waitpid(pid, &status, 0);
      close(fd);
    }
    return (long long)std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began)
        .count();
  };
  ASSERT_NO_FATAL_FAILURE(damage());
  long long took = start_in_child(-1);
  ASSERT_GT(took, 0);
  unsigned seed = 12345;
  auto moment = [&] {
    seed = seed * 1103515245u + 12345u;
    return (long long)((seed >> 8) % (unsigned)took);
  };
  for (int round = 0; round < ROUNDS; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(damage());
    start_in_child(moment());
    if (round % 2) start_in_child(moment());
    size_t from = log().size();
    ASSERT_EQ(1, hist_init(50000000, RING));
    std::vector<std::string> wrong;
    for (int i = 0; i < IDS; i++)
      if (number_of(ids[(size_t)i]) != i + 1) wrong.push_back(ids[(size_t)i]);
    EXPECT_EQ(std::vector<std::string>{}, wrong) << log().substr(from);
    hist_close();
    from = log().size();
    ASSERT_EQ(1, hist_init(50000000, RING));
    for (const char *again : {"have no key", "damaged records", "places of zeros"})
      EXPECT_EQ(std::string::npos, log().find(again, from)) << log().substr(from);
    hist_free();
  }
}

// A record overwritten by garbage stamped a little ahead of now would stand for the newest
// records, and the next writes would go over the ring's middle: the start finds the seam again
// once the record is restored, and every id stays known.
TEST_F(HistDamage, GarbageStampedAheadDoesNotMoveTheSeam) {
  enum { RING = 1000, IDS = 1500 };
  wipe();
  ASSERT_EQ(1, hist_init(50000000, RING));
  int base = (int)time(nullptr) - 1000;
  std::vector<std::string> ids;
  for (int i = 0; i < IDS; i++) ids.push_back(id_of(i));
  store(ids, 1, base);
  long long seam = hist_write_offset();
  std::vector<std::string> before = known(ids);
  ASSERT_GT(before.size(), 800u);
  hist_close();
  // Among the older records, past the tenth the trim erased.
  HistRec junk{0x1234567, 0x7654321, base + 5000, 3, 99};
  std::string bytes((const char *)&junk, sizeof junk);  // little-endian host
  overwrite(hist("hist.idx"), seam + 300 * HIST_REC_SIZE, bytes);
  size_t from = log().size();
  ASSERT_EQ(1, hist_init(50000000, RING));
  EXPECT_NE(std::string::npos, log().find("written again from hist.key and hist.dat", from));
  EXPECT_EQ(seam, hist_write_offset());
  EXPECT_EQ(before, known(ids));
  // Writing on goes over the oldest records only.
  std::vector<std::string> more;
  for (int i = IDS; i < IDS + 50; i++) more.push_back(id_of(i));
  store(more, 5000, base + 900);
  for (size_t i = before.size() - 600; i < before.size(); i++) EXPECT_EQ(1, hist_have(before[i].c_str())) << before[i];
}

// A window's lines that a full disk lets only partly into hist.dat: the part written is taken
// back, so no later reader of the log (a start's repair, NEWNEWS after the position moved on)
// finds a whole line of an id that is not kept.
TEST_F(HistDamage, ALogWriteCutShortByAFullDiskLeavesNoLine) {
  wipe();
  zn_test::SmallDisk disk;
  if (!disk.mount_at(dir_.path() + "/datdisk", 64)) GTEST_SKIP() << disk.why();
  ASSERT_EQ(0, symlink((dir_.path() + "/datdisk/hist.dat").c_str(), hist("hist.dat").c_str()));
  ASSERT_EQ(1, hist_init(50000000, 1000));
  store({"<before@cut.test>"}, 1, 1765900000);
  ASSERT_TRUE(disk.fill());
  // Lines of about 60 bytes: more than the rest of the log's page.
  std::vector<std::string> window;
  for (int i = 0; i < 200; i++) window.push_back("<w" + std::to_string(i) + "@a-long-host-name.cut.test>");
  hist_batch *b = hist_batch_new();
  for (const std::string &id : window) {
    group_list l = one(1, 10);
    ASSERT_EQ(1, hist_batch_add(b, id.c_str(), 1765900001, &l, 0));
  }
  EXPECT_EQ(0, hist_batch_flush(b));
  hist_batch_free(b);
  EXPECT_NE(std::string::npos, log().find("History write failed (short write)")) << "the write was not cut short";
  std::string dat = read_file(hist("hist.dat"));
  EXPECT_EQ((size_t)hist_dat_position(), dat.size());
  EXPECT_EQ(std::string::npos, dat.find("<w0@")) << dat;
  EXPECT_EQ(std::vector<std::string>{}, known(window));
}

// A claim (the intake's duplicate test) and a staged add are known at once (a second offer of
// the id is a duplicate before any write), and nothing reaches hist.idx, hist.key or hist.dat
// before the flush: then the window's records lie side by side, each id once, written in one run
// per file, its lines in one piece. A flush whose log write fails leaves none of the window's ids
// known, the records it wrote erased, and no node in use. A claim given up goes without a trace;
// one kept for a refused article leaves a record without a number.
TEST_F(Hist, StagedAddsAreKnownAtOnceAndWrittenAtTheFlush) {
  struct Case {
    const char *name;
    bool full;  // hist.dat's disk is full at the flush
  } cases[] = {{"flush written", false}, {"hist.dat full at the flush", true}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    hist_free();
    std::filesystem::remove_all(hist(""));
    mkdir(hist("").c_str(), 0700);
    auto size_of = [&](const char *name) {
      struct stat st {};
      return stat(hist(name).c_str(), &st) == 0 ? (long long)st.st_size : 0LL;
    };
    zn_test::SmallDisk small;
    if (k.full) {
      // Only hist.dat lies on the small disk: the records have room, the lines none.
      if (!small.mount_at(dir_.path() + "/datdisk", 256)) GTEST_SKIP() << small.why();
      ASSERT_EQ(0, symlink((dir_.path() + "/datdisk/hist.dat").c_str(), hist("hist.dat").c_str()));
    }
    ASSERT_EQ(1, hist_init(50000000, 1000));
    // One record already there, so the window's places do not start at 0.
    group_list before = one(2, 1);
    ASSERT_EQ(1, hist_add("<before@w>", 50, &before, 0));
    const int OWN = 5, FRESH = 3;
    std::vector<std::string> ids;
    for (int i = 0; i < OWN + FRESH; i++) ids.push_back("<w" + std::to_string(i) + "@" + k.name + ">");
    // The duplicate tests' claims, interleaved with another link's claims that end otherwise.
    for (int i = 0; i < OWN; i++) {
      ASSERT_EQ(1, hist_claim(ids[i].c_str()));
      EXPECT_EQ(0, hist_claim(ids[i].c_str())) << ids[i] << " claimed twice";
      ASSERT_EQ(1, hist_claim(("<other" + std::to_string(i) + "@w>").c_str()));
    }
    long long idx_before = size_of("hist.idx"), key_before = size_of("hist.key");
    std::string dat_before = read_file(hist("hist.dat"));
    if (k.full) {
      ASSERT_TRUE(small.fill());
    }
    hist_batch *b = hist_batch_new();
    for (int i = 0; i < OWN + FRESH; i++) {
      group_list l = one(2, 10 + i);
      ASSERT_EQ(1, hist_batch_add(b, ids[i].c_str(), 200 + i, &l, i < OWN ? 1 : 0));
    }
    EXPECT_EQ(OWN + FRESH, hist_batch_count(b));
    for (const std::string &id : ids) {
      EXPECT_EQ(1, hist_have(id.c_str())) << id << " unknown while staged";
      EXPECT_EQ(0, hist_claim(id.c_str())) << id << " claimed while staged";
      group_list l = one(2, 99);
      EXPECT_EQ(0, hist_add_new(id.c_str(), 300, &l, 1)) << id << " added twice while staged";
    }
    EXPECT_EQ(dat_before, read_file(hist("hist.dat"))) << "a line written before the flush";
    EXPECT_EQ(idx_before, size_of("hist.idx")) << "a record written before the flush";
    EXPECT_EQ(key_before, size_of("hist.key")) << "a key written before the flush";
    // The other link's claims: one given up (a store failure), the rest kept as refused.
    EXPECT_EQ(0, hist_remove("<other0@w>"));
    EXPECT_EQ(0, hist_have("<other0@w>"));
    EXPECT_EQ(1, hist_claim("<other0@w>")) << "a claim given up leaves the id free";
    EXPECT_EQ(0, hist_remove("<other0@w>"));

    EXPECT_EQ(k.full ? 0 : 1, hist_batch_flush(b));
    EXPECT_EQ(0, hist_batch_count(b));
    if (!k.full) {
      // One place per id, side by side after the record before them.
      EXPECT_EQ(idx_before + (OWN + FRESH) * HIST_REC_SIZE, size_of("hist.idx"));
      std::string dat = read_file(hist("hist.dat"));
      for (int i = 0; i < OWN + FRESH; i++) {
        HistRec r = disk(idx_before + i * HIST_REC_SIZE);
        EXPECT_EQ(10 + i, r.number) << ids[i];
        EXPECT_EQ(200 + i, r.time) << ids[i];
        int gid = 0, number = 0;
        EXPECT_EQ(1, hist_lookup(ids[i].c_str(), &gid, &number, 0)) << ids[i];
        EXPECT_EQ(10 + i, number) << ids[i];
        EXPECT_NE(std::string::npos, dat.find(ids[i] + "\t" + std::to_string(200 + i) + "\t")) << ids[i];
      }
    } else {
      EXPECT_EQ(dat_before, read_file(hist("hist.dat")));
      for (int i = 0; i < OWN + FRESH; i++) {
        EXPECT_EQ(0, hist_have(ids[i].c_str())) << ids[i] << " known though its line was not written";
        HistRec r = disk(idx_before + i * HIST_REC_SIZE);
        EXPECT_EQ(-1, r.w1) << ids[i] << ": its record is not erased";
      }
      ASSERT_TRUE(small.give_back(-1));
    }
    // The other link's articles refused after their test: records without a number, kept.
    long long end = size_of("hist.idx");
    for (int i = 1; i < OWN; i++) {
      std::string other = "<other" + std::to_string(i) + "@w>";
      EXPECT_EQ(1, hist_claim_keep(other.c_str(), 600 + i, 2)) << other;
      EXPECT_EQ(0, hist_claim_keep(other.c_str(), 600 + i, 2)) << other << " kept twice";
      HistRec r = disk(end + (i - 1) * HIST_REC_SIZE);
      EXPECT_EQ(600 + i, r.time) << other;
      EXPECT_EQ(-1, r.number) << other;
      EXPECT_EQ(1, hist_have(other.c_str())) << other;
    }
    // Only the ids kept hold nodes: none of a failed window, of a claim given up or of a flush.
    long long free_nodes = 0, all = hist_node_counts(&free_nodes, nullptr);
    EXPECT_EQ(1 + (OWN - 1) + (k.full ? 0 : OWN + FRESH), all - free_nodes) << "nodes in use";
    if (k.full) {
      // With room again the ids are taken afresh.
      for (int i = 0; i < OWN + FRESH; i++) EXPECT_EQ(1, hist_claim(ids[i].c_str())) << ids[i];
    }
    // A batch freed with adds still staged drops them as a failed flush does.
    group_list l = one(2, 77);
    ASSERT_EQ(1, hist_claim("<dropped@w>"));
    ASSERT_EQ(1, hist_batch_add(b, "<dropped@w>", 500, &l, 1));
    EXPECT_EQ(1, hist_have("<dropped@w>"));
    hist_batch_free(b);
    EXPECT_EQ(0, hist_have("<dropped@w>"));
    hist_close();
    // After a start only what was written is known.
    ASSERT_EQ(1, hist_init(50000000, 1000));
    for (int i = 0; i < OWN + FRESH; i++) EXPECT_EQ(k.full ? 0 : 1, hist_have(ids[i].c_str())) << ids[i];
    EXPECT_EQ(1, hist_have("<other1@w>"));
    EXPECT_EQ(0, hist_have("<other0@w>"));
    hist_free();
  }
}

TEST_F(Hist, StatusAndMissingAdds) {
  hist_init(50000000, 100);
  EXPECT_EQ(1, hist_add_missing(3, 9, "<m@x>", 0));
  EXPECT_EQ(0, hist_add_missing(3, 9, "<m@x>", 0)) << "found with a number";
  EXPECT_EQ(1, hist_add_missing(3, 9, "<m@x>", 1));
  int mem = 0, lng = 0, miss = 0;
  EXPECT_EQ(1, hist_test_lookup(3, 9, "<m@x>", &mem, &lng, &miss));
  EXPECT_EQ(0, hist_test_lookup(3, 9, "<n@x>", &mem, &lng, &miss));
  EXPECT_EQ(1, mem);
  EXPECT_EQ(1, miss);
  char buf[HIST_TEXT_SIZE];
  EXPECT_STREQ("hist: at 40 2.00%, Cycled 0 hours ago\r\n", hist_status(buf));
}

}  // namespace
