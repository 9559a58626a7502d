// The group list files: active.dat with its journal active.add, active.namegid, active.maxgid,
// their backups and xproxy.dat. Journal records and new names go out with write(2) before the
// change returns, so a killed process loses no number and no new group. Numbers are journaled a
// run ahead (group_next_number): a killed process leaves the rest of the run unused.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "news/news.h"
#include "news/settings/nini.h"
#include "news/store/group.h"
#include "news/store/group_int.h"
#include "runtime/coding.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_append.h"
#include "runtime/lib_escape.h"
#include "runtime/lib_file.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"

int g_group_maxgid_save = GROUP_DEFAULT_MAX_GID;
int g_group_reserve_closed;

namespace {

int g_add_fd = -1;      // active.add, appending
long long g_add_size;   // its bytes while g_add_fd is open
int g_namegid_fd = -1;  // active.namegid, appending
int g_used_backup;
int g_names_damaged;  // names were found missing or taken from elsewhere: the file is written anew
int g_titles_changed;
int32_t *g_xproxy;  // first and last of every gid
int g_xproxy_size;

const char k_dat[] = "active.dat";
const char k_add[] = "active.add";
const char k_writing[] = "active.writing";
const char k_verified[] = "active.verified";
const char k_dat_backup[] = "active.dat_backup";
const char k_namegid[] = "active.namegid";
const char k_namegid_new[] = "active.namegid_new";
const char k_namegid_old[] = "active.namegid_old";
const char k_namegid_backup[] = "active.namegid_backup";
const char k_maxgid[] = "active.maxgid";
const char k_xproxy[] = "xproxy.dat";

char *work(const char *name, char *buf) { return news_work_file(name, buf); }

void close_fd(int &fd) {
  if (fd < 0) return;
  dfopen_raw(fd, DFOPEN_RAW_CLOSE, __FILE__, __LINE__);
  close(fd);
  fd = -1;
}

// Lock 73 held, so nothing more is posted: the records posted are written before active.add
// is closed or replaced.
void drain_add();

void close_handles() {
  drain_add();
  close_fd(g_add_fd);
  close_fd(g_namegid_fd);
}

int open_append(const char *path) {
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) dfopen_raw(fd, DFOPEN_RAW_OPEN, __FILE__, __LINE__);
  return fd;
}

// active.verified present: every whole record must end in ']' and there must be one at least.
int verify_file(FILE *f) {
  char path[GROUP_TEXT_SIZE];
  if (!f || !lib_is_file(work(k_verified, path))) return 1;
  unsigned char rec[GROUP_ACTIVE_REC_SIZE];
  int records = 0;
  int ok = 1;
  while (fread(rec, 1, sizeof rec, f) == sizeof rec) {
    records++;
    if (rec[23] != ']') ok = 0;
  }
  rewind(f);
  return ok && records > 0;
}

// A first start finds none of the group files: a missing one is then no loss.
bool first_start() {
  char path[GROUP_TEXT_SIZE];
  for (const char *name : {k_namegid, k_namegid_backup, k_dat, k_dat_backup})
    if (lib_file_exists(work(name, path))) return false;
  return true;
}

