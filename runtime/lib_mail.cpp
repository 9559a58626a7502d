// Mail addresses in header texts, text replacement and From/Subject patterns.
#include "runtime/lib_mail.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_split.h"

// ---------------------------------------------------------------------------------------------
// Addresses

static char *addr_first(char *text, char *out, const char *seps) {
  char copy[1000];
  out[0] = 0;
  if (!text) return out;
  // Tokenizing writes into its buffer, so it works on a copy; an address found there comes back in
  // lower case.
  lib_ncpy(copy, text, 999);
  lib_str_lower(copy);
  char *cursor = NULL;
  for (char *tok = lib_strtok(copy, seps, &cursor); tok; tok = lib_strtok(NULL, seps, &cursor)) {
    if (tok[0] == '"') {
      tok++;
      char *close = strchr(tok, '"');
      if (close) *close = 0;
    }
    if (strchr(tok, '@')) {
      lib_ncpy(out, tok, 500);
      return out;
    }
  }
  // "<>" consists of separators only and yields no token, so the empty sender is recognized on the
  // original text.
  if (strncmp(text, "<>", 2) == 0) {
    strcpy(out, "<>");
    return out;
  }
  lib_ncpy(out, text, 999);
  return text;
}

char *lib_addr_first(char *text, char *out) { return addr_first(text, out, " \t\n<>"); }

char *lib_addr_first_comma(char *text, char *out) { return addr_first(text, out, " \t\n<>,"); }

// strchr also finds the terminating NUL, so c is tested first to keep 0 from counting as special.
static int is_special(int c) { return c && strchr("()<>@,;:\\\".[]", c) != NULL; }

// Finds an '@' and widens it to both sides. n is the longest address without its NUL, so out needs
// n + 1 bytes; a longer address is cut and still returns 1.
int lib_addr_extract(const char *text, char *out, int n) {
  if (n >= 0) out[0] = 0;
  if (!text) return 0;
  const char *last_quote = strrchr(text, '"');
  const char *at = last_quote ? strchr(last_quote, '@') : NULL;
  if (!at) at = strchr(text, '@');
  if (!at || at == text) return 0;

  const char *start = at;
  if (at[-1] == '"') {
    // Quoted local part: back to the opening quote that is not escaped.
    const char *q = at - 2;
    while (q >= text && !(*q == '"' && (q == text || q[-1] != '\\'))) q--;
    if (q < text) return 0;
    start = q;
  } else {
    const char *p = at - 1;
    while (p >= text) {
      unsigned char c = (unsigned char)*p;
      if (p > text && p[-1] == '\\' && is_special(c)) {
        p -= 2;
        continue;
      }
      if (c < 32 || c == 127 || c == ' ' || (is_special(c) && c != '.')) break;
      p--;
    }
    // p rests on the character that stopped the walk, or one before text, so the address begins
    // one further on.
    start = p + 1;
  }

  const char *end = at + 1;
  // Three domain forms are taken: digits and dots in brackets, which stay in the result, '#' with
  // digits, or a host name.
  if (*end == '[') {
    end++;
    while (isdigit((unsigned char)*end) || *end == '.') end++;
    if (*end == ']') end++;
  } else if (*end == '#') {
    end++;
    while (isdigit((unsigned char)*end)) end++;
  } else {
    while (*end && *end != '>' && (isalnum((unsigned char)*end) || *end == '.' || *end == '-' || *end == '_')) end++;
  }
  int len = (int)(end - start);
  if (len > n) len = n;
  if (len < 0) len = 0;
  memcpy(out, start, len);
  out[len] = 0;
  return 1;
}

char *lib_addr_strip_angle2(const char *addr, char *out) {
  out[0] = 0;
  if (!addr) return out;
  if (*addr == '<') addr++;
  lib_ncpy(out, addr, 200);
  char *gt = strchr(out, '>');
  if (gt) *gt = 0;
  return out;
}

int lib_addr_parse_from(const char *text, char *name, char *address, int size) {
  char copy[1000];
  char *vec[20];
  name[0] = 0;
  address[0] = 0;
  lib_ncpy(copy, text ? text : "", 999);
  int n = lib_split_quoted(copy, vec, "<> \t\r\n", 20);
  int found_name = 0;
  for (int i = 0; i < n; i++) {
    if (vec[i][0] == '"') {
      lib_ncpy(name, vec[i] + 1, size - 1);
      int len = (int)strlen(name);
      if (len > 0 && name[len - 1] == '"') name[len - 1] = 0;
      found_name = 1;
    } else if (strchr(vec[i], '@')) {
      lib_ncpy(address, vec[i], size - 1);
    }
  }
  if (!found_name) {
    for (int i = 0; i < n; i++) {
      if (strchr(vec[i], '@')) continue;
      if (name[0]) lib_ncat_size(name, " ", size);
      lib_ncat_size(name, vec[i], size);
    }
  }
  return 1;
}

