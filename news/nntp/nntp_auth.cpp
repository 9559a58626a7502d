// Reader logins: AUTHINFO through the user login (with a POP3 server as the fallback that adds
// the user to the user database), the write-back of a user's monthly usage as "newsused" at most
// once per g_authent_setdelay, and XWIDE, the wide-area usage master's command.
#include <openssl/crypto.h>
#include <string.h>
#include <time.h>

#include "common/clib_server.h"
#include "common/user.h"
#include "common/utoken.h"
#include "news/link/mask.h"
#include "news/link/mlink.h"
#include "news/nntp/nntp.h"
#include "news/nntp/nntp_int.h"
#include "news/nntp/proxy.h"
#include "news/settings/mini.h"
#include "news/settings/nini.h"
#include "news/settings/nlib.h"
#include "news/settings/setdomain.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_match.h"
#include "runtime/lib_size.h"
#include "runtime/lib_text.h"
#include "runtime/limit.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"

namespace {

enum {
  BAD_PASSWORD_MS = 200,
  POP3_PORT = 110,
  POP3S_PORT = 995,
  SETUSED_SLOTS = 1500,
  SETUSED_STALE = 600,  // seconds after which a slot may be reused
};

int now_s() { return (int)time(nullptr); }

// One user's last "newsused" write. The slot owns its copy of the name, and a null user marks it
// free.
struct setused_slot {
  char *user;
  int when;
};
// Shared by the sessions, so it is read and changed only under MUTEX_RECENT.
setused_slot g_setused[SETUSED_SLOTS];  // RECENT

// The rest of line after two words, cut at its first blank and tab, into out (size bytes).
void third_word(const char *line, char *out, int size) {
  // In "AUTHINFO PASS secret" the loop steps over two words and the copy takes "secret". With
  // fewer than three words the result is empty, and a password holding a blank is cut there.
  const char *p = line;
  for (int w = 0; w < 2; w++) {
    while (*p == ' ' || *p == '\t') p++;
    while (*p && *p != ' ' && *p != '\t') p++;
  }
  while (*p == ' ' || *p == '\t') p++;
  int n = (int)strcspn(p, " \t\r\n");
  lib_ncpy(out, p, n < size - 1 ? n : size - 1);
}

// Whether a POP3 host text names port 995 ("host:995").
bool pop3s_port(const char *host) {
  // The last colon counts: "mail:995" gives true, while "mail" and "mail:110" give false.
  const char *colon = strrchr(host, ':');
  return colon && atoi(colon + 1) == POP3S_PORT;
}

// A password copy that is wiped when it goes.
struct secret_buf {
  char text[NNTP_LINE_SIZE] = "";
  // OPENSSL_cleanse is used because a plain memset on a buffer about to die may be optimized away.
  // As a destructor it also runs on every early return or break.
  ~secret_buf() { OPENSSL_cleanse(text, sizeof text); }
};

}  // namespace

int pophost_rday(const char *text) {
  if (!text) return 0;
  const char *hyphen = strchr(text, '-');
  if (!hyphen) return atoi(text);
  // A value with one hyphen has no day part: no reset day.
  const char *second = strchr(hyphen + 1, '-');
  // For "y-m-07" the text after the second hyphen gives 7. A plain "7" was already handled above,
  // and "m-07" ends here as 0.
  return second ? atoi(second + 1) : 0;
}

