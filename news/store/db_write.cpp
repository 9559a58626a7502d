// Bucket files and writing: the file names, the write handles of each pile, the choice and
// allocation of the bucket a handle appends to, and the cache of open .idx files.
//
// An item's bytes gather in its handle's buffer and reach the .itm file with pwrite at the
// latest when db_write_end returns. Items ended with db_write_end_later stay in the buffer, and
// the next items go in behind them, until the buffer is full or a settle writes it; every path
// that closes a handle or moves it to another bucket writes them first. An .idx record is
// written with one write() before db_idx_write returns.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "news/news.h"
#include "news/settings/nini.h"
#include "news/shutdown.h"
#include "news/store/db_int.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_file.h"
#include "runtime/lib_text.h"
#include "runtime/lstat.h"
#include "runtime/thread.h"
#include "runtime/trace.h"
#include "runtime/vini.h"

namespace {

std::atomic<int> g_open_block{0};
std::atomic<int> g_scanning{0};
std::atomic<int> g_body_limit{DB_BODY_HANDLES};
std::atomic<int> g_priority{0};  // the thread that waited too long for a handle, 0 for none
// The open index handles. Its own small lock, taken alone or inside the store lock (never the
// other way round): a writer finding its bucket's handle open needs no store data. Only the
// store lock's holder opens one, so a bucket never has two.
std::mutex g_idx_lock;
IdxHandle *g_idx;        // under g_idx_lock
int g_open_warned;       // last "FAULT" mail of a failed open, under the store lock
int g_full_warned;       // last "FAULT" mail of a full table, under the store lock
// A warning found under the store lock is mailed once the lock is released: the mail talks to
// a remote server, and every writer waits for the store lock.
char g_warn_text[DB_TEXT_SIZE];
// Read without the lock: nearly every open and end finds no warning waiting.
std::atomic<bool> g_warn_set{false};

// A write handle given back (or the priority claim dropped) wakes the writers waiting for one.
std::mutex g_back_m;
std::condition_variable g_back_cv;
std::atomic<unsigned long long> g_back_gen;  // changed under g_back_m

// A window's kept handle begins at most this many items in a row without the store lock.
constexpr int k_quick_begins = 8;

// Writers of one pile share its single head handle, which its holder gives back within
// microseconds: a waiter watches the count this long before it sleeps, sparing both threads a
// sleep and a wake-up in the kernel.
constexpr int k_back_spins = 1000;

// Appends to one bucket's .idx go one at a time (a file's appends always take the same lock).
constexpr unsigned k_idx_append_locks = 16;
constexpr int k_idx_append_tries = 250;
constexpr int k_idx_append_pauses = 16;
std::mutex g_idx_append[k_idx_append_locks];

// What the writers of a slot have made durable. A failed write loses what the buffer held, of
// any number of items, and the next items reuse those offsets: a ticket holds the slot's epoch,
// which every loss and every new bucket in the slot moves on.
struct SlotWrite {
  int32_t durable;      // the file holds the epoch's bytes up to here
  uint32_t epoch;
  uint32_t life;        // the epoch the slot's bucket began in
  uint32_t lost_epoch;  // the epoch the last loss ended, and where that loss cut the file
  int32_t lost_at;
};
std::vector<SlotWrite> g_slot_w;  // by slot, under the store lock

SlotWrite &slot_w(int slot) {
  if ((size_t)slot >= g_slot_w.size()) g_slot_w.resize((size_t)slot + 1, SlotWrite{0, 0, 0, 0, -1});
  return g_slot_w[(size_t)slot];
}

// Store lock held: a write of the slot's bytes up to pos went in.
void note_written(int slot, long long pos) {
  SlotWrite &w = slot_w(slot);
  if (pos > w.durable) w.durable = (int32_t)pos;
}

// Store lock held: a write failed, the file ends at pos, and later items reuse the offsets past it.
void note_loss(int slot, long long pos) {
  SlotWrite &w = slot_w(slot);
  w.lost_epoch = w.epoch;
  w.lost_at = (int32_t)pos;
  w.epoch++;
  w.durable = (int32_t)pos;
}

// Store lock held: 1 when the ticket's bytes are in the file, 0 when they were lost, -1 while a
// buffer may still hold them.
int ticket_state(const DbTicket &t) {
  const SlotWrite &w = slot_w(t.slot);
  if (t.epoch < w.life) return 0;
  // One loss since the ticket, past its end: its bytes were in the file before it.
  if (t.epoch != w.epoch) return t.epoch + 1 == w.epoch && t.epoch == w.lost_epoch && t.end <= w.lost_at ? 1 : 0;
  return w.durable >= t.end ? 1 : -1;
}

// Store lock held: the bytes its owner added since they were last counted join the slot's size
// and the disk's and pile's totals. An item counts once, after it ends; one given up never does.
// Items ended by db_write_end_later are counted by the handle's next begin or its close, both
// under the lock already, and always before their settle.
void count_pending(BucketHandle *h) {
  Bucket *b = db_slot(h->slot);
  if (h->ended && b && db_closed()) {
    // The table may have been saved for the last time without them: they fail their settle
    // as lost, and the items before them stand.
    note_loss(h->slot, b->size);
    h->epoch = slot_w(h->slot).epoch;
    h->pending = h->ended = 0;
    return;
  }
  int n = h->pending;
  h->pending = 0;
  if (b) b->items += h->ended;
  h->ended = 0;
  if (!n || !b) return;
  b->size += n;
  if (b->disk >= 0 && b->disk < DB_MAX_DISKS) g_db_disks[b->disk].used += n;
  if (b->pile >= 0 && b->pile < DB_MAX_PILES) {
    g_db_piles[b->pile].used += n;
    g_db_piles[b->pile].day_bytes += n;
  }
}

// Store lock held: a failed write set the slot's size to the file's end; the items ended before
// it still count as items (their settles find out whether their bytes went in).
void drop_pending(BucketHandle *h) {
  Bucket *b = db_slot(h->slot);
  if (b) b->items += h->ended;
  h->ended = 0;
  h->pending = 0;
}

void handle_given_back(void) {
  {
    std::lock_guard<std::mutex> lk(g_back_m);
    g_back_gen.fetch_add(1);
  }
  g_back_cv.notify_all();
}

// Store lock held: lets it go until a handle is given back or ms pass, then takes it again.
// The count is read under the store lock, so a give-back after the caller's look wakes it.
void wait_handle_back(int ms) {
  unsigned long long seen = g_back_gen.load();
  MUTEX_FREE(MUTEX_DB);
  for (int i = 0; i < k_back_spins && g_back_gen.load(std::memory_order_relaxed) == seen; i++) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  if (g_back_gen.load() == seen) {
    std::unique_lock<std::mutex> lk(g_back_m);
    g_back_cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return g_back_gen.load() != seen; });
  }
  MUTEX_GET(MUTEX_DB);
}

