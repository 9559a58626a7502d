// Feed links: a thread per link connects to the peer, picks batches of queued entries its feed
// wants, offers them with CHECK and streams the wanted ones with TAKETHIS (TAKEHEAD for heads),
// or, for a posting feed, posts them one at a time.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <string>
#include <vector>

#include "news/feed/feed.h"
#include "news/feed/feed_int.h"
#include "news/news.h"
#include "news/settings/nini.h"
#include "news/settings/nlib.h"
#include "runtime/emsg.h"
#include "runtime/lib.h"
#include "runtime/lib_abort.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"
#include "runtime/thread.h"

// Runs a feed's links and moves queued entries over them to the peer. feed_idle tops up the links
// through feed_start_link; link_thread connects, lets feed_link_run use the connection until it
// ends, then backs off and starts over. A run loops over batches: pick_batch marks entries as
// being sent, post_one or stream_batch talks to the peer without holding the FEED lock, and
// release_batch settles the marks and drops the references. The trim reads the same marks, so they
// change under MUTEX_FEED. A picked batch must be released, or its entries stay marked and can be
// neither picked again for that feed nor trimmed.
struct FeedLink {
  tcp_channel *channel;
  std::atomic<int> running{0};
  // Looked at between batches and during the back-off, so a batch in hand is finished or fails
  // first.
  std::atomic<int> stop{0};
  time_t last_activity;
  unsigned long long seen_wake;  // the wake count when the link last looked at the queue
  int borrowed;                  // channel belongs to the caller that runs the link
  FeedLink *next;
  Feed *feed;
};

// One picked entry. The node holds a reference and an in_flight count on it, both given back by
// feed_batch_release.
struct FeedBatchNode {
  QEntry *entry;
  // 1 sends the article, 0 does not, -1 means the peer asked for it later. At release -1 keeps the
  // entry wanted; 0 and 1 both finish it for the feed.
  int send;
  FeedBatchNode *next;
};

namespace {

// REPLY_MAX is also the size every reply buffer must have: feed_response and reply_words write up
// to that many bytes without being told the size.
enum { BATCH_MAX = 46, REPLY_MAX = 1000, IDLE_CLOSE_S = 35 };

// Matched as a prefix without regard to case. The colon is part of the name, so "path:" takes out
// "Path: a!b" but leaves "Pathway: x" alone. The null ends the list.
const char *const k_post_strip[] = {"nntp-posting-host:", "x-trace:", "xref:", "path:", nullptr};
// Set by the first unknown message-id in a CHECK reply, so that the debug dump is written once per
// process.
std::atomic<int> g_dumped{0};
std::atomic<int> g_drop_files{0};
time_t g_last_roll;
time_t g_last_hourly;

}  // namespace

// Only raises the marks and does not wait. A link blocked on its peer goes on until that read or
// write returns; feed_links_running tells when the threads are through.
void feed_links_stop(Feed *f) {
  for (FeedLink *l = f->links; l; l = l->next) l->stop = 1;
}

int feed_links_running(Feed *f) {
  for (FeedLink *l = f->links; l; l = l->next)
    if (l->running.load()) return 1;
  return 0;
}

// The links must have ended first: a running link_thread still uses its FeedLink. A borrowed
// channel is left for the caller that supplied it.
void feed_links_free(Feed *f) {
  while (FeedLink *l = f->links) {
    f->links = l->next;
    if (l->channel && !l->borrowed) {
      tcp_close(l->channel);
      tcp_free(&l->channel);
    }
    delete l;
  }
}

// Returns 1 when the line was handed to the channel, 0 on failure. While the channel is buffered,
// 1 does not yet mean sent: the result of tcp_set_buffered(channel, 0) settles that.
int feed_printf(FeedLink *l, const char *fmt, ...) {
  char line[REPLY_MAX + 40];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n > REPLY_MAX - 1) {
    line[REPLY_MAX - 1] = 0;
    emsg("FATAL,WRITE INMSG ERROR TOO LONG\n");
  }
  if (tcp_printf(l->channel, "%s", line)) {
    l->last_activity = time(nullptr);
    return 1;
  }
  // The failed line can be AUTHINFO PASS with the feed's password, so the log gets the text from
  // tcp_mask_line and not the line itself.
  char shown[TCP_TEXT_SIZE], err[TCP_TEXT_SIZE];
  tcp_mask_line(line, shown, sizeof shown);
  emsg_send("feed: write (%.30s) failed %s\n", shown, tcp_errstr(l->channel, err));
  return 0;
}