int old_pophost(mlink *m, const char *domain, const char *user, const char *password, char *reason) {
  const char *host = nini_str(m, NINI_POPHOST);
  if (!host || !host[0]) return 0;
  // Preset so that a failure which sets no text of its own still hands the caller a reason.
  lib_snprintf(reason, NNTP_LINE_SIZE, "pophost failed (%.900s)", host);
  char resolved[TCP_TEXT_SIZE] = "";
  tcp_lookup(host, resolved);
  imsg("pophost: open (%s) %s\n", host, resolved);
  int result = 0;
  tcp_channel *ch = nullptr;
  TCP_NEW(&ch);
  char line[NNTP_LINE_SIZE] = "";
  // Runs once. The loop exists so that each failed step can break to the shared cleanup below,
  // with result still 0.
  do {
    if (!TCP_OPEN_WAIT(ch, host, POP3_PORT, nullptr)) {
      char err[TCP_TEXT_SIZE];
      lib_snprintf(reason, NNTP_LINE_SIZE, "pophost open failed (%.400s) %.400s", host, tcp_errstr(ch, err));
      break;
    }
    if (pop3s_port(host)) {
      imsg("pophost: Port 995 defined so starting SSL on channel\n");
      // The server's certificate and its host name are checked: the password goes nowhere else.
      char name[TCP_TEXT_SIZE];
      // The name to check the certificate against is the host without its port: "mail:995" has its
      // colon at index 4, so "mail" is copied.
      lib_ncpy(name, host, (int)strcspn(host, ":") < TCP_TEXT_SIZE - 1 ? (int)strcspn(host, ":") : TCP_TEXT_SIZE - 1);
      char why[TCP_TEXT_SIZE] = "";
      if (!tcp_ssl_init(ch, 1, 0, name, nullptr, why)) {
        lib_snprintf(reason, NNTP_LINE_SIZE, "pophost SSL failed (%.400s) %.400s", host, why);
        break;
      }
      imsg("pophost: SSL working ok\n");
    }
    if (tcp_read_line(ch, line, sizeof line) <= 0) {
      char err[TCP_TEXT_SIZE];
      lib_snprintf(reason, NNTP_LINE_SIZE, "socket error %.900s", tcp_errstr(ch, err));
      break;
    }
    // The server's own line becomes the reason, so a refusal reaches the caller in the server's
    // words.
    lib_ncpy(reason, line, NNTP_LINE_MAX);
    // POP3 starts a positive reply with "+OK"; anything else ends the attempt.
    if (strncmp(line, "+OK", 3) != 0) break;
    imsg("pophost: Welcome (%s)\n", line);
    int sent;
    if (nini_int(m, NINI_POPHOST_NODOMAIN)) {
      imsg("pophost: Send -> USER %s\n", user);
      sent = tcp_printf(ch, "USER %s\r\n", user);
    } else {
      imsg("pophost: Send -> USER %s@%s\n", user, domain);
      sent = tcp_printf(ch, "USER %s@%s\r\n", user, domain);
    }
    if (sent <= 0) {
      char err[TCP_TEXT_SIZE];
      lib_snprintf(reason, NNTP_LINE_SIZE, "socket error %.900s", tcp_errstr(ch, err));
      break;
    }
    if (tcp_read_line(ch, line, sizeof line) <= 0) break;
    lib_ncpy(reason, line, NNTP_LINE_MAX);
    if (strncmp(line, "+OK", 3) != 0) break;
    // The log gets stars in place of the password, and the real command is built separately below.
    imsg("pophost: Send -> PASS ***\n");
    {
      // The inner block limits the life of the command text: it is wiped before the wait for the
      // server's answer, and also when the write fails.
      secret_buf cmd;
      int n = lib_snprintf(cmd.text, sizeof cmd.text, "PASS %s\r\n", password);
      if (tcp_write_wait(ch, cmd.text, n) != n) {
        char err[TCP_TEXT_SIZE];
        lib_snprintf(reason, NNTP_LINE_SIZE, "socket error %.900s", tcp_errstr(ch, err));
        break;
      }
    }
    if (tcp_read_line(ch, line, sizeof line) <= 0) break;
    lib_ncpy(reason, line, NNTP_LINE_MAX);
    imsg("pophost: Pass Response %s\n", line);
    if (strncmp(line, "+OK", 3) != 0) break;
    imsg("pophost: Successfully logged in user (%s@%s) to %s\n", user, domain, host);
    imsg("pophost: Adding user (%s@%s) to authent database\n", user, domain);
    // Reached only after the server accepted the password. The caller's second database check
    // relies on this entry, so failing to add it fails the whole login.
    if (!user_set(user, domain, password)) {
      emsg("pophost: Unable to add user to authent database\n");
      lib_ncpy(reason, "pophost: Unable to add user to authent database", NNTP_LINE_MAX);
      break;
    }
    // A courtesy to the server: neither the write nor the answer is checked, as the user is
    // already stored.
    tcp_printf(ch, "QUIT\r\n");
    tcp_read_line(ch, line, sizeof line);
    result = 1;
  } while (false);
  if (result != 1) imsg("old_pophost: failed (%s)\n", reason);
  tcp_close(ch);
  tcp_free(&ch);
  return result;
}

