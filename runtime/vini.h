// The configuration store: typed settings from the ini file, kept per global section, virtual
// domain and class, read through counted views.
//
// Reading rules (keep these in mind when you call a getter):
// - Through a view (vini_handle): results stay valid while the view holds its table, i.e. until
//   vini_handle_free or vini_handle_switch. A reload or an edit never changes what a view reads.
//   Reads through a view take no lock.
// - Without a view (view argument NULL, vini_global_str, vini_global): results point into the
//   global table of the moment. An edit or a reload replaces that table; the old one stays
//   readable for at least 120 seconds and is then freed. So a reader without a view must not
//   keep the pointer: use it at once, or copy it with the *_copy getters, which copy under a
//   guard that keeps the table alive for the time of the copy.
// - Tables are edited only between vini_lock_all and vini_unlock_all (or under vini_lock for
//   removals); setters refuse values holding CR, LF or a double quote.
#pragma once
#include <stdio.h>

#include "runtime/log_hook.h"

enum {
  VINI_MAX_DEFS = 1200,
  VINI_MAX_PARAMS = 18,
  VINI_MAX_HOLDERS = 100,
  VINI_TRACE_SIZE = 5000,
  VINI_MAX_DEPTH = 5,   // files stacked by include and g_include
  VINI_MAX_TOKENS = 80,
};

// Parameter types.
enum { VINI_STRING = 0, VINI_PATH = 1, VINI_MB = 2, VINI_BOOL = 3, VINI_INT = 4 };

// Setting flags.
enum {
  VINI_MULTI = 0x01,       // several values, one per line
  VINI_NOT_CLASS = 0x04,   // global and domain sections, never a class section
  VINI_DOMAIN_START = 0x08,
  VINI_CLASS_START = 0x10,
  VINI_GLOBAL_ONLY = 0x20,
  VINI_NAMED = 0x40,       // added by vini_add when a parameter has a name
};

enum { VINI_MAGIC_ALIVE = 1234, VINI_MAGIC_FREED = 2222 };

struct vini_def {
  char *name;       // lower case
  char *deflt;
  char *help;
  int flags;
  int np;           // parameter count
  char optional[VINI_MAX_PARAMS];
  int ptype[VINI_MAX_PARAMS];
  char *pname[VINI_MAX_PARAMS];   // NULL for an unnamed parameter
  int multi;
};

struct vini_val {
  int included;     // read from a g_include file; never written back
  char *text[VINI_MAX_PARAMS];
  int num[VINI_MAX_PARAMS];
  vini_val *next;
};

struct vini_holder {
  const void *holder;   // NULL while the slot is free
  const char *file;
  int line;
};

struct vini_retired;

struct vini_table {
  int magic;
  vini_val **lists;     // one list head per defined setting
  int nlists;           // definitions known when the table was made
  char pad_[64];        // keeps the reference bookkeeping off the readers' cache line
  int nref;
  vini_holder holders[VINI_MAX_HOLDERS];
  int dangling;
  vini_table *classes;  // first class of a domain table
  vini_table *next;     // next domain, or next class of the same domain
  vini_retired *retired;  // removed classes and replaced texts, freed with the table
};

struct vini_handle {
  int slot;             // holder slot in tbl, -1 when all were taken
  vini_val *cur;        // position of vini_find / vini_next
  vini_table *tbl;      // counted
  vini_table *cls;      // a class of tbl, or NULL; not counted
};

struct vini_cursor {
  vini_val *cur;
  vini_def *def;
  vini_handle *h;
  int x;
};

// Printf-like writer used by the print functions; returns < 0 when the write failed.
typedef int (*vini_print_fn)(void *stream, const char *fmt, ...);

// ---- Definitions ----
int vini_add(int index, const char *def, const char *deflt, int flags, const char *help);
int vini_count(void);
int vini_index(const char *name);
const char *vini_name(int n);
const char *vini_name_checked(int n);
const char *vini_help(int n);
int vini_flags(int n);
int vini_is_multi(int n);
int vini_is_named(int n);
int vini_is_global(int n);
int vini_is_global_multi(int n);
int vini_is_plain(int n);
int vini_param_count(int n);
const char *vini_param_name(int n, int i);
int vini_param_is_bool(int n, int i);
vini_def *vini_def_get(int n);   // NULL when n is not a defined setting

