// The power-of-two buffer pool and stored-value scrambling.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "common/clib.h"
#include "common/mutex.h"
#include "support/zn_death.h"

namespace {

// The pool takes lock kind CLIB; the table must exist first.
const int g_kinds = mutex_init();

struct Stats {
  int in_use = 0, held = 0;
  Stats() { b_stats(&in_use, &held); }
};

// Starts from a pool without free blocks, so earlier tests' blocks do not change the choice.
struct CleanPool {
  CleanPool() { b_release(); }
};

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
