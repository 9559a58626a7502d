// Small services shared by the NNTP service, the gateways and the article store.
#include "news/settings/nlib.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/clib_server.h"
#include "common/user.h"
#include "news/settings/nini.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/ex_auth.h"
#include "runtime/lib_date.h"
#include "runtime/lib_file.h"
#include "runtime/lib_match.h"
#include "runtime/lib_size.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_split.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"
#include "runtime/thread.h"

// ---------------------------------------------------------------------------------------------
// Message-IDs and domains

namespace {
// Sets apart the IDs made within one second, where the time part is the same. It starts at 0 in
// each run, so across restarts it is the time that keeps IDs different.
std::atomic<int> g_mid_counter{0};

// Folds in place. The cast matters because tolower is undefined for negative char values, which
// bytes above 0x7F can be.
void lower(char *text) {
  for (; *text; text++) *text = (char)tolower((unsigned char)*text);
}
}  // namespace

char *news_make_mid(char *buf) {
  int counter = g_mid_counter.fetch_add(1);
  char domain[NLIB_TEXT_SIZE];
  lib_ncpy(domain, lib_nonnull(nini_host_name()), NLIB_TEXT_SIZE - 1);
  if (!domain[0]) {
    char host[200];
    lib_ncpy(domain, tcp_hostname(host), NLIB_TEXT_SIZE - 1);
  }
  // A one-word host such as "zarvo" becomes "zarvo.com", so the part after the "@" has a dot.
  if (!strchr(domain, '.')) lib_ncat(domain, ".com", NLIB_TEXT_SIZE - 1);
  lib_snprintf(buf, NLIB_TEXT_SIZE, "<%d_%d@%s>", (int)time(nullptr), counter, domain);
  lower(buf);
  return buf;
}

// The tests run in order and the first fault found is returned. The leading "<" is checked first,
// so n is at least 1 when id[n - 1] is read.
mid_fault mid_check(const char *id) {
  if (!id || id[0] != '<') return MID_NO_OPEN;
  size_t n = strlen(id);
  if (n > MID_MAX) return MID_TOO_LONG;
  if (id[n - 1] != '>') return MID_NO_CLOSE;
  // The first ">" has to be the last character, so two IDs run together, as in "<a@b><c@d>", stop
  // here.
  if (strchr(id, '>') != id + n - 1) return MID_EARLY_CLOSE;
  // A fold or a control byte would travel into the history, the framed files and replies.
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)id[i];
    if (c <= 0x20 || c >= 0x7F || (c == '<' && i > 0)) return MID_BAD_CHAR;
  }
  // "<>", "<a>", "<@b>" and "<a@>" name no article a peer or a reader can ask for.
  for (size_t i = 2; i + 2 < n; i++)
    if (id[i] == '@') return MID_FINE;
  // The loop skips the character after "<" and the one before ">", so an "@" counts only with
  // something on both sides. In "<a@b>" (n = 5) only i = 2 is tried and it matches; in "<a@>" (n =
  // 4) nothing is tried.
  return MID_NO_PARTS;
}

// Narrower than mid_check: an early ">", a bad character or a missing part still gives 0 here.
int mid_invalid(const char *id) {
  mid_fault f = mid_check(id);
  return f == MID_NO_OPEN || f == MID_TOO_LONG || f == MID_NO_CLOSE ? 1 : 0;
}

// A setting that parses to zero or less falls back to the built-in default, so callers get a
// positive limit as long as that default is positive.
long long news_msg_max(void) {
  long long max = lib_size_parse_bytes(nini_str(nullptr, NINI_G_MSG_MAX));
  return max > 0 ? max : (long long)NEWS_MSG_MAX_DEFAULT;
}

