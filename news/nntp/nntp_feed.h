// Peers offering and sending articles: CHECK and HIST_CHECK, TAKETHIS and TAKEHEAD streaming,
// IHAVE, HIST_ADD and TEST_GROUP; the one receiver of a dot-terminated article; the local post
// handed over from a spool file.
#pragma once

struct mlink;

enum {
  FEED_READ_WAIT_S = 20,             // wait for more of an article being read
  FEED_SPOOL_PIECE = 999,            // bytes per read of a spooled post
  FEED_TIMING_SLOT = 5,              // "takethis"
};

// Reads one dot-terminated article streamed under id from the client and answers one line. 1.
int nntp_takethis(mlink *m, const char *id, const char *line, int header_only);
// Stores the local post spooled at path and answers the client; an article without its own
// Message-ID gets mid (a new one when NULL), the id POST recommended and logged. 1.
int nntp_post_local(mlink *m, const char *path, const char *mid = nullptr);
// The same for a post whose spooled bytes the caller still holds in memory (length bytes).
int nntp_post_local_text(mlink *m, const char *text, long long length, const char *mid);
// A local-post receiver that reads the article straight from the client. 1.
int nntp_post_stream(mlink *m);

// Frees the ids the session's CHECK wanted and whose article never came, so that they are wanted
// again from any peer, and writes the in.log lines it still holds; the session ends. 1.
int nntp_claims_free(mlink *m);

// Row handlers (m, the second word of the line, the line).
int nntp_cmd_takethis(mlink *m, const char *arg, const char *line);
int nntp_cmd_takehead(mlink *m, const char *arg, const char *line);
int nntp_cmd_check(mlink *m, const char *arg, const char *line);
int nntp_cmd_ihave(mlink *m, const char *arg, const char *line);
int nntp_cmd_hist_add(mlink *m, const char *arg, const char *line);
int nntp_cmd_test_group(mlink *m, const char *arg, const char *line);
