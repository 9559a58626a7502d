// Socket channel: module set-up, records, listening, accepting, connecting, closing and UDP.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_strlist.h"
#include "runtime/lib_text.h"
#include "runtime/tcplib_int.h"
#include "runtime/thread.h"

// The two log writers. Code reads them through tcp_err_writer and tcp_dbg_writer, which put a
// usable function in place of null.
log_hook_fn tcp_g_err = nullptr;
log_hook_fn tcp_g_dbg = nullptr;
// Asks waiting code to stop. wait_open_inner looks at it once per pass, so a wait for a connection
// ends at its next pass and not at once.
std::atomic<int> tcp_g_exit{0};
int tcp_g_noinherit = 0;
int tcp_g_bigbuf = 0;
int tcp_g_printf_echo = 0;
int tcp_g_close_log = 0;
int tcp_g_lax_dot = 0;

static th_mutex *g_mutex[3];
static std::once_flag g_mutex_once;
static std::atomic<int> g_winsock{0};

static int tcp_log_none(const char *, ...) { return 0; }

// Before tcp_init the problem lines go to the info writer, as the server's own set-up does.
log_hook_fn tcp_err_writer(void) { return tcp_g_err ? tcp_g_err : imsg; }
log_hook_fn tcp_dbg_writer(void) { return tcp_g_dbg ? tcp_g_dbg : tcp_log_none; }

// tcp_lock calls this as well as tcp_init, so locking works before the set-up. call_once lets
// threads that arrive together share one set of mutexes.
void tcp_make_mutexes(void) {
  std::call_once(g_mutex_once, [] {
    g_mutex[0] = th_mutex_new("d_tcplib", __FILE__, __LINE__);
    g_mutex[1] = th_mutex_new("d_tcplib2", __FILE__, __LINE__);
    g_mutex[2] = th_mutex_new("d_tcplib3", __FILE__, __LINE__);
  });
}

// Waits up to 600000 ms, ten minutes, and then aborts the process, since going on without the lock
// would break what it protects. Each successful call needs its tcp_unlock on the same thread.
void tcp_lock(const char *file, int line) {
  tcp_make_mutexes();
  if (!th_mutex_get(g_mutex[0], 600000, file, line)) {
    TCP_ERR("Signal Cannot get mutex, fatal problem, dieing tcp");
    lib_abort(file, line);
  }
}

void tcp_unlock(void) { th_mutex_release(g_mutex[0]); }

// Enters a descriptor in both handle records. Each one entered needs tcp_note_close with the same
// number when it is closed, or the records count it as still open.
void tcp_note_open(int fd, const char *file, int line) {
  dfopen_raw(fd, DFOPEN_RAW_OPEN, file, line);
  hcount_open(fd, file, line);
}

void tcp_note_close(int fd, const char *file, int line) {
  hcount_close(fd, file, line);
  dfopen_raw(fd, DFOPEN_RAW_CLOSE, file, line);
}

// Whole seconds, cut and not rounded: 1999 ms gives 1.
int tcp_secs_since(long long start_ms) { return (int)((lib_ms_clock() - start_ms) / 1000); }

// ---- Set-up ----

int tcp_init(log_hook_fn err) {
  tcp_g_err = err;
  // A debug writer chosen earlier with tcp_set_debug_log survives the set-up.
  if (!tcp_g_dbg) tcp_g_dbg = tcp_log_none;
  tcp_make_mutexes();
  tcp_winsock_start();
  return 1;
}

int tcp_winsock_start(void) {
  // BSD sockets need no start; the flag only records that it was asked for.
  g_winsock.store(1);
  return 1;
}

log_hook_fn tcp_set_debug_log(log_hook_fn fn) {
  tcp_g_dbg = fn;
  return fn;
}

int tcp_set_track(tcp_track_fn) { return 1; }

int tcp_note_socket(tcp_channel *ch) { return (ch && ch->sock != -1) ? 1 : 0; }

int tcp_set_noinherit(int flag) {
  tcp_g_noinherit = flag;
  return 1;
}

int tcp_set_bigbuf(void) {
  tcp_g_bigbuf = 1;
  return 1;
}

int tcp_set_exit(void) {
  tcp_g_exit.store(1);
  return 1;
}

int tcp_set_printf_echo(int flag) {
  tcp_g_printf_echo = flag;
  return 1;
}

// ---- Records ----

// Every idle reader holds one: the allocator's 512-byte class, not the 1 KB one.
static_assert(sizeof(tcp_channel) <= 512, "the channel record outgrew its class");

