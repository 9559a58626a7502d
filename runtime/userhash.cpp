// User names to folder paths: up to three levels of short hashed folder names (six schemes)
// below a base folder, and the file-safe form of a name.
#include "runtime/userhash.h"

#include <string.h>
#include <strings.h>

#include "runtime/lib_clock.h"
#include "runtime/lib_text.h"

namespace {

// The characters that may not appear in a folder name unless the caller names others.
const char k_bad_default[] = "\\/:*?\"<>|";

// A null or empty set selects the default; a set given by the caller replaces it and is not merged
// with it.
const char *bad_set(const char *bad) { return bad && bad[0] ? bad : k_bad_default; }

int is_bad(int c, const char *bad) {
  // Zero is ruled out first, because strchr would find the set's terminator and report a match.
  // Only c is folded, so a letter listed in bad has to be in folded form to match.
  int lower = lib_fold_char((unsigned char)c);
  return lower && strchr(bad, lower) != nullptr;
}

void append(char *path, const char *text) { lib_ncat(path, text, UPATH_MAX); }

// Sums of the character codes at even and at odd positions, each modulo 256.
void even_odd(const char *s, int *e, int *o) {
  // Unsigned sums wrap at a multiple of 256, so the remainders stay right for text of whatever
  // length. For "abc" the even sum is 97 + 99 = 196 and the odd sum is 98.
  unsigned even = 0, odd = 0;
  for (int i = 0; s[i]; i++) {
    if (i % 2 == 0)
      even += (unsigned char)s[i];
    else
      odd += (unsigned char)s[i];
  }
  *e = (int)(even % 256);
  *o = (int)(odd % 256);
}

// The hashed levels of a scheme for the hash input s; 0 for an unknown scheme.
int levels(const char *s, int scheme, char *out, int size) {
  out[0] = 0;
  int e, o;
  even_odd(s, &e, &o);
  switch (scheme) {
    case 0:
      break;
    case 1: {
      // "bob" gives 98 + 111 + 98 = 307, and 307 % 26 = 21 selects "v".
      unsigned sum = 0;
      for (int i = 0; i < 4 && s[i]; i++) sum += (unsigned char)s[i];
      lib_snprintf(out, size, "%c", 'a' + (int)(sum % 26));
      break;
    }
    case 2:
      // A one-character name uses its character for both levels: "x" gives "x/x". An empty s would
      // put a zero byte here, which upath_make prevents.
      lib_snprintf(out, size, "%c/%c", s[0], s[1] ? s[1] : s[0]);
      break;
    case 3:
      // The sums are at most 255, so e / 10 is at most 25 and stays within a to z. "abc" gives
      // "n_t6/j8".
      lib_snprintf(out, size, "n_%c%c/%c%c", 'a' + e / 10, '0' + e % 10, 'a' + o / 10, '0' + o % 10);
      break;
    case 4: {
      // Short names are padded with underscores, so "bob" gives "bo/b_/". The slash at the end is
      // tolerated by upath_add_slash, which adds no second one.
      char p[5] = "____";
      for (int i = 0; i < 4 && s[i]; i++) p[i] = s[i];
      lib_snprintf(out, size, "%c%c/%c%c/", p[0], p[1], p[2], p[3]);
      break;
    }
    case 5:
      lib_snprintf(out, size, "%c%c/%c%c", 'a' + e / 10, 'a' + e % 10, 'a' + o / 10, 'a' + o % 10);
      break;
    case 6:
      // For "abc", (196 + 98) % 10 = 4, giving "4/tg/ji"; the last two levels equal those of
      // scheme 5.
      lib_snprintf(out, size, "%c/%c%c/%c%c", '0' + (e + o) % 10, 'a' + e / 10, 'a' + e % 10, 'a' + o / 10,
                   'a' + o % 10);
      break;
    default:
      return 0;
  }
  upath_lower(out);
  return 1;
}

}  // namespace

// Changes ASCII letters only, in place, so the bytes of multi-byte characters stay as they are.
char *upath_lower(char *text) {
  if (!text) return text;
  for (char *p = text; *p; p++)
    if (*p >= 'A' && *p <= 'Z') *p = (char)(*p - 'A' + 'a');
  return text;
}

int upath_add_slash(char *path) {
  // An empty path stays empty: a lone slash would turn it into the root folder.
  if (!path || !path[0]) return 0;
  size_t n = strlen(path);
  if (path[n - 1] == '/' || path[n - 1] == '\\') return 1;
  append(path, "/");
  return 1;
}

// Drops every dot and bad character, so different names can end up equal; upath_make uses the
// result only as hash input and takes the folder name from upath_encode.
char *upath_strip(const char *name, const char *bad, char *out) {
  bad = bad_set(bad);
  int n = 0;
  for (const char *p = name ? name : ""; *p && n < UPATH_MAX; p++)
    if (*p != '.' && !is_bad(*p, bad)) out[n++] = *p;
  out[n] = 0;
  return out;
}

