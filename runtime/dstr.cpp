// Dynamic strings.
#include "runtime/dstr.h"

#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "runtime/clib.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_cut.h"
#include "runtime/lib_file.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"
#include "runtime/thread.h"

namespace {

// Keeps text that grows as it is appended to, first in a heap buffer and, for strings not marked
// memory-only, in a file once the buffer would get too big. The other writers go through
// dstr_append, which calls grow; grow either reallocates the buffer or hands over to spill. From
// then on the spilled flag sends appends and reads to the file until dstr_clear, and reading it
// back needs dstr_rewind first. Live strings are linked in one list under g_lock, while a string's
// own fields have no lock.
constexpr unsigned char k_live = 11;
constexpr int k_spill_at = 200;
constexpr int k_lock_ms = 600000;

std::atomic<int> g_cap{10000000};
std::atomic<dstr_log_fn> g_log{nullptr};
// Sum of the cap values of live strings: growing from 100 to 200 adds 100, and a clear or free
// takes the whole cap off. A spilled string still counts the buffer it had before.
std::atomic<long long> g_total{0};
int g_spill_count = 0;  // under the lock
dstr *g_head = nullptr;  // under the lock
th_mutex *g_lock = nullptr;
std::once_flag g_lock_once;

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
  char text[1000];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // Loaded once, so the test and the call use the same pointer even if dstr_init replaces it in
  // between.
  dstr_log_fn log = g_log.load();
  if (log) {
    log(text);
  } else {
    fputs(text, stderr);
  }
}

// Misuse of a string ends the process at once, without the fatal stop's hooks.
[[noreturn]] void die(void) {
  fflush(NULL);
  signal(SIGABRT, SIG_DFL);
  abort();
}

th_mutex *lock_of(void) {
  // Made on first use, so strings created before dstr_init work too; call_once keeps two racing
  // threads from making two mutexes.
  std::call_once(g_lock_once, [] { g_lock = th_mutex_new("dstr", __FILE__, __LINE__); });
  return g_lock;
}

void list_take(const char *file, int line) {
  if (!th_mutex_get(lock_of(), k_lock_ms, file, line)) {
    say("Cannot get mutex, fatal problem, dieing dstr\n");
    die();
  }
}
void list_release(void) { th_mutex_release(lock_of()); }

void close_spill(dstr *ds) {
  if (ds->fp) {
    dfclose(ds->fp, __FILE__, __LINE__);
    ds->fp = nullptr;
  }
}

void spill(dstr *ds) {
  // Set before the open is tried: if that fails, the string stays in file mode with no stream, and
  // later appends store nothing and set err.
  ds->spilled = 1;
  int number;
  {
    mutex_guard hold(list_take, list_release);
    // Numbers are handed out under the lock so that two threads never share a file name.
    number = g_spill_count++;
  }
  snprintf(ds->fname, sizeof ds->fname, "dstrtmp/tmp%d.tmp", number);
  // A file an earlier process left under this number goes first, so the new one is created
  // with our own permissions rather than inheriting its mode.
  unlink(ds->fname);
  ds->fp = dfopen(ds->fname, "wb", ds->file, ds->line);
  if (!ds->fp) {
    // The folder may not exist yet, so its path is made and the open tried once more.
    lib_mkdir_path_cb(ds->fname, 0700, nullptr, nullptr, __FILE__, __LINE__);
    ds->fp = dfopen(ds->fname, "wb", ds->file, ds->line);
  }
  if (!ds->fp) {
    ds->err = 1;
    say("dstr_file open failed (%s)\n", ds->fname);
    return;
  }
  // Bytes collected in memory go first, so the file holds the content from its start. The old
  // buffer stays allocated until the string is cleared or freed.
  if (ds->len > 0 &&
      dfwrite(ds->buf, 1, (size_t)ds->len, ds->fp, __FILE__, __LINE__) != (size_t)ds->len) {
    ds->err = 1;
    say("dstr_file write failed (%s)\n", ds->fname);
  }
}

// needed counts the closing NUL. The new size is twice that, at least 100: needed 6 gives 100,
// needed 100 gives 200 and still fits in memory, needed 101 gives 202 and spills unless the string
// is memory-only.
void grow(dstr *ds, long long needed) {
  if (needed == 0 || ds->spilled) return;
  long long size = 2 * needed;
  if (size > INT_MAX || size < 0) {
    say("str: dstr_expand, NEGATIVE value %d \n", (int)(unsigned int)size);
    die();
  }
  if (size < 100) size = 100;
  int cap = g_cap.load();
  // Tested before the spill choice, so the cap also binds strings that could go to a file: with
  // the default 10000000, needed 5000001 ends the process.
  if (size > cap) {
    say("str: dstr_expand, malloc is too big %d>%d\n", (int)size, cap);
    die();
  }
  if (!ds->memonly && size > k_spill_at) {
    spill(ds);
    return;
  }
  ds->buf = (char *)b_realloc(ds->buf, (int)size, ds->file, ds->line);
  g_total += size - ds->cap;
  ds->cap = (int)size;
}

}  // namespace

