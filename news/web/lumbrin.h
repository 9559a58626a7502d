// The web news reader: reader sessions, who a request is (session number, remember-me cookie,
// anonymous cookie), sign-in and sign-out, the user's settings file, the loopback NNTP link
// through which every command reads, the request handler with its command table, the group page
// and the clean-up of "lbrtmp".
//
// A request runs wholly on its connection's thread: its state lives in one `lbr_request` on that
// thread's stack, made anew for every request, so a kept-open connection carries nothing over.
// The session table is shared and guarded by lock kind 84 (LUMBRIN); nothing is held across the
// loopback exchange. What the reader needs of the NNTP session and the control protocol it reaches
// through the plug table the server fills at start-up (they sit beside it, not below it).
#pragma once
#include <stdint.h>

#include "news/web/madmin.h"

struct mlink;
struct web_context;
struct tcp_channel;
struct pair;

enum {
  LBR_TEXT = 1000,          // user, password, reason texts: 999 characters
  LBR_ROWS = 500,           // the row array of a group page
  LBR_ROWS_USED = 497,      // rows are added while fewer are in use
  LBR_STATUS_MAX = 20,
  LBR_PAGESIZE_MAX = 497,
  LBR_TMP_AGE = 120,        // seconds a file in "lbrtmp" lives
  LBR_IDLE_SECONDS = 86400, // a session unused this long is removed by the clean-up
  LBR_FRESH_SECONDS = 1800, // the same for a first visit's session nobody came back to
  LBR_FRESH_MAX = 10000,    // first visits' sessions kept at once (the oldest goes)
  LBR_LINK_MS = 60000,
  LBR_KEY_HEX = 32,         // a sign-in's cookie key: 128 random bits in hex
  LBR_USER_SESSIONS = 16,   // sign-ins of one user kept at once (the oldest goes)
};

// What the reader asks of the session record and the NNTP side; filled by the server.
struct lbr_plug {
  web_context *(*web)(mlink *m);
  int (*set_status)(mlink *m, const char *text);
  const char *(*peer_addr)(mlink *m);    // the browser's address
  const char *(*local_addr)(mlink *m);   // the address the browser reached
  int (*is_tls)(mlink *m);
  int (*login)(mlink *m, const char *domain, const char *user, const char *pass, char *reason, int size);
  int (*usage_save)(mlink *m);
  int (*user_free)(mlink *m);
  int (*token_close)(mlink *m);
  int (*usergroup)(mlink *m);
  int (*user_limit)(mlink *m, const char *name, char *reason);  // reason: LBR_TEXT bytes
  int (*control_key)(char *out, int size);                      // the control protocol's key word
  int (*cross_site)(mlink *m);  // 1 when the request came from another site's page
  // 1 when key is the one the news-to-mail gateway put into the unsubscribe link of group and user.
  int (*leave_key_check)(const char *group, const char *user, const char *key);
};
int lumbrin_plug_set(const lbr_plug *plug);
// The table set (members may be null).
const lbr_plug *lbr_plug_get(void);

// One row of a group page (and of the RSS feed).
struct lbr_row {
  char *description;  // owned, or NULL
  char *subject;      // owned
  char *from;
  char *date;
  char *search_group; // owned, or NULL
  double score;
  int lines;
  int bytes;
  int number;
  int count;
  int partial;
};

// The state of one reader request.
struct lbr_request {
  mlink *m;
  web_context *w;
  char user[LBR_TEXT];
  char password[LBR_TEXT];
  uint64_t sid;
  int identified;
  int basic;          // the request came with a Basic user (RSS)
  int feed;           // an RSS request
  int handed_out;     // the anonymous name was handed out by this request (no cookie came)
  int filed;          // the user's settings file was there when it was read
  int images;         // images mode (set by the images view)
  int search;         // full-text search mode
  int yesterday;      // articles up to this number show as seen
  pair *settings;     // the user's settings
  pair *stored;       // the settings file as last read, for the user named in stored_for
  char stored_for[LBR_TEXT];
  int changed;
  // The group range this request already took (the page's navigation asks it again).
  char range_group[LBR_TEXT];
  int range_low, range_high, range_count;
  tcp_channel *link;  // the loopback NNTP link, open during the request
  int login_refused;  // the link's AUTHINFO refused the user's password
  pair *headers;      // header list of the article shown (the article page fills it)
  lbr_row *rows;      // the rows of the page being built
  int row_count;
};

