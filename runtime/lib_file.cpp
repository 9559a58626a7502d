// File opening, paths, time wrappers, console input, sizes, loads, copies, listings and folders.
#include "runtime/lib_file.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_date.h"
#include "runtime/lib_escape.h"
#include "runtime/lib_pair.h"
#include "runtime/lib_text.h"

// The macros pass the line of the call itself, so an open or close is reported at the place that
// made it and not at a shared wrapper.
#define LIB_FOPEN(path, mode) dfopen((path), (mode), __FILE__, __LINE__)
#define LIB_FCLOSE(f) dfclose((f), __FILE__, __LINE__)

static void sleep_ms(int ms) { usleep((useconds_t)ms * 1000); }

// ---------------------------------------------------------------------------------------------
// Opening

static std::atomic<int> fd_highest{0};

// Hands back path itself when it holds no backslash and buf otherwise, so the result lives no
// longer than the shorter-lived of the two. NULL comes back for a NULL path, or with ENAMETOOLONG
// when the text and its ending zero don't fit: a size of 10 takes 9 characters.
const char *lib_path_os(const char *path, char *buf, int size) {
  if (!path || !strchr(path, '\\')) return path;
  int n = (int)strlen(path);
  if (n >= size) {
    errno = ENAMETOOLONG;
    return NULL;
  }
  for (int i = 0; i <= n; i++) buf[i] = path[i] == '\\' ? '/' : path[i];
  return buf;
}

// Turns a mode string into open() flags and wraps the descriptor in a FILE. The letters after the
// first may come in any order, but reading stops at the first one that is not accepted, so in
// "wb?+" the plus is never seen. On failure it returns NULL with errno set.
FILE *lib_fopen_share(const char *path, const char *mode) {
  if (!path || !mode) {
    errno = EINVAL;
    return NULL;
  }
  int flags;
  int rw = 0;
  switch (mode[0]) {
    case 'r': flags = O_RDONLY; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return NULL;
  }
  // One counter for each group of letters. Of these only plus and del change how the file is
  // opened; the others just make a repeat end the scan.
  int plus = 0, bt = 0, del = 0, shortlived = 0, rs = 0, cn = 0;
  for (const char *p = mode + 1; *p; p++) {
    int *seen;
    switch (*p) {
      case '+': seen = &plus; break;
      case 'b': case 't': seen = &bt; break;
      case 'D': seen = &del; break;
      case 'T': seen = &shortlived; break;
      case 'R': case 'S': seen = &rs; break;
      case 'c': case 'n': seen = &cn; break;
      default: seen = NULL; break;
    }
    if (!seen || *seen) break;  // unknown letter, a repeat or the second of a pair ends it
    *seen = 1;
  }
  if (plus) {
    // The access mode is a field and not a set of separate bits, so the old value is cleared
    // before O_RDWR goes in. The create, truncate and append flags stay, which makes "w+" O_RDWR |
    // O_CREAT | O_TRUNC.
    flags = (flags & ~(O_RDONLY | O_WRONLY)) | O_RDWR;
    rw = 1;
  }
  char os_path[4096];
  path = lib_path_os(path, os_path, sizeof(os_path));
  if (!path) return NULL;
  // A file opened for writing is never reached through a link planted at its name: as root that
  // would overwrite or append to whatever the link names.
  if (flags & (O_WRONLY | O_RDWR)) flags |= O_NOFOLLOW;
  // O_CLOEXEC keeps the descriptor out of programs started later with exec. A newly created file
  // is open to its owner only, whatever the umask.
  int fd = open(path, flags | O_CLOEXEC, 0600);
  if (fd < 0) return NULL;
  // A temporary file goes away with its last descriptor.
  if (del) unlink(path);
  int high = fd_highest.load(std::memory_order_relaxed);
  // Raises the shared maximum without a lock. When another thread got in first, the failed
  // exchange reloads high, and the loop ends once the stored value is at least fd.
  while (fd > high && !fd_highest.compare_exchange_weak(high, fd)) {
  }
  // fdopen gets only the first letter and the plus; the extra letters have been dealt with by now.
  // Without a plus the second character is zero and ends the string early.
  char fmode[3] = {mode[0], (char)(rw ? '+' : 0), 0};
  FILE *f = fdopen(fd, fmode);
  if (!f) {
    // close() may overwrite errno, so fdopen's reason is kept across it.
    int err = errno;
    close(fd);
    errno = err;
  }
  return f;
}

int lib_fclose_raw(FILE *f, const char *file, int line) {
  (void)file;
  (void)line;
  return fclose(f);
}

// The descriptor number has to be read and counted before the close, because fileno() on a closed
// FILE is undefined.
int lib_fclose_counted(FILE *f) {
  hcount_close(fileno(f), __FILE__, __LINE__);
  return lib_fclose_raw(f, __FILE__, __LINE__);
}

// The highest descriptor lib_fopen_share has handed out so far; closing files does not lower it.
int lib_fd_max(void) { return fd_highest.load(); }

// ---------------------------------------------------------------------------------------------
// Time conversions

char *lib_asctime_r(const struct tm *tm, char *out) {
  // out must have room for 27 bytes. The usual text, such as "Thu Jan 01 00:00:00 1970" with its
  // newline, takes 25 and a zero. A NULL tm leaves an empty string.
  memset(out, 0, 27);
  if (!tm) return out;
  // The day is always two digits ("05"), unlike the C library's asctime.
  strftime(out, 27, "%a %b %d %H:%M:%S %Y\n", tm);
  return out;
}

// Local time, in the same format and with the same 27-byte buffer as lib_asctime_r. A NULL or
// unconvertible time gives an empty string, not NULL.
char *lib_ctime_r(const time_t *t, char *out) {
  struct tm tm;
  memset(out, 0, 27);
  if (!t || !localtime_r(t, &tm)) return out;
  return lib_asctime_r(&tm, out);
}

struct tm *lib_localtime_r(const time_t *t, struct tm *out) {
  return t ? localtime_r(t, out) : NULL;
}

