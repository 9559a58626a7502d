// The user token: what the server knows about a logged-in user, built from an authentication
// helper's "+OK" or "+DATA" reply or from a system logon, and read by attribute name.
#pragma once

struct pair;
struct strlist;

struct utoken {
  int system_logon;        // made by a system logon; copies never are
  char *login;             // login name as asked for (tracked copy, never NULL)
  char *full;              // the name sent to the helper; "" for system logons
  char *domain;            // the login's domain, or ""
  pair *attrs;             // case-sensitive names, one value each, newest first
  strlist *groups;         // lower-case group names, newest first
  strlist *access_groups;  // a second name list the user-group rows consult; copies keep it
};

enum {
  UTOKEN_REPLY_MAX = 999,  // characters of a reply, a groups value or a completed realuser
  UTOKEN_MAX_WORDS = 99,
  UTOKEN_MAX_GROUPS = 100,
};

// Splits text in place at blanks and tabs into at most max words (words[] holds max entries). A
// double quote that starts the text or follows '=' opens a stretch in which blanks do not split;
// the next double quote closes it. Quotes stay in the words. The number of words.
int user_split_words(char *text, char **words, int max);

// An empty token in *slot (login, full name and domain from the given texts; NULL reads as "").
int utoken_new(utoken **slot, const char *domain, const char *login, const char *full);

// Parses a helper reply into a new token in *slot (which must be empty): 1. On a reply that does
// not follow the grammar the error is logged, *slot stays NULL and the result is 0.
int user_load_utoken(utoken **slot, const char *domain, const char *login, const char *full,
                     const char *reply);

// The attribute's value; "" for no token, no name or no such attribute.
const char *utoken_get(utoken *t, const char *name);
// Adds or replaces an attribute; nothing when an argument is missing. 1 when set.
int utoken_set(utoken *t, const char *name, const char *value);
// Every attribute as name="value", blank-separated, in list order, cut to size - 1. The length.
int utoken_attrs_text(utoken *t, char *buf, int size);
// Adds a lower-cased copy of name at the head of the group names. 1.
int utoken_add_group(utoken *t, const char *name);
// 1 when the token's group names hold name (exact).
int utoken_has_group(utoken *t, const char *name);

// Copies the names, domain, attributes, group names and access groups of from into the empty
// token to. Never the system-logon mark. Nothing when from is NULL. 1.
int utoken_copy(utoken *to, utoken *from);
// Closes the logon state and frees the token; *slot becomes NULL. An empty slot is fine.
int utoken_free(utoken **slot);
// Forgets the logon state only; the token stays.
int utoken_close_handle(utoken **slot);
// Frees the lists, attributes, texts and the record. NULL is fine.
int utoken_delete(utoken *t);
