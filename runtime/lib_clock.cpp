// Platform tests, hex and UTF-8 helpers, the millisecond clock, handle counts and log stamps.
#include "runtime/lib_clock.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "runtime/dfopen.h"
#include "runtime/lib_date.h"
#include "runtime/lib_file.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_path.h"

// ---------------------------------------------------------------------------------------------
// Platform tests

int lib_os_is_nt(void) { return 0; }

// Answers 0 like the plain test above it, so code that branches on either one takes its non-NT
// path.
int lib_os_is_nt4plus(void) { return 0; }

// Returns a static buffer that callers share: the next call overwrites it, so a caller that keeps
// the text must copy it.
char *lib_system_drive(void) {
  static char drive[200];
  // The directory text is cut to its root: one starting with '/' becomes "/", and "C:\x" becomes
  // "C:".
  lib_sysdir_parent(drive, sizeof(drive));
  // A drive letter and its colon; a path without drives lives on the root.
  drive[drive[0] == '/' ? 1 : 2] = 0;
  return drive;
}

// The shell's open verb would start a desktop program; a daemon never does.
int lib_shell_open(const char *what) {
  lib_log_info("shell open of (%s) is not done on this platform\n", what ? what : "");
  return 0;
}

int lib_feof(FILE *f) { return feof(f); }

// Judges by the first character alone, so "yes", "Y" and "true" count as yes, while "1", "on", an
// empty text and NULL count as no.
int lib_yes_char(const char *text) {
  if (!text) return 0;
  int c = text[0];
  return c == 'y' || c == 'Y' || c == 't' || c == 'T';
}

int lib_nop_true(void) { return 1; }

static int option_word = 1;

int lib_set_option_word(int word) {
  option_word = word;
  return 1;
}

FILE *lib_fopen_mkdir(const char *path, const char *mode, int dir_mode) {
  FILE *f = dfopen(path, mode, __FILE__, __LINE__);
  // Only a missing path component is worth a second try; any other failure, such as a refused
  // permission, goes back to the caller at once with errno as the open left it.
  if (f || errno != ENOENT) return f;
  // The result is not looked at: if the folders could not be made, the second open fails and its
  // NULL tells the caller.
  lib_mkdir_path_cb(path, dir_mode, NULL, NULL, __FILE__, __LINE__);
  return dfopen(path, mode, __FILE__, __LINE__);
}

// ---------------------------------------------------------------------------------------------
// Separator copies

static char *path_map_copy(const char *path, char *out, char from, char to, int max) {
  // A negative max means no limit; otherwise at most max characters are copied, so out needs max +
  // 1 bytes. Each character lands at its own index, so path and out may be the same buffer.
  int i = 0;
  for (; path[i] && (max < 0 || i < max); i++) out[i] = path[i] == from ? to : path[i];
  out[i] = 0;
  return out;
}

char *lib_path_native_copy(const char *path, char *out) { return path_map_copy(path, out, '/', '\\', -1); }

char *lib_path_native_copy2(const char *path, char *out) { return path_map_copy(path, out, '/', '\\', -1); }

char *lib_path_forward_copy(const char *path, char *out) { return path_map_copy(path, out, '\\', '/', -1); }

// The limit of 999 characters plus the terminator fills exactly the 1000 bytes the header asks
// for; a longer path is cut.
char *lib_path_forward_copy2(const char *path, char *out) { return path_map_copy(path, out, '\\', '/', 999); }

// Keeps the first separator of each run, whichever kind it is, and drops the rest: "a/\b" becomes
// "a/b". A leading pair shrinks too, so "//host" comes out as "/host". The write index never
// passes the read index, so copying in place works.
char *lib_path_collapse_copy(const char *path, char *out) {
  int o = 0;
  for (int i = 0; path[i]; i++) {
    int sep = path[i] == '/' || path[i] == '\\';
    if (sep && o > 0 && (out[o - 1] == '/' || out[o - 1] == '\\')) continue;
    out[o++] = path[i];
  }
  out[o] = 0;
  return out;
}

// ---------------------------------------------------------------------------------------------
// UTF-8

