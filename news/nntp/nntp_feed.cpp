// Peer transfer commands and the one receiver of articles sent over the client channel.
#include "news/nntp/nntp_feed.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <deque>
#include <string>
#include <vector>

#include "news/intake/item.h"
#include "news/news.h"
#include "news/link/mlink.h"
#include "news/nntp/nntp.h"
#include "news/nntp/nntp_int.h"
#include "news/settings/nini.h"
#include "news/settings/nlib.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "news/store/index.h"
#include "runtime/dfopen.h"
#include "runtime/emsg.h"
#include "runtime/emsg_channel.h"
#include "runtime/lib_match.h"
#include "runtime/lib_size.h"
#include "runtime/lib_text.h"
#include "runtime/lstat.h"
#include "runtime/tcplib.h"
#include "runtime/trace.h"

struct nntp_claims {
  struct wanted {
    std::string id;
    hist_id words;  // its history words, taken at CHECK
  };
  std::deque<wanted> ids;
  std::vector<std::string> spare;  // settled ids' texts, whose room the next ids reuse
  std::string in_held;  // in.log lines of replies that have not left yet
};

// A stream's window: the articles taken since its replies last left, each with where its reply
// starts in the channel's buffer.
struct nntp_window {
  item_batch *batch = nullptr;
  struct mark {
    int reply_at;
    std::string id;
  };
  std::vector<mark> marks;  // the first used of them; the rest keep their ids' room for the next
  size_t used = 0;
  size_t next = 0;      // the mark of the next article the flush hands back
  int cut_at = -1;      // the first reply of an article not kept
  std::string cut_id;
  std::string cut_why;
};

