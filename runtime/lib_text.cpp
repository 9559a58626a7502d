// Log hooks, checked copies, the fold table, bounded copies and formats, small helpers, strbuf.
#include "runtime/lib_text.h"

#include <atomic>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "runtime/dmalloc.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_escape.h"

// ---------------------------------------------------------------- log hooks

namespace {
// Text helpers: logging through two replaceable hooks, memory copies that abort when they would
// leave their buffer, ASCII case handling, bounded string functions and a growing buffer. The
// hooks are shared atomics, and log calls return 0 until one is set. Two conventions for limits
// coexist: an n, as in lib_ncpy, is the highest index written, so the buffer needs n + 1 bytes,
// while a size counts the whole buffer. A strbuf goes from strbuf_new through the adding functions
// to strbuf_free.
std::atomic<log_hook_fn> g_log_error{nullptr};
std::atomic<log_hook_fn> g_log_info{nullptr};

// The hooks are printf-style functions without a va_list form, so the text is formatted here
// and handed over as one "%s" argument.
int log_through(log_hook_fn fn, const char *fmt, va_list ap) {
  if (!fn || !fmt) return 0;
  char text[4000];
  // Messages longer than 3999 bytes are cut here.
  vsnprintf(text, sizeof text, fmt, ap);
  return fn("%s", text);
}
}  // namespace

// Returns the hook just set, not the previous one; null switches error logging off. The release
// store pairs with the acquire load in lib_vlog_error, so a thread that sees the hook also sees
// what was written before it was set.
log_hook_fn lib_set_log_fn(log_hook_fn fn) {
  g_log_error.store(fn, std::memory_order_release);
  return fn;
}

log_hook_fn lib_set_log_fn2(log_hook_fn fn) {
  g_log_info.store(fn, std::memory_order_release);
  return fn;
}

int lib_vlog_error(const char *fmt, va_list ap) {
  return log_through(g_log_error.load(std::memory_order_acquire), fmt, ap);
}

int lib_vlog_info(const char *fmt, va_list ap) {
  return log_through(g_log_info.load(std::memory_order_acquire), fmt, ap);
}

int lib_log_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = lib_vlog_error(fmt, ap);
  va_end(ap);
  return r;
}

int lib_log_info(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = lib_vlog_info(fmt, ap);
  va_end(ap);
  return r;
}

// ---------------------------------------------------------------- checked copies

namespace {
// The destination range [dst, dst + count) must lie inside [start, start + size).
bool copy_fits(const void *dst, int count, const void *start, int size) {
  // Negative values must go before the casts below, which would turn them into huge unsigned
  // numbers.
  if (count < 0 || size < 0) return false;
  uintptr_t d = reinterpret_cast<uintptr_t>(dst), s = reinterpret_cast<uintptr_t>(start);
  if (d < s) return false;
  uintptr_t room = s + static_cast<uintptr_t>(size);
  if (d > room) return false;
  // Comparing with the room left avoids computing d + count, which could wrap. With start 1000,
  // size 10 and dst 1006, a count of 4 passes and 5 fails.
  return static_cast<uintptr_t>(count) <= room - d;
}
}  // namespace

namespace {
void check_copy(const char *what, void *dst, const void *src, int count, const void *start, int size,
                const char *file, int line) {
  if (copy_fits(dst, count, start, size)) return;
  lib_log_error("%s: failed dst=%p src=%p bytes=%d start=%p bfsz=%d %s:%d", what, dst, src, count, start, size,
                lib_nonnull(file), line);
  // The abort gets this file's position; the caller's file and line appear only in the message
  // logged before it.
  lib_abort(__FILE__, __LINE__);
}
}  // namespace

void *safe_memcpy(void *dst, const void *src, int count, const void *start, int size, const char *file,
                  int line) {
  check_copy("safe_memcpy", dst, src, count, start, size, file, line);
  // With a count of 0 memcpy is not called, so src may then be null.
  if (count > 0) memcpy(dst, src, static_cast<size_t>(count));
  return dst;
}

// The same range check as safe_memcpy, but source and destination may overlap.
void *safe_memmove(void *dst, const void *src, int count, const void *start, int size, const char *file,
                   int line) {
  check_copy("safe_memmove", dst, src, count, start, size, file, line);
  if (count > 0) memmove(dst, src, static_cast<size_t>(count));
  return dst;
}

// ---------------------------------------------------------------- fold table

namespace {
struct fold_init {
  unsigned char t[256];
  // Runs at compile time. Only A to Z change, so 'A' (65) maps to 97, and bytes from 128 up map to
  // themselves.
  constexpr fold_init() : t() {
    for (int i = 0; i < 256; i++) t[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + ('a' - 'A') : i);
  }
};
constexpr fold_init k_fold{};
}  // namespace

