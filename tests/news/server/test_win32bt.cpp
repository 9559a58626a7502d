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
#include <regex>
#include <string>
#include <vector>

#include "news/news.h"
#include "news/server/win32bt.h"
#include "news/shutdown.h"
#include "news/store/hist.h"
#include "news/store/long.h"
#include "runtime/thread.h"
#include "tests/news/store_test_util.h"
#include "tests/support/zn_test.h"

using zn_test::file_exists;
using zn_test::read_file;

// Each fault is met for real, so the handler sees the machine context of the faulting
// instruction, as it would in the server. The functions are exported (the test is linked with
// -rdynamic), so the trace can name them.
extern "C" {
volatile int crash_never = 0;

__attribute__((noinline, no_sanitize("undefined"))) void crash_null_write() {
  volatile int *nowhere = (volatile int *)(uintptr_t)crash_never;
  *nowhere = 1;
}

__attribute__((noinline)) void crash_bus() {
  // A mapping past the end of an empty file.
  int fd = open("empty.map", O_RDWR | O_CREAT | O_TRUNC, 0600);
  void *at = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  *(volatile int *)at = 1;
}

__attribute__((noinline)) void crash_illegal() { __builtin_trap(); }

__attribute__((noinline)) void crash_divide() {
#if defined(__x86_64__)
  // Out of the compiler's sight, so no sanitizer turns the division into a report of its own.
  int zero = crash_never;
  __asm__ volatile("xor %%edx, %%edx\n\tmov $1, %%eax\n\tidivl %0" : : "r"(zero) : "eax", "edx");
#else
  raise(SIGFPE);
#endif
}

__attribute__((noinline)) int crash_deep(int depth) {
  volatile char pad[2048];
  pad[depth % 2048] = (char)depth;
  if (crash_never) return pad[0];
  return crash_deep(depth + 1) + pad[1];
}

__attribute__((noinline)) void crash_overflow() { crash_deep(0); }

// As a library does on a broken promise. Called through a pointer, so code follows the call and
// the return address still lies in this function.
void (*volatile crash_abort_fn)() = abort;
__attribute__((noinline)) void crash_abort() {
  crash_abort_fn();
  crash_never = crash_never + 1;
}
}

