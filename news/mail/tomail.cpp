// The news-to-mail gateway.
#include "news/mail/tomail.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "news/mail/rule.h"
#include "news/news.h"
#include "news/link/nthread.h"
#include "news/settings/nini.h"
#include "news/store/group.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/dmem.h"
#include "runtime/emsg.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_escape.h"
#include "runtime/lib_file.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_path.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"
#include "runtime/thread.h"
#include "runtime/vini.h"
#include "runtime/zmail.h"

namespace {

// Last choice for the From line in tomail_rewrite, used when the rule has no from and the article
// has no From header. The .invalid domain is reserved, so a reply to it can't reach anyone.
const char *const k_placeholder_from = "unknown@unknown.invalid";
const char *const k_key_file = "tomail.key";

// A generation of static rules: matching an article holds a use; a list replaced by a reload is
// freed by whoever ends its last use.
struct rule_set {
  tomail_rule *first = nullptr;
  int count = 0;
  int uses = 0;      // MISC
  // Set once, when swap_rules takes the set out of g_rules. use_rules hands out only g_rules, so
  // from then on uses can only fall.
  bool retired = false;  // MISC
};

// Null before the first load and after tomail_free_rules; use_rules and end_use both accept that.
rule_set *g_rules = nullptr;  // MISC
// Its count, read without the lock by every article's intake to see whether any rule may want it.
std::atomic<int> g_rule_count{0};
// Time of the latest failed connection or exchange in seconds, 0 until there is one. All callers
// of tomail_send share it, so one failure holds back the others too.
std::atomic<long long> g_failed_at{0};
std::atomic<int> g_spool_counter{0};
// Held over the whole read-or-create in leave_secret, so two first callers can't each write a
// different secret.
std::mutex g_key_lock;

// The footer must come from the D allocator, as it is freed here. The rule tomail_send_file builds
// points its footer at a stack buffer and must not be passed in.
void free_rule(tomail_rule *r) {
  if (r->footer) DFREE(r->footer);
  DFREE(r);
}

void free_set(rule_set *set) {
  if (!set) return;
  while (set->first) {
    tomail_rule *r = set->first;
    set->first = r->next;
    free_rule(r);
  }
  delete set;
}

// Picks the pointer and counts the use under one hold of the lock; otherwise a reload could free
// the set in between. Each call is paired with end_use, which also takes the null returned when no
// list is loaded.
rule_set *use_rules() {
  mutex_guard lock(MUTEX_MISC);
  if (g_rules) g_rules->uses++;
  return g_rules;
}

void end_use(rule_set *set) {
  if (!set) return;
  bool last = false;
  {
    mutex_guard lock(MUTEX_MISC);
    set->uses--;
    // Decided under the lock, so just one caller sees the count reach zero. With two articles
    // matching during a reload, uses goes 2, 1, 0 and the second end_use frees the set.
    last = set->retired && set->uses == 0;
  }
  if (last) free_set(set);
}

// Puts set in place of the current list; the old one goes now or with its last use.
void swap_rules(rule_set *set) {
  rule_set *old = nullptr;
  {
    mutex_guard lock(MUTEX_MISC);
    old = g_rules;
    g_rules = set;
    // Stored under the lock together with the pointer, so two swaps at once can't leave the count
    // of one list beside the other list.
    g_rule_count.store(set ? set->count : 0, std::memory_order_release);
    if (old) {
      old->retired = true;
      // Still in use: clearing the local pointer leaves the freeing to the last end_use, and
      // free_set below gets null and does nothing.
      if (old->uses > 0) old = nullptr;
    }
  }
  free_set(old);
}

// The address is put between angle brackets in an SMTP command, so a CR or LF would start another
// command and a bracket would end the path early. Spaces, control characters and DEL are refused
// for the same reason; bytes from 0x80 up pass.
bool address_usable(const char *a) {
  if (!a || !a[0]) return false;
  for (const char *p = a; *p; p++) {
    unsigned char c = (unsigned char)*p;
    if (c <= ' ' || c == '<' || c == '>' || c == 0x7F) return false;
  }
  return true;
}

// One exchange step: the command written (when given) and the reply read.
bool step(tcp_channel *ch, const char *command, char *reply) {
  // A null command only reads, as for the server's greeting. The reply buffer needs TOMAIL_TEXT
  // bytes and gets a reason even when the write fails, because the caller logs it.
  if (command) {
    int n = (int)strlen(command);
    if (tcp_write(ch, command, n) != n) {
      lib_ncpy(reply, "write failed", TOMAIL_TEXT - 1);
      return false;
    }
  }
  return tomail_reply(ch, reply) != 0;
}

bool send_all(tcp_channel *ch, const char *data, int len) { return len <= 0 || tcp_write(ch, data, len) == len; }

// The home folder's secret for unsubscribe keys, made once.
bool leave_secret(unsigned char *out) {
  std::lock_guard<std::mutex> hold(g_key_lock);
  char path[NINI_TEXT_SIZE];
  nini_home_file(k_key_file, path);
  std::string text;
  FILE *f = DFOPEN(path, "rb");
  if (f) {
    char buf[2 * TOMAIL_KEY_BYTES + 4] = "";
    if (fgets(buf, sizeof buf, f)) text = buf;
    DFCLOSE(f);
  }
  text.resize(strcspn(text.c_str(), "\r\n"));
  // Only the exact length in lower-case hex is accepted. A missing, short or altered file gets a
  // fresh secret, after which keys from the former one no longer match.
  if (text.size() != 2 * TOMAIL_KEY_BYTES || text.find_first_not_of("0123456789abcdef") != std::string::npos) {
    unsigned char fresh[TOMAIL_KEY_BYTES];
    if (RAND_bytes(fresh, (int)sizeof fresh) != 1) return false;
    char hex[2 * TOMAIL_KEY_BYTES + 24];  // the encoder keeps 20 bytes of room
    lib_hex_encode(fresh, TOMAIL_KEY_BYTES, hex, (int)sizeof hex);
    // A secret that couldn't be stored is not used: the next call would make another one, and the
    // key just handed out would fail its check.
    if (!lib_file_replace_text(path, (std::string(hex) + "\n").c_str(), 0700)) {
      emsg("tomail: cannot write %s %s\n", path, strerror(errno));
      return false;
    }
    text = hex;
  }
  for (int i = 0; i < TOMAIL_KEY_BYTES; i++) {
    // Two digits make a byte: "3f" gives 3 * 16 + 15 = 63.
    int hi = lib_hex_digit_value(text[2 * i]), lo = lib_hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = (unsigned char)(hi * 16 + lo);
  }
  return true;
}

// Appends the bytes of a buffer from chunk c on, starting at offset in it.
void append_from(dmem *out, const dmem_chunk *c, int offset) {
  for (; c; c = c->next, offset = 0)
    if (c->used > offset) dmem_append(out, c->data + offset, c->used - offset);
}

// Sleeps in slices of 100 ms so a stopping server waits for about one slice, not the whole pause.
// The time is rounded up: 250 ms takes three slices.
void thread_sleep(int ms) {
  for (int slept = 0; slept < ms && !news_exiting(); slept += 100) lib_sleep_ms(100);
}

void tomail_thread(void *arg) {
  thread_arg *holder = (thread_arg *)arg;
  news_thread_gate();
  imsg("tomail: Thread started\n");
  while (!news_exiting()) {
    char folder[NINI_TEXT_SIZE], pattern[NINI_TEXT_SIZE + 8];
    nini_work_file("tomail", folder);
    // Only finished files match: tomail_spool writes under a .tmp name and renames to .msg when
    // the content is complete.
    lib_snprintf(pattern, (int)sizeof pattern, "%s/*.msg", folder);
    lib_dir *scan = nullptr;
    dir_entry e;
    // The exit test comes between files, so a stop leaves the remaining ones in the folder for the
    // next run.
    for (int more = LIB_DIR_OPEN(&scan, pattern, &e); more && !news_exiting(); more = LIB_DIR_NEXT(scan, &e)) {
      if (lib_dir_entry_is_dot(&e)) continue;
      char path[NINI_TEXT_SIZE + 1000];
      lib_snprintf(path, (int)sizeof path, "%s/%s", folder, e.name);
      tomail_send_file(path);
      imsg("tomail: picked up file to send (%s)\n", path);
    }
    lib_dir_close(&scan);
    thread_sleep(TOMAIL_SCAN_MS);
  }
  thread_arg_free(holder);
}

}  // namespace

