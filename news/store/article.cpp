// Stored articles: the batch write that keeps an acknowledged article through a kill -9, the
// reads by group and number, and the housekeeping's range fix of a group whose articles expired.
#include "news/store/article.h"

#include <limits.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "news/news.h"
#include "news/settings/nini.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/emsg_channel.h"
#include "runtime/lib_text.h"
#include "runtime/lstat.h"

namespace {

constexpr int k_corrupt_log_max = 100;
constexpr int k_min_head = 10;
constexpr int k_piece = 999;
constexpr int k_stat_idx_add = 2;  // timing slot of an article's index records
constexpr int k_walk_loads = 2000;  // blocks or missing files one range fix walks at most

std::atomic<int> g_repaired{0};
std::atomic<int> g_corrupt_logged{0};
std::atomic<int> g_last_corrupt_bucket{-1};
std::atomic<int> g_expired_gid{-1};  // the last gid whose stored data was found expired
std::atomic<int> g_expire_handled{-1};
void (*g_walk_hook)(int gid);

const char *name_of(int gid) { return lib_nonnull(group_name_ptr(gid)); }

// ---- Writing ----

// The bucket index records of every numbered copy, written at once or (with batch) staged, and
// their group index records into recs. The count; -1 when a bucket index record could not be
// written.
int index_records(const group_list *groups, const ItemLoc *head, const ItemLoc *body, IdxRec *recs,
                  article_batch *batch = nullptr) {
  int count = 0, indexed = 0;
  for (int i = 0; i < groups->count && i < GROUP_LIST_MAX; i++) {
    int gid = groups->gid[i], n = groups->number[i];
    if (n < 0) continue;
    int xpost = indexed++ > 0 ? 1 : 0;
    if (isbadgid(gid)) {
      emsg("item_idx_add failed gid %d \n", gid);
      continue;
    }
    // The bucket .idx records are what a rebuild reads: missing, the article would be lost to it.
    if (batch) {
      BucketIdxRec two[2];
      int made = db_idx_recs(gid, n, xpost, head, body, two);
      for (int k = 0; k < made; k++) {
        batch->bucket.push_back(two[k]);
        batch->bucket_body.push_back(made == 2 && k == 0);
      }
    } else if (!db_idx_add(gid, n, xpost, head, body)) {
      return -1;
    }
    recs[count++] = IdxRec{gid, n, head->slot, head->offset, head->length, body->slot, body->offset, body->length, xpost};
  }
  return count;
}

// The folder of a file the batch failed to write, said to the operator with the reason, and to
// the peer (why) by its part of the store only.
void failed_in(char *folder, const char *what, const char *cause, const char *part, char *why) {
  size_t n = strlen(folder);
  if (n > 1 && folder[n - 1] == '/') folder[n - 1] = 0;
  emsg("item: a window's %s cannot be saved in %s, disk may be full%s%s\n", what, folder, cause[0] ? ": " : "", cause);
  if (why) lib_snprintf(why, ARTICLE_TEXT_SIZE, "%c%s cannot be saved in %s, disk may be full", what[0] - 'a' + 'A', what + 1, part);
}

// The batch's bucket index records, one append per bucket: those of bodies first, as for one
// article (a head record whose body record is missing reads as a body never fetched). 1 when
// all went in, else the slot that failed is in *failed.
int write_bucket_records(article_batch *b, int *failed) {
  int ok = 1;
  std::vector<BucketIdxRec> run;
  for (int bodies = 1; bodies >= 0 && ok; bodies--) {
    std::vector<char> done(b->bucket.size(), 0);
    for (size_t k = 0; k < b->bucket.size() && ok; k++) {
      if (done[k] || b->bucket_body[k] != bodies) continue;
      run.clear();
      for (size_t j = k; j < b->bucket.size(); j++) {
        if (done[j] || b->bucket_body[j] != bodies || b->bucket[j].slot != b->bucket[k].slot) continue;
        run.push_back(b->bucket[j]);
        done[j] = 1;
      }
      ok = db_idx_write_run(run.data(), (int)run.size());
      if (!ok) *failed = run[0].slot;
    }
  }
  b->bucket.clear();
  b->bucket_body.clear();
  return ok;
}

// The batch's article bytes still in their handles go to their buckets, one write per handle.
// 1 when every part is in its file.
int settle_parts(article_batch *b, char *why) {
  char err[DB_TEXT_SIZE] = "";
  int ok = b->tickets.empty() || db_write_settle(b->tickets.data(), (int)b->tickets.size(), err);
  if (!ok) {
    // Asked again one by one, a lost part answers at once and names its bucket.
    int slot = b->tickets[0].slot;
    for (const DbTicket &t : b->tickets)
      if (!db_write_settle(&t, 1, nullptr)) {
        slot = t.slot;
        break;
      }
    char folder[DB_TEXT_SIZE];
    failed_in(article_spool_folder(slot, folder), "articles", err, "the spool", why);
  }
  b->tickets.clear();
  return ok;
}

// ---- Reading ----

// Reads the rest of a part into buf (size bytes); the byte count, or -1 with fault and err set.
int read_part(ReadHandle *h, char *buf, int size, int *fault, char *err) {
  int got = 0;
  *fault = 0;
  for (;;) {
    int r = db_read_data(h, buf + got, size - got, fault, err);
    if (r < 0 || (r == 0 && *fault)) return -1;
    if (r == 0) break;
    got += r;
    if (got >= size) {
      // The stored length said less than the part holds.
      lib_snprintf(err, ARTICLE_TEXT_SIZE, "Part longer than its index record");
      *fault = 1;
      return -1;
    }
  }
  buf[got] = 0;
  return got;
}

// A head that could not be read: logged, and with g_db_repair a damaged one leaves the index.
void head_failed(int gid, int number, int slot, int fault, const char *why) {
  if (fault != 2) {
    if (slot != g_last_corrupt_bucket.exchange(slot) && g_corrupt_logged.fetch_add(1) < k_corrupt_log_max)
      emsg_bkt("Corrupt item %s:%d %s\n", name_of(gid), number, why);
    emsg("Corrupt item %s:%d %s\n", name_of(gid), number, why);
  }
  if (fault == 2)
    imsg("item: Leaving  corrupt item got zero bytes %s:%d %s\n", name_of(gid), number, why);
  else
    emsg("item: Leaving  corrupt item %s:%d %s\n", name_of(gid), number, why);
  // Only damaged framing proves the record useless; a file that cannot be opened now may be
  // readable later.
  if (fault == 1 && nini_int(nullptr, NINI_G_DB_REPAIR)) {
    idx_delete(gid, number);
    g_repaired.fetch_add(1);
  }
}

bool never_written(const IdxRec &r) {
  static const IdxRec zero{};
  return memcmp(&r, &zero, sizeof r) == 0;
}

// The range fix's walk of gid from number from up to floor (not included): the first number that
// holds a live record, floor when none does, or where a long walk stopped. The numbers of the
// counted articles found gone go to dead.
int walk_gone(int gid, int from, int floor, std::vector<int> *dead) {
  long long k = from;
  for (int loads = 0; k < floor && loads < k_walk_loads && !news_exiting(); loads++) {
    idx_block *b = index_get_mblock(gid, (int)k, __FILE__, __LINE__);
    if (!b) {
      // No file: none of its numbers has a record anywhere, none of them is in flight.
      k = (k / IDX_FILE_RECS + 1) * IDX_FILE_RECS;
      continue;
    }
    for (long long end = std::min((long long)b->first + b->count, (long long)floor); k < end; k++) {
      const IdxRec &r = b->recs[k - b->first];
      if (idx_rec_live(&r)) {
        idx_block_release(b);
        return (int)k;
      }
      if (!never_written(r) && r.head_bucket != IDX_UNCOUNTED) dead->push_back((int)k);
    }
    idx_block_release(b);
  }
  return (int)std::min(k, (long long)floor);
}

}  // namespace

