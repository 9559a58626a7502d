// The message-id location index. Records are appended with pwrite at the tracked end of their
// data file and read back with pread, so a lookup costs one system call a record and no stream
// buffer is ever out of step with the file. Lock kind 20 (MSG) guards everything here.
#include "news/store/msg.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "news/store/hist.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_file.h"
#include "runtime/lib_hash.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"

namespace {

// Finds where copies of a message id are stored: host, bucket, group and number. An add hashes the
// id to a data file and a slot, then appends a record that points back at the slot's previous one;
// a find walks that chain from the in-memory head table. Host names are kept as small ids listed
// in a text file. Expired buckets are only noted at first; the expire run rewrites each data file
// without their records and swaps it in while adds go on. msg_init has to run before the rest, as
// it opens the files and rebuilds the heads.
enum { HOST_CHAINS = 100, EXPIRED_REC_SIZE = 12 };

struct host_node {
  char *name;
  int id;
  host_node *next;
};

// Under MSG.
char g_folder[MSG_PATH_SIZE];
FILE *g_file[MSG_FILES];
long long g_size[MSG_FILES];        // bytes of whole records in each data file
// An entry is the byte offset of the slot's newest record. 0 means an empty chain, which works
// because offset 0 holds a zero record.
uint32_t *g_head[MSG_FILES];        // MSG_SLOTS entries each, or NULL
host_node *g_host_chain[HOST_CHAINS];
char *g_host_name[MSG_MAX_HOSTS + 1];
// Highest id in use; a new host gets the next one, so gaps in the file are not filled.
int g_host_max;
FILE *g_expired_file;
// Filled by expired_load, read by shell_merge and emptied by msg_exit, so marks stay in force for
// later expire runs of the same process.
std::unordered_set<unsigned long long> g_expired;  // host id << 32 | bucket
// Running totals, reset by msg_expire_all; msg_expire_file reports its own share as a difference
// from the values at its start.
int g_expired_count, g_duplicate_count;
bool g_self_test, g_verbose;

// out must hold MSG_PATH_SIZE bytes; it is also returned so that the call can stand inside
// another.
char *folder_file(const char *name, char *out) {
  lib_snprintf(out, MSG_PATH_SIZE, "%s/%s", g_folder, name);
  return out;
}

char *data_path(int k, char *out) {
  char name[32];
  snprintf(name, sizeof name, "msg_%d.dat", k);
  return folder_file(name, out);
}

int file_of(uint32_t hash1) { return (int)(hash1 % MSG_FILES); }
// The division drops the part of the hash that file_of has used, so slots spread evenly within a
// file. With hash1 = 5 * MSG_FILES + 1 the record goes to file 1, slot 5, given limits above those
// numbers.
int slot_of(uint32_t hash1) { return (int)((hash1 / MSG_FILES) % MSG_SLOTS); }

// The allowed characters leave out blanks and newlines, which would break the "name id" lines of
// hostid.dat. The longest name is MSG_HOST_SIZE - 1 characters; an empty one is refused.
bool host_name_ok(const char *name) {
  int n = 0;
  for (const char *p = name; *p; p++, n++) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok || n >= MSG_HOST_SIZE - 1) return false;
  }
  return n > 0;
}

host_node *host_lookup(const char *name) {
  for (host_node *h = g_host_chain[lib_hash_str(name, HOST_CHAINS)]; h; h = h->next)
    if (strcmp(h->name, name) == 0) return h;
  return nullptr;
}

// The chain node and the id table each own a copy of the name, which is why hosts_free frees both.
// When two names carry one id, the first inserted stays the name shown for it. The id must lie
// within 0 to MSG_MAX_HOSTS, as it indexes the table unchecked.
void host_insert(const char *name, int id) {
  host_node *h = (host_node *)DMALLOC(sizeof(host_node));
  h->name = DSTRDUP(name);
  h->id = id;
  int c = lib_hash_str(name, HOST_CHAINS);
  h->next = g_host_chain[c];
  g_host_chain[c] = h;
  if (!g_host_name[id]) g_host_name[id] = DSTRDUP(name);
  if (id > g_host_max) g_host_max = id;
}

void hosts_free(void) {
  // The loop variable is a reference, so the walk itself leaves each chain head NULL and the table
  // ready for another load.
  for (host_node *&c : g_host_chain) {
    while (c) {
      host_node *next = c->next;
      DFREE(c->name);
      DFREE(c);
      c = next;
    }
  }
  for (char *&n : g_host_name) {
    if (n) DFREE(n);
    n = nullptr;
  }
  g_host_max = 0;
}

