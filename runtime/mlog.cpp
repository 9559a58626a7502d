// Round-robin performance value store: five rings, interpolation onto the base grid, summaries
// into the next coarser ring, and the text file that holds a store.
#include "runtime/mlog.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_date.h"
#include "runtime/lib_file.h"
#include "runtime/lib_text.h"

// Each step divides the next coarser one: 30 HOUR points make one DAY point, then the ratios are
// 6, 4 and 12. summarise relies on these whole ratios. The sizes are slots per ring, laid end to
// end in log->points, 600 + 4 * 550 = 2800 in all. The last column is the timing slack in seconds
// that perflog_add allows between samples, so it matters only for the two base scales, HOUR and
// DAY.
const perflog_scale_def perflog_scales[PERFLOG_SCALES] = {
    {"HOUR", 10, 600, 4},
    {"DAY", 300, 550, 60},
    {"WEEK", 1800, 550, 0},
    {"MONTH", 7200, 550, 0},
    {"YEAR", 86400, 550, 0},
};

// The base scale is shared by all stores. Changing it converts nothing at once: a store keeps its
// own base_scale until perflog_load or perflog_add sees the difference and calls resample.
static int g_scale = PERFLOG_HOUR;
static int g_option_word = 0;
static perflog_now_fn g_now_fn = nullptr;

