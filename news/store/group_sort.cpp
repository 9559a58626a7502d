// The by-name order of the group table and the group self-test of the "-group" switch.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "news/store/group.h"
#include "news/store/group_int.h"
#include "runtime/dmalloc.h"
#include "runtime/mutex.h"

namespace {

// gids in name order; read without a lock by group_sorted, so each slot is a word of its own.
std::atomic<int> *g_by_name;
int g_by_name_size;
std::atomic<int> g_by_name_stale{1};

// A null result means no group has this gid, while an empty string means the group exists without
// a name; group_cmp_name relies on the difference.
const char *name_of(int gid) {
  Group *g = group_get(gid);
  return g ? (g->name ? g->name : "") : nullptr;
}

// Call with MUTEX_GROUP2 held, as both callers do. It returns at once unless the table is absent,
// the group count changed or the order was marked stale.
void sort_by_name() {
  if (g_by_name && g_by_name_size == g_group_size && !g_by_name_stale.load()) return;
  // Cleared before any name is read, so a group_sort_stale arriving during the sort leaves the
  // flag set and the next call sorts again.
  g_by_name_stale.store(0);
  std::vector<int> order((size_t)g_group_size);
  for (int i = 0; i < g_group_size; i++) order[(size_t)i] = i;
  // The gids start in ascending order, so the stable sort leaves groups with equal names in gid
  // order.
  std::stable_sort(order.begin(), order.end(), [](int a, int b) { return group_cmp_name(a, b) < 0; });
  if (!g_by_name || g_by_name_size != g_group_size) {
    if (g_by_name) DFREE(g_by_name);
    g_by_name = (std::atomic<int> *)dmalloc_calloc(g_group_size, (int)sizeof(std::atomic<int>), __FILE__, __LINE__);
    g_by_name_size = g_group_size;
  }
  // While the group count is unchanged the slots are overwritten in place, so a reader without the
  // lock may meet old and new positions mixed.
  for (int i = 0; i < g_group_size; i++) g_by_name[i].store(order[(size_t)i], std::memory_order_relaxed);
}

int sorted_at(int position) {
  if (position < 0 || position >= g_by_name_size) return -1;
  return g_by_name[position].load(std::memory_order_relaxed);
}

}  // namespace

void group_sort_stale(void) { g_by_name_stale.store(1); }

// Gids without a group sort before all others: with only a missing the result is 0 - 1 = -1, with
// both missing it is 0.
int group_cmp_name(int a, int b) {
  const char *na = name_of(a);
  const char *nb = name_of(b);
  if (!na || !nb) return (na ? 1 : 0) - (nb ? 1 : 0);
  return strcmp(na, nb);
}

// The slot is read after the lock is released, so another thread may have sorted again in between;
// group_sorted_locked reads it under the same lock as the sort.
int group_sorted(int position) {
  {
    mutex_guard lock(MUTEX_GROUP2);
    sort_by_name();
  }
  return sorted_at(position);
}

int group_sorted_locked(int position) {
  mutex_guard lock(MUTEX_GROUP2);
  sort_by_name();
  int gid = sorted_at(position);
  return gid;
}

namespace {

enum { TEST_GROUPS = 60000, TEST_NUMBERS = 5 };

void test_check() {
  int wrong = 0;
  char name[GROUP_TEXT_SIZE];
  for (int i = 0; i < TEST_GROUPS; i++) {
    snprintf(name, sizeof name, "test.test%d", i);
    int gid = group_find(name);
    if (gid < 0) {
      printf("Gid not found for (%s)\n", name);
      wrong++;
      continue;
    }
    int low, high, count;
    group_range(gid, &low, &high, &count);
    // A start after a kill takes the numbers reserved as given: a gap at the top, counted.
    if (count < TEST_NUMBERS || count > high - low + 1) {
      printf("Total wrong [%d] %d %d\n", gid, count, TEST_NUMBERS);
      wrong++;
    }
    if (high < 14) {
      printf("Last wrong [%d] %d %d\n", gid, high, 14);
      wrong++;
    }
  }
  printf(wrong ? "Status-Bad: group_test_check\n" : "Status-Good: group_test_check\n");
}

}  // namespace

// Returns 1 whatever the check finds; the verdict is only in the printed Status line. An option
// other than "create" or "read" does nothing.
int group_test(const char *option) {
  if (!option) option = "";
  if (strcmp(option, "create") == 0) {
    char name[GROUP_TEXT_SIZE];
    std::vector<int> gids;
    for (int i = 0; i < TEST_GROUPS; i++) {
      snprintf(name, sizeof name, "test.test%d", i);
      int gid = -1;
      if (group_create(name, 0, &gid, "title of group")) gids.push_back(gid);
    }
    printf("Createed groups, now adding items\n");
    int numbered = 0;
    for (int gid : gids)
      for (int n = 0; n < TEST_NUMBERS; n++)
        if (int number = group_next_number(gid, 0); number > 0) {
          numbered++;
          group_item_settled(gid, number);
        }
    printf("Create finished\n");
    group_rewrite();
    printf("Done a final rewrite\n");
    test_check();
  } else if (strcmp(option, "read") == 0) {
    test_check();
  }
  fflush(stdout);
  return 1;
}
