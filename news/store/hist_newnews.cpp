// Reading the history log hist.dat: NEWNEWS, the search for the first line after a moment, and
// the rebuild of the memory index from the log.
//
// The log is a ring of text lines in arrival order. After a wrap it holds the newer lines from 0
// to the write position, then a partly overwritten line, then the older lines up to its end, so
// a reader looks in the older region first and goes on from 0 up to the write position. The
// times only nearly rise: links flush their windows in any order, so a line may be a few
// seconds older than the one before it, and no step back in time marks the seam.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "news/store/group.h"
#include "news/store/hist.h"
#include "runtime/dfopen.h"
#include "runtime/emsg.h"
#include "runtime/lib_match.h"

namespace {

enum { READ_CHUNK = 65536, NARROW_TO = 1000, REBUILD_EVERY = 5000, SELF_TEST_TIME = 26108 };
// How much older than the line before it a line may be: a window's lines take their times when
// its articles are staged and reach the log when it is flushed, after other links' windows.
enum { OUT_OF_ORDER = 120 };

// Lines of hist.dat read forward from an offset through one buffer; a line is cut after 999
// characters and its rest comes as the next line, as a fixed line buffer would read it.
struct dat_reader {
  int fd;
  long long pos;  // file offset of buf[at]
  std::vector<char> buf = std::vector<char>(READ_CHUNK);
  int at = 0, len = 0;

  dat_reader(int f, long long from) : fd(f), pos(from) {}

  void seek(long long to) {
    pos = to;
    at = len = 0;
  }

  // The next line into out (HIST_TEXT_SIZE bytes, its end of line kept); its offset in *where.
  // 0 at the end of the file.
  int next(char *out, long long *where) {
    if (where) *where = pos;
    int n = 0;
    while (n < HIST_TEXT_SIZE - 1) {
      if (at == len) {
        ssize_t got = pread(fd, buf.data(), buf.size(), pos);
        if (got <= 0) break;
        at = 0;
        len = (int)got;
      }
      const char *from = buf.data() + at;
      int room = std::min(len - at, HIST_TEXT_SIZE - 1 - n);
      const char *nl = (const char *)memchr(from, '\n', (size_t)room);
      int take = nl ? (int)(nl - from) + 1 : room;
      memcpy(out + n, from, (size_t)take);
      n += take;
      at += take;
      pos += take;
      if (nl) break;
    }
    out[n] = 0;
    return n > 0;
  }
};

// The number after the first TAB; 0 (never later than a moment) when there is no TAB.
int line_time(const char *line, int *t) {
  const char *tab = strchr(line, '\t');
  if (!tab) return 0;
  *t = atoi(tab + 1);
  return 1;
}

// One bit per gid of the group table, set for the groups whose lower-cased name matches.
struct group_mask {
  bool all = false;
  std::vector<unsigned char> bits;

  explicit group_mask(const char *pattern) {
    if (!pattern || !*pattern || strcmp(pattern, "*") == 0) {
      all = true;
      return;
    }
    int max = group_max_gid();
    bits.assign((size_t)(max > 0 ? max : 0) / 8 + 1, 0);
    char name[GROUP_TEXT_SIZE];
    for (int gid = 0; gid < max; gid++) {
      if (!group_exists(gid)) continue;
      int at = 0;
      if (lib_list_match_at(pattern, group_name_lower(gid, name), &at)) bits[(size_t)gid / 8] |= (unsigned char)(1u << (gid % 8));
    }
  }

  bool has(int gid) const {
    if (gid < 0 || (size_t)gid / 8 >= bits.size()) return false;
    return bits[(size_t)gid / 8] & (1u << (gid % 8));
  }

  bool matches(const group_list &list) const {
    for (int i = 0; i < list.count; i++)
      if (all || has(list.gid[i])) return true;
    return false;
  }
};

bool numbered(const group_list &list) {
  for (int i = 0; i < list.count; i++)
    if (list.number[i] > 0) return true;
  return false;
}

// Scans the lines that begin before end, from the reader's place, reporting those later than
// time. 0 when the callback asked to stop.
int scan_lines(dat_reader &r, long long end, int time, const group_mask &mask, hist_newnews_cb cb, void *context) {
  char line[HIST_TEXT_SIZE];
  char id[HIST_TEXT_SIZE];
  group_list list;
  long long where = 0;
  while (r.next(line, &where) && where < end) {
    int t;
    if (line[0] != '<' || !hist_parse_line(line, id, &t, &list) || t <= time) continue;
    // The duplicate check logs an id before the article has its numbers; only the line of the
    // stored article, which carries them, names an article a reader can fetch.
    if (numbered(list) && mask.matches(list) && !cb(context, id)) return 0;
  }
  return 1;
}

int print_found(void *, const char *message_id) {
  printf("Found %s\n", message_id);
  return 1;
}

}  // namespace