namespace {

enum { DIR_OLDER = 0, DIR_NEWER = 1 };

int step_of(int k) { return perflog_scales[k].step; }
const char *name_of(int k) { return perflog_scales[k].name; }
int size_of(const perflog_ring *r) { return r->last - r->first + 1; }

time_t now_time(void) { return g_now_fn ? g_now_fn() : time(nullptr); }

// Integer floor division for grid times (times before 1970 round down too).
long long floor_to(long long t, long long step) {
  long long q = t / step;
  // Division truncates towards zero, so a negative time that is off the grid needs one step more:
  // -5 with step 10 gives q = 0, corrected to -1, and the result is -10.
  if (t % step != 0 && t < 0) q--;
  return q * step;
}

// Rings grow downwards: a lower slot holds a newer point, and below r->first the position wraps to
// r->last. slot_down therefore moves to a newer point and slot_up to an older one.
int slot_down(const perflog_ring *r, int pos) { return pos == r->first ? r->last : pos - 1; }
int slot_up(const perflog_ring *r, int pos) { return pos == r->last ? r->first : pos + 1; }

// Counts the slots from recent up to oldest, both included, across the wrap. In a ring of 600 with
// recent 598 and oldest 3, -595 becomes 5 and the result is 6. The result lies between 1 and the
// ring size, so an empty ring cannot be expressed.
int ring_used(const perflog_ring *r) {
  int n = size_of(r);
  return (((r->oldest - r->recent) % n) + n) % n + 1;
}
int ring_free(const perflog_ring *r) { return size_of(r) - ring_used(r); }

int in_ring(const perflog_ring *r, int pos) { return pos >= r->first && pos <= r->last; }

// Stops the program when recent or oldest lies outside the ring's own slice of log->points, since
// going on would read or overwrite the points of a neighbouring scale.
void check_ring(const perflog_ring *r) {
  int n = size_of(r);
  int used = ring_used(r);
  int free_slots = n - used;
  if (!in_ring(r, r->recent) || !in_ring(r, r->oldest) || used < 1 || free_slots < 0 || used + free_slots != n) {
    emsg("perflog: space_used + free_space does not match expected samples (free:%d used:%d expected:%d)\n",
         free_slots, used, n);
    LIB_ABORT();
  }
}

const char *date_text(char *buf, int t) { return lib_date_dmy(buf, (time_t)t); }

// A walk over one ring, or across the rings from a scale up to YEAR.
struct walk {
  const perflog *log;
  int scale;
  // Index into log->points as a whole, not relative to the ring's first slot.
  int pos;
  int dir;
  // When set, a walk towards older points goes on at the newest point of the next coarser ring. It
  // has no effect on a DIR_NEWER walk.
  int cross;
  int done;
};

void walk_check(const walk *w) {
  const perflog_ring *r = &w->log->rings[w->scale];
  if (!in_ring(r, w->pos)) {
    emsg("perflog: invalid iterator\n");
    LIB_ABORT();
  }
}

void walk_start(walk *w, const perflog *log, int scale, int dir, int cross) {
  w->log = log;
  w->scale = scale;
  w->dir = dir;
  w->cross = cross;
  w->done = 0;
  const perflog_ring *r = &log->rings[scale];
  // Every ring holds at least one slot in use, so a new walk has a current point straight away and
  // done starts at 0.
  w->pos = dir == DIR_OLDER ? r->recent : r->oldest;
  walk_check(w);
}

const perflog_point *walk_point(const walk *w) { return w->done ? nullptr : &w->log->points[w->pos]; }

void walk_next(walk *w) {
  if (w->done) return;
  const perflog_ring *r = &w->log->rings[w->scale];
  if (w->dir == DIR_OLDER) {
    if (w->pos == r->oldest) {
      if (w->cross && w->scale < PERFLOG_YEAR) {
        w->scale++;
        // The coarser ring carries on where the finer one stops, because summarise removes points
        // from the finer ring as it averages them. Crossing therefore keeps going back in time
        // without counting a period twice.
        w->pos = w->log->rings[w->scale].recent;
      } else {
        w->done = 1;
        return;
      }
    } else {
      w->pos = slot_up(r, w->pos);
    }
  } else {
    if (w->pos == r->recent) {
      w->done = 1;
      return;
    }
    w->pos = slot_down(r, w->pos);
  }
  walk_check(w);
}

void ring_reset(perflog *log) {
  int at = 0;
  for (int k = 0; k < PERFLOG_SCALES; k++) {
    perflog_ring *r = &log->rings[k];
    r->first = at;
    r->last = at + perflog_scales[k].size - 1;
    // A reset ring counts as two used slots, both holding zeroed points with time 0. blank_store
    // and perflog_load then move oldest as they fill the ring from its first slot.
    r->recent = r->first;
    r->oldest = r->first + 1;
    at += perflog_scales[k].size;
  }
  memset(log->points, 0, sizeof log->points);
}

// Moves recent before writing, so a free slot must exist. In a full ring the new point would land
// on the oldest one and ring_used would fall to 1.
void push_newest(perflog *log, int k, const perflog_point *p) {
  perflog_ring *r = &log->rings[k];
  r->recent = slot_down(r, r->recent);
  log->points[r->recent] = *p;
}

// Only the position moves; the point's data stays in the array until push_newest comes round to
// that slot.
void drop_oldest(perflog *log, int k) {
  perflog_ring *r = &log->rings[k];
  r->oldest = slot_down(r, r->oldest);
}

void drop_newest(perflog *log, int k) {
  perflog_ring *r = &log->rings[k];
  r->recent = slot_up(r, r->recent);
}

[[noreturn]] void foreign_point(void) {
  emsg("perflog: point removed is not the same as the one we are working on!!!\n");
  LIB_ABORT();
}

void insert_point(perflog *log, int k, const perflog_point *p, int pattern_flag);

// Averages the oldest points of scale k that share one interval of scale k + 1 into one point.
void summarise(perflog *log, int k) {
  perflog_ring *r = &log->rings[k];
  int up = k + 1;
  // The number of fine points that fill one coarse interval, for example 300 / 10 = 30 from HOUR
  // to DAY. It also caps how many points one call may take.
  int n = step_of(up) / step_of(k);
  walk w;
  walk_start(&w, log, k, DIR_NEWER, 0);
  const perflog_point *first = walk_point(&w);
  // The oldest point fixes the interval. With HOUR points starting at 310, lo is 300 and hi is
  // 600, so the points 310 to 600 are averaged and the summary is stamped 600, the end of its
  // interval.
  long long lo = floor_to(first->time, step_of(up));
  long long hi = lo + step_of(up);
  int count = 0;
  double sum = 0;
  int peak = 0;
  char d1[LIB_DATE_SIZE], d2[LIB_DATE_SIZE];
  for (const perflog_point *p = walk_point(&w); p && n > 0; p = walk_point(&w)) {
    // A clock set back leaves points older than the interval behind newer ones. The summary is
    // then made from what was collected so far, and the remaining points wait for a later call.
    if (p->time < lo) {
      imsg("perflog: backwards timestep detected (%dsec) adding summary of %d points (instead of %d) to %s scale [%s]\n",
           (int)(hi - p->time), count, count + n, name_of(up), date_text(d1, (int)hi));
      break;
    }
    if (p->time > hi) {
      // A point beyond hi ends the interval early, with fewer than n points. Only a gap of more
      // than two fine steps is reported; a smaller one passes silently.
      if (p->time - hi > 2LL * step_of(k))
        imsg("perflog: forwards timestep detected (%dsec) adding summary of %d points (instead of %d) to %s scale [%s]\n",
             (int)(p->time - hi), count, count + n, name_of(up), date_text(d1, (int)hi));
      break;
    }
    // Each point taken is dropped from the old end at once, so the walk must stand on the oldest
    // slot at every turn. If it does not, the wrong point would be removed.
    if (w.pos != r->oldest) foreign_point();
    perflog_point taken = *p;
    // Step on before the slot is given up, then drop it.
    int last_one = w.pos == r->recent;
    walk_next(&w);
    drop_oldest(log, k);
    if (last_one) w.done = 1;
    dmsg("perflog: %s adding summary point %s %d to scale %s.\n", name_of(k), date_text(d1, taken.time),
         taken.value, name_of(up));
    count++;
    sum += taken.value;
    // DAY points carry their measurement in value, so the first peak is taken from there. WEEK and
    // MONTH points already hold a peak in max, which is passed on unchanged by averaging. From
    // HOUR to DAY max stays 0.
    if (k == PERFLOG_DAY) {
      if (taken.value > peak) peak = taken.value;
    } else if (k == PERFLOG_WEEK || k == PERFLOG_MONTH) {
      if (taken.max > peak) peak = taken.max;
    }
    n--;
  }
  perflog_point s = {};
  s.time = (int)hi;
  s.value = count > 0 ? (int)(sum / count) : 0;
  s.max = peak;
  // This may fill the coarser ring in turn, and insert_point then calls summarise for that one.
  // The chain can climb one scale at a time and ends at YEAR.
  if (count > 0) insert_point(log, up, &s, 0);
  dmsg("perflog: %s after summarise action %s %d to scale %s. Points free %d used %d\n", name_of(k),
       date_text(d2, (int)hi), s.value, name_of(up), ring_free(r), ring_used(r));
}

// Expects a free slot on entry and leaves at least one on return: when the new point fills the
// ring, YEAR discards its oldest point and the other scales hand theirs to summarise. p must be
// newer than the points already in the ring, as nothing is sorted here.
void insert_point(perflog *log, int k, const perflog_point *p, int pattern_flag) {
  perflog_ring *r = &log->rings[k];
  check_ring(r);
  if (ring_free(r) == 0) {
    emsg("perflog: no free space to add a value, correcting and continuing\n");
    drop_oldest(log, k);
  }
  push_newest(log, k, p);
  char d[LIB_DATE_SIZE];
  dmsg("perflog: %s data point added %s %d to scale %s. Points free %d used %d\n", name_of(k), date_text(d, p->time),
       p->value, name_of(k), ring_free(r), ring_used(r));
  check_ring(r);
  // Test values replace the stored one before a full ring is summarised, so they reach the coarser
  // scales through the normal averaging.
  if (pattern_flag && log->pattern) {
    perflog_point *np = &log->points[r->recent];
    if (log->pattern & PERFLOG_PATTERN_STEADY) np->value = 42;
    if (log->pattern & PERFLOG_PATTERN_RAMP) {
      // The ramp counter lives in the bits above the low byte of log->pattern, and the flags stay
      // in that byte. A counter of 5 stores the value 6 and is written back as 6. With both flags
      // set the ramp value wins.
      int v = (int)((unsigned)log->pattern >> 8) + 1;
      np->value = v;
      log->pattern = (int)(((unsigned)v << 8) | ((unsigned)log->pattern & 0xFFu));
    }
  }
  if (ring_free(r) > 0) return;
  if (k == PERFLOG_YEAR) {
    drop_oldest(log, k);
    return;
  }
  summarise(log, k);
}

// Moves a store between the HOUR and DAY base scales.
void resample(perflog *log, int to) {
  if (log->base_scale == PERFLOG_HOUR && to == PERFLOG_DAY) {
    walk w;
    // Walks from old to new because insert_point adds at the new end, so the DAY points have to
    // arrive in time order.
    walk_start(&w, log, PERFLOG_HOUR, DIR_NEWER, 0);
    const perflog_point *p = walk_point(&w);
    while (p) {
      long long hi = floor_to(p->time, 300);
      // A point exactly on the grid closes its interval instead of opening the next: 600 gives hi
      // = 600, while 610 gives hi = 900. The first point of a group thus lies inside its own
      // interval, and count is at least 1 at the division below.
      if (hi != p->time) hi += 300;  // (hi - 300, hi]
      double sum = 0;
      int count = 0;
      while (p && (hi - 300 < p->time && p->time <= hi)) {
        sum += p->value;
        count++;
        walk_next(&w);
        p = walk_point(&w);
      }
      perflog_point d = {};
      d.time = (int)hi;
      d.value = (int)((long long)sum / count);
      insert_point(log, PERFLOG_DAY, &d, 0);
    }
  } else if (log->base_scale == PERFLOG_DAY && to == PERFLOG_HOUR) {
    perflog_ring *day = &log->rings[PERFLOG_DAY];
    perflog_point top = log->points[day->recent];
    perflog_ring *hour = &log->rings[PERFLOG_HOUR];
    // Spreads the newest DAY point over the 30 HOUR steps it stands for. With top.time 600 the
    // slots get 600, 590 and so on down to 310, newest in the first slot, all with the same value.
    for (int i = 0; i < 30; i++) {
      perflog_point *q = &log->points[hour->first + i];
      *q = perflog_point{};
      q->time = top.time - 10 * i;
      q->value = top.value;
    }
    hour->recent = hour->first;
    hour->oldest = hour->first + 29;
    const perflog_point *now_top = &log->points[day->recent];
    if (now_top->time != top.time || now_top->value != top.value) foreign_point();
    // The last point of a ring is never given up: an empty ring has no valid positions.
    if (ring_used(day) > 1) drop_newest(log, PERFLOG_DAY);
  }
  log->base_scale = to;
}

void blank_store(perflog *log, const char *path) {
  imsg("perflog: no log file initialising blank log (%s)\n", lib_nonnull(path));
  ring_reset(log);
  log->base_scale = g_scale;
  // Fills the rings from the base scale upwards with one running time t, newest first, so each
  // coarser ring starts where the finer one ended. log->pattern must be set beforehand, as it
  // decides the values written.
  long long step0 = step_of(log->base_scale);
  long long t = floor_to((long long)now_time(), step0);
  int n = 0;
  for (int k = log->base_scale; k < PERFLOG_SCALES; k++) {
    perflog_ring *r = &log->rings[k];
    int size = size_of(r);
    long long stop;
    if (k == PERFLOG_YEAR)
      stop = t - (550LL - 10) * 86400;
    else
      stop = floor_to(t - (long long)size * step_of(k), step_of(k + 1)) + step_of(k + 1);
    int pos = r->first;
    int written = 0;
    // stop lies on the next scale's grid, so the first coarse point is aligned. In HOUR with t =
    // 100000, stop is 94200: 580 points from 100000 to 94210 are written and DAY begins at 94200.
    // The limit of size - 1 keeps the free slot that insert_point expects.
    while (t > stop && written < size - 1) {
      perflog_point *p = &log->points[pos];
      *p = perflog_point{};
      p->time = (int)t;
      if (log->pattern & PERFLOG_PATTERN_FILL) {
        if (log->pattern & PERFLOG_PATTERN_STEADY) {
          p->value = 42;
          p->max = (int)(42 * 1.2);
        } else if (log->pattern & PERFLOG_PATTERN_RAMP) {
          // n counts on across the scales, so the ramp starts at 0 for the newest point and rises
          // with age.
          p->value = n;
          p->max = (int)(n * 1.2);
        }
      }
      n++;
      r->oldest = pos;
      pos++;
      written++;
      t -= step_of(k);
    }
    r->recent = r->first;
  }
}

void report(const perflog *log) {
  for (int k = log->base_scale; k < PERFLOG_SCALES; k++) {
    const perflog_ring *r = &log->rings[k];
    dmsg("perflog: %s space_used + free_space matches samples (free:%d used:%d expected:%d)\n", name_of(k),
         ring_free(r), ring_used(r), size_of(r));
  }
}

}  // namespace

