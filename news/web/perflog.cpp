// Performance counters: configuration file, sampling, flushing and graphs.
#include "news/web/perflog.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "common/misc.h"
#include "news/intake/item.h"
#include "news/link/mlink.h"
#include "news/link/nthread.h"
#include "news/settings/nini.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_file.h"
#include "runtime/lib_text.h"
#include "runtime/mlog.h"
#include "runtime/mlog_graph.h"
#include "runtime/mutex.h"
#include "runtime/perflib.h"

namespace {

// The config file names the counters, and each one's history lives beside it as "<name>.log".
// Loading builds g_counters from the config, sampling adds values to the stores in memory, and
// flushing writes those stores back to the logs. The paths are relative, so they depend on the
// working directory.
const char *const k_config = "perflog/perflog.dat";
const char *const k_folder = "perflog";
const char *const k_images = "perflog/imgcache";

// The server's own counters: name, average flag, default order (above 0: on after "defaults").
struct server_row {
  const char *name;
  int average;
  int order;
};
// A row's position is its identity: it is stored in perflog_counter::row and matched by the ROW_
// constants and the switch in perflog_sample_value. Inserting or reordering rows means renumbering
// all of those together.
const server_row k_rows[PERFLOG_SERVER_ROWS] = {
    {"zarvomail_prcctime", 1, 1},   {"sys_prcctime", 1, 0},         {"zarvomail_ramuse", 1, 2},
    {"sys_ramuse", 1, 0},           {"sys_disktransfers", 1, 3},    {"sys_diskreads", 1, 0},
    {"sys_diskwrites", 1, 0},       {"messages_in", 0, 4},          {"messages_out", 0, 5},
    {"messages_queue_total", 1, 6}, {"messages_stored", 0, 0},      {"messages_sent", 0, 0},
    {"bandwidth_mail_in", 0, 0},    {"bandwidth_mail_out", 0, 0},   {"bandwidth_total_in", 0, 0},
    {"bandwidth_total_out", 0, 0},  {"channels_total", 1, 7},       {"channels_nntp", 1, 0},
    {"channels_web", 1, 0},         {"sessions_nntp", 0, 0},        {"sessions_web", 0, 0},
    {"spam_identified", 0, 0},      {"spam_blocked", 0, 0},         {"spam_stored", 0, 0},
    {"threads_inuse", 1, 0},        {"disk_space", 1, 0},
};
// Zero-based positions in k_rows; messages_in, for example, is the eighth entry and so 7.
enum {
  ROW_MESSAGES_IN = 7,
  ROW_MESSAGES_OUT = 8,
  ROW_BW_MAIL_IN = 12,
  ROW_BW_MAIL_OUT = 13,
  ROW_BW_TOTAL_IN = 14,
  ROW_BW_TOTAL_OUT = 15,
  ROW_CHANNELS_TOTAL = 16,
  ROW_CHANNELS_NNTP = 17,
  ROW_CHANNELS_WEB = 18,
  ROW_SESSIONS_NNTP = 19,
  ROW_SESSIONS_WEB = 20,
  ROW_THREADS = 24
};

// Module state; the counters and the query are guarded by the PERFLOG lock, the flags are read
// without it by the getmail tick.
perflog_counter *g_counters = nullptr;
int g_count = 0;
// Equal to g_count when the marker line follows the last counter, so a reader must test it against
// g_count before using it as an index.
int g_first_server = -1;  // index of the first server counter, -1 when all are system counters
double g_version = 1.0;
std::atomic<int> g_initialised{0};
std::atomic<int> g_disabled{0};
// Outlives a reload of the configuration: free_counters leaves it alone and only free_all releases
// it.
perf_query *g_query = nullptr;
std::atomic<int> g_mode{PERFLOG_LIVE};
// The time given to the latest sampling pass. Fast-forward mode adds one period to it for each
// pass, and graphs outside live mode end at it.
time_t g_last_sample = 0;
std::atomic<int> g_debug{0};
int g_processors = 1;
std::atomic<int> g_period{10};
int g_flush_interval = 3600;
int g_logall = 0;
int g_system = 0;  // system counters available: the query opened
std::atomic<int (*)(void)> g_sent_fn{nullptr};
std::atomic<perflog_clock_fn> g_clock{nullptr};

// The replacement clock is loaded once into a local, so a concurrent perflog_set_clock cannot turn
// it null between the test and the call.
time_t now_time() {
  perflog_clock_fn fn = g_clock.load();
  return fn ? fn() : time(nullptr);
}

// The position in perflog_units, whose end is marked by a null name; -1 for an unknown unit, which
// apply_key takes as "leave the setting alone".
int unit_index(const char *name) {
  for (int i = 0; perflog_units[i].name; i++)
    if (strcmp(perflog_units[i].name, name) == 0) return i;
  return -1;
}

int unit_seconds(int unit) {
  int n = 0;
  while (perflog_units[n].name) n++;
  // Index 0 and anything outside the table give 1, so the multiplication in perflog_sample leaves
  // the value unscaled.
  return unit > 0 && unit < n ? perflog_units[unit].seconds : 1;
}

const char *unit_name(int unit) {
  int n = 0;
  while (perflog_units[n].name) n++;
  // An index outside the table still yields a string, so the fprintf calls in perflog_save_config
  // never get a null from here on that account.
  return unit >= 0 && unit < n ? perflog_units[unit].name : "filler";
}

// Runs at start-up and again on each sampling pass, so changed settings take effect without a
// restart. The caller holds the PERFLOG lock, since g_flush_interval and g_logall are plain ints.
void settings() {
  g_disabled.store(nini_int(nullptr, NINI_G_PERFLOG_DISABLE) ? 1 : 0);
  perflog_set_scale(nini_int(nullptr, NINI_G_PERFLOG_LOWRES) ? PERFLOG_DAY : PERFLOG_HOUR);
  g_period.store(perflog_base_step());
  int flush = nini_int(nullptr, NINI_G_PERFLOG_FLUSH_INTERVAL);
  // Zero or a negative setting falls back to an hour.
  g_flush_interval = flush > 0 ? flush : 3600;
  g_logall = nini_int(nullptr, NINI_G_PERFLOG_LOGALL) ? 1 : 0;
}

void counter_init(perflog_counter *c) {
  memset(c, 0, sizeof *c);
  c->average = 1;
  c->kind = PERFLOG_KIND_SERVER;
  c->yfactor = 1.0;
  c->row = -1;
}

bool wanted(const perflog_counter *c) {
  // sys_prcctime is wanted even when disabled, because processors() needs its handle to count the
  // processors. walked() makes no such exception, so a disabled sys_prcctime is opened but neither
  // sampled nor flushed.
  return c->enabled || g_logall || strcmp(c->name, "sys_prcctime") == 0;
}

// Counters that sampling and flushing walk.
bool walked(const perflog_counter *c) {
  return (c->enabled || g_logall) && (g_system || c->kind == PERFLOG_KIND_SERVER);
}

// The counters and their stores; the system query keeps its handles.
void free_counters() {
  // The stores hang off the array elements, so they go before the array. Pointers handed out
  // earlier by perflog_at or the find functions are dead after this, which happens on each
  // configuration load and at shutdown.
  for (int i = 0; i < g_count; i++)
    if (g_counters[i].store) DFREE(g_counters[i].store);
  if (g_counters) DFREE(g_counters);
  g_counters = nullptr;
  g_count = 0;
  g_first_server = -1;
}

void free_all() {
  free_counters();
  if (g_query) perf_query_free(g_query);
  g_query = nullptr;
}

int count_sessions(int type) {
  int n = 0;
  // perflog_sample gets here with the PERFLOG lock held, so the order is PERFLOG first, then LINK.
  // Code that takes them the other way round can deadlock.
  mutex_guard lock(MUTEX_LINK);
  for (mlink *s = mlink_first(); s; s = s->next)
    if (type < 0 || mlink_type(s) == type) n++;
  return n;
}

// "key" and the text between the next two double quotes; false when the line has no such pair.
bool key_value(const char *line, char *key, int key_size, char *value, int value_size) {
  while (*line == ' ' || *line == '\t') line++;
  // A line holding yscale "100" after a tab gives key yscale and value 100. Overlong keys and
  // values are cut to their buffers, and an empty pair of quotes gives an empty value. The key is
  // already filled in when a missing quote makes the result false.
  int n = 0;
  while (*line && *line != ' ' && *line != '\t' && n < key_size - 1) key[n++] = *line++;
  key[n] = 0;
  const char *q1 = strchr(line, '"');
  if (!q1) return false;
  const char *q2 = strchr(q1 + 1, '"');
  if (!q2) return false;
  int len = (int)(q2 - q1 - 1);
  if (len > value_size - 1) len = value_size - 1;
  memcpy(value, q1 + 1, (size_t)len);
  value[len] = 0;
  return true;
}

// Applies one setting to the counter whose "counter" line came last; unknown keys are ignored. The
// name must already be set, because a plain source is matched to the server table through c->name,
// not through the source text.
void apply_key(perflog_counter *c, const char *key, const char *value) {
  if (strcmp(key, "source") == 0) {
    lib_ncpy(c->source, value, PERFLOG_NAME_SIZE - 1);
    if (c->source[0] == '\\') c->kind = PERFLOG_KIND_SYSTEM;
    else if (c->source[0] == '#') c->kind = PERFLOG_KIND_ZERO;
    else
      for (int r = 0; r < PERFLOG_SERVER_ROWS; r++)
        if (strcmp(k_rows[r].name, c->name) == 0) c->row = r;
  } else if (strcmp(key, "description") == 0) {
    lib_ncpy(c->description, value, PERFLOG_DESC_SIZE - 1);
  } else if (strcmp(key, "ylabel") == 0) {
    lib_ncpy(c->ylabel, value, PERFLOG_NAME_SIZE - 1);
    // The percent label implies a top of 100 only while no scale is set, so an explicit yscale
    // wins whether it comes before or after the ylabel line.
    if (strcmp(c->ylabel, "%") == 0 && c->yscale == 0) c->yscale = 100;
  } else if (strcmp(key, "yscale") == 0) {
    c->yscale = atoi(value);
  } else if (strcmp(key, "yfactor") == 0) {
    c->yfactor = atof(value);
  } else if (strcmp(key, "state") == 0) {
    if (strcasecmp(value, "enabled") == 0) c->enabled = 1;
  } else if (strcmp(key, "timebase") == 0) {
    int u = unit_index(value);
    if (u >= 0) {
      c->timebase = u;
      // The logbase follows the timebase unless it has its own line. A logbase line read earlier
      // is kept here, and one read later overwrites this value.
      if (c->logbase == PERFLOG_UNIT_UNSET) c->logbase = u;
    }
  } else if (strcmp(key, "logbase") == 0) {
    int u = unit_index(value);
    if (u >= 0) c->logbase = u;
  } else if (strcmp(key, "type") == 0) {
    if (strcmp(value, "average") == 0) c->average = 1;
    else if (strcmp(value, "counter") == 0) c->average = 0;
  } else if (strcmp(key, "hidepeak") == 0) {
    if (strcasecmp(value, "true") == 0) c->hidepeak = 1;
  }
}

// Links the configured counters with the server table; 1 when the file needs rewriting.
int link_rows() {
  // Runs after the whole file is read and before any log is loaded: the average flag set here
  // decides how perflog_counter_log opens the store, and a log removed here must not have been
  // read yet.
  int rewrite = 0;
  for (int r = 0; r < PERFLOG_SERVER_ROWS; r++) {
    perflog_counter *c = nullptr;
    for (int i = 0; i < g_count && !c; i++)
      if (strcmp(g_counters[i].name, k_rows[r].name) == 0) c = &g_counters[i];
    if (!c) continue;
    // Has to come before the hourly defaults below, which would fill in both units and hide that
    // neither was configured.
    if ((r == ROW_BW_MAIL_IN || r == ROW_BW_MAIL_OUT) && c->timebase == PERFLOG_UNIT_UNSET &&
        c->logbase == PERFLOG_UNIT_UNSET) {
      char log[300];
      lib_snprintf(log, (int)sizeof log, "%s/%s.log", k_folder, c->name);
      imsg("perflog: counter %s must have timebase or logbase setting, adding and removing invalid log (%s)\n",
           c->name, log);
      c->timebase = c->logbase = PERFLOG_UNIT_S;
      remove(log);
      rewrite = 1;
    }
    c->row = r;
    // For the server's own counters the table overrides whatever "type" line the file had.
    c->average = k_rows[r].average;
    if (!c->average) {
      if (c->logbase == PERFLOG_UNIT_UNSET) c->logbase = PERFLOG_UNIT_HR;
      if (c->timebase == PERFLOG_UNIT_UNSET) c->timebase = PERFLOG_UNIT_HR;
    }
  }
  return rewrite;
}

// The debug source names choose a test pattern that is handed to perflog_load; any other source
// gives 0.
int pattern_of(const char *source) {
  if (strcmp(source, "debug_ramp") == 0) return PERFLOG_PATTERN_RAMP;
  if (strcmp(source, "debug_ramp_fill") == 0) return PERFLOG_PATTERN_RAMP | PERFLOG_PATTERN_FILL;
  if (strcmp(source, "debug_steady") == 0) return PERFLOG_PATTERN_STEADY;
  if (strcmp(source, "debug_steady_fill") == 0) return PERFLOG_PATTERN_STEADY | PERFLOG_PATTERN_FILL;
  return 0;
}

// The caller holds the PERFLOG lock. Counters without a store are passed over, so no log is
// written for a counter that was never opened.
void flush_locked() {
  for (int i = 0; i < g_count; i++) {
    perflog_counter *c = &g_counters[i];
    if (!walked(c) || !c->store) continue;
    char path[300];
    if (g_debug.load()) {
      lib_snprintf(path, (int)sizeof path, "%s/%s_debug.txt", k_folder, c->name);
      perflog_dump(c->store, path);
    }
    lib_snprintf(path, (int)sizeof path, "%s/%s.log", k_folder, c->name);
    imsg("perflog: flushing log file (%s)\n", path);
    perflog_save(c->store, path);
  }
}

void debug_flush() {
  imsg("perflog: debug log flush !!!! because \"DEBUG\" is set in %s\n", k_config);
  perflog_flush();
}

int check_files() {
  lib_mkdir(k_folder, 0700, __FILE__, __LINE__);
  lib_mkdir(k_images, 0700, __FILE__, __LINE__);
  // A missing config sets the disabled flag, but the next perflog_init reads that flag from the
  // settings again. Since perflog_sample calls perflog_init while uninitialised, a file put in
  // place later is picked up.
  if (access(k_config, F_OK) != 0) {
    emsg("perflog: no perflog config file found (%s)\n", k_config);
    g_disabled.store(1);
    imsg("perflog: performance logging disabled due to lack of config file (%s)\n", k_config);
    return 0;
  }
  return 1;
}

void processors() {
  perflog_counter *sys = perflog_find("sys_prcctime");
  if (!sys || !sys->handle) {
    emsg("perflog: could not determine system processors\n");
    return;
  }
  // One instance is subtracted from the reported count. A result of zero or less leaves
  // g_processors as it was.
  int n = perf_instance_count(sys->handle) - 1;
  if (n > 0) g_processors = n;
  imsg("perflog: processors on this system %d\n", g_processors);
  if (g_processors <= 1) return;
  perflog_counter *own = perflog_find("zarvomail_prcctime");
  if (!own) return;
  // Scales the process's own CPU graph by the number of processors: with 4 of them the factor is
  // 0.25.
  own->yfactor = 1.0 / g_processors;
  // An earlier "(over N processors)" is cut off, with the blanks before it, before the new one is
  // added. The description is saved with the suffix, so without this it would grow by one suffix
  // at each start.
  char *over = strstr(own->description, "(over ");
  if (over) *over = 0;
  int len = (int)strlen(own->description);
  while (len > 0 && (own->description[len - 1] == ' ' || own->description[len - 1] == '\t')) own->description[--len] = 0;
  char more[40];
  lib_snprintf(more, (int)sizeof more, " (over %d processors)", g_processors);
  lib_ncat(own->description, more, PERFLOG_DESC_SIZE - 1);
}

void version_upgrade() {
  // The small margin keeps a version of 1.1 from counting as older through floating-point
  // rounding. Only the number in memory changes; the file shows it after the next
  // perflog_save_config.
  if (g_version >= 1.1 - 1e-9) return;
  imsg("perflog: reformatted to from file version %1.1f to %1.1f\n", g_version, 1.1);
  g_version = 1.1;
}

// The parts of a graph file name: "<counter>-<scale>.png" right below the image folder.
bool graph_name(const char *file, char *counter, char *scale) {
  // "perflog/imgcache/messages_in-day.png" gives "messages_in" and "day". The split is at the last
  // dash, so a counter name may itself contain dashes.
  size_t folder = strlen(k_images);
  if (strncmp(file, k_images, folder) != 0 || file[folder] != '/') return false;
  const char *rest = file + folder + 1;
  const char *png = strstr(rest, ".png");
  // The first ".png" must end the string, which refuses "a-day.png.png", and a further slash is
  // refused so the name stays directly in the image folder.
  if (!png || png[4] || strchr(rest, '/')) return false;
  const char *dash = nullptr;
  for (const char *p = rest; p < png; p++)
    if (*p == '-') dash = p;
  if (!dash || dash == rest || dash + 1 == png) return false;
  // These limits match the caller's buffers: PERFLOG_NAME_SIZE for the counter and 20 for the
  // scale, each with its final zero.
  if (dash - rest >= PERFLOG_NAME_SIZE || png - dash - 1 >= 20) return false;
  for (const char *p = dash + 1; p < png; p++)
    if (!isalnum((unsigned char)*p)) return false;
  memcpy(counter, rest, (size_t)(dash - rest));
  counter[dash - rest] = 0;
  memcpy(scale, dash + 1, (size_t)(png - dash - 1));
  scale[png - dash - 1] = 0;
  return true;
}

}  // namespace

