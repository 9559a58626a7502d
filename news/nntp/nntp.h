// The NNTP session: the session thread (peer checks, connection limits, the connect-time access
// decision, the greeting and the command loop), the reply writer, the day's session records
// "today.rec" / "yesterday.rec", the usage records a session carries, and the command table with
// its dispatcher and the fixed-reply commands.
#pragma once

#include <string>
#include <time.h>

struct header_set;
struct mlink;
struct nntp_cmd;

enum {
  NNTP_LINE_MAX = 999,       // a command line and a reply line, without the terminator
  NNTP_LINE_SIZE = 1000,
  NNTP_REPLY_CUT = 997,      // an over-long reply keeps this much and its CR LF
  NNTP_STATUS_MAX = 99,      // characters written into the session's status
  NNTP_MAX_SESSIONS = 250,   // g_news_max_sessions when 0
  NNTP_TIMEOUT_MIN = 30,     // g_nntp_timeout when 0
  NNTP_WRITE_TIMEOUT_MS = 900000,
  NNTP_GREETING_SIZE = 1000,
  NNTP_TIMING_SLOT = 16,     // the timing slot of nntp_command
  NNTP_ADMIT_WRITE_MS = 2000,  // write limit of the refusal sent from the accept loop
  NNTP_LOG_TEXT = 1100,      // a client line as a log shows it (secrets hidden, bytes escaped)
  NNTP_STREAM_FLUSH = 4096,  // buffered stream replies leave once they reach this many bytes
  NNTP_WINDOW_MAX = 64,      // streamed articles whose last writes wait for one flush at most
};

// ---- Session thread ----
// The session thread's procedure on a record made by mlink_new with its client channel in
// `link`. Frees the record before it returns. 1.
int news_link(mlink *m);
// The same in the thread-procedure form for th_start (arg is the mlink).
void news_link_proc(void *arg);

// Called on a new NNTP session's record (channel in place) before the session runs: by the
// session thread, or by the accept loop itself when the server looks full. It marks the record
// as NNTP and counts the NNTP sessions: 1 when the session may start; 0 when g_news_max_sessions
// (250 when 0) is reached, after the refusal reply went out and was logged. On 0 the caller
// frees the record and runs no session.
int nntp_session_admit(mlink *m);
// Whether the NNTP sessions already reach g_news_max_sessions, by a glance without the LINK lock.
int nntp_sessions_full(void);

// The connect-time access decision; may rewrite greeting (NNTP_GREETING_SIZE bytes). 1 to go
// on, 0 when the client was refused (the reply has been sent).
int nntp_access_check(mlink *m, char *greeting);
// A trusted front end re-announces a loopback session as the real client. 1 when the session
// goes on as that client (the reply was sent), 0 when refused (the refusal was sent).
int nntp_realip(mlink *m, const char *addr, const char *local_addr, const char *host);

