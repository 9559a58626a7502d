// Block pools, the string hash and the pair table.
#include "runtime/qpair.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"

// Every block starts with a pointer to itself and the link to the next block.
struct pool_block {
  pool_block *self;
  pool_block *next;
};

namespace {

// Block sizes passed around here leave this header out; offsets into a block include it.
constexpr int k_block_head = (int)sizeof(pool_block);
constexpr int k_min_first = 1000;
constexpr int k_min_block = 108;
// Records carved from a pool hold pointers: they start on 8-byte boundaries.
constexpr int k_record_align = 8;
// Shared by all empty strings from pool_strdup, in any pool, so nobody may write through such a
// pointer.
char k_empty[1] = "";

pool_block *block_new(int size, const char *file, int line) {
  pool_block *b = (pool_block *)dmalloc_calloc(1, size + k_block_head, file, line);
  b->self = b;
  b->next = nullptr;
  return b;
}

// Aligns the real address, not the offset. With alignment 8 and an address that leaves 5, the pad
// is 3; one that leaves 0 gets (8 - 0) % 8 = 0. room may drop below zero here, which
// pool_alloc_align then treats as a full block.
void pad_to(block_pool *pool, int alignment) {
  if (alignment <= 1) return;
  uintptr_t at = (uintptr_t)pool->last + (uintptr_t)pool->offset;
  int pad = (int)((alignment - at % (uintptr_t)alignment) % (uintptr_t)alignment);
  pool->offset += pad;
  pool->room -= pad;
}

// Each new block doubles the last size, 1000 to 2000 to 4000, until doubling would pass INT_MAX /
// 2; a request larger than that gets a block of its own size. Whatever room the old last block had
// is given up, as allocation works in the last block alone.
void block_add(block_pool *pool, int n) {
  long long size = (long long)pool->block_size * 2;
  if (size > INT_MAX / 2) size = pool->block_size;
  if (size < n) size = n;
  if (size < k_min_block) size = k_min_block;
  pool->block_size = (int)size;
  pool_block *b = block_new(pool->block_size, pool->file, pool->line);
  pool->total += pool->block_size + k_block_head;
  pool->last->next = b;
  pool->last = b;
  pool->offset = k_block_head;
  pool->room = pool->block_size;
}

// Nodes go in at the head of their bucket, so among duplicate names the one added last is found.
qpair_node *bucket_find(qpair_table *t, const char *name) {
  for (qpair_node *n = t->buckets[t->hash(name, t->nbuckets)]; n; n = n->bnext) {
    if (strcmp(n->name, name) == 0) return n;
  }
  return nullptr;
}

// Takes the node out of both lists. A null bprev or prev means the node is the head of that list,
// so the bucket or t->first must be moved on instead. The memory stays in the pool and is just
// counted as waste, until qpair_compact or qpair_free releases the pool.
void node_unlink(qpair_table *t, qpair_node *n) {
  if (n->bprev) {
    n->bprev->bnext = n->bnext;
  } else {
    t->buckets[t->hash(n->name, t->nbuckets)] = n->bnext;
  }
  if (n->bnext) n->bnext->bprev = n->bprev;
  if (n->prev) {
    n->prev->next = n->next;
  } else {
    t->first = n->next;
  }
  if (n->next) n->next->prev = n->prev;
  pool_waste_str(t->pool, n->name);
  pool_waste_add(t->pool, (int)sizeof(qpair_node));
}

// Copies both texts into the pool and puts the node at the front of its bucket and of the
// all-pairs list. It does not look for an existing name; qpair_set does that first, while
// qpair_append allows duplicates.
void node_add(qpair_table *t, const char *name, const char *value) {
  qpair_node *n = (qpair_node *)pool_alloc_align(t->pool, (int)sizeof(qpair_node), k_record_align);
  n->name = pool_strdup(t->pool, name);
  n->value = pool_strdup(t->pool, value);
  n->bprev = nullptr;
  n->prev = nullptr;
  qpair_node **head = &t->buckets[t->hash(name, t->nbuckets)];
  n->bnext = *head;
  if (*head) (*head)->bprev = n;
  *head = n;
  n->next = t->first;
  if (t->first) t->first->prev = n;
  t->first = n;
}

// A null prefix matches nothing, an empty one everything.
bool starts_with(const char *text, const char *prefix) {
  return prefix && strncmp(text, prefix, strlen(prefix)) == 0;
}

// Reads name=value pairs and stores each with qpair_set, so a repeated name keeps its last value
// yet counts each time. text is changed: every '=' that ends a name becomes a terminator. With
// blank_ends, a=1 b="x y" gives a as 1 and b as x y; without it, an unquoted value runs on over
// blanks to a quote or the end of the text.
int parse_items(char *text, qpair_table **t, char *work, int size, bool blank_ends) {
  if (!text || !work || size < 1) return 0;
  int items = 0;
  char *p = text;
  for (;;) {
    while (*p == ' ' || *p == '\t') p++;
    if (!*p) break;
    char *eq = strchr(p, '=');
    if (!eq) break;
    *eq = 0;
    const char *name = p;
    p = eq + 1;
    bool quoted = *p == '"';
    if (quoted) p++;
    int w = 0;
    while (*p) {
      if (*p == '"') {
        p++;
        break;
      }
      if (blank_ends && !quoted && (*p == ' ' || *p == '\t')) break;
      // A backslash makes the next character literal, so \" does not end the value. A lone one at
      // the very end is kept as it is.
      if (*p == '\\' && p[1]) p++;
      // Characters beyond the limit are dropped but still scanned, so the next pair starts at the
      // right place.
      if (w < size - 9) work[w++] = *p;
      p++;
    }
    work[w] = 0;
    qpair_set(t, name, work, __FILE__, __LINE__);
    items++;
  }
  return items;
}

}  // namespace