int perflog_set_sent_counter(int (*fn)(void)) {
  // The function is called from perflog_sample_value with the PERFLOG lock held during sampling;
  // while none is set, messages_out reads as 0.
  g_sent_fn.store(fn);
  return 1;
}

// Returns the previous clock so the caller can put it back; null restores the system time.
perflog_clock_fn perflog_set_clock(perflog_clock_fn fn) { return g_clock.exchange(fn); }

int perflog_disabled(void) { return g_disabled.load(); }
int perflog_sample_period(void) { return g_period.load(); }
int perflog_processor_count(void) { return g_processors; }
int perflog_initialised(void) { return g_initialised.load(); }
int perflog_count(void) { return g_count; }
perflog_counter *perflog_at(int i) { return i >= 0 && i < g_count ? &g_counters[i] : nullptr; }
const char *perflog_first_server_counter(void) {
  return g_first_server >= 0 && g_first_server < g_count ? g_counters[g_first_server].name : "";
}

// Without a marker line this is g_count, so a loop from 0 up to this index covers the system
// counters and one from here to the end covers the server's.
int perflog_first_server_index(void) { return g_first_server >= 0 && g_first_server < g_count ? g_first_server : g_count; }
int perflog_system_available(void) { return g_system; }
int perflog_lowres(void) { return nini_int(nullptr, NINI_G_PERFLOG_LOWRES) ? 1 : 0; }
int perflog_default_order(int row) { return row >= 0 && row < PERFLOG_SERVER_ROWS ? k_rows[row].order : 0; }