// UTC needs no time zone: worked out here rather than by gmtime_r, which takes the C library's
// time-zone lock that every thread shares (each DATE reply and date header asks for it).
struct tm *lib_gmtime_r(const time_t *t, struct tm *out) {
  if (!t || !out) return NULL;
  // C division rounds toward zero, so times before 1970 need the correction below: -1 gives day 0
  // and second -1, which becomes day -1 and second 86399, that is 1969-12-31 23:59:59.
  long long days = (long long)*t / 86400, secs = (long long)*t % 86400;
  if (secs < 0) {
    secs += 86400;
    days--;
  }
  // Days since 0000-03-01 in 400-year eras of 146,097 days; March first puts the leap day last.
  long long z = days + 719468;
  // Subtracting 146096 first makes the division round down for negative z, so doe stays within 0
  // to 146096.
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. For time 0, z is 719468, era 4 and doe 135080,
  // so yoe is (135080 - 92 + 3 - 0) / 365 = 369 and doy comes to 306.
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March, and 153 days make up each run of five. Day 306 gives mp = 1532
  // / 153 = 10, which is January.
  long long mp = (5 * doy + 2) / 153;
  // January and February close the March-based year, so they belong to the next calendar year: 369
  // + 1600 + 1 = 1970.
  long long year = yoe + era * 400 + (mp >= 10 ? 1 : 0);
  // tm_year is an int counted from 1900. A 64-bit time can reach years beyond it, and those are
  // refused before out is touched.
  if (year - 1900 > INT_MAX || year - 1900 < INT_MIN) {
    errno = EOVERFLOW;
    return NULL;
  }
  static const int before_month[2][12] = {{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
                                          {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335}};
  int leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  memset(out, 0, sizeof *out);
  out->tm_year = (int)(year - 1900);
  out->tm_mon = (int)(mp < 10 ? mp + 2 : mp - 10);
  out->tm_mday = (int)(doy - (153 * mp + 2) / 5 + 1);
  out->tm_hour = (int)(secs / 3600);
  out->tm_min = (int)(secs / 60 % 60);
  out->tm_sec = (int)(secs % 60);
  // The second modulo keeps the weekday from going negative for early dates: day -5 gives -1, then
  // 6, a Saturday.
  out->tm_wday = (int)(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  out->tm_yday = before_month[leap][out->tm_mon] + out->tm_mday - 1;
  out->tm_zone = "GMT";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Paths

static int is_sep(int c) { return c == '/' || c == '\\'; }

// Counts only whole ".." components, with either separator: "a/../b..c/.." gives 2, while "..."
// and "b..c" give none. NULL counts as 0.
int lib_path_count_dotdot(const char *path) {
  int n = 0;
  if (!path) return 0;
  for (const char *p = path; *p; p++) {
    if (p[0] != '.' || p[1] != '.') continue;
    if (p != path && !is_sep(p[-1])) continue;
    if (p[2] && !is_sep(p[2])) continue;
    n++;
  }
  return n;
}

int lib_path_has_dotdot(const char *path) { return lib_path_count_dotdot(path) > 0; }

char *lib_strrchr(const char *text, int c) { return text ? (char *)strrchr(text, c) : NULL; }

// Works in place and drops a single separator, so "a//" becomes "a/" and "/" becomes an empty
// string. path must not be NULL.
char *lib_path_strip_slash2(char *path) {
  int n = (int)strlen(path);
  if (n > 0 && is_sep(path[n - 1])) path[n - 1] = 0;
  return path;
}

static int path_exists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// Returns 0 once the file is gone, also when it was never there, and 1 if it still can't be
// removed after about four seconds. It blocks the calling thread, trying again every 100 ms.
int lib_remove_wait(const char *path) {
  if (remove(path) == 0 || errno == ENOENT) return 0;
  long long t0 = lib_ms_clock();
  for (;;) {
    sleep_ms(100);
    if (!path_exists(path) || remove(path) == 0) return 0;
    if (lib_ms_clock() - t0 > 4000) return 1;
  }
}

// Returns 0 when renamed, 1 when the source is not there, and rename's own -1 after five seconds
// of tries. Callers should test for nonzero, as the two failures differ in sign.
int lib_rename_wait(const char *from, const char *to) {
  long long t0 = lib_ms_clock();
  for (;;) {
    int rc = rename(from, to);
    if (rc == 0) return 0;
    // With the source missing no later try could work, so the wait is cut short.
    if (!path_exists(from)) return 1;
    if (lib_ms_clock() - t0 >= 5000) return rc;
    sleep_ms(100);
  }
}

// Mode "w" empties a file that already exists, so this is not a way to update only a timestamp.
// Returns 1 on success.
int lib_touch(const char *path) {
  FILE *f = LIB_FOPEN(path, "w");
  if (!f) return 0;
  LIB_FCLOSE(f);
  return 1;
}

// Copies text while replacing each old_text, and returns 1 even when the output had to be cut; 0
// means only that size was not positive. An empty old_text matches nothing and text is copied as
// it is.
int lib_str_replace_all2(const char *text, char *out, int size, const char *old_text, const char *new_text) {
  int room = size;
  int nlen = (int)strlen(new_text);
  int olen = (int)strlen(old_text);
  int o = 0;
  if (size <= 0) return 0;
  const char *p = text;
  while (*p) {
    // Stops while a whole replacement and the ending zero still fit, also when the next step would
    // copy just one character. With size 10 and a two-letter new_text, plain text ends after 6
    // characters, when room is down to 4.
    if (room <= nlen + 2) break;
    if (olen > 0 && strncmp(p, old_text, olen) == 0) {
      int k = 0;
      for (; k < nlen && k < room - 1; k++) out[o++] = new_text[k];
      room -= nlen;
      p += olen;
    } else {
      out[o++] = *p++;
      room--;
    }
  }
  out[o] = 0;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Dates

int lib_time_parse_hms(const char *text, int *h, int *m, int *s) {
  *h = *m = *s = 0;
  // The parser writes zeros into the text to split it, so it works on a copy.
  char copy[191];
  snprintf(copy, sizeof(copy), "%s", text ? text : "");
  char *colon = strchr(copy, ':');
  if (colon) {
    *colon = 0;
    *h = atoi(copy);
    // atoi stops at the second colon, so the minutes of "34:56" read as 34 before the seconds are
    // looked for.
    char *rest = colon + 1;
    *m = atoi(rest);
    char *colon2 = strchr(rest, ':');
    if (colon2) *s = atoi(colon2 + 1);
    return 1;
  }
  // Without a colon the length decides: "09" is an hour, "0930" is 9 and 30. Lengths outside 2 to
  // 4 return 0 with all three outputs zero. No range is checked here; lib_zone_seconds does that
  // for itself.
  int n = (int)strlen(copy);
  if (n == 2) {
    *h = atoi(copy);
  } else if (n == 3) {
    copy[1] = 0;
    *h = atoi(copy);
  } else if (n == 4) {
    *m = atoi(copy + 2);
    copy[2] = 0;
    *h = atoi(copy);
  } else {
    return 0;
  }
  return 1;
}

// Gives the seconds to add to a local time to reach UTC, so zones west of Greenwich are positive.
// An unknown or NULL name gives 0, which can't be told apart from UTC.
int lib_zone_named(const char *zone) {
  char z[31];
  snprintf(z, sizeof(z), "%s", zone ? zone : "");
  for (char *p = z; *p; p++) *p = (char)tolower((unsigned char)*p);
  if (z[0] && !z[1]) {
    char c = z[0];
    if (c >= 'a' && c <= 'm') return -(c - 'a' + 1) * 3600;
    if (c >= 'n' && c <= 'y') return (c - 'n' + 1) * 3600;
    return 0;
  }
  // The search compares with a lower-cased name, so table names must be in lower case, and the
  // table must end with a row whose name is NULL.
  for (const lib_zone *row = lib_zone_table; row->name; row++)
    if (strcmp(row->name, z) == 0) return row->minutes_west * 60;
  return 0;
}

// Accepts a numeric offset or a name, with an optional sign that counts only for numbers. The
// result has the opposite sign to the written offset: "-0500" gives 18000 and "+0130" gives -5400.
int lib_zone_seconds(const char *zone) {
  if (!zone) return 0;
  int sign = 1;
  const char *p = zone;
  if (*p == '+') {
    p++;
  } else if (*p == '-') {
    sign = -1;
    p++;
  }
  if (isdigit((unsigned char)*p)) {
    int h, m, s;
    if (!lib_time_parse_hms(p, &h, &m, &s)) return 0;
    // Out of any zone's range (and of an int's, once in seconds): no zone.
    if (h < 0 || h > 99 || m < 0 || m > 99 || s < 0 || s > 99) return 0;
    return -(sign * (h * 3600 + m * 60 + s));
  }
  return lib_zone_named(p);
}

// Cuts the next token at any of seps; NULL when none is left.
static char *next_token(char **cursor, const char *seps) {
  // Separators at the front are skipped, so a run of spaces yields no empty tokens. The separator
  // ending a token is overwritten with zero, and the cursor moves past it for the next call.
  char *p = *cursor;
  while (*p && strchr(seps, *p)) p++;
  if (!*p) {
    *cursor = p;
    return NULL;
  }
  char *start = p;
  while (*p && !strchr(seps, *p)) p++;
  if (*p) *p++ = 0;
  *cursor = p;
  return start;
}

// Reads the fields in fixed order: optional weekday, day, month, year, time, then up to two zone
// tokens. A missing or unreadable field before the zones returns 0, while a failed conversion at
// the end returns mktime's -1.
time_t lib_date_parse_rfc822(const char *text) {
  char copy[200];
  snprintf(copy, sizeof(copy), "%s", text ? text : "");
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  const char *later = " \n\t";
  char *cur = copy;
  // The comma ends only the first token, so "Sun, 06 Nov 1994" and "Sun,06 Nov 1994" both split
  // after the weekday. If that token starts with a digit, there was no weekday and it is the day
  // itself.
  char *tok = next_token(&cur, ", \n\t");
  if (!tok) return 0;
  if (!isdigit((unsigned char)tok[0])) tok = next_token(&cur, later);
  if (!tok) return 0;
  tm.tm_mday = atoi(tok);
  if (tm.tm_mday == 0) return 0;
  tok = next_token(&cur, later);
  if (!tok) return 0;
  tm.tm_mon = lib_month_parse(tok);
  if (tm.tm_mon < 0) return 0;
  tok = next_token(&cur, later);
  if (!tok) return 0;
  int year = atoi(tok);
  // tm_year counts from 1900: 7 becomes 107 for 2007, 94 stays as it is, and 1994 becomes 94.
  if (year < 50)
    year += 100;
  else if (year > 200)
    year -= 1900;
  if (year == 0) return 0;
  tm.tm_year = year;
  tok = next_token(&cur, later);
  if (!tok || !lib_time_parse_hms(tok, &tm.tm_hour, &tm.tm_min, &tm.tm_sec)) return 0;
  // Two zone tokens are added together, so "GMT +0200" gives 0 - 7200. An unknown second token,
  // such as a name in brackets, adds 0.
  int sum = 0;
  tok = next_token(&cur, later);
  if (tok) sum += lib_zone_seconds(tok);
  tok = next_token(&cur, later);
  if (tok) sum += lib_zone_seconds(tok);
  // A total beyond 27 hours either way is taken as no zone at all.
  if (sum > 97200 || sum < -97200) sum = 0;
  // Hours and minutes may leave their normal range here, since mktime carries them into the day.
  // For -5400 the hour drops by 1 and the minute by 30, because / and % both keep the sign.
  tm.tm_hour += sum / 3600;
  tm.tm_min += (sum % 3600) / 60;
  // -1 lets mktime work out whether daylight saving applies.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  if (t == (time_t)-1 && tm.tm_year > 99) {
    tm.tm_hour += 2;
    t = mktime(&tm);
  }
  return t;
}

void lib_assert_fail(const char *file, int line) {
  lib_log_error("assertion failed in %s:%d", file, line);
  lib_abort(file, line);
}

// ---------------------------------------------------------------------------------------------
// Console input

namespace {
// Raw key presses without echo while it lives; the terminal is put back after.
struct raw_terminal {
  // Filled in only when standard input is a terminal, and read back only when active is set.
  struct termios saved;
  int active = 0;
  raw_terminal() {
    // With input from a pipe or file nothing is changed and active stays 0, so the destructor does
    // nothing either.
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0) return;
    struct termios raw = saved;
    // ICANON off delivers keys without waiting for Enter, ECHO off leaves the echo to the reader,
    // and ISIG off makes Ctrl-C arrive as byte 3 instead of a signal.
    raw.c_lflag &= ~(ICANON | ECHO | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active = tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0;
  }
  ~raw_terminal() {
    if (active) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  }
};
}  // namespace

// Returns the byte as 0 to 255, or -1 at end of input or on an error. A read broken off by a
// signal is simply started again.
static int read_key(void) {
  unsigned char c;
  for (;;) {
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

// Reads up to length characters, so buf needs length + 1 bytes for the ending zero. Reaching
// length ends the line without waiting for Enter. With mask set, stars are shown in place of the
// characters.
char *lib_console_read_line(char *buf, int length, int mask) {
  raw_terminal term;
  int n = 0;
  while (n < length) {
    int c = read_key();
    if (c < 0) break;  // end of input ends the line
    // The terminal no longer turns Ctrl-C into a signal, so it is raised here. If a handler
    // returns, reading goes on with the line as it was.
    if (c == 3) {
      raise(SIGINT);
      continue;
    }
    if (c == 8 || c == 127) {
      if (n > 0) {
        // Steps back, writes a blank over the character and steps back again. This happens only
        // when n > 0, so the prompt before the input is not erased.
        fputs("\b \b", stdout);
        fflush(stdout);
        n--;
      }
      continue;
    }
    if (c == '\r' || c == '\n') {
      fputc('\n', stdout);
      fflush(stdout);
      break;
    }
    // This byte is dropped along with the one after it, which would otherwise be taken as a typed
    // character.
    if (c == 224) {
      read_key();
      continue;
    }
    if (c < 128 && isprint(c)) {
      buf[n++] = (char)c;
      fputc(mask ? '*' : c, stdout);
      fflush(stdout);
    }
  }
  buf[n] = 0;
  return buf;
}

int lib_nop_true2(void) { return 1; }

static int (*hook3)(int, int, const char *, int);
static int hook4;
static int hook5;

int lib_set_hook3(int (*fn)(int, int, const char *, int)) {
  hook3 = fn;
  return 1;
}

int lib_set_hook4(int value) {
  hook4 = value;
  return 1;
}

int lib_set_hook5(int flag) {
  hook5 = !flag;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Sizes and attributes

long long lib_fsize(FILE *f, const char *file, int line) {
  lib_site_count(file, line);
  struct stat st;
  if (!f || fstat(fileno(f), &st) != 0) return -1;
  return (long long)st.st_size;
}

// Reports failure as 0, where lib_fsize gives -1, so an empty file and an error look the same.
// Both ask the system for the size, so bytes still in the FILE's write buffer are not counted.
long long lib_fsize_quiet(FILE *f) {
  struct stat st;
  if (!f || fstat(fileno(f), &st) != 0) return 0;
  return (long long)st.st_size;
}

long long lib_fd_size(int fd, const char *file, int line) {
  lib_site_count(file, line);
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  return (long long)st.st_size;
}

long long lib_file_size(const char *path, const char *file, int line) {
  lib_site_count(file, line);
  struct stat st;
  if (!path || dfstat(path, &st, file, line) != 0) return -1;
  return (long long)st.st_size;
}

long long lib_file_size_or0(const char *path) {
  struct stat st;
  if (!path || dfstat(path, &st, __FILE__, __LINE__) != 0) return 0;
  return (long long)st.st_size;
}

long long lib_file_size_or0b(const char *path) { return lib_file_size_or0(path); }

// Only bit 0x80 of mode matters: set means writable, clear means read-only. Clearing removes write
// permission from everyone but setting gives it to the owner alone, so 0664 made read-only is 0444
// and made writable again is 0644.
int lib_chmod(const char *path, int mode) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  mode_t m = st.st_mode & 07777;
  if (mode & 0x80)
    m |= S_IWUSR;
  else
    m &= ~(mode_t)(S_IWUSR | S_IWGRP | S_IWOTH);
  return chmod(path, m) == 0 ? 0 : -1;
}

int lib_fix_owner(const char *path) {
  (void)path;
  return 1;
}

// Returns the kilobytes open to ordinary users, without the blocks reserved for root, or -1 on
// failure.
long long lib_disk_free_kb(const char *path) {
  char probe[1000];
  snprintf(probe, sizeof(probe), "%s", path && *path ? path : ".");
  for (char *p = probe; *p; p++)
    if (*p == '\\') *p = '/';
  // The path itself may not exist yet: the nearest folder above it that does is on the same disk.
  for (;;) {
    struct statvfs sv;
    if (statvfs(probe, &sv) == 0) return (long long)sv.f_bavail * (long long)sv.f_frsize / 1024;
    // Only a missing path is worth retrying higher up; other errors would just hide the real
    // cause.
    if (errno != ENOENT && errno != ENOTDIR) return -1;
    // Climbs one folder per round: "/data/new/x", "/data/new", "/data", "/". A relative "a/b" goes
    // to "a" and then ".". Failing at "/" or "." ends the loop.
    char *slash = strrchr(probe, '/');
    if (!slash) {
      if (strcmp(probe, ".") == 0) return -1;
      strcpy(probe, ".");
    } else if (slash == probe) {
      if (!probe[1]) return -1;
      probe[1] = 0;
    } else {
      *slash = 0;
    }
  }
}

long long lib_disk_free_kb2(const char *path) { return lib_disk_free_kb(path); }

// ---------------------------------------------------------------------------------------------
// Whole files

int lib_file_load(const char *path, char **buf, long long *size) {
  if (!path || !buf) return 0;
  struct stat st;
  if (dfstat(path, &st, __FILE__, __LINE__) != 0) return 0;
  FILE *f = LIB_FOPEN(path, "rb");
  if (!f) return 0;
  long long n = (long long)st.st_size;
  if (n < 0 || n > 0x7FFFFFF0LL) {
    LIB_FCLOSE(f);
    return 0;
  }
  if (size) *size = n;
  // The extra zeroed byte ends the data, so a loaded text can be used as a string and an empty
  // file gives "".
  char *block = (char *)DCALLOC(1, n + 1);
  if (n > 0) dfread(block, 1, (size_t)n, f, __FILE__, __LINE__);
  if (ferror(f)) {
    DFREE(block);
    *buf = NULL;
    LIB_FCLOSE(f);
    return 0;
  }
  LIB_FCLOSE(f);
  *buf = block;
  return 1;
}

int lib_file_copy(const char *src, const char *dst, char *msg) { return lib_file_copy_ex(src, dst, msg, 0); }

// Returns 1 only if reading, writing, flushing and closing all worked. A copy that fails midway
// leaves a partial dst behind. msg needs 320 bytes: three texts of up to 100 characters plus the
// fixed words.
int lib_file_copy_ex(const char *src, const char *dst, char *msg, int make_dirs) {
  // The source is opened first, so a missing one does not create or empty dst.
  FILE *in = LIB_FOPEN(src, "rb");
  if (!in) {
    if (msg) sprintf(msg, "copy %.100s %.100s failed %.100s", src, dst, strerror(errno));
    return 0;
  }
  FILE *out = make_dirs ? lib_fopen_mkdir(dst, "wb", 0700) : LIB_FOPEN(dst, "wb");
  if (!out) {
    if (msg) sprintf(msg, "copy %.100s %.100s failed fout %.100s", src, dst, strerror(errno));
    LIB_FCLOSE(in);
    return 0;
  }
  std::vector<char> block(10000);
  int ok = 1;
  for (;;) {
    size_t n = dfread(block.data(), 1, block.size(), in, __FILE__, __LINE__);
    if (n == 0) {
      // A read error also ends the reads: the copy would be short.
      if (ferror(in)) {
        if (msg) sprintf(msg, "copy %.100s %.100s failed fin %.100s", src, dst, strerror(errno));
        ok = 0;
      }
      break;
    }
    if (dfwrite(block.data(), 1, n, out, __FILE__, __LINE__) != n) {
      if (msg) sprintf(msg, "copy %.100s %.100s failed fout %.100s", src, dst, strerror(errno));
      ok = 0;
      break;
    }
  }
  LIB_FCLOSE(in);
  // Buffered data may meet a full disk only here or at the close, so both results count. Testing
  // ok last keeps the first error's message while the flush and close still run.
  if (fflush(out) != 0 && ok) {
    if (msg) sprintf(msg, "copy %.100s %.100s failed fout %.100s", src, dst, strerror(errno));
    ok = 0;
  }
  if (LIB_FCLOSE(out) != 0 && ok) {
    if (msg) sprintf(msg, "copy %.100s %.100s failed fout %.100s", src, dst, strerror(errno));
    ok = 0;
  }
  return ok;
}

// Copies roughly the last n bytes of src, beginning at a line start. Without append an existing
// dst is removed first.
int lib_file_copy_tail(const char *src, const char *dst, long long n, int append) {
  FILE *in = LIB_FOPEN(src, "rb");
  if (!in) {
    lib_log_error("Cound not open (%s) %s", src, strerror(errno));
    return 0;
  }
  if (!append) remove(dst);
  FILE *out = LIB_FOPEN(dst, "ab");
  if (!out) {
    lib_log_error("Cound not open (%s) %s", dst, strerror(errno));
    LIB_FCLOSE(in);
    return 0;
  }
  long long start = lib_fsize_quiet(in) - n;
  if (start < 0) start = 0;
  fseeko(in, (off_t)start, SEEK_SET);
  char block[1000];
  // The starting point most likely falls inside a line, so the rest of that line is read and
  // dropped. At start 0 the first line is whole and is kept.
  if (start > 0) dfgets(block, 999, in, __FILE__, __LINE__);
  long long copied = 0;
  for (;;) {
    size_t got = dfread(block, 1, 999, in, __FILE__, __LINE__);
    if (got == 0) break;
    dfwrite(block, 1, got, out, __FILE__, __LINE__);
    copied += (long long)got;
    // A source that grows during the copy could keep the loop going, so it ends after more than
    // twice n. With n = 1000 that is after the third full block, at 2997 bytes.
    if (copied > 2 * n) break;
  }
  LIB_FCLOSE(in);
  LIB_FCLOSE(out);
  return 1;
}

// Returns 1 for equal contents and 0 for different ones, but also 0 when either file can't be
// opened.
int lib_file_compare(const char *a, const char *b) {
  FILE *fa = LIB_FOPEN(a, "rb");
  if (!fa) return 0;
  FILE *fb = LIB_FOPEN(b, "rb");
  if (!fb) {
    LIB_FCLOSE(fa);
    return 0;
  }
  char ba[999], bb[999];
  int same = 1;
  for (;;) {
    size_t na = dfread(ba, 1, sizeof(ba), fa, __FILE__, __LINE__);
    size_t nb = dfread(bb, 1, sizeof(bb), fb, __FILE__, __LINE__);
    // A read comes up short only at the end of a file or on an error, so unequal counts already
    // mean a difference and memcmp sees equal lengths.
    if (na != nb || memcmp(ba, bb, na) != 0) {
      same = 0;
      break;
    }
    if (na == 0) break;
  }
  LIB_FCLOSE(fa);
  LIB_FCLOSE(fb);
  return same;
}

// Returns 1 with a line stripped of its ending, or 0 with buf empty. lib_file_compare_text relies
// on that emptiness after the end. A line longer than size - 2 characters comes back in pieces
// over several calls.
int lib_file_next_line(FILE *f, char *buf, int size) {
  if (!f || size < 3) {
    if (buf && size > 0) buf[0] = 0;
    return 0;
  }
  buf[0] = 0;
  if (!dfgets(buf, size - 1, f, __FILE__, __LINE__)) {
    buf[0] = 0;
    return 0;
  }
  // Cuts at the first carriage return or newline, so files that differ only in line endings
  // compare as equal.
  buf[strcspn(buf, "\r\n")] = 0;
  return 1;
}

int lib_file_compare_text(const char *a, const char *b) {
  FILE *fa = LIB_FOPEN(a, "r");
  if (!fa) return 0;
  FILE *fb = LIB_FOPEN(b, "r");
  if (!fb) {
    LIB_FCLOSE(fa);
    return 0;
  }
  char la[1000], lb[1000];
  int same = 1;
  for (;;) {
    int ga = lib_file_next_line(fa, la, sizeof(la));
    int gb = lib_file_next_line(fb, lb, sizeof(lb));
    if (!ga && !gb) break;
    // Past the end of one file the other may only go on with empty lines.
    if ((!ga && lb[0]) || (!gb && la[0]) || (ga && gb && strcmp(la, lb) != 0)) {
      same = 0;
      break;
    }
  }
  LIB_FCLOSE(fa);
  LIB_FCLOSE(fb);
  return same;
}

// Counts reads rather than newlines: a last line without a newline counts, and a line of more than
// 999 characters counts more than once. *count is left alone on failure.
int lib_file_line_count(const char *path, int *count) {
  if (!count) return 0;
  FILE *f = LIB_FOPEN(path, "r");
  if (!f) return 0;
  char buf[1000];
  int n = 0;
  while (dfgets(buf, sizeof(buf), f, __FILE__, __LINE__)) n++;
  LIB_FCLOSE(f);
  *count = n;
  return 1;
}

// Looks only at the first word of the first line: "Subject: x" passes, while "Hello there: x"
// fails because a space comes before the colon.
int lib_file_is_header(const char *path) {
  FILE *f = LIB_FOPEN(path, "r");
  if (!f) return 0;
  char buf[1000];
  int yes = 0;
  if (dfgets(buf, sizeof(buf), f, __FILE__, __LINE__)) {
    for (char *p = buf; *p && !isspace((unsigned char)*p); p++) {
      if (*p == ':') {
        yes = 1;
        break;
      }
    }
  }
  LIB_FCLOSE(f);
  return yes;
}

// Loads "name: value" lines up to the first empty line. NULL means either that the file couldn't
// be opened or that it began with no header.
pair *lib_header_file_load(const char *path) {
  FILE *f = LIB_FOPEN(path, "r");
  if (!f) return NULL;
  pair *list = NULL;
  char line[1000];
  while (dfgets(line, 999, f, __FILE__, __LINE__)) {
    if (line[0] == '\r' || line[0] == '\n' || line[0] == 0) break;
    // An indented line continues the header before it. Its indent is replaced by one space, and
    // with no header yet it ends the reading.
    if (line[0] == ' ' || line[0] == '\t') {
      if (!list) break;
      char *p = line;
      while (*p == ' ' || *p == '\t') p++;
      pair_append_value(list, " ");
      pair_append_value(list, p);
      continue;
    }
    char *colon = strchr(line, ':');
    // A line without a colon is skipped among headers, but as the first line it shows that this is
    // no header block.
    if (!colon) {
      if (!list) break;
      continue;
    }
    *colon = 0;
    char *value = colon + 1;
    while (*value == ' ' || *value == '\t') value++;
    pair_add(&list, line, value, __FILE__, __LINE__, 1, 0);
  }
  LIB_FCLOSE(f);
  return list;
}

int lib_fclose(FILE *f) { return LIB_FCLOSE(f); }

// ---------------------------------------------------------------------------------------------
// Renames and folders

// rename() replaces the target atomically, so the target is never removed first: a crash
// between the two steps would lose both files.
int lib_rename_replace(const char *target, const char *source, char *msg, int size) {
  if (rename(source, target) == 0) return 1;
  // One more try after a short pause; only the second error reaches msg.
  sleep_ms(200);
  if (rename(source, target) == 0) return 1;
  if (msg && size > 0) snprintf(msg, size, "Failed to rename (%s)->(%s): %s", source, target, strerror(errno));
  return 0;
}

// Syncs the folder that holds path, not path itself, since a new or renamed entry may be lost in a
// crash until its folder is on disk. Returns 1 on success, or 0 with errno set.
int lib_fsync_dir(const char *path) {
  if (!path || !*path) {
    errno = EINVAL;
    return 0;
  }
  char os_path[1000];
  const char *p = lib_path_os(path, os_path, sizeof(os_path));
  if (!p) return 0;
  char folder[1000];
  if (snprintf(folder, sizeof(folder), "%s", p) >= (int)sizeof(folder)) {
    errno = ENAMETOOLONG;
    return 0;
  }
  char *slash = strrchr(folder, '/');
  // Cuts the last component: "a/f" gives "a", "/f" keeps its slash and gives "/", and a bare "f"
  // gives ".".
  if (slash == folder)
    folder[1] = 0;
  else if (slash)
    *slash = 0;
  else
    snprintf(folder, sizeof(folder), ".");
  int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  dfopen_raw(fd, DFOPEN_RAW_OPEN, __FILE__, __LINE__);
  int rc = fsync(fd);
  // The bookkeeping and close() can change errno, so fsync's value is carried past them.
  int err = errno;
  dfopen_raw(fd, DFOPEN_RAW_CLOSE, __FILE__, __LINE__);
  close(fd);
  errno = err;
  return rc == 0 ? 1 : 0;
}

// Flushes, syncs and closes, in that order: fsync reaches only data that has left the FILE's
// buffer. Run it before lib_file_commit_tmp, or a crash could leave the final name on a file whose
// data never reached the disk. A non-NULL f is closed on failure too and must not be used again.
int lib_file_finish_tmp(FILE *f, const char *file, int line) {
  if (!f) {
    errno = EINVAL;
    return 0;
  }
  int err = 0;
  if (fflush(f) != 0)
    err = errno ? errno : EIO;
  else if (fsync(fileno(f)) != 0)
    err = errno;
  // Catches a write that failed earlier, whose error a later successful flush does not report.
  if (!err && ferror(f)) err = EIO;
  // Cleared so that a failing close that sets no errno is reported as EIO and not with a stale
  // value.
  errno = 0;
  if (dfclose(f, file, line) != 0 && !err) err = errno ? errno : EIO;
  errno = err;
  return err ? 0 : 1;
}

int lib_file_commit_tmp(const char *tmp, const char *final_path, const char *file, int line) {
  if (!tmp || !final_path) {
    errno = EINVAL;
    return 0;
  }
  if (dfrename(tmp, final_path, file, line) != 0) return 0;
  // The new file is in place whether or not its folder can be synced.
  lib_fsync_dir(final_path);
  return 1;
}

// Writes the text to "<path>_new" and renames it over path, so readers see either the old contents
// or the new. The temporary file sits in the same folder because rename can't cross file systems.
int lib_file_replace_text(const char *path, const char *text, int dir_mode) {
  char tmp[1100];
  snprintf(tmp, sizeof tmp, "%s_new", path);
  FILE *f = lib_fopen_mkdir(tmp, "w", dir_mode);
  if (!f) return 0;
  // The result isn't needed here: a failed write marks the stream, and lib_file_finish_tmp checks
  // for that.
  fputs(text, f);
  if (!lib_file_finish_tmp(f, __FILE__, __LINE__) || !lib_file_commit_tmp(tmp, path, __FILE__, __LINE__)) {
    int err = errno;
    remove(tmp);
    errno = err;
    return 0;
  }
  return 1;
}

// Appends all of data or nothing. Returns 1 when written, 0 when the file is as before, and -1
// when part of the data stayed in it. fd must be at the end of the file, with no other writer
// adding to it meanwhile.
int lib_append_whole(int fd, const void *data, size_t len) {
  ssize_t n;
  do {
    n = write(fd, data, len);
  } while (n < 0 && errno == EINTR);
  if (n == (ssize_t)len) return 1;
  // A short write sets no errno, so a full disk is reported as the cause.
  int err = n < 0 ? errno : ENOSPC;
  struct stat st;
  // If nothing was written there is nothing to undo. Otherwise the partial piece is cut off the
  // end: 40 of 100 bytes written to a 500-byte file makes 540, which goes back to 500.
  int cut = n <= 0 || (fstat(fd, &st) == 0 && ftruncate(fd, st.st_size - n) == 0);
  errno = err;
  return cut ? 0 : -1;
}

// Deletes the files directly in folder and then folder itself. It does not go into subfolders, so
// one of those makes the final rmdir fail. total adds up the sizes of files removed, even if the
// whole fails. msg needs 1000 bytes.
int lib_dir_purge(const char *folder, char *msg, double *total) {
  if (total) *total = 0;
  if (msg) msg[0] = 0;
  char pattern[1100];
  snprintf(pattern, sizeof(pattern), "%s/*", folder);
  lib_dir *scan = NULL;
  dir_entry e;
  int ok = 1;
  if (lib_dir_open(&scan, pattern, &e, __FILE__, __LINE__)) {
    do {
      // In a do-while loop, continue goes to the condition, so the scan still moves on to the next
      // entry.
      if (!e.is_file) continue;
      char path[2100];
      snprintf(path, sizeof(path), "%s/%s", folder, e.name);
      if (remove(path) == 0) {
        if (total) *total += (double)e.size;
      } else {
        // The remaining files are still tried, so msg ends up describing the last failure.
        ok = 0;
        if (msg) snprintf(msg, 1000, "Fail (%.800s) %.150s", path, strerror(errno));
      }
    } while (lib_dir_next(scan, &e, __FILE__, __LINE__));
    lib_dir_close(&scan);
  }
  if (!ok) return 0;
  if (rmdir(folder) != 0) {
    if (msg) snprintf(msg, 1000, "Fail2 (%.800s) %.150s", folder, strerror(errno));
    return 0;
  }
  return 1;
}

struct lib_dir_node {
  dir_entry e;
  lib_dir_node *next;
};

// Reads the whole listing at once, sorts it oldest first and copies the first entry out. Returns 0
// when there are no entries, but *list is allocated even then and needs lib_dir_list_close.
int lib_dir_list_open(lib_dir_list **list, const char *path, dir_entry *entry) {
  lib_dir_list *l = (lib_dir_list *)DCALLOC(1, sizeof(lib_dir_list));
  *list = l;
  std::vector<lib_dir_node *> nodes;
  dir_entry e;
  if (lib_dir_open(&l->scan, path, &e, __FILE__, __LINE__)) {
    do {
      lib_dir_node *n = (lib_dir_node *)DMALLOC(sizeof(lib_dir_node));
      n->e = e;
      n->next = NULL;
      nodes.push_back(n);
    } while (lib_dir_next(l->scan, &e, __FILE__, __LINE__));
    lib_dir_close(&l->scan);
  }
  // The stable sort keeps entries with equal creation times in the order the scan gave them.
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const lib_dir_node *a, const lib_dir_node *b) { return a->e.created < b->e.created; });
  for (size_t i = 0; i + 1 < nodes.size(); i++) nodes[i]->next = nodes[i + 1];
  l->head = nodes.empty() ? NULL : nodes[0];
  l->cursor = l->head;
  return lib_dir_list_next(l, entry);
}

// Copies the entry under the cursor and moves on. At the end it returns 0 and leaves *entry
// unchanged.
int lib_dir_list_next(lib_dir_list *list, dir_entry *entry) {
  if (!list || !list->cursor) return 0;
  *entry = list->cursor->e;
  list->cursor = list->cursor->next;
  return 1;
}

int lib_dir_list_close(lib_dir_list **list) {
  if (!list || !*list) return 1;
  lib_dir_node *n = (*list)->head;
  while (n) {
    // The link is read before its node is freed.
    lib_dir_node *next = n->next;
    DFREE(n);
    n = next;
  }
  if ((*list)->scan) lib_dir_close(&(*list)->scan);
  DFREE(*list);
  *list = NULL;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Folders

static int is_unc(const char *path) { return path[0] == '\\' && path[1] == '\\'; }

// Returns 0 on success and -1 on failure, the reverse of the path functions below, which return 1
// and 0. A mode without permission bits becomes 0700.
int lib_mkdir(const char *path, int mode, const char *file, int line) {
  mode_t m = (mode & 07777) ? (mode_t)(mode & 07777) : 0700;
  // A share path (two backslashes, a server, a share) has no meaning here; taken as a local
  // path it would land at the file system's root.
  if (is_unc(path)) {
    errno = ENOENT;
    return -1;
  }
  char os_path[4096];
  const char *p = lib_path_os(path, os_path, sizeof(os_path));
  if (p && mkdir(p, m) == 0) return 0;
  int err = errno;
  // A folder that is already there counts as success, which lets the walk below run over existing
  // parents. A plain file of that name is still an error.
  if (err == EEXIST) {
    struct stat st;
    if (dfstat(p, &st, file, line) == 0 && S_ISDIR(st.st_mode)) return 0;
  }
  if (!is_unc(path)) lib_log_error("Failed to create dir %s:%d '%s', %s", file, line, path, strerror(err));
  errno = err;
  return -1;
}

// Walks the folders above the last component of path; skip_existing leaves out those that exist.
static int mkdir_walk(const char *path, int mode, int (*cb)(void *, const char *), void *user,
                      const char *file, int line, int skip_existing, char sep_back) {
  char copy[1000];
  if (!path || strlen(path) < 2) return 0;
  snprintf(copy, sizeof(copy), "%s", path);
  int unc = is_unc(copy);
  // A drive root, the two backslashes of a share and a leading separator are never folders; a
  // one-letter first folder ("a/b/f") is.
  int start = copy[1] == ':' ? 3 : unc ? 2 : 1;
  int result = 0;
  for (int i = start; copy[i]; i++) {
    if (!is_sep(copy[i])) continue;
    // The string is cut at each separator in turn, so "/a/b/f" gives "/a" and then "/a/b". The
    // last component is never made, as no separator follows it.
    copy[i] = 0;
    // In a share path the first component names the server, which can't be created as a folder.
    int server_part = unc && !strpbrk(copy + 2, "/\\");
    if (!server_part) {
      if (skip_existing && lib_is_dir2(copy)) {
        copy[i] = sep_back;
        continue;
      }
      // Each call overwrites the last result, so the return value tells about the deepest folder
      // tried. A parent that fails is not the end of the walk.
      result = lib_mkdir(copy, mode, file, line);
      if (result == 0 && cb) cb(user, copy);
    }
    copy[i] = sep_back;
  }
  return result == -1 ? 0 : 1;
}

int lib_mkdir_path_cb(const char *path, int mode, int (*cb)(void *user, const char *dir), void *user,
                      const char *file, int line) {
  return mkdir_walk(path, mode, cb, user, file, line, 0, '/');
}

int lib_mkdir_path_new_cb(const char *path, int mode, int (*cb)(void *user, const char *dir), void *user,
                          const char *file, int line) {
  return mkdir_walk(path, mode, cb, user, file, line, 1, '/');
}

int lib_mkdir_parents(const char *path, int mode) {
  return mkdir_walk(path, mode, NULL, NULL, __FILE__, __LINE__, 0, '/');
}

// Makes the parents and then path itself. The walk's result can be ignored: if a parent is really
// missing, the last lib_mkdir fails too.
int lib_mkdir_all(const char *path, int mode) {
  if (!path || strlen(path) < 2) return 0;
  mkdir_walk(path, mode, NULL, NULL, __FILE__, __LINE__, 0, '/');
  return lib_mkdir(path, mode, __FILE__, __LINE__) == 0;
}

// Changes the folders above path, nearest first, and at most two of them whatever depth says. For
// "/a/b/f" with depth 2 those are "/a/b" and "/a". The result is that of the last folder changed,
// or 1 if there was none.
int lib_path_dirs_readonly(const char *path, int on, int depth) {
  char copy[1000];
  snprintf(copy, sizeof(copy), "%s", path);
  int rc = 1;
  for (int level = 0; level < depth && level < 2; level++) {
    char *slash = NULL;
    for (char *p = copy; *p; p++)
      if (is_sep(*p)) slash = p;
    if (!slash) break;
    *slash = 0;
    rc = lib_chmod(copy, on ? 0 : 0x80) == 0;
  }
  return rc;
}

int lib_is_dir2(const char *path) {
  struct stat st;
  return path && dfstat(path, &st, __FILE__, __LINE__) == 0 && S_ISDIR(st.st_mode);
}

int lib_is_file(const char *path) {
  struct stat st;
  return path && dfstat(path, &st, __FILE__, __LINE__) == 0 && S_ISREG(st.st_mode);
}

int lib_stat_probe(const char *path) {
  struct stat st;
  dfstat(path, &st, __FILE__, __LINE__);
  return 0;
}

// The working folder belongs to the whole process, so this changes how relative paths resolve in
// every thread.
int lib_chdir(const char *path) { return chdir(path) == 0 ? 0 : -1; }

// buf needs 101 bytes: a longer path is cut to its first 100 without notice, and a failed getcwd
// gives an empty string.
char *lib_getcwd(char *buf) {
  char full[4096];
  if (!getcwd(full, sizeof(full))) full[0] = 0;
  size_t n = strnlen(full, 100);
  memcpy(buf, full, n);
  buf[n] = 0;
  return buf;
}
