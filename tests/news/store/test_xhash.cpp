// Overview bucket files on real files in a temporary home: the file image byte for byte, the
// read checks that delete a damaged bucket, the buffer rules, the handle pool under two threads,
// the expiries with live articles read from the group index, and a writer killed with -9 whose
// files never serve a torn line.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "news/intake/item.h"
#include "news/store/group.h"
#include "news/store/xhash.h"
#include "runtime/tcplib.h"
#include "runtime/thread.h"
#include "tests/news/item_test_util.h"
#include "tests/news/store_test_util.h"
#include "tests/runtime/tcplib_test_util.h"
#include "tests/support/zn_test.h"

namespace {

using zn_test::file_exists;
using zn_test::read_file;

std::string le32(int32_t v) {
  std::string s(4, '\0');
  memcpy(&s[0], &v, 4);
  return s;
}

// A bucket index image with the given {slot, offset, length} entries.
std::string index_image(const std::vector<std::vector<int>> &entries) {
  std::string img(XHASH_INDEX_SIZE, '\0');
  for (const auto &e : entries) img.replace((size_t)e[0] * 8, 8, le32(e[1]) + le32(e[2]));
  return img;
}

std::string line_for(int number, const std::string &subject = "subject") {
  return std::to_string(number) + "\t" + subject + "\tfrom@x\tdate\t<" + std::to_string(number) +
         "@x>\t\t100\t3\t\r\n";
}

class Xhash : public zn_store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    start("");
  }
  void TearDown() override {
    xhash_close_all();
    StoreTest::TearDown();
  }
  void start(const std::string &extra) {
    configure(extra);
    ASSERT_EQ(1, xhash_init(root().c_str()));
  }
  std::string root() const { return dir_.path() + "/xover"; }
  std::string path(int gid, int bucket) {
    char p[XHASH_TEXT_SIZE];
    return xhash_bucket_path(gid, bucket, p);
  }
  int add(int gid, int number, const std::string &line) {
    char err[XHASH_TEXT_SIZE] = "x";
    int ok = xhash_add(gid, number, line.data(), (int)line.size(), err);
    if (!ok) last_err_ = err;
    return ok;
  }
  // The line of (gid, number) through a buffer of size bytes; "" with err_ set when none.
  std::string get(int gid, int number, int size = 4000) {
    std::vector<char> buf((size_t)size + 1, 'z');
    char err[XHASH_TEXT_SIZE] = "junk";
    int len = -1;
    int ok = xhash_get(gid, number, buf.data(), size, &len, err);
    last_err_ = err;
    if (!ok) return "";
    EXPECT_EQ((size_t)len, strlen(buf.data()));
    return std::string(buf.data(), (size_t)len);
  }
  std::string last_err_;
};

