// Reading the group article index: loaded blocks, cursors over a group's live articles, copies of
// one record, and the diagnostics.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "news/news.h"
#include "news/store/article.h"
#include "news/store/db.h"
#include "news/store/group.h"
#include "news/store/index_int.h"
#include "platform/linux_file.h"
#include "platform/linux_mem.h"
#include "runtime/emsg.h"
#include "runtime/mutex.h"

int g_idx_fd_limit = DB_READ_CACHE;

namespace {

enum { k_cursor_steps = 100000, k_skip_logs = 99 };

// Full blocks come from chunks of 2 MB that the kernel may back with huge pages (lock 70). Random
// reads over a large store touch one record in each of a thousand 36 KB blocks; in small pages
// nearly every touch missed the TLB. A chunk is made huge only once all its blocks are taken: a
// store read a little holds a few blocks, in the small pages they fill, not a whole 2 MB page.
// A block of a few records goes to the heap instead, where it takes a page or two.
constexpr size_t k_chunk_bytes = LINUX_MEM_HUGE_BYTES;
constexpr int k_chunk_blocks = (int)(k_chunk_bytes / sizeof(idx_block));
constexpr int k_chunks_max = IDX_BLOCKS_MAX / k_chunk_blocks + 2;
constexpr int k_heap_recs = 100;  // up to this many records a block lives on the heap
char *g_chunks[k_chunks_max];
int g_nchunks = 0;
int g_nchunks_huge = 0;  // the first this many chunks have been made huge
idx_block *g_free_slots[k_chunks_max * k_chunk_blocks];
int g_nfree_slots = 0;

bool pool_holds(const idx_block *b) {
  for (int i = 0; i < g_nchunks; i++)
    if ((const char *)b >= g_chunks[i] && (const char *)b < g_chunks[i] + k_chunk_bytes) return true;
  return false;
}

// Lock 70 held: a block's room, from the chunks while they have a free slot or room for another.
idx_block *block_alloc_locked() {
  if (!g_nfree_slots && g_nchunks < k_chunks_max) {
    if (char *c = (char *)linux_mem_region_map(k_chunk_bytes)) {
      g_chunks[g_nchunks++] = c;
      for (int i = k_chunk_blocks - 1; i >= 0; i--) g_free_slots[g_nfree_slots++] = (idx_block *)(c + i * sizeof(idx_block));
    }
  }
  if (!g_nfree_slots) return new idx_block;
  idx_block *b = g_free_slots[--g_nfree_slots];
  // No slot left free: every chunk so far is full (a new one is made only then).
  if (!g_nfree_slots)
    for (; g_nchunks_huge < g_nchunks; g_nchunks_huge++) linux_mem_region_huge(g_chunks[g_nchunks_huge], k_chunk_bytes);
  return b;
}

// Lock 70 held.
void block_free_locked(idx_block *b) {
  if (pool_holds(b)) g_free_slots[g_nfree_slots++] = b;
  else delete b;
}

// Lock 70 held.
void block_unref_locked(idx_block *b) {
  if (b && --b->refs <= 0) block_free_locked(b);
}

static_assert(IDX_FILE_RECS % IDX_BLOCK_RECS == 0, "an aligned block lies within one file");

// Read descriptors kept open (lock 70): random reads over a large store would otherwise open and
// close an index file for most records they read. At most g_idx_fd_limit, one a group (its last
// file read); past that the next group's from a turning hand is closed.
int g_idx_nfds = 0, g_idx_fd_hand = 0;

// Lets go of one reference; the last closes the descriptor.
void read_fd_unref(IdxReadFd *r) {
  if (r && r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    close(r->fd);
    delete r;
  }
}

// Lock 70 held: the group's kept descriptor of the file holding number, opened when needed and
// kept for the next reads; NULL when there is no such file. Index files are written in place, so
// the descriptor sees every write; a removal lets it go (idx_forget_fd_locked).
IdxReadFd *read_fd_locked(int gid, int number) {
  IdxGroup &g = g_idx_groups[gid];
  int file = number / IDX_FILE_RECS;
  if (g.rd && g.rd->file == file) return g.rd;
  idx_forget_fd_locked(gid);
  char path[IDX_TEXT_SIZE];
  int fd = idx_open_file(gid, number, O_RDONLY, path);
  if (fd < 0) return nullptr;
  linux_file_no_atime(fd);
  IdxReadFd *r = new (std::nothrow) IdxReadFd;
  if (!r) {
    close(fd);
    return nullptr;
  }
  for (int turns = 0; g_idx_nfds >= g_idx_fd_limit && turns < g_idx_ngids; turns++) {
    g_idx_fd_hand = (g_idx_fd_hand + 1) % g_idx_ngids;
    idx_forget_fd_locked(g_idx_fd_hand);
  }
  r->refs.store(1);
  r->seq.store(0);
  r->fd = fd;
  r->file = file;
  g.rd = r;
  g_idx_nfds++;
  return r;
}

// Lock 70 held. A new block from first on, with the table's and the caller's references; NULL
// when the file holds nothing from first on, or (number >= 0) not number.
idx_block *load_block(int gid, int first, int number) {
  IdxReadFd *rd = read_fd_locked(gid, first);
  if (!rd) return nullptr;
  int fd = rd->fd;
  int slot = first % IDX_FILE_RECS;
  int want = IDX_FILE_RECS - slot < IDX_BLOCK_RECS ? IDX_FILE_RECS - slot : IDX_BLOCK_RECS;
  idx_block *b = block_alloc_locked();
  ssize_t n = pread(fd, b->recs, (size_t)want * IDX_REC_SIZE, (off_t)slot * IDX_REC_SIZE);
  int got = n > 0 ? (int)(n / IDX_REC_SIZE) : 0;
  dmsg("idx_get_mblock_raw2: Read from %d, got %d group=%d num=%d\n", slot, got, gid, first);
  if (got <= 0 || (number >= 0 && number - first >= got)) {
    block_free_locked(b);
    return nullptr;
  }
  if (got <= k_heap_recs && pool_holds(b)) {
    idx_block *small = new idx_block;
    memcpy(small->recs, b->recs, (size_t)got * IDX_REC_SIZE);
    block_free_locked(b);
    b = small;
  }
  b->count = got;
  b->first = first;
  b->refs = 2;
  return b;
}

// One past the last number a block holds; past the largest int for a block that holds it.
long long block_end(const idx_block *b) { return (long long)b->first + b->count; }

int gone(int slot, int *bodycache) {
  *bodycache = 0;
  return slot < 0 || db_bucket_gone(slot, bodycache);
}

}  // namespace

