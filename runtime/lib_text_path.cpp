// System texts, host and port texts, sort helpers, paths and word cursors.
#include "runtime/lib_text_path.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include "runtime/dmalloc.h"
#include "runtime/lib_file.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_split.h"

namespace {
inline bool is_sep(char c) { return c == '/' || c == '\\'; }
// Unlike isspace, this ignores the locale and takes negative char values.
inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
}  // namespace

// ---------------------------------------------------------------- zone names and system texts

char *lib_tzname(char *buf, int size) {
  if (!buf || size < 1) return buf;
  // tzset fills tzname from the TZ setting; entry 0 is the standard name, not the daylight one.
  tzset();
  lib_ncpy(buf, tzname[0] ? tzname[0] : "", size - 1);
  return buf;
}

// Reduces a zone name to its capitals: "Central Standard Time" gives "CST", while a numeric name
// such as "+03" gives an empty text.
char *lib_tzname_caps(char *buf, int size) {
  if (!buf || size < 1) return buf;
  char name[200];
  lib_tzname(name, sizeof name);
  int n = 0;
  for (const char *p = name; *p && n < size - 1; p++)
    if (*p >= 'A' && *p <= 'Z') buf[n++] = *p;
  buf[n] = 0;
  return buf;
}

namespace {
// Socket error numbers are kept in their Winsock form; their texts are the system's texts for
// the matching errno values.
int errno_of(int code) {
  static const struct {
    int wsa, err;
  } k_map[] = {
      {10004, EINTR},        {10009, EBADF},        {10013, EACCES},       {10014, EFAULT},
      {10022, EINVAL},       {10024, EMFILE},       {10035, EAGAIN},       {10036, EINPROGRESS},
      {10037, EALREADY},     {10038, ENOTSOCK},     {10039, EDESTADDRREQ}, {10040, EMSGSIZE},
      {10041, EPROTOTYPE},   {10042, ENOPROTOOPT},  {10043, EPROTONOSUPPORT}, {10045, EOPNOTSUPP},
      {10047, EAFNOSUPPORT}, {10048, EADDRINUSE},   {10049, EADDRNOTAVAIL}, {10050, ENETDOWN},
      {10051, ENETUNREACH},  {10052, ENETRESET},    {10053, ECONNABORTED}, {10054, ECONNRESET},
      {10055, ENOBUFS},      {10056, EISCONN},      {10057, ENOTCONN},     {10058, ESHUTDOWN},
      {10060, ETIMEDOUT},    {10061, ECONNREFUSED}, {10064, EHOSTDOWN},    {10065, EHOSTUNREACH},
  };
  for (const auto &m : k_map)
    if (m.wsa == code) return m.err;
  // A code outside the table is returned unchanged, so a plain errno value can be passed as well.
  return code;
}
}  // namespace

// Maps the code first, then takes the text: 10054 becomes ECONNRESET, "Connection reset by peer".
// strerrordesc_np gives null for an unknown number, which leaves buf empty.
char *lib_sys_errstr(int code, char *buf, int size) {
  if (!buf) return nullptr;
  if (size < 1) return buf;
  const char *text = strerrordesc_np(errno_of(code));
  lib_ncpy(buf, text ? text : "", size - 1);
  size_t len = strlen(buf);
  while (len > 0 && (buf[len - 1] == '\r' || buf[len - 1] == '\n')) buf[--len] = 0;
  return buf;
}

// The folder above the system folder is where the default ini file lives: /etc here.
int lib_sysdir_parent(char *buf, int size) {
  if (!buf || size < 1) return 0;
  lib_ncpy(buf, "/etc", size - 1);
  return static_cast<int>(strlen(buf));
}

char *lib_build_date(char *buf, int size) {
  if (!buf) return nullptr;
  // The text takes 20 characters, 11 for the date, a blank and 8 for the time; a buffer under 22
  // bytes gets an empty text, not a cut date.
  if (size < 22) {
    if (size > 0) buf[0] = 0;
    return buf;
  }
  lib_ncpy(buf, __DATE__ " " __TIME__, size - 1);
  return buf;
}

