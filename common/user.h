// User login: the pool of authentication helpers fronted by a login cache, or the system logon
// (PAM) when no helper is configured. Every login hands back a reason text besides its 1 or 0
// result: an "-ERR" line, "Cached lookup", the helper's reply, or the system logon's error text.
//
// The login cache keeps no password: an entry holds an HMAC-SHA256 of it under a key drawn once
// per process, compared in constant time. Lock kind 14 (PASSWORD) guards the cache.
#pragma once
#include <time.h>

struct utoken;

enum {
  USER_CACHE_BUCKETS = 4000,
  USER_CACHE_LIMIT = 500,
  USER_NEGATIVE_LIFE = 60,      // seconds a failed lookup is remembered
  USER_DEFAULT_LIFE = 3600,     // seconds a good login is remembered
  USER_FIELD_MAX = 999,         // characters of a domain, user or password copy
  USER_SLOW_LOGIN = 11,         // seconds from which a login is logged as an error
};

// Start-up: use_helper 1 sends logins to the helper pool, 0 to the system logon; add_domain 1
// sends user@domain to the helper whenever a domain is given.
int user_setex(int use_helper, int add_domain);
// How long a good login is cached, in seconds (the setting g_authent_cachelife, 3600 when empty).
int user_cache_life_set(int seconds);

// The login entry point. A NULL password makes it a lookup (does the user exist?).
// extra is passed through to the helper (the client address when g_authent_ip is on). *slot
// must be empty; on success it holds a new token the caller frees with utoken_free.
int user_check_login_ip(const char *domain, const char *user, const char *password, utoken **slot,
                        char *reply, int size, const char *extra);
int user_check_login(const char *domain, const char *user, const char *password, utoken **slot,
                     char *reply, int size);
// The retries of a refused login: the user name lower-cased, then the password lower-cased too.
int user_login_generic(const char *domain, const char *user, const char *password, utoken **slot,
                       char *reply, int size, const char *extra);
// The cache in front of user_login_spawned.
int user_login_cached(const char *domain, const char *user, const char *password, utoken **slot,
                      char *reply, int size, const char *extra);
// One helper round trip, then the reply parsed into a token.
int user_login_spawned(const char *domain, const char *user, const char *password, utoken **slot,
                       char *reply, int size, const char *extra);
// The system logon through PAM (never cached); group names from getgrouplist.
int user_login(const char *domain, const char *user, const char *password, utoken **slot, char *reply,
               int size);

// Every change of a user at the helper is followed by user_cache_remove or user_cache_add: logins
// whose helper answer may predate it then store nothing, so a removed user or an old password is
// never cached after the change.
// The cache's change count; the user pages read it before saving a user at the helper.
long long user_cache_mark(void);
// After saving a user at the helper: stores the good login with a copy of the token, unless another
// change of any user came since mark (then only the old entry goes). 1 when stored.
int user_cache_add(long long mark, const char *domain, const char *user, const char *password, utoken *token);
// After removing or changing a user at the helper: removes the entry of that domain and user; 1 when
// one was there.
int user_cache_remove(const char *domain, const char *user);
// Empties the cache; logins asked before it store nothing. 1.
int user_cache_clear(void);
// Entries now, and the hit, miss and failure counters.
int user_cache_stats(int *entries, long long *hits, long long *misses, long long *failures);

// 1 when the add-domain switch is on.
int user_is_auth_domain(const char *domain);
// Creates or updates a user through the helper with the attribute created="<now>"; a clear
// password is stored in its strong "$pbkdf2$" form (runtime/pwhash.h). 1 when the
// helper's reply starts with '+'.
int user_set(const char *user, const char *domain, const char *password);

// The PAM service name of the system logon ("zarvonews"); tests name their own. Returns the
// name now in use (64 characters at most are kept).
const char *user_set_pam_service(const char *name);
// The clock of the cache (time() when NULL); returns the previous one.
typedef time_t (*user_now_fn)(void);
user_now_fn user_set_now_fn(user_now_fn fn);
