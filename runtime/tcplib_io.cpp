// Socket channel: reads, the line and body readers, timed writes, waits and the trace log.
#include <errno.h>
#include <stdint.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <atomic>
#include <string>
#include <vector>

#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_text.h"
#ifndef ZN_NO_TLS
#include "runtime/myssl.h"
#endif
#include "runtime/tcplib_int.h"
#include "runtime/thread.h"

// ---- The byte paths ----

// ZN_NO_TLS builds the layer for programs that never take a channel over (kembly): no channel
// has a TLS connection there, and the TLS library is not linked.
int tcp_io_recv(tcp_channel *ch, char *buf, int size) {
#ifndef ZN_NO_TLS
  if (ch->tls) return myssl_read(ch, ch->tls, buf, size);
#endif
  int flags = ch->blocking ? 0 : MSG_DONTWAIT;
  ssize_t r;
  do {
    r = recv(ch->sock, buf, (size_t)size, flags);
  } while (r < 0 && errno == EINTR);
  return (int)r;
}

int tcp_io_send(tcp_channel *ch, const char *data, int len) {
#ifndef ZN_NO_TLS
  if (ch->tls) return myssl_write(ch, ch->tls, data, len);
#endif
  return tcp_send(ch, data, len);
}

#ifndef ZN_NO_TLS
int tcp_io_pending(tcp_channel *ch) { return ch->tls ? myssl_pending(ch->tls) : 0; }
#else
int tcp_io_pending(tcp_channel *) { return 0; }
#endif

int tcp_io_close(tcp_channel *ch) {
#ifndef ZN_NO_TLS
  // The TLS connection shuts down, then closes the socket it owns.
  if (ch->tls) return myssl_close(ch, ch->tls);
#endif
  int fd = ch->sock;
  // Send what is queued and a FIN; the kernel finishes the graceful close in the background.
  shutdown(fd, SHUT_WR);
  tcp_mark_socket(fd, 0);
  if (tcp_socket_close(fd, __FILE__, __LINE__) != 0) {
    char et[TCP_TEXT_SIZE];
    TCP_ERR("tcp_socket_close: Socket close failed %s",
            tcp_code_text(tcp_wsa_code(errno), et, sizeof et));
  }
  return 1;
}

void tcp_io_mode(tcp_channel *ch, int blocking) {
  ch->blocking = blocking;
  // A descriptor left in non-blocking mode by tcp_set_blocking must really be in the mode asked
  // for. A TLS connection never blocks in the kernel whatever the mode, so it needs no switch.
  if (ch->sock != -1 && !ch->tls && ch->fd_nonblock && ch->fd_nonblock == blocking) {
    if (socket_ioctl(ch->sock, blocking)) ch->fd_nonblock = !blocking;
  }
}

int tcp_poll1(int fd, short events, int ms, short *rev) {
  pollfd p{};
  p.fd = fd;
  p.events = events;
  int r;
  do {
    r = poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  *rev = r > 0 ? p.revents : 0;
  return r;
}

int tcp_sock_error(int sock) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err ? tcp_wsa_code(err) : 0;
}

int tcp_effective_write_timeout(const tcp_channel *ch) {
  return ch->write_timeout_ms > 0 ? ch->write_timeout_ms : 600000;
}

void tcp_unhold(tcp_channel *ch) {
  if (ch->held) {
    ch->inbuf[ch->in_pos] = ch->held_byte;
    ch->held = 0;
  }
}

void tcp_input_drop(tcp_channel *ch) {
  ch->held = 0;
  ch->in_pos = ch->in_fill = 0;
  if (ch->inbuf) ch->inbuf[0] = 0;
}

// ---- Reads ----

int tcp_recv(tcp_channel *ch, char *buf, int size) {
  if (ch->sock == -1) {
    ch->last_error = -1;
    return 0;
  }
  int r = tcp_io_recv(ch, buf, size);
  if (r > 0) {
    ch->bytes_in += r;
  } else if (r == 0) {
    ch->last_error = -1;
  } else {
    tcp_save_error(ch);
  }
  if (ch->trace_reads) {
    if (r > 0)
      tcp_trace(ch, 0, buf, r);
    else
      tcp_trace_flush();
  }
  return r;
}

namespace {
// Set when input came after the last trim: a thread that then waits a second or more for more
// and gets none gives back the stack its work touched (an idle reader holds its thread for hours).
thread_local bool t_trim_due = true;

// With the stack, an idle channel gives back the page of its input buffer when it holds nothing
// (a read into it is what the wait waits for, from its start): it reads back as zeros, so the
// buffer's end mark stays, and the first input maps it again.
void wait_ended(tcp_channel *ch, int ms, bool input) {
  if (input) {
    th_stack_fill(TH_STACK_FILL_BYTES);
    t_trim_due = true;
  } else if (ms >= 1000 && t_trim_due) {
    t_trim_due = false;
    th_stack_trim();
    static const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    if (ch->inbuf_page && ch->inbuf && ch->in_fill == 0 && ch->in_pos == 0 && !ch->held)
      madvise(ch->inbuf, page, MADV_DONTNEED);
  }
}
}  // namespace

// "after N seconds" into the channel's reason without printf: an idle reader's read times out
// every second, and formatting's deep frames would each time touch again the stack pages that
// its first idle second gave back.
static void reason_after(tcp_channel *ch, int secs) {
  char n[12];
  lib_ncpy(ch->reason, "after ", (int)sizeof ch->reason - 1);
  lib_ncat(ch->reason, lib_itoa(secs > 0 ? secs : 0, n), (int)sizeof ch->reason - 1);
  lib_ncat(ch->reason, " seconds", (int)sizeof ch->reason - 1);
}

