// Pull fetching and expiry: a site's group list and the local groups made from it, the new
// articles of a group in overview batches (whole, as heads, or from the overview lines alone),
// and the expiry of local articles against what the site still has.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "news/feed/pull.h"
#include "news/feed/pull_int.h"
#include "news/intake/item.h"
#include "news/news.h"
#include "news/settings/nini.h"
#include "news/settings/nlib.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "news/store/index.h"
#include "news/store/midset.h"
#include "news/store/xhash.h"
#include "news/store/xover.h"
#include "runtime/emsg.h"
#include "runtime/lib.h"
#include "runtime/lib_match.h"
#include "runtime/lib_size.h"
#include "runtime/lib_text.h"
#include "runtime/lstat.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"

namespace {

// Brings a site's groups and articles into the local store and removes local articles the site has
// dropped. pull_fetch_new selects a group, has pull_fetch_range choose the numbers and walks them
// in batches; read_xover lists a batch and requests what is not in the history, and read_one reads
// the replies in the order of the requests. The position kept per site and group carries progress
// from one run to the next. Expiry compares either message-ids (xhdr_read, then pull_expire) or
// counts and ranges (pull_expire_range). A text given up part-way marks its link unread before the
// link is handed back.
enum {
  READ_WAIT_S = 300,
  LIST_PATTERN_MAX = 500,
  LIST_FIELDS = 90,
  OVER_FIELDS = 20,
  XHDR_CHAINS = 20000,
  HEAD_TEXT = 9000,
  STAT_BATCH = 24,
  STAT_ONE = 25,
  RANGE_BACK = 500,
};

// pull_get_active sets both counters to 0 and logs them at its end. No lock covers them, so the
// rule of one listing at a time must hold.
int g_created;  // one site lists at a time
int g_listed;

// bytes is the size the overview states, or 0 when that field is no number; request_body chooses
// between article and head by it.
struct wanted_item {
  int number;
  int bytes;
};

// Cuts text in place and returns the number of words, at most max. Separators in a row count as
// one, so empty fields vanish; read_xover needs fixed places and does its own cutting.
int split(char *text, char **f, const char *set, int max) {
  int n = 0;
  char *save = nullptr;
  for (char *t = strtok_r(text, set, &save); t && n < max; t = strtok_r(nullptr, set, &save)) f[n++] = t;
  return n;
}

// A whole non-negative decimal number, or -1.
long number_of(const char *text) {
  if (!text || !*text) return -1;
  char *end = nullptr;
  long v = strtol(text, &end, 10);
  // The end check refuses "12a", and the upper bound lets callers cast the result to int without
  // loss.
  return *end || v < 0 || v > 2147483647L ? -1 : v;
}

// Text that does not start with a digit gives 0, which callers treat as a broken link and not as
// an answer.
int reply_code(const char *reply) {
  return reply[0] >= '0' && reply[0] <= '9' ? atoi(reply) : 0;
}

// Reads one reply to ARTICLE or HEAD and stores it; 0 when the link can no longer be trusted.
int read_one(pull_site *s, pull_link *l, const char *group, int number) {
  lstat_mark mark;
  lstat_start(&mark, STAT_ONE);
  // Stops the timing in its destructor, so that each of the many returns below is covered.
  struct stop_at_end {
    lstat_mark *m;
    ~stop_at_end() { lstat_stop(m, STAT_ONE); }
  } stat_guard{&mark};
  long long limit = pull_msg_max();
  // The reply is still on the link here. read_next answers a 0 by marking the link unread.
  if (pull_should_stop()) return 0;
  char label[PULL_TEXT_SIZE], reply[PULL_TEXT_SIZE];
  lib_snprintf(label, (int)sizeof label, "head,body %s:%d", group, number);
  if (!pull_response(l, label, reply)) {
    int code = reply_code(reply);
    if (code == 999 || code < 100) return 0;
    // The session ends or is held up (going down, a fault, a login wanted): the article may
    // well be there, so the position must not pass it.
    if (nlib_session_refusal(code)) return 0;
    if (code <= 1000) return 1;  // the upstream refused this one: skipped
    emsg("Corrupt input, debug crash: %s %s\n", label, reply);
    return 0;
  }
  int code = reply_code(reply);
  // 220 brings a whole article and 221 a head; with another code it is not known what text
  // follows, so reading cannot go on.
  if (code != 220 && code != 221) {
    emsg("Corrupt input, debug crash: %s %s\n", label, reply);
    return 0;
  }
  int header_only = code == 221;
  // With several requests in flight, a wrong number means replies and requests are out of step.
  // "220 42 <id>" gives 42 from the text after the code.
  if (atoi(reply + 3) != number) {
    emsg("Wrong item number fetched %s %d %s\n", group, number, reply);
    return 0;
  }
  item *it = item_new(nullptr);
  it->header_only = header_only;
  // Notes where the body can be had later; pull_xbody_parse reads these three words back when a
  // reader asks for it.
  if (header_only) lib_snprintf(it->xbody, ITEM_TEXT_SIZE, "%s %s %d", s->hosts, group, number);
  pull_text t{};
  bool broken = !pull_read_text(l, it, limit, 1, &t, nullptr, nullptr);
  bool failed = broken || t.failed, oversize = t.oversize;
  long long bytes = t.bytes;
  char reason[ITEM_REASON_SIZE] = "";
  int rejected = 1;
  // An article over the size limit is refused whole, never stored cut.
  if (oversize)
    item_finish(it, 1, lib_ncpy(reason, "message size exceeded", ITEM_REASON_SIZE - 1));
  else if (failed)
    item_finish(it, 1, lib_ncpy(reason, "transfer failed", ITEM_REASON_SIZE - 1));
  else
    rejected = !item_finish(it, 0, reason) || it->failed;
  if (rejected && !broken) dmsg("pull: refused %s:%d %s\n", group, number, oversize ? "message size exceeded" : it->error);
  // The store could not keep it (or the server is going down): not a refusal of the article,
  // so the position must not pass it.
  bool lost = t.failed || item_not_kept(it);
  item_free(it);
  {
    mutex_guard lock(MUTEX_PULL);
    g_pull_actual += (double)bytes;
    if (rejected)
      s->nfail++;
    else
      s->nok++;
    s->bytes += bytes;
    // pull_fetch_new measures its batch size limit by the growth of this count.
    l->bytes += bytes;
  }
  // A rejected article still gives 1. An oversize one, for example, is passed and not asked for
  // again on the next run.
  return broken || lost ? 0 : 1;
}

// Stores the article of one overview line from its fields alone; 0 without an Xref field.
// *lost is set when the store could not keep it (or the server is going down).
int xover_to_item(pull_site *s, char **f, int n, const char *group, bool *lost) {
  const char *v[8];
  // Fields the line lacks become empty strings, so the fixed header lines below can be built from
  // a short line too.
  for (int i = 1; i <= 7; i++) v[i] = i < n ? f[i] : "";
  std::string head = std::string("Subject: ") + v[1] + "\r\nFrom: " + v[2] + "\r\nDate: " + v[3] +
                     "\r\nMessage-ID: " + v[4] + "\r\nReferences: " + v[5] + "\r\nBytes: " + v[6] +
                     "\r\nLines: " + v[7] + "\r\n";
  const char *xref = nullptr;
  // From the ninth field on, an overview field carries its own header name, so it is copied as a
  // whole line. Xref is found among these.
  for (int i = 8; i < n; i++) {
    head += std::string(f[i]) + "\r\n";
    if (lib_strnicmp(f[i], "Xref: ", 6) == 0) xref = f[i] + 6;
  }
  if (!xref) {
    pull_log(s, "No xref in xover response, cannot do xover pull mode\n");
    return 0;
  }
  std::string groups;
  char words[PULL_TEXT_SIZE];
  lib_ncpy(words, xref, PULL_TEXT_SIZE - 1);
  char *w[100];
  int nw = split(words, w, " ", 100);
  // Word 0 is the server name. "hostx misc.a:12 misc.b:7" gives the Newsgroups value
  // "misc.a,misc.b"; a word without a colon is passed over.
  for (int i = 1; i < nw; i++) {
    char *colon = strchr(w[i], ':');
    if (!colon) continue;
    *colon = 0;
    if (!groups.empty()) groups += ",";
    groups += w[i];
  }
  head += "Newsgroups: " + groups + "\r\n";
  if (head.size() >= HEAD_TEXT) head.resize(HEAD_TEXT - 1);
  item *it = item_new(nullptr);
  lib_ncpy(it->source, s->hosts, ITEM_TEXT_SIZE - 1);
  it->header_only = 1;
  lib_snprintf(it->xbody, ITEM_TEXT_SIZE, "%s %s %s", s->hosts, group, f[0]);
  item_add_data(it, head.data(), (int)head.size());
  char reason[ITEM_REASON_SIZE] = "";
  item_finish(it, 0, reason);
  *lost = item_not_kept(it);
  item_free(it);
  // Taken only for the counters, after the item is stored and freed, so other threads do not wait
  // on the store.
  mutex_guard lock(MUTEX_PULL);
  if (*lost)
    s->nfail++;
  else
    s->nok++;
  return 1;
}

// Sends the request only; read_one takes the reply later. With maxbody 5000, an article of 4999
// bytes is asked for whole and one of 5000 as a head. A maxbody of 0 or less gives heads only.
int request_body(pull_site *s, pull_link *l, int number, int bytes) {
  dmsg("pull: getbody bytes=%d body_limit=%d getbody=%d\n", bytes, s->maxbody, bytes < s->maxbody);
  {
    mutex_guard lock(MUTEX_PULL);
    // Counts the listed size even when just the head is asked for, while g_pull_actual counts what
    // arrived.
    g_pull_virtual += bytes;
  }
  return pull_write(l, "%s %d\r\n", bytes < s->maxbody ? "ARTICLE" : "HEAD", number);
}

// Reads one overview listing of from-end and fetches its articles. The group's position moves
// only over numbers handled (stored, refused, already here, or not listed), so an interrupted
// pull resumes at the first number not yet handled. 1 when every requested article was read.
int read_xover(pull_site *s, pull_link *l, int gid, const char *group, int from, int end) {
  // Filled from the whole listing before the first request goes out, because listing and articles
  // share one link.
  std::vector<wanted_item> wanted;
  char line[PULL_XOVER_LINE];
  bool listed = false;
  // Starting one below from lets from itself pass the check for rising numbers.
  int last = from - 1, lines = 0;
  int lost_at = 0;  // the first number whose head the store could not keep
  for (;;) {
    if (!tcp_read_line(l->channel, line, (int)sizeof line)) {
      char err[TCP_TEXT_SIZE];
      pull_log(s, "readline failed (%s)\n", tcp_errstr(l->channel, err));
      l->unread = 1;
      break;
    }
    size_t len = strcspn(line, "\r\n");
    line[len] = 0;
    pull_throttle(l, (int)len + 2);
    if (pull_should_stop()) {
      l->unread = 1;
      break;
    }
    if (strcmp(line, ".") == 0) {
      listed = true;
      break;
    }
    lines++;
    // The cutting below writes zeros into line, so the log messages need this untouched copy.
    char copy[PULL_XOVER_LINE];
    lib_ncpy(copy, line, PULL_XOVER_LINE - 1);
    char *f[OVER_FIELDS + 1];
    int n = 0;
    // Empty fields keep their places.
    for (char *p = line; n < OVER_FIELDS;) {
      f[n++] = p;
      char *tab = strchr(p, '\t');
      if (!tab) break;
      *tab = 0;
      p = tab + 1;
    }
    // Field 6, the size, is read further down, so a line needs at least seven fields.
    if (n <= 6) continue;
    long number = number_of(f[0]);
    if (number <= 0) {
      pull_log(s, "odd response line %d (%d) %s\n", lines, n, copy);
      emsg("debug: Dieing due to odd xover response %d (%s)\n", lines, copy);
      continue;
    }
    // Numbers outside the range asked for, or out of order, are not this listing's.
    if (number < from || number > end || number <= last) {
      pull_log(s, "odd response line %d (%d) %s\n", lines, n, copy);
      continue;
    }
    last = (int)number;
    const char *mid = f[4];
    if (hist_have(mid)) {
      mutex_guard lock(MUTEX_PULL);
      s->ndup++;
    } else if (s->xover) {
      // Past a head the store could not keep, the rest of the listing is only read.
      bool lost = false;
      if (!lost_at) xover_to_item(s, f, n, group, &lost);
      if (lost) lost_at = (int)number;
    } else {
      long bytes = number_of(f[6]);
      wanted.push_back({(int)number, bytes < 0 ? 0 : (int)bytes});
    }
  }
  // Without the end line, a missing number may simply not have arrived, so the position stays
  // where it was.
  if (!listed) return 0;
  if (lost_at) {
    // The next run begins at position + 1 and so lists the lost number again.
    pull_upto_set(s->id, gid, lost_at - 1);
    return 0;
  }
  size_t count = wanted.size();
  // The position once k wanted articles are handled. For a range of 10-20 with 12 and 15 wanted it
  // gives 11, then 14, then 20: unlisted and duplicate numbers are passed along with their
  // neighbours.
  auto position_after = [&](size_t k) { return k < count ? wanted[k].number - 1 : end; };
  pull_upto_set(s->id, gid, position_after(0));
  pull_link_status(l, "Now bodies");
  pull_log(s, "Now request them, nwanted %d \n", (int)count);
  size_t requested = 0, read = 0;
  bool ok = true;
  // Replies come in the order of the requests, so read indexes both the next reply and its entry
  // in wanted. On failure the position stays before this number, and the link is marked because
  // later replies may still be on it.
  auto read_next = [&]() {
    pull_link_status(l, "Read %d", wanted[read].number);
    if (!read_one(s, l, group, wanted[read].number)) {
      pull_log(s, "pull_read_one returned false\n");
      pull_link_status(l, "Read failed?");
      l->unread = 1;
      return false;
    }
    read++;
    pull_upto_set(s->id, gid, position_after(read));
    return true;
  };
  // s->waiting only stops new requests; those already sent are read below.
  while (ok && requested < count && !pull_should_stop() && !s->waiting.load()) {
    pull_link_status(l, "Body %d", wanted[requested].number);
    if (!request_body(s, l, wanted[requested].number, wanted[requested].bytes)) break;
    requested++;
    // Sending runs ahead until 11 requests are open. From then on one reply is read for each
    // request sent, which keeps the unread replies bounded.
    if (requested - read >= PULL_IN_FLIGHT) ok = read_next();
  }
  // Replies left unread would be taken for answers to the next command, so they are all read, or
  // the link is marked.
  while (ok && read < requested) {
    if (pull_should_stop()) {
      l->unread = 1;
      ok = false;
      break;
    }
    ok = read_next();
  }
  if (ok) pull_link_status(l, "Read finished");
  pull_log(s, "done fetch got %d items\n", (int)read);
  // Stopping early gives 0 even if no read failed. Otherwise pull_fetch_new would go on to the
  // next batch and move the position past the articles not requested.
  return ok && requested == count ? 1 : 0;
}

// Reads an XHDR message-id listing and expires the group against it.
int xhdr_read(pull_site *s, pull_link *l, int gid) {
  midset *set = nullptr;
  midset_new(&set, XHDR_CHAINS);
  int items = 0;
  bool ended = false;
  char line[PULL_TEXT_SIZE];
  while (tcp_read_line(l->channel, line, (int)sizeof line)) {
    line[strcspn(line, "\r\n")] = 0;
    pull_throttle(l, (int)strlen(line) + 2);
    if (line[0] == '.') {
      // A line with more than the dot also ends the loop, but does not count as a complete
      // listing.
      ended = strcmp(line, ".") == 0;
      break;
    }
    char *f[21];
    // A line holds the number and the message-id; one with fewer than two words has nothing to add
    // to the set.
    if (split(line, f, " \t\r\n", 20) < 2) continue;
    midset_add(set, f[1]);
    items++;
  }
  if (!ended) l->unread = 1;
  char name[GROUP_TEXT_SIZE];
  // A partial or empty set would make articles the site still has look gone, and pull_expire would
  // delete them.
  if (ended && items > 0)
    pull_expire(set, gid);
  else
    emsg("Not expiring as incomplete or no items %d items, %s\n", items, group_name(gid, name));
  midset_free(&set);
  pull_log(s, "done xhdr read got %d items\n", items);
  return 1;
}

// GROUP on the link; 1 with the decoded range.
int select_group(pull_site *s, pull_link *l, const char *name, char *reply, int *count, int *low, int *high) {
  if (!pull_write(l, "GROUP %s\r\n", name)) {
    char err[TCP_TEXT_SIZE];
    pull_log(s, "Cannot send group command %s %s\n", name, tcp_errstr(l->channel, err));
    // Callers copy reply into their failure text, so it must be filled when no reply was read at
    // all.
    lib_ncpy(reply, "Cannot send group command", PULL_TEXT_SIZE - 1);
    return 0;
  }
  if (!pull_response(l, name, reply)) {
    pull_log(s, "Cannot select group to pull data from %s %s\n", s->hosts, name);
    return 0;
  }
  // A reply that gives no range moves no position and deletes nothing.
  if (!pull_decode(reply, count, low, high)) {
    pull_log(s, "Group reply without a range %s (%s)\n", name, reply);
    return 0;
  }
  return 1;
}

}  // namespace

