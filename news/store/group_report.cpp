// The volume orders of the group table and the operator's group reports: listings by bytes,
// items and reads, the split into balanced feed parts and by category, use and pull positions,
// totals, and the marking of the most read groups as popular.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "news/news.h"
#include "news/news_hooks.h"
#include "news/store/group.h"
#include "news/store/group_int.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_file.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"

namespace {

// Ranks the gids of the group table by bytes, item count or kilobytes read, and builds the reports
// that need such a ranking. volume_order copies the keys and sorts them, volume_publish stores the
// result in g_volume, and the listings then read it one position at a time through
// group_by_volume. g_volume holds one order at a time, so a report sorts just before it lists, and
// a later sort replaces what it finds there. group_mark_popular works from the list its own sort
// returns instead. The category, use, pull position and total reports walk the table by gid and
// need no sort first.
enum { VOLUME_ROWS = 41, SPLIT_MAX = 90, THINK_MAX = 5000, CATEGORY_TEXT = 900, UPSTREAM_SLOTS = 4 };

// The shared volume order; each slot a word of its own, since reports read it without a lock.
std::atomic<int> *g_volume;
// Slots allocated in g_volume, the bound group_by_volume checks; 0 until the first sort is
// published.
int g_volume_size;

// Puts gids without a record first; 0 when both have one.
int record_first(const Group *a, const Group *b) { return (a ? 1 : 0) - (b ? 1 : 0); }

// A volume order: the gids without a record first (the first empty of it), then the others by key,
// largest first, ties by gid (ascending or not).
struct volume_list {
  // Holds each gid from 0 to g_group_size - 1 once, with or without a record, so a position here
  // is not a rank among groups.
  std::vector<int> order;
  // Length of the leading stretch without records; volume_publish shrinks it when some of those
  // gids have gained one.
  size_t empty = 0;
};

// The keys are copied under the group lock and sorted outside it: the links numbering articles
// wait for a walk of the table, not for a sort of it.
template <typename Key>
volume_list volume_order(Key key, bool gid_ascending) {
  struct row {
    double key;
    int gid;
  };
  volume_list v;
  std::vector<row> rows;
  {
    mutex_guard lock(MUTEX_GROUP);
    v.order.reserve((size_t)g_group_size);
    for (int i = 0; i < g_group_size; i++) {
      if (Group *g = group_get(i))
        rows.push_back(row{key(g), i});
      else
        v.order.push_back(i);
    }
  }
  // The empty gids are already in place, ascending from the walk, so their number is also the
  // index where the sorted groups start.
  v.empty = v.order.size();
  // The gid breaks ties because std::sort does not keep equal elements in order; without it two
  // runs over the same keys could rank them differently.
  std::sort(rows.begin(), rows.end(), [gid_ascending](const row &a, const row &b) {
    if (a.key != b.key) return a.key > b.key;
    return gid_ascending ? a.gid < b.gid : a.gid > b.gid;
  });
  for (const row &r : rows) v.order.push_back(r.gid);
  return v;
}

// Makes v's order the shared one. A group made since the keys were copied stood among those
// without a record: it goes last, as one with nothing in or read yet.
void volume_publish(volume_list &v) {
  mutex_guard lock(MUTEX_GROUP);
  std::vector<int> made;
  // Just the leading stretch is checked again. With 5 slots and groups 1 and 3 the order may be 0
  // 2 4 3 1; if gid 2 was made meanwhile it becomes 0 4 3 1 2, and empty drops from 3 to 2.
  auto first = v.order.begin(), last = v.order.begin() + (long)v.empty;
  auto kept = std::remove_if(first, last, [&made](int gid) {
    if (!group_get(gid)) return false;
    made.push_back(gid);
    return true;
  });
  v.order.erase(kept, last);
  v.empty -= made.size();
  v.order.insert(v.order.end(), made.begin(), made.end());
  // The array is reused while the table size stays the same, so a repeated sort overwrites the
  // slots in place.
  if (!g_volume || g_volume_size != g_group_size) {
    if (g_volume) DFREE(g_volume);
    g_volume = (std::atomic<int> *)dmalloc_calloc(g_group_size, (int)sizeof(std::atomic<int>), __FILE__, __LINE__);
    g_volume_size = g_group_size;
  }
  for (int i = 0; i < g_group_size; i++)
    g_volume[i].store(i < (int)v.order.size() ? v.order[(size_t)i] : -1, std::memory_order_relaxed);
}

// The keys are double so that one row type serves the three orders; the 32-bit counters convert to
// it exactly.
double key_bytes(const Group *g) { return g->bytes_in; }
double key_count(const Group *g) { return g->count; }
double key_read(const Group *g) { return g->kbytes_read; }

// A null or empty pattern lists everything here, nameless groups included; otherwise a nameless
// group is matched as an empty string.
bool listed(const Group *g, const char *pattern) {
  return !pattern || !*pattern || lib_list_match(pattern, g->name ? g->name : "");
}

// Sends a listing to file when one is given, otherwise to ch. heading adds the line end itself,
// while line expects the text to carry its own. Text goes through "%s" or fputs, so a percent sign
// in a group name is not taken as a format.
struct volume_out {
  tcp_channel *ch;
  FILE *file;
  void heading(const char *text) {
    if (file)
      fprintf(file, "%s\n", text);
    else
      tcp_printf(ch, "%s\r\n", text);
  }
  void line(const char *text) {
    if (file)
      fputs(text, file);
    else
      tcp_printf(ch, "%s", text);
  }
};

// Rows of one listing over the current volume order.
void volume_rows(volume_out &out, const char *pattern, double total, bool positions) {
  int rows = 0;
  // p counts the slots without a record too, while rows counts printed lines. With 100 slots and
  // 10 groups the first group stands at position 90, and that is what the [position:gid] prefix
  // shows.
  for (int p = 0; p < g_group_size && rows < VOLUME_ROWS; p++) {
    int gid = group_by_volume(p);
    Group *g = group_get(gid);
    if (!g || !listed(g, pattern)) continue;
    char text[GROUP_TEXT_SIZE + 200], prefix[64] = "";
    if (positions) lib_snprintf(prefix, (int)sizeof prefix, "[%d:%d] ", p, gid);
    // The percentage is the group's share of total bytes whatever the listing is ordered by:
    // 512000 of 2048000 bytes prints as 500k and 25.0%. A total of 0 gives 0.0 instead of a
    // division by zero.
    lib_snprintf(text, (int)sizeof text, "%s%s in=%d items=%d %.0fk %3.1f%% reads=%d %dk%s\n", prefix,
                 g->name ? g->name : "", g->items_added, g->count, g->bytes_in / 1024,
                 total > 0 ? g->bytes_in * 100 / total : 0.0, g->reads, g->kbytes_read,
                 positions ? (g->popular ? " Popular" : " notpop") : "");
    out.line(text);
    rows++;
  }
}

// Index of the smallest total, the lowest on ties.
int smallest(const std::vector<double> &totals) {
  // Needs at least one total; the callers reject a part count below 1 before they get here.
  return (int)(std::min_element(totals.begin(), totals.end()) - totals.begin());
}

struct category {
  std::string name;
  double total;
  int part;
};

// Gives the name component after the second dot when the name contains alt.binaries, and "text"
// for the rest, cut to length characters (5 when length is 0 or less). So
// alt.binaries.multimedia.anime gives "multi", while comp.lang.c and a bare alt.binaries give
// "text".
std::string category_of(const char *name, int length) {
  if (length <= 0) length = 5;
  std::string cat = "text";
  const char *bin = strstr(name, "alt.binaries");
  const char *first = strchr(name, '.');
  const char *second = first ? strchr(first + 1, '.') : nullptr;
  if (bin && second) {
    const char *end = strchr(second + 1, '.');
    cat.assign(second + 1, end ? (size_t)(end - second - 1) : strlen(second + 1));
  }
  // The cut applies to "text" as well: a length of 3 makes it "tex".
  if ((int)cat.size() > length) cat.resize((size_t)length);
  return cat;
}

}  // namespace