static long long spin_clock_ns(void) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// A lock-step peer's next line comes within microseconds of the reply: a short run of
// non-blocking reads finds it without the sleep and the cross-core wake-up, which cost more. A
// peer that keeps missing it (slow, or done) sends the channel straight to sleep for its next
// reads, so that an idle or slow session burns nothing. 1 with *r the bytes read.
static int spin_read(tcp_channel *ch, char *buf, int size, int *r) {
  if (ch->spin_rest > 0) {
    ch->spin_rest--;
    return 0;
  }
  long long until = spin_clock_ns() + (long long)ch->spin_us * 1000;
  do {
    ssize_t n = recv(ch->sock, buf, (size_t)size, MSG_DONTWAIT);
    if (n > 0) {
      ch->spin_misses = 0;
      ch->bytes_in += n;
      if (ch->trace_reads) tcp_trace(ch, 0, buf, (int)n);
      *r = (int)n;
      return 1;
    }
    // The end of the stream or an error: the blocking read sees it again and handles it.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return 0;
  } while (spin_clock_ns() < until);
  if (++ch->spin_misses >= TCP_SPIN_MISSES) {
    ch->spin_misses = 0;
    ch->spin_rest = TCP_SPIN_REST;
  }
  return 0;
}

// A plain blocking socket waits inside recv itself, its receive time-out set to the wait asked
// for (once per socket and time-out): one system call per read where a non-blocking try, a poll
// and a second try take three. 1 when it answered (*r the read's result, -2 the time-out),
// 0 when the socket cannot wait this way.
static int read_waiting(tcp_channel *ch, char *buf, int size, int ms, int *r) {
  if (ch->tls || ch->fd_nonblock || ms <= 0) return 0;
  if (ch->rcvtimeo_fd != ch->sock || ch->rcvtimeo_ms != ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    if (setsockopt(ch->sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return 0;
    ch->rcvtimeo_fd = ch->sock;
    ch->rcvtimeo_ms = ms;
  }
  tcp_io_mode(ch, 1);
  if (ch->spin_us > 0 && spin_read(ch, buf, size, r)) {
    wait_ended(ch, ms, true);
    return 1;
  }
  *r = tcp_recv(ch, buf, size);
  if (*r > 0) {
    wait_ended(ch, ms, true);
    return 1;
  }
  if (*r == 0 || !tcp_would_block(ch)) {
    if (*r < 0 && ch->trace_reads) imsg("tcp_read() !wouldblock so closing r=%d ", *r);
    lib_ncpy(ch->reason, "CloseOnRead", 199);
    tcp_close(ch);
    *r = 0;
    return 1;
  }
  *r = -2;
  reason_after(ch, ms / 1000);
  wait_ended(ch, ms, false);
  return 1;
}

int tcp_read(tcp_channel *ch, char *buf, int size, int ms) {
  ch->last_error = 0;
  if (ch->sock == -1) {
    lib_ncpy(ch->reason, "socket invalid", 199);
    return 0;
  }
  int waited = 0;
  if (read_waiting(ch, buf, size, ms, &waited)) return waited;
  tcp_io_mode(ch, 0);
  int r = tcp_recv(ch, buf, size);
  if (r <= 0) {
    if (!tcp_would_block(ch)) {
      lib_ncpy(ch->reason, "CloseOnRead", 199);
      if (ch->trace_reads) imsg("tcp_read() !wouldblock so closing r=%d ", r);
      tcp_close(ch);
      return 0;
    }
    if (!tcp_is_alive(ch)) {
      if (ch->trace_reads) imsg("tcp_read() check_open failed ");
      lib_ncpy(ch->reason, "open check2", 199);
      tcp_close(ch);
      return 0;
    }
  }
  if (r < 0) {
    long long start = lib_ms_clock();
    if (tcp_waitfor(ch, ms)) {
      int tries = 0;
      for (;;) {
        r = tcp_recv(ch, buf, size);
        if (r > 0) break;
        if (!tcp_would_block(ch)) {
          tcp_close(ch);
          break;
        }
        tcp_sleep(100);
        if (++tries >= 5) {
          r = -2;
          lib_snprintf(ch->reason, sizeof ch->reason, "ODD after %d seconds", tcp_secs_since(start));
          break;
        }
      }
    } else {
      r = -2;
      reason_after(ch, tcp_secs_since(start));
    }
  }
  tcp_io_mode(ch, 1);
  if (r == 0) tcp_close(ch);
  return r;
}

int tcp_fill(tcp_channel *ch, int ms, int grow_limit) {
  if (!ch->inbuf) return 0;
  tcp_unhold(ch);
  if (ch->in_pos > 0) {
    memmove(ch->inbuf, ch->inbuf + ch->in_pos, (size_t)(ch->in_fill - ch->in_pos + 1));
    ch->in_fill -= ch->in_pos;
    ch->in_pos = 0;
  }
  int room = ch->inbuf_size - ch->in_fill - 2;
  if (room <= 0 && ch->inbuf_size <= grow_limit) {
    tcp_set_inbuf(ch, ch->inbuf_size * 2);
    room = ch->inbuf_size - ch->in_fill - 2;
  }
  if (room <= 0) {
    int nulls = 0;
    for (int i = 0; i < ch->in_fill; i++)
      if (ch->inbuf[i] == 0) {
        ch->inbuf[i] = ' ';
        nulls++;
      }
    if (nulls) {
      imsg("Found nulls in input buffer and replaced them with spaces as input buffer was about to "
           "over flow, this should be valid as only used with readline which doesn't support nulls "
           "anyway");
      return 1;
    }
    imsg("No end of line in input buffer inupto=%d inlen=%d maxinbf=%d max=%d", ch->in_pos,
         ch->in_fill, ch->inbuf_size, grow_limit);
    ch->in_pos = ch->in_fill = 0;
    ch->inbuf[0] = 0;
    room = ch->inbuf_size - 10;
  }
  char *dst = ch->inbuf + ch->in_fill;
  int r;
  if (ms <= 1000) {
    r = tcp_read(ch, dst, room, ms);
  } else {
    long long start = lib_ms_clock();
    int passes = ms / 1000;
    r = 0;
    for (int i = 0; i < passes; i++) {
      long long pass_start = lib_ms_clock();
      r = tcp_read(ch, dst, room, 1000);
      if (r >= 0) break;
      if (ch->sock == -1) break;
      if (r == -2 || tcp_would_block(ch)) {
        // A pass that came back well short of its second did not wait: the pause keeps it from
        // spinning. The kernel's own wait may end a tick short of the second; input arriving
        // then must not sit through a pause.
        if (lib_ms_clock() - pass_start < 900) tcp_sleep(100);
      } else {
        break;
      }
      if (tcp_g_exit.load()) {
        imsg("Fake channel close for tcp_set_exit");
        r = 0;
        break;
      }
    }
    if (r <= 0)
      lib_snprintf(ch->reason, sizeof ch->reason, "after %d seconds", tcp_secs_since(start));
  }
  if (r <= 0) return 0;
  if (ch->nul_to_n)
    for (char *p = (char *)memchr(dst, 0, (size_t)r); p; p = (char *)memchr(p, 0, (size_t)(dst + r - p))) *p = 'N';
  ch->in_fill += r;
  ch->inbuf[ch->in_fill] = 0;
  return 1;
}

// Where a line read goes: a caller buffer of cap bytes, or a string.
struct line_sink {
  char *buf;
  int cap;
  std::string *text;
  void put(const char *p, int len) const {
    if (text) {
      text->assign(p, (size_t)len);
      return;
    }
    int n = len < cap - 1 ? len : cap - 1;
    memcpy(buf, p, (size_t)n);
    buf[n] = 0;
  }
};

// Reads one line, without its LF and a CR before it, into the sink. keep > 0: a line longer than
// keep characters keeps its start (the command word) and the rest, through its line feed, is read
// and dropped; keep 0: the whole line, cut the same way only when the buffer may not grow further.
// limit_all: the line has the time-out to start and again to complete, else each fill has it.
static int read_line_core(tcp_channel *ch, const line_sink &out, int keep, int timeout,
                          int grow_limit, bool limit_all) {
  tcp_unhold(ch);
  long long first_fill = 0;
  bool cut = false;
  for (;;) {
    char *p = ch->inbuf + ch->in_pos;
    int n = ch->in_fill - ch->in_pos;
    char *lf = (char *)memchr(p, '\n', (size_t)n);
    if (lf) {
      if (!cut) {
        int len = (int)(lf - p);
        if (len > 0 && p[len - 1] == '\r') len--;
        out.put(p, len);
      }
      ch->in_pos = (int)(lf - ch->inbuf) + 1;
      return 1;
    }
    bool full = n >= ch->inbuf_size - 3 && ch->inbuf_size > grow_limit;
    if (!cut && ((keep > 0 && n >= keep + 2) || full)) {
      out.put(p, keep > 0 && n > keep ? keep : n);
      cut = true;
    }
    if (cut) ch->in_pos = ch->in_fill;
    if (!tcp_fill(ch, timeout, grow_limit)) return 0;
    if (!limit_all) continue;
    long long now = lib_ms_clock();
    if (!first_fill) {
      first_fill = now;
    } else if ((now - first_fill) / 1000 > timeout / 1000) {
      lib_snprintf(ch->reason, sizeof ch->reason, "after %d seconds", tcp_secs_since(first_fill));
      return 0;
    }
  }
}

int tcp_read_line(tcp_channel *ch, char *buf, int size) {
  if (!ch || !buf || size < 1) return 0;
  buf[0] = 0;
  int timeout = ch->read_timeout_ms ? ch->read_timeout_ms : 540000;
  int need = size > TCP_INBUF_START ? size : TCP_INBUF_START;
  if (ch->inbuf_size < need) tcp_set_inbuf(ch, need);
  line_sink out{buf, size, nullptr};
  if (read_line_core(ch, out, size - 1, timeout, size + 100, true)) return 1;
  buf[0] = 0;
  return 0;
}

int tcp_read_line_dup(tcp_channel *ch, char **text, int grow_limit) {
  *text = nullptr;
  std::string line;
  line_sink out{nullptr, 0, &line};
  int timeout = ch->read_timeout_ms ? ch->read_timeout_ms : 180000;
  if (!read_line_core(ch, out, 0, timeout, grow_limit, false)) return 0;
  size_t nul = line.find('\0');
  if (nul != std::string::npos) line.resize(nul);
  *text = DSTRDUP(line.c_str());
  return 1;
}

int tcp_line_free(char **text) {
  if (!text || !*text) return 0;
  DFREE(*text);
  *text = nullptr;
  return 1;
}

int tcp_set_lax_dot(int flag) {
  tcp_g_lax_dot = flag;
  return 1;
}

// Whether the "\n." at k starts a body's terminator: CR LF "." CR LF, or in lax mode also LF "."
// LF and LF "." CR LF.
static bool terminator_at(const char *s, int n, int k) {
  if (tcp_g_lax_dot)
    return (k + 2 < n && s[k + 2] == '\n') || (k + 3 < n && s[k + 2] == '\r' && s[k + 3] == '\n');
  return k >= 1 && k + 3 < n && s[k - 1] == '\r' && s[k + 2] == '\r' && s[k + 3] == '\n';
}

// Marks of a stretch of body bytes: bit i is set when byte i is a line feed followed by '.' (a
// possible terminator) or a zero byte. They are rare in text, so the scan below takes 64 bytes a
// step and only a step with a mark in it is looked at closer, mark by mark.
#if defined(__x86_64__)
// Bit i of the result for the 64 bytes at p; p[64] must be readable.
static uint64_t marks64_sse2(const char *p) {
  const __m128i lf = _mm_set1_epi8('\n'), dot = _mm_set1_epi8('.'), zero = _mm_setzero_si128();
  uint64_t bits = 0;
  for (int k = 0; k < 4; k++) {
    __m128i here = _mm_loadu_si128((const __m128i *)(p + 16 * k));
    __m128i next = _mm_loadu_si128((const __m128i *)(p + 16 * k + 1));
    __m128i m = _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(here, lf), _mm_cmpeq_epi8(next, dot)),
                             _mm_cmpeq_epi8(here, zero));
    bits |= (uint64_t)(unsigned)_mm_movemask_epi8(m) << (16 * k);
  }
  return bits;
}

