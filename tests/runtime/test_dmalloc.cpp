#include <gtest/gtest.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/dmalloc.h"
#include "runtime/lib_abort.h"
#include "support/zn_death.h"
#include "support/zn_test.h"

namespace {

int file_log(const char *fmt, ...) {
  FILE *f = fopen("alloc.log", "a");
  if (!f) return 0;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(f, fmt, ap);
  va_end(ap);
  fclose(f);
  return 1;
}

std::string report_text() {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  dmalloc_block_report(f);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

// Every behaviour of the block frame holds in both block sources.
class DmallocMode : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    saved_ = dmalloc_get_mode();
    ASSERT_EQ(dmalloc_set_mode(GetParam()), 1);
    dmalloc_set_log(file_log);
  }
  void TearDown() override { dmalloc_set_mode(saved_); }
  int saved_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Modes, DmallocMode,
                         ::testing::Values(DMALLOC_MODE_TRACKED, DMALLOC_MODE_PASSTHROUGH),
                         [](const auto &info) {
                           return std::string(info.param == DMALLOC_MODE_TRACKED ? "Tracked"
                                                                                  : "PassThrough");
                         });

TEST_P(DmallocMode, BlocksAreAlignedWritableAndPassChecks) {
  std::vector<void *> blocks;
  for (int size : {0, 1, 5, 8, 15, 16, 17, 100, 4096, 65536, 524288, 524289, 3 << 20}) {
    char *p = (char *)DMALLOC(size);
    ASSERT_NE(p, nullptr) << size;
    EXPECT_EQ((uintptr_t)p % 16, 0u) << size;
    memset(p, 0xAB, (size_t)size);
    EXPECT_EQ(DCHECK(p), 1);
    blocks.push_back(p);
  }
  for (void *p : blocks) EXPECT_EQ(DFREE(p), 1);
  EXPECT_EQ(DFREE(nullptr), 0);
  EXPECT_EQ(DCHECK(nullptr), 1);
}

TEST_P(DmallocMode, CallocZeroesAndStrdupCopies) {
  // A reused block comes back dirty; calloc must still hand out zeros.
  char *dirty = (char *)DMALLOC(200);
  memset(dirty, 0x5A, 200);
  DFREE(dirty);
  unsigned char *z = (unsigned char *)DCALLOC(20, 10);
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(z[i], 0) << i;
  DFREE(z);

  char *s = DSTRDUP("tracked text");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "tracked text");
  DFREE(s);
  EXPECT_EQ(DSTRDUP(nullptr), nullptr);
}

TEST_P(DmallocMode, ReallocCopiesTheSmallerSize) {
  void *fresh = DREALLOC(nullptr, 10);  // acts as malloc
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(DCHECK(fresh), 1);
  DFREE(fresh);
  char *p = (char *)DMALLOC(10);
  memcpy(p, "0123456789", 10);
  // Growing copies the old requested size only, even though the class block has room for more.
  char *q = (char *)DREALLOC(p, 3000);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(memcmp(q, "0123456789", 10), 0);
  memset(q + 10, 'x', 2990);
  EXPECT_EQ(DCHECK(q), 1);
  // Shrinking copies the new size and frames it with a rear guard of its own.
  char *r = (char *)DREALLOC(q, 4);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(memcmp(r, "0123", 4), 0);
  EXPECT_EQ(DCHECK(r), 1);
  DFREE(r);
}

TEST_P(DmallocMode, OverrunPastTheRearGuardStopsOnFree) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        unsigned char *p = (unsigned char *)DMALLOC(5);
        p[8] = 1;
        DFREE(p);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_NE(zn_test::read_file(dir.file("startstop.log")).find("dmalloc.cpp:"), std::string::npos);
}

