// The POST command, the post log and the posting limits.
#include "news/nntp/post.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "news/intake/item.h"
#include "news/news.h"
#include "news/news_hooks.h"
#include "news/link/hide.h"
#include "news/link/mlink.h"
#include "news/nntp/nntp.h"
#include "news/nntp/nntp_feed.h"
#include "news/nntp/proxy.h"
#include "news/settings/nini.h"
#include "news/settings/nlib.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_match.h"
#include "runtime/lib_size.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"

namespace {

struct post_counter {
  char *key;
  int posts;
  int refused;
  post_counter *next;
};

constexpr size_t k_head_piece = 16384;  // spool bytes read at a time for its head

post_counter *g_counters;  // MISC
int g_spool;               // MISC

// The headers of a post that the handler reads.
struct post_head {
  std::string groups, subject, from, mid;
};

long long file_size(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 ? (long long)st.st_size : -1;
}

// The 24-character local time of ctime without its line end.
std::string ctime_text() {
  time_t now = time(nullptr);
  char buf[64];
  ctime_r(&now, buf);
  buf[strcspn(buf, "\n")] = 0;
  return buf;
}

// Reads the header of the spool with the store's own header parser, so the groups checked are
// the groups the store will file the post under, however oddly the head is written.
int read_head(const char *path, post_head *h) {
  FILE *f = DFOPEN(path, "rb");
  if (!f) return 0;
  item *it = item_alloc(nullptr);
  std::string piece(k_head_piece, '\0');
  for (size_t n; !it->header_done && (n = fread(piece.data(), 1, piece.size(), f)) > 0;)
    item_header_lines(it, piece.data(), (int)n);
  DFCLOSE(f);
  // Ends a last line that came without its line end, as the store does at the end of a head.
  if (!it->header_done) {
    char end[] = "\r\n";
    item_header_lines(it, end, 2);
  }
  item_process_headers(it);
  auto value = [it](int slot) {
    const char *v = it->headers.slot[slot].value;
    return std::string(v ? v : "");
  };
  h->groups = value(HDR_NEWSGROUPS);
  h->subject = value(HDR_SUBJECT);
  h->from = value(HDR_FROM);
  h->mid = value(HDR_MESSAGE_ID);
  item_free(it);
  return 1;
}

void rotate_post_rec() {
  char from[NINI_TEXT_SIZE], to[NINI_TEXT_SIZE], name[32];
  nini_home_file("post41.rec", to);
  remove(to);
  for (int n = POST_LOG_KEEP - 1; n >= 1; n--) {
    if (n == 1)
      nini_home_file("post.rec", from);
    else {
      snprintf(name, sizeof name, "post%d.rec", n);
      nini_home_file(name, from);
    }
    snprintf(name, sizeof name, "post%d.rec", n + 1);
    nini_home_file(name, to);
    if (rename(from, to) == 0) imsg("post: Rotate (%s) -> (%s)\n", from, to);
  }
}

void log_post(mlink *m, const post_head &h) {
  char name[NINI_TEXT_SIZE];
  if (!nini_int(nullptr, NINI_G_POST_REC_DAYS)) {
    char path[NINI_TEXT_SIZE];
    if (file_size(nini_home_file("post.rec", path)) > POST_LOG_ROTATE) rotate_post_rec();
  }
  if (nini_int(nullptr, NINI_G_POST_REC_DISABLED)) return;
  FILE *f = DFOPEN(post_rec_name(name, (int)sizeof name), "ab");
  if (!f) return;
  fprintf(f, "%s\t%s\t%s:%s\t%s\t", ctime_text().c_str(), h.mid.c_str(), m->who.user_name, m->who.peer_name,
          h.from.c_str());
  if (nini_int(nullptr, NINI_G_POST_REC_NOSUBJECT))
    fprintf(f, "\r\n");
  else
    fprintf(f, "%.20s\t\r\n", h.subject.c_str());
  DFCLOSE(f);
}

void log_limit(const char *reason, const post_head &h) {
  char path[NINI_TEXT_SIZE];
  nini_home_file("post_limit.log", path);
  if (file_size(path) > POST_LOG_ROTATE) remove(path);
  FILE *f = DFOPEN(path, "ab");
  if (!f) return;
  fprintf(f, "%s\t%s\t%s\t%s\t%s\t%s\t\r\n", ctime_text().c_str(), reason, h.mid.c_str(), h.groups.c_str(),
          h.from.c_str(), h.subject.c_str());
  DFCLOSE(f);
}

// Removes the spool it owns when the handler returns, whichever way.
// A session's posts share one spool file, emptied by each post's open: a new file a post cost
// the file system an inode allocation each time. It goes with the session.
struct spool_file {
  char path[POST_TEXT_SIZE] = "";
  bool keep = false;
  ~spool_file() {
    if (path[0] && !keep) remove(path);
  }
};

char *spool_path(int n, char *path) {
  char name[64];
  snprintf(name, sizeof name, "post_%d.tmp", n);
  return nini_home_file(name, path);
}

int spool_free(mlink *m) {
  if (m && m->post_spool > 0) {
    char path[NINI_TEXT_SIZE];
    remove(spool_path(m->post_spool, path));
    m->post_spool = 0;
  }
  return 1;
}

int read_reply(tcp_channel *ch, char *line, int size) { return tcp_read_line(ch, line, size) ? 1 : 0; }

// Steps 13 to 16 of a post handed to an upstream server.
void post_upstream(mlink *m, const char *spool, bool replicate) {
  tcp_channel *up = proxy_link(m);
  char line[POST_LINE + 3];
  tcp_write(up, "POST\r\n", 6);
  if (!read_reply(up, line, POST_LINE)) {
    nntp_printf(m, "550 PROXY FAILED reading response\r\n");
    return;
  }
  imsg("proxy: GotPOST1  (%s)\n", line);
  imsg("proxy: Posting message to group (%s)\n", m->proxy ? m->proxy->group : "");
  if (atoi(line) != 340) {
    nntp_printf(m, "%s\r\n", line);
    return;
  }
  if (!nini_int(nullptr, NINI_G_NO_PROXY_USER) && m->who.user_name[0]) {
    char scrambled[HIDE_TEXT_SIZE];
    hide_user_scramble(m->who.user_name, scrambled);
    char text[HIDE_TEXT_SIZE + 20];
    int n = lib_snprintf(text, sizeof text, "X-Proxy-User: %s\r\n", scrambled);
    tcp_write(up, text, n);
  }
  FILE *f = DFOPEN(spool, "rb");
  if (!f) {
    nntp_printf(m, "550 cannot open (%s) %s\r\n", spool, strerror(errno));
    emsg("550 cannot open (%s) %s\n", spool, strerror(errno));
    return;
  }
  for (size_t n; (n = fread(line, 1, POST_LINE, f)) > 0;)
    if (tcp_write(up, line, (int)n) != (int)n) break;
  DFCLOSE(f);
  tcp_write(up, ".\r\n", 3);
  if (!read_reply(up, line, POST_LINE)) {
    nntp_printf(m, "550 PROXY FAILED reading response\r\n");
  } else {
    imsg("proxy: GotPOST2  (%s)\n", line);
    nntp_printf(m, "%s\r\n", line);
  }
  if (replicate) {
    tcp_write(up, "QUIT\r\n", 6);
    read_reply(up, line, POST_LINE);
    proxy_free(m);
  }
}

}  // namespace