// Returns 1 for a reply that starts with a digit and has a code below 400. out is emptied before
// the read, so after a failed read the caller can still log it as a string.
int feed_response(FeedLink *l, const char *label, char *out) {
  l->last_activity = time(nullptr);
  out[0] = 0;
  if (!tcp_read_line(l->channel, out, REPLY_MAX)) {
    char err[TCP_TEXT_SIZE];
    emsg_send("Response_readline failed (%s) -> %s\n", label, tcp_errstr(l->channel, err));
    return 0;
  }
  out[strcspn(out, "\r\n")] = 0;
  // The digit test is needed because atoi gives 0 for an empty line or plain text, which would
  // otherwise pass as a code below 400.
  if (atoi(out) < 400 && out[0] >= '0' && out[0] <= '9') {
    emsg_send("feed: response ok (%s) (%s)\n", label, out);
    return 1;
  }
  emsg_send("feed: response to (%s) -> %s\n", label, out);
  return 0;
}

// Returns 1 with the channel open and logged in. After a refused greeting or login the channel is
// closed again, which is how link_thread knows not to start a run.
int feed_connect(FeedLink *l) {
  Feed *f = l->feed;
  emsg_send("feed: opening link to other site name=(%s) host=(%s)\n", f->name, f->host);
  if (!tcp_opena(l->channel, f->host, 119, f->bind[0] ? f->bind : nullptr, __FILE__, __LINE__)) return 0;
  tcp_nodelay(l->channel, 1);
  char reply[REPLY_MAX];
  bool ok = feed_response(l, "connected", reply);
  if (ok) emsg_send("feed: link open successfully (%s)\n", reply);
  if (ok && f->user[0]) {
    // The && chain stops at the first failure. A 381 reply to USER asks for the password and is
    // below 400, so PASS follows; a 481 ends the login there.
    ok = feed_printf(l, "AUTHINFO USER %s\r\n", f->user) && feed_response(l, "authinfo user", reply) &&
         feed_printf(l, "AUTHINFO PASS %s\r\n", f->pass) && feed_response(l, "authinfo pass", reply);
  }
  if (!ok) {
    emsg_send("feed: link open failed (%s)\n", reply);
    tcp_close(l->channel);
  }
  return ok ? 1 : 0;
}

// Compares message-ids without regard to case and returns null for an id that is not in the batch.
// The walk is linear, over at most BATCH_MAX nodes.
FeedBatchNode *feed_batch_find(FeedBatchNode *batch, const char *mid) {
  for (FeedBatchNode *n = batch; n; n = n->next)
    if (lib_stricmp(n->entry->mid, mid) == 0) return n;
  return nullptr;
}

// Empties the batch and leaves *batch null, so releasing it a second time does nothing. With retry
// the want mark stays and the entry can be picked again; without it the entry is finished for this
// feed, and once nsent reaches nwant the trim may unlink it as done.
void feed_batch_release(Feed *f, FeedBatchNode **batch, int retry) {
  int freed = 0;
  lstat_scope timing(FEED_TIME_RELEASE);
  mutex_guard lock(MUTEX_FEED);
  while (FeedBatchNode *n = *batch) {
    *batch = n->next;
    QEntry *e = n->entry;
    if (retry) {
      f->retried++;
    } else if (e->want[f->id] && !e->sent[f->id]) {
      // The feed's queue totals go down together with the want mark. The test above keeps them
      // from being lowered twice for one entry.
      e->sent[f->id] = 1;
      e->want[f->id] = 0;
      e->nsent++;
      f->queued_bytes -= e->size;
      f->queued_count--;
    }
    // These two marks let the trim and the feed's other links have the entry again. They must be
    // cleared before feed_entry_free, which may delete it.
    e->in_flight--;
    e->sending[f->id] = 0;
    delete n;
    freed++;
    feed_entry_free(e, "batch");
  }
  dmsg("sending: nfreed was %d\n", freed);
}

int feed_drop_file(dmem *buf, const char *path) {
  FILE *out = fopen(path, "wb");
  if (!out) return 0;
  dmem_write(out, buf);
  // Closing flushes what stdio still holds, so a full disk can show up only here.
  return fclose(out) == 0;
}

