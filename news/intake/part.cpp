// The multi-part buffer; see news/part.h.
//
// Records and index entries are written with write(2) on plain descriptors, so a part answered
// as taken is in the kernel's hands before part_offer returns and survives a killed process.
#include "news/intake/part.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "news/intake/item.h"
#include "news/intake/item_int.h"
#include "news/news.h"
#include "news/settings/nini.h"
#include "runtime/coding.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/dmem.h"
#include "runtime/emsg.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_file.h"
#include "runtime/lib_hash.h"
#include "runtime/lib_match.h"
#include "runtime/lib_size.h"
#include "runtime/lib_text.h"

namespace {

// Seconds a waiter for the busy flag stays silent, the size in bytes past which parterr.log is
// removed, the estimated size at which partlost.log starts over, and the longest name or
// Message-ID an index entry carries.
enum {
  WAIT_REPORT_S = 130,
  ERR_LOG_LIMIT = 200000,
  LOST_LOG_LIMIT = 1000000,
  IDX_LENGTH_MAX = 300,
};

// The counters, the ring position and the write offset are read by part_status and
// part_counts without the busy flag; their writers hold it.
struct part_state {
  bool enabled = false;
  char dir[PART_TEXT_SIZE] = "";
  int bucket_size = PART_BUCKET_SIZE;
  int buckets = 0;
  // The bucket being written. It goes into each index entry, so a restart knows where the ring
  // stood.
  std::atomic<int> current{0};
  // One count per bucket, raised each time the ring enters it. part_set_copy stamps it on the
  // copied parts, which ties a copy to one filling of the bucket.
  std::vector<int> generation;
  int slot_fd = -1;
  // Must equal the file position of slot_fd: part_store aborts when the two differ, so code that
  // moves one has to move the other.
  std::atomic<int> slot_offset{0};
  int slot_bucket = 0;
  int idx_fd = -1;
  // The word at byte 24 of a part entry, kept from the loaded index and written back unchanged.
  int32_t reserved = 0;
  part_set **chains = nullptr;
  // held counts parts, not sets, and goes down when a set is removed; the other four only grow
  // until part_reset.
  std::atomic<int> received{0}, held{0}, posted{0}, post_failed{0}, read_failed{0};
  std::atomic<double> held_bytes{0};
  time_t offer_saved = 0, advance_saved = 0;  // 0: never, so the first call saves
  FILE *lost = nullptr;
  // Grows by 100 a line in place of asking for the file's size.
  double lost_estimate = 0;
};

part_state g;
// Stands outside part_state so that the part_reset at the head of part_init does not wipe it.
int g_size_override = 0;

// The busy flag; waiters sleep on the condition until it is cleared.
std::mutex g_busy_mu;
std::condition_variable g_busy_cv;
bool g_busy = false;

char *bucket_path(int n, char *out) {
  lib_snprintf(out, PART_TEXT_SIZE, "%s/part%d.dat", g.dir, n);
  return out;
}
char *dir_file(const char *name, char *out) {
  lib_snprintf(out, PART_TEXT_SIZE, "%s/%s", g.dir, name);
  return out;
}

// Writes all of n bytes; the count written (less on an error).
int write_all(int fd, const char *p, int n) {
  int done = 0;
  while (done < n) {
    ssize_t w = write(fd, p + done, (size_t)(n - done));
    // A signal may interrupt the call before a byte is written; that is no failure, so the same
    // range is tried again.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += (int)w;
  }
  return done;
}

// Reads up to n bytes, fewer only at the end of the file or on an error.
int read_full(int fd, char *p, int n) {
  int done = 0;
  while (done < n) {
    ssize_t r = read(fd, p + done, (size_t)(n - done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += (int)r;
  }
  return done;
}

// One index entry: the 40-byte header, then the name and the Message-ID, each cut to 300.
std::string idx_entry(const part_entry *e, const char *name, const char *mid, int type) {
  int nl = (int)strnlen(name, IDX_LENGTH_MAX), ml = (int)strnlen(mid, IDX_LENGTH_MAX);
  // Zero-filled first, so header bytes that are not set below, such as 20 to 23 of a part entry,
  // reach the file as zeros.
  std::string out(PART_IDX_HEADER, '\0');
  unsigned char *h = (unsigned char *)out.data();
  coding_put32(h + 0, e->bucket);
  coding_put32(h + 4, e->offset);
  coding_put32(h + 8, e->length);
  coding_put32(h + 12, e->total);
  coding_put32(h + 16, e->number);
  if (type == PART_IDX_EXT) {
    coding_put32(h + 20, e->spare[0]);
    coding_put32(h + 24, e->spare[1]);
  } else {
    coding_put32(h + 24, g.reserved);
  }
  // The ring position is repeated in each entry, and part_idx_load keeps the last one it reads.
  coding_put32(h + 28, g.current);
  coding_put16(h + 32, nl);
  coding_put16(h + 34, ml);
  h[36] = (unsigned char)type;
  out.append(name, (size_t)nl);
  out.append(mid, (size_t)ml);
  return out;
}

// The chain must come from lib_hash_str over the same name. Different names can share a chain, so
// the full name decides.
part_set *set_find(const char *name, int chain) {
  for (part_set *s = g.chains[chain]; s; s = s->next)
    if (strcmp(s->name, name) == 0) return s;
  return nullptr;
}

// The set starts without parts and with the Message-ID of the part that opened it. It is linked at
// once, so a caller that fails to add a part has to remove it again.
part_set *set_new(const char *name, const char *mid, int chain) {
  part_set *s = (part_set *)DCALLOC(1, sizeof(part_set));
  s->name = DSTRDUP(name);
  s->message_id = DSTRDUP(mid);
  s->next = g.chains[chain];
  g.chains[chain] = s;
  return s;
}

// Frees memory only. A linked set must be taken off its chain and out of the held counts first, as
// set_remove does; a detached copy needs neither.
void set_free(part_set *s) {
  while (s->parts) {
    part_entry *e = s->parts;
    s->parts = e->next;
    DFREE(e);
  }
  DFREE(s->name);
  DFREE(s->message_id);
  DFREE(s);
}

// Unlinks the set from its chain and frees it; the held counts go down by its parts.
void set_remove(part_set *set) {
  int chain = lib_hash_str(set->name, PART_CHAINS);
  // Walks the links rather than the sets, so the first set of a chain is unlinked in the same way
  // as a later one.
  for (part_set **p = &g.chains[chain]; *p; p = &(*p)->next) {
    if (*p != set) continue;
    *p = set->next;
    break;
  }
  for (part_entry *e = set->parts; e; e = e->next) {
    g.held--;
    g.held_bytes -= e->length;
  }
  set_free(set);
}

// Parts of one set may claim different totals; the largest counts, so claims of 3 and 5 make it a
// set of 5. A set without parts gives 0.
int set_max_total(const part_set *set) {
  int m = 0;
  for (const part_entry *e = set->parts; e; e = e->next)
    if (e->total > m) m = e->total;
  return m;
}

void slot_close() {
  if (g.slot_fd >= 0) close(g.slot_fd);
  g.slot_fd = -1;
}

void idx_close() {
  if (g.idx_fd >= 0) close(g.idx_fd);
  g.idx_fd = -1;
}

// Puts the write position at the start of the current bucket, over whatever was stored there. The
// sets with parts in that bucket must have left the index before a new record is written. A bucket
// that cannot be opened even after an attempt to create it ends the process.
void slots_open() {
  slot_close();
  g.slot_bucket = g.current;
  char path[PART_TEXT_SIZE];
  bucket_path(g.current, path);
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    part_bucket_create(g.current);
    fd = open(path, O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) {
    emsg("Unable to open part file (%s) (%s)\n", path, strerror(errno));
    MY_ABORT();
  }
  lseek(fd, 0, SEEK_SET);
  g.slot_fd = fd;
  g.slot_offset = 0;
}

// Writes "{", the article, "}" at the slot. false on a short write (slot offset at the file's
// position then).
bool part_store(part_entry *e, const item *it) {
  // The stored length includes both braces: a 500-byte article at offset 1000 gets length 502, and
  // the next record starts at 1502. part_repost checks the braces to tell a whole record from
  // overwritten or damaged bytes.
  int bytes = 0;
  for (const dmem_chunk *c = it->body ? it->body->first : nullptr; c; c = c->next) bytes += c->used;
  e->offset = g.slot_offset;
  e->length = bytes + 2;
  e->bucket = g.slot_bucket;
  // A wrong position would make the index point at other bytes than the article's, so the process
  // stops rather than store it.
  off_t at = lseek(g.slot_fd, 0, SEEK_CUR);
  if (at != g.slot_offset) {
    emsg("part: Store is at wrong place %d %d\n", g.slot_offset.load(), (int)at);
    LIB_ABORT();
  }
  std::string record;
  record.reserve((size_t)e->length);
  record += '{';
  for (const dmem_chunk *c = it->body ? it->body->first : nullptr; c; c = c->next)
    record.append(c->data, (size_t)c->used);
  record += '}';
  if ((int)record.size() != e->length) {
    emsg("part: Store is at wrong place2 %d %d\n", (int)record.size(), e->length);
    LIB_ABORT();
  }
  int written = write_all(g.slot_fd, record.data(), (int)record.size());
  if (written != e->length) {
    emsg("part: short write of a part record in bucket %d at %d: %s\n", e->bucket, e->offset, strerror(errno));
    // The bytes that did get out stay in the bucket as a gap. The offset follows the descriptor
    // past them, or the position check would abort on the next part.
    off_t now = lseek(g.slot_fd, 0, SEEK_CUR);
    if (now >= 0) g.slot_offset = (int)now;
    return false;
  }
  g.slot_offset += e->length;
  return true;
}

// The slot for an article of bytes: the ring moves on when it would reach the bucket's end.
void slot_choose(int bytes) {
  // With a bucket of 1000 and the offset at 600, an article of 399 bytes stays and one of 400
  // moves on. The sum is made in long long so that it cannot overflow an int.
  if ((long long)g.slot_offset + bytes < g.bucket_size) return;
  part_bucket_advance();
  slots_open();
}

time_t bucket_mtime(int n) {
  char path[PART_TEXT_SIZE];
  struct stat st;
  if (stat(bucket_path(n, path), &st) != 0) return 0;
  return st.st_mtime;
}

// Re-posts one stored part through the item pipeline; false when it could not be read back.
bool part_repost(const part_entry *e) {
  // Reads the record in chunks, strips the braces and feeds the rest to a new item. The result
  // tells only whether the record was read back: an article the pipeline refuses counts in
  // post_failed but still returns true.
  if (e->bucket < 0) return false;
  char path[PART_TEXT_SIZE];
  bucket_path(e->bucket, path);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    imsg("Could not open (%s) %s\n", path, strerror(errno));
    emsg("part: Cannot send part as bucket file disappeared %s\n", path);
    return false;
  }
  if (e->offset < 0 || lseek(fd, e->offset, SEEK_SET) < 0) {
    emsg("part: Cannot send part as seek failed %d %s\n", e->offset, path);
    g.read_failed++;
    close(fd);
    return false;
  }
  if (e->length < 0) {
    imsg("FATAL ERROR, part length less than zero\n");
    g.read_failed++;
    close(fd);
    return false;
  }
  if ((long long)e->length + 10 >= PART_BUCKET_SIZE) {
    imsg("FATAL ERROR, part length is too large %d\n", e->length);
    g.read_failed++;
    close(fd);
    return false;
  }
  item *it = item_new(nullptr);
  lib_ncpy(it->source, "PartBuffer", ITEM_TEXT_SIZE - 1);
  // part_offer turns such an item away before it takes the busy flag. Without this mark a
  // re-posted part could be buffered again, or wait for the flag its own thread holds.
  it->from_part_buffer = 1;
  it->header_only = e->head_only;
  int age = (int)((time(nullptr) - bucket_mtime(e->bucket)) / 60);
  bool bad = false, at_end = false;
  int left = e->length, at = 0;
  char buf[PART_IO_CHUNK];
  while (left > 0 && !bad) {
    int want = left < PART_IO_CHUNK ? left : PART_IO_CHUNK;
    int got = read_full(fd, buf, want);
    // read_full stops early only at the end of the file or on an error, so a short count means the
    // record is not all there.
    if (got < want) {
      emsg("part: Cannot send part as fread2 failed bkt=%d at=%d\n", e->bucket, e->offset);
      at_end = true;
      bad = true;
      if (got > 0) left -= got;
      break;
    }
    const char *data = buf;
    int n = got;
    // A record read in one chunk is both first and last: for 502 bytes n goes from 502 to 501 here
    // and to 500 below, and data starts past the opening brace.
    if (at == 0) {
      if (buf[0] != '{') {
        emsg("part: does not start right, got %d bytes at %d  bkt=%d age=%d mins %s\n", got, e->offset, e->bucket, age,
             path);
        bad = true;
      }
      data++;
      n--;
    }
    // Nothing is left after this chunk, so its last byte must be the closing brace.
    if (left == got) {
      if (buf[got - 1] != '}') {
        emsg("part: does not end right, got %d bytes at %d  bkt=%d age=%d mins %s\n", got, e->offset, e->bucket, age,
             path);
        bad = true;
      }
      n--;
    }
    if (n > 0 && !bad) item_add_data(it, data, n);
    at += got;
    left -= got;
  }
  if (bad) g.read_failed++;
  if (left > 0) {
    emsg("part: could not read entire message %d of %d left. feof=%d\n", left, e->length, at_end ? 1 : 0);
    bad = true;
  }
  close(fd);
  char reason[ITEM_TEXT_SIZE];
  lib_ncpy(reason, "Part record could not be read back from the part buffer", ITEM_REASON_SIZE - 1);
  // Runs for a bad record too, since earlier chunks may already be in the item; the flag and the
  // reason tell the pipeline that it is not whole.
  item_finish(it, bad ? 1 : 0, reason);
  if (bad || it->failed)
    g.post_failed++;
  else
    g.posted++;
  item_free(it);
  return !bad;
}

void clear_for_limit(int b, bool after) {
  if (after)
    imsg("part: Too many parts in index %d, clearing bucket %d, In ombrix.conf part_index=%d\n", g.held.load(), b,
         (int)PART_INDEX_LIMIT);
  else
    imsg("part: Too many parts in index %d, clearing bucket %d\n", g.held.load(), b);
  part_bucket_clear(b);
}

// Leaves the array of chains itself in place, for part_reset to free. The counts are cleared in
// one go, as no set remains.
void free_all_sets() {
  if (!g.chains) return;
  for (int c = 0; c < PART_CHAINS; c++) {
    while (g.chains[c]) {
      part_set *s = g.chains[c];
      g.chains[c] = s->next;
      set_free(s);
    }
  }
  g.held = 0;
  g.held_bytes = 0;
}

}  // namespace

// ---- Busy flag ----

int part_lock(void) {
  // The mutex guards just the flag, which stays set through the disk work that follows. The flag
  // knows no owner: a thread that already holds it and calls this again waits for ever.
  std::unique_lock<std::mutex> lk(g_busy_mu);
  auto start = std::chrono::steady_clock::now();
  bool reported = false;
  while (g_busy) {
    // The time limit is there so a waiter can report a long wait; with steps of 5 seconds the
    // first report comes after about 135. The loop tests the flag again after each wake-up,
    // whatever caused it.
    g_busy_cv.wait_for(lk, std::chrono::seconds(5));
    int waited = (int)std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    if (g_busy && !reported && waited > WAIT_REPORT_S) {
      emsg("Waiting %d seconds for part mutex\n", waited);
      reported = true;
    }
  }
  g_busy = true;
  int waited = (int)std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  if (waited > WAIT_REPORT_S) emsg("Waited %d seconds for part mutex\n", waited);
  return 1;
}

int part_unlock(void) {
  {
    std::lock_guard<std::mutex> lk(g_busy_mu);
    g_busy = false;
  }
  // Sent after the mutex is let go, so the woken thread need not wait for it. One is enough,
  // because a single waiter can take the flag.
  g_busy_cv.notify_one();
  return 1;
}

namespace {
// Ties the flag to a scope, so the early returns in part_offer give it back too.
struct busy_guard {
  busy_guard() { part_lock(); }
  ~busy_guard() { part_unlock(); }
};
}  // namespace

// ---- Start and stop ----

int part_set_bucket_size(int bytes) {
  // Zero or less restores the built-in size. The value is read by part_init, so a running buffer
  // keeps the size it started with.
  g_size_override = bytes > 0 ? bytes : 0;
  return 1;
}

// Returns 0, with the buffer left disabled, when no directory is set. Otherwise the order matters:
// the bucket count and the chains must exist before the index is loaded, and the loaded ring
// position before the ring advances.
int part_init(void) {
  part_reset();
  nini_str_copy(nullptr, NINI_G_PART_DIR, g.dir, (int)sizeof g.dir);
  if (!g.dir[0]) {
    imsg("part: part processing disabled as part_dir not defined (this is ok)\n");
    return 0;
  }
  g.bucket_size = g_size_override ? g_size_override : PART_BUCKET_SIZE;
  double size = lib_size_parse_double(nini_str(nullptr, NINI_G_PART_SIZE));
  double count = size / g.bucket_size;
  // Fractions are cut: a size of 9.5 buckets gives 9, and less than one bucket still gives 1. The
  // upper test comes before the cast, so a huge setting cannot overflow the int.
  g.buckets = count >= 2000 ? PART_MAX_BUCKETS : (int)count;
  if (g.buckets < 1) g.buckets = 1;
  imsg("Using %d bucket files\n", g.buckets);
  g.generation.assign((size_t)g.buckets, 0);
  g.chains = (part_set **)DCALLOC(PART_CHAINS, sizeof(part_set *));
  // Set before the load, because the index functions return at once while the buffer is disabled.
  g.enabled = true;
  lib_mkdir_all(g.dir, 0700);
  part_idx_load();
  imsg("part: after init, in bucket %d of %d\n", g.current.load(), g.buckets);
  // The index does not record how far a bucket was filled, so writing goes on in the next one: a
  // ring of 10 that stopped in bucket 3 starts in 4. Bucket 3 keeps its parts; sets with a part in
  // 4 are dropped.
  part_bucket_advance();
  slots_open();
  return 1;
}

int part_shutdown(void) {
  if (!g.enabled) return 1;
  busy_guard busy;
  idx_close();
  // The rewrite leaves out sets that were completed or dropped since the last one. The sets stay
  // in memory until part_reset.
  part_idx_save();
  return 1;
}

// Takes no busy flag, so no other thread may be using the buffer. The atomic members rule out
// assigning a fresh part_state, so a new field needs its own line here.
int part_reset(void) {
  slot_close();
  idx_close();
  free_all_sets();
  if (g.chains) DFREE(g.chains);
  if (g.lost) fclose(g.lost);
  g.enabled = false;
  g.dir[0] = 0;
  g.bucket_size = PART_BUCKET_SIZE;
  g.buckets = 0;
  g.current = 0;
  g.generation.clear();
  g.slot_offset = 0;
  g.slot_bucket = 0;
  g.reserved = 0;
  g.chains = nullptr;
  g.received = g.held = g.posted = g.post_failed = g.read_failed = 0;
  g.held_bytes = 0;
  g.offer_saved = g.advance_saved = 0;
  g.lost = nullptr;
  g.lost_estimate = 0;
  return 1;
}

// ---- The offer ----

int part_offer(item *it) {
  // Returns 1 when the buffer has taken the part and 0 when the caller is to go on with the
  // article itself. The tests up to the busy flag turn away what is not a part of a multi-part
  // posting, so ordinary articles never wait for it.
  if (!it || it->from_part_buffer || it->is_post || !g.enabled) return 0;
  const char *subject_value = item_value(it, HDR_SUBJECT);
  const char *mid_value = item_value(it, HDR_MESSAGE_ID);
  if (!subject_value || !subject_value[0] || !mid_value || !mid_value[0]) return 0;
  char subject[PART_ID_MAX + 1], mid[PART_ID_MAX + 1];
  lib_ncpy(subject, subject_value, PART_ID_MAX);
  lib_ncpy(mid, mid_value, PART_ID_MAX);
  char name[PART_TEXT_SIZE], file[101];
  int number = 0, total = 0;
  if (!lib_subject_part(subject, name, file, &number, &total)) return 0;
  // A total below 2 needs no collecting, and a reply that quotes a part's subject is not that
  // part.
  if ((int)strlen(name) >= PART_NAME_MAX || total < 2 || lib_strnicmp(subject, "re: ", 4) == 0) return 0;
  if (!it->body || !it->body->first) return 0;

  busy_guard busy;
  imsg("part: Incoming multi part message %d/%d  %.180s\n", number, total, subject);
  int chain = lib_hash_str(name, PART_CHAINS);
  // Part 0 is not needed to complete a set, so it may join one but not start one.
  if (number == 0 && !set_find(name, chain)) return 0;
  int bytes = 0;
  for (const dmem_chunk *c = it->body->first; c; c = c->next) bytes += c->used;
  // Must come before the lookup below: it may advance the ring, which frees the sets with parts in
  // the bucket it enters, and a pointer found earlier could be one of them.
  slot_choose(bytes);
  part_set *set = set_find(name, chain);
  if (set)
    dmsg("part: Found existing multi part index entry %d (%.90s)\n", chain, name);
  else
    set = set_new(name, mid, chain);
  part_entry *e = (part_entry *)DCALLOC(1, sizeof(part_entry));
  e->number = number;
  e->total = total;
  e->head_only = it->header_only ? 1 : 0;
  e->next = set->parts;
  set->parts = e;
  if (!part_store(e, it)) {
    // The part is not kept: the article goes on to its groups.
    set->parts = e->next;
    DFREE(e);
    // Only a set opened for this part is empty now; one that held others stays. The held counts
    // were not raised yet, and an empty set takes nothing off them.
    if (!set->parts) set_remove(set);
    return 0;
  }
  g.held++;
  g.held_bytes += e->length;
  // Appended after the record is written, so an entry never points at a record that did not reach
  // the bucket.
  part_idx_append(e, name, mid);
  g.received++;

  if (part_set_complete(set)) {
    imsg("part: Found complete item %d %s\n", set->parts->total, set->name);
    parts_complete(set);
    // The set goes whether or not its parts were accepted, so a failed re-post is not tried again
    // from here.
    set_remove(set);
  }
  // Clears buckets from the oldest on until the count is down to PART_INDEX_KEEP: in a ring of 10
  // at bucket 4 that is 5 to 9, then 0 to 3. The current bucket is left out.
  if (g.held > PART_INDEX_LIMIT) {
    for (int b = g.current + 1; b < g.buckets && g.held > PART_INDEX_KEEP; b++) clear_for_limit(b, true);
    for (int b = 0; b < g.current && g.held > PART_INDEX_KEEP; b++) clear_for_limit(b, false);
  }
  time_t now = time(nullptr);
  if (!g.offer_saved || now - g.offer_saved > PART_SAVE_SECONDS) {
    g.offer_saved = now;
    part_idx_save();
  }
  return 1;
}

// Needs each number from 1 to the largest total: parts 1 and 3 of 3 are not enough, and part 2
// completes them. Part 0 is not asked for, and duplicates do no harm.
int part_set_complete(const part_set *set) {
  int m = set_max_total(set);
  // So large a set is not collected at all: its first part already counts as complete and is
  // passed on.
  if (m > PART_COMPLETE_AT_ONCE) return 1;
  if (m < 1) return 0;
  std::vector<char> have((size_t)m + 1, 0);
  for (const part_entry *e = set->parts; e; e = e->next)
    if (e->number >= 0 && e->number <= m) have[(size_t)e->number] = 1;
  for (int j = 1; j <= m; j++)
    if (!have[(size_t)j]) return 0;
  return 1;
}

// Posts in number order, with part 0 first if there is one. Of several parts with the same number,
// the one nearest the front of the list is used. The set stays linked; the caller removes it.
int parts_complete(part_set *set) {
  int m = set_max_total(set);
  int parts = 0, good = 0;
  for (int j = 0; j <= m; j++) {
    const part_entry *first = nullptr;
    for (const part_entry *e = set->parts; e && !first; e = e->next)
      if (e->number == j) first = e;
    if (!first) continue;
    parts++;
    if (part_repost(first)) good++;
  }
  dmsg("part: parts_complete, Stored %d parts of %d\n", parts, m);
  // Some records were read back and some were not, as when 2 of 3 are readable. This adds one to
  // post_failed for the set, on top of what part_repost counted.
  if (good > 0 && good < parts) {
    g.post_failed++;
    imsg("part: Post only partially successful %d/%d/%d\n", good, parts, m);
    part_err_log("part: Post only partially successful %d/%d/%d %.80s\n", good, parts, m, set->name);
  }
  return parts;
}

// ---- The ring ----

int part_bucket_create(int n) {
  char path[PART_TEXT_SIZE];
  bucket_path(n, path);
  // A file that is already there is kept as it is, so its records can still be read after a
  // restart.
  if (access(path, R_OK) == 0) return 1;
  lib_mkdir_path_cb(path, 0700, nullptr, nullptr, __FILE__, __LINE__);
  imsg("part: Creating part bucket, may take some time... %s\n", path);
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    emsg("part: Could not create %s %s\n", path, strerror(errno));
    MY_ABORT();
  }
  // The space is taken now, so a full disk shows here rather than as lost parts later.
  int rc = posix_fallocate(fd, 0, (off_t)g.bucket_size);
  // posix_fallocate returns its error number and does not set errno, so the message takes rc
  // first. The byte written at bucket_size makes the file one byte longer than the bucket.
  if (rc != 0 || pwrite(fd, "1", 1, (off_t)g.bucket_size) != 1) {
    emsg("part: Could not extend bucket to 100mb %s %s\n", path, strerror(rc ? rc : errno));
    close(fd);
    return 1;
  }
  if (close(fd) != 0) emsg("part: 2 Could not extend bucket to 100mb %s %s\n", path, strerror(errno));
  imsg("part: Created bucket successfully \n");
  return 1;
}

