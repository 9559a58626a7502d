// The back store: a ring of slot files (back<N>.dat with the articles, back<N>.idx with 420-byte
// records) that takes what the queue cannot hold, carries the queue across a restart, and is
// replayed into the queue by the "backfeed" thread.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <string>

#include "news/feed/feed.h"
#include "news/feed/feed_int.h"
#include "news/news.h"
#include "news/link/nthread.h"
#include "news/settings/nini.h"
#include "runtime/coding.h"
#include "runtime/emsg.h"
#include "runtime/lib.h"
#include "runtime/lib_file.h"
#include "runtime/lib_size.h"
#include "runtime/mutex.h"
#include "runtime/vini.h"

namespace {

enum {
  REC_SIZE = 420,
  REC_MARKER = 123332,
  REC_MID = FEED_BACK_REC_MID,
  END_RECORDS = 4,
};

// Under FBACK: the ring and the write position.
std::string g_folder;
feed_back_geometry g_geo;
int g_slot, g_data_off, g_idx_off;
FILE *g_dat, *g_idx;
int g_reading = -2;
time_t g_last_rotate;
// Records of each slot that were put back in the queue and are not safe yet; their slot is not
// reused until they are.
std::map<int, std::set<int>> g_pending;
// Slots whose replay a stop cut short: their records not yet read are live, so they are kept
// from reuse as the slot being read is, until a replay of them runs to the end.
std::set<int> g_unfinished;

// Under FEED.
int g_loops;
int g_limit_msgs;
time_t g_limit_msg_time;
std::atomic<int> g_running{0};

void rec_encode(const BackRec &r, unsigned char *out) {
  memset(out, 0, REC_SIZE);
  coding_put32(out + 0, r.offset);
  coding_put32(out + 4, r.length);
  coding_put32(out + 8, r.tries);
  coding_put32(out + 12, r.header_only);
  coding_put32(out + 16, r.marker);
  memcpy(out + 20, r.mid, REC_MID);
  out[20 + REC_MID - 1] = 0;
  memcpy(out + 220, r.want, FEED_BACK_MARKS);
}

void rec_decode(const unsigned char *in, BackRec *r) {
  r->offset = coding_get32(in + 0);
  r->length = coding_get32(in + 4);
  r->tries = coding_get32(in + 8);
  r->header_only = coding_get32(in + 12);
  r->marker = coding_get32(in + 16);
  memcpy(r->mid, in + 20, REC_MID);
  r->mid[REC_MID - 1] = 0;
  memcpy(r->want, in + 220, FEED_BACK_MARKS);
}

int read_rec(FILE *f, BackRec *r) {
  unsigned char buf[REC_SIZE];
  if (fread(buf, 1, REC_SIZE, f) != REC_SIZE) return 0;
  rec_decode(buf, r);
  return 1;
}

bool stopping(void) { return news_exiting() || feed_stop_requested(); }

// The replay's pacing: up to ms, ended early by a stop.
void pause_ms(int ms) {
  for (int waited = 0; waited < ms && !stopping(); waited += 50) lib_sleep_ms(ms - waited < 50 ? ms - waited : 50);
}

FILE *open_update(const char *name) {
  FILE *f = fopen(name, "r+b");
  if (!f && errno == ENOENT) f = fopen(name, "w+b");
  return f;
}

// The write position: after an unclean stop the current slot may hold whole records past the
// saved position; writing goes on after them so that none is overwritten.
void skip_live_records(void) {
  char name[FEED_TEXT];
  FILE *idx = fopen(feed_back_path(g_slot, ".idx", name), "rb");
  if (!idx) return;
  if (fseek(idx, g_idx_off, SEEK_SET) == 0) {
    BackRec r;
    while (read_rec(idx, &r) && r.length >= 0 && r.marker == REC_MARKER) {
      g_idx_off += REC_SIZE;
      if (r.length > 0 && r.offset + r.length + 2 > g_data_off) g_data_off = r.offset + r.length + 2;
    }
  }
  fclose(idx);
  struct stat st;
  if (stat(feed_back_path(g_slot, ".dat", name), &st) == 0 && st.st_size > g_data_off) g_data_off = (int)st.st_size;
}

}  // namespace

