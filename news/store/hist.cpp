// The message-id history: mid_hash, the ring file hist.idx, its index in memory (chains of nodes
// carved from slabs of 1000), the trim of the tenth about to be overwritten, and the
// reservations of ids in transfer.
//
// Lock kind 75 (HISTORY) serialises every change. Lookups walk the chains under a reader latch
// instead, so duplicate tests from many threads run side by side; a writer takes the latch
// exclusively only for the moment it changes a chain or a node.
//
// An add decides its node and its hist.idx place under lock 75 and writes its hist.dat line and
// its record after letting the lock go, so intake threads do not queue behind each other's
// disk writes. Until its record is written the node carries no location (k_no_record): the id
// already counts as known, and no lookup reads a place that does not hold it yet.
#include "news/store/hist.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "news/news.h"
#include "news/settings/nini.h"
#include "news/shutdown.h"
#include "news/store/long.h"
#include "platform/linux_mem.h"
#include "runtime/coding.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_file.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"

namespace {

enum { HASH_COPY = 987, LOAD_BATCH = 1000, RECENT_RECORDS = 4096, LATCH_SHARDS = 16, UNNUMBERED_SCAN = 262144 };
// How far outside the times of the records around it a lost record's time may lie.
enum { RUN_SLACK = 300 };
// A node whose hist.idx record could not be written: the id is known, its location is not.
constexpr int32_t k_no_record = -2;
// A node an intake's duplicate test holds in memory only: the id is known, its record is written
// with its window's flush (or when its article is refused).
constexpr int32_t k_claim = -3;
// A node a batch holds for its link's next claims: on no chain, holding no id (w1 k_spare_w1).
constexpr int32_t k_spare = -4;
constexpr uint32_t k_spare_w1 = ~0u;

// 20 bytes: nodes link by number (0: none), node n being slab (n - 1) / 1000, place (n - 1) % 1000.
struct HistNode {
  uint32_t next;
  uint32_t w1;  // 0: free
  uint32_t w2;
  int32_t offset;  // -1: free
  uint32_t key;    // the id's own key; 0: not known (a record written before hist.key was kept)
};

struct HistSlab {
  HistNode nodes[HIST_SLAB_NODES];
  int scan;
  int free_count;
  int number;  // its place in g_slabs
  int pooled;  // carved from a huge-page region (else from the heap)
};

int g_R;
int g_C;
long long g_write_off;
long long g_trim_start, g_trim_end;
int g_nostore;
std::atomic<int> g_calls;
int g_idx_fd = -1;
// hist.key: 8 bytes per hist.idx record at the same place, the id's key and a tag of the record
// it belongs to. The two history words are linear over the id's bytes, so ids of one common
// shape share both; the key tells them apart. A place whose tag does not match its record has
// no key, and its record stands for every id with its words, as before.
int g_key_fd = -1;
// How long a write or read of hist.idx waits for lock 92 before it fails: without the lock the
// handle may be reopened under it, or a trim may give the place to a newer record meanwhile.
std::atomic<int> g_fidx_wait_s{10};
// The end of the last whole record hist.idx has held: a file found shorter was cut.
std::atomic<long long> g_idx_end;

// Two words a chain: its head, then a filter of the words its nodes hold (one bit of 32 for
// each). A new id, as most offers are, usually finds its bit clear and touches no node: a full
// chain's walk is a cache miss a node. Bits are set before a node is published and recomputed
// when nodes leave, so a clear bit always means the words are not on the chain.
uint32_t *g_chains;
int g_chains_count;  // the words g_chains was made with
std::vector<HistSlab *> g_slabs;  // oldest first; the walks go newest first
HistSlab *g_current;
long long g_free_total;
// Moves on when the slabs are freed: nodes a batch held before are not its own any more.
std::atomic<unsigned> g_slab_gen;

std::atomic<uint64_t> g_reserve[HIST_RESERVE_SLOTS];

// The newest records at load, by which hist.dat finds the lines written after hist.at.
struct recent_key {
  uint32_t w1, w2;
  int32_t time;
  bool operator==(const recent_key &o) const { return w1 == o.w1 && w2 == o.w2 && time == o.time; }
};
struct recent_hash {
  size_t operator()(const recent_key &k) const { return k.w1 * 31u + k.w2 * 7u + (uint32_t)k.time; }
};
std::unordered_set<recent_key, recent_hash> g_recent;

// Duplicate tests a record without a key answered: its id may be another one of its words.
std::atomic<long long> g_keyless_refusals;

struct alignas(64) latch_shard {
  std::shared_mutex m;
};
latch_shard g_latch[LATCH_SHARDS];

// Handed out in turn: thread ids are aligned addresses and would share a few shards.
std::atomic<unsigned> g_next_shard;
int my_shard() {
  thread_local int shard = (int)(g_next_shard++ % LATCH_SHARDS);
  return shard;
}

struct read_latch {
  int s = my_shard();
  read_latch() { g_latch[s].m.lock_shared(); }
  ~read_latch() { g_latch[s].m.unlock_shared(); }
};

struct write_latch {
  write_latch() {
    for (latch_shard &l : g_latch) l.m.lock();
  }
  ~write_latch() {
    for (latch_shard &l : g_latch) l.m.unlock();
  }
};

void rec_to_bytes(const HistRec &r, unsigned char *b) {
  coding_put32(b, r.w1);
  coding_put32(b + 4, r.w2);
  coding_put32(b + 8, r.time);
  coding_put32(b + 12, r.gid);
  coding_put32(b + 16, r.number);
}
HistRec rec_from_bytes(const unsigned char *b) {
  return HistRec{(int32_t)coding_get32(b), (int32_t)coding_get32(b + 4), (int32_t)coding_get32(b + 8),
                 (int32_t)coding_get32(b + 12), (int32_t)coding_get32(b + 16)};
}

// One of the history's binary files open in *fd, under lock 92 or single-threaded.
int file_open(const char *name, int *fd) {
  if (*fd >= 0) return 1;
  char path[HIST_TEXT_SIZE];
  hist_path(name, path);
  *fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (*fd < 0) {
    emsg("Cannot open (%s) %s\n", path, strerror(errno));
    return 0;
  }
  dfopen_raw(*fd, DFOPEN_RAW_OPEN, __FILE__, __LINE__);
  return 1;
}

void file_close(int *fd) {
  if (*fd < 0) return;
  dfopen_raw(*fd, DFOPEN_RAW_CLOSE, __FILE__, __LINE__);
  close(*fd);
  *fd = -1;
}

int idx_open() { return file_open("hist.idx", &g_idx_fd); }

// Lock 92, or 0 when it did not come within its wait: the caller then fails as on a write fault.
int fidx_take(const char *file, int line) {
  if (mutex_get_wait(MUTEX_FIDX, g_fidx_wait_s.load(std::memory_order_relaxed), file, line)) return 1;
  emsg("hist: hist.idx lock not had within %d s (%s:%d), nothing written or read\n", g_fidx_wait_s.load(), file, line);
  return 0;
}

void idx_close() {
  file_close(&g_key_fd);
  file_close(&g_idx_fd);
}

// 0 when hist.key cannot be opened: records then go without keys.
int key_open() { return file_open("hist.key", &g_key_fd); }

uint64_t mix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  return x ^ (x >> 33);
}

// Binds a hist.key entry to the record it was written with.
uint32_t key_tag(uint32_t w1, uint32_t w2, int32_t time) {
  return (uint32_t)mix64(((uint64_t)w1 << 32 | w2) ^ mix64((uint64_t)(uint32_t)time + 0x9E3779B97F4A7C15ull));
}

enum { KEY_SIZE = 8 };

long long key_place(long long idx_offset) { return idx_offset / HIST_REC_SIZE * KEY_SIZE; }

void key_to_bytes(const HistRec &r, uint32_t key, unsigned char *b) {
  coding_put32(b, key);
  coding_put32(b + 4, key_tag((uint32_t)r.w1, (uint32_t)r.w2, r.time));
}

// The key a hist.key entry gives the record r, 0 when it belongs to another record.
uint32_t key_from_bytes(const HistRec &r, const unsigned char *b) {
  uint32_t key = coding_get32(b);
  return coding_get32(b + 4) == key_tag((uint32_t)r.w1, (uint32_t)r.w2, r.time) ? key : 0;
}

// Under lock 92: the keys of count records written from idx_offset on. The key goes before its
// record, so no record is ever found with the key of another id; a key that cannot be written
// only leaves its record without one.
void key_write(long long idx_offset, const unsigned char *keys, size_t count) {
  if (!key_open()) return;
  size_t len = count * KEY_SIZE;
  if (pwrite(g_key_fd, keys, len, key_place(idx_offset)) != (ssize_t)len)
    emsg("hist: cannot write hist.key, %s\n", strerror(errno));
}

// ---- Huge-page regions ----

// Every duplicate test reads a random chain head and then random nodes: in small pages nearly
// each of them missed the TLB as well as the cache. The heads and the slabs live in 2 MB
// regions that huge pages back: the heads at once (a store of any size touches them all), a
// slab region once it has filled (the newest is filled in order, and in small pages costs only
// what it holds).
constexpr size_t k_region = LINUX_MEM_HUGE_BYTES;

// The chain heads: from a region, or the heap when no map could be had.
bool g_chains_mapped;

uint32_t *chains_new(int count) {
  size_t size = sizeof(uint32_t) * (size_t)count;
  if (void *m = linux_mem_region_map(size)) {
    linux_mem_region_huge(m, size);
    g_chains_mapped = true;
    return (uint32_t *)m;
  }
  g_chains_mapped = false;
  return (uint32_t *)dmalloc_calloc(count, (int)sizeof(uint32_t), __FILE__, __LINE__);
}

void chains_free(uint32_t *chains, int count) {
  if (!chains) return;
  if (g_chains_mapped) linux_mem_region_unmap(chains, sizeof(uint32_t) * (size_t)count);
  else DFREE(chains);
}

// Slabs are carved from regions and given back only all at once (hist_free), with the regions.
constexpr int k_slabs_per_region = (int)(k_region / sizeof(HistSlab));
std::vector<char *> g_slab_regions;
int g_region_used = k_slabs_per_region;  // slabs taken from the newest region

HistSlab *slab_room() {
  if (g_region_used >= k_slabs_per_region) {
    char *r = (char *)linux_mem_region_map(k_region);
    if (!r) return nullptr;
    // The region before has filled.
    if (!g_slab_regions.empty()) linux_mem_region_huge(g_slab_regions.back(), k_region);
    g_slab_regions.push_back(r);
    g_region_used = 0;
  }
  return (HistSlab *)(g_slab_regions.back() + sizeof(HistSlab) * (size_t)g_region_used++);
}

// Every slab gone: the regions go with them.
void slabs_free_all() {
  for (HistSlab *s : g_slabs)
    if (!s->pooled) DFREE(s);
  g_slabs.clear();
  g_slabs.shrink_to_fit();
  for (char *r : g_slab_regions) linux_mem_region_unmap(r, k_region);
  g_slab_regions.clear();
  g_region_used = k_slabs_per_region;
}

// ---- Nodes ----

HistNode *node_at(uint32_t ref) {
  return ref ? &g_slabs[(ref - 1) / HIST_SLAB_NODES]->nodes[(ref - 1) % HIST_SLAB_NODES] : nullptr;
}