// The offset of the first 64-byte step at or after i holding a mark (needing the byte after the
// step), or the first offset from which fewer than 65 bytes remain.
static int skip_quiet_sse2(const char *s, int i, int n) {
  const __m128i lf = _mm_set1_epi8('\n'), dot = _mm_set1_epi8('.'), zero = _mm_setzero_si128();
  for (; i + 65 <= n; i += 64) {
    __m128i any = zero;
    for (int k = 0; k < 4; k++) {
      __m128i here = _mm_loadu_si128((const __m128i *)(s + i + 16 * k));
      __m128i next = _mm_loadu_si128((const __m128i *)(s + i + 16 * k + 1));
      any = _mm_or_si128(any, _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(here, lf), _mm_cmpeq_epi8(next, dot)),
                                           _mm_cmpeq_epi8(here, zero)));
    }
    if (_mm_movemask_epi8(any)) return i;
  }
  return i;
}

__attribute__((target("avx2"))) static int skip_quiet_avx2(const char *s, int i, int n) {
  const __m256i lf = _mm256_set1_epi8('\n'), dot = _mm256_set1_epi8('.'), zero = _mm256_setzero_si256();
  for (; i + 65 <= n; i += 64) {
    __m256i h0 = _mm256_loadu_si256((const __m256i *)(s + i));
    __m256i n0 = _mm256_loadu_si256((const __m256i *)(s + i + 1));
    __m256i h1 = _mm256_loadu_si256((const __m256i *)(s + i + 32));
    __m256i n1 = _mm256_loadu_si256((const __m256i *)(s + i + 33));
    __m256i m0 = _mm256_or_si256(_mm256_and_si256(_mm256_cmpeq_epi8(h0, lf), _mm256_cmpeq_epi8(n0, dot)),
                                 _mm256_cmpeq_epi8(h0, zero));
    __m256i m1 = _mm256_or_si256(_mm256_and_si256(_mm256_cmpeq_epi8(h1, lf), _mm256_cmpeq_epi8(n1, dot)),
                                 _mm256_cmpeq_epi8(h1, zero));
    if (!_mm256_testz_si256(_mm256_or_si256(m0, m1), _mm256_or_si256(m0, m1))) return i;
  }
  return i;
}

