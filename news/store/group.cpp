// The newsgroup table: records by gid, the case-blind name hash, numbering and water marks,
// flags and counters, the group list lines and the Newsgroups resolution.
#include "news/store/group.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <vector>

#include "news/news.h"
#include "news/news_hooks.h"
#include "news/settings/nini.h"
#include "news/store/group_int.h"
#include "news/store/index.h"
#include "news/store/xover.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/keep.h"
#include "runtime/lib_match.h"
#include "runtime/lib_size.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"

Group **g_group_slots;
int g_group_size;

namespace {

enum { HASH_CHAINS = 30000, NEWSGROUPS_COPY = 1000 };

struct name_entry {
  name_entry *next;
  char *name;  // the record's own name text
  int gid;
};

keep *g_records;  // arena of the records
keep *g_names;    // arena of names and descriptions
name_entry *g_hash[HASH_CHAINS];
int g_last_gid;

// Per group, the numbers in flight, ascending: counted, their index records not queued yet. A
// walk of the index files cannot see their articles, so no range fix may pass them. Lock 73.
std::unordered_map<int, std::vector<int32_t>> g_flight;
// The list last looked up: every number and every settle of a busy group passes here under the
// lock, and the map's entries stay where they are until it is cleared.
int g_flight_gid = -1;
std::vector<int32_t> *g_flight_list;

std::vector<int32_t> *flight_of(int gid, bool make) {
  if (gid == g_flight_gid) return g_flight_list;
  auto f = g_flight.find(gid);
  if (f == g_flight.end()) {
    if (!make) return nullptr;
    f = g_flight.emplace(gid, std::vector<int32_t>()).first;
  }
  g_flight_gid = gid;
  g_flight_list = &f->second;
  return g_flight_list;
}

void flight_clear() {
  g_flight.clear();
  g_flight_gid = -1;
  g_flight_list = nullptr;
}

void flight_add(int gid, int number) {
  std::vector<int32_t> &v = *flight_of(gid, true);
  if (v.empty() || v.back() < number) v.push_back(number);
  else v.insert(std::upper_bound(v.begin(), v.end(), number), number);
}

void flight_take(int gid, int number) {
  std::vector<int32_t> *v = flight_of(gid, false);
  if (!v) return;
  auto at = std::lower_bound(v->begin(), v->end(), number);
  if (at != v->end() && *at == number) v->erase(at);
}

int flight_low(int gid) {
  std::vector<int32_t> *v = flight_of(gid, false);
  return !v || v->empty() ? INT_MAX : v->front();
}

int flight_count(int gid) {
  std::vector<int32_t> *v = flight_of(gid, false);
  return v ? (int)v->size() : 0;
}

// The count as reported: never below 0 nor above the numbers the range holds.
int count_in_range(const Group *g) {
  long long room = std::max(0LL, (long long)g->high - g->low + 1);
  return (int)std::max(0LL, std::min((long long)g->count, room));
}

// The rebuild's tallies per gid.
int *g_rb_low;
int *g_rb_high;
int *g_rb_seen;

int hash_chain(const char *name) {
  uint32_t h = 0;
  for (const char *p = name; *p; p++) {
    signed char c = (signed char)*p;
    if (c >= 'A' && c <= 'Z') c = (signed char)(c - 'A' + 'a');
    h = h * 8u + (uint32_t)(int32_t)c;
  }
  int r = (int32_t)h % HASH_CHAINS;
  return r < 0 ? -r : r;
}

int32_t now32() { return (int32_t)time(nullptr); }

// The names arena's copy of a description, with CR, LF and TAB as blanks so that it cannot
// break a line of active.namegid or of a LIST NEWSGROUPS reply.
char *store_description(const char *description) {
  char *d = KEEP_STRDUP(g_names, description ? description : "");
  for (char *p = d; *p; p++)
    if (*p == '\r' || *p == '\n' || *p == '\t') *p = ' ';
  return d;
}

Group *new_record(int gid) {
  Group *g = (Group *)KEEP_ALLOC_ALIGNED((int)sizeof(Group), g_records);
  memset(g, 0, sizeof *g);
  g->gid = gid;
  g->low = 10;
  g->high = 9;
  return g;
}

// Moves on after every change of the name table: a thread's remembered lookups hold while it
// has not.
std::atomic<unsigned> g_names_gen{1};

// A thread's latest lookups by name: an article's groups are looked up once a copy, and a
// feed's articles name the same few groups again and again.
constexpr int k_found_names = 4;
constexpr size_t k_found_name_max = 128;
struct found_name {
  unsigned gen;
  int gid;
  char name[k_found_name_max];
};
thread_local found_name t_found[k_found_names];
thread_local int t_found_next;

void hash_add(char *name, int gid) {
  name_entry *e = (name_entry *)DMALLOC(sizeof(name_entry));
  e->name = name;
  e->gid = gid;
  int c = hash_chain(name);
  e->next = g_hash[c];
  g_hash[c] = e;
  g_names_gen.fetch_add(1, std::memory_order_release);
}

// The gid a name is entered under, -1 when none; lock 73 held.
int hash_find(const char *name) {
  for (name_entry *e = g_hash[hash_chain(name)]; e; e = e->next)
    if (lib_stricmp(e->name, name) == 0) return e->gid;
  return -1;
}

void hash_clear() {
  g_names_gen.fetch_add(1, std::memory_order_release);
  for (name_entry *&head : g_hash) {
    while (head) {
      name_entry *n = head->next;
      DFREE(head);
      head = n;
    }
  }
}

// Runs fn on every record under lock 73.
template <typename Fn>
void each_record(Fn fn) {
  mutex_guard lock(MUTEX_GROUP);
  for (int gid = 0; gid < g_group_size; gid++)
    if (Group *g = g_group_slots[gid]) fn(g);
}

// Read counters cleared and an expiry synchronisation with the upstream site due.
void pull_reset(Group *g) {
  g->kbytes_read = 0;
  g->reads = 0;
  g->expire_sync_due = 1;
  g->expire_sync_count = 0;
}


}  // namespace

