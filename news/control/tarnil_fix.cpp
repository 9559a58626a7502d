// Control commands that remove articles from group indexes, cut broken or oversized groups back,
// and check or rebuild the history, the long-term history and the subject index from the
// overview data.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "news/control/tarnil_int.h"
#include "news/intake/item.h"
#include "news/link/mlink.h"
#include "news/nntp/nntp_read.h"
#include "news/settings/nini.h"
#include "news/settings/nlib.h"
#include "news/store/fts.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "news/store/index.h"
#include "news/store/long.h"
#include "news/store/xhash.h"
#include "news/store/xover.h"
#include "runtime/dfopen.h"
#include "runtime/emsg.h"
#include "runtime/lib_escape.h"
#include "runtime/lib_match.h"
#include "runtime/lib_strlist.h"
#include "runtime/lib_text.h"
#include "runtime/lstat.h"
#include "runtime/tcplib.h"

namespace {

// Runs the control commands that delete articles from group indexes, trim groups, and check or
// refill the history and the subject index. The table at the end ties each command word to a row
// function, which takes the words out of the call and in most cases hands them to a named
// operation. Those operations go through a group with tarnil_walk, which steps an index cursor and
// rests at intervals, or with tarnil_walk_over, which also loads and splits each overview line.
// Order matters in the two full rebuilds: the old data is dropped first, then filled again group
// by group.
const char *or_all(const char *pattern) { return pattern && pattern[0] ? pattern : "*"; }

// 1 when the article's stored head can be read.
int head_readable(int gid, int number) {
  int length = 0, total = 0;
  char err[ITEM_TEXT_SIZE];
  // The head is a buffer handed to the caller, so even this mere probe has to release it.
  char *head = item_get_head(gid, number, &length, &total, err);
  if (!head) return 0;
  item_free_text(head);
  return 1;
}

// Adds an id the history does not know as if article 1 of gid 1 held it: 1, or 0 when known.
int add_unknown(const char *id) {
  // The test comes first so that an id already known keeps its entry; callers use the 0 to report
  // a duplicate.
  if (hist_have(id)) return 0;
  group_list at{};
  at.count = 1;
  at.gid[0] = 1;
  at.number[0] = 1;
  hist_add(id, 0, &at, 0);
  return 1;
}

// ---- Removing articles ----

int row_killitem(tarnil_call *c) {
  // A first word starting with '<' is a Message-ID; any other is a group name with the article
  // number in the second word, as in "killitem alt.test 57".
  if (c->a1[0] != '<') return tarnil_kill_item(c->m, c->a1, tarnil_num(c->a2));
  int gid = -1, number = 0;
  char name[GROUP_TEXT_SIZE];
  // The order of the tests matters: the lookup fills gid, a negative gid must not reach
  // group_name, and an empty name counts as not found.
  if (!hist_lookup(c->a1, &gid, &number, 1) || gid < 0 || !group_name(gid, name)[0])
    return tarnil_printf(c->ch, "Unable to find message id (%s)\r\n", c->a1);
  return tarnil_kill_item(c->m, name, number);
}

int row_killrange(tarnil_call *c) {
  int from = tarnil_num(c->a2), to = tarnil_num(c->a3);
  // Both ends are included, and from above to does nothing. The counter is wider than int because
  // with to at 2147483647 an int could not step past the end. Each number without a readable
  // article gets its own -ERR line.
  for (long long n = from; n <= to; n++) tarnil_kill_item(c->m, c->a1, (int)n);
  return 1;
}

int row_killall(tarnil_call *c) {
  int gid = -1, low = 0, high = 0, count = 0;
  // An unknown group has the range 0..0.
  tarnil_group_range(c->a1, &gid, &low, &high, &count);
  // For an unknown group this runs once, for number 0, and tarnil_kill_item answers with its -ERR
  // line.
  for (long long n = low; n <= high; n++) tarnil_kill_item(c->m, c->a1, (int)n);
  return 1;
}

int row_killsubject(tarnil_call *c) {
  // The text is taken from the whole line and not from a split word, so a subject with blanks in
  // it stays in one piece.
  const char *text = tarnil_after_blank(c->line, 4);
  std::string trimmed = tarnil_trim(text, TARNIL_LINE_MAX);
  tarnil_printf(c->ch, " killing anythign with subject (%s)\n", trimmed.c_str());
  // A text of three characters or fewer removes nothing: "abc" gets only the line above, "abcd"
  // goes on to the walk.
  if (strlen(text) > 3) tarnil_kill_subject(c->m, c->a1, trimmed.c_str());
  return 1;
}

// Unlike killitem, this deletes the index entry without first reading the article's head, so it
// also reaches entries whose head can't be read. It writes no reply line of its own.
int row_delete_item(tarnil_call *c) {
  int gid = group_find(c->a1);
  return gid >= 0 ? idx_delete(gid, tarnil_num(c->a2)) : 0;
}

// ---- Repairing groups ----

struct fix_walk {
  tcp_channel *ch;
  int (*repair)(tcp_channel *ch, const char *group);  // none: cut to the last 4,000,000
  int groups = 0;
  // Sum of the article counts read before each repair: the size of the groups handled, not the
  // number of articles removed.
  long long items = 0;
};

int fix_one(void *ctx, int gid, const char *name) {
  fix_walk *w = (fix_walk *)ctx;
  int low = 0, high = 0, count = 0;
  group_range(gid, &low, &high, &count);
  // Widened before the subtraction so that extreme marks can't overflow an int.
  long long span = (long long)high - low;
  if (!w->repair) {
    // A group from 1 to 5000000 has a span of 4999999, so its low mark moves up to 1000000; a span
    // of exactly 4000000 is left alone.
    if (span <= 4000000) return 1;
    tarnil_printf(w->ch, " %s read %d days ago, %s min=%d max=%d items=%d\r\n", name, group_days_unread(gid),
                  group_overview_flag(gid) ? "ISXover" : "No Xover Index yet", low, high, count);
    // The high mark stays as it is: an article numbered since it was read must not have its
    // number given again.
    group_set_range(gid, high - 4000000, -1);
  } else {
    // Small groups are skipped: 1 to 1001 has a span of 1000 and is left alone, 1 to 1002 is
    // repaired.
    if (span <= 1000) return 1;
    w->repair(w->ch, name);
  }
  // Counts every group that passed the span test, even when the repair found nothing to change.
  w->groups++;
  w->items += count;
  return 1;
}

int fix_groups(tarnil_call *c, int (*repair)(tcp_channel *, const char *)) {
  // With no pattern given the command works on all groups, so a bare "fixbad" goes through the
  // whole server.
  const char *pattern = or_all(c->a1);
  fix_walk w{c->ch, repair};
  tarnil_each_group(pattern, fix_one, &w);
  group_rewrite();
  return tarnil_printf(c->ch, " FIXED (%s) %d groups %d items\r\n", pattern, w.groups, (int)w.items);
}

// The null repair selects the built-in cut of fix_one.
int row_fixbiggroups(tarnil_call *c) { return fix_groups(c, nullptr); }
int row_fixgaps(tarnil_call *c) { return fix_groups(c, tarnil_fix_gaps); }
int row_fixbad(tarnil_call *c) { return fix_groups(c, tarnil_fix_bad); }

// ---- Looking at entries ----

int row_showidx(tarnil_call *c) {
  // The words serve as group and number unless the first is a Message-ID that the history finds;
  // then both are replaced by the place found. An id that isn't found stays in the group's
  // position and is shown that way in the reply.
  std::string group = c->a1;
  int number = tarnil_num(c->a2);
  if (c->a1[0] == '<') {
    int gid = -1, n = 0;
    char name[GROUP_TEXT_SIZE];
    if (hist_lookup(c->a1, &gid, &n, 1) && gid >= 0 && group_name(gid, name)[0]) {
      group = name;
      number = n;
    }
  }
  char text[IDX_SHOW_SIZE] = "";
  idx_show(group.c_str(), number, text);
  return tarnil_printf(c->ch, " Group (%s) Item (%d)\r\n %s\r\n", group.c_str(), number, text);
}

int row_listidx(tarnil_call *c) { return tarnil_listidx(c->m, c->a1); }

int row_hist_lookup(tarnil_call *c) {
  uint32_t w1 = 0, w2 = 0;
  hist_hash(c->a1, &w1, &w2);
  // The hash words are unsigned but print as signed, so 4294967295 shows as -1.
  tarnil_printf(c->ch, " (%s) h1=%d h2=%d\n\n", c->a1, (int)w1, (int)w2);
  int gid = -1, number = 0, by_id = 0;
  char err[NNTP_ERR_SIZE] = "";
  int found;
  {
    // The inner block ends the life of the rights object right after the lookup, before either
    // reply is written.
    tarnil_full_rights rights(c->m);
    found = nntp_item_select(c->m, c->a1, &gid, &number, &by_id, err);
  }
  if (!found) return tarnil_printf(c->ch, "Cannot find it (%s) %s\r\n", c->a1, err);
  char name[GROUP_TEXT_SIZE];
  return tarnil_printf(c->ch, "Item (%s) number %d\r\n", group_name(gid, name), number);
}

// The long-term lookup runs even after a hit in the history, so the reply can hold both places,
// which lets them be compared.
int row_long_lookup(tarnil_call *c) {
  int gid = -1, number = 0;
  if (hist_lookup(c->a1, &gid, &number, 0)) tarnil_printf(c->ch, "hist_lookup %d:%d\n", gid, number);
  char err[TARNIL_LINE_SIZE] = "";
  if (long_lookup(c->a1, &gid, &number, err)) return tarnil_printf(c->ch, "long_lookup %d:%d\n", gid, number);
  return tarnil_printf(c->ch, "long_lookup %s failed (%s)\n", c->a1, err);
}

// ---- History ----

int row_hist_group(tarnil_call *c) { return tarnil_hist_group(c->ch, c->a1, 0); }
int row_hist_all(tarnil_call *c) { return tarnil_hist_all(c->m); }
int row_long_rebuild(tarnil_call *c) { return tarnil_long_rebuild(c->m); }
int row_hist_generate(tarnil_call *c) { return tarnil_hist_generate(c->m, tarnil_num(c->a1)); }
int row_hist_dup(tarnil_call *c) { return tarnil_hist_dup(c->ch, c->a1, tarnil_num(c->a2)); }
int row_hist_test(tarnil_call *c) { return tarnil_hist_test(c->ch, c->a1, tarnil_num(c->a2)); }
int row_hist_headers(tarnil_call *c) { return tarnil_hist_headers(c->m, c->a1, tarnil_num(c->a2)); }
int row_hist_testxx(tarnil_call *) { return 1; }
int row_hist_test_file(tarnil_call *c) { return tarnil_hist_file(c->m, c->a1); }

// ---- Subject index ----

int row_fts_rebuild(tarnil_call *c) { return tarnil_fts_rebuild(c->m); }

// The number of lines indexed is dropped, so this command sends no reply line.
int row_fts_rebuild_one(tarnil_call *c) {
  tarnil_fts_rebuild_group(c->a1);
  return 1;
}

int row_fts_test(tarnil_call *c) { return tarnil_fts_test(c->m, c->a1); }

// The walks' common start: the group's range and the window of its last n articles.
struct window {
  int gid = -1, low = 0, high = 0, count = 0, last = 0, start = 0;
};

int open_window(const char *group, int last, window *w) {
  if (!tarnil_group_range(group, &w->gid, &w->low, &w->high, &w->count)) return 0;
  // A missing or negative count means 1000. With low 1 and high 5000 the window then starts at
  // 4000 and, both ends included, spans 1001 numbers; with high 300 it starts at the low mark, 1.
  w->last = last > 0 ? last : 1000;
  w->start = w->high - w->last > w->low ? w->high - w->last : w->low;
  return 1;
}

// The history walks over a group's last articles that check each Message-ID of the overview.
struct id_walk {
  // Callers fill this struct by position, as in {0, &d, count_dup}, so the order of the fields
  // must stay.
  int done = 0;
  // The state of the check, which each casts back to its own type because a plain function pointer
  // can't carry it.
  void *ctx;
  // A 0 ends the walk.
  int (*each)(id_walk *w, const char *message_id);
};

void walk_ids(tcp_channel *ch, const window &w, int seconds, id_walk *walk) {
  time_t began = time(nullptr);
  tarnil_walk_over(w.gid, w.start, w.high, [&](int number, tarnil_over &over) {
    // The limit is tested between articles, so one slow article can overrun it. The article named
    // in the timeout line is not counted in done.
    if (time(nullptr) - began > seconds) {
      tarnil_printf(ch, " Timeout at item %d\n", number);
      return 0;
    }
    // Raised before the call, so the check sees a count that includes the current article.
    walk->done++;
    return walk->each(walk, over.field[4]);
  });
}

struct dup_count {
  tcp_channel *ch;
  // Created and freed by tarnil_hist_dup; the walk only borrows it.
  strset *seen;
  int dup = 0;
};

int count_dup(id_walk *w, const char *id) {
  dup_count *d = (dup_count *)w->ctx;
  // The first sighting is stored and only later ones count, so an id met three times adds 2 to
  // dup.
  if (strset_has(d->seen, id))
    d->dup++;
  else
    strset_add(d->seen, id);
  if (w->done % 1000 == 0) tarnil_printf(d->ch, " Done %d, Dup %d\n", w->done, d->dup);
  return 1;
}

struct hist_count {
  tcp_channel *ch;
  int gid;
  int normal = 0, in_long = 0, missing = 0;
};

int count_hist(id_walk *w, const char *id) {
  hist_count *h = (hist_count *)w->ctx;
  hist_test_lookup(h->gid, 0, id, &h->normal, &h->in_long, &h->missing);
  if (w->done % 1000 == 0)
    tarnil_printf(h->ch, " Done %d, Normal %d, Long %d, Missing %d\n", w->done, h->normal, h->in_long, h->missing);
  return 1;
}

int hist_rebuild_all(mlink *m, int force) {
  tcp_channel *ch = m ? m->link : nullptr;
  // Read once, so a group that gets a higher gid during the rebuild isn't visited.
  int total = 0, max = group_max_gid();
  for (int gid = 0; gid < max; gid++) {
    // The ids come from overview lines, so a group without an overview has nothing to rebuild
    // from.
    if (!group_exists(gid) || !group_overview_flag(gid)) continue;
    char name[GROUP_TEXT_SIZE];
    group_name(gid, name);
    tarnil_printf(ch, " Rebuilding history entries for (%s)\r\n", name);
    total += tarnil_hist_group(ch, name, force);
  }
  return tarnil_printf(ch, " Total history entries repaired %d\r\n", total);
}

}  // namespace

