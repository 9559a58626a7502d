// The long-term history: a queue in memory per bucket, the "add" files it is written to, and
// the nightly merge into the sorted "bkt" files and their "idx" indexes that lookups read.
//
// Lock kind 90 (LONG) guards the queues; the named lock "histlong" serialises the writers of
// the "add" files and the cursor. A merge replaces a bucket's files while lookups hold the
// swap latch shared, so no lookup pairs one generation's index with another's records.
#include "news/store/long.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "news/news.h"
#include "news/settings/nini.h"
#include "news/settings/nlib.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "runtime/coding.h"
#include "runtime/dfopen.h"
#include "runtime/emsg.h"
#include "runtime/lib_escape.h"
#include "runtime/lib_file.h"
#include "runtime/mutex.h"

namespace {

constexpr const char *k_writers = "histlong";
enum { WRITERS_WAIT = 2, SCAN_CHUNK = 256, TEST_IDS = 9500, READ_CHUNK = 4096 };

std::vector<long_rec> g_queue[LONG_BUCKETS];  // oldest first; written newest first
std::atomic<int> g_queued;
std::atomic<bool> g_flushing;  // an adder is writing a bucket out
int g_cursor;  // under "histlong"
std::shared_mutex g_swap;
std::mutex g_bucket_lock[LONG_BUCKETS];  // a merge against a delete in the same bucket

std::atomic<int> g_expired, g_dup, g_ok, g_lookups, g_found;

void rec_put(const long_rec &r, unsigned char *b) {
  coding_put32(b, r.hash1);
  coding_put32(b + 4, r.hash2);
  coding_put32(b + 8, (uint32_t)r.gid);
  coding_put32(b + 12, (uint32_t)r.number);
}
long_rec rec_get(const unsigned char *b) {
  return long_rec{coding_get32(b), coding_get32(b + 4), (int32_t)coding_get32(b + 8), (int32_t)coding_get32(b + 12)};
}

int slot_of(uint32_t hash1) { return (int)(hash1 % LONG_SLOTS); }
int bucket_of(uint32_t hash1) { return (int)(hash1 % LONG_BUCKETS); }

long long file_size(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 ? (long long)st.st_size : 0;
}

// All records of a file, at most cap; 0 when it cannot be opened.
int read_records(const char *path, std::vector<long_rec> &out, size_t cap) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<unsigned char> b((size_t)READ_CHUNK * LONG_REC_SIZE);
  long long at = 0;
  while (out.size() < cap) {
    ssize_t n = pread(fd, b.data(), b.size(), at);
    if (n < LONG_REC_SIZE) break;
    for (ssize_t i = 0; i + LONG_REC_SIZE <= n && out.size() < cap; i += LONG_REC_SIZE) out.push_back(rec_get(&b[(size_t)i]));
    at += n - n % LONG_REC_SIZE;
  }
  close(fd);
  return 1;
}

// Writes the bytes to a new file at path and syncs it. 1 when all of it is on disk.
int write_synced(const char *path, const unsigned char *bytes, size_t len) {
  FILE *f = DFOPEN(path, "wb");
  int ok = f && (len == 0 || fwrite(bytes, 1, len, f) == len);
  if (f && !lib_file_finish_tmp(f, __FILE__, __LINE__)) ok = 0;
  if (!ok) emsg("long: Unable to write (%s) %s\n", path, strerror(errno));
  return ok;
}

// Appends records to the end of f, newest (last) first. 1 when all were written.
int append_records(FILE *f, const long_rec *recs, size_t n, bool newest_first) {
  std::vector<unsigned char> b(n * LONG_REC_SIZE);
  for (size_t i = 0; i < n; i++) rec_put(recs[newest_first ? n - 1 - i : i], &b[i * LONG_REC_SIZE]);
  return (b.empty() || fwrite(b.data(), 1, b.size(), f) == b.size()) && fflush(f) == 0;
}

