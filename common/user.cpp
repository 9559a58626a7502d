// User login through the helper pool with its login cache, or through the system logon (PAM).
#include "common/user.h"

#include <grp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/utoken.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/ex_auth.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_hash.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"
#include "runtime/pwhash.h"

namespace {

// MAC_SIZE is the output length of SHA-256 and also the length of the process key. The other
// values are text lengths without the ending zero, so their buffers are declared one byte larger.
enum { MAC_SIZE = 32, PAM_FIELD_MAX = 100, REPLY_TEXT_MAX = 99, PAM_SERVICE_MAX = 64 };

// One helper answer, keyed by lower-cased domain and user. The bucket is picked by the user alone,
// so the same name in two domains shares a chain and both fields must be compared.
struct cache_entry {
  char *domain;            // lower case
  char *user;              // lower case
  // 0 when the helper was asked without a password. Such an entry answers lookups without a
  // password but proves nothing about one, so a login with a password skips it.
  int has_password;
  unsigned char mac[MAC_SIZE];  // HMAC-SHA256 of the password under the process key
  utoken *token;           // private copy; empty for a negative entry
  time_t created;
  // 0 marks a negative entry. cache_store makes one only for a lookup without a password, since a
  // failed login may just mean a wrong password.
  int exists;
  cache_entry *next;
};

// Guarded by lock kind 14 (PASSWORD).
cache_entry *g_bucket[USER_CACHE_BUCKETS];
int g_count = 0;
// The bucket where the next eviction starts. It moves on from call to call, so evictions spread
// over the table instead of hitting the low buckets each time.
int g_sweep = 0;
// Bumped by every removal, change and clear: an answer the helper gave before one of them may be
// stale, so a login stores only when the count it read before asking is still current.
long long g_changes = 0;

// Atomic because user_cache_stats reads them without the lock. A negative answer from the cache
// counts as a hit and as a failure.
std::atomic<long long> g_hits{0}, g_misses{0}, g_failures{0};
std::atomic<int> g_use_helper{0};
std::atomic<int> g_add_domain{0};
std::atomic<int> g_life{USER_DEFAULT_LIFE};
std::atomic<bool> g_life_logged{false};
std::atomic<user_now_fn> g_now{nullptr};

// Guards g_service, a plain char array that user_login copies while another thread may be renaming
// the service.
std::mutex g_service_mu;
char g_service[PAM_SERVICE_MAX + 1] = "zarvonews";

// Random for each process, so a MAC kept in the cache cannot be checked against guessed passwords
// without this key.
unsigned char g_key[MAC_SIZE];
std::once_flag g_key_once;
bool g_key_ok = false;

time_t now() {
  user_now_fn fn = g_now.load();
  return fn ? fn() : time(nullptr);
}

// Runs once through call_once. On failure g_key_ok stays false, password_mac then refuses, and
// each login with a password goes to the helper.
void make_key() {
  g_key_ok = RAND_bytes(g_key, sizeof g_key) == 1;
  if (!g_key_ok) emsg("user: no random key for the login cache, logins with a password are not cached\n");
}

// The password's HMAC; false when there is no key.
bool password_mac(const char *password, unsigned char *out) {
  // call_once also orders the memory accesses: once it returns, g_key and g_key_ok are visible to
  // this thread, so neither needs a lock.
  std::call_once(g_key_once, make_key);
  if (!g_key_ok) return false;
  unsigned int len = 0;
  return HMAC(EVP_sha256(), g_key, sizeof g_key, (const unsigned char *)password, strlen(password), out, &len) &&
         len == MAC_SIZE;
}

// Erases a secret copy when it goes out of scope.
struct secret_text {
  char text[USER_FIELD_MAX + 1];
  secret_text() { text[0] = 0; }
  ~secret_text() { OPENSSL_cleanse(text, sizeof text); }
  // Copying is forbidden so that no duplicate of the secret comes into being unnoticed.
  secret_text(const secret_text &) = delete;
  secret_text &operator=(const secret_text &) = delete;
};

// Builds the cache key form. out must hold USER_FIELD_MAX + 1 bytes, and a null input becomes the
// empty string.
void lower_copy(char *out, const char *in) {
  lib_ncpy(out, in ? in : "", USER_FIELD_MAX);
  lib_str_lower(out);
}

void set_reply(char *reply, int size, const char *text) {
  // The text is cut to the smaller of the caller's room and REPLY_TEXT_MAX: a size of 40 leaves 39
  // characters, a size of 500 still gives at most 99.
  if (reply && size > 0) lib_ncpy(reply, text, lib_min(size - 1, REPLY_TEXT_MAX));
}

// Keeps the first line: "+OK\r\nmore" loses everything from the newline, then the carriage return,
// leaving "+OK".
void cut_line(char *reply) {
  if (!reply) return;
  reply[strcspn(reply, "\n")] = 0;
  reply[strcspn(reply, "\r")] = 0;
}

// Frees an entry without touching g_count, for one that was built but not linked into a bucket.
// Linked entries go through entry_free, which needs the PASSWORD lock for the count.
void entry_release(cache_entry *e) {
  utoken_delete(e->token);
  DFREE(e->domain);
  DFREE(e->user);
  OPENSSL_cleanse(e->mac, sizeof e->mac);
  DFREE(e);
}

void entry_free(cache_entry *e) {
  entry_release(e);
  g_count--;
}

// Under PASSWORD: unlinks and frees the entry of that domain and user. 1 when found.
int remove_locked(const char *domain, const char *user) {
  // pp points at the link that leads to the entry, so unlinking the head of the chain needs no
  // case of its own. Both names must already be lower case, as the comparison is exact.
  cache_entry **pp = &g_bucket[lib_hash_str(user, USER_CACHE_BUCKETS)];
  while (*pp) {
    cache_entry *e = *pp;
    if (strcmp(e->user, user) == 0 && strcmp(e->domain, domain) == 0) {
      *pp = e->next;
      entry_free(e);
      return 1;
    }
    pp = &e->next;
  }
  return 0;
}

// Under PASSWORD: clears whole buckets from the sweep cursor on until the count fits.
void evict_locked() {
  while (g_count > USER_CACHE_LIMIT) {
    int b = g_sweep;
    while (b < USER_CACHE_BUCKETS && !g_bucket[b]) b++;
    // The cursor ran off the table, so start again at bucket 0. The count is above the limit, so
    // some bucket holds an entry and the loop ends.
    if (b >= USER_CACHE_BUCKETS) {
      g_sweep = 0;
      continue;
    }
    while (g_bucket[b]) {
      cache_entry *e = g_bucket[b];
      g_bucket[b] = e->next;
      entry_free(e);
    }
    // The bucket is empty now, so the next search passes over it without moving the cursor by
    // hand.
    g_sweep = b;
  }
}

// Stores an answer unless a change came after mark was read. change 1: the caller has just
// changed this user at the helper, so the old entry goes and logins asked before it store nothing.
int cache_store(long long mark, int change, const char *domain, const char *user, const char *password, int exists,
                utoken *token) {
  unsigned char mac[MAC_SIZE];
  // A wrong password is never remembered.
  bool keep = (exists || !password) && (!password || password_mac(password, mac));
  // With change set the function goes on even when nothing can be stored, because the old entry
  // must still be dropped and the change counted.
  if (!keep && !change) return 0;
  char dom[USER_FIELD_MAX + 1], usr[USER_FIELD_MAX + 1];
  lower_copy(dom, domain);
  lower_copy(usr, user);

  // The entry is built before the lock is taken, so allocation and token copying do not hold up
  // other logins.
  cache_entry *e = nullptr;
  if (keep) {
    e = (cache_entry *)DCALLOC(1, sizeof(cache_entry));
    e->domain = DSTRDUP(dom);
    e->user = DSTRDUP(usr);
    e->has_password = password ? 1 : 0;
    if (password) memcpy(e->mac, mac, sizeof mac);
    OPENSSL_cleanse(mac, sizeof mac);
    utoken_new(&e->token, nullptr, nullptr, nullptr);
    if (token) utoken_copy(e->token, token);
    e->created = now();
    e->exists = exists ? 1 : 0;
  }
  {
    mutex_guard lock(MUTEX_PASSWORD);
    // The mark is compared before g_changes is raised below, otherwise a caller with change 1
    // would make its own mark stale and could not store its answer.
    if (mark != g_changes) keep = false;
    if (change) g_changes++;
    // Removing first keeps at most one entry for a domain and user, so a lookup cannot meet an
    // older answer behind the new one.
    if (keep || change) remove_locked(dom, usr);
    if (keep) {
      cache_entry **head = &g_bucket[lib_hash_str(usr, USER_CACHE_BUCKETS)];
      e->next = *head;
      *head = e;
      g_count++;
      // Eviction clears whole buckets and may free the entry just linked, so e must not be used
      // after this call.
      evict_locked();
      return 1;
    }
  }
  // Reached when the mark was stale: the entry was not linked or counted, hence entry_release and
  // not entry_free.
  if (e) entry_release(e);
  return 0;
}

// Removes the entry of that domain and user; change 1 also counts as a change of the user.
int cache_remove(const char *domain, const char *user, int change) {
  // The key is lowered here as in cache_store, so "Bob" removes what was stored for "bob".
  char dom[USER_FIELD_MAX + 1], usr[USER_FIELD_MAX + 1];
  lower_copy(dom, domain);
  lower_copy(usr, user);
  MUTEX_GET(MUTEX_PASSWORD);
  if (change) g_changes++;
  int found = remove_locked(dom, usr);
  MUTEX_FREE(MUTEX_PASSWORD);
  if (found)
    imsg("user: Successfully found and removed (%s) (%s)\n", usr, dom);
  else
    imsg("user: not in cache (%s) (%s)\n", usr, dom);
  return found;
}

// ---- System logon ----

struct pam_answers {
  // Both pointers are borrowed from the locals of user_login, which outlive the PAM transaction.
  const char *user;
  const char *password;
};

// PAM calls this back during authentication. The array and its strings come from malloc because
// the PAM side frees them after use; on an error that stays our job.
int pam_conversation(int n, const struct pam_message **msg, struct pam_response **resp, void *data) {
  const pam_answers *a = (const pam_answers *)data;
  if (n <= 0 || n > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  // Zeroed memory leaves a null answer for messages that need none, and lets the cleanup below
  // tell which answers exist.
  pam_response *r = (pam_response *)calloc((size_t)n, sizeof(pam_response));
  if (!r) return PAM_BUF_ERR;
  for (int i = 0; i < n; i++) {
    const char *answer = nullptr;
    switch (msg[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF: answer = a->password; break;
      case PAM_PROMPT_ECHO_ON: answer = a->user; break;
      default: break;  // information and error texts need no answer
    }
    if (answer && !(r[i].resp = strdup(answer))) {
      for (int k = 0; k < i; k++)
        if (r[k].resp) {
          // An answer may be the password, so it is wiped before its memory goes back to the heap.
          OPENSSL_cleanse(r[k].resp, strlen(r[k].resp));
          free(r[k].resp);
        }
      free(r);
      return PAM_BUF_ERR;
    }
  }
  *resp = r;
  return PAM_SUCCESS;
}

// Picks the text by code and stage. Codes such as PAM_PERM_DENIED mean a refused account only once
// the password was accepted; the same code from the first stage gets the numbered text.
void pam_failure_text(int rc, int account_stage, char *reply, int size) {
  if (account_stage && (rc == PAM_PERM_DENIED || rc == PAM_ACCT_EXPIRED || rc == PAM_AUTHTOK_EXPIRED ||
                        rc == PAM_NEW_AUTHTOK_REQD)) {
    set_reply(reply, size, "Logon type not granted, User must have Logon Locally access in their profile");
  } else if (rc == PAM_CRED_INSUFFICIENT || rc == PAM_AUTHINFO_UNAVAIL) {
    set_reply(reply, size, "Error, priv not held, you need to run service with 'may act as part of the system' priv");
  } else {
    char text[REPLY_TEXT_MAX + 1];
    lib_snprintf(text, sizeof text, "Err %d NT logonuser failed", rc);
    set_reply(reply, size, text);
  }
}

// The lower-cased names of the user's groups, added to the token.
void add_system_groups(utoken *t, const char *user) {
  long pw_size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> pw_buf((size_t)(pw_size > 0 ? pw_size : 16384));
  struct passwd pw, *found = nullptr;
  int err = getpwnam_r(user, &pw, pw_buf.data(), pw_buf.size(), &found);
  // getpwnam_r returns 0 with a null result when there is no such user, so the log shows ENOENT
  // then. The token simply gets no groups.
  if (!found) {
    imsg("TokenInformation Lookup failed error = %d\n", err ? err : ENOENT);
    return;
  }
  std::vector<gid_t> gids(64);
  int n = (int)gids.size();
  // On a short buffer getgrouplist returns -1 and normally sets n to the count it needs. If n did
  // not grow, it is doubled (64, 128, ...), so the loop makes progress up to the limit of 65536.
  while (getgrouplist(user, pw.pw_gid, gids.data(), &n) < 0) {
    if (n <= (int)gids.size()) n = (int)gids.size() * 2;
    if (n > 65536) {
      imsg("TokenInformation Lookup failed error = %d\n", E2BIG);
      return;
    }
    gids.resize((size_t)n);
  }
  long gr_size = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> gr_buf((size_t)(gr_size > 0 ? gr_size : 16384));
  int added = 0;
  for (int i = 0; i < n; i++) {
    struct group gr, *g = nullptr;
    int rc;
    // ERANGE means the group's record, with its member list, did not fit. The buffer doubles until
    // it reaches 1 MiB, and a group that fails even then is skipped without ending the login.
    while ((rc = getgrgid_r(gids[i], &gr, gr_buf.data(), gr_buf.size(), &g)) == ERANGE && gr_buf.size() < (1u << 20))
      gr_buf.resize(gr_buf.size() * 2);
    if (!g) {
      imsg("Lookup groupname failed error = %d\n", rc ? rc : ENOENT);
      continue;
    }
    char name[USER_FIELD_MAX + 1];
    lib_ncpy(name, g->gr_name, USER_FIELD_MAX);
    // Two group ids can give the same name once lowered, so the token is asked first. added counts
    // the names found, including such repeats.
    if (!utoken_has_group(t, lib_str_lower(name))) utoken_add_group(t, name);
    added++;
  }
  imsg("NT LOOKUP FINISHED, %d usergroups\n", added);
}

}  // namespace

// ---- Switches ----

int user_setex(int use_helper, int add_domain) {
  g_use_helper = use_helper ? 1 : 0;
  g_add_domain = add_domain ? 1 : 0;
  dmsg("user_setex (%d)(%d)\n", use_helper, add_domain);
  return 1;
}

// Negative input counts as 0. Even at 0 an entry made within the same second still answers,
// because the lookup skips only an age greater than the life.
int user_cache_life_set(int seconds) {
  g_life = seconds < 0 ? 0 : seconds;
  return 1;
}

// The domain is ignored: the switch set by user_setex holds for all domains alike.
int user_is_auth_domain(const char *) { return g_add_domain.load(); }

const char *user_set_pam_service(const char *name) {
  std::lock_guard<std::mutex> g(g_service_mu);
  // A null or empty name leaves the current service as it is.
  if (name && name[0]) lib_ncpy(g_service, name, PAM_SERVICE_MAX);
  return g_service;
}

// Returns the previous clock so that a caller can put it back; null selects the system time.
user_now_fn user_set_now_fn(user_now_fn fn) { return g_now.exchange(fn); }

// ---- Entry points ----

int user_check_login_ip(const char *domain, const char *user, const char *password, utoken **slot,
                        char *reply, int size, const char *extra) {
  long long start = lib_ms_clock();
  if (!domain) domain = "";
  if (!user) user = "";
  // Read as unsigned so that bytes from 128 up, as in UTF-8 names, are not taken for negative
  // values and refused as control characters. The space, 32, is refused too.
  for (const unsigned char *p = (const unsigned char *)user; *p; p++) {
    if (*p <= 32) {
      set_reply(reply, size, "-ERR Control characters not permitted in username");
      return 0;
    }
    if (*p == '\'') {
      set_reply(reply, size, "-ERR Single quotes not permitted in usernames");
      return 0;
    }
  }
  int r = user_login_generic(domain, user, password, slot, reply, size, extra);
  // Whole seconds, rounded down: 2999 ms counts as 2. The time covers all the retries in
  // user_login_generic.
  int seconds = (int)((lib_ms_clock() - start) / 1000);
  if (seconds < USER_SLOW_LOGIN)
    imsg("login %s %s %d seconds %s\n", user, domain, seconds, r ? "OK" : "Failed");
  else
    emsg("login %s %s %d seconds %s\n", user, domain, seconds, r ? "OK" : "Failed");
  return r;
}

int user_check_login(const char *domain, const char *user, const char *password, utoken **slot,
                     char *reply, int size) {
  return user_check_login_ip(domain, user, password, slot, reply, size, nullptr);
}

// Tries the names as given, then in lower case. "Bob" with "Secret" is tried as Bob/Secret,
// bob/Secret and bob/secret; a step with nothing to lower is left out, so "bob" with "secret" is
// tried once.
int user_login_generic(const char *domain, const char *user, const char *password, utoken **slot,
                       char *reply, int size, const char *extra) {
  // A token already in the slot would be lost when the login fills it, so this is treated as a
  // programming error and ends the process.
  if (*slot) {
    emsg("Aborting user_login_generic utoken not NULL\n");
    LIB_ABORT();
  }
  char dom[USER_FIELD_MAX + 1], usr[USER_FIELD_MAX + 1];
  lower_copy(dom, domain);
  lib_ncpy(usr, user ? user : "", USER_FIELD_MAX);
  secret_text pw;
  if (password) lib_ncpy(pw.text, password, USER_FIELD_MAX);
  // Null and empty stay distinct: null asks whether the user exists, while an empty string is a
  // password to be checked.
  const char *pass = password ? pw.text : nullptr;

  int user_lowered = 0, password_lowered = 0, r = 0;
  for (int attempt = 0; attempt < 3; attempt++) {
    if (attempt > 0) {
      if (!user_lowered && lib_str_has_upper(usr)) {
        lib_str_lower(usr);
        user_lowered = 1;
      } else if (pass && !password_lowered && lib_str_has_upper(pw.text)) {
        lib_str_lower(pw.text);
        password_lowered = 1;
      } else {
        break;
      }
      // Not a change of the user: answers asked at the same time may still be stored.
      cache_remove(dom, usr, 0);
    }
    if (g_use_helper.load())
      r = user_login_cached(dom, usr, pass, slot, reply, size, extra);
    else
      r = user_login(dom, usr, pass, slot, reply, size);
    if (r) break;
  }
  if (r && user_lowered) imsg("user: Lowercased username to correct it (%s)\n", usr);
  if (r && password_lowered) imsg("user: Lowercased password to correct it (%s)\n", usr);
  dmsg("user_login_generic(%s,%s,******,%d) %s\n", dom, usr, r, reply ? reply : "");
  return r;
}

int user_login_cached(const char *domain, const char *user, const char *password, utoken **slot,
                      char *reply, int size, const char *extra) {
  if (reply && size > 0) reply[0] = 0;
  int life = g_life.load();
  if (!g_life_logged.exchange(true)) imsg("user: cachelife set to %d seconds\n", life);
  char dom[USER_FIELD_MAX + 1], usr[USER_FIELD_MAX + 1];
  lower_copy(dom, domain);
  lower_copy(usr, user);
  unsigned char mac[MAC_SIZE];
  // Computed before the lock is taken. Without a key mac_ok stays false and a login with a
  // password finds no match.
  bool mac_ok = password && password_mac(password, mac);
  time_t t = now();

  MUTEX_GET(MUTEX_PASSWORD);
  for (cache_entry *e = g_bucket[lib_hash_str(usr, USER_CACHE_BUCKETS)]; e; e = e->next) {
    long long age = (long long)(t - e->created);
    // Entries that are too old are passed over, not freed; they go when a new answer replaces them
    // or by removal, eviction or clearing.
    if (age > life) continue;
    // A negative entry has its own, separate age limit and does not answer a login that brings a
    // password.
    if (!e->exists && (age > USER_NEGATIVE_LIFE || password)) continue;
    if (strcmp(e->user, usr) != 0 || strcmp(e->domain, dom) != 0) continue;
    // CRYPTO_memcmp takes the same time wherever the bytes differ. A different password is a miss,
    // not a failure, so the helper decides about it.
    if (password && (!mac_ok || !e->has_password || CRYPTO_memcmp(e->mac, mac, MAC_SIZE) != 0)) continue;
    if (e->exists) {
      utoken_new(slot, nullptr, nullptr, nullptr);
      // The caller gets its own copy, made under the lock, because another thread may free the
      // entry as soon as the lock is released.
      utoken_copy(*slot, e->token);
    }
    imsg("response: cached lookup for %s@%s succeeded, cache entry %d seconds old, user %s\n", usr, dom, (int)age,
         e->exists ? "exists" : "doesn't exist");
    set_reply(reply, size, "Cached lookup");
    g_hits++;
    if (!e->exists) g_failures++;
    int exists = e->exists;
    MUTEX_FREE(MUTEX_PASSWORD);
    OPENSSL_cleanse(mac, sizeof mac);
    return exists;
  }
  g_misses++;
  // Read under the lock and before the helper is asked. If a password is changed while the helper
  // works, the count moves and cache_store drops the answer.
  long long mark = g_changes;
  MUTEX_FREE(MUTEX_PASSWORD);
  OPENSSL_cleanse(mac, sizeof mac);

  // The lock is not held here, so a slow helper does not block other logins. The names go out as
  // given; only the cache key is lowered.
  int r = user_login_spawned(domain, user, password, slot, reply, size, extra);
  // These texts mean the helper itself failed, which says nothing about the user. Storing that
  // would turn a short outage into "doesn't exist" for later lookups.
  bool pool_failed = !r && reply && (strstr(reply, "-DEAD") || strstr(reply, "External process failed"));
  if (!pool_failed) cache_store(mark, 0, domain, user, password, r, r ? *slot : nullptr);
  if (!r) g_failures++;
  return r;
}

int user_login_spawned(const char *domain, const char *user, const char *password, utoken **slot,
                       char *reply, int size, const char *extra) {
  set_reply(reply, size, "empty");
  if (!domain) domain = "";
  if (!user) user = "";
  char login[USER_FIELD_MAX + 1];
  // With the switch on, user "u" of domain "d" is looked up as "u@d"; with an empty domain or the
  // switch off, as plain "u".
  if (domain[0] && user_is_auth_domain(domain)) {
    lib_snprintf(login, USER_FIELD_MAX, "%s@%s", user, domain);
    dmsg("isauthdom so adding domain (%s) (%s)\n", user, domain);
  } else {
    lib_ncpy(login, user, USER_FIELD_MAX);
    imsg("NOT isauthdom (%s) (%s)\n", user, domain);
  }
  char local[2];
  // The helper call and the code after it need a reply buffer, so a caller without one gets a
  // two-byte stand-by here.
  if (!reply || size < 1) {
    reply = local;
    size = (int)sizeof local;
  }
  int r = ex_check(login, password, reply, size, extra);
  cut_line(reply);
  if (!r) {
    imsg("Spawned login error (%.500s)\n", reply);
    return 0;
  }
  imsg("response: %.400s\n", reply);
  return user_load_utoken(slot, domain, user, login, reply);
}

// The system logon, used when the helper is switched off. It does not touch the login cache, so
// each call runs a full PAM transaction.
int user_login(const char *domain, const char *user, const char *password, utoken **slot, char *reply,
               int size) {
  if (*slot) {
    emsg("user_login failed\n");
    LIB_ABORT();
  }
  if (reply && size > 0) reply[0] = 0;
  char name[PAM_FIELD_MAX + 1];
  lib_ncpy(name, user ? user : "", PAM_FIELD_MAX);
  secret_text pw;
  lib_ncpy(pw.text, password ? password : "", PAM_FIELD_MAX);
  char service[PAM_SERVICE_MAX + 1];
  {
    std::lock_guard<std::mutex> g(g_service_mu);
    // Copied under the lock, so the PAM calls below run without holding it and still see one whole
    // name.
    lib_ncpy(service, g_service, PAM_SERVICE_MAX);
  }

  pam_answers answers = {name, pw.text};
  struct pam_conv conv = {pam_conversation, &answers};
  pam_handle_t *h = nullptr;
  int account_stage = 0;
  int rc = pam_start(service, name, &conv, &h);
  if (rc == PAM_SUCCESS) {
    rc = pam_authenticate(h, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (rc == PAM_SUCCESS) {
      // Set once the password was accepted, so that pam_failure_text can tell a refused account
      // from a failed authentication.
      account_stage = 1;
      rc = pam_acct_mgmt(h, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    }
  }
  // Ending the transaction at once lets the library wipe its copy of the password.
  if (h) pam_end(h, rc);
  if (rc != PAM_SUCCESS) {
    char text[REPLY_TEXT_MAX + 1];
    pam_failure_text(rc, account_stage, text, sizeof text);
    set_reply(reply, size, text);
    imsg("NTUser Lookup failed (%.500s) (%.500s)\n", name, text);
    return 0;
  }

  // Built in a local and handed over at the end, so the slot stays null on each failing path
  // above.
  utoken *t = nullptr;
  utoken_new(&t, domain, name, "");
  t->system_logon = 1;
  char home[600];
  lib_snprintf(home, sizeof home, "/home/%.500s", name);
  utoken_set(t, "home", home);
  utoken_set(t, "accountstatus", "1");
  add_system_groups(t, name);
  *slot = t;
  return 1;
}

// ---- The cache for the user pages ----

long long user_cache_mark(void) {
  // To be read before the database is asked or changed; user_cache_add takes the value back and
  // stores only if no change was counted in between.
  mutex_guard lock(MUTEX_PASSWORD);
  return g_changes;
}

// Counts as a change of the user: even with an old mark the previous entry is removed, and logins
// still waiting for the helper store nothing.
int user_cache_add(long long mark, const char *domain, const char *user, const char *password, utoken *token) {
  return cache_store(mark, 1, domain, user, password, 1, token);
}

int user_cache_remove(const char *domain, const char *user) { return cache_remove(domain, user, 1); }

int user_cache_clear(void) {
  mutex_guard lock(MUTEX_PASSWORD);
  // Raised even when the cache is empty, since a login may be waiting for an answer that was asked
  // before the clear.
  g_changes++;
  for (auto &head : g_bucket) {
    while (head) {
      cache_entry *e = head;
      head = e->next;
      entry_free(e);
    }
  }
  g_sweep = 0;
  return 1;
}

int user_cache_stats(int *entries, long long *hits, long long *misses, long long *failures) {
  {
    mutex_guard lock(MUTEX_PASSWORD);
    if (entries) *entries = g_count;
  }
  // Read one after another outside the lock, so the numbers may be slightly out of step with each
  // other and with the entry count.
  if (hits) *hits = g_hits.load();
  if (misses) *misses = g_misses.load();
  if (failures) *failures = g_failures.load();
  return 1;
}

int user_set(const char *user, const char *domain, const char *password) {
  if (!user) user = "";
  if (!domain) domain = "";
  imsg("user_set: has been called (%s)\n", user);
  char given[201], login[USER_FIELD_MAX + 1];
  lib_ncpy(given, user, 200);
  lib_ncpy(login, given, 200);
  lib_str_lower(login);
  if (!domain[0] || !user_is_auth_domain(domain)) {
    imsg("NOT isauthdom (%s) (%s)\n", user, domain);
  } else if (strchr(given, '@')) {
    // A name that already has an '@' carries its own domain; adding another would give "u@d@d".
    imsg("subdomain account so not adding domain (%s) (%s)\n", user, domain);
  } else {
    dmsg("isauthdom so adding domain (%s) (%s)\n", user, domain);
    lib_snprintf(login, sizeof login, "%s@%s", given, domain);
  }
  char attrs[100];
  lib_snprintf(attrs, sizeof attrs, "created=\"%lld\"", (long long)now());
  // The database keeps only the strong form: a clear password never crosses the helper's pipe.
  char stored[PWHASH_SIZE] = "";
  // A password already in the strong form passes unchanged, since hashing it again would store the
  // hash of a hash.
  if (password && password[0] && !pwhash_is_strong(password)) {
    if (!pwhash_make(password, stored, (int)sizeof stored)) {
      emsg("user_set failed: could not hash the password of (%s)\n", user);
      return 0;
    }
    password = stored;
  }
  char reply[501];
  reply[0] = 0;
  ex_set(login, password, attrs, reply, 500);
  // Only after the helper has the new password: a login asked before it must not store the old one.
  user_cache_remove(domain, user);
  cut_line(reply);
  // Success is judged by the leading '+' of the reply, so an empty reply counts as a failure. The
  // cache entry is gone in both cases, which costs one more helper call at most.
  if (reply[0] == '+') {
    imsg("response: %.400s\n", reply);
    return 1;
  }
  emsg("user_set failed %s\n", reply);
  return 0;
}