void warn_later(const char *text) {
  mutex_guard lock(MUTEX_DB);
  lib_ncpy(g_warn_text, text, DB_TEXT_SIZE - 1);
  g_warn_set.store(true, std::memory_order_release);
}

void warn_pending(void) {
  if (!g_warn_set.load(std::memory_order_acquire)) return;
  char text[DB_TEXT_SIZE];
  {
    mutex_guard lock(MUTEX_DB);
    lib_ncpy(text, g_warn_text, DB_TEXT_SIZE - 1);
    g_warn_text[0] = 0;
    g_warn_set.store(false, std::memory_order_relaxed);
  }
  if (*text) news_warn("FAULT: %s", text);
}


int bucket_name(int slot, char *path, char *err, const char *ext) {
  Bucket *b = db_slot(slot);
  if (!b) {
    db_set_err(err, "bucket n is bad %d", slot);
    return 0;
  }
  int pile = b->pile;
  if (pile < 0 || pile >= DB_MAX_PILES) {
    db_set_err(err, "bucket pile is bad %d", pile);
    return 0;
  }
  const char *dir = b->disk >= 0 && b->disk < DB_MAX_DISKS ? g_db_disks[b->disk].path : nullptr;
  if (!dir || !*dir) {
    db_set_err(err, "bucket path is null diskset %d pile %d", 0, pile);
    return 0;
  }
  lib_snprintf(path, DB_TEXT_SIZE, "%s/%d/db_%d_%d%s.%s", dir, slot % DB_HASH_DIRS, slot, g_db_piles[pile].position,
               b->header ? "_hdr" : "", ext);
  return 1;
}

// Writes all of first (n1 bytes) and then second (n2 bytes) at off, in one system call when the
// file takes them whole; the bytes written.
long long write_at(int fd, const char *first, long long n1, const char *second, long long n2, long long off) {
  long long done = 0, n = n1 + n2;
  while (done < n) {
    iovec v[2];
    int parts = 0;
    if (done < n1) v[parts++] = iovec{(void *)(first + done), (size_t)(n1 - done)};
    long long from = done > n1 ? done - n1 : 0;
    if (n2 > from) v[parts++] = iovec{(void *)(second + from), (size_t)(n2 - from)};
    ssize_t w = pwritev(fd, v, parts, off + done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += w;
  }
  return done;
}

// Writes the handle's buffered bytes; 1 when all went in, else 0 with the errno in fail.
int drain_write(BucketHandle *h, int *fail) {
  *fail = 0;
  if (h->wlen == 0) return 1;
  if (!h->file) {
    *fail = EBADF;
    h->wlen = 0;
    return 0;
  }
  long long w = write_at(fileno(h->file), h->wbuf, h->wlen, nullptr, 0, h->file_pos);
  int want = h->wlen;
  if (w != want) *fail = errno ? errno : EIO;
  h->file_pos += w;
  h->wlen = 0;
  return w == want;
}

// Store lock held: what a drain did to the slot. On a short write the slot's size is set back
// to the bytes really in the file.
int drain_note(BucketHandle *h, int ok, int fail, char *err) {
  if (ok) {
    note_written(h->slot, h->file_pos);
    return 1;
  }
  char why[DB_TEXT_SIZE];
  db_set_err(err, "%s", db_errno_text(fail, why));
  emsg("db: buffered items of bucket %d lost at %lld: %s\n", h->slot, h->file_pos, why);
  TRACE("db_write_add_done1");
  Bucket *b = db_slot(h->slot);
  if (b) b->size = (int32_t)h->file_pos;
  note_loss(h->slot, h->file_pos);
  h->epoch = slot_w(h->slot).epoch;
  return 0;
}

int handle_drain(BucketHandle *h, char *err) {
  if (h->wlen == 0) return 1;
  int fail;
  int ok = drain_write(h, &fail);
  mutex_guard lock(MUTEX_DB);
  return drain_note(h, ok, fail, err);
}

// The same with the store lock held (a handle being closed or freed under it).
int handle_drain_locked(BucketHandle *h, char *err) {
  if (h->wlen == 0) return 1;
  int fail;
  int ok = drain_write(h, &fail);
  return drain_note(h, ok, fail, err);
}

BucketHandle *handle_new(int header) {
  auto *h = (BucketHandle *)DCALLOC(1, sizeof(BucketHandle));
  h->wbuf = (char *)DMALLOC(DB_STREAM_BUF);
  h->header = header;
  return h;
}

int busy_handles(int pile) {
  int busy = 0;
  for (int k = 0; k < DB_MAX_PILES; k++) {
    if (pile >= 0 && k != pile) continue;
    // A window may keep its handle while it waits for its peer: it gives it back at its flush,
    // or at its next item once the closing has begun.
    for (BucketHandle *h = g_db_piles[k].handles; h; h = h->next) busy += h->busy && !h->kept ? 1 : 0;
  }
  return busy;
}

void table_full_refusal(void) {
  int n = db_slot_count();
  emsg("maxbkt exceeded trying to extend was %d\n", n);
  emsg_bkt("maxbkt exceeded trying to extend\n");
  int now = db_now();
  if (now - g_full_warned > DB_FAULT_WARN_SECONDS) {
    g_full_warned = now;
    warn_later("bucket table full, no new bucket until expiry frees slots");
  }
}

}  // namespace

void db_set_open_block(int on) { g_open_block.store(on ? 1 : 0); }
void db_set_scanning(int on) { g_scanning.store(on ? 1 : 0); }
int db_body_handle_limit(void) { return g_body_limit.load(); }