// Only whole, newline-ended lines count: a line cut by a crash could name a smaller id.
void hostid_load(void) {
  char path[MSG_PATH_SIZE], line[1000];
  folder_file("hostid.dat", path);
  FILE *f = DFOPEN(path, "r");
  if (!f) {
    imsg("Could not read %s %s\n", path, strerror(errno));
    return;
  }
  while (dfgets(line, (int)sizeof line, f, __FILE__, __LINE__)) {
    if (!strchr(line, '\n')) continue;
    char name[1000];
    int id = 0;
    if (sscanf(line, "%999s %d", name, &id) != 2) continue;
    // A name already loaded is skipped, so the first line for a host decides its id.
    if (id < 1 || id > MSG_MAX_HOSTS || !host_name_ok(name) || host_lookup(name)) continue;
    host_insert(name, id);
  }
  DFCLOSE(f);
}

// Writes len bytes at offset of data file k; a short write is taken back.
bool write_at(int k, const void *bytes, int len, long long offset) {
  // pwrite takes the offset itself and goes past the stream's buffer, so the stream's position
  // plays no part.
  ssize_t n = pwrite(fileno(g_file[k]), bytes, (size_t)len, (off_t)offset);
  if (n == len) return true;
  if (n > 0 && ftruncate(fileno(g_file[k]), (off_t)offset) != 0) {
    // Nothing more to do: the next start reads the file up to its last whole record.
  }
  return false;
}

// Appends rec to data file k under its slot's chain. MSG held.
bool append_locked(int k, msg_rec rec) {
  if (!g_file[k] || !g_head[k]) return false;
  // A zero record fills offset 0 of an empty file, so that no real record has the offset that ends
  // a chain.
  if (g_size[k] == 0) {
    msg_rec zero{};
    if (!write_at(k, &zero, MSG_REC_SIZE, 0)) {
      imsg("Unable to write to msg index %s\n", strerror(errno));
      return false;
    }
    g_size[k] = MSG_REC_SIZE;
  }
  int slot = slot_of(rec.hash1);
  rec.reserved = 0;
  rec.previous = g_head[k][slot];
  long long at = g_size[k];
  if (!write_at(k, &rec, MSG_REC_SIZE, at)) {
    imsg("Unable to write to msg index %s\n", strerror(errno));
    return false;
  }
  // Head and size move only after the write succeeded. A failed append thus leaves the chain as it
  // was, and the next one uses the same offset.
  g_head[k][slot] = (uint32_t)at;
  g_size[k] = at + MSG_REC_SIZE;
  return true;
}

// Opens data file k ("r+b", else created) with an empty head table; a file torn by a crash is
// cut back to its last whole record. MSG held.
void open_data(int k) {
  char path[MSG_PATH_SIZE];
  data_path(k, path);
  FILE *f = DFOPEN(path, "r+b");
  if (!f) f = DFOPEN(path, "w+b");
  if (!f) {
    emsg("Could not open (%s) %s\n", path, strerror(errno));
    return;
  }
  struct stat st;
  long long size = fstat(fileno(f), &st) == 0 ? (long long)st.st_size : 0;
  // Later offsets are counted from this size, so it must be a multiple of the record size or each
  // new record would sit askew.
  long long whole = size - size % MSG_REC_SIZE;
  if (whole != size) {
    imsg("msg: %s ends in a part record, using its %lld whole bytes\n", path, whole);
    if (ftruncate(fileno(f), (off_t)whole) != 0) emsg("msg: cannot cut %s %s\n", path, strerror(errno));
  }
  g_file[k] = f;
  g_size[k] = whole;
  // The new table replaces the pointer without freeing an earlier one; msg_expire_file therefore
  // sets its old table aside before it calls here.
  g_head[k] = (uint32_t *)DCALLOC(MSG_SLOTS, sizeof(uint32_t));
}

void close_data(int k) {
  if (g_file[k]) DFCLOSE(g_file[k]);
  g_file[k] = nullptr;
  g_size[k] = 0;
}