namespace {

// The codes of one transfer mode. A stream has no try-later code for TAKETHIS: the 400 that
// ends the session answers it.
struct feed_codes {
  int ok, fail, paused;
};
constexpr feed_codes k_stream{239, 439, 400};
constexpr feed_codes k_ihave{235, 437, 436};

// How long an IHAVE session's reads poll before they sleep: a peer on the same machine or a
// near one answers within tens of microseconds, and a sleep and its wake-up cost about as much.
constexpr int k_ihave_spin_us = 100;

void window_flush(void *ctx, tcp_channel *ch);

nntp_claims *claims_get(mlink *m) {
  if (!m->claims) {
    mlink_part_freer(MLINK_PART_CLAIMS, nntp_claims_free);
    m->claims = new nntp_claims;
  }
  return m->claims;
}

// An in.log line. While the replies of a stream collect, so do its lines: they are written in
// one go when the replies leave (the channel's flush), in the order the session wrote them.
// more: a line of a transfer whose last reply is still to come (IHAVE's 335 and its article),
// held until that reply's line writes them all in one take of the log.
void in_log(mlink *m, const char *line, bool more = false) {
  bool buffered = m->link && m->link->buffered;
  if (buffered || more) {
    nntp_claims *c = claims_get(m);
    if (buffered && m->link->flush_hook != window_flush) tcp_set_flush_hook(m->link, window_flush, m);
    emsg_in_hold(&c->in_held, line);
    return;
  }
  if (m->claims && !m->claims->in_held.empty()) {
    emsg_in_hold(&m->claims->in_held, line);
    emsg_in_release(&m->claims->in_held);
    return;
  }
  emsg_in("%s\n", line);
}

// Sends the n characters of text (room for 3 more) as a reply and as its in.log line: the reply
// is the text and its CR LF, the in.log line the text alone.
void answer_text(mlink *m, char *text, int n) {
  memcpy(text + n, "\r\n", 3);
  nntp_reply_text(m, text, n + 2);
  text[n] = 0;
  in_log(m, text);
}

// A reply that also goes to in.log (without its CR).
void answer(mlink *m, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void answer(mlink *m, const char *fmt, ...) {
  char text[NNTP_LINE_SIZE];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, sizeof text - 2, fmt, ap);
  va_end(ap);
  if (n < 0) n = 0;
  if (n > (int)sizeof text - 3) n = (int)sizeof text - 3;
  answer_text(m, text, n);
}

// answer(m, "%d %s %s", code, id, tail) for the replies every offer and article gets, put
// together without the formatter, which cost more than the rest of the reply. code has 3 digits.
void answer_id(mlink *m, int code, const char *id, const char *tail) {
  char text[NNTP_LINE_SIZE];
  const int cap = (int)sizeof text - 3;
  int n = 0;
  auto put = [&](const char *s, size_t len) {
    if (len > (size_t)(cap - n)) len = (size_t)(cap - n);
    memcpy(text + n, s, len);
    n += (int)len;
  };
  const char head[4] = {(char)('0' + code / 100 % 10), (char)('0' + code / 10 % 10), (char)('0' + code % 10), ' '};
  put(head, 4);
  put(id, strlen(id));
  put(" ", 1);
  put(tail, strlen(tail));
  answer_text(m, text, n);
}

constexpr size_t k_spare_ids = 64;

// Ids wanted at CHECK, oldest first. No more are kept than there are reservation slots: an
// older one has lost its slot to another id by then.
void claim_add(mlink *m, const char *id, const hist_id &words) {
  nntp_claims *c = claims_get(m);
  std::deque<nntp_claims::wanted> &ids = c->ids;
  if (ids.size() >= HIST_RESERVE_SLOTS) ids.pop_front();
  std::string text;
  if (!c->spare.empty()) {
    text = std::move(c->spare.back());
    c->spare.pop_back();
  }
  text.assign(id);
  ids.push_back(nntp_claims::wanted{std::move(text), words});
}

// The article of a wanted id came: its transfer settles the reservation. 1 when the id was
// wanted at this session's CHECK, with the words CHECK took of it.
int claim_settle(mlink *m, const char *id, hist_id *words) {
  if (!m->claims) return 0;
  std::deque<nntp_claims::wanted> &ids = m->claims->ids;
  for (auto at = ids.begin(); at != ids.end(); ++at) {
    if (at->id == id) {
      *words = at->words;
      if (m->claims->spare.size() < k_spare_ids) m->claims->spare.push_back(std::move(at->id));
      ids.erase(at);
      return 1;
    }
  }
  return 0;
}

// The window is written before any of its replies leaves. An article that could not be kept
// has its reply and every later one taken back; a 400 ends the stream in their place, and the
// peer offers them again.
void window_write(mlink *m, nntp_window *w, tcp_channel *ch) {
  w->next = 0;
  w->cut_at = -1;
  item_batch_flush(
      w->batch,
      [](void *c, item *it, int kept) {
        nntp_window *win = (nntp_window *)c;
        const nntp_window::mark &k = win->marks[win->next++];
        if (kept) {
          char central[NLIB_TEXT_SIZE];
          whist_add(k.id.c_str(), central);
          return;
        }
        hist_reserve_clear(k.id.c_str());
        if (win->cut_at >= 0) return;
        win->cut_at = k.reply_at;
        win->cut_id = k.id;
        win->cut_why = it->error;
      },
      w);
  w->used = 0;
  if (w->cut_at < 0) return;
  tcp_outbuf_cut(ch, w->cut_at);
  char text[NNTP_LINE_SIZE];
  snprintf(text, sizeof text - 2, "400 %.300s %.200s", w->cut_id.c_str(), w->cut_why.c_str());
  in_log(m, text);
  std::string line = std::string(text) + "\r\n";
  tcp_outbuf_add(ch, line.data(), (int)line.size());
  set_closing(m, 1);
  emsg("Paused so closing link %s\n", w->cut_why.c_str());
}

void window_flush(void *ctx, tcp_channel *ch) {
  mlink *m = (mlink *)ctx;
  nntp_window *w = m->window;
  if (w) window_write(m, w, ch);
  // The lines of the replies about to leave, and their bytes.
  if (m->claims) emsg_in_release(&m->claims->in_held);
  nntp_usage_charge(m);
}

nntp_window *window_get(mlink *m) {
  if (!m->window) {
    // The claims' freer also frees the window: a TAKETHIS-only session has no claims.
    mlink_part_freer(MLINK_PART_CLAIMS, nntp_claims_free);
    m->window = new nntp_window;
    m->window->batch = item_batch_new();
  }
  // On the channel the replies go to now (a TLS start may have given the session a new one).
  if (m->link->flush_hook != window_flush) tcp_set_flush_hook(m->link, window_flush, m);
  return m->window;
}

// A peer without the feed right. IHAVE's replies also go to in.log.
int refuse_no_feed(mlink *m, bool logged = false) {
  char text[NNTP_LINE_SIZE];
  lib_snprintf(text, (int)sizeof text, "480 Transfer permission denied (%s) see setting g_access_feed",
               m->who.peer_name);
  if (logged)
    answer(m, "%s", text);
  else
    nntp_printf(m, "%s\r\n", text);
  return 1;
}

// An article the server cannot take now (paused, or the store could not keep it): the peer
// keeps it and offers it again later. The session ends with a 400, which after IHAVE's own
// answer is the one its next command gets.
void close_paused(mlink *m, const feed_codes &codes, const char *id, const char *why) {
  // The session ends here: what the stream's replies collected leaves with this one.
  if (m->link) tcp_set_buffered(m->link, 0);
  answer(m, "%d %s %s", codes.paused, id, why);
  if (codes.paused != 400) answer(m, "400 %s", why);
  set_closing(m, 1);
  emsg("Paused so closing link %s\n", why);
}

// Reads the rest of a dot-terminated text from the client into it (when set) while below max;
// the bytes seen, or -1 when the connection failed or the server began to stop. Past max the
// text is still read to its end, so the stream stays in step.
long long read_article(mlink *m, item *it, long long max, bool *store_failed) {
  long long total = 0;
  bool first = true;
  for (;;) {
    mlink_set_status(m, "ReadDot");
    int len = 0, end = 0, nul = 0;
    char *chunk = tcp_read_dot_chunk(m->link, &len, &end, &nul, FEED_READ_WAIT_S, first ? 1 : 0);
    mlink_set_status(m, "ReadDotDun");
    first = false;
    if (!chunk || news_exiting()) return -1;
    if (it && total + len >= max)
      item_drop_data(it);
    else if (it && !*store_failed && len > 0 && !item_add_data(it, chunk, len))
      *store_failed = true;
    total += len;
    if (end) return total;
  }
}

}  // namespace

