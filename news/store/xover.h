// Overview lines: the one-line summary of an article that XOVER, XHDR and XPAT serve, the web
// reader shows and the pull client reads. A line is the number, 7 header fields and the Xref
// field joined by exactly 8 TABs, ended by CR LF:
//   number TAB Subject TAB From TAB Date TAB Message-ID TAB References TAB Bytes TAB Lines TAB
//   "Xref: ..." CR LF
// Lines are kept in the overview bucket files (news/xhash); a missing one is built from the
// stored head and added. New articles' lines wait in a write-behind queue of 2000 per-group
// lists (lock kind 77 XADD, at most 15,000 lines) and reach the files in bursts per group.
#pragma once

#include <string>

enum {
  XOVER_TEXT_SIZE = 1000,    // stats text, paths (999 characters)
  XOVER_LISTS = 2000,        // write-behind lists (group id modulo this)
  XOVER_QUEUE_LIMIT = 15000, // queued lines above this flush one list per add
  XOVER_QUEUE_WAIT = 30,     // seconds xover_queue_add waits for lock 77
  XOVER_NEAR_TOP = 1000,     // reads above high - this flush the group's queue first
  XOVER_FIELDS = 7,          // named header fields of a line
  XOVER_LINE_SIZE = 3900,    // the pipeline's build buffer
};

// Starts the overview files with the root folder. 1.
int xover_init(const char *root);
// The line of a stored article (its head read and parsed by the intake through the news hooks).
// 1 or 0.
int xover_make(int gid, int number, char *buf, int size, int *len);
// The line of (gid, number), with its number and CR LF, NUL-terminated; from the files, built
// from the stored head when missing. 1, or 0 with *len 0. Call xhash_thread_release at the end
// of the command or page.
int xover_get(int gid, int number, char *buf, int size, int *len);
// Appends a line to its bucket file, logging a failure. The xhash_add result.
int xover_add(int gid, int number, const char *line, int length);
// Queues a line for writing behind. 1, or 0 when lock 77 could not be had within 30 s.
int xover_queue_add(int gid, int number, const char *line, int length);
// Writes the group's queued lines now. 0 for a negative gid, else 1.
int xover_flush_group(int gid);
// Writes the whole queue. 1.
int new_flush(void);
// The orderly stop: closes idle handles, writes the queue, closes idle handles again. 1.
int xover_close(void);
// The nightly overview expire over every group; force drops the buckets of every group that
// fails the overview flag test instead of those whose gid % 30 is today's day of the month. 1.
int xover_expire_all(int force);
// xhash_expire of one group. 1.
int xover_expire_group(int gid, int first, int last, int all);
// A header value as a field shows it: unfolded (the line break of each fold taken out), every
// other TAB, CR, LF and 0x1A a blank.
std::string xover_field_text(const char *value);
// The field (0 to 6) of a header name; the text is cut at its first colon. -1 when unknown.
int xover_field_index(char *name);
// The name of field 0 to 6; NULL past them.
const char *xover_field_name(int field);
// The counters and the pool counters into text (XOVER_TEXT_SIZE bytes). text.
char *xover_stats(char *text);
// Lines waiting in the queue.
int xover_queued(void);
