// The tracked allocator.
//
// Block layout on 64-bit: the caller's bytes start 16 bytes into the data area so they stay
// 16-byte aligned. Bytes 0..7 point back to the descriptor, 12..15 hold the front guard, and the
// rear guard sits at the first 4-byte boundary at or after the end of the requested size.
//
// Each size class is split into shards, each with its own small lock, lists and counts; a thread
// keeps to one shard, so threads do not queue behind one lock. A block stays in the shard that
// made it for life. The named mutex "dmalloc" serialises the operations that read every list.
#include "runtime/dmalloc.h"

#include <fcntl.h>
#include <malloc.h>
#include <limits.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "runtime/lib_abort.h"
#include "runtime/lib_strlist.h"
#include "runtime/mutex.h"
#include "runtime/thread.h"

namespace {

constexpr uint32_t k_guard_used = 0x11223344;
constexpr uint32_t k_guard_freed = 0x12121212;
constexpr int k_head = 16;  // bytes in front of the caller's bytes
constexpr int k_tail = 4;   // rear guard
constexpr int k_max_classes = 30;
constexpr int k_class_cap = 900000;
// Fresh data areas of classes this large are mapped pages of their own: the system heap would
// clear (and so touch) all of a record a session may fill a few fields of.
constexpr int k_map_class = 16384;
constexpr int k_shards = 16;
constexpr unsigned char k_state_used = 33;
constexpr unsigned char k_state_free = 22;

// Test-and-set lock for the short list moves; yields when the holder is slow.
struct spin_lock {
  std::atomic<int> held{0};
  void lock() {
    for (int spins = 0; held.exchange(1, std::memory_order_acquire); ++spins) {
      while (held.load(std::memory_order_relaxed)) {
        if (++spins > 64) {
          sched_yield();
          spins = 0;
        } else {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        }
      }
    }
  }
  void unlock() { held.store(0, std::memory_order_release); }
};

// Counters are changed only under the shard lock but read without it by the summary.
struct counter {
  std::atomic<int> v{0};
  int get() const { return v.load(std::memory_order_relaxed); }
  void add(int d) { v.store(v.load(std::memory_order_relaxed) + d, std::memory_order_relaxed); }
};

}  // namespace

struct dmalloc_block {
  unsigned char *data;
  dmalloc_block *next;
  dmalloc_block *prev;
  int size;          // requested by the latest allocation
  const char *file;  // of the latest allocation
  int line;
  unsigned char cls;
  unsigned char state;
  unsigned char big;
  unsigned char shard;
  unsigned char passthrough;  // data area goes back to the system heap on free
  unsigned char zeroed;       // the data area is untouched since it was made zeroed
  unsigned char mapped;       // the data area is a mapping of its own
};

struct alignas(64) dmalloc_class {
  spin_lock lock;
  dmalloc_block *used;
  dmalloc_block *freel;
  counter nused;
  counter nfree;
  int size;
  int low;  // fewest free blocks since the last trim: that many were not needed in between
};

