// Usage quotas and the XWIDE quota exchange.
#include "runtime/limit.h"

#include <errno.h>
#include <math.h>
#include <openssl/crypto.h>
#include <stdint.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "runtime/dfopen.h"
#include "runtime/emsg.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_file.h"
#include "runtime/lib_hash.h"
#include "runtime/lib_strlist.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_path.h"
#include "runtime/lib_text_split.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"

namespace {

// The counters are changed outside the lock by limit_add_bytes, so they are atomic; relaxed order
// is enough because no other data is published through them.
constexpr auto rlx = std::memory_order_relaxed;

constexpr const char *k_file = "ulimit2.dat";
constexpr const char *k_file_new = "ulimit.dat_new";
constexpr const char *k_file_old = "ulimit.dat_old";
constexpr const char *k_day_log = "limit_day.log";
constexpr const char *k_change_log = "limit_change.log";
constexpr const char *k_change_log2 = "limit_change2.log";

constexpr double k_value_max = 1e12;          // larger counters in the file are damage
constexpr double k_change_step = 10000000.0;  // limit_change.log marks every 10 MB of a month
constexpr long long k_change_log_max = 50000000;
constexpr int k_last_day = 28;                // every month has it
constexpr int k_wait_channel_s = 5;

// Table, append handle and master state: all under the PSTAT lock.
limit_entry *g_bucket[LIMIT_BUCKETS];
// Stays open between appends. It must be closed before the file is replaced or cut, or later
// records would go to the file that was replaced.
FILE *g_append;
char g_master_host[LIMIT_TEXT_SIZE];
char g_master_password[LIMIT_TEXT_SIZE];
// Reserves the channel to the master for one exchange, so the slow network work can run without
// the PSTAT lock.
int g_master_busy;
int g_save_due;  // an append failed: the file lacks usage the table has

// Only the holder of the busy flag touches these.
tcp_channel *g_master_ch;
char g_master_open_host[LIMIT_TEXT_SIZE];  // the host the kept channel was opened to

std::atomic<int> g_is_master;  // set by the first XWIDE command this server accepts
std::mutex g_change_mu;        // limit_change.log and its rotation

// Table keys are compared with strcmp, so a name has to pass through here before limit_find or
// limit_new. out holds LIMIT_TEXT_SIZE bytes; a longer name is cut.
char *lower_copy(const char *name, char *out) {
  int i = 0;
  for (; name[i] && i < LIMIT_TEXT_SIZE - 1; i++) out[i] = (char)lib_fold_table[(unsigned char)name[i]];
  out[i] = 0;
  return out;
}

// Reads errno at the moment of the call, so nothing that may change errno can come between the
// failure and this.
char *sys_text(char *buf, int size) { return lib_sys_errstr(errno, buf, size); }

// ---- Table ----

limit_entry *limit_find(const char *lname) {
  // The caller holds the lock, as the chains may change without it.
  for (limit_entry *e = g_bucket[lib_hash_str(lname, LIMIT_BUCKETS)]; e; e = e->next)
    if (strcmp(e->name, lname) == 0) return e;
  return nullptr;
}

limit_entry *limit_new(const char *lname) {
  char *name = strdup(lname);
  if (!name) lib_abort(__FILE__, __LINE__);
  limit_entry *e = new limit_entry();
  // This first reference belongs to the table itself; each login adds another.
  e->references = 1;
  e->name = name;
  limit_entry **head = &g_bucket[lib_hash_str(e->name, LIMIT_BUCKETS)];
  e->next = *head;
  *head = e;
  return e;
}

limit_entry *find_or_new(const char *lname) {
  limit_entry *e = limit_find(lname);
  return e ? e : limit_new(lname);
}

// Runs fn with the entry of name (null when unknown) under the lock; 0 without a name or lock.
template <typename Fn>
int with_entry(const char *name, Fn fn) {
  if (!name) return 0;
  char lname[LIMIT_TEXT_SIZE];
  // The callback sees the entry under the lock only, so it must copy out what it needs and not
  // keep the pointer.
  lower_copy(name, lname);
  if (!limit_lock(__LINE__)) return 0;
  fn(limit_find(lname));
  limit_unlock();
  return 1;
}

// The caller holds the lock. While the table keeps its own reference the count cannot reach zero,
// so an entry goes away after limit_day_roll has unlinked it and its last session has logged out.
void limit_free(limit_entry *e) {
  if (--e->references > 0) return;
  free(e->name);
  delete e;
}

// e->next is read after fn returns, so fn must not free or unlink the entry; limit_day_roll walks
// the chains itself for that reason.
template <typename Fn>
void for_each_entry(Fn fn) {
  for (limit_entry *&head : g_bucket)
    for (limit_entry *e = head; e; e = e->next) fn(e);
}

// ---- Records of "ulimit2.dat" ----

void put_le32(unsigned char *p, uint32_t v) {
  // Written byte by byte, lowest first, so the file does not depend on the machine's byte order:
  // 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (8 * i));
}
void put_le64(unsigned char *p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (unsigned char)(v >> (8 * i));
}
uint32_t get_le32(const unsigned char *p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= (uint32_t)p[i] << (8 * i);
  return v;
}
uint64_t get_le64(const unsigned char *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= (uint64_t)p[i] << (8 * i);
  return v;
}
// The bits of the double are stored as they are, so a counter comes back exactly, fractions
// included.
void put_double(unsigned char *p, double d) {
  uint64_t u;
  memcpy(&u, &d, sizeof u);
  put_le64(p, u);
}
double get_double(const unsigned char *p) {
  uint64_t u = get_le64(p);
  double d;
  memcpy(&d, &u, sizeof d);
  return d;
}

// Byte offsets inside a record; existing files depend on them. Bytes 76 to 79 belong to no field
// and stay zero.
enum {
  REC_TODAY = 56,
  REC_MONTH = 64,
  REC_CONNECTIONS = 72,
  REC_RESET_DAY = 80,
  REC_VERSION = 84,
};

int limit_write_record(FILE *f, const limit_entry *e) {
  // Zeroed first, so the name is padded with zeros and the bytes between fields have a known
  // value.
  unsigned char rec[LIMIT_RECORD_SIZE] = {};
  size_t n = strnlen(e->name, LIMIT_NAME_MAX);
  memcpy(rec, e->name, n);
  put_double(rec + REC_TODAY, e->today.load(rlx));
  put_double(rec + REC_MONTH, e->month.load(rlx));
  // Stored for the record; limit_loadfile ignores it and starts at 0 connections.
  put_le32(rec + REC_CONNECTIONS, (uint32_t)e->connections.load(rlx));
  put_le32(rec + REC_RESET_DAY, (uint32_t)e->reset_day);
  put_le32(rec + REC_VERSION, LIMIT_RECORD_VERSION);
  // Success means that the stream took the whole record. It may still sit in the buffer, so
  // callers must check the flush as well.
  return dfwrite(rec, 1, sizeof rec, f, __FILE__, __LINE__) == sizeof rec;
}

void close_append(void) {
  if (g_append) DFCLOSE(g_append);
  g_append = nullptr;
}

// The caller holds the lock. Flushed at once: the record is a last logout or a reset. A failed
// append leaves no torn record (it would shift every later one) and is made good by a whole-file
// save, now or at the next append, which carries this entry's usage.
void limit_append(const limit_entry *e) {
  // A full save writes every entry of the table, this one too, so no separate record is needed.
  if (g_save_due) {
    limit_save();
    return;
  }
  if (!g_append) g_append = DFOPEN(k_file, "ab");
  struct stat st;
  // The length before the append is the point to cut back to; -1 means it is unknown and no cut is
  // tried.
  long long before = g_append && fstat(fileno(g_append), &st) == 0 ? (long long)st.st_size : -1;
  if (g_append && limit_write_record(g_append, e) && fflush(g_append) == 0) return;
  char err[LIMIT_TEXT_SIZE];
  emsg("limit: append of (%s) to %s failed %s\n", e->name, k_file, sys_text(err, sizeof err));
  if (g_append) {
    __fpurge(g_append);  // the unwritten rest must not follow later
    close_append();
    if (before >= 0 && truncate(k_file, before) != 0)
      emsg("limit: cutting %s back failed %s\n", k_file, sys_text(err, sizeof err));
  }
  // Set before the save, which clears it on success. If the save fails too, the flag stays and the
  // next append tries again.
  g_save_due = 1;
  limit_save();
}

// The caller holds the lock.
int limit_loadfile(const char *path) {
  long long size = lib_file_size_or0(path);
  if (size > 0 && size % LIMIT_RECORD_SIZE != 0) {
    // Fills a partial last record with zeros up to a full one, so later appends start on a record
    // boundary. With 30 bytes left over, LIMIT_RECORD_SIZE - 30 are added.
    int add = LIMIT_RECORD_SIZE - (int)(size % LIMIT_RECORD_SIZE);
    FILE *f = DFOPEN(path, "ab");
    if (f) {
      unsigned char zero[LIMIT_RECORD_SIZE] = {};
      dfwrite(zero, 1, (size_t)add, f, __FILE__, __LINE__);
      DFCLOSE(f);
    }
    emsg("limit: Corrected size by adding %d bytes\n", add);
    printf("limit: Corrected size by adding %d bytes\n", add);
  }

  FILE *f = DFOPEN(path, "rb");
  // A file that cannot be opened counts as success and leaves the table as it is, which is the
  // normal case at a first start.
  if (!f) return 1;
  unsigned char rec[LIMIT_RECORD_SIZE];
  int seen_current = 0, rewrite = 0;
  // Records are applied in file order, so a later record of a name replaces the counters of an
  // earlier one. That is why limit_append can add a record without touching the old one.
  while (dfread(rec, 1, sizeof rec, f, __FILE__, __LINE__) == sizeof rec) {
    double today = get_double(rec + REC_TODAY);
    double month = get_double(rec + REC_MONTH);
    int reset_day = (int)get_le32(rec + REC_RESET_DAY);
    int version = (int)get_le32(rec + REC_VERSION);
    char name[LIMIT_RECORD_NAME + 1];
    memcpy(name, rec, LIMIT_RECORD_NAME);
    name[LIMIT_RECORD_NAME] = 0;

    // Bad counters skip the whole record, before its version can set seen_current. Negative values
    // pass here; limit_reset_all raises a negative month to 0.
    if (!isfinite(today) || !isfinite(month) || today > k_value_max || month > k_value_max) continue;
    if (version == LIMIT_RECORD_VERSION) {
      // Records of another version are accepted until the first current one appears. After that
      // they are taken as damage, and the file is rewritten without them.
      seen_current = 1;
    } else if (seen_current) {
      printf("Ignoring invalid record %d (%s) %g\n", version, name, month);
      emsg("Ignoring invalid record %d (%s) %g\n", version, name, month);
      rewrite = 1;
      continue;
    }
    if ((int)strlen(name) > LIMIT_NAME_MAX) continue;

    char lname[LIMIT_TEXT_SIZE];
    limit_entry *e = find_or_new(lower_copy(name, lname));
    e->today.store(today, rlx);
    e->month.store(month, rlx);
    // Sessions do not outlive the process, so the stored connection count means nothing now.
    e->connections.store(0, rlx);
    // 0 stands for "not set" and must not wipe a day that an earlier record of this name gave.
    if (reset_day != 0) e->reset_day = reset_day;
  }
  DFCLOSE(f);
  // The save replaces the file, so it waits until the read handle is closed.
  if (rewrite) limit_save();
  return 1;
}

// ---- Reports ----

void emit(FILE *f, limit_out_fn out, tcp_channel *ch, const std::string &text) {
  // Either target may be null and is then skipped.
  if (f) dfwrite(text.data(), 1, text.size(), f, __FILE__, __LINE__);
  if (out) out(ch, text.c_str(), (int)text.size());
}

// ---- XWIDE client ----

int limit_master_wait(void) {
  // Polls for the channel every 100 ms and gives the lock back while it sleeps, so logins go on
  // meanwhile. Returns 1 with the busy flag held; the caller must then call limit_master_release.
  long long start = lib_ms_clock();
  if (!limit_lock(__LINE__)) return 0;
  while (g_master_busy) {
    limit_unlock();
    // Whole seconds are compared, so 5999 ms counts as 5 and waits on, and the wait ends from 6000
    // ms.
    if ((lib_ms_clock() - start) / 1000 > k_wait_channel_s) {
      emsg("Gave up waiting for limit channel\n");
      return 0;
    }
    lib_sleep_ms(100);
    if (!limit_lock(__LINE__)) return 0;
  }
  // Set under the same hold of the lock that saw it clear, so two threads cannot both take the
  // channel.
  g_master_busy = 1;
  limit_unlock();
  return 1;
}

void limit_master_release(void) {
  limit_lock(__LINE__);
  g_master_busy = 0;
  limit_unlock();
}

// One request on the kept channel; the caller holds the busy flag.
void master_exchange(limit_entry *e, const char *host, const char *password, const char *cmd,
                     double bytes, int reset_day) {
  // Created once and then kept, so that later exchanges can reuse an open connection.
  if (!g_master_ch) TCP_NEW(&g_master_ch);
  tcp_channel *ch = g_master_ch;
  // A changed setting must not leave us reporting to the old master.
  if (tcp_isopen(ch) && strcmp(g_master_open_host, host) != 0) tcp_close(ch);
  if (!tcp_isopen(ch)) {
    emsg_limit("limit: open connection (%s)\n", host);
    if (TCP_OPEN(ch, host, LIMIT_XWIDE_PORT, nullptr)) {
      // Remembered after a successful open; the next exchange compares it with the configured host
      // and reconnects when they differ.
      lib_ncpy(g_master_open_host, host, LIMIT_TEXT_SIZE - 1);
      char greeting[LIMIT_TEXT_SIZE];
      // The greeting has to be taken off the channel first, or it would be read as the answer to
      // the request.
      if (!tcp_read_line(ch, greeting, sizeof greeting)) return;
      emsg_limit("limit: connected (%s)\n", greeting);
    } else {
      emsg_limit("limit: could not open link (%s)\n", host);
    }
  }

  // The log shows xxxx in the place where the real request carries the password.
  emsg_limit("limit: -send-> xwide xxxx %s %s %f %d\n", cmd, e->name, bytes, reset_day);
  tcp_printf(ch, "xwide %s %s %s %f %d\r\n", password, cmd, e->name, bytes, reset_day);

  char line[LIMIT_TEXT_SIZE];
  if (!tcp_read_line(ch, line, sizeof line)) {
    char err[TCP_TEXT_SIZE];
    emsg_limit("limit: Cannot read from channel %s\n", tcp_errstr(ch, err));
    return;
  }
  emsg_limit("limit: -read-> %s\n", line);
  char *word[7];
  // A good answer is "200 name today month 0", five words. Any other count, such as the four words
  // of "501 Incorrect limit password", leaves the counters as they were.
  if (lib_split(line, word, " ", 7) != 5) return;
  if (strcasecmp(word[1], e->name) != 0) {
    emsg("limit: Invalid response (%s) (%s)\n", word[1], e->name);
    emsg_limit("limit: Invalid response (%s) (%s)\n", word[1], e->name);
    // An answer for another name means requests and answers are out of step; closing makes the
    // next exchange start on a fresh connection.
    tcp_close(ch);
    return;
  }
  double today = atof(word[2]), month = atof(word[3]);
  // The master's totals replace the local ones, so the limit checks here also count the usage that
  // other servers reported.
  e->today.store(today, rlx);
  e->month.store(month, rlx);
  emsg_limit("Set limits %s %g %g\n", e->name, today, month);
}

int limit_master_send(limit_entry *e, const char *cmd, double bytes, int reset_day) {
  char host[LIMIT_TEXT_SIZE], password[LIMIT_TEXT_SIZE];
  if (!limit_lock(__LINE__)) return 0;
  // Host and password are copied under one hold of the lock, so a concurrent limit_set_master
  // cannot mix an old host with a new password, and the exchange can run unlocked.
  memcpy(host, g_master_host, sizeof host);
  memcpy(password, g_master_password, sizeof password);
  limit_unlock();

  int result = 0;
  if (!host[0] || !password[0]) {
  } else if (g_is_master.load(rlx)) {
    emsg_limit("is_master: so not sending to widearea host (%s)\n", host);
  } else if (strpbrk(e->name, " \t\r\n")) {
    // The request is one line of blank-separated words: such a name cannot travel in it.
    emsg_limit("limit: not sending a name with a blank or line break to the widearea host\n");
  } else if (limit_master_wait()) {
    master_exchange(e, host, password, cmd, bytes, reset_day);
    limit_master_release();
    // Says that an exchange was run, not that the master answered or that the counters changed.
    result = 1;
  }
  // The branches above fall through instead of returning, so the password copy is wiped on each of
  // those paths.
  OPENSSL_cleanse(password, sizeof password);
  return result;
}

int limit_report_login(limit_entry *e, int reset_day) {
  return limit_master_send(e, "login", 0, reset_day);
}

// bytes is the usage since the last report, not a total; the master adds it to its own counters.
int limit_report_logout(limit_entry *e, double bytes, int reset_day) {
  return limit_master_send(e, "logout", bytes, reset_day);
}

// ---- XWIDE master ----

// Same time whatever the bytes; both texts are zero-padded to one size.
int password_matches(const char *given) {
  char want[LIMIT_TEXT_SIZE] = {}, got[LIMIT_TEXT_SIZE] = {};
  limit_lock(__LINE__);
  memcpy(want, g_master_password, sizeof want);
  limit_unlock();
  size_t len = strlen(given);
  // A text that does not fit is left out of got and refused by the length test below.
  if (len < sizeof got) memcpy(got, given, len);
  // With no password configured want[0] is 0 and every request is refused, an empty password
  // included.
  int ok = want[0] && len < sizeof got && CRYPTO_memcmp(want, got, sizeof want) == 0;
  OPENSSL_cleanse(want, sizeof want);
  OPENSSL_cleanse(got, sizeof got);
  return ok;
}

void limit_change_log(const char *name, double before, double bytes, const char *peer) {
  // Keeps the size check, the rotation and the write together, so two threads cannot both rotate.
  std::lock_guard<std::mutex> guard(g_change_mu);
  // rename replaces an older limit_change2.log, so at most the current and one previous log exist.
  if (lib_file_size_or0(k_change_log) > k_change_log_max) rename(k_change_log, k_change_log2);
  FILE *f = DFOPEN(k_change_log, "a");
  if (!f) return;
  char stamp[LIB_STAMP_SIZE];
  fprintf(f, "%s %s %.0fmb %.0fmb %s\n", lib_log_stamp(stamp), name, before / 1000000,
          bytes / 1000000, peer ? peer : "");
  DFCLOSE(f);
}

}  // namespace

