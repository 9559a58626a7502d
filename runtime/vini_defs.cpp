// Configuration store: setting definitions, value tables and the line parser.
#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "runtime/dmalloc.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"
#include "runtime/vini_internal.h"

// Holds the setting definitions and turns ini lines into typed values stored under them. vini_add
// has to run first and in index order, because a table gets one list head per definition known
// when it is made. A line then passes through vini_set_line, which cuts it into tokens, looks up
// the first word and has vini_parse_value store the rest as text plus number. The domain list in
// g_vini is shared: the set, clear and delete functions that take a domain number lock it
// themselves, while those that take a table rely on the caller. Removed domains are parked and
// removed classes retired instead of being freed at once.
vini_store g_vini;
thread_local int t_vini_depth;

// The "=" token; never written to (vini_lower writes only letters that change).
static char vini_equals[2] = "=";

int vini_log(const char *fmt, ...) {
  log_hook_fn fn = g_vini.log;
  if (!fn) return 0;
  char buf[2200];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // The finished text goes through "%s", so a percent sign that came from an ini line is not read
  // as a format again.
  return fn("%s", buf);
}

void vini_lower(char *text) {
  for (char *p = text; p && *p; p++) {
    if (isupper((unsigned char)*p)) *p = (char)tolower((unsigned char)*p);
  }
}

// The match is case-sensitive and vini_set_line lowers only the setting name, so a parameter must
// be written exactly as in its definition.
int vini_param_index(const vini_def *d, const char *pname) {
  if (!d || !pname) return -1;
  for (int i = 0; i < d->np; i++) {
    if (d->pname[i] && strcmp(d->pname[i], pname) == 0) return i;
  }
  return -1;
}

// A parameter that holds a secret: its text must never reach a log.
int vini_def_has_secret(const vini_def *d) {
  if (!d) return 0;
  // vini_add has already lowered the setting name, but parameter names keep their case, hence the
  // lowered copy in the loop below.
  if (d->name && strstr(d->name, "pass")) return 1;
  for (int i = 0; i < d->np; i++) {
    if (!d->pname[i]) continue;
    char low[100];
    lib_ncpy(low, d->pname[i], (int)sizeof low - 1);
    vini_lower(low);
    if (strstr(low, "pass") || strstr(low, "secret") || strstr(low, "pwd")) return 1;
  }
  return 0;
}

// A line whose values hold CR, LF or a double quote cannot be written back and read again as
// the same setting: a quote is only allowed as the delimiter of a whole token.
int vini_line_hostile(const char *line) {
  if (!line) return 0;
  if (strpbrk(line, "\r\n")) return 1;
  const char *p = line;
  for (;;) {
    while (*p == ' ' || *p == '\t') p++;
    if (!*p) return 0;
    if (*p == '"') {
      const char *end = strchr(p + 1, '"');
      // vini_tokenize treats an open quote the same way: the rest of the line becomes one token.
      if (!end) return 0;   // runs to the end of the line
      p = end + 1;
      // A closing quote has to be followed by a separator or the end of the line: "a b" x passes,
      // "a b"x is refused.
      if (*p && *p != ' ' && *p != '\t' && *p != '=') return 1;
      if (*p) p++;
    } else if (*p == '=') {
      p++;
    } else {
      while (*p && *p != '=' && *p != ' ' && *p != '\t') {
        if (*p == '"') return 1;
        p++;
      }
    }
  }
}

// The first word of a line, cut at the first control character, for log lines.
void vini_printable_word(const char *line, char *out, int size) {
  int n = 0;
  const char *p = line ? line : "";
  while (*p == ' ' || *p == '\t') p++;
  // Stopping at the first blank or "=" keeps the values out of the log, and stopping below 0x20
  // keeps a CR or LF from breaking the log line.
  while (*p && *p != ' ' && *p != '\t' && *p != '=' && (unsigned char)*p >= 0x20 && n < size - 1) {
    out[n++] = *p++;
  }
  out[n] = 0;
}

// ---- Definitions ----

