// The message-id history: the ring file hist.idx of 20-byte records, its index in memory, the
// reservations of ids in transfer, and the text log hist.dat with its position file hist.at.
#pragma once
#include <stdint.h>

#include <atomic>

#include "news/store/group.h"

struct mlink;

enum {
  HIST_REC_SIZE = 20,
  HIST_TEXT_SIZE = 1000,  // message-ids and log lines (999 characters)
  HIST_SLAB_NODES = 1000,
  HIST_RESERVE_SLOTS = 1000,
  HIST_AT_EVERY = 1500,   // hist.at is written after this many more lines
  HIST_LIST_TEXT_MAX = 900,
};

// The two words of a message-id: case-blind, with or without its angle brackets.
uint32_t hist_hash(const char *message_id, uint32_t *w1, uint32_t *w2);
// The id's key (never 0), kept in hist.key beside its record: ids that share both words differ in it.
uint32_t hist_key(const char *message_id);

// An id's two words and key, taken once: the calls below ending in _id take them instead of the
// text, so an article's id is read once from its offer to its history record.
struct hist_id {
  uint32_t w1, w2, key;
};
void hist_id_of(const char *message_id, hist_id *id);

// The 20-byte record of hist.idx.
struct HistRec {
  int32_t w1;
  int32_t w2;
  int32_t time;
  int32_t gid;
  int32_t number;
};

int hist_init(long long dat_limit, int records);
// 1; 0 when its record or its hist.dat line could not be written (the id is then not known).
int hist_add(const char *message_id, int time, const group_list *list, int with_log);
// 1 when added, 0 when the id is known already, -1 when it could not be written (not known).
int hist_add_new(const char *message_id, int time, const group_list *list, int with_log);
// The duplicate test of an intake: 1 when the id was not known and is now claimed in memory (it
// answers "have" from then on, nothing is written), 0 when it is known already. The claim ends in
// hist_batch_add, hist_claim_keep or hist_remove.
int hist_claim(const char *message_id);
int hist_claim_id(const hist_id *id);
// The claim of an article refused after its duplicate test: its record is written without a number
// (gid: its first group), so the id stays known. 1 when written.
int hist_claim_keep(const char *message_id, int time, int gid);
// Adds staged for one write per file: each id is known from hist_batch_add on; its record, its
// key and its hist.dat line are written at hist_batch_flush, the window's records side by side.
struct hist_batch;
hist_batch *hist_batch_new(void);
// Stages the numbered record and hist.dat line of an id. own_claim: the caller holds the id's
// claim, which the add takes over. 0 when there is no history.
int hist_batch_add(hist_batch *b, const char *message_id, int time, const group_list *list, int own_claim);
// The same with the id's words already taken (id NULL: taken from message_id).
int hist_batch_add_id(hist_batch *b, const hist_id *id, const char *message_id, int time, const group_list *list,
                      int own_claim);
int hist_batch_count(const hist_batch *b);
// hist_claim for a link that stages its adds in b: the claim's node comes from a few the batch
// holds, so a claim takes no lock (b NULL: hist_claim).
int hist_batch_claim(hist_batch *b, const char *message_id);
int hist_batch_claim_id(hist_batch *b, const hist_id *id);
// 1 when every staged record and line is written; 0 when not, and then no staged id is known
// any more. The batch is empty afterwards either way.
int hist_batch_flush(hist_batch *b);
// Tests: fn runs in each flush between taking its places in hist.idx and writing its records
// (fn NULL: nothing runs).
void hist_set_flush_pause(void (*fn)(void *user), void *user);
// Tests: the seconds a write or read of hist.idx waits for the file's lock before it fails (10;
// 0 or less: back to 10).
void hist_set_lock_wait(int seconds);
// Drops what the batch holds as a failed flush would, writing nothing.
int hist_batch_drop(hist_batch *b);
// Frees the batch; what it still holds is dropped as a failed flush would drop it.
int hist_batch_free(hist_batch *b);
int hist_have(const char *message_id);
int hist_have_id(const hist_id *id);
int hist_lookup(const char *message_id, int *gid, int *number, int use_long);
int hist_reserve(mlink *m, const char *message_id);
int hist_reserve_id(const hist_id *id);
int hist_reserve_clear(const char *message_id);
int hist_reserve_clear_id(const hist_id *id);
int hist_remove(const char *message_id);
// hist_remove for an id known by its two words and its key: its records and those of its words
// without a key go (key 0: only those without a key).
int hist_remove_words(uint32_t w1, uint32_t w2, uint32_t key);
// After an unclean stop: each id among the newest records of hist.idx (at most window seconds
// older than the newest one) whose records all have a negative number, reported once to cb with
// its record's key (0 when not known), gid and time. The count reported.
int hist_unnumbered_recent(int window,
                           void (*cb)(void *user, uint32_t w1, uint32_t w2, uint32_t key, int gid, int time),
                           void *user);
// The newest records of hist.idx, at most count, oldest first, each handed to cb. The count.
int hist_newest(int count, void (*cb)(void *user, const HistRec *r), void *user);
int hist_close(void);  // 1
void hist_free(void);
void hist_reset(void);
int hist_add_missing(int gid, int number, const char *message_id, int force);
int hist_add_xref(const char *message_id, const char *xref);
int hist_test_lookup(int gid, int number, const char *message_id, int *mem_hits, int *long_hits, int *misses);
char *hist_status(char *buf);
// The records hist.idx's ring holds before it turns over.
int hist_ring_records(void);
// The nodes of the memory index: all those its slabs hold, with the free ones and (tenth: 10
// counters, or NULL) those in use by the tenth of the ring their record lies in.
long long hist_node_counts(long long *free_nodes, long long *tenth);
int hist_parse_xref(const char *text, group_list *list);
int hist_test(const char *option);