// Numbers 499 and 500 live in two files; each file is an all-zero index until its handle
// closes, with the line after it; the entry reaches the file at the close.
TEST_F(Xhash, BucketFilesByteForByte) {
  EXPECT_EQ("", get(7, 499));
  EXPECT_EQ("", last_err_) << "an absent bucket is no fault";
  EXPECT_FALSE(file_exists(root() + "/hash")) << "a read creates nothing";

  std::string a = line_for(499), b = line_for(500);
  ASSERT_EQ(1, add(7, 499, a));
  ASSERT_EQ(1, add(7, 500, b));
  EXPECT_EQ(root() + "/hash/7/7/x0.xov", path(7, 0));
  EXPECT_EQ(a, get(7, 499)) << "the pool's index answers before the close";
  ASSERT_EQ(1, xhash_close_all());
  EXPECT_EQ(index_image({{499, 4000, (int)a.size()}}) + a, read_file(path(7, 0)));
  EXPECT_EQ(index_image({{0, 4000, (int)b.size()}}) + b, read_file(path(7, 1)));
  struct stat st {};
  ASSERT_EQ(0, stat((root() + "/hash/7/7").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);

  // A second line for a number is appended; the first stays, unreferenced.
  std::string a2 = line_for(499, "again");
  ASSERT_EQ(1, add(7, 499, a2));
  EXPECT_EQ(a2, get(7, 499));
  ASSERT_EQ(1, xhash_close_all());
  EXPECT_EQ(index_image({{499, 4000 + (int)a.size(), (int)a2.size()}}) + a + a2, read_file(path(7, 0)));
  EXPECT_EQ(a2, get(7, 499)) << "read back from the file";
  EXPECT_EQ(b, get(7, 500));
}

// A file shorter than an index (a create cut short) reads as an empty bucket and takes lines.
TEST_F(Xhash, ShortFileIsAnEmptyBucket) {
  std::string p = path(3, 2);
  ASSERT_EQ(0, system(("mkdir -p " + p.substr(0, p.rfind('/'))).c_str()));
  ASSERT_TRUE(zn_test::write_file(p, std::string(1000, '\0')));
  EXPECT_EQ("", get(3, 1000));
  EXPECT_EQ("", last_err_);
  std::string l = line_for(1001);
  ASSERT_EQ(1, add(3, 1001, l));
  ASSERT_EQ(1, xhash_close_all());
  EXPECT_EQ(index_image({{1, 4000, (int)l.size()}}) + l, read_file(p));
}

// The buffer must be larger than the line; a line of 100,000 bytes is served, a stored length
// of 100,001 is a damaged bucket.
TEST_F(Xhash, BufferAndLengthLimits) {
  std::string l = line_for(10);
  ASSERT_EQ(1, add(1, 10, l));
  EXPECT_EQ("", get(1, 10, (int)l.size()));
  EXPECT_EQ("Cannot return xover data as buffer is too small " + std::to_string(l.size()) + " >" +
                std::to_string(l.size()),
            last_err_);
  EXPECT_EQ(l, get(1, 10, (int)l.size() + 1));
  EXPECT_TRUE(file_exists(path(1, 0))) << "a small buffer keeps the bucket";

  std::string big = std::string(XHASH_LINE_MAX - 2, 'a') + "\r\n";
  ASSERT_EQ(1, add(1, 11, big));
  EXPECT_EQ(big, get(1, 11, XHASH_LINE_MAX + 1));
  ASSERT_EQ(1, xhash_close_all());
  EXPECT_EQ(big, get(1, 11, XHASH_LINE_MAX + 1)) << "from the file, past one read buffer's start";

  std::string over = std::string(XHASH_LINE_MAX - 1, 'a') + "\r\n";
  EXPECT_EQ(0, add(1, 12, over)) << "no line longer than a stored line may be";

  // A stored length of 100,001 deletes the bucket.
  ASSERT_EQ(1, xhash_close_all());
  std::string p = path(2, 0);
  ASSERT_EQ(1, add(2, 1, l));
  ASSERT_EQ(1, xhash_close_all());
  ASSERT_TRUE(zn_test::write_file(p, index_image({{1, 4000, XHASH_LINE_MAX + 1}}) + l));
  EXPECT_EQ("", get(2, 1, 200000));
  EXPECT_EQ("xhash: fread failed, deleting corrupt xover index2 invalid sz 100001", last_err_);
  EXPECT_FALSE(file_exists(p));
}

// Each damaged entry deletes the bucket with its reason; the next add rebuilds it.
TEST_F(Xhash, DamagedBucketIsDeletedAndRebuilt) {
  std::string good = line_for(5);
  struct damage {
    const char *name;
    std::string tail;  // the bytes after the index
    int offset, length;
    const char *err;
  } cases[] = {
      {"past the end", good, 4000, (int)good.size() + 50, "fread failed, deleting corrupt xover index"},
      {"no LF at its end", good + "xx", 4002, (int)good.size(), "fread failed, deleting corrupt xover index3"},
      {"an LF inside", good + good, 4000, 2 * (int)good.size(), "fread failed, deleting corrupt xover index4"},
      {"cut short", good + good, 4000, (int)good.size() + 5, "fread failed, deleting corrupt xover index3"},
      {"a NUL inside", std::string("5\t\0ab\r\n", 7), 4000, 7, "fread failed, deleting corrupt xover index4"},
  };
  for (const damage &d : cases) {
    SCOPED_TRACE(d.name);
    ASSERT_EQ(1, xhash_close_all());
    std::string p = path(9, 0);
    ASSERT_EQ(1, add(9, 5, good));
    ASSERT_EQ(1, xhash_close_all());
    ASSERT_TRUE(zn_test::write_file(p, index_image({{5, d.offset, d.length}}) + d.tail));
    EXPECT_EQ("", get(9, 5));
    EXPECT_EQ(d.err, last_err_);
    EXPECT_FALSE(file_exists(p));
    EXPECT_EQ("", get(9, 5));
    EXPECT_EQ("", last_err_) << "gone, not damaged";
    ASSERT_EQ(1, add(9, 5, good));
    EXPECT_EQ(good, get(9, 5));
    ASSERT_EQ(1, xhash_close_all());
    EXPECT_EQ(index_image({{5, 4000, (int)good.size()}}) + good, read_file(p));
  }
}

// Lines left past the indexed end by a killed writer are overwritten, and a reader whose buffer
// held those bytes is served the new line, not the stale one.
TEST_F(Xhash, StaleTailIsReplacedNotServed) {
  std::string a = line_for(1, "first"), stale = line_for(2, "stale"), fresh = line_for(2, "fresh");
  ASSERT_EQ(1, add(4, 1, a));
  ASSERT_EQ(1, xhash_close_all());
  std::string p = path(4, 0);
  ASSERT_TRUE(zn_test::write_file(p, read_file(p) + stale));  // unindexed, as after a kill
  EXPECT_EQ(a, get(4, 1));                                    // the buffer now holds the tail
  ASSERT_EQ(1, add(4, 2, fresh));
  EXPECT_EQ(fresh, get(4, 2));
  EXPECT_EQ(a, get(4, 1));
}

// The subject that marks the lines of writer t.
std::string writer_tag(int t) {
  std::string tag = "t";
  tag += std::to_string(t);
  return tag;
}

// One handle, one thread: buckets 0, 1, 2 in turn reuse the thread's own handle without a wait.
// Two threads on different buckets take the handle over from each other through the waits.
TEST_F(Xhash, OneHandlePool) {
  start("\tg_xover_nhandle 1\n");
  ASSERT_EQ(1, xhash_pool_size());
  for (int n : {1, 501, 1001}) ASSERT_EQ(1, add(6, n, line_for(n)));
  ASSERT_EQ(1, xhash_close_all());
  char before[XHASH_TEXT_SIZE], after[XHASH_TEXT_SIZE];
  xhash_stats(before);
  for (int n : {1, 501, 1001}) EXPECT_EQ(line_for(n), get(6, n));
  xhash_stats(after);
  int lw0 = 0, lw1 = 0, open0 = 0, open1 = 0;
  ASSERT_EQ(2, sscanf(strstr(before, "longwait="), "longwait=%d allbusy=%*d doopen=%d", &lw0, &open0));
  ASSERT_EQ(2, sscanf(strstr(after, "longwait="), "longwait=%d allbusy=%*d doopen=%d", &lw1, &open1));
  EXPECT_EQ(lw0, lw1) << after;
  EXPECT_EQ(open0 + 3, open1) << after;

  std::atomic<int> wrong{0};
  auto reader = [&](int number) {
    for (int i = 0; i < 6; i++) {
      std::vector<char> buf(4000);
      char err[XHASH_TEXT_SIZE];
      int len = 0;
      if (!xhash_get(6, number, buf.data(), 4000, &len, err) || std::string(buf.data(), (size_t)len) != line_for(number))
        wrong++;
    }
    xhash_thread_release();
  };
  std::thread t1(reader, 1), t2(reader, 501);
  t1.join();
  t2.join();
  EXPECT_EQ(0, wrong.load());
  xhash_stats(after);
  int lw2 = 0;
  ASSERT_EQ(1, sscanf(strstr(after, "longwait="), "longwait=%d", &lw2));
  EXPECT_GT(lw2, lw1) << "the threads waited for each other: " << after;
}

// A reader that finds its bucket's handle held by another thread waits for it and goes on as
// soon as the holder lets go: round after round, the second reader always finishes.
TEST_F(Xhash, ReaderWaitsForHeldBucket) {
  ASSERT_EQ(1, add(7, 1, line_for(1)));
  ASSERT_EQ(1, xhash_close_all());
  char before[XHASH_TEXT_SIZE], after[XHASH_TEXT_SIZE];
  xhash_stats(before);
  for (int round = 0; round < 50; round++) {
    char err[XHASH_TEXT_SIZE];
    xhash_handle *held = xhash_open(7, 0, 0, err);
    ASSERT_NE(nullptr, held) << err;
    std::atomic<bool> done{false};
    std::atomic<int> tid{0};
    std::string got;
    std::thread t([&] {
      tid = (int)gettid();
      std::vector<char> buf(4000);
      char terr[XHASH_TEXT_SIZE];
      int len = 0;
      if (xhash_get(7, 1, buf.data(), 4000, &len, terr)) got.assign(buf.data(), (size_t)len);
      xhash_thread_release();
      done = true;
    });
    // Let go once the reader sleeps, waiting for the handle.
    EXPECT_TRUE(zn_test::wait_until(
        [&] {
          std::string stat = tid ? read_file("/proc/self/task/" + std::to_string(tid.load()) + "/stat") : "";
          size_t close = stat.rfind(')');
          return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
        },
        std::chrono::seconds(5)));
    EXPECT_FALSE(done.load()) << "round " << round << ": read past a held handle";
    xhash_release(held);
    xhash_thread_release();
    bool finished = zn_test::wait_until([&] { return done.load(); }, std::chrono::seconds(5));
    if (!finished) {
      ADD_FAILURE() << "round " << round << ": the waiting reader never went on";
      t.detach();
      return;
    }
    t.join();
    ASSERT_EQ(line_for(1), got) << round;
  }
  xhash_stats(after);
  int wait0 = 0, wait1 = 0;
  ASSERT_EQ(1, sscanf(strstr(before, "waitdup="), "waitdup=%d", &wait0));
  ASSERT_EQ(1, sscanf(strstr(after, "waitdup="), "waitdup=%d", &wait1));
  EXPECT_GT(wait1, wait0) << "no round made a reader wait: " << after;
}

// Many threads append to and read from one small pool: every line read is whole and its own.
TEST_F(Xhash, SharedPoolUnderLoad) {
  start("\tg_xover_nhandle 3\n");
  std::atomic<int> wrong{0};
  auto worker = [&](int t) {
    for (int i = 0; i < 200; i++) {
      int gid = 20 + (i % 2), n = t * 300 + i;
      std::string l = line_for(n, writer_tag(t));
      char err[XHASH_TEXT_SIZE];
      if (!xhash_add(gid, n, l.data(), (int)l.size(), err)) wrong++;
      std::vector<char> buf(4000);
      int len = 0;
      if (!xhash_get(gid, n, buf.data(), 4000, &len, err) || std::string(buf.data(), (size_t)len) != l) wrong++;
      if (i % 50 == 0) xhash_thread_release();
    }
    xhash_thread_release();
  };
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) ts.emplace_back(worker, t);
  for (auto &t : ts) t.join();
  EXPECT_EQ(0, wrong.load());
  ASSERT_EQ(1, xhash_close_all());
  for (int t = 0; t < 4; t++)
    for (int i = 0; i < 200; i++) {
      int n = t * 300 + i;
      ASSERT_EQ(line_for(n, writer_tag(t)), get(20 + (i % 2), n)) << n;
    }
}