int vini_add(int index, const char *def, const char *deflt, int flags, const char *help) {
  if (!def) def = "";
  if (!deflt) deflt = "";
  if (!help) help = "";
  // Callers address settings by number, so each definition must land at exactly the index they
  // pass; a gap or a swapped order ends the process here.
  if (index != g_vini.ndefs) {
    printf("FAULT vini add (%d/%d) (%s) (%s) \n", index, g_vini.ndefs, def, help);
    fflush(stdout);
    vini_abort("code != table in vini_add");
  }
  if (g_vini.ndefs >= VINI_MAX_DEFS) {
    vini_log("Ini add, exceeded maxtable size\n");
    vini_abort("Exceeded ini table size");
  }
  char copy[1000];
  lib_ncpy(copy, def, 999);
  char *words[VINI_MAX_PARAMS + 64];
  int nw = 0;
  for (char *p = copy; *p && nw < (int)(sizeof words / sizeof words[0]);) {
    while (*p == ' ') p++;
    if (!*p) break;
    words[nw++] = p;
    while (*p && *p != ' ') p++;
    if (*p) *p++ = 0;
  }
  if (nw == 0) return 0;
  vini_def *d = &g_vini.defs[index];
  // The slot must still be zeroed, as it is at the start and after vini_free_defs.
  if (d->name) vini_abort("name is null in vini add");
  if (d->np != 0) vini_abort("np is not zero in vini add");
  d->name = DSTRDUP(words[0]);
  vini_lower(d->name);
  d->multi = (flags & VINI_MULTI) ? 1 : 0;
  for (int w = 1; w < nw; w++) {
    int i = d->np;
    if (i >= VINI_MAX_PARAMS) {
      vini_log("Too many parameters for a single ini setting %d %d\n", i, VINI_MAX_PARAMS);
      vini_abort("Too many parameters for a single ini setting");
    }
    char *word = words[w];
    d->optional[i] = 0;
    // Words were split at blanks, so a bracket encloses a single parameter and may hold no blank
    // itself.
    if (*word == '[') {
      word++;
      char *close = strchr(word, ']');
      if (close) *close = 0;
      d->optional[i] = 1;
    }
    char *type = word;
    char *eq = strchr(word, '=');
    if (eq) {
      *eq = 0;
      d->pname[i] = DSTRDUP(word);
      type = eq + 1;
      // One named parameter is enough to mark the whole setting, which makes vini_parse_value
      // expect name=value groups.
      flags |= VINI_NAMED;
    }
    // The position in this list is stored as ptype, so the order must match VINI_STRING (0) to
    // VINI_INT (4).
    static const char *const kTypes[] = {"string", "path", "mb", "bool", "int"};
    int t = -1;
    for (int k = 0; k < 5; k++) {
      if (strcmp(type, kTypes[k]) == 0) t = k;
    }
    if (t < 0) {
      vini_log("Invalid ini parameter (%.500s) %s\n", type, def);
      vini_abort("Invalid ini paramter");
    }
    d->ptype[i] = t;
    d->np++;
  }
  d->deflt = DSTRDUP(deflt);
  d->help = DSTRDUP(help);
  d->flags = flags;
  // Counted only now that the slot is complete, since vini_def_get and vini_index look no further
  // than ndefs.
  g_vini.ndefs = index + 1;
  return 1;
}

vini_def *vini_def_get(int n) {
  if (n < 0 || n >= g_vini.ndefs || n >= VINI_MAX_DEFS) return nullptr;
  return &g_vini.defs[n];
}

int vini_count(void) { return g_vini.ndefs; }

int vini_index(const char *name) {
  if (!name) return -1;
  for (int i = 0; i < g_vini.ndefs; i++) {
    if (g_vini.defs[i].name && strcmp(g_vini.defs[i].name, name) == 0) return i;
  }
  return -1;
}

const char *vini_name(int n) {
  vini_def *d = vini_def_get(n);
  return d ? d->name : nullptr;
}

const char *vini_name_checked(int n) { return vini_name(n); }

const char *vini_help(int n) {
  vini_def *d = vini_def_get(n);
  return d ? d->help : nullptr;
}

int vini_flags(int n) {
  vini_def *d = vini_def_get(n);
  return d ? d->flags : 0;
}

// This and vini_is_named return the flag bit itself (0x01 and 0x40), so test for nonzero and do
// not compare with 1.
int vini_is_multi(int n) { return vini_flags(n) & VINI_MULTI; }
int vini_is_named(int n) { return vini_flags(n) & VINI_NAMED; }
int vini_is_global(int n) {
  int f = vini_flags(n);
  return (f & VINI_GLOBAL_ONLY) && !(f & VINI_MULTI);
}
int vini_is_global_multi(int n) {
  int f = vini_flags(n);
  return (f & VINI_GLOBAL_ONLY) && (f & VINI_MULTI);
}
// Multi and named settings can be plain too; only the three section flags count. An undefined
// number has flags 0 and therefore gives 1.
int vini_is_plain(int n) {
  return (vini_flags(n) & (VINI_CLASS_START | VINI_DOMAIN_START | VINI_GLOBAL_ONLY)) == 0;
}

