// The feed list: one record per g_feed line, its id, its two group sets and its counters with the
// status table and the hourly feedout.log lines.
#include "news/feed/feed.h"

#include <atomic>

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "news/feed/feed_int.h"
#include "news/intake/item.h"
#include "news/settings/nini.h"
#include "news/store/group.h"
#include "runtime/emsg.h"
#include "runtime/lib.h"
#include "runtime/lib_match.h"
#include "runtime/lib_size.h"
#include "runtime/mutex.h"
#include "runtime/vini.h"

// Keeps the configured feeds as a linked list and answers which groups a feed takes and how it is
// doing. feed_load stops the feed threads, frees the old feeds and builds new ones from the
// settings, filling the include and poison sets from the groups text. The list, the ids and the
// sets change under MUTEX_FEED, which must allow nested holds by one thread, because holders here
// call functions that lock it again. To remove a feed, unlink it first and then free it. Counters
// are copied into a history, from which the status table derives rates.
Feed *feed_list;

namespace {

// Nonzero marks an id in use. Slot 0 is not handed out, as feed_new uses 0 for "none free". The id
// also indexes the want and sending marks of the queue entries.
unsigned char g_ids[FEED_IDS];
int g_max_id;
int g_ever_created;
std::atomic<int> g_threads{0};
// Raised by stop_threads and lowered by its callers: feed_wait_threads at once, feed_load after
// the new feeds are in place.
std::atomic<int> g_stop{0};
int g_hash_count;
long long g_back_mem = FEED_BACK_MEM_DEFAULT;
// Day of the year of the last daily table, -1 until feed_log_hourly first runs.
int g_table_day = -1;

struct type_row {
  const char *word;
  int header, full_only, path_limited, posting;
};

const type_row k_types[] = {
    {"header", 1, 0, 0, 0},   {"mixed", 0, 0, 0, 0},    {"posting", 0, 1, 1, 1},
    {"old", 0, 1, 0, 0},      {"normal", 0, 1, 0, 0},   {"full", 0, 1, 0, 0},
    {"upstream", 0, 1, 1, 0}, {"localonly", 0, 1, 1, 0},
};

// Text that gives no positive size means the default, and a size below 10000000 is raised to the
// floor: 5000000 gives FEED_BACK_MEM_FLOOR.
long long back_mem_from(const char *text) {
  long long v = lib_size_parse_bytes(text);
  if (v <= 0) return FEED_BACK_MEM_DEFAULT;
  if (v < 10000000) return FEED_BACK_MEM_FLOOR;
  return v;
}

// Group ids start at 0, so the highest id needs one more slot than its value. With no groups the
// size is still 1.
int table_size(void) {
  int n = group_max_gid();
  return n > 0 ? n + 1 : 1;
}

}  // namespace

namespace {

// Set at start-up, before any session reads it.
feed_plug g_plug;

}  // namespace

// The plug is copied, so the caller's record need not live on; null clears it. feed_plug_get hands
// out the address of that one copy, so a later set changes what earlier callers see through it.
int feed_plug_set(const feed_plug *plug) {
  g_plug = plug ? *plug : feed_plug{};
  return 1;
}

const feed_plug *feed_plug_get(void) { return &g_plug; }

long long feed_back_mem(void) { return g_back_mem; }
int feed_hash_count(void) { return g_hash_count; }
int feed_ever_created(void) { return g_ever_created; }
int feed_stop_requested(void) { return g_stop.load(); }
void feed_thread_count_add(int delta) { g_threads += delta; }

// The word must match exactly, case included. An unknown one gets the same flags as "normal" and a
// message, and the 0 returned lets a caller notice; feed_load goes on with the feed.
int feed_apply_type(Feed *f, const char *type) {
  for (const type_row &t : k_types) {
    if (strcmp(t.word, type) != 0) continue;
    f->header = t.header;
    f->full_only = t.full_only;
    f->path_limited = t.path_limited;
    f->posting = t.posting;
    return 1;
  }
  f->header = 0;
  f->full_only = 1;
  f->path_limited = 0;
  f->posting = 0;
  emsg("Unkown feed type (%s)\n", type);
  emsg_send("Unkown feed type (%s)\n", type);
  return 0;
}