namespace {

struct class_table {
  int count = 0;
  int limit = 0;
  dmalloc_class rec[k_max_classes][k_shards];
  class_table() {
    for (int size = 8; size <= k_class_cap && count < k_max_classes; size *= 2) {
      for (auto &s : rec[count]) s.size = size;
      limit = size;
      ++count;
    }
  }
};

class_table g_tab;
std::atomic<long long> g_big_total{0};
std::atomic<int> g_mode{
#if defined(ZN_SANITIZE) || defined(ZN_TSAN)
    DMALLOC_MODE_PASSTHROUGH
#else
    DMALLOC_MODE_TRACKED
#endif
};
std::atomic<log_hook_fn> g_log{nullptr};
std::atomic<void (*)(int)> g_crash_hook{nullptr};
std::atomic<int> g_inited{0};
std::atomic<unsigned> g_next_shard{0};
thread_local int t_shard = -1;

std::atomic<th_mutex *> g_whole{nullptr};

std::atomic<int> g_simple_blocks{0};
std::atomic<long long> g_simple_bytes{0};

int my_shard() {
  if (t_shard < 0) t_shard = (int)(g_next_shard.fetch_add(1, std::memory_order_relaxed) % k_shards);
  return t_shard;
}

// Smallest class whose block size holds size (size <= class limit).
int class_of(int size) {
  if (size <= 8) return 0;
  return 32 - __builtin_clz((unsigned)(size - 1)) - 3;
}

size_t round4(int size) { return ((size_t)size + 3) & ~(size_t)3; }

void put_back(unsigned char *data, dmalloc_block *b) { memcpy(data, &b, sizeof b); }
dmalloc_block *get_back(const unsigned char *data) {
  dmalloc_block *b;
  memcpy(&b, data, sizeof b);
  return b;
}
void put_word(unsigned char *at, uint32_t w) { memcpy(at, &w, 4); }
uint32_t get_word(const unsigned char *at) {
  uint32_t w;
  memcpy(&w, at, 4);
  return w;
}

void frame(dmalloc_block *b) {
  put_back(b->data, b);
  put_word(b->data + 8, 0);
  put_word(b->data + 12, k_guard_used);
  put_word(b->data + k_head + round4(b->size), k_guard_used);
}

void unlink_used(dmalloc_class *c, dmalloc_block *b) {
  if (b->prev)
    b->prev->next = b->next;
  else
    c->used = b->next;
  if (b->next) b->next->prev = b->prev;
  b->next = b->prev = nullptr;
}

void push(dmalloc_block **head, dmalloc_block *b) {
  b->prev = nullptr;
  b->next = *head;
  if (*head) (*head)->prev = b;
  *head = b;
}

void log_line(const char *fmt, const char *file, int line, long long n) {
  log_hook_fn log = g_log.load();
  if (log) log(fmt, file ? file : "", line, n);
}

[[noreturn]] void impossible_size(const char *what, const char *file, int line, long long n) {
  if (what[0] == 'c')
    log_line("In %s:%d, calloc(%lld) failed\n", file, line, n);
  else
    log_line("In %s:%d, malloc(%lld) failed\n", file, line, n);
  lib_abort(__FILE__, __LINE__);
}

// Whole-table operations wait 100 s, then 10 s more, then stop the process. Before
// dmalloc_init the process is single-threaded and no named lock exists yet.
void whole_lock(const char *file, int line) {
  th_mutex *m = g_whole.load();
  if (!m) return;
  if (th_mutex_get(m, 100000, file, line)) return;
  if (th_mutex_get(m, 10000, file, line)) return;
  lib_abort(file, line);
}
void whole_unlock() {
  th_mutex *m = g_whole.load();
  if (m) th_mutex_release(m);
}


dmalloc_block *new_block(size_t room, bool zero) {
  dmalloc_block *b = (dmalloc_block *)calloc(1, sizeof(dmalloc_block));
  if (!b) return nullptr;
  b->data = (unsigned char *)(zero ? calloc(1, room) : malloc(room));
  if (!b->data) {
    free(b);
    return nullptr;
  }
  b->zeroed = zero;
  return b;
}

// Data areas of the large classes are carved, on whole pages, from mappings that serve many:
// each new mapping waits on the process's one address-space lock, which a burst of sessions and
// thread starts keeps busy. Untouched pages still cost nothing.
constexpr size_t k_slab_bytes = 2u << 20;
constexpr size_t k_slab_areas = 16;
spin_lock g_slab_lock;
unsigned char *g_slab_next = nullptr;
size_t g_slab_left = 0;

void *map_area(size_t room) {
  static const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  size_t span = (room + page - 1) & ~(page - 1);
  g_slab_lock.lock();
  if (g_slab_left >= span) {
    void *area = g_slab_next;
    g_slab_next += span;
    g_slab_left -= span;
    g_slab_lock.unlock();
    return area;
  }
  g_slab_lock.unlock();
  size_t size = std::max(k_slab_bytes, span * k_slab_areas);
  void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return map;
  // A huge page would make the first byte written of one record cost two megabytes.
  madvise(map, size, MADV_NOHUGEPAGE);
  g_slab_lock.lock();
  // Of two threads that mapped at once, the rest of the larger stays in use.
  if (size - span > g_slab_left) {
    g_slab_next = (unsigned char *)map + span;
    g_slab_left = size - span;
  }
  g_slab_lock.unlock();
  return map;
}

// A zeroed data area for a class block: whole pages of its own for the large classes, so that
// only the pages a caller writes are ever touched. Class blocks live as long as the process.
dmalloc_block *new_class_block(size_t room, int class_size) {
  if (class_size < k_map_class) return new_block(room, true);
  dmalloc_block *b = (dmalloc_block *)calloc(1, sizeof(dmalloc_block));
  if (!b) return nullptr;
  void *data = map_area(room);
  if (data == MAP_FAILED) {
    free(b);
    return nullptr;
  }
  b->data = (unsigned char *)data;
  b->zeroed = 1;
  b->mapped = 1;
  return b;
}

void *alloc_big(int size, const char *file, int line, bool passthrough) {
  dmalloc_block *b = new_block(k_head + round4(size) + k_tail, !passthrough);
  if (!b) return nullptr;
  b->size = size;
  b->file = file;
  b->line = line;
  b->state = k_state_used;
  b->big = 1;
  b->passthrough = passthrough;
  g_big_total.fetch_add(size, std::memory_order_relaxed);
  frame(b);
  return b->data + k_head;
}

void *alloc_pass(int size, const char *file, int line) {
  if (size > g_tab.limit) return alloc_big(size, file, line, true);
  int k = class_of(size);
  int s = my_shard();
  dmalloc_block *b = new_block(k_head + round4(size) + k_tail, false);
  if (!b) return nullptr;
  b->size = size;
  b->file = file;
  b->line = line;
  b->cls = (unsigned char)k;
  b->shard = (unsigned char)s;
  b->state = k_state_used;
  b->passthrough = 1;
  frame(b);
  dmalloc_class *c = &g_tab.rec[k][s];
  c->lock.lock();
  push(&c->used, b);
  c->nused.add(1);
  c->lock.unlock();
  return b->data + k_head;
}

// *zeroed (may be NULL) tells whether the caller's bytes are known to be zero already. A paged
// request takes a block of the smallest mapped class at least: its bytes start on a page of
// their own, so a record under a page, guards included, costs that one page.
void *alloc_block(int size, const char *file, int line, bool *zeroed = nullptr, bool paged = false) {
  if (zeroed) *zeroed = false;
  if (size < 0) impossible_size("malloc", file, line, size);
  if (g_mode.load(std::memory_order_relaxed) == DMALLOC_MODE_PASSTHROUGH)
    return alloc_pass(size, file, line);
  if (size > g_tab.limit) {
    if (zeroed) *zeroed = true;
    return alloc_big(size, file, line, false);
  }
  int k = class_of(paged ? std::max(size, k_map_class) : size);
  int s = my_shard();
  dmalloc_class *c = &g_tab.rec[k][s];
  c->lock.lock();
  dmalloc_block *b = c->freel;
  if (b) {
    if (b->state != k_state_free) {
      c->lock.unlock();
      lib_abort(__FILE__, __LINE__);
    }
    c->freel = b->next;
    if (c->freel) c->freel->prev = nullptr;
    c->nfree.add(-1);
    if (c->nfree.get() < c->low) c->low = c->nfree.get();
  } else {
    c->lock.unlock();
    b = new_class_block(k_head + (size_t)c->size + k_tail, c->size);
    if (!b) return nullptr;
    b->cls = (unsigned char)k;
    b->shard = (unsigned char)s;
    c->lock.lock();
  }
  b->state = k_state_used;
  b->size = size;
  b->file = file;
  b->line = line;
  if (zeroed) *zeroed = b->zeroed;
  b->zeroed = 0;
  push(&c->used, b);
  c->nused.add(1);
  c->lock.unlock();
  frame(b);
  return b->data + k_head;
}

// Verifies the frame of a caller's block and returns its descriptor; any damage stops the process.
// The front guard is read before the back pointer is followed, so a stray pointer or a block
// already given back stops here rather than faulting on a wild descriptor.
dmalloc_block *check_block(const void *block) {
  const unsigned char *p = (const unsigned char *)block;
  const unsigned char *data = p - k_head;
  if (get_word(data + 12) != k_guard_used) lib_abort(__FILE__, __LINE__);
  dmalloc_block *b = get_back(data);
  if (!b || b->data != data) lib_abort(__FILE__, __LINE__);
  if (b->size < 0 || get_word(p + round4(b->size)) != k_guard_used) lib_abort(__FILE__, __LINE__);
  return b;
}

int release_block(void *block) {
  dmalloc_block *b = check_block(block);
  put_word(b->data + 12, k_guard_freed);
  if (b->big) {
    g_big_total.fetch_sub(b->size, std::memory_order_relaxed);
    free(b->data);
    free(b);
    return 1;
  }
  if (b->state != k_state_used) lib_abort(__FILE__, __LINE__);
  dmalloc_class *c = &g_tab.rec[b->cls][b->shard];
  bool keep = !b->passthrough;
  if (keep) b->state = k_state_free;
  c->lock.lock();
  if (!b->prev && c->used != b) {
    c->lock.unlock();
    lib_abort(__FILE__, __LINE__);
  }
  unlink_used(c, b);
  c->nused.add(-1);
  if (keep) {
    push(&c->freel, b);
    c->nfree.add(1);
  }
  c->lock.unlock();
  if (!keep) {
    if (b->mapped) munmap(b->data, k_head + (size_t)c->size + k_tail);
    else free(b->data);
    free(b);
  }
  return 1;
}

}  // namespace

