// Timing statistics: 300 numbered slots accumulating thread CPU and wall milliseconds.
#pragma once

enum { LSTAT_SLOTS = 300 };

struct lstat_slot {
  int index;
  long long cpu_total;   // ms; totals and count are 64-bit so a long run cannot overflow them
  int cpu_max;           // ms
  long long wall_total;  // ms
  int wall_max;          // ms
  long long count;
};

// The caller's start mark.
struct lstat_mark {
  int cpu;   // thread CPU ms at the start
  int wall;  // wall ms at the start
};

int lstat_init(void);
int lstat_start(lstat_mark *mark, int slot);
int lstat_stop(lstat_mark *mark, int slot);
int lstat_count(void);
// The slot, the counts of every thread folded into it first.
lstat_slot *lstat_get(int slot);
int lstat_sort(void);
lstat_slot *lstat_get_sorted(int pos);
int lstat_reset(void);
int lstat_disable(int flag);
int lstat_thread_cpu_ms(void);
int lstat_process_cpu_ms(void);
int lstat_wall_ms(void);
int lstat_ticks_per_sec(void);
int lstat_ticks_split(int *sec, int *ms);

// Times the enclosing block in a slot.
struct lstat_scope {
  lstat_mark mark;
  int slot;
  explicit lstat_scope(int s) : slot(s) { lstat_start(&mark, s); }
  ~lstat_scope() { lstat_stop(&mark, slot); }
  lstat_scope(const lstat_scope &) = delete;
  lstat_scope &operator=(const lstat_scope &) = delete;
};
