// What the index module's files share; nothing outside news/index*.cpp includes this.
#pragma once

#include <atomic>

#include "news/store/index.h"

// A kept read-only descriptor of one of a group's index files. The group's table entry holds one
// reference and every read in flight another; the last to let go closes it, so a file's removal
// never closes a descriptor a read is using, nor lets its number go to another file under it.
// seq moves on before every write to the group's files: a read made without lock 70 sees whether
// it may have met a write, and then reads again under the lock.
struct IdxReadFd {
  std::atomic<int> refs;
  std::atomic<unsigned> seq;
  int fd;
  int file;
};

struct IdxNode {
  IdxRec rec;
  IdxNode *next;
  int gen;        // the journal generation it was appended to
  int journaled;  // 0 when the journal append failed
};

struct IdxGroup {
  IdxNode *cache;    // newest first
  int queued;
  int old;           // queued records of the previous journal generation
  int hold;          // a file expiry or a deletion changes its file: flushes wait
  idx_block *block;  // the loaded block
  long long block_first, block_end;  // its numbers, first and one past the last, kept here so that
                                     // a lookup touches the block only at its record
  long long missed;  // 1 + the number of the last single record asked for when it was read from
                     // the file, not the block; 0 when the last one asked for was in the block
  int failing;       // its last flush could not write all of its records; they wait in cache
  long long retry_at;  // ms clock before which the background flushes leave a failing group be
  IdxReadFd *rd;     // the kept read descriptor, NULL when none
  int writing;       // writes to its files going on without lock 70: reads stay under the lock
};

// All under lock 70.
extern IdxGroup *g_idx_groups;
extern int g_idx_ngids;
extern int g_idx_nblocks;
extern int g_idx_fd_limit;  // read descriptors kept open at most, as many as the read cache's
enum { IDX_FOLDER_SIZE = 900 };  // leaves room for the file names below it
extern char g_idx_folder[IDX_FOLDER_SIZE];

// Lock 70 held: writes the group's queued records; 1, 0 when a write failed (the rest stay).
int idx_flush_locked(int gid);
// Lock 70 held: the newest queued record of number while the group's records cannot be written
// (its disk is full); 1 when there is a whole one. The journal holds it, and readers have been
// given its number.
int idx_queued_get_locked(int gid, int number, IdxRec *out);
// Lock 70 held: the table's reference to the group's block is given back.
void idx_forget_block_locked(int gid);
// Lock 70 held: the group's kept read descriptor is let go (closed by its last user). Whatever
// removes an index file calls it after the removal, so no later read goes to the removed file.
void idx_forget_fd_locked(int gid);
// Lock 70 held: a write to the group's files is about to start; reads in flight without the lock
// read again.
void idx_mark_write_locked(int gid);
// Around a write to a group's files made without lock 70 (it takes the lock briefly).
void idx_write_begin(int gid);
void idx_write_end(int gid);
// Appends a record already in its file to the journal alone, so that a start, which writes the
// journal's records to the files, ends with it; 1 when it went in whole.
int idx_journal_only(const IdxRec *rec);
// Opens the index file of gid holding number; O_CREAT in flags creates it and its folders.
int idx_open_file(int gid, int number, int flags, char *path);