// Reads from fd until the peer closes or 5 s have passed.
std::string read_all(int fd) {
  std::string got;
  zn_test::wait_until([&] {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) return false;
    char buf[4096];
    ssize_t k = recv(fd, buf, sizeof buf, 0);
    if (k > 0) got.append(buf, (size_t)k);
    return k <= 0;
  }, std::chrono::seconds(5));
  return got;
}

// The pool listing goes to a control connection, one line per allocated handle: a handle held,
// then released, then without its affinity.
TEST_F(Xhash, HandlesListing) {
  ASSERT_EQ(1, add(1, 1, line_for(1)));
  tcp_channel *l = nullptr, *server = nullptr;
  ASSERT_EQ(1, tcp_listen(&l, 0, "127.0.0.1", 1));
  int fd = tcp_test::raw_connect(tcp_test::port_of(l));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(1, tcp_accept(l, &server));
  char err[XHASH_TEXT_SIZE];
  xhash_handle *h = xhash_open(1, 0, 0, err);
  ASSERT_NE(nullptr, h) << err;
  ASSERT_EQ(1, xhash_handles(server));
  xhash_release(h);
  ASSERT_EQ(1, xhash_handles(server));
  xhash_thread_release();
  ASSERT_EQ(1, xhash_handles(server));
  tcp_free(&server);
  std::string got = read_all(fd);
  close(fd);
  tcp_free(&l);
  // Slots of earlier cases in this process are listed too.
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(got.substr(at, nl + 1 - at));
  ASSERT_EQ(0u, lines.size() % 3) << got;
  size_t k = lines.size() / 3, held = k;
  for (size_t i = 0; i < k; i++)
    if (lines[i].find(" inuse=1 ") != std::string::npos) held = i;
  ASSERT_LT(held, k) << got;
  std::string slot = "Handle [" + std::to_string(held) + "] ";
  std::string me = "thid=" + std::to_string(th_thread_id());
  EXPECT_EQ(slot + "inuse=1 " + me + " last=0\n", lines[held]);
  EXPECT_EQ(slot + "inuse=0 " + me + " last=0\n", lines[k + held]);
  EXPECT_EQ(slot + "inuse=0 thid=-1 last=0\n", lines[2 * k + held]) << "the affinity is gone";
}