perflog_counter *perflog_find_exact(const char *name) {
  if (!name) return nullptr;
  for (int i = 0; i < g_count; i++)
    if (strcmp(g_counters[i].name, name) == 0) return &g_counters[i];
  return nullptr;
}

perflog_counter *perflog_find(const char *name) {
  if (!name) return nullptr;
  for (int i = 0; i < g_count; i++)
    if (strcasecmp(g_counters[i].name, name) == 0) return &g_counters[i];
  return nullptr;
}

perflog_counter *perflog_find_any(const char *name) {
  if (!name || !name[0]) return nullptr;
  // A counter's name takes precedence; the sources are searched only when no name matches.
  if (perflog_counter *c = perflog_find(name)) return c;
  for (int i = 0; i < g_count; i++)
    if (strcasecmp(g_counters[i].source, name) == 0) return &g_counters[i];
  return nullptr;
}

// An unknown row is reported and answered with the store of row 0. The result is null when no
// configured counter is linked to the row, or when its log was never opened.
perflog *perflog_item_store(int row) {
  if (row < 0 || row >= PERFLOG_SERVER_ROWS) {
    emsg("perflog: item value (%d) unknown limited to (%s) [%d]\n", row, k_rows[0].name, 0);
    row = 0;
  }
  mutex_guard lock(MUTEX_PERFLOG);
  for (int i = 0; i < g_count; i++)
    if (g_counters[i].row == row) return g_counters[i].store;
  return nullptr;
}

