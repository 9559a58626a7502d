// Usage quotas: bytes read today and this month and open connections per user (or client
// address), checked against limits the caller hands in, kept across restarts in "ulimit2.dat",
// reset by day and by a per-user monthly reset day, reported, and shared between servers through
// a quota master with the XWIDE exchange.
//
// Results are 1 for success and 0 for failure unless said otherwise.
#pragma once
#include <atomic>

struct tcp_channel;
struct strlist;

enum {
  LIMIT_BUCKETS = 2000,
  LIMIT_TEXT_SIZE = 1000,   // refusal texts, reply buffers, host and password (999 characters)
  LIMIT_RECORD_SIZE = 104,  // one record of "ulimit2.dat"
  LIMIT_RECORD_NAME = 50,   // name field: at most 49 characters and the terminator
  LIMIT_NAME_MAX = LIMIT_RECORD_NAME - 1,  // the longest name the table keeps, as the file does
  LIMIT_RECORD_VERSION = 3,
  LIMIT_XWIDE_PORT = 119,
};

// The three limits of a login; 0 or less means none.
struct limit_limits {
  double daily;
  double monthly;
  int connections;
};

// One user or address. Plain heap. The counters and limits are read and updated by session
// threads without the lock (relaxed atomics); references, reset_day and next belong to the lock.
struct limit_entry {
  int references;                     // 1 for the table, plus 1 for every session holding it
  char *name;                         // lower-cased, at most LIMIT_NAME_MAX characters (plain heap)
  std::atomic<double> today;          // bytes today
  std::atomic<double> month;          // bytes since the last monthly reset
  std::atomic<int> connections;
  std::atomic<double> daily_limit;
  std::atomic<double> monthly_limit;
  std::atomic<int> connection_limit;
  std::atomic<double> unreported;     // bytes within the limits not yet reported to the master
  int reset_day;                      // day of the month it is dropped (0 = the 1st)
  int unlinked;                       // dropped from the table; sessions still hold it
  limit_entry *next;
};

// Writes one report line to a channel (tcp_write fits); returns the bytes taken.
typedef int (*limit_out_fn)(tcp_channel *ch, const char *text, int len);

int limit_lock(int line);   // takes the PSTAT lock kind; 1
int limit_unlock(void);     // 1
#define LIMIT_LOCK() limit_lock(__LINE__)

int limit_load(void);       // loads "ulimit2.dat" from the current folder; 1
int limit_close(void);      // closes the append handle; 1

// 1 when the name fits a usage record. A longer one would be cut on file and its usage would
// go to the name it was cut to: such a name has no usage record and its login is refused.
int limit_name_fits(const char *name);
// One more connection and reference for the name. limits may be null: a new entry then starts
// without limits and a known one keeps its own. no_master 1: nothing is reported to a master.
// A reset day above 33 is taken as 33; 0 leaves the entry's. Null when the lock fails or the
// name does not fit (limit_name_fits).
limit_entry *limit_login(const char *name, const limit_limits *limits, int no_master,
                         int reset_day);
// Counts bytes (0 just checks). 1 within the limits; 0 with the refusal in text
// (LIMIT_TEXT_SIZE bytes). A null entry passes.
int limit_add_bytes(limit_entry *e, double bytes, char *text);
// Drops the connection and the session's reference; e must not be used afterwards.
int limit_logout(limit_entry *e, int no_master);

int limit_reset_all(void);                  // nightly: today and connections to 0, rewrite
int limit_reset_user(const char *name);     // today and month to 0 and a record appended
double limit_get_month(const char *name);   // 0 when unknown
int limit_get_totals(const char *name, double *month);  // name compared without case

// Appends a report to path and, when out is set, to the channel. names (compared without case)
// limits the report to those names. 0 when the file cannot be opened.
int limit_report(const char *path, limit_out_fn out, tcp_channel *ch, const strlist *names);
int limit_report_daily(void);   // "limit/limit_YY_MM_DD.txt"
int limit_day_roll(int day);    // monthly drop of the entries whose reset day it is

int limit_set_master(const char *host, const char *password);
// The master's side of XWIDE: line is the whole command line from the peer; the answer goes
// into reply (LIMIT_TEXT_SIZE bytes). Always 1.
int limit_xwide_cmd(const char *peer, const char *line, char *reply);

// Rewrites "ulimit2.dat" from the table; the caller holds the lock. 0 when the new file could
// not be written (the old one is then kept).
int limit_save(void);
