// Tracked file handles: a table by descriptor number, a ring of recent events and per-line timing.
#include "runtime/dfopen.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "runtime/dmalloc.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_file.h"
#include "runtime/thread.h"
#include "runtime/trace.h"

namespace {

// One record layout serves two purposes: the table slot that holds a descriptor's current state,
// and the ring entry that holds one past event. File names are kept as pointers, not copied, so
// callers must pass strings that outlive the table, as __FILE__ does.
struct dfopen_slot {
  // Place of the open that the latest close ended. A later open overwrites file and line but not
  // this pair, so a fault report can still show the previous opener.
  const char *last_file;
  int last_line;
  const char *file;
  int line;
  const char *close_file;
  int close_line;
  int fd;
  FILE *stream;
  // Zero is closed and anything else is open: dfopen stores 1, dfopen_raw stores its kind.
  int state;
  long long time;
  // The size must match the 80 written in df_copy_path; longer paths are cut to 79 characters.
  char path[80];
  int raw_fd;
  int thread;
  // Set in ring entries alone; both writers of a table slot store 0 here.
  int log_only;
};

// Totals for one source line number. The fields are atomic one by one and updated without the
// lock, so a reader may see a new file together with an old count.
struct df_timing {
  std::atomic<const char *> file;
  std::atomic<long long> total_ms;
  std::atomic<int> calls;
  std::atomic<const char *> op;
};

}  // namespace

enum {
  DF_RING = 8000,
  DF_TIMING = 50000,
  DF_CHUNK = 1024,
  DF_WAIT_MS = 600000,
};

// The table covers every descriptor the process may hold; its chunks are made when first used.
static std::atomic<dfopen_slot *> *df_chunks;
// Written once, before df_table_ready is released, and constant afterwards; call df_table_init
// before reading it.
static int df_nchunks;
static std::atomic<int> df_table_ready;

static dfopen_slot df_ring[DF_RING];
// Index of the next entry to write, which is also the oldest entry once the ring is full.
static int df_ring_next;
static int df_open_count;
static df_timing df_times[DF_TIMING];

static std::atomic<th_mutex *> df_lock;
static std::atomic<int> df_lock_made;
static std::atomic<int> df_inited;
static void (*df_fault_hook)(const char *msg);
static int df_limit_armed, df_limit_fired;
static std::atomic<int> df_in_fault;
static FILE *df_xtra, *df_open_log;

static int df_msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------------------------------------
// Table, lock and messages

static int df_limit(void) {
  struct rlimit rl;
  long long n = 8000;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    long long hard = rl.rlim_max == RLIM_INFINITY ? -1 : (long long)rl.rlim_max;
    long long soft = rl.rlim_cur == RLIM_INFINITY ? -1 : (long long)rl.rlim_cur;
    long long top = hard > soft ? hard : soft;
    if (top < 0) {
      // No hard limit: the kernel's own ceiling bounds every descriptor number.
      top = 1 << 20;
      // Plain fopen is needed here: the table is still being made, and a tracked open would wait
      // in df_table_init for the very thread that is making it.
      FILE *f = fopen("/proc/sys/fs/nr_open", "re");
      if (f) {
        long long v;
        if (fscanf(f, "%lld", &v) == 1 && v > 0) top = v;
        fclose(f);
      }
    }
    if (top > n) n = top;
  }
  // The cap keeps the int sums elsewhere in range: limit + DF_CHUNK - 1 when rounding up, and
  // df_nchunks * DF_CHUNK in dfopen_table_size.
  if (n > (1LL << 30)) n = 1LL << 30;
  return (int)n;
}

// Makes the chunk array once, on first use from any thread. The thread that wins the exchange
// builds it and the others sleep in short steps until the ready flag is released.
static void df_table_init(void) {
  if (df_table_ready.load(std::memory_order_acquire)) return;
  static std::atomic<int> making{0};
  int expect = 0;
  if (making.compare_exchange_strong(expect, 1)) {
    int limit = df_limit();
    // Rounds up to whole chunks: a limit of 8000 gives 8 chunks, so 8192 slots.
    df_nchunks = (limit + DF_CHUNK - 1) / DF_CHUNK;
    // calloc: pages of chunk pointers that are never used are never touched.
    df_chunks = (std::atomic<dfopen_slot *> *)calloc(df_nchunks, sizeof(std::atomic<dfopen_slot *>));
    df_table_ready.store(1, std::memory_order_release);
  } else {
    while (!df_table_ready.load(std::memory_order_acquire)) usleep(100);
  }
}

