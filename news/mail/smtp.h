// The SMTP receiving gateway on g_hide_port: one thread "smtp" a connection, one message a
// transaction for one recipient. Mail to "gateway_<group>@..." is posted into the group; mail
// to a hidden poster's alias (or the hiding domain's postmaster) is relayed to the real address
// through the outgoing mail server.
//
// A message is delivered only after its final dot: a cut transfer delivers nothing, and one
// past SMTP_DATA_MAX bytes is read to its end and refused.
#pragma once

struct mlink;

enum {
  SMTP_TEXT = 1000,            // lines, addresses, reasons (999 characters)
  SMTP_REPLY_SIZE = 1000,      // a reply is formatted into this many bytes
  SMTP_LOG_REPLY = 100,        // characters of a reply in its log line
  SMTP_LOG_TEXT = 1100,        // that reply as its log line shows it (secrets hidden, bytes escaped)
  SMTP_SESSIONS_MAX = 100,     // live sessions past which a connection gets 421
  SMTP_THREAD_MAX_SHOWN = 99,
  SMTP_TARPIT_SECONDS = 4,
  SMTP_DATA_MAX = 15000000,    // bytes of a message kept; past it the message is refused
  SMTP_DOT_WAIT_S = 600,       // each wait for a piece of the message
  SMTP_RSET_TIMEOUT_MS = 30000,
  SMTP_RELAY_TIMEOUT_MS = 30000,
  SMTP_WORD = 24,              // characters of the command word
  SMTP_ARG_AT = 5,             // the argument starts at the line's sixth character
};

// The transaction state of one connection (mlink::smtp).
struct smtp_session {
  int helo_seen;
  int mail_seen;
  char helo[SMTP_TEXT];
  char sender[SMTP_TEXT];
  char recipient[SMTP_TEXT];
  int group;                   // gid of a gateway recipient, -1 otherwise
  char real[SMTP_TEXT];        // the real address behind an alias (postmaster: g_manager)
  char subject[SMTP_TEXT];     // the Subject stored with the alias
  long long started;           // seconds
};

// The connection thread's body on its session record; frees the record. 1.
int smtp_scmd(mlink *m);
// The same as a thread procedure (the accept loop's "smtp" slot).
void smtp_proc(void *arg);
// Sends a reply formatted into SMTP_REPLY_SIZE bytes (a longer one is cut and logged) and logs
// it. The bytes sent.
int smtp_printf(mlink *m, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Looks the line's command up and runs it. The handler's result, 0 for an unknown command.
int smtp_command(mlink *m, const char *line);
// Holds a refusal back for seconds, ending early when the client went or the server stops.
int smtp_tarpit(mlink *m, int seconds);
// The gid named by "gateway_<group>@..." (any case), -1 otherwise.
int smtp_gateway_gid(const char *address);
// Relays the spooled message to real through the outgoing mail server as it stands (its own
// head lines). 1 when the mail server took it; else 0 with the reason (SMTP_TEXT bytes).
int smtp_relay_alias(const char *spool, char *reason, const char *sender, const char *real, const char *subject);
// A token of the local host name and a number fixed at the first call, as hex text (out:
// SMTP_TEXT bytes). Returns out.
char *smtp_token(char *out);
