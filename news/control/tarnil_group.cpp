// Control commands that create, delete, import and list newsgroups.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "news/control/tarnil_int.h"
#include "news/feed/feed.h"
#include "news/intake/item.h"
#include "news/mail/getmail.h"
#include "news/link/mlink.h"
#include "news/settings/nini.h"
#include "news/settings/nlib.h"
#include "news/store/db.h"
#include "news/store/group.h"
#include "news/store/index.h"
#include "runtime/dfopen.h"
#include "runtime/emsg.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/tcplib.h"

namespace {

// A missing or empty word becomes "*", so the pattern that is matched is also the one shown in the
// closing line. Only the listing rows use it; rmgroup and setread pass their word on as typed.
const char *or_all(const char *pattern) { return pattern && pattern[0] ? pattern : "*"; }

const char *xover_text(int gid) { return group_overview_flag(gid) ? "ISXover" : "No Xover Index yet"; }

// What a walk over the groups adds up.
struct tally {
  // Null when the walk prints nothing, as in mark_read; a callback that prints needs it set.
  tarnil_out *out;
  int groups = 0;
  long long items = 0;
  // The value set_read hands to group_set_read for each group: 1 for read, 0 for un-read.
  int flag = 0;
};

// A callback for tarnil_each_group, with a tally behind ctx. Returning 1 keeps the walk going; a 0
// would end the listing at this group.
int show_group(void *ctx, int gid, const char *name) {
  tally *t = (tally *)ctx;
  int low = 0, high = 0, count = 0;
  group_range(gid, &low, &high, &count);
  t->out->printf(" %s read %d days ago, %s min=%d max=%d items=%d doneexp=%d needexp=%d in=%d bytes=%g gid=%d\r\n",
                 name, group_days_unread(gid), xover_text(gid), low, high, count, group_pull_requests(gid),
                 group_pull_pending(gid), group_items_in(gid), group_bytes(gid), gid);
  t->groups++;
  t->items += count;
  return 1;
}

int show_big_group(void *ctx, int gid, const char *name) {
  tally *t = (tally *)ctx;
  int low = 0, high = 0, count = 0;
  group_range(gid, &low, &high, &count);
  // The span of numbers decides, not the item count. With low=1, high=4000001 is still left out
  // and high=4000002 is listed. The subtraction is done in long long so that distant marks cannot
  // overflow an int.
  if ((long long)high - low <= 4000000) return 1;
  t->out->printf(" %s read %d days ago, %s min=%d max=%d items=%d\r\n", name, group_days_unread(gid), xover_text(gid),
                 low, high, count);
  t->groups++;
  t->items += count;
  return 1;
}

int show_read(void *ctx, int gid, const char *name) {
  tally *t = (tally *)ctx;
  // Groups passed over here still return 1, so the walk goes on and the total counts only the
  // lines printed.
  if (!group_recently_read(gid)) return 1;
  t->out->printf(" %s read %d days ago\r\n", name, group_days_unread(gid));
  t->groups++;
  return 1;
}

int set_read(void *ctx, int gid, const char *) {
  tally *t = (tally *)ctx;
  group_set_read(gid, t->flag);
  t->groups++;
  return 1;
}

int remove_group(void *ctx, int, const char *name) {
  tally *t = (tally *)ctx;
  char text[GROUP_TEXT_SIZE] = "";
  group_delete(name, text);
  t->out->printf(" %s %s\r\n", name, text);
  t->groups++;
  return 1;
}

int row_newgroup(tarnil_call *c) {
  // Without a name nothing is made and nothing is printed.
  if (!c->a1[0]) return 1;
  int moderated = c->a2[0] == 'm';
  // Stays negative unless group_create stores a gid, which is what the test further down relies
  // on.
  int gid = -1;
  group_create(c->a1, moderated, &gid, c->a2);
  // The title is whatever follows the fifth blank character of the raw line. Blanks are counted
  // one by one, so a doubled blank between words uses up two of the five. With fewer than five the
  // title is empty and is not set.
  std::string title = tarnil_trim(tarnil_after_blank(c->line, 5), 990);
  tarnil_printf(c->ch, " Created (%s) gid=%d %s title=(%s)\r\n", c->a1, gid, moderated ? "Moderated" : "Normal",
                title.c_str());
  // A name the table refused made no group: there is nothing to title or announce.
  if (gid < 0) return 0;
  // The title goes in before feed_group_new runs, so the group already carries it when it is
  // announced.
  if (!title.empty()) group_set_title(gid, title.c_str());
  feed_group_new(gid);
  return 1;
}

int row_rmgroup(tarnil_call *c) {
  // Lines gather in out and its destructor sends what is left, so the row needs no flush of its
  // own before returning.
  tarnil_out out(c->ch);
  tally t{&out};
  // An empty pattern means every group to tarnil_each_group, so this test is what keeps a bare
  // rmgroup from deleting them all.
  if (c->a1[0]) tarnil_each_group(c->a1, remove_group, &t);
  // Called once after the walk rather than once per deleted group.
  group_save();
  out.printf(" %d groups deleted \r\n", t.groups);
  return 1;
}

int row_create_groups(tarnil_call *c) {
  // A word that is not a number gives 0, and the loop then makes no group; a negative count does
  // the same.
  int count = tarnil_num(c->a1);
  for (int i = 0; i < count; i++) {
    char name[100];
    lib_snprintf(name, (int)sizeof name, "test.%d", i);
    int gid = -1;
    group_create(name, 0, &gid, name);
  }
  return tarnil_printf(c->ch, " Created %d groups test.0-->test.%d\r\n", count, count);
}

int row_newsgroups(tarnil_call *c) { return tarnil_newsgroups(c->m, c->a1); }
int row_copy_group(tarnil_call *c) { return tarnil_copy_group(c->m, c->a1, c->a2); }
int row_group_merge(tarnil_call *c) { return tarnil_group_merge(c->m); }
int row_groupindex(tarnil_call *c) { return tarnil_group_index(c->m, c->a1); }

int row_showgroups(tarnil_call *c) {
  const char *pattern = or_all(c->a1);
  tarnil_out out(c->ch);
  tally t{&out};
  tarnil_each_group(pattern, show_group, &t);
  out.printf(" Showed (%s) %d groups %d items\r\n", pattern, t.groups, (int)t.items);
  return 1;
}

int row_showbiggroups(tarnil_call *c) {
  const char *pattern = or_all(c->a1);
  tarnil_out out(c->ch);
  tally t{&out};
  tarnil_each_group(pattern, show_big_group, &t);
  char max_items[NINI_TEXT_SIZE];
  // Read only to be shown in the closing line. What counts as big is the fixed span in
  // show_big_group, whatever this setting says.
  nini_str_copy(nullptr, NINI_G_MAX_ITEMS, max_items, (int)sizeof max_items);
  out.printf(" Showed (%s) %d groups %d items - g_max_items (%s)\r\n", pattern, t.groups, (int)t.items, max_items);
  return 1;
}

int row_showread(tarnil_call *c) {
  const char *pattern = or_all(c->a1);
  tarnil_out out(c->ch);
  tally t{&out};
  tarnil_each_group(pattern, show_read, &t);
  out.printf(" Show (%s) %d groups as 'read'\r\n", pattern, t.groups);
  return 1;
}

int mark_read(tarnil_call *c, int read) {
  tally t{nullptr};
  t.flag = read;
  // The pattern goes through unchanged, so an empty one marks every group.
  tarnil_each_group(c->a1, set_read, &t);
  return tarnil_printf(c->ch, read ? " Set (%s) %d groups as 'read'\r\n" : " Set (%s) %d groups as 'un-read'\r\n", c->a1,
                       t.groups);
}

int row_setread(tarnil_call *c) { return mark_read(c, 1); }
int row_setunread(tarnil_call *c) { return mark_read(c, 0); }

int row_empty_count(tarnil_call *c) {
  int max = group_max_gid(), empty = 0;
  for (int gid = 0; gid < max; gid++) {
    int low = 0, high = 0, count = 0;
    // A gid without a record, or one whose marks cannot be read, counts as empty. With 10 gids, 3
    // of them without a record and 2 holding no items, the reply says 5/10.
    if (!group_exists(gid) || !group_range(gid, &low, &high, &count)) count = 0;
    if (count == 0) empty++;
  }
  return tarnil_printf(c->ch, " Found %d/%d empty groups \r\n", empty, max);
}

int invalid_name(void *ctx, int, const char *name) {
  // Here ctx is the tarnil_out itself, not a tally as in the other callbacks.
  if (!group_name_valid(name)) ((tarnil_out *)ctx)->printf(" invalid group name (%s)\n", name);
  return 1;
}

int row_validgroups(tarnil_call *c) {
  tarnil_out out(c->ch);
  tarnil_each_group("", invalid_name, &out);
  return 1;
}

int row_isxover(tarnil_call *c) {
  int gid = group_find(c->a1);
  // An unknown group has a negative gid and is never asked for its flag, so xover=0 alone does not
  // tell it from a known group without one.
  return tarnil_printf(c->ch, " Group (%s) gid=%d xover=%d\r\n", c->a1, gid, gid >= 0 ? group_overview_flag(gid) : 0);
}

int row_total_items(tarnil_call *c) {
  return tarnil_printf(c->ch, " Total items in (%s) %d\r\n", c->a1, (int)group_items_matching(c->a1));
}

}  // namespace