// Takes the lowest free id and appends at the tail, so the list keeps the order of the settings
// lines. The feed starts with one reference, which feed_free gives back. Null means that the ids 1
// to FEED_IDS - 1 are in use.
Feed *feed_new(void) {
  lstat_scope timing(FEED_TIME_NEW);
  mutex_guard lock(MUTEX_FEED);
  int id = 0;
  for (int i = 1; i < FEED_IDS; i++) {
    if (!g_ids[i]) {
      id = i;
      break;
    }
  }
  if (!id) return nullptr;
  Feed *f = new Feed{};
  g_ids[id] = 1;
  if (id > g_max_id) g_max_id = id;
  g_ever_created++;
  f->id = id;
  f->refcount = 1;
  f->created = time(nullptr);
  Feed **tail = &feed_list;
  while (*tail) tail = &(*tail)->next;
  *tail = f;
  return f;
}

void feed_ref(Feed *f) {
  mutex_guard lock(MUTEX_FEED);
  f->refcount++;
}

// Takes the feed off the list but keeps its id and its memory; feed_free releases those. A feed
// that is not on the list is left alone.
void feed_unlink(Feed *f) {
  mutex_guard lock(MUTEX_FEED);
  for (Feed **p = &feed_list; *p; p = &(*p)->next) {
    if (*p == f) {
      *p = f->next;
      f->next = nullptr;
      return;
    }
  }
}

