// Shared inside the control protocol's files: one control line as its handler sees it, the row
// table's handler type and the helpers the command families share.
#pragma once
#include <stdarg.h>

#include <functional>
#include <string>

#include "news/control/tarnil.h"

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

// The row tables of the command families, each ended by a row without a word; the dispatcher
// looks in its own table first, then in these in this order.
extern const tarnil_row tarnil_group_rows[];
extern const tarnil_row tarnil_fix_rows[];
extern const tarnil_row tarnil_test_rows[];

// An article's overview line split at its tabs.
enum { TARNIL_OVER_SIZE = 4000, TARNIL_OVER_FIELDS = 20 };
struct tarnil_over {
  char buf[TARNIL_OVER_SIZE];
  char *field[TARNIL_OVER_FIELDS];  // 0 number, 1 Subject, 2 From, 3 Date, 4 Message-ID ...
  int count;
};
// The gid and marks of a group by name: 1, or 0 for an unknown group.
int tarnil_group_range(const char *group, int *gid, int *low, int *high, int *count);
// Walks the numbers from..to (both included) that the group's index holds, in rising order;
// fn returning 0 ends the walk. The numbers given to fn. After each TARNIL_WALK_SLICE_MS of work
// the walk rests as long again: a repair over a large store never crowds out the readers.
enum { TARNIL_WALK_SLICE_MS = 20 };
// The rest of a walk: step() after each item; past a slice of work it sleeps as long again.
class tarnil_pace {
 public:
  tarnil_pace();
  void step();

 private:
  int busy_since_;
  int items_ = 0;
};
int tarnil_walk(int gid, int from, int to, const std::function<int(int number)> &fn);
// The same over the numbers with a usable overview line (more than 6 fields); releases the
// overview handles at the end.
int tarnil_walk_over(int gid, int from, int to, const std::function<int(int number, tarnil_over &over)> &fn);
// Fetches and splits the line of (gid, number): the field count, 0 when there is none. A line
// of more than 6 fields is one the walks use. Call xhash_thread_release after the walk.
int tarnil_over_get(int gid, int number, tarnil_over *o);

// Reply lines collected and sent in large writes (a listing of many lines).
class tarnil_out {
 public:
  explicit tarnil_out(tcp_channel *ch) : ch_(ch) {}
  ~tarnil_out() { flush(); }
  tarnil_out(const tarnil_out &) = delete;
  tarnil_out &operator=(const tarnil_out &) = delete;
  int printf(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  int vprintf(const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
  // Sends what waits; 1, 0 when the write failed.
  int flush();

 private:
  tcp_channel *ch_;
  std::string buf_;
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
// The usage report of the areas of every domain, appended to "limit_report.txt" and sent on the
// session's channel. 1, 0 when the file cannot be written.
int tarnil_area_report(mlink *m);
int tarnil_row_setused_all(tarnil_call *c);
int tarnil_row_area_report(tarnil_call *c);
int tarnil_row_limit_report(tarnil_call *c);
int tarnil_row_limit_newday(tarnil_call *c);
int tarnil_row_limit_newmonth(tarnil_call *c);
int tarnil_row_limit_reset(tarnil_call *c);
