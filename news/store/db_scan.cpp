// The spool check: the bucket table and the files on the spool disks brought back in line after
// a crash or hand edits. Every slot's size is taken from its file, every bucket file in the hash
// folders is either matched to its slot, adopted, or deleted, and stray files go.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "news/news.h"
#include "news/news_hooks.h"
#include "news/store/db_int.h"
#include "runtime/emsg.h"
#include "runtime/emsg_channel.h"
#include "runtime/lib_escape.h"
#include "runtime/lib_text.h"
#include "runtime/tcplib.h"

namespace {

enum { SCAN_PAUSE_SECONDS = 60 };

// The file's length, -1 when it does not exist; its modification time in when.
long long file_length(const char *path, int *when = nullptr) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  if (when) *when = (int)st.st_mtime;
  return st.st_size > 0x7fffffff ? 0x7fffffff : (long long)st.st_size;
}

// Appends since the last save reached the file, not the table: its time is the bucket's last
// write, by which expiry judges its age.
void take_time(Bucket *b, int when) {
  if (when > b->last_write) b->last_write = when;
}

// A writer is in the middle of an item in the slot: its size runs ahead of the file until the
// item ends, and taking the file's length would make the bucket refuse every later item. Store
// lock held.
bool being_written(int slot) {
  for (int k = 0; k < g_db_npiles && k < DB_MAX_PILES; k++)
    for (const BucketHandle *h = g_db_piles[k].handles; h; h = h->next)
      if (h->busy && h->slot == slot) return true;
  return false;
}

// Forgets a slot whose file is gone; store lock held.
void slot_clear(Bucket *b) {
  b->current = b->delete_pending = b->header = b->in_use = 0;
  b->size = b->reserved_size = b->items = 0;
}

void take_length(Bucket *b, long long len) {
  b->size = (int32_t)len;
  b->reserved_size = (int32_t)len;
}

// Step 6 of a file check: the slot's own files go, and it takes the given kind.
void delete_slot_files(int slot, int header) {
  char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
  emsg_bkt("bkt=%d deleting it\n", slot);
  if (db_idx_path(slot, path, err)) remove(path);
  if (db_itm_path(slot, path, err)) remove(path);
  mutex_guard lock(MUTEX_DB);
  db_slot(slot)->header = header ? 1 : 0;
  db_journal_slot(slot);
}

// Runs fn(entry) for every file of the folder matching pattern.
template <typename Fn>
void each_file(const char *pattern, Fn fn) {
  lib_dir *scan = nullptr;
  dir_entry e;
  if (!LIB_DIR_OPEN(&scan, pattern, &e)) return;
  do {
    if (lib_dir_entry_is_dot(&e) || e.is_dir || !e.is_file) continue;
    fn(e);
  } while (LIB_DIR_NEXT(scan, &e));
  lib_dir_close(&scan);
}

}  // namespace

int db_check_sizes(void) {
  int changed = 0;
  int n = db_slot_count();
  for (int i = 0; i < n; i++) {
    char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
    Bucket *b = db_slot(i);
    if (b->locked) continue;
    if (!db_itm_path(i, path, err)) continue;
    mutex_guard lock(MUTEX_DB);
    if (being_written(i)) continue;
    int when = 0;
    long long len = file_length(path, &when);
    if (len >= 0) {
      if (b->size == (int32_t)len) continue;
      imsg("Correcting bucket size %d to %d %s\n", b->size, (int)len, path);
      emsg_bkt("Fixing bucket size, rebuild known bkt=%d was %d\n", i, b->size);
      take_length(b, len);
      take_time(b, when);
      db_journal_slot(i);
      changed++;
      continue;
    }
    if (b->size != 0) {
      emsg_bkt("Setting bucket size to zero, rebuild known bkt=%d was %d, pile=%d\n", i, b->size, b->pile);
      changed++;
    }
    slot_clear(b);
    db_journal_slot(i);
  }
  return changed;
}