// ---- block pool ----

block_pool *pool_new(int block_size, const char *file, int line) {
  int size = block_size < k_min_first ? k_min_first : block_size;
  pool_block *b = block_new(size, file, line);
  block_pool *pool = (block_pool *)((char *)b + k_block_head);
  int head = (int)sizeof(block_pool);
  pool->first = pool->last = b;
  pool->waste = 0;
  pool->used = head;
  pool->room = size - head;
  pool->offset = k_block_head + head;
  pool->block_size = size;
  pool->total = size + k_block_head;
  pool->file = file;
  pool->line = line;
  pool->reset_block_size = pool->block_size;
  pool->reset_used = pool->used;
  pool->reset_offset = pool->offset;
  return pool;
}

// Bump allocation: single pieces are never given back. A request that would exactly fill the
// remaining room also opens a new block. The bytes are not cleared, and after pool_reset they can
// hold old data.
void *pool_alloc_align(block_pool *pool, int n, int alignment) {
  if (n < 0) n = 0;
  pad_to(pool, alignment);
  if (n >= pool->room) {
    block_add(pool, n);
    // The new block has another address, so the padding is worked out again.
    pad_to(pool, alignment);
  }
  char *at = (char *)pool->last + pool->offset;
  pool->offset += n;
  pool->room -= n;
  pool->used += n;
  return at;
}

void *pool_alloc(block_pool *pool, int n) { return pool_alloc_align(pool, n, 1); }

char *pool_alloc_text(block_pool *pool, int n) { return (char *)pool_alloc_align(pool, n, 1); }

// Null stays null, and an empty text costs no pool memory.
char *pool_strdup(block_pool *pool, const char *text) {
  if (!text) return nullptr;
  if (!text[0]) return k_empty;
  int n = (int)strlen(text) + 1;
  char *copy = pool_alloc_text(pool, n);
  memcpy(copy, text, (size_t)n);
  return copy;
}

int pool_waste_add(block_pool *pool, int n) {
  if (pool) pool->waste += n;
  return 1;
}

int pool_waste_str(block_pool *pool, const char *text) {
  if (pool && text) pool->waste += (int)strlen(text) + 1;
  return 1;
}

int pool_waste(block_pool *pool) { return pool ? pool->waste : 0; }