// Formats one reply (at most 999 characters; a longer one is cut to 997 and ended with CR LF)
// and sends it through nntp_write. Nothing without a client channel. The bytes sent, or 0.
int nntp_printf(mlink *m, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A reply already made (text, NUL-terminated, len bytes) sent through nntp_write and logged with
// its first line unless the session is quiet. nntp_write's result.
int nntp_reply_text(mlink *m, const char *text, int len);

int nntp_connection_count(void);  // sessions started since start-up

// ---- Day's session records ----
int nntp_today_rec(mlink *m);     // appends the session's line to "today.rec" when g_log_today
int today_rotate(void);           // "today.rec" becomes "yesterday.rec"
int today_close(void);            // closes "today.rec"; the next line opens it again
int nntp_records_close(void);     // at shutdown

// ---- Usage records of a session ----
// Attaches user_usage for name (a connection counted against its limits). 1, or 0 with the
// refusal in reason (NNTP_LINE_SIZE bytes).
int nntp_user_limit(mlink *m, const char *name, char *reason);
// Releases both usage records (user usage logged to "used.log") and sets login_required. 1.
int nntp_usage_save(mlink *m);
// Switches the session to g_slow_speed once its user passed g_slow_bytes this month. 1.
int nntp_slow(mlink *m);
// Charges bytes to both usage records: 1 to go on; 0 after a 502 refusal (closing is set).
int nntp_limit_check(mlink *m, double bytes);
// The only path of reply bytes to the client: counts, charges and throttles to the session's
// speed. The last write's result.
int nntp_write(mlink *m, const char *data, int len);

// ---- Logins ----
// AUTHINFO USER name / AUTHINFO PASS password.
int nntp_cmd_authinfo(mlink *m, const char *arg, const char *line);
// Checks the user (a POP3 server is the fallback) and reads the user's limits from the token.
// 1 when logged in (the token in who.user); 0 with the reason (size bytes).
int news_user_login(mlink *m, const char *domain, const char *user, const char *password, char *reason,
                    int size);
// The POP3 fallback: 1 when the POP3 server took user and password and the user was added to the
// user database; 0 with the reason (NNTP_LINE_SIZE bytes). 0 at once without a pophost.
int old_pophost(mlink *m, const char *domain, const char *user, const char *password, char *reason);
// The day of the month of an "rday" value: the number after a date's second hyphen, else the
// number itself; 0 for a value with one hyphen only.
int pophost_rday(const char *text);
// 1 when the newsused write of this session's user is to be skipped now (written within
// g_authent_setdelay seconds); records the write otherwise.
int nntp_setused_skip(mlink *m);
// Forgets every newsused write time (tests).
int nntp_setused_reset(void);
// Writes the user's monthly usage as "newsused" unless switched off or skipped. 1 when written.
int nntp_newsused_save(mlink *m);
// After every command: the newsused write-back, once an hour. 1.
int nntp_hourly_usage(mlink *m);
// XWIDE password command name bytes [day]: the wide-area usage master's side.
int nntp_cmd_xwide(mlink *m, const char *arg, const char *line);

// ---- Search, download queue, usage log ----
// XOSEARCH range phrase [options]: ranked overview lines of subject index matches.
int nntp_cmd_xosearch(mlink *m, const char *arg, const char *line);
// The download queue of the session's owner (the user while logged in, else the peer name).
int nntp_cmd_xqadd(mlink *m, const char *arg, const char *line);
int nntp_cmd_xqstatus(mlink *m, const char *arg, const char *line);
int nntp_cmd_xqdelete(mlink *m, const char *arg, const char *line);
int nntp_cmd_xqlist(mlink *m, const char *arg, const char *line);
int nntp_cmd_fcmd(mlink *m, const char *arg, const char *line);
// The queue file path (NNTP_LINE_SIZE bytes) and owner (NNTP_LINE_SIZE bytes). 0 when the owner
// cannot name a file ("." or "..", a path separator, a colon or a control character).
int xq_path(mlink *m, char *path, char *owner);
// 1 when the queue already holds an entry with the same group= and item= parts.
int xq_is_queued(mlink *m, const char *entry);
// One line per body sent to "loguse/u_YYYYMMDD.log" when g_loguse is on. 1 when written.
int nntp_loguse_write(mlink *m, const char *group, int number, int bytes);
char *nntp_loguse_path(char *buf);  // today's file (NINI_TEXT_SIZE bytes). buf
int loguse_open(void);              // the caller holds the "loguse" object lock
int loguse_close(void);             // the next line opens the file of its day

// ---- Command table and dispatcher ----
typedef int (*nntp_handler)(mlink *m, const char *arg, const char *line);

// One row: the command word in upper case, its handler, flags (0) and its help text.
struct nntp_cmd {
  const char *word;
  nntp_handler handler;
  int flags;
  const char *help;
};

// The table, ended by a row whose word is "".
extern const nntp_cmd nntp_cmd_table[];

// Runs one command line timed in timing slot 16. The handler's result.
int nntp_command(mlink *m, const char *line);
// Splits the line, looks the verb up and runs the handler. The handler's result; 0 for an
// unknown or empty command.
int nntp_dispatch(mlink *m, const char *line);
// The row of an upper-case word, or NULL.
const nntp_cmd *nntp_cmd_find(const char *word);

// What the service reaches above its floor, set at start-up (news/server/nntp_plug.h): the
// control and index-network commands, the pull a GROUP waits for and the upstream fetch of a
// body not fetched yet. While an entry is empty its command is answered as unknown, GROUP does
// not wait and such a body is answered 430.
struct nntp_plug {
  nntp_handler tarnil_command;
  nntp_handler xindex_command;
  int (*pull_trigger_wait)(int gid);
  // Fetches the body while the reader waits; reply (the status line) and head go first when it
  // is found, else the reader gets a 430 reply.
  int (*fetch_body)(mlink *m, header_set *hs, int gid, int number, const char *head, int head_length,
                    const char *reply);
};
// Replaces the table (NULL empties it). 1.
int nntp_plug_set(const nntp_plug *plug);
// The current table; never NULL.
const nntp_plug *nntp_plug_get(void);

// Fixed-reply handlers.
int nntp_cmd_quit(mlink *m, const char *arg, const char *line);
int nntp_cmd_help(mlink *m, const char *arg, const char *line);
int nntp_cmd_mode(mlink *m, const char *arg, const char *line);
int nntp_cmd_date(mlink *m, const char *arg, const char *line);
int nntp_cmd_slave(mlink *m, const char *arg, const char *line);
int nntp_cmd_noop(mlink *m, const char *arg, const char *line);

// ---- List commands ----
// LIST [active|xactive|active.times|newsgroups|subscriptions|overview.fmt] [pattern].
int nntp_cmd_list(mlink *m, const char *arg, const char *line);
// The active list (with item counts for XACTIVE), filtered by the pattern (third word of line)
// and the session's read list. 1, 0 when refused.
int nntp_list_active(mlink *m, const char *option, const char *line, int with_counts);
int nntp_list_times(mlink *m);
int nntp_list_newsgroups(mlink *m, const char *line);  // pattern: third word of line
int nntp_list_subscriptions(mlink *m);                 // "subscrip.dat" in the work folder
int nntp_list_overview_fmt(mlink *m);
// YELVAN and XYELVAN prefix: the groups directly under prefix and one "+ name count" line per
// deeper level.
int nntp_cmd_yelvan(mlink *m, const char *arg, const char *line);
// NEWGROUPS date time [GMT] [pattern].
int nntp_cmd_newgroups(mlink *m, const char *arg, const char *line);
// NEWNEWS groups date time [GMT].
int nntp_cmd_newnews(mlink *m, const char *arg, const char *line);
// Queues one message-id of a NEWNEWS reply; context is the session's reply in progress. 1 to go
// on, 0 once the client has gone.
int nntp_newnews_line(void *context, const char *message_id);
int nntp_cmd_xgtitle(mlink *m, const char *arg, const char *line);
// The time of a NEWGROUPS / NEWNEWS date ([yy]yymmdd) and time (hhmmss): UTC with gmt, else
// local time. 0 for an invalid date.
time_t nntp_parse_date(const char *date, const char *time, int gmt);

// ---- Overview and header commands ----
int nntp_cmd_xover(mlink *m, const char *arg, const char *line);
int nntp_cmd_xofind(mlink *m, const char *arg, const char *line);
int nntp_cmd_xhdr(mlink *m, const char *arg, const char *line);
int nntp_cmd_xpat(mlink *m, const char *arg, const char *line);
int nntp_cmd_testing(mlink *m, const char *arg, const char *line);
// XOVER (filter 0) and XOFIND (filter 1: the lines holding any of the words after the range).
int nntp_xover(mlink *m, const char *arg, const char *line, int filter);
// The articles a range names in the current group: "<id>", "n-m", "n-", "n" or "" (the current
// article). 1, or 0 after the refusal was sent.
int nntp_range(mlink *m, const char *range, int *gid, int *low, int *high, int *by_id);
// The value of a header of a stored article into value ("" when absent), unfolded as a reader
// takes it, however long: an overview field (0..6) from the overview line, any other header
// (field -1) from the head. 1 when it is not empty.
int nntp_header_value(int gid, int number, int field, const char *name, std::string *value);
// 1 when any blank-separated wildcard pattern matches value (case-sensitive).
int nntp_xpat_match(const char *patterns, const char *value);
// 1 when the line, lower-cased, holds any of the count words (lower case).
int nntp_xofind_match(const char *line, char words[][NNTP_LINE_SIZE], int count);