// The path stamp setting wins, then the server's own name, then the machine's host name. Unlike
// news_make_mid, a name without a dot is only logged and is returned unchanged. buf needs
// NLIB_TEXT_SIZE bytes.
char *news_domain(char *buf) {
  nini_str_copy(nullptr, NINI_G_PATH_STAMP, buf, NLIB_TEXT_SIZE);
  if (buf[0]) return buf;
  lib_ncpy(buf, lib_nonnull(nini_host_name()), NLIB_TEXT_SIZE - 1);
  if (!strchr(buf, '.'))
    emsg("POSTING MAY FAIL: the primary domain name should be a full name with a dot; set it with the "
         "name parameter of the vdomain line (%s)\n",
         buf);
  if (buf[0]) return buf;
  char host[200];
  return lib_ncpy(buf, tcp_hostname(host), NLIB_TEXT_SIZE - 1);
}

char *news_manager_smtp(char *buf) { return nini_str_copy(nullptr, NINI_G_MANAGER_SMTP, buf, NLIB_TEXT_SIZE); }

// ---------------------------------------------------------------------------------------------
// Header lines and addresses

int header_line_value(const char *line, char *out, const char *name) {
  if (!line || !name) return 0;
  int n = (int)strlen(name);
  // This is a prefix test without case, so the name should carry its colon: "From" alone would
  // also match a line starting "From-Extra:".
  if (lib_strnicmp(line, name, n) != 0) return 0;
  const char *p = line + n;
  // One blank is dropped and further ones stay in the value. "Subject: hi" with the name
  // "Subject:" gives "hi".
  if (*p == ' ') p++;
  int len = (int)strcspn(p, "\r\n");
  if (len > NLIB_TEXT_SIZE - 1) len = NLIB_TEXT_SIZE - 1;
  memcpy(out, p, (size_t)len);
  out[len] = 0;
  return 1;
}

// Returns the first matching line's value, without any folded continuation lines. The scan does
// not stop at an empty line, so head must hold the header alone or a body line could match. On a
// miss value is "".
int header_find(const char *head, const char *name, char *value) {
  value[0] = 0;
  if (!head) return 0;
  for (const char *line = head; *line;) {
    if (header_line_value(line, value, name)) return 1;
    const char *next = strchr(line, '\n');
    if (!next) break;
    line = next + 1;
  }
  return 0;
}

int addr_same_user(const char *a, const char *b) {
  char x[NLIB_TEXT_SIZE], y[NLIB_TEXT_SIZE];
  lib_ncpy(x, lib_nonnull(a), NLIB_TEXT_SIZE - 1);
  lib_ncpy(y, lib_nonnull(b), NLIB_TEXT_SIZE - 1);
  x[strcspn(x, "@")] = 0;
  y[strcspn(y, "@")] = 0;
  return lib_stricmp(x, y) == 0;
}

// ---------------------------------------------------------------------------------------------
// Moderators

int mod_find_file(const char *file, const char *group, char *addr, char *user) {
  // The file's patterns are matched against the dashed form, so "comp.lang.c" is looked up as
  // "comp-lang-c".
  char dashed[NLIB_TEXT_SIZE];
  lib_ncpy(dashed, lib_nonnull(group), NLIB_TEXT_SIZE - 1);
  for (char *p = dashed; *p; p++)
    if (*p == '.') *p = '-';
  // Cleared before the file is opened, so user is "" on a miss or when the line has no third word.
  // addr is written only when a line matches.
  user[0] = 0;
  char path[NINI_TEXT_SIZE];
  nini_home_file(file, path);
  FILE *f = DFOPEN(path, "r");
  if (!f) return 0;
  int found = 0;
  char line[NLIB_TEXT_SIZE];
  while (!found && fgets(line, sizeof line, f)) {
    char *w[4];
    int n = lib_split(line, w, ": \t\r\n", 4);
    // The count is tested first because a blank line leaves w[0] unset.
    if (n < 1 || w[0][0] == '#') continue;
    if (!lib_list_match(w[0], dashed)) continue;
    found = 1;
    lib_ncpy(addr, n > 1 ? w[1] : "", NLIB_TEXT_SIZE - 1);
    if (n > 2) lib_ncpy(user, w[2], NLIB_TEXT_SIZE - 1);
  }
  DFCLOSE(f);
  imsg("mod: found (%s)\n", found ? addr : "");
  if (found) {
    const char *slot = strstr(addr, "%s");
    if (slot) {
      std::string t(addr, (size_t)(slot - addr));
      t += dashed;
      t += slot + 2;
      lib_ncpy(addr, t.c_str(), NLIB_TEXT_SIZE - 1);
      imsg("moderator: Translated destination to (%s)\n", addr);
    }
  }
  return found;
}

