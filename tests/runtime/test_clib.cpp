// The power-of-two buffer pool and stored-value scrambling.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clib.h"
#include "runtime/mutex.h"
#include "tests/support/zn_death.h"
#include "tests/support/zn_mutex_kinds.h"

namespace {

// The pool takes lock kind CLIB; the table must exist first.
struct Stats {
  int in_use = 0, held = 0;
  Stats() { b_stats(&in_use, &held); }
};

// Starts from a pool without free blocks, so earlier tests' blocks do not change the choice.
struct CleanPool {
  CleanPool() { b_release(); }
};

int cap_for(int n) {
  int cap = 1;
  while (cap < n) cap <<= 1;
  return cap;
}

// The capacity the block's header holds.
int header_cap(const void *p) {
  int cap;
  memcpy(&cap, (const char *)p - 8, sizeof cap);
  return cap;
}

// Takes the pool's free blocks one by one (each request takes the largest) and gives them back;
// true when they hold exactly held - in_use, that is when every free block can be found again.
bool free_blocks_match_figures() {
  Stats start;
  long long want = start.held - start.in_use, got = 0;
  bool made = false;
  std::vector<void *> taken;
  while (got < want && !made) {
    void *p = b_alloc(1, __FILE__, __LINE__);
    taken.push_back(p);
    made = Stats().held != start.held;
    got += header_cap(p);
  }
  for (void *p : taken) b_free(p);
  return !made && got == want;
}

}  // namespace

TEST(BufferPool, GrowKeepsContentAndCapacityIsPowerOfTwo) {
  ASSERT_EQ(g_kinds, 99);
  CleanPool clean;
  Stats before;
  char *a = (char *)b_alloc(1024, __FILE__, __LINE__);
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 1024; i++) a[i] = (char)i;
  EXPECT_EQ(Stats().in_use - before.in_use, 1024);
  EXPECT_EQ(b_realloc(a, 900, __FILE__, __LINE__), a);  // fits: the same block
  char *b = (char *)b_realloc(a, 1500, __FILE__, __LINE__);
  ASSERT_NE(b, a);
  for (int i = 0; i < 1024; i++) ASSERT_EQ(b[i], (char)i) << i;
  Stats after;
  EXPECT_EQ(after.in_use - before.in_use, 2048);  // the 1024 block went back to the pool
  EXPECT_EQ(after.held - before.held, 1024 + 2048);
  b_free(b);
  EXPECT_EQ(Stats().in_use, before.in_use);
}

TEST(BufferPool, FreedBlocksAreReusedLargestFirst) {
  CleanPool clean;
  char *big = (char *)b_alloc(4096, __FILE__, __LINE__);
  char *mid = (char *)b_alloc(300, __FILE__, __LINE__);
  Stats before;
  b_free(big);
  b_free(mid);
  // The largest free block that fits, not the smallest.
  char *p = (char *)b_alloc(100, __FILE__, __LINE__);
  EXPECT_EQ(p, big);
  char *q = (char *)b_alloc(100, __FILE__, __LINE__);
  EXPECT_EQ(q, mid);
  EXPECT_EQ(Stats().held, before.held);  // nothing new was made
  // Nothing free fits 5000: a new 8192 block.
  char *r = (char *)b_alloc(5000, __FILE__, __LINE__);
  EXPECT_EQ(Stats().held, before.held + 8192);
  b_free(p);
  b_free(q);
  b_free(r);
}

TEST(BufferPool, LargestFreeBlockThatFitsIsChosen) {
  CleanPool clean;
  std::map<int, char *> by_cap;
  for (int n : {64, 256, 1024, 4096, 16384}) by_cap[n] = (char *)b_alloc(n, __FILE__, __LINE__);
  for (char *p : {by_cap[1024], by_cap[64], by_cap[16384], by_cap[256], by_cap[4096]}) b_free(p);

  // In order; 0 for a new block (nothing free fits).
  struct Case {
    int n, cap;
  } cases[] = {
      {2000, 16384}, {2000, 4096}, {2000, 0},  // 1024 is too small
      {1024, 1024},                            // a capacity equal to the request fits
      {65, 256},     {65, 0},                  // 64 is too small
      {64, 64},      {0, 0},                   // nothing left at all
  };
  Stats start;
  int made = 0;
  std::vector<void *> out;
  for (const Case &c : cases) {
    char *p = (char *)b_alloc(c.n, __FILE__, __LINE__);
    out.push_back(p);
    if (c.cap) {
      ASSERT_EQ(p, by_cap[c.cap]) << c.n;
      EXPECT_EQ(header_cap(p), c.cap);
    } else {
      made += cap_for(c.n);
      for (auto &kv : by_cap) EXPECT_NE(p, kv.second) << c.n;
      EXPECT_EQ(header_cap(p), cap_for(c.n)) << c.n;
    }
    EXPECT_EQ(Stats().held, start.held + made) << c.n;
  }
  for (void *p : out) b_free(p);
}