// Enters the next bucket, going from the last back to 0. The sets stored there are dropped before
// the index is saved and the bucket reopened, so the saved index does not name records about to be
// overwritten.
int part_bucket_advance(void) {
  slot_close();
  g.current++;
  if (g.current >= g.buckets) g.current = 0;
  part_bucket_clear(g.current);
  g.generation[(size_t)g.current]++;
  g.slot_offset = 0;
  time_t now = time(nullptr);
  if (!g.advance_saved || now - g.advance_saved > PART_SAVE_SECONDS) {
    g.advance_saved = now;
    part_idx_save();
  }
  slots_open();
  return 1;
}

// Drops a set whole even if just one of its parts lies in the bucket, since without that part it
// can no longer be posted in full. Returns the number of sets dropped.
int part_bucket_clear(int b) {
  if (!g.chains) return 0;
  int dropped = 0;
  for (int c = 0; c < PART_CHAINS; c++) {
    part_set *s = g.chains[c];
    while (s) {
      // Fetched first, because set_remove frees s.
      part_set *next = s->next;
      bool in_bucket = false, empty_part = false;
      for (const part_entry *e = s->parts; e; e = e->next) {
        if (e->bucket == b) in_bucket = true;
        // A stored record is at least its two braces long, so a length of 0 can only come from a
        // loaded index.
        if (e->length == 0) empty_part = true;
      }
      if (in_bucket) part_lost_log(s);
      if (in_bucket || empty_part) {
        set_remove(s);
        dropped++;
      }
      s = next;
    }
  }
  return dropped;
}

