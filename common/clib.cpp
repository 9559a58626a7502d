// The power-of-two buffer pool and the scrambling of stored values.
#include "clib.h"

#include <stdio.h>
#include <string.h>

#include "common/emsg.h"
#include "common/mutex.h"
#include "runtime/decode.h"
#include "runtime/dmalloc.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_text.h"
#include "runtime/lib_url.h"

namespace {

// The block header is 8 bytes: the capacity in the first int, so the address handed out keeps
// the allocator's 16-byte alignment at 8 bytes at least.
constexpr int k_head = 8;
constexpr int k_max_cap = 1 << 30;

struct b_entry {
  char *addr;
  int cap;
  int in_use;
  b_entry *next;
};

b_entry *g_list = nullptr;  // newest first
int g_in_use = 0;
int g_held = 0;

char g_site_key[1000];

struct clib_lock {
  clib_lock() { mutex_get(MUTEX_CLIB, __FILE__, __LINE__); }
  ~clib_lock() { mutex_free(MUTEX_CLIB, __FILE__, __LINE__); }
  clib_lock(const clib_lock &) = delete;
  clib_lock &operator=(const clib_lock &) = delete;
};

int capacity_for(int n) {
  if (n > k_max_cap) lib_abort(__FILE__, __LINE__);
  int cap = 1;
  while (cap < n) cap <<= 1;
  return cap;
}

int block_cap(const void *block) {
  int cap;
  memcpy(&cap, (const char *)block - k_head, sizeof cap);
  return cap;
}

// Marks the block's entry free; false when the pool does not hold it in use.
bool release_locked(void *block) {
  for (b_entry *e = g_list; e; e = e->next) {
    if (e->addr == block) {
      if (!e->in_use) return false;  // a second free could hand one block to two owners
      e->in_use = 0;
      g_in_use -= e->cap;
      return true;
    }
  }
  return false;
}

[[noreturn]] void free_failed(void *block) {
  int first = 0;
  if (block) memcpy(&first, block, sizeof first);
  emsg("b_free failed %p %d\n", block, first);
  lib_abort(__FILE__, __LINE__);
}

}  // namespace

void *b_alloc(int n, const char *file, int line) { return b_realloc(nullptr, n, file, line); }

void *b_calloc(int count, int size, const char *file, int line) {
  long long total = (long long)count * size;
  if (count < 0 || size < 0 || total > k_max_cap) lib_abort(file, line);
  void *p = b_alloc((int)total, file, line);
  memset(p, 0, (size_t)total);
  return p;
}

void *b_realloc(void *block, int n, const char *file, int line) {
  bool failed = false;
  char *result = nullptr;
  {
    clib_lock hold;
    if (block && block_cap(block) >= n) return block;
    // The largest free block that fits, not the smallest.
    b_entry *best = nullptr;
    for (b_entry *e = g_list; e; e = e->next) {
      if (!e->in_use && e->cap >= n && (!best || e->cap > best->cap)) best = e;
    }
    if (!best) {
      int cap = capacity_for(n);
      char *base = (char *)dmalloc_calloc(1, cap + k_head, file, line);
      memcpy(base, &cap, sizeof cap);
      best = (b_entry *)dmalloc_calloc(1, (int)sizeof(b_entry), file, line);
      best->addr = base + k_head;
      best->cap = cap;
      best->next = g_list;
      g_list = best;
      g_held += cap;
    }
    best->in_use = 1;
    g_in_use += best->cap;
    result = best->addr;
    if (block) {
      memcpy(result, block, (size_t)block_cap(block));
      failed = !release_locked(block);
    }
  }
  if (failed) free_failed(block);
  return result;
}

int b_free(void *block) {
  if (!block) return 0;
  bool ok;
  {
    clib_lock hold;
    ok = release_locked(block);
  }
  if (!ok) free_failed(block);
  return 1;
}

int b_stats(int *in_use, int *held) {
  clib_lock hold;
  if (in_use) *in_use = g_in_use;
  if (held) *held = g_held;
  return 1;
}

int b_selftest(void) {
  static const int sizes[3] = {1000, 2000, 3000};
  char *buf[3] = {nullptr, nullptr, nullptr};
  int have[3] = {0, 0, 0};
  for (int round = 0; round < 100; round++) {
    for (int i = 0; i < 3; i++) {
      for (int k = 0; k < have[i]; k++) {
        if ((unsigned char)buf[i][k] != (unsigned char)(round - 1)) {
          emsg("b_ unit test failed round %d buffer %d byte %d\n", round, i, k);
          lib_abort(__FILE__, __LINE__);
        }
      }
      int n = sizes[(round + i) % 3];
      buf[i] = (char *)b_realloc(buf[i], n, __FILE__, __LINE__);
      memset(buf[i], round, (size_t)n);
      have[i] = n;
    }
  }
  for (char *b : buf) b_free(b);
  int in_use = 0, held = 0;
  b_stats(&in_use, &held);
  printf("b_ unit test worked ok %d/%d %d %d\n", in_use, held, sizes[2], sizes[2] * 3);
  return 1;
}

// Gives back the free blocks with their records; blocks still in use stay known to the pool,
// so their owners can free them later.
int b_release(void) {
  clib_lock hold;
  b_entry **link = &g_list;
  while (*link) {
    b_entry *e = *link;
    if (e->in_use) {
      link = &e->next;
      continue;
    }
    *link = e->next;
    g_held -= e->cap;
    dmalloc_free(e->addr - k_head, __FILE__, __LINE__);
    dmalloc_free(e, __FILE__, __LINE__);
  }
  return 1;
}

// ---- stored values ----

int clib_set_site_key(const char *key) {
  lib_ncpy(g_site_key, key ? key : "", 999);
  return 1;
}

char *clib_unscramble_value(const char *value, char *out) {
  const char *v = value ? value : "";
  lib_ncpy(out, v, 999);
  if (!g_site_key[0] || strncmp(v, "$e$", 3) != 0) return out;
  // The whole stored text is read: a value of 999 characters takes 1336 of base64.
  char bytes[1002];
  int n = decode_base64(v + 3, bytes, (int)sizeof bytes - 1);
  if (n <= 0) return out;  // not ours after all: show it as stored
  lib_unscramble(bytes, n, g_site_key);
  bytes[n] = 0;
  lib_ncpy(out, bytes, 999);
  return out;
}

char *clib_scramble_value(const char *value, char *out) {
  const char *v = value ? value : "";
  if (!g_site_key[0] || strncmp(v, "$e$", 3) == 0) {
    lib_ncpy(out, v, 999);
    return out;
  }
  char bytes[1000];
  lib_ncpy(bytes, v, 999);
  int n = (int)strlen(bytes) + 1;  // the terminator is scrambled too
  lib_scramble(bytes, n, g_site_key);
  memcpy(out, "$e$", 3);
  decode_base64_encode(bytes, out + 3, n + 1);
  return out;
}