static int skip_quiet(const char *s, int i, int n) {
  static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return avx2 ? skip_quiet_avx2(s, i, n) : skip_quiet_sse2(s, i, n);
}
#define marks64 marks64_sse2
#else
static uint64_t marks64(const char *p) {
  uint64_t bits = 0;
  for (int k = 0; k < 64; k++)
    if ((p[k] == '\n' && p[k + 1] == '.') || p[k] == 0) bits |= (uint64_t)1 << k;
  return bits;
}

static int skip_quiet(const char *s, int i, int n) {
  typedef unsigned char bytes16 __attribute__((vector_size(16)));
  for (; i + 65 <= n; i += 64) {
    bytes16 any = {};
    for (int k = 0; k < 64; k += 16) {
      bytes16 here, next;
      memcpy(&here, s + i + k, 16);
      memcpy(&next, s + i + k + 1, 16);
      any |= ((here == '\n') & (next == '.')) | (here == 0);
    }
    unsigned long long words[2];
    memcpy(words, &any, sizeof words);
    if (words[0] | words[1]) return i;
  }
  return i;
}
#endif

// The terminating '.' of a body within [start, start + n), or null; *nul is set when a zero byte
// lies before the terminator (or anywhere, when there is none or the body is empty).
static char *find_dot_end(char *start, int n, int *nul, int first) {
  if ((first && n >= 3 && memcmp(start, ".\r\n", 3) == 0) ||
      (first && tcp_g_lax_dot && n >= 2 && memcmp(start, ".\n", 2) == 0)) {
    if (memchr(start, 0, (size_t)n)) *nul = 1;
    return start;
  }
  bool zero = false;
  int i = 0;
  for (;;) {
    i = skip_quiet(start, i, n);
    if (i + 65 > n) break;
    for (uint64_t bits = marks64(start + i); bits; bits &= bits - 1) {
      int k = i + __builtin_ctzll(bits);
      if (start[k] == 0) {
        zero = true;
      } else if (terminator_at(start, n, k)) {
        if (zero) *nul = 1;
        return start + k + 1;
      }
    }
    i += 64;
  }
  // The last bytes, too few for a step.
  for (int k = i; k < n; k++) {
    if (start[k] == 0) zero = true;
    if (start[k] == '\n' && k + 1 < n && start[k + 1] == '.' && terminator_at(start, n, k)) {
      if (zero) *nul = 1;
      return start + k + 1;
    }
  }
  if (zero) *nul = 1;
  return nullptr;
}