// Rebuilds head table k from its file. MSG held.
void rebuild_heads(int k) {
  int fd = fileno(g_file[k]);
  std::vector<msg_rec> buf(4096);
  long long offset = 0;
  while (offset < g_size[k]) {
    long long want = std::min<long long>((long long)buf.size() * MSG_REC_SIZE, g_size[k] - offset);
    ssize_t n = pread(fd, buf.data(), (size_t)want, (off_t)offset);
    if (n <= 0) break;
    // A read may end inside a record. Only the whole ones are used and offset advances by just
    // those, so the cut record is read again in the next round.
    int recs = (int)(n / MSG_REC_SIZE);
    for (int i = 0; i < recs; i++) {
      long long at = offset + (long long)i * MSG_REC_SIZE;
      if (at == 0) continue;
      const msg_rec &r = buf[(size_t)i];
      uint32_t &head = g_head[k][slot_of(r.hash1)];
      // A record takes over the slot when the slot is empty or when the record points back at the
      // present head. With records at offsets a, b and c in one slot, where b points to a and c to
      // b, the head moves from a to b to c.
      if (head == 0 || head == r.previous) head = (uint32_t)at;
    }
    offset += (long long)recs * MSG_REC_SIZE;
    if (recs == 0) break;
  }
}

// Gives a fixed text for an id without a name, never NULL, so callers can copy or print the result
// directly. Id 0 lands there too, as ids start at 1.
const char *host_name_of(int id) {
  if (id < 0) return "NONE_INVALID";
  if (id > MSG_MAX_HOSTS) return "NONE_EXCEEDED";
  if (!g_host_name[id]) {
    printf("host id %d is null\n", id);
    return "NONE_IDOK";
  }
  return g_host_name[id];
}

unsigned long long expired_key(int host, int bucket) {
  // The casts to 32 bits keep a negative bucket from spreading its sign into the host half. Host 3
  // with bucket 7 gives 0x300000007.
  return ((unsigned long long)(uint32_t)host << 32) | (uint32_t)bucket;
}

// Loads the expired buckets recorded so far into the set and starts a new record file.
void expired_load(void) {
  char dat[MSG_PATH_SIZE], tmp[MSG_PATH_SIZE];
  folder_file("msgbkt.dat", dat);
  folder_file("msgbkt.tmp", tmp);
  {
    // Closing and renaming happen under one lock, so a mark made meanwhile finds no open file and
    // starts a new msgbkt.dat. The renamed file can then be read without the lock.
    mutex_guard lock(MUTEX_MSG);
    if (g_expired_file) DFCLOSE(g_expired_file);
    g_expired_file = nullptr;
    remove(tmp);
    rename(dat, tmp);
  }
  int count = 0;
  FILE *f = DFOPEN(tmp, "rb");
  if (f) {
    int32_t rec[3];
    while (dfread(rec, EXPIRED_REC_SIZE, 1, f, __FILE__, __LINE__) == 1) {
      g_expired.insert(expired_key(rec[0], rec[1]));
      count++;
    }
    DFCLOSE(f);
  }
  imsg("Loaded %d entries for expired buckets\n", count);
  remove(tmp);
}

int compare_slot(const msg_rec &a, const msg_rec &b) {
  int sa = slot_of(a.hash1), sb = slot_of(b.hash1);
  return sa < sb ? -1 : sa > sb;
}

// Compares what a lookup reports plus both hash words. The back pointer is left out, since it
// differs between copies of the same location.
bool same_location(const msg_rec &a, const msg_rec &b) {
  return a.hash1 == b.hash1 && a.hash2 == b.hash2 && a.host == b.host && a.bucket == b.bucket && a.gid == b.gid &&
         a.number == b.number;
}

struct shell_set {
  FILE *f[MSG_SHELLS] = {};
  // Closing also flushes the buffered records, and it covers the early returns of msg_expire_file.
  ~shell_set() {
    for (FILE *&s : f)
      if (s) DFCLOSE(s);
  }
};

