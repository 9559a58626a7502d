// The bucket table: one 80-byte slot per bucket, kept in "bkt.idx" with the change journal
// "bkt.add" beside it, loaded with the journal replayed, saved whole through a synced temporary
// file, and the store's start-up and closing.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <bit>

#include "news/news.h"
#include "news/news_hooks.h"
#include "news/settings/nini.h"
#include "news/store/db_int.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_file.h"
#include "runtime/lib_text.h"

// Keeps the bucket table in memory as fixed chunks and on disk as a full image plus a journal of
// changed slots. Start-up loads the image, lays the journal over it, clears what belonged to the
// ended process and saves the result, then recounts the disks and piles and checks the spool where
// the table may be behind its files. While running, changed slots are appended to the journal; a
// completed full save makes that journal obsolete. The table and journal are worked on mostly
// under MUTEX_DB, which nested calls here take again on the same thread. Closing flushes pending
// writes before the last save.
static_assert(std::endian::native == std::endian::little, "the slot image is read and written as it lies in memory");

std::atomic<int> g_db_closed{0};

namespace {

constexpr int k_chunk = 4096;
// The division drops a remainder, so DB_SLOTS_MAX has to stay a multiple of k_chunk or the last
// slots would have no chunk.
constexpr int k_chunks = DB_SLOTS_MAX / k_chunk;

Bucket *g_chunks[k_chunks];
// Slots below this count are ready for use; db_slot checks against it without taking the lock.
std::atomic<int> g_n{0};
int g_id_max;
FILE *g_journal;
std::atomic<int> g_last_full{0};
std::atomic<int> g_saved{1};  // the last save of the table reached "bkt.idx"
int g_damaged;                // slots of the loaded table that could not be trusted

char *work_file(const char *name, char *buf) { return nini_work_file(name, buf); }

void slot_fresh(Bucket *b, int i) {
  b->slot = i;
  b->version = 1;
  b->rec_size = (int32_t)sizeof(Bucket);
}

// Makes room for slots [from, to): zeroed chunks; fresh slots get their number and header.
int table_extend(int to) {
  if (to > DB_SLOTS_MAX) to = DB_SLOTS_MAX;
  int from = g_n.load();
  for (int c = 0; c * k_chunk < to; c++) {
    if (g_chunks[c]) continue;
    g_chunks[c] = (Bucket *)DCALLOC(k_chunk, sizeof(Bucket));
    if (!g_chunks[c]) return 0;
  }
  for (int i = from; i < to; i++) slot_fresh(&g_chunks[i / k_chunk][i % k_chunk], i);
  // The count is raised last, so db_slot does not hand out a new slot before its number and header
  // are set.
  g_n.store(to);
  return 1;
}

// The count drops to 0 first, so db_slot answers null from here on. Pointers obtained earlier must
// not be used after this.
void table_free(void) {
  g_n.store(0);
  for (Bucket *&c : g_chunks) {
    if (c) DFREE(c);
    c = nullptr;
  }
}

// "bkt.max": the table size wanted at start.
int read_max(void) {
  char path[DB_TEXT_SIZE], line[DB_TEXT_SIZE];
  int n = DB_SLOTS_DEFAULT;
  FILE *f = DFOPEN(work_file("bkt.max", path), "r");
  if (f) {
    if (fgets(line, (int)sizeof line, f)) {
      n = atoi(line);
      imsg("maxbkt: set to (%d) from (%s)\n", n, path);
    }
    DFCLOSE(f);
    if (n <= 0) n = DB_SLOTS_DEFAULT;
  }
  if (n > DB_SLOTS_MAX) {
    emsg("maxbkt: %d is above the most this server keeps, using %d\n", n, (int)DB_SLOTS_MAX);
    n = DB_SLOTS_MAX;
  }
  imsg("maxbkt: set to (%d)\n", n);
  return n;
}

int write_max(int n) {
  char path[DB_TEXT_SIZE], text[32];
  work_file("bkt.max", path);
  snprintf(text, sizeof text, "%d\n", n);
  if (!lib_file_replace_text(path, text, 0700)) {
    emsg("Unable to write (%s) %s\n", path, strerror(errno));
    return 0;
  }
  return 1;
}

}  // namespace

// The pointer leads into the live table and no lock is taken here: a caller that needs several
// fields to agree holds MUTEX_DB, or takes a copy with db_slot_get.
Bucket *db_slot(int slot) {
  if (slot < 0 || slot >= g_n.load()) return nullptr;
  return &g_chunks[slot / k_chunk][slot % k_chunk];
}