namespace {

// The one receiver of an article. IHAVE answers with its own codes and an empty id; its
// command settles the id's claim itself, having just found the id unknown. stored, when given,
// is set when the article was stored and so answered.
int take_article(mlink *m, const char *id, const char *line, int header_only, bool ihave, bool *stored = nullptr) {
  long long max = news_msg_max();
  m->quiet = 1;
  in_log(m, line, ihave);
  hist_id offered{};
  int checked = ihave ? 1 : claim_settle(m, id, &offered);
  // IHAVE's peer waits for each reply: it leaves at once. A stream's replies collect until no
  // more input waits (the session loop sends them then).
  if (ihave && m->link) tcp_set_buffered(m->link, 0);
  const feed_codes &codes = ihave ? k_ihave : k_stream;
  const char *shown = ihave ? "" : id;

  if (!m->feed_ok) {
    // The article follows the command whatever the answer: read past it, or its lines would
    // run as commands.
    bool ignored = false;
    if (read_article(m, nullptr, 0, &ignored) < 0) set_closing(m, 1);
    return refuse_no_feed(m);
  }
  char pause[NLIB_TEXT_SIZE] = "";
  if (news_paused(pause)) {
    if (!ihave) hist_reserve_clear(id);
    close_paused(m, codes, shown, pause);
    return 1;
  }

  m->transferring = 1;
  // Replies that wait in the buffer let the window's last writes wait for them.
  item_batch *batch = !ihave && m->link && m->link->buffered ? window_get(m)->batch : nullptr;
  item *it = item_new_in(m, batch);
  it->batch = batch;
  it->header_only = header_only ? 1 : 0;
  it->offer_checked = checked;
  if (!ihave && checked) {
    it->offer_id = id;
    it->offer_words = offered;
  }
  bool store_failed = false;
  long long total = read_article(m, it, max, &store_failed);
  int failed = total < 0 || store_failed ? 1 : 0;
  if (store_failed) lib_ncpy(it->error, "msg_write failed, disk may be full", ITEM_TEXT_SIZE - 1);
  if (total < 0) lib_ncpy(it->error, "connection lost", ITEM_TEXT_SIZE - 1);
  if (total >= max) {
    lib_ncpy(it->error, "message size exceeded", ITEM_TEXT_SIZE - 1);
    failed = 1;
  }

  // The command's own point marks the start; this one the article read and its intake begun.
  TRACE("takethis_read");
  char reason[ITEM_TEXT_SIZE];
  lib_ncpy(reason, it->error, ITEM_TEXT_SIZE - 1);
  mlink_set_status(m, "ItemFinish");
  it->conn = m;
  item_finish(it, failed, reason);
  it->offer_id = nullptr;
  mlink_set_status(m, "ItemFinishDone");

  int fail_code = codes.fail;
  if (it->duplicate) {
    fail_code = ihave ? k_ihave.fail : k_stream.fail;
    item_stats_add(it->source, 0, 0, 1, 0, 0);
    imsg("rej: Duplicate Body %s\n", id);
  }
  bool rejected = it->failed != 0;
  if (it->report_ok || it->part_held) {
    fail_code = codes.ok;
    lib_ncpy(reason, it->part_held ? "stored in part buffer" : "article forwarded", ITEM_TEXT_SIZE - 1);
  }
  // The store could not keep it (or the server is going down): the peer must offer it again,
  // so it gets the paused answer, never a refusal it would not retry.
  bool lost = total < 0 || store_failed || item_not_kept(it);
  if (it->staged) {
    // The window owns it now: the reply waits in the buffer for the window's writes.
    nntp_window *w = m->window;
    if (w->used == w->marks.size()) w->marks.emplace_back();
    nntp_window::mark &k = w->marks[w->used++];
    k.reply_at = tcp_outbuf_len(m->link);
    k.id.assign(id);
    mlink_set_status(m, "Storedok");
    answer_id(m, codes.ok, shown, "article stored ok");
    if (item_batch_count(w->batch) >= NNTP_WINDOW_MAX) tcp_flush(m->link);
    return 1;
  }
  item_free_to(batch, it);
  // Whatever kept it from the store, its transfer is over: the next offer is answered afresh.
  if (!ihave && (rejected || lost || total < 0)) hist_reserve_clear(id);
  if (total < 0) {
    // Nothing more can be read; the answer is still attempted.
    nntp_printf(m, "%d %s %s\r\n", codes.paused, shown, reason);
    set_closing(m, 1);
    return 1;
  }
  if (lost) {
    close_paused(m, codes, shown, reason);
    return 1;
  }
  if (rejected) {
    dmsg("%d %s %s\n", fail_code, shown, reason);
    answer(m, "%d %s %s", fail_code, shown, reason);
    return 1;
  }
  dmsg("%d %s article stored ok\r\n", codes.ok, shown);
  mlink_set_status(m, "Storedok");
  answer_id(m, codes.ok, shown, "article stored ok");
  if (stored) *stored = true;
  mlink_set_status(m, "WhistAdd");
  if (!ihave) {
    char central[NLIB_TEXT_SIZE];
    whist_add(id, central);
  }
  return 1;
}

int timed_take(mlink *m, const char *id, const char *line, bool ihave, bool *stored = nullptr) {
  lstat_mark mark;
  lstat_start(&mark, FEED_TIMING_SLOT);
  int r = take_article(m, id, line, m->header_feed, ihave, stored);
  lstat_stop(&mark, FEED_TIMING_SLOT);
  return r;
}

}  // namespace

