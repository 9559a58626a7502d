// The arena: pieces carved from a chain of chunks and freed all at once, with a header list on it.
#pragma once

struct keep_chunk {
  char *data;
  int capacity;
  int used;
  keep_chunk *next;  // older
};

struct keep_pair {
  char *name;
  char *value;
  keep_pair *next;
};

struct keep {
  keep_chunk *chunk;  // newest
  keep_pair *first;
  keep_pair *last;
};

enum { KEEP_ALIGN = 8, KEEP_MIN_CHUNK = 4000, KEEP_CHUNK_EXTRA = 100 };

int keep_new(keep **k);
void *keep_alloc(int n, keep *k, const char *file, int line);
void *keep_alloc_aligned(int n, keep *k, const char *file, int line);
void *keep_calloc(keep *k, int count, int size);
void *keep_alloc_here(keep *k, void *unused, int n);
char *keep_strdup(keep *k, const char *text, const char *file, int line);
int keep_pair_append(keep **k, const char *name, const char *value);
int keep_pair_prepend(keep **k, const char *name, const char *value);
// The pair keeps the caller's value text; it must outlive the arena's use of it.
int keep_pair_prepend_ref(keep **k, const char *name, char *value);
int keep_pair_delete(keep *k, const char *name, const char *value);
char *keep_pair_get(keep *k, const char *name);
int keep_free_chunks(keep *k);
// Empties the arena for its next use: the pairs go, and every chunk but one of the usual size,
// whose used bytes are zeroed again (so a reused arena hands out what a fresh one does).
int keep_reset(keep *k);
int keep_free(keep **k);
long long keep_total(void);

#define KEEP_ALLOC(n, k) keep_alloc((n), (k), __FILE__, __LINE__)
#define KEEP_ALLOC_ALIGNED(n, k) keep_alloc_aligned((n), (k), __FILE__, __LINE__)
#define KEEP_STRDUP(k, s) keep_strdup((k), (s), __FILE__, __LINE__)
