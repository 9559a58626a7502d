// Session records: one `mlink` per accepted connection (NNTP, web, SMTP gateway) for its whole
// life, the list of live sessions under lock kind 3 (LINK), the per-type CPU and traffic tables,
// the session printf and the request reader of the web side.
//
// Life cycle: the accept loop calls mlink_new, puts the accepted channel into `link`, starts the
// session thread with the record as its argument and stores the thread's cell in `thread`. From
// then on the session thread owns the record and ends with mlink_free. When the thread cannot be
// started, the accept loop frees the record itself (mlink_free).
//
// A session's fields are written only by its own thread, except `closing`, which any thread may
// set. The type changes only through mlink_set_type: the per-type counts follow it. Walkers of
// the list hold the LINK lock for the whole walk.
#pragma once
#include <stdio.h>

#include "news/settings/setdomain.h"

struct tcp_channel;
struct thread_cell;
struct utoken;
struct vini_handle;
struct limit_entry;
struct dstr;
struct proxy_session;
struct smtp_session;
struct nntp_claims;
struct nntp_window;
struct web_context;

enum {
  MLINK_TEXT = ACCESS_WHO_TEXT,  // text fields: 999 characters
  MLINK_SHORT = 100,        // status and peer_name are written with at most 99 characters
  MLINK_ATTRS = 10000,      // user_attrs
  MLINK_TYPES = 7,          // rows of the per-type tables
  MLINK_NTYPES = 8,         // type slots callers loop over (the last reads as zeros)
  MLINK_INPUT_MAX = 32000,  // the request input buffer never grows past this
  MLINK_PRINTF_SIZE = 5000, // mlink_printf formats at most 4999 characters
  MLINK_NOTE_WALK_MAX = 2000,
  MLINK_LINE_SIZE = 1000,   // the command line being served
};

// The kind of a session.
enum link_type {
  LINK_NONE = 0,
  LINK_OTHER = 1,
  LINK_NNTP = 2,
  LINK_POP = 3,
  LINK_WEB = 4,
  LINK_SMTP = 5,
  LINK_SEND = 6,
};

// The texts only logins and the status report use, made by the first write of one of them
// (mlink_set_user_name, mlink_set_login_reason, mlink_set_note) and owned by the record.
struct mlink_texts {
  char user_name[MLINK_TEXT];
  char login_reason[MLINK_TEXT];
  char note[MLINK_TEXT];
};

// The record is sized for what an idle reader costs: the allocator gives it pages of its own with
// a guard before its first byte and after its last, and all of it, guards included, fits one page
// (Mlink.ARecordWrittenAllOverHoldsOnePage). Long texts a plain reader never fills live in
// mlink_texts.
struct mlink {
  int started;              // creation time, seconds
  int created_ms;           // lstat_wall_ms at creation
  int last_command;         // seconds: creation, then each command line received
  int closing;              // leave the command loop after the current command (get_closing)
  thread_cell *thread;      // the session thread, set by its starter
  int self_listed;          // the session thread listed itself: it has no starter to wait for
  int type;                 // link_type, 0 until the session thread sets it
  FILE *out_file;           // when set, mlink_printf writes here instead of to the client
  int feed_ok;              // may send articles by IHAVE, CHECK and TAKETHIS
  int quiet;                // command lines and replies no longer go to the log
  int header_feed;          // the peer sends header-only articles
  int group;                // current group, -1 for none
  int article;              // current article number in group
  int transferring;         // took an article in on a feed command
  limit_entry *user_usage;  // usage record of the user or peer, or NULL
  limit_entry *area_usage;  // usage record of the matched area, or NULL
  int reset_day;            // day of the month the user's monthly usage restarts (0 default)
  int window_start, window_bytes;  // write-speed window
  int usage_pending;        // bytes of buffered feed replies not yet charged to the usage records
  int login_required;       // reading and listing need AUTHINFO first (reason: login_reason)
  int reader_mode;          // MODE with the product word was given
  int group_denials;        // GROUP commands refused for lack of access
  int usage_saved;          // seconds, last hourly usage save
  int uncounted;            // bytes written are not charged to the usage limits
  tcp_channel *link;        // the client channel (owned)
  char *user_attrs;         // MLINK_ATTRS bytes, made by the first newsused_set (owned)
  int status_lock;          // 1 while the status is being written or copied
  int created_tick;         // ms tick count at creation
  int cpu_start;            // thread CPU ms when the session thread started
  int cpu_last;             // thread CPU ms at the last command
  int ssl;                  // TLS was started on the client channel
  mlink *next;              // next record of the session list
  mlink *prev;              // previous record, so a session leaves the list in one step
  int listed;               // on the session list (LINK lock)
  int counted_type;         // the type it is counted under while listed (LINK lock)
  int user_postlimit;       // the user's own post limit
  proxy_session *proxy;     // the upstream of the reader proxy or the replication host (owned)
  smtp_session *smtp;       // the SMTP gateway's transaction (owned by its session thread)
  nntp_claims *claims;      // ids its CHECK wanted whose article has not come yet (owned)
  nntp_window *window;      // streamed articles whose replies wait for the window's writes (owned)
  int post_spool;           // the number of its posts' spool file, 0 before its first post
  int post_spool_fd;        // that spool, held open between its posts while post_spool > 0
  long long post_spool_size;  // that spool's length after its last post
  // The index network on this session: the marks of a passed "xindex login" and
  // "xindex token_login" (the challenge is below).
  int xindex_login;
  int xindex_peer;
  web_context *web;         // the web request context, made by mlink_web on first use (owned; its thread)
  int web_timeout;          // seconds the web thread waits for the next request (the web thread)
  int web_requests;         // requests served on a web connection
  // The rest of the state of the reader proxy, the body fetch, the overview fill from upstream and the web
  // pages lives in records of those modules, not here.