// ---- Lock ----

int limit_lock(int line) { return mutex_get(MUTEX_PSTAT, __FILE__, line); }

int limit_unlock(void) {
  mutex_free(MUTEX_PSTAT, __FILE__, __LINE__);
  return 1;
}

// ---- File ----

int limit_load(void) {
  // Going on without the stored counters would start every user at zero usage, so a failed lock
  // ends the program.
  if (!limit_lock(__LINE__)) lib_abort(__FILE__, __LINE__);
  limit_loadfile(k_file);
  limit_unlock();
  return 1;
}

int limit_close(void) {
  if (!limit_lock(__LINE__)) return 0;
  close_append();
  limit_unlock();
  return 1;
}

// Writes the whole table to a new file, links the current file as backup, then puts the new one in
// its place. The caller holds the lock, and an early failure leaves the current file untouched.
int limit_save(void) {
  // After the replacement this handle would point at the backup, and records appended through it
  // would be lost to the next load.
  close_append();
  FILE *f = DFOPEN(k_file_new, "wb");
  if (!f) return 0;
  int ok = 1;
  for_each_entry([&](limit_entry *e) { ok &= limit_write_record(f, e); });
  // Part of the result: buffered data may fail to reach the disk only now, after each record write
  // seemed to succeed.
  if (!lib_file_finish_tmp(f, __FILE__, __LINE__)) ok = 0;
  char err[LIMIT_TEXT_SIZE];
  if (!ok) {
    // The old file stays: a short new one would lose quotas.
    emsg("limit: writing %s failed %s\n", k_file_new, sys_text(err, sizeof err));
    remove(k_file_new);
    return 0;
  }
  // link refuses an existing target, so the previous backup has to go first.
  if (remove(k_file_old) != 0) emsg("remove of ulimit.dat_old failed %s\n", sys_text(err, sizeof err));
  // The previous file is kept by a link, so "ulimit2.dat" is never missing, even for a moment.
  if (link(k_file, k_file_old) != 0) {
    int link_errno = errno;
    char msg[LIMIT_TEXT_SIZE];
    // ENOENT means there is nothing to back up, as at a first save. For other errors, such as a
    // file system without hard links, a plain copy is tried.
    if (link_errno == ENOENT || !lib_file_copy(k_file, k_file_old, msg)) {
      // The copy may have changed errno; the message should give the reason why the link failed.
      errno = link_errno;
      emsg("rename of ulimit.dat to  ulimit.dat_old failed %s\n", sys_text(err, sizeof err));
    }
  }
  if (!lib_file_commit_tmp(k_file_new, k_file, __FILE__, __LINE__)) {
    emsg("rename ulimit failed %s\n", sys_text(err, sizeof err));
    lib_fsync_dir(k_file);  // the backup link made above still has to last
    return 0;
  }
  // Reached only with the new file in place, so every earlier return leaves an outstanding save
  // marked as due.
  g_save_due = 0;
  return 1;
}

