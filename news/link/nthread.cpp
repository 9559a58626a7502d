// The named thread list and the server's own background threads.
#include "news/link/nthread.h"

#include <stdint.h>

#include <atomic>
#include <unordered_map>

#include "news/news.h"
#include "news/news_hooks.h"
#include "news/store/db.h"
#include "news/store/fts.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"

namespace {

named_thread *g_head = nullptr;  // guarded by CLASS
// Entry of each listed cell (CLASS): a session's end finds its entry without walking a thousand.
// Never destroyed, so a thread still ending while the process exits finds it whole.
std::unordered_map<const thread_cell *, named_thread *> &g_index =
    *new std::unordered_map<const thread_cell *, named_thread *>;
// Set once thread_free_all has emptied the list. Threads cannot be ended from outside here, so
// one that finishes after that finds no entry, and that is no longer an error.
std::atomic<int> g_list_closed{0};
// Entries that never end by themselves (the bucket-sorting thread counts itself here when it
// starts); the clean stop does not wait for them.
std::atomic<int> g_resident{0};

// CLASS for the scope; released on every road out.

void entry_free(named_thread *e) {
  th_handle_free(&e->thread);
  DFREE(e->name);
  DFREE(e);
}

// A cell as the list lines show it: a stable number for the life of the thread.
int cell_number(const thread_cell *cell) { return (int)((uintptr_t)cell & 0x7FFFFFFF); }

void selfmon_note(const char *fmt, int seconds) {
  emsg(fmt, seconds);
  startstop_log(fmt, seconds);
}

void selfmonitor(void *p) {
  thread_arg *holder = (thread_arg *)p;
  news_thread_gate();
  while (!news_exiting()) {
    // A lock kind that someone holds for too long stops the server through its wait limit.
    MUTEX_GET(MUTEX_LOOP);
    MUTEX_FREE(MUTEX_LOOP);
    for (int i = 0; i < SELFMON_PASSES; i++) {
      long long before = lib_ms_clock();
      lib_sleep_ms(100);
      if (news_exiting()) break;
      int stalled = (int)((lib_ms_clock() - before) / 1000);
      if (stalled > SELFMON_STALL_SECONDS)
        selfmon_note("selfmonitor: thread lockup occured for %d seconds\n", stalled);
      before = lib_ms_clock();
      emsg_buffer_flush(0);
      int flush = (int)((lib_ms_clock() - before) / 1000);
      if (flush > SELFMON_STALL_SECONDS) selfmon_note("selfmonitor: Log flushing took %d seconds\n", flush);
    }
  }
  thread_arg_free(holder);
}

}  // namespace

namespace {
// Announced threads not yet listed (changed under CLASS, so the count never dips between the
// two).
std::atomic<int> g_expected{0};

// Enters cell (when given) and, for an announced thread, ends its announcement, in one CLASS hold.
void entry_add(thread_cell *cell, const char *name, bool announced) {
  named_thread *e = nullptr;
  if (cell) {
    e = (named_thread *)DCALLOC(1, sizeof(named_thread));
    e->thread = cell;
    e->name = DSTRDUP(name ? name : "");
  }
  mutex_guard lock(MUTEX_CLASS);
  if (announced) g_expected.fetch_sub(1);
  if (!e) return;
  e->next = g_head;
  e->prev = nullptr;
  if (g_head) g_head->prev = e;
  g_head = e;
  g_index[cell] = e;
}
}  // namespace

int news_thread_add(thread_cell *cell, const char *name) {
  if (cell) entry_add(cell, name, false);
  return 1;
}

int news_thread_expect(void) {
  g_expected.fetch_add(1);
  return 1;
}

int news_thread_arrive(thread_cell *cell, const char *name) {
  entry_add(cell, name, true);
  return 1;
}

int news_thread_remove(thread_cell *cell) {
  if (!cell) return 1;
  {
    mutex_guard lock(MUTEX_CLASS);
    auto at = g_index.find(cell);
    if (at != g_index.end()) {
      named_thread *e = at->second;
      g_index.erase(at);
      if (e->prev) e->prev->next = e->next;
      else g_head = e->next;
      if (e->next) e->next->prev = e->prev;
      entry_free(e);
      return 1;
    }
    // The list was emptied by the clean stop, which freed this cell already.
    if (g_list_closed.load()) return 1;
  }
  emsg("Unable to find thread to kill %p\n", (void *)cell);
  lib_abort(__FILE__, __LINE__);
}

int news_thread_count(void) {
  mutex_guard lock(MUTEX_CLASS);
  int n = NTHREAD_COUNT_BASE + g_expected.load();
  for (named_thread *e = g_head; e; e = e->next) n++;
  return n;
}

int thread_free_all(void) {
  mutex_guard lock(MUTEX_CLASS);
  g_list_closed.store(1);
  while (g_head) {
    named_thread *e = g_head;
    g_head = e->next;
    if (g_head) g_head->prev = nullptr;
    g_index.erase(e->thread);
    imsg("thread_free_all %p (%s)\n", (void *)e->thread, e->name);
    th_kill(e->thread, 0);
    entry_free(e);
  }
  return 1;
}

int thread_show_all(tcp_channel *ch) {
  mutex_guard lock(MUTEX_CLASS);
  for (named_thread *e = g_head; e; e = e->next) {
    int number = cell_number(e->thread);
    int cpu = th_cpu_ms(e->thread);
    imsg("thread_show_all %d cpu=%d (%s)\n", number, cpu, e->name);
    if (ch) tcp_printf(ch, "thread_show_all %d cpu=%d (%s)\r\n", number, cpu, e->name);
  }
  return 1;
}