// A match in the local file settles the search even when its line has no address; the second file
// is read only after a miss.
int mod_find(const char *group, char *addr, char *user) {
  if (mod_find_file("moderators.local", group, addr, user)) return 1;
  return mod_find_file("moderators.dat", group, addr, user);
}

// ---------------------------------------------------------------------------------------------
// CRC-32

namespace {
struct crc_table {
  uint32_t v[256];
  // Each entry is the remainder of one byte value after eight shift steps, low bit first. Being
  // constexpr, the table is ready before any run-time initialisation.
  constexpr crc_table() : v() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      v[i] = c;
    }
  }
};
constexpr crc_table g_crc;
}  // namespace

void crc32_init(crc32_acc *acc) {
  acc->value = 0xFFFFFFFFu;
  acc->count = 0;
}

// Gives the same result as crc32_add_bytes over the same bytes, so the two can be mixed on one
// accumulator after crc32_init.
void crc32_add(crc32_acc *acc, unsigned char byte) {
  acc->value = g_crc.v[(acc->value ^ byte) & 255] ^ (acc->value >> 8);
  acc->count++;
}

void crc32_add_bytes(crc32_acc *acc, const void *bytes, int length) {
  const unsigned char *p = (const unsigned char *)bytes;
  uint32_t v = acc->value;
  for (int i = 0; i < length; i++) v = g_crc.v[(v ^ p[i]) & 255] ^ (v >> 8);
  acc->value = v;
  // A zero or negative length leaves both the value and the count as they were.
  acc->count += length > 0 ? length : 0;
}

// The final inversion is not stored, so more bytes can be added afterwards. With no bytes added
// the result is 0.
uint32_t crc32_value(const crc32_acc *acc) { return ~acc->value; }

// ---------------------------------------------------------------------------------------------
// Article dates

namespace {
// A decimal word read with a bound, so that no client text overflows.
long bounded_number(const char *word) {
  // A word without leading digits reads as 0, which date_parse refuses as a day.
  long v = strtol(word, nullptr, 10);
  if (v > 100000000) v = 100000000;
  if (v < -100000000) v = -100000000;
  return v;
}

// 0..11 by the word's first three letters; -1 for no month name.
int month_of(const char *word) {
  for (int i = 0; i < 12; i++)
    if (lib_strnicmp(word, lib_month_abbr(i), 3) == 0) return i;
  return -1;
}

// Seconds to add to the given wall-clock time to reach UTC for one zone word.
int zone_to_utc(const char *word) {
  const char *p = word;
  if (*p == '+' || *p == '-') p++;
  // Any single letter counts as UTC, with or without a sign, and is not looked up.
  if (!isdigit((unsigned char)*p) && p[0] && !p[1]) return 0;  // a lone letter
  return lib_zone_seconds(word);
}
}  // namespace

