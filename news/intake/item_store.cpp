// Storing an accepted article: its numbers (local, or a replicating peer's from its Xref), the
// head and body parts in buckets, the stored head's composition, the hand-overs once the body
// is complete, and the per-source intake counters.
//
// The caller hears "accepted" only once the store wrote the article (news/store/article.h: its
// parts settled in their buckets, its index records journaled, its id in the history), so a
// kill -9 after the answer loses nothing.
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "news/intake/item.h"
#include "news/intake/item_int.h"
#include "news/settings/nini.h"
#include "news/settings/nlib.h"
#include "news/store/article.h"
#include "news/store/db.h"
#include "news/store/fts.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "news/store/index.h"
#include "news/store/xover.h"
#include "runtime/dmalloc.h"
#include "runtime/dmem.h"
#include "runtime/emsg.h"
#include "runtime/keep.h"
#include "runtime/lib_size.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"
#include "runtime/vini.h"

namespace {

constexpr int k_subject_width = 255;
constexpr int k_fold_limit = 990;
constexpr int k_long_value = 2000;
constexpr int k_overview_line = 3900;
// Replicated numbers past this would leave no next number for the group.
constexpr long long k_number_max = 2147483646;

// One source's intake counters; nodes are never freed, so a reader may keep a pointer.
struct stats_node {
  char *source;
  int accepted;
  int refused;
  int duplicates;
  double wasted;
  double bytes;
  int start;
  stats_node *next;
};
stats_node *g_stats;  // newest first, under lock kind 28 (MISC)

bool blank_text(const char *text) {
  if (!text) return true;
  for (; *text; text++)
    if (*text != ' ' && *text != '\t' && *text != '\r' && *text != '\n' && *text != ',') return false;
  return true;
}

stats_node *stats_find(const char *source) {
  for (stats_node *n = g_stats; n; n = n->next)
    if (strcmp(n->source, source) == 0) return n;
  return nullptr;
}

// The number of a group:number word, or -1 when it is not one a group can carry.
int xref_number(const char *text) {
  if (*text < '0' || *text > '9') return -1;
  errno = 0;
  char *end = nullptr;
  long long n = strtoll(text, &end, 10);
  if (errno || *end || n < 1 || n > k_number_max) return -1;
  return (int)n;
}

// Local numbering: the next number of each group in order.
int number_locally(item *it) {
  for (int i = 0; i < it->groups.count; i++) {
    int n = group_next_number(it->groups.gid[i], it->report_ok);
    if (n == -2)
      return item_store_failed(it, "Group numbers cannot be saved in the work folder, disk may be full (gid %d)",
                               it->groups.gid[i]);
    if (n < 0) {
      // The groups numbered before this one do not count an article they will not get.
      for (int k = 0; k < i && !it->report_ok; k++)
        group_item_dropped(it->groups.gid[k], it->groups.number[k], k < it->counted);
      it->counted = 0;
      char name[GROUP_TEXT_SIZE];
      if (n == GROUP_FULL)
        return item_refuse(it, "Group %s is full: no article numbers left", group_name(it->groups.gid[i], name));
      return item_refuse(it, "Group was deleted (gid %d)", it->groups.gid[i]);
    }
    it->groups.number[i] = n;
    if (!it->report_ok) it->counted = i + 1;
  }
  return 1;
}

// A session makes its heads one at a time: their texts are built in its thread's buffers, which
// keep their room from one article to the next (one that grew past 64 KB gives it back).
std::string &scratch_text(int which) {
  thread_local std::string text[3];
  std::string &s = text[which];
  if (s.capacity() > 65536) std::string().swap(s);
  s.clear();
  return s;
}

// The head's lines as stored and as the taps see them: known headers in slot order, the other
// headers, Xbody, Xref.
void compose_head(item *it, std::string &out) {
  char domain[ITEM_TEXT_SIZE];
  for (int s = 0; s < HEADER_SLOTS; s++) {
    if (s == HDR_XREF || s == HDR_XBODY) continue;
    const char *v = it->headers.slot[s].value;
    if (!v) continue;
    if (s == HDR_PATH) {
      out.append(header_slot[s].name).append(": ").append(news_domain(domain)).append("!").append(v).append("\r\n");
      continue;
    }
    if (s != HDR_SUBJECT) {
      out.append(header_slot[s].name).append(": ").append(v).append("\r\n");
      continue;
    }
    std::string &line = scratch_text(0);
    line.append(header_slot[s].name).append(": ").append(v).append("\r\n");
    item_fold_line(line, k_subject_width);
    out.append(line);
  }
  if (it->header_list) {
    for (keep_pair *p = it->header_list->first; p; p = p->next) {
      size_t len = strlen(p->value);
      if (len > (size_t)k_long_value && p->name[0] != '<')
        emsg("item: Long header value %.100s %d bytes\n", p->name, (int)len);
      out.append(p->name).append(": ").append(p->value, len).append("\r\n");
    }
  }
  if (it->xbody[0] || item_xref_body(it)) out.append("Xbody: ").append(it->xbody).append("\r\n");
  std::string &xref = scratch_text(1);
  xref.append("Xref: ").append(nini_host_name());
  if (xref.size() > (size_t)k_fold_limit) xref.resize(k_fold_limit);
  // Only whole entries: a cut number would file the article under another one at a replica.
  for (int i = 0; i < it->groups.count; i++) {
    char name[GROUP_TEXT_SIZE];
    group_name(it->groups.gid[i], name);
    char entry[GROUP_TEXT_SIZE + 16];
    int n = snprintf(entry, sizeof entry, " %s:%d", name, it->groups.number[i]);
    if (n < 0 || n >= (int)sizeof entry || xref.size() + (size_t)n > (size_t)k_fold_limit) break;
    xref.append(entry, (size_t)n);
  }
  xref.append("\r\n");
  DFREE(it->xref_line);
  it->xref_line = DSTRDUP(xref.c_str());
  out.append(xref);
}

}  // namespace

