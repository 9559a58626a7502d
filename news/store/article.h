// A stored article: written in batches in the one order that lets an acknowledged article survive
// a kill -9 (its parts' bytes settled in their buckets, its bucket index records, its group index
// journal records, then its history record), and read back by group and number.
//
// The intake hands over what it made of an article (its groups and numbers, the places of its
// parts, its message-id); nothing here knows its headers. A batch belongs to one thread.
#pragma once

#include <vector>

#include "news/store/db.h"
#include "news/store/group_list.h"
#include "news/store/index.h"

struct hist_batch;
struct hist_id;

enum {
  ARTICLE_TEXT_SIZE = 1000,   // error texts (999 characters)
  ARTICLE_HEAD_EXTRA = 1000,  // article_head allocates the head length plus this
};

// ---- Writing ----

// One accepted article as the store takes it.
struct article_parts {
  const char *message_id;
  int when;                  // its history time
  const group_list *groups;  // its numbered copies (a number below 0 is no copy)
  ItemLoc head;
  ItemLoc body;
  DbTicket head_ticket;      // its parts' bytes, which may still wait in their handles
  DbTicket body_ticket;
  int claimed;               // its id is held in the history's memory by its duplicate test
  const hist_id *words;      // message_id's history words when the caller has them, else NULL
  int indexed;               // 0: no index records (a held part, or an article the store keeps none of)
};

// Articles written together. A write leaves the batch empty.
struct article_batch {
  hist_batch *hist = nullptr;
  std::vector<IdxRec> journal;
  std::vector<BucketIdxRec> bucket;  // the bucket index records, and which are a body's
  std::vector<char> bucket_body;
  std::vector<DbTicket> tickets;
  ~article_batch();
};

// The batch's history batch, made at its first use: its link's claims and adds go through it.
hist_batch *article_batch_hist(article_batch *b);
// Stages an article in the batch: its parts, its index records (when indexed) and its history
// add. The index journal records staged (0 or more); -1 when its history add could not be staged,
// and nothing of it is then.
int article_stage(article_batch *b, const article_parts *a);
// Writes the batch: its parts' bytes, its bucket index records, the index journal (shared with the
// batches of other threads writing at the same moment), then the history. 1 when all of it went
// in. Else none of its ids is known; *indexed says whether its index records were queued all the
// same (they must then be taken out again, article_unindex), and why (ARTICLE_TEXT_SIZE bytes, may
// be NULL) which part of the store could not take it, for the peer; the error log has the folder.
int article_batch_write(article_batch *b, int *indexed, char *why);
// The index records of every numbered copy at once, in one journal append (a body stored for a
// head stored before). 1; 0 when none of them is queued.
int article_index(const group_list *groups, const ItemLoc *head, const ItemLoc *body);
// Takes an article's index records out again, for an article that is not kept after all (its
// groups stopped counting it already). 1 when every one of them is gone.
int article_unindex(const group_list *groups);

// ---- Reading ----

// The stored head of gid:number as a new text (free with article_free_text), with its length and
// the article's (head and body, 0 without a body); NULL with err (ARTICLE_TEXT_SIZE bytes) set.
char *article_head(int gid, int number, int *length, int *total, char *err);
// The same, with the index record it read into rec: the article's body is then opened from that
// record (article_body_from), so one command reads the group index once for both parts.
char *article_head_rec(int gid, int number, IdxRec *rec, int *length, int *total, char *err);
int article_free_text(char *text);
// A read handle at the body of gid:number, or NULL with err set; *not_fetched is 1 for a head
// whose body was never stored (or left a body cache).
ReadHandle *article_body_open(int gid, int number, int *not_fetched, char *err);
ReadHandle *article_body_from(int gid, const IdxRec *rec, int *not_fetched, char *err);
int article_body_close(ReadHandle *h);
// Reads the whole body to count its bytes. 1 when it read without error.
int article_body_length(int gid, int number, int *length, char *err);
// Records deleted as damaged since the start (with g_db_repair).
int article_repaired(void);
// The spool folder (its disk's path) a bucket lies in, into buf (ARTICLE_TEXT_SIZE bytes).
char *article_spool_folder(int slot, char *buf);

// ---- The range fix ----

// The group's stored data was found expired: its low mark is due a look.
void article_mark_expired(int gid);
// A read of gid:number failed: when its record says its data is gone, the group is marked.
void article_read_failed(int gid, int number);
// The housekeeping's look at the marked group: its low mark moves up past the numbers whose
// articles are gone, never past a number still in flight nor while the group has index records
// not in its files; its high mark stays. 1 when a group was looked at.
int article_expire_expired(void);
// Tests only: run by the range fix after its walk of a group, before it changes the group's marks.
void article_set_walk_hook(void (*hook)(int gid));
