// Between the feed files: the back store's share of the trim.
#pragma once
#include "news/feed.h"

enum { FEED_BACK_MARKS = 200 };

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
