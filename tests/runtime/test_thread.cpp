// Threads, named mutexes, the first-come queue and the worker pool, on real threads.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <alloca.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "runtime/lib_clock.h"
#include "runtime/thread.h"
#include "tests/support/zn_test.h"

using zn_test::wait_until;

namespace {

struct start_probe {
  std::atomic<int> ran{0};
  std::atomic<int> tid{0};
  std::atomic<long long> stack{0};
  void *arg_seen = nullptr;
};

void probe_proc(void *p) {
  start_probe *s = (start_probe *)p;
  s->arg_seen = p;
  s->tid = th_thread_id();
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    s->stack = (long long)size;
    pthread_attr_destroy(&attr);
  }
  s->ran = 1;
}

TEST(Thread, StartRunsProcedureOnANewThreadWithTheBuildStack) {
  start_probe probe;
  thread_cell *cell = th_start(probe_proc, &probe, __FILE__, __LINE__);
  ASSERT_NE(cell, nullptr);
  ASSERT_TRUE(wait_until([&] { return probe.ran.load() == 1; }));
  EXPECT_EQ(probe.arg_seen, &probe);
  EXPECT_NE(probe.tid.load(), th_thread_id());
  EXPECT_GE(probe.stack.load(), (long long)TH_STACK_BYTES);
  EXPECT_EQ(th_handle_free(&cell), 1);
  EXPECT_EQ(cell, nullptr);
}

// Spinning takers still exclude each other, and one whose spin ends before the holder lets go
// sleeps on the lock until it does.
TEST(Thread, SpinningLockTakersExcludeEachOtherAndOutwaitALongHold) {
  std::mutex mu;
  long long count = 0;
  std::vector<std::thread> takers;
  for (int t = 0; t < 4; t++)
    takers.emplace_back([&, t] {
      for (int i = 0; i < 20000; i++) {
        std::unique_lock<std::mutex> hold(mu, std::defer_lock);
        th_lock_spinning(hold, t, 4);  // no tries at all for one of them
        count++;
      }
    });
  for (auto &t : takers) t.join();
  EXPECT_EQ(80000, count);

  std::atomic<int> taken{0};
  mu.lock();
  std::thread waiter([&] {
    th_lock_spinning(mu, 10, 1);
    taken = 1;
    mu.unlock();
  });
  auto held_from = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - held_from < std::chrono::milliseconds(50)) EXPECT_EQ(0, taken.load());
  mu.unlock();
  waiter.join();
  EXPECT_EQ(1, taken.load());
}

TEST(Thread, IdsComeFromTheKernel) {
  EXPECT_EQ(th_process_id(), (int)getpid());
  EXPECT_EQ(th_thread_id(), (int)gettid());
  EXPECT_EQ(th_thread_id(), th_process_id());  // the test's main thread
}

struct gate {
  std::atomic<int> go{0};
  std::atomic<int> done{0};
};

void wait_for_gate(void *p) {
  gate *g = (gate *)p;
  while (!g->go.load()) usleep(1000);
  g->done = 1;
}

TEST(Thread, FreeingTheCellLeavesTheThreadRunning) {
  gate g;
  thread_cell *cell = th_start(wait_for_gate, &g, __FILE__, __LINE__);
  ASSERT_NE(cell, nullptr);
  th_handle_free(&cell);
  g.go = 1;
  EXPECT_TRUE(wait_until([&] { return g.done.load() == 1; }));
}

TEST(Thread, KillOnlyMarksTheThread) {
  gate g;
  thread_cell *cell = th_start(wait_for_gate, &g, __FILE__, __LINE__);
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(th_killed(cell), 0);
  EXPECT_EQ(th_kill(cell, 3), 1);
  EXPECT_EQ(th_killed(cell), 1);
  g.go = 1;  // still alive: it finishes its work
  EXPECT_TRUE(wait_until([&] { return g.done.load() == 1; }));
  th_handle_free(&cell);
  EXPECT_EQ(th_kill(nullptr, 0), 0);
}

struct end_probe {
  std::atomic<int> before{0};
  std::atomic<int> after{0};
};

void ends_early(void *p) {
  end_probe *e = (end_probe *)p;
  e->before = 1;
  th_end();
  e->after = 1;  // never reached
}

TEST(Thread, EndStopsTheCallingThread) {
  end_probe e;
  thread_cell *cell = th_start(ends_early, &e, __FILE__, __LINE__);
  ASSERT_NE(cell, nullptr);
  ASSERT_TRUE(wait_until([&] { return e.before.load() == 1; }));
  // Once the thread is gone its CPU clock no longer reads.
  EXPECT_TRUE(wait_until([&] { return th_cpu_ms(cell) == 0; }));
  EXPECT_EQ(e.after.load(), 0);
  th_handle_free(&cell);
}

struct spinner {
  std::atomic<int> stop{0};
  std::atomic<int> done{0};  // the thread's last touch of the record, so the test may end
};

void spin(void *p) {
  spinner *s = (spinner *)p;
  volatile unsigned long x = 0;
  while (!s->stop.load()) x = x + 1;
  s->done = 1;
}

struct self_probe {
  std::atomic<thread_cell *> seen{nullptr};
  std::atomic<int> done{0};
};

void record_self(void *p) {
  self_probe *sp = (self_probe *)p;
  sp->seen.store(th_self());
  sp->done.store(1);
}

// A procedure finds the handle its starter got, whether a new thread or a spare runs it; a thread
// the runtime did not start has none.
TEST(Thread, ProcedureKnowsItsOwnHandle) {
  EXPECT_EQ(nullptr, th_self());
  for (int round = 0; round < 2; round++) {
    self_probe p;
    thread_cell *cell = th_start(record_self, &p, __FILE__, __LINE__);
    ASSERT_NE(cell, nullptr);
    ASSERT_TRUE(wait_until([&] { return p.done.load() == 1; }));
    EXPECT_EQ(cell, p.seen.load()) << "round " << round;
    th_handle_free(&cell);
  }
}

TEST(Thread, CpuTimeOfABusyThreadGrows) {
  spinner s;
  thread_cell *cell = th_start(spin, &s, __FILE__, __LINE__);
  ASSERT_NE(cell, nullptr);
  EXPECT_TRUE(wait_until([&] { return th_cpu_ms(cell) >= 20; }));
  s.stop = 1;
  th_handle_free(&cell);
  EXPECT_EQ(th_cpu_ms(nullptr), 0);
  EXPECT_TRUE(wait_until([&] { return s.done.load() == 1; }));
}

