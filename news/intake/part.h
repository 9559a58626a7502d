// The multi-part buffer: articles whose subject carries a part counter ("(3/12)") are held in a
// ring of bucket files "part%d.dat" under g_part_dir, indexed in memory by series name (and in
// "part.idx"), and re-posted through the item pipeline in part order once the series is whole.
// Series that never complete are dropped when the ring comes round to their bucket
// ("partlost.log"). Off while g_part_dir is empty.
//
// One busy flag serialises the buffer: part_offer holds it from the counter check to its end,
// the re-post of a whole series included (re-posted parts leave part_offer before the flag).
#pragma once
#include <stdint.h>

struct item;

enum {
  PART_BUCKET_SIZE = 100000000,  // bytes of records a bucket holds
  PART_MAX_BUCKETS = 1999,
  PART_INDEX_LIMIT = 40000,      // held parts above which buckets are cleared ...
  PART_INDEX_KEEP = 36000,       // ... down to this
  PART_CHAINS = 15000,
  PART_SAVE_SECONDS = 600,
  PART_IO_CHUNK = 32000,
  PART_NAME_MAX = 300,           // a series name is shorter; index texts are cut to this
  PART_TEXT_SIZE = 1000,
  PART_ID_MAX = 302,             // characters kept of a Message-ID or subject
  PART_IDX_HEADER = 40,
  PART_IDX_PART = 10,            // "part.idx" entry types
  PART_IDX_EXT = 11,
  PART_COMPLETE_AT_ONCE = 900,   // a series announcing more parts is complete with any one
  PART_STATUS_SIZE = 1000,
};

struct part_entry {
  int32_t bucket;
  int32_t generation;
  int32_t offset;
  int32_t length;     // article bytes + 2
  int32_t total;      // parts the subject announced
  int32_t number;     // 0 for an introduction part
  int32_t spare[2];
  uint8_t head_only;
  part_entry *next;   // newer first
};

struct part_set {
  char *name;
  char *message_id;
  part_entry *parts;
  part_set *next;     // next in the hash chain
};

// Start-up: reads the settings (disabled: 0, no file touched), loads "part.idx", moves the ring
// on by one bucket (clearing it) and opens the write slot. 1.
int part_init(void);
// From the item pipeline at the end of an article's header. 1 when the article was taken into
// the buffer: its record and index entry have reached the kernel. 0 when declined (the article
// goes on to its groups).
int part_offer(item *it);
// Re-posts the parts of a whole series in part order (busy flag held). The parts re-posted.
int parts_complete(part_set *set);
// The one-line status into out (PART_STATUS_SIZE bytes). out.
char *part_status(char *out);
// Orderly stop: closes the files and rewrites "part.idx". 1.
int part_shutdown(void);

// ---- Pieces, callable on their own ----
int part_lock(void);
int part_unlock(void);
// 1 when every part 1..M (M the largest announced total) is held, or M is above 900.
int part_set_complete(const part_set *set);
// Drops every series holding a part in bucket b ("partlost.log" line for each), and those
// holding a part of length 0. The series dropped.
int part_bucket_clear(int b);
// Moves the ring to the next bucket, clearing it, and opens the write slot there. 1.
int part_bucket_advance(void);
// Creates bucket n at full size when missing. 1 when it exists afterwards.
int part_bucket_create(int n);
// Rewrites "part.idx" from memory (through "part.idx_new"). 1, 0 when it stays as it was.
int part_idx_save(void);
// Rebuilds the series from "part.idx". The type-10 entries taken.
int part_idx_load(void);
// Appends a type-10 (or, _ext, type-11) entry. 1 when written.
int part_idx_append(const part_entry *e, const char *name, const char *message_id);
int part_idx_append_ext(const part_entry *e, const char *name, const char *message_id);
// Seconds the ring needs to come round, from the bucket files' times.
int part_cycle_time(void);
// A deep copy of a set (parts in the same order, bucket numbers forced into range, generations
// from the ring); free with part_set_copy_free.
part_set *part_set_copy(const part_set *set);
int part_set_copy_free(part_set *copy);
// Writes the "partlost.log" line of a set that is being dropped. 1 when a line was written.
int part_lost_log(const part_set *set);
// Appends a stamped line to "parterr.log" (deleted once past 200,000 bytes). 1.
int part_err_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- Inspection and test hooks ----
struct part_counters {
  int received, held, posted, post_failed, read_failed;
  double held_bytes;
  int bucket, buckets, offset;
};
part_counters part_counts(void);
// The held set of a name, or NULL (read under the busy flag, or while no intake runs).
const part_set *part_find(const char *name);
// Bucket size for the next part_init (0: the standard PART_BUCKET_SIZE). Tests only.
int part_set_bucket_size(int bytes);
// Frees everything in memory and closes the files, as if never started. 1.
int part_reset(void);