int nntp_takethis(mlink *m, const char *id, const char *line, int header_only) {
  return take_article(m, id, line, header_only, false);
}

int nntp_cmd_takethis(mlink *m, const char *arg, const char *line) { return timed_take(m, arg, line, false); }

int nntp_cmd_takehead(mlink *m, const char *arg, const char *line) { return nntp_takethis(m, arg, line, 1); }

int nntp_cmd_check(mlink *m, const char *id, const char *line) {
  if (!m->feed_ok) return refuse_no_feed(m);
  m->quiet = 1;
  in_log(m, line);
  if (mid_invalid(id)) {
    nntp_printf(m, "438 %s invalid mid\r\n", id);
    return 1;
  }
  char pause[NLIB_TEXT_SIZE] = "";
  if (news_paused(pause)) {
    nntp_printf(m, "431 %s sorry paused just now (%s)\r\n", id, pause);
    return 1;
  }
  hist_id words;
  hist_id_of(id, &words);
  if (!hist_reserve_id(&words)) {
    if (!hist_have_id(&words)) {
      // Another transfer holds it and may still fail: the peer must ask again later.
      answer_id(m, 431, id, "try later");
      return 1;
    }
    item_stats_add(m->feed_host, 0, 0, 1, 0, 0);
    answer_id(m, 438, id, "already have it");
    return 1;
  }
  char central[NLIB_TEXT_SIZE] = "";
  if (lib_strnicmp(line, "hist_check ", 11) != 0 && whist_check(id, central)) {
    // No transfer follows a 438: the id must not stay claimed, or other peers are told to retry.
    hist_reserve_clear_id(&words);
    item_stats_add(m->feed_host, 0, 0, 1, 0, 0);
    answer(m, "438 %s already on g_history_host", id);
    return 1;
  }
  claim_add(m, id, words);
  answer_id(m, 238, id, "yes please");
  return 1;
}