// ---- spare threads ----

// Spare counts belong to the whole process: each case runs alone in a fresh one, where no
// thread of an earlier test can turn up as a spare in the middle of it.
template <class F>
void alone(F body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

// Sets the limits once no spare waits.
void no_spares_then(int max, int idle_ms) {
  th_spare_set(0, 0);
  ASSERT_TRUE(wait_until([] { return th_spare_count() == 0; }));
  th_spare_set(max, idle_ms);
}

struct os_probe {
  std::atomic<int> tid{0};
  std::atomic<int> go{1};
};

void record_os_thread(void *p) {
  os_probe *o = (os_probe *)p;
  o->tid = (int)gettid();
  while (!o->go.load()) usleep(1000);
}

// A procedure that returned leaves its thread waiting as a spare; the next start runs on it.
TEST(SpareDeathTest, TheNextStartRunsOnTheThreadOfAProcedureThatReturned) {
  alone([] {
    no_spares_then(8, 60000);
    os_probe first;
    thread_cell *a = th_start(record_os_thread, &first, __FILE__, __LINE__);
    ASSERT_TRUE(wait_until([&] { return th_cpu_ms(a) == 0 && th_spare_count() == 1; }));
    os_probe second;
    thread_cell *b = th_start(record_os_thread, &second, __FILE__, __LINE__);
    ASSERT_TRUE(wait_until([&] { return second.tid.load() != 0; }));
    EXPECT_EQ(first.tid.load(), second.tid.load());
    ASSERT_TRUE(wait_until([&] { return th_spare_count() == 1; }));
    th_handle_free(&a);
    th_handle_free(&b);
  });
}

struct deep_probe {
  std::atomic<uintptr_t> at{0};
  std::atomic<int> done{0};
};

void deep_proc(void *p) {
  deep_probe *d = (deep_probe *)p;
  d->at = zn_test::touch_deep_stack();
  d->done = 1;
}

// A spare keeps what its procedure touched only for a while: then its stack below the waiting
// frame goes back, and a thousand parked session threads do not hold a thousand deep stacks.
TEST(SpareDeathTest, AWaitingSpareGivesBackTheStackItsProcedureTouched) {
  alone([] {
    no_spares_then(8, 60000);
    deep_probe d;
    thread_cell *a = th_start(deep_proc, &d, __FILE__, __LINE__);
    ASSERT_TRUE(wait_until([&] { return d.done.load() == 1 && th_spare_count() == 1; }));
    EXPECT_GE(zn_test::resident_kib_at(d.at.load()), 256);
    EXPECT_TRUE(wait_until([&] { return zn_test::resident_kib_at(d.at.load()) < 64; }))
        << zn_test::resident_kib_at(d.at.load()) << " KiB still resident";
    // The trimmed thread serves the next procedure as well as before.
    deep_probe again;
    thread_cell *b = th_start(deep_proc, &again, __FILE__, __LINE__);
    ASSERT_TRUE(wait_until([&] { return again.done.load() == 1; }));
    th_handle_free(&a);
    th_handle_free(&b);
  });
}

struct trim_probe {
  int at = 0, slack = 0;            // where in its page the trimming frame is to sit, give or take
  int adjust = 0;                   // padding added after a miss
  std::atomic<uintptr_t> frame{0};  // the trimming call's frame, once trimmed
  std::atomic<int> missed{0};       // 1 + where the last try put that frame, when outside its range
  std::atomic<int> gave_up{0};
  std::atomic<int> release{0};
};

// Trims where the trimming frame sits in its page as the probe asks, then spins without a call
// until released, so that nothing touches the stack below it while another thread looks.
__attribute__((noinline)) void trim_and_hold(trim_probe *p) {
  uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
  uintptr_t fa = (uintptr_t)__builtin_frame_address(0);
  int off = (int)(fa & (page - 1));
  if (off < p->at - p->slack || off > p->at + p->slack) {
    p->missed = off + 1;
    return;
  }
  th_stack_trim();
  p->frame = fa;
  while (!p->release.load()) {
  }
}

__attribute__((noinline)) void trim_at_offset(trim_probe *p) {
  uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
  uintptr_t here = (uintptr_t)__builtin_frame_address(0);
  // Pads the stack so that the callee's frame lands about p->at bytes into a page; the frame sizes
  // of the build shift it, which a second try from the same depth corrects.
  size_t pad = (size_t)((long)((here & (page - 1)) + 2 * page) - p->at + p->adjust + 8 * (long)page) % page + 1;
  volatile char *room = (volatile char *)alloca(pad);
  room[0] = 0;
  trim_and_hold(p);
  room[0] = 1;
}

// A trim gives back every page below the one that holds the trimming call, however near that
// page's start the call sits, but for a few hundred bytes it keeps for the wait that follows: a
// reader idle in its read keeps only the pages its waiting frames are on.
TEST(Thread, ATrimKeepsNoWholePageBelowTheTrimmingCall) {
  uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
  struct {
    int at, slack, resident;  // the frame's place in its page; the pages left below it
  } cases[] = {{3450, 300, 0}, {1000, 100, 0}, {TH_STACK_TRIM_ROOM + 250, 50, 0}, {TH_STACK_TRIM_ROOM / 4, 40, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.at);
    trim_probe p;
    p.at = c.at;
    p.slack = c.slack;
    std::thread worker([&] {
      zn_test::touch_deep_stack();
      for (int tries = 0; tries < 4 && !p.frame.load(); tries++) {
        p.missed = 0;
        trim_at_offset(&p);
        if (!p.frame.load()) p.adjust += p.missed.load() - 1 - p.at;
      }
      if (!p.frame.load()) p.gave_up = 1;
    });
    ASSERT_TRUE(wait_until([&] { return p.frame.load() != 0 || p.gave_up.load(); }));
    int resident = p.gave_up.load() ? -1 : zn_test::resident_pages_below(p.frame.load(), 8 * page);
    p.release = 1;
    worker.join();
    ASSERT_EQ(0, p.gave_up.load()) << "the padding placed the frame at " << p.missed.load() - 1;
    EXPECT_EQ(c.resident, resident) << "of the eight pages below the trimming call's page";
  }
}

// Trims, then maps the stack below again in one call; the pages resident below the frame
// before and after the fill.
__attribute__((noinline)) void trim_then_fill(int *trimmed, int *filled, int *again) {
  uintptr_t fa = (uintptr_t)__builtin_frame_address(0);
  th_stack_trim();
  *trimmed = zn_test::resident_pages_below(fa, 64 * 1024);
  th_stack_fill(TH_STACK_FILL_BYTES);
  *filled = zn_test::resident_pages_below(fa, 64 * 1024);
  th_stack_trim();
  th_stack_fill(TH_STACK_FILL_BYTES);
  *again = zn_test::resident_pages_below(fa, 64 * 1024);
}

// After a trim the next work would fault its stack back a page at a time; a fill maps it in one
// call, again after each trim.
TEST(Thread, AFillMapsAgainTheStackATrimGaveBack) {
  if (!zn_test::kernel_populates()) GTEST_SKIP() << "this kernel maps pages only as they are touched";
  int trimmed = -1, filled = -1, again = -1;
  std::thread worker([&] {
    zn_test::touch_deep_stack();
    trim_then_fill(&trimmed, &filled, &again);
  });
  worker.join();
  ASSERT_GE(trimmed, 0);
  int pages = TH_STACK_FILL_BYTES / (int)sysconf(_SC_PAGESIZE);
  EXPECT_GE(filled - trimmed, pages - 1);
  EXPECT_EQ(filled, again);
}

struct entry_probe {
  std::atomic<int> resident{-1};
};

void count_at_entry(void *p) {
  ((entry_probe *)p)->resident =
      zn_test::resident_pages_below((uintptr_t)__builtin_frame_address(0), TH_STACK_FILL_BYTES);
}

// A procedure handed to a spare that gave back its stack finds the stack below it mapped.
TEST(SpareDeathTest, AProcedureOnATrimmedSpareFindsItsStackMapped) {
  if (!zn_test::kernel_populates()) GTEST_SKIP() << "this kernel maps pages only as they are touched";
  alone([] {
    no_spares_then(8, 60000);
    deep_probe d;
    thread_cell *a = th_start(deep_proc, &d, __FILE__, __LINE__);
    ASSERT_TRUE(wait_until([&] { return d.done.load() == 1 && th_spare_count() == 1; }));
    uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    // Trimmed: the page in the middle of the deep block went back.
    ASSERT_TRUE(wait_until([&] { return zn_test::resident_pages_below(d.at.load() - 128 * 1024, page) == 0; }));
    entry_probe e;
    thread_cell *b = th_start(count_at_entry, &e, __FILE__, __LINE__);
    ASSERT_TRUE(wait_until([&] { return e.resident.load() >= 0; }));
    EXPECT_GE(e.resident.load(), TH_STACK_FILL_BYTES / (int)page - 2);
    th_handle_free(&a);
    th_handle_free(&b);
  });
}

// The alternate signal stack the calling thread has after th_altstack_init; 0 when another
// (a sanitizer's) was there before.
uintptr_t own_altstack(void) {
  stack_t cur{};
  if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE)) return 0;
  if (!th_altstack_init() || sigaltstack(nullptr, &cur) != 0 || (cur.ss_flags & SS_DISABLE)) return 1;
  EXPECT_EQ((size_t)TH_ALTSTACK_BYTES, cur.ss_size);
  return (uintptr_t)cur.ss_sp;
}