TEST(BufferPool, EqualFreeBlocksAreAllReusedBeforeANewOne) {
  CleanPool clean;
  std::set<void *> freed;
  for (int i = 0; i < 3; i++) freed.insert(b_alloc(1000, __FILE__, __LINE__));
  for (void *p : freed) b_free(p);
  Stats before;
  std::set<void *> again;
  for (int i = 0; i < 3; i++) again.insert(b_alloc(600, __FILE__, __LINE__));
  EXPECT_EQ(again, freed);
  EXPECT_EQ(Stats().held, before.held);
  void *fresh = b_alloc(600, __FILE__, __LINE__);
  EXPECT_EQ(freed.count(fresh), 0u);
  EXPECT_EQ(Stats().held, before.held + 1024);
  b_free(fresh);
  for (void *p : again) b_free(p);
  // Reuse after free: the same block comes back and nothing new is made.
  Stats settled;
  void *p = b_alloc(1000, __FILE__, __LINE__);
  b_free(p);
  EXPECT_EQ(b_alloc(1000, __FILE__, __LINE__), p);
  EXPECT_EQ(Stats().held, settled.held);
  b_free(p);
}

TEST(BufferPool, GrowingTakesTheLargestFreeBlockAndFreesTheOldOneAfter) {
  CleanPool clean;
  char *big = (char *)b_alloc(8192, __FILE__, __LINE__);
  char *mid = (char *)b_alloc(2048, __FILE__, __LINE__);
  char *a = (char *)b_alloc(512, __FILE__, __LINE__);
  memset(a, 'a', 512);
  b_free(big);
  b_free(mid);
  Stats before;
  // Still fits, up to the capacity itself and for requests of nothing.
  for (int n : {512, 1, 0, -1}) EXPECT_EQ(b_realloc(a, n, __FILE__, __LINE__), a) << n;
  char *grown = (char *)b_realloc(a, 1000, __FILE__, __LINE__);
  ASSERT_EQ(grown, big);
  for (int i = 0; i < 512; i++) ASSERT_EQ(grown[i], 'a') << i;
  // The old block is free now and ranks below the 2048 one.
  ASSERT_EQ(b_alloc(100, __FILE__, __LINE__), mid);
  ASSERT_EQ(b_alloc(100, __FILE__, __LINE__), a);
  Stats after;
  EXPECT_EQ(after.held, before.held);
  EXPECT_EQ(after.in_use, before.in_use + 8192 + 2048);
  b_free(grown);
  b_free(mid);
  b_free(a);
}

