// Overview bucket files and the pool of open bucket handles through which every thread reads
// and appends overview lines.
#include "news/store/xhash.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <new>
#include <string>
#include <vector>

#include "news/news.h"
#include "news/settings/nini.h"
#include "news/store/group.h"
#include "news/store/index.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_file.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"
#include "runtime/thread.h"

// The index lies in the file exactly as the entries lie in memory.
static_assert(std::endian::native == std::endian::little, "bucket indexes are little-endian");
static_assert(sizeof(xhash_entry) * XHASH_BUCKET_ITEMS == XHASH_INDEX_SIZE);

struct xhash_handle {
  FILE *file;
  xhash_entry index[XHASH_BUCKET_ITEMS];
  int dirty;
  int gid;
  int bucket;
  // The bucket this handle held before it was taken over, until the taker has written that
  // bucket's index back: a thread that wants it waits rather than opening it beside.
  std::atomic<int> prev_gid;
  std::atomic<int> prev_bucket;
  int writable;
  // Set under lock 76; cleared by its holder without it, after the last use of the handle.
  std::atomic<int> in_use;
  int owner;  // thread id, -1 for none
  int end;    // where the next line goes
  int at_end;  // the stream stands at end after an append: the next one needs no seek
  char *buffer;
  int buffer_offset;  // -1: the buffer holds nothing
  int buffer_length;
  time_t last_used;
};