void idx_forget_fd_locked(int gid) {
  IdxGroup &g = g_idx_groups[gid];
  IdxReadFd *r = g.rd;
  if (!r) return;
  g.rd = nullptr;
  g_idx_nfds--;
  // A read in flight on it reads again, from whatever file the number now has.
  r->seq.fetch_add(1);
  read_fd_unref(r);
}

void idx_mark_write_locked(int gid) {
  IdxReadFd *r = g_idx_groups[gid].rd;
  if (r) r->seq.fetch_add(1);
}

void idx_write_begin(int gid) {
  mutex_guard lock(MUTEX_IDX);
  if (!g_idx_groups || isbadgid(gid)) return;
  g_idx_groups[gid].writing++;
  idx_mark_write_locked(gid);
}

void idx_write_end(int gid) {
  mutex_guard lock(MUTEX_IDX);
  if (!g_idx_groups || isbadgid(gid)) return;
  if (g_idx_groups[gid].writing > 0) g_idx_groups[gid].writing--;
  idx_mark_write_locked(gid);
}

void idx_forget_block_locked(int gid) {
  IdxGroup &g = g_idx_groups[gid];
  if (!g.block) return;
  block_unref_locked(g.block);
  g.block = nullptr;
  g_idx_nblocks--;
}

// Lock 70 held: the group's block holding number, loaded when needed; no reference taken. A
// walk's block starts at the number asked for; a single record's (aligned) at the block boundary
// below it, so random reads over a group of up to a block's numbers load it once, not again for
// every number below the last one read.
static idx_block *block_locked(int gid, int number, bool aligned = false) {
  if (!g_idx_groups || number < 0 || isbadgid(gid)) return nullptr;
  // A reader sees every queued record.
  idx_flush_locked(gid);
  IdxGroup &g = g_idx_groups[gid];
  idx_block *b = g.block;
  if (b && number >= g.block_first && number < g.block_end) return b;
  idx_forget_block_locked(gid);
  if (g_idx_nblocks > IDX_BLOCKS_MAX) {
    for (int i = 0; i < g_idx_ngids; i++) idx_forget_block_locked(i);
  }
  b = aligned ? load_block(gid, number - number % IDX_BLOCK_RECS, number) : load_block(gid, number, -1);
  if (b) {
    b->refs--;  // the caller takes its own
    g.block = b;
    g.block_first = b->first;
    g.block_end = block_end(b);
    g_idx_nblocks++;
  }
  return b;
}