void dmalloc_init(log_hook_fn log) {
  if (g_inited.exchange(1)) return;
  g_log.store(log);
  // The system heap makes up to eight arenas a core, and a thread keeps to the one it met first:
  // a thousand session threads spread what a busy hour frees over all of them, in part-used pages
  // no trim can give back. The blocks that come and go fast are this allocator's, so one arena a
  // core is enough.
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  mallopt(M_ARENA_MAX, (int)std::clamp(cores, 2L, 64L));
  g_whole.store(th_mutex_new("dmalloc", __FILE__, __LINE__));
}

void dmalloc_set_log(log_hook_fn log) { g_log.store(log); }
void dmalloc_set_crash_hook(void (*hook)(int sig)) { g_crash_hook.store(hook); }

void *dmalloc_malloc(int size, const char *file, int line) { return alloc_block(size, file, line); }
void *dmalloc_malloc2(int size, const char *file, int line) { return dmalloc_malloc(size, file, line); }

namespace {
// Zeroes a reused block's bytes. The whole pages inside a block that is a mapping of its own
// are dropped instead of written when it is at least drop_from pages: they read back as zero and
// cost nothing until written, so a session record reused by the next session holds only the
// pages that session fills. A drop costs a TLB flush on every CPU the process runs on, far more
// than clearing a page or two: blocks made for every article clear in place.
void clear_area(void *p, size_t n, size_t drop_from) {
  static const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
  uintptr_t lo = (uintptr_t)p, hi = lo + n;
  uintptr_t in_lo = (lo + page - 1) & ~(page - 1), in_hi = hi & ~(page - 1);
  if (n < drop_from * page || !get_back((unsigned char *)p - k_head)->mapped ||
      madvise((void *)in_lo, in_hi - in_lo, MADV_DONTNEED) != 0) {
    memset(p, 0, n);
    return;
  }
  memset(p, 0, in_lo - lo);
  memset((void *)in_hi, 0, hi - in_hi);
}
}  // namespace

