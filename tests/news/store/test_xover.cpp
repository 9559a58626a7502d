// Overview lines: built from a table of parsed articles, read through a real store with a build
// on a miss, the write-behind queue at its limit and near the top of a group, the small-group
// rule, a damaged bucket rebuilt, the nightly expiry, and every line of a store filled by the
// real program's "-item big" equal to one built from its stored head.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

#include "news/intake/item.h"
#include "news/intake/item_int.h"
#include "news/settings/nini.h"
#include "news/settings/nlib.h"
#include "news/store/group.h"
#include "news/store/xhash.h"
#include "news/store/xover.h"
#include "runtime/dmalloc.h"
#include "tests/news/item_test_util.h"
#include "tests/news/news_server_util.h"
#include "tests/news/store_test_util.h"
#include "tests/support/zn_test.h"

namespace {

using zn_test::file_exists;
using zn_test::read_file;

// An item holding the known headers of head (CRLF lines, no blank line).
item *parsed(const std::string &head) {
  item *it = item_alloc(nullptr);
  std::string text = head + "\r\n";
  item_header_lines(it, text.data(), (int)text.size());
  item_process_headers(it);
  return it;
}

struct format_case {
  const char *name;
  std::string head;
  int number, bytes, size;
  const char *xref_line;  // the item's own Xref line, or none
  int result;
  std::string line;
};

// Sets the counters' words of xover_stats into a vector: cache, index, rawdb, fixed, fail, getf.
std::vector<int> counters() {
  char text[XOVER_TEXT_SIZE];
  xover_stats(text);
  std::vector<int> v(6);
  EXPECT_EQ(6, sscanf(text, "Xover cache=%d index=%d, rawdb=%d fixed=%d fail=%d getf=%d", &v[0], &v[1], &v[2],
                      &v[3], &v[4], &v[5]))
      << text;
  return v;
}

TEST(XoverFormat, LinesFromParsedArticles) {
  const std::string base =
      "Subject: Hello\r\nFrom: A <a@b>\r\nDate: Mon, 14 Dec 2026 10:00:00 GMT\r\nMessage-ID: <1@b>\r\n"
      "References: <0@b>\r\nLines: 10\r\n";
  const std::string fields = "Hello\tA <a@b>\tMon, 14 Dec 2026 10:00:00 GMT\t<1@b>\t<0@b>\t";
  const std::string subject3000(3000, 's');
  format_case cases[] = {
      {"size given", base + "Xref: h g:5", 5, 1234, 3900, nullptr, 1, "5\t" + fields + "1234\t10\tXref: h g:5\r\n"},
      {"no Xref ends in TAB CR LF", base, 5, 99, 3900, nullptr, 1, "5\t" + fields + "99\t10\t\r\n"},
      {"Bytes from Lines", base, 5, 0, 3900, nullptr, 1, "5\t" + fields + "720\t10\t\r\n"},
      {"Bytes header before Lines", base + "Bytes: 4321", 5, 0, 3900, nullptr, 1, "5\t" + fields + "4321\t10\t\r\n"},
      {"nothing gives an empty Bytes", "Subject: x", 7, 0, 3900, nullptr, 1, "7\tx\t\t\t\t\t\t\t\r\n"},
      {"no number", base, -1, 50, 3900, nullptr, 1, fields + "50\t10\t\r\n"},
      {"own Xref line first", base + "Xref: other z:1", 5, 50, 3900, "Xref: host.example g.a:5\r\n", 1,
       "5\t" + fields + "50\t10\tXref: host.example g.a:5\r\n"},
      {"TAB and 0x1A become spaces", "Subject: a\tb\x1a" "c\r\nFrom: f\tg", 3, 1, 3900, nullptr, 1,
       "3\ta b c\tf g\t\t\t\t1\t\t\r\n"},
      {"a 3000-byte Subject in 3900 bytes", "Subject: " + subject3000, 1, 1, 3900, nullptr, 0, ""},
      {"a 3000-byte Subject in 4110 bytes", "Subject: " + subject3000, 1, 1, 4110, nullptr, 0, ""},
      {"... and in 4111", "Subject: " + subject3000, 1, 1, 4111, nullptr, 1, "1\t" + subject3000 + "\t\t\t\t\t1\t\t\r\n"},
  };
  for (const format_case &c : cases) {
    SCOPED_TRACE(c.name);
    item *it = parsed(c.head);
    if (c.xref_line) it->xref_line = DSTRDUP(c.xref_line);
    std::vector<char> buf((size_t)c.size + 16, 'z');
    int len = -1;
    EXPECT_EQ(c.result, item_xover_format(it, c.number, buf.data(), c.size, &len, c.bytes));
    EXPECT_EQ(strlen(buf.data()), (size_t)len) << "the length written, NUL-terminated";
    EXPECT_LT(len, c.size);
    EXPECT_EQ('z', buf[(size_t)c.size]) << "nothing past the buffer";
    if (c.result) {
      EXPECT_EQ(c.line, std::string(buf.data(), (size_t)len));
      EXPECT_EQ(c.number >= 0 ? 8 : 7, std::count(buf.data(), buf.data() + len, '\t'));
    }
    item_free(it);
  }
}

// Values holding CR or LF (set whole, as a parser never leaves them) are blanked, a folded one
// is unfolded (its line breaks go, its blanks stay) and a long one is kept whole like any other;
// tiny buffers are never overrun.
TEST(XoverFormat, BlankedValuesAndTinyBuffers) {
  item *it = parsed("From: f");
  item_slot_set(it, HDR_FROM, "Ann\r\n <a@b>\r\n\t(x)");
  item_slot_set(it, HDR_SUBJECT, (std::string("a\rb\nc") + std::string(1200, 'x')).c_str());
  std::vector<char> buf(5000);
  int len = 0;
  ASSERT_EQ(1, item_xover_format(it, 2, buf.data(), 5000, &len, 1));
  std::string line(buf.data(), (size_t)len);
  EXPECT_EQ("2\ta b c" + std::string(1200, 'x') + "\tAnn <a@b> (x)\t\t\t\t1\t\t\r\n", line);
  item_slot_set(it, HDR_FROM, "f");
  for (int size : {1, 2, 5, 10, 100, 1101}) {
    std::vector<char> small((size_t)size + 8, 'z');
    EXPECT_EQ(0, item_xover_format(it, 2, small.data(), size, &len, 1));
    EXPECT_LT(len, size);
    EXPECT_EQ((size_t)len, strlen(small.data()));
    EXPECT_EQ('z', small[(size_t)size]);
  }
  item_free(it);
}

TEST(XoverFormat, FieldNames) {
  struct {
    const char *name;
    int field;
  } cases[] = {{"Subject", 0}, {"from:", 1}, {"DATE", 2}, {"Message-ID: x", 3}, {"References:", 4},
               {"references:", 4}, {"Bytes", 5}, {"lines:", 6}, {"Xref:", -1}, {"Subj", -1}, {"", -1}};
  for (const auto &c : cases) {
    std::string text = c.name;
    EXPECT_EQ(c.field, xover_field_index(text.data())) << c.name;
    if (strchr(c.name, ':')) {
      EXPECT_EQ(nullptr, strchr(text.c_str(), ':')) << "cut at its colon";
    }
  }
  const char *names[] = {"Subject", "From", "Date", "Message-ID", "References", "Bytes", "Lines"};
  for (int i = 0; i < 7; i++) EXPECT_STREQ(names[i], xover_field_name(i));
  EXPECT_EQ(nullptr, xover_field_name(7));
  EXPECT_EQ(nullptr, xover_field_name(-1));
}

class Xover : public zn_item_test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_EQ(1, xover_init(root().c_str()));
  }
  void TearDown() override {
    xover_close();
    StoreFixture::TearDown();
  }
  std::string root() const { return dir_.path() + "/xover"; }
  std::string path(int gid, int bucket) {
    char p[XHASH_TEXT_SIZE];
    return xhash_bucket_path(gid, bucket, p);
  }
  std::string article(const std::string &group, int k) {
    return "Path: x\r\nFrom: poster" + std::to_string(k) + " <p@x>\r\nNewsgroups: " + group + "\r\nSubject: subject " +
           std::to_string(k) + "\r\nMessage-ID: <" + group + "." + std::to_string(k) +
           "@t>\r\nDate: Mon, 14 Dec 2026 10:00:00 GMT\r\nReferences: <r" + std::to_string(k) +
           "@t>\r\n\r\nline one\r\nline two\r\n";
  }
  // Stores n articles in a new group; its gid.
  int filled_group(const std::string &name, int n) {
    int gid = make_group(name);
    for (int k = 1; k <= n; k++) {
      zn_item_test::outcome o = zn_item_test::feed(article(name, k));
      EXPECT_FALSE(o.failed) << o.error;
      num_[k] = o.groups.number[0];
    }
    return gid;
  }
  std::map<int, int> num_;  // the number of the k-th article stored by filled_group
  std::string get(int gid, int number, int size = 4000) {
    std::vector<char> buf((size_t)size);
    int len = -1;
    int ok = xover_get(gid, number, buf.data(), size, &len);
    EXPECT_EQ(ok ? strlen(buf.data()) : 0u, (size_t)len);
    return ok ? std::string(buf.data(), (size_t)len) : "";
  }
  std::string made(int gid, int number) {
    char buf[4000];
    int len = 0;
    return xover_make(gid, number, buf, (int)sizeof buf, &len) ? std::string(buf, (size_t)len) : "";
  }
  // The image of an index with one entry at 4000.
  static std::string index_of(int slot, size_t length) {
    std::string img(XHASH_INDEX_SIZE, '\0');
    int32_t e[2] = {XHASH_INDEX_SIZE, (int32_t)length};
    memcpy(&img[(size_t)slot * 8], e, 8);
    return img;
  }
  std::string expected(const std::string &group, int k, int number) {
    int len = 0, total = 0;
    char err[ITEM_TEXT_SIZE];
    char *head = item_get_head(group_find(group.c_str()), number, &len, &total, err);
    EXPECT_NE(nullptr, head) << err << " " << group << ":" << number;
    char lines[ITEM_TEXT_SIZE] = "";
    header_find(head, "Lines:", lines);  // the store counts them
    item_free_text(head);
    return std::to_string(number) + "\tsubject " + std::to_string(k) + "\tposter" + std::to_string(k) +
           " <p@x>\tMon, 14 Dec 2026 10:00:00 GMT\t<" + group + "." + std::to_string(k) + "@t>\t<r" +
           std::to_string(k) + "@t>\t" + std::to_string(total) + "\t" + lines + "\tXref: " + nini_host_name() + " " + group + ":" +
           std::to_string(number) + "\r\n";
  }
};

