// The group page: overview lines folded into rows by thread and multi-part post, the "seen"
// marks, the page navigation loop and the row loop with its sorts.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "common/webio.h"
#include "news/settings/nini.h"
#include "news/web/lumbrin.h"
#include "news/web/lumbrin_images.h"
#include "runtime/decode.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_escape.h"
#include "runtime/lib_mail.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/lib_url.h"

namespace {

// Turns the overview lines the server sends for a group or a search into the rows of a page. The
// list command takes the group's range, sends one query, folds the reply into an array on its own
// stack and shows the template. While the template is shown, its loops call back for the page
// links and the rows, and find the array, the range and the seen mark in the request. They get
// rows only while the list command is still running, because it frees the array and clears the
// pointer before it returns.
constexpr int k_fields = 20;
constexpr int k_line = 16000;
// How many article numbers on either side of the page are read to find missing parts of its posts.
constexpr int k_second_pass = 1000;
// Above this many articles the page is told the group is large; a fast subject search also looks
// back only this far from the newest number.
constexpr int k_large_group = 10000;

// Takes off one "re:" in any case and the spaces around it. A second one stays, so "Re: Re: x" is
// compared as "Re: x".
const char *skip_re(const char *s) {
  while (*s == ' ') s++;
  if (lib_strnicmp(s, "re:", 3) == 0) s += 3;
  while (*s == ' ') s++;
  return s;
}

// The position of c searched backwards from the end down to position 3; -1 when none.
int bracket_at(const char *a, char c) {
  for (int i = (int)strlen(a) - 1; i >= 3; i--)
    if (a[i] == c) return i;
  return -1;
}

// The copy belongs to the row and is freed with it. A null text becomes an empty one, so the sorts
// can read these fields without a test.
char *dup_text(const char *text) { return DSTRDUP(text ? text : ""); }

// Cuts the line in place, so the fields point into it and live as long as it does. Empty fields
// keep their position, and whatever follows the twentieth is dropped.
int split_tabs(char *line, char **field) {
  int n = 0;
  char *p = line;
  while (n < k_fields) {
    field[n++] = p;
    char *tab = strchr(p, '\t');
    if (!tab) break;
    *tab = 0;
    p = tab + 1;
  }
  return n;
}

// Besides returning the value, it leaves the full setting name in name, which callers then use to
// write the same setting. The group is cut at 900 characters so that the word behind it still
// fits.
const char *setting_of(lbr_request *r, const char *group, const char *word, char *name) {
  lib_snprintf(name, LBR_TEXT, "%.900s/%s", group, word);
  return lumbrin_user_get(r, name);
}

int row_total(const lbr_row &row) {
  char name[LBR_TEXT], file[101];
  int part = 1, total = 1;
  lib_subject_part(row.subject, name, file, &part, &total);
  return total;
}

// Compares the parts folded into the row with the total its subject announces: a row with 3 lines
// whose subject says "(1/5)" is incomplete. A row that took in no part of a multi-part post does
// not qualify.
bool incomplete(const lbr_row &row) { return row.partial && row.count < row_total(row); }

// A page opened from another site's link is shown, but changes nothing the user keeps: it may
// not add a group to their list, move their seen marks or choose their sort.
bool own_site(lbr_request *r) {
  const lbr_plug *plug = lbr_plug_get();
  // A server that fills in no such check has its requests treated as coming from its own pages.
  return !plug->cross_site || !plug->cross_site(r->m);
}

// Cuts text to at most n - 1 bytes without leaving half a UTF-8 character at its end.
char *utf8_cut(char *out, const char *text, int n) {
  lib_ncpy(out, text, n);
  int len = (int)strlen(out);
  // Steps back over at most three continuation bytes to the lead byte and compares the length it
  // calls for with the bytes present. For a text ending in E2 82 the lead byte is 2 from the end
  // but needs 3, so both bytes go; a complete character stays.
  for (int back = 1; back <= 3 && back <= len; back++) {
    unsigned char c = (unsigned char)out[len - back];
    if ((c & 0xC0) == 0x80) continue;
    int need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (need > back) out[len - back] = 0;
    break;
  }
  return out;
}

// out: LBR_TEXT bytes.
char *decoded_header(const char *value, char *out) {
  lib_ncpy(out, value ? value : "", 500);
  decode_header_words(out, LBR_TEXT);
  return out;
}

// Gives the sort functions a text without its leading mark, so that a quoted and an unquoted name
// sort together. At most one of each character is skipped, and a second of 0 means there is none.
const char *skip_chars(const char *s, char first, char second) {
  if (*s == first) s++;
  if (second && *s == second) s++;
  return s;
}

// Reads the reply's data lines into rows. In a subject search lines without the text are
// skipped; skip_lo..skip_hi are numbers the first pass already read (0 0: none).
void read_lines(lbr_request *r, const char *must_hold, int fold_only, int skip_lo, int skip_hi, int *first,
                int *last) {
  char line[k_line];
  bool any = false;
  // Ends at the lone dot or when the link gives no more lines; rows gathered until then stay.
  while (lbr_link_line(r, line, (int)sizeof line) && strcmp(line, ".") != 0) {
    const char *text = line[0] == '.' ? line + 1 : line;
    if (must_hold && must_hold[0] && !lib_stristr(text, must_hold)) continue;
    int number = atoi(text);
    // The second pass covers the page's own numbers again. Counting those lines twice would make
    // an incomplete post look complete.
    if (fold_only && number >= skip_lo && number <= skip_hi) continue;
    // Only the first pass sets these numbers, so the wider reading for missing parts does not
    // shift the page links.
    if (!fold_only) {
      if (!any) *first = number;
      *last = number;
      any = true;
    }
    lbr_row_add(r->rows, &r->row_count, text, fold_only);
  }
}

}  // namespace

