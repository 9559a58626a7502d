// The SMTP sending client.
#include "runtime/zmail.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "runtime/dfopen.h"
#include "runtime/emsg.h"
#include "runtime/lib_text.h"
#include "runtime/tcplib.h"

namespace {

// Shared by every session in the process. It is a lone flag that guards no other data, so relaxed
// loads and stores are enough.
std::atomic<int> g_verbose;

const char *nz(const char *text) { return text ? text : ""; }

// Null counts as holding no break, so the HELO setters can pass a null name through this check and
// let nz turn it into empty text afterwards.
int has_line_break(const char *text) { return text && strpbrk(text, "\r\n") != nullptr; }

// A carriage return or line feed would end the command or header line early and let the rest
// be taken as a command or header of its own.
int refuse_line_break(zmail_session *s, const char *what, const char *text) {
  if (!has_line_break(text)) return 0;
  lib_snprintf(s->reply, sizeof s->reply, "zmail: %s refused, it holds a line break", what);
  imsg("%s", s->reply);
  return 1;
}

// "250-..." : more lines of the same reply follow.
int is_continuation(const char *line) {
  // The && chain stops at the first mismatch, so a short line such as "25" is not read past its
  // terminator. The casts keep bytes above 127 from reaching isdigit as negative numbers.
  return isdigit((unsigned char)line[0]) && isdigit((unsigned char)line[1]) &&
         isdigit((unsigned char)line[2]) && line[3] == '-';
}

// Reads one whole reply (all its continuation lines); 1 when its code lies in [lo, hi].
int read_reply(zmail_session *s, int lo, int hi) {
  char line[ZMAIL_TEXT_SIZE];
  for (;;) {
    if (!tcp_read_line(s->channel, line, sizeof line)) {
      char err[TCP_TEXT_SIZE];
      lib_ncpy(s->reply, tcp_errstr(s->channel, err), ZMAIL_TEXT_SIZE - 1);
      imsg("zmail: read failed (%s)", s->reply);
      return 0;
    }
    // Each line overwrites the one before, so "250-a", "250-b", "250 c" leave "250 c" in reply,
    // and the code is taken from that last line.
    lib_ncpy(s->reply, line, ZMAIL_TEXT_SIZE - 1);
    imsg("zmail: got (%s)", line);
    if (g_verbose.load(std::memory_order_relaxed)) printf("response %s\n", line);
    if (!is_continuation(line)) break;
  }
  // A line that does not start with a number gives 0, which lies outside both ranges used here
  // (200-299 and 354), so it counts as a refusal.
  int code = atoi(s->reply);
  return code >= lo && code <= hi;
}

// The argument follows the verb without a space, so the verb brings its own separator: "RCPT TO:"
// and "<a@b>" go out as "RCPT TO:<a@b>".
int command(zmail_session *s, const char *verb, const char *arg) {
  tcp_printf(s->channel, "%s%s\r\n", verb, arg);
  return read_reply(s, 200, 299);
}

int write_all(zmail_session *s, const char *data, int len) {
  // An empty piece is a success. It occurs when a piece is just the LF that completes a CR sent at
  // the end of the previous piece.
  if (len <= 0) return 1;
  if (tcp_write(s->channel, data, len) >= len) return 1;
  char err[TCP_TEXT_SIZE];
  lib_snprintf(s->reply, sizeof s->reply, "zmail_printf: %s", tcp_errstr(s->channel, err));
  imsg("tcp_write did fail");
  return 0;
}

int send_body(zmail_session *s, const char *text, int len) {
  // Outside the DATA phase the text would reach the server as commands.
  if (!s->in_data) return 0;
  // This check only logs, and only looks at the first LF of the piece. An LF at index 0 has its
  // CR, if any, in the previous piece, so after_cr answers for it; the check must therefore run
  // before zmail_wire_text changes that state.
  const char *lf = (const char *)memchr(text, '\n', (size_t)len);
  if (lf && (lf > text ? lf[-1] != '\r' : !s->wire.after_cr))
    imsg("zmail line termination MUST be crlf only found LF");
  std::string wire = zmail_wire_text(&s->wire, text, len);
  return write_all(s, wire.data(), (int)wire.size());
}

// Unlike command, this reads no reply: the server stays silent between its 354 and the final dot.
// The line bypasses s->wire, whose at_line_start stays true because the line ends in CR LF.
int header_line(zmail_session *s, const char *name, const char *value) {
  if (tcp_printf(s->channel, "%s%s\r\n", name, value)) return 1;
  char err[TCP_TEXT_SIZE];
  lib_snprintf(s->reply, sizeof s->reply, "zmail_printf: %s", tcp_errstr(s->channel, err));
  return 0;
}

}  // namespace