// Pass a pointer that is null: an old record is only logged about, then overwritten and no longer
// reachable through it. The record comes zeroed, and 0 is a valid descriptor number, so the
// descriptor fields are set to -1 by hand.
int tcp_new(tcp_channel **pp, const char *file, int line) {
  if (*pp) TCP_ERR("tcp_new, not passed null pointer");
  tcp_channel *ch = (tcp_channel *)dmalloc_calloc(1, (int)sizeof(tcp_channel), file, line);
  ch->sock = -1;
  ch->nodelay_fd = -1;
  ch->rcvtimeo_fd = -1;
  ch->kids_tuned_fd = -1;
  ch->blocking = 1;
  tcp_set_inbuf(ch, TCP_INBUF_START);
  *pp = ch;
  return 1;
}

// Closes the socket before freeing the buffers, because tcp_close flushes the channel first. The
// caller's pointer becomes null, so a second call returns 0 and does nothing.
int tcp_free(tcp_channel **pp) {
  if (!pp || !*pp) return 0;
  tcp_channel *ch = *pp;
  if (ch->sock != -1) {
    tcp_close(ch);
    tcp_check_guard(ch);
  }
  tcp_bf_free(ch->inbuf);
  ch->inbuf = nullptr;
  if (ch->outbuf) DFREE(ch->outbuf);
  ch->outbuf = nullptr;
  DFREE(ch);
  *pp = nullptr;
  return 1;
}

int tcp_isopen(const tcp_channel *ch) { return (ch && ch->sock != -1) ? 1 : 0; }

int tcp_mark_done(tcp_channel *ch) {
  ch->done_mark = 1;
  return 1;
}

// The guard is 0 from the zeroed allocation on. Another value means the memory no longer holds a
// live record, and the process ends before more damage is done.
int tcp_check_guard(tcp_channel *ch) {
  if (ch->guard != 0) {
    TCP_ERR("Aborting because channel structure has been freed I think %d %d", ch->sock, ch->guard);
    LIB_ABORT();
  }
  return 1;
}

// Reads errno, so call it straight after the failing call, before a log line or another system
// call can change it.
int tcp_save_error(tcp_channel *ch) {
  ch->last_error = tcp_wsa_code(errno);
  return ch->last_error;
}

int tcp_mark_closed(tcp_channel *ch) {
  ch->last_error = -1;
  return 1;
}

int tcp_not_connected(tcp_channel *ch) { return ch->last_error == TCP_ENOTCONN ? 1 : 0; }

// ---- Sockets, listening and accepting ----

int tcp_socket(int family, int type, int protocol) {
  // Close-on-exec is set in the same call, so a child started by another thread meanwhile cannot
  // inherit the socket.
  int fd = socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd >= 0) tcp_note_open(fd, __FILE__, __LINE__);
  return fd;
}

// Every accepted or connected socket starts with TCP_NODELAY; the channel remembers it, so a
// later tcp_nodelay asking for it again costs no system call.
static void set_nodelay(tcp_channel *ch, int fd) {
  int on = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) ch->nodelay_fd = fd;
}

// Local and peer address texts and ports of an accepted socket. The peer comes with the accept
// itself: a burst of connections is accepted by one thread, so each system call saved counts.
static void fill_accepted(tcp_channel *ch, int fd, const sockaddr_in *peer, socklen_t peer_len) {
  // The address from accept is used when it is a full IPv4 one; otherwise the socket itself is
  // asked. The length check keeps a short answer from being read as a whole address.
  if (peer_len >= (socklen_t)sizeof *peer && peer->sin_family == AF_INET) {
    ch->peer_port = ntohs(peer->sin_port);
    inet_ntop(AF_INET, &peer->sin_addr, ch->peer_ip, 31);
  } else {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getpeername(fd, (sockaddr *)&sa, &len) == 0) ch->peer_port = ntohs(sa.sin_port);
    tcp_sock_peer_text(fd, ch->peer_ip);
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // When this fails, the local port and text keep the zeros of the new record.
  if (getsockname(fd, (sockaddr *)&local, &len) == 0 && local.sin_family == AF_INET) {
    ch->local_port = ntohs(local.sin_port);
    inet_ntop(AF_INET, &local.sin_addr, ch->local_ip, 31);
  }
}