// ---- Rows ----

int lbr_same_thread(const char *a, const char *b, int *part) {
  *part = 0;
  a = skip_re(a ? a : "");
  b = skip_re(b ? b : "");
  // Equal subjects are replies in one thread, not parts, so the part flag stays 0.
  if (lib_stricmp(a, b) == 0) return 1;
  // Looks for the last '(' and, if that is missing or too near the start, the last '['. It must
  // stand at position 5 or later and be followed by a positive number. "photos.zip (2/5)" has it
  // at 11.
  int at = bracket_at(a, '(');
  if (at < 5) at = bracket_at(a, '[');
  if (at < 5 || atoi(a + at + 1) <= 0) return 0;
  // The other subject needs the same text up to the bracket, here with case. "photos.zip (1/5)"
  // shares the first 11 characters with "photos.zip (2/5)", so the two are parts of one post.
  if ((int)strlen(b) < at || strncmp(a, b, (size_t)at) != 0) return 0;
  *part = 1;
  return 1;
}

// Folds one overview line into the row it belongs to or opens a new row. 0 means the line had
// fewer than seven fields or the array was full; a full array still takes lines that fold into
// existing rows.
int lbr_row_add(lbr_row *rows, int *count, const char *text, int fold_only) {
  std::string copy(text ? text : "");
  char *field[k_fields];
  int n = split_tabs(copy.data(), field);
  if (n < 7) return 0;
  std::string search_group;
  int search_number = 0;
  double score = 0;
  for (int i = 7; i < n; i++) {
    // A search reply names the article's group and number in an extra field: "fts_group:
    // rec.humor:512" gives the group rec.humor and the number 512, which then replaces the line's
    // own number in the row.
    if (strncmp(field[i], "fts_group: ", 11) == 0) {
      const char *g = field[i] + 11;
      const char *colon = strchr(g, ':');
      search_group.assign(g, colon ? (size_t)(colon - g) : strlen(g));
      if (colon) search_number = atoi(colon + 1);
    } else if (strncmp(field[i], "fts_score: ", 11) == 0) {
      score = atof(field[i] + 11);
    }
  }
  int bytes = atoi(field[6]);
  for (int i = 0; i < *count; i++) {
    int part = 0;
    if (!lbr_same_thread(field[1], rows[i].subject, &part)) continue;
    // While looking for missing parts, a plain reply with the same subject must not raise the
    // count, which was taken from the page alone.
    if (fold_only && !part) return 1;
    rows[i].count++;
    rows[i].partial = part;
    rows[i].bytes += bytes;
    return 1;
  }
  // The second pass only completes rows of the page; articles from outside its range open none.
  if (fold_only) return 1;
  if (*count >= LBR_ROWS_USED) return 0;
  lbr_row &row = rows[(*count)++];
  row = lbr_row{};
  row.search_group = search_group.empty() ? nullptr : dup_text(search_group.c_str());
  row.subject = dup_text(field[1][0] ? field[1] : "(blank)");
  row.from = dup_text(field[2]);
  row.date = dup_text(field[3]);
  row.bytes = bytes;
  row.lines = n > 7 ? atoi(field[7]) : 0;
  row.score = score;
  row.number = search_group.empty() ? atoi(field[0]) : search_number;
  row.count = 1;
  return 1;
}