// Threads running together have alternate stacks apart; the stack of a thread that ended serves
// a later one.
TEST(Thread, AltStacksAreApartAndOutliveTheirThreads) {
  uintptr_t first = 0;
  std::thread([&] { first = own_altstack(); }).join();
  if (first == 0) GTEST_SKIP() << "the sanitizer gives each thread an alternate stack of its own";
  ASSERT_NE(1u, first);
  uintptr_t later = 0;
  std::thread([&] { later = own_altstack(); }).join();
  EXPECT_EQ(first, later);

  const int n = 20;  // more than one mapping's worth
  std::vector<uintptr_t> at(n, 0);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < n; i++)
    ts.emplace_back([&, i] {
      at[(size_t)i] = own_altstack();
      ready++;
      while (!go.load()) std::this_thread::yield();
    });
  ASSERT_TRUE(wait_until([&] { return ready.load() == n; }));
  go = true;
  for (auto &t : ts) t.join();
  std::sort(at.begin(), at.end());
  ASSERT_GT(at[0], 1u);
  for (int i = 1; i < n; i++) EXPECT_GE(at[(size_t)i], at[(size_t)i - 1] + TH_ALTSTACK_BYTES) << "alternate stacks overlap";
}

TEST(SpareDeathTest, SparesEndAfterTheirIdleTimeAndNoneAreKeptWhenSwitchedOff) {
  alone([] {
    no_spares_then(8, 60000);
    os_probe one;
    thread_cell *a = th_start(record_os_thread, &one, __FILE__, __LINE__);
    ASSERT_TRUE(wait_until([&] { return th_spare_count() == 1; }));
    // A shorter idle time holds for the next spares: park one again and see it leave alone.
    th_spare_set(8, 50);
    os_probe two;
    two.go = 0;
    thread_cell *b = th_start(record_os_thread, &two, __FILE__, __LINE__);  // takes the spare
    ASSERT_TRUE(wait_until([&] { return two.tid.load() != 0; }));
    EXPECT_EQ(0, th_spare_count());
    two.go = 1;
    EXPECT_TRUE(wait_until([&] { return th_cpu_ms(b) == 0; }));
    EXPECT_TRUE(wait_until([&] { return th_spare_count() == 0; }));  // parked, then timed out
    th_spare_set(0, 0);
    os_probe three;
    thread_cell *c = th_start(record_os_thread, &three, __FILE__, __LINE__);
    ASSERT_TRUE(wait_until([&] { return three.tid.load() != 0; }));
    EXPECT_NE(one.tid.load(), three.tid.load());
    EXPECT_TRUE(wait_until([&] { return th_cpu_ms(c) == 0; }));
    EXPECT_EQ(0, th_spare_count());
    th_handle_free(&a);
    th_handle_free(&b);
    th_handle_free(&c);
  });
}