int read_dat(const char *name) {
  char path[GROUP_TEXT_SIZE];
  work(name, path);
  long long limit = atoll(nini_str(nullptr, NINI_G_MAX_ITEMS));
  if (limit <= 0) limit = 10000000;
  MUTEX_GET(MUTEX_GROUP);
  FILE *f = DFOPEN(path, "rb");
  imsg("group: reading (%s) %p\n", path, (void *)f);
  if (f) {
    if (!verify_file(f)) {
      emsg("group: file (%s) failed verify tests, so will use backup file instead", path);
      dfclose(f, __FILE__, __LINE__);
      f = nullptr;
    } else {
      imsg("group: File was verified ok (%s) %p\n", path, (void *)f);
    }
  }
  if (!f) {
    int err = errno;
    MUTEX_FREE(MUTEX_GROUP);
    if (strcmp(name, k_dat) != 0) return 0;
    char backup[GROUP_TEXT_SIZE];
    work(k_dat_backup, backup);
    if (err == ENOENT && first_start())
      imsg("Unable to read active.dat, ok on first startup only (%s) (%s)\n", path, strerror(err));
    else
      emsg("Unable to read active.dat, ok on first startup only (%s) (%s)\n", path, strerror(err));
    if (rename(backup, path) != 0) return 0;
    f = DFOPEN(path, "rb");
    if (!f) return 0;
    g_used_backup = 1;
    emsg("Using backup active.dat file\n");
    MUTEX_GET(MUTEX_GROUP);
  }
  unsigned char rec[GROUP_ACTIVE_REC_SIZE];
  int records = 0;
  while (fread(rec, 1, sizeof rec, f) == sizeof rec) {
    int gid = coding_get32(rec);
    if (gid < 0) continue;
    if (gid >= g_group_size) {
      emsg("maxgid exceeded in %s %d %d\n", path, g_group_size, gid);
      continue;
    }
    records++;
    Group *g = group_take(gid);
    g->gid = gid;
    g->low = coding_get32(rec + 4);
    g->high = coding_get32(rec + 8);
    g->count = coding_get32(rec + 12);
    if (g->count < 0) g->count = 0;
    if ((long long)g->high - g->low > limit) {
      g->low = (int32_t)(g->high - limit);
      imsg("group: correcting range to limit to g_max_items gid=%d\n", gid);
    }
    g->moderated = rec[20];
    g->has_overview = rec[22];
    g->days_unread = rec[21];
    g->ctime = coding_get32(rec + 16);
    // A reservation the last run left open is used up: its unused numbers are never given.
    g->reserved = g->journaled = g->high;
    g->loaded = 1;
  }
  if (long tail = ftell(f) % GROUP_ACTIVE_REC_SIZE)
    emsg("group: %s is cut inside a record: its last %ld bytes are left out\n", path, tail);
  dfclose(f, __FILE__, __LINE__);
  MUTEX_FREE(MUTEX_GROUP);
  imsg("group_read_dat (%s) %d records\n", path, records);
  return 1;
}

// Copies src over dst so that a crash leaves the old or the new copy whole.
int copy_over(const char *src, const char *dst) {
  char tmp[GROUP_TEXT_SIZE + 8];
  snprintf(tmp, sizeof tmp, "%s.tmp", dst);
  char msg[1000];
  if (!lib_file_copy(src, tmp, msg)) {
    emsg("group: %s\n", msg);
    unlink(tmp);
    return 0;
  }
  FILE *f = DFOPEN(tmp, "ab");
  if (!f || !lib_file_finish_tmp(f, __FILE__, __LINE__) ||
      !lib_file_commit_tmp(tmp, dst, __FILE__, __LINE__)) {
    emsg("group: backup to %s failed %s\n", dst, strerror(errno));
    unlink(tmp);
    return 0;
  }
  return 1;
}

void backup(const char *name, const char *backup_name, const char *what) {
  char path[GROUP_TEXT_SIZE], bpath[GROUP_TEXT_SIZE];
  work(name, path);
  work(backup_name, bpath);
  struct stat st;
  if (stat(bpath, &st) == 0) {
    long long days = ((long long)time(nullptr) - st.st_mtime) / 86400;
    if (days < 4) {
      imsg("group: Backup file %s is %d days old\n", bpath, (int)days);
      return;
    }
  }
  imsg("Making a backup of %s to %s\n", what, bpath);
  copy_over(path, bpath);
}

}  // namespace

int group_to_active_rec(int gid, unsigned char *rec) {
  Group *g = group_get(gid);
  if (!g) return 0;
  coding_put32(rec, g->gid);
  coding_put32(rec + 4, g->low);
  // While numbers are reserved the record holds the reserved mark, and a count that takes every
  // one of them as stored: a start after a kill must not show fewer articles than there are.
  int32_t mark = std::max(g->high, g->reserved);
  long long count = (long long)g->count + ((long long)mark - g->high);
  coding_put32(rec + 8, mark);
  coding_put32(rec + 12, (int32_t)std::min(count, (long long)INT_MAX));
  coding_put32(rec + 16, (uint32_t)g->ctime);
  rec[20] = g->moderated;
  rec[21] = g->days_unread;
  rec[22] = g->has_overview;
  rec[23] = ']';
  return 1;
}

