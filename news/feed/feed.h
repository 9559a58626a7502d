// Outgoing feeds: the feed list built from the g_feed lines, the queue of articles waiting for
// the peers with its acceptance test and trim, and the back store on disk that takes what the
// queue cannot hold. Everything here is guarded by the FEED lock (kind 80, recursive); the back
// store's files by the FBACK lock (kind 83), taken inside FEED.
#pragma once
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <atomic>

#include "news/store/group_list.h"
#include "runtime/dmem.h"
#include "runtime/lib_date.h"

enum {
  FEED_TEXT = 1000,        // text fields: 999 characters
  FEED_IDS = 300,          // ids 1..299; 0 is never handed out
  FEED_HIST = 5,           // minute history slots
  FEED_MAX_DATA = 100000000,
  FEED_DEFAULT_CHANNELS = 6,
  FEED_BACK_MEM_DEFAULT = 200000000,
  FEED_BACK_MEM_FLOOR = 20000000,
};

struct FeedLink;
struct mlink;
struct tcp_channel;

struct feed_hist {
  int ok, rejected, duplicate, retried, dropped, backed;
  double bytes_sent, queued_bytes, back_bytes;
};

struct Feed {
  int32_t outstanding;
  char name[FEED_TEXT];
  char host[FEED_TEXT];
  char bind[FEED_TEXT];
  char user[FEED_TEXT];
  char pass[FEED_TEXT];
  char only[FEED_TEXT];
  double back_bytes;
  char *groups;
  int32_t min, max;
  char exclude[FEED_TEXT];
  int32_t channels;
  int posting;
  int header;
  int full_only;
  int path_limited;
  FeedLink *links;
  int32_t id;
  int32_t queued_bytes, queued_count;
  time_t created;
  int32_t hash;
  int hash_set;
  time_t refuse_until;
  lib_bits *include;
  lib_bits *poison;
  int32_t ok, rejected, duplicate, dropped, retried, backed, back_count;
  double bytes_sent;
  Feed *next;
  int32_t dropped_bytes;
  int32_t refcount;
  feed_hist history[FEED_HIST];
};

struct QEntry {
  // Taken under FEED; given back without it (the intake's hold ends with every article).
  std::atomic<int32_t> refcount;
  int32_t in_flight;
  unsigned char want[FEED_IDS];
  unsigned char sent[FEED_IDS];
  unsigned char sending[FEED_IDS];
  int32_t nwant, nsent;
  char mid[FEED_TEXT];
  char note[FEED_TEXT];
  int32_t tries;
  dmem *data;
  int32_t back_slot, back_offset;
  int32_t back_record;  // index offset of the record it was read from; -1 for none
  int32_t size;
  int queued;
  int header_only;
  int in_back;
  time_t created;
  QEntry *next;
  // Counted among the entries that are not safe yet and not in the queue (made but not yet
  // offered, or on their way to the back store), under the time it was counted with.
  int unsafe_out;
  time_t unsafe_since;
};

// ---- Feed list ----
extern Feed *feed_list;  // under the FEED lock

void feed_load(void);
Feed *feed_new(void);
void feed_ref(Feed *f);
void feed_free(Feed *f);
void feed_unlink(Feed *f);
void feed_free_all(void);
void feed_wait_threads(void);
int feed_group_sets_new(Feed *f);
int feed_groups_from_file(Feed *f, const char *groups);
void feed_set_group(Feed *f, int gid);
int feed_group_check(Feed *f, int gid, int *poison);
void feed_group_new(int gid);
int feed_total_sent(void);
void feed_reset_stats(void);
void feed_stats_roll(Feed *f);
int feed_status_table(int row, int slot, char *out);
void feed_log_hourly(void);
// Applies one type word to the feed's flags; 0 (and the log line) for a word not known.
int feed_apply_type(Feed *f, const char *type);

// Module state that the other feed files share (under the FEED lock).
long long feed_back_mem(void);          // g_back_mem as read at the last load
int feed_hash_count(void);              // g_feed_hash as read at the last load
int feed_ever_created(void);            // feed records ever made
int feed_stop_requested(void);          // the stop mark that every feed thread polls
void feed_thread_count_add(int delta);

// ---- Queue ----
QEntry *feed_new_entry_at(const char *file, int line);
#define feed_new_entry() feed_new_entry_at(__FILE__, __LINE__)
int feed_add_data(QEntry *e, const char *bytes, int length);
int feed_add(QEntry *e, const char *mid, const group_list *groups, int header_only, const char *path);
int feed_entry_free(QEntry *e, const char *tag);
int feed_hash_slot(const char *mid);
int feed_wants(Feed *f, const group_list *groups, int header_only, const char *path, const char *mid, QEntry *e);
// Target 0 (links stopped) moves out everything no batch holds, entries items still hold too;
// an entry a batch still holds is copied to the back store for the feeds not sending it.
void feed_trim(long long target, int force);
void feed_entry_destroy(QEntry *e, const char *tag);
dmem *feed_strip_headers(dmem *buf, const char *const *names);
int header_in_list(const char *line, const char *const *names);
int feed_add_xref(QEntry *e, const group_list *groups);
int feed_path_prepend(QEntry *e, const char *bytes, int length);
int feed_data_length(const QEntry *e);