// Sorts one shell file's records, drops blanks, repeats and expired buckets, and appends the
// rest to out. Each slot's run is written oldest first and chained back as adds chain it, so a
// rewritten file reads like one grown by adds: lookups still list the oldest first, and the next
// expire finds the runs in the same order. Heads of the new file go into head.
bool shell_merge(const char *shell, FILE *out, long long *out_size, uint32_t *head, int *blank, int *kept) {
  FILE *f = DFOPEN(shell, "rb");
  if (!f) {
    emsg("Unable to open file to read %s %s\n", shell, strerror(errno));
    return false;
  }
  std::vector<msg_rec> recs;
  msg_rec r;
  while (dfread(&r, MSG_REC_SIZE, 1, f, __FILE__, __LINE__) == 1) {
    // The zero record at the start of a data file arrives here as well and is counted as blank;
    // the new file has its own.
    if (r.hash1 == 0) {
      (*blank)++;
      continue;
    }
    recs.push_back(r);
  }
  DFCLOSE(f);
  if (recs.empty()) return true;
  // Records of one slot keep their file order (oldest first) in the stable sort; of repeated
  // locations the newest copy stays.
  std::stable_sort(recs.begin(), recs.end(), [](const msg_rec &a, const msg_rec &b) { return compare_slot(a, b) < 0; });
  std::vector<msg_rec> run;
  for (size_t i = 0; i < recs.size();) {
    size_t end = i;
    while (end < recs.size() && compare_slot(recs[i], recs[end]) == 0) end++;
    run.clear();
    // Walks the slot from newest to oldest, so the first copy of a location met is the newest and
    // later ones are the repeats. For file order A, B, A again, run becomes A, B, holding the
    // second A.
    for (size_t j = end; j-- > i;) {
      const msg_rec &c = recs[j];
      if (g_expired.count(expired_key(c.host, c.bucket))) {
        g_expired_count++;
        continue;
      }
      bool repeat = false;
      for (const msg_rec &k : run) {
        if (same_location(k, c)) {
          repeat = true;
          break;
        }
      }
      if (repeat) {
        g_duplicate_count++;
        continue;
      }
      run.push_back(c);
    }
    int slot = slot_of(recs[i].hash1);
    uint32_t previous = 0;
    // run is newest first, so it is written from its end. In the example B goes out first with
    // previous 0, then A pointing at B, and the head is left on A. A slot whose records were all
    // dropped keeps head 0.
    for (size_t j = run.size(); j-- > 0;) {
      long long at = *out_size;
      run[j].reserved = 0;
      run[j].previous = previous;
      if (dfwrite(&run[j], MSG_REC_SIZE, 1, out, __FILE__, __LINE__) != 1) return false;
      previous = (uint32_t)at;
      head[slot] = previous;
      *out_size += MSG_REC_SIZE;
      (*kept)++;
    }
    i = end;
  }
  return true;
}

// Expects the values test_create stores for entry i: bucket i, gid i + 1, number i + 2, so entry 7
// must read 7, 8 and 9.
void print_hit_check(int i, const msg_hit *h, const char *want_host, int *bad) {
  if (h->bucket != i || h->gid != i + 1 || h->number != i + 2) {
    printf("bktid lost %d!=%d\n", h->bucket, i);
    (*bad)++;
  }
  if (strcmp(h->host, want_host) != 0) {
    printf("Wrong host (%s)\n", h->host);
    (*bad)++;
  }
}

char *test_mid(int i, char *out, int size) {
  lib_snprintf(out, size, "<%d.msgtest@test.zarvonews>", i);
  return out;
}

int test_find(void) {
  int bad = 0, found = 0, warned = 0, i = 0;
  char mid[100], host[32];
  for (i = 0; i < 1000; i++) {
    g_verbose = i < 6;
    test_mid(i, mid, (int)sizeof mid);
    if (g_verbose) printf("searching %d (%s)\n", i, mid);
    msg_hit *hits = msg_find(mid);
    g_verbose = false;
    if (!hits) {
      // Every fifth entry, 4, 9, 14 and so on, may be absent because test_expire expires its
      // bucket. A miss on another entry counts as bad.
      if (i % 5 != 4) {
        printf("COULD NOT FIND ENTRY\n");
        bad++;
      }
      continue;
    }
    found++;
    if (i % 5 == 4 && !warned) {
      printf("======Should have failed as expired it %d\n", i);
      warned = 1;
    }
    // The newest record is the one this run wrote.
    msg_hit *h = hits;
    while (h->next) h = h->next;
    if (!h->host) {
      printf("host is null\n");
      msg_find_free(hits);
      bad++;
      break;
    }
    snprintf(host, sizeof host, "host%d", i % 3);
    print_hit_check(i, h, host, &bad);
    msg_find_free(hits);
  }
  printf("tested %d entries\n", i);
  if (bad)
    printf("Status-Bad: msg_find %d\n", bad);
  else
    printf("Status-Good: msg_find %d\n", found);
  fflush(stdout);
  return bad == 0;
}

int test_create(void) {
  char mid[100], host[32];
  for (int i = 0; i < 1000; i++) {
    snprintf(host, sizeof host, "host%d", i % 3);
    msg_add(test_mid(i, mid, (int)sizeof mid), host, i, i + 1, i + 2);
  }
  printf("Created 1000 entries\n");
  int ok = test_find();
  printf("Done internal test\n");
  return ok;
}