// ---- Shared walk pieces ----

int tarnil_over_get(int gid, int number, tarnil_over *o) {
  // The fields point into o->buf and last only until the next load into the same object. On
  // failure count stays 0, and callers test that before using a field.
  o->count = 0;
  int len = 0;
  if (!xover_get(gid, number, o->buf, (int)sizeof o->buf, &len) || len <= 0) return 0;
  // Cuts at the first CR or LF, so that the last field carries no line end; without either it
  // rewrites the final zero.
  o->buf[strcspn(o->buf, "\r\n")] = 0;
  char *p = o->buf;
  while (o->count < TARNIL_OVER_FIELDS) {
    // Empty fields keep their place, so positions stay fixed: "7", tab, tab, "joe" gives "7", ""
    // and "joe". Whatever follows the last field the array can hold is dropped.
    o->field[o->count++] = p;
    char *tab = strchr(p, '\t');
    if (!tab) break;
    *tab = 0;
    p = tab + 1;
  }
  return o->count;
}

tarnil_pace::tarnil_pace() : busy_since_(lstat_wall_ms()) {}

// A walk rests as long as it worked, so readers keep most of the store's locks and CPU.
void tarnil_pace::step() {
  // The clock is read only at every 64th item, to keep the cost per item low.
  if (++items_ % 64 != 0) return;
  int busy = lstat_wall_ms() - busy_since_;
  // Below the slice the start time stays, so the work adds up until a later check. Once over it,
  // 80 ms of work would bring 80 ms of sleep.
  if (busy < TARNIL_WALK_SLICE_MS) return;
  lib_sleep_ms(busy);
  // Taken anew after the sleep, or the rest itself would count as work.
  busy_since_ = lstat_wall_ms();
}

