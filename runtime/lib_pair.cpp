// The name/value pair list and pair files.
#include "runtime/lib_pair.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_file.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/printk.h"
#include "runtime/thread.h"

namespace {

// Keeps name/value pairs in a singly linked list whose nodes own heap copies of both strings, and
// moves such lists to and from text files. The caller holds the head, and functions that may
// replace it take its address. Most additions go through pair_add, which can overwrite the first
// node of the same name or link a new one at either end. Lookup and deletion take the comparison
// as an argument, so the exact and case-blind forms share one walk. Lookups return pointers into
// the nodes, which go stale once that pair is changed or freed.
pair *new_pair(const char *name, const char *value, const char *file, int line) {
  pair *p = (pair *)dmalloc_calloc(1, (int)sizeof(pair), file, line);
  p->name = dmalloc_strdup(name, file, line);
  p->value = dmalloc_strdup(value, file, line);
  return p;
}

void free_pair(pair *p) {
  DFREE(p->name);
  DFREE(p->value);
  DFREE(p);
}

// The node's own pointer means there is nothing to do. In other cases the old text is freed, so a
// pointer got earlier from pair_find for this pair must not be used afterwards.
void set_value(pair *p, const char *value, const char *file, int line) {
  if (value == p->value) return;
  char *copy = dmalloc_strdup(value, file, line);  // value may point into the old text
  DFREE(p->value);
  p->value = copy;
}

char *concat(const char *a, const char *b, const char *c, const char *file, int line) {
  size_t la = strlen(a), lb = strlen(b), lc = strlen(c);
  // The sum is checked as size_t before the cast to int below, which would otherwise turn a huge
  // total into a negative or small allocation size.
  if (la + lb + lc >= 0x7fffff00u) lib_abort(file, line);
  char *v = (char *)dmalloc_malloc((int)(la + lb + lc + 1), file, line);
  memcpy(v, a, la);
  memcpy(v + la, b, lb);
  memcpy(v + la + lb, c, lc + 1);
  return v;
}

// out must hold 1000 bytes. Cutting the prefix at 980 characters leaves room for any int with its
// sign, so the number is never lost: "item" and 7 give "item7".
void name_n(char *out, const char *prefix, int number) {
  snprintf(out, 1000, "%.980s%d", prefix ? prefix : "", number);
}

using cmp_text = int (*)(const char *, const char *);

// The first match from the head wins, so among duplicates added at the front the newest one is
// found.
pair *find_node(pair *list, const char *name, cmp_text cmp) {
  if (!name) return nullptr;
  for (pair *p = list; p; p = p->next)
    if (cmp(p->name, name) == 0) return p;
  return nullptr;
}

char *find_value(pair *list, const char *name, cmp_text cmp) {
  pair *p = find_node(list, name, cmp);
  return p ? p->value : nullptr;
}

// Removes the first match only. A null value accepts whatever the pair holds; otherwise the value
// is compared with the same cmp, so the case-blind form ignores case in both texts.
int del(pair **list, const char *name, const char *value, cmp_text cmp) {
  if (!list || !name) return 0;
  for (pair **at = list; *at; at = &(*at)->next) {
    pair *p = *at;
    if (cmp(p->name, name) == 0 && (!value || cmp(p->value, value) == 0)) {
      *at = p->next;
      free_pair(p);
      return 1;
    }
  }
  return 0;
}

// A pair file holds a line per pair, and a later line with the same name wins at load: a pair that
// would not read back as itself (and could forge another record) is refused.
const char *unsafe_reason(const pair *p) {
  // The loader skips leading white space, so an empty name with value "abc def" would come back as
  // name "abc" and value "def".
  if (!p->name[0] && p->value[0]) return "empty name";
  for (const char *c = p->name; *c; c++)
    if (isspace((unsigned char)*c)) return "white space in name";
  if (strpbrk(p->value, "\r\n")) return "line end in value";
  // pair_loadfile reads into 1000 bytes: 998 characters plus the newline and the NUL just fit.
  if (strlen(p->name) + 1 + strlen(p->value) > 998) return "line too long";
  return nullptr;
}

// Writes every pair that can be written; false when a write failed.
bool write_pairs(FILE *f, pair *list, const char *path) {
  bool ok = true;
  for (pair *p = list; p; p = p->next) {
    const char *why = unsafe_reason(p);
    if (why) {
      char shown[300];
      printk_snprintf(shown, sizeof shown, "%.100v", p->name);
      lib_log_error("pair_savefile(%s) refused pair [%s]: %s\n", path, shown, why);
      // A refused pair does not clear ok, so a save can succeed with pairs left out, and the log
      // is where that shows.
      continue;
    }
    if (fprintf(f, "%s %s\n", p->name, p->value) < 0) ok = false;
  }
  // Buffered text may fail to reach the file only now, so the flush result counts as a write
  // result.
  if (fflush(f) != 0) ok = false;
  return ok;
}

}  // namespace