// Appends the bucket's queue to its open "add" file; the records stay queued when the write
// fails (a repeat of some of them is harmless).
void write_queue(int bucket, FILE *f) {
  std::vector<long_rec> take;
  {
    mutex_guard lock(MUTEX_LONG);
    take.swap(g_queue[bucket]);
  }
  if (take.empty()) return;
  if (!append_records(f, take.data(), take.size(), true)) {
    char path[LONG_TEXT_SIZE];
    emsg("long: Unable to write (%s) %s\n", long_path(bucket, "add", path), strerror(errno));
    mutex_guard lock(MUTEX_LONG);
    g_queue[bucket].insert(g_queue[bucket].begin(), take.begin(), take.end());
    return;
  }
  g_queued -= (int)take.size();
}

// Sorted: slots descending, then hash2 ascending; equal records keep their order, so the newer
// copy read first is found first.
void sort_records(std::vector<long_rec> &v) {
  std::stable_sort(v.begin(), v.end(), [](const long_rec &a, const long_rec &b) {
    int sa = slot_of(a.hash1), sb = slot_of(b.hash1);
    if (sa != sb) return sa > sb;
    return a.hash2 < b.hash2;
  });
}

// Writes the sorted records and their index as new files and puts them in place of the old
// ones. 1 when the new files were written.
int write_sorted(int bucket, const std::vector<long_rec> &recs) {
  char bkt[LONG_TEXT_SIZE], idx[LONG_TEXT_SIZE], bkt_tmp[LONG_TEXT_SIZE], idx_new[LONG_TEXT_SIZE];
  char old[LONG_TEXT_SIZE];
  long_path(bucket, "bkt", bkt);
  long_path(bucket, "idx", idx);
  long_path(bucket, "bkt_tmp", bkt_tmp);
  long_path(bucket, "idx_new", idx_new);
  std::vector<unsigned char> b(recs.size() * LONG_REC_SIZE);
  std::vector<uint32_t> entry(LONG_SLOTS, (uint32_t)LONG_NO_ENTRY);
  for (size_t i = 0; i < recs.size(); i++) {
    rec_put(recs[i], &b[i * LONG_REC_SIZE]);
    uint32_t &e = entry[(size_t)slot_of(recs[i].hash1)];
    if (e == (uint32_t)LONG_NO_ENTRY) e = (uint32_t)i;
  }
  std::vector<unsigned char> ib((size_t)LONG_SLOTS * 4);
  for (size_t s = 0; s < entry.size(); s++) coding_put32(&ib[s * 4], entry[s]);
  int ok = write_synced(bkt_tmp, b.data(), b.size()) && write_synced(idx_new, ib.data(), ib.size());
  // Left by a layout that renamed the old files aside first.
  unlink(long_path(bucket, "idx_old", old));
  unlink(long_path(bucket, "bkt_old", old));
  // "idx_new" goes first: left alone, it tells the next start that "bkt" was replaced.
  if (!ok) {
    unlink(idx_new);
    unlink(bkt_tmp);
    return 0;
  }
  std::unique_lock<std::shared_mutex> swap(g_swap);
  if (!lib_file_commit_tmp(bkt_tmp, bkt, __FILE__, __LINE__)) {
    emsg("long: rename failed %s %s\n", bkt, strerror(errno));
    unlink(idx_new);
    unlink(bkt_tmp);
    return 0;
  }
  if (!lib_file_commit_tmp(idx_new, idx, __FILE__, __LINE__)) {
    emsg("long: rename failed %s %s\n", idx, strerror(errno));
    unlink(idx_new);
    return 0;
  }
  return 1;
}

// Word 1 sums the 2nd, 4th... four bytes of an id: the number is written twice to reach them,
// so the ids spread over the buckets and slots.
void test_id(char *id, int size, int n) { snprintf(id, (size_t)size, "<%05d%05d@long.test>", n, n); }

