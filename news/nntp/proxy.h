// The reader proxy: groups that g_proxy lines name are served from upstream servers. A session
// that selects such a group gets an upstream channel (and from then on is in proxy mode): its
// reader commands are relayed upstream, ARTICLE goes through the article cache (news/store/pcache.h),
// XOVER may come partly from the local overview store. The "proxy" thread keeps the upstream
// active lists, the popular groups and the cache index (news/nntp/proxy_thread.cpp).
#pragma once
#include <stdio.h>

struct mlink;
struct tcp_channel;

enum {
  PROXY_TEXT_SIZE = 1000,      // host lists and reply texts (999 characters)
  PROXY_HOSTS_MAX = 20,        // hosts of one list that are tried
  PROXY_LINES_MAX = 30,        // g_proxy lines walked by the operations that try them all
  PROXY_PORT = 119,
  PROXY_INBUF = 65540,
  PROXY_TIMEOUT_MS = 120000,
  PROXY_CHUNK_WAIT_S = 20,     // wait for the next piece of a relayed body
  PROXY_XOVER_LINE = 3990,     // an overview line read from upstream
  PROXY_SEARCH_LINE = 3999,
  PROXY_STATS_SIZE = 200,
  PROXY_SLOT_FORWARD = 18,     // timing slots
  PROXY_SLOT_RELAY = 19,
  PROXY_SLOT_ARTICLE = 14,
  PROXY_SLOT_FIND = 15,
  PROXY_SLOT_THREAD = 17,
};

// A session's upstream: the channel and what it was opened to. The session frees it.
struct proxy_session {
  tcp_channel *link;               // the upstream channel
  char host[PROXY_TEXT_SIZE];      // the host list the connection was made to
  int connected;                   // an upstream connection was made once
  char group[PROXY_TEXT_SIZE];     // the group last selected upstream
  int xover_first, xover_last;     // the part of an XOVER that comes from upstream
  int xover_mode;                  // the running relay is the upstream part of such an XOVER
};

// How the dispatcher routes a command word of a session in proxy mode.
enum proxy_route_kind {
  PROXY_ROUTE_LOCAL = 0,    // the command table
  PROXY_ROUTE_FORWARD = 1,  // proxy_forward
  PROXY_ROUTE_ARTICLE = 2,  // proxy_article
  PROXY_ROUTE_SEARCH = 3,   // proxy_search
};

// ---- Selection and connection ----
// The first g_proxy line whose groups match the lower-cased group name: its host, user and pass
// (PROXY_TEXT_SIZE bytes each). 1 when one was found.
int proxy_find(mlink *m, const char *group, char *host, char *user, char *pass);
// The index-th g_proxy line (from 0). 0 when there is none.
int proxy_line(int index, char *groups, char *host, char *user, char *pass);
// Opens ch to one host of the comma or blank separated list, starting at a host that moves on
// by one with every call and trying the others in list order. 1 on success.
int proxy_tcp_open(tcp_channel *ch, const char *hosts, int port, const char *bind_addr);
// Makes the session's upstream ready (greeting read, logged in when user is set). On failure
// the client gets a 550 reply unless quiet. 1 when ready.
int proxy_connect(mlink *m, const char *hosts, const char *user, const char *pass, int quiet);
// Selects the session's current upstream group there again. 1.
int proxy_regroup(mlink *m);
// 0 when no g_proxy line covers the group; else connects to its upstream (a failure has been
// answered) and makes it the proxy group: 1.
int proxy_select(mlink *m, const char *word, const char *group);
// GROUP and LISTGROUP of a readable group: 1 when the proxy answered (or the failure reply
// went out); 0 when the local table is to answer.
int proxy_group_command(mlink *m, const char *line, const char *name);
// After a successful login: the session enters proxy mode when a g_proxy line covers
// "rec.humor". 1.
int proxy_after_login(mlink *m);
// *flag := g_replicate_post names a host; then connects the session to it (no login). The
// connection's result (1 without a replication host).
int proxy_replicate(mlink *m, int *flag);
// The session's upstream channel, or NULL.
tcp_channel *proxy_link(mlink *m);
// 1 when the session is in proxy mode (it has an upstream channel record).
int proxy_mode(mlink *m);
// Ends the session's upstream (the session leaves proxy mode). 1.
int proxy_free(mlink *m);

// ---- Routing and relaying ----
// The route of an upper-case command word in proxy mode. Commands of peers, of the control
// protocol and of the download queue always stay local.
int proxy_route(const char *word);
// The dispatcher's proxy step: 1 with *result set when the proxy handled the line; 0 when the
// command table is to run it.
int proxy_dispatch(mlink *m, const char *word, const char *line, int *result);
// Passes one command upstream and relays its reply (copying a multi-line body into tee when
// given; its size into *bytes). 1, or 0 when the session had to be failed or the tee fell short.
int proxy_forward(mlink *m, const char *line, FILE *tee, long long *bytes);
// ARTICLE or BODY by Message-ID: the first g_proxy upstream that has it (status line in status,
// PROXY_TEXT_SIZE bytes); the session stays connected there. 1 when one had it.
int proxy_try_all(mlink *m, const char *line, char *status);
int proxy_send_mid(mlink *m, const char *line, char *status);
// XOSEARCH in proxy mode: the best scoring upstream's answer.
int proxy_search(mlink *m, const char *line, const char *word);
int proxy_search_one(mlink *m, const char *line, int relay);
// A "211" reply's count and range go to the session's group.
int proxy_group_reply(mlink *m, const char *status);

// ---- Articles and overview (news/nntp/proxy_serve.cpp) ----
int proxy_article(mlink *m, const char *line, const char *word);
int prox_article(mlink *m, const char *line, const char *word);
// Rewinds f and reads its Message-ID and Xref (or X-Pcache) (PROXY_TEXT_SIZE bytes each).
int proxy_cached_headers(char *mid, char *xref, FILE *f);
// The number that follows " group:" in an Xref value; 0 when the group is not in it.
int xref_group_number(const char *xref, const char *group);
// XOVER from the local overview store as far as it holds the range; 1 when that was the whole
// answer, 0 when line (NNTP line size) was rewritten for the rest.
int proxy_xover_local(mlink *m, char *line);
int proxy_xover_add(mlink *m, const char *line);
// The next made-up article number for articles fetched by Message-ID.
int proxy_made_up_number(void);

// ---- Statistics ----
void proxy_count_xover(int lines, int bytes);
void proxy_count_cache(int hit, long long bytes);
void proxy_count_remote(long long bytes);
// Bodies sent from the store and bodies fetched live by the article commands.
void pull_body_count(int live);
char *proxy_stats(char *buf);      // PROXY_STATS_SIZE bytes
char *pull_body_stats(char *buf);  // PROXY_STATS_SIZE bytes

// ---- The proxy thread and the upstream lists (news/nntp/proxy_thread.cpp) ----
int proxy_start(void);
// One fetch pass on the thread's session: every upstream's list, then the merged one.
int proxy_fetch_all_active(mlink *m);
int proxy_fetch_active(mlink *m, const char *groups, const char *file);
int proxy_group_from_active(const char *name, const char *line);
// The merged list's lines that the session may read, in blocks of at most 6,000 bytes. 1, 0
// without a merged list.
int proxy_load_active_all(mlink *m);
// Forgets that a pass was done (tests). 1.
int proxy_fetched_reset(void);

int text_is_blank(const char *text);
// The second word of a command line into arg (PROXY_TEXT_SIZE bytes). arg.
char *proxy_argument(const char *line, char *arg);