// ---- Sessions ----

int limit_name_fits(const char *name) { return name && strlen(name) <= (size_t)LIMIT_NAME_MAX ? 1 : 0; }

// Returns the entry with a reference that the caller must give back through limit_logout, or null
// when the name is missing or too long or the lock is not obtained. It checks no limits;
// limit_add_bytes does, and with 0 bytes it checks without adding.
limit_entry *limit_login(const char *name, const limit_limits *limits, int no_master,
                         int reset_day) {
  if (!name) return nullptr;
  if (!limit_name_fits(name)) {
    emsg("limit: refused (%.60s...): a usage record holds at most %d characters\n", name,
         (int)LIMIT_NAME_MAX);
    return nullptr;
  }
  char lname[LIMIT_TEXT_SIZE];
  lower_copy(name, lname);
  // Days above 28 are brought down to 28 later, by limit_day_roll.
  if (reset_day > 33) reset_day = 33;

  if (!limit_lock(__LINE__)) return nullptr;
  limit_entry *e = find_or_new(lname);
  // 0 means the caller has no day to set, so the known one stays.
  if (reset_day != 0) e->reset_day = reset_day;
  // Null limits leave those that an earlier login set for this name.
  if (limits) {
    e->daily_limit.store(limits->daily, rlx);
    e->monthly_limit.store(limits->monthly, rlx);
    e->connection_limit.store(limits->connections, rlx);
  }
  // Taken under the same lock as the look-up, so the entry cannot be deleted between here and its
  // use after the unlock.
  e->references++;
  e->connections.fetch_add(1, rlx);
  // reset_day is a plain field guarded by the lock, so it is copied before the unlock.
  int entry_reset_day = e->reset_day;
  limit_unlock();

  // Talks to the network and takes the lock itself, so it comes after the unlock. The answer may
  // replace both usage counters.
  if (!no_master) limit_report_login(e, entry_reset_day);
  return e;
}

