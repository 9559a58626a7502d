// Tokenisers, mail-style address texts, attribute lists and values that may name a file.
#include "runtime/lib_text_split.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/lib_match.h"
#include "runtime/lib_pair.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_path.h"

namespace {
// strchr would find the set's own terminator for a NUL, so c is tested first.
inline bool in_set(char c, const char *set) { return c && strchr(set, c) != nullptr; }
inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
}  // namespace

// ---------------------------------------------------------------- tokenisers

char *lib_strtok(char *text, const char *set, char **cursor) {
  // The position lives in the caller's cursor, not in static storage, so several texts can be
  // split side by side. Null text goes on from the cursor, and a null position means the end.
  char *s = text;
  if (text) {
    if (cursor) *cursor = nullptr;
  } else {
    s = cursor ? *cursor : nullptr;
  }
  if (!s) return nullptr;
  s += strspn(s, set);
  if (!*s) {
    if (cursor) *cursor = nullptr;
    return nullptr;
  }
  char *e = s + strcspn(s, set);
  char *next = nullptr;
  if (*e) {
    *e = 0;
    next = e + 1;
  }
  if (cursor) *cursor = next;
  return s;
}

// Cuts text in place and points vec into it, so text must outlive vec. One slot is kept for the
// closing null: count 4 gives at most 3 tokens.
int lib_split(char *text, char **vec, const char *set, int count) {
  if (count < 1) return 0;
  int n = 0;
  char *s = text;
  while (s && n < count - 1) {
    s += strspn(s, set);
    if (!*s) break;
    vec[n++] = s;
    char *e = s + strcspn(s, set);
    if (!*e) break;
    *e = 0;
    s = e + 1;
  }
  vec[n] = nullptr;
  return n;
}

// Keeps empty tokens between separators: "a,,b," gives "a", "" and "b", with nothing after the
// final comma.
int lib_split_char(char *text, char **vec, const char *sep, int count) {
  if (count < 1) return 0;
  if (count < 2 || !text || !*text) {
    vec[0] = nullptr;
    return 0;
  }
  char c = sep ? sep[0] : 0;
  // At most count - 5 tokens are stored, but at least one is allowed: count 10 allows 5, count 6
  // allows 1.
  int max = count - 5 < 1 ? 1 : count - 5;
  int n = 0;
  char *s = text;
  while (n < max) {
    vec[n++] = s;
    char *e = c ? strchr(s, c) : nullptr;
    if (!e) break;
    *e = 0;
    s = e + 1;
    if (!*s) break;  // no empty token after a final separator
  }
  vec[n] = nullptr;
  return n;
}

// set decides what is skipped before a token; the token ends at a blank outside square brackets,
// so "a[b c] d" gives "a[b c]" and "d".
int lib_split_brackets(char *text, char **vec, const char *set, int count) {
  if (count < 1) return 0;
  int n = 0;
  char *s = text;
  while (s && n < count - 2) {
    while (in_set(*s, set)) s++;
    if (!*s) break;
    vec[n++] = s;
    int depth = 0;
    char *e = s;
    for (; *e; e++) {
      if (*e == '[') depth++;
      else if (*e == ']' && depth > 0) depth--;
      else if (*e == ' ' && depth == 0) break;
    }
    if (!*e) break;
    *e = 0;
    s = e + 1;
  }
  vec[n] = nullptr;
  return n;
}

namespace {
// KEEP honours a quote at the start of a token, INNER anywhere in it, and both leave the quotes
// in. STRIP and FIELDS remove a leading pair; FIELDS also keeps empty fields, so "a,,b" has three.
enum { QUOTE_KEEP, QUOTE_INNER, QUOTE_STRIP, QUOTE_FIELDS };

// The quoted tokenisers differ only in where quotes may stand, whether they are kept and
// whether runs of delimiters are skipped.
int split_quoted_mode(char *text, char **vec, const char *set, int count, int mode) {
  if (count < 1) return 0;
  int n = 0;
  char *s = text;
  bool fields = mode == QUOTE_FIELDS;
  if (fields && s && !*s) s = nullptr;
  while (s && n < count - 2) {
    if (!fields) {
      while (in_set(*s, set)) s++;
      if (!*s) break;
    }
    char *e = s;
    // Bytes between the closing quote and the next delimiter are dropped. Without a closing quote
    // the rest of the text is the token.
    if (*s == '"' && (mode == QUOTE_STRIP || fields)) {
      vec[n++] = s + 1;
      char *close = strchr(s + 1, '"');
      if (!close) break;
      *close = 0;
      e = close + 1;
      while (*e && !in_set(*e, set)) e++;
    } else {
      vec[n++] = s;
      for (; *e; e++) {
        // Jumping to the closing quote hides the delimiters before it: split at blanks, x="a b"
        // stays whole with INNER but breaks after x="a with KEEP.
        if (*e == '"' && (mode == QUOTE_INNER || e == s)) {
          char *close = strchr(e + 1, '"');
          if (!close) {
            e += strlen(e);
            break;
          }
          e = close;
          continue;
        }
        if (in_set(*e, set)) break;
      }
    }
    if (!*e) break;
    *e = 0;
    s = e + 1;
  }
  vec[n] = nullptr;
  return n;
}
}  // namespace