void group_titles_changed(void) { g_titles_changed = 1; }

int group_used_backup(void) { return g_used_backup; }

int group_lost_record(int gid) {
  Group *g = group_get(gid);
  return g && g->lost ? 1 : 0;
}

int group_close_files(void) {
  mutex_guard lock(MUTEX_GROUP);
  close_handles();
  return 1;
}

int group_maxgid_load(void) {
  char path[GROUP_TEXT_SIZE];
  FILE *f = DFOPEN(work(k_maxgid, path), "r");
  if (!f) return 0;
  char line[100] = "";
  if (!fgets(line, sizeof line, f)) line[0] = 0;
  dfclose(f, __FILE__, __LINE__);
  int size = atoi(line);
  if (size <= 90000) size = GROUP_DEFAULT_MAX_GID;
  mutex_guard lock(MUTEX_GROUP);
  g_group_maxgid_save = size;
  return size;
}

int group_maxgid_save(void) {
  char path[GROUP_TEXT_SIZE], tmp[GROUP_TEXT_SIZE + 8];
  work(k_maxgid, path);
  snprintf(tmp, sizeof tmp, "%s.tmp", path);
  FILE *f = DFOPEN(tmp, "w");
  if (!f) {
    emsg("Unable to write (%s) %s\n", tmp, strerror(errno));
    return 0;
  }
  fprintf(f, "%d\n", g_group_maxgid_save);
  if (!lib_file_finish_tmp(f, __FILE__, __LINE__) || !lib_file_commit_tmp(tmp, path, __FILE__, __LINE__)) {
    emsg("Unable to write (%s) %s\n", path, strerror(errno));
    unlink(tmp);
    return 0;
  }
  return 1;
}

int group_namegid_append(int gid, const char *name, const char *description) {
  char path[GROUP_TEXT_SIZE];
  if (g_namegid_fd < 0) g_namegid_fd = open_append(work(k_namegid, path));
  if (g_namegid_fd < 0) {
    emsg("Could not append to (%s) %s\n", work(k_namegid, path), strerror(errno));
    return 0;
  }
  char line[3 * GROUP_TEXT_SIZE];
  int n = snprintf(line, sizeof line, "%d %s %s\n", gid, name, description ? description : "");
  if (n >= (int)sizeof line) {
    n = (int)sizeof line - 1;
    line[n - 1] = '\n';
  }
  if (lib_append_whole(g_namegid_fd, line, (size_t)n) != 1) {
    emsg("Could not append to (%s) %s\n", work(k_namegid, path), strerror(errno));
    return 0;
  }
  return 1;
}

namespace {

// Enters the names of one names file that are not taken yet; from a copy, only for groups that
// have a record and no name. Lock 73 held. The names entered; damaged counts the lines that are
// not "gid name [description]".
int read_names(FILE *f, bool copy, int *damaged, int *last) {
  char line[GROUP_TEXT_SIZE];
  int entered = 0;
  while (lib_file_next_line(f, line, (int)sizeof line)) {
    line[strcspn(line, "\r\n")] = 0;
    if (!line[0]) continue;
    int gid = atoi(line);
    if (last) *last = gid;
    if (gid >= g_group_size) {
      emsg("Invalid line in active file (%s)\n", line);
      (*damaged)++;
      continue;
    }
    char *name = strchr(line, ' ');
    char *description = name ? strchr(name + 1, ' ') : nullptr;
    if (description) *description++ = 0;
    if (gid <= 0 || line[0] < '0' || line[0] > '9' || !name || !group_name_safe(name + 1)) {
      (*damaged)++;
      continue;
    }
    name++;
    if (!description) description = name + strlen(name);
    Group *g = group_get(gid);
    if (int taken = group_find(name); taken >= 0) {
      // Left by a version that could make a group twice when links made it at once: the
      // second's articles stay in its index, out of readers' reach until an operator acts.
      if (!copy && taken != gid) emsg("group: gid %d repeats the name of gid %d (%.200s), loaded without a name\n", gid, taken, name);
      continue;
    }
    if (copy && (!g || g->name)) continue;
    if (group_set_name(name, gid, description)) entered++;
  }
  return entered;
}

}  // namespace

