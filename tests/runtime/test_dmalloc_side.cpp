// The allocator module's side allocators: simple, plain counted and the checking pool.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "runtime/dmalloc.h"
#include "tests/support/zn_death.h"
#include "tests/support/zn_file_log.h"
#include "tests/support/zn_test.h"

namespace {

using zn_test::alloc_file_log;

// Opens, appends and closes on each call, so the text is on disk before the child aborts and
// several reports add up in one file. The path is relative, so the note lands in the working
// directory, where the parent looks for it afterwards.
void note(const char *text) {
  FILE *f = fopen("hook.txt", "a");
  // A failed open drops the note; the parent then sees it as a mismatch in hook.txt.
  if (!f) return;
  fputs(text, f);
  fclose(f);
}

void crash_hook(int code) {
  char buf[40];
  snprintf(buf, sizeof buf, "crash %d\n", code);
  note(buf);
}

// A checking-pool hook that records and lets the test go on.
void low_hook(int code) {
  char buf[40];
  snprintf(buf, sizeof buf, "low %d\n", code);
  note(buf);
}

struct simple_use {
  int blocks;
  int kbytes;
};

// Reads the side allocator's totals from the end of the summary text. A tail of "simple 3 12k"
// gives {3, 12}; a summary without that tail gives {-1, -1}, which fails the first comparison of a
// count that should have risen.
simple_use simple_now() {
  // dmalloc_summary gets no size, so the whole summary has to fit in these 200 bytes.
  char buf[200];
  dmalloc_summary(buf);
  // The match holds pointers into buf, so both must stay in the same scope until the numbers are
  // converted.
  std::cmatch m;
  if (!std::regex_search(buf, m, std::regex("simple (-?\\d+) (-?\\d+)k$"))) return {-1, -1};
  return {std::stoi(m[1]), std::stoi(m[2])};
}

class SideAllocators : public ::testing::Test {
 protected:
  // In this style the child starts the test program afresh and runs just the one test, so a pool
  // built or a hook set in one child does not reach another.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The counters are process-wide, so the checks compare against a first reading and not against
// fixed numbers.
TEST_F(SideAllocators, SimpleBlocksAreCountedInTheSummary) {
  simple_use before = simple_now();
  char *a = (char *)simple_malloc(5000);
  char *b = (char *)simple_calloc(50, 100);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ((uintptr_t)a % 16, 0u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(b[i], 0);
  simple_use during = simple_now();
  EXPECT_EQ(during.blocks, before.blocks + 2);
  // 5000 plus 50 * 100 is 10000 requested bytes, shown as 10k. The later growth of the string to
  // 3000 bytes brings the difference to 13.
  EXPECT_EQ(during.kbytes, before.kbytes + 10);

  char *s = simple_strdup("simple text");
  EXPECT_STREQ(s, "simple text");
  s = (char *)simple_realloc(s, 3000);
  EXPECT_STREQ(s, "simple text");
  EXPECT_EQ(simple_now().kbytes, before.kbytes + 13);
  simple_free(s, __FILE__, __LINE__);
  simple_free(a, __FILE__, __LINE__);
  simple_free(b, __FILE__, __LINE__);
  // Freeing null must leave both counters as they were, which the next two checks would show.
  simple_free(nullptr, __FILE__, __LINE__);
  EXPECT_EQ(simple_now().blocks, before.blocks);
  EXPECT_EQ(simple_now().kbytes, before.kbytes);
  EXPECT_EQ(simple_strdup(nullptr), nullptr);
}

// The pointer lies 16 bytes inside a zeroed heap block, so the bytes in front of it, where a
// simple block keeps its check word, can be read and hold zero. That is why the crash line ends in
// "0 0".
TEST_F(SideAllocators, SimpleFreeOfAForeignBlockCrashesThroughTheHook) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        dmalloc_set_log(alloc_file_log);
        dmalloc_set_crash_hook(crash_hook);
        unsigned char *raw = (unsigned char *)calloc(1, 64);
        simple_free(raw + 16, "site.cpp", 9);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  // The call site is logged first and the crash line second, so the caller can be found even
  // though the process ends.
  EXPECT_EQ(zn_test::read_file(dir.file("alloc.log")),
            "Bad simple free site.cpp:9\nCrashing because malloc fault (simple_free) 0 0 \n");
  EXPECT_EQ(zn_test::read_file(dir.file("hook.txt")), "crash 74\n");
}

// The block is real, but one byte of its check word is overwritten, so the damage must be caught
// by the realloc itself, before it moves anything.
TEST_F(SideAllocators, SimpleReallocOfADamagedBlockCrashes) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        dmalloc_set_log(alloc_file_log);
        dmalloc_set_crash_hook(crash_hook);
        unsigned char *p = (unsigned char *)simple_malloc(40);
        p[-8] = 0xAB;  // the low byte of the check word
        simple_realloc(p, 80);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  // The first value is the damaged check word in hex, whose low byte now reads ab. The second is
  // the block's present size of 40, not the 80 asked for.
  EXPECT_EQ(zn_test::read_file(dir.file("alloc.log")), "Crashing because malloc fault (simple_realloc) 123456ab 40 \n");
  EXPECT_EQ(zn_test::read_file(dir.file("hook.txt")), "crash 74\n");
}

TEST_F(SideAllocators, PlainBlocks) {
  char *a = (char *)plain_malloc(10);
  char *z = (char *)plain_calloc(10, 10);
  char *s = plain_strdup("plain");
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(z[i], 0);
  EXPECT_STREQ(s, "plain");
  s = (char *)plain_realloc(s, 100);
  EXPECT_STREQ(s, "plain");
  // A null pointer makes realloc act as a plain allocation.
  char *r = (char *)plain_realloc(nullptr, 5);
  ASSERT_NE(r, nullptr);
  // s has to be the pointer returned by realloc, since the one from strdup may no longer be valid.
  for (char *p : {a, z, s, r}) plain_free(p);
  plain_free(nullptr);
  EXPECT_EQ(plain_strdup(nullptr), nullptr);
}

TEST_F(SideAllocators, CallocVariantsRefuseOverflow) {
  zn_test::DeathDir dir;
  // 65536 * 65536 is 2^32, which becomes 0 in 32 bits and would otherwise yield a tiny block for a
  // huge request.
  EXPECT_EXIT(simple_calloc(1 << 16, 1 << 16), ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(plain_calloc(-1, 8), ::testing::KilledBySignal(SIGABRT), "");
  // 2^20 * 2^12 is 2^32 again. The pool has not been built here, so the refusal does not depend on
  // low_init.
  EXPECT_EXIT(low_calloc(1 << 20, 1 << 12, "site.cpp", 1), ::testing::KilledBySignal(SIGABRT), "");
}

// Each pool case runs in a child of its own: the pool is process-wide and is never torn down.
TEST_F(SideAllocators, PoolFallsThroughToTheHeapUntilBuilt) {
  // The child collects its checks in ok and hands them over as the exit status, because
  // expectations that fail in the child are not counted in the parent. A low_total of 0 shows that
  // the pool holds nothing.
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        char *p = low_strdup("heap text", "site.cpp", 1);
        bool ok = p && strcmp(p, "heap text") == 0 && low_total() == 0;
        p = (char *)low_realloc(p, 4000, "site.cpp", 2);
        ok = ok && strcmp(p, "heap text") == 0;
        low_free(p, "site.cpp", 3);
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A request for 100 bytes takes a 128-byte block from a chunk of 500, so the total is 64000, and
// the calloc of 100 bytes fits the same chunk. New blocks are filled with 0x02 and freed ones with
// 0x07; p may be read after its free because the pool keeps the memory. The 49 large blocks add 2
// * 48 * 2048 = 196608 bytes.
TEST_F(SideAllocators, PoolBlocksCarryTheirPatterns) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        low_set_abort_hook(low_hook);
        low_init();
        unsigned char *p = (unsigned char *)low_malloc(100, "site.cpp", 4);
        bool ok = low_total() == 500 * 128;
        for (int i = 0; i < 128; ++i) ok = ok && p[i] == 0x02;  // the whole 128-byte block
        unsigned char *z = (unsigned char *)low_calloc(10, 10, "site.cpp", 5);
        for (int i = 0; i < 100; ++i) ok = ok && z[i] == 0;
        ok = ok && z != p;
        low_free(p, "site.cpp", 6);
        for (int i = 0; i < 128; ++i) ok = ok && p[i] == 0x07;
        // 100000 bytes hold 48 blocks of 2048; a 49th needs a second chunk.
        for (int i = 0; i < 49; ++i) low_malloc(2000, "site.cpp", 7);
        ok = ok && low_total() == 500 * 128 + 2 * 48 * 2048;
        ok = ok && low_check_all("all") == 1 && !zn_test::file_exists("hook.txt");
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Growing from 20 to 30 bytes stays inside the 32-byte block and returns the same pointer, while
// 33 needs the next class and moves. The 31 digits and their terminator fill the old block, and
// the comparison of 32 bytes shows that the move copies the whole block, not just the 30 bytes
// last asked for.
TEST_F(SideAllocators, PoolReallocGrowsIntoALargerClassOnly) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        low_init();
        char *p = (char *)low_malloc(20, "site.cpp", 1);  // a 32-byte block
        memcpy(p, "0123456789012345678901234567890", 32);
        bool ok = low_realloc(p, 30, "site.cpp", 2) == p;
        char *q = (char *)low_realloc(p, 33, "site.cpp", 3);
        ok = ok && q != p && memcmp(q, "0123456789012345678901234567890", 32) == 0;
        ok = ok && (unsigned char)p[0] == 0x07;  // the old block went back to the pool
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SideAllocators, PoolReportsWritesAfterFreeDoubleFreesAndStrangers) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        low_set_abort_hook(low_hook);
        low_init();
        unsigned char *p = (unsigned char *)low_malloc(16, "owner.cpp", 5);
        low_free(p, "owner.cpp", 6);
        p[3] = 0x09;
        low_check_all("check");
        low_free(p, "again.cpp", 8);
        static char stranger[64];
        low_free(stranger, "who.cpp", 9);
        low_realloc(stranger, 10, "who.cpp", 10);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(zn_test::read_file(dir.file("hook.txt")), "low 45\nlow 45\nlow 45\nlow 45\n");
  // The lines are searched for one by one, so other text in the log does not matter.
  std::string log = zn_test::read_file(dir.file("startstop.log"));
  for (const char *line : {"low_malloc abort: check:0  owner.cpp:5 offset 0 value 9070707\n",
                           "low_malloc abort: not_used:8  owner.cpp:5 offset 0 value 0\n",
                           "low_malloc abort: LOW_FREE_NOT_FOUND:9  :0 offset 0 value 0\n",
                           "low_malloc abort: LOW_realloc_NOT_FOUND:10  :0 offset 0 value 0\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
}

// With no hook set, the report must abort. If low_free returned, the statement would run to its
// end and the death test would fail.
TEST_F(SideAllocators, PoolReportWithoutAHookEndsTheProcess) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        low_init();
        static char stranger[64];
        low_free(stranger, "who.cpp", 9);
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