// ---- Rules ----

void tomail_load(void) {
  // The new list is built aside and swapped in whole, so an article being matched during a reload
  // goes on with the list it started with.
  rule_set *set = new rule_set;
  vini_handle *view = nullptr;
  VINI_HANDLE_NEW(&view);
  vini_cursor cur;
  for (vini_cursor *c = vini_find_ptr(view, NINI_G_TOMAIL, &cur); c; c = vini_next_ptr(c)) {
    tomail_rule *r = (tomail_rule *)DCALLOC(1, sizeof(tomail_rule));
    lib_ncpy(r->from, vini_cur_ptr(c, "from"), TOMAIL_TEXT - 1);
    lib_ncpy(r->groups, vini_cur_ptr(c, "groups"), TOMAIL_TEXT - 1);
    lib_ncpy(r->to, vini_cur_ptr(c, "to"), TOMAIL_TEXT - 1);
    lib_ncpy(r->subj_add, vini_cur_ptr(c, "subj_add"), TOMAIL_TEXT - 1);
    // Looked up once here so matching can compare numbers. When the result is negative,
    // tomail_add_done compares the group's name with the text instead.
    r->gid = group_find(r->groups);
    imsg("tomail: added rule (%s) to (%s)\n", r->groups, r->to);
    // Added at the head, so rules are tried in the reverse of their order in the settings.
    r->next = set->first;
    set->first = r;
    set->count++;
  }
  VINI_HANDLE_FREE(&view);
  swap_rules(set);
}