int zmail_open(zmail_session **pp, const char *server) {
  if (!pp) return 0;
  // The zeroed memory gives empty texts, no recipients and in_data 0, so zmail_response and
  // zmail_free also work on a session whose open failed.
  zmail_session *s = (zmail_session *)calloc(1, sizeof *s);
  *pp = s;
  if (!s) return 0;
  zmail_wire_start(&s->wire, 0);
  TCP_NEW(&s->channel);
  const char *srv = nz(server);
  if (!TCP_OPEN(s->channel, srv, ZMAIL_SMTP_PORT, nullptr)) {
    char err[TCP_TEXT_SIZE];
    lib_snprintf(s->reply, sizeof s->reply, "open (%s) failed %s", srv, tcp_errstr(s->channel, err));
    imsg("zmail: %s", s->reply);
    return 0;
  }
  imsg("zmail: open worked %s", srv);
  // An SMTP server speaks first. Its greeting has to be consumed here, or each later reply would
  // be matched to the wrong command.
  if (!read_reply(s, 200, 299)) return 0;
  imsg("zmail: open response %s", s->reply);
  return 1;
}

void zmail_wire_start(zmail_wire *w, int stuffed) {
  w->at_line_start = 1;
  w->after_cr = 0;
  w->made = 0;
  w->stuffed = stuffed;
}

// For example "a\n.b" becomes "a\r\n..b". With the pieces "a\r" and "\nb", the first already emits
// "a\r\n" and the LF of the second is swallowed, so the result is the same as for "a\r\nb" in one
// piece.
std::string zmail_wire_text(zmail_wire *w, const char *text, int len) {
  std::string out;
  out.reserve((size_t)len + 16);
  for (int i = 0; i < len; i++) {
    char c = text[i];
    if (c == '\n') {
      int paired = w->after_cr;
      // Cleared whether or not it was set, so one CR absorbs one LF at most: "\r\n\n" still yields
      // two line ends.
      w->after_cr = 0;
      if (paired) {
        // The LF shows that the text had a real CR LF, so a dot after it is already doubled in
        // stuffed text and must not be doubled again.
        w->made = 0;
        continue;
      }
      out += "\r\n";
      w->at_line_start = 1;
      w->made = 1;
      continue;
    }
    w->after_cr = 0;
    if (c == '\r') {
      out += "\r\n";
      w->at_line_start = 1;
      w->after_cr = 1;
      // The CR is taken as bare until the next byte is known; an LF right after it resets this
      // above.
      w->made = 1;
      continue;
    }
    if (c == '.' && w->at_line_start && (!w->stuffed || w->made)) out += '.';
    out += c;
    w->at_line_start = 0;
  }
  return out;
}

int zmail_reply(zmail_session *s) { return s ? read_reply(s, 200, 299) : 0; }

const char *zmail_response(zmail_session *s) { return s ? s->reply : ""; }

int zmail_raw(zmail_session *s, int flag) {
  if (!s) return 0;
  s->raw = flag;
  return 1;
}

int zmail_set_helo_name(zmail_session *s, const char *name) {
  if (!s || refuse_line_break(s, "helo name", name)) return 0;
  lib_ncpy(s->helo_name, nz(name), ZMAIL_TEXT_SIZE - 1);
  return 1;
}

int zmail_set_helo_override(zmail_session *s, const char *name) {
  if (!s || refuse_line_break(s, "helo override", name)) return 0;
  lib_ncpy(s->helo_override, nz(name), ZMAIL_TEXT_SIZE - 1);
  return 1;
}

int zmail_set_verbose(int flag) {
  g_verbose.store(flag, std::memory_order_relaxed);
  return 1;
}

