// Performance counters: the counters configured in "perflog/perflog.dat", sampled by the getmail
// thread's tick into one round-robin store each, written to "perflog/<name>.log", drawn on request
// as 600x135 PNG graphs in "perflog/imgcache", and the admin page that shows and changes them.
// Every record below is guarded by lock kind PERFLOG.
#pragma once
#include <time.h>

struct mlink;
struct perflog;
struct perf_counter;

enum {
  PERFLOG_NAME_SIZE = 64,
  PERFLOG_DESC_SIZE = 128,
  PERFLOG_SERVER_ROWS = 26,
  PERFLOG_KIND_SYSTEM = 1,  // source begins "\": a path of the system query
  PERFLOG_KIND_SERVER = 2,  // one of the server's own counters
  PERFLOG_KIND_ZERO = 3,    // source begins "#"
  // Indexes into perflog_units (runtime/mlog_graph.h); 0 is unset.
  PERFLOG_UNIT_UNSET = 0,
  PERFLOG_UNIT_S = 1,
  PERFLOG_UNIT_HR = 3,
  // Graph modes of the page.
  PERFLOG_LIVE = 0,
  PERFLOG_FREEZEFRAME = 1,
  PERFLOG_FASTFORWARD = 2
};

struct perflog_counter {
  char name[PERFLOG_NAME_SIZE];     // also the store's and the graph's file name
  char source[PERFLOG_NAME_SIZE];
  int kind;
  perf_counter *handle;             // kind 1, once added to the system query
  int row;                          // kind 2: the server table's row, -1 when none
  char description[PERFLOG_DESC_SIZE];
  char ylabel[PERFLOG_NAME_SIZE];
  int yscale;                       // fixed top of the graph, 0 automatic
  double yfactor;
  int timebase, logbase;            // units; a value is stored per logbase and shown per timebase
  int average;                      // 1 a level, 0 a rate
  int enabled, hidepeak;
  int pattern;                      // the store's test pattern, 0 for none
  perflog *store;                   // NULL while not logged
};

// Starts performance logging; 1 when running, 0 when off.
int perflog_init(void);
// One sample of every counter (store 0: only makes sure stores and system counters exist). 1.
int perflog_sample(int store);
// Writes every logged counter's store to its file; 0 when disabled.
int perflog_flush(void);
// Flushes and frees everything; the next call starts afresh. 1.
int perflog_shutdown(void);
int perflog_load_config(void);
// Rewrites "perflog/perflog.dat" (temporary file, fsync, rename); 0 when it cannot be written.
int perflog_save_config(void);
int perflog_counter_log(perflog_counter *c, int *added);
int perflog_sample_value(const perflog_counter *c, double *value);
// 1 when the graph file (below "perflog/imgcache/") was drawn.
int perflog_graph(const char *file);
// The counter of that name, ignoring case, or NULL. The record stays the module's.
perflog_counter *perflog_find(const char *name);
// The counter named so, or else the first whose source is that text (a system counter by its
// path), ignoring case; NULL when none. The record stays the module's.
perflog_counter *perflog_find_any(const char *name);
// The store of the counter linked to the server table's row (0 .. PERFLOG_SERVER_ROWS - 1; any
// other row is logged and taken as row 0); NULL while that counter is not configured or logged.
// Guarded by the PERFLOG lock.
perflog *perflog_item_store(int row);
// 1 while logging is off (disabled by setting, missing file or failed start).
int perflog_disabled(void);
int perflog_sample_period(void);
int perflog_processor_count(void);
int perflog_initialised(void);

// Graph mode (PERFLOG_LIVE ...) and the debug flag, as the page's form sets them. 1.
int perflog_set_mode(int mode);
int perflog_set_debug(int on);

// The page's side: form values into the mode, the counter actions and the page body.
int perflog_page_mode(mlink *m);
// 0 when performance logging cannot be started.
int perflog_admin_page(mlink *m);
// Admin command rows "perflog", "perflog_addsys", "perflog_addzarvo", "perflog_remove",
// "perflog_defaults", and the page's hook "do_show_graphpage".
int nadmin_perflog_page(mlink *m);
int nadmin_perflog_addsys(mlink *m);
int nadmin_perflog_addzarvo(mlink *m);
int nadmin_perflog_remove(mlink *m);
int nadmin_perflog_defaults(mlink *m);
int perflog_graphpage_hook(void *session, const char *line);

// Where "messages_out" reads the outgoing feeds' total (the feeds live on a floor above). 1.
int perflog_set_sent_counter(int (*fn)(void));
// The clock of sample times and graph ends; NULL for time(). The previous clock.
typedef time_t (*perflog_clock_fn)(void);
perflog_clock_fn perflog_set_clock(perflog_clock_fn fn);
// The name of the first server counter's row in the page ("" when every counter is a system one).
const char *perflog_first_server_counter(void);
// The first server counter's index; the count when every counter is a system counter.
int perflog_first_server_index(void);
// 1 when the system query opened.
int perflog_system_available(void);
int perflog_lowres(void);
// The default order of a server table row (above 0: on after "defaults"), 0 outside the table.
int perflog_default_order(int row);
// The counter of exactly that name, or NULL.
perflog_counter *perflog_find_exact(const char *name);
// How many counters the file configured.
int perflog_count(void);
perflog_counter *perflog_at(int i);