TEST(SpareDeathTest, NoMoreSparesWaitThanTheLimitAndALowerLimitEndsTheRest) {
  alone([] {
    no_spares_then(4, 60000);
    std::vector<os_probe> probes(6);
    std::vector<thread_cell *> cells;
    for (auto &p : probes) {
      p.go = 0;
      cells.push_back(th_start(record_os_thread, &p, __FILE__, __LINE__));
    }
    for (auto &p : probes) ASSERT_TRUE(wait_until([&] { return p.tid.load() != 0; }));
    for (auto &p : probes) p.go = 1;
    for (auto *c : cells) ASSERT_TRUE(wait_until([&] { return th_cpu_ms(c) == 0; }));
    EXPECT_TRUE(wait_until([&] { return th_spare_count() == 4; }));
    th_spare_set(1, 60000);
    EXPECT_TRUE(wait_until([&] { return th_spare_count() == 1; }));
    for (auto *&c : cells) th_handle_free(&c);
  });
}

// A pool of spares waits before anything starts, refills in the background once it runs low
// while its threads are busy, and does not shrink below its size when idle.
TEST(SpareDeathTest, APoolOfSparesIsStartedRefilledAndKeptWhileIdle) {
  alone([] {
    no_spares_then(32, 60000);
    ASSERT_EQ(1, th_spare_pool(8, 4));
    ASSERT_TRUE(wait_until([] { return th_spare_count() == 8; }));
    std::vector<os_probe> probes(6);
    std::vector<thread_cell *> cells;
    for (auto &p : probes) {
      p.go = 0;
      cells.push_back(th_start(record_os_thread, &p, __FILE__, __LINE__));
    }
    for (auto &p : probes) ASSERT_TRUE(wait_until([&] { return p.tid.load() != 0; }));
    // Six busy, two spares left: the pool is back to 8 while the six still run.
    EXPECT_TRUE(wait_until([] { return th_spare_count() == 8; }));
    // Every procedure ran on a thread of its own.
    std::set<int> tids;
    for (auto &p : probes) tids.insert(p.tid.load());
    EXPECT_EQ(6u, tids.size());
    // A short idle time: the six return and wait, then retire down to the pool's size only.
    th_spare_set(32, 50);
    for (auto &p : probes) p.go = 1;
    for (auto *c : cells) ASSERT_TRUE(wait_until([&] { return th_cpu_ms(c) == 0; }));
    EXPECT_TRUE(wait_until([] { return th_spare_count() == 8; }));
    EXPECT_FALSE(wait_until([] { return th_spare_count() < 8; }, std::chrono::milliseconds(300)));
    th_spare_pool(0, 0);
    th_spare_set(0, 0);
    EXPECT_TRUE(wait_until([] { return th_spare_count() == 0; }));
    for (auto *&c : cells) th_handle_free(&c);
  });
}

// Marks the thread it runs on; reused: that thread had run one of these before.
thread_local int t_ran_one = 0;
struct mark_probe {
  std::atomic<int> ran{0};
  std::atomic<int> reused{0};
  std::atomic<int> go{1};
};

void mark_thread(void *p) {
  mark_probe *m = (mark_probe *)p;
  m->reused = t_ran_one;
  t_ran_one = 1;
  m->ran = 1;
  while (!m->go.load()) usleep(1000);
}

// What the pool keeps through a quiet spell are threads that never ran a procedure: one that ran
// one holds the C library's cache of what it freed, so it leaves at its idle time and a fresh
// thread takes its place. Here every spare waits briefly, so the pool's own fresh ones time out
// too, and the old rule (keep whichever times out once the pool is down to its size) kept ran
// ones in their place.
TEST(SpareDeathTest, ThePoolKeepsThroughAQuietSpellOnlyThreadsThatRanNothing) {
  alone([] {
    no_spares_then(32, 50);
    ASSERT_EQ(1, th_spare_pool(4, 2));
    ASSERT_TRUE(wait_until([] { return th_spare_count() == 4; }));
    const int runs[] = {3, 9, 4};  // fewer than the pool holds, more, then as many
    for (int n : runs) {
      std::vector<mark_probe> probes((size_t)n);
      std::vector<thread_cell *> cells;
      for (auto &p : probes) {
        p.go = 0;
        cells.push_back(th_start(mark_thread, &p, __FILE__, __LINE__));
      }
      for (auto &p : probes) ASSERT_TRUE(wait_until([&] { return p.ran.load() != 0; }));
      for (auto &p : probes) EXPECT_EQ(0, p.reused.load()) << "a thread that ran a procedure was kept, " << n;
      for (auto &p : probes) p.go = 1;
      for (auto *c : cells) ASSERT_TRUE(wait_until([&] { return th_cpu_ms(c) == 0; }));
      // The pool settles at its size again: four spares for four times the idle time on end.
      auto since = std::chrono::steady_clock::now();
      EXPECT_TRUE(wait_until([&] {
        auto now = std::chrono::steady_clock::now();
        if (th_spare_count() != 4) since = now;
        return now - since >= std::chrono::milliseconds(200);
      }));
      for (auto *&c : cells) th_handle_free(&c);
    }
    th_spare_pool(0, 0);
    th_spare_set(0, 0);
    EXPECT_TRUE(wait_until([] { return th_spare_count() == 0; }));
  });
}

struct busy_then_gate {
  std::atomic<int> go{0};
  std::atomic<int> spun{0};
};

void spin_briefly(void *p) {
  busy_then_gate *b = (busy_then_gate *)p;
  struct timespec ts;
  do {
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  } while (ts.tv_sec == 0 && ts.tv_nsec < 60 * 1000000L);
  b->spun = 1;
}

void wait_on_gate(void *p) {
  busy_then_gate *b = (busy_then_gate *)p;
  b->spun = 1;
  while (!b->go.load()) usleep(1000);
}

// The cell of a procedure on a spare reads only its own CPU time, not that of the thread's past.
TEST(SpareDeathTest, CpuTimeIsThatOfTheProcedureAlone) {
  alone([] {
    no_spares_then(8, 60000);
    busy_then_gate busy;
    thread_cell *a = th_start(spin_briefly, &busy, __FILE__, __LINE__);
    ASSERT_TRUE(wait_until([&] { return th_spare_count() == 1; }));
    busy_then_gate idle;
    thread_cell *b = th_start(wait_on_gate, &idle, __FILE__, __LINE__);
    ASSERT_TRUE(wait_until([&] { return idle.spun.load() == 1; }));
    EXPECT_EQ(0, th_spare_count());  // it runs on the spare
    EXPECT_LT(th_cpu_ms(b), 40);
    idle.go = 1;
    EXPECT_TRUE(wait_until([&] { return th_cpu_ms(b) == 0; }));
    th_handle_free(&a);
    th_handle_free(&b);
  });
}