// Adds the usage and returns 1 while all limits hold, or 0 with the reason in text. It takes no
// lock, so the caller must hold a login on the entry. A null entry has no limits, and text may be
// null.
int limit_add_bytes(limit_entry *e, double bytes, char *text) {
  if (!e) return 1;
  double today, month;
  if (bytes != 0) {
    // fetch_add gives the value before the addition, so bytes is added again to get this call's
    // own total. With 900 used and a limit of 1000, 200 more give 1100: the call returns 0, and
    // the 200 stay counted.
    today = e->today.fetch_add(bytes, rlx) + bytes;
    month = e->month.fetch_add(bytes, rlx) + bytes;
  } else {
    today = e->today.load(rlx);
    month = e->month.load(rlx);
  }
  double daily = e->daily_limit.load(rlx);
  // A limit of 0 or less means none, and reaching the limit exactly is still allowed.
  if (daily > 0 && today > daily) {
    if (text)
      lib_snprintf(text, LIMIT_TEXT_SIZE, "%s Daily limit exceeded %.0fk>%.0fk", e->name, today / 1000,
                   daily / 1000);
    return 0;
  }
  double monthly = e->monthly_limit.load(rlx);
  if (monthly > 0 && month > monthly) {
    if (text)
      lib_snprintf(text, LIMIT_TEXT_SIZE, "%s Monthly limit exceeded %.0fk>%.0fk", e->name, month / 1000,
                   monthly / 1000);
    return 0;
  }
  int conn_limit = e->connection_limit.load(rlx);
  // The count includes the caller's own login: with a limit of 2, the third session sees 3 > 2.
  int conns = e->connections.load(rlx);
  if (conn_limit > 0 && conns > conn_limit) {
    if (text)
      lib_snprintf(text, LIMIT_TEXT_SIZE, "%s Connection limit exceeded %d>%d", e->name, conns, conn_limit);
    return 0;
  }
  // Collected here until limit_logout sends the sum to the master.
  if (bytes != 0) e->unreported.fetch_add(bytes, rlx);
  return 1;
}