namespace {
void *calloc_dropping(int count, int size, const char *file, int line, size_t drop_from, bool paged) {
  long long total = (long long)count * (long long)size;
  if (count < 0 || size < 0 || total > INT_MAX) impossible_size("calloc", file, line, total);
  bool zeroed = false;
  void *p = alloc_block((int)total, file, line, &zeroed, paged);
  if (!p) impossible_size("calloc", file, line, total);
  // A fresh zeroed area is left untouched: big tables then cost only the pages that get used.
  if (!zeroed) clear_area(p, (size_t)total, drop_from);
  return p;
}
}  // namespace

void *dmalloc_calloc(int count, int size, const char *file, int line) {
  return calloc_dropping(count, size, file, line, 4, false);
}

void *dmalloc_calloc_sparse(int count, int size, const char *file, int line) {
  return calloc_dropping(count, size, file, line, 2, true);
}

// A busy hour leaves every free list as long as its peak. Each pass gives back the blocks a list
// did not dip into since the previous pass, oldest first: a heap block goes back to the system
// heap, a mapped one keeps its place at the list's end with its pages dropped (they read back as
// zero, so its next calloc clears nothing). Then the system heap returns its free pages.
long long dmalloc_trim(void) {
  static const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  long long given = 0;
  // The mapped blocks taken off each list, to be put back at its end once their pages are gone.
  struct kept_list {
    dmalloc_block *head = nullptr, *end = nullptr;
    int n = 0;
  };
  std::vector<kept_list> kept((size_t)g_tab.count * k_shards);
  struct area {
    unsigned char *data;
    size_t span;  // its whole pages
    dmalloc_block *b;
    bool operator<(const area &o) const { return data < o.data; }
  };
  std::vector<area> drop;
  for (int k = 0; k < g_tab.count; ++k) {
    const size_t span = (k_head + (size_t)g_tab.rec[k][0].size + k_tail + page - 1) & ~(page - 1);
    for (int sh = 0; sh < k_shards; ++sh) {
      dmalloc_class &c = g_tab.rec[k][sh];
      c.lock.lock();
      int nfree = c.nfree.get(), n = std::min(c.low, nfree);
      dmalloc_block *cut = nullptr;
      if (n > 0) {
        dmalloc_block **at = &c.freel;  // newest first: the oldest n are the list's end
        for (int i = 0; i < nfree - n; i++) at = &(*at)->next;
        cut = *at;
        *at = nullptr;
        cut->prev = nullptr;
        c.nfree.add(-n);
      }
      c.low = c.nfree.get();
      c.lock.unlock();
      // The system calls are made outside the list locks; the blocks are on no list meanwhile.
      kept_list &kl = kept[(size_t)k * k_shards + (size_t)sh];
      while (cut) {
        dmalloc_block *b = cut;
        cut = b->next;
        if (!b->mapped) {
          given += c.size;
          free(b->data);
          free(b);
          continue;
        }
        if (!b->zeroed) {
          drop.push_back({b->data, span, b});
          b->zeroed = 1;
        }
        b->next = nullptr;
        b->prev = kl.end;
        (kl.end ? kl.end->next : kl.head) = b;
        kl.end = b;
        kl.n++;
      }
    }
  }
  // Blocks carved one after another from a mapping go in one call, whatever their list: each
  // call stops every CPU the process runs on for a TLB flush, and a peak leaves a thousand
  // session records spread over all the shards. Blocks whose call failed are cleared on reuse.
  std::sort(drop.begin(), drop.end());
  for (size_t i = 0, j; i < drop.size(); i = j) {
    unsigned char *end = drop[i].data + drop[i].span;
    for (j = i + 1; j < drop.size() && drop[j].data == end; j++) end += drop[j].span;
    if (madvise(drop[i].data, (size_t)(end - drop[i].data), MADV_DONTNEED) == 0) given += end - drop[i].data;
    else
      for (size_t x = i; x < j; x++) drop[x].b->zeroed = 0;
  }
  for (int k = 0; k < g_tab.count; ++k) {
    for (int sh = 0; sh < k_shards; ++sh) {
      kept_list &kl = kept[(size_t)k * k_shards + (size_t)sh];
      if (!kl.head) continue;
      dmalloc_class &c = g_tab.rec[k][sh];
      c.lock.lock();
      dmalloc_block *last = nullptr;
      for (dmalloc_block *b = c.freel; b; b = b->next) last = b;
      kl.head->prev = last;
      (last ? last->next : c.freel) = kl.head;
      c.nfree.add(kl.n);
      c.low += kl.n;
      c.lock.unlock();
    }
  }
  malloc_trim(0);
  return given;
}

void *dmalloc_realloc(void *block, int size, const char *file, int line) {
  if (!block) return dmalloc_malloc(size, file, line);
  if (size < 0) impossible_size("malloc", file, line, size);
  dmalloc_block *old = check_block(block);
  void *p = alloc_block(size, file, line);
  if (!p) return nullptr;
  memcpy(p, block, (size_t)(size < old->size ? size : old->size));
  release_block(block);
  return p;
}