int item_store_failed(item *it, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  item_refuse_v(it, fmt, ap);
  va_end(ap);
  // The numbers stay used (a hole), but the groups do not count an article they never got.
  if (!it->store_failed && !it->report_ok && !it->body_only)
    for (int i = 0; i < it->groups.count; i++)
      if (it->groups.number[i] > 0) group_item_dropped(it->groups.gid[i], it->groups.number[i], i < it->counted);
  it->counted = 0;
  it->store_failed = 1;
  // Kept, the claim would turn every later offer of the article away as a duplicate.
  if (it->claimed) hist_remove(it->headers.slot[HDR_MESSAGE_ID].value);
  it->claimed = 0;
  return 0;
}

// ---- Numbering ----

int item_number(item *it) {
  const char *replicate = nini_str(nullptr, NINI_G_REPLICATE);
  if (blank_text(replicate) || it->report_ok || it->trusted_source) return number_locally(it);
  const char *xref = it->headers.slot[HDR_XREF].value;
  if (!xref || !*xref) {
    if (nini_int(nullptr, NINI_G_FEED_HASH) > 0) return number_locally(it);
    return item_refuse(it, "xref header is null and needed for replicate");
  }
  char words[ITEM_TEXT_SIZE];
  lib_ncpy(words, replicate, ITEM_TEXT_SIZE - 1);
  char *save = nullptr;
  bool matched = false;
  for (char *w = strtok_r(words, ", \t", &save); w && !matched; w = strtok_r(nullptr, ", \t", &save))
    matched = strcmp(w, "*") == 0 || strstr(xref, w);
  if (!matched) {
    imsg("replicate: wanted (%.400s) got (%.400s) try '*'\n", replicate, xref);
    lib_snprintf(it->error, ITEM_REASON_SIZE, "xref wrong host wanted (%s) got (%s)", replicate, xref);
    it->failed = 1;
    return 0;
  }
  if (item_parse_xref(it, xref) == 0) return item_refuse(it, "No xref header info matched so can't store locally");
  for (int i = 0; i < it->groups.count; i++)
    if (it->groups.number[i] < 1) return item_refuse(it, "xref number out of range (%.200s)", xref);
  for (int i = 0; i < it->groups.count; i++) group_item_added(it->groups.gid[i], it->groups.number[i]);
  it->counted = it->groups.count;
  return 1;
}