int lbr_any_incomplete(const lbr_row *rows, int count) {
  for (int i = 0; i < count; i++)
    if (incomplete(rows[i])) return 1;
  return 0;
}

namespace {
// Blanking the row after freeing makes a second call on it harmless.
void row_free(lbr_row &row) {
  for (char **t : {&row.description, &row.subject, &row.from, &row.date, &row.search_group})
    if (*t) DFREE(*t);
  row = lbr_row{};
}
}  // namespace

// Closes the gaps in place and keeps the order. The caller has to take over the returned count,
// since the slots behind it are blank.
int lbr_hide_partial(lbr_row *rows, int count) {
  int kept = 0;
  for (int i = 0; i < count; i++) {
    if (incomplete(rows[i])) {
      row_free(rows[i]);
      continue;
    }
    if (kept != i) {
      rows[kept] = rows[i];
      // The texts now belong to the lower slot; without blanking the old one, both would free the
      // same pointers.
      rows[i] = lbr_row{};
    }
    kept++;
  }
  return kept;
}

int lbr_rows_free(lbr_row *rows, int *count) {
  if (rows)
    for (int i = 0; i < *count; i++) row_free(rows[i]);
  *count = 0;
  return 1;
}

void lbr_sort_rows(lbr_row *rows, int count, const char *sort) {
  std::string s(sort ? sort : "");
  // The page prints the array from its end, so each order here is the reverse of what the reader
  // sees: sizes rise here and the largest comes first, subjects fall and A comes first. Scores are
  // compared in whole thousandths, so 1.2341 and 1.2344 count as equal. Any unknown word, "date"
  // among them, sorts by article number.
  auto by = [&](auto less) { std::stable_sort(rows, rows + count, less); };
  if (s == "size") {
    by([](const lbr_row &a, const lbr_row &b) { return a.bytes < b.bytes; });
  } else if (s == "subject") {
    by([](const lbr_row &a, const lbr_row &b) {
      return lib_stricmp(skip_chars(a.subject, ' ', 0), skip_chars(b.subject, ' ', 0)) > 0;
    });
  } else if (s == "from") {
    by([](const lbr_row &a, const lbr_row &b) {
      return lib_stricmp(skip_chars(a.from, '"', '<'), skip_chars(b.from, '"', '<')) > 0;
    });
  } else if (s == "parts") {
    by([](const lbr_row &a, const lbr_row &b) { return a.count < b.count; });
  } else if (s == "fts") {
    by([](const lbr_row &a, const lbr_row &b) { return (long long)(a.score * 1000) < (long long)(b.score * 1000); });
  } else {
    by([](const lbr_row &a, const lbr_row &b) { return a.number < b.number; });
  }
}

// ---- Text functions ----

char *lbr_date_short(const char *date, char *out) {
  const char *d = date ? date : "";
  // Skips a weekday such as "Sat, ", so that the text starts with the day of the month. A date
  // without one is taken from its beginning.
  if (strlen(d) > 5 && d[3] == ',') d += 5;
  lib_ncpy(out, d, 11);
  return out;
}

