// Spool disks and piles: where buckets may be written, the storage classes chosen by group
// name, the disk for a new bucket and the size at which a pile's open bucket is full.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "news/news.h"
#include "news/news_hooks.h"
#include "news/settings/nini.h"
#include "news/store/db_int.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_match.h"
#include "runtime/lib_size.h"
#include "runtime/lib_text.h"
#include "runtime/vini.h"

// Turns the spool and pile settings into two fixed tables and answers the writers' placement
// questions from them. Loading fills the tables by index. db_choose_pile then maps an article's
// groups to a pile through bit sets built on demand, while db_choose_disk and db_bucket_max work
// from byte totals that the write path updates as items are counted. The setters and
// db_choose_pile take MUTEX_DB themselves; the disk choice, the size limit and the plain getters
// take no lock.
SpoolDisk g_db_disks[DB_MAX_DISKS];
int g_db_ndisks;
Pile g_db_piles[DB_MAX_PILES];
int g_db_npiles;
double g_db_capacity;

namespace {

int g_sets_size = -1;  // group table size at the last build of the pile sets
// Moves on whenever a pile or its set of groups may have changed.
std::atomic<int> g_pile_gen{0};

// Calls fn(k, cursor) for every value of a multi-valued setting, in order.
template <typename Fn>
void each_value(int row, Fn fn) {
  vini_handle *view = nullptr;
  VINI_HANDLE_NEW(&view);
  int k = 0;
  // k counts from 0 and becomes the disk or pile index, so the order of the values in the settings
  // decides the numbering.
  for (int ok = vini_find(view, row); ok; ok = vini_next(view)) fn(k++, view);
  VINI_HANDLE_FREE(&view);
}

// Runs under MUTEX_DB, taken by db_choose_pile. Names are matched against the patterns here once
// per group, so that choosing a pile later costs only bit tests.
void pile_sets_build(int size) {
  const news_hooks *hk = news_hooks_get();
  for (int k = 0; k < DB_MAX_PILES; k++) {
    Pile &p = g_db_piles[k];
    if (!p.groups) continue;
    if (p.set) lib_bits_free(p.set);
    // The spare 1000 bits stay clear: with 5000 groups the set has 6000 bits, and a gid of 5000 or
    // more matches nothing until a rebuild.
    p.set = lib_bits_new(size + 1000);
    if (!hk->group_exists || !hk->group_name) continue;
    for (int gid = 0; gid < size; gid++) {
      if (!hk->group_exists(gid)) continue;
      char name[DB_TEXT_SIZE] = "";
      const char *n = hk->group_name(gid, name, (int)sizeof name);
      if (n && lib_list_match(p.groups, n)) lib_bits_set(p.set, gid, 1);
    }
  }
  g_sets_size = size;
  g_pile_gen.fetch_add(1);
}

// One matching group is enough, so a crosspost belongs to every pile that holds any of its groups.
bool pile_holds_any(const Pile &p, const group_list *groups) {
  if (!p.set) return false;
  int n = groups->count;
  if (n > DB_GROUPS_MAX) n = DB_GROUPS_MAX;
  for (int i = 0; i < n; i++) {
    int gid = groups->gid[i];
    if (gid >= 0 && gid < p.set->n && lib_bits_test(p.set, gid)) return true;
  }
  return false;
}

}  // namespace

void db_pile_sets_forget(void) {
  // No table size equals -1, so the next db_choose_pile rebuilds the sets even when the number of
  // groups is unchanged.
  g_sets_size = -1;
  g_pile_gen.fetch_add(1);
}

int db_pile_generation(void) { return g_pile_gen.load(); }

int db_load_spools(void) {
  each_value(NINI_G_SPOOL, [](int k, vini_handle *view) {
    db_disk_set(k, vini_cur_p(view, NINI_G_SPOOL, "path"), vini_cur_p(view, NINI_G_SPOOL, "mb"));
  });
  return 1;
}

int db_disk_set(int k, const char *path, const char *mb) {
  if (k < 0 || k >= DB_MAX_DISKS) return 0;
  mutex_guard lock(MUTEX_DB);
  SpoolDisk &d = g_db_disks[k];
  d.position = k;
  d.limit_mb = lib_size_parse_mb(mb ? mb : "");
  // The path of the first call is kept; a later call for the same disk changes only its limit and
  // resets its used bytes.
  if (!d.path) d.path = DSTRDUP(path ? path : "");
  d.used = 0;
  // The count follows the last disk set, not the highest, so disks must be set in ascending order.
  g_db_ndisks = k + 1;
  return 1;
}

int db_load_piles(void) {
  each_value(NINI_G_PILE, [](int k, vini_handle *view) {
    const char *days = vini_cur_p(view, NINI_G_PILE, "days");
    db_pile_set(k, vini_cur_p(view, NINI_G_PILE, "groups"), days ? atoi(days) : 0,
                vini_cur_p(view, NINI_G_PILE, "use"), vini_cur_p_True(view, NINI_G_PILE, "bodycache"));
  });
  return 1;
}

int db_pile_set(int k, const char *groups, int days, const char *use, int bodycache) {
  if (k < 0 || k >= DB_MAX_PILES) return 0;
  mutex_guard lock(MUTEX_DB);
  g_pile_gen.fetch_add(1);
  Pile &p = g_db_piles[k];
  p.days = days;
  // bucket_name puts this position into the file names, so a pile given another position no longer
  // leads to its existing files.
  p.position = k;
  p.use = use ? atof(use) : 0;
  p.bodycache = bodycache != 0;
  if (!p.groups) p.groups = DSTRDUP(groups ? groups : "");
  if (g_db_npiles < k + 1) g_db_npiles = k + 1;
  return 1;
}

