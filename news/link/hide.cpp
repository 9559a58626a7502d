// Address aliases of local posts and the user-name scrambling of the X-Proxy-User header.
#include "news/link/hide.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>

#include "news/settings/nini.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/keep.h"
#include "runtime/lib_file.h"
#include "runtime/lib_hash.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_split.h"
#include "runtime/lib_url.h"
#include "runtime/mutex.h"

namespace {

// Keeps a table of aliases and the real addresses behind them, in memory as hash chains and on
// disk in "hide.dat". hide_header swaps each address for an alias from hide_make_alias, which
// tries candidates until hide_claim accepts one and records it in both places. hide_load refills
// the table at start-up, hide_save rewrites the file, and hide_find answers lookups without a
// lock. Writers share MUTEX_MISC and take it again in nested calls, so it has to be recursive. The
// user-name scrambling at the end is separate and depends only on g_hide_key.
constexpr int k_day = 86400;
constexpr int k_fields = 10;
constexpr int k_line = 4000;
// Part of the scrambled form: every server of a cluster must use these characters in this order.
constexpr char k_alphabet[HIDE_ALPHABET_SIZE + 1] = "pku6t7lsfg.m28dnqo_391vbx0eyw5r-icjzh4a";

// The entry and its texts live in g_arena. alias is stored in lower case, and when is the start of
// its age in seconds since the epoch.
struct hide_entry {
  char *alias;
  char *real;
  char *subject;
  time_t when;
  hide_entry *next;
};

// Entries are only ever put at chain heads and never freed while the server runs, so a reader
// walks a chain without the lock.
std::atomic<hide_entry *> g_chain[HIDE_CHAINS];
keep *g_arena;       // MISC
int g_counter = -1;  // MISC; set at the first alias of a run

void lower(char *s) {
  for (; *s; s++) *s = (char)tolower((unsigned char)*s);
}

// A field of a "hide.dat" line: the separators and line ends of the file never get in.
std::string field(const char *text) {
  std::string out;
  for (const char *p = text ? text : ""; *p; p++)
    if (*p != '|' && *p != '\r' && *p != '\n') out += *p;
  return out;
}

// Hashes a lower-case copy, so that spellings differing only in case land in the same chain,
// matching the case-blind compares of the lookups.
int chain_of(const char *alias) {
  char low[HIDE_TEXT_SIZE];
  lib_ncpy(low, alias, HIDE_TEXT_SIZE - 1);
  lower(low);
  return lib_hash_str(low, HIDE_CHAINS);
}

int find_days() {
  int days = nini_int(nullptr, NINI_G_HIDE_DAYS);
  return days > 0 ? days : HIDE_DAYS_DEFAULT;
}

char *hide_path(char *buf) { return nini_home_file("hide.dat", buf); }

int month_counter() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  // Months since January 2004, as 24048 is 12 * 2004: March 2005 gives 2 + 24060 - 24048 = 14.
  return tm.tm_mon + 12 * (tm.tm_year + 1900) - 24048;
}

void clear_table() {
  mutex_guard lock(MUTEX_MISC);
  // The heads go first because the entries lie in the arena freed next. A reader still inside a
  // chain would be left on freed memory, so this belongs to start-up.
  for (auto &c : g_chain) c.store(nullptr);
  if (g_arena) keep_free(&g_arena);
}

int alphabet_pos(char c) {
  const char *at = strchr(k_alphabet, tolower((unsigned char)c));
  // strchr also finds the terminating zero, hence the test of c. A character outside the alphabet
  // takes the last position, that of 'a', and therefore unscrambles as 'a'.
  return at && c ? (int)(at - k_alphabet) : HIDE_ALPHABET_SIZE - 1;
}

// Shifts each character by a pseudo-random step; sign is 1 to scramble and -1 to reverse. Seeding
// from the key on every call repeats the same steps, which is what makes the reversal work.
char *scramble(const char *text, char *out, int sign) {
  unsigned int state = (unsigned int)nini_int(nullptr, NINI_G_HIDE_KEY);
  int k = 0;
  for (const char *p = text; *p && k < HIDE_TEXT_SIZE - 1; p++) {
    int r = lib_rand_next(&state) % HIDE_ALPHABET_SIZE;
    int i = alphabet_pos(*p);
    // Adding the size before the second remainder keeps the index from going negative. With r = 5,
    // 'z' at 35 becomes 40 % 39 = 1, 'k'; back again, 1 - 5 = -4 becomes 35.
    out[k++] = k_alphabet[((i + sign * r) % HIDE_ALPHABET_SIZE + HIDE_ALPHABET_SIZE) % HIDE_ALPHABET_SIZE];
  }
  out[k] = 0;
  return out;
}

}  // namespace

