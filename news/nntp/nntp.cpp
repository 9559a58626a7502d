// The NNTP session thread: who the peer is, the connection limits, the connect-time access
// decision, the greeting, the command loop; the reply writer and the day's session records.
#include "news/nntp/nntp.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "common/clib_server.h"
#include "news/news.h"
#include "news/link/mask.h"
#include "news/link/mlink.h"
#include "news/nntp/nntp_int.h"
#include "news/settings/mini.h"
#include "news/settings/nini.h"
#include "news/settings/setdomain.h"
#include "runtime/dfopen.h"
#include "runtime/dstr.h"
#include "runtime/emsg.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/limit.h"
#include "runtime/lstat.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"
#include "runtime/trace.h"

namespace {

// The product's web address in the standard greeting.
constexpr const char *k_web_address = "https://zarvonews.example";

std::atomic<int> connection_count{0};
std::atomic<int> last_max_error{0};       // seconds of the last session-maximum error line
std::atomic<int> iplogin_logged{0};       // an ip-login refusal was logged as an error once

FILE *today_file = nullptr;  // guarded by FMISC

int now_s() { return (int)time(nullptr); }


// The peer name is read by other sessions' walks of the list, so it changes under LINK.
void set_peer_name(mlink *m, const char *name) {
  mutex_guard lock(MUTEX_LINK);
  lib_ncpy(m->who.peer_name, name, NNTP_STATUS_MAX);
}

// Formats a reply line. A text longer than the line limit (or a failed format) is cut and still
// ends with CR LF, so the client never waits for a line end that does not come. The length.
int reply_vformat(char *buf, const char *fmt, va_list ap) {
  int n = vsnprintf(buf, NNTP_LINE_SIZE + 1, fmt, ap);
  if (n >= 0 && n <= NNTP_LINE_MAX) return n;
  emsg("FATAL,WRITE INMSG ERROR TOO LONG\n");
  if (n < 0) buf[0] = 0;
  int keep = (int)strnlen(buf, NNTP_REPLY_CUT);
  buf[keep] = '\r';
  buf[keep + 1] = '\n';
  buf[keep + 2] = 0;
  return keep + 2;
}

// g_news_max_sessions as m's view has it (NULL: the global one).
int max_sessions(mlink *m) {
  int max = nini_int(m, NINI_G_NEWS_MAX_SESSIONS);
  return max > 0 ? max : NNTP_MAX_SESSIONS;
}

// Whether one more NNTP session (m, marked NNTP) passes g_news_max_sessions (250 when 0); with
// keep_on_refusal clear, a refused m is unmarked before anyone else can count it.
int over_max_sessions(mlink *m, bool keep_on_refusal, int *count, int *max) {
  *max = max_sessions(m);
  mutex_guard lock(MUTEX_LINK);
  int type_was = m->type;
  mlink_set_type(m, LINK_NNTP);
  *count = mlink_count_type(m);
  bool over = *count > *max;
  if (over && !keep_on_refusal) mlink_set_type(m, type_was);
  return over ? 1 : 0;
}

// The refusal of a session over the maximum; 1 when refused. Without answer nothing is sent:
// a TLS client waits for a handshake, and a clear-text line would reach it as garbage.
int max_sessions_refused(mlink *m, bool keep_on_refusal, bool answer = true) {
  int count = 0, max = 0;
  if (!over_max_sessions(m, keep_on_refusal, &count, &max)) return 0;
  char text[NNTP_LINE_SIZE];
  lib_snprintf(text, sizeof text,
               "already %d/%d users connected sorry, setting G_NEWS_MAX_SESSIONS", count, max);
  if (answer) nntp_printf(m, "550 Login failed - 2 %.500s\r\n", text);
  int now = now_s();
  int last = last_max_error.load();
  if (now - last > 60 && last_max_error.compare_exchange_strong(last, now))
    emsg("Rejected user %.500s\n", text);
  imsg("Rejected user %.500s\n", text);
  return 1;
}

void append_idle(mlink *m) {
  char buf[NNTP_STATUS_MAX + 1];
  lib_ncpy(buf, m->status, NNTP_STATUS_MAX);
  lib_ncat(buf, " - idle", NNTP_STATUS_MAX);
  mlink_set_status(m, buf);
}

// Steps up to the greeting; 0 when the session ends before its commands.
int session_open(mlink *m) {
  tcp_channel *ch = m->link;
  char addr[TCP_TEXT_SIZE] = "";
  tcp_getip(ch, addr);
  lib_ncpy(m->who.peer_addr, addr, (int)sizeof m->who.peer_addr - 1);
  m->last_command = now_s();
  int minutes = nini_int(nullptr, NINI_G_NNTP_TIMEOUT);
  if (minutes <= 0) minutes = NNTP_TIMEOUT_MIN;
  int read_ms = minutes * 60000;
  tcp_set_timeout(ch, read_ms);
  ch->write_timeout_ms = read_ms < NNTP_WRITE_TIMEOUT_MS ? read_ms : NNTP_WRITE_TIMEOUT_MS;
  tcp_nodelay(ch, 1);
  set_peer_name(m, m->who.peer_addr);
  if (!m->who.peer_addr[0]) {
    char et[TCP_TEXT_SIZE];
    imsg("nntp: getip Failed for that socket %d %s\n", ch->sock, tcp_errstr(ch, et));
    return 0;
  }
  char local[TCP_TEXT_SIZE] = "";
  tcp_getmyip(ch, local);
  lib_ncpy(m->who.local_addr, local, (int)sizeof m->who.local_addr - 1);
  if (nini_int(m, NINI_G_LOOKUP_NAMES)) {
    char name[CLIB_LOOKUP_ANSWER] = "";
    int start = now_s();
    clib_lookup_cached(m->who.peer_addr, name);
    int took = now_s() - start;
    if (name[0]) set_peer_name(m, name);
    if (took > 2) imsg("dns_getname %.500s %.500s took %d seconds\n", m->who.peer_addr, name, took);
  }

  mlink_set_status(m, "news_link2");
  if (ch->secure) {
    char reason[TCP_TEXT_SIZE] = "";
    tcp_set_blocking(ch, 0);
    if (!tcp_ssl_start(ch, 1, nini_param(m, NINI_VDOMAIN, "name"), nullptr, reason)) {
      imsg("nntp: ssl failed %s\n", reason);
      return 0;
    }
    m->ssl = 1;
  }

  char deny[ACCESS_DENY_SIZE] = "";
  if (nini_access_denied(&m->acc, deny)) {
    nntp_reply_direct(m, "550 %.500s\r\n", deny);
    return 0;
  }

  mlink_set_status(m, "news_link3");
  setdomain(&m->acc, m->who.local_addr, 1);
  int perip = nini_int(m, NINI_G_CON_PERIP);
  if (perip > 0) {
    int others = mlink_count_host(m);
    if (others >= perip) {
      char text[NNTP_LINE_SIZE];
      lib_snprintf(text, sizeof text,
                   "already %d/%d users connected sorry, setting G_CON_PERIP (%s)", others, perip,
                   m->who.peer_name);
      nntp_printf(m, "550 Login failed - 1 %.500s\r\n", text);
      imsg("Rejected user %.500s\n", text);
      return 0;
    }
  }

  if (max_sessions_refused(m, true)) return 0;

  m->group = -1;
  char greeting[NNTP_GREETING_SIZE];
  lib_snprintf(greeting, sizeof greeting, "200 ZarvoNews %.500s (Version %.500s) %s posting OK\r\n",
               nini_param(m, NINI_VDOMAIN, "name"), NEWS_VERSION, k_web_address);
  imsg("ZarvoNews %s, User connected (%s) (%s)\n", NEWS_VERSION, m->who.peer_addr, m->who.local_addr);
  char hit[NINI_SHORT_SIZE];
  if (match_single(m->who.peer_name, NINI_G_LOG_TCP_READ, hit, 0)) ch->trace_reads = 1;
  if (match_single(m->who.peer_name, NINI_G_LOG_TCP_WRITE, hit, 0)) ch->trace_writes = 1;
  mlink_set_status(m, "news_link4");
  const char *welcome = nini_str(m, NINI_WELCOME);
  if (welcome[0]) lib_snprintf(greeting, sizeof greeting, "200 %.500s\r\n", welcome);

  if (!nntp_access_check(m, greeting)) return 0;
  nntp_reply_direct(m, "%.900s", greeting);
  nntp_limit_check(m, 0);
  nntp_slow(m);
  mlink_set_status(m, "news_link5");
  TRACE("nntp_command_mode");
  return 1;
}

// The texts of the loop's rare branches live in frames of their own: the loop's frame stays on
// the stack of every idle reader for as long as it waits.
[[gnu::noinline]] void log_read_failed(mlink *m) {
  char et[TCP_TEXT_SIZE];
  imsg("Closing NNTP connection and readline failed (%s) %s\n", m->who.peer_name, tcp_errstr(m->link, et));
}

[[gnu::noinline]] void log_command_line(const char *line) {
  // A password line reads the same in the log whatever the client's letter case.
  if (lib_stristr(line, "authinfo pass")) {
    imsg("nntp: In: authinfo pass ******\n");
    return;
  }
  char shown[NNTP_LOG_TEXT];
  imsg("nntp: In: %s\n", mask_log_text(line, shown, (int)sizeof shown));
}

void command_loop(mlink *m) {
  tcp_channel *ch = m->link;
  // A usage refusal at the greeting has already answered; there is nothing to wait for.
  while (!get_closing(m)) {
    if (news_exiting()) break;
    // Stream replies leave together once nothing more waits: a peer that sends a window of
    // articles and then waits for answers gets them at once; one that never pauses gets them in
    // bursts, so they neither pile up here nor keep it waiting.
    if (ch->buffered && (!tcp_line_ready(ch, 0) || tcp_outbuf_len(ch) >= NNTP_STREAM_FLUSH)) {
      tcp_flush(ch);
      // A window the store could not keep ended the stream with its flush.
      if (get_closing(m)) break;
    }
    static_assert(sizeof m->line == NNTP_LINE_SIZE, "the commands take lines this long");
    char *line = m->line;
    if (!tcp_read_line(ch, line, NNTP_LINE_SIZE)) {
      log_read_failed(m);
      break;
    }
    if (news_exiting()) {
      imsg("Closing NNTP connection as is_exit occurred %s\n", m->who.peer_name);
      break;
    }
    if (!nntp_limit_check(m, 0)) {
      imsg("Closing NNTP connection as nntp_limit_add occurred %s\n", m->who.peer_name);
      break;
    }
    if (!m->quiet) log_command_line(line);
    m->last_command = now_s();
    mlink_touch(m);
    nntp_command(m, line);
    append_idle(m);
    if (get_closing(m)) {
      imsg("Closing NNTP connection as get_closing was true %s\n", m->who.peer_name);
      break;
    }
    nntp_hourly_usage(m);
  }
}

// The end of every session, whichever way it leaves: the day's record, the usage records, the
// view and the record itself.
struct session_end {
  mlink *m;
  ~session_end() {
    mlink_set_status(m, "news_link6");
    imsg("Closing NNTP connection to (%s) is_exit=%d\n", m->who.peer_name, news_exiting());
    TRACE("nntp_exiting");
    nntp_today_rec(m);
    nntp_usage_save(m);
    nini_link_release(&m->acc);
    // The last line read may be a login's: it does not stay behind in the freed record.
    explicit_bzero(m->line, sizeof m->line);
    mlink_free(&m);
    TRACE("nntp_exit2");
  }
};

}  // namespace

