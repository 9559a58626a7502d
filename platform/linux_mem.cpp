// Regions for the store's tables in memory. A 2 MB page made at the first touch would cost a whole
// 2 MB for a table that has one record in it; small pages cost only what is used, and a region
// that has filled is worth its huge pages (one TLB entry for what took 512).
#include "platform/linux_mem.h"

#include <stdint.h>
#include <sys/mman.h>

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

namespace {
size_t rounded(size_t size) { return (size + LINUX_MEM_HUGE_BYTES - 1) & ~(LINUX_MEM_HUGE_BYTES - 1); }
}  // namespace

void *linux_mem_region_map(size_t size) {
  size = rounded(size);
  if (!size) return nullptr;
  void *m = mmap(nullptr, size + LINUX_MEM_HUGE_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  uintptr_t start = ((uintptr_t)m + LINUX_MEM_HUGE_BYTES - 1) & ~(uintptr_t)(LINUX_MEM_HUGE_BYTES - 1);
  if (start > (uintptr_t)m) munmap(m, start - (uintptr_t)m);
  uintptr_t end = (uintptr_t)m + size + LINUX_MEM_HUGE_BYTES;
  if (end > start + size) munmap((void *)(start + size), end - start - size);
  // Where huge pages are the default, the first touch would take one.
  madvise((void *)start, size, MADV_NOHUGEPAGE);
  return (void *)start;
}

void linux_mem_region_unmap(void *p, size_t size) {
  if (p) munmap(p, rounded(size));
}

int linux_mem_region_huge(void *p, size_t size) {
  size = rounded(size);
  if (!p || madvise(p, size, MADV_HUGEPAGE) != 0) return 0;
  // Without the fold, small pages already there would wait for the kernel's background scan
  // (minutes on a busy machine). Kernels before 6.1 refuse it and leave that scan to do it.
  madvise(p, size, MADV_COLLAPSE);
  return 1;
}
