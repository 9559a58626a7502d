// What the bucket store's own files share: the disk and pile tables, the slot table and the
// store lock helpers. Nothing outside news/db*.cpp includes this.
#pragma once

#include <atomic>

#include "news/store/db.h"
#include "runtime/lib_date.h"
#include "runtime/mutex.h"

struct SpoolDisk {
  char *path;           // first value kept for the process's life
  int limit_mb;
  int position;
  double used;
  double claimed;
};

struct Pile {
  BucketHandle *handles;
  double use;
  double used;
  int days;
  int buckets;
  double day_bytes;
  int position;
  char *groups;         // NULL while no line has set the pile
  lib_bits *set;
  int oldest_body;
  bool bodycache;
};

// Write handle: one thread appends one item through it at a time.
struct BucketHandle {
  FILE *file;           // tracked open; written only with pwrite on its descriptor
  int slot;
  int busy;
  int item_start;       // slot size when the handle was taken
  int item_length;
  int first_number;
  int unflushed;
  int reopen_pending;
  int owner;
  int busy_since;
  int header;           // the kind it serves
  int later;            // its current item was ended by db_write_end_later
  int kept;             // busy between the items of one window, not counted against the limit
  int pending;          // bytes added since they were last counted (slot size, disk, pile)
  int ended;            // items ended by db_write_end_later since then, counted with those bytes
  int quick;            // a window's items begun on it without the store lock since the last
                        // begin under it
  double limit_seen;    // its bucket's size limit at that begin
  uint32_t epoch;       // its slot's epoch as last seen under the store lock: while the handle
                        // is busy only its owner's writes can move it
  int pile;
  long long file_pos;   // offset of the next byte that reaches the file
  char *wbuf;           // bytes of its items not yet written (from file_pos on)
  int wlen;
  BucketHandle *next;
};

struct IdxHandle {
  FILE *file;           // append mode; written with write() on its descriptor
  int slot;
  int busy;             // writers using it; never closed while above 0
  IdxHandle *next;
};

extern SpoolDisk g_db_disks[DB_MAX_DISKS];
extern int g_db_ndisks;
extern Pile g_db_piles[DB_MAX_PILES];
extern int g_db_npiles;
extern double g_db_capacity;
extern std::atomic<int> g_db_closed;

// The slot table lives in chunks that never move, so a grown table leaves every pointer valid
// and fields the owner alone changes can be read without the lock.
Bucket *db_slot(int slot);  // NULL outside the table
int db_grow_table(void);    // doubles N in place; 1, 0 when it may not grow

int db_now(void);
const char *db_errno_text(int err, char *buf);
// Remembers the slot of the bucket last found full, for db_take_full_bucket.
void db_note_full(int slot);
// The next bucket id (the highest given so far + 1, which becomes the highest); store lock held.
int db_id_next(void);
// Frees every write handle and .idx node (db_forget).
int db_write_forget(void);
// Frees every cached read handle and forgets which damaged items were said (db_forget).
void db_read_forget(void);
// Makes the next pile choice build the group sets again (db_forget).
void db_pile_sets_forget(void);
// Formats into a caller's error text of DB_TEXT_SIZE bytes; NULL is allowed.
void db_set_err(char *err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
