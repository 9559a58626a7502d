// The list commands of the NNTP service: LIST and its variants, NEWGROUPS, NEWNEWS, XGTITLE and
// the hierarchy walk YELVAN, the date of NEWGROUPS and NEWNEWS, and the batched reply writer the
// list and overview commands share.
#include <ctype.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "news/link/mlink.h"
#include "news/nntp/nntp.h"
#include "news/nntp/nntp_int.h"
#include "news/nntp/nntp_read.h"
#include "news/settings/nini.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_date.h"
#include "runtime/lib_file.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_path.h"

// ---- Batched replies ----

void nntp_out_begin(nntp_out *o, mlink *m) {
  o->m = m;
  o->size = NNTP_OUT_SIZE;
  o->flush_at = NNTP_OUT_FLUSH;
  o->buf = (char *)DMALLOC(o->size + 1);
  o->fill = 0;
  o->sent = 0;
}

int nntp_out_flush(nntp_out *o) {
  mlink *m = o->m;
  if (!m->link || m->closing) {
    o->fill = 0;
    return 0;
  }
  if (o->fill == 0) return 1;
  o->buf[o->fill] = 0;
  nntp_write(m, o->buf, o->fill);
  if (o->sent++ == 0 && !m->quiet) nntp_log_reply(o->buf);
  o->fill = 0;
  return m->link && !m->closing;
}

char *nntp_out_room(nntp_out *o, int need) {
  if (need > o->size) return nullptr;
  if (o->fill + need > o->size) nntp_out_flush(o);
  return o->buf + o->fill;
}

int nntp_out_add(nntp_out *o, const char *text, int len) {
  if (len <= 0) return o->m->link && !o->m->closing;
  if (len > o->size) {
    // Longer than the buffer: what waits, then the piece on its own.
    if (!nntp_out_flush(o)) return 0;
    nntp_write(o->m, text, len);
    o->sent++;
    return o->m->link && !o->m->closing;
  }
  char *at = nntp_out_room(o, len);
  memcpy(at, text, (size_t)len);
  o->fill += len;
  if (o->fill > o->flush_at) return nntp_out_flush(o);
  return o->m->link && !o->m->closing;
}

int nntp_out_printf(nntp_out *o, const char *fmt, ...) {
  char line[NNTP_LINE_SIZE + 2];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n < 0) return 1;
  if (n >= (int)sizeof line) {
    n = NNTP_REPLY_CUT;
    line[n++] = '\r';
    line[n++] = '\n';
    line[n] = 0;
  }
  return nntp_out_add(o, line, n);
}

int nntp_out_end(nntp_out *o) {
  int r = nntp_out_flush(o);
  DFREE(o->buf);
  o->buf = nullptr;
  return r;
}

namespace {

const char *const k_login_refusal = "480 authentication required still\r\n";

// Listing needs a login first: the refusal is sent.
bool login_refused(mlink *m) {
  if (!m->login_required) return false;
  nntp_printf(m, "%s", k_login_refusal);
  return true;
}

// A group a list shows: it exists, is not hidden as empty, and the pattern (when given) and the
// session's read list take its lower-cased name.
bool listed(mlink *m, int gid, const char *pattern, bool hide_empty) {
  if (!group_exists(gid)) return false;
  if (hide_empty && group_hide_empty(gid)) return false;
  if (pattern && pattern[0]) {
    char lower[GROUP_TEXT_SIZE];
    if (!lib_list_match(pattern, group_name_lower(gid, lower))) return false;
  }
  return nntp_can_read_group(m, gid);
}

// A list over the group table: the status line, one line per listed group, the dot line.
template <class Line>
int list_groups(mlink *m, const char *status, const char *pattern, bool hide_empty, Line line_of) {
  nntp_out o;
  nntp_out_begin(&o, m);
  nntp_out_add(&o, status, (int)strlen(status));
  int top = group_max_gid() - 1;
  char text[GROUP_TEXT_SIZE];
  for (int gid = 0; gid <= top; gid++) {
    if (!listed(m, gid, pattern, hide_empty)) continue;
    line_of(gid, text);
    if (!nntp_out_add(&o, text, (int)strlen(text))) break;
  }
  nntp_out_add(&o, ".\r\n", 3);
  nntp_out_end(&o);
  return 1;
}

// The text of a time for the NEWGROUPS / NEWNEWS replies: its ctime without the line end.
char *time_text(time_t t, char *out) {
  char c[32] = "";
  lib_ctime_r(&t, c);
  if (!c[0]) return lib_ncpy(out, "INVALID DATE", 99);
  return lib_ncpy(out, c, 24);
}

// The date of words date and time; sends the 501 reply and gives 0 when it is not valid.
time_t date_or_refuse(mlink *m, const char *date, const char *time_word, int gmt) {
  time_t t = nntp_parse_date(date, time_word, gmt);
  if (t == 0) nntp_printf(m, "501 invalid date (%s %s)\r\n", date, time_word);
  return t;
}

// Word n (from 1) of a command line; 1 when it is there.
int word(const char *line, int n, char *out) {
  lib_str_word(out, line, n);
  return out[0] != 0;
}

}  // namespace

