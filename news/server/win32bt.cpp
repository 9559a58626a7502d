// The crash handler and the stack walker.
//
// The handler runs on the faulting thread, on that thread's alternate signal stack, with every
// fault signal blocked: a fault inside it ends the process at once instead of coming back here.
// There it does only what is safe in a signal handler: raw writes, the unwinder and symbol
// look-up readied at install, a semaphore post. What needs locks and the heap (the trace ring,
// the log, the write-backs, the critical exit) runs on the crash thread while the faulting thread
// waits for it, at most BT_WRITEBACK_WAIT_S: a write-back stuck behind a lock the faulting thread
// holds must not keep a dead server from ending.
#include "news/server/win32bt.h"

#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <semaphore.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>

#include "runtime/emsg.h"
#include "news/intake/item.h"
#include "news/news.h"
#include "news/store/hist.h"
#include "news/store/long.h"
#include "runtime/lib_abort.h"
#include "runtime/thread.h"
#include "runtime/trace.h"

static_assert(TH_ALTSTACK_BYTES >= 64 * 1024, "a trace needs room on the alternate stack");

namespace {

const int k_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
const int k_max_frames = 128;
const int k_printf_size = 2000;
const char *const k_startstop = "startstop.log";
const char *const k_column_head = "--# PC                 Module+Offset Symbol\n";

std::atomic<int> g_dump_done{0};
std::atomic<int> g_crash_tid{0};
std::atomic<int> g_thread_ready{0};
std::atomic<int> g_writeback_done{0};
std::atomic<int> g_installed{0};
sem_t g_crash_sem;
sem_t g_ready_sem;  // the crash thread runs
long g_utc_offset = 0;  // seconds east of UTC, taken at install
std::atomic<bt_printer> g_printer{bt_printf};
std::atomic<void *> g_printer_ctx{nullptr};

// Loaded modules as they were at install, for the module and offset that addr2line wants.
struct module_row {
  uintptr_t bias;
  uintptr_t lo, hi;
  char name[256];
};
const int k_max_modules = 128;
module_row g_modules[k_max_modules];
int g_module_count = 0;
char g_exe[256];

// ---- Text without the C library's formatter: safe in a signal handler ----

struct line_buf {
  char text[1024];
  int len = 0;
  void put(const char *s) {
    while (*s && len < (int)sizeof text - 1) text[len++] = *s++;
  }
  void put_char(char c) {
    if (len < (int)sizeof text - 1) text[len++] = c;
  }
  void put_dec(unsigned long long v, int width, char pad) {
    char d[24];
    int n = 0;
    do {
      d[n++] = (char)('0' + v % 10);
      v /= 10;
    } while (v && n < 24);
    for (int i = n; i < width; i++) put_char(pad);
    while (n) put_char(d[--n]);
  }
  void put_hex(uintptr_t v, int width) {
    char d[24];
    int n = 0;
    do {
      d[n++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v && n < 24);
    for (int i = n; i < width; i++) put_char('0');
    while (n) put_char(d[--n]);
  }
};

void write_all(int fd, const char *p, int n) {
  while (n > 0) {
    ssize_t w = write(fd, p, (size_t)n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= (int)w;
  }
}

int open_startstop(void) { return open(k_startstop, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); }

// The log's stamp "DD HH:MM:SS.hh", from the clock and the offset taken at install.
void put_stamp(line_buf &b) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  long long t = (long long)ts.tv_sec + g_utc_offset;
  long long days = t / 86400, secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    days--;
  }
  // Day of the month from the days since 1970 (the civil-from-days method).
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long mday = doy - (153 * mp + 2) / 5 + 1;
  b.put_dec((unsigned long long)mday, 2, '0');
  b.put_char(' ');
  b.put_dec((unsigned long long)(secs / 3600), 2, '0');
  b.put_char(':');
  b.put_dec((unsigned long long)(secs / 60 % 60), 2, '0');
  b.put_char(':');
  b.put_dec((unsigned long long)(secs % 60), 2, '0');
  b.put_char('.');
  b.put_dec((unsigned long long)(ts.tv_nsec / 10000000), 2, '0');
}

// One time-stamped line in "startstop.log", as startstop_log writes it.
void startstop_line(const char *text) {
  line_buf b;
  put_stamp(b);
  b.put_char(' ');
  b.put(text);
  int fd = open_startstop();
  if (fd < 0) return;
  write_all(fd, b.text, b.len);
  close(fd);
}

const module_row *module_of(uintptr_t pc) {
  for (int i = 0; i < g_module_count; i++)
    if (pc >= g_modules[i].lo && pc < g_modules[i].hi) return &g_modules[i];
  return nullptr;
}

// "  3 0x00005566778899aa /path/module+0x1234 " : number, PC, module and offset.
void frame_head(line_buf &b, int number, uintptr_t pc) {
  b.put_dec((unsigned long long)number, 3, ' ');
  b.put(" 0x");
  b.put_hex(pc, 16);
  b.put_char(' ');
  const module_row *m = module_of(pc);
  b.put(m ? m->name : "?");
  b.put("+0x");
  b.put_hex(m ? pc - m->bias : pc, 1);
  b.put_char(' ');
}

// The frame the context was taken at among frames; 0 when it is not among them.
int first_frame(void *const *frames, int n, uintptr_t pc) {
  for (int i = 0; pc && i < n; i++)
    if ((uintptr_t)frames[i] == pc) return i;
  return 0;
}

// The instruction the context was taken at, 0 when this machine's context is not known here.
uintptr_t context_pc(const void *uctx) {
  if (!uctx) return 0;
  const ucontext_t *uc = (const ucontext_t *)uctx;
#if defined(__x86_64__)
  return (uintptr_t)uc->uc_mcontext.gregs[REG_RIP];
#elif defined(__aarch64__)
  return (uintptr_t)uc->uc_mcontext.pc;
#else
  (void)uc;
  return 0;
#endif
}

// The faulting thread's frames from the faulting instruction on, written to fd; the symbols come
// from backtrace_symbols_fd, which writes without the heap.
void walk_to_fd(int fd, const void *uctx) {
  void *frames[k_max_frames];
  int n = backtrace(frames, k_max_frames);
  int first = first_frame(frames, n, context_pc(uctx));
  const char *head = "\nSTACK TRACE BEGINS\n\n";
  write_all(fd, head, (int)strlen(head));
  write_all(fd, k_column_head, (int)strlen(k_column_head));
  for (int i = first; i < n; i++) {
    line_buf b;
    frame_head(b, i - first, (uintptr_t)frames[i]);
    write_all(fd, b.text, b.len);
    backtrace_symbols_fd(&frames[i], 1, fd);
  }
  const char *tail = "\nSTACK TRACE ENDS\n\n";
  write_all(fd, tail, (int)strlen(tail));
}

void wait_seconds(int seconds) {
  struct timespec left = {seconds, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Ends the process by sig's default action, as the fault itself would have.
[[noreturn]] void end_by(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  _exit(128 + sig);
}

void bt_signal(int sig, siginfo_t *info, void *uctx) {
  (void)info;
  bt_crash_dump(sig, uctx);
  end_by(sig);
}

// What must reach the disk before a crashed process ends, in normal thread context.
void write_backs(void) {
  trace_off();
  trace_dump("trace.log", 111, g_crash_tid.load());
  emsg("news: crash completed ,stack dump in startstop.log\n");
  item_crash_dump();
  emsg("Done Item crash\n");
  hist_free();
  emsg("Done hist_exit crash\n");
  long_flush_all();
  emsg("Done long_exit crash\n");
  startstop_log("Exited history, long, and item cleanly\n");
  news_run_critical_exit();
  emsg_flush_all();
  fflush(nullptr);
}

void crash_thread(void *) {
  g_thread_ready.store(1);
  sem_post(&g_ready_sem);
  while (sem_wait(&g_crash_sem) != 0) {
  }
  write_backs();
  g_writeback_done.store(1);
  // The faulting thread ends the process; nothing more to do here.
  for (;;) pause();
}

// Writes the calling thread's frames from the one at pc on (all of them when pc is not among
// them) through the printer.
void walk_from(uintptr_t pc) {
  bt_printer out = g_printer.load();
  void *ctx = g_printer_ctx.load();
  void *frames[k_max_frames];
  int n = backtrace(frames, k_max_frames);
  int first = first_frame(frames, n, pc);
  char **symbols = n > 0 ? backtrace_symbols(frames, n) : nullptr;
  out(ctx, "\n");
  out(ctx, "STACK TRACE BEGINS\n");
  out(ctx, "\n");
  out(ctx, "%s", k_column_head);
  for (int i = first; i < n; i++) {
    line_buf b;
    frame_head(b, i - first, (uintptr_t)frames[i]);
    b.text[b.len] = 0;
    out(ctx, "%s%s\n", b.text, symbols ? symbols[i] : "?");
  }
  free(symbols);
  if (n <= 0) out(ctx, "backtrace(): no frames\n");
  out(ctx, "\n");
  out(ctx, "STACK TRACE ENDS\n");
  out(ctx, "\n");
}

int note_module(struct dl_phdr_info *info, size_t, void *) {
  if (g_module_count >= k_max_modules) return 1;
  module_row &m = g_modules[g_module_count];
  m.bias = (uintptr_t)info->dlpi_addr;
  m.lo = UINTPTR_MAX;
  m.hi = 0;
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    uintptr_t lo = m.bias + ph.p_vaddr, hi = lo + ph.p_memsz;
    if (lo < m.lo) m.lo = lo;
    if (hi > m.hi) m.hi = hi;
  }
  if (m.hi <= m.lo) return 0;
  const char *name = info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : g_exe;
  snprintf(m.name, sizeof m.name, "%s", name);
  g_module_count++;
  return 0;
}

}  // namespace

int bt_printf(void *ctx, const char *fmt, ...) {
  (void)ctx;
  char text[k_printf_size];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0) return 0;
  if (n >= k_printf_size) n = k_printf_size - 1;
  int fd = open_startstop();
  if (fd < 0) return n;
  write_all(fd, text, n);
  close(fd);
  return n;
}