// ---- Named operations ----

int tarnil_newsgroups(mlink *m, const char *file) {
  tcp_channel *ch = m ? m->link : nullptr;
  char path[NINI_TEXT_SIZE];
  FILE *f = nullptr;
  // This text stands when the name is refused before any open; a failed open replaces it with the
  // system's reason.
  const char *why = "not a file name inside the home folder";
  if (tarnil_home_name_ok(file)) {
    f = DFOPEN(nini_home_file(file, path), "rb");
    if (!f) why = strerror(errno);
  }
  if (!f) {
    tarnil_printf(ch, "Unable to open (%s) (%s) place file in zarvonews home directory\r\n", file ? file : "", why);
    return 0;
  }
  int set = 0, skipped = 0;
  char line[TARNIL_LINE_SIZE];
  while (fgets(line, (int)sizeof line, f)) {
    char *save = nullptr;
    // Only tabs and line ends separate, so a title may hold blanks. A run of tabs counts as one:
    // "misc.test", two tabs, "A title" gives the name misc.test and the title "A title". A further
    // tab cuts the title short.
    char *name = strtok_r(line, "\t\r\n", &save);
    char *title = name ? strtok_r(nullptr, "\t\r\n", &save) : nullptr;
    // These lines count neither as set nor as skipped; skipped is kept for names without a gid.
    if (!name || !title || strstr(title, "No description.")) continue;
    int gid = group_find(name);
    if (gid < 0) {
      skipped++;
      continue;
    }
    group_set_title(gid, title);
    // Progress is reported at the 1st, 101st, 201st title and so on, not for each one.
    if (++set % 100 == 1) tarnil_printf(ch, "Set %d titles\r\n", set);
  }
  DFCLOSE(f);
  tarnil_printf(ch, "Finished file, Set %d titles, skipped %d unknown groups\r\n", set, skipped);
  group_namegid_save();
  return 1;
}

