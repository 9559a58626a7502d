// The history log hist.dat: one line per added message-id with its time and groups, written as
// a ring of bounded size, and hist.at, where the write position survives a restart.
// Lines go out with pwrite before the add returns, so a killed process loses none of them.
//
// The handle, the write position and the line count have their own lock (g_dat_lock), held for
// one line's write: an add takes it after letting the history's lock go, so the two files'
// writes of different threads overlap. Where both are held, the history's lock comes first.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "news/store/hist.h"
#include "runtime/dfopen.h"
#include "runtime/emsg.h"
#include "runtime/lib_file.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"
#include "runtime/thread.h"

namespace {

enum { PARSE_PIECES = 299, RESUME_LINES_MAX = 1000000 };
enum dat_mode { DAT_CLOSED = 0, DAT_WRITE = 1, DAT_READ = 2 };

int g_dat_fd = -1;
int g_dat_mode = DAT_CLOSED;
long long g_dat_at = -1;  // unknown until hist.at is loaded
long long g_at_idx_end = -1;  // the hist.idx end hist.at held
long long g_dat_limit = 50000000;
int g_dat_lines;
int g_at_fd = -1;
bool g_at_lost;  // hist.at was missing or held no position

std::recursive_mutex g_dat_lock;

// Held for a single write: a short spin mostly gets it without a sleep and a wake-up.
struct dat_guard {
  dat_guard() { th_lock_spinning(g_dat_lock, 100, 1); }
  ~dat_guard() { g_dat_lock.unlock(); }
  dat_guard(const dat_guard &) = delete;
  dat_guard &operator=(const dat_guard &) = delete;
};

int dat_open(int write) {
  int want = write ? DAT_WRITE : DAT_READ;
  if (g_dat_fd >= 0 && g_dat_mode == want) return 1;
  hist_dat_close();
  char path[HIST_TEXT_SIZE];
  hist_path("hist.dat", path);
  int fd = open(path, write ? O_RDWR | O_CLOEXEC : O_RDONLY | O_CLOEXEC);
  if (fd < 0 && write) {
    fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      lib_mkdir_parents(path, 0700);
      fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
  }
  if (fd < 0) {
    emsg("History open failed (%s) %s\n", path, strerror(errno));
    return 0;
  }
  dfopen_raw(fd, DFOPEN_RAW_OPEN, __FILE__, __LINE__);
  imsg("Opened history file (%s) %d\n", path, fd);
  g_dat_fd = fd;
  g_dat_mode = want;
  return 1;
}

}  // namespace

void hist_dat_forget(void) {
  dat_guard lock;
  hist_dat_close();
  g_dat_at = -1;
}

void hist_dat_set_limit(long long limit) {
  dat_guard lock;
  g_dat_limit = limit > 0 ? limit : 50000000;
}

long long hist_dat_position(void) {
  dat_guard lock;
  return g_dat_at;
}

long long hist_dat_bounds(int fd, long long *size) {
  dat_guard lock;
  struct stat st;
  *size = fstat(fd, &st) == 0 ? (long long)st.st_size : 0;
  return g_dat_at;
}

void hist_dat_close(void) {
  dat_guard lock;
  if (g_dat_fd >= 0) {
    dfopen_raw(g_dat_fd, DFOPEN_RAW_CLOSE, __FILE__, __LINE__);
    close(g_dat_fd);
  }
  g_dat_fd = -1;
  g_dat_mode = DAT_CLOSED;
  if (g_at_fd >= 0) {
    dfopen_raw(g_at_fd, DFOPEN_RAW_CLOSE, __FILE__, __LINE__);
    close(g_at_fd);
    g_at_fd = -1;
  }
}

char *hist_list_text(const group_list *list, char *buf) {
  buf[0] = 0;
  int len = 0;
  for (int i = 0; list && i < list->count && i < GROUP_LIST_MAX; i++) {
    if (list->gid[i] < 0) continue;
    len += snprintf(buf + len, (size_t)(HIST_TEXT_SIZE - len), "%d:%d,", list->gid[i], list->number[i]);
    if (len > HIST_LIST_TEXT_MAX) break;
  }
  return buf;
}