// ---- Writing ----

article_batch::~article_batch() { hist_batch_free(hist); }

hist_batch *article_batch_hist(article_batch *b) {
  if (!b->hist) b->hist = hist_batch_new();
  return b->hist;
}

int article_stage(article_batch *b, const article_parts *a) {
  size_t journal_at = b->journal.size(), bucket_at = b->bucket.size();
  int count = 0;
  if (a->indexed) {
    IdxRec recs[GROUP_LIST_MAX];
    lstat_scope timing(k_stat_idx_add);
    count = index_records(a->groups, &a->head, &a->body, recs, b);
    if (count > 0) b->journal.insert(b->journal.end(), recs, recs + count);
    if (count < 0) count = 0;
  }
  if (!hist_batch_add_id(article_batch_hist(b), a->words, a->message_id, a->when, a->groups, a->claimed)) {
    b->journal.resize(journal_at);
    b->bucket.resize(bucket_at);
    b->bucket_body.resize(bucket_at);
    return -1;
  }
  for (const DbTicket &t : {a->head_ticket, a->body_ticket})
    if (t.slot > 0) b->tickets.push_back(t);
  return count;
}

int article_batch_write(article_batch *b, int *indexed, char *why) {
  char folder[ARTICLE_TEXT_SIZE];
  int slot = 0;
  int journaled = settle_parts(b, why);
  if (journaled && !write_bucket_records(b, &slot)) {
    failed_in(article_spool_folder(slot, folder), "bucket index records", "", "the spool", why);
    journaled = 0;
  }
  if (journaled && !b->journal.empty() && !idx_add_journaled(b->journal.data(), (int)b->journal.size())) {
    news_work_file("", folder);
    failed_in(folder, "index records", "", "the work folder", why);
    journaled = 0;
  }
  b->tickets.clear();
  b->bucket.clear();
  b->bucket_body.clear();
  b->journal.clear();
  if (!journaled) hist_batch_drop(b->hist);
  if (indexed) *indexed = journaled;
  if (!journaled) return 0;
  if (hist_batch_flush(b->hist)) return 1;
  char path[HIST_TEXT_SIZE];
  failed_in(hist_path("", path), "history", "", "the history folder", why);
  return 0;
}

