// The usage recount: every user's month volume written into the user's record of the
// authentication helper as "newsused" (kilobytes). The control command "setused_all" and the mail
// pickup's periodic run call setused.
#pragma once

struct strlist;
struct tcp_channel;

enum {
  SETUSED_MAX_RECORDS = 10000,  // records one search collects
  SETUSED_TEXT_SIZE = 1000,
};

// The records of one run: each caller has its own, so runs at once never share them.
struct setused_run {
  strlist *records;   // the search's record lines, newest first
  int count;
};

// Recounts every user the helper pool knows; progress lines also go to ch when given. 1 after a
// completed run, 0 when the search failed.
int setused(tcp_channel *ch);
// The search callback (context: a setused_run): keeps the record line. 1.
int setused_collect(void *context, const char *line);
// The user name of a record line: the text after its first blank up to the next blank ("" when
// the line has no blank). user: SETUSED_TEXT_SIZE bytes.
char *setused_user_word(const char *line, char *user);
// Writes one user's figure; 1 when the helper accepted it.
int setused_record(tcp_channel *ch, const char *line);
