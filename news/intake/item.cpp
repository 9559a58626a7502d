// The intake pipeline: the item record's life, the header line splitter, the one writer of
// article text with its taps, the refusal path with rej.log, and the crash dump of the article
// being replayed.
#include "news/intake/item.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "news/intake/item_int.h"
#include "news/intake/part.h"
#include "news/intake/post_policy.h"
#include "news/news.h"
#include "news/link/mlink.h"
#include "news/settings/nini.h"
#include "news/shutdown.h"
#include "runtime/dmem.h"
#include "runtime/emsg.h"
#include "runtime/emsg_channel.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_cut.h"
#include "runtime/lib_text.h"
#include "runtime/lstat.h"
#include "runtime/mutex.h"

namespace {

constexpr int k_stat_finish = 4;                 // timing slot of item_finish
constexpr long k_rej_log_limit = 1000000;         // rej.log is dropped past this size
constexpr int k_post_add_line = 990;
constexpr char k_shutdown_error[] = "shutdown2";  // an item refused for the critical exit

// The article being replayed, for the crash dump (the last one set by any thread).
std::atomic<dmem *> g_in_progress{nullptr};

FILE *g_rej_file;  // under lock kind 89 (ITEM)

// The steps' texts, written out: formatting one cost a printf several times an article.
constexpr const char *k_finish_steps[] = {"Finish0", "Finish1", "Finish2",  "Finish3",  "Finish4",  "Finish5", "Finish6",
                                          "Finish7", "Finish8", "Finish9", "Finish10", "Finish11", "Finish12"};

void status(item *it, int step) {
  if (!it->conn) return;
  if (step >= 0 && step < (int)(sizeof k_finish_steps / sizeof k_finish_steps[0])) {
    mlink_set_status(it->conn, k_finish_steps[step]);
    return;
  }
  char text[20];
  snprintf(text, sizeof text, "Finish%d", step);
  mlink_set_status(it->conn, text);
}

// A copy of a header value for rej.log: control bytes (folds included) shown as '?'.
char *printable(const char *text, char *out, int size) {
  int i = 0;
  for (; text[i] && i < size - 1; i++) {
    unsigned char c = (unsigned char)text[i];
    out[i] = (c < 0x20 || c == 0x7F) ? '?' : (char)c;
  }
  out[i] = 0;
  return out;
}

// The store reads a zero byte in a stored part as damage, so such an article is refused whole.
bool holds_nul(const dmem *body) {
  if (!body) return false;
  for (const dmem_chunk *c = body->first; c; c = c->next)
    if (memchr(c->data, 0, (size_t)c->used)) return true;
  return false;
}

void copy_reason(const item *it, char *reason) {
  if (reason) lib_ncpy(reason, it->error, ITEM_REASON_SIZE - 1);
}

}  // namespace

// ---- The writer ----

int item_write_body(item *it, const char *bytes, int length, const char * /*label*/, int no_taps) {
  if (length <= 0) return 1;
  item_attach_scan(it, bytes, length);
  if (!no_taps) {
    const item_plug *tap = item_plug_get();
    if (tap->feed_add_data) tap->feed_add_data(it->feed_tap, bytes, length);
    if (tap->tomail_write) tap->tomail_write(it->mail_tap, bytes, length);
  }
  if (it->moderated) {
    if (it->mod_file) fwrite(bytes, 1, (size_t)length, it->mod_file);
    return 1;
  }
  if (it->report_ok || item_nostore()) return 1;
  char why[DB_TEXT_SIZE] = "";
  if (!it->write_handle) lib_ncpy(why, "no bucket open", DB_TEXT_SIZE - 1);
  if (!it->write_handle || !db_write_add(it->write_handle, bytes, length, why)) {
    char folder[ARTICLE_TEXT_SIZE] = "";
    int slot = 0, offset = 0, part = 0;
    if (it->write_handle && db_write_where(it->write_handle, &slot, &offset, &part)) article_spool_folder(slot, folder);
    emsg("item_write_body: %s (spool %s)\n", why, folder);
    item_store_failed(it, "Write failure in the spool: %s", why);
    return 0;
  }
  return 1;
}

// ---- End of the header and the body ----