int tomail_free_rules(void) {
  swap_rules(nullptr);
  return 1;
}

int tomail_rule_count(void) { return g_rule_count.load(std::memory_order_acquire); }

// ---- Capture ----

tomail_capture *tomail_new(void) {
  // With no static or dynamic rule there is nothing to capture for. The null result is a valid
  // capture for tomail_write, tomail_add_done and tomail_free, which treat it as nothing to do.
  if (tomail_rule_count() == 0 && rules_count() == 0) return nullptr;
  tomail_capture *c = (tomail_capture *)DCALLOC(1, sizeof(tomail_capture));
  dmem_new(&c->buf);
  return c;
}

int tomail_write(tomail_capture *c, const char *bytes, int length) {
  if (!c || !c->buf || length <= 0) return 1;
  // Widened before adding, as the sum of two ints could overflow.
  if ((long long)c->buf->total + length > TOMAIL_CAPTURE_MAX) {
    emsg("Message exceeded 100mb, so dumping from feed\n");
    // From here on a null buf marks the article as too big: later writes are ignored with 1, so
    // the feed itself goes on, and tomail_add_done mails nothing.
    dmem_free(&c->buf);
    return 1;
  }
  return dmem_append(c->buf, bytes, length) ? 1 : 0;
}

int tomail_free(tomail_capture *c) {
  if (!c) return 1;
  if (c->buf) dmem_free(&c->buf);
  DFREE(c);
  return 1;
}