// Visits the numbers present in the index from from to to, both included, until fn returns 0.
// Several callers delete the current number inside fn, so the cursor must bear that. The result
// includes the article at which fn stopped.
int tarnil_walk(int gid, int from, int to, const std::function<int(int number)> &fn) {
  idx_cursor cur{};
  // The cursor is placed one before the range so that the first step can yield from itself.
  idx_cursor_init(&cur, gid, from - 1);
  int number = 0, given = 0;
  tarnil_pace pace;
  while (idx_next(&cur, &number, to, __FILE__, __LINE__) && number <= to) {
    given++;
    // Leaves by break and not by return, so the cursor is freed on this path too.
    if (!fn(number)) break;
    pace.step();
  }
  idx_cursor_free(&cur);
  return given;
}

int tarnil_walk_over(int gid, int from, int to, const std::function<int(int number, tarnil_over &over)> &fn) {
  // One buffer serves the whole walk, so fn must copy any field it wants to keep.
  tarnil_over over;
  int given = 0;
  tarnil_walk(gid, from, to, [&](int number) {
    // Lines with fewer than seven fields are passed over without ending the walk. This is what
    // allows the callbacks to use field[1] and field[4] unchecked.
    if (tarnil_over_get(gid, number, &over) <= 6) return 1;
    given++;
    return fn(number, over);
  });
  xhash_thread_release();
  return given;
}