void feed_dump_batch(FeedBatchNode *batch, const char *mid, const char *reply, const char *host) {
  FILE *out = fopen("ql_find.debug", "w");
  if (!out) return;
  fprintf(out, "orig=(%s), host=(%s)\n", reply, host);
  for (FeedBatchNode *n = batch; n; n = n->next) fprintf(out, "(%s)\n(%s)\n\n", mid, n->entry->mid);
  fclose(out);
}

// Writes the article and its closing dot line. With header_only it stops at the first blank line
// it finds. Returns 0 as soon as a write falls short; the article is then incomplete on the wire
// and the connection cannot be used for another command.
int feed_send_body(FeedLink *l, dmem *buf, int header_only) {
  tcp_channel *ch = l->channel;
  auto put = [&](const char *p, int n) { return n <= 0 || tcp_buffer_write(ch, p, n) == n; };
  // The last byte of the previous non-empty chunk, needed because a line end can be split between
  // two chunks.
  char prev = 0;
  for (dmem_chunk *c = buf ? buf->first : nullptr; c; c = c->next) {
    if (c->used <= 0) continue;
    if (header_only) {
      // The previous chunk ended in the CR of the last header line, already sent. The LF completes
      // that line and the dot line follows.
      if (prev == '\r' && c->used >= 3 && memcmp(c->data, "\n\r\n", 3) == 0) return put("\n.\r\n", 4);
      // The last header line went out whole with the previous chunk and this one begins with the
      // blank line, so the dot line alone is missing.
      if (prev == '\n' && c->used >= 2 && memcmp(c->data, "\r\n", 2) == 0) return put(".\r\n", 3);
      const char *end = (const char *)memmem(c->data, (size_t)c->used, "\r\n\r\n", 4);
      // The headers are written without their final CRLF, which the five-byte tail supplies before
      // the dot line.
      if (end) return put(c->data, (int)(end - c->data)) && put("\r\n.\r\n", 5);
    }
    if (!put(c->data, c->used)) return 0;
    prev = c->data[c->used - 1];
  }
  // No blank line was found. A buffer ending in LF needs no extra CRLF: the length becomes 0 and
  // put takes that as success.
  if (header_only) return put("\r\n.\r\n", prev == '\n' ? 0 : 2) && put(".\r\n", 3);
  if (prev != '\n' && prev != '\r' && !put("\r\n", 2)) return 0;
  return put(".\r\n", 3);
}