char *tcp_read_dot_chunk(tcp_channel *ch, int *len, int *end, int *nul, int timeout_s, int first) {
  *len = 0;
  *end = 0;
  *nul = 0;
  if (!ch->inbuf) return nullptr;
  tcp_unhold(ch);
  // Bodies run to megabytes: read them in large gulps rather than 2000 bytes a call.
  if (ch->inbuf_size < TCP_BODY_INBUF) tcp_set_inbuf(ch, TCP_BODY_INBUF);
  bool filled = false;
  if (ch->in_fill - ch->in_pos <= 2) {
    if (!tcp_fill(ch, timeout_s * 1000, 2000)) return nullptr;
    filled = true;
  }
  char *start = ch->inbuf + ch->in_pos;
  char *dot = find_dot_end(start, ch->in_fill - ch->in_pos, nul, first);
  if (!dot && !filled) {
    if (!tcp_fill(ch, timeout_s * 1000, 2000)) return nullptr;
    start = ch->inbuf + ch->in_pos;
    dot = find_dot_end(start, ch->in_fill - ch->in_pos, nul, first);
  }
  if (dot) {
    *len = (int)(dot - start);
    *dot = 0;
    int pos = (int)(dot - ch->inbuf) + 1;
    if (pos < ch->in_fill && ch->inbuf[pos] == '\r') pos++;
    if (pos < ch->in_fill && ch->inbuf[pos] == '\n') pos++;
    ch->in_pos = pos;
    *end = 1;
    return start;
  }
  // Keep the last 4 bytes back: a terminator split across two reads is found next time.
  int n = ch->in_fill - ch->in_pos;
  int piece = n > 4 ? n - 4 : 0;
  ch->held_byte = start[piece];
  ch->held = 1;
  start[piece] = 0;
  ch->in_pos += piece;
  *len = piece;
  return start;
}

int tcp_read_timed(tcp_channel *ch, char *buf, int size, int ms) {
  if (!ch) return -1;
  tcp_unhold(ch);
  bool inside = ch->inbuf && buf >= ch->inbuf && buf < ch->inbuf + ch->inbuf_size;
  if (ch->in_pos < ch->in_fill && !inside) {
    int n = ch->in_fill - ch->in_pos;
    if (n > size) n = size;
    memcpy(buf, ch->inbuf + ch->in_pos, (size_t)n);
    ch->in_pos += n;
    return n;
  }
  if (ch->sock == -1) {
    TCP_DBG("tcp_read_timed invalid socket");
    return -1;
  }
  char et[TCP_TEXT_SIZE];
  tcp_io_mode(ch, 0);
  int r = tcp_recv(ch, buf, size);
  if (r > 0) {
    tcp_io_mode(ch, 1);
    return r;
  }
  if (r == 0) {
    tcp_close(ch);
    return 0;
  }
  if (!tcp_would_block(ch)) {
    imsg("tcp_read_timed: Not a blocking error so something really wrong %s", tcp_errstr(ch, et));
    tcp_close(ch);
    return 0;
  }
  if (!tcp_is_alive(ch)) {
    imsg("tcp_read_timed, socket is not open so returning zero");
    tcp_close(ch);
    return 0;
  }
  // Waits until readable; the reads themselves never block, so a wake-up without data only leads
  // to another wait, within the same time-out.
  long long start = lib_ms_clock();
  for (;;) {
    int left = ms - (int)(lib_ms_clock() - start);
    if (left < 0 || !tcp_waitfor(ch, left)) {
      if (ch->sock == -1) return 0;
      tcp_io_mode(ch, 1);
      return -2;
    }
    r = tcp_recv(ch, buf, size);
    if (r > 0) {
      tcp_io_mode(ch, 1);
      return r;
    }
    if (r == 0) {
      imsg("tcp_read_timed: socket closed normally by remote end");
      tcp_close(ch);
      return 0;
    }
    if (!tcp_would_block(ch)) {
      imsg("tcp_read_timed2: Not a blocking error so something really wrong %s",
           tcp_errstr(ch, et));
      tcp_close(ch);
      return 0;
    }
  }
}

int tcp_has_input(tcp_channel *ch, int ms) {
  if (ch->in_pos < ch->in_fill) return 1;
  if (ms == 0) return 0;
  tcp_fill(ch, ms, 10);
  return ch->in_pos < ch->in_fill ? 1 : 0;
}

int tcp_read_upto(tcp_channel *ch, char *buf, int size, int ms) {
  buf[0] = 0;
  tcp_unhold(ch);
  if (ch->in_pos >= ch->in_fill) {
    if (ch->sock == -1) return 0;
    tcp_fill(ch, ms, ch->inbuf_size);
    if (ch->in_pos >= ch->in_fill) return -2;
  }
  char *p = ch->inbuf + ch->in_pos;
  int n = ch->in_fill - ch->in_pos;
  char *lf = (char *)memchr(p, '\n', (size_t)n);
  if (lf) n = (int)(lf - p);
  if (n > size - 1) n = size - 1;
  memcpy(buf, p, (size_t)n);
  buf[n] = 0;
  return n;
}

int tcp_pop_response(tcp_channel *ch, const char *cmd, char *out) {
  char line[TCP_TEXT_SIZE];
  int ok = tcp_read_line(ch, line, sizeof line);
  if (ok && line[0] == '+') {
    lib_ncpy(out, line, 999);
    return 1;
  }
  if (!ok) tcp_errstr(ch, line);
  char shown[TCP_TEXT_SIZE];
  tcp_mask_line(cmd ? cmd : "", shown, sizeof shown);
  lib_snprintf(out, TCP_TEXT_SIZE, "pop_response (%.100s) %.100s", shown, line);
  return 0;
}