// Adds system and user time, each cut to steps of 65536 units or 6.5536 ms: one second of user
// time is 10000000 units, 152 steps, and comes out as 996 ms.
int lib_cpu_ms(void) {
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  // 100-ns units, then the same scaling as the 64-bit file times it was built around.
  auto units = [](const struct timeval &tv) {
    return static_cast<uint64_t>(tv.tv_sec) * 10000000u + static_cast<uint64_t>(tv.tv_usec) * 10u;
  };
  uint32_t k = static_cast<uint32_t>(units(ru.ru_stime) >> 16);
  uint32_t u = static_cast<uint32_t>(units(ru.ru_utime) >> 16);
  uint32_t sum = k + u;
  long long ms = static_cast<long long>(static_cast<double>(sum) * 0.0065536 * 1000.0);
  return static_cast<int>(ms & 0x7FFFFFFF);
}

// ---------------------------------------------------------------- host and port texts

int lib_addr_default(char *out, const char *host, int port, const char *setting) {
  lib_snprintf(out, 1000, "%s:%d", lib_nonnull(host), port);
  char s[1000];
  lib_ncpy(s, lib_nonnull(setting), 999);
  s[strcspn(s, ",")] = 0;
  if (strchr(s, '.')) lib_ncpy(out, s, 999);
  else lib_snprintf(out, 1000, "%s:%s", lib_nonnull(host), s);
  if (!strchr(out, ':')) lib_snprintf_cat(out, 1000, ":%d", port);
  return 1;
}

int lib_addr_port(int def, const char *setting) {
  if (!setting || !*setting) return def;
  char s[1000];
  lib_ncpy(s, setting, 999);
  s[strcspn(s, ",")] = 0;
  const char *colon = strchr(s, ':');
  if (colon) return atoi(colon + 1);
  if (strchr(s, '.')) return def;
  return atoi(s);
}

char *lib_host_domain(const char *host, char *out) {
  static const char *const k_short[] = {".com", ".bz", ".biz", ".net", ".info", ".ph"};
  host = lib_nonnull(host);
  int keep = 3;
  for (const char *tld : k_short)
    if (lib_stristr(host, tld)) keep = 2;
  const char *start = host;
  int dots = 0;
  for (const char *p = host + strlen(host); p > host; p--) {
    if (p[-1] == '.' && ++dots == keep) {
      start = p;
      break;
    }
  }
  lib_ncpy(out, start, 999);
  return out;
}

int lib_host_same_domain(const char *a, const char *b) {
  char da[1000], db[1000];
  return lib_stricmp(lib_host_domain(a, da), lib_host_domain(b, db)) == 0 ? 1 : 0;
}

char *lib_ip_prefix(const char *addr, char *out) {
  lib_ncpy(out, lib_nonnull(addr), 999);
  int dots = 0;
  for (char *p = out; *p; p++) {
    if (*p == '.' && ++dots == 3) {
      *p = 0;
      break;
    }
  }
  return out;
}

// ---------------------------------------------------------------- sort helpers

int lib_cmp_str(const void *a, const void *b) {
  // qsort passes the address of each element, and the elements are char pointers, hence the extra
  // dereference.
  return strcmp(lib_nonnull(*static_cast<char *const *>(a)), lib_nonnull(*static_cast<char *const *>(b)));
}

