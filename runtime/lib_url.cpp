// URLs, content types, the keyed scrambler, the old password code, links in text, image limits
// and small text conversions.
#include "runtime/lib_url.h"

#include <string.h>

#include "runtime/lib_escape.h"
#include "runtime/lib_file.h"
#include "runtime/lib_hash.h"
#include "runtime/lib_text.h"

// ---- generator ----

namespace {
// One state per thread lets key_stream seed and draw a whole run without another thread moving the
// sequence in between.
thread_local unsigned int t_rand_state = 1;
}

void lib_srand(unsigned int seed) { t_rand_state = seed; }

// The unsigned product wraps modulo 2^32, which the sequence depends on. From state 1 the next
// state is 214013 + 2531011 = 2745024, and 2745024 >> 16 gives 41 as the first result.
int lib_rand_next(unsigned int *state) {
  *state = *state * 214013u + 2531011u;
  return (int)((*state >> 16) & 0x7FFF);
}

int lib_rand(void) {
  return lib_rand_next(&t_rand_state);
}

// ---- content types ----

const char *lib_mime_type_of(const char *name) {
  // The first matching row wins, so "rss.xml" has to stay above ".xml". The match is a substring
  // anywhere in the name: "a.html" is found by ".htm", and "a.jpg.txt" counts as a JPEG.
  static const struct {
    const char *subs[4];
    const char *type;
  } table[] = {
      {{".jpg", ".jpeg"}, "image/JPEG"},
      {{".gif"}, "image/GIF"},
      {{".png"}, "image/PNG"},
      {{".htm"}, "text/HTML;"},
      {{".sgml"}, "text/sgml"},
      {{"rss.xml"}, "application/rss+xml"},
      {{".xml"}, "application/xml"},
      {{".css"}, "text/css"},
      {{".txt"}, "text/plain"},
      {{".wml", ".wap"}, "text/vnd.wap.wml"},
      {{".exe", ".doc", ".xls", ".com"}, "application/octet-stream"},
      {{".zip"}, "application/x-zip-compressed"},
      {{".jnlp"}, "application/x-java-jnlp-file"},
      {{".jar"}, "application/java-archive"},
  };
  // Only the first 100 characters take part, so an extension beyond them is not seen and the name
  // gets the default type.
  char low[101];
  lib_ncpy(low, name ? name : "", 100);
  lib_str_lower(low);
  for (const auto &row : table) {
    for (const char *sub : row.subs) {
      if (sub && strstr(low, sub)) return row.type;
    }
  }
  return "application/octet-stream";
}

// ---- scrambler ----

namespace {
// Adds one generator result per byte with sign 1 and subtracts the same one with sign -1; the cast
// keeps the low 8 bits. Byte 65 with result 300 becomes 365 - 256 = 109, and back again 109 - 300
// + 256 = 65.
void key_stream(char *bytes, int n, const char *key, int sign) {
  // The sequence restarts on each call, so data scrambled in one call must be unscrambled from the
  // same first byte; working through it in several pieces would use other results.
  lib_srand((unsigned int)lib_hash_shift(key ? key : "", 100000));
  for (int i = 0; bytes && i < n; i++) {
    bytes[i] = (char)(unsigned char)((unsigned char)bytes[i] + sign * lib_rand());
  }
}
}  // namespace

int lib_scramble(char *bytes, int n, const char *key) {
  key_stream(bytes, n, key, 1);
  return 1;
}

int lib_unscramble(char *bytes, int n, const char *key) {
  key_stream(bytes, n, key, -1);
  return 1;
}

// ---- password code ----

