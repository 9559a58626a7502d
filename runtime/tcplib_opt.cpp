// Socket channel: addresses and names, options, error texts, the output buffer and write hook,
// bare descriptors with the descriptor table, and the input-buffer pool.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_path.h"
#ifndef ZN_NO_TLS
#include "runtime/myssl.h"
#endif
#include "runtime/tcplib_int.h"

// ---- Error numbers ----

namespace {
// One row of the table below. Several errno values can share a number, as EPIPE and ECONNRESET
// both give 10054, so the mapping cannot be turned back.
struct err_pair {
  int err;
  int wsa;
};
// errno and its Winsock twin; numbers without a twin stay as they are (their texts read the same).
const err_pair k_errs[] = {
    {EWOULDBLOCK, 10035}, {EAGAIN, 10035},       {EINPROGRESS, 10036},  {EALREADY, 10036},
    {ENOTCONN, 10057},    {EINTR, 10004},        {EBADF, 10009},        {EACCES, 10013},
    {EPERM, 10013},       {EFAULT, 10014},       {EINVAL, 10022},       {EMFILE, 10024},
    {ENFILE, 10024},      {ENOTSOCK, 10038},     {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},  {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043},
    {EOPNOTSUPP, 10045},  {EAFNOSUPPORT, 10047}, {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},    {ENETUNREACH, 10051},  {ENETRESET, 10052},    {ECONNABORTED, 10053},
    {ECONNRESET, 10054},  {EPIPE, 10054},        {ENOBUFS, 10055},      {ENOMEM, 10055},
    {EISCONN, 10056},     {ESHUTDOWN, 10058},    {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061},
    {EHOSTDOWN, 10064},   {EHOSTUNREACH, 10065},
};
}  // namespace

// The first matching row wins, and a number found in no row comes back as it went in. EPIPE
// becomes 10054, while 0 stays 0 and an already translated 10054 stays 10054, so translating twice
// does no harm.
int tcp_wsa_code(int err) {
  for (const err_pair &p : k_errs)
    if (p.err == err) return p.wsa;
  return err;
}

// Resolver codes have their texts in gai_strerror, everything else goes to lib_sys_errstr.
// Returning buf lets callers put the call straight into the arguments of a log line.
char *tcp_code_text(int code, char *buf, int size) {
  buf[0] = 0;
  switch (code) {
    case TCP_HOST_NOT_FOUND: lib_ncpy(buf, gai_strerror(EAI_NONAME), size - 1); return buf;
    case TCP_TRY_AGAIN: lib_ncpy(buf, gai_strerror(EAI_AGAIN), size - 1); return buf;
    case TCP_NO_RECOVERY: lib_ncpy(buf, gai_strerror(EAI_FAIL), size - 1); return buf;
#ifdef EAI_NODATA
    // Not every C library defines EAI_NODATA. Where it is missing, TCP_NO_DATA takes the default
    // path like a system number.
    case TCP_NO_DATA: lib_ncpy(buf, gai_strerror(EAI_NODATA), size - 1); return buf;
#endif
    default: break;
  }
  lib_sys_errstr(code, buf, size);  // reads Winsock numbers as their errno twins
  return buf;
}

// The sources are tried in a fixed order: a null channel, then a text held by the TLS connection,
// then last_error with the channel's own reason. A TLS text returns early, so the reason is not
// added to it. buf must have room for 999 characters and the terminator.
char *tcp_errstr(tcp_channel *ch, char *buf) {
  lib_ncpy(buf, "Error not defined", 999);
  if (!ch) {
    lib_ncpy(buf, "Channel structure is NULL", 999);
    return buf;
  }
#ifndef ZN_NO_TLS
  if (ch->tls && myssl_conn_text(ch->tls)[0]) {
    lib_ncpy(buf, myssl_conn_text(ch->tls), 999);
    return buf;
  }
#endif
  // 0 and -1 are the channel's own states and not system errors, so they must be caught before
  // tcp_code_text. Would-block is worded as a timeout.
  switch (ch->last_error) {
    case 0: lib_ncpy(buf, "Err Code Zero", 999); break;
    case -1: lib_ncpy(buf, "Connection was closed.", 999); break;
    case TCP_EWOULDBLOCK: lib_ncpy(buf, "Socket Timeout", 999); break;
    default: tcp_code_text(ch->last_error, buf, TCP_TEXT_SIZE); break;
  }
  if (ch->reason[0]) {
    lib_ncat(buf, " ", 999);
    lib_ncat(buf, ch->reason, 999);
  }
  return buf;
}

