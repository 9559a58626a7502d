// The control protocol: a "TARNIL key command a1 a2 a3 a4" line on an NNTP session from the local
// machine (or one a trusted front end announced with "realip"). The dispatcher checks where the
// line comes from and its key, splits it, runs the command's handler and closes the reply with a
// dot line. The key is the word in "tarnil.key" in the home folder, written at the first start.
//
// The families of commands live in their own files: tarnil.cpp (dispatch, server control, users
// and rules), tarnil_group.cpp (groups), tarnil_fix.cpp (article removal, index and history
// repair), tarnil_test.cpp (read-path tests) and setused.cpp (usage recount and limit reports).
#pragma once
#include <stdio.h>

struct mlink;
struct tcp_channel;

enum {
  TARNIL_LINE_MAX = 999,     // characters of the line copy and of each word
  TARNIL_LINE_SIZE = 1000,
  TARNIL_WORDS_MAX = 19,     // words split off the line
  TARNIL_KEY_HEX = 32,       // hex characters of a made key
  TARNIL_KEY_MAX = 200,      // characters of a key an administrator may put in the file
};

// ---- The dispatcher ----
// The TARNIL row of the NNTP command table: word is the line's second word (the key), line the
// whole line without its CR LF. 0 for a line of fewer than two words, 1 otherwise (also for a
// refusal or an unknown command).
int tarnil_command(mlink *m, const char *word, const char *line);

// ---- The key ----
// Start-up: writes a random key to "tarnil.key" in the home folder (mode 0600) when the file is
// missing. 1 when the file exists afterwards.
int tarnil_key_init(void);
// 1 when word equals the key in the file (compared in constant time); 0 when it differs or no
// key can be read.
int tarnil_key_check(const char *word);
// The key word for a local front end's own control lines (size bytes). 1, 0 when there is none.
int tarnil_key_read(char *out, int size);

// ---- Replies ----
// Formats one piece of a reply (no line end added) and writes it on the channel. The bytes written.
int tarnil_printf(tcp_channel *ch, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- Group administration (tarnil_group.cpp) ----
int tarnil_newsgroups(mlink *m, const char *file);
int tarnil_group_merge(mlink *m);
int tarnil_group_index(mlink *m, const char *group);
int tarnil_copy_group(mlink *m, const char *from, const char *to);
// Appends the stored body of the article to f; 1 when the body could be opened, else 0 with the
// reason in err (1000 bytes).
int tarnil_copy_body(int gid, int number, FILE *f, char *err);

// ---- Article removal and repair (tarnil_fix.cpp) ----
int tarnil_kill_item(mlink *m, const char *group, int number);
int tarnil_kill_subject(mlink *m, const char *group, const char *text);
int tarnil_fix_gaps(tcp_channel *ch, const char *group);
int tarnil_fix_bad(tcp_channel *ch, const char *group);
int tarnil_listidx(mlink *m, const char *group);
int tarnil_hist_group(tcp_channel *ch, const char *group, int force);
int tarnil_hist_all(mlink *m);
int tarnil_long_rebuild(mlink *m);
int tarnil_hist_generate(mlink *m, int count);
int tarnil_hist_dup(tcp_channel *ch, const char *group, int last);
int tarnil_hist_test(tcp_channel *ch, const char *group, int last);
// The lookups run on the session as the article commands do.
int tarnil_hist_headers(mlink *m, const char *group, int last);
int tarnil_hist_file(mlink *m, const char *file);
int tarnil_hist_mass_test(tcp_channel *ch);
int tarnil_fts_rebuild(mlink *m);
int tarnil_fts_rebuild_group(const char *group);
int tarnil_fts_test(mlink *m, const char *word);

// ---- Read-path tests (tarnil_test.cpp) ----
int tarnil_testgroup(mlink *m, const char *group, int timeout, int last);
int tarnil_testbodies(mlink *m, const char *group, int timeout, int last, int start);
int tarnil_test_xover(mlink *m, const char *group, int count);
int tarnil_test_xovermatch(mlink *m, const char *group, int timeout, int max_items);
int tarnil_missing(mlink *m, const char *host, const char *group, const char *user, const char *password);
// One analysis runs at a time; the series table belongs to the run.
int tarnil_part_test(mlink *m, const char *group, int count, int offset);
// The session's write hooks of the timed tests (context: the test's own sink): into "body.log" in
// the home folder, or into the info log. Both count the bytes and return length.
int tarnil_body_log(void *context, const char *data, int length);
int tarnil_out_log(void *context, const char *data, int length);