int lib_utf8_char(const unsigned char *s, unsigned *code) {
  unsigned c = s[0];
  // The ranges leave out 0xC0 and 0xC1, which could only start overlong two-byte forms, and
  // everything above 0xF4, which lies past the last code point.
  int need = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
  if (!need) return 0;
  // The shift leaves the payload bits of the lead byte: mask 0x1F for one continuation byte, 0x0F
  // for two, 0x07 for three. For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
  unsigned value = c & (0x3F >> need);
  for (int i = 1; i <= need; i++) {
    // A terminating zero is no continuation byte, so a sequence cut off by the end of the string
    // stops here and nothing behind the terminator is read.
    if ((s[i] & 0xC0) != 0x80) return 0;
    value = value << 6 | (s[i] & 0x3F);
  }
  if ((need == 2 && value < 0x800) || (need == 3 && value < 0x10000) || (value >= 0xD800 && value <= 0xDFFF) ||
      value > 0x10FFFF)
    return 0;
  *code = value;
  return need + 1;
}

// Checks a counted buffer, so zero bytes inside it are plain ASCII and an empty one is valid. It
// is looser than lib_utf8_char: five- and six-byte forms, surrogates and values above 0x10FFFF
// pass.
int lib_utf8_valid(const unsigned char *bytes, int n) {
  int need = 0;      // continuation bytes still expected
  int first = 0;     // the next byte is the first continuation
  unsigned lead = 0;
  for (int i = 0; i < n; i++) {
    unsigned c = bytes[i];
    if (need == 0) {
      if (c < 0x80) continue;
      if ((c & 0xE0) == 0xC0) {
        if (c == 0xC0 || c == 0xC1) return 0;
        need = 1;
      } else if ((c & 0xF0) == 0xE0) {
        need = 2;
      } else if ((c & 0xF8) == 0xF0) {
        need = 3;
      } else if ((c & 0xFC) == 0xF8) {
        need = 4;
      } else if ((c & 0xFE) == 0xFC) {
        need = 5;
      } else {
        // A continuation byte with no lead before it lands here, as do 0xFE and 0xFF.
        return 0;
      }
      lead = c;
      first = 1;
      continue;
    }
    if ((c & 0xC0) != 0x80) return 0;
    if (first) {
      // These four tests refuse overlong forms: after such a lead, the first continuation byte
      // must carry at least one payload bit that the next shorter form could not hold. E0 80 80
      // fails because 0x80 lacks bit 0x20, while E0 A0 80 passes.
      if (lead == 0xE0 && !(c & 0x20)) return 0;
      if (lead == 0xF0 && !(c & 0x30)) return 0;
      if (lead == 0xF8 && !(c & 0x38)) return 0;
      if (lead == 0xFC && !(c & 0x3C)) return 0;
      first = 0;
    }
    need--;
  }
  // A sequence still waiting for bytes at the end of the buffer makes the whole text invalid.
  return need == 0;
}

// ---------------------------------------------------------------------------------------------
// Tokens

static int split_store(char **vec, int *n, int count, char *token) {
  // Holds back the last two slots, so vec takes at most count - 2 tokens and the closing NULL
  // fits. With count 5, three tokens are stored and the NULL goes to index 3.
  if (*n + 1 >= count - 1) return 0;
  vec[(*n)++] = token;
  return 1;
}

// Splits text in place at blanks, tabs and '=', writing terminators into it, so the tokens live
// only as long as text does. Each unquoted '=' becomes a token of its own: `a=b "c d"` gives a, =,
// b, c d. A full vec ends the split quietly with what it has so far. With count below 1, vec is
// not touched at all.
int lib_split_assign(char *text, char **vec, int count) {
  // The terminator that ends a name overwrites its '=' in text, so all the "=" tokens point to
  // this one static string instead; writing through one would change them all.
  static char equals[] = "=";
  int n = 0;
  char *p = text;
  if (count < 1) return 0;
  while (p && *p) {
    while (*p == ' ' || *p == '\t') p++;
    if (!*p) break;
    if (*p == '"') {
      char *start = ++p;
      while (*p && *p != '"') {
        // A backslash shields the next character, so \" does not close the token. The backslash
        // itself stays in the token.
        if (*p == '\\' && p[1]) p++;
        p++;
      }
      if (*p) *p++ = 0;
      if (!split_store(vec, &n, count, start)) break;
      continue;
    }
    if (*p == '=') {
      p++;
      if (!split_store(vec, &n, count, equals)) break;
      continue;
    }
    char *start = p;
    while (*p && *p != '=' && *p != ' ' && *p != '\t') p++;
    // Remembered before the terminator replaces the character; otherwise the '=' token could not
    // be added after the name.
    int at_equals = *p == '=';
    if (*p) *p++ = 0;
    if (!split_store(vec, &n, count, start)) break;
    if (at_equals && !split_store(vec, &n, count, equals)) break;
  }
  vec[n] = NULL;
  return n;
}