// Reads one dot-ended text into the item, with t zeroed by the caller. Returns 0 only when the
// stream broke off. A store failure or an oversize text gives 1 with its flag set in t, because
// the link is then still in step.
int pull_read_text(pull_link *l, item *it, long long limit, int pace, pull_text *t,
                   void (*relay)(void *ctx, const char *chunk, int len), void *ctx) {
  // With pace set, the setting decides whether 20 ms pass before each chunk; without it there is
  // no pause.
  int fast = pace ? nini_int(nullptr, NINI_G_PULL_FAST) : 1;
  for (int first = 1;; first = 0) {
    if (!fast) lib_sleep_ms(20);
    pull_quickack(l);
    int len = 0, end = 0, nul = 0;
    char *chunk = tcp_read_dot_chunk(l->channel, &len, &end, &nul, READ_WAIT_S, first);
    if (!chunk) {
      l->unread = 1;
      return 0;
    }
    // Comes before the size and store checks, so a reader gets the whole text even when the item
    // cannot be kept.
    if (relay && len > 0) relay(ctx, chunk, len);
    if (!t->failed && !t->oversize) {
      // With a limit of 1000 and 900 bytes read, a chunk of 200 makes the text oversize; exactly
      // 1000 still fits. The data is dropped at once, but reading goes on to the end line so that
      // the link stays usable.
      if (t->bytes + len > limit) {
        t->oversize = 1;
        item_drop_data(it);
      } else if (len > 0 && !item_add_data(it, chunk, len)) {
        t->failed = 1;
      }
    }
    t->bytes += len;
    pull_throttle(l, len);
    if (end) return 1;
  }
}