feed_back_geometry feed_back_geometry_for(double size) {
  feed_back_geometry g{};
  g.size_mb = (int)(size / 1000000.0);
  if (g.size_mb <= 0) g.size_mb = 200;
  g.slot_size = 300000000;
  g.slots = g.size_mb / 300;
  if (g.slots > 20) {
    g.slot_size = 1000000000;
    g.slots = g.size_mb / 1000;
  }
  if (g.slots < 10) {
    g.slots = 10;
    g.slot_size = (g.size_mb / 10) * 1000000;
  }
  g.per_feed_limit = (double)g.size_mb * 1000000.0 / 1.2;
  return g;
}

int feed_back_enabled(void) { return 1; }

char *feed_back_path(int slot, const char *suffix, char *out) {
  if (g_folder.empty()) {
    emsg("feed back store path is empty, aborting\n");
    emsg_send("feed back store path is empty, aborting\n");
    MY_ABORT();
  }
  lib_snprintf(out, FEED_TEXT, "%s/back%d%s", g_folder.c_str(), slot, suffix);
  return out;
}

int feed_back_init(const char *folder, double size) {
  mutex_guard lock(MUTEX_FBACK);
  g_geo = feed_back_geometry_for(size);
  printf("feed_back: size is %dmb %g\n", g_geo.size_mb, size);
  g_folder = folder && folder[0] ? folder : "./backfeed";
  lib_mkdir_all(g_folder.c_str(), 0700);
  emsg_send("feed: Back feed limit per feed is %dmb \n", (int)(g_geo.per_feed_limit / 1000000));
  emsg_send("feed: nbkt=%d, bktsz = %d szmb=%d\n", g_geo.slots, g_geo.slot_size, g_geo.size_mb);
  if (g_dat) fclose(g_dat);
  if (g_idx) fclose(g_idx);
  g_dat = g_idx = nullptr;
  g_slot = g_data_off = g_idx_off = 0;
  g_pending.clear();
  g_unfinished.clear();
  char name[FEED_TEXT];
  FILE *in = fopen(feed_back_path(0, ".upto", name), "r");
  if (in) {
    int v[3] = {0, 0, 0};
    for (bool more = true; more;) {
      for (int i = 0; i < 3; i++) {
        if (fscanf(in, "%d", &v[i]) != 1) {
          more = false;
          break;
        }
      }
    }
    fclose(in);
    g_slot = v[0];
    g_data_off = v[1];
    g_idx_off = v[2];
  }
  if (g_slot < 0 || g_slot >= g_geo.slots || g_data_off < 0 || g_idx_off < 0 || g_idx_off % REC_SIZE) {
    g_slot = g_data_off = g_idx_off = 0;
  }
  skip_live_records();
  // After a kill the writer may have moved on past the saved slot, and records put back in the
  // queue were pending only in the old process: every slot that holds records is kept from reuse
  // until its replay has run to the end.
  struct stat st;
  for (int s = 0; s < g_geo.slots; s++)
    if (stat(feed_back_path(s, ".idx", name), &st) == 0) g_unfinished.insert(s);
  return 1;
}

int feed_back_position(int *slot, int *data_offset, int *index_offset) {
  mutex_guard lock(MUTEX_FBACK);
  *slot = g_slot;
  *data_offset = g_data_off;
  *index_offset = g_idx_off;
  return 1;
}

static void count_drop(Feed *f) {
  f->dropped++;
  feed_drop_count();
}