int group_namegid_load(void) {
  char path[GROUP_TEXT_SIZE];
  work(k_namegid, path);
  MUTEX_GET(MUTEX_GROUP);
  close_handles();
  imsg("group: Loading (%s)\n", path);
  FILE *f = DFOPEN(path, "r");
  if (!f) {
    int err = errno;
    if (err == ENOENT && first_start())
      imsg("Could not find (%s) %s, this is ok when first installed\n", path, strerror(err));
    else
      emsg("Could not find (%s) %s, this is ok when first installed\n", path, strerror(err));
    char bpath[GROUP_TEXT_SIZE];
    if (rename(work(k_namegid_backup, bpath), path) == 0) f = DFOPEN(path, "r");
    if (!f) {
      imsg("group_namegid file could not be opened\n");
      MUTEX_FREE(MUTEX_GROUP);
      return 0;
    }
    emsg("Using active.namegid_backup\n");
  }
  int damaged = 0, last = 0;
  int entered = read_names(f, false, &damaged, &last);
  dfclose(f, __FILE__, __LINE__);
  if (damaged) {
    emsg("group: %s holds %d damaged lines; the names it lacks are looked for in %s and %s\n", path, damaged,
         k_namegid_old, k_namegid_backup);
    g_names_damaged = 1;
  }
  MUTEX_FREE(MUTEX_GROUP);
  imsg("group: groups loaded found %d, lastgid %d\n", entered, last);
  return 1;
}

namespace {

// The lines a damaged names file lost may still stand in its copies: a name they give is taken
// by a group that has a record and no name, when no other group holds it. Lock 73 held.
void names_from_copies() {
  int entered = 0;
  for (const char *copy : {k_namegid_old, k_namegid_backup}) {
    char path[GROUP_TEXT_SIZE];
    FILE *c = DFOPEN(work(copy, path), "r");
    if (!c) continue;
    int ignored = 0;
    entered += read_names(c, true, &ignored, nullptr);
    dfclose(c, __FILE__, __LINE__);
  }
  emsg("group: %d names taken from the copies of %s\n", entered, k_namegid);
}

}  // namespace

int group_nameless(int *gids, int max) {
  int n = 0;
  mutex_guard lock(MUTEX_GROUP);
  for (int gid = 1; gid < g_group_size; gid++) {
    Group *g = group_get(gid);
    if (!g || g->name) continue;
    if (gids && n < max) gids[n] = gid;
    n++;
  }
  return n;
}

int group_name_found(int gid, const char *name) {
  Group *g = group_get(gid);
  if (!g || g->name || group_find(name) >= 0) return 0;
  if (!group_set_name(name, gid, "")) return 0;
  g_names_damaged = 1;
  return 1;
}

int group_names_repaired(void) {
  if (!g_names_damaged) return 0;
  g_names_damaged = 0;
  return group_namegid_save();
}