// ---- Group list ----

int pull_create_groups(pull_site *s, const char *line) {
  char text[PULL_TEXT_SIZE];
  // split writes into its text, so it works on this copy, cut at 999 characters.
  lib_ncpy(text, line, PULL_TEXT_SIZE - 1);
  char *f[LIST_FIELDS + 1];
  int n = split(text, f, " \t\r\n", LIST_FIELDS);
  if (n == 0) return 0;
  g_listed++;
  const char *name = f[0];
  // Checked before the name is judged, so that bad names outside the site's groups do not fill the
  // log.
  if (group_find(name) >= 0 || !pull_groups_match(s, name)) return 0;
  // Upstream text: only a proper group name becomes a group.
  if (!group_name_valid(name)) {
    pull_log(s, "Not creating group with a bad name (%.200s)\n", name);
    return 0;
  }
  int gid = -1;
  // A short line lacks the status field, so the group is made unmoderated and without a starting
  // number.
  if (n < 4) {
    if (!group_create(name, 0, &gid, "")) return 0;
    g_created++;
    return 1;
  }
  // In a LIST ACTIVE line the fields are name, high, low and status; the status m marks a
  // moderated group.
  if (!group_create(name, strcmp(f[3], "m") == 0 ? 1 : 0, &gid, "")) return 0;
  g_created++;
  pull_log(s, "Creating group (%s) %d\n", name, gid);
  // A low that is no number counts as 0. The top value is lowered by one so that the number after
  // it still fits an int.
  long low = number_of(f[2]);
  if (low < 0) low = 0;
  if (low >= 2147483647L) low = 2147483646L;
  group_start_after(gid, (int)low);
  return 1;
}