int nntp_reply_direct(mlink *m, const char *fmt, ...) {
  if (!m || !m->link) return 0;
  char buf[NNTP_LINE_SIZE + 2];
  va_list ap;
  va_start(ap, fmt);
  int n = reply_vformat(buf, fmt, ap);
  va_end(ap);
  if (tcp_write(m->link, buf, n) == n) return n;
  nntp_write_failed(m);
  return 0;
}

void nntp_write_failed(mlink *m) {
  if (get_closing(m) && m->link->sock == -1) return;
  // A client that takes no reply would hold the thread one write limit per queued command.
  imsg("nntp: reply write failed or timed out, ending the session (%s)\n", m->who.peer_name);
  set_closing(m, 1);
  tcp_close(m->link);
}

// ---- Session thread ----

int news_link(mlink *m) {
  if (!m) return 1;
  mlink_set_status(m, "news_link");
  connection_count++;
  mlink_start(m);
  TRACE("nntp_scmd");
  session_end end{m};
  if (!m->link) return 1;
  if (session_open(m)) command_loop(m);
  return 1;
}

void news_link_proc(void *arg) { news_link((mlink *)arg); }

int nntp_session_admit(mlink *m) {
  if (!m) return 0;
  // The accept loop's own thread must not wait on a slow client: the refusal is one short line
  // into an empty socket buffer, with a short write limit all the same.
  int write_was = m->link ? m->link->write_timeout_ms : 0;
  if (m->link) m->link->write_timeout_ms = NNTP_ADMIT_WRITE_MS;
  // A TLS connection is closed without a byte; inside TLS the limit is checked again after the
  // handshake, where the refusal can be read.
  int refused = max_sessions_refused(m, false, !(m->link && m->link->secure));
  if (m->link) m->link->write_timeout_ms = write_was;
  return refused ? 0 : 1;
}