// Returns the previous function so that a caller can put it back; nullptr returns to the system
// clock.
perflog_now_fn perflog_set_now_fn(perflog_now_fn fn) {
  perflog_now_fn old = g_now_fn;
  g_now_fn = fn;
  return old;
}

// Any value other than PERFLOG_DAY selects HOUR, since only these two can be a base scale.
int perflog_set_scale(int scale) {
  g_scale = scale == PERFLOG_DAY ? PERFLOG_DAY : PERFLOG_HOUR;
  return 1;
}

int perflog_get_scale(void) { return g_scale; }

int perflog_base_step(void) { return step_of(g_scale); }

int perflog_set_option_word(int value) {
  g_option_word = value;
  return g_option_word;
}

// The search starts above the base scale and ignores case. NULL, an unknown name and the base
// scale's own name all give the base scale, and so does "HOUR" while the base is DAY.
int perflog_scale_of(const char *name) {
  if (name)
    for (int k = g_scale + 1; k < PERFLOG_SCALES; k++)
      if (strcasecmp(name, name_of(k)) == 0) return k;
  return g_scale;
}

int perflog_last_value(perflog *log) { return log ? log->last_sample.value : 0; }

// Returns 1 or stops the program; there is no failure result for a caller to handle.
int perflog_check_point(const perflog *log, int pos, const perflog_ring *ring, const char *label) {
  if (in_ring(ring, pos)) return 1;
  emsg("PERFLOG FAULT - p not valid anymore [%s]\n", lib_nonnull(label));
  emsg("perflog: X1 precent=%d oldest=%d  [p=%ld :: pstart=%ld precent=%ld poldest=%ld plast=%ld]\n",
       ring->recent - ring->first, ring->oldest - ring->first, (long)pos, (long)ring->first, (long)ring->recent,
       (long)ring->oldest, (long)ring->last);
  (void)log;
  LIB_ABORT();
}

