// The trace ring: the last trace points of all threads and the latest one of each thread.
#include "trace.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "dfopen.h"
#include "lib_file.h"
#include "thread.h"

int trace_global_line = 0;

namespace {

const int k_wait_ms = 600000;

trace_entry g_ring[TRACE_RING_SIZE];
trace_entry g_last[TRACE_LAST_SIZE];
int g_next = 0;
std::atomic<int> g_off{0};
std::atomic<trace_print_fn> g_print{nullptr};
// Set while this thread is inside the ring: a trace point recorded from within (the file layer
// under a dump, a log writer under a fault) is dropped instead of re-entering.
thread_local bool t_busy = false;

th_mutex *trace_lock() {
  static th_mutex *m = th_mutex_new("trace", __FILE__, __LINE__);
  return m;
}

trace_print_fn print_fn() {
  trace_print_fn fn = g_print.load(std::memory_order_acquire);
  return fn ? fn : printf;
}

void trace_take() {
  if (!th_mutex_get(trace_lock(), k_wait_ms, __FILE__, __LINE__)) {
    print_fn()("Cannot trace_wait, fatal problem, dieing malloc\n");
    signal(SIGABRT, SIG_DFL);
    fflush(NULL);
    abort();
  }
}

int last_slot(int thread_id) {
  int i = thread_id % TRACE_LAST_SIZE;
  return i < 0 ? i + TRACE_LAST_SIZE : i;
}

bool used(const trace_entry &e) { return e.file && e.file[0]; }

void write_entry(FILE *f, const trace_entry &e) {
  fprintf(f, "[%d] %s:%d %s\n", e.thread_id, e.file, e.line, e.text);
}

}  // namespace

int trace_init(trace_print_fn print) {
  g_print.store(print, std::memory_order_release);
  trace_lock();
  return 1;
}

int trace_point(const char *file, int line, const char *text) {
  if (g_off.load(std::memory_order_relaxed) || t_busy) return 1;
  t_busy = true;
  trace_take();
  int tid = th_thread_id();
  trace_entry &e = g_ring[g_next];
  e.thread_id = tid;
  e.file = file ? file : "?";
  e.line = line;
  g_next = g_next + 1 >= TRACE_RING_SIZE ? 0 : g_next + 1;
  const char *t = text ? text : "";
  size_t n = strnlen(t, TRACE_TEXT_MAX);
  memcpy(e.text, t, n);
  e.text[n] = 0;
  g_last[last_slot(tid)] = e;
  th_mutex_release(trace_lock());
  t_busy = false;
  return 1;
}

int trace_off(void) {
  g_off.store(1, std::memory_order_relaxed);
  return 1;
}

int trace_dump(const char *path, int sig, int thread_id) {
  bool was_busy = t_busy;
  t_busy = true;
  FILE *f = DFOPEN(path, "w");
  if (!f) {
    t_busy = was_busy;
    return 1;
  }
  trace_take();
  fprintf(f, "-----------Trace of all threads Starts ----------- signal %d thread %d \n", sig, thread_id);
  for (int k = 0; k < TRACE_RING_SIZE; k++) {
    const trace_entry &e = g_ring[(g_next + k) % TRACE_RING_SIZE];
    if (used(e)) write_entry(f, e);
  }
  fprintf(f, "-----------Trace all threads ENDS ----------- signal %d thread %d \n\n", sig, thread_id);
  fprintf(f, "-----------Trace Starts of problem thread --- signal %d thread %d \n", sig, thread_id);
  for (int k = 0; k < TRACE_RING_SIZE; k++) {
    const trace_entry &e = g_ring[(g_next + k) % TRACE_RING_SIZE];
    if (used(e) && e.thread_id == thread_id) write_entry(f, e);
  }
  fprintf(f, "-----------Trace ENDS ----------- signal %d thread %d \n", sig, thread_id);
  const trace_entry &last = g_last[last_slot(thread_id)];
  if (used(last) && last.thread_id == thread_id)
    fprintf(f, "LAST FOR THREAD [%d] %s:%d %s\n", last.thread_id, last.file, last.line, last.text);
  char when[32];
  time_t now = time(NULL);
  lib_ctime_r(&now, when);
  when[24] = 0;
  fprintf(f, "Date of trace dump %s, global_line=%d\n", when, trace_global_line);
  th_mutex_release(trace_lock());
  DFCLOSE(f);
  t_busy = was_busy;
  return 1;
}
