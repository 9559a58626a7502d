// The newsgroup table: one record per group, reached by its gid; the group list files that keep
// it across restarts; the by-name order and the group self-test.
#pragma once

#include <stdio.h>

#include "news/store/group_list.h"
#include "runtime/lib_append.h"

struct tcp_channel;

enum {
  GROUP_TEXT_SIZE = 1000,       // names, lines and paths (999 characters)
  GROUP_DEFAULT_MAX_GID = 200000,
  GROUP_ACTIVE_REC_SIZE = 24,   // one record of active.dat and active.add
  GROUP_JOURNAL_LIMIT = 90000,  // active.add past this many bytes is folded into active.dat
};


// ---- Loading and saving (the group list files) ----
int group_reinit(void);          // loads the table at start-up; 1
int group_used_backup(void);     // 1 when active.dat had to be restored from its backup
// 1 when the load found the group's name but no record of it in active.dat or active.add (a cut
// or lost file): its marks and count are to be recounted from its index records.
int group_lost_record(int gid);
int group_add_journal(int gid);  // appends the record to active.add (lock 73 held); 1 or 0
// The same in two steps: the record is posted under lock 73 (so records go in the order of the
// numbers they hold) and waited for once the lock is let go, so the records of several links
// leave in one write. The slot is the caller's until the wait returns.
struct group_journal_slot {
  append_slot slot;
  unsigned char rec[GROUP_ACTIVE_REC_SIZE];
};
int group_journal_post(int gid, group_journal_slot *js);  // 0 when nothing was posted
int group_journal_wait(group_journal_slot *js);           // 1 when the record is in active.add
int group_rewrite(void);         // writes active.dat anew and drops active.add; 1 or 0
int group_namegid_save(void);    // writes active.namegid anew; 1 or 0
void group_save(void);           // group_rewrite, then group_namegid_save
void group_close(void);          // the orderly stop's save
int group_close_files(void);     // closes the append handles; 1
int group_maxgid_load(void);
int group_maxgid_save(void);
int group_namegid_load(void);
// Groups that have a record but no name (active.namegid damaged or lost): their count, and the
// first max of their gids when gids is given.
int group_nameless(int *gids, int max);
// Gives a nameless group the name found for it in the stored articles; 0 when the group has a
// name already or another group holds that name.
int group_name_found(int gid, const char *name);
// Writes active.namegid anew when the load found it damaged or names were found since; 1 then.
int group_names_repaired(void);
void group_namegid_backup(void);
void group_dat_backup(void);
int group_xproxy_load(void);
int group_xproxy_save(void);
int group_proxy_get(int gid, int *first, int *last);
int group_proxy_set(int gid, int first, int last);
// The 24-byte little-endian record of the group's current state; 1, 0 when it has no record.
int group_to_active_rec(int gid, unsigned char *rec);

// ---- Lookup and names ----
int group_find(const char *name);                 // gid, -1 when unknown
char *group_name(int gid, char *buf);             // GROUP_TEXT_SIZE bytes
char *group_name_lower(int gid, char *buf);
const char *group_name_ptr(int gid);
int group_exists(int gid);
int group_max_gid(void);
int group_last_gid(void);
// 1 when name can be stored as a group name: not empty, no byte <= 0x20, no 0x7F, ',' or ':'.
// The naming rule for new groups is the stricter group_name_valid (news/intake/item.h).
int group_name_safe(const char *name);

// ---- Creation and deletion ----
int group_create(const char *name, int moderated, int *gid, const char *description);
// A name already in the table (made meanwhile by another thread) gives that group's gid.
int group_new(const char *name, int moderated, int *gid, const char *description);
int group_set_name(const char *name, int gid, const char *description);  // 1, 0 when refused
int group_delete(const char *name, char *text);
int group_delete_save(const char *name, char *text);
int group_set_title(int gid, const char *description);
// Allocates a free gid: -1 when the table is full (active.maxgid is then saved 10,000 larger).
int group_next_gid(void);

// ---- Numbering and water marks ----
// The next article number of the group; -1 when the gid has no record (deleted meanwhile), -2
// when the number could not be journaled, GROUP_FULL when the group has given its last number.
enum { GROUP_FULL = -3 };
int group_next_number(int gid, int no_count);
int group_item_added(int gid, int number);
// An article counted by group_next_number or group_item_added under number was not stored after
// all: the count is taken back (its number stays used); storing when its records were not
// queued yet.
int group_item_dropped(int gid, int number, int storing);
// The index records of the article counted under number by group_next_number or
// group_item_added are queued, or it was given up without them: the number is in flight no more.
int group_item_settled(int gid, int number);
// The same for n numbers (gid[i], number[i]) in one take of the group lock: a window's articles.
int group_items_settled(const int32_t *gid, const int32_t *number, int n);
// A window's end in one take of the group lock: its n numbers settled as group_items_settled
// does, and bytes[i] added to group bytes_gid[i] for its nbytes entries.
int group_window_settled(const int32_t *gid, const int32_t *number, int n, const int32_t *bytes_gid,
                         const double *bytes, int nbytes);