int db_now(void) { return (int)time(nullptr); }

// The text is copied into the caller's buffer because a later strerror call may overwrite its own.
// buf must hold DB_TEXT_SIZE bytes.
const char *db_errno_text(int err, char *buf) {
  lib_ncpy(buf, strerror(err), DB_TEXT_SIZE - 1);
  return buf;
}

// A null err means the caller wants no text. Otherwise err must have room for DB_TEXT_SIZE bytes,
// and a longer message is cut to fit.
void db_set_err(char *err, const char *fmt, ...) {
  if (!err) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(err, DB_TEXT_SIZE, fmt, ap);
  va_end(ap);
}

int db_slot_count(void) { return g_n.load(); }
int db_bucket_id_max(void) { return g_id_max; }
// Ids go on from the highest one found at load: with 41 in the table the next is 42, and an empty
// table starts at 1. The counter is a plain int, so callers must not run this at the same moment.
int db_id_next(void) { return ++g_id_max; }

// The copy is made under the lock, so its fields belong together, but it does not follow later
// changes of the slot.
int db_slot_get(int slot, Bucket *out) {
  mutex_guard lock(MUTEX_DB);
  Bucket *b = db_slot(slot);
  if (!b) return 0;
  *out = *b;
  return 1;
}

// Doubles the table in place. Never past the growth limit, and "bkt.max" is written first so a
// restart keeps the room that journaled slots of the new half need.
int db_grow_table(void) {
  // The size doubles or stays: when twice the current count would pass DB_SLOTS_MAX, the call
  // answers 0 and changes nothing.
  int n = g_n.load();
  if (n >= DB_SLOTS_GROW_LIMIT || n * 2 > DB_SLOTS_MAX) return 0;
  if (!write_max(n * 2)) return 0;
  if (!table_extend(n * 2)) return 0;
  imsg("maxbkt: table grown from %d to %d\n", n, n * 2);
  emsg_bkt("maxbkt grown from %d to %d\n", n, n * 2);
  return 1;
}

// Brings fields into range in place, for loaded slots and journal images alike. An unknown disk
// becomes disk 0, and the reservation is never left below the size: size 500 with 300 reserved
// becomes 500 reserved.
int db_slot_check(Bucket *b) {
  if (b->disk < 0 || b->disk >= DB_MAX_DISKS) b->disk = 0;
  if (b->slot < 0 || b->slot > g_n.load()) b->slot = 0;
  if (b->reserved_size < b->size) b->reserved_size = b->size;
  return 1;
}

int db_load_bucket_table(void) {
  char path[DB_TEXT_SIZE];
  table_free();
  g_damaged = 0;
  int n = read_max();
  FILE *f = DFOPEN(work_file("bkt.idx", path), "rb");
  if (f) {
    long long len = lib_fsize_quiet(f);
    // Only whole slots count. At 80 bytes a slot, a file of 8030 bytes holds 100 slots and a tail
    // of 30 bytes, which is reported and counted as damage.
    long long held = len / (long long)sizeof(Bucket);
    if (held > DB_SLOTS_MAX) held = DB_SLOTS_MAX;
    if (len % (long long)sizeof(Bucket)) {
      emsg("Bucket table (%s) is cut: %lld bytes past its last whole slot\n", path, len % (long long)sizeof(Bucket));
      g_damaged++;
    }
    // The table never starts smaller than the saved one, or the buckets in its upper slots would
    // be lost.
    if (n < held) n = (int)held;
    imsg("maxbkt: set to finally (%d)\n", n);
    table_extend(n);
    for (int i = 0; i < held; i++) {
      Bucket img;
      // A short read ends the loop; the slots after it stay fresh and empty, as table_extend made
      // them.
      if (fread(&img, sizeof img, 1, f) != 1) break;
      *db_slot(i) = img;
    }
    DFCLOSE(f);
  } else {
    table_extend(n);
  }
  for (int i = 0; i < n; i++) {
    Bucket *b = db_slot(i);
    // A slot whose own number or version is wrong holds no field worth keeping: it is freed, and
    // the spool check takes its bucket back from the file.
    bool corrupt = false;
    // This has to come before db_slot_check, which may itself rewrite the slot number and so hide
    // the mismatch.
    if (b->slot != i) {
      emsg("Bucket data corrupt, reinit spool, %d!=%d\n", b->slot, i);
      corrupt = true;
    } else if (b->version != 1 || b->rec_size != (int32_t)sizeof(Bucket)) {
      emsg("Bucket data corrupt, reinit spool version %d \n", b->version);
      corrupt = true;
    }
    if (corrupt) {
      *b = Bucket{};
      slot_fresh(b, i);
      g_damaged++;
    }
    if (b->expired) emsg_bkt("Bucket read it is set expired bkt=%d pile=%d\n", i, b->pile);
    db_slot_check(b);
  }
  // Replay follows the checks above, so newer journal images land on a table whose slots are
  // already sound in number and version.
  db_replay_bkt_add();
  int id_max = 0;
  for (int i = 0; i < n; i++) {
    Bucket *b = db_slot(i);
    // Locks, reader counts and an item in progress belonged to the process that saved them. They
    // are cleared after the replay because journal images carry them too.
    b->locked = 0;
    b->item_start = 0;
    b->readers = 0;
    b->read_lock = 0;
    if (b->disk < 0 || b->disk >= DB_MAX_DISKS) b->disk = 0;
    // Expired and unused slots count as well, so an id still standing in any slot is not given out
    // again.
    if (b->id > id_max) id_max = b->id;
  }
  g_id_max = id_max;
  if (g_damaged)
    emsg("Bucket table damaged (%d slots or images not trusted): the spool is checked to take the buckets back "
         "from their files\n",
         g_damaged);
  // Saving now folds the replayed changes into "bkt.idx", so the new run starts its journal from
  // an up-to-date table.
  db_write_buckets();
  return 1;
}

