// A bounded formatter with conversions of its own, and the print log around it.
#include "runtime/printk.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <array>

#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/thread.h"

namespace {

// The output cursor: characters past the room are dropped one by one.
struct out_buf {
  char *p;
  // Callers set this to one less than the buffer size, and n never passes it, so p[n] stays free
  // for the terminator.
  int room;
  int n;
  void put(char c) {
    if (n < room) p[n++] = c;
  }
  // A zero or negative count adds nothing.
  void pad(int count, char c) {
    while (count-- > 0 && n < room) p[n++] = c;
  }
  void text(const char *s, int len) {
    for (int i = 0; i < len && n < room; i++) p[n++] = s[i];
  }
};

// Pads on the left to the width, then writes the text.
void put_padded(out_buf &o, const char *s, int len, int width, char pad) {
  if (width > len) o.pad(width - len, pad);
  o.text(s, len);
}

// Builds the number backwards from the end of scratch: digits, then zeros up to the precision,
// then sign or prefix. The value 47 in base 16 with precision 4 gives "002f".
void put_number(out_buf &o, unsigned long long v, bool negative, int base, bool upper, const char *prefix,
                int width, int precision, char pad) {
  const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Large enough for the longest case: 64 bits need at most 22 octal digits, the precision is held
  // to 24, and sign or prefix adds two more at most.
  char scratch[32];
  int at = (int)sizeof scratch;
  if (precision > 24) precision = 24;
  // The test comes after the first digit so that zero still prints as "0".
  do {
    scratch[--at] = digits[v % (unsigned)base];
    v /= (unsigned)base;
  } while (v && at > 0);
  while ((int)sizeof scratch - at < precision && at > 0) scratch[--at] = '0';
  if (negative && at > 0) scratch[--at] = '-';
  if (prefix) {
    for (int i = (int)strlen(prefix) - 1; i >= 0 && at > 0; i--) scratch[--at] = prefix[i];
  }
  put_padded(o, scratch + at, (int)sizeof scratch - at, width, pad);
}

// Visible form writes control characters as ^X and bytes from 128 up with an M- prefix, so 0x81
// becomes "M-^A". The other form writes backslash escapes, so 0x85 becomes "\x85"; it adds no
// surrounding quotes.
void put_bytes(out_buf &o, const char *s, int len, bool visible) {
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < len; i++) {
    unsigned c = (unsigned char)s[i];
    if (visible && c >= 128) {
      o.put('M');
      o.put('-');
      c -= 128;
    }
    if (!visible && (c == '"' || c == '\\')) {
      o.put('\\');
      o.put((char)c);
    } else if (c < 32 || (c >= 127 && c <= 159)) {
      if (visible) {
        if (c == '\t') {
          o.put('\t');
        } else {
          o.put('^');
          // Flipping bit 6 maps 1 to 'A' and 127 to '?'.
          o.put((char)(c ^ 0x40));
        }
      } else {
        o.put('\\');
        switch (c) {
          case 8: o.put('b'); break;
          case 9: o.put('t'); break;
          case 10: o.put('n'); break;
          case 12: o.put('f'); break;
          default:
            o.put('x');
            o.put(hex[c >> 4]);
            o.put(hex[c & 15]);
        }
      }
    } else {
      o.put((char)c);
    }
  }
}

thread_local char t_time_text[50];
// One buffer per thread, so text in it lasts only until the same thread formats into it again.
thread_local char t_s_text[50];
constexpr int k_error_text = 512;
thread_local th_lazy<std::array<char, k_error_text>> t_error_text;

