// The per-group article index: one 36-byte record per article number, in files of 5000 records
// under the index folder ("<folder>/<gid % 500>/<gid>/<number / 5000>.idx"). New records queue in
// a per-group write cache and are written behind; readers go through one loaded block of up to
// 1000 records per group. Every queued record is also appended to the journal "newdata.idx" before
// idx_add returns, so a kill -9 loses none of them.
//
// Locking: lock kind 70 (IDX) guards the per-group table, the write caches, the loaded blocks and
// the counters; flushes and block loads run under it. The journal appends do not: a queued
// record is written to the journal before the lock is taken. A file expiry works outside the lock
// while the group's flushes wait.
#pragma once

#include <stdint.h>

#include "news/store/db.h"

enum {
  IDX_REC_SIZE = 36,
  IDX_FILE_RECS = 5000,        // records per index file
  IDX_BLOCK_RECS = 1000,       // records per loaded block
  IDX_BLOCKS_MAX = 1000,       // past this many loaded blocks all are dropped
  IDX_CACHE_MAX = 25000,       // queued records that start the over-limit flush
  IDX_CACHE_LOW = 24980,       // ... which stops at this many
  IDX_FLUSH_GROUPS = 4,        // groups written by one periodic flush
  IDX_MIN_GIDS = 120000,
  IDX_DIR_MODE = 0770,
  IDX_TEXT_SIZE = 1000,        // error texts and paths (999 characters)
  IDX_SHOW_SIZE = 4000,        // the idx_show text
  IDX_MAX_NUMBER = 1879048191, // the highest number the old single files may carry
};

// One index record, the exact little-endian image of a slot of an index file.
struct IdxRec {
  int32_t gid;
  int32_t number;
  int32_t head_bucket;  // -1 (with body_bucket -1): deleted; IDX_UNCOUNTED: deleted and out of the count
  int32_t head_offset;  // of the part's separator in the bucket file
  int32_t head_len;
  int32_t body_bucket;  // -2 with body_len 0: the body expired in a body-cache pile
  int32_t body_offset;
  int32_t body_len;     // 0 (bucket 0): head only, body not fetched yet
  int32_t xpost;        // 1 for the second and later groups of a cross-post
};
static_assert(sizeof(IdxRec) == IDX_REC_SIZE, "the index record is 36 bytes");

// A loaded run of records of one file: from the number a walk asked for, or from the block
// boundary below the number of a single record asked for.
struct idx_block {
  int32_t count;  // 1 to 1000
  int32_t first;  // article number of recs[0]
  IdxRec recs[IDX_BLOCK_RECS];
  int32_t refs;   // the table's while it is the group's block, plus one per user
};

// A walk over a group's live articles; the caller owns the record.
struct idx_cursor {
  idx_block *block;  // NULL when none is held
  int32_t gid;
  int32_t low;       // the group's range when the cursor was set up
  int32_t high;
  int32_t current;   // the last number given (or the start)
  int32_t body;      // 1 when the last article given has its body
};

// ---- Start and stop ----
// Allocates the per-group table for gids 0..gids-1, creates the folder, re-queues the journal and
// runs the one-time conversion of the old format. 0 when the folder is empty.
int idx_init(int gids, const char *folder);
// Frees every table, cache and block (tests, a restart within one process); no writes.
void idx_free(void);
// 1 when gid lies outside the table (logged).
int isbadgid(int gid);

// ---- Queueing ----
int idx_add(int gid, int number, int xpost, const ItemLoc *head, const ItemLoc *body);
int idx_add_record(const IdxRec *rec);
// Queues many records with one journal append; the number queued.
int idx_add_many(const IdxRec *recs, int count);
// Queues the records only once one journal append took all of them: 1; 0 with none of them
// queued or left in the journal.
int idx_add_journaled(const IdxRec *recs, int count);
// Writes one group's queued records to its files; 1, 0 when a write failed (the records stay).
int idx_flush_group(int gid);
// Writes the group's queued records and answers how many of them still wait because a write
// failed (a full disk): while above 0 the group's files lack records of stored articles, and no
// range may be judged from them.
int idx_group_unwritten(int gid);
int idx_flush_some(void);    // the 10-second task
int idx_flush_all(void);     // every group's queue; 1 when all were written
int idx_write_newdata(void); // the critical exit: completes the journal
int idx_load_newdata(void);  // start-up: the journal's records into the files
// 1 when the load found the journal cut inside a record; since is the time from which a bucket's
// file may hold an article whose record was lost with the cut (0: any time).
int idx_newdata_cut(int *since);
// Writes every queued record and cuts the journal past them, so that no start brings back a
// record changed since in the files; 1 when the journal holds none of the records queued before.
int idx_journal_settle(void);
// At an unclean start, with the journal's records: every message-id that the history reserved in
// the crashed run's last minute and never numbered gets its numbered record when one of the
// records holds the article, and is removed from the history otherwise. The count found.
int idx_recover_inflight(const IdxRec *recs, int count);

// ---- Reading ----
int idx_cursor_init(idx_cursor *c, int gid, int start);
int idx_next(idx_cursor *c, int *number, int max, const char *file, int line);
void idx_cursor_free(idx_cursor *c);
// Copies one record; error is IDX_TEXT_SIZE bytes. Call idx_release after every idx_get.
int idx_get(int gid, int number, IdxRec *out, char *error);
void idx_release(IdxRec *rec);
// The loaded block holding number, with a reference for the caller; NULL when there is none.
idx_block *index_get_mblock(int gid, int number, const char *file, int line);
void idx_block_release(idx_block *b);
// 1 when the record points at a head that can still be read.
int idx_rec_live(const IdxRec *r);

// ---- Changing and dropping ----
int idx_delete(int gid, int number);
// As idx_delete, for an article given up before it was kept, which its groups stopped counting
// already: its record is marked so (both buckets IDX_UNCOUNTED), and a low mark moving past it
// does not count it out a second time. An expiry walk marks the dead records it leaves out of
// the count it sets the same way.
enum { IDX_UNCOUNTED = -3 };
int idx_delete_uncounted(int gid, int number);
int idx_drop_block(int gid);
int idx_drop_all(void);

// ---- Expiry ----
int idx_expire_all(void);
int idx_expire_one(int gid);
int idx_expire_file(int gid, int file_first, int *first, int *last, int *count);
// At start, once the journal's records are in the files: the groups whose record the group list
// files lost, and (unclean) those whose reserved run of numbers a killed run left open, counted
// again from their index records. The groups recounted.
int idx_recount_at_start(int unclean);

// ---- Conversion and diagnostics ----
int idx_convert_v2(void);
// text is IDX_SHOW_SIZE bytes.
int idx_show(const char *group, int number, char *text);
// text is IDX_TEXT_SIZE bytes: "Index write cache=%d, nmblocks=%d".
char *idx_stats_text(char *text);
// Logs one record's head location and whether its buckets are gone.
int idx_show_rec(const IdxRec *r);
int idx_noop(void);

// The index file of gid holding number, in path (IDX_TEXT_SIZE bytes).
char *idx_file_path(int gid, int number, char *path);
// 1 when gid has an index folder (it outlives the removal of its group).
int idx_gid_has_files(int gid);
int idx_queued(void);   // records in the write caches
int idx_blocks(void);   // loaded blocks