int perflog_init(void) {
  mutex_guard lock(MUTEX_PERFLOG);
  settings();
  if (g_disabled.load()) {
    imsg("perflog: performance logging disabled due to g_perflog_disable setting \n");
    return 0;
  }
  if (!check_files()) return 0;
  imsg("perflog: about to initialise performance logging\n");
  // An existing query is reused. It has to be opened before the configuration is loaded, because
  // the loader attaches system counters only when g_system is set.
  if (!g_query) perf_query_new(&g_query);
  // The system counters are there when the query opens; without them the server's own remain.
  g_system = g_query ? 1 : 0;
  if (!perflog_load_config()) return 0;
  // Must be set before the call below: perflog_sample starts perflog_init whenever this flag is 0,
  // so the two would call each other without end.
  g_initialised.store(1);
  // A pass with 0 collects the system query and reads the counters but records nothing.
  perflog_sample(0);
  processors();
  version_upgrade();
  imsg("perflog: performance logging intialisation complete  sampleperiod=%ds flushperiod=%ds fileformat=%1.1f %s\n",
       g_period.load(), g_flush_interval, g_version, g_debug.load() ? "DEBUG ON" : "");
  return 1;
}

int perflog_load_config(void) {
  int rewrite = 0;
  {
    // perflog_init already holds this lock when it calls here, so the mutex has to allow the same
    // thread to take it again.
    mutex_guard lock(MUTEX_PERFLOG);
    imsg("perflog: loading existing performance counters specified in (%s)\n", k_config);
    free_counters();
    FILE *f = DFOPEN(k_config, "r");
    if (!f) {
      emsg("perflog: failed to open perflog config file (%s)\n", k_config);
      return 0;
    }
    char line[1000];
    int blocks = 0;
    // The first pass only counts the blocks, so the array is allocated once and cur and the
    // addresses of its elements stay put while the second pass fills it.
    while (dfgets(line, (int)sizeof line, f, __FILE__, __LINE__))
      if (strncmp(line, "counter", 7) == 0) blocks++;
    if (blocks > 0) {
      g_counters = (perflog_counter *)DCALLOC(blocks, sizeof(perflog_counter));
      if (!g_counters) {
        emsg("perflog: failed to allocate memory for (%d) counters\n", blocks);
        DFCLOSE(f);
        return 0;
      }
    }
    rewind(f);
    g_version = 1.0;
    perflog_counter *cur = nullptr;
    while (dfgets(line, (int)sizeof line, f, __FILE__, __LINE__)) {
      // In "# file version: 1.1" the number starts at offset 16, and 19 characters is the shortest
      // line that holds three digits-and-point characters there. A file without this line counts
      // as 1.0.
      if (strlen(line) >= 19 && strncmp(line, "# file version", 14) == 0) {
        g_version = atof(line + 16);
        imsg("perflog: loaded file format version %1.1f\n", g_version);
      } else if (strncmp(line, "counter", 7) == 0) {
        // Bounds the array should the file have gained counter lines since the first pass.
        if (g_count >= blocks) continue;
        cur = &g_counters[g_count++];
        counter_init(cur);
        const char *p = line + 7;
        if (*p == ' ') p++;
        int n = 0;
        while (p[n] && p[n] != ' ' && p[n] != '\t' && p[n] != '\r' && p[n] != '\n' && n < PERFLOG_NAME_SIZE - 1) {
          cur->name[n] = p[n];
          n++;
        }
        cur->name[n] = 0;
      } else if (strstr(line, "ZARVOMAIL_COUNTERS")) {
        // The marker belongs to the next counter: after 12 counters it gives 12, and before the
        // first it gives 0.
        g_first_server = cur ? (int)(cur - g_counters) + 1 : 0;
      } else if (strncasecmp(line, "debug", 5) == 0) {
        g_debug.store(1);
      } else if (cur) {
        char key[100], value[1000];
        if (key_value(line, key, (int)sizeof key, value, (int)sizeof value)) apply_key(cur, key, value);
      }
    }
    DFCLOSE(f);
    if (g_count == 0) emsg("perflog: no counters found in (%s)\n", k_config);
    rewrite = link_rows();
    // Patterns and the server links must be in place before the logs are opened below, since
    // perflog_load is given both the pattern and the average flag.
    for (int i = 0; i < g_count; i++) g_counters[i].pattern = pattern_of(g_counters[i].source);
    for (int i = 0; i < g_count; i++) {
      perflog_counter *c = &g_counters[i];
      if (!wanted(c)) continue;
      if (g_system || c->kind == PERFLOG_KIND_SERVER) perflog_counter_log(c, nullptr);
    }
    if (g_debug.load()) debug_flush();
  }
  // Saved so that the units chosen by link_rows are in the file next time; otherwise the same log
  // would be removed again at each load.
  if (rewrite) {
    imsg("perflog: fixing perflog.dat\n");
    perflog_save_config();
  }
  return 1;
}

