// Address hiding: aliases in the hiding domain for the addresses of local posts, kept in
// "hide.dat" for a number of days; and the reversible scrambling of user names.
#pragma once
#include <time.h>

enum {
  HIDE_TEXT_SIZE = 1000,     // aliases, addresses, subjects and outputs (999 characters)
  HIDE_CHAINS = 1000,
  HIDE_DAYS_DEFAULT = 30,    // g_hide_days when 0: how long an alias is found
  HIDE_SAVE_DAYS_MIN = 60,   // a rewrite keeps entries at least this long
  HIDE_ALPHABET_SIZE = 39,
};

// Replaces every word of *value that holds '@' by "<alias>" (value: a tracked heap text or
// NULL). 1.
int hide_header(char **value, const char *subject);
// The alias of a real address (out: HIDE_TEXT_SIZE bytes): its local part, "_", the counter,
// "@" and g_hide_domain in lower case; a candidate owned by another address moves the counter.
char *hide_make_alias(char *out, const char *real, const char *subject);
// 1 when alias is free (then taken for real and appended to "hide.dat") or already real's.
int hide_claim(const char *alias, const char *real, const char *subject);
int hide_append(time_t when, const char *alias, const char *real, const char *subject);
int hide_add(time_t when, const char *alias, const char *real, const char *subject);
// 1 when the alias is known and younger than g_hide_days: real address and subject copied out
// (HIDE_TEXT_SIZE bytes each; either may be NULL).
int hide_find(const char *alias, char *real, char *subject);
int hide_check_owner(const char *alias, const char *real, char *subject);
// Start-up: empties the table and reads "hide.dat", dropping expired entries (the file is then
// rewritten). 0 when the file is missing.
int hide_load(void);
// Rewrites "hide.dat" from the table, leaving out entries past the keep period. 1 when written.
int hide_save(void);

// The scrambled form of a user name for the X-Proxy-User header ("$$" and one character per
// character of the name); the name unchanged while g_hide_key is 0. out: HIDE_TEXT_SIZE bytes.
char *hide_user_scramble(const char *name, char *out);
// The reverse, in lower case; text unchanged when g_hide_key is 0 or it lacks the "$$".
char *hide_user_unscramble(const char *text, char *out);
