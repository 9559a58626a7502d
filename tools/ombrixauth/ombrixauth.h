// ombrixauth: the authentication helper. It answers "check" requests on standard input from the
// users file "users.dat" in its working folder; standard output carries only reply lines.
#pragma once

enum {
  OMBRIXAUTH_BUCKETS = 4000,
  OMBRIXAUTH_MAX_GROUPS = 100,
  OMBRIXAUTH_FILE_LINE = 990,     // buffer of a users.dat line (989 characters)
  OMBRIXAUTH_REQUEST_LINE = 999,  // buffer of a request line (998 characters)
};

struct ombrixauth_user {
  char *name;      // lower-cased
  char *password;  // stored form, as in the file
  char *groups;    // sixth field as read
  ombrixauth_user *next;
};

int ombrixauth_main(void);
int ombrixauth_bucket(const char *lower_name);
int ombrixauth_load_users(void);
void ombrixauth_free_users(void);
// Up to max group names (heap copies the caller frees with DFREE) are stored from groups[*count] on.
int ombrixauth_check_user(const char *user, const char *password, char **groups, int *count, int max);
int ombrixauth_password_ok(const char *given, const char *stored);
// The legacy "$1" digest, 0 .. 999999; -1 when the salt and text give no digest (never a match).
int ombrixauth_hash(int salt, const char *text);

