// Line cursor, comparisons, separators, wildcards, address patterns and pattern lists.
#include "runtime/lib_match.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/dmalloc.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_path.h"
#include "runtime/lib_text_split.h"

namespace {
inline unsigned char fold(char c) { return lib_fold_table[static_cast<unsigned char>(c)]; }
inline bool is_sep(char c) { return c == '/' || c == '\\'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// ---------------------------------------------------------------- line cursor

namespace {
void put_back(linebuf *lb) {
  if (lb->saved_pos) {
    *lb->saved_pos = lb->saved_byte;
    lb->saved_pos = nullptr;
  }
}

void cut_at(linebuf *lb, char *p) {
  lb->saved_pos = p;
  lb->saved_byte = *p;
  *p = 0;
}

inline char *block_end(linebuf *lb) { return lb->start + lb->length; }

// The unterminated tail of the block, handed out once.
char *take_tail(linebuf *lb, int *flag) {
  if (flag) *flag = 0;
  char *end = block_end(lb);
  if (lb->cursor >= end) return nullptr;
  char *tail = lb->cursor;
  lb->last_line = tail;
  lb->cursor = end;
  return tail;
}

char *find_crlf(char *from, char *end) {
  for (char *p = from; p + 1 < end; p++) {
    p = static_cast<char *>(memchr(p, '\r', static_cast<size_t>(end - p - 1)));
    if (!p) return nullptr;
    if (p[1] == '\n') return p;
  }
  return nullptr;
}
}  // namespace

linebuf *linebuf_init(linebuf *lb, char *block, int length) {
  lb->start = block;
  lb->saved_pos = nullptr;
  lb->saved_byte = 0;
  lb->cursor = block;
  lb->length = length < 0 ? 0 : length;
  lb->last_line = nullptr;
  return lb;
}

char *linebuf_next(linebuf *lb, int *eol) {
  int dummy;
  if (!eol) eol = &dummy;
  put_back(lb);
  char *end = block_end(lb);
  *eol = 0;
  if (lb->cursor >= end) return nullptr;
  char *lf = static_cast<char *>(memchr(lb->cursor, '\n', static_cast<size_t>(end - lb->cursor)));
  if (!lf) return take_tail(lb, eol);
  char *line = lb->cursor;
  char *stop = (lf > line && lf[-1] == '\r') ? lf - 1 : lf;
  cut_at(lb, stop);
  lb->cursor = lf + 1;
  *eol = 1;
  return line;
}

char *linebuf_next_simple(linebuf *lb) { return linebuf_next(lb, nullptr); }

char *linebuf_next_crlf(linebuf *lb, int *flag) {
  put_back(lb);
  if (flag) *flag = 0;
  char *end = block_end(lb);
  if (lb->cursor >= end) return nullptr;
  char *cr = find_crlf(lb->cursor, end);
  if (!cr) return take_tail(lb, flag);
  char *line = lb->cursor;
  cut_at(lb, cr + 2);  // may be the NUL byte after the block
  lb->cursor = cr + 2;
  if (flag) *flag = 1;
  return line;
}

char *linebuf_next_raw(linebuf *lb, int *count) {
  put_back(lb);
  char *end = block_end(lb);
  if (count) *count = 0;
  if (lb->cursor >= end) return nullptr;
  size_t room = static_cast<size_t>(end - lb->cursor);
  if (room > 5001) room = 5001;
  char *lf = static_cast<char *>(memchr(lb->cursor, '\n', room));
  size_t len = lf ? static_cast<size_t>(lf - lb->cursor) + 1 : room;
  char *chunk = lb->cursor;
  lb->cursor += len;
  if (count) *count = static_cast<int>(len);
  return chunk;
}

const char *linebuf_next_norm(linebuf *lb, int *flag, int *at_end, char *out) {
  static const char k_crlf[] = "\r\n";
  put_back(lb);
  if (flag) *flag = 0;
  char *end = block_end(lb);
  for (;;) {
    if (lb->cursor >= end) return nullptr;
    if (*lb->cursor != '\n') break;
    lb->cursor++;
    if (at_end && *at_end) {
      // The LF completes a CR that ended the previous block.
      *at_end = 0;
      continue;
    }
    if (flag) *flag = 1;
    return k_crlf;
  }
  char *p = lb->cursor;
  while (p < end && *p != '\r' && *p != '\n') p++;
  if (p >= end) return take_tail(lb, flag);
  char *line = lb->cursor;
  if (*p == '\r' && p + 1 < end && p[1] == '\n') {
    cut_at(lb, p + 2);
    lb->cursor = p + 2;
    if (flag) *flag = 1;
    return line;
  }
  size_t len = static_cast<size_t>(p - line);
  if (len > 997) len = 997;
  memcpy(out, line, len);
  memcpy(out + len, "\r\n", 3);
  if (*p == '\r' && p + 1 >= end && at_end) *at_end = 1;
  lb->cursor = p + 1;
  if (flag) *flag = 1;
  return out;
}

char *linebuf_rest(linebuf *lb, int *length) {
  put_back(lb);
  char *end = block_end(lb);
  if (length) *length = lb->cursor < end ? static_cast<int>(end - lb->cursor) : 0;
  return lb->cursor;
}

void linebuf_restore(linebuf *lb) { put_back(lb); }

// ---------------------------------------------------------------- comparisons

int lib_stricmp(const char *a, const char *b) {
  a = lib_nonnull(a);
  b = lib_nonnull(b);
  for (;; a++, b++) {
    int fa = fold(*a), fb = fold(*b);
    if (fa != fb) return fa - fb;
    if (!fa) return 0;
  }
}

int lib_strnicmp(const char *a, const char *b, int n) {
  a = lib_nonnull(a);
  b = lib_nonnull(b);
  for (;; a++, b++) {
    int fa = fold(*a), fb = fold(*b);
    if (fa != fb) return fa - fb;
    if (!fa) return 0;
    if (--n == 0) return 0;
  }
}

const char *lib_stristr(const char *text, const char *pattern) {
  if (!text || !pattern || !*pattern) return nullptr;
  unsigned char first = fold(*pattern);
  for (const char *t = text; *t; t++) {
    if (fold(*t) != first) continue;
    const char *a = t + 1, *b = pattern + 1;
    while (*b && fold(*a) == fold(*b)) a++, b++;
    if (!*b) return t;
  }
  return nullptr;
}

char *lib_stristr(char *text, const char *pattern) {
  return const_cast<char *>(lib_stristr(static_cast<const char *>(text), pattern));
}

int lib_str_has_prefix(const char *text, const char *prefix) {
  prefix = lib_nonnull(prefix);
  return strncmp(lib_nonnull(text), prefix, strlen(prefix)) == 0 ? 1 : 0;
}

int lib_str_prefix_cmp(const char *text, const char *prefix) {
  prefix = lib_nonnull(prefix);
  if (!*prefix) return 1;
  return strncmp(lib_nonnull(text), prefix, strlen(prefix));
}

int lib_str_prefix_cmp_nocase(const char *text, const char *prefix) {
  prefix = lib_nonnull(prefix);
  if (!*prefix) return 1;
  return lib_strnicmp(text, prefix, static_cast<int>(strlen(prefix)));
}

int lib_str_has_prefix_nocase(const char *text, const char *prefix) {
  return lib_str_prefix_cmp_nocase(text, prefix) == 0 ? 1 : 0;
}

namespace {
const char *suffix_start(const char *text, const char *suffix) {
  size_t lt = strlen(text), ls = strlen(suffix);
  return ls > lt ? nullptr : text + (lt - ls);
}
}  // namespace

int lib_str_has_suffix(const char *text, const char *suffix) {
  const char *s = suffix_start(lib_nonnull(text), lib_nonnull(suffix));
  return s && strcmp(s, lib_nonnull(suffix)) == 0 ? 1 : 0;
}

int lib_str_has_suffix_nocase(const char *text, const char *suffix) {
  const char *s = suffix_start(lib_nonnull(text), lib_nonnull(suffix));
  return s && lib_stricmp(s, suffix) == 0 ? 1 : 0;
}

char *lib_str_cut_eol2(char *text) {
  if (!text) return text;
  text[strcspn(text, "\r\n")] = 0;
  return text;
}

namespace {
int word_in(const char *text, const char *const *words) {
  if (!text || !*text) return 0;
  for (; *words; words++)
    if (lib_stricmp(text, *words) == 0) return 1;
  return 0;
}
}  // namespace

int lib_str_true(const char *text) {
  static const char *const k_true[] = {"true", "yes", "y", "on", "checked", "selected", nullptr};
  return word_in(text, k_true);
}

int lib_str_false(const char *text) {
  static const char *const k_false[] = {"false", "no", "n", "off", nullptr};
  return word_in(text, k_false);
}

char *lib_str_ellipsis(const char *text, int n, char *out, int size) {
  if (!out || size < 1) return out;
  lib_ncpy(out, lib_nonnull(text), size - 1);
  if (n > size - 1) n = size - 1;
  if (n > 3 && static_cast<int>(strlen(out)) > n) {
    out[n] = 0;
    memcpy(out + n - 3, "...", 3);
  }
  return out;
}

// ---------------------------------------------------------------- separators

namespace {
char *map_char(char *path, char from, char to) {
  if (path)
    for (char *p = path; *p; p++)
      if (*p == from) *p = to;
  return path;
}
}  // namespace

// The native separator here is '/'.
char *lib_path_native(char *path) { return map_char(path, '\\', LIB_SEP); }
char *lib_path_native2(char *path) { return lib_path_native(path); }
char *lib_path_forward(char *path) { return map_char(path, '\\', '/'); }
char *lib_path_forward2(char *path) { return lib_path_forward(path); }

char *lib_path_collapse_seps(char *path) {
  if (!path) return path;
  path[strnlen(path, 999)] = 0;
  char *w = path;
  for (const char *r = path; *r; r++) {
    if (is_sep(*r) && w > path && is_sep(w[-1]) && is_sep(r[-1])) continue;
    *w++ = *r;
  }
  *w = 0;
  return path;
}

char *lib_path_strip_slash(char *path) {
  if (!path) return path;
  size_t len = strlen(path);
  if (len > 0 && is_sep(path[len - 1])) path[len - 1] = 0;
  return path;
}

int lib_path_depth(const char *path) {
  int n = 0;
  for (const char *p = lib_nonnull(path); *p; p++)
    if (is_sep(*p)) n++;
  return n;
}

int lib_path_has_sep(const char *path) { return lib_path_depth(path) > 0 ? 1 : 0; }

int lib_path_same_prefix(const char *a, const char *b) {
  a = lib_nonnull(a);
  b = lib_nonnull(b);
  for (; *a && *b; a++, b++) {
    if (is_sep(*a) && is_sep(*b)) continue;
    if (*a != *b) return 0;
  }
  return 1;
}

// ---------------------------------------------------------------- wildcards

namespace {
struct wild_ctx {
  const char *text0;
  const char *pat0;
  int nocase;
  int percent;
  size_t cols;       // text length + 1
  uint64_t *failed;  // one bit per (pattern offset, text offset) known to give 0, or NULL
};

bool known_failed(const wild_ctx &c, const char *t, const char *p) {
  if (!c.failed) return false;
  size_t bit = static_cast<size_t>(p - c.pat0) * c.cols + static_cast<size_t>(t - c.text0);
  return (c.failed[bit >> 6] >> (bit & 63)) & 1;
}

void mark_failed(const wild_ctx &c, const char *t, const char *p) {
  if (!c.failed) return;
  size_t bit = static_cast<size_t>(p - c.pat0) * c.cols + static_cast<size_t>(t - c.text0);
  c.failed[bit >> 6] |= uint64_t{1} << (bit & 63);
}

// p points at '['; matches one text character and leaves p on the closing ']' (or the NUL that
// ended the set). Members compare as signed bytes and never ignore case.
bool match_set(const char *&p, char tc) {
  signed char c = static_cast<signed char>(tc);
  bool negate = p[1] == '^';
  if (negate) p++;
  bool hit = false;
  if (p[1] == ']' || p[1] == '-') {
    p++;
    if (static_cast<signed char>(*p) == c) hit = true;
  }
  for (signed char last = static_cast<signed char>(*p); p[1] && p[1] != ']'; last = static_cast<signed char>(*p)) {
    p++;
    if (*p == '-' && p[1] && p[1] != ']') {
      p++;
      if (c >= last && c <= static_cast<signed char>(*p)) hit = true;
    } else if (static_cast<signed char>(*p) == c) {
      hit = true;
    }
  }
  if (p[1] == ']') p++;
  else p += (*p ? 1 : 0);  // pattern ended inside the set
  return hit != negate;
}

// When the text after a star must begin with a plain character, the positions where it does
// not are skipped at once: each of them would fail on that character. False when none is left,
// which is the star's "text used up".
bool skip_to_literal(const wild_ctx &c, const char *p, const char *&t) {
  char first = *p;
  if (first == '?' || first == '[' || first == '\\' || (first == '%' && c.percent)) return true;
  if (!c.nocase) {
    while (*t && *t != first) t++;
    return *t != 0;
  }
  unsigned char f = fold(first);
  while (*t && fold(*t) != f) t++;
  return *t != 0;
}

// The matcher keeps the results of the classic recursive one and changes only its cost: a star
// is resolved by backtracking to the most recent star (a star never answers 0, so an earlier star
// never needs another try), and a '%' sub-match that failed at some text position is remembered
// so that it is not tried there again.
int wild_do(const wild_ctx &c, const char *t, const char *p, const char **out) {
  const char *star_p = nullptr, *star_t = nullptr;
  const char *first_star_t = nullptr;  // where the text after the outermost star starts
  int stars = 0;
  auto matched = [&](const char *pct_pos) {
    if (out) {
      if (stars) *out = first_star_t;
      else if (pct_pos) *out = pct_pos;
    }
    return 1;
  };
  for (;;) {
    if (!*p) {
      if (!*t) return matched(nullptr);
    } else if (*p == '*') {
      while (*p == '*') p++;
      if (!*p) return stars ? matched(nullptr) : 1;
      star_p = p;
      star_t = t;
      if (++stars == 1) first_star_t = t;
      if (!*t) return -1;
      if (!skip_to_literal(c, star_p, star_t)) return -1;
      if (stars == 1) first_star_t = star_t;
      t = star_t;
      continue;
    } else if (!*t) {
      return -1;
    } else if (*p == '%' && c.percent) {
      while (p[1] == '%') p++;
      const char *rest = p + 1;
      int res;
      for (;;) {
        t++;
        if (known_failed(c, t, rest)) {
          res = 0;
        } else {
          res = wild_do(c, t, rest, nullptr);
          if (res == 0) mark_failed(c, t, rest);
        }
        if (res != 0) break;
        if (!*t) {
          res = -1;
          break;
        }
        if (*t == '/') break;
      }
      if (res == 1) return matched(t - 1);
      if (res != 0) return res;
      // The '/' stands for the pattern character after the '%' run.
      if (*rest) {
        p = rest + 1;
        t++;
        continue;
      }
    } else if (*p == '?') {
      p++;
      t++;
      continue;
    } else if (*p == '[') {
      if (match_set(p, *t)) {
        if (*p) p++;
        t++;
        continue;
      }
    } else {
      const char *lit = *p == '\\' ? p + 1 : p;
      if (*lit && (c.nocase ? fold(*lit) == fold(*t) : *lit == *t)) {
        p = lit + 1;
        t++;
        continue;
      }
    }
    // This step gives 0: retry after the most recent star one character further on.
    if (!star_p) return 0;
    star_t++;
    if (!*star_t) return -1;
    if (!skip_to_literal(c, star_p, star_t)) return -1;
    if (stars == 1) first_star_t = star_t;
    t = star_t;
    p = star_p;
  }
}
}  // namespace

int lib_wildmat(const char *text, const char *pattern, int nocase, const char **pos, int percent) {
  text = lib_nonnull(text);
  pattern = lib_nonnull(pattern);
  if (pos) *pos = text;
  wild_ctx c{text, pattern, nocase, percent, 0, nullptr};
  uint64_t local[64];
  uint64_t *heap = nullptr;
  if (percent && strchr(pattern, '%')) {
    c.cols = strlen(text) + 1;
    size_t bits = (strlen(pattern) + 1) * c.cols, words = (bits + 63) / 64;
    if (words <= sizeof local / sizeof local[0]) {
      memset(local, 0, words * sizeof(uint64_t));
      c.failed = local;
    } else if (words <= (size_t{16} << 20) / sizeof(uint64_t)) {
      heap = static_cast<uint64_t *>(DCALLOC(words, sizeof(uint64_t)));
      c.failed = heap;
    }  // beyond 16 MB of marks the plain recursion runs
  }
  int r = wild_do(c, text, pattern, pos);
  if (heap) DFREE(heap);
  return r;
}

int lib_wild(const char *pattern, const char *text) {
  if (pattern && strcmp(pattern, "*") == 0) return 1;
  return lib_wildmat(text, pattern, 0, nullptr, 0) == 1 ? 1 : 0;
}

int lib_wild_pct(const char *pattern, const char *text) {
  if (pattern && strcmp(pattern, "*") == 0) return 1;
  return lib_wildmat(text, pattern, 0, nullptr, 1) == 1 ? 1 : 0;
}

int lib_wild_nocase(const char *pattern, const char *text) {
  if (pattern && strcmp(pattern, "*") == 0) return 1;
  return lib_wildmat(text, pattern, 1, nullptr, 0) == 1 ? 1 : 0;
}

int lib_wild_nocase_at(const char *pattern, const char *text, const char **pos) {
  if (pos) *pos = lib_nonnull(text);
  if (pattern && strcmp(pattern, "*") == 0) return 1;
  return lib_wildmat(text, pattern, 1, pos, 0) == 1 ? 1 : 0;
}

int lib_wild_list(const char *patterns, const char *text) {
  if (!patterns || !*patterns || strcmp(patterns, "*") == 0) return 1;
  char copy[1000];
  char *vec[99];
  lib_ncpy(copy, patterns, 999);
  int n = lib_split(copy, vec, " ,", 99);
  for (int i = n - 1; i >= 0; i--)
    if (lib_wild(vec[i], text)) return 1;
  return 0;
}

// ---------------------------------------------------------------- addresses

unsigned int lib_ip_to_int(const char *text) {
  if (!text) return 0;
  const char *part[4] = {text, nullptr, nullptr, nullptr};
  int dots = 0;
  for (const char *p = text; *p && dots < 3; p++)
    if (*p == '.') part[++dots] = p + 1;
  if (dots < 3) return 0;
  unsigned int v = 0;
  for (int i = 0; i < 4; i++) v = (v << 8) + static_cast<unsigned int>(atoi(part[i]));
  return v;
}

int lib_ip_is_v4(const char *text) {
  if (!text) return 0;
  const char *p = text;
  for (int part = 0; part < 4; part++) {
    if (part > 0) {
      if (*p != '.') return 0;
      p++;
    }
    int digits = 0, value = 0;
    while (is_digit(*p) && digits < 4) value = value * 10 + (*p++ - '0'), digits++;
    if (digits == 0 || digits > 3 || value > 255) return 0;
  }
  return *p == 0 ? 1 : 0;
}

int lib_ip_in_net(const char *addr, const char *net, int bits) {
  if (bits == 0) return 1;
  // Only a numeric address can be inside a network: a name such as 10.1.2.3.example.net is not.
  if (!lib_ip_is_v4(addr)) return 0;
  if (bits < 0 || bits > 32) bits = 32;
  unsigned int mask = bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
  return ((lib_ip_to_int(addr) ^ lib_ip_to_int(net)) & mask) == 0 ? 1 : 0;
}

int lib_ip_cidr_match(const char *pattern, const char *addr) {
  if (!pattern || !lib_ip_is_v4(addr)) return 0;
  const char *slash = strchr(pattern, '/');
  int bits = 32;
  if (slash) {
    // A '/' without a number is a slip, not a network of every address.
    char *end = nullptr;
    long n = strtol(slash + 1, &end, 10);
    if (end != slash + 1) bits = n < 0 || n > 32 ? 32 : (int)n;
  }
  return lib_ip_in_net(addr, pattern, bits);
}

int lib_ip_range_match(const char *pattern, const char *addr) {
  if (!pattern || !lib_ip_is_v4(addr)) return 0;
  char pcopy[1000], acopy[1000];
  char *pv[100], *av[100];
  lib_ncpy(pcopy, pattern, 999);
  lib_ncpy(acopy, addr, 999);
  if (lib_split(pcopy, pv, ".", 100) != 4 || lib_split(acopy, av, ".", 100) != 4) return 0;
  for (int i = 0; i < 4; i++) {
    const char *dash = strchr(pv[i], '-');
    if (dash) {
      int low = atoi(pv[i]), high = atoi(dash + 1), v = atoi(av[i]);
      if (v < low || v > high) return 0;
    } else if (!lib_wild(pv[i], av[i])) {
      return 0;
    }
  }
  return 1;
}

namespace {
// A pattern that starts with a digit and holds nothing but digits, dots and wildcard characters
// is an address pattern; a letter or ':' makes it a name (such as 3dfx.*) or an IPv6 pattern.
bool is_address_pattern(const char *pattern) {
  if (!is_digit(pattern[0])) return false;
  for (const char *p = pattern; *p; p++)
    if (!is_digit(*p) && !strchr(".*?[]^-\\/", *p)) return false;
  return true;
}
}  // namespace

int lib_pattern_match(const char *pattern, const char *text) {
  pattern = lib_nonnull(pattern);
  text = lib_nonnull(text);
  if (is_digit(pattern[0])) {
    if (strchr(pattern, '/')) return lib_ip_cidr_match(pattern, text);
    if (strchr(pattern, '-') && lib_ip_range_match(pattern, text)) return 1;
    // Address patterns accept only numeric addresses, never a host name that begins like one.
    if (is_address_pattern(pattern) && !lib_ip_is_v4(text)) return 0;
  }
  return lib_wild(pattern, text);
}

// ---------------------------------------------------------------- pattern lists

namespace {
enum { LIST_PLAIN = 0, LIST_TRIMMED = 1, LIST_AT = 2 };

inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Walks the elements of a list; the last matching element decides. Everything stays on the
// stack: this runs for every group of every listing.
int list_walk(const char *list, const char *text, int mode, int *at) {
  if (at) *at = 0;
  if (!list || !*list) return 1;
  char low[991];
  size_t tl = strnlen(lib_nonnull(text), 990);
  for (size_t i = 0; i < tl; i++) low[i] = lower(text[i]);
  low[tl] = 0;

  int result = 0;
  const char *p = list;
  const char *list_end = list + strlen(list);
  for (;;) {
    const char *comma = static_cast<const char *>(memchr(p, ',', static_cast<size_t>(list_end - p)));
    size_t len = comma ? static_cast<size_t>(comma - p) : static_cast<size_t>(list_end - p);
    if (len == 0 && !comma) break;  // a trailing ',' adds nothing
    size_t el_len = len > 100 ? 100 : len;

    size_t off = 0;
    bool negate = false, at_mark = false;
    // "a, !b" is how admins write an exclusion: read as the literal "!b" it would match nothing
    // and the list would let b through.
    if (mode == LIST_TRIMMED)
      while (off < el_len && (p[off] == ' ' || p[off] == '\t')) off++;
    if (off < el_len && p[off] == '!') {
      negate = true;
      off++;
    }
    if (mode == LIST_AT && off < el_len && p[off] == '@') {
      negate = true;
      at_mark = true;
      off++;
    }
    if (mode == LIST_TRIMMED)
      while (off < el_len && (p[off] == ' ' || p[off] == '\t')) off++;
    // Most elements start with a plain character: the text cannot match one that starts
    // otherwise, and the element need not be copied at all.
    if (off < el_len) {
      char c0 = lower(p[off]);
      if (c0 != low[0] && c0 != '*' && c0 != '?' && c0 != '[' && c0 != '\\' && !(c0 >= '0' && c0 <= '9')) {
        if (!comma) break;
        p = comma + 1;
        continue;
      }
    }
    char el[101];
    size_t n = el_len - off;
    for (size_t i = 0; i < n; i++) el[i] = lower(p[off + i]);
    el[n] = 0;
    char *pat = el;
    if (mode == LIST_TRIMMED) {
      char *end = pat + n;
      while (end > pat && (end[-1] == ' ' || end[-1] == '\t')) end--;
      *end = 0;
    }
    int hit = mode == LIST_AT ? lib_wild(pat, low) : lib_pattern_match(pat, low);
    if (hit) {
      result = negate ? 0 : 1;
      if (at) *at = at_mark ? 1 : 0;
    }
    if (!comma) break;
    p = comma + 1;
  }
  return result;
}
}  // namespace

int lib_list_match(const char *list, const char *text) { return list_walk(list, text, LIST_PLAIN, nullptr); }

int lib_list_match_at(const char *list, const char *text, int *at) {
  int dummy;
  return list_walk(list, text, LIST_AT, at ? at : &dummy);
}

int lib_list_match_trim(const char *list, const char *text) {
  if (!list) return 1;
  if (!*list) return 0;
  return lib_list_match_trimmed(list, text);
}

int lib_list_match_trimmed(const char *list, const char *text) {
  return list_walk(list, text, LIST_TRIMMED, nullptr);
}
