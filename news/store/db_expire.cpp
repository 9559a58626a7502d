// Expiry of whole buckets: each pile is kept within its share of the spool (bodies first, then
// heads to a quarter of that share) and within its age limit. A deleted bucket is journaled as
// expired before its file goes, and its slot is reused only after the group index walk that
// follows has dropped every record pointing into it.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "news/news_hooks.h"
#include "news/settings/nini.h"
#include "news/store/db_int.h"
#include "news/store/index.h"
#include "runtime/emsg.h"
#include "runtime/emsg_channel.h"

namespace {

std::atomic<int> g_last_pass{0};

enum { EXPIRE_PASS_GAP = 30 };

double capacity(void) {
  double cap = 0;
  for (int k = 0; k < g_db_ndisks; k++) cap += (double)g_db_disks[k].limit_mb * 1000000.0;
  return cap;
}

// Bytes of the pile's live slots, and of its header slots; store lock held.
void measure(int pile, double *all, double *heads) {
  *all = *heads = 0;
  int n = db_slot_count();
  for (int i = 0; i < n; i++) {
    const Bucket *b = db_slot(i);
    if (b->expired || b->pile != pile) continue;
    *all += b->size;
    if (b->header) *heads += b->size;
  }
}

// When the newest article of a bucket came: its last write, or its creation when it has none.
// A bucket opened long ago and filled slowly holds articles as new as any younger bucket's.
int newest_article(const Bucket *b) { return b->last_write > b->created ? b->last_write : b->created; }

}  // namespace

int db_expire_tick(void) {
  db_write_flush();
  db_journal_close();
  int now = db_now();
  if (now - g_last_pass.load() <= EXPIRE_PASS_GAP) return 1;
  dmsg("Expiring buckets\n");
  db_delete_later();
  db_expire_all();
  db_recount();
  g_last_pass.store(db_now());
  dmsg("Expiring buckets - done\n");
  db_read_close_all();
  return 1;
}

void db_expire_forget(void) { g_last_pass.store(0); }

int db_expire_all(void) {
  for (int k = 0; k < g_db_npiles; k++) db_expire_pile(k);
  return 1;
}

int db_expire_pile(int pile) {
  if (pile < 0 || pile >= DB_MAX_PILES) return 0;
  Pile &p = g_db_piles[pile];
  if (!p.groups || !*p.groups) {
    emsg("db: not expiring pile as no groups defined for it\n");
    return 0;
  }
  if (p.use == 0 && p.days == 0) {
    imsg("db: not expiring pile as both percent and days are zero. (%s)\n", p.groups);
    return 0;
  }
  if (p.use > 0) {
    double all, heads, cap;
    {
      mutex_guard lock(MUTEX_DB);
      measure(p.position, &all, &heads);
      cap = capacity();
    }
    while (cap != 0 && all * 100 / cap >= p.use) {
      imsg("expire: body Need to expire more %g>=%g\n", all * 100 / cap, p.use);
      double freed = 0;
      if (!db_delete_oldest(pile, &freed, 1)) break;
      all -= freed;
    }
    dmsg("expire: body done expire more %g<%g\n", cap ? all * 100 / cap : 0.0, p.use);
    while (cap != 0 && heads * 100 / cap >= p.use * 0.25) {
      imsg("expire: head Need to expire more %g>=%g\n", heads * 100 / cap, p.use * 0.25);
      double freed = 0;
      if (!db_delete_oldest(pile, &freed, 0)) break;
      heads -= freed;
    }
    dmsg("expire: head done %g>=%g\n", cap ? heads * 100 / cap : 0.0, p.use * 0.25);
  }
  db_expire_age(pile);
  return 1;
}

int db_delete_oldest(int pile, double *freed, int body) {
  if (pile < 0 || pile >= DB_MAX_PILES) return 0;
  const Pile &p = g_db_piles[pile];
  int want_header = body ? 0 : 1;
  for (int pass = 0; pass < 2; pass++) {
    int found = -1, ncur = 0, created = 0, now = 0;
    double size = 0;
    // A bucket last written this very second counts: it is full, and may be all there is.
    int oldest = 0;
    {
      mutex_guard lock(MUTEX_DB);
      *freed = 0;
      now = db_now();
      oldest = now + 1;
      int n = db_slot_count();
      for (int i = 0; i < n; i++) {
        const Bucket *b = db_slot(i);
        if (b->current) ncur++;
        if (b->current || b->expired || b->size <= 0 || b->header != want_header || b->pile != p.position) continue;
        if (newest_article(b) < oldest) {
          oldest = newest_article(b);
          created = b->created;
          found = i;
          size = b->size;
        }
      }
    }
    if (found < 0) {
      if (pass == 1 || ncur < 2) {
        imsg("expire: Not deleting oldest as we couldn't find one pile=%d ncur=%d\n", pile, ncur);
        emsg_bkt("expire: Not deleting oldest as we couldn't find one pile=%d ncur=%d\n", pile, ncur);
        return 0;
      }
      emsg_bkt("expire: Closing all buckets so we can find one to delete pile=%d\n", pile);
      db_close_all(1, pile);
      continue;
    }
    *freed = size;
    emsg_bkt("bkt=%d delete oldest isbody %d, sz=%dmb pile=%d %s\n", found, body, (int)(size / 1000000), pile,
             p.groups ? p.groups : "");
    emsg_bkt("bkt=%d deleted with its newest article %d seconds old, the bucket created %d seconds ago\n", found,
             now - oldest, now - created);
    imsg("expire: Deleting bucket, bkt=%d delete oldest isbody %d, size %dmb\n", found, body, (int)(size / 1000000));
    db_delete_bucket(found);
    // A bucket whose file cannot even be named stays live; choosing it again would never end.
    Bucket b;
    return db_slot_get(found, &b) && b.expired ? 1 : 0;
  }
  return 0;
}