int dstr_init(int size_cap, dstr_log_fn log) {
  g_cap = size_cap;
  g_log = log;
  lock_of();
  return 1;
}

// *pds must be NULL on entry, which catches overwriting a string still in use. The file pointer is
// stored, not copied, so it must outlive the string, as __FILE__ does.
int dstr_new(dstr **pds, const char *file, int line) {
  if (*pds) {
    say("Cannot create string as existing pointer is not null %s:%d", file, line);
    die();
  }
  dstr *ds = (dstr *)dmalloc_calloc(1, (int)sizeof(dstr), file, line);
  if (!ds) {
    say("Unable to allocate dstr object, insufficient memory %s:%d ", file, line);
    die();
  }
  ds->file = file;
  ds->line = line;
  ds->magic = k_live;
  {
    mutex_guard hold(list_take, list_release);
    ds->next = g_head;
    if (g_head) g_head->prev = ds;
    g_head = ds;
  }
  *pds = ds;
  return 1;
}

// The memory-only flag is still off here, so a size of 101 or more starts the string in a spill
// file at once.
int dstr_new_size(dstr **pds, int size, const char *file, int line) {
  dstr_new(pds, file, line);
  grow(*pds, size);
  return 1;
}

dstr *dstr_memonly(dstr *ds, int flag) {
  ds->memonly = flag;
  return ds;
}

// In memory mode it returns the new total length, in file mode the bytes written by this call.
// bytes must not point into the string's own buffer, which grow may move.
int dstr_append(dstr *ds, const char *bytes, int count) {
  if (count < 0) count = 0;
  long long needed = (long long)ds->len + count + 1;
  // An empty string has cap 0 and needed is at least 1, so even an append of no bytes allocates a
  // buffer and leaves it terminated.
  if (needed >= ds->cap) grow(ds, needed);
  if (ds->spilled) {
    size_t put = 0;
    if (ds->fp && count > 0) put = dfwrite(bytes, 1, (size_t)count, ds->fp, __FILE__, __LINE__);
    // len counts the bytes offered, even when the write came short; err records the difference.
    ds->len += count;
    if (put < (size_t)count) ds->err = 1;
    return (int)put;
  }
  safe_memcpy(ds->buf + ds->len, bytes, count, ds->buf, ds->cap, __FILE__, __LINE__);
  ds->len += count;
  ds->buf[ds->len] = 0;
  return ds->len;
}

int dstr_cat(dstr *ds, const char *text) { return dstr_append(ds, text, (int)strlen(text)); }

// text must not come from this string's own buffer, because the clear frees it before the copy.
int dstr_assign(dstr *ds, const char *text) {
  dstr_clear(ds);
  return dstr_cat(ds, text);
}