// Without an '@' the whole texts are compared, and NULL counts as an empty text.
int lib_addr_same(const char *a, const char *b) {
  char ca[1000], cb[1000], fa[1000], fb[1000];
  lib_ncpy(ca, a ? a : "", 999);
  lib_ncpy(cb, b ? b : "", 999);
  lib_addr_first(ca, fa);
  lib_addr_first(cb, fb);
  return lib_stricmp(fa, fb) == 0;
}

// ---------------------------------------------------------------------------------------------
// Replacement

int lib_str_replace_all(const char *text, char *out, int size, const char *old_text, const char *new_text) {
  if (size <= 0) return 1;
  int room = size;
  int olen = (int)strlen(old_text);
  int nlen = (int)strlen(new_text);
  int o = 0;
  const char *p = text;
  while (*p) {
    // An empty old_text would match everywhere without moving p, so it is ruled out and the text
    // is just copied.
    if (olen > 0 && strncmp(p, old_text, olen) == 0) {
      // room includes the byte for the NUL, so a replacement goes in whole or ends the output:
      // with 5 bytes left, one of 5 characters no longer fits.
      if (nlen >= room) break;
      memcpy(out + o, new_text, nlen);
      o += nlen;
      room -= nlen;
      p += olen;
    } else {
      if (1 >= room) break;
      out[o++] = *p++;
      room--;
    }
  }
  out[o] = 0;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// From and Subject patterns

static int match_one(const char *pattern, const char *value, int exact, int nocase) {
  if (exact) return nocase ? lib_stricmp(pattern, value) == 0 : strcmp(pattern, value) == 0;
  // A pattern with a star must cover the whole value, while one without is found anywhere in it; a
  // lone '?' is an ordinary character in this branch.
  if (!nocase) {
    if (strcmp(pattern, "*") == 0) return 1;
    if (strchr(pattern, '*')) return lib_wild(pattern, value) == 1;
    return strstr(value, pattern) != NULL;
  }
  const char *star = strchr(pattern, '*');
  // Unlike in the case-sensitive branch, a '?' without a star makes this a wildcard pattern too.
  if ((star && star[1] != '*') || (!star && strchr(pattern, '?'))) return lib_wild_nocase(pattern, value) == 1;
  return lib_stristr(value, pattern) != NULL;
}

static int from_match(const char *pattern, const char *from, int exact, int nocase) {
  if (!pattern || !from) return 0;
  char name[1000], addr[1000];
  lib_addr_parse_from(from, name, addr, sizeof(name));
  return match_one(pattern, from, exact, nocase) || match_one(pattern, name, exact, nocase) ||
         match_one(pattern, addr, exact, nocase);
}

int lib_from_match(const char *pattern, const char *from) { return from_match(pattern, from, 0, 0); }

int lib_from_match_ex(const char *pattern, const char *from, int exact) { return from_match(pattern, from, exact, 0); }

int lib_from_match_nocase(const char *pattern, const char *from) { return from_match(pattern, from, 0, 1); }

int lib_from_match_nocase_ex(const char *pattern, const char *from, int exact) {
  return from_match(pattern, from, exact, 1);
}

// Drops reply and forward markers wherever they stand, not just at the front, and keeps the blanks
// around them: "Re: Fwd: hi" becomes "hi" with two leading spaces. Returns the length written.
int lib_subject_strip_reply(const char *subject, char *out, int size) {
  int o = 0;
  if (size <= 0) return 0;
  const char *p = subject ? subject : "";
  while (*p && o < size - 1) {
    if (!strncasecmp(p, "fwd:", 4)) {
      p += 4;
    } else if (!strncasecmp(p, "(fwd)", 5)) {
      p += 5;
    } else if (!strncasecmp(p, "re:", 3) || !strncasecmp(p, "sv:", 3) || !strncasecmp(p, "fw:", 3)) {
      // The closing bracket is required, so an unfinished "re[" is copied like other text.
      p += 3;
    } else if (!strncasecmp(p, "re[", 3) && strchr(p + 3, ']')) {
      p = strchr(p + 3, ']') + 1;
    } else {
      out[o++] = *p++;
    }
  }
  out[o] = 0;
  return o;
}

int lib_subject_match(const char *pattern, const char *subject) { return lib_subject_match_ex(pattern, subject, 0); }

int lib_subject_match_ex(const char *pattern, const char *subject, int exact) {
  if (!pattern || !subject) return 0;
  // An exact pattern is compared with the subject as it came, markers included, though case is
  // ignored.
  if (exact) return lib_stricmp(subject, pattern) == 0;
  char stripped[1000];
  lib_subject_strip_reply(subject, stripped, sizeof(stripped));
  // A wildcard pattern must cover the whole stripped subject with matching case; a plain one is
  // found anywhere in any case.
  if (strpbrk(pattern, "*?")) return lib_wild(pattern, stripped) == 1;
  return lib_stristr(stripped, pattern) != NULL;
}
