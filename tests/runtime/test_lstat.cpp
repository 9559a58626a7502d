// Timing statistics: slots, clocks, sorting and concurrent stops.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/lstat.h"

namespace {

// Burns thread CPU until the thread CPU clock has moved by at least ms.
void burn_cpu(int ms) {
  int start = lstat_thread_cpu_ms();
  volatile unsigned x = 0;
  while (lstat_thread_cpu_ms() - start < ms) x = x * 31 + 7;
}

TEST(Lstat, SlotsOutsideTheTableAreRefused) {
  lstat_init();
  lstat_mark mark{};
  EXPECT_EQ(lstat_start(&mark, -1), 0);
  EXPECT_EQ(lstat_start(&mark, 300), 0);
  EXPECT_EQ(lstat_stop(&mark, -1), 0);
  EXPECT_EQ(lstat_stop(&mark, 300), 0);
  EXPECT_EQ(lstat_get(-1), nullptr);
  EXPECT_EQ(lstat_get(300), nullptr);
  EXPECT_EQ(lstat_get_sorted(300), nullptr);
}

TEST(Lstat, StopInTheLastSlotMakesTheUsedCount300) {
  lstat_mark mark{};
  ASSERT_EQ(lstat_start(&mark, 299), 1);
  ASSERT_EQ(lstat_stop(&mark, 299), 1);
  EXPECT_EQ(lstat_count(), 300);
  EXPECT_EQ(lstat_get(299)->index, 299);
  EXPECT_GE(lstat_get(299)->count, 1);
}

TEST(Lstat, StartStopAccumulatesCpuAndWall) {
  lstat_reset();
  lstat_mark mark{};
  ASSERT_EQ(lstat_start(&mark, 5), 1);
  burn_cpu(30);
  ASSERT_EQ(lstat_stop(&mark, 5), 1);
  ASSERT_EQ(lstat_start(&mark, 5), 1);
  ASSERT_EQ(lstat_stop(&mark, 5), 1);
  const lstat_slot *s = lstat_get(5);
  EXPECT_EQ(s->count, 2);
  EXPECT_GE(s->cpu_total, 30);
  EXPECT_GE(s->cpu_max, 30);
  // The thread CPU clock and the wall clock are not compared closely: on a loaded VM the CPU
  // accounting has been seen several milliseconds ahead of the wall clock.
  EXPECT_GE(s->wall_total, 20);
  EXPECT_GE(s->wall_max, 20);
  EXPECT_LE(s->wall_max, s->wall_total);
  EXPECT_LE(s->cpu_max, s->cpu_total);
}

TEST(Lstat, ClocksAreMilliseconds) {
  EXPECT_EQ(lstat_ticks_per_sec(), 1000);
  int sec = -1, ms = -1;
  lstat_ticks_split(&sec, &ms);
  EXPECT_EQ(sec, 1);
  EXPECT_EQ(ms, 0);
  int w0 = lstat_wall_ms();
  EXPECT_GE(w0, 86400 * 1000);  // the wall clock's base lies a day back
  int p0 = lstat_process_cpu_ms();
  burn_cpu(20);
  // The process clock is summed apart from the thread's and on a loaded machine has read 18 for
  // the thread's 20: the band still tells milliseconds from ticks or microseconds.
  int burnt = lstat_process_cpu_ms() - p0;
  EXPECT_GE(burnt, 15);
  EXPECT_LE(burnt, 1000);
  // The wall clock is the coarse one: each reading may lag by up to one of its ticks.
  struct timespec res;
  ASSERT_EQ(0, clock_getres(CLOCK_MONOTONIC_COARSE, &res));
  int tick_ms = (int)(res.tv_sec * 1000 + (res.tv_nsec + 999999) / 1000000);
  EXPECT_GE(lstat_wall_ms() - w0, 20 - tick_ms);
}

TEST(Lstat, SortOrdersUsedSlotsByCpuTotal) {
  lstat_reset();
  // The totals are set rather than burnt: on a loaded machine the coarse clock can stall for
  // tens of ms, and the thread clock, read once per coarse tick, then jumps by the whole stall.
  long long busy[] = {40, 0, 20};  // slots 10, 11, 12
  for (int i = 0; i < 3; i++) {
    lstat_mark mark{};
    lstat_start(&mark, 10 + i);
    lstat_stop(&mark, 10 + i);
    lstat_get(10 + i)->cpu_total = busy[i];
  }
  ASSERT_EQ(lstat_sort(), 1);
  int n = lstat_count();
  ASSERT_GE(n, 13);
  long long prev = -1;
  int pos10 = -1, pos11 = -1, pos12 = -1;
  for (int i = 0; i < n; i++) {
    const lstat_slot *s = lstat_get_sorted(i);
    ASSERT_NE(s, nullptr);
    EXPECT_GE(s->cpu_total, prev);
    prev = s->cpu_total;
    if (s->index == 10) pos10 = i;
    if (s->index == 11) pos11 = i;
    if (s->index == 12) pos12 = i;
  }
  EXPECT_LT(pos12, pos10);
  EXPECT_LT(pos11, pos10);
}

TEST(Lstat, DisabledStartAndStopDoNothing) {
  lstat_reset();
  lstat_disable(1);
  lstat_mark mark{};
  EXPECT_EQ(lstat_start(&mark, 20), 1);
  EXPECT_EQ(lstat_stop(&mark, 20), 1);
  EXPECT_EQ(lstat_get(20)->count, 0);
  lstat_disable(0);
  lstat_start(&mark, 20);
  lstat_stop(&mark, 20);
  EXPECT_EQ(lstat_get(20)->count, 1);
}

TEST(Lstat, ConcurrentStopsAreAllCounted) {
  lstat_reset();
  const int threads = 8, each = 2000;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([] {
      for (int i = 0; i < each; i++) {
        lstat_mark mark;
        lstat_start(&mark, 42);
        lstat_stop(&mark, 42);
      }
    });
  for (std::thread &t : pool) t.join();
  EXPECT_EQ(lstat_get(42)->count, threads * each);
}

// Counts are kept per thread and folded in when a slot is read: reads taken while more threads
// than there are shards keep stopping never go back and lose nothing, and a reset clears what
// the threads had not yet folded in.
TEST(Lstat, CountsReadWhileThreadsStopAreFoldedWithoutLoss) {
  lstat_reset();
  const int threads = 40, each = 1000;
  std::atomic<bool> stopping{true};
  std::thread reader([&] {
    long long last = 0;
    while (stopping.load()) {
      long long now = lstat_get(43)->count;
      EXPECT_GE(now, last);
      last = now;
    }
  });
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([] {
      for (int i = 0; i < each; i++) {
        lstat_mark mark;
        lstat_start(&mark, 43);
        lstat_stop(&mark, 43);
      }
    });
  for (std::thread &t : pool) t.join();
  stopping.store(false);
  reader.join();
  EXPECT_EQ(lstat_get(43)->count, threads * each);
  EXPECT_EQ(lstat_get_sorted(0) != nullptr, true);

  lstat_mark mark;
  lstat_start(&mark, 44);
  lstat_stop(&mark, 44);
  lstat_reset();
  EXPECT_EQ(lstat_get(44)->count, 0);
  lstat_start(&mark, 44);
  lstat_stop(&mark, 44);
  EXPECT_EQ(lstat_get(44)->count, 1);
}

}  // namespace