int pair_add(pair **list, const char *name, const char *value, const char *file, int line, int replace, int at_end) {
  if (!name || !value) {
    lib_log_error("pair_add adding null (%p,%p) (%s:%d)\n", (const void *)name, (const void *)value, file, line);
    lib_abort(file, line);
  }
  // Replacing keeps the node and its place in the list. Later duplicates of the name are left
  // alone.
  if (replace) {
    pair *p = find_node(*list, name, strcmp);
    if (p) {
      set_value(p, value, file, line);
      return 1;
    }
  }
  pair *p = new_pair(name, value, file, line);
  if (at_end && *list) {
    pair *last = *list;
    while (last->next) last = last->next;
    last->next = p;
  } else {
    p->next = *list;
    *list = p;
  }
  return 1;
}

// Takes null as an empty text where pair_add aborts, and links a new node in front even if the
// name is already there.
int pair_push(pair **list, const char *name, const char *value) {
  pair *p = new_pair(name ? name : "", value ? value : "", __FILE__, __LINE__);
  p->next = *list;
  *list = p;
  return 1;
}

int pair_add_int(pair **list, const char *name, int number, const char *file, int line) {
  char text[20];
  snprintf(text, sizeof text, "%d", number);
  return pair_add(list, name, text, file, line, 1, 0);
}

int pair_add_float(pair **list, const char *name, double number) {
  char text[64];
  // %g keeps six significant digits, so 1234567 is stored as "1.23457e+06", which pair_get_int
  // would read as 1.
  snprintf(text, sizeof text, "%g", number);
  return pair_add(list, name, text, __FILE__, __LINE__, 1, 0);
}

int pair_set_n(pair **list, const char *prefix, int number, const char *value) {
  char name[1000];
  name_n(name, prefix, number);
  return pair_add(list, name, value, __FILE__, __LINE__, 1, 0);
}

int pair_add_list(pair **list, pair *other, const char *file, int line) {
  for (pair *p = other; p; p = p->next) pair_add(list, p->name, p->value, file, line, 1, 0);
  return 1;
}

// The copy is not in the same order: new names go to the front and a repeated name overwrites.
// a=1, b=2, a=3 becomes b=2, a=3.
pair *pair_copy(pair *list, const char *file, int line) {
  pair *copy = nullptr;
  pair_add_list(&copy, list, file, line);
  return copy;
}

// Appends through *last without a walk, so both pointers must start null and *last must stay the
// real tail. An empty name continues the previous header: "a" followed by "b" is stored as "a\r\n
// b". With no previous header it returns 0.
int pair_add_header(pair **first, pair **last, const char *name, const char *value) {
  if (!value) value = "";
  if (!name || !name[0]) {
    if (!*last) return 0;
    char *v = concat((*last)->value, "\r\n ", value, __FILE__, __LINE__);
    DFREE((*last)->value);
    (*last)->value = v;
    return 1;
  }
  pair *p = new_pair(name, value, __FILE__, __LINE__);
  if (*last)
    (*last)->next = p;
  else
    *first = p;
  *last = p;
  return 1;
}