// Queue state (under the FEED lock).
QEntry *feed_queue_head(void);
long long feed_queue_bytes(void);
int feed_queue_count(void);
int feed_queue_wake_take(void);         // the wake mark; cleared by the read
int feed_queue_wake_peek(void);
int feed_drop_total(void);
void feed_wake(void);                   // sets the wake mark and ends every wait for work
unsigned long long feed_wake_gen(void);
// Waits up to ms for a wake after the one numbered seen; 0 on time-out or a stop.
int feed_wait_wake(unsigned long long seen, int ms);
void feed_drop_count(void);
void feed_queue_insert(QEntry *e);      // puts e at the head, with the queue's reference
void feed_queue_close(void);            // closes feed.log and clears the queue state

// ---- Links ----
// The 10-second pass: starts missing links, rolls the counters, trims the queue. 1.
int feed_idle(void);
FeedLink *feed_start_link(Feed *f, int with_thread);
int feed_link_run(FeedLink *l);
// A link without a thread runs on a connection its caller owns; NULL hands it back before the
// feed is freed. Such a run waits for work (up to the idle close) instead of ending at once.
void feed_link_set_channel(FeedLink *l, tcp_channel *ch);

// ---- Back store ----
// A record of a slot's index file as read: the 420 bytes on disk, plus where it was read from
// (slot, and the offset of the record in the index file), which is never written.
enum { FEED_BACK_REC_MID = 200, FEED_BACK_MARKS = 200 };  // marks: feed ids 0-199
struct BackRec {
  int32_t offset, length, tries, header_only, marker;
  char mid[FEED_BACK_REC_MID];
  unsigned char want[FEED_BACK_MARKS];
  int32_t slot, at;
};

int feed_back_init(const char *folder, double size);
void feed_back_put(Feed *f, QEntry *e);
int feed_back_write(QEntry *e);
int feed_back_next(void);
char *feed_back_path(int slot, const char *suffix, char *out);
void feed_back_save(void);
void feed_back_thread(void);
int feed_back_scan(void);
int feed_back_replay(int slot);
// Puts the article of a record back in the queue for the feeds it marks, read from dat now or,
// lazily, only when a link sends it. 1 when the queue took it; the record then stays live until
// that entry is safe again.
int feed_back_requeue(FILE *dat, const BackRec *r);
int feed_back_requeue_lazy(FILE *dat, const BackRec *r, int slot);
int feed_requeue(QEntry *e, const BackRec *r);
int feed_back_read_data(QEntry *e, FILE *dat, int offset, int length);
void feed_back_count_record(const BackRec *r);
int feed_back_enabled(void);
int feed_back_load_entry(QEntry *e);

// Back store geometry and position (for tests and the status pages).
struct feed_back_geometry {
  int slots;
  int slot_size;
  int size_mb;
  double per_feed_limit;
};
feed_back_geometry feed_back_geometry_for(double size);
int feed_back_position(int *slot, int *data_offset, int *index_offset);

// ---- Answers on the NNTP session ----
// The index network's commands and the upstream body fetch run on an NNTP session, which sits
// beside the feeds: they answer through this table, set at start-up with the NNTP service's own
// writers (news/server/nntp_plug.h).
struct feed_plug {
  int (*write)(mlink *m, const char *data, int len);       // bytes as they are
  int (*reply_text)(mlink *m, const char *text, int len);  // bytes, the first line logged
  int (*reply)(mlink *m, const char *fmt, ...) __attribute__((format(printf, 2, 3)));  // one logged line
};
// Replaces the table (NULL empties it). 1.
int feed_plug_set(const feed_plug *plug);
// The current table; never NULL.
const feed_plug *feed_plug_get(void);

// ---- Crash safety ----
// An entry is safe once every feed that wants it has finished with it (sent or dropped and
// counted) or its article is in a live back-store record. The checkpoint file holds a time
// before which every entry made was safe; after an unclean stop the articles the history lists
// since then are offered to the feeds again (peers refuse the ones they have at CHECK).
// The time before which every entry made is safe now (now when none is unsafe).
time_t feed_safe_time(void);
// Writes the checkpoint (temporary file, fsync, rename); not while a re-offer is owed. 1 when
// written.
int feed_safe_checkpoint(void);
// The checkpoint as last written, 0 when there is none.
time_t feed_safe_read(void);
// Called at start-up: after an unclean stop the re-offer from the checkpoint is owed, else a
// fresh checkpoint is written.
void feed_safe_start(int unclean);
// Offers again every stored article the history lists from since on; the count the feeds took,
// -1 when stopped before the end (the re-offer stays owed).
int feed_safe_reoffer(time_t since);
// Runs the re-offer owed, if any (on the back-store thread). 1 when none is owed any more.
int feed_safe_recover(void);
// Marks an entry whose article is kept elsewhere (a live back-store record) as safe.
void feed_entry_safe(QEntry *e);
