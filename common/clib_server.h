// Server utilities: attribute strings of helper replies, the recent failed logins and the
// lock-out table, the cache of reverse name lookups, the "{ssha}" form of a password, the fatal
// stop and a few small facilities.
//
// Locks: the failed-login list and the lock-out table are guarded by lock kind 60 (CLIB), the
// lookup cache by lock kind 9 (DNS).
#pragma once
#include <time.h>

enum {
  CLIB_PASSFAIL_SLOTS = 40,
  CLIB_PASSFAIL_WINDOW = 30,        // seconds a failure counts towards a lock-out
  CLIB_PASSFAIL_ALLOW = 9,          // failures before a lock-out, by default
  CLIB_LOOKUP_MAX = 500,            // records of the lookup cache
  CLIB_LOOKUP_GOOD_LIFE = 93600,    // seconds a found name is kept
  CLIB_LOOKUP_BAD_LIFE = 3600,      // seconds a failed lookup is kept
  CLIB_LOOKUP_ANSWER = 201,         // bytes of a lookup answer buffer
  CLIB_SSHA_ROOM = 990,             // characters after "{ssha}"
  CLIB_BADLOGIN_BUCKETS = 1250,
  CLIB_BADLOGIN_MAX = 5000,
  CLIB_BADLOGIN_ADDR_FACTOR = 3,    // an address alone locks out after allow * this failures
  CLIB_TEXT_MAX = 100,
};

// ---- Attribute strings ----
// Removes the four leading words of a helper reply (status, user, path, word) and the blanks
// after each, moves the rest to the start (writing no further than size) and cuts CR and LF
// from its end. 1.
int clib_trim(char *text, int size);
// Removes every word name=value or name="value" whose name equals name (case-sensitive) and that
// starts the text or follows a blank, with the blanks after it (or, for the last word, before
// it). 1 when a word was removed.
int clib_attr_remove(char *text, const char *name, int size);
// Keeps only the words name="value" (quoted right after the first '='), single blanks between.
int clib_attrs_keep_quoted(char *text, int size);

// ---- Recent failed logins (40 slots, the most recent first) ----
// Records one failure of name. The least recently failed entry that is not locked out makes room
// for a new name; when all are locked out the new name is not recorded.
int clib_passfail_add(const char *name);
int clib_passfail_clear(void);
// 1 when name has at least the allowed number of failures, the last less than 30 seconds ago;
// never for "127.0.0.1".
int clib_passfail_recent(const char *name);
// The number of failures before a lock-out (9 by default; below 1 reads as 1). The old value.
int clib_passfail_set_allow(int count);
// The failures recorded for name now (0 when it is not in the list).
int clib_passfail_count(const char *name);

// ---- Lock-out table by user and address, and by address alone ----
// Records a bad password of user from addr (either may be empty). 1.
int clib_badlogin_add(const char *user, const char *addr);
// 1 when user from addr, or addr as a whole, is locked out now.
int clib_badlogin_locked(const char *user, const char *addr);
// A good login clears the user's entry for that address. 1.
int clib_badlogin_ok(const char *user, const char *addr);
int clib_badlogin_clear(void);
int clib_badlogin_count(void);
// Randomised check of the table against a plain model; 1 when it agrees.
int clib_badlogin_selftest(void);

// ---- Reverse name lookups ----
// 1 for a name from the cache, else the result of a fresh lookup. answer (CLIB_LOOKUP_ANSWER
// bytes) receives the host name, or the address itself when there is none. A name is given only
// when it resolves back to the address (forward-confirmed).
int clib_lookup_cached(const char *addr, char *answer);
int clib_lookup_cache_clear(void);
int clib_lookup_cache_count(void);
// 1 when name is a host name (not an address literal) one of whose addresses is addr.
int clib_name_confirmed(const char *addr, const char *name);

// ---- Passwords ----
// password itself when it begins with '*'; else "{ssha}" and a new salted digest;
// "{ssha}function_failed" when hashing fails. The text lives in a per-thread buffer that the
// next call on the same thread overwrites.
const char *clib_ssha_hash(const char *password);

// ---- Stops and writers ----
[[noreturn]] void clib_die(const char *text);
int clib_dstr_error(const char *text);
int clib_info(const char *text);

// ---- Small facilities ----
int clib_text_set(const char *text);   // keeps 100 characters
const char *clib_text_get(void);
// Raises the calling thread's scheduling priority above normal; 0 when the system refuses.
int clib_priority_raise(void);
// Fills buf with 'N'; clib_stack_check stops the process when a byte changed since.
int clib_stack_fill(char *buf, int size);
int clib_stack_check(const char *buf, int size);

// The reverse lookup behind the cache (NULL: the forward-confirmed system lookup); it answers
// like clib_lookup_cached's lookup. Returns the previous one.
typedef int (*clib_lookup_fn)(const char *addr, char *answer);
clib_lookup_fn clib_set_lookup_fn(clib_lookup_fn fn);

// The clock of the lookup cache, the failed logins and the lock-out table (time() when NULL).
typedef time_t (*clib_now_fn)(void);
clib_now_fn clib_set_now_fn(clib_now_fn fn);