// A forked child has only the forking thread: it must not count the parent's spares or hand a
// procedure to a thread it does not have.
TEST(SpareDeathTest, AForkedChildStartsWithoutSpares) {
  alone([] {
    no_spares_then(8, 60000);
    os_probe first;
    thread_cell *a = th_start(record_os_thread, &first, __FILE__, __LINE__);
    ASSERT_TRUE(wait_until([&] { return th_spare_count() == 1; }));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (th_spare_count() != 0) _exit(2);
      os_probe second;
      thread_cell *b = th_start(record_os_thread, &second, __FILE__, __LINE__);
      if (!b || !wait_until([&] { return second.tid.load() != 0; })) _exit(3);
      _exit(second.tid.load() == first.tid.load() ? 4 : 0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(1, th_spare_count());  // the parent's spare still waits
    th_handle_free(&a);
  });
}

struct held {
  th_mutex *m;
  std::atomic<int> tid{0};
};

void hold_and_return(void *p) {
  held *h = (held *)p;
  th_mutex_get(h->m, 1000, "held.cpp", 1);
  h->tid = (int)gettid();
}

// A procedure that returns still holding a mutex ends its thread, so the mutex passes on.
TEST(SpareDeathTest, AThreadThatStillHoldsAMutexDoesNotWaitAsASpare) {
  alone([] {
    no_spares_then(8, 60000);
    held h;
    h.m = th_mutex_new("kept", __FILE__, __LINE__);
    thread_cell *a = th_start(hold_and_return, &h, __FILE__, __LINE__);
    ASSERT_TRUE(wait_until([&] { return h.tid.load() != 0 && th_cpu_ms(a) == 0; }));
    ASSERT_TRUE(wait_until([&] { return th_mutex_get(h.m, 100, "next.cpp", 2) == 1; }));
    EXPECT_EQ(0, th_spare_count());
    EXPECT_EQ(1, th_mutex_release(h.m));
    th_mutex_free(h.m);
    th_handle_free(&a);
  });
}

// th_end on a spare ends that thread; it does not come back as a spare.
TEST(SpareDeathTest, EndOnASpareEndsItsThread) {
  alone([] {
    no_spares_then(8, 60000);
    os_probe first;
    thread_cell *a = th_start(record_os_thread, &first, __FILE__, __LINE__);
    ASSERT_TRUE(wait_until([&] { return th_spare_count() == 1; }));
    end_probe e;
    thread_cell *b = th_start(ends_early, &e, __FILE__, __LINE__);
    ASSERT_TRUE(wait_until([&] { return e.before.load() == 1 && th_cpu_ms(b) == 0; }));
    EXPECT_EQ(0, e.after.load());
    EXPECT_EQ(0, th_spare_count());
    th_handle_free(&a);
    th_handle_free(&b);
  });
}

// ---- named mutexes ----

struct holder_args {
  th_mutex *m;
  int ms;
  std::atomic<int> got{-1};
  std::atomic<int> release{0};
  std::atomic<int> released{-1};
  std::atomic<long long> waited{0};
};

void try_get(void *p) {
  holder_args *a = (holder_args *)p;
  long long t0 = lib_ms_clock();
  int got = th_mutex_get(a->m, a->ms, "other.cpp", 77);
  a->waited = lib_ms_clock() - t0;
  a->got = got;
  while (!a->release.load()) usleep(1000);
  if (got) th_mutex_release(a->m);
}

void try_release(void *p) {
  holder_args *a = (holder_args *)p;
  a->released = th_mutex_release(a->m);
}

int get_from_other_thread(th_mutex *m, int ms, long long *waited = nullptr) {
  holder_args a;
  a.m = m;
  a.ms = ms;
  a.release = 1;
  thread_cell *cell = th_start(try_get, &a, __FILE__, __LINE__);
  EXPECT_TRUE(wait_until([&] { return a.got.load() != -1; }));
  th_handle_free(&cell);
  if (waited) *waited = a.waited.load();
  return a.got.load();
}

TEST(ThreadMutex, NullRecordGivesZeroAtOnce) {
  EXPECT_EQ(th_mutex_get(nullptr, 100000, __FILE__, __LINE__), 0);
  EXPECT_EQ(th_mutex_release(nullptr), 0);
}

TEST(ThreadMutex, NewRecordsNameAndCreator) {
  th_mutex *m = th_mutex_new("dfopen", "maker.cpp", 12);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->name, "dfopen");
  EXPECT_STREQ(m->file, "maker.cpp");
  EXPECT_EQ(m->line, 12);
  EXPECT_STREQ(m->hold_file, "maker.cpp");
  EXPECT_EQ(m->hold_line, 12);
  EXPECT_EQ(m->hold_time, 0);
  th_mutex_free(m);
}

TEST(ThreadMutex, RecursiveHoldRecordsTheInnerCallAndNeedsEveryRelease) {
  th_mutex *m = th_mutex_new("rec", __FILE__, __LINE__);
  ASSERT_EQ(th_mutex_get(m, 1000, "outer.cpp", 1), 1);
  long long t_outer = m->hold_time;
  EXPECT_GT(t_outer, 0);
  ASSERT_EQ(th_mutex_get(m, 0, "inner.cpp", 2), 1);  // at once, even as a single try
  EXPECT_STREQ(m->hold_file, "inner.cpp");
  EXPECT_EQ(m->hold_line, 2);
  EXPECT_GE(m->hold_time, t_outer);

  EXPECT_EQ(th_mutex_release(m), 1);
  EXPECT_EQ(m->hold_time, 0);  // cleared by the inner release too
  EXPECT_EQ(get_from_other_thread(m, 0), 0) << "one release must leave it held";
  EXPECT_EQ(th_mutex_release(m), 1);
  EXPECT_EQ(get_from_other_thread(m, 0), 1);
  EXPECT_STREQ(m->hold_file, "other.cpp");
  th_mutex_free(m);
}