namespace {

constexpr int k_file_buffer = 32000;
constexpr int k_refill_size = XHASH_BUFFER_SIZE - 2;
constexpr int k_refills = 3;
constexpr int k_affinity_seconds = 300;
constexpr int k_dir_mode = 0700;

char g_root[XHASH_TEXT_SIZE];
int g_pool_size = XHASH_DEFAULT_HANDLES;
// Slots 0..g_pool_size-1; a handle, once made, is reused for the life of the process.
xhash_handle *g_slots[XHASH_MAX_HANDLES];

// Pool counters, under lock 76.
int g_already, g_waitdup, g_nowait, g_longwait, g_allbusy, g_doopen;

const char *sys_error(int e) { return strerror(e); }

char *group_folder(int gid, char *path) {
  lib_snprintf(path, XHASH_TEXT_SIZE, "%s/hash/%d/%d", g_root, gid % 100, gid);
  return path;
}

void buffer_forget(xhash_handle *h) {
  h->buffer_offset = -1;
  h->buffer_length = 0;
  h->at_end = 0;
}

// Removes one bucket file, logging a failure.
void delete_bucket(int gid, int bucket) {
  char path[XHASH_TEXT_SIZE];
  xhash_bucket_path(gid, bucket, path);
  if (remove(path) != 0 && errno != ENOENT) emsg("xhash: Failed to delete (%s) %s\n", path, sys_error(errno));
}

// The handle's file closed and its bucket deleted: a damaged bucket is rebuilt line by line.
void drop_bucket(xhash_handle *h) {
  if (h->file) dfclose(h->file, __FILE__, __LINE__);
  h->file = nullptr;
  h->dirty = 0;
  buffer_forget(h);
  delete_bucket(h->gid, h->bucket);
}

int write_index(xhash_handle *h) {
  return dfwrite(h->index, sizeof h->index, 1, h->file, __FILE__, __LINE__) == 1;
}

// Opens h's bucket file and loads its index. 0 with err set (or empty) when it cannot be had.
// h is claimed for (gid, bucket) already.
int read_index(xhash_handle *h, int gid, int bucket, int writable, char *err) {
  h->writable = writable;
  h->dirty = 0;
  h->end = XHASH_INDEX_SIZE;
  buffer_forget(h);
  char path[XHASH_TEXT_SIZE];
  xhash_bucket_path(gid, bucket, path);
  h->file = dfopen(path, writable ? "rb+" : "rb", __FILE__, __LINE__);
  if (h->file) setvbuf(h->file, nullptr, _IOFBF, k_file_buffer);
  if (!h->file && writable && errno == ENOENT) {
    lib_mkdir_parents(path, k_dir_mode);
    h->file = dfopen(path, "wb+", __FILE__, __LINE__);
    if (!h->file) {
      imsg("xhash: CANNOT OPEN IN CREATE MODE %s\n", sys_error(errno));
      return 0;
    }
    setvbuf(h->file, nullptr, _IOFBF, k_file_buffer);
    memset(h->index, 0, sizeof h->index);
    if (!write_index(h)) {
      imsg("xhash: Unable to write index part of xover data %s\n", path);
      lib_snprintf(err, XHASH_ERROR_SIZE, "Unable to write index part of xover data %s", path);
      dfclose(h->file, __FILE__, __LINE__);
      h->file = nullptr;
      return 0;
    }
  }
  if (!h->file) return 0;
  rewind(h->file);
  size_t got = dfread(h->index, sizeof(xhash_entry), XHASH_BUCKET_ITEMS, h->file, __FILE__, __LINE__);
  if (got == XHASH_BUCKET_ITEMS) {
    if (writable) {
      for (const xhash_entry &e : h->index)
        if (e.length > 0 && e.offset >= XHASH_INDEX_SIZE && e.offset + e.length > h->end) h->end = e.offset + e.length;
    }
    return 1;
  }
  if (!ferror(h->file)) {
    // Shorter than an index: an empty bucket (a create cut short by a kill).
    memset(h->index, 0, sizeof h->index);
    return 1;
  }
  int saved = errno;
  dfclose(h->file, __FILE__, __LINE__);
  h->file = nullptr;
  if (remove(path) != 0) emsg("xhash: Failed to delete bkt (%s) %s\n", path, sys_error(errno));
  buffer_forget(h);
  lib_snprintf(err, XHASH_ERROR_SIZE, "Could not read index %s", sys_error(saved));
  return 0;
}

// Copies length bytes at offset through the read buffer. length, or -1.
int fread_fast(xhash_handle *h, char *dest, int offset, int length) {
  for (int refills = 0;; refills++) {
    if (refills == k_refills) {
      emsg("xhash: logic fault from=%d inbf_from=%d\n", offset, h->buffer_offset);
      return -1;
    }
    if (h->buffer_offset != -1 && offset >= h->buffer_offset &&
        (long long)offset + length <= (long long)h->buffer_offset + h->buffer_length) {
      memcpy(dest, h->buffer + (offset - h->buffer_offset), (size_t)length);
      return length;
    }
    h->buffer_offset = offset < 0 ? 0 : offset;
    h->buffer_length = 0;
    h->at_end = 0;
    if (fseek(h->file, h->buffer_offset, SEEK_SET) != 0) {
      imsg("xhash: fread_fast seek failed %d %s\n", offset, sys_error(errno));
      buffer_forget(h);
      return -1;
    }
    h->buffer_length = (int)dfread(h->buffer, 1, k_refill_size, h->file, __FILE__, __LINE__);
  }
}

// Under lock 76: marks h taken by the caller.
void take(xhash_handle *h) {
  if (h->in_use.exchange(1, std::memory_order_acquire)) MY_ABORT();
  h->owner = th_thread_id();
  h->last_used = time(nullptr);
}

// Under lock 76: the slot to open the bucket in, or -1 when every handle is busy.
int pick_slot(int me, time_t now) {
  for (int i = 0; i < g_pool_size; i++)
    if (g_slots[i] && !g_slots[i]->in_use && g_slots[i]->owner == me) return i;
  for (int i = 0; i < g_pool_size; i++)
    if (!g_slots[i]) return i;
  int best = -1;
  long long best_idle = 0;
  for (int i = 0; i < g_pool_size; i++) {
    xhash_handle *h = g_slots[i];
    long long idle = (long long)(now - h->last_used);
    if (!h->in_use && idle >= 1 && idle > best_idle) {
      best = i;
      best_idle = idle;
    }
  }
  if (best >= 0) g_nowait++;
  return best;
}

// Under lock 76: the slot whose handle holds (gid, bucket), or is still writing it back; -1.
int find_bucket(int gid, int bucket) {
  for (int i = 0; i < g_pool_size; i++) {
    const xhash_handle *h = g_slots[i];
    if (h && ((h->gid == gid && h->bucket == bucket) || (h->prev_gid == gid && h->prev_bucket == bucket))) return i;
  }
  return -1;
}

}  // namespace