int print_progress(int n, int total) {
  if (n % 1000 == 1) printf("upto %d/%d\n", n, total);
  return 1;
}

}  // namespace

char *long_path(int bucket, const char *ending, char *buf) {
  char name[LONG_TEXT_SIZE];
  snprintf(name, sizeof name, "long/long_%d.%s", bucket, ending);
  return hist_path(name, buf);
}

int long_queued(void) { return g_queued.load(); }

int long_add(uint32_t hash1, uint32_t hash2, int gid, int number) {
  long_rec r{hash1, hash2, gid, number};
  return long_add_run(&r, 1);
}

int long_add_run(const long_rec *recs, int count) {
  if (count <= 0) return 1;
  {
    mutex_guard lock(MUTEX_LONG);
    for (int i = 0; i < count; i++) g_queue[bucket_of(recs[i].hash1)].push_back(recs[i]);
  }
  // Past the limit one adder writes a bucket out; the others go on rather than queue behind it
  // for the writers' lock, whose wait is a nap of many milliseconds.
  if ((g_queued += count) > LONG_QUEUE_MAX && !g_flushing.exchange(true)) {
    long_flush(-1);
    g_flushing.store(false);
  }
  return 1;
}

int long_add_mid(const char *message_id, int gid, int number) {
  uint32_t w1, w2;
  hist_hash(message_id, &w1, &w2);
  return long_add(w1, w2, gid, number);
}

int long_flush(int bucket) {
  if (!OBJECT_LOCK(k_writers, WRITERS_WAIT)) return 0;
  if (bucket >= 0 && bucket < LONG_BUCKETS) g_cursor = bucket;
  bool empty;
  {
    mutex_guard lock(MUTEX_LONG);
    empty = g_queue[g_cursor].empty();
  }
  char path[LONG_TEXT_SIZE];
  long_path(g_cursor, "add", path);
  // An empty queue makes no file, so a merge passes over the buckets nothing was added to.
  FILE *f = empty ? nullptr : DFOPEN(path, "ab");
  if (!f && !empty) {
    lib_mkdir_parents(path, 0700);
    f = DFOPEN(path, "ab");
  }
  if (!f && !empty) {
    emsg("long: Unable top open (%s) %s\n", strerror(errno), path);
  } else if (f) {
    write_queue(g_cursor, f);
    dfclose(f, __FILE__, __LINE__);
  }
  g_cursor = (g_cursor + 1) % LONG_BUCKETS;
  OBJECT_RELEASE(k_writers);
  return 1;
}

int long_flush_all(void) {
  for (int b = 0; b < LONG_BUCKETS; b++) long_flush(b);
  return 1;
}

int long_lookup(const char *message_id, int *gid, int *number, char *err) {
  return long_find(message_id, gid, number, err, 0);
}

int long_find(const char *message_id, int *gid, int *number, char *err, int del) {
  uint32_t w1, w2;
  hist_hash(message_id, &w1, &w2);
  return long_find_words(w1, w2, gid, number, err, del);
}

