// Bucket reading: one stored part from its location, its framing checked, through read
// handles that are cached so the next read of a bucket reuses the open file. The cache finds a
// slot's idle handles and drops the least recently given back in a constant number of steps under
// the store lock, whatever its size: a random read at a million stored articles pays no walk.
//
// Writers put every item in its file before its location exists, so a read never waits for a
// writer: what is not there is damage, not lateness. A handle reads with pread into a buffer of
// its own that every open empties: bytes read before a later write reused their offsets (after a
// write cut by a full disk) never stand in for the file. The open checks the item before a byte
// of it is given: all of it when it is small, its framing when large; a failed check is tried
// once more from a fresh open of the file, and what fails again is said once in the error log
// and answered as a fault by the first read.
#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "news/store/db_int.h"
#include "platform/linux_file.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_text.h"
#include "runtime/tcplib.h"

struct ReadHandle {
  FILE *file;       // tracked open; read only with pread on its descriptor
  int slot;
  int id;           // of the bucket whose file it opened
  int item_start;
  int data_length;
  int position;     // offset of the next byte to give
  int part;
  char *buf;        // the item's bytes from buf_at on
  int buf_size;
  int buf_at;
  int buf_len;
  int fault;        // the open's check failed: the first read answers it
  int fault_answer; // -1, or 0 for a zero byte in the text
  char *why;        // the check's text (DB_TEXT_SIZE), allocated with a fault only
  int said_now;     // its damage was said in the error log by this open, for the first time
  // While idle in the cache, under the store lock: the cache's order (newer is nearer the
  // head) and the list of the slot's idle handles, newest first.
  ReadHandle *newer, *older;
  ReadHandle *slot_next, *slot_prev;
};