int xhash_init(const char *root) {
  lib_ncpy(g_root, root ? root : "", XHASH_TEXT_SIZE - 1);
  int n = nini_int(nullptr, NINI_G_XOVER_NHANDLE);
  if (n <= 0) n = XHASH_DEFAULT_HANDLES;
  if (n > XHASH_MAX_HANDLES) n = XHASH_MAX_HANDLES;
  mutex_guard lock(MUTEX_XOVER);
  // A restart within the process (tests) finds no bucket of the old root open; a smaller pool
  // than before leaves the handles past it unused.
  for (xhash_handle *h : g_slots)
    if (h && !h->in_use) xhash_close(h);
  g_pool_size = n;
  return 1;
}

int xhash_pool_size(void) { return g_pool_size; }

char *xhash_bucket_path(int gid, int bucket, char *path) {
  char folder[XHASH_TEXT_SIZE];
  lib_snprintf(path, XHASH_TEXT_SIZE, "%s/x%d.xov", group_folder(gid, folder), bucket);
  return path;
}

xhash_handle *xhash_open(int gid, int bucket, int writable, char *err) {
  int me = th_thread_id();
  MUTEX_GET(MUTEX_XOVER);
  int slot = -1;
  bool waited = false;  // after the long wait any idle handle will do
  for (;;) {
    int same = find_bucket(gid, bucket);
    if (same >= 0) {
      xhash_handle *h = g_slots[same];
      if (h->in_use) {
        MUTEX_FREE(MUTEX_XOVER);
        // Readers of one range follow each other through the same bucket: wake as its holder
        // lets go, not after a fixed sleep that stalls every reader but one.
        h->in_use.wait(1, std::memory_order_acquire);
        MUTEX_GET(MUTEX_XOVER);
        g_waitdup++;
        continue;
      }
      g_already++;
      if (h->gid == gid && h->bucket == bucket && h->file && (!writable || h->writable)) {
        take(h);
        MUTEX_FREE(MUTEX_XOVER);
        return h;
      }
      slot = same;
      break;
    }
    if (waited) {
      // The bucket was looked for again above: another thread may have opened it meanwhile.
      for (int i = 0; i < g_pool_size && slot < 0; i++)
        if (!g_slots[i] || !g_slots[i]->in_use) slot = i;
      if (slot >= 0) break;
      MUTEX_FREE(MUTEX_XOVER);
      lib_sleep_ms(50);
      g_allbusy++;
      MUTEX_GET(MUTEX_XOVER);
      waited = false;
      continue;
    }
    slot = pick_slot(me, time(nullptr));
    if (slot >= 0) break;
    // Every handle was used within the last second: a busy server reads more buckets a second
    // than the pool holds, and a fixed sleep here before taking any idle handle anyway stalled
    // each of its readers for 100 ms a bucket. Take one at once.
    g_longwait++;
    waited = true;
  }
  g_doopen++;
  xhash_handle *h = g_slots[slot];
  if (!h) {
    h = new (DCALLOC(1, sizeof(xhash_handle))) xhash_handle{};
    h->gid = h->prev_gid = -1;
    h->bucket = h->prev_bucket = -1;
    buffer_forget(h);
    g_slots[slot] = h;
  }
  take(h);
  // Claimed for the new bucket before the lock goes, so that no second handle of either bucket
  // is opened while the old one is written back and the new one read.
  if (h->gid != gid || h->bucket != bucket) {
    h->prev_gid = h->gid;
    h->prev_bucket = h->bucket;
    h->gid = gid;
    h->bucket = bucket;
  }
  MUTEX_FREE(MUTEX_XOVER);
  xhash_close(h);
  // Made on first use and again after a trim; the handle is this thread's meanwhile.
  if (!h->buffer) h->buffer = (char *)DMALLOC(XHASH_BUFFER_SIZE);
  if (!read_index(h, gid, bucket, writable, err)) {
    xhash_release(h);
    return nullptr;
  }
  return h;
}