int article_index(const group_list *groups, const ItemLoc *head, const ItemLoc *body) {
  IdxRec recs[GROUP_LIST_MAX];
  lstat_scope timing(k_stat_idx_add);
  int count = index_records(groups, head, body, recs);
  // The copies go to the journal in one append: a failure leaves none of them behind.
  return count == 0 || (count > 0 && idx_add_journaled(recs, count));
}

int article_unindex(const group_list *groups) {
  int dropped = 1;
  for (int i = 0; i < groups->count && i < GROUP_LIST_MAX; i++) {
    int gid = groups->gid[i], n = groups->number[i];
    // The store's caller took it out of the count: the record says so.
    if (n < 0 || isbadgid(gid) || idx_delete_uncounted(gid, n)) continue;
    emsg("item: index record %d:%d of an article not kept stays\n", gid, n);
    dropped = 0;
  }
  return dropped;
}

// ---- Reading ----

char *article_head(int gid, int number, int *length, int *total, char *err) {
  IdxRec r;
  return article_head_rec(gid, number, &r, length, total, err);
}

char *article_head_rec(int gid, int number, IdxRec *rec, int *length, int *total, char *err) {
  *length = 0;
  *total = 0;
  IdxRec &r = *rec;
  if (!idx_get(gid, number, &r, err)) return nullptr;
  idx_release(&r);
  if (r.head_len < k_min_head) {
    emsg("item: Invalid header length (%d) bytes item %d:%d\n", r.head_len, gid, number);
    lib_snprintf(err, ARTICLE_TEXT_SIZE, "Invalid header length (%d)", r.head_len);
    return nullptr;
  }
  int size = r.head_len + ARTICLE_HEAD_EXTRA;
  char *text = (char *)DMALLOC(size);
  ReadHandle *h = db_read_open(r.head_bucket, r.head_offset, r.head_len, DB_PART_HEAD, err);
  int fault = 0;
  int got = h ? read_part(h, text, size - 1, &fault, err) : -1;
  if (got > 0) {
    db_read_release(h);
    *length = got;
    *total = r.body_len > 0 ? r.head_len + r.body_len : 0;
    return text;
  }
  if (got == 0) {
    lib_snprintf(err, ARTICLE_TEXT_SIZE, "rlen less than zero");
    fault = 0;
  }
  db_read_release(h);
  DFREE(text);
  head_failed(gid, number, r.head_bucket, fault, err);
  return nullptr;
}

int article_free_text(char *text) {
  if (text) DFREE(text);
  return 1;
}

