// The routes, commands and hooks of the web side that later modules fill in: each is one named
// call that declines (sends nothing, or a short "not part of this server yet" page) until its
// module replaces it.
#pragma once

struct mlink;

// Start-up of what the later modules need from the admin pages. 1.
int nadmin_later_init(void);

// Routes. 1 when they answered, 0 when they declined.
int java_request(mlink *m);                                         // "/java" pages


// Rows of the command table served by later modules.
int nadmin_status_page(mlink *m);
int nadmin_log_page(mlink *m);
int nadmin_status_queue_page(mlink *m);
int nadmin_status_qstats_page(mlink *m);
int nadmin_shutdown_page(mlink *m);
int nadmin_spamlist_page(mlink *m);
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
int nadmin_shutdown_now(mlink *m);

// List callbacks and hooks of later pages (the session, the line). 1.
int nadmin_spam_rows(void *session, const char *line);
int nadmin_status_hook(void *session, const char *line);
int nadmin_feedsin_hook(void *session, const char *line);
int nadmin_feedsout_hook(void *session, const char *line);
int nadmin_groups_hook(void *session, const char *line);
int nadmin_body_hook(void *session, const char *line);
int nadmin_pull_hook(void *session, const char *line);
int nadmin_tarnil_hook(void *session, const char *line);
int nadmin_log_hook(void *session, const char *line);
int nadmin_pull_log_hook(void *session, const char *line);