// carry goes in as the unfinished line of the last chunk and comes out as the new one; it needs
// PULL_TEXT_SIZE bytes and starts empty. The chunks "misc.te" and "st 9 1 y" with a line end give
// one line for misc.test.
int pull_active_chunk(pull_site *s, const char *chunk, int length, char *carry) {
  std::string text(carry);
  text.append(chunk, (size_t)length);
  carry[0] = 0;
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    if (lf == std::string::npos) break;
    // The carriage return stays on the line; split drops it as a separator.
    pull_create_groups(s, text.substr(start, lf - start).c_str());
    start = lf + 1;
  }
  // A partial last line waits for the next chunk; one too long for a line is dropped.
  if (text.size() - start < PULL_TEXT_SIZE) lib_ncpy(carry, text.c_str() + start, PULL_TEXT_SIZE - 1);
  return 1;
}

int pull_get_active(pull_site *s, char *failure) {
  g_created = g_listed = 0;
  pull_link *l = pull_get_link(s, 0, failure);
  pull_log(s, "Fetch of list of groups starting (%s)\n", s->hosts);
  if (!l) return 0;
  pull_link_status(l, "Fetching Groups");
  const char *groups = s->groups ? s->groups : "";
  // With no groups, a plain "*" or a pattern over 500 characters, the full list is asked for at
  // once. pull_create_groups applies the site's groups either way, so a full list only costs more
  // data.
  bool fallback = !groups[0] || strcmp(groups, "*") == 0 || strlen(groups) > LIST_PATTERN_MAX;
  bool pattern = !fallback;
  char reply[PULL_TEXT_SIZE];
  // Runs twice at most: the only ways round again switch from the pattern to the full list, which
  // then has to succeed or fail.
  for (;;) {
    bool sent = pattern ? pull_write(l, "LIST ACTIVE %s\r\n", groups) : pull_write(l, "LIST\r\n");
    if (!sent) {
      lib_ncpy(failure, "Unable to write LIST to site", PULL_TEXT_SIZE - 1);
      pull_link_status(l, "Groups %s", failure);
      pull_free_link(s, l);
      return 0;
    }
    if (!pull_response(l, "list", reply)) {
      // A refusal other than 999 is taken as dislike of the pattern form, which the plain LIST
      // avoids.
      if (pattern && reply_code(reply) != 999) {
        pull_log(s, "Ok we will have to get the full list then as upstream server doesn't like that syntax.\n");
        pattern = false;
        fallback = true;
        continue;
      }
      lib_ncpy(failure, reply, PULL_TEXT_SIZE - 1);
      pull_link_status(l, "Groups %s", reply);
      pull_free_link(s, l);
      return 0;
    }
    long long bytes = 0;
    char carry[PULL_TEXT_SIZE] = "";
    for (int first = 1;; first = 0) {
      int len = 0, end = 0, nul = 0;
      char *chunk = tcp_read_dot_chunk(l->channel, &len, &end, &nul, READ_WAIT_S, first);
      if (!chunk) {
        lib_ncpy(failure, "tcp_read_dot", PULL_TEXT_SIZE - 1);
        l->unread = 1;
        break;
      }
      bytes += len;
      pull_active_chunk(s, chunk, len, carry);
      pull_link_status(l, "Fetching Groups %dk byes", (int)(bytes / 1000));
      pull_site_status(s, "Fetching Groups %dk byes", (int)(bytes / 1000));
      pull_throttle(l, len);
      if (end) break;
    }
    // A last line without a line end is still in carry and would be lost.
    if (carry[0]) pull_create_groups(s, carry);
    // An empty answer to a pattern may only mean that the server did not follow it, so the full
    // list is tried before the result is believed. An empty full list is accepted.
    if (bytes > 0 || fallback) {
      pull_link_status(l, "Fetched Groups %dk bytes", (int)(bytes / 1000));
      pull_site_status(s, "Fetched Groups %dk bytes", (int)(bytes / 1000));
      pull_log(s, "pull: Read all data from channel %d bytes created %d of %d groups listed\n", (int)bytes, g_created,
               g_listed);
      group_close_files();
      pull_free_link(s, l);
      return 1;
    }
    pattern = false;
    fallback = true;
  }
}