// Only verifies codes that existing password files hold; new passwords get salted digests.
char *lib_pw_hash(const char *password, const char *salt) {
  static char code[1000];
  // Just the first two characters of the salt are read, so a stored code can itself be passed as
  // the salt.
  const char *s = salt ? salt : "";
  signed char s0 = (signed char)s[0];
  signed char s1 = s[0] ? (signed char)s[1] : 0;  // never read past a short salt
  int w = 0;
  code[w++] = (char)s0;
  code[w++] = (char)s1;
  // With salt "ab", b starts at 97 + 255 * 98 = 25087. The password character 'A' (65) then yields
  // 65 * 25088 % 40 + 65 = 65, so the code is "abA", and b moves on to (25087 + 65) * 3 % 32000 =
  // 11456.
  int b = s0 + 255 * s1;
  for (const char *p = password ? password : ""; *p && w < 999; p++) {
    // The explicit signed char makes bytes from 0x80 up negative on every platform; the remainder
    // below takes that sign, so another type would change the codes of such passwords.
    int v = (signed char)*p;
    code[w++] = (char)((v * (b + 1)) % 40 + 65);
    b = ((b + v) * 3) % 32000;
  }
  code[w] = 0;
  return code;
}

// ---- links ----

namespace {
// The copy loop asks this wherever it stands, so a link may begin inside a word. Case counts:
// "HTTP:" stays plain text.
bool link_at(const char *p) { return strncmp(p, "http:", 5) == 0 || strncmp(p, "https:", 6) == 0; }

// Appends src while out stays within 999 characters; false when it did not fit whole.
bool put(char *out, int *w, const char *src) {
  int n = (int)strlen(src);
  if (*w + n > 999) return false;
  // The terminator is copied along, so out is a complete string after each successful append.
  memcpy(out + *w, src, (size_t)n + 1);
  *w += n;
  return true;
}
}  // namespace

char *lib_text_linkify(const char *text, char *out) {
  char src[1000];
  lib_ncpy(src, text ? text : "", 999);
  out[0] = 0;
  int w = 0;
  const char *p = src;
  // Copying ends once more than 900 characters are written, so a long text may be cut although out
  // has room for 999.
  while (*p && w <= 900) {
    if (link_at(p)) {
      // A link runs up to a comma, a blank or the end of the text; other characters, a full stop
      // or a line break included, belong to it.
      const char *e = p;
      while (*e && *e != ',' && *e != ' ') e++;
      char url[1000], esc[1000];
      lib_ncpy(url, p, (int)(e - p));
      lib_html_escape_n(esc, url, sizeof esc);
      // Holds the escaped link twice, at most 999 characters each, plus 15 characters of tag text
      // and the terminator: 2014 bytes.
      char anchor[2100];
      lib_snprintf(anchor, sizeof anchor, "<a href=\"%s\">%s</a>", esc, esc);
      if (!put(out, &w, anchor)) break;  // never leave a cut tag behind
      // The comma or blank that ended the link is still to be copied, so the code falls through to
      // the single-character step below.
      p = e;
      if (!*p) break;
    }
    char one[2] = {*p, 0}, esc[32];
    lib_html_escape_n(esc, one, sizeof esc);
    if (!put(out, &w, esc)) break;
    p++;
  }
  out[w] = 0;
  return out;
}

// ---- image limits ----

int lib_image_too_big(int width, int height) {
  // The bound itself is refused: 2999 x 2999 passes, 3000 x 1 does not.
  if (width >= 3000 || height >= 3000) {
    lib_log_error("Image too large so not processed (%d x %d)", width, height);
    return 1;
  }
  return 0;
}

int lib_image_file_too_big(const char *path) {
  if (lib_file_size(path, __FILE__, __LINE__) >= 2000000) {
    lib_log_error("Image too large so not processed (%s)", path);
    return 1;
  }
  return 0;
}

// ---- small text conversions ----

char *lib_str_cut_eol(char *text) {
  // Without a line end strcspn gives the length, and the write merely replaces the terminator with
  // itself.
  if (text) text[strcspn(text, "\r\n")] = 0;
  return text;
}