// Gives back a usable store and 1 even when the file is missing or damaged, by falling back to
// blank_store; 0 means that no memory was available. The file holds one section per scale, each a
// '#' header followed by "time value max" lines, newest first, as perflog_save writes them.
int perflog_load(perflog **out, const char *path, int pattern, int mode) {
  if (out) *out = nullptr;
  perflog *log = (perflog *)DCALLOC(1, sizeof(perflog));
  if (!log) {
    emsg("perflog: could not allocate memory for log file\n");
    return 0;
  }
  ring_reset(log);
  log->base_scale = g_scale;
  log->pattern = pattern;
  log->mode = mode;
  if (out) *out = log;

  FILE *f = path ? DFOPEN(path, "r") : nullptr;
  if (!f) {
    blank_store(log, path);
    report(log);
    return 1;
  }
  imsg("perflog: loading log file (%s)\n", path);
  int section = log->base_scale;
  int first_header = 1;
  int cur = -1;  // current slot, none before the first header
  int count = 0;
  long prev_time = 0;
  long pv = 0, pm = 0;
  char line[1001];
  for (;;) {
    if (!dfgets(line, sizeof line, f, __FILE__, __LINE__)) {
      DFCLOSE(f);
      // A complete file has reached the YEAR section and has at least one line in it. Anything
      // shorter counts as cut off: it is renamed with "_corrupt" added to its path, and the store
      // starts blank.
      if (section == PERFLOG_YEAR && count >= 1 && cur >= 0) {
        if (log->base_scale != g_scale) resample(log, g_scale);
        break;
      }
      char bad[1100];
      lib_snprintf(bad, sizeof bad, "%s_corrupt", path);
      dfrename(path, bad, __FILE__, __LINE__);  // replaces an older copy
      emsg("perflog: corrupt/missing data (2) in file %s, reinitialising, renamed original file to %s \n", path,
           bad);
      blank_store(log, path);
      break;
    }
    if (line[0] == '#' && section < PERFLOG_YEAR) {
      if (cur >= 0 && count > perflog_scales[section].size)
        emsg("perflog: too many data points in %s section of file (%d, max %d), has been corrected (once only "
             "correction)\n",
             name_of(section), count, perflog_scales[section].size);
      count = 0;
      prev_time = 0;
      if (first_header) {
        first_header = 0;
        // Only the first header's name is read, and it tells which base scale the file was saved
        // with. Later headers just move on to the next coarser scale, so the order of the sections
        // matters.
        log->base_scale = strlen(line) >= 6 && strncmp(line + 2, "HOUR", 4) == 0 ? PERFLOG_HOUR : PERFLOG_DAY;
        section = log->base_scale;
      } else {
        section++;
      }
      cur = log->rings[section].first;
      continue;
    }
    // Fields that a line lacks take these defaults: one step older than the line before, with the
    // same value and max. After "600 5 0" in HOUR, an empty line is read as "590 5 0".
    long t = prev_time - step_of(section), v = pv, m = pm;
    int got = sscanf(line, "%ld %ld %ld", &t, &v, &m);
    int empty = line[0] == '\n' || line[0] == '\r' || line[0] == 0;
    if (got < 1 && !empty) emsg("perflog: error parsing file in %s \n", path);
    // Data before the first header has no section to go to. The store starts blank, and unlike the
    // case above the file keeps its name.
    if (cur < 0) {
      DFCLOSE(f);
      emsg("perflog: no valid data (1) in file %s \n", path);
      blank_store(log, path);
      break;
    }
    perflog_ring *r = &log->rings[section];
    // One slot stays free for the next insert_point, so the oldest surplus lines are skipped. A
    // repeated time is skipped too, and because prev_time is 0 after a header, so are leading
    // lines with time 0.
    if (count < size_of(r) - 1 && t != prev_time) {
      perflog_point *p = &log->points[cur];
      *p = perflog_point{};
      p->time = (int)t;
      p->value = (int)v;
      p->max = (int)m;
      r->oldest = cur;
      cur = cur == r->last ? r->first : cur + 1;
    }
    count++;
    prev_time = t;
    pv = v;
    pm = m;
  }
  report(log);
  return 1;
}

