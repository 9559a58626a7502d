// The pool of external authentication helpers.
#include "runtime/ex_auth.h"

#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_pair.h"
#include "runtime/lib_spawn.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_path.h"
#include "runtime/mutex.h"
#include "runtime/thread.h"

namespace {

// A slot is P_NONE until its first helper has started, P_READY while it can take a request and
// P_BUSY while a request is out.
enum { P_NONE = 0, P_READY = 1, P_BUSY = 2 };

// One helper process and the request it is working on. The request part (reply, size, done, fn,
// context) points at what the waiting caller passed in, so complete clears it before that caller
// can return. The slot outlives its helpers: a restart replaces the process and its pipes, while
// buf, label and wake stay.
struct ex_slot {
  int process;           // 0: none
  // Descriptors start at -1 so that stopping a pool that never started touches no descriptor.
  int in_fd = -1;        // helper's standard input, -1: none
  int out_fd = -1;       // helper's standard output, -1: none
  int state;
  int served;            // requests since the helper was (re)started
  long long last_request;  // ms clock
  long long deadline;      // ms clock; the reply must progress before it
  char *reply;
  int size;
  char *reply2;          // second copies, compared before every delivery
  int size2;
  int *done;
  ex_line_fn fn;
  void *context;
  char *label;
  char *buf;             // EX_READ_BUFFER bytes, made on first use
  char *buf2;
  int fill;
  int wake = -1;         // eventfd: rung when this slot's request completes
  char prev[1000];       // the previous reply line, for the log
};

ex_slot g_slot[EX_MAX_HELPERS];
std::atomic<int> g_count{0};
char g_command[EX_COMMAND_MAX + 1];
std::atomic<log_hook_fn> g_info{nullptr};
std::atomic<log_hook_fn> g_error{nullptr};

// Pool lock and its record.
th_mutex *g_mu = nullptr;
std::once_flag g_mu_once;
// Where, when and by which thread the lock was last taken. These serve just the message
// ex_mutex_wait writes when it gives up.
int g_mu_line = 0;
long long g_mu_time = 0;
std::atomic<int> g_mu_holder{0};
int g_mu_release_line = 0;
// Stage reached under the lock, printed as "mat=" in the same message: 1 in ex_poll, 10 on
// entering ex_read_reply, 11 while it splits lines, 0 once ex_poll is through.
std::atomic<int> g_mu_step{0};
std::atomic<int> g_mu_failed{0};

// Slot where the last search for a free helper began. It moves on with each search so that slot 0
// does not get most of the work.
int g_cursor = 0;
std::atomic<int> g_stopping{0};
// Set when ex_start could not start a helper. ex_check then answers -DEAD without queueing, until
// dead_recheck finds a process in every counted slot or ex_init is called. Lookups, searches and
// changes do not consult it.
std::atomic<int> g_dead{0};
std::atomic<int> g_trace{0};
std::atomic<int> g_check_chars{0};
std::atomic<int> g_restart_after{0};
std::atomic<int> g_poll_timeout{EX_POLL_TIMEOUT};
std::atomic<int> g_timeouts{0};
char *g_env[SPAWN_ENV_ROOM];
int g_env_count = 0;

// Callers waiting for a free helper sleep here; every helper that becomes ready rings it.
std::mutex g_free_mu;
std::condition_variable g_free_cv;
unsigned g_free_gen = 0;

// ---------------------------------------------------------------------------------------------
// Writers

int vlog(std::atomic<log_hook_fn> &fn, const char *fmt, va_list ap) {
  log_hook_fn f = fn.load();
  if (!f) return 0;
  char text[2000];
  vsnprintf(text, sizeof text, fmt, ap);
  // The finished text goes through "%s", so a percent sign in a helper's reply or a user name is
  // not taken for a format. Text beyond 1999 characters is cut.
  f("%s", text);
  return 1;
}

__attribute__((format(printf, 1, 2))) int info(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vlog(g_info, fmt, ap);
  va_end(ap);
  return r;
}

__attribute__((format(printf, 1, 2))) int err(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vlog(g_error, fmt, ap);
  va_end(ap);
  return r;
}

__attribute__((format(printf, 1, 2))) int trace(const char *fmt, ...) {
  if (!g_trace.load()) return 0;
  va_list ap;
  va_start(ap, fmt);
  int r = vlog(g_info, fmt, ap);
  va_end(ap);
  return r;
}

long long now_ms(void) { return lib_ms_clock(); }

// ---------------------------------------------------------------------------------------------
// Pool lock

void ex_mutex_wait(int line) {
  // Before ex_init there is no lock, and taking or releasing it does nothing. Afterwards a thread
  // takes it again while holding it (ex_wait calls ex_poll, which can reach ex_reset, and all
  // three take it), so g_mu has to let its holder enter repeatedly.
  if (!g_mu) return;
  if (th_mutex_get(g_mu, 70000, __FILE__, line)) {
    g_mu_line = line;
    g_mu_time = now_ms();
    static thread_local int tid = th_thread_id();
    g_mu_holder.store(tid);
    return;
  }
  err("ex_auth: Signal Cannot ex_mutex_wait, got %d mat=%d released %d, %d seconds, held th=%d\n",
      g_mu_line, g_mu_step.load(), g_mu_release_line, (int)((now_ms() - g_mu_time) / 1000),
      g_mu_holder.load());
  // The first thread to give up aborts at once. Later ones find the flag set and sleep 15 seconds
  // first, which leaves the first report and abort time to finish.
  if (g_mu_failed.exchange(1)) lib_sleep_ms(15000);
  lib_abort(__FILE__, line);
}

void ex_mutex_release(int line) {
  if (!g_mu) return;
  g_mu_release_line = line;
  th_mutex_release(g_mu);
}

void pool_take(const char *, int line) { ex_mutex_wait(line); }
void pool_release(void) { ex_mutex_release(__LINE__); }

// ---------------------------------------------------------------------------------------------
// Slots

void ring(int fd) {
  // A slot whose eventfd could not be made has -1 here; its caller then notices completion when
  // its poll times out, at most a second later. The write result may be ignored, as a counter too
  // full to add to is still readable and wakes the waiter.
  if (fd < 0) return;
  uint64_t one = 1;
  if (write(fd, &one, sizeof one) < 0) {
  }
}

void drain(int fd) {
  // One read fetches the whole count and sets it back to zero, so several rings cost a single
  // wake-up.
  uint64_t v;
  if (read(fd, &v, sizeof v) < 0) {
  }
}

void free_rung(void) {
  {
    std::lock_guard<std::mutex> g(g_free_mu);
    g_free_gen++;
  }
  // One waiter a freed helper; a waiter that loses the helper to a newcomer waits again.
  g_free_cv.notify_one();
}

void set_ready(ex_slot &s) {
  s.state = P_READY;
  free_rung();
}

// Ends the waiting caller's request with what its reply buffer holds now.
void complete(ex_slot &s) {
  // done usually lives in the caller's stack frame, and ex_wait returns as soon as it sees it set
  // under the pool lock. The pointers must therefore be dropped in the same locked stretch, or a
  // later line would be written into memory the caller has given up. The ring is for a caller
  // whose reply was read by another thread.
  if (s.done) *s.done = 1;
  s.done = nullptr;
  s.fn = nullptr;
  s.context = nullptr;
  s.reply = s.reply2 = nullptr;
  s.size = s.size2 = 0;
  ring(s.wake);
}

void fail_request(ex_slot &s, const char *what) {
  // The label stands where a helper puts the user name. For "bob" this gives "-ERR bob External
  // process failed reset", which names_user accepts, so ex_check does not restart the fresh helper
  // a second time.
  if (s.reply && s.size > 0)
    lib_snprintf(s.reply, s.size, "-ERR %s External process failed %s\r\n",
                 s.label ? s.label : "none", what);
  complete(s);
}

// Once every helper runs again, logins need not fail any more.
void dead_recheck(void) {
  if (!g_dead.load()) return;
  int n = g_count.load();
  for (int i = 0; i < n; ++i)
    if (g_slot[i].process <= 0) return;
  g_dead.store(0);
  info("ex_auth: all %d helpers run again, logins are accepted\n", n);
}

int ex_spawn(int i) {
  // After ex_stop no helper is started until ex_init lifts the stop.
  if (g_stopping.load()) return 0;
  ex_slot &s = g_slot[i];
  info("ex_auth: spawn(%d,%s)\n", i, g_command);
  char reason[SPAWN_REASON_SIZE];
  int in = -1, out = -1;
  int h = g_env_count > 0 ? spawn_start_simple(g_command, g_env, &in, &out, reason)
                          : spawn_start_default_nopid(g_command, &in, &out, reason);
  if (h <= 0) {
    err("ex_auth: Could not spawn %.500s\n", reason);
    return 0;
  }
  info("ex_auth: Done spawn\n");
  s.process = h;
  s.in_fd = in;
  s.out_fd = out;
  // Half a line from the previous helper must not be joined to the first output of this one, and
  // the count for the automatic restart begins anew.
  s.fill = 0;
  s.served = 0;
  dead_recheck();
  return 1;
}

// Each field goes back to -1 or 0 once its descriptor or process is dealt with, so a second call
// on the same slot finds nothing left to close.
void close_helper(ex_slot &s) {
  if (s.out_fd >= 0) spawn_close_handle(s.out_fd, __FILE__, __LINE__);
  if (s.in_fd >= 0) spawn_close_handle(s.in_fd, __FILE__, __LINE__);
  s.out_fd = s.in_fd = -1;
  if (s.process > 0) spawn_kill(s.process);
  s.process = 0;
}

void ex_reset(int i, const char *reason) {
  info("ex_auth: reset(%d) %s\n", i, reason);
  mutex_guard lock(pool_take, pool_release);
  ex_slot &s = g_slot[i];
  // The waiting caller has to be answered before the helper goes, because no other helper will
  // take over its request.
  if (s.state == P_BUSY) {
    err("ex_auth: reset() was busy, setting done (%s) %s\n", s.label ? s.label : "none", reason);
    fail_request(s, "reset");
  }
  // Marked ready before the new process exists, but the pool lock is held until ex_spawn has
  // returned, so no dispatch picks the slot in between. It stays ready even when the spawn fails;
  // a failed write in ex_send then leads to another attempt.
  set_ready(s);
  close_helper(s);
  s.fill = 0;
  info("ex_auth: Now try and recreate that child process %d\n", i);
  ex_spawn(i);
}

// Asks the helper to exit, waits up to 100 ms and leaves the rest to ex_reset, which kills what
// remains and starts a new one. Callers hold the pool lock, so other requests are held up for that
// time. Once ex_stop was called the slot is left untouched.
void ex_restart_child(int i, const char *reason) {
  if (g_stopping.load()) return;
  trace("Authent[Restarting %d]\n", i);
  ex_slot &s = g_slot[i];
  s.served = 0;
  if (s.in_fd >= 0) {
    spawn_write_text(s.in_fd, "exit\n");
    // Give it a moment to leave by itself; no need to wait longer once it has.
    if (s.process > 0) spawn_wait_ms(s.process, 100, nullptr);
  }
  ex_reset(i, reason);
}

// Integrity of a slot before a line is delivered into its caller's buffer.
void integrity(int i, const char *line) {
  // The doubled fields are set together and cleared together, so a difference means that something
  // has overwritten the slot. The process then ends rather than write a reply through a damaged
  // pointer. A null reply means a line is about to be delivered with no request out.
  if (i < 0 || i >= EX_MAX_HELPERS) {
    err("Invalid p value %d\n", i);
    LIB_ABORT();
  }
  ex_slot &s = g_slot[i];
  if (!s.buf || line < s.buf || line >= s.buf + EX_READ_BUFFER) {
    err("Invalid s is not pbf %p %p\n", (const void *)line, (void *)s.buf);
    LIB_ABORT();
  }
  if (s.buf != s.buf2) {
    err("Invalid pbf %p %p\n", (void *)s.buf, (void *)s.buf2);
    LIB_ABORT();
  }
  if (s.reply != s.reply2) {
    err("Invalid presult %p %p\n", (void *)s.reply, (void *)s.reply2);
    LIB_ABORT();
  }
  if (!s.reply) {
    err("Invalid presult2 %p %p\n", (void *)s.reply, (void *)s.reply2);
    LIB_ABORT();
  }
  if (s.size != s.size2) {
    err("Invalid pbf %d %d\n", s.size, s.size2);
    LIB_ABORT();
  }
}

// Tells whether a line ends its request. "+DATA" lines and unknown ones leave it open, so the slot
// stays busy and more lines are read.
int is_final(const char *line) {
  return strncmp(line, "+OK", 3) == 0 || strncmp(line, "-ERR", 4) == 0 ||
         strncmp(line, "-DEAD", 5) == 0;
}

void ex_read_reply(int i) {
  ex_slot &s = g_slot[i];
  g_mu_step.store(10);
  if (!s.buf) {
    s.buf = (char *)DMALLOC(EX_READ_BUFFER);
    s.buf2 = s.buf;
    s.fill = 0;
  }
  int room = EX_READ_ROOM - s.fill;
  if (room <= 0) {
    // A line this long is no reply; nothing more could ever be read from this helper.
    err("ex_auth: reply line from helper %d longer than %d bytes\n", i, EX_READ_ROOM);
    s.fill = 0;
    ex_reset(i, "reply too long");
    return;
  }
  int n = spawn_read_timed(s.out_fd, s.buf + s.fill, room, 5000);
  // The deadline is not moved when nothing was read, so a helper that stays silent is still caught
  // by ex_poll.
  if (n <= 0) return;
  int total = s.fill + n;
  // After a full read total equals EX_READ_ROOM, so these three zeros need EX_READ_BUFFER to be at
  // least three bytes larger than EX_READ_ROOM.
  s.buf[total] = s.buf[total + 1] = s.buf[total + 2] = 0;
  char *p = s.buf;
  char *end = s.buf + total;
  g_mu_step.store(11);
  while (p < end) {
    char *nl = (char *)memchr(p, '\n', (size_t)(end - p));
    if (!nl) break;
    *nl = 0;
    if (nl > p && nl[-1] == '\r') nl[-1] = 0;
    char *line = p;
    p = nl + 1;
    trace("Authent[%d][response] %s\n", i, line);
    int len = (int)strlen(line);
    if (len > s.size)
      err("WARNING: Authent response (%d bytes) too large for internal buffer (%d bytes), result "
          "will be truncated. Remove or block un-necessary fields with authent configuration "
          "file.\n",
          len, s.size);
    integrity(i, line);
    // Each line overwrites the one before, so the caller ends up with the final line. Earlier
    // "+DATA" lines reach it just through fn.
    lib_ncpy(s.reply, line, s.size - 1);
    // Every line buys a full new period. With a timeout of 10 seconds, a line read 8 seconds after
    // the request moves the limit from 10 to 18, so a long search is not cut off here while lines
    // keep coming.
    s.deadline = now_ms() + (long long)g_poll_timeout.load() * 1000;
    int final = is_final(line);
    if (final) {
      set_ready(s);
      complete(s);
    } else if (strncmp(line, "+DATA", 5) == 0) {
      // Runs on whichever thread is polling, which may belong to another request, and with the
      // pool lock held. The callback must be quick and must not wait for a different thread that
      // needs the pool.
      if (s.fn) s.fn(s.context, line);
    } else {
      err("Invalid data from authent module (%s) last line (%s)\n", line, s.prev);
    }
    lib_ncpy(s.prev, line, sizeof s.prev - 1);
    if (final) {
      if (p < end && *p) {
        // No request is out for it: kept, it would answer the next one.
        err("ex_auth: P_READY state and more data ?? (%s)\n", p);
        err("ex_auth: P_READY state and more data ?? was (%s)\n", line);
        p = end;
      }
      break;
    }
  }
  // An unfinished line moves to the front and is completed by the next read. After "+DATA
  // a\r\n+DA" the buffer keeps "+DA", fill is 3, and new bytes are appended from there.
  int rest = (int)(end - p);
  if (rest > 0) memmove(s.buf, p, (size_t)rest);
  s.fill = rest > 0 ? rest : 0;
  s.buf[s.fill] = 0;
}

// Reads whatever has arrived for every busy helper and restarts helpers past their deadline.
void ex_poll(void) {
  mutex_guard lock(pool_take, pool_release);
  g_mu_step.store(1);
  int n = g_count.load();
  // One look at every busy pipe; only those with bytes or a gone writer are asked further.
  struct pollfd look[EX_MAX_HELPERS];
  // Slots that are not busy get descriptor -1, which poll skips and reports with revents 0.
  for (int i = 0; i < n; ++i)
    look[i] = pollfd{g_slot[i].state == P_BUSY ? g_slot[i].out_fd : -1, POLLIN, 0};
  if (poll(look, (nfds_t)n, 0) < 0)
    for (int i = 0; i < n; ++i) look[i].revents = POLLIN;  // ask each one itself
  long long t = now_ms();
  for (int i = 0; i < n; ++i) {
    ex_slot &s = g_slot[i];
    if (s.state != P_BUSY) continue;
    // Silent but still in time, so there is nothing to do. A busy slot without an output pipe is
    // let through on purpose: it gets ready = -1 below and is restarted.
    if (look[i].revents == 0 && s.out_fd >= 0 && t <= s.deadline) continue;
    // The clock is read again because a restart or a slow read for an earlier slot may have used
    // up time since t was taken.
    if (now_ms() > s.deadline) {
      err("ex_auth: spawn poll timeout %d seconds\n", g_poll_timeout.load());
      g_timeouts++;
      ex_restart_child(i, "poll timeout");
      continue;
    }
    int ready = s.out_fd >= 0 ? spawn_nready(s.out_fd) : -1;
    if (ready < 0) {
      ex_restart_child(i, "poll timeout 2");
      break;
    }
    if (ready > 0) {
      long long t0 = now_ms();
      ex_read_reply(i);
      long long took = (now_ms() - t0) / 1000;
      if (took > 2) err("ex_auth: Delay reading from pipe %d seconds\n", (int)took);
    }
  }
  g_mu_step.store(0);
}

// Request lines end at their first CR or LF and always carry one LF.
std::string normalise(const char *request) {
  // "lookup bob\r\nset x" becomes "lookup bob\n", and an empty request becomes a single line feed.
  std::string line(request, strcspn(request, "\r\n"));
  line += '\n';
  return line;
}

// Under the pool lock: what a caller waits on for the slot's reply.
struct wait_point {
  int fd;
  int wake;
  long long deadline;
};

wait_point wait_of(const ex_slot &s) { return wait_point{s.out_fd, s.wake, s.deadline}; }

// Output that came while no request was out answers none of them: it goes before the next
// request is sent, so every reply belongs to the request it follows.
void drop_unasked(int i) {
  ex_slot &s = g_slot[i];
  // A partial line left over from earlier output would otherwise become the start of the next
  // reply.
  s.fill = 0;
  char junk[4096];
  // Reads at most 16 times 4095 bytes, 65520 in all, without waiting, so a helper that keeps
  // writing cannot hold the pool lock forever.
  for (int turn = 0; turn < 16 && s.out_fd >= 0 && spawn_nready(s.out_fd) > 0; ++turn) {
    int n = spawn_read_timed(s.out_fd, junk, (int)sizeof junk - 1, 0);
    if (n <= 0) break;
    junk[n] = 0;
    junk[strcspn(junk, "\r\n")] = 0;
    err("ex_auth: helper %d sent (%.200s) with no request out, dropped\n", i, junk);
  }
}

void ex_send(int i, const char *request, char *reply, int size, int *done, int *process) {
  ex_slot &s = g_slot[i];
  // Noted before the write, since a failed write replaces the helper. The caller later compares
  // this value with the slot, and so does not restart a helper that never saw its request.
  if (process) *process = s.process;
  if (!g_info.load()) {
    lib_snprintf(reply, size, "-ERR ex_init was not called");
    *done = 1;
    return;
  }
  drop_unasked(i);
  s.reply = s.reply2 = reply;
  s.size = s.size2 = size;
  s.done = done;
  s.served++;
  std::string line = normalise(request);
  int w = spawn_write(s.in_fd, line.data(), (int)line.size());
  // The slot becomes busy even when the write failed, because ex_reset answers the caller of a
  // busy slot and no other. Set after the reset instead, done would stay 0 and the caller would go
  // on waiting.
  s.state = P_BUSY;
  s.last_request = now_ms();
  s.deadline = s.last_request + (long long)g_poll_timeout.load() * 1000;
  if (w <= 0 && line.size() > 1) {
    err("ex_auth: spawn_write failed\n");
    ex_reset(i, "spawn write failed");
  }
}

void bad_chars_reply(const char *request, char *reply, int size) {
  char word[1000];
  lib_str_word(word, request, 2);
  if (word[0])
    lib_snprintf(reply, size,
                 "-ERR %s command contains ascii character(s) outside the range 32-126, try "
                 "g_authent_allow_badascii",
                 word);
  else
    lib_snprintf(reply, size,
                 "-ERR command is malformed and contains ascii character(s) outside the range "
                 "32-126, setting g_authent_allow_badascii");
  if (!g_error.load()) return;
  // The password (third word of check and set) is never shown.
  int hide = strncmp(request, "check ", 6) == 0 || strncmp(request, "set ", 4) == 0;
  err("ex_dump: Bad command line:\n");
  std::string out;
  int wordno = 1, hidden = 0;
  for (const unsigned char *c = (const unsigned char *)request; *c; ++c) {
    if (*c == ' ') wordno++;
    char item[32];
    if (hide && wordno == 3 && *c != ' ') {
      // The password appears as one "xxxx" whatever its length, so the log does not give its
      // length away: for "check bob pw" the p writes the mark and the w is skipped.
      if (hidden) continue;
      hidden = 1;
      snprintf(item, sizeof item, "xxxx ");
    } else {
      snprintf(item, sizeof item, "(%c)(%02x) ", (*c >= 32 && *c < 127) ? *c : '.', *c);
    }
    // Output is flushed before it reaches 990 characters, which keeps each piece well inside the
    // 2000-byte text of vlog. A shown byte takes 8 characters, such as "(a)(61) ".
    if (out.size() + strlen(item) >= 990) {
      err("ex_dump: %s\n", out.c_str());
      out.clear();
    }
    out += item;
  }
  if (!out.empty()) err("ex_dump: %s\n", out.c_str());
}

// A request with a byte outside 32..126 when the check is on.
int has_bad_ascii(const char *request) {
  for (const unsigned char *c = (const unsigned char *)request; *c; ++c)
    if (*c < 32 || *c > 126) return 1;
  return 0;
}

// Stuck-helper check while a caller waits for a free helper.
void stuck_check(void) {
  mutex_guard lock(pool_take, pool_release);
  long long t = now_ms();
  int n = g_count.load();
  for (int i = 0; i < n; ++i) {
    ex_slot &s = g_slot[i];
    int age = (int)((t - s.last_request) / 1000);
    const char *label = s.label ? s.label : "none";
    // ex_poll normally restarts an overdue helper, so 90 seconds past the deadline means that
    // nobody is polling. The 900-second limit counts from the sending of the request, which new
    // lines do not renew, so it also ends a search that is still delivering data while others
    // queue for a helper.
    int stuck = s.state == P_BUSY && (age > 900 || t - s.deadline > 90000);
    if (stuck) {
      err("ex_auth: busy[%d] state=%d user=%s age=%d\n", i, s.state, label, age);
      ex_restart_child(i, "ninety second restart while waiting");
    } else {
      info("ex_auth: busy[%d] state=%d user=%s age=%d\n", i, s.state, label, age);
    }
  }
}

// Sends the request to a free helper, waiting for one as long as it takes. The slot, or -1 when
// the request was answered without a helper.
int ex_dispatch(const char *request, char *reply, int size, int *done, ex_line_fn fn, void *context,
                const char *label, wait_point *w, int *process = nullptr) {
  *done = 0;
  if (!g_info.load()) {
    lib_snprintf(reply, size, "-ERR ex_init was not called");
    *done = 1;
    return -1;
  }
  if (g_check_chars.load() && has_bad_ascii(request)) {
    bad_chars_reply(request, reply, size);
    *done = 1;
    return -1;
  }
  long long next_note = 0, next_stuck = 0;
  for (int turn = 0;; ++turn) {
    unsigned gen;
    {
      mutex_guard lock(pool_take, pool_release);
      int n = g_count.load();
      if (++g_cursor >= n) g_cursor = 0;
      // The first pass runs from the cursor to the end, the second over all slots. With 4 helpers
      // and the cursor at 2 the order is 2, 3, then 0, 1, 2, 3.
      for (int pass = 0; pass < 2; ++pass) {
        for (int i = pass == 0 ? g_cursor : 0; i < n; ++i) {
          ex_slot &s = g_slot[i];
          if (s.state != P_READY) continue;
          int after = g_restart_after.load();
          // served counts requests already sent to this helper, so with a limit of 100 it is
          // replaced before its 102nd request. This happens while the slot is free, so no caller
          // loses a reply.
          if (after > 0 && s.served > after) {
            info("ex_auth: %d lookup done, restart after %d, restarting...", s.served, after);
            ex_restart_child(i, pass == 0 ? "auto restart" : "auto restart2");
            if (s.state != P_READY) continue;
          }
          s.fn = fn;
          s.context = context;
          // The slot keeps its own copy of the label, which stays after the request for the log
          // and for failure replies until the next dispatch or ex_free_labels replaces or frees
          // it.
          if (s.label) DFREE(s.label);
          s.label = DSTRDUP(label ? label : "none");
          ex_send(i, request, reply, size, done, process);
          *w = wait_of(s);
          return i;
        }
      }
      std::lock_guard<std::mutex> g(g_free_mu);
      // Noted while the pool lock is still held. A helper freed between this scan and the sleep
      // below changes the counter, so wait_for returns at once instead of missing it. g_free_mu is
      // taken after the pool lock or alone, never the other way round, which rules out a deadlock
      // between the two.
      gen = g_free_gen;
    }
    long long t = now_ms();
    if (turn == 0) {
      next_note = t + 300;
      next_stuck = t + 4000;
    }
    if (t >= next_note) {
      info("ex_auth: Waiting for authent slave to lookup %s\n", label ? label : "none");
      next_note = t + 3000;
    }
    if (t >= next_stuck) {
      stuck_check();
      next_stuck = t + 4000;
    }
    std::unique_lock<std::mutex> lk(g_free_mu);
    // The short limits, 10 ms at first and 100 ms later, bring the loop back to the log note and
    // stuck_check even when no helper is freed.
    g_free_cv.wait_for(lk, std::chrono::milliseconds(turn == 0 ? 10 : 100),
                       [&] { return g_free_gen != gen; });
  }
}

// Waits until the request sent to slot i is complete, reading replies for every waiting caller.
// w holds what the dispatch saw of the slot, so the first wait needs no lock.
void ex_wait(int i, int *done, wait_point w) {
  for (int turn = 1;; ++turn) {
    if (turn % 30 == 0) trace("Authent[polling %d...]\n", i);
    // The extra millisecond makes the sleep end just after the deadline, as ex_poll acts when the
    // clock is past it. With 400 ms left the wait is 401 ms. Waits are capped at one second, and a
    // deadline already passed gives 100 ms.
    long long left = w.deadline - now_ms() + 1;
    int ms = left <= 0 ? 100 : left > 1000 ? 1000 : (int)left;
    struct pollfd p[2] = {{w.fd, POLLIN, 0}, {w.wake, POLLIN, 0}};
    int rc = poll(p, 2, ms);
    // A ring may be left over from the slot's previous request, whose caller read its own reply
    // and returned without draining. That costs one extra turn, since *done decides below.
    if (rc > 0 && (p[1].revents & POLLIN)) drain(w.wake);
    // One lock spans the reading and the look at *done. Whoever completes this request does so
    // under the same lock, so after the return nobody writes to done or the reply any more.
    mutex_guard lock(pool_take, pool_release);
    ex_poll();
    if (*done) return;
    w = wait_of(g_slot[i]);
  }
}

int run_request(const char *request, char *reply, int size, ex_line_fn fn, void *context,
                const char *label, int *process = nullptr) {
  // done and the reply buffer must outlive the request, so this does not return before ex_wait has
  // seen it completed.
  int done = 0;
  wait_point w;
  int slot = ex_dispatch(request, reply, size, &done, fn, context, label, &w, process);
  if (slot >= 0) ex_wait(slot, &done, w);
  return slot;
}

// ---- Request checks: nothing a caller passes may add words or lines to a request ----

int has_ctl(const char *text) {
  // Bytes are read as unsigned so that those from 128 up, as in UTF-8 names, pass; as signed
  // values they would be negative and refused.
  for (const unsigned char *c = (const unsigned char *)text; *c; ++c)
    if (*c < 32) return 1;
  return 0;
}

// 1 when the user may go into a request; else the refusal is in reply.
int user_ok(const char *user, char *reply, int size) {
  if (!user[0]) {
    lib_snprintf(reply, size, "-ERR no username entered");
    return 0;
  }
  if (has_ctl(user)) {
    lib_snprintf(reply, size, "-ERR invalid characters in username");
    return 0;
  }
  if (strchr(user, ' ')) {
    lib_snprintf(reply, size, "-ERR %.100s username cannot contain spaces", user);
    return 0;
  }
  return 1;
}

int password_ok(const char *user, const char *password, char *reply, int size) {
  // A blank would shift the words of the request: the password "a b" in "check bob a b" would
  // arrive as the password a followed by an extra field b.
  if (has_ctl(password) || strchr(password, ' ')) {
    lib_snprintf(reply, size, "-ERR %.100s invalid characters in password", user);
    return 0;
  }
  if (strlen(password) > EX_FIELD_MAX) {
    lib_snprintf(reply, size, "-ERR %.100s password too long", user);
    return 0;
  }
  return 1;
}

int all_blank(const char *text) {
  // Empty text counts as blank too, so ex_check answers an empty password with "no password
  // entered" and sends nothing.
  for (; *text; ++text)
    if (*text != ' ' && *text != '\t') return 0;
  return 1;
}

// The second word of a reply, when a blank follows it, equals the user (any case).
int names_user(const char *reply, const char *user, std::string &second) {
  // For user "bob", "+OK Bob mail" matches, while "+OK bob" does not because no blank ends the
  // name, and second stays empty.
  const char *a = strchr(reply, ' ');
  if (!a) return 0;
  ++a;
  const char *b = strchr(a, ' ');
  if (!b) return 0;
  second.assign(a, (size_t)(b - a));
  return second.size() == strlen(user) && strncasecmp(a, user, second.size()) == 0;
}

void restart_if_same(int slot, int process, const char *reason) {
  mutex_guard lock(pool_take, pool_release);
  // Another caller may already have had it restarted.
  if (g_slot[slot].process == process) ex_restart_child(slot, reason);
}

// 1 when the reply names the user. A reply for someone else (or for nobody) means the helper
// lost track of its requests: it is restarted.
int reply_is_users(int slot, int process, const char *user, const char *reply) {
  std::string second;
  // A "-DEAD" reply that names the user still counts as the answer to this request, but its helper
  // is replaced before the next one.
  if (names_user(reply, user, second)) {
    if (strncmp(reply, "-DEAD", 5) == 0) {
      err("ex_auth: resetting (%s)\n", reply);
      restart_if_same(slot, process, "dead response");
    }
    return 1;
  }
  if (!second.empty())
    err("ex_auth: Wrong user returned, trying again got (%s) wanted (%s)\n", second.c_str(), user);
  info("ex_auth: Bad response (%s)\n", reply);
  restart_if_same(slot, process, "bad response");
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Set-up

int ex_init(log_hook_fn info_fn, log_hook_fn error_fn, int count, const char *command) {
  // The lock and the eventfds are made once and kept over later ex_init calls, since other threads
  // may be using them by then.
  std::call_once(g_mu_once, [] {
    g_mu = th_mutex_new("ex_mutex", __FILE__, __LINE__);
    for (auto &s : g_slot) {
      s.in_fd = s.out_fd = -1;
      s.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (s.wake >= 0) dfopen_raw(s.wake, DFOPEN_RAW_OPEN, __FILE__, __LINE__);
    }
  });
  {
    mutex_guard lock(pool_take, pool_release);
    // Either hook stands in for a missing one. With both null g_info stays null, and requests are
    // refused as if ex_init had not been called.
    g_error.store(error_fn ? error_fn : info_fn);
    g_info.store(info_fn ? info_fn : error_fn);
    if (count < 1) count = 1;
    if (count > EX_MAX_HELPERS) count = EX_MAX_HELPERS;
    g_count.store(count);
    lib_ncpy(g_command, command ? command : "", EX_COMMAND_MAX);
    g_stopping.store(0);
    g_dead.store(0);
  }
  ex_start();
  return 1;
}

int ex_init_spawn_cmd(const char *command) {
  mutex_guard lock(pool_take, pool_release);
  lib_ncpy(g_command, command ? command : "", EX_COMMAND_MAX);
  return 1;
}

int ex_start(void) {
  mutex_guard lock(pool_take, pool_release);
  int n = g_count.load();
  for (int i = 0; i < n; ++i) {
    ex_slot &s = g_slot[i];
    // Running helpers are left alone, so a further call just fills the gaps, for instance after
    // ex_shutdown or an earlier failed start.
    if (s.process > 0) continue;
    info("ex_auth: Starting [%d]\n", i);
    if (ex_spawn(i)) {
      set_ready(s);
      info("ex_auth: ready [%d]\n", i);
    } else {
      g_dead.store(1);
    }
  }
  return 1;
}

int ex_count(void) { return g_count.load(); }

// ---------------------------------------------------------------------------------------------
// Requests

int ex_check(const char *user, const char *password, char *reply, int size, const char *extra) {
  if (!reply || size < 1) return 0;
  reply[0] = 0;
  if (!user) user = "";
  // Checked before anything is sent, because the "%.100s" formats cut silently and a shortened
  // name could be another user's.
  if (strlen(user) >= EX_USER_MAX + 1) {
    lib_snprintf(reply, size, "-ERR invalid long username");
    return 0;
  }
  if (password && all_blank(password)) {
    lib_snprintf(reply, size, "-ERR no password entered");
    return 0;
  }
  if (!user_ok(user, reply, size)) return 0;
  if (password && !password_ok(user, password, reply, size)) return 0;
  if (extra && (has_ctl(extra) || strchr(extra, ' ') || strlen(extra) > EX_FIELD_MAX)) {
    lib_snprintf(reply, size, "-ERR %.100s invalid characters in request", user);
    return 0;
  }
  if (g_dead.load()) {
    lib_snprintf(reply, size, "-DEAD %.100s Spawn of authent process failed, examine log file and fix",
                 user);
    return 0;
  }
  // The longest request is "check " with three fields of 100 characters and two blanks: 6 + 300 +
  // 2 = 308 characters and the final zero.
  char request[400];
  if (password) {
    if (extra && *extra)
      lib_snprintf(request, sizeof request, "check %.100s %.100s %.100s", user, password, extra);
    else
      lib_snprintf(request, sizeof request, "check %.100s %.100s", user, password);
    trace("Authent[check %.100s xxxx]\n", user);
  } else {
    lib_snprintf(request, sizeof request, "lookup %.100s", user);
    trace("Authent[lookup %.100s]\n", user);
  }
  int done = 0, process = 0;
  wait_point w;
  int slot = ex_dispatch(request, reply, size, &done, nullptr, nullptr, user, &w, &process);
  if (slot < 0) return 0;
  ex_wait(slot, &done, w);
  // The name is compared before the sign. A "+OK" meant for someone else thus never counts as a
  // login, and the helper that sent it is restarted.
  return reply_is_users(slot, process, user, reply) && reply[0] == '+';
}

int ex_check_plain(const char *user, const char *password, char *reply, int size) {
  return ex_check(user, password, reply, size, nullptr);
}

int ex_lookup(const char *user, char *reply, int size) {
  if (!reply || size < 1) return 0;
  reply[0] = 0;
  if (!user) user = "";
  if (!user_ok(user, reply, size)) return 0;
  if (strlen(user) > EX_USER_MAX) {
    lib_snprintf(reply, size, "-ERR invalid long username");
    return 0;
  }
  trace("Authent[lookup %.100s]\n", user);
  char request[200];
  lib_snprintf(request, sizeof request, "lookup %.100s", user);
  int process = 0;
  int slot = run_request(request, reply, size, nullptr, nullptr, user, &process);
  if (slot < 0) return reply[0] == '+';
  if (!reply_is_users(slot, process, user, reply)) {
    // Another user's attributes are no answer for this one.
    lib_snprintf(reply, size, "-ERR %.100s reply named another user", user);
    return 0;
  }
  return reply[0] == '+';
}

int ex_lookup(const char *user, const char *, char *reply, int size) {
  return ex_lookup(user, reply, size);
}

int ex_set(const char *user, const char *password, const char *attrs, char *reply, int size) {
  if (!reply || size < 1) return 0;
  reply[0] = 0;
  if (!user) user = "";
  if (!password) password = "(NULL)";
  if (!attrs) attrs = "";
  if (!user_ok(user, reply, size)) return 0;
  // "(NULL)" is the word sent in the password's place when the caller gave none, so it skips the
  // password checks.
  if (strcmp(password, "(NULL)") != 0 && !password_ok(user, password, reply, size)) return 0;
  if (has_ctl(attrs)) {
    lib_snprintf(reply, size, "-ERR %.100s invalid characters in attributes", user);
    return 0;
  }
  trace("Authent[set %s xxxx %s]\n", user, attrs);
  // The 7 covers "set ", two blanks and the final zero. For bob, pw and a=1 that is 3 + 2 + 3 + 7
  // = 15 bytes, and "set bob pw a=1" has 14 characters.
  size_t len = strlen(user) + strlen(password) + strlen(attrs) + 7;
  char *request = (char *)DMALLOC(len);
  snprintf(request, len, "set %s %s %s", user, password, attrs);
  run_request(request, reply, size, nullptr, nullptr, user);
  DFREE(request);
  return reply[0] == '+';
}

int ex_del(const char *user, char *reply, int size) {
  if (!reply || size < 1) return 0;
  reply[0] = 0;
  if (!user) user = "";
  if (!user_ok(user, reply, size)) return 0;
  trace("Authent[del %.100s]\n", user);
  char request[200];
  lib_snprintf(request, sizeof request, "del %.100s", user);
  run_request(request, reply, size, nullptr, nullptr, user);
  return reply[0] == '+';
}

int ex_search(const char *text, char *reply, int size, ex_line_fn fn, void *context) {
  if (!reply || size < 1) return 0;
  reply[0] = 0;
  if (!text) text = "";
  if (has_ctl(text)) {
    lib_snprintf(reply, size, "-ERR invalid characters in search");
    return 0;
  }
  trace("Authent[search %.100s]\n", text);
  char request[200];
  lib_snprintf(request, sizeof request, "search %.100s", text);
  // Matches arrive as "+DATA" lines through fn, and reply ends up with the closing line. That line
  // need not name a user, so names_user is not applied here.
  run_request(request, reply, size, fn, context, "none");
  return reply[0] == '+';
}

// ---------------------------------------------------------------------------------------------
// Restart and stop

int ex_restart(void) {
  // Requests still out are answered with an error by ex_shutdown before the new helpers start.
  if (g_stopping.load()) return 1;
  info("ex_auth: restart called, first shutting down old ones\n");
  ex_shutdown();
  info("ex_auth: restart: now starting new ones\n");
  ex_start();
  info("ex_auth: restart: finished\n");
  return 1;
}

int ex_shutdown(void) { return ex_kill_all(0); }

int ex_kill_all(int nolock) {
  // With nolock set the pool lock is not taken, so the caller must make sure that no other thread
  // is using the slots.
  if (!nolock) ex_mutex_wait(__LINE__);
  // Runs over the whole table rather than g_count, so helpers started under a larger count are
  // stopped as well.
  for (auto &s : g_slot)
    if (s.in_fd >= 0) spawn_write_text(s.in_fd, "exit\n");
  // Up to 100 ms in all for the helpers to leave by themselves.
  long long end = now_ms() + 100;
  for (auto &s : g_slot) {
    if (s.process <= 0) continue;
    // The 100 ms are shared: if the first helper takes 70 ms to leave, 30 remain for the others.
    // close_helper kills whatever is still there.
    long long left = end - now_ms();
    if (left > 0) spawn_wait_ms(s.process, (int)left, nullptr);
  }
  for (auto &s : g_slot) {
    if (s.state == P_BUSY) fail_request(s, "shutdown");
    if (s.state != P_NONE) set_ready(s);
    close_helper(s);
    if (s.buf) DFREE(s.buf);
    // Both pointers go back to null together, which integrity relies on; ex_read_reply makes a new
    // buffer at the next reply.
    s.buf = s.buf2 = nullptr;
    s.fill = 0;
  }
  if (!nolock) ex_mutex_release(__LINE__);
  return 1;
}

int ex_stop(void) {
  // Prevents new starts and frees the environment, but leaves running helpers as they are;
  // ex_kill_all ends those.
  g_stopping.store(1);
  mutex_guard lock(pool_take, pool_release);
  spawn_env_free(g_env, g_env_count);
  g_env_count = 0;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Settings

int ex_set_trace(int flag) { return g_trace.exchange(flag); }
int ex_set_check_chars(int flag) { return g_check_chars.exchange(flag); }

int ex_set_restart_after(int count) {
  g_restart_after.store(count < 0 ? 0 : count);
  return 1;
}

int ex_set_poll_timeout(int seconds) {
  // Accepts 3 to 900 seconds, and anything else gives the default. The value actually used is
  // returned. Deadlines already set keep their time until the next line or request.
  if (seconds <= 2 || seconds > 900) seconds = EX_POLL_TIMEOUT;
  g_poll_timeout.store(seconds);
  return seconds;
}

int ex_timeouts(void) { return g_timeouts.load(); }

int ex_set_env(char **list) {
  mutex_guard lock(pool_take, pool_release);
  // A list is added to the entries already there, up to SPAWN_ENV_MAX. Null replaces them with the
  // file's entries or, when it yields none, with the defaults. Running helpers keep the
  // environment they were started with.
  if (list) {
    for (int i = 0; list[i] && g_env_count < SPAWN_ENV_MAX; ++i)
      spawn_env_add(g_env, &g_env_count, list[i]);
    return 1;
  }
  spawn_env_free(g_env, g_env_count);
  g_env_count = spawn_env_loadfile("authent.env", g_env, SPAWN_ENV_ROOM);
  if (g_env_count == 0) g_env_count = spawn_env_default(g_env);
  return 1;
}

int ex_env_set(const char *name, const char *value) {
  mutex_guard lock(pool_take, pool_release);
  if (g_env_count >= SPAWN_ENV_MAX) return 0;
  return spawn_env_set(g_env, &g_env_count, name, value);
}

// ---------------------------------------------------------------------------------------------
// Attributes

int ex_attr_get(const char *line, const char *name, char *value, char *rest, int size) {
  if (value && size > 0) value[0] = 0;
  // rest starts as the whole line, so it is usable even when the name is not found.
  if (rest && size > 0) lib_ncpy(rest, line ? line : "", size - 1);
  if (!line || !name || !*name) return 0;
  size_t nlen = strlen(name);
  const char *p = line;
  while (*p) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    const char *word = p;
    // A word runs to the next blank, a double-quoted part included.
    int quoted = 0;
    for (; *p; ++p) {
      if (*p == '"') quoted = !quoted;
      else if (!quoted && (*p == ' ' || *p == '\t')) break;
    }
    // The character after the name must be "=", so "quota" does not match "quota2=5". In quota=5
    // dir="a b" x=1 the name DIR gives the value a b, and rest becomes quota=5 x=1.
    if (strncasecmp(word, name, nlen) != 0 || word[nlen] != '=') continue;
    const char *v = word + nlen + 1;
    std::string val;
    if (*v == '"') {
      const char *q = strchr(v + 1, '"');
      // Without a closing quote the word runs to the end of the line, and so does the value.
      val.assign(v + 1, q && q < p ? (size_t)(q - v - 1) : (size_t)(p - v - 1));
    } else {
      val.assign(v, (size_t)(p - v));
    }
    if (value && size > 0) lib_ncpy(value, val.c_str(), size - 1);
    if (rest && size > 0) {
      std::string r(line, (size_t)(word - line));
      const char *after = p;
      while (*after == ' ' || *after == '\t') ++after;
      // When the removed word was the last one, the blanks before it would be left hanging at the
      // end.
      if (!r.empty() && !*after) {
        while (!r.empty() && (r.back() == ' ' || r.back() == '\t')) r.pop_back();
      }
      r += after;
      lib_ncpy(rest, r.c_str(), size - 1);
    }
    return 1;
  }
  return 0;
}

namespace {

// A blank, quote or "=" in a name would change how ex_attr_get splits the line. Values may hold
// blanks and "=", as they are written in quotes, but no quote of their own.
int attr_name_ok(const char *name) {
  return name && *name && !strpbrk(name, " \t\"=") && !has_ctl(name);
}
int attr_value_ok(const char *value) { return value && !strchr(value, '"') && !has_ctl(value); }

// The attribute words of a lookup reply: what follows its fourth blank.
std::string reply_attrs(const char *reply) {
  const char *p = reply;
  // "+OK bob x y quota=5" gives "quota=5"; a reply with fewer than four blanks gives an empty
  // text.
  for (int blanks = 0; *p && blanks < 4; ++p)
    if (*p == ' ') ++blanks;
  return p;
}

std::string attrs_without(const std::string &attrs, const char *name) {
  std::string cur = attrs;
  // The text shrinks with each round, so a buffer of the first length is enough. The loop also
  // removes repeated entries of the same name and ends once none is left.
  std::vector<char> rest(cur.size() + 1);
  while (ex_attr_get(cur.c_str(), name, nullptr, rest.data(), (int)rest.size())) cur = rest.data();
  return cur;
}

int set_attrs(const char *user, const std::string &attrs, char *reply, int size) {
  return ex_set(user, "(NULL)", attrs.c_str(), reply, size);
}

}  // namespace

int ex_set_attr(const char *user, const char *name, const char *value, char *reply, int size) {
  if (!reply || size < 1) return 0;
  if (!attr_name_ok(name) || !attr_value_ok(value)) {
    lib_snprintf(reply, size, "-ERR invalid attribute");
    return 0;
  }
  // The lookup reply travels through the caller's buffer, so size must hold the whole line:
  // attributes cut off there would be missing from the list written back. A failed lookup ends the
  // change, with its error left in reply.
  if (!ex_lookup(user, reply, size)) return 0;
  std::string attrs = attrs_without(reply_attrs(reply), name);
  if (!attrs.empty()) attrs += ' ';
  // The new entry goes to the end. With quota=5 dir="/a", setting quota to 9 gives dir="/a"
  // quota="9".
  attrs += std::string(name) + "=\"" + value + "\"";
  return set_attrs(user, attrs, reply, size);
}

int ex_set_attrs(const char *user, pair *list, char *reply, int size) {
  if (!reply || size < 1) return 0;
  if (!ex_lookup(user, reply, size)) return 0;
  std::string attrs = reply_attrs(reply);
  for (pair *p = list; p; p = p->next) {
    // Unusable pairs are passed over, unlike in ex_set_attr, which refuses the call. When a name
    // occurs twice in the list, the later value wins.
    if (!attr_name_ok(p->name) || !attr_value_ok(p->value)) continue;
    attrs = attrs_without(attrs, p->name);
    if (!attrs.empty()) attrs += ' ';
    attrs += std::string(p->name) + "=\"" + p->value + "\"";
  }
  return set_attrs(user, attrs, reply, size);
}

int ex_free_labels(void) {
  mutex_guard lock(pool_take, pool_release);
  for (auto &s : g_slot) {
    if (s.label) DFREE(s.label);
    // Code that reads a label shows "none" for null, and the next dispatch sets a new one.
    s.label = nullptr;
  }
  return 1;
}
