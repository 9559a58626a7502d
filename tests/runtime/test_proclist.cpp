// Process list from /proc: the test's own process, children under a name of their own,
// priorities and termination.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/lib_file.h"
#include "runtime/proclist.h"
#include "tests/support/zn_test.h"

// Runs the process-list calls against real processes: the test binary itself and copies of
// /bin/sleep under a name built from the test's pid. The fixture initialises the library and makes
// the copy; start_child spawns it and records the pid, so that TearDown can kill and reap what is
// left. Listing goes through a callback with an untyped context: collect asks for more entries,
// stop_at_first ends the walk. The library's ready state is shared by the whole process, so
// TearDown initialises it again for the tests that follow.
extern char **environ;

namespace {

struct Seen {
  int pid;
  std::string name;
};

// ctx must point to a vector of Seen. Returning 1 keeps the listing going.
int collect(void *ctx, const char *name, int pid) {
  static_cast<std::vector<Seen> *>(ctx)->push_back({pid, name});
  return 1;
}

int stop_at_first(void *ctx, const char *, int) {
  ++*static_cast<int *>(ctx);
  return 0;
}

class ProcList : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pslib_init(), 0);
    // A program name no other process has: a copy of sleep in the test's folder.
    name = "ZnSleep" + std::to_string(getpid());
    program = dir.file(name);
    char msg[1000];
    ASSERT_EQ(lib_file_copy("/bin/sleep", program.c_str(), msg), 1) << msg;
    ASSERT_EQ(chmod(program.c_str(), 0700), 0);
  }
  // Killing alone would leave zombies that still show up in /proc, so each child is also waited
  // for. A test that reaps a child itself must take it out of the vector.
  void TearDown() override {
    for (int pid : children) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pslib_init();
  }
  int start_child() {
    // argv[0] differs from the file name, so a lookup by name cannot succeed through the argument
    // list.
    char arg0[] = "sleeper", arg1[] = "60";
    char *argv[] = {arg0, arg1, nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    // Recorded before the wait, so TearDown also reaches a child whose exec was not seen in time.
    children.push_back(pid);
    // The child runs the copied program once its exec has happened.
    EXPECT_TRUE(zn_test::wait_until([&] {
      char link[64], target[4096];
      snprintf(link, sizeof link, "/proc/%d/exe", (int)pid);
      // readlink adds no terminator, so the comparison uses the returned length.
      ssize_t n = readlink(link, target, sizeof target - 1);
      return n > 0 && std::string(target, (size_t)n) == program;
    }));
    return pid;
  }
  zn_test::TempDir dir;
  std::string name, program;
  std::vector<int> children;
};