// After a busy spell the idle handles give back their read buffers and files; a handle with
// index entries not yet written back is left as it is. Every line reads back after a trim,
// through the handle opened again, and the dirty handle's line reaches its file at the close.
// (One thread keeps to one handle while it holds no other.)
TEST_F(Xhash, TrimClosesIdleHandlesAndTheirBucketsReadAgain) {
  xhash_trim(0);  // handles of earlier cases in this process
  for (int n : {1, 501, 1001}) ASSERT_EQ(1, add(7, n, line_for(n)));
  ASSERT_EQ(1, xhash_close_all());
  ASSERT_EQ(line_for(1), get(7, 1));
  EXPECT_EQ(0, xhash_trim(3600)) << "a handle used a moment ago is kept";
  EXPECT_EQ(1, xhash_trim(0));
  EXPECT_EQ(0, xhash_trim(0)) << "a trimmed handle holds nothing more";
  for (int n : {1, 501, 1001}) EXPECT_EQ(line_for(n), get(7, n));
  ASSERT_EQ(1, add(7, 2, line_for(2)));
  EXPECT_EQ(0, xhash_trim(0)) << "a dirty handle is left to its next open";
  for (int n : {2, 1, 501}) EXPECT_EQ(line_for(n), get(7, n));
  // Closed handles keep their buffers until a trim.
  ASSERT_EQ(1, xhash_close_all());
  EXPECT_EQ(1, xhash_trim(0));
  EXPECT_NE(std::string::npos, read_file(path(7, 0)).find(line_for(2))) << "the dirty handle's line was written back";
  for (int n : {1, 2, 501, 1001}) EXPECT_EQ(line_for(n), get(7, n));
}