// Marks the buckets of 200 of the 1000 created entries, runs a full expire and looks up the first
// three entries. It expects the entries from test_create to be there already.
int test_expire(void) {
  g_verbose = true;
  g_self_test = true;
  char mid[100], host[32];
  int expired = 0;
  for (int i = 0; i < 1000; i++) {
    if (i % 5 != 4) continue;
    snprintf(host, sizeof host, "host%d", i % 3);
    msg_bucket_expired(host, i);
    expired++;
  }
  int ok = msg_expire_all();
  g_verbose = false;
  int i = 0;
  for (i = 0; i < 3; i++) {
    test_mid(i, mid, (int)sizeof mid);
    printf("searching (%s)\n", mid);
    msg_hit *hits = msg_find(mid);
    if (hits && i % 5 == 4) printf("Shoudl have failed as expired it %d\n", i);
    if (!hits && i % 5 != 4) {
      printf("COULD NOT FIND ENTRY\n");
      ok = 0;
    }
    msg_find_free(hits);
  }
  // msg_expire_file adds this id in the middle of its run, so finding it shows that an add made
  // during a rewrite is kept.
  msg_hit *caught = msg_find("<testexp>");
  if (!caught) ok = 0;
  for (msg_hit *h = caught; h; h = h->next) imsg("Found one (%s) %d:%d\n", h->host, h->gid, h->number);
  msg_find_free(caught);
  imsg("tested %d entries, expired %d entries\n", i, expired);
  g_self_test = false;
  return ok;
}

// Prints up to ten records from the front of each data file, in file order rather than by chain.
// The first is the zero record.
int test_dump(void) {
  mutex_guard lock(MUTEX_MSG);
  for (int k = 0; k < MSG_FILES; k++) {
    if (!g_file[k]) {
      imsg("seek failed\n");
      continue;
    }
    for (int i = 0; i < 10; i++) {
      msg_rec r;
      long long at = (long long)i * MSG_REC_SIZE;
      if (pread(fileno(g_file[k]), &r, MSG_REC_SIZE, (off_t)at) != MSG_REC_SIZE) {
        imsg("Read failed in msg lookup %d %s\n", (int)at, strerror(errno));
        break;
      }
      imsg("[%d,%d,%d]bkt=%d gid=%d:%d h1=%x h2=%x %d  \n", (int)at, slot_of(r.hash1), file_of(r.hash1), r.bucket,
           r.gid, r.number, r.hash1, r.hash2, r.previous);
    }
  }
  return 1;
}

}  // namespace

int msg_init(const char *folder) {
  mutex_guard lock(MUTEX_MSG);
  lib_ncpy(g_folder, folder ? folder : "", MSG_PATH_SIZE - 1);
  for (int k = 0; k < MSG_FILES; k++) open_data(k);
  hostid_load();
  for (int k = 0; k < MSG_FILES; k++) {
    if (!g_file[k]) {
      emsg("rebuild_htables failing\n");
      break;
    }
    // Needs both the file and the zeroed table from open_data, hence the separate pass after the
    // opens.
    rebuild_heads(k);
  }
  return 1;
}

int msg_exit(void) {
  mutex_guard lock(MUTEX_MSG);
  for (int k = 0; k < MSG_FILES; k++) close_data(k);
  if (g_expired_file) DFCLOSE(g_expired_file);
  g_expired_file = nullptr;
  bool writing = true;
  for (int k = 0; k < MSG_FILES; k++) {
    if (!g_head[k]) continue;
    // After the first table file that cannot be opened no more are tried, but the loop goes on so
    // that the remaining tables are still freed.
    if (writing) {
      char name[32], path[MSG_PATH_SIZE], tmp[MSG_PATH_SIZE];
      snprintf(name, sizeof name, "out_table_%d.dat", k);
      folder_file(name, path);
      snprintf(name, sizeof name, "out_table_%d.tmp", k);
      folder_file(name, tmp);
      FILE *f = DFOPEN(tmp, "wb");
      if (!f) {
        writing = false;
      } else {
        size_t n = dfwrite(g_head[k], sizeof(uint32_t), MSG_SLOTS, f, __FILE__, __LINE__);
        // The finish call stands first so that it runs even after a short write. The temporary
        // file takes the real name only when all MSG_SLOTS entries were written.
        if (!lib_file_finish_tmp(f, __FILE__, __LINE__) || n != MSG_SLOTS ||
            !lib_file_commit_tmp(tmp, path, __FILE__, __LINE__))
          remove(tmp);
      }
    }
    DFREE(g_head[k]);
    g_head[k] = nullptr;
  }
  hosts_free();
  g_expired.clear();
  return 1;
}

