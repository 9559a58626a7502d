// Reading stored articles back by group and number: the head as one text, its identifying
// values, the body through a read handle, the fetch of a body never stored, and the "-item"
// self-tests.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <atomic>
#include <string>

#include "news/intake/item.h"
#include "news/news.h"
#include "news/settings/nini.h"
#include "news/settings/nlib.h"
#include "news/store/db.h"
#include "news/store/group.h"
#include "news/store/index.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/emsg_channel.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_text.h"

namespace {

constexpr int k_corrupt_log_max = 100;
constexpr int k_min_head = 10;
constexpr int k_piece = 999;

std::atomic<int> g_repaired{0};
std::atomic<int> g_corrupt_logged{0};
std::atomic<int> g_last_corrupt_bucket{-1};
std::atomic<int> g_expired_gid{-1};  // the last gid whose stored data was found expired
std::atomic<int> g_expire_handled{-1};

const char *name_of(int gid) { return lib_nonnull(group_name_ptr(gid)); }

// Reads the rest of a part into buf (size bytes); the byte count, or -1 with fault and err set.
int read_part(ReadHandle *h, char *buf, int size, int *fault, char *err) {
  int got = 0;
  *fault = 0;
  for (;;) {
    int r = db_read_data(h, buf + got, size - got, fault, err);
    if (r < 0 || (r == 0 && *fault)) return -1;
    if (r == 0) break;
    got += r;
    if (got >= size) {
      // The stored length said less than the part holds.
      lib_snprintf(err, ITEM_TEXT_SIZE, "Part longer than its index record");
      *fault = 1;
      return -1;
    }
  }
  buf[got] = 0;
  return got;
}

// A head that could not be read: logged, and with g_db_repair a damaged one leaves the index.
void head_failed(int gid, int number, int slot, int fault, const char *why) {
  if (fault != 2) {
    if (slot != g_last_corrupt_bucket.exchange(slot) && g_corrupt_logged.fetch_add(1) < k_corrupt_log_max)
      emsg_bkt("Corrupt item %s:%d %s\n", name_of(gid), number, why);
    emsg("Corrupt item %s:%d %s\n", name_of(gid), number, why);
  }
  if (fault == 2)
    imsg("item: Leaving  corrupt item got zero bytes %s:%d %s\n", name_of(gid), number, why);
  else
    emsg("item: Leaving  corrupt item %s:%d %s\n", name_of(gid), number, why);
  // Only damaged framing proves the record useless; a file that cannot be opened now may be
  // readable later.
  if (fault == 1 && nini_int(nullptr, NINI_G_DB_REPAIR)) {
    idx_delete(gid, number);
    g_repaired.fetch_add(1);
  }
}

void copy_slot(header_set *hs, int slot, const char *text) { hs->slot[slot].value = DSTRDUP(text); }

// ---- Self-tests ----

const char *k_test_from = "From: item_test@zarvonews.test\r\n";

int feed_one(const std::string &text, group_list *stored, char *reason) {
  item *it = item_new(nullptr);
  lib_ncpy(it->source, "item_test", ITEM_TEXT_SIZE - 1);
  item_add_data(it, text.data(), (int)text.size());
  reason[0] = 0;
  item_finish(it, 0, reason);
  int ok = !it->failed;
  if (!ok && !reason[0]) lib_ncpy(reason, it->error, ITEM_REASON_SIZE - 1);
  if (stored) *stored = it->groups;
  item_free(it);
  return ok;
}

int make_groups(int last) {
  int made = 0;
  for (int i = 0; i <= last; i++) {
    char name[64];
    int gid = -1;
    snprintf(name, sizeof name, "test.%d", i);
    if (group_create(name, 0, &gid, "title of group")) made++;
  }
  return made;
}

// Prints a part in pieces; the bytes read, -1 after an error.
int print_part(int slot, int offset, int length, int part, const char *label, const char *fail) {
  char err[ITEM_TEXT_SIZE] = "";
  ReadHandle *h = db_read_open(slot, offset, length, part, err);
  if (!h) {
    printf(fail, err);
    return -1;
  }
  int total = 0;
  char piece[k_piece + 1];
  for (;;) {
    int fault = 0;
    int r = db_read_data(h, piece, k_piece, &fault, err);
    if (r < 0 || (r == 0 && fault)) {
      printf(fail, err);
      db_read_release(h);
      return -1;
    }
    if (r == 0) break;
    piece[r] = 0;
    if (label) printf(label, piece);
    total += r;
  }
  db_read_release(h);
  return total;
}

int test_basic(void) {
  printf("...Doing BASIC test\n");
  make_groups(10);
  printf("Createed %d groups, now adding items\n", 10);
  char mid[128], reason[ITEM_TEXT_SIZE];
  snprintf(mid, sizeof mid, "<%lld.basic@item.test>", lib_ms_clock() + (long long)time(nullptr) * 1000);
  std::string text = std::string(k_test_from) + "Subject: item_test_basic test message\r\nMessage-ID: " + mid +
                     "\r\nNewsgroups: test.0\r\n\r\nTest message to test.0\r\nLast line in message\r\n";
  group_list stored{};
  if (!feed_one(text, &stored, reason)) printf("Item refused (%s)\n", reason);
  printf("...Item stored, now try and read it back\n");
  int gid = stored.count > 0 ? stored.gid[0] : group_find("test.0");
  int number = stored.count > 0 ? stored.number[0] : 0;
  IdxRec r;
  char err[ITEM_TEXT_SIZE];
  if (!idx_get(gid, number, &r, err)) {
    printf("Unable to  find in index (%d:%d)\n", gid, number);
    return 0;
  }
  idx_release(&r);
  print_part(r.head_bucket, r.head_offset, r.head_len, DB_PART_HEAD, nullptr, "Error reading data3 (%s)\n");
  int body = r.body_len > 0
                 ? print_part(r.body_bucket, r.body_offset, r.body_len, DB_PART_BODY, "body (%s)\n", "Error reading data (%s)\n")
                 : 0;
  printf(body > 0 ? "Status-Good: item_basic\n" : "Status-Bad: item_basic\n");
  return body > 0 ? 1 : 0;
}

void big_sizes(int *records, int *groups) {
  *records = news_size_option() > 0 ? news_size_option() : 1000;
  *groups = *records / 100;
  if (*groups == 0) *groups = 2;
}

int test_read(void) {
  int records, groups;
  big_sizes(&records, &groups);
  printf("...Doing BIG READ  test of %d records %d groups\n", records, groups);
  int read_back = 0, lost = 0;
  long long all_start = lib_ms_clock();
  for (int g = 0; g < groups; g++) {
    char name[64], err[ITEM_TEXT_SIZE];
    snprintf(name, sizeof name, "test.%d", g);
    int gid = group_find(name);
    int low = 0, high = 0, count = 0;
    if (gid >= 0) group_range(gid, &low, &high, &count);
    printf("Group %d = %s, %d items from %d to %d \n", gid, name, count, low, high);
    if (gid < 0) continue;
    long long start = lib_ms_clock();
    int ok = 0;
    for (int n = low; n <= high && n > 0; n++) {
      IdxRec r;
      if (!idx_get(gid, n, &r, err)) {
        printf("Unable to  find in index (%d:%d)\n", gid, n);
        lost++;
        continue;
      }
      idx_release(&r);
      int len = 0, total = 0;
      char *head = item_get_head(gid, n, &len, &total, err);
      if (!head) {
        printf("Error reading data %s:%d (%s)\n", name, n, err);
        lost++;
        continue;
      }
      item_free_text(head);
      ok++;
    }
    long long ms = lib_ms_clock() - start;
    if (ms < 1) ms = 1;
    printf("Got %d items ok %5.2f/sec\n", ok, ok * 1000.0 / (double)ms);
    read_back += ok;
  }
  long long ms = lib_ms_clock() - all_start;
  if (ms < 1) ms = 1;
  char overall[ITEM_TEXT_SIZE];
  lib_snprintf(overall, (int)sizeof overall, "Got %d items ok %5.2f/sec\n", read_back, read_back * 1000.0 / (double)ms);
  printf("Read back %d and lost %d\n", read_back, lost);
  bool good = read_back > 0 && lost == 0;
  printf(good ? "Status-Good: item_big_read %s" : "Status-Bad: item_big_read %s", overall);
  return good ? 1 : 0;
}

int test_big(void) {
  int records, groups;
  big_sizes(&records, &groups);
  printf("...Doing BIG test of %d records %d groups\n", records, groups);
  make_groups(groups);
  printf("Createed %d groups, now adding items\n", groups);
  long long stamp = (long long)time(nullptr);
  char reason[ITEM_TEXT_SIZE];
  for (int j = 0; j < records; j++) {
    int i = (j + 1) % groups;
    char line[512];
    std::string text = k_test_from;
    snprintf(line, sizeof line, "Subject: item_test_basic test message %d test.%d\r\n", j, i);
    text += line;
    snprintf(line, sizeof line, "Message-ID: <%lld.%d.big@item.test>\r\nNewsgroups: test.%d\r\n\r\n", stamp, j, i);
    text += line;
    text += "Random lenght line " + std::string((size_t)(rand() % 100), '+') + "\r\nLast line in message\r\n";
    if (!feed_one(text, nullptr, reason)) printf("Item %d refused (%s)\n", j, reason);
    if ((j + 1) % 150 == 0) printf("Done %d items\n", j + 1);
  }
  printf("Done %d items\n", records);
  return test_read();
}

}  // namespace