int hist_dat_line(char *buf, const char *message_id, int time, const group_list *list) {
  char groups[HIST_TEXT_SIZE];
  hist_list_text(list, groups);
  int n = snprintf(buf, HIST_TEXT_SIZE, "%s\t%d\t%s\n", message_id, time, groups);
  if (n >= HIST_TEXT_SIZE) {
    // Cut, but still one whole line.
    n = HIST_TEXT_SIZE - 1;
    buf[n - 1] = '\n';
  }
  return n;
}

int hist_parse_list(const char *text, group_list *list) {
  list->count = 0;
  char copy[HIST_TEXT_SIZE];
  lib_ncpy(copy, text ? text : "", HIST_TEXT_SIZE - 1);
  char *pieces[PARSE_PIECES];
  int n = 0;
  char *save = nullptr;
  for (char *p = strtok_r(copy, ":,", &save); p && n < PARSE_PIECES; p = strtok_r(nullptr, ":,", &save))
    pieces[n++] = p;
  for (int i = 0; i + 1 < n && list->count < GROUP_LIST_MAX; i += 2) {
    list->gid[list->count] = atoi(pieces[i]);
    list->number[list->count] = atoi(pieces[i + 1]);
    list->count++;
  }
  return list->count;
}

int hist_parse_line(const char *line, char *message_id, int *time, group_list *list) {
  const char *tab1 = strchr(line, '\t');
  if (!tab1) return 0;
  const char *tab2 = strchr(tab1 + 1, '\t');
  if (!tab2) return 0;
  int idlen = (int)(tab1 - line);
  if (idlen > HIST_TEXT_SIZE - 1) idlen = HIST_TEXT_SIZE - 1;
  memcpy(message_id, line, (size_t)idlen);
  message_id[idlen] = 0;
  *time = atoi(tab1 + 1);
  char rest[HIST_TEXT_SIZE];
  lib_ncpy(rest, tab2 + 1, HIST_TEXT_SIZE - 1);
  rest[strcspn(rest, "\r\n")] = 0;
  hist_parse_list(rest, list);
  return 1;
}

int hist_dat_write(const char *line, int len) { return hist_dat_write_lines(line, len, 1); }

int hist_dat_write_lines(const char *line, int len, int lines) {
  dat_guard lock;
  if (!dat_open(1)) return 0;
  if (g_dat_at < 0) g_dat_at = 0;
  ssize_t n = pwrite(g_dat_fd, line, (size_t)len, g_dat_at);
  if (n != len) {
    // Not written is not recorded: the caller then leaves the id out of the history. The part
    // a full disk let through at the file's end goes again, or a start would read whole lines
    // in it of ids that are not kept.
    const char *why = n < 0 ? strerror(errno) : "short write";
    struct stat st;
    if (n > 0 && fstat(g_dat_fd, &st) == 0 && st.st_size == g_dat_at + n && ftruncate(g_dat_fd, g_dat_at) != 0)
      emsg("History write failed, its part stays (%s)\n", strerror(errno));
    emsg("History write failed (%s)\n", why);
    return 0;
  }
  g_dat_at += len;
  if (g_dat_at > g_dat_limit) {
    imsg("Resetting fdat_at to beginning of hist.dat\n");
    g_dat_at = 0;
  }
  g_dat_lines += lines;
  if (g_dat_lines > HIST_AT_EVERY) {
    hist_at_save();
    g_dat_lines = 0;
  }
  return 1;
}

int hist_dat_add(const char *message_id, int time, const group_list *list) {
  char line[HIST_TEXT_SIZE];
  int len = hist_dat_line(line, message_id, time, list);
  if (!hist_dat_write(line, len)) {
    emsg("hist: add failed %s\n", strerror(errno));
    return 0;
  }
  return 1;
}

