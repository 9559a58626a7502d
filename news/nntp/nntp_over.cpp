// The overview and header commands of the NNTP service: XOVER, XOFIND (OFIND), XHDR, XPAT and
// TESTING over a range of the current group, and the range forms they share.
#include <stdio.h>
#include <string.h>

#include <string>

#include "news/intake/item.h"
#include "news/link/mlink.h"
#include "news/nntp/nntp.h"
#include "news/nntp/nntp_int.h"
#include "news/nntp/nntp_read.h"
#include "news/settings/nini.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "news/store/index.h"
#include "news/store/xhash.h"
#include "news/store/xover.h"
#include "runtime/emsg.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_path.h"
#include "runtime/lib_text_split.h"
#include "runtime/lstat.h"

namespace {

enum {
  XOVER_SLOT = 9,
  WALK_GUARD = 100000000,   // numbers one reply may walk
  OVER_LINE_ROOM = 4000,    // room for one overview line
  // Search words taken from one XOFIND line; further ones are ignored.
  XOFIND_WORDS = 10,
  // Characters kept of one search word; the rest is cut off.
  XOFIND_WORD_MAX = 280,
  // Most columns split out of one overview line when a header is looked up there.
  HEADER_PARTS = 20,
};

// The g_xover_max throttle: at most the last that many numbers.
void throttle(mlink *m, int *low, int high, const char *what) {
  int max = nini_int(m, NINI_G_XOVER_MAX);
  // The difference is taken in 64 bits, since the ends come from client text and could overflow an
  // int. A setting of 0 or less means no throttle.
  if (max > 0 && (long long)high - *low > max) {
    *low = high - max;
    imsg("%s range throttled to %d-%d\n", what, *low, high);
  }
}

// Walks the live numbers low..high of gid, calling each(number, count) until it answers false.
// A walk past the guard ends this reply with an error line; the server goes on.
template <class Each>
void walk(int gid, int low, int high, const char *range, Each each) {
  // An empty range is normal, not an error: asking 200-300 of a group that ends at 180 gives low
  // 200 and high 180, and the reply is then just its status and dot lines.
  if (high < low || high <= 0) return;
  idx_cursor c;
  // The cursor stands one before the first number wanted, so that the first idx_next can give low
  // itself. Every way out of the loop is a break, so that the cursor is freed below.
  idx_cursor_init(&c, gid, low - 1);
  int n = 0;
  for (int count = 1; idx_next(&c, &n, high, __FILE__, __LINE__); count++) {
    if (count > WALK_GUARD) {
      char name[GROUP_TEXT_SIZE];
      emsg("Infinite loop in idx_next, num=%d, group=(%s), range=(%s)\n", n, group_name(gid, name), range);
      break;
    }
    if (!each(n, count)) break;
  }
  idx_cursor_free(&c);
}

// The range of a command in the current group: 411 without one; the pull stand-in first when
// trigger. 1, or 0 after the refusal.
int command_range(mlink *m, const char *range, bool trigger, int *gid, int *low, int *high) {
  if (trigger && m->group >= 0) nntp_pull_keep(m->group);
  int by_id = 0;
  // The by_id answer is dropped: for a message-id the range already comes back as one number in
  // the article's own group, which the callers walk like any other.
  return nntp_range(m, range, gid, low, high, &by_id);
}

// Appends the overview line of (gid, n) to the reply; 0 when there is none.
int add_over_line(nntp_out *o, int gid, int n, char (*words)[NNTP_LINE_SIZE], int nwords) {
  // The line is written straight into the reply buffer. It counts only once fill moves past it, so
  // a line the words reject is simply overwritten by the next one.
  char *at = nntp_out_room(o, OVER_LINE_ROOM);
  int len = 0;
  if (!xover_get(gid, n, at, OVER_LINE_ROOM, &len) || len <= 0) return 0;
  if (words && !nntp_xofind_match(at, words, nwords)) return 0;
  o->fill += len;
  return 1;
}

}  // namespace

// ---- Ranges ----

