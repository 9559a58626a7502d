// The server's setting table and its configuration: the 199 settings read by row number, the
// reading, applying, reloading and saving of the ini file, and the name index of the virtual
// domains.
//
// Reading rules:
// - A session reads through its configuration view; a NULL session, or one without a view yet,
//   reads the global values.
// - A text read through a view (domain-level rows) stays valid while the view holds its table.
// - A text of a global read (no view, or a global-only row) is a copy in a per-thread ring of
//   NINI_RING buffers, so a reload can never free it under the caller; it stays valid until
//   NINI_RING further global text reads on the same thread. Keep a text longer: use the *_copy
//   forms.
//
// Locks: the domain index is guarded by lock kind 6 (VINI), always taken inside the store's own
// lock (saves run inside an edit that already holds the store's lock); the feed-access host list
// and the group mask by lock kind 28 (MISC).
#pragma once
#include "runtime/vini.h"

struct mlink;
struct access_link;

// One row of the setting table.
struct nini_setting {
  int index;            // row number, equal to the row's position
  const char *key;      // the name, a blank and its parameter types
  const char *deflt;    // default text, "" for none
  int flags;            // NINI_F_*
  const char *desc;     // short description: registered with the store and on the help page
  const char *example;  // example value, "" for none
  const char *topic;    // related-topic tokens of the help page, "" for none
  const char *help;     // long help; "hide" keeps the row off the help page
};

enum { NINI_ROWS = 199 };

// Row flags (the store's setting flags).
enum {
  NINI_F_LIST = 1,           // several values, one a line
  NINI_F_DOMAIN = 4,         // domain-level: read from the domain table a view is on
  NINI_F_DOMAIN_START = 8,   // starts a virtual-domain section
  NINI_F_CLASS_START = 16,   // starts a class section
  NINI_F_GLOBAL = 32,        // global only: always read from the first table
};

// Row numbers by name: NINI_G_LOG_LEVEL is the row of g_log_level.
enum nini_row {
#define NINI_ROW(index, id, key, deflt, flags, desc, example, topic, help) NINI_##id = index,
#include "news/settings/nini_table.inc"
#undef NINI_ROW
};

// The table: NINI_ROWS rows, then one row whose key is NULL.
extern const nini_setting nini_table[NINI_ROWS + 1];

enum {
  NINI_RING = 8,          // global text reads kept alive per thread
  NINI_TEXT_SIZE = 1000,  // a setting's text, a path (999 characters)
  NINI_SHORT_SIZE = 101,  // out texts of the list matches (100 characters)
};

// ---- Sessions ----
// The session module tells how to find a session's view: fn returns the session's view, or
// NULL while it has none (it must not create one). Until it is set, sessions read globally.
typedef vini_handle *(*nini_view_fn)(mlink *session);
void nini_set_session_view(nini_view_fn fn);
vini_handle *nini_session_view(mlink *session);

// ---- Setting access by row number ----
// The integer: the decimal value, 1/0 for a bool; 0 when unset, even where a default exists.
int nini_int(mlink *session, int row);
// The first parameter's text; the default text when unset; "" when neither.
const char *nini_str(mlink *session, int row);
// The decimal value of nini_str's text, so that the default counts.
int nini_atoi(mlink *session, int row);
// A named parameter of the first value; "" when unset. An unknown name stops the process.
const char *nini_param(mlink *session, int row, const char *pname);
// Copying forms: out (size bytes) always terminated; returns out.
char *nini_str_copy(mlink *session, int row, char *out, int size);
char *nini_param_copy(mlink *session, int row, const char *pname, char *out, int size);

// The same reads through a view held directly (NULL reads globally).
int nini_view_int(vini_handle *view, int row);
const char *nini_view_str(vini_handle *view, int row);
int nini_view_atoi(vini_handle *view, int row);
const char *nini_view_param(vini_handle *view, int row, const char *pname);

// ---- List settings, matched as comma lists of wildcard patterns ----
// out: NINI_SHORT_SIZE bytes. The first value that matches text gives 1 and is copied out;
// values are tried in file order and an empty value ends the scan.
int nini_match_list(const char *text, int row, char *out);
// Calls fn with the first parameter's text of each global value of a list setting, in file
// order, while fn returns 1. The values called.
int nini_list_each(int row, int (*fn)(void *ctx, const char *value), void *ctx);
// As nini_match_list, but a setting with no values at all matches (out untouched).
int nini_match_list_all(const char *text, int row, char *out);
// A single setting: deflt when its text is empty (out untouched); else 1 with the text copied
// out when it matches, 0 otherwise.
int match_single(const char *text, int row, char *out, int deflt);
// The first value whose parameter pa, as a pattern list, matches text: 1 with pa copied to out_a
// (NINI_SHORT_SIZE bytes) and pb to out_b (NINI_TEXT_SIZE bytes); 0 when none.
int nini_find_row(const char *text, int row, const char *pa, const char *pb, char *out_a, char *out_b);