int perflog_save_config(void) {
  mutex_guard lock(MUTEX_PERFLOG);
  char tmp[300];
  lib_snprintf(tmp, (int)sizeof tmp, "%s_tmp", k_config);
  remove(tmp);
  FILE *f = DFOPEN(tmp, "w");
  if (!f) {
    emsg("perflog: failed to open perflog new config file (%s)\n", tmp);
    return 0;
  }
  fprintf(f, "# file version: %1.1f\n\n", g_version);
  fprintf(f, "SYSTEM_COUNTERS\n\n");
  for (int i = 0; i < g_count; i++) {
    const perflog_counter *c = &g_counters[i];
    // Tested before the nameless-counter skip, so the marker is written even if the counter at
    // that position is left out.
    if (i == g_first_server) fprintf(f, "\nZARVOMAIL_COUNTERS\n\n");
    if (!c->name[0]) continue;
    fprintf(f, "counter %s\n", c->name);
    fprintf(f, "\tsource \"%s\"\n", c->source);
    fprintf(f, "\tdescription \"%s\"\n", c->description);
    fprintf(f, "\tylabel \"%s\"\n", c->ylabel);
    // A top of 100 on a "%" axis is left out because the loader derives it from the label; 50 on
    // the same axis is written.
    if (c->yscale > 0 && !(c->yscale == 100 && strcmp(c->ylabel, "%") == 0)) fprintf(f, "\tyscale \"%d\"\n", c->yscale);
    if (c->yfactor != 1.0) fprintf(f, "\tyfactor \"%1.2f\"\n", c->yfactor);
    // Only the server table fixes a counter's kind of value: any other keeps it in the file.
    if (c->row < 0 && !c->average) fprintf(f, "\ttype \"counter\"\n");
    if (c->enabled) fprintf(f, "\tstate \"enabled\"\n");
    if (c->hidepeak) fprintf(f, "\thidepeak \"true\"\n");
    // What the loader derives when a line is missing: the timebase's default, and a logbase
    // that follows the timebase line (or the rate default when there is none).
    bool rate_default = !c->average && c->row >= 0;
    int default_timebase = rate_default ? PERFLOG_UNIT_HR : PERFLOG_UNIT_UNSET;
    bool write_timebase = c->timebase != default_timebase;
    if (write_timebase) fprintf(f, "\ttimebase \"%s\"\n", unit_name(c->timebase));
    int derived = write_timebase ? c->timebase : default_timebase;
    if (c->logbase != derived) fprintf(f, "\tlogbase \"%s\"\n", unit_name(c->logbase));
  }
  // The marker stood after the last counter, so the loop never reached its index; writing it here
  // keeps it across a save.
  if (g_first_server >= g_count) fprintf(f, "\nZARVOMAIL_COUNTERS\n\n");
  // Asked while the stream is still ours. The finishing call runs even after a write error, since
  // nothing else here closes the file.
  bool ok = !ferror(f);
  if (!lib_file_finish_tmp(f, __FILE__, __LINE__)) ok = false;
  // Renamed over the old file in one step: a crash leaves the old file or the new one, whole.
  if (!ok || !lib_file_commit_tmp(tmp, k_config, __FILE__, __LINE__)) {
    emsg("perflog: failed to write perflog config file (%s): %s\n", k_config, strerror(errno));
    remove(tmp);
    return 0;
  }
  return 1;
}