int nntp_range(mlink *m, const char *range, int *gid, int *low, int *high, int *by_id) {
  *by_id = 0;
  range = range ? range : "";
  // A message-id names its article wherever it lies: it needs no group and moves no article.
  if (m->group < 0 && range[0] != '<') {
    nntp_printf(m, "411 not currently in group\r\n");
    return 0;
  }
  if (nntp_login_dropped(m)) return 0;
  if (range[0] == '<') {
    int g = -1, n = 0;
    // An article the session may not read gets the same reply as one that does not exist, so the
    // client cannot tell the two apart.
    if (!hist_lookup(range, &g, &n, 1) || !nntp_can_read_article(m, g, n)) {
      nntp_printf(m, "430 no such article found %.200s\r\n", range);
      return 0;
    }
    *gid = g;
    *low = *high = n;
    *by_id = 1;
    return 1;
  }
  *gid = m->group;
  int glow = 0, ghigh = 0, count = 0;
  // Only the forms with a dash are held to these limits. In a group holding 150 to 180, "100-200"
  // becomes 150-180 and "160-" becomes 160-180, while a plain "100" stays 100 and the walk finds
  // nothing there.
  group_settled_range(m->group, &glow, &ghigh, &count);
  // No range means the current article; when that is 0 or less, the walk lists nothing.
  if (!range[0]) {
    *low = *high = m->article;
    return 1;
  }
  int first = nntp_number(range);
  const char *dash = strchr(range, '-');
  if (!dash) {
    *low = *high = first;
    return 1;
  }
  *low = first < glow ? glow : first;
  if (dash[1]) {
    int last = nntp_number(dash + 1);
    *high = last > ghigh ? ghigh : last;
  } else {
    *high = ghigh;
  }
  return 1;
}

// ---- Matching ----

int nntp_xpat_match(const char *patterns, const char *value) {
  // Works on a copy because lib_strtok cuts the text it splits, and the same patterns are used
  // again for the next article. One matching pattern is enough; with no patterns nothing matches.
  char copy[NNTP_LINE_SIZE];
  lib_ncpy(copy, patterns ? patterns : "", NNTP_LINE_MAX);
  char *cursor = nullptr;
  for (char *p = lib_strtok(copy, " \t\r\n", &cursor); p; p = lib_strtok(nullptr, " \t\r\n", &cursor))
    if (lib_wild(p, value)) return 1;
  return 0;
}

// The words must come in lower case, since only the line is lowered here. They are looked for in
// the whole overview line, not in one field, and one hit is enough; a count of 0 matches nothing.
int nntp_xofind_match(const char *line, char words[][NNTP_LINE_SIZE], int count) {
  char lower[NNTP_LINE_SIZE];
  lib_ncpy(lower, line, NNTP_LINE_MAX);
  lib_str_lower(lower);
  // An empty word is passed over because strstr finds it in every line.
  for (int i = 0; i < count; i++)
    if (words[i][0] && strstr(lower, words[i])) return 1;
  return 0;
}

namespace {

// The value of the header name in a stored head, over its continuation lines; "" when absent.
std::string head_value(const char *head, const char *name) {
  size_t n = strlen(name);
  for (const char *line = head; *line;) {
    const char *next = strchr(line, '\n');
    // The colon must follow the name directly, so that asking for "Date" does not take a longer
    // name that begins with it. The first header that fits wins.
    if (lib_strnicmp(line, name, (int)n) == 0 && line[n] == ':') {
      const char *v = line + n + 1;
      while (*v == ' ' || *v == '\t') v++;
      // The end moves on while the next line starts with a space or tab. From "Subject: a\r\n
      // b\r\nFrom: x" the raw value is "a\r\n b", and xover_field_text then gets it with the inner
      // line break still in it.
      const char *end = next;
      while (end && (end[1] == ' ' || end[1] == '\t')) end = strchr(end + 1, '\n');
      std::string raw = end ? std::string(v, (size_t)(end - v)) : std::string(v);
      while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.pop_back();
      return xover_field_text(raw.c_str());
    }
    if (!next) break;
    line = next + 1;
  }
  return "";
}

}  // namespace

// A negative field means the overview does not carry the header, so the stored head is read
// instead, which costs an article read for each number. A header that is present but empty gives
// 0, the same as a missing one.
int nntp_header_value(int gid, int number, int field, const char *name, std::string *value) {
  value->clear();
  if (field < 0) {
    int len = 0, total = 0;
    char err[ITEM_TEXT_SIZE] = "";
    char *head = item_get_head(gid, number, &len, &total, err);
    if (head) {
      *value = head_value(head, name);
      item_free_text(head);
    }
  } else {
    char line[OVER_LINE_ROOM];
    int len = 0;
    if (xover_get(gid, number, line, sizeof line, &len) && len > 0) {
      char *parts[HEADER_PARTS + 1];
      int n = lib_split_char(line, parts, "\t", HEADER_PARTS);
      // Column 0 is the article number, so field 0 is in column 1. The cut at the line end matters
      // for the last column, which may still carry it.
      if (field + 1 < n && parts[field + 1]) value->assign(parts[field + 1], strcspn(parts[field + 1], "\r\n"));
    }
  }
  // Released only after the value has been copied, and before the caller writes anything to the
  // client.
  xhash_thread_release();
  return !value->empty();
}