int nntp_claims_free(mlink *m) {
  if (m && m->window) {
    // The channel's close ran the window's flush; what a session without one left is given up.
    item_batch_free(m->window->batch);
    delete m->window;
    m->window = nullptr;
  }
  if (!m || !m->claims) return 1;
  emsg_in_release(&m->claims->in_held);
  for (const nntp_claims::wanted &w : m->claims->ids) hist_reserve_clear_id(&w.words);
  delete m->claims;
  m->claims = nullptr;
  return 1;
}

int nntp_cmd_ihave(mlink *m, const char *id, const char *) {
  if (!m->feed_ok) return refuse_no_feed(m, true);
  m->quiet = 1;
  // An IHAVE peer answers each reply at once: its article, then its next offer.
  if (m->link && m->link->spin_us != k_ihave_spin_us) tcp_set_spin(m->link, k_ihave_spin_us);
  if (mid_invalid(id)) {
    answer(m, "437 %s invalid mid", id);
    return 1;
  }
  if (hist_reserve(m, id)) {
    // Its line waits for the article's answer: one take of in.log an article.
    char text[NNTP_LINE_SIZE];
    snprintf(text, sizeof text - 2, "335 %s yes please send that.", id);
    nntp_printf(m, "%s\r\n", text);
    in_log(m, text, true);
    // in.log marks the article of an IHAVE by the word alone. An article refused after its
    // duplicate test leaves its id known too.
    bool stored = false;
    timed_take(m, id, "ihave", true, &stored);
    if (stored || hist_have(id)) {
      char central[NLIB_TEXT_SIZE];
      whist_add(id, central);
    } else {
      hist_reserve_clear(id);
    }
    return 1;
  }
  if (!hist_have(id)) {
    answer(m, "436 %s try later", id);
    return 1;
  }
  answer(m, "435 %s no thanks I already have it.", id);
  return 1;
}

int nntp_cmd_hist_add(mlink *m, const char *id, const char *line) {
  if (!m->feed_ok) {
    emsg("whist: hist_add failed, set g_access_feed %s\n", m->who.peer_name);
    return 1;
  }
  m->quiet = 1;
  in_log(m, line);
  if (mid_invalid(id) || news_paused(nullptr)) return 1;
  if (!hist_have(id)) {
    group_list where{};
    where.count = 1;
    where.gid[0] = 1;
    where.number[0] = 1;
    hist_add(id, (int)time(nullptr), &where, 0);
  }
  return 1;
}

int nntp_cmd_test_group(mlink *m, const char *name, const char *) {
  int gid = group_find(name);
  int low = 0, high = 0, count = 0;
  // The settled range: an article still being written is neither found nor missing yet.
  if (gid < 0 || !group_settled_range(gid, &low, &high, &count)) {
    tcp_printf(m->link, "-ERR test (%s) no such group\r\n", name);
    return 1;
  }
  idx_cursor cur{};
  idx_cursor_init(&cur, gid, low - 1);
  int found = 0, gaps = 0, missing = 0, gap_end = 0, last = -1;
  for (int number = 0; idx_next(&cur, &number, high, __FILE__, __LINE__) && number <= high;) {
    int len = 0, total = 0;
    char err[ITEM_TEXT_SIZE] = "";
    char *head = item_get_head(gid, number, &len, &total, err);
    if (!head) {
      missing++;
      continue;
    }
    item_free_text(head);
    found++;
    if (last >= 0 && number - last > 1) {
      gaps++;
      gap_end = number - 1;
    }
    last = number;
  }
  idx_cursor_free(&cur);
  if (gaps)
    tcp_printf(m->link, "-ERR test (%s) found %d/%d items %d gaps, %d missing at %d \r\n", name, found, count, gaps,
               missing, gap_end);
  else
    tcp_printf(m->link, "+OK test (%s) found %d/%d items ok\r\n", name, found, count);
  return 1;
}