int news_thread_inline(void) { return 0; }

int news_thread_gate(void) {
  mutex_guard lock(MUTEX_CLASS);
  return 1;
}

int news_thread_stop_wait(void) {
  int left = news_thread_count();
  emsg("Waiting for threads to finish %d left\n", left);
  lib_sleep_ms(200);
  for (int step = 0; step < NTHREAD_STOP_STEPS; step++) {
    left = news_thread_count();
    if (left <= NTHREAD_COUNT_BASE + g_resident.load()) break;
    emsg("Waiting for threads to finish %d left\n", left);
    lib_sleep_ms(100);
  }
  left = news_thread_count();
  emsg("Now %d left, expecting 3\n", left);
  return left;
}

thread_arg *thread_arg_new(void) { return (thread_arg *)DCALLOC(1, sizeof(thread_arg)); }

int thread_arg_free(thread_arg *holder) {
  if (!holder) return 1;
  if (holder->cell) news_thread_remove(holder->cell);
  holder->cell = nullptr;
  DFREE(holder);
  return 1;
}

int news_thread_start(th_proc proc, void *arg, const char *name) {
  thread_arg *holder = thread_arg_new();
  {
    mutex_guard lock(MUTEX_CLASS);
    holder->arg = arg;
    thread_cell *cell = th_start(proc, holder, __FILE__, __LINE__);
    if (cell) {
      news_thread_add(cell, name);
      holder->cell = cell;
      return 1;
    }
  }
  emsg("main: Thread creation failed, possibly fatal problem - trying to continue %d\n", news_thread_count());
  DFREE(holder);
  return 0;
}

int selfmonitor_start(void) {
  news_thread_start(selfmonitor, nullptr, "selfmon");
  return 1;
}

// ---- Bucket sorting and the nightly run ----

namespace {

bool g_nightly_running;  // under CLASS
bool g_sorting;          // under CLASS

// The sorting thread sorts the bucket last found full, never while a nightly run goes on. The
// clean stop does not wait for it; it leaves its loop once the server is exiting.
void news_sort_thread(void *p) {
  thread_arg *holder = (thread_arg *)p;
  news_thread_gate();
  g_resident.fetch_add(1);
  while (!news_exiting()) {
    int slot = db_take_full_bucket();
    MUTEX_GET(MUTEX_CLASS);
    if (!g_nightly_running && slot > 0) {
      g_sorting = true;
      MUTEX_FREE(MUTEX_CLASS);
      imsg("db: Sorting thread is sorting bucket (%d)\n", slot);
      const news_hooks *hk = news_hooks_get();
      if (hk->db_sort_bucket) hk->db_sort_bucket(slot);
      imsg("db: Sorting thread is sorting bucket (%d) - done\n", slot);
      MUTEX_GET(MUTEX_CLASS);
      g_sorting = false;
    }
    MUTEX_FREE(MUTEX_CLASS);
    for (int i = 0; i < 50 && !news_exiting(); i++) lib_sleep_ms(100);
    if (news_exiting()) break;
    const news_hooks *hk = news_hooks_get();
    if (hk->item_expire_expired) hk->item_expire_expired();
  }
  g_resident.fetch_sub(1);
  thread_arg_free(holder);
}

void news_nightly_thread(void *p) {
  thread_arg *holder = (thread_arg *)p;
  news_thread_gate();
  const news_hooks *hk = news_hooks_get();
  if (hk->nightly_tasks) hk->nightly_tasks();
  thread_arg_free(holder);
  mutex_guard lock(MUTEX_CLASS);
  g_nightly_running = false;
}

void news_fts_thread(void *p) {
  thread_arg *holder = (thread_arg *)p;
  news_thread_gate();
  fts_cycle();
  thread_arg_free(holder);
}

void news_resume_thread(void *p) {
  thread_arg *holder = (thread_arg *)p;
  news_thread_gate();
  rebuild_index_resume();
  thread_arg_free(holder);
}

// Called with CLASS held; releases it while the sorting thread finishes its bucket.
void news_wait_sorting(void) {
  while (g_sorting) {
    MUTEX_FREE(MUTEX_CLASS);
    while (true) {
      MUTEX_GET(MUTEX_CLASS);
      bool busy = g_sorting;
      MUTEX_FREE(MUTEX_CLASS);
      if (!busy) break;
      lib_sleep_ms(1000);
      imsg("Nightly thread waiting for bucet sorting to finish\n");
    }
    MUTEX_GET(MUTEX_CLASS);
  }
}

}  // namespace

int news_start_sorting(void) {
  imsg("news: Staring bucket sorting process\n");
  news_thread_start(news_sort_thread, nullptr, "nightly");
  return 1;
}

int news_start_fts(void) { return news_thread_start(news_fts_thread, nullptr, "ftscycle"); }

int news_start_resume(void) {
  news_thread_start(news_resume_thread, nullptr, "resume");
  return 1;
}

int news_start_nightly(void) {
  imsg("news: Staring 'nightly' task processing\n");
  {
    mutex_guard lock(MUTEX_CLASS);
    if (!g_nightly_running) {
      g_nightly_running = true;
      news_wait_sorting();
      if (!news_thread_start(news_nightly_thread, nullptr, "nightly")) g_nightly_running = false;
    }
  }
  const news_hooks *hk = news_hooks_get();
  if (hk->today_rotate) hk->today_rotate();
  return 1;
}

int news_nightly_running(void) {
  mutex_guard lock(MUTEX_CLASS);
  int r = g_nightly_running ? 1 : 0;
  return r;
}