// Opens what a wanted counter still lacks and can be called repeatedly: an existing store or
// handle is kept. added reports that a system counter was put into the query during this call,
// even if it got no handle.
int perflog_counter_log(perflog_counter *c, int *added) {
  if (added) *added = 0;
  if (!c) return 1;
  mutex_guard lock(MUTEX_PERFLOG);
  if (!c->store && wanted(c)) {
    char path[300];
    lib_snprintf(path, (int)sizeof path, "%s/%s.log", k_folder, c->name);
    perflog_load(&c->store, path, c->pattern, c->average ? PERFLOG_MODE_LEVEL : PERFLOG_MODE_COUNT);
  }
  if (c->kind == PERFLOG_KIND_SYSTEM && !c->handle && wanted(c) && g_system && g_query) {
    perf_add_counter(g_query, c->source, &c->handle);
    if (added) *added = 1;
    if (!c->handle) emsg("perflog: invalid counter specified (%s)\n", c->source);
  }
  return 1;
}

int perflog_sample_value(const perflog_counter *c, double *value) {
  double v = 0;
  if (c) switch (c->row) {
      case ROW_MESSAGES_IN: v = item_stats_total(); break;
      case ROW_MESSAGES_OUT: {
        int (*fn)(void) = g_sent_fn.load();
        v = fn ? fn() : 0;
        break;
      }
      case ROW_BW_MAIL_IN:
      case ROW_BW_MAIL_OUT: {
        double in = 0, out = 0;
        misc_bytes_get(&in, &out);
        // Reported in thousands of bytes: 2500000 bytes give 2500.
        v = (c->row == ROW_BW_MAIL_IN ? in : out) / 1000;
        break;
      }
      case ROW_BW_TOTAL_IN:
      case ROW_BW_TOTAL_OUT:
        for (int t = 0; t < mlink_ntypes(); t++) {
          double in = 0, out = 0;
          mlink_traffic_get(t, &in, &out);
          v += c->row == ROW_BW_TOTAL_IN ? in : out;
        }
        break;
      case ROW_CHANNELS_TOTAL: v = count_sessions(-1); break;
      case ROW_CHANNELS_NNTP: v = count_sessions(LINK_NNTP); break;
      case ROW_CHANNELS_WEB: v = count_sessions(LINK_WEB); break;
      case ROW_SESSIONS_NNTP: v = mlink_sessions_total(LINK_NNTP); break;
      case ROW_SESSIONS_WEB: v = 6; break;
      case ROW_THREADS: v = news_thread_count() + 2; break;
      case 9: case 10: case 11: case 21: case 22: case 23: case 25: v = 42; break;
      default: v = 0; break;
    }
  if (value) *value = v;
  return 1;
}