char *post_rec_name(char *buf, int size) {
  char name[32] = "post.rec";
  if (nini_int(nullptr, NINI_G_POST_REC_DAYS)) {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    snprintf(name, sizeof name, "post_%d.rec", tm.tm_mday);
  }
  char path[NINI_TEXT_SIZE];
  lib_ncpy(buf, nini_home_file(name, path), size - 1);
  return buf;
}

int nntp_spammers_load(const char *user) {
  char path[NINI_TEXT_SIZE];
  FILE *f = DFOPEN(nini_home_file("spammers.dat", path), "r");
  if (!f) return 0;
  char who[POST_SPAMMER_NAME + 1];
  lib_ncpy(who, user, POST_SPAMMER_NAME);
  char line[POST_LINE];
  int found = 0;
  while (!found && fgets(line, sizeof line, f)) {
    line[strcspn(line, "#")] = 0;
    char *word = line + strspn(line, " \t\r\n");
    word[strcspn(word, " \t\r\n")] = 0;
    found = word[0] && lib_stricmp(word, who) == 0;
  }
  DFCLOSE(f);
  return found;
}

int nntp_post_add_file(mlink *m, FILE *out) {
  const char *name = nini_str(m, NINI_POST_ADD);
  if (!name[0]) return 0;
  FILE *f = DFOPEN(name, "r");
  if (!f) return 0;
  char line[POST_LINE];
  while (fgets(line, sizeof line, f)) {
    line[strcspn(line, "\r\n")] = 0;
    fprintf(out, "%s\r\n", line);
  }
  DFCLOSE(f);
  return 1;
}

namespace {

struct copy_ctx {
  FILE *out;
};

int add_header_line(void *ctx, const char *value) {
  fprintf(((copy_ctx *)ctx)->out, "%s\r\n", value);
  return 1;
}

struct strip_ctx {
  const char *line;
  bool hit;
};

int strip_match(void *ctx, const char *value) {
  strip_ctx *s = (strip_ctx *)ctx;
  const char *colon = strchr(value, ':');
  std::string name = colon ? std::string(value, (size_t)(colon - value)) : std::string(value);
  name += ":";
  if (lib_strnicmp(s->line, name.c_str(), (int)name.size()) == 0) {
    s->hit = true;
    return 0;
  }
  return 1;
}

}  // namespace