int vini_param_count(int n) {
  vini_def *d = vini_def_get(n);
  return d ? d->np : 0;
}

const char *vini_param_name(int n, int i) {
  vini_def *d = vini_def_get(n);
  // An unnamed parameter and an index out of range both give this placeholder, so the result can
  // be printed without a NULL check.
  if (!d || i < 0 || i >= d->np || !d->pname[i]) return "parameter";
  return d->pname[i];
}

int vini_param_is_bool(int n, int i) {
  vini_def *d = vini_def_get(n);
  return d && i >= 0 && i < d->np && d->ptype[i] == VINI_BOOL;
}

// Walks all slots, not just the defined ones, and zeroes each so that vini_add accepts it again.
// g_vini.ndefs is left as it is.
void vini_free_defs(void) {
  for (int n = 0; n < VINI_MAX_DEFS; n++) {
    vini_def *d = &g_vini.defs[n];
    if (d->name) DFREE(d->name);
    if (d->deflt) DFREE(d->deflt);
    if (d->help) DFREE(d->help);
    for (int i = 0; i < VINI_MAX_PARAMS; i++) {
      if (d->pname[i]) DFREE(d->pname[i]);
    }
    memset(d, 0, sizeof *d);
  }
}

// ---- Tokens and values ----

int vini_tokenize(char *line, char **tokens, int max) {
  int n = 0;
  char *p = line;
  while (p && *p) {
    while (*p == ' ' || *p == '\t') p++;
    if (!*p) break;
    if (*p == '"') {
      tokens[n++] = ++p;
      while (*p && *p != '"') p++;
      if (*p) *p++ = 0;
    } else if (*p == '=') {
      tokens[n++] = vini_equals;
      *p++ = 0;
    } else {
      tokens[n++] = p;
      while (*p && *p != '=' && *p != ' ' && *p != '\t') p++;
      if (*p == '=') {
        *p++ = 0;
        tokens[n++] = vini_equals;
      } else if (*p) {
        *p++ = 0;
      }
    }
    // One pass adds at most two tokens. With max 80 a pass starts with at most 74, so n ends at 76
    // or less and the closing NULL still fits.
    if (*p && n >= max - 5) {
      vini_log("Too many tokens in this header line\n");
      break;
    }
  }
  tokens[n] = nullptr;
  return n;
}

// Leaves next and included alone, so a value can be refilled without losing its place in the list.
void vini_value_clear(vini_val *v) {
  if (!v) return;
  for (int i = 0; i < VINI_MAX_PARAMS; i++) {
    if (v->text[i]) DFREE(v->text[i]);
    v->text[i] = nullptr;
    v->num[i] = 0;
  }
}

// The slot must be empty, or the values already hanging there would be lost. The new value is
// linked at once and zeroed, so a NULL text means that the parameter is not set.
vini_val *vini_newval(vini_val **slot) {
  if (*slot) vini_abort("vini_newval not already null as it should be");
  *slot = (vini_val *)DCALLOC(1, sizeof(vini_val));
  if (!*slot) LIB_ABORT();
  return *slot;
}

static void vini_store_text(vini_def *d, vini_val *v, int i, const char *text) {
  int is_bool = d->ptype[i] == VINI_BOOL;
  // Normalised so that the stored text of a switched-on boolean also reads as true.
  if (is_bool && strcasecmp(text, "on") == 0) text = "TRUE";
  v->text[i] = DSTRDUP(text);
  // For a boolean only "on" and "true", in any case, give 1; "yes" or "1" give 0. Other types take
  // the leading digits: "20mb" gives 20, "abc" gives 0.
  v->num[i] = is_bool ? (strcasecmp(text, "true") == 0) : atoi(text);
}