namespace {

// Groups the names file holds and neither active.dat nor active.add does: a cut or lost file
// took their records. Their flags are taken from active.dat_backup where it has them, their
// marks are recounted from their index records once the index is up (an empty group's marks
// would hand its numbers out again). Lock 73 held.
void lost_records() {
  std::vector<int> lost;
  for (int gid = 1; gid < g_group_size; gid++) {
    Group *g = g_group_slots[gid];
    if (g && g->name && !g->loaded) {
      g->lost = 1;
      lost.push_back(gid);
    }
  }
  if (lost.empty()) return;
  char path[GROUP_TEXT_SIZE];
  int flags = 0;
  if (FILE *f = DFOPEN(work(k_dat_backup, path), "rb")) {
    unsigned char rec[GROUP_ACTIVE_REC_SIZE];
    while (fread(rec, 1, sizeof rec, f) == sizeof rec) {
      Group *g = group_get(coding_get32(rec));
      if (!g || !g->lost || rec[23] != ']') continue;
      g->high = std::max(g->high, (int32_t)coding_get32(rec + 8));
      g->ctime = coding_get32(rec + 16);
      g->moderated = rec[20];
      g->days_unread = rec[21];
      g->has_overview = rec[22];
      g->reserved = g->journaled = g->high;
      flags++;
    }
    dfclose(f, __FILE__, __LINE__);
  }
  std::string names;
  for (size_t k = 0; k < lost.size() && k < 10; k++) names += std::string(k ? ", " : "") + g_group_slots[lost[k]]->name;
  emsg("group: %d groups have a name but no record in active.dat or active.add (%s%s): their range and count are "
       "recounted from their index records, their flags taken from %s for %d of them\n",
       (int)lost.size(), names.c_str(), lost.size() > 10 ? ", ..." : "", k_dat_backup, flags);
}

}  // namespace

int group_reinit(void) {
  char path[GROUP_TEXT_SIZE];
  lib_mkdir_parents(work(k_namegid, path), 0700);
  MUTEX_GET(MUTEX_GROUP);
  imsg("group_reinit started\n");
  close_handles();
  g_used_backup = 0;
  g_group_maxgid_save = GROUP_DEFAULT_MAX_GID;
  int size = group_maxgid_load();
  if (size <= 0) size = GROUP_DEFAULT_MAX_GID;
  group_table_alloc(size);
  g_group_reserve_closed = 0;
  group_namegid_load();
  read_dat(k_dat);
  read_dat(k_add);
  if (g_names_damaged) names_from_copies();
  lost_records();
  group_cursor_to_top();
  close_handles();
  if (g_used_backup) group_rewrite();
  MUTEX_FREE(MUTEX_GROUP);
  group_xproxy_load();
  return 1;
}

namespace {

// active.add's writer: the records posted while the last write was under way, in one write.
int add_writer(void *, const struct iovec *iov, int count, size_t total) {
  int ok = append_writev_whole(g_add_fd, iov, count, total);
  if (ok == 1) return 1;
  int err = errno;
  char path[GROUP_TEXT_SIZE];
  emsg("Could not append to (%s) %s\n", work(k_add, path), strerror(err));
  errno = err;
  return 0;
}

append_queue *g_add_q = append_queue_new(add_writer, nullptr);

}  // namespace

int group_journal_post(int gid, group_journal_slot *js) {
  mutex_guard lock(MUTEX_GROUP);
  if (!group_to_active_rec(gid, js->rec)) {
    printf("Not adding to active.add because gtable is null still %d\n", gid);
    return 0;
  }
  char path[GROUP_TEXT_SIZE] = "";
  if (g_add_fd < 0) {
    // Named only when opened: this runs under the group lock every few numbers.
    work(k_add, path);
    long long size = lib_file_size_or0(path);
    if (size % GROUP_ACTIVE_REC_SIZE) {
      emsg("Add file is not integral size, removing %s %d %d\n", path, (int)size, GROUP_ACTIVE_REC_SIZE);
      unlink(path);
    }
    g_add_fd = open_append(path);
    g_add_size = lib_file_size_or0(path);
    printf("Opened file %s %d\n", path, g_add_fd);
  }
  if (g_add_fd < 0) {
    emsg("Could not append to (%s) %s\n", path, strerror(errno));
    printf("Could not append to (%s) %s\n", path, strerror(errno));
    return 0;
  }
  // Records go to the file in the order they are posted, which is the order of the numbers in
  // them: active.add is read back last record wins. A short append is cut back, so the journal
  // stays a whole number of records (a torn one would make the next start drop all of it).
  append_post(g_add_q, &js->slot, js->rec, sizeof js->rec);
  // Counted here rather than asked of the file: this runs for every stored article.
  g_add_size += (long long)sizeof js->rec;
  if (g_add_size > GROUP_JOURNAL_LIMIT) {
    printf("File size has exceeded 90000 so rewrite needed\n");
    group_rewrite();
    group_namegid_backup();
    group_dat_backup();
  }
  return 1;
}