// The lowest number in flight in the group (counted, its index records not queued yet), as a walk
// of its index files cannot see it; INT_MAX when there is none.
int group_in_flight_low(int gid);
// An expiry pass found live records from low to last and added numbers given above them while
// it ran: the range becomes low..last (low never past a number in flight) and the count live +
// added, or more when more articles are still being stored. 1 when the low or the count changed.
int group_expire_recount(int gid, int low, int last, int live, int added);
// The start's recount of a group from its index records: first the lowest live number (-1: none),
// last the highest number any record holds, live the live records. The count becomes live and the
// range first..high; the high mark only rises: to last, and with marks_lost (its record was lost
// or old) a reserved run past it, as numbers up to there may have been handed out. Journaled;
// the group's record is no longer lost.
int group_start_recount(int gid, int first, int last, int live, int marks_lost);
// A range fix found nothing to keep from the low mark up to low: the low mark moves up to it,
// never past a number in flight, and the count drops by the counted articles it passes (dead:
// their numbers, ascending). The high mark stays. 1 when the low moved (journaled).
int group_raise_low(int gid, int low, const int *dead, int ndead);
int group_set_overview(int gid);
int group_range(int gid, int *low, int *high, int *count);
int group_high(int gid);
// What a reader or a puller is told: the range stops below the lowest number in flight, whose
// article cannot be read yet (a puller that took the high mark as done would never ask for it),
// and the count leaves the numbers in flight out. The stored marks stay as they are.
int group_settled_range(int gid, int *low, int *high, int *count);
int group_settled_high(int gid);
int group_set_range(int gid, int low, int high);
// A group named by a list (a site's, an active file's) starts after number, unless it has
// numbered articles: a link taking a peer's first articles may have made it since the list's
// name was looked up, and a number it gave must not be given again. Decided under the lock that
// numbers. 1 when the marks were set.
int group_start_after(int gid, int number);
int group_set_low(int gid, int value);
int group_set_high(int gid, int value);
int group_set_count(int gid, int value);
int group_expire_first(int gid, int number, int counted);  // counted: the article was in the count

// ---- Flags and counters ----
int group_is_moderated(int gid);
unsigned group_ctime(int gid);
int group_set_read(int gid, int read);
int group_days_unread(int gid);
int group_recently_read(int gid);
int group_hide_empty(int gid);
int group_set_popular(int gid);
int group_is_popular(int gid);
int group_set_upstream(int gid, int flag);
int group_is_upstream(int gid);
int group_overview_flag(int gid);
int group_has_overview(int gid);  // the overview has been built, whatever the count
int group_request_pull(int gid);
int group_pull_pending(int gid);
int group_pull_requests(int gid);
int group_pull_done(int gid);
int group_set_pull_next(int gid, int value);
int group_pull_next(int gid);
int group_set_pull_last(int gid, int value);
int group_pull_last(int gid);
int group_set_pull_time(int gid, int value);
int group_pull_time(int gid);
int group_items_added(int gid);
int group_items_in(int gid);
double group_add_bytes(int gid, double bytes);
// Adds bytes[i] to group gid[i] for n entries in one take of the group lock.
void group_add_bytes_all(const int32_t *gid, const double *bytes, int n);
double group_bytes(int gid);
int group_count_read(int gid);
int group_add_read_bytes(int gid, int k);

// ---- Group list lines ----
// The active lines carry the settled range (group_settled_range).
char *group_active_line(int gid, char *buf);
char *group_active_count_line(int gid, char *buf);
char *group_newsgroups_line(int gid, char *buf);
char *group_newgroups_line(int gid, char *buf);

// ---- Newsgroups resolution ----
int group_newsgroups_gids(const char *header, group_list *list, int *unknown, char *error);

// ---- Whole-table passes ----
int group_age_daily(void);
int group_reset_daily(void);
int group_reset_pull(void);
int group_rebuild_begin(void);
int group_rebuild_note(int gid, int number);
// Raises the high-water mark to a number a rebuild is about to index, in the journal at once
// (a rebuild resumed after a kill has no tallies to apply).
int group_rebuild_raise(int gid, int number);
int group_rebuild_end(void);

// ---- By-name order and self-test ----
int group_sorted(int position);
int group_sorted_locked(int position);
int group_cmp_name(int a, int b);  // <0, 0, >0
void group_sort_stale(void);       // a new group makes the order out of date
int group_test(const char *option);

// ---- Volume orders and reports (lines to the control connection as the caller ends them) ----
int group_cmp_bytes(int a, int b);  // bytes in, largest first; gid ascending on ties
int group_cmp_count(int a, int b);  // item count, largest first; gid descending on ties
int group_cmp_read(int a, int b);   // kilobytes read, largest first; gid ascending on ties
int group_sort_by_bytes(void);
int group_sort_by_count(void);
int group_read_sort(const char *tag);
int group_by_volume(int position);  // gid at that place of the last volume sort, -1 outside
// The three volume listings, to file when one is given, else to the connection.
int group_volume(tcp_channel *ch, const char *pattern, FILE *file);
// Splits the groups into parts (1 to 90) of like volume, written as "group_feed_<k>.dat".
int group_volume_sort(tcp_channel *ch, int parts);
// Splits name categories into parts (1 to 5000) and lists each as a wildcard list.
int group_volume_report(tcp_channel *ch, int parts, int length);
int group_mark_popular(int n);
int group_show_use(tcp_channel *ch, const char *pattern);
int group_show_upto(tcp_channel *ch, const char *pattern);
long long group_items_matching(const char *pattern);
char *group_stats_text(char *buf);  // GROUP_TEXT_SIZE bytes
int group_show_alloc(void);