int limit_logout(limit_entry *e, int no_master) {
  if (!e) return 0;
  if (!no_master) {
    if (!limit_lock(__LINE__)) return 0;
    // Reads and clears in one step, so bytes added by a parallel session are reported once: either
    // in this sum or in the next.
    double total = e->unreported.exchange(0, rlx);
    int reset_day = e->reset_day;
    limit_unlock();
    // Runs unlocked because it waits for the network; the reference from the login still keeps e
    // alive.
    limit_report_logout(e, total, reset_day);
  }
  if (!limit_lock(__LINE__)) return 0;
  int conns = e->connections.load(rlx);
  // A reset may have set the count to 0 while sessions were open, so it must not go below that.
  if (conns > 0) e->connections.store(conns - 1, rlx);
  // An entry dropped by the day roll keeps no record: it would bring the old month back.
  if (e->references <= 2 && !e->unlinked) limit_append(e);
  // Comes last, since it may delete the entry. The test above sees 2 references when this is the
  // last session, one of the table and one of this login, so a name with several sessions is
  // written once, at its final logout.
  limit_free(e);
  limit_unlock();
  return 1;
}

// ---- Resets and look-ups ----

int limit_reset_all(void) {
  // Starts a new day: daily usage goes to 0 while the month is kept, except that a negative month
  // becomes 0. The save puts the whole table on disk under the same lock.
  if (!limit_lock(__LINE__)) return 0;
  for_each_entry([](limit_entry *e) {
    e->today.store(0, rlx);
    if (e->month.load(rlx) < 0) e->month.store(0, rlx);
    e->connections.store(0, rlx);
  });
  limit_save();
  limit_unlock();
  return 1;
}

