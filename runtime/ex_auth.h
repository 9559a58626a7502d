// The pool of external authentication helpers: up to 20 child processes that answer one-line
// requests ("check", "lookup", "search", "set", "del", "exit") on their standard input with reply
// lines ("+DATA" lines, then one "+OK", "-ERR" or "-DEAD" line) on their standard output.
//
// There is no reader thread: a caller sends its request to a free helper and then waits on that
// helper's pipe, reading whatever replies have arrived for any waiting caller, until its own reply
// is complete. Every request function may be called from any number of threads at once.
#pragma once
#include "runtime/log_hook.h"

struct pair;

// Receives each "+DATA" line of a search; the return value is not used.
typedef int (*ex_line_fn)(void *context, const char *line);

enum {
  EX_MAX_HELPERS = 20,
  EX_COMMAND_MAX = 200,   // characters of the helper command line
  EX_FIELD_MAX = 100,     // characters of a user, password or extra word in a request
  EX_USER_MAX = 98,       // longest user name a check or lookup accepts
  EX_POLL_TIMEOUT = 60,   // seconds a helper may take for each reply line
  EX_READ_BUFFER = 10100,
  EX_READ_ROOM = 9900,
};

// Stores the writers, the helper count (clamped to 1..20) and the command, then starts the helpers.
int ex_init(log_hook_fn info, log_hook_fn error, int count, const char *command);
int ex_init_spawn_cmd(const char *command);
int ex_start(void);
int ex_count(void);

// 1 when the reply (in reply, size bytes) begins with '+'. Without a password a check is sent as a
// lookup. For check and lookup the reply must name the user as its second word.
int ex_check(const char *user, const char *password, char *reply, int size, const char *extra);
int ex_check_plain(const char *user, const char *password, char *reply, int size);
int ex_lookup(const char *user, char *reply, int size);
// The same; the second text is accepted for callers that pass their domain and is not read.
int ex_lookup(const char *user, const char *unused, char *reply, int size);
// password "(NULL)" leaves the password as it is; attrs are name="value" words.
int ex_set(const char *user, const char *password, const char *attrs, char *reply, int size);
int ex_del(const char *user, char *reply, int size);
int ex_search(const char *text, char *reply, int size, ex_line_fn fn, void *context);

int ex_restart(void);
int ex_shutdown(void);
// nolock 1: for abnormal stops, where the pool lock may be held by a stuck thread.
int ex_kill_all(int nolock);
int ex_stop(void);

int ex_set_trace(int flag);          // returns the old value
int ex_set_check_chars(int flag);    // refuse bytes outside 32..126; returns the old value
int ex_set_restart_after(int count); // 0: never
int ex_set_poll_timeout(int seconds);  // <= 2 or > 900 become 60; returns the value stored
int ex_timeouts(void);
// A list (NULL-ended "NAME=value" texts) or NULL to load "authent.env" or the default list.
int ex_set_env(char **list);
int ex_env_set(const char *name, const char *value);

// Look the user up, replace or add the attribute(s) and send them back with "(NULL)" as password.
// reply holds size bytes.
int ex_set_attr(const char *user, const char *name, const char *value, char *reply, int size);
int ex_set_attrs(const char *user, pair *attrs, char *reply, int size);
// Takes the attribute name (name="value" or name=bare) out of a reply line: value and rest (the
// line without it) hold size bytes. 1 when found.
int ex_attr_get(const char *line, const char *name, char *value, char *rest, int size);
int ex_free_labels(void);