int item_parse_xref(item *it, const char *xref) {
  char text[ITEM_TEXT_SIZE];
  lib_ncpy(text, xref ? xref : "", ITEM_TEXT_SIZE - 1);
  it->groups.count = 0;
  char *save = nullptr;
  for (char *w = strtok_r(text, " \r\n\t", &save); w; w = strtok_r(nullptr, " \r\n\t", &save)) {
    char *colon = strchr(w, ':');
    if (!colon) continue;
    *colon = 0;
    int gid = group_find(w);
    if (gid < 0) continue;
    if (it->groups.count >= GROUP_LIST_MAX) break;
    it->groups.gid[it->groups.count] = gid;
    it->groups.number[it->groups.count] = xref_number(colon + 1);
    it->groups.count++;
  }
  return it->groups.count;
}

// ---- Writing the parts ----

namespace {

bool same_gids(const group_list &a, const group_list &b) {
  if (a.count != b.count) return false;
  for (int i = 0; i < a.count; i++)
    if (a.gid[i] != b.gid[i]) return false;
  return true;
}

// A window's articles mostly name the same groups: its last choice stands while the piles do.
int choose_pile(item *it) {
  item_batch *b = it->batch;
  int gen = db_pile_generation();
  if (b && b->pile_plus1 && b->pile_gen == gen && b->pile_body_only == it->body_only &&
      same_gids(b->pile_groups, it->groups))
    return b->pile_plus1 - 1;
  int pile = db_choose_pile(&it->groups, it->body_only);
  if (b) {
    b->pile_groups = it->groups;
    b->pile_plus1 = pile + 1;
    b->pile_gen = gen;
    b->pile_body_only = it->body_only;
  }
  return pile;
}

}  // namespace

int item_open_bucket(item *it, int head) {
  if (item_nostore()) return 1;
  // The head and the body go to one pile: chosen once, under the store's lock.
  if (!it->pile_plus1) it->pile_plus1 = choose_pile(it) + 1;
  int pile = it->pile_plus1 - 1;
  char why[ITEM_TEXT_SIZE] = "";
  int kind = head ? DB_PART_HEAD : DB_PART_BODY;
  item_batch *b = it->batch && !it->part_held ? it->batch : nullptr;
  if (b) {
    BucketHandle *kept = b->kept[kind];
    b->kept[kind] = nullptr;
    it->write_handle = b->kept[kind] = db_write_begin_kept(kept, pile, kind, it->groups, why);
  } else {
    it->write_handle = db_write_begin(pile, kind, it->groups, why);
  }
  if (it->write_handle) return 1;
  return item_store_failed(it, "%s", why[0] ? why : "No bucket could be opened");
}

int item_write_header(item *it) {
  char number[32];
  if (!it->headers.slot[HDR_BYTES].value && !it->header_only) {
    snprintf(number, sizeof number, "%d", it->body ? it->body->total : 0);
    item_slot_set(it, HDR_BYTES, number);
  }
  if (!it->headers.slot[HDR_LINES].value) {
    item_count_lines(it);
    if (it->line_count > 0) {
      snprintf(number, sizeof number, "%d", it->line_count);
      item_slot_set(it, HDR_LINES, number);
    }
  }
  item_yenc_check(it);
  if (it->failed) return 0;
  std::string &head = scratch_text(2);
  compose_head(it, head);
  // The writers of a pile share one head handle: it is taken only once the head is ready.
  if (!it->moderated && (!item_open_bucket(it, DB_PART_HEAD) || it->failed)) return 0;
  return item_write_body(it, head.data(), (int)head.size(), "item_write_header", 0);
}

int item_close_head(item *it) {
  if (item_nostore() || !it->write_handle) return 1;
  BucketHandle *h = it->write_handle;
  it->write_handle = nullptr;
  char why[ITEM_TEXT_SIZE] = "";
  it->write_handle = h;
  if (it->failed) {
    item_handle_done(it, 1, why);
    return 0;
  }
  // A head that did not reach its bucket whole must not be indexed; the flush makes sure of it.
  if (!db_write_end_later(h, &it->head_ticket, why)) {
    item_handle_done(it, 1, nullptr);
    return item_store_failed(it, "Write failure in the spool: %s", why);
  }
  db_write_where(h, &it->head_loc.slot, &it->head_loc.offset, &it->head_loc.length);
  if (!item_handle_done(it, 0, why)) return item_store_failed(it, "%s", why);
  return 1;
}