namespace {

// Splits a reply into its code and message-id; 0 for a reply of fewer than two words.
int reply_words(const char *line, int *code, char *mid) {
  char copy[REPLY_MAX];
  // strtok_r writes into the text it splits, and the caller still logs the original line.
  lib_ncpy(copy, line, REPLY_MAX - 1);
  char *save = nullptr;
  char *w1 = strtok_r(copy, " \r\n", &save);
  char *w2 = w1 ? strtok_r(nullptr, " \r\n", &save) : nullptr;
  if (!w2) return 0;
  *code = atoi(w1);
  lib_ncpy(mid, w2, REPLY_MAX - 1);
  return 1;
}

// RUN_GO_ON: the batch is settled by its send marks. RUN_RETRY: the exchange broke off, and the
// whole batch goes back as still wanted. RUN_DONE: the run ends by choice.
enum run_end { RUN_GO_ON, RUN_RETRY, RUN_BADLY, RUN_DONE };

// The state of one connection. accepted and rejected add up over its batches and decide whether
// stream_batch may skip CHECK; last_batch stays 0 until the first pick and drives the idle close.
struct link_run {
  FeedLink *l;
  Feed *f;
  FeedBatchNode *batch = nullptr;
  int accepted = 0, rejected = 0;
  time_t last_batch = 0;
};

// Picks up to BATCH_MAX entries (1 for a posting feed), newest first, so that the batch list runs
// oldest first.
int pick_batch(link_run &r, time_t began) {
  Feed *f = r.f;
  int delay = nini_int(nullptr, NINI_G_FEED_DELAY);
  int limit = f->posting ? 1 : BATCH_MAX;
  int taken = 0, tooyoung = 0, nsent = 0, notwanted = 0, sending = 0;
  lstat_scope timing(FEED_TIME_SELECT);
  mutex_guard lock(MUTEX_FEED);
  // Taken once the lock is held, so the warning below measures the walk and not the wait for the
  // lock.
  time_t held = time(nullptr);
  // The queue can only be this long; more means the list has a loop.
  long long guard = (long long)feed_queue_count() + 1000;
  long long walked = 0;
  for (QEntry *e = feed_queue_head(); e && taken < limit; e = e->next) {
    if (++walked > guard) {
      emsg("Abort due to nlist loop in feed\n");
      lib_abort(__FILE__, __LINE__);
    }
    if (news_exiting() || feed_stop_requested()) break;
    if (e->sent[f->id]) {
      nsent++;
      continue;
    }
    if (!e->want[f->id]) {
      notwanted++;
      continue;
    }
    if (e->sending[f->id]) {
      sending++;
      continue;
    }
    // With a delay of 60, an entry 45 seconds old is passed over and stays wanted; a later pick
    // takes it at 60.
    if (delay > 0 && began - e->created < delay) {
      tooyoung++;
      continue;
    }
    // send starts at 1, so when stream_batch skips CHECK the whole batch is sent. Putting each
    // node in front turns the newest-first walk around.
    FeedBatchNode *n = new FeedBatchNode{e, 1, r.batch};
    r.batch = n;
    // Must be set before the lock is let go: sending keeps the feed's other links off the entry,
    // in_flight keeps the trim from taking it out, and the reference keeps it allocated while the
    // peer is talked to.
    e->sending[f->id] = 1;
    e->refcount++;
    e->in_flight++;
    if (f->posting) emsg_channel(EMSG_CH_POSTING, "post: Found item to send (%s) \n", e->mid);
    taken++;
  }
  if (feed_queue_head())
    emsg_send("finished processing qlist, n_tooyoung=%d n_sent=%d n_notwanted=%d n_sending=%d, nbusy=%d\n", tooyoung,
              nsent, notwanted, sending, taken);
  if (time(nullptr) - held > 2) emsg("feed: took ages %d seconds\n", (int)(time(nullptr) - held));
  if (taken) emsg_send("feed: nbusy for this feed %d\n", taken);
  return taken;
}

// Posts the first entry of the batch, which for a posting feed is the only one. RUN_RETRY leaves
// it wanted; RUN_GO_ON finishes it for the feed, whether it was accepted, refused or dropped.
run_end post_one(link_run &r) {
  FeedLink *l = r.l;
  Feed *f = r.f;
  QEntry *e = r.batch->entry;
  char reply[REPLY_MAX];
  emsg_channel(EMSG_CH_POSTING, "--> POST\n");
  if (!feed_printf(l, "POST\r\n")) return RUN_RETRY;
  if (!tcp_read_line(l->channel, reply, REPLY_MAX)) {
    emsg_channel(EMSG_CH_POSTING, "post: Timeout waiting for response from post command %s\n", f->name);
    return RUN_RETRY;
  }
  reply[strcspn(reply, "\r\n")] = 0;
  emsg_channel(EMSG_CH_POSTING, "<-- %s\n", reply);
  // Refused on the session's account: the post stays queued and goes again later.
  if (nlib_session_refusal(atoi(reply))) {
    emsg_channel(EMSG_CH_POSTING, "post: Refused for now (%s), will retry %s\n", reply, f->name);
    return RUN_RETRY;
  }
  if (atoi(reply) > 399) {
    emsg_channel(EMSG_CH_POSTING, "post: was rejected (%s) - should send bounce back email \n", reply);
    emsg("Post was rejected (%s) - should send bounce back email \n", reply);
    emsg_send("Post was rejected (%s) - should send bounce back email \n", reply);
    mutex_guard lock(MUTEX_FEED);
    f->dropped++;
    return RUN_GO_ON;
  }
  if (!feed_back_load_entry(e)) {
    mutex_guard lock(MUTEX_FEED);
    f->dropped++;
    return RUN_GO_ON;
  }
  // Works on a copy, since other feeds may still want the entry with these headers in place. The
  // copy is freed on each path from here.
  dmem *copy = feed_strip_headers(e->data, k_post_strip);
  if (!copy) {
    emsg_channel(EMSG_CH_POSTING, "post: Strip headers failed\n");
    return RUN_GO_ON;
  }
  emsg_send("post: now send actual post len %d\n", copy->total);
  emsg_channel(EMSG_CH_POSTING, "--> Now sending body of message %d bytes\n", copy->total);
  // Buffering joins the chunks into larger writes. The body counts as sent only if both the writes
  // and the flush that ends buffering succeed.
  tcp_set_buffered(l->channel, 1);
  int sent = feed_send_body(l, copy, 0);
  int flushed = tcp_set_buffered(l->channel, 0);
  // With no reply it is unknown whether the peer took the post, so it goes again. If the peer had
  // it after all, a reply containing "duplicate" ends the matter below.
  if (!sent || !flushed || !tcp_read_line(l->channel, reply, REPLY_MAX)) {
    emsg_channel(EMSG_CH_POSTING, "Readline after sending body failed\n");
    dmem_free(&copy);
    return RUN_RETRY;
  }
  reply[strcspn(reply, "\r\n")] = 0;
  emsg_channel(EMSG_CH_POSTING, "<-- %s\n", reply);
  if (atoi(reply) < 301) {
    mutex_guard lock(MUTEX_FEED);
    f->ok++;
    f->outstanding--;
    f->bytes_sent += copy->total;
    emsg_send("post: Message was accepted %s\n", e->mid);
  } else if (lib_stristr(reply, "duplicate")) {
    mutex_guard lock(MUTEX_FEED);
    f->duplicate++;
    f->outstanding--;
    emsg_send("feed: dropping message from q as it is already upstream\n");
  } else {
    lib_mkdir("droped", 0770, __FILE__, __LINE__);
    char path[64];
    // The names go round after 100 files: a counter of 100 gives feed_drop_0.txt again and
    // overwrites the first. The counter is atomic because several links can drop at once.
    lib_snprintf(path, sizeof path, "droped/feed_drop_%d.txt", g_drop_files++ % 100);
    emsg("feed_post: drop %s response %s\n", path, reply);
    emsg_send("feed_post: drop %s response %s\n", path, reply);
    {
      // The lock covers just the counters and is gone before the file is written, so a slow disk
      // does not hold up the queue.
      mutex_guard lock(MUTEX_FEED);
      f->dropped++;
      f->outstanding--;
    }
    feed_drop_file(copy, path);
  }
  dmem_free(&copy);
  return RUN_GO_ON;
}

// Reads one reply per command written; fn handles a reply that names a batch entry.
template <typename Handle>
run_end read_replies(link_run &r, int count, const char *what, Handle fn) {
  // Counts only replies that fn accepts, so stray lines do not use up the place of a real answer.
  // Replies may come in any order, since they are matched by message-id. A count of 0 returns at
  // once without reading.
  for (int got = 0; got < count;) {
    char reply[REPLY_MAX];
    if (!tcp_read_line(r.l->channel, reply, REPLY_MAX)) {
      char err[TCP_TEXT_SIZE];
      emsg("feed: readline error %s %s\n", r.f->name, tcp_errstr(r.l->channel, err));
      return RUN_RETRY;
    }
    r.l->last_activity = time(nullptr);
    reply[strcspn(reply, "\r\n")] = 0;
    emsg_send("Now reading responses from %s command\n", what);
    emsg_send("Got response (%s)\n", reply);
    int code = 0;
    char mid[REPLY_MAX];
    if (!reply_words(reply, &code, mid)) continue;
    FeedBatchNode *n = feed_batch_find(r.batch, mid);
    if (!fn(n, code, reply, mid)) continue;
    got++;
  }
  return RUN_GO_ON;
}

// Offers the batch with CHECK, then sends the wanted articles and reads their answers. Results are
// left in the nodes' send marks for release_batch; RUN_RETRY overrides them and returns the whole
// batch.
run_end stream_batch(link_run &r) {
  FeedLink *l = r.l;
  Feed *f = r.f;
  int n_batch = 0;
  for (FeedBatchNode *n = r.batch; n; n = n->next) n_batch++;
  // Once the peer has taken 10 articles with at most one rejected, CHECK is skipped and everything
  // is sent straight away. With 10 accepted and 2 rejected the batch is offered first again.
  if (!(r.accepted >= 10 && r.rejected <= 1)) {
    for (FeedBatchNode *n = r.batch; n; n = n->next) {
      emsg_send("sending CHECK command %s\n", n->entry->mid);
      // From here 0 means not wanted. An entry answered with 438 keeps it, is not sent, and is
      // finished at release because the peer already has it.
      n->send = 0;
    }
    // Every CHECK of the batch leaves in one write before any reply is read.
    tcp_set_buffered(l->channel, 1);
    for (FeedBatchNode *n = r.batch; n; n = n->next)
      if (!feed_printf(l, "CHECK %s\r\n", n->entry->mid)) return RUN_RETRY;
    if (!tcp_set_buffered(l->channel, 0)) return RUN_RETRY;
    run_end end = read_replies(r, n_batch, "check", [&](FeedBatchNode *n, int code, const char *reply, const char *mid) {
      if (!n) {
        emsg("feed: Invalid message id %s %s\n", reply, f->host);
        if (!g_dumped.exchange(1)) feed_dump_batch(r.batch, mid, reply, f->host);
        // Not an answer for any offered article ("400 paused", "500 what"): counted, it would
        // leave one of them unanswered and finished as if the peer had it.
        return false;
      }
      emsg_send("Found entry (%s)\n", mid);
      if (code == 238) {
        n->send = 1;
      } else if (code == 438) {
        mutex_guard lock(MUTEX_FEED);
        f->duplicate++;
        f->outstanding--;
      } else if (code >= 400 && code < 500) {
        // The peer wants it later: the entry stays wanted and goes round again.
        n->send = -1;
      } else {
        emsg("feed: invalid check response (%s)\n", reply);
        mutex_guard lock(MUTEX_FEED);
        f->dropped++;
      }
      return true;
    });
    if (end != RUN_GO_ON) return end;
  }
  tcp_set_buffered(l->channel, 1);
  int commands = 0;
  long long bytes = 0;
  for (FeedBatchNode *n = r.batch; n; n = n->next) {
    if (n->send != 1) continue;
    QEntry *e = n->entry;
    // An entry that holds only headers, or a feed that takes only headers, uses TAKEHEAD.
    int head = e->header_only || f->header;
    emsg_send("Load  body for (%s)\n", e->mid);
    if (!feed_back_load_entry(e)) {
      emsg_send("load body failed for (%s)\n", e->mid);
      // The article cannot be read back, so it is counted as dropped and finished; trying again
      // would bring it round in each batch.
      n->send = 0;
      mutex_guard lock(MUTEX_FEED);
      f->dropped++;
      continue;
    }
    emsg_send("send message (%s)\n", e->mid);
    int length = e->data ? e->data->total : 0;
    if (head) {
      emsg_send("sending TAKEHEAD command\n");
      if (!feed_printf(l, "TAKEHEAD %s\r\n", e->mid)) return RUN_RETRY;
    } else {
      if (!feed_printf(l, "TAKETHIS %s\r\n", e->mid)) return RUN_RETRY;
      bytes += length;
    }
    {
      mutex_guard lock(MUTEX_FEED);
      f->bytes_sent += length;
    }
    emsg_send("feed: Sending message of %dk bytes %s\n", length / 1024, e->mid);
    // Headers are cut out only when the entry holds a full article. One that is header-only
    // already goes out as it is.
    if (!feed_send_body(l, e->data, head && !e->header_only)) {
      emsg_send("feed_link_run: finished badly (%s)\n", e->mid);
      return RUN_RETRY;
    }
    // Only articles actually written are counted, because read_replies waits for exactly this many
    // answers.
    commands++;
  }
  if (!tcp_set_buffered(l->channel, 0)) return RUN_RETRY;
  if (commands) emsg_send("sent %d TAKETHIS commands %dk bytes \n", commands, (int)(bytes / 1024));
  // 239 and 439 also feed the counts that decide on skipping CHECK. Another 4xx code puts the
  // entry back for later.
  return read_replies(r, commands, "takethis", [&](FeedBatchNode *n, int code, const char *reply, const char *mid) {
    if (!n) {
      emsg("Got response for invalid messasge id (%s)\n", mid);
      return false;
    }
    if (code == 239) {
      mutex_guard lock(MUTEX_FEED);
      f->ok++;
      f->outstanding--;
      emsg_send("Message was accepted %s\n", mid);
      r.accepted++;
    } else if (code == 439) {
      mutex_guard lock(MUTEX_FEED);
      f->rejected++;
      f->outstanding--;
      r.rejected++;
    } else if (code >= 400 && code < 500) {
      n->send = -1;
    } else {
      emsg("feed: invalid takethis response (%s)\n", reply);
      mutex_guard lock(MUTEX_FEED);
      f->dropped++;
    }
    return true;
  });
}

// Gives the batch back: entries answered (or dropped) are finished for the feed, the rest stay
// wanted and are picked again.
void release_batch(link_run &r, bool retry_all) {
  FeedBatchNode *again = nullptr;
  if (!retry_all) {
    // p points at the link leading to the node, so a node is taken out without tracking the one
    // before it. For marks 1, -1, 0 the middle node moves to again and the other two stay to be
    // finished.
    for (FeedBatchNode **p = &r.batch; *p;) {
      if ((*p)->send == -1) {
        FeedBatchNode *n = *p;
        *p = n->next;
        n->next = again;
        again = n;
      } else {
        p = &(*p)->next;
      }
    }
  }
  feed_batch_release(r.f, &r.batch, retry_all ? 1 : 0);
  if (again) feed_batch_release(r.f, &again, 1);
}

}  // namespace

