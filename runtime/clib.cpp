// The power-of-two buffer pool and the scrambling of stored values.
#include "runtime/clib.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "runtime/decode.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_text.h"
#include "runtime/lib_url.h"
#include "runtime/mutex.h"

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

// The pool is split into shards, each with its own lock, block table and free lists, and each
// thread takes its blocks from one shard, so threads do not wait on one another. A block belongs
// to the shard that made it for life; a free looks in the caller's shard first and then in the
// others, since a block is found by its address alone.
constexpr int k_shards = 16;
struct alignas(64) b_shard {
  std::mutex lock;
  b_slot *slots = nullptr;
  unsigned slot_bits = 0;
  int entries = 0;
  // Free blocks by capacity class; bit k of free_mask is set when class k has a free block.
  b_entry *free[k_classes] = {};
  unsigned free_mask = 0;
  int in_use = 0;
  int held = 0;
};
b_shard g_shard[k_shards];
std::atomic<unsigned> g_next_shard{0};
thread_local int t_shard = -1;

b_shard &my_shard() {
  if (t_shard < 0) t_shard = (int)(g_next_shard.fetch_add(1, std::memory_order_relaxed) % k_shards);
  return g_shard[t_shard];
}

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

b_entry *find_locked(b_shard &sh, const void *addr) {
  if (!sh.slots) return nullptr;
  size_t mask = ((size_t)1 << sh.slot_bits) - 1;
  for (size_t i = slot_of(addr, sh.slot_bits);; i = (i + 1) & mask) {
    if (!sh.slots[i].e) return nullptr;
    if (sh.slots[i].addr == addr) return sh.slots[i].e;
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
void rebuild_locked(b_shard &sh, unsigned bits, Keep keep, Drop drop) {
  b_slot *slots = (b_slot *)dmalloc_calloc(1 << bits, (int)sizeof(b_slot), __FILE__, __LINE__);
  int kept = 0;
  if (sh.slots) {
    size_t count = (size_t)1 << sh.slot_bits;
    for (size_t i = 0; i < count; i++) {
      b_entry *e = sh.slots[i].e;
      if (!e) continue;
      if (keep(e)) {
        place(slots, bits, e);
        kept++;
      } else {
        drop(e);
      }
    }
    dmalloc_free(sh.slots, __FILE__, __LINE__);
  }
  sh.slots = slots;
  sh.slot_bits = bits;
  sh.entries = kept;
}

void insert_locked(b_shard &sh, b_entry *e) {
  if (!sh.slots || (size_t)(sh.entries + 1) * 2 > ((size_t)1 << sh.slot_bits)) {
    rebuild_locked(
        sh, sh.slots ? sh.slot_bits + 1 : 6, [](b_entry *) { return true; }, [](b_entry *) {});
  }
  place(sh.slots, sh.slot_bits, e);
  sh.entries++;
  sh.held += e->cap;
}

void push_free_locked(b_shard &sh, b_entry *e) {
  int k = class_of(e->cap);
  e->next_free = sh.free[k];
  sh.free[k] = e;
  sh.free_mask |= 1u << k;
}

// The largest free block of capacity n at least, taken off its free list; null when none fits.
b_entry *take_largest_locked(b_shard &sh, int n) {
  if (n > k_max_cap) return nullptr;
  int need = n <= 1 ? 0 : 32 - __builtin_clz((unsigned)(n - 1));
  unsigned fits = sh.free_mask & ~((1u << need) - 1);
  if (!fits) return nullptr;
  int k = 31 - __builtin_clz(fits);
  b_entry *e = sh.free[k];
  sh.free[k] = e->next_free;
  if (!sh.free[k]) sh.free_mask &= ~(1u << k);
  e->next_free = nullptr;
  return e;
}

void mark_in_use_locked(b_shard &sh, b_entry *e) {
  e->in_use = 1;
  sh.in_use += e->cap;
}

// The entry of a block the shard holds in use; null for anything else (a pointer the pool never
// handed out, one of another shard, or one already given back).
b_entry *in_use_entry_locked(b_shard &sh, const void *block) {
  b_entry *e = find_locked(sh, block);
  return e && e->in_use ? e : nullptr;
}

// Calls fn(shard, entry) under the lock of the shard holding block in use, the caller's shard
// first; false when no shard holds it in use.
template <class Fn>
bool with_owner(const void *block, Fn fn) {
  b_shard &mine = my_shard();
  for (int i = -1; i < k_shards; i++) {
    b_shard &sh = i < 0 ? mine : g_shard[i];
    if (i >= 0 && &sh == &mine) continue;
    std::lock_guard<std::mutex> hold(sh.lock);
    b_entry *e = in_use_entry_locked(sh, block);
    if (e) {
      fn(sh, e);
      return true;
    }
  }
  return false;
}

// Marks the block's entry free in its shard; false when the pool does not hold it in use (a
// second free could hand one block to two owners).
bool release(void *block) {
  return with_owner(block, [](b_shard &sh, b_entry *e) {
    e->in_use = 0;
    sh.in_use -= e->cap;
    push_free_locked(sh, e);
  });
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
  int old_cap = 0;
  if (block) {
    bool big_enough = false;
    if (!with_owner(block, [&](b_shard &, b_entry *e) {
          old_cap = e->cap;
          big_enough = e->cap >= n;
        }))
      free_failed(block);
    if (big_enough) return block;
  }
  b_shard &sh = my_shard();
  char *result = nullptr;  // a free block taken here
  {
    std::lock_guard<std::mutex> hold(sh.lock);
    // The largest free block that fits, not the smallest.
    b_entry *got = take_largest_locked(sh, n);
    if (got) {
      mark_in_use_locked(sh, got);
      result = got->addr;
    }
  }
  // Free blocks of other shards serve before a new block is made, so memory a thread gave back
  // serves every thread; a shard busy at the moment is passed over rather than waited for.
  for (int i = 1; i < k_shards && !result; i++) {
    b_shard &other = g_shard[(t_shard + i) % k_shards];
    std::unique_lock<std::mutex> hold(other.lock, std::try_to_lock);
    if (!hold.owns_lock()) continue;
    b_entry *got = take_largest_locked(other, n);
    if (got) {
      mark_in_use_locked(other, got);
      result = got->addr;
    }
  }
  // The old block stays in use until it is copied, and a block taken or made here is seen by no
  // one else, so neither the making nor the copy needs the lock.
  b_entry *made = result ? nullptr : make_block(n, file, line);
  if (made) {
    result = made->addr;
    std::lock_guard<std::mutex> hold(sh.lock);
    insert_locked(sh, made);
    mark_in_use_locked(sh, made);
  }
  if (block) {
    memcpy(result, block, (size_t)old_cap);
    if (!release(block)) free_failed(block);
  }
  return result;
}

int b_free(void *block) {
  if (!block) return 0;
  if (!release(block)) free_failed(block);
  return 1;
}

int b_stats(int *in_use, int *held) {
  mutex_guard hold(MUTEX_CLIB);  // whole-pool operations also hold the pool's lock kind
  int used = 0, kept = 0;
  for (b_shard &sh : g_shard) {
    std::lock_guard<std::mutex> shard_hold(sh.lock);
    used += sh.in_use;
    kept += sh.held;
  }
  if (in_use) *in_use = used;
  if (held) *held = kept;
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
  mutex_guard hold(MUTEX_CLIB);  // whole-pool operations also hold the pool's lock kind
  for (b_shard &sh : g_shard) {
    std::lock_guard<std::mutex> shard_hold(sh.lock);
    if (!sh.slots) continue;
    rebuild_locked(
        sh, sh.slot_bits, [](b_entry *e) { return e->in_use != 0; },
        [&sh](b_entry *e) {
          sh.held -= e->cap;
          dmalloc_free(e->addr - k_head, __FILE__, __LINE__);
          dmalloc_free(e, __FILE__, __LINE__);
        });
    for (b_entry *&head : sh.free) head = nullptr;
    sh.free_mask = 0;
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