// The highest matching index wins: if piles 0 and 2 both hold a group, 2 is returned. Body cache
// piles are matched only when preferred, and pile 0 takes whatever matches nothing.
int db_choose_pile(const group_list *groups, int prefer_bodycache) {
  if (!groups) return 0;
  const news_hooks *hk = news_hooks_get();
  int size = hk->group_max_gid ? hk->group_max_gid() : 0;
  mutex_guard lock(MUTEX_DB);
  if (size != g_sets_size) pile_sets_build(size);
  // Only piles below the count have groups: the scan runs for every part stored.
  if (prefer_bodycache) {
    for (int k = g_db_npiles - 1; k >= 0; k--) {
      const Pile &p = g_db_piles[k];
      if (p.groups && p.bodycache && pile_holds_any(p, groups)) return k;
    }
  }
  for (int k = g_db_npiles - 1; k >= 0; k--) {
    const Pile &p = g_db_piles[k];
    if (p.groups && !p.bodycache && pile_holds_any(p, groups)) return k;
  }
  return 0;
}

int db_choose_disk(void) {
  int choice = 0;
  double best = 0;
  for (int k = 0; k < g_db_ndisks; k++) {
    const SpoolDisk &d = g_db_disks[k];
    // Claimed bytes are the room that open buckets may still fill, as summed by db_choose_bucket.
    // A 1000 MB disk with 600 used and 100 claimed has 300 MB free.
    double free_bytes = (double)d.limit_mb * 1000000.0 - d.used - d.claimed;
    imsg("db: choose_disk [%d] f=%g sz=%g u=%g e=%g, fi=%d free=%g\n", k, free_bytes / 1e6, (double)d.limit_mb,
         d.used / 1e6, d.claimed / 1e6, choice, best / 1e6);
    // Disk 0 is taken unconditionally so that overfull disks still compare: with -5 MB and -2 MB
    // free, disk 1 wins. A tie keeps the lower index.
    if (k == 0 || free_bytes > best) {
      choice = k;
      best = free_bytes;
    }
  }
  return choice;
}

double db_bucket_max(int pile) {
  if (pile < 0 || pile >= DB_MAX_PILES) return 0;
  const Pile &p = g_db_piles[pile];
  // With 12 GB used the start is 200 MB; 500 MB of day_bytes raises it to 500 MB, and a capacity
  // of 3 GB cuts it to 300 MB.
  double v = p.used / 60;
  if (v < 100000) v = 100000;
  if (v < p.day_bytes) v = p.day_bytes;
  // Bucket sizes are held as int32_t, so the limit stays below 2147483647.
  if (v > 2000000000.0) v = 2000000000.0;
  // Applied last, so a small capacity can push the limit below the 100000 floor.
  if (v > g_db_capacity / 10) v = g_db_capacity / 10;
  return v;
}

int db_spool_low(void) {
  for (int k = 0; k < g_db_ndisks; k++)
    if (news_spool_space(g_db_disks[k].path ? g_db_disks[k].path : "")) return 1;
  return 0;
}

int db_disk_count(void) { return g_db_ndisks; }
const char *db_disk_path(int k) { return k >= 0 && k < DB_MAX_DISKS && g_db_disks[k].path ? g_db_disks[k].path : ""; }
int db_disk_limit_mb(int k) { return k >= 0 && k < DB_MAX_DISKS ? g_db_disks[k].limit_mb : 0; }
double db_disk_used(int k) { return k >= 0 && k < DB_MAX_DISKS ? g_db_disks[k].used : 0; }
double db_disk_claimed(int k) { return k >= 0 && k < DB_MAX_DISKS ? g_db_disks[k].claimed : 0; }
int db_pile_count(void) { return g_db_npiles; }
int db_pile_days(int k) { return k >= 0 && k < DB_MAX_PILES ? g_db_piles[k].days : 0; }
double db_pile_use(int k) { return k >= 0 && k < DB_MAX_PILES ? g_db_piles[k].use : 0; }
double db_pile_used(int k) { return k >= 0 && k < DB_MAX_PILES ? g_db_piles[k].used : 0; }
double db_pile_day_bytes(int k) { return k >= 0 && k < DB_MAX_PILES ? g_db_piles[k].day_bytes : 0; }
int db_pile_buckets(int k) { return k >= 0 && k < DB_MAX_PILES ? g_db_piles[k].buckets : 0; }
int db_pile_bodycache(int k) { return k >= 0 && k < DB_MAX_PILES && g_db_piles[k].bodycache ? 1 : 0; }
// Null for a pile never set, unlike db_disk_path, which gives an empty string.
const char *db_pile_groups(int k) { return k >= 0 && k < DB_MAX_PILES ? g_db_piles[k].groups : nullptr; }
int db_pile_oldest_body(int k) { return k >= 0 && k < DB_MAX_PILES ? g_db_piles[k].oldest_body : 0; }
double db_spool_capacity(void) { return g_db_capacity; }

int db_sort_all(void) {
  db_close_all(1, -1);
  int n = db_slot_count();
  for (int slot = 0; slot < n && !news_exiting(); slot++) {
    Bucket b;
    if (!db_slot_get(slot, &b) || b.expired || b.delete_pending || b.locked || b.size <= 0) continue;
    char text[DB_TEXT_SIZE];
    lib_snprintf(text, (int)sizeof text, "Sort_all bucket %d", slot);
    news_expire_status(text);
    lib_snprintf(text, (int)sizeof text, "Sort_all bucket %d - done", slot);
    news_expire_status(text);
  }
  return 1;
}