int db_expire_age(int pile) {
  if (pile < 0 || pile >= DB_MAX_PILES) return 0;
  const Pile &p = g_db_piles[pile];
  if (p.days < 1) return 1;
  int n = db_slot_count();
  for (int i = 0; i < n; i++) {
    int age;
    {
      mutex_guard lock(MUTEX_DB);
      const Bucket *b = db_slot(i);
      if (b->current || b->expired || b->size <= 0 || b->pile != p.position) continue;
      age = db_now() - b->created;
      if (age <= p.days * 86400) continue;
    }
    emsg_bkt("bkt=%d delete due to age %d days old, max is %d, pile %d %s\n", i, age / 86400, p.days, pile,
             p.groups ? p.groups : "");
    db_delete_bucket(i);
  }
  return 1;
}

int db_delete_bucket(int slot) {
  char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE], why[DB_TEXT_SIZE];
  if (!db_itm_path(slot, path, err)) return 1;
  {
    mutex_guard lock(MUTEX_DB);
    Bucket *b = db_slot(slot);
    b->expired = 1;
    b->current = 0;
    // The flag is on disk before the file goes: a restart never finds a live slot without items.
    db_journal_slot(slot);
  }
  if (remove(path) != 0 && errno != ENOENT) {
    emsg("Unable to delete bucket %s %s - recording del_pending flag will delete later\n", path,
         db_errno_text(errno, why));
    mutex_guard lock(MUTEX_DB);
    db_slot(slot)->delete_pending = 1;
    return 1;
  }
  db_idx_close_idle();
  {
    mutex_guard lock(MUTEX_DB);
    db_slot(slot)->in_use = 0;
  }
  if (db_idx_path(slot, path, err)) remove(path);
  return 1;
}

int db_delete_later(void) {
  int n = db_slot_count();
  for (int i = 0; i < n; i++) {
    char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
    {
      mutex_guard lock(MUTEX_DB);
      const Bucket *b = db_slot(i);
      if (!b->delete_pending || b->size <= 0) continue;
    }
    if (db_itm_path(i, path, err)) {
      imsg("db_delete_later(%s)\n", path);
      if (remove(path) == 0 || errno == ENOENT) {
        mutex_guard lock(MUTEX_DB);
        Bucket *b = db_slot(i);
        b->in_use = 0;
        b->size = 0;
        b->items = 0;
        emsg_bkt("Setting bucket size to zero, delete later bkt=%d \n", i);
        b->delete_pending = 0;
      }
    }
    if (db_idx_path(i, path, err)) remove(path);
  }
  return 1;
}

int db_expire_mark(void) {
  mutex_guard lock(MUTEX_DB);
  int n = db_slot_count();
  for (int i = 0; i < n; i++) {
    Bucket *b = db_slot(i);
    if (b->expired) b->release_pending = 1;
  }
  return 1;
}

int db_expire_release(void) {
  idx_drop_all();
  std::vector<int> ids;
  {
    mutex_guard lock(MUTEX_DB);
    int n = db_slot_count();
    int now = db_now();
    for (int i = 0; i < n; i++) {
      Bucket *b = db_slot(i);
      if (!b->release_pending) continue;
      emsg_bkt("bkt=%d expire done, released for reuse now pile=%d\n", i, b->pile);
      b->size = b->item_start = b->reserved_size = b->sorted_size = b->items = 0;
      b->in_use = b->current = b->locked = b->expired = b->release_pending = 0;
      b->pile = 0;
      b->created = now;
      ids.push_back(b->id);
    }
  }
  // The index-server link waits for its master's answer: never under the store lock.
  if (int (*told)(const char *, int) = news_hooks_get()->xindex_expired)
    for (int id : ids) told(nini_host_name(), id);
  db_write_buckets();
  return 1;
}