int tcp_set_timeout(tcp_channel *ch, int ms) {
  ch->read_timeout_ms = ms;
  return 1;
}

int tcp_set_inbuf(tcp_channel *ch, int size) {
  if (ch->inbuf && size <= ch->inbuf_size) return 1;  // never shrinks below buffered input
  if (size < 16) size = 16;
  int paged = 0;
  char *nb = tcp_bf_take(size, &paged);
  if (ch->inbuf) {
    memcpy(nb, ch->inbuf, (size_t)ch->in_fill + 1);
    tcp_bf_free(ch->inbuf);
  } else {
    nb[0] = 0;
  }
  ch->inbuf = nb;
  ch->inbuf_page = (char)paged;
  ch->inbuf_size = size;
  return 1;
}

// ---- Writes ----

int tcp_send(tcp_channel *ch, const char *data, int len) {
  int flags = MSG_NOSIGNAL | (ch->blocking ? 0 : MSG_DONTWAIT);
  ssize_t r;
  do {
    r = send(ch->sock, data, (size_t)len, flags);
  } while (r < 0 && errno == EINTR);
  return (int)r;
}

int tcp_write_path(tcp_channel *ch, const char *data, int len) {
  if (ch->write_hook) return ch->write_hook(ch->hook_ctx, data, len);
  if (ch->buffered) return tcp_outbuf_add(ch, data, len);
  return tcp_io_send(ch, data, len);
}

int tcp_send_counted(tcp_channel *ch, const char *data, int len) {
  int r = tcp_write_path(ch, data, len);
  if (r > 0) {
    ch->bytes_out += r;
    if (ch->trace_writes) tcp_trace(ch, 1, data, r);
  }
  return r;
}

int tcp_write(tcp_channel *ch, const char *data, int len) {
  if (!ch || ch->sock == -1) return 0;
  if (ch->buffered) return tcp_outbuf_add(ch, data, len);
  return tcp_write_timed(ch, data, len, tcp_effective_write_timeout(ch));
}