int pair_append_value(pair *p, const char *text) {
  if (!p) return 0;
  // The new text is built before the old one is freed, so text may point into p->value.
  char *v = concat(p->value, text ? text : "", "", __FILE__, __LINE__);
  DFREE(p->value);
  p->value = v;
  return 1;
}

pair *pair_find_node(pair *list, const char *name) { return find_node(list, name, strcmp); }

char *pair_find(pair *list, const char *name) { return find_value(list, name, strcmp); }

const char *pair_get(pair *list, const char *name) { return lib_nonnull(find_value(list, name, strcmp)); }

char *pair_find_nocase(pair *list, const char *name) { return find_value(list, name, lib_stricmp); }

const char *pair_get_nocase(pair *list, const char *name) {
  return lib_nonnull(find_value(list, name, lib_stricmp));
}

// An absent name reads as an empty text and so gives 0, the same as a stored "0".
int pair_get_int(pair *list, const char *name) { return atoi(pair_get(list, name)); }

const char *pair_get_n(pair *list, const char *prefix, int number) {
  char name[1000];
  name_n(name, prefix, number);
  return pair_get(list, name);
}

int pair_del(pair **list, const char *name, const char *value) { return del(list, name, value, strcmp); }

int pair_del_nocase(pair **list, const char *name, const char *value) {
  return del(list, name, value, lib_stricmp);
}

int pair_del_n(pair **list, const char *prefix, int number) {
  char name[1000];
  name_n(name, prefix, number);
  return pair_del(list, name, nullptr);
}

int pair_prune_empty(pair **list) {
  if (!list) return 0;
  pair **at = list;
  // After a removal *at already names the following node, so at moves on only past a node that is
  // kept.
  while (*at) {
    pair *p = *at;
    if (!p->value || !p->value[0]) {
      *at = p->next;
      free_pair(p);
    } else {
      at = &p->next;
    }
  }
  return 0;
}

int pair_unique(pair **list) {
  pair *fresh = nullptr;
  // Each name ends up with the value of its last occurrence. The old list must live until this
  // loop is done, because the new nodes are copied from it.
  for (pair *p = *list; p; p = p->next) pair_add(&fresh, p->name, p->value, __FILE__, __LINE__, 1, 0);
  pair_free(list);
  *list = fresh;
  return 1;
}

// Sorts an array of node pointers and then relinks the nodes, so pointers to nodes stay valid.
// qsort promises no order among equal pairs.
int pair_sort(pair **list, pair_cmp_fn cmp) {
  int n = 0;
  for (pair *p = *list; p; p = p->next) n++;
  if (n < 2) return n;
  pair **array = (pair **)DMALLOC((size_t)n * sizeof(pair *));
  int i = 0;
  for (pair *p = *list; p; p = p->next) array[i++] = p;
  qsort(array, (size_t)n, sizeof(pair *), cmp);
  for (i = 0; i < n - 1; i++) array[i]->next = array[i + 1];
  // The node that is now last may still link to one placed before it, which would make the list a
  // cycle.
  array[n - 1]->next = nullptr;
  *list = array[0];
  DFREE(array);
  return n;
}

int pair_cmp_name(const void *a, const void *b) {
  return strcmp((*(pair *const *)a)->name, (*(pair *const *)b)->name);
}

int pair_cmp_name_nocase(const void *a, const void *b) {
  return lib_stricmp((*(pair *const *)a)->name, (*(pair *const *)b)->name);
}

int pair_cmp_value(const void *a, const void *b) {
  return strcmp((*(pair *const *)a)->value, (*(pair *const *)b)->value);
}