// The macros spell out all 256 entries as constants, so the table is ready before any dynamic
// initialisation runs.
const unsigned char lib_fold_table[256] = {
#define F(i) k_fold.t[i]
#define F8(i) F(i), F(i + 1), F(i + 2), F(i + 3), F(i + 4), F(i + 5), F(i + 6), F(i + 7)
#define F64(i) F8(i), F8(i + 8), F8(i + 16), F8(i + 24), F8(i + 32), F8(i + 40), F8(i + 48), F8(i + 56)
    F64(0), F64(64), F64(128), F64(192)
#undef F64
#undef F8
#undef F
};

// The cast keeps the index in range when a negative char is passed: -1 reads entry 255.
int lib_fold_char(int c) { return lib_fold_table[static_cast<unsigned char>(c)]; }

// ---------------------------------------------------------------- small helpers

const char *lib_nonnull(const char *text) { return text ? text : ""; }

int lib_int_or_zero(const int *p) { return p ? *p : 0; }

int lib_min(int a, int b) { return a < b ? a : b; }

// Counts 16 bytes at a time, one counter per lane, and finishes the rest singly. For n = 5000 the
// first batch covers 255 * 16 = 4080 bytes, the second 57 * 16 = 912, and the last loop 8.
long long lib_count_byte(const char *p, long long n, char c) {
  typedef unsigned char bytes16 __attribute__((vector_size(16)));
  const bytes16 want = (bytes16){} + (unsigned char)c;
  long long count = 0, i = 0;
  while (n - i >= 16) {
    // A lane's counter holds at most 255 matches: sum the lanes before it can wrap.
    bytes16 lanes = {};
    for (int step = 0; step < 255 && n - i >= 16; step++, i += 16) {
      bytes16 v;
      // memcpy lets p have any alignment.
      memcpy(&v, p + i, 16);
      // A matching lane compares to all ones, which is -1, so subtracting it adds one to the
      // counter.
      lanes -= (bytes16)(v == want);
    }
    for (int k = 0; k < 16; k++) count += lanes[k];
  }
  for (; i < n; i++) count += p[i] == c;
  return count;
}

// Takes the address of a pointer of any type, passed as void *. The pointer must be null or come
// from the tracked allocator.
void lib_free_null(void *address_of_pointer) {
  if (!address_of_pointer) return;
  void **p = static_cast<void **>(address_of_pointer);
  if (*p) DFREE(*p);
  *p = nullptr;
}

// The old text is freed before the new one is copied, so text must not point into it. A null text
// leaves *p null.
char *lib_strdup_replace(char **p, const char *text) {
  if (*p) DFREE(*p);
  *p = text ? DSTRDUP(text) : nullptr;
  return *p;
}

// An unset variable and one set to nothing both give "".
const char *lib_getenv(const char *name) {
  const char *v = name ? getenv(name) : nullptr;
  return v ? v : "";
}

char *lib_str_set(char **p, const char *text) { return lib_strdup_replace(p, text); }

int lib_str_append_heap(char **p, const char *text) {
  size_t old = *p ? strlen(*p) : 0, add = text ? strlen(text) : 0;
  char *n = static_cast<char *>(DREALLOC(*p, old + add + 1));
  // *p is assigned only after success, so on failure the caller keeps its old pointer.
  if (!n) return 0;
  if (add) memcpy(n + old, text, add);
  n[old + add] = 0;
  *p = n;
  return 1;
}

// ---------------------------------------------------------------- bounded copies

char *lib_ncpy(char *dst, const char *src, int n) {
  // A null source is fatal here; lib_ncpy_nullok treats it as empty text.
  if (!src) {
    lib_log_error("ABORTING DUE TO NULL PARAMTER TO NCPY");
    lib_abort(__FILE__, __LINE__);
  }
  if (n < 0) return dst;
  size_t len = strnlen(src, static_cast<size_t>(n));
  memmove(dst, src, len);
  dst[len] = 0;
  // Index n is written even for short text, so dst must hold n + 1 bytes. Copying "abc" with n =
  // 999 writes indexes 0 to 3 and 999.
  dst[n] = 0;
  return dst;
}

char *lib_ncpy_fast(char *dst, const char *src, int n) { return lib_ncpy(dst, src, n); }

char *lib_ncpy_nullok(char *dst, const char *src, int n) { return lib_ncpy(dst, src ? src : "", n); }

