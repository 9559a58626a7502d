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
// The road a request takes through the router, by its path, its method and its listener; the
// rules each road applies are its own.
enum {
  MADMIN_ROAD_SCRIPTS,   // a program of the scripts folder
  MADMIN_ROAD_INDEX,     // the admin listener's index page, open to all
  MADMIN_ROAD_READER,    // the reader's pages, and an index path on the reader's listener
  MADMIN_ROAD_RSS,       // a feed: a sign-in only when g_rss_auth is set
  MADMIN_ROAD_USAGE,     // the quota answers: g_quota_password
  MADMIN_ROAD_RESET,
  MADMIN_ROAD_WEB_FILE,  // a file of web/: a template's page the administrator's only, none for the reader's listener
  MADMIN_ROAD_HELP,      // a help page as it stands
  MADMIN_ROAD_ADMIN,     // the Java pages, then the admin pages: address rule, sign-in, same site, POST to change
  MADMIN_ROAD_FILE,      // a file of www/ as it stands
};
// The road for path (the request's, from its "/"); is_get 1 for a GET; reader 1 on a reader's
// listener.
int madmin_road(const char *path, int is_get, int reader);
// The first entry of a listener setting (comma, blank or tab separated) into out (999
// characters), or deflt as text when the setting is blank. 1 when the entry has no host part.
int madmin_port_first(vini_handle *view, char *out, int row, int deflt);
// Sends a file below root ("web" or "www") for path (below that root), with the reference,
// "-cached-" and "-tpl-" marks and the fall-back to parent folders. 0 (nothing sent) for a
// path with a ".." element or a leading slash or backslash; else 1. The folder "web" holds the
// admin templates: the reader's listeners answer that no such file exists, and a page that the
// marks would expand goes only to a request the admin pages would serve (else their refusal).
int nadmin_static_file(mlink *m, const char *path, const char *root);
// The marks of a static path (below its root) by its folder part: ref (the reference text) or
// "-cached-" give a permanent cache life, ref or "-tpl-" expand ".css" and ".js" files as
// templates, "-tpl-" expands pages too; NADMIN_STATIC_ADMIN when the file is such a page.
enum {
  NADMIN_STATIC_PERMANENT = 1,
  NADMIN_STATIC_SCRIPTS = 2,
  NADMIN_STATIC_PAGES = 4,
  NADMIN_STATIC_ADMIN = 8,
};
int nadmin_static_marks(const char *path, const char *ref);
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

// 1 when the request was sent by another site's page (nadmin_other_site of its Sec-Fetch-Site,
// Origin and Referer against its own scheme and Host header).
int nadmin_cross_site(mlink *m);