int zmail_start(zmail_session *s, const char *sender, const char *from, const char *to,
                const char *cc, const char *bcc, const char *subject) {
  if (!s) return 0;
  sender = nz(sender), from = nz(from), to = nz(to), cc = nz(cc), bcc = nz(bcc);
  subject = nz(subject);
  // All fields are checked before HELO, so a refusal leaves the connection untouched. The first
  // offending field is the one named in reply.
  if (refuse_line_break(s, "sender", sender) || refuse_line_break(s, "From", from) ||
      refuse_line_break(s, "To", to) || refuse_line_break(s, "Cc", cc) ||
      refuse_line_break(s, "Bcc", bcc) || refuse_line_break(s, "Subject", subject))
    return 0;

  char host[200];
  const char *helo = tcp_hostname(host);
  if (s->helo_name[0]) helo = s->helo_name;
  if (s->helo_override[0]) helo = s->helo_override;
  tcp_printf(s->channel, "HELO %s\r\n", helo);
  imsg("zmail: send helo");
  if (!read_reply(s, 200, 299)) return 0;

  // The ten extra bytes leave room for the angle brackets. An empty sender becomes "<>", the null
  // return path of SMTP.
  char addr[ZMAIL_TEXT_SIZE + 10];
  lib_snprintf(addr, sizeof addr, "<%s>", sender);
  if (!command(s, "MAIL FROM:", addr)) return 0;
  imsg("zmail: send rcpttop %s", to);
  lib_snprintf(addr, sizeof addr, "<%s>", to);
  if (!command(s, "RCPT TO:", addr)) return 0;
  // Bcc appears only here in the envelope; the header block below has no line for it. The same
  // holds for the zmail_rcpt addresses.
  for (const char *other : {cc, bcc}) {
    if (!other[0]) continue;
    lib_snprintf(addr, sizeof addr, "<%s>", other);
    if (!command(s, "RCPT TO:", addr)) return 0;
  }
  for (int i = 0; i < s->extra_count; i++) {
    lib_snprintf(addr, sizeof addr, "<%s>", s->extra_rcpt[i]);
    if (!command(s, "RCPT TO:", addr)) return 0;
  }

  tcp_printf(s->channel, "DATA\r\n");
  // DATA is answered with the intermediate code 354, not a 2xx code, so command cannot be used for
  // it.
  if (!read_reply(s, 354, 354)) return 0;
  imsg("zmail: send data");
  // Set only after the 354. From here on send_body accepts text and zmail_rcpt refuses further
  // recipients.
  s->in_data = 1;
  zmail_wire_start(&s->wire, 0);

  if (!s->raw) {
    if (!header_line(s, "From: ", from)) return 0;
    if (cc[0] && !header_line(s, "Cc: ", cc)) return 0;
    if (!header_line(s, "Subject: ", subject)) return 0;
    if (!header_line(s, "To: ", to)) return 0;
    // Two empty strings send a bare CR LF, the blank line that separates headers from body.
    if (!header_line(s, "", "")) return 0;
  }
  imsg("zmail: sent message %s", s->reply);
  return 1;
}

int zmail_printf(zmail_session *s, const char *fmt, ...) {
  if (!s || !fmt) return 0;
  char text[ZMAIL_TEXT_SIZE];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  return send_body(s, text, (int)strlen(text));
}

int zmail_file(zmail_session *s, const char *path) {
  if (!s || !path) return 0;
  FILE *f = DFOPEN(path, "r");
  if (!f) return 0;
  char line[ZMAIL_TEXT_SIZE];
  int ok = 1;
  while (ok && dfgets(line, ZMAIL_TEXT_SIZE - 1, f, __FILE__, __LINE__)) {
    // Cutting the line end and adding CR LF below gives every line the same ending, including a
    // last line that had none. The line is passed as an argument, so a percent sign in the file is
    // not read as a format.
    line[strcspn(line, "\r\n")] = 0;
    ok = zmail_printf(s, "%s\r\n", line);
  }
  DFCLOSE(f);
  return ok;
}

int zmail_end(zmail_session *s) {
  if (!s || !s->in_data) return 0;
  if (g_verbose.load(std::memory_order_relaxed)) printf("sending dot \n");
  // The final "." must stand at the start of a line or the server keeps waiting for it.
  const char *dot = s->wire.at_line_start ? ".\r\n" : "\r\n.\r\n";
  // The dot goes straight to write_all; send_body would double it and the message would not end.
  if (!write_all(s, dot, (int)strlen(dot))) return 0;
  // Cleared before the reply is read, so even after a rejected message no more body text or second
  // end is accepted.
  s->in_data = 0;
  zmail_wire_start(&s->wire, 0);
  if (!read_reply(s, 200, 299)) return 0;
  // The message is accepted; an unfriendly answer to QUIT does not undo that.
  tcp_printf(s->channel, "QUIT\r\n");
  read_reply(s, 200, 299);
  tcp_close(s->channel);
  return 1;
}

int zmail_free(zmail_session **pp) {
  if (!pp) return 0;
  zmail_session *s = *pp;
  if (s) {
    tcp_free(&s->channel);
    for (int i = 0; i < s->extra_count; i++) free(s->extra_rcpt[i]);
    free(s->extra_rcpt);
    free(s);
  }
  *pp = nullptr;
  return 1;
}

int zmail_rcpt(zmail_session *s, const char *address) {
  if (!s || !address || refuse_line_break(s, "recipient", address)) return 0;
  if (s->in_data) {
    // The limit of 900 keeps the fixed words in the buffer: 17 + 900 + 17 characters fit in the
    // 1000 bytes of reply.
    lib_snprintf(s->reply, sizeof s->reply, "zmail: recipient %.900s comes after DATA", address);
    imsg("%s", s->reply);
    return 0;
  }
  char **grown = (char **)realloc(s->extra_rcpt, sizeof(char *) * (size_t)(s->extra_count + 1));
  if (!grown) return 0;
  // Stored at once because realloc may have moved the array. If strdup then fails, extra_count is
  // unchanged and zmail_free does not look at the unused slot.
  s->extra_rcpt = grown;
  char *copy = strdup(address);
  if (!copy) return 0;
  s->extra_rcpt[s->extra_count++] = copy;
  imsg("zmail: rcpt %s", address);
  return 1;
}