// A group of more than 9 articles: the first read builds and adds each line, later reads come
// from the files; new articles' lines are queued by the pipeline and flushed by a read near the
// top.
TEST_F(Xover, BuiltOnAMissThenServedFromTheFiles) {
  int gid = filled_group("x.big", 12);
  EXPECT_EQ(0, xover_queued()) << "the group had no overview yet";
  std::vector<int> c0 = counters();
  for (int k = 1; k <= 12; k++) EXPECT_EQ(expected("x.big", k, num_[k]), get(gid, num_[k])) << k;
  std::vector<int> c1 = counters();
  EXPECT_EQ(c0[3] + 12, c1[3]) << "fixed: the first read marks the group, then every read misses";
  xhash_close_all();
  for (int k = 1; k <= 12; k++) EXPECT_EQ(expected("x.big", k, num_[k]), get(gid, num_[k])) << k;
  std::vector<int> c2 = counters();
  EXPECT_EQ(c1[2], c2[2]) << "no build once the files hold the lines";
  EXPECT_EQ(c1[1] + 12, c2[1]);
  EXPECT_EQ(0, c2[0]);

  // Now the pipeline queues the line of a new article; a read near the top writes it first.
  zn_item_test::outcome o = zn_item_test::feed(article("x.big", 13));
  ASSERT_FALSE(o.failed) << o.error;
  EXPECT_EQ(1, xover_queued());
  EXPECT_EQ(expected("x.big", 13, o.groups.number[0]), get(gid, o.groups.number[0]));
  EXPECT_EQ(0, xover_queued());
  EXPECT_EQ(c2[2], counters()[2]) << "served from the queued line, not built";
  EXPECT_EQ(0u, get(gid, 99).size()) << "no such article";
  EXPECT_EQ(c2[4] + 1, counters()[4]);
  EXPECT_EQ(c2[5] + 1, counters()[5]);
  xhash_thread_release();
}