// Serves one connection that is already open and closes it before returning. Whatever batch is
// still held at the end goes back as wanted.
int feed_link_run(FeedLink *l) {
  link_run r;
  r.l = l;
  r.f = l->feed;
  Feed *f = r.f;
  dmsg("feed: link running ok\n");
  time_t previous = time(nullptr);
  // A caller's connection was opened for this run: it waits for work like a link that has sent.
  if (l->borrowed) r.last_batch = previous;
  run_end end = RUN_GO_ON;
  while (end == RUN_GO_ON) {
    time_t began = time(nullptr);
    if (began - previous > 5) emsg_send("feed: took %d seconds that time around\n", (int)(began - previous));
    previous = began;
    if (l->stop.load() || news_exiting() || feed_stop_requested()) break;
    // Read before the queue is looked at. Work offered in between raises the count, and
    // feed_wait_wake then returns at once instead of sleeping through it.
    unsigned long long seen = feed_wake_gen();
    l->seen_wake = seen;
    int taken = pick_batch(r, began);
    // Past 200 accepted articles both counts start again, so the peer is offered CHECK once more
    // until it has taken another 10.
    if (r.accepted > 200) r.accepted = r.rejected = 0;
    if (taken) r.last_batch = began;
    // A posting feed closes as soon as nothing is left. A streaming link closes at once if it has
    // had no batch on this connection, otherwise after more than 35 seconds without one.
    if ((f->posting && !taken) || (r.last_batch && began - r.last_batch > IDLE_CLOSE_S) || (!r.last_batch && !taken)) {
      emsg_send("feed: closing posting link as nothing to send now\n");
      // Nothing to send for a while: the connection goes and the run ends without a retry.
      end = RUN_DONE;
      break;
    }
    if (!taken) {
      feed_wait_wake(seen, 3000);
      continue;
    }
    if (f->posting) {
      end = post_one(r);
    } else if (news_exiting() || feed_stop_requested()) {
      end = RUN_DONE;
      break;
    } else {
      end = stream_batch(r);
    }
    if (end == RUN_GO_ON) {
      release_batch(r, false);
      // Entries just finished for their last feed can leave the queue now. It runs after the
      // release, since the trim keeps whatever is still in flight.
      feed_trim(feed_back_mem(), 0);
      if (news_exiting() || feed_stop_requested()) end = RUN_DONE;
      else feed_wait_wake(seen, 20);
    }
  }
  char err[TCP_TEXT_SIZE];
  // The run may have broken off between the two buffering calls, so buffering is ended here for
  // every path.
  tcp_set_buffered(l->channel, 0);
  if (end == RUN_RETRY) {
    tcp_errstr(l->channel, err);
    emsg_channel(EMSG_CH_POSTING, "feed_link_run: finished retry (%s)\n", err);
    emsg_send("feed_link_run: finished retry (%s)\n", err);
    release_batch(r, true);
  } else {
    emsg_send("feed_link_run: finished normally\n");
    // Batches already settled left the list null. This gives back one that was picked just before
    // a stop was seen and not sent.
    release_batch(r, true);
  }
  // Closes a borrowed connection too, but the channel object remains for its owner to free.
  tcp_close(l->channel);
  return 1;
}

