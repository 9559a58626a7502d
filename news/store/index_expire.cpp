// Changing the group article index in place: deleting one record, expiring a group's files, and
// the one-time conversion from the old single files.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "news/news.h"
#include "news/settings/nini.h"
#include "news/store/db.h"
#include "news/store/group.h"
#include "news/store/index_int.h"
#include "runtime/emsg.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_file.h"
#include "runtime/mutex.h"

namespace {

enum {
  k_max_items_default = 10000000,
  k_max_gap_default = 20000,
  k_range_suspect = 10000000,
  k_added_limit = 1000,
  k_old_files = 20,
  k_upto_every = 15000,
  k_log_every = 10000,
};

// A file expiry and a deletion change a group's index file outside lock 70: one at a time per
// group (its hold), and the group's flushes wait meanwhile. Taken before lock 70.
std::mutex g_hold_mu;
std::condition_variable g_hold_cv;

const char *gname(int gid) {
  const char *n = group_name_ptr(gid);
  return n ? n : "";
}

int setting(int row, int deflt) {
  int v = nini_int(nullptr, row);
  return v > 0 ? v : deflt;
}

int is_gone(int slot, int *bodycache) {
  *bodycache = 0;
  return slot < 0 || db_bucket_gone(slot, bodycache);
}

bool never_written(const IdxRec &r) {
  static const IdxRec zero{};
  return memcmp(&r, &zero, sizeof r) == 0;
}

void work_path(const char *name, char *buf) {
  char tmp[NEWS_TEXT_SIZE];
  news_work_file(name, tmp);
  snprintf(buf, IDX_TEXT_SIZE, "%s", tmp);
}

int write_upto(int offset, int file) {
  char path[IDX_TEXT_SIZE], text[32];
  work_path("version2.upto", path);
  snprintf(text, sizeof text, "%d\n%d\n", offset, file);
  if (!lib_file_replace_text(path, text, 0700)) {
    emsg("Unable to write (%s) %s\n", path, strerror(errno));
    return 0;
  }
  return 1;
}

// Waits for the group's hold and takes it, once its queued records are written (or could not
// be). 0 when there is no such group.
int hold_take(int gid) {
  std::unique_lock<std::mutex> held(g_hold_mu);
  for (;;) {
    {
      mutex_guard lock(MUTEX_IDX);
      if (!g_idx_groups || isbadgid(gid)) return 0;
      if (!g_idx_groups[gid].hold) {
        idx_flush_locked(gid);
        g_idx_groups[gid].hold = 1;
        return 1;
      }
    }
    g_hold_cv.wait(held);
  }
}

void hold_give(int gid) {
  {
    std::lock_guard<std::mutex> held(g_hold_mu);
    mutex_guard lock(MUTEX_IDX);
    if (g_idx_groups && gid >= 0 && gid < g_idx_ngids) g_idx_groups[gid].hold = 0;
  }
  g_hold_cv.notify_all();
}

}  // namespace

namespace {

int delete_as(int gid, int number, int mark) {
  // A queued copy must not land over the deletion later, nor an expiry of the file write its
  // older copy back.
  if (number < 0 || !hold_take(gid)) return 0;
  char path[IDX_TEXT_SIZE];
  int fd = idx_open_file(gid, number, O_RDWR, path);
  off_t at = (off_t)(number % IDX_FILE_RECS) * IDX_REC_SIZE;
  IdxRec r{};
  int ok = fd >= 0 && pread(fd, &r, sizeof r, at) == (ssize_t)sizeof r;
  if (ok) {
    r.head_bucket = mark;
    r.body_bucket = mark;
    idx_write_begin(gid);
    ok = pwrite(fd, &r, sizeof r, at) == (ssize_t)sizeof r;
    idx_write_end(gid);
  }
  if (fd >= 0) close(fd);
  {
    // A block loaded before the write would still show the article.
    mutex_guard lock(MUTEX_IDX);
    idx_forget_block_locked(gid);
  }
  hold_give(gid);
  if (ok) {
    // The journal may still hold the record as it was queued: a start would bring the article
    // back but for the deletion appended after it.
    r.gid = gid;
    r.number = number;
    idx_journal_only(&r);
  }
  return ok;
}

}  // namespace

int idx_delete(int gid, int number) { return delete_as(gid, number, -1); }

int idx_delete_uncounted(int gid, int number) { return delete_as(gid, number, IDX_UNCOUNTED); }