int nntp_post_copy(char *spool, const char *spool2, const char *mid, const char *client_mid) {
  FILE *in = DFOPEN(spool, "rb");
  if (!in) return 0;
  FILE *out = DFOPEN(spool2, "wb");
  if (!out) {
    DFCLOSE(in);
    return 0;
  }
  char line[POST_LINE + 1];
  bool in_head = true, dropping = false;
  while (fgets(line, sizeof line, in)) {
    if (in_head && (strcmp(line, "\r\n") == 0 || strcmp(line, "\n") == 0)) {
      if (!client_mid || !client_mid[0]) fprintf(out, "Message-ID: %s\r\n", mid);
      copy_ctx c{out};
      nini_list_each(NINI_G_HDR_ADD, add_header_line, &c);
      in_head = false;
    } else if (in_head) {
      if ((line[0] == ' ' || line[0] == '\t') && dropping) continue;
      strip_ctx s{line, false};
      nini_list_each(NINI_G_HDR_STRIP, strip_match, &s);
      dropping = s.hit;
      if (dropping) continue;
    }
    fputs(line, out);
  }
  DFCLOSE(in);
  DFCLOSE(out);
  remove(spool);
  lib_ncpy(spool, spool2, POST_TEXT_SIZE - 1);
  return 1;
}

int postlimit_check(mlink *m, char *reason) {
  int limit = m->user_postlimit;
  if (limit <= 0) limit = (int)lib_size_parse_bytes(nini_str(nullptr, NINI_G_POSTLIMIT));
  if (limit <= 0) return 0;
  const char *key = m->who.user_name[0] ? m->who.user_name : m->who.peer_name;
  mutex_guard lock(MUTEX_MISC);
  post_counter *c = g_counters;
  while (c && lib_stricmp(c->key, key) != 0) c = c->next;
  if (!c) {
    c = (post_counter *)DCALLOC(1, sizeof(post_counter));
    c->key = DSTRDUP(key);
    c->next = g_counters;
    g_counters = c;
  }
  c->posts++;
  if (c->posts <= limit) return 0;
  c->refused++;
  lib_snprintf(reason, POST_TEXT_SIZE, "Posts %d, Blocked %d, Max %d", c->posts, c->refused, limit);
  return 1;
}

int postlimit_halve(void) {
  mutex_guard lock(MUTEX_MISC);
  for (post_counter *c = g_counters; c; c = c->next) c->posts /= 2;
  return 1;
}

int postlimit_clear(void) {
  mutex_guard lock(MUTEX_MISC);
  while (g_counters) {
    post_counter *c = g_counters;
    g_counters = c->next;
    DFREE(c->key);
    DFREE(c);
  }
  return 1;
}

int postlimit_list(tcp_channel *ch) {
  mutex_guard lock(MUTEX_MISC);
  while (g_counters) {
    post_counter *c = g_counters;
    g_counters = c->next;
    tcp_printf(ch, " post limit %s npost=%d nblocked=%d\n", c->key, c->posts, c->refused);
    DFREE(c->key);
    DFREE(c);
  }
  return 1;
}

int post_hooks_plug(void) {
  news_hooks hooks = *news_hooks_get();
  hooks.postlimit_halve = postlimit_halve;
  hooks.postlimit_clear = postlimit_clear;
  hooks.post_rec_name = post_rec_name;
  news_hooks_set(&hooks);
  return 1;
}

int nntp_cmd_post(mlink *m, const char *, const char *) { return nntp_post(m); }