void group_table_alloc(int size) {
  hash_clear();
  if (g_records) keep_free(&g_records);
  if (g_names) keep_free(&g_names);
  keep_new(&g_records);
  keep_new(&g_names);
  if (g_group_slots) DFREE(g_group_slots);
  g_group_slots = (Group **)dmalloc_calloc(size, (int)sizeof(Group *), __FILE__, __LINE__);
  g_group_size = size;
  flight_clear();
  g_last_gid = 0;
  group_sort_stale();
}

void group_cursor_to_top(void) {
  g_last_gid = 0;
  for (int gid = g_group_size - 1; gid > 0; gid--) {
    if (g_group_slots[gid]) {
      g_last_gid = gid;
      break;
    }
  }
}

Group *group_get(int gid) {
  if (gid < 0 || gid >= g_group_size || !g_group_slots) return nullptr;
  return g_group_slots[gid];
}

Group *group_take(int gid) {
  if (gid < 0 || gid >= g_group_size || !g_group_slots) return nullptr;
  if (!g_group_slots[gid]) g_group_slots[gid] = new_record(gid);
  return g_group_slots[gid];
}

// ---- Lookup and names ----

int group_find(const char *name) {
  if (!name || !g_group_slots) return -1;
  size_t len = strlen(name);
  bool remember = len < k_found_name_max;
  if (remember) {
    unsigned gen = g_names_gen.load(std::memory_order_acquire);
    for (const found_name &f : t_found)
      if (f.gen == gen && lib_stricmp(f.name, name) == 0) return f.gid;
  }
  int gid = -1;
  unsigned gen;
  {
    mutex_guard lock(MUTEX_GROUP);
    gen = g_names_gen.load(std::memory_order_relaxed);
    gid = hash_find(name);
  }
  if (remember) {
    found_name &f = t_found[t_found_next++ % k_found_names];
    f.gen = gen;
    f.gid = gid;
    memcpy(f.name, name, len + 1);
  }
  return gid;
}

char *group_name(int gid, char *buf) {
  buf[0] = 0;
  Group *g = group_get(gid);
  if (!g) return buf;
  if (!g->name) {
    if (gid != 0) imsg("Lost group name for gid %d - active.namegid lost or corrupt - repair !!!\n", gid);
    snprintf(buf, GROUP_TEXT_SIZE, "unknown.%d", gid);
    return buf;
  }
  lib_ncpy(buf, g->name, GROUP_TEXT_SIZE - 1);
  return buf;
}

char *group_name_lower(int gid, char *buf) {
  group_name(gid, buf);
  for (char *p = buf; *p; p++)
    if (*p >= 'A' && *p <= 'Z') *p = (char)(*p - 'A' + 'a');
  return buf;
}