// Callers must use the returned pointer: without a leading quote, or for null, out is left
// untouched. An opening quote with no partner keeps the rest of the text, up to 100 characters.
const char *lib_str_unquote2(const char *text, char *out) {
  if (!text || text[0] != '"') return text;
  lib_ncpy(out, text + 1, 100);
  char *q = strchr(out, '"');
  if (q) *q = 0;
  return out;
}

// A quoted value runs to the next quote and may hold blanks, semicolons and commas; an unquoted
// one ends at the first of them or at a line end. So "a;b" in quotes gives a;b, while a;b without
// them gives a.
char *lib_param_value(const char *text, char *out) {
  const char *t = text ? text : "";
  if (t[0] == '"') {
    lib_ncpy(out, t + 1, 999);
    char *q = strchr(out, '"');
    if (q) *q = 0;
  } else {
    lib_ncpy(out, t, 999);
    out[strcspn(out, " ;,\n\r")] = 0;
  }
  return out;
}

namespace {
char *escape_nl(const char *text, char *out, int size, bool bar) {
  if (!out || size < 1) return out;
  int w = 0;
  // A step writes at most two bytes and starts no later than size - 5, so the terminator fits and
  // a long text is cut between characters, never inside an escape pair. A size below 5 gives an
  // empty string.
  for (const char *p = text ? text : ""; *p && w <= size - 5; p++) {
    switch (*p) {
      case '\\': out[w++] = '\\'; out[w++] = '\\'; break;
      case '\n': out[w++] = '\\'; out[w++] = 'n'; break;
      // Carriage returns are dropped because unescape_nl writes CR LF for each \n; a round trip
      // therefore turns a bare LF into CR LF.
      case '\r': break;
      case '|':
        if (bar) {
          out[w++] = '\\';
          out[w++] = 'b';
          break;
        }
        out[w++] = *p;
        break;
      default: out[w++] = *p;
    }
  }
  out[w] = 0;
  return out;
}

char *unescape_nl(const char *text, char *out, int size, bool bar) {
  if (!out || size < 1) return out;
  int w = 0;
  // One input step can write two bytes, CR and LF; the margin of 10 keeps that and the terminator
  // inside out.
  for (const char *p = text ? text : ""; *p && w <= size - 10; p++) {
    if (*p != '\\') {
      out[w++] = *p;
      continue;
    }
    // Steps onto the character after the backslash. A letter that is not a known escape is dropped
    // with its backslash, and without bar that includes \b.
    char c = *++p;
    if (!c) break;  // a backslash at the very end is dropped
    if (c == '\\') {
      out[w++] = '\\';
    } else if (c == 'n') {
      out[w++] = '\r';
      out[w++] = '\n';
    } else if (bar && c == 'b') {
      out[w++] = '|';
    }
  }
  out[w] = 0;
  return out;
}
}  // namespace

char *lib_escape_nl(const char *text, char *out, int size) { return escape_nl(text, out, size, false); }
// Text written with the bar form has to be read back with lib_unescape_nl_bar; the plain form
// would lose its bars.
char *lib_escape_nl_bar(const char *text, char *out, int size) { return escape_nl(text, out, size, true); }
char *lib_unescape_nl(const char *text, char *out, int size) { return unescape_nl(text, out, size, false); }
char *lib_unescape_nl_bar(const char *text, char *out, int size) { return unescape_nl(text, out, size, true); }

// ---- paths and URLs ----

