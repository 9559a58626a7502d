// The socket channel: one buffered TCP connection (or listener) with time-outs, byte counters, an
// optional output buffer and write hook, line and dot-terminated readers, and a small HTTP fetch.
//
// Results: 1 success / 0 failure unless said otherwise. Reads return a byte count, 0 for a closed
// connection, -1 for a channel without a socket and -2 for a time-out (the channel stays open).
// last_error holds Winsock-style numbers (10035 would block, 10036 in progress, 10057 not
// connected, ...); -1 means the peer closed the connection.
#pragma once
#include <netinet/in.h>
#include <time.h>

#include <string>
#include "runtime/log_hook.h"

struct myssl_conn;
struct strlist;

// Takes data written to the channel; returns the bytes it took.
typedef int (*tcp_write_hook_fn)(void *ctx, const char *data, int len);
// Runs before buffered bytes leave; it may cut the buffer (tcp_outbuf_cut) or add to it.
typedef void (*tcp_flush_hook_fn)(void *ctx, struct tcp_channel *ch);
// Download progress; returning 0 cancels the download.
typedef int (*tcp_progress_fn)(void *ctx, long long done, long long expected);
// A socket-tracking hook (accepted and ignored).
typedef int (*tcp_track_fn)(int sock, int open, const char *file, int line);

enum {
  TCP_INBUF_START = 2000,     // input buffer of a new channel
  TCP_MAX_SOCKETS = 4048,     // size of the descriptor table
  TCP_BIGBUF = 262144,        // socket buffers with the big-buffer flag
  TCP_OUTBUF_MAX = 127000,    // tcp_buffer_write keeps the output buffer at or below this
  TCP_PRINTF_SIZE = 4000,     // tcp_printf formats into this many bytes
  TCP_TEXT_SIZE = 1000,       // error texts, address texts and reason buffers
};

// Winsock error numbers kept in last_error.
enum {
  TCP_EWOULDBLOCK = 10035,
  TCP_EINPROGRESS = 10036,
  TCP_ENOTCONN = 10057,
};

struct tcp_channel {
  int sock;                  // -1 when there is none
  int tls_owns_socket;       // the socket belongs to the TLS connection; tcp_close leaves it
  int blocking;              // the mode the channel last asked for (1 blocking)
  int open_noblock;          // the next connect runs non-blocking
  int held;
  char *inbuf;               // from the input-buffer pool; inbuf[in_fill] is always 0
  int inbuf_size;
  int in_pos;                // first unread byte
  int in_fill;               // valid bytes
  int done_mark;
  int last_error;
  int bind_port;             // local port for outgoing connections (0 any)
  int write_timeout_ms;      // below 1: 600,000
  int read_timeout_ms;       // 0: 540,000 for lines, 180,000 for connection waits
  int local_port;            // filled by accept
  int peer_port;
  int secure;                // accepted on a TLS listener (read by the sessions)
  myssl_conn *tls;           // non-null: reads, writes, waits and the close go through TLS
  char *outbuf;              // output buffer (tracked heap) or null
  int out_len;
  int out_size;
  int buffered;              // writes go to outbuf
  // Dotted IPv4 texts (at most 15 characters), filled by accept. The record stays within 512
  // bytes, a class of half the size: every idle reader holds one.
  char local_ip[32];
  char peer_ip[32];
  char reason[200];          // why the last open, read or write failed
  int select_seen;           // the last single-socket wait reported an event
  long long bytes_out;
  long long bytes_in;
  int trace_reads;           // reads (writes) also go to "tcp.log"
  int trace_writes;
  tcp_write_hook_fn write_hook;  // when set, every write goes to it
  void *hook_ctx;
  tcp_flush_hook_fn flush_hook;  // when set, runs at every flush before the buffer is sent
  void *flush_ctx;
  tcp_channel *next;         // chain for tcp_select_any and the listener lists
  int in_flush_hook;         // the hook is running: a flush it starts only sends
  int closing;               // tcp_close in progress
  sockaddr_in udp_peer;      // peer of a UDP channel
  int fd_nonblock;           // the descriptor itself is in non-blocking mode
  int nodelay_fd;            // the socket known to have TCP_NODELAY on, else -1
  int rcvtimeo_fd;           // the socket whose receive time-out is rcvtimeo_ms, else -1
  int rcvtimeo_ms;
  int kids_tuned_fd;         // a listener socket that itself has TCP_NODELAY (and, with kids_tuned_big,
  int kids_tuned_big;        // the big receive buffer): what it accepts inherits them; else -1
  unsigned char trace_line[2];   // "tcp.log" line state per direction (0 read, 1 write)
  unsigned char trace_secret[2]; // the next line in that direction holds a secret
  int nul_to_n;              // NUL bytes read become the letter "N" before they are buffered
  int spin_us;               // a blocking read first polls this long for a quick peer (0 never)
  int spin_misses;           // polls in a row that found nothing
  int spin_rest;             // reads left that go straight to sleep after too many misses
  char held_byte;            // byte replaced by a terminator after a body piece
  char inbuf_page;           // inbuf is a page of its own (tcp_bf_take): an idle wait may drop it
  char guard;                // stays 0 for the life of the record
};