int item_handle_done(item *it, int rewind, char *why) {
  BucketHandle *h = it->write_handle;
  it->write_handle = nullptr;
  if (!h) return 1;
  if (rewind) db_write_rewind(h);
  item_batch *b = it->batch;
  if (b && (b->kept[DB_PART_HEAD] == h || b->kept[DB_PART_BODY] == h)) return 1;
  return db_write_close(h, why);
}

// ---- Text helpers ----

namespace {

bool fold_blank(char c) { return c == ' ' || c == '\t'; }

// Where a fold may go in line[from, to): before a blank that a word follows, with a word of
// the line before it, so the new line is never blank and the fold takes the place of no
// character. The last such place at or before want, else the first after it; -1 for none.
size_t fold_place(const std::string &line, size_t from, size_t to, size_t value, size_t want) {
  size_t word = std::string::npos;  // the first word of this line's text
  for (size_t i = from > value ? from : value; i < to; i++)
    if (!fold_blank(line[i])) {
      word = i;
      break;
    }
  if (word == std::string::npos) return std::string::npos;
  size_t best = std::string::npos;
  for (size_t i = word + 1; i + 1 < to; i++) {
    if (!fold_blank(line[i]) || fold_blank(line[i + 1])) continue;
    if (i <= want || best == std::string::npos) best = i;
    if (i >= want) break;
  }
  return best;
}

}  // namespace

int item_fold_line(std::string &line, int width) {
  if (width < 16) width = 16;
  // The header's own name and colon never end a line.
  size_t value = line.find(':');
  value = value == std::string::npos ? 0 : value + 1;
  size_t part = 0;
  while (part < line.size()) {
    size_t end = line.find('\n', part);
    size_t next = end == std::string::npos ? line.size() : end + 1;
    size_t text_end = end == std::string::npos ? line.size() : end;
    if (text_end > part && line[text_end - 1] == '\r') text_end--;
    // The line with its line end reaches width: fold at a blank, never inside a word, so that
    // taking the line break out again gives back exactly the text that came.
    if (text_end - part + 2 < (size_t)width) {
      part = next;
      continue;
    }
    size_t at = fold_place(line, part, text_end, value, part + (size_t)width - 8);
    if (at == std::string::npos) {
      part = next;
      continue;
    }
    line.insert(at, "\r\n");
    part = at + 2;
  }
  if (line.empty() || line.back() != '\n') line += "\r\n";
  return (int)line.size();
}

int item_xref_body(item *it) {
  const char *xref = it->headers.slot[HDR_XREF].value;
  if (!it->header_only || !xref || !*xref) return 0;
  char text[ITEM_TEXT_SIZE];
  lib_ncpy(text, xref, ITEM_TEXT_SIZE - 1);
  const char *w[3] = {};
  int n = 0;
  char *save = nullptr;
  for (char *t = strtok_r(text, " :", &save); t && n < 3; t = strtok_r(nullptr, " :", &save)) w[n++] = t;
  if (n < 3) return 0;
  lib_snprintf(it->xbody, ITEM_TEXT_SIZE, "%s %s %s", w[0], w[1], w[2]);
  return 1;
}

int item_count_lines(item *it) {
  // Lines counts the body only: the received text's head and its blank line are passed over.
  int n = 0;
  bool in_head = !it->body_only;
  bool line_text = false;  // the current head line holds more than CRs so far
  if (it->body)
    for (dmem_chunk *c = it->body->first; c; c = c->next) {
      const char *p = c->data, *end = c->data + c->used;
      // Head lines are passed a line at a time; only a line's first bytes tell it from the blank one.
      while (in_head && p < end) {
        const char *lf = (const char *)memchr(p, '\n', (size_t)(end - p));
        const char *stop = lf ? lf : end;
        for (const char *q = p; !line_text && q < stop; q++) line_text = *q != '\r';
        if (!lf) {
          p = end;
          break;
        }
        if (!line_text) in_head = false;
        line_text = false;
        p = lf + 1;
      }
      n += (int)lib_count_byte(p, end - p, '\n');
    }
  it->line_count = n;
  return n;
}

// ---- Acceptance ----