// Gives the host's id, making and recording one for a new name. 0 means a refused name, a full
// table or a failed write, and callers take it as failure.
int msg_hostid_get(const char *host) {
  if (!host || !host_name_ok(host)) {
    emsg("msg: not a host name (%.100s)\n", lib_nonnull(host));
    return 0;
  }
  // msg_add and msg_bucket_expired call this with MSG already held, so the lock must let its
  // holder take it again.
  mutex_guard lock(MUTEX_MSG);
  if (host_node *h = host_lookup(host)) return h->id;
  int id = g_host_max + 1;
  if (id > MSG_MAX_HOSTS) {
    emsg("hostid exceeded valid range\n");
    return 0;
  }
  // The line goes out before the id is used: an id used but not on file would be given to
  // another host after a restart.
  char path[MSG_PATH_SIZE];
  folder_file("hostid.dat", path);
  FILE *f = DFOPEN(path, "a");
  bool ok = f && fprintf(f, "%s %d\n", host, id) > 0;
  // The line is buffered until the close, so a full disk may show up only here.
  if (f && DFCLOSE(f) != 0) ok = false;
  if (!ok) {
    emsg("msg: cannot record host id in %s %s\n", path, strerror(errno));
    return 0;
  }
  host_insert(host, id);
  return id;
}

// The pointer is used after the lock is released. It stays good until msg_exit, because a name in
// the table is not replaced before hosts_free.
const char *msg_hostid_name(int id) {
  mutex_guard lock(MUTEX_MSG);
  return host_name_of(id);
}

// Adds without looking for an earlier copy; exact repeats stay in the chain until an expire run
// drops them. A new host name gets an id on the way.
int msg_add(const char *message_id, const char *host, int bucket, int gid, int number) {
  uint32_t h1, h2;
  hist_hash(message_id ? message_id : "", &h1, &h2);
  mutex_guard lock(MUTEX_MSG);
  int id = msg_hostid_get(host);
  if (!id) return 0;
  msg_rec rec{h1, h2, 0, id, bucket, gid, number, 0};
  return append_locked(file_of(h1), rec) ? 1 : 0;
}

// Returns a list the caller frees with msg_find_free; NULL means no match or no open data file.
// Host names are copied, so the hits do not depend on the lock or the host table.
msg_hit *msg_find(const char *message_id) {
  uint32_t h1, h2;
  hist_hash(message_id ? message_id : "", &h1, &h2);
  int k = file_of(h1), slot = slot_of(h1);
  mutex_guard lock(MUTEX_MSG);
  if (!g_file[k] || !g_head[k]) {
    emsg("Null handle for msg file %d\n", k);
    return nullptr;
  }
  msg_hit *list = nullptr;
  uint32_t at = g_head[k][slot];
  // The step limit bounds the time spent under the lock and ends the walk on a chain that loops.
  for (int step = 0; step < MSG_CHAIN_MAX && at != 0; step++) {
    if (g_verbose) printf("Seek to %d [%d] h=%d h1=%d\n", (int)at, slot, k, (int)h1);
    msg_rec r;
    ssize_t n = pread(fileno(g_file[k]), &r, MSG_REC_SIZE, (off_t)at);
    if (n != MSG_REC_SIZE) {
      emsg("Read failed in msg lookup %d %s\n", (int)at, n < 0 ? strerror(errno) : "short read");
      break;
    }
    if (slot_of(r.hash1) != slot) {
      printf("WRONG H %d!=%d\n", slot, slot_of(r.hash1));
      emsg("WRONG H %d!=%d\n", slot, slot_of(r.hash1));
    }
    if (file_of(r.hash1) != k) emsg("WRONG K %d!=%d\n", k, file_of(r.hash1));
    if (g_verbose) printf("ismatch %d=%d   %d=%d\n", (int)h1, (int)r.hash1, (int)h2, (int)r.hash2);
    // A slot is shared by ids with different hashes, so both words are compared for each record.
    if (r.hash1 == h1 && r.hash2 == h2) {
      msg_hit *hit = (msg_hit *)DMALLOC(sizeof(msg_hit));
      hit->host = DSTRDUP(host_name_of(r.host));
      hit->bucket = r.bucket;
      hit->gid = r.gid;
      hit->number = r.number;
      // The chain runs from newest to oldest and each hit goes in front, so the finished list is
      // oldest first. test_find relies on this when it takes the last hit as the newest.
      hit->next = list;
      list = hit;
    }
    // A record that points at itself would otherwise be listed again until the step limit.
    if (r.previous == at) break;
    at = r.previous;
  }
  return list;
}

void msg_find_free(msg_hit *list) {
  while (list) {
    msg_hit *next = list->next;
    DFREE(list->host);
    DFREE(list);
    list = next;
  }
}