// ---- Set-up ----
int tcp_init(log_hook_fn err);
int tcp_winsock_start(void);
log_hook_fn tcp_set_debug_log(log_hook_fn fn);
int tcp_set_track(tcp_track_fn hook);
int tcp_note_socket(tcp_channel *ch);
int tcp_set_noinherit(int flag);
int tcp_set_bigbuf(void);
int tcp_set_exit(void);   // once at the orderly stop; ends long waits within about a second
int tcp_set_printf_echo(int flag);
// The server's filter for a channel's text shown in a log (the trace, echoes, read-backs): copies
// len bytes of data to out with secrets replaced. *line_state and *secret belong to one direction
// of a channel (0 at its start), *other_secret to the other, so lines are followed across calls.
// Without a filter, text is shown as it is.
typedef void (*tcp_mask_fn)(unsigned char *line_state, unsigned char *secret, unsigned char *other_secret,
                            const char *data, int len, std::string &out);
void tcp_set_mask_filter(tcp_mask_fn fn);
// One line for a log through the filter (a line end is implied). out.
char *tcp_mask_line(const char *line, char *out, int size);
// Bytes for a log line: 1-31 as a backslash and the byte plus 96, 0 as "\_", 127-255 as "\xHH".
void tcp_log_escape(const char *p, int n, char *out, int size);

// ---- Records ----
int tcp_new(tcp_channel **pp, const char *file, int line);
int tcp_free(tcp_channel **pp);
int tcp_isopen(const tcp_channel *ch);
int tcp_mark_done(tcp_channel *ch);
int tcp_check_guard(tcp_channel *ch);
int tcp_save_error(tcp_channel *ch);
int tcp_mark_closed(tcp_channel *ch);
int tcp_not_connected(tcp_channel *ch);
#define TCP_NEW(pp) tcp_new((pp), __FILE__, __LINE__)

// ---- Sockets, listening and accepting ----
int tcp_socket(int family, int type, int protocol);  // close-on-exec socket, or -1
// Listens with the longest queue the system allows (net.core.somaxconn): a burst of clients
// waits there instead of being dropped.
int tcp_listen(tcp_channel **pp, int port, const char *local, int reuse);
// The queue length tcp_listen asks for.
int tcp_listen_backlog(void);
// Connections the kernel dropped on a listening channel because its queue was full, since it
// opened; -1 when the system cannot tell.
long long tcp_listen_drops(tcp_channel *ch);
int tcp_accept(tcp_channel *listener, tcp_channel **pp);
int tcp_accept_big(tcp_channel *listener, tcp_channel **pp);
int tcp_accept_plain(int *listen_sock, tcp_channel **pp);
int tcp_sndbuf_big(tcp_channel *ch);
int tcp_rcvbuf_big(tcp_channel *ch);
int tcp_sndbuf(tcp_channel *ch, int size);
int tcp_rcvbuf(tcp_channel *ch, int size);

// ---- Names and addresses (IPv4) ----
int tcp_is_dotted(const char *text);
char *tcp_lower(char *text);
char *tcp_addr_text(unsigned int addr_net, char *buf);  // buf of TCP_TEXT_SIZE bytes
int tcp_lookup(const char *host, char *buf);            // "host[:port]"; buf of TCP_TEXT_SIZE
int tcp_host_addrs(const char *host, strlist **list);

// ---- Outgoing connections: "host[:port][/bind=local]" ----
int tcp_connect(tcp_channel *ch, const char *addr, int def_port, int reuse, const char *local);
int tcp_opena(tcp_channel *ch, const char *addr, int def_port, const char *local, const char *file,
              int line);
int tcp_open_reuse(tcp_channel *ch, const char *addr, int def_port, const char *local);
int tcp_open_noblock(tcp_channel *ch, const char *addr, int def_port, const char *local,
                     const char *file, int line);
