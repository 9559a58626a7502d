// Listener lists and the accept loop.
//
// A listener list is a caller-owned array of listening channels: the used slots first, then two
// NULLs, so a list of n slots holds at most n - 2 channels. It is opened from a setting text of
// "port", "address:port" and "address" entries, or adopted from descriptors a starter process
// left listening (named in an environment variable).
//
// startnews runs on the main thread for the server's life: it opens the seven lists, then waits
// up to a second on all of them at a time, runs the periodic tasks on every pass and hands each
// accepted connection to a new session thread (main_new_thread).
#pragma once

#include "runtime/thread.h"

struct tcp_channel;

enum {
  LISTEN_SLOTS = 50,         // slots of each of the server's lists
  LISTEN_TEXT_MAX = 31999,   // characters of a setting text that are looked at
  LISTEN_WAIT_MS = 1000,     // the accept loop's wait
  LISTEN_ACCEPT_BATCH = 64,  // connections taken from one ready list before the others get a turn
  LISTEN_FD_BACKOFF_MS = 100,  // the accept loop's rest after refusing connections for want of descriptors
  LISTEN_KINDS = 7,
};

// ---- Listener lists ----

// Clears the capacity slots and opens a listener for every entry of text (separators comma,
// blank, tab): "port", "address:port", ":port" or "address" (dotted or a host name that
// resolves; default_port), a port from 0 (any free port) to 65535. An entry that is none of these
// or that cannot listen is an error line naming it; nothing falls back to all interfaces.
// "disabled", "disable", "none" and "-1" (any case) switch the service off and end the reading.
// A text without entries listens on default_port on all interfaces (none when default_port is
// negative). The channels opened, plus 1 when the text switched the service off.
int clib_listen_list(tcp_channel **list, int capacity, const char *text, int default_port);
// Clears the capacity slots and builds a channel for every descriptor number of text, used as
// it is. The number of channels built.
int clib_sockets_adopt(tcp_channel **list, int capacity, const char *text);
// The same for descriptors a starter process handed down: each number above 0 must be an open
// listening stream socket (others are logged and skipped); each is recorded as open with the
// tracked descriptor table before use. The number of channels built.
int clib_sockets_adopt_checked(tcp_channel **list, int capacity, const char *text);
// Accepts on the first channel of the list that is readable now into *slot. 1 when a
// connection was accepted; 0 otherwise (whatever record *slot holds then is the caller's).
int clib_accept_list(tcp_channel **list, tcp_channel **slot);
// Closes and frees every channel of the list and clears its slots. 0.
int clib_close_list(tcp_channel **list);

// ---- The accept loop ----

// Opens the listeners (or adopts inherited ones when the environment variable "g_nntp_port" is
// set) and runs the accept loop until a stop is requested. 1 after the stop; 0 when no NNTP
// listener could be opened (the loop is not entered; said on the console and in the log).
int startnews(void);
// Appends every channel of list to the wait chain that *head starts and *tail ends.
void startnews_chain(tcp_channel **head, tcp_channel **list, tcp_channel **tail);
// Starts a session thread running proc, registered under name, on a new session record that
// takes over ch. The channel ends up owned by the session or closed on every road. 1.
int main_new_thread(tcp_channel *ch, th_proc proc, const char *name);
// Connection threads started since start-up.
int main_threads_started(void);