ReadHandle *article_body_open(int gid, int number, int *not_fetched, char *err) {
  *not_fetched = 0;
  lib_ncpy(err, "none", ARTICLE_TEXT_SIZE - 1);
  IdxRec r;
  if (!idx_get(gid, number, &r, err)) {
    imsg("item_body_open failed to get lock\n");
    return nullptr;
  }
  idx_release(&r);
  return article_body_from(gid, &r, not_fetched, err);
}

ReadHandle *article_body_from(int gid, const IdxRec *rec, int *not_fetched, char *err) {
  *not_fetched = 0;
  lib_ncpy(err, "none", ARTICLE_TEXT_SIZE - 1);
  const IdxRec &r = *rec;
  if (r.body_len > 0) {
    if (db_bucket_gone(r.head_bucket, nullptr)) {
      lib_ncpy(err, "Bucket has expired", ARTICLE_TEXT_SIZE - 1);
      return nullptr;
    }
    int bodycache = 0;
    if (!db_bucket_gone(r.body_bucket, &bodycache)) {
      ReadHandle *h = db_read_open(r.body_bucket, r.body_offset, r.body_len, DB_PART_BODY, err);
      if (!h) emsg("item_read_open failed %s\n", err);
      return h;
    }
    if (!bodycache) {
      lib_ncpy(err, "Bucket has expired", ARTICLE_TEXT_SIZE - 1);
      article_mark_expired(gid);
      return nullptr;
    }
  }
  lib_ncpy(err, "Body has not been fetched yet", ARTICLE_TEXT_SIZE - 1);
  *not_fetched = 1;
  return nullptr;
}

int article_body_close(ReadHandle *h) { return db_read_release(h); }

int article_body_length(int gid, int number, int *length, char *err) {
  *length = 0;
  int not_fetched = 0;
  ReadHandle *h = article_body_open(gid, number, &not_fetched, err);
  if (!h) return 0;
  char piece[k_piece + 1];
  int ok = 1;
  for (;;) {
    int fault = 0;
    int r = db_read_data(h, piece, k_piece, &fault, err);
    if (r < 0 || (r == 0 && fault)) {
      ok = 0;
      break;
    }
    if (r == 0) break;
    *length += r;
  }
  article_body_close(h);
  return ok;
}

int article_repaired(void) { return g_repaired.load(); }

char *article_spool_folder(int slot, char *buf) {
  Bucket b{};
  lib_ncpy(buf, db_slot_get(slot, &b) ? db_disk_path(b.disk) : "", ARTICLE_TEXT_SIZE - 1);
  return buf;
}

// ---- The range fix ----

void article_mark_expired(int gid) { g_expired_gid.store(gid); }

void article_read_failed(int gid, int number) {
  idx_block *b = index_get_mblock(gid, number, __FILE__, __LINE__);
  if (!b) return;
  long long at = (long long)number - b->first;
  // A record never written is an article still being stored (or a number never used); only a
  // record whose data is gone says the group's articles expire.
  bool expired = at >= 0 && at < b->count && !never_written(b->recs[at]) && !idx_rec_live(&b->recs[at]);
  idx_block_release(b);
  if (expired) article_mark_expired(gid);
}

void article_set_walk_hook(void (*hook)(int gid)) { g_walk_hook = hook; }

int article_expire_expired(void) {
  int gid = g_expired_gid.load();
  if (gid <= 0 || gid == g_expire_handled.load()) return 0;
  g_expired_gid.store(-1);
  g_expire_handled.store(gid);
  int low = 0, high = 0, count = 0;
  if (!group_range(gid, &low, &high, &count)) return 0;
  // Numbers in flight now, and those given from here on, lie at or above the floor; every other
  // article's records are queued by now.
  int floor = std::min(group_in_flight_low(gid), high < INT_MAX ? high + 1 : INT_MAX);
  if (idx_group_unwritten(gid) > 0) {
    // Judged by its files, the group would lose the articles of the records not in them yet.
    imsg("item_expire_expired: group %s has index records not written yet, its range stays\n", name_of(gid));
    g_expire_handled.store(-1);
    return 1;
  }
  std::vector<int> dead;
  int now = walk_gone(gid, low, floor, &dead);
  if (g_walk_hook) g_walk_hook(gid);
  group_raise_low(gid, now, dead.data(), (int)dead.size());
  group_range(gid, &now, &high, &count);
  imsg("item_expire_expired: group %s min was %d now is %d\n", name_of(gid), low, now);
  return 1;
}
