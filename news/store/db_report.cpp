// The bucket store's diagnostics: listings of write handles, buckets, hash folders and one
// bucket's .idx records for the control connection, the pile and disk rows of the status page,
// and the "-db" self-test.
//
// Lines found under the store lock are gathered first and sent once it is released: a slow
// control client must not hold up every writer.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "news/store/db_int.h"
#include "news/store/group.h"
#include "news/store/index.h"
#include "runtime/dfopen.h"
#include "runtime/emsg.h"
#include "runtime/lib_file.h"
#include "runtime/lib_text.h"
#include "runtime/tcplib.h"

namespace {

enum { IDX_BLOCK = 1000 };

// Formats one line and adds it to out. A line longer than the buffer is cut to TCP_PRINTF_SIZE - 1
// characters, and a formatting error adds nothing.
void append_line(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void append_line(std::string &out, const char *fmt, ...) {
  char line[TCP_PRINTF_SIZE];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text needed, not what it stored; without this clamp a
  // long line would make append read past the buffer.
  if (n > (int)sizeof line - 1) n = (int)sizeof line - 1;
  if (n > 0) out.append(line, (size_t)n);
}

// Having no channel or no text counts as success, so an empty listing is not reported as a failed
// send.
int send_all(tcp_channel *ch, const std::string &text) {
  if (!ch || text.empty()) return 1;
  return tcp_write(ch, text.data(), (int)text.size()) > 0 ? 1 : 0;
}

// Sum of the disks' limits in bytes, with a megabyte taken as 1,000,000: limits of 500 and 1500
// give 2,000,000,000. With no disks it is 0, which callers must not divide by.
double capacity(void) {
  double cap = 0;
  for (int k = 0; k < g_db_ndisks; k++) cap += (double)g_db_disks[k].limit_mb * 1000000.0;
  return cap;
}

int mkdir_cb(void *, const char *) { return 1; }

}  // namespace

int db_show_handles(tcp_channel *ch) {
  std::string out;
  {
    mutex_guard lock(MUTEX_DB);
    // Goes through all DB_MAX_PILES entries rather than the configured g_db_npiles, so a handle on
    // a pile beyond that count is listed too.
    for (int k = 0; k < DB_MAX_PILES; k++)
      for (BucketHandle *h = g_db_piles[k].handles; h; h = h->next)
        append_line(out, "Pile [%d] Handle [%d] %p %d %s\n", k, h->slot, (void *)h->file, h->item_start,
                    h->busy ? "Busy" : "Idle");
  }
  return send_all(ch, out);
}

int db_show_buckets(tcp_channel *ch) {
  int now = db_now();
  double disk_total[DB_MAX_DISKS] = {};
  int n = db_slot_count();
  // The table is read without the lock: a listing may show a slot part way through a change.
  for (int i = 0; i < n; i++) {
    const Bucket *b = db_slot(i);
    // The range test keeps a slot with an odd disk number from writing outside the totals.
    if (b->disk >= 0 && b->disk < DB_MAX_DISKS) disk_total[b->disk] += b->size;
  }
  for (int i = 0; i < n; i++) {
    // The row is printed from a copy, so sending it does not go back to a slot that writers may be
    // changing.
    Bucket b = *db_slot(i);
    if (!b.in_use && !b.expired && b.size == 0) continue;
    // Age is in whole days, so 200,000 seconds shows as 2; sizes are cut to thousands of bytes, so
    // 1,999 shows as 1k.
    tcp_printf(ch, "[%d] id=%d age=%d  %s disk=%d %s%s%s%s%s nrdr=%d sz=%dk/%dk nitems=%d pile=%d sort=%dk %s\r\n", i,
               b.id, (now - b.created) / 86400, b.current ? "cur " : " ", b.disk, b.expired ? "Expired " : "",
               b.header ? "ishdr " : "isbody ", b.locked ? "locked " : "", b.read_lock ? "read_locked " : "",
               b.delete_pending ? "del_pending " : "", b.readers, b.size / 1000, b.reserved_size / 1000, b.items,
               b.pile, b.sorted_size / 1000, "");
  }
  for (int d = 0; d < 10; d++) tcp_printf(ch, "Disk[%d] size %9f MB \r\n", d, disk_total[d] / 1000000.0);
  return 1;
}

int db_show_hash(tcp_channel *ch) {
  double total[DB_HASH_DIRS] = {};
  int n = db_slot_count();
  for (int i = 0; i < n; i++) {
    const Bucket *b = db_slot(i);
    // Only disk 0 is summed. The slot number modulo DB_HASH_DIRS gives the folder, the same rule
    // by which the spool scan judges a file misplaced.
    if (b->disk == 0) total[i % DB_HASH_DIRS] += b->size;
  }
  std::string out;
  for (int h = 0; h < DB_HASH_DIRS; h++) append_line(out, "Hash %d size %9f MB \r\n", h, total[h] / 1000000.0);
  return send_all(ch, out);
}

// Returns 1 even when the slot or its index file cannot be opened; the client then simply gets no
// lines.
int db_show_idx(tcp_channel *ch, int slot) {
  char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE], name[GROUP_TEXT_SIZE];
  if (!db_slot(slot) || !db_idx_path(slot, path, err)) return 1;
  FILE *f = DFOPEN(path, "rb");
  if (!f) return 1;
  // Records are read straight into the struct, so its size must match the 28 bytes each one takes
  // on disk.
  static_assert(sizeof(BucketIdxRec) == 28);
  BucketIdxRec *recs = new BucketIdxRec[IDX_BLOCK];
  // fread counts whole records, so a partly written one at the end of the file is left out.
  for (size_t got; (got = fread(recs, sizeof *recs, IDX_BLOCK, f)) > 0;) {
    for (size_t k = 0; k < got; k++) {
      const BucketIdxRec &r = recs[k];
      if (isbadgid(r.gid) || r.number < 0) continue;
      tcp_printf(ch, "%s:%d pnt=%d len=%d\n", group_name(r.gid, name), r.number, r.offset, r.length);
    }
  }
  delete[] recs;
  DFCLOSE(f);
  return 1;
}

