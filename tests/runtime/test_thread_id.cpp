// Thread ids: kept per thread, and renewed in a forked child, whose only thread has a new id.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "runtime/thread.h"

namespace {

// Runs child() in a forked child and gives its exit code (-1 when it did not exit normally).
template <class F>
int in_child(F child) {
  pid_t pid = fork();
  if (pid == 0) _exit(child());
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ThreadId, StaysTheKernelIdOfTheThread) {
  int first = th_thread_id();
  EXPECT_EQ(first, (int)gettid());
  for (int i = 0; i < 1000; i++) ASSERT_EQ(th_thread_id(), first);
}

TEST(ThreadId, EveryThreadHasItsOwn) {
  const int n = 8;
  std::vector<int> ids(n), kernel(n);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int i = 0; i < n; i++)
    threads.emplace_back([&, i] {
      ids[i] = th_thread_id();
      kernel[i] = (int)gettid();
      // All alive at once, so no id can be handed on to a later thread.
      ready++;
      while (ready.load() < n) std::this_thread::yield();
      if (th_thread_id() != ids[i]) ids[i] = -1;
    });
  for (std::thread &t : threads) t.join();
  std::set<int> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), (size_t)n);
  EXPECT_EQ(distinct.count(th_thread_id()), 0u);
  EXPECT_EQ(ids, kernel);
}

TEST(ThreadId, ForkedChildAndGrandchildHaveTheirOwn) {
  int parent = th_thread_id();  // known to this thread before the fork
  int code = in_child([parent] {
    int child = th_thread_id();
    if (child == parent) return 1;
    if (child != (int)gettid() || child != (int)getpid()) return 2;
    int grandchild_code = in_child([child] {
      int me = th_thread_id();
      return me != child && me == (int)gettid() ? 0 : 1;
    });
    return grandchild_code == 0 ? 0 : 3;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(th_thread_id(), parent);
}

TEST(ThreadId, ForkedChildReleasesANamedMutexItTook) {
  th_mutex *m = th_mutex_new("fork", __FILE__, __LINE__);
  ASSERT_EQ(th_mutex_get(m, 1000, __FILE__, __LINE__), 1);
  ASSERT_EQ(th_mutex_release(m), 1);
  // The release checks the owner by thread id: a child that kept its parent's id could take the
  // mutex but never give it back.
  int code = in_child([m] {
    if (th_mutex_get(m, 1000, __FILE__, __LINE__) != 1) return 1;
    if (th_mutex_release(m) != 1) return 2;
    if (th_mutex_get(m, 0, __FILE__, __LINE__) != 1) return 3;
    return th_mutex_release(m) == 1 ? 0 : 4;
  });
  EXPECT_EQ(code, 0);
  th_mutex_free(m);
}

}  // namespace