const char *group_name_ptr(int gid) {
  Group *g = group_get(gid);
  return g ? g->name : nullptr;
}

int group_exists(int gid) { return group_get(gid) != nullptr; }
int group_max_gid(void) { return g_group_size; }
int group_last_gid(void) { return g_last_gid; }

int group_name_safe(const char *name) {
  if (!name || !*name) return 0;
  for (const unsigned char *p = (const unsigned char *)name; *p; p++)
    if (*p <= 0x20 || *p == 0x7F || *p == ',' || *p == ':') return 0;
  return 1;
}

// ---- Creation and deletion ----

int group_next_gid(void) {
  mutex_guard lock(MUTEX_GROUP);
  mutex_state_set(MUTEX_GROUP, "next_gid1");
  int found = -1;
  for (int pass = 0; pass < 2 && found < 0; pass++) {
    int from = pass == 0 ? g_last_gid + 1 : 1;
    for (int gid = std::max(from, 1); gid < g_group_size; gid++) {
      // A removed group leaves its index behind: a new group on its gid would serve its
      // articles under their old numbers and number its own over them.
      if (!g_group_slots[gid] && !idx_gid_has_files(gid)) {
        found = gid;
        break;
      }
    }
  }
  if (found >= 0) {
    g_last_gid = found;
    return found;
  }
  // A full table: the next start gets a larger one; until then the new group is refused
  // (peers offering it would otherwise stop the server again and again).
  mutex_state_set(MUTEX_GROUP, "next_gid2");
  imsg("EXPANDING GID %d\n", g_group_size);
  g_group_maxgid_save = g_group_size + 10000;
  group_maxgid_save();
  emsg("group: table full at %d groups, new group refused until the next start\n", g_group_size);
  return -1;
}

// Lock 73 held.
static void enter_name(const char *name, int gid, const char *description) {
  Group *g = group_take(gid);
  g->name = KEEP_STRDUP(g_names, name);
  g->description = store_description(description);
  hash_add(g->name, gid);
}

int group_set_name(const char *name, int gid, const char *description) {
  if (gid < 0 || gid >= g_group_size) MY_ABORT();
  if (!group_name_safe(name)) {
    emsg("group: refused group name (%.200s)\n", name ? name : "");
    return 0;
  }
  mutex_guard lock(MUTEX_GROUP);
  enter_name(name, gid, description);
  return 1;
}

int group_new(const char *name, int moderated, int *gid, const char *description) {
  if (gid) *gid = -1;
  if (!group_name_safe(name)) {
    emsg("group: refused group name (%.200s)\n", name ? name : "");
    return 0;
  }
  group_sort_stale();
  int g_id = group_next_gid();
  if (g_id < 0) return 0;
  MUTEX_GET(MUTEX_GROUP);
  // Links taking a peer's first articles for a new group make it at the same moment: one
  // makes it, the others get its gid. Two groups of one name would split its articles.
  if (int made = hash_find(name); made >= 0) {
    MUTEX_FREE(MUTEX_GROUP);
    if (gid) *gid = made;
    return 1;
  }
  enter_name(name, g_id, description);
  Group *g = group_take(g_id);
  g->moderated = moderated ? 1 : 0;
  g->days_unread = 99;
  g->ctime = (uint32_t)now32();
  group_namegid_append(g_id, g->name, g->description);
  if (g_id < 10) imsg("group_new %d lastread=%d %s\n", g_id, g->days_unread, name);
  group_add_journal(g_id);
  MUTEX_FREE(MUTEX_GROUP);
  // A group made while running (by g_group_auto, a pull, a control command) is relayed at once
  // by the feeds whose patterns take it, not only after the next reload.
  if (void (*joined)(int) = news_hooks_get()->feed_group_new) joined(g_id);
  if (gid) *gid = g_id;
  return 1;
}

int group_create(const char *name, int moderated, int *gid, const char *description) {
  int found = group_find(name);
  if (found < 0) return group_new(name, moderated, gid, description);
  MUTEX_GET(MUTEX_GROUP);
  Group *g = group_take(found);
  g->moderated = moderated ? 1 : 0;
  g->days_unread = 99;
  g->ctime = (uint32_t)now32();
  group_add_journal(found);
  MUTEX_FREE(MUTEX_GROUP);
  if (gid) *gid = found;
  return 1;
}