// Row 0 gives the heading and also recounts the store, so it should be asked for first; row 1 is
// pile 0, and 0 is returned past the last pile.
int db_pile_report(int row, char *text) {
  if (row == 0) {
    db_recount();
    lib_ncpy(text, "NBkts Today UsedMB  Percent TotalMB Age Groups", DB_TEXT_SIZE - 1);
    return 1;
  }
  int k = row - 1;
  if (k < 0 || k >= g_db_npiles) return 0;
  const Pile &p = g_db_piles[k];
  double cap = capacity();
  char percent[100];
  if (p.use == 0)
    lib_ncpy(percent, "(Nolimit)", sizeof percent - 1);
  else
    lib_snprintf(percent, (int)sizeof percent, "%3.1f%%/%3.1f%%", cap ? p.used * 100 / cap : 0.0, p.use);
  // With a capacity of 2,000,000,000 bytes, a pile using 500,000,000 shows 25.0% before its own
  // limit. The group list is cut to 50 characters.
  lib_snprintf(text, DB_TEXT_SIZE, "%3d %7dk %7dmb %s %6.0fMb %3d/%d %s %.50s", p.buckets, (int)(p.day_bytes / 1000),
               (int)(p.used / 1000000), percent, cap / 1000000, (db_now() - p.oldest_body) / 86400, p.days, "  ",
               p.groups ? p.groups : "");
  return 1;
}

