// The power-of-two buffer pool and the scrambling of stored values.
#include "common/clib.h"

#include <stdint.h>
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
constexpr int k_max_bits = 30;
constexpr int k_max_cap = 1 << k_max_bits;
constexpr int k_classes = k_max_bits + 1;  // capacities 1 << 0 to 1 << 30

struct b_entry {
  char *addr;
  int cap;
  int in_use;
  b_entry *next_free;  // within the free list of its capacity
};

// Every block the pool made, found by address: open addressing with linear probing, at most
// half full. The address sits in the slot so a probe touches no entry but the one it finds; a
// pointer is never read before it is found here.
struct b_slot {
  const char *addr;
  b_entry *e;
};
b_slot *g_slots = nullptr;
unsigned g_slot_bits = 0;
int g_entries = 0;

// Free blocks by capacity class; bit k of g_free_mask is set when class k has a free block.
b_entry *g_free[k_classes];
unsigned g_free_mask = 0;

int g_in_use = 0;
int g_held = 0;

char g_site_key[1000];


int capacity_for(int n) {
  if (n > k_max_cap) lib_abort(__FILE__, __LINE__);
  int cap = 1;
  while (cap < n) cap <<= 1;
  return cap;
}

int class_of(int cap) { return __builtin_ctz((unsigned)cap); }

size_t slot_of(const void *addr, unsigned bits) {
  // Blocks sit 16 bytes apart at least: the low bits carry nothing.
  uint64_t x = (uint64_t)(uintptr_t)addr >> 4;
  return (size_t)((x * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

b_entry *find_locked(const void *addr) {
  if (!g_slots) return nullptr;
  size_t mask = ((size_t)1 << g_slot_bits) - 1;
  for (size_t i = slot_of(addr, g_slot_bits);; i = (i + 1) & mask) {
    if (!g_slots[i].e) return nullptr;
    if (g_slots[i].addr == addr) return g_slots[i].e;
  }
}

void place(b_slot *slots, unsigned bits, b_entry *e) {
  size_t mask = ((size_t)1 << bits) - 1;
  size_t i = slot_of(e->addr, bits);
  while (slots[i].e) i = (i + 1) & mask;
  slots[i].addr = e->addr;
  slots[i].e = e;
}

// A new table of 1 << bits slots holding the entries of the old one that keep(e) accepts; the
// others are handed to drop(e).
template <class Keep, class Drop>
void rebuild_locked(unsigned bits, Keep keep, Drop drop) {
  b_slot *slots = (b_slot *)dmalloc_calloc(1 << bits, (int)sizeof(b_slot), __FILE__, __LINE__);
  int kept = 0;
  if (g_slots) {
    size_t count = (size_t)1 << g_slot_bits;
    for (size_t i = 0; i < count; i++) {
      b_entry *e = g_slots[i].e;
      if (!e) continue;
      if (keep(e)) {
        place(slots, bits, e);
        kept++;
      } else {
        drop(e);
      }
    }
    dmalloc_free(g_slots, __FILE__, __LINE__);
  }
  g_slots = slots;
  g_slot_bits = bits;
  g_entries = kept;
}

void insert_locked(b_entry *e) {
  if (!g_slots || (size_t)(g_entries + 1) * 2 > ((size_t)1 << g_slot_bits)) {
    rebuild_locked(
        g_slots ? g_slot_bits + 1 : 6, [](b_entry *) { return true; }, [](b_entry *) {});
  }
  place(g_slots, g_slot_bits, e);
  g_entries++;
  g_held += e->cap;
}

void push_free_locked(b_entry *e) {
  int k = class_of(e->cap);
  e->next_free = g_free[k];
  g_free[k] = e;
  g_free_mask |= 1u << k;
}

// The largest free block of capacity n at least, taken off its free list; null when none fits.
b_entry *take_largest_locked(int n) {
  if (n > k_max_cap) return nullptr;
  int need = n <= 1 ? 0 : 32 - __builtin_clz((unsigned)(n - 1));
  unsigned fits = g_free_mask & ~((1u << need) - 1);
  if (!fits) return nullptr;
  int k = 31 - __builtin_clz(fits);
  b_entry *e = g_free[k];
  g_free[k] = e->next_free;
  if (!g_free[k]) g_free_mask &= ~(1u << k);
  e->next_free = nullptr;
  return e;
}

void mark_in_use_locked(b_entry *e) {
  e->in_use = 1;
  g_in_use += e->cap;
}

// The entry of a block the pool holds in use; null for anything else (a pointer the pool never
// handed out, or one already given back).
b_entry *in_use_entry_locked(const void *block) {
  b_entry *e = find_locked(block);
  return e && e->in_use ? e : nullptr;
}

// Marks the block's entry free; false when the pool does not hold it in use.
bool release_locked(void *block) {
  b_entry *e = in_use_entry_locked(block);
  if (!e) return false;  // a second free could hand one block to two owners
  e->in_use = 0;
  g_in_use -= e->cap;
  push_free_locked(e);
  return true;
}

// A block with its record, not yet known to the pool: made without the lock, as zeroing a large
// block takes a while.
b_entry *make_block(int n, const char *file, int line) {
  int cap = capacity_for(n);
  char *base = (char *)dmalloc_calloc(1, cap + k_head, file, line);
  memcpy(base, &cap, sizeof cap);
  b_entry *e = (b_entry *)dmalloc_calloc(1, (int)sizeof(b_entry), file, line);
  e->addr = base + k_head;
  e->cap = cap;
  return e;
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
  char *result = nullptr;  // a free block taken here
  int old_cap = 0;
  {
    mutex_guard hold(MUTEX_CLIB);
    if (block) {
      b_entry *old = in_use_entry_locked(block);
      if (old && old->cap >= n) return block;
      failed = !old;
      if (old) old_cap = old->cap;
    }
    if (!failed) {
      // The largest free block that fits, not the smallest.
      b_entry *got = take_largest_locked(n);
      if (got) {
        mark_in_use_locked(got);
        result = got->addr;
      }
    }
  }
  if (failed) free_failed(block);
  // The old block stays in use until it is copied, and a block taken or made here is seen by no
  // one else, so neither the making nor the copy needs the lock.
  b_entry *made = result ? nullptr : make_block(n, file, line);
  if (made) result = made->addr;
  if (block) memcpy(result, block, (size_t)old_cap);
  if (!made && !block) return result;
  {
    mutex_guard hold(MUTEX_CLIB);
    if (made) {
      insert_locked(made);
      mark_in_use_locked(made);
    }
    if (block) failed = !release_locked(block);
  }
  if (failed) free_failed(block);
  return result;
}

int b_free(void *block) {
  if (!block) return 0;
  bool ok;
  {
    mutex_guard hold(MUTEX_CLIB);
    ok = release_locked(block);
  }
  if (!ok) free_failed(block);
  return 1;
}

int b_stats(int *in_use, int *held) {
  mutex_guard hold(MUTEX_CLIB);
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
  mutex_guard hold(MUTEX_CLIB);
  if (!g_slots) return 1;
  unsigned bits = g_slot_bits;
  rebuild_locked(
      bits, [](b_entry *e) { return e->in_use != 0; },
      [](b_entry *e) {
        g_held -= e->cap;
        dmalloc_free(e->addr - k_head, __FILE__, __LINE__);
        dmalloc_free(e, __FILE__, __LINE__);
      });
  for (b_entry *&head : g_free) head = nullptr;
  g_free_mask = 0;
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