int hist_find_time(int fd, long long start, long long end, int time, long long *pos) {
  imsg("Find attempt start %lld end %lld  dtime %d\n", start, end, time);
  const long long region_end = end;
  long long scan_start = 0;
  bool narrowed = false;
  dat_reader r(fd, 0);
  char line[HIST_TEXT_SIZE];
  while (start < end - NARROW_TO) {
    long long mid = start + (end - start) / 2 + 1;
    r.seek(mid);
    r.next(line, nullptr);  // the rest of the line the probe fell into
    int t = 0;
    if (!r.next(line, nullptr)) line[0] = 0;
    // The first later line may lie anywhere after start, so the scan begins there; a probe
    // with no time in reach is taken as not later.
    if (line_time(line, &t) && t > time) end = mid;
    else start = mid;
    narrowed = true;
  }
  if (narrowed) scan_start = start;
  r.seek(scan_start);
  long long where = scan_start;
  int found = 0;
  while (r.next(line, &where)) {
    if (where >= region_end) break;
    int t;
    if (line[0] == '<' && line_time(line, &t) && t > time) {
      found = 1;
      break;
    }
  }
  imsg("Found returned best %lld %lld and %s\n", where, end, found ? "TRUE" : "FALSE");
  if (found) *pos = where;
  return found;
}

int hist_newnews(int time, hist_newnews_cb cb, void *context, const char *pattern) {
  char path[HIST_TEXT_SIZE];
  hist_path("hist.dat", path);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    emsg("Unable to open hist.dat %s\n", strerror(errno));
    return 0;
  }
  dfopen_raw(fd, DFOPEN_RAW_OPEN, __FILE__, __LINE__);
  // Lines leave for the file before an add returns: the position and size taken together
  // under the log's lock describe whole lines.
  long long size = 0;
  long long write_pos = hist_dat_bounds(fd, &size);
  // The position comes from hist.at: one past the file's end is no place to search from.
  if (write_pos < 0) write_pos = 0;
  if (write_pos > size) write_pos = size;
  group_mask mask(pattern);
  // The search starts early enough that a line a little older than one after it is not passed;
  // the scan reports only the lines later than time.
  int from = time > INT_MIN + OUT_OF_ORDER ? time - OUT_OF_ORDER : INT_MIN;
  long long start = -1;
  if (!hist_find_time(fd, write_pos + NARROW_TO, size, from, &start) &&
      !hist_find_time(fd, 0, write_pos, from, &start))
    start = -1;
  if (start >= 0) {
    // The seam is the write position: lines from start to the end of the older region, then the
    // newer ones from 0 up to it; the lines written since are later than this command.
    dat_reader r(fd, start);
    if (start < write_pos) {
      scan_lines(r, write_pos, time, mask, cb, context);
    } else if (scan_lines(r, size, time, mask, cb, context)) {
      r.seek(0);
      scan_lines(r, write_pos, time, mask, cb, context);
    }
  }
  dfopen_raw(fd, DFOPEN_RAW_CLOSE, __FILE__, __LINE__);
  close(fd);
  return 1;
}

namespace {

// A line of an id with a number above 0, parsed: what the rebuilds add to the history.
bool numbered_line(const char *line, char *id, int *t, group_list *list) {
  // The remains of a line cut by the ring's seam carry no whole message-id.
  return line[0] == '<' && hist_parse_line(line, id, t, list) && numbered(*list);
}

}  // namespace

int hist_dat_each(hist_line_fn cb, void *user) {
  char path[HIST_TEXT_SIZE];
  hist_path("hist.dat", path);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) emsg("hist: cannot read %s, %s\n", path, strerror(errno));
    return -1;
  }
  dfopen_raw(fd, DFOPEN_RAW_OPEN, __FILE__, __LINE__);
  // The older lines behind the write position first, then the newer ones from the start.
  long long size = 0;
  long long seam = std::max(0LL, hist_dat_bounds(fd, &size));
  dat_reader r(fd, seam);
  char line[HIST_TEXT_SIZE], id[HIST_TEXT_SIZE];
  group_list list;
  int count = 0;
  for (int pass = 0; pass < 2; pass++) {
    long long where = 0;
    while (r.next(line, &where) && (pass == 0 || where < seam)) {
      int t;
      // The remains of a line cut by the ring's seam carry no whole message-id.
      if (line[0] != '<' || !hist_parse_line(line, id, &t, &list)) continue;
      cb(user, id, t, &list);
      count++;
    }
    r.seek(0);
  }
  dfopen_raw(fd, DFOPEN_RAW_CLOSE, __FILE__, __LINE__);
  close(fd);
  return count;
}

