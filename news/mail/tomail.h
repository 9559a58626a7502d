// News to mail: articles of chosen groups mailed to the fixed addresses of g_tomail (on the
// storing thread) and to the groups' subscribers (spooled under "tomail/" in the work folder and
// sent by the thread "tomail", each with an unsubscribe link that carries a key).
//
// The item pipeline captures an article while it comes in (tomail_new, tomail_write) and hands
// it over once stored (tomail_add_done); nothing is captured while no rule exists.
#pragma once
#include <stdio.h>

#include "news/store/group_list.h"

struct dmem;
struct rule_list;
struct tcp_channel;

enum {
  TOMAIL_TEXT = 1000,               // rule fields, lines (999 characters)
  TOMAIL_CAPTURE_MAX = 100000000,   // a capture past this drops its bytes
  TOMAIL_HEAD_AREA = 32900,         // where the head of an article is looked for
  TOMAIL_HEAD_CUT = 16500,          // a head that fills the area is cut at the first LF after this
  TOMAIL_FROM_MAX = 100,            // characters of the article's From kept
  TOMAIL_SUBJECT_MAX = 200,
  TOMAIL_BACKOFF_S = 10,            // after a failed exchange copies are dropped this long
  TOMAIL_SCAN_MS = 2000,            // the sender thread's rest between scans
  TOMAIL_TIMEOUT_MS = 30000,        // each wait of a mail exchange
  TOMAIL_LUMBRIN_PORT = 9080,
  TOMAIL_SMTP_PORT = 25,
  TOMAIL_KEY_BYTES = 32,
  TOMAIL_KEY_HEX = 65,              // an unsubscribe key as hex text, terminator included
};

// The copy of one incoming article; none (NULL) while no rule exists.
struct tomail_capture {
  dmem *buf;  // NULL once dropped for size
};

// One static rule, or the rule made for one subscriber.
struct tomail_rule {
  char to[TOMAIL_TEXT];
  char groups[TOMAIL_TEXT];   // comma list of patterns; "" matches every group
  int gid;                    // the group named by the whole groups text, -1 when none
  char from[TOMAIL_TEXT];     // "" for the article's own From
  char subj_add[TOMAIL_TEXT];
  char *footer;               // tracked text added after the body, or NULL
  tomail_rule *next;
};

// ---- Rules ----
// (Re)reads the static rules from g_tomail. Never waits: the old list is freed by its last user.
void tomail_load(void);
// Drops every static rule (freed once no article is being matched against them). 1.
int tomail_free_rules(void);
// Static rules loaded now.
int tomail_rule_count(void);

// ---- The pipeline's capture ----
tomail_capture *tomail_new(void);
// Appends to the capture (nothing for none or a dropped one). 1, 0 when the append failed.
int tomail_write(tomail_capture *c, const char *bytes, int length);
// The article is stored under mid in groups: mails it to the static rules and spools it for the
// subscribers. Heads without bodies are not mailed. 1.
int tomail_add_done(tomail_capture *c, const char *mid, const group_list *groups, int header_only, const char *path);
int tomail_free(tomail_capture *c);

// ---- Sending ----
// Starts the thread "tomail" that sends the spooled subscriber mail. 1, 0 when it did not start.
int tomail_start(void);
// The domain of gateway addresses: g_send_domain, else g_hide_domain, else the host name.
const char *tomail_domain(void);
// Writes one spool file for the subscribers in list (rule_list of news/mail/rule.h). 1 when written.
int tomail_spool(const rule_list *list, tomail_capture *c, const char *mid);
// Mails one spool file to each of its subscribers, then deletes it. 1 when it was read.
int tomail_send_file(const char *path);
// Mails the article to the rule's address. 1 when the mail server took it.
int tomail_send(const tomail_rule *rule, const dmem *article, const char *mid);
// The mail form of an article (a new buffer the caller frees), or NULL when its head cannot be
// found.
dmem *tomail_rewrite(const tomail_rule *rule, const dmem *article);
// Reads one SMTP reply (continuation lines too) into text (TOMAIL_TEXT bytes); 1 when its code
// is below 400.
int tomail_reply(tcp_channel *ch, char *text);
// Whether a head line is one the mail form drops (Xref, Path).
int tomail_strip_header(const char *line);

// ---- Unsubscribe keys ----
// The key of the unsubscribe link for user in group: HMAC-SHA256 under the secret in the home
// folder's "tomail.key" (made on first use, mode 0600). out: TOMAIL_KEY_HEX bytes. 1, 0 when
// no secret could be read or made.
int tomail_leave_key(const char *group, const char *user, char *out);
// 1 when key is the key of user in group (compared in constant time).
int tomail_leave_key_check(const char *group, const char *user, const char *key);
