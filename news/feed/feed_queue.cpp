// The outgoing queue: an entry per incoming article collects its bytes, the offer asks every
// feed's acceptance test, and the trim keeps the queue within g_back_mem by moving what no link
// holds to the back store.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "news/feed/feed.h"
#include "news/feed/feed_int.h"
#include "news/news.h"
#include "news/settings/nini.h"
#include "news/settings/nlib.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "runtime/emsg.h"
#include "runtime/lib.h"
#include "runtime/lib_match.h"
#include "runtime/mutex.h"
#include "runtime/trace.h"
#include "runtime/vini.h"

namespace {

QEntry *g_head;
long long g_que_bytes;
int g_count;
std::atomic<int> g_wake{0};
int g_drops;
time_t g_last_delayed_trim;
FILE *g_debug_log;

const char *const k_xref_only[] = {"xref:", nullptr};

// Waiters on new work: a count raised by every wake, so a waiter that remembered it before
// looking at the queue never misses a wake that came in between.
std::mutex g_wake_lock;
std::condition_variable g_wake_cv;
unsigned long long g_wake_gen;

// The entries that are not safe and not in the queue, by the time each was counted with. A leaf
// lock: taken under FEED, never the other way round.
std::mutex g_out_lock;
std::multiset<time_t> g_out;

void out_add(QEntry *e) {
  std::lock_guard<std::mutex> lock(g_out_lock);
  if (e->unsafe_out) return;
  e->unsafe_out = 1;
  e->unsafe_since = e->created;
  g_out.insert(e->created);
}

}  // namespace

void feed_entry_safe(QEntry *e) {
  if (!e) return;
  std::lock_guard<std::mutex> lock(g_out_lock);
  if (!e->unsafe_out) return;
  e->unsafe_out = 0;
  auto at = g_out.find(e->unsafe_since);
  if (at != g_out.end()) g_out.erase(at);
}

time_t feed_safe_time(void) {
  time_t t = time(nullptr);
  mutex_guard lock(MUTEX_FEED);
  for (QEntry *e = g_head; e; e = e->next) {
    // A live back-store record still holds its article.
    if (e->back_record >= 0 || e->created >= t) continue;
    for (Feed *f = feed_list; f; f = f->next) {
      if (e->want[f->id] && !e->sent[f->id]) {
        t = e->created;
        break;
      }
    }
  }
  std::lock_guard<std::mutex> out(g_out_lock);
  if (!g_out.empty() && *g_out.begin() < t) t = *g_out.begin();
  return t;
}

QEntry *feed_queue_head(void) { return g_head; }
long long feed_queue_bytes(void) { return g_que_bytes; }
int feed_queue_count(void) { return g_count; }
int feed_queue_wake_take(void) { return g_wake.exchange(0); }
int feed_queue_wake_peek(void) { return g_wake.load(); }
int feed_drop_total(void) { return g_drops; }

void feed_wake(void) {
  g_wake = 1;
  {
    std::lock_guard<std::mutex> lock(g_wake_lock);
    g_wake_gen++;
  }
  g_wake_cv.notify_all();
}

unsigned long long feed_wake_gen(void) {
  std::lock_guard<std::mutex> lock(g_wake_lock);
  return g_wake_gen;
}

int feed_wait_wake(unsigned long long seen, int ms) {
  std::unique_lock<std::mutex> lock(g_wake_lock);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (g_wake_gen == seen) {
    if (feed_stop_requested() || news_exiting()) return 0;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return 0;
    // The stop marks are plain words: look at them again at least every quarter second.
    auto step = std::min(until, now + std::chrono::milliseconds(250));
    g_wake_cv.wait_until(lock, step);
  }
  return 1;
}
void feed_drop_count(void) { g_drops++; }

int feed_data_length(const QEntry *e) { return e->data ? e->data->total : e->size; }

void feed_queue_insert(QEntry *e) {
  mutex_guard lock(MUTEX_FEED);
  e->next = g_head;
  g_head = e;
  e->refcount++;
  e->queued = 1;
  g_que_bytes += e->size;
  g_count++;
}

void feed_queue_close(void) {
  mutex_guard lock(MUTEX_FEED);
  if (g_debug_log) fclose(g_debug_log);
  g_debug_log = nullptr;
}