namespace {

struct FaultCase {
  const char *name;
  int sig;
  void (*fault)();
  const char *function;  // named in the trace
  bool frame0;           // the faulting instruction lies in it (an abort() faults in the C library)
};

const FaultCase k_faults[] = {
    {"null write", SIGSEGV, crash_null_write, "crash_null_write", true},
    {"stack overflow", SIGSEGV, crash_overflow, "crash_deep", true},
    {"division by zero", SIGFPE, crash_divide, "crash_divide", true},
    {"abort", SIGABRT, crash_abort, "crash_abort", false},
    {"bus error", SIGBUS, crash_bus, "crash_bus", true},
    {"illegal instruction", SIGILL, crash_illegal, "crash_illegal", true},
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

// The store's write-back of the critical exit, counted in a file.
int store_written_back(void) {
  int fd = open("store.closed", O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) {
    (void)!write(fd, "x", 1);
    close(fd);
  }
  return 1;
}

class CrashDump : public zn_store_test::StoreTest {
 protected:
  // Forks a child that has the handler, the critical exit with a store step, "busy.db", a history
  // with three logged ids and a queued long-term record, then faults in `workers` threads at
  // once. The child's wait status.
  int crash_child(void (*fault)(), int workers) {
    pid_t pid = fork();
    if (pid == 0) {
      bt_crash_install();
      news_set_critical_exit(news_critical_exit);
      news_critical_register(NEWS_CRIT_DB, store_written_back);
      int busy = open("busy.db", O_WRONLY | O_CREAT, 0600);
      close(busy);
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
  void clear() {
    // news.log stays: the log holds it open.
    for (const char *f : {"startstop.log", "trace.log", "store.closed", "busy.db"}) unlink(home(f).c_str());
    truncate(home("news.log").c_str(), 0);
    for (const char *f : {"hist.at", "hist.dat", "hist.idx"}) unlink(hist(f).c_str());
  }
};

// The frame lines between the column head and the end line.
std::vector<std::string> frame_lines(const std::string &ss) {
  std::vector<std::string> lines;
  size_t at = ss.find("--# PC                 Module+Offset Symbol\n");
  size_t end = ss.find("\nSTACK TRACE ENDS\n", at);
  if (at == std::string::npos || end == std::string::npos) return lines;
  at = ss.find('\n', at) + 1;
  while (at < end) {
    size_t nl = ss.find('\n', at);
    lines.push_back(ss.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

TEST_F(CrashDump, EachFaultInAWorkerLeavesTheTraceWritesBackOnceAndEndsByItsSignal) {
  for (const FaultCase &c : k_faults) {
    SCOPED_TRACE(c.name);
    clear();
    int status = crash_child(c.fault, 1);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(c.sig, WTERMSIG(status));

    std::string ss = read_file(home("startstop.log"));
    // The crash line carries the local day of the month and time of day.
    std::smatch stamp;
    ASSERT_TRUE(std::regex_search(ss, stamp, std::regex(R"((\d\d) (\d\d):(\d\d):(\d\d)\.\d\d aborting)"))) << ss;
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    EXPECT_EQ(local.tm_mday, std::stoi(stamp[1].str())) << ss;
    EXPECT_NEAR(local.tm_hour * 60 + local.tm_min, std::stoi(stamp[2].str()) * 60 + std::stoi(stamp[3].str()), 2) << ss;
    const char *order[] = {
        " aborting (Exception caught - performing stack dump - see news.log - also writing  trace.log)\n",
        "\nSTACK TRACE BEGINS\n\n--# PC                 Module+Offset Symbol\n  0 0x",
        "\nSTACK TRACE ENDS\n\n",
        " Stack dump completed\n",
        " Exited history, long, and item cleanly\n",
        " news: Doing critical exit now\n",
        " db_exit\n",
    };
    size_t at = 0;
    for (const char *line : order) {
      size_t found = ss.find(line, at);
      ASSERT_NE(std::string::npos, found) << line << "\n" << ss;
      at = found;
    }
    // Each frame: number, PC, module and offset, symbol.
    std::vector<std::string> frames = frame_lines(ss);
    ASSERT_GE(frames.size(), 2u) << ss;
    std::regex frame_re(R"( *(\d+) 0x([0-9a-f]{16}) (\S+)\+0x([0-9a-f]+) (.*))");
    for (size_t i = 0; i < frames.size(); i++) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(frames[i], m, frame_re)) << frames[i];
      EXPECT_EQ(std::to_string(i), m[1].str());
    }
    // The walk starts at the faulting instruction, not in the handler, and names the function.
    if (c.frame0) {
      std::smatch m;
      std::regex_match(frames[0], m, frame_re);
      uintptr_t pc = (uintptr_t)strtoull(m[2].str().c_str(), nullptr, 16);
      uintptr_t fn = c.fault == crash_overflow ? (uintptr_t)crash_deep : (uintptr_t)c.fault;
      EXPECT_TRUE(pc >= fn && pc < fn + 4096) << std::hex << pc << " " << fn << "\n" << ss;
      EXPECT_NE(std::string::npos, frames[0].find(std::string("(") + c.function + "+0x")) << frames[0];
    } else {
      EXPECT_NE(std::string::npos, ss.find(std::string("(") + c.function + "+0x")) << ss;
    }

    EXPECT_TRUE(file_exists(home("trace.log")));
    std::string logged = read_file(home("news.log"));
    size_t crash = logged.find("news: crash completed ,stack dump in startstop.log\n");
    size_t item = logged.find("Done Item crash\n");
    size_t hist_done = logged.find("Done hist_exit crash\n");
    size_t long_done = logged.find("Done long_exit crash\n");
    EXPECT_NE(std::string::npos, crash) << logged;
    EXPECT_LT(crash, item);
    EXPECT_LT(item, hist_done);
    EXPECT_LT(hist_done, long_done);
    EXPECT_NE(std::string::npos, long_done) << logged;

    // The history's log position and the queued long-term record reached the disk, once; the
    // critical exit ran once and took busy.db away.
    std::string dat = read_file(hist("hist.dat"));
    EXPECT_EQ(3, count_of(dat, "@crash.test>\t"));
    EXPECT_EQ(std::to_string(dat.find('\0') == std::string::npos ? dat.size() : dat.find('\0')) + " " +
                  std::to_string(read_file(hist("hist.idx")).size()) + "\n",
              read_file(hist("hist.at")));
    char path[LONG_TEXT_SIZE];
    EXPECT_EQ((size_t)LONG_REC_SIZE, read_file(long_path(7, "add", path)).size());
    unlink(path);
    EXPECT_EQ("x", read_file(home("store.closed")));
    EXPECT_FALSE(file_exists(home("busy.db")));
  }
}

TEST_F(CrashDump, TwoThreadsFaultingAtOnceGiveOneTraceAndOneWriteBack) {
  clear();
  int status = crash_child(crash_null_write, 2);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(SIGSEGV, WTERMSIG(status));
  std::string ss = read_file(home("startstop.log"));
  EXPECT_EQ(1, count_of(ss, "STACK TRACE BEGINS\n")) << ss;
  EXPECT_EQ(1, count_of(ss, "aborting (Exception caught")) << ss;
  EXPECT_EQ(1, count_of(ss, "Exited history, long, and item cleanly\n")) << ss;
  EXPECT_EQ("x", read_file(home("store.closed")));
}

// A write-back that never finishes (the crash thread itself stuck) does not keep the process
// alive: it ends by its signal after the bound.
int stuck_forever(void) {
  for (;;) pause();
  return 1;
}

TEST_F(CrashDump, AStuckWriteBackEndsTheProcessAfterTheBound) {
  clear();
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    bt_crash_install();
    news_set_critical_exit(news_critical_exit);
    news_critical_register(NEWS_CRIT_DB, stuck_forever);
    g_fault = crash_null_write;
    th_handle_free_started(faulting_worker);
    g_go.store(1);
    for (;;) pause();
  }
  int status = 0;
  ASSERT_TRUE(zn_test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(120)));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(SIGSEGV, WTERMSIG(status));
  EXPECT_GE(took, BT_WRITEBACK_WAIT_S - 1);
  // The dump after the bound is slow on a loaded machine (seen: 25 s at load 57): the point is
  // that the process ends, not how fast it writes its dump.
  EXPECT_LT(took, BT_WRITEBACK_WAIT_S + 60);
  EXPECT_NE(std::string::npos, read_file(home("startstop.log")).find("Crash write-backs not done after 30 seconds"));
}

std::vector<std::string> *g_lines = nullptr;

int collect(void *ctx, const char *fmt, ...) {
  EXPECT_EQ((void *)&g_lines, ctx);
  char text[1024];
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
  EXPECT_EQ("--# PC                 Module+Offset Symbol\n", lines[3]);
  EXPECT_EQ("  0 0x", lines[4].substr(0, 6));
  // Frame 0 is the routine that asked for the walk.
  uintptr_t pc = (uintptr_t)strtoull(lines[4].c_str() + 4, nullptr, 16);
  EXPECT_TRUE(pc >= (uintptr_t)walk_here && pc < (uintptr_t)walk_here + 4096) << lines[4];
  EXPECT_EQ("  1 0x", lines[5].substr(0, 6));
  size_t n = lines.size();
  EXPECT_EQ("\n", lines[n - 3]);
  EXPECT_EQ("STACK TRACE ENDS\n", lines[n - 2]);
  EXPECT_EQ("\n", lines[n - 1]);
  // A function the C library exports appears by name.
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

// The size of the calling thread's alternate stack, 0 when it has none.
long altstack_size() {
  stack_t cur{};
  sigaltstack(nullptr, &cur);
  return (cur.ss_flags & SS_DISABLE) ? 0 : (long)cur.ss_size;
}

TEST(AltStack, EveryStartedThreadAndTheMainThreadHaveOneOfAtLeast64KiB) {
#if defined(ZN_SANITIZE)
  const char *opts = getenv("ASAN_OPTIONS");
  if (!opts || !strstr(opts, "use_sigaltstack=0")) {
    // Where the sanitizer set a stack of its own it is kept: the server runs with ours.
    pid_t pid = fork();
    if (pid == 0) {
      std::string options = std::string(opts ? opts : "") + ":use_sigaltstack=0";
      setenv("ASAN_OPTIONS", options.c_str(), 1);
      execl("/proc/self/exe", "test_win32bt", "--gtest_filter=AltStack.*", (char *)nullptr);
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return;
  }
#endif
  // The main thread gets its own at install.
  ASSERT_EQ(1, th_altstack_init());
  EXPECT_GE(altstack_size(), 64 * 1024);
  std::atomic<long> size{-1};
  thread_cell *cell = th_start(
      [](void *p) { ((std::atomic<long> *)p)->store(altstack_size()); },
      &size, __FILE__, __LINE__);
  ASSERT_NE(nullptr, cell);
  th_handle_free(&cell);
  ASSERT_TRUE(zn_test::wait_until([&] { return size.load() != -1; }));
  EXPECT_GE(size.load(), 64 * 1024);
}

}  // namespace