// Static rules are mailed at once in the calling thread, dynamic ones are spooled for the tomail
// thread. The capture stays the caller's to free.
int tomail_add_done(tomail_capture *c, const char *mid, const group_list *groups, int header_only, const char *) {
  imsg("tomail: tomail_add_done\n");
  if (!c || header_only) return 1;
  if (!c->buf) {
    dmsg("tomail: msg structure is null so can't add it q=%p\n", (void *)c);
    return 1;
  }
  if (!mid || !mid[0]) {
    imsg("tomail: mid is null so can't add it q=%p\n", (void *)c);
    return 1;
  }
  imsg("tomail: tomail_add_done2\n");
  // The use is held across the sends, which may take as long as the mail server does; the lock is
  // not.
  rule_set *set = use_rules();
  for (tomail_rule *r = set ? set->first : nullptr; r; r = r->next) {
    for (int i = 0; i < groups->count; i++) {
      int gid = groups->gid[i];
      if (r->gid >= 0 && gid == r->gid) {
        imsg("tomail: tomail_send (gid)\n");
      } else {
        char name[GROUP_TEXT_SIZE];
        group_name(gid, name);
        // A rule with empty groups text takes any group.
        if (r->groups[0] && !lib_list_match(r->groups, name)) continue;
        imsg("tomail: tomail_send (groups)\n");
      }
      tomail_send(r, c->buf, mid);
      // One mail per rule, however many of the article's groups match it: with groups A and B both
      // matching, A sends and B is not looked at.
      break;
    }
  }
  end_use(set);
  if (rules_count() > 0) {
    rule_list *list = nullptr;
    // Matches from all the article's groups are gathered into one list first, so the article is
    // spooled once.
    for (int i = 0; i < groups->count; i++) rule_list_for_group(groups->gid[i], &list);
    tomail_spool(list, c, mid);
    rule_list_free(&list);
  }
  return 1;
}

// ---- Spool ----

const char *tomail_domain(void) {
  const char *d = nini_str(nullptr, NINI_G_SEND_DOMAIN);
  if (d[0]) return d;
  d = nini_str(nullptr, NINI_G_HIDE_DOMAIN);
  if (d[0]) return d;
  return lib_nonnull(nini_host_name());
}

// Writes one file holding a "gid dest user" line per recipient, an empty line and then the
// article, in the layout tomail_send_file reads back. Returns 1 once the file stands under its
// .msg name.
int tomail_spool(const rule_list *list, tomail_capture *c, const char *) {
  if (!c || !c->buf) return 0;
  char name[100], tmp[NINI_TEXT_SIZE], final_path[NINI_TEXT_SIZE];
  int now = (int)time(nullptr), tid = th_thread_id();
  // Time, counter and thread id together keep names apart. The counter moves for both names, so
  // 1000_4_7.tmp becomes 1000_5_7.msg if no other thread spools in between.
  snprintf(name, sizeof name, "tomail/%d_%d_%d.tmp", now, g_spool_counter.fetch_add(1), tid);
  nini_work_file(name, tmp);
  snprintf(name, sizeof name, "tomail/%d_%d_%d.msg", now, g_spool_counter.fetch_add(1), tid);
  nini_work_file(name, final_path);
  // One write of the whole file: the recipients, the empty line and the article's chunks.
  std::string lines;
  for (const rule_list *r = list; r; r = r->next) {
    imsg("tomail: addque wanted %d %s %s \n", r->gid, r->dest, r->user);
    char line[3 * TOMAIL_TEXT];
    lib_snprintf(line, (int)sizeof line, "%d %s %s \n", r->gid, r->dest, r->user);
    lines += line;
  }
  lines += "\n";
  std::vector<iovec> parts;
  // The parts point into lines and the capture's chunks without copying, so neither may change
  // until the write loop ends.
  parts.push_back({lines.data(), lines.size()});
  for (dmem_chunk *k = c->buf->first; k; k = k->next)
    if (k->used > 0) parts.push_back({k->data, (size_t)k->used});
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    // The first open fails when the spool folder doesn't exist yet, so the path is made and the
    // open tried once more.
    lib_mkdir_path_cb(tmp, 0700, nullptr, nullptr, __FILE__, __LINE__);
    fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    emsg("could not cratee (%s) (%s)\n", tmp, strerror(errno));
    return 0;
  }
  size_t want = 0;
  for (const iovec &v : parts) want += v.iov_len;
  size_t done = 0;
  size_t first = 0;
  bool ok = true;
  while (ok && done < want) {
    // writev refuses more than IOV_MAX parts in a call, so a long article goes out in several
    // rounds.
    ssize_t n = writev(fd, parts.data() + first, (int)std::min(parts.size() - first, (size_t)IOV_MAX));
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure as well; otherwise a write that makes no progress would loop
    // forever.
    if (n <= 0) {
      ok = false;
      break;
    }
    done += (size_t)n;
    // Skip what went out; a part written in half goes on from where it stopped.
    for (size_t left = (size_t)n; left > 0 && first < parts.size();) {
      // With parts of 20 and 4096 bytes and 1020 written, the first is passed over, and the second
      // moves on by the remaining 1000 and keeps 3096.
      if (parts[first].iov_len <= left) {
        left -= parts[first].iov_len;
        first++;
      } else {
        parts[first].iov_base = (char *)parts[first].iov_base + left;
        parts[first].iov_len -= left;
        left = 0;
      }
    }
  }
  // Some file systems report a failed write only at close, so this is checked before the rename
  // publishes the file.
  if (close(fd) != 0) ok = false;
  if (!ok || rename(tmp, final_path) != 0) {
    emsg("could not cratee (%s) (%s)\n", final_path, strerror(errno));
    unlink(tmp);
    return 0;
  }
  return 1;
}

