// kembly's log: time-stamped lines at three levels, error lines copied into a ".err" companion,
// and the log started afresh once it passes 2,000,000 bytes.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "runtime/dfopen.h"
#include "runtime/emsg.h"
#include "runtime/lib_file.h"
#include "runtime/lib_text.h"
#include "tools/kembly/kembly.h"

namespace {

// Writes stamped lines to the log file and plain lines to the console. The err, info and dbg calls
// format through vwrite and meet the runtime library's messages in kembly_log_write, which stamps,
// copies errors, flushes, echoes and finally checks the size. Console text goes straight out, or
// is gathered per thread while holding is on. The streams and switches belong to the whole
// process, and kembly_log_open has to come first, since lines written with no log open are
// dropped.
const char *const k_level[3] = {"Err", "Info", "dbg"};

FILE *g_log;
FILE *g_err;
char g_name[301];
char g_err_name[301];
int g_echo_errors, g_echo_all, g_flush_all, g_quiet, g_unread_switch;
long long g_size_limit;

const size_t k_held_bytes = 32768;
const long long k_held_ms = 250;

struct held_lines {
  bool on = false;
  long long since_ms = 0;  // when the first line of the block was held
  std::string text;
};
thread_local held_lines t_held;

// Day of the month and the time: "DD HH:MM:SS".
char *day_time(char *out) {
  time_t now = time(nullptr);
  char clock[32];
  // The copy below reads up to byte 18, so a shorter text must not get there.
  if (!lib_ctime_r(&now, clock) || strlen(clock) < 19) {
    lib_ncpy(out, "badtimebadtimebadtime", KEMBLY_STAMP_SIZE - 1);
    return out;
  }
  // ctime gives "Wed Jun 30 21:49:08 1993"; the 11 bytes from offset 8 are "30 21:49:08".
  memcpy(out, clock + 8, 11);
  out[11] = 0;
  return out;
}

void close_stream(FILE *&f) {
  if (f) dfclose_plain(f);
  // Cleared so that a second close does nothing and writers see that the stream is gone.
  f = nullptr;
}

void runtime_line(int type, const char *text) {
  kembly_log_write(type == EMSG_TYPE_ERR ? KEMBLY_LOG_ERR : type == EMSG_TYPE_INFO ? KEMBLY_LOG_INFO
                                                                                    : KEMBLY_LOG_DBG,
                   text);
}

int vwrite(int level, const char *fmt, va_list ap) {
  // Quiet stops only the formatted calls; runtime messages reach kembly_log_write directly and are
  // still logged.
  if (g_quiet) return 0;
  char text[1000];
  int n = vsnprintf(text, sizeof text, fmt, ap);
  // An error line announces the cut, then the first 999 bytes are logged all the same.
  if (n >= (int)sizeof text) kembly_log_write(KEMBLY_LOG_ERR, "FATAL, INMSG ERROR TOO LONG\n");
  kembly_log_write(level, text);
  return 1;
}

}  // namespace

// Gives -1 for no stream or a failed fstat, which exceeds no limit. Text still in the stdio buffer
// is not counted.
long long kembly_stream_size(FILE *f) {
  struct stat st;
  if (!f || fstat(fileno(f), &st) != 0) return -1;
  return (long long)st.st_size;
}

int kembly_log_open(const char *name) {
  const char *dot_log = strstr(name, ".log");
  if (dot_log) {
    int stem = (int)(dot_log - name);
    // "run.log" gets "run.err". The stem is cut at 296 so that it, the 4 bytes of ".err" and the
    // closing null just fill the 301 bytes.
    lib_snprintf(g_err_name, (int)sizeof g_err_name, "%.*s.err", stem > 296 ? 296 : stem, name);
    close_stream(g_err);
    g_err = dfopen_plain(g_err_name, "a");
  }
  lib_ncpy(g_name, name, 300);
  close_stream(g_log);
  g_log = dfopen_plain(g_name, "a");
  if (!g_log) {
    printf("%s: %s\n", g_name, strerror(errno));
    return 0;
  }
  // Looked at only here, so the limit must be set before the log is opened; 0 turns it off.
  if (g_size_limit > 0 && kembly_stream_size(g_log) > g_size_limit) {
    close_stream(g_log);
    remove(g_name);
    g_log = dfopen_plain(g_name, "a");
  }
  return g_log != nullptr;
}