QEntry *feed_new_entry_at(const char *file, int line) {
  QEntry *e = new QEntry{};
  e->refcount = 1;
  e->created = time(nullptr);
  e->back_slot = -1;
  e->back_record = -1;
  dmem_new(&e->data);
  // Until it is offered, a kill would lose it.
  if (feed_ever_created()) out_add(e);
  dmsg("feed: add_new called, msg created q=%p msg=%p (%s:%d)\n", (void *)e, (void *)e->data, file, line);
  return e;
}

int feed_add_data(QEntry *e, const char *bytes, int length) {
  if (!feed_ever_created() || !e) return 1;
  if (!e->data) {
    emsg_send("feed_add_data failed as msg was null\n");
    return 1;
  }
  if (e->data->total > FEED_MAX_DATA) {
    emsg("Message exceeded 100mb, so dumping from feed\n");
    emsg_send("Message exceeded 100mb, so dumping from feed\n");
    dmem_free(&e->data);
    return 1;
  }
  dmem_append(e->data, bytes, length);
  return 1;
}

void feed_entry_destroy(QEntry *e, const char *tag) {
  if (!e) return;
  emsg_send("Freeing queue entry %s\n", tag);
  feed_entry_safe(e);
  if (e->back_record >= 0) feed_back_release(e);
  dmem_free(&e->data);
  delete e;
}

int feed_entry_free(QEntry *e, const char *tag) {
  if (!e) return 1;
  lstat_scope timing(FEED_TIME_ENTRY_FREE);
  int left = e->refcount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  dmsg("feed: qentry add free (%s) nref=%d\n", tag, left);
  if (left <= 0) feed_entry_destroy(e, tag);
  return 1;
}

int feed_hash_slot(const char *mid) {
  int n = feed_hash_count();
  if (n <= 0) return 0;
  uint32_t w1 = 0, w2 = 0;
  hist_hash(mid ? mid : "", &w1, &w2);
  uint32_t sum = w1 + w2;
  return (int)(sum % (uint32_t)n);
}

int header_in_list(const char *line, const char *const *names) {
  for (int i = 0; names[i]; i++)
    if (lib_strnicmp(line, names[i], strlen(names[i])) == 0) return 1;
  return 0;
}

dmem *feed_strip_headers(dmem *buf, const char *const *names) {
  enum { WORK_MAX = 32900, CUT_FROM = 16500 };
  if (!buf) return nullptr;
  std::string work;
  dmem_chunk *c = buf->first;
  int consumed = 0;
  size_t end = std::string::npos;
  for (; c; c = c->next) {
    size_t from = work.size() >= 4 ? work.size() - 4 : 0;
    int take = c->used;
    if ((int)work.size() + take > WORK_MAX) take = WORK_MAX - (int)work.size();
    work.append(c->data, (size_t)take);
    consumed = take;
    end = work.find("\n\r\n", from);
    if (end != std::string::npos || (int)work.size() >= WORK_MAX) break;
  }
  size_t cut;
  if (end != std::string::npos) {
    cut = end + 1;
  } else {
    size_t lf = work.size() > CUT_FROM ? work.find('\n', CUT_FROM) : std::string::npos;
    if (lf == std::string::npos) return nullptr;
    cut = lf + 1;
  }
  dmem *out = nullptr;
  dmem_new(&out);
  bool dropping = false;
  for (size_t at = 0; at < cut;) {
    size_t lf = work.find('\n', at);
    size_t next = lf + 1;
    size_t len = lf - at;
    if (len > 0 && work[at + len - 1] == '\r') len--;
    std::string line = work.substr(at, len);
    at = next;
    // A folded line belongs to the header above it.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (!dropping) {
        dmem_append(out, line.data(), (int)line.size());
        dmem_append(out, "\r\n", 2);
      }
      continue;
    }
    dropping = header_in_list(line.c_str(), names);
    if (dropping) continue;
    dmem_append(out, line.data(), (int)line.size());
    dmem_append(out, "\r\n", 2);
  }
  dmem_append(out, work.data() + cut, (int)(work.size() - cut));
  if (c) {
    if (consumed < c->used) dmem_append(out, c->data + consumed, c->used - consumed);
    for (dmem_chunk *rest = c->next; rest; rest = rest->next) dmem_append(out, rest->data, rest->used);
  }
  return out;
}

int feed_add_xref(QEntry *e, const group_list *groups) {
  if (!e || !e->data) return 0;
  char line[1000];
  int n = lib_snprintf(line, 991, "Xref: %s", nini_host_name());
  for (int i = 0; groups && i < groups->count && n < 990; i++) {
    char name[GROUP_TEXT_SIZE];
    group_name(groups->gid[i], name);
    n += lib_snprintf(line + n, (size_t)(991 - n), " %s:%d", name, groups->number[i]);
  }
  if (n > 990) n = 990;
  line[n++] = '\r';
  line[n++] = '\n';
  dmem_prepend(e->data, line, n);
  return 1;
}