int vini_parse_param(vini_def *d, vini_val *v, const char *name, const char *eq, const char *text) {
  if (!eq || strcmp(eq, "=") != 0) {
    vini_log("Equals sign missing after (%.500s)\n", name);
    return 0;
  }
  int i = vini_param_index(d, name);
  if (i < 0) {
    vini_log("Invalid ini file parameter (%.500s)\n", name);
    printf("Invalid ini file parameter (%.500s)\n", name);
    for (int k = 0; k < d->np; k++) {
      if (!d->pname[k]) continue;
      vini_log("Valid parameters for %.500s (%.500s)\n", d->name, d->pname[k]);
      printf("Valid parameters for %.500s (%.500s)\n", d->name, d->pname[k]);
    }
    return 0;
  }
  // The first value given wins; vini_value_clear has to run before a value is parsed again, or
  // each parameter would look like a duplicate.
  if (v->text[i]) {
    if (vini_def_has_secret(d)) {
      vini_log("Duplicate paramter ignored (%.500s) in setting (%.500s)\n", name, d->name);
    } else {
      vini_log("Duplicate paramter ignored (%.500s) was set to (%.500s)\n", name, v->text[i]);
    }
    return 0;
  }
  vini_store_text(d, v, i, text ? text : "");
  return 1;
}

int vini_parse_value(vini_def *d, vini_val *v, char **tokens, int count) {
  // A single unnamed parameter takes just the token after the setting name, so a text with blanks
  // has to be quoted.
  if (d->np == 1 && !(d->flags & VINI_NAMED)) {
    if (count >= 2) vini_store_text(d, v, 0, tokens[1]);
    return 1;
  }
  // Each parameter takes three tokens: name, "=", text. With a count of 7 the groups start at 1
  // and 4, and at 7 nothing is left. The first group that is refused ends the parsing; what was
  // stored before it stays.
  for (int i = 1; count - i >= 3; i += 3) {
    if (!vini_parse_param(d, v, tokens[i], tokens[i + 1], tokens[i + 2])) break;
  }
  return 1;
}

// ---- Tables ----

vini_table *vini_table_alloc(void) {
  vini_table *t = (vini_table *)DCALLOC(1, sizeof(vini_table));
  if (!t) LIB_ABORT();
  t->magic = VINI_MAGIC_ALIVE;
  // Fixed for the life of the table: a setting defined later has no list here, which is why users
  // of lists compare x with nlists.
  t->nlists = g_vini.ndefs;
  // At least one element is asked for, since calloc may return NULL for zero and that would be
  // taken for lack of memory.
  t->lists = (vini_val **)DCALLOC(t->nlists > 0 ? t->nlists : 1, sizeof(vini_val *));
  if (!t->lists) LIB_ABORT();
  return t;
}

// Appends without walking the list. t->next is not reset, so t must come in unlinked.
void vini_list_add(vini_list *l, vini_table *t) {
  if (l->tail) {
    l->tail->next = t;
  } else {
    l->head = t;
  }
  l->tail = t;
  l->count++;
}

// Appends to the domain list, so existing domain numbers stay the same and the first table made
// becomes domain 0, the global one.
vini_table *vini_table_new(void) {
  vini_table *t = vini_table_alloc();
  vini_table **pp = &g_vini.list;
  while (*pp) pp = &(*pp)->next;
  *pp = t;
  g_vini.domain_count++;
  return t;
}

vini_table *vini_class_new(vini_table *domain) {
  vini_table *c = vini_table_alloc();
  vini_table **pp = &domain->classes;
  while (*pp) pp = &(*pp)->next;
  *pp = c;
  return c;
}

// The n-th table of a list from first (NULL past its end or for a negative n), with the one
// before it in *prev.
static vini_table *nth_table(vini_table *first, int n, vini_table **prev) {
  vini_table *p = nullptr;
  vini_table *t = first;
  for (int i = 0; t && i < n; i++) {
    p = t;
    t = t->next;
  }
  // The loop does not run for a negative n, which would otherwise yield the first table.
  if (n < 0) t = nullptr;
  if (prev) *prev = p;
  return t;
}

vini_table *vini_domain_at(int domain, vini_table **prev) { return nth_table(g_vini.list, domain, prev); }

vini_table *vini_class_at(vini_table *d, int cls, vini_table **prev) {
  return nth_table(d ? d->classes : nullptr, cls, prev);
}

int vini_domain_new(void) {
  mutex_guard lock(vini_mutex_get, vini_mutex_release);
  vini_table *t = vini_table_new();
  int pos = 0;
  // Counts the tables ahead of the new one: with two domains already present the result is 2.
  for (vini_table *p = g_vini.list; p && p != t; p = p->next) pos++;
  return pos;
}

int blank_class(int domain) {
  vini_table *d = vini_domain_at(domain, nullptr);
  if (!d) {
    vini_log("blank_class failed\n");
    return -1;
  }
  vini_class_new(d);
  int n = 0;
  for (vini_table *c = d->classes; c; c = c->next) n++;
  return n - 1;
}