int tarnil_group_merge(mlink *m) {
  tcp_channel *ch = m ? m->link : nullptr;
  char path[NINI_TEXT_SIZE];
  nini_home_file("active.dat", path);
  FILE *f = DFOPEN(path, "rb");
  if (!f) {
    tarnil_printf(ch, "  group_merge could not open (%s) %s\r\n", path, strerror(errno));
    return 0;
  }
  int lines = 0, known = 0, added = 0;
  char line[TARNIL_LINE_SIZE];
  while (fgets(line, (int)sizeof line, f)) {
    const char *words[9];
    int count = 0;
    char *save = nullptr;
    // Cuts line in place, so words points into it and holds only until the next fgets. Words past
    // the ninth are ignored.
    for (char *w = strtok_r(line, " \t\r\n", &save); w && count < 9; w = strtok_r(nullptr, " \t\r\n", &save))
      words[count++] = w;
    if (count < 1) continue;
    lines++;
    // The second word is the high mark, 100 when the line has only a name. The fourth word makes
    // the group moderated when it starts with "m": "comp.x 500 1 m" gives high 500 and moderated,
    // and the third word is not used.
    int high = count > 1 ? tarnil_num(words[1]) : 100;
    int moderated = count >= 4 && words[3][0] == 'm';
    int gid = group_find(words[0]);
    // An existing group keeps its marks; only a name without a record is made.
    if (gid >= 0) known++;
    // A name that has a gid but no group record goes on to be created, so it counts both as known
    // and as added.
    if (gid >= 0 && group_exists(gid)) continue;
    added++;
    gid = -1;
    // The mark is applied only when the creation succeeded and gave a gid.
    if (group_create(words[0], moderated, &gid, "") && gid >= 0) group_start_after(gid, high);
  }
  DFCLOSE(f);
  tarnil_printf(ch, "  Merge completed, %d groups in file, %d names known, %d new groups added (%s)\r\n", lines, known,
                added, path);
  return 1;
}