char *dmalloc_strdup(const char *text, const char *file, int line) {
  if (!text) return nullptr;
  size_t n = strlen(text);
  if (n >= INT_MAX) impossible_size("malloc", file, line, (long long)n + 1);
  char *p = (char *)alloc_block((int)n + 1, file, line);
  if (p) memcpy(p, text, n + 1);
  return p;
}

int dmalloc_free(void *block, const char *file, int line) {
  (void)file;
  (void)line;
  if (!block) return 0;
  return release_block(block);
}

int dmalloc_check(const void *block, const char *file, int line) {
  (void)file;
  (void)line;
  if (block) check_block(block);
  return 1;
}

int dmalloc_set_mode(int mode) {
  if (mode != DMALLOC_MODE_TRACKED && mode != DMALLOC_MODE_PASSTHROUGH) return 0;
  g_mode.store(mode);
  return 1;
}

int dmalloc_get_mode(void) { return g_mode.load(); }

void dmalloc_lock(void) { whole_lock(__FILE__, __LINE__); }
void dmalloc_unlock(void) { whole_unlock(); }

char *dmalloc_summary(char *buf) {
  long long nused = 0, used = 0, all = 0;
  for (int k = 0; k < g_tab.count; ++k) {
    for (auto &c : g_tab.rec[k]) {
      int u = c.nused.get(), f = c.nfree.get();
      nused += u;
      used += (long long)u * c.size;
      all += (long long)(u + f) * c.size;
    }
  }
  sprintf(buf, "Memory Blocks (%lld) %lldmb/%lldmb  simple %d %lldk", nused, used / 1048576,
          all / 1048576, g_simple_blocks.load(), g_simple_bytes.load() / 1000);
  return buf;
}

int dmalloc_block_report(FILE *out) {
  mutex_guard whole(whole_lock, whole_unlock);
  long long used_bytes = 0, all_bytes = 0;
  for (int k = 0; k < g_tab.count; ++k) {
    int nused = 0, nfree = 0, len_used = 0, len_free = 0;
    for (auto &c : g_tab.rec[k]) {
      c.lock.lock();
      nused += c.nused.get();
      nfree += c.nfree.get();
      for (dmalloc_block *b = c.used; b; b = b->next) ++len_used;
      for (dmalloc_block *b = c.freel; b; b = b->next) ++len_free;
      c.lock.unlock();
    }
    int size = g_tab.rec[k][0].size;
    fprintf(out, "Block[%d] size=%d, nused=%d nfree=%d %lldk\n", k, size, nused, nfree,
            (long long)(nused + nfree) * size / 1024);
    if (len_used != nused) fprintf(out, "Block mismatch1 %d %d\n", len_used, nused);
    if (len_free != nfree) fprintf(out, "Block mismatch2 %d %d\n", len_free, nfree);
    used_bytes += (long long)nused * size;
    all_bytes += (long long)(nused + nfree) * size;
  }
  fprintf(out, "Total memory usage %lldmb of %lldmb, bigtotal %lldmb\n", used_bytes / 1048576,
          all_bytes / 1048576, g_big_total.load() / 1048576);
  return 1;
}

int dmalloc_check_duplicate(dmalloc_class *cls, dmalloc_block *block) {
  if (!cls || !block) return 1;
  bool twice = false;
  cls->lock.lock();
  int n = 0;
  for (dmalloc_block *b = cls->used; b && n < 10001; b = b->next, ++n)
    if (b != block && b->data == block->data) twice = true;
  n = 0;
  for (dmalloc_block *b = cls->freel; b && n < 10001; b = b->next, ++n)
    if (b != block && b->data == block->data) twice = true;
  cls->lock.unlock();
  if (twice) lib_abort(__FILE__, __LINE__);
  return 1;
}

int dmalloc_dump(void) { return dmalloc_dump_to("dump.log"); }

namespace {

enum { k_dump_lines = 10000 };

struct line_counts {
  long long used_bytes[k_dump_lines];
  long long used_blocks[k_dump_lines];
  long long free_bytes[k_dump_lines];
  long long free_blocks[k_dump_lines];
};

int dump_slot(int line) {
  int slot = line % k_dump_lines;
  return slot < 0 ? slot + k_dump_lines : slot;
}

const char *file_text(const dmalloc_block *b) { return b->file ? b->file : ""; }

// Source file names of every block, used lists first, then free lists; new names go to the front.
// The names are gathered under each shard lock and added to the list outside it, because adding
// allocates.
void collect_names(strlist **names) {
  std::unordered_set<const char *> known;
  std::vector<const char *> seen;
  for (int pass = 0; pass < 2; ++pass) {
    for (int k = 0; k < g_tab.count; ++k) {
      for (auto &c : g_tab.rec[k]) {
        seen.clear();
        c.lock.lock();
        for (dmalloc_block *b = pass == 0 ? c.used : c.freel; b; b = b->next) {
          const char *f = file_text(b);
          if (known.insert(f).second) seen.push_back(f);
        }
        c.lock.unlock();
        for (const char *f : seen)
          if (!strlist_has(*names, f)) strlist_add(names, f, __FILE__, __LINE__, 0);
      }
    }
  }
}

void count_file(const char *name, line_counts *lc) {
  memset(lc, 0, sizeof *lc);
  for (int k = 0; k < g_tab.count; ++k) {
    for (auto &c : g_tab.rec[k]) {
      c.lock.lock();
      for (dmalloc_block *b = c.used; b; b = b->next) {
        if (strcmp(file_text(b), name) != 0) continue;
        int slot = dump_slot(b->line);
        lc->used_blocks[slot]++;
        lc->used_bytes[slot] += b->size;
      }
      for (dmalloc_block *b = c.freel; b; b = b->next) {
        if (strcmp(file_text(b), name) != 0) continue;
        int slot = dump_slot(b->line);
        lc->free_blocks[slot]++;
        lc->free_bytes[slot] += b->size;
      }
      c.lock.unlock();
    }
  }
}

}  // namespace