// Samples arrive at uneven times, but points sit on the grid, so the value at the last grid time g
// is interpolated from the new sample and the remembered ones. Returns 1 when a point was stored
// and 0 when the sample was only remembered.
int perflog_add(perflog *log, int t, double value, int pattern_flag) {
  if (!log) return 0;
  const perflog_scale_def *sd = &perflog_scales[g_scale];
  if (log->base_scale != g_scale) {
    imsg("perflog: resampling from %s to %s\n", name_of(log->base_scale), name_of(g_scale));
    resample(log, g_scale);
  }
  long long S = sd->step, T = sd->tolerance;
  const perflog_point A = log->last_sample, B = log->prev_sample;
  long long dA = (long long)t - A.time, dB = (long long)t - B.time;
  long long g = floor_to(t, S);
  int w = (int)value;
  int have = 0;
  double pv = 0;
  if (log->mode == PERFLOG_MODE_LEVEL) {
    if (S - T < dA && dA < S + T) {
      // A straight line between the last two samples, read at g. In HOUR with 50 at 1003 and 70 at
      // 1013, g is 1010 and pv = 50 + 20 * 7 / 10 = 64. The window above keeps the divisor over S
      // - T, here 6 seconds.
      pv = A.value + (double)(w - A.value) * (double)(g - A.time) / (double)(t - A.time);
      have = 1;
    }
  } else if (log->mode == PERFLOG_MODE_COUNT) {
    if (S - T < dA && dA < S + T && 2 * S - T < dB && dB < 2 * S + T) {
      // The growth of the counter from g - S to g, pieced together from two sample intervals. With
      // 100 at 993, 120 at 1003 and 150 at 1013, g is 1010: 30 * 7 / 10 = 21 plus 20 * 3 / 10 = 6
      // gives 27. The two windows also keep A and B apart, so A.time - B.time is not zero.
      pv = (double)(w - A.value) * (double)(g - A.time) / (double)(t - A.time) +
           (double)(A.value - B.value) * (double)(A.time - (g - S)) / (double)(A.time - B.time);
      have = 1;
    }
  } else {
    pv = w;
    have = 1;
  }
  // The samples are remembered even when no point can be made, so that logging resumes by itself
  // once enough samples lie at the right distance.
  log->prev_sample = log->last_sample;
  log->last_sample = perflog_point{};
  log->last_sample.time = t;
  log->last_sample.value = w;
  log->last_sample.max = w;
  if (have) {
    perflog_point p = {};
    p.time = (int)g;
    p.value = (int)pv;
    insert_point(log, g_scale, &p, pattern_flag);
    return 1;
  }
  // A time of 0 marks a sample not yet taken. COUNT needs two earlier samples and LEVEL one, which
  // decides the wording of the message.
  int earlier = log->mode == PERFLOG_MODE_COUNT ? B.time != 0 : A.time != 0;
  imsg("perflog: data point logged but log not updated (%s)\n",
       earlier ? "last sample was too long ago" : "not enough data collected yet");
  return 0;
}