int vini_domain_del(int domain) {
  mutex_guard lock(vini_mutex_get, vini_mutex_release);
  vini_table *prev = nullptr;
  vini_table *t = vini_domain_at(domain, &prev);
  if (!t) {
    return 0;
  }
  if (prev) {
    prev->next = t->next;
  } else {
    g_vini.list = t->next;
  }
  // Cut loose so that the removed table no longer leads into the remaining domains.
  t->next = nullptr;
  vini_mark_dangling(t);
  // Parked rather than left alone: readers of the published global table and views may still
  // read it, and an unreferenced table would otherwise never be freed.
  t->nref++;
  vini_park(t);
  return 1;
}

int vini_class_del(int domain, int cls) {
  mutex_guard lock(vini_mutex_get, vini_mutex_release);
  vini_table *d = vini_domain_at(domain, nullptr);
  if (!d) {
    vini_log("vini_set domainid %d doesn't exist\n", domain);
    return 0;
  }
  vini_table *prev = nullptr;
  vini_table *c = vini_class_at(d, cls, &prev);
  if (!c) {
    return 0;
  }
  if (prev) {
    prev->next = c->next;
  } else {
    d->classes = c->next;
  }
  c->next = nullptr;
  c->dangling = 1;
  // Views count a reference on the domain table but not on its class, so a view may still stand on
  // c. Handing c to d keeps it until d itself is freed.
  vini_retire_class(d, c);
  return 1;
}

int vini_domain_count(void) { return g_vini.domain_count; }

// Hands cls or text over to t, which frees it in vini_table_release; the caller must not free it
// afterwards.
static void vini_retire(vini_table *t, vini_table *cls, char *text) {
  vini_retired *r = (vini_retired *)DCALLOC(1, sizeof(vini_retired));
  if (!r) LIB_ABORT();
  r->cls = cls;
  r->text = text;
  r->next = t->retired;
  t->retired = r;
}

void vini_retire_text(vini_table *t, char *text) { vini_retire(t, nullptr, text); }

void vini_retire_class(vini_table *t, vini_table *cls) { vini_retire(t, cls, nullptr); }

// ---- Values ----

void vini_free_values(vini_val **lists, int count) {
  if (!lists) return;
  for (int x = 0; x < count; x++) {
    vini_val *v = lists[x];
    while (v) {
      vini_val *next = v->next;
      vini_value_clear(v);
      DFREE(v);
      v = next;
    }
    lists[x] = nullptr;
  }
}

void vini_clear_values(vini_table *t, int x) {
  if (!t || x < 0 || x >= t->nlists) return;
  vini_free_values(&t->lists[x], 1);
}

void vini_table_clear(vini_table *t) {
  if (t) vini_free_values(t->lists, t->nlists);
}

// Frees a table record with its classes, values and retired items; no checks.
void vini_table_release(vini_table *t) {
  if (!t) return;
  // t->next is not followed: only what t owns goes, and the caller must have unlinked t from its
  // list first.
  for (vini_table *c = t->classes; c;) {
    vini_table *next = c->next;
    vini_table_release(c);
    c = next;
  }
  t->classes = nullptr;
  for (vini_retired *r = t->retired; r;) {
    vini_retired *next = r->next;
    if (r->cls) vini_table_release(r->cls);
    if (r->text) DFREE(r->text);
    DFREE(r);
    r = next;
  }
  t->retired = nullptr;
  vini_free_values(t->lists, t->nlists);
  DFREE(t->lists);
  t->lists = nullptr;
  t->magic = VINI_MAGIC_FREED;
  DFREE(t);
}

void vini_table_free(vini_table *t) { vini_table_release(t); }