// The text of error number, without its line end, into out.
void error_text_into(int number, char *out, int size) {
  // The name itself is not printed; a null result only shows that the number is unknown.
  const char *name = strerrorname_np(number);
  if (!name) {
    // The cast through unsigned keeps a negative number to eight digits: -1 prints as 0xFFFFFFFF,
    // not sixteen digits.
    snprintf(out, (size_t)size, "Unknown error 0x%08lX", (unsigned long)(unsigned)number);
    return;
  }
  char scratch[k_error_text];
  // The GNU form may return a constant string and leave scratch untouched, so the returned pointer
  // must be used.
  const char *text = strerror_r(number, scratch, sizeof scratch);
  snprintf(out, (size_t)size, "%s", text);
  char *cut = strrchr(out, '\n');
  if (cut) *cut = 0;
  cut = strrchr(out, '\r');
  if (cut) *cut = 0;
}

// The print log.
char *g_buf = nullptr;
int g_size = 0;
int g_cursor = 0;
FILE *g_file = nullptr;
bool g_exit_registered = false;

// Flushes before closing, since the flush needs the file open. Standard streams stay open, and a
// file known to dfopen is closed through its own macro.
void printk_at_exit() {
  printk_flush();
  if (g_file && g_file != stdout && g_file != stderr) {
    if (dfopen_name_of(g_file))
      DFCLOSE(g_file);
    else
      fclose(g_file);
  }
  // With no file set, a later printk returns early instead of writing to a closed stream.
  g_file = nullptr;
}

}  // namespace

