// The SMTP receiving gateway.
#include "news/mail/smtp.h"

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "news/intake/item.h"
#include "news/mail/getmail.h"
#include "news/mail/rule.h"
#include "news/mail/tomail.h"
#include "news/news.h"
#include "news/link/hide.h"
#include "news/link/mask.h"
#include "news/link/mlink.h"
#include "news/settings/mini.h"
#include "news/settings/nini.h"
#include "news/settings/nlib.h"
#include "news/store/group.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_date.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_path.h"
#include "runtime/lib_text_split.h"
#include "runtime/tcplib.h"
#include "runtime/thread.h"
#include "runtime/trace.h"
#include "runtime/zmail.h"

namespace {

// Runs one SMTP session per connection. smtp_scmd checks the peer, greets it and reads lines;
// smtp_command finds each line's word in k_commands, enforces the HELO and MAIL order and calls
// the handler. The handlers share the smtp_session at m->smtp: MAIL stores the sender, RCPT
// chooses either a group or a real address, and DATA spools the message to a file, then posts it
// into the group or relays it to the address. A handler ends the session by marking the link as
// closing, which the read loop tests after each command.
typedef int (*smtp_handler)(mlink *m, const char *arg, const char *line);

struct smtp_cmd {
  const char *word;
  smtp_handler handler;
  int flags;  // 1: HELO first; 3: HELO and MAIL first
  const char *help;
};

long long now_s() { return (long long)time(nullptr); }

// Forgets one message but not the session: helo_seen stays, so the client need not greet again.
// The group is not reset here; RCPT sets it to -1 before choosing a new target.
void clear_transaction(smtp_session *s) {
  s->mail_seen = 0;
  s->sender[0] = 0;
  s->recipient[0] = 0;
  s->real[0] = 0;
  s->subject[0] = 0;
}

// The address from the line's first "<" on, without its angle brackets.
void angle_address(const char *line, char *out) {
  // Without a "<" the result is empty. The caller's out must hold SMTP_TEXT bytes.
  const char *lt = strchr(line, '<');
  char text[SMTP_TEXT];
  lib_ncpy(text, lt ? lt : "", SMTP_TEXT - 1);
  char stripped[SMTP_TEXT];
  lib_addr_strip_angle(text, stripped);
  lib_ncpy(out, lib_str_trim(stripped), SMTP_TEXT - 1);
}

int cmd_helo(mlink *m, const char *arg, const char *) {
  smtp_session *s = m->smtp;
  // A repeated greeting drops a half-made transaction, just as RSET does.
  clear_transaction(s);
  s->helo_seen = 1;
  if (!arg[0]) {
    imsg("550 Parameter required\n");
    return smtp_printf(m, "550 Parameter required\r\n");
  }
  lib_ncpy(s->helo, arg, SMTP_TEXT - 1);
  // The character after 250 is a space because this is the last line of the reply; a "-" there
  // would tell the client that more lines follow.
  return smtp_printf(m, "250%c%.200s. Hello %.100s (%.100s)\r\n", ' ', nini_param(m, NINI_VDOMAIN, "name"), arg,
                     m->who.peer_addr);
}

int cmd_mail(mlink *m, const char *, const char *line) {
  smtp_session *s = m->smtp;
  if (!strchr(line, '<')) return smtp_printf(m, "501 Command MAIL expecting FROM:<revpath>\r\n");
  angle_address(line, s->sender);
  // "MAIL FROM:<>" is valid and leaves sender empty, so this flag, not the sender text, records
  // that MAIL was given. DATA deals with the empty sender later.
  s->mail_seen = 1;
  return smtp_printf(m, "250 Command MAIL OK\r\n");
}

int cmd_rcpt(mlink *m, const char *, const char *line) {
  smtp_session *s = m->smtp;
  // A refused line leaves the recipient accepted before it, and where its message goes, alone.
  if (!strchr(line, '<')) return smtp_printf(m, "501 Command MAIL expecting FROM:<revpath>\r\n");
  if (s->recipient[0]) {
    smtp_tarpit(m, SMTP_TARPIT_SECONDS);
    return smtp_printf(m, "550 recipient already defined, multiple recipients not permitted\r\n");
  }
  // DATA takes a group of 0 or more as the target before it looks at real, so a group left from an
  // earlier message must not survive into a postmaster or alias recipient.
  s->group = -1;
  angle_address(line, s->recipient);
  char postmaster[SMTP_TEXT];
  lib_snprintf(postmaster, (int)sizeof postmaster, "postmaster@%s", nini_str(nullptr, NINI_G_HIDE_DOMAIN));
  if (lib_stricmp(s->recipient, postmaster) == 0) {
    // Mail for the postmaster reaches the administrator.
    lib_ncpy(s->real, nini_str(nullptr, NINI_G_MANAGER), SMTP_TEXT - 1);
    if (!s->real[0]) return smtp_printf(m, "550 No postmaster address is set (%s)\r\n", s->recipient);
    return smtp_printf(m, "250 Recipient accepted\r\n");
  }
  char real[HIDE_TEXT_SIZE] = "", subject[HIDE_TEXT_SIZE] = "";
  // An alias counts only when it has a real address behind it; otherwise the recipient is still
  // tried as a gateway group below.
  if (hide_find(s->recipient, real, subject) && real[0]) {
    lib_ncpy(s->real, real, SMTP_TEXT - 1);
    lib_ncpy(s->subject, subject, SMTP_TEXT - 1);
    return smtp_printf(m, "250 Recipient accepted\r\n");
  }
  s->group = smtp_gateway_gid(s->recipient);
  if (s->group < 0) {
    smtp_tarpit(m, SMTP_TARPIT_SECONDS);
    return smtp_printf(m, "550 Invalid or expired user (%s)\r\n", s->recipient);
  }
  return smtp_printf(m, "250 Recipient accepted\r\n");
}

int cmd_help(mlink *m, const char *, const char *) {
  return smtp_printf(m,
                     "214-ESMTP Mail Server\r\n214-Available commands:\r\n"
                     "214-    HELO    EHLO    MAIL    RCPT    DATA\r\n214-    RSET    NOOP    QUIT    HELP    VRFY\r\n"
                     "214-    AUTH    ETRN\r\n214 OK\r\n");
}

int cmd_rset(mlink *m, const char *, const char *) {
  // Only the transaction goes; after RSET the client may continue with MAIL without a new HELO.
  clear_transaction(m->smtp);
  tcp_set_timeout(m->link, SMTP_RSET_TIMEOUT_MS);
  return smtp_printf(m, "250 Command RSET OK\r\n");
}

int cmd_noop(mlink *m, const char *, const char *) { return smtp_printf(m, "250 Command NOOP OK\r\n"); }

int cmd_quit(mlink *m, const char *, const char *) {
  smtp_printf(m, "221 Command QUIT, disconnecting\r\n");
  // This only marks the link; the loop in smtp_scmd sees the mark once the handler returns, and
  // session_end does the cleanup.
  set_closing(m, 1);
  return 1;
}

int cmd_vrfy(mlink *m, const char *, const char *) {
  return smtp_printf(m, "252 Cannot verify user but will try to deliver\r\n");
}

int cmd_etrn(mlink *m, const char *arg, const char *) {
  return smtp_printf(m, "251 Command ETRN OK, %d messages for %.100s\r\n", 0, arg);
}

// Whether the peer, as a client without a login, may post to the group by the access rules.
bool peer_may_post(mlink *m, const char *group) {
  access_link *a = &m->acc;
  mini_usergroup(a);
  const char *visible = mlink_read_groups(m);
  size_t n = strlen(visible);
  // A read list that is "!*" or ends in ",!*" calls for a login. For "local.*,!*" the length is
  // 10, so the comparison starts at offset 7 and finds ",!*". The n > 3 test keeps the offset
  // inside the string.
  bool login_needed = strcmp(visible, "!*") == 0 || (n > 3 && strcmp(visible + n - 3, ",!*") == 0);
  char area[ACCESS_AREA_SIZE] = "";
  bool got_area = mini_area(a, area) != 0;
  // An area that matched lifts the login demand unless its force flag is set.
  if (got_area && !a->force) login_needed = false;
  if (login_needed) return false;
  char allow[NINI_SHORT_SIZE] = "";
  // Without an area the address itself must qualify, by g_access_allow or by being the local host.
  if (!got_area && !nini_match_list_all(m->who.peer_addr, NINI_G_ACCESS_ALLOW, allow) &&
      strcmp(m->who.peer_addr, "127.0.0.1") != 0)
    return false;
  char reason[MLINK_TEXT];
  // Passing the login and address checks is not enough: the group's own posting rules decide last.
  // The reason text is dropped, since DATA words its own refusal.
  return mlink_post_allowed(m, group, reason) != 0;
}

// Whether the sender may mail into the group: any group for g_hide_allow, else only the groups
// it has subscribed to.
bool sender_may_post(const char *sender, int gid) {
  char hit[NINI_SHORT_SIZE];
  if (nini_match_list(sender, NINI_G_HIDE_ALLOW, hit)) return true;
  rule_list *list = nullptr;
  rule_list_for_group(gid, &list);
  bool found = false;
  for (rule_list *r = list; r && !found; r = r->next) {
    char dest[SMTP_TEXT];
    // Rule destinations are kept as they were given, possibly in angle brackets, while the sender
    // has already lost them, so both sides are brought to the same form before the caseless
    // comparison.
    lib_addr_strip_angle(r->dest ? r->dest : "", dest);
    found = lib_stricmp(lib_str_trim(dest), sender) == 0;
  }
  rule_list_free(&list);
  return found;
}

// Reads the message into the spool. 0 delivered nothing can be (the reply is given or the
// connection is gone), 1 with the message whole in the spool.
int receive(mlink *m, const char *path) {
  smtp_session *s = m->smtp;
  // The spool is opened before the 354 goes out, so a failure can be answered while the client has
  // not yet begun to send the body.
  FILE *f = DFOPEN(path, "wb");
  if (!f) return smtp_printf(m, "550 file open failed\r\n"), 0;
  char host[200], date[100];
  fprintf(f, "Received: from %s (%s) by %s ; %s\r\n", s->helo, m->who.peer_addr, tcp_hostname(host),
          lib_date_rfc822(date, time(nullptr)));
  smtp_printf(m, "354 Command DATA Start mail input; end with <CRLF>.<CRLF>\r\n");
  char reason[SMTP_TEXT] = "nonenow";
  long long total = 0;
  bool cut = false, too_big = false, write_failed = false, exiting = false;
  for (bool first = true;; first = false) {
    if (news_exiting()) {
      lib_ncpy(reason, "exiting", SMTP_TEXT - 1);
      exiting = true;
      break;
    }
    int len = 0, end = 0, nul = 0;
    char *chunk = tcp_read_dot_chunk(m->link, &len, &end, &nul, SMTP_DOT_WAIT_S, first ? 1 : 0);
    if (!chunk) {
      lib_ncpy(reason, "tcp_read_dot ", SMTP_TEXT - 1);
      cut = true;
      break;
    }
    if (total + len > SMTP_DATA_MAX) too_big = true;
    // After an oversize or a failed write the body is still read up to its final dot, only no
    // longer stored. Stopping early would leave the rest of the mail to be read as commands, and
    // the client waits for its reply until the dot anyway.
    if (!too_big && !write_failed && len > 0 && fwrite(chunk, 1, (size_t)len, f) != (size_t)len) {
      lib_ncpy(reason, "msg_write failed, disk may be full", SMTP_TEXT - 1);
      write_failed = true;
    }
    total += len;
    if (end) break;
  }
  // Buffered data may fail to reach the disk only now; without this check a full disk could pass
  // for a whole message, as the result of the close is not looked at.
  if (fflush(f) != 0 && !write_failed) {
    lib_ncpy(reason, "msg_write failed, disk may be full", SMTP_TEXT - 1);
    write_failed = true;
  }
  DFCLOSE(f);
  imsg("smtp: DATA of %lld bytes from %s (%s)\n", total, m->who.peer_addr, reason);
  if (cut) {
    set_closing(m, 1);
    return 0;
  }
  // The loop stopped inside the body, so the stream can no longer be read as commands and the
  // session has to end with the reply.
  if (exiting) {
    smtp_printf(m, "421 Service closing, try again later\r\n");
    set_closing(m, 1);
    return 0;
  }
  if (too_big) return smtp_printf(m, "552 Message exceeds the size limit of %d bytes\r\n", SMTP_DATA_MAX), 0;
  // 451 is a temporary failure, so the client may try again once there is room; the 552 above is
  // final, as the same mail would be too big again.
  if (write_failed) return smtp_printf(m, "451 %s\r\n", reason), 0;
  return 1;
}

int cmd_data(mlink *m, const char *, const char *) {
  smtp_session *s = m->smtp;
  // Without an accepted recipient the message would go to the mail server addressed to nobody,
  // or into the group of an earlier transaction.
  if (!s->recipient[0] || (s->group < 0 && !s->real[0])) return smtp_printf(m, "554 No valid recipients\r\n");
  char name[64], path[NINI_TEXT_SIZE];
  // The thread id in the name keeps sessions on different threads apart: thread 12 writes
  // "smtp.12". The next message on that thread overwrites it.
  snprintf(name, sizeof name, "smtp.%d", th_thread_id());
  nini_home_file(name, path);
  int whole = receive(m, path);
  // Whatever came of it, the next message starts a transaction of its own.
  std::string sender = s->sender, real = s->real, subject = s->subject;
  int gid = s->group;
  // The copies must be made before this call, which empties the fields they come from.
  clear_transaction(s);
  if (!whole) return 1;
  // An empty sender marks a bounce. It is accepted and dropped, because a refusal could set off
  // further error mail.
  if (sender.empty()) return smtp_printf(m, "250 bounce to postmaster silently dropped.\r\n");
  char reason[SMTP_TEXT] = "";
  if (gid >= 0) {
    char group[GROUP_TEXT_SIZE];
    group_name(gid, group);
    if (!sender_may_post(sender.c_str(), gid))
      return smtp_printf(m, "550 Sorry from envelope did not match any known gateway user (%s)\r\n", sender.c_str());
    if (!peer_may_post(m, group))
      return smtp_printf(m, "550 Sorry posting to (%s) is not permitted from (%s)\r\n", group, m->who.peer_addr);
    char why[GETMAIL_TEXT] = "";
    // From here the fate picks the reply: posted gives 250, retry gives 451 so that the client
    // keeps the mail, and refused gives 550 so that it gives up.
    int fate = getmail_post_file(group, path, why);
    if (fate == GETMAIL_POSTED) return smtp_printf(m, "250 message sent ok\r\n");
    // A store that cannot take it now is a failure the client may retry.
    return smtp_printf(m, "%d %.900s\r\n", fate == GETMAIL_RETRY ? 451 : 550, why);
  }
  if (!smtp_relay_alias(path, reason, sender.c_str(), real.c_str(), subject.c_str()))
    return smtp_printf(m, "550 %s\r\n", reason);
  return smtp_printf(m, "250 message sent ok\r\n");
}

// Words must be in upper case, because smtp_command raises the client's word before an exact
// comparison. A new word must also have four letters, since the argument is cut at a fixed column.
const smtp_cmd k_commands[] = {
    {"HELO", cmd_helo, 0, "HELO <hostname>, Lets SMTP know who you are"},
    {"EHLO", cmd_helo, 0, "EHLO <hostname>, Same as helo but sais you can talk ESMTP"},
    {"MAIL", cmd_mail, 1, "Identifies the originator"},
    {"HELP", cmd_help, 0, "Help"},
    {"RCPT", cmd_rcpt, 3, "Identifies a recipient"},
    {"DATA", cmd_data, 3, "About to send the actual message"},
    {"RSET", cmd_rset, 0, "Resets all connection paramters for next message"},
    {"NOOP", cmd_noop, 0, "Does nothing"},
    {"QUIT", cmd_quit, 0, "Closes connection"},
    {"VRFY", cmd_vrfy, 0, "Checks if a user exists"},
    {"ETRN", cmd_etrn, 1, "Tells the server to send messages to this host"},
};

// Every session's end: the log line, the view and the record.
struct session_end {
  mlink *m;
  // Runs on every return from smtp_scmd once the session exists. The order matters: the log line
  // needs the address and the start time, and the access data lies inside m, so it is released
  // before mlink_free.
  ~session_end() {
    smtp_session *s = m->smtp;
    imsg("smtp: Closing connection %s, task took %d seconds\n", m->who.peer_addr,
         s ? (int)(now_s() - s->started) : 0);
    if (s) DFREE(s);
    m->smtp = nullptr;
    nini_link_release(&m->acc);
    mlink_free(&m);
  }
};

}  // namespace