// Each journal entry is a full slot image in the order written, so the last image of a slot wins.
// The journal handle is closed first, because the file is read and then removed here.
int db_replay_bkt_add(void) {
  char path[DB_TEXT_SIZE], why[DB_TEXT_SIZE];
  mutex_guard lock(MUTEX_DB);
  db_journal_close();
  FILE *f = DFOPEN(work_file("bkt.add", path), "rb");
  if (!f) {
    imsg("Unable to read (%s) %s - this is ok\n", path, db_errno_text(errno, why));
    return 1;
  }
  Bucket img;
  int bad = 0;
  while (fread(&img, sizeof img, 1, f) == 1) {
    // Without the expected version and size the image's slot number cannot be relied on either, so
    // nothing is copied from it.
    if (img.version != 1 || img.rec_size != (int32_t)sizeof(Bucket)) {
      bad++;
      continue;
    }
    // An image for a slot beyond the table is passed over; "bkt.max" is written before growth to
    // keep that from happening to slots of a new half.
    Bucket *b = db_slot(img.slot);
    if (!b) continue;
    db_slot_check(&img);
    if (!b->expired && img.expired)
      emsg_bkt("Bucket changed read set it to expired bkt=%d pile=%d\n", b->slot, img.pile);
    if (b->expired && !img.expired)
      emsg_bkt("Bucket changed read set it to not expired bkt=%d pile=%d\n", b->slot, img.pile);
    *b = img;
  }
  if (lib_fsize_quiet(f) % (long long)sizeof(Bucket)) bad++;
  DFCLOSE(f);
  if (bad) {
    emsg("Bucket journal (%s) holds %d damaged images, passed over\n", path, bad);
    // A passed-over image may have been the newest state of its bucket, so it counts as damage and
    // makes db_init scan the spool.
    g_damaged += bad;
  }
  if (remove(path) != 0) emsg("Unable to delete2 (%s) %s\n", path, db_errno_text(errno, why));
  return 1;
}