// ---- Tables (the caller holds the store lock unless noted) ----
vini_table *vini_table_new(void);
vini_table *vini_class_new(vini_table *domain);
int vini_domain_new(void);              // takes the lock; the new domain's number
int blank_class(int domain);            // the new class's number, -1 when no such domain
int vini_domain_del(int domain);        // takes the lock
int vini_class_del(int domain, int cls);
int vini_domain_count(void);

// ---- Values (the domain-number forms take the lock themselves) ----
int vini_set(int domain, int cls, int pos, const char *line);
int vini_set_global(const char *line);
int vini_set_line(vini_table *t, int pos, const char *line);
int vini_clear(int domain, int x);
int vini_class_clear(int domain, int cls, int x);
int vini_del_value(int domain, int x, const char *pname, const char *text);
int vini_del_matching(vini_table *t, int x, const char *pname, const char *text);
void vini_clear_values(vini_table *t, int x);
vini_val *vini_newval(vini_val **slot);
void vini_value_clear(vini_val *v);
int vini_tokenize(char *line, char **tokens, int max);
int vini_parse_value(vini_def *d, vini_val *v, char **tokens, int count);
int vini_parse_param(vini_def *d, vini_val *v, const char *name, const char *eq, const char *text);
void vini_free_values(vini_val **lists, int count);
void vini_table_clear(vini_table *t);
void vini_table_free(vini_table *t);
void vini_free_defs(void);

