// Appends of many threads to one real file, gathered into shared writes: every append lands
// whole and in its poster's order, a write the disk cannot take fails exactly the appends it
// held and leaves none of their bytes.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/lib_append.h"
#include "tests/support/zn_small_disk.h"
#include "tests/support/zn_test.h"

namespace {

// An odd size: a write the disk takes in part is cut inside a record.
struct __attribute__((packed)) Rec {
  uint32_t thread;
  uint32_t seq;
  char pad[53];
};

// The test file's writer; the first call may be held until posts enough wait behind it.
struct File {
  int fd = -1;
  std::atomic<int> calls{0};
  std::atomic<bool> hold_first{false};
  append_queue *q = nullptr;
  std::function<bool()> released;
};

int file_writer(void *ctx, const struct iovec *iov, int count, size_t total) {
  File *f = (File *)ctx;
  if (f->calls++ == 0 && f->hold_first.load()) {
    EXPECT_TRUE(zn_test::wait_until([&] { return f->released(); }, std::chrono::seconds(30)));
  }
  return append_writev_whole(f->fd, iov, count, total);
}

// The journal at path, opened for appends, with its queue: 1, or 0 when it cannot be opened.
int file_open(File *f, const std::string &path) {
  f->fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (f->fd < 0) return 0;
  f->q = append_queue_new(file_writer, f);
  return 1;
}

void file_close(File *f) {
  close(f->fd);
  append_queue_free(f->q);
}

Rec make(uint32_t thread, uint32_t seq) {
  Rec r{};
  r.thread = thread;
  r.seq = seq;
  memset(r.pad, 'a' + (int)(seq % 26), sizeof r.pad);
  return r;
}

std::vector<Rec> records_of(const std::string &path, size_t *tail) {
  std::string bytes = zn_test::read_file(path);
  *tail = bytes.size() % sizeof(Rec);
  std::vector<Rec> out(bytes.size() / sizeof(Rec));
  memcpy(out.data(), bytes.data(), out.size() * sizeof(Rec));
  return out;
}

TEST(LibAppend, ThreadsAppendWholeInOrderAndShareWrites) {
  enum { THREADS = 8, EACH = 3000 };
  zn_test::TempDir dir;
  std::string path = dir.file("journal");
  File f;
  ASSERT_EQ(1, file_open(&f, path));
  // The first write waits until every thread has an append waiting behind it: those are
  // gathered into the next write, whatever the machine's timing.
  f.hold_first = true;
  f.released = [&] {
    long long appends = 0;
    append_queue_counts(f.q, nullptr, &appends);
    return appends >= THREADS;
  };
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < THREADS; t++)
    threads.emplace_back([&, t] {
      for (int n = 0; n < EACH; n++) {
        Rec r = make((uint32_t)t, (uint32_t)n);
        if (append_now(f.q, &r, sizeof r) != 1) failed++;
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(0, failed.load());
  long long writes = 0, appends = 0;
  append_queue_counts(f.q, &writes, &appends);
  EXPECT_EQ(THREADS * EACH, appends);
  EXPECT_LT(writes, appends) << "no write took more than one append";
  size_t tail = 0;
  std::vector<Rec> recs = records_of(path, &tail);
  EXPECT_EQ(0u, tail);
  ASSERT_EQ((size_t)THREADS * EACH, recs.size());
  std::vector<uint32_t> next(THREADS, 0);
  for (const Rec &r : recs) {
    ASSERT_LT(r.thread, (uint32_t)THREADS);
    EXPECT_EQ(next[r.thread]++, r.seq) << "thread " << r.thread << " out of order";
    EXPECT_EQ(make(r.thread, r.seq).pad[0], r.pad[0]);
  }
  file_close(&f);
}

// A poster may post under its own lock and wait after letting it go: the file holds the appends
// in the order they were posted, and a drain writes what waits without any poster waiting.
TEST(LibAppend, PostOrderIsFileOrderAndDrainWritesWhatWaits) {
  zn_test::TempDir dir;
  std::string path = dir.file("ordered");
  File f;
  ASSERT_EQ(1, file_open(&f, path));
  std::mutex order;
  uint32_t given = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++)
    threads.emplace_back([&, t] {
      for (int n = 0; n < 500; n++) {
        append_slot s;
        Rec r;
        {
          std::lock_guard<std::mutex> lock(order);
          r = make((uint32_t)t, given++);
          append_post(f.q, &s, &r, sizeof r);
        }
        EXPECT_EQ(1, append_wait(f.q, &s));
      }
    });
  for (auto &th : threads) th.join();
  append_slot last[3];
  Rec tail_recs[3];
  for (int k = 0; k < 3; k++) {
    tail_recs[k] = make(99, given++);
    append_post(f.q, &last[k], &tail_recs[k], sizeof(Rec));
  }
  append_drain(f.q);
  for (append_slot &s : last) EXPECT_TRUE(s.done && s.result == 1);
  size_t tail = 0;
  std::vector<Rec> recs = records_of(path, &tail);
  ASSERT_EQ((size_t)given, recs.size());
  for (uint32_t k = 0; k < given; k++) EXPECT_EQ(k, recs[k].seq);
  file_close(&f);
}

// A drain among posters that lead writes themselves: whatever was posted before the drain is
// in the file when it returns, and every poster's append lands once, in its order.
TEST(LibAppend, DrainAmongLeadingPostersReturnsOnlyOnceItsAppendsAreWritten) {
  enum { THREADS = 6, EACH = 2000, DRAINS = 300 };
  zn_test::TempDir dir;
  std::string path = dir.file("drained");
  File f;
  ASSERT_EQ(1, file_open(&f, path));
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++)
    threads.emplace_back([&, t] {
      for (int n = 0; n < EACH; n++) {
        Rec r = make((uint32_t)t, (uint32_t)n);
        if (append_now(f.q, &r, sizeof r) != 1) failed++;
      }
    });
  int lost = 0;
  for (int d = 0; d < DRAINS; d++) {
    append_slot s;
    Rec r = make(THREADS, (uint32_t)d);
    append_post(f.q, &s, &r, sizeof r);
    append_drain(f.q);
    // The drain owes this slot its write: done under the queue, seen after the drain's return.
    if (!s.done || s.result != 1) lost++;
    append_wait(f.q, &s);  // returns at once for a written slot
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(0, lost);
  EXPECT_EQ(0, failed.load());
  size_t tail = 0;
  std::vector<Rec> recs = records_of(path, &tail);
  EXPECT_EQ(0u, tail);
  ASSERT_EQ((size_t)THREADS * EACH + DRAINS, recs.size());
  std::vector<uint32_t> next(THREADS + 1, 0);
  for (const Rec &r : recs) {
    ASSERT_LE(r.thread, (uint32_t)THREADS);
    EXPECT_EQ(next[r.thread]++, r.seq) << "thread " << r.thread << " out of order";
  }
  file_close(&f);
}

// The disk fills under many posters: each append reported written is in the file exactly once,
// none reported failed left a byte, and the file stays a whole number of records.
TEST(LibAppend, FullDiskFailsExactlyTheAppendsItsWriteHeld) {
  zn_test::TempDir dir;
  zn_test::SmallDisk disk;
  if (!disk.mount_at(dir.file("small"), 256)) GTEST_SKIP() << disk.why();
  std::string path = dir.file("small/journal");
  File f;
  ASSERT_EQ(1, file_open(&f, path));
  ASSERT_TRUE(disk.fill());
  ASSERT_TRUE(disk.give_back(3));
  enum { THREADS = 6, EACH = 400 };
  std::mutex m;
  std::map<std::pair<uint32_t, uint32_t>, int> result;
  std::atomic<int> errs_other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++)
    threads.emplace_back([&, t] {
      for (int n = 0; n < EACH; n++) {
        Rec r = make((uint32_t)t, (uint32_t)n);
        int ok = append_now(f.q, &r, sizeof r);
        if (!ok && errno != ENOSPC) errs_other++;
        std::lock_guard<std::mutex> lock(m);
        result[{(uint32_t)t, (uint32_t)n}] = ok;
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(0, errs_other.load());
  size_t tail = 0;
  std::vector<Rec> recs = records_of(path, &tail);
  EXPECT_EQ(0u, tail) << "a torn record stays at the end";
  std::map<std::pair<uint32_t, uint32_t>, int> in_file;
  for (const Rec &r : recs) in_file[{r.thread, r.seq}]++;
  int written = 0, refused = 0;
  for (const auto &[key, ok] : result) {
    auto at = in_file.find(key);
    int times = at == in_file.end() ? 0 : at->second;
    EXPECT_EQ(ok ? 1 : 0, times) << "record " << key.first << "." << key.second << " reported " << ok;
    (ok ? written : refused)++;
  }
  EXPECT_GT(written, 0);
  EXPECT_GT(refused, 0) << "the disk never filled";
  file_close(&f);
}

}  // namespace
