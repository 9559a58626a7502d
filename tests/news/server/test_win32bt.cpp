// The crash handler against real faults in a child process, and the stack walker in process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "news/server/win32bt.h"
#include "news/store/hist.h"
#include "news/store/long.h"
#include "runtime/thread.h"
#include "tests/news/store_test_util.h"
#include "tests/support/zn_test.h"

using zn_test::file_exists;
using zn_test::read_file;

namespace {

// Each fault is met for real, so the handler sees the machine context of the faulting
// instruction, as it would in the server.
__attribute__((noinline)) void fault_segv() {
  void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *(volatile int *)page = 1;
}

__attribute__((noinline)) void fault_bus() {
  // A mapping past the end of an empty file.
  int fd = open("empty.map", O_RDWR | O_CREAT | O_TRUNC, 0600);
  void *at = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  *(volatile int *)at = 1;
}

__attribute__((noinline)) void fault_ill() { __builtin_trap(); }

__attribute__((noinline)) void fault_fpe() {
#if defined(__x86_64__)
  // Out of the compiler's sight, so no sanitizer turns the division into a report of its own.
  int zero = 0;
  __asm__ volatile("xor %%edx, %%edx\n\tmov $1, %%eax\n\tidivl %0" : : "r"(zero) : "eax", "edx");
#else
  raise(SIGFPE);
#endif
}

struct FaultCase {
  int sig;
  void (*fault)();
};

const FaultCase k_faults[] = {
    {SIGSEGV, fault_segv},
    {SIGBUS, fault_bus},
    {SIGILL, fault_ill},
    {SIGFPE, fault_fpe},
};

std::atomic<int> g_ready{0};
std::atomic<int> g_go{0};
void (*g_fault)() = nullptr;

void faulting_worker(void *) {
  g_ready++;
  while (!g_go.load()) {
  }
  g_fault();
}

int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class CrashDump : public zn_store_test::StoreTest {
 protected:
  // Forks a child that has the handler, a history with three logged ids and a queued long-term
  // record, then faults in `workers` threads at once. The child's wait status.
  int crash_child(void (*fault)(), int workers) {
    pid_t pid = fork();
    if (pid == 0) {
      bt_crash_install();
      mkdir(hist("long").c_str(), 0700);
      if (hist_init(50000000, 100) != 1) _exit(2);
      for (int i = 0; i < 3; i++) {
        group_list l{};
        l.count = 1;
        l.gid[0] = 1;
        l.number[0] = i + 1;
        std::string id = "<" + std::to_string(i) + "@crash.test>";
        hist_add(id.c_str(), 1000 + i, &l, 1);
      }
      long_add(7, 8, 1, 1);
      g_fault = fault;
      for (int i = 0; i < workers; i++) th_handle_free_started(faulting_worker);
      while (g_ready.load() < workers) {
      }
      g_go.store(1);
      for (;;) pause();
    }
    EXPECT_GT(pid, 0);
    int status = 0;
    bool ended = zn_test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60));
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the crashed child did not end";
    }
    return status;
  }
  static void th_handle_free_started(th_proc proc) {
    thread_cell *cell = th_start(proc, nullptr, __FILE__, __LINE__);
    if (!cell) _exit(3);
    th_handle_free(&cell);
  }
  std::string home(const std::string &name) const { return dir_.file(name); }
};

TEST_F(CrashDump, EachFaultInAWorkerWritesTheDumpWritesBackAndDiesByItsSignal) {
  for (const FaultCase &c : k_faults) {
    SCOPED_TRACE(strsignal(c.sig));
    unlink(home("startstop.log").c_str());
    unlink(home("trace.log").c_str());
    for (const char *f : {"hist.at", "hist.dat", "hist.idx"}) unlink(hist(f).c_str());
    int status = crash_child(c.fault, 1);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(c.sig, WTERMSIG(status));

    std::string ss = read_file(home("startstop.log"));
    const char *order[] = {
        " aborting (Exception caught - performing stack dump - see news.log - also writing  trace.log)\n",
        "\nSTACK TRACE BEGINS\n\n--# Symbol\n  0 ",
        "\nSTACK TRACE ENDS\n\n",
        " Stack dump completed\n",
        " Exited history, long, and item cleanly\n",
    };
    size_t at = 0;
    for (const char *line : order) {
      size_t found = ss.find(line, at);
      ASSERT_NE(std::string::npos, found) << line << "\n" << ss;
      at = found;
    }
    // The walk starts at the faulting instruction, not in the handler.
    size_t frame0 = ss.find("--# Symbol\n  0 ");
    size_t open = ss.find("[0x", frame0);
    ASSERT_NE(std::string::npos, open) << ss;
    uintptr_t pc = (uintptr_t)strtoull(ss.c_str() + open + 1, nullptr, 16);
    uintptr_t fn = (uintptr_t)c.fault;
    EXPECT_TRUE(pc >= fn && pc < fn + 4096) << std::hex << pc << " " << fn << "\n" << ss;

    EXPECT_TRUE(file_exists(home("trace.log")));
    std::string logged = read_file(home("news.log"));
    size_t item = logged.find("Done Item crash\n");
    size_t hist_done = logged.find("Done hist_exit crash\n");
    size_t long_done = logged.find("Done long_exit crash\n");
    EXPECT_NE(std::string::npos, logged.find("news: crash completed ,stack dump in startstop.log\n")) << logged;
    EXPECT_LT(item, hist_done);
    EXPECT_LT(hist_done, long_done);
    EXPECT_NE(std::string::npos, long_done) << logged;

    // The history's log position and the queued long-term record reached the disk.
    std::string dat = read_file(hist("hist.dat"));
    EXPECT_EQ(3, count_of(dat, "@crash.test>\t"));
    EXPECT_EQ(std::to_string(dat.find('\0') == std::string::npos ? dat.size() : dat.find('\0')) + " " +
                  std::to_string(read_file(hist("hist.idx")).size()) + "\n",
              read_file(hist("hist.at")));
    char path[LONG_TEXT_SIZE];
    EXPECT_EQ((size_t)LONG_REC_SIZE, read_file(long_path(7, "add", path)).size());
    unlink(path);
  }
}