// n limits the total length, not the part added: "abc" plus "defg" with n = 5 gives "abcde". A
// null src adds nothing.
char *lib_ncat(char *dst, const char *src, int n) {
  if (n < 0) return dst;
  size_t have = strnlen(dst, static_cast<size_t>(n));
  if (src && have < static_cast<size_t>(n)) {
    size_t add = strnlen(src, static_cast<size_t>(n) - have);
    memmove(dst + have, src, add);
    have += add;
  }
  dst[have] = 0;
  dst[n] = 0;
  return dst;
}

char *lib_ncat_size(char *buf, const char *src, int size) {
  if (size < 1) return buf;
  size_t have = strnlen(buf, static_cast<size_t>(size));
  if (have >= static_cast<size_t>(size - 1)) return buf;
  // Passes the room left without the terminator. With size 8 and "abc" present that is 4, so
  // lib_ncpy's last write is buf[7].
  lib_ncpy(buf + have, src, size - 1 - static_cast<int>(have));
  return buf;
}

// Returns the length stored, not the length wanted: 25 characters into size 10 give 9. Bad
// arguments and format errors give -1.
int lib_vformat(char *buf, int size, const char *fmt, va_list ap) {
  if (!buf || !fmt || size < 1) return -1;
  int r = vsnprintf(buf, static_cast<size_t>(size), fmt, ap);
  if (r < 0) {
    buf[0] = 0;
    return -1;
  }
  if (r >= size) {
    buf[size - 1] = 0;
    return size - 1;
  }
  return r;
}

int lib_snprintf(char *buf, int size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = lib_vformat(buf, size, fmt, ap);
  va_end(ap);
  return r;
}

int lib_bsnprintf(char *buf, int size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = lib_vformat(buf, size, fmt, ap);
  va_end(ap);
  return r;
}

// Unlike lib_vformat, reports truncation as -1 although the part that fits is kept. With size 10
// and "abcdef" present, adding "xyz" returns 3, while "wxyz" leaves "abcdefwxy" and returns -1. A
// buffer already full gives 0.
int lib_snprintf_cat(char *buf, int size, const char *fmt, ...) {
  if (!buf || !fmt || size <= 0) return -1;
  int len = static_cast<int>(strnlen(buf, static_cast<size_t>(size)));
  if (len >= size - 1) return 0;
  int room = size - 1 - len;
  va_list ap;
  va_start(ap, fmt);
  int r = vsnprintf(buf + len, static_cast<size_t>(room) + 1, fmt, ap);
  va_end(ap);
  if (r < 0) {
    buf[len] = 0;
    return -1;
  }
  if (r <= room) return r;
  buf[size - 1] = 0;
  return -1;
}