// Only notes the bucket. Its records are still found until msg_expire_all loads the notes and
// rewrites the data files.
int msg_bucket_expired(const char *host, int bucket) {
  mutex_guard lock(MUTEX_MSG);
  int id = msg_hostid_get(host);
  if (!id) return 0;
  if (!g_expired_file) {
    char path[MSG_PATH_SIZE];
    folder_file("msgbkt.dat", path);
    g_expired_file = DFOPEN(path, "ab");
    if (!g_expired_file) {
      emsg("msg: cannot open %s %s\n", path, strerror(errno));
      return 0;
    }
    // Appends after a record cut by a crash would all be read askew.
    struct stat st;
    // Cuts back to a multiple of 12 bytes: a file of 30 bytes has 6 left over and becomes 24, two
    // whole records.
    if (fstat(fileno(g_expired_file), &st) == 0 && st.st_size % EXPIRED_REC_SIZE != 0 &&
        ftruncate(fileno(g_expired_file), st.st_size - st.st_size % EXPIRED_REC_SIZE) != 0)
      emsg("msg: cannot cut %s %s\n", path, strerror(errno));
  }
  int32_t rec[3] = {id, bucket, 0};
  // The flush hands each mark to the system before 1 is returned, so a stop of the process does
  // not lose it in the buffer.
  if (dfwrite(rec, EXPIRED_REC_SIZE, 1, g_expired_file, __FILE__, __LINE__) != 1 || fflush(g_expired_file) != 0) {
    emsg("msg: cannot record expired bucket %s\n", strerror(errno));
    return 0;
  }
  return 1;
}