namespace {

// After a file's removal: a kept descriptor would go on reading the removed file's records.
void forget_fd(int gid) {
  mutex_guard lock(MUTEX_IDX);
  if (g_idx_groups && !isbadgid(gid)) idx_forget_fd_locked(gid);
}

// One file of a walk whose group is held already.
int expire_file_held(int gid, int file_first, int *first, int *last, int *count) {
  char path[IDX_TEXT_SIZE];
  int low = 0, high = 0, total = 0;
  group_range(gid, &low, &high, &total);
  idx_file_path(gid, file_first, path);
  if (file_first + IDX_FILE_RECS < low) {
    imsg("Removing expired index file (%s)\n", path);
    unlink(path);
    forget_fd(gid);
    return 1;
  }
  int max_items = setting(NINI_G_MAX_ITEMS, k_max_items_default);
  int max_gap = setting(NINI_G_MAX_GAP, k_max_gap_default);
  int by_range = nini_int(nullptr, NINI_G_EXPIRE_RANGE);
  const char *pulls = nini_str(nullptr, NINI_G_PULL);
  int nobody = nini_int(nullptr, NINI_G_EXPIRE_NOBODY) || !pulls || !*pulls;
  int ok = 1;
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    std::vector<IdxRec> buf(IDX_FILE_RECS);
    IdxRec *recs = buf.data();
    ssize_t got = pread(fd, recs, (size_t)IDX_FILE_RECS * IDX_REC_SIZE, 0);
    int n = got > 0 ? (int)(got / IDX_REC_SIZE) : 0;
    if (n == 0) {
      unlink(path);
      forget_fd(gid);
    } else {
      std::vector<IdxRec> before(recs, recs + n);
      for (int i = 0; i < n; i++) {
        IdxRec &r = recs[i];
        if (never_written(r)) continue;
        int number = file_first + i;
        int bc = 0;
        bool dead = is_gone(r.head_bucket, &bc);
        bool body_gone = r.body_bucket >= 0 && is_gone(r.body_bucket, &bc);
        if (body_gone || dead) {
          r.body_len = 0;
          r.body_bucket = -2;
          if (!(body_gone && bc)) dead = true;
        }
        if (r.body_len <= 0 && nobody) dead = true;
        if (high - number > max_items) dead = true;
        if (by_range && number < high - 2 * total) dead = true;
        if (dead) {
          // The walk's count leaves it out: a low mark passing it later must not count it out again.
          r.body_len = 0;
          r.body_bucket = IDX_UNCOUNTED;
          r.head_len = 0;
          r.head_bucket = IDX_UNCOUNTED;
        }
        if (r.head_len <= 0) continue;
        if (*first < 0 || number < *first) *first = number;
        if (number > *last) {
          if (*last > 0 && number - *last > max_gap) {
            imsg("Large gap in group %s so adjusting 'min' value %d-%d min=%d\n", gname(gid), *last, number, *first);
            *first = number;
            *count = 0;
          }
          *last = number;
        }
        (*count)++;
      }
      // Only what changed goes back, in runs.
      idx_write_begin(gid);
      for (int i = 0; i < n && ok;) {
        if (memcmp(&before[(size_t)i], &recs[i], IDX_REC_SIZE) == 0) {
          i++;
          continue;
        }
        int j = i + 1;
        while (j < n && memcmp(&before[(size_t)j], &recs[j], IDX_REC_SIZE) != 0) j++;
        size_t len = (size_t)(j - i) * IDX_REC_SIZE;
        if (pwrite(fd, &recs[i], len, (off_t)i * IDX_REC_SIZE) != (ssize_t)len) {
          emsg("Write of index failed %s\n", path);
          ok = 0;
        }
        i = j;
      }
      idx_write_end(gid);
    }
    close(fd);
  }
  return ok;
}

}  // namespace

int idx_expire_file(int gid, int file_first, int *first, int *last, int *count) {
  // Queued records go in first; then the group's flushes wait until the file is written back.
  // Another walk in the same group's file is waited for, never passed by: the file's articles
  // would be missing from this walk's range.
  if (!hold_take(gid)) return 1;
  int ok = expire_file_held(gid, file_first, first, last, count);
  hold_give(gid);
  return ok;
}