int long_find_words(uint32_t hash1, uint32_t hash2, int *gid, int *number, char *err, int del) {
  g_lookups++;
  if (err) err[0] = 0;
  int bucket = bucket_of(hash1), slot = slot_of(hash1);
  char path[LONG_TEXT_SIZE];
  std::unique_lock<std::mutex> deleting;
  if (del) deleting = std::unique_lock<std::mutex>(g_bucket_lock[bucket]);
  std::shared_lock<std::shared_mutex> swap(g_swap);
  int fd = open(long_path(bucket, "idx", path), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (err) snprintf(err, LONG_TEXT_SIZE, "Unable to open %.800s %s", path, strerror(errno));
    return 0;
  }
  unsigned char e[4];
  uint32_t entry = pread(fd, e, sizeof e, (off_t)slot * 4) == (ssize_t)sizeof e ? coding_get32(e) : 0;
  close(fd);
  fd = open(long_path(bucket, "bkt", path), (del ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) {
    if (err) snprintf(err, LONG_TEXT_SIZE, "Unable to open %.800s %s", path, strerror(errno));
    return 0;
  }
  int found = 0, scanned = 0;
  if (entry != (uint32_t)LONG_NO_ENTRY) {
    unsigned char b[(size_t)SCAN_CHUNK * LONG_REC_SIZE];
    long long at = (long long)entry * LONG_REC_SIZE;
    bool more = true;
    while (more && !found) {
      ssize_t n = pread(fd, b, sizeof b, at);
      if (n < LONG_REC_SIZE) break;
      for (ssize_t i = 0; i + LONG_REC_SIZE <= n; i += LONG_REC_SIZE, at += LONG_REC_SIZE) {
        long_rec r = rec_get(b + i);
        if (slot_of(r.hash1) != slot) {
          more = false;
          break;
        }
        if (r.hash1 != hash1 || r.hash2 != hash2) {
          scanned++;
          continue;
        }
        *gid = r.gid;
        *number = r.number;
        found = 1;
        g_found++;
        if (del) {
          r.hash2 = 0;
          r.number = 0;
          unsigned char w[LONG_REC_SIZE];
          rec_put(r, w);
          if (pwrite(fd, w, sizeof w, at) != (ssize_t)sizeof w) emsg("long: delete failed (%s) %s\n", path, strerror(errno));
        }
        break;
      }
    }
  }
  close(fd);
  if (!found && err) snprintf(err, LONG_TEXT_SIZE, "Not found, scanned %d entries", scanned);
  return found;
}

int long_expire_bucket(int bucket) {
  char add[LONG_TEXT_SIZE], add_tmp[LONG_TEXT_SIZE], bkt[LONG_TEXT_SIZE];
  long_path(bucket, "add", add);
  long_path(bucket, "add_tmp", add_tmp);
  long_path(bucket, "bkt", bkt);
  long_flush(bucket);
  std::lock_guard<std::mutex> merging(g_bucket_lock[bucket]);
  if (!OBJECT_LOCK(k_writers, WRITERS_WAIT)) return 0;
  if (!lib_file_exists(add_tmp)) {
    if (rename(add, add_tmp) != 0 && errno != ENOENT) emsg("long: rename failed (%s) %s\n", add_tmp, strerror(errno));
  } else if (lib_file_exists(add)) {
    // A merge that failed kept its input: the newer records join it rather than replace it.
    std::vector<long_rec> newer;
    read_records(add, newer, (size_t)-1);
    FILE *f = DFOPEN(add_tmp, "ab");
    int ok = f && append_records(f, newer.data(), newer.size(), false);
    if (f && !lib_file_finish_tmp(f, __FILE__, __LINE__)) ok = 0;
    if (ok) unlink(add);
    else emsg("long: Unable to append (%s) %s\n", add_tmp, strerror(errno));
  }
  OBJECT_RELEASE(k_writers);

  size_t cap = (size_t)((file_size(add_tmp) + file_size(bkt)) / LONG_REC_SIZE + 100);
  std::vector<long_rec> adds;
  if (!read_records(add_tmp, adds, cap)) return 0;
  std::vector<long_rec> recs;
  recs.reserve(cap);
  const long_rec *prev = nullptr;
  for (const long_rec &r : adds) {
    bool repeat = prev && prev->gid == r.gid && prev->number == r.number;
    prev = &r;
    if (repeat) {
      g_dup++;
      continue;
    }
    if (r.gid >= 0) {
      int low = 0, high = 0, count = 0;
      bool has_range = group_range(r.gid, &low, &high, &count) == 1;
      if (r.number == 0 || (has_range && r.number < low)) {
        g_expired++;
        continue;
      }
      g_ok++;
    }
    recs.push_back(r);
  }
  read_records(bkt, recs, cap);
  sort_records(recs);
  if (!write_sorted(bucket, recs)) return 0;
  unlink(add_tmp);
  return 1;
}

int long_expire_all(void) {
  g_expired = 0;
  g_dup = 0;
  g_ok = 0;
  for (int b = 0; b < LONG_BUCKETS; b++) long_expire_bucket(b);
  return 1;
}

int long_remove_files(void) {
  char path[LONG_TEXT_SIZE];
  for (int b = 0; b < LONG_BUCKETS; b++) {
    for (const char *ending : {"add", "bkt", "idx"}) unlink(long_path(b, ending, path));
  }
  return 1;
}

char *long_stats_text(char *text) {
  snprintf(text, LONG_TEXT_SIZE, "LongHist: %d expired, %d dup, %d ok, %d lookups, %d found", g_expired.load(),
           g_dup.load(), g_ok.load(), g_lookups.load(), g_found.load());
  return text;
}

int long_recover(void) {
  int finished = 0;
  for (int b = 0; b < LONG_BUCKETS; b++) {
    char idx[LONG_TEXT_SIZE], idx_new[LONG_TEXT_SIZE], bkt_tmp[LONG_TEXT_SIZE], add_tmp[LONG_TEXT_SIZE];
    // With "bkt_tmp" still there the old pair is in place and the next merge starts again.
    if (!lib_file_exists(long_path(b, "idx_new", idx_new)) || lib_file_exists(long_path(b, "bkt_tmp", bkt_tmp))) continue;
    std::unique_lock<std::shared_mutex> swap(g_swap);
    if (!lib_file_commit_tmp(idx_new, long_path(b, "idx", idx), __FILE__, __LINE__)) {
      emsg("long: rename failed %s %s\n", idx, strerror(errno));
      continue;
    }
    // Its records are in the new "bkt": merged again they would be there twice.
    unlink(long_path(b, "add_tmp", add_tmp));
    imsg("long: finished the merge of bucket %d a stop interrupted\n", b);
    finished++;
  }
  return finished;
}

int long_requeue_recent(void) {
  int queued = 0;
  hist_newest(LONG_QUEUE_MAX, [](void *user, const HistRec *r) {
    if (r->gid < 0 || r->number < 0 || (r->w1 == -1 && r->w2 == -1)) return;
    long_add((uint32_t)r->w1, (uint32_t)r->w2, r->gid, r->number);
    ++*static_cast<int *>(user);
  }, &queued);
  imsg("long: queued %d recent history records again after an unclean stop\n", queued);
  return queued;
}

int long_test(void) {
  emsg("long: Running long unit test\n");
  printf("long: Unit test starts, deleting long history files\n");
  long_remove_files();
  printf("long: Generate data\n");
  char id[100];
  // Group n, number n / 2 + 1: a merge drops number 0, so none is 0.
  for (int n = 0; n < TEST_IDS; n++) {
    test_id(id, sizeof id, n);
    long_add_mid(id, n, n / 2 + 1);
  }
  printf("long: Do expire sort\n");
  long_expire_all();
  printf("long: Check if lookups now work\n");
  int good = 0;
  for (int n = 0; n < TEST_IDS; n++) {
    test_id(id, sizeof id, n);
    print_progress(n + 1, TEST_IDS);
    int gid = -1, number = -1;
    char err[LONG_TEXT_SIZE];
    if (!long_lookup(id, &gid, &number, err)) {
      printf("Missing (%s)\n", id);
      fflush(stdout);
      MY_ABORT();
    }
    if (gid == n && number == n / 2 + 1) good++;
  }
  if (good == TEST_IDS) printf("long: Test worked %d ok\n", good);
  else printf("Could not find them all, got %d good ones\n", good);
  fflush(stdout);
  emsg("long: Running long unit test -- FINISHED %d GOOD\n", good);
  return good == TEST_IDS;
}