// ---- Ini file ----
int vini_init(const char *path, log_hook_fn log);
const char *vini_path(void);
int vini_load(void);
// Writes "<path>.tmp" (or "<ini>.tmp"), checks every write, fsyncs, rotates "_old"/"_old2" (no
// path only) and renames it into place; 1 when written, 0 when refused or failed (the current
// file stays as it was).
int vini_save(const char *path);
int vini_save_main(void);
// 1 once a file read since vini_init used an "include" line (cleared by vini_done only). Saves are
// then refused: the written file would hold the included settings itself and lose the include line.
int vini_include_used(void);
int vini_print_table(FILE *f, vini_table *t);
int vini_print_value(vini_print_fn fn, void *stream, int x, vini_val *list);
int vini_print_class(FILE *f, vini_table *cls);
int vini_print_setting(vini_handle *h, vini_print_fn fn, void *stream, const char *name);
int vini_setting_text(vini_handle *h, const char *name, char *buf, int size);
int vini_file_printf(void *stream, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- Views and lookups ----
int vini_handle_new(vini_handle **hp, const char *file, int line);
int vini_handle_free(vini_handle **hp, const char *file, int line);
// Moves the view to t; its class and position are cleared (they belonged to the old table).
int vini_handle_switch(vini_handle *h, vini_table *t);
int vini_handle_switch_domain(vini_handle *h, int domain);
// The global table: the live one while this thread holds the store lock, else the one published
// by the last finished edit (no reference is taken).
vini_table *vini_global(void);
vini_val *vini_which(vini_handle *h, int x, vini_def **def);

const char *vini_str(vini_handle *h, int x);
int vini_int(vini_handle *h, int x);
int vini_num(vini_handle *h, int x);
const char *vini_get_p(vini_handle *h, int x, const char *pname);
int vini_set_p(vini_handle *h, int x, const char *pname, const char *text);
const char *vini_get_p_raw(vini_val *v, int x, const char *pname);
const char *vini_str_by_name(vini_handle *h, const char *name);
const char *vini_global_str(const char *name);
int vini_text_true(const char *text);
int vini_global_true(int x);
int vini_is_included(int x);

// Copying getters: the result is copied into buf (size bytes, always terminated) and buf is
// returned. Use these when the text is kept beyond the current call, above all without a view.
char *vini_str_copy(vini_handle *h, int x, char *buf, int size);
char *vini_get_p_copy(vini_handle *h, int x, const char *pname, char *buf, int size);
char *vini_global_str_copy(const char *name, char *buf, int size);

int vini_find(vini_handle *h, int x);
int vini_next(vini_handle *h);
int vini_value_count(vini_handle *h, int x);
const char *vini_cur(vini_handle *h, int x);
const char *vini_cur_p(vini_handle *h, int x, const char *pname);
int vini_cur_p_True(vini_handle *h, int x, const char *pname);

vini_cursor *vini_find_ptr(vini_handle *h, int x, vini_cursor *c);
// A cursor on the values of x that the view's own table holds (never its class, nor the published
// table for a global-only x), so that the view's counted reference keeps them alive while read.
vini_cursor *vini_find_own(vini_handle *h, int x, vini_cursor *c);
// The text of parameter i (0 is the first) of the cursor's value; "" for none.
const char *vini_cur_text(vini_cursor *c, int i);
vini_cursor *vini_next_ptr(vini_cursor *c);
const char *vini_cur_ptr(vini_cursor *c, const char *pname);
int vini_cur_ptr_True(vini_cursor *c, const char *pname);

// ---- Walking domains and classes (the caller holds the store lock) ----
// vini_global() is the first domain; each domain's classes follow in the order of the file.
vini_table *vini_domain_next(vini_table *domain);   // NULL after the last
vini_table *vini_class_first(vini_table *domain);   // NULL when it has none
vini_table *vini_class_next(vini_table *cls);       // NULL after the domain's last
// A parameter of the table's own first value of x ("" when it has none).
const char *vini_table_get_p(vini_table *t, int x, const char *pname);
// Where a view stands: its table and class (NULL: none).
vini_table *vini_handle_table(vini_handle *h);
vini_table *vini_handle_class(vini_handle *h);
// 1 when both views stand on the same table and class.
int vini_handle_same(vini_handle *a, vini_handle *b);
// Puts the view on cls, a class of its table, or on no class with NULL; 0 (view unchanged) when
// cls is not one of its table's classes.
int vini_handle_set_class(vini_handle *h, vini_table *cls);

// ---- Lock, references, edits, reload ----
void vini_mutex_get(const char *file, int line);
void vini_mutex_release(void);
void vini_lock(const char *file, int line);
void vini_unlock(void);
void vini_note(const char *text);

vini_table *get_ref(vini_table *t, int *slot, const void *holder, const char *file, int line);
void vini_free_ref_real(vini_table *t, int slot, const void *holder, const char *file, int line);

void vini_lock_all(const char *file, int line);
void vini_unlock_all(void);
vini_table *vini_table_dup(vini_table *t);
vini_table *vini_table_copy(vini_table *t);
void vini_copy_values(vini_table *dst, vini_table *src);
vini_table *vini_class_list_copy(vini_table *first);
void vini_park(vini_table *t);
void vini_park_all(vini_table *first);
void vini_free_idle(int force);
void vini_free_dangling(vini_table *t, const char *label, int line);
void vini_mark_dangling(vini_table *t);

// Reads the ini file again. At the first load a missing file ends the process (status 1); later a
// file that cannot be opened or yields no table keeps the current tables, is logged and gives 0.
int vini_reload(void);
int vini_done(void);
void vini_free_tables(void);

[[noreturn]] void vini_abort(const char *text);
void vini_trace_add(const char *label, vini_table *t, int nref, const char *file, int line);
void vini_trace(void);
void vini_which_clues(vini_handle *h);

#define VINI_LOCK() vini_lock(__FILE__, __LINE__)
#define VINI_LOCK_ALL() vini_lock_all(__FILE__, __LINE__)
#define VINI_HANDLE_NEW(hp) vini_handle_new((hp), __FILE__, __LINE__)
#define VINI_HANDLE_FREE(hp) vini_handle_free((hp), __FILE__, __LINE__)