int feed_path_prepend(QEntry *e, const char *bytes, int length) {
  if (!e || !e->data) return 0;
  char domain[FEED_TEXT];
  news_domain(domain);
  std::string text(bytes, (size_t)length);
  size_t at = 0;
  while (at < text.size()) {
    if (lib_strnicmp(text.c_str() + at, "path:", 5) == 0) {
      size_t v = at + 5;
      while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) v++;
      text.insert(v, std::string(domain) + "!");
      break;
    }
    size_t lf = text.find('\n', at);
    if (lf == std::string::npos || lf + 1 >= text.size() || text[lf + 1] == '\r' || text[lf + 1] == '\n') break;
    at = lf + 1;
  }
  dmem_append(e->data, text.data(), (int)text.size());
  return 1;
}

int feed_wants(Feed *f, const group_list *groups, int header_only, const char *path, const char *mid, QEntry *e) {
  int size = feed_data_length(e);
  if (header_only && (f->full_only || f->header)) return 0;
  if (f->path_limited) {
    int bangs = 0;
    for (const char *p = path; p && *p; p++) bangs += *p == '!';
    if (bangs > 3) return 0;
  }
  if (f->min && size < f->min) return 0;
  if (f->max && size > f->max) return 0;
  if (feed_hash_count() > 0 && f->hash_set && f->hash != feed_hash_slot(mid)) return 0;
  if (f->only[0]) {
    for (int i = 0; i < groups->count; i++) {
      char name[GROUP_TEXT_SIZE];
      group_name(groups->gid[i], name);
      if (!lib_list_match(f->only, name)) {
        emsg_send("feed: only didn't match (%s) (%s)\n", f->only, name);
        return 0;
      }
    }
  }
  if (f->exclude[0]) {
    emsg_send("exclude1\n");
    char copy[FEED_TEXT];
    lib_ncpy(copy, path ? path : "", FEED_TEXT - 1);
    char *save = nullptr;
    for (char *el = strtok_r(copy, "! \t\r\n", &save); el; el = strtok_r(nullptr, "! \t\r\n", &save))
      if (lib_list_match(f->exclude, el)) return 0;
  }
  if (f->refuse_until && f->queued_bytes > 20000000) {
    time_t now = time(nullptr);
    if (now < f->refuse_until) {
      g_drops++;
      if (g_drops % 100 == 1)
        emsg_send("feed: dropped %d, Dropping messages for %d seconds %s\n", f->dropped, (int)(f->refuse_until - now),
                  f->name);
      f->dropped++;
      return 0;
    }
    f->refuse_until = 0;
  }
  int wanted = 0;
  for (int i = 0; i < groups->count; i++) {
    int poison = 0;
    if (feed_group_check(f, groups->gid[i], &poison)) wanted = 1;
    else if (poison) return 0;
  }
  return wanted;
}

