// The upstream connection of a session: opening one host of a host list in turn, the ready
// upstream channel with its greeting and login, and the replication host that takes posts.
#pragma once

struct mlink;
struct tcp_channel;

enum {
  PROXY_TEXT_SIZE = 1000,      // host lists and reply texts (999 characters)
  PROXY_HOSTS_MAX = 20,        // hosts of one list that are tried
  PROXY_PORT = 119,
  PROXY_INBUF = 65540,
  PROXY_TIMEOUT_MS = 120000,
};

// A session's upstream: the channel and what it was opened to. The session frees it.
struct proxy_session {
  tcp_channel *link;               // the upstream channel
  char host[PROXY_TEXT_SIZE];      // the host list the connection was made to
  int connected;                   // an upstream connection was made once
  char group[PROXY_TEXT_SIZE];     // the group last selected upstream
};

// Opens ch to one host of the comma or blank separated list, starting at a host that moves on
// by one with every call and trying the others in list order. 1 on success.
int proxy_tcp_open(tcp_channel *ch, const char *hosts, int port, const char *bind_addr);
// Makes the session's upstream ready (greeting read, logged in when user is set). On failure
// the client gets a 550 reply unless quiet. 1 when ready.
int proxy_connect(mlink *m, const char *hosts, const char *user, const char *pass, int quiet);
// *flag := g_replicate_post names a host; then connects the session to it (no login). The
// connection's result (1 without a replication host).
int proxy_replicate(mlink *m, int *flag);
// The session's upstream channel, or NULL.
tcp_channel *proxy_link(mlink *m);
// Ends the session's upstream (the session leaves proxy mode). 1.
int proxy_free(mlink *m);