int db_scan_spools(void) {
  db_set_scanning(1);
  news_pause("checkbuckets", SCAN_PAUSE_SECONDS);
  db_set_open_block(1);
  db_check_sizes();
  for (int d = 0; d < g_db_ndisks; d++) {
    for (int h = 0; h < DB_HASH_DIRS; h++) db_scan_dir(d, h);
    news_pause("checkbuckets", SCAN_PAUSE_SECONDS);
  }
  db_recount();
  db_set_scanning(0);
  db_set_open_block(0);
  // The pause covers the scan only; intake must not stay refused for its remaining minute.
  char paused[NEWS_TEXT_SIZE];
  if (news_paused(paused) && strcmp(paused, "checkbuckets") == 0) news_pause("checkbuckets", 0);
  return 1;
}

int db_scan_dir(int disk, int hash) {
  char folder[DB_TEXT_SIZE], pattern[DB_TEXT_SIZE];
  const char *root = db_disk_path(disk);
  lib_snprintf(folder, (int)sizeof folder, "%s/%d", root, hash);
  int count = 0;
  // Bucket files, then index files; the count of the first is reported for both.
  for (int idx = 0; idx < 2; idx++) {
    lib_snprintf(pattern, (int)sizeof pattern, "%s/%d/db_*.%s", root, hash, idx ? "idx" : "itm");
    each_file(pattern, [&](const dir_entry &e) {
      imsg("scan_find: (%s) %d\n", e.name, (int)e.size);
      char path[DB_TEXT_SIZE];
      lib_snprintf(path, (int)sizeof path, "%s/%s", folder, e.name);
      if (strstr(e.name, "_before")) {
        imsg("removing (%s)\n", path);
        remove(path);
        return;
      }
      if (!idx) count++;
      // The listing was taken before this scan deleted anything: a file already gone is
      // skipped, or the other kind of the same slot would take the file just kept with it.
      if (file_length(path) < 0) return;
      db_scan_file(disk, hash, e.size, e.name, (int)e.modified, folder);
      if (idx)
        imsg("buckes_find: idx (%s)\n", e.name);
      else
        imsg("buckes_find: (%s) %d\n", e.name, (int)e.size);
    });
    imsg("bucket_scanned (%s) found %d files\n", pattern, count);
  }
  lib_snprintf(pattern, (int)sizeof pattern, "%s/%d/db_*.log", root, hash);
  each_file(pattern, [&](const dir_entry &e) {
    if (!strstr(e.name, ".log") || strlen(e.name) < 4) return;
    int slot = atoi(e.name + 3);
    bool stray;
    {
      mutex_guard lock(MUTEX_DB);
      Bucket *b = db_slot(slot);
      stray = b && !b->in_use;
    }
    if (!stray) return;
    char path[DB_TEXT_SIZE];
    lib_snprintf(path, (int)sizeof path, "%s/%s", folder, e.name);
    imsg("removing (%s)\n", path);
    remove(path);
  });
  return 1;
}