int perflog_sample(int store) {
  // An uninitialised module spends the call on starting up and records no sample, even with store
  // set.
  if (!g_initialised.load()) return perflog_init();
  {
    mutex_guard lock(MUTEX_PERFLOG);
    settings();
    int period = g_period.load();
    // Fast-forward ignores the clock: with a period of 10, successive passes are stamped exactly
    // 10 seconds apart.
    time_t t = g_mode.load() == PERFLOG_FASTFORWARD ? g_last_sample + period : now_time();
    g_last_sample = t;
    // Collected once before the loop, so the system counters in one pass are read from the same
    // collection.
    if (g_system && g_query) perf_collect(g_query);
    for (int i = 0; i < g_count; i++) {
      perflog_counter *c = &g_counters[i];
      if (!c->name[0] || !walked(c)) continue;
      int added = 0;
      // A counter enabled since the configuration was loaded gets its store and handle here.
      perflog_counter_log(c, &added);
      double value = 0;
      if (c->kind == PERFLOG_KIND_SYSTEM) {
        if (!c->handle) continue;
        perf_counter_value(c->handle, &value, nullptr);
      } else if (c->kind == PERFLOG_KIND_SERVER) {
        perflog_sample_value(c, &value);
      }
      // A system counter added in this very pass missed the collection above, so its value is not
      // recorded until the next one.
      if (!store || added || !c->store) continue;
      // Turns a count per period into a rate per logbase unit: 50 in a period of 10 seconds with a
      // unit of 3600 seconds is 50 * 3600 / 10 = 18000. Averages are stored as read.
      if (!c->average) value = value * unit_seconds(c->logbase) / period;
      perflog_add(c->store, (int)t, value, 1);
      if (g_debug.load()) imsg("perflog: %s = %f\n", c->source, value);
      else dmsg("perflog: %s = %f\n", c->source, value);
    }
  }
  if (g_debug.load()) debug_flush();
  return 1;
}