int item_end_of_header(item *it, char *bytes, int length) {
  if (it->failed) it->wasted += length;
  if (it->header_pending) {
    if (it->failed) return 1;
    it->header_pending = 0;
    if (!it->body_only) {
      do {
        if (!item_process_headers(it) || it->failed) break;
        if (!process_newsgroups(it) || it->failed) break;
        process_rules(it);
        item_cancel(it);
        if (it->is_post && (!post_local_headers(it) || it->failed)) break;
        if (!item_check_id_age_filter(it) || it->failed) break;
        if (part_offer(it)) {
          it->report_ok = 1;
          it->part_held = 1;
        }
        if (it->moderated) {
          item_moderator_tmp(it);
        } else {
          item_hash_split(it);
          if (!item_check_duplicate(it) || it->failed) break;
          if (!it->part_held && (!item_number(it) || it->failed)) break;
        }
        // It takes the head's bucket itself, once the head is made.
        item_write_header(it);
        item_close_head(it);
      } while (false);
    }
    if (it->failed) {
      imsg("Not writing headers as ITEM FAILED (%s)\n", it->error);
      return 1;
    }
    if (!it->header_only) {
      if (!it->moderated && (!item_open_bucket(it, DB_PART_BODY) || it->failed)) return 1;
      if (!it->xref_line) {
        emsg("xref must be defined at this point\n");
        MY_ABORT();
      }
      item_write_body(it, it->xref_line, (int)strlen(it->xref_line), "item_add_body0", 1);
      if (it->carry) {
        if (!it->failed) item_write_body(it, it->carry, item_carry_length(it->carry), "item_add_body", 0);
        item_carry_free(it);
      }
    }
    if (it->failed) return 1;
  }
  if (!it->failed && !it->header_only) item_write_body(it, bytes, length, "add_body2", 0);
  return 1;
}

int item_process_chunk(item *it, char *bytes, int length) {
  g_in_progress.store(it->body, std::memory_order_relaxed);
  if (it->body_only) it->header_done = 1;
  if (it->header_done) {
    item_end_of_header(it, bytes, length);
  } else {
    item_header_lines(it, bytes, length);
    if (it->header_done) {
      char none[1] = {0};
      item_end_of_header(it, none, 0);
    }
  }
  g_in_progress.store(nullptr, std::memory_order_relaxed);
  return 1;
}

int item_post_add(item *it) {
  char path[NINI_TEXT_SIZE];
  nini_work_file("post.add", path);
  FILE *f = fopen(path, "r");
  if (!f) return 1;
  char line[k_post_add_line + 3];
  while (fgets(line, k_post_add_line + 1, f)) {
    bool whole = strchr(line, '\n') != nullptr;
    line[strcspn(line, "\r\n")] = 0;
    strcat(line, "\r\n");
    item_process_chunk(it, line, (int)strlen(line));
    // The rest of an over-long line is dropped, as the line is cut.
    if (!whole) {
      int c;
      while ((c = fgetc(f)) != EOF && c != '\n') {
      }
    }
  }
  fclose(f);
  return 1;
}

int item_replay(item *it) {
  if (it->body) {
    // A chunk the head splitter reads is split on a copy, so the received text stays whole for
    // the line count and the checks that walk it. Past the head the bytes are only written out,
    // never changed: they go from the chunk itself.
    // The thread's copy buffer is kept from one article to the next; an article taken while
    // another is replayed on the same thread makes its own.
    thread_local std::vector<char> t_work;
    thread_local bool t_work_busy = false;
    std::vector<char> own;
    std::vector<char> &copy = t_work_busy ? own : t_work;
    bool took = !t_work_busy;
    t_work_busy = true;
    for (dmem_chunk *c = it->body->first; c; c = c->next) {
      char *bytes = c->data;
      if (!it->header_done && !it->body_only) {
        if ((size_t)c->used + 1 > copy.size()) copy.resize((size_t)c->used + 1);
        char *work = copy.data();
        memcpy(work, c->data, (size_t)c->used);
        work[c->used] = 0;
        bytes = work;
      }
      int held = it->part_held;
      item_process_chunk(it, bytes, c->used);
      if (!held && it->part_held) break;
    }
    if (took) {
      t_work_busy = false;
      // A huge head's chunk is not kept for the thread's life.
      if (t_work.size() > 65536) std::vector<char>().swap(t_work);
    }
  }
  if (!it->header_done) {
    char crlf[3] = "\r\n";
    item_process_chunk(it, crlf, 2);
  }
  if (it->add_post_add) item_post_add(it);
  return 1;
}

// ---- Finishing ----

