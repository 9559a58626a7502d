// Levelled logging: the main log, its error file, the start-up capture and the buffered writer.
#include "runtime/emsg.h"

#include <errno.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "runtime/dfopen.h"
#include "runtime/emsg_internal.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_file.h"
#include "runtime/lib_strlist.h"
#include "runtime/mutex.h"
#include "runtime/syslog.h"
#include "runtime/thread.h"
#include "runtime/trace.h"

namespace {

constexpr std::memory_order rlx = std::memory_order_relaxed;
constexpr int k_path_max = 300;
constexpr int k_stream_buf = 32000;
constexpr int k_buf_size = 100000;
constexpr int k_buf_drop_at = 99000;
constexpr int k_buf_warn_at = 97000;
constexpr int k_buf_write_bytes = 32000;
constexpr int k_buf_write_secs = 30;
constexpr int k_err_rotate_bytes = 100000;
constexpr int k_ignore_max = 100;
constexpr int k_lock_ms = 5000;
const char *const k_words[3] = {"Err", "Info", "dbg"};
const char *const k_losing = "LOOSING DATA IN LOG FILE - disk writing slow or lots of log lines!\n";

std::atomic<int> g_level{1};
std::atomic<long long> g_size_limit{2000000};
std::atomic<int> g_rotate{1};
std::atomic<int> g_flush{0};
std::atomic<int> g_buffered{0};
std::atomic<int> g_nolock{0};
std::atomic<int> g_capture{0};
void (*g_sink)(int type, const char *text) = nullptr;
std::atomic<int> g_show_pid{0};
std::atomic<int> g_syslog{0};

// Under kind 4.
char g_main_path[k_path_max + 1];
FILE *g_main;
long long g_main_size;
char g_err_path[k_path_max + 1];
FILE *g_err;
long long g_err_count;
strlist *g_capture_info;
strlist *g_capture_err;

// Under kind 5, except the counts, which writers and the periodic task also read before they take
// it. The buffer is a ring of areas. Writers fill the active one. Once the periodic write-out runs
// (g_paced), an area that passes the write-out mark joins the queue of areas waiting for the file
// and the next free area becomes the active one, so writers do not wait for the disk; the writer
// that queues it also writes the queue out unless a write-out is already under way. Without a
// periodic write-out nothing is queued and the active area is the whole buffer.
constexpr int k_areas = 8;
char g_area[k_areas][k_buf_size + EMSG_LINE_ROOM];
int g_area_len[k_areas];
int g_head;  // the oldest queued area; the active one comes right after the queue
std::atomic<int> g_queued{0};
// The active area and its fill in one word: the area's turn (its index is the turn modulo
// k_areas) in the high half, the bytes handed out in it in the low half. A writer claims room for
// its line with one compare-and-swap and copies it in without a lock; g_done counts the bytes of
// each area whose copy is complete, so the write-out waits for copies still under way. Queueing
// the active area moves the turn on (under kind 5), after which no writer can claim room in it.
std::atomic<unsigned long long> g_res{0};
std::atomic<int> g_done[k_areas];
std::atomic<long long> g_drop{0};
std::atomic<long long> g_last_write{0};
std::atomic<int> g_writing{0};  // a write-out has been claimed; others leave the queue to it
std::atomic<int> g_paced{0};  // the periodic write-out has run since buffered mode was switched
// A writer found the main log busy: writers leave the write-out to the periodic task until its
// next turn, instead of each waiting for the file in turn.
std::atomic<int> g_writer_backoff{0};
// Areas one claimed write-out writes before it leaves the rest to the next writer at the mark.
constexpr int k_write_rounds = 2 * k_areas;
// How long a log writer that brings the write-out forward waits for the main log.
constexpr int k_writer_lock_ms = 50;
// Set while this thread writes the buffer out: a log line that the write causes must neither
// start another write-out nor wait for this one.
thread_local bool t_writing_out;

// When every other area is queued and the active one is about to reach the warning mark, a writer
// waits up to k_room_wait_ms for the write-out to free an area rather than lose its line: a write
// that stalls for a few milliseconds (a descheduled writer, the kernel throttling dirty pages)
// slows the writers down instead of costing lines. A wait that runs out marks an overflow: until
// the next area is freed lines are warned about and dropped at once, as the disk is not keeping
// up. The wait pair is a plain mutex, never a lock kind, held only around the wait and the wake-up.
constexpr int k_room_wait_ms = 500;
std::atomic<int> g_overflow{0};
std::mutex g_room_lock;
std::condition_variable g_room;

// Read on every info line and replaced rarely, hence a reader-writer lock of its own (never a
// lock kind); the count lets the usual empty list skip it.
std::shared_mutex g_ignore_lock;
char g_ignore_text[EMSG_TEXT_SIZE];
const char *g_ignore[k_ignore_max];
std::atomic<int> g_ignore_count{0};

// Lines that logging itself causes while it opens the main log (folder creation reports through
// the error hook) must not reopen it again.
thread_local int t_writing;

long long now_s() { return (long long)time(nullptr); }

// Under kind 4: (re)opens the main log, making its folders when they are missing.
bool open_main() {
  emsg_close_file(g_main);
  if (!g_main_path[0]) return false;
  FILE *f = emsg_open_log(g_main_path, "a", nullptr);
  if (!f && errno == ENOENT) {
    lib_mkdir_path_cb(g_main_path, 0700, nullptr, nullptr, __FILE__, __LINE__);
    f = emsg_open_log(g_main_path, "a", nullptr);
  }
  if (!f) {
    printf("log open %s failed %s\n", g_main_path, strerror(errno));
    return false;
  }
  g_main = f;
  g_main_size = emsg_stream_size(f);
  return true;
}

// The last path component, where a '.' may start an extension.
const char *last_component(const char *path) {
  const char *b = path;
  for (const char *p = path; *p; p++)
    if (*p == '/' || *p == '\\') b = p + 1;
  return b;
}

bool ignored(const char *text) {
  if (g_ignore_count.load(rlx) == 0) return false;
  std::shared_lock<std::shared_mutex> hold(g_ignore_lock);
  int n = g_ignore_count.load(rlx);
  for (int i = 0; i < n; i++)
    if (strcasestr(text, g_ignore[i])) return true;
  return false;
}

void write_copy(const char *data, int len) {
  if (!g_main && !open_main()) {
    if (!g_main_path[0]) fwrite(data, 1, (size_t)len, stdout);
    return;
  }
  g_main_size += (long long)fwrite(data, 1, (size_t)len, g_main);
}

void rotate_main() {
  emsg_close_file(g_main);
  if (g_rotate.load(rlx)) {
    char path[k_path_max + 1];
    snprintf(path, sizeof path, "%s", g_main_path);
    emsg_rotate(path);
  }
  g_main_size = 0;
}

int emsg_vwrite(int type, const char *fmt, va_list ap) {
  char text[EMSG_LINE_ROOM];
  emsg_finish(text, fmt, ap);
  emsg_write_type(type, text);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared inside the module

// Most lines are a fixed text around one "%s" (every command and reply a session logs): those
// are joined by hand, as the general format costs several times the copies. The length the
// format would have made (1000 for any longer), or -1 when fmt is not of that shape.
static int join_one_text(char *out, const char *fmt, va_list ap) {
  const char *pc = strchr(fmt, '%');
  if (!pc || pc[1] != 's' || strchr(pc + 2, '%')) return -1;
  va_list probe;
  va_copy(probe, ap);
  const char *arg = va_arg(probe, const char *);
  va_end(probe);
  if (!arg) return -1;  // printf's own "(null)"
  size_t head = (size_t)(pc - fmt), mid = strlen(arg), tail = strlen(pc + 2);
  size_t total = head + mid + tail;
  // Cut as vsnprintf into 1000 bytes would be; the caller cuts a longer line further.
  size_t room = 999, n = 0;
  auto put = [&](const char *s, size_t len) {
    if (len > room - n) len = room - n;
    memcpy(out + n, s, len);
    n += len;
  };
  put(fmt, head);
  put(arg, mid);
  put(pc + 2, tail);
  out[n] = 0;
  return total > room ? (int)room + 1 : (int)total;
}

int emsg_finish(char *out, const char *fmt, va_list ap) {
  out[0] = 0;
  if (!fmt) fmt = "";
  int n = join_one_text(out, fmt, ap);
  if (n < 0) n = vsnprintf(out, 1000, fmt, ap);
  int len;
  if (n < 0 || n > 999) {
    out[900] = 0;
    len = (int)strlen(out);
  } else {
    len = n;
  }
  if (len == 0 || out[len - 1] != '\n') {
    out[len++] = '\n';
    out[len] = 0;
  }
  return len;
}

int emsg_level_get(void) { return g_level.load(rlx); }
int emsg_nolock_get(void) { return g_nolock.load(rlx); }
int emsg_flush_get(void) { return g_flush.load(rlx); }
int emsg_syslog_get(void) { return g_syslog.load(rlx); }

void emsg_sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

long long emsg_stream_size(FILE *f) {
  struct stat st;
  if (!f || fstat(fileno(f), &st) != 0) return 0;
  return (long long)st.st_size;
}

void emsg_close_file(FILE *&f) {
  if (f) dfclose_plain(f);
  f = nullptr;
}

FILE *emsg_open_log(const char *path, const char *mode, long long *size) {
  FILE *f = dfopen_plain(path, mode);
  if (!f) return nullptr;
  setvbuf(f, nullptr, _IOFBF, k_stream_buf);
  if (size) *size = emsg_stream_size(f);
  return f;
}

int emsg_thread_id(void) { return th_thread_id(); }

emsg_lock::emsg_lock(int kind_, int ms, const char *file_, int line_)
    : kind(kind_), file(file_), line(line_) {
  if (g_nolock.load(rlx)) {
    ok = true;
    return;
  }
  taken = ok = mutex_plain_get_wait(kind, ms, file, line) != 0;
}

emsg_lock::~emsg_lock() {
  if (taken) mutex_plain_free(kind, file, line);
}

// ---------------------------------------------------------------------------------------------
// Writers

int emsg(const char *fmt, ...) {
  char text[EMSG_LINE_ROOM];
  EMSG_FINISH(text, fmt);
  if (g_syslog.load(rlx)) syslog_send(3, "%s", text);
  trace_point("emsg", __LINE__, text);
  emsg_write_type(EMSG_TYPE_ERR, text);
  return 1;
}

int imsg(const char *fmt, ...) {
  if (g_level.load(rlx) < 1) {
    trace_point("imsg", __LINE__, fmt);
    return 0;
  }
  char text[EMSG_LINE_ROOM];
  EMSG_FINISH(text, fmt);
  // One point a line: the text says all its format would.
  trace_point("imsg", __LINE__, text);
  if (ignored(text)) return 0;
  emsg_write_type(EMSG_TYPE_INFO, text);
  return 0;
}

int dmsg(const char *fmt, ...) {
  if (g_level.load(rlx) < 2) {
    trace_point("dmsg", __LINE__, fmt);
    return 1;
  }
  char text[EMSG_LINE_ROOM];
  EMSG_FINISH(text, fmt);
  trace_point("dmsg", __LINE__, text);
  emsg_write_type(EMSG_TYPE_DEBUG, text);
  return 1;
}

int imsg_flush(const char *fmt, ...) {
  trace_point("imsg", __LINE__, fmt);
  if (g_level.load(rlx) >= 1) {
    va_list ap;
    va_start(ap, fmt);
    emsg_vwrite(EMSG_TYPE_INFO, fmt, ap);
    va_end(ap);
  }
  emsg_flush_all();
  return 0;
}

static void emsg_buffer_line(int type, const char *text);
static void emsg_write_line(int type, const char *text);

void emsg_write_type(int type, const char *text) {
  if (type < 0 || type > 2 || !text) return;
  if (type > g_level.load(rlx)) return;
  if (g_sink) {
    g_sink(type, text);
    return;
  }
  if (g_capture.load(rlx)) {
    fputs(text, stdout);
    if (type != EMSG_TYPE_DEBUG) {
      emsg_lock hold(MUTEX_EMSG, k_lock_ms, __FILE__, __LINE__);
      if (hold.ok)
        strlist_add(type == EMSG_TYPE_INFO ? &g_capture_info : &g_capture_err, text, __FILE__,
                    __LINE__, 0);
    }
  }
  if (g_buffered.load(rlx) && type != EMSG_TYPE_ERR) {
    emsg_buffer_line(type, text);
    return;
  }
  emsg_lock hold(MUTEX_EMSG, k_lock_ms, __FILE__, __LINE__);
  if (!hold.ok) return;
  emsg_write_line(type, text);
}

// The direct writer; the caller holds kind 4 (or runs without locks).
static void emsg_write_line(int type, const char *text) {
  if (t_writing) {
    fputs(text, stdout);
    return;
  }
  struct writing_mark {
    writing_mark() { t_writing = 1; }
    ~writing_mark() { t_writing = 0; }
  } mark;

  if (type == EMSG_TYPE_ERR && g_buffered.load(rlx)) emsg_buffer_flush(1);

  long long limit = g_size_limit.load(rlx);
  if (g_main_size > limit || !g_main) {
    if (g_main_size > limit && g_rotate.load(rlx)) rotate_main();
    if (!g_main_path[0]) {
      if (!g_capture.load(rlx)) fputs(text, stdout);  // a capture has shown it already
      return;
    }
    open_main();
  }
  if (!g_main) return;

  char stamp[LIB_STAMP_SIZE];
  lib_log_stamp(stamp);
  int tid = emsg_thread_id();
  char pid[24] = "";
  if (g_show_pid.load(rlx)) snprintf(pid, sizeof pid, "+%d", th_process_id());
  int n = fprintf(g_main, "%s:%s:%d%s: %s", stamp, k_words[type], tid, pid, text);
  if (n > 0) g_main_size += n;

  if (!g_err && g_err_path[0]) g_err = emsg_open_log(g_err_path, "a", nullptr);
  if (type == EMSG_TYPE_ERR) {
    if (g_err) {
      fprintf(g_err, "%s:%s:%d: %s", stamp, k_words[0], tid, text);
      fflush(g_err);
    }
    fflush(g_main);
  }
  if (g_flush.load(rlx)) fflush(g_main);

  if (type == EMSG_TYPE_ERR) {
    int len = (int)strlen(text);
    if (len > 11) g_err_count += len - 11;
    if (g_err_count > k_err_rotate_bytes && g_rotate.load(rlx) && g_err_path[0]) {
      g_err_count = 0;
      emsg_close_file(g_err);
      char path[k_path_max + 1];
      snprintf(path, sizeof path, "%s", g_err_path);
      emsg_rotate(path);
      g_err = emsg_open_log(g_err_path, "w", nullptr);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Set-up

int emsg_set_level(const char *name) {
  int level;
  if (!name) return -1;
  if (strcmp(name, "error") == 0)
    level = 0;
  else if (strcmp(name, "info") == 0)
    level = 1;
  else if (strcmp(name, "debug") == 0)
    level = 2;
  else
    return -1;
  g_level.store(level);
  dmsg("Loglvl (%.300s) %d\n", name, level);
  return level;
}

void emsg_set_ignore(const char *list) {
  std::unique_lock<std::shared_mutex> hold(g_ignore_lock);
  snprintf(g_ignore_text, sizeof g_ignore_text, "%s", list ? list : "");
  int n = 0;
  char *save = nullptr;
  // Entries past the 100th are not kept.
  for (char *tok = strtok_r(g_ignore_text, ",", &save); tok && n < k_ignore_max;
       tok = strtok_r(nullptr, ",", &save)) {
    if (*tok) g_ignore[n++] = tok;
  }
  g_ignore_count.store(n);
}

int emsg_set_log_path(const char *path) {
  if (!path) path = "";
  emsg_err_open(path);
  emsg_lock hold(MUTEX_EMSG, 0, __FILE__, __LINE__);
  snprintf(g_main_path, sizeof g_main_path, "%s", path);
  emsg_close_file(g_main);
  g_main_size = 0;
  if (!g_main_path[0]) return 1;
  FILE *f = emsg_open_log(g_main_path, "a", nullptr);
  if (!f && errno == ENOENT) {
    lib_mkdir_path_cb(g_main_path, 0700, nullptr, nullptr, __FILE__, __LINE__);
    f = emsg_open_log(g_main_path, "a", nullptr);
  }
  if (!f) {
    fprintf(stderr, "%s: %s\n", g_main_path, strerror(errno));
    return 0;
  }
  g_main = f;
  g_main_size = emsg_stream_size(f);
  return 1;
}

int emsg_err_open(const char *path) {
  emsg_lock hold(MUTEX_EMSG, k_lock_ms, __FILE__, __LINE__);
  if (!hold.ok) return 1;
  if (!path) return 0;
  // Only the file name counts: a folder called "x.log" must not move the error file.
  const char *dot = strstr(last_component(path), ".log");
  if (!dot) return 0;
  int keep = (int)(dot - path);
  if (keep > k_path_max - 4) keep = k_path_max - 4;
  snprintf(g_err_path, sizeof g_err_path, "%.*s.err", keep, path);
  emsg_close_file(g_err);
  g_err = emsg_open_log(g_err_path, "a", nullptr);
  return g_err ? 1 : 0;
}

void emsg_set_log_size(long long bytes) {
  if (bytes != 0) g_size_limit.store(bytes);
}

void emsg_set_flush(int flag) { g_flush.store(flag ? 1 : 0); }
void emsg_set_buffered(int flag) {
  g_buffered.store(flag ? 1 : 0);
  g_paced.store(0);
  g_writer_backoff.store(0);
  g_overflow.store(0);
}
void emsg_set_nolock(int flag) { g_nolock.store(flag ? 1 : 0); }
void emsg_set_show_pid(int flag) { g_show_pid.store(flag ? 1 : 0); }
void emsg_set_syslog(int flag) { g_syslog.store(flag ? 1 : 0); }
void emsg_set_rotate(int flag) { g_rotate.store(flag ? 1 : 0); }

void emsg_set_sink(void (*sink)(int type, const char *text)) { g_sink = sink; }

void emsg_capture_start(void) { g_capture.store(1); }

void emsg_capture_replay(void) {
  g_capture.store(0);
  strlist *info = nullptr, *err = nullptr;
  {
    emsg_lock hold(MUTEX_EMSG, k_lock_ms, __FILE__, __LINE__);
    if (!hold.ok) return;
    info = g_capture_info;
    err = g_capture_err;
    g_capture_info = g_capture_err = nullptr;
  }
  // The lists were built newest first.
  strlist_reverse(&info, __FILE__, __LINE__);
  strlist_reverse(&err, __FILE__, __LINE__);
  for (strlist *s = info; s; s = s->next) emsg_write_type(EMSG_TYPE_INFO, s->text);
  for (strlist *s = err; s; s = s->next) emsg_write_type(EMSG_TYPE_ERR, s->text);
  strlist_free(&info);
  strlist_free(&err);
}

// ---------------------------------------------------------------------------------------------
// Rotation

char *emsg_numbered_name(char *out, const char *path, int n) {
  if (!path) path = "";
  if (n == 0) {
    snprintf(out, EMSG_TEXT_SIZE, "%s", path);
    return out;
  }
  char cut[201];
  snprintf(cut, sizeof cut, "%s", path);
  // The number goes before the extension of the file name; a name without one gets it at the
  // end ("news" -> "news2"), and a '.' in a folder name is not an extension.
  const char *dot = strrchr(last_component(cut), '.');
  if (!dot) {
    snprintf(out, EMSG_TEXT_SIZE, "%s%d", cut, n + 1);
  } else {
    snprintf(out, EMSG_TEXT_SIZE, "%.*s%d%s", (int)(dot - cut), cut, n + 1, dot);
  }
  return out;
}

void emsg_rotate(const char *path) {
  if (!path || !path[0]) return;
  char own[EMSG_TEXT_SIZE];
  snprintf(own, sizeof own, "%s", path);  // the caller's text may be one of ours
  emsg_close_all();
  char from[EMSG_TEXT_SIZE], to[EMSG_TEXT_SIZE];
  remove(emsg_numbered_name(to, own, 5));
  for (int n = 4; n >= 0; n--) {
    emsg_numbered_name(from, own, n);
    emsg_numbered_name(to, own, n + 1);
    rename(from, to);
  }
}

// ---------------------------------------------------------------------------------------------
// Buffered writer

static void buffer_write_out(bool force, bool claimed, bool by_writer);

static int fill_of(unsigned long long res) { return (int)(res & 0xffffffffULL); }
static int fill_now() { return fill_of(g_res.load(rlx)); }

// Claims room for line in the active area while its fill stays within limit, and copies it in;
// false when it would not fit.
static bool place_line(const char *line, int len, int limit) {
  unsigned long long res = g_res.load(std::memory_order_acquire);
  do {
    if (fill_of(res) + len > limit) return false;
  } while (!g_res.compare_exchange_weak(res, res + (unsigned long long)len, std::memory_order_acquire));
  int area = (int)((res >> 32) % k_areas);
  memcpy(g_area[area] + fill_of(res), line, (size_t)len);
  g_done[area].fetch_add(len, std::memory_order_release);
  return true;
}

// Waits for the copies into a queued area to finish; each is a copy of one line under way.
static void wait_copies(int area, int len) {
  while (g_done[area].load(std::memory_order_acquire) < len) sched_yield();
}

// Under kind 5: queues the active area for the file and makes the next one active; false when it
// is empty or every other area is queued already.
static bool queue_active() {
  int queued = g_queued.load(rlx);
  unsigned long long res = g_res.load(rlx);
  do {
    if (fill_of(res) == 0 || queued >= k_areas - 1) return false;
  } while (!g_res.compare_exchange_weak(res, ((res >> 32) + 1) << 32, std::memory_order_acq_rel));
  g_area_len[(g_head + queued) % k_areas] = fill_of(res);
  g_queued.store(queued + 1, rlx);
  return true;
}

// Under kind 5: the writer may claim the write-out of the queue.
static bool claimable() {
  return g_queued.load(rlx) > 0 && !g_writing.load(rlx) && !g_writer_backoff.load(rlx);
}
static bool may_claim() { return claimable() && !t_writing_out; }

static void wake_waiters() {
  { std::lock_guard<std::mutex> hold(g_room_lock); }
  g_room.notify_all();
}

// Areas were freed: the overflow is over, and writers waiting for room go on.
static void room_made() {
  g_overflow.store(0, rlx);
  wake_waiters();
}

// What a writer waiting for room waits for: a free area, or a queue that nobody writes out.
static bool room_or_claimable() { return g_queued.load(rlx) < k_areas - 1 || claimable(); }

// "stamp:word:tid: text" cut to size - 1 bytes, still ending in a line feed; the result's length. Every line of a busy server
// comes through here, and a general format costs several times this.
static int line_assemble(char *out, int size, const char *stamp, const char *word, int tid,
                         const char *text) {
  int n = 0;
  auto put = [&](const char *s, size_t len) {
    size_t room = (size_t)(size - 1 - n);
    if (len > room) len = room;
    memcpy(out + n, s, len);
    n += (int)len;
  };
  char num[16];
  int k = sizeof num;
  unsigned v = tid < 0 ? 0u - (unsigned)tid : (unsigned)tid;
  do {
    num[--k] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  if (tid < 0) num[--k] = '-';
  put(stamp, strlen(stamp));
  put(":", 1);
  put(word, strlen(word));
  put(":", 1);
  put(num + k, sizeof num - (size_t)k);
  put(": ", 2);
  put(text, strnlen(text, (size_t)size));
  if (n == size - 1 && n > 0) out[n - 1] = '\n';  // a cut line still ends its line
  out[n] = 0;
  return n;
}

static void emsg_buffer_line(int type, const char *text) {
  char line[EMSG_LINE_ROOM + 100];
  char stamp[LIB_STAMP_SIZE];
  lib_log_stamp(stamp);
  int len = line_assemble(line, 1000, stamp, k_words[type], emsg_thread_id(), text);
  // Most lines fit below the write-out mark (below the warning mark before the periodic
  // write-out runs) and take no lock; the rest take the way below.
  bool paced_now = g_paced.load(rlx) != 0;
  if (place_line(line, len, paced_now ? k_buf_write_bytes - 1 : k_buf_warn_at)) return;
  if ((!paced_now || g_overflow.load(rlx)) && len + fill_now() > k_buf_drop_at) {
    g_drop.fetch_add(len, rlx);
    return;
  }
  auto wait_end = std::chrono::steady_clock::time_point::max();
  for (;;) {
    bool placed = false, write_out = false;
    {
      emsg_lock hold(MUTEX_EMSG_BF, 0, __FILE__, __LINE__);
      if (!hold.ok) return;
      bool paced = g_paced.load(rlx) != 0;
      int fill = fill_now();
      if (paced && fill >= k_buf_write_bytes && queue_active()) fill = 0;
      if (paced && len + fill > k_buf_warn_at && !g_overflow.load(rlx) && !t_writing_out &&
          !g_nolock.load(rlx)) {
        // Every other area waits for the file: write them out, or wait below for whoever does.
        if (may_claim()) {
          g_writing.store(1, rlx);
          write_out = true;
        }
      } else {
        placed = true;
        if (len + fill > k_buf_warn_at) {
          len = snprintf(line + len, 991 - len > 0 ? (size_t)(991 - len) : 0, "%s", k_losing) + len;
          if (len > 990) len = 990;
        }
        // Writers without the lock may have claimed room meanwhile.
        if (!place_line(line, len, k_buf_drop_at - 1))
          g_drop.fetch_add(len, rlx);  // a lost line is always counted
        fill = fill_now();
        if (paced) {
          if (fill >= k_buf_write_bytes) queue_active();
          if (may_claim()) {
            g_writing.store(1, rlx);
            write_out = true;
          }
        }
      }
    }
    if (write_out) buffer_write_out(false, true, true);
    if (placed) return;
    if (write_out) continue;  // room was made, or the main log was busy and the loop waits
    if (wait_end == std::chrono::steady_clock::time_point::max())
      wait_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_room_wait_ms);
    std::unique_lock<std::mutex> lock(g_room_lock);
    if (!g_room.wait_until(lock, wait_end, [] { return room_or_claimable(); }))
      g_overflow.store(1, rlx);
  }
}

// Writes queued areas to the main log, oldest first, one area per round. An area is queued and
// taken under kind 5 but written under kind 4 alone, so writers go on filling areas meanwhile.
// Every write happens under kind 4, so areas reach the file in the order they were filled, and a
// direct error line, which holds kind 4 while it forces a write-out, follows everything buffered
// before it. force, or 30 s since the last write-out, also queues an active area below the mark.
// claimed: the caller set g_writing, cleared here. by_writer: a log writer brings the write-out
// forward; it waits only briefly for a busy main log and leaves the lines in place.
static void buffer_write_out(bool force, bool claimed, bool by_writer) {
  t_writing_out = true;
  bool take_active = force || now_s() - g_last_write.load(rlx) >= k_buf_write_secs;
  for (int round = 0;; round++) {
    emsg_lock file(MUTEX_EMSG, by_writer ? k_writer_lock_ms : k_lock_ms, __FILE__, __LINE__);
    int area = -1, len = 0;
    bool freed = false, left = false;
    {
      emsg_lock hold(MUTEX_EMSG_BF, 0, __FILE__, __LINE__);
      if (fill_now() >= k_buf_write_bytes || (take_active && fill_now() > 0)) {
        if (queue_active()) take_active = false;
      }
      int queued = g_queued.load(rlx);
      if (queued > 0 && round < k_write_rounds && file.ok) {
        area = g_head;
        len = g_area_len[area];
      } else if (queued > 0 && !file.ok && by_writer) {
        g_writer_backoff.store(1, rlx);
      } else if (queued > 0 && !file.ok) {
        // The main log stayed busy: what was due for it is lost. The active area keeps its place.
        long long lost = 0;
        for (int i = 0; i < queued; i++) {
          int a = (g_head + i) % k_areas;
          lost += g_area_len[a];
          wait_copies(a, g_area_len[a]);
          g_done[a].store(0, rlx);
        }
        g_drop.fetch_add(lost, rlx);
        g_head = (g_head + queued) % k_areas;
        g_queued.store(0, rlx);
        freed = true;
      }
      if (area < 0 && claimed) {
        g_writing.store(0, rlx);
        left = g_queued.load(rlx) > 0;
      }
    }
    if (freed) room_made();
    if (left) wake_waiters();  // areas are left to the next writer: waiting ones may take them
    if (area < 0) break;
    g_last_write.store(now_s(), rlx);
    wait_copies(area, len);
    write_copy(g_area[area], len);
    if (g_main) fflush(g_main);  // a write-out reaches the file, not just the stream buffer
    if (g_main_size > g_size_limit.load(rlx)) rotate_main();
    {
      emsg_lock hold(MUTEX_EMSG_BF, 0, __FILE__, __LINE__);
      g_done[g_head].store(0, rlx);
      g_head = (g_head + 1) % k_areas;
      g_queued.store(g_queued.load(rlx) - 1, rlx);
    }
    room_made();
  }
  t_writing_out = false;
}

void emsg_buffer_flush(int force) {
  if (!g_buffered.load(rlx)) return;
  if (!force) {
    g_paced.store(1, rlx);
    g_writer_backoff.store(0, rlx);
  }
  if (t_writing_out) return;
  int fill = fill_now();
  int queued = g_queued.load(rlx);
  if (fill == 0 && queued == 0) return;
  if (!force && queued == 0 && now_s() - g_last_write.load(rlx) < k_buf_write_secs &&
      fill < k_buf_write_bytes)
    return;
  if (!force) {
    // The periodic write-out leaves the buffer to one already under way.
    emsg_lock hold(MUTEX_EMSG_BF, 0, __FILE__, __LINE__);
    if (!hold.ok || g_writing.load(rlx)) return;
    g_writing.store(1, rlx);
  }
  buffer_write_out(force != 0, !force, false);
}

// ---------------------------------------------------------------------------------------------
// All files

void emsg_flush_all(void) {
  emsg_buffer_flush(1);
  {
    emsg_lock hold(MUTEX_EMSG, k_lock_ms, __FILE__, __LINE__);
    if (hold.ok) {
      if (g_main) fflush(g_main);
      if (g_err) fflush(g_err);
      emsg_specials_flush();
      emsg_user_close_locked();
    }
  }
  emsg_channels_flush();
  emsg_bkt_flush(0);
  web_log_close();
}

void emsg_close_all(void) {
  {
    emsg_lock hold(MUTEX_EMSG, k_lock_ms, __FILE__, __LINE__);
    if (hold.ok) {
      emsg_channels_close();
      emsg_close_file(g_main);
      emsg_close_file(g_err);
      emsg_specials_close();
    }
  }
  emsg_bkt_flush(1);
  web_log_close();
}

const char *emsg_log_path(void) { return g_main_path; }

const char *emsg_err_path(void) { return g_err_path; }

int emsg_fd_short_said(int err) {
  static std::atomic<long long> said{0};
  if (err != EMFILE && err != ENFILE) return 0;
  long long now = lib_ms_clock(), last = said.load();
  if (last != 0 && now - last < 60000) return 1;
  // Of two threads that meet it at once, one logs.
  return said.compare_exchange_strong(last, now) ? 0 : 1;
}

char *emsg_drop_text(char *out) {
  long long drop = g_drop.load(rlx);
  out[0] = 0;
  if (drop > 0) snprintf(out, EMSG_TEXT_SIZE, " Log drop %lld", drop);
  return out;
}
