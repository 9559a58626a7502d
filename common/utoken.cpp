// The user token and the grammar of the helper's reply as the server reads it.
#include "common/utoken.h"

#include <string.h>

#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_pair.h"
#include "runtime/lib_strlist.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_split.h"

namespace {

char *dup_text(const char *text) { return DSTRDUP(text ? text : ""); }

void replace_text(char **field, const char *text) {
  char *old = *field;
  *field = dup_text(text);
  if (old) DFREE(old);
}

// The groups value split at commas, blanks and tabs into at most 100 lower-cased names.
void collect_groups(utoken *t, const char *value) {
  char copy[UTOKEN_REPLY_MAX + 1];
  lib_ncpy(copy, value, UTOKEN_REPLY_MAX);
  char *names[UTOKEN_MAX_GROUPS + 1];
  int n = lib_split(copy, names, ", \t", UTOKEN_MAX_GROUPS + 1);  // the count holds the end mark
  for (int i = 0; i < n; i++)
    if (names[i][0]) utoken_add_group(t, names[i]);
}

// name="value" words from the third word on; anything else is passed over.
void read_attributes(utoken *t, char **words, int n) {
  for (int i = 2; i < n; i++) {
    char *eq = strchr(words[i], '=');
    if (!eq || eq == words[i]) continue;
    const char *value = eq + 1;
    if (value[0] != '"') continue;
    const char *close = strchr(value + 1, '"');
    if (!close) continue;
    char name[UTOKEN_REPLY_MAX + 1];
    lib_ncpy(name, words[i], (int)(eq - words[i]) < UTOKEN_REPLY_MAX ? (int)(eq - words[i]) : UTOKEN_REPLY_MAX);
    char text[UTOKEN_REPLY_MAX + 1];
    int len = (int)(close - value - 1);
    lib_ncpy(text, value + 1, len < UTOKEN_REPLY_MAX ? len : UTOKEN_REPLY_MAX);
    utoken_set(t, name, text);
  }
}

// A realuser without a domain takes the login name's "@domain".
void complete_realuser(utoken *t) {
  const char *real = utoken_get(t, "realuser");
  const char *at = strchr(t->login, '@');
  if (!real[0] || strchr(real, '@') || !at) return;
  char joined[UTOKEN_REPLY_MAX + 1];
  lib_ncpy(joined, real, UTOKEN_REPLY_MAX);
  lib_ncat(joined, at, UTOKEN_REPLY_MAX);
  utoken_set(t, "realuser", joined);
}

}  // namespace

int user_split_words(char *text, char **words, int max) {
  int n = 0;
  char *p = text;
  while (p && *p && n < max) {
    while (*p == ' ' || *p == '\t') p++;
    if (!*p) break;
    words[n++] = p;
    bool quoted = false;
    for (; *p; p++) {
      if (quoted) {
        if (*p == '"') quoted = false;
        continue;
      }
      if (*p == '"' && (p == text || p[-1] == '=')) {
        quoted = true;
        continue;
      }
      if (*p == ' ' || *p == '\t') break;
    }
    if (*p) *p++ = 0;
  }
  return n;
}

int utoken_new(utoken **slot, const char *domain, const char *login, const char *full) {
  utoken *t = (utoken *)DCALLOC(1, sizeof(utoken));
  t->login = dup_text(login);
  t->full = dup_text(full);
  t->domain = dup_text(domain);
  *slot = t;
  return 1;
}