int feed_back_claim(Feed *f, QEntry *e) {
  mutex_guard lock(MUTEX_FEED);
  if (e->tries > 1) emsg_send("feed: in back looping ntries=%d, looping=%d\n", e->tries, ++g_loops);
  if (e->tries > 5) {
    emsg("feed: Giving up after %d retries - article dropped\n", e->tries);
    emsg_send("feed: Giving up after %d retries - article dropped\n", e->tries);
    count_drop(f);
    return 0;
  }
  if (vini_global_true(NINI_G_FEED_NOBACK)) {
    emsg_send("feed: Giving up G_FEED_NOBACK TRUE - article dropped\n");
    count_drop(f);
    return 0;
  }
  if (f->back_bytes > g_geo.per_feed_limit) {
    time_t now = time(nullptr);
    if (++g_limit_msgs % 100 == 2 && now != g_limit_msg_time) {
      g_limit_msg_time = now;
      emsg("feed: back size exceeded %g>%g dropping message (%s)\n", f->back_bytes, g_geo.per_feed_limit, f->name);
      emsg_send("feed: back size exceeded %g>%g dropping message (%s)\n", f->back_bytes, g_geo.per_feed_limit,
                f->name);
    }
    count_drop(f);
    f->refuse_until = now + 150;
    return 0;
  }
  // A record holds marks for ids below 200 only: a higher id cannot come back from disk.
  if (f->id >= FEED_BACK_MARKS) {
    emsg_send("feed: id %d has no back store mark - article dropped\n", f->id);
    count_drop(f);
    return 0;
  }
  if (!e->in_back) f->back_bytes += feed_data_length(e);
  f->back_count++;
  f->backed++;
  e->in_back = 1;
  return 1;
}

void feed_back_put(Feed *f, QEntry *e) {
  feed_back_marks marks{};
  {
    mutex_guard lock(MUTEX_FEED);
    if (!feed_back_claim(f, e)) return;
    marks.mark[f->id] = 1;
  }
  feed_back_store(e, marks);
}

namespace {

int write_entry(QEntry *e, const feed_back_marks &marks) {
  char name[FEED_TEXT];
  if (!g_dat) {
    g_dat = open_update(feed_back_path(g_slot, ".dat", name));
    emsg_send("opened %s %s\n", name, strerror(errno));
    if (!g_dat) {
      emsg_send("feed: back write failed open %s\n", name);
      return 0;
    }
    fseek(g_dat, g_data_off, SEEK_SET);
  }
  if (!g_idx) {
    g_idx = open_update(feed_back_path(g_slot, ".idx", name));
    if (!g_idx) {
      emsg_send("feed: back write failed open %s\n", name);
      return 0;
    }
    fseek(g_idx, g_idx_off, SEEK_SET);
  }
  int length = feed_data_length(e);
  BackRec r{};
  r.offset = g_data_off;
  r.length = length;
  r.tries = e->tries;
  r.header_only = e->header_only ? 1 : 0;
  r.marker = REC_MARKER;
  lib_ncpy(r.mid, e->mid, REC_MID - 1);
  memcpy(r.want, marks.mark, FEED_BACK_MARKS);
  int written = fputc('{', g_dat) == '{' ? 0 : -1;
  if (written == 0) {
    for (dmem_chunk *c = e->data ? e->data->first : nullptr; c; c = c->next)
      written += (int)fwrite(c->data, 1, (size_t)c->used, g_dat);
    if (fputc('}', g_dat) != '}') written = -1;
  }
  // The article reaches the kernel before the record that points at it.
  if (fflush(g_dat) != 0 || written != length) {
    emsg("feed_back: Unable to write entire item for some reason %s\n", strerror(errno));
    emsg_send("feed_back: Unable to write entire item for some reason %s\n", strerror(errno));
    // The data position is unknown now: the slot is closed and writing moves on.
    fclose(g_dat);
    g_dat = nullptr;
    return 0;
  }
  g_data_off += length + 2;
  emsg_send("Writing to index (%s) len=%d at=%ld/%d\n", e->mid, length, ftell(g_idx), g_idx_off);
  unsigned char buf[REC_SIZE];
  rec_encode(r, buf);
  if (fwrite(buf, 1, REC_SIZE, g_idx) != REC_SIZE || fflush(g_idx) != 0) {
    emsg("Unable to write to index %s\n", strerror(errno));
    emsg_send("Unable to write to index %s\n", strerror(errno));
    fclose(g_idx);
    g_idx = nullptr;
    return 0;
  }
  g_idx_off += REC_SIZE;
  return 1;
}

}  // namespace

int feed_back_write(QEntry *e) {
  feed_back_marks marks{};
  for (int i = 0; i < FEED_BACK_MARKS; i++) marks.mark[i] = e->want[i] && !e->sent[i];
  mutex_guard lock(MUTEX_FBACK);
  int ok = write_entry(e, marks);
  if (g_data_off > g_geo.slot_size) feed_back_next();
  return ok;
}

