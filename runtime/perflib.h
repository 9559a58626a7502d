// Performance counters of the machine and of this process, read from /proc and laid out as
// performance-data samples: objects with counter definitions, instances and counter blocks.
// A counter is named by its path: "\Object(instance)\Counter" (the instance is optional).
#pragma once

struct perf_query;

struct perf_counter {
  char *path;
  int object;               // title number of the object
  char *instance;           // or NULL
  int counter;              // title number of the counter
  unsigned long long prev;  // previous raw value
  perf_query *query;
  perf_counter *next;
};

struct perf_query {
  char objects[1000];  // title numbers of the objects needed, blank-separated
  unsigned char *buf;  // the latest sample (buffer pool)
  int size;            // capacity of buf
  int used;            // bytes of the sample
  long long perf_time, perf_time_delta;        // performance clock and its change
  long long time_100ns, time_100ns_delta;      // 100-nanosecond time and its change
  perf_counter *counters;                      // newest first
  int object_at;                               // sample building: offset of the open object
};

// Counter type bits.
enum : unsigned {
  PERF_SIZE_DWORD = 0x00000000,
  PERF_SIZE_LARGE = 0x00000100,
  PERF_TYPE_NUMBER = 0x00000000,
  PERF_TYPE_COUNTER = 0x00000400,
  PERF_TYPE_TEXT = 0x00000800,
  PERF_TYPE_ZERO = 0x00000C00,
  PERF_COUNTER_VALUE = 0x00000000,
  PERF_COUNTER_RATE = 0x00010000,
  PERF_COUNTER_FRACTION = 0x00020000,
  PERF_COUNTER_BASE = 0x00030000,
  PERF_COUNTER_ELAPSED = 0x00040000,
  PERF_COUNTER_QUEUELEN = 0x00050000,
  PERF_COUNTER_HISTOGRAM = 0x00060000,
  PERF_TIMER_TICK = 0x00000000,
  PERF_TIMER_100NS = 0x00100000,
  PERF_OBJECT_TIMER = 0x00200000,
  PERF_DELTA_COUNTER = 0x00400000,
  PERF_INVERSE_COUNTER = 0x01000000,
  PERF_DISPLAY_PER_SEC = 0x10000000,
  PERF_DISPLAY_PERCENT = 0x20000000,
  PERF_DISPLAY_SECONDS = 0x30000000,
  PERF_COUNTER_RAWCOUNT = 0x00010000,
  PERF_COUNTER_LARGE_RAWCOUNT = 0x00010100,
  PERF_COUNTER_COUNTER = 0x10410400,
  PERF_COUNTER_BULK_COUNT = 0x10410500,
  PERF_100NSEC_TIMER = 0x20510500,
  PERF_100NSEC_TIMER_INV = 0x21510500,
  PERF_ELAPSED_TIME = 0x30240500
};

int perf_query_new(perf_query **out);
int perf_add_counter(perf_query *q, const char *path, perf_counter **out);
int perf_collect(perf_query *q);
// text has room for 1000 characters; value and text may be NULL.
void perf_counter_value(perf_counter *c, double *value, char *text);
int perf_instance_count(perf_counter *c);
void perf_query_free(perf_query *q);
int perflib_load_titles(int which);
void perflib_unload_titles(void);
const char *perflib_title(int n);
int perflib_title_index(const char *title);
void perf_selftest(void);

// Building a sample (perf_collect does this from /proc). Begin, then per object its counter
// definitions and either one counter block (no instances) or one per instance, then end.
struct perf_def {
  int title;
  unsigned type;
  unsigned size;  // bytes of the raw value: 1, 2, 4 or 8 (others are stored but not read)
};
int perf_sample_begin(perf_query *q, long long perf_time, long long perf_freq, long long time_100ns);
// num_instances -1 for an object without instances.
int perf_sample_object(perf_query *q, int title, int num_instances, const perf_def *defs, int count);
// One counter block: values[i] for defs[i]; instance is NULL for an object without instances.
int perf_sample_block(perf_query *q, const char *instance, const unsigned long long *values);
int perf_sample_end(perf_query *q);