TEST_F(CrashDump, TwoThreadsFaultingAtOnceGiveOneTrace) {
  int status = crash_child(fault_segv, 2);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(SIGSEGV, WTERMSIG(status));
  std::string ss = read_file(home("startstop.log"));
  EXPECT_EQ(1, count_of(ss, "STACK TRACE BEGINS\n")) << ss;
  EXPECT_EQ(1, count_of(ss, "aborting (Exception caught")) << ss;
  EXPECT_EQ(1, count_of(ss, "Exited history, long, and item cleanly\n")) << ss;
}

std::vector<std::string> *g_lines = nullptr;

int collect(void *ctx, const char *fmt, ...) {
  EXPECT_EQ((void *)&g_lines, ctx);
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  g_lines->push_back(text);
  return n;
}

__attribute__((noinline)) int walk_here(std::vector<std::string> *lines) {
  g_lines = lines;
  int r = bt_stack_walk_init(&g_lines, collect, nullptr, nullptr);
  // Work after the call keeps it from being a jump, which would leave this frame off the walk.
  __asm__ volatile("" ::: "memory");
  return r;
}

TEST(StackWalk, WritesTheCallersFramesThroughThePrinter) {
  std::vector<std::string> lines;
  ASSERT_EQ(0, walk_here(&lines));
  ASSERT_GE(lines.size(), 9u);
  EXPECT_EQ("\n", lines[0]);
  EXPECT_EQ("STACK TRACE BEGINS\n", lines[1]);
  EXPECT_EQ("\n", lines[2]);
  EXPECT_EQ("--# Symbol\n", lines[3]);
  EXPECT_EQ("  0 ", lines[4].substr(0, 4));
  // Frame 0 is the routine that asked for the walk.
  uintptr_t pc = (uintptr_t)strtoull(lines[4].c_str() + lines[4].find("[0x") + 1, nullptr, 16);
  EXPECT_TRUE(pc >= (uintptr_t)walk_here && pc < (uintptr_t)walk_here + 4096) << lines[4];
  EXPECT_EQ("  1 ", lines[5].substr(0, 4));
  size_t n = lines.size();
  EXPECT_EQ("\n", lines[n - 3]);
  EXPECT_EQ("STACK TRACE ENDS\n", lines[n - 2]);
  EXPECT_EQ("\n", lines[n - 1]);
  // A function the program exports appears by name.
  bool named = false;
  for (const std::string &l : lines) named = named || l.find("(__libc_start") != std::string::npos;
  EXPECT_TRUE(named);
}

TEST(StackWalk, AnotherThreadCannotBeWalked) {
  std::vector<std::string> lines;
  g_lines = &lines;
  pthread_t other{};
  std::atomic<int> started{0};
  pthread_create(
      &other, nullptr, [](void *p) -> void * { ((std::atomic<int> *)p)->store(1); return nullptr; }, &started);
  pthread_join(other, nullptr);
  EXPECT_EQ(1, bt_stack_walk_init(&g_lines, collect, &other, nullptr));
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("StackWalk(): only the calling thread can be walked\n", lines[0]);
}

TEST(BtPrintf, AppendsAsItStandsAndCutsAt1999) {
  zn_test::TempDir dir;
  EXPECT_EQ(9, bt_printf(nullptr, "%s %d\n", "frame", 12));
  std::string longer(3000, 'x');
  EXPECT_EQ(1999, bt_printf(nullptr, "%s", longer.c_str()));
  std::string got = read_file(dir.file("startstop.log"));
  EXPECT_EQ("frame 12\n" + std::string(1999, 'x'), got);
}

TEST(AltStack, EveryStartedThreadHasOne) {
  std::atomic<int> flags{-1};
  thread_cell *cell = th_start(
      [](void *p) {
        stack_t cur{};
        sigaltstack(nullptr, &cur);
        ((std::atomic<int> *)p)->store(cur.ss_flags);
      },
      &flags, __FILE__, __LINE__);
  ASSERT_NE(nullptr, cell);
  th_handle_free(&cell);
  ASSERT_TRUE(zn_test::wait_until([&] { return flags.load() != -1; }));
  EXPECT_EQ(0, flags.load() & SS_DISABLE);
}

}  // namespace