// ---- Heads ----

char *item_get_head(int gid, int number, int *length, int *total, char *err) {
  *length = 0;
  *total = 0;
  IdxRec r;
  if (!idx_get(gid, number, &r, err)) return nullptr;
  idx_release(&r);
  if (r.head_len < k_min_head) {
    emsg("item: Invalid header length (%d) bytes item %d:%d\n", r.head_len, gid, number);
    lib_snprintf(err, ITEM_TEXT_SIZE, "Invalid header length (%d)", r.head_len);
    return nullptr;
  }
  int size = r.head_len + ITEM_HEAD_EXTRA;
  char *text = (char *)DMALLOC(size);
  ReadHandle *h = db_read_open(r.head_bucket, r.head_offset, r.head_len, DB_PART_HEAD, err);
  int fault = 0;
  int got = h ? read_part(h, text, size - 1, &fault, err) : -1;
  if (got > 0) {
    db_read_release(h);
    *length = got;
    *total = r.body_len > 0 ? r.head_len + r.body_len : 0;
    return text;
  }
  if (got == 0) {
    lib_snprintf(err, ITEM_TEXT_SIZE, "rlen less than zero");
    fault = 0;
  }
  db_read_release(h);
  DFREE(text);
  head_failed(gid, number, r.head_bucket, fault, err);
  return nullptr;
}

