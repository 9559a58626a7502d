// String list and string hash set.
#pragma once

// Declares a linked list of strings and a hash set built from such lists. An empty list is a null
// pointer, and each node owns its text, so lists are released with strlist_free rather than by
// freeing the head.
struct strlist {
  char *text;  // tracked copy owned by the node
  strlist *next;
};

int strlist_add(strlist **list, const char *text, const char *file, int line, int at_end);
int strlist_add_unique(strlist **list, const char *text);
int strlist_add_list(strlist **list, strlist *other, const char *file, int line);
int strlist_has(const strlist *list, const char *text);
int strlist_has_nocase(const strlist *list, const char *text);
int strlist_sort(strlist **list);
int strlist_reverse(strlist **list, const char *file, int line);
int strlist_free(strlist **list);
int strlist_remove_first_failing(strlist **list, void *arg, int (*pred)(const char *text, void *arg));
int strlist_split(strlist **list, const char *text, const char *set);
strlist *strlist_load(const char *path);
int strlist_save(const strlist *list, const char *path);

// Passes the caller's own file and line on to the allocator.
#define STRLIST_ADD(list, text, at_end) strlist_add((list), (text), __FILE__, __LINE__, (at_end))

enum { STRSET_BUCKETS = 5000 };
// A null bucket is an empty list, which is why strset_new allocates the set zeroed.
struct strset {
  strlist *bucket[STRSET_BUCKETS];
};
int strset_new(strset **set);
int strset_add(strset *set, const char *text);
int strset_has(const strset *set, const char *text);
int strset_free(strset **set);

int lib_detach(void);
int lib_is_windows(void);