// After a failed write: when the peer has said something, its first line goes to the reason.
static void write_read_back(tcp_channel *ch, const char *label, long long last, int r) {
  short rev = 0;
  // The bytes of a TLS connection are no text to show.
  if (ch->sock == -1 || ch->tls || tcp_poll1(ch->sock, POLLIN, 1, &rev) <= 0 || !(rev & POLLIN))
    return;
  char raw[TCP_TEXT_SIZE];
  ssize_t n = recv(ch->sock, raw, 999, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return;
  raw[n] = 0;
  raw[strcspn(raw, "\r\n")] = 0;
  char line[TCP_TEXT_SIZE];
  tcp_mask_line(raw, line, sizeof line);
  char et[TCP_TEXT_SIZE];
  tcp_code_text(ch->last_error, et, sizeof et);
  lib_snprintf(ch->reason, sizeof ch->reason, "%s %dsec (%.100s) %d %s r=%d ", label,
               tcp_secs_since(last), line, ch->last_error, et, r);
  imsg("tcp Write error, read back (%s)", line);
}

static void write_reason(tcp_channel *ch, const char *label, int r) {
  char et[TCP_TEXT_SIZE];
  tcp_code_text(ch->last_error, et, sizeof et);
  lib_snprintf(ch->reason, sizeof ch->reason, "%s %d %s r=%d", label, ch->last_error, et, r);
}

int tcp_write_timed(tcp_channel *ch, const char *data, int len, int ms) {
  // The clock is read once a write has to wait: a reply the socket takes at once needs none.
  long long start = 0, last = 0;
  auto clock_on = [&] {
    if (!start) start = last = lib_ms_clock();
  };
  if (!ch) return 0;
  ch->last_error = 0;
  if (ch->sock == -1) {
    ch->last_error = -1;
    return 0;
  }
  if (ch->buffered) return tcp_outbuf_add(ch, data, len);
  if (len <= 0) return 0;
  // A hook takes what it chooses to take: its answer is the count written.
  if (ch->write_hook) return tcp_send_counted(ch, data, len);
  int done = 0;
  char et[TCP_TEXT_SIZE];
  int r = 0;
  tcp_io_mode(ch, 0);
  while (done < len) {
    r = tcp_send_counted(ch, data + done, len - done);
    if (r > 0) {
      done += r;
      if (start) last = lib_ms_clock();
      continue;
    }
    tcp_save_error(ch);
    clock_on();
    if (!tcp_would_block(ch)) {
      imsg("Closing as error on socket_write %d %s %p %d %d", ch->last_error,
           tcp_code_text(ch->last_error, et, sizeof et), (const void *)data, done, len - done);
      write_reason(ch, "write_timed1", r);
      write_read_back(ch, "write_timed3.1", last, r);
      tcp_close(ch);
      break;
    }
    int waited = tcp_wait_write(ch, ms);
    bool too_long = (lib_ms_clock() - last) / 1000 > ms / 1000;
    if (tcp_g_exit.load()) {
      imsg("tcp: Closing channel on write due to shutdown");
      write_reason(ch, "write_timed4", r);
      break;
    }
    if (!waited && ch->sock != -1 && !tcp_would_block(ch)) {
      imsg("Closing as error on tcp_wait_write %d", ch->last_error);
      write_reason(ch, "write_timed2", r);
      write_read_back(ch, "write_timed2.1", last, r);
      tcp_close(ch);
      break;
    }
    if (!waited || too_long) {
      // The peer takes nothing: give up with the channel open.
      imsg("Closing as timeout on write %d %d seconds", tcp_secs_since(last), ms / 1000);
      write_reason(ch, "write_timed3", r);
      write_read_back(ch, "write_timed3.1", last, r);
      break;
    }
    if (!tcp_is_alive(ch)) {
      lib_ncpy(ch->reason, "writeopencheck", 199);
      tcp_close(ch);
      break;
    }
  }
  if (ch->sock != -1) tcp_io_mode(ch, 1);
  if (done < len) clock_on();
  if (done == 0)
    imsg("Unable to send any data upto=0 len=%d, waited %d (%d) seconds", len, tcp_secs_since(last),
         tcp_secs_since(start));
  else if (done < len && tcp_secs_since(last) > 10)
    imsg("tcp: Slow write %d (%d) seconds, %d/%d bytes sent", tcp_secs_since(last),
         tcp_secs_since(start), done, len);
  return done;
}

int tcp_write_wait(tcp_channel *ch, const char *data, int len) {
  if (!ch) return -1;
  return tcp_write_timed(ch, data, len, tcp_effective_write_timeout(ch));
}

static int format_line(char *buf, const char *fmt, va_list ap) {
  int n = lib_vformat(buf, TCP_PRINTF_SIZE, fmt, ap);
  return n < 0 ? 0 : n;
}

int tcp_printf(tcp_channel *ch, const char *fmt, ...) {
  if (!ch || ch->sock == -1) return 0;
  char buf[TCP_PRINTF_SIZE];
  va_list ap;
  va_start(ap, fmt);
  int n = format_line(buf, fmt, ap);
  va_end(ap);
  if (n == 0) return 1;
  int w = tcp_write_timed(ch, buf, n, tcp_effective_write_timeout(ch));
  if (w == n) {
    if (tcp_g_printf_echo) {
      char shown[TCP_PRINTF_SIZE];
      tcp_mask_line(buf, shown, sizeof shown);
      TCP_ERR("tcp_printf --> %.90s", shown);
    }
    return 1;
  }
  char et[TCP_TEXT_SIZE];
  imsg("tcp_printf: failed only %d sent %s", w, tcp_errstr(ch, et));
  tcp_close(ch);
  return 0;
}

int tcp_printf2(tcp_channel *ch, const char *fmt, ...) {
  char buf[TCP_PRINTF_SIZE];
  va_list ap;
  va_start(ap, fmt);
  int n = format_line(buf, fmt, ap);
  va_end(ap);
  int w = tcp_write(ch, buf, n);
  if (w != n) {
    char et[TCP_TEXT_SIZE];
    if (ch) {
      if (ch->last_error == 0) tcp_save_error(ch);
      imsg("tcp_printf2: failed only %d sent %s", w, tcp_errstr(ch, et));
    }
    return 0;
  }
  return 1;
}

// ---- Waits ----

// Read waits do not ask for urgent data: a peer's urgent byte would otherwise wake every wait
// without anything to read.
static const short k_read_exc = POLLERR | POLLNVAL;
static const short k_write_exc = POLLERR | POLLHUP | POLLNVAL;

static int select_one(tcp_channel *ch, short want, short exc, int ms) {
  if (ch->sock == -1) return 0;
  short rev = 0;
  int r = tcp_poll1(ch->sock, want, ms, &rev);
  if (r < 0) tcp_save_error(ch);
  if (r <= 0) {
    ch->select_seen = 0;
    return 0;
  }
  ch->select_seen = 1;
  if (!(rev & exc)) return 1;
  int err = tcp_sock_error(ch->sock);
  if (err) {
    ch->last_error = err;
    return 0;
  }
  return 1;
}

int tcp_select_write(tcp_channel *ch, int ms) { return select_one(ch, POLLOUT, k_write_exc, ms); }

int tcp_select_read(tcp_channel *ch, int ms) {
  if (ch->sock != -1 && tcp_io_pending(ch)) return 1;
  return select_one(ch, POLLIN, k_read_exc, ms);
}

int tcp_wait_write(tcp_channel *ch, int ms) {
  if (ms < 1000) return tcp_select_write(ch, ms);
  long long start = lib_ms_clock();
  int r = 0;
  for (;;) {
    r = tcp_select_write(ch, 1000);
    if (r || ch->sock == -1 || tcp_g_exit.load()) break;
    if ((lib_ms_clock() - start) / 1000 >= ms / 1000) break;
  }
  return r;
}

int tcp_waitfor(tcp_channel *ch, int ms) {
  if (ch->sock == -1 || tcp_io_pending(ch)) return 1;
  for (int exceptions = 0;;) {
    short rev = 0;
    int r = tcp_poll1(ch->sock, POLLIN, ms, &rev);
    if (r == 0) {
      wait_ended(ch, ms, false);
      return 0;
    }
    if (r > 0) wait_ended(ch, ms, true);
    if (r < 0) {
      tcp_save_error(ch);
      char et[TCP_TEXT_SIZE];
      imsg("tcp_waitfor error so closing socket %d %s", r, tcp_errstr(ch, et));
      tcp_close(ch);
      return 0;
    }
    if ((rev & (POLLIN | POLLHUP)) || !(rev & k_read_exc)) return 1;
    if (tcp_sock_error(ch->sock) || ++exceptions >= 4) return 1;
    TCP_ERR("tcp: got except event with error value zero, so trying select again sk=%d", ch->sock);
  }
}

int tcp_check_open(tcp_channel *ch, int keep) {
  if (ch->sock == -1) return 0;
  short rev = 0;
  int r = tcp_poll1(ch->sock, POLLIN, 0, &rev);
  if (r <= 0 || (rev & POLLIN) || !(rev & k_read_exc)) return 1;
  int err = tcp_sock_error(ch->sock);
  if (err == 0 || err == TCP_EWOULDBLOCK || err == TCP_EINPROGRESS || err == TCP_ENOTCONN) return 1;
  char et[TCP_TEXT_SIZE];
  TCP_ERR("tcp_check_open got except event on socket (%s)", tcp_code_text(err, et, sizeof et));
  ch->last_error = err;
  if (!keep) tcp_close(ch);
  return 0;
}

int tcp_is_alive(tcp_channel *ch) { return tcp_check_open(ch, 0); }

int tcp_line_ready(tcp_channel *ch, int ms) {
  if (ch->sock == -1) return 1;
  if (ch->in_pos < ch->in_fill &&
      memchr(ch->inbuf + ch->in_pos, '\n', (size_t)(ch->in_fill - ch->in_pos)))
    return 1;
  return tcp_select_read(ch, ms);
}

int tcp_input_ready(tcp_channel *ch, int ms) {
  if (ch->sock == -1 || ch->in_pos < ch->in_fill) return 1;
  return tcp_waitfor(ch, ms);
}

int tcp_no_exception(int sock) {
  if (sock == -1) return 0;
  short rev = 0;
  int r = tcp_poll1(sock, POLLPRI, 0, &rev);
  return (r > 0 && (rev & (POLLERR | POLLPRI | POLLNVAL))) ? 0 : 1;
}

int tcp_select_any(tcp_channel *first, int ms) {
  if (!first) return 1;
  std::vector<pollfd> fds;
  for (tcp_channel *c = first; c; c = c->next) {
    if (c->sock == -1 || tcp_io_pending(c)) return 1;
    if ((int)fds.size() < TCP_MAX_SOCKETS) {
      pollfd p{};
      p.fd = c->sock;
      p.events = POLLIN;
      fds.push_back(p);
    }
  }
  int r;
  do {
    r = poll(fds.data(), fds.size(), ms);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    tcp_save_error(first);
    char et[TCP_TEXT_SIZE];
    TCP_ERR("select error %s", tcp_code_text(first->last_error, et, sizeof et));
    return 0;
  }
  return r > 0 ? 1 : 0;
}

int tcp_would_block(tcp_channel *ch) {
  int e = ch->last_error;
  return (e == TCP_EWOULDBLOCK || e == TCP_EINPROGRESS || e == TCP_ENOTCONN) ? 1 : 0;
}

int tcp_errno_blocking(void) {
  return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS || errno == EALREADY)
             ? 1
             : 0;
}