int lib_cmp_stri(const void *a, const void *b) {
  return lib_stricmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

int lib_cmp_int(const void *a, const void *b) {
  // a - b with the wrap-around of 32-bit arithmetic, without signed overflow.
  uint32_t d = static_cast<uint32_t>(*static_cast<const int *>(a)) - static_cast<uint32_t>(*static_cast<const int *>(b));
  return static_cast<int>(d);
}

void lib_array_reverse(void *base, int count, int size) {
  if (!base || count < 2 || size < 1) return;
  char *tmp = static_cast<char *>(DMALLOC(size));
  char *b = static_cast<char *>(base);
  size_t sz = static_cast<size_t>(size);
  for (int i = 0; i < count / 2; i++) {
    // Widened before multiplying, so the byte offset in a large array does not overflow int.
    char *x = b + static_cast<size_t>(i) * sz, *y = b + static_cast<size_t>(count - 1 - i) * sz;
    memcpy(tmp, x, sz);
    memcpy(x, y, sz);
    memcpy(y, tmp, sz);
  }
  DFREE(tmp);
}

// ---------------------------------------------------------------- paths

char *lib_path_backslash(char *path, int size) {
  // Works in place: separators become LIB_SEP, which is '/', and runs shrink to one, so
  // "\\srv\data//x" ends as "//srv/data/x".
  if (!path) return nullptr;
  char *p = path;
  if (is_sep(p[0]) && is_sep(p[1])) {  // keep a network-share prefix
    p[0] = p[1] = LIB_SEP;
    p += 2;
  }
  for (; *p; p++) {
    if (!is_sep(*p)) continue;
    *p = LIB_SEP;
    char *q = p + 1;
    while (is_sep(*q)) q++;
    if (q > p + 1) {
      // The tail includes the NUL, so the shortened text stays terminated.
      int tail = static_cast<int>(strlen(q)) + 1;
      safe_memmove(p + 1, q, tail, path, size, __FILE__, __LINE__);
    }
  }
  return path;
}

namespace {
// Next character of a path for comparison: separators read as '/', a run of them as one, and
// with trail set a final separator as the end.
int path_char(const char *&p, bool runs) {
  // p does not move at the end, so a further call returns 0 again. The runs flag governs both the
  // folding of runs and the dropping of a final separator.
  if (!*p) return 0;
  if (is_sep(*p)) {
    p++;
    if (runs) {
      while (is_sep(*p)) p++;
      if (!*p) return 0;
    }
    return '/';
  }
  return lib_fold_table[static_cast<unsigned char>(*p++)];
}
}  // namespace

// Ignores case, repeated separators and a final one: "A/B\" equals "a//b". A null argument gives
// 1, even when both are null.
int lib_path_cmp(const char *a, const char *b) {
  if (!a || !b) return 1;
  for (;;) {
    int ca = path_char(a, true), cb = path_char(b, true);
    if (ca != cb) return ca - cb;
    if (!ca) return 0;
  }
}

// Takes each separator singly, so "a//b" and "a/b" differ here when n is 3 or more. An n of 0 or
// less gives 0.
int lib_path_ncmp(const char *a, const char *b, int n) {
  if (!a || !b) return 1;
  for (int i = 0; i < n; i++) {
    int ca = path_char(a, false), cb = path_char(b, false);
    if (ca != cb) return ca - cb;
    if (!ca) return 0;
  }
  return 0;
}

// Adds or drops a separator at the seam: "/a/" with "/b" and "/a" with "b" both give "/a/b". An
// empty folder gets one too, so "b" becomes "/b". A result that is too long is cut.
char *lib_path_join(const char *folder, const char *name, char *out, int size) {
  if (!out || size < 1) return out;
  int max = size - 1, n = 0;
  auto put = [&](char c) {
    if (n < max) out[n++] = is_sep(c) ? LIB_SEP : c;
  };
  const char *f = lib_nonnull(folder);
  for (const char *p = f; *p; p++) put(*p);
  if (name) {
    bool folder_sep = *f && is_sep(f[strlen(f) - 1]);
    bool name_sep = is_sep(name[0]);
    if (folder_sep && name_sep) name++;
    else if (!folder_sep && !name_sep) put(LIB_SEP);
    for (const char *p = name; *p; p++) put(*p);
  }
  out[n] = 0;
  return out;
}

char *lib_path_absolute(const char *path, char *out, int size) {
  if (!out || size < 1) return out;
  path = lib_nonnull(path);
  // A leading separator or a drive form such as "c:" counts as absolute and is copied unchanged; a
  // relative path has its separators rewritten by the join. Parts such as ".." are not resolved.
  if (!is_sep(path[0]) && !(path[0] && path[1] == ':')) {
    char cwd[1000];
    cwd[0] = 0;
    lib_getcwd(cwd);
    return lib_path_join(cwd, path, out, size);
  }
  return lib_ncpy(out, path, size - 1);
}

// Removes the last extension in place: "/a/c.tar.gz" becomes "/a/c.tar". A leading dot counts too,
// so "/a/.x" becomes "/a/".
char *lib_path_strip_ext(char *path) {
  if (!path) return path;
  char *dot = strrchr(path, '.');
  if (!dot) return path;
  for (char *p = dot; *p; p++)
    if (is_sep(*p)) return path;  // the dot is in a folder name
  *dot = 0;
  return path;
}

// Returns 1 when a separator already stood at the end and 0 in all other cases, null included.
int lib_path_add_slash(char *path) {
  if (!path) return 0;
  size_t len = strlen(path);
  if (len == 0) {
    strcpy(path, "/");
    return 0;
  }
  if (is_sep(path[len - 1])) return 1;
  if (len == 1) return 0;
  path[len] = '/';
  path[len + 1] = 0;
  return 0;
}

char *lib_path_dir_slash(const char *folder, char *out) {
  // 998 characters leave room for the separator and the NUL in the 1000 bytes of out.
  lib_ncpy(out, lib_nonnull(folder), 998);
  size_t len = strlen(out);
  if (len > 0 && !is_sep(out[len - 1])) {
    out[len] = LIB_SEP;
    out[len + 1] = 0;
  }
  return out;
}

// Steps past the last '/', then past the last '\' in what is left: "a/b\c" goes to "b\c" and then
// "c". The result points into path.
const char *lib_path_base(const char *path) {
  if (!path) return nullptr;
  const char *p = path;
  const char *s = strrchr(p, '/');
  if (s) p = s + 1;
  s = strrchr(p, '\\');
  if (s) p = s + 1;
  return p;
}

// The cast to const selects the other overload; without it the function would call itself.
char *lib_path_base(char *path) { return const_cast<char *>(lib_path_base(static_cast<const char *>(path))); }

// Drops the last separator and what follows it: "/a/b" gives "/a", while "/b" and "b" give an
// empty text.
const char *lib_path_dir(const char *path, char *out, int size) {
  if (!path || !*path) return path;
  if (!out || size < 1) return out;
  lib_ncpy(out, path, size - 1);
  char *last = nullptr;
  for (char *p = out; *p; p++)
    if (is_sep(*p)) last = p;
  if (last) *last = 0;
  else out[0] = 0;
  return out;
}

// The search starts at the second character, so ".profile" has no extension. The dot is part of
// the result: "a.txt" gives ".txt".
const char *lib_path_ext(const char *name) {
  if (!name || !*name) return "";
  const char *dot = strrchr(name + 1, '.');
  return dot ? dot : "";
}

// Without an extension this form returns the end of name, not a literal, so the result still
// points into the caller's text.
char *lib_path_ext(char *name) {
  if (!name || !*name) return name ? name + strlen(name) : nullptr;
  char *dot = strrchr(name + 1, '.');
  return dot ? dot : name + strlen(name);
}

// ---------------------------------------------------------------- words and cursors

char *lib_str_trim(char *text) {
  // Leading white space is skipped by moving the returned pointer, so heap text must be freed
  // through the original one.
  if (!text) return text;
  size_t len = strlen(text);
  while (len > 0 && is_ws(text[len - 1])) text[--len] = 0;
  while (is_ws(*text)) text++;
  return text;
}

// Pass text first and null afterwards to go on from *rest: "a=b" split at '=' gives "a", then "b",
// then null. Separators are not merged, so "a==b" has an empty piece.
char *lib_str_split_at(char *text, int ch, char **rest) {
  char *s = text ? text : (rest ? *rest : nullptr);
  if (!s) return nullptr;
  char *at = strchr(s, ch);
  // strchr finds the terminator when ch is 0; without the test on ch, *rest would point behind the
  // text.
  if (at && ch) {
    *at = 0;
    if (rest) *rest = at + 1;
  } else if (rest) {
    *rest = nullptr;
  }
  return s;
}

char *lib_num_commas(char *text, int size) {
  if (!text) return text;
  int digits = 0;
  while (text[digits] >= '0' && text[digits] <= '9') digits++;
  int len = static_cast<int>(strlen(text));
  // Runs from right to left so that the remaining positions stay valid as the text grows:
  // "1234567" becomes "1234,567", then "1,234,567".
  for (int at = digits - 3; at > 0; at -= 3) {
    if (text[at] == ',') continue;
    if (len + 1 >= size - 1) break;
    memmove(text + at + 1, text + at, static_cast<size_t>(len - at) + 1);
    text[at] = ',';
    len++;
  }
  return text;
}

namespace {
// Skips n words, each ended by one blank (and with ws, by the white space after that blank).
char *after_words(char *out, const char *text, int n, bool ws) {
  const char *p = lib_nonnull(text);
  for (int i = 0; i < n; i++) {
    p = strchr(p, ' ');
    if (!p) {
      out[0] = 0;
      return out;
    }
    p++;
    if (ws)
      while (is_ws(*p)) p++;
  }
  return lib_ncpy(out, p, 999);
}
}  // namespace

// With n = 1, "a  b" leaves " b" here and "b" in the _ws form.
char *lib_str_after_words(char *out, const char *text, int n) { return after_words(out, text, n, false); }

char *lib_str_after_words_ws(char *out, const char *text, int n) { return after_words(out, text, n, true); }

// n counts from 1; a number outside the words found gives an empty text. The split writes NULs,
// hence the local copy, and its 99 slots hold 98 words and the closing null.
char *lib_str_word(char *out, const char *text, int n) {
  char copy[1000];
  char *vec[99];
  lib_ncpy(copy, lib_nonnull(text), 999);
  int count = lib_split(copy, vec, " \t\r\n", 99);
  if (n < 1 || n > count) {
    out[0] = 0;
    return out;
  }
  return lib_ncpy(out, vec[n - 1], 999);
}

namespace {
template <class Stop>
char *copy_until(const char **cursor, char *dst, int size, Stop stop) {
  // Stops at the stop test, the end of the text or a full dst. The cursor is left on the first
  // byte not copied, so a stop character is still to be skipped and a cut piece can be continued.
  // The result is the address of the NUL in dst.
  if (!dst || size < 1) return dst;
  const char *s = cursor && *cursor ? *cursor : "";
  int n = 0;
  while (*s && n < size - 1 && !stop(s)) dst[n++] = *s++;
  dst[n] = 0;
  if (cursor && *cursor) *cursor = s;
  return dst + n;
}
}  // namespace

char *lib_str_copy_until_char(const char **cursor, int ch, char *dst, int size) {
  return copy_until(cursor, dst, size, [ch](const char *s) { return *s == static_cast<char>(ch); });
}

char *lib_str_copy_until_any(const char **cursor, const char *set, char *dst, int size) {
  set = lib_nonnull(set);
  return copy_until(cursor, dst, size, [set](const char *s) { return strchr(set, *s) != nullptr; });
}

const char *lib_str_copy_until_str(const char **cursor, const char *find, char *dst, int size) {
  find = lib_nonnull(find);
  size_t fl = strlen(find);
  // An empty find does not match, so the copy then runs to the end of the text or of dst.
  copy_until(cursor, dst, size, [find, fl](const char *s) { return fl > 0 && strncmp(s, find, fl) == 0; });
  return cursor ? *cursor : nullptr;
}

int lib_str_skip_set(const char **cursor, const char *set) {
  if (!cursor || !*cursor) return 1;
  set = lib_nonnull(set);
  // The *s test must come first: strchr also finds the terminator of set, and the loop would run
  // past the end.
  const char *s = *cursor;
  while (*s && strchr(set, *s)) s++;
  *cursor = s;
  return *s ? 0 : 1;
}