namespace {
int batch_write(item_batch *b, char *why);
}

int item_accept(item *it, int received) {
  const char *mid = item_value(it, HDR_MESSAGE_ID);
  dmsg("ok: %s %.90s added item\n", mid, item_value(it, HDR_NEWSGROUPS));
  int no_store = item_nostore();
  if (!it->header_only && !it->part_held) {
    if (it->write_handle) {
      BucketHandle *h = it->write_handle;
      char why[ITEM_TEXT_SIZE] = "";
      // An index record may only point at a body that is in its bucket whole: the flush makes
      // sure of it, and a body for a stored head is indexed at once.
      int ended = it->body_only ? db_write_end(h, why) : db_write_end_later(h, &it->body_ticket, why);
      if (!ended) {
        item_handle_done(it, 1, nullptr);
        emsg("item: body not stored for %.200s: %s\n", mid, why);
        return item_store_failed(it, "Write failure in the spool: %s", why);
      }
      db_write_where(h, &it->body_loc.slot, &it->body_loc.offset, &it->body_loc.length);
      if (!item_handle_done(it, 0, why)) return item_store_failed(it, "%s", why);
    }
  }
  it->received = received;
  if (it->body_only) {
    // A body for a head stored before: its records join the head's, its id is recorded already.
    if (!no_store && !article_index(&it->groups, &it->head_loc, &it->body_loc))
      return item_store_failed(it, "Index records cannot be saved, disk may be full");
    item_settled(it);
    return item_commit(it);
  }
  // Every other article takes one road: the store stages its index records and its history add,
  // and writes them at the window's flush. An article outside a window is a window of one,
  // flushed here; a held part has no records yet and stays with the part buffer whatever its
  // history write does.
  item_batch one;
  item_batch *b = it->batch && !it->part_held ? it->batch : &one;
  article_parts a{};
  a.message_id = item_value(it, HDR_MESSAGE_ID);
  a.when = (int)time(nullptr);
  a.groups = &it->groups;
  a.head = it->head_loc;
  a.body = it->body_loc;
  a.head_ticket = it->head_ticket;
  a.body_ticket = it->body_ticket;
  a.claimed = it->claimed;
  // The claim was taken with these words, of this id.
  a.words = it->claimed ? &it->id_words : nullptr;
  a.indexed = !it->part_held && !no_store;
  int staged = article_stage(&b->store, &a);
  if (staged < 0) {
    it->journal_recs = 0;
    if (it->part_held) return item_commit(it);
    return item_store_failed(it, "History cannot be saved, disk may be full");
  }
  it->journal_recs = staged;
  it->claimed = 0;
  b->items.push_back(it);
  if (b != &one) {
    it->staged = 1;
    return 1;
  }
  char why[ITEM_TEXT_SIZE] = "";
  int ok = batch_write(&one, why);
  one.items.clear();
  if (ok) {
    item_settled(it);
    return item_commit(it);
  }
  if (it->part_held) return item_commit(it);
  return item_history_failed(it, why);
}

namespace {

// What a window's accepted articles add to the shared counters, added at its end in one take of
// each lock rather than once an article; the group lock's take settles their numbers as well.
struct window_tally {
  std::vector<int32_t> gid;
  std::vector<double> bytes;
  std::vector<int32_t> settle_gid, settle_number;
  std::string source;
  int accepted = 0;
  double accepted_bytes = 0;
};

void tally_stats_flush(window_tally *t) {
  if (t->accepted) item_stats_add(t->source.c_str(), t->accepted, 0, 0, t->accepted_bytes, 0);
  t->accepted = 0;
  t->accepted_bytes = 0;
}

void tally_flush(window_tally *t) {
  tally_stats_flush(t);
  group_window_settled(t->settle_gid.data(), t->settle_number.data(), (int)t->settle_gid.size(), t->gid.data(),
                       t->bytes.data(), (int)t->gid.size());
  t->gid.clear();
  t->bytes.clear();
  t->settle_gid.clear();
  t->settle_number.clear();
}

int commit_into(item *it, window_tally *tally);

}  // namespace

int item_commit(item *it) { return commit_into(it, nullptr); }