int smtp_printf(mlink *m, const char *fmt, ...) {
  if (!m || !m->link) return 0;
  char buf[SMTP_REPLY_SIZE];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return 0;
  // vsnprintf returns the length the full text would have had, so n is cut back to what buf holds
  // before it is used as the write length.
  if (n >= SMTP_REPLY_SIZE) {
    imsg("FATAL,WRITE INMSG ERROR TOO LONG,scmd\n");
    n = SMTP_REPLY_SIZE - 1;
  }
  tcp_write(m->link, buf, n);
  char shown[SMTP_LOG_REPLY + 1];
  // Only the first line of a reply is logged, so a multi-line HELP answer takes one log line.
  lib_ncpy(shown, buf, SMTP_LOG_REPLY);
  shown[strcspn(shown, "\r\n")] = 0;
  // A refusal echoes the client's line, which may be a login with its credentials.
  char masked[SMTP_LOG_TEXT];
  imsg("smtp:[%s] Out: %s\n", m->who.peer_addr, mask_log_text(shown, masked, (int)sizeof masked));
  return n;
}

int smtp_tarpit(mlink *m, int seconds) {
  imsg("tarpit: ip (%s) sleep %d seconds\n", m->who.peer_addr, seconds);
  int i = 0;
  // The wait blocks this session's thread in steps of 100 ms, ten to a second, so a closed channel
  // or a shutdown ends it quickly. With 5 seconds asked and a break at i = 23, the log shows 2/5
  // seconds.
  for (; i < seconds * 10; i++) {
    if (!m->link || !tcp_is_alive(m->link)) {
      imsg("tarpit: breaking as channel closed\n");
      break;
    }
    if (news_exiting()) {
      imsg("tarpit: breaking as is_exit true\n");
      break;
    }
    lib_sleep_ms(100);
  }
  imsg("tarpit: finished %d/%d seconds i=%d\n", i / 10, seconds, i);
  return 1;
}