// The history folder's path of name in buf (HIST_TEXT_SIZE bytes).
char *hist_path(const char *name, char *buf);
// The hist.idx write offset (bytes).
long long hist_write_offset(void);
// The end of the last whole record hist.idx has held (bytes), saved in hist.at.
long long hist_idx_end(void);

// ---- The log hist.dat ----
int hist_dat_add(const char *message_id, int time, const group_list *list);
int hist_dat_write(const char *line, int len);
// lines whole lines in one write.
int hist_dat_write_lines(const char *text, int len, int lines);
// hist.at: "%lld %lld\n", the hist.dat write position and hist_idx_end.
int hist_at_save(void);
int hist_at_load(void);
// The hist.idx end hist.at held when it was loaded; -1 when it held none.
long long hist_at_idx_end(void);
long long hist_dat_position(void);
// The write position and, taken at the same moment, the size of hist.dat open on fd: the lines
// below both are whole.
long long hist_dat_bounds(int fd, long long *size);
// Formats "%s\t%d\t%s\n"; the length, the line cut to 999 characters.
int hist_dat_line(char *buf, const char *message_id, int time, const group_list *list);
// "%d:%d," for every entry with gid >= 0, stopping after the one that takes the text past 900.
char *hist_list_text(const group_list *list, char *buf);
int hist_parse_line(const char *line, char *message_id, int *time, group_list *list);
int hist_parse_list(const char *text, group_list *list);
// The size at which the write position goes back to 0.
void hist_dat_set_limit(long long limit);
// Closes the log's handles without saving the position (a new start loads it).
void hist_dat_forget(void);
// Closes the hist.dat handle.
void hist_dat_close(void);
// ---- NEWNEWS and the rebuild from the log ----
// Called once per matching line of hist.dat, oldest first, with the message-id as logged;
// 1 to go on, 0 to end the scan (the reader went away). Runs on the caller's thread without
// any history lock held, so it may write to the network.
typedef int (*hist_newnews_cb)(void *context, const char *message_id);
// Every line later than time (seconds since 1970) of a stored article (a number above 0; the
// duplicate check's earlier line has none) whose groups match pattern: a comma list of wildcard
// patterns, '!' negating, matched against lower-cased group names; "*" or "" match every line.
// 1, 0 when hist.dat cannot be read.
int hist_newnews(int time, hist_newnews_cb cb, void *context, const char *pattern);
// The offset of the first line in [start, end) of hist.dat (open on fd) later than time, found
// by halving the range down to 1000 bytes and reading on from there. 1 when there is one.
int hist_find_time(int fd, long long start, long long end, int time, long long *pos);
// Empties the memory index and adds every line of hist.dat that has a number above 0 again;
// progress lines (ended by CR LF) go to note when given. 1.
typedef int (*hist_note_fn)(void *context, const char *line);
int hist_rebuild_from_dat(hist_note_fn note, void *context);
// Each line of hist.dat that parses, oldest first, handed to cb. The count, -1 when hist.dat
// cannot be read.
typedef void (*hist_line_fn)(void *user, const char *message_id, int time, const group_list *list);
int hist_dat_each(hist_line_fn cb, void *user);
// Adds, oldest line first and without log lines, the newest most ids of hist.dat with a number
// above 0 that the memory index does not know, of the times wanted tells (every time without
// it). The count added.
int hist_readd_from_dat(int most, int (*wanted)(void *user, int time), void *user);
// Each id of a numbered line among the newest bytes of hist.dat handed to cb. The count.
int hist_dat_recent(long long bytes, void (*cb)(void *user, const char *message_id), void *user);
// The "-hist newnews" self-test: the lines later than a fixed early moment, printed.
int hist_newnews_test(void);

// After an unclean stop: moves the write position past the whole lines written since hist.at
// was saved; is_recent tells whether a line's id and time belong to the newest records.
void hist_dat_resume(int (*is_recent)(uint32_t w1, uint32_t w2, int time));

// ---- The central history server of a farm (g_history_host) ----
enum { WHIST_SLOTS = 100, WHIST_REPLY_SIZE = 1000 };
// 1 when the central server knows the id (it answered 438); 0 when it does not, when no server
// is set, or when the request failed. reply: WHIST_REPLY_SIZE bytes, the reply line.
int whist_check(const char *message_id, char *reply);
// Tells the central server the id was taken in; no reply is awaited. 0 when no server is set.
int whist_add(const char *message_id, char *reply);
// Queues line on the shared connection; with done, a reply is awaited and copied into reply
// (WHIST_REPLY_SIZE bytes) and done set. The slot, or -1 when the request could not be sent.
int whist_send(const char *line, const char *message_id, char *reply, std::atomic<int> *done);
// Ends the requests waiting too long and hands out the replies that have arrived, never
// waiting. The count answered.
int whist_reader(void);
// buf: WHIST_REPLY_SIZE bytes.
char *whist_status(char *buf);
// Ends every waiting request, closes the connection and clears the counters (tests).
void whist_reset(void);