// Without lock 76: every reader and appender releases once per line, and the lock is the
// pool's one point of contention. The old bucket is written back by now.
void xhash_release(xhash_handle *h) {
  h->prev_gid.store(-1, std::memory_order_relaxed);
  h->prev_bucket.store(-1, std::memory_order_relaxed);
  if (!h->in_use.exchange(0, std::memory_order_release)) MY_ABORT();
  h->in_use.notify_all();
}

void xhash_close(xhash_handle *h) {
  if (h->file && h->dirty) {
    if (fseek(h->file, 0, SEEK_SET) != 0) imsg("xhash_close, write failed %s\n", sys_error(errno));
    if (!write_index(h)) imsg("xhash_closehdr, write failed %s\n", sys_error(errno));
    h->dirty = 0;
  }
  if (h->file) dfclose(h->file, __FILE__, __LINE__);
  h->file = nullptr;
  buffer_forget(h);
}

int xhash_get(int gid, int number, char *buf, int size, int *len, char *err) {
  err[0] = 0;
  *len = 0;
  if (gid < 0 || number < 0) return 0;
  xhash_handle *h = xhash_open(gid, number / XHASH_BUCKET_ITEMS, 0, err);
  if (!h) return 0;
  const xhash_entry e = h->index[number % XHASH_BUCKET_ITEMS];
  int ok = 0;
  if (e.length <= 0) {
    // No line: the caller builds it.
  } else if (e.length > XHASH_LINE_MAX) {
    imsg("xhash: Invalid size \n");
    lib_snprintf(err, XHASH_ERROR_SIZE, "xhash: fread failed, deleting corrupt xover index2 invalid sz %d", e.length);
    drop_bucket(h);
  } else if (e.length >= size) {
    lib_snprintf(err, XHASH_ERROR_SIZE, "Cannot return xover data as buffer is too small %d >%d", e.length, size);
  } else {
    int got = fread_fast(h, buf, e.offset, e.length);
    buf[got > 0 ? got : 0] = 0;
    const char *lf = strchr(buf, '\n');
    if (got < e.length) {
      emsg("xhash: Index must be corrupt, deleting to rebuild it now %d/%d %s\n", got, e.length, sys_error(errno));
      lib_snprintf(err, XHASH_ERROR_SIZE, "fread failed, deleting corrupt xover index");
    } else if (buf[e.length - 1] != '\n') {
      emsg("xhash: Index must be corrupt, deleting to rebuild it now3\n");
      lib_snprintf(err, XHASH_ERROR_SIZE, "fread failed, deleting corrupt xover index3");
    } else if (lf != buf + e.length - 1) {
      emsg("xhash: Index must be corrupt, deleting to rebuild it now4\n");
      lib_snprintf(err, XHASH_ERROR_SIZE, "fread failed, deleting corrupt xover index4");
    } else {
      *len = e.length;
      ok = 1;
    }
    if (!ok) {
      buf[0] = 0;
      drop_bucket(h);
    }
  }
  xhash_release(h);
  return ok;
}

int xhash_has(int gid, int number) {
  if (gid < 0 || number < 0) return 0;
  char err[XHASH_TEXT_SIZE];
  xhash_handle *h = xhash_open(gid, number / XHASH_BUCKET_ITEMS, 0, err);
  if (!h) return 0;
  int has = h->index[number % XHASH_BUCKET_ITEMS].length > 0;
  xhash_release(h);
  return has;
}

