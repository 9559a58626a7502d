// Between the feed files: the back store's share of the trim.
#pragma once
#include "news/feed/feed.h"
#include "runtime/lstat.h"

// Timing slots of the feed code.
enum {
  FEED_TIME_SELECT = 41,      // a link picks its batch
  FEED_TIME_OFFER = 42,       // feed_add
  FEED_TIME_OFFER_TRIM = 43,  // the trim an offer runs
  FEED_TIME_TRIM = 44,        // feed_trim
  FEED_TIME_GROUP_SETS = 45,  // a feed's group sets are built
  FEED_TIME_LOAD = 47,        // feed_load
  FEED_TIME_GROUP_NEW = 48,   // feed_group_new
  FEED_TIME_FREE_ALL = 49,    // feed_free_all
  FEED_TIME_FREE = 50,        // feed_free
  FEED_TIME_NEW = 51,         // feed_new
  FEED_TIME_RELEASE = 53,     // a batch is released
  FEED_TIME_ENTRY_FREE = 54,  // feed_entry_free
};

// The feeds a back-store record is written for (ids below 200).
struct feed_back_marks {
  unsigned char mark[FEED_BACK_MARKS];
};

// Under the FEED lock: the back store's rules for one feed that still wants an evicted entry.
// 1 when the entry is to be written for it; 0 when it was dropped (counted and logged).
int feed_back_claim(Feed *f, QEntry *e);
// Outside the FEED lock: writes the entry once with the marks; a failure is logged and counted.
int feed_back_store(QEntry *e, const feed_back_marks &marks);

// The link records of a feed (the link module owns them).
void feed_links_stop(Feed *f);
int feed_links_running(Feed *f);
void feed_links_free(Feed *f);
void feed_back_start_thread(void);
// A re-read entry is gone: its record is cleared, since what it carried was sent, written to
// the back store again or dropped and counted.
void feed_back_release(QEntry *e);
