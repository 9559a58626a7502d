// The one fatal stop of the runtime and the start-stop log.
#include "runtime/lib_abort.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "runtime/dfopen.h"
#include "runtime/emsg.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_file.h"
#include "runtime/lib_cut.h"

namespace {

using abort_log_hook = void (*)(const char *file, int line);
using abort_hook = void (*)(void);

std::atomic<int> g_once{0};
std::atomic<abort_log_hook> g_log_hook{nullptr};
std::atomic<abort_hook> g_hook2{nullptr};

const char *const k_log = "startstop.log";
const char *const k_log2 = "startstop2.log";
constexpr long k_rotate_bytes = 30000;

// The start-stop log appends with the plain C library: its callers include crash paths, which
// must not wait on the tracked file layer's lock.
FILE *open_append(const char *path) {
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE *f = fdopen(fd, "a");
  if (!f) close(fd);
  return f;
}

// Hook addresses print as fixed-width hex so that an unset hook reads as zeros.
void hex_address(char *out, size_t size, const void *p) {
  snprintf(out, size, "%016" PRIxPTR, (uintptr_t)p);
}

}  // namespace

int lib_set_abort_log_hook(void (*hook)(const char *file, int line)) {
  g_log_hook.store(hook);
  return 1;
}

int lib_set_abort_hook2(void (*hook)(void)) {
  g_hook2.store(hook);
  return 1;
}

void lib_abort(const char *file, int line) {
  if (g_once.exchange(1) == 0) {
    abort_log_hook hook = g_log_hook.load();
    abort_hook hook2 = g_hook2.load();
    FILE *f = dfopen(k_log, "a", __FILE__, __LINE__);
    if (f) {
      char a1[32], a2[32];
      hex_address(a1, sizeof a1, (const void *)hook);
      hex_address(a2, sizeof a2, (const void *)hook2);
      fprintf(f, "lib_abort called %s:%d %s %s\n", file ? file : "", line, a1, a2);
      dfclose(f, __FILE__, __LINE__);
    }
    if (hook) hook(file, line);
    if (hook2) hook2();
  }
  fflush(NULL);
  // The default action must run even if someone installed a handler, so that the exit reads as a
  // crash to the service manager.
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGABRT, &sa, nullptr);
  abort();
}

int startstop_log(const char *fmt, ...) {
  char text[LIB_CUT_ROOM];
  va_list ap;
  va_start(ap, fmt);
  int n = lib_vformat_cut(text, LIB_CUT_AT, fmt, ap);
  va_end(ap);
  if (n >= LIB_CUT_ROOM) emsg("FATAL, INMSG ERROR TOO LONG (next line truncated)\n");
  size_t len = strlen(text);
  if (!memchr(text, '\n', len)) {
    text[len++] = '\n';
    text[len] = 0;
  }

  FILE *f = open_append(k_log);
  if (!f) {
    emsg("item: can't open %s %s\n", k_log, strerror(errno));
    return 1;
  }
  char stamp[LIB_STAMP_SIZE];
  char line[LIB_STAMP_SIZE + sizeof text + 1];
  snprintf(line, sizeof line, "%s %s", lib_log_stamp(stamp), text);
  fputs(line, f);
  fflush(f);
  long long size = lib_fsize_quiet(f);
  fclose(f);
  // rename replaces the older generation in one step.
  if (size > k_rotate_bytes) rename(k_log, k_log2);
  return 1;
}
