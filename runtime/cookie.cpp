// HTTP cookie records.
#include "runtime/cookie.h"

#include <string.h>

#include "runtime/dmalloc.h"
#include "runtime/lib_strlist.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_split.h"

namespace {

// A control character would end the Set-Cookie header early and start a header of its own; a ';'
// would add attributes of the caller's text.
bool header_safe(const char *text) {
  if (!text) return true;
  for (const unsigned char *p = (const unsigned char *)text; *p; p++)
    if (*p < 0x20 || *p == 0x7f || *p == ';') return false;
  return true;
}

}  // namespace

cookie *cookie_new(const char *header) {
  cookie *c = (cookie *)DCALLOC(1, sizeof(cookie));
  if (header) {
    // The tokens point into this copy, so it has to live as long as the record does.
    c->header = DSTRDUP(header);
    c->count = lib_split(c->header, c->tokens, ";=", COOKIE_TOKENS + 1);
  }
  return c;
}

int cookie_free(cookie **c) {
  if (!c || !*c) return 0;
  lib_free_null(&(*c)->header);
  strlist_free(&(*c)->set_lines);
  DFREE(*c);
  *c = nullptr;
  return 1;
}

int cookie_get(cookie *c, const char *name, char *buf, int size) {
  // Emptied before the first return, so a missing name or a NULL record also leaves "" in buf.
  if (buf && size > 0) buf[0] = 0;
  if (!c || !name) return 0;
  // Names sit at even indexes; stepping by two keeps a value from matching as a name, and of
  // duplicate names the first one wins.
  for (int i = 0; i < c->count; i += 2) {
    if (strcmp(c->tokens[i], name) != 0) continue;
    if (buf && size > 0) lib_ncpy(buf, i + 1 < c->count ? c->tokens[i + 1] : "", size - 1);
    return 1;
  }
  return 0;
}

int cookie_set(cookie *c, const char *name, const char *value, const char *domain, const char *path,
               int max_age, int secure) {
  if (!c || !name) return 0;
  // Checked before anything is built, so a refused cookie leaves set_lines as it was; a NULL part
  // passes.
  if (!header_safe(name) || !header_safe(value) || !header_safe(domain) || !header_safe(path)) return 0;
  char attrs[COOKIE_TEXT_MAX + 1] = "";
  if (domain) lib_snprintf_cat(attrs, sizeof attrs, "; domain=%s", domain);
  if (path) lib_snprintf_cat(attrs, sizeof attrs, "; path=%s", path);
  // A max_age of 0 writes no attribute at all, while a negative one is written out.
  if (max_age) lib_snprintf_cat(attrs, sizeof attrs, "; max-age=%d", max_age);
  if (secure) lib_snprintf_cat(attrs, sizeof attrs, "; secure");
  char text[COOKIE_TEXT_MAX + 1];
  // Name "id", value "7" and path "/" give "id=7; path=/"; a NULL value gives "id=; path=/".
  lib_snprintf(text, sizeof text, "%s=%s%s", name, value ? value : "", attrs);
  STRLIST_ADD(&c->set_lines, text, 0);
  return 1;
}

int cookie_write_headers(cookie *c, int (*fn)(void *arg, const char *fmt, ...), void *arg) {
  if (!c || !fn) return 0;
  int n = 0;
  for (strlist *l = c->set_lines; l; l = l->next, n++) fn(arg, "Set-Cookie: %s\n", l->text);
  return n;
}

strlist *cookie_set_list(cookie *c) { return c ? c->set_lines : nullptr; }