int db_pile_handles(int pile, int header, int *busy) {
  if (busy) *busy = 0;
  if (pile < 0 || pile >= DB_MAX_PILES) return 0;
  mutex_guard lock(MUTEX_DB);
  int n = 0;
  for (BucketHandle *h = g_db_piles[pile].handles; h; h = h->next) {
    if (h->header != header) continue;
    n++;
    if (busy && h->busy) (*busy)++;
  }
  return n;
}

int db_itm_path(int slot, char *path, char *err) { return bucket_name(slot, path, err, "itm"); }
int db_idx_path(int slot, char *path, char *err) { return bucket_name(slot, path, err, "idx"); }

FILE *db_open_bucket(int slot, int for_write, char *err) {
  char path[DB_TEXT_SIZE], why[DB_TEXT_SIZE];
  Bucket *b = db_slot(slot);
  if (!b) {
    db_set_err(err, "Invalid bucket %d/%d", slot, db_slot_count());
    return nullptr;
  }
  if (!db_itm_path(slot, path, err)) return nullptr;
  imsg("db_open_bucket(%s) \n", path);
  if (for_write && vini_global_true(NINI_G_DB_BREAK)) {
    db_set_err(err, "Open %s (%s) failed G_DB_BREAK", "iswrite", path);
    return nullptr;
  }
  FILE *f = DFOPEN(path, for_write ? "r+b" : "rb");
  if (!f && for_write && errno == ENOENT) {
    f = lib_fopen_mkdir(path, "wb", 0700);
    if (f) b->created = db_now();
  }
  if (!f) {
    int e = errno;
    db_set_err(err, "Open %s (%s) failed %s", for_write ? "iswrite" : "isread", path, db_errno_text(e, why));
    if (!for_write) return nullptr;
    mutex_guard lock(MUTEX_DB);
    int now = db_now();
    if (now - g_open_warned > DB_FAULT_WARN_SECONDS) {
      g_open_warned = now;
      warn_later(err ? err : path);
    }
    if (e == ENOENT) {
      emsg("Shutting down because of fatal problem, a spool drive may be faulty %s %s\n", path, why);
      news_shutdown("Error writing to spool drive");
    }
    return nullptr;
  }
  if (for_write) {
    fseek(f, b->size, SEEK_SET);
  } else {
    // A reader seeks to its item at once: a seek to the end here would only fill the buffer
    // with bytes nobody reads.
    setvbuf(f, nullptr, _IOFBF, DB_STREAM_BUF);
  }
  db_set_err(err, "open worked ok I thought");
  return f;
}

int db_bucket_clear_file(int slot) {
  char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
  if (!db_itm_path(slot, path, err)) return 0;
  long long len = lib_file_size_or0(path);
  if (remove(path) != 0) return 0;
  Bucket *b = db_slot(slot);
  if (b && b->disk >= 0 && b->disk < DB_MAX_DISKS) g_db_disks[b->disk].used -= (double)len;
  return 1;
}

int db_choose_bucket(int pile, int header) {
  mutex_guard lock(MUTEX_DB);
  int d = db_choose_disk();
  int n = db_slot_count();
  int ncur = 0, nlocked = 0, nother = 0, nwantdisk = 0;
  for (int i = 1; i < n; i++) {
    Bucket *b = db_slot(i);
    if (b->delete_pending || b->expired || !b->current || b->pile != pile) continue;
    ncur++;
    if (b->locked) {
      nlocked++;
      continue;
    }
    if ((b->header != 0) != (header != 0)) {
      nother++;
    } else if (b->disk != d) {
      nwantdisk++;
    } else {
      b->locked = 1;
      return i;
    }
  }
  for (SpoolDisk &disk : g_db_disks) disk.claimed = 0;
  int counted = 0;
  for (int i = 1; i < n; i++) {
    Bucket *b = db_slot(i);
    if (b->expired || b->delete_pending || !b->current) continue;
    if (++counted <= 10) continue;
    double limit = db_bucket_max(b->pile);
    if (b->header) limit /= 10;
    if (b->size < limit && b->disk >= 0 && b->disk < DB_MAX_DISKS) g_db_disks[b->disk].claimed += limit - b->size;
  }
  int slot = -1;
  for (int pass = 0; pass < 2 && slot < 0; pass++) {
    n = db_slot_count();
    for (int i = 1; i < n; i++) {
      Bucket *b = db_slot(i);
      if (b->release_pending || b->expired || b->delete_pending || b->locked || b->in_use) continue;
      slot = i;
      break;
    }
    // A full table grows in place while it may; past that the bucket is refused until expiry
    // frees slots, and the server goes on.
    if (slot < 0 && (pass == 1 || !db_grow_table())) {
      table_full_refusal();
      return -1;
    }
  }
  Bucket *b = db_slot(slot);
  b->header = header ? 1 : 0;
  b->pile = pile;
  b->disk = db_choose_disk();
  imsg("Allocating a new bucket bkt=%d disk %d \n", slot, b->disk);
  emsg_bkt("Allocating a new bucket bkt=%d disk %d, pile=%d ncur=%d, nlocked=%d nishdr=%d nwantdisk=%d\n", slot, b->disk,
           pile, ncur, nlocked, nother, nwantdisk);
  b->in_use = 1;
  b->current = 1;
  b->locked = 1;
  b->id = db_id_next();
  b->size = b->reserved_size = b->sorted_size = b->items = 0;
  SlotWrite &w = slot_w(slot);
  w.life = ++w.epoch;
  w.durable = 0;
  w.lost_at = -1;
  emsg_bkt("Setting bucket size to zero, choose bucket bkt=%d \n", slot);
  b->created = db_now();
  db_bucket_clear_file(slot);
  db_journal_slot(slot);
  return slot;
}

namespace {
BucketHandle *write_open(int pile, int header, const group_list &groups, int keep, char *err);

// A handle opened and timed; keep: a window's from the start.
BucketHandle *begin_timed(int pile, int header, const group_list &groups, int keep, char *err) {
  lstat_mark mark;
  lstat_start(&mark, 1);
  BucketHandle *h = write_open(pile, header, groups, keep, err);
  warn_pending();
  lstat_stop(&mark, 1);
  return h;
}
}  // namespace