char *item_head_ids(int gid, int number, header_set *hs, int *length) {
  memset(hs, 0, sizeof *hs);
  int total = 0;
  char err[ITEM_TEXT_SIZE];
  char *head = item_get_head(gid, number, length, &total, err);
  if (!head) {
    g_expired_gid.store(gid);
    return nullptr;
  }
  char value[ITEM_TEXT_SIZE];
  header_find(head, "Message-ID:", value);
  copy_slot(hs, HDR_MESSAGE_ID, value);
  header_find(head, "Xref:", value);
  copy_slot(hs, HDR_XREF, value);
  header_find(head, "XBody:", value);
  copy_slot(hs, HDR_XBODY, value);
  if (total > 0) {
    snprintf(value, sizeof value, "%d", total);
    copy_slot(hs, HDR_BYTES, value);
  }
  return head;
}

static_assert((int)ITEM_TEXT_SIZE == (int)NLIB_TEXT_SIZE, "one size of header values");

// ---- Bodies ----

int item_get_body(int gid, int number, int *length, char *err) {
  *length = 0;
  int not_fetched = 0;
  ReadHandle *h = item_body_open(gid, number, nullptr, &not_fetched, err);
  if (!h) return 0;
  char piece[k_piece + 1];
  int ok = 1;
  for (;;) {
    int fault = 0;
    int r = db_read_data(h, piece, k_piece, &fault, err);
    if (r < 0 || (r == 0 && fault)) {
      ok = 0;
      break;
    }
    if (r == 0) break;
    *length += r;
  }
  item_body_close(h);
  return ok;
}

