// Text helpers of the runtime library: zone names and system texts, host and port texts, sort
// helpers, paths and word cursors.
#pragma once

// ---- Zone names and system texts ----
char *lib_tzname(char *buf, int size);
char *lib_tzname_caps(char *buf, int size);
char *lib_sys_errstr(int code, char *buf, int size);
// Returns the stored length, where its neighbours return buf.
int lib_sysdir_parent(char *buf, int size);
char *lib_build_date(char *buf, int size);
// Processor time of the whole process, not elapsed time.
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
// count is in elements and size is the bytes of one element.
void lib_array_reverse(void *base, int count, int size);

// ---- Paths: '/' and '\' are both separators on input; LIB_SEP is written ----
#define LIB_SEP '/'
// size is the byte size of the whole buffer, not the text length; the rewrite never lengthens the
// text.
char *lib_path_backslash(char *path, int size);
int lib_path_cmp(const char *a, const char *b);
int lib_path_ncmp(const char *a, const char *b, int n);
char *lib_path_join(const char *folder, const char *name, char *out, int size);
char *lib_path_absolute(const char *path, char *out, int size);
char *lib_path_strip_ext(char *path);
// Writes into path itself, which needs a spare byte; lib_path_dir_slash leaves its input alone and
// fills out.
int lib_path_add_slash(char *path);
char *lib_path_dir_slash(const char *folder, char *out);
const char *lib_path_base(const char *path);
char *lib_path_base(char *path);
// Use the returned pointer: for a null or empty path it is path itself, and out is not written.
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
// Returns the moved cursor, unlike the two above, which return the end of the copy in dst.
const char *lib_str_copy_until_str(const char **cursor, const char *find, char *dst, int size);
int lib_str_skip_set(const char **cursor, const char *set);
// C++ does not convert char ** to const char ** by itself, so these overloads serve callers with
// writable text. The cast is sound because the cursor is just moved along the caller's own text.
inline char *lib_str_copy_until_char(char **cursor, int ch, char *dst, int size) {
  return lib_str_copy_until_char(const_cast<const char **>(cursor), ch, dst, size);
}
inline char *lib_str_copy_until_any(char **cursor, const char *set, char *dst, int size) {
  return lib_str_copy_until_any(const_cast<const char **>(cursor), set, dst, size);
}
// const can be cast away again, since the result points into the writable text the cursor came
// from.
inline char *lib_str_copy_until_str(char **cursor, const char *find, char *dst, int size) {
  return const_cast<char *>(lib_str_copy_until_str(const_cast<const char **>(cursor), find, dst, size));
}
inline int lib_str_skip_set(char **cursor, const char *set) {
  return lib_str_skip_set(const_cast<const char **>(cursor), set);
}
