// String list and string hash set.
#include "runtime/lib_strlist.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/lib_hash.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_split.h"

namespace {
// Singly linked lists of owned string copies, and a hash set whose buckets are such lists. A list
// is just its head pointer, null when empty, so functions that may change the head take its
// address. Insertions go through strlist_add, which copies the text and, with at_end 0, puts it in
// front; the bulk functions here therefore produce reversed order. These functions take no lock of
// their own.
strlist *node_new(const char *text, const char *file, int line) {
  strlist *n = static_cast<strlist *>(dmalloc_calloc(1, sizeof(strlist), file, line));
  n->text = dmalloc_strdup(lib_nonnull(text), file, line);
  return n;
}

void node_free(strlist *n) {
  DFREE(n->text);
  DFREE(n);
}
}  // namespace

// Front insertion takes constant time, while at_end walks the whole list on each call. Adding "a"
// then "b" gives b, a with at_end 0 and a, b with at_end 1. A null text is stored as "".
int strlist_add(strlist **list, const char *text, const char *file, int line, int at_end) {
  strlist *n = node_new(text, file, line);
  if (at_end && *list) {
    strlist *last = *list;
    while (last->next) last = last->next;
    last->next = n;
  } else {
    n->next = *list;
    *list = n;
  }
  return 1;
}

// Returns 1 whether or not the text was added, so the result does not tell a duplicate from a new
// entry.
int strlist_add_unique(strlist **list, const char *text) {
  if (!strlist_has(*list, text)) strlist_add(list, text, __FILE__, __LINE__, 0);
  return 1;
}

// Adding other = a, b to a list holding x gives b, a, x; other itself is left unchanged.
int strlist_add_list(strlist **list, strlist *other, const char *file, int line) {
  for (strlist *p = other; p; p = p->next) strlist_add(list, p->text, file, line, 0);
  return 1;
}

int strlist_has(const strlist *list, const char *text) {
  const char *t = lib_nonnull(text);
  for (const strlist *p = list; p; p = p->next)
    if (strcmp(p->text, t) == 0) return 1;
  return 0;
}

int strlist_has_nocase(const strlist *list, const char *text) {
  const char *t = lib_nonnull(text);
  for (const strlist *p = list; p; p = p->next)
    if (lib_stricmp(p->text, t) == 0) return 1;
  return 0;
}

namespace {
// qsort passes the addresses of array slots, and the slots hold node pointers, hence the double
// indirection.
int cmp_node(const void *a, const void *b) {
  return lib_stricmp((*static_cast<strlist *const *>(a))->text, (*static_cast<strlist *const *>(b))->text);
}
}  // namespace

// Relinks the existing nodes, so pointers to them and their texts stay valid. Entries that differ
// only in case compare equal, and qsort leaves their relative order unspecified.
int strlist_sort(strlist **list) {
  int count = 0;
  for (strlist *p = *list; p; p = p->next) count++;
  if (count < 2) return count;
  strlist **v = static_cast<strlist **>(DMALLOC(sizeof(strlist *) * static_cast<size_t>(count)));
  int i = 0;
  for (strlist *p = *list; p; p = p->next) v[i++] = p;
  qsort(v, static_cast<size_t>(count), sizeof(strlist *), cmp_node);
  for (i = 0; i < count - 1; i++) v[i]->next = v[i + 1];
  // The new last node may still point at its old successor; without this the list could become a
  // cycle.
  v[count - 1]->next = nullptr;
  *list = v[0];
  DFREE(v);
  return count;
}

int strlist_reverse(strlist **list, const char *file, int line) {
  if (!list) return 0;
  strlist *copy = nullptr;
  // Front insertion does the reversing. The originals are freed afterwards, so pointers into the
  // old list do not survive the call.
  for (strlist *p = *list; p; p = p->next) strlist_add(&copy, p->text, file, line, 0);
  strlist_free(list);
  *list = copy;
  return 1;
}

int strlist_free(strlist **list) {
  if (!list) return 1;
  strlist *p = *list;
  while (p) {
    // The link must be read before the node holding it is freed.
    strlist *next = p->next;
    node_free(p);
    p = next;
  }
  *list = nullptr;
  return 1;
}

int strlist_remove_first_failing(strlist **list, void *arg, int (*pred)(const char *text, void *arg)) {
  // pp addresses the link that leads to the node, so removing the head needs no special case. Only
  // the first entry for which pred returns 0 is removed.
  for (strlist **pp = list; *pp; pp = &(*pp)->next) {
    if (pred((*pp)->text, arg) == 0) {
      strlist *gone = *pp;
      *pp = gone->next;
      node_free(gone);
      return 1;
    }
  }
  return 0;
}

// Only the first 999 bytes of text are split. "a,b,c" with set "," puts c, b, a ahead of the
// existing entries and returns 3.
int strlist_split(strlist **list, const char *text, const char *set) {
  char copy[1000];
  lib_ncpy(copy, lib_nonnull(text), 999);
  char *cursor = nullptr;
  int added = 0;
  for (char *tok = lib_strtok(copy, set, &cursor); tok; tok = lib_strtok(nullptr, set, &cursor)) {
    strlist_add(list, tok, __FILE__, __LINE__, 0);
    added++;
  }
  return added;
}

// The last line of the file becomes the head. A file that cannot be opened and an empty one both
// give null.
strlist *strlist_load(const char *path) {
  FILE *f = DFOPEN(path, "r");
  if (!f) return nullptr;
  strlist *list = nullptr;
  char line[1000];
  while (dfgets(line, sizeof line, f, __FILE__, __LINE__)) {
    line[strcspn(line, "\r\n")] = 0;
    strlist_add(&list, line, __FILE__, __LINE__, 0);
  }
  DFCLOSE(f);
  return list;
}

// Writes from head to tail, so saving and then loading reverses the list. 0 means either an empty
// list or a file that did not open.
int strlist_save(const strlist *list, const char *path) {
  FILE *f = DFOPEN(path, "w");
  if (!f) return 0;
  int lines = 0;
  for (const strlist *p = list; p; p = p->next) {
    size_t len = strlen(p->text);
    dfwrite(p->text, 1, len, f, __FILE__, __LINE__);
    dfwrite("\n", 1, 1, f, __FILE__, __LINE__);
    lines++;
  }
  DFCLOSE(f);
  return lines;
}

// ---------------------------------------------------------------- hash set

int strset_new(strset **set) {
  *set = static_cast<strset *>(DCALLOC(1, sizeof(strset)));
  return 1;
}

// Duplicates are stored again, since nothing is looked up first. Null and "" share a bucket and
// match each other.
int strset_add(strset *set, const char *text) {
  return strlist_add(&set->bucket[lib_hash_str(lib_nonnull(text), STRSET_BUCKETS)], text, __FILE__, __LINE__, 0);
}

// Must hash exactly as strset_add does, because only that one bucket is searched.
int strset_has(const strset *set, const char *text) {
  return strlist_has(set->bucket[lib_hash_str(lib_nonnull(text), STRSET_BUCKETS)], text);
}

int strset_free(strset **set) {
  if (!set || !*set) return 1;
  // The buckets' nodes are separate allocations and must go before the array that points to them.
  for (int i = 0; i < STRSET_BUCKETS; i++) strlist_free(&(*set)->bucket[i]);
  DFREE(*set);
  *set = nullptr;
  return 1;
}

// ---------------------------------------------------------------- platform answers

// A daemon has no console to leave.
int lib_detach(void) { return 1; }

int lib_is_windows(void) { return 0; }
