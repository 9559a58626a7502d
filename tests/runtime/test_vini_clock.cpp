// Configuration store: the grace period of a parked table against a wall clock that jumps. The
// wall clock of this program is the real one plus an offset the test sets.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "runtime/vini.h"
#include "tests/support/zn_test.h"
#include "tests/runtime/vini_test_util.h"

namespace {
std::atomic<long> g_wall_offset{0};
}  // namespace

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
    Store::TearDown();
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
  load("global_settings\ng_home /h\nvdomain name=main\ng_log_level one\n");
  vini_handle *h = nullptr;
  VINI_HANDLE_NEW(&h);
  const void *old = h->tbl;
  ASSERT_TRUE(zn_test::write_file(ini_, "global_settings\ng_home /h\nvdomain name=main\ng_log_level two\n"));
  ASSERT_EQ(1, vini_reload());
  VINI_HANDLE_FREE(&h);

  g_wall_offset.store(3600);
  vini_free_idle(0);
  EXPECT_FALSE(freed_by_idle(old));
  vini_free_idle(1);
  EXPECT_TRUE(freed_by_idle(old));
}

}  // namespace