BucketHandle *db_write_begin(int pile, int header, group_list groups, char *err) {
  return begin_timed(pile, header, groups, 0, err);
}

BucketHandle *db_write_open(int pile, int header, group_list groups, char *err) {
  BucketHandle *h = write_open(pile, header, groups, 0, err);
  warn_pending();
  return h;
}

namespace {

// Waits while another thread has priority for a handle, up to 200 s from entered. Under DB.
void wait_priority(int me, int entered, bool *told) {
  for (;;) {
    int prio = g_priority.load();
    if (!prio || prio == me || db_now() - entered >= 200) break;
    if (!*told) imsg("db: panic waiting thid=%d \n", prio);
    *told = true;
    wait_handle_back(10);
  }
}

// An idle handle of the pile for this kind, or nullptr when a new one may be made; waits while
// the pile has its limit of handles and all are busy, and ends the process past 300 s. Under DB.
BucketHandle *find_handle(Pile &p, int pile, int header, int me, int entered, int locked_at) {
  bool told = false;
  for (;;) {
    wait_priority(me, entered, &told);
    int count = 0;
    BucketHandle *h = nullptr;
    for (BucketHandle *x = p.handles; x; x = x->next) {
      // A window's kept handle is never free for another writer, nor counted against the limit.
      if (x->header != header || x->kept) continue;
      count++;
      if (!x->busy) {
        h = x;
        break;
      }
    }
    int waited = db_now() - entered;
    if (waited > 200) {
      int none = 0;
      g_priority.compare_exchange_strong(none, me);
    }
    if (waited > 300) {
      int total = 0;
      emsg("FATAL, CANNOT OPEN BUCKET, WAITED 300 SECONDS, pile (%d), ishdr=%d, nopen=%d, time2=%d\n", pile, header, count,
           db_now() - locked_at);
      for (BucketHandle *x = p.handles; x; x = x->next, total++) {
        emsg("BucketHandle busy=%d locked=%d seconds thid=%d \n", x->busy, db_now() - x->busy_since, x->owner);
        startstop_log("BucketHandle busy=%d locked=%d seconds thid=%d \n", x->busy, db_now() - x->busy_since, x->owner);
      }
      emsg("A total of %d open file handles\n", total);
      startstop_log("CANNOT OPEN A BUCKET, A total of %d open file handles\n", total);
      lib_abort(__FILE__, __LINE__);
    }
    int limit = header ? DB_HEADER_HANDLES : g_body_limit.load();
    if (h || count < limit) return h;
    wait_handle_back(20);
  }
}

// Gives up the priority this thread took while it waited.
void drop_priority(int me) {
  int mine = me;
  bool dropped = g_priority.compare_exchange_strong(mine, 0);
  if (dropped) handle_given_back();
}

// Makes h (or a new handle when nullptr) an open handle on a bucket of the pile with room; moves
// on from full buckets. nullptr with err when no bucket could be opened. Under DB.
BucketHandle *open_with_room(Pile &p, int pile, int header, BucketHandle *h, char *err) {
  for (;;) {
    if (h) {
      dmsg("bh: Found existing handle (%p)\n", (void *)h);
    } else {
      h = handle_new(header);
      h->pile = pile;
      h->next = p.handles;
      p.handles = h;
      h->slot = db_choose_bucket(pile, header);
      imsg("bh: Allocating a new handle  (%p)\n", (void *)h);
      dmsg("bh: choose_bucket\n");
    }
    if (h->reopen_pending && h->file) db_write_reopen(h);
    if (h->file) {
      dmsg("bh: handle already open\n");
    } else {
      h->reopen_pending = 0;
      if (h->slot < 1) h->slot = db_choose_bucket(pile, header);
      if (h->slot < 1) {
        db_set_err(err, "No free bucket: the bucket table is full (%d slots)", db_slot_count());
        return nullptr;
      }
      db_set_err(err, "open_bucket_failed");
      h->file = db_open_bucket(h->slot, 1, err);
      dmsg("bh: opening bucket %d %p\n", h->slot, (void *)h->file);
      if (!h->file) {
        emsg("Attempt to open file - FAILED %p (%s)\n", nullptr, err ? err : "");
        emsg_bkt("bkt=%d Attempt to open file - FAILED %p (%s)\n", h->slot, nullptr, err ? err : "");
        return nullptr;
      }
      h->file_pos = db_slot(h->slot)->size;
      h->wlen = 0;
      // Every earlier handle of the slot wrote its bytes as it closed.
      slot_w(h->slot).durable = (int32_t)h->file_pos;
    }
    Bucket *b = db_slot(h->slot);
    double limit = db_bucket_max(pile);
    dmsg("bh: Bucket [%d] used %d, max %g, nitems=%d\n", h->slot, b->size, limit, b->items);
    if (b->size <= limit && b->items <= DB_BUCKET_ITEMS_MAX && !b->expired) return h;
    db_handle_close(h);
    b->current = 0;
    db_journal_slot(h->slot);
    imsg("Bucket [%d] is full, trying again (%d %g,  %d %d \n", h->slot, b->size, limit, b->items, DB_BUCKET_ITEMS_MAX);
    db_note_full(h->slot);
    h->slot = db_choose_bucket(pile, header);
    imsg("chose a new bucket %d\n", h->slot);
  }
}

// The handle becomes this thread's for one item starting at the bucket's end. Under DB.
void claim_handle(BucketHandle *h, int me, const group_list &groups) {
  h->busy = 1;
  h->busy_since = db_now();
  h->owner = me;
  Bucket *b = db_slot(h->slot);
  b->item_start = b->size;
  h->item_start = b->size;
  h->first_number = groups.count > 0 ? groups.number[0] : 0;
  h->item_length = 0;
  h->later = 0;
  h->epoch = slot_w(h->slot).epoch;
  h->quick = 0;
  h->limit_seen = db_bucket_max(h->pile);
}

// A slow open lets one more body handle be made next time.
void note_delay(int locked_at) {
  int delay = db_now() - locked_at;
  if (delay > 3) {
    imsg("db: Delay opening bucket %d seconds\n", delay);
    int lim = g_body_limit.load();
    if (lim < DB_BODY_HANDLES_MAX) g_body_limit.compare_exchange_strong(lim, lim + 1);
  }
  if (delay > 6) emsg("db: Delay opening bucket %d seconds\n", delay);
}

// keep: the handle is a window's from the start, marked in the same take of the lock.
BucketHandle *write_open(int pile, int header, const group_list &groups, int keep, char *err) {
  dmsg("Trying to open something in pile %d\n", pile);
  // The texts of the steps are made only for the step that fails: two formats an article.
  if (pile < 0 || pile >= DB_MAX_PILES) {
    db_set_err(err, "Invalid parameter to db_write_open %d", pile);
    return nullptr;
  }
  if (err) err[0] = 0;
  if (db_closed()) {
    db_set_err(err, "The article store is closed");
    return nullptr;
  }
  header = header ? 1 : 0;
  int entered = db_now();
  while (g_open_block.load()) lib_sleep_ms(100);
  MUTEX_GET(MUTEX_DB);
  int locked_at = db_now();
  int me = th_thread_id();
  Pile &p = g_db_piles[pile];
  BucketHandle *h = find_handle(p, pile, header, me, entered, locked_at);
  drop_priority(me);
  h = open_with_room(p, pile, header, h, err);
  if (!h) {
    MUTEX_FREE(MUTEX_DB);
    if (err && !err[0]) db_set_err(err, "Trying to open a bucket in pile=%d", pile);
    return nullptr;
  }
  claim_handle(h, me, groups);
  h->kept = keep;
  MUTEX_FREE(MUTEX_DB);

  note_delay(locked_at);
  // A handle whose separator did not go in is given back: the caller's item could not be found.
  if (!db_write_add(h, DB_SEPARATOR, DB_SEP_LEN, err)) {
    {
      mutex_guard lock(MUTEX_DB);
      h->busy = 0;
      h->kept = 0;
    }
    handle_given_back();
    return nullptr;
  }
  db_set_err(err, "Open bucket handle worked %p", (void *)h);
  return h;
}

}  // namespace