int news_user_login(mlink *m, const char *domain, const char *user, const char *password, char *reason,
                    int size) {
  char login[NNTP_LINE_SIZE];
  lib_ncpy(login, user ? user : "", NNTP_LINE_MAX);
  // Declared outside the if because domain may point into it until the function returns.
  char chosen[NNTP_LINE_SIZE];
  if (setdomain_byuser(&m->acc, login)) {
    // The name chose the session's domain: the user is one of that domain's, not of the
    // domain the connection came in on, whose rights it does not get.
    const char *name = nini_domain_name(mlink_vini(m));
    lib_ncpy(chosen, name ? name : "", NNTP_LINE_MAX);
    lib_str_lower(chosen);
    domain = chosen;
  }
  char prefix[NINI_TEXT_SIZE] = "";
  nini_prefix(m, prefix);
  char full[NNTP_LINE_SIZE * 2];
  lib_snprintf(full, sizeof full, "%s%s", prefix, login);
  // With the setting off the check gets a null address instead of the peer's.
  const char *addr = nini_int(m, NINI_G_AUTHENT_IP) ? m->who.peer_name : nullptr;
  bool fallback_tried = false;
  // At most two passes. The first asks the user database; if that refuses, old_pophost may add the
  // user, and the second pass repeats the check, since only user_check_login_ip fills in the
  // session's token. A second refusal returns with the database's reason.
  for (;;) {
    if (user_check_login_ip(domain, full, password, &m->who.user, reason, size, addr)) break;
    if (fallback_tried) return 0;
    fallback_tried = true;
    char why[NNTP_LINE_SIZE] = "";
    if (!old_pophost(m, domain, user, password, why)) {
      // Without a POP3 server the helper's own refusal stands.
      if (nini_str(m, NINI_POPHOST)[0]) lib_ncpy(reason, why, size - 1);
      return 0;
    }
  }
  utoken *t = m->who.user;
  imsg("user: login utoken newsdisabled (%s)\n", utoken_get(t, "newsdisabled"));
  m->reset_day = pophost_rday(utoken_get(t, "rday"));
  m->acc.auth_monthly = lib_size_parse_double(utoken_get(t, "newsquota"));
  m->acc.auth_daily = lib_size_parse_double(utoken_get(t, "news_daily"));
  m->user_postlimit = (int)lib_size_parse_double(utoken_get(t, "news_postlimit"));
  const char *disabled = utoken_get(t, "disabled");
  if (disabled && disabled[0]) {
    // Copied before the token is freed, since the text was obtained from it.
    lib_ncpy(reason, disabled, size - 1);
    // A refused login leaves no user on the session.
    mlink_user_free(m);
    return 0;
  }
  // "newsquota" takes precedence; "news_monthly" counts only when the former gives 0.
  if (m->acc.auth_monthly == 0) {
    m->acc.auth_monthly = lib_size_parse_double(utoken_get(t, "news_monthly"));
    imsg("user: (%s) monthly limit (%gmb)\n", user, m->acc.auth_monthly / 1000000);
  }
  // Usage, limits and the spammer list go by the session's user name: it is the name that
  // logged in, not the typed one with its domain part.
  mlink_set_user_name(m, login);
  return 1;
}

int nntp_cmd_authinfo(mlink *m, const char *arg, const char *line) {
  char domain[NNTP_LINE_SIZE];
  const char *name = nini_domain_name(mlink_vini(m));
  lib_ncpy(domain, name ? name : "", NNTP_LINE_MAX);
  lib_str_lower(domain);
  // Any AUTHINFO, even a malformed one, first ends the login before it: its usage is settled and
  // its token dropped, so two users' usage never mixes on one session.
  nntp_usage_save(m);
  mlink_user_free(m);
  if (!arg) arg = "";
  if (lib_stricmp(arg, "user") == 0) {
    char user[MLINK_TEXT];
    third_word(line, user, MLINK_TEXT);
    // The name stays on the session for the PASS command, which takes its user from there and not
    // from its own line.
    mlink_set_user_name(m, user);
    nntp_printf(m, "381 Helo %s password required\r\n", m->who.user_name);
    return 1;
  }
  if (lib_stricmp(arg, "pass") != 0) {
    nntp_printf(m, "501 invalid syntax (%s)\r\n", arg);
    return 0;
  }
  secret_buf password;
  third_word(line, password.text, (int)sizeof password.text);
  char reason[NNTP_LINE_SIZE] = "";
  const char *deny = nini_str(m, NINI_G_ACCESS_DENY_MSG);
  if (news_user_login(m, domain, m->who.user_name, password.text, reason, (int)sizeof reason)) {
    mlink_user_token_close(m);
    mini_usergroup(&m->acc);
    imsg("mini_usergroup, access is now (%s)\n", mlink_read_groups(m));
    // Stays set until the user's limits have accepted the connection, so a refusal by
    // nntp_user_limit leaves the session still needing a login.
    m->login_required = 1;
    if (nntp_user_limit(m, m->who.user_name, reason)) {
      imsg("nntp_login done, access is now (%s)\n", mlink_read_groups(m));
      nntp_printf(m, "281 Authorization accepted\r\n");
      m->login_required = 0;
      proxy_after_login(m);
      return 1;
    }
    imsg("limit: rejected login %s\n", reason);
    // The password was right but a limit refused, so the user attached by news_user_login is taken
    // off again.
    mlink_user_free(m);
    nntp_printf(m, "501 %s %s\r\n", reason, deny);
    return 0;
  }
  clib_passfail_add(m->who.peer_name);
  // Holds back the reply to a failed login by 200 ms. It blocks the calling thread, so no lock
  // should be held here.
  lib_sleep_ms(BAD_PASSWORD_MS);
  // Without a configured message the reply names the user and domain; with one it carries only the
  // reason and that message.
  if (!deny[0])
    nntp_printf(m, "452 Login Failed %s domain %s %s\r\n", m->who.user_name, domain, reason);
  else
    nntp_printf(m, "452 %s %s\r\n", reason, deny);
  return 0;
}