// Returns 1 for an unknown name as well; 0 means no name or no lock. The appended record overrides
// the older ones at the next load.
int limit_reset_user(const char *name) {
  return with_entry(name, [](limit_entry *e) {
    if (!e) return;
    e->today.store(0, rlx);
    e->month.store(0, rlx);
    limit_append(e);
  });
}

// An unknown name gives 0, the same as no usage; limit_get_totals tells the two apart.
double limit_get_month(const char *name) {
  double month = 0;
  with_entry(name, [&](limit_entry *e) {
    if (e) month = e->month.load(rlx);
  });
  return month;
}

int limit_get_totals(const char *name, double *month) {
  double found_month = 0;
  int found = 0;
  if (name && limit_lock(__LINE__)) {
    // Goes through the whole table and compares without regard to case, so the name needs no
    // lowering or cutting first.
    for_each_entry([&](limit_entry *e) {
      if (!found && strcasecmp(e->name, name) == 0) {
        found = 1;
        found_month = e->month.load(rlx);
      }
    });
    limit_unlock();
  }
  // Written even when nothing was found, so the caller then gets 0 rather than an old value.
  if (month) *month = found_month;
  return found;
}

// ---- Reports ----

int limit_report(const char *path, limit_out_fn out, tcp_channel *ch, const strlist *names) {
  FILE *f = path ? DFOPEN(path, "ab") : nullptr;
  // The file is required even when out is given: without a path, or when the open fails, nothing
  // is sent to the channel either.
  if (!f) {
    char err[LIMIT_TEXT_SIZE];
    emsg("Cannot write to %s %s\n", path ? path : "", sys_text(err, sizeof err));
    return 0;
  }
  emit(f, out, ch, "User/IP  \t        Month\t        ToDay\tNCon\tRday\tNref (tab delimited)\r\n");

  // The lines are made under the lock and written after it: a slow reader of the channel must
  // not hold up every login.
  std::vector<std::string> lines;
  if (limit_lock(__LINE__)) {
    for_each_entry([&](limit_entry *e) {
      // A null list means every user; otherwise the names on it are reported.
      if (names && !strlist_has_nocase(names, e->name)) return;
      char line[LIMIT_TEXT_SIZE + 200];
      snprintf(line, sizeof line, "%s\t%12.0fk\t%12.0fk\t%d\t%d\t%d\r\n", e->name,
               e->month.load(rlx) / 1000, e->today.load(rlx) / 1000, e->connections.load(rlx),
               e->reset_day, e->references);
      lines.emplace_back(line);
    });
    limit_unlock();
  }
  for (const std::string &line : lines) emit(f, out, ch, line);

  char total[100];
  // Counts the lines printed, so with a name list it is not the size of the table.
  snprintf(total, sizeof total, "Total Users %d\r\n", (int)lines.size());
  emit(f, out, ch, total);
  DFCLOSE(f);
  return 1;
}