// ---- Request ----
// Handles one reader request of the connection. 1.
int lumbrin_request(mlink *m);
// The hook "do_lumbrin_item": the reader's article display.
int lumbrin_item_hook(void *session, const char *line);
// Identifies the request's user. 1.
int lumbrin_user_check(lbr_request *r);
// Shows a template of the reader's folder (with the reader's page headers). 1.
int lbr_show(lbr_request *r, const char *page);
// error.htm with "reason" set to text (HTML-encoded, then links made). 1.
int lbr_error(lbr_request *r, const char *text);
int lbr_set_status(lbr_request *r, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// 1 when a command that changes state must be refused: the request came from another site's
// page. The refusal (403, error.htm) is then already sent.
int lbr_cross_site_refused(lbr_request *r);
// 1 for a command word that changes state (sign-in, posting, settings, subscriptions...).
int lbr_command_changes(const char *word);
// The same for the whole request: a command word, or the article page adding to the queue.
int lbr_request_changes(lbr_request *r, const char *word);

// ---- Sessions (lock kind 84) ----
// A sign-in's session is found by its number only together with its key, which the browser holds
// in the cookie "lumbrin_session" and the pages never show: a number copied from a page or a log
// opens nothing. Each sign-in gets a session of its own.
// 1 with the user and password (LBR_TEXT bytes each) of the signed-in session of that number and
// key, whose last use is refreshed.
int lumbrin_session_find(uint64_t sid, const char *key, char *user, char *password);
// A new session for a sign-in; its key (LBR_KEY_HEX hex digits) into key (LBR_KEY_HEX + 1 bytes).
// The user's oldest go beyond LBR_USER_SESSIONS. 0 only when no random number could be drawn.
uint64_t lbr_session_sign_in(const char *user, const char *password, char *key);
// The number of the session kept by name (without case) for a visitor whose name is their cookie,
// or a new such session. 0 as above.
uint64_t lbr_session_find_or_add(const char *user, const char *password);
// A session for an anonymous name this request handed out. Until a later request claims it, it
// lives LBR_FRESH_SECONDS unused and only LBR_FRESH_MAX such are kept. 0 as above.
uint64_t lbr_session_add_fresh(const char *user);
// Keeps a copy of the settings with a fresh session instead of a file. 1 when it is fresh.
int lbr_session_park(uint64_t sid, const pair *settings);
// A later request of the visitor: the session becomes a lasting one and its parked settings
// join the list (same names replaced). 1 when it was fresh.
int lbr_session_claim(uint64_t sid, pair **settings);
// Removes the session with that number, its password wiped. 1 when there was one.
int lbr_session_remove(uint64_t sid);
// Sessions unused for longer than seconds are removed, their passwords wiped. How many went.
int lbr_session_expire(int seconds);
int lbr_session_count(void);
// Makes the last use of a session look older (tests). 1 when found.
int lbr_session_age(uint64_t sid, int seconds);

// ---- Sign-in guesses ----
// Wrong passwords (a repeat of the last one not counted again) are counted in the web's guess
// table: per address, the count past which the router shows an address nothing but the guesses
// page, admin and reader alike, and per user name, so that many addresses cannot share out the
// guesses at one user. Only the user's right password in the sign-in form starts the user's count
// again; the reader never starts an address's count again.
enum { LBR_GUESS_LIMIT = MADMIN_GUESS_LIMIT, LBR_GUESS_ADDRESS = 1, LBR_GUESS_USER = 2 };
// 0 when a password of user may be checked for the address; else which count is past the limit.
int lbr_guess_refused(const char *address, const char *user);
int lbr_guess_wrong(const char *address, const char *user, const char *password);
int lbr_guess_right(const char *user);

// ---- Remember-me password cipher (key in "lumbrin.key", home folder, mode 0600) ----
// The password enciphered as hex text into out (size bytes). 1, 0 when there is no key.
int lbr_cookie_seal(const char *password, char *out, int size);
// 1 with the password (size bytes) when text deciphers under the key; else 0.
int lbr_cookie_open(const char *text, char *out, int size);

// ---- Settings ----
// 1 when a user name may have a settings file; the path (LBR_TEXT bytes) into path.
int lbr_user_path(const char *user, char *path);
int lumbrin_user_load(lbr_request *r);
int lumbrin_user_save(lbr_request *r);
int lumbrin_user_set(lbr_request *r, const char *name, const char *value);
const char *lumbrin_user_get(lbr_request *r, const char *name);
// Splits "user_id" at its last '_'. 0 when there is none. Outputs of LBR_TEXT bytes.
int lbr_cookie_split(const char *cookie, char *user, char *id);
// 1 for an anonymous name: empty, or holding "_cookie".
int lbr_anonymous(const char *user);
// 1 for a name the reader hands out as the cookie "lumbrin": 1 to 16 hex digits, then "_cookie".
int lbr_anonymous_cookie(const char *text);

// ---- Loopback link ----
int lumbrin_proxy_open(lbr_request *r, char *reason);
// Sends a command line (values already cut at CR/LF), CR LF added. 1 when sent.
int lbr_link_send(lbr_request *r, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Reads one line (line end removed). 1, 0 on close or time-out.
int lbr_link_line(lbr_request *r, char *buf, int size);
// Copies text into out (size bytes) cut at its first CR or LF. out.
char *lbr_cut_eol(const char *text, char *out, int size);

// ---- Clean-up (the 60-second step) ----
int lumbrin_cleanup(void);

// ---- Group page ----
int lbr_list(lbr_request *r);
int lbr_group_range(lbr_request *r, const char *group, int *low, int *high, int *count, int show_error);
int lbr_row_add(lbr_row *rows, int *count, const char *line, int fold_only);
int lbr_same_thread(const char *a, const char *b, int *part);
int lbr_hide_partial(lbr_row *rows, int count);
int lbr_any_incomplete(const lbr_row *rows, int count);
int lbr_rows_free(lbr_row *rows, int *count);
void lbr_sort_rows(lbr_row *rows, int count, const char *sort);
int lbr_page_size(lbr_request *r);
int lbr_page_size_images(lbr_request *r);
int lbr_seen_update(lbr_request *r, const char *group, int high);
int lbr_group_pages(void *data, const char *text);
int lbr_group_items(void *data, const char *text);
char *lbr_date_short(const char *date, char *out);     // out: 12 bytes
char *lbr_from_name(const char *from, char *out);      // out: LBR_TEXT bytes
char *lbr_short_group(const char *group, char *out);   // out: LBR_TEXT bytes
char *lbr_image_name(const char *subject, int number, char *out);  // out: LBR_TEXT bytes
// HTML text of a subject or excerpt for the reader's UTF-8 pages: a valid UTF-8 character stays
// that character, any other byte above 126 is read as Latin-1; markup characters are escaped.
char *lbr_html_text(char *out, const char *text, int size);
// Page navigation as the loop walks it, for one page: fills the page's number text, base and
// flags. The loop and its tests share it.
struct lbr_nav {
  char page_number[16];
  int page_base;
  int current;
  int last_mark;      // "do_page_last"
  int next_mark;      // "do_page_next"
};
// The pages shown for low, high, base and page size; at most max. How many.
int lbr_nav_pages(int low, int high, int base, int size, lbr_nav *out, int max);

// ---- Subscriptions, group search and tree ----
int lbr_subscribe(lbr_request *r, const char *group);
int lbr_unsubscribe(lbr_request *r, const char *group);
int lbr_group_visible(lbr_request *r, const char *group);
int lbr_subscribed(void *data, const char *text);   // loop "subscribed"
int lbr_group_find(void *data, const char *text);   // loop "group_find"
int lbr_tree_items(void *data, const char *text);   // loop "tree_items" (data: the web context)
int lbr_cmd_unsub(lbr_request *r);
int lbr_cmd_top_unsub(lbr_request *r);
int lbr_cmd_top_sub(lbr_request *r);
int lbr_cmd_group_find(lbr_request *r);
int lbr_cmd_tree(lbr_request *r);

// ---- RSS ----
int lumbrin_rss(lbr_request *r);
int lbr_rss_excerpt(lbr_request *r, lbr_row *rows, int index, int size);

// ---- Mail subscriptions ----
enum { LBR_CONFIRM_AGE = 7 * 86400 };  // seconds an unconfirmed subscription waits
// 1 when the server holds a rule mailing group to the user key.
int lbr_tomail_check(lbr_request *r, const char *group, const char *user);
// The group page's marks: "g_lumbrin_tomail", then "send_form" or "is_send". 1.
int lbr_tomail_marks(lbr_request *r, const char *group);
// Switches the form group's delivery for the signed-in user on or off. 1, else error.htm is shown.
int lbr_tomail_set(lbr_request *r, int on);
int lbr_cmd_tomail_on(lbr_request *r);
int lbr_cmd_tomail_off(lbr_request *r);
int lbr_cmd_tomail_email(lbr_request *r);
// The mailed links: they carry their own secret and need no session.
int lbr_cmd_conf(lbr_request *r);
int lbr_cmd_leave(lbr_request *r);
// Removes confirmation files older than max_age seconds. How many went.
int lbr_tomail_cleanup(int max_age);

// ---- Commands the article, posting, images, queue and mail pages bring (they answer
// error.htm until they are built) ----
int lbr_cmd_later(lbr_request *r);