// Without a context the walk starts at whoever asked for it.
__attribute__((noinline)) void bt_stack_walk(const pthread_t *thread, const void *uctx) {
  (void)thread;
  uintptr_t pc = context_pc(uctx);
  walk_from(pc ? pc : (uintptr_t)__builtin_return_address(0));
}

__attribute__((noinline)) int bt_stack_walk_init(void *ctx, bt_printer printer, const pthread_t *thread, const void *uctx) {
  g_printer.store(printer ? printer : bt_printf);
  g_printer_ctx.store(ctx);
  // The unwinder reads the stack it runs on: no other thread's.
  if (thread && !pthread_equal(*thread, pthread_self())) {
    g_printer.load()(ctx, "StackWalk(): only the calling thread can be walked\n");
    return 1;
  }
  uintptr_t pc = context_pc(uctx);
  walk_from(pc ? pc : (uintptr_t)__builtin_return_address(0));
  return 0;
}

int bt_crash_dump(int sig, const void *uctx) {
  (void)sig;
  if (g_dump_done.exchange(1)) {
    // The first faulting thread is writing its dump and then ends the process.
    wait_seconds(BT_SECOND_FAULT_WAIT_S);
    return 0;
  }
  g_crash_tid.store((int)syscall(SYS_gettid));
  startstop_line("aborting (Exception caught - performing stack dump - see news.log - also writing  trace.log)\n");
  int fd = open_startstop();
  if (fd >= 0) {
    walk_to_fd(fd, uctx);
    close(fd);
  }
  startstop_line("Stack dump completed\n");
  if (!g_thread_ready.load()) return 0;
  sem_post(&g_crash_sem);
  for (int waited_ms = 0; !g_writeback_done.load(); waited_ms += 10) {
    if (waited_ms >= BT_WRITEBACK_WAIT_S * 1000) {
      startstop_line("Crash write-backs not done after 30 seconds, ending now\n");
      break;
    }
    struct timespec ten = {0, 10000000};
    nanosleep(&ten, nullptr);
  }
  return 0;
}