// ---- LIST ----

int nntp_cmd_list(mlink *m, const char *arg, const char *line) {
  const char *option = arg ? arg : "";
  if (!option[0] || lib_stricmp(option, "active") == 0) return nntp_list_active(m, option, line, 0);
  if (lib_stricmp(option, "xactive") == 0) return nntp_list_active(m, option, line, 1);
  if (lib_stricmp(option, "active.times") == 0) return nntp_list_times(m);
  if (lib_stricmp(option, "newsgroups") == 0) return nntp_list_newsgroups(m, line);
  if (lib_stricmp(option, "subscriptions") == 0) return nntp_list_subscriptions(m);
  if (lib_stricmp(option, "overview.fmt") == 0) return nntp_list_overview_fmt(m);
  nntp_printf(m, "503 unknown list option (%s)\r\n", option);
  return 0;
}

int nntp_list_active(mlink *m, const char *, const char *line, int with_counts) {
  if (login_refused(m)) return 0;
  char pattern[NNTP_LINE_SIZE];
  word(line, 3, pattern);
  if (nini_int(m, NINI_G_LIMIT_NOHEAD)) m->uncounted = 1;
  char status[NNTP_LINE_SIZE + 32];
  lib_snprintf(status, sizeof status, "215 LIST ACTIVE %s\r\n", pattern);
  list_groups(m, status, pattern, true, [with_counts](int gid, char *text) {
    if (with_counts)
      group_active_count_line(gid, text);
    else
      group_active_line(gid, text);
  });
  m->uncounted = 0;
  return 1;
}

int nntp_list_times(mlink *m) {
  if (login_refused(m)) return 0;
  return list_groups(m, "215 LIST active.times\r\n", "", true,
                     [](int gid, char *text) { group_newgroups_line(gid, text); });
}

int nntp_list_newsgroups(mlink *m, const char *line) {
  if (login_refused(m)) return 0;
  char pattern[NNTP_LINE_SIZE];
  word(line, 3, pattern);
  return list_groups(m, "215 LIST newsgroups\r\n", pattern, true,
                     [](int gid, char *text) { group_newsgroups_line(gid, text); });
}

int nntp_list_subscriptions(mlink *m) {
  nntp_out o;
  nntp_out_begin(&o, m);
  nntp_out_printf(&o, "215 list subscriptions\r\n");
  char path[NINI_TEXT_SIZE];
  nini_work_file("subscrip.dat", path);
  if (FILE *f = fopen(path, "rb")) {
    char text[NNTP_LINE_SIZE];
    while (fgets(text, sizeof text, f)) {
      text[strcspn(text, "\r\n")] = 0;
      if (text[0] && !nntp_out_printf(&o, "%s\r\n", text)) break;
    }
    fclose(f);
  }
  nntp_out_add(&o, ".\r\n", 3);
  nntp_out_end(&o);
  return 1;
}

int nntp_list_overview_fmt(mlink *m) {
  static const char text[] =
      "215 information follows\r\n"
      "Subject:\r\n"
      "From:\r\n"
      "Date:\r\n"
      "Message-ID:\r\n"
      "References:\r\n"
      "Bytes:\r\n"
      "Lines:\r\n"
      "Xref:full\r\n"
      ".\r\n";
  nntp_out o;
  nntp_out_begin(&o, m);
  nntp_out_add(&o, text, (int)sizeof text - 1);
  nntp_out_end(&o);
  return 1;
}

// ---- XGTITLE ----