int perflog_save(perflog *log, const char *path) {
  if (!log || !path) return 0;
  char tmp[1100];
  lib_snprintf(tmp, sizeof tmp, "%s_tmp", path);
  FILE *f = DFOPEN(tmp, "w");
  if (!f) {
    emsg("perflog: could not open file\n");
    return 0;
  }
  int ok = 1;
  for (int k = g_scale; k < PERFLOG_SCALES; k++) {
    if (fprintf(f, "# %s samples\n", name_of(k)) < 0) ok = 0;
    walk w;
    // Newest first is the order perflog_load relies on: it puts the first line of a section into
    // the ring's first slot and leaves recent there.
    walk_start(&w, log, k, DIR_OLDER, 0);
    int lines = 0;
    for (const perflog_point *p = walk_point(&w); p; walk_next(&w), p = walk_point(&w)) {
      if (fprintf(f, "%d %d %d\n", p->time, p->value, p->max) < 0) ok = 0;
      lines++;
      // The largest ring has 600 slots, so a longer walk means that the ring positions are
      // damaged; the limit keeps the loop from filling the disk.
      if (lines > 1001) {
        emsg("perflog: mlog data structures seems to be corrupt while saving %s (SERIOUS FAULT(2) - log file is now "
             "probably invalid) scale:%s points found:%d \n",
             path, name_of(k), lines);
        break;
      }
    }
    dmsg("perflog: saved %d data points\n", lines);
  }
  if (!lib_file_finish_tmp(f, __FILE__, __LINE__)) ok = 0;
  // The previous file stays in place until the new one replaces it in one step.
  if (ok && !lib_file_commit_tmp(tmp, path, __FILE__, __LINE__)) ok = 0;
  if (!ok) {
    emsg("perflog: could not write %s\n", path);
    remove(tmp);
    return 0;
  }
  return 1;
}