int item_finish(item *it, int failed, char *reason) {
  lstat_mark mark;
  lstat_start(&mark, k_stat_finish);
  status(it, 1);
  int received = it->body ? it->body->total : 0;
  auto done = [&](int rc) {
    lstat_stop(&mark, k_stat_finish);
    return rc;
  };
  if (it->failed) {
    dmem_free(&it->body);
    return done(0);
  }
  if (failed) {
    it->failed = 1;
    lib_ncpy(it->error, reason ? reason : "", ITEM_REASON_SIZE - 1);
    dmem_free(&it->body);
    return done(0);
  }
  if (news_in_critical_exit()) {
    lib_ncpy(it->error, k_shutdown_error, ITEM_TEXT_SIZE - 1);
    it->failed = 1;
    dmem_free(&it->body);
    return done(0);
  }
  if (holds_nul(it->body)) {
    lib_ncpy(it->error, "Article holds a NUL byte", ITEM_TEXT_SIZE - 1);
    it->failed = 1;
  } else {
    status(it, 2);
    item_replay(it);
  }
  status(it, 3);
  // Emptied, not freed: a window's spare record takes its next article in the same buffer.
  dmem_clear(it->body);
  it->body_loc = ItemLoc{};
  if (it->moderated) {
    status(it, 4);
    item_moderated_send(it);
    return done(1);
  }
  status(it, 5);
  if (!it->failed && !item_nostore() && !it->write_handle && !it->header_only) {
    lib_ncpy(it->error, "Item is blank", ITEM_TEXT_SIZE - 1);
    it->failed = 1;
  }
  if (!it->failed && it->report_ok) {
    status(it, 6);
    const item_plug *tap = item_plug_get();
    if (tap->feed_add)
      tap->feed_add(it->feed_tap, item_value(it, HDR_MESSAGE_ID), &it->groups, it->header_only, item_value(it, HDR_PATH));
    it->failed = 1;
  }
  if (it->part_held) it->failed = 1;
  if (it->failed) {
    status(it, 7);
    const char *mid = item_value(it, HDR_MESSAGE_ID);
    const char *groups = item_value(it, HDR_NEWSGROUPS);
    if (strstr(groups, "comp.lang.c")) emsg_kmsg("reject: %s %.90s %s", mid, groups, it->error);
    if (!it->part_held) {
      status(it, 8);
      item_stats_add(it->source, 0, 1, 0, 0, it->wasted);
      char mid_text[ITEM_TEXT_SIZE], groups_text[100];
      rej_log("reject: %s %s %.90s %s\n", it->source, printable(mid, mid_text, (int)sizeof mid_text),
              printable(groups, groups_text, (int)sizeof groups_text), it->error);
    }
    if (it->write_handle) {
      status(it, 9);
      char why[DB_TEXT_SIZE] = "";
      item_handle_done(it, 1, why);
    }
    copy_reason(it, reason);
    if (!it->part_held) return done(1);
  }
  status(it, 10);
  item_accept(it, received);
  status(it, 12);
  return done(1);
}

// ---- Crash dump ----

int item_crash_dump(void) {
  dmem *body = g_in_progress.load(std::memory_order_relaxed);
  if (!body) return 0;
  char path[NINI_TEXT_SIZE];
  nini_work_file("crash.msg", path);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 0;
  for (dmem_chunk *c = body->first; c; c = c->next) {
    const char *at = c->data;
    int left = c->used;
    while (left > 0) {
      ssize_t n = write(fd, at, (size_t)left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += n;
      left -= (int)n;
    }
  }
  close(fd);
  emsg("Wrote message to crash.msg - this may be useful in reproducing the problem.\n");
  return 1;
}

// ---- rej.log ----

int rej_log(const char *fmt, ...) {
  char line[LIB_CUT_ROOM];
  va_list ap;
  va_start(ap, fmt);
  int n = lib_vformat_cut(line, LIB_CUT_AT, fmt, ap);
  va_end(ap);
  if (n < 0) return 0;
  if (n >= LIB_CUT_ROOM) emsg("FATAL, INMSG ERROR TOO LONG (next line truncated)\n");
  size_t len = strlen(line);
  if (len == 0 || line[len - 1] != '\n') strcat(line, "\n");
  char path[NINI_TEXT_SIZE];
  nini_work_file("rej.log", path);
  mutex_guard lock(MUTEX_ITEM);
  if (!g_rej_file) {
    g_rej_file = fopen(path, "a");
    if (!g_rej_file) {
      emsg("item: can't open %s %s\n", path, strerror(errno));
      return 0;
    }
  }
  char stamp[LIB_STAMP_SIZE];
  fprintf(g_rej_file, "%s %s", lib_log_stamp(stamp), line);
  imsg("%s", line);
  if (ftell(g_rej_file) > k_rej_log_limit) {
    fclose(g_rej_file);
    g_rej_file = nullptr;
    unlink(path);
  }
  return 1;
}

int rej_log_flush(void) {
  mutex_guard lock(MUTEX_ITEM);
  if (g_rej_file) fflush(g_rej_file);
  return 1;
}

int rej_log_close(void) {
  mutex_guard lock(MUTEX_ITEM);
  if (g_rej_file) fclose(g_rej_file);
  g_rej_file = nullptr;
  return 1;
}

int item_not_kept(const item *it) {
  return it->store_failed || strcmp(it->error, k_shutdown_error) == 0 ? 1 : 0;
}