  mlink_identity who;       // user, peer and local address (news/settings/setdomain.h)

  mlink_texts *texts;       // made by the first login text or note (owned; set under LINK)
  const char *login_reason = "";  // why a login is required (480 replies); texts->login_reason once set
  const char *note = "";    // last column of the status report's connection table; texts->note once set
  char xindex_challenge[32];  // the last index-network challenge sent ("" when none or used)
  char feed_host[MLINK_TEXT];  // the feed entry the peer matched (a short name, set at the greeting)
  char status[MLINK_SHORT];  // short state for the status report (99 characters, status_lock)
  // What the domain, usergroup and area choice reads and writes; the session's configuration
  // view, group lists, user and area limits, speed, usage name and force flag live here:
  //   view = acc.view, read_groups = acc.visible, post_groups = acc.post,
  //   user limits = acc.user_daily/user_monthly/user_con, area limits = acc.area_*,
  //   speed = acc.speed, usage_name = acc.limit_key, force_login = acc.force,
  //   the user's own daily and monthly limits = acc.auth_daily/auth_monthly.
  // Its identity input is `who` (acc.who points there from mlink_new on).
  access_link acc;
  // The command line the NNTP loop reads and serves (its thread). Here rather than on the stack:
  // the loop's frame stays on every idle reader's stack for as long as it waits, and the record's
  // one page is touched by every session anyway.
  char line[MLINK_LINE_SIZE];
};

// ---- Creation and end ----
// A new zero-filled record at the head of the session list, counted; status "Logging in". 1.
int mlink_new(mlink **pm);
// Called first by every session thread: waits until a starter that registers the thread under
// lock kind 1 (CLASS) has finished, and stamps the thread's CPU start. 1.
int mlink_start(mlink *m);
// Ends a session: statistics, user, thread entry, lists, channels and view released, record
// unlinked and freed; *pm becomes NULL. A NULL record is fine. 1.
int mlink_free(mlink **pm);
// The session's web request context, made on the first call: an NNTP session never needs its
// pages. Only the session's own thread calls it.
web_context *mlink_web(mlink *m);
// Unlinks the record: 1 when it was on the list (and the live count was lowered), 0 when not.
int mlink_remove(mlink *m);
// The parts of a record that modules above this floor own (the reader proxy's upstream, the
// CHECK claims): the owner names its freer when it first gives a record such a part, and
// mlink_free calls it. 1, 0 for an unknown part.
enum mlink_part { MLINK_PART_PROXY = 0, MLINK_PART_CLAIMS = 1, MLINK_PART_POST = 2, MLINK_PARTS = 3 };
typedef int (*mlink_part_free_fn)(mlink *m);
int mlink_part_freer(int part, mlink_part_free_fn fn);

