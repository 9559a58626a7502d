// Dynamic strings: grow by doubling in pooled buffers; unless memory-only, a string that would
// need more than 200 bytes continues in a spill file "dstrtmp/tmp%d.tmp" (0600, removed when the
// string is cleared or freed). A string belongs to one thread at a time.
#pragma once
#include <stdio.h>

struct dstr {
  int len;            // bytes of content
  int cap;            // size of the memory buffer
  char *buf;          // pooled buffer or NULL; NUL-terminated in memory mode
  int memonly;
  const char *file;   // creator
  int line;
  dstr *next, *prev;  // global list of live strings
  unsigned char magic;
  int err;            // spill open failed or a spill write came short
  int pos;            // read position in memory mode
  FILE *fp;           // spill stream
  int spilled;
  char fname[100];
};

// Receives one finished text.
typedef int (*dstr_log_fn)(const char *text);

int dstr_init(int size_cap, dstr_log_fn log);
int dstr_new(dstr **ds, const char *file, int line);
int dstr_new_size(dstr **ds, int size, const char *file, int line);
dstr *dstr_memonly(dstr *ds, int flag);
int dstr_append(dstr *ds, const char *bytes, int count);
int dstr_cat(dstr *ds, const char *text);
int dstr_assign(dstr *ds, const char *text);
int dstr_printf(dstr *ds, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int dstr_fwrite(const void *bytes, int size, int count, dstr *ds);
int dstr_clear(dstr *ds);
int dstr_len(dstr *ds);
char *dstr_buf(dstr *ds);  // memory-only strings only; anything else ends the process
int dstr_rewind(dstr *ds);
char *dstr_gets(dstr *ds, char *buf, int size);
int dstr_read(dstr *ds, char *buf, int size);
int dstr_fread(void *bytes, int size, int count, dstr *ds);
int dstr_error(dstr *ds);
int dstr_eof(dstr *ds);
int dstr_close_file(dstr *ds);
int dstr_load_file(dstr *ds, const char *path);
int dstr_append_file(dstr *ds, const char *path);
int dstr_free(dstr **ds);
int dstr_exit(void);
long long dstr_total(void);
// Entry points kept for old callers; they do nothing.
int dstr_check(void);
int dstr_stats(void);

#define DSTR_NEW(pds) dstr_new((pds), __FILE__, __LINE__)