int nntp_sessions_full(void) { return mlink_live_of_type(LINK_NNTP) >= max_sessions(nullptr) ? 1 : 0; }

int nntp_connection_count(void) { return connection_count.load(); }

// ---- Access decision ----

int nntp_access_check(mlink *m, char *greeting) {
  access_link *a = &m->acc;
  mini_usergroup(a);
  imsg("limit: mini_usergroup done, force %d\n", a->force);
  imsg("limit: usergroup groups (%s) daily=%gk monthly=%gm\n", mlink_read_groups(m),
       a->user_daily / 1000, a->user_monthly / 1000000);

  char reason[NNTP_LINE_SIZE] = "";
  if (nntp_user_limit(m, m->who.peer_name, reason)) {
    dmsg("limit: ip login succeeded, groups (%s) daily=%gk monthly=%gm\n", mlink_read_groups(m),
         a->user_daily / 1000, a->user_monthly / 1000000);
  } else {
    emsg_limit("limit: rejected iplogin force=%d %s\n", a->force, reason);
    int expected = 0;
    if (iplogin_logged.compare_exchange_strong(expected, 1))
      emsg("limit: rejected iplogin %s - setting login_required \n", reason);
    else
      imsg("limit: rejected iplogin %s - setting login_required \n", reason);
    m->login_required = 1;
    if (a->force) mlink_set_read_groups(m, "!*");
    lib_snprintf(greeting, NNTP_GREETING_SIZE, "201 Login required, %s\r\n", reason);
    mlink_set_login_reason(m, reason);
  }

  const char *groups = mlink_read_groups(m);
  size_t glen = strlen(groups);
  if (strcmp(groups, "!*") == 0 || (glen > 3 && strcmp(groups + glen - 3, ",!*") == 0))
    m->login_required = 1;
  dmsg("access_read (%s) %s\n", groups, m->login_required ? "Login Required" : "No login needed");

  char area[ACCESS_AREA_SIZE] = "";
  int got_area = mini_area(a, area);
  dmsg("limit: gotarea %d, force %d\n", got_area, a->force);
  if (got_area) {
    limit_limits lim{a->area_daily, a->area_monthly, a->area_con};
    if (m->area_usage) limit_logout(m->area_usage, 0);
    m->area_usage = limit_login(area, &lim, 0, 0);
    if (!m->area_usage) {
      // Without a usage record the area's limits would not hold.
      lib_snprintf(reason, sizeof reason, "Area name too long for usage limits (%.60s)", area);
      emsg("limit: rejected arealogin %s\n", reason);
      nntp_printf(m, "501 %s\r\n", reason);
      return 0;
    }
    if (!a->force) m->login_required = 0;
    imsg("limit: access_read_area (%s) %s max.ncon=%d current=%d\n", mlink_read_groups(m),
         m->login_required ? "Login Required" : "No login needed",
         m->area_usage ? m->area_usage->connection_limit.load() : 0,
         m->area_usage ? m->area_usage->connections.load() : 0);
    if (!limit_add_bytes(m->area_usage, 0, reason)) {
      emsg_limit("limit: rejected arealogin %s\n", reason);
      emsg("limit: rejected arealogin %s\n", reason);
      nntp_printf(m, "501 %s\r\n", reason);
      return 0;
    }
  }

  char host[NINI_TEXT_SIZE] = "";
  char entry[NINI_SHORT_SIZE] = "";
  if (nini_feed_host(m->who.peer_name, host)) {
    m->feed_ok = 1;
    lib_ncpy(m->feed_host, host, MLINK_TEXT - 1);
    imsg("feed: matched (%s) %s \n", m->who.peer_name, m->feed_host);
  } else if (nini_match_list(m->who.peer_addr, NINI_G_ACCESS_FEED, entry) ||
             nini_match_list(m->who.peer_name, NINI_G_ACCESS_FEED, entry)) {
    m->feed_ok = 1;
    lib_ncpy(m->feed_host, entry, MLINK_TEXT - 1);
    imsg("feed: matched (%s) %s\n", m->who.peer_name, m->feed_host);
  }

  char allow[NINI_SHORT_SIZE] = "";
  if (!m->feed_ok && !got_area && !nini_match_list_all(m->who.peer_name, NINI_G_ACCESS_ALLOW, allow)) {
    if (strcmp(m->who.peer_name, "127.0.0.1") != 0) {
      nntp_printf(m, "501 g_access_allow blocked access to (%s)\r\n", m->who.peer_name);
      imsg("limit: 501 g_access_allow blocked access to (%s)\r\n", m->who.peer_name);
      return 0;
    }
    imsg("allowing 127.0.0.1 despite allow setting\n");
  }

  char hit[NINI_SHORT_SIZE] = "";
  if (nini_match_list(m->who.peer_name, NINI_G_ACCESS_HEADER, hit)) {
    m->feed_ok = 1;
    m->header_feed = 1;
  }
  return 1;
}