int tcp_sleep(int ms) {
  lib_sleep_ms(ms);
  return 1;
}

// ---- The trace log "tcp.log" ----

static FILE *g_trace;
static long long g_trace_size;

static std::atomic<tcp_mask_fn> g_mask_filter{nullptr};

void tcp_set_mask_filter(tcp_mask_fn fn) { g_mask_filter.store(fn); }

static void mask_data(unsigned char *state, unsigned char *secret, unsigned char *other_secret,
                      const char *data, int len, std::string &out) {
  tcp_mask_fn fn = g_mask_filter.load();
  if (fn)
    fn(state, secret, other_secret, data, len, out);
  else
    out.append(data, (size_t)len);
}

char *tcp_mask_line(const char *line, char *out, int size) {
  unsigned char state = 0, secret = 0, other = 0;
  std::string text(line);
  text += '\n';  // the line is whole: nothing of it is still to come
  std::string s;
  mask_data(&state, &secret, &other, text.data(), (int)text.size(), s);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  lib_ncpy(out, s.c_str(), size - 1);
  return out;
}

void tcp_log_escape(const char *p, int n, char *out, int size) {
  static const char hex[] = "0123456789ABCDEF";
  int o = 0;
  for (int i = 0; i < n && o < size - 5 && o <= 1010; i++) {
    unsigned char c = (unsigned char)p[i];
    if (c == 0) {
      out[o++] = '\\';
      out[o++] = '_';
    } else if (c < 32) {
      out[o++] = '\\';
      out[o++] = (char)(c + 96);
    } else if (c >= 127) {
      out[o++] = '\\';
      out[o++] = 'x';
      out[o++] = hex[c >> 4];
      out[o++] = hex[c & 15];
    } else {
      out[o++] = (char)c;
    }
  }
  out[o] = 0;
}

static void trace_open(void) {
  g_trace = DFOPEN("tcp.log", "a");
  if (!g_trace) return;
  fchmod(fileno(g_trace), 0600);
  fseeko(g_trace, 0, SEEK_END);
  g_trace_size = ftello(g_trace);
  if (g_trace_size < 0) g_trace_size = 0;
}

void tcp_trace(tcp_channel *ch, int dir, const char *data, int len) {
  std::string shown;
  mask_data(&ch->trace_line[dir], &ch->trace_secret[dir], &ch->trace_secret[!dir], data, len, shown);
  const char *name = dir ? "write" : "read";
  mutex_guard guard(tcp_lock, tcp_unlock);
  if (!g_trace) trace_open();
  char text[1100];
  for (size_t off = 0; off < shown.size(); off += 100) {
    int n = (int)(shown.size() - off < 100 ? shown.size() - off : 100);
    tcp_log_escape(shown.data() + off, n, text, sizeof text);
    if (g_trace) {
      int w = fprintf(g_trace, "tcp_%s: [%d] %s\n", name, n, text);
      if (w > 0) g_trace_size += w;
    }
    imsg("tcp_%s: [%d] %s", name, n, text);
  }
  if (!g_trace) return;
  fflush(g_trace);
  if (g_trace_size > 5000000) {
    DFCLOSE(g_trace);
    g_trace = nullptr;
    rename("tcp.log", "tcp2.log");  // replaces the older tcp2.log in one step
  }
}

void tcp_trace_flush(void) {
  mutex_guard guard(tcp_lock, tcp_unlock);
  if (g_trace) fflush(g_trace);
}