namespace {

struct recipient {
  int gid;
  std::string to, user;
  recipient *next;
};

}  // namespace

// Returns 0 only when the file can't be opened. Otherwise each recipient gets a mail of its own,
// with its own unsubscribe link, built from the one article read here.
int tomail_send_file(const char *path) {
  FILE *f = DFOPEN(path, "rb");
  if (!f) return 0;
  recipient *list = nullptr;
  char line[TOMAIL_TEXT + 2];
  while (fgets(line, TOMAIL_TEXT, f)) {
    line[strcspn(line, "\r\n")] = 0;
    if (!line[0]) break;
    char to[TOMAIL_TEXT] = "", user[TOMAIL_TEXT] = "";
    int gid = 0;
    // A line without all three fields is skipped, not taken as the end of the list; only an empty
    // line ends it.
    if (sscanf(line, "%d %999s %999s", &gid, to, user) < 3) continue;
    list = new recipient{gid, to, user, list};
  }
  dmem *article = nullptr;
  dmem_new(&article);
  // Reading goes on behind the empty line, so the buffer holds just the article.
  dmem_append_file(article, f);
  DFCLOSE(f);
  char host[NINI_TEXT_SIZE];
  lib_ncpy(host, lib_nonnull(nini_host_name()), NINI_TEXT_SIZE - 1);
  int port = lib_addr_port(TOMAIL_LUMBRIN_PORT, nini_str(nullptr, NINI_G_LUMBRIN_PORT));
  if (port <= 0) port = TOMAIL_LUMBRIN_PORT;
  const char *base = nini_str(nullptr, NINI_G_LUMBRIN_URL);
  while (list) {
    recipient *r = list;
    list = r->next;
    char group[GROUP_TEXT_SIZE];
    group_name(r->gid, group);
    char egroup[LIB_ESCAPE_OUT], euser[LIB_ESCAPE_OUT], key[TOMAIL_KEY_HEX] = "";
    lib_html_escape_form(egroup, group);
    lib_html_escape_form(euser, r->user.c_str());
    // The key is made from the plain group and user, while the link carries their escaped forms; a
    // check has to use the unescaped values.
    tomail_leave_key(group, r->user.c_str(), key);
    std::string footer;
    char text[LIB_ESCAPE_OUT * 2 + 2 * NINI_TEXT_SIZE];
    if (base[0])
      lib_snprintf(text, (int)sizeof text, "To unsubscribe %s/lumbrin?cmd=leave&group=%s&user=%s&key=%s", base, egroup,
                   euser, key);
    else
      lib_snprintf(text, (int)sizeof text, "To unsubscribe http://%s:%d/lumbrin?cmd=leave&group=%s&user=%s&key=%s", host,
                   port, egroup, euser, key);
    tomail_rule rule{};
    // Points at the stack buffer above, which is enough because tomail_send doesn't keep the rule.
    rule.footer = text;
    lib_ncpy(rule.to, r->to.c_str(), TOMAIL_TEXT - 1);
    // This is the address form the receiving gateway posts into the group, so an answer to the
    // mail comes back as an article.
    lib_snprintf(rule.from, TOMAIL_TEXT, "gateway_%s@%s", group, tomail_domain());
    rule.gid = r->gid;
    imsg("tomail: Sending file to (%s)\n", rule.to);
    tomail_send(&rule, article, "none");
    delete r;
  }
  dmem_free(&article);
  // Removed whatever the sends returned; a file left behind would be picked up by the next scan
  // and mailed again to those who already have it.
  unlink(path);
  return 1;
}

