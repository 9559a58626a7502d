// Pulling from upstream servers: the sites of g_pull and their scheduler and threads, the pooled
// links with their positions files and logs, the fetching of group lists, new articles and
// expiry, and the bodies fetched while a reader waits.
#pragma once

struct mlink;
struct header_set;
struct pull_site;
struct pull_link;
struct midset;

enum {
  PULL_TEXT_SIZE = 1000,        // host lists, names, status and reply texts (999 characters)
  PULL_HOSTS_MAX = 10,          // entries of a host list that are tried
  PULL_UPTO_FILES = 100,        // site ids 0-99 have positions
  PULL_LOG_LIMIT = 5000000,     // a site log past this restarts empty
  PULL_IDLE_REOPEN_S = 20,      // a link unused this long is reopened before use
  PULL_RETRY_S = 10,            // a link does not retry a failed open sooner
  PULL_WAIT_S = 130,            // longest wait for a free link
  PULL_WAIT_URGENT_S = 30,      // the same for a reader's request
  PULL_BATCH = 200,             // overview numbers a batch
  PULL_BATCH_WAITING = 5,       // the same while a reader waits for the group
  PULL_IN_FLIGHT = 11,          // article requests on a link before their replies are read
  PULL_XOVER_LINE = 4000,       // overview lines (3999 characters)
  PULL_MSG_MAX_DEFAULT = 100000000,
};

// ---- Sites and scheduling ----
int pull_init(const char *folder);
int pull_load(void);
int pull_site_count(void);
int pull_site_ref(pull_site *s);
int pull_site_release(pull_site *s);
pull_site *pull_site_at(int position);
int pull_release_all(void);
pull_site *pull_site_new(const char *hosts);
int pull_site_add(pull_site *s);
int pull_site_free(pull_site *s);
int pull_want_group(pull_site *s, int gid);
int pull_set_group_busy(pull_site *s, int gid, int on);
int pull_group_busy(pull_site *s, int gid);
int pull_idle(void);
int pull_update_now(void);
int pull_getgroups_now(void);
int pull_update_group(int gid, int urgent);
int pull_schedule_update(pull_site *s);
int pull_start_threads(pull_site *s, int at_least_one, int urgent);
int pull_start_thread(pull_site *s);
// The number of threads the start rule asks for.
int pull_thread_want(int connections, int pending, int at_least_one, int urgent);
// Stops every pull thread and waits for them (the list is being rebuilt, or the server stops).
int pull_stop_threads(void);
char *pull_stats(char *text);
int pull_status(int index, char *text, int *site_id);
const char *pull_status_text(void);
int pull_status_line(int position, char *text);
int pull_has_head_limit(void);
char *pull_site_path(pull_site *s, const char *name, char *text);
int pull_site_add_host(const char *host);
int pull_test(const char *mode);
// The pull threads running now, of all sites.
int pull_thread_count(void);

// ---- Links, positions and logs ----
pull_link *pull_get_link(pull_site *s, int urgent, char *failure);
int pull_free_link(pull_site *s, pull_link *l);
int pull_link_create(pull_site *s, pull_link **out);
int link_open(pull_link *l);
int pull_link_close(pull_link *l, const char *reason);
int pull_close_idle(pull_site *s);
int pull_write(pull_link *l, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int pull_response(pull_link *l, const char *label, char *text);
int pull_decode(const char *reply, int *count, int *low, int *high);
int pull_throttle(pull_link *l, int bytes);
int pull_upto_get(int site_id, int gid);
int pull_upto_set(int site_id, int gid, int value);
int pull_upto_reset(const char *pattern);
int pull_upto_close(void);
int pull_log(pull_site *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
char *pull_log_path(pull_site *s, char *text);
char *pull_log_name(int site_id, char *text);
int pull_log_flush(void);

// ---- Fetching and expiry ----
int pull_get_active(pull_site *s, char *failure);
int pull_active_chunk(pull_site *s, const char *chunk, int length, char *carry);
int pull_create_groups(pull_site *s, const char *line);
int pull_fetch_new(pull_site *s, int gid, int urgent, int maxget, char *failure);
// Where a fetch starts (the renumbering, last and low rules): from and *to are the numbers to
// fetch, *reset 1 when the stored position is to become high + 1.
int pull_fetch_range(int upto, int low, int high, int last, int last_pct, int manual, int maxget, int *to,
                     int *reset);
int pull_xhdr_expire(pull_site *s, int gid, char *failure);
int pull_expire(midset *set, int gid);
int pull_expire_range(pull_site *s, int gid, int count, int low, int high);

// ---- Bodies on demand and reader triggers ----
int pull_body_on_fly(mlink *m, header_set *hs, int gid, int number, const char *head, int head_length,
                     const char *reply);
pull_site *pull_find_pull(const char *name);
int pull_site_host_for(const char *group, int position, char *host);
int pull_xbody_parse(const char *value, char *host, char *group, int *number);
int pull_trigger_wait(int gid);