namespace {

int commit_into(item *it, window_tally *tally) {
  const char *mid = item_value(it, HDR_MESSAGE_ID);
  const char *path = item_value(it, HDR_PATH);
  int received = it->received;
  int no_store = item_nostore();
  if (!it->header_only && !it->part_held) {
    const item_plug *tap = item_plug_get();
    if (tap->feed_add) tap->feed_add(it->feed_tap, mid, &it->groups, it->header_only, path);
    if (tap->tomail_add_done) tap->tomail_add_done(it->mail_tap, mid, &it->groups, it->header_only, path);
    if (tap->xindex_wegotit) tap->xindex_wegotit(mid, it->body_loc.slot, db_entry_get(it->body_loc.slot));
  }
  if (it->part_held || no_store) it->body_loc.length = received;
  double stored = (double)it->head_loc.length + it->body_loc.length;
  if (!tally) {
    item_stats_add(it->source, 1, 0, 0, stored, 0);
  } else {
    if (tally->accepted && tally->source != it->source) tally_stats_flush(tally);
    tally->source = it->source;
    tally->accepted++;
    tally->accepted_bytes += stored;
  }

  if (!no_store && !it->part_held && !it->body_only) {
    int with_overview = -1;
    for (int i = 0; i < it->groups.count && with_overview < 0; i++)
      if (group_overview_flag(it->groups.gid[i])) with_overview = i;
    if (with_overview >= 0) {
      char line[k_overview_line];
      int len = 0;
      int bytes = it->header_only ? 0 : it->head_loc.length + it->body_loc.length;
      if (item_xover_format(it, -1, line, (int)sizeof line, &len, bytes)) {
        for (int i = 0; i < it->groups.count; i++) {
          if (it->groups.number[i] < 0) continue;
          std::string queued = std::to_string(it->groups.number[i]) + "\t" + line;
          xover_queue_add(it->groups.gid[i], it->groups.number[i], queued.c_str(), (int)queued.size());
        }
      }
    }
  }
  if (!it->part_held) {
    for (int i = 0; i < it->groups.count; i++) {
      int gid = it->groups.gid[i], n = it->groups.number[i];
      if (i == 0) {
        dmsg("ok: added item num %s:%d\n", lib_nonnull(group_name_ptr(gid)), n);
        if (!no_store && !nini_int(nullptr, NINI_G_FTS_DISABLE) && !it->body_only)
          fts_add(gid, n, item_value(it, HDR_SUBJECT), (int)time(nullptr));
      }
      if (n < 0) continue;
      if (!no_store && it->body_only) idx_drop_block(gid);
      double bytes = it->body_loc.length > 0 ? it->body_loc.length : received;
      if (!tally) {
        group_add_bytes(gid, bytes);
      } else {
        tally->gid.push_back(gid);
        tally->bytes.push_back(bytes);
      }
    }
  }
  it->write_handle = nullptr;
  return 1;
}

}  // namespace

int item_history_failed(item *it, const char *why) {
  // Records still waiting for the window's journal write were never queued.
  if (!item_nostore() && !it->journal_recs) article_unindex(&it->groups);
  it->journal_recs = 0;
  return item_store_failed(it, "%s", why && why[0] ? why : "History cannot be saved, disk may be full");
}

// ---- Windows ----

namespace {

// Writes a window through the store. 1 when all of it went in; else none of its ids is known.
// Index records queued all the same are no longer waiting: a given-up article takes them out.
int batch_write(item_batch *b, char *why) {
  int indexed = 0;
  int ok = article_batch_write(&b->store, &indexed, why);
  if (indexed)
    for (item *it : b->items) it->journal_recs = 0;
  return ok;
}

}  // namespace

namespace {

// The window's kept handles go back to their piles: its settle may then write their buffers.
void give_back_kept(item_batch *b) {
  for (BucketHandle *&h : b->kept) {
    if (h) db_write_close(h, nullptr);
    h = nullptr;
  }
  VINI_HANDLE_FREE(&b->rules_view);
}

}  // namespace

item_batch::~item_batch() {
  give_back_kept(this);
  for (item *it : items) {
    item_history_failed(it, nullptr);
    item_free(it);
  }
  item_spare_free(this);
}

item_batch *item_batch_new(void) { return new item_batch; }