int group_delete(const char *name, char *text) {
  // The lookup and the removal in one take of the lock: a group removed and made again
  // meanwhile by others must not lose its name to this removal.
  mutex_guard lock(MUTEX_GROUP);
  int gid = hash_find(name);
  if (gid < 0) {
    if (text) strcpy(text, "Group does not exist");
    return 0;
  }
  if (text) snprintf(text, GROUP_TEXT_SIZE, "Group (%d) %.900s deleted", gid, name);
  g_group_slots[gid] = nullptr;
  for (name_entry *e = g_hash[hash_chain(name)]; e; e = e->next) {
    if (e->gid == gid && lib_stricmp(e->name, name) == 0) {
      e->name[0] = '*';
      break;
    }
  }
  g_names_gen.fetch_add(1, std::memory_order_release);
  return 1;
}

int group_delete_save(const char *name, char *text) {
  int ok = group_delete(name, text);
  group_rewrite();
  group_namegid_save();
  return ok;
}

int group_set_title(int gid, const char *description) {
  if (gid < 0) return 1;
  mutex_guard lock(MUTEX_GROUP);
  Group *g = group_get(gid);
  if (g) {
    g->description = store_description(description);
    group_titles_changed();
  }
  return 1;
}

// ---- Numbering and water marks ----

int group_next_number(int gid, int no_count) {
  if (gid < 0 || gid >= g_group_size) MY_ABORT();
  MUTEX_GET(MUTEX_GROUP);
  Group *g = g_group_slots[gid];
  if (!g) {
    // Deleted while an article for it was in flight: the caller refuses the article.
    MUTEX_FREE(MUTEX_GROUP);
    emsg("group: no record for gid %d, article not numbered\n", gid);
    return -1;
  }
  if (g->high == INT_MAX) {
    MUTEX_FREE(MUTEX_GROUP);
    return GROUP_FULL;
  }
  int n = g->high + 1;
  g->high = n;
  if (!no_count) {
    g->count++;
    g->items_added++;
    flight_add(gid, n);
  }
  // A number the journal does not hold would be given again after a kill: it is not handed
  // out (this run still passes it by). One record reserves a run of numbers ahead, so most
  // numbers need no write; one above what a written record holds waits for its own, even while
  // another link's reservation is still on its way (it shares that write or the next). The
  // write is waited for without the lock, so the links numbering meanwhile share it.
  int kept = 1;
  if (n > g->journaled) {
    if (n > g->reserved) {
      int ahead = g_group_reserve_closed ? 1 : GROUP_RESERVE_AHEAD;
      g->reserved = (int32_t)std::min((long long)n + ahead - 1, (long long)INT_MAX);
    }
    group_journal_slot js;
    kept = group_journal_post(gid, &js);
    MUTEX_FREE(MUTEX_GROUP);
    if (kept) kept = group_journal_wait(&js);
  } else if (n > g->journaled - GROUP_RESERVE_AHEAD / 2 && g->reserved == g->journaled && !g_group_reserve_closed &&
             g->journaled < INT_MAX) {
    // Half the run is used: the next run's record goes out now, while the numbers handed out
    // are still journaled, so the links numbering while it is written do not wait for it (each
    // of them would otherwise post and wait for a record of its own). This number needs none:
    // a failed write only leaves the next number above the mark to post again and wait.
    g->reserved = (int32_t)std::min((long long)g->journaled + GROUP_RESERVE_AHEAD, (long long)INT_MAX);
    group_journal_slot js;
    int posted = group_journal_post(gid, &js);
    MUTEX_FREE(MUTEX_GROUP);
    if (posted) group_journal_wait(&js);
  } else {
    MUTEX_FREE(MUTEX_GROUP);
  }
  if (!kept && !no_count) {
    mutex_guard lock(MUTEX_GROUP);
    if (Group *now = g_group_slots[gid]) {
      now->count--;
      now->items_added--;
      flight_take(gid, n);
      // A record posted after this one's carries its count: a later one puts it right.
      group_add_journal(gid);
    }
  }
  return kept ? n : -2;
}

int group_item_added(int gid, int number) {
  if (gid < 0 || gid >= g_group_size) MY_ABORT();
  mutex_guard lock(MUTEX_GROUP);
  Group *g = g_group_slots[gid];
  if (g) {
    if (g->high < number) g->high = number;
    if (number < g->low) {
      if (g->high < g->low) g->high = number;
      g->low = number;
    }
    g->count++;
    g->items_added++;
    flight_add(gid, number);
    group_add_journal(gid);
  }
  return number;
}