int tcp_open_wait(tcp_channel *ch, const char *addr, int def_port, const char *local,
                  const char *file, int line);
int tcp_open_reuse_nice(tcp_channel *ch, const char *addr, int def_port, const char *local);
int tcp_wait_open(tcp_channel *ch, int ms);
int tcp_set_noblock_open(tcp_channel *ch);
int tcp_set_bind_port(tcp_channel *ch, int port);
#define TCP_OPEN(ch, addr, port, local) tcp_opena((ch), (addr), (port), (local), __FILE__, __LINE__)
#define TCP_OPEN_WAIT(ch, addr, port, local) \
  tcp_open_wait((ch), (addr), (port), (local), __FILE__, __LINE__)

// ---- Closing ----
int tcp_close(tcp_channel *ch);
int tcp_close_fast(tcp_channel *ch);

// ---- UDP ----
int tcp_udp_open(tcp_channel *ch, const char *host, int def_port);
int tcp_udp_send(tcp_channel *ch, const char *data, int len);
int tcp_udp_recv(int *sock, char *buf, int size);

// ---- Reads ----
int tcp_recv(tcp_channel *ch, char *buf, int size);
int tcp_read(tcp_channel *ch, char *buf, int size, int ms);
int tcp_fill(tcp_channel *ch, int ms, int grow_limit);
int tcp_read_line(tcp_channel *ch, char *buf, int size);
int tcp_read_line_dup(tcp_channel *ch, char **text, int grow_limit);
int tcp_line_free(char **text);
// The next piece of a dot-terminated body, in place in the input buffer (valid until the next
// call), or null. *end is set with the last piece; dot-stuffed lines are kept as they came.
char *tcp_read_dot_chunk(tcp_channel *ch, int *len, int *end, int *nul, int timeout_s, int first);
int tcp_set_lax_dot(int flag);
int tcp_read_timed(tcp_channel *ch, char *buf, int size, int ms);
int tcp_has_input(tcp_channel *ch, int ms);
int tcp_read_upto(tcp_channel *ch, char *buf, int size, int ms);
int tcp_pop_response(tcp_channel *ch, const char *cmd, char *out);  // out of TCP_TEXT_SIZE
int tcp_set_timeout(tcp_channel *ch, int ms);
int tcp_set_inbuf(tcp_channel *ch, int size);

