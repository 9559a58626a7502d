// The bucket store: spool disks and piles, the bucket table with its journal, the append-only
// bucket files (.itm items, .idx records) and their write and read handles.
//
// A bucket is known outside the store only by its slot number in the bucket table. An article
// part is one item of a bucket: a 13-byte separator, the text, and a 6-byte end line; its
// location is (slot, offset of the separator, length including both).
//
// Locking: lock kind 72 (DB) guards the table, the pile handle lists, the read cache, the .idx
// handle list and the journal; no file I/O that other threads wait on runs under it except the
// journal append and the table save. Item bytes are written with pwrite by the handle's owner
// alone. db_write_end returns once the item is in the file; an item ended with
// db_write_end_later may wait in its handle's buffer, behind other items, until
// db_write_settle: its location must not be written anywhere before that says it is in the file.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "news/store/group_list.h"

struct tcp_channel;

enum {
  DB_MAX_DISKS = 200,
  DB_MAX_PILES = 1000,
  DB_HASH_DIRS = 200,              // hash folders per disk: slot % 200
  DB_SLOTS_DEFAULT = 20000,
  DB_SLOTS_GROW_LIMIT = 264000,    // from here a full table refuses new buckets
  DB_SLOTS_MAX = 1 << 20,          // hard ceiling of the in-memory table
  DB_SEP_LEN = 13,
  DB_END_LEN = 6,
  DB_BUCKET_ITEMS_MAX = 10000,
  DB_HEADER_HANDLES = 1,
  DB_BODY_HANDLES = 6,
  DB_BODY_HANDLES_MAX = 30,
  DB_READ_CACHE = 1024,            // read handles kept open at most (fewer under a low descriptor
                                   // limit): a random read at a million stored articles finds its
                                   // bucket's file open
  DB_IDX_CACHE = 10,
  DB_STREAM_BUF = 32000,
  DB_TEXT_SIZE = 1000,             // error texts and paths (999 characters)
  DB_GROUPS_MAX = 100,
  DB_FAULT_WARN_SECONDS = 10800,
};

#define DB_SEPARATOR "\r\n-*Zarvo*-\r\n"
#define DB_END_LINE "END.\r\n"

// One slot of the bucket table; this exact 80-byte little-endian image is what "bkt.idx" and
// "bkt.add" hold.
struct Bucket {
  int32_t version;       // 1
  int32_t rec_size;      // 80
  int32_t disk;
  int32_t size;          // bytes of the .itm that belong to items; the next append goes here
  int32_t items;
  int32_t sorted_size;
  int32_t item_start;
  int32_t pile;
  int32_t created;
  int32_t readers;
  int32_t slot;
  int32_t id;
  int32_t reserved_size;
  int32_t last_write;
  uint8_t spare1[8];
  uint8_t in_use;
  uint8_t header;
  uint8_t current;
  uint8_t locked;
  uint8_t read_lock;
  uint8_t expired;
  uint8_t release_pending;
  uint8_t delete_pending;
  uint8_t spare2[8];
};
static_assert(sizeof(Bucket) == 80, "the bucket image is 80 bytes");


// Where a stored part lies.
struct ItemLoc {
  int32_t slot;
  int32_t offset;
  int32_t length;  // separator, text and end line
};

// One record of a bucket's .idx file, 28 bytes.
struct BucketIdxRec {
  int32_t gid;
  int32_t number;
  int32_t xpost;
  int32_t slot;
  int32_t offset;
  int32_t length;
  int32_t reserved;
};
static_assert(sizeof(BucketIdxRec) == 28, "the index record is 28 bytes");

// An item ended with db_write_end_later: what db_write_settle makes sure of. slot 0: none.
struct DbTicket {
  int32_t slot;
  int32_t end;     // offset just past its end line
  uint32_t epoch;  // the slot's count of lost writes when the item ended
};

struct BucketHandle;
struct IdxHandle;
struct ReadHandle;

enum { DB_PART_BODY = 0, DB_PART_HEAD = 1 };