int feed_back_store(QEntry *e, const feed_back_marks &marks) {
  int ok = 0;
  if (mutex_get_wait(MUTEX_FBACK, 30, __FILE__, __LINE__)) {
    ok = write_entry(e, marks);
    if (!ok && (!g_dat || !g_idx)) feed_back_next();
    else if (g_data_off > g_geo.slot_size) feed_back_next();
    mutex_free(MUTEX_FBACK, __FILE__, __LINE__);
  }
  if (!ok) {
    emsg("feed: writing item to back store failed\n");
    emsg_send("feed: writing item to back store failed\n");
    mutex_guard lock(MUTEX_FEED);
    feed_drop_count();
  }
  return ok;
}

int feed_back_next(void) {
  if (!mutex_get_wait(MUTEX_FBACK, 60, __FILE__, __LINE__)) return 0;
  // A slot whose records still wait in the queue, or that is being read or was left half read,
  // is not reused.
  int next = -1;
  for (int step = 1; step <= g_geo.slots; step++) {
    int s = (g_slot + step) % g_geo.slots;
    if (s == g_slot || s == g_reading || g_unfinished.count(s)) continue;
    auto p = g_pending.find(s);
    if (p != g_pending.end() && !p->second.empty()) continue;
    next = s;
    break;
  }
  if (next < 0) {
    mutex_free(MUTEX_FBACK, __FILE__, __LINE__);
    return 0;
  }
  if (g_dat) fclose(g_dat);
  g_dat = nullptr;
  char name[FEED_TEXT];
  if (!g_idx && g_idx_off > 0) g_idx = open_update(feed_back_path(g_slot, ".idx", name));
  if (g_idx) {
    fseek(g_idx, g_idx_off, SEEK_SET);
    unsigned char end[REC_SIZE] = {};
    coding_put32(end + 0, (uint32_t)-1);
    coding_put32(end + 4, (uint32_t)-1);
    for (int i = 0; i < END_RECORDS; i++) fwrite(end, 1, REC_SIZE, g_idx);
    fclose(g_idx);
    g_idx = nullptr;
  }
  g_slot = next;
  g_data_off = g_idx_off = 0;
  if (unlink(feed_back_path(g_slot, ".idx", name)) != 0 && errno != ENOENT) {
    emsg("Remove of feed back index failed %s %s\n", name, strerror(errno));
  }
  if (unlink(feed_back_path(g_slot, ".dat", name)) != 0 && errno != ENOENT) {
    emsg("Remove of feed back dat failed %s %s\n", name, strerror(errno));
  }
  mutex_free(MUTEX_FBACK, __FILE__, __LINE__);
  return 1;
}

void feed_back_release(QEntry *e) {
  mutex_guard lock(MUTEX_FBACK);
  int slot = e->back_slot, at = e->back_record;
  e->back_record = -1;
  auto p = g_pending.find(slot);
  if (p == g_pending.end() || !p->second.erase(at)) return;
  char name[FEED_TEXT];
  int fd = open(feed_back_path(slot, ".idx", name), O_WRONLY);
  if (fd < 0) return;
  unsigned char zero[4] = {0, 0, 0, 0};
  if (pwrite(fd, zero, 4, at + 4) != 4) emsg_send("feed: clearing record %d of %s failed %s\n", at, name, strerror(errno));
  close(fd);
}

void feed_back_save(void) {
  if (g_folder.empty()) {
    emsg("No feed back store path, ok if you have no outgoing feeds\n");
    emsg_send("No feed back store path, ok if you have no outgoing feeds\n");
    return;
  }
  // Links give their batches back first, so that the whole queue goes to disk.
  feed_wait_threads();
  feed_trim(0, 0);
  mutex_guard lock(MUTEX_FBACK);
  char name[FEED_TEXT], text[64];
  feed_back_path(0, ".upto", name);
  lib_snprintf(text, sizeof text, "%d\n%d\n%d\n", g_slot, g_data_off, g_idx_off);
  if (!lib_file_replace_text(name, text, 0700)) emsg("feed: could not save %s %s\n", name, strerror(errno));
  if (g_dat) fclose(g_dat);
  if (g_idx) fclose(g_idx);
  g_dat = g_idx = nullptr;
  // Everything left the queue for the back store: nothing made so far can be lost.
  feed_safe_checkpoint();
}