int group_item_dropped(int gid, int number, int storing) {
  mutex_guard lock(MUTEX_GROUP);
  Group *g = group_get(gid);
  if (storing) flight_take(gid, number);
  if (g && g->count > 0) {
    g->count--;
    if (g->items_added > 0) g->items_added--;
    group_add_journal(gid);
  }
  return g ? 1 : 0;
}

int group_item_settled(int gid, int number) {
  mutex_guard lock(MUTEX_GROUP);
  flight_take(gid, number);
  return group_get(gid) ? 1 : 0;
}

int group_items_settled(const int32_t *gid, const int32_t *number, int n) {
  return group_window_settled(gid, number, n, nullptr, nullptr, 0);
}

int group_window_settled(const int32_t *gid, const int32_t *number, int n, const int32_t *bytes_gid,
                         const double *bytes, int nbytes) {
  if (n <= 0 && nbytes <= 0) return 1;
  mutex_guard lock(MUTEX_GROUP);
  for (int i = 0; i < n; i++) flight_take(gid[i], number[i]);
  for (int i = 0; i < nbytes; i++) {
    Group *g = group_get(bytes_gid[i]);
    if (g) g->bytes_in += bytes[i];
  }
  return 1;
}

int group_in_flight_low(int gid) {
  mutex_guard lock(MUTEX_GROUP);
  return flight_low(gid);
}

int group_expire_recount(int gid, int low, int last, int live, int added) {
  mutex_guard lock(MUTEX_GROUP);
  Group *g = group_get(gid);
  int changed = 0;
  if (g) {
    // An article numbered before the pass whose records it could not see yet is still coming,
    // whether its number lies above the last record or below it.
    int count = live + std::max(added, flight_count(gid));
    low = std::min(low, flight_low(gid));
    changed = low != g->low || count != g->count;
    g->low = low;
    if (last > g->high) g->high = last;
    g->count = count;
  }
  return changed;
}

int group_start_recount(int gid, int first, int last, int live, int marks_lost) {
  mutex_guard lock(MUTEX_GROUP);
  Group *g = group_get(gid);
  if (!g) return 0;
  long long high = std::max((long long)g->high, (long long)last + (marks_lost ? GROUP_RESERVE_AHEAD : 0));
  g->high = (int32_t)std::min(high, (long long)INT_MAX);
  g->low = first >= 0 ? first : g->high < INT_MAX ? g->high + 1 : INT_MAX;
  g->count = live;
  g->count = count_in_range(g);
  g->lost = 0;
  return group_add_journal(gid);
}

int group_raise_low(int gid, int low, const int *dead, int ndead) {
  mutex_guard lock(MUTEX_GROUP);
  Group *g = group_get(gid);
  if (!g) return 0;
  low = std::min(low, flight_low(gid));
  if (low <= g->low) return 0;
  // Only the dead articles above the low mark as it stands now: a reader's walk may have
  // moved it past some of them meanwhile, counting them out itself.
  int passed = 0;
  for (int k = 0; k < ndead; k++) passed += dead[k] >= g->low && dead[k] < low;
  g->low = low;
  g->count -= passed;
  g->count = count_in_range(g);
  group_add_journal(gid);
  return 1;
}

int group_set_overview(int gid) {
  mutex_guard lock(MUTEX_GROUP);
  Group *g = group_get(gid);
  // Every overview read lands here: only a change is worth a journal record.
  if (g && !g->has_overview) {
    g->has_overview = 1;
    group_add_journal(gid);
  }
  return g ? 1 : 0;
}

int group_range(int gid, int *low, int *high, int *count) {
  Group *g = group_get(gid);
  if (!g) {
    *low = *high = *count = 0;
    return 0;
  }
  if (g->count < 0) g->count = 0;
  *low = g->low;
  *high = g->high;
  *count = count_in_range(g);
  return 1;
}

int group_high(int gid) {
  Group *g = group_get(gid);
  return g ? g->high : 0;
}

