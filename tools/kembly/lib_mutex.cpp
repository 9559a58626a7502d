// kembly's named locks: fifteen by index, of which only MID is taken (around shared counters).
#include <stdlib.h>

#include "runtime/thread.h"
#include "tools/kembly/kembly.h"

// Keeps a fixed table of locks addressed by index, with these names used for creation and error
// messages. kembly_mutex_init fills the table; while a slot is empty, before that or after
// kembly_mutex_free_all, locking and unlocking it do nothing.
const char *const kembly_mutex_names[KEMBLY_MUTEX_COUNT + 1] = {
    "MID", "ADDITEM", "IDX_WRITE", "IDX_READ", "BKT_WRITE", "LOG", "CLASS", "MAIN",
    "LINK", "EMSG", "VINI", "REPORT", "KEY", "GRAPH", "DNS", ""};

namespace {

th_mutex *g_locks[KEMBLY_MUTEX_COUNT];
const int k_wait_ms = 600000;

// Flushes first because abort need not write out buffered output.
[[noreturn]] void die() {
  fflush(stdout);
  kembly_log_flush();
  abort();
}

}  // namespace

// Calling it again is harmless: filled slots are kept.
void kembly_mutex_init(void) {
  for (int i = 0; i < KEMBLY_MUTEX_COUNT; i++)
    if (!g_locks[i]) g_locks[i] = th_mutex_new(kembly_mutex_names[i], __FILE__, __LINE__);
}

// Waits up to 600000 ms, ten minutes, then ends the process. A bad index is fatal here but ignored
// by kembly_mutex_unlock.
void kembly_mutex_lock(int index) {
  if (index < 0 || index >= KEMBLY_MUTEX_COUNT) {
    kembly_log_err("No such mutex\n");
    die();
  }
  if (!g_locks[index]) return;
  if (!th_mutex_get(g_locks[index], k_wait_ms, __FILE__, __LINE__)) {
    kembly_log_err("Cannot get mutex, fatal problem, dieing %s\n", kembly_mutex_names[index]);
    die();
  }
}

void kembly_mutex_unlock(int index) {
  if (index < 0 || index >= KEMBLY_MUTEX_COUNT || !g_locks[index]) return;
  if (!th_mutex_release(g_locks[index])) {
    kembly_log_err("Cannot free mutex, fatal problem, %s\n", kembly_mutex_names[index]);
    die();
  }
}

void kembly_mutex_free_all(void) {
  for (th_mutex *&m : g_locks) {
    if (m) th_mutex_free(m);
    m = nullptr;
  }
}