// Keeps the first block, because the pool record lives in it, and frees the others. Everything
// carved after the record becomes invalid, including any table made in this pool.
int pool_reset(block_pool *pool, const char *file, int line) {
  if (!pool) return 0;
  pool_block *b = pool->first->next;
  while (b) {
    pool_block *next = b->next;
    dmalloc_free(b, file, line);
    b = next;
  }
  pool->first->next = nullptr;
  pool->last = pool->first;
  pool->waste = 0;
  pool->block_size = pool->reset_block_size;
  pool->used = pool->reset_used;
  pool->offset = pool->reset_offset;
  // Undoes the split made by pool_new: 1000 + 16 - 80 gives 936 again.
  pool->room = pool->reset_block_size + k_block_head - pool->reset_offset;
  pool->total = pool->reset_block_size + k_block_head;
  return 1;
}

int pool_free(block_pool *pool, const char *file, int line) {
  if (!pool) return 0;
  pool_block *b = pool->first;  // the record itself lives in this block
  while (b) {
    // The link must be read before the block goes; the first round also frees the pool record, so
    // pool is not touched after that.
    pool_block *next = b->next;
    dmalloc_free(b, file, line);
    b = next;
  }
  return 1;
}

// ---- hash and pair table ----

unsigned int qpair_hash(const char *name, int buckets) {
  // Adds the characters as little-endian groups of four, wrapping at 32 bits: "ab" gives 97 + 98 *
  // 256 = 25185, bucket 85 of 100. Characters count as signed, so bytes from 0x80 up add negative
  // values, the same on every platform.
  uint32_t h = 0;
  for (int i = 0; name[i]; i++) {
    uint32_t v = (uint32_t)(int32_t)(signed char)name[i];
    h += v << (8 * (i % 4));
  }
  return buckets > 0 ? h % (uint32_t)buckets : 0;
}

// With a null pool the table makes and owns one. With a caller's pool own_pool stays null, and
// then qpair_compact and qpair_free leave the memory alone.
qpair_table *hash_new(int buckets, int block_size, block_pool *pool, const char *file, int line) {
  if (buckets < 1) buckets = 1;
  block_pool *own = nullptr;
  if (!pool) {
    pool = pool_new(block_size, file, line);
    own = pool;
  }
  qpair_table *t = (qpair_table *)pool_alloc_align(pool, (int)sizeof(qpair_table), k_record_align);
  int bytes = buckets * (int)sizeof(qpair_node *);
  t->buckets = (qpair_node **)pool_alloc_align(pool, bytes, k_record_align);
  // A pool that was reset hands out old bytes, and lookups need null bucket heads.
  memset(t->buckets, 0, (size_t)bytes);
  t->first = nullptr;
  t->pool = pool;
  t->own_pool = own;
  t->nbuckets = buckets;
  t->hash = qpair_hash;
  return t;
}

qpair_table *qpair_new(int buckets, const char *file, int line) {
  return hash_new(buckets, 10 * buckets, nullptr, file, line);
}

// Stores, replaces or, with a null value, removes the pair. pt must not be null; a null *pt gets a
// new table of 100 buckets, even when there is nothing to store.
int qpair_set(qpair_table **pt, const char *name, const char *value, const char *file, int line) {
  if (!name) return 1;
  if (!*pt) *pt = qpair_new(100, file, line);
  qpair_table *t = *pt;
  qpair_node *n = bucket_find(t, name);
  if (n) {
    if (n->value && value && strcmp(n->value, value) == 0) return 1;
    // The old text can't be reused in place, so its bytes are counted towards the next rebuild.
    pool_waste_str(t->pool, n->value);
    if (value) {
      n->value = pool_strdup(t->pool, value);
    } else {
      node_unlink(t, n);
    }
    // This may replace *pt and free the old pool: t, n and any node, name or value pointer a
    // caller still holds are then dead.
    qpair_compact(pt);
    return 1;
  }
  if (!value) return 1;
  node_add(t, name, value);
  return 1;
}

int qpair_set_int(qpair_table **pt, const char *name, int value, const char *file, int line) {
  char text[32];
  snprintf(text, sizeof text, "%d", value);
  return qpair_set(pt, name, text, file, line);
}