int part_cycle_time(void) {
  if (!g.enabled) return 0;
  time_t before = g.current == 0 ? 0 : bucket_mtime(g.current - 1);
  time_t after = g.current == g.buckets - 1 ? 0 : bucket_mtime(g.current + 1);
  return (int)(before - after);
}

// ---- The index ----

namespace {

// Appends one entry in a single write(2) on the kept append file.
int idx_append(const part_entry *e, const char *name, const char *message_id, int type) {
  if (!g.enabled) return 0;
  char path[PART_TEXT_SIZE];
  // Opened at the first append after a start or a rewrite, then kept open for the following ones.
  if (g.idx_fd < 0) {
    g.idx_fd = open(dir_file("part.idx", path), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (g.idx_fd < 0) {
      emsg("couldn't open %s\n", path);
      return 0;
    }
  }
  std::string entry = idx_entry(e, name, message_id, type);
  return write_all(g.idx_fd, entry.data(), (int)entry.size()) == (int)entry.size();
}

}  // namespace

int part_idx_append(const part_entry *e, const char *name, const char *message_id) {
  return idx_append(e, name, message_id, PART_IDX_PART);
}

// part_idx_load counts these entries but builds no parts from them, and the next rewrite of the
// index leaves them out.
int part_idx_append_ext(const part_entry *e, const char *name, const char *message_id) {
  return idx_append(e, name, message_id, PART_IDX_EXT);
}

// Writes the sets in memory to a second file and then renames it over the index, so a failure on
// the way leaves the old index in use. The caller holds the busy flag, or is still starting up.
int part_idx_save(void) {
  if (!g.enabled) return 0;
  // The rename puts a new file under the name. A descriptor kept open would go on appending to the
  // replaced one, and those entries would be lost.
  idx_close();
  char tmp[PART_TEXT_SIZE], final_path[PART_TEXT_SIZE];
  dir_file("part.idx_new", tmp);
  dir_file("part.idx", final_path);
  FILE *f = DFOPEN(tmp, "wb");
  if (!f) {
    emsg("part: Could not create (%s)\n", tmp);
    return 0;
  }
  int sets = 0, parts = 0;
  bool ok = true;
  for (int c = 0; c < PART_CHAINS && ok; c++) {
    for (const part_set *s = g.chains[c]; s && ok; s = s->next) {
      sets++;
      for (const part_entry *e = s->parts; e && ok; e = e->next) {
        parts++;
        std::string entry = idx_entry(e, s->name, s->message_id, PART_IDX_PART);
        ok = fwrite(entry.data(), 1, entry.size(), f) == entry.size();
      }
    }
  }
  // The finish call stands first in the test, so it runs even after a failed write.
  if (!lib_file_finish_tmp(f, __FILE__, __LINE__) || !ok) {
    emsg("Writing part index failed - is workarea disk full? \n");
    remove(tmp);
    return 0;
  }
  if (!lib_file_commit_tmp(tmp, final_path, __FILE__, __LINE__)) {
    emsg("part: Rename to (%s) failed\n", final_path);
    remove(tmp);
    return 0;
  }
  imsg("part: Re-written file part index with %d items %d parts\n", sets, parts);
  return 1;
}

int part_idx_load(void) {
  imsg("part: Reading part index\n");
  if (!g.enabled) return 0;
  char path[PART_TEXT_SIZE];
  FILE *f = fopen(dir_file("part.idx", path), "rb");
  if (!f) return 0;
  int taken = 0, read_count = 0, bad = 0, ext = 0;
  double bytes = 0;
  unsigned char h[PART_IDX_HEADER];
  char name[IDX_LENGTH_MAX + 1], mid[IDX_LENGTH_MAX + 1];
  // A header cut short at the end of the file ends the loop; the entries before it stay loaded.
  while (fread(h, 1, sizeof h, f) == sizeof h) {
    // Read as signed, so a damaged length such as 0xFFFF becomes -1 and fails the range test.
    int nl = (int16_t)coding_get16(h + 32), ml = (int16_t)coding_get16(h + 34);
    if (nl < 0 || nl > IDX_LENGTH_MAX || ml < 0 || ml > IDX_LENGTH_MAX) {
      // Whatever follows cannot be trusted to start at an entry.
      emsg("part: corrupt part index entry (lengths %d %d) at entry %d, stopped loading\n", nl, ml, read_count + ext);
      break;
    }
    if (fread(name, 1, (size_t)nl, f) != (size_t)nl) {
      emsg("part: subject read failed %d\n", nl);
      break;
    }
    name[nl] = 0;
    if (fread(mid, 1, (size_t)ml, f) != (size_t)ml) {
      emsg("part: mid read failed\n");
      break;
    }
    mid[ml] = 0;
    int type = h[36];
    // Skipped only after its name and Message-ID were read, so that the next read starts at a
    // header.
    if (type == PART_IDX_EXT) {
      ext++;
      continue;
    }
    read_count++;
    if (type != PART_IDX_PART) {
      bad++;
      continue;
    }
    int chain = lib_hash_str(name, PART_CHAINS);
    part_set *set = set_find(name, chain);
    if (!set) set = set_new(name, mid, chain);
    part_entry *e = (part_entry *)DCALLOC(1, sizeof(part_entry));
    e->bucket = coding_get32(h + 0);
    e->offset = coding_get32(h + 4);
    e->length = coding_get32(h + 8);
    e->total = coding_get32(h + 12);
    e->number = coding_get32(h + 16);
    e->next = set->parts;
    set->parts = e;
    g.held++;
    g.held_bytes += e->length;
    bytes += e->length;
    g.reserved = coding_get32(h + 24);
    // The last entry wins. With no entries the position stays 0, and part_init then moves on to
    // bucket 1 if there is one.
    g.current = coding_get32(h + 28);
    taken++;
  }
  fclose(f);
  // An index written with another ring size: go on from its end.
  if (g.current < 0 || g.current >= g.buckets) g.current = g.buckets - 1;
  imsg("part: read %d/%d parts %d bad, %d old, %d new, into index total %.2fmb/%dmb\n", g.held.load(), read_count, bad, 0,
       ext, bytes / 1000000, (int)((double)g.buckets * g.bucket_size / 1000000));
  return taken;
}

// ---- Logs ----

int part_lost_log(const part_set *set) {
  int m = set_max_total(set);
  if (m > PART_COMPLETE_AT_ONCE) return 0;
  std::vector<char> have((size_t)m + 1, 0);
  int got = 0;
  for (const part_entry *e = set->parts; e; e = e->next) {
    if (e->number < 0 || e->number > m) continue;
    // Duplicates count here but not in missing. Parts 1, 2 and 2 of 5 give "Missing 3, Got 3/5
    // m=5", where m is the highest missing number.
    got++;
    have[(size_t)e->number] = 1;
  }
  int missing = 0, last = 0;
  for (int j = 1; j <= m; j++) {
    if (have[(size_t)j]) continue;
    missing++;
    last = j;
  }
  if (missing <= 0) return 0;
  if (!g.lost) {
    char path[PART_TEXT_SIZE];
    // Opened for writing from the start, so each opening discards the old lines.
    g.lost = fopen(nini_home_file("partlost.log", path), "w");
    if (!g.lost) return 0;
  }
  fprintf(g.lost, "Missing %d, Got %d/%d m=%d %s %.300s %.100s\n", missing, got, m, last, have[0] ? "+Z" : "",
          set->name, set->message_id);
  fflush(g.lost);
  g.lost_estimate += 100;
  if (g.lost_estimate > (double)LOST_LOG_LIMIT) {
    fclose(g.lost);
    g.lost = nullptr;
    g.lost_estimate = 0;
  }
  return 1;
}

int part_err_log(const char *fmt, ...) {
  char text[PART_TEXT_SIZE];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  char path[PART_TEXT_SIZE];
  nini_home_file("parterr.log", path);
  FILE *f = fopen(path, "a");
  if (!f) return 1;
  time_t now = time(nullptr);
  char stamp[64];
  ctime_r(&now, stamp);
  // The first 19 characters of ctime's text stop after the seconds, which leaves out the year and
  // the line end.
  fprintf(f, "%.19s: %s", stamp, text);
  fclose(f);
  struct stat st;
  // Checked after the line is written and the file closed. The whole log goes, that line included,
  // and the next error starts a new one.
  if (stat(path, &st) == 0 && st.st_size > ERR_LOG_LIMIT) remove(path);
  return 1;
}

// ---- Status and inspection ----

char *part_status(char *out) {
  if (!g.enabled) {
    lib_ncpy(out, "Part buffer disabled", PART_STATUS_SIZE - 1);
    return out;
  }
  // Zero received is taken as 1, so the percentage below has no division by zero.
  int received = g.received ? g.received.load() : 1, posted = g.posted;
  lib_snprintf(out, PART_STATUS_SIZE,
               "Parts %d/%d (Idx %d %dmb) %3.1f%% (%d/%d failed) Cycle %dmin, bkt=%d at=%3.1f%%", posted, received,
               g.held.load(), (int)(g.held_bytes / 1000000), posted * 100.0 / received, g.post_failed.load(),
               g.read_failed.load(), part_cycle_time() / 60, g.current.load(),
               g.slot_offset * 100.0 / (double)PART_BUCKET_SIZE);
  return out;
}

// Read without the busy flag, one value at a time, so the numbers may come from slightly different
// moments while a part is being stored.
part_counters part_counts(void) {
  part_counters c{};
  c.received = g.received;
  c.held = g.held;
  c.posted = g.posted;
  c.post_failed = g.post_failed;
  c.read_failed = g.read_failed;
  c.held_bytes = g.held_bytes;
  c.bucket = g.current;
  c.buckets = g.buckets;
  c.offset = g.slot_offset;
  return c;
}

// The pointer leads into the live chains and takes no lock. It holds only while the caller keeps
// the busy flag, since a completed or dropped set is freed; part_set_copy makes one that lasts.
const part_set *part_find(const char *name) {
  if (!g.chains || !name) return nullptr;
  return set_find(name, lib_hash_str(name, PART_CHAINS));
}

part_set *part_set_copy(const part_set *set) {
  if (!set) return nullptr;
  part_set *copy = (part_set *)DCALLOC(1, sizeof(part_set));
  copy->name = DSTRDUP(set->name);
  copy->message_id = DSTRDUP(set->message_id);
  part_entry **tail = &copy->parts;
  for (const part_entry *e = set->parts; e; e = e->next) {
    part_entry *c = (part_entry *)DMALLOC(sizeof(part_entry));
    *c = *e;
    // An index written with a larger ring can name a bucket this one lacks. Such a number becomes
    // 0, which keeps the lookup below inside the vector.
    if (c->bucket < 0 || c->bucket >= g.buckets) c->bucket = 0;
    c->generation = g.generation.empty() ? 0 : g.generation[(size_t)c->bucket];
    // The struct copy brought the original's link along; it is cut so that the copy never leads
    // into the live list.
    c->next = nullptr;
    *tail = c;
    tail = &c->next;
  }
  return copy;
}

int part_set_copy_free(part_set *copy) {
  if (!copy) return 0;
  // A copy was never on a chain nor in the held counts, so set_free is enough and set_remove would
  // be wrong.
  set_free(copy);
  return 1;
}
