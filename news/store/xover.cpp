// Overview lines: building them from stored articles (the intake parses the head), reading them
// with a build on a miss, the write-behind queue of new articles' lines, and the overview expiry.
#include "news/store/xover.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>

#include "news/news.h"
#include "news/news_hooks.h"
#include "news/store/article.h"
#include "news/store/group.h"
#include "news/store/xhash.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/lstat.h"
#include "runtime/mutex.h"

namespace {

constexpr int k_slot_small = 10;     // timing slot: builds for groups that are not served from files
constexpr int k_slot_miss = 55;      // timing slot: builds after a failed file lookup

const char *const k_field_names[XOVER_FIELDS + 1] = {"Subject", "From",  "Date", "Message-ID",
                                                     "References", "Bytes", "Lines", ""};

// Counters, plain counts since start.
std::atomic<int> g_cache, g_index, g_rawdb, g_fixed, g_fail, g_getf;

struct xover_queued_line {
  char *line;
  int length;
  int gid;
  int number;
  xover_queued_line *next;
};

struct queue_list {
  xover_queued_line *head;
  xover_queued_line *tail;
  // The group of the head entry, -1 when empty; read without the lock as a first test.
  std::atomic<int> head_gid{-1};
};

// Under lock 77 (XADD).
queue_list g_lists[XOVER_LISTS];
std::atomic<int> g_queued{0};
int g_flush_position;

// ---- Building ----

// A built line holds one LF, its last byte.
int line_sound(const char *line, int len) {
  const char *lf = (const char *)memchr(line, '\n', (size_t)len);
  return lf && lf == line + len - 1;
}

// ---- The queue (lock 77 held) ----

void flush_list(int k) {
  queue_list &l = g_lists[k];
  xover_queued_line *e = l.head;
  l.head = l.tail = nullptr;
  l.head_gid.store(-1, std::memory_order_relaxed);
  while (e) {
    xover_queued_line *next = e->next;
    g_queued.fetch_sub(1, std::memory_order_relaxed);
    xover_add(e->gid, e->number, e->line, e->length);
    DFREE(e);
    e = next;
  }
}

}  // namespace

std::string xover_field_text(const char *value) {
  std::string out;
  if (!value) return out;
  if (!value[strcspn(value, "\t\r\n\x1a")]) return value;
  for (const char *p = value; *p; p++) {
    // The line break of a fold goes, the blank after it stays: as a reader unfolds the header.
    if (p[0] == '\r' && p[1] == '\n' && (p[2] == ' ' || p[2] == '\t')) {
      p++;
      continue;
    }
    if (p[0] == '\n' && (p[1] == ' ' || p[1] == '\t')) continue;
    out += (*p == '\t' || *p == '\r' || *p == '\n' || *p == 0x1a) ? ' ' : *p;
  }
  return out;
}

int xover_init(const char *root) { return xhash_init(root); }

int xover_make(int gid, int number, char *buf, int size, int *len) {
  *len = 0;
  int head_length = 0, total = 0;
  char err[XOVER_TEXT_SIZE] = "";
  char *head = article_head(gid, number, &head_length, &total, err);
  if (!head) {
    g_getf++;
    imsg("xover_make failed %s:%d %s\n", lib_nonnull(group_name_ptr(gid)), number, err);
    return 0;
  }
  const news_hooks *hk = news_hooks_get();
  int result = hk->item_xover_head ? hk->item_xover_head(head, head_length, number, buf, size, len, total) : 0;
  article_free_text(head);
  return result;
}

int xover_add(int gid, int number, const char *line, int length) {
  char err[XHASH_TEXT_SIZE];
  int ok = xhash_add(gid, number, line, length, err);
  if (!ok) emsg("xover: xhash add failed:  %s\n", err);
  return ok;
}

int xover_get(int gid, int number, char *buf, int size, int *len) {
  *len = 0;
  if (size > 0) buf[0] = 0;
  if (gid < 0 || number < 0 || size <= 0) return 0;
  // A group that passes the test is marked already; the mark takes the group lock.
  int served = group_overview_flag(gid);
  if (!served) {
    group_set_overview(gid);
    served = group_overview_flag(gid);
  }
  lstat_mark mark;
  if (!served) {
    g_rawdb++;
    lstat_start(&mark, k_slot_small);
    int built = xover_make(gid, number, buf, size, len);
    lstat_stop(&mark, k_slot_small);
    if (!built) {
      *len = 0;
      return 0;
    }
    if (!line_sound(buf, *len)) {
      emsg("DEBUG ABORT2 Corrupt line out (%s)\n", buf);
      MY_ABORT();
    }
    // Small groups are always built afresh; the files keep one line per number all the same.
    if (!xhash_has(gid, number)) xover_add(gid, number, buf, *len);
    return 1;
  }
  int low = 0, high = 0, count = 0;
  group_range(gid, &low, &high, &count);
  if (number > high - XOVER_NEAR_TOP) xover_flush_group(gid);
  g_index++;
  char err[XHASH_TEXT_SIZE];
  if (xhash_get(gid, number, buf, size, len, err)) {
    if (*len >= 4 && strlen(buf) >= 3) return 1;
    imsg("xover_get returned empty output with no error,rlen=%d\n", *len);
  } else if (err[0]) {
    imsg("xhash_get: %s\n", err);
  }
  g_rawdb++;
  lstat_start(&mark, k_slot_miss);
  int built = xover_make(gid, number, buf, size, len);
  lstat_stop(&mark, k_slot_miss);
  if (!built) {
    g_fail++;
    imsg("xover_make failed for %s:%d\n", lib_nonnull(group_name_ptr(gid)), number);
    *len = 0;
    return 0;
  }
  if (!line_sound(buf, *len)) {
    emsg("DEBUG ABORT0 Corrupt line out len=%d, s-out=%d, %p s=%p outsz=%d (%s)\n", *len, (int)strlen(buf),
         (void *)buf, (void *)buf, size, buf);
    MY_ABORT();
  }
  xover_add(gid, number, buf, *len);
  g_fixed++;
  if (*len < 3) imsg("xover: Created xover header is less than 3 bytes %d\n", *len);
  return 1;
}

