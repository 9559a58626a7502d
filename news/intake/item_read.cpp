// Reading stored articles back by group and number, as the store reads them
// (news/store/article.h): the head as one text, its identifying values, the body through a read
// handle, and the "-item" self-tests.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <string>

#include "news/intake/item.h"
#include "news/news.h"
#include "news/settings/nlib.h"
#include "news/store/article.h"
#include "news/store/db.h"
#include "news/store/group.h"
#include "news/store/index.h"
#include "runtime/dmalloc.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_text.h"

namespace {

// Buffers are one byte longer than this, for the terminator printf needs.
constexpr int k_piece = 999;

// The slot must be empty, as an old value is overwritten without being freed. The copy belongs to
// the header set until item_free_headers.
void copy_slot(header_set *hs, int slot, const char *text) { hs->slot[slot].value = DSTRDUP(text); }

// ---- Self-tests ----

const char *k_test_from = "From: item_test@zarvonews.test\r\n";

// Runs one complete article through the intake with no connection behind it. Returns 1 when it was
// accepted; otherwise reason says why, taken from the item's error when item_finish left it empty.
int feed_one(const std::string &text, group_list *stored, char *reason) {
  item *it = item_new(nullptr);
  lib_ncpy(it->source, "item_test", ITEM_TEXT_SIZE - 1);
  item_add_data(it, text.data(), (int)text.size());
  reason[0] = 0;
  item_finish(it, 0, reason);
  int ok = !it->failed;
  if (!ok && !reason[0]) lib_ncpy(reason, it->error, ITEM_REASON_SIZE - 1);
  // Copied before item_free, since the caller needs the group and number to read the article back.
  if (stored) *stored = it->groups;
  item_free(it);
  return ok;
}

// The bound is inclusive: 10 tries test.0 to test.10, eleven names. Only the groups that
// group_create reports as made are counted.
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
  // fail is a printf format taking the error text, and label one taking a piece. A NULL label
  // reads the part through without printing it.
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
    // A read of 0 bytes is the normal end unless fault is set, so both must be looked at before
    // the loop may stop.
    if (r < 0 || (r == 0 && fault)) {
      printf(fail, err);
      db_read_release(h);
      return -1;
    }
    if (r == 0) break;
    // A zero byte inside the piece ends its printing early, but total still counts the full r
    // bytes.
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
  // Clock and time together give each run its own Message-ID, so that an id left by an earlier run
  // is not met again.
  snprintf(mid, sizeof mid, "<%lld.basic@item.test>", lib_ms_clock() + (long long)time(nullptr) * 1000);
  std::string text = std::string(k_test_from) + "Subject: item_test_basic test message\r\nMessage-ID: " + mid +
                     "\r\nNewsgroups: test.0\r\n\r\nTest message to test.0\r\nLast line in message\r\n";
  group_list stored{};
  if (!feed_one(text, &stored, reason)) printf("Item refused (%s)\n", reason);
  printf("...Item stored, now try and read it back\n");
  // After a refusal there is no stored number, so the lookup goes on with test.0 and number 0.
  int gid = stored.count > 0 ? stored.gid[0] : group_find("test.0");
  int number = stored.count > 0 ? stored.number[0] : 0;
  IdxRec r;
  char err[ITEM_TEXT_SIZE];
  if (!idx_get(gid, number, &r, err)) {
    printf("Unable to  find in index (%d:%d)\n", gid, number);
    return 0;
  }
  idx_release(&r);
  // The head is read without printing its text, and an error here is only reported: the body alone
  // decides the test's result.
  print_part(r.head_bucket, r.head_offset, r.head_len, DB_PART_HEAD, nullptr, "Error reading data3 (%s)\n");
  int body = r.body_len > 0
                 ? print_part(r.body_bucket, r.body_offset, r.body_len, DB_PART_BODY, "body (%s)\n", "Error reading data (%s)\n")
                 : 0;
  printf(body > 0 ? "Status-Good: item_basic\n" : "Status-Bad: item_basic\n");
  return body > 0 ? 1 : 0;
}

// Both big tests take their sizes from here, so the reading one covers the groups the writing one
// filled. No option gives 1000 records in 10 groups; 50 records would give 0 groups, so 2 are
// used.
void big_sizes(int *records, int *groups) {
  *records = news_size_option() > 0 ? news_size_option() : 1000;
  *groups = *records / 100;
  if (*groups == 0) *groups = 2;
}

// Reads the head of every number between each group's low and high. A number without an index
// record counts as lost, and one lost article, or none read at all, makes the test fail.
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
    // The n > 0 test keeps an empty group whose range is 0 to 0 from being read as one article.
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
    // Keeps the division below from meeting zero. 500 heads in 250 ms print as 2000.00/sec.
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