int feed_add(QEntry *e, const char *mid, const group_list *groups, int header_only, const char *path) {
  TRACE("Feed_add_done1");
  lstat_scope timing(FEED_TIME_OFFER);
  if (!e) {
    // The intake makes no entry while no feed exists.
    if (!feed_ever_created()) return 1;
    emsg_send("feed: q  structure is null so can't add it q=%p\n", (void *)e);
    return 0;
  }
  int delay = nini_int(nullptr, NINI_G_FEED_DELAY);
  int once = vini_global_true(NINI_G_FEED_ONCE);
  // Refused as a whole: no feed will ever send it, so a kill loses nothing of it.
  if (!path) {
    emsg_send("feed: path  structure is null so can't add it\n");
    feed_entry_safe(e);
    return 0;
  }
  if (!e->data && !e->size) {
    emsg_send("feed: msg structure is null so can't add it q=%p\n", (void *)e);
    feed_entry_safe(e);
    return 0;
  }
  if (!mid) {
    emsg_send("feed: mid is null so can't add it q=%p\n", (void *)e);
    feed_entry_safe(e);
    return 0;
  }
  TRACE("Feed_add_done2");
  if (!feed_ever_created()) return 1;
  if (feed_hash_count() > 0) feed_add_xref(e, groups);
  if (e->data && vini_global_true(NINI_G_FEED_STRIP)) {
    dmem *stripped = feed_strip_headers(e->data, k_xref_only);
    if (stripped) {
      dmem_free(&e->data);
      e->data = stripped;
    }
  }
  long long back_mem = feed_back_mem();
  bool trim = false, force = false;
  {
    mutex_guard lock(MUTEX_FEED);
    if (e->data && vini_global_true(NINI_G_FEED_DEBUG)) {
      if (!g_debug_log) g_debug_log = fopen("feed.log", "a");
      if (g_debug_log && e->data->first) {
        fwrite(e->data->first->data, 1, (size_t)e->data->first->used, g_debug_log);
        fflush(g_debug_log);
      }
    }
    TRACE("Feed_add_done3");
    int size = feed_data_length(e);
    bool wake = false;
    for (Feed *f = feed_list; f; f = f->next) {
      if (!feed_wants(f, groups, header_only, path, mid, e)) continue;
      e->want[f->id] = 1;
      e->nwant++;
      if (f->queued_bytes == 0) wake = true;
      f->queued_bytes += size;
      f->queued_count++;
      f->outstanding++;
      if (once) break;
    }
    if (e->nwant > 0) {
      TRACE("Feed_add_done_insert");
      lib_ncpy(e->mid, mid, FEED_TEXT - 1);
      if (e->data) e->size = e->data->total;
      e->header_only = header_only;
      feed_queue_insert(e);
      TRACE("Feed_add_done_insert_done");
    }
    // In the queue the checkpoint finds it there; wanted by no feed it is finished.
    feed_entry_safe(e);
    if (wake) feed_wake();
    TRACE("Feed_add_done4");
    if (delay > 0 && g_count % 40 == 1) trim = force = true;
    else if (g_que_bytes > back_mem) trim = true;
  }
  // The trim may write to disk: it runs after the lock is let go so that intake never waits on it.
  if (trim) {
    lstat_scope trim_timing(FEED_TIME_OFFER_TRIM);
    feed_trim((long long)((double)back_mem * 0.7), force ? 1 : 0);
  }
  TRACE("Feed_add_done_end");
  return 1;
}