int dmalloc_dump_to(const char *path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  FILE *f = fdopen(fd, "w");
  if (!f) {
    close(fd);
    return 0;
  }
  line_counts *lc = (line_counts *)malloc(sizeof(line_counts));
  if (!lc) {
    fclose(f);
    return 0;
  }
  strlist *names = nullptr;
  {
    mutex_guard whole(whole_lock, whole_unlock);
    collect_names(&names);
  }
  {
    mutex_guard whole(whole_lock, whole_unlock);
    for (strlist *n = names; n; n = n->next) {
      count_file(n->text, lc);
      for (int slot = 0; slot < k_dump_lines; ++slot) {
        if (!lc->used_blocks[slot] && !lc->free_blocks[slot]) continue;
        fprintf(f, "%8lld %8lld=u %8lld=n %8lld=f %8lld=nf %s:%d\n",
                lc->used_bytes[slot] + lc->free_bytes[slot], lc->used_bytes[slot], lc->used_blocks[slot],
                lc->free_bytes[slot], lc->free_blocks[slot], n->text, slot);
      }
    }
  }
  strlist_free(&names);
  free(lc);
  fclose(f);
  return 1;
}

void dmalloc_note(const char *file, int line) {
  (void)file;
  (void)line;
}
int dmalloc_verify(void) { return 1; }
void dmalloc_mark(void) {}
int dmalloc_set_debug(int flag) {
  (void)flag;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// The simple allocator: a header in front of a system-heap block. On 64-bit the header is 16
// bytes so the caller's bytes keep the heap's alignment; the check word and the size sit directly
// before them.

namespace {

constexpr uint32_t k_simple_word = 0x12345678;
constexpr int k_simple_head = 16;

[[noreturn]] void simple_fault(const char *op, uint32_t word, int size) {
  log_hook_fn log = g_log.load();
  if (log) log("Crashing because malloc fault (%s) %x %d \n", op, word, size);
  void (*hook)(int) = g_crash_hook.load();
  if (hook) hook(74);
  lib_abort(__FILE__, __LINE__);
}

unsigned char *simple_head(void *block) { return (unsigned char *)block - k_simple_head; }

void *simple_frame(unsigned char *raw, int size) {
  if (!raw) return nullptr;
  put_word(raw + 8, k_simple_word);
  memcpy(raw + 12, &size, 4);
  return raw + k_simple_head;
}

void simple_read(void *block, uint32_t *word, int *size) {
  unsigned char *h = simple_head(block);
  *word = get_word(h + 8);
  memcpy(size, h + 12, 4);
}

// The calloc variants of the side allocators refuse impossible sizes as the tracked one does.
int checked_product(int count, int size, const char *file, int line) {
  long long total = (long long)count * (long long)size;
  if (count < 0 || size < 0 || total > INT_MAX - 64) impossible_size("calloc", file, line, total);
  return (int)total;
}

}  // namespace

void *simple_malloc(int size) {
  if (size < 0 || size > INT_MAX - 64) impossible_size("malloc", __FILE__, __LINE__, size);
  void *p = simple_frame((unsigned char *)malloc((size_t)size + k_simple_head), size);
  if (p) {
    g_simple_blocks.fetch_add(1);
    g_simple_bytes.fetch_add(size);
  }
  return p;
}

void *simple_calloc(int count, int size) {
  int total = checked_product(count, size, __FILE__, __LINE__);
  void *p = simple_malloc(total);
  if (p) memset(p, 0, (size_t)total);
  return p;
}

char *simple_strdup(const char *text) {
  if (!text) return nullptr;
  size_t n = strlen(text);
  char *p = (char *)simple_malloc((int)n + 1);
  if (p) memcpy(p, text, n + 1);
  return p;
}

void simple_free(void *block, const char *file, int line) {
  if (!block) return;
  uint32_t word;
  int size;
  simple_read(block, &word, &size);
  if (word != k_simple_word) {
    log_hook_fn log = g_log.load();
    if (log) log("Bad simple free %s:%d\n", file ? file : "", line);
    simple_fault("simple_free", word, size);
  }
  g_simple_blocks.fetch_sub(1);
  g_simple_bytes.fetch_sub(size);
  put_word(simple_head(block) + 8, 0);  // a second free of the block is then a fault
  free(simple_head(block));
}

void *simple_realloc(void *block, int size) {
  if (!block) return simple_malloc(size);
  if (size < 0 || size > INT_MAX - 64) impossible_size("malloc", __FILE__, __LINE__, size);
  uint32_t word;
  int old;
  simple_read(block, &word, &old);
  if (word != k_simple_word) simple_fault("simple_realloc", word, old);
  unsigned char *raw = (unsigned char *)realloc(simple_head(block), (size_t)size + k_simple_head);
  if (!raw) return nullptr;
  g_simple_bytes.fetch_add((long long)size - old);
  return simple_frame(raw, size);
}

// ---------------------------------------------------------------------------------------------
// The plain counted allocator.

namespace {
std::atomic<int> g_plain_blocks{0};
}

void *plain_malloc(int size) {
  if (size < 0) impossible_size("malloc", __FILE__, __LINE__, size);
  void *p = malloc((size_t)size);
  if (p) g_plain_blocks.fetch_add(1);
  return p;
}

void *plain_calloc(int count, int size) {
  int total = checked_product(count, size, __FILE__, __LINE__);
  void *p = calloc(1, (size_t)total);
  if (p) g_plain_blocks.fetch_add(1);
  return p;
}

char *plain_strdup(const char *text) {
  if (!text) return nullptr;
  char *p = strdup(text);
  if (p) g_plain_blocks.fetch_add(1);
  return p;
}

void *plain_realloc(void *block, int size) {
  if (size < 0) impossible_size("malloc", __FILE__, __LINE__, size);
  void *p = realloc(block, (size_t)size);
  if (p && !block) g_plain_blocks.fetch_add(1);
  return p;
}

void plain_free(void *block) {
  if (!block) return;
  g_plain_blocks.fetch_sub(1);
  free(block);
}

// ---------------------------------------------------------------------------------------------
// The checking pool allocator. Free memory holds the byte 0x07, handed-out memory starts as 0x02;
// a free block whose pattern changed was written after its free. One mutex guards the pool.

namespace {

constexpr int k_low_max_classes = 26;
constexpr int k_low_chunk_blocks = 500;
constexpr int k_low_chunk_bytes = 100000;
constexpr uint32_t k_low_free_word = 0x07070707;

struct low_chunk {
  int block_size;
  int nfree;
  int nblocks;
  int next_index;
  const char *owner_file[k_low_chunk_blocks];
  int owner_line[k_low_chunk_blocks];
  unsigned char in_use[k_low_chunk_blocks];
  unsigned char *data;
  low_chunk *next;
};

struct low_class {
  int size;
  low_chunk *chunks;
  low_chunk *last;  // served the latest request
};

std::mutex g_low_mu;
low_class g_low[k_low_max_classes];
int g_low_count = 0;
long long g_low_total = 0;
int g_low_hit_class = 0;  // where the latest free found its block
low_chunk *g_low_hit_chunk = nullptr;
std::unordered_set<void *> g_low_heap;  // blocks too big for any class, from the system heap
std::atomic<void (*)(int)> g_low_abort_hook{nullptr};

void low_report(const char *name, int line, const char *owner, int owner_line, int offset, uint32_t value) {
  char text[600];
  snprintf(text, sizeof text, "low_malloc abort: %s:%d  %s:%d offset %d value %x\n", name ? name : "", line,
           owner ? owner : "", owner_line, offset, value);
  fputs(text, stdout);
  fflush(stdout);
  startstop_log("%s", text);
  void (*hook)(int) = g_low_abort_hook.load();
  if (hook)
    hook(45);
  else
    lib_abort(__FILE__, __LINE__);
}

// Reports every word of a free block that lost the free pattern.
void low_verify(low_chunk *c, int index, const char *name, int line) {
  const unsigned char *p = c->data + (size_t)index * c->block_size;
  for (int w = 0; w < c->block_size / 4; ++w) {
    uint32_t v = get_word(p + (size_t)w * 4);
    if (v != k_low_free_word) low_report(name, line, c->owner_file[index], c->owner_line[index], w, v);
  }
}

low_chunk *low_new_chunk(low_class *cls) {
  low_chunk *c = (low_chunk *)calloc(1, sizeof(low_chunk));
  if (!c) return nullptr;
  int bs = cls->size;
  int n = (long long)k_low_chunk_blocks * bs <= k_low_chunk_bytes ? k_low_chunk_blocks : k_low_chunk_bytes / bs;
  if (n < 1) n = 1;
  c->data = (unsigned char *)malloc((size_t)n * bs);
  if (!c->data) {
    free(c);
    return nullptr;
  }
  memset(c->data, 0x07, (size_t)n * bs);
  c->block_size = bs;
  c->nblocks = n;
  c->nfree = n;
  c->next = cls->chunks;
  cls->chunks = c;
  g_low_total += (long long)n * bs;
  return c;
}

int low_take(low_chunk *c) {
  for (int pass = 0; pass < 2; ++pass) {
    int from = pass == 0 ? c->next_index : 0;
    int to = pass == 0 ? c->nblocks : c->next_index;
    for (int i = from; i < to; ++i) {
      if (!c->in_use[i]) {
        c->next_index = i + 1 < c->nblocks ? i + 1 : 0;
        return i;
      }
    }
  }
  return -1;
}

bool low_find(const void *block, int *cls_out, low_chunk **chunk_out) {
  const unsigned char *p = (const unsigned char *)block;
  auto holds = [p](low_chunk *c) { return p >= c->data && p < c->data + (size_t)c->nblocks * c->block_size; };
  if (g_low_hit_chunk && holds(g_low_hit_chunk)) {
    *cls_out = g_low_hit_class;
    *chunk_out = g_low_hit_chunk;
    return true;
  }
  for (int k = 0; k < g_low_count; ++k) {
    int at = (g_low_hit_class + k) % g_low_count;
    for (low_chunk *c = g_low[at].chunks; c; c = c->next) {
      if (holds(c)) {
        g_low_hit_class = *cls_out = at;
        g_low_hit_chunk = *chunk_out = c;
        return true;
      }
    }
  }
  return false;
}

void *low_alloc_locked(int size, const char *file, int line) {
  int k = 0;
  while (k < g_low_count && g_low[k].size < size) ++k;
  if (k == g_low_count) {
    void *p = malloc((size_t)size);
    if (p && g_low_count) g_low_heap.insert(p);
    return p;
  }
  low_class *cls = &g_low[k];
  low_chunk *start = cls->last && cls->last->nfree > 0 ? cls->last : cls->chunks;
  low_chunk *c = start;
  int index = -1;
  for (; c; c = c->next) {
    if (c->nfree > 0 && (index = low_take(c)) >= 0) break;
  }
  if (index < 0) {
    c = low_new_chunk(cls);
    if (!c) return nullptr;
    index = low_take(c);
  }
  cls->last = c;
  c->owner_file[index] = file;
  c->owner_line[index] = line;
  c->in_use[index] = 1;
  c->nfree--;
  low_verify(c, index, file, line);
  unsigned char *p = c->data + (size_t)index * c->block_size;
  memset(p, 0x02, (size_t)c->block_size);
  return p;
}

void low_release_locked(low_chunk *c, int index, const char *file, int line) {
  if (!c->in_use[index]) {
    low_report("not_used", line, c->owner_file[index], c->owner_line[index], 0, 0);
    return;
  }
  (void)file;
  c->in_use[index] = 0;
  c->nfree++;
  memset(c->data + (size_t)index * c->block_size, 0x07, (size_t)c->block_size);
}

}  // namespace

int low_init(void) {
  std::lock_guard<std::mutex> hold(g_low_mu);
  if (g_low_count) return 1;
  for (long long size = 8; size < 500000000 && g_low_count < k_low_max_classes; size *= 2)
    g_low[g_low_count++].size = (int)size;
  return 1;
}

void *low_malloc(int size, const char *file, int line) {
  if (size < 0) impossible_size("malloc", file, line, size);
  std::lock_guard<std::mutex> hold(g_low_mu);
  if (!g_low_count) return malloc((size_t)size);
  return low_alloc_locked(size, file, line);
}

void *low_calloc(int count, int size, const char *file, int line) {
  int total = checked_product(count, size, file, line);
  void *p = low_malloc(total, file, line);
  if (p) memset(p, 0, (size_t)total);
  return p;
}

char *low_strdup(const char *text, const char *file, int line) {
  if (!text) return nullptr;
  size_t n = strlen(text);
  char *p = (char *)low_malloc((int)n + 1, file, line);
  if (p) memcpy(p, text, n + 1);
  return p;
}

void low_free(void *block, const char *file, int line) {
  if (!block) return;
  std::unique_lock<std::mutex> hold(g_low_mu);
  if (!g_low_count || g_low_heap.erase(block)) {
    free(block);
    return;
  }
  int k;
  low_chunk *c;
  if (!low_find(block, &k, &c)) {
    hold.unlock();
    low_report("LOW_FREE_NOT_FOUND", line, "", 0, 0, 0);
    return;
  }
  int index = (int)(((unsigned char *)block - c->data) / c->block_size);
  low_release_locked(c, index, file, line);
}

void *low_realloc(void *block, int size, const char *file, int line) {
  if (!block) return low_malloc(size, file, line);
  if (size < 0) impossible_size("malloc", file, line, size);
  std::unique_lock<std::mutex> hold(g_low_mu);
  if (!g_low_count || g_low_heap.count(block)) {
    bool listed = g_low_heap.erase(block) > 0;
    void *p = realloc(block, (size_t)size);
    if (listed) g_low_heap.insert(p ? p : block);
    return p;
  }
  int k;
  low_chunk *c;
  if (!low_find(block, &k, &c)) {
    hold.unlock();
    low_report("LOW_realloc_NOT_FOUND", line, "", 0, 0, 0);
    return nullptr;
  }
  if (c->block_size >= size) return block;
  int index = (int)(((unsigned char *)block - c->data) / c->block_size);
  void *p = low_alloc_locked(size, file, line);
  if (!p) return nullptr;
  memcpy(p, block, (size_t)c->block_size);
  low_release_locked(c, index, file, line);
  return p;
}

int low_check_all(const char *name) {
  std::lock_guard<std::mutex> hold(g_low_mu);
  for (int k = 0; k < g_low_count; ++k)
    for (low_chunk *c = g_low[k].chunks; c; c = c->next)
      for (int i = 0; i < c->nblocks; ++i)
        if (!c->in_use[i]) low_verify(c, i, name, 0);
  return 1;
}

long long low_total(void) {
  std::lock_guard<std::mutex> hold(g_low_mu);
  return g_low_total;
}

void low_set_abort_hook(void (*hook)(int code)) { g_low_abort_hook.store(hook); }