// Thousands of blocks taken, grown and given back in random order against a model of the pool:
// every choice, every capacity, the content kept by growing and the figures after each step.
TEST(BufferPool, ManyBlocksFollowTheModel) {
  CleanPool clean;
  Stats base;
  ASSERT_EQ(base.held, base.in_use);  // no free blocks
  struct held_block {
    char *p;
    int cap, n;
    unsigned char tag;
  };
  std::vector<held_block> held;
  std::map<int, std::set<char *>> free_by_cap;
  std::map<char *, int> known;  // every block the pool made in this test
  long long in_use = base.in_use, total = base.held;
  std::mt19937 rng(1234);
  auto size = [&]() {
    int r = (int)(rng() % 100);
    return r < 70 ? (int)(rng() % 300) : (int)(rng() % 2100);
  };
  auto fill = [](held_block &h) { memset(h.p, h.tag, (size_t)h.n); };
  auto intact = [](const held_block &h, const char *p) {
    for (int i = 0; i < h.n; i++)
      if ((unsigned char)p[i] != h.tag) return false;
    return true;
  };
  // What the pool must hand out for n (before an old block goes back), checked against p.
  auto expect_choice = [&](int n, char *p) -> int {
    int best = 0;
    for (auto it = free_by_cap.rbegin(); it != free_by_cap.rend(); ++it) {
      if (!it->second.empty()) {
        best = it->first;
        break;
      }
    }
    if (best >= n && best > 0) {
      EXPECT_EQ(free_by_cap[best].erase(p), 1u) << "not the largest free block for " << n;
      EXPECT_EQ(known[p], best);
      return best;
    }
    EXPECT_EQ(known.count(p), 0u) << "a new block was expected for " << n;
    int cap = cap_for(n);
    EXPECT_EQ(header_cap(p), cap);
    known[p] = cap;
    total += cap;
    return cap;
  };
  auto give_back = [&](const held_block &h) {
    free_by_cap[h.cap].insert(h.p);
    in_use -= h.cap;
  };

  unsigned char next_tag = 1;
  for (int step = 0; step < 30000; step++) {
    int op = (int)(rng() % 10);
    if (held.size() < 4000 && (op < 5 || held.empty())) {
      int n = size();
      char *p = (char *)b_alloc(n, __FILE__, __LINE__);
      held_block h{p, expect_choice(n, p), n, next_tag++};
      in_use += h.cap;
      fill(h);
      held.push_back(h);
    } else if (op < 8) {
      size_t at = rng() % held.size();
      ASSERT_TRUE(intact(held[at], held[at].p)) << step;
      b_free(held[at].p);
      give_back(held[at]);
      held[at] = held.back();
      held.pop_back();
    } else {
      held_block &h = held[rng() % held.size()];
      int n = size();
      char *p = (char *)b_realloc(h.p, n, __FILE__, __LINE__);
      if (h.cap >= n) {
        ASSERT_EQ(p, h.p) << step;
      } else {
        int cap = expect_choice(n, p);
        ASSERT_TRUE(intact(h, p)) << step;
        give_back(h);
        h.p = p;
        h.cap = cap;
        in_use += cap;
      }
      h.n = std::min(n < 0 ? 0 : n, h.cap);
      h.tag = next_tag++;
      fill(h);
    }
    ASSERT_FALSE(HasFailure()) << step;  // a wrong choice would make the model useless
    if (step % 97 == 0 || step == 29999) {
      Stats now;
      ASSERT_EQ(now.in_use, in_use) << step;
      ASSERT_EQ(now.held, total) << step;
    }
    if (step == 15000) {
      // Half-way the free blocks go back to the system; the blocks in use stay known.
      b_release();
      for (auto &kv : free_by_cap) {
        for (char *p : kv.second) {
          known.erase(p);
          total -= kv.first;
        }
        kv.second.clear();
      }
      ASSERT_EQ(Stats().held, total);
    }
  }
  EXPECT_TRUE(free_blocks_match_figures());
  for (const held_block &h : held) {
    ASSERT_TRUE(intact(h, h.p));
    b_free(h.p);
  }
  EXPECT_EQ(Stats().in_use, base.in_use);
  EXPECT_TRUE(free_blocks_match_figures());
  b_release();
  EXPECT_EQ(Stats().held, base.held);
}

TEST(BufferPool, TinyRequestsZeroingAndAlignment) {
  CleanPool clean;
  Stats before;
  void *zero = b_alloc(0, __FILE__, __LINE__);
  void *one = b_alloc(1, __FILE__, __LINE__);
  EXPECT_EQ(Stats().in_use - before.in_use, 2);  // capacity 1 each
  b_free(zero);
  b_free(one);

  std::vector<void *> blocks;
  for (int n : {1, 3, 7, 13, 100, 999, 65536}) {
    void *p = b_alloc(n, __FILE__, __LINE__);
    EXPECT_EQ((uintptr_t)p % 8, 0u) << n;
    blocks.push_back(p);
  }
  char *dirty = (char *)blocks[4];
  memset(dirty, 'x', 100);
  b_free(dirty);
  char *clean_block = (char *)b_calloc(10, 10, __FILE__, __LINE__);
  for (int i = 0; i < 100; i++) ASSERT_EQ(clean_block[i], 0);
  b_free(clean_block);
  for (size_t i = 0; i < blocks.size(); i++) {
    if (i != 4) b_free(blocks[i]);
  }
}

TEST(BufferPool, ReleaseKeepsBlocksInUse) {
  CleanPool clean;
  void *kept = b_alloc(2000, __FILE__, __LINE__);
  void *gone = b_alloc(3000, __FILE__, __LINE__);
  b_free(gone);
  Stats before;
  EXPECT_EQ(b_release(), 1);
  Stats after;
  EXPECT_EQ(after.held, before.held - 4096);
  EXPECT_EQ(after.in_use, before.in_use);
  b_free(kept);  // still known to the pool
  EXPECT_EQ(Stats().in_use, before.in_use - 2048);
}