namespace {

// The group's index files by number, in the order of their numbers.
std::vector<int> group_files(int gid, char *dir) {
  snprintf(dir, IDX_TEXT_SIZE, "%s/%d/%d", g_idx_folder, gid % 500, gid);
  std::vector<int> files;
  if (DIR *d = opendir(dir)) {
    while (struct dirent *e = readdir(d)) {
      if (!strstr(e->d_name, ".idx")) continue;
      int file = atoi(e->d_name);
      if (file < 0 || file > INT32_MAX / IDX_FILE_RECS - 1) continue;
      files.push_back(file);
    }
    closedir(d);
  }
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

// 1 when no record holds number: neither its file nor the group's queue.
bool never_recorded(int gid, int number) {
  char path[IDX_TEXT_SIZE];
  IdxRec r{};
  int fd = idx_open_file(gid, number, O_RDONLY, path);
  if (fd >= 0) {
    if (pread(fd, &r, sizeof r, (off_t)(number % IDX_FILE_RECS) * IDX_REC_SIZE) != (ssize_t)sizeof r) r = IdxRec{};
    close(fd);
  }
  if (!never_written(r)) return false;
  mutex_guard lock(MUTEX_IDX);
  for (IdxNode *n = g_idx_groups[gid].cache; n; n = n->next)
    if (n->rec.number == number) return false;
  return true;
}

// 1 when a record holds a number above high: the group's marks are older than its articles (the
// group list files lost their latest record). A run of numbers a kill left unused lies between.
bool used_above(int gid, int high) {
  enum { k_look = 64 };
  IdxRec recs[k_look];
  for (long long from = (long long)high + 1, end = from + k_look; from < end && from <= INT_MAX;) {
    long long file_end = (from / IDX_FILE_RECS + 1) * IDX_FILE_RECS;
    int want = (int)(std::min(end, file_end) - from);
    char path[IDX_TEXT_SIZE];
    int fd = idx_open_file(gid, (int)from, O_RDONLY, path);
    ssize_t got = fd >= 0 ? pread(fd, recs, (size_t)want * IDX_REC_SIZE, (off_t)(from % IDX_FILE_RECS) * IDX_REC_SIZE) : 0;
    if (fd >= 0) close(fd);
    for (int i = 0; i < (got > 0 ? (int)(got / IDX_REC_SIZE) : 0); i++)
      if (!never_written(recs[i])) return true;
    from += want;
  }
  mutex_guard lock(MUTEX_IDX);
  for (IdxNode *n = g_idx_groups[gid].cache; n; n = n->next)
    if (n->rec.number > high) return true;
  return false;
}

// The group's records, every one of them (the group held): the lowest live number (-1: none),
// the highest number any record holds (-1: none) and the live records.
void count_records(int gid, int *first, int *last, int *live) {
  *first = *last = -1;
  *live = 0;
  std::vector<IdxRec> queued;
  {
    // Records a write could not put in the files yet stand for their numbers.
    mutex_guard lock(MUTEX_IDX);
    for (IdxNode *n = g_idx_groups[gid].cache; n; n = n->next) queued.push_back(n->rec);
  }
  auto take = [&](const IdxRec &r, int number) {
    if (never_written(r)) return;
    *last = std::max(*last, number);
    if (!idx_rec_live(&r)) return;
    (*live)++;
    if (*first < 0 || number < *first) *first = number;
  };
  std::vector<char> in_queue;
  char dir[IDX_TEXT_SIZE];
  std::vector<IdxRec> recs(IDX_FILE_RECS);
  for (int file : group_files(gid, dir)) {
    char path[IDX_TEXT_SIZE];
    int fd = idx_open_file(gid, file * IDX_FILE_RECS, O_RDONLY, path);
    if (fd < 0) continue;
    ssize_t got = pread(fd, recs.data(), recs.size() * IDX_REC_SIZE, 0);
    close(fd);
    in_queue.assign(IDX_FILE_RECS, 0);
    for (const IdxRec &q : queued)
      if (q.number / IDX_FILE_RECS == file) in_queue[(size_t)(q.number % IDX_FILE_RECS)] = 1;
    for (int i = 0; i < (got > 0 ? (int)(got / IDX_REC_SIZE) : 0); i++)
      if (!in_queue[(size_t)i]) take(recs[(size_t)i], file * IDX_FILE_RECS + i);
  }
  // The newest queued record of a number counts, once.
  std::sort(queued.begin(), queued.end(), [](const IdxRec &a, const IdxRec &b) { return a.number < b.number; });
  for (size_t k = 0; k < queued.size(); k++)
    if (k + 1 == queued.size() || queued[k + 1].number != queued[k].number) take(queued[k], queued[k].number);
}

// "gid high" lines of the groups whose high mark held no record when they were last counted: a
// group whose high mark is still that had no run of numbers open since.
std::map<int, int> read_gaps(const char *path) {
  std::map<int, int> gaps;
  if (FILE *f = fopen(path, "r")) {
    for (int gid, high; fscanf(f, "%d %d", &gid, &high) == 2;) gaps[gid] = high;
    fclose(f);
  }
  return gaps;
}

}  // namespace

int idx_recount_at_start(int unclean) {
  if (!g_idx_groups) return 0;
  int recounted = 0;
  char gaps_path[IDX_TEXT_SIZE];
  work_path("active.gaps", gaps_path);
  std::map<int, int> gaps = read_gaps(gaps_path);
  // A start after a kill looks at every group's high mark and finds them all; another keeps the
  // groups it did not look at.
  std::map<int, int> counted = unclean ? std::map<int, int>{} : gaps;
  int size = std::min(group_max_gid(), g_idx_ngids);
  for (int gid = 1; gid < size; gid++) {
    if (!group_exists(gid)) continue;
    int lost = group_lost_record(gid);
    int low = 0, high = 0, count = 0;
    group_range(gid, &low, &high, &count);
    bool stale = !lost && used_above(gid, high);
    // A run of numbers reserved when the last run was killed counts as stored until the group is
    // counted again: a group whose high mark holds no record had one open, unless it was counted
    // with that high mark already.
    bool gap = !lost && !stale && unclean && high >= low && never_recorded(gid, high);
    auto known = gaps.find(gid);
    bool open = gap && (known == gaps.end() || known->second != high);
    if (gap && !open) counted[gid] = high;
    if (!lost && !stale && !open) continue;
    if (!hold_take(gid)) continue;
    int first = -1, last = -1, live = 0;
    count_records(gid, &first, &last, &live);
    hold_give(gid);
    group_start_recount(gid, first, last, live, !open);
    int now_low = 0, now_high = 0, now_count = 0;
    group_range(gid, &now_low, &now_high, &now_count);
    if (stale)
      emsg("group %s holds articles above its high mark %d: the group list files lost its latest record\n", gname(gid), high);
    if (!open)
      emsg("group %s recounted from its index records: %d articles, %d-%d\n", gname(gid), now_count, now_low, now_high);
    else
      imsg("group %s recounted from its index records after an unclean stop: %d articles, %d-%d (was %d, %d-%d)\n",
           gname(gid), now_count, now_low, now_high, count, low, high);
    counted.erase(gid);
    if (last < now_high) counted[gid] = now_high;
    recounted++;
  }
  if (recounted) imsg("idx: %d groups recounted from their index records at start\n", recounted);
  std::string text;
  for (auto [gid, high] : counted) text += std::to_string(gid) + " " + std::to_string(high) + "\n";
  if ((unclean || recounted) && !lib_file_replace_text(gaps_path, text.c_str(), 0700))
    emsg("idx: cannot write %s, %s\n", gaps_path, strerror(errno));
  return recounted;
}

int idx_expire_one(int gid) {
  if (!g_idx_groups || isbadgid(gid)) return 0;
  int first = -1, last = -1, count = 0;
  // Numbers given from here on are new to this walk: none of them may end below its low mark.
  int high_before = group_high(gid);
  // The group's records may all still be queued (a new group has no index folder yet): they go
  // to the files before the files are listed.
  idx_flush_group(gid);
  char dir[IDX_TEXT_SIZE];
  // In the order of their numbers: the large-gap rule compares each file's numbers with those
  // taken before them, and the folder lists its files in any order.
  std::vector<int> files = group_files(gid, dir);
  // Queued records go in first; then the group's flushes wait until the walk is over, so that a
  // record queued meanwhile is still queued when the walk counts the queue. Another walk of the
  // group is waited for, never passed by: its files' articles would be missing from the range.
  if (!hold_take(gid)) return 0;
  for (int file : files) {
    if (news_exiting()) break;
    expire_file_held(gid, file * IDX_FILE_RECS, &first, &last, &count);
    imsg("idx_expire_one: %s/%d.idx first=%d last=%d\n", dir, file, first, last);
  }
  int added = 0, changed = 0;
  bool exiting = news_exiting();
  {
    // Records queued during the walk, or that a flush could not write, hold articles too. An
    // article is queued under this lock before its groups stop counting it as being stored:
    // the count taken here under the same lock has it once at least.
    mutex_guard lock(MUTEX_IDX);
    for (IdxNode *n = g_idx_groups[gid].cache; n; n = n->next) {
      if (!idx_rec_live(&n->rec)) continue;
      int number = n->rec.number;
      if (first < 0 || number < first) first = number;
      if (number > last) last = number;
      count++;
    }
    if (first < 0) {
      first = high_before + 1;
      last = high_before;
      count = 0;
    }
    // Numbers given while the walk ran are in the range and counted.
    int high = group_high(gid);
    if (high > last && high - last < k_added_limit) {
      added = high - last;
      last = high;
    }
    if (!exiting) changed = group_expire_recount(gid, first, last, count, added);
  }
  hold_give(gid);
  if (exiting) return 0;
  if (added) imsg("idx: Found %d added while expiring group\n", added);
  if (last - first > k_range_suspect) imsg("Group range suspect %d %d %s\n", first, last, gname(gid));
  // Journaled, or a kill -9 brings the old low and count back until the next walk.
  if (changed) group_add_journal(gid);
  idx_drop_block(gid);
  return 1;
}

int idx_expire_all(void) {
  // Only buckets expired before the walk are released after it: the walk has dropped every
  // record pointing into them.
  db_expire_mark();
  int n = g_idx_ngids;
  for (int gid = 0; gid < n && !news_exiting(); gid++) {
    if (!group_exists(gid)) continue;
    char status[IDX_TEXT_SIZE];
    snprintf(status, sizeof status, "Expire %d/%d %s", gid, n, gname(gid));
    news_expire_status(status);
    idx_expire_one(gid);
  }
  news_expire_status("db_expire_done");
  // A record the walk dropped must not come back from the journal at a start once its slot
  // holds a new bucket: the slots wait for a walk after which the journal is settled.
  if (idx_journal_settle())
    db_expire_release();
  else
    emsg("idx: journal not settled, expired buckets are released after a later walk\n");
  group_reset_pull();
  return 1;
}

int idx_convert_v2(void) {
  char path[IDX_TEXT_SIZE];
  work_path("version2.done", path);
  if (access(path, F_OK) == 0) return 1;
  int offset = 0, upto = 0;
  char upto_path[IDX_TEXT_SIZE];
  work_path("version2.upto", upto_path);
  if (FILE *f = fopen(upto_path, "r")) {
    if (fscanf(f, "%d %d", &offset, &upto) != 2) offset = upto = 0;
    fclose(f);
  }
  if (offset < 0 || upto < 0) offset = upto = 0;
  imsg("convert: Restarting at index=%d upto=%d\n", offset, upto);
  int total = 0;
  for (int file = upto; file < k_old_files; file++) {
    char old[IDX_TEXT_SIZE + 32];
    snprintf(old, sizeof old, "%s/idx_%d.dat", g_idx_folder, file);
    FILE *f = fopen(old, "rb");
    if (!f) {
      imsg("idx: Could not open (%s) %s\n", old, strerror(errno));
      continue;
    }
    long at = file == upto ? offset - offset % IDX_REC_SIZE : 0;
    if (at && fseek(f, at, SEEK_SET) != 0) at = 0;
    int done = 0, queued = 0;
    IdxRec r;
    while (fread(&r, sizeof r, 1, f) == 1) {
      at += IDX_REC_SIZE;
      done++;
      if (r.head_bucket > 0 && r.head_len != 0 && r.gid > 0 && r.gid < g_idx_ngids && r.number >= 0 &&
          r.number <= IDX_MAX_NUMBER) {
        queued += idx_add_record(&r);
      }
      if (done % k_upto_every == 0) write_upto((int)at, file);
      if (done % k_log_every == 0)
        imsg("idx: Converting Index to new format %d/%d -- %d records done %d\n", file, k_old_files, done, queued);
    }
    fclose(f);
    total += queued;
    imsg("idx: Converting Index Done one %d/%d -- %d records done %d - %d\n", file, k_old_files, done, queued, total);
  }
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  lib_fsync_dir(path);
  imsg("idx: Conversion finished, wrote (%d) records\n", total);
  return 1;
}