BucketHandle *db_write_begin_kept(BucketHandle *kept, int pile, int header, group_list groups, char *err) {
  header = header ? 1 : 0;
  // A scan or a closing pass waits for busy handles: a kept one goes back to them.
  if (kept && (kept->pile != pile || kept->header != header || g_open_block.load() || db_closed())) {
    db_write_close(kept, nullptr);
    kept = nullptr;
  }
  BucketHandle *h = kept;
  if (!h) {
    h = begin_timed(pile, header, groups, 1, err);
    if (!h) return nullptr;
    // Items other writers ended in its buffer go to the file now, so their settles never wait
    // for this window to give the handle back.
    bool foreign = h->wlen > DB_SEP_LEN;
    if (foreign && !handle_drain(h, err)) {
      db_write_close(h, nullptr);
      return nullptr;
    }
    if (foreign) handle_given_back();
    return h;
  }
  Bucket *b = db_slot(h->slot);
  if (h->file && b && h->quick < k_quick_begins && (double)b->size + h->pending <= h->limit_seen &&
      b->items + h->ended <= DB_BUCKET_ITEMS_MAX) {
    // The window's next item goes on behind its last in the same bucket, with room left: no
    // other thread writes the handle or the slot while it is busy, so the lock is taken only
    // every few items, to count them and look at the bucket afresh.
    h->quick++;
    h->item_start = b->size + h->pending;
    b->item_start = h->item_start;
    h->first_number = groups.count > 0 ? groups.number[0] : 0;
    h->item_length = 0;
    h->later = 0;
  } else {
    mutex_guard lock(MUTEX_DB);
    count_pending(h);
    if (!open_with_room(g_db_piles[pile], pile, header, h, err)) {
      h->busy = 0;
      h->kept = 0;
      h = nullptr;
    } else {
      claim_handle(h, th_thread_id(), groups);
    }
  }
  warn_pending();
  if (!h) {
    handle_given_back();
    return nullptr;
  }
  if (!db_write_add(h, DB_SEPARATOR, DB_SEP_LEN, err)) {
    db_write_close(h, nullptr);
    return nullptr;
  }
  return h;
}

int db_bucket_extend(BucketHandle *h, int n) {
  Bucket *b = db_slot(h->slot);
  if (!b) return 0;
  long long size = (long long)b->size + h->pending;
  if (b->reserved_size < size) b->reserved_size = (int32_t)size;
  if (size + n > b->reserved_size) {
    long long pos = h->file_pos + h->wlen;
    b->reserved_size = (int32_t)(pos + (b->header ? 64000 : 255000));
    imsg("db: Extended bucket %d to %d bytes\n", h->slot, b->reserved_size);
  }
  b->last_write = db_now();
  return 1;
}

int db_write_add(BucketHandle *h, const char *bytes, int n, char *err) {
  if (!h || !db_slot(h->slot) || n < 0) return 0;
  if (db_closed()) {
    db_set_err(err, "The article store is closed");
    return 0;
  }
  Bucket *b = db_slot(h->slot);
  h->unflushed = 1;
  db_bucket_extend(h, n);
  long long pos = h->file_pos + h->wlen;
  if (n == DB_SEP_LEN && pos != (long long)b->size + h->pending) {
    emsg("In db_write_add bucket is wrong %lld != %d bkt=%d %s\n", pos, b->size + h->pending, h->slot,
         lib_nonnull(dfopen_name_of(h->file)));
    if (!g_scanning.load()) {
      db_set_err(err, "Bucket is wrong length %lld %d ", pos, b->size + h->pending);
      return 0;
    }
  }
  if (h->wlen + n <= DB_STREAM_BUF && n < DB_STREAM_BUF / 2) {
    // The owner alone touches its buffer and its uncounted bytes: no lock until the item ends.
    memcpy(h->wbuf + h->wlen, bytes, (size_t)n);
    h->wlen += n;
    h->pending += n;
    h->item_length += n;
    return 1;
  }
  // A large piece is not copied: it leaves from where it is, behind what the buffer holds.
  if (!h->file) {
    db_set_err(err, "bucket %d has no open file", h->slot);
    return 0;
  }
  lstat_mark mark;
  lstat_start(&mark, 0);
  long long want = (long long)h->wlen + n;
  long long w = write_at(fileno(h->file), h->wbuf, h->wlen, bytes, n, h->file_pos);
  int fail = w != want ? (errno ? errno : EIO) : 0;
  h->file_pos += w;
  h->wlen = 0;
  lstat_stop(&mark, 0);
  mutex_guard lock(MUTEX_DB);
  if (w != want) {
    drop_pending(h);
    drain_note(h, 0, fail, err);
    return 0;
  }
  note_written(h->slot, h->file_pos);
  h->pending += n;
  h->item_length += n;
  return 1;
}