int nntp_setused_skip(mlink *m) {
  int delay = nini_int(nullptr, NINI_G_AUTHENT_SETDELAY);
  // A delay of 0 turns the throttle off: each call may write, and no slot is used.
  if (delay == 0) return 0;
  const char *user = m->who.user_name;
  // Without a user name there is nobody to write usage for.
  if (!user[0]) return 1;
  int now = now_s();
  // Held over both the search and the update, so two sessions of one user cannot both decide to
  // write.
  mutex_guard lock(MUTEX_RECENT);
  for (setused_slot &s : g_setused) {
    if (!s.user || strcmp(s.user, user) != 0) continue;
    int ago = now - s.when;
    // With a delay of 300, a write 400 seconds ago allows a new one and restarts the clock. One
    // 100 seconds ago is skipped and keeps its time, so frequent calls do not postpone the next
    // write.
    if (ago >= delay) {
      imsg("setused: not skipping because user (%s) was set %d seconds ago\n", user, ago);
      s.when = now;
      return 0;
    }
    imsg("setused: skipping because user (%s) was set %d seconds ago\n", user, ago);
    return 1;
  }
  // For a user not in the table, the first free or stale slot from 1 on is taken. If there is
  // none, slot 0 is overwritten, and the user it held counts as never written.
  setused_slot *slot = &g_setused[0];
  for (int i = 1; i < SETUSED_SLOTS; i++) {
    if (!g_setused[i].user || now - g_setused[i].when > SETUSED_STALE) {
      slot = &g_setused[i];
      break;
    }
  }
  if (slot->user) DFREE(slot->user);
  // A copy of its own, because the entry must outlive the session whose name it is.
  slot->user = DSTRDUP(user);
  slot->when = now;
  return 0;
}

int nntp_setused_reset(void) {
  mutex_guard lock(MUTEX_RECENT);
  for (setused_slot &s : g_setused) {
    if (s.user) DFREE(s.user);
    s = setused_slot{};
  }
  return 1;
}

int nntp_newsused_save(mlink *m) {
  // The order matters: nntp_setused_skip records a write when it returns 0, so it is asked last,
  // once the other conditions hold.
  if (!m->user_usage || !nini_int(nullptr, NINI_G_AUTHENT_SETUSED) || nntp_setused_skip(m)) return 0;
  char value[64];
  // Stored in thousands and rounded: a month's count of 2500000 becomes "2500".
  lib_snprintf(value, sizeof value, "%.0f", m->user_usage->month.load() / 1000);
  newsused_set(m, "newsused", value);
  return 1;
}

int nntp_hourly_usage(mlink *m) {
  int now = now_s();
  if (now - m->usage_saved < 3601) return 1;
  // Set before the save and whatever its result, so a skipped or switched-off write is tried again
  // only after another hour.
  m->usage_saved = now;
  nntp_newsused_save(m);
  return 1;
}

int nntp_cmd_xwide(mlink *m, const char *, const char *line) {
  char shown[NNTP_LOG_TEXT];
  // The line carries a password, so the log gets the masked form while limit_xwide_cmd gets the
  // original.
  imsg("limit: IN %s\n", mask_log_text(line, shown, (int)sizeof shown));
  char answer[LIMIT_TEXT_SIZE] = "";
  limit_xwide_cmd(m->who.peer_name, line, answer);
  imsg("limit: OUT %s\n", answer);
  // The answer goes in as an argument, not as the format, so a percent sign in it stays plain
  // text.
  nntp_reply_direct(m, "%s\r\n", answer);
  return 1;
}