int smtp_gateway_gid(const char *address) {
  const char *prefix = "gateway_";
  if (!address || lib_strnicmp(address, prefix, (int)strlen(prefix)) != 0) return -1;
  std::string name = address + strlen(prefix);
  size_t at = name.find('@');
  if (at != std::string::npos) name.resize(at);
  if (!group_name_valid(name.c_str())) return -1;
  return group_find(name.c_str());
}

int smtp_command(mlink *m, const char *line) {
  char word[SMTP_WORD + 1];
  lib_ncpy(word, line, SMTP_WORD);
  word[strcspn(word, " ")] = 0;
  for (char *p = word; *p; p++) *p = (char)toupper((unsigned char)*p);
  char arg[SMTP_TEXT] = "";
  // The argument starts at a fixed column, not after the first space. A line no longer than that
  // leaves arg empty, which HELO answers with 550.
  if (strlen(line) > SMTP_ARG_AT) lib_ncpy(arg, line + SMTP_ARG_AT, SMTP_TEXT - 1);
  const smtp_cmd *row = nullptr;
  for (const smtp_cmd &c : k_commands)
    if (strcmp(c.word, word) == 0) row = &c;
  if (!row) {
    smtp_printf(m, "500 Unknown command (%s) (%s)\r\n", word, line);
    return 0;
  }
  // The flags are bits: RCPT and DATA carry 3 and so must pass both tests, with the missing HELO
  // reported first.
  if ((row->flags & 1) && !m->smtp->helo_seen) return smtp_printf(m, "503 FROM not permitted before HELO/EHLO\r\n");
  if ((row->flags & 2) && !m->smtp->mail_seen)
    return smtp_printf(m, "503 Command rejected no valid MAIL FROM: command received yet\r\n");
  return row->handler(m, arg, line);
}