// ---- XOVER and XOFIND ----

int nntp_cmd_xover(mlink *m, const char *arg, const char *line) {
  lstat_mark mark;
  lstat_start(&mark, XOVER_SLOT);
  int nohead = nini_int(m, NINI_G_LIMIT_NOHEAD);
  // Set only for the length of this reply. nntp_xover comes back here after a refusal too, so the
  // mark is taken off on every path.
  if (nohead) m->uncounted = 1;
  int r = nntp_xover(m, arg, line, 0);
  if (nohead) m->uncounted = 0;
  lstat_stop(&mark, XOVER_SLOT);
  return r;
}

// Goes straight to nntp_xover, so the timing slot and the uncounted mark of XOVER are not applied
// here.
int nntp_cmd_xofind(mlink *m, const char *arg, const char *line) { return nntp_xover(m, arg, line, 1); }

// Everything that can refuse comes before the 224 line is queued, since no other status can follow
// it. The group is the one the range gives, not m->group: a message-id may lead to another group.
int nntp_xover(mlink *m, const char *, const char *line, int filter) {
  if (!nntp_limit_check(m, 0)) return 0;
  char range[NNTP_LINE_SIZE];
  lib_str_word(range, line, 2);
  int gid = 0, low = 0, high = 0;
  if (!command_range(m, range, true, &gid, &low, &high)) return 0;
  char(*words)[NNTP_LINE_SIZE] = nullptr;
  int nwords = 0;
  char word_list[XOFIND_WORDS][NNTP_LINE_SIZE];
  if (filter) {
    char copy[NNTP_LINE_SIZE];
    lib_ncpy(copy, line, NNTP_LINE_MAX);
    char *parts[XOFIND_WORDS + 3];
    int n = lib_split(copy, parts, " \t\r\n", XOFIND_WORDS + 3);
    // Words 0 and 1 are the command and the range. A word left empty by the unescaping does not
    // advance nwords, so its slot is used again.
    for (int i = 2; i < n && nwords < XOFIND_WORDS; i++) {
      char plain[NNTP_LINE_SIZE];
      lib_str_unescape_plus(parts[i], plain);
      lib_ncpy(word_list[nwords], plain, XOFIND_WORD_MAX);
      lib_str_lower(word_list[nwords]);
      if (word_list[nwords][0]) nwords++;
    }
    // Set even when no word was given: XOFIND without words then lists nothing, whereas a null
    // pointer would list every line.
    words = word_list;
  }
  throttle(m, &low, high, "xover");

  char name[GROUP_TEXT_SIZE];
  group_name(gid, name);
  nntp_out o;
  nntp_out_begin(&o, m);
  // Keeps room for a whole line: at most 30000 bytes wait before each article, and 30000 + 4000
  // fits in 35000. So nntp_out_room does not send by itself, and the sending happens below, after
  // the release.
  o.flush_at = 30000;
  nntp_out_printf(&o, "224 overview information follows\r\n");
  walk(gid, low, high, range, [&](int n, int count) {
    // Counts start at 1, so this comes at the 3rd, 1003rd and 2003rd article, and a reply of one
    // or two articles skips it.
    if (count % 1000 == 3) mlink_touch(m);
    if (count % 100 == 3) {
      char status[MLINK_TEXT];
      lib_snprintf(status, sizeof status, "Xover %d (%d-%d) %s", n, low, high, name);
      mlink_set_status(m, status);
    }
    add_over_line(&o, gid, n, words, nwords);
    if (o.fill <= o.flush_at) return true;
    // Released before the flush, because the write may wait on a slow client.
    xhash_thread_release();
    bool alive = nntp_out_flush(&o);
    mlink_touch(m);
    // False once the client has gone, which ends the walk; the buffer is still released by
    // nntp_out_end.
    return alive;
  });
  xhash_thread_release();
  nntp_out_add(&o, ".\r\n", 3);
  nntp_out_end(&o);
  return 1;
}

// ---- XHDR and XPAT ----

