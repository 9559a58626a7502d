// Configuration store: the grace period of a parked table against a wall clock that jumps, and
// against copying getters at work on other threads. The wall clock and the monotonic clock of this
// program are the real ones plus offsets the test sets.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/vini.h"
#include "tests/support/zn_test.h"
#include "tests/runtime/vini_test_util.h"
#include "runtime/vini_internal.h"

namespace {
std::atomic<long> g_wall_offset{0};
std::atomic<long> g_mono_offset{0};
}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec *ts) {
  long r = syscall(SYS_clock_gettime, id, ts);
  if (r == 0 && (id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_COARSE)) ts->tv_sec += g_mono_offset.load();
  return (int)r;
}

extern "C" time_t time(time_t *out) {
  struct timespec ts;
  syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
  time_t now = ts.tv_sec + g_wall_offset.load();
  if (out) *out = now;
  return now;
}

using namespace vini_test;

namespace {

class ViniClock : public Store {
 protected:
  void TearDown() override {
    g_wall_offset.store(0);
    g_mono_offset.store(0);
    Store::TearDown();
  }
  // Loads settings, holds their table, reloads them changed and lets the table go: *old is the
  // replaced table, parked for readers that may still use it.
  void park_replaced_table(const void **old) {
    load("global_settings\ng_home /h\nvdomain name=main\ng_log_level one\n");
    vini_handle *h = nullptr;
    VINI_HANDLE_NEW(&h);
    *old = h->tbl;
    ASSERT_TRUE(zn_test::write_file(ini_, "global_settings\ng_home /h\nvdomain name=main\ng_log_level two\n"));
    ASSERT_EQ(1, vini_reload());
    VINI_HANDLE_FREE(&h);
  }
  // The trace line vini_free_idle leaves for a table it frees.
  bool freed_by_idle(const void *t) {
    vini_mutex_get(__FILE__, __LINE__);
    vini_trace();
    vini_mutex_release();
    char want[100];
    snprintf(want, sizeof want, " freedangle idle:0 nref=0 %p\n", t);
    bool found = zn_test::read_file("startstop.log").find(want) != std::string::npos;
    unlink("startstop.log");
    return found;
  }
};

// Readers without a reference may still use a replaced table for a while: a clock set forward
// must not end that grace period.
TEST_F(ViniClock, WallClockJumpDoesNotFreeAParkedTable) {
  const void *old = nullptr;
  ASSERT_NO_FATAL_FAILURE(park_replaced_table(&old));

  g_wall_offset.store(3600);
  vini_free_idle(0);
  EXPECT_FALSE(freed_by_idle(old));
  vini_free_idle(1);
  EXPECT_TRUE(freed_by_idle(old));
}

// A parked table past its grace period stays while any thread's copying getter is counted, on
// whichever slot that thread counts in; it goes once none is.
TEST_F(ViniClock, ParkedTableWaitsForCopyingGettersOnEveryThread) {
  const void *old = nullptr;
  ASSERT_NO_FATAL_FAILURE(park_replaced_table(&old));
  g_mono_offset.store(3600);

  // More threads than slots, so that some share one.
  enum { kThreads = 2 * VINI_READER_SLOTS + 3 };
  std::vector<std::atomic<int> *> slots(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) threads.emplace_back([&slots, i] { slots[(size_t)i] = &vini_copy_slot(); });
  for (std::thread &t : threads) t.join();

  for (int i = 0; i < kThreads; i++) {
    slots[(size_t)i]->fetch_add(1);
    EXPECT_EQ(1, vini_copy_readers()) << "thread " << i;
    std::string seen;
    // The freer runs on a thread of its own, as the housekeeping's does.
    std::thread([&] {
      vini_free_idle(0);
      seen = vini_str(nullptr, S_LOG_LEVEL);
    }).join();
    EXPECT_FALSE(freed_by_idle(old)) << "a getter counted by thread " << i;
    EXPECT_EQ("two", seen);
    slots[(size_t)i]->fetch_sub(1);
  }
  EXPECT_EQ(0, vini_copy_readers());
  char text[100];
  EXPECT_STREQ("two", vini_str_copy(nullptr, S_LOG_LEVEL, text, (int)sizeof text));
  EXPECT_EQ(0, vini_copy_readers()) << "a copy uncounts on the slot it counted on";
  vini_free_idle(0);
  EXPECT_TRUE(freed_by_idle(old));
}

}  // namespace
