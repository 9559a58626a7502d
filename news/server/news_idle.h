// The server's housekeeping: the timed tasks of the accept loop, the nightly run, the disk
// check and the status files. The pause, the free space and the warning mails are news/news.h's.
#pragma once

#include <time.h>

#include "news/news.h"  // NEWS_TEXT_SIZE, and the process state the housekeeping keeps

enum {
  NEWS_STATUS_ROTATE_BYTES = 1000000,
};

// One pass of the housekeeping at now (seconds since 1970). The accept loop calls news_idle.
int news_idle(void);
int news_idle_at(time_t now);
// Forgets the clock state, as at process start (tests).
void news_idle_reset(void);

int news_nightly_tasks(void);
char *news_expire_text(char *buf);
int news_xover_expire_all(void);
// Puts the nightly run, the daily report and the overview tidy into the news hooks. 1.
int news_idle_plug(void);

int news_disk_check(void);



int news_status_rec(void);
int news_daily_status(void);
// The accept loop's count of connections dropped on full listen queues, for the status report.
void news_note_listen_drops(long long total);