// Adds without a lookup, so the same name can appear several times; lookups see the newest.
int qpair_append(qpair_table **pt, const char *name, const char *value, const char *file, int line) {
  if (!name || !value) return 1;
  if (!*pt) *pt = qpair_new(100, file, line);
  node_add(*pt, name, value);
  return 1;
}

// With a value given, removes the pair only if that value is the stored one. It does not compact,
// so pointers to other nodes stay valid.
int qpair_del(qpair_table **pt, const char *name, const char *value, const char *, int) {
  if (!pt || !*pt || !name) return 1;
  qpair_node *n = bucket_find(*pt, name);
  if (!n) return 1;
  if (value && strcmp(n->value ? n->value : "", value) != 0) return 1;
  node_unlink(*pt, n);
  return 1;
}

qpair_node *qpair_find(qpair_table *t, const char *name) {
  if (!t || !name) return nullptr;
  return bucket_find(t, name);
}

qpair_node *qpair_find_linear(qpair_table *t, const char *name) {
  if (!t || !name) return nullptr;
  for (qpair_node *n = t->first; n; n = n->next) {
    if (strcmp(n->name, name) == 0) return n;
  }
  return nullptr;
}

// A missing name reads as an empty text; qpair_get_value returns null instead, for callers that
// must tell the two apart.
const char *qpair_get(qpair_table *t, const char *name) {
  qpair_node *n = qpair_find(t, name);
  return n && n->value ? n->value : "";
}

const char *qpair_get_value(qpair_table *t, const char *name) {
  qpair_node *n = qpair_find(t, name);
  return n ? n->value : nullptr;
}

int qpair_get_int(qpair_table *t, const char *name) { return atoi(qpair_get(t, name)); }

qpair_node *qpair_first(qpair_table *t) { return t ? t->first : nullptr; }

// The walk starts at the front and node_add inserts at the front, so the copy lists its pairs in
// reverse order. It has 100 buckets whatever the source had.
qpair_table *qpair_copy(qpair_table *t, const char *file, int line) {
  qpair_table *copy = qpair_new(100, file, line);
  for (qpair_node *n = qpair_first(t); n; n = n->next) {
    if (n->value) node_add(copy, n->name, n->value);
  }
  return copy;
}

// Rebuilds once waste exceeds both 100 bytes and three quarters of what was carved: with 2000
// bytes used, from 1501 wasted bytes on. A table in a caller's pool is left alone, since that pool
// may hold other data.
int qpair_compact(qpair_table **pt) {
  qpair_table *t = pt ? *pt : nullptr;
  if (!t || !t->own_pool) return 0;
  block_pool *pool = t->own_pool;
  if (pool->waste <= 100 || pool->waste <= pool->used * 3 / 4) return 0;
  // The copy must be complete before the old pool goes, as it reads its texts from there.
  qpair_table *copy = qpair_copy(t, pool->file, pool->line);
  qpair_free(pt, __FILE__, __LINE__);
  *pt = copy;
  return 1;
}

int qpair_keep_prefixes(qpair_table **pt, const char *prefix, const char *prefix2) {
  if (!pt || !*pt) return 1;
  for (qpair_node *n = (*pt)->first; n;) {
    qpair_node *next = n->next;
    if (!starts_with(n->name, prefix) && !starts_with(n->name, prefix2)) node_unlink(*pt, n);
    n = next;
  }
  // Must wait until the walk is over, because a rebuild frees the nodes being walked.
  qpair_compact(pt);
  return 1;
}

int qpair_drop_empty(qpair_table **pt) {
  if (!pt || !*pt) return 1;
  for (qpair_node *n = (*pt)->first; n;) {
    qpair_node *next = n->next;
    if (!n->value || !n->value[0]) node_unlink(*pt, n);
    n = next;
  }
  qpair_compact(pt);
  return 1;
}