// Reads "[weekday,] day month year time [zone [zone]]". Returns 0 when a needed word is missing or
// unreadable, and -1 when the numbers are out of range or cannot be converted.
time_t date_parse(const char *text) {
  char copy[200];
  lib_ncpy(copy, lib_nonnull(text), 199);
  char *w[8];
  // The first word ends at a comma too; the rest only at blanks.
  char *rest = copy + strspn(copy, " \t\n");
  size_t first_len = strcspn(rest, ", \t\n");
  int n = 0;
  if (rest[0]) {
    w[n++] = rest;
    char *e = rest + first_len;
    if (*e) {
      *e = 0;
      rest = e + 1;
    } else {
      rest = e;
    }
    n += lib_split(rest, w + n, " \t\n", 8 - n);
  }
  int i = 0;
  // A leading word that does not start with a digit is taken as the weekday and skipped unchecked,
  // so "Mon, 5 Jan" and "5 Jan" read alike.
  if (i < n && !isdigit((unsigned char)w[i][0])) i++;
  if (i >= n) return 0;
  long day = bounded_number(w[i++]);
  if (day == 0) return 0;
  if (i >= n) return 0;
  int month = month_of(w[i++]);
  if (month < 0) return 0;
  if (i >= n) return 0;
  long year = bounded_number(w[i++]);
  // Short years are widened: 24 becomes 2024, 99 becomes 1999 and 100 becomes 2000.
  if (year < 50)
    year += 2000;
  else if (year <= 200)
    year += 1900;
  if (year == 1900) return 0;
  if (i >= n) return 0;
  int h, m, s;
  if (!lib_time_parse_hms(w[i++], &h, &m, &s)) return 0;
  long long to_utc = 0;
  // Up to two zone words are added together. A sum beyond 27 hours (97200 seconds) either way is
  // dropped and the time is taken as UTC.
  if (i < n) to_utc += zone_to_utc(w[i++]);
  if (i < n) to_utc += zone_to_utc(w[i++]);
  if (to_utc > 97200 || to_utc < -97200) to_utc = 0;
  if (year < 1 || year > 99999 || day < 1 || day > 31 || h < 0 || h > 99 || m < 0 || m > 9999 || s < 0 ||
      s > 9999)
    return -1;
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  tm.tm_year = (int)(year - 1900);
  tm.tm_mon = month;
  tm.tm_mday = (int)day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // timegm carries excess values over, so 31 Feb lands in early March and hour 25 on the next day.
  time_t t = timegm(&tm);
  if (t == (time_t)-1) return -1;
  return t + (time_t)to_utc;
}

// ---------------------------------------------------------------------------------------------
// The newsused attribute

int newsused_set_user(const char *user, const char *attrs, const char *name, const char *value, char *reply) {
  std::vector<char> text(NLIB_ATTR_SIZE);
  lib_ncpy(text.data(), lib_nonnull(attrs), NLIB_ATTR_SIZE - 1);
  clib_trim(text.data(), NLIB_ATTR_SIZE);
  // The old entry goes before the new pair is appended, otherwise the name could be listed twice.
  clib_attr_remove(text.data(), name, NLIB_ATTR_SIZE);
  char word[NLIB_TEXT_SIZE];
  lib_snprintf(word, NLIB_TEXT_SIZE, " %s=\"%s\"", name, value);
  lib_ncat(text.data(), word, NLIB_ATTR_SIZE - 1);
  clib_attrs_keep_quoted(text.data(), NLIB_ATTR_SIZE);
  imsg("newsused: set %s %s\n", user, text.data());
  // Cleared first, so a call that writes no reply is reported as failure; only a reply starting
  // with "+" is success.
  reply[0] = 0;
  ex_set(user, "(NULL)", text.data(), reply, NLIB_TEXT_SIZE);
  imsg("newsused: %s\n", reply);
  return reply[0] == '+';
}

// ---------------------------------------------------------------------------------------------
// Body filter

namespace {
// Phrases of three bytes or more sit in the chain of their first three bytes; shorter ones
// are few and are tried at every position.
struct flt_table {
  std::vector<std::string> chain[FLT_CHAINS];
  std::vector<std::string> shorts;
  int count = 0;
};
// NULL until a load succeeds and after flt_clear; flt_match then matches nothing.
flt_table *g_flt;  // MISC lock

// Reads three bytes, so the caller must have them. Folding case here puts text and phrase in the
// same chain; different triples may share one, so flt_match still compares the whole phrase.
unsigned flt_hash(const unsigned char *p) {
  return ((unsigned)tolower(p[0]) * 65599u * 65599u + (unsigned)tolower(p[1]) * 65599u + (unsigned)tolower(p[2])) %
         FLT_CHAINS;
}

// Hands the old table to the caller, who frees it outside the lock. That works because flt_match
// keeps the lock for its whole scan, so no reader still holds the old table after the swap.
flt_table *flt_swap(flt_table *next) {
  mutex_guard g(MUTEX_MISC);
  flt_table *old = g_flt;
  g_flt = next;
  return old;
}

// Only the text is folded; phrases were lowered by flt_load. The caller makes sure phrase.size()
// bytes can be read at a.
bool same_nocase(const unsigned char *a, const std::string &phrase) {
  for (size_t k = 0; k < phrase.size(); k++)
    if (tolower(a[k]) != (unsigned char)phrase[k]) return false;
  return true;
}
}  // namespace