namespace {
int split_path(const char *path, char *dir, char *file, bool slash) {
  char work[1000];
  lib_ncpy(work, path ? path : "", 999);
  char *sep = nullptr;
  // The last separator of either kind wins, so "a/b\c.txt" splits before c.txt.
  for (char *p = work; *p; p++) {
    if (*p == '/' || *p == '\\') sep = p;
  }
  if (!sep) {
    dir[0] = 0;
    lib_ncpy(file, work, 999);
    return 1;
  }
  lib_ncpy(file, sep + 1, 999);
  *sep = 0;
  // One character less than the buffer allows, to leave room for the slash added below.
  lib_ncpy(dir, work, 998);
  // The added separator is '/' even where the path had a backslash. It also tells "/x" (dir "/")
  // from "x" (dir empty), which the form without the slash does not.
  if (slash) lib_ncat(dir, "/", 999);
  return 1;
}

// Splits a path that starts with '/' at its last '/': dir keeps the '/'.
void split_last_slash(const char *rest, char *dir, char *file) {
  const char *last = strrchr(rest, '/');
  if (!last) {
    dir[0] = 0;
    lib_ncpy(file, rest, 999);
    return;
  }
  // The + 1 keeps the slash in dir: "/a/b.htm" becomes "/a/" and "b.htm".
  lib_ncpy(dir, rest, (int)(last - rest) + 1 > 999 ? 999 : (int)(last - rest) + 1);
  lib_ncpy(file, last + 1, 999);
}
}  // namespace

int lib_path_split_slash(const char *path, char *dir, char *file) { return split_path(path, dir, file, true); }
int lib_path_split(const char *path, char *dir, char *file) { return split_path(path, dir, file, false); }

int lib_path_is_abs(const char *path) {
  if (!path || !path[0]) return 0;
  // path[0] is known to be set here, so path[1] is at worst the terminator. A colon in second
  // place stands for a drive, as in "c:x".
  return path[1] == ':' || path[0] == '/' || path[0] == '\\';
}

char *lib_path_last(const char *path, char *out) {
  char work[1000];
  lib_ncpy(work, path ? path : "", 999);
  // Trailing separators are stripped before the search, so "a/b/" gives "b"; a path made of
  // separators alone gives an empty string.
  int n = (int)strlen(work);
  while (n > 0 && (work[n - 1] == '/' || work[n - 1] == '\\')) work[--n] = 0;
  char *p = work + n;
  while (p > work && p[-1] != '/' && p[-1] != '\\') p--;
  lib_ncpy(out, p, 999);
  return out;
}

int lib_url_split_path(const char *url, char *host, char *path) {
  const char *u = url ? url : "";
  const char *h = strstr(u, "//");
  host[0] = 0;
  if (!h) {
    const char *s = strchr(u, '/');
    lib_ncpy(path, s ? s : "", 999);
    return 1;
  }
  h += 2;
  const char *s = strchr(h, '/');
  int hl = s ? (int)(s - h) : (int)strlen(h);
  lib_ncpy(host, h, hl > 999 ? 999 : hl);
  lib_ncpy(path, s ? s : "", 999);
  return 1;
}

int lib_url_split3(const char *url, char *host, char *dir, char *file) {
  const char *u = url ? url : "";
  if (strncasecmp(u, "http:", 5) == 0) u += 5;
  host[0] = dir[0] = file[0] = 0;
  if (strncmp(u, "//", 2) == 0) {
    u += 2;
    const char *s = strchr(u, '/');
    int hl = s ? (int)(s - u) : (int)strlen(u);
    lib_ncpy(host, u, hl > 999 ? 999 : hl);
    // With no path after the host, u now stands at the terminator and file becomes empty.
    u += hl;
  }
  if (u[0] == '/') {
    split_last_slash(u, dir, file);
  } else {
    lib_ncpy(file, u, 999);
  }
  return 1;
}

int lib_url_split4(const char *url, char *scheme, char *host, char *dir, char *file) {
  const char *u = url ? url : "";
  // The outputs are cleared first because the early returns below leave some of them unset.
  scheme[0] = host[0] = dir[0] = file[0] = 0;
  const char *h = strstr(u, "//");
  if (!h) return 0;
  int sl = (int)(h - u);
  lib_ncpy(scheme, u, sl > 999 ? 999 : sl);
  h += 2;
  const char *s = strchr(h, '/');
  if (!s) {
    s = strchr(h, '?');
    if (!s) {
      lib_ncpy(host, h, 999);
      // A bare host also returns 0, yet scheme and host are filled in; 1 means that a path or a
      // query followed.
      return 0;
    }
    int hl = (int)(s - h);
    lib_ncpy(host, h, hl > 999 ? 999 : hl);
    split_last_slash(s + 1, dir, file);
    return 1;
  }
  int hl = (int)(s - h);
  lib_ncpy(host, h, hl > 999 ? 999 : hl);
  split_last_slash(s, dir, file);
  return 1;
}