namespace {
void drain_add() { append_drain(g_add_q); }
}  // namespace

int group_journal_wait(group_journal_slot *js) {
  if (!append_wait(g_add_q, &js->slot)) return 0;
  mutex_guard lock(MUTEX_GROUP);
  // After the orderly stop's save the file holds the real marks only, whatever came before.
  Group *g = group_get(coding_get32(js->rec));
  int32_t mark = coding_get32(js->rec + 8);
  if (g && !g_group_reserve_closed && g->journaled < mark) g->journaled = mark;
  return 1;
}

int group_add_journal(int gid) {
  mutex_guard lock(MUTEX_GROUP);
  group_journal_slot js;
  return group_journal_post(gid, &js) && group_journal_wait(&js);
}

int group_rewrite(void) {
  printf("Doing a GROUP_REWRITE\n");
  char writing[GROUP_TEXT_SIZE], dat[GROUP_TEXT_SIZE], add[GROUP_TEXT_SIZE], verified[GROUP_TEXT_SIZE];
  work(k_writing, writing);
  work(k_dat, dat);
  work(k_add, add);
  work(k_verified, verified);
  mutex_guard lock(MUTEX_GROUP);
  FILE *f = DFOPEN(writing, "wb");
  if (!f) {
    emsg("Unable to write (%s) %s\n", writing, strerror(errno));
    return 0;
  }
  std::vector<unsigned char> out;
  out.reserve(65536);
  int failed = 0;
  unsigned char rec[GROUP_ACTIVE_REC_SIZE];
  for (int gid = 0; gid < g_group_size; gid++) {
    if (!group_to_active_rec(gid, rec)) continue;
    out.insert(out.end(), rec, rec + sizeof rec);
    if (out.size() >= 65536) {
      if (fwrite(out.data(), 1, out.size(), f) != out.size()) failed = 1;
      out.clear();
    }
  }
  if (!out.empty() && fwrite(out.data(), 1, out.size(), f) != out.size()) failed = 1;
  if (!lib_file_finish_tmp(f, __FILE__, __LINE__)) failed = 1;
  if (failed) {
    emsg("Writing active.writing failed %s %s\n", writing, strerror(errno));
    unlink(writing);
    return 0;
  }
  drain_add();
  close_fd(g_add_fd);
  if (!lib_file_commit_tmp(writing, dat, __FILE__, __LINE__)) {
    imsg("Rename to %s failed %s\n", dat, strerror(errno));
    return 0;
  }
  // Only once the new active.dat is in place may the journal it holds go.
  if (unlink(add) != 0 && errno != ENOENT) imsg("Remove (%s) failed %s\n", add, strerror(errno));
  if (!lib_is_file(verified)) {
    FILE *v = DFOPEN(verified, "a");
    if (v) dfclose(v, __FILE__, __LINE__);
  }
  return 1;
}

int group_namegid_save(void) {
  char path[GROUP_TEXT_SIZE], fresh[GROUP_TEXT_SIZE], old[GROUP_TEXT_SIZE];
  work(k_namegid, path);
  work(k_namegid_new, fresh);
  work(k_namegid_old, old);
  MUTEX_GET(MUTEX_GROUP);
  close_handles();
  FILE *f = DFOPEN(fresh, "w");
  if (!f) {
    imsg("group_namegid file could not be opened\n");
    MUTEX_FREE(MUTEX_GROUP);
    return 0;
  }
  int failed = 0;
  for (int gid = 0; gid < g_group_size; gid++) {
    Group *g = group_get(gid);
    if (!g || !g->name || strcmp(g->name, "*") == 0) continue;
    if (fprintf(f, "%d %s %s\n", gid, g->name, g->description ? g->description : "") < 0) failed = 1;
  }
  if (!lib_file_finish_tmp(f, __FILE__, __LINE__)) failed = 1;
  if (!failed) {
    // The previous file stays reachable as active.namegid the whole time: a hard link makes
    // the old copy, and the rename replaces it in one step.
    unlink(old);
    if (link(path, old) != 0 && errno != ENOENT) copy_over(path, old);
    if (!lib_file_commit_tmp(fresh, path, __FILE__, __LINE__)) {
      emsg("Rename to %s failed %s\n", path, strerror(errno));
      failed = 1;
    }
  } else {
    emsg("Writing %s failed %s\n", fresh, strerror(errno));
    unlink(fresh);
  }
  MUTEX_FREE(MUTEX_GROUP);
  group_namegid_backup();
  return 1;
}

