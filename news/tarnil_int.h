// Shared inside the control protocol's files: one control line as its handler sees it, the row
// table's handler type and the helpers the command families share.
#pragma once
#include <string>

#include "news/tarnil.h"

struct dstr;

// One accepted control line.
struct tarnil_call {
  mlink *m;
  tcp_channel *ch;         // the session's client channel
  const char *command;     // the command word, lower-cased
  const char *a1, *a2, *a3, *a4;  // the next four words as typed, "" when missing
  const char *line;        // the whole line as the client sent it
};

typedef int (*tarnil_handler)(tarnil_call *c);

// A row: the command word, its handler and whether the dispatcher adds the closing dot line.
struct tarnil_row {
  const char *word;
  tarnil_handler handler;
  int no_dot;
};

// The number at the start of text (leading blanks and a sign allowed), 0 for none; clamped to
// the int range.
int tarnil_num(const char *text);
// The text after the nth blank character of line ("" when it has fewer).
const char *tarnil_after_blank(const char *line, int n);
// text with blanks and tabs trimmed at both ends, at most max characters.
std::string tarnil_trim(const char *text, int max);

// 1 when name is a file name inside the home folder: relative, without a ".." part or control
// characters.
int tarnil_home_name_ok(const char *name);

// The session reads every group without a login for the life of this record: the control
// line's own replays, never the commands that follow it.
class tarnil_full_rights {
 public:
  explicit tarnil_full_rights(mlink *m);
  ~tarnil_full_rights();
  tarnil_full_rights(const tarnil_full_rights &) = delete;
  tarnil_full_rights &operator=(const tarnil_full_rights &) = delete;

 private:
  mlink *m_;
  int login_required_;
  std::string visible_;
};

// Runs an NNTP command line on the control session with full read rights for that command.
int tarnil_replay(mlink *m, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Each group whose name matches the pattern list (empty: every group), gids in rising order.
// fn gets the gid and its name; a 0 from fn ends the walk. The groups visited.
int tarnil_each_group(const char *pattern, int (*fn)(void *ctx, int gid, const char *name), void *ctx);

// The rows of the command families; the dispatcher's table lists them.
int tarnil_row_setused_all(tarnil_call *c);
int tarnil_row_area_report(tarnil_call *c);
int tarnil_row_limit_report(tarnil_call *c);
int tarnil_row_limit_newday(tarnil_call *c);
int tarnil_row_limit_newmonth(tarnil_call *c);
int tarnil_row_limit_reset(tarnil_call *c);