int group_settled_range(int gid, int *low, int *high, int *count) {
  mutex_guard lock(MUTEX_GROUP);
  Group *g = group_get(gid);
  if (!g) {
    *low = *high = *count = 0;
    return 0;
  }
  // flight_low's INT_MAX means none only when nothing is in flight: it may be a number given.
  int pending = flight_count(gid);
  long long top = pending ? std::min((long long)g->high, (long long)flight_low(gid) - 1) : g->high;
  long long room = std::max(0LL, top - g->low + 1);
  *low = g->low;
  *high = (int)top;
  *count = (int)std::max(0LL, std::min((long long)g->count - pending, room));
  return 1;
}

int group_settled_high(int gid) {
  int low = 0, high = 0, count = 0;
  group_settled_range(gid, &low, &high, &count);
  return high;
}

int group_set_range(int gid, int low, int high) {
  mutex_guard lock(MUTEX_GROUP);
  Group *g = group_get(gid);
  if (g) {
    g->low = low;
    if (high >= 0) g->high = high;
  }
  return g ? 1 : 0;
}

int group_start_after(int gid, int number) {
  mutex_guard lock(MUTEX_GROUP);
  Group *g = group_get(gid);
  if (!g || g->count > 0 || g->high >= g->low || flight_low(gid) != INT_MAX) return 0;
  g->low = number + 1;
  g->high = number;
  return 1;
}

#define GROUP_FIELD_SET(fn, field, expr) \
  int fn(int gid, int value) {           \
    Group *g = group_get(gid);           \
    if (!g) return 0;                    \
    g->field = (expr);                   \
    return 1;                            \
  }
#define GROUP_FIELD_GET(fn, field, deflt) \
  int fn(int gid) {                       \
    Group *g = group_get(gid);            \
    return g ? (int)g->field : (deflt);   \
  }

GROUP_FIELD_SET(group_set_low, low, value)
GROUP_FIELD_SET(group_set_high, high, value)
GROUP_FIELD_SET(group_set_count, count, value < 0 ? 0 : value)
GROUP_FIELD_SET(group_set_pull_next, upstream_count, value)
GROUP_FIELD_SET(group_set_pull_last, pull_new, value)
GROUP_FIELD_SET(group_set_pull_time, pull_checked, value)
GROUP_FIELD_GET(group_is_moderated, moderated, 0)
GROUP_FIELD_GET(group_days_unread, days_unread, 99)
GROUP_FIELD_GET(group_is_popular, popular, 0)
GROUP_FIELD_GET(group_is_upstream, upstream_range, 0)
GROUP_FIELD_GET(group_has_overview, has_overview, 0)
GROUP_FIELD_GET(group_pull_pending, expire_sync_due, 0)
GROUP_FIELD_GET(group_pull_requests, expire_sync_count, 0)
GROUP_FIELD_GET(group_pull_next, upstream_count, 0)
GROUP_FIELD_GET(group_pull_last, pull_new, 0)
GROUP_FIELD_GET(group_pull_time, pull_checked, 0)
GROUP_FIELD_GET(group_items_added, items_added, 0)
GROUP_FIELD_GET(group_items_in, items_added, 0)

int group_expire_first(int gid, int number, int counted) {
  mutex_guard lock(MUTEX_GROUP);
  // Asked under the lock: two walks passing the same record would move the low twice.
  Group *g = group_get(gid);
  if (!g || number != g->low) return 0;
  // An emptied group's low stays on the last number there is.
  if (g->low < INT_MAX) g->low++;
  if (counted) g->count--;
  g->count = count_in_range(g);
  return 1;
}

// ---- Flags and counters ----

unsigned group_ctime(int gid) {
  Group *g = group_get(gid);
  return g ? g->ctime : 0;
}

int group_set_read(int gid, int read) {
  Group *g = group_get(gid);
  if (!g) return 0;
  g->days_unread = read ? 0 : 99;
  return 1;
}

int group_recently_read(int gid) {
  Group *g = group_get(gid);
  if (!g) return 0;
  int life = nini_int(nullptr, NINI_G_PULL_LIFE);
  if (life <= 0) life = 10;
  return g->days_unread < std::min(life, 90);
}

int group_hide_empty(int gid) {
  if (!nini_int(nullptr, NINI_G_EMPTY_HIDE)) return 0;
  Group *g = group_get(gid);
  return !g || g->count == 0;
}

int group_set_popular(int gid) {
  Group *g = group_get(gid);
  if (!g) return 0;
  g->popular = 1;
  return 1;
}

