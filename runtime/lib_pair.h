// The name/value pair list and pair files (one "name value" a line).
#pragma once
#include "runtime/log_hook.h"

struct pair {
  char *name;
  char *value;
  pair *next;
};

typedef int (*pair_cmp_fn)(const void *a, const void *b);  // each argument is a pair **

int pair_add(pair **list, const char *name, const char *value, const char *file, int line, int replace,
             int at_end);
int pair_push(pair **list, const char *name, const char *value);
int pair_add_int(pair **list, const char *name, int number, const char *file, int line);
int pair_add_float(pair **list, const char *name, double number);
int pair_set_n(pair **list, const char *prefix, int number, const char *value);
int pair_add_list(pair **list, pair *other, const char *file, int line);
pair *pair_copy(pair *list, const char *file, int line);
int pair_add_header(pair **first, pair **last, const char *name, const char *value);
int pair_append_value(pair *p, const char *text);

const char *pair_get(pair *list, const char *name);  // "" when absent
char *pair_find(pair *list, const char *name);       // NULL when absent
pair *pair_find_node(pair *list, const char *name);
const char *pair_get_nocase(pair *list, const char *name);
char *pair_find_nocase(pair *list, const char *name);
int pair_get_int(pair *list, const char *name);
const char *pair_get_n(pair *list, const char *prefix, int number);

int pair_del(pair **list, const char *name, const char *value);
int pair_del_nocase(pair **list, const char *name, const char *value);
int pair_del_n(pair **list, const char *prefix, int number);
int pair_prune_empty(pair **list);
int pair_unique(pair **list);
int pair_sort(pair **list, pair_cmp_fn cmp);
int pair_cmp_name(const void *a, const void *b);
int pair_cmp_name_nocase(const void *a, const void *b);
int pair_cmp_value(const void *a, const void *b);
int pair_free(pair **list);

int pair_loadfile(pair **list, const char *path, const char *file, int line);
// Saving skips (and logs) a pair that would not read back as itself: a name with white space, an
// empty name with a value, or a value with CR or LF.
int pair_savefile(pair *list, const char *path);
// The safe form writes a temporary file of the writer's own, syncs it and renames it over path,
// so readers and other writers see the old file or a whole new one. 0 leaves the old file.
int pair_savefile_safe(pair *list, const char *path);
int pair_dump(pair *list, log_hook_fn fn);
int pair_dump_line(pair *list, const char *prefix, log_hook_fn fn);