// Refused articles are only printed; the result is that of test_read, which also reads whatever
// earlier runs left in the same groups.
int test_big(void) {
  int records, groups;
  big_sizes(&records, &groups);
  printf("...Doing BIG test of %d records %d groups\n", records, groups);
  make_groups(groups);
  printf("Createed %d groups, now adding items\n", groups);
  long long stamp = (long long)time(nullptr);
  char reason[ITEM_TEXT_SIZE];
  for (int j = 0; j < records; j++) {
    // Spreads the records round the groups: with 10 groups, record 0 goes to test.1 and record 9
    // to test.0.
    int i = (j + 1) % groups;
    char line[512];
    std::string text = k_test_from;
    snprintf(line, sizeof line, "Subject: item_test_basic test message %d test.%d\r\n", j, i);
    text += line;
    // The stamp is one for the whole run, so j is what keeps the ids within it apart.
    snprintf(line, sizeof line, "Message-ID: <%lld.%d.big@item.test>\r\nNewsgroups: test.%d\r\n\r\n", stamp, j, i);
    text += line;
    // Adds 0 to 99 plus signs, so that body lengths vary.
    text += "Random lenght line " + std::string((size_t)(rand() % 100), '+') + "\r\nLast line in message\r\n";
    if (!feed_one(text, nullptr, reason)) printf("Item %d refused (%s)\n", j, reason);
    if ((j + 1) % 150 == 0) printf("Done %d items\n", j + 1);
  }
  printf("Done %d items\n", records);
  return test_read();
}

}  // namespace

// ---- Heads ----

static_assert((int)ITEM_TEXT_SIZE == (int)ARTICLE_TEXT_SIZE && (int)ITEM_HEAD_EXTRA == (int)ARTICLE_HEAD_EXTRA,
              "the store's texts are the intake's");

// The caller gives the returned text back with item_free_text.
char *item_get_head(int gid, int number, int *length, int *total, char *err) {
  return article_head(gid, number, length, total, err);
}

// For callers that have no use for the index record, which is dropped here.
char *item_head_ids(int gid, int number, header_set *hs, int *length) {
  IdxRec r;
  return item_head_ids_rec(gid, number, hs, length, &r);
}

// hs is zeroed without freeing, so it must hold no values on entry. On failure it stays empty and
// NULL is returned, after the failure is reported to the store. On success the caller owns both
// the head and the values in hs.
char *item_head_ids_rec(int gid, int number, header_set *hs, int *length, IdxRec *rec) {
  memset(hs, 0, sizeof *hs);
  int total = 0;
  char err[ITEM_TEXT_SIZE];
  char *head = article_head_rec(gid, number, rec, length, &total, err);
  if (!head) {
    article_read_failed(gid, number);
    return nullptr;
  }
  char value[ITEM_TEXT_SIZE];
  header_find(head, "Message-ID:", value);
  copy_slot(hs, HDR_MESSAGE_ID, value);
  header_find(head, "Xref:", value);
  copy_slot(hs, HDR_XREF, value);
  header_find(head, "XBody:", value);
  copy_slot(hs, HDR_XBODY, value);
  // With no known total the slot stays NULL instead of holding "0".
  if (total > 0) {
    snprintf(value, sizeof value, "%d", total);
    copy_slot(hs, HDR_BYTES, value);
  }
  return head;
}

static_assert((int)ITEM_TEXT_SIZE == (int)NLIB_TEXT_SIZE, "one size of header values");

// ---- Bodies ----

int item_get_body(int gid, int number, int *length, char *err) { return article_body_length(gid, number, length, err); }

ReadHandle *item_body_open(int gid, int number, char *unused, int *not_fetched, char *err) {
  (void)unused;
  return article_body_open(gid, number, not_fetched, err);
}

ReadHandle *item_body_from(int gid, const IdxRec *rec, int *not_fetched, char *err) {
  return article_body_from(gid, rec, not_fetched, err);
}

int item_body_close(ReadHandle *h) { return article_body_close(h); }

// ---- Housekeeping ----

int item_expire_expired(void) { return article_expire_expired(); }

int item_free_text(char *text) { return article_free_text(text); }

// Frees each value without looking at its kept mark, so it suits sets filled by copy_slot, not
// values living in an item's header arena. Clearing the pointers makes a second call harmless.
int item_free_headers(header_set *hs) {
  for (header_value &v : hs->slot) {
    if (v.value) DFREE(v.value);
    v.value = nullptr;
  }
  return 1;
}

// buf must hold ITEM_TEXT_SIZE bytes; it is also what is returned.
char *item_repaired_text(char *buf) {
  lib_snprintf(buf, ITEM_TEXT_SIZE, "item: Repaired=%d", article_repaired());
  return buf;
}

// "read" makes no articles itself, so it needs those an earlier "big" left. An unknown name gives
// 0, as a failed test does.
int item_test(const char *name) {
  if (strcmp(name, "basic") == 0) return test_basic();
  if (strcmp(name, "big") == 0) return test_big();
  if (strcmp(name, "sort") == 0) return db_sort_all();
  if (strcmp(name, "read") == 0) return test_read();
  printf("Unknown test sorry (%s) use basic,big\n", name);
  return 0;
}