int db_write_end(BucketHandle *h, char *err) {
  Bucket *b = h ? db_slot(h->slot) : nullptr;
  if (!b) return 0;
  if (!db_write_add(h, DB_END_LINE, DB_END_LEN, err)) return 0;
  int fail = 0;
  int ok = h->wlen == 0 || drain_write(h, &fail);
  mutex_guard lock(MUTEX_DB);
  if (!ok) {
    drop_pending(h);
    return drain_note(h, 0, fail, err);
  }
  if (h->wlen == 0) note_written(h->slot, h->file_pos);
  // Once the table has been saved for the last time nothing more may count as written.
  if (db_closed()) {
    db_set_err(err, "The article store is closed");
    return 0;
  }
  // Only an item that is in the file whole counts: a failed one is rewound.
  count_pending(h);
  b->items++;
  return 1;
}

int db_write_end_later(BucketHandle *h, DbTicket *t, char *err) {
  Bucket *b = h ? db_slot(h->slot) : nullptr;
  *t = DbTicket{};
  if (!b) return 0;
  if (!db_write_add(h, DB_END_LINE, DB_END_LEN, err)) return 0;
  if (db_closed()) {
    db_set_err(err, "The article store is closed");
    return 0;
  }
  // No lock: the handle is busy, so no other thread writes its buffer or its slot.
  h->ended++;
  h->later = 1;
  *t = DbTicket{h->slot, h->item_start + h->item_length, h->epoch};
  return 1;
}

int db_write_settle(const DbTicket *all, int n, char *err) {
  // A window's tickets lie in a bucket or two: the last end of each slot and epoch is settled
  // alone, once (the bytes before it are in the file when its are, and one lost fails the lot).
  std::vector<DbTicket> t;
  for (int i = 0; i < n; i++) {
    if (all[i].slot <= 0) continue;
    auto same = std::find_if(t.begin(), t.end(), [&](const DbTicket &x) {
      return x.slot == all[i].slot && x.epoch == all[i].epoch;
    });
    if (same == t.end()) t.push_back(all[i]);
    else if (same->end < all[i].end) same->end = all[i].end;
  }
  n = (int)t.size();
  int ok = 1;
  int me = th_thread_id();
  for (int i = 0; i < n; i++) {
    MUTEX_GET(MUTEX_DB);
    bool locked = true;
    int state = ticket_state(t[i]);
    while (state < 0) {
      Bucket *b = db_slot(t[i].slot);
      BucketHandle *h = nullptr;
      if (b && b->pile >= 0 && b->pile < DB_MAX_PILES)
        for (BucketHandle *x = g_db_piles[b->pile].handles; x && !h; x = x->next)
          if (x->slot == t[i].slot && x->file) h = x;
      if (!h) {
        // Handles write their buffer before they close: a slot without one holds no bytes back.
        emsg("db: no handle holds bucket %d past %d\n", t[i].slot, slot_w(t[i].slot).durable);
        db_set_err(err, "bucket %d has no handle for bytes before %d", t[i].slot, t[i].end);
        ok = 0;
        break;
      }
      if (h->busy) {
        // Its owner only copies bytes in or writes them; it gives the handle back soon.
        wait_handle_back(20);
        state = ticket_state(t[i]);
        continue;
      }
      if (h->wlen == 0) {
        emsg("db: bucket %d holds no bytes past %d\n", t[i].slot, slot_w(t[i].slot).durable);
        db_set_err(err, "bucket %d lost the bytes before %d", t[i].slot, t[i].end);
        ok = 0;
        break;
      }
      h->busy = 1;
      h->owner = me;
      MUTEX_FREE(MUTEX_DB);
      int fail;
      int wrote = drain_write(h, &fail);
      MUTEX_GET(MUTEX_DB);
      drain_note(h, wrote, fail, err);
      h->busy = 0;
      // Judged in the same take: the drain mostly settles the ticket itself.
      state = ticket_state(t[i]);
      MUTEX_FREE(MUTEX_DB);
      handle_given_back();
      locked = state < 0;
      if (locked) MUTEX_GET(MUTEX_DB);
    }
    if (locked) MUTEX_FREE(MUTEX_DB);
    if (state == 0) {
      db_set_err(err, "bucket %d lost the bytes before %d to a failed write", t[i].slot, t[i].end);
      ok = 0;
    }
  }
  return ok;
}

int db_write_where(BucketHandle *h, int *slot, int *offset, int *length) {
  if (!h) return 0;
  *slot = h->slot;
  *offset = h->item_start;
  *length = h->item_length;
  return 1;
}

// The start is taken from the handle, so an item begun at offset 0 is rewound as well.
// Items ended before it in the same buffer stay; when a failed write lost them the slot ends
// where the file does.
int db_write_rewind(BucketHandle *h) {
  Bucket *b = h ? db_slot(h->slot) : nullptr;
  if (!b) return 0;
  mutex_guard lock(MUTEX_DB);
  // Items the window ended before it on this handle count now; only this item goes.
  h->pending = h->pending > h->item_length ? h->pending - h->item_length : 0;
  count_pending(h);
  h->item_length = 0;
  h->pending = 0;
  h->ended = 0;
  long long keep = (long long)h->item_start - h->file_pos;
  if (keep >= 0 && keep <= h->wlen) {
    h->wlen = (int)keep;
    b->size = h->item_start;
  } else if (keep < 0) {
    h->wlen = 0;
    h->file_pos = h->item_start;
    b->size = h->item_start;
    SlotWrite &w = slot_w(h->slot);
    if (w.durable > h->item_start) w.durable = h->item_start;
  } else {
    h->wlen = 0;
    b->size = (int32_t)h->file_pos;
  }
  return 1;
}

