// State shared by the configuration store's source files; not for other modules.
#pragma once
#include <atomic>
#include <time.h>
#include "runtime/vini.h"
#include "runtime/thread.h"

// Something a table keeps alive until it is freed itself: a removed class (views may still point
// at it) or a text replaced by vini_set_p (a reader of another view may still hold it).
struct vini_retired {
  vini_retired *next;
  vini_table *cls;
  char *text;
};

struct vini_idle_entry {
  vini_table *t;
  long long parked_ms;  // lib_ms_clock: a change of the wall clock must not free it early
  vini_idle_entry *next;
};

struct vini_trace_entry {
  vini_table *t;
  const char *file;
  int line;
  int nref;
  const char *label;
};

// The longest line a load reads whole; a save writes no longer line.
enum { VINI_LINE_MAX = 998 };

// A list of domain tables under construction (a load builds its own before it is swapped in).
struct vini_list {
  vini_table *head;
  vini_table *tail;
  int count;
};

enum { VINI_READER_SLOTS = 16 };

struct vini_store {
  vini_def defs[VINI_MAX_DEFS];
  int ndefs;

  vini_table *list;                       // the domain list, under the lock
  // Read by every reader without the lock: kept apart from what lock takers write.
  alignas(64) std::atomic<vini_table *> published;   // the global table of the last finished edit
  // Copying getters at work on a published table, counted in slots a thread keeps to itself so
  // that links copying settings at once do not pass one line between their cores; the count is
  // their sum (vini_copy_readers).
  struct alignas(64) reader_slot {
    std::atomic<int> n;
  };
  reader_slot copy_readers[VINI_READER_SLOTS];
  int domain_count;

  th_mutex *mutex;
  int rec;
  const char *hold_file;
  int hold_line;
  int last_line;
  std::atomic<int> dead;
  int dead_tid;
  std::atomic<int> abort_once;
  const char *edit_file;
  int edit_line;
  int held_at_written;

  vini_idle_entry *idle;
  vini_table *reap;                       // freed idle tables, released after the lock is let go
  vini_trace_entry trace[VINI_TRACE_SIZE];
  int trace_pos;

  char path[990];
  log_hook_fn log;
  std::atomic<int> include_used;
};

extern vini_store g_vini;

// The copying getters at work now, over every slot.
int vini_copy_readers(void);
// The slot of the calling thread's copying getters.
std::atomic<int> &vini_copy_slot(void);
extern thread_local int t_vini_depth;   // how often this thread holds the store lock

int vini_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void vini_die(void);
void vini_lower(char *text);
int vini_param_index(const vini_def *d, const char *pname);
int vini_line_hostile(const char *line);
void vini_printable_word(const char *line, char *out, int size);

vini_table *vini_table_alloc(void);
void vini_list_add(vini_list *l, vini_table *t);
vini_table *vini_domain_at(int domain, vini_table **prev);
vini_table *vini_class_at(vini_table *d, int cls, vini_table **prev);
void vini_retire_text(vini_table *t, char *text);
void vini_retire_class(vini_table *t, vini_table *cls);
void vini_table_release(vini_table *t);
int vini_def_has_secret(const vini_def *d);

// Loads path into l. 1 when the file was read, 0 when it could not be opened (err holds why).
int vini_load_list(vini_list *l, char *err, int errsize);
void vini_error_text(int err, char *buf, int size);
