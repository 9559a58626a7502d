// Byte totals and named counters.
#include "common/misc.h"

#include <string.h>

#include <atomic>

#include "runtime/dmalloc.h"
#include "runtime/lib_hash.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"

namespace {

// Whole bytes in 64-bit counters: every addition lands exactly, without a lock. Every reply adds
// to them, so each thread adds to one of several shards on lines of their own and a reading sums
// the shards.
constexpr int k_shards = 16;
struct alignas(64) byte_shard {
  std::atomic<long long> in{0}, out{0};
};
byte_shard g_shards[k_shards];
std::atomic<unsigned> g_next_shard{0};

// A thread draws a ticket on its first call and keeps that shard for life. With 16 shards, tickets
// 0 and 16 share one, which costs speed but no accuracy because the additions are atomic.
byte_shard &my_shard() {
  static thread_local byte_shard *mine = &g_shards[g_next_shard.fetch_add(1, std::memory_order_relaxed) % k_shards];
  return *mine;
}

struct named_counter {
  char name[MISC_COUNTER_NAME + 1];
  int total;
  named_counter *next;
};

named_counter *g_counters[MISC_COUNTER_BUCKETS];  // guarded by lock kind 12 (DAYS)

// The caller holds MUTEX_DAYS and passes the bucket computed from the same shortened key that is
// stored.
named_counter *find_locked(const char *name, int bucket) {
  for (named_counter *c = g_counters[bucket]; c; c = c->next)
    if (strcmp(c->name, name) == 0) return c;
  return nullptr;
}

}  // namespace

int misc_bytes_in_add(int bytes) {
  if (bytes > 0) my_shard().in.fetch_add(bytes, std::memory_order_relaxed);
  return 1;
}

int misc_bytes_out_add(int bytes) {
  if (bytes > 0) my_shard().out.fetch_add(bytes, std::memory_order_relaxed);
  return 1;
}

// The shards are read one after another without a lock, so additions made meanwhile may or may not
// be included.
int misc_bytes_get(double *in, double *out) {
  long long sum_in = 0, sum_out = 0;
  for (const byte_shard &s : g_shards) {
    sum_in += s.in.load(std::memory_order_relaxed);
    sum_out += s.out.load(std::memory_order_relaxed);
  }
  if (in) *in = (double)sum_in;
  if (out) *out = (double)sum_out;
  return 1;
}

// The name is shortened before it is hashed, so names that agree in their first 20 characters
// share one counter.
int misc_counter_add(const char *name, int amount) {
  char key[MISC_COUNTER_NAME + 1];
  lib_ncpy(key, name ? name : "", MISC_COUNTER_NAME);
  int bucket = lib_hash_str(key, MISC_COUNTER_BUCKETS);
  mutex_guard lock(MUTEX_DAYS);
  named_counter *c = find_locked(key, bucket);
  if (!c) {
    c = (named_counter *)DCALLOC(1, sizeof(named_counter));
    lib_ncpy(c->name, key, MISC_COUNTER_NAME);
    c->next = g_counters[bucket];
    g_counters[bucket] = c;
  }
  // The division drops the remainder on each call: 250 adds 2, and two calls with 50 add nothing.
  c->total += amount / 100;
  int total = c->total;
  return total;
}

int misc_counter_get(const char *name) {
  char key[MISC_COUNTER_NAME + 1];
  lib_ncpy(key, name ? name : "", MISC_COUNTER_NAME);
  mutex_guard lock(MUTEX_DAYS);
  named_counter *c = find_locked(key, lib_hash_str(key, MISC_COUNTER_BUCKETS));
  int total = c ? c->total : 0;
  return total;
}

int misc_counters_clear(void) {
  mutex_guard lock(MUTEX_DAYS);
  // head refers to the bucket itself, so it is NULL when the inner loop ends and later additions
  // start a new chain.
  for (auto &head : g_counters) {
    while (head) {
      named_counter *c = head;
      head = c->next;
      DFREE(c);
    }
  }
  return 1;
}