// ---- Named operations ----

int tarnil_kill_item(mlink *m, const char *group, int number) {
  tcp_channel *ch = m ? m->link : nullptr;
  int gid = group_find(group);
  // The head must be readable, so an entry whose article is gone gets the -ERR reply and stays in
  // the index; delete_item works without this test.
  if (gid >= 0 && head_readable(gid, number)) {
    idx_delete(gid, number);
    tarnil_printf(ch, "+OK Item %s %d deleted from index\r\n", group, number);
    return 1;
  }
  tarnil_printf(ch, "-ERR Sorry item %s %d does not exist\r\n", group, number);
  return 0;
}

int tarnil_kill_subject(mlink *m, const char *group, const char *text) {
  tcp_channel *ch = m ? m->link : nullptr;
  int gid = -1, low = 0, high = 0, count = 0;
  bool known = tarnil_group_range(group, &gid, &low, &high, &count);
  tarnil_printf(ch, " doing group (%s) %d items gid=%d\n", group, count, gid);
  int removed = 0;
  if (known)
    tarnil_walk_over(gid, low, high, [&](int number, tarnil_over &over) {
      // The whole line is searched, not only its subject.
      bool hit = false;
      // Splitting turned the tabs into terminators, so each field is searched alone and a text
      // can't match across two of them.
      for (int i = 0; i < over.count && !hit; i++) hit = lib_stristr(over.field[i], text) != nullptr;
      if (!hit) return 1;
      tarnil_printf(ch, " Deleting item %d %s\n", number, over.field[1]);
      removed += tarnil_kill_item(m, group, number);
      // The 101st removal ends the walk, which bounds the harm of too broad a text; with 500
      // matches the command has to be repeated. A failed removal adds 0 and doesn't count towards
      // the limit.
      return removed < 101 ? 1 : 0;
    });
  tarnil_printf(ch, " Deleted %d items\r\n", removed);
  return 1;
}