// ---- Mail ----

int tomail_strip_header(const char *line) {
  return lib_strnicmp(line, "xref:", 5) == 0 || lib_strnicmp(line, "path:", 5) == 0;
}

// Builds a new buffer that the caller frees and leaves the article alone, so one article serves
// many rules. Null when no end of the head is found.
dmem *tomail_rewrite(const tomail_rule *rule, const dmem *article) {
  imsg("tomail: strip headers len in %d\n", article ? article->total : 0);
  if (!article) return nullptr;
  // The head: up to and including the LF of the first LF CR LF.
  std::string area;
  area.reserve(TOMAIL_HEAD_AREA);
  const dmem_chunk *c = article->first;
  size_t head_end = std::string::npos;
  int chunk_at = 0;  // how much of chunk c went into the area
  for (; c; c = c->next) {
    size_t before = area.size();
    size_t room = TOMAIL_HEAD_AREA - before;
    size_t take = (size_t)c->used < room ? (size_t)c->used : room;
    area.append(c->data, take);
    // Starts two bytes back so an end mark split between chunks is seen: if the area holds 100
    // bytes ending in LF CR, the search starts at 98 and finds the mark when the next chunk begins
    // with LF.
    size_t from = before >= 2 ? before - 2 : 0;
    size_t found = area.find("\n\r\n", from);
    if (found != std::string::npos) {
      // Keeps the LF of the last header line in the head; the CR LF after it stays behind as the
      // empty line before the body.
      head_end = found + 1;
      chunk_at = (int)take;
      break;
    }
    // The area is full without an empty line, so the head is cut at the first line end from
    // TOMAIL_HEAD_CUT on.
    if (area.size() >= (size_t)TOMAIL_HEAD_AREA) {
      size_t lf = area.find('\n', TOMAIL_HEAD_CUT);
      if (lf == std::string::npos) return nullptr;
      head_end = lf + 1;
      chunk_at = (int)take;
      break;
    }
  }
  if (head_end == std::string::npos) return nullptr;
  std::string out;
  std::string from_value, subject;
  bool have_from = false;
  bool dropping = false;
  size_t at = 0;
  while (at < head_end) {
    size_t nl = area.find('\n', at);
    if (nl == std::string::npos || nl >= head_end) nl = head_end - 1;
    std::string line = area.substr(at, nl - at);
    at = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (tomail_strip_header(line.c_str())) {
      dropping = true;
      continue;
    }
    // A folded line shares the fate of its header: dropped while dropping is set, otherwise
    // copied.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (dropping) continue;
      out += line + "\r\n";
      continue;
    }
    dropping = false;
    // Saved before the renaming below takes the line away. Only the name is cut off, so "From:
    // a@b" leaves " a@b" with its space.
    if (line.compare(0, 5, "From:") == 0) {
      from_value = line.substr(5, TOMAIL_FROM_MAX);
      have_from = true;
    }
    bool renamed = false;
    for (const char *p : {"Reply-To: ", "Reply-to: ", "From: ", "To: ", "Sender: "})
      if (line.compare(0, strlen(p), p) == 0) renamed = true;
    if (renamed) {
      // The original address lines stay readable under another name, such as "X-Originally-To:
      // ...", so the mail carries only the From written below. Their folded lines are dropped.
      out += "X-Originally-" + line.substr(0, 300) + "\r\n";
      dropping = true;
      continue;
    }
    if (line.compare(0, 8, "Subject:") == 0) {
      // The leading space is kept on purpose for the join below: an addition of "[x]" and a
      // subject of " Hello" give "Subject: [x] Hello".
      subject = line.substr(8, TOMAIL_SUBJECT_MAX);
      dropping = true;
      continue;
    }
    out += line + "\r\n";
  }
  char host[NINI_TEXT_SIZE];
  lib_ncpy(host, lib_nonnull(nini_host_name()), 300);
  out += "X-Gateway-From: " + std::string(host) + "\r\n";
  out += "Subject: " + std::string(rule->subj_add) + subject + "\r\n";
  std::string sender = rule->from[0] ? rule->from : (have_from ? from_value : std::string(k_placeholder_from));
  // Cut at a line break so the value can't add header lines of its own.
  sender.resize(strcspn(sender.c_str(), "\r\n"));
  out += "From: " + sender + "\r\n";
  dmem *mail = nullptr;
  dmem_new(&mail);
  dmem_append(mail, out.data(), (int)out.size());
  // These bytes begin with the empty line that closes the new head, so the added headers must be
  // in place before them.
  if (area.size() > head_end) dmem_append(mail, area.data() + head_end, (int)(area.size() - head_end));
  // Goes on in chunk c where the area stopped: if 1000 of its 4096 bytes were taken, the other
  // 3096 follow, then the later chunks.
  if (c) append_from(mail, c, chunk_at);
  return mail;
}

