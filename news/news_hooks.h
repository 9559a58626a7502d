// Calls from the server's housekeeping and the bucket store into modules that plug themselves
// in at start-up (group table, index, history, overview, feeds, pulls, sessions, web pages).
// An empty entry is skipped; where the caller needs an answer it says what stands in for it.
#pragma once

#include <stdio.h>

struct news_hooks {
  // Group table.
  int (*group_max_gid)(void);               // empty: 0 (no group matches a pile)
  int (*group_exists)(int gid);
  const char *(*group_name)(int gid, char *buf, int size);
  int (*group_last_gid)(void);
  int (*group_close_files)(void);
  int (*group_age_daily)(void);
  int (*group_reset_daily)(void);
  // Store: the rest of the spool scan, sorting and expiry.
  int (*db_sort_bucket)(int slot);
  int (*db_expire_tick)(void);
  int (*item_expire_expired)(void);
  // Article index, overview, long history, subject index.
  int (*idx_flush_some)(void);
  int (*idx_expire_all)(void);
  int (*xover_expire_all)(int all);
  int (*long_expire_all)(void);
  int (*fts_expire)(void);
  // The overview line of a stored head, as the intake makes it (item_xover_head; empty: none).
  int (*item_xover_head)(char *head, int head_length, int number, char *buf, int size, int *len, int bytes);
  // The store's taps into the feeds, the pulls and the index network: a group made while
  // running joins the matching feeds at once; a pull's position in a group (empty: 0); a bucket
  // the expiry dropped, told to the index server.
  void (*feed_group_new)(int gid);
  int (*pull_upto_get)(int site, int gid);
  int (*xindex_expired)(const char *host, int bucket_id);
  // Feeds, pulls, intake log.
  int (*feed_idle)(void);
  int (*pull_idle)(void);
  int (*pull_log_flush)(void);
  int (*pull_getgroups_now)(void);
  int (*pull_load)(void);
  int (*pull_update_now)(void);
  int (*rej_log_flush)(void);
  // Sessions, posting limits, usage and daily logs.
  int (*postlimit_halve)(void);
  int (*postlimit_clear)(void);
  int (*loguse_close)(void);
  char *(*post_rec_name)(char *buf, int size);
  int (*today_close)(void);
  int (*today_rotate)(void);
  // Web pages, watchdog, status report.
  int (*lumbrin_cleanup)(void);
  int (*web_set_localhost_admin)(int on);
  int (*watchdog_age_check)(void);
  // Writes the whole status report to f; empty: the built-in short report.
  int (*zmgr_status)(FILE *f);
  // The server's own housekeeping, for the thread list and the control commands: the nightly
  // thread's run, the daily status report, and "the next nightly run tidies all overview".
  int (*nightly_tasks)(void);
  int (*daily_status)(void);
  int (*xover_expire_all_next)(void);
};

// Replaces the whole table (NULL empties it). 1.
int news_hooks_set(const news_hooks *hooks);
// The current table; never NULL.
const news_hooks *news_hooks_get(void);
