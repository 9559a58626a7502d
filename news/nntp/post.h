// The POST command of a reader session and the posting limits: the spool files, the post log
// "post.rec" with its rotation, "spammers.dat", the per-poster counters and "post_limit.log".
#pragma once
#include <stdio.h>

struct mlink;
struct tcp_channel;

enum {
  POST_TEXT_SIZE = 1000,          // paths, header values and reasons (999 characters)
  POST_LOG_ROTATE = 50000000,     // "post.rec" and "post_limit.log" past this size
  POST_LOG_KEEP = 41,             // "post2.rec" .. "post41.rec"
  POST_LINE = 1000,               // spool lines sent upstream (999 characters)
  POST_SPAMMER_NAME = 200,
  POST_SUBJECT_LOGGED = 20,
  POST_HALVE_SECONDS = 1800,
};

// The POST command. 1 when handled, 0 after a refusal of the posting rights or a spool that
// cannot be created.
int nntp_post(mlink *m);
// Its command row (m, the second word of the line, the line).
int nntp_cmd_post(mlink *m, const char *arg, const char *line);
// 1 when "spammers.dat" lists the user.
int nntp_spammers_load(const char *user);
// Appends the lines of the post_add file to f (each ended by CR LF). 0 when none.
int nntp_post_add_file(mlink *m, FILE *f);
// Copies spool into spool2 with the site's header changes (g_hdr_strip dropped, the Message-ID
// added when the client gave none, g_hdr_add appended), removes spool and puts spool2's name in
// spool (POST_TEXT_SIZE bytes). 1 when copied.
int nntp_post_copy(char *spool, const char *spool2, const char *mid, const char *client_mid);
// The post log's name: "post.rec", or "post_%d.rec" by day of the month with g_post_rec_days.
char *post_rec_name(char *buf, int size);
// Counts a post for the session's poster: 1 (over the limit, reason set) or 0.
int postlimit_check(mlink *m, char *reason);
int postlimit_halve(void);
int postlimit_clear(void);
// Writes and drops every counter entry. 1.
int postlimit_list(tcp_channel *ch);
// The housekeeping calls of this module into the server's hooks. 1.
int post_hooks_plug(void);