TEST(BufferPool, SelfTest) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(b_selftest(), 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("b_ unit test worked ok ", 0), 0u) << out;
  EXPECT_NE(out.find(" 3000 9000\n"), std::string::npos) << out;
}

TEST(BufferPool, ThreadsShareThePool) {
  Stats before;
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([t, &bad] {
      char *p = nullptr;
      for (int round = 0; round < 300; round++) {
        int n = 16 << (round % 9);
        p = (char *)b_realloc(p, n, __FILE__, __LINE__);
        if (round > 0 && p[0] != (char)(t * 31 + round - 1)) bad[(size_t)t]++;
        memset(p, t * 31 + round, (size_t)n);
        if (round % 9 == 8) {
          b_free(p);
          p = (char *)b_alloc(1, __FILE__, __LINE__);
          p[0] = (char)(t * 31 + round);
        }
      }
      b_free(p);
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < 8; t++) EXPECT_EQ(bad[(size_t)t], 0) << t;
  EXPECT_EQ(Stats().in_use, before.in_use);
}

// Several threads taking, growing and giving back their own blocks at once: no block is ever
// handed to two owners (each thread's marks survive) and the figures add up at the end.
TEST(BufferPool, ThreadsWithManyBlocksKeepTheFiguresRight) {
  CleanPool clean;
  Stats before;
  constexpr int k_threads = 8;
  std::vector<int> bad(k_threads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; t++) {
    threads.emplace_back([t, &bad] {
      std::mt19937 rng(77 + (unsigned)t);
      struct mine {
        unsigned char *p;
        int n;
        unsigned char tag;
      };
      std::vector<mine> blocks;
      unsigned char tag = (unsigned char)(t * 29 + 1);
      auto ok = [](const mine &m) {
        for (int i = 0; i < m.n; i++)
          if (m.p[i] != m.tag) return false;
        return true;
      };
      for (int step = 0; step < 6000; step++) {
        int op = (int)(rng() % 10);
        int n = 1 + (int)(rng() % 3000);
        if (blocks.size() < 500 && (op < 5 || blocks.empty())) {
          mine m{(unsigned char *)b_alloc(n, __FILE__, __LINE__), n, tag++};
          memset(m.p, m.tag, (size_t)n);
          blocks.push_back(m);
        } else if (op < 8) {
          size_t at = rng() % blocks.size();
          if (!ok(blocks[at])) bad[(size_t)t]++;
          b_free(blocks[at].p);
          blocks[at] = blocks.back();
          blocks.pop_back();
        } else {
          mine &m = blocks[rng() % blocks.size()];
          if (!ok(m)) bad[(size_t)t]++;
          m.p = (unsigned char *)b_realloc(m.p, n, __FILE__, __LINE__);
          if (!ok(m)) bad[(size_t)t]++;
          m.n = n;
          m.tag = tag++;
          memset(m.p, m.tag, (size_t)n);
        }
      }
      for (const mine &m : blocks) {
        if (!ok(m)) bad[(size_t)t]++;
        b_free(m.p);
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < k_threads; t++) EXPECT_EQ(bad[(size_t)t], 0) << t;
  Stats after;
  EXPECT_EQ(after.in_use, before.in_use);
  EXPECT_TRUE(free_blocks_match_figures());
  b_release();
  EXPECT_EQ(Stats().held, before.held);
}

// Threads keep to their own part of the pool, but a block may change hands: blocks taken by one
// thread are grown and given back by another, and the figures still add up.
TEST(BufferPool, BlocksHandedToAnotherThreadAreGrownAndFreedThere) {
  CleanPool clean;
  Stats before;
  constexpr int k_pairs = 4, k_blocks = 2000;
  std::vector<int> bad(k_pairs, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < k_pairs; t++) {
    threads.emplace_back([t, &bad] {
      std::vector<unsigned char *> made(k_blocks);
      std::thread maker([&made, t] {
        for (int i = 0; i < k_blocks; i++) {
          int n = 1 + (i * 37 + t) % 2000;
          made[(size_t)i] = (unsigned char *)b_alloc(n, __FILE__, __LINE__);
          memset(made[(size_t)i], (i + t) & 0xff, (size_t)n);
        }
      });
      maker.join();
      for (int i = 0; i < k_blocks; i++) {
        int n = 1 + (i * 37 + t) % 2000;
        unsigned char *p = made[(size_t)i];
        if (i % 2) p = (unsigned char *)b_realloc(p, n * 3, __FILE__, __LINE__);
        for (int k = 0; k < n; k++)
          if (p[k] != ((i + t) & 0xff)) {
            bad[(size_t)t]++;
            break;
          }
        b_free(p);
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < k_pairs; t++) EXPECT_EQ(bad[(size_t)t], 0) << t;
  EXPECT_EQ(Stats().in_use, before.in_use);
  EXPECT_TRUE(free_blocks_match_figures());
}

TEST(BufferPoolDeathTest, UnknownOrTwiceFreedBlockIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zn_test::DeathDir dir;  // the fatal stop writes startstop.log here
  static char outside[16] = {42};
  // Without a main log the error writer prints to standard output: send it where the death
  // test looks.
  EXPECT_DEATH(
      {
        dup2(2, 1);
        b_free(outside);
      },
      "b_free failed 0x[0-9a-f]+ 42");
  EXPECT_DEATH(
      {
        dup2(2, 1);
        void *p = b_alloc(64, __FILE__, __LINE__);
        b_free(p);
        b_free(p);
      },
      "b_free failed");
  // Growing a block the pool does not hold in use ends the process before anything is read
  // from it or copied.
  EXPECT_DEATH(
      {
        dup2(2, 1);
        b_realloc(outside, 4096, __FILE__, __LINE__);
      },
      "b_free failed 0x[0-9a-f]+ 42");
  EXPECT_DEATH(
      {
        dup2(2, 1);
        void *p = b_alloc(64, __FILE__, __LINE__);
        b_free(p);
        b_realloc(p, 8, __FILE__, __LINE__);
      },
      "b_free failed");
  // A block freed by another thread is as gone for this one.
  EXPECT_DEATH(
      {
        dup2(2, 1);
        void *p = b_alloc(64, __FILE__, __LINE__);
        std::thread([p] { b_free(p); }).join();
        b_free(p);
      },
      "b_free failed");
  // A pointer inside a pool block is not a block, also with thousands of blocks known.
  EXPECT_DEATH(
      {
        dup2(2, 1);
        std::vector<char *> many;
        for (int i = 0; i < 3000; i++) many.push_back((char *)b_alloc(16 + i, __FILE__, __LINE__));
        b_free(many[1500] + 8);
      },
      "b_free failed");
  EXPECT_NE(zn_test::read_file(dir.file("startstop.log")).find("lib_abort called"), std::string::npos);
}

TEST(StoredValues, EmptyKeyPassesEverythingThrough) {
  clib_set_site_key("");
  char out[1000];
  EXPECT_STREQ(clib_unscramble_value("$e$hE9+", out), "$e$hE9+");
  EXPECT_STREQ(clib_scramble_value("plain", out), "plain");
  EXPECT_STREQ(clib_unscramble_value(nullptr, out), "");
}

TEST(StoredValues, ScrambleAndUnscrambleWithKey) {
  clib_set_site_key("site");
  char out[1400], back[1000];
  // "site" seeds the generator with 66629; the value's terminator is scrambled too.
  EXPECT_STREQ(clib_scramble_value("pw", out), "$e$hE9+");
  EXPECT_STREQ(clib_unscramble_value(out, back), "pw");
  EXPECT_STREQ(clib_unscramble_value("not marked", back), "not marked");
  // A marked value stays as it is; one that is not base64 is shown as stored.
  EXPECT_STREQ(clib_scramble_value("$e$hE9+", out), "$e$hE9+");
  EXPECT_STREQ(clib_unscramble_value("$e$!!!!", back), "$e$!!!!");

  for (size_t len : {0u, 1u, 2u, 3u, 50u, 998u, 999u}) {
    std::string v;
    for (size_t i = 0; i < len; i++) v += (char)('a' + i % 26);
    clib_scramble_value(v.c_str(), out);
    EXPECT_EQ(strncmp(out, "$e$", 3), 0);
    EXPECT_EQ(strlen(out), 3 + (len + 1 + 2) / 3 * 4) << len;
    EXPECT_EQ(std::string(clib_unscramble_value(out, back)), v) << len;
  }
  clib_set_site_key("");
}
