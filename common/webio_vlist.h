// The list page of a multi-valued setting: one form row per stored value and blank rows for new
// ones; a save replaces every value of the setting in one virtual domain by the rows sent back.
// Also the store of one setting from a form field.
#pragma once

#include "common/webio.h"

enum {
  VLIST_ROWS_MAX = 100000,      // rows read from a save
  VLIST_EMPTY_RUN = 101,        // unsaved rows in a row that end the reading
  VLIST_TEXT = 1000,
  VLIST_CLASS_LINE = 989,       // web_class_set's "name \"value\"" line
};

// Shows a page with its row callback: through a caller's page maker, else web_show_page.
typedef int (*web_vlist_show_fn)(void *object, const char *page, web_callback_fn rows);
// Checks one field: 0 refuses the row, -1 refuses it because a limit was reached, anything else
// takes out_value (size bytes). out_message (size bytes) may say why.
typedef int (*web_vlist_check_fn)(void *data, const char *param, const char *value, char *out_value,
                                  char *out_message, int size);

// The list page of the setting whose list name ("vlist_" and its key) is list. With allow_own,
// "vlist_<key>.htm" when the template folder has it, else "vlist.htm". 0 for an unknown list.
int web_vlist_show(web_context *w, const char *list, int allow_own, web_vlist_show_fn show, void *object);
// The page callback of the list page: the captured row text once per value, then the blank rows.
int web_vlist_rows(void *arg, const char *text);
// Stores the rows of the list whose save button was pressed and shows its page again. *saved is 1
// when the file was written. 0 when no list's button was pressed or the setting has values from
// an include file (they would be lost).
int web_vlist_save(web_context *w, web_vlist_check_fn check, void *data, int allow_own, web_vlist_show_fn show,
                   void *object, int *saved);
// Stores the setting name from the form field of that name in the form's "domainid". 1; 0 for a
// value a setting cannot hold (a double quote, CR or LF).
int web_class_set(web_context *w, const char *name);
// What writes the settings file after a save (the server's own save); why (size bytes) says what
// went wrong. Without one a save reports the file unwritten.
int web_vlist_set_saver(int (*save)(char *why, int size));