// The slot of a descriptor; with make, its chunk is made when missing (callers hold the lock).
static dfopen_slot *df_slot(int fd, int make) {
  df_table_init();
  // Descriptor 0 has no slot, as 0 stands for "no particular handle" in faults and in
  // dfopen_history. Callers must accept NULL and go on untracked.
  if (fd < 1 || !df_chunks || fd / DF_CHUNK >= df_nchunks) return NULL;
  std::atomic<dfopen_slot *> &c = df_chunks[fd / DF_CHUNK];
  dfopen_slot *chunk = c.load(std::memory_order_acquire);
  if (!chunk) {
    if (!make) return NULL;
    chunk = (dfopen_slot *)calloc(DF_CHUNK, sizeof(dfopen_slot));
    if (!chunk) return NULL;
    // The release store publishes the chunk after calloc has zeroed it, so readers without the
    // lock see closed slots and not stale memory.
    c.store(chunk, std::memory_order_release);
  }
  // For example, descriptor 2500 is entry 452 of chunk 2.
  return &chunk[fd % DF_CHUNK];
}

template <typename F>
static void df_each_slot(F fn) {
  df_table_init();
  for (int c = 0; c < df_nchunks; c++) {
    dfopen_slot *chunk = df_chunks[c].load(std::memory_order_acquire);
    if (!chunk) continue;
    for (int i = 0; i < DF_CHUNK; i++) {
      int fd = c * DF_CHUNK + i;
      if (fd >= 1) fn(fd, &chunk[i]);
    }
  }
}

// Buffered output is flushed first because abort need not do it, and SIGABRT goes back to its
// default so that an installed handler cannot run in between.
[[noreturn]] static void df_die(void) {
  fflush(NULL);
  signal(SIGABRT, SIG_DFL);
  abort();
}

// Creates the mutex on first use, so tracked calls work even before dfopen_init. One thread wins
// the exchange and creates it; the others poll until the pointer appears.
static th_mutex *df_get_lock(void) {
  th_mutex *m = df_lock.load(std::memory_order_acquire);
  if (m) return m;
  int expect = 0;
  if (df_lock_made.compare_exchange_strong(expect, 1)) {
    m = th_mutex_new("dfopen", __FILE__, __LINE__);
    df_lock.store(m, std::memory_order_release);
    return m;
  }
  while (!(m = df_lock.load(std::memory_order_acquire))) usleep(100);
  return m;
}

// Returns only with the lock held; a failed get ends the process, so callers have nothing to
// check.
static void df_take(void) {
  if (!th_mutex_get(df_get_lock(), DF_WAIT_MS, __FILE__, __LINE__)) {
    df_msg("Cannot get mutex, fatal problem, dieing\n");
    df_die();
  }
}

static void df_give(void) {
  if (!th_mutex_release(df_get_lock())) {
    df_msg("Cannot free mutex, fatal problem\n");
    df_die();
  }
}

static int df_append_file(const char *path, const char *text) {
  // O_APPEND puts each write at the current end even when several processes share the log,
  // O_NOFOLLOW refuses a symbolic link as the file itself, and a new file is readable by its owner
  // only.
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  size_t n = strlen(text);
  ssize_t w = write(fd, text, n);
  close(fd);
  // A short write counts as failure; the rest is not retried.
  return w == (ssize_t)n;
}

// The module's own writer: "DFOPEN: " lines in mail.err, standard output before dfopen_init.
static int df_msg(const char *fmt, ...) {
  char text[1000];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  if (!df_inited.load()) {
    fputs(text, stdout);
    fflush(stdout);
    return 1;
  }
  char line[1100];
  snprintf(line, sizeof(line), "DFOPEN: %s", text);
  df_append_file("mail.err", line);
  return 1;
}

// dst must have room for 80 bytes; a null path becomes empty text.
static void df_copy_path(char *dst, const char *path) {
  snprintf(dst, 80, "%s", path ? path : "");
}

static const char *nn(const char *s) { return s && *s ? s : "(NULL)"; }

