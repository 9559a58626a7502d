// The POST command, the post log and the posting limits.
#include "news/nntp/post.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <shared_mutex>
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
constexpr size_t k_kept_capacity = 65536;  // a thread's post buffer above this is given back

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

// The 24-character local time of ctime without its line end. A session formats it once a second.
std::string ctime_text() {
  thread_local time_t last = -1;
  thread_local char text[64];
  time_t now = time(nullptr);
  if (now != last) {
    ctime_r(&now, text);
    text[strcspn(text, "\n")] = 0;
    last = now;
  }
  return text;
}

// The headers of a parsed head.
void head_values(item *it, post_head *h) {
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
  head_values(it, h);
  item_free(it);
  return 1;
}

// The same for a spool still held in memory: the parser sees the same pieces, copied, since
// it cuts its lines in place.
void read_head_text(const char *text, size_t length, post_head *h) {
  item *it = item_alloc(nullptr);
  thread_local std::string piece;
  for (size_t at = 0; !it->header_done && at < length; at += k_head_piece) {
    piece.assign(text + at, length - at < k_head_piece ? length - at : k_head_piece);
    item_header_lines(it, piece.data(), (int)piece.size());
  }
  head_values(it, h);
  item_free(it);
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

// The post log's handle, shared by the sessions and kept open between posts. Each post still
// looks the name up: a rotation, a new day's name or a file removed or moved away by the
// housekeeping or the admin gets the next line in the file the name says, as a reopen would.
struct post_log {
  // Shared by the sessions that write a line to the handle as it is; held alone to rotate, to
  // open and to close it.
  std::shared_mutex lock;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};
post_log g_post_log;

bool post_log_is(const struct stat &st) {
  return g_post_log.fd >= 0 && st.st_dev == g_post_log.dev && st.st_ino == g_post_log.ino;
}

void post_log_close_locked() {
  if (g_post_log.fd < 0) return;
  dfopen_raw(g_post_log.fd, DFOPEN_RAW_LOG_CLOSE, __FILE__, __LINE__);
  close(g_post_log.fd);
  g_post_log.fd = -1;
}

void post_log_write(const std::string &line) {
  // One write of the whole line to a file opened for appending: the lines of the sessions stay
  // whole, each session's in its order.
  ssize_t wrote = write(g_post_log.fd, line.data(), line.size());
  (void)wrote;  // a line the disk has no room for is lost, as it always was
}

void log_post(mlink *m, const post_head &h) {
  bool days = nini_int(nullptr, NINI_G_POST_REC_DAYS) != 0;
  bool disabled = nini_int(nullptr, NINI_G_POST_REC_DISABLED) != 0;
  if (days && disabled) return;
  std::string line;
  if (!disabled) {
    line.reserve(128 + h.mid.size() + h.from.size());
    line += ctime_text();
    line += '\t';
    line += h.mid;
    line += '\t';
    line += m->who.user_name;
    line += ':';
    line += m->who.peer_name;
    line += '\t';
    line += h.from;
    line += '\t';
    if (nini_int(nullptr, NINI_G_POST_REC_NOSUBJECT)) {
      line += "\r\n";
    } else {
      line.append(h.subject, 0, POST_SUBJECT_LOGGED);
      line += "\t\r\n";
    }
  }
  char path[NINI_TEXT_SIZE];
  post_rec_name(path, (int)sizeof path);
  struct stat st;
  bool found = stat(path, &st) == 0;
  bool rotate = !days && found && st.st_size > POST_LOG_ROTATE;
  if (!disabled && !rotate && found) {
    // The common case: the name still leads to the file held open.
    std::shared_lock<std::shared_mutex> shared(g_post_log.lock);
    if (post_log_is(st)) {
      post_log_write(line);
      return;
    }
  }
  std::unique_lock<std::shared_mutex> lock(g_post_log.lock);
  // Again, alone: another session may have rotated or reopened it meanwhile.
  found = stat(path, &st) == 0;
  if (!days && found && st.st_size > POST_LOG_ROTATE) {
    rotate_post_rec();
    found = false;
  }
  if (disabled) return;
  if (!found || !post_log_is(st)) post_log_close_locked();
  if (g_post_log.fd < 0) {
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    dfopen_raw(fd, DFOPEN_RAW_LOG_OPEN, __FILE__, __LINE__);
    struct stat held;
    if (fstat(fd, &held) != 0) {
      dfopen_raw(fd, DFOPEN_RAW_LOG_CLOSE, __FILE__, __LINE__);
      close(fd);
      return;
    }
    g_post_log.fd = fd;
    g_post_log.dev = held.st_dev;
    g_post_log.ino = held.st_ino;
  }
  post_log_write(line);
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
    dfopen_raw(m->post_spool_fd, DFOPEN_RAW_CLOSE, __FILE__, __LINE__);
    close(m->post_spool_fd);
    char path[NINI_TEXT_SIZE];
    remove(spool_path(m->post_spool, path));
    m->post_spool = 0;
  }
  return 1;
}