void group_save(void) {
  group_rewrite();
  group_namegid_save();
}

void group_namegid_backup(void) { backup(k_namegid, k_namegid_backup, "active.namegid"); }
void group_dat_backup(void) { backup(k_dat, k_dat_backup, "active.dat"); }

void group_close(void) {
  {
    mutex_guard lock(MUTEX_GROUP);
    close_handles();
    // The real marks replace the reserved ones, so that a clean restart shows no gap; a number
    // given after this is journaled exactly.
    int open = 0;
    for (int gid = 0; gid < g_group_size; gid++) {
      Group *g = group_get(gid);
      if (!g) continue;
      if (g->reserved > g->high) open = 1;
      g->reserved = g->journaled = g->high;
    }
    g_group_reserve_closed = 1;
    if (open && !group_rewrite()) emsg("group: the real high marks could not be saved: the next start skips the numbers reserved\n");
    imsg("Should free all the structures\n");
  }
  group_namegid_backup();
  group_dat_backup();
  group_xproxy_save();
  if (g_titles_changed) {
    g_titles_changed = 0;
    group_namegid_save();
  }
}

int group_xproxy_load(void) {
  if (g_xproxy && g_xproxy_size == g_group_size) return 1;
  if (g_xproxy) DFREE(g_xproxy);
  g_xproxy = (int32_t *)dmalloc_calloc(g_group_size, 8, __FILE__, __LINE__);
  g_xproxy_size = g_group_size;
  FILE *f = DFOPEN(k_xproxy, "rb");
  if (!f) return 0;
  std::vector<unsigned char> raw((size_t)g_xproxy_size * 8);
  size_t n = fread(raw.data(), 8, (size_t)g_xproxy_size, f);
  dfclose(f, __FILE__, __LINE__);
  for (size_t i = 0; i < n * 2; i++) g_xproxy[i] = coding_get32(&raw[i * 4]);
  return 1;
}

int group_xproxy_save(void) {
  if (!g_xproxy) return 0;
  char tmp[] = "xproxy.dat.tmp";
  FILE *f = DFOPEN(tmp, "wb");
  if (!f) return 0;
  std::vector<unsigned char> raw((size_t)g_xproxy_size * 8);
  for (size_t i = 0; i < (size_t)g_xproxy_size * 2; i++) coding_put32(&raw[i * 4], g_xproxy[i]);
  int ok = fwrite(raw.data(), 1, raw.size(), f) == raw.size();
  if (!lib_file_finish_tmp(f, __FILE__, __LINE__)) ok = 0;
  if (ok) ok = lib_file_commit_tmp(tmp, k_xproxy, __FILE__, __LINE__);
  if (!ok) {
    emsg("Unable to write (%s) %s\n", k_xproxy, strerror(errno));
    unlink(tmp);
  }
  return ok;
}

int group_proxy_get(int gid, int *first, int *last) {
  if (!g_xproxy || gid < 0 || gid >= g_xproxy_size) return 0;
  *first = g_xproxy[gid * 2];
  *last = g_xproxy[gid * 2 + 1];
  return 1;
}

int group_proxy_set(int gid, int first, int last) {
  if (!g_xproxy || gid < 0 || gid >= g_xproxy_size) return 0;
  g_xproxy[gid * 2] = first;
  g_xproxy[gid * 2 + 1] = last;
  return 1;
}