int db_scan_file(int disk, int hash, long long length, const char *name, int when, const char *folder) {
  char found[DB_TEXT_SIZE], path[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
  imsg("bkt: find sz=%d (%s)\n", (int)length, name);
  bool is_idx = strstr(name, ".idx") != nullptr;
  if (strlen(name) < 4) return 0;
  lib_snprintf(found, (int)sizeof found, "%s/%s", folder, name);
  int slot = atoi(name + 3);
  if (slot <= 0) {
    emsg("odd file name in spool (%s) \n", name);
    return 0;
  }
  if (slot >= db_slot_count()) return 0;
  if (slot % DB_HASH_DIRS != hash) {
    emsg("Removing bucket in wrong directory (%s)\n", found);
    emsg_bkt("Removing bucket in wrong directory (%s)\n", found);
    remove(found);
    return 0;
  }
  Bucket *b = db_slot(slot);
  if (is_idx) {
    if (b->size > 0) return 1;
    if (!db_idx_path(slot, path, err)) return 0;
    emsg("Removing lost index file (%s)\n", path);
    emsg_bkt("Removing lost index file (%s) bkt=%d\n", path, slot);
    {
      mutex_guard lock(MUTEX_DB);
      b->expired = 1;
      b->current = 0;
      db_journal_slot(slot);
    }
    remove(path);
    emsg_bkt("Removing byname (%s)\n", found);
    remove(found);
    return 0;
  }
  const char *after = strchr(name + 3, '_');
  if (!after) return 0;
  int pile = atoi(after + 1);
  int file_header = strstr(name, "_hdr") ? 1 : 0;
  int header_given = 0;
  {
    mutex_guard lock(MUTEX_DB);
    if (b->in_use && b->pile == pile) {
      if (b->disk != disk) {
        emsg("Bucket is in wrong disk??? bkt=%d disk %d, hash %d name %s, pile %d %d dn=%d   %s/%s\n", slot, disk, hash,
             name, b->pile, pile, disk, folder, name);
        emsg_bkt("Bucket is in wrong disk??? bkt=%d disk %d, hash %d name %s, pile %d %d dn=%d   %s/%s\n", slot, disk,
                 hash, name, b->pile, pile, disk, folder, name);
        if (db_itm_path(slot, path, err) && file_length(path) >= 0) {
          emsg("File exists on both disks, so removing one %s\n", path);
          emsg_bkt("File exists on both disks, so removing one %s\n", path);
          remove(path);
          if (db_idx_path(slot, path, err)) remove(path);
        }
        b->disk = disk;
        b->pile = pile;
        take_length(b, length);
        take_time(b, when);
        db_journal_slot(slot);
      }
      if (b->size != (int32_t)length && !being_written(slot)) {
        imsg("Correcting bucket %d size %d to %d %s\n", slot, b->size, (int)length, name);
        take_length(b, length);
        take_time(b, when);
        db_journal_slot(slot);
      }
      if (b->header == file_header) return 1;
      emsg_bkt("bkt=%d fine_one ishdr wrong so deleting\n", slot);
      header_given = file_header;
    } else if (b->in_use) {
      emsg("Bucket is in wrong pile??? bkt=%d disk %d, hash %d name %s, pile %d %d dn=%d   %s/%s\n", slot, disk, hash,
           name, b->pile, pile, disk, folder, name);
      emsg_bkt("Bucket is in wrong pile??? bkt=%d disk %d, hash %d name %s, pile %d %d dn=%d   %s/%s\n", slot, disk,
               hash, name, b->pile, pile, disk, folder, name);
    } else if (pile >= 0 && (pile < g_db_npiles || pile == 0)) {
      // Pile 0 takes every article when no line sets a pile: its buckets are never strays.
      emsg("db: LOST BUCKET ?? bkt=%d disk %d, hash %d name %s, pile %d sz=%d\n", slot, disk, hash, name, pile,
           (int)length);
      emsg_bkt("db: LOST BUCKET ?? bkt=%d disk %d, hash %d name %s, pile %d sz=%d, pilen=%d\n", slot, disk, hash, name,
               pile, (int)length, g_db_piles[pile].position);
      b->in_use = 1;
      b->created = when;
      b->last_write = when;
      b->sorted_size = (int32_t)length;
      take_length(b, length);
      b->header = (uint8_t)file_header;
      b->pile = pile;
      b->disk = disk;
      db_journal_slot(slot);
      return 1;
    } else {
      emsg_bkt("db: aa Pile has gone bkt=%d disk %d, hash %d name %s, pile %d sz=%d, pilen=%d %s\n", slot, disk, hash,
               name, pile, (int)length, pile >= 0 && pile < DB_MAX_PILES ? g_db_piles[pile].position : -1, found);
      emsg_bkt("db: Removing byname (%s) (%s) %d\n", found, name, slot);
      remove(found);
    }
  }
  delete_slot_files(slot, header_given);
  return 0;
}

int db_check_buckets(tcp_channel *ch) {
  int start = db_now();
  db_scan_spools();
  int n = db_slot_count();
  for (int i = 0; i < n; i++) {
    char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE], why[DB_TEXT_SIZE];
    Bucket b;
    bool made_idle = false;
    {
      mutex_guard lock(MUTEX_DB);
      Bucket *s = db_slot(i);
      if (!s->in_use && !s->expired && s->size == 0) continue;
      if (!s->locked && s->current) {
        emsg_bkt("Make bucket not current %d\n", i);
        s->current = 0;
        db_journal_slot(i);
        made_idle = true;
      }
      b = *s;
    }
    if (made_idle) tcp_printf(ch, "CHANGE [%d] Make bucket not current\r\n", i);
    tcp_printf(ch, "[%d] id=%d age=%d (%d) %s disk=%d %s%s%s%s nread=%d sz=%d pile=%d\r\n", i, b.id,
               (start - b.created) / 86400, start - b.created, b.current ? "cur " : " ", b.disk,
               b.expired ? "Expired " : "", b.header ? "ishdr " : "isbody ", b.locked ? "locked " : "",
               b.read_lock ? "read_locked " : "", b.readers, b.size, b.pile);
    if (!db_itm_path(i, path, err)) continue;
    long long len = file_length(path);
    if (len >= 0) {
      // Decided and done under one hold of the lock: a writer may end an item in between.
      bool corrected = false;
      Bucket was{};
      {
        mutex_guard lock(MUTEX_DB);
        Bucket *s = db_slot(i);
        long long now = file_length(path);
        if (now >= 0 && !being_written(i) && (now != s->reserved_size || now != s->size)) {
          was = *s;
          len = now;
          take_length(s, len);
          db_journal_slot(i);
          corrected = true;
        }
      }
      if (corrected) {
        imsg("Correcting bucket size %d ex=%d to %d %s\n", was.size, was.reserved_size, (int)len, path);
        emsg_bkt("Correcting bucket size %d ex=%d to %d %s\n", was.size, was.reserved_size, (int)len, path);
        tcp_printf(ch, "CHANGE Correcting bucket size %d ex=%d to %d %s\n", was.size, was.reserved_size, (int)len, path);
      }
      if (b.expired && len > 0) {
        tcp_printf(ch, "CHANGE Removing expired bucket %s size=%d\n", path, (int)len);
        imsg("Removing expired bucket %s\n", path);
        if (remove(path) != 0) imsg("Remove failed %s %s\n", path, db_errno_text(errno, why));
      }
    } else if (!b.expired) {
      {
        mutex_guard lock(MUTEX_DB);
        Bucket *s = db_slot(i);
        slot_clear(s);
        emsg_bkt("Setting bucket size to zero, bucket_check bkt=%d %s pile=%d %d\n", i, path, s->pile,
                 s->pile >= 0 && s->pile < DB_MAX_PILES ? g_db_piles[s->pile].position : -1);
        db_journal_slot(i);
      }
      tcp_printf(ch, "CHANGE [%d] Deleting as file not found %s\r\n", i, path);
    }
  }
  return 1;
}