// The chain of an id. Word 1 alone spreads ids that differ in a few bytes (sequence numbers)
// over few chains; word 2 covers the whole text.
uint32_t chain_of(uint32_t w1, uint32_t w2) { return (w1 ^ (w2 * 0x9E3779B1u)) % (uint32_t)g_C; }

uint32_t *head_of(uint32_t chain) { return &g_chains[2 * (size_t)chain]; }
uint32_t *filter_of(uint32_t chain) { return &g_chains[2 * (size_t)chain + 1]; }

// The words' bit in their chain's filter: other bits of the words than those choosing the chain.
uint32_t filter_bit(uint32_t w1, uint32_t w2) { return 1u << (mix64((uint64_t)w1 << 32 | w2) >> 59); }

// Lock 75 held and no lookup walking (the write latch, or a start): the filter of the nodes
// left on the chain.
void filter_redo(uint32_t chain) {
  uint32_t bits = 0;
  for (uint32_t ref = *head_of(chain); ref; ref = node_at(ref)->next) {
    const HistNode *n = node_at(ref);
    bits |= filter_bit(n->w1, n->w2);
  }
  __atomic_store_n(filter_of(chain), bits, __ATOMIC_RELAXED);
}

HistSlab *new_slab() {
  HistSlab *s = slab_room();
  int pooled = s != nullptr;
  if (!s) s = (HistSlab *)DMALLOC(sizeof(HistSlab));
  s->pooled = pooled;
  for (HistNode &n : s->nodes) n = HistNode{0, 0, 0, -1, 0};
  s->scan = 0;
  s->free_count = HIST_SLAB_NODES;
  s->number = (int)g_slabs.size();
  g_slabs.push_back(s);
  g_free_total += HIST_SLAB_NODES;
  return s;
}

// Lock 75 held: a new slab to take nodes from. Lookups index the slab table under the read
// latch, so only a table that must move waits for them; the new slab's place is read by none
// until a chain names one of its nodes.
HistSlab *slab_add() {
  if (g_slabs.size() < g_slabs.capacity()) return new_slab();
  write_latch wl;
  g_slabs.reserve(std::max<size_t>(64, g_slabs.capacity() * 2));
  return new_slab();
}

uint32_t take_from(HistSlab *s) {
  for (int pass = 0; pass < 2; pass++) {
    int from = pass == 0 ? s->scan : 0;
    int to = pass == 0 ? HIST_SLAB_NODES : s->scan;
    for (int i = from; i < to; i++) {
      if (s->nodes[i].w1 == 0) {
        s->free_count--;
        g_free_total--;
        s->scan = i + 1;
        return (uint32_t)(s->number * HIST_SLAB_NODES + i + 1);
      }
    }
  }
  return 0;
}

uint32_t hist_malloc() {
  if (g_free_total <= 0) g_current = new_slab();
  if (g_current) {
    if (uint32_t n = take_from(g_current)) return n;
  }
  for (auto it = g_slabs.rbegin(); it != g_slabs.rend(); ++it) {
    HistSlab *s = *it;
    if (s->free_count <= 0) continue;
    g_current = s;
    uint32_t n = take_from(s);
    if (n) return n;
    emsg("fatal hist_malloc failed in hist_malloc_from %p\n", (void *)s);
    news_abort("hist_malloc_failed3");
  }
  emsg("fatal can't happen\n");
  news_abort("hist_malloc_failed2");
}

// A node's location is set by an add after its record is written, under lock 75 but without
// the latch: lookups read it with an atomic load.
int32_t node_offset(const HistNode *n) { return __atomic_load_n(&n->offset, __ATOMIC_ACQUIRE); }

// A node stands for the id of key when it has its words and its key or none (key 0: any id of the words).
bool node_is(const HistNode *n, uint32_t w1, uint32_t w2, uint32_t key) {
  return n->w1 == w1 && n->w2 == w2 && (key == 0 || n->key == 0 || n->key == key);
}

// The first node for the id from ref on, stopping at end; 0 when none.
uint32_t chain_find_from(uint32_t ref, uint32_t end, uint32_t w1, uint32_t w2, uint32_t key) {
  for (; ref != end; ref = node_at(ref)->next)
    if (node_is(node_at(ref), w1, w2, key)) return ref;
  return 0;
}