int hist_readd_from_dat(int most, int (*wanted)(void *user, int time), void *user) {
  struct gather {
    int (*wanted)(void *, int);
    void *user;
    std::vector<std::string> missing;
  } g{wanted, user, {}};
  hist_dat_each(
      [](void *u, const char *id, int t, const group_list *list) {
        gather *g = static_cast<gather *>(u);
        char line[HIST_TEXT_SIZE];
        if (numbered(*list) && (!g->wanted || g->wanted(g->user, t)) && !hist_have(id))
          g->missing.emplace_back(line, (size_t)hist_dat_line(line, id, t, list));
      },
      &g);
  // Only the newest most: more would overwrite the records that survived. An id logged twice
  // goes in once.
  int added = 0;
  char id[HIST_TEXT_SIZE];
  group_list list;
  for (size_t i = g.missing.size() - std::min(g.missing.size(), (size_t)std::max(most, 0)); i < g.missing.size(); i++) {
    int t;
    if (numbered_line(g.missing[i].c_str(), id, &t, &list) && hist_add_new(id, t, &list, 0) == 1) added++;
  }
  return added;
}

namespace {

void note_line(hist_note_fn note, void *context, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void note_line(hist_note_fn note, void *context, const char *fmt, ...) {
  if (!note) return;
  char line[HIST_TEXT_SIZE];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  note(context, line);
}

}  // namespace

int hist_rebuild_from_dat(hist_note_fn note, void *context) {
  hist_reset();
  char path[HIST_TEXT_SIZE];
  hist_path("hist.dat", path);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    note_line(note, context, "Unable to read hist.dat %s\r\n", strerror(errno));
    return 1;
  }
  dfopen_raw(fd, DFOPEN_RAW_OPEN, __FILE__, __LINE__);
  dat_reader r(fd, 0);
  char line[HIST_TEXT_SIZE];
  char id[HIST_TEXT_SIZE];
  group_list list;
  int added = 0;
  while (r.next(line, nullptr)) {
    int t;
    if (!numbered_line(line, id, &t, &list)) continue;
    hist_add(id, t, &list, 0);
    if (++added % REBUILD_EVERY == 0) note_line(note, context, " Rebuild_hist done %d\r\n", added);
  }
  note_line(note, context, " Rebuild_hist finished %d\r\n", added);
  dfopen_raw(fd, DFOPEN_RAW_CLOSE, __FILE__, __LINE__);
  close(fd);
  return 1;
}

// The "-hist newnews" self-test.
int hist_newnews_test(void) {
  printf("Try %d \n", SELF_TEST_TIME);
  hist_newnews(SELF_TEST_TIME, print_found, nullptr, "");
  fflush(stdout);
  return 1;
}

int hist_dat_recent(long long bytes, void (*cb)(void *user, const char *message_id), void *user) {
  char path[HIST_TEXT_SIZE];
  hist_path("hist.dat", path);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  dfopen_raw(fd, DFOPEN_RAW_OPEN, __FILE__, __LINE__);
  long long size = 0;
  long long seam = std::max(0LL, hist_dat_bounds(fd, &size));
  // The newest lines lie just below the write position and, after a wrap, at the file's end; a
  // line cut where reading starts carries no whole id.
  struct span {
    long long from, to;
  } spans[2] = {{std::max(0LL, seam - bytes), seam}, {size, size}};
  if (seam < bytes && size > seam) spans[1] = {std::max(seam, size - (bytes - seam)), size};
  char line[HIST_TEXT_SIZE], id[HIST_TEXT_SIZE];
  group_list list;
  int count = 0;
  for (const span &s : spans) {
    dat_reader r(fd, s.from);
    long long where = 0;
    while (r.next(line, &where) && where < s.to) {
      int t;
      if (!numbered_line(line, id, &t, &list)) continue;
      cb(user, id);
      count++;
    }
  }
  dfopen_raw(fd, DFOPEN_RAW_CLOSE, __FILE__, __LINE__);
  close(fd);
  return count;
}
