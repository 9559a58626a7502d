// The reader proxy's article cache: articles fetched from upstream servers kept as files in a
// ring of numbered slots, found again by Message-ID or by group and article number through an
// open-addressed index of two hash words a key. Every hit is confirmed by the slot file's own
// headers, so an overwritten or stale entry never serves a wrong article. The slot files stay
// under the configured size by deleting whole slots ahead of the newest.
//
// All tables and counters are guarded by lock kind 85 (PCACHE); the expiry deletes files with
// the lock released, one thread at a time.
#pragma once
#include <stdint.h>
#include <stdio.h>

enum {
  PCACHE_TEXT_SIZE = 1000,        // paths, names, header values (999 characters)
  PCACHE_SLOT_BYTES = 50000,      // cache bytes a slot stands for when N is derived
  PCACHE_MIN_SLOTS = 10000,
  PCACHE_MAX_SLOTS = 1000000,     // from the size
  PCACHE_MAX_ENTRIES = 30000000,  // from g_proxy_entries
  PCACHE_ENTRY_BYTES = 12,        // {slot, word 1, word 2} little-endian
  PCACHE_EXPIRE_SKIP = 2000,      // slots after the newest that expiry leaves alone
  PCACHE_STATUS_SIZE = 200,
};

// ---- Sizing (pure; the tables for tests) ----
// S in bytes from the g_proxy_size text (megabytes of 10^6 bytes); 0 turns the cache off.
long long pcache_size_from(const char *size_text);
// N from S and the g_proxy_entries text.
int pcache_slots_from(long long size, const char *entries_text);
// The index position of a key among 2N entries.
int pcache_position(uint32_t w1, uint32_t w2, int slots);

// ---- Life ----
// Reads the settings, sizes the tables and loads the index files. 0 when the cache is off.
int pcache_init(void);
// Writes the index, the used table and the slot counter back (each through a temporary file
// renamed over the old one). 1 when all were written; 0 when the cache is off or a write failed.
int pcache_save(void);
// Drops the tables (the cache is off afterwards). 1.
int pcache_close(void);
int pcache_idx_load(void);
int pcache_upto_load(void);
int pcache_upto_save(void);
int pcache_grp_load(void);

// ---- Group numbers ----
int pcache_grp_put(const char *name, int number);
// The group's cache number; name is lower-cased in place. A new group is appended to
// "pcache.grp". 0 when the cache is off.
int pcache_grp_add(char *name);

// ---- Slots ----
// The slot file's path (PCACHE_TEXT_SIZE bytes). out.
char *pcache_slot_path(char *out, int slot);
// The next slot of the ring (1 .. N-1) and its path. 0 when the cache is off.
int pcache_slot_next(char *path, int *slot);
// Enters a complete slot file under its Message-ID and each group:number of its Xref value,
// then expires what the size allows. 0 when off or the slot is out of range.
int pcache_add(const char *path, int slot, const char *mid, const char *xref, int size);
// The open slot file of a cached article confirmed by its headers (by group and number when
// number is not 0, else by Message-ID), or NULL. The caller closes it with DFCLOSE. When given,
// the file's Message-ID and Xref (or X-Pcache) go to file_mid and file_xref (PCACHE_TEXT_SIZE
// bytes each).
FILE *pcache_find(const char *mid, const char *group, int number, char *file_mid = nullptr,
                  char *file_xref = nullptr);
// Deletes slots starting PCACHE_EXPIRE_SKIP after slot until the used bytes fit. The slots
// deleted.
int pcache_expire(int slot);

// ---- Slot file headers ----
// Rewinds f and reads its header lines up to the first empty line: Message-ID (mid) and Xref,
// or X-Pcache in its place (xref), both PCACHE_TEXT_SIZE bytes. 1 when both were found.
int pcache_headers(FILE *f, char *mid, char *xref);

// ---- Status ----
char *pcache_status(char *buf);  // PCACHE_STATUS_SIZE bytes
int pcache_on(void);
int pcache_slot_count(void);      // N (0 when off)
int pcache_used_slots(void);
double pcache_used_bytes(void);
int pcache_used_size(int slot);   // the used table's entry
int pcache_upto(void);            // the last slot handed out
const char *pcache_folder(void);
// The statistics: lookups, hits, mismatches, overwritten entries.
void pcache_counts(int *lookups, int *hits, int *mismatches, int *dups);