// Writes all of bytes at offset at; 0 on a short write.
int spool_write(int fd, const char *bytes, size_t length, off_t at) {
  while (length > 0) {
    ssize_t n = pwrite(fd, bytes, length, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    bytes += n;
    length -= (size_t)n;
    at += n;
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
  // The session's spool stays open between its posts; each post writes it over from the start
  // and cuts it to its own length: emptied at an open, the file system would write it out to
  // the disk at its close.
  if (m->post_spool != n) {
    int fd = open(spool.path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      nntp_printf(m, "550 cannot open (%s) %s\r\n", spool.path, strerror(errno));
      emsg("550 cannot open (%s) %s\n", spool.path, strerror(errno));
      spool.path[0] = 0;
      return 0;
    }
    dfopen_raw(fd, DFOPEN_RAW_OPEN, __FILE__, __LINE__);
    mlink_part_freer(MLINK_PART_POST, spool_free);
    m->post_spool_fd = fd;
    m->post_spool_size = 0;
    m->post_spool = n;
  }
  spool.keep = true;
  // Writes at an offset and notes how far the file may now reach; a failed write may have left
  // anything, so the next post cuts the file in any case.
  auto put = [m](const char *bytes, size_t length, long long at) {
    bool wrote = spool_write(m->post_spool_fd, bytes, length, (off_t)at) != 0;
    long long reach = wrote ? at + (long long)length : LLONG_MAX;
    if (reach > m->post_spool_size) m->post_spool_size = reach;
    return wrote;
  };

  // A post up to this size is also kept in memory, so its head and the store read it from
  // there instead of from the file; a longer one goes to the file as it comes.
  constexpr size_t k_held = 1 << 20;
  // The thread's buffer from post to post: a post allocates nothing for its text.
  thread_local std::string t_held;
  struct held_reset {
    std::string &text;
    ~held_reset() {
      if (text.capacity() > k_kept_capacity) std::string().swap(text);
      text.clear();
    }
  } reset{t_held};
  std::string &held = t_held;
  held.clear();
  bool in_memory = true;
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
    if (!too_big && !write_failed && len > 0) {
      if (in_memory && held.size() + (size_t)len > k_held) {
        if (!put(held.data(), held.size(), 0)) write_failed = true;
        in_memory = false;
        std::string().swap(held);
      }
      if (in_memory)
        held.append(chunk, (size_t)len);
      else if (!write_failed && !put(chunk, (size_t)len, total))
        write_failed = true;
    }
    total += len;
    if (end) break;
  }
  if (!ok) {
    set_closing(m, 1);
    return 1;
  }
  if (too_big) {
    nntp_printf(m, "441 Fail: message size exceeded\r\n");
    return 1;
  }
  if (nini_str(m, NINI_POST_ADD)[0]) {
    char *added = nullptr;
    size_t added_len = 0;
    FILE *mem = open_memstream(&added, &added_len);
    if (mem) {
      nntp_post_add_file(m, mem);
      fclose(mem);
      if (in_memory)
        held.append(added, added_len);
      else if (!write_failed && !put(added, added_len, total))
        write_failed = true;
      total += (long long)added_len;
      free(added);
    }
  }
  if (in_memory && !write_failed && !put(held.data(), held.size(), 0)) write_failed = true;
  // Cut only when the last post left a longer file: the cut costs a system call a post.
  if (!write_failed && total < m->post_spool_size) {
    if (ftruncate(m->post_spool_fd, (off_t)total) != 0)
      write_failed = true;
    else
      m->post_spool_size = total;
  }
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
  if (in_memory) {
    read_head_text(held.data(), held.size(), &h);
  } else if (!read_head(spool.path, &h)) {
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
      if (in_memory)
        nntp_post_local_text(m, held.data(), (long long)held.size(), mid);
      else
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
  // The copy takes the spool's place: it goes once the post is done. The session's spool is gone
  // with it: its next post makes a new one.
  if (nntp_post_copy(spool.path, second, h.mid.c_str(), client_mid.c_str())) {
    spool.keep = false;
    spool_free(m);
  }
  post_upstream(m, spool.path, true);
  return 1;
}
