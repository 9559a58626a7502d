// Text escapers, dot-line stripping, the stack probe, call-site statistics, existence tests and
// directory scans.
#pragma once
#include <time.h>

#include <string>
#include <string_view>

// Escapers without a size argument read at most LIB_ESCAPE_CAP characters of their input (a longer
// input is cut, never passed through unescaped) and need an out buffer of LIB_ESCAPE_OUT bytes.
enum {
  LIB_ESCAPE_CAP = 600,
  LIB_ESCAPE_OUT = LIB_ESCAPE_CAP * 6 + 1,
  LIB_QUOTES_OUT = 2001,     // lib_str_escape_quotes: 1000 characters read, each may double
  LIB_UNESCAPE_OUT = 1001,   // lib_html_unescape writes at most 1000 characters
  LIB_TEXT_OUT = 1000,       // the 999-character helpers
};

char *lib_html_escape(char *out, const char *text, int size);
char *lib_html_escape_n(char *out, const char *text, int size);
// lib_html_escape of the whole text (up to its first NUL), into a string of its own.
std::string lib_html_string(std::string_view text);
char *lib_html_escape_short(char *out, const char *text);
char *lib_html_escape_form(char *out, const char *text);
char *lib_url_escape(char *out, const char *text);
char *lib_str_escape_brackets(const char *text, char *out);
char *lib_str_escape_quotes(const char *text, char *out);
char *lib_str_space_to_plus(char *out, const char *text, int size);
char *lib_str_plus_to_space(char *out, const char *text, int size);
char *lib_str_ws_to_plus(const char *text, char *out);
char *lib_str_angle_to_brace(const char *text, char *out);
char *lib_html_unescape(char *out, const char *text);

char *lib_str_ucfirst(const char *text, char *out);
char *lib_str_title_case(const char *text, char *out);
int lib_file_strip_dot_lines(const char *path);
int lib_stack_mark(void);
int lib_stack_check(const char *label);
int lib_stack_max(void);

// Call-site statistics: "wild.report" (sites) and "wild.stats" (directory scan timings).
int lib_site_count(const char *file, int line);
int lib_site_report(void);
int lib_dir_stats_report(void);

int lib_file_exists(const char *path);
int lib_file_touch(const char *path);
int lib_is_dir(const char *path);
int lib_file_stat3(const char *path, long long *size, time_t *ctime, int *is_dir, const char *file, int line);

struct dir_entry {
  int reserved1;
  int reserved2;
  int is_dir;      // non-zero for a folder
  int reserved3;
  int is_file;     // 1 unless a folder or hidden
  int mark;        // 0 from a scan; set by the wildcard walker
  long long size;  // bytes
  int reserved4[4];
  char reserved_text[1000];
  char name[1000];  // bare name from a scan; the joined path in a walk list
  time_t created;
  time_t accessed;
  time_t modified;
};

int lib_dir_entry_is_dot(const dir_entry *e);

struct lib_dir;  // a directory scan
int lib_dir_open(lib_dir **scan, const char *path, dir_entry *e, const char *file, int line);
int lib_dir_next(lib_dir *scan, dir_entry *e, const char *file, int line);
int lib_dir_close(lib_dir **scan);
// Named apart from the plain split of the URL helpers: an existing folder gives (folder, "*").
// folder and name hold 1000 bytes each.
int lib_path_split_folder(const char *path, char *folder, char *name);
// "folder/name" with each part cut at 500 characters; out holds 1002 bytes.
int lib_path_join_slash(char *out, const char *folder, const char *name);
int lib_wild_delete_guard(const char *pattern);

#define LIB_DIR_OPEN(scan, path, e) lib_dir_open((scan), (path), (e), __FILE__, __LINE__)
#define LIB_DIR_NEXT(scan, e) lib_dir_next((scan), (e), __FILE__, __LINE__)

// The wildcard walker (its handle is named apart from the wildcard match lib_wild).
typedef int (*lib_wild_folder_fn)(void *arg, const char *folder);  // 0 skips the folder

struct lib_wild_node {
  dir_entry e;
  lib_wild_node *next;
};

struct lib_wild_walk {
  int all_levels;
  lib_wild_folder_fn folder_fn;
  void *arg;
  lib_wild_node *head;
  lib_wild_node *cursor;
};

int lib_wild_open(lib_wild_walk **h, const char *pattern, int all_levels, lib_wild_folder_fn fn, void *arg,
                  dir_entry *e);
int lib_wild_open_flat(lib_wild_walk **h, const char *path, void *arg, dir_entry *e);
int lib_wild_next(lib_wild_walk *h, dir_entry *e);
int lib_wild_rewind(lib_wild_walk *h, dir_entry *e);
int lib_wild_close(lib_wild_walk **h);
long long lib_wild_dir_kb(const lib_wild_node *list, const char *folder);