int dstr_printf(dstr *ds, const char *fmt, ...) {
  char text[LIB_CUT_ROOM];
  va_list ap;
  va_start(ap, fmt);
  int n = lib_vformat_cut(text, LIB_CUT_ROOM - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return 1;
  dstr_cat(ds, text);
  return 1;
}

int dstr_fwrite(const void *bytes, int size, int count, dstr *ds) {
  dstr_append(ds, (const char *)bytes, size * count);
  return count;
}

// Returns the string to memory mode but keeps its memory-only flag and its place in the list.
int dstr_clear(dstr *ds) {
  ds->len = 0;
  if (ds->buf) {
    b_free(ds->buf);
    ds->buf = nullptr;
  }
  g_total -= ds->cap;
  ds->cap = 0;
  if (ds->spilled) {
    close_spill(ds);
    unlink(ds->fname);
    ds->spilled = 0;
  }
  return 1;
}

int dstr_len(dstr *ds) { return ds->len; }

// NULL until the first append after creation or a clear. A later append may move the buffer, so
// the pointer should not be kept across one.
char *dstr_buf(dstr *ds) {
  if (!ds->memonly) lib_abort(__FILE__, __LINE__);
  return ds->buf;
}

int dstr_rewind(dstr *ds) {
  if (!ds->spilled) {
    ds->pos = 0;
    return 1;
  }
  // The spill stream is open for writing only; closing it flushes what was written before the file
  // is reopened for reading.
  close_spill(ds);
  ds->fp = dfopen(ds->fname, "rb", __FILE__, __LINE__);
  return ds->fp ? 1 : 0;
}

char *dstr_gets(dstr *ds, char *buf, int size) {
  if (!buf || size < 1) return nullptr;
  buf[0] = 0;
  if (ds->spilled) {
    if (!ds->fp || size < 2) return nullptr;
    return dfgets(buf, size - 1, ds->fp, __FILE__, __LINE__);
  }
  int n = 0;
  while (n < size - 1 && ds->pos < ds->len) {
    char c = ds->buf[ds->pos++];
    buf[n++] = c;
    if (c == '\n') break;
  }
  buf[n] = 0;
  return n ? buf : nullptr;
}

int dstr_read(dstr *ds, char *buf, int size) {
  if (!buf || size < 2) return 0;
  if (ds->spilled) {
    if (!ds->fp) return 0;
    return (int)dfread(buf, 1, (size_t)size - 1, ds->fp, __FILE__, __LINE__);
  }
  // Bytes left to read. At most size - 1 are copied, so a 10-byte buf gets up to 9, and no NUL is
  // added.
  int n = ds->len - ds->pos;
  if (n > size - 1) n = size - 1;
  if (n <= 0) return 0;
  memcpy(buf, ds->buf + ds->pos, (size_t)n);
  ds->pos += n;
  return n;
}

int dstr_fread(void *bytes, int size, int count, dstr *ds) {
  if (size <= 0 || count <= 0) return 0;
  int n = dstr_read(ds, (char *)bytes, size * count);
  return n / size;
}

int dstr_error(dstr *ds) {
  if (ds->err) return 1;
  if (!ds->spilled || !ds->fp) return 0;
  return ferror(ds->fp);
}

int dstr_eof(dstr *ds) {
  // In memory the end shows as soon as the last byte is read, whereas feof turns true only after a
  // read has run into the end.
  if (!ds->spilled) return ds->pos == ds->len;
  return ds->fp ? feof(ds->fp) : 1;
}

int dstr_close_file(dstr *ds) {
  if (ds->spilled) close_spill(ds);
  return 1;
}

int dstr_append_file(dstr *ds, const char *path) {
  if (!path || !path[0]) return 0;
  FILE *f = dfopen(path, "rb", __FILE__, __LINE__);
  if (!f) return 0;
  char piece[2000];
  while (dfgets(piece, sizeof piece, f, __FILE__, __LINE__)) {
    // Cuts the line at its first CR or LF so that each piece ends in exactly one CR LF: "a\n" is
    // stored as "a\r\n".
    piece[strcspn(piece, "\r\n")] = 0;
    dstr_cat(ds, piece);
    dstr_append(ds, "\r\n", 2);
  }
  dfclose(f, __FILE__, __LINE__);
  return 1;
}

int dstr_load_file(dstr *ds, const char *path) {
  if (!path || !path[0]) return 0;
  dstr_clear(ds);
  return dstr_append_file(ds, path);
}

int dstr_free(dstr **pds) {
  if (!pds || !*pds) {
    say("Attempting to free already free string");
    die();
  }
  dstr *ds = *pds;
  // Checked before the list is touched, since unlinking through a bad pointer would damage its
  // neighbours.
  if (ds->magic != k_live) {
    say("Attempting to free invalid string pointer");
    die();
  }
  {
    mutex_guard hold(list_take, list_release);
    if (ds->prev) ds->prev->next = ds->next;
    if (ds->next) ds->next->prev = ds->prev;
    if (g_head == ds) g_head = ds->next;
    ds->magic = 0;
  }
  // The string is off the list: its file and buffer go without holding up other threads.
  close_spill(ds);
  // close_spill leaves spilled set, so the flag still tells that a file has to be removed.
  if (ds->spilled) unlink(ds->fname);
  g_total -= ds->cap;
  if (ds->buf) b_free(ds->buf);
  dmalloc_free(ds, __FILE__, __LINE__);
  *pds = nullptr;
  return 1;
}

int dstr_exit(void) {
  int nbad = 0;
  for (dstr *ds = g_head; ds; ds = ds->next) {
    say("Unfree'd string %.90s:%d %.80s", ds->file ? ds->file : "", ds->line,
        ds->buf ? ds->buf : "(NULL-string)");
    nbad++;
  }
  if (nbad) say("dstr_exit: nbad %d\n", nbad);
  return nbad;
}

long long dstr_total(void) { return g_total.load(); }

int dstr_check(void) { return 1; }
int dstr_stats(void) { return 1; }