int feed_back_read_data(QEntry *e, FILE *f, int offset, int length) {
  if (fseek(f, offset, SEEK_SET) != 0) {
    emsg_send("feed: resend seek failed %d %s\n", offset, strerror(errno));
    return 0;
  }
  if (fgetc(f) != '{') {
    emsg("feed_back: Guard byte missing cannot resend queued entry\n");
    return 0;
  }
  if (!e->data) dmem_new(&e->data);
  char buf[30000];
  int left = length;
  while (left > 0) {
    size_t n = fread(buf, 1, left < (int)sizeof buf ? (size_t)left : sizeof buf, f);
    if (n == 0) break;
    dmem_append(e->data, buf, (int)n);
    left -= (int)n;
  }
  if (left > 0 || fgetc(f) != '}') {
    emsg("feed_back: End Guard failed\n");
    return 0;
  }
  return 1;
}

int feed_back_load_entry(QEntry *e) {
  if (e->data) return 1;
  dmem_new(&e->data);
  char name[FEED_TEXT];
  FILE *f = fopen(feed_back_path(e->back_slot, ".dat", name), "rb");
  if (!f) {
    emsg_send("Unable to open (%s) %s fcur %p cur %d\n", name, strerror(errno), (void *)g_dat, g_slot);
    return 0;
  }
  int ok = feed_back_read_data(e, f, e->back_offset, e->size);
  fclose(f);
  return ok;
}

int feed_requeue(QEntry *e, const BackRec *r) {
  int size = feed_data_length(e);
  if (!e->data && !e->size) {
    emsg_send("feed: msg structure is null so can't add it q=%p\n", (void *)e);
    return 0;
  }
  mutex_guard lock(MUTEX_FEED);
  for (Feed *f = feed_list; f; f = f->next) {
    if (f->id >= FEED_BACK_MARKS || !r->want[f->id]) continue;
    emsg_send("feed: Entry is wanted id=%d %s\n", f->id, e->mid);
    e->want[f->id] = 1;
    e->nwant++;
    f->queued_bytes += size;
    f->queued_count++;
    f->back_bytes -= size;
    if (f->back_bytes < 0) f->back_bytes = 0;
    if (f->back_count > 0) f->back_count--;
  }
  if (e->nwant <= 0) return 0;
  e->size = size;
  e->header_only = r->header_only;
  feed_queue_insert(e);
  emsg_send("feed: qentry add ref3 nref=%d want=%d %s\n", e->refcount.load(), e->nwant, e->mid);
  return 1;
}

namespace {

// The entry of a record, back-dated so that it is never too young to send nor kept back as
// young; its article is read by the caller.
QEntry *entry_of(const BackRec *r) {
  QEntry *e = feed_new_entry();
  // Its record keeps the article until the entry is gone.
  feed_entry_safe(e);
  lib_ncpy(e->mid, r->mid, FEED_TEXT - 1);
  e->header_only = r->header_only;
  e->tries = r->tries;
  e->created = time(nullptr) - nini_int(nullptr, NINI_G_FEED_DELAY) - 36000;
  lib_ncpy(e->note, "resend", FEED_TEXT - 1);
  e->back_slot = r->slot;
  return e;
}

// Queues the entry when its tries allow; the record is then pending until the entry is gone.
int requeue_tracked(QEntry *e, const BackRec *r, int max_tries) {
  e->tries = r->tries + 1;
  emsg_send("resend_que it %s ntries=%d\n", e->mid, e->tries);
  int queued = 0;
  if (e->tries < max_tries) {
    {
      mutex_guard lock(MUTEX_FBACK);
      g_pending[r->slot].insert(r->at);
    }
    e->back_record = r->at;
    queued = feed_requeue(e, r);
    if (!queued) {
      mutex_guard lock(MUTEX_FBACK);
      g_pending[r->slot].erase(r->at);
      e->back_record = -1;
    }
  }
  return queued;
}

}  // namespace