TEST(ThreadMutex, TimedWaitGivesUpAndLeavesTheHolderRecord) {
  th_mutex *m = th_mutex_new("timed", __FILE__, __LINE__);
  ASSERT_EQ(th_mutex_get(m, 1000, "holder.cpp", 40), 1);
  long long held_at = m->hold_time;
  long long waited = 0;
  EXPECT_EQ(get_from_other_thread(m, 300, &waited), 0);
  EXPECT_GE(waited, 250);
  EXPECT_LT(waited, 5000);
  EXPECT_STREQ(m->hold_file, "holder.cpp");
  EXPECT_EQ(m->hold_line, 40);
  EXPECT_EQ(m->hold_time, held_at);
  th_mutex_release(m);
  th_mutex_free(m);
}

TEST(ThreadMutex, TimedWaitSucceedsWhenTheHolderLetsGo) {
  th_mutex *m = th_mutex_new("handover", __FILE__, __LINE__);
  ASSERT_EQ(th_mutex_get(m, 1000, "first.cpp", 1), 1);
  holder_args a;
  a.m = m;
  a.ms = 10000;
  thread_cell *cell = th_start(try_get, &a, __FILE__, __LINE__);
  // 2: the other thread has marked that it sleeps on the word
  ASSERT_TRUE(wait_until([&] { return __atomic_load_n(&m->word, __ATOMIC_ACQUIRE) == 2; }));
  EXPECT_EQ(a.got.load(), -1);
  th_mutex_release(m);
  ASSERT_TRUE(wait_until([&] { return a.got.load() != -1; }));
  EXPECT_EQ(a.got.load(), 1);
  EXPECT_STREQ(m->hold_file, "other.cpp");
  EXPECT_EQ(m->hold_line, 77);
  a.release = 1;
  th_handle_free(&cell);
  EXPECT_TRUE(wait_until([&] { return get_from_other_thread(m, 0) == 1; }));
  th_mutex_free(m);
}

TEST(ThreadMutex, ReleaseByANonOwnerFailsAndChangesNothing) {
  th_mutex *m = th_mutex_new("owned", __FILE__, __LINE__);
  ASSERT_EQ(th_mutex_get(m, 1000, "owner.cpp", 5), 1);
  long long t = m->hold_time;
  holder_args a;
  a.m = m;
  thread_cell *cell = th_start(try_release, &a, __FILE__, __LINE__);
  ASSERT_TRUE(wait_until([&] { return a.released.load() != -1; }));
  th_handle_free(&cell);
  EXPECT_EQ(a.released.load(), 0);
  EXPECT_EQ(m->hold_time, t);
  EXPECT_STREQ(m->hold_file, "owner.cpp");
  EXPECT_EQ(th_mutex_release(m), 1);
  EXPECT_EQ(th_mutex_release(m), 0);  // no longer ours
  th_mutex_free(m);
}

TEST(ThreadMutex, ReleaseKeepsTheLastHolderButClearsTheTime) {
  th_mutex *m = th_mutex_new("last", __FILE__, __LINE__);
  ASSERT_EQ(th_mutex_get(m, 10, "last.cpp", 9), 1);
  EXPECT_EQ(th_mutex_release(m), 1);
  EXPECT_EQ(m->hold_time, 0);
  EXPECT_STREQ(m->hold_file, "last.cpp");
  EXPECT_EQ(m->hold_line, 9);
  th_mutex_free(m);
}

void get_and_vanish(void *p) {
  holder_args *a = (holder_args *)p;
  a->got = th_mutex_get(a->m, 1000, "vanished.cpp", 3);
}

TEST(ThreadMutex, AHolderThatEndedHandsTheMutexOn) {
  th_mutex *m = th_mutex_new("abandoned", __FILE__, __LINE__);
  holder_args a;
  a.m = m;
  thread_cell *cell = th_start(get_and_vanish, &a, __FILE__, __LINE__);
  ASSERT_TRUE(wait_until([&] { return a.got.load() == 1; }));
  EXPECT_TRUE(wait_until([&] { return th_cpu_ms(cell) == 0; }));  // the thread has ended
  th_handle_free(&cell);
  ASSERT_TRUE(wait_until([&] { return th_mutex_get(m, 100, "next.cpp", 4) == 1; }));
  EXPECT_STREQ(m->hold_file, "next.cpp");
  EXPECT_EQ(th_mutex_release(m), 1);
  th_mutex_free(m);
}

// By every road a thread ends, holding a mutex once or more: a waiter already asleep on it gets
// it at once, well before its own limit, and a later take gets it too.
TEST(ThreadMutex, AHolderThatEndsHandsItOnToAWaiterAsleep) {
  struct {
    const char *how;
    int depth;
    bool th_end;
  } cases[] = {{"returns", 1, false}, {"returns holding it twice", 2, false}, {"th_end", 1, true}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.how);
    th_mutex *m = th_mutex_new("ends", __FILE__, __LINE__);
    std::atomic<bool> held{false}, leave{false};
    std::thread holder([&] {
      for (int i = 0; i < c.depth; i++) th_mutex_get(m, 1000, "ending.cpp", i);
      held = true;
      wait_until([&] { return leave.load(); }, std::chrono::seconds(30));
      if (c.th_end) th_end();
    });
    ASSERT_TRUE(wait_until([&] { return held.load(); }));
    std::atomic<int> got{-1};
    std::atomic<long long> took_ms{0};
    std::thread waiter([&] {
      long long t0 = lib_ms_clock();
      got = th_mutex_get(m, 20000, "waiter.cpp", 1);
      took_ms = lib_ms_clock() - t0;
      if (got == 1) th_mutex_release(m);
    });
    // Asleep on it: a single try from here still fails.
    EXPECT_FALSE(wait_until([&] { return got.load() != -1; }, std::chrono::milliseconds(200)));
    long long ended_at = lib_ms_clock();
    leave = true;
    holder.join();
    waiter.join();
    EXPECT_EQ(got.load(), 1);
    EXPECT_LT(lib_ms_clock() - ended_at, 5000);
    EXPECT_LT(took_ms.load(), 10000);
    EXPECT_EQ(th_mutex_owner(m), 0);
    EXPECT_EQ(th_mutex_get(m, 0, "later.cpp", 2), 1);
    EXPECT_EQ(th_mutex_release(m), 1);
    th_mutex_free(m);
  }
}