// ---- Writes ----
int tcp_send(tcp_channel *ch, const char *data, int len);
int tcp_write_path(tcp_channel *ch, const char *data, int len);
int tcp_send_counted(tcp_channel *ch, const char *data, int len);
int tcp_write(tcp_channel *ch, const char *data, int len);
int tcp_write_timed(tcp_channel *ch, const char *data, int len, int ms);
int tcp_write_wait(tcp_channel *ch, const char *data, int len);
int tcp_printf(tcp_channel *ch, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int tcp_printf2(tcp_channel *ch, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- Waits ----
int tcp_select_write(tcp_channel *ch, int ms);
int tcp_select_read(tcp_channel *ch, int ms);
int tcp_wait_write(tcp_channel *ch, int ms);
int tcp_waitfor(tcp_channel *ch, int ms);
int tcp_check_open(tcp_channel *ch, int keep);
int tcp_is_alive(tcp_channel *ch);
int tcp_line_ready(tcp_channel *ch, int ms);
int tcp_input_ready(tcp_channel *ch, int ms);
int tcp_no_exception(int sock);
int tcp_select_any(tcp_channel *first, int ms);
int tcp_would_block(tcp_channel *ch);
int tcp_errno_blocking(void);
int tcp_sleep(int ms);

// ---- Addresses, ports and names ----
int tcp_getip(tcp_channel *ch, char *buf);    // buf of at least 31 bytes
int tcp_getmyip(tcp_channel *ch, char *buf);
int tcp_sock_peer_text(int sock, char *buf);
int tcp_sock_local_text(int sock, char *buf);
int tcp_getports(tcp_channel *ch, int *local_port, int *peer_port);
int tcp_sock_ports(int sock, int *local_port, int *peer_port);
int tcp_getmyport(tcp_channel *ch, int *port);
char *tcp_hostname(char *buf);                // buf of at least 191 bytes
int tcp_reverse_lookup(const char *addr, char *buf);  // buf of 201 bytes

// ---- Options ----
int tcp_set_blocking(tcp_channel *ch, int flag);
int socket_ioctl(int sock, int blocking);
int tcp_nodelay(tcp_channel *ch, int flag);
// A peer that answers each reply within microseconds (a lock-step feed): the channel's blocking
// reads poll up to us microseconds before they sleep. 0 turns it off.
int tcp_set_spin(tcp_channel *ch, int us);
// Polls that find nothing this many times in a row send the channel straight to sleep for its
// next TCP_SPIN_REST reads: an idle or slow peer costs no polling.
enum { TCP_SPIN_MISSES = 4, TCP_SPIN_REST = 256 };
int tcp_linger(tcp_channel *ch, int flag, int seconds);
int tcp_rcvbuf_set(int sock, int size);
int tcp_sndbuf_set(int sock, int size);
int tcp_is_nt(void);

// ---- Errors ----
char *tcp_errstr(tcp_channel *ch, char *buf);  // buf of TCP_TEXT_SIZE bytes

// ---- Write hook and output buffer ----
void *tcp_set_write_hook(tcp_channel *ch, tcp_write_hook_fn hook, void *ctx);
int tcp_set_buffered(tcp_channel *ch, int flag);
int tcp_outbuf_add(tcp_channel *ch, const char *data, int len);
int tcp_buffer_write(tcp_channel *ch, const char *data, int len);
int tcp_outbuf_chunk(tcp_channel *ch, const char *data, int len);
int tcp_flush(tcp_channel *ch);
int tcp_outbuf_len(tcp_channel *ch);
char *tcp_outbuf_get(tcp_channel *ch, int *len);
int tcp_outbuf_discard(tcp_channel *ch);
void *tcp_set_flush_hook(tcp_channel *ch, tcp_flush_hook_fn hook, void *ctx);
// Keeps the first len buffered bytes only.
int tcp_outbuf_cut(tcp_channel *ch, int len);

// ---- TLS ----
// The settings are handed in at start-up; the first take-over initialises the TLS layer with them.
// From a successful take-over on, reads, writes, waits, error texts and the close go through TLS.
// reason: TCP_TEXT_SIZE bytes. verify: -1 the layer's default, 1 on, 0 off; server: 1 accept,
// 0 connect; domain: the server's virtual domain, or the name a verifying client checks.
int tcp_ssl_files(const char *key_name, const char *cert_name);
int tcp_ssl_dir(const char *folder);
strlist *tcp_ssl_domains(strlist *list);  // returns the previous list (the caller frees it)
int tcp_ssl_ciphers(const char *list);
int tcp_ssl_init(tcp_channel *ch, int verify, int server, const char *domain, tcp_channel *other,
                 char *reason);
int tcp_ssl_start(tcp_channel *ch, int server, const char *domain, tcp_channel *other, char *reason);
int tcp_ssl_start2(tcp_channel *ch, int server, tcp_channel *other, char *reason);
int tcp_ssl_write(tcp_channel *ch, const char *data, int len);
const char *tcp_ssl_protocol(tcp_channel *ch);

// ---- Bare descriptors and the descriptor table ----
int tcp_socket_close(int sock, const char *file, int line);
int tcp_socket_close_hard(int sock);
int tcp_socket_close_quiet(int sock, const char *file, int line);
int tcp_mark_socket(int sock, int flag);
int tcp_close_marked(void);
int tcp_set_close_log(int flag);
int tcp_socket_capacity(void);
int tcp_max_sockets(void);

// ---- Input-buffer pool ----
char *tcp_bf_alloc(int size);
// The same; *paged tells whether the buffer is a whole page of its own, which those of up to a
// page are (but when the pool cannot map one): such a page may be dropped while it holds nothing.
char *tcp_bf_take(int size, int *paged);
int tcp_bf_free(char *buf);
long long tcp_pool_bytes(void);

// ---- HTTP fetch ----
// reason: TCP_TEXT_SIZE bytes. Redirects are followed only on the same host.
int tcp_download(const char *url, const char *connect_host, const char *local, time_t local_time,
                 int *changed, char *reason, int binary, tcp_progress_fn progress, void *ctx,
                 const char *user, const char *password);
int tcp_download_simple(const char *url, const char *connect_host, const char *local,
                        time_t local_time, int *changed, char *reason, int binary);
int tcp_set_download_timeout(int seconds);
int tcp_set_http11(int flag);
char *tcp_base64(const unsigned char *data, int len, char *out);  // out of at least 400 bytes

char *tcp_copy(char *dst, const char *src, int n);