int group_set_upstream(int gid, int flag) {
  mutex_guard lock(MUTEX_GROUP);
  Group *g = group_get(gid);
  if (g) g->upstream_range = flag ? 1 : 0;
  return g ? 1 : 0;
}

int group_overview_flag(int gid) {
  Group *g = group_get(gid);
  return g && g->count > 9 ? g->has_overview : 0;
}

int group_request_pull(int gid) {
  mutex_guard lock(MUTEX_GROUP);
  Group *g = group_get(gid);
  int ok = 0;
  if (g && g->expire_sync_count < 3) {
    g->expire_sync_count++;
    g->expire_sync_due = 1;
    ok = 1;
  }
  return ok;
}

int group_pull_done(int gid) {
  mutex_guard lock(MUTEX_GROUP);
  Group *g = group_get(gid);
  if (g) {
    g->expire_sync_count++;
    g->expire_sync_due = 0;
  }
  return 0;
}

double group_add_bytes(int gid, double bytes) {
  mutex_guard lock(MUTEX_GROUP);
  Group *g = group_get(gid);
  double total = 0;
  if (g) total = g->bytes_in += bytes;
  return total;
}

void group_add_bytes_all(const int32_t *gid, const double *bytes, int n) {
  group_window_settled(nullptr, nullptr, 0, gid, bytes, n);
}

double group_bytes(int gid) {
  Group *g = group_get(gid);
  return g ? g->bytes_in : 0;
}

int group_count_read(int gid) {
  Group *g = group_get(gid);
  if (!g) return 0;
  // Readers of one group count at once without the group lock.
  __atomic_fetch_add(&g->reads, 1, __ATOMIC_RELAXED);
  return 1;
}

int group_add_read_bytes(int gid, int k) {
  Group *g = group_get(gid);
  if (!g) return 0;
  __atomic_fetch_add(&g->kbytes_read, k, __ATOMIC_RELAXED);
  return 1;
}

// ---- Group list lines ----

char *group_active_line(int gid, char *buf) {
  buf[0] = 0;
  Group *g = group_get(gid);
  int low = 0, high = 0, count = 0;
  if (!g || !group_settled_range(gid, &low, &high, &count)) return buf;
  char name[GROUP_TEXT_SIZE];
  snprintf(buf, GROUP_TEXT_SIZE, "%s %d %d %c\r\n", group_name(gid, name), high, low, g->moderated ? 'm' : 'y');
  return buf;
}

char *group_active_count_line(int gid, char *buf) {
  buf[0] = 0;
  Group *g = group_get(gid);
  int low = 0, high = 0, count = 0;
  if (!g || !group_settled_range(gid, &low, &high, &count)) return buf;
  char name[GROUP_TEXT_SIZE];
  snprintf(buf, GROUP_TEXT_SIZE, "%s %d %d %c %d\r\n", group_name(gid, name), high, low, g->moderated ? 'm' : 'y',
           count);
  return buf;
}

char *group_newsgroups_line(int gid, char *buf) {
  buf[0] = 0;
  Group *g = group_get(gid);
  if (!g || !g->description || !g->description[0]) return buf;
  char name[GROUP_TEXT_SIZE];
  snprintf(buf, GROUP_TEXT_SIZE, "%s\t%s\r\n", group_name(gid, name), g->description);
  return buf;
}

char *group_newgroups_line(int gid, char *buf) {
  buf[0] = 0;
  Group *g = group_get(gid);
  if (!g) return buf;
  char name[GROUP_TEXT_SIZE];
  snprintf(buf, GROUP_TEXT_SIZE, "%s %u \r\n", group_name(gid, name), g->ctime);
  return buf;
}

// ---- Newsgroups resolution ----