namespace {

// An item up to this long is read and checked whole at its open; a longer one has its framing
// checked and its text as it is read.
constexpr int k_whole = 65536;
// Damaged items already said, by bucket id and offset; past this many each is said again.
constexpr size_t k_said_max = 100000;

// The idle handles, under the store lock: newest and oldest given back, their count, and by slot
// the newest idle handle of the slot (the vector grows to the highest slot read).
struct ReadCache {
  ReadHandle *newest, *oldest;
  int count;
  int limit;  // 0 until the first give-back sets it
  std::vector<ReadHandle *> by_slot;
};
ReadCache g_cache;
std::set<std::pair<int, int>> g_said;  // under the store lock

// Handles kept idle: DB_READ_CACHE, or fewer when the descriptor limit is low, so the cache never
// takes more than an eighth of the descriptors connections and writers need.
int cache_limit() {
  struct rlimit rl;
  long long fds = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? (long long)rl.rlim_cur : 1 << 20;
  return (int)std::clamp<long long>(fds / 8, 16, DB_READ_CACHE);
}

// Store lock held: the handle leaves the cache.
void cache_unlink(ReadHandle *h) {
  (h->newer ? h->newer->older : g_cache.newest) = h->older;
  (h->older ? h->older->newer : g_cache.oldest) = h->newer;
  if (h->slot_prev) h->slot_prev->slot_next = h->slot_next;
  else g_cache.by_slot[(size_t)h->slot] = h->slot_next;
  if (h->slot_next) h->slot_next->slot_prev = h->slot_prev;
  h->newer = h->older = h->slot_next = h->slot_prev = nullptr;
  g_cache.count--;
}

// Store lock held: the handle joins the cache as its newest; false when the slot table could not grow.
bool cache_push(ReadHandle *h) {
  if ((size_t)h->slot >= g_cache.by_slot.size()) {
    try {
      g_cache.by_slot.resize((size_t)h->slot + 1 + (size_t)h->slot / 2, nullptr);
    } catch (const std::bad_alloc &) {
      return false;
    }
  }
  ReadHandle *&first = g_cache.by_slot[(size_t)h->slot];
  h->slot_prev = nullptr;
  h->slot_next = first;
  if (first) first->slot_prev = h;
  first = h;
  h->older = g_cache.newest;
  h->newer = nullptr;
  (g_cache.newest ? g_cache.newest->newer : g_cache.oldest) = h;
  g_cache.newest = h;
  g_cache.count++;
  return true;
}

// Store lock held: the handles taken out to be freed once it is released, chained on older.
void cache_drop(ReadHandle *h, ReadHandle **dropped) {
  cache_unlink(h);
  h->older = *dropped;
  *dropped = h;
}

// Frees handles dropped from the cache; no lock held, so no reader waits for a close.
void free_dropped(ReadHandle *h) {
  while (h) {
    ReadHandle *next = h->older;
    db_read_free(h);
    h = next;
  }
}

// A bucket opened for reading; its reads leave the access time alone.
FILE *open_for_reading(int slot, char *err) {
  FILE *f = db_open_bucket(slot, 0, err);
  if (f) linux_file_no_atime(fileno(f));
  return f;
}

void set_fault(int *fault, int value) {
  if (fault) *fault = value;
}

const char *file_name(const ReadHandle *h) { return lib_nonnull(h->file ? dfopen_name_of(h->file) : nullptr); }

// Reads up to n bytes at off; the count read (short at the file's end), -1 on an error.
int read_at(ReadHandle *h, char *to, int n, long long off) {
  if (!h->file) {
    errno = EBADF;
    return -1;
  }
  int got = 0;
  while (got < n) {
    ssize_t r = pread(fileno(h->file), to + got, (size_t)(n - got), off + got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return got > 0 ? got : -1;
    if (r == 0) break;
    got += (int)r;
  }
  return got;
}

bool buffer_room(ReadHandle *h, int n) {
  if (h->buf_size >= n) return true;
  char *b = (char *)DMALLOC(n);
  if (!b) return false;
  if (h->buf) DFREE(h->buf);
  h->buf = b;
  h->buf_size = n;
  h->buf_len = 0;
  return true;
}

// The buffer from pos on: up to k_whole bytes, never past the item's end. 0 when nothing could
// be read there.
int fill_at(ReadHandle *h, int pos) {
  long long end = (long long)h->item_start + DB_SEP_LEN + h->data_length + DB_END_LEN;
  int want = (int)std::min<long long>(k_whole, end - pos);
  h->buf_len = 0;
  h->buf_at = pos;
  if (want <= 0 || !buffer_room(h, want)) return 0;
  int got = read_at(h, h->buf, want, pos);
  h->buf_len = got > 0 ? got : 0;
  return h->buf_len;
}

// Checks the item the handle is set on; 0 when it holds together, else the fault, with the
// answer of the first read in answer and the reason in why.
int check_item(ReadHandle *h, int *answer, char *why) {
  *answer = -1;
  int length = h->data_length + DB_SEP_LEN + DB_END_LEN;
  int got = fill_at(h, h->item_start);
  if (got < DB_SEP_LEN) {
    db_set_err(why, "Head only got %d/%d at=%d bkt=%d (%s)", got, (int)DB_SEP_LEN, h->item_start + got, h->slot,
               file_name(h));
    return got > 0 ? 1 : 2;
  }
  if (memcmp(h->buf, DB_SEPARATOR, DB_SEP_LEN) != 0) {
    db_set_err(why, "Bad header - bkt=%d at=%d corrupt (%.10s) %s", h->slot, h->item_start + DB_SEP_LEN, h->buf,
               file_name(h));
    return 1;
  }
  int text_end = DB_SEP_LEN + h->data_length;
  if (length <= k_whole) {
    if (got < text_end) {
      db_set_err(why, "Read fault %d/%d bkt=%d the file ends at %d", got - DB_SEP_LEN, h->data_length, h->slot,
                 h->item_start + got);
      return 1;
    }
    if (got < length) {
      db_set_err(why, "Header end read failed bkt=%d got %d", h->slot, got - text_end);
      return 1;
    }
    if (memcmp(h->buf + text_end, DB_END_LINE, DB_END_LEN) != 0) {
      db_set_err(why, "Tail read failed bkt=%d", h->slot);
      return 1;
    }
    if (memchr(h->buf + DB_SEP_LEN, 0, (size_t)h->data_length)) {
      db_set_err(why, "Found NULL in data");
      *answer = 0;
      return 1;
    }
    return 0;
  }
  char end[DB_END_LEN];
  int tail = read_at(h, end, DB_END_LEN, (long long)h->item_start + text_end);
  if (tail < DB_END_LEN) {
    db_set_err(why, "Header end read failed bkt=%d got %d", h->slot, tail > 0 ? tail : 0);
    return 1;
  }
  if (memcmp(end, DB_END_LINE, DB_END_LEN) != 0) {
    db_set_err(why, "Tail read failed bkt=%d", h->slot);
    return 1;
  }
  if (memchr(h->buf + DB_SEP_LEN, 0, (size_t)(got - DB_SEP_LEN))) {
    db_set_err(why, "Found NULL in data");
    *answer = 0;
    return 1;
  }
  return 0;
}

// A damaged item is said in the error log the first time it is met.
void say_damage(ReadHandle *h, const char *why) {
  bool first;
  {
    mutex_guard lock(MUTEX_DB);
    first = g_said.size() >= k_said_max || g_said.insert({h->id, h->item_start}).second;
  }
  if (!first) return;
  h->said_now = 1;
  char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
  if (!db_itm_path(h->slot, path, err)) lib_ncpy(path, file_name(h), DB_TEXT_SIZE - 1);
  emsg("db: damaged item refused, bucket %d (%s) at %d, %d bytes: %s\n", h->slot, path, h->item_start,
       h->data_length + DB_SEP_LEN + DB_END_LEN, why);
}

// The open's check, tried once more from a fresh open of the file when it fails.
void check_open(ReadHandle *h) {
  char why[DB_TEXT_SIZE] = "";
  int answer = -1;
  int fault = check_item(h, &answer, why);
  if (fault && db_read_reopen(h)) {
    char again[DB_TEXT_SIZE] = "";
    fault = check_item(h, &answer, again);
    if (!fault) imsg("db: bucket %d item at %d read whole from the file again (%s)\n", h->slot, h->item_start, why);
    else lib_ncpy(why, again, DB_TEXT_SIZE - 1);
  }
  if (!fault) return;
  if (!h->why) h->why = (char *)DMALLOC(DB_TEXT_SIZE);
  if (h->why) lib_ncpy(h->why, why, DB_TEXT_SIZE - 1);
  h->fault = fault;
  h->fault_answer = answer;
  say_damage(h, why);
  if (h->said_now && fault == 1) {
    char info[DB_TEXT_SIZE];
    imsg("db: Read handle info (%s)\n", db_read_info(h, info));
    if (strncmp(why, "Bad header", 10) == 0) db_read_check(file_name(h), h->item_start, DB_SEP_LEN);
  }
}

// The bytes at the handle's position, at most n of them, refilled from the file when needed;
// the count, 0 when the file holds nothing there.
int bytes_at(ReadHandle *h, const char **at, int n) {
  if (h->position < h->buf_at || h->position >= h->buf_at + h->buf_len) fill_at(h, h->position);
  int have = h->buf_at + h->buf_len - h->position;
  if (have <= 0) return 0;
  *at = h->buf + (h->position - h->buf_at);
  return std::min(have, n);
}

// Past the part's own header lines and the empty line after them.
void skip_header_lines(ReadHandle *h) {
  int end = h->item_start + DB_SEP_LEN + h->data_length;
  enum { LINE_START, CR_AT_START, IN_LINE } state = LINE_START;
  while (h->position < end) {
    const char *p = nullptr;
    int n = bytes_at(h, &p, end - h->position);
    if (n <= 0) return;
    for (int i = 0; i < n; i++) {
      char c = p[i];
      if (state == CR_AT_START && c == '\n') {
        h->position += i + 1;
        return;
      }
      state = c == '\n' ? LINE_START : state == LINE_START && c == '\r' ? CR_AT_START : IN_LINE;
    }
    h->position += n;
  }
}

int read_step(ReadHandle *h, char *buf, int size, int *fault, char *err) {
  if (h->fault) {
    db_set_err(err, "%s", h->why ? h->why : "damaged item");
    set_fault(fault, h->fault);
    return h->fault_answer;
  }
  if (h->position == h->item_start) {
    h->position += DB_SEP_LEN;
    if (h->part == DB_PART_BODY) skip_header_lines(h);
  }
  int remaining = h->item_start + DB_SEP_LEN + h->data_length - h->position;
  if (size > remaining) size = remaining;
  db_set_err(err, "bflen %d error", size);
  if (size < 0) return -1;
  if (size == 0) {
    // The end line was checked at the open.
    h->position += DB_END_LEN;
    return 0;
  }
  const char *p = nullptr;
  int n = bytes_at(h, &p, size);
  if (n <= 0 && db_read_reopen(h)) n = bytes_at(h, &p, size);
  if (n <= 0) {
    char why[DB_TEXT_SIZE];
    db_set_err(err, "Read fault %d/%d bkt=%d %s", 0, size, h->slot, db_errno_text(errno ? errno : EIO, why));
    set_fault(fault, 1);
    say_damage(h, err);
    return -1;
  }
  memcpy(buf, p, (size_t)n);
  buf[n] = 0;
  h->position += n;
  return n;
}

}  // namespace

ReadHandle *db_read_open(int slot, int offset, int length, int part, char *err) {
  db_set_err(err, "bad param");
  if (!db_slot(slot) || offset < 0 || length < DB_SEP_LEN + DB_END_LEN) return nullptr;
  ReadHandle *h = nullptr, *stale = nullptr;
  int id = 0;
  {
    mutex_guard lock(MUTEX_DB);
    id = db_slot(slot)->id;
    ReadHandle *next = (size_t)slot < g_cache.by_slot.size() ? g_cache.by_slot[(size_t)slot] : nullptr;
    while (next && !h) {
      ReadHandle *c = next;
      next = c->slot_next;
      // Given back after its bucket expired, a handle holds the deleted file of a slot that may
      // now hold a new bucket.
      if (c->id != id) {
        cache_drop(c, &stale);
        continue;
      }
      cache_unlink(c);
      h = c;
    }
  }
  free_dropped(stale);
  if (!h) {
    h = (ReadHandle *)DCALLOC(1, sizeof(ReadHandle));
    h->id = id;
    h->file = open_for_reading(slot, err);
    if (!h->file) {
      DFREE(h);
      return nullptr;
    }
  }
  h->slot = slot;
  h->item_start = offset;
  h->data_length = length - DB_SEP_LEN - DB_END_LEN;
  h->part = part;
  h->position = offset;
  h->buf_len = 0;
  h->fault = 0;
  h->fault_answer = -1;
  h->said_now = 0;
  check_open(h);
  return h;
}

int db_read_data(ReadHandle *h, char *buf, int size, int *fault, char *err) {
  if (!h || !buf || size < 0) return -1;
  int r = read_step(h, buf, size, fault, err);
  if (r > 0 && memchr(buf, 0, (size_t)r)) {
    set_fault(fault, 1);
    db_set_err(err, "Found NULL in data");
    emsg("Found null in data\n");
    say_damage(h, err);
    return 0;
  }
  return r;
}

int db_read_damage_new(const ReadHandle *h) { return h && h->said_now ? 1 : 0; }

int db_read_release(ReadHandle *h) {
  if (!h) return 1;
  // A large item's buffer is not kept while the handle waits.
  if (h->buf_size > DB_STREAM_BUF) {
    DFREE(h->buf);
    h->buf = nullptr;
    h->buf_size = 0;
  }
  h->buf_len = 0;
  ReadHandle *old = nullptr;
  {
    mutex_guard lock(MUTEX_DB);
    if (!g_cache.limit) g_cache.limit = cache_limit();
    // One whose bucket expired while it read holds a deleted file, of no use to anyone.
    const Bucket *b = db_slot(h->slot);
    if (b->id != h->id || b->expired || b->release_pending || !cache_push(h)) {
      h->older = nullptr;
      old = h;
    }
    while (g_cache.count > g_cache.limit) cache_drop(g_cache.oldest, &old);
  }
  free_dropped(old);
  return 1;
}

int db_read_free(ReadHandle *h) {
  if (!h) return 1;
  if (h->file) {
    mutex_state_set(MUTEX_DB, "db_read_free_fclose");
    DFCLOSE(h->file);
    mutex_state_set(MUTEX_DB, "db_read_free_fclose_done");
  }
  if (h->buf) DFREE(h->buf);
  if (h->why) DFREE(h->why);
  DFREE(h);
  return 1;
}

int db_read_close_all(void) {
  ReadHandle *all = nullptr;
  {
    mutex_guard lock(MUTEX_DB);
    while (g_cache.oldest) cache_drop(g_cache.oldest, &all);
  }
  free_dropped(all);
  return 1;
}

int db_read_cached(void) {
  mutex_guard lock(MUTEX_DB);
  return g_cache.count;
}

int db_read_cache_limit(void) {
  mutex_guard lock(MUTEX_DB);
  if (!g_cache.limit) g_cache.limit = cache_limit();
  return g_cache.limit;
}

int db_read_reopen(ReadHandle *h) {
  char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
  if (h->file) DFCLOSE(h->file);
  h->buf_len = 0;
  h->file = open_for_reading(h->slot, err);
  if (!h->file) return 0;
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
               h->buf_len > 0 ? h->buf_at + h->buf_len : 0);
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

void db_read_forget(void) {
  db_read_close_all();
  mutex_guard lock(MUTEX_DB);
  g_said.clear();
  g_cache.limit = 0;
  std::vector<ReadHandle *>().swap(g_cache.by_slot);
}

int db_show_readers(tcp_channel *ch) {
  std::string out;
  {
    mutex_guard lock(MUTEX_DB);
    for (ReadHandle *h = g_cache.newest; h; h = h->older) {
      char line[DB_TEXT_SIZE];
      int n = lib_snprintf(line, (int)sizeof line, "bkt=%d at=%d start=%d isbody=%d fileno=%d\r\n", h->slot, h->position,
                           h->item_start, h->part == DB_PART_BODY ? 1 : 0, h->file ? fileno(h->file) : -1);
      if (n > 0) out.append(line, (size_t)std::min(n, (int)sizeof line - 1));
    }
  }
  // Sent once the lock is released: a slow control client must not hold up readers.
  return out.empty() || tcp_write(ch, out.data(), (int)out.size()) > 0 ? 1 : 0;
}