TEST_P(DmallocMode, OverrunStopsOnCheck) {
  EXPECT_EXIT(
      {
        unsigned char *p = (unsigned char *)DMALLOC(100);
        p[100] = 1;
        DCHECK(p);
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

TEST_P(DmallocMode, ZeroSizeBlockHasItsRearGuardAtOnce) {
  EXPECT_EXIT(
      {
        unsigned char *p = (unsigned char *)DMALLOC(0);
        p[0] = 1;
        DCHECK(p);
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

TEST_P(DmallocMode, BytesUpToTheNextFourByteBoundaryAreNotGuarded) {
  unsigned char *p = (unsigned char *)DMALLOC(5);
  p[5] = p[6] = p[7] = 0xEE;
  EXPECT_EQ(DCHECK(p), 1);
  EXPECT_EQ(DFREE(p), 1);
}

TEST_P(DmallocMode, UnderrunIntoTheFrontGuardStops) {
  EXPECT_EXIT(
      {
        unsigned char *p = (unsigned char *)DMALLOC(32);
        p[-1] = 0;
        DFREE(p);
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

TEST_P(DmallocMode, ForeignPointerStops) {
  EXPECT_EXIT(
      {
        unsigned char *raw = (unsigned char *)calloc(1, 64);
        DFREE(raw + 16);
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

TEST(Dmalloc, DoubleFreeStopsAtTheFrontGuard) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        dmalloc_set_mode(DMALLOC_MODE_TRACKED);
        void *p = DMALLOC(24);
        DFREE(p);
        DFREE(p);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  std::string log = zn_test::read_file(dir.file("startstop.log"));
  EXPECT_EQ(log.find("lib_abort called "), 0u) << log;
}

TEST(Dmalloc, DoubleFreeOfAPassThroughBlockStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Under the sanitizers the second free is reported as a use after free and ends the process
  // there; either way the process does not go on.
  EXPECT_DEATH(
      {
        dmalloc_set_mode(DMALLOC_MODE_PASSTHROUGH);
        void *p = DMALLOC(24);
        DFREE(p);
        DFREE(p);
      },
      "");
}

TEST(Dmalloc, TrackedFreeBlocksAreReusedByTheirClass) {
  int saved = dmalloc_get_mode();
  dmalloc_set_mode(DMALLOC_MODE_TRACKED);
  void *p = DMALLOC(100);
  DFREE(p);
  void *q = DMALLOC(120);  // same 128-byte class
  EXPECT_EQ(p, q);
  DFREE(q);
  dmalloc_set_mode(saved);
}

TEST(Dmalloc, CallocOverflowAndNegativeSizesAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int count, size;
    const char *text;
  };
  for (const Case &c : {Case{65536, 65536, "calloc(4294967296) failed"},
                        Case{-1, 10, "calloc(-10) failed"}, Case{10, -3, "calloc(-30) failed"}}) {
    zn_test::DeathDir dir;
    EXPECT_EXIT(
        {
          dmalloc_set_log(file_log);
          dmalloc_calloc(c.count, c.size, "site.cpp", 77);
        },
        ::testing::KilledBySignal(SIGABRT), "");
    std::string log = zn_test::read_file(dir.file("alloc.log"));
    EXPECT_EQ(log, std::string("In site.cpp:77, ") + c.text + "\n");
  }
}

TEST(Dmalloc, NegativeMallocAndReallocSizesAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(dmalloc_malloc(-1, "site.cpp", 1), ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(
      {
        void *p = DMALLOC(8);
        dmalloc_realloc(p, -8, "site.cpp", 2);
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

TEST(Dmalloc, SummaryLine) {
  char buf[200];
  EXPECT_EQ(dmalloc_summary(buf), buf);
  EXPECT_TRUE(std::regex_match(buf, std::regex("Memory Blocks \\(\\d+\\) \\d+mb/\\d+mb  simple \\d+ \\d+k")))
      << buf;
}

}  // namespace

namespace {

TEST(Dmalloc, ClassReportCountsUsedFreeAndBigBlocks) {
  int saved = dmalloc_get_mode();
  dmalloc_set_mode(DMALLOC_MODE_TRACKED);
  void *big = DMALLOC(3 << 20);
  void *p = DMALLOC(524288);  // the largest class, not a big block
  void *q = DMALLOC(524288);
  DFREE(q);
  std::string rep = report_text();
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = rep.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(rep.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 18u) << rep;
  std::regex row("Block\\[(\\d+)\\] size=(\\d+), nused=(\\d+) nfree=(\\d+) (\\d+)k");
  for (int k = 0; k < 17; ++k) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[k], m, row)) << lines[k];
    EXPECT_EQ(std::stoi(m[1]), k);
    EXPECT_EQ(std::stoi(m[2]), 8 << k);
    long long n = std::stoll(m[3]) + std::stoll(m[4]);
    EXPECT_EQ(std::stoll(m[5]), n * (8 << k) / 1024);
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[16], m, row));
  EXPECT_GE(std::stoi(m[3]), 1);
  EXPECT_GE(std::stoi(m[4]), 1);
  ASSERT_TRUE(std::regex_match(lines[17], m, std::regex("Total memory usage (\\d+)mb of (\\d+)mb, bigtotal (\\d+)mb")))
      << lines[17];
  EXPECT_GE(std::stoi(m[3]), 3);
  DFREE(p);
  DFREE(big);
  dmalloc_set_mode(saved);
}

// Eight threads allocating and freeing at once leave the lists and counts in agreement.
TEST(Dmalloc, ThreadsKeepListsAndCountsConsistent) {
  for (int mode : {DMALLOC_MODE_TRACKED, DMALLOC_MODE_PASSTHROUGH}) {
    int saved = dmalloc_get_mode();
    dmalloc_set_mode(mode);
    std::vector<std::thread> threads;
    std::vector<void *> handed(8, nullptr);
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t, &handed] {
        unsigned seed = 12345u + t;
        std::vector<char *> live;
        for (int i = 0; i < 20000; ++i) {
          seed = seed * 1103515245u + 12345u;
          int size = 16 + (int)((seed >> 8) % 4081);
          if (live.size() < 64) {
            char *p = (char *)DMALLOC(size);
            memset(p, t, (size_t)size);
            live.push_back(p);
          } else {
            size_t at = (seed >> 4) % live.size();
            DFREE(live[at]);
            live[at] = live.back();
            live.pop_back();
          }
        }
        for (char *p : live) DFREE(p);
        handed[t] = DMALLOC(64);  // freed by another thread below
      });
    }
    for (auto &th : threads) th.join();
    threads.clear();
    for (int t = 0; t < 8; ++t) threads.emplace_back([p = handed[(t + 1) % 8]] { DFREE(p); });
    for (auto &th : threads) th.join();
    std::string rep = report_text();
    EXPECT_EQ(rep.find("mismatch"), std::string::npos) << rep;
    dmalloc_set_mode(saved);
  }
}

}  // namespace