// A single record's read from a kept descriptor, made after lock 70 is let go: a reference on the
// descriptor and its write count as the lock saw them.
struct outside_read {
  IdxReadFd *rd = nullptr;
  unsigned seq = 0;
};

// Lock 70 held: one record of the file. 1 when the file holds it. With outside, when no write to
// the group's files goes on, the read is left to the caller (the descriptor taken into outside).
static int read_record(int gid, int number, IdxRec *out, outside_read *outside) {
  IdxReadFd *rd = read_fd_locked(gid, number);
  if (!rd) return 0;
  if (outside && !g_idx_groups[gid].writing) {
    rd->refs.fetch_add(1, std::memory_order_relaxed);
    outside->rd = rd;
    outside->seq = rd->seq.load();
    return 1;
  }
  return pread(rd->fd, out, sizeof *out, (off_t)(number % IDX_FILE_RECS) * IDX_REC_SIZE) == (ssize_t)sizeof *out;
}

// Lock 70 held: the record of number into out, from the group's block when it holds number, else
// from the file. A block (of the boundary below number) is loaded only when two different
// numbers in a row missed the block inside one block's range: a reader going through the
// group; random reads over a large group read one record a miss, not a block's worth. 0 when no
// file holds number; else 1, with out filled when at lies below count, or with the file's read
// left to the caller in outside (see read_record).
static int record_locked(int gid, int number, IdxRec *out, int *at, int *count, outside_read *outside) {
  if (!g_idx_groups || number < 0 || isbadgid(gid)) return 0;
  if (!idx_flush_locked(gid) && idx_queued_get_locked(gid, number, out)) {
    *at = 0;
    *count = 1;
    return 1;
  }
  IdxGroup &g = g_idx_groups[gid];
  idx_block *b = g.block;
  if (!b || number < g.block_first || number >= g.block_end) {
    long long previous = g.missed - 1;
    bool walking = g.missed && previous != number && previous / IDX_BLOCK_RECS == number / IDX_BLOCK_RECS;
    g.missed = (long long)number + 1;
    if (!walking) {
      *at = 0;
      *count = read_record(gid, number, out, outside);
      return *count;
    }
    b = block_locked(gid, number, true);
    if (!b) return 0;
  }
  g.missed = 0;
  *at = (int)(number - g.block_first);
  *count = (int)(g.block_end - g.block_first);
  if (*at >= 0 && *at < *count) *out = b->recs[*at];
  return 1;
}

// The read left by record_locked: 1 when it read the record and no write to the group's files
// started meanwhile; the reference is given back either way.
static int read_outside(outside_read *o, int number, IdxRec *out) {
  bool whole = pread(o->rd->fd, out, sizeof *out, (off_t)(number % IDX_FILE_RECS) * IDX_REC_SIZE) == (ssize_t)sizeof *out;
  bool still = o->rd->seq.load() == o->seq;
  read_fd_unref(o->rd);
  o->rd = nullptr;
  return whole && still;
}

idx_block *index_get_mblock(int gid, int number, const char *file, int line) {
  (void)file;
  (void)line;
  mutex_guard lock(MUTEX_IDX);
  idx_block *b = block_locked(gid, number);
  if (b) b->refs++;
  return b;
}

void idx_block_release(idx_block *b) {
  if (!b) return;
  mutex_guard lock(MUTEX_IDX);
  block_unref_locked(b);
}

int idx_drop_block(int gid) {
  mutex_guard lock(MUTEX_IDX);
  if (!g_idx_groups || isbadgid(gid)) return 0;
  idx_forget_block_locked(gid);
  return 1;
}

int idx_drop_all(void) {
  mutex_guard lock(MUTEX_IDX);
  for (int gid = 0; gid < g_idx_ngids; gid++) idx_forget_block_locked(gid);
  return 1;
}