int tomail_reply(tcp_channel *ch, char *text) {
  for (;;) {
    if (!tcp_read_line(ch, text, TOMAIL_TEXT)) {
      char et[TCP_TEXT_SIZE];
      lib_ncpy(text, tcp_errstr(ch, et), TOMAIL_TEXT - 1);
      return 0;
    }
    text[strcspn(text, "\r\n")] = 0;
    // A dash after the code, as in "250-", means more lines follow; only the last line of a reply
    // counts and stays in text.
    if (strlen(text) >= 4 && text[3] == '-') continue;
    // Codes below 400 pass, including the 354 that answers DATA. Text without a number reads as 0
    // and fails.
    return atoi(text) > 0 && atoi(text) < 400 ? 1 : 0;
  }
}

// Returns 1 only when the mail server accepted the message after its final dot. An empty from is
// allowed; tomail_rewrite and the MAIL command then use their own substitutes.
int tomail_send(const tomail_rule *rule, const dmem *article, const char *) {
  if (!address_usable(rule->to) || (rule->from[0] && !address_usable(rule->from))) {
    imsg("tomail: Failed (address not usable: %s)\n", rule->to);
    return 0;
  }
  dmem *mail = tomail_rewrite(rule, article);
  if (!mail) return 0;
  char server[NINI_TEXT_SIZE];
  nini_str_copy(nullptr, NINI_G_MANAGER_SMTP, server, (int)sizeof server);
  if (!lib_str_trim(server)[0]) lib_ncpy(server, "127.0.0.1", NINI_TEXT_SIZE - 1);
  long long failed = g_failed_at.load();
  long long now = (long long)time(nullptr);
  // Soon after a failure the mail is given up without connecting, so a dead server doesn't cost
  // each article a full timeout.
  if (failed && now - failed < TOMAIL_BACKOFF_S) {
    dmem_free(&mail);
    return 0;
  }
  tcp_channel *ch = nullptr;
  TCP_NEW(&ch);
  int ok = 0;
  char reply[TOMAIL_TEXT] = "";
  if (!TCP_OPEN(ch, lib_str_trim(server), TOMAIL_SMTP_PORT, nullptr)) {
    imsg("tomail: Open (%s) failed\n", server);
    g_failed_at.store((long long)time(nullptr));
  } else {
    tcp_set_timeout(ch, TOMAIL_TIMEOUT_MS);
    ch->write_timeout_ms = TOMAIL_TIMEOUT_MS;
    tcp_nodelay(ch, 1);
    // The greeting and the HELO reply are read to keep commands and replies in step; the result
    // that decides is the one from MAIL FROM onwards.
    step(ch, nullptr, reply);
    imsg("tomail: < %s\n", reply);
    char command[TOMAIL_TEXT + 40];
    lib_snprintf(command, (int)sizeof command, "HELO %s\r\n", lib_nonnull(nini_host_name()));
    step(ch, command, reply);
    imsg("tomail: < %s\n", reply);
    if (rule->from[0])
      lib_snprintf(command, (int)sizeof command, "MAIL FROM:<bounce-%s>\r\n", rule->from);
    else
      lib_snprintf(command, (int)sizeof command, "MAIL FROM:<postmaster@%s>\r\n", tomail_domain());
    bool good = step(ch, command, reply);
    if (good) {
      lib_snprintf(command, (int)sizeof command, "RCPT TO:<%.100s>\r\n", rule->to);
      good = step(ch, command, reply);
    }
    if (good) good = step(ch, "DATA\r\n", reply);
    if (good) {
      // The article's bare CRs and LFs would let it end the message early on some mail servers
      // and put its own commands to them: they go out as CR LF, a dot after them doubled.
      zmail_wire wire;
      zmail_wire_start(&wire, 1);
      // One wire state runs through all the chunks, because a line end may be split between two of
      // them.
      for (dmem_chunk *k = mail->first; k && good; k = k->next) {
        std::string text = zmail_wire_text(&wire, k->data, k->used);
        good = send_all(ch, text.data(), (int)text.size());
      }
      if (good && rule->footer) {
        // The footer bypasses the wire conversion, so it must not hold a line that starts with a
        // dot. The CR LF in front ends whatever line the article left open.
        std::string foot = "\r\n" + std::string(rule->footer) + "\r\n";
        good = send_all(ch, foot.data(), (int)foot.size());
      }
      // The final dot stands on a line of its own, however the article ended.
      bool at_line_start = wire.at_line_start || rule->footer;
      if (good) good = send_all(ch, at_line_start ? ".\r\n" : "\r\n.\r\n", at_line_start ? 3 : 5);
      if (good) good = tomail_reply(ch, reply) != 0;
    }
    if (good) {
      imsg("tomail: Message sent ok (%s)\n", reply);
      ok = 1;
    } else {
      imsg("tomail: Failed (%s)\n", reply);
      g_failed_at.store((long long)time(nullptr));
    }
    char quit[TOMAIL_TEXT];
    // The outcome is already settled in ok, so a failed goodbye doesn't change it.
    if (send_all(ch, "QUIT\r\n", 6)) tomail_reply(ch, quit);
  }
  tcp_free(&ch);
  dmem_free(&mail);
  return ok;
}