// Gives back one reference. The links are told to stop even if other references remain, but the
// last one alone goes on to wait for them and delete the feed. It does not touch feed_list, so the
// feed must be unlinked before this.
void feed_free(Feed *f) {
  if (!f) return;
  lstat_scope timing(FEED_TIME_FREE);
  emsg_send("feed: FREEING FEED HERE linklist %p\n", (void *)f->links);
  {
    mutex_guard lock(MUTEX_FEED);
    feed_links_stop(f);
    if (--f->refcount > 0) return;
  }
  for (;;) {
    {
      mutex_guard lock(MUTEX_FEED);
      if (!feed_links_running(f)) {
        // Ids are reused, so the queue must forget this one before it is marked free. Otherwise a
        // new feed given id 3 would inherit the articles that still had want[3] set for the old
        // one.
        for (QEntry *e = feed_queue_head(); e; e = e->next) {
          if (e->want[f->id]) {
            e->want[f->id] = 0;
            e->sending[f->id] = 0;
          }
        }
        g_ids[f->id] = 0;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    emsg_send("Waiting for locked link to finish to free feed structure\n");
  }
  // Done after the wait above has found no link running, since a running link still uses the feed.
  feed_links_free(f);
  // Comes from strdup in feed_load, hence free and not delete.
  free(f->groups);
  lib_bits_free(f->include);
  lib_bits_free(f->poison);
  delete f;
}

// Takes the head off the list again in each turn, so no pointer into the list is kept across
// feed_free, which can wait for links.
void feed_free_all(void) {
  lstat_scope timing(FEED_TIME_FREE_ALL);
  for (;;) {
    Feed *f;
    {
      mutex_guard lock(MUTEX_FEED);
      f = feed_list;
      if (!f) return;
      feed_unlink(f);
    }
    feed_free(f);
  }
}

namespace {

// Sets the stop mark and waits for every feed thread to end; the mark stays set.
void stop_threads(void) {
  emsg_send("feed: Waiting for all feed threads to exit %d left\n", g_threads.load());
  // The mark goes up before the wake, so that a thread which wakes finds it set and does not go
  // back to waiting.
  g_stop = 1;
  feed_wake();
  for (int turn = 1; g_threads.load() > 0; turn++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Twenty turns of 50 ms make this one message per second.
    if (turn % 20 == 0) emsg_send("feed: Waiting for all feed threads to exit %d left\n", g_threads.load());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  emsg_send("feed: Waiting for all feed threads to exit %d left - FINISHED\n", g_threads.load());
}

}  // namespace

void feed_wait_threads(void) {
  stop_threads();
  g_stop = 0;
}

// Replaces both sets with ones sized for the groups known now, and returns 0 if either could not
// be made. A group created later can have an id past their end, which feed_group_new handles.
int feed_group_sets_new(Feed *f) {
  mutex_guard lock(MUTEX_FEED);
  lib_bits_free(f->include);
  lib_bits_free(f->poison);
  int n = table_size();
  f->include = lib_bits_new(n);
  f->poison = lib_bits_new(n);
  return f->include && f->poison;
}

// Rebuilds both sets from the groups text, which is "@" and a file name, "*", or a pattern list.
// They are cleared first, so a file that can't be opened leaves the feed with no groups and
// returns 0.
int feed_groups_from_file(Feed *f, const char *groups) {
  lstat_scope timing(FEED_TIME_GROUP_SETS);
  mutex_guard lock(MUTEX_FEED);
  if (!f->include || !f->poison) feed_group_sets_new(f);
  lib_bits_clear(f->include);
  lib_bits_clear(f->poison);
  if (!groups) groups = "";
  if (groups[0] == '@') {
    FILE *in = fopen(groups + 1, "r");
    if (!in) {
      emsg("could not open (%s) %s\n", strerror(errno), groups + 1);
      return 0;
    }
    char line[FEED_TEXT];
    int count = 0;
    while (fgets(line, sizeof line, in)) {
      char *save = nullptr;
      char *word = strtok_r(line, " \t\r\n", &save);
      if (!word) continue;
      // Counts names read, not groups found, so the total in the message can be higher than the
      // number of bits set.
      count++;
      int gid = group_find(word);
      if (gid >= 0) lib_bits_set(f->include, gid, 1);
    }
    fclose(in);
    emsg_send("feed: Set %d groups from file (%s)\n", count, groups + 1);
    return 1;
  }
  // No groups text selects no group (a pattern list that is empty would match every name).
  if (!groups[0]) return 1;
  int n = f->include->n;
  if (strcmp(groups, "*") == 0) {
    // Sets the bit for each id in the table without asking whether a group exists there, unlike
    // the pattern branch below.
    for (int gid = 0; gid < n; gid++) lib_bits_set(f->include, gid, 1);
    return 1;
  }
  int top = group_max_gid();
  // Bound by both limits, because groups may have been added since the sets were made.
  for (int gid = 0; gid <= top && gid < n; gid++) {
    if (!group_exists(gid)) continue;
    char name[GROUP_TEXT_SIZE];
    group_name_lower(gid, name);
    int poison = 0;
    // A group that matches goes into include alone; poison is for one that did not match and was
    // marked by the list.
    if (lib_list_match_at(groups, name, &poison))
      lib_bits_set(f->include, gid, 1);
    else if (poison)
      lib_bits_set(f->poison, gid, 1);
  }
  return 1;
}

void feed_set_group(Feed *f, int gid) {
  mutex_guard lock(MUTEX_FEED);
  if (f->include && gid >= 0 && gid < f->include->n) lib_bits_set(f->include, gid, 1);
}

// Include wins over poison, and an id outside the sets counts as not wanted. No lock is taken
// here, and feed_group_new can free and replace the sets, so the caller needs to hold MUTEX_FEED.
int feed_group_check(Feed *f, int gid, int *poison) {
  *poison = 0;
  if (!f->include || gid < 0 || gid >= f->include->n) return 0;
  if (lib_bits_test(f->include, gid)) return 1;
  if (f->poison && lib_bits_test(f->poison, gid)) *poison = 1;
  return 0;
}

void feed_group_new(int gid) {
  lstat_scope timing(FEED_TIME_GROUP_NEW);
  char name[GROUP_TEXT_SIZE];
  group_name_lower(gid, name);
  mutex_guard lock(MUTEX_FEED);
  for (Feed *f = feed_list; f; f = f->next) {
    // Feeds with no groups text select nothing, and "@" lists are read from their file in
    // feed_groups_from_file, so neither is matched against the new name.
    if (!f->groups || !f->groups[0] || f->groups[0] == '@') continue;
    int poison = 0;
    if (!lib_list_match_at(f->groups, name, &poison)) continue;
    // A group made after the load is past the end of the sets: grow them first.
    if (!f->include || gid >= f->include->n) {
      // The extra 100 saves growing again for each new group: gid 5000 gives 5100 bits, enough for
      // ids up to 5099.
      lib_bits *inc = lib_bits_new(gid + 100);
      lib_bits *poi = lib_bits_new(gid + 100);
      for (int i = 0; f->include && i < f->include->n; i++) {
        lib_bits_set(inc, i, lib_bits_test(f->include, i));
        lib_bits_set(poi, i, lib_bits_test(f->poison, i));
      }
      lib_bits_free(f->include);
      lib_bits_free(f->poison);
      f->include = inc;
      f->poison = poi;
    }
    lib_bits_set(f->include, gid, 1);
  }
}

int feed_total_sent(void) {
  mutex_guard lock(MUTEX_FEED);
  int total = 0;
  for (Feed *f = feed_list; f; f = f->next) total += f->ok;
  return total;
}

void feed_reset_stats(void) {
  mutex_guard lock(MUTEX_FEED);
  for (Feed *f = feed_list; f; f = f->next)
    f->ok = f->rejected = f->duplicate = f->backed = f->dropped = f->retried = 0;
}

// history[0] receives the running totals, not the change since the last call. feed_status_table
// subtracts neighbouring entries and divides by 60, so this has to be called once a minute for its
// rates to hold.
void feed_stats_roll(Feed *f) {
  mutex_guard lock(MUTEX_FEED);
  // Runs from the oldest end so that an entry is copied on before it is overwritten.
  for (int i = FEED_HIST - 1; i > 0; i--) f->history[i] = f->history[i - 1];
  feed_hist &h = f->history[0];
  h.ok = f->ok;
  h.bytes_sent = f->bytes_sent;
  h.rejected = f->rejected;
  h.duplicate = f->duplicate;
  h.retried = f->retried;
  h.dropped = f->dropped;
  h.backed = f->backed;
  h.queued_bytes = f->queued_bytes;
  h.back_bytes = f->back_bytes;
}

namespace {

void status_columns(char *out, double back_bytes, double queued_bytes, double ok, double bytes, int nok, int ndrop,
                    int nback, int nretry, int nrej, int ndup, const char *tail) {
  char back[64], queued[64], rate[64], byterate[64], drop[64], backed[64], retry[64], rej[64], dup[64], both[140];
  lib_size_text_double(back_bytes, back);
  lib_size_text_long((long long)queued_bytes, queued);
  lib_snprintf(both, sizeof both, "%s/%s", back, queued);
  lib_snprintf(rate, sizeof rate, "%3.1f/s", ok);
  char b[64];
  lib_size_text_double(bytes, b);
  lib_snprintf(byterate, sizeof byterate, "%s/s", b);
  char nok_text[32];
  lib_snprintf(nok_text, sizeof nok_text, "%d", nok);
  lib_size_text_short(ndrop, drop);
  lib_size_text_short(nback, backed);
  lib_size_text_short(nretry, retry);
  lib_size_text_short(nrej, rej);
  lib_size_text_short(ndup, dup);
  lib_snprintf(out, FEED_TEXT, "%13s %9s %8s %8s %8s %8s %8s %8s %8s %s", both, rate, byterate, nok_text, drop, backed,
               retry, rej, dup, tail);
}

}  // namespace

// Row 0 gives the headings and row n the nth feed; past the last feed it returns 0 with out empty,
// which is how callers end their loop. A slot from 1 to FEED_HIST - 1 shows that one minute, and
// other values show totals since the feed was created. out must have room for FEED_TEXT bytes.
int feed_status_table(int row, int slot, char *out) {
  out[0] = 0;
  if (row == 0) {
    lib_snprintf(out, FEED_TEXT, "%13s %9s %8s %8s %8s %8s %8s %8s %8s %s", "Back/Mem", "Items/s", "Bytes/s", "Nok",
                 "Ndrop", "Nback", "Nretry", "Nrej", "Ndup", "Hostname");
    return 1;
  }
  mutex_guard lock(MUTEX_FEED);
  Feed *f = feed_list;
  for (int i = 1; f && i < row; i++) f = f->next;
  if (!f) return 0;
  time_t now = time(nullptr);
  if (slot <= 0 || slot >= FEED_HIST) {
    double elapsed = (double)(now - f->created);
    // A feed made within this second would otherwise divide by zero.
    if (elapsed < 1) elapsed = 1;
    char tail[FEED_TEXT];
    lib_snprintf(tail, sizeof tail, "%s fid=%d lost=%d du=%d", f->name, f->id, f->outstanding,
                 f->refuse_until ? (int)(f->refuse_until - now) : 0);
    status_columns(out, f->back_bytes, f->queued_bytes, f->ok / elapsed, f->bytes_sent / elapsed, f->ok, f->dropped,
                   f->backed, f->retried, f->rejected, f->duplicate, tail);
    return 1;
  }
  // The newer entry minus the older one is what happened in that minute: totals of 1200 and 600
  // give 600 articles, or 10.0/s.
  const feed_hist &a = f->history[slot - 1];
  const feed_hist &b = f->history[slot];
  char tail[64];
  lib_snprintf(tail, sizeof tail, " %d-%d min", slot - 1, slot);
  status_columns(out, a.back_bytes, a.queued_bytes, (a.ok - b.ok) / 60.0, (a.bytes_sent - b.bytes_sent) / 60.0,
                 a.ok - b.ok, a.dropped - b.dropped, a.backed - b.backed, a.retried - b.retried,
                 a.rejected - b.rejected, a.duplicate - b.duplicate, tail);
  return 1;
}

void feed_log_hourly(void) {
  mutex_guard lock(MUTEX_FEED);
  time_t now = time(nullptr);
  struct tm tm_now;
  localtime_r(&now, &tm_now);
  // The first call just remembers the day, so a start during the hour after midnight does not
  // write the daily table.
  if (g_table_day < 0) g_table_day = tm_now.tm_yday;
  // The first call in hour 0 of a new day writes the incoming table; storing the day then keeps a
  // second call in that hour from repeating it.
  if (tm_now.tm_hour == 0 && tm_now.tm_yday != g_table_day) {
    char line[FEED_TEXT];
    for (int row = 0; item_stats_line(row, line); row++) emsg_channel(EMSG_CH_FEEDOUT, "Incoming: %s\n", line);
    g_table_day = tm_now.tm_yday;
  }
  char line[FEED_TEXT];
  for (int row = 0; feed_status_table(row, 0, line); row++) emsg_channel(EMSG_CH_FEEDOUT, "%s\n", line);
}

void feed_load(void) {
  lstat_scope timing(FEED_TIME_LOAD);
  vini_handle *view = nullptr;
  VINI_HANDLE_NEW(&view);
  char text[FEED_TEXT];
  long long back_mem = back_mem_from(vini_str_copy(view, NINI_G_BACK_MEM, text, (int)sizeof text));
  // The stop mark stays up until the new feeds are in place, so that no link starts for the old
  // ones; the old queue leaves, the old feeds go and the new ones come under one hold of the
  // FEED lock, so an offer made meanwhile waits for the new feeds instead of finding none.
  stop_threads();
  {
    mutex_guard lock(MUTEX_FEED);
    feed_trim(0, 0);
    feed_free_all();
    g_back_mem = back_mem;
    g_hash_count = atoi(vini_str_copy(view, NINI_G_FEED_HASH, text, (int)sizeof text));
    vini_cursor cur;
    for (vini_cursor *c = vini_find_ptr(view, NINI_G_FEED, &cur); c; c = vini_next_ptr(c)) {
      const char *host = vini_cur_ptr(c, "host");
      if (!host[0]) continue;
      Feed *f = feed_new();
      if (!f) continue;
      lib_ncpy(f->user, vini_cur_ptr(c, "user"), FEED_TEXT - 1);
      lib_ncpy(f->pass, vini_cur_ptr(c, "pass"), FEED_TEXT - 1);
      lib_ncpy(f->bind, vini_cur_ptr(c, "bind"), FEED_TEXT - 1);
      lib_ncpy(f->name, vini_cur_ptr(c, "name"), FEED_TEXT - 1);
      lib_ncpy(f->host, host, FEED_TEXT - 1);
      lib_ncpy(f->only, vini_cur_ptr(c, "only"), FEED_TEXT - 1);
      feed_apply_type(f, vini_cur_ptr(c, "type"));
      // Must follow the copy of host above, which supplies the name when the settings give none.
      if (!f->name[0]) lib_ncpy(f->name, f->host, FEED_TEXT - 1);
      f->groups = strdup(vini_cur_ptr(c, "groups"));
      f->min = (int32_t)lib_size_parse_bytes(vini_cur_ptr(c, "min"));
      f->max = (int32_t)lib_size_parse_bytes(vini_cur_ptr(c, "max"));
      f->channels = (int32_t)lib_size_parse_bytes(vini_cur_ptr(c, "maxchan"));
      const char *hash = vini_cur_ptr(c, "hash");
      f->hash = atoi(hash);
      // Tells an empty hash setting from "0", which atoi turns into the same number.
      f->hash_set = hash[0] != 0;
      lib_ncpy(f->exclude, vini_cur_ptr(c, "exclude"), FEED_TEXT - 1);
      if (f->channels <= 0) f->channels = FEED_DEFAULT_CHANNELS;
      // Comes after the default, so a posting feed gets one channel whatever maxchan says.
      if (f->posting) f->channels = 1;
      feed_group_sets_new(f);
      feed_groups_from_file(f, f->groups);
    }
    // Lowered before the back thread is started, so that the new thread does not find the stop
    // mark still set.
    g_stop = 0;
    feed_back_start_thread();
  }
  vini_handle_free(&view, __FILE__, __LINE__);
  feed_back_scan();
}