int perflog_graph_points(perflog *log, int end, int scale, perflog_point *points, int count, int unused,
                         double divisor) {
  (void)unused;
  if (!log || !points || count <= 0 || scale < 0 || scale >= PERFLOG_SCALES) return 0;
  if (divisor == 0) divisor = 1;
  walk w;
  // A single walk serves all buckets, since both run from new to old. It starts in the finest ring
  // in use and crosses into the coarser ones when the graph reaches further back.
  walk_start(&w, log, log->base_scale, DIR_OLDER, 1);
  long long step = step_of(scale);
  // A bucket covers times above lo up to and including hi, and is labelled with hi. With end 1234
  // and step 10 the first bucket is 1230 to 1240.
  long long lo = floor_to(end, step), hi = lo + step;
  int empty = 0;
  for (int i = 0; i < count; i++) {
    double sum = 0, weight = 0;
    int peak = 0;
    int used = 0;
    // The loop stops without stepping past the first point at or before lo, which then belongs to
    // the next bucket. Points newer than the current bucket are stepped over.
    for (const perflog_point *p = walk_point(&w); p && p->time > lo; walk_next(&w), p = walk_point(&w)) {
      if (p->time > hi) continue;
      double sw = step_of(w.scale);
      // Points are weighted by the time they stand for, as one bucket can mix scales. An HOUR
      // point of 10 and a DAY point of 40 give (10 * 10 + 40 * 300) / 310, stored as 39.
      sum += p->value * sw;
      weight += sw;
      used++;
      if (scale > PERFLOG_DAY && w.scale >= PERFLOG_DAY) {
        int v = w.scale == PERFLOG_DAY ? p->value : p->max;
        if (v > peak) peak = v;
      }
    }
    points[i] = perflog_point{};
    points[i].time = (int)hi;
    if (used) {
      points[i].value = (int)(sum / weight / divisor);
      points[i].max = (int)(peak / divisor);
    } else {
      points[i].time = 0;  // marks the bucket empty until the fill below
      empty++;
    }
    lo -= step;
    hi -= step;
  }
  if (empty) {
    dmsg("perflog: %d of %d graph samples have no data (this is ok, previous values used)\n", empty, count);
    // A coarser point stands for the interval that ends at its time, so a run of empty buckets
    // between two buckets with data takes the value of the newer one.
    int newer = -1;
    for (int i = 0; i < count; i++) {
      if (points[i].time != 0) {
        // Only gaps between two buckets with data are filled. Empty buckets before the first or
        // after the last one keep value 0.
        if (newer >= 0)
          for (int j = newer + 1; j < i; j++) {
            points[j].value = points[newer].value;
            points[j].max = points[newer].max;
          }
        newer = i;
      }
    }
    // The zero times have served as markers, so all labels are written again, counting back from
    // the newest bucket.
    long long h = floor_to(end, step) + step;
    for (int i = 0; i < count; i++, h -= step) points[i].time = (int)h;
  }
  return 1;
}