int tarnil_fix_gaps(tcp_channel *ch, const char *group) {
  tarnil_printf(ch, " Processing %s\n", group);
  int gid = -1, low = 0, high = 0, count = 0;
  if (!tarnil_group_range(group, &gid, &low, &high, &count)) return 0;
  int streak = 0, previous = 0, cut = 0;
  // First pass: finds where to cut. streak counts numbers in a row that don't directly follow the
  // one before, and a direct follower resets it. With 2, 4, 6 and so on, the 101st number, 202,
  // sets cut; 204 moves it up, and 205 resets the streak but leaves cut at 204. A later sparse
  // stretch moves it further.
  tarnil_walk(gid, low, high, [&](int number) {
    streak++;
    if (number == previous + 1) streak = 0;
    previous = number;
    if (streak > 100) cut = number;
    return 1;
  });
  if (!cut) return 0;
  tarnil_printf(ch, " Reseting group %s to setmin=%d\n", group, cut);
  tarnil_out out(ch);
  // Second pass: deletes all entries below cut, while the article at cut stays and becomes the new
  // low mark.
  tarnil_walk(gid, low, cut - 1, [&](int number) {
    out.printf(" Deleting %s:%d\n", group, number);
    return idx_delete(gid, number), 1;
  });
  out.flush();
  // Links may have numbered articles during the walk: the high mark read before it is stale.
  group_set_range(gid, cut, -1);
  return 0;
}

