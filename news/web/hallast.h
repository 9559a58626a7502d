// The authentication-module pages of the web administration: the nine "n_" commands that choose
// and configure the helper program the server runs for logins, and look up, create, change,
// delete and search the users of a virtual domain through it.
#pragma once

struct mlink;
struct web_context;
struct vini_handle;
struct hallast_user;

enum {
  HALLAST_TEXT = 1000,
  HALLAST_FIELDS_MAX = 999,     // "module_fields" and "details_fields"
  HALLAST_ATTRS = 10000,        // the attributes of a user save
  HALLAST_REPLY = 2000,
  HALLAST_PATTERNS = 99,
};

// Runs the row named cmd (any case), or with an empty cmd the first row that the request has a
// non-empty form variable of. 0 when no row matches (the router goes on), else 1: the request
// was answered.
int hallast_command(mlink *m, const char *cmd);
// For the form's "cmd" (or, without one, the form's variables): 1 when the row that would run
// changes something, 0 when it only shows, -1 when no row matches.
int hallast_command_acts(web_context *w);
// The router's two entries: a GET with the query's "cmd", any other request with the form's.
int hallast_command_named(mlink *m, const char *cmd);
int hallast_command_form(mlink *m);
// The name of the domain the request's Host header selects through g_server_name into out
// (size bytes); 0 with "" when none does.
int hallast_host_domain(mlink *m, char *out, int size);
// At server stop: the module catalogue is let go. 1.
int hallast_exit(void);
// Moves view to the domain table named name (any case; index below 0) or to the one at index,
// and gives that index in *found (may be NULL). 0 when there is no such table; view stays.
int hallast_domain_switch(vini_handle *view, const char *name, int index, int *found);
// One attribute of the user's token; NULL without a token (not yet looked up or created).
const char *hallast_user_attr_get(hallast_user *u, const char *name);