// Negative when a goes before b, as qsort expects. It reads the live records, where volume_order
// sorts copied keys, and two gids without a record compare equal.
int group_cmp_bytes(int a, int b) {
  Group *ga = group_get(a), *gb = group_get(b);
  if (!ga || !gb) return record_first(ga, gb);
  if (ga->bytes_in != gb->bytes_in) return ga->bytes_in > gb->bytes_in ? -1 : 1;
  // Both gids have a record here, so both lie inside the table and the difference cannot overflow.
  return a - b;
}

int group_cmp_count(int a, int b) {
  Group *ga = group_get(a), *gb = group_get(b);
  if (!ga || !gb) return record_first(ga, gb);
  if (ga->count != gb->count) return ga->count > gb->count ? -1 : 1;
  // Ties run from the highest gid down, the reverse of the other two comparisons and the same as
  // group_sort_by_count.
  return b - a;
}

int group_cmp_read(int a, int b) {
  Group *ga = group_get(a), *gb = group_get(b);
  if (!ga || !gb) return record_first(ga, gb);
  if (ga->kbytes_read != gb->kbytes_read) return ga->kbytes_read > gb->kbytes_read ? -1 : 1;
  return a - b;
}

int group_sort_by_bytes(void) {
  volume_list v = volume_order(key_bytes, true);
  volume_publish(v);
  return 1;
}

