// One incoming article: the item record, the intake pipeline that checks, numbers, stores and
// hands it over, the known-header table, the per-source intake statistics and the readers of
// stored articles.
//
// Life of an item: item_new (or item_alloc for parsing only) -> item_add_data as bytes arrive ->
// item_finish on the caller's thread -> the caller reads failed/error, duplicate, report_ok,
// part_held -> item_free. An item belongs to the thread that created it.
#pragma once
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "news/store/db.h"
#include "news/store/group_list.h"
#include "news/store/hist.h"

struct mlink;
struct keep;
struct dmem;
struct QEntry;
struct tomail_capture;
struct ReadHandle;
struct IdxRec;
struct item_batch;

enum {
  ITEM_TEXT_SIZE = 1000,    // the record's texts (999 characters)
  ITEM_REASON_SIZE = 100,   // the reason copied back to item_finish's caller
  ITEM_XREF_MAX = 990,      // an Xref line is cut to this many characters
  ITEM_HEAD_EXTRA = 1000,   // item_get_head allocates the head length plus this
};

// ---- The known headers ----
enum header_slot_index {
  HDR_SUBJECT = 0,
  HDR_FROM = 1,
  HDR_DATE = 2,
  HDR_MESSAGE_ID = 3,
  HDR_REFERENCES = 4,
  HDR_BYTES = 5,
  HDR_LINES = 6,
  HDR_NNTP_POSTING_HOST = 7,
  HDR_ORGANIZATION = 8,
  HDR_DISTRIBUTION = 9,
  HDR_PATH = 10,
  HDR_XREF = 11,
  HDR_APPROVED = 12,
  HDR_NEWSGROUPS = 13,
  HDR_CONTROL = 14,
  HDR_X_AUTHENTICATED_USER = 15,
  HDR_X_TRACE = 16,
  HDR_XBODY = 17,
  HDR_REPLY_TO = 18,
  HDR_SENDER = 19,
  HDR_RETURN_PATH = 20,
  HEADER_SLOTS = 21,
};

struct header_slot_row {
  const char *name;
  int32_t required;  // a local post must carry it
};
// The one table of known headers, shared by the intake and the NNTP service.
extern const header_slot_row header_slot[HEADER_SLOTS];
// The slot of a header name (case-blind), -1 when it is not a known one.
int header_slot_find(const char *name);

struct header_value {
  char *value;   // tracked heap, or NULL
  int32_t kept;  // value lives in its item's header arena instead (not freed alone)
};
struct header_set {
  header_value slot[HEADER_SLOTS];
};

// ---- The record ----
struct item {
  BucketHandle *write_handle;
  group_list groups;
  char source[ITEM_TEXT_SIZE];
  int32_t is_post;
  int32_t header_only;
  int32_t body_only;
  int32_t moderated;
  int32_t header_done;
  int32_t cr_pending;
  int32_t header_pending;
  int32_t failed;
  int32_t from_part_buffer;
  char error[ITEM_TEXT_SIZE];
  header_set headers;
  char *carry;
  int32_t part_held;
  char *xref_line;
  char attach_rule[ITEM_TEXT_SIZE];
  char user[ITEM_TEXT_SIZE];
  char xbody[ITEM_TEXT_SIZE];
  char suggested_id[ITEM_TEXT_SIZE];
  char mod_path[ITEM_TEXT_SIZE];
  FILE *mod_file;
  int32_t mod_gid;
  int32_t duplicate;
  int32_t line_count;
  ItemLoc head_loc;
  ItemLoc body_loc;
  keep *header_list;
  int32_t wasted;
  QEntry *feed_tap;
  tomail_capture *mail_tap;
  dmem *body;
  int32_t trusted_source;
  int32_t report_ok;
  int32_t add_post_add;
  mlink *conn;
  int32_t store_failed;   // the store could not write it (not a refusal of the article)
  int32_t policy_done;    // the local posting policy ran on it
  int32_t counted;        // its first groups that count it while its index records are not queued
  item_batch *batch;      // set by the caller: the accept's last writes wait for item_batch_flush
  int32_t staged;         // accepted into batch, which now owns the item (the caller must not free it)
  int32_t received;       // bytes received, for the counters the commit adds
  int32_t journal_recs;   // its index records waiting in batch's journal write
  int32_t claimed;        // its duplicate test holds its id in the history's memory, no record yet
  int32_t offer_checked;  // set by the caller: its link's CHECK found the id unknown moments ago
  DbTicket head_ticket;   // its parts' bytes, which may wait in their handles until the flush
  DbTicket body_ticket;
  int32_t pile_plus1;     // the pile its first part chose for its groups, plus 1 (0: none yet)
  // Set by the caller for item_finish: the id its offer named and that id's history words, which
  // the duplicate test takes when the article's Message-ID is that id. offer_id lives no longer
  // than the caller's item_finish.
  const char *offer_id;
  hist_id offer_words;
  hist_id id_words;       // its Message-ID's history words while claimed holds the id
};

