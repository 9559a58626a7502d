// The SMTP sending client: one message per session, sent to one mail server.
//
// Order of calls: zmail_open; optionally zmail_raw and zmail_rcpt; zmail_start; zmail_printf for
// each body line (in raw mode the header lines and an empty line first); zmail_end; zmail_free,
// which is called in every case, also after a failed open. Results are 1 for success, 0 for
// failure; on failure zmail_response tells why.
#pragma once
#include <string>

struct tcp_channel;

enum { ZMAIL_TEXT_SIZE = 1000, ZMAIL_SMTP_PORT = 25 };

// Text on its way into DATA, whatever its line ends: every bare CR or LF goes out as CR LF and a
// '.' that starts a line is doubled, so no text can end the message early, on any server. Text
// already in transfer form (stuffed) has the dots after its own CR LF doubled; then only a line
// begun by a line end made here gets its dot doubled. The state carries from piece to piece.
struct zmail_wire {
  int at_line_start;  // what went out so far ends with a line end
  int after_cr;       // ... made for a CR, so an LF right after it is part of it
  int made;           // ... and that line end stood for a bare CR or LF
  int stuffed;
};

struct zmail_session {
  tcp_channel *channel;
  char reply[ZMAIL_TEXT_SIZE];          // the last reply line, or the last failure
  char helo_name[ZMAIL_TEXT_SIZE];      // sent in HELO instead of the host name
  char helo_override[ZMAIL_TEXT_SIZE];  // sent in HELO instead of both
  int raw;                              // the caller writes every header line itself
  char **extra_rcpt;                    // recipients added with zmail_rcpt (plain heap)
  int extra_count;
  int in_data;                          // between the DATA reply and the final "."
  zmail_wire wire;                      // the body written so far
};

// server: "host[:port][/bind=local]", port 25 unless named. The session is stored in *pp also
// when the result is 0.
int zmail_open(zmail_session **pp, const char *server);
int zmail_reply(zmail_session *s);           // one whole reply (continuation lines included)
const char *zmail_response(zmail_session *s);
int zmail_raw(zmail_session *s, int flag);
int zmail_set_helo_name(zmail_session *s, const char *name);
int zmail_set_helo_override(zmail_session *s, const char *name);
int zmail_set_verbose(int flag);
// Envelope and header block. cc and bcc may be empty or null. A field holding a carriage return
// or line feed is refused before anything is sent.
int zmail_start(zmail_session *s, const char *sender, const char *from, const char *to,
                const char *cc, const char *bcc, const char *subject);
int zmail_printf(zmail_session *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int zmail_file(zmail_session *s, const char *path);
int zmail_end(zmail_session *s);
int zmail_free(zmail_session **pp);
// One more envelope recipient; called before zmail_start, which sends it after the others.
int zmail_rcpt(zmail_session *s, const char *address);
void zmail_wire_start(zmail_wire *w, int stuffed);
// The piece of text as it goes on the wire.
std::string zmail_wire_text(zmail_wire *w, const char *text, int len);