int limit_report_daily(void) {
  time_t now = time(nullptr);
  struct tm tm;
  lib_localtime_r(&now, &tm);
  char path[100];
  // tm_year counts from 1900 and tm_mon from 0: the values 124, 2 and 5 give
  // "limit/limit_24_03_05.txt". A second run on the same day appends to that file.
  snprintf(path, sizeof path, "limit/limit_%02d_%02d_%02d.txt", tm.tm_year - 100, tm.tm_mon + 1,
           tm.tm_mday);
  lib_mkdir("limit", 0700, __FILE__, __LINE__);
  limit_report(path, nullptr, nullptr, nullptr);
  return 1;
}

// Drops the entries whose month ends on this day, so their next login starts from zero, and
// rewrites the file without them. day is the day of the month.
int limit_day_roll(int day) {
  int first = day == 1;
  // Reset days above 28 are moved to the 28th, so the 29th to 31st drop nothing by reset day:
  // otherwise those users would be reset on every one of those days.
  int by_reset_day = day <= k_last_day;
  // Has to come before the entries are dropped, to record their final usage, and before the lock,
  // which limit_report takes itself.
  limit_report_daily();

  if (!limit_lock(__LINE__)) return 0;
  if (first) remove(k_day_log);
  FILE *log = DFOPEN(k_day_log, "a");
  char stamp[LIB_STAMP_SIZE];
  lib_log_stamp(stamp);
  for (limit_entry *&head : g_bucket) {
    // link points at the pointer that leads to the current entry, the bucket head or a next field,
    // so an entry can be cut out without knowing its predecessor.
    limit_entry **link = &head;
    while (limit_entry *e = *link) {
      if (e->reset_day > k_last_day) e->reset_day = k_last_day;
      // An entry with no reset day goes on the 1st. One set to 31 was just moved to 28, so it goes
      // on the 28th and is kept on the 30th.
      bool drop = (by_reset_day && e->reset_day == day) || (first && e->reset_day == 0);
      if (log)
        fprintf(log, "%s %s %s %fk %fk rday=%d today=%d\n", stamp, drop ? "Kill" : "Keep", e->name,
                e->month.load(rlx) / 1000, e->today.load(rlx) / 1000, e->reset_day, day);
      if (drop) {
        *link = e->next;
        e->next = nullptr;
        // Tells the sessions still open on this entry to write no record at logout. They keep
        // their reference, while a new login with the same name gets a fresh entry.
        e->unlinked = 1;
        // Gives up the table's reference; without open sessions this deletes e, so it must already
        // be out of the chain.
        limit_free(e);
      } else {
        link = &e->next;
      }
    }
  }
  if (log) DFCLOSE(log);
  // Without a rewrite the old records of the dropped users would be loaded again at the next
  // start.
  limit_save();
  limit_unlock();
  return 1;
}

