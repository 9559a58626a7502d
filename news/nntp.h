// The NNTP session: the session thread (peer checks, connection limits, the connect-time access
// decision, the greeting and the command loop), the reply writer, the day's session records
// "today.rec" / "yesterday.rec", the usage records a session carries, and the command table with
// its dispatcher and the fixed-reply commands.
#pragma once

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
};

// ---- Session thread ----
// The session thread's procedure on a record made by mlink_new with its client channel in
// `link`. Frees the record before it returns. 1.
int news_link(mlink *m);
// The same in the thread-procedure form for th_start (arg is the mlink).
void news_link_proc(void *arg);

// The accept loop calls this on a new NNTP session's record (channel in place) before it starts
// the session thread. It marks the record as NNTP and counts the NNTP sessions: 1 when the
// session may start; 0 when g_news_max_sessions (250 when 0) is reached, after the refusal reply
// went out and was logged. On 0 the caller frees the record and starts no thread.
int nntp_session_admit(mlink *m);

// The connect-time access decision; may rewrite greeting (NNTP_GREETING_SIZE bytes). 1 to go
// on, 0 when the client was refused (the reply has been sent).
int nntp_access_check(mlink *m, char *greeting);
// A trusted front end re-announces a loopback session as the real client. 1 when the session
// goes on as that client (the reply was sent), 0 when refused (the refusal was sent).
int nntp_realip(mlink *m, const char *addr, const char *local_addr, const char *host);

// Formats one reply (at most 999 characters; a longer one is cut to 997 and ended with CR LF)
// and sends it through nntp_write. Nothing without a client channel. The bytes sent, or 0.
int nntp_printf(mlink *m, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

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

// Fixed-reply handlers.
int nntp_cmd_quit(mlink *m, const char *arg, const char *line);
int nntp_cmd_help(mlink *m, const char *arg, const char *line);
int nntp_cmd_mode(mlink *m, const char *arg, const char *line);
int nntp_cmd_date(mlink *m, const char *arg, const char *line);
int nntp_cmd_slave(mlink *m, const char *arg, const char *line);
int nntp_cmd_noop(mlink *m, const char *arg, const char *line);