int lib_split_quoted(char *text, char **vec, const char *set, int count) {
  return split_quoted_mode(text, vec, set, count, QUOTE_KEEP);
}

int lib_split_quoted_inner(char *text, char **vec, const char *set, int count) {
  return split_quoted_mode(text, vec, set, count, QUOTE_INNER);
}

int lib_split_unquote(char *text, char **vec, const char *set, int count) {
  return split_quoted_mode(text, vec, set, count, QUOTE_STRIP);
}

int lib_split_fields(char *text, char **vec, const char *set, int count) {
  return split_quoted_mode(text, vec, set, count, QUOTE_FIELDS);
}

// Commas become tokens of their own: "a , b" gives "a", "," and "b". Those entries point at a
// shared constant and must not be written to.
int lib_split_commas(char *text, char **vec, int count) {
  static const char k_delims[] = "\r\n \t,";
  static const char k_comma[] = ",";
  if (count < 1) return 0;
  int n = 0;
  char *s = text;
  while (s && n < count - 2) {
    s += strspn(s, k_delims);
    if (!*s) break;
    vec[n++] = s;
    char *e = s + strcspn(s, k_delims);
    if (!*e) break;
    // Looked up before the cut, because e may itself be the comma that the NUL replaces.
    char *q = e;
    while (*q == ' ' || *q == '\t' || *q == '\r' || *q == '\n') q++;
    bool comma = *q == ',';
    *e = 0;
    s = comma ? q + 1 : e + 1;
    if (comma && n < count - 2) vec[n++] = const_cast<char *>(k_comma);
  }
  vec[n] = nullptr;
  return n;
}

// ---------------------------------------------------------------- addresses

char *lib_addr_strip_angle(const char *addr, char *out) {
  if (!addr) {
    out[0] = 0;
    return out;
  }
  if (addr[0] == '<') {
    lib_ncpy(out, addr + 1, 999);
    char *gt = strchr(out, '>');
    if (gt) *gt = 0;
  } else {
    lib_ncpy(out, addr, 999);
  }
  return out;
}

// Takes "<user@host>" or the bare form; user and domain need 201 bytes each. The domain is lowered
// and the user part keeps its case. Without '@' the text goes to user and the result is 0.
int lib_addr_split(const char *addr, char *user, char *domain) {
  char copy[201];
  lib_ncpy(copy, lib_nonnull(addr), 200);
  char *s = copy[0] == '<' ? copy + 1 : copy;
  char *gt = strchr(s, '>');
  if (gt) *gt = 0;
  char *at = strchr(s, '@');
  if (!at) {
    lib_ncpy(user, s, 200);
    domain[0] = 0;
    return 0;
  }
  *at = 0;
  lib_ncpy(user, s, 200);
  lib_ncpy(domain, at + 1, 200);
  lib_str_lower(domain);
  return 1;
}

int lib_addr_same_domain(const char *a, const char *b) {
  a = lib_nonnull(a);
  b = lib_nonnull(b);
  const char *da = strchr(a, '@'), *db = strchr(b, '@');
  return lib_stricmp(da ? da + 1 : a, db ? db + 1 : b) == 0 ? 1 : 0;
}

int lib_addr_name_split(const char *text, char *address, char *name, int size) {
  if (size < 1) return 0;
  address[0] = 0;
  name[0] = 0;
  char copy[1000];
  char *vec[10];
  lib_ncpy(copy, lib_nonnull(text), 999);
  int n = lib_split(copy, vec, " \"<>", 10);
  if (n == 0) return 0;
  lib_ncpy(address, vec[n - 1], size - 1);
  for (int i = 0; i < n - 1; i++) {
    if (i > 0) lib_ncat(name, " ", size - 1);
    lib_ncat(name, vec[i], size - 1);
  }
  return 1;
}

