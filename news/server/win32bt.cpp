// The crash handler and the stack walker.
//
// The handler runs on the faulting thread, on that thread's alternate signal stack, with every
// fault signal blocked: a fault inside it ends the process at once instead of coming back here.
// The unwinder and the symbol look-up are readied at install, so the walk loads nothing.
#include "news/server/win32bt.h"

#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>

#include "news/intake/item.h"
#include "news/store/hist.h"
#include "news/store/long.h"
#include "runtime/emsg.h"
#include "runtime/lib_abort.h"
#include "runtime/thread.h"
#include "runtime/trace.h"

namespace {

const int k_fault_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
const int k_max_frames = 128;
const int k_printf_size = 2000;
const int k_second_fault_wait_s = 9;

std::atomic<int> g_dump_done{0};
std::atomic<bt_printer> g_printer{bt_printf};
std::atomic<void *> g_printer_ctx{nullptr};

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

void frame_line(bt_printer out, void *ctx, int number, void *addr) {
  Dl_info di;
  if (dladdr(addr, &di) && di.dli_fname) {
    if (di.dli_sname)
      out(ctx, "%3d %s(%s+0x%lx) [%p]\n", number, di.dli_fname, di.dli_sname,
          (unsigned long)((uintptr_t)addr - (uintptr_t)di.dli_saddr), addr);
    else  // a static function: the module offset is what addr2line wants
      out(ctx, "%3d %s(+0x%lx) [%p]\n", number, di.dli_fname,
          (unsigned long)((uintptr_t)addr - (uintptr_t)di.dli_fbase), addr);
    return;
  }
  out(ctx, "%3d [%p]\n", number, addr);
}

void wait_seconds(int seconds) {
  struct timespec left = {seconds, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void bt_signal(int sig, siginfo_t *info, void *uctx) {
  (void)info;
  bt_crash_dump(sig, uctx);
  emsg_flush_all();
  fflush(nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  // Still blocked here: it ends the process by the default action as the handler returns, also
  // for a signal sent rather than met (a real fault would meet its instruction again anyway).
  raise(sig);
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
  int fd = open("startstop.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return n;
  for (const char *at = text; at < text + n;) {
    ssize_t w = write(fd, at, (size_t)(text + n - at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    at += w;
  }
  close(fd);
  return n;
}

namespace {
// Writes the calling thread's frames from the one at pc on (all of them when pc is not among
// them: a context taken where the unwinder cannot see).
void walk_from(uintptr_t pc) {
  bt_printer out = g_printer.load();
  void *ctx = g_printer_ctx.load();
  void *frames[k_max_frames];
  int n = backtrace(frames, k_max_frames);
  int first = 0;
  for (int i = 0; pc && i < n; i++) {
    if ((uintptr_t)frames[i] == pc) {
      first = i;
      break;
    }
  }
  out(ctx, "\n");
  out(ctx, "STACK TRACE BEGINS\n");
  out(ctx, "\n");
  out(ctx, "--# Symbol\n");
  for (int i = first; i < n; i++) frame_line(out, ctx, i - first, frames[i]);
  if (n <= 0) out(ctx, "backtrace(): no frames\n");
  out(ctx, "\n");
  out(ctx, "STACK TRACE ENDS\n");
  out(ctx, "\n");
}
}  // namespace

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
    wait_seconds(k_second_fault_wait_s);
    return 0;
  }
  startstop_log("aborting (Exception caught - performing stack dump - see news.log - also writing  trace.log)\n");
  trace_dump("trace.log", 111, th_thread_id());
  pthread_t self = pthread_self();
  bt_stack_walk_init(nullptr, bt_printf, &self, uctx);
  startstop_log("Stack dump completed\n");
  emsg("news: crash completed ,stack dump in startstop.log\n");
  item_crash_dump();
  emsg("Done Item crash\n");
  hist_free();
  emsg("Done hist_exit crash\n");
  long_flush_all();
  emsg("Done long_exit crash\n");
  startstop_log("Exited history, long, and item cleanly\n");
  return 0;
}

int bt_crash_install(void) {
  // The first backtrace loads the unwinder and the first dladdr the loader's tables: now, not
  // in the handler.
  void *warm[4];
  backtrace(warm, 4);
  Dl_info di;
  dladdr((void *)&bt_crash_install, &di);
  th_altstack_init();
  struct sigaction sa {};
  sa.sa_sigaction = bt_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int s : k_fault_signals) sigaddset(&sa.sa_mask, s);
  int ok = 1;
  for (int s : k_fault_signals)
    if (sigaction(s, &sa, nullptr) != 0) ok = 0;
  return ok;
}