// ---- Addresses, ports and names ----

static int addr_text_of(int sock, int peer, char *buf) {
  buf[0] = 0;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int r = peer ? getpeername(sock, (sockaddr *)&sa, &len) : getsockname(sock, (sockaddr *)&sa, &len);
  if (r != 0 || sa.sin_family != AF_INET) return 0;
  inet_ntop(AF_INET, &sa.sin_addr, buf, 31);
  return 1;
}

int tcp_sock_peer_text(int sock, char *buf) { return addr_text_of(sock, 1, buf); }
int tcp_sock_local_text(int sock, char *buf) { return addr_text_of(sock, 0, buf); }

static int channel_ip(tcp_channel *ch, char *buf, int peer) {
  buf[0] = 0;
  // A null channel counts as having no stored address, so the tests below need no separate case
  // for it before reading known[0].
  const char *known = ch ? (peer ? ch->peer_ip : ch->local_ip) : "";
  // A stored address is used before the socket is asked, so it can still be given after sock has
  // become -1.
  if (known[0]) {
    lib_ncpy(buf, known, 30);
    return 1;
  }
  if (!ch || ch->sock == -1) return 0;
  if (addr_text_of(ch->sock, peer, buf)) return 1;
  tcp_save_error(ch);
  char et[TCP_TEXT_SIZE];
  tcp_code_text(ch->last_error, et, sizeof et);
  if (peer)
    imsg("getip getpeername(%d) failed %s", ch->sock, et);
  else
    imsg("getmyip getsockname(%d) failed %s", ch->sock, et);
  return 0;
}

int tcp_getip(tcp_channel *ch, char *buf) { return channel_ip(ch, buf, 1); }
int tcp_getmyip(tcp_channel *ch, char *buf) { return channel_ip(ch, buf, 0); }

// The peer is asked first, so an unconnected socket fails before either output is written. If only
// the second call fails, *peer_port has already been set.
int tcp_sock_ports(int sock, int *local_port, int *peer_port) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getpeername(sock, (sockaddr *)&sa, &len) != 0) {
    imsg("getpeername failed");
    return 0;
  }
  *peer_port = ntohs(sa.sin_port);
  // The length is both input and output: the first call may have changed it, so the full size is
  // set again.
  len = sizeof sa;
  if (getsockname(sock, (sockaddr *)&sa, &len) != 0) {
    imsg("getports getsockname() failed ");
    return 0;
  }
  *local_port = ntohs(sa.sin_port);
  return 1;
}

// A nonzero local_port is the sign that both stored ports are valid; otherwise both are read from
// the socket.
int tcp_getports(tcp_channel *ch, int *local_port, int *peer_port) {
  if (ch->local_port != 0) {
    *local_port = ch->local_port;
    *peer_port = ch->peer_port;
    return 1;
  }
  return tcp_sock_ports(ch->sock, local_port, peer_port);
}

// Asks only for the local end, so it also works on a socket with no peer, such as a listening one.
// After a bind to port 0 it gives the port the kernel picked.
int tcp_getmyport(tcp_channel *ch, int *port) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (ch->sock == -1 || getsockname(ch->sock, (sockaddr *)&sa, &len) != 0) {
    tcp_save_error(ch);
    imsg("getports getsockname() failed ");
    return 0;
  }
  *port = ntohs(sa.sin_port);
  return 1;
}

static char g_hostname[1000];
static std::once_flag g_hostname_once;

// The name is found once per process and then copied from the static buffer, so a later change of
// host name is not seen. call_once makes concurrent first calls wait until the name is ready. Up
// to 100 characters are copied into buf.
char *tcp_hostname(char *buf) {
  std::call_once(g_hostname_once, [] {
    tcp_winsock_start();
    char name[191] = "";
    if (gethostname(name, 190) != 0 || !name[0]) lib_ncpy(name, "127.0.0.1", 190);
    // gethostname need not terminate a name it had to shorten, so the last byte is forced to zero.
    name[190] = 0;
    lib_ncpy(g_hostname, name, 999);
  });
  lib_ncpy(buf, g_hostname, 100);
  // The result ends at the first blank: "alpha beta" becomes "alpha".
  char *blank = strchr(buf, ' ');
  if (blank) *blank = 0;
  return buf;
}