int xover_queue_add(int gid, int number, const char *line, int length) {
  if (gid < 0 || length <= 0) return 0;
  if (!MUTEX_GET_WAIT(MUTEX_XADD, XOVER_QUEUE_WAIT)) return 0;
  int k = gid % XOVER_LISTS;
  queue_list &l = g_lists[k];
  if (l.head && l.head->gid != gid) flush_list(k);
  // One block: the entry and its copy of the line.
  xover_queued_line *e = (xover_queued_line *)DMALLOC(sizeof(xover_queued_line) + (size_t)length + 1);
  e->line = (char *)(e + 1);
  memcpy(e->line, line, (size_t)length);
  e->line[length] = 0;
  e->length = length;
  e->gid = gid;
  e->number = number;
  e->next = nullptr;
  if (l.tail) {
    l.tail->next = e;
  } else {
    l.head = e;
    l.head_gid.store(gid, std::memory_order_relaxed);
  }
  l.tail = e;
  if (g_queued.fetch_add(1, std::memory_order_relaxed) + 1 > XOVER_QUEUE_LIMIT) {
    flush_list(g_flush_position);
    g_flush_position = (g_flush_position + 1) % XOVER_LISTS;
  }
  MUTEX_FREE(MUTEX_XADD);
  return 1;
}

int xover_flush_group(int gid) {
  if (gid < 0) return 0;
  int k = gid % XOVER_LISTS;
  if (g_lists[k].head_gid.load(std::memory_order_relaxed) != gid) return 1;
  mutex_guard lock(MUTEX_XADD);
  if (g_lists[k].head && g_lists[k].head->gid == gid) flush_list(k);
  return 1;
}

int new_flush(void) {
  imsg("xover: new_flush started\n");
  time_t start = time(nullptr);
  for (int k = 0; k < XOVER_LISTS; k++) {
    mutex_guard lock(MUTEX_XADD);
    flush_list(k);
  }
  imsg("xover: new_flush finished, %d seconds\n", (int)(time(nullptr) - start));
  return 1;
}

int xover_queued(void) { return g_queued.load(std::memory_order_relaxed); }

int xover_close(void) {
  xhash_close_all();
  new_flush();
  xhash_close_all();
  return 1;
}

int xover_expire_group(int gid, int first, int last, int all) { return xhash_expire(gid, first, last, all); }

int xover_expire_all(int force) {
  time_t now = time(nullptr);
  struct tm tm_now;
  localtime_r(&now, &tm_now);
  int size = group_max_gid();
  for (int gid = 0; gid < size && !news_exiting(); gid++) {
    bool all = force || gid % 30 == tm_now.tm_mday;
    // A group left with few articles fails the overview test but keeps the files of the many it
    // had: they go by the range too, on the days its whole overview does not.
    if (group_overview_flag(gid) || (!all && group_has_overview(gid))) {
      char status[XOVER_TEXT_SIZE];
      lib_snprintf(status, XOVER_TEXT_SIZE, "Xover %d/%d (%s)", gid, size, lib_nonnull(group_name_ptr(gid)));
      news_expire_status(status);
      int low = 0, high = 0, count = 0;
      group_range(gid, &low, &high, &count);
      xover_expire_group(gid, low, high, 0);
    } else if (all) {
      xover_expire_group(gid, 0, 0, 1);
    }
  }
  return 1;
}

int xover_field_index(char *name) {
  if (char *colon = strchr(name, ':')) *colon = 0;
  for (int i = 0; i < XOVER_FIELDS; i++)
    if (strcasecmp(name, k_field_names[i]) == 0) return i;
  return -1;
}

const char *xover_field_name(int field) {
  if (field < 0 || field >= XOVER_FIELDS) return nullptr;
  return k_field_names[field];
}

char *xover_stats(char *text) {
  char pool[XHASH_TEXT_SIZE];
  lib_snprintf(text, XOVER_TEXT_SIZE, "Xover cache=%d index=%d, rawdb=%d fixed=%d fail=%d getf=%d\r\n%s", g_cache.load(),
               g_index.load(), g_rawdb.load(), g_fixed.load(), g_fail.load(), g_getf.load(), xhash_stats(pool));
  return text;
}