// ---- Spool disks and piles ----
int db_load_spools(void);
int db_disk_set(int k, const char *path, const char *mb);
int db_load_piles(void);
int db_pile_set(int k, const char *groups, int days, const char *use, int bodycache);
int db_choose_pile(const group_list *groups, int prefer_bodycache);
// A count that moves on whenever a pile or the groups it holds may have changed: a choice made
// for the same groups stands while it is unchanged.
int db_pile_generation(void);
int db_choose_disk(void);
double db_bucket_max(int pile);
int db_spool_low(void);
// Read access for listings and tests.
int db_disk_count(void);
const char *db_disk_path(int k);
int db_disk_limit_mb(int k);
double db_disk_used(int k);
double db_disk_claimed(int k);
int db_pile_count(void);
int db_pile_days(int k);
double db_pile_use(int k);
double db_pile_used(int k);
double db_pile_day_bytes(int k);
int db_pile_buckets(int k);
int db_pile_bodycache(int k);
const char *db_pile_groups(int k);  // NULL when no line has set the pile
int db_pile_oldest_body(int k);
double db_spool_capacity(void);
// Closes every idle write handle, then walks the live buckets showing each in the status text;
// no bucket is changed. 1.
int db_sort_all(void);

// ---- Bucket table and journal ----
int db_init(void);
// Saves the table for the last time; 0 when that save failed, so the files are ahead of it.
int db_close(void);
int db_closed(void);  // 1 after db_close: writes are refused
int db_load_bucket_table(void);
int db_replay_bkt_add(void);
int db_write_buckets(void);
int db_journal_slot(int slot);
int db_journal_close(void);
int db_journal_delete(void);
int db_recount(void);
int db_slot_check(Bucket *b);
int db_entry_get(int slot);
int db_bucket_pile(int slot);  // -1 for a slot outside the table
int db_bucket_gone(int slot, int *bodycache);
int db_bucket_unlock(int slot);
int db_reset_sorted(void);
int db_take_full_bucket(void);
int db_slot_count(void);       // N
// A copy of the slot's image; 0 for a slot outside the table.
int db_slot_get(int slot, Bucket *out);
int db_bucket_id_max(void);
// Frees every table, handle and cache of the store, as before the first db_init; run only when
// no thread uses the store (tests, a restart within one process).
int db_forget(void);

// ---- Bucket files and writing ----
BucketHandle *db_write_begin(int pile, int header, group_list groups, char *err);
BucketHandle *db_write_open(int pile, int header, group_list groups, char *err);
// As db_write_begin, for a window that keeps its handle from one item to the next: kept is the
// handle its last item of this kind ended on (NULL for none), taken again with one store lock
// when it serves the pile; else it is given back and a handle is begun. The handle returned
// stays busy once its item ends, holding only this window's bytes, and is not counted against
// the pile's limit, so no writer waits for a window; db_write_close gives it back.
BucketHandle *db_write_begin_kept(BucketHandle *kept, int pile, int header, group_list groups, char *err);
int db_write_add(BucketHandle *h, const char *bytes, int n, char *err);
// Counts the item and appends the end line; 1 when the whole item is in the file.
int db_write_end(BucketHandle *h, char *err = nullptr);
// As db_write_end, but the item's bytes may stay in the handle's buffer: the next item of any
// writer goes behind them, and the buffer leaves in one write when full or at a settle. The
// handle is then given back by db_write_close without a write. 1, with t filled.
int db_write_end_later(BucketHandle *h, DbTicket *t, char *err = nullptr);
// Makes sure the bytes of every ticket are in the file, writing (and for that taking) the handles
// that still hold them. 1 when all are; 0 when any was lost to a failed write.
int db_write_settle(const DbTicket *t, int n, char *err = nullptr);
int db_write_where(BucketHandle *h, int *slot, int *offset, int *length);
int db_write_rewind(BucketHandle *h);
int db_write_close(BucketHandle *h, char *err);
int db_idx_add(int gid, int number, int xpost, const ItemLoc *head, const ItemLoc *body);
// The bucket index records db_idx_add writes, in its order (the body's first), into out (two at
// most); their count.
int db_idx_recs(int gid, int number, int xpost, const ItemLoc *head, const ItemLoc *body, BucketIdxRec *out);
FILE *db_open_bucket(int slot, int for_write, char *err);
int db_itm_path(int slot, char *path, char *err);
int db_idx_path(int slot, char *path, char *err);
int db_choose_bucket(int pile, int header);
int db_bucket_extend(BucketHandle *h, int n);
int db_bucket_clear_file(int slot);
int db_handle_close(BucketHandle *h);
int db_handle_free(BucketHandle *h);
int db_write_flush(void);
int db_close_all(int wait, int pile);
int db_flush_writer(int slot);
int db_write_reopen(BucketHandle *h);
IdxHandle *db_idx_fopen(int slot);
int db_idx_release(IdxHandle *h);
int db_idx_write(const BucketIdxRec *rec);
// Records of one bucket (recs[0].slot) in one append; 1 when all went in, else none did.
int db_idx_write_run(const BucketIdxRec *recs, int count);
int db_idx_close_idle(void);
int db_body_handle_limit(void);
// Handles of a pile of one kind, and how many of them are busy (tests, listings).
int db_pile_handles(int pile, int header, int *busy);
// Set by the spool scan: opens wait, and a separator may land off the recorded size.
void db_set_open_block(int on);
void db_set_scanning(int on);

