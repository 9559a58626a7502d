// Server utilities: attribute strings, failed logins and lock-outs, the reverse lookup cache, the
// "{ssha}" password form and small helpers.
#include "common/clib_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <string>

#include "common/utoken.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/ld_sha.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_hash.h"
#include "runtime/lib_strlist.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"
#include "runtime/thread.h"

namespace {

// Overrides the clock behind now(); null means the system time. It is atomic so that it can be
// swapped while other threads read the time.
std::atomic<clib_now_fn> g_now{nullptr};

time_t now() {
  clib_now_fn fn = g_now.load();
  return fn ? fn() : time(nullptr);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Hands back the function set before, so a caller can restore it afterwards; passing null returns
// to time().
clib_now_fn clib_set_now_fn(clib_now_fn fn) { return g_now.exchange(fn); }

// ---------------------------------------------------------------- attribute strings

int clib_trim(char *text, int size) {
  if (!text || size < 1) return 1;
  char *p = text;
  // Steps over four blank-separated words, so "a b c d rest" becomes "rest". A leading blank uses
  // up one of the four rounds, because the first loop then stops at once. A text of four words or
  // fewer comes out empty.
  for (int i = 0; i < 4; i++) {
    while (*p && !is_blank(*p)) p++;
    while (is_blank(*p)) p++;
  }
  size_t len = strlen(p);
  if (len > (size_t)(size - 1)) len = (size_t)(size - 1);
  // Source and target overlap in the same buffer, hence memmove. The terminator is written
  // separately because len may have been cut to size - 1.
  memmove(text, p, len);
  text[len] = 0;
  while (len > 0 && (text[len - 1] == '\r' || text[len - 1] == '\n')) text[--len] = 0;
  return 1;
}

// Removes each matching name=value in place and tells whether there was one. For name b, a=1 b="x
// y" c=3 becomes a=1 c=3. The text can only shrink, so size is merely checked to be positive.
int clib_attr_remove(char *text, const char *name, int size) {
  if (!text || !name || !name[0] || size < 1) return 0;
  size_t nl = strlen(name);
  int removed = 0;
  bool quoted = false;
  char *p = text;
  while (*p) {
    // A name matches only at the start of the text or after a space, outside quotes and directly
    // before '='. Removing b therefore leaves ab=1 and note="x b=2" alone.
    if (!quoted && (p == text || p[-1] == ' ') && strncmp(p, name, nl) == 0 && p[nl] == '=') {
      char *q = p + nl + 1;
      bool in_value_quote = false;
      for (; *q; q++) {
        if (*q == '"') in_value_quote = !in_value_quote;
        else if (*q == ' ' && !in_value_quote) break;
      }
      char *end = q;
      while (*end == ' ') end++;
      char *start = p;
      // When the removed value was the last one, the spaces before it go too: a=1 b=2 becomes a=1
      // without a trailing space.
      if (!*end)
        while (start > text && start[-1] == ' ') start--;
      memmove(start, end, strlen(end) + 1);
      removed = 1;
      // Scanning resumes at the join, because the attribute that moved here may carry the same
      // name.
      p = start;
      continue;
    }
    if (*p == '"') quoted = !quoted;
    p++;
  }
  return removed;
}

// Keeps the words whose first '=' is directly followed by a double quote, so of the words a=1 and
// b="x" the second stays. Splitting works on a copy, and text is overwritten last, cut to size - 1
// characters.
int clib_attrs_keep_quoted(char *text, int size) {
  if (!text || size < 1) return 0;
  std::string copy(text);
  char *words[UTOKEN_MAX_WORDS];
  int n = user_split_words(copy.data(), words, UTOKEN_MAX_WORDS);
  std::string kept;
  for (int i = 0; i < n; i++) {
    const char *eq = strchr(words[i], '=');
    if (!eq || eq[1] != '"') continue;
    if (!kept.empty()) kept += ' ';
    kept += words[i];
  }
  lib_ncpy(text, kept.c_str(), size - 1);
  return 1;
}

// ---------------------------------------------------------------- recent failed logins

namespace {

// The name is a DSTRDUP copy owned by the slot, or null in an unused slot. Reordering moves the
// pointer along with the slot, so nothing is duplicated or freed then.
struct passfail_slot {
  char *name;
  time_t time;
  int count;
};

// Guarded by lock kind 60 (CLIB); slot 0 is the most recent.
passfail_slot g_passfail[CLIB_PASSFAIL_SLOTS];
// Shared by both failure lists. passfail_locked reads it at each check, whereas an entry of the
// lock-out table keeps the limit it was created with, so a change does not reach entries already
// there.
std::atomic<int> g_allow{CLIB_PASSFAIL_ALLOW};

bool passfail_locked(const passfail_slot &s, time_t t) {
  return s.name && strcmp(s.name, "127.0.0.1") != 0 && s.count >= g_allow.load() &&
         t - s.time < CLIB_PASSFAIL_WINDOW;
}

// Moves slot from to the head, the slots above it one place down.
void passfail_to_front(int from) {
  // The slot is saved first because the shift overwrites it: with from = 2, A B C becomes C A B.
  passfail_slot s = g_passfail[from];
  for (int i = from; i > 0; i--) g_passfail[i] = g_passfail[i - 1];
  g_passfail[0] = s;
}

}  // namespace

// Keeps the slots ordered by latest failure, which the choice of a victim below depends on. A null
// name is counted under the empty name.
int clib_passfail_add(const char *name) {
  if (!name) name = "";
  imsg("Pass fail add (%.100s)\n", name);
  time_t t = now();
  MUTEX_GET(MUTEX_CLIB);
  for (int i = 0; i < CLIB_PASSFAIL_SLOTS; i++) {
    if (g_passfail[i].name && strcmp(g_passfail[i].name, name) == 0) {
      g_passfail[i].time = t;
      g_passfail[i].count++;
      passfail_to_front(i);
      MUTEX_FREE(MUTEX_CLIB);
      return 1;
    }
  }
  // The least recently failed name that is not locked out makes room; lock-outs stay.
  int victim = -1;
  // Unused slots gather at the far end and do not count as locked, so they are filled before a
  // recorded name is dropped.
  for (int i = CLIB_PASSFAIL_SLOTS - 1; i >= 0 && victim < 0; i--)
    if (!passfail_locked(g_passfail[i], t)) victim = i;
  if (victim < 0) {
    MUTEX_FREE(MUTEX_CLIB);
    imsg("Pass fail list holds only locked-out names, not recording (%.100s)\n", name);
    return 1;
  }
  if (g_passfail[victim].name) DFREE(g_passfail[victim].name);
  g_passfail[victim].name = DSTRDUP(name);
  g_passfail[victim].time = t;
  g_passfail[victim].count = 1;
  passfail_to_front(victim);
  MUTEX_FREE(MUTEX_CLIB);
  return 1;
}

int clib_passfail_clear(void) {
  mutex_guard lock(MUTEX_CLIB);
  for (auto &s : g_passfail) {
    if (s.name) DFREE(s.name);
    // Without this reset, later searches would compare against the freed name.
    s = passfail_slot{};
  }
  return 1;
}

int clib_passfail_recent(const char *name) {
  if (!name || strcmp(name, "127.0.0.1") == 0) return 0;
  time_t t = now();
  int count = 0, locked = 0;
  {
    // The inner block releases the lock before the message is written.
    mutex_guard lock(MUTEX_CLIB);
    for (auto &s : g_passfail) {
      if (s.name && strcmp(s.name, name) == 0) {
        count = s.count;
        locked = passfail_locked(s, t);
        break;
      }
    }
  }
  if (locked) imsg("Pass fail recent (%.100s) %d, setting G_BAD_LOGIN_ALLOW\n", name, count);
  return locked;
}

// Values below 1 are raised to 1, so locking at the first failure is the strictest setting.
// Returns the previous allowance.
int clib_passfail_set_allow(int count) { return g_allow.exchange(count < 1 ? 1 : count); }

int clib_passfail_count(const char *name) {
  if (!name) return 0;
  int count = 0;
  mutex_guard lock(MUTEX_CLIB);
  for (auto &s : g_passfail)
    if (s.name && strcmp(s.name, name) == 0) count = s.count;
  return count;
}

// ---------------------------------------------------------------- lock-out table

namespace {

// An entry sits in two lists at once: its bucket chain, for finding it, and the recency list, for
// choosing what to evict. Both must change together. The entry owns its key.
struct bad_entry {
  char *key;         // "u:<user> <addr>" or "a:<addr>"
  int count;         // failures of the current streak
  time_t last;
  int limit;         // failures that lock the key out
  bad_entry *chain;  // next in the bucket
  bad_entry *newer, *older;  // recency list
};

// Zeroed memory is a valid empty table, which the self-test relies on when it allocates its own.
// The helpers below take no lock; callers working on g_bad must hold it.
struct bad_table {
  bad_entry *bucket[CLIB_BADLOGIN_BUCKETS];
  bad_entry *newest, *oldest;
  int count;
};

bad_table g_bad;  // guarded by lock kind 60 (CLIB)

// At exactly CLIB_PASSFAIL_WINDOW seconds the lock is over, matching the point at which bad_bump
// starts a new streak.
bool bad_locked(const bad_entry *e, time_t t) { return e->count >= e->limit && t - e->last < CLIB_PASSFAIL_WINDOW; }

// Where e has no neighbour on a side, it is an end of the list and the table's own end pointer
// moves instead.
void bad_unlink_recency(bad_table *tb, bad_entry *e) {
  if (e->newer) e->newer->older = e->older;
  else tb->newest = e->older;
  if (e->older) e->older->newer = e->newer;
  else tb->oldest = e->newer;
  e->newer = e->older = nullptr;
}

// Expects e to be outside the recency list; an entry already in it must go through
// bad_unlink_recency first.
void bad_push_newest(bad_table *tb, bad_entry *e) {
  e->older = tb->newest;
  e->newer = nullptr;
  if (tb->newest) tb->newest->newer = e;
  tb->newest = e;
  if (!tb->oldest) tb->oldest = e;
}

// Through link the caller gets the pointer that leads to the entry, either the bucket head or the
// predecessor's chain field, so it can unhook the entry without tracking a predecessor. On a miss
// this is the null end of the chain.
bad_entry *bad_find(bad_table *tb, const char *key, bad_entry ***link) {
  bad_entry **pp = &tb->bucket[lib_hash_str(key, CLIB_BADLOGIN_BUCKETS)];
  for (; *pp; pp = &(*pp)->chain)
    if (strcmp((*pp)->key, key) == 0) break;
  if (link) *link = pp;
  return *pp;
}

// The entry must belong to tb. Its key is needed to find the chain link, so it is freed only after
// the unhooking.
void bad_remove(bad_table *tb, bad_entry *e) {
  bad_entry **pp = nullptr;
  bad_find(tb, e->key, &pp);
  *pp = e->chain;
  bad_unlink_recency(tb, e);
  DFREE(e->key);
  DFREE(e);
  tb->count--;
}

// One failure of key. A full table drops its least recently failed entry that is not locked out;
// when every entry is locked out the failure is not recorded.
void bad_bump(bad_table *tb, const std::string &key, int limit, time_t t) {
  bad_entry *e = bad_find(tb, key.c_str(), nullptr);
  if (e) {
    if (t - e->last >= CLIB_PASSFAIL_WINDOW) e->count = 0;  // an old streak is over
    e->count++;
    // A failure during a lock-out renews it, as the window is measured from this time.
    e->last = t;
    bad_unlink_recency(tb, e);
    bad_push_newest(tb, e);
    return;
  }
  if (tb->count >= CLIB_BADLOGIN_MAX) {
    bad_entry *victim = tb->oldest;
    while (victim && bad_locked(victim, t)) victim = victim->newer;
    if (!victim) return;
    bad_remove(tb, victim);
  }
  e = (bad_entry *)DCALLOC(1, sizeof(bad_entry));
  e->key = DSTRDUP(key.c_str());
  e->count = 1;
  e->last = t;
  e->limit = limit;
  bad_entry **head = &tb->bucket[lib_hash_str(e->key, CLIB_BADLOGIN_BUCKETS)];
  e->chain = *head;
  *head = e;
  bad_push_newest(tb, e);
  tb->count++;
}

void bad_clear(bad_table *tb) {
  while (tb->oldest) bad_remove(tb, tb->oldest);
}

// Folding lets spellings that differ only in folded characters share a streak. The address is part
// of the key, so a user locked out at one address can still be free at another.
std::string user_key(const char *user, const char *addr) {
  std::string u(user ? user : "");
  for (auto &c : u) c = (char)lib_fold_char((unsigned char)c);
  return "u:" + u + " " + (addr ? addr : "");
}
std::string addr_key(const char *addr) { return std::string("a:") + (addr ? addr : ""); }

// One failure feeds two streaks. With an allowance of 5, the user is locked at this address after
// 5 failures, and the address itself after 5 * CLIB_BADLOGIN_ADDR_FACTOR, whichever user names
// were tried.
void bad_add(bad_table *tb, const char *user, const char *addr, time_t t) {
  int allow = g_allow.load();
  if (user && user[0]) bad_bump(tb, user_key(user, addr), allow, t);
  if (addr && addr[0]) bad_bump(tb, addr_key(addr), allow * CLIB_BADLOGIN_ADDR_FACTOR, t);
}

bool bad_check(bad_table *tb, const char *user, const char *addr, time_t t) {
  if (user && user[0]) {
    bad_entry *e = bad_find(tb, user_key(user, addr).c_str(), nullptr);
    if (e && bad_locked(e, t)) return true;
  }
  if (addr && addr[0]) {
    bad_entry *e = bad_find(tb, addr_key(addr).c_str(), nullptr);
    if (e && bad_locked(e, t)) return true;
  }
  return false;
}

}  // namespace

int clib_badlogin_add(const char *user, const char *addr) {
  time_t t = now();
  mutex_guard lock(MUTEX_CLIB);
  bad_add(&g_bad, user, addr, t);
  return 1;
}

int clib_badlogin_locked(const char *user, const char *addr) {
  time_t t = now();
  mutex_guard lock(MUTEX_CLIB);
  bool locked = bad_check(&g_bad, user, addr, t);
  return locked ? 1 : 0;
}

// Drops this user's streak at this address but leaves the address streak, so one working account
// does not wipe out the failures counted there against other names.
int clib_badlogin_ok(const char *user, const char *addr) {
  if (!user || !user[0]) return 1;
  mutex_guard lock(MUTEX_CLIB);
  bad_entry *e = bad_find(&g_bad, user_key(user, addr).c_str(), nullptr);
  if (e) bad_remove(&g_bad, e);
  return 1;
}

int clib_badlogin_clear(void) {
  mutex_guard lock(MUTEX_CLIB);
  bad_clear(&g_bad);
  return 1;
}

int clib_badlogin_count(void) {
  mutex_guard lock(MUTEX_CLIB);
  int n = g_bad.count;
  return n;
}

int clib_badlogin_selftest(void) {
  // A table of its own, a made-up clock and a plain model of what the table must answer.
  bad_table *tb = (bad_table *)DCALLOC(1, sizeof(bad_table));
  // The fixed seed makes each run draw the same sequence.
  std::mt19937 rng(12345);
  struct model_entry {
    int count;
    time_t last;
  };
  // The model never evicts. At most 30 * 20 user keys and 20 address keys arise, 620 in total, so
  // the count comparison below needs CLIB_BADLOGIN_MAX to be at least that.
  std::map<std::string, model_entry> model;
  int allow = g_allow.load();
  time_t t = 1000000;
  bool ok = true;
  auto model_bump = [&](const std::string &key) {
    model_entry &m = model[key];
    if (m.count && t - m.last >= CLIB_PASSFAIL_WINDOW) m.count = 0;
    m.count++;
    m.last = t;
  };
  for (int step = 0; step < 20000 && ok; step++) {
    t += (time_t)(rng() % 4);
    char user[20], addr[20];
    snprintf(user, sizeof user, "user%u", (unsigned)(rng() % 30));
    snprintf(addr, sizeof addr, "10.0.0.%u", (unsigned)(rng() % 20));
    unsigned what = rng() % 10;
    // Of ten draws, seven record a failure, one drops the user's streak and two change nothing but
    // the clock, so expiry is checked as well.
    if (what < 7) {
      bad_add(tb, user, addr, t);
      model_bump(user_key(user, addr));
      model_bump(addr_key(addr));
    } else if (what < 8) {
      bad_entry *e = bad_find(tb, user_key(user, addr).c_str(), nullptr);
      if (e) bad_remove(tb, e);
      model.erase(user_key(user, addr));
    }
    auto locked = [&](const std::string &key, int limit) {
      auto it = model.find(key);
      return it != model.end() && it->second.count >= limit && t - it->second.last < CLIB_PASSFAIL_WINDOW;
    };
    bool want = locked(user_key(user, addr), allow) || locked(addr_key(addr), allow * CLIB_BADLOGIN_ADDR_FACTOR);
    if (bad_check(tb, user, addr, t) != want) ok = false;
    if (tb->count != (int)model.size()) ok = false;
  }
  // A flood of new addresses evicts only entries that are not locked out.
  if (ok) {
    bad_clear(tb);
    // This many failures reach the address limit, the higher of the two. The empty user in the
    // flood below then adds address keys only.
    for (int i = 0; i < allow * CLIB_BADLOGIN_ADDR_FACTOR; i++) bad_add(tb, "victim", "10.9.9.9", t);
    for (int i = 0; i < 3 * CLIB_BADLOGIN_MAX && ok; i++) {
      char addr[40];
      snprintf(addr, sizeof addr, "172.%d.%d.%d", (i >> 16) & 255, (i >> 8) & 255, i & 255);
      bad_add(tb, "", addr, t);
      if (tb->count > CLIB_BADLOGIN_MAX) ok = false;
    }
    if (!bad_check(tb, "victim", "10.9.9.9", t)) ok = false;
  }
  bad_clear(tb);
  DFREE(tb);
  if (!ok) emsg("clib: lock-out table self-test failed\n");
  return ok ? 1 : 0;
}

// ---------------------------------------------------------------- reverse lookup cache

namespace {

struct lookup_record {
  char *addr;
  char *answer;
  int ok;
  time_t time;
  lookup_record *next;
};

std::atomic<clib_lookup_fn> g_lookup_fn{nullptr};
// Expired records stay until they are pushed off the tail; a newer record for the same address is
// found first.
lookup_record *g_lookups = nullptr;  // newest first; guarded by lock kind 9 (DNS)
int g_lookup_count = 0;

void lookup_free(lookup_record *r) {
  DFREE(r->addr);
  DFREE(r->answer);
  DFREE(r);
}

// The reverse name of addr, kept only when it resolves back to addr.
int lookup_confirmed(const char *addr, char *answer) {
  if (!tcp_reverse_lookup(addr, answer)) return 0;
  if (clib_name_confirmed(addr, answer)) return 1;
  imsg("lookup: name (%.200s) of %.100s does not resolve back to it, using the address\n", answer, addr);
  lib_ncpy(answer, addr, CLIB_LOOKUP_ANSWER - 1);
  return 0;
}

}  // namespace

clib_lookup_fn clib_set_lookup_fn(clib_lookup_fn fn) { return g_lookup_fn.exchange(fn); }

// Compares the forward addresses of name with addr. A name containing ':' is refused before any
// lookup.
int clib_name_confirmed(const char *addr, const char *name) {
  if (!addr || !name || !name[0] || strchr(name, ':')) return 0;
  struct in_addr ignored;
  if (inet_aton(name, &ignored)) return 0;  // an address written as a name proves nothing
  strlist *addrs = nullptr;
  tcp_host_addrs(name, &addrs);
  int found = strlist_has(addrs, addr);
  strlist_free(&addrs);
  return found;
}

// The answer buffer must hold CLIB_LOOKUP_ANSWER bytes. Failed lookups are cached too, with a
// lifetime of their own.
int clib_lookup_cached(const char *addr, char *answer) {
  if (!addr) addr = "";
  time_t t = now();
  MUTEX_GET(MUTEX_DNS);
  for (lookup_record *r = g_lookups; r; r = r->next) {
    if (strcmp(r->addr, addr) != 0) continue;
    long long age = (long long)(t - r->time);
    if (age > (r->ok ? CLIB_LOOKUP_GOOD_LIFE : CLIB_LOOKUP_BAD_LIFE)) continue;
    lib_ncpy(answer, r->answer, CLIB_LOOKUP_ANSWER - 1);
    MUTEX_FREE(MUTEX_DNS);
    return 1;
  }
  MUTEX_FREE(MUTEX_DNS);

  // The lookup runs without the lock, so a slow name server does not hold up other threads. Two
  // threads missing the same address may both look it up and both add a record.
  clib_lookup_fn fn = g_lookup_fn.load();
  int ok = fn ? fn(addr, answer) : lookup_confirmed(addr, answer);
  lookup_record *r = (lookup_record *)DCALLOC(1, sizeof(lookup_record));
  r->addr = DSTRDUP(addr);
  r->answer = DSTRDUP(answer);
  r->ok = ok;
  r->time = t;
  MUTEX_GET(MUTEX_DNS);
  r->next = g_lookups;
  g_lookups = r;
  if (++g_lookup_count > CLIB_LOOKUP_MAX) {
    // The list has at least the record just added, so following next from the head is valid. The
    // tail is the record added longest ago.
    lookup_record **pp = &g_lookups;
    while ((*pp)->next) pp = &(*pp)->next;
    lookup_free(*pp);
    *pp = nullptr;
    g_lookup_count--;
  }
  MUTEX_FREE(MUTEX_DNS);
  return ok;
}

int clib_lookup_cache_clear(void) {
  mutex_guard lock(MUTEX_DNS);
  while (g_lookups) {
    lookup_record *r = g_lookups;
    g_lookups = r->next;
    lookup_free(r);
  }
  g_lookup_count = 0;
  return 1;
}

int clib_lookup_cache_count(void) {
  mutex_guard lock(MUTEX_DNS);
  int n = g_lookup_count;
  return n;
}

// ---------------------------------------------------------------- passwords

const char *clib_ssha_hash(const char *password) {
  static thread_local th_lazy<std::array<char, (int)SSHA_TAG_LEN + (int)CLIB_SSHA_ROOM + 1>> room;
  if (!password) password = "";
  // A text starting with '*' is returned unhashed, as the caller's own pointer. Otherwise a
  // successful result lives in a per-thread buffer that the next hash on the same thread
  // overwrites.
  if (password[0] == '*') return password;
  char digest[CLIB_SSHA_ROOM + 1];
  if (!ssha_make(password, digest, sizeof digest)) {
    emsg("SSHA hashing debug and error information (%.200s)\n", sha_error_text());
    emsg("SSHA: the password could not be hashed, its stored form is not usable\n");
    return "{ssha}function_failed";
  }
  auto &result = room.get();
  lib_snprintf(result.data(), (int)result.size(), "{ssha}%s", digest);
  return result.data();
}

// ---------------------------------------------------------------- stops and writers

void clib_die(const char *text) {
  emsg("Dieing (%.500s)\n", text ? text : "");
  LIB_ABORT();
}

int clib_dstr_error(const char *text) {
  emsg("error: %.500s\n", text ? text : "");
  return 1;
}

int clib_info(const char *text) {
  // Passing text as an argument keeps percent signs in it from being read as formats. No line end
  // is added.
  imsg("%.500s", text ? text : "");
  return 1;
}

// ---------------------------------------------------------------- small facilities

namespace {
std::mutex g_text_mu;
char g_text[CLIB_TEXT_MAX + 1];
}  // namespace

int clib_text_set(const char *text) {
  std::lock_guard<std::mutex> g(g_text_mu);
  lib_ncpy(g_text, text ? text : "", CLIB_TEXT_MAX);
  return 1;
}

const char *clib_text_get(void) {
  // Each thread reads its own copy, so a later clib_text_set cannot change the text under it. The
  // pointer's content lasts until the same thread calls again.
  thread_local char copy[CLIB_TEXT_MAX + 1];
  std::lock_guard<std::mutex> g(g_text_mu);
  lib_ncpy(copy, g_text, CLIB_TEXT_MAX);
  return copy;
}

int clib_priority_raise(void) {
  id_t tid = (id_t)gettid();
  // getpriority can return -1 as a genuine nice value, so errno, cleared beforehand, is what tells
  // a failure apart.
  errno = 0;
  int nice_now = getpriority(PRIO_PROCESS, tid);
  if (errno) return 0;
  // A lower nice value means higher priority: 0 becomes -2. Without the privilege to lower it the
  // call fails and the result is 0.
  return setpriority(PRIO_PROCESS, tid, nice_now - 2) == 0 ? 1 : 0;
}

int clib_stack_fill(char *buf, int size) {
  if (buf && size > 0) memset(buf, 'N', (size_t)size);
  return 1;
}

// Expects a buffer prepared by clib_stack_fill with at least this size; the first byte that
// differs from the fill stops the process. A null buffer passes.
int clib_stack_check(const char *buf, int size) {
  for (int i = 0; buf && i < size; i++) {
    if (buf[i] != 'N') {
      emsg("stack: Stack has been corrupted, so aborting\n");
      LIB_ABORT();
    }
  }
  return 1;
}
