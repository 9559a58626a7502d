// The admin command table and page dispatch, the settings pages, and the reference path element
// that lets static admin files be cached for good.
#pragma once

#include <stdio.h>

struct mlink;
struct web_context;
struct vini_handle;

enum {
  NADMIN_REF_SIZE = 1000,       // the reference text: 999 characters
  NADMIN_LINE_SIZE = 1000,      // a stored setting line: 999 characters
  NADMIN_FORM_ROWS = 1000,      // rows "name_0" .. "name_999" of a list form
  NADMIN_QUERY_SIZE = 1001,     // "frame_data": 1000 characters
};

// The program version the reference file is written for.
#define NADMIN_VERSION "2.0a-13"
#define NADMIN_REF_FILE "web_ref_text.txt"

typedef int (*nadmin_handler)(mlink *m);
// A template list callback: the session and the line to repeat.
typedef int (*nadmin_rows_fn)(void *session, const char *line);

// ---- Command table ----
// The handler for the request, or NULL (the router then shows the global page). A list page or
// list save, and a refused change, are done here; the no-op handler then comes back.
nadmin_handler nadmin_command(mlink *m);
// 1 when the request would change something: a list save, or the chosen row on its form
// values (a new class, a console command, a graph counter or mode); such a request must be a
// same-site POST of a signed-in administrator.
int nadmin_command_acts(web_context *w);
// The handler of the row named exactly name, or NULL; *changes (may be NULL) is 1 for a row that
// saves, deletes, clears, restarts, stops or crashes.
nadmin_handler nadmin_command_find(const char *name, int *changes);
// Returns 1.
int nadmin_noop(mlink *m);
// Shows a template page, inside "frames.htm" when that exists in the request's template folder,
// the form does not say no ("doframes") and the request came without a Referer (or "doframes"
// says yes). What web_show_page answered.
int nadmin_show_page(mlink *m, const char *page, nadmin_rows_fn cb);
// The "show_page" command.
int show_page(mlink *m);
// The "search" command: the admin pages named by "search_pages" searched for "search_text".
int zmgr_cmd_search(mlink *m);

// ---- Start-up and end ----
// Makes or reloads the reference. 1.
int nadmin_init(void);
int web_ref_path(void);
// The reference text ("" before nadmin_init).
const char *nadmin_ref_text(void);
// Writes "web/glob_missing.htm" (the settings-form rows the global page template lacks). 1 when
// written.
int nadmin_glob_missing_write(void);
int nadmin_exit(void);

// ---- Settings pages ----
int nadmin_global_page(mlink *m);
int nadmin_global_save(mlink *m);
int nadmin_domains_page(mlink *m);
int nadmin_domain_page(mlink *m);
int nadmin_domain_save(mlink *m);
int nadmin_domain_delete(mlink *m);
int nadmin_domain_bull(mlink *m);
int nadmin_class_page(mlink *m);
int nadmin_class_save(mlink *m);
int nadmin_class_delete(mlink *m);
int nadmin_dir_page(mlink *m);
int nadmin_dir_save(mlink *m);
int nadmin_authinfo_page(mlink *m);
int nadmin_authinfo_save(mlink *m);
int nadmin_edit_file(mlink *m);
int nadmin_edit_file_save(mlink *m);
// Template callbacks (the session, the line to repeat). 1; 0 without a configuration view.
int zmgr_cb_domains(void *session, const char *line);
int zmgr_cb_classes(void *session, const char *line);
int nadmin_authinfo_rows(void *session, const char *line);
// The hook "do_edit_file".
int nadmin_edit_file_show(void *session, const char *line);
// Form lines for every global single-valued setting that "global.htm" does not name, to the
// session and/or the file; flags 1 hidden inputs, 2 table rows. 0 when "global.htm" cannot be read.
int nadmin_settings_form(mlink *m, FILE *f, int flags);
// A new view on domain d and the form's class, or NULL ("No such domainid %d"); the caller frees it.
vini_handle *nadmin_domain_view(mlink *m, int d);
// Stores line in domain d (no class). 1 when the store took it.
int nadmin_domain_set(mlink *m, int d, const char *line);
// Removes every value of the setting in the form's domain.
int nadmin_domain_clear(mlink *m, int row);
// Stores line in the form's domain (below 0: domain 0).
int nadmin_form_set(mlink *m, const char *line);
// One line into the form's domain and class.
int class_set(mlink *m, const char *key, const char *text);
int class_set_int(mlink *m, const char *key);
int class_set_text(mlink *m, const char *key);
int class_set_bool(mlink *m, const char *key);
int nadmin_class_clear(mlink *m, int row);
// The list-setting editor entries that no page reaches.
int list_save(mlink *m, int row, const char *first, const char *second, nadmin_rows_fn cb, const char *page,
              const char *key);
int nadmin_list_rows(void *session, const char *line);
int nadmin_list_setting_page(mlink *m);
int super_cb(void *session, const char *line);
const char *nadmin_no_limit_text(const char *text);