// The new table goes to "bkt.idx_new", reaches the disk, and replaces "bkt.idx" in one rename;
// only then is the journal dropped. Any failure leaves the old table and the journal in place.
int db_write_buckets(void) {
  char path[DB_TEXT_SIZE], tmp[DB_TEXT_SIZE], why[DB_TEXT_SIZE];
  mutex_guard lock(MUTEX_DB);
  imsg("db_write_buckets step1\n");
  work_file("bkt.idx", path);
  work_file("bkt.idx_new", tmp);
  // Cleared before the first step that can fail, so every early return leaves the table marked
  // unsaved.
  g_saved.store(0);
  FILE *f = lib_fopen_mkdir(tmp, "wb", 0700);
  if (!f) {
    emsg("Unable to write (%s) %s\n", tmp, db_errno_text(errno, why));
    return 1;
  }
  int n = g_n.load();
  imsg("db_write_buckets step2 maxbkt %d size %d %d\n", n, (int)sizeof(Bucket), (int)sizeof(Bucket) * n);
  bool failed = false;
  for (int c = 0; c * k_chunk < n && !failed; c++) {
    // The last chunk may be partly used: 10000 slots go out as 4096, 4096 and 1808.
    int count = n - c * k_chunk < k_chunk ? n - c * k_chunk : k_chunk;
    if (fwrite(g_chunks[c], sizeof(Bucket), (size_t)count, f) != (size_t)count) {
      emsg("Unable to write fwrite (%s) %s\n", tmp, db_errno_text(errno, why));
      failed = true;
    }
  }
  imsg("db_write_buckets step3\n");
  if (!lib_file_finish_tmp(f, __FILE__, __LINE__)) failed = true;
  if (failed) {
    emsg("Unable to write (%s) %s\n", tmp, db_errno_text(errno, why));
    remove(tmp);
    return 1;
  }
  if (!lib_file_commit_tmp(tmp, path, __FILE__, __LINE__)) {
    emsg("Rename failed %s %s\n", path, db_errno_text(errno, why));
    remove(tmp);
    return 1;
  }
  imsg("db_write_buckets step4\n");
  g_saved.store(1);
  db_journal_delete();
  imsg("db_write_buckets step5\n");
  return 1;
}

// Appends the slot's whole current image, so call it after the fields have been changed. The file
// is opened at the first change and stays open until a save, a replay or db_forget closes it.
int db_journal_slot(int slot) {
  char path[DB_TEXT_SIZE], why[DB_TEXT_SIZE];
  mutex_guard lock(MUTEX_DB);
  Bucket *b = db_slot(slot);
  if (!b) return 0;
  if (!g_journal) {
    g_journal = lib_fopen_mkdir(work_file("bkt.add", path), "ab", 0700);
    if (!g_journal) {
      emsg("Unable to write (%s) %s\n", path, db_errno_text(errno, why));
      return 0;
    }
  }
  if (fwrite(b, sizeof *b, 1, g_journal) != 1) emsg("db: bucket_changed, %d write failed %s\n", slot, db_errno_text(errno, why));
  // The flush hands the image to the system, so it outlives a killed process; it does not force it
  // onto the disk.
  fflush(g_journal);
  return 1;
}

int db_journal_close(void) {
  mutex_guard lock(MUTEX_DB);
  if (g_journal) DFCLOSE(g_journal);
  g_journal = nullptr;
  return 1;
}

int db_journal_delete(void) {
  char path[DB_TEXT_SIZE], why[DB_TEXT_SIZE];
  mutex_guard lock(MUTEX_DB);
  db_journal_close();
  // A journal that does not exist is the normal case when no slot changed since the last save, so
  // it is not reported.
  if (remove(work_file("bkt.add", path)) != 0 && errno != ENOENT)
    emsg("Unable to delete (%s) %s\n", path, db_errno_text(errno, why));
  return 1;
}

// Rebuilds the totals from zero instead of adjusting them, so running it twice counts nothing
// double. Unused and expired buckets, and those on a disk not configured, are left out.
int db_recount(void) {
  mutex_guard lock(MUTEX_DB);
  int now = db_now();
  for (SpoolDisk &d : g_db_disks) d.used = 0;
  for (Pile &p : g_db_piles) {
    p.used = 0;
    p.day_bytes = 0;
    p.buckets = 0;
    // Starting from now means a pile without body buckets shows no old body.
    p.oldest_body = now;
  }
  int n = g_n.load();
  for (int i = 0; i < n; i++) {
    const Bucket *b = db_slot(i);
    if (!b->in_use || b->expired || b->disk < 0 || b->disk >= g_db_ndisks) continue;
    // The disk is charged before the pile is checked, because the bytes take up room even when the
    // pile number is out of range.
    g_db_disks[b->disk].used += b->size;
    if (b->pile < 0 || b->pile >= DB_MAX_PILES) continue;
    Pile &p = g_db_piles[b->pile];
    p.buckets++;
    p.used += b->size;
    // A damaged image's time may lie anywhere: the difference is taken wide.
    if ((long long)now - b->created < 86400) p.day_bytes += b->size;
    if (!b->header && b->created < p.oldest_body) p.oldest_body = b->created;
  }
  double cap = 0;
  // The sum is made in double because the byte count would overflow an int: a limit of 5000 MB is
  // already 5,000,000,000 bytes.
  for (const SpoolDisk &d : g_db_disks) cap += (double)d.limit_mb * 1000000.0;
  g_db_capacity = cap;
  return 1;
}

