// The web connection thread of the admin and reader listeners: it reads requests, cuts them
// apart and decides what each one gets (CGI, the reader, the module and admin pages, graphs or
// a static file), in which order the access rules apply and when the connection stays open.
#pragma once

struct mlink;
struct vini_handle;

enum {
  MADMIN_FIRST_WAIT_S = 30,     // the first request may take this long to come
  MADMIN_NEXT_WAIT_S = 5,       // the next one on a connection kept open begins within this
  MADMIN_HEAD_S = 30,           // a request's line and headers all come within this of the wait's start
  MADMIN_WRITE_MS = 120000,
  MADMIN_GUESS_LIMIT = 30,      // more bad guesses than this from one address: blocked
  MADMIN_PORT_TEXT = 1000,      // madmin_port_first's text: 999 characters
  MADMIN_DRAIN_READS = 3,
  MADMIN_DRAIN_MS = 10,
};

// The thread procedure of every web listener (the record is the argument); ends the thread.
void madmin_proc(void *arg);
// The connection's life; frees the record. 1 (0 when it has no channel).
int madmin(mlink *m);
// Cuts the buffered input into requests and routes each in turn. 1.
int zmgr_process(mlink *m);
// Routes one request: head holds the request line and headers; *offset is where the bytes
// behind the blank line begin (from head) and *following how many there are. A body read moves
// both on. 1.
int zmgr_request(mlink *m, const char *head, int *offset, int *following);
// The first entry of a listener setting (comma, blank or tab separated) into out (999
// characters), or deflt as text when the setting is blank. 1 when the entry has no host part.
int madmin_port_first(vini_handle *view, char *out, int row, int deflt);
// Sends a file below root ("web" or "www") for path (below that root), with the reference,
// "-cached-" and "-tpl-" marks and the fall-back to parent folders. 0 (nothing sent) for a
// path with a ".." element or a leading slash or backslash; else 1.
int nadmin_static_file(mlink *m, const char *path, const char *root);
// A module flag nothing sets: 0.
int nadmin_flag_get(void);

// Fixed replies, each in one write.
int nadmin_not_admin_ip_page(mlink *m);
int nadmin_guesses_page(mlink *m);
int nadmin_usage_reply(mlink *m);
int nadmin_reset_reply(mlink *m);
// Decodes the request's Basic Authorization header into its user and password texts and sets
// its basic_user mark; nothing is checked here. 1 when there was such a header.
int nadmin_basic_decode(mlink *m);

// 1 when a request that would change something must be refused as sent from another site's
// page: Sec-Fetch-Site neither "same-origin" nor "none", or an Origin or Referer naming another
// scheme, host or port than the request's own (scheme from the connection, host and port from
// its Host header). 0 otherwise, also when the client sent none of the three (scripts).
int nadmin_cross_site(mlink *m);
// The 403 answer for such a request, in one write. 1.
int nadmin_forbidden_page(mlink *m);