int smtp_relay_alias(const char *spool, char *reason, const char *, const char *real, const char *) {
  lib_ncpy(reason, "No subject in message", SMTP_TEXT - 1);
  FILE *f = DFOPEN(spool, "rb");
  if (!f) return 0;
  // The head is read first: a mail without a Subject never reaches the mail server.
  char line[SMTP_TEXT + 2];
  bool subject = false;
  while (fgets(line, SMTP_TEXT, f)) {
    line[strcspn(line, "\r\n")] = 0;
    if (!line[0]) break;
    if (strncmp(line, "Subject: ", 9) == 0) subject = true;
  }
  if (!subject) {
    DFCLOSE(f);
    return 0;
  }
  rewind(f);
  char server[NLIB_TEXT_SIZE], sender[SMTP_TEXT];
  // The mail server is given the local postmaster as sender; the original envelope sender is not
  // used for the relay.
  lib_snprintf(sender, (int)sizeof sender, "postmaster@%s", tomail_domain());
  zmail_session *s = nullptr;
  int ok = zmail_open(&s, news_manager_smtp(server));
  if (ok) {
    tcp_set_timeout(s->channel, SMTP_RELAY_TIMEOUT_MS);
    s->channel->write_timeout_ms = SMTP_RELAY_TIMEOUT_MS;
    ok = zmail_raw(s, 1) && zmail_start(s, sender, "", real, "", "", "");
  }
  while (ok && fgets(line, SMTP_TEXT, f)) {
    size_t n = strcspn(line, "\n");
    // A line longer than the buffer arrives in pieces. Only the piece that holds the newline is
    // sent with a line end, so the pieces join up again at the other side.
    bool whole = line[n] == '\n';
    line[n] = 0;
    // Each "\r" is closed up by moving the rest of the text down; strlen(cr) counts that rest plus
    // its terminating zero.
    for (char *cr; (cr = strchr(line, '\r'));) memmove(cr, cr + 1, strlen(cr));
    // The spool holds the message as it travelled; the mail client stuffs dots itself.
    const char *text = strncmp(line, "..", 2) == 0 ? line + 1 : line;
    ok = zmail_printf(s, whole ? "%s\r\n" : "%s", text);
  }
  if (ok) ok = zmail_end(s);
  // The response belongs to the session and must be copied before zmail_free. s is still null when
  // no session was made. After success, reason keeps its preset text and means nothing.
  if (!ok) lib_ncpy(reason, s ? zmail_response(s) : "mail server not reachable", SMTP_TEXT - 1);
  zmail_free(&s);
  DFCLOSE(f);
  return ok;
}