// buf first receives the address itself, so the caller has something to show even when 0 is
// returned. Only numeric IPv4 text is looked up. The lookup can block while the resolver waits for
// an answer.
int tcp_reverse_lookup(const char *addr, char *buf) {
  lib_ncpy(buf, addr ? addr : "", 200);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (!addr || !inet_aton(addr, &sa.sin_addr)) return 0;
  char name[NI_MAXHOST];
  // Without NI_NAMEREQD an address that has no name would come back as numeric text and count as
  // success.
  if (getnameinfo((sockaddr *)&sa, sizeof sa, name, sizeof name, nullptr, 0, NI_NAMEREQD) != 0)
    return 0;
  lib_ncpy(buf, name, 200);
  return 1;
}

// ---- Options ----

int socket_ioctl(int sock, int blocking) {
  if (sock == -1) return 0;
  // The present flags are read first so that only O_NONBLOCK changes and the other status flags
  // survive.
  int fl = fcntl(sock, F_GETFL);
  if (fl < 0 || fcntl(sock, F_SETFL, blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK)) != 0) {
    char et[TCP_TEXT_SIZE];
    TCP_DBG("socket_ioctl failed (%s)", tcp_code_text(tcp_wsa_code(errno), et, sizeof et));
    return 0;
  }
  return 1;
}

// blocking holds the mode asked for and is set even when the call fails; fd_nonblock holds the
// mode the descriptor really has and changes only on success. With sock at -1 the result is 0
// without a log line.
int tcp_set_blocking(tcp_channel *ch, int flag) {
  ch->blocking = flag;
  if (!socket_ioctl(ch->sock, flag)) {
    if (ch->sock != -1) {
      char et[TCP_TEXT_SIZE];
      imsg("Cant set blocking to %d for socket %d %s", flag, ch->sock,
           tcp_code_text(tcp_wsa_code(errno), et, sizeof et));
    }
    return 0;
  }
  ch->fd_nonblock = !flag;
  return 1;
}