const char *printk_local_time(void) {
  time_t now = time(NULL);
  struct tm tm;
  if (!localtime_r(&now, &tm)) {
    t_time_text[0] = 0;
    return t_time_text;
  }
  snprintf(t_time_text, sizeof t_time_text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return t_time_text;
}

// The result is a per-thread buffer that the next call on the same thread overwrites.
const char *printk_error_text(int number, int system) {
  (void)system;  // one error table serves both on this platform
  auto &out = t_error_text.get();
  error_text_into(number, out.data(), (int)out.size());
  return out.data();
}

// Returns the characters stored, not the length the full text would need as snprintf does: "hello"
// into size 5 stores "hell" and returns 4. Once the room is used up, the rest of the format is not
// read and its arguments are not fetched.
int printk_vformat(char *out, int size, const char *fmt, va_list ap) {
  if (!out || size < 1) return -1;
  out_buf o{out, size - 1, 0};
  if (!fmt) fmt = "";
  const char *f = fmt;
  while (*f && o.n < o.room) {
    if (*f != '%') {
      o.put(*f++);
      continue;
    }
    f++;
    char pad = ' ';
    if (*f == '0') {
      pad = '0';
      f++;
    }
    int width = 0;
    if (*f == '*') {
      width = va_arg(ap, int);
      f++;
    } else {
      while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
    }
    int precision = 0;
    if (*f == '.') {
      f++;
      if (*f == '*') {
        precision = va_arg(ap, int);
        f++;
      } else {
        while (*f >= '0' && *f <= '9') precision = precision * 10 + (*f++ - '0');
      }
    }
    // Larger values could not show anyway, as the output holds fewer than size characters.
    // Negative ones pass through and act as if absent.
    if (width > size) width = size;
    if (precision > size) precision = size;
    char c = *f;
    if (!c) {
      o.put('%');
      break;
    }
    f++;
    switch (c) {
      case 'd': {
        int v = va_arg(ap, int);
        // Widening before the negation lets the smallest int, -2147483648, give its magnitude
        // without overflow.
        unsigned long long mag = v < 0 ? (unsigned long long)(-(long long)v) : (unsigned long long)v;
        put_number(o, mag, v < 0, 10, false, nullptr, width, precision, pad);
        break;
      }
      case 'u': put_number(o, va_arg(ap, unsigned), false, 10, false, nullptr, width, precision, pad); break;
      case 'o': put_number(o, va_arg(ap, unsigned), false, 8, false, nullptr, width, precision, pad); break;
      case 'x': put_number(o, va_arg(ap, unsigned), false, 16, false, nullptr, width, precision, pad); break;
      case 'X': put_number(o, va_arg(ap, unsigned), false, 16, true, nullptr, width, precision, pad); break;
      case 'p':
        put_number(o, (uintptr_t)va_arg(ap, void *), false, 16, true, "0x", width, precision, pad);
        break;
      case 'c': {
        char ch = (char)va_arg(ap, int);
        put_padded(o, &ch, 1, width, pad);
        break;
      }
      case 's': {
        const char *s = va_arg(ap, const char *);
        if (!s) s = "(null)";
        int len = (int)strlen(s);
        // Precision 0 counts as no limit, so "%.0s" prints the whole string. The string must be
        // terminated even when a precision is given, because strlen runs first.
        if (precision > 0 && precision < len) len = precision;
        put_padded(o, s, len, width, pad);
        break;
      }
      case 'I': {
        uint32_t addr = va_arg(ap, uint32_t);
        // Reads the bytes in memory order, so an address in network order prints correctly
        // whatever the host byte order.
        const unsigned char *b = (const unsigned char *)&addr;
        char text[16];
        int len = snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        put_padded(o, text, len, width, pad);
        break;
      }
      case 'm':
      case 'M': {
        char s[k_error_text];
        // errno is read only when this conversion is reached, so the caller must not disturb it
        // before formatting.
        error_text_into(errno, s, (int)sizeof s);
        put_padded(o, s, (int)strlen(s), width, pad);
        break;
      }
      case 'S': {
        int v = va_arg(ap, int);
        if (v == 0)
          snprintf(t_s_text, sizeof t_s_text, "None");
        else
          snprintf(t_s_text, sizeof t_s_text, "Unknown %d", v);
        put_padded(o, t_s_text, (int)strlen(t_s_text), width, pad);
        break;
      }
      case 't': {
        const char *s = printk_local_time();
        put_padded(o, s, (int)strlen(s), width, pad);
        break;
      }
      case 'q':
      case 'v': {
        const char *s = va_arg(ap, const char *);
        int len;
        if (!s) {
          s = "(null)";
          len = 6;
        } else if (pad == '0' && precision > 0) {
          // The '0' flag with a precision makes the length exact, so zero bytes inside the data
          // are printed too; the caller must supply that many readable bytes. Width has no effect
          // on q and v.
          len = precision;
        } else {
          len = (int)strlen(s);
          if (precision > 0 && precision < len) len = precision;
        }
        put_bytes(o, s, len, c == 'v');
        break;
      }
      case '%': o.put('%'); break;
      default:
        // An unknown conversion is echoed as written and takes no argument.
        o.put('%');
        o.put(c);
    }
  }
  out[o.n] = 0;
  return o.n;
}

int printk_snprintf(char *out, int size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = printk_vformat(out, size, fmt, ap);
  va_end(ap);
  return n;
}

int printk_init(int size, FILE *file) {
  if (!g_exit_registered) {
    g_exit_registered = true;
    atexit(printk_at_exit);
  }
  char *buf = size > 0 ? (char *)(g_buf ? DREALLOC(g_buf, size) : DMALLOC(size)) : nullptr;
  // On failure, or with a size below 1, the earlier buffer, size and file stay in use.
  if (!buf) {
    fprintf(stderr, "printk_init: allocation failed\n");
    return 0;
  }
  g_buf = buf;
  g_size = size;
  g_cursor = 0;
  g_file = file ? file : stderr;
  return 1;
}

// Returns the characters formatted, or the remaining room if nothing could be printed, which is 0
// before printk_init.
int printk(const char *fmt, ...) {
  int room = g_size - g_cursor;
  if (!g_file || !fmt || !g_buf || room <= 1) return room;
  va_list ap;
  va_start(ap, fmt);
  int n = printk_vformat(g_buf + g_cursor, room, fmt, ap);
  va_end(ap);
  if (n > 0) g_cursor += n;
  // Flushing after each message puts the cursor back to 0, so the next one has the whole buffer.
  printk_flush();
  return n;
}

int printk_flush(void) {
  if (g_file && g_buf && g_cursor > 0) {
    dfwrite(g_buf, 1, (size_t)g_cursor, g_file, __FILE__, __LINE__);
    fflush(g_file);
  }
  g_cursor = 0;
  return 1;
}