// ---------------------------------------------------------------------------------------------
// Hex

int lib_hex_digit_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

static int is_hex(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Reads up to the first character that is no hex digit: "1Fz" gives 31 and a text without digits
// gives 0. Beyond eight digits only the low 32 bits remain. NULL gives -1, which "FFFFFFFF" gives
// as well.
int lib_hex_to_int(const char *text) {
  if (!text) return -1;
  unsigned v = 0;
  for (; is_hex((unsigned char)*text); text++) v = v * 16 + (unsigned)lib_hex_digit_value(*text);
  return (int)v;
}

int lib_hex_digit_char(int value) { return "0123456789ABCDEF"[value & 15]; }

char *lib_hex_decode(const char *text, char *out, int *out_len) {
  int n = 0;
  for (int i = 0; text[i]; i += 2) {
    int hi = lib_hex_digit_value(text[i]);
    // A last digit without a partner is the high half of its byte: "4A5" decodes to 4A 50.
    int lo = text[i + 1] ? lib_hex_digit_value(text[i + 1]) : 0;
    out[n++] = (char)(hi * 16 + lo);
    // Stepping on by two from here would jump over the terminator.
    if (!text[i + 1]) break;
  }
  out[n] = 0;
  if (out_len) *out_len = n;
  return out;
}

// Stops at a whole byte when out runs short, and the text is always terminated if size is above 0.
// A size of 2 * n + 18 is enough for all n bytes.
char *lib_hex_encode(const unsigned char *bytes, int n, char *out, int size) {
  static const char digits[] = "0123456789abcdef";
  int o = 0;
  if (size <= 0) return out;
  for (int i = 0; i < n; i++) {
    if (o + 2 >= size) break;
    out[o++] = digits[bytes[i] >> 4];
    out[o++] = digits[bytes[i] & 15];
    // Ends the text once fewer than 20 bytes of out are left: with size 40, the eleventh byte
    // brings o to 22, leaves 18, and is the last one written.
    if (size - o < 20) break;
  }
  out[o] = 0;
  return out;
}

// The limits lie well above the units, so small counts keep their digits: 90000 stays "90000",
// 90001 becomes "90k", 5000000 is "5000k" and 5000001 is "5m". The division drops the remainder.
char *lib_num_short(int n, char *out) {
  if (n > 5000000)
    sprintf(out, "%dm", n / 1000000);
  else if (n > 90000)
    sprintf(out, "%dk", n / 1000);
  else
    sprintf(out, "%d", n);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Handle counts

namespace {
// The last place that opened or closed one handle. file is kept as a pointer, so it must outlive
// the table, as a __FILE__ literal does.
struct hcount_slot {
  const char *file;
  int line;
  int open;
};
}  // namespace

enum { HCOUNT_SLOTS = 2000 };
static hcount_slot hcount_table[HCOUNT_SLOTS];
static FILE *hcount_file;
// Set to 1 while a report is being written; a report that arrives meanwhile is dropped, not
// queued.
static std::atomic<int> hcount_busy;

int hcount_set_report(FILE *report) {
  hcount_file = report;
  return 1;
}

// Writes one line to the report file and the same text to the error log. The result is 0 whether
// or not anything was written.
int hcount_report(int handle, const char *file, int line, const char *message) {
  if (!hcount_file) return 0;
  int expect = 0;
  // The flag is taken without waiting, so a report raised from within this one, or by another
  // thread, returns at once instead of blocking or recursing.
  if (!hcount_busy.compare_exchange_strong(expect, 1)) return 0;
  char text[1200];
  char stamp[LIB_STAMP_SIZE];
  snprintf(text, sizeof(text), "hcount: %d %s %d %s", handle, file ? file : "", line,
           message ? message : "");
  if (handle >= 0 && handle < HCOUNT_SLOTS) {
    hcount_slot *s = &hcount_table[handle];
    // Names the earlier place only when it differs from the one reporting, so the lines from
    // hcount_report_open, which pass the slot's own line, come out without it.
    if (s->line != line && s->file)
      fprintf(hcount_file, "%s was (%s:%d)\n", lib_log_stamp(stamp), s->file, s->line);
  }
  fprintf(hcount_file, "%s %s\n", lib_log_stamp(stamp), text);
  lib_log_error("%s\n", text);
  fflush(hcount_file);
  hcount_busy.store(0);
  return 0;
}

int hcount_open(int handle, const char *file, int line) {
  if (handle < 0 || handle >= HCOUNT_SLOTS) return 1;
  if (!hcount_file) return 0;
  hcount_slot *s = &hcount_table[handle];
  // Must run before the slot is overwritten below, since hcount_report reads the earlier place
  // from it.
  if (s->open) hcount_report(handle, file, line, "is already open");
  s->open = 1;
  s->file = file;
  s->line = line;
  return 1;
}

int hcount_close(int handle, const char *file, int line) {
  if (handle < 0 || handle >= HCOUNT_SLOTS) return 1;
  if (!hcount_file) return 0;
  hcount_slot *s = &hcount_table[handle];
  if (!s->open) hcount_report(handle, file, line, "is already closed");
  s->open = 0;
  s->file = file;
  s->line = line;
  return 1;
}

// Leaves the slots as they are, so a second call lists the same handles again. Without a report
// file nothing is written.
int hcount_report_open(void) {
  for (int i = 0; i < HCOUNT_SLOTS; i++)
    if (hcount_table[i].open) hcount_report(i, hcount_table[i].file, hcount_table[i].line, "still open");
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Clock and stamps

static long long monotonic_ms(clockid_t id) {
  struct timespec ts;
  clock_gettime(id, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static long long ms_clock(clockid_t id) {
  // Starts one day in, so a value of 0 never means "now".
  static std::atomic<long long> base{0};
  long long now = monotonic_ms(id);
  // Both clocks share this base, so their values can be compared with each other. A base of 0
  // means not yet set.
  long long b = base.load(std::memory_order_relaxed);
  if (b == 0) {
    long long mine = now - 86400000LL;
    // A real base of 0 would read as unset, so it moves by one millisecond.
    if (mine == 0) mine = -1;
    // When another thread has set the base first, the failed exchange loads that thread's value
    // into b, and all threads count from the same base.
    if (!base.compare_exchange_strong(b, mine)) return now - b;
    return now - mine;
  }
  return now - b;
}

long long lib_ms_clock(void) { return ms_clock(CLOCK_MONOTONIC); }
long long lib_ms_clock_coarse(void) { return ms_clock(CLOCK_MONOTONIC_COARSE); }

static int stamp_iso;

int lib_log_stamp_iso(int flag) {
  stamp_iso = flag;
  return 1;
}

char *lib_log_stamp_at(char *out, time_t t, int hundredths, int iso) {
  struct tm tm;
  // A time that cannot be converted prints as zeros, "00 00:00:00" in the short form, so the
  // caller still gets a stamp.
  if (!localtime_r(&t, &tm)) memset(&tm, 0, sizeof(tm));
  if (iso)
    snprintf(out, LIB_STAMP_SIZE, "%04d-%02d-%02d %02d:%02d:%02d.%02d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, hundredths);
  else
    snprintf(out, LIB_STAMP_SIZE, "%02d %02d:%02d:%02d.%02d", tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
             hundredths);
  return out;
}

static time_t now_real(int *hundredths) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Ten million nanoseconds make one hundredth, so the result runs from 0 to 99 and fits the two
  // digits of a stamp.
  if (hundredths) *hundredths = (int)(ts.tv_nsec / 10000000);
  return ts.tv_sec;
}

static int now_local(struct tm *tm) {
  time_t t = now_real(NULL);
  return localtime_r(&t, tm) != NULL;
}

char *lib_log_stamp_iso_text(char *out) {
  int hs = 0;
  time_t t = now_real(&hs);
  return lib_log_stamp_at(out, t, hs, 1);
}

// Every log line takes a stamp: the coarse clock is read from memory, and the local-time
// conversion (which takes the C library's time-zone lock) runs once a second per thread.
char *lib_log_stamp(char *out) {
  static thread_local time_t seen_sec = -1;
  static thread_local int seen_iso = -1;
  static thread_local char head[LIB_STAMP_SIZE];
  static thread_local int head_len = 0;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  // Read once, so that the cached head and the form remembered for it agree even if another thread
  // switches the form meanwhile.
  int iso = stamp_iso;
  if (ts.tv_sec != seen_sec || iso != seen_iso) {
    lib_log_stamp_at(head, ts.tv_sec, 0, iso);
    // The cached head ends with the dot; the two digits and the terminator are written anew on
    // each call.
    head_len = (int)strlen(head) - 2;  // less the hundredths
    seen_sec = ts.tv_sec;
    seen_iso = iso;
  }
  int hs = (int)(ts.tv_nsec / 10000000);
  memcpy(out, head, (size_t)head_len);
  out[head_len] = (char)('0' + hs / 10);
  out[head_len + 1] = (char)('0' + hs % 10);
  out[head_len + 2] = 0;
  return out;
}

char *lib_time_hms_now(char *out) {
  struct tm tm;
  if (!now_local(&tm)) memset(&tm, 0, sizeof(tm));
  snprintf(out, LIB_STAMP_SIZE, "%02d %02d:%02d:%02d", tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

// On failure the result is a fixed text and out stays unwritten, so callers must use the returned
// pointer, not out.
char *lib_now_log_date(char *out) {
  static char bad[] = "LOCALTIMEnull";
  struct tm tm;
  if (!now_local(&tm)) return bad;
  int west = lib_tz_offset();
  char zone[20];
  // The offset counts seconds west of UTC: 18000 gives "-0500" and -3600 gives "0100", with no
  // plus sign.
  if (west > 0)
    snprintf(zone, sizeof(zone), "-%02d00", west / 3600);
  else
    snprintf(zone, sizeof(zone), "%02d00", -west / 3600);
  snprintf(out, 60, "%d %s %02d %02d:%02d:%02d %s", tm.tm_mday, lib_month_abbr(tm.tm_mon), tm.tm_year + 1900,
           tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
  return out;
}

char *lib_hms_text(char *out, int seconds) {
  if (seconds < 0) {
    // Padded to the eight characters of "00:00:00", so columns stay aligned.
    strcpy(out, "(now)   ");
    return out;
  }
  int h = seconds / 3600;
  // Longer spans show dashes. Hours above 99 widen the text: 360000 seconds give "100:00:00", and
  // the longest result needs 13 bytes with its terminator.
  if (h >= 100001) {
    strcpy(out, "--:--:--");
    return out;
  }
  sprintf(out, "%02d:%02d:%02d", h, (seconds / 60) % 60, seconds % 60);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The wide hash (it keys the message-id history: its values must never change)

int lib_hash_wide(const char *text, int n) {
  const unsigned char *b = (const unsigned char *)text;
  if (!b || !b[0]) return 0;
  unsigned h = 0xFFFFFFFFu;
  // n counts bytes and m the two-byte units left; the first unit is hashed even when n is below 2.
  int m = n >> 1;
  for (int i = 0;; i++) {
    // Units are built low byte first by arithmetic, so the value does not depend on the machine's
    // byte order. For "A" the unit is 0x41, h becomes 0xBD02FB41, and the result is 0x42FD04BF.
    unsigned w = b[2 * i] + 256u * b[2 * i + 1];
    if (w == 0) break;
    unsigned lo = ((h & 0xFFFF) ^ w) & 0xFFFF;
    lo = (lo ^ (lo >> 8)) & 0xFFFF;
    unsigned t = ((((h >> 16) ^ ((lo << 8) & 0xFFFF)) & 0xFFFF) << 16) | lo;
    h = (lo << 10) ^ t;
    // A zero in either place ends the text. In a text of odd length the terminator serves as the
    // high byte of the last unit.
    if (b[2 * i + 1] == 0 || b[2 * i + 2] == 0 || m < 2) break;
    m--;
  }
  // Absolute value of the signed word; the most negative value stays as it is.
  int r = (int)h;
  return r < 0 ? (int)(0u - h) : r;
}

// ---------------------------------------------------------------------------------------------
// Small texts

int lib_phone_digits(char *text) {
  // Squeezes out blanks and dashes in place, keeping a leading '+': "+12 34-5" becomes "+12345".
  // The text stays squeezed even when the answer is 0, and one with no digits at all passes.
  char *p = text;
  if (*p == '+') p++;
  char *o = p;
  for (char *s = p; *s; s++)
    if (*s != ' ' && *s != '-') *o++ = *s;
  *o = 0;
  for (char *s = p; *s; s++)
    if (*s < '0' || *s > '9') return 0;
  return 1;
}

char *lib_str_unescape_plus(const char *text, char *out) {
  int o = 0;
  if (!text) {
    out[0] = 0;
    return out;
  }
  // Stops after 990 characters, so out needs at most 991 bytes. A backslash takes the next
  // character as it is, so "a+b\+c" becomes "a b+c"; one at the very end is dropped.
  for (const char *p = text; *p && o < 990; p++) {
    if (*p == '+') {
      out[o++] = ' ';
    } else if (*p == '\\') {
      if (!p[1]) break;
      out[o++] = *++p;
    } else {
      out[o++] = *p;
    }
  }
  out[o] = 0;
  return out;
}

int lib_subject_part(const char *subject, char *name, char *file, int *part, int *total) {
  *part = 1;
  *total = 1;
  // These defaults stand on every return of 0, because the real values are stored only after all
  // the checks have passed.
  strcpy(file, "file.dat");
  name[0] = 0;
  if (!subject) return 0;
  int len = (int)strlen(subject);
  const char *r = strrchr(subject, '(');
  int opener = -1;
  int slash_seen = 0;
  // Walks back from the end to the last '/', then on to the nearest opening bracket before it: in
  // "file.rar (2/15)" that is index 9.
  for (int i = len - 1; i >= 0; i--) {
    char c = subject[i];
    if (!slash_seen) {
      if (c == '/') slash_seen = 1;
      continue;
    }
    if (c == '(' || c == '[') {
      opener = i;
      break;
    }
  }
  if (opener < 0) return 0;
  // The last '(' is preferred, unless the bracket found stands ten or more characters behind it.
  if (r && opener < (int)(r - subject) + 10) opener = (int)(r - subject);
  // Keeps the name and its terminator within the caller's 1000 bytes.
  if (opener > 990) return 0;
  int p = atoi(subject + opener + 1);
  const char *slash = strchr(subject + opener, '/');
  int t = slash ? atoi(slash + 1) : 0;
  // Part 0 is accepted, as in (0/15); the total must lie between 1 and 1000 and not be below the
  // part.
  if (p < 0 || t < p || t > 1000 || t <= 0) return 0;
  memcpy(name, subject, opener);
  name[opener] = 0;
  *part = p;
  *total = t;

  // The file name is the word around the last dot, so "my show s01.rar (2/15)" gives "s01.rar".
  // Without a dot it is the first word, and a blank name leaves file empty.
  const char *dot = strrchr(name, '.');
  const char *start;
  if (dot) {
    start = dot;
    while (start > name && start[-1] != ' ') start--;
  } else {
    start = name;
    while (*start == ' ') start++;
  }
  int k = 0;
  while (start[k] && start[k] != ' ' && k < 100) {
    file[k] = start[k];
    k++;
  }
  file[k] = 0;
  return 1;
}