int group_newsgroups_gids(const char *header, group_list *list, int *unknown, char *error) {
  char block[NEWSGROUPS_COPY];
  nini_str_copy(nullptr, NINI_G_GROUPS_BLOCK, block, (int)sizeof block);
  list->count = 0;
  *unknown = 0;
  if (!header) {
    strcpy(error, "Newsgroups header null");
    return 0;
  }
  char copy[NEWSGROUPS_COPY];
  lib_ncpy(copy, header, (int)sizeof copy - 1);
  if (strlen(header) > sizeof copy - 1 && !strchr(", \r\n\t", header[sizeof copy - 1])) {
    // The copy ends inside a name: what is left of it may name another group.
    size_t keep = strlen(copy);
    while (keep > 0 && !strchr(", \r\n\t", copy[keep - 1])) keep--;
    copy[keep] = 0;
  }
  strcpy(error, "No Newsgroups header");
  char *save = nullptr;
  for (char *word = strtok_r(copy, ", \r\n\t", &save); word; word = strtok_r(nullptr, ", \r\n\t", &save)) {
    int gid = group_find(word);
    if (gid < 0) {
      (*unknown)++;
      snprintf(error, GROUP_TEXT_SIZE, "No such group here (%.900s) %d unknown groups", word, *unknown);
      int at = 0;
      if (block[0] && lib_list_match_at(block, word, &at)) {
        strcpy(error, "Cross post to blocked group");
        return 0;
      }
      continue;
    }
    if (list->count >= GROUP_LIST_MAX) break;
    bool seen = false;
    for (int i = 0; i < list->count; i++)
      if (list->gid[i] == gid) seen = true;
    if (seen) continue;
    list->gid[list->count] = gid;
    list->number[list->count] = -1;
    list->count++;
  }
  if (list->count > 0) return 1;
  snprintf(error, GROUP_TEXT_SIZE, "Nothing found in Newsgroups: (%.900s)", header);
  return 0;
}

// ---- Whole-table passes ----

int group_age_daily(void) {
  MUTEX_GET(MUTEX_GROUP);
  for (int gid = 0; gid < g_group_size; gid++) {
    Group *g = g_group_slots[gid];
    if (!g) continue;
    if (g->days_unread < 100) g->days_unread++;
    if (g->days_unread > 35 && g->has_overview) {
      MUTEX_FREE(MUTEX_GROUP);
      xover_expire_group(gid, 0, 0, 1);
      MUTEX_GET(MUTEX_GROUP);
      if (g_group_slots[gid]) g_group_slots[gid]->has_overview = 0;
    }
  }
  MUTEX_FREE(MUTEX_GROUP);
  return 1;
}

int group_reset_daily(void) {
  each_record([](Group *g) {
    g->bytes_in = 0;
    g->items_added = 0;
    g->kbytes_read = 0;
  });
  return 1;
}

int group_reset_pull(void) {
  each_record(pull_reset);
  return 1;
}

int group_rebuild_begin(void) {
  for (int **a : {&g_rb_low, &g_rb_high, &g_rb_seen}) {
    if (*a) DFREE(*a);
    *a = (int *)dmalloc_calloc(g_group_size, (int)sizeof(int), __FILE__, __LINE__);
  }
  for (int i = 0; i < g_group_size; i++) g_rb_low[i] = 2147483647;
  return 1;
}

int group_rebuild_note(int gid, int number) {
  if (!g_rb_low || gid < 0 || gid >= g_group_size) return 0;
  g_rb_low[gid] = std::min(g_rb_low[gid], number);
  g_rb_high[gid] = std::max(g_rb_high[gid], number);
  g_rb_seen[gid]++;
  return 1;
}

int group_rebuild_raise(int gid, int number) {
  mutex_guard lock(MUTEX_GROUP);
  Group *g = group_get(gid);
  int kept = 1;
  if (g && !g->upstream_range && g->high < number) {
    g->high = number;
    kept = group_add_journal(gid);
  }
  return g && kept ? 1 : 0;
}

int group_rebuild_end(void) {
  long long limit = lib_size_parse_bytes(nini_str(nullptr, NINI_G_MAX_ITEMS));
  if (limit <= 0) limit = 5000000;
  if (!g_rb_low) return 0;
  each_record([limit](Group *g) {
    pull_reset(g);
    if (g->upstream_range) return;
    int gid = g->gid;
    // Nothing seen: the range starts just above the high mark, or on it at the last number there is.
    int lowest = g_rb_seen[gid] ? g_rb_low[gid] : g->high < INT_MAX ? g->high + 1 : INT_MAX;
    int high_before = g->high;
    g->low = lowest;
    if ((long long)high_before - g->low > limit) g->low = (int)(high_before - limit);
    g->count = std::max(g_rb_seen[gid], 0);
    g->high = std::max(g->high, g_rb_high[gid]);
  });
  for (int **a : {&g_rb_low, &g_rb_high, &g_rb_seen}) {
    DFREE(*a);
    *a = nullptr;
  }
  // A high-water mark raised here is in no journal record: a kill would hand its numbers out again.
  return group_rewrite();
}