// ---- Taps ----
// The feeds, the mail gateway and the index network sit above the intake: they hear of an
// article through this table, set at start-up (news/server/item_plug.h). An empty entry is
// skipped (an empty feed_hash_slot stands for slot 0).
struct item_plug {
  QEntry *(*feed_new_entry_at)(const char *file, int line);
  int (*feed_add_data)(QEntry *e, const char *bytes, int length);
  int (*feed_add)(QEntry *e, const char *mid, const group_list *groups, int header_only, const char *path);
  int (*feed_entry_free)(QEntry *e, const char *tag);
  int (*feed_hash_slot)(const char *mid);
  tomail_capture *(*tomail_new)(void);
  int (*tomail_write)(tomail_capture *c, const char *bytes, int length);
  int (*tomail_add_done)(tomail_capture *c, const char *mid, const group_list *groups, int header_only,
                         const char *path);
  int (*tomail_free)(tomail_capture *c);
  int (*xindex_wegotit)(const char *mid, int bucket, int bucket_id);
};
// Replaces the table (NULL empties it). 1.
int item_plug_set(const item_plug *plug);
// The current table; never NULL.
const item_plug *item_plug_get(void);

// ---- Record and pipeline ----
item *item_alloc(mlink *conn);
item *item_new(mlink *conn);
int item_add_data(item *it, const char *bytes, int length);
// Lets go of the bytes added so far: an article past its size limit is refused whole, so the
// reader reads on without keeping any.
int item_drop_data(item *it);
int item_set_post(item *it);
// failed/reason: the caller's own transfer failure; reason (ITEM_REASON_SIZE bytes at least)
// gets the refusal text back. 0 when refused before the pipeline ran, else 1.
int item_finish(item *it, int failed, char *reason);
int item_free(item *it);

// ---- A window of accepted articles ----
// The articles a stream takes while more of its input waits: each is stored but for its history
// record and hist.dat line, which the window writes in one go at item_batch_flush. Only then do
// the feeds, the counters and the overview hear of it; a failed write gives every article of the
// window up as the store gives up one today.
item_batch *item_batch_new(void);
int item_batch_count(const item_batch *b);
// Writes the window, then for each article in order commits or gives it up, tells done (kept 1
// or 0; the item's error holds the reason) and frees it. 1 when all were kept.
int item_batch_flush(item_batch *b, void (*done)(void *ctx, item *it, int kept), void *ctx);
// Frees the batch; what it still holds is given up.
int item_batch_free(item_batch *b);
enum { ITEM_SPARE_MAX = 32 };
// item_new with a record the window b keeps spare when it has one (b may be NULL). The item may
// then go on to b or elsewhere as any other.
item *item_new_in(mlink *conn, item_batch *b);
// item_free that keeps the record and its body's buffer among b's spares while they are fewer
// than ITEM_SPARE_MAX (b may be NULL: freed as item_free frees it).
int item_free_to(item_batch *b, item *it);
int item_write_body(item *it, const char *bytes, int length, const char *label, int no_taps);
// The chunk ends with a zero byte (bytes[length] == 0) and is changed in place.
int item_process_chunk(item *it, char *bytes, int length);
int item_header_lines(item *it, char *bytes, int length);
int item_end_of_header(item *it, char *bytes, int length);
int item_replay(item *it);
int item_post_add(item *it);
int item_crash_dump(void);