int nntp_cmd_xgtitle(mlink *m, const char *, const char *line) {
  if (login_refused(m)) return 0;
  char pattern[NNTP_LINE_SIZE];
  word(line, 2, pattern);
  nntp_out o;
  nntp_out_begin(&o, m);
  nntp_out_printf(&o, "282 list follows \r\n");
  int top = group_max_gid() - 1;
  char text[GROUP_TEXT_SIZE];
  for (int gid = 0; gid <= top; gid++) {
    if (!nntp_can_read_group(m, gid)) continue;
    group_newsgroups_line(gid, text);
    if (!text[0]) continue;
    // The pattern takes the whole line: name, tab and description.
    char bare[GROUP_TEXT_SIZE];
    lib_ncpy(bare, text, (int)strcspn(text, "\r\n"));
    if (pattern[0] && !lib_list_match(pattern, bare)) continue;
    if (!nntp_out_add(&o, text, (int)strlen(text))) break;
  }
  nntp_out_add(&o, ".\r\n", 3);
  nntp_out_end(&o);
  return 1;
}

// ---- YELVAN ----

int nntp_cmd_yelvan(mlink *m, const char *arg, const char *) {
  if (login_refused(m)) return 0;
  char prefix[NNTP_LINE_SIZE];
  lib_ncpy(prefix, arg ? arg : "", NNTP_LINE_MAX - 1);
  lib_str_lower(prefix);
  size_t plen = strlen(prefix);
  if (plen > 0 && prefix[plen - 1] != '.') {
    prefix[plen++] = '.';
    prefix[plen] = 0;
  }
  nntp_out o;
  nntp_out_begin(&o, m);
  nntp_out_printf(&o, "215 yelvan follows\r\n");
  char previous[GROUP_TEXT_SIZE] = "";
  int count = 0;
  int size = group_max_gid();
  char name[GROUP_TEXT_SIZE];
  char lower[GROUP_TEXT_SIZE];
  char text[GROUP_TEXT_SIZE];
  bool alive = true;
  for (int pos = 0; pos < size && alive; pos++) {
    int gid = group_sorted_locked(pos);
    if (gid < 0) break;
    if (!group_exists(gid)) continue;
    group_name(gid, name);
    lib_ncpy(lower, name, GROUP_TEXT_SIZE - 1);
    lib_str_lower(lower);
    if (strncmp(lower, prefix, plen) != 0 || !nntp_can_read_group(m, gid)) continue;
    const char *dot = strchr(name + plen, '.');
    if (dot) {
      char sub[GROUP_TEXT_SIZE];
      lib_ncpy(sub, name, (int)(dot - name));
      if (strcmp(sub, previous) != 0) {
        if (previous[0]) alive = nntp_out_printf(&o, "+ %s %d\r\n", previous, count);
        lib_ncpy(previous, sub, GROUP_TEXT_SIZE - 1);
        count = 1;
      } else {
        count++;
      }
    } else {
      group_active_count_line(gid, text);
      alive = nntp_out_add(&o, text, (int)strlen(text));
    }
  }
  if (alive && previous[0]) nntp_out_printf(&o, "+ %s %d\r\n", previous, count);
  nntp_out_add(&o, ".\r\n", 3);
  nntp_out_end(&o);
  return 1;
}

// ---- NEWGROUPS and NEWNEWS ----

time_t nntp_parse_date(const char *date, const char *time_word, int gmt) {
  char text[100];
  lib_snprintf(text, sizeof text, "%s%s", date ? date : "", time_word ? time_word : "");
  int len = (int)strlen(text);
  // [yy]yymmdd hhmmss: 12 to 14 digits, nothing else.
  if (len < 12 || len > 14) return 0;
  for (int i = 0; i < len; i++)
    if (!isdigit((unsigned char)text[i])) return 0;
  int ylen = len - 10;
  auto field = [&](int at, int n) {
    int v = 0;
    for (int i = 0; i < n; i++) v = v * 10 + (text[at + i] - '0');
    return v;
  };
  int year = field(0, ylen);
  if (year < 50) year += 100;
  if (year > 200) year -= 1900;
  if (year < 71 || year > 140) return 0;
  time_t now = time(nullptr);
  struct tm tm;
  if (gmt)
    lib_gmtime_r(&now, &tm);
  else
    lib_localtime_r(&now, &tm);
  tm.tm_year = year;
  tm.tm_mon = field(ylen, 2) - 1;
  tm.tm_mday = field(ylen + 2, 2);
  tm.tm_hour = field(ylen + 4, 2);
  tm.tm_min = field(ylen + 6, 2);
  tm.tm_sec = field(ylen + 8, 2);
  if (tm.tm_hour > 26 || tm.tm_min > 61 || tm.tm_sec > 61) return 0;
  if (gmt) return timegm(&tm);
  // Summer time as on the date asked, not as today: otherwise a date across the change is an hour off.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  if (t == (time_t)-1) return 0;
  return lib_time_add_offset(t);
}