// Rewrites data file k without expired, repeated and blank records. The temporary names are the
// same for each k, so two runs must not overlap. MSG is held just for the size and the swap, which
// lets adds and finds go on during the sorting. A failure before the swap returns 0 and leaves the
// live file in use.
int msg_expire_file(int k) {
  char path[MSG_PATH_SIZE], old_path[MSG_PATH_SIZE + 8], newp[MSG_PATH_SIZE], shell[MSG_PATH_SIZE];
  long long limit;  // whole records present when the expire started
  {
    mutex_guard lock(MUTEX_MSG);
    if (!g_file[k]) return 0;
    limit = g_size[k] / MSG_REC_SIZE;
  }
  data_path(k, path);
  lib_snprintf(old_path, (int)sizeof old_path, "%s_old", path);
  folder_file("shellnew.tmp", newp);
  // Heads of the new file are collected here while the live table keeps serving lookups.
  std::vector<uint32_t> head(MSG_SLOTS, 0);
  FILE *out = DFOPEN(newp, "wb");
  if (!out) {
    emsg("Unable to open file %s %s\n", newp, strerror(errno));
    return 0;
  }
  msg_rec zero{};
  bool ok = dfwrite(&zero, MSG_REC_SIZE, 1, out, __FILE__, __LINE__) == 1;
  // Starts after the zero record, so the first merged record already gets a nonzero offset.
  long long out_size = MSG_REC_SIZE;

  // 1-2: spread the records over the shell files by hash, so each is sorted on its own.
  long long read = 0;
  {
    // The inner scope ends before the merge, so the shell files are closed and complete when they
    // are read back.
    shell_set shells;
    for (int s = 0; s < MSG_SHELLS; s++) {
      char name[32];
      snprintf(name, sizeof name, "shell%d.tmp", s);
      shells.f[s] = DFOPEN(folder_file(name, shell), "wb");
      if (!shells.f[s]) {
        emsg("Unable to open file %s %s\n", shell, strerror(errno));
        DFCLOSE(out);
        remove(newp);
        return 0;
      }
    }
    FILE *in = DFOPEN(path, "rb");
    if (!in) {
      emsg("Unable to open file %s %s\n", path, strerror(errno));
      DFCLOSE(out);
      remove(newp);
      return 0;
    }
    msg_rec r;
    // Stops at the size noted at the start, although the file may be growing. read is what was
    // really taken, and the copy of late records begins from it.
    while (read < limit && dfread(&r, MSG_REC_SIZE, 1, in, __FILE__, __LINE__) == 1) {
      read++;
      // shell_merge starts each slot's chain at 0 and sets its head, so the records of one slot
      // have to meet in the same shell file.
      if (dfwrite(&r, MSG_REC_SIZE, 1, shells.f[r.hash1 % MSG_SHELLS], __FILE__, __LINE__) != 1) ok = false;
    }
    DFCLOSE(in);
    if (g_self_test) msg_add("<testexp>", "expirehost", 1, 2, 3);
  }

  // 3-5: each shell's slots, cleaned, into the new file.
  int blank = 0, kept = 0, dups_before = g_duplicate_count, expired_before = g_expired_count;
  for (int s = 0; s < MSG_SHELLS && ok; s++) {
    char name[32];
    snprintf(name, sizeof name, "shell%d.tmp", s);
    struct stat st;
    folder_file(name, shell);
    if (stat(shell, &st) == 0 && st.st_size == 0) continue;
    if (!shell_merge(shell, out, &out_size, head.data(), &blank, &kept)) ok = false;
  }
  // Runs after a failed merge too, so the shell files do not stay behind.
  for (int s = 0; s < MSG_SHELLS; s++) {
    char name[32];
    snprintf(name, sizeof name, "shell%d.tmp", s);
    remove(folder_file(name, shell));
  }
  imsg("==Expired %d duplicates, %d blank, size change %d/%d\n", g_duplicate_count - dups_before, blank, kept,
       (int)read);
  imsg("Expired %d items from buckets that expired\n", g_expired_count - expired_before);
  if (!lib_file_finish_tmp(out, __FILE__, __LINE__)) ok = false;
  if (!ok) {
    emsg("Unable to write file %s %s\n", newp, strerror(errno));
    remove(newp);
    return 0;
  }

  // 6: swap under the lock. The live file keeps its name throughout: it is first linked to its
  // "_old" name, then the new file is renamed over it in one step.
  mutex_guard lock(MUTEX_MSG);
  // link fails when the target exists, so the copy from the previous expire goes first. On a first
  // run there is none, which ENOENT allows.
  if (remove(old_path) != 0 && errno != ENOENT) emsg("Could not remove old file %s %s\n", path, strerror(errno));
  if (link(path, old_path) != 0) {
    emsg("Could not rename old file %s %s\n", path, strerror(errno));
    remove(newp);
    return 0;
  }
  if (!lib_file_commit_tmp(newp, path, __FILE__, __LINE__)) {
    emsg("Could not rename old file %s %s\n", path, strerror(errno));
    remove(newp);
    return 0;
  }
  // The open handle still refers to the old file after the rename; without the reopening, adds
  // would go on into the file now named "_old".
  close_data(k);
  uint32_t *old_head = g_head[k];
  g_head[k] = nullptr;
  open_data(k);
  // The offsets collected during the merge fit the new file exactly, so it need not be read again
  // to rebuild the heads.
  if (g_head[k]) memcpy(g_head[k], head.data(), MSG_SLOTS * sizeof(uint32_t));
  if (old_head) DFREE(old_head);

  // Records added while the shells were written lie past what was read in the old file.
  int added = 0;
  FILE *old = DFOPEN(old_path, "rb");
  if (old) {
    if (fseek(old, (long)(read * MSG_REC_SIZE), SEEK_SET) != 0) {
      emsg("fseek failed thats odd %d %s\n", (int)(read * MSG_REC_SIZE), strerror(errno));
    } else {
      msg_rec r;
      while (dfread(&r, MSG_REC_SIZE, 1, old, __FILE__, __LINE__) == 1)
        if (append_locked(k, r)) added++;
    }
    DFCLOSE(old);
  }
  imsg("------ ADded %d entries found since expire of this bucket started from %d\n", added, (int)read);
  return 1;
}

int msg_expire_all(void) {
  // Has to come before the rewrites, as shell_merge drops what is in the set by then.
  expired_load();
  g_duplicate_count = 0;
  g_expired_count = 0;
  int ok = 1;
  // A file that fails is left as it was and the others are still done; the result is 1 only when
  // each succeeded.
  for (int k = 0; k < MSG_FILES; k++)
    if (!msg_expire_file(k)) ok = 0;
  imsg("Expired %d duplicates and %d items from deleted buckets\n", g_duplicate_count, g_expired_count);
  return ok;
}

// "find" and "expire" look for the entries that "create" adds, so that one is run first. An
// unknown or NULL name gives 0.
int msg_test(const char *name) {
  if (!name) name = "";
  printf("Running -index test (%s)\n", name);
  int ok = 0;
  if (strcmp(name, "create") == 0)
    ok = test_create();
  else if (strcmp(name, "find") == 0)
    ok = test_find();
  else if (strcmp(name, "expire") == 0)
    ok = test_expire();
  else if (strcmp(name, "dump") == 0)
    ok = test_dump();
  else
    printf("Unknown test use create or find\n");
  fflush(stdout);
  return ok;
}