int group_sort_by_count(void) {
  volume_list v = volume_order(key_count, false);
  volume_publish(v);
  return 1;
}

namespace {

// Sorts by kilobytes read, publishes the order and also returns it, so a caller can go on with
// this exact order after another sort has replaced the shared one.
volume_list read_sort(const char *tag) {
  long long start = lib_ms_clock();
  volume_list v = volume_order(key_read, true);
  volume_publish(v);
  int seconds = (int)((lib_ms_clock() - start) / 1000);
  // Whole seconds are compared: 3999 ms counts as 3 and goes to imsg, 4000 ms goes to emsg.
  if (seconds < 4)
    imsg("group_read_sort took %d seconds (%s)\n", seconds, tag ? tag : "");
  else
    emsg("group_read_sort took %d seconds (%s)\n", seconds, tag ? tag : "");
  return v;
}

}  // namespace

int group_read_sort(const char *tag) {
  read_sort(tag);
  return 1;
}

// Gives -1 before the first sort and outside the array; group_get turns that into NULL, so the
// loops here skip it without a test of their own. Slots are loaded one by one, so a walk that
// overlaps another sort may meet entries of both orders.
int group_by_volume(int position) {
  if (!g_volume || position < 0 || position >= g_volume_size) return -1;
  return g_volume[position].load(std::memory_order_relaxed);
}

// Prints three listings, each right after the sort it depends on, since volume_rows reads whatever
// order is current. The shared order is left by kilobytes read.
int group_volume(tcp_channel *ch, const char *pattern, FILE *file) {
  volume_out out{ch, file};
  long long start = lib_ms_clock();
  group_sort_by_bytes();
  imsg("group_volume sort took %d seconds\n", (int)((lib_ms_clock() - start) / 1000));
  // Summed once and used for the three listings, so a group's percentage is taken from the same
  // total in each.
  double total = 0;
  for (int gid = 0; gid < g_group_size; gid++)
    if (Group *g = group_get(gid)) total += g->bytes_in;
  out.heading("By volume");
  volume_rows(out, pattern, total, false);
  group_sort_by_count();
  out.heading("By items");
  volume_rows(out, pattern, total, false);
  group_read_sort("group_volume");
  out.heading("By volume read");
  volume_rows(out, pattern, total, true);
  return 1;
}