int nntp_post(mlink *m) {
  if (m->login_required) {
    nntp_printf(m, "480 authentication required to post\r\n");
    return 1;
  }
  int n = m->post_spool;
  if (n <= 0) {
    mutex_guard lock(MUTEX_MISC);
    // Numbers above 0 only: 0 says the session has none.
    if (g_spool < 1) g_spool = 1;
    n = g_spool++;
  }
  char mid[NLIB_TEXT_SIZE];
  news_make_mid(mid);
  nntp_printf(m, "340 Ok, recommended ID %s\r\n", mid);
  spool_file spool;
  char name[64];
  char path[NINI_TEXT_SIZE];
  lib_ncpy(spool.path, spool_path(n, path), POST_TEXT_SIZE - 1);
  // The session's spool is written over in place and cut to the post's length at its end:
  // emptied at its open, the file system would write it out to the disk at its close.
  FILE *f = m->post_spool == n ? DFOPEN(spool.path, "r+b") : nullptr;
  if (!f) f = DFOPEN(spool.path, "wb");
  if (!f) {
    nntp_printf(m, "550 cannot open (%s) %s\r\n", spool.path, strerror(errno));
    emsg("550 cannot open (%s) %s\n", spool.path, strerror(errno));
    spool.path[0] = 0;
    return 0;
  }
  if (m->post_spool != n) {
    mlink_part_freer(MLINK_PART_POST, spool_free);
    m->post_spool = n;
  }
  spool.keep = true;

  long long total = 0, max = news_msg_max();
  bool ok = true, write_failed = false, too_big = false;
  for (bool first = true;; first = false) {
    int len = 0, end = 0, nul = 0;
    char *chunk = tcp_read_dot_chunk(m->link, &len, &end, &nul, FEED_READ_WAIT_S, first ? 1 : 0);
    if (!chunk || news_exiting()) {
      ok = false;
      break;
    }
    // Past the size limit the post is refused whole: the rest is read on, not spooled.
    if (total + len >= max) too_big = true;
    if (!too_big && !write_failed && len > 0 && fwrite(chunk, 1, (size_t)len, f) != (size_t)len) write_failed = true;
    total += len;
    if (end) break;
  }
  if (!ok) {
    DFCLOSE(f);
    set_closing(m, 1);
    return 1;
  }
  if (too_big) {
    DFCLOSE(f);
    nntp_printf(m, "441 Fail: message size exceeded\r\n");
    return 1;
  }
  nntp_post_add_file(m, f);
  if (fflush(f) != 0) write_failed = true;
  long length = ftell(f);
  if (length < 0 || ftruncate(fileno(f), (off_t)length) != 0) write_failed = true;
  DFCLOSE(f);
  if (write_failed) {
    // Read to its end, so the client's next command is read as one.
    nntp_printf(m, "441 Fail: cannot write spool\r\n");
    return 1;
  }
  if (m->who.user_name[0] && nntp_spammers_load(m->who.user_name)) {
    emsg("isspammer: Silently rejecting post from (%s)\n", m->who.user_name);
    nntp_printf(m, "240 article posted ok\r\n");
    return 1;
  }
  imsg("post: total %lld\n", total);

  post_head h;
  if (!read_head(spool.path, &h)) {
    nntp_printf(m, "550 cannot open (%s) %s\r\n", spool.path, strerror(errno));
    emsg("550 cannot open (%s) %s\n", spool.path, strerror(errno));
    return 0;
  }
  std::string client_mid = h.mid;
  if (h.mid.empty()) h.mid = mid;
  log_post(m, h);

  char reason[POST_TEXT_SIZE] = "";
  char series[NINI_TEXT_SIZE], file[101];
  int part = 1, parts = 1;
  if (lib_subject_part(h.subject.c_str(), series, file, &part, &parts) && parts > 1 && part != 1) {
    imsg("nntp: posting limit will be ignored %d/%d\n", part, parts);
  } else if (postlimit_check(m, reason)) {
    emsg("isspammer: Silently rejecting post from (%s) %s\n", m->who.user_name, reason);
    log_limit(reason, h);
    if (nini_int(nullptr, NINI_G_POSTLIMIT_SILENT))
      nntp_printf(m, "240 article posted ok\r\n");
    else
      nntp_printf(m, "440 article rejected, Limit reached, increase g_postlimit or news_postlimit field\r\n");
    return 1;
  }

  if (!mlink_post_allowed(m, h.groups.c_str(), reason)) {
    nntp_printf(m, "440 %s (%s) (%s)\r\n", reason, m->who.peer_name, m->who.user_name);
    return 0;
  }
  std::string first = h.groups.substr(0, h.groups.find_first_of(", \r\t"));

  int replicate = 0;
  if (!proxy_replicate(m, &replicate)) return 1;
  if (!replicate) {
    if (!proxy_select(m, "post", first.c_str())) {
      imsg("post: doing normal post as no proxy found for (%s)\n", first.c_str());
      nntp_post_local(m, spool.path, mid);
      return 1;
    }
    // The upstream could not be reached: its failure reply is the answer.
    if (!proxy_link(m) || !tcp_isopen(proxy_link(m))) return 1;
    post_upstream(m, spool.path, false);
    return 1;
  }
  snprintf(name, sizeof name, "post2_%d.tmp", n + 1);
  char second[NINI_TEXT_SIZE];
  nini_home_file(name, second);
  // The copy takes the spool's place: it goes once the post is done.
  if (nntp_post_copy(spool.path, second, h.mid.c_str(), client_mid.c_str())) spool.keep = false;
  post_upstream(m, spool.path, true);
  return 1;
}