char *smtp_token(char *out) {
  static std::atomic<long long> fixed{0};
  long long n = fixed.load();
  if (n == 0) {
    long long made = (long long)time(nullptr) + th_thread_id() + (long long)getpid();
    // When two threads make the first call together, one number wins and both load it, so the
    // token stays the same for the life of the process.
    fixed.compare_exchange_strong(n, made);
    n = fixed.load();
  }
  char host[200], text[SMTP_TEXT];
  lib_snprintf(text, (int)sizeof text, "%s%lld", tcp_hostname(host), n);
  return lib_hex_encode((const unsigned char *)text, (int)strlen(text), out, SMTP_TEXT);
}

int smtp_scmd(mlink *m) {
  if (!m) return 1;
  mlink_start(m);
  mlink_set_type(m, LINK_SMTP);
  mlink_set_status(m, "Started");
  mlink_touch(m);
  TRACE("smtp_scmd");
  m->smtp = (smtp_session *)DCALLOC(1, sizeof(smtp_session));
  // The zeroed session would otherwise name group 0, which DATA takes for a real target.
  m->smtp->group = -1;
  m->smtp->started = now_s();
  session_end end{m};
  if (!m->link) return 1;
  tcp_channel *ch = m->link;
  char addr[TCP_TEXT_SIZE] = "";
  tcp_getip(ch, addr);
  lib_ncpy(m->who.peer_addr, addr, MLINK_SHORT - 1);
  lib_ncpy(m->who.peer_name, addr, MLINK_SHORT - 1);
  mlink_set_status(m, "Starting");
  char hit[NINI_SHORT_SIZE];
  if (match_single(m->who.peer_addr, NINI_G_LOG_TCP_READ, hit, 0)) ch->trace_reads = 1;
  if (match_single(m->who.peer_addr, NINI_G_LOG_TCP_WRITE, hit, 0)) ch->trace_writes = 1;
  char local[TCP_TEXT_SIZE] = "";
  tcp_getmyip(ch, local);
  lib_ncpy(m->who.local_addr, local, (int)sizeof m->who.local_addr - 1);
  tcp_nodelay(ch, 1);
  char deny[ACCESS_DENY_SIZE] = "";
  // Tested before the greeting, so a denied peer gets 554 in place of 220 and no command of its
  // own is read.
  if (nini_access_denied(&m->acc, deny)) {
    smtp_printf(m, "554 %.500s\r\n", deny);
    return 1;
  }
  setdomain(&m->acc, m->who.local_addr, 1);
  int live = mlink_count();
  // 421 is a temporary reply, so a client turned away for load may come back later.
  if (live > SMTP_SESSIONS_MAX) {
    smtp_printf(m, "421 Thread limit exceeded g_thread_max %d/%d  consult Pravik before changing\r\n", live,
                (int)SMTP_THREAD_MAX_SHOWN);
    return 1;
  }
  smtp_printf(m, "220 %s ZarvoNews mail gateway\r\n", lib_nonnull(nini_first_domain()));
  while (!news_exiting()) {
    char line[SMTP_TEXT];
    if (!tcp_read_line(ch, line, sizeof line)) break;
    line[strcspn(line, "\r\n")] = 0;
    mlink_touch(m);
    smtp_command(m, line);
    // Tested after the command, so the reply to QUIT or to a broken DATA has gone out before the
    // session ends.
    if (get_closing(m)) break;
  }
  return 1;
}

// The link in arg is given up here: smtp_scmd frees it at its end, so whoever started the thread
// must not use it afterwards.
void smtp_proc(void *arg) { smtp_scmd((mlink *)arg); }