int user_load_utoken(utoken **slot, const char *domain, const char *login, const char *full,
                     const char *reply) {
  *slot = nullptr;
  utoken *t = nullptr;
  utoken_new(&t, domain, login, full);

  char copy[UTOKEN_REPLY_MAX + 1];
  lib_ncpy(copy, reply ? reply : "", UTOKEN_REPLY_MAX);
  char *words[UTOKEN_MAX_WORDS];
  int n = user_split_words(copy, words, UTOKEN_MAX_WORDS);
  bool ok = true;
  if (n == 0) {
    ok = false;
  } else if (strcmp(words[0], "+OK") == 0) {
    if (n < 4) {
      emsg("Spawned login illegal response (%s)\n", reply);
      ok = false;
    } else if (strcmp(words[2], "config") != 0) {
      utoken_set(t, "droppath", words[2]);
    }
  } else if (strcmp(words[0], "+DATA") == 0) {
    if (n < 2) {
      emsg("Spawned login illegal SEARCH response (%s)\n", reply);
      ok = false;
    }
  } else {
    emsg("user_load_utoken unknown (%s) response (%s)\n", words[0], reply);
    ok = false;
  }
  if (!ok) {
    utoken_delete(t);
    return 0;
  }

  if (!login || !login[0]) replace_text(&t->login, words[1]);
  if (!full || !full[0]) replace_text(&t->full, words[1]);
  read_attributes(t, words, n);
  complete_realuser(t);
  const char *groups = utoken_get(t, "groups");
  if (!groups[0]) groups = utoken_get(t, "Groups");
  collect_groups(t, groups);
  *slot = t;
  return 1;
}

const char *utoken_get(utoken *t, const char *name) {
  if (!t || !name) return "";
  return pair_get(t->attrs, name);
}

int utoken_set(utoken *t, const char *name, const char *value) {
  if (!t || !name || !value) return 0;
  return pair_add(&t->attrs, name, value, __FILE__, __LINE__, 1, 0);
}

int utoken_attrs_text(utoken *t, char *buf, int size) {
  if (!t || !buf || size < 1) return 0;
  buf[0] = 0;
  int len = 0;
  for (pair *p = t->attrs; p; p = p->next) {
    int n = lib_snprintf(buf + len, size - len, "%s%s=\"%s\"", len ? " " : "", p->name, p->value);
    if (n < 0) break;
    len += n;
    if (len >= size - 1) break;
  }
  return (int)strlen(buf);
}

int utoken_add_group(utoken *t, const char *name) {
  if (!t || !name) return 0;
  char low[UTOKEN_REPLY_MAX + 1];
  lib_ncpy(low, name, UTOKEN_REPLY_MAX);
  lib_str_lower(low);
  return STRLIST_ADD(&t->groups, low, 0);
}

int utoken_has_group(utoken *t, const char *name) { return t && name && strlist_has(t->groups, name); }

int utoken_copy(utoken *to, utoken *from) {
  if (!to || !from) return 1;
  replace_text(&to->login, from->login);
  replace_text(&to->full, from->full);
  replace_text(&to->domain, from->domain);
  // Appended in list order, so the copy lists like the original.
  pair_free(&to->attrs);
  for (pair *p = from->attrs; p; p = p->next) pair_add(&to->attrs, p->name, p->value, __FILE__, __LINE__, 0, 1);
  strlist_free(&to->groups);
  for (strlist *g = from->groups; g; g = g->next) strlist_add(&to->groups, g->text, __FILE__, __LINE__, 1);
  strlist_free(&to->access_groups);
  for (strlist *g = from->access_groups; g; g = g->next)
    strlist_add(&to->access_groups, g->text, __FILE__, __LINE__, 1);
  to->system_logon = 0;
  return 1;
}

int utoken_close_handle(utoken **slot) {
  if (slot && *slot) (*slot)->system_logon = 0;
  return 1;
}

int utoken_delete(utoken *t) {
  if (!t) return 1;
  pair_free(&t->attrs);
  strlist_free(&t->groups);
  strlist_free(&t->access_groups);
  if (t->login) DFREE(t->login);
  if (t->full) DFREE(t->full);
  if (t->domain) DFREE(t->domain);
  DFREE(t);
  return 1;
}

int utoken_free(utoken **slot) {
  if (!slot || !*slot) return 1;
  utoken_close_handle(slot);
  utoken_delete(*slot);
  *slot = nullptr;
  return 1;
}