// Stores one line in t and gives 1, or 0 when it is refused; a setting name without anything after
// it is refused too. With a multi setting, pos selects the value to replace and a negative pos
// appends; any other setting keeps one value, which is replaced.
int vini_set_line(vini_table *t, int pos, const char *line) {
  if (!t || !line) return 0;
  char copy[990];
  // The tokenizer writes into its input, so it works on a copy; the check for hostile characters
  // below needs the untouched line.
  lib_ncpy(copy, line, 989);
  char *tok[VINI_MAX_TOKENS + 1];
  int n = vini_tokenize(copy, tok, VINI_MAX_TOKENS);
  if (n < 2) return 0;
  vini_lower(tok[0]);
  int x = vini_index(tok[0]);
  if (x < 0) {
    vini_log("oneof: Invalid ini setting (%.500s)\n", tok[0]);
    return 0;
  }
  if (vini_line_hostile(line)) {
    char word[100];
    vini_printable_word(line, word, (int)sizeof word);
    vini_log("Refused setting (%.500s): a value holds CR, LF or a double quote\n", word);
    return 0;
  }
  if (x >= t->nlists) return 0;
  vini_def *d = &g_vini.defs[x];
  vini_val **slot = &t->lists[x];
  vini_val *v = nullptr;
  if (d->multi) {
    if (pos >= 0) {
      v = *slot;
      for (int i = 0; v && i < pos; i++) v = v->next;
    }
  } else {
    v = *slot;
  }
  // A pos of 0 or more promises an existing value. With three values, pos 2 replaces the last and
  // pos 3 ends the process here.
  if (pos >= 0 && !v) {
    vini_log("Setting not defined (%.500s)\n", tok[0]);
    vini_abort("Setting not defined");
  }
  if (!v) {
    while (*slot) slot = &(*slot)->next;
    v = vini_newval(slot);
  }
  // All old texts go first, so a parameter that the new line leaves out becomes unset instead of
  // keeping its former value.
  vini_value_clear(v);
  vini_parse_value(d, v, tok, n);
  return 1;
}

// A negative cls means the domain's own table. The lock covers the lookup as well as the change,
// so the table found cannot be deleted in between.
int vini_set(int domain, int cls, int pos, const char *line) {
  mutex_guard lock(vini_mutex_get, vini_mutex_release);
  int r = 0;
  vini_table *t = vini_domain_at(domain, nullptr);
  if (!t) {
    vini_log("vini_set domainid %d doesn't exist\n", domain);
  } else if (cls >= 0 && !(t = vini_class_at(t, cls, nullptr))) {
    vini_log("vini_set classid %d:%d doesn't exist\n", domain, cls);
  } else {
    r = vini_set_line(t, pos, line);
  }
  return r;
}

// Domain 0, no class, pos -1: a multi setting gains a value, any other has its value replaced.
int vini_set_global(const char *line) { return vini_set(0, -1, -1, line); }

int vini_clear(int domain, int x) {
  mutex_guard lock(vini_mutex_get, vini_mutex_release);
  vini_table *t = vini_domain_at(domain, nullptr);
  if (!t) {
    vini_log("vini_set domainid %d doesn't exist\n", domain);
    return 0;
  }
  vini_clear_values(t, x);
  return 1;
}

int vini_class_clear(int domain, int cls, int x) {
  mutex_guard lock(vini_mutex_get, vini_mutex_release);
  int r = 0;
  vini_table *d = vini_domain_at(domain, nullptr);
  vini_table *c = nullptr;
  if (!d) {
    vini_log("vini_set domainid %d doesn't exist\n", domain);
  } else if (!(c = vini_class_at(d, cls, nullptr))) {
    vini_log("vini_set classid %d:%d doesn't exist\n", domain, cls);
  } else {
    vini_clear_values(c, x);
    r = 1;
  }
  return r;
}

// Removes every value whose parameter pname equals text; unlike in parsing, both are compared
// without regard to case. The result is 1 even when nothing matched, and a NULL text matches
// nothing.
int vini_del_matching(vini_table *t, int x, const char *pname, const char *text) {
  vini_def *d = vini_def_get(x);
  if (!t || !d || !pname || x >= t->nlists) return 0;
  int p = -1;
  // The search ends at the first unnamed parameter, so a named one behind it is not found.
  for (int i = 0; i < d->np && d->pname[i]; i++) {
    if (strcasecmp(d->pname[i], pname) == 0) {
      p = i;
      break;
    }
  }
  if (p < 0) return 0;
  // pp points at the link that leads to the current value, so the head needs no special case.
  // After a removal it stays put: from a, b, b, c both b go.
  vini_val **pp = &t->lists[x];
  while (*pp) {
    vini_val *v = *pp;
    if (v->text[p] && text && strcasecmp(v->text[p], text) == 0) {
      *pp = v->next;
      vini_value_clear(v);
      DFREE(v);
    } else {
      pp = &v->next;
    }
  }
  return 1;
}

int vini_del_value(int domain, int x, const char *pname, const char *text) {
  mutex_guard lock(vini_mutex_get, vini_mutex_release);
  vini_table *t = vini_domain_at(domain, nullptr);
  if (!t) {
    vini_log("vini_set domainid %d doesn't exist\n", domain);
    return 0;
  }
  // The result is not passed on: 1 from this function says only that the domain exists.
  vini_del_matching(t, x, pname, text);
  return 1;
}