// ---- small helpers ----

char *lib_random_digits(char *out, int n) {
  // The digits come from the calling thread's generator, so they repeat for an equal seed. With n
  // of 0 or less out becomes an empty string.
  int i = 0;
  for (; i < n; i++) {
    int d = lib_rand() % 10;
    out[i] = (char)('0' + (d < 0 ? -d : d));
  }
  out[i > 0 ? i : 0] = 0;
  return out;
}

// Pads but never cuts, so out needs the larger of width and the text length, plus one byte: "ab"
// at width 5 gets three blanks.
char *lib_str_pad(const char *text, int width, char *out) {
  const char *t = text ? text : "";
  int n = (int)strlen(t);
  memcpy(out, t, (size_t)n);
  while (n < width) out[n++] = ' ';
  out[n] = 0;
  return out;
}

// Builds the ten-character form of a Unix listing; mode 0x1ED (octal 755) of a directory gives
// "drwxr-xr-x". A link wins over a directory when both flags are set.
char *lib_mode_text(int mode, int is_dir, int is_link, char *out) {
  out[0] = is_link ? 'l' : is_dir ? 'd' : '-';
  out[1] = (mode & 0x100) ? 'r' : '-';
  out[2] = (mode & 0x80) ? 'w' : '-';
  // The set-user-id bit takes the place of the execute mark whether or not execute is set;
  // set-group-id and sticky below work alike.
  out[3] = (mode & 0x800) ? 's' : (mode & 0x40) ? 'x' : '-';
  out[4] = (mode & 0x20) ? 'r' : '-';
  out[5] = (mode & 0x10) ? 'w' : '-';
  out[6] = (mode & 0x400) ? 's' : (mode & 0x08) ? 'x' : '-';
  out[7] = (mode & 0x04) ? 'r' : '-';
  out[8] = (mode & 0x02) ? 'w' : '-';
  out[9] = (mode & 0x200) ? 't' : (mode & 0x01) ? 'x' : '-';
  out[10] = 0;
  return out;
}

// A negative n, such as the result of a failed read, is handed back unchanged. Each LF gains a CR,
// even one that already has it; for mixed line ends use lib_eol_to_crlf.
int lib_lf_to_crlf(const char *bytes, int n, char *out) {
  if (n < 0) return n;
  int w = 0;
  for (int i = 0; i < n; i++) {
    if (bytes[i] == '\n') out[w++] = '\r';
    out[w++] = bytes[i];
  }
  return w;
}

int lib_crlf_to_lf(char *bytes, int n) {
  if (n < 0) return n;
  int w = 0;
  for (int i = 0; i < n; i++) {
    // A CR goes when an LF follows or when it is the last byte, so a pair cut between two blocks
    // still comes out as one LF. Other CRs stay. Working in place is possible because w never
    // passes i.
    if (bytes[i] == '\r' && (i + 1 == n || bytes[i + 1] == '\n')) continue;
    bytes[w++] = bytes[i];
  }
  return w;
}

// Stops at a zero byte or after n bytes, whichever comes first.
int lib_eol_to_crlf(const char *text, int n, char *out) {
  int w = 0;
  for (int i = 0; i < n && text[i]; i++) {
    char c = text[i];
    if (c == '\r') {
      out[w++] = '\r';
      out[w++] = '\n';
      // Skips the LF of a CR LF pair, so "a\rb\nc\r\n" yields three line ends, not four.
      if (i + 1 < n && text[i + 1] == '\n') i++;
    } else if (c == '\n') {
      out[w++] = '\r';
      out[w++] = '\n';
    } else {
      out[w++] = c;
    }
  }
  return w;
}