int nntp_cmd_newgroups(mlink *m, const char *, const char *line) {
  char date[NNTP_LINE_SIZE], time_word[NNTP_LINE_SIZE], fourth[NNTP_LINE_SIZE], pattern[NNTP_LINE_SIZE];
  word(line, 2, date);
  word(line, 3, time_word);
  word(line, 4, fourth);
  int gmt = lib_stricmp(fourth, "GMT") == 0;
  if (gmt)
    word(line, 5, pattern);
  else
    lib_ncpy(pattern, fourth, NNTP_LINE_MAX);
  lib_str_lower(pattern);
  if (login_refused(m)) return 0;
  time_t t = date_or_refuse(m, date, time_word, gmt);
  if (!t) return 0;
  char when[100];
  time_text(t, when);
  imsg("newgroups time %lld %s\n", (long long)t, when);
  char status[200];
  lib_snprintf(status, sizeof status, "231 list of newsgroups created after %lld %s follows\r\n", (long long)t,
               when);

  // Gids follow creation: walk down from the top until the first older group.
  int top = group_max_gid() - 1;
  int start = top + 1;
  for (int gid = top; gid >= 0; gid--) {
    if (!group_exists(gid)) continue;
    if ((long long)group_ctime(gid) < (long long)t) break;
    start = gid;
  }
  nntp_out o;
  nntp_out_begin(&o, m);
  nntp_out_add(&o, status, (int)strlen(status));
  char text[GROUP_TEXT_SIZE];
  for (int gid = start; gid <= top; gid++) {
    if (!listed(m, gid, pattern, false) || (long long)group_ctime(gid) < (long long)t) continue;
    group_active_line(gid, text);
    if (!nntp_out_add(&o, text, (int)strlen(text))) break;
  }
  nntp_out_add(&o, ".\r\n", 3);
  nntp_out_end(&o);
  return 1;
}

int nntp_newnews_line(void *context, const char *message_id) {
  nntp_out *o = (nntp_out *)context;
  mlink *m = o->m;
  // Under a read list an id is listed only when one of its article's groups may be read.
  if (mlink_read_groups(m)[0]) {
    int gid = -1, number = 0;
    if (!hist_lookup(message_id, &gid, &number, 1) || !nntp_can_read_article(m, gid, number))
      return m->link && !m->closing;
  }
  return nntp_out_printf(o, "%s\r\n", message_id);
}

int nntp_cmd_newnews(mlink *m, const char *, const char *line) {
  char pattern[NNTP_LINE_SIZE], date[NNTP_LINE_SIZE], time_word[NNTP_LINE_SIZE], fifth[NNTP_LINE_SIZE];
  word(line, 2, pattern);
  lib_str_lower(pattern);
  word(line, 3, date);
  word(line, 4, time_word);
  word(line, 5, fifth);
  int gmt = lib_stricmp(fifth, "GMT") == 0;
  if (login_refused(m)) return 0;
  time_t t = date_or_refuse(m, date, time_word, gmt);
  if (!t) return 0;
  char when[100];
  time_text(t, when);
  imsg("newnews time %lld %s\n", (long long)t, when);
  nntp_out o;
  nntp_out_begin(&o, m);
  nntp_out_printf(&o, "230 list of newsarticles created after %lld %s follows\r\n", (long long)t, when);
  // The history keeps 32-bit times: a later date asks for nothing rather than wrapping to before 1970.
  // The history gives what came later than its time: one second back takes in the second asked,
  // as NEWGROUPS does, so a client asking from its last look misses nothing of that second.
  int since = t > (time_t)INT_MAX ? INT_MAX : (int)(t - 1);
  // The history calls back without its lock held; the ids collect in the batch.
  hist_newnews(since, nntp_newnews_line, &o, pattern);
  nntp_out_add(&o, ".\r\n", 3);
  nntp_out_end(&o);
  return 1;
}