int item_batch_count(const item_batch *b) { return b ? (int)b->items.size() : 0; }

int item_batch_flush(item_batch *b, void (*done)(void *ctx, item *it, int kept), void *ctx) {
  if (!b) return 1;
  give_back_kept(b);
  if (b->items.empty()) return 1;
  char why[ITEM_TEXT_SIZE] = "";
  int ok = batch_write(b, why);
  std::vector<item *> items;
  items.swap(b->items);
  // The send.log line each freed article leaves goes with the window's, in one take of the log.
  std::string sent;
  emsg_send_hold(&sent);
  window_tally tally;
  if (ok) {
    // Only once its records are queued: an expiry pass counts the article by its records or as
    // still being stored. Settled with the counters below, before the first reply.
    for (item *it : items) {
      for (int i = 0; i < it->counted && i < it->groups.count; i++) {
        tally.settle_gid.push_back(it->groups.gid[i]);
        tally.settle_number.push_back(it->groups.number[i]);
      }
      it->counted = 0;
    }
  }
  for (item *it : items) {
    it->staged = 0;
    if (ok) commit_into(it, &tally);
    else item_history_failed(it, why);
  }
  // The counters are whole before the first reply goes.
  tally_flush(&tally);
  for (item *it : items) {
    if (done) done(ctx, it, ok);
    item_free_to(b, it);
  }
  emsg_send_hold(nullptr);
  emsg_send_release(&sent);
  return ok;
}

int item_batch_free(item_batch *b) {
  delete b;
  return 1;
}

int item_settled(item *it) {
  for (int i = 0; i < it->counted && i < it->groups.count; i++) group_item_settled(it->groups.gid[i], it->groups.number[i]);
  it->counted = 0;
  return 1;
}

// ---- Intake counters ----

int item_stats_add(const char *source, int accepted, int refused, int duplicates, double bytes, double wasted) {
  const char *key = source ? source : "";
  mutex_guard lock(MUTEX_MISC);
  stats_node *n = stats_find(key);
  if (!n) {
    n = (stats_node *)DCALLOC(1, sizeof(stats_node));
    n->source = DSTRDUP(key);
    n->start = (int)time(nullptr);
    n->next = g_stats;
    g_stats = n;
  }
  n->accepted += accepted;
  n->refused += refused;
  n->duplicates += duplicates;
  n->bytes += bytes;
  n->wasted += wasted;
  return 1;
}

int item_stats_reset(void) {
  mutex_guard lock(MUTEX_MISC);
  int now = (int)time(nullptr);
  for (stats_node *n = g_stats; n; n = n->next) {
    n->accepted = n->refused = n->duplicates = 0;
    n->bytes = n->wasted = 0;
    n->start = now;
  }
  return 1;
}

int item_stats_total(void) {
  mutex_guard lock(MUTEX_MISC);
  int total = 0;
  for (stats_node *n = g_stats; n; n = n->next) total += n->accepted;
  return total;
}

int item_stats_line(int n, char *text) {
  const char *fmt = "%8s %8s %8s %8s %8s %8s %s";
  if (n == 0) {
    lib_snprintf(text, ITEM_TEXT_SIZE, fmt, "nok", "nrej", "ndup", "items/s", "bytes/s", "wasted", "IP");
    return 1;
  }
  mutex_guard lock(MUTEX_MISC);
  stats_node *node = g_stats;
  for (int k = 1; node && k < n; k++) node = node->next;
  if (!node) return 0;
  double seconds = (double)((int)time(nullptr) - node->start);
  if (seconds < 1) seconds = 1;
  char ok[32], rej[32], dup[32], rate[64], bytes[64], wasted[64];
  snprintf(ok, sizeof ok, "%d", node->accepted);
  snprintf(rej, sizeof rej, "%d", node->refused);
  snprintf(dup, sizeof dup, "%d", node->duplicates);
  lib_rate_float((node->accepted + node->refused) / seconds, rate);
  lib_rate_text(node->bytes / seconds, bytes);
  lib_percent_text(node->bytes > 0 ? node->wasted * 100.0 / node->bytes : 0, wasted);
  lib_snprintf(text, ITEM_TEXT_SIZE, fmt, ok, rej, dup, rate, bytes, wasted, node->source);
  return 1;
}