// ---- A connection's access (news/settings/setdomain.h) ----
// 1 with the refusal text in out (ACCESS_DENY_SIZE bytes) when the peer address or host name is
// listed in g_access_deny; 0 otherwise.
int nini_access_denied(access_link *s, char *out);
// Drops the connection's configuration view.
int nini_link_release(access_link *s);

// ---- Paths and names (out: NINI_TEXT_SIZE bytes) ----
char *nini_home(char *out);
// g_home, "/" and name; the bare name (relative to the home folder) while g_home is empty.
char *nini_home_file(const char *name, char *out);
// g_work_path, "/" and name; the bare name while g_work_path is empty.
char *nini_work_file(const char *name, char *out);
// The session's prefix with "_" appended when it is not empty and does not end in "_".
char *nini_prefix(mlink *session, char *out);
// The session's prefix with one trailing "_" removed.
char *nini_prefix_bare(mlink *session, char *out);
// The name of the domain the view is on (NULL: the first table).
const char *nini_domain_name(vini_handle *view);
// The server's own name: the first domain's name as of the last domain rebuild, else the
// machine's host name.
const char *nini_host_name(void);
// The first table's domain name, read once and cached (read again while it is empty).
const char *nini_first_domain(void);
// The global group mask (g_groups, a file's lines joined with ","), or NULL when g_groups is
// empty. The caller holds lock kind 28 (MISC) while it uses the text.
const char *nini_groups_mask(void);
// The value of a setting in the domain of that name (see mini_find_domain); "" when none.
char *nini_domain_str(const char *domain, int row, char *out, int size);
// The second blank-separated token of the ini file's first line whose first token is key,
// without surrounding double quotes; "" when the file or the key is missing. Reads the file
// directly. out: size bytes.
char *nini_read_key(const char *key, char *out, int size);

// A view kept in a one-field holder; release frees the view and clears the field.
struct nini_view_holder {
  vini_handle *view;
};
void nini_view_holder_release(nini_view_holder *holder);

// The user-folder code of the server framework, which nothing runs, gets these constants.
const char *nini_user_dir(void);   // "/none"
int nini_user_dir_enabled(void);   // 0

// ---- Reading, applying, reloading, saving ----
// Registers the table's rows with the store, in row order. Called once, before the first load.
int nini_register(void);

// Start-up: registers the table, loads the ini file and applies it. 1 when loaded; 0 when the
// ini file cannot be opened ("Could not open (%.500s) %.500s" is logged): the caller then ends
// the process with exit status NINI_EXIT_NO_INI. A second call stops the process.
enum { NINI_EXIT_NO_INI = 1 };
int mini_read(void);

// Remembers the path given with -ini (100 characters).
int nini_set_ini_path(const char *path);
// The ini file's path into out (size bytes): the -ini path, else the system folder, "/", base
// ("zarvomail" for NULL) and ".ini".
char *nini_ini_path(const char *base, char *out, int size);

// What an apply re-runs in the modules that keep their own copies of settings, in this order.
// The server's start-up plugs them in; an apply runs what is plugged in at that moment and skips
// an empty slot.
struct nini_apply_hooks {
  void (*pull_load)(void);
  void (*db_load_piles)(void);
  void (*db_load_spools)(void);
  void (*limit_set_master)(const char *host, const char *password);
  void (*user_cache_life_set)(int seconds);
  void (*tomail_load)(void);
  void (*flt_load)(void);
  void (*feed_load)(void);   // run by nini_reload_feeds only
};
void nini_set_apply_hooks(const nini_apply_hooks *hooks);

// Reads the ini file into new tables and re-applies it. 1; 0 when the file could not be read
// (the settings in use stay and nothing is re-applied). Views opened before keep their tables.
int nini_apply(void);
// Rebuilds the outgoing feeds from the current configuration. 1.
int nini_reload_feeds(void);

// Writes the current tables to the ini file, rebuilds the domain index and keeps the day's copy
// "oldini/ini_%02d%02d%02d.rec" under g_home (0600, replaced by a later save on the same day).
// 1 when saved and copied. 0 when the store refused or failed the write (nothing saved, no copy;
// logged), or when the copy failed. why (size bytes, may be NULL) tells which.
int nini_save(void);
int nini_save_ex(char *why, int size);

// ---- Domain index ----
// Empties the index and builds it again from every configuration table; sets the host name.
int nini_domains_rebuild(void);
// Empties the index (and drops its references to the tables). Run before vini_done.
int nini_domains_clear(void);
// The domain whose name equals name (without case), else the first wildcard entry whose pattern
// list matches it. 1 when found; with view non-NULL, *view is a new view on that domain (the
// caller frees it). 0 when nothing matches.
int mini_find_domain(const char *name, vini_handle **view, const char *file, int line);

// ---- Feed-access hosts ----
// 1 with the host name (out: NINI_TEXT_SIZE bytes) when addr is an address of a host named in
// g_access_feed; 0 otherwise.
int nini_feed_host(const char *addr, char *out);
