// Tracked file handles: every open and close carries the caller's file and line; reads and writes
// are timed per call site.
#pragma once
#include <stdio.h>
#include <sys/stat.h>

struct dir_entry;

int dfopen_init(int (*info)(const char *fmt, ...));
int dfopen_debug_logs(void);
// Arms (1) or disarms (0) the fatal fault on the first open refused for lack of handles;
// dfopen_debug_logs arms it.
int dfopen_limit_fault(int armed);
FILE *dfopen(const char *path, const char *mode, const char *file, int line);
int dfclose(FILE *f, const char *file, int line);
// kind: DFOPEN_RAW_OPEN or DFOPEN_RAW_CLOSE. Sockets and pipes are recorded through this too,
// so a reused descriptor number is never taken for a double open.
enum { DFOPEN_RAW_CLOSE = 0, DFOPEN_RAW_OPEN = 1 };
int dfopen_raw(int fd, int kind, const char *file, int line);
FILE *dftmpfile(void);
size_t dfread(void *buf, size_t size, size_t count, FILE *f, const char *file, int line);
size_t dfwrite(const void *buf, size_t size, size_t count, FILE *f, const char *file, int line);
char *dfgets(char *buf, int size, FILE *f, const char *file, int line);
int dfstat(const char *path, struct stat *st, const char *file, int line);
int dffstat(int fd, struct stat *st, const char *file, int line);
int dfrename(const char *from, const char *to, const char *file, int line);
int dfopen_time(const char *file, int line, long long start_ms, const char *op);
const char *dfopen_name_of(FILE *f);
int dfopen_exit(void);
int dfopen_write_stats(void);
int dfopen_write_dump(void);
int dfopen_history(int fd, const char *what, const char *detail);
[[noreturn]] void dfopen_fault(const char *msg, const char *file, int line, int fd);
int dfopen_set_fault_hook(void (*hook)(const char *msg));
int dfopen_list(void *arg, void (*writer)(void *arg, const char *text));
int dfopen_probe_limit(char *buf);
FILE *dfopen_plain(const char *path, const char *mode);
int dfclose_plain(FILE *f);

// Raw kinds for log files: they go to the event ring only, never to the table.
enum { DFOPEN_RAW_LOG_OPEN = -10, DFOPEN_RAW_LOG_CLOSE = 10 };

// Directory search (opendir + fnmatch). The pattern is a folder, a '/', and a wildcard name
// ("spool/*.dat"); '\' is taken as '/'. Every match, "." and ".." included, is handed out.
struct df_find_data {
  char name[1000];       // bare name
  int is_dir;
  int hidden;            // name starts with '.'
  long long size;
  long long create_time; // birth time where the file system keeps one, else the change time
  long long access_time;
  long long write_time;
};
struct df_find;
// The search or NULL when nothing matches (errno set); timed as "findfirst".
df_find *dffindfirst(const char *pattern, df_find_data *data, const char *file, int line);
// 1 with the next match, 0 at the end; timed as "findnext".
int dffindnext(df_find *h, df_find_data *data, const char *file, int line);
int dffindclose(df_find *h);

// Timing entry of one line number, for reports and tests.
int dfopen_timing(int line, const char **file, const char **op, int *total_ms, int *calls);
// Streams opened through dfopen and not yet closed.
int dfopen_open_count(void);
// Descriptors the table covers (the process's hard descriptor limit at first use).
int dfopen_table_size(void);

#define DFOPEN(path, mode) dfopen((path), (mode), __FILE__, __LINE__)
#define DFCLOSE(f) dfclose((f), __FILE__, __LINE__)
