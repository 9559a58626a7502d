// Line cursor, comparisons, separators, wildcards, address patterns and pattern lists.
#pragma once

// ---- Line cursor over a caller's block (followed by one writable NUL byte) ----
struct linebuf {
  char *start;
  char *saved_pos;   // byte last overwritten with NUL, or NULL
  char saved_byte;
  char *cursor;
  int length;
  char *last_line;   // unterminated tail returned last, or NULL
};
linebuf *linebuf_init(linebuf *lb, char *block, int length);
char *linebuf_next(linebuf *lb, int *eol);
char *linebuf_next_simple(linebuf *lb);
char *linebuf_next_crlf(linebuf *lb, int *flag);
char *linebuf_next_raw(linebuf *lb, int *count);
const char *linebuf_next_norm(linebuf *lb, int *flag, int *at_end, char *out);
char *linebuf_rest(linebuf *lb, int *length);
void linebuf_restore(linebuf *lb);

// ---- Comparisons and small tests ----
int lib_stricmp(const char *a, const char *b);
int lib_strnicmp(const char *a, const char *b, int n);
const char *lib_stristr(const char *text, const char *pattern);
char *lib_stristr(char *text, const char *pattern);
int lib_str_has_prefix(const char *text, const char *prefix);
int lib_str_prefix_cmp(const char *text, const char *prefix);
int lib_str_prefix_cmp_nocase(const char *text, const char *prefix);
int lib_str_has_prefix_nocase(const char *text, const char *prefix);
int lib_str_has_suffix(const char *text, const char *suffix);
int lib_str_has_suffix_nocase(const char *text, const char *suffix);
char *lib_str_cut_eol2(char *text);
int lib_str_true(const char *text);
int lib_str_false(const char *text);
char *lib_str_ellipsis(const char *text, int n, char *out, int size);

// ---- Path separators ('/' and '\' both count) ----
char *lib_path_native(char *path);
char *lib_path_native2(char *path);
char *lib_path_forward(char *path);
char *lib_path_forward2(char *path);
char *lib_path_collapse_seps(char *path);
char *lib_path_strip_slash(char *path);
int lib_path_depth(const char *path);
int lib_path_has_sep(const char *path);
int lib_path_same_prefix(const char *a, const char *b);

// ---- Wildcards and address patterns ----
// 1 match, 0 no match, -1 no match possible at any later position.
int lib_wildmat(const char *text, const char *pattern, int nocase, const char **pos, int percent);
int lib_wild(const char *pattern, const char *text);
int lib_wild_pct(const char *pattern, const char *text);
int lib_wild_nocase(const char *pattern, const char *text);
int lib_wild_nocase_at(const char *pattern, const char *text, const char **pos);
int lib_wild_list(const char *patterns, const char *text);
unsigned int lib_ip_to_int(const char *text);
int lib_ip_is_v4(const char *text);  // 1 for exactly four decimal parts 0-255
int lib_ip_in_net(const char *addr, const char *net, int bits);
int lib_ip_cidr_match(const char *pattern, const char *addr);
int lib_ip_range_match(const char *pattern, const char *addr);
int lib_pattern_match(const char *pattern, const char *text);

// ---- Pattern lists: ',' separated, '!' negates, the last match decides, empty matches all ----
int lib_list_match(const char *list, const char *text);
int lib_list_match_at(const char *list, const char *text, int *at);
int lib_list_match_trim(const char *list, const char *text);
int lib_list_match_trimmed(const char *list, const char *text);