// ---------------------------------------------------------------- attribute lists

int lib_attr_next(const char **cursor, char *name, char *value, int size) {
  // The cursor moves on success alone: a missing or unclosed quote, or a value that does not fit,
  // returns 0 and leaves it. A long name is cut.
  if (!cursor || !*cursor || size < 1) return 0;
  const char *s = *cursor;
  while (is_ws(*s)) s++;
  const char *eq = strstr(s, "=\"");
  if (!eq) return 0;
  lib_ncpy(name, s, static_cast<int>(eq - s) < size - 1 ? static_cast<int>(eq - s) : size - 1);
  const char *v = eq + 2;
  int len = 0;
  for (;; v++) {
    if (!*v) return 0;
    if (*v == '"') break;
    // The backslash is dropped and the next byte taken as it is, so \" does not end the value.
    if (*v == '\\' && v[1]) v++;
    if (len >= size - 1) return 0;
    value[len++] = *v;
  }
  value[len] = 0;
  *cursor = v + 1;
  return 1;
}

// Stops at the first item lib_attr_next refuses and returns the pairs read so far, or null if
// there were none.
pair *lib_attr_parse_list(const char *text) {
  pair *list = nullptr;
  char name[1000], value[1000];
  const char *cursor = lib_nonnull(text);
  while (lib_attr_next(&cursor, name, value, 1000)) pair_add(&list, name, value, __FILE__, __LINE__, 1, 0);
  return list;
}

char *lib_attr_format(const char *name, const char *value, char *out, int size) {
  name = lib_nonnull(name);
  value = lib_nonnull(value);
  if (size < 1) return out;
  size_t nl = strlen(name), vl = strlen(value);
  // Counts each value byte twice, as if all needed a backslash, plus '=', two quotes, a blank and
  // the NUL. The item is written whole or not at all.
  if (nl + 2 * vl + 5 >= static_cast<size_t>(size)) {
    out[0] = 0;
    return out;
  }
  char *w = out;
  memcpy(w, name, nl);
  w += nl;
  *w++ = '=';
  *w++ = '"';
  for (const char *v = value; *v; v++) {
    if (*v == '\\' || *v == '"') *w++ = '\\';
    *w++ = *v;
  }
  *w++ = '"';
  *w++ = ' ';
  *w = 0;
  return out;
}

char *lib_attr_format_pair(const char *name, const char *value, char *out, int size) {
  return lib_attr_format(name, value, out, size);
}

namespace {
// Appends item to out only when it is shorter than the room left.
void append_if_room(char *out, int size, const char *item) {
  int len = static_cast<int>(strlen(out));
  int room = size - 1 - len;
  if (static_cast<int>(strlen(item)) < room) memcpy(out + len, item, strlen(item) + 1);
}
}  // namespace

// An item that does not fit is left out whole, and later, shorter ones can still be added.
char *lib_attr_format_list(pair *list, char *out, int size) {
  if (size < 1) return out;
  out[0] = 0;
  char item[1000];
  for (pair *p = list; p; p = p->next) {
    lib_attr_format(p->name, p->value, item, sizeof item);
    append_if_room(out, size, item);
  }
  return out;
}

char *lib_attr_format_arrays(char **names, char **values, int count, char *out, int size) {
  if (size < 1) return out;
  out[0] = 0;
  char item[5000];
  for (int i = 0; i < count; i++) {
    if (!values[i] || !values[i][0]) continue;
    if (strchr(values[i], ' ')) {
      lib_attr_format(names[i], values[i], item, sizeof item);
    } else {
      int room = size - 1 - static_cast<int>(strlen(out));
      if (room < 1) break;
      // append_if_room refuses an item of room characters, so one cut to the room left is not
      // added in part.
      lib_snprintf(item, room + 1 < static_cast<int>(sizeof item) ? room + 1 : static_cast<int>(sizeof item),
                   "%s=%s ", lib_nonnull(names[i]), values[i]);
    }
    append_if_room(out, size, item);
  }
  return out;
}