int feed_back_requeue(FILE *dat, const BackRec *r) {
  if (fseek(dat, r->offset, SEEK_SET) != 0) {
    emsg_send("feed: resend seek failed %d %s\n", r->offset, strerror(errno));
    return 0;
  }
  QEntry *e = entry_of(r);
  if (!feed_back_read_data(e, dat, r->offset, r->length)) {
    emsg("feed_back: End Guard seek %d len %d byte missing cannot resend queued entry %s %.20s\n", r->offset,
         r->length, r->mid, "");
    emsg_send("feed_back: End Guard seek %d len %d byte missing cannot resend queued entry %s %.20s\n", r->offset,
              r->length, r->mid, "");
    feed_entry_free(e, "read2");
    return 0;
  }
  int queued = requeue_tracked(e, r, 100);
  feed_entry_free(e, "read done");
  return queued;
}

int feed_back_requeue_lazy(FILE * /*dat*/, const BackRec *r, int slot) {
  QEntry *e = entry_of(r);
  dmem_free(&e->data);
  e->back_slot = slot;
  e->back_offset = r->offset;
  e->size = r->length;
  int queued = requeue_tracked(e, r, 2);
  feed_entry_free(e, "read done");
  return queued;
}

int feed_back_replay(int slot) {
  char text[FEED_TEXT];
  int throttle = (int)lib_size_parse_bytes(nini_str_copy(nullptr, NINI_G_BACK_THROTTLE, text, (int)sizeof text));
  if (throttle <= 0) throttle = 300;
  int delay = nini_int(nullptr, NINI_G_FEED_DELAY);
  char idx_name[FEED_TEXT], dat_name[FEED_TEXT];
  feed_back_path(slot, ".idx", idx_name);
  feed_back_path(slot, ".dat", dat_name);
  if (delay > 0) {
    time_t age = time(nullptr) - lib_file_mtime(idx_name);
    if (age < delay) {
      lib_sleep_ms(100);
      emsg_send("feed: Not processing bucket %d as it's only %d seconds old\n", slot, (int)age);
      return 1;
    }
    throttle = 0;
  }
  FILE *idx = fopen(idx_name, "r+b");
  FILE *dat = idx ? fopen(dat_name, "rb") : nullptr;
  if (!dat) {
    // Nothing of the slot can be replayed.
    if (idx) fclose(idx);
    mutex_guard lock(MUTEX_FBACK);
    g_unfinished.erase(slot);
    return 0;
  }
  emsg_send("feed: Reading file (%s)\n", idx_name);
  int done = 0, read = 0, live = 0;
  bool gave_up = false;
  long long back_mem = feed_back_mem();
  for (int at = 0;; at += REC_SIZE) {
    if (stopping()) {
      gave_up = true;
      break;
    }
    BackRec r{};
    if (fseek(idx, at, SEEK_SET) != 0 || !read_rec(idx, &r)) break;
    r.slot = slot;
    r.at = at;
    emsg_send("feed: back: read index at=%d,%d len=%d mid=%s\n", at, r.offset, r.length, r.mid);
    if (r.length < 0) break;
    if (r.length == 0) continue;
    {
      // A record still waiting in the queue from an earlier pass is not queued twice.
      mutex_guard lock(MUTEX_FBACK);
      auto p = g_pending.find(slot);
      if (p != g_pending.end() && p->second.count(at)) {
        live++;
        continue;
      }
    }
    read++;
    emsg_send("feed: backstore: resending %.100s len %d\n", r.mid, r.length);
    int queued = delay > 0 ? feed_back_requeue_lazy(dat, &r, slot) : feed_back_requeue(dat, &r);
    if (queued) {
      done++;
      live++;
    } else {
      // Nothing takes it any more (bad copy, no feed marked, too many tries): it is finished.
      unsigned char zero[4] = {0, 0, 0, 0};
      if (fseek(idx, at + 4, SEEK_SET) == 0) fwrite(zero, 1, 4, idx);
      fflush(idx);
    }
    if (throttle > 0) {
      pause_ms(throttle);
      bool looping = false;
      {
        mutex_guard lock(MUTEX_FEED);
        if (g_loops > 10) {
          g_loops--;
          looping = true;
        }
      }
      // Not under the FEED lock: every offer waits on it.
      if (looping) pause_ms(1000);
    } else {
      if (feed_queue_bytes() > back_mem / 2) pause_ms(1000);
      if (feed_queue_count() > 2000) pause_ms(1000);
    }
  }
  fclose(idx);
  fclose(dat);
  emsg_send("feed back done bucket ndone=%d/%d %s\n", done, read, gave_up ? "Gaveup" : "");
  {
    mutex_guard lock(MUTEX_FBACK);
    if (gave_up) g_unfinished.insert(slot);
    else g_unfinished.erase(slot);
  }
  if (gave_up || live > 0) return 1;
  emsg_send("feed: removing old backstore file %s\n", idx_name);
  if (unlink(idx_name) != 0) emsg_send("feed: remove1 failed\n");
  return 1;
}