// Groups under 10 articles are built on every request; the bucket keeps one line per number,
// and the group record is journalled once, when its overview flag changes.
TEST_F(Xover, SmallGroupsAppendOnceAndJournalOnce) {
  int gid = filled_group("x.small", 3);
  std::string journal = work("active.add");
  long long before = (long long)read_file(journal).size();
  size_t total = 0;
  for (int round = 0; round < 3; round++)
    for (int k = 1; k <= 3; k++) {
      std::string line = get(gid, num_[k]);
      EXPECT_EQ(expected("x.small", k, num_[k]), line);
      if (round == 0) total += line.size();
    }
  EXPECT_EQ(before + GROUP_ACTIVE_REC_SIZE, (long long)read_file(journal).size()) << "one record for the change";
  xhash_close_all();
  EXPECT_EQ(XHASH_INDEX_SIZE + total, read_file(path(gid, 0)).size()) << "each line once";
}

// A damaged bucket is deleted on the read that finds it and rebuilt by that and later reads.
TEST_F(Xover, DamagedBucketRebuilt) {
  int gid = filled_group("x.dmg", 11);
  for (int k = 1; k <= 11; k++) ASSERT_FALSE(get(gid, num_[k]).empty());
  xhash_close_all();
  std::string p = path(gid, 0), img = read_file(p);
  ASSERT_GT(img.size(), (size_t)XHASH_INDEX_SIZE);
  img[img.size() - 1] = 'X';  // the last line loses its LF
  ASSERT_TRUE(zn_test::write_file(p, img));
  EXPECT_EQ(expected("x.dmg", 11, num_[11]), get(gid, num_[11]));
  EXPECT_NE(std::string::npos, log().find("fread failed, deleting corrupt xover index3")) << log();
  xhash_close_all();
  std::string line = expected("x.dmg", 11, num_[11]);
  EXPECT_EQ(index_of(num_[11], line.size()) + line, read_file(p)) << "the bucket now holds the rebuilt line only";
  for (int k = 1; k <= 11; k++) EXPECT_EQ(expected("x.dmg", k, num_[k]), get(gid, num_[k]));
}