// A holder that lets go and takes the mutex again at once would otherwise win every time over a
// waiter that needs a moment to wake: a waiter that has waited long is handed it at a release.
TEST(ThreadMutex, ALongWaiterIsHandedTheMutexOverAHolderThatTakesItAgain) {
  th_mutex *m = th_mutex_new("busy", __FILE__, __LINE__);
  std::atomic<bool> stop{false}, looping{false};
  std::atomic<long long> rounds{0};
  std::thread holder([&] {
    while (!stop.load()) {
      if (!th_mutex_get(m, 30000, "loop.cpp", 1)) continue;
      looping = true;
      auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1000);
      while (std::chrono::steady_clock::now() < until) {  // held for a moment's work
      }
      th_mutex_release(m);
      rounds++;
    }
  });
  ASSERT_TRUE(wait_until([&] { return looping.load(); }));
  for (int i = 0; i < 3; i++) {
    long long t0 = lib_ms_clock();
    ASSERT_EQ(th_mutex_get(m, 10000, "waiter.cpp", 2), 1) << "waiter " << i << " starved";
    EXPECT_LT(lib_ms_clock() - t0, 3000) << "waiter " << i;
    long long before = rounds.load();
    EXPECT_EQ(th_mutex_release(m), 1);
    // The holder goes on taking it between the waiter's turns.
    EXPECT_TRUE(wait_until([&] { return rounds.load() > before + 10; }));
  }
  stop = true;
  holder.join();
  th_mutex_free(m);
}

// Takers of one mutex, some sleeping on it while a holder yields: each holds it alone, and every
// release that leaves a sleeper wakes one. A sleeper left without its wake sits out the heir
// clock (100 ms), most likely at the end of a round when the others are done. A busy machine
// makes long waits too, so the same rounds run on the C library's mutex in turn, under the same
// load; a busy machine gave ours up to 13 over the rounds where it gave that one none, and a
// release that wakes nobody gives 68-92.
TEST(ThreadMutex, ManyTakersExcludeEachOtherAndSleepersAreWoken) {
  th_mutex *m = th_mutex_new("many", __FILE__, __LINE__);
  std::mutex plain;
  const int rounds = 12, takers = 8, takes = 1000;
  long long count = 0, plain_count = 0;
  std::atomic<int> failed{0}, long_waits{0}, plain_long_waits{0};
  auto round = [&](auto take, auto give, long long &counter, std::atomic<int> &longs) {
    std::vector<std::thread> threads;
    for (int t = 0; t < takers; t++)
      threads.emplace_back([&, t] {
        for (int i = 0; i < takes; i++) {
          long long t0 = lib_ms_clock();
          if (!take(t)) {
            failed++;
            continue;
          }
          if (lib_ms_clock() - t0 >= 90) longs++;
          long long seen = counter;
          if (i % 64 == t) std::this_thread::yield();  // a longer hold: the others go to sleep
          counter = seen + 1;
          give();
        }
      });
    for (std::thread &t : threads) t.join();
  };
  for (int r = 0; r < rounds; r++) {
    round([&](int t) { return th_mutex_get(m, 60000, "many.cpp", t) != 0; },
          [&] { th_mutex_release(m); }, count, long_waits);
    round([&](int) { plain.lock(); return true; }, [&] { plain.unlock(); }, plain_count,
          plain_long_waits);
  }
  EXPECT_EQ(0, failed.load());
  EXPECT_EQ((long long)rounds * takers * takes, count);
  EXPECT_EQ(count, plain_count);
  EXPECT_LE(long_waits.load(), 2 * plain_long_waits.load() + 2 * rounds) << plain_long_waits.load();
  EXPECT_EQ(th_mutex_owner(m), 0);
  th_mutex_free(m);
}

TEST(MutexDeathTest, WaitOrDieStopsWithTheHolder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zn_test::TempDir dir;
  EXPECT_DEATH(
      {
        th_mutex *m = th_mutex_new("busy", __FILE__, __LINE__);
        holder_args a;
        a.m = m;
        a.ms = 1000;
        th_start(try_get, &a, __FILE__, __LINE__);
        while (a.got.load() != 1) usleep(1000);
        dup2(2, 1);  // the log writer may print on standard output before the log opens
        th_mutex_wait_or_die(m, 50, "caller.cpp", 99);
      },
      "Mutex wait or die failed: name\\(busy\\), called by\\(caller.cpp:99\\), held by\\(other.cpp:77\\)");
}

TEST(ThreadMutex, WaitOrDieReturnsOneWhenFree) {
  th_mutex *m = th_mutex_new(nullptr, __FILE__, __LINE__);
  EXPECT_EQ(th_mutex_wait_or_die(m, 100, __FILE__, __LINE__), 1);
  th_mutex_release(m);
  th_mutex_free(m);
}

// A held lock sits on its holder's robust list: freeing it is a fatal error in debug builds.
TEST(MutexDeathTest, FreeingAHeldLockStops) {
#ifdef NDEBUG
  GTEST_SKIP() << "fatal in debug builds only";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zn_test::TempDir dir;
  EXPECT_DEATH(
      {
        th_mutex *m = th_mutex_new("mine", __FILE__, __LINE__);
        th_mutex_get(m, 1000, "holder.cpp", 7);
        th_mutex_free(m);
      },
      "");
  EXPECT_DEATH(
      {
        holder_args a;
        a.m = th_mutex_new("theirs", __FILE__, __LINE__);
        a.ms = 1000;
        thread_cell *cell = th_start(try_get, &a, __FILE__, __LINE__);
        while (a.got.load() != 1) usleep(1000);
        th_mutex_free(a.m);
        th_handle_free(&cell);
      },
      "");
  // Once its holder has ended the lock is on no list and may go.
  th_mutex *m = th_mutex_new("orphan", __FILE__, __LINE__);
  std::thread([m] { th_mutex_get(m, 1000, "ended.cpp", 1); }).join();
  th_mutex_free(m);
}

// ---- first-come queue ----

TEST(MutexQueueDeathTest, GetWithoutInitStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zn_test::TempDir dir;
  EXPECT_DEATH(
      {
        th_mutex *m = th_mutex_new("q", __FILE__, __LINE__);
        th_mutex_get_queued(m, __FILE__, __LINE__);
      },
      "");
}