int idx_rec_live(const IdxRec *r) {
  if (r->head_len <= 0 || r->head_offset < 0 || r->head_bucket < 0) return 0;
  int bodycache = 0;
  if (db_bucket_gone(r->head_bucket, &bodycache)) return 0;
  if (r->body_bucket >= 0 && db_bucket_gone(r->body_bucket, &bodycache) && !bodycache) return 0;
  return 1;
}

int idx_cursor_init(idx_cursor *c, int gid, int start) {
  int low = 0, high = 0, count = 0;
  group_range(gid, &low, &high, &count);
  c->block = nullptr;
  c->gid = gid;
  c->low = low;
  c->high = high;
  c->current = start;
  c->body = 0;
  return 1;
}

void idx_cursor_free(idx_cursor *c) {
  idx_block_release(c->block);
  c->block = nullptr;
}

int idx_next(idx_cursor *c, int *number, int max, const char *file, int line) {
  // In 64 bits throughout: a group's numbers may run up to the largest int there is.
  long long k = (long long)c->current + 1;
  c->body = 0;
  if (k > INT_MAX) return 0;
  c->current = (int)k;
  int low_end = 1, skipped = 0, jumps = 0;
  if (c->gid < 0) return 0;
  // A low mark moved past dead records reaches the group journal, once per call: a restart would
  // bring the old low and count back, and a pass finding the marks already moved journals nothing.
  struct journal_moved {
    int gid;
    bool moved = false;
    ~journal_moved() {
      if (moved) group_add_journal(gid);
    }
  } moved{c->gid};
  // Nothing above max is given, even when the next live record lies just past it.
  long long limit = max && max < c->high ? max : c->high;
  for (int steps = 0;; steps++) {
    if (news_exiting() || (max && k > (long long)max + 1) || steps >= k_cursor_steps) return 0;
    idx_block *b = c->block;
    if (b && block_end(b) <= k) {
      idx_block_release(b);
      c->block = nullptr;
    }
    if (!c->block) {
      int low = 0, high = 0, count = 0;
      group_range(c->gid, &low, &high, &count);
      long long top = max ? max : high;
      while (!c->block && k <= high && k <= top) {
        c->block = index_get_mblock(c->gid, (int)k, file, line);
        if (c->block) break;
        // No file here: the next one starts at the next multiple of 5000.
        k = (k / IDX_FILE_RECS + 1) * IDX_FILE_RECS;
        if (++jumps <= k_skip_logs)
          imsg("idx_next: skip to %lld min=%d max=%d %s\n", k, low, high, group_name_ptr(c->gid) ? group_name_ptr(c->gid) : "");
      }
      if (!c->block) {
        dmsg("index_get_mblock failed %s:%lld max %d %d %s:%d\n", group_name_ptr(c->gid) ? group_name_ptr(c->gid) : "", k,
             max, high, file ? file : "", line);
        *number = c->current = (int)std::min<long long>(k, INT_MAX);
        return 0;
      }
    }
    b = c->block;
    bool next_step = false;
    while (k <= limit) {
      if (k >= block_end(b)) {
        next_step = true;
        break;
      }
      const IdxRec &r = b->recs[k - b->first];
      if (idx_rec_live(&r)) {
        if (r.body_len > 0) c->body = 1;
        break;
      }
      skipped++;
      // Dead records at the bottom of the group move its low past them. A number without a record
      // stops that: its article was dropped (and uncounted) already, or is still being stored.
      static const IdxRec never{};
      bool counted = r.head_bucket != IDX_UNCOUNTED;
      if (low_end && (memcmp(&r, &never, sizeof r) == 0 || !group_expire_first(c->gid, (int)k, counted))) low_end = 0;
      if (low_end) moved.moved = true;
      k++;
    }
    if (next_step) continue;
    break;
  }
  if (skipped) imsg("index, notfound %d return num %lld, max %d\n", skipped, k, max);
  if (k > limit) return 0;
  *number = c->current = (int)k;
  return news_exiting() ? 0 : 1;
}