namespace {
// Cuts name=value and name="value" items in place; calls fn for each; stops at a word without
// '='. Backslashes inside quoted values are left in place (they only protect the next byte).
template <class Fn>
int attr_walk(char *text, Fn fn) {
  int n = 0;
  // For a=1 b="x y" fn gets (0, a, 1) and then (1, b, x y), with name and value pointing into
  // text.
  char *s = text;
  while (s && *s) {
    while (*s == ' ') s++;
    if (!*s) break;
    char *eq = s;
    while (*eq && *eq != '=' && *eq != ' ') eq++;
    if (*eq != '=') break;
    *eq = 0;
    char *name = s, *value = eq + 1, *next;
    if (*value == '"') {
      value++;
      char *v = value;
      while (*v && *v != '"') {
        if (*v == '\\' && v[1]) v++;
        v++;
      }
      // Set before the cut: once *v is NUL, a closed value looks like an unclosed one.
      next = *v ? v + 1 : v;
      *v = 0;
    } else {
      char *v = strchr(value, ' ');
      if (v) {
        *v = 0;
        next = v + 1;
      } else {
        next = value + strlen(value);
      }
    }
    fn(n, name, value);
    n++;
    s = next;
  }
  return n;
}

// With raw set, the value a\"b is stored unchanged, otherwise as a"b. scratch is reused for each
// item, and values are cut at size - 10 bytes.
int attr_parse_pairs(char *text, pair **list, char *scratch, int size, bool raw) {
  int stored = 0;
  int limit = size - 10;
  attr_walk(text, [&](int, char *name, char *value) {
    int len = 0;
    for (const char *v = value; *v && len < limit; v++) {
      if (*v == '\\' && v[1]) {
        if (raw) {
          // The backslash and the byte it protects are stored together or not at all.
          if (len + 1 >= limit) break;
          scratch[len++] = *v;
        }
        v++;
      }
      scratch[len++] = *v;
    }
    scratch[len > 0 ? len : 0] = 0;
    pair_add(list, name, scratch, __FILE__, __LINE__, 1, 0);
    stored++;
  });
  return stored;
}
}  // namespace

// names and values point into text, which must outlive them. Items past count are still cut in
// text but not counted.
int lib_attr_parse_arrays(char *text, char **names, char **values, int count) {
  int stored = 0;
  attr_walk(text, [&](int, char *name, char *value) {
    if (stored < count) {
      names[stored] = name;
      values[stored] = value;
      stored++;
    }
  });
  return stored;
}

int lib_attr_parse_pairs(char *text, pair **list, char *scratch, int size) {
  if (size <= 10) return 0;
  return attr_parse_pairs(text, list, scratch, size, false);
}

int lib_attr_parse_pairs_raw(char *text, pair **list, char *scratch, int size) {
  if (size <= 10) return 0;
  return attr_parse_pairs(text, list, scratch, size, true);
}

// ---------------------------------------------------------------- values that name a file

char *lib_value_or_file(const char *text) {
  // A leading separator or a drive form such as "c:" names a file, whose lines are joined with
  // commas: lines "a" and "b" give "a,b". Other texts, and names that cannot be opened, come back
  // as a copy. The result is tracked heap in each case, for the caller to free.
  text = lib_nonnull(text);
  bool is_path = text[0] == '/' || text[0] == '\\' || (text[0] && text[1] == ':');
  if (!is_path) return DSTRDUP(text);
  FILE *f = DFOPEN(text, "rb");
  if (!f) {
    char err[300];
    lib_log_info("Unable to open (%s) %s", text, lib_sys_errstr(errno, err, sizeof err));
    return DSTRDUP(text);
  }
  enum { MAX_TEXT = 35999 };
  char *joined = static_cast<char *>(DMALLOC(MAX_TEXT + 1));
  joined[0] = 0;
  int len = 0;
  char line[1000];
  while (dfgets(line, sizeof line, f, __FILE__, __LINE__)) {
    // Line ends would become part of the last pattern of each line.
    line[strcspn(line, "\r\n")] = 0;
    if (len > 0 && len < MAX_TEXT) joined[len++] = ',';
    int add = static_cast<int>(strlen(line));
    // Text past MAX_TEXT is dropped, which keeps the last byte for the NUL.
    if (add > MAX_TEXT - len) add = MAX_TEXT - len;
    memcpy(joined + len, line, static_cast<size_t>(add));
    len += add;
    joined[len] = 0;
  }
  DFCLOSE(f);
  char *result = DSTRDUP(joined);
  DFREE(joined);
  return result;
}
