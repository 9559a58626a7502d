// What the index module's files share; nothing outside news/index*.cpp includes this.
#pragma once

#include "news/store/index.h"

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
  long long missed;  // 1 + the number of the last single record asked for when it was read from
                     // the file, not the block; 0 when the last one asked for was in the block
  int failing;       // its last flush could not write all of its records; they wait in cache
  long long retry_at;  // ms clock before which the background flushes leave a failing group be
  int rfd;           // 1 + a read-only descriptor of file rfile kept open for reads; 0 when none
  int rfile;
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
// Lock 70 held: the table's reference to the group's block is given back.
void idx_forget_block_locked(int gid);
// Lock 70 held: the group's kept read descriptor is closed. Whatever removes an index file calls
// it after the removal, so no later read goes to the removed file.
void idx_forget_fd_locked(int gid);
// Appends a record already in its file to the journal alone, so that a start, which writes the
// journal's records to the files, ends with it; 1 when it went in whole.
int idx_journal_only(const IdxRec *rec);
// Opens the index file of gid holding number; O_CREAT in flags creates it and its folders.
int idx_open_file(int gid, int number, int flags, char *path);