// ---- Exchange ----

int limit_set_master(const char *host, const char *password) {
  // An empty host or password turns reporting off. A new host takes effect at the next exchange,
  // which closes a channel kept to the old one.
  if (!limit_lock(__LINE__)) return 0;
  lib_ncpy(g_master_host, host ? host : "", LIMIT_TEXT_SIZE - 1);
  lib_ncpy(g_master_password, password ? password : "", LIMIT_TEXT_SIZE - 1);
  limit_unlock();
  return 1;
}

// Handles one request, "xwide password command name bytes", with an optional reset day as sixth
// word. Each path fills reply (LIMIT_TEXT_SIZE bytes) and returns 1, so the caller learns of
// errors from the text alone.
int limit_xwide_cmd(const char *peer, const char *line, char *reply) {
  char buf[LIMIT_TEXT_SIZE];
  // lib_split cuts its text in place, so it works on a copy.
  lib_ncpy(buf, line ? line : "", LIMIT_TEXT_SIZE - 1);
  char *word[21];
  int n = lib_split(buf, word, " \r\n\t", 21);
  if (n <= 4) {
    lib_snprintf(reply, LIMIT_TEXT_SIZE, "501 Incorrect parameter count (%d) wanted (%d)", n, 5);
    return 1;
  }
  int ok = password_matches(word[1]);
  // Wipes the password from the local copy as soon as it has been compared.
  OPENSSL_cleanse(word[1], strlen(word[1]));
  if (!ok) {
    lib_snprintf(reply, LIMIT_TEXT_SIZE, "501 Incorrect limit password");
    emsg("limit: wrong limit password given by %s\n", peer ? peer : "");
    return 1;
  }
  // Set after the password was accepted, so a refused request cannot change the role. From now on
  // limit_master_send forwards nothing, and a master does not report to another.
  g_is_master.store(1, rlx);

  // No limits are handed in: the master's own sessions set those of the name.
  limit_entry *e;
  if (strcmp(word[2], "login") == 0) {
    // The third argument, 1, keeps the master from forwarding the request.
    e = limit_login(word[3], nullptr, 1, n > 5 ? atoi(word[5]) : 0);
  } else if (strcmp(word[2], "logout") == 0) {
    // Even a logout logs in first: that finds or creates the entry and holds a reference until the
    // logout at the end. Reset day 0 leaves the known day alone.
    e = limit_login(word[3], nullptr, 1, 0);
    if (e) {
      double bytes = atof(word[4]);
      double before = e->month.load(rlx);
      // Logs when the month crosses a multiple of 10 MB: from 9.5 MB, 1 MB more moves the quotient
      // from 0 to 1 and is logged; from 10.5 MB it stays at 1 and is not.
      if (floor(before / k_change_step) < floor((before + bytes) / k_change_step))
        limit_change_log(e->name, before, bytes, peer);
      char text[LIMIT_TEXT_SIZE];
      // Called to count the bytes; the verdict is not passed on, and the asking server checks its
      // own limits against the totals in the reply.
      limit_add_bytes(e, bytes, text);
    }
  } else {
    lib_snprintf(reply, LIMIT_TEXT_SIZE, "501 Invalid command (%s)", word[2]);
    return 1;
  }
  // The login was refused, for instance because the name is too long for a record.
  if (!e) {
    lib_snprintf(reply, LIMIT_TEXT_SIZE, "501 Invalid command (%s)", word[2]);
    return 1;
  }
  // Five words, the count that master_exchange expects. It is built before the logout, which gives
  // up the reference to e.
  lib_snprintf(reply, LIMIT_TEXT_SIZE, "200 %s %f %f %d", e->name, e->today.load(rlx),
               e->month.load(rlx), 0);
  limit_logout(e, 1);
  return 1;
}