// ---- New articles ----

int pull_fetch_range(int upto, int low, int high, int last, int last_pct, int manual, int maxget, int *to,
                     int *reset) {
  // Wider than int, because upto + 1 and the sums below can pass the int range.
  long long from = (long long)upto + 1;
  *reset = 0;
  // The site's highest number lies below the stored position, so it has renumbered. With upto 500
  // and high 100, 101 is below 501 and reset becomes 1; the manual setting prevents that.
  if (high + 1LL < from && !manual) *reset = 1;
  if (last > 0) {
    // last is a count, or a percentage of the range. For 1-1001 and 10 percent n is 100, so a
    // fetch that would start at 1 starts at 901; one that starts later is left alone.
    long long n = last_pct ? (long long)(high - low) * last / 100 : last;
    if (high - from > n) from = high - n;
  }
  // After a renumbering the fetch goes back 500 numbers: upto 5000 and high 1000 give 500. With
  // upto equal to high nothing changes, from is high + 1 and the range is empty.
  if (high + 1LL < from) from = (long long)high - RANGE_BACK;
  // Comes last, since the steps before can lead below the first number the site has, even below
  // zero.
  if (from < low) from = low;
  *to = high;
  if (maxget > 0 && from + maxget < high) *to = (int)(from + maxget);
  return (int)from;
}