char *lbr_from_name(const char *from, char *out) {
  out[0] = 0;
  const char *f = from ? from : "";
  // A quoted name is preferred, and if the closing quote is missing the rest of the text is taken.
  // Next comes a plain name before " <"; anything else is left to the address parser.
  const char *quote = strchr(f, '"');
  if (quote) {
    const char *end = strchr(quote + 1, '"');
    int n = end ? (int)(end - quote - 1) : (int)strlen(quote + 1);
    lib_ncpy(out, quote + 1, std::min(n, 100));
    return out;
  }
  const char *angle = strstr(f, " <");
  if ((isalpha((unsigned char)f[0]) || (unsigned char)f[0] >= 0x80) && angle) {
    lib_ncpy(out, f, std::min((int)(angle - f), LBR_TEXT - 1));
    return out;
  }
  char copy[LBR_TEXT];
  lib_ncpy(copy, f, LBR_TEXT - 1);
  lib_addr_first(copy, out);
  return out;
}

// Shortens every part but the last to its first letter: "rec.arts.drwho" becomes "r.a.drwho". A
// name without dots stays whole.
char *lbr_short_group(const char *group, char *out) {
  std::string g(group ? group : ""), s;
  size_t at = 0;
  for (;;) {
    size_t dot = g.find('.', at);
    if (dot == std::string::npos) {
      s += g.substr(at);
      break;
    }
    if (dot > at) s += g[at];
    s += '.';
    at = dot + 1;
  }
  lib_ncpy(out, s.c_str(), LBR_TEXT - 1);
  return out;
}

