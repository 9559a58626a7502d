// The usage records of an NNTP session: the user's (or, before a login, the peer's) record and
// the matched area's, the charge of every reply byte to them, the throttle to the session's
// speed and the refusal of a session that passed a limit.
#include <string.h>
#include <time.h>

#include "common/misc.h"
#include "news/news.h"
#include "news/link/mlink.h"
#include "news/nntp/nntp.h"
#include "news/nntp/nntp_int.h"
#include "news/settings/nini.h"
#include "runtime/emsg.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_size.h"
#include "runtime/lib_text.h"
#include "runtime/limit.h"
#include "runtime/lstat.h"
#include "runtime/tcplib.h"

namespace {

enum { THROTTLE_SLOT = 21, USED_LOG_CHANNEL = 16, USED_LOG_MIN_BYTES = 1000 };
// Buffered feed replies are charged when they leave, or once this many bytes wait.
enum { FEED_CHARGE_BYTES = 65536 };

int now_s() { return (int)time(nullptr); }

}  // namespace

void nntp_usage_charge(mlink *m) {
  int bytes = m->usage_pending;
  if (bytes == 0) return;
  m->usage_pending = 0;
  char reason[NNTP_LINE_SIZE];
  limit_add_bytes(m->user_usage, bytes, reason);
  limit_add_bytes(m->area_usage, bytes, reason);
}

int nntp_user_limit(mlink *m, const char *name, char *reason) {
  if (m->user_usage) {
    emsg("duplicate loginerror\n");
    MY_ABORT();
  }
  nntp_usage_charge(m);  // bytes sent before the login are not the user's
  char key[NNTP_LINE_SIZE];
  const char *domain = nini_domain_name(mlink_vini(m));
  if (nini_int(m, NINI_G_LIMIT_DOMAIN) && domain && domain[0])
    lib_snprintf(key, sizeof key, "%s@%.15s", name, domain);
  else
    lib_ncpy(key, name, NNTP_LINE_MAX);
  limit_limits lim{m->acc.user_daily, m->acc.user_monthly, m->acc.user_con};
  m->user_usage = limit_login(key, &lim, 0, m->reset_day);
  if (!m->user_usage) {
    // Without a usage record nothing would be counted or limited.
    lib_snprintf(reason, NNTP_LINE_SIZE, "%.60s Name too long for usage limits (at most %d characters)",
                 key, (int)LIMIT_NAME_MAX);
  } else if (limit_add_bytes(m->user_usage, 0, reason)) {
    nntp_slow(m);
    return 1;
  }
  int force = m->acc.force;
  nntp_usage_save(m);
  m->acc.force = force;
  return 0;
}

int nntp_usage_save(mlink *m) {
  if (!m) return 0;
  // Before the records are let go: the last one out may free them.
  nntp_usage_charge(m);
  m->login_required = 1;
  if (m->user_usage) {
    long long written = m->link ? m->link->bytes_out : 0;
    if (written > USED_LOG_MIN_BYTES)
      emsg_channel(USED_LOG_CHANNEL, "user=%s ip=%s used=%d monthly=%.0fk\n", m->who.user_name,
                   m->who.peer_name, (int)written, m->user_usage->month.load() / 1000);
    nntp_newsused_save(m);
    limit_logout(m->user_usage, 0);
    m->user_usage = nullptr;
  }
  if (m->area_usage) {
    limit_logout(m->area_usage, 0);
    m->area_usage = nullptr;
  }
  return 1;
}

int nntp_slow(mlink *m) {
  if (!m) return 0;
  double limit = lib_size_parse_double(nini_str(m, NINI_G_SLOW_BYTES));
  if (limit <= 0 || !m->user_usage) return 1;
  double month = m->user_usage->month.load();
  if (month <= limit) return 1;
  m->acc.speed = (int)lib_size_parse_bytes(nini_str(m, NINI_G_SLOW_SPEED));
  imsg("slow: User has exceeded g_slow_size %f>%f, so setting speed to %d\n", month, limit,
       m->acc.speed);
  return 1;
}

int nntp_limit_check(mlink *m, double bytes) {
  if (!m) return 0;
  if (m->feed_ok) return 1;
  struct {
    limit_entry *record;
    const char *label;
  } checks[] = {{m->user_usage, "userlimit"}, {m->area_usage, "arealimit"}};
  for (const auto &c : checks) {
    char reason[NNTP_LINE_SIZE];
    reason[0] = 0;
    if (limit_add_bytes(c.record, bytes, reason)) continue;
    emsg("%s: %s\n", c.label, reason);
    emsg_limit("%s: %s\n", c.label, reason);
    nntp_printf(m, "502 %s\r\n", reason);
    set_closing(m, 1);
    return 0;
  }
  return 1;
}

int nntp_write(mlink *m, const char *data, int len) {
  if (!m || !m->link || !data || len <= 0) return 0;
  lstat_mark mark;
  lstat_start(&mark, THROTTLE_SLOT);
  misc_bytes_out_add(len);
  if (!m->uncounted) {
    // A feed's replies wait in the channel's buffer until its window's flush, which charges them:
    // a short reply charged at once cost three atomic adds on a record that all links from one
    // address share. A feed's own limits are never checked; any other session is charged at once.
    m->usage_pending += len;
    if (!m->feed_ok || !m->link->flush_hook || m->usage_pending >= FEED_CHARGE_BYTES)
      nntp_usage_charge(m);
  }
  int now = now_s();
  if (now - m->window_start > 10) {
    m->window_start = now - 1;
    m->window_bytes = 0;
  }
  int speed = m->acc.speed;
  int result = 0;
  bool failed = false;
  if (speed > 0 && (long long)(now - m->window_start) * speed < (long long)len + m->window_bytes) {
    for (int done = 0; done < len;) {
      int piece = len - done < speed ? len - done : speed;
      result = tcp_write(m->link, data + done, piece);
      if (result != piece) {
        failed = true;
        break;
      }
      done += piece;
      m->window_bytes += piece;
      lib_sleep_ms(1000);
    }
  } else {
    result = tcp_write(m->link, data, len);
    failed = result != len;
    m->window_bytes += len;
  }
  lstat_stop(&mark, THROTTLE_SLOT);
  if (failed) nntp_write_failed(m);
  return result;
}