int tarnil_fix_bad(tcp_channel *ch, const char *group) {
  tarnil_printf(ch, " Processing %s\n", group);
  int gid = -1, low = 0, high = 0, count = 0;
  if (!tarnil_group_range(group, &gid, &low, &high, &count)) return 0;
  int ok = 0, removed = 0;
  tarnil_walk(gid, low, high, [&](int number) {
    if (head_readable(gid, number)) {
      // The remainder 1 makes progress show at once and then at intervals: at 1, 1001, 2001 for
      // good articles, and below at 1, 101, 201 for deleted ones.
      if (++ok % 1000 == 1) tarnil_printf(ch, " %d deleted, %d ok\n", removed, ok);
      return 1;
    }
    idx_delete(gid, number);
    if (++removed % 100 == 1) tarnil_printf(ch, " Deleted %s:%d %d/%d\n", group, number, removed, ok);
    return 1;
  });
  return removed;
}

int tarnil_listidx(mlink *m, const char *group) {
  tcp_channel *ch = m ? m->link : nullptr;
  // Without a group name the session's current group is listed; without a session as well, gid is
  // -1 and the 411 reply follows.
  int gid = group && group[0] ? group_find(group) : (m ? m->group : -1);
  int low = 0, high = 0, count = 0;
  if (gid < 0 || !group_exists(gid) || !group_range(gid, &low, &high, &count)) {
    tarnil_printf(ch, "411 not currently in group or group not found (%s)\r\n", group ? group : "");
    return 0;
  }
  char name[GROUP_TEXT_SIZE];
  group_name(gid, name);
  tarnil_out out(ch);
  char text[IDX_SHOW_SIZE];
  tarnil_walk(gid, low, high, [&](int number) {
    // Cleared for each entry, so that one for which idx_show writes nothing doesn't repeat the
    // text before it.
    text[0] = 0;
    idx_show(name, number, text);
    return out.printf(" %s\r\n", text), 1;
  });
  return 1;
}

int tarnil_hist_group(tcp_channel *ch, const char *group, int force) {
  int gid = -1, low = 0, high = 0, count = 0;
  if (!tarnil_group_range(group, &gid, &low, &high, &count)) return 0;
  int done = 0, fixed = 0;
  tarnil_walk_over(gid, low, high, [&](int number, tarnil_over &over) {
    done++;
    // The result is summed as the number of entries repaired; force comes unchanged from the
    // command, 0 for hist_group and hist_all, 1 for long_rebuild.
    fixed += hist_add_missing(gid, number, over.field[4], force);
    if (done % 1000 == 0) tarnil_printf(ch, " Done %d, Fixed %d entries\n", done, fixed);
    return 1;
  });
  tarnil_printf(ch, " Finished Done %d, Fixed %d entries\n", done, fixed);
  return fixed;
}

int tarnil_hist_all(mlink *m) { return hist_rebuild_all(m, 0); }

int tarnil_long_rebuild(mlink *m) {
  // Must come before the walk, so that entries written by the rebuild aren't removed with the old
  // files.
  long_remove_files();
  return hist_rebuild_all(m, 1);
}

// Fills the history with made-up entries: pass 3 stores an id of digits, without angle brackets,
// at place 3:3. There is no test for known ids, and nothing here removes the entries again.
int tarnil_hist_generate(mlink *, int count) {
  int now = (int)time(nullptr);
  for (int i = 0; i < count; i++) {
    char id[100];
    lib_snprintf(id, (int)sizeof id, "%d%d%d%d", i, now, rand(), rand());
    group_list at{};
    at.count = 1;
    at.gid[0] = i;
    at.number[0] = i;
    hist_add(id, now, &at, 0);
  }
  return 1;
}

int tarnil_hist_dup(tcp_channel *ch, const char *group, int last) {
  window w;
  if (!open_window(group, last, &w)) return 0;
  tarnil_printf(ch, " Min=%d max=%d nlast=%d\n Starting at %d\n", w.low, w.high, w.last, w.start);
  dup_count d{ch, nullptr};
  // The set belongs to this call: two runs at once never share it.
  strset_new(&d.seen);
  id_walk walk{0, &d, count_dup};
  // A timeout also returns here normally, so the set is freed and the totals are still printed.
  walk_ids(ch, w, 2600, &walk);
  strset_free(&d.seen);
  return tarnil_printf(ch, " Done %d, Dup %d\n", walk.done, d.dup);
}