int db_init(void) {
  g_db_closed.store(0);
  db_load_spools();
  db_load_bucket_table();
  db_load_piles();
  db_recount();
  int d = db_choose_disk();
  {
    mutex_guard lock(MUTEX_DB);
    int n = g_n.load();
    for (int i = 0; i < n; i++) {
      Bucket *b = db_slot(i);
      if (!b->current) continue;
      // Only a usable bucket on the chosen disk stays open for further writing; the others lose
      // the current mark, though their contents stay.
      if (b->disk != d || b->expired || b->delete_pending) {
        b->current = 0;
        continue;
      }
      imsg("Bucket still open on startup %d disk %d, most free disk %d\n", i, b->disk, d);
    }
  }
  if (news_db_was_open() || g_damaged) {
    // No handle may append before every slot's size matches its file: an item written before a
    // kill -9 lies past the size the table last saved, and a damaged table knows no size at all.
    db_scan_spools();
  }
  db_check_items();
  return 1;
}

// The closed flag goes up first, and the pending bytes are flushed before the table is saved so
// that the saved sizes include them. Returns 1 only when the table reached its file.
int db_close(void) {
  g_db_closed.store(1);
  db_idx_close_idle();
  db_write_flush();
  db_write_buckets();
  // Appends change sizes without the journal: a table left unsaved holds sizes behind the files.
  return g_saved.load();
}

int db_closed(void) { return g_db_closed.load(); }

// 0 stands for no such slot; db_id_next never gives out 0 as it counts up from there.
int db_entry_get(int slot) {
  Bucket *b = db_slot(slot);
  return b ? b->id : 0;
}

// The answer for a missing slot is -1, since 0 is a valid pile number.
int db_bucket_pile(int slot) {
  Bucket *b = db_slot(slot);
  return b ? b->pile : -1;
}

// *bodycache is left untouched when the slot or its pile is out of range, so callers set it
// beforehand. article_body_from starts it at 0: a gone body bucket then reads as expired, and only
// one from a body cache pile reads as not fetched yet.
int db_bucket_gone(int slot, int *bodycache) {
  Bucket *b = db_slot(slot);
  if (!b || b->pile < 0 || b->pile >= DB_MAX_PILES) return 1;
  if (bodycache) *bodycache = g_db_piles[b->pile].bodycache ? 1 : 0;
  return b->expired || b->release_pending ? 1 : 0;
}

int db_bucket_unlock(int slot) {
  mutex_guard lock(MUTEX_DB);
  Bucket *b = db_slot(slot);
  if (!b) return 0;
  b->locked = 0;
  return 1;
}

int db_reset_sorted(void) {
  mutex_guard lock(MUTEX_DB);
  int n = g_n.load();
  for (int i = 1; i < n; i++) db_slot(i)->sorted_size = 0;
  return 1;
}

// Holds one slot only: a second note before it is taken replaces the first.
void db_note_full(int slot) { g_last_full.store(slot); }

// The exchange reads and clears in one step, so a note goes to a single caller; the next gets -1
// until another bucket is noted.
int db_take_full_bucket(void) { return g_last_full.exchange(-1); }

// Puts the store back to its state before db_init, so it can be started again in the same process.
// Nothing is saved here; db_close has to come first when the table matters.
int db_forget(void) {
  db_read_forget();
  db_write_forget();
  db_journal_close();
  mutex_guard lock(MUTEX_DB);
  table_free();
  for (SpoolDisk &d : g_db_disks) {
    // The disks and piles own these allocations, so they are freed before the reset wipes the
    // pointers.
    if (d.path) DFREE(d.path);
    d = SpoolDisk{};
  }
  for (Pile &p : g_db_piles) {
    if (p.groups) DFREE(p.groups);
    if (p.set) lib_bits_free(p.set);
    p = Pile{};
  }
  g_db_ndisks = 0;
  g_db_npiles = 0;
  g_db_capacity = 0;
  g_id_max = 0;
  g_last_full.store(0);
  g_saved.store(1);
  db_pile_sets_forget();
  g_db_closed.store(0);
  return 1;
}