int db_write_close(BucketHandle *h, char *err) {
  if (!h) return 1;
  // An item neither ended nor rewound still keeps the file equal to the recorded size; one
  // ended later waits for its settle. A window's handle holds only its own items, which its
  // settle comes for next: they leave now, while the handle is still its own, and the settle
  // finds them in the file without taking the handle again.
  if (!h->later) handle_drain(h, err);
  bool window = h->kept && h->wlen > 0 && !db_closed();
  int fail = 0;
  int wrote = window ? drain_write(h, &fail) : 1;
  {
    mutex_guard lock(MUTEX_DB);
    count_pending(h);
    if (window) drain_note(h, wrote, fail, err);
    h->busy = 0;
    h->kept = 0;
  }
  handle_given_back();
  return 1;
}

// Store lock held. The buffered items go in first: a settle finds no handle to write them later.
int db_handle_close(BucketHandle *h) {
  if (!h->file) return 1;
  handle_drain_locked(h, nullptr);
  dmsg("bh: close bkthandle %p\n", (void *)h);
  DFCLOSE(h->file);
  h->file = nullptr;
  db_bucket_unlock(h->slot);
  return 1;
}

int db_handle_free(BucketHandle *h) {
  dmsg("bh: free bkthandle %p\n", (void *)h);
  db_handle_close(h);
  DFREE(h->wbuf);
  DFREE(h);
  return 1;
}

int db_write_flush(void) {
  imsg("bh: write_flush\n");
  mutex_guard lock(MUTEX_DB);
  for (int k = 0; k < DB_MAX_PILES; k++) {
    BucketHandle **link = &g_db_piles[k].handles;
    while (*link) {
      BucketHandle *h = *link;
      if (h->busy) {
        link = &h->next;
        continue;
      }
      *link = h->next;
      db_handle_free(h);
    }
    for (BucketHandle *h = g_db_piles[k].handles; h; h = h->next)
      imsg("pile %d, bh busy=%d num=%d\n", k, h->busy, h->first_number);
  }
  return 1;
}

int db_close_all(int wait, int pile) {
  imsg("bh: write_flush\n");
  if (wait) {
    db_set_open_block(1);
    long long start = lib_ms_clock();
    int left = 0;
    for (;;) {
      {
        mutex_guard lock(MUTEX_DB);
        left = busy_handles(-1);
      }
      if (!left || lib_ms_clock() - start > 10000) break;
      lib_sleep_ms(100);
    }
    emsg_bkt("closeall waited %d seconds, now %d open\n", (int)((lib_ms_clock() - start) / 1000), left);
  }
  {
    mutex_guard lock(MUTEX_DB);
    for (int k = 0; k < DB_MAX_PILES; k++) {
      if (pile != -1 && k != pile) continue;
      if (k < 30) emsg_bkt("closeall for pile=%d\n", k);
      for (BucketHandle *h = g_db_piles[k].handles; h; h = h->next) {
        if (h->busy) continue;
        db_handle_close(h);
        Bucket *b = db_slot(h->slot);
        if (!b) continue;
        b->current = 0;
        db_journal_slot(h->slot);
        imsg("Bucket [%d] closing for expire \n", h->slot);
        emsg_bkt("Bucket [%d] closing for expire pile=%d\n", h->slot, k);
      }
    }
    db_write_flush();
  }
  db_set_open_block(0);
  return 1;
}

// Items reach the file before their location is handed out, so a reader never needs a writer
// to push bytes: this only tells whether a writer holds the slot.
int db_flush_writer(int slot) {
  Bucket *b = db_slot(slot);
  if (!b || b->pile < 0 || b->pile >= DB_MAX_PILES) return 0;
  mutex_guard lock(MUTEX_DB);
  int found = 0;
  for (BucketHandle *h = g_db_piles[b->pile].handles; h; h = h->next) {
    if (h->slot != slot || !h->unflushed) continue;
    if (!h->busy) h->unflushed = 0;
    found = 1;
  }
  return found;
}

// Store lock held.
int db_write_reopen(BucketHandle *h) {
  h->unflushed = 0;
  if (!h->file) return 1;
  handle_drain_locked(h, nullptr);
  DFCLOSE(h->file);
  h->file = db_open_bucket(h->slot, 1, nullptr);
  return h->file ? 1 : 0;
}

int db_idx_recs(int gid, int number, int xpost, const ItemLoc *head, const ItemLoc *body, BucketIdxRec *out) {
  BucketIdxRec r{};
  r.gid = gid;
  r.number = number;
  r.xpost = xpost;
  int n = 0;
  // The body's record first: a rebuild indexes nothing of a body without its head, but a head
  // whose body record is missing would read as an article whose body was never fetched.
  if (body && body->length > 0) {
    r.slot = body->slot;
    r.offset = body->offset;
    r.length = body->length;
    out[n++] = r;
  }
  r.slot = head->slot;
  r.offset = head->offset;
  r.length = head->length;
  out[n++] = r;
  return n;
}

int db_idx_add(int gid, int number, int xpost, const ItemLoc *head, const ItemLoc *body) {
  BucketIdxRec recs[2];
  int n = db_idx_recs(gid, number, xpost, head, body, recs);
  for (int k = 0; k < n; k++)
    if (!db_idx_write(&recs[k])) return 0;
  return 1;
}

int db_idx_write(const BucketIdxRec *rec) { return db_idx_write_run(rec, 1); }

int db_idx_write_run(const BucketIdxRec *recs, int count) {
  char why[DB_TEXT_SIZE];
  if (count <= 0) return 1;
  IdxHandle *h = db_idx_fopen(recs[0].slot);
  if (!h) {
    emsg("Unable to write to bucket index-open %s\n", db_errno_text(errno, why));
    return 0;
  }
  int ok;
  {
    // A short write (a full disk) is cut back off the end, which only works while no other
    // append to the file follows it. Held for one write: a waiter spins a while before it
    // sleeps, as the kernel's own lock on the file would.
    std::unique_lock<std::mutex> one(g_idx_append[(unsigned)recs[0].slot % k_idx_append_locks], std::defer_lock);
    th_lock_spinning(one, k_idx_append_tries, k_idx_append_pauses);
    ok = lib_append_whole(fileno(h->file), recs, (size_t)count * sizeof *recs);
  }
  if (ok != 1) emsg("Unable to write to bucket index %s\n", db_errno_text(errno, why));
  db_idx_release(h);
  return ok == 1 ? 1 : 0;
}

