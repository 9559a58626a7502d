// Growable, always-terminated texts.
#include "runtime/rstring.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "runtime/dmalloc.h"
#include "runtime/lib_text.h"

namespace {

// Copies n characters, padding with NULs past the end of a shorter source.
void copy_n(char *dst, const char *src, int n) {
  // Stops at the source's NUL or after n characters, whichever comes first; a null source gives n
  // NULs.
  int i = 0;
  for (; src && i < n && src[i]; i++) dst[i] = src[i];
  if (i < n) memset(dst + i, 0, (size_t)(n - i));
}

}  // namespace

rstring *rstring_new(void) {
  return (rstring *)dmalloc_calloc(1, (int)sizeof(rstring), __FILE__, __LINE__);
}

int rstring_free(rstring **rs) {
  if (!rs || !*rs) return 1;
  if ((*rs)->text) dmalloc_free((*rs)->text, __FILE__, __LINE__);
  dmalloc_free(*rs, __FILE__, __LINE__);
  *rs = nullptr;
  return 1;
}

// n leaves out the terminator while cap includes it: cap 6 holds 5 characters, and n = 6 grows it
// to 7. A zeroed record has cap 0, so even n = 0 allocates. Growth may move the text, so pointers
// to it go stale.
int rstring_reserve(rstring *rs, int n) {
  if (n >= rs->cap) {
    rs->text = (char *)dmalloc_realloc(rs->text, n + 1, __FILE__, __LINE__);
    rs->cap = n + 1;
  }
  return 1;
}

// len becomes n even when chars is shorter; the padding NULs count as part of the text.
int rstring_set_n(rstring *rs, const char *chars, int n) {
  if (n < 0) n = 0;
  rstring_reserve(rs, n);
  copy_n(rs->text, chars, n);
  rs->len = n;
  rs->text[n] = 0;
  return rs->len;
}

// chars must not point into rs's own text, which the growth may move.
int rstring_cat_n(rstring *rs, const char *chars, int n) {
  if (n < 0) n = 0;
  rstring_reserve(rs, rs->len + n);
  copy_n(rs->text + rs->len, chars, n);
  rs->len += n;
  rs->text[rs->len] = 0;
  return rs->len;
}

int rstring_set(rstring *rs, const char *text) { return rstring_set_n(rs, text, (int)strlen(text)); }

int rstring_cat(rstring *rs, const char *text) { return rstring_cat_n(rs, text, (int)strlen(text)); }

namespace {

// Formats into at most 4095 characters, then sets or appends them.
int format_into(rstring *rs, bool cat, const char *fmt, va_list ap) {
  // Formatting ends before rs is touched, so an argument may be rs->text itself.
  char text[4096];
  int n = lib_vformat(text, sizeof text, fmt, ap);
  if (n < 0) n = 0;
  if (cat) {
    rstring_cat_n(rs, text, n);
  } else {
    rstring_set_n(rs, text, n);
  }
  return n;
}

}  // namespace

int rstring_printf(rstring *rs, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = format_into(rs, false, fmt, ap);
  va_end(ap);
  return n;
}

int rstring_printf_cat(rstring *rs, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = format_into(rs, true, fmt, ap);
  va_end(ap);
  return n;
}

int rstring_copy(rstring *rs, char *buf, int size) {
  if (!buf || size < 1) return 0;
  // A text of 10 characters in a buffer of 8 gives 7 and the terminator.
  int n = rs->len < size - 1 ? rs->len : size - 1;
  // text is still null in a record that was never set, with len 0.
  if (n > 0) memcpy(buf, rs->text, (size_t)n);
  buf[n] = 0;
  return n;
}