// A group that passes the overview test and whose top is 5000: a read of high - 999 writes the
// group's queued lines first, a read of high - 1000 does not.
TEST_F(Xover, FlushNearTheTop) {
  int gid = make_group("x.top");
  ASSERT_EQ(1, group_set_range(gid, 1, 5000));
  ASSERT_EQ(1, group_set_count(gid, 100));
  ASSERT_EQ(1, group_set_overview(gid));
  ASSERT_EQ(1, group_overview_flag(gid));
  std::string near = "4001\tqueued\t\t\t\t\t\t\t\r\n", far = "4000\tqueued\t\t\t\t\t\t\t\r\n";
  ASSERT_EQ(1, xover_queue_add(gid, 4000, far.data(), (int)far.size()));
  EXPECT_EQ("", get(gid, 4000)) << "not written first, and no stored article to build from";
  EXPECT_EQ(1, xover_queued());
  ASSERT_EQ(1, xover_queue_add(gid, 4001, near.data(), (int)near.size()));
  EXPECT_EQ(near, get(gid, 4001));
  EXPECT_EQ(0, xover_queued());
  EXPECT_EQ(far, get(gid, 4000)) << "the group's list went whole";
  EXPECT_EQ(0, xover_flush_group(-1));
  EXPECT_EQ(1, xover_flush_group(gid));
  xhash_thread_release();
}

// Queue lists hold one group each; the 15,001st line flushes the list at the flush position
// (list 0 in a fresh process), the next add over the limit the following list.
TEST_F(Xover, QueueAtItsLimit) {
  ASSERT_EQ(0, xover_queued());
  auto line = [](int n) { return std::to_string(n) + "\tq\t\t\t\t\t\t\t\r\n"; };
  auto add = [&](int gid, int n) {
    std::string l = line(n);
    return xover_queue_add(gid, n, l.data(), (int)l.size());
  };
  // A list holding another group's lines is flushed before a line of a new group goes in.
  ASSERT_EQ(1, add(3, 1));
  ASSERT_EQ(1, add(2003, 1));
  EXPECT_EQ(1, xhash_has(3, 1));
  EXPECT_EQ(1, xover_queued());
  ASSERT_EQ(1, add(2000, 1));  // list 0
  for (int n = 1; n <= XOVER_QUEUE_LIMIT - 2; n++) ASSERT_EQ(1, add(1, n));  // list 1
  EXPECT_EQ(XOVER_QUEUE_LIMIT, xover_queued());
  EXPECT_EQ(0, xhash_has(2000, 1));
  ASSERT_EQ(1, add(5, 1));
  EXPECT_EQ(1, xhash_has(2000, 1)) << "list 0 flushed";
  EXPECT_EQ(XOVER_QUEUE_LIMIT, xover_queued()) << "still at the limit, not above it";
  EXPECT_EQ(0, xhash_has(1, 1));
  ASSERT_EQ(1, add(5, 2));
  EXPECT_EQ(1, xhash_has(1, XOVER_QUEUE_LIMIT - 2)) << "list 1 flushed";
  EXPECT_EQ(3, xover_queued());
  ASSERT_EQ(1, add(5, 3));
  EXPECT_EQ(4, xover_queued()) << "under the limit: nothing flushed";
  EXPECT_EQ(0, xhash_has(5, 3));
  ASSERT_EQ(1, new_flush());
  EXPECT_EQ(0, xover_queued());
  char err[XHASH_TEXT_SIZE];
  char buf[100];
  int len = 0;
  for (int n : {1, 2, 3}) {
    ASSERT_EQ(1, xhash_get(5, n, buf, (int)sizeof buf, &len, err));
    EXPECT_EQ(line(n), std::string(buf, (size_t)len));
  }
  xhash_thread_release();
}

