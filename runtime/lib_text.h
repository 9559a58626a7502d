// Text helpers of the runtime library: log hooks, checked block copies, the shared case-fold
// table, bounded copies and formats, host/port texts, paths, word cursors, tokenisers, attribute
// lists and the growable text buffer.
#pragma once
#include <stdarg.h>

struct pair;

// ---- Log hooks (unset means silent) ----
typedef int (*lib_log_fn)(const char *fmt, ...);
lib_log_fn lib_set_log_fn(lib_log_fn fn);   // error hook; returns fn
lib_log_fn lib_set_log_fn2(lib_log_fn fn);  // info hook; returns fn
// Report through the error / info hook; return 0 when the hook is unset.
int lib_log_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int lib_log_info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int lib_vlog_error(const char *fmt, va_list ap);
int lib_vlog_info(const char *fmt, va_list ap);

// ---- Checked block copies: a copy outside [start, start + size) stops the process ----
void *safe_memcpy(void *dst, const void *src, int count, const void *start, int size,
                  const char *file, int line);
void *safe_memmove(void *dst, const void *src, int count, const void *start, int size,
                   const char *file, int line);
#define SAFE_MEMCPY(dst, src, n, start, size) \
  safe_memcpy((dst), (src), (int)(n), (start), (int)(size), __FILE__, __LINE__)
#define SAFE_MEMMOVE(dst, src, n, start, size) \
  safe_memmove((dst), (src), (int)(n), (start), (int)(size), __FILE__, __LINE__)

// ---- Case fold: 'A'-'Z' to 'a'-'z', every other byte to itself ----
extern const unsigned char lib_fold_table[256];
int lib_fold_char(int c);

// ---- Null-safe and small helpers ----
const char *lib_nonnull(const char *text);
int lib_int_or_zero(const int *p);
int lib_min(int a, int b);
// Takes the address of a tracked heap pointer (any pointer type); frees it and clears it.
void lib_free_null(void *address_of_pointer);
char *lib_strdup_replace(char **p, const char *text);
const char *lib_getenv(const char *name);

// ---- Zone names, bounded format, system texts ----
char *lib_tzname(char *buf, int size);
char *lib_tzname_caps(char *buf, int size);
int lib_bsnprintf(char *buf, int size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
char *lib_sys_errstr(int code, char *buf, int size);
int lib_sysdir_parent(char *buf, int size);
char *lib_build_date(char *buf, int size);
int lib_cpu_ms(void);

// ---- Host and port texts (out buffers of 1000 bytes) ----
int lib_addr_default(char *out, const char *host, int port, const char *setting);
int lib_addr_port(int def, const char *setting);
char *lib_host_domain(const char *host, char *out);
int lib_host_same_domain(const char *a, const char *b);
char *lib_ip_prefix(const char *addr, char *out);

// ---- Sort helpers (qsort comparators) ----
int lib_cmp_str(const void *a, const void *b);
int lib_cmp_stri(const void *a, const void *b);
int lib_cmp_int(const void *a, const void *b);
void lib_array_reverse(void *base, int count, int size);

// ---- Paths: '/' and '\' are both separators on input; LIB_SEP is written ----
#define LIB_SEP '/'
char *lib_path_backslash(char *path, int size);
int lib_path_cmp(const char *a, const char *b);
int lib_path_ncmp(const char *a, const char *b, int n);
char *lib_path_join(const char *folder, const char *name, char *out, int size);
char *lib_path_absolute(const char *path, char *out, int size);
char *lib_path_strip_ext(char *path);
int lib_path_add_slash(char *path);
char *lib_path_dir_slash(const char *folder, char *out);
const char *lib_path_base(const char *path);
char *lib_path_base(char *path);
const char *lib_path_dir(const char *path, char *out, int size);
const char *lib_path_ext(const char *name);
char *lib_path_ext(char *name);

// ---- Words and cursors ----
char *lib_str_trim(char *text);
char *lib_str_split_at(char *text, int ch, char **rest);
char *lib_num_commas(char *text, int size);
char *lib_str_after_words(char *out, const char *text, int n);
char *lib_str_after_words_ws(char *out, const char *text, int n);
char *lib_str_word(char *out, const char *text, int n);
char *lib_str_copy_until_char(const char **cursor, int ch, char *dst, int size);
char *lib_str_copy_until_any(const char **cursor, const char *set, char *dst, int size);
const char *lib_str_copy_until_str(const char **cursor, const char *find, char *dst, int size);
int lib_str_skip_set(const char **cursor, const char *set);
inline char *lib_str_copy_until_char(char **cursor, int ch, char *dst, int size) {
  return lib_str_copy_until_char(const_cast<const char **>(cursor), ch, dst, size);
}
inline char *lib_str_copy_until_any(char **cursor, const char *set, char *dst, int size) {
  return lib_str_copy_until_any(const_cast<const char **>(cursor), set, dst, size);
}
inline char *lib_str_copy_until_str(char **cursor, const char *find, char *dst, int size) {
  return const_cast<char *>(lib_str_copy_until_str(const_cast<const char **>(cursor), find, dst, size));
}
inline int lib_str_skip_set(char **cursor, const char *set) {
  return lib_str_skip_set(const_cast<const char **>(cursor), set);
}

// ---- Bounded copies and formats ----
// lib_ncpy/lib_ncat: n counts characters; dst[n] is always NUL, so dst holds n + 1 bytes.
char *lib_ncpy(char *dst, const char *src, int n);
char *lib_ncpy_fast(char *dst, const char *src, int n);
char *lib_ncpy_nullok(char *dst, const char *src, int n);
char *lib_ncat(char *dst, const char *src, int n);
char *lib_ncat_size(char *buf, const char *src, int size);
// size is the buffer's byte size; returns the length, size - 1 when cut, -1 for bad arguments.
int lib_snprintf(char *buf, int size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int lib_snprintf_cat(char *buf, int size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// The same from a va_list; a failed format leaves buf empty and gives -1.
int lib_vformat(char *buf, int size, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)));
char *lib_itoa(int n, char *buf);
const char *lib_str_nullok(const char *text);
char *lib_str_set(char **p, const char *text);
int lib_str_append_heap(char **p, const char *text);

// ---- Case, trimming and small text functions (out buffers of 1000 bytes) ----
char *lib_str_upper(char *text);
char *lib_str_lower(char *text);
int lib_str_has_upper(const char *text);
char *lib_str_trim_blanks(const char *text, char *out);
char *lib_str_trim_quotes(const char *text, char *out);
char *lib_str_unquote(const char *text, char *out);
char *lib_file_name_safe(const char *text, char *out);
void lib_sleep_ms(int ms);
char *lib_value_or_file(const char *text);  // tracked copy; the caller frees it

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

// ---- Growable, always terminated text buffer ----
struct strbuf {
  char *text;    // capacity + 1 bytes, tracked heap
  int capacity;
  int length;
  int increment;
};
strbuf *strbuf_new(int increment);
strbuf *strbuf_new_default(void);
void strbuf_free(strbuf *buf);
int strbuf_add(strbuf *buf, const char *bytes, int n);
int strbuf_append(strbuf *buf, const char *text);
int strbuf_putc(strbuf *buf, int c);
int strbuf_printf(strbuf *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
char *strbuf_text(strbuf *buf);