// Returns 0 with a failure text only when no link or no group could be had. A fetch that ends
// early still gives 1, and the stored position tells how far it came.
int pull_fetch_new(pull_site *s, int gid, int urgent, int maxget, char *failure) {
  char size[PULL_TEXT_SIZE];
  long long limit = lib_size_parse_bytes(nini_str_copy(nullptr, NINI_G_PULL_BATCHSIZE, size, (int)sizeof size));
  pull_link *l = pull_get_link(s, urgent, failure);
  if (!l) return 0;
  char name[GROUP_TEXT_SIZE];
  group_name(gid, name);
  int upto = pull_upto_get(s->id, gid);
  pull_log(s, "pull: Fetch new for (%s) upto %d\n", name, upto);
  l->gid = gid;
  pull_link_status(l, "Group check %s", name);
  char reply[PULL_TEXT_SIZE];
  int count = 0, low = 0, high = 0;
  if (!select_group(s, l, name, reply, &count, &low, &high)) {
    lib_ncpy(failure, reply, PULL_TEXT_SIZE - 1);
    pull_free_link(s, l);
    return 0;
  }
  // Set only after the site has accepted the group, so a failed selection does not count as a
  // pull.
  group_set_pull_time(gid, (int)time(nullptr));
  if (s->expire) pull_expire_range(s, gid, count, low, high);
  group_set_pull_next(gid, count);
  int to = 0, reset = 0;
  int manual = nini_int(nullptr, NINI_G_PULL_UPTO_MANUAL);
  int from = pull_fetch_range(upto, low, high, s->last, s->last_pct, manual, maxget, &to, &reset);
  // True only when high is below upto. Equal numbers just mean that nothing is new.
  if (high + 1LL < upto + 1LL) {
    const char *what = manual ? "CONTINUING" : "resetting";
    emsg("pull: Upstream numbering wrong %s, %s upto=%d remote=%d -- %s\n", s->hosts, what, upto + 1, high, reply);
    pull_log(s, "pull: Upstream numbering wrong, %s upto=%d remote=%d -- %s\n", what, upto + 1, high, reply);
    if (reset) pull_upto_set(s->id, gid, high + 1);
  }
  if (s->last > 0 && s->last_pct)
    pull_log(s, "pull: Using last percentage %d%% of %d to %d, %d items\n", s->last, low, high,
             (int)((long long)(high - low) * s->last / 100));
  if (maxget > 0 && to != high) pull_log(s, "pull: only %d items asked for, range ends at %d\n", maxget, to);
  if (to < from) {
    group_set_pull_last(gid, 0);
    pull_log(s, "pull: nothing new (%s) range %d-%d  %d-%d\n", name, from, to, low, high);
  } else {
    group_set_pull_last(gid, to - from + 1);
    pull_log(s, "pull: update (%s) %d new items range %d-%d  %d-%d\n", name, to - from + 1, from, to, low, high);
  }
  // The link may have served other groups before, so the limit is measured from its count at this
  // point.
  long long start_bytes = l->bytes;
  while (to >= from) {
    int batch = PULL_BATCH;
    if (g_pull_waiting_gid.load() == gid) {
      // A waiting reader gets one batch of 5. Clearing the mark puts the batches after it back to
      // 200.
      batch = PULL_BATCH_WAITING;
      g_pull_waiting_gid = -1;
    }
    // The last batch is cut to what is left: 1-250 is fetched as 1-200 and 201-250.
    if (to - from < batch) batch = to - from + 1;
    if (batch <= 0 || pull_should_stop()) break;
    // Looked at only between batches, so a group can go over the limit by what one batch brings. A
    // limit of 0 turns the check off.
    if (limit > 0 && l->bytes - start_bytes > limit) {
      pull_log(s, "pull: Exceeded batchsize so stopping pull for that group %d<%d\n", (int)limit,
               (int)(l->bytes - start_bytes));
      break;
    }
    int end = from + batch - 1;
    if (end > to) end = to;
    pull_log(s, "pull: getting %d items %d-%d/%d\n", batch, from, end, to);
    pull_link_status(l, "xover %s %d-%d", name, from, end);
    if (!pull_write(l, "XOVER %d-%d\r\n", from, end)) break;
    if (!pull_response(l, name, reply)) {
      // "No articles in that range": the range is handled.
      int code = reply_code(reply);
      if (code == 420 || code == 423) {
        pull_upto_set(s->id, gid, end);
        from = end + 1;
        continue;
      }
      break;
    }
    if (pull_should_stop()) {
      // The site has accepted the XOVER, so a listing is on its way that nobody will read.
      l->unread = 1;
      break;
    }
    pull_link_status(l, "xover %s %d-%d - Reading", name, from, end);
    lstat_mark mark;
    lstat_start(&mark, STAT_BATCH);
    int read_all = read_xover(s, l, gid, name, from, end);
    lstat_stop(&mark, STAT_BATCH);
    // from moves on only after a complete batch. Going on after a partial one would leave numbers
    // behind that the position then passes.
    if (!read_all || pull_should_stop()) break;
    from = end + 1;
    if (g_pull_stop_fetching.load()) {
      imsg("pull: That's enough since another thread wants to fetch stuff\n");
      // The first fetch to see the request takes it and gives up its link; clearing it lets
      // fetches in other threads go on.
      g_pull_stop_fetching = 0;
      break;
    }
  }
  l->gid = -1;
  pull_free_link(s, l);
  return 1;
}