// Next ring slot, filled with the fields every event has.
static dfopen_slot *df_ring_add(const char *file, int line, int fd, FILE *stream, int state, const char *path) {
  dfopen_slot *r = &df_ring[df_ring_next];
  df_ring_next = (df_ring_next + 1) % DF_RING;
  memset(r, 0, sizeof(*r));
  r->file = file;
  r->line = line;
  r->fd = fd;
  r->stream = stream;
  r->state = state;
  r->thread = th_thread_id();
  r->time = (long long)time(NULL);
  df_copy_path(r->path, path);
  return r;
}

static void df_trace(const char *file, int line, const char *what, int fd) {
  char text[64];
  snprintf(text, sizeof(text), "%s fd=%d", what, fd);
  trace_point(file, line, text);
}

// ---------------------------------------------------------------------------------------------
// Faults

static void df_fhist_line(FILE *f, int index) {
  dfopen_slot *r = &df_ring[index];
  fprintf(f, "[%d] fhist: [%d] fd=%d %s:%d %s %p %s %s\n", r->thread, index, r->fd, nn(r->file), r->line,
          r->path, (void *)r->stream, r->state ? "Open" : "Closed", r->log_only ? "LOGONLY" : "");
}

// Calls fn for every used ring entry, oldest first.
template <typename F>
static void df_each_ring(F fn) {
  for (int k = 0; k < DF_RING; k++) {
    // With df_ring_next at 3 the walk runs 3, 4, ... 7999, 0, 1, 2. In a ring not yet full the
    // unused entries come first and are skipped by their null file.
    int i = (df_ring_next + k) % DF_RING;
    if (df_ring[i].file) fn(i);
  }
}

// Appends the ring events of one descriptor to history.log, or every event when fd is 0, followed
// by trace output. It does not take the lock, so dfopen_raw and df_fault can call it while holding
// it.
int dfopen_history(int fd, const char *what, const char *detail) {
  char stamp[LIB_STAMP_SIZE];
  FILE *f = lib_fopen_share("history.log", "a");
  if (f) {
    fprintf(f, "%s handle=%d (%s) (%s)\n", lib_log_stamp(stamp), fd, what ? what : "", detail ? detail : "");
    df_each_ring([&](int i) {
      if (fd == 0 || df_ring[i].fd == fd) df_fhist_line(f, i);
    });
    // Closed before the same path goes to lib_file_copy_tail, so the ring lines are already out of
    // the stream's buffer.
    fclose(f);
  }
  trace_dump("trace.log", 888, th_thread_id());
  lib_file_copy_tail("trace.log", "history.log", 60000, 1);
  return 1;
}

// The fault's reports; returns only when a fault is already being reported.
static void df_fault(const char *msg, const char *file, int line, int fd) {
  int expect = 0;
  // The exchange lets one fault through. It also stops a loop when the hook or a report raises a
  // fault of its own: that inner call returns at once and the first one goes on to df_die.
  if (!df_in_fault.compare_exchange_strong(expect, 1)) return;
  if (df_xtra) {
    fclose(df_xtra);
    df_xtra = NULL;
  }
  char stamp[LIB_STAMP_SIZE];
  char text[1200];
  snprintf(text, sizeof(text), "%s Signal dfopen fault (%s) %s:%d  fd=%d - see log file for details\n",
           lib_log_stamp(stamp), msg, nn(file), line, fd);
  df_append_file("startstop.log", text);
  df_msg("Signal dfopen fault (%s) %s:%d  fd=%d\n", msg, nn(file), line, fd);
  dfopen_history(fd, msg, "dfopen_die");

  FILE *f = lib_fopen_share("dfopen.log", "a");
  int own = f != NULL;
  // The log opened beforehand by dfopen_debug_logs already has its descriptor, so it still works
  // when the fault is that no more files can be opened.
  if (!f) f = df_open_log;
  if (f) {
    fprintf(f, "Signal dfopen fault (%s) %s:%d  fd=%d\n", msg, nn(file), line, fd);
    df_each_slot([&](int i, dfopen_slot *s) {
      // A null file means the slot was never opened; closed slots are listed too, with the place
      // that closed them.
      if (!s->file) return;
      fprintf(f, "[%d] dfopen: [%d] %s:%d %s:%d %s %p %s\n", s->thread, i, nn(s->file), s->line, nn(s->close_file),
              s->close_line, s->path, (void *)s->stream, s->state ? "Open" : "Closed");
      fprintf(f, "[%d] dfopen: [%d] last open %s:%d\n", s->thread, i, s->last_file ? s->last_file : "NULLptr",
              s->last_line);
    });
    df_each_ring([&](int i) { df_fhist_line(f, i); });
    fprintf(f, "%s Signal dfopen fault (%s) %s:%d  fd=%d\n", lib_log_stamp(stamp), msg, nn(file), line, fd);
    // df_open_log is shared, so it is only flushed; the stream opened above is closed.
    if (own)
      fclose(f);
    else
      fflush(f);
  }

  df_each_ring([&](int i) {
    dfopen_slot *r = &df_ring[i];
    if (r->fd != fd) return;
    df_msg("[%d] fhist: [%d] fd=%d %s:%d %s %p %s %s\n", r->thread, i, r->fd, nn(r->file), r->line, r->path,
           (void *)r->stream, r->state ? "Open" : "Closed", r->log_only ? "LOGONLY" : "");
  });
  df_msg("fhist: END OF HANDLE specific log, look above for main clues\n");
  df_msg("Signal dfopen fault (%s) %s:%d  fd=%d\n", msg, nn(file), line, fd);
  // The hook runs after the reports are written and cannot cancel the fault: when it returns, the
  // process still aborts.
  if (df_fault_hook) df_fault_hook(msg);
  df_die();
}