int xhash_add(int gid, int number, const char *line, int length, char *err) {
  err[0] = 0;
  if (gid < 0 || number < 0 || length <= 0 || length > XHASH_LINE_MAX) {
    lib_snprintf(err, XHASH_ERROR_SIZE, "Invalid xover line %d:%d len=%d", gid, number, length);
    return 0;
  }
  xhash_handle *h = xhash_open(gid, number / XHASH_BUCKET_ITEMS, 1, err);
  if (!h) return 0;
  // A seek would also push the stream's buffer out: consecutive appends skip it.
  if (!h->at_end && fseek(h->file, h->end, SEEK_SET) != 0) {
    lib_snprintf(err, XHASH_ERROR_SIZE, "SEEK TO end failed");
    xhash_release(h);
    return 0;
  }
  int at = h->end;
  h->index[number % XHASH_BUCKET_ITEMS] = {at, length};
  h->end += length;
  h->dirty = 1;
  // Bytes past the end (left by a killed run) may be in the buffer: they are being replaced.
  if (h->buffer_offset != -1 && at < h->buffer_offset + h->buffer_length) buffer_forget(h);
  int ok = dfwrite(line, 1, (size_t)length, h->file, __FILE__, __LINE__) == (size_t)length;
  h->at_end = ok;
  if (!ok) lib_snprintf(err, XHASH_ERROR_SIZE, "Fwrite failed in xover %s", sys_error(errno));
  xhash_release(h);
  return ok;
}

int xhash_thread_release(void) {
  int me = th_thread_id();
  time_t now = time(nullptr);
  mutex_guard lock(MUTEX_XOVER);
  for (int i = 0; i < g_pool_size; i++) {
    xhash_handle *h = g_slots[i];
    if (h && !h->in_use && (h->owner == me || now - h->last_used > k_affinity_seconds)) h->owner = -1;
  }
  return 1;
}

int xhash_trim(int idle_seconds) {
  time_t now = time(nullptr);
  int n = 0;
  mutex_guard lock(MUTEX_XOVER);
  for (int i = 0; i < XHASH_MAX_HANDLES; i++) {
    xhash_handle *h = g_slots[i];
    // A dirty handle writes its index back on close: left to the next open, not done under the
    // pool's lock.
    if (!h || h->in_use || h->dirty || now - h->last_used < idle_seconds || (!h->file && !h->buffer)) continue;
    xhash_close(h);
    DFREE(h->buffer);
    h->buffer = nullptr;
    n++;
  }
  return n;
}

int xhash_close_all(void) {
  mutex_guard lock(MUTEX_XOVER);
  for (int i = 0; i < XHASH_MAX_HANDLES; i++)
    if (g_slots[i] && !g_slots[i]->in_use) xhash_close(g_slots[i]);
  return 1;
}

namespace {

// The bucket number of a file name "x<digits>.xov", or -1.
int bucket_of(const char *name) {
  if (name[0] == 0 || name[1] < '0' || name[1] > '9') return -1;
  return atoi(name + 1);
}

// Removes the group's bucket files for which drop(bucket) says so; the count removed.
template <typename Drop>
int remove_buckets(int gid, Drop drop) {
  char folder[XHASH_TEXT_SIZE], pattern[XHASH_TEXT_SIZE];
  group_folder(gid, folder);
  lib_snprintf(pattern, XHASH_TEXT_SIZE, "%s/*.xov", folder);
  std::vector<std::string> names;
  df_find_data d;
  if (df_find *f = dffindfirst(pattern, &d, __FILE__, __LINE__)) {
    do {
      if (strcmp(d.name, ".") != 0 && strcmp(d.name, "..") != 0 && !d.is_dir) names.emplace_back(d.name);
    } while (dffindnext(f, &d, __FILE__, __LINE__));
    dffindclose(f);
  }
  int removed = 0;
  for (const std::string &name : names) {
    int bucket = bucket_of(name.c_str());
    if (bucket < 0 || !drop(bucket)) continue;
    char path[XHASH_TEXT_SIZE];
    lib_snprintf(path, XHASH_TEXT_SIZE, "%s/%s", folder, name.c_str());
    imsg("xhash: Removing (%s)\n", path);
    if (remove(path) != 0)
      imsg("xhash: Remove of (%s) failed %s\n", path, sys_error(errno));
    else
      removed++;
  }
  return removed;
}

}  // namespace

