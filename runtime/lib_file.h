// File opening, paths, time wrappers, console input, sizes, loads, copies, listings and folders.
#pragma once
#include <stdio.h>
#include <time.h>

struct dir_entry;
struct pair;
struct lib_dir;

// path with every '\\' turned into '/' (path itself when it has none); NULL when it does not fit.
const char *lib_path_os(const char *path, char *buf, int size);

// Opening and closing. Mode letters: r/w/a, then + b t D(unlink after open) T R S c n.
FILE *lib_fopen_share(const char *path, const char *mode);
int lib_fclose_raw(FILE *f, const char *file, int line);
int lib_fclose_counted(FILE *f);
int lib_fd_max(void);

// Thread-safe time conversions; out of the text forms holds 27 bytes.
char *lib_ctime_r(const time_t *t, char *out);
char *lib_asctime_r(const struct tm *tm, char *out);
struct tm *lib_localtime_r(const time_t *t, struct tm *out);
struct tm *lib_gmtime_r(const time_t *t, struct tm *out);

int lib_path_has_dotdot(const char *path);
int lib_path_count_dotdot(const char *path);
char *lib_strrchr(const char *text, int c);
int lib_remove_wait(const char *path);
int lib_rename_wait(const char *from, const char *to);
char *lib_path_strip_slash2(char *path);
int lib_touch(const char *path);
int lib_str_replace_all2(const char *text, char *out, int size, const char *old_text,
                         const char *new_text);
time_t lib_date_parse_rfc822(const char *text);
int lib_time_parse_hms(const char *text, int *h, int *m, int *s);
int lib_zone_seconds(const char *zone);
int lib_zone_named(const char *zone);
[[noreturn]] void lib_assert_fail(const char *file, int line);
// Reads one line from the terminal without echo (masked with '*' when mask is set); buf holds
// length + 1 bytes. Reads plain standard input when it is not a terminal.
char *lib_console_read_line(char *buf, int length, int mask);
int lib_nop_true2(void);
int lib_set_hook3(int (*fn)(int, int, const char *, int));
int lib_set_hook4(int value);
int lib_set_hook5(int flag);

// Sizes and attributes.
long long lib_fsize(FILE *f, const char *file, int line);
long long lib_fsize_quiet(FILE *f);
long long lib_fd_size(int fd, const char *file, int line);
long long lib_file_size(const char *path, const char *file, int line);
long long lib_file_size_or0(const char *path);
long long lib_file_size_or0b(const char *path);
int lib_chmod(const char *path, int mode);
int lib_fix_owner(const char *path);
// Free KB of the file system that holds path; -1 when it cannot be read.
long long lib_disk_free_kb(const char *path);
long long lib_disk_free_kb2(const char *path);

// Whole files.
int lib_file_load(const char *path, char **buf, long long *size);
int lib_file_copy(const char *src, const char *dst, char *msg);
int lib_file_copy_ex(const char *src, const char *dst, char *msg, int make_dirs);
int lib_file_copy_tail(const char *src, const char *dst, long long n, int append);
int lib_file_compare(const char *a, const char *b);
int lib_file_compare_text(const char *a, const char *b);
int lib_file_next_line(FILE *f, char *buf, int size);
int lib_file_line_count(const char *path, int *count);
int lib_file_is_header(const char *path);
pair *lib_header_file_load(const char *path);

// Renames and folders. msg buffers hold at least 1000 bytes where no size is passed.
int lib_rename_replace(const char *target, const char *source, char *msg, int size);

// Replacing a file so that a crash leaves the old or the new one whole: write the new text under
// a temporary name, end that stream with lib_file_finish_tmp, then lib_file_commit_tmp.
// Syncs the folder that holds path ("." for a bare name), so a rename or link made in it survives
// a crash. 1 when synced; 0 with errno set when the folder cannot be opened or synced.
int lib_fsync_dir(const char *path);
// Flushes, fsyncs and closes f; the stream is closed in every case. 1 when all the data reached
// the disk; 0 with errno from the first step that failed (EIO for an earlier write error).
int lib_file_finish_tmp(FILE *f, const char *file, int line);
// Renames tmp over final_path in one step and syncs the folder. 1 when renamed; 0 with errno
// from rename, and tmp is left where it is for the caller to keep or remove.
int lib_file_commit_tmp(const char *tmp, const char *final_path, const char *file, int line);
// Replaces path by a file holding text, written as "<path>_new" (its missing folders made with
// dir_mode) and committed as above. 1; 0 with errno set, the temporary file removed.
int lib_file_replace_text(const char *path, const char *text, int dir_mode);
int lib_dir_purge(const char *folder, char *msg, double *total);
// Appends len bytes to fd (opened for appending) with one write(). A short write is cut back off
// the end, so the file never keeps part of the append; the caller keeps every other append to fd
// off meanwhile. 1 when all of it went in; 0 with errno set (ENOSPC for a short write); -1 when
// besides a part of it stays at the end, as the cut failed.
int lib_append_whole(int fd, const void *data, size_t len);

struct lib_dir_node;
struct lib_dir_list {
  lib_dir *scan;  // only while the listing is read
  lib_dir_node *head;
  lib_dir_node *cursor;
};
int lib_dir_list_open(lib_dir_list **list, const char *path, dir_entry *entry);
int lib_dir_list_next(lib_dir_list *list, dir_entry *entry);
int lib_dir_list_close(lib_dir_list **list);
int lib_fclose(FILE *f);

// Folders (mode 0700 unless the caller says otherwise).
int lib_mkdir(const char *path, int mode, const char *file, int line);
int lib_mkdir_path_cb(const char *path, int mode, int (*cb)(void *user, const char *dir),
                      void *user, const char *file, int line);
int lib_mkdir_path_new_cb(const char *path, int mode, int (*cb)(void *user, const char *dir),
                          void *user, const char *file, int line);
int lib_mkdir_all(const char *path, int mode);
int lib_mkdir_parents(const char *path, int mode);
int lib_path_dirs_readonly(const char *path, int on, int depth);
int lib_is_dir2(const char *path);
int lib_is_file(const char *path);
int lib_stat_probe(const char *path);
int lib_chdir(const char *path);
char *lib_getcwd(char *buf);