// Splits the groups into parts of similar bytes_in and writes the names of each part to its own
// file. Returns 0 for a part count out of range and 1 otherwise, even when a file could not be
// written, which is just logged.
int group_volume_sort(tcp_channel *ch, int parts) {
  auto say = [ch](const char *text) {
    tcp_printf(ch, "%s", text);
    imsg("%s", text);
  };
  if (parts < 1 || parts > SPLIT_MAX) {
    char text[200];
    lib_snprintf(text, (int)sizeof text, "group_split: the part count must be 1 to %d, not %d\r\n", SPLIT_MAX, parts);
    say(text);
    return 0;
  }
  say("Sorting groups by volue\r\n");
  long long start = lib_ms_clock();
  group_sort_by_bytes();
  char text[GROUP_TEXT_SIZE + 100];
  lib_snprintf(text, (int)sizeof text, "group_volume sort took %d seconds\r\n", (int)((lib_ms_clock() - start) / 1000));
  say(text);
  std::vector<double> totals((size_t)parts, 0.0);
  std::vector<int> part_of((size_t)g_group_size, -1);
  // Largest first, each group goes to the part with the smallest total so far. Sizes 9, 7, 6 and 5
  // in two parts: 9 to part 0, 7 to part 1, 6 to part 1 (13), 5 to part 0 (14). Taking small
  // groups first would leave the big ones to upset the balance at the end.
  for (int p = 0; p < g_group_size; p++) {
    if (p % 1000 == 1) {
      lib_snprintf(text, (int)sizeof text, "Upto %d \r\n", p);
      say(text);
    }
    int gid = group_by_volume(p);
    Group *g = group_get(gid);
    if (!g) continue;
    int k = smallest(totals);
    // gid is a valid index here because group_get returned a record for it; slots without one keep
    // -1 and match no part.
    part_of[(size_t)gid] = k;
    totals[(size_t)k] += g->bytes_in;
  }
  say("Now output them\n");
  for (int k = 0; k < parts; k++) {
    std::string body;
    for (int gid = 0; gid < g_group_size; gid++) {
      Group *g = group_get(gid);
      // A nameless group has counted towards its part's total but has no line to write. Names come
      // out in gid order, not by size.
      if (!g || part_of[(size_t)gid] != k || !g->name) continue;
      body += g->name;
      body += '\n';
    }
    char name[64], path[GROUP_TEXT_SIZE + 100];
    lib_snprintf(name, (int)sizeof name, "group_feed_%d.dat", k);
    // With an empty home the bare file name is used, which puts the file in the working directory.
    const char *home = news_home();
    if (*home)
      lib_snprintf(path, (int)sizeof path, "%s/%s", home, name);
    else
      lib_ncpy(path, name, (int)sizeof path - 1);
    // A part that got no group is written too, as an empty file, so names from an earlier split do
    // not stay in it.
    if (!lib_file_replace_text(path, body.c_str(), 0700)) emsg("Unable to write (%s)\n", path);
  }
  return 1;
}

// Adds up bytes per category and spreads the categories over the parts, printing one line per
// part. It neither reads nor changes the shared volume order.
int group_volume_report(tcp_channel *ch, int parts, int length) {
  if (parts < 1 || parts > THINK_MAX) {
    tcp_printf(ch, "group_think: the part count must be 1 to %d, not %d\r\n", THINK_MAX, parts);
    return 0;
  }
  std::vector<category> cats;  // newest at the back; walked from the back
  for (int gid = 0; gid < g_group_size; gid++) {
    Group *g = group_get(gid);
    if (!g) continue;
    std::string cat = category_of(g->name ? g->name : "", length);
    // Categories differing just in letter case are merged under the spelling met first.
    auto at = std::find_if(cats.begin(), cats.end(),
                           [&](const category &c) { return strcasecmp(c.name.c_str(), cat.c_str()) == 0; });
    if (at == cats.end())
      cats.push_back({cat, g->bytes_in, 0});
    else
      at->total += g->bytes_in;
  }
  std::vector<double> totals((size_t)parts, 0.0);
  tcp_printf(ch, "------------\n");
  // Categories are placed in reverse order of first appearance, not by size, so the parts can come
  // out less even than those of group_volume_sort.
  for (auto c = cats.rbegin(); c != cats.rend(); ++c) {
    int k = smallest(totals);
    c->part = k;
    totals[(size_t)k] += c->total;
  }
  tcp_printf(ch, "------------\r\n");
  for (int k = 0; k < parts; k++) {
    std::string list;
    for (auto c = cats.rbegin(); c != cats.rend(); ++c) {
      if (c->part != k) continue;
      std::string piece = ",*" + c->name + "*";
      // Stops at the first category that would take the list past CATEGORY_TEXT; the printed total
      // still includes those left out.
      if (list.size() + piece.size() > CATEGORY_TEXT) break;
      list += piece;
    }
    tcp_printf(ch, "[%d] %g %s\r\n", k, totals[(size_t)k], list.c_str());
  }
  return 1;
}