// Written in place: the reader takes the first line only, so a shorter number needs no
// truncation to be read right, and one small write cannot be torn by a killed process.
int hist_at_save(void) {
  dat_guard lock;
  if (g_dat_at < 0) return 0;
  char path[HIST_TEXT_SIZE];
  hist_path("hist.at", path);
  if (g_at_fd < 0) {
    g_at_fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (g_at_fd < 0) {
      emsg("Unable to write (%s) %s\n", path, strerror(errno));
      return 0;
    }
    dfopen_raw(g_at_fd, DFOPEN_RAW_OPEN, __FILE__, __LINE__);
  }
  char text[60];
  // The reader of the first number alone still finds its position.
  int n = snprintf(text, sizeof text, "%lld %lld\n", g_dat_at, hist_idx_end());
  if (pwrite(g_at_fd, text, (size_t)n, 0) != n || ftruncate(g_at_fd, n) != 0) {
    emsg("Unable to write (%s) %s\n", path, strerror(errno));
    return 0;
  }
  return 1;
}

long long hist_at_idx_end(void) {
  dat_guard lock;
  return g_at_idx_end;
}

int hist_at_load(void) {
  dat_guard lock;
  g_dat_at = 0;
  g_at_idx_end = -1;
  g_dat_lines = 0;
  g_at_lost = true;
  char path[HIST_TEXT_SIZE];
  FILE *f = DFOPEN(hist_path("hist.at", path), "r");
  if (!f) return 1;
  char line[100] = "";
  if (!fgets(line, sizeof line, f)) {
    printf("read failed %s\n", strerror(errno));
    line[0] = 0;
  }
  dfclose(f, __FILE__, __LINE__);
  line[strcspn(line, "\r\n")] = 0;
  g_at_lost = !(line[0] >= '0' && line[0] <= '9');
  g_dat_at = atoll(line);
  const char *blank = strchr(line, ' ');
  g_at_idx_end = blank ? atoll(blank + 1) : -1;
  if (g_dat_at < 0) g_dat_at = 0;
  imsg("Restarting at %lld in hist.dat (%s)\n", g_dat_at, line);
  return 1;
}

