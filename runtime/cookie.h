// HTTP cookie records: the Cookie header split into names and values, and Set-Cookie lines.
#pragma once

struct strlist;

enum { COOKIE_TOKENS = 99, COOKIE_TEXT_MAX = 999 };

struct cookie {
  char *tokens[COOKIE_TOKENS + 1];  // name, value, name, value ... then NULL
  char *header;                     // the record's own copy, split in place
  strlist *set_lines;               // newest first; owned by the record
  int count;
};

cookie *cookie_new(const char *header);
int cookie_free(cookie **c);
// 1 when a name equals name exactly; buf (size bytes, or NULL) gets its value, "" otherwise.
// A name that ends the header has no value token and reads as "".
int cookie_get(cookie *c, const char *name, char *buf, int size);
// 0 when a part holds a control character or a ';' (it would change the header).
int cookie_set(cookie *c, const char *name, const char *value, const char *domain, const char *path,
               int max_age, int secure);
int cookie_write_headers(cookie *c, int (*fn)(void *arg, const char *fmt, ...), void *arg);
strlist *cookie_set_list(cookie *c);
