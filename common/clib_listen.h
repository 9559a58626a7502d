// Listener lists.
//
// A listener list is a caller-owned array of listening channels: the used slots first, then two
// NULLs, so a list of n slots holds at most n - 2 channels. It is opened from a setting text of
// "port", "address:port" and "address" entries, or adopted from descriptors a starter process
// left listening (named in an environment variable).
#pragma once

struct tcp_channel;

enum {
  CLIB_LISTEN_TEXT_MAX = 31999,  // characters of a setting text that are looked at
};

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
