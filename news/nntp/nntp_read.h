// Group and article selection for readers: GROUP, LISTGROUP, NEXT, LAST, STAT, HEAD, BODY and
// ARTICLE, the shared article lookup by number or message-id, and the body streamer.
#pragma once

struct mlink;
struct header_set;
struct IdxRec;

enum {
  NNTP_ERR_SIZE = 1000,        // error texts of the lookup (999 characters)
  NNTP_BODY_PIECE = 32999,     // a stored body is copied in pieces of this size
  NNTP_WALK_MAX = 10000,       // NEXT gives up after this many unreadable numbers
  NNTP_LISTGROUP_FLUSH = 500,  // LISTGROUP sends its numbers in writes of about this size
  NNTP_TIMING_ARTICLE = 6,     // the timing slot of ARTICLE
};

// Row handlers.
int nntp_cmd_group(mlink *m, const char *arg, const char *line);
int nntp_cmd_listgroup(mlink *m, const char *arg, const char *line);
int nntp_cmd_next(mlink *m, const char *arg, const char *line);
int nntp_cmd_last(mlink *m, const char *arg, const char *line);
int nntp_cmd_stat(mlink *m, const char *arg, const char *line);
int nntp_cmd_head(mlink *m, const char *arg, const char *line);
int nntp_body(mlink *m, const char *arg, const char *line);
int nntp_cmd_article(mlink *m, const char *arg, const char *line);
int nntp_article(mlink *m, const char *arg, const char *line);

// Resolves an article argument: "<id>" through the history (by_id set; an article in no group
// the session may read is not found), a number or "" in the current group (a number moves
// `article`). 1, or 0 with the reply text in err (NNTP_ERR_SIZE bytes).
int nntp_item_select(mlink *m, const char *arg, int *gid, int *num, int *by_id, char *err);
// Selects and reads the stored head and its ids into hs: the head (free it with
// item_free_text) and its length, or NULL with the reply text in err.
char *nntp_item_find(mlink *m, const char *arg, int *gid, int *num, header_set *hs, int *head_len, char *err);
// Sends first_line, the head (when given) with the blank line, and the stored body as stored,
// then the end line. 1.
// rec: the index record the head was read by (the body is found by it), or NULL to look it up.
int nntp_body_send(mlink *m, header_set *hs, int gid, int num, const char *head, int head_len, const char *first_line,
                   const IdxRec *rec);
// BODY without the pull trigger, the read count, the usage check, the login check and the read
// list: the control protocol's own read.
int nntp_body_noauth(mlink *m, const char *arg);

// The session may read the group (its read list, "" meaning no list, allows the lower-cased name).
int nntp_can_read_group(mlink *m, int gid);
// The session may read an article: its group, or any group its Xref names.
int nntp_can_read_article(mlink *m, int gid, int num);
// False while a login is required; else true when some group is readable or none exists.
int nntp_can_read_any(mlink *m);
// 1 when a login is still wanted before an article or the current group is read (the 480
// refusal is sent); 0 to go on.
int nntp_login_dropped(mlink *m);
// A client's article number: its digits, held to [0, INT_MAX]; 0 when it has none.
int nntp_number(const char *text);

// " Mid Requests %d, mixups %d" into buf (NNTP_ERR_SIZE bytes); returns buf.
char *mid_stats(char *buf);
// Bodies served from the store and fetched on the fly.
void nntp_body_counts(int *stored, int *fetched);