int idx_get(int gid, int number, IdxRec *out, char *error) {
  for (int attempt = 0;; attempt++) {
    // The copy is taken under the same hold of the lock as the block's read. A single record
    // is read from the file once the lock is let go, so other readers do not wait for its pread,
    // and again under the lock when a write to the group's files may have crossed it.
    int at = 0, count = 0, have = 0;
    outside_read o;
    {
      mutex_guard lock(MUTEX_IDX);
      have = record_locked(gid, number, out, &at, &count, &o);
    }
    if (o.rd && !read_outside(&o, number, out)) {
      mutex_guard lock(MUTEX_IDX);
      have = record_locked(gid, number, out, &at, &count, nullptr);
    }
    if (!have) {
      snprintf(error, IDX_TEXT_SIZE, "No mblock for %d:%d", gid, number);
      imsg("No mblock found for %d:%d\n", gid, number);
      return 0;
    }
    if (at < 0 || at >= count) {
      snprintf(error, IDX_TEXT_SIZE, "Offset was %d so failed for %d:%d", at, gid, number);
      return 0;
    }
    int bodycache = 0;
    if (gone(out->head_bucket, &bodycache)) {
      if (attempt == 0) {
        imsg("head bucket expired, trying again, %d\n", out->head_bucket);
        idx_drop_block(gid);
        continue;
      }
      imsg("head bucket expired %d\n", out->head_bucket);
      snprintf(error, IDX_TEXT_SIZE, "Bucket expired so failed for %d:%d", gid, number);
      return 0;
    }
    int body_cache = 0;
    if (gone(out->body_bucket, &body_cache)) {
      if (out->body_bucket < 0) {
        body_cache = 0;
        db_bucket_gone(out->head_bucket, &body_cache);
      }
      if (!body_cache) {
        imsg("body bucket expired %d\n", out->body_bucket);
        snprintf(error, IDX_TEXT_SIZE, "Body bucket expired so failed for %d:%d", gid, number);
        return 0;
      }
      out->body_bucket = -1;
      out->body_len = 0;
    }
    return 1;
  }
}

void idx_release(IdxRec *rec) { (void)rec; }

int idx_show_rec(const IdxRec *r) {
  int body_cache = 0, head_cache = 0;
  int body_gone = gone(r->body_bucket, &body_cache);
  int head_gone = gone(r->head_bucket, &head_cache);
  imsg("idx: show, head len=%d pnt=%d bkt=%d, body expired=%d, head expired=%d, bodycached=%d\n", r->head_len,
       r->head_offset, r->head_bucket, body_gone, head_gone, body_cache);
  return 1;
}

int idx_show(const char *group, int number, char *text) {
  text[0] = 0;
  int gid = group_find(group);
  IdxRec r{};
  char err[IDX_TEXT_SIZE] = "";
  if (!idx_get(gid, number, &r, err)) {
    snprintf(text, IDX_SHOW_SIZE, "%s", err);
    return 0;
  }
  idx_release(&r);
  idx_block *b = index_get_mblock(gid, number, __FILE__, __LINE__);
  if (!b) {
    snprintf(text, IDX_SHOW_SIZE, "no record found - no mblock");
    return 0;
  }
  int first = b->first, count = b->count;
  idx_block_release(b);
  int cache = 0;
  int head_gone = gone(r.head_bucket, &cache);
  int body_gone = gone(r.body_bucket, &cache);
  snprintf(text, IDX_SHOW_SIZE,
           "%s:%d, head len=%d bkt=%d%s pile=%d at=%d,  body len=%d bkt=%d%s pile=%d at=%d, mblock_start=%d, len=%d", group,
           number, r.head_len, r.head_bucket, head_gone ? "expired" : "", db_bucket_pile(r.head_bucket), r.head_offset,
           r.body_len, r.body_bucket, body_gone ? "expired" : "", db_bucket_pile(r.body_bucket), r.body_offset, first,
           count);
  size_t used = strlen(text);
  int length = 0, total = 0;
  char why[IDX_TEXT_SIZE] = "";
  char *head = article_head(gid, number, &length, &total, why);
  if (head) {
    article_free_text(head);
    snprintf(text + used, IDX_SHOW_SIZE - used, "\r\nHead: %d bytes got ok", length);
  } else {
    snprintf(text + used, IDX_SHOW_SIZE - used, "\r\nHead: FAILED, %s", why);
  }
  used = strlen(text);
  why[0] = 0;
  if (article_body_length(gid, number, &length, why)) {
    snprintf(text + used, IDX_SHOW_SIZE - used, "\r\nBody: %d bytes got ok", length);
  } else {
    snprintf(text + used, IDX_SHOW_SIZE - used, "\r\nBody: FAILED, %s", why);
  }
  return 1;
}