void kembly_log_write(int level, const char *text) {
  if (level < 0 || level > 2 || !text) return;
  char stamp[KEMBLY_STAMP_SIZE];
  day_time(stamp);
  if (!g_log) return;
  char pid[24];
  snprintf(pid, sizeof pid, "p=%d ", (int)getpid());
  // One formatted write a line: the module takes no lock.
  fprintf(g_log, "%s:%s:%s %s", stamp, k_level[level], pid, text);
  if (level == KEMBLY_LOG_ERR && g_err) {
    fprintf(g_err, "%s:%s:%s %s", stamp, k_level[level], pid, text);
    fflush(g_err);
  }
  // Errors reach the file at once; other lines may wait in the buffer unless flushing is switched
  // on.
  if (level == KEMBLY_LOG_ERR || g_flush_all) fflush(g_log);
  if (g_echo_all || (g_echo_errors && level == KEMBLY_LOG_ERR)) {
    // This thread's held lines are older than the echo and must come out before it.
    kembly_print_flush();
    fputs(text, stdout);
  }
  // Checked after the write, so the line that crosses the limit goes away with the old file.
  if (kembly_stream_size(g_log) > KEMBLY_LOG_ROTATE) {
    close_stream(g_log);
    if (g_name[0]) remove(g_name);
    if (g_err && kembly_stream_size(g_err) > KEMBLY_LOG_ROTATE) {
      close_stream(g_err);
      remove(g_err_name);
    }
    g_log = dfopen_plain(g_name, "a");
    if (!g_log) printf("Log file open failed (%s) %s\n", g_name, strerror(errno));
  }
}

int kembly_log_err(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vwrite(KEMBLY_LOG_ERR, fmt, ap);
  va_end(ap);
  return r;
}

int kembly_log_info(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vwrite(KEMBLY_LOG_INFO, fmt, ap);
  va_end(ap);
  return r;
}

int kembly_log_dbg(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vwrite(KEMBLY_LOG_DBG, fmt, ap);
  va_end(ap);
  return r;
}

// The buffer must hold KEMBLY_STAMP_SIZE bytes.
char *kembly_log_stamp(char *out) {
  day_time(out);
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  size_t n = strlen(out);
  // Adds hundredths of a second: 456789 microseconds become ".45".
  snprintf(out + n, KEMBLY_STAMP_SIZE - n, ".%.02d", (int)(tv.tv_usec / 1000 / 10));
  return out;
}

int kembly_console(const char *fmt, ...) {
  kembly_print_flush();
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  // Looks at the format and not at the finished text, so a format ending in "%s" gets a newline
  // whatever its argument ends with.
  size_t n = strlen(fmt);
  if (n == 0 || fmt[n - 1] != '\n') putchar('\n');
  return 1;
}

// While the thread holds, lines are gathered and cut at 3999 bytes; otherwise they go straight to
// stdout.
int kembly_print(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (!t_held.on) {
    int n = vprintf(fmt, ap);
    va_end(ap);
    return n;
  }
  char line[4000];
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n <= 0) return n;
  if (n >= (int)sizeof line) n = (int)sizeof line - 1;
  long long now = kembly_now_ms();
  if (t_held.text.empty()) t_held.since_ms = now;
  t_held.text.append(line, (size_t)n);
  // Both limits are tested only when a line arrives, so the text of a thread gone silent waits for
  // its next print or a flush.
  if (t_held.text.size() >= k_held_bytes || now - t_held.since_ms >= k_held_ms) kembly_print_flush();
  return n;
}

void kembly_print_flush(void) {
  if (t_held.text.empty()) return;
  fwrite(t_held.text.data(), 1, t_held.text.size(), stdout);
  t_held.text.clear();
}

void kembly_print_hold(int on) {
  // Without this, later lines would go straight out ahead of those still held.
  if (!on) kembly_print_flush();
  // Under debug nothing is held, so lines appear as they happen.
  t_held.on = on && !g_kb.debug;
}

// From this call on, the runtime library's own messages go into this log.
void kembly_log_take_runtime(void) { emsg_set_sink(runtime_line); }

void kembly_log_set_echo_errors(int flag) { g_echo_errors = flag; }
void kembly_log_set_echo_all(int flag) { g_echo_all = flag; }
int kembly_log_echo_all(void) { return g_echo_all; }
void kembly_log_set_flush_all(int flag) { g_flush_all = flag; }
void kembly_log_set_quiet(int flag) { g_quiet = flag; }
void kembly_log_set_unread(int flag) { g_unread_switch = flag; }
void kembly_log_set_size_limit(long long bytes) { g_size_limit = bytes; }
const char *kembly_log_name(void) { return g_name; }
const char *kembly_log_err_name(void) { return g_err_name; }

void kembly_log_close(void) {
  close_stream(g_log);
  close_stream(g_err);
}

void kembly_log_flush(void) {
  if (g_log) fflush(g_log);
  if (g_err) fflush(g_err);
}