void dfopen_fault(const char *msg, const char *file, int line, int fd) {
  df_fault(msg, file, line, fd);
  // Another fault is being reported: it ends the process.
  for (;;) pause();
}

int dfopen_set_fault_hook(void (*hook)(const char *msg)) {
  df_fault_hook = hook;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Set-up

int dfopen_init(int (*info)(const char *fmt, ...)) {
  (void)info;
  // Lock and table would also be made on first use. Setting df_inited last is what moves df_msg
  // from standard output to mail.err.
  df_get_lock();
  df_table_init();
  df_inited.store(1);
  return 1;
}

// Besides opening the two logs this arms the handle-limit fault. Repeated calls keep the streams
// that are already open.
int dfopen_debug_logs(void) {
  df_limit_armed = 1;
  if (!df_xtra) df_xtra = lib_fopen_share("dfopen.xtra", "a");
  if (!df_open_log) df_open_log = lib_fopen_share("dfopen_open.log", "a");
  return 1;
}

// When armed, the first open in dfopen that fails with EMFILE or ENFILE ends the process with a
// fault; when not, dfopen just returns NULL with errno set.
int dfopen_limit_fault(int armed) {
  df_limit_armed = armed ? 1 : 0;
  return 1;
}

int dfopen_table_size(void) {
  df_table_init();
  return df_nchunks * DF_CHUNK;
}

int dfopen_open_count(void) { return df_open_count; }

// ---------------------------------------------------------------------------------------------
// Timing

int dfopen_time(const char *file, int line, long long start_ms, const char *op) {
  if (line < 0 || line >= DF_TIMING) return 0;
  long long ms = lib_ms_clock() - start_ms;
  // The difference is negative if the clock was set back; it must not lower the total.
  if (ms < 0) ms = 0;
  df_timing &t = df_times[line];
  t.file.store(file, std::memory_order_relaxed);
  t.op.store(op, std::memory_order_relaxed);
  t.total_ms.fetch_add(ms, std::memory_order_relaxed);
  t.calls.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

// Each output pointer may be null. Within range the outputs are written even for an unused entry,
// and the result then is 0.
int dfopen_timing(int line, const char **file, const char **op, int *total_ms, int *calls) {
  if (line < 0 || line >= DF_TIMING) return 0;
  df_timing &t = df_times[line];
  if (file) *file = t.file.load();
  if (op) *op = t.op.load();
  if (total_ms) *total_ms = (int)t.total_ms.load();
  if (calls) *calls = t.calls.load();
  return t.file.load() != NULL;
}

// ---------------------------------------------------------------------------------------------
// Open and close

FILE *dfopen(const char *path, const char *mode, const char *file, int line) {
  long long t0 = lib_ms_clock();
  FILE *f = lib_fopen_share(path, mode);
  // Saved at once because the timing and fault calls below may change errno.
  int err = errno;
  dfopen_time(file, line, t0, "fopen");
  if (!f) {
    if (df_limit_armed && !df_limit_fired && (err == EMFILE || err == ENFILE)) {
      df_limit_fired = 1;
      df_fault("handle limit", file, line, 0);
    }
    errno = err;
    return NULL;
  }
  int fd = fileno(f);
  df_take();
  df_open_count++;
  df_trace(file, line, "Open", fd);
  // Added before the state check, so that a fault raised there shows this open in its history.
  df_ring_add(file, line, fd, f, 1, path);
  dfopen_slot *s = df_slot(fd, 1);
  if (s) {
    // The system has just handed out this number, so a slot that still says open means the earlier
    // handle was closed without dfclose or dfopen_raw being told.
    if (s->state) {
      char msg[300];
      snprintf(msg, sizeof(msg), "File handle already open (%.100s) %s:%d", path, nn(s->file), s->line);
      df_fault(msg, file, line, fd);
    }
    s->file = file;
    s->line = line;
    s->fd = fd;
    s->stream = f;
    s->state = 1;
    s->thread = th_thread_id();
    s->time = (long long)time(NULL);
    s->log_only = 0;
    df_copy_path(s->path, path);
  }
  df_give();
  return f;
}

// Closes a stream that was opened through this module. A null stream, a handle not marked open or
// a stream other than the recorded one is a fault and ends the process.
int dfclose(FILE *f, const char *file, int line) {
  long long t0 = lib_ms_clock();
  if (!f) {
    df_fault("Stream is null", file, line, 0);
    return EOF;
  }
  df_take();
  int fd = fileno(f);
  df_ring_add(file, line, fd, f, 0, "CLOSE");
  // A descriptor never seen before gets a zeroed slot here, so it fails the state check below.
  dfopen_slot *s = df_slot(fd, 1);
  if (s) {
    if (!s->state) df_fault("Handle is not open", file, line, fd);
    // The stream is null when the slot was set by dfopen_raw, as for dftmpfile; there is then
    // nothing to compare with.
    if (s->stream) {
      if (s->stream != f) df_fault("Handle does not match", file, line, fd);
      if (s->fd != fd) df_fault("Handle no does not match", file, line, fd);
    }
    // The slot must be marked closed before fclose. Once fclose frees the number, another thread's
    // dfopen may receive it and would fault on a slot that still says open.
    s->state = 0;
    s->close_file = file;
    s->close_line = line;
    s->last_file = s->file;
    s->last_line = s->line;
  }
  df_open_count--;
  df_give();
  int rc = fclose(f);
  int err = errno;
  dfopen_time(file, line, t0, "fopen");
  if (rc != 0) df_msg("fclose failed %s:%d %s\n", nn(file), line, strerror(err));
  return rc;
}

// Records a descriptor that is opened or closed elsewhere. Kind 0 is a close and -9 to 8 an open;
// above 9 is a log-only close and below -9 a log-only open, which reach the ring and the trace but
// leave the table alone.
int dfopen_raw(int fd, int kind, const char *file, int line) {
  df_take();
  int log_only = kind > 9 || kind < -9;
  int state = kind > 9 ? 0 : kind;
  const char *path = kind > 9 ? "CLOSELOG" : kind ? "OPENSK" : "CLOSESK";
  dfopen_slot *r = df_ring_add(file, line, fd, NULL, state, path);
  r->log_only = log_only;
  const char *what = kind > 9 ? "LogClose" : kind < -9 ? "LogOpen" : kind ? "Open" : "Close";
  df_trace(file, line, what, fd);
  if (kind < 9 && !log_only) {
    dfopen_slot *s = df_slot(fd, 1);
    if (s) {
      // Each event must change the state: closing a closed handle compares 0 with 0 and faults,
      // and so does an open of kind 1 on a slot whose state is already 1.
      if (kind == s->state) {
        char detail[300];
        snprintf(detail, sizeof(detail), "%s:%d", nn(file), line);
        dfopen_history(fd, "dfopen_hist", detail);
        df_fault("raw handle was not in right state", file, line, fd);
      }
      // A handle opened by dfopen has its stream recorded and must be closed by dfclose.
      if (kind == 0 && s->stream) df_fault("in raw, handle was not null on close", file, line, fd);
      s->stream = NULL;
      s->raw_fd = fd;
      s->fd = fd;
      s->log_only = 0;
      s->state = kind;
      s->thread = th_thread_id();
      s->time = (long long)time(NULL);
      if (kind) {
        s->file = file;
        s->line = line;
        df_copy_path(s->path, path);
      } else {
        s->close_file = file;
        s->close_line = line;
        s->last_file = s->file;
        s->last_line = s->line;
      }
    }
  }
  df_give();
  return 1;
}

// Returns a read-write stream on a file that has no name, so its space is freed when the last
// descriptor closes, even after a crash. NULL means that no file could be made.
FILE *dftmpfile(void) {
  const char *dir = getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Not every file system supports O_TMPFILE. The fallback makes a named file and unlinks it
  // straight away.
  if (fd < 0) {
    char path[1100];
    snprintf(path, sizeof(path), "%s/zn_tmpXXXXXX", dir);
    fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0) return NULL;
    unlink(path);
  }
  FILE *f = fdopen(fd, "w+");
  if (!f) {
    close(fd);
    return NULL;
  }
  // Registered as a raw handle; reports show its place as tempfile:11.
  dfopen_raw(fd, DFOPEN_RAW_OPEN, "tempfile", 11);
  return f;
}

// Leaves no trace in table or ring, so such a stream belongs to dfclose_plain: dfclose would not
// find it open and would fault.
FILE *dfopen_plain(const char *path, const char *mode) { return lib_fopen_share(path, mode); }

int dfclose_plain(FILE *f) { return f ? fclose(f) : EOF; }

// ---------------------------------------------------------------------------------------------
// Timed I/O

size_t dfread(void *buf, size_t size, size_t count, FILE *f, const char *file, int line) {
  long long t0 = lib_ms_clock();
  size_t n = fread(buf, size, count, f);
  dfopen_time(file, line, t0, "fread");
  return n;
}

size_t dfwrite(const void *buf, size_t size, size_t count, FILE *f, const char *file, int line) {
  long long t0 = lib_ms_clock();
  size_t n = fwrite(buf, size, count, f);
  dfopen_time(file, line, t0, "fwrite");
  return n;
}

char *dfgets(char *buf, int size, FILE *f, const char *file, int line) {
  long long t0 = lib_ms_clock();
  char *r = fgets(buf, size, f);
  dfopen_time(file, line, t0, "fgets");
  return r;
}

int dfstat(const char *path, struct stat *st, const char *file, int line) {
  long long t0 = lib_ms_clock();
  char os_path[4096];
  const char *p = lib_path_os(path, os_path, sizeof(os_path));
  // A path that cannot be converted gives -1 without a stat call.
  int rc = p ? stat(p, st) : -1;
  int err = errno;
  dfopen_time(file, line, t0, "stat");
  errno = err;
  return rc;
}

int dffstat(int fd, struct stat *st, const char *file, int line) {
  long long t0 = lib_ms_clock();
  int rc = fstat(fd, st);
  int err = errno;
  dfopen_time(file, line, t0, "fstat");
  errno = err;
  return rc;
}

int dfrename(const char *from, const char *to, const char *file, int line) {
  long long t0 = lib_ms_clock();
  char os_from[4096], os_to[4096];
  const char *f = lib_path_os(from, os_from, sizeof(os_from));
  const char *t = lib_path_os(to, os_to, sizeof(os_to));
  // Both names must convert, otherwise nothing is renamed and the result is -1.
  int rc = f && t ? rename(f, t) : -1;
  int err = errno;
  dfopen_time(file, line, t0, "rename");
  errno = err;
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Directory search

struct df_find {
  DIR *dir;
  char folder[1000];
  char pattern[1000];
};

// Moves to the next matching entry and fills data; returns 0 at the end of the directory.
static int df_find_fill(df_find *h, df_find_data *data) {
  for (;;) {
    struct dirent *e = readdir(h->dir);
    if (!e) return 0;
    // With no flags a * also matches a leading dot, so hidden files and the entries . and .. are
    // returned too. Letter case counts.
    if (fnmatch(h->pattern, e->d_name, 0) != 0) continue;
    memset(data, 0, sizeof(*data));
    snprintf(data->name, sizeof(data->name), "%s", e->d_name);
    data->hidden = e->d_name[0] == '.';
    char full[2100];
    snprintf(full, sizeof(full), "%s/%s", h->folder, e->d_name);
    struct statx sx;
    // Flags of 0 follow symbolic links, so the data is the target's. When the call fails, as for a
    // dangling link, only name, hidden and is_dir are set and the rest stays zero.
    if (statx(AT_FDCWD, full, 0, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
      data->is_dir = S_ISDIR(sx.stx_mode) ? 1 : 0;
      data->size = (long long)sx.stx_size;
      data->access_time = sx.stx_atime.tv_sec;
      data->write_time = sx.stx_mtime.tv_sec;
      // Not every file system records a creation time; the time of the last status change takes
      // its place.
      data->create_time = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
    } else {
      data->is_dir = e->d_type == DT_DIR;
    }
    return 1;
  }
}

// Splits the pattern at its last slash: "a\b\*.txt" searches folder a/b for *.txt, "/x*" searches
// the root and "x*" the current folder. Only the last part may hold wildcards. When nothing
// matches, everything is freed and NULL returned, so there is nothing to close.
df_find *dffindfirst(const char *pattern, df_find_data *data, const char *file, int line) {
  long long t0 = lib_ms_clock();
  char copy[1000];
  snprintf(copy, sizeof(copy), "%s", pattern ? pattern : "");
  for (char *p = copy; *p; p++)
    if (*p == '\\') *p = '/';
  df_find *h = (df_find *)DCALLOC(1, sizeof(df_find));
  char *slash = strrchr(copy, '/');
  if (!slash) {
    strcpy(h->folder, ".");
    snprintf(h->pattern, sizeof(h->pattern), "%s", copy);
  } else {
    *slash = 0;
    snprintf(h->folder, sizeof(h->folder), "%s", slash == copy ? "/" : copy);
    snprintf(h->pattern, sizeof(h->pattern), "%s", slash + 1);
  }
  // "*.*" is the everything pattern of the old find calls.
  if (!h->pattern[0] || strcmp(h->pattern, "*.*") == 0) strcpy(h->pattern, "*");
  h->dir = opendir(h->folder);
  int found = h->dir && df_find_fill(h, data);
  int err = errno;
  dfopen_time(file, line, t0, "findfirst");
  if (!found) {
    if (h->dir) closedir(h->dir);
    DFREE(h);
    errno = err ? err : ENOENT;
    return NULL;
  }
  return h;
}

// A result of 0 does not end the search's ownership: the caller still has to call dffindclose.
int dffindnext(df_find *h, df_find_data *data, const char *file, int line) {
  if (!h) return 0;
  long long t0 = lib_ms_clock();
  int found = df_find_fill(h, data);
  dfopen_time(file, line, t0, "findnext");
  return found;
}

int dffindclose(df_find *h) {
  if (!h) return 0;
  if (h->dir) closedir(h->dir);
  DFREE(h);
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Reports

const char *dfopen_name_of(FILE *f) {
  if (!f) return "unknown";
  dfopen_slot *s = df_slot(fileno(f), 0);
  return s ? s->path : "unknown";
}

static void df_slot_line(char *out, int size, int i, dfopen_slot *s, const char *sep) {
  snprintf(out, size, "[%d] dfopen%s[%d] %s:%d %s:%d %s %p %s\n", s->thread, sep, i, nn(s->file), s->line,
           nn(s->close_file), s->close_line, s->path, (void *)s->stream, s->state ? "Open" : "Closed");
}

// Reports the slots still marked open and writes the timing file; it closes no handle itself.
int dfopen_exit(void) {
  int lost = 0;
  df_each_slot([&](int i, dfopen_slot *s) {
    if (!s->state) return;
    char text[600];
    df_slot_line(text, sizeof(text), i, s, " ");
    df_msg("%s", text);
    lost++;
  });
  if (lost)
    df_msg("dfopen %d Lost file handles\n", lost);
  else
    df_msg("dfopen no dangling handles found\n");
  dfopen_write_stats();
  // The lock stays: threads still running may be waiting on it.
  return 1;
}

int dfopen_write_stats(void) {
  FILE *f = lib_fopen_share("dfopen.stats", "w");
  if (!f) return 0;
  for (int i = 0; i < DF_TIMING; i++) {
    df_timing &t = df_times[i];
    const char *file = t.file.load();
    if (!file) continue;
    long long total = t.total_ms.load();
    int calls = t.calls.load();
    const char *op = t.op.load();
    // The added 1 keeps the division defined when another thread has stored file but not yet
    // counted its call. It lowers the average: 30 ms in 2 calls prints as 10.000.
    fprintf(f, "%8d %8d %.3f %s:%d \t%s\n", (int)total, calls, (double)total / (calls + 1.0), file, i,
            op ? op : "");
  }
  fclose(f);
  return 1;
}

int dfopen_write_dump(void) {
  FILE *f = lib_fopen_share("dfopen.dump", "w");
  if (!f) return 0;
  df_each_slot([&](int i, dfopen_slot *s) {
    if (!s->state) return;
    char text[600];
    df_slot_line(text, sizeof(text), i, s, " ");
    fputs(text, f);
  });
  fclose(f);
  return 1;
}

// Takes the first unit whose text has at most 7 characters. 999999 seconds gives "999999s";
// 1000000 is too long in seconds, as "16666mins" and as "277hours", and becomes "11days".
static void df_age_text(char *out, int size, long long secs) {
  static const struct {
    const char *unit;
    long long div;
  } units[] = {{"s", 1}, {"mins", 60}, {"hours", 3600}, {"days", 86400}, {"weeks", 604800}, {"years", 31449600}};
  for (const auto &u : units) {
    char text[64];
    snprintf(text, sizeof(text), "%lld%s", secs / u.div, u.unit);
    if (strlen(text) <= 7) {
      snprintf(out, size, "%s", text);
      return;
    }
  }
  snprintf(out, size, "lots");
}

int dfopen_list(void *arg, void (*writer)(void *arg, const char *text)) {
  // The lines are gathered under the lock and written after it: the writer may be a socket.
  std::vector<std::string> out;
  char text[1200];
  snprintf(text, sizeof(text), "  %8s  %8s  %-30s  %s\n", "File", "Duration", "File Name and Path",
           "Debug File Name (Line)");
  out.push_back(text);
  int listed = 0;
  long long now = (long long)time(NULL);
  df_take();
  df_each_slot([&](int i, dfopen_slot *s) {
    if (!s->state) return;
    char age[32];
    df_age_text(age, sizeof(age), now - s->time);
    // Shortens the source path to start at its first "src"; a path without it is shown whole.
    const char *src = s->file ? strstr(s->file, "src") : NULL;
    snprintf(text, sizeof(text), "  % 8d  %8s  %-30s  %s (%d)\n", i, age, s->path,
             src ? src : (s->file ? s->file : ""), s->line);
    out.push_back(text);
    listed++;
  });
  // The two numbers may differ: listed counts open slots including raw handles, while
  // df_open_count is moved by dfopen and dfclose only.
  snprintf(text, sizeof(text), "(%d/%d) Files open\n", listed, df_open_count);
  df_give();
  out.push_back(text);
  for (const std::string &l : out) writer(arg, l.c_str());
  return listed;
}

// Counts how many more files can be opened by opening startstop.log, which must exist, up to 4000
// times. The result is one less than the opens that worked: 1000 give 999, and -1 means none did
// or memory ran out. buf receives the error that stopped it, or stays empty when all 4000 worked.
int dfopen_probe_limit(char *buf) {
  enum { PROBE = 4000 };
  FILE **files = (FILE **)calloc(PROBE, sizeof(FILE *));
  int n = 0;
  if (buf) buf[0] = 0;
  if (!files) return -1;
  for (; n < PROBE; n++) {
    // Untracked opens, so reaching the limit here does not set off the fault armed in dfopen.
    files[n] = lib_fopen_share("startstop.log", "r");
    if (!files[n]) {
      if (buf) sprintf(buf, "%d %s\n", errno, strerror(errno));
      break;
    }
  }
  // Until this loop has run, other threads may fail to open files.
  for (int i = 0; i < n; i++) fclose(files[i]);
  free(files);
  return n - 1;
}