namespace {

// The header lines of a range: "number value" for each article with a value that keep takes.
template <class Keep>
void header_lines(mlink *m, nntp_out *o, int gid, int low, int high, const char *range, char *header,
                  Keep keep) {
  char name[NNTP_LINE_SIZE];
  lib_ncpy(name, header, NNTP_LINE_MAX);
  // The client may write the name with its colon; head_value looks for the bare name and tests the
  // colon itself.
  name[strcspn(name, ":")] = 0;
  int field = xover_field_index(header);
  walk(gid, low, high, range, [&](int n, int count) {
    if (count % 1000 == 3) mlink_touch(m);
    std::string value;
    // An article without the header, or one that keep rejects, is skipped and the walk goes on;
    // only a lost client stops it.
    if (!nntp_header_value(gid, n, field, name, &value) || !keep(value.c_str())) return true;
    std::string line = std::to_string(n) + " " + value + "\r\n";
    return nntp_out_add(o, line.data(), (int)line.size()) != 0;
  });
  xhash_thread_release();
}

}  // namespace

namespace {

// XHDR (limited: the pull stand-in and the g_xover_max throttle) and XPAT: "number value" lines
// of the range whose value keep takes.
template <class Keep>
int header_reply(mlink *m, char *header, const char *range, bool limited, const char *status, Keep keep) {
  int gid = 0, low = 0, high = 0;
  // A refusal has already been sent when this fails, so it must come before the status line is
  // queued.
  if (!command_range(m, range, limited, &gid, &low, &high)) return 0;
  imsg("xhdr range %d-%d (%s)\n", low, high, range);
  if (limited) throttle(m, &low, high, "xhdr");
  nntp_out o;
  nntp_out_begin(&o, m);
  nntp_out_add(&o, status, (int)strlen(status));
  header_lines(m, &o, gid, low, high, range, header, keep);
  nntp_out_add(&o, ".\r\n", 3);
  nntp_out_end(&o);
  return 1;
}

}  // namespace

int nntp_cmd_xhdr(mlink *m, const char *, const char *line) {
  char header[NNTP_LINE_SIZE], range[NNTP_LINE_SIZE];
  lib_str_word(header, line, 2);
  lib_str_word(range, line, 3);
  imsg("raw (%s)\n", line);
  imsg("raw want(%s)(%s)\n", header, range);
  imsg("raw range(%s) (%s)\n", range, header);
  return header_reply(m, header, range, true, "221 headers follow\r\n", [](const char *) { return true; });
}

int nntp_cmd_xpat(mlink *m, const char *, const char *line) {
  char header[NNTP_LINE_SIZE], range[NNTP_LINE_SIZE], patterns[NNTP_LINE_SIZE];
  lib_str_word(header, line, 2);
  lib_str_word(range, line, 3);
  // The patterns are all the text after the third word, so several can be given, separated by
  // blanks.
  lib_str_after_words_ws(patterns, line, 3);
  imsg("raw range(%s) (%s) wild (%s)\n", range, header, patterns);
  if (nini_int(m, NINI_G_XPAT_DISABLE)) {
    nntp_printf(m, "500 xpat command disabled\r\n");
    return 0;
  }
  // The lambda holds patterns by reference, which is fine because header_reply finishes the whole
  // walk before it returns.
  return header_reply(m, header, range, false, "221 matching headers follow\r\n",
                      [&](const char *value) { return nntp_xpat_match(patterns, value) != 0; });
}

// ---- TESTING ----

int nntp_cmd_testing(mlink *m, const char *, const char *line) {
  if (!nntp_limit_check(m, 0)) return 0;
  char range[NNTP_LINE_SIZE];
  lib_str_word(range, line, 2);
  int gid = 0, low = 0, high = 0;
  if (!command_range(m, range, true, &gid, &low, &high)) return 0;
  nntp_out o;
  nntp_out_begin(&o, m);
  o.flush_at = 30000;
  nntp_out_printf(&o, "224 overview information follows\r\n");
  // This trace goes to the server's standard output, not to the client. A number is printed even
  // when it has no overview line to send.
  printf("testing: idx_start %d\n", low);
  walk(gid, low, high, range, [&](int n, int) {
    printf("testing: idx_loop %d\n", n);
    add_over_line(&o, gid, n, nullptr, 0);
    if (o.fill > o.flush_at) {
      xhash_thread_release();
      nntp_out_flush(&o);
    }
    return true;
  });
  printf("testing: finished\n");
  xhash_thread_release();
  nntp_out_add(&o, ".\r\n", 3);
  nntp_out_end(&o);
  return 1;
}