// Rows start at disk 0 with no heading. Asking for a row is not purely a read: it also tries to
// create the disk's folder before measuring free space.
int db_disk_report(int row, char *text) {
  if (row < 0 || row >= g_db_ndisks) return 0;
  const SpoolDisk &d = g_db_disks[row];
  const char *path = d.path ? d.path : "";
  char probe[DB_TEXT_SIZE];
  lib_snprintf(probe, (int)sizeof probe, "%s/x", path);
  lib_mkdir_path_cb(probe, 0700, mkdir_cb, nullptr, __FILE__, __LINE__);
  lib_mkdir(path, 0700, __FILE__, __LINE__);
  long long free_kb = lib_disk_free_kb(path);
  int next = db_choose_disk();
  // The first free figure is the configured limit less what is used, and goes negative once the
  // limit is passed; the one in brackets comes from the file system.
  lib_snprintf(text, DB_TEXT_SIZE, "[%d] used %6.0fmb, free %6.0fmb (%dmb) tot %6.0fmb %s %6.0fmb %s", row,
               d.used / 1000000, ((double)d.limit_mb * 1000000.0 - d.used) / 1000000, (int)(free_kb / 1000),
               (double)d.limit_mb, path, d.claimed / 1000000, next == row ? "<-- Next" : "");
  return 1;
}

int db_sort_bucket(int slot) {
  (void)slot;
  return 1;
}

// Writes two small items through the store's ordinary write calls and reads them back. Returns 0
// only when a write cannot begin; a bad read shows in the printed status alone.
int db_test_create(void) {
  char err[DB_TEXT_SIZE] = "";
  group_list groups{};
  groups.count = 1;
  groups.gid[0] = 1;
  groups.number[0] = 1;
  static const char *parts[] = {"Header: test\r\n\r\n", "data1\r\n", "data2\r\n"};
  ItemLoc loc[2]{};
  BucketHandle *keep = nullptr;
  // The first handle is closed at once, while the second stays open across db_expire_tick, so
  // expiry runs with a writer still holding a bucket.
  for (int round = 0; round < 2; round++) {
    BucketHandle *h = db_write_begin(1, DB_PART_BODY, groups, err);
    if (!h) {
      printf("Failed %s\n", err);
      return 0;
    }
    for (const char *t : parts) db_write_add(h, t, (int)strlen(t), err);
    db_write_end(h, err);
    db_write_where(h, &loc[round].slot, &loc[round].offset, &loc[round].length);
    if (round == 0)
      db_write_close(h, err);
    else
      keep = h;
  }
  char buf[1000];
  int fault = 0;
  if (ReadHandle *r = db_read_open(loc[0].slot, loc[0].offset, loc[0].length, DB_PART_HEAD, err)) {
    for (;;) {
      // Asking for 999 bytes leaves room in the 1000-byte buffer for the terminator the second
      // loop adds.
      int got = db_read_data(r, buf, 999, &fault, err);
      if (got == -1) printf("Failed: Error reading data (%s)\n", err);
      if (got < 1) break;
    }
    db_read_release(r);
  }
  db_expire_tick();
  db_write_close(keep, err);
  bool came_back = false;
  if (ReadHandle *r = db_read_open(loc[1].slot, loc[1].offset, loc[1].length, DB_PART_HEAD, err)) {
    for (;;) {
      int got = db_read_data(r, buf, 999, &fault, err);
      if (got == -1) printf("Failed: Error reading data2 (%s)\n", err);
      if (got < 1) break;
      buf[got] = 0;
      printf("Failed: Data (%s)\n", buf);
      came_back = true;
    }
    db_read_release(r);
  }
  // The verdict rests on the second item alone: at least one read of it must have returned data.
  printf(came_back ? "Status-Good: read single item\n" : "Status-Bad: Failed: read single item didn't happen\n");
  fflush(stdout);
  return 1;
}

// Only the word "create" runs a test; a null word is treated as empty, and the result is 1
// whatever the test returned.
int db_test(const char *word) {
  if (!word) word = "";
  printf("Running -db test (%s)\n", word);
  if (strcmp(word, "create") == 0) db_test_create();
  fflush(stdout);
  return 1;
}