ReadHandle *item_body_open(int gid, int number, char *unused, int *not_fetched, char *err) {
  (void)unused;
  *not_fetched = 0;
  lib_ncpy(err, "none", ITEM_TEXT_SIZE - 1);
  IdxRec r;
  if (!idx_get(gid, number, &r, err)) {
    imsg("item_body_open failed to get lock\n");
    return nullptr;
  }
  idx_release(&r);
  if (r.body_len > 0) {
    if (db_bucket_gone(r.head_bucket, nullptr)) {
      lib_ncpy(err, "Bucket has expired", ITEM_TEXT_SIZE - 1);
      return nullptr;
    }
    int bodycache = 0;
    if (!db_bucket_gone(r.body_bucket, &bodycache)) {
      ReadHandle *h = db_read_open(r.body_bucket, r.body_offset, r.body_len, DB_PART_BODY, err);
      if (!h) emsg("item_read_open failed %s\n", err);
      return h;
    }
    if (!bodycache) {
      lib_ncpy(err, "Bucket has expired", ITEM_TEXT_SIZE - 1);
      g_expired_gid.store(gid);
      return nullptr;
    }
  }
  lib_ncpy(err, "Body has not been fetched yet", ITEM_TEXT_SIZE - 1);
  *not_fetched = 1;
  return nullptr;
}

int item_body_close(ReadHandle *h) { return db_read_release(h); }

// ---- Housekeeping ----

int item_expire_expired(void) {
  int gid = g_expired_gid.load();
  if (gid <= 0 || gid == g_expire_handled.load()) return 0;
  g_expired_gid.store(-1);
  g_expire_handled.store(gid);
  int low = 0, high = 0, count = 0;
  if (!group_range(gid, &low, &high, &count)) return 0;
  idx_cursor c;
  idx_cursor_init(&c, gid, low - 1);
  int first = 0;
  // An empty group's range is high + 1 to high, as expiry leaves it; at the last number there
  // is, it stays on it.
  int now = idx_next(&c, &first, high, __FILE__, __LINE__) ? first : high < INT_MAX ? high + 1 : INT_MAX;
  idx_cursor_free(&c);
  group_set_range(gid, now, high);
  imsg("item_expire_expired: group %s min was %d now is %d\n", name_of(gid), low, now);
  return 1;
}

int item_free_text(char *text) {
  if (text) DFREE(text);
  return 1;
}

int item_free_headers(header_set *hs) {
  for (header_value &v : hs->slot) {
    if (v.value) DFREE(v.value);
    v.value = nullptr;
  }
  return 1;
}

char *item_repaired_text(char *buf) {
  lib_snprintf(buf, ITEM_TEXT_SIZE, "item: Repaired=%d", g_repaired.load());
  return buf;
}

int item_test(const char *name) {
  if (strcmp(name, "basic") == 0) return test_basic();
  if (strcmp(name, "big") == 0) return test_big();
  if (strcmp(name, "sort") == 0) return db_sort_all();
  if (strcmp(name, "read") == 0) return test_read();
  printf("Unknown test sorry (%s) use basic,big\n", name);
  return 0;
}