// ---- The items' own check at start ----
//
// A bucket's .idx records name the items its file must hold. At every start the records at the
// two ends of each live bucket are laid against its file: a file shorter than its items (cut),
// items whose framing is not where their records say (damage), or records of another slot (the
// files of two buckets exchanged) are found before a reader meets them. Exchanged files are put
// back; what cannot be mended is said in the error log with the articles it holds, and the
// bucket takes no more items.

namespace {

constexpr int k_tail_records = 256;  // records read from the end of a bucket's .idx
constexpr int k_named = 5;           // articles named in a report
constexpr size_t k_pair_most = 64;   // suspects laid against each other for an exchange

struct ItemsSeen {
  int slot = 0;
  std::vector<BucketIdxRec> sample;  // the first record and the last ones
  int names = 0;                     // the slot the records name
  long long length = 0;              // of the .itm file
};

// A bucket file opened to be read; -1 when it is not a plain file (a pipe put there would hold
// the start up).
int open_plain(const char *path, struct stat *st) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Up to tail records from the end of the .idx file (all with 0) and its first one; the records.
std::vector<BucketIdxRec> idx_records(const char *path, int tail) {
  std::vector<BucketIdxRec> recs;
  struct stat st;
  int fd = open_plain(path, &st);
  if (fd < 0) return recs;
  if (st.st_size >= (off_t)sizeof(BucketIdxRec)) {
    long long n = st.st_size / (long long)sizeof(BucketIdxRec);
    long long from = tail > 0 && n > tail ? n - tail : 0;
    if (from > 0) {
      BucketIdxRec first{};
      if (pread(fd, &first, sizeof first, 0) == (ssize_t)sizeof first) recs.push_back(first);
    }
    std::vector<BucketIdxRec> rest((size_t)(n - from));
    ssize_t got = pread(fd, rest.data(), rest.size() * sizeof(BucketIdxRec), (off_t)(from * (long long)sizeof(BucketIdxRec)));
    if (got > 0) recs.insert(recs.end(), rest.begin(), rest.begin() + got / (ssize_t)sizeof(BucketIdxRec));
  }
  close(fd);
  return recs;
}

long long item_end(const BucketIdxRec &r) { return (long long)r.offset + r.length; }

// 1 when the file holds an item framed where the record says.
bool framed(int fd, long long length, const BucketIdxRec &r) {
  if (r.offset < 0 || r.length < DB_SEP_LEN + DB_END_LEN || item_end(r) > length) return false;
  char sep[DB_SEP_LEN], end[DB_END_LEN];
  return pread(fd, sep, sizeof sep, r.offset) == (ssize_t)sizeof sep && memcmp(sep, DB_SEPARATOR, DB_SEP_LEN) == 0 &&
         pread(fd, end, sizeof end, item_end(r) - DB_END_LEN) == (ssize_t)sizeof end &&
         memcmp(end, DB_END_LINE, DB_END_LEN) == 0;
}

// The record with the furthest end.
const BucketIdxRec &furthest(const std::vector<BucketIdxRec> &recs) {
  return *std::max_element(recs.begin(), recs.end(),
                           [](const BucketIdxRec &a, const BucketIdxRec &b) { return item_end(a) < item_end(b); });
}

// 1 when the first and the furthest record frame in the file at path.
bool sample_frames(const std::vector<BucketIdxRec> &recs, const char *path) {
  struct stat st;
  int fd = open_plain(path, &st);
  if (fd < 0) return false;
  bool ok = !recs.empty() && framed(fd, st.st_size, recs.front()) && framed(fd, st.st_size, furthest(recs));
  close(fd);
  return ok;
}

// "group:number" of up to k_named records, and how many there were.
std::string articles_named(const std::vector<BucketIdxRec> &recs) {
  std::string text;
  const news_hooks *hk = news_hooks_get();
  for (size_t k = 0; k < recs.size() && k < (size_t)k_named; k++) {
    char name[DB_TEXT_SIZE] = "";
    const char *n = hk->group_name ? hk->group_name(recs[k].gid, name, (int)sizeof name) : nullptr;
    if (!text.empty()) text += ", ";
    text += (n && *n ? std::string(n) : "gid " + std::to_string(recs[k].gid)) + ":" + std::to_string(recs[k].number);
  }
  if (recs.size() > (size_t)k_named) text += ", ...";
  return text;
}

// The bucket takes no more items: a writer would put them at the cut, under records that name
// the lost ones. Its size becomes what the file holds.
void stop_appending(int slot, long long length) {
  mutex_guard lock(MUTEX_DB);
  Bucket *b = db_slot(slot);
  if (!b) return;
  b->current = 0;
  if (length < b->size) take_length(b, length);
  db_journal_slot(slot);
}

// Every record of the bucket laid against its file; the damaged ones are said with the
// articles they hold.
void report_damage(int slot, const char *itm, const char *idx, long long length) {
  std::vector<BucketIdxRec> all = idx_records(idx, 0), bad;
  struct stat st;
  int fd = open_plain(itm, &st);
  int items = 0;
  long long last_offset = -1;
  for (const BucketIdxRec &r : all) {
    if (r.offset != last_offset) items++;
    last_offset = r.offset;
    if (fd < 0 || !framed(fd, length, r)) bad.push_back(r);
  }
  if (fd >= 0) close(fd);
  if (bad.empty()) return;
  long long cut = item_end(furthest(all)) > length ? length : -1;
  if (cut >= 0)
    emsg("db: bucket %d (%s) is cut at %lld bytes, short of its items: %d article parts of %d records lost (%s); "
         "they are refused when asked for\n",
         slot, itm, cut, (int)bad.size(), (int)all.size(), articles_named(bad).c_str());
  else
    emsg("db: bucket %d (%s) is damaged: %d of its %d records do not find their items, the first at %d (%s); "
         "they are refused when asked for\n",
         slot, itm, (int)bad.size(), (int)all.size(), bad.front().offset, articles_named(bad).c_str());
  stop_appending(slot, length);
}

int exchange_files(const char *a, const char *b) {
  if (renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0) return 1;
  emsg("db: cannot exchange %s and %s: %s\n", a, b, strerror(errno));
  return 0;
}

// Two suspect buckets whose files hold each other's items (or records) get them back; 1 when
// they did.
int put_back(const ItemsSeen &a, const ItemsSeen &b) {
  char itm_a[DB_TEXT_SIZE], itm_b[DB_TEXT_SIZE], idx_a[DB_TEXT_SIZE], idx_b[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
  if (!db_itm_path(a.slot, itm_a, err) || !db_itm_path(b.slot, itm_b, err) || !db_idx_path(a.slot, idx_a, err) ||
      !db_idx_path(b.slot, idx_b, err))
    return 0;
  bool own = a.names == a.slot && b.names == b.slot, crossed = a.names == b.slot && b.names == a.slot;
  const char *what = nullptr;
  bool done = false;
  if (own && sample_frames(a.sample, itm_b) && sample_frames(b.sample, itm_a)) {
    what = "item files";
    done = exchange_files(itm_a, itm_b);
  } else if (crossed && sample_frames(a.sample, itm_b) && sample_frames(b.sample, itm_a)) {
    what = "index files";
    done = exchange_files(idx_a, idx_b);
  } else if (crossed && sample_frames(a.sample, itm_a) && sample_frames(b.sample, itm_b)) {
    what = "item and index files";
    done = exchange_files(itm_a, itm_b) && exchange_files(idx_a, idx_b);
  }
  if (!what) return 0;
  if (!done) return 0;
  {
    mutex_guard lock(MUTEX_DB);
    for (int slot : {a.slot, b.slot}) {
      char path[DB_TEXT_SIZE];
      long long len = db_itm_path(slot, path, err) ? file_length(path) : -1;
      if (len >= 0) take_length(db_slot(slot), len);
      db_journal_slot(slot);
    }
  }
  emsg("db: buckets %d and %d held each other's %s (%s, %s): exchanged back\n", a.slot, b.slot, what, itm_a, itm_b);
  return 1;
}

}  // namespace

int db_check_items(void) {
  std::vector<ItemsSeen> suspects;
  int n = db_slot_count(), found = 0;
  for (int slot = 1; slot < n; slot++) {
    Bucket b;
    if (!db_slot_get(slot, &b) || !b.in_use || b.expired || b.release_pending || b.delete_pending || b.locked) continue;
    char itm[DB_TEXT_SIZE], idx[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
    if (!db_itm_path(slot, itm, err) || !db_idx_path(slot, idx, err)) continue;
    ItemsSeen seen;
    seen.slot = slot;
    seen.length = file_length(itm);
    if (seen.length < 0) continue;
    seen.sample = idx_records(idx, k_tail_records);
    if (seen.sample.empty()) continue;
    seen.names = seen.sample.front().slot;
    bool own = std::all_of(seen.sample.begin(), seen.sample.end(), [&](const BucketIdxRec &r) { return r.slot == slot; });
    // A file cut short is a suspect too: it may be the other bucket's file of an exchange.
    if (!own || !sample_frames(seen.sample, itm)) suspects.push_back(seen);
  }
  std::vector<bool> mended(suspects.size(), false);
  // Exchanged files come in pairs and seldom: a spool of many damaged buckets is not laid
  // against itself pair by pair.
  for (size_t i = 0; i < suspects.size() && suspects.size() <= k_pair_most; i++)
    for (size_t j = i + 1; j < suspects.size() && !mended[i]; j++)
      if (!mended[j] && put_back(suspects[i], suspects[j])) mended[i] = mended[j] = true;
  for (size_t i = 0; i < suspects.size(); i++) {
    found++;
    if (mended[i]) continue;
    char itm[DB_TEXT_SIZE], idx[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
    if (db_itm_path(suspects[i].slot, itm, err) && db_idx_path(suspects[i].slot, idx, err))
      report_damage(suspects[i].slot, itm, idx, suspects[i].length);
  }
  return found;
}