int hide_add(time_t when, const char *alias, const char *real, const char *subject) {
  mutex_guard lock(MUTEX_MISC);
  int c = chain_of(alias);
  hide_entry *e = (hide_entry *)KEEP_ALLOC_ALIGNED((int)sizeof(hide_entry), g_arena ? g_arena : (keep_new(&g_arena), g_arena));
  char low[HIDE_TEXT_SIZE];
  lib_ncpy(low, alias, HIDE_TEXT_SIZE - 1);
  lower(low);
  e->alias = KEEP_STRDUP(g_arena, low);
  e->real = KEEP_STRDUP(g_arena, real);
  e->subject = KEEP_STRDUP(g_arena, subject ? subject : "");
  e->when = when;
  // The entry is complete, its link included, before the head is stored, so a reader without the
  // lock can't meet a half-filled one.
  e->next = g_chain[c].load();
  g_chain[c].store(e);
  imsg("hide: adding (%s) %d\n", e->alias, c);
  return 1;
}

int hide_append(time_t when, const char *alias, const char *real, const char *subject) {
  char path[NINI_TEXT_SIZE];
  FILE *f = DFOPEN(hide_path(path), "a");
  // If the file can't be opened the alias still enters the table, but is gone after a restart.
  if (f) {
    fprintf(f, "%d|%s|%s|%s|\n", (int)when, field(alias).c_str(), field(real).c_str(), field(subject).c_str());
    DFCLOSE(f);
  }
  return hide_add(when, alias, real, subject);
}

int hide_claim(const char *alias, const char *real, const char *subject) {
  // Held over both the search and the append, so two threads can't claim the same alias for
  // different addresses.
  mutex_guard lock(MUTEX_MISC);
  int c = chain_of(alias);
  imsg("hide: hide_find (%s) hash %d\n", alias, c);
  for (hide_entry *e = g_chain[c].load(); e; e = e->next) {
    imsg("hide: check (%s) (%s)\n", e->alias, e->real);
    if (lib_stricmp(e->alias, alias) != 0) continue;
    // The first entry with this alias decides, whatever its age: an expired alias still in the
    // table isn't given to another address.
    return lib_stricmp(e->real, real) == 0 ? 1 : 0;
  }
  hide_append(time(nullptr), alias, real, subject);
  return 1;
}

char *hide_make_alias(char *out, const char *real, const char *subject) {
  mutex_guard lock(MUTEX_MISC);
  if (g_counter < 0) g_counter = month_counter();
  char local[HIDE_TEXT_SIZE];
  lib_ncpy(local, real, HIDE_TEXT_SIZE - 1);
  if (char *at = strchr(local, '@')) *at = 0;
  const char *domain = nini_str(nullptr, NINI_G_HIDE_DOMAIN);
  for (;;) {
    // A long local part gives way to the counter: cut after it, every try would be the same
    // taken alias and the search would never end.
    char tail[HIDE_TEXT_SIZE];
    lib_snprintf(tail, HIDE_TEXT_SIZE, "_%d@%s", g_counter, domain);
    // Room left for the local part: a tail of 20 characters leaves 999 - 20 = 979.
    int keep = HIDE_TEXT_SIZE - 1 - (int)strlen(tail);
    lib_snprintf(out, HIDE_TEXT_SIZE, "%.*s%s", keep > 0 ? keep : 0, local, tail);
    lower(out);
    if (hide_claim(out, real, subject)) return out;
    // The counter is shared by all addresses and moves only on a clash. At 14, a second owner of
    // the local part "ann" finds ann_14 taken and gets ann_15, and the next address starts at 15.
    g_counter++;
  }
}

int hide_header(char **value, const char *subject) {
  if (!value || !*value) return 1;
  imsg("post: hide before (%s)\n", *value);
  std::string result;
  const char *p = *value;
  while (*p) {
    while (*p == ' ') p++;
    if (!*p) break;
    const char *end = strchr(p, ' ');
    if (!end) end = p + strlen(p);
    std::string word(p, (size_t)(end - p));
    if (word.find('@') != std::string::npos) {
      // Angle brackets are trimmed so that the bare address is what gets recorded and compared.
      size_t a = word.find_first_not_of("<"), b = word.find_last_not_of(">");
      std::string bare = a == std::string::npos ? "" : word.substr(a, b - a + 1);
      char alias[HIDE_TEXT_SIZE];
      hide_make_alias(alias, bare.c_str(), subject);
      word = std::string("<") + alias + ">";
    }
    if (!result.empty()) result += ' ';
    result += word;
    p = end;
  }
  // p walks through the old text, so it can be freed only after the loop.
  DFREE(*value);
  *value = DSTRDUP(result.c_str());
  imsg("post: hide done   (%s)\n", *value);
  return 1;
}

int hide_find(const char *alias, char *real, char *subject) {
  int c = chain_of(alias);
  long limit = (long)find_days() * k_day;
  time_t now = time(nullptr);
  for (hide_entry *e = g_chain[c].load(); e; e = e->next) {
    if (lib_stricmp(e->alias, alias) != 0) continue;
    long age = (long)(now - e->when);
    if (age > limit) {
      imsg("hide: expired user %d < %d\n", (int)age, (int)limit);
      // Goes on down the chain, since a younger entry for the same alias may follow.
      continue;
    }
    if (real) lib_ncpy(real, e->real, HIDE_TEXT_SIZE - 1);
    if (subject) lib_ncpy(subject, e->subject, HIDE_TEXT_SIZE - 1);
    imsg("hide: Found user (%s) (%s)\n", e->alias, e->real);
    return 1;
  }
  return 0;
}

