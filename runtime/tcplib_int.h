// Shared state and helpers of the socket channel's source files; not for other modules.
#pragma once
#include <atomic>

#include "runtime/mutex.h"
#include "runtime/tcplib.h"

// Module state, set at start-up before threads start (the exit flag excepted).
extern log_hook_fn tcp_g_err;        // problem lines; null until tcp_init
extern log_hook_fn tcp_g_dbg;        // detail lines
extern std::atomic<int> tcp_g_exit; // set once by tcp_set_exit
extern int tcp_g_noinherit;
extern int tcp_g_bigbuf;
extern int tcp_g_printf_echo;
extern int tcp_g_close_log;
extern int tcp_g_lax_dot;

// 1 when the socket's buffer (SO_RCVBUF or SO_SNDBUF) is at least size, raised to it when lower.
int tcp_bufsize_reach(int sock, int opt, int size);

log_hook_fn tcp_err_writer(void);
log_hook_fn tcp_dbg_writer(void);
#define TCP_ERR(...) tcp_err_writer()(__VA_ARGS__)
#define TCP_DBG(...) tcp_dbg_writer()(__VA_ARGS__)

// The "d_tcplib" mutex (trace log, buffer pool, TLS start); the process stops when it cannot be
// had within 600 s.
void tcp_lock(const char *file, int line);
void tcp_unlock(void);
void tcp_make_mutexes(void);

// Every socket open and close is recorded in the tracked-file table and the handle counter; a
// close is recorded before the descriptor is let go, so its next owner is never taken for it.
void tcp_note_open(int fd, const char *file, int line);
void tcp_note_close(int fd, const char *file, int line);

// Error numbers: errno to the Winsock number kept in last_error, and the text of such a number.
int tcp_wsa_code(int err);
char *tcp_code_text(int code, char *buf, int size);
enum { TCP_HOST_NOT_FOUND = 11001, TCP_TRY_AGAIN = 11002, TCP_NO_RECOVERY = 11003, TCP_NO_DATA = 11004 };

// The single paths of bytes in and out of a channel's connection, and of its close; a connection
// that owns the socket (ch->tls) plugs in here.
int tcp_io_recv(tcp_channel *ch, char *buf, int size);
int tcp_io_send(tcp_channel *ch, const char *data, int len);
int tcp_io_pending(tcp_channel *ch);
int tcp_io_close(tcp_channel *ch);
// Sets the mode the next reads and writes run in; plain sockets stay blocking underneath and use
// per-call flags.
void tcp_io_mode(tcp_channel *ch, int blocking);

// One poll on one descriptor; the poll result, revents in *rev.
int tcp_poll1(int fd, short events, int ms, short *rev);
// Pending SO_ERROR of a socket as a Winsock number (0 none).
int tcp_sock_error(int sock);

// "tcp.log": dir 0 read, 1 write.
void tcp_trace(tcp_channel *ch, int dir, const char *data, int len);
void tcp_trace_flush(void);

// Input buffer size while a dot-terminated body is read: a whole 64 KiB read fits beside the
// few bytes a piece keeps back and the closing zero, so a 64 KiB send is never split into a
// large read and a separate one for its last bytes.
enum { TCP_BODY_INBUF = 65536 + 8 };

// Puts back the byte that a body piece's terminator replaced.
void tcp_unhold(tcp_channel *ch);
// Drops every byte of input the channel holds: a new connection (or TLS) starts without them.
void tcp_input_drop(tcp_channel *ch);
int tcp_effective_write_timeout(const tcp_channel *ch);
int tcp_secs_since(long long start_ms);
