// Bucket reading: one stored part from its location, its framing checked, through read
// handles that are cached (ten, newest first) so the next read of a bucket reuses the open file.
//
// Writers put every item in its file before its location exists, so a read never waits for a
// writer: what is not there is damage, not lateness.
#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "news/store/db_int.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_text.h"
#include "runtime/tcplib.h"

struct ReadHandle {
  FILE *file;
  int slot;
  int id;  // of the bucket whose file it opened
  int item_start;
  int data_length;
  int position;
  int part;
  ReadHandle *next;
};

namespace {

ReadHandle *g_cache;  // under the store lock


void set_fault(int *fault, int value) {
  if (fault) *fault = value;
}

int read_step(ReadHandle *h, char *buf, int size, int *fault, char *err) {
  if (!h->file) {
    db_set_err(err, "Read fault bkt=%d no open file", h->slot);
    set_fault(fault, 1);
    return -1;
  }
  if (h->position == h->item_start) {
    char sep[DB_SEP_LEN + 1] = {};
    int got = (int)fread(sep, 1, DB_SEP_LEN, h->file);
    h->position += got;
    if (got < DB_SEP_LEN) {
      db_set_err(err, "Head only got %d/%d at=%d bkt=%d (%s)", got, (int)DB_SEP_LEN, h->position, h->slot,
              lib_nonnull(dfopen_name_of(h->file)));
      set_fault(fault, got > 0 ? 1 : 2);
      return -1;
    }
    if (memcmp(sep, DB_SEPARATOR, DB_SEP_LEN) != 0) {
      char info[DB_TEXT_SIZE];
      imsg("db: Read handle info (%s)\n", db_read_info(h, info));
      db_set_err(err, "Bad header - bkt=%d at=%d corrupt (%.10s) %s", h->slot, h->position, sep,
              lib_nonnull(dfopen_name_of(h->file)));
      db_read_check(dfopen_name_of(h->file), h->position - DB_SEP_LEN, DB_SEP_LEN);
      set_fault(fault, 1);
      return -1;
    }
    if (h->part == DB_PART_BODY) {
      char line[DB_TEXT_SIZE];
      int end = h->item_start + DB_SEP_LEN + h->data_length;
      while (h->position < end && fgets(line, 999, h->file)) {
        int n = (int)strlen(line);
        h->position += n;
        if (n == 2 && line[0] == '\r' && line[1] == '\n') break;
      }
    }
  }
  int remaining = h->item_start + DB_SEP_LEN + h->data_length - h->position;
  if (size > remaining) size = remaining;
  db_set_err(err, "bflen %d error", size);
  if (size < 0) return -1;
  if (size > 0) {
    int got = (int)fread(buf, 1, (size_t)size, h->file);
    if (got > 0) {
      buf[got] = 0;
      h->position += got;
      return got;
    }
    char why[DB_TEXT_SIZE];
    db_set_err(err, "Read fault %d/%d bkt=%d %s", got, size, h->slot, db_errno_text(errno ? errno : EIO, why));
    set_fault(fault, 1);
    return -1;
  }
  char end[DB_END_LEN];
  int got = (int)fread(end, 1, DB_END_LEN, h->file);
  h->position += got;
  if (got == DB_END_LEN && memcmp(end, DB_END_LINE, DB_END_LEN) == 0) return 0;
  if (got == DB_END_LEN)
    db_set_err(err, "Tail read failed bkt=%d", h->slot);
  else
    db_set_err(err, "Header end read failed bkt=%d got %d", h->slot, got);
  set_fault(fault, 1);
  return -1;
}

}  // namespace

ReadHandle *db_read_open(int slot, int offset, int length, int part, char *err) {
  db_set_err(err, "bad param");
  if (!db_slot(slot) || offset < 0 || length < DB_SEP_LEN + DB_END_LEN) return nullptr;
  ReadHandle *h = nullptr;
  int id = 0;
  {
    mutex_guard lock(MUTEX_DB);
    id = db_slot(slot)->id;
    for (ReadHandle **link = &g_cache; *link; link = &(*link)->next) {
      if ((*link)->slot != slot) continue;
      h = *link;
      *link = h->next;
      h->next = nullptr;
      break;
    }
    // Given back after its bucket expired, a handle holds the deleted file of a slot that may
    // now hold a new bucket.
    if (h && h->id != id) {
      db_read_free(h);
      h = nullptr;
    }
  }
  if (!h) {
    h = (ReadHandle *)DCALLOC(1, sizeof(ReadHandle));
    h->id = id;
    h->file = db_open_bucket(slot, 0, err);
    if (!h->file) {
      DFREE(h);
      return nullptr;
    }
  }
  h->slot = slot;
  h->item_start = offset;
  h->data_length = length - DB_SEP_LEN - DB_END_LEN;
  h->part = part;
  clearerr(h->file);
  fseek(h->file, offset, SEEK_SET);
  h->position = offset;
  return h;
}