void feed_back_thread(void) {
  int delay = nini_int(nullptr, NINI_G_FEED_DELAY);
  emsg_send("back: Started, %d\n", delay);
  int hold = delay < 600 ? delay : 600;
  // What an unclean stop may have taken from the queue goes out again first.
  feed_safe_recover();
  while (!stopping()) {
    for (int i = 0; i < g_geo.slots && !stopping(); i++) {
      if (!mutex_get_wait(MUTEX_FBACK, 30, __FILE__, __LINE__)) break;
      if (i == g_slot) {
        time_t now = time(nullptr);
        if (now - g_last_rotate <= hold || g_idx_off == 0) {
          mutex_free(MUTEX_FBACK, __FILE__, __LINE__);
          continue;
        }
        g_last_rotate = now;
        if (!feed_back_next()) {
          mutex_free(MUTEX_FBACK, __FILE__, __LINE__);
          continue;
        }
      }
      g_reading = i;
      mutex_free(MUTEX_FBACK, __FILE__, __LINE__);
      feed_back_replay(i);
      mutex_guard lock(MUTEX_FBACK);
      g_reading = -2;
    }
    unsigned long long seen = feed_wake_gen();
    if (!feed_queue_wake_take()) feed_wait_wake(seen, 20 * 1000);
  }
  {
    mutex_guard lock(MUTEX_FEED);
    g_running = 0;
    feed_thread_count_add(-1);
  }
  emsg_send("back: finished %d\n", delay);
}

namespace {

// The back-store replay thread "backfeed"; ends when the replay loop returns.
void backfeed_thread(void *p) {
  thread_arg *holder = (thread_arg *)p;
  news_thread_gate();
  feed_back_thread();
  thread_arg_free(holder);
}

}  // namespace

void feed_back_start_thread(void) {
  if (g_running.exchange(1)) return;
  // Counted before it starts, so that a stop that comes first still waits for it.
  feed_thread_count_add(1);
  imsg("news: Staring 'backfeed' thread\n");
  news_thread_start(backfeed_thread, nullptr, "backfeed");
}

void feed_back_count_record(const BackRec *r) {
  mutex_guard lock(MUTEX_FEED);
  for (Feed *f = feed_list; f; f = f->next) {
    if (f->id >= FEED_BACK_MARKS || !r->want[f->id]) continue;
    f->back_bytes += r->length;
    f->back_count++;
  }
}

int feed_back_scan(void) {
  time_t began = time(nullptr);
  {
    mutex_guard lock(MUTEX_FEED);
    for (Feed *f = feed_list; f; f = f->next) f->back_bytes = f->back_count = 0;
  }
  for (int slot = 0; slot < g_geo.slots; slot++) {
    char name[FEED_TEXT];
    FILE *idx = fopen(feed_back_path(slot, ".idx", name), "rb");
    if (!idx) continue;
    BackRec r{};
    while (read_rec(idx, &r) && r.length >= 0) {
      if (r.length > 0) feed_back_count_record(&r);
    }
    fclose(idx);
  }
  emsg_send("feed: back store size took %d seconds\n", (int)(time(nullptr) - began));
  return 1;
}
