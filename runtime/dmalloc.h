// The tracked allocator: every block carries its caller's file and line and two guard words.
#pragma once
#include <stdio.h>

#include "runtime/log_hook.h"

void dmalloc_init(log_hook_fn log);
void *dmalloc_malloc(int size, const char *file, int line);
void *dmalloc_malloc2(int size, const char *file, int line);
void *dmalloc_calloc(int count, int size, const char *file, int line);
// For a long-lived record most of which stays untouched (a session's): its bytes start on a page
// of their own, whatever its size; reused, every whole page inside it is dropped, not cleared,
// from two pages up. The drop is a system call with a TLB
// flush: not for blocks made at a high rate.
void *dmalloc_calloc_sparse(int count, int size, const char *file, int line);
void *dmalloc_realloc(void *block, int size, const char *file, int line);
char *dmalloc_strdup(const char *text, const char *file, int line);
int dmalloc_free(void *block, const char *file, int line);
// Gives back the free blocks no request needed since the previous call (the first call marks
// what is free now), then the system heap's free pages. For the housekeeping, every few
// seconds: a busy hour would otherwise keep its peak of free blocks for good. Bytes given back.
long long dmalloc_trim(void);
int dmalloc_check(const void *block, const char *file, int line);
char *dmalloc_summary(char *buf);
int dmalloc_dump(void);
int dmalloc_dump_to(const char *path);
int dmalloc_block_report(FILE *out);
void dmalloc_set_log(log_hook_fn log);
void dmalloc_set_crash_hook(void (*hook)(int sig));
void dmalloc_lock(void);
void dmalloc_unlock(void);

// A size-class list record and a block descriptor; both live outside the caller's blocks.
struct dmalloc_class;
struct dmalloc_block;
// Stops the process when another descriptor on the record's lists owns the same data area.
int dmalloc_check_duplicate(dmalloc_class *cls, dmalloc_block *block);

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

// The header-checked simple allocator and the plain counted one (the server calls neither).
void *simple_malloc(int size);
void *simple_calloc(int count, int size);
char *simple_strdup(const char *text);
void simple_free(void *block, const char *file, int line);
void *simple_realloc(void *block, int size);
void *plain_malloc(int size);
void *plain_calloc(int count, int size);
char *plain_strdup(const char *text);
void *plain_realloc(void *block, int size);
void plain_free(void *block);

// The checking pool allocator: free memory carries a pattern and a changed pattern is reported.
// Until low_init builds its classes every request goes to the system heap.
int low_init(void);
void *low_malloc(int size, const char *file, int line);
void *low_calloc(int count, int size, const char *file, int line);
char *low_strdup(const char *text, const char *file, int line);
void low_free(void *block, const char *file, int line);
void *low_realloc(void *block, int size, const char *file, int line);
int low_check_all(const char *name);
long long low_total(void);
void low_set_abort_hook(void (*hook)(int code));

#define DMALLOC(n) dmalloc_malloc((int)(n), __FILE__, __LINE__)
#define DCALLOC(c, n) dmalloc_calloc((int)(c), (int)(n), __FILE__, __LINE__)
#define DREALLOC(p, n) dmalloc_realloc((p), (int)(n), __FILE__, __LINE__)
#define DSTRDUP(s) dmalloc_strdup((s), __FILE__, __LINE__)
#define DFREE(p) dmalloc_free((p), __FILE__, __LINE__)
#define DCHECK(p) dmalloc_check((p), __FILE__, __LINE__)