// The nightly pass: a served group loses the buckets without live articles; one that is not
// served loses every bucket on its day of the month, or always when forced.
TEST_F(Xover, ExpireAll) {
  int served = filled_group("x.served", 11);
  for (int k = 1; k <= 11; k++) ASSERT_FALSE(get(served, num_[k]).empty());
  auto plant = [&](int gid, int number) {
    std::string l = std::to_string(number) + "\tp\t\t\t\t\t\t\t\r\n";
    ASSERT_EQ(1, xover_add(gid, number, l.data(), (int)l.size()));
  };
  plant(served, 2600);  // above the group's range
  time_t now = time(nullptr);
  struct tm tm_now;
  localtime_r(&now, &tm_now);
  int today = -1, other = -1;
  for (int k = 0; k < 31 && (today < 0 || other < 0); k++) {
    int gid = make_group("x.idle" + std::to_string(k));
    if (gid % 30 == tm_now.tm_mday && today < 0)
      today = gid;
    else if (other < 0)
      other = gid;
  }
  ASSERT_GE(other, 0);
  plant(other, 1);
  if (today >= 0) plant(today, 1);
  xhash_close_all();
  ASSERT_EQ(1, xover_expire_all(0));
  EXPECT_TRUE(file_exists(path(served, 0)));
  EXPECT_FALSE(file_exists(path(served, 5)));
  EXPECT_TRUE(file_exists(path(other, 0)));
  if (today >= 0) {
    EXPECT_FALSE(file_exists(path(today, 0)));
  }
  ASSERT_EQ(1, xover_expire_all(1));
  EXPECT_TRUE(file_exists(path(served, 0)));
  EXPECT_FALSE(file_exists(path(other, 0)));
}

// The daily group pass drops every bucket of a group unread for more than 35 days and its mark.
TEST_F(Xover, IdleGroupLosesItsOverview) {
  int gid = filled_group("x.idle", 11);
  for (int k = 1; k <= 11; k++) ASSERT_FALSE(get(gid, num_[k]).empty());
  xhash_close_all();
  ASSERT_TRUE(file_exists(path(gid, 0)));
  ASSERT_EQ(1, group_set_read(gid, 1));  // read today
  for (int day = 0; day < 35; day++) ASSERT_EQ(1, group_age_daily());
  EXPECT_TRUE(file_exists(path(gid, 0)));
  EXPECT_EQ(1, group_overview_flag(gid));
  ASSERT_EQ(1, group_age_daily());
  EXPECT_FALSE(file_exists(path(gid, 0)));
  EXPECT_EQ(0, group_overview_flag(gid));
}

// The whole pipeline of the real program: after "-item big" every line served equals the line
// built from its stored head, built on the first read and read from the files afterwards.
TEST_F(Xover, LinesAfterItemBigEqualBuiltOnes) {
  xover_close();
  zn_item_test::store_down();
  up_ = false;
  zn_news_test::Server s;
  zn_news_test::run(s, {"-ini", ini_, "-test", "-size", "1200", "-item", "big"}, dir_.file("big.txt"));
  ASSERT_TRUE(s.exited_with(0)) << s.output();
  ASSERT_NE(std::string::npos, s.output().find("Status-Good: item_big_read")) << s.output();
  setup("");
  ASSERT_EQ(1, xover_init(root().c_str()));
  int lines = 0;
  for (int pass = 0; pass < 2; pass++) {
    for (int g = 0;; g++) {
      int gid = group_find(("test." + std::to_string(g)).c_str());
      if (gid < 0) break;
      int low = 0, high = 0, count = 0;
      group_range(gid, &low, &high, &count);
      for (int n = low; n <= high; n++) {
        std::string want = made(gid, n);
        if (want.empty()) continue;
        ASSERT_EQ(want, get(gid, n)) << gid << ":" << n << " pass " << pass;
        ASSERT_EQ(std::to_string(n) + "\t", want.substr(0, std::to_string(n).size() + 1));
        ASSERT_EQ(8, std::count(want.begin(), want.end(), '\t')) << want;
        lines++;
      }
    }
    xhash_thread_release();
    xhash_close_all();
  }
  EXPECT_EQ(2 * 1200, lines);
}

}  // namespace
