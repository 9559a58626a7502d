// Byte totals and named counters.
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/misc.h"
#include "runtime/mutex.h"
#include "tests/support/zn_mutex_kinds.h"
#include "tests/support/zn_test.h"

namespace {

using zn_test::numbered;

// Takes a reading as it is constructed. The totals belong to the whole process and other tests add
// to them, so tests compare two readings and never check a total by itself.
struct Totals {
  double in = 0, out = 0;
  Totals() { misc_bytes_get(&in, &out); }
};

}  // namespace

TEST(MiscBytes, NegativeCountsAreIgnored) {
  ASSERT_EQ(g_kinds, 99);
  Totals before;
  EXPECT_EQ(1, misc_bytes_in_add(100));
  // A negative count still returns 1 but leaves the total as it was.
  EXPECT_EQ(1, misc_bytes_in_add(-50));
  EXPECT_EQ(1, misc_bytes_out_add(7));
  EXPECT_EQ(1, misc_bytes_out_add(-1));
  EXPECT_EQ(1, misc_bytes_out_add(0));
  Totals after;
  // Comparing doubles exactly is sound here, since whole numbers of this size have no rounding.
  EXPECT_EQ(after.in - before.in, 100);
  EXPECT_EQ(after.out - before.out, 7);
  EXPECT_EQ(1, misc_bytes_get(nullptr, nullptr));
}

TEST(MiscBytes, TotalsPassTwoToTheThirtyFirstAndLoseNothingAcrossThreads) {
  Totals before;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([] {
      for (int i = 0; i < 1000; i++) {
        misc_bytes_in_add(1000000);
        misc_bytes_out_add(3);
      }
    });
  for (auto &th : threads) th.join();
  Totals after;
  EXPECT_EQ(after.in - before.in, 8.0 * 1000 * 1000000);  // 8e9, past 2^31 and 2^32
  EXPECT_EQ(after.out - before.out, 8.0 * 1000 * 3);
}

// More threads than the totals have shards: threads that share one lose nothing either, and a
// reading taken while they add never goes back.
TEST(MiscBytes, ThreadsSharingShardsSumExactly) {
  Totals before;
  std::atomic<bool> adding{true};
  // Reads while the writers add, starting from the total before them, so a sum that misses bytes
  // it had already counted shows up as a step back.
  std::thread reader([&] {
    double last = before.out;
    while (adding.load()) {
      Totals now;
      EXPECT_GE(now.out, last);
      last = now.out;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 40; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; i++) {
        misc_bytes_in_add(t + 1);
        misc_bytes_out_add(2);
      }
    });
  for (auto &th : threads) th.join();
  // Cleared only after the writers have joined, so the reader overlaps their whole run.
  adding.store(false);
  reader.join();
  Totals after;
  // The threads add 1 to 40 bytes at a time, which sums to 820 per round and 1640000 over 2000
  // rounds.
  EXPECT_EQ(after.in - before.in, 2000.0 * (40 * 41 / 2));
  EXPECT_EQ(after.out - before.out, 2000.0 * 40 * 2);
}

TEST(MiscCounters, AmountsAreAddedInHundredsPerName) {
  misc_counters_clear();
  EXPECT_EQ(misc_counter_add("reads", 250), 2);
  // Each amount is divided by itself and its remainder dropped: 250 gives 2 and 99 gives 0. Had
  // the 50 left over been kept, this would be 3.
  EXPECT_EQ(misc_counter_add("reads", 99), 2);
  EXPECT_EQ(misc_counter_add("reads", 100), 3);
  EXPECT_EQ(misc_counter_add("Reads", 1000), 10);  // names compare with case
  EXPECT_EQ(misc_counter_get("reads"), 3);
  EXPECT_EQ(misc_counter_get("none"), 0);
  // Names are kept to 20 characters.
  std::string long_name(30, 'n');
  EXPECT_EQ(misc_counter_add(long_name.c_str(), 500), 5);
  // The first 20 characters find the counter that was added under 30.
  EXPECT_EQ(misc_counter_get(std::string(20, 'n').c_str()), 5);
  EXPECT_EQ(1, misc_counters_clear());
  EXPECT_EQ(misc_counter_get("reads"), 0);
  EXPECT_EQ(misc_counter_add("reads", 100), 1);
  misc_counters_clear();
}

TEST(MiscCounters, ConcurrentAdds) {
  misc_counters_clear();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([t] {
      // Starting each thread at a different name makes them meet on all ten. An amount of 100
      // counts as one, so the sum equals the number of calls, 4000.
      for (int i = 0; i < 500; i++) misc_counter_add(numbered("c", (i + t) % 10).c_str(), 100);
    });
  for (auto &th : threads) th.join();
  int sum = 0;
  for (int i = 0; i < 10; i++) sum += misc_counter_get(numbered("c", i).c_str());
  EXPECT_EQ(sum, 8 * 500);
  misc_counters_clear();
}