namespace {

// The body of a link's thread: connect, run, back off, until the link or the whole feed code is
// stopped. A failed connect goes through the same back-off as a finished run.
void link_thread(void *arg) {
  FeedLink *l = (FeedLink *)arg;
  { mutex_guard lock(MUTEX_CLASS); }
  if (!l->channel) tcp_new(&l->channel, __FILE__, __LINE__);
  tcp_set_timeout(l->channel, 60000);
  while (!news_exiting() && !feed_stop_requested()) {
    if (!tcp_isopen(l->channel)) feed_connect(l);
    if (tcp_isopen(l->channel)) feed_link_run(l);
    if (l->stop.load()) break;
    tcp_close(l->channel);
    // Back off up to 30 s; work offered since the link last looked ends it after the first 1.2 s.
    for (int step = 0; step < 100 && !news_exiting() && !feed_stop_requested() && !l->stop.load(); step++) {
      if (step >= 4 && (feed_queue_wake_peek() || feed_wake_gen() != l->seen_wake)) break;
      feed_wait_wake(feed_wake_gen(), 300);
    }
    feed_queue_wake_take();
  }
  // Read out first: once running is 0 the link counts as ended and may be freed, so l is not
  // touched again. The thread count drops last, after the feed reference is gone.
  Feed *f = l->feed;
  l->running = 0;
  feed_free(f);
  feed_thread_count_add(-1);
}

}  // namespace