namespace {

// The handle of slot, its count of writers raised; null when none is open. Under g_idx_lock.
IdxHandle *idx_find(int slot) {
  for (IdxHandle *x = g_idx; x; x = x->next) {
    if (x->slot != slot || !x->file) continue;
    // Writers share the handle: each record is one write() on an append descriptor, which the
    // kernel places whole at the end, so records never interleave.
    std::atomic_ref<int>(x->busy).fetch_add(1);
    return x;
  }
  return nullptr;
}

// Makes room for one more handle: closed nodes go first, then the oldest open one (the list's
// tail): the newest are the buckets being written, which the next windows open again. Under
// g_idx_lock.
void idx_make_room(int count) {
  if (count < DB_IDX_CACHE) return;
  IdxHandle **oldest = nullptr;
  for (IdxHandle **link = &g_idx; *link;) {
    IdxHandle *x = *link;
    int busy = std::atomic_ref<int>(x->busy).load();
    if (!busy && !x->file) {
      *link = x->next;
      DFREE(x);
      count--;
      continue;
    }
    if (!busy) oldest = link;
    link = &x->next;
  }
  if (count >= DB_IDX_CACHE && oldest) {
    IdxHandle *x = *oldest;
    *oldest = x->next;
    DFCLOSE(x->file);
    DFREE(x);
  }
}

}  // namespace

IdxHandle *db_idx_fopen(int slot) {
  char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE], why[DB_TEXT_SIZE];
  TRACE("db_idx_fopen");
  {
    // The usual case, a handle already open, needs nothing of the store's.
    std::lock_guard<std::mutex> list(g_idx_lock);
    if (IdxHandle *x = idx_find(slot)) {
      TRACE("db_idx_fopen_done1");
      return x;
    }
  }
  MUTEX_GET(MUTEX_DB);
  mutex_state_set(MUTEX_DB, "db4");
  if (!db_idx_path(slot, path, err)) {
    MUTEX_FREE(MUTEX_DB);
    emsg("db_bucket_fnamei failed (%s)\n", err);
    TRACE("db_idx_fopen_done2");
    return nullptr;
  }
  {
    // Another writer may have opened it meanwhile; while the store lock is held nobody else can.
    std::lock_guard<std::mutex> list(g_idx_lock);
    if (IdxHandle *x = idx_find(slot)) {
      MUTEX_FREE(MUTEX_DB);
      TRACE("db_idx_fopen_done1");
      return x;
    }
  }
  FILE *f = lib_fopen_mkdir(path, "ab", 0700);
  if (!f) {
    int e = errno;
    MUTEX_FREE(MUTEX_DB);
    emsg("db_bucket_fname fopen failed %s (%s)\n", path, db_errno_text(e, why));
    errno = e;
    TRACE("db_idx_fopen_done3");
    return nullptr;
  }
  mutex_state_set(MUTEX_DB, "db5");
  long long len = lib_fsize_quiet(f);
  int rec = (int)sizeof(BucketIdxRec);
  if (len > 0 && len % rec) {
    int pad = rec - (int)(len % rec);
    emsg_bkt("Index file bkt=%d was wrong length %lld adding %d bytes \n", slot, len, pad);
    char zeros[sizeof(BucketIdxRec)] = {};
    if (write(fileno(f), zeros, (size_t)pad) != pad) emsg("Unable to write to bucket index %s\n", db_errno_text(errno, why));
  }
  dmsg("fopen(%s) handle=%d\n", path, fileno(f));
  auto *x = (IdxHandle *)DCALLOC(1, sizeof(IdxHandle));
  x->file = f;
  x->slot = slot;
  x->busy = 1;
  {
    std::lock_guard<std::mutex> list(g_idx_lock);
    int count = 0;
    for (IdxHandle *y = g_idx; y; y = y->next) count++;
    idx_make_room(count);
    x->next = g_idx;
    g_idx = x;
  }
  mutex_state_set(MUTEX_DB, "db7");
  MUTEX_FREE(MUTEX_DB);
  TRACE("db_idx_fopen_done4");
  return x;
}

int db_idx_release(IdxHandle *h) {
  // No store lock: a handle is closed or freed only under it, and only while no writer uses it,
  // so this count is the last this writer touches of it.
  if (!h) return 1;
  std::atomic_ref<int> busy(h->busy);
  for (int n = busy.load(); n > 0 && !busy.compare_exchange_weak(n, n - 1);) {
  }
  return 1;
}

int db_idx_close_idle(void) {
  mutex_guard lock(MUTEX_DB);
  std::lock_guard<std::mutex> list(g_idx_lock);
  for (IdxHandle *x = g_idx; x; x = x->next) {
    if (std::atomic_ref<int>(x->busy).load() || !x->file) continue;
    dmsg("fopen - fclose(%d) closeall\n", fileno(x->file));
    DFCLOSE(x->file);
    x->file = nullptr;
  }
  return 1;
}

int db_write_forget(void) {
  mutex_guard lock(MUTEX_DB);
  for (Pile &p : g_db_piles) {
    while (p.handles) {
      BucketHandle *h = p.handles;
      p.handles = h->next;
      db_handle_free(h);
    }
  }
  std::lock_guard<std::mutex> list(g_idx_lock);
  while (g_idx) {
    IdxHandle *x = g_idx;
    g_idx = x->next;
    if (x->file) DFCLOSE(x->file);
    DFREE(x);
  }
  g_slot_w.clear();
  g_body_limit.store(DB_BODY_HANDLES);
  g_priority.store(0);
  g_warn_text[0] = 0;
  g_warn_set.store(false);
  g_open_warned = g_full_warned = 0;
  return 1;
}