// A writer killed with -9 at any moment leaves files whose every served line is whole and is
// the line of its number; nothing it wrote since its last close is needed.
TEST_F(Xhash, KilledWriterNeverServesATornLine) {
  for (int round = 0; round < 3; round++) {
    pid_t pid = -1;
    int fd = -1;
    ASSERT_EQ(1, zn_store_test::start_reporter(
                     [&](int out) {
                       for (int n = 1;; n++) {
                         std::string l = line_for(n, std::string((size_t)(n % 700), 'a' + n % 26));
                         char err[XHASH_TEXT_SIZE];
                         xhash_add(30, n % 2000, l.data(), (int)l.size(), err);
                         if (n % 97 == 0) {
                           xhash_close_all();
                           if (write(out, "c\n", 2) < 0) _exit(1);
                         }
                       }
                     },
                     &pid, &fd));
    std::string seen;
    char buf[256];
    // Lets the writer close its files a few times first.
    ASSERT_TRUE(zn_test::wait_until([&] {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) seen.append(buf, (size_t)n);
      return seen.size() >= (size_t)(20 + round * 30);
    }));
    ASSERT_TRUE(zn_store_test::kill_and_collect(pid, fd, seen));
    xhash_close_all();
    int served = 0;
    for (int slot = 0; slot < 2000; slot++) {
      std::string got = get(30, slot);
      if (got.empty()) {
        EXPECT_EQ("", last_err_) << slot;
        continue;
      }
      served++;
      int n = atoi(got.c_str());
      ASSERT_EQ(slot, n % 2000) << got;
      EXPECT_EQ(line_for(n, std::string((size_t)(n % 700), 'a' + n % 26)), got);
    }
    EXPECT_GT(served, 0);
  }
}

