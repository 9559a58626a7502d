// A growable, always-terminated text with a length and a capacity.
#pragma once

struct rstring {
  char *text;  // NULL until first set
  int len;
  int cap;
};

rstring *rstring_new(void);
int rstring_free(rstring **rs);
int rstring_reserve(rstring *rs, int n);
int rstring_set_n(rstring *rs, const char *chars, int n);
int rstring_cat_n(rstring *rs, const char *chars, int n);
int rstring_set(rstring *rs, const char *text);
int rstring_cat(rstring *rs, const char *text);
int rstring_printf(rstring *rs, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int rstring_printf_cat(rstring *rs, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int rstring_copy(rstring *rs, char *buf, int size);
