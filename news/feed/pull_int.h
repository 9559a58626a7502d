// The records of the pull module and the state its source files share.
#pragma once
#include <stdio.h>
#include <time.h>

#include <atomic>

#include "news/feed/pull.h"

struct tcp_channel;
struct lib_bits;
struct item;

struct pull_link {
  pull_link *next;
  tcp_channel *channel;
  int gid;                           // the group its user works on
  int busy;
  int counted_open;
  int nref;
  int closing;
  int unread;                        // replies still owed: reopened before it is handed out again
  int in_open_count;                 // counted in the open-link count
  char status[PULL_TEXT_SIZE];
  char last_reply[PULL_TEXT_SIZE];
  char last_command[PULL_TEXT_SIZE];
  time_t last_used;
  time_t last_fail;
  pull_site *site;
  long long bytes;                   // read since the connection was opened
};

struct pull_site {
  char hosts[PULL_TEXT_SIZE];
  char name[PULL_TEXT_SIZE];
  char user[PULL_TEXT_SIZE];
  char pass[PULL_TEXT_SIZE];
  char bind[PULL_TEXT_SIZE];
  char *groups;                      // tracked copy, "" for every group
  int connections;
  int maxbody;
  int last;
  int last_pct;
  int fetch_time;
  int expire;
  int bodyonly;
  int xover;
  int id;
  int nref;
  char status[PULL_TEXT_SIZE];
  lib_bits *wanted;
  lib_bits *busy;
  lib_bits *busy_copy;
  int pending;
  int threads;
  int nlinks, nopen, nbusy;
  int ndup, nok, nfail;
  int release_count;
  int wait_ticket;
  std::atomic<int> waiting{0};
  time_t last_update;
  time_t last_list;
  time_t last_list_try;
  long long bytes;
  int transient;
  pull_link *links;
  FILE *log;
  pull_site *next;
};

// Module state shared by the pull's source files.
extern char g_pull_folder[PULL_TEXT_SIZE];
extern std::atomic<int> g_pull_stop;
extern std::atomic<int> g_pull_waiting_gid;
extern std::atomic<int> g_pull_current_gid;
extern std::atomic<int> g_pull_stop_fetching;
extern std::atomic<int> g_pull_open_links;
extern std::atomic<int> g_pull_test_flag;
extern std::atomic<long long> g_pull_speed;
extern double g_pull_actual;   // PULL lock
extern double g_pull_virtual;  // PULL lock
extern char g_pull_last_status[PULL_TEXT_SIZE];

// For a site being freed: drops the list's reference on the link.
int pull_plink_free(pull_link *l);
// Drops one reference; the last closes the connection and frees the link.
int pull_freeref(pull_link *l, const char *reason);

// The site's groups list matches the group name (an empty list matches every group).
int pull_groups_match(pull_site *s, const char *name);
// Sets the site's status text (PULL lock taken).
void pull_site_status(pull_site *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Sets the link's status text.
void pull_link_status(pull_link *l, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// g_msg_max as a byte count.
long long pull_msg_max(void);
// What reading an article's text off a link came to.
struct pull_text {
  long long bytes;  // read
  int oversize;     // went past the size limit: nothing past it was added, the item is to be refused
  int failed;       // the item refused a chunk
};
// Reads a dot-terminated text off the link in chunks (each wait up to 300 s; paced by 20 ms a
// chunk without g_pull_fast when pace is set), adding them to the item while the whole stays
// within limit and handing each to relay when one is given; every chunk is throttled. 1 when
// the end line came, 0 when the link broke (it then owes the rest).
int pull_read_text(pull_link *l, item *it, long long limit, int pace, pull_text *t,
                   void (*relay)(void *ctx, const char *chunk, int len), void *ctx);

// Asks the kernel to acknowledge what the link receives at once (until it next delays).
void pull_quickack(pull_link *l);

// The exit or stop request a long loop checks.
int pull_should_stop(void);