// Walks both tables, since a name held by just one of them shows up only from that side. A missing
// name and an empty value count as equal.
int qpair_equal(qpair_table *a, qpair_table *b) {
  for (int side = 0; side < 2; side++) {
    qpair_table *x = side ? b : a, *y = side ? a : b;
    for (qpair_node *n = qpair_first(x); n; n = n->next) {
      if (!n->value) continue;
      if (strcmp(qpair_get(x, n->name), qpair_get(y, n->name)) != 0) return 0;
    }
  }
  return 1;
}

char *qpair_format_one(const char *name, const char *value, char *out, int size) {
  if (!out || size < 1) return out;
  const char *v = value ? value : "";
  // Assumes that every character of the value needs a backslash; the 5 covers '=', two quotes, the
  // blank and the terminator. For name a and value x"y that is 1 + 6 + 5 = 12, so size must be at
  // least 13. A pair that may not fit is left out whole.
  if ((long long)strlen(name) + 2 * (long long)strlen(v) + 5 >= size) {
    out[0] = 0;
    return out;
  }
  int w = 0;
  for (const char *p = name; *p; p++) out[w++] = *p;
  out[w++] = '=';
  out[w++] = '"';
  for (const char *p = v; *p; p++) {
    if (*p == '\\' || *p == '"') out[w++] = '\\';
    out[w++] = *p;
  }
  out[w++] = '"';
  out[w++] = ' ';
  out[w] = 0;
  return out;
}

char *qpair_format(qpair_table *t, char *out, int size, int) {
  if (!out || size < 1) return out;
  out[0] = 0;
  int len = 0;
  char one[5001];
  for (qpair_node *n = qpair_first(t); n; n = n->next) {
    if (!n->value || !n->value[0]) continue;
    qpair_format_one(n->name, n->value, one, sizeof one);
    int k = (int)strlen(one);
    // A pair that does not fit is skipped, but later, shorter ones may still go in. The strict
    // compare leaves room for the terminator.
    if (k < size - len) {
      memcpy(out + len, one, (size_t)k + 1);
      len += k;
    }
  }
  return out;
}

int qpair_parse_quoted(char *text, qpair_table **pt, char *work, int size) {
  return parse_items(text, pt, work, size, false);
}

int qpair_parse(char *text, qpair_table **pt, char *work, int size) {
  return parse_items(text, pt, work, size, true);
}

// Each line is a name, blanks, then the value up to the line end, trimmed on both sides. Pairs are
// added to the table in *pt, replacing equal names; a name on its own gets an empty value.
int qpair_loadfile(qpair_table **pt, const char *path) {
  FILE *f = dfopen(path, "r", __FILE__, __LINE__);
  if (!f) return 0;
  char line[5000];
  while (dfgets(line, sizeof line, f, __FILE__, __LINE__)) {
    char *p = line;
    while (*p == ' ' || *p == '\t') p++;
    char *name = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') p++;
    char *value = p;
    if (*p) {
      *p = 0;
      value = p + 1;
    }
    while (*value == ' ' || *value == '\t') value++;
    int n = (int)strlen(value);
    while (n > 0 && strchr(" \t\r\n", value[n - 1])) value[--n] = 0;
    if (name[0]) qpair_set(pt, name, value, __FILE__, __LINE__);
  }
  dfclose(f, __FILE__, __LINE__);
  return 1;
}

// Writes the lines qpair_loadfile reads. For a pair to come back unchanged, its name must hold no
// blanks and its value no line breaks or outer blanks.
int qpair_savefile(qpair_table *t, const char *path) {
  FILE *f = dfopen(path, "w", __FILE__, __LINE__);
  if (!f) return 0;
  for (qpair_node *n = qpair_first(t); n; n = n->next) {
    fprintf(f, "%s %s\n", n->name, n->value ? n->value : "");
  }
  dfclose(f, __FILE__, __LINE__);
  return 1;
}

int qpair_free(qpair_table **pt, const char *file, int line) {
  if (!pt || !*pt) return 1;
  // The table itself lives in this pool, so nothing may be read through *pt afterwards. A table in
  // a caller's pool just loses its pointer here; its memory goes with that pool.
  if ((*pt)->own_pool) pool_free((*pt)->own_pool, file, line);
  *pt = nullptr;
  return 1;
}
