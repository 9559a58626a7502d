// Text helpers of the runtime library: tokenisers, mail-style addresses, attribute lists and
// values that may name a file.
#pragma once

struct pair;

// ---- Tokenisers: cut text in place; vec gets a NULL after the last token ----
char *lib_strtok(char *text, const char *set, char **cursor);
int lib_split(char *text, char **vec, const char *set, int count);
int lib_split_char(char *text, char **vec, const char *sep, int count);
int lib_split_brackets(char *text, char **vec, const char *set, int count);
int lib_split_quoted(char *text, char **vec, const char *set, int count);
int lib_split_quoted_inner(char *text, char **vec, const char *set, int count);
int lib_split_unquote(char *text, char **vec, const char *set, int count);
int lib_split_fields(char *text, char **vec, const char *set, int count);
int lib_split_commas(char *text, char **vec, int count);

// ---- Mail-style addresses (user and domain hold at least 201 bytes) ----
char *lib_addr_strip_angle(const char *addr, char *out);
int lib_addr_split(const char *addr, char *user, char *domain);
int lib_addr_same_domain(const char *a, const char *b);
int lib_addr_name_split(const char *text, char *address, char *name, int size);

// ---- Attribute lists: name="value" items ----
int lib_attr_next(const char **cursor, char *name, char *value, int size);
inline int lib_attr_next(char **cursor, char *name, char *value, int size) {
  return lib_attr_next(const_cast<const char **>(cursor), name, value, size);
}
struct pair *lib_attr_parse_list(const char *text);
char *lib_attr_format(const char *name, const char *value, char *out, int size);
char *lib_attr_format_pair(const char *name, const char *value, char *out, int size);
char *lib_attr_format_list(struct pair *list, char *out, int size);
char *lib_attr_format_arrays(char **names, char **values, int count, char *out, int size);
int lib_attr_parse_arrays(char *text, char **names, char **values, int count);
int lib_attr_parse_pairs(char *text, struct pair **list, char *scratch, int size);
int lib_attr_parse_pairs_raw(char *text, struct pair **list, char *scratch, int size);

// ---- Values ----
// The text itself, or, when it is a path, the named file's lines joined with ","; a tracked
// copy that the caller frees.
char *lib_value_or_file(const char *text);
