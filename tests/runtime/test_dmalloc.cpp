#include <gtest/gtest.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/dmalloc.h"
#include "runtime/lib_abort.h"
#include "tests/support/zn_death.h"
#include "tests/support/zn_file_log.h"
#include "tests/support/zn_test.h"

namespace {

using zn_test::alloc_file_log;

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
    dmalloc_set_log(alloc_file_log);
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
  // A reused block comes back dirty; calloc must still hand out zeros. Fresh blocks are not
  // cleared again, so each kind is tried: a small class, a class with pages of its own, and a
  // block above the class limit.
  for (int size : {200, 20000, 1000000}) {
    SCOPED_TRACE(size);
    char *dirty = (char *)DMALLOC(size);
    memset(dirty, 0x5A, (size_t)size);
    DFREE(dirty);
    for (int round = 0; round < 2; ++round) {
      unsigned char *z = (unsigned char *)DCALLOC(size / 10, 10);
      ASSERT_NE(z, nullptr);
      for (int i = 0; i < size; ++i) ASSERT_EQ(z[i], 0) << i;
      memset(z, 0x77, (size_t)size);  // the whole size is the caller's, guards intact
      EXPECT_EQ(DCHECK(z), 1);
      DFREE(z);
    }
    // Two at once: the second cannot be the block just given back.
    unsigned char *a = (unsigned char *)DCALLOC(size, 1);
    unsigned char *b = (unsigned char *)DCALLOC(size, 1);
    for (int i = 0; i < size; ++i) ASSERT_EQ(a[i] | b[i], 0) << i;
    DFREE(a);
    DFREE(b);
  }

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

struct Damage {
  const char *what;
  int size;
  int offset;  // the byte written, from the caller's pointer
  bool on_free;
  bool sparse = false;  // a record on a page of its own
};

void damage_and_check(const Damage &d) {
  unsigned char *p = (unsigned char *)(d.sparse ? dmalloc_calloc_sparse(1, d.size, __FILE__, __LINE__) : DMALLOC(d.size));
  p[d.offset] ^= 0x5A;
  if (d.on_free)
    DFREE(p);
  else
    DCHECK(p);
}

TEST_P(DmallocMode, DamagedFramesStopTheProcess) {
  for (const Damage &d : {
           Damage{"rear guard of a 5-byte block, found on free", 5, 8, true},
           Damage{"rear guard, found on check", 100, 100, false},
           Damage{"a zero-size block has its rear guard at once", 0, 0, false},
           Damage{"front guard", 32, -1, true},
           Damage{"rear guard of a record on a page of its own", 3000, 3000, true, true},
           Damage{"front guard of a record on a page of its own", 3000, -1, true, true},
       }) {
    zn_test::DeathDir dir;
    EXPECT_EXIT(damage_and_check(d), ::testing::KilledBySignal(SIGABRT), "") << d.what;
    EXPECT_EQ(zn_test::read_file(dir.file("startstop.log")).find("lib_abort called "), 0u) << d.what;
    EXPECT_NE(zn_test::read_file(dir.file("startstop.log")).find("dmalloc.cpp:"), std::string::npos) << d.what;
  }
}

TEST_P(DmallocMode, BytesUpToTheNextFourByteBoundaryAreNotGuarded) {
  unsigned char *p = (unsigned char *)DMALLOC(5);
  p[5] = p[6] = p[7] = 0xEE;
  EXPECT_EQ(DCHECK(p), 1);
  EXPECT_EQ(DFREE(p), 1);
}

TEST_P(DmallocMode, ForeignPointerStops) {
  zn_test::DeathDir dir;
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
  zn_test::DeathDir dir;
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

// Large records share mappings, yet each costs only the pages written to it, and a record
// cleared for reuse leaves its neighbours as they were.
TEST(Dmalloc, LargeRecordsCostTheirWrittenPagesAndClearingOneLeavesItsNeighbours) {
  int saved = dmalloc_get_mode();
  dmalloc_set_mode(DMALLOC_MODE_TRACKED);
  const int size = 60000;  // several whole pages: a reused one is cleared by dropping them
  uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
  std::vector<unsigned char *> recs;
  for (int i = 0; i < 6; i++) {
    unsigned char *p = (unsigned char *)DCALLOC(1, size);
    ASSERT_NE(nullptr, p);
    for (unsigned char *q : recs) EXPECT_TRUE(p + size <= q || q + size <= p) << "records overlap";
    recs.push_back(p);
  }
  // Untouched: the whole pages inside each read as zero and none is resident.
  for (unsigned char *p : recs) {
    uintptr_t in_hi = ((uintptr_t)p + size) & ~(page - 1);
    EXPECT_EQ(0, zn_test::resident_pages_below(in_hi, 8 * page));
    EXPECT_EQ(0, p[size / 2]);
  }
  for (unsigned char *p : recs) memset(p, 0x5a, size);
  DFREE(recs[2]);
  unsigned char *again = (unsigned char *)DCALLOC(1, size);
  ASSERT_EQ(recs[2], again);  // the freed record of the class comes back
  for (int i = 0; i < size; i++) ASSERT_EQ(0, again[i]) << "byte " << i;
  for (size_t r = 0; r < recs.size(); r++) {
    if (r == 2) continue;
    for (int i = 0; i < size; i++) ASSERT_EQ(0x5a, recs[r][i]) << "record " << r << " byte " << i;
  }
  for (unsigned char *p : recs) DFREE(p);
  dmalloc_set_mode(saved);
}

// A record of a little over two pages, as a session's is: given back and taken again, the
// whole page inside it is dropped rather than written with zeros, so the next session holds
// only the pages it writes.
// A session's record, reused, holds none of its inner pages; a block of the same size made for
// every article is cleared in place: dropping its page would cost a TLB flush on every CPU.
TEST(Dmalloc, AReusedRecordOfTwoPagesAndABitHoldsNoneOfItsInnerPage) {
  int saved = dmalloc_get_mode();
  dmalloc_set_mode(DMALLOC_MODE_TRACKED);
  uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
  for (bool sparse : {true, false}) {
    for (int size : {(int)(2 * page + 100), (int)(3 * page - 100)}) {
      SCOPED_TRACE(std::string(sparse ? "sparse " : "plain ") + std::to_string(size));
      auto make = [&] {
        return (unsigned char *)(sparse ? dmalloc_calloc_sparse(1, size, __FILE__, __LINE__) : DCALLOC(1, size));
      };
      unsigned char *p = make();
      ASSERT_NE(nullptr, p);
      memset(p, 0x5a, (size_t)size);
      DFREE(p);
      unsigned char *again = make();
      ASSERT_EQ(p, again);
      uintptr_t in_lo = ((uintptr_t)again + page - 1) & ~(page - 1);
      uintptr_t in_hi = ((uintptr_t)again + (uintptr_t)size) & ~(page - 1);
      ASSERT_GT(in_hi, in_lo);
      int resident = zn_test::resident_pages_below(in_hi, in_hi - in_lo);
      if (sparse) {
        EXPECT_EQ(0, resident);
      } else {
        EXPECT_GT(resident, 0) << "a block of under four pages was dropped, not cleared";
      }
      for (int i = 0; i < size; i++) ASSERT_EQ(0, again[i]) << "byte " << i;
      DFREE(again);
    }
  }
  dmalloc_set_mode(saved);
}

// Free blocks of the class of size, from the class report.
int free_blocks(int size) {
  std::string rep = report_text();
  std::smatch m;
  std::regex row("Block\\[\\d+\\] size=" + std::to_string(size) + ", nused=\\d+ nfree=(\\d+) ");
  return std::regex_search(rep, m, row) ? std::stoi(m[1]) : -1;
}

// A trim gives back what no request needed since the previous trim, and keeps what was: heap
// blocks leave their lists; mapped ones stay listed with their pages dropped, and come back as
// zeros. A busy hour's peak of free blocks is thus gone two trims after it.
TEST(Dmalloc, TrimGivesBackTheFreeBlocksUnusedSinceTheLastTrim) {
  int saved = dmalloc_get_mode();
  dmalloc_set_mode(DMALLOC_MODE_TRACKED);
  const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
  const int small = 3000, large = 60000;  // classes 4096 (system heap) and 65536 (mapped)
  std::vector<void *> heap, mapped;
  for (int i = 0; i < 40; i++) heap.push_back(DMALLOC(small));
  for (int i = 0; i < 6; i++) mapped.push_back(DMALLOC(large));
  for (void *p : mapped) memset(p, 0x5a, large);
  for (void *p : heap) DFREE(p);
  for (void *p : mapped) DFREE(p);
  dmalloc_trim();  // marks what is free now
  int before = free_blocks(4096);
  ASSERT_GE(before, 40);
  // Ten are needed before the next trim: those ten stay.
  std::vector<void *> again;
  for (int i = 0; i < 10; i++) again.push_back(DMALLOC(small));
  for (void *p : again) DFREE(p);
  EXPECT_GT(dmalloc_trim(), 30LL * 4096);
  int after = free_blocks(4096);
  EXPECT_LE(after, before - 30);
  EXPECT_GE(after, 10);
  EXPECT_GE(free_blocks(65536), 6) << "mapped blocks stay listed";
  for (void *p : mapped) {
    uintptr_t in_hi = ((uintptr_t)p + large) & ~(page - 1);
    EXPECT_EQ(0, zn_test::resident_pages_below(in_hi, in_hi - (((uintptr_t)p + page - 1) & ~(page - 1))))
        << "the pages of a mapped block unused since the last trim are dropped";
  }
  // Dropped blocks come back framed and zeroed, and go back again.
  std::vector<unsigned char *> back;
  for (int i = 0; i < 6; i++) {
    back.push_back((unsigned char *)DCALLOC(1, large));
    for (int k = 0; k < large; k++) ASSERT_EQ(0, back.back()[k]) << "byte " << k;
    memset(back.back(), 0x33, large);
  }
  for (unsigned char *p : back) DFREE(p);
  dmalloc_set_mode(saved);
}

// The housekeeping trims while sessions allocate and free: a block a thread holds is never given
// back or zeroed under it, and one handed out by calloc reads as zeros, whatever the trim did.
TEST(Dmalloc, TrimWhileThreadsAllocateTakesNoBlockInUse) {
  int saved = dmalloc_get_mode();
  dmalloc_set_mode(DMALLOC_MODE_TRACKED);
  const int sizes[] = {3000, 60000};
  std::atomic<int> bad{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      std::vector<std::pair<unsigned char *, int>> held;
      for (int round = 0; round < 400; round++) {
        int size = sizes[(round + t) % 2];
        auto *p = (unsigned char *)DCALLOC(1, size);
        for (int k = 0; k < size; k += 512)
          if (p[k]) bad++;
        memset(p, 0x40 + t, (size_t)size);
        held.emplace_back(p, size);
        // Keep a few, so that trims run while blocks are in use.
        if (held.size() > 6) {
          auto [q, n] = held.front();
          for (int k = 0; k < n; k += 512)
            if (q[k] != 0x40 + t) bad++;
          DFREE(q);
          held.erase(held.begin());
        }
      }
      for (auto [q, n] : held) DFREE(q);
    });
  }
  std::thread trimmer([&] {
    while (!done.load()) dmalloc_trim();
  });
  for (std::thread &th : threads) th.join();
  done = true;
  trimmer.join();
  EXPECT_EQ(bad.load(), 0);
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
          dmalloc_set_log(alloc_file_log);
          dmalloc_calloc(c.count, c.size, "site.cpp", 77);
        },
        ::testing::KilledBySignal(SIGABRT), "");
    std::string log = zn_test::read_file(dir.file("alloc.log"));
    EXPECT_EQ(log, std::string("In site.cpp:77, ") + c.text + "\n");
  }
}