int flt_clear(void) {
  delete flt_swap(nullptr);
  return 1;
}

int flt_count(void) {
  mutex_guard g(MUTEX_MISC);
  return g_flt ? g_flt->count : 0;
}

int flt_load(void) {
  char path[NINI_TEXT_SIZE];
  nini_home_file("body_filter.dat", path);
  FILE *f = DFOPEN(path, "r");
  imsg("flt: Loading %s %p\n", path, (void *)f);
  if (!f) {
    // A file that cannot be opened empties the filter instead of keeping the previous phrases.
    flt_clear();
    return 0;
  }
  // Built aside and swapped in whole: a post checked meanwhile sees the old table.
  flt_table *t = new flt_table;
  char *line = nullptr;
  size_t cap = 0;
  while (getline(&line, &cap, f) >= 0) {
    line[strcspn(line, "\r\n")] = 0;
    if (strlen(line) > NLIB_TEXT_SIZE - 1) line[NLIB_TEXT_SIZE - 1] = 0;
    if (!line[0]) continue;  // an empty phrase would match every body
    lower(line);
    std::string phrase(line);
    if (phrase.size() < 3)
      t->shorts.push_back(phrase);
    else
      t->chain[flt_hash((const unsigned char *)line)].push_back(phrase);
    t->count++;
  }
  free(line);
  DFCLOSE(f);
  // Taken before the swap: once t is published, another load or clear may free it.
  int count = t->count;
  delete flt_swap(t);
  imsg("flt: nrules %d\n", count);
  return 1;
}

// Reports the match at the earliest position, with short phrases tried before longer ones there.
// reason is written only on a match.
int flt_match(const char *text, int length, char *reason) {
  const unsigned char *p = (const unsigned char *)text;
  // A copy, because the table may be freed as soon as the lock is released and the text is still
  // needed for the messages below.
  std::string found;
  {
    mutex_guard g(MUTEX_MISC);
    const flt_table *t = g_flt;
    if (!t || !text) return 0;
    // A phrase counts only when it ends before the text's last byte.
    for (int i = 0; i < length && found.empty(); i++) {
      for (const std::string &s : t->shorts)
        if (i + (int)s.size() < length && same_nocase(p + i, s)) {
          found = s;
          break;
        }
      // Leaves at least four bytes from i on, enough for the hash and for the shortest chained
      // phrase plus the byte that must follow it. With length 4 only i = 0 gets this far.
      if (!found.empty() || i >= length - 3) continue;
      for (const std::string &s : t->chain[flt_hash(p + i)])
        if (i + (int)s.size() < length && same_nocase(p + i, s)) {
          found = s;
          break;
        }
    }
  }
  if (found.empty()) return 0;
  if (reason) lib_snprintf(reason, NLIB_TEXT_SIZE, "Matched (%s)", found.c_str());
  imsg("flt: found (%s)\n", found.c_str());
  return 1;
}

// ---------------------------------------------------------------------------------------------

int nlib_session_refusal(int code) {
  switch (code) {
    case 205: case 400: case 401: case 403: case 480: case 481: case 483:
      return 1;
    default:
      return 0;
  }
}

int nlib_stub(void) { return 0; }

// Lets a text that may be NULL be passed to a "%s" format; the result cannot be told from a real
// text "NULL".
const char *nlib_str_or_null(const char *text) { return text ? text : "NULL"; }