// Looks up the marks and the item count and reports them; it changes nothing itself.
int tarnil_group_index(mlink *m, const char *group) {
  tcp_channel *ch = m ? m->link : nullptr;
  int gid = -1, low = 0, high = 0, count = 0;
  if (!tarnil_group_range(group, &gid, &low, &high, &count)) {
    tarnil_printf(ch, " Sorry no such group (%s)\r\n", group);
    return 0;
  }
  tarnil_printf(ch, " group_index: (%s) min=%d max=%d nitems=%d \r\n", group, low, high, count);
  return 1;
}

namespace {

// The stored head without its Newsgroups and Message-ID lines (and their continuations), then
// the copy's own two; 1 when all was written.
int write_copy_head(FILE *f, const char *head, const char *to) {
  // Kept from one line to the next, because a continuation shares the fate of the header it
  // belongs to. After "Newsgroups: a," a next line " b" is dropped too, and "Subject:" then ends
  // the skipping.
  bool skipping = false;
  for (const char *line = head; *line;) {
    const char *lf = strchr(line, '\n');
    size_t len = lf ? (size_t)(lf - line + 1) : strlen(line);
    // len steps to the next line while text leaves out the line end, so each kept line goes out
    // with CRLF however it was stored. "Subject: x" with a bare LF has len 11 and text 10.
    size_t text = len;
    while (text > 0 && (line[text - 1] == '\n' || line[text - 1] == '\r')) text--;
    if (text == 0) break;  // the blank line that ends the head
    bool continuation = line[0] == ' ' || line[0] == '\t';
    if (!continuation)
      skipping = lib_strnicmp(line, "Newsgroups:", 11) == 0 || lib_strnicmp(line, "Message-ID:", 11) == 0;
    if (!skipping) {
      fwrite(line, 1, text, f);
      fputs("\r\n", f);
    }
    line += len;
  }
  char mid[NLIB_TEXT_SIZE];
  fprintf(f, "Message-ID: %s\r\n", news_make_mid(mid));
  // The second CRLF is the blank line that ends the head. The loop stops before the stored one, so
  // it must be written here, ahead of the body.
  fprintf(f, "Newsgroups: %s\r\n\r\n", to);
  // The error mark of a stream stays set, so one test covers the writes above. Data still in the
  // buffer is tested when copy_one closes the file.
  return !ferror(f);
}

// One article of copy_group through the work file: 1 when it was posted.
int copy_one(tcp_channel *ch, int gid, int number, const char *from, const char *to, const char *path) {
  int length = 0, total = 0;
  char err[ITEM_TEXT_SIZE] = "";
  // The head belongs to this function until item_free_text, which has to run on the failed open as
  // well.
  char *head = item_get_head(gid, number, &length, &total, err);
  if (!head) return 0;
  tarnil_printf(ch, "Copy Item %s:%d\n", from, number);
  // Mode "wb" empties the work file, so nothing of a longer article before it remains behind this
  // one.
  FILE *f = DFOPEN(path, "wb");
  if (!f) {
    item_free_text(head);
    tarnil_printf(ch, "Post failed could not write (%s) %s\n", path, strerror(errno));
    return 0;
  }
  int ok = write_copy_head(f, head, to);
  item_free_text(head);
  if (ok && !tarnil_copy_body(gid, number, f, err)) {
    tarnil_printf(ch, "get body failed %s:%d %s\n", from, number, err);
    DFCLOSE(f);
    return 0;
  }
  // The close stands first so that it runs even when the head failed. Its result matters too, as
  // the last buffered bytes are written there. Posting comes after it, since getmail_post_item is
  // given the path and not the stream.
  if (DFCLOSE(f) != 0 || !ok) {
    tarnil_printf(ch, "Post failed could not write (%s)\n", path);
    return 0;
  }
  char reason[GETMAIL_TEXT] = "";
  if (getmail_post_item(path, "admin", "none", reason)) return 1;
  tarnil_printf(ch, "Post failed %s\n", reason);
  return 0;
}

}  // namespace

