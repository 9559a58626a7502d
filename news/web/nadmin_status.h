// The status report (page, "status.rec" and the control protocol), the intake, feed and pull
// tables, the log viewer, the group browser, the control console and the stop commands.
#pragma once

#include <stdio.h>

struct mlink;

enum {
  NADMIN_STATUS_LINE = 4000,      // one report line or one service text
  NADMIN_LOG_LINES_MAX = 100000,  // lines a log view reads at most
  NADMIN_BODY_CHUNK = 40000,      // characters of an article chunk passed to the page
};

// What the status pages need of the feeds, the pulls, the NNTP side and the control key: the
// server plugs these in at start-up (an empty entry writes nothing).
struct nadmin_plug {
  const char *(*pull_status_text)(void);
  char *(*pull_stats)(char *text);                       // 1000 bytes
  int (*pull_status)(int index, char *text, int *site_id);  // 1000 bytes; 0 past the last
  char *(*pull_log_name)(int site_id, char *text);       // 1000 bytes
  int (*feed_status_table)(int row, int slot, char *out);  // 0 past the last row
  void (*feed_reset_stats)(void);
  char *(*proxy_stats)(char *buf);                       // 200 bytes
  char *(*pull_body_stats)(char *buf);                   // 200 bytes
  char *(*mid_stats)(char *buf);                         // 1000 bytes
  int (*nntp_command)(mlink *m, const char *line);
  int (*control_key)(char *out, int size);
  char *(*expire_text)(char *buf);                       // 1000 bytes
};
int nadmin_plug_set(const nadmin_plug *plug);

// Notes the start time and the process CPU. 1.
int nadmin_start_time(void);
// The whole report, to f when given, else to the session. 1.
int zmgr_status(mlink *m, FILE *f);
// The report to a file (the server's housekeeping files). 1.
int zmgr_status_file(FILE *f);

// Hooks (the session, the template line). 1.
int nadmin_status_hook(void *session, const char *line);
int nadmin_feedsin_hook(void *session, const char *line);
int nadmin_feedsout_hook(void *session, const char *line);
int nadmin_pull_hook(void *session, const char *line);
int nadmin_body_hook(void *session, const char *line);
int nadmin_groups_hook(void *session, const char *line);   // 0 when its scratch file fails
int nadmin_log_hook(void *session, const char *line);
int nadmin_pull_log_hook(void *session, const char *line);
int nadmin_tarnil_hook(void *session, const char *line);
int nadmin_group_rows(void *session, const char *line);

// The end of a file (or of its lines holding find) to the page. 1.
int nadmin_log_tail(mlink *m, const char *path, int n, const char *find, int bytes);
// The name of the domain numbered by the form's "domainid".
char *nadmin_domain_name(mlink *m, char *out, int size);
// The first line of the process status file that begins with prefix, "notfound", or "".
char *nadmin_proc_status(const char *prefix, char *out, int size);

// Command handlers.
int nadmin_status_page(mlink *m);
int nadmin_status_page_dup(mlink *m);
int nadmin_log_page(mlink *m);
int nadmin_status_queue_page(mlink *m);
int nadmin_status_qstats_page(mlink *m);
int nadmin_shutdown_page(mlink *m);
int nadmin_shutdown_now(mlink *m);
int nadmin_tarnil_page(mlink *m);
int nadmin_test_cmd(mlink *m);
int cmd_crash(mlink *m);
int nadmin_groups_top_page(mlink *m);
int nadmin_groups_page(mlink *m);
int nadmin_group_read_page(mlink *m);
int nadmin_group_item_page(mlink *m);
int nadmin_pull_log_page(mlink *m);
int nadmin_pull_page(mlink *m);
int nadmin_feedsin_clear(mlink *m);
int nadmin_feedsin_page(mlink *m);
int nadmin_feedsout_page(mlink *m);
int nadmin_feedsout_clear(mlink *m);