// Puts the whole node ref, on no chain yet, at its chain's head; with test, only when the chain
// holds no node for its id (key) and 0 when it does. Lock 75 or the read latch held: nodes only
// join chains meanwhile, as claims from other links do without the lock. They join by an
// exchange of the head, so of two threads pushing one id, the later one finds the other's node
// among those that joined since its walk. A lookup that loads the head sees either the chain
// before or the node with its fields.
int chain_push(uint32_t ref, bool test) {
  HistNode *n = node_at(ref);
  uint32_t w1 = n->w1, w2 = n->w2, key = n->key;
  uint32_t chain = chain_of(w1, w2);
  uint32_t *head = head_of(chain), *filter = filter_of(chain), bit = filter_bit(w1, w2);
  uint32_t seen = __atomic_load_n(head, __ATOMIC_ACQUIRE);
  // The filter after the head: every node the head leads to set its bit before it joined.
  if (test && (__atomic_load_n(filter, __ATOMIC_ACQUIRE) & bit) && chain_find_from(seen, 0, w1, w2, key)) return 0;
  __atomic_fetch_or(filter, bit, __ATOMIC_RELEASE);
  for (;;) {
    n->next = seen;
    uint32_t now = seen;
    if (__atomic_compare_exchange_n(head, &now, ref, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return 1;
    // The bit stays: a bit set without a node only costs a walk.
    if (test && chain_find_from(now, seen, w1, w2, key)) return 0;
    seen = now;
  }
}

// Lock 75 held (and the write latch when a slab may have to be made). The node's number.
uint32_t node_insert_latched(uint32_t w1, uint32_t w2, int32_t offset, uint32_t key) {
  uint32_t ref = hist_malloc();
  HistNode *n = node_at(ref);
  n->w1 = w1;
  n->w2 = w2;
  n->offset = offset;
  n->key = key;
  chain_push(ref, false);
  return ref;
}

// Lock 75 held: a free node, on no chain.
uint32_t node_take() {
  if (g_free_total <= 0) g_current = slab_add();
  return hist_malloc();
}

// Lock 75 held: the node ref, on no chain, is free again.
void node_free_unlinked(uint32_t ref) {
  *node_at(ref) = HistNode{0, 0, 0, -1, 0};
  g_slabs[(ref - 1) / HIST_SLAB_NODES]->free_count++;
  g_free_total++;
}

// Lock 75 held. Adding a node to a chain's head needs no latch: lookups walk the chains beside
// it (taking all latch shards was most of the history lock's hold time, and every claim held
// it).
uint32_t node_insert(uint32_t w1, uint32_t w2, int32_t offset, uint32_t key) {
  if (g_free_total <= 0) g_current = slab_add();
  return node_insert_latched(w1, w2, offset, key);
}

// Lock 75 held: a node for the id with the location offset, unless the id is known (0).
uint32_t node_insert_new(uint32_t w1, uint32_t w2, int32_t offset, uint32_t key) {
  uint32_t ref = node_take();
  *node_at(ref) = HistNode{0, w1, w2, offset, key};
  if (chain_push(ref, true)) return ref;
  node_free_unlinked(ref);
  return 0;
}

// Lock 75 held: takes node ref, inserted for the words w1 and w2, off its chain and frees it.
// An add whose record did not go in must not leave its id known, nor its node behind: no trim
// frees a node without a place in the ring.
void node_release(uint32_t ref, uint32_t w1, uint32_t w2) {
  write_latch wl;
  uint32_t chain = chain_of(w1, w2);
  for (uint32_t *pp = head_of(chain); *pp; pp = &node_at(*pp)->next) {
    if (*pp != ref) continue;
    HistNode *n = node_at(ref);
    *pp = n->next;
    *n = HistNode{0, 0, 0, -1, 0};
    filter_redo(chain);
    HistSlab *s = g_slabs[(ref - 1) / HIST_SLAB_NODES];
    s->free_count++;
    g_free_total++;
    return;
  }
}

// A place taken for a record not written yet. Its writer may wait (for the index file's lock, or
// for the CPU) while other links turn the whole ring over: the trim going over the place then
// marks it lapped, and the writer takes a new place instead of writing over the newer record
// that the place is about to hold, or holds already.
struct idx_place {
  int32_t off = -1;
  int lapped = 0;  // set under lock 75, read without it
  const void *owner = nullptr;
  int slot = -1;  // its place in g_unwritten, -1: not watched
};
std::vector<idx_place *> g_unwritten;  // lock 75
// Lock 75: the owner taking places now. Its own places are not marked: a window larger than what
// a trim leaves of the ring would never find room.
const void *g_placing;
std::atomic<void (*)(void *)> g_flush_pause;
std::atomic<void *> g_flush_pause_user;

bool place_lapped(const idx_place *p) { return __atomic_load_n(&p->lapped, __ATOMIC_ACQUIRE) != 0; }

// Lock 75 held: the places still unwritten between start and end are lapped.
void places_lap(long long start, long long end) {
  for (idx_place *p : g_unwritten)
    if (p->owner != g_placing && p->off >= start && p->off <= end) __atomic_store_n(&p->lapped, 1, __ATOMIC_RELEASE);
}

// Lock 75 held: the records of hist.idx from start to end (both included, none past the file's
// end) are marked erased, with time 0, as their nodes are gone. A start then loads what the run
// had in memory, and the first of them after the newest records shows it where writing went on.
void trim_erase(long long start, long long end) {
  if (!fidx_take(__FILE__, __LINE__)) return;
  if (idx_open()) {
    long long size = lib_fd_size(g_idx_fd, __FILE__, __LINE__);
    end = std::min(end, size - HIST_REC_SIZE);
    unsigned char one[HIST_REC_SIZE];
    rec_to_bytes(HistRec{-1, -1, 0, 0, 0}, one);
    std::vector<unsigned char> b((size_t)LOAD_BATCH * HIST_REC_SIZE);
    for (size_t i = 0; i < b.size(); i += HIST_REC_SIZE) memcpy(&b[i], one, HIST_REC_SIZE);
    for (long long at = start; at <= end;) {
      size_t n = (size_t)std::min<long long>((long long)b.size(), end + HIST_REC_SIZE - at);
      if (pwrite(g_idx_fd, b.data(), n, at) != (ssize_t)n) {
        emsg("hist: cannot mark trimmed records of hist.idx, %s\n", strerror(errno));
        break;
      }
      at += (long long)n;
    }
  }
  MUTEX_FREE(MUTEX_FIDX);
}

// Lock 75 held.
void trim_check() {
  if (g_write_off < g_trim_end) return;
  // Windows lie on whole tenths counted from the ring's start, also for a start that resumes
  // inside one: it frees what the run before it had freed, not a tenth more.
  long long tenth = (long long)(g_R / 10) * HIST_REC_SIZE;
  g_trim_start = g_write_off;
  g_trim_end = (g_write_off / tenth + 1) * tenth;
  // Routine: the memory index drops what the ring is about to overwrite.
  imsg("hist: trimming 10%% of memory index %lld-%lld fidx_at=%lld maxhist=%d\n", g_trim_start, g_trim_end,
       g_write_off, g_R);
  // Before the erase, which takes the file's lock: a writer holding it sees the mark once it is done.
  places_lap(g_trim_start, g_trim_end);
  long long freed = 0, visited = 0, rest = 0;
  {
    write_latch wl;
    for (HistSlab *s : g_slabs) {
      for (HistNode &n : s->nodes) {
        visited++;
        if (n.w1 != 0 && n.offset >= g_trim_start && n.offset <= g_trim_end) {
          n.w1 = n.w2 = 0;
          n.offset = -1;
          s->free_count++;
          g_free_total++;
          freed++;
        }
      }
    }
    imsg("hist: freed %lld entries total is now %lld\n", freed, visited);
    rest = freed;
    // Only this pass leaves nodes with offset -1 on the chains: with none freed there is nothing
    // to unlink, and walking every chain of a large index is a fifth of a start.
    if (g_chains && freed > 0) {
      for (int c = 0; c < g_C; c++) {
        uint32_t bits = 0;
        for (uint32_t *pp = head_of((uint32_t)c); *pp;) {
          HistNode *n = node_at(*pp);
          if (n->offset == -1) {
            *pp = n->next;
            rest--;
          } else {
            bits |= filter_bit(n->w1, n->w2);
            pp = &n->next;
          }
        }
        __atomic_store_n(filter_of((uint32_t)c), bits, __ATOMIC_RELAXED);
      }
    }
  }
  imsg("hist: unlinked them, %lld entries missed\n", rest);
  if (rest != 0) news_signal(NEWS_SIGNAL_INTERNAL);
  trim_erase(g_trim_start, g_trim_end);
}

void cycle_mark() {
  unlink("hist_cycle.dat");
  int fd = open("hist_cycle.dat", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

// Lock 75 held: the place of the next hist.idx record, moving the write offset past it.
int32_t idx_reserve() {
  long long off = g_write_off;
  g_write_off += HIST_REC_SIZE;
  if (g_write_off > (long long)g_R * HIST_REC_SIZE) {
    imsg("hist: Rotating hist.idx at %d records, %lld bytes\n", g_R, g_write_off);
    g_write_off = 0;
    g_trim_start = g_trim_end = 0;
    cycle_mark();
  }
  trim_check();
  return (int32_t)off;
}

// Lock 75 held: a new place for p, owned by owner, watched by the trims until place_done(p).
void place_take(idx_place *p, const void *owner) {
  g_placing = owner;
  p->off = idx_reserve();
  g_placing = nullptr;
  __atomic_store_n(&p->lapped, 0, __ATOMIC_RELAXED);
  p->owner = owner;
  if (p->slot < 0) {
    p->slot = (int)g_unwritten.size();
    g_unwritten.push_back(p);
  }
}

// Lock 75 held: p is not watched any more.
void place_done(idx_place *p) {
  if (p->slot < 0) return;
  idx_place *last = g_unwritten.back();
  g_unwritten[(size_t)p->slot] = last;
  last->slot = p->slot;
  g_unwritten.pop_back();
  p->slot = -1;
  p->owner = nullptr;
}

// Writes a record at its reserved place, with its key unless key is 0, without lock 75. 1 when
// written, or when the place taken as watch was lapped (nothing written: it is another record's).
int idx_write(int32_t off, const HistRec &r, uint32_t key, const idx_place *watch = nullptr) {
  if (!fidx_take(__FILE__, __LINE__)) return 0;
  if (!idx_open()) {
    MUTEX_FREE(MUTEX_FIDX);
    return 0;
  }
  if (watch && place_lapped(watch)) {
    MUTEX_FREE(MUTEX_FIDX);
    return 1;
  }
  if (key) {
    unsigned char k[KEY_SIZE];
    key_to_bytes(r, key, k);
    key_write(off, k, 1);
  }
  unsigned char b[HIST_REC_SIZE];
  rec_to_bytes(r, b);
  int ok = pwrite(g_idx_fd, b, sizeof b, off) == (ssize_t)sizeof b;
  if (!ok) emsg("Unable to append to history index, %s\n", strerror(errno));
  for (long long end = g_idx_end.load(); ok && off + HIST_REC_SIZE > end;)
    g_idx_end.compare_exchange_weak(end, off + HIST_REC_SIZE);
  MUTEX_FREE(MUTEX_FIDX);
  return ok;
}

int lookup_disk(int32_t offset, HistRec *r) {
  if (!fidx_take(__FILE__, __LINE__)) return 0;
  if (!idx_open()) {
    emsg("hist_lookup_disk: open failed %s\n", strerror(errno));
    MUTEX_FREE(MUTEX_FIDX);
    return 0;
  }
  unsigned char b[HIST_REC_SIZE];
  ssize_t n = pread(g_idx_fd, b, sizeof b, offset);
  MUTEX_FREE(MUTEX_FIDX);
  if (n != (ssize_t)sizeof b) {
    emsg("hist_lookup_disk: seek failed %d %s\n", offset, n < 0 ? strerror(errno) : "short read");
    return 0;
  }
  *r = rec_from_bytes(b);
  return 1;
}

int erase_disk(int32_t offset) {
  if (!fidx_take(__FILE__, __LINE__)) return 0;
  int ok = 0;
  unsigned char b[HIST_REC_SIZE];
  if (!idx_open()) {
    emsg("hist_lookup_disk: open failed %s\n", strerror(errno));
  } else if (pread(g_idx_fd, b, sizeof b, offset) != (ssize_t)sizeof b) {
    emsg("hist_lookup_disk: seek failed %d %s\n", offset, strerror(errno));
  } else {
    HistRec r = rec_from_bytes(b);
    r.w1 = r.w2 = -1;
    r.gid = r.number = 0;
    rec_to_bytes(r, b);
    ok = pwrite(g_idx_fd, b, sizeof b, offset) == (ssize_t)sizeof b;
  }
  MUTEX_FREE(MUTEX_FIDX);
  return ok;
}

// The first node after skip for the id, NULL when none; under the latch or lock 75.
HistNode *chain_find(uint32_t w1, uint32_t w2, uint32_t key, const HistNode *skip) {
  if (!g_chains) return nullptr;
  uint32_t chain = chain_of(w1, w2);
  if (!(__atomic_load_n(filter_of(chain), __ATOMIC_ACQUIRE) & filter_bit(w1, w2))) return nullptr;
  uint32_t head = __atomic_load_n(head_of(chain), __ATOMIC_ACQUIRE);
  HistNode *n = node_at(head);
  if (skip) {
    for (HistNode *p = n; p; p = node_at(p->next)) {
      if (p == skip) {
        n = node_at(p->next);
        break;
      }
      if (!p->next) n = nullptr;
    }
  }
  for (; n; n = node_at(n->next))
    if (node_is(n, w1, w2, key)) return n;
  return nullptr;
}

// Said at the 1st, 10th, 100th ... time of a start: the start said how many such records there are.
void keyless_refused() {
  long long n = ++g_keyless_refusals;
  long long power = 1;
  while (power < n) power *= 10;
  if (power == n)
    emsg("hist: %lld offers taken for known by records without a key, whose ids hist.dat does not hold\n", n);
}

// 1 when found; with r, fills the record, preferring a numbered one when prefer is set.
int lookup_mem(uint32_t w1, uint32_t w2, uint32_t key, HistRec *r, int prefer) {
  HistRec saved{0, 0, 0, -1, 0};
  const HistNode *skip = nullptr;
  for (;;) {
    int32_t offset;
    bool keyless;
    {
      read_latch rl;
      HistNode *n = chain_find(w1, w2, key, skip);
      if (!n) break;
      offset = node_offset(n);
      keyless = n->key == 0 && key != 0;
      skip = n;
    }
    // An add still writing its record: the id is known, its place is not yet.
    if (offset < 0) {
      if (!r) return 1;
      continue;
    }
    // A node counts only when its record names the same id: a place written over since must
    // not make a new article a duplicate, which its peer would then never send again.
    HistRec got;
    if (!lookup_disk(offset, &got) || (uint32_t)got.w1 != w1 || (uint32_t)got.w2 != w2) continue;
    if (!r) {
      if (keyless) keyless_refused();
      return 1;
    }
    saved = got;
    if (prefer && got.number < 0) continue;
    *r = got;
    return 1;
  }
  if (saved.gid >= 0 && r) {
    *r = saved;
    return 1;
  }
  return 0;
}

void build_recent() {
  g_recent.clear();
  if (g_idx_fd < 0) return;
  long long size = lib_fd_size(g_idx_fd, __FILE__, __LINE__);
  long long end = g_write_off;
  std::vector<unsigned char> b((size_t)RECENT_RECORDS * HIST_REC_SIZE);
  // The newest records lie just below the write offset, and after a wrap also at the file's end.
  long long take = std::min<long long>(end, (long long)RECENT_RECORDS * HIST_REC_SIZE);
  ssize_t n = take > 0 ? pread(g_idx_fd, b.data(), (size_t)take, end - take) : 0;
  for (ssize_t i = 0; i + HIST_REC_SIZE <= n; i += HIST_REC_SIZE) {
    HistRec r = rec_from_bytes(&b[(size_t)i]);
    g_recent.insert(recent_key{(uint32_t)r.w1, (uint32_t)r.w2, r.time});
  }
  long long more = (long long)RECENT_RECORDS * HIST_REC_SIZE - take;
  long long tail_from = std::max(end, size - more);
  if (more > 0 && tail_from < size) {
    n = pread(g_idx_fd, b.data(), (size_t)(size - tail_from), tail_from);
    for (ssize_t i = 0; i + HIST_REC_SIZE <= n; i += HIST_REC_SIZE) {
      HistRec r = rec_from_bytes(&b[(size_t)i]);
      g_recent.insert(recent_key{(uint32_t)r.w1, (uint32_t)r.w2, r.time});
    }
  }
}

int is_recent(uint32_t w1, uint32_t w2, int time) { return g_recent.count(recent_key{w1, w2, time}) > 0; }

// The seam is where the ring goes from its newest records back to its oldest: the record
// farthest below the newest time before it. Adds of one second reach the file out of time
// order now and then, so a record a little older than the one before it may lie among the
// newest records, and writing on from there would overwrite them.
struct seam_finder {
  long long at = 0;
  long long newest = 0, seam_newest = 0, seam_drop = 0;
  long long limit = (long long)time(nullptr) + 86400;

  void see(long long off, const HistRec &r) {
    // The records a trim erased lie just ahead of the write offset: the first of them after
    // the newest records is the seam, also where the times cannot tell the laps apart.
    bool trimmed = r.w1 == -1 && r.w2 == -1 && r.time == 0;
    long long t = trimmed ? 0 : r.time;
    if ((trimmed || t > 0) && t < newest &&
        (newest > seam_newest || (newest == seam_newest && newest - t > seam_drop))) {
      at = off;
      seam_newest = newest;
      seam_drop = newest - t;
    }
    // Records stamped more than a day ahead are passed over.
    if (r.time < limit && r.time > newest) newest = r.time;
  }
};

// What a load found that its records do not say themselves.
struct load_counts {
  long long keyless;  // records whose hist.key entry is not theirs
  long long empty;    // places of zeros: an add cut off by a kill, or damage
};

load_counts idx_load() {
  load_counts found{0, 0};
  g_idx_end = 0;
  if (!idx_open()) return found;
  seam_finder seam;
  std::vector<unsigned char> b((size_t)LOAD_BATCH * HIST_REC_SIZE);
  std::vector<unsigned char> keys((size_t)LOAD_BATCH * KEY_SIZE);
  int have_keys = key_open();
  long long off = 0;
  long long i = 0;
  for (;;) {
    ssize_t n = pread(g_idx_fd, b.data(), b.size(), off);
    if (n < HIST_REC_SIZE) break;
    // A hist.key shorter than hist.idx (cut, or older than it) leaves the records past its end without keys.
    ssize_t kn = have_keys ? pread(g_key_fd, keys.data(), keys.size(), key_place(off)) : 0;
    std::fill(keys.begin() + std::max<ssize_t>(kn, 0), keys.end(), 0);
    // One latch a batch: taking all its shards for every record made the load most of a start.
    write_latch wl;
    for (ssize_t k = 0; k + HIST_REC_SIZE <= n; k += HIST_REC_SIZE, off += HIST_REC_SIZE) {
      i++;
      HistRec r = rec_from_bytes(&b[(size_t)k]);
      if (i % 10000 == 0) imsg_flush("hist: Loading history records %lld so far\n", i);
      if (i < 4) {
        char when[40];
        time_t t = r.time;
        struct tm tm;
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", gmtime_r(&t, &tm));
        imsg("hist: Sample %s (%d) %d\n", when, r.gid, r.number);
      }
      // A hole of zeros would pass for a free node.
      bool erased = r.w1 == -1 && r.w2 == -1;
      if (r.w1 == 0) {
        found.empty++;
      } else {
        uint32_t key = key_from_bytes(r, &keys[(size_t)k / HIST_REC_SIZE * KEY_SIZE]);
        if (!key && !erased) found.keyless++;
        node_insert_latched((uint32_t)r.w1, (uint32_t)r.w2, (int32_t)off, key);
      }
      seam.see(off, r);
    }
  }
  long long size = off;
  g_idx_end = size;
  g_write_off = size < (long long)g_R * HIST_REC_SIZE ? size : seam.at;
  return found;
}

// The seam found again over the records as a repair left them: garbage may have stood for
// the newest records. skip: the places of garbage still there, in file order.
void idx_find_seam(const std::vector<std::pair<int32_t, size_t>> &skip) {
  if (g_idx_end < (long long)g_R * HIST_REC_SIZE) return;
  seam_finder seam;
  std::vector<unsigned char> b((size_t)LOAD_BATCH * HIST_REC_SIZE);
  size_t next = 0;
  for (long long off = 0;;) {
    ssize_t n = pread(g_idx_fd, b.data(), b.size(), off);
    if (n < HIST_REC_SIZE) break;
    for (ssize_t k = 0; k + HIST_REC_SIZE <= n; k += HIST_REC_SIZE, off += HIST_REC_SIZE) {
      while (next < skip.size() && skip[next].first < off) next++;
      if (next < skip.size() && skip[next].first == off) continue;
      seam.see(off, rec_from_bytes(&b[(size_t)k]));
    }
  }
  g_write_off = seam.at;
}

// ---- The start's check of hist.idx and hist.key against hist.dat ----

// An id as hist.dat logs it: what its record and its hist.key entry hold.
struct logged_id {
  uint32_t w1, w2, key, tag;
  int32_t time, gid, number;
  uint32_t order;  // its place among the lines
};

// A run of places of zeros that nothing restored, and the times of the records around it.
struct empty_run {
  long long count;
  int before, after;
  bool have_before, have_after;
};

struct repair_result {
  long long keyed = 0;     // records without a key given theirs from hist.dat
  long long keyless = 0;   // records without a key whose id hist.dat does not hold
  long long restored = 0;  // damaged records written again from their key entry and its line
  long long garbage = 0;   // records without a key that are no record, erased
  long long empty = 0;     // places of zeros nothing restored
  long long first_damage = -1;
  std::vector<empty_run> runs;
  // The places of zeros and garbage nothing restored, with their run: erased once their ids
  // were looked for, so a stop before that leaves them for the next start to look again.
  std::vector<std::pair<int32_t, size_t>> lost;
  int oldest_line = INT_MAX;  // the time of the oldest line of hist.dat
};

// Lock 75 held: the number of the node of the record at off with the words w1 and w2, 0 when none.
uint32_t node_ref_at(uint32_t w1, uint32_t w2, int32_t off) {
  // The head by a load: claims of links push nodes without the lock.
  for (uint32_t ref = g_chains ? __atomic_load_n(head_of(chain_of(w1, w2)), __ATOMIC_ACQUIRE) : 0; ref;
       ref = node_at(ref)->next) {
    const HistNode *n = node_at(ref);
    if (n->w1 == w1 && n->w2 == w2 && n->offset == off) return ref;
  }
  return 0;
}

// Lock 75 held: the node of record r at off goes.
void node_drop_at(const HistRec &r, int32_t off) {
  uint32_t w1 = (uint32_t)r.w1, w2 = (uint32_t)r.w2;
  if (uint32_t ref = node_ref_at(w1, w2, off)) node_release(ref, w1, w2);
}

// Records hist.key does not speak for, and places of zeros, are looked up in hist.dat, which logs
// every id with its time: a record without a key takes the key of its line (the line of its
// words, time, gid and number); a place whose hist.key entry names a line while its record does
// not (zeroed or overwritten) gets that line's record back. A record without a key that no line
// names is kept as the id of its words, unless its time lies more than a day from both records
// beside it: such bytes are no record (an overwritten place whose entry is gone too) and are
// erased. The places of zeros and of garbage that nothing restored are left in runs, for their
// ids to be looked up by their time. Lock 75 held, at start.
repair_result idx_repair(const load_counts &found) {
  repair_result res;
  if (found.keyless == 0 && found.empty == 0) return res;
  std::vector<logged_id> by_words;
  hist_dat_each(
      [](void *u, const char *id, int t, const group_list *list) {
        logged_id l;
        hist_hash(id, &l.w1, &l.w2);
        l.key = hist_key(id);
        l.tag = key_tag(l.w1, l.w2, t);
        l.time = t;
        l.gid = list->count > 0 ? list->gid[0] : -1;
        l.number = list->count > 0 ? list->number[0] : -1;
        auto *all = static_cast<std::vector<logged_id> *>(u);
        l.order = (uint32_t)all->size();
        all->push_back(l);
      },
      &by_words);
  auto words_less = [](const logged_id &a, const logged_id &b) {
    return std::tie(a.w1, a.w2, a.time, a.gid, a.number, a.order) <
           std::tie(b.w1, b.w2, b.time, b.gid, b.number, b.order);
  };
  auto key_less = [](const logged_id &a, const logged_id &b) {
    return std::tie(a.key, a.tag) < std::tie(b.key, b.tag);
  };
  for (const logged_id &l : by_words) res.oldest_line = std::min(res.oldest_line, l.time);
  std::vector<logged_id> by_key = by_words;
  std::sort(by_words.begin(), by_words.end(), words_less);
  std::sort(by_key.begin(), by_key.end(), key_less);
  // The line of a record's id among the lines of its words and time (of its key when it has
  // one): the one with its gid and number, else the one with the highest number. None when ids
  // of different keys share them.
  std::map<std::tuple<int32_t, int32_t, int32_t, int32_t, int32_t>, int> used;
  auto id_line = [&](const HistRec &r, uint32_t key) -> const logged_id * {
    auto prefix_less = [](const logged_id &x, const logged_id &y) {
      return std::tie(x.w1, x.w2, x.time) < std::tie(y.w1, y.w2, y.time);
    };
    logged_id want{(uint32_t)r.w1, (uint32_t)r.w2, 0, 0, r.time, 0, 0, 0};
    auto [lo, hi] = std::equal_range(by_words.begin(), by_words.end(), want, prefix_less);
    const logged_id *best = nullptr;
    std::vector<const logged_id *> same;
    bool one_same = true, one_key = true;
    for (auto it = lo; it != hi; ++it) {
      if (key && it->key != key) continue;
      if (it->gid == r.gid && it->number == r.number) {
        if (!same.empty() && same[0]->key != it->key) one_same = false;
        same.push_back(&*it);
      }
      if (best && best->key != it->key) one_key = false;
      if (!best || it->number > best->number) best = &*it;
    }
    if (same.empty()) return one_key ? best : nullptr;
    if (one_same) return same[0];
    // Ids of one pair of words logged in one second with the same gid and number (records
    // without a number): their records and their lines were written in the same order.
    return same[(size_t)used[std::make_tuple(r.w1, r.w2, r.time, r.gid, r.number)]++ % same.size()];
  };
  auto same_place = [](const HistRec &r, const logged_id *l) { return l->gid == r.gid && l->number == r.number; };
  auto line_of = [&](const unsigned char *kb) -> const logged_id * {
    logged_id want{0, 0, coding_get32(kb), coding_get32(kb + 4), 0, 0, 0, 0};
    auto it = std::lower_bound(by_key.begin(), by_key.end(), want, key_less);
    return it != by_key.end() && it->key == want.key && it->tag == want.tag ? &*it : nullptr;
  };

  // The runs, in file order: a run takes the time of the record before it and after it.
  bool in_run = false, have_last = false;
  int last = 0;
  auto good = [&](int t) {
    if (in_run) {
      res.runs.back().after = t;
      res.runs.back().have_after = true;
      in_run = false;
    }
    last = t;
    have_last = true;
  };
  int32_t last_lost = -HIST_REC_SIZE * 2;
  auto lost = [&](int32_t at, bool ends_run = false) {
    if (!ends_run) last_lost = at;
    if (res.first_damage < 0) res.first_damage = at;
    if (!in_run) {
      res.runs.push_back(empty_run{0, last, 0, have_last, false});
      in_run = true;
    }
    res.runs.back().count++;
    res.lost.emplace_back(at, res.runs.size() - 1);
  };
  // A record without a key that no line names waits for the record after it to be judged; the
  // places of zeros between them wait with it.
  struct waiting {
    bool active;
    int32_t at;
    HistRec r;
    int before;
    bool have_before;
  } wait{false, 0, {}, 0, false};
  std::vector<int32_t> zeros_after;
  int before = 0;  // the time of the record before, whatever it is
  bool have_before = false;
  auto far = [](int a, int b) { return std::llabs((long long)a - b) > 86400; };
  auto judge = [&](bool have_next, int next) {
    if (wait.active) {
      const HistRec &r = wait.r;
      bool garbage = (wait.have_before || have_next) && (!wait.have_before || far(r.time, wait.before)) &&
                     (!have_next || far(r.time, next));
      // Also the record a damaged run ends in: its words are gone, its time may be whole.
      bool ends_run = !garbage && last_lost == wait.at - HIST_REC_SIZE;
      if (garbage || ends_run) {
        node_drop_at(r, wait.at);
        res.garbage++;
        lost(wait.at, ends_run);
      } else {
        res.keyless++;
        good(r.time);
      }
      wait.active = false;
    }
    for (int32_t at : zeros_after) lost(at);
    zeros_after.clear();
  };

  // The last record found whole, with its key.
  struct kept_record {
    bool active;
    int32_t at;
    HistRec r;
    uint32_t key;
  } kept{false, 0, {}, 0};
  int have_keys = key_open();
  std::vector<unsigned char> b((size_t)LOAD_BATCH * HIST_REC_SIZE), keys((size_t)LOAD_BATCH * KEY_SIZE);
  for (long long off = 0;;) {
    ssize_t n = pread(g_idx_fd, b.data(), b.size(), off);
    if (n < HIST_REC_SIZE) break;
    n -= n % HIST_REC_SIZE;
    size_t key_bytes = (size_t)n / HIST_REC_SIZE * KEY_SIZE;
    ssize_t kn = have_keys ? pread(g_key_fd, keys.data(), key_bytes, key_place(off)) : 0;
    std::fill(keys.begin() + std::max<ssize_t>(kn, 0), keys.end(), 0);
    bool keys_changed = false;
    for (ssize_t k = 0; k < n; k += HIST_REC_SIZE) {
      int32_t at = (int32_t)(off + k);
      HistRec r = rec_from_bytes(&b[(size_t)k]);
      size_t kat = (size_t)k / HIST_REC_SIZE * KEY_SIZE;
      unsigned char *kb = &keys[kat];
      if (r.w1 == -1 && r.w2 == -1) continue;
      uint32_t key = 0;
      const logged_id *l = nullptr;
      bool keyed = r.w1 != 0 && key_from_bytes(r, kb);
      // A record without a key takes its id's, and the gid and number logged with it when damage
      // changed them (the key does not cover them).
      const logged_id *own = !keyed && r.w1 != 0 ? id_line(r, 0) : nullptr;
      if (own) {
        key = own->key;
        if (!same_place(r, own) && idx_write(at, HistRec{r.w1, r.w2, r.time, own->gid, own->number}, 0)) {
          r.gid = own->gid;
          r.number = own->number;
          res.restored++;
          if (res.first_damage < 0) res.first_damage = at;
        }
      }
      // The entry of a record that is no longer there: its line says what it held.
      if (!keyed && !key && (ssize_t)(kat + KEY_SIZE) <= kn) l = line_of(kb);
      if (l && !idx_write(at, HistRec{(int32_t)l->w1, (int32_t)l->w2, l->time, l->gid, l->number}, 0)) l = nullptr;
      int prev = before;
      bool have_prev = have_before;
      // Damage that begins inside the record before this place leaves its words and time whole
      // and its gid or number changed.
      if (!keyed && !key && kept.active && kept.at == at - HIST_REC_SIZE) {
        const logged_id *was = id_line(kept.r, kept.key);
        if (was && !same_place(kept.r, was) &&
            idx_write(kept.at, HistRec{kept.r.w1, kept.r.w2, kept.r.time, was->gid, was->number}, 0)) {
          res.restored++;
          if (res.first_damage < 0 || kept.at < res.first_damage) res.first_damage = kept.at;
        }
      }
      kept.active = false;
      if (keyed || key) kept = kept_record{true, at, r, keyed ? key_from_bytes(r, kb) : key};
      if (r.w1 != 0 || l) {
        before = l ? l->time : r.time;
        have_before = true;
        judge(true, before);
      }
      if (keyed) {
        good(r.time);
      } else if (key) {
        key_to_bytes(r, key, kb);
        keys_changed = true;
        if (uint32_t ref = node_ref_at((uint32_t)r.w1, (uint32_t)r.w2, at)) {
          write_latch wl;
          node_at(ref)->key = key;
        }
        res.keyed++;
        good(r.time);
      } else if (l) {
        if (r.w1 != 0) node_drop_at(r, at);
        node_insert(l->w1, l->w2, at, l->key);
        res.restored++;
        if (res.first_damage < 0) res.first_damage = at;
        good(l->time);
      } else if (r.w1 != 0) {
        wait = waiting{true, at, r, prev, have_prev};
      } else if (wait.active) {
        res.empty++;
        zeros_after.push_back(at);
      } else {
        res.empty++;
        lost(at);
      }
    }
    if (keys_changed && pwrite(g_key_fd, keys.data(), key_bytes, key_place(off)) != (ssize_t)key_bytes)
      emsg("hist: cannot write hist.key, %s\n", strerror(errno));
    off += n;
  }
  judge(false, 0);
  return res;
}

// Adds again the ids of hist.dat whose records lay in runs of zeros or garbage: those logged
// within the times around a run that the memory index does not know. *beyond: the places of the
// runs older than the oldest line of hist.dat, whose ids cannot be known. The count added.
long long readd_lost_runs(const repair_result &res, long long *beyond) {
  *beyond = 0;
  long long places = 0;
  struct span {
    long long from, to;
  };
  std::vector<span> spans;
  for (const empty_run &r : res.runs) {
    places += r.count;
    long long lo = r.have_before ? r.before : r.have_after ? r.after : LLONG_MIN / 2;
    long long hi = r.have_after ? r.after : r.have_before ? r.before : LLONG_MAX / 2;
    if (lo > hi) std::swap(lo, hi);
    // Links flush their windows in any order: a record's time may lie a little outside its neighbours'.
    spans.push_back(span{lo - RUN_SLACK, hi + RUN_SLACK});
    if (lo < res.oldest_line) *beyond += r.count;
  }
  if (places == 0) return 0;
  // Runs between records take every missing id of their times, up to a tenth of the ring; one
  // without records around it no more ids than it has places.
  long long most = (long long)g_R / 10;
  for (const empty_run &r : res.runs)
    if (!r.have_before && !r.have_after) most = places;
  long long added = hist_readd_from_dat(
      (int)std::min<long long>(std::max(most, places), INT_MAX),
      [](void *u, int t) {
        for (const span &s : *static_cast<std::vector<span> *>(u))
          if (t >= s.from && t <= s.to) return 1;
        return 0;
      },
      &spans);
  // Their ids looked for, the places are marked erased, so the next start does not read the
  // whole log for them again.
  for (auto [at, run] : res.lost) {
    const empty_run &r = res.runs[run];
    idx_write(at, HistRec{-1, -1, r.have_before ? r.before : r.have_after ? r.after : 1, 0, 0}, 0);
  }
  return added;
}

const char *test_id(char *buf, int size, const char *domain, int i) {
  snprintf(buf, (size_t)size, "<%d@%s>", i, domain);
  return buf;
}

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int test_basic(int add, int from, int to, int check_from, const char *label, bool rate, bool status) {
  printf("%s running\n", label);
  group_list list{};
  list.count = 1;
  list.gid[0] = 5;
  list.number[0] = 2;
  char id[100];
  if (add) {
    for (int i = from; i < to; i++) hist_add(test_id(id, sizeof id, "hist.test", i), i, &list, 1);
    printf("Hist add done\n");
  }
  long long start = now_ms();
  int checked = 0, missed = 0;
  for (int i = check_from; i < to; i++) {
    if (hist_have(test_id(id, sizeof id, "hist.test", i))) {
      checked++;
    } else {
      missed++;
      printf("Didn't find entry (%s)\n", id);
    }
  }
  double per_sec = checked * 1000.0 / (double)(now_ms() - start + 1);
  const char *verdict = checked > 0 && missed == 0 ? "Status-Good" : "Status-Bad";
  if (rate) {
    printf("%s finished %d/%d %6.5g/sec\n", label, checked, checked + missed, per_sec);
    if (status) printf("%s: %s finished %d/%d %6.5g/sec\n", verdict, label, checked, checked + missed, per_sec);
  } else {
    printf("%s finished %d/%d\n", label, checked, checked + missed);
    if (status) printf("%s: %s finished %d/%d\n", verdict, label, checked, checked + missed);
  }
  return missed == 0;
}

int test_reserve() {
  printf("Hist_test_basic3 running\n");
  int tried = 0, failed = 0;
  char id[100];
  for (int i = 0; i < 5; i++) {
    test_id(id, sizeof id, "hist3.test", i);
    tried++;
    if (!hist_reserve(nullptr, id)) {
      printf("Could not reserve (%s)\n", id);
      failed++;
    }
    if (hist_reserve(nullptr, id)) printf("should be reserved alread %s\n", id);
  }
  printf("Hist_test_basic3 finished %d/%d\n", tried, tried + failed);
  printf("%s: Hist_test_basic3 finished %d/%d\n", failed == 0 ? "Status-Good" : "Status-Bad", tried,
         tried + failed);
  return failed == 0;
}

}  // namespace

namespace {

// The text the words and the key are taken of: case-blind, without angle brackets, followed by
// 16 zero bytes. Its length.
int id_text(const char *message_id, unsigned char (&copy)[HASH_COPY + 16]) {
  const char *p = message_id ? message_id : "";
  if (*p == '<') p++;
  int len = 0;
  while (p[len] && len < HASH_COPY) {
    unsigned char c = (unsigned char)p[len];
    if (c == '>') break;
    copy[len++] = (unsigned char)(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  memset(copy + len, 0, 16);
  return len;
}

}  // namespace

namespace {

// The key of an id's text as id_text leaves it.
uint32_t key_of_text(const unsigned char *copy, int len) {
  // FNV-1a: each byte goes through a multiplication, so the differences that cancel in the
  // two words' sums do not cancel here.
  uint64_t h = 0xCBF29CE484222325ull;
  for (int i = 0; i < len; i++) h = (h ^ copy[i]) * 0x100000001B3ull;
  h = mix64(h ^ (uint64_t)len);
  uint32_t key = (uint32_t)(h ^ (h >> 32));
  return key ? key : 1;
}

// The two words of an id's text as id_text leaves it (followed by at least 12 zero bytes, read
// as little-endian words).
void words_of_text(const unsigned char *copy, int len, uint32_t *w1, uint32_t *w2) {
  uint32_t sum = 0;
  for (int i = 0;; i++) {
    uint32_t w = coding_get32(copy + 4 * i);
    if (w == 0) break;
    if (i % 2 == 1) sum += w;
  }
  if (sum == 0) sum = 1;
  *w1 = sum;
  *w2 = (uint32_t)lib_hash_wide((const char *)copy, len);
}

}  // namespace

uint32_t hist_key(const char *message_id) {
  unsigned char copy[HASH_COPY + 16];
  int len = id_text(message_id, copy);
  return key_of_text(copy, len);
}

uint32_t hist_hash(const char *message_id, uint32_t *w1, uint32_t *w2) {
  unsigned char copy[HASH_COPY + 16];
  int len = id_text(message_id, copy);
  words_of_text(copy, len, w1, w2);
  return *w1;
}

void hist_id_of(const char *message_id, hist_id *id) {
  unsigned char copy[HASH_COPY + 16];
  int len = id_text(message_id, copy);
  words_of_text(copy, len, &id->w1, &id->w2);
  id->key = key_of_text(copy, len);
}

char *hist_path(const char *name, char *buf) {
  const char *folder = nini_str(nullptr, NINI_G_HISTORY_PATH);
  // No folder set: the home folder, never the root.
  if (!folder || !*folder) snprintf(buf, HIST_TEXT_SIZE, "%s", name);
  else snprintf(buf, HIST_TEXT_SIZE, "%s/%s", folder, name);
  return buf;
}

long long hist_write_offset(void) { return g_write_off; }

long long hist_idx_end(void) { return g_idx_end.load(); }

int hist_init(long long dat_limit, int records) {
  mutex_guard lock(MUTEX_HISTORY);
  hist_dat_forget();
  hist_free();
  g_R = std::max(records, 10);
  g_C = std::max(g_R < 1000000 ? g_R / 5 : g_R / 10, 1);
  hist_dat_set_limit(dat_limit);
  char path[HIST_TEXT_SIZE];
  lib_mkdir_parents(hist_path("test", path), 0700);
  chains_free(g_chains, g_chains_count);
  g_chains = chains_new(2 * g_C);
  g_chains_count = 2 * g_C;
  g_nostore = nini_int(nullptr, NINI_G_DB_NOSTORE);
  g_trim_start = g_trim_end = 0;
  for (auto &slot : g_reserve) slot.store(0);
  hist_at_load();
  load_counts found = idx_load();
  repair_result fixed = idx_repair(found);
  if (fixed.restored > 0 || fixed.garbage > 0) idx_find_seam(fixed.lost);
  // Lines logged after hist.at was last saved belong to the newest records of hist.idx.
  build_recent();
  hist_dat_resume(is_recent);
  g_recent.clear();
  g_keyless_refusals = 0;
  g_trim_start = g_trim_end = 0;
  trim_check();
  // A hist.idx shorter than it has been lost the records past its end: their ids are in the log.
  long long recorded = hist_at_idx_end();
  if (g_idx_fd >= 0 && recorded > g_idx_end) {
    emsg("hist: hist.idx holds %lld bytes of records, less than the %lld it had: its lost ids are taken "
         "from hist.dat again\n",
         g_idx_end.load(), recorded);
    int room = (int)(g_R - g_write_off / HIST_REC_SIZE);
    emsg("hist: %d ids of hist.dat were missing from hist.idx and are back\n",
         hist_readd_from_dat(room, nullptr, nullptr));
  }
  if (found.keyless > 0)
    emsg("hist: %lld records of hist.idx have no key in hist.key (lost, cut, not written, or older than them): %lld "
         "took theirs from hist.dat; %lld, whose ids hist.dat does not hold, count as every id of their two words\n",
         found.keyless, fixed.keyed, fixed.keyless);
  long long beyond = 0, readded = readd_lost_runs(fixed, &beyond);
  if (fixed.restored > 0 || fixed.garbage > 0 || readded > 0)
    emsg("hist: hist.idx holds damaged records from %lld on: %lld written again from hist.key and hist.dat, %lld of "
         "garbage erased; of the time of %lld places of zeros or garbage, %lld ids missing from hist.idx are taken "
         "from hist.dat again\n",
         fixed.first_damage, fixed.restored, fixed.garbage, fixed.empty + fixed.garbage, readded);
  else if (fixed.empty > 0 && beyond == 0)
    imsg("hist: %lld places of zeros in hist.idx (adds cut off by a stop, or damage): hist.dat logs no missing id "
         "of their time\n",
         fixed.empty);
  if (beyond > 0)
    emsg("hist: %lld damaged places of hist.idx (from %lld on) are older than every line of hist.dat: the ids they "
         "held are not known any more, and are taken again when offered\n",
         beyond, fixed.first_damage);
  // From here a cut is seen even before the first position save of this run.
  if (g_idx_fd >= 0) hist_at_save();
  imsg("hist_init: Max history records %d (%dmb), hash table size %d, newnews %dmb\n", g_R,
       (int)((long long)g_R * HIST_REC_SIZE / 1000000), g_C, (int)(dat_limit / 1000000));
  return 1;
}

namespace {

// What an add took under lock 75 and finishes after letting it go.
struct add_claim {
  uint32_t w1, w2, key;
  uint32_t ref;     // the node
  idx_place place;  // its hist.idx place
};

// Lock 75 held: the id's node, without a location yet, and its hist.idx place.
void add_claim_locked(add_claim *c, uint32_t w1, uint32_t w2, uint32_t key) {
  c->w1 = w1;
  c->w2 = w2;
  c->key = key;
  place_take(&c->place, c);
  c->ref = node_insert(w1, w2, k_no_record, key);
}

// The writes of a claimed add, then the node's location. The record goes first, so a logged
// line always names an id whose record is there. When either write fails the id is taken out
// again (a record already written is marked erased), as if it had never been added: 0.
int add_finish(add_claim &c, const char *message_id, int time, const group_list *list, int with_log) {
  int gid = list ? list->gid[0] : -1;
  int number = list ? list->number[0] : -1;
  int ok = 1, logged = !with_log;
  for (;;) {
    ok = idx_write(c.place.off, HistRec{(int32_t)c.w1, (int32_t)c.w2, time, gid, number}, c.key, &c.place);
    if (ok && !logged && !place_lapped(&c.place) && !(logged = hist_dat_add(message_id, time, list))) {
      ok = 0;
      idx_write(c.place.off, HistRec{-1, -1, time, 0, 0}, 0, &c.place);
    }
    mutex_guard lock(MUTEX_HISTORY);
    // hist_free may have emptied the index meanwhile, and hist_remove may have taken the id
    // (it clears the second word): its record then goes as well.
    HistNode *n = c.ref <= g_slabs.size() * HIST_SLAB_NODES ? node_at(c.ref) : nullptr;
    bool pending = n && n->w1 == c.w1 && node_offset(n) == k_no_record;
    bool ours = pending && n->w2 == c.w2;
    bool lapped = place_lapped(&c.place);
    // The ring turned over the place meanwhile: the record goes to a new one.
    if (ours && ok && lapped) {
      place_take(&c.place, &c);
      continue;
    }
    place_done(&c.place);
    if (ours && ok) {
      __atomic_store_n(&n->offset, c.place.off, __ATOMIC_RELEASE);
    } else if (pending) {
      if (ok && !lapped) erase_disk(c.place.off);
      node_release(c.ref, c.w1, c.w2);
    }
    break;
  }
  if (ok && gid >= 0 && !g_nostore) long_add(c.w1, c.w2, gid, number);
  return ok;
}

}  // namespace

int hist_add(const char *message_id, int time, const group_list *list, int with_log) {
  int call = ++g_calls;
  // The record takes the first entry whatever the count.
  int gid = list ? list->gid[0] : -1;
  int number = list ? list->number[0] : -1;
  if (call < 100) imsg("hist_add %s dodat=%d %d:%d\n", message_id, with_log, gid, number);
  hist_id id;
  hist_id_of(message_id, &id);
  uint32_t w1 = id.w1, w2 = id.w2, key = id.key;
  add_claim c;
  {
    mutex_guard lock(MUTEX_HISTORY);
    if (!g_chains) return 0;
    add_claim_locked(&c, w1, w2, key);
  }
  return add_finish(c, message_id, time, list, with_log);
}

int hist_add_new(const char *message_id, int time, const group_list *list, int with_log) {
  int call = ++g_calls;
  if (call < 100)
    imsg("hist_add %s dodat=%d %d:%d\n", message_id, with_log, list ? list->gid[0] : -1, list ? list->number[0] : -1);
  hist_id id;
  hist_id_of(message_id, &id);
  uint32_t w1 = id.w1, w2 = id.w2, key = id.key;
  add_claim c;
  {
    // The test and the node go together: of two threads adding one id, one finds the other's.
    mutex_guard lock(MUTEX_HISTORY);
    if (chain_find(w1, w2, key, nullptr)) return 0;
    if (!g_chains) return 1;
    uint32_t ref = node_insert_new(w1, w2, k_no_record, key);
    if (!ref) return 0;
    c.w1 = w1;
    c.w2 = w2;
    c.key = key;
    c.ref = ref;
    place_take(&c.place, &c);
  }
  return add_finish(c, message_id, time, list, with_log) ? 1 : -1;
}

// ---- Claims and staged adds ----

int hist_claim(const char *message_id) {
  hist_id id;
  hist_id_of(message_id, &id);
  return hist_claim_id(&id);
}

int hist_claim_id(const hist_id *id) {
  uint32_t w1 = id->w1, w2 = id->w2, key = id->key;
  // The test and the node go together: of two threads claiming one id, one finds the other's.
  mutex_guard lock(MUTEX_HISTORY);
  if (!g_chains) return 1;
  if (chain_find(w1, w2, key, nullptr)) return 0;
  return node_insert_new(w1, w2, k_claim, key) ? 1 : 0;
}

namespace {

// Lock 75 held: the number of the id's claim node, 0 when it holds none.
uint32_t claim_ref(uint32_t w1, uint32_t w2, uint32_t key) {
  // The head by a load: claims of links push nodes without the lock.
  for (uint32_t ref = g_chains ? __atomic_load_n(head_of(chain_of(w1, w2)), __ATOMIC_ACQUIRE) : 0; ref;
       ref = node_at(ref)->next) {
    const HistNode *n = node_at(ref);
    if (n->w1 == w1 && n->w2 == w2 && n->key == key && node_offset(n) == k_claim) return ref;
  }
  return 0;
}

// Turns the id's claim into a staged add without lock 75: the claim node's number, 0 when
// there was none.
uint32_t claim_take(uint32_t w1, uint32_t w2, uint32_t key) {
  read_latch rl;
  if (!g_chains) return 0;
  for (uint32_t ref = __atomic_load_n(head_of(chain_of(w1, w2)), __ATOMIC_ACQUIRE); ref; ref = node_at(ref)->next) {
    HistNode *n = node_at(ref);
    if (n->w1 != w1 || n->w2 != w2 || n->key != key) continue;
    int32_t claimed = k_claim;
    if (__atomic_compare_exchange_n(&n->offset, &claimed, k_no_record, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      return ref;
  }
  return 0;
}

}  // namespace

int hist_claim_keep(const char *message_id, int time, int gid) {
  hist_id id;
  hist_id_of(message_id, &id);
  uint32_t w1 = id.w1, w2 = id.w2, key = id.key;
  add_claim c;
  {
    mutex_guard lock(MUTEX_HISTORY);
    uint32_t ref = claim_ref(w1, w2, key);
    if (!ref) return 0;
    __atomic_store_n(&node_at(ref)->offset, k_no_record, __ATOMIC_RELEASE);
    c = add_claim{w1, w2, key, ref, {}};
    place_take(&c.place, &c);
  }
  group_list list{};
  list.count = 1;
  list.gid[0] = gid;
  list.number[0] = -1;
  return add_finish(c, message_id, time, &list, 0);
}

struct hist_batch {
  struct entry {
    uint32_t w1, w2, key;
    uint32_t ref;     // the id's node, without a place until the flush
    idx_place place;  // its hist.idx place, off -1 until the flush gives it one
    int written;      // its record is at its place
    HistRec rec;
    int gid, number;
  };
  std::vector<entry> entries;
  std::string lines;  // the hist.dat lines, in order
  int line_count = 0;
  // Free nodes (k_spare) for the link's next claims, taken a window's worth under one take of
  // lock 75: a claim then needs no take. Of the slabs of spare_gen.
  std::vector<uint32_t> spare;
  unsigned spare_gen = 0;
  bool claims = false;  // its link claims through it
};

hist_batch *hist_batch_new(void) { return new hist_batch; }

namespace {

enum { SPARE_NODES = 32 };

// Lock 75 held: the batch's spare nodes topped up.
void spare_fill(hist_batch *b) {
  unsigned gen = g_slab_gen.load(std::memory_order_relaxed);
  if (b->spare_gen != gen) b->spare.clear();
  b->spare_gen = gen;
  while (b->spare.size() < SPARE_NODES) {
    uint32_t ref = node_take();
    *node_at(ref) = HistNode{0, k_spare_w1, 0, k_spare, 0};
    b->spare.push_back(ref);
  }
}

// Lock 75 held: the batch's spare nodes are free again.
void spare_free(hist_batch *b) {
  if (b->spare_gen == g_slab_gen.load(std::memory_order_relaxed))
    for (uint32_t ref : b->spare) node_free_unlinked(ref);
  b->spare.clear();
}

// The read latch or lock 75 held, the batch's spares of the slabs now and not empty: the claim
// with a spare node, which goes back to the spares when the id is known.
int spare_claim(hist_batch *b, uint32_t w1, uint32_t w2, uint32_t key) {
  uint32_t ref = b->spare.back();
  HistNode *n = node_at(ref);
  *n = HistNode{0, w1, w2, k_claim, key};
  if (chain_push(ref, true)) {
    b->spare.pop_back();
    return 1;
  }
  *n = HistNode{0, k_spare_w1, 0, k_spare, 0};
  return 0;
}

}  // namespace

int hist_batch_claim(hist_batch *b, const char *message_id) {
  hist_id id;
  hist_id_of(message_id, &id);
  return hist_batch_claim_id(b, &id);
}

int hist_batch_claim_id(hist_batch *b, const hist_id *id) {
  if (!b) return hist_claim_id(id);
  b->claims = true;
  uint32_t w1 = id->w1, w2 = id->w2, key = id->key;
  {
    // Without lock 75: the walk and the push under the read latch, which no chain loses a node
    // under; a duplicate offer takes no lock at all.
    read_latch rl;
    if (!g_chains) return 1;
    if (chain_find(w1, w2, key, nullptr)) return 0;
    if (!b->spare.empty() && b->spare_gen == g_slab_gen.load(std::memory_order_relaxed))
      return spare_claim(b, w1, w2, key);
  }
  mutex_guard lock(MUTEX_HISTORY);
  if (!g_chains) return 1;
  spare_fill(b);
  return spare_claim(b, w1, w2, key);
}

int hist_batch_count(const hist_batch *b) { return b ? (int)b->entries.size() : 0; }

int hist_batch_add(hist_batch *b, const char *message_id, int time, const group_list *list, int own_claim) {
  return hist_batch_add_id(b, nullptr, message_id, time, list, own_claim);
}

int hist_batch_add_id(hist_batch *b, const hist_id *id, const char *message_id, int time, const group_list *list,
                      int own_claim) {
  hist_batch::entry e{};
  hist_id own;
  if (!id) hist_id_of(message_id, &own);
  const hist_id &words = id ? *id : own;
  e.w1 = words.w1;
  e.w2 = words.w2;
  e.key = words.key;
  e.gid = list ? list->gid[0] : -1;
  e.number = list ? list->number[0] : -1;
  e.rec = HistRec{(int32_t)e.w1, (int32_t)e.w2, time, e.gid, e.number};
  // The caller's claim from its duplicate test becomes the staged add: one record per article.
  // Its node is found under the read latch (nothing frees a node meanwhile) and turned over by
  // an exchange, so the history lock, which every link takes for its claims, is not taken
  // again: a hist_remove that took the claim first leaves none to find, and one that comes
  // after finds a staged add, as under the lock.
  e.ref = own_claim ? claim_take(e.w1, e.w2, e.key) : 0;
  if (!e.ref) {
    mutex_guard lock(MUTEX_HISTORY);
    if (!g_chains) return 0;
    e.ref = node_insert(e.w1, e.w2, k_no_record, e.key);
  }
  char line[HIST_TEXT_SIZE];
  b->lines.append(line, (size_t)hist_dat_line(line, message_id, time, list));
  b->line_count++;
  b->entries.push_back(e);
  return 1;
}

namespace {

// Lock 75 held: the entry's node while it still waits for its record.
HistNode *pending_node(const hist_batch::entry &e) {
  HistNode *n = e.ref && e.ref <= g_slabs.size() * HIST_SLAB_NODES ? node_at(e.ref) : nullptr;
  return n && n->w1 == e.w1 && n->w2 == e.w2 && node_offset(n) == k_no_record ? n : nullptr;
}

// Writes the records of order (adjacent places) in runs, one write each for hist.idx and
// hist.key; erased: the erased form of each record instead. The count of records written.
size_t write_runs(const std::vector<hist_batch::entry *> &order, bool erased) {
  std::vector<unsigned char> run, keys;
  run.reserve(order.size() * HIST_REC_SIZE);
  keys.reserve(order.size() * KEY_SIZE);
  size_t written = 0;
  for (size_t i = 0; i < order.size();) {
    size_t j = i;
    run.clear();
    keys.clear();
    while (j < order.size() && (j == i || order[j]->place.off == order[j - 1]->place.off + HIST_REC_SIZE)) {
      unsigned char rb[HIST_REC_SIZE], kb[KEY_SIZE];
      rec_to_bytes(erased ? HistRec{-1, -1, order[j]->rec.time, 0, 0} : order[j]->rec, rb);
      run.insert(run.end(), rb, rb + HIST_REC_SIZE);
      key_to_bytes(order[j]->rec, order[j]->key, kb);
      keys.insert(keys.end(), kb, kb + KEY_SIZE);
      j++;
    }
    if (!erased) key_write(order[i]->place.off, keys.data(), j - i);
    if (pwrite(g_idx_fd, run.data(), run.size(), order[i]->place.off) != (ssize_t)run.size()) {
      emsg("Unable to append to history index, %s\n", strerror(errno));
      break;
    }
    long long last = order[j - 1]->place.off + HIST_REC_SIZE;
    for (long long end = g_idx_end.load(); !erased && last > end;) g_idx_end.compare_exchange_weak(end, last);
    written = j;
    i = j;
  }
  return written;
}

}  // namespace

int hist_batch_flush(hist_batch *b) {
  if (!b || b->entries.empty()) return 1;
  // The places are taken now, together, so the window's records lie side by side: one write
  // each for hist.idx and hist.key. An id whose node went meanwhile (hist_remove, hist_free) is
  // not written.
  std::vector<hist_batch::entry *> order, taken;
  order.reserve(b->entries.size());  // made before the lock every link's claims wait for
  {
    mutex_guard lock(MUTEX_HISTORY);
    for (hist_batch::entry &e : b->entries) {
      e.written = 0;
      if (!pending_node(e)) continue;
      place_take(&e.place, b);
      order.push_back(&e);
    }
    // The next window's claims take their nodes without a take of their own.
    if (b->claims) spare_fill(b);
  }
  taken = order;
  int ok = 1, logged = 0;
  for (;;) {
    // A ring that turned over inside the window: its records split in two runs.
    std::stable_sort(order.begin(), order.end(), [](auto *x, auto *y) { return x->place.off < y->place.off; });
    if (auto pause = g_flush_pause.load()) pause(g_flush_pause_user.load());
    // The records go first, so a logged line always names an id whose record is there.
    int got = fidx_take(__FILE__, __LINE__);
    // A place the ring turned over while this waited is a newer record's: not written over.
    size_t wanted = order.size();
    std::erase_if(order, [](const hist_batch::entry *e) { return place_lapped(&e->place); });
    bool fresh = order.size() == wanted;
    ok = got && idx_open();
    size_t written = ok ? write_runs(order, false) : 0;
    ok = ok && written == order.size();
    for (size_t i = 0; i < written; i++) order[i]->written = 1;
    // The lines once, in a pass whose records all went in (the last pass is one).
    if (ok && fresh && !logged &&
        !(logged = hist_dat_write_lines(b->lines.data(), (int)b->lines.size(), b->line_count)))
      ok = 0;
    // Failed: no record of the window may name an id a start would load as stored.
    if (!ok) {
      std::vector<hist_batch::entry *> done;
      for (hist_batch::entry *e : taken)
        if (e->written && !place_lapped(&e->place)) done.push_back(e);
      std::stable_sort(done.begin(), done.end(), [](auto *x, auto *y) { return x->place.off < y->place.off; });
      // Records an earlier pass wrote must go even when this pass had no lock: their erase waits
      // as long as any take of a lock.
      if (!got && !done.empty()) got = MUTEX_GET(MUTEX_FIDX);
      if (got) write_runs(done, true);
      for (hist_batch::entry *e : taken) e->written = 0;
    }
    if (got) MUTEX_FREE(MUTEX_FIDX);
    mutex_guard lock(MUTEX_HISTORY);
    // The places the ring turned over meanwhile, written or not: their records go to new ones.
    order.clear();
    for (hist_batch::entry *e : taken)
      if (ok && place_lapped(&e->place) && pending_node(*e)) {
        place_take(&e->place, b);
        e->written = 0;
        order.push_back(e);
      }
    if (!order.empty() || (ok && !logged)) continue;
    for (hist_batch::entry *e : taken) place_done(&e->place);
    for (hist_batch::entry &e : b->entries) {
      // hist_remove may have taken the id meanwhile (it clears the second word): it goes.
      HistNode *n = e.ref && e.ref <= g_slabs.size() * HIST_SLAB_NODES ? node_at(e.ref) : nullptr;
      bool pending = n && n->w1 == e.w1 && node_offset(n) == k_no_record;
      bool ours = pending && n->w2 == e.w2;
      bool placed = e.written && !place_lapped(&e.place);
      if (ours && ok && placed) {
        __atomic_store_n(&n->offset, e.place.off, __ATOMIC_RELEASE);
      } else if (pending) {
        if (ok && placed) erase_disk(e.place.off);
        node_release(e.ref, e.w1, e.w2);
      }
    }
    break;
  }
  if (ok && !g_nostore) {
    std::vector<long_rec> recs;
    recs.reserve(b->entries.size());
    for (const hist_batch::entry &e : b->entries)
      if (e.gid >= 0) recs.push_back(long_rec{e.w1, e.w2, e.gid, e.number});
    long_add_run(recs.data(), (int)recs.size());
  }
  b->entries.clear();
  b->lines.clear();
  b->line_count = 0;
  return ok;
}

void hist_set_lock_wait(int seconds) { g_fidx_wait_s.store(seconds > 0 ? seconds : 10); }

void hist_set_flush_pause(void (*fn)(void *user), void *user) {
  g_flush_pause_user.store(user);
  g_flush_pause.store(fn);
}

int hist_batch_drop(hist_batch *b) {
  // A flushed batch holds nothing: its end takes no lock.
  if (!b || b->entries.empty()) return 1;
  // Whatever was never flushed is not kept: the ids go again.
  {
    mutex_guard lock(MUTEX_HISTORY);
    for (const hist_batch::entry &e : b->entries) {
      // Also a node hist_remove has taken the id of (its second word cleared).
      HistNode *n = e.ref && e.ref <= g_slabs.size() * HIST_SLAB_NODES ? node_at(e.ref) : nullptr;
      if (n && n->w1 == e.w1 && node_offset(n) == k_no_record) node_release(e.ref, e.w1, e.w2);
    }
  }
  b->entries.clear();
  b->lines.clear();
  b->line_count = 0;
  return 1;
}

int hist_batch_free(hist_batch *b) {
  hist_batch_drop(b);
  if (b && !b->spare.empty()) {
    mutex_guard lock(MUTEX_HISTORY);
    spare_free(b);
  }
  delete b;
  return 1;
}

int hist_have(const char *message_id) {
  hist_id id;
  hist_id_of(message_id, &id);
  return hist_have_id(&id);
}

int hist_have_id(const hist_id *id) { return lookup_mem(id->w1, id->w2, id->key, nullptr, 0); }

int hist_lookup(const char *message_id, int *gid, int *number, int use_long) {
  hist_id id;
  hist_id_of(message_id, &id);
  uint32_t w1 = id.w1, w2 = id.w2;
  HistRec r;
  if (lookup_mem(w1, w2, id.key, &r, 1)) {
    *gid = r.gid;
    *number = r.number;
    return 1;
  }
  if (use_long && !g_nostore && long_find_words(w1, w2, gid, number, nullptr, 0)) {
    imsg("long: found in long history index\n");
    return 1;
  }
  return 0;
}

namespace {

// A reservation names the id by its second word and its key; the slot is chosen by the first.
uint64_t reserve_value(const hist_id *id) { return (uint64_t)id->w2 << 32 | id->key; }

}  // namespace

int hist_reserve(mlink *m, const char *message_id) {
  (void)m;
  hist_id id;
  hist_id_of(message_id, &id);
  return hist_reserve_id(&id);
}

int hist_reserve_id(const hist_id *id) {
  uint64_t value = reserve_value(id);
  std::atomic<uint64_t> &slot = g_reserve[id->w1 % HIST_RESERVE_SLOTS];
  if (slot.load() == value) return 0;
  if (lookup_mem(id->w1, id->w2, id->key, nullptr, 0)) return 0;
  slot.store(value);
  return 1;
}

int hist_reserve_clear(const char *message_id) {
  hist_id id;
  hist_id_of(message_id, &id);
  return hist_reserve_clear_id(&id);
}

int hist_reserve_clear_id(const hist_id *id) {
  uint64_t value = reserve_value(id);
  // Only the id's own reservation goes: the slot may hold another transfer's id by now.
  return g_reserve[id->w1 % HIST_RESERVE_SLOTS].compare_exchange_strong(value, (uint64_t)1 << 32 | 2) ? 1 : 0;
}

int hist_remove(const char *message_id) {
  hist_id id;
  hist_id_of(message_id, &id);
  return hist_remove_words(id.w1, id.w2, id.key);
}

int hist_remove_words(uint32_t w1, uint32_t w2, uint32_t key) {
  {
    mutex_guard lock(MUTEX_HISTORY);
    for (HistNode *n = chain_find(w1, w2, 0, nullptr); n; n = chain_find(w1, w2, 0, n)) {
      // Another id's record of the same words stays; one without a key may be this id's.
      if ((n->key != key && n->key != 0) || node_offset(n) == k_claim) continue;
      if (int32_t off = node_offset(n); off >= 0) erase_disk(off);
      write_latch wl;
      n->w2 = 0;
    }
    // A claim has no record and nobody waits on its node: it goes at once.
    while (uint32_t ref = claim_ref(w1, w2, key)) node_release(ref, w1, w2);
  }
  int gid, number;
  if (!g_nostore) long_find_words(w1, w2, &gid, &number, nullptr, 1);
  return 0;
}

namespace {

// The newest records of hist.idx, at most count, oldest first: those just below the write
// offset and, after a wrap, those at the file's end.
std::vector<HistRec> newest_records(long long count, std::vector<long long> *offsets = nullptr) {
  std::vector<HistRec> tail;
  mutex_guard lock(MUTEX_HISTORY);
  if (!fidx_take(__FILE__, __LINE__)) return tail;
  if (idx_open()) {
    long long size = lib_fd_size(g_idx_fd, __FILE__, __LINE__);
    long long want = count * HIST_REC_SIZE;
    long long from = std::max(0LL, g_write_off - want);
    long long more = want - (g_write_off - from);
    long long tail_from = std::max(g_write_off, size - more);
    std::vector<unsigned char> b((size_t)want);
    if (more > 0 && tail_from < size) {
      ssize_t n = pread(g_idx_fd, b.data(), (size_t)(size - tail_from), tail_from);
      for (ssize_t i = 0; i + HIST_REC_SIZE <= n; i += HIST_REC_SIZE) {
        tail.push_back(rec_from_bytes(&b[(size_t)i]));
        if (offsets) offsets->push_back(tail_from + i);
      }
    }
    ssize_t n = pread(g_idx_fd, b.data(), (size_t)(g_write_off - from), from);
    for (ssize_t i = 0; i + HIST_REC_SIZE <= n; i += HIST_REC_SIZE) {
      tail.push_back(rec_from_bytes(&b[(size_t)i]));
      if (offsets) offsets->push_back(from + i);
    }
  }
  MUTEX_FREE(MUTEX_FIDX);
  return tail;
}

}  // namespace

int hist_newest(int count, void (*cb)(void *user, const HistRec *r), void *user) {
  std::vector<HistRec> tail = newest_records(count);
  for (const HistRec &r : tail) cb(user, &r);
  return (int)tail.size();
}

int hist_unnumbered_recent(int window,
                           void (*cb)(void *user, uint32_t w1, uint32_t w2, uint32_t key, int gid, int time),
                           void *user) {
  std::vector<long long> offsets;
  std::vector<HistRec> tail = newest_records(UNNUMBERED_SCAN, &offsets);
  int newest = 0;
  for (const HistRec &r : tail) newest = std::max(newest, r.time);
  std::set<std::tuple<uint32_t, uint32_t, uint32_t>> seen;
  int count = 0;
  for (size_t i = 0; i < tail.size(); i++) {
    const HistRec &r = tail[i];
    if (r.number >= 0 || r.time < newest - window || (r.w1 == -1 && r.w2 == -1)) continue;
    // The key the record's node carries (0: none known).
    uint32_t key = 0;
    {
      read_latch rl;
      for (HistNode *n = chain_find((uint32_t)r.w1, (uint32_t)r.w2, 0, nullptr); n;
           n = chain_find((uint32_t)r.w1, (uint32_t)r.w2, 0, n))
        if (node_offset(n) == offsets[i]) key = n->key;
    }
    if (!seen.insert({(uint32_t)r.w1, (uint32_t)r.w2, key}).second) continue;
    HistRec best;
    // A numbered record of the id anywhere in the history settles it.
    if (lookup_mem((uint32_t)r.w1, (uint32_t)r.w2, key, &best, 1) && best.number >= 0) continue;
    cb(user, (uint32_t)r.w1, (uint32_t)r.w2, key, r.gid, r.time);
    count++;
  }
  return count;
}

int hist_close(void) {
  MUTEX_GET(MUTEX_HISTORY);
  hist_at_save();
  MUTEX_GET(MUTEX_FIDX);
  idx_close();
  MUTEX_FREE(MUTEX_FIDX);
  hist_dat_close();
  MUTEX_FREE(MUTEX_HISTORY);
  return 1;
}

void hist_free(void) {
  mutex_guard lock(MUTEX_HISTORY);
  hist_close();
  {
    // The chains go with the slabs, so a late lookup finds nothing rather than freed nodes.
    write_latch wl;
    slabs_free_all();
    g_slab_gen++;
    g_current = nullptr;
    g_free_total = 0;
    if (g_chains) memset(g_chains, 0, sizeof(uint32_t) * (size_t)g_chains_count);
  }
}

void hist_reset(void) { hist_free(); }

int hist_add_missing(int gid, int number, const char *message_id, int force) {
  int g, n;
  if (!force && hist_lookup(message_id, &g, &n, 0) && n >= 0) return 0;
  group_list list{};
  list.count = 1;
  list.gid[0] = gid;
  list.number[0] = number;
  hist_add(message_id, (int)time(nullptr), &list, 0);
  return 1;
}

int hist_add_xref(const char *message_id, const char *xref) {
  group_list list{};
  hist_parse_xref(xref, &list);
  return hist_add(message_id, (int)time(nullptr), &list, 0);
}

int hist_test_lookup(int gid, int number, const char *message_id, int *mem_hits, int *long_hits, int *misses) {
  (void)gid, (void)number;
  int g, n;
  if (hist_lookup(message_id, &g, &n, 0)) {
    (*mem_hits)++;
    return 1;
  }
  uint32_t w1, w2;
  hist_hash(message_id, &w1, &w2);
  if (!g_nostore && long_find_words(w1, w2, &g, &n, nullptr, 0)) {
    (*long_hits)++;
    return 1;
  }
  (*misses)++;
  return 0;
}

char *hist_status(char *buf) {
  struct stat st;
  int hours = 0;
  if (stat("hist_cycle.dat", &st) == 0) hours = (int)(((long long)time(nullptr) - st.st_mtime) / 3600);
  double fill = g_R ? (double)(g_write_off / HIST_REC_SIZE) * 100.0 / g_R : 0;
  snprintf(buf, HIST_TEXT_SIZE, "hist: at %lld %3.2f%%, Cycled %d hours ago\r\n", g_write_off, fill, hours);
  return buf;
}

long long hist_node_counts(long long *free_nodes, long long *tenth) {
  long long empty = 0, all = 0;
  if (tenth) std::fill(tenth, tenth + 10, 0LL);
  {
    mutex_guard lock(MUTEX_HISTORY);
    for (HistSlab *s : g_slabs) {
      for (const HistNode &n : s->nodes) {
        all++;
        if (n.w1 == 0 || node_offset(&n) == k_spare) {
          empty++;
          continue;
        }
        long long t = g_R ? (long long)node_offset(&n) / HIST_REC_SIZE * 10 / g_R : 0;
        if (tenth) tenth[std::clamp<long long>(t, 0, 9)]++;
      }
    }
  }
  if (free_nodes) *free_nodes = empty;
  return all;
}

int hist_ring_records(void) { return g_R; }

int hist_parse_xref(const char *text, group_list *list) {
  list->count = 0;
  if (!text) return 0;
  std::string copy(text);
  char *save = nullptr;
  int words = 0;
  for (char *w = strtok_r(copy.data(), " ,\r\n\t", &save); w && words < 299;
       w = strtok_r(nullptr, " ,\r\n\t", &save), words++) {
    char *colon = strchr(w, ':');
    if (!colon) continue;
    *colon = 0;
    int gid = group_find(w);
    if (gid < 0 || list->count >= GROUP_LIST_MAX) continue;
    list->gid[list->count] = gid;
    list->number[list->count] = atoi(colon + 1);
    list->count++;
  }
  return list->count;
}

int hist_test(const char *option) {
  if (!option) option = "";
  if (strcmp(option, "basic") == 0) test_basic(1, 0, 50, 0, "Hist_test_basic", true, true);
  else if (strcmp(option, "basic2") == 0) test_basic(0, 0, 50, 0, "Hist_test_basic2", false, true);
  else if (strcmp(option, "basic3") == 0) test_reserve();
  else if (strcmp(option, "big") == 0) test_basic(1, 0, 55000, 46000, "Hist_test_basic", true, false);
  else if (strcmp(option, "big2") == 0) test_basic(0, 0, 55000, 0, "Hist_test_basic", true, false);
  else if (strcmp(option, "newnews") == 0) hist_newnews_test();
  else printf("Unknown option (%s)\n", option);
  fflush(stdout);
  return 1;
}