int nntp_realip(mlink *m, const char *addr, const char *local_addr, const char *host) {
  if (!m) return 0;
  if (!addr) addr = "";
  m->who.realip = 1;
  set_peer_name(m, addr);
  char deny[ACCESS_DENY_SIZE] = "";
  if (nini_access_denied(&m->acc, deny)) {
    nntp_reply_direct(m, "550 %.500s\r\n", deny);
    return 0;
  }
  setdomain(&m->acc, local_addr ? local_addr : "", 1);
  if (host && host[0]) setdomain(&m->acc, host, 0);
  int limit = nini_int(m, NINI_G_CON_PERIP_LUMBRIN);
  if (limit > 0) {
    int count = mlink_count_host(m);
    if (count > limit) {
      char text[NNTP_LINE_SIZE];
      lib_snprintf(text, sizeof text,
                   "already %d/%d users connected sorry, setting G_CON_PERIP rip(%s)", count, limit,
                   addr);
      nntp_printf(m, "550 Login failed - %.500s\r\n", text);
      return 0;
    }
  }
  char reply[NNTP_GREETING_SIZE];
  lib_snprintf(reply, sizeof reply, "200 Welcome real user (%s)\r\n", addr);
  int login_was = m->login_required;
  nntp_usage_save(m);
  if (!nntp_access_check(m, reply)) return 0;
  if (!login_was) m->login_required = 0;
  nntp_printf(m, "%s", reply);
  return 1;
}