int tomail_start(void) { return news_thread_start(tomail_thread, nullptr, "tomail"); }

// ---- Unsubscribe keys ----

int tomail_leave_key(const char *group, const char *user, char *out) {
  // Cleared first, so on failure the caller has an empty key and not old bytes.
  out[0] = 0;
  unsigned char secret[TOMAIL_KEY_BYTES];
  if (!leave_secret(secret)) return 0;
  // The line feed keeps the two parts distinct: without it "ab" with "c" and "a" with "bc" would
  // give the same key.
  std::string data = std::string(group ? group : "") + '\n' + (user ? user : "");
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), secret, (int)sizeof secret, (const unsigned char *)data.data(), data.size(), mac, &len))
    return 0;
  char hex[2 * EVP_MAX_MD_SIZE + 24];  // the encoder keeps 20 bytes of room
  lib_hex_encode(mac, (int)len, hex, (int)sizeof hex);
  // SHA-256 gives 32 bytes, 64 hex digits, cut to what TOMAIL_KEY_HEX holds. The check makes its
  // key here too, so both are cut alike.
  lib_ncpy(out, hex, TOMAIL_KEY_HEX - 1);
  OPENSSL_cleanse(secret, sizeof secret);
  return 1;
}

int tomail_leave_key_check(const char *group, const char *user, const char *key) {
  char want[TOMAIL_KEY_HEX];
  if (!key || !tomail_leave_key(group, user, want)) return 0;
  // Must come before the comparison, which reads strlen(want) bytes from key and would run past a
  // shorter one.
  if (strlen(key) != strlen(want)) return 0;
  // Takes the same time wherever the keys differ, so timing doesn't tell how much of a guess was
  // right.
  return CRYPTO_memcmp(key, want, strlen(want)) == 0 ? 1 : 0;
}