// An accepted socket is a copy of its listener, options included: set on the listener once, the
// options each accepted socket needs cost the accept thread no system call. A buffer the listener
// cannot take (capped below the big size) each accepted socket still asks for itself.
static void listener_tune(tcp_channel *l) {
  int on = 1;
  // Returning here leaves kids_tuned_fd unset, so accepted sockets go on being set one by one and
  // the next accept tries the listener again.
  if (setsockopt(l->sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return;
  l->kids_tuned_big = tcp_g_bigbuf && tcp_bufsize_reach(l->sock, SO_RCVBUF, TCP_BIGBUF);
  l->kids_tuned_fd = l->sock;
}

int tcp_accept(tcp_channel *listener, tcp_channel **pp) {
  // The record is made before the accept and stays with the caller even when 0 is returned: it
  // holds the error code and has to be released with tcp_free.
  tcp_new(pp, __FILE__, __LINE__);
  tcp_channel *ch = *pp;
  int fd = -1;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (listener && listener->sock != -1) {
    do {
      fd = accept4(listener->sock, (sockaddr *)&sa, &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
  } else {
    // Gives a missing or closed listener an error code, so the common failure path below can store
    // it.
    errno = EBADF;
  }
  ch->tls_owns_socket = 0;
  ch->closing = 0;
  if (fd < 0) {
    tcp_save_error(ch);
    ch->sock = -1;
    ch->nodelay_fd = -1;
    ch->rcvtimeo_fd = -1;
    return 0;
  }
  // The descriptor is close-on-exec from the accept itself: nothing to duplicate.
  tcp_note_open(fd, __FILE__, __LINE__);
  ch->sock = fd;
  fill_accepted(ch, fd, &sa, len);
  // The number is compared with the listener's present socket, so a mark made for an earlier
  // socket does not count.
  int tuned = listener->kids_tuned_fd == listener->sock;
  if (tuned) ch->nodelay_fd = fd;
  else set_nodelay(ch, fd);
  if (tcp_g_bigbuf && !(tuned && listener->kids_tuned_big)) tcp_rcvbuf_set(fd, TCP_BIGBUF);
  if (!tuned) listener_tune(listener);
  return 1;
}

int tcp_accept_big(tcp_channel *listener, tcp_channel **pp) {
  int r = tcp_accept(listener, pp);
  if (r) {
    tcp_rcvbuf_set((*pp)->sock, TCP_BIGBUF);
    tcp_sndbuf_set((*pp)->sock, TCP_BIGBUF);
  }
  return r;
}

// Works from a bare descriptor instead of a listener record, so there is no note of inherited
// options and TCP_NODELAY is set on the accepted socket itself. On failure the caller still owns
// the record.
int tcp_accept_plain(int *listen_sock, tcp_channel **pp) {
  tcp_new(pp, __FILE__, __LINE__);
  tcp_channel *ch = *pp;
  int fd;
  do {
    fd = accept4(*listen_sock, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    tcp_save_error(ch);
    return 0;
  }
  tcp_note_open(fd, __FILE__, __LINE__);
  ch->sock = fd;
  tcp_sock_peer_text(fd, ch->peer_ip);
  tcp_sock_local_text(fd, ch->local_ip);
  tcp_mark_socket(fd, 1);
  set_nodelay(ch, fd);
  return 1;
}

// The system's limit is read once, at the first call, and kept; a later change is not seen. A text
// such as "4096\n" gives 4096, and an unreadable or empty file gives SOMAXCONN.
int tcp_listen_backlog(void) {
  static const int backlog = [] {
    char text[32] = "";
    int fd = open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t got = read(fd, text, sizeof text - 1);
      text[got > 0 ? got : 0] = 0;
      close(fd);
    }
    int n = atoi(text);
    return n > 0 ? n : SOMAXCONN;
  }();
  return backlog;
}

// On a listening socket the kernel's drop counter counts connection attempts it had to discard.
// Returns -1 when there is no socket or no counter.
long long tcp_listen_drops(tcp_channel *ch) {
  if (!ch || ch->sock < 0) return -1;
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  // A kernel may return a shorter table than asked for. The drop count is at index 8, so at least
  // 9 values, 36 bytes, must have come back.
  if (getsockopt(ch->sock, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 ||
      len < (socklen_t)((SK_MEMINFO_DROPS + 1) * sizeof info[0]))
    return -1;
  return info[SK_MEMINFO_DROPS];
}

// Returns 1 with a listening channel. After 0 the record is still the caller's and may hold an
// open socket, as when bind fails; tcp_free closes and frees both.
int tcp_listen(tcp_channel **pp, int port, const char *local, int reuse) {
  tcp_new(pp, __FILE__, __LINE__);
  tcp_channel *ch = *pp;
  int fd = tcp_socket(AF_INET, SOCK_STREAM, 0);
  ch->sock = fd;
  ch->tls_owns_socket = 0;
  ch->closing = 0;
  if (fd < 0) {
    tcp_save_error(ch);
    return 0;
  }
  if (reuse) {
    // Set before bind, where it takes effect: it lets the port be taken while old connections on
    // it are still in TIME_WAIT.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((unsigned short)port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  // The local address must be numeric, names are not looked up. inet_aton sets no errno, so the
  // code is made from EINVAL directly.
  if (local && *local && !inet_aton(local, &sa.sin_addr)) {
    ch->last_error = tcp_wsa_code(EINVAL);
    return 0;
  }
  if (bind(fd, (sockaddr *)&sa, sizeof sa) != 0) {
    tcp_save_error(ch);
    return 0;
  }
  if (tcp_g_bigbuf) {
    // Sized before listen, because accepted sockets take their buffer sizes from the listener and
    // the TCP window scale is agreed during the handshake.
    tcp_rcvbuf_set(fd, TCP_BIGBUF);
    tcp_sndbuf_set(fd, TCP_BIGBUF);
  }
  if (listen(fd, tcp_listen_backlog()) != 0) {
    tcp_save_error(ch);
    return 0;
  }
  return 1;
}

int tcp_sndbuf_big(tcp_channel *ch) {
  tcp_sndbuf_set(ch->sock, TCP_BIGBUF);
  return 1;
}

int tcp_rcvbuf_big(tcp_channel *ch) {
  tcp_rcvbuf_set(ch->sock, TCP_BIGBUF);
  return 1;
}

int tcp_sndbuf(tcp_channel *ch, int size) {
  tcp_sndbuf_set(ch->sock, size);
  return 1;
}

int tcp_rcvbuf(tcp_channel *ch, int size) {
  tcp_rcvbuf_set(ch->sock, size);
  return 1;
}

// ---- Names and addresses ----

int tcp_is_dotted(const char *text) {
  // Tests the characters, not the form: "1.2" passes, and so does an empty text. Callers leave the
  // real check to inet_aton.
  for (const char *p = text; *p; p++)
    if (!((*p >= '0' && *p <= '9') || *p == '.')) return 0;
  return 1;
}

char *tcp_lower(char *text) {
  for (char *p = text; *p; p++)
    if (*p >= 'A' && *p <= 'Z') *p = (char)(*p - 'A' + 'a');
  return text;
}

// addr_net is in network order, and buf must hold TCP_TEXT_SIZE bytes.
char *tcp_addr_text(unsigned int addr_net, char *buf) {
  in_addr a;
  a.s_addr = addr_net;
  if (!inet_ntop(AF_INET, &a, buf, TCP_TEXT_SIZE)) lib_ncpy(buf, "0.0.0.0", 999);
  return buf;
}

static int gai_code(int rc) {
  switch (rc) {
    case EAI_AGAIN: return TCP_TRY_AGAIN;
    case EAI_FAIL: return TCP_NO_RECOVERY;
#ifdef EAI_NODATA
    case EAI_NODATA: return TCP_NO_DATA;
#endif
    // errno still belongs to the failed getaddrinfo here, because resolve_name calls this before
    // anything else.
    case EAI_SYSTEM: return tcp_wsa_code(errno);
    default: return TCP_HOST_NOT_FOUND;
  }
}

// Forward look-up of a name: its first IPv4 address. 0 with *code set when none is found.
static int resolve_name(const char *name, in_addr *out, int *code) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  int rc = getaddrinfo(name, nullptr, &hints, &res);
  if (rc != 0 || !res) {
    *code = rc != 0 ? gai_code(rc) : TCP_NO_DATA;
    if (res) freeaddrinfo(res);
    return 0;
  }
  *out = ((sockaddr_in *)res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return 1;
}

// Takes "name" or "name:port" and ignores the port. buf is emptied first, so it holds an empty
// string whenever 0 is returned.
int tcp_lookup(const char *host, char *buf) {
  char name[201];
  buf[0] = 0;
  lib_ncpy(name, host ? host : "", 200);
  char *colon = strchr(name, ':');
  if (colon) *colon = 0;
  in_addr a;
  if (tcp_is_dotted(name)) {
    if (!inet_aton(name, &a)) return 0;
  } else {
    imsg("tcp_lookup(%s)", name);
    int code = 0;
    if (!resolve_name(name, &a, &code)) return 0;
  }
  tcp_addr_text(a.s_addr, buf);
  return 1;
}

static int add_addrs_of(const char *name, strlist **list) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0) return 0;
  // Counts the addresses put on the list; the caller gets this number, and 0 when the look-up
  // fails.
  int n = 0;
  char text[TCP_TEXT_SIZE];
  for (addrinfo *p = res; p; p = p->ai_next) {
    tcp_addr_text(((sockaddr_in *)p->ai_addr)->sin_addr.s_addr, text);
    STRLIST_ADD(list, text, 0);
    n++;
  }
  freeaddrinfo(res);
  return n;
}

int tcp_host_addrs(const char *host, strlist **list) {
  char name[201];
  lib_ncpy(name, host ? host : "", 200);
  char *colon = strchr(name, ':');
  if (colon) *colon = 0;
  // An empty name would pass as dotted below, so it is turned away here.
  if (!name[0]) return 0;
  if (!tcp_is_dotted(name)) return add_addrs_of(name, list);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (!inet_aton(name, &sa.sin_addr)) return 0;
  char found[NI_MAXHOST];
  // A numeric address is turned into its host name, whose addresses are then listed, so the result
  // can hold more than the one asked about. NI_NAMEREQD makes an address without a name fail
  // instead of coming back as digits.
  if (getnameinfo((sockaddr *)&sa, sizeof sa, found, sizeof found, nullptr, 0, NI_NAMEREQD) != 0)
    return 0;
  return add_addrs_of(found, list);
}

// ---- Outgoing connections ----

static int connect_impl(tcp_channel *ch, const char *addr, int def_port, int reuse,
                        const char *local) {
  // Returns a descriptor the caller has to store in ch->sock, or -1 with a text in ch->reason.
  // When a connect fails, the socket is closed here, so -1 leaves the caller nothing to close.
  long long start = lib_ms_clock();
  ch->local_ip[0] = 0;
  ch->peer_ip[0] = 0;
  if (!addr || !*addr) {
    lib_ncpy(ch->reason, "Host Blank", 199);
    return -1;
  }
  char host[201];
  char bind_to[201];
  lib_ncpy(host, addr, 200);
  tcp_lower(host);
  // An address may carry its own local address, which wins over the local argument:
  // "host:2525/bind=x" binds to x and connects to host on port 2525. This part is cut off first so
  // that a colon in it is not taken for the port.
  char *b = strstr(host, "/bind=");
  if (b) {
    *b = 0;
    lib_ncpy(bind_to, b + 6, 200);
    imsg("tcp: open (%s) bind to (%s)", host, bind_to);
  } else {
    lib_ncpy(bind_to, local ? local : "", 200);
    imsg("tcp: open (%s) binding to (%s)", host, bind_to);
  }
  int port = def_port;
  char *colon = strchr(host, ':');
  if (colon) {
    *colon = 0;
    port = atoi(colon + 1);
  }
  in_addr ip{};
  if (tcp_is_dotted(host)) {
    if (!inet_aton(host, &ip)) {
      lib_ncpy(ch->reason, "gethostbyname failed", 199);
      ch->last_error = TCP_HOST_NOT_FOUND;
      return -1;
    }
  } else {
    // The reason is written ahead of the look-up and cleared once an address is known, so the
    // early return needs no text of its own.
    lib_ncpy(ch->reason, "gethostbyname failed", 199);
    int code = 0;
    if (!resolve_name(host, &ip, &code)) {
      ch->last_error = code;
      return -1;
    }
  }
  ch->reason[0] = 0;
  int fd = tcp_socket(AF_INET, SOCK_STREAM, 0);
  ch->tls_owns_socket = 0;
  ch->closing = 0;
  if (fd < 0) {
    tcp_save_error(ch);
    imsg("Can't dupsocket connect to {%s} ", host);
    lib_ncpy(ch->reason, "dupsocket failed", 199);
    return -1;
  }
  // The descriptor's mode is kept true in fd_nonblock: a read waits inside recv only on a
  // blocking one.
  if (ch->open_noblock && socket_ioctl(fd, 0)) ch->fd_nonblock = 1;
  char et[TCP_TEXT_SIZE];
  // A fixed local port also turns on address reuse, since an earlier connection from that port may
  // still linger.
  if (reuse || ch->bind_port) {
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
      imsg("set reuseaddress failed  %.200s ", tcp_code_text(tcp_wsa_code(errno), et, sizeof et));
  }
  if (ch->bind_port || bind_to[0]) {
    TCP_DBG("Binding outgoing connection to port %s:%d", bind_to, ch->bind_port);
    sockaddr_in la{};
    la.sin_family = AF_INET;
    la.sin_port = htons((unsigned short)ch->bind_port);
    la.sin_addr.s_addr = htonl(INADDR_ANY);
    // A bad or unavailable local address is logged and not fatal: the connection goes out from
    // whatever address and port the kernel picks. errno is set by hand because inet_aton leaves
    // none for the log line.
    int ok = bind_to[0] ? inet_aton(bind_to, &la.sin_addr) : 1;
    if (!ok) errno = EINVAL;
    if (!ok || bind(fd, (sockaddr *)&la, sizeof la) != 0)
      imsg("LCL Bind failed - %.200s - will bind to free port instead",
           tcp_code_text(tcp_wsa_code(errno), et, sizeof et));
  }
  // Done before connect, as the window scale that large buffers need is offered in the first
  // packet.
  if (tcp_g_bigbuf) {
    tcp_rcvbuf_set(fd, TCP_BIGBUF);
    tcp_sndbuf_set(fd, TCP_BIGBUF);
  }
  set_nodelay(ch, fd);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((unsigned short)port);
  sa.sin_addr = ip;
  int rc;
  do {
    rc = connect(fd, (sockaddr *)&sa, sizeof sa);
  } while (rc != 0 && errno == EINTR && !ch->open_noblock);
  if (rc == 0) return fd;
  tcp_save_error(ch);
  // A non-blocking connect still under way is handed back as a good descriptor. The connection is
  // not established yet; tcp_wait_open finds out how it ends.
  if (tcp_would_block(ch)) return fd;
  int secs = tcp_secs_since(start);
  imsg("Connect failed %dsec (%s:%d) bind=(%s) %s", secs, addr, port, bind_to,
       tcp_code_text(ch->last_error, et, sizeof et));
  tcp_mark_socket(fd, 0);
  if (tcp_socket_close(fd, __FILE__, __LINE__) != 0)
    TCP_ERR("tcp_socket_close: Socket close failed %s",
            tcp_code_text(tcp_wsa_code(errno), et, sizeof et));
  // The seconds spent become the reason, for example "21 osec".
  lib_snprintf(ch->reason, sizeof ch->reason, "%d osec", secs);
  return -1;
}

int tcp_connect(tcp_channel *ch, const char *addr, int def_port, int reuse, const char *local) {
  return connect_impl(ch, addr, def_port, reuse, local);
}

static int opena_impl(tcp_channel *ch, const char *addr, int def_port, const char *local,
                      int reuse, const char *file, int line) {
  tcp_check_guard(ch);
  // A null file leaves out this line. Both 0 and -1 count as no socket, so a record that was
  // merely zeroed does not trigger it.
  if (file && ch->sock != 0 && ch->sock != -1)
    TCP_ERR("tcp: tcp_opena called with sk member set to %d %s:%d", ch->sock, file, line);
  ch->closing = 0;
  ch->tls_owns_socket = 0;
  // Cleared before connect_impl, which sets it again if it makes the new socket non-blocking.
  ch->fd_nonblock = 0;
  // Unread bytes of an earlier connection of this channel are no part of the new one.
  tcp_input_drop(ch);
  ch->sock = connect_impl(ch, addr, def_port, reuse, local);
  return ch->sock != -1 ? 1 : 0;
}

int tcp_opena(tcp_channel *ch, const char *addr, int def_port, const char *local, const char *file,
              int line) {
  return opena_impl(ch, addr, def_port, local, 0, file, line);
}

int tcp_open_reuse(tcp_channel *ch, const char *addr, int def_port, const char *local) {
  return opena_impl(ch, addr, def_port, local, 1, nullptr, 0);
}

// The non-blocking open; msg names the caller in the "sk member set" line (none when null).
static int noblock_impl(tcp_channel *ch, const char *addr, int def_port, const char *local,
                        int reuse, const char *msg, const char *file, int line) {
  if (msg && ch->sock != 0 && ch->sock != -1) {
    if (file)
      TCP_ERR("tcp: %s called with sk member set to %d %s:%d", msg, ch->sock, file, line);
    else
      TCP_ERR("tcp: %s called with sk member set to %d", msg, ch->sock);
  }
  tcp_check_guard(ch);
  ch->blocking = 0;
  // Holds for this one connect: connect_impl makes the socket non-blocking because of it, and it
  // is cleared again afterwards.
  ch->open_noblock = 1;
  ch->tls_owns_socket = 0;
  ch->closing = 0;
  tcp_input_drop(ch);
  ch->sock = connect_impl(ch, addr, def_port, reuse, local);
  ch->open_noblock = 0;
  ch->blocking = 1;
  ch->fd_nonblock = 0;
  if (ch->sock == -1) return 0;
  // The descriptor goes back to blocking mode, as fd_nonblock = 0 says, while the connect may
  // still be going on. A return of 1 means started, so the caller has to wait before using the
  // channel.
  socket_ioctl(ch->sock, 1);
  return 1;
}

int tcp_open_noblock(tcp_channel *ch, const char *addr, int def_port, const char *local,
                     const char *file, int line) {
  return noblock_impl(ch, addr, def_port, local, 0, "tcp_open_noblock", file, line);
}

static int open_wait_impl(tcp_channel *ch, const char *addr, int def_port, const char *local,
                          int reuse, const char *msg, const char *file, int line) {
  long long start = lib_ms_clock();
  if (noblock_impl(ch, addr, def_port, local, reuse, msg, file, line)) {
    // Without a read timeout the wait is 180000 ms, three minutes. A failed wait closes the
    // channel again.
    if (tcp_wait_open(ch, ch->read_timeout_ms ? ch->read_timeout_ms : 180000)) return 1;
    tcp_close(ch);
  }
  // Replaces the reason left by connect_impl with the total time, for example "21 sec".
  lib_snprintf(ch->reason, sizeof ch->reason, "%d sec", tcp_secs_since(start));
  return 0;
}

int tcp_open_wait(tcp_channel *ch, const char *addr, int def_port, const char *local,
                  const char *file, int line) {
  return open_wait_impl(ch, addr, def_port, local, 0, "tcp_open_noblock", file, line);
}

int tcp_open_reuse_nice(tcp_channel *ch, const char *addr, int def_port, const char *local) {
  return open_wait_impl(ch, addr, def_port, local, 1, "tcp_open_reuse_nice", nullptr, 0);
}

// Processor time of this thread, not elapsed time; tcp_wait_open logs the difference to show what
// the waiting itself cost.
static long long thread_cpu_ms(void) {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static int wait_open_inner(tcp_channel *ch, int ms) {
  ch->select_seen = 0;
  // At least one pass is made. The passes are whole seconds, so 2500 ms gives 2. The pauses below
  // come on top of the 1000 ms given to each select, so the wait can last longer than ms.
  if (ms < 1000) ms = 1000;
  imsg("tcp: wait open %d msec", ms);
  int passes = ms / 1000;
  for (int i = 0; i < passes && !tcp_g_exit.load(); i++) {
    if (tcp_select_write(ch, 1000)) {
      imsg("tcp: wait open %d msec - yay we can write", ms);
      return 1;
    }
    if (ch->select_seen) {
      // With select_seen set, an error other than would-block ends the wait at once. Would-block
      // is given another second each time, until the tenth pass (i = 9) gives up.
      if (!tcp_would_block(ch) || i + 1 > 9) {
        imsg("tcp: wait open %d msec - failed", ms);
        return 0;
      }
      tcp_sleep(1000);
    }
    tcp_sleep(100);
  }
  imsg("tcp: wait open %d msec - failed took too long", ms);
  return 0;
}

int tcp_wait_open(tcp_channel *ch, int ms) {
  long long before = thread_cpu_ms();
  int r = wait_open_inner(ch, ms);
  imsg("tcp_wait_open %d cpu msec", (int)(thread_cpu_ms() - before));
  return r;
}

// Applies to the next open on this channel: connect_impl and tcp_udp_open then make their socket
// non-blocking. noblock_impl clears the request after its connect; the other opens leave it set.
int tcp_set_noblock_open(tcp_channel *ch) {
  ch->open_noblock = 1;
  ch->blocking = 0;
  return 1;
}

// Stays in the record for later opens. With 0 the kernel chooses the local port.
int tcp_set_bind_port(tcp_channel *ch, int port) {
  ch->bind_port = port;
  return 1;
}

// ---- Closing ----

int tcp_close(tcp_channel *ch) {
  if (!ch || ch->sock == -1 || ch->closing) return 1;
  // Set before the flush, so a tcp_close reached from inside it returns at once. It stays set
  // after the close; the open functions clear it for a new socket.
  ch->closing = 1;
  tcp_flush(ch);
  // The flush itself may have ended with the socket gone, and then nothing is left to close.
  if (ch->sock == -1) return 1;
  if (!ch->tls && ch->tls_owns_socket) {
    // A failed take-over left the socket with the TLS layer, which disposes of it.
    tcp_check_guard(ch);
    ch->sock = -1;
    ch->nodelay_fd = -1;
    ch->rcvtimeo_fd = -1;
    ch->kids_tuned_fd = -1;
    return 1;
  }
  tcp_io_close(ch);
  tcp_check_guard(ch);
  ch->sock = -1;
  // The kernel hands out descriptor numbers again. If these kept the old number, a new socket with
  // the same number would be taken for one whose options are already set.
  ch->nodelay_fd = -1;
  ch->rcvtimeo_fd = -1;
  ch->kids_tuned_fd = -1;
  return 1;
}

// Closes without tcp_flush, so output still held in the channel is not sent. A TLS channel takes
// the full tcp_close instead.
int tcp_close_fast(tcp_channel *ch) {
  if (!ch || ch->sock == -1) return 1;
  if (ch->tls) return tcp_close(ch);
  tcp_mark_socket(ch->sock, 0);
  // A failed close is logged and the channel still counts as closed, since Linux has released the
  // descriptor by then and a second close could hit someone else's.
  if (tcp_socket_close(ch->sock, __FILE__, __LINE__) != 0) {
    char et[TCP_TEXT_SIZE];
    TCP_ERR("tcp_socket_close: Socket close failed %s",
            tcp_code_text(tcp_wsa_code(errno), et, sizeof et));
  }
  tcp_check_guard(ch);
  ch->sock = -1;
  ch->nodelay_fd = -1;
  ch->rcvtimeo_fd = -1;
  ch->kids_tuned_fd = -1;
  return 1;
}

// ---- UDP ----

int tcp_udp_open(tcp_channel *ch, const char *host, int def_port) {
  // Returns 1 when open, 0 when the host cannot be resolved and -1 when it is blank or no socket
  // can be made. Test for 1, as -1 is also true.
  tcp_winsock_start();
  ch->local_ip[0] = 0;
  ch->peer_ip[0] = 0;
  if (!host || !*host) {
    imsg("Can't dupsocket connect to {%s} ", host ? host : "");
    return -1;
  }
  char name[201];
  lib_ncpy(name, host, 200);
  tcp_lower(name);
  int port = def_port;
  char *colon = strchr(name, ':');
  if (colon) {
    *colon = 0;
    port = atoi(colon + 1);
  }
  in_addr ip{};
  int code = 0;
  if (tcp_is_dotted(name)) {
    if (!inet_aton(name, &ip)) return 0;
  } else if (!resolve_name(name, &ip, &code)) {
    return 0;
  }
  int fd = tcp_socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    tcp_save_error(ch);
    imsg("Can't dupsocket connect to {%s} ", name);
    return -1;
  }
  ch->sock = fd;
  ch->closing = 0;
  ch->tls_owns_socket = 0;
  if (ch->open_noblock) {
    socket_ioctl(fd, 0);
    ch->fd_nonblock = 1;
  }
  // The socket is not connected: the address is kept here and tcp_udp_send names it for each
  // datagram, so tcp_udp_open must have succeeded first.
  memset(&ch->udp_peer, 0, sizeof ch->udp_peer);
  ch->udp_peer.sin_family = AF_INET;
  ch->udp_peer.sin_port = htons((unsigned short)port);
  ch->udp_peer.sin_addr = ip;
  return 1;
}

int tcp_udp_send(tcp_channel *ch, const char *data, int len) {
  // Returns the bytes sent, or -1 with the cause in errno; last_error is not touched. len must not
  // be negative, because it is turned into an unsigned size.
  return (int)sendto(ch->sock, data, (size_t)len, MSG_NOSIGNAL, (const sockaddr *)&ch->udp_peer,
                     sizeof ch->udp_peer);
}

int tcp_udp_recv(int *sock, char *buf, int size) {
  // Takes a datagram from whichever sender comes first and does not say who it was. One longer
  // than size loses its end, and an empty one gives 0, which is no sign of a closed connection.
  return (int)recvfrom(*sock, buf, (size_t)size, 0, nullptr, nullptr);
}
