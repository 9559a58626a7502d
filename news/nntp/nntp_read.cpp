// Group and article selection for readers: GROUP, LISTGROUP, NEXT, LAST, STAT, HEAD, BODY and
// ARTICLE. Stored bodies are in wire form (dot-stuffed CR LF lines) and go out as stored.
#include "news/nntp/nntp_read.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>

#include "news/intake/item.h"
#include "news/link/mlink.h"
#include "news/nntp/nntp.h"
#include "news/nntp/nntp_int.h"
#include "news/nntp/proxy.h"
#include "news/settings/nini.h"
#include "news/store/db.h"
#include "news/store/group.h"
#include "news/store/group_list.h"
#include "news/store/hist.h"
#include "news/store/index.h"
#include "runtime/emsg.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/lstat.h"
#include "runtime/mutex.h"

namespace {

std::atomic<int> g_mid_requests{0};
std::atomic<int> g_mixups{0};
std::atomic<int> g_bodies_stored{0};
std::atomic<int> g_bodies_fetched{0};

// Said with an article not found while the group indexes are rebuilt.
constexpr char k_rebuilding[] = ", the article store is being rebuilt, try again later";

// A reply of several parts leaves in one write; its first line goes to the log.
int send_reply(mlink *m, const std::string &text) {
  if (!m->link || text.empty()) return 0;
  int r = nntp_write(m, text.data(), (int)text.size());
  if (!m->quiet) nntp_log_reply(text.c_str());
  return r;
}

// One write of a reply in progress; log_line (its status line) on the first.
int send_part(mlink *m, const char *data, int len, const char *log_line) {
  if (!m->link) return 0;
  int r = nntp_write(m, data, len);
  if (log_line && !m->quiet) nntp_log_reply(log_line);
  return r;
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
  char buf[NNTP_LINE_SIZE];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// The read list allows the name; "" means the session has no list.
bool read_list_allows(mlink *m, const char *lower_name) {
  const char *groups = mlink_read_groups(m);
  return !groups[0] || lib_list_match_trim(groups, lower_name);
}

// The global group mask (g_groups) allows the name.
bool mask_allows(const char *name) {
  mutex_guard lock(MUTEX_MISC);
  const char *mask = nini_groups_mask();
  return !mask || lib_list_match(mask, name);
}

void login_refusal(mlink *m, const char *name) {
  char msg[NNTP_LINE_SIZE];
  nini_str_copy(m, NINI_G_ACCESS_MSG, msg, (int)sizeof msg);
  if (msg[0])
    nntp_printf(m, "480 login, %s %s\r\n", msg, m->login_reason);
  else
    nntp_printf(m, "480 authentication required to read (%s) %s\r\n", name, m->login_reason);
}

bool stored_id_differs(const char *arg, const header_set &hs) {
  const char *stored = hs.slot[HDR_MESSAGE_ID].value;
  return arg[0] == '<' && lib_stricmp(arg, stored ? stored : "") != 0;
}

// The id the history gave belongs to another article: forget it there and refuse.
int mid_mismatch(mlink *m, const char *arg, const header_set &hs) {
  const char *stored = hs.slot[HDR_MESSAGE_ID].value;
  char text[NNTP_LINE_SIZE];
  lib_snprintf(text, (int)sizeof text, "430 Message id miss match (%s) (%s)", arg, stored ? stored : "");
  emsg("%s\n", text);
  nntp_printf(m, "%s\r\n", text);
  hist_remove(arg);
  g_mixups++;
  return 0;
}

const char *id_of(const header_set &hs) {
  const char *id = hs.slot[HDR_MESSAGE_ID].value;
  return id ? id : "";
}

// An article whose ids can be read: `article` moves there and the 223 reply goes out.
bool try_stat(mlink *m, int gid, int num) {
  header_set hs;
  int len = 0;
  char *head = item_head_ids(gid, num, &hs, &len);
  if (!head) {
    item_free_headers(&hs);
    return false;
  }
  item_free_text(head);
  m->article = num;
  nntp_printf(m, "223 %d %s article retrieved - request text separately\r\n", num, id_of(hs));
  item_free_headers(&hs);
  return true;
}

// LAST's walk down from number from to low: the first live record whose ids can be read gets
// the 223 reply. A block is read from below the number, and a number without an index file
// skips to the file below, so a gap costs a few reads rather than one per number.
bool last_live(mlink *m, int gid, int low, int from) {
  if (low < 1) low = 1;
  for (int n = from; n >= low;) {
    int base = n - (IDX_BLOCK_RECS - 1);
    int file_first = n / IDX_FILE_RECS * IDX_FILE_RECS;
    if (base < file_first) base = file_first;
    if (base < low) base = low;
    idx_block *b = index_get_mblock(gid, base, __FILE__, __LINE__);
    if (!b) {
      // No file holds base, or it ends below it: nothing from base up to n either.
      n = base - 1;
      continue;
    }
    int top = b->first + b->count - 1 < n ? b->first + b->count - 1 : n;
    int found = 0;
    for (int k = top; k >= b->first && !found; k--)
      if (idx_rec_live(&b->recs[k - b->first])) found = k;
    idx_block_release(b);
    if (found) {
      if (try_stat(m, gid, found)) return true;
      n = found - 1;
      continue;
    }
    n = base - 1;
  }
  return false;
}

}  // namespace

int nntp_pull_keep(int gid) {
  if (gid >= 0) group_set_read(gid, 1);
  return 1;
}

int nntp_pull_wait(int gid) {
  int (*wait)(int) = nntp_plug_get()->pull_trigger_wait;
  return wait ? wait(gid) : 1;
}

// ---- Rights and numbers ----

int nntp_number(const char *text) {
  long long v = 0;
  const char *p = text ? text : "";
  while (*p == ' ') p++;
  for (; *p >= '0' && *p <= '9'; p++)
    if (v <= INT_MAX) v = v * 10 + (*p - '0');
  return v > INT_MAX ? INT_MAX : (int)v;
}

int nntp_can_read_group(mlink *m, int gid) {
  if (!group_exists(gid)) return 0;
  char lower[GROUP_TEXT_SIZE];
  return read_list_allows(m, group_name_lower(gid, lower));
}

int nntp_can_read_article(mlink *m, int gid, int num) {
  if (nntp_can_read_group(m, gid)) return 1;
  // A crosspost may be readable through one of its other groups.
  header_set hs;
  int len = 0;
  char *head = item_head_ids(gid, num, &hs, &len);
  int ok = 0;
  group_list list{};
  if (head && hs.slot[HDR_XREF].value && hist_parse_xref(hs.slot[HDR_XREF].value, &list))
    for (int i = 0; i < list.count && !ok; i++) ok = nntp_can_read_group(m, list.gid[i]);
  item_free_text(head);
  item_free_headers(&hs);
  return ok;
}

// The current group outlives a login that AUTHINFO has since ended: nothing of it, and no
// article, is read until the next login.
int nntp_login_dropped(mlink *m) {
  if (!m->login_required) return 0;
  nntp_printf(m, "480 authentication is still required\r\n");
  return 1;
}

int nntp_can_read_any(mlink *m) {
  if (m->login_required) return 0;
  int max = group_max_gid();
  bool any = false;
  for (int gid = 0; gid <= max; gid++) {
    if (!group_exists(gid)) continue;
    any = true;
    if (nntp_can_read_group(m, gid)) return 1;
  }
  return any ? 0 : 1;
}

// ---- Lookup ----

namespace {

// The lookup of an article argument; rights: a message-id must lead to an article the session
// may read (the control protocol's own reads skip that).
int select_item(mlink *m, const char *arg, int *gid, int *num, int *by_id, char *err, bool rights) {
  arg = arg ? arg : "";
  *by_id = 0;
  if (m->group < 0 && arg[0] != '<') {
    lib_ncpy(err, "412 no newsgroup selected - find", NNTP_ERR_SIZE - 1);
    return 0;
  }
  if (arg[0] == '<') {
    if (!hist_lookup(arg, gid, num, 1) || (rights && !nntp_can_read_article(m, *gid, *num))) {
      lib_snprintf(err, NNTP_ERR_SIZE, "430 no such article found %.200s", arg);
      return 0;
    }
    *by_id = 1;
    return 1;
  }
  if (arg[0]) m->article = nntp_number(arg);
  *gid = m->group;
  *num = m->article;
  return 1;
}

// rec: the index record the head was found by, for the body of the same command.
char *find_item(mlink *m, const char *arg, int *gid, int *num, header_set *hs, int *head_len, char *err,
                bool rights, IdxRec *rec) {
  memset(hs, 0, sizeof *hs);
  *head_len = 0;
  int by_id = 0;
  if (!select_item(m, arg, gid, num, &by_id, err, rights)) return nullptr;
  char *head = item_head_ids_rec(*gid, *num, hs, head_len, rec);
  if (!head) {
    item_free_headers(hs);
    lib_snprintf(err, NNTP_ERR_SIZE, "%d no such article number (%s) in this group%s", by_id ? 430 : 423,
                 arg ? arg : "", db_rebuild_running() ? k_rebuilding : "");
    return nullptr;
  }
  return head;
}

}  // namespace

int nntp_item_select(mlink *m, const char *arg, int *gid, int *num, int *by_id, char *err) {
  return select_item(m, arg, gid, num, by_id, err, true);
}

char *nntp_item_find(mlink *m, const char *arg, int *gid, int *num, header_set *hs, int *head_len, char *err) {
  IdxRec rec;
  return find_item(m, arg, gid, num, hs, head_len, err, true, &rec);
}

// ---- GROUP and LISTGROUP ----

int nntp_cmd_group(mlink *m, const char *arg, const char *line) {
  const char *name = arg ? arg : "";
  if (m->login_required) {
    login_refusal(m, name);
    return 0;
  }
  int gid = group_find(name);
  if (gid < 0) {
    nntp_printf(m, "411 no such newsgroup (%.200s)\r\n", name);
    return 0;
  }
  if (!mask_allows(name)) {
    nntp_printf(m, "411 no such newsgroup (%.200s) - g_groups setting\r\n", name);
    return 0;
  }
  if (nntp_can_read_group(m, gid)) {
    if (proxy_group_command(m, line, name)) return 1;
    nntp_pull_wait(gid);
    int low = 0, high = 0, count = 0;
    group_settled_range(gid, &low, &high, &count);
    m->group = gid;
    m->article = low;
    nntp_printf(m, "211 %d %d %d %.200s selected (items,min,max)\r\n", count, low, high, name);
    return 1;
  }
  m->group_denials++;
  int code = m->group_denials == 1 ? 480 : m->group_denials == 2 ? 411 : 502;
  char msg[NNTP_LINE_SIZE];
  nini_str_copy(m, NINI_G_ACCESS_MSG, msg, (int)sizeof msg);
  if (msg[0])
    nntp_printf(m, "%d %s\r\n", code, msg);
  else
    nntp_printf(m, "%d access denied, (%.80s)\r\n", code, mlink_read_groups(m));
  return 0;
}

int nntp_cmd_listgroup(mlink *m, const char *arg, const char *line) {
  const char *name = arg ? arg : "";
  int gid = m->group;
  if (name[0]) {
    // The rights come before the proxy: in proxy mode every later command goes upstream
    // unchecked, so a refused group must not open it.
    if (m->login_required) {
      login_refusal(m, name);
      return 0;
    }
    char lower[GROUP_TEXT_SIZE];
    lib_ncpy(lower, name, GROUP_TEXT_SIZE - 1);
    lib_str_lower(lower);
    bool allowed = mask_allows(name) && read_list_allows(m, lower);
    if (allowed && proxy_group_command(m, line, name)) return 1;
    gid = allowed ? group_find(name) : -1;
    if (gid >= 0 && !nntp_can_read_group(m, gid)) gid = -1;
  } else if (gid >= 0 && nntp_login_dropped(m)) {
    return 0;
  } else if (proxy_group_command(m, line, "")) {
    return 1;
  }
  if (gid < 0) {
    nntp_printf(m, "411 not currently in group or group not found (%s)\r\n", name);
    return 0;
  }
  if (name[0]) nntp_pull_wait(gid);
  int low = 0, high = 0, count = 0;
  group_settled_range(gid, &low, &high, &count);
  // Selecting by name makes it the current group, as a reader that enters with LISTGROUP
  // and then asks for the overview expects.
  if (name[0]) {
    m->group = gid;
    m->article = low;
  }
  std::string out = "211 list of article numbers follow\r\n";
  bool first = true;
  idx_cursor c;
  idx_cursor_init(&c, gid, low - 1);
  imsg("idx_start: r=%d \n", low - 1);
  char num[16];
  for (int n = 0; idx_next(&c, &n, high, __FILE__, __LINE__);) {
    int len = snprintf(num, sizeof num, "%d\r\n", n);
    out.append(num, (size_t)len);
    if ((int)out.size() > NNTP_LISTGROUP_FLUSH) {
      send_part(m, out.data(), (int)out.size(), first ? "211 list of article numbers follow" : nullptr);
      first = false;
      out.clear();
      if (get_closing(m)) break;
    }
  }
  idx_cursor_free(&c);
  out += ".\r\n";
  send_part(m, out.data(), (int)out.size(), first ? "211 list of article numbers follow" : nullptr);
  return 1;
}

// ---- NEXT, LAST, STAT ----

int nntp_cmd_next(mlink *m, const char *, const char *) {
  if (m->group < 0) {
    nntp_printf(m, "412 no newsgroup selected - next\r\n");
    return 0;
  }
  if (nntp_login_dropped(m)) return 0;
  int high = group_settled_high(m->group);
  int from = m->article;
  for (int tries = 0; tries < NNTP_WALK_MAX; tries++) {
    idx_cursor c;
    idx_cursor_init(&c, m->group, from);
    int n = 0;
    bool found = idx_next(&c, &n, high, __FILE__, __LINE__);
    idx_cursor_free(&c);
    if (!found) break;
    m->article = n;
    if (try_stat(m, m->group, n)) return 1;
    from = n;
  }
  nntp_printf(m, "421 no next article in this group\r\n");
  return 1;
}

int nntp_cmd_last(mlink *m, const char *, const char *) {
  if (m->group < 0) {
    nntp_printf(m, "412 no newsgroup selected - last\r\n");
    return 0;
  }
  if (nntp_login_dropped(m)) return 0;
  int low = 0, high = 0, count = 0;
  group_settled_range(m->group, &low, &high, &count);
  // Nothing lies above the high mark: a current number far past it (set by STAT or ARTICLE
  // with any number) would otherwise be walked down one try at a time.
  int from = m->article - 1 < high ? m->article - 1 : high;
  if (last_live(m, m->group, low, from)) return 1;
  nntp_printf(m, "421 no previous article found\r\n");
  return 1;
}

int nntp_cmd_stat(mlink *m, const char *arg, const char *) {
  arg = arg ? arg : "";
  // A message-id names its article wherever it lies, so it needs no group (and moves nothing).
  if (m->group < 0 && arg[0] != '<') {
    nntp_printf(m, "412 no newsgroup selected - stat\r\n");
    return 0;
  }
  if (nntp_login_dropped(m)) return 0;
  int gid = 0, num = 0, len = 0;
  header_set hs;
  char err[NNTP_ERR_SIZE];
  char *head = nntp_item_find(m, arg, &gid, &num, &hs, &len, err);
  if (!head) {
    imsg("stat: %s\n", err);
    nntp_printf(m, "%s\r\n", err);
    return 0;
  }
  item_free_text(head);
  nntp_printf(m, "223 %d %s article retrieved - request head and body separately.\r\n", num, id_of(hs));
  item_free_headers(&hs);
  return 1;
}

// ---- HEAD, BODY, ARTICLE ----

int nntp_cmd_head(mlink *m, const char *arg, const char *) {
  arg = arg ? arg : "";
  nntp_pull_keep(m->group);
  if (nntp_login_dropped(m)) return 0;
  int gid = 0, num = 0, len = 0;
  header_set hs;
  char err[NNTP_ERR_SIZE];
  char *head = nntp_item_find(m, arg, &gid, &num, &hs, &len, err);
  if (!head) {
    imsg("%s\n", err);
    nntp_printf(m, "%s\r\n", err);
    return 0;
  }
  if (nini_int(m, NINI_G_LIMIT_NOHEAD)) m->uncounted = 1;
  imsg("head: p1=(%s) mid=(%s)\n", arg, id_of(hs));
  int r = 1;
  if (stored_id_differs(arg, hs)) {
    r = mid_mismatch(m, arg, hs);
  } else {
    if (arg[0] == '<') imsg("head: mid check successful\n");
    std::string out = format("221 %d %s article retrieved - head follows\r\n", num, id_of(hs));
    out.append(head, (size_t)len);
    if (len == 0 || head[len - 1] != '\n') out += "\r\n";
    out += ".\r\n";
    send_reply(m, out);
  }
  m->uncounted = 0;
  item_free_text(head);
  item_free_headers(&hs);
  return r;
}

namespace {

// BODY's lookup and send; checks are the caller's.
int body_reply(mlink *m, const char *arg, bool rights) {
  int gid = 0, num = 0, len = 0;
  header_set hs;
  char err[NNTP_ERR_SIZE];
  IdxRec rec;
  char *head = find_item(m, arg, &gid, &num, &hs, &len, err, rights, &rec);
  if (!head) {
    imsg("body: could not get index %s\n", err);
    nntp_printf(m, "%s\r\n", err);
    return 0;
  }
  item_free_text(head);
  imsg("body: record retrieved, now trying to get data\n");
  std::string first = format("222 %d %s article retrieved - body follows\r\n", num, id_of(hs));
  nntp_body_send(m, &hs, gid, num, nullptr, 0, first.c_str(), &rec);
  item_free_headers(&hs);
  return 1;
}

}  // namespace

int nntp_body(mlink *m, const char *arg, const char *) {
  nntp_pull_keep(m->group);
  group_count_read(m->group);
  if (!nntp_limit_check(m, 0)) return 0;
  if (nntp_login_dropped(m)) return 0;
  return body_reply(m, arg, true);
}

int nntp_body_noauth(mlink *m, const char *arg) { return body_reply(m, arg, false); }

int nntp_cmd_article(mlink *m, const char *arg, const char *line) {
  lstat_mark mark;
  lstat_start(&mark, NNTP_TIMING_ARTICLE);
  int r = nntp_article(m, arg, line);
  lstat_stop(&mark, NNTP_TIMING_ARTICLE);
  return r;
}

int nntp_article(mlink *m, const char *arg, const char *) {
  arg = arg ? arg : "";
  if (!nntp_limit_check(m, 0)) return 0;
  if (nntp_login_dropped(m)) return 0;
  nntp_pull_keep(m->group);
  group_count_read(m->group);
  int gid = 0, num = 0, len = 0;
  header_set hs;
  char err[NNTP_ERR_SIZE];
  IdxRec rec;
  char *head = find_item(m, arg, &gid, &num, &hs, &len, err, true, &rec);
  if (!head) {
    imsg("article: %s\n", err);
    nntp_printf(m, "%s\r\n", err);
    return 0;
  }
  int r = 1;
  if (stored_id_differs(arg, hs)) {
    r = mid_mismatch(m, arg, hs);
  } else {
    g_mid_requests++;
    std::string first = format("220 %d %s article retrieved - header and body follows\r\n", num, id_of(hs));
    nntp_body_send(m, &hs, gid, num, head, len, first.c_str(), &rec);
  }
  item_free_text(head);
  item_free_headers(&hs);
  return r;
}

// ---- The body streamer ----

int nntp_body_send(mlink *m, header_set *hs, int gid, int num, const char *head, int head_len, const char *first_line,
                   const IdxRec *rec) {
  char err[NNTP_ERR_SIZE] = "";
  int not_fetched = 0;
  ReadHandle *h = rec ? item_body_from(gid, rec, &not_fetched, err) : item_body_open(gid, num, nullptr, &not_fetched, err);
  if (!h) {
    // While the group indexes are rebuilt a body not indexed yet is in the store all the same:
    // a peer is not asked for it, nor is the article given up when no peer has it.
    if (not_fetched && db_rebuild_running()) {
      nntp_printf(m, "430 body not found yet%s\r\n", k_rebuilding);
      return 1;
    }
    if (not_fetched) {
      g_bodies_fetched++;
      imsg("body: item_body_open failed - so trying a live send\n");
      imsg("Fetching body on the fly %s:%d\n", lib_nonnull(group_name_ptr(gid)), num);
      if (auto fetch = nntp_plug_get()->fetch_body) return fetch(m, hs, gid, num, head, head_len, first_line);
      nntp_printf(m, "430 %s\r\n", err);
      return 1;
    }
    nntp_printf(m, "430 %s\r\n", err);
    return 1;
  }
  // The status line, the head and the first piece of the body leave in one write; a small
  // article leaves whole with its end line.
  std::string lead(first_line);
  if (head) {
    lead.append(head, (size_t)head_len);
    if (head_len == 0 || head[head_len - 1] != '\n') lead += "\r\n";
    lead += "\r\n";
  }
  g_bodies_stored++;
  const int cap = (int)lead.size() + NNTP_BODY_PIECE;
  // Not zeroed: only the bytes read into it leave.
  std::unique_ptr<char[]> buf(new char[(size_t)cap + 8]);
  memcpy(buf.get(), lead.data(), lead.size());
  int fill = (int)lead.size();
  bool first = true;
  char last = '\n';
  long long body_bytes = 0;
  int fault = 0;
  char gname[GROUP_TEXT_SIZE];
  group_name(gid, gname);
  bool broken = false;
  for (;;) {
    int n = db_read_data(h, buf.get() + fill, cap - fill, &fault, err);
    if (n < 0 || (n == 0 && fault)) {
      broken = true;
      break;
    }
    if (n == 0) break;
    last = buf[(size_t)fill + (size_t)n - 1];
    body_bytes += n;
    fill += n;
    if (fill < cap) continue;
    send_part(m, buf.get(), fill, first ? first_line : nullptr);
    first = false;
    fill = 0;
    if (get_closing(m)) break;
  }
  if (broken) {
    // A body that does not read whole is never served short, nor dropped from the index: the
    // store tried it from the file again, and it may read whole once the file is mended.
    char info[NNTP_ERR_SIZE] = "";
    db_read_info(h, info);
    if (db_read_damage_new(h))
      emsg("Damaged body of %s:%d refused (%s) %s\n", gname, num, err, info);
    else
      imsg("Damaged body of %s:%d refused (%s) %s\n", gname, num, err, info);
    item_body_close(h);
    if (first) {
      nntp_printf(m, "430 %s\r\n", err);
    } else {
      // Part of it went out already: the link ends without the end line, so the reader sees a
      // broken reply, not a short article.
      set_closing(m, 1);
    }
    return 1;
  }
  nntp_loguse_write(m, gname, num, head_len + (int)body_bytes);
  item_body_close(h);
  if (last != '\n') {
    memcpy(buf.get() + fill, "\r\n", 2);
    fill += 2;
  }
  memcpy(buf.get() + fill, ".\r\n", 3);
  send_part(m, buf.get(), fill + 3, first ? first_line : nullptr);
  group_add_read_bytes(m->group, (int)(body_bytes / 1000));
  return 1;
}

// ---- Counters ----

char *mid_stats(char *buf) {
  lib_snprintf(buf, NNTP_ERR_SIZE, " Mid Requests %d, mixups %d", g_mid_requests.load(), g_mixups.load());
  return buf;
}

void nntp_body_counts(int *stored, int *fetched) {
  *stored = g_bodies_stored.load();
  *fetched = g_bodies_fetched.load();
}