// ---- Expiry ----

int pull_xhdr_expire(pull_site *s, int gid, char *failure) {
  pull_link *l = pull_get_link(s, 0, failure);
  if (!l) return 0;
  char name[GROUP_TEXT_SIZE];
  group_name(gid, name);
  l->gid = gid;
  pull_link_status(l, "Expire group %s", name);
  pull_log(s, "Doing expire of (%s)\n", name);
  char reply[PULL_TEXT_SIZE];
  int count = 0, low = 0, high = 0;
  int ran = 0;
  if (!select_group(s, l, name, reply, &count, &low, &high)) {
    lib_ncpy(failure, reply, PULL_TEXT_SIZE - 1);
  } else if (nini_int(nullptr, NINI_G_PULL_EXPIRE_SLOW)) {
    // Comparing message-ids also finds articles missing in the middle of the range, at the price
    // of reading the whole listing. The other way only cuts off the old end.
    pull_link_status(l, "xhdr %s %d-%d", name, low, high);
    if (pull_write(l, "XHDR message-id %d-%d\r\n", low, high) && pull_response(l, "xhdr", reply)) {
      pull_link_status(l, "xhdr %s %d-%d Reading", name, low, high);
      ran = xhdr_read(s, l, gid);
    } else {
      lib_ncpy(failure, reply, PULL_TEXT_SIZE - 1);
    }
  } else {
    pull_expire_range(s, gid, count, low, high);
    ran = 1;
  }
  l->gid = -1;
  pull_free_link(s, l);
  return ran;
}

