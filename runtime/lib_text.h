// Text helpers of the runtime library: log hooks, checked block copies, the shared case-fold
// table, bounded copies and formats, case and trimming, and the growable text buffer. Paths,
// host texts and word cursors are in lib_text_path.h; tokenisers, addresses and attribute lists
// in lib_text_split.h.
#pragma once
#include <stdarg.h>

#include <string>
#include <string_view>

#include "runtime/log_hook.h"

// ---- Log hooks (unset means silent) ----
log_hook_fn lib_set_log_fn(log_hook_fn fn);   // error hook; returns fn
log_hook_fn lib_set_log_fn2(log_hook_fn fn);  // info hook; returns fn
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
int lib_bsnprintf(char *buf, int size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// ---- Case, trimming and small text functions (out buffers of 1000 bytes) ----
char *lib_str_upper(char *text);
char *lib_str_lower(char *text);
// A copy of text with A-Z lowered (as lib_str_lower, NUL bytes and all).
std::string lib_lower(std::string_view text);
int lib_str_has_upper(const char *text);
char *lib_str_trim_blanks(const char *text, char *out);
char *lib_str_trim_quotes(const char *text, char *out);
char *lib_str_unquote(const char *text, char *out);
char *lib_file_name_safe(const char *text, char *out);
void lib_sleep_ms(int ms);
// How many of the n bytes at p equal c; bodies of megabytes are counted 16 bytes a step.
long long lib_count_byte(const char *p, long long n, char c);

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