TEST_F(ProcList, ListsTheTestsOwnProcess) {
  std::vector<Seen> seen;
  ASSERT_EQ(pslib_list(collect, &seen), 0);
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  std::string base = strrchr(self, '/') + 1;
  auto me = std::find_if(seen.begin(), seen.end(), [](const Seen &s) { return s.pid == getpid(); });
  ASSERT_NE(me, seen.end());
  EXPECT_EQ(me->name, base);
  int calls = 0;
  EXPECT_EQ(pslib_list(stop_at_first, &calls), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(pslib_list(nullptr, nullptr), 0);
}

TEST_F(ProcList, FindsByNameInAnyCase) {
  int child = start_child();
  int pid = -1;
  std::string upper = name;
  for (char &c : upper) c = (char)toupper((unsigned char)c);
  EXPECT_EQ(pslib_find(upper.c_str(), &pid), 0);
  EXPECT_EQ(pid, child);
  EXPECT_EQ(pslib_find("no-such-program-here", &pid), 0);
  // A return of 0 only means that the search ran; a pid of 0 is what says nothing was found.
  EXPECT_EQ(pid, 0);
  EXPECT_EQ(pslib_find("", &pid), PSLIB_ERR_NO_NAME);
  EXPECT_EQ(pslib_find(nullptr, &pid), PSLIB_ERR_NO_NAME);
}

TEST_F(ProcList, LowerPriorityTouchesOnlyTheFirstOfTwo) {
  int a = start_child(), b = start_child();
  int first = 0;
  ASSERT_EQ(pslib_find(name.c_str(), &first), 0);
  // Which of the two children is found first is not assumed; the other one serves as the control.
  int second = first == a ? b : a;
  int before = getpriority(PRIO_PROCESS, (id_t)second);
  // Starts non-empty, so that the empty text afterwards proves the call cleared it.
  char text[1000] = "x";
  EXPECT_EQ(pslib_lower_priority(name.c_str(), text, sizeof text), 1);
  EXPECT_STREQ(text, "");
  errno = 0;
  // The nice value is raised to 10 but not reduced: from 0 it becomes 10, from 15 it stays 15.
  EXPECT_EQ(getpriority(PRIO_PROCESS, (id_t)first), std::max(before, 10));
  EXPECT_EQ(getpriority(PRIO_PROCESS, (id_t)second), before);
  // No such process: nothing to do, no failure.
  EXPECT_EQ(pslib_lower_priority("no-such-program-here", text, sizeof text), 1);
}

TEST_F(ProcList, SetPriorityAndKill) {
  int child = start_child();
  EXPECT_EQ(pslib_set_priority(child, PSLIB_IDLE_PRIORITY), 0);
  EXPECT_EQ(getpriority(PRIO_PROCESS, (id_t)child), 19);
  EXPECT_EQ(pslib_kill(child), 0);
  int status = 0;
  // Until it is reaped, the killed child remains as a zombie and its pid still counts as existing,
  // which would upset the checks below.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The pid is free for reuse from here on, so TearDown must not signal it.
  children.clear();
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // The reaped child no longer exists.
  EXPECT_EQ(pslib_kill(child), PSLIB_ERR_KILL_OPEN);
  EXPECT_EQ(pslib_set_priority(child, PSLIB_IDLE_PRIORITY), PSLIB_ERR_PRIO_OPEN);
}

TEST_F(ProcList, GroupAndSelfNumbersAreRefused) {
  // kill(0) and kill(-1) would reach the process group or every process.
  EXPECT_EQ(pslib_kill(0), PSLIB_ERR_KILL_OPEN);
  EXPECT_EQ(pslib_kill(-1), PSLIB_ERR_KILL_OPEN);
  EXPECT_EQ(pslib_set_priority(0, PSLIB_IDLE_PRIORITY), PSLIB_ERR_PRIO_OPEN);
  EXPECT_EQ(pslib_set_priority(-5, PSLIB_IDLE_PRIORITY), PSLIB_ERR_PRIO_OPEN);
}

TEST_F(ProcList, NothingListsBeforeInitOrAfterDone) {
  pslib_done();
  int pid = 5;
  // The null context is harmless only because the call fails before it reaches collect, which
  // would dereference it.
  EXPECT_EQ(pslib_list(collect, nullptr), PSLIB_ERR_ENUM_FN);
  EXPECT_EQ(pslib_find("x", &pid), PSLIB_ERR_ENUM_FN);
  char text[1000];
  EXPECT_EQ(pslib_lower_priority("x", text, sizeof text), 0);
  // rfind with position 0 matches only at the start; the system text after the comma is left open.
  EXPECT_EQ(std::string(text).rfind("pslib_list: Failed to get address of EnumProcesses function, ", 0), 0u) << text;
  EXPECT_EQ(pslib_init(), 0);
  EXPECT_EQ(pslib_init(), 0);
}

TEST(ProcListText, MessagesByCode) {
  char buf[1000];
  pslib_kill(-1);  // leaves a system text behind
  EXPECT_EQ(std::string(pslib_error_text(1, buf)).rfind("Failed to load psapi.dll, ", 0), 0u);
  EXPECT_EQ(std::string(pslib_error_text(5, buf)).rfind("Failed to enumerate processes, ", 0), 0u);
  EXPECT_EQ(std::string(pslib_error_text(7, buf)).rfind("Failed to set process priority, ", 0), 0u);
  // The ending comes from the failed pslib_kill(-1) above, so here the whole text can be compared.
  EXPECT_EQ(std::string(pslib_error_text(8, buf)), "Failed to get handle on process for terminate, No such process");
  EXPECT_EQ(std::string(pslib_error_text(9, buf)).rfind("Failed to terminate process, ", 0), 0u);
  EXPECT_STREQ(pslib_error_text(6, buf), "");
  EXPECT_STREQ(pslib_error_text(10, buf), "");
  EXPECT_STREQ(pslib_error_text(0, buf), "");
}

}  // namespace