int tcp_nodelay(tcp_channel *ch, int flag) {
  if (ch->sock == -1) return 0;
  int on = flag ? 1 : 0;
  if (on && ch->nodelay_fd == ch->sock) return 1;  // already on since the socket was made
  if (setsockopt(ch->sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    tcp_save_error(ch);
    return 0;
  }
  // nodelay_fd saves a system call when the option is asked for again on the same descriptor.
  // Turning it off stores -1, which cannot match later because a sock of -1 has already returned
  // above.
  ch->nodelay_fd = on ? ch->sock : -1;
  return 1;
}

// A new value starts the miss and rest counters afresh, while repeating the current one keeps
// them. Negative values are stored as 0.
int tcp_set_spin(tcp_channel *ch, int us) {
  if (!ch) return 0;
  if (ch->spin_us != us) {
    ch->spin_misses = 0;
    ch->spin_rest = 0;
  }
  ch->spin_us = us > 0 ? us : 0;
  return 1;
}

// With flag set and seconds at 0, close discards unsent data and resets the connection. With flag
// 0, close returns at once and the kernel goes on sending in the background.
int tcp_linger(tcp_channel *ch, int flag, int seconds) {
  linger l{};
  l.l_onoff = flag ? 1 : 0;
  l.l_linger = seconds;
  if (setsockopt(ch->sock, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) {
    imsg("Unable to set socket to linger, not serious");
    return 0;
  }
  return 1;
}

// 1 when the buffer reaches size (set when it did not); 0 with *got the size it has.
static int bufsize_grow(int sock, int opt, int size, int *got) {
  socklen_t len = sizeof *got;
  *got = 0;
  // A buffer that is already large enough is left alone, so this never shrinks one.
  if (getsockopt(sock, SOL_SOCKET, opt, got, &len) == 0 && *got >= size) return 1;
  setsockopt(sock, SOL_SOCKET, opt, &size, sizeof size);
  *got = 0;
  len = sizeof *got;
  // The kernel may silently cap the request, so the size is read back and decides the result.
  // Linux also reports double the value set: asking for 100000 over a present 87380 can read back
  // as 200000, which counts as reached.
  getsockopt(sock, SOL_SOCKET, opt, got, &len);
  return *got >= size;
}

int tcp_bufsize_reach(int sock, int opt, int size) {
  int got = 0;
  return bufsize_grow(sock, opt, size, &got);
}

// fail is a format string that must take two ints, the size obtained and then the size wanted.
static int bufsize_set(int sock, int opt, int size, const char *fail) {
  int got = 0;
  if (bufsize_grow(sock, opt, size, &got)) return 1;
  imsg(fail, got, size);
  return 0;
}

int tcp_rcvbuf_set(int sock, int size) {
  return bufsize_set(sock, SO_RCVBUF, size, "setsockopt: setrcvbf failed got %d/%d bytes");
}

int tcp_sndbuf_set(int sock, int size) {
  return bufsize_set(sock, SO_SNDBUF, size, "setsockopt: setsndbf failed got %d/%d bytes");
}

int tcp_is_nt(void) { return 0; }

// ---- Write hook and output buffer ----

void *tcp_set_write_hook(tcp_channel *ch, tcp_write_hook_fn hook, void *ctx) {
  ch->write_hook = hook;
  ch->hook_ctx = ctx;
  return ctx;
}

// Switching off sends what has been collected and returns the result of tcp_flush. On 0 the unsent
// bytes are still in outbuf although buffering is now off.
int tcp_set_buffered(tcp_channel *ch, int flag) {
  if (!flag && ch->buffered) {
    ch->buffered = 0;
    return tcp_flush(ch);
  }
  ch->buffered = flag;
  return 1;
}

// Appends without looking at TCP_OUTBUF_MAX; tcp_outbuf_chunk and tcp_buffer_write keep that
// limit. data must not point into outbuf, because growing may move it.
int tcp_outbuf_add(tcp_channel *ch, const char *data, int len) {
  if (len <= 0) return 0;
  int need = ch->out_len + len;
  if (ch->out_size < need) {
    // Growing to twice the need keeps many small adds from reallocating each time. A need of 100
    // gives 700, raised to 32000; a need of 35000 gives 70500.
    int size = 2 * need + 500;
    if (size < 32000) size = 32000;
    ch->outbuf = (char *)DREALLOC(ch->outbuf, size);
    ch->out_size = size;
  }
  SAFE_MEMCPY(ch->outbuf + ch->out_len, data, len, ch->outbuf, ch->out_size);
  ch->out_len = need;
  return len;
}

// Takes as much as fits under the limit and returns that count, which may be less than len. It
// returns -1, with nothing taken, when the buffer is full and cannot be flushed.
int tcp_outbuf_chunk(tcp_channel *ch, const char *data, int len) {
  int room = TCP_OUTBUF_MAX - ch->out_len;
  while (room <= 0) {
    if (!tcp_flush(ch)) return -1;
    room = TCP_OUTBUF_MAX - ch->out_len;
  }
  int take = len < room ? len : room;
  tcp_outbuf_add(ch, data, take);
  // The result can be ignored: the bytes taken are either sent or still buffered, and a later call
  // tries again once no room is left.
  if (ch->out_len > TCP_OUTBUF_MAX - 1000) tcp_flush(ch);
  return take;
}

// Passes on chunks until the rest fits, then appends it. With 100 bytes of room and 300 to write,
// the first chunk takes 100 and flushes; once that empties the buffer, the other 200 are simply
// added. A return below len means the remaining bytes were not kept.
int tcp_buffer_write(tcp_channel *ch, const char *data, int len) {
  int done = 0;
  while (len - done + ch->out_len > TCP_OUTBUF_MAX) {
    int r = tcp_outbuf_chunk(ch, data + done, len - done);
    if (r < 0) return done;  // the peer takes nothing: the caller sees what was kept
    done += r;
  }
  if (len > done) tcp_outbuf_add(ch, data + done, len - done);
  return len;
}

void *tcp_set_flush_hook(tcp_channel *ch, tcp_flush_hook_fn hook, void *ctx) {
  ch->flush_hook = hook;
  ch->flush_ctx = ctx;
  return ctx;
}

// Drops the tail beyond len and can only shorten. A length read earlier with tcp_outbuf_len undoes
// later adds, provided no flush came between, since a flush moves or frees the bytes.
int tcp_outbuf_cut(tcp_channel *ch, int len) {
  if (len < 0 || len > ch->out_len) return 0;
  ch->out_len = len;
  return 1;
}

int tcp_flush(tcp_channel *ch) {
  if (!ch) return 1;
  // The hook's work (what the buffered replies promise) is done before any of them leaves.
  if (ch->flush_hook && !ch->in_flush_hook) {
    // A tcp_flush called from inside the hook sees this flag and goes straight to sending, instead
    // of calling the hook again without end.
    ch->in_flush_hook = 1;
    ch->flush_hook(ch->flush_ctx, ch);
    ch->in_flush_hook = 0;
  }
  // The length is tested after the hook, so bytes the hook appends go out in this same flush, and
  // the hook runs even when the buffer was empty.
  if (ch->out_len == 0) return 1;
  // Buffering is off while the write runs and is put back whatever the outcome, so a flush leaves
  // the caller's mode as it was.
  int keep = ch->buffered;
  ch->buffered = 0;
  int w = tcp_write_timed(ch, ch->outbuf, ch->out_len, tcp_effective_write_timeout(ch));
  ch->buffered = keep;
  if (w >= ch->out_len) {
    // A fully sent buffer is given back, so an idle channel holds no output memory; the next add
    // allocates again.
    DFREE(ch->outbuf);
    ch->outbuf = nullptr;
    ch->out_len = 0;
    ch->out_size = 0;
    return 1;
  }
  // What was not sent stays buffered.
  if (w > 0) {
    // The ranges can overlap, hence memmove. With 1000 bytes buffered and 300 sent, the last 700
    // move to the front.
    memmove(ch->outbuf, ch->outbuf + w, (size_t)(ch->out_len - w));
    ch->out_len -= w;
  }
  return 0;
}

int tcp_outbuf_len(tcp_channel *ch) { return ch->out_len; }

// Hands out the channel's own buffer, not a copy. The pointer lasts until the next add, flush or
// discard, and may be null when the length is 0.
char *tcp_outbuf_get(tcp_channel *ch, int *len) {
  *len = ch->out_len;
  return ch->outbuf;
}

// Throws the unsent bytes away and also ends buffered mode, which tcp_outbuf_cut leaves alone.
int tcp_outbuf_discard(tcp_channel *ch) {
  if (ch->outbuf) DFREE(ch->outbuf);
  ch->outbuf = nullptr;
  ch->out_len = 0;
  ch->out_size = 0;
  ch->buffered = 0;
  return 1;
}

// ---- Bare descriptors and the descriptor table ----

static std::atomic<unsigned char> g_marks[TCP_MAX_SOCKETS];

// One close, recorded first so that the number's next owner is never mistaken for this one. A
// failed close is never retried: the number may already belong to another thread.
int tcp_socket_close(int sock, const char *file, int line) {
  if (tcp_g_close_log) imsg("tcp_socket_close fd=%d", sock);
  tcp_note_close(sock, file, line);
  return close(sock);
}

// A zeroed linger means off: close does not wait, and data already queued is still delivered by
// the kernel. It does not force a reset.
static void linger_off(int sock) {
  linger l{};
  setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

int tcp_socket_close_hard(int sock) {
  linger_off(sock);
  int r = tcp_socket_close(sock, __FILE__, __LINE__);
  if (r != 0) {
    char et[TCP_TEXT_SIZE];
    TCP_ERR("tcp_socket_close: Socket close failed %s",
            tcp_code_text(tcp_wsa_code(errno), et, sizeof et));
  }
  return r;
}

// Closes like tcp_socket_close_hard but logs nothing, neither the close nor its failure. The
// caller's file and line go into the close record, which again is written before the number is
// released.
int tcp_socket_close_quiet(int sock, const char *file, int line) {
  linger_off(sock);
  tcp_note_close(sock, file, line);
  return close(sock);
}

// The descriptor number is the index into the table, so numbers outside it are refused and
// tcp_close_marked will not reach them.
int tcp_mark_socket(int sock, int flag) {
  if (sock < 0 || sock >= TCP_MAX_SOCKETS) return 0;
  g_marks[sock].store(flag ? 1 : 0);
  return 1;
}

// exchange reads and clears a mark in one step, so two threads running this together cannot both
// close the same descriptor for one mark.
int tcp_close_marked(void) {
  for (int i = 0; i < TCP_MAX_SOCKETS; i++)
    if (g_marks[i].exchange(0)) tcp_socket_close_quiet(i, __FILE__, __LINE__);
  return 1;
}

int tcp_set_close_log(int flag) {
  tcp_g_close_log = flag;
  return 1;
}

// Measures by opening sockets until one fails or 700 are held, so 700 means at least that many.
// While it runs, those descriptors are missing to the rest of the process, and opens in other
// threads may fail.
int tcp_socket_capacity(void) {
  std::vector<int> open;
  while (open.size() < 700) {
    int fd = tcp_socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    open.push_back(fd);
  }
  for (int fd : open) tcp_socket_close_quiet(fd, __FILE__, __LINE__);
  return (int)open.size();
}

int tcp_max_sockets(void) { return TCP_MAX_SOCKETS; }

// ---- Input-buffer pool ----

namespace {
// The record of one buffer, kept for as long as the pool lives. The free flag is what lets
// tcp_bf_free notice a buffer returned twice.
struct bf_entry {
  char *buf;
  int size;
  bool free;
  bool page;  // a whole page of the pool's own mappings
};
// Buffers of up to a page (a new channel's) are whole pages of mappings the pool keeps for them,
// apart from the system heap: an idle channel drops the page of its empty buffer, which then
// costs nothing until input comes. On the heap the buffer would share pages with live records.
constexpr size_t k_page_slab = 1u << 20;
// Every buffer has its record in all, whether in use or not; the free lists point to those same
// records. bytes counts everything ever obtained and does not fall when a buffer is returned. All
// access needs tcp_lock.
struct bf_pool {
  std::unordered_map<const char *, bf_entry *> all;
  std::unordered_map<int, std::vector<bf_entry *>> free_by_size;
  std::vector<bf_entry *> free_pages;  // newest last: taken first, the most likely still mapped
  char *slab_next = nullptr;
  size_t slab_left = 0;
  long long bytes = 0;
};
// Lives for the process (never destroyed), so its buffers stay reachable to the end.
bf_pool *pool(void) {
  static bf_pool *p = new bf_pool;
  return p;
}
}  // namespace

char *tcp_bf_alloc(int size) {
  int paged = 0;
  return tcp_bf_take(size, &paged);
}

// Small requests get a page from the pool's mappings, larger ones a heap buffer, and *paged tells
// the caller which. A fresh buffer is zeroed, but a reused one may still hold its former bytes.
char *tcp_bf_take(int size, int *paged) {
  static const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  *paged = 0;
  mutex_guard guard(tcp_lock, tcp_unlock);
  bf_pool *p = pool();
  // A small request gets a whole page whatever its size: with 4096-byte pages, asking for 100
  // yields 4096, and any later small request can reuse it.
  if ((size_t)size <= page) {
    if (!p->free_pages.empty()) {
      bf_entry *e = p->free_pages.back();
      p->free_pages.pop_back();
      e->free = false;
      *paged = 1;
      return e->buf;
    }
    // A new mapping is made only when the present one is used up; with 4096-byte pages it yields
    // 256 buffers. If mmap fails, slab_left stays below a page and the request goes on to the heap
    // path with *paged still 0.
    if (p->slab_left < page) {
      void *map = mmap(nullptr, k_page_slab, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (map != MAP_FAILED) {
        madvise(map, k_page_slab, MADV_NOHUGEPAGE);  // a huge page would make every buffer resident
        p->slab_next = (char *)map;
        p->slab_left = k_page_slab;
      }
    }
    if (p->slab_left >= page) {
      bf_entry *e = new bf_entry{p->slab_next, (int)page, false, true};
      p->slab_next += page;
      p->slab_left -= page;
      p->all[e->buf] = e;
      p->bytes += (long long)page;
      *paged = 1;
      return e->buf;
    }
  }
  // Heap buffers are reused only for exactly the same size: a free one of 12000 does not serve a
  // request for 10000.
  auto it = p->free_by_size.find(size);
  if (it != p->free_by_size.end() && !it->second.empty()) {
    bf_entry *e = it->second.back();
    it->second.pop_back();
    e->free = false;
    return e->buf;
  }
  bf_entry *e = new bf_entry{(char *)DCALLOC(1, size), size, false, false};
  p->all[e->buf] = e;
  p->bytes += size;
  return e->buf;
}

int tcp_bf_free(char *buf) {
  if (!buf) return 1;
  mutex_guard guard(tcp_lock, tcp_unlock);
  bf_pool *p = pool();
  auto it = p->all.find(buf);
  // An unknown or already free pointer aborts, because queuing a buffer twice would later hand it
  // to two owners.
  if (it == p->all.end() || it->second->free) {
    TCP_ERR("tcp_bf_free failed");
    LIB_ABORT();
  }
  bf_entry *e = it->second;
  e->free = true;
  // The record decides the list, not the size: a small buffer that came from the heap when mmap
  // failed must not get among the pages. The memory stays with the pool.
  if (e->page)
    p->free_pages.push_back(e);
  else
    p->free_by_size[e->size].push_back(e);
  return 1;
}

// Counts free buffers as well as those in use. The lock is needed because tcp_bf_take changes the
// total under it.
long long tcp_pool_bytes(void) {
  mutex_guard guard(tcp_lock, tcp_unlock);
  return pool()->bytes;
}

char *tcp_copy(char *dst, const char *src, int n) { return lib_ncpy(dst, src, n); }