TEST(MutexQueueDeathTest, InitTwiceStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zn_test::TempDir dir;
  EXPECT_DEATH(
      {
        th_mutex_queue_init();
        th_mutex_queue_init();
      },
      "");
}

struct queued_args {
  th_mutex *m;
  int index;
  std::vector<int> *order;
  th_mutex *order_lock;
  std::atomic<int> *started;
  std::atomic<int> done{0};
};

void queued_get(void *p) {
  queued_args *a = (queued_args *)p;
  a->started->fetch_add(1);
  th_mutex_get_queued(a->m, "queued.cpp", a->index);
  th_mutex_get(a->order_lock, 1000, __FILE__, __LINE__);
  a->order->push_back(a->index);
  th_mutex_release(a->order_lock);
  th_mutex_release(a->m);
  a->done = 1;
}

TEST(MutexQueue, EveryWaiterGetsTheMutexInTurn) {
  ASSERT_EQ(th_mutex_queue_init(), 1);
  th_mutex *m = th_mutex_new("queued", __FILE__, __LINE__);
  th_mutex *order_lock = th_mutex_new("order", __FILE__, __LINE__);
  std::vector<int> order;
  std::atomic<int> started{0};
  ASSERT_EQ(th_mutex_get_queued(m, __FILE__, __LINE__), 1);  // free: at once
  queued_args args[3];
  thread_cell *cells[3];
  for (int i = 0; i < 3; i++) {
    args[i].m = m;
    args[i].index = i;
    args[i].order = &order;
    args[i].order_lock = order_lock;
    args[i].started = &started;
    cells[i] = th_start(queued_get, &args[i], __FILE__, __LINE__);
  }
  ASSERT_TRUE(wait_until([&] { return started.load() == 3; }));
  th_mutex_release(m);
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(wait_until([&] { return args[i].done.load() == 1; }, std::chrono::seconds(30)));
    th_handle_free(&cells[i]);
  }
  EXPECT_EQ(order.size(), 3u);
  th_mutex_free(order_lock);
  th_mutex_free(m);
  EXPECT_EQ(th_mutex_queue_free(), 1);
}

// ---- worker pool ----

struct job_state {
  std::atomic<int> runs{0};
  std::atomic<int> last_tid{0};
  int again = 1;
};

int counting_job(void *p) {
  job_state *s = (job_state *)p;
  s->last_tid = th_thread_id();
  s->runs.fetch_add(1);
  return s->again;
}

TEST(ThreadPool, AWorkerThatReturnsNonZeroParksForTheNextJob) {
  th_reuse_init();
  job_state first;
  thread_cell *cell = nullptr;
  ASSERT_EQ(th_run_cell(counting_job, &first, &cell), 1);
  ASSERT_NE(cell, nullptr);
  ASSERT_TRUE(wait_until([&] { return first.runs.load() == 1; }));
  int worker = first.last_tid.load();

  job_state second;
  second.again = 0;  // the worker ends after this one
  thread_cell *reused = nullptr;
  ASSERT_TRUE(wait_until([&] { return th_reuse_try(counting_job, &second, &reused) == 1; }));
  EXPECT_EQ(reused, cell);
  ASSERT_TRUE(wait_until([&] { return second.runs.load() == 1; }));
  EXPECT_EQ(second.last_tid.load(), worker);
  EXPECT_TRUE(wait_until([&] { return th_reuse_running() == 0; }));
  EXPECT_EQ(th_reuse_try(counting_job, &second, nullptr), 0);  // nobody parked
  th_handle_free(&cell);
  th_reuse_shutdown();
}

TEST(ThreadPool, RunOnceWithoutAParkedWorkerUsesAPlainThread) {
  th_reuse_init();
  job_state s;
  thread_cell *cell = th_run_once(counting_job, &s);
  ASSERT_NE(cell, nullptr);
  ASSERT_TRUE(wait_until([&] { return s.runs.load() == 1; }));
  EXPECT_NE(s.last_tid.load(), th_thread_id());
  EXPECT_EQ(th_reuse_running(), 0);  // no worker loop
  th_handle_free(&cell);
  th_reuse_shutdown();
}

TEST(ThreadPool, RunOnceOnAParkedWorkerEndsItAfterTheJob) {
  th_reuse_init();
  job_state park;
  ASSERT_EQ(th_run(counting_job, &park), 1);
  ASSERT_TRUE(wait_until([&] { return park.runs.load() == 1; }));
  ASSERT_TRUE(wait_until([&] { return th_reuse_parked() == 1; }));
  job_state once;  // returns non-zero, yet the stop flag ends the worker
  thread_cell *cell = th_run_once(counting_job, &once);
  ASSERT_NE(cell, nullptr);
  ASSERT_TRUE(wait_until([&] { return once.runs.load() == 1; }));
  EXPECT_EQ(once.last_tid.load(), park.last_tid.load());
  EXPECT_TRUE(wait_until([&] { return th_reuse_running() == 0; }));
  th_handle_free(&cell);
  th_reuse_shutdown();
}

TEST(ThreadPool, ShutdownEndsParkedWorkers) {
  th_reuse_init();
  job_state s;
  ASSERT_EQ(th_run(counting_job, &s), 1);
  ASSERT_EQ(th_run(counting_job, &s), 1);
  ASSERT_TRUE(wait_until([&] { return s.runs.load() == 2; }));
  EXPECT_EQ(th_reuse_shutdown(), 1);
  EXPECT_TRUE(wait_until([&] { return th_reuse_running() == 0; }));
}

// Runs in the death-test child: one process allowed for this user (the child itself), so no
// thread can start.
[[noreturn]] void run_cell_without_threads() {
  if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
  struct rlimit rl;
  rl.rlim_cur = rl.rlim_max = 1;
  setrlimit(RLIMIT_NPROC, &rl);
  th_reuse_init();
  job_state s;
  thread_cell *cell = (thread_cell *)&s;
  int rc = th_run_cell(counting_job, &s, &cell);
  _exit(rc == 0 && cell == nullptr && s.runs.load() == 0 ? 0 : 1);
}

TEST(PoolDeathTest, WorkerStartFailureReportsInsteadOfWaiting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (getuid() != 0) GTEST_SKIP() << "needs to drop to another user to limit its threads";
  zn_test::TempDir dir;
  EXPECT_EXIT(run_cell_without_threads(), testing::ExitedWithCode(0), "");
}

}  // namespace