TEST(Dmalloc, NegativeMallocAndReallocSizesAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zn_test::DeathDir dir;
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

namespace {

// Lines of a dump that belong to one source file.
std::vector<std::string> dump_lines_of(const std::string &dump, const std::string &file) {
  std::vector<std::string> out;
  for (size_t at = 0, nl; (nl = dump.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = dump.substr(at, nl - at);
    if (line.find(" " + file + ":") != std::string::npos) out.push_back(line);
  }
  return out;
}

class DmallocDump : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    dmalloc_init(alloc_file_log);
    saved_ = dmalloc_get_mode();
    dmalloc_set_mode(GetParam());
  }
  void TearDown() override { dmalloc_set_mode(saved_); }
  zn_test::TempDir dir_;
  int saved_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Modes, DmallocDump,
                         ::testing::Values(DMALLOC_MODE_TRACKED, DMALLOC_MODE_PASSTHROUGH),
                         [](const auto &info) {
                           return std::string(info.param == DMALLOC_MODE_TRACKED ? "Tracked"
                                                                                  : "PassThrough");
                         });

TEST_P(DmallocDump, CountsUsedAndFreeBlocksPerLine) {
  bool tracked = GetParam() == DMALLOC_MODE_TRACKED;
  const char *site = tracked ? "dump_site_t.cpp" : "dump_site_p.cpp";
  // Sizes of classes that the dump's own name list does not take from.
  void *a = dmalloc_malloc(1000, site, 123);
  void *b = dmalloc_malloc(2000, site, 123);
  void *c = dmalloc_malloc(3000, site, 123);
  void *d = dmalloc_malloc(7, site, 10045);  // counted under 45
  void *big = dmalloc_malloc(600000, site, 77);  // big blocks are not in the dump
  dmalloc_free(b, "elsewhere.cpp", 1);

  ASSERT_EQ(dmalloc_dump(), 1);
  std::vector<std::string> lines = dump_lines_of(zn_test::read_file(dir_.file("dump.log")), site);
  if (tracked) {
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "       7        7=u        1=n        0=f        0=nf " + std::string(site) + ":45");
    EXPECT_EQ(lines[1], "    6000     4000=u        2=n     2000=f        1=nf " + std::string(site) + ":123");
  } else {
    // Pass-through blocks go back to the C library on free; only the used ones remain.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "       7        7=u        1=n        0=f        0=nf " + std::string(site) + ":45");
    EXPECT_EQ(lines[1], "    4000     4000=u        2=n        0=f        0=nf " + std::string(site) + ":123");
  }
  for (void *p : {a, c, d, big}) dmalloc_free(p, site, 1);
}

