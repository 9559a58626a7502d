// Overview bucket files: one file of 500 article numbers per bucket, one folder per group
// ("<root>/hash/<gid % 100>/<gid>/x<number / 500>.xov"). A file starts with a 4000-byte index of
// 500 little-endian {offset, length} pairs, one per slot, followed by the lines in the order they
// were appended. The index is held in memory and written back only when its handle closes, so a
// line appended since the last close is unreachable after a kill and is built again on demand.
//
// Every thread reads and appends through one pool of open bucket handles, each with a
// 200,000-byte read buffer. A handle remembers the thread that last took it (its affinity) so a
// reader keeps its own buffered bucket; readers drop their affinities with
// xhash_thread_release at the end of each command or page.
//
// Locking: lock kind 76 (XOVER) guards the slot table, the in-use and owner fields and the
// counters; it is always the innermost lock. A handle's file, index and buffer are used only by
// the thread that holds it, outside the lock. No thread holds two handles at once.
#pragma once

#include <stdint.h>

struct tcp_channel;

enum {
  XHASH_BUCKET_ITEMS = 500,        // article numbers per bucket file
  XHASH_INDEX_SIZE = 4000,         // bytes of the index at the head of a file
  XHASH_LINE_MAX = 100000,         // longest stored line, its CR LF included
  XHASH_BUFFER_SIZE = 200000,      // read buffer of a handle
  XHASH_DEFAULT_HANDLES = 60,      // pool size when g_xover_nhandle is 0
  XHASH_MAX_HANDLES = 219,         // ... and its ceiling
  XHASH_TEXT_SIZE = 1000,          // paths, error texts and the stats text (999 characters)
  XHASH_ERROR_SIZE = 100,          // smallest error text a caller may hand in
  XHASH_EXPIRE_MAX = 100000000,    // a longer expiry range is taken as a fault and skipped
};

// One slot entry of a bucket index, as it lies in the file (little-endian).
struct xhash_entry {
  int32_t offset;  // byte position of the line in the file
  int32_t length;  // bytes of the line, CR LF included; 0: no line
};

struct xhash_handle;

// Stores the root folder (999 characters at most) and reads the pool size from
// g_xover_nhandle (0 gives 60; 220 or more gives 219). 1.
int xhash_init(const char *root);

// The line of (gid, number), CR LF included and NUL-terminated, into buf; its length into *len.
// 0 when there is none or it cannot be read: err (XHASH_ERROR_SIZE bytes at least) is emptied
// first and holds a reason only when something went wrong. A damaged bucket is deleted.
int xhash_get(int gid, int number, char *buf, int size, int *len, char *err);
// 1 when the bucket index of (gid, number) points at a line.
int xhash_has(int gid, int number);
// Appends the line for (gid, number) and points its index entry at it. 1, or 0 with err set.
int xhash_add(int gid, int number, const char *line, int length, char *err);
// Drops the calling thread's affinities (and any older than 300 s) on idle handles. 1.
int xhash_thread_release(void);
// Closes every idle handle, writing back changed indexes. 1.
int xhash_close_all(void);
// Closes the handles idle for idle_seconds and gives back their read buffers (a busy hour fills
// the whole pool's): the next open of the bucket reads its index again. The handles closed.
int xhash_trim(int idle_seconds);
// Deletes the group's bucket files with no live article in first..last, or every one when all
// is set. 1.
int xhash_expire(int gid, int first, int last, int all);
// Deletes the group's bucket files lying wholly outside first..last. 1.
int xhash_expire_range(int gid, int first, int last);
// One line per allocated handle to a control connection. 1.
int xhash_handles(tcp_channel *c);
// The pool counters into text (XHASH_TEXT_SIZE bytes). text.
char *xhash_stats(char *text);

// The pool itself, for the module and its tests: a handle of (gid, bucket) marked in use, or
// NULL with err set; its release; its close (index written back when changed).
xhash_handle *xhash_open(int gid, int bucket, int writable, char *err);
void xhash_release(xhash_handle *h);
void xhash_close(xhash_handle *h);
// The path of a bucket file into path (XHASH_TEXT_SIZE bytes). path.
char *xhash_bucket_path(int gid, int bucket, char *path);
// The pool size in use (after xhash_init).
int xhash_pool_size(void);