int perflog_flush(void) {
  if (g_disabled.load()) return 0;
  lib_mkdir(k_folder, 0700, __FILE__, __LINE__);
  mutex_guard lock(MUTEX_PERFLOG);
  flush_locked();
  return 1;
}

int perflog_shutdown(void) {
  // Flushing comes first, because free_all drops the stores and with them any samples not yet in
  // the logs.
  perflog_flush();
  mutex_guard lock(MUTEX_PERFLOG);
  free_all();
  // From here a later perflog_sample or perflog_graph starts the module again from the
  // configuration file.
  g_initialised.store(0);
  return 1;
}

int perflog_set_mode(int mode) {
  g_mode.store(mode);
  return 1;
}

int perflog_set_debug(int on) {
  g_debug.store(on ? 1 : 0);
  return 1;
}

// Draws one image whose file name selects both counter and scale. Returns 0 for a malformed name,
// an unknown counter or one without a store.
int perflog_graph(const char *file) {
  if (!file) return 0;
  if (!g_initialised.load() && !perflog_init()) return 0;
  char name[PERFLOG_NAME_SIZE], scale_name[20];
  if (!graph_name(file, name, scale_name)) return 0;
  // Held until the drawing is done, because the options point at the counter's own ylabel and the
  // store could be freed by a reload.
  mutex_guard lock(MUTEX_PERFLOG);
  // Outside live mode the samples carry made-up times, so the graph ends at the last of them
  // instead of at the current time.
  time_t end = g_mode.load() == PERFLOG_LIVE ? now_time() : g_last_sample;
  int scale = perflog_scale_of(scale_name);
  perflog_counter *c = perflog_find(name);
  if (!c) return 0;
  imsg("perflog: updating graph (%s)\n", file);
  graph_options opt{};
  opt.columns = 500;
  opt.rows = 100;
  opt.flags = GRAPH_REVERSED | GRAPH_STAMP | GRAPH_BARS;  // 832
  opt.xscale = opt.yscale = 1.0;
  opt.show_peaks = !c->hidepeak;
  opt.ylabel = c->ylabel;
  opt.fixed_top = c->yscale;
  perflog_set_option_word(opt.flags);
  if (!c->store) {
    emsg("perflog: graph requested disabled counter - log file is (%s/%s.log)\n", k_folder, c->name);
    return 0;
  }
  return perflog_graph_ex(file, &opt, c->store, scale, (int)end, c->logbase, c->timebase, c->yfactor);
}