// ---- Stamps and queries (the answer for a NULL session in brackets) ----
int mlink_touch(mlink *m);
int mlink_active_ms(mlink *m);      // cpu_last - cpu_start (0)
int mlink_age(mlink *m);            // wall ms since creation (0)
int get_closing(mlink *m);          // (1)
int set_closing(mlink *m, int v);
utoken *mlink_user(mlink *m);       // (NULL)
int mlink_user_free(mlink *m);      // frees the token and clears it
int mlink_user_token_close(mlink *m);  // closes the token's logon handle, keeps the token
vini_handle *mlink_vini(mlink *m);  // (NULL)
vini_handle *mlink_vini_open(mlink *m);  // makes the view when missing (NULL)
int mlink_vini_close(mlink *m);     // releases the view when present
int mlink_set_type(mlink *m, int t);
// The short state for the status report, cut to 99 characters. Only the session's own thread
// writes it, under the record's own status lock rather than the LINK lock every session shares;
// other threads copy it with mlink_status_copy. 1.
int mlink_set_status(mlink *m, const char *text);
// Copies the status (at most size - 1 characters) into out, under the status lock. 1 (0).
int mlink_status_copy(mlink *m, char *out, int size);
// The login texts and the note, cut to 999 characters; the first makes the record's mlink_texts.
// Only the session's own thread writes them. 1.
int mlink_set_user_name(mlink *m, const char *name);
int mlink_set_login_reason(mlink *m, const char *reason);
int mlink_set_note(mlink *m, const char *text);
int mlink_type(mlink *m);           // (0)
mlink *mlink_first(void);           // head of the list: walk it holding the LINK lock
int mlink_count(void);              // live records
// Sessions other than m whose peer_name equals m's (exact).
int mlink_count_host(mlink *m);
// Sessions, m included, whose type equals m's.
int mlink_count_type(mlink *m);
// Listed sessions of a type, read without the LINK lock: a glance that may be a moment old.
int mlink_live_of_type(int type);
// Sessions whose view and m's view sit on the same table.
int mlink_count_class(mlink *m);
// Sessions whose note equals text; a walk past 2000 sessions stops the server.
int mlink_count_note(const char *text);
const char *mlink_no_text(void);    // ""

// The session's view as the setting module asks for it (NULL while it has none).
vini_handle *mlink_session_view(mlink *m);
// The group lists as texts ("" while not built).
const char *mlink_read_groups(mlink *m);
const char *mlink_post_groups(mlink *m);
// Replaces the read list (built when missing). 1.
int mlink_set_read_groups(mlink *m, const char *text);
// 1 when the session may post to every group of the Newsgroups value; else 0 with
// "Cannot post to (%s)" in reason (MLINK_TEXT bytes).
int mlink_post_allowed(mlink *m, const char *groups, char *reason);

// ---- The newsused attribute ----
// Stores name="value" among the attributes of the session's user through the authentication
// helper (the user's attribute text is kept in user_attrs). 1 when the helper took it (and when
// nobody is logged in yet); 0 when the lookup or the set failed.
int newsused_set(mlink *m, const char *name, const char *value);

// ---- Output ----
// Formats at most 4999 characters and writes them to out_file when set, else to the client
// channel. No line end is added. The bytes written (out_file: the length), 0 without a target.
int mlink_printf(mlink *m, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- Request reader of the web side ----
// Reads more bytes from the session's client into the input of its web context (grown to 1000,
// then 32000 bytes) within ms. 1 when bytes were added, or when nothing arrived and ms is below 2
// (a poll); 0 on close, error or time-out (a time-out also sets closing). A request that fills the
// whole buffer is dropped ("Dropping part of long line") and reading goes on.
int mlink_readmore(mlink *m, int ms);

// ---- Per-type statistics (types 0..6; others are ignored or read as zeros) ----
int mlink_cpu_add(int t, int ms);
int mlink_traffic_add(int t, double in, double out);
int mlink_cpu_reset(void);
int mlink_traffic_reset(void);
int mlink_traffic_get(int t, double *in, double *out);     // totals
int mlink_traffic_recent(int t, double *in, double *out);  // recent window
int mlink_ntypes(void);                                    // 8
int mlink_sessions_total(int t);
int mlink_sessions_recent(int t);
int mlink_session_count_add(int t);
double mlink_cpu_total(int t);
double mlink_cpu_recent(int t);
int mlink_cpu_reset_time(void);
int mlink_traffic_reset_time(void);
const char *link_type_name(int t);                         // "" out of range
// One report line into buf (MLINK_TEXT bytes); row 0 is the heading, rows 1..7 the types.
// 1, 0 for a row out of range.
int mlink_cpu_line(int row, char *buf);
int mlink_traffic_line(int row, char *buf, int uptime);