// ---- Local posts ----

namespace {

// A local post's item, named by a new message-id and marked for the posting policy.
item *post_item(mlink *m, const char *mid) {
  item *it = item_new(m);
  lib_ncpy(it->user, m->who.user_name, ITEM_TEXT_SIZE - 1);
  if (mid && mid[0])
    lib_ncpy(it->suggested_id, mid, ITEM_TEXT_SIZE - 1);
  else
    news_make_mid(it->suggested_id);
  item_set_post(it);
  return it;
}

// Finishes a post; 1 when it was taken (stored, held or answered as accepted).
int finish_post(item *it, long long total, long long max, int failed, char *reason) {
  if (total >= max) {
    lib_ncpy(it->error, "message size exceeded", ITEM_TEXT_SIZE - 1);
    failed = 1;
  }
  lib_ncpy(reason, it->error, ITEM_TEXT_SIZE - 1);
  item_finish(it, failed, reason);
  if (it->report_ok || it->part_held) return 2;
  return it->failed ? 0 : 1;
}

}  // namespace

namespace {

// Stores a local post's item filled from its spool and answers the client.
int post_local_answer(mlink *m, item *it, long long total, long long max, int failed) {
  char reason[ITEM_TEXT_SIZE];
  int r = finish_post(it, total, max, failed, reason);
  if (r == 2)
    nntp_printf(m, "%d %s\r\n", 240, "article posted ok..");
  else if (r == 0)
    nntp_printf(m, "%d Fail: %s\r\n", 441, reason);
  else
    nntp_printf(m, "240 article posted ok\r\n");
  item_free(it);
  return 1;
}

}  // namespace

int nntp_post_local(mlink *m, const char *path, const char *mid) {
  long long max = news_msg_max();
  FILE *f = DFOPEN(path, "rb");
  if (!f) {
    nntp_printf(m, "441 Fail: cannot read spool\r\n");
    return 1;
  }
  item *it = post_item(m, mid);
  long long total = 0;
  int failed = 0;
  char piece[FEED_SPOOL_PIECE];
  for (size_t n; (n = fread(piece, 1, sizeof piece, f)) > 0;) {
    total += (long long)n;
    if (total >= max) {
      item_drop_data(it);
      break;
    }
    if (!failed && !item_add_data(it, piece, (int)n)) failed = 1;
  }
  DFCLOSE(f);
  return post_local_answer(m, it, total, max, failed);
}

int nntp_post_local_text(mlink *m, const char *text, long long length, const char *mid) {
  long long max = news_msg_max();
  item *it = post_item(m, mid);
  int failed = 0;
  // In the spool's pieces, so the store sees the post as it would read it from the file.
  for (long long at = 0; at < length && !failed;) {
    long long piece = FEED_SPOOL_PIECE;
    int n = (int)(length - at < piece ? length - at : piece);
    if (at + n >= max) {
      item_drop_data(it);
      break;
    }
    if (!item_add_data(it, text + at, n)) failed = 1;
    at += n;
  }
  return post_local_answer(m, it, length, max, failed);
}

int nntp_post_stream(mlink *m) {
  long long max = news_msg_max();
  item *it = post_item(m, nullptr);
  nntp_printf(m, "340 Ok, recommended ID %s\r\n", it->suggested_id);
  bool store_failed = false;
  long long total = read_article(m, it, max, &store_failed);
  int failed = total < 0 || store_failed ? 1 : 0;
  if (failed) lib_ncpy(it->error, total < 0 ? "connection lost" : "msg_write failed, disk may be full", ITEM_TEXT_SIZE - 1);
  char reason[ITEM_TEXT_SIZE];
  int r = finish_post(it, total < 0 ? 0 : total, max, failed, reason);
  if (r == 0)
    nntp_printf(m, "%d Failed %s\r\n", 441, reason);
  else
    nntp_printf(m, "240 article posted ok\r\n");
  item_free(it);
  return 1;
}
