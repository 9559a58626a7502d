// The per-group article index: the table, the write caches and their flushes, and the journal of
// queued records that lets a kill -9 lose none of them.
//
// The journal: every queued record is appended to "newdata.idx" before idx_add returns. Once the
// journal is long it is cut: it becomes "newdata.tmp" (the previous generation) and a fresh
// "newdata.idx" starts; "newdata.tmp" is deleted when every record queued before the cut is in the
// index files. A start re-queues both files, writes them to the index files and deletes them.
#include "news/store/index.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "news/news.h"
#include "news/store/db.h"
#include "news/store/group.h"
#include "news/store/index_int.h"
#include "runtime/emsg.h"
#include "runtime/lib_append.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_file.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"
#include "runtime/thread.h"

IdxGroup *g_idx_groups = nullptr;
int g_idx_ngids = 0;
// One past the highest group that ever had a record queued (lock 70): the scans for queued
// records stop there instead of reading the whole table, most of which no group uses.
int g_idx_used = 0;
int g_idx_nblocks = 0;
char g_idx_folder[IDX_FOLDER_SIZE] = "";

namespace {

enum {
  k_journal_cut = 25000,    // journal records that make the next periodic flush cut it
  k_old_flush_groups = 50,  // groups with records of the previous generation written per flush
  k_retry_ms = 1000,        // a group whose write failed waits this long for the next background try
};

int g_queued = 0;
int g_pos_over = 0;  // the over-limit flush goes on from here
int g_pos_some = 0;  // the periodic flush goes on from here
int g_pos_old = 0;   // ... and the previous generation's flush from here

// The journal. Appends hold g_journal_mu shared, so the cut (exclusive) never sees one half done;
// it is always taken before lock 70.
std::shared_timed_mutex g_journal_mu;
int g_journal_fd = -1;
int g_journal_recs = 0;  // records in the current file
int g_gen = 0;           // the current generation; a record of an older one is in newdata.tmp
int g_prev_left = 0;     // queued records of older generations
bool g_prev_file = false;
std::atomic<int> g_newdata_written{0};
// The last load found a journal cut inside a record; buckets written since this time may hold
// the records that followed the cut.
bool g_cut = false;
int g_cut_since = 0;

char *work_path(const char *name, char *buf) {
  char tmp[NEWS_TEXT_SIZE];
  news_work_file(name, tmp);
  snprintf(buf, IDX_TEXT_SIZE, "%s", tmp);
  return buf;
}

// A record of a head whose body is not indexed (yet).
bool head_only(const IdxRec &r) { return r.head_len > 0 && r.body_len == 0 && r.body_bucket == 0; }

// Writes all of len bytes at off; 1, or 0 with errno telling why. A short write sets no errno:
// the rest is tried again, which meets the cause (a full disk) and sets it.
int write_whole_at(int fd, const void *data, size_t len, off_t off) {
  const char *p = (const char *)data;
  while (len > 0) {
    ssize_t w = pwrite(fd, p, len, off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return 0;
    if (w == 0) {
      errno = EIO;
      return 0;
    }
    p += w;
    len -= (size_t)w;
    off += w;
  }
  return 1;
}

void node_written(IdxGroup &g, IdxNode *n) {
  g_queued--;
  g.queued--;
  if (n->gen < g_gen) {
    g_prev_left--;
    if (g.old > 0) g.old--;
  }
  delete n;
}

// Lock 70 held. Flushes groups from the over-limit position until few enough records wait; one
// pass of the table at most, so failing writes cannot keep it going.
void flush_over_limit() {
  long long now = lib_ms_clock();
  for (int seen = 0; seen < g_idx_used && g_queued > IDX_CACHE_LOW; seen++) {
    if (g_pos_over >= g_idx_used) g_pos_over = 0;
    int gid = g_pos_over++;
    // A group whose disk is full is not tried again for every article queued meanwhile.
    if (g_idx_groups[gid].cache && g_idx_groups[gid].retry_at <= now) idx_flush_locked(gid);
  }
}

// The journal's writer: the appends of every link waiting at the time, in one write.
int journal_writer(void *, const struct iovec *iov, int count, size_t total) {
  int ok = append_writev_whole(g_journal_fd, iov, count, total);
  if (ok == 1) return 1;
  int err = errno;
  if (ok < 0) emsg("idx: cannot cut a torn record off newdata.idx, %s\n", strerror(err));
  emsg("idx: cannot append to newdata.idx, %s\n", strerror(err));
  errno = err;
  return 0;
}

append_queue *g_journal_q = append_queue_new(journal_writer, nullptr);

// Appends records to the journal (g_journal_mu held); 1 when all of them went in. A short write
// is cut back off the file, so it never keeps part of the records.
int journal_write(const void *data, size_t len) {
  if (g_journal_fd < 0) return 0;
  return append_now(g_journal_q, data, len);
}

// Appends one record to the journal (g_journal_mu held shared). 1 when the whole record went in.
int journal_append(const IdxRec *r) { return journal_write(r, sizeof *r); }

// journal_append, counted in the current file.
int journal_add(const IdxRec *r) {
  if (!journal_append(r)) return 0;
  __atomic_add_fetch(&g_journal_recs, 1, __ATOMIC_RELAXED);
  return 1;
}

// Lock 70 held: puts a node on its group's write cache (it is deleted when the table is gone).
// 1 when queued.
int link_node(IdxNode *n) {
  if (!g_idx_groups || isbadgid(n->rec.gid)) {
    delete n;
    return 0;
  }
  IdxGroup &g = g_idx_groups[n->rec.gid];
  if (n->rec.gid >= g_idx_used) g_idx_used = n->rec.gid + 1;
  n->next = g.cache;
  g.cache = n;
  g.queued++;
  g_queued++;
  return 1;
}

int queue(const IdxRec *r, int journal) {
  if (r->number < 0 || isbadgid(r->gid)) return 0;
  IdxNode *n = new IdxNode{*r, nullptr, 0, 1};
  std::shared_lock<std::shared_timed_mutex> jl(g_journal_mu, std::defer_lock);
  if (journal) {
    jl.lock();
    n->journaled = journal_add(r);
  }
  mutex_guard lock(MUTEX_IDX);
  n->gen = journal ? g_gen : g_gen - 1;
  if (!link_node(n)) return 0;
  if (!journal) {
    g_prev_left++;
    g_idx_groups[r->gid].old++;
  }
  if (g_queued > IDX_CACHE_MAX) flush_over_limit();
  return 1;
}

int open_journal() {
  char path[IDX_TEXT_SIZE];
  g_journal_fd = open(work_path("newdata.idx", path), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (g_journal_fd < 0) {
    emsg("idx: cannot open %s, %s\n", path, strerror(errno));
    return 0;
  }
  struct stat st;
  g_journal_recs = fstat(g_journal_fd, &st) == 0 ? (int)(st.st_size / IDX_REC_SIZE) : 0;
  return 1;
}

// Appends the records of one journal file to recs; a torn last record is left out, and said:
// whatever was appended behind it is gone from the file too. 0 when the file ends in one.
int read_journal(const char *name, std::vector<IdxRec> &recs) {
  char path[IDX_TEXT_SIZE];
  int fd = open(work_path(name, path), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  std::string bytes;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, (size_t)n);
  close(fd);
  size_t at = recs.size(), n = bytes.size() / IDX_REC_SIZE;
  int torn = (int)(bytes.size() % IDX_REC_SIZE);
  if (torn) emsg("idx: %s is cut inside a record: %d bytes of it dropped after %d whole records\n", path, torn, (int)n);
  if (n == 0) return torn ? 0 : 1;
  recs.resize(at + n);
  memcpy(recs.data() + at, bytes.data(), n * IDX_REC_SIZE);
  return torn ? 0 : 1;
}

// The creation time of the youngest bucket the records name: every record appended after them
// was written to a bucket that existed by then, and its file changed no earlier.
int youngest_bucket(const IdxRec *recs, size_t count) {
  int since = 0;
  for (size_t k = 0; k < count; k++) {
    for (int slot : {recs[k].head_bucket, recs[k].body_bucket}) {
      Bucket b{};
      if (slot > 0 && db_slot_get(slot, &b) && b.created > since) since = b.created;
    }
  }
  return since;
}

// Cuts the journal when it is long (or always, with force) and no earlier cut is still being
// written out; deletes the previous generation once its records are all in the files. 1 when it
// cut, or there is no journal to cut.
int journal_maintain(bool force = false) {
  char path[IDX_TEXT_SIZE];
  bool drop_prev = false;
  {
    mutex_guard lock(MUTEX_IDX);
    if (g_prev_file && g_prev_left <= 0) {
      g_prev_left = 0;
      g_prev_file = false;
      drop_prev = true;
    }
  }
  if (drop_prev) unlink(work_path("newdata.tmp", path));
  if (__atomic_load_n(&g_journal_fd, __ATOMIC_RELAXED) < 0) {
    // A journal that did not open at a cut is tried again: no article is stored without one.
    std::unique_lock<std::shared_timed_mutex> jl(g_journal_mu);
    mutex_guard lock(MUTEX_IDX);
    if (g_idx_groups && g_journal_fd < 0 && open_journal()) imsg("idx: newdata.idx opened again\n");
  }
  if ((!force && __atomic_load_n(&g_journal_recs, __ATOMIC_RELAXED) < k_journal_cut) || g_newdata_written.load())
    return 0;
  std::unique_lock<std::shared_timed_mutex> jl(g_journal_mu);
  mutex_guard lock(MUTEX_IDX);
  if (g_journal_fd < 0) return 1;
  if (g_prev_file) return 0;
  char to[IDX_TEXT_SIZE];
  if (rename(work_path("newdata.idx", path), work_path("newdata.tmp", to)) != 0) {
    emsg("idx: cannot cut the journal, %s\n", strerror(errno));
    return 0;
  }
  close(g_journal_fd);
  g_journal_fd = -1;
  g_gen++;
  g_prev_left = g_queued;
  g_prev_file = true;
  // Only groups with records queued are written to: the table's untouched pages stay untouched.
  for (int gid = 0; gid < g_idx_used; gid++)
    if (g_idx_groups[gid].old != g_idx_groups[gid].queued) g_idx_groups[gid].old = g_idx_groups[gid].queued;
  if (!open_journal()) emsg("idx: new records are not journaled until the journal opens\n");
  return 1;
}

}  // namespace

int isbadgid(int gid) {
  if (gid >= 0 && gid < g_idx_ngids) return 0;
  emsg("isbadgid (%d) max=%d\n", gid, g_idx_ngids);
  return 1;
}

char *idx_file_path(int gid, int number, char *path) {
  snprintf(path, IDX_TEXT_SIZE, "%s/%d/%d/%d.idx", g_idx_folder, gid % 500, gid, number / IDX_FILE_RECS);
  return path;
}

int idx_gid_has_files(int gid) {
  if (!g_idx_folder[0] || gid < 0) return 0;
  char path[IDX_TEXT_SIZE];
  idx_file_path(gid, 0, path);
  *strrchr(path, '/') = 0;
  struct stat st;
  return stat(path, &st) == 0;
}

int idx_open_file(int gid, int number, int flags, char *path) {
  idx_file_path(gid, number, path);
  int fd = open(path, flags | O_CLOEXEC, 0600);
  if (fd < 0 && (flags & O_CREAT) && errno == ENOENT) {
    lib_mkdir_parents(path, IDX_DIR_MODE);
    fd = open(path, flags | O_CLOEXEC, 0600);
  }
  return fd;
}

int idx_init(int gids, const char *folder) {
  if (!folder || !*folder) {
    emsg("g_index_path not defined\n");
    printf("g_index_path not defined\n");
    return 0;
  }
  idx_free();
  g_idx_fd_limit = db_read_cache_limit();
  snprintf(g_idx_folder, sizeof g_idx_folder, "%s", folder);
  lib_mkdir_all(g_idx_folder, IDX_DIR_MODE);
  {
    mutex_guard lock(MUTEX_IDX);
    // calloc: of a big table of groups only the pages of groups in use get touched.
    g_idx_groups = (IdxGroup *)calloc((size_t)(gids > 0 ? gids : 1), sizeof(IdxGroup));
    if (!g_idx_groups) {
      emsg("idx: no memory for %d groups\n", gids);
      return 0;
    }
    g_idx_ngids = gids > 0 ? gids : 0;
    g_idx_used = 0;
  }
  imsg("idx_load_newdata starting\n");
  idx_load_newdata();
  imsg("idx_load_newdata finished\n");
  idx_convert_v2();
  return 1;
}

void idx_free(void) {
  std::unique_lock<std::shared_timed_mutex> jl(g_journal_mu);
  mutex_guard lock(MUTEX_IDX);
  for (int gid = 0; gid < g_idx_ngids; gid++) {
    IdxGroup &g = g_idx_groups[gid];
    while (IdxNode *n = g.cache) {
      g.cache = n->next;
      delete n;
    }
    idx_forget_block_locked(gid);
    idx_forget_fd_locked(gid);
  }
  free(g_idx_groups);
  g_idx_groups = nullptr;
  g_idx_ngids = 0;
  g_idx_used = 0;
  g_idx_nblocks = 0;
  g_queued = 0;
  g_pos_over = g_pos_some = g_pos_old = 0;
  if (g_journal_fd >= 0) close(g_journal_fd);
  g_journal_fd = -1;
  g_journal_recs = 0;
  g_gen = 0;
  g_prev_left = 0;
  g_prev_file = false;
  g_newdata_written.store(0);
}

int idx_add(int gid, int number, int xpost, const ItemLoc *head, const ItemLoc *body) {
  IdxRec r{gid, number, head ? head->slot : 0, head ? head->offset : 0, head ? head->length : 0,
           body ? body->slot : 0, body ? body->offset : 0, body ? body->length : 0, xpost ? 1 : 0};
  return queue(&r, 1);
}

int idx_add_record(const IdxRec *rec) { return queue(rec, 1); }

int idx_journal_only(const IdxRec *rec) {
  std::shared_lock<std::shared_timed_mutex> jl(g_journal_mu);
  return journal_add(rec);
}

int idx_add_many(const IdxRec *recs, int count) {
  std::vector<IdxNode *> nodes;
  std::vector<IdxRec> kept;
  nodes.reserve((size_t)count);
  kept.reserve((size_t)count);
  for (int k = 0; k < count; k++) {
    if (recs[k].number < 0 || isbadgid(recs[k].gid)) continue;
    kept.push_back(recs[k]);
    nodes.push_back(new IdxNode{recs[k], nullptr, 0, 1});
  }
  if (kept.empty()) return 0;
  std::shared_lock<std::shared_timed_mutex> jl(g_journal_mu);
  // One append for the lot; a kill can tear only its last record, which a load leaves out.
  int journaled = journal_write(kept.data(), kept.size() * sizeof(IdxRec));
  if (journaled) __atomic_add_fetch(&g_journal_recs, (int)kept.size(), __ATOMIC_RELAXED);
  mutex_guard lock(MUTEX_IDX);
  int queued = 0;
  for (IdxNode *n : nodes) {
    n->journaled = journaled;
    n->gen = g_gen;
    queued += link_node(n);
  }
  if (g_queued > IDX_CACHE_MAX) flush_over_limit();
  return queued;
}

int idx_add_journaled(const IdxRec *recs, int count) {
  for (int k = 0; k < count; k++)
    if (recs[k].number < 0 || isbadgid(recs[k].gid)) return 0;
  std::shared_lock<std::shared_timed_mutex> jl(g_journal_mu);
  if (!journal_write(recs, (size_t)count * sizeof(IdxRec))) return 0;
  __atomic_add_fetch(&g_journal_recs, count, __ATOMIC_RELAXED);
  mutex_guard lock(MUTEX_IDX);
  int queued = 0;
  for (int k = 0; k < count; k++) {
    IdxNode *n = new IdxNode{recs[k], nullptr, g_gen, 1};
    queued += link_node(n);
  }
  if (g_queued > IDX_CACHE_MAX) flush_over_limit();
  return queued == count ? 1 : 0;
}

int idx_flush_locked(int gid) {
  IdxGroup &g = g_idx_groups[gid];
  if (!g.cache || g.hold) return 1;
  // Oldest first, so a later record of a number wins.
  IdxNode *list = nullptr;
  while (IdxNode *n = g.cache) {
    g.cache = n->next;
    n->next = list;
    list = n;
  }
  // In number order (a number's records keeping theirs): links flushing their windows at once
  // queue their numbers interleaved, and a run of consecutive numbers is one write.
  std::vector<IdxNode *> order;
  for (IdxNode *n = list; n; n = n->next) order.push_back(n);
  std::stable_sort(order.begin(), order.end(), [](const IdxNode *a, const IdxNode *b) { return a->rec.number < b->rec.number; });
  list = nullptr;
  for (size_t k = order.size(); k-- > 0;) {
    order[k]->next = list;
    list = order[k];
  }
  char path[IDX_TEXT_SIZE] = "";
  int fd = -1, file = -1, wrote = 0, ok = 1, err = 0;
  bool stale = false;
  // Records of consecutive numbers in one file go out in one write (a rebuild queues them so).
  std::vector<IdxRec> run, old;
  while (list) {
    int f = list->rec.number / IDX_FILE_RECS;
    if (f != file) {
      if (fd >= 0) close(fd);
      file = f;
      fd = idx_open_file(gid, list->rec.number, O_RDWR | O_CREAT, path);
      if (fd < 0) {
        err = errno;
        ok = 0;
        break;
      }
      dmsg("idx: writing to (%s)\n", path);
    }
    run.clear();
    bool merge = false;
    for (IdxNode *n = list; n && n->rec.number / IDX_FILE_RECS == f; n = n->next) {
      if (!run.empty() && n->rec.number != run.back().number + 1) break;
      run.push_back(n->rec);
      merge = merge || n->rec.head_len == 0 || head_only(n->rec);
    }
    off_t at = (off_t)(run[0].number % IDX_FILE_RECS) * IDX_REC_SIZE;
    size_t bytes = run.size() * sizeof(IdxRec);
    if (merge) {
      old.assign(run.size(), IdxRec{});
      ssize_t got = pread(fd, old.data(), bytes, at);
      size_t have = got > 0 ? (size_t)got / sizeof(IdxRec) : 0;
      for (size_t k = 0; k < have; k++) {
        if (run[k].head_len == 0) {
          // A body stored later keeps the head already indexed.
          run[k].head_bucket = old[k].head_bucket;
          run[k].head_offset = old[k].head_offset;
          run[k].head_len = old[k].head_len;
        } else if (head_only(run[k]) && old[k].body_len > 0 && old[k].head_bucket == run[k].head_bucket &&
                   old[k].head_offset == run[k].head_offset) {
          // The same head indexed again (a rebuild's header pass) keeps the body already indexed.
          run[k].body_bucket = old[k].body_bucket;
          run[k].body_offset = old[k].body_offset;
          run[k].body_len = old[k].body_len;
        }
      }
    }
    idx_mark_write_locked(gid);
    if (!write_whole_at(fd, run.data(), bytes, at)) {
      err = errno;
      ok = 0;
      break;
    }
    for (size_t k = 0; k < run.size(); k++) {
      IdxNode *n = list;
      int number = n->rec.number;
      if (g.block && number >= g.block->first && number < (long long)g.block->first + g.block->count) stale = true;
      list = n->next;
      node_written(g, n);
      wrote++;
    }
  }
  if (!ok) {
    if (!err) err = EIO;
    // What was not written goes back, newest first again, for the next flush.
    int left = 0;
    while (IdxNode *n = list) {
      list = n->next;
      n->next = g.cache;
      g.cache = n;
      left++;
    }
    // Said once while the group's records wait, not at every try of every flush.
    if (!g.failing && !emsg_fd_short_said(err))
      emsg("Cannot write index entry %s: %d records of group %s wait to be written (%s)\n", strerror(err), left,
           lib_nonnull(group_name_ptr(gid)), path);
    g.failing = 1;
    g.retry_at = lib_ms_clock() + k_retry_ms;
  } else if (g.failing) {
    g.failing = 0;
    g.retry_at = 0;
    emsg("idx: the records of group %s that waited are written\n", lib_nonnull(group_name_ptr(gid)));
  }
  if (fd >= 0) close(fd);
  // A loaded block must not hide a record just written inside its range.
  if (stale) idx_forget_block_locked(gid);
  if (wrote) dmsg("idx: Wrote %d records for (%s)\n", wrote, path);
  return ok;
}

int idx_queued_get_locked(int gid, int number, IdxRec *out) {
  IdxGroup &g = g_idx_groups[gid];
  if (!g.failing) return 0;
  // Newest first: the first of the number is the one its write would leave.
  for (IdxNode *n = g.cache; n; n = n->next) {
    if (n->rec.number != number) continue;
    // A part that its write merges with the file's record is not the whole record.
    if (n->rec.head_len <= 0 || head_only(n->rec)) return 0;
    *out = n->rec;
    return 1;
  }
  return 0;
}

int idx_flush_group(int gid) {
  mutex_guard lock(MUTEX_IDX);
  if (!g_idx_groups || isbadgid(gid)) return 0;
  return idx_flush_locked(gid);
}

int idx_group_unwritten(int gid) {
  mutex_guard lock(MUTEX_IDX);
  if (!g_idx_groups || isbadgid(gid)) return 0;
  idx_flush_locked(gid);
  return g_idx_groups[gid].queued;
}

int idx_flush_some(void) {
  {
    mutex_guard lock(MUTEX_IDX);
    if (!g_idx_groups) return 1;
    int flushed = 0;
    long long now = lib_ms_clock();
    if (g_pos_some >= g_idx_used) g_pos_some = 0;
    for (; g_pos_some < g_idx_used; g_pos_some++) {
      if (!g_idx_groups[g_pos_some].cache || g_idx_groups[g_pos_some].retry_at > now) continue;
      dmsg("idx: flush (%s)\n", group_name_ptr(g_pos_some) ? group_name_ptr(g_pos_some) : "");
      idx_flush_locked(g_pos_some);
      if (++flushed >= IDX_FLUSH_GROUPS) break;
    }
    // Records queued before the last cut go out faster, so the old journal can go.
    for (int seen = 0, n = 0; g_prev_left > 0 && seen < g_idx_used && n < k_old_flush_groups; seen++) {
      if (g_pos_old >= g_idx_used) g_pos_old = 0;
      int gid = g_pos_old++;
      if (g_idx_groups[gid].old > 0) {
        idx_flush_locked(gid);
        n++;
      }
    }
  }
  journal_maintain();
  return 1;
}

namespace {

// Writes every group holding records of the previous generation; 0 before idx_init.
int write_previous() {
  mutex_guard lock(MUTEX_IDX);
  if (!g_idx_groups) return 0;
  for (int gid = 0; gid < g_idx_used && g_prev_left > 0; gid++)
    if (g_idx_groups[gid].old > 0) idx_flush_locked(gid);
  return 1;
}

}  // namespace

int idx_journal_settle(void) {
  // An earlier cut is written out and dropped first; then the journal is cut here, and what was
  // queued before the cut is written out and its file dropped.
  if (!write_previous() || !journal_maintain(true)) return 0;
  write_previous();
  journal_maintain();
  mutex_guard lock(MUTEX_IDX);
  return g_prev_file ? 0 : 1;
}

int idx_flush_all(void) {
  mutex_guard lock(MUTEX_IDX);
  int ok = 1;
  for (int gid = 0; gid < g_idx_used; gid++)
    if (g_idx_groups[gid].cache && !idx_flush_locked(gid)) ok = 0;
  return ok;
}

int idx_load_newdata(void) {
  char path[IDX_TEXT_SIZE];
  // The previous generation first: the current file's records are newer.
  std::vector<IdxRec> recs;
  g_cut = false;
  g_cut_since = 0;
  size_t before_cut = 0;
  if (!read_journal("newdata.tmp", recs)) {
    g_cut = true;
    before_cut = recs.size();
  }
  if (!read_journal("newdata.idx", recs) && !g_cut) {
    g_cut = true;
    before_cut = recs.size();
  }
  if (g_cut) {
    g_cut_since = youngest_bucket(recs.data(), before_cut);
    emsg("idx: the records after the cut are looked for in the bucket indexes of buckets written since %d\n",
         g_cut_since);
  }
  int count = 0;
  for (const IdxRec &r : recs) count += queue(&r, 0);
  // Articles in flight at a crash: their ids are settled against what reached the journal.
  if (news_unclean_start()) idx_recover_inflight(recs.data(), (int)recs.size());
  imsg("idx: loaded %d records from newdata index\n", count);
  int ok = idx_flush_all();
  {
    std::unique_lock<std::shared_timed_mutex> jl(g_journal_mu);
    if (g_journal_fd >= 0) close(g_journal_fd);
    g_journal_fd = -1;
    mutex_guard lock(MUTEX_IDX);
    if (ok) {
      // All of them are in the files: both journals can go.
      unlink(work_path("newdata.idx", path));
      unlink(work_path("newdata.tmp", path));
      g_prev_left = 0;
      g_prev_file = false;
      for (int gid = 0; gid < g_idx_used; gid++)
        if (g_idx_groups[gid].old) g_idx_groups[gid].old = 0;
    } else {
      // Some could not be written: they stay queued and their files stay until they are.
      emsg("idx: %d records of newdata index could not be written yet\n", g_queued);
      g_prev_file = true;
    }
    open_journal();
  }
  return ok;
}

int idx_newdata_cut(int *since) {
  if (since) *since = g_cut_since;
  return g_cut ? 1 : 0;
}

int idx_write_newdata(void) {
  if (g_newdata_written.exchange(1)) return 1;
  // Every queued record is in the journal already, but for appends that failed; those go now.
  std::unique_lock<std::shared_timed_mutex> jl(g_journal_mu, std::defer_lock);
  bool have_journal = jl.try_lock_for(std::chrono::seconds(5));
  int locked = MUTEX_GET_WAIT(MUTEX_IDX, 5);
  int added = 0;
  if (have_journal && g_idx_groups) {
    if (g_journal_fd < 0) open_journal();
    for (int gid = 0; gid < g_idx_used; gid++)
      for (IdxNode *n = g_idx_groups[gid].cache; n; n = n->next)
        if (!n->journaled && journal_append(&n->rec)) {
          n->journaled = 1;
          added++;
        }
    if (g_journal_fd >= 0) fdatasync(g_journal_fd);
  }
  if (locked) MUTEX_FREE(MUTEX_IDX);
  imsg("idx: newdata index complete, %d records added, %d queued\n", added, g_queued);
  return have_journal ? 1 : 0;
}

char *idx_stats_text(char *text) {
  snprintf(text, IDX_TEXT_SIZE, "Index write cache=%d, nmblocks=%d", g_queued, g_idx_nblocks);
  return text;
}

int idx_queued(void) {
  mutex_guard lock(MUTEX_IDX);
  return g_queued;
}

int idx_blocks(void) {
  mutex_guard lock(MUTEX_IDX);
  return g_idx_nblocks;
}

int idx_noop(void) { return 1; }