// Marks the n most read groups and clears the flag on the others. Returns how many were marked:
// fewer than n when there are fewer groups, and 0 for n of 0 or less, which clears them all.
int group_mark_popular(int n) {
  dmsg("group_mark_popular %d\n", n);
  // Marked by its own order: another sort may have replaced the shared one since.
  volume_list v = read_sort("mark_popular");
  mutex_guard lock(MUTEX_GROUP);
  int marked = 0;
  // The walk goes on after n groups are marked, since groups marked by an earlier call must lose
  // the flag.
  for (size_t p = 0; p < v.order.size(); p++) {
    int gid = v.order[p];
    Group *g = group_get(gid);
    if (!g) continue;
    g->popular = 0;
    // Gids without a record stand first in the order; n counts groups.
    if (marked < n) {
      g->popular = 1;
      marked++;
      dmsg("group: Set popular %d %d (%s)\n", (int)p, gid, g->name ? g->name : "");
    }
  }
  return marked;
}

int group_show_use(tcp_channel *ch, const char *pattern) {
  for (int gid = 0; gid < g_group_size; gid++) {
    char line[GROUP_TEXT_SIZE + 100];
    {
      // The line is formatted under the lock and sent after the block ends, so a slow channel does
      // not hold up threads waiting for the group table.
      mutex_guard lock(MUTEX_GROUP);
      Group *g = group_get(gid);
      // Unlike in listed, an empty pattern is handed to lib_list_match as it is, and nameless
      // groups are skipped.
      if (!g || !g->name || !*g->name || !lib_list_match(pattern ? pattern : "", g->name)) continue;
      lib_snprintf(line, (int)sizeof line, "%s in=%d items=%d %.0fk\n", g->name, g->items_added, g->count,
                   g->bytes_in / 1024);
    }
    tcp_printf(ch, "%s", line);
  }
  return 1;
}

// Covers just the matching groups that group_recently_read accepts, with one upto value for each
// of the UPSTREAM_SLOTS slots.
int group_show_upto(tcp_channel *ch, const char *pattern) {
  for (int gid = 0; gid < g_group_size; gid++) {
    Group *g = group_get(gid);
    if (!g || !g->name || !*g->name || !lib_list_match(pattern ? pattern : "", g->name)) continue;
    if (!group_recently_read(gid)) continue;
    std::string upto;
    // The hook may be unset; the positions then print as 0.
    int (*upto_get)(int, int) = news_hooks_get()->pull_upto_get;
    for (int s = 0; s < UPSTREAM_SLOTS; s++) upto += "upto=" + std::to_string(upto_get ? upto_get(s, gid) : 0) + " ";
    tcp_printf(ch, "%s %s\n", g->name, upto.c_str());
  }
  return 1;
}

long long group_items_matching(const char *pattern) {
  // 64 bits wide, since the 32-bit counts of many groups can add up past what an int holds.
  long long total = 0;
  for (int gid = 0; gid < g_group_size; gid++) {
    Group *g = group_get(gid);
    if (g && g->name && lib_list_match(pattern ? pattern : "", g->name)) total += g->count;
  }
  return total;
}

// buf must have room for GROUP_TEXT_SIZE bytes; it is also the return value, so the call can stand
// as an argument.
char *group_stats_text(char *buf) {
  int highest = 0, read = 0;
  long long items = 0;
  for (int gid = 0; gid < g_group_size; gid++) {
    Group *g = group_get(gid);
    if (!g) continue;
    // The walk ascends, so this ends as the highest gid with a record: groups at 1, 2 and 7 give
    // 7.
    highest = gid;
    if (group_recently_read(gid)) read++;
    items += g->count;
  }
  // The last figure is whole millions, rounded down: 2500000 items print as 2M.
  lib_snprintf(buf, GROUP_TEXT_SIZE, "Total groups %d, Read groups %d, Total items %lld %lldM", highest, read, items,
               items / 1000000);
  return buf;
}

// No allocation counters are kept, so there is nothing to print.
int group_show_alloc(void) { return 1; }