// ---- Reject log ----
int rej_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int rej_log_flush(void);
int rej_log_close(void);

// ---- Intake checks ----
int item_process_headers(item *it);
int process_newsgroups(item *it);
int process_rules(item *it);
int item_cancel(item *it);
int item_check_id_age_filter(item *it);
int item_check_mid(item *it);
int post_age(item *it);
int item_body_filter(item *it);
int item_hash_split(item *it);
int item_check_duplicate(item *it);
// The history words of the item's Message-ID (mid, its value): the offer's when it named this id,
// else taken from mid. Into it->id_words; the pointer to them.
const hist_id *item_id_words(item *it, const char *mid);
int group_name_valid(const char *name);
int item_attach_scan(item *it, const char *bytes, int length);
// out: ITEM_TEXT_SIZE bytes.
int item_attach_name(const char *line, char *out);
int item_yenc_check(item *it);
int item_moderator_tmp(item *it);
int item_moderated_send(item *it);
int item_to_moderator(item *it, const char *path);
int item_filtered_count(void);
int yenc_bad_count(void);
int yenc_size_count(void);
int yenc_ok_count(void);

// ---- Storing ----
int item_number(item *it);
int item_parse_xref(item *it, const char *xref);
int item_open_bucket(item *it, int head);
// Composes the head and writes it: to the moderator file, else to a head bucket it opens.
int item_write_header(item *it);
int item_close_head(item *it);
// Folds a header line in place where a physical line of it reaches width: at a blank, never
// inside a word; a run without blanks stays whole. Ends it with CR LF. The length.
int item_fold_line(std::string &line, int width);
int item_xref_body(item *it);
int item_count_lines(item *it);
// The acceptance steps that follow a stored (or held) article's checks: hand-overs, index,
// history; received is the article's byte count as it arrived. 1, 0 when the body could not be
// ended in its bucket or the index could not save its records (the item has then failed).
int item_accept(item *it, int received);
// A local storage failure: the item fails with the text, and the history reservation its
// duplicate check made is dropped, so the article can be offered again. 0.
int item_store_failed(item *it, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// 1 when a finished item failed because the store could not keep it or the server is going
// down: not a refusal of the article, which is to be offered or fetched again.
int item_not_kept(const item *it);
// Its groups stop counting it as being stored: its index records are queued, or it was given up.
int item_settled(item *it);
int item_stats_add(const char *source, int accepted, int refused, int duplicates, double bytes,
                   double wasted);
int item_stats_reset(void);
int item_stats_total(void);
// text: ITEM_TEXT_SIZE bytes.
int item_stats_line(int n, char *text);

// ---- Overview lines ----
// The line of a parsed article into buf (size bytes); number -1 leaves out the number field.
// bytes: the article size, 0 to take it from the Bytes or Lines header. *len is always set to
// the bytes written. 1, or 0 when the line did not fit.
int item_xover_format(item *it, int number, char *buf, int size, int *len, int bytes);
// The same for a stored head (head_length bytes) the store read back.
int item_xover_head(char *head, int head_length, int number, char *buf, int size, int *len, int bytes);

// ---- Reading stored articles ----
// err: ITEM_TEXT_SIZE bytes.
char *item_get_head(int gid, int number, int *length, int *total, char *err);
char *item_head_ids(int gid, int number, header_set *hs, int *length);
// The same, with the index record read into rec, for item_body_from (one index read for both parts).
char *item_head_ids_rec(int gid, int number, header_set *hs, int *length, IdxRec *rec);
int item_get_body(int gid, int number, int *length, char *err);
ReadHandle *item_body_open(int gid, int number, char *unused, int *not_fetched, char *err);
ReadHandle *item_body_from(int gid, const IdxRec *rec, int *not_fetched, char *err);
int item_body_close(ReadHandle *h);
int item_expire_expired(void);
int item_free_text(char *text);
int item_free_headers(header_set *hs);
char *item_repaired_text(char *buf);
int item_test(const char *name);
