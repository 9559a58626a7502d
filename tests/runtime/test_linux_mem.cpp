// Regions for tables in memory: small pages until asked, huge pages after, the bytes kept.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/linux_mem.h"
#include "tests/support/zn_test.h"

namespace {

// Whether this kernel gives huge pages to the mappings that ask ("[never]" gives none).
bool huge_pages_offered() {
  std::string mode = zn_test::read_file("/sys/kernel/mm/transparent_hugepage/enabled");
  return !mode.empty() && !zn_test::has(mode, "[never]");
}

}  // namespace

// Sizes are whole huge pages; a fresh region is aligned, zero and costs only the pages written,
// even where huge pages are the default.
TEST(LinuxMem, ARegionCostsOnlyThePagesWrittenUntilMadeHuge) {
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  struct {
    size_t asked, mapped;
  } cases[] = {{1, LINUX_MEM_HUGE_BYTES},
               {LINUX_MEM_HUGE_BYTES, LINUX_MEM_HUGE_BYTES},
               {LINUX_MEM_HUGE_BYTES + 1, 2 * LINUX_MEM_HUGE_BYTES},
               {4 * LINUX_MEM_HUGE_BYTES - page, 4 * LINUX_MEM_HUGE_BYTES}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.asked);
    unsigned char *r = (unsigned char *)linux_mem_region_map(c.asked);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(0u, (uintptr_t)r % LINUX_MEM_HUGE_BYTES);
    // The last byte of the rounded size is the region's: a short map would fault here.
    EXPECT_EQ(0, r[c.mapped - 1]);
    r[0] = 1;
    EXPECT_EQ(0, zn_test::smaps_field_at((uintptr_t)r, "AnonHugePages"));
    EXPECT_EQ(0, zn_test::smaps_field_at((uintptr_t)r, "THPeligible"));
    EXPECT_LE(zn_test::smaps_field_at((uintptr_t)r, "Rss"), 2 * (long)page / 1024);
    linux_mem_region_unmap(r, c.asked);
  }
  EXPECT_EQ(nullptr, linux_mem_region_map(0));
}

// A filled region made huge keeps every byte written, and the kernel may back it with huge pages
// from then on.
TEST(LinuxMem, AFilledRegionMadeHugeKeepsItsBytes) {
  const size_t size = 2 * LINUX_MEM_HUGE_BYTES;
  unsigned char *r = (unsigned char *)linux_mem_region_map(size);
  ASSERT_NE(nullptr, r);
  for (size_t i = 0; i < size; i += 509) r[i] = (unsigned char)(i / 509 * 7);
  int took = linux_mem_region_huge(r, size);
  for (size_t i = 0; i < size; i += 509) ASSERT_EQ((unsigned char)(i / 509 * 7), r[i]) << i;
  if (huge_pages_offered()) {
    EXPECT_EQ(1, took);
    EXPECT_EQ(1, zn_test::smaps_field_at((uintptr_t)r, "THPeligible"));
  }
  EXPECT_EQ(0, linux_mem_region_huge(nullptr, size));
  linux_mem_region_unmap(r, size);
}
