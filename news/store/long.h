// The long-term history: where the articles whose ids have left the history's ring were stored,
// in 200 bucket files. New records wait in memory and in per-bucket append files; a nightly
// merge sorts them into the bucket files with an index of 40000 entries each, and only those
// are searched.
#pragma once
#include <stdint.h>

enum {
  LONG_BUCKETS = 200,
  LONG_SLOTS = 40000,
  LONG_REC_SIZE = 16,
  LONG_QUEUE_MAX = 20000,  // queued records over this write a bucket out
  LONG_TEXT_SIZE = 1000,
  LONG_NO_ENTRY = -1,      // 0xFFFFFFFF in an index: the slot has no record
};

// 16 bytes on disk, little-endian; number 0 marks a deleted record.
struct long_rec {
  uint32_t hash1;
  uint32_t hash2;
  int32_t gid;
  int32_t number;
};

int long_add(uint32_t hash1, uint32_t hash2, int gid, int number);
// The records of a window in one take of the queue's lock. 1.
int long_add_run(const long_rec *recs, int count);
int long_add_mid(const char *message_id, int gid, int number);
// err: LONG_TEXT_SIZE bytes, or NULL.
int long_lookup(const char *message_id, int *gid, int *number, char *err);
int long_find(const char *message_id, int *gid, int *number, char *err, int del);
// The same for an id known by its two history words.
int long_find_words(uint32_t hash1, uint32_t hash2, int *gid, int *number, char *err, int del);
// Writes one bucket's queue to its "add" file: bucket, or the one at the cursor when -1.
// 0 when the writers' lock was not had within 2 seconds.
int long_flush(int bucket);
int long_flush_all(void);
int long_expire_bucket(int bucket);
int long_expire_all(void);
int long_remove_files(void);
// text: LONG_TEXT_SIZE bytes.
char *long_stats_text(char *text);
// The "-long_test" switch.
int long_test(void);
// After an unclean stop: a merge stopped between replacing a bucket's "bkt" and its "idx" gets
// its new "idx" put in place. The count of merges finished.
int long_recover(void);
// After an unclean stop the queue was lost: the newest numbered records of the history's ring
// are queued again. The count queued.
int long_requeue_recent(void);
// Records queued in memory.
int long_queued(void);
// The path of a bucket's file with the ending ("add", "bkt", "idx", ...); buf LONG_TEXT_SIZE.
char *long_path(int bucket, const char *ending, char *buf);
