// Round-robin store of one performance counter: five rings of points at 10 s, 300 s, 1800 s,
// 7200 s and 86400 s, kept in a text file of its own. Callers hold lock kind PERFLOG around
// every call; the module keeps no lock.
#pragma once
#include <time.h>

enum {
  PERFLOG_HOUR = 0,
  PERFLOG_DAY = 1,
  PERFLOG_WEEK = 2,
  PERFLOG_MONTH = 3,
  PERFLOG_YEAR = 4,
  PERFLOG_SCALES = 5,
  PERFLOG_POINTS = 600 + 4 * 550  // slots of all five rings
};

// Test-pattern flags of a store.
enum {
  PERFLOG_PATTERN_FILL = 1,    // fill a new blank store with the pattern
  PERFLOG_PATTERN_RAMP = 2,
  PERFLOG_PATTERN_STEADY = 4,  // value 42
  PERFLOG_PATTERN_SHIFT = 8    // bits 8 to 31 hold the running ramp value
};

// Counter modes: a level is interpolated, a cumulative count has its increase interpolated,
// any other mode takes the measured value unchanged.
enum { PERFLOG_MODE_COUNT = 0, PERFLOG_MODE_LEVEL = 1, PERFLOG_MODE_RAW = 2 };

struct perflog_point {
  int time;    // seconds since 1970, UTC
  int value;
  int extra1;  // 0 in the store
  int extra2;  // 0 in the store
  int max;     // peak carried by summary points
  int extra3;  // 0 in the store
};

// One ring: positions are indexes into perflog.points.
struct perflog_ring {
  int first;   // first slot
  int last;    // last slot
  int recent;  // newest point
  int oldest;  // oldest point
};

struct perflog {
  int mode;
  int base_scale;  // the scale this store was built for
  int pattern;     // test-pattern flags
  perflog_point last_sample;
  perflog_point prev_sample;
  perflog_ring rings[PERFLOG_SCALES];
  perflog_point points[PERFLOG_POINTS];
};

struct perflog_scale_def {
  const char *name;  // "HOUR", "DAY", "WEEK", "MONTH", "YEAR"
  int step;          // seconds
  int size;          // ring size in points
  int tolerance;     // interpolation tolerance of a base scale (seconds)
};
extern const perflog_scale_def perflog_scales[PERFLOG_SCALES];

// Makes a store (tracked heap, freed by its owner with DFREE) and fills it from the file, or
// makes a blank one. 1, or 0 with *out NULL when the store cannot be allocated.
int perflog_load(perflog **out, const char *path, int pattern, int mode);
// Puts a measured value on the base grid; 1 when a point was added, 0 when only remembered.
int perflog_add(perflog *log, int t, double value, int pattern_flag);
// Writes the store through "<path>_tmp" (synced) renamed over the path; 1, or 0.
int perflog_save(perflog *log, const char *path);
int perflog_dump(perflog *log, const char *path);
// Fills count points going back from end (bucket 0 the newest); 1, or 0.
int perflog_graph_points(perflog *log, int end, int scale, perflog_point *points, int count,
                         int unused, double divisor);
int perflog_set_scale(int scale);
int perflog_get_scale(void);
int perflog_base_step(void);
int perflog_set_option_word(int value);
int perflog_scale_of(const char *name);
int perflog_last_value(perflog *log);
// Stops the process when pos lies outside the ring's slots; 1 otherwise.
int perflog_check_point(const perflog *log, int pos, const perflog_ring *ring, const char *label);

// Source of "now" for blank stores (time(NULL) when unset); lets a store run on a simulated clock.
typedef time_t (*perflog_now_fn)(void);
perflog_now_fn perflog_set_now_fn(perflog_now_fn fn);