int tarnil_hist_test(tcp_channel *ch, const char *group, int last) {
  window w;
  if (!open_window(group, last, &w)) return 0;
  tarnil_printf(ch, " Min=%d max=%d nlast=%d\n Starting at %d\n", w.low, w.high, w.last, w.start);
  hist_count h{ch, w.gid};
  id_walk walk{0, &h, count_hist};
  // Stops after about 20 seconds, so on a big window the closing totals may cover only its first
  // part.
  walk_ids(ch, w, 20, &walk);
  return tarnil_printf(ch, " Done %d, Normal %d, Long %d, Missing %d\n", walk.done, h.normal, h.in_long, h.missing);
}

// Reads the Message-ID from each stored head, looks that id up the way a session would, and checks
// that the article found carries the same id.
int tarnil_hist_headers(mlink *m, const char *group, int last) {
  tcp_channel *ch = m ? m->link : nullptr;
  window w;
  if (!open_window(group, last, &w)) return 0;
  tarnil_printf(ch, " Min=%d max=%d nlast=%d\n Starting at %d\n", w.low, w.high, w.last, w.start);
  tarnil_full_rights rights(m);
  time_t began = time(nullptr);
  int good = 0, bad = 0;
  tarnil_walk(w.gid, w.start, w.high, [&](int number) {
    int length = 0, total = 0;
    char err[ITEM_TEXT_SIZE];
    char *head = item_get_head(w.gid, number, &length, &total, err);
    // An article without a readable head is left out of both counts.
    if (!head) return 1;
    char id[ITEM_TEXT_SIZE] = "";
    header_find(head, "Message-ID:", id);
    item_free_text(head);
    header_set hs{};
    int gid = -1, num = 0, found_len = 0;
    char why[NNTP_ERR_SIZE] = "";
    char *found = nntp_item_find(m, id, &gid, &num, &hs, &found_len, why);
    char found_id[ITEM_TEXT_SIZE] = "";
    if (found) {
      header_find(found, "Message-ID:", found_id);
      item_free_text(found);
    }
    // Released whether or not an article was found, because the lookup was given the set in either
    // case.
    item_free_headers(&hs);
    // Ids are compared, not places, so an article found under another group or number still counts
    // as good.
    if (strcmp(found_id, id) != 0) {
      char name[GROUP_TEXT_SIZE] = "";
      if (gid >= 0) group_name(gid, name);
      tarnil_printf(ch, "Nomatch %s:%d (%s) (%s) %s:%d\n", group, number, found_id, id, name, num);
      bad++;
      return 1;
    }
    if (++good % 1000 != 1) return 1;
    tarnil_printf(ch, "Tested bad=%d good=%d \r\n", bad, good);
    // The 600-second limit is tested only along with a progress line, after good article 1, 1001,
    // 2001 and so on.
    return time(nullptr) - began > 600 ? 0 : 1;
  });
  return tarnil_printf(ch, "Tested bad=%d good=%d \r\n", bad, good);
}

int tarnil_hist_file(mlink *, const char *file) {
  char path[NINI_TEXT_SIZE];
  // The name is checked before a path is built from it; a refused name and a failed open end in
  // the same message. Messages here go to standard output, not to the session.
  FILE *f = tarnil_home_name_ok(file) ? DFOPEN(nini_home_file(file, path), "rb") : nullptr;
  if (!f) {
    printf("could not read file\n");
    return 0;
  }
  int count = 0;
  char line[TARNIL_LINE_SIZE];
  while (fgets(line, (int)sizeof line, f)) {
    // Takes one segment per line: from <segment number="1">a&amp;b@x</segment> the text between
    // the tags is cut out, unescaped to a&b@x and stored as <a&b@x>.
    char *seg = strstr(line, "<segment ");
    if (!seg) continue;
    count++;
    char *open = strchr(seg + 1, '>');
    if (!open) continue;
    open++;
    char *close = strchr(open, '<');
    if (close) *close = 0;
    char text[LIB_UNESCAPE_OUT];
    lib_html_unescape(text, open);
    // The extra bytes leave room for the angle brackets.
    char id[LIB_UNESCAPE_OUT + 3];
    lib_snprintf(id, (int)sizeof id, "<%s>", text);
    if (!add_unknown(id)) printf("Already got it %s\n", id);
  }
  DFCLOSE(f);
  printf("Nseg %d\n", count);
  return 1;
}