// Without printf: idle readers format their read time-outs with it, and printf's deep frames
// would touch again the stack pages an idle thread gave back.
char *lib_itoa(int n, char *buf) {
  char digits[11];
  int k = 0;
  // Negating as unsigned also works for the smallest int: -2147483648 becomes 2147483648. With
  // sign and terminator, buf needs up to 12 bytes.
  unsigned v = n < 0 ? 0u - (unsigned)n : (unsigned)n;
  // Digits come out lowest first and are copied back in reverse. The body runs at least once, so 0
  // gives "0".
  do {
    digits[k++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  int at = 0;
  if (n < 0) buf[at++] = '-';
  while (k) buf[at++] = digits[--k];
  buf[at] = 0;
  return buf;
}

const char *lib_str_nullok(const char *text) {
  lib_stack_check("nullok");
  return text ? text : "";
}

// ---------------------------------------------------------------- case and trimming

char *lib_str_upper(char *text) {
  if (!text) return text;
  for (char *p = text; *p; p++)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  return text;
}

// Works on the view's length, so embedded NULs are kept; only A to Z change.
std::string lib_lower(std::string_view text) {
  std::string out(text);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

char *lib_str_lower(char *text) {
  lib_stack_check("nullok");
  if (!text) return text;
  for (char *p = text; *p; p++)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  return text;
}

int lib_str_has_upper(const char *text) {
  for (const char *p = lib_nonnull(text); *p; p++)
    if (*p >= 'A' && *p <= 'Z') return 1;
  return 0;
}

namespace {
// Copies text without leading and trailing characters of the set, at most max characters.
char *trim_copy(const char *text, char *out, const char *set, int max) {
  // strchr also finds the set's terminating NUL, so the skip loop below tests *s first; otherwise
  // it would run past the end of the text.
  const char *s = lib_nonnull(text);
  while (*s && strchr(set, *s)) s++;
  size_t len = strlen(s);
  while (len > 0 && strchr(set, s[len - 1])) len--;
  // The limit applies after trimming, and out must hold max + 1 bytes.
  if (len > static_cast<size_t>(max)) len = static_cast<size_t>(max);
  memcpy(out, s, len);
  out[len] = 0;
  return out;
}
}  // namespace

char *lib_str_trim_blanks(const char *text, char *out) { return trim_copy(text, out, " \t", 990); }

// Strips any mix of blanks and quotes from both ends, paired or not; quotes inside the text stay.
char *lib_str_trim_quotes(const char *text, char *out) { return trim_copy(text, out, " \t\"", 990); }

// Text that does not begin with a quote is only copied. "a b" in quotes followed by more text
// gives a b; without a closing quote just the opening one is dropped. out needs 1000 bytes.
char *lib_str_unquote(const char *text, char *out) {
  lib_ncpy(out, lib_nonnull(text), 999);
  if (out[0] == '"') {
    char *end = strchr(out + 1, '"');
    size_t len = end ? static_cast<size_t>(end - (out + 1)) : strlen(out + 1);
    memmove(out, out + 1, len);
    out[len] = 0;
  }
  return out;
}

char *lib_file_name_safe(const char *text, char *out) {
  const char *s = lib_nonnull(text);
  const char *slash = strrchr(s, '/'), *back = strrchr(s, '\\');
  // Whichever separator comes last wins, so a/b\c d.txt is reduced to c d.txt and then becomes
  // c_d.txt.
  if (slash && (!back || slash > back)) s = slash + 1;
  else if (back) s = back + 1;
  int i = 0;
  for (; s[i] && i < 999; i++) {
    char c = s[i];
    // Works byte by byte, so a two-byte UTF-8 character becomes two underscores.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    out[i] = ok ? c : '_';
  }
  out[i] = 0;
  return out;
}

void lib_sleep_ms(int ms) {
  if (ms <= 0) return;
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // nanosleep stores the time left in ts when a signal interrupts it, so the loop sleeps only the
  // remainder.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

// ---------------------------------------------------------------- strbuf

strbuf *strbuf_new(int increment) {
  if (increment < 1) increment = 1;
  strbuf *b = static_cast<strbuf *>(DCALLOC(1, sizeof(strbuf)));
  // capacity leaves out the terminator, so every text block is one byte larger than capacity.
  b->text = static_cast<char *>(DMALLOC(increment + 1));
  b->text[0] = 0;
  b->capacity = increment;
  b->length = 0;
  b->increment = increment;
  return b;
}

strbuf *strbuf_new_default(void) { return strbuf_new(1000); }

void strbuf_free(strbuf *buf) {
  if (!buf) return;
  DFREE(buf->text);
  DFREE(buf);
}

// Keeps length <= capacity and the text terminated. bytes must not point into the buffer's own
// text, which growing frees before the new bytes are copied.
int strbuf_add(strbuf *buf, const char *bytes, int n) {
  if (n <= 0) return buf->length;
  if (buf->length + n > buf->capacity) {
    int grow = buf->length + n - buf->capacity;
    if (buf->increment > grow) grow = buf->increment;
    // Grows by the largest of the shortfall, the increment and four times the capacity. At
    // capacity 1000 and length 990, adding 20 bytes raises the capacity to 5000.
    if (4 * buf->capacity > grow) grow = 4 * buf->capacity;
    int cap = buf->capacity + grow;
    char *t = static_cast<char *>(DMALLOC(cap + 1));
    if (!t) lib_abort(__FILE__, __LINE__);
    memcpy(t, buf->text, static_cast<size_t>(buf->length));
    DFREE(buf->text);
    buf->text = t;
    buf->capacity = cap;
  }
  memcpy(buf->text + buf->length, bytes, static_cast<size_t>(n));
  buf->length += n;
  buf->text[buf->length] = 0;
  return buf->length;
}

int strbuf_append(strbuf *buf, const char *text) {
  return strbuf_add(buf, lib_nonnull(text), static_cast<int>(strlen(lib_nonnull(text))));
}

int strbuf_putc(strbuf *buf, int c) {
  // The common case stores the byte directly; a full buffer goes through strbuf_add to grow.
  if (buf->length < buf->capacity) {
    buf->text[buf->length++] = static_cast<char>(c);
    buf->text[buf->length] = 0;
    return buf->length;
  }
  char ch = static_cast<char>(c);
  return strbuf_add(buf, &ch, 1);
}

int strbuf_printf(strbuf *buf, const char *fmt, ...) {
  // One call adds at most 999 characters; longer output is cut, however much room the buffer has.
  char scratch[1000];
  va_list ap;
  va_start(ap, fmt);
  int r = lib_vformat(scratch, sizeof scratch, fmt, ap);
  va_end(ap);
  if (r <= 0) return buf->length;
  return strbuf_add(buf, scratch, r);
}

// The buffer still owns the returned text, and the pointer goes stale once the buffer grows or is
// freed.
char *strbuf_text(strbuf *buf) {
  buf->text[buf->length] = 0;
  return buf->text;
}