TEST(DmallocDumpTracked, AReusedBlockMovesToItsNewLine) {
  zn_test::TempDir dir;
  int saved = dmalloc_get_mode();
  dmalloc_set_mode(DMALLOC_MODE_TRACKED);
  void *p = dmalloc_malloc(3000, "reuse_old.cpp", 5);  // a class the dump itself does not use
  dmalloc_free(p, "reuse_old.cpp", 6);
  ASSERT_EQ(dmalloc_dump_to(dir.file("first.log").c_str()), 1);
  EXPECT_EQ(dump_lines_of(zn_test::read_file(dir.file("first.log")), "reuse_old.cpp"),
            std::vector<std::string>{"    3000        0=u        0=n     3000=f        1=nf reuse_old.cpp:5"});
  void *q = dmalloc_malloc(2500, "reuse_new.cpp", 8);
  ASSERT_EQ(q, p);
  ASSERT_EQ(dmalloc_dump_to(dir.file("second.log").c_str()), 1);
  std::string second = zn_test::read_file(dir.file("second.log"));
  EXPECT_TRUE(dump_lines_of(second, "reuse_old.cpp").empty());
  EXPECT_EQ(dump_lines_of(second, "reuse_new.cpp"),
            std::vector<std::string>{"    2500     2500=u        1=n        0=f        0=nf reuse_new.cpp:8"});
  dmalloc_free(q, "reuse_new.cpp", 9);
  dmalloc_set_mode(saved);
}

TEST(DmallocDumpTracked, EveryLineHasTheDumpFormAndFilesComeNewestFirst) {
  zn_test::TempDir dir;
  void *p = dmalloc_malloc(16, "order_first.cpp", 1);
  void *q = dmalloc_malloc(16, "order_second.cpp", 1);
  ASSERT_EQ(dmalloc_dump(), 1);
  std::string dump = zn_test::read_file(dir.file("dump.log"));
  std::regex form(" *\\d+ +\\d+=u +\\d+=n +\\d+=f +\\d+=nf [^\n]*:\\d+");
  for (size_t at = 0, nl; (nl = dump.find('\n', at)) != std::string::npos; at = nl + 1)
    EXPECT_TRUE(std::regex_match(dump.substr(at, nl - at), form)) << dump.substr(at, nl - at);
  // The newer block sits first on its list, so its file is discovered first and listed last.
  size_t first = dump.find("order_first.cpp"), second = dump.find("order_second.cpp");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  dmalloc_free(p, "t", 1);
  dmalloc_free(q, "t", 1);
}

TEST(DmallocDumpTracked, UnwritablePathGivesZero) {
  EXPECT_EQ(dmalloc_dump_to("/nonexistent-folder/dump.log"), 0);
}

}  // namespace