namespace {

// What one trim takes out of the queue under the FEED lock, to be written and freed after it.
struct trim_pass {
  long long target;
  int delay;
  bool everything;  // a trim to 0: the links are stopped
  time_t began;
  int visited = 0;
  std::vector<std::pair<QEntry *, feed_back_marks>> to_write;  // leave for the back store
  std::vector<std::pair<QEntry *, feed_back_marks>> to_copy;   // stay, with a back store copy
  std::vector<QEntry *> finished;                              // sent to every feed
  std::vector<QEntry *> to_destroy;                            // dropped
};

// Unlinks the entries every feed is done with; the count seen and their bytes. Under FEED.
int take_finished(trim_pass &t, long long *summed) {
  int seen = 0;
  for (QEntry **p = &g_head; *p;) {
    QEntry *e = *p;
    seen++;
    *summed += e->size;
    if (e->refcount == 1 && e->in_flight < 1 && e->nsent >= e->nwant) {
      *p = e->next;
      g_que_bytes -= e->size;
      g_count--;
      e->queued = 0;
      t.finished.push_back(e);
      continue;
    }
    p = &e->next;
  }
  return seen;
}

// The entry leaves the queue for feed f: dropped (counted) or claimed for the back store (true,
// marked for f). Under FEED.
bool hand_over(const trim_pass &t, Feed *f, QEntry *e, time_t now, feed_back_marks &marks) {
  f->queued_bytes -= e->size;
  f->queued_count--;
  if (now - t.began > 10 && !t.delay) {
    g_drops++;
    f->dropped++;
    if (e->data) f->dropped_bytes += e->data->total;
    emsg_send("feed: dropping old item from queue\n");
  } else if (t.delay > 0 && (!e->data || e->tries >= 2)) {
    emsg_send("feed: dropping item %d %p %d\n", t.delay, (void *)e->data, e->tries);
  } else if (feed_back_claim(f, e)) {
    marks.mark[f->id] = 1;
    return true;
  }
  return false;
}

// A trim to 0 meets an entry a link still sends. A link that runs on a caller's connection (an
// index client's header feed) is not stopped with the feed threads and may still hold it. The
// feeds about to be freed would lose their marks on it: those not sending it take a back store
// copy instead. Under FEED.
void trim_held(trim_pass &t, QEntry *e) {
  time_t now = time(nullptr);
  feed_back_marks marks{};
  bool marked = false;
  // An article a link may still be reading in from the back store cannot be copied.
  bool loading = !e->data || (t.delay > 0 && e->back_record >= 0);
  for (Feed *f = feed_list; f; f = f->next) {
    if (!e->want[f->id] || e->sent[f->id] || e->sending[f->id]) continue;
    // Finished here for that feed: the copy, or the counted drop, stands for it.
    e->want[f->id] = 0;
    e->sent[f->id] = 1;
    e->nsent++;
    if (!loading) {
      if (hand_over(t, f, e, now, marks)) marked = true;
      continue;
    }
    f->queued_bytes -= e->size;
    f->queued_count--;
    g_drops++;
    f->dropped++;
    emsg_send("feed: dropping item held by a link %s\n", e->mid);
  }
  if (marked) {
    e->refcount++;
    if (e->back_record < 0) out_add(e);
    t.to_copy.emplace_back(e, marks);
  }
}

// Takes e (at *p) out of the queue for every feed still wanting it. Under FEED.
void trim_out(trim_pass &t, QEntry **p) {
  QEntry *e = *p;
  time_t now = time(nullptr);
  feed_back_marks marks{};
  bool marked = false;
  for (Feed *f = feed_list; f; f = f->next) {
    emsg_send("feed: [%d]want %d sent %d waited %d done=%d\n", f->id, e->want[f->id], e->sent[f->id],
              (int)(now - t.began), t.visited);
    if (!e->want[f->id] || e->sent[f->id]) continue;
    if (hand_over(t, f, e, now, marks)) marked = true;
  }
  *p = e->next;
  g_que_bytes -= e->size;
  g_count--;
  e->queued = 0;
  // On its way to the back store it is counted as not safe until written (an entry read
  // back from there stays safe through its old record, cleared only after this write).
  if (marked && e->back_record < 0) out_add(e);
  if (marked)
    t.to_write.emplace_back(e, marks);
  else
    t.to_destroy.push_back(e);
}

// Walks the queue from its oldest entry until it is below the target. Under FEED.
void trim_walk(trim_pass &t) {
  for (QEntry **p = &g_head; *p;) {
    QEntry *e = *p;
    t.visited++;
    if (!t.delay && g_que_bytes < t.target) break;
    if (t.everything && e->in_flight > 0) {
      trim_held(t, e);
      p = &e->next;
      continue;
    }
    bool keep = e->in_flight > 0 || (e->refcount > 1 && !t.everything);
    if (t.delay > 0 && g_que_bytes < t.target && t.began - e->created < t.delay) keep = true;
    if (keep) {
      p = &e->next;
      continue;
    }
    trim_out(t, p);
  }
}

// The disk writes run outside the FEED lock: a queue full of entries for a dead peer must not
// hold up every offer while they go to the back store. Only the queue's reference goes: an
// item may still hold the entry.
void trim_finish(trim_pass &t) {
  for (auto &w : t.to_write) {
    feed_back_store(w.first, w.second);
    feed_entry_safe(w.first);
    feed_entry_free(w.first, "trim2");
  }
  for (auto &w : t.to_copy) {
    feed_back_store(w.first, w.second);
    feed_entry_safe(w.first);
    feed_entry_free(w.first, "trim3");
  }
  for (QEntry *e : t.finished) feed_entry_free(e, "trim1");
  for (QEntry *e : t.to_destroy) feed_entry_free(e, "trim2");
}

}  // namespace

void feed_trim(long long target, int force) {
  trim_pass t;
  t.target = target;
  t.delay = nini_int(nullptr, NINI_G_FEED_DELAY);
  // A trim to 0 runs with the links stopped (a reload, a stop): an entry its item still holds
  // leaves too, or the reload would free its feeds with the entry's marks still on them.
  t.everything = target <= 0;
  lstat_scope timing(FEED_TIME_TRIM);
  {
    mutex_guard lock(MUTEX_FEED);
    if (g_que_bytes == 0) return;
    long long summed = 0;
    int seen = take_finished(t, &summed);
    t.began = time(nullptr);
    bool delayed = false;
    if (t.delay > 0 && t.began - g_last_delayed_trim > 10) {
      delayed = true;
      g_last_delayed_trim = t.began;
    }
    emsg_send("Nfound %d que_bytes %lld/%lld qsizewant %lld qlist %p\n", seen, g_que_bytes, summed, target,
              (void *)g_head);
    if (delayed || (target < g_que_bytes && g_head) || force) trim_walk(t);
  }
  trim_finish(t);
}