// Adds a link to the feed and, with with_thread, starts its thread. The link holds a reference on
// the feed, which link_thread returns when it ends. feed_idle calls this with MUTEX_FEED already
// held, so that lock has to be re-entrant.
FeedLink *feed_start_link(Feed *f, int with_thread) {
  FeedLink *l = new FeedLink{};
  {
    mutex_guard lock(MUTEX_FEED);
    f->refcount++;
    l->feed = f;
    l->next = f->links;
    f->links = l;
  }
  if (with_thread) {
    // Set before the thread starts. Set afterwards, it could overwrite the 0 of a thread that had
    // already ended.
    l->running = 1;
    feed_thread_count_add(1);
    thread_cell *cell = th_start(link_thread, l, __FILE__, __LINE__);
    if (cell) {
      // Nobody joins the thread; its end shows in running and in the thread count.
      th_handle_free(&cell);
    } else {
      // No thread will do the clean-up, so the mark, the count and the feed reference are taken
      // back here.
      l->running = 0;
      feed_thread_count_add(-1);
      feed_free(f);
    }
  }
  return l;
}

// Must come before the link runs. A non-null channel is marked as borrowed, so feed_links_free
// will not close or free it.
void feed_link_set_channel(FeedLink *l, tcp_channel *ch) {
  l->channel = ch;
  l->borrowed = ch ? 1 : 0;
}