int perflog_dump(perflog *log, const char *path) {
  if (!log || !path) return 0;
  // The rotation uses fixed names in the current folder, whatever path the dump itself goes to.
  remove("perflog_old.txt");
  rename("perflog.txt", "perflog_old.txt");
  FILE *f = DFOPEN(path, "w");
  if (!f) return 0;
  char d[LIB_DATE_SIZE];
  // The date buffer d is shared, so each fprintf formats just one date.
  fprintf(f, "    %s=  value=%d time=[%s]\n", "last-1  ", log->last_sample.value,
          date_text(d, log->last_sample.time));
  fprintf(f, "    %s=  value=%d time=[%s]\n", "last-2  ", log->prev_sample.value,
          date_text(d, log->prev_sample.time));
  for (int k = g_scale; k < PERFLOG_SCALES; k++) {
    const perflog_ring *r = &log->rings[k];
    fprintf(f, "\nSection: %s \n", name_of(k));
    fprintf(f, "    start=%d recent=%d oldest=%d end=%d \n", 0, r->recent - r->first, r->oldest - r->first,
            r->last - r->first);
    int used = ring_used(r);
    const perflog_point *p = &log->points[r->recent];
    fprintf(f, "    %s=%3d value=%4d time=[%s] (%ld)\n", "recent   ", r->recent - r->first, p->value,
            date_text(d, p->time), (long)p->time);
    int pos = r->recent;
    for (int i = 1; i <= 14 && i < used; i++) {
      pos = slot_up(r, pos);
      p = &log->points[pos];
      char label[20];
      lib_snprintf(label, sizeof label, "recent%c%2d", '+', i);
      fprintf(f, "    %s=%3d value=%4d time=[%s] (%ld)\n", label, pos - r->first, p->value, date_text(d, p->time),
              (long)p->time);
    }
    fprintf(f, "\n");
    // Up to 14 neighbours are listed from each end. In a short ring the two lists overlap: with 6
    // used slots both cover the 5 points next to their end.
    int older = used - 1 < 14 ? used - 1 : 14;
    for (int i = older; i >= 1; i--) {
      pos = r->oldest;
      for (int j = 0; j < i; j++) pos = slot_down(r, pos);
      p = &log->points[pos];
      char label[20];
      lib_snprintf(label, sizeof label, "oldest%c%2d", '-', i);
      fprintf(f, "    %s=%3d value=%4d time=[%s] (%ld)\n", label, pos - r->first, p->value, date_text(d, p->time),
              (long)p->time);
    }
    p = &log->points[r->oldest];
    fprintf(f, "    %s=%3d value=%4d time=[%s] (%ld)\n", "oldest   ", r->oldest - r->first, p->value,
            date_text(d, p->time), (long)p->time);
  }
  DFCLOSE(f);
  return 1;
}
