// The server's housekeeping: the timed tasks of the accept loop, the nightly run, the pause
// state, the free-space checks, warning mails to the manager and the status files.
#pragma once

#include <time.h>

#include "news/news.h"  // NEWS_TEXT_SIZE: the size of every text buffer here

enum {
  NEWS_STATUS_ROTATE_BYTES = 1000000,
  NEWS_MAILS_PER_HOUR = 10,
  NEWS_PAUSE_SPACE_SECONDS = 120,
};

// One pass of the housekeeping at now (seconds since 1970). The accept loop calls news_idle.
int news_idle(void);
int news_idle_at(time_t now);
// Forgets the clock state, as at process start (tests).
void news_idle_reset(void);

int news_nightly_tasks(void);
int news_expire_status(const char *text);
char *news_expire_text(char *buf);
int news_xover_expire_all(void);
void news_nightly_started(void);  // notes S (the nightly thread, at its start)

int news_path_space(const char *path);
int news_spool_space(const char *path);
int news_disk_check(void);

int news_pause(const char *text, int seconds);
int news_paused(char *buf);  // buf holds 1000 bytes, may be NULL

int news_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int news_mail_file(const char *subject, const char *path);

int news_status_rec(void);
int news_daily_status(void);
// The accept loop's count of connections dropped on full listen queues, for the status report.
void news_note_listen_drops(long long total);