// Returns 1 only when the whole body reached f. The caller keeps f open and closes it, and err
// must have room for ITEM_TEXT_SIZE characters.
int tarnil_copy_body(int gid, int number, FILE *f, char *err) {
  err[0] = 0;
  int not_fetched = 0;
  ReadHandle *h = item_body_open(gid, number, nullptr, &not_fetched, err);
  if (!h) return 0;
  std::string chunk(33000, '\0');
  int fault = 0, n = 0, whole = 1;
  while ((n = db_read_data(h, chunk.data(), 32999, &fault, err)) > 0)
    if (fwrite(chunk.data(), 1, (size_t)n, f) != (size_t)n) {
      lib_snprintf(err, ITEM_TEXT_SIZE, "write failed: %s", strerror(errno));
      whole = 0;
      break;
    }
  // The loop ends on 0 as well as on a negative count, so fault is checked to tell a broken read
  // from the true end. After a failed write, err already holds the reason and this part is passed
  // over.
  if (whole && (n < 0 || fault)) {
    IdxRec rec{};
    char why[IDX_TEXT_SIZE] = "", info[DB_TEXT_SIZE] = "", name[GROUP_TEXT_SIZE] = "";
    // The index is asked only to name the bucket in the log line, -1 when it has no entry for the
    // number.
    int bucket = idx_get(gid, number, &rec, why) ? rec.body_bucket : -1;
    idx_release(&rec);
    emsg("Error reading bkt=%d datax55 %s:%d (%s) %s\n", bucket, group_name(gid, name), number, err, db_read_info(h, info));
    whole = 0;
  }
  // Must follow the log call above, which still reads from h.
  item_body_close(h);
  // Half a body would go out as if it were the article: the caller skips it.
  return whole;
}

int tarnil_copy_group(mlink *m, const char *from, const char *to) {
  tcp_channel *ch = m ? m->link : nullptr;
  int gid = -1, low = 0, high = 0, count = 0;
  // The marks are taken once, before the walk. Articles that arrive during the copy with numbers
  // above high are left out, so copying a group onto itself does not chase its own copies.
  if (!tarnil_group_range(from, &gid, &low, &high, &count)) {
    tarnil_printf(ch, "could not find (%s)\n", from);
    return 0;
  }
  tarnil_printf(ch, "Copy group (%s) %d to (%s), min=%d max=%d\r\n", from, gid, to, low, high);
  // A work file of this copy's own: copies at once never share one.
  char path[NINI_TEXT_SIZE + 20];
  nini_home_file("copy.XXXXXX", path);
  // Creates the file and puts the unique name into path in place of the X characters. Only the
  // name is needed afterwards, since copy_one opens the file anew for each article, so the
  // descriptor is closed at once.
  int fd = mkstemp(path);
  if (fd < 0) {
    tarnil_printf(ch, "Post failed could not make a work file: %s\n", strerror(errno));
    return 0;
  }
  close(fd);
  int copied = 0;
  // The comma makes the function return 1 whatever copy_one gave, so an article that fails is left
  // out of the count but does not end the walk.
  tarnil_walk(gid, low, high, [&](int number) { return copied += copy_one(ch, gid, number, from, to, path), 1; });
  remove(path);
  tarnil_printf(ch, "Coppied %d messages\n", copied);
  return 1;
}

// ---- The rows ----

const tarnil_row tarnil_group_rows[] = {
    {"newgroup", row_newgroup, 0},
    {"rmgroup", row_rmgroup, 0},
    {"create_groups", row_create_groups, 0},
    {"newsgroups", row_newsgroups, 0},
    {"group_merge", row_group_merge, 0},
    {"copy_group", row_copy_group, 0},
    {"showgroups", row_showgroups, 0},
    {"showbiggroups", row_showbiggroups, 0},
    {"showread", row_showread, 0},
    {"setread", row_setread, 0},
    {"setunread", row_setunread, 0},
    {"empty_count", row_empty_count, 0},
    {"validgroups", row_validgroups, 0},
    {"isxover", row_isxover, 0},
    {"groupindex", row_groupindex, 0},
    {"total_items", row_total_items, 0},
    {nullptr, nullptr, 0},
};