int tarnil_hist_mass_test(tcp_channel *ch) {
  // Adds up to 100000 times 100, or 10 million, ids to the history. pass and i make each id of a
  // run distinct, so an "Already got it" line means the history reported an id this run had not
  // added.
  for (int pass = 0; pass < 100000; pass++) {
    for (int i = 0; i < 100; i++) {
      char id[200];
      lib_snprintf(id, (int)sizeof id, "<%d.%d.%d.%d.%d>", (int)time(nullptr), pass, i, rand(), rand());
      if (!add_unknown(id)) tarnil_printf(ch, "Already got it %d %s\n", pass, id);
    }
  }
  return 1;
}

int tarnil_fts_rebuild(mlink *m) {
  tcp_channel *ch = m ? m->link : nullptr;
  // Everything is cleared before the first group is read, so until the walk ends a search can find
  // only what has been added back.
  fts_clear_all();
  int all = nini_int(nullptr, NINI_G_FTS_ALL);
  int max = group_max_gid();
  for (int gid = 0; gid < max; gid++) {
    if (!group_exists(gid) || !group_overview_flag(gid)) continue;
    char name[GROUP_TEXT_SIZE];
    group_name(gid, name);
    // With the setting at 0, only groups with "binaries" in their name, in lower case, are indexed
    // again.
    if (!all && !strstr(name, "binaries")) continue;
    int count = tarnil_fts_rebuild_group(name);
    tarnil_printf(ch, "fts rebuilt %s, %d items\r\n", name, count);
  }
  return 1;
}

// Adds the subjects without clearing the group's old entries first; only the full rebuild does any
// clearing. Returns the number of overview lines used, 0 for an unknown group.
int tarnil_fts_rebuild_group(const char *group) {
  int gid = -1, low = 0, high = 0, count = 0;
  if (!tarnil_group_range(group, &gid, &low, &high, &count)) return 0;
  return tarnil_walk_over(gid, low, high, [&](int number, tarnil_over &over) {
    fts_add(gid, number, over.field[1], 0);
    return 1;
  });
}

int tarnil_fts_test(mlink *m, const char *word) {
  tcp_channel *ch = m ? m->link : nullptr;
  const char *words[1] = {word ? word : ""};
  fts_hit *hits = fts_search(words, 1, nullptr, 0, 0, 0);
  tarnil_out out(ch);
  for (fts_hit *h = hits; h; h = h->next) {
    char name[GROUP_TEXT_SIZE];
    out.printf("Group %s, item %d, nmatch %d\n", group_name(h->gid, name), h->number, h->count);
  }
  // The hits form one linked list, so it is released as a whole after the loop has read the last
  // of them.
  fts_free_results(hits);
  return 1;
}

// ---- The rows ----

const tarnil_row tarnil_fix_rows[] = {
    {"killitem", row_killitem, 0},
    {"killrange", row_killrange, 0},
    {"killall", row_killall, 0},
    {"killsubject", row_killsubject, 0},
    {"delete_subject", row_killsubject, 0},
    {"delete_item", row_delete_item, 0},
    {"fixbiggroups", row_fixbiggroups, 0},
    {"fixgaps", row_fixgaps, 0},
    {"fixbad", row_fixbad, 0},
    {"showidx", row_showidx, 0},
    {"listidx", row_listidx, 0},
    {"hist_all", row_hist_all, 0},
    {"long_rebuild", row_long_rebuild, 0},
    {"hist_group", row_hist_group, 0},
    {"hist_generate", row_hist_generate, 0},
    {"hist_lookup", row_hist_lookup, 0},
    {"long_lookup", row_long_lookup, 0},
    {"hist_dup", row_hist_dup, 0},
    {"hist_test", row_hist_test, 0},
    {"hist_headers", row_hist_headers, 0},
    {"hist_testxx", row_hist_testxx, 0},
    {"hist_test_file", row_hist_test_file, 0},
    {"fts_rebuild", row_fts_rebuild, 0},
    {"rebuild_fts", row_fts_rebuild, 0},
    {"fts_rebuild_one", row_fts_rebuild_one, 0},
    {"fts_test", row_fts_test, 0},
    {nullptr, nullptr, 0},
};
