// Mail into groups: the POP3 pickup of the g_getmail mailboxes on the thread "getmail", the
// conversion of a mail into a local post, and the posting of a finished article file that the
// SMTP gateway and the group copy use. The same thread runs the users' automatic usage recount
// and the performance log's tick. Also the small outgoing-mail holder `imail`.
//
// A mail leaves its mailbox only once its fate is settled: posted, or refused for good (a loop,
// a group it may not reach, a content refusal, a duplicate). A broken transfer, a file that
// cannot be written or a temporary refusal of the store keeps it for the next pass.
#pragma once
#include <stdio.h>

struct tcp_channel;
struct zmail_session;

enum {
  GETMAIL_TEXT = 1000,              // rule fields, lines, reasons (999 characters)
  GETMAIL_LINE = 1000,              // mail lines are read up to 999 characters
  GETMAIL_OUT_LINE = 998,           // longest line written into an article
  GETMAIL_POP_PORT = 110,
  GETMAIL_MAIL_MAX = 10000000,      // a mail or article file above this is not posted
  GETMAIL_MESSAGES_MAX = 100000,    // retr numbers tried in one session
  GETMAIL_EVERY_DEFAULT = 10,       // minutes, g_getmail_every when 0
  GETMAIL_FIRST_DELAY = 10,         // seconds from the thread's start to its first pass
  GETMAIL_TICK_MS = 1000,
  GETMAIL_DOT_TIMEOUT_S = 600,
  GETMAIL_PIECE = 999,              // bytes read from an article file at a time
  GETMAIL_SUBJECT_NAME = 90,        // "%.90s" of the added lines
  PERFLOG_FLUSH_DEFAULT = 3600,     // seconds, g_perflog_flush_interval when 0
};

// One g_getmail value.
struct getmail_rule {
  char host[GETMAIL_TEXT];    // POP3 server, ":port" wins over 110
  char user[GETMAIL_TEXT];
  char pass[GETMAIL_TEXT];
  char group[GETMAIL_TEXT];   // Newsgroups value, or the patterns a header's group must match
  char header[GETMAIL_TEXT];  // the header whose first address names the group, or ""
};

// What became of a mail handed to the conversion or the posting.
enum getmail_fate {
  GETMAIL_POSTED = 1,   // stored (or taken as stored)
  GETMAIL_REFUSED = 0,  // refused for good: the mail may go
  GETMAIL_RETRY = -1,   // not settled (a file or the store failed for now): keep the mail
};

// ---- The thread ----
// Starts "getmail" (start-up, after the sorting thread). 1, 0 when it could not start.
int getmail_start(void);
// The thread body; arg is its thread_arg holder.
void getmail_thread(void *arg);
// One pass over every g_getmail value. The number of rules.
int getmail_fetch_all(void);
// One POP3 session. 1 when it ended with QUIT.
int getmail_fetch(const getmail_rule *rule);
// Reads one POP3 reply line into line (GETMAIL_TEXT bytes); 0 on a failed read (the channel's
// error in line) or a "-" reply.
int getmail_reply(tcp_channel *ch, char *line);
// Receives the multi-line answer of a retr into "popin_<thread id>.tmp" and hands it to the
// conversion. 1 when the mail may be deleted, 0 when it stays; *broken is set when the session
// can no longer be used (the read failed).
int getmail_read_message(tcp_channel *ch, const getmail_rule *rule, int *broken);

// ---- Conversion and posting ----
// Turns the mail file into an article (the file's name with "_2") and posts it. A getmail_fate;
// reason: GETMAIL_TEXT bytes.
int getmail_convert(const getmail_rule *rule, const char *path, char *reason);
// The SMTP gateway's entry: the mail in path, posted to groups. A getmail_fate.
int getmail_post_file(const char *groups, const char *path, char *reason);
// Posts a finished article file as a local post from poster with the given message-id (used when
// the article has none). A file above GETMAIL_MAIL_MAX bytes is refused whole, never cut.
// 1 when it was taken; 0 refused or failed, with the reason (GETMAIL_TEXT bytes); with retry
// given, *retry tells a failure worth trying again (store or file trouble) from a refusal.
int getmail_post_item(const char *path, const char *poster, const char *mid, char *reason, int *retry = nullptr);
// The target group from the value of the named header: the local part of its first address,
// in lower case, one valid group name matching the rule's patterns (any when empty). Without a
// header name the rule's group text. 1 with the group in out (GETMAIL_TEXT bytes).
int getmail_target_group(const char *hname, const char *value, const char *rule_group, char *out);
// Writes every g_getmail_add value as a header line. 1.
int getmail_add_headers(FILE *out);

// ---- Performance log ----
// The sampling step of the performance log, run every second by the thread. 1 when a sample was
// taken.
int perflog_tick(void);

// ---- Outgoing mail holder (kept for callers to come) ----
struct imail {
  zmail_session *session;
};
// Opens a mail session to the outgoing mail server. 1 when open.
int imail_open(imail **out);
// Hands the recipient over; 0.
int imail_send(imail *m, const char *to);
int imail_printf(imail *m, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Closes the session, frees the holder and clears *pm. 1.
int imail_free(imail **pm);
int imail_noop(imail *m);