// subject is filled as soon as the alias is found, even when the owner differs and the result is
// 0.
int hide_check_owner(const char *alias, const char *real, char *subject) {
  char owner[HIDE_TEXT_SIZE];
  return hide_find(alias, owner, subject) && lib_stricmp(owner, real) == 0 ? 1 : 0;
}

int hide_load(void) {
  clear_table();
  char path[NINI_TEXT_SIZE];
  FILE *f = DFOPEN(hide_path(path), "r");
  if (!f) {
    imsg("hide.dat not found \n");
    return 0;
  }
  int days = nini_int(nullptr, NINI_G_HIDE_DAYS);
  long limit = days > 0 ? (long)days * k_day : (long)HIDE_DAYS_DEFAULT * k_day;
  time_t now = time(nullptr);
  int dropped = 0;
  char line[k_line];
  while (fgets(line, sizeof line, f)) {
    // Addresses and subjects come back in lower case after a restart; the address compares ignore
    // case.
    lower(line);
    line[strcspn(line, "\r\n")] = 0;
    // An empty field (a post without a subject) still counts: the alias stays after a restart.
    char *fields[k_fields + 6];
    int n = lib_split_char(line, fields, "|", k_fields + 5);
    if (n < 4) continue;
    long age = (long)(now - atol(fields[0]));
    if (age > limit) {
      imsg("hide deleted age=%d max=%d %s\n", (int)age, (int)limit, fields[1]);
      dropped++;
      continue;
    }
    imsg("hide adding %s\n", fields[1]);
    // Adds to the table only; hide_append would write to the file being read.
    hide_add((time_t)atol(fields[0]), fields[1], fields[2], fields[3]);
  }
  DFCLOSE(f);
  // The file has to be closed before it is replaced. Expired lines never reached the table, so the
  // rewrite leaves them out.
  if (dropped) hide_save();
  return 1;
}

int hide_save(void) {
  int days = nini_int(nullptr, NINI_G_HIDE_DAYS);
  // With g_hide_days at 30 entries stay in the file for 60 days, with 90 for 90.
  if (days < HIDE_SAVE_DAYS_MIN) days = HIDE_SAVE_DAYS_MIN;
  long keep_for = (long)days * k_day;
  time_t now = time(nullptr);
  char path[NINI_TEXT_SIZE], tmp[NINI_TEXT_SIZE + 8];
  hide_path(path);
  lib_snprintf(tmp, sizeof tmp, "%s.new", path);
  // Held until the new file is in place, so a line that hide_claim appends can't be lost between
  // the walk and the replacement.
  mutex_guard lock(MUTEX_MISC);
  FILE *f = DFOPEN(tmp, "w");
  if (!f) {
    emsg("hide: cannot write %s %s\n", tmp, strerror(errno));
    return 0;
  }
  int nok = 0, ndel = 0;
  for (auto &c : g_chain)
    for (hide_entry *e = c.load(); e; e = e->next) {
      if ((long)(now - e->when) > keep_for) {
        // Left out of the file only; the entry stays in the table until the next load.
        ndel++;
        continue;
      }
      fprintf(f, "%d|%s|%s|%s|\n", (int)e->when, field(e->alias).c_str(), field(e->real).c_str(),
              field(e->subject).c_str());
      nok++;
    }
  // A crash leaves the old file or the new one whole.
  if (!lib_file_finish_tmp(f, __FILE__, __LINE__) || !lib_file_commit_tmp(tmp, path, __FILE__, __LINE__)) {
    emsg("hide: rewrite of %s failed %s\n", path, strerror(errno));
    remove(tmp);
    return 0;
  }
  imsg("hide: rewritten nok=%d ndel=%d\n", nok, ndel);
  return 1;
}

char *hide_user_scramble(const char *name, char *out) {
  if (nini_int(nullptr, NINI_G_HIDE_KEY) == 0) {
    lib_ncpy(out, name, HIDE_TEXT_SIZE - 1);
    return out;
  }
  // The "$$" tells hide_user_unscramble that the text was scrambled and isn't a plain name.
  out[0] = '$';
  out[1] = '$';
  scramble(name, out + 2, 1);
  return out;
}

char *hide_user_unscramble(const char *text, char *out) {
  if (nini_int(nullptr, NINI_G_HIDE_KEY) == 0 || strncmp(text, "$$", 2) != 0) {
    lib_ncpy(out, text, HIDE_TEXT_SIZE - 1);
    return out;
  }
  // Gives the name back only under the key that scrambled it, as another key yields other steps.
  return scramble(text + 2, out, -1);
}