// Deletes the articles without a local body whose message-id is not in set. The set must come from
// a complete listing, since whatever it lacks counts as gone from the site.
int pull_expire(midset *set, int gid) {
  int low = 0, high = 0, count = 0;
  group_range(gid, &low, &high, &count);
  idx_cursor c;
  // The cursor yields the numbers after its start, so low - 1 includes the first article.
  idx_cursor_init(&c, gid, low - 1);
  char name[GROUP_TEXT_SIZE];
  group_name(gid, name);
  for (int n = 0; idx_next(&c, &n, high, __FILE__, __LINE__);) {
    IdxRec r{};
    char err[IDX_TEXT_SIZE] = "";
    int have = idx_get(gid, n, &r, err);
    idx_release(&r);
    // An article whose body is here can be read without the site. Only heads, whose body could no
    // longer be fetched, are candidates.
    if (have && r.body_len > 0) {
      dmsg("pull_expire: Already have body %s:%d\n", name, n);
      continue;
    }
    char line[PULL_XOVER_LINE];
    int len = 0;
    // Without an overview line the message-id is not known, so the article is kept.
    if (!xover_get(gid, n, line, (int)sizeof line, &len)) continue;
    char *f[OVER_FIELDS + 1];
    if (split(line, f, "\t", OVER_FIELDS) <= 5) continue;
    dmsg("xhdr expire, local mid (%s)\n", f[4]);
    if (midset_has(set, f[4])) continue;
    dmsg("xhdr ITEM NOT FOUND ON UPSTREAM (%s)\n", f[4]);
    idx_delete(gid, n);
  }
  xhash_thread_release();
  idx_cursor_free(&c);
  return 1;
}

// s is used for logging only and may be null, as it is when pull_body_on_fly calls. Returns 0 when
// the numbers given are no ground for deleting.
int pull_expire_range(pull_site *s, int gid, int count, int low, int high) {
  // A replica shares its numbers with the site, so a count far too small for the range is not
  // believed: 100 articles in 1-1001 give 600, less than 1000, and nothing is deleted.
  int replica = nini_int(nullptr, NINI_G_EXPIRE_REPLICATE);
  // An upstream of fewer than two articles says too little to delete by.
  if (count < 2 || (replica && (long long)count * 6 < (long long)high - low)) {
    if (s) pull_log(s, "pull: Not enough upstream to expire on %d %d %d %d\n", low, high, count, high - low);
    return 0;
  }
  time_t started = time(nullptr);
  int llow = 0, lhigh = 0, lcount = 0;
  group_range(gid, &llow, &lhigh, &lcount);
  char name[GROUP_TEXT_SIZE];
  group_name(gid, name);
  // A replica cuts at the site's own low. Otherwise as many numbers are kept as the site has
  // articles: local high 900 and count 200 delete all below 700. A count above the local high
  // gives a negative cut, which deletes nothing.
  int cut = replica ? low : lhigh - count;
  if (s)
    pull_log(s, "pull: Expire based on range for group (%s) we have %d, and upstream %d, so delete anything before %d\n",
             name, lcount, count, lhigh - count);
  idx_cursor c;
  idx_cursor_init(&c, gid, llow - 1);
  int deleted = 0;
  for (int n = 0; idx_next(&c, &n, lhigh, __FILE__, __LINE__);) {
    // The numbers rise, so the first one at or past the cut ends the work.
    if (n >= cut) break;
    idx_delete(gid, n);
    deleted++;
  }
  idx_cursor_free(&c);
  // The low mark moves only when something was deleted; otherwise a cut below the present low
  // would pull it down.
  if (deleted) group_set_low(gid, cut);
  // Read again so that the log lines show the group after the deletions.
  group_range(gid, &llow, &lhigh, &lcount);
  imsg("pull: Expire %d sec based on range for group (%s) now we have %d-%d %d items\n", (int)(time(nullptr) - started),
       name, llow, lhigh, lcount);
  if (s)
    pull_log(s, "pull: Expire %d sec based on range for group (%s) now we have %d-%d %d items\n",
             (int)(time(nullptr) - started), name, llow, lhigh, lcount);
  return 1;
}