int bt_crash_install(void) {
  // The first backtrace loads the unwinder, the first symbol look-up the loader's tables: now,
  // not in the handler.
  void *warm[4];
  int n = backtrace(warm, 4);
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    backtrace_symbols_fd(warm, n, null_fd);
    close(null_fd);
  }
  Dl_info di;
  dladdr((void *)&bt_crash_install, &di);
  int ok = 1;
  if (!g_installed.exchange(1)) {
    ssize_t len = readlink("/proc/self/exe", g_exe, sizeof g_exe - 1);
    g_exe[len > 0 ? len : 0] = 0;
    dl_iterate_phdr(note_module, nullptr);
    time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm)) g_utc_offset = tm.tm_gmtoff;
    sem_init(&g_crash_sem, 0, 0);
    sem_init(&g_ready_sem, 0, 0);
    thread_cell *cell = th_start(crash_thread, nullptr, __FILE__, __LINE__);
    if (cell) {
      th_handle_free(&cell);
      // A fault right after start-up finds the crash thread waiting already.
      struct timespec until;
      clock_gettime(CLOCK_REALTIME, &until);
      until.tv_sec += 5;
      while (sem_timedwait(&g_ready_sem, &until) != 0 && errno == EINTR) {
      }
    }
    ok = g_thread_ready.load();
  }
  th_altstack_init();
  struct sigaction sa {};
  sa.sa_sigaction = bt_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int s : k_signals) sigaddset(&sa.sa_mask, s);
  for (int s : k_signals)
    if (sigaction(s, &sa, nullptr) != 0) ok = 0;
  return ok;
}