// Expiry over a real group index: ranges with holes, the whole group, the range form and a
// dubious range.
class XhashExpire : public zn_item_test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_EQ(1, xhash_init((dir_.path() + "/xover").c_str()));
  }
  void TearDown() override {
    xhash_close_all();
    StoreFixture::TearDown();
  }
  // Stores an article as number n of the group.
  void store_at(int gid, const std::string &group, int n) {
    group_set_high(gid, n - 1);
    std::string text = "Path: x\r\nFrom: a@b\r\nNewsgroups: " + group + "\r\nSubject: s" + std::to_string(n) +
                       "\r\nMessage-ID: <n" + std::to_string(n) + "@t>\r\nDate: Mon, 14 Dec 2026 10:00:00 GMT\r\n\r\nbody\r\n";
    zn_item_test::outcome o = zn_item_test::feed(text);
    ASSERT_FALSE(o.failed) << o.error;
    ASSERT_EQ(n, o.groups.number[0]);
  }
  std::string path(int gid, int bucket) {
    char p[XHASH_TEXT_SIZE];
    return xhash_bucket_path(gid, bucket, p);
  }
  void make_buckets(int gid, std::initializer_list<int> buckets) {
    for (int b : buckets) {
      std::string l = line_for(b * 500);
      char err[XHASH_TEXT_SIZE];
      ASSERT_EQ(1, xhash_add(gid, b * 500, l.data(), (int)l.size(), err)) << err;
    }
    ASSERT_EQ(1, xhash_close_all());
  }
};

TEST_F(XhashExpire, RangesWithHoles) {
  int gid = make_group("x.expire");
  store_at(gid, "x.expire", 499);
  store_at(gid, "x.expire", 1000);
  make_buckets(gid, {0, 1, 2, 3, 5});
  ASSERT_EQ(1, xhash_expire(gid, 499, 1200, 0));
  EXPECT_TRUE(file_exists(path(gid, 0)));
  EXPECT_FALSE(file_exists(path(gid, 1))) << "no live article in 500..999";
  EXPECT_TRUE(file_exists(path(gid, 2)));
  EXPECT_FALSE(file_exists(path(gid, 3))) << "above the range";
  EXPECT_FALSE(file_exists(path(gid, 5)));
  EXPECT_NE(std::string::npos, log().find("xhash: Deleted 3 xover buckets")) << log();

  // Below the range goes too; a live article above it keeps nothing.
  make_buckets(gid, {1, 3});
  ASSERT_EQ(1, xhash_expire(gid, 1000, 1600, 0));
  EXPECT_FALSE(file_exists(path(gid, 0)));
  EXPECT_FALSE(file_exists(path(gid, 1)));
  EXPECT_TRUE(file_exists(path(gid, 2)));
  EXPECT_FALSE(file_exists(path(gid, 3)));
}

TEST_F(XhashExpire, AllRangeAndDubious) {
  int gid = make_group("x.all");
  make_buckets(gid, {0, 1, 4, 9});
  ASSERT_EQ(1, xhash_expire(gid, 10, -5, 0));
  EXPECT_NE(std::string::npos, log().find("xhash: expire skipping dubious range -14 10--5")) << log();
  ASSERT_EQ(1, xhash_expire(gid, 0, XHASH_EXPIRE_MAX, 0));
  EXPECT_NE(std::string::npos, log().find("xhash: expire skipping dubious range 100000001 0-100000000")) << log();
  for (int b : {0, 1, 4, 9}) EXPECT_TRUE(file_exists(path(gid, b))) << b;

  ASSERT_EQ(1, xhash_expire_range(gid, 500, 2100));
  EXPECT_FALSE(file_exists(path(gid, 0)));
  EXPECT_TRUE(file_exists(path(gid, 1)));
  EXPECT_TRUE(file_exists(path(gid, 4)));
  EXPECT_FALSE(file_exists(path(gid, 9)));
  EXPECT_NE(std::string::npos, log().find("xhash: Deleted 2 xover buckets")) << log();

  ASSERT_EQ(1, xhash_expire(gid, 0, 0, 1));
  EXPECT_FALSE(file_exists(path(gid, 1)));
  EXPECT_FALSE(file_exists(path(gid, 4)));
}

}  // namespace