int pair_free(pair **list) {
  if (!list) return 1;
  while (*list) {
    pair *p = *list;
    *list = p->next;
    free_pair(p);
  }
  return 1;
}

// Merges into the list without clearing it, so values from the file replace those already held
// under the same names.
int pair_loadfile(pair **list, const char *path, const char *file, int line) {
  lib_log_info("pair_loadfile(%s) %s:%d\n", path, file, line);
  FILE *f = dfopen(path, "r", file, line);
  if (!f) return 0;
  char buf[1000];
  bool continued = false;
  while (dfgets(buf, sizeof buf, f, __FILE__, __LINE__)) {
    size_t len = strlen(buf);
    bool whole = len > 0 && buf[len - 1] == '\n';
    // The rest of an over-long line is not a line of its own: reading it as one would let a long
    // value forge a record.
    bool skip = continued;
    // Worked out before the skip, so a line that fills several buffers is skipped up to the read
    // that ends it. Of a 1500-character line the first 999 are parsed and the rest is dropped.
    continued = !whole && len == sizeof buf - 1;
    if (skip) continue;
    char *s = buf;
    while (*s && isspace((unsigned char)*s)) s++;
    char *name = s;
    while (*s && !isspace((unsigned char)*s)) s++;
    char *value = s;
    if (*s) {
      *s++ = 0;
      while (*s && isspace((unsigned char)*s)) s++;
      value = s;
      // Trimming also removes the newline, while inner blanks stay: "host  a b \n" gives name
      // "host" and value "a b".
      char *end = value + strlen(value);
      while (end > value && isspace((unsigned char)end[-1])) *--end = 0;
    }
    pair_add(list, name, value, file, line, 1, 0);
  }
  DFCLOSE(f);
  return 1;
}

int pair_savefile(pair *list, const char *path) {
  FILE *f = DFOPEN(path, "w");
  if (!f) return 0;
  bool ok = write_pairs(f, list, path);
  // Closing can report a late write error, so its result decides too.
  if (DFCLOSE(f) != 0) ok = false;
  return ok ? 1 : 0;
}

int pair_savefile_safe(pair *list, const char *path) {
  // A name of its own for every writer: two threads saving one file would otherwise write into
  // one temporary file, and the first rename would take the other's half-written text.
  char tmp[1040];
  snprintf(tmp, sizeof tmp, "%.990s_new_tmp.%d.%d", path, (int)getpid(), th_thread_id());
  FILE *f = DFOPEN(tmp, "w");
  if (!f) return 0;
  bool ok = write_pairs(f, list, path);
  // Called even after a failed write, since nothing else here closes f.
  if (!lib_file_finish_tmp(f, __FILE__, __LINE__)) ok = false;
  if (ok && lib_file_commit_tmp(tmp, path, __FILE__, __LINE__)) return 1;
  // remove may change errno, and the caller should see why the save failed.
  int saved = errno;
  remove(tmp);  // the old file stays
  errno = saved;
  return 0;
}

int pair_dump(pair *list, log_hook_fn fn) {
  int r = 0;
  for (pair *p = list; p; p = p->next) r = fn("[%s]=[%s]", p->name, p->value);
  return r;
}

int pair_dump_line(pair *list, const char *prefix, log_hook_fn fn) {
  char line[1001];
  int n = snprintf(line, sizeof line, "%.990s", prefix ? prefix : "");
  for (pair *p = list; p; p = p->next) {
    // left may drop below zero, hence the signed comparison. Brackets, equals sign and blank add 6
    // characters per pair, so n reaches 995 at most and "..." still fits into line.
    int left = 990 - n;
    if ((long long)strlen(p->name) + (long long)strlen(p->value) >= left) {
      snprintf(line + n, sizeof line - (size_t)n, "...");
      break;
    }
    n += snprintf(line + n, sizeof line - (size_t)n, "[%s]=[%s] ", p->name, p->value);
  }
  return fn("%s\n", line);
}