// ---- Bucket reading ----
// The item is checked before its first byte is given (whole when small, its framing when
// large), once more from a fresh open of the file when that fails; damage is said once in the
// error log and answered by the first read as a fault.
ReadHandle *db_read_open(int slot, int offset, int length, int part, char *err);
int db_read_data(ReadHandle *h, char *buf, int size, int *fault, char *err);
// 1 when the fault a read of this handle answered was said in the error log for the first time:
// the caller names its article there once too.
int db_read_damage_new(const ReadHandle *h);
int db_read_release(ReadHandle *h);
int db_read_free(ReadHandle *h);
int db_read_close_all(void);
int db_read_reopen(ReadHandle *h);
int db_bucket_recent(int slot);
char *db_read_info(ReadHandle *h, char *text);
int db_read_check(const char *path, int offset, int length);
int db_read_cached(void);       // handles in the read cache
int db_read_cache_limit(void);  // handles the read cache keeps at most

// ---- Expiry ----
// Once a minute: frees idle handles, and at most every 30 s expires each pile by space and age.
int db_expire_tick(void);
void db_expire_forget(void);  // the next tick runs a pass (tests, a restart within one process)
int db_expire_all(void);
int db_expire_pile(int pile);
int db_delete_oldest(int pile, double *freed, int body);
int db_expire_age(int pile);
int db_delete_bucket(int slot);  // 1 always
int db_delete_later(void);
// Around the group index walk: slots expired before it are freed for reuse after it.
int db_expire_mark(void);
int db_expire_release(void);

// ---- Listings and self-test (control connection lines as the caller ends them) ----
int db_show_handles(tcp_channel *ch);
int db_show_readers(tcp_channel *ch);
int db_show_buckets(tcp_channel *ch);
int db_show_hash(tcp_channel *ch);
int db_show_idx(tcp_channel *ch, int slot);
// One row of the status page's pile or disk table in text (DB_TEXT_SIZE); 0 past the last row.
int db_pile_report(int row, char *text);
int db_disk_report(int row, char *text);
int db_test(const char *word);
int db_test_create(void);
int db_sort_bucket(int slot);  // no sorting is done; 1

// ---- Spool check ----
// At an unclean start and on demand: table and spool files brought in line.
int db_scan_spools(void);
// Each slot's size from its .itm file; a slot whose file is gone is freed. Slots changed.
int db_check_sizes(void);
int db_scan_dir(int disk, int hash);
int db_scan_file(int disk, int hash, long long length, const char *name, int when, const char *folder);
int db_check_buckets(tcp_channel *ch);
// At start: each live bucket's file laid against the records of its .idx (both ends). Files of
// two buckets found exchanged are put back; a file cut short of its items or damaged where its
// records point is said in the error log with its articles and takes no more items. The
// buckets found wrong.
int db_check_items(void);

// ---- Rebuilds from the bucket files ----
int db_rebuild_bucket_idx(int slot, char *text);  // text of DB_TEXT_SIZE bytes
int rebuild_buckets(tcp_channel *ch, int live);
int rebuild_index(tcp_channel *ch, int resume_pass, int resume_slot, int resuming);
int rebuild_index_resume(void);
// 1 while a group index rebuild runs: an article may be in the store before its record is back.
int db_rebuild_running(void);
// Indexes again the articles the history holds whose group index records are missing, from the
// buckets written since the given time. The number taken back.
int db_reindex_since(int since);
// Names the groups that have a record but no name from the Xref lines of their stored articles,
// newest buckets first. The number named.
int db_rebuild_names(void);
int rebuild_hist(tcp_channel *ch);
int db_overlap_check(tcp_channel *ch, int slot);
// Checks a bucket's items against its .idx records: slot given as a number, or the two files'
// paths, which must be a bucket's own .itm and .idx on a spool disk.
int db_show_item(tcp_channel *ch, const char *itm_path, const char *idx_path);