// Returns the first word of the subject that holds ".jpg" or ".gif", in lower case: "Sunset
// Beach.JPG (1/3)" gives "/beach.jpg". When none is found among the first 90 words, the article
// number serves as the name.
char *lbr_image_name(const char *subject, int number, char *out) {
  std::string s(subject ? subject : "");
  const std::string cuts = ", :[]!@<>?'|/{}#$%^&*()+=-\t\"";
  int words = 0;
  size_t at = 0;
  while (at <= s.size() && words < 90) {
    size_t end = s.find_first_of(cuts, at);
    std::string word = s.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!word.empty()) {
      words++;
      for (char &c : word) c = (char)tolower((unsigned char)c);
      if (word.find(".jpg") != std::string::npos || word.find(".gif") != std::string::npos) {
        lib_snprintf(out, LBR_TEXT, "/%s", word.c_str());
        return out;
      }
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  lib_snprintf(out, LBR_TEXT, "/%d", number);
  return out;
}

// ---- Group range, page size, seen marks ----

int lbr_group_range(lbr_request *r, const char *group, int *low, int *high, int *count, int show_error) {
  *low = *high = *count = 0;
  char name[LBR_TEXT], reason[LBR_TEXT * 2] = "", line[LBR_TEXT] = "";
  lbr_cut_eol(group, name, LBR_TEXT);
  if (!lbr_link_send(r, "GROUP %s", name)) {
    lib_ncpy(reason, "group range", LBR_TEXT - 1);
  } else if (!lbr_link_line(r, line, LBR_TEXT)) {
    lib_ncpy(reason, "group range response", LBR_TEXT - 1);
  } else if (atoi(line) < 300) {
    // Splitting writes into the text, so a copy is used and the untouched line remains for the
    // error message. The words are the code, the count, the lowest and the highest number; a reply
    // with fewer is refused.
    std::string copy(line);
    char *word[k_fields];
    int n = 0;
    for (char *save = nullptr, *w = strtok_r(copy.data(), " \r\n", &save); w && n < k_fields;
         w = strtok_r(nullptr, " \r\n", &save))
      word[n++] = w;
    if (n > 3) {
      *count = atoi(word[1]);
      *low = atoi(word[2]);
      *high = atoi(word[3]);
      // Kept for the page links, which need the same range while the page is being shown. Only a
      // good answer is stored.
      lib_ncpy(r->range_group, name, LBR_TEXT - 1);
      r->range_low = *low;
      r->range_high = *high;
      r->range_count = *count;
      return 1;
    }
    lib_snprintf(reason, (int)sizeof reason, "bad group response np=%d, %s", n, line);
  } else {
    lib_ncpy(reason, line, LBR_TEXT - 1);
    if (atoi(line) == 480)
      lib_ncat(reason, ", Login to read group, and/or set g_lumbrin_require_login true in zarvonews.ini",
               (int)sizeof reason - 1);
  }
  if (show_error) lbr_error(r, reason);
  return 0;
}

int lbr_page_size_images(lbr_request *r) {
  int n = atoi(lumbrin_user_get(r, "pagesizei"));
  // A missing, zero or negative setting falls back to 15. The upper limit equals the number of
  // rows a page can hold.
  return n > 0 ? std::min(n, (int)LBR_PAGESIZE_MAX) : 15;
}

int lbr_page_size(lbr_request *r) {
  if (r->images) return lbr_page_size_images(r);
  int n = atoi(lumbrin_user_get(r, "pagesize"));
  return n > 0 ? std::min(n, (int)LBR_PAGESIZE_MAX) : 50;
}

int lbr_seen_update(lbr_request *r, const char *group, int high) {
  char name[LBR_TEXT], text[32];
  if (!own_site(r)) {
    // The marks are read but not moved, so the page still shows which articles were seen.
    r->yesterday = atoi(setting_of(r, group, "yesterday", name));
    return 1;
  }
  long lastread = atol(setting_of(r, group, "lastread", name));
  // Only the first visit to a group after signing in moves "today" into "yesterday". If the group
  // ended at 1200 last time and at 1250 now, "yesterday" becomes 1200 and 1201 to 1250 show as
  // new; opening the group again in the same session leaves that so.
  if (lastread < atol(lumbrin_user_get(r, "login_time"))) {
    // Must be read before "today" is overwritten below. The next call is made only for the setting
    // name it leaves behind.
    std::string today = setting_of(r, group, "today", name);
    setting_of(r, group, "yesterday", name);
    lumbrin_user_set(r, name, today.c_str());
  }
  lib_snprintf(text, (int)sizeof text, "%d", high);
  setting_of(r, group, "today", name);
  lumbrin_user_set(r, name, text);
  lib_snprintf(text, (int)sizeof text, "%ld", (long)time(nullptr));
  setting_of(r, group, "lastread", name);
  lumbrin_user_set(r, name, text);
  r->yesterday = atoi(setting_of(r, group, "yesterday", name));
  return 1;
}

// ---- The list command ----

int lbr_list(lbr_request *r) {
  web_context *w = r->w;
  int size = lbr_page_size(r);
  int base = atoi(web_form_get(w, "base"));
  const int base_asked = base;
  // The request points at this array on the stack, so every way out from here goes through done,
  // which frees the texts and clears the pointer.
  lbr_row rows[LBR_ROWS];
  r->rows = rows;
  r->row_count = 0;
  char group[LBR_TEXT];
  lbr_cut_eol(web_form_get(w, "group"), group, LBR_TEXT);
  char group_search[LBR_TEXT];
  lbr_cut_eol(web_form_get(w, "group_search"), group_search, LBR_TEXT);
  if (!group_search[0] && web_form_get(w, "fts_search")[0]) {
    web_var_unset(w, "group_encoded");
    r->search = 1;
  }
  if (r->search) web_var_set(w, "fsearch", web_form_get(w, "fts_search"));
  // These values stand in when a full-text search runs, which asks for no group range.
  int low = 0, high = 100, count = 1;
  auto done = [&](int shown) {
    lbr_rows_free(rows, &r->row_count);
    r->rows = nullptr;
    return shown;
  };
  if (!r->search) {
    // Only a group the server opened for this user joins their list.
    if (!lbr_group_range(r, group, &low, &high, &count, 1)) return done(1);
    if (own_site(r)) lbr_subscribe(r, group);
    lbr_tomail_marks(r, group);
    lbr_seen_update(r, group, high);
  }
  // No base means the newest page: with a highest number of 1250 and a size of 50 it starts at
  // 1200. A start below 1 becomes 0.
  if (base == 0) base = high - size;
  if (base < 1) base = 0;
  web_var_set_int(w, "base", base_asked);
  web_var_set_int(w, "pagesize", size);
  web_var_set_int(w, "pagesizei", lbr_page_size_images(r));
  if (count > k_large_group) web_var_set(w, "large_group", "true");
  bool fast = web_form_get(w, "search_fast")[0] != 0;
  if (!r->search) {
    // Higher numbers are newer, so "next_page" leads to older articles and "last_page" to newer
    // ones.
    if (base >= low) web_var_set_int(w, "next_page", base - size);
    if (base + size < high) web_var_set_int(w, "last_page", base + size);
  }
  int from = base, to = base + size;
  bool subject_search = !r->search && group_search[0];
  char text[LBR_TEXT * 3];
  int sent;
  if (r->search) {
    web_var_set(w, "is_fts", "true");
    char plus[LBR_TEXT * 3], type[LBR_TEXT], search[LBR_TEXT];
    lbr_cut_eol(web_form_get(w, "fts_search"), search, LBR_TEXT);
    lbr_cut_eol(web_form_get(w, "fts_type"), type, LBR_TEXT);
    lib_str_space_to_plus(plus, search, (int)sizeof plus);
    sent = lbr_link_send(r, "XOSEARCH 1-30 %s ftype=%s", plus, type);
    if (!sent) {
      lbr_error(r, "xcfind printf failed");
      return done(1);
    }
  } else if (subject_search) {
    from = fast ? std::max(1, high - k_large_group) : 1;
    char plus[LIB_TEXT_OUT * 3];
    lib_str_ws_to_plus(group_search, plus);
    sent = lbr_link_send(r, "XOFIND %d-%d %s", from, high, plus);
    from = 1;
    to = high;
  } else {
    sent = lbr_link_send(r, "XOVER %d-%d", from, to);
  }
  int first = 0, last = 0;
  // The first pass reads the page. If a post on it lacks parts, the second reads 1000 numbers more
  // on both sides, for example 200 to 2250 for the page 1200 to 1250, and only completes existing
  // rows. A full-text search gets one pass.
  for (int pass = 0; pass < 2; pass++) {
    char status[LBR_TEXT];
    if (!lbr_link_line(r, status, LBR_TEXT)) {
      lbr_error(r, "xosearch response failed");
      return done(1);
    }
    if (status[0] != '2') {
      lib_snprintf(text, (int)sizeof text, "xover response bad %s", status);
      lbr_error(r, text);
      return done(1);
    }
    read_lines(r, subject_search ? group_search : nullptr, pass, from, to, &first, &last);
    if (pass == 1 || r->search || !lbr_any_incomplete(rows, r->row_count)) break;
    int wide_from = std::max(1, from - k_second_pass), wide_to = to + k_second_pass;
    imsg("Incomplete post so getting more %d %d\n", wide_from, wide_to);
    if (!lbr_link_send(r, "XOVER %d-%d", wide_from, wide_to)) break;
  }
  (void)sent;
  // The user's own "true" or "false" overrides the server's setting; any other value leaves it in
  // force. The images view drops incomplete posts in either case.
  int hide = nini_int(r->m, NINI_G_LUMBRIN_HIDE_PARTIAL);
  const char *own = lumbrin_user_get(r, "hide_partial");
  if (strcmp(own, "true") == 0) hide = 1;
  if (strcmp(own, "false") == 0) hide = 0;
  if (!r->search && (hide || r->images)) {
    imsg("lumbrin: Before hide parts %d items\n", r->row_count);
    r->row_count = lbr_hide_partial(rows, r->row_count);
    imsg("lumbrin: After hide parts %d items\n", r->row_count);
  }
  if (r->images) {
    r->row_count = lbr_images_filter(r, group, rows, r->row_count, low, high);
    if (!r->row_count) web_var_set(w, "noimages", "Sorry no images found");
  }
  web_var_set_int(w, "min", low);
  web_var_set_int(w, "max", high);
  web_var_set_int(w, "first", first);
  web_var_set_int(w, "last", last);
  if (!subject_search) {
    if (last < high && base < high) web_var_set_int(w, "pageup", last);
    if (base > low) web_var_set_int(w, "pagedown", base - size + 1);
  }
  // The template's loops read the rows through the request, so they may be freed only after this
  // returns.
  lbr_show(r, r->images ? "images.htm" : "group.htm");
  return done(1);
}

// ---- Page navigation ----

int lbr_nav_pages(int low, int high, int base, int size, lbr_nav *out, int max) {
  // A size below 1 would make the divisions below fail.
  if (size < 1) size = 1;
  if (base == 0) base = high - size;
  if (base < 1) base = 0;
  int pages = std::max(1, (high - low) / size);
  int current = (high - base) / size;
  int page_hi = high, page_lo = high - size, shown = 0;
  // A page ending at low still holds the oldest article.
  for (int j = 0; j <= pages && page_hi >= low && shown < max; j++) {
    lbr_nav nav{};
    // The lower end belongs to the page and the upper does not, so the newest page, whose base is
    // the highest number less the size, is marked as current.
    nav.current = base >= page_lo && base < page_hi;
    lib_snprintf(nav.page_number, (int)sizeof nav.page_number, "%d", j + 1);
    if (shown == 0 && j != 0) {
      lib_ncpy(nav.page_number, "Last", 10);
      nav.last_mark = 1;
    }
    if (shown == 15) {
      nav.next_mark = 1;
      lib_ncpy(nav.page_number, "Next", 10);
    }
    nav.page_base = page_lo;
    // Shows a window of up to 16 links that begins six pages before the current one. With numbers
    // 1 to 1000, size 50 and base 500, current is 10, so the links start at j = 4; that one is
    // labelled "Last" and the sixteenth, j = 19, "Next".
    if (j > current - 7) {
      out[shown++] = nav;
      if (shown >= 16) break;
    }
    page_hi = page_lo - 1;
    page_lo = std::max(1, page_hi - size);
  }
  return shown;
}

int lbr_group_pages(void *data, const char *) {
  lbr_request *r = (lbr_request *)data;
  web_context *w = r->w;
  int size = lbr_page_size(r);
  int base = atoi(web_form_get(w, "base"));
  int low = 0, high = 0, count = 0;
  char group[LBR_TEXT];
  lbr_cut_eol(web_form_get(w, "group"), group, LBR_TEXT);
  // The page's own range, taken moments ago on this link, saves a second GROUP.
  if (r->range_group[0] && strcmp(r->range_group, group) == 0) {
    low = r->range_low;
    high = r->range_high;
    count = r->range_count;
  } else if (!lbr_group_range(r, group, &low, &high, &count, 0)) {
    return 1;
  }
  if (own_site(r)) lbr_subscribe(r, group);
  lbr_nav nav[16];
  int n = lbr_nav_pages(low, high, base, size, nav, 16);
  for (int i = 0; i < n; i++) {
    if (nav[i].current) web_var_set(w, "cur_page", "true");
    else web_var_unset(w, "cur_page");
    // Variables persist from row to row, so a mark set for one link would otherwise appear on
    // those after it.
    web_var_unset(w, "do_page_last");
    web_var_unset(w, "do_page_next");
    if (nav[i].last_mark) web_var_set(w, "do_page_last", "Last");
    if (nav[i].next_mark) web_var_set(w, "do_page_next", "Last");
    web_var_set(w, "page_number", nav[i].page_number);
    web_var_set_int(w, "page_base", nav[i].page_base);
    web_list_row(w, nullptr);
  }
  return 1;
}

// ---- Row loop ----

char *lbr_html_text(char *out, const char *text, int size) {
  if (!out || size < 1) return out;
  int n = 0;
  const unsigned char *s = (const unsigned char *)(text ? text : "");
  // The 12 bytes kept free hold the longest single entity and the closing zero, so no entity is
  // cut short.
  while (*s && n < size - 12) {
    unsigned code = *s;
    // A length of 0 means no valid UTF-8 character starts here; the byte's own value is then the
    // code and one byte is consumed. Both the lone byte E9 and the pair C3 A9 come out as
    // "&#233;".
    int len = *s > '~' ? lib_utf8_char(s, &code) : 0;
    const char *entity = nullptr;
    switch (*s) {
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '&': entity = "&amp;"; break;
      case '+': entity = "&#43;"; break;
      case '"': entity = "&#34;"; break;
      case '\'': entity = "&#39;"; break;
      default: break;
    }
    if (entity) n += lib_snprintf(out + n, size - n, "%s", entity);
    else if (*s > '~') n += lib_snprintf(out + n, size - n, "&#%u;", code);
    else out[n++] = (char)*s;
    s += len ? len : 1;
  }
  out[n] = 0;
  return out;
}

int lbr_group_items(void *data, const char *) {
  lbr_request *r = (lbr_request *)data;
  web_context *w = r->w;
  if (!r->rows) return 1;
  std::string sort = lumbrin_user_get(r, "sort");
  if (sort.empty()) sort = "date";
  const char *asked = web_form_get(w, "sort");
  if (asked[0]) {
    char clean[LBR_TEXT];
    sort = lbr_cut_eol(asked, clean, 100);
    // The order asked for applies to this view in any case, but it is remembered only when the
    // request came from the reader's own pages.
    if (own_site(r)) lumbrin_user_set(r, "sort", sort.c_str());
  }
  // Comes after the saving, so a search sorted by score does not replace the user's chosen order.
  if (r->search) sort = "fts";
  lbr_sort_rows(r->rows, r->row_count, sort.c_str());
  char text[LBR_TEXT], decoded[LBR_TEXT], escaped[LIB_ESCAPE_OUT], cut[LBR_TEXT];
  int shown = 0;
  for (int i = r->row_count - 1; i >= 0; i--) {
    const lbr_row &row = r->rows[i];
    web_var_unset(w, "broken_image");
    web_var_unset(w, "nthread_show");
    if (row.partial) {
      int total = row_total(row);
      web_var_set(w, "part", "&amp;part=true");
      // For a post with parts this reads as parts found out of parts announced, such as "3/5";
      // other rows show the number of articles in the thread.
      lib_snprintf(text, (int)sizeof text, "%d/%d", row.count, total);
      web_var_set(w, "nthread_show", text);
      web_var_set(w, "nthread", "1");
      web_var_set(w, "broken_image", row.count < total ? "<img src=\"/lbrcross.gif\" width=\"15\" height=\"10\" alt=\"\">"
                                                       : "<img src=\"/lbrtick.gif\" width=\"15\" height=\"10\" alt=\"\">");
    } else {
      web_var_set_int(w, "nthread", row.count);
      web_var_set_int(w, "nthread_show", row.count);
      web_var_set(w, "part", "");
    }
    web_var_set_int(w, "num", row.number);
    web_var_set_int(w, "lines", row.lines);
    web_var_set_int(w, "bytes", row.bytes);
    lib_snprintf(text, (int)sizeof text, "%f", row.score);
    web_var_set(w, "score", text);
    web_var_set_int(w, "bytesk", row.bytes / 1000);
    web_var_set(w, "seen", row.number <= r->yesterday ? "seen" : "");
    // Search hits can come from different groups, so the group variables are set anew for each
    // row.
    if (row.search_group) {
      web_var_set(w, "fts_group", row.search_group);
      web_var_set(w, "group", row.search_group);
      web_var_set(w, "short_group", lbr_short_group(row.search_group, text));
    }
    decoded_header(row.from, decoded);
    web_var_set(w, "from", decoded);
    lbr_from_name(decoded, text);
    web_var_set(w, "from_trim", utf8_cut(cut, text, 21));
    web_var_set(w, "from_enc", lib_html_escape_short(escaped, decoded));
    // The buffer held the sender until here; everything made from the sender has to be finished
    // before the subject overwrites it.
    decoded_header(row.subject, decoded);
    web_var_set(w, "subject", lbr_html_text(escaped, decoded, (int)sizeof escaped));
    if (row.description) web_var_set(w, "description", lbr_html_text(escaped, row.description, (int)sizeof escaped));
    else web_var_set(w, "description", lbr_html_text(escaped, decoded, (int)sizeof escaped));
    for (auto [name, n] : {std::pair{"subject_trim", 75}, std::pair{"subject_trim60", 60}, std::pair{"subject_trim40", 40}}) {
      // The text is cut before it is escaped. The other way round, a cut could fall inside an
      // entity and leave broken markup.
      utf8_cut(cut, decoded, n);
      web_var_set(w, name, lbr_html_text(escaped, cut, (int)sizeof escaped));
    }
    web_var_set(w, "date", lbr_date_short(row.date, text));
    web_var_set(w, "date_full", row.date);
    web_var_set(w, "imagename", lbr_image_name(decoded, row.number, text));
    // Marks rows 3, 6, 9 and so on, so that a template can break its lines after three items.
    if (++shown % 3 == 0) web_var_set(w, "newline", "newline");
    else web_var_unset(w, "newline");
    web_list_row(w, nullptr);
  }
  return 1;
}