// ---- Reply writer ----

void nntp_log_reply(const char *reply) {
  // A reply may echo the client's line: its secrets and control bytes never reach the log.
  char line[NNTP_LINE_SIZE];
  lib_ncpy(line, reply, (int)strcspn(reply, "\r\n") < NNTP_LINE_MAX ? (int)strcspn(reply, "\r\n") : NNTP_LINE_MAX);
  char shown[NNTP_LOG_TEXT];
  imsg("nntp: InOut: %s\n", mask_log_text(line, shown, (int)sizeof shown));
}

int nntp_printf(mlink *m, const char *fmt, ...) {
  if (!m || !m->link) return 0;
  char buf[NNTP_LINE_SIZE + 2];
  va_list ap;
  va_start(ap, fmt);
  int n = reply_vformat(buf, fmt, ap);
  va_end(ap);
  return nntp_reply_text(m, buf, n) > 0 ? n : 0;
}

int nntp_reply_text(mlink *m, const char *text, int len) {
  if (!m || !m->link) return 0;
  int r = nntp_write(m, text, len);
  if (!m->quiet) nntp_log_reply(text);
  return r;
}

// ---- Day's session records ----

int nntp_today_rec(mlink *m) {
  if (!m || !nini_int(nullptr, NINI_G_LOG_TODAY)) return 1;
  mutex_guard lock(MUTEX_FMISC);
  if (!today_file) {
    char path[NINI_TEXT_SIZE];
    today_file = DFOPEN(nini_work_file("today.rec", path), "a");
    if (!today_file) return 0;
  }
  fprintf(today_file, "%s %s@%s %d %d\n", m->who.peer_name, m->who.user_name, m->who.domain,
          now_s() - m->started, mlink_active_ms(m));
  fflush(today_file);
  return 1;
}

namespace {

void today_close_locked() {
  if (today_file) DFCLOSE(today_file);
  today_file = nullptr;
}

}  // namespace

int today_rotate(void) {
  mutex_guard lock(MUTEX_FMISC);
  today_close_locked();
  char today[NINI_TEXT_SIZE], yesterday[NINI_TEXT_SIZE];
  nini_work_file("today.rec", today);
  nini_work_file("yesterday.rec", yesterday);
  // rename() replaces the old file in one step; without a today.rec it is simply removed.
  if (access(today, F_OK) == 0)
    dfrename(today, yesterday, __FILE__, __LINE__);
  else
    remove(yesterday);
  return 1;
}

int today_close(void) {
  mutex_guard lock(MUTEX_FMISC);
  today_close_locked();
  return 1;
}

int nntp_records_close(void) {
  mutex_guard lock(MUTEX_FMISC);
  today_close_locked();
  return 1;
}
