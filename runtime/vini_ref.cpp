// Configuration store: the store lock, counted references, edits, parked tables and reload.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <mutex>
#include "runtime/dmalloc.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"
#include "runtime/vini_internal.h"

// Guards the configuration store with one recursive lock and keeps tables alive for as long as
// somebody may read them. Views count references with get_ref and vini_free_ref_real, while
// lock-free readers use the published global table, renewed when the outermost hold ends. An edit
// with vini_lock_all therefore replaces tables in use by copies and parks the old ones;
// vini_free_idle later collects those that nobody refers to, and vini_mutex_release frees them
// outside the lock. A reload builds its tables before locking and swaps the whole list.
// vini_lock_all must be paired with vini_unlock_all on the same thread.
static const int kLockWaitMs = 80000;
// How long a thread is held up at each attempt once the lock is given up as dead.
static const int kDeadPauseMs = 7000;
// Least time a table stays parked before an unforced vini_free_idle may free it.
static const long long kIdleMs = 120000;

// The step text is written by a load running outside the store lock as well.
static std::mutex g_step_lock;
// Last reported step and its time, both under g_step_lock; vini_abort adds them to its report when
// an edit is open.
static char g_step[1000];
static time_t g_step_time;

static void vini_sleep_ms(int ms) {
  // Splits the time into seconds and nanoseconds: 7000 ms gives 7 s and 0 ns, 10 ms gives 0 s and
  // 10000000 ns. When a signal interrupts the sleep, nanosleep leaves the rest in ts and the loop
  // sleeps on.
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

[[noreturn]] void vini_die(void) {
  // Streams are flushed by hand because abort need not do it, and SIGABRT goes back to its default
  // so that no handler runs instead of the abort.
  fflush(nullptr);
  signal(SIGABRT, SIG_DFL);
  abort();
}

void vini_note(const char *text) {
  std::lock_guard<std::mutex> g(g_step_lock);
  lib_ncpy(g_step, text ? text : "", 999);
  g_step_time = time(nullptr);
}

// ---- The lock ----

void vini_mutex_get(const char *file, int line) {
  // In dead mode nobody takes the lock any more. The thread that is writing the abort report
  // passes straight through; others are slowed down. Neither counts a hold, so the matching
  // release does nothing.
  if (g_vini.dead.load()) {
    if (th_thread_id() == g_vini.dead_tid) return;
    vini_sleep_ms(kDeadPauseMs);
    return;
  }
  if (!th_mutex_get(g_vini.mutex, kLockWaitMs, file, line)) {
    // The first thread to time out writes the report and does not come back from vini_abort. Later
    // ones find the flag set and switch the store to dead mode.
    if (!g_vini.abort_once.exchange(1)) {
      g_vini.dead_tid = th_thread_id();
      if (!g_vini.hold_file) g_vini.hold_file = "None";
      vini_abort("mutex");
    }
    g_vini.dead.store(1);
    vini_sleep_ms(kDeadPauseMs);
    return;
  }
  // rec counts the holds of the owning thread and is changed only while the mutex is held;
  // t_vini_depth is the same count seen from the thread, readable without the lock.
  g_vini.rec++;
  t_vini_depth++;
  // The outermost taker is recorded, since that is the place to look for when the lock is not
  // given back.
  if (g_vini.rec == 1) {
    g_vini.hold_file = file;
    g_vini.hold_line = line;
  }
}

void vini_mutex_release(void) {
  if (t_vini_depth <= 0) return;   // nothing taken (dead mode)
  vini_table *reap = nullptr;
  if (g_vini.rec == 1) {
    g_vini.last_line = g_vini.hold_line;
    g_vini.hold_line = 0;
    // Readers without the lock see the list as it stands after the edit, never half way.
    if (g_vini.published.load(std::memory_order_relaxed) != g_vini.list) g_vini.published.store(g_vini.list);
    // The list is detached while the lock is still held; from then on it belongs to this thread
    // alone.
    reap = g_vini.reap;
    g_vini.reap = nullptr;
  }
  // Both counts go down before the mutex is let go, because afterwards another thread may be
  // writing rec.
  g_vini.rec--;
  t_vini_depth--;
  th_mutex_release(g_vini.mutex);
  // Nothing can reach these any more; freeing them here keeps a burst of frees out of the lock.
  while (reap) {
    vini_table *next = reap->next;
    vini_table_release(reap);
    reap = next;
  }
}

// Opens an edit that changes tables in place: unlike vini_lock_all it copies nothing, so views
// already open see the changes. The edit position is noted for vini_abort.
void vini_lock(const char *file, int line) {
  vini_mutex_get(file, line);
  g_vini.edit_file = file;
  g_vini.edit_line = line;
}

void vini_unlock(void) {
  g_vini.edit_file = nullptr;
  g_vini.edit_line = 0;
  vini_mutex_release();
}

// ---- Trace ring ----

void vini_trace_add(const char *label, vini_table *t, int nref, const char *file, int line) {
  // trace_pos is the slot written next, which is also the oldest once the ring is full. Label and
  // file are stored as pointers, so they must outlive the ring, as string literals do.
  vini_trace_entry *e = &g_vini.trace[g_vini.trace_pos];
  e->label = label;
  e->t = t;
  e->nref = nref;
  e->file = file;
  e->line = line;
  g_vini.trace_pos = (g_vini.trace_pos + 1) % VINI_TRACE_SIZE;
}

void vini_trace(void) {
  for (int k = 0; k < VINI_TRACE_SIZE; k++) {
    // Starts at the oldest entry and wraps: with trace_pos 3 the order is 3 to the last slot, then
    // 0, 1, 2. Slots without a file have not been used.
    int i = (g_vini.trace_pos + k) % VINI_TRACE_SIZE;
    vini_trace_entry *e = &g_vini.trace[i];
    if (!e->file) continue;
    startstop_log("vini_trace: [%d] %s %s:%d nref=%d %p\n", i, e->label, e->file, e->line, e->nref,
                  (void *)e->t);
  }
}

void vini_which_clues(vini_handle *h) {
  // Lets one thread dump at a time, so that two reports do not mix; others wait in 10 ms steps.
  static std::atomic<int> busy{0};
  while (busy.exchange(1)) vini_sleep_ms(10);
  startstop_log("vini_which, h->tbl->table is null -- Trying to dump some clues\n");
  startstop_log("Handle pointer is %p\n", (void *)h);
  startstop_log("Handle pointer ->tbl ==  %p\n", (void *)(h ? h->tbl : nullptr));
  vini_trace();
  startstop_log("vini_which, h->tbl->table is null -- clues above...\n");
  startstop_log("Handle pointer is %p\n", (void *)h);
  busy.store(0);
}

// Collects the report in one buffer and appends it with a single write, then ends the process. It
// goes on to vini_die even when the log cannot be opened.
[[noreturn]] void vini_abort(const char *text) {
  int fd = open("startstop.log", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    char buf[3000];
    int n = snprintf(buf, sizeof buf, "vini_abort(%s) %s\n", text ? text : "",
                     g_vini.dead.load() ? "mutex_dead" : "mutexes_ok_still");
    // The holder is written by the first report only.
    if (!g_vini.held_at_written) {
      g_vini.held_at_written = 1;
      n += snprintf(buf + n, sizeof buf - n, "vini_mutex held at %s:%d\n",
                    g_vini.hold_file ? g_vini.hold_file : "(null)", g_vini.hold_line);
    }
    if (g_vini.edit_file) {
      std::lock_guard<std::mutex> g(g_step_lock);
      n += snprintf(buf + n, sizeof buf - n, "Last held at %s:%d %s %d sec\n", g_vini.edit_file,
                    g_vini.edit_line, g_step, (int)(time(nullptr) - g_step_time));
    }
    if (n > (int)sizeof buf - 1) n = (int)sizeof buf - 1;
    ssize_t w = write(fd, buf, (size_t)n);
    (void)w;
    close(fd);
  }
  vini_die();
}

// ---- References ----

vini_table *get_ref(vini_table *t, int *slot, const void *holder, const char *file, int line) {
  vini_mutex_get(file, line);
  if (!t) vini_abort("get_ref: t=null");
  vini_trace_add("get ", t, t->nref, file, line);
  // Stays -1 when the holder slots are full. The reference still counts in nref, and
  // vini_free_ref_real then skips the holder check.
  int s = -1;
  for (int i = 0; i < VINI_MAX_HOLDERS; i++) {
    if (!t->holders[i].holder) {
      t->holders[i].holder = holder;
      t->holders[i].file = file;
      t->holders[i].line = line;
      s = i;
      break;
    }
  }
  if (slot) *slot = s;
  t->nref++;
  vini_mutex_release();
  return t;
}

// Gives back one reference. Slot and holder must be those of the get_ref call; a table that is not
// alive, a foreign holder or a count below zero ends the process, because the bookkeeping can no
// longer be relied on.
void vini_free_ref_real(vini_table *t, int slot, const void *holder, const char *file, int line) {
  vini_mutex_get(file, line);
  vini_trace_add("free", t, t ? t->nref : 0, file, line);
  if (!t || t->magic != VINI_MAGIC_ALIVE) {
    vini_log("vini_free_ref_real failing %s:%d %d %d\n", file, line, t ? t->magic : 0, t ? t->nref : 0);
    vini_die();
  }
  if (slot >= 0 && slot < VINI_MAX_HOLDERS) {
    vini_holder *hs = &t->holders[slot];
    if (hs->holder != holder) {
      vini_log("vini_free_ref_real bad pointer %d %p, %s:%d %d %d, was %s:%d %p\n", slot, holder, file,
               line, t->magic, t->nref, hs->file ? hs->file : "(null)", hs->line, hs->holder);
      vini_die();
    }
    hs->holder = nullptr;
  }
  t->nref--;
  if (t->nref < 0) {
    vini_log("nref is less than zero %d %s:%d\n", t->nref, file, line);
    vini_die();
  }
  // Covers tables that left the list without being parked, as in vini_free_tables. A parked table
  // holds a reference of its own and so does not reach 0 here.
  if (t->nref == 0 && t->dangling) vini_free_dangling(t, file, line);
  vini_mutex_release();
}

// ---- Copies ----

void vini_copy_values(vini_table *dst, vini_table *src) {
  // The two tables may have different numbers of lists; settings beyond the shorter one are not
  // copied.
  int n = src->nlists < dst->nlists ? src->nlists : dst->nlists;
  for (int x = 0; x < n; x++) {
    // Values go behind those that dst already has for the setting, so copying into a filled table
    // adds to it.
    vini_val **tail = &dst->lists[x];
    while (*tail) tail = &(*tail)->next;
    for (vini_val *v = src->lists[x]; v; v = v->next) {
      vini_val *c = vini_newval(tail);
      c->included = v->included;
      for (int i = 0; i < VINI_MAX_PARAMS; i++) {
        // Texts are duplicated, since source and copy are freed at different times; a null text
        // stays null and so keeps its difference from an empty one.
        if (v->text[i]) c->text[i] = DSTRDUP(v->text[i]);
        c->num[i] = v->num[i];
      }
      tail = &c->next;
    }
  }
}

// Copies the values alone; classes and the link to the next table are left to the caller.
vini_table *vini_table_copy(vini_table *t) {
  vini_table *c = vini_table_alloc();
  vini_copy_values(c, t);
  return c;
}

vini_table *vini_class_list_copy(vini_table *first) {
  vini_table *head = nullptr;
  vini_table **tail = &head;
  for (vini_table *c = first; c; c = c->next) {
    *tail = vini_table_copy(c);
    tail = &(*tail)->next;
  }
  return head;
}

vini_table *vini_table_dup(vini_table *t) {
  vini_table *d = vini_table_copy(t);
  d->next = t->next;
  d->classes = vini_class_list_copy(t->classes);
  return d;
}

// ---- Parking and freeing ----

void vini_park(vini_table *t) {
  vini_idle_entry *e = (vini_idle_entry *)DCALLOC(1, sizeof(vini_idle_entry));
  if (!e) LIB_ABORT();
  // The caller must already have added a reference for this entry, because vini_free_idle takes a
  // count of 1 to mean that nobody but the parking holds the table.
  e->t = t;
  e->parked_ms = lib_ms_clock();
  e->next = g_vini.idle;
  g_vini.idle = e;
}

// Retires a whole list after a reload. Views keep their tables, and the count added here stands
// for the idle entry.
void vini_park_all(vini_table *first) {
  for (vini_table *t = first; t;) {
    vini_table *next = t->next;
    t->nref++;
    vini_trace_add("freeslow", t, t->nref, __FILE__, __LINE__);
    t->dangling = 1;
    vini_park(t);
    t = next;
  }
}

void vini_mark_dangling(vini_table *t) {
  if (!t) return;
  t->dangling = 1;
  for (vini_table *c = t->classes; c; c = c->next) c->dangling = 1;
}

// The checks of a free; true when the table may go.
static bool vini_may_free(vini_table *t, const char *label, int line) {
  vini_trace_add("freedangle", t, t ? t->nref : 0, label, line);
  // A missing or still referenced table is simply not freed, while a table that is no longer alive
  // ends the process below.
  if (!t || t->nref > 0) return false;
  if (t->magic != VINI_MAGIC_ALIVE) {
    vini_log("vini_free_dangling failing %d %d\n", t->magic, t->nref);
    vini_die();
  }
  if (t->nref < 0) {
    vini_log("vini_free_dangling failed nref=%d\n", t->nref);
    vini_die();
  }
  return true;
}

void vini_free_dangling(vini_table *t, const char *label, int line) {
  if (vini_may_free(t, label, line)) vini_table_release(t);
}

// Moves parked tables without readers to the reap list. The release happens when the outermost
// hold ends, so a caller that holds the lock frees nothing until it lets go.
void vini_free_idle(int force) {
  mutex_guard lock(vini_mutex_get, vini_mutex_release);
  vini_trace_add("free_idle", nullptr, 0, __FILE__, __LINE__);
  // A copying getter may be reading a table that was the published global one.
  int readers = vini_copy_readers();
  long long now = lib_ms_clock();
  vini_idle_entry **pp = &g_vini.idle;
  while (*pp) {
    vini_idle_entry *e = *pp;
    // Copying getters take no reference, so an unforced run waits until none is at work. The age
    // must exceed the limit: parked at 1000 ms, a table is due at 121001 ms but not at 121000.
    // force skips both conditions but not the reference check below.
    bool due = force || (readers == 0 && now - e->parked_ms > kIdleMs);
    if (due && e->t->nref == 1) {
      *pp = e->next;
      // Drops the parking's own reference, without which vini_may_free would refuse.
      e->t->nref = 0;
      if (vini_may_free(e->t, "idle", 0)) {
        e->t->next = g_vini.reap;
        g_vini.reap = e->t;
      }
      DFREE(e);
    } else {
      pp = &e->next;
    }
  }
}

// ---- Edits ----

void vini_lock_all(const char *file, int line) {
  vini_mutex_get(file, line);
  vini_trace_add("lock_all ", nullptr, 0, file, line);
  g_vini.edit_file = file;
  g_vini.edit_line = line;
  vini_note("lock_all_1");
  vini_table **pp = &g_vini.list;
  bool first = true;
  while (*pp) {
    vini_table *t = *pp;
    vini_note("lock_all_2");
    // Tables without references are edited in place. The first one is copied regardless of its
    // count, because lock-free readers use it through published without being counted. With counts
    // 0, 2 and 0, the first two tables are copied and the third stays.
    if (t->nref > 0 || first) {
      t->nref++;
      vini_note("lock_all_3");
      vini_trace_add("freelater", t, t->nref, file, line);
      vini_park(t);
      vini_table *d = vini_table_dup(t);
      *pp = d;
      t->dangling = 1;
      // Cut off only after vini_table_dup has taken over the link, so the old table no longer
      // leads into the list being edited.
      t->next = nullptr;
      t = d;
    }
    vini_note("lock_all_4");
    pp = &t->next;
    first = false;
  }
  vini_note("lock_all_5");
}

// Ends the hold taken by vini_lock_all. Idle tables are collected before the release, so that this
// release can free them.
void vini_unlock_all(void) {
  vini_trace_add("unlock_all ", nullptr, 0, "none", 0);
  g_vini.edit_file = nullptr;
  g_vini.edit_line = 0;
  vini_free_idle(0);
  vini_mutex_release();
}

// ---- Reload and end ----

int vini_reload(void) {
  // The file is read into tables of its own before the lock is taken, so that neither readers
  // nor new views wait for the disk; the lock covers only the swap.
  vini_list fresh = {};
  char err[300] = "";
  int opened = vini_load_list(&fresh, err, (int)sizeof err);

  vini_mutex_get(__FILE__, __LINE__);
  vini_note("doing_lock_all");
  // Tells a start from a reload: without earlier settings to keep, a file that cannot be opened
  // ends the process.
  bool first_load = g_vini.list == nullptr;
  if (!opened) {
    vini_log("Could not open (%.500s) %.500s\n", g_vini.path, err);
    if (first_load) exit(1);
    vini_log("Reload failed, the settings in use stay (%.500s)\n", g_vini.path);
    vini_mutex_release();
    return 0;
  }
  // A file that yields no sections, for instance one cut empty while being rewritten, must not
  // wipe out the running settings.
  if (!fresh.head && !first_load) {
    vini_log("Reload of (%.500s) found no settings, the settings in use stay\n", g_vini.path);
    vini_mutex_release();
    return 0;
  }
  vini_mutex_get(__FILE__, __LINE__);   // the edit's own hold, ended by vini_unlock_all
  vini_trace_add("lock_all ", nullptr, 0, __FILE__, __LINE__);
  g_vini.edit_file = __FILE__;
  g_vini.edit_line = __LINE__;
  vini_note("lock_all_done");
  vini_table *old = g_vini.list;
  g_vini.list = fresh.head;
  g_vini.domain_count = fresh.count;
  vini_note("load done");
  // Ends the inner hold only. The outer one keeps readers on the old published table until the old
  // list has been parked.
  vini_unlock_all();
  vini_note("unlock all done");
  // The old tables are not freed here, as views and copying getters may still read them.
  vini_park_all(old);
  vini_mutex_release();
  return 1;
}

void vini_free_tables(void) {
  mutex_guard lock(vini_mutex_get, vini_mutex_release);
  for (vini_table *t = g_vini.list; t;) {
    vini_table *next = t->next;
    // Still in use by a view: it is taken off the list and marked, and the last vini_free_ref_real
    // frees it.
    if (t->nref > 0) {
      vini_log("Could not free ini table dangling, nref=%d %p\n", t->nref, (void *)t);
      t->next = nullptr;
      t->dangling = 1;
    } else {
      vini_free_dangling(t, "current", 0);
    }
    t = next;
  }
  g_vini.list = nullptr;
}

// Ends the store in order: parked tables, current tables, definitions, then the lock that those
// steps need. No other thread may be using the store by then. A call without a mutex returns at
// once, so it can be repeated.
int vini_done(void) {
  if (!g_vini.mutex) return 1;
  vini_free_idle(1);
  vini_free_tables();
  {
    mutex_guard lock(vini_mutex_get, vini_mutex_release);
    vini_free_defs();
    g_vini.ndefs = 0;
    g_vini.domain_count = 0;
    g_vini.include_used.store(0);
  }
  g_vini.published.store(nullptr);
  th_mutex *m = g_vini.mutex;
  g_vini.mutex = nullptr;
  th_mutex_free(m);
  return 1;
}
