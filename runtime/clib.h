// The power-of-two buffer pool and the scrambling of stored values ("$e$" + base64).
#pragma once

// Pooled blocks: the capacity is a power of two; a freed block stays in the pool and serves the
// next request it can hold. Threads take blocks from shards of the pool with locks of their own;
// a block may be freed or grown by any thread.
void *b_alloc(int n, const char *file, int line);
void *b_calloc(int count, int size, const char *file, int line);
// A block of capacity at least n holding the old block's content; the old block goes back to
// the pool when a different block is returned.
void *b_realloc(void *block, int n, const char *file, int line);
// A block the pool never handed out ends the process.
int b_free(void *block);
int b_stats(int *in_use, int *held);
int b_selftest(void);
int b_release(void);

#define B_ALLOC(n) b_alloc((int)(n), __FILE__, __LINE__)
#define B_REALLOC(p, n) b_realloc((p), (int)(n), __FILE__, __LINE__)

// Stored values. out holds 1000 bytes for unscramble; for scramble 3 + the base64 length + 1.
char *clib_unscramble_value(const char *value, char *out);
char *clib_scramble_value(const char *value, char *out);
int clib_set_site_key(const char *key);