char *upath_encode(const char *name, const char *bad, char *out) {
  bad = bad_set(bad);
  if (!name) name = "";
  int len = (int)strlen(name), n = 0;
  out[0] = 0;
  for (int i = 0; i < len; i++) {
    unsigned char c = (unsigned char)name[i];
    // The comma introduces an escape, so it must itself be escaped: "a,b" becomes "a,2cb". Dots
    // matter only at the ends, which also turns ".." into ",2e,2e".
    int escape = c == ',' || is_bad(c, bad) || (c == '.' && (i == 0 || i == len - 1));
    if (escape) {
      // An escape is written whole or not at all, so a long name is never cut in the middle of
      // one.
      if (n + 3 > UPATH_MAX) break;
      static const char hex[] = "0123456789abcdef";
      out[n++] = ',';
      out[n++] = hex[c >> 4];
      out[n++] = hex[c & 15];
    } else {
      if (n + 1 > UPATH_MAX) break;
      out[n++] = (char)c;
    }
  }
  out[n] = 0;
  // Windows reserves these device names in either case, so such a result gets "$$" in front: "con"
  // becomes "$$con".
  static const char *const k_devices[] = {"con", "nul", "aux", "prn"};
  int device = 0;
  for (const char *d : k_devices)
    if (strcasecmp(out, d) == 0) device = 1;
  if (n == 4 && (strncasecmp(out, "com", 3) == 0 || strncasecmp(out, "lpt", 3) == 0)) device = 1;
  if (device) {
    // The text is at most four characters here, so two more fit; the extra byte moved is the
    // terminator.
    memmove(out + 2, out, (size_t)n + 1);
    out[0] = out[1] = '$';
  }
  return out;
}

char *upath_decode(const char *text, char *out) {
  int n = 0;
  const char *p = text ? text : "";
  while (*p && n < UPATH_MAX) {
    // ",2e" gives 2 * 16 + 14 = 46, a dot. A comma with fewer than two characters after it is
    // copied as it stands.
    if (p[0] == ',' && p[1] && p[2]) {
      out[n++] = (char)(lib_hex_digit_value(p[1]) * 16 + lib_hex_digit_value(p[2]));
      p += 3;
    } else {
      out[n++] = *p++;
    }
  }
  out[n] = 0;
  return out;
}

int upath_encode_last(char *path, const char *bad) {
  if (!path) return 0;
  char *slash = nullptr;
  for (char *p = path; *p; p++)
    if (*p == '/' || *p == '\\') slash = p;
  // The result is written back over path, so both parts are copied out before path is emptied.
  // Only the last part is encoded, and the separator before it comes back as "/".
  char folder[UPATH_MAX + 1], last[UPATH_MAX + 1], encoded[UPATH_MAX + 1];
  if (slash) {
    int len = (int)(slash - path);
    lib_ncpy(folder, path, len < UPATH_MAX ? len : UPATH_MAX);
    lib_ncpy(last, slash + 1, UPATH_MAX);
  } else {
    folder[0] = 0;
    lib_ncpy(last, path, UPATH_MAX);
  }
  upath_encode(last, bad, encoded);
  path[0] = 0;
  if (slash) {
    append(path, folder);
    append(path, "/");
  }
  append(path, encoded);
  return 1;
}

// Hashes the stripped lower-case name but names the folder by the encoded one, so "Bob" and "bob"
// share their levels. Base "/u" with "Bob", scheme 2 and append_name 1 becomes "/u/b/o/Bob".
int upath_make(char *base, const char *name, const char *bad, int scheme, int append_name, char *encoded) {
  if (!base) return 0;
  char input[UPATH_MAX + 1], folder[UPATH_MAX + 1], hashed[UPATH_MAX + 1];
  upath_lower(upath_strip(name, bad, input));
  upath_encode(name, bad, folder);
  // levels comes last, as it needs a non-empty input. A name made only of dots and bad characters
  // is refused too. On failure base is emptied, so no half-built path is left, and encoded is not
  // touched.
  if (!base[0] || !name || !name[0] || !input[0] || !folder[0] || !levels(input, scheme, hashed, sizeof hashed)) {
    base[0] = 0;
    return 0;
  }
  upath_add_slash(base);
  append(base, hashed);
  if (append_name == 1) {
    upath_add_slash(base);
    append(base, folder);
  }
  if (encoded) lib_ncpy(encoded, folder, UPATH_MAX);
  return 1;
}

int upath_pattern(char *base, int scheme, int star) {
  if (!base) return 0;
  upath_add_slash(base);
  static const char *const k_patterns[] = {"", "?", "?/?", "n_?\?/??", "?\?/??", "?\?/??", "?/?\?/??"};
  append(base, scheme >= 0 && scheme <= 6 ? k_patterns[scheme] : "");
  if (star) {
    upath_add_slash(base);
    append(base, "*");
  }
  return 1;
}