int db_read_data(ReadHandle *h, char *buf, int size, int *fault, char *err) {
  if (!h || !buf || size < 0) return -1;
  int r = read_step(h, buf, size, fault, err);
  if (r > 0 && memchr(buf, 0, (size_t)r)) {
    set_fault(fault, 1);
    db_set_err(err, "Found NULL in data");
    emsg("Found null in data\n");
    return 0;
  }
  return r;
}

int db_read_release(ReadHandle *h) {
  if (!h) return 1;
  mutex_guard lock(MUTEX_DB);
  h->next = g_cache;
  g_cache = h;
  int kept = 0;
  for (ReadHandle **link = &g_cache; *link;) {
    if (++kept <= DB_READ_CACHE) {
      link = &(*link)->next;
      continue;
    }
    ReadHandle *old = *link;
    *link = old->next;
    mutex_state_set(MUTEX_DB, "db_read_free");
    db_read_free(old);
    mutex_state_set(MUTEX_DB, "db_read_free_done");
  }
  return 1;
}

int db_read_free(ReadHandle *h) {
  if (!h) return 1;
  if (h->file) {
    mutex_state_set(MUTEX_DB, "db_read_free_fclose");
    DFCLOSE(h->file);
    mutex_state_set(MUTEX_DB, "db_read_free_fclose_done");
  }
  DFREE(h);
  return 1;
}

int db_read_close_all(void) {
  mutex_guard lock(MUTEX_DB);
  while (g_cache) {
    ReadHandle *h = g_cache;
    g_cache = h->next;
    db_read_free(h);
  }
  return 1;
}

int db_read_cached(void) {
  mutex_guard lock(MUTEX_DB);
  int n = 0;
  for (ReadHandle *h = g_cache; h; h = h->next) n++;
  return n;
}

int db_read_reopen(ReadHandle *h) {
  char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
  long long pos = h->file ? ftell(h->file) : h->position;
  if (h->file) DFCLOSE(h->file);
  h->file = db_open_bucket(h->slot, 0, err);
  if (!h->file) return 0;
  fseek(h->file, pos, SEEK_SET);
  h->position = (int)pos;
  db_itm_path(h->slot, path, err);
  imsg("db: Done reopen of bucket (%s) to flush it properly\n", path);
  return 1;
}

int db_bucket_recent(int slot) {
  Bucket *b = db_slot(slot);
  return b && b->last_write && db_now() - b->last_write < 120 ? 1 : 0;
}

char *db_read_info(ReadHandle *h, char *text) {
  lib_snprintf(text, DB_TEXT_SIZE, "rh.at=%d bkt=%d %s len=%d start=%d fhat=%d", h->position, h->slot,
               h->part == DB_PART_BODY ? "isbody" : "ishead", h->data_length, h->item_start,
               h->file ? (int)ftell(h->file) : 0);
  return text;
}

int db_read_check(const char *path, int offset, int length) {
  if (!path || length < 0) return 0;
  FILE *f = DFOPEN(path, "rb");
  if (!f) return 0;
  char bytes[DB_TEXT_SIZE] = {};
  if (length > DB_TEXT_SIZE - 1) length = DB_TEXT_SIZE - 1;
  fseek(f, offset, SEEK_SET);
  int got = (int)fread(bytes, 1, (size_t)length, f);
  bytes[got > 0 ? got : 0] = 0;
  emsg("corrupt, read_check got at=%d, len=%d bytes (%s)\n", offset, length, bytes);
  DFCLOSE(f);
  return 1;
}

int db_show_readers(tcp_channel *ch) {
  std::string out;
  {
    mutex_guard lock(MUTEX_DB);
    for (ReadHandle *h = g_cache; h; h = h->next) {
      char line[DB_TEXT_SIZE];
      int n = lib_snprintf(line, (int)sizeof line, "bkt=%d at=%d start=%d isbody=%d fileno=%d\r\n", h->slot, h->position,
                           h->item_start, h->part == DB_PART_BODY ? 1 : 0, h->file ? fileno(h->file) : -1);
      if (n > 0) out.append(line, (size_t)std::min(n, (int)sizeof line - 1));
    }
  }
  // Sent once the lock is released: a slow control client must not hold up readers.
  return out.empty() || tcp_write(ch, out.data(), (int)out.size()) > 0 ? 1 : 0;
}
