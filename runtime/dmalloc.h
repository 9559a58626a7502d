// The tracked allocator: every block carries its caller's file and line and two guard words.
#pragma once
#include <stdio.h>

typedef int (*dmalloc_log_fn)(const char *fmt, ...);

void dmalloc_init(dmalloc_log_fn log);
void *dmalloc_malloc(int size, const char *file, int line);
void *dmalloc_malloc2(int size, const char *file, int line);
void *dmalloc_calloc(int count, int size, const char *file, int line);
void *dmalloc_realloc(void *block, int size, const char *file, int line);
char *dmalloc_strdup(const char *text, const char *file, int line);
int dmalloc_free(void *block, const char *file, int line);
int dmalloc_check(const void *block, const char *file, int line);
char *dmalloc_summary(char *buf);
int dmalloc_dump(void);
int dmalloc_dump_to(const char *path);
int dmalloc_block_report(FILE *out);
void dmalloc_set_log(dmalloc_log_fn log);
void dmalloc_set_crash_hook(void (*hook)(int sig));
void dmalloc_lock(void);
void dmalloc_unlock(void);

// Entry points of a heap-checking mode this allocator does not have.
void dmalloc_note(const char *file, int line);
int dmalloc_verify(void);
void dmalloc_mark(void);
int dmalloc_set_debug(int flag);

// Block source: 0 tracked classes (default in normal builds), 1 pass-through to malloc/free with
// the same per-line accounting and guard checks (default under the sanitizers, and the mode the
// client programs run in).
enum { DMALLOC_MODE_TRACKED = 0, DMALLOC_MODE_PASSTHROUGH = 1 };
int dmalloc_set_mode(int mode);
int dmalloc_get_mode(void);

#define DMALLOC(n) dmalloc_malloc((int)(n), __FILE__, __LINE__)
#define DCALLOC(c, n) dmalloc_calloc((int)(c), (int)(n), __FILE__, __LINE__)
#define DREALLOC(p, n) dmalloc_realloc((p), (int)(n), __FILE__, __LINE__)
#define DSTRDUP(s) dmalloc_strdup((s), __FILE__, __LINE__)
#define DFREE(p) dmalloc_free((p), __FILE__, __LINE__)
#define DCHECK(p) dmalloc_check((p), __FILE__, __LINE__)