// Periodic upkeep: tops up links, rolls the statistics, trims the queue and moves the checkpoint.
int feed_idle(void) {
  time_t began = time(nullptr);
  {
    mutex_guard lock(MUTEX_FEED);
    // The times start at 0, so the first call does both the roll and the hourly log. Testing and
    // setting them under one lock keeps two callers from doing the same round.
    bool roll = began - g_last_roll > 60;
    bool hourly = began - g_last_hourly > 3600;
    if (roll) g_last_roll = began;
    if (hourly) g_last_hourly = began;
    if (!feed_stop_requested() && !news_exiting()) {
      for (Feed *f = feed_list; f; f = f->next) {
        int count = 0;
        for (FeedLink *l = f->links; l; l = l->next) count++;
        // With 1 link on the list and channels at 3, two more are started. Surplus links are not
        // stopped here when channels is lowered.
        for (; count < f->channels; count++) feed_start_link(f, 1);
        if (roll) feed_stats_roll(f);
      }
    }
    if (hourly) feed_log_hourly();
  }
  // Called after the lock is released, because the trim can write entries to disk.
  feed_trim(feed_back_mem(), 0);
  feed_safe_checkpoint();
  int took = (int)(time(nullptr) - began);
  if (took > 3) emsg_send("feed_idle: took %d seconds\n", took);
  return 1;
}
