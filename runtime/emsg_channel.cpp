// Channel logs and the special logs: in.log, kmsg.log, bkt.log, wweb.log, fatal.log,
// login_failed.log, per-user logs and dated appends.
#include "runtime/emsg_channel.h"

#include <ctype.h>
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "runtime/dfopen.h"
#include "runtime/emsg.h"
#include "runtime/emsg_internal.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_cut.h"
#include "runtime/lib_file.h"
#include "runtime/mutex.h"
#include "runtime/syslog.h"
#include "runtime/thread.h"
#include "runtime/trace.h"

namespace {

constexpr std::memory_order rlx = std::memory_order_relaxed;
constexpr int k_stream_buf = 32000;
constexpr long long k_channel_limit = 2000000;
constexpr long long k_special_limit = 1000000;
constexpr long long k_web_limit = 100000;
constexpr long long k_user_limit = 5000000;
constexpr long long k_dated_limit = 50048576;
constexpr int k_lock_ms = 5000;
constexpr int k_busy_wait_ms = 5000;

struct channel_name {
  const char *file;
  const char *rotated;
  bool echo;  // copied into the main log as an info line
};

const channel_name k_channels[EMSG_CHANNELS] = {
    {"pop.log", "pop2.log", true},
    {"smtp.log", "smtp2.log", true},
    {"send.log", "send2.log", true},
    {"imap.log", "imap2.log", false},  // only with the imap echo switch
    {"avast.stat", "avast2.stat", true},
    {"thread.log", "thread2.log", true},
    {"mirror.log", "mirror2.log", false},
    {"zarvoplus.log", "zarvoplus2.log", true},
    {"zarvoplusd.log", "zarvoplusd2.log", false},
    {"limit.log", "limit2.log", true},
    {"spf.log", "spf2.log", false},
    {"convert.log", "convert2.log", true},
    {"allow.log", "allow2.log", true},
    {"avast.log", "avast2.log", true},
    {"allowed.log", "allowed2.log", true},
    {"posting.log", "posting2.log", true},
    {"used.log", "used2.log", true},
    {"ldap.log", "ldap2.log", true},
    {"rbl.log", "rbl2.log", true},
    {"setused.log", "setused2.log", true},
    {"bank.log", "bank2.log", true},
    {"blogs.log", "blogs2.log", true},
    {"zarvoweb.log", "zarvoweb2.log", true},
    {"bounce_drop.log", "bounce_drop2.log", true},
    {"ndb.log", "ndb2.log", false},
    {"feedout.log", "feedout2.log", true},
    {"body.log", "body2.log", true},
    {"tell.log", "tell2.log", true},
    {"crc.log", "crc2.log", true},
    {"mdb.log", "mdb2.log", true},
    {"mfilter.log", "mfilter2.log", true},
    {"misc.log", "misc2.log", true},
};

// Each channel's stream and size belong to the thread that holds its busy mark; the busy count
// itself is changed under kind 98.
FILE *g_ch_file[EMSG_CHANNELS];
long long g_ch_size[EMSG_CHANNELS];
std::atomic<int> g_ch_busy[EMSG_CHANNELS];
// A release wakes the writers waiting for its channel: a fixed nap would hold every log line of a
// busy channel (one per stored article on the send channel) up to its length.
std::mutex g_ch_wake_m;
std::condition_variable g_ch_wake;
std::atomic<int> g_ch_taken[EMSG_CHANNELS];
std::atomic<int> g_ch_dropped[EMSG_CHANNELS];
std::atomic<int> g_ch_refused{0};

std::atomic<long long> g_feed_size{2000000};
std::atomic<long long> g_feedout_size{2000000};
std::atomic<long long> g_smtp_size{0};
std::atomic<int> g_imap_flush{0};
std::atomic<int> g_imap_echo{0};
std::atomic<int> g_zp_info{1};
std::atomic<int> g_zp_debug{1};
char g_log_dir[EMSG_TEXT_SIZE];

// Under kind 4.
FILE *g_kmsg;
long long g_kmsg_size;
FILE *g_fatal;
long long g_fatal_size;
FILE *g_login;
long long g_login_size;
FILE *g_user;
long long g_user_size;
char g_user_name[EMSG_TEXT_SIZE] = "nonexxx";
// Under kind 95.
FILE *g_bkt;
long long g_bkt_size;
FILE *g_web;
long long g_web_size;

std::atomic<long long> g_daily_noted{0};
std::atomic<long long> g_start_s{0};

bool valid_channel(int ch) { return ch >= 0 && ch < EMSG_CHANNELS; }

// A channel line's "stamp:thread: " lead into head; its length.
// Joined by hand: a line or more an article, where printf cost several times the copies.
size_t channel_line_head(char *head, size_t size) {
  char text[LIB_STAMP_SIZE + 24];
  lib_log_stamp(text);
  size_t n = strlen(text);
  text[n++] = ':';
  n = (size_t)(std::to_chars(text + n, text + sizeof text - 2, emsg_thread_id()).ptr - text);
  text[n++] = ':';
  text[n++] = ' ';
  n = std::min(n, size - 1);
  memcpy(head, text, n);
  head[n] = 0;
  return n;
}

// "%s:%d: %s": stamp, thread id, text.
int write_channel_line(FILE *f, const char *text) {
  char head[LIB_STAMP_SIZE + 24];
  size_t n = channel_line_head(head, sizeof head);
  size_t wrote = fwrite(head, 1, n, f);
  if (wrote == n) wrote += fwrite(text, 1, strlen(text), f);
  return (int)wrote;
}

// A channel line to a special log in the working folder (the caller holds its kind). Past its
// limit the file is removed, or takes its rotated name when it has one.
void special_line(FILE *&f, long long &size, const char *name, const char *rotated,
                  long long limit, const char *text) {
  if (!f) f = emsg_open_log(name, "a", &size);
  if (!f) return;
  size += write_channel_line(f, text);
  if (size <= limit) return;
  emsg_close_file(f);
  if (rotated) {
    remove(rotated);
    rename(name, rotated);
  } else {
    remove(name);
  }
  size = 0;
}

long long channel_limit(int ch) {
  if (ch == EMSG_CH_SEND) return g_feed_size.load(rlx);
  if (ch == EMSG_CH_FEEDOUT) return g_feedout_size.load(rlx);
  if (ch == EMSG_CH_SMTP && g_smtp_size.load(rlx) > 0) return g_smtp_size.load(rlx);
  return k_channel_limit;
}

bool channel_echoes(int ch) {
  if (ch == EMSG_CH_IMAP) return g_imap_echo.load(rlx) != 0;
  return k_channels[ch].echo;
}

// Closes the file and gives it its "2" name, replacing the older one.
void rotate_to(FILE *&f, const char *name, const char *rotated) {
  emsg_close_file(f);
  char from[EMSG_TEXT_SIZE], to[EMSG_TEXT_SIZE];
  emsg_log_file_path(name, from);
  emsg_log_file_path(rotated, to);
  remove(to);
  rename(from, to);
}

int vchannel(int ch, const char *fmt, va_list ap) {
  char text[LIB_CUT_ROOM];
  lib_vformat_cut(text, LIB_CUT_AT, fmt, ap);
  return emsg_channel(ch, "%s", text);
}

// A user name becomes part of a file name, so it must stay one plain name in the log folder.
bool safe_user_name(const char *user) {
  if (!user || !user[0]) return false;
  if (strstr(user, "..")) return false;
  for (const unsigned char *p = (const unsigned char *)user; *p; p++)
    if (*p == '/' || *p == '\\' || *p < 0x20 || *p == 0x7f) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Channels

namespace {

thread_local std::string *t_send_held;

// The channel taken: its file opened when it is not, then text (len bytes, or a line to stamp
// when len is negative) written, and the file turned over past its limit.
void channel_put(int channel, const char *text, long long len) {
  FILE *&f = g_ch_file[channel];
  if (!f) {
    char path[EMSG_TEXT_SIZE];
    f = emsg_open_log(emsg_log_file_path(k_channels[channel].file, path), "a", &g_ch_size[channel]);
  }
  if (!f) return;
  if (len < 0)
    g_ch_size[channel] += write_channel_line(f, text);
  else
    g_ch_size[channel] += (long long)fwrite(text, 1, (size_t)len, f);
  if (emsg_flush_get() || (channel == EMSG_CH_IMAP && g_imap_flush.load(rlx))) fflush(f);
  if (g_ch_size[channel] > channel_limit(channel)) {
    rotate_to(f, k_channels[channel].file, k_channels[channel].rotated);
    g_ch_size[channel] = 0;
  }
}

// A held line as write_channel_line would write it.
void hold_line(std::string *held, const char *text) {
  char head[LIB_STAMP_SIZE + 24];
  held->append(head, channel_line_head(head, sizeof head));
  held->append(text);
}

}  // namespace

int emsg_channel(int channel, const char *fmt, ...) {
  if (!valid_channel(channel)) {
    g_ch_refused.fetch_add(1, rlx);
    return 0;
  }
  char text[EMSG_LINE_ROOM];
  EMSG_FINISH(text, fmt);
  if (emsg_nolock_get()) return 0;
  if (channel == EMSG_CH_SEND && t_send_held) {
    hold_line(t_send_held, text);
    if (t_send_held->size() >= EMSG_IN_HELD_MAX) emsg_send_release(t_send_held);
  } else {
    if (!emsg_channel_take(channel)) return 0;
    channel_put(channel, text, -1);
    emsg_channel_release(channel);
  }
  if (channel_echoes(channel)) emsg_write_type(EMSG_TYPE_INFO, text);
  return 0;
}

int emsg_send_hold(std::string *held) {
  t_send_held = held;
  return 1;
}

int emsg_send_release(std::string *held) {
  if (held->empty()) return 1;
  // Lines that cannot be written now are dropped (and counted) as a single line would be.
  if (!emsg_nolock_get() && emsg_channel_take(EMSG_CH_SEND)) {
    channel_put(EMSG_CH_SEND, held->data(), (long long)held->size());
    emsg_channel_release(EMSG_CH_SEND);
  }
  held->clear();
  return 1;
}

int emsg_channel_take(int channel) {
  if (!valid_channel(channel)) {
    g_ch_refused.fetch_add(1, rlx);
    return 0;
  }
  long long start = lib_ms_clock();
  if (!mutex_plain_get_wait(MUTEX_TLOCK, 2000, __FILE__, __LINE__)) {
    g_ch_dropped[channel].fetch_add(1, rlx);
    return 0;
  }
  while (g_ch_busy[channel].load(rlx) > 0) {
    mutex_plain_free(MUTEX_TLOCK, __FILE__, __LINE__);
    if (lib_ms_clock() - start >= k_busy_wait_ms) {
      g_ch_dropped[channel].fetch_add(1, rlx);
      return 0;
    }
    {
      std::unique_lock<std::mutex> lk(g_ch_wake_m);
      g_ch_wake.wait_for(lk, std::chrono::milliseconds(k_busy_wait_ms - (lib_ms_clock() - start)),
                         [&] { return g_ch_busy[channel].load(rlx) <= 0; });
    }
    if (!mutex_plain_get_wait(MUTEX_TLOCK, 2000, __FILE__, __LINE__)) {
      g_ch_dropped[channel].fetch_add(1, rlx);
      return 0;
    }
  }
  g_ch_busy[channel].store(1, rlx);
  g_ch_taken[channel].fetch_add(1, rlx);
  mutex_plain_free(MUTEX_TLOCK, __FILE__, __LINE__);
  return 1;
}

int emsg_channel_release(int channel) {
  if (!valid_channel(channel)) {
    g_ch_refused.fetch_add(1, rlx);
    return 1;
  }
  if (!mutex_plain_get_wait(MUTEX_TLOCK, 160000, __FILE__, __LINE__)) {
    emsg("type unlock fault, mutex could not bet gotten\n");
    g_ch_busy[channel].fetch_sub(1, rlx);
    return 1;
  }
  int busy = g_ch_busy[channel].load(rlx);
  if (busy <= 0) {
    emsg("********* Unlock failing on type %d %d\n", channel, busy);
    mutex_plain_free(MUTEX_TLOCK, __FILE__, __LINE__);
    fflush(nullptr);
    signal(SIGABRT, SIG_DFL);
    abort();
  }
  g_ch_busy[channel].store(busy - 1, rlx);
  mutex_plain_free(MUTEX_TLOCK, __FILE__, __LINE__);
  if (busy == 1) {
    // Taken and let go: a waiter that has just found the channel busy is in its wait by now.
    { std::lock_guard<std::mutex> lk(g_ch_wake_m); }
    g_ch_wake.notify_all();
  }
  return 1;
}

int emsg_channel_refused(void) { return g_ch_refused.load(rlx); }

#define EMSG_CH_WRITER(name, ch)       \
  int name(const char *fmt, ...) {     \
    va_list ap;                        \
    va_start(ap, fmt);                 \
    vchannel((ch), fmt, ap);           \
    va_end(ap);                        \
    return 0;                          \
  }
EMSG_CH_WRITER(emsg_send, EMSG_CH_SEND)
EMSG_CH_WRITER(emsg_limit, EMSG_CH_LIMIT)
EMSG_CH_WRITER(emsg_pop, EMSG_CH_POP)
EMSG_CH_WRITER(emsg_smtp, EMSG_CH_SMTP)
EMSG_CH_WRITER(emsg_imap, EMSG_CH_IMAP)
EMSG_CH_WRITER(emsg_avast_stat, EMSG_CH_AVAST_STAT)
EMSG_CH_WRITER(emsg_thread, EMSG_CH_THREAD)
EMSG_CH_WRITER(emsg_mirror, EMSG_CH_MIRROR)
EMSG_CH_WRITER(emsg_ldap, EMSG_CH_LDAP)
EMSG_CH_WRITER(emsg_blogs, EMSG_CH_BLOGS)
EMSG_CH_WRITER(emsg_zarvoweb, EMSG_CH_ZARVOWEB)
EMSG_CH_WRITER(emsg_ndb, EMSG_CH_NDB)
EMSG_CH_WRITER(emsg_mdb, EMSG_CH_MDB)
EMSG_CH_WRITER(emsg_mfilter, EMSG_CH_MFILTER)
#undef EMSG_CH_WRITER

int emsg_mirror_err(const char *fmt, ...) {
  char text[LIB_CUT_ROOM];
  va_list ap;
  va_start(ap, fmt);
  lib_vformat_cut(text, LIB_CUT_AT, fmt, ap);
  va_end(ap);
  emsg_channel(EMSG_CH_MIRROR, "%s", text);
  emsg("%s", text);
  return 0;
}

int emsg_zarvoplus(const char *fmt, ...) {
  char text[LIB_CUT_ROOM];
  va_list ap;
  va_start(ap, fmt);
  lib_vformat_cut(text, LIB_CUT_AT, fmt, ap);
  va_end(ap);
  if (g_zp_info.load(rlx)) emsg_channel(EMSG_CH_ZARVOPLUS, "%s", text);
  if (g_zp_debug.load(rlx)) emsg_channel(EMSG_CH_ZARVOPLUSD, "%s", text);
  return 0;
}

int emsg_zarvoplus_dbg(const char *fmt, ...) {
  if (!g_zp_debug.load(rlx)) return 0;
  va_list ap;
  va_start(ap, fmt);
  vchannel(EMSG_CH_ZARVOPLUSD, fmt, ap);
  va_end(ap);
  return 0;
}

void emsg_set_feed_size(long long bytes) {
  if (bytes > 0) g_feed_size.store(bytes);
}

void emsg_set_feedout_size(long long bytes) {
  if (bytes != 0) g_feedout_size.store(bytes);
}

void emsg_set_smtp_size(long long bytes) { g_smtp_size.store(bytes); }

void emsg_feedout_rotate(void) {
  if (!emsg_channel_take(EMSG_CH_FEEDOUT)) return;
  rotate_to(g_ch_file[EMSG_CH_FEEDOUT], k_channels[EMSG_CH_FEEDOUT].file,
            k_channels[EMSG_CH_FEEDOUT].rotated);
  g_ch_size[EMSG_CH_FEEDOUT] = 0;
  emsg_channel_release(EMSG_CH_FEEDOUT);
}

void emsg_channels_close(void) {
  if (emsg_nolock_get()) return;
  for (int ch = 0; ch < EMSG_CHANNELS; ch++) {
    if (!emsg_channel_take(ch)) return;
    emsg_close_file(g_ch_file[ch]);
    emsg_channel_release(ch);
  }
}

void emsg_channels_flush(void) {
  if (emsg_nolock_get()) return;
  for (int ch = 0; ch < EMSG_CHANNELS; ch++) {
    if (!emsg_channel_take(ch)) return;
    if (g_ch_file[ch]) fflush(g_ch_file[ch]);
    emsg_channel_release(ch);
  }
}

char *emsg_log_file_path(const char *name, char *out) {
  if (g_log_dir[0])
    snprintf(out, EMSG_TEXT_SIZE, "%.300s/%.600s", g_log_dir, name ? name : "");
  else
    snprintf(out, EMSG_TEXT_SIZE, "%.999s", name ? name : "");
  return out;
}

void emsg_set_log_dir(const char *folder) {
  snprintf(g_log_dir, sizeof g_log_dir, "%s", folder ? folder : "");
}

void emsg_set_imap_flush(int flag) { g_imap_flush.store(flag ? 1 : 0); }

void emsg_set_imap_echo(int flag) { g_imap_echo.store(flag ? 1 : 0); }

void emsg_set_zarvoplus_mode(const char *name) {
  if (!name) name = "";
  bool debug = strcmp(name, "debug") == 0;
  bool info = debug || strcmp(name, "info") == 0 || name[0] == 0;
  g_zp_info.store(info ? 1 : 0);
  g_zp_debug.store(debug ? 1 : 0);
}

int emsg_type_dump(void) {
  FILE *f = DFOPEN("type.dump", "w");
  if (!f) return 1;
  for (int ch = 0; ch < EMSG_CHANNELS; ch++)
    fprintf(f, "%d %d %s\n", g_ch_taken[ch].load(rlx), g_ch_dropped[ch].load(rlx),
            k_channels[ch].file);
  DFCLOSE(f);
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Special logs

namespace {

// One line as in.log keeps it, into text (LIB_CUT_ROOM bytes): copied, cut past LIB_CUT_AT and
// still ending its line, or the next one would be glued to it.
void in_line_cut(char *text, const char *line) {
  size_t len = strlen(line ? line : "");
  size_t keep = len < (size_t)LIB_CUT_ROOM - 2 ? len : (size_t)LIB_CUT_ROOM - 2;
  if (keep) memcpy(text, line, keep);
  memcpy(text + keep, "\n", 2);
  if ((int)len + 1 > LIB_CUT_ROOM - 1) memcpy(text + LIB_CUT_AT, "\n", 2);
}

// in.log has a lock of its own, apart from kind 4 which every other log line takes, and holds it
// only to copy lines into a shared buffer. The buffer, once full, is cut off and written by the
// thread that cut it with the lock released, so no appender waits on the disk; each cut piece
// takes a turn when it is cut and is written in its turn, so pieces land in the order their
// lines were added and a session's lines keep their order. The size check comes at the copy:
// past the limit the piece before the copy is cut with the rotation after its write, so the file
// passes its limit by at most what one call adds and no line is split or lost by a rotation.
constexpr size_t k_in_piece = 32768;

struct in_piece {
  std::string text;
  unsigned long long turn = 0;
  bool rotate = false;  // after the write, in.log becomes in2.log
  bool close = false;   // after the write, the file is closed
  bool taken = false;   // a turn was taken: the piece must go through write_in_piece
};

th_mutex *in_lock() {
  static th_mutex *m = th_mutex_new("in.log", __FILE__, __LINE__);
  return m;
}

// Under in_lock.
std::string g_in_buf;
long long g_in_size = -1;  // bytes meant for the current in.log; -1 until the file is looked at
unsigned long long g_in_next_turn = 0;

// Only the piece whose turn it is touches these.
FILE *g_in;  // its descriptor written with write(): one call a piece, no stdio buffer
std::atomic<unsigned long long> g_in_turn{0};
std::mutex g_in_turn_mu;
std::condition_variable g_in_turn_cv;

bool in_take() {
  th_mutex *m = in_lock();
  return th_mutex_spin(m, 200, __FILE__, __LINE__) || th_mutex_get(m, k_lock_ms, __FILE__, __LINE__);
}

void in_release() { th_mutex_release(in_lock()); }

// Under in_lock: the buffer so far becomes a piece with the next turn.
void in_cut(in_piece &p) {
  p.text.swap(g_in_buf);
  p.turn = g_in_next_turn++;
  p.taken = true;
}

void write_in_piece(in_piece &p) {
  if (!p.taken) return;
  if (g_in_turn.load(std::memory_order_acquire) != p.turn) {
    std::unique_lock<std::mutex> wait(g_in_turn_mu);
    g_in_turn_cv.wait(wait, [&p] { return g_in_turn.load(std::memory_order_acquire) == p.turn; });
  }
  if (!p.text.empty()) {
    if (!g_in) {
      char path[EMSG_TEXT_SIZE];
      g_in = emsg_open_log(emsg_log_file_path("in.log", path), "a", nullptr);
    }
    // A full disk drops the piece whole: the file never ends in a cut line.
    if (g_in) lib_append_whole(fileno(g_in), p.text.data(), p.text.size());
  }
  if (p.rotate) rotate_to(g_in, "in.log", "in2.log");
  if (p.close) emsg_close_file(g_in);
  {
    std::lock_guard<std::mutex> hold(g_in_turn_mu);
    g_in_turn.store(p.turn + 1, std::memory_order_release);
  }
  g_in_turn_cv.notify_all();
}

void in_flush(bool close);

// An ending process writes out what the buffer holds, as stdio does for its streams.
void in_flush_at_exit() { in_flush(false); }

// Lines already cut, added to in.log's buffer; a full buffer, or one before a rotation, is
// written here after the lock is let go.
void in_write(const char *text, size_t len) {
  static const bool at_exit = atexit(in_flush_at_exit) == 0;
  (void)at_exit;
  in_piece piece;
  if (!in_take()) return;
  if (g_in_size < 0) {
    char path[EMSG_TEXT_SIZE];
    struct stat st;
    g_in_size = stat(emsg_log_file_path("in.log", path), &st) == 0 ? (long long)st.st_size : 0;
  }
  if (g_in_size > g_feed_size.load(rlx)) {
    in_cut(piece);
    piece.rotate = true;
    g_in_size = 0;
  }
  g_in_size += (long long)len;
  g_in_buf.append(text, len);
  if (!piece.taken && g_in_buf.size() >= k_in_piece) in_cut(piece);
  in_release();
  write_in_piece(piece);
}

// What in.log's buffer holds is written, after every piece cut before it; close also closes
// the file, whose size is looked at again by the next line.
void in_flush(bool close) {
  in_piece piece;
  if (!in_take()) return;
  in_cut(piece);
  piece.close = close;
  if (close) g_in_size = -1;
  in_release();
  write_in_piece(piece);
}

}  // namespace

int emsg_in(const char *fmt, ...) {
  char text[LIB_CUT_ROOM];
  va_list ap;
  va_start(ap, fmt);
  if (strcmp(fmt, "%s\n") == 0) {
    // Every line a peer sends or is answered comes this way: copied, not formatted.
    in_line_cut(text, va_arg(ap, const char *));
  } else {
    int n = lib_vformat_cut(text, LIB_CUT_ROOM - 1, fmt, ap);
    if (n > LIB_CUT_ROOM - 1) memcpy(text + LIB_CUT_AT, "\n", 2);
  }
  va_end(ap);
  in_write(text, strlen(text));
  return 1;
}

int emsg_in_hold(std::string *held, const char *line) {
  char text[LIB_CUT_ROOM];
  in_line_cut(text, line);
  held->append(text);
  if (held->size() >= EMSG_IN_HELD_MAX) emsg_in_release(held);
  return 1;
}

int emsg_in_release(std::string *held) {
  if (held->empty()) return 1;
  in_write(held->data(), held->size());
  held->clear();
  return 1;
}

int emsg_kmsg(const char *fmt, ...) {
  char text[EMSG_LINE_ROOM];
  EMSG_FINISH(text, fmt);
  emsg_lock hold(MUTEX_EMSG, k_lock_ms, __FILE__, __LINE__);
  if (!hold.ok) return 0;
  special_line(g_kmsg, g_kmsg_size, "kmsg.log", nullptr, k_special_limit, text);
  return 0;
}

int emsg_bkt(const char *fmt, ...) {
  char text[EMSG_LINE_ROOM];
  EMSG_FINISH(text, fmt);
  if (strlen(text) > 999) {
    text[900] = '\n';
    text[901] = 0;
  }
  emsg_lock hold(MUTEX_EMSG_TYPE, k_lock_ms, __FILE__, __LINE__);
  if (!hold.ok) return 0;
  special_line(g_bkt, g_bkt_size, "bkt.log", "bkt2.log", k_special_limit, text);
  return 0;
}

int web_log(const char *fmt, ...) {
  if (emsg_level_get() <= EMSG_TYPE_ERR) return 0;
  char text[EMSG_LINE_ROOM];
  EMSG_FINISH(text, fmt);
  emsg_lock hold(MUTEX_EMSG_TYPE, k_lock_ms, __FILE__, __LINE__);
  if (!hold.ok) return 0;
  trace_point("web_log", __LINE__, text);
  if (!g_web) g_web = emsg_open_log("wweb.log", "a", &g_web_size);
  if (!g_web) return 0;
  char stamp[LIB_STAMP_SIZE];
  lib_log_stamp(stamp);
  int n = fprintf(g_web, "%s [%d] %s", stamp, emsg_thread_id(), text);
  if (n > 0) g_web_size += n;
  if (g_web_size > k_web_limit) {
    emsg_close_file(g_web);
    remove("wweb.log");
    g_web_size = 0;
  }
  return 0;
}

void web_log_close(void) {
  emsg_lock hold(MUTEX_EMSG_TYPE, k_lock_ms, __FILE__, __LINE__);
  if (hold.ok) emsg_close_file(g_web);
}

void emsg_bkt_flush(int close) {
  emsg_lock hold(MUTEX_EMSG_TYPE, k_lock_ms, __FILE__, __LINE__);
  if (!hold.ok) return;
  if (close)
    emsg_close_file(g_bkt);
  else if (g_bkt)
    fflush(g_bkt);
}

int emsg_append_dated(const char *path, const char *fmt, ...) {
  if (!path) return 0;
  char text[EMSG_LINE_ROOM];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, 1000, fmt ? fmt : "", ap);
  va_end(ap);
  if (n < 0) text[0] = 0;
  size_t len = strlen(text);
  if (len == 0 || text[len - 1] != '\n') {
    text[len++] = '\n';
    text[len] = 0;
  }
  FILE *f = DFOPEN(path, "a");
  if (!f) return 0;
  time_t now = time(nullptr);
  char when[32];
  ctime_r(&now, when);
  fprintf(f, "%.24s %s", when, text);
  fflush(f);
  long long pos = (long long)ftello(f);
  DFCLOSE(f);
  if (pos >= k_dated_limit) {
    char from[EMSG_TEXT_SIZE + 4], to[EMSG_TEXT_SIZE + 4];
    snprintf(to, sizeof to, "%.999s5", path);
    remove(to);
    for (int i = 4; i >= 0; i--) {
      snprintf(from, sizeof from, "%.999s%d", path, i);
      snprintf(to, sizeof to, "%.999s%d", path, i + 1);
      rename(from, to);
    }
    snprintf(to, sizeof to, "%.999s0", path);
    for (int tries = 0; tries < 50 && rename(path, to) != 0; tries++) emsg_sleep_ms(10);
  }
  return 1;
}

int emsg_fatal_log(const char *fmt, ...) {
  char text[EMSG_LINE_ROOM];
  EMSG_FINISH(text, fmt);
  emsg_lock hold(MUTEX_EMSG, k_lock_ms, __FILE__, __LINE__);
  if (!hold.ok) return 0;
  emsg_write_type(EMSG_TYPE_ERR, text);
  special_line(g_fatal, g_fatal_size, "fatal.log", nullptr, k_special_limit, text);
  return 0;
}

int emsg_login_failed_log(const char *fmt, ...) {
  char text[EMSG_LINE_ROOM];
  EMSG_FINISH(text, fmt);
  if (emsg_syslog_get()) syslog_send(4, "%s", text);
  emsg_lock hold(MUTEX_EMSG, k_lock_ms, __FILE__, __LINE__);
  if (!hold.ok) return 0;
  special_line(g_login, g_login_size, "login_failed.log", nullptr, k_special_limit, text);
  return 0;
}

int emsg_user_log_open(const char *user) {
  if (!safe_user_name(user)) return 0;
  emsg_lock hold(MUTEX_EMSG, k_lock_ms, __FILE__, __LINE__);
  if (!hold.ok) return 0;
  emsg_close_file(g_user);
  snprintf(g_user_name, sizeof g_user_name, "%.999s", user);
  for (char *p = g_user_name; *p; p++) *p = (char)tolower((unsigned char)*p);
  char name[EMSG_TEXT_SIZE + 16], path[EMSG_TEXT_SIZE];
  snprintf(name, sizeof name, "user_%s.log", g_user_name);
  emsg_log_file_path(name, path);
  struct stat st;
  if (stat(path, &st) == 0 && (long long)st.st_size > k_user_limit) remove(path);
  g_user = emsg_open_log(path, "a", &g_user_size);
  return g_user ? 1 : 0;
}

void emsg_user_close_locked(void) {
  emsg_close_file(g_user);
  g_user_size = 0;
  snprintf(g_user_name, sizeof g_user_name, "%s", "nonexxx");
}

void emsg_user_log_close(void) {
  emsg_lock hold(MUTEX_EMSG, k_lock_ms, __FILE__, __LINE__);
  if (hold.ok) emsg_user_close_locked();
}

int emsg_user_log(const char *user, const char *fmt, ...) {
  if (!user || !user[0]) return 0;
  if (!safe_user_name(user)) return 0;
  char text[EMSG_LINE_ROOM];
  EMSG_FINISH(text, fmt);
  emsg_lock hold(MUTEX_EMSG, k_lock_ms, __FILE__, __LINE__);
  if (!hold.ok) return 0;
  if (g_user_size > k_user_limit) emsg_user_close_locked();
  if (!g_user || strcasecmp(user, g_user_name) != 0) {
    emsg_user_close_locked();
    if (!emsg_user_log_open(user)) return 0;
  }
  g_user_size += write_channel_line(g_user, text);
  return 0;
}

void emsg_specials_flush(void) {
  in_flush(false);
  if (g_kmsg) fflush(g_kmsg);
  if (g_fatal) fflush(g_fatal);
  if (g_login) fflush(g_login);
}

void emsg_specials_close(void) {
  in_flush(true);
  emsg_close_file(g_kmsg);
  emsg_close_file(g_fatal);
  emsg_close_file(g_login);
  emsg_user_close_locked();
}

// ---------------------------------------------------------------------------------------------
// Dated names and the console

namespace {

// "news.log" -> "news20240105.log"; a name without the extension gets the date and it at the end.
void dated_file_name(char *out, const char *path, const char *ext, const char *date) {
  const char *base = path;
  for (const char *p = path; *p; p++)
    if (*p == '/' || *p == '\\') base = p + 1;
  const char *at = strstr(base, ext);
  if (at)
    snprintf(out, EMSG_TEXT_SIZE, "%.*s%s%s", (int)(at - path), path, date, at);
  else
    snprintf(out, EMSG_TEXT_SIZE, "%.900s%.20s%.20s", path, date, ext);
}

void report_rename(const char *from, const char *to, int err) {
  if (err == EACCES)
    imsg("cant rename file (%s) to (%s), Error = %s\n", from, to,
         "File or directory specified by newname already exists or could not be created "
         "(invalid path); or oldname is a directory and newname specifies a different path.");
  else if (err == ENOENT)
    emsg("cant rename file (%s) to (%s), Error = %s\n", from, to,
         "File or path specified by oldname not found.");
  else if (err == EINVAL)
    emsg("cant rename file (%s) to (%s), Error = %s\n", from, to,
         "Name contains invalid characters.");
  else
    emsg("cant rename file (%s) to (%s), Error = %s\n", from, to, strerror(err));
}

}  // namespace

void emsg_daily_rename(void) {
  long long now = (long long)time(nullptr);
  long long noted = g_daily_noted.load();
  if (noted == 0) {
    g_daily_noted.compare_exchange_strong(noted, now);
    return;
  }
  if (now - noted < 86400 || !g_daily_noted.compare_exchange_strong(noted, now)) return;

  time_t t = (time_t)now;
  struct tm tm;
  localtime_r(&t, &tm);
  char date[40];
  snprintf(date, sizeof date, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  char main_from[EMSG_TEXT_SIZE], main_to[EMSG_TEXT_SIZE];
  char err_from[EMSG_TEXT_SIZE], err_to[EMSG_TEXT_SIZE];
  snprintf(main_from, sizeof main_from, "%s", emsg_log_path());
  snprintf(err_from, sizeof err_from, "%s", emsg_err_path());
  int main_err = 0, err_err = 0;
  {
    emsg_lock hold(MUTEX_EMSG, k_lock_ms, __FILE__, __LINE__);
    if (!hold.ok) return;
    emsg_close_all();
    if (main_from[0]) {
      dated_file_name(main_to, main_from, ".log", date);
      if (rename(main_from, main_to) != 0) main_err = errno;
    }
    if (err_from[0]) {
      dated_file_name(err_to, err_from, ".err", date);
      if (rename(err_from, err_to) != 0) err_err = errno;
    }
  }
  // The main log opens again with its next line.
  if (main_err) report_rename(main_from, main_to, main_err);
  if (err_err) report_rename(err_from, err_to, err_err);
}

char *emsg_dated_name(char *out, const char *path, long long when) {
  if (!path) path = "";
  long long now = (long long)time(nullptr);
  if (now - when < 82800) {
    snprintf(out, EMSG_TEXT_SIZE, "%.100s", path);
    return out;
  }
  time_t t = (time_t)when;
  struct tm tm;
  localtime_r(&t, &tm);
  char date[40];
  snprintf(date, sizeof date, "_%02d%02d%02d", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday);
  const char *base = path;
  for (const char *p = path; *p; p++)
    if (*p == '/' || *p == '\\') base = p + 1;
  // A name without an extension gets the date at its end.
  const char *dot = strrchr(base, '.');
  if (dot)
    snprintf(out, EMSG_TEXT_SIZE, "%.*s%s%s", (int)(dot - path), path, date, dot);
  else
    snprintf(out, EMSG_TEXT_SIZE, "%s%s", path, date);
  return out;
}

long long emsg_console(const char *fmt, ...) {
  char text[EMSG_LINE_ROOM];
  EMSG_FINISH(text, fmt);
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  time_t t = tv.tv_sec;
  struct tm tm;
  localtime_r(&t, &tm);
  printf("%02d:%02d:%02d.%02d: %s", tm.tm_hour, tm.tm_min, tm.tm_sec, (int)(tv.tv_usec / 10000),
         text);
  return emsg_ms_since_start();
}

long long emsg_ms_since_start(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  long long start = g_start_s.load();
  if (start == 0) {
    g_start_s.compare_exchange_strong(start, (long long)tv.tv_sec);
    start = g_start_s.load();
  }
  return ((long long)tv.tv_sec - start) * 1000 + tv.tv_usec / 1000;
}