namespace {

// The start after a damage: a hist.dat cut below its saved write position goes on at its end;
// bytes that are no whole line where the next line goes (garbage, or a line torn in the
// middle) are said and written over. A ring that has wrapped holds the rest of older lines
// there, so only a file that never reached its limit is judged. The position to write at.
long long dat_check_damage(long long at, long long saved) {
  struct stat st;
  if (fstat(g_dat_fd, &st) != 0) return at;
  long long size = (long long)st.st_size;
  char buf[HIST_TEXT_SIZE + 1];
  bool said = saved > size;
  if (saved > size) {
    emsg("hist: hist.dat is %lld bytes, shorter than its write position %lld: it was cut; the ids of its lost "
         "lines stay known by hist.idx, NEWNEWS does not list them, new lines go on at its end\n",
         size, saved);
    at = size;
  } else if (at < size && size <= g_dat_limit) {
    ssize_t n = pread(g_dat_fd, buf, HIST_TEXT_SIZE, at);
    buf[n > 0 ? n : 0] = 0;
    char *nl = n > 0 ? (char *)memchr(buf, '\n', (size_t)n) : nullptr;
    char id[HIST_TEXT_SIZE];
    int time;
    group_list list;
    if (nl) *nl = 0;
    if (n > 0 && (!nl || buf[0] != '<' || !hist_parse_line(buf, id, &time, &list))) {
      said = true;
      emsg("hist: hist.dat is damaged at %lld (%lld bytes there are no whole history line): they are written over; "
           "the ids of lines lost with them stay known by hist.idx, NEWNEWS does not list them\n",
           at, size - at);
    }
  }
  if (at <= 0) return at;
  // The line that ends at the write position is whole, or damage reached the newest lines.
  long long from = std::max(0LL, at - HIST_TEXT_SIZE);
  ssize_t n = pread(g_dat_fd, buf, (size_t)(at - from), from);
  bool whole = false, ends_line = n > 0 && buf[n - 1] == '\n';
  if (n == at - from && ends_line) {
    buf[n - 1] = 0;
    const char *nl = (const char *)memrchr(buf, '\n', (size_t)n - 1);
    const char *line = nl ? nl + 1 : from == 0 ? buf : nullptr;
    // A line cut to its 999 characters may have lost its fields, not its id and first TAB.
    whole = line && line[0] == '<' && strlen(line) == (size_t)(buf + n - 1 - line) && strchr(line, '\t');
  }
  if (!whole && !said)
    emsg("hist: hist.dat is damaged before %lld (no whole history line ends there): the ids of its damaged lines "
         "stay known by hist.idx, NEWNEWS does not list them\n",
         at);
  // A line begins after a line end, or the first new line would be read as part of a torn one.
  if (n > 0 && !ends_line) {
    if (pwrite(g_dat_fd, "\n", 1, at) == 1) at++;
  }
  return at;
}

// hist.at lost while hist.dat holds lines: writing from 0 would go over the oldest of them, or
// (after a wrap) over the newest. The position is after the last line of the newest records of
// hist.idx; without one, after the last whole line of a log that never wrapped.
void dat_find_position(int (*is_recent)(uint32_t w1, uint32_t w2, int time)) {
  struct stat st;
  if (fstat(g_dat_fd, &st) != 0 || st.st_size == 0) return;
  long long newest = -1, whole = 0;
  std::vector<char> buf(1 << 16);
  std::string part;
  for (long long at = 0;;) {
    ssize_t n = pread(g_dat_fd, buf.data(), buf.size(), at);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; i++) {
      if (buf[(size_t)i] != '\n') {
        if (part.size() < HIST_TEXT_SIZE) part += buf[(size_t)i];
        continue;
      }
      long long end = at + i + 1;
      whole = end;
      char id[HIST_TEXT_SIZE];
      int time;
      group_list list;
      uint32_t w1, w2;
      if (part[0] == '<' && hist_parse_line(part.c_str(), id, &time, &list)) {
        hist_hash(id, &w1, &w2);
        if (is_recent(w1, w2, time)) newest = end;
      }
      part.clear();
    }
    at += n;
  }
  long long pos = newest >= 0 ? newest : st.st_size <= g_dat_limit ? whole : 0;
  emsg("hist: hist.at is lost or damaged: hist.dat goes on at %lld, %s\n", pos,
       newest >= 0 ? "after the line of the newest records of hist.idx" : "after its last whole line");
  g_dat_at = pos > g_dat_limit ? 0 : pos;
  g_at_lost = false;
}

}  // namespace

void hist_dat_resume(int (*is_recent)(uint32_t w1, uint32_t w2, int time)) {
  dat_guard lock;
  if (g_dat_at < 0 || !dat_open(1)) return;
  if (g_at_lost) dat_find_position(is_recent);
  long long at = g_dat_at;
  int lines = 0;
  char buf[HIST_TEXT_SIZE + 1];
  while (lines < RESUME_LINES_MAX) {
    ssize_t n = pread(g_dat_fd, buf, HIST_TEXT_SIZE, at);
    if (n <= 0) break;
    buf[n] = 0;
    char *nl = (char *)memchr(buf, '\n', (size_t)n);
    if (!nl || buf[0] != '<') break;
    *nl = 0;
    char id[HIST_TEXT_SIZE];
    int time;
    group_list list;
    if (!hist_parse_line(buf, id, &time, &list)) break;
    uint32_t w1, w2;
    hist_hash(id, &w1, &w2);
    if (!is_recent(w1, w2, time)) break;
    at += nl - buf + 1;
    if (at > g_dat_limit) at = 0;
    lines++;
  }
  long long checked = dat_check_damage(at, g_dat_at);
  if (checked != at) {
    at = checked;
    g_dat_at = at;
    hist_at_save();
    g_dat_lines = 0;
  }
  if (lines) {
    emsg("hist: %d lines written after hist.at was saved, resuming hist.dat at %lld\n", lines, at);
    g_dat_at = at;
    // Saved now: otherwise the unsaved lines pile up over runs killed early, past the newest
    // records the next start can tell them by, and that start writes over them.
    hist_at_save();
    g_dat_lines = 0;
  }
}