int xhash_expire(int gid, int first, int last, int all) {
  long long count = (long long)last - first + 1;
  if (count > XHASH_EXPIRE_MAX || count < 0) {
    emsg("xhash: expire skipping dubious range %lld %d-%d\n", count, first, last);
    return 1;
  }
  if (first < last) imsg("xhash: expire (%s) %lld %d %d\n", lib_nonnull(group_name_ptr(gid)), count, first, last);
  int low_bucket = first / XHASH_BUCKET_ITEMS, high_bucket = last / XHASH_BUCKET_ITEMS;
  // One mark per bucket, not per article: a range of millions costs kilobytes.
  std::vector<unsigned char> live((size_t)std::max(high_bucket - low_bucket + 1, 1), 0);
  if (!all) {
    idx_cursor c{};
    idx_cursor_init(&c, gid, first - 1);
    int n = 0;
    while (idx_next(&c, &n, last, __FILE__, __LINE__)) {
      if (n < first || n > last) continue;
      size_t k = (size_t)(n / XHASH_BUCKET_ITEMS - low_bucket);
      if (k < live.size()) live[k] = 1;
    }
    idx_cursor_free(&c);
  }
  int removed = remove_buckets(gid, [&](int bucket) {
    if (all || bucket < low_bucket || bucket > high_bucket) return true;
    return live[(size_t)(bucket - low_bucket)] == 0;
  });
  if (removed > 0 && !all) imsg("xhash: Deleted %d xover buckets\n", removed);
  return 1;
}

int xhash_expire_range(int gid, int first, int last) {
  char folder[XHASH_TEXT_SIZE], pattern[XHASH_TEXT_SIZE];
  lib_snprintf(pattern, XHASH_TEXT_SIZE, "%s/*.xov", group_folder(gid, folder));
  imsg("xhash: expire %d-%d (%s)\n", first, last, pattern);
  int low_bucket = first / XHASH_BUCKET_ITEMS, high_bucket = last / XHASH_BUCKET_ITEMS;
  int removed = remove_buckets(gid, [&](int bucket) { return bucket < low_bucket || bucket > high_bucket; });
  imsg("xhash: Deleted %d xover buckets\n", removed);
  return 1;
}

int xhash_handles(tcp_channel *c) {
  std::string out;
  time_t now = time(nullptr);
  {
    mutex_guard hold(MUTEX_XOVER);
    for (int i = 0; i < g_pool_size; i++) {
      const xhash_handle *h = g_slots[i];
      if (!h) continue;
      char line[XHASH_TEXT_SIZE];
      lib_snprintf(line, XHASH_TEXT_SIZE, "Handle [%d] inuse=%d thid=%d last=%d\n", i, h->in_use.load(), h->owner,
                   (int)(now - h->last_used));
      out += line;
    }
  }
  // Written after the lock goes: a slow client never holds up the pool.
  if (!out.empty()) tcp_write(c, out.data(), (int)out.size());
  return 1;
}

char *xhash_stats(char *text) {
  mutex_guard lock(MUTEX_XOVER);
  lib_snprintf(text, XHASH_TEXT_SIZE, "Xover already=%d waitdup=%d longwait=%d allbusy=%d doopen=%d nowait=%d", g_already,
               g_waitdup, g_longwait, g_allbusy, g_doopen, g_nowait);
  return text;
}
