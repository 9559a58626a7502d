// Size, period and number texts. Byte counts are 64-bit, so sizes of 2 GB and more stay positive.
#include "runtime/lib_size.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/lib_text.h"

// Reads sizes and periods written for people, and writes byte counts, rates and grouped numbers
// back as text. The readers take a number and choose a multiplier from the unit letters, but each
// has its own rules on where the unit may stand and what a bare number means. The writers fill the
// caller's buffer and return it. Their public forms mostly pass unit names or a separator to a
// shared static helper. No state is kept between calls.
static const long long KB = 1024;
static const long long MB = 1024 * 1024;
static const long long GB = 1024LL * 1024 * 1024;

static void lower(char *s) {
  for (; *s; s++) *s = (char)tolower((unsigned char)*s);
}

// The text up to its first space or tab, lower-cased, into out (size bytes).
static void unit_word(const char *text, char *out, int size) {
  int n = 0;
  for (; text[n] && text[n] != ' ' && text[n] != '\t' && n < size - 1; n++) out[n] = text[n];
  out[n] = 0;
  lower(out);
}

long long lib_size_parse_bytes(const char *text) {
  if (!text) return 0;
  long long n = atoll(text);
  char copy[101];
  char word[1000] = "";
  lib_ncpy(copy, text, 100);
  char *space = strchr(copy, ' ');
  if (space) {
    // copy is a prefix of text, so the offset of the blank holds in both. Reading on from text
    // keeps a unit that the 100-character copy would cut.
    const char *after = text + (space - copy) + 1;
    lib_ncpy(word, after, 999);
    word[strcspn(word, " \t")] = 0;
    lower(word);
    *space = 0;
  }
  copy[strcspn(copy, "\t")] = 0;
  lower(copy);
  if (strstr(copy, "gig") || strstr(copy, "gb")) return n * GB;
  if (strstr(copy, "mb") || strchr(copy, 'm')) return n * MB;
  if (strstr(copy, "kb") || strchr(copy, 'k')) return n * KB;
  // A separate word must equal the unit exactly, while letters attached to the number need only
  // contain it. So "5 mb" is 5 megabytes but "5 messages" is just 5.
  if (!strcmp(word, "gig") || !strcmp(word, "gb")) return n * GB;
  if (!strcmp(word, "mb") || !strcmp(word, "m")) return n * MB;
  if (!strcmp(word, "kb") || !strcmp(word, "k")) return n * KB;
  return n;
}

// The result is in megabytes, and a bare number already counts as such. A gigabyte is taken as
// 1000 here, not 1024: "2gb" gives 2000, "2048kb" gives 2 and "512kb" gives 0.
int lib_size_parse_mb(const char *text) {
  if (!text) return 0;
  int n = atoi(text);
  char w[1000];
  unit_word(text, w, sizeof(w));
  if (strstr(w, "gig") || strstr(w, "gb") || strchr(w, 'g')) return n * 1000;
  if (strstr(w, "mb") || strchr(w, 'm')) return n;
  if (strstr(w, "kb") || strchr(w, 'k')) return n / 1024;
  return n;
}

// Keeps the fraction, so "1.5mb" gives 1572864. A unit counts only when attached to the number,
// because unit_word stops at the first blank.
double lib_size_parse_double(const char *text) {
  if (!text) return 0;
  double x = atof(text);
  char w[1000];
  unit_word(text, w, sizeof(w));
  if (strstr(w, "gig") || strstr(w, "gb") || strchr(w, 'g')) return x * (double)GB;
  if (strstr(w, "mb") || strchr(w, 'm')) return x * (double)MB;
  if (strstr(w, "kb") || strchr(w, 'k')) return x * (double)KB;
  return x;
}

long long lib_size_parse_simple(const char *text) {
  if (!text) return 0;
  // Digits are gathered from the whole text and other characters passed over, so "1,024k" is read
  // as 1024 and gives 1048576. Once n reaches 2^40 further digits are ignored, which keeps this
  // sum from overflowing.
  long long n = 0;
  for (const char *p = text; *p; p++)
    if (*p >= '0' && *p <= '9' && n < (1LL << 40)) n = n * 10 + (*p - '0');
  if (strpbrk(text, "kK")) return n * KB;
  if (strpbrk(text, "mM")) return n * MB;
  if (strpbrk(text, "gG")) return n * GB;
  return n;
}

// ---------------------------------------------------------------------------------------------
// Writers

static char *size_text(long long bytes, char *out, const char *g, const char *m, const char *k) {
  if (bytes >= GB) {
    sprintf(out, "%.1f%s", (double)bytes / (double)GB, g);
    return out;
  }
  // Up to 20 units one decimal is shown, above that whole units cut downwards: 1536 gives "1.5kb"
  // and 21.9 MB gives "21mb". A negative count passes every test and is printed as plain bytes.
  long long mb = bytes / MB;
  if (mb > 20) {
    sprintf(out, "%lld%s", mb, m);
  } else if (mb >= 1) {
    sprintf(out, "%.1f%s", (double)bytes / (double)MB, m);
  } else {
    long long kb = bytes / KB;
    if (kb > 20)
      sprintf(out, "%lld%s", kb, k);
    else if (kb >= 1)
      sprintf(out, "%.1f%s", (double)bytes / (double)KB, k);
    else
      sprintf(out, "%lld", bytes);
  }
  return out;
}

char *lib_size_text_long(long long bytes, char *out) { return size_text(bytes, out, "gig", "mb", "kb"); }

char *lib_size_text_short(long long bytes, char *out) { return size_text(bytes, out, "g", "m", "k"); }

static char *size_text_double(double bytes, char *out, const char *g, const char *m, const char *k) {
  const char *units[3] = {g, m, k};
  const double scale[3] = {(double)GB, (double)MB, (double)KB};
  // Tries the largest unit first and takes the first that gives at least 1. Gigabytes lose their
  // decimal above 20 here, so 30 GB is "30gb" where size_text writes "30.0gig".
  for (int i = 0; i < 3; i++) {
    double v = bytes / scale[i];
    if (v > 20) {
      sprintf(out, "%lld%s", (long long)v, units[i]);
      return out;
    }
    if (v >= 1) {
      sprintf(out, "%.1f%s", v, units[i]);
      return out;
    }
  }
  sprintf(out, "%lld", (long long)bytes);
  return out;
}

char *lib_size_text_double(double bytes, char *out) { return size_text_double(bytes, out, "gb", "mb", "kb"); }

char *lib_size_text_double_short(double bytes, char *out) { return size_text_double(bytes, out, "g", "m", "k"); }

char *lib_rate_text(double bytes_per_sec, char *out) {
  char size[40];
  sprintf(out, "%s/s", lib_size_text_double(bytes_per_sec, size));
  return out;
}

char *lib_rate_float(double value, char *out) {
  snprintf(out, 40, "%3.1f/s", value);
  return out;
}

char *lib_percent_text(double value, char *out) {
  // Rounds to a whole number and pads to two places, so 7 gives " 7%". out must hold 40 bytes.
  snprintf(out, 40, "%2.0f%%", value);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Grouped numbers

char *lib_num_group_ch(long long n, int sep, char *out, int size) {
  char digits[32];
  char text[64];
  // Negating as unsigned also works for the lowest long long, whose positive value does not fit
  // the signed type.
  unsigned long long u = n < 0 ? 0ULL - (unsigned long long)n : (unsigned long long)n;
  int len = snprintf(digits, sizeof(digits), "%llu", u);
  int o = 0;
  if (n < 0) text[o++] = '-';
  for (int i = 0; i < len; i++) {
    // A separator goes in where the digits left are a multiple of three: in 1234567 before the 2
    // and before the 5, giving 1,234,567.
    if (i > 0 && (len - i) % 3 == 0) text[o++] = (char)sep;
    text[o++] = digits[i];
  }
  text[o] = 0;
  if (size <= 0) return out;
  lib_ncpy(out, text, size - 1);
  return out;
}

char *lib_num_group(long long n, char *out, int size) { return lib_num_group_ch(n, ',', out, size); }

// The grouped number bounded to size - 10 characters, then the unit.
static char *group_with_unit(long long n, int sep, const char *unit, char *out, int size) {
  if (size <= 0) return out;
  char num[64];
  lib_num_group_ch(n, sep, num, sizeof(num));
  // Ten bytes are held back so that a long number loses digits rather than its unit.
  int room = size - 10;
  if (room < 0) room = 0;
  lib_ncpy(out, num, room);
  lib_ncat_size(out, unit, size);
  return out;
}

char *lib_bytes_group_ch(double bytes, int sep, char *out, int size) {
  // A unit is used up to just below 10000 and the cast drops the fraction: 9999 gives "9,999
  // bytes", 10000 gives "9 KB" and 20000000 gives "19 MB".
  if (bytes < 10000)
    return group_with_unit((long long)bytes, sep, bytes == 1.0 ? " byte" : " bytes", out, size);
  double kb = bytes / 1024;
  if (kb < 10000) return group_with_unit((long long)kb, sep, " KB", out, size);
  double mb = kb / 1024;
  if (mb < 10000) return group_with_unit((long long)mb, sep, " MB", out, size);
  return group_with_unit((long long)(mb / 1024), sep, " GB", out, size);
}

char *lib_bytes_group(double bytes, char *out, int size) { return lib_bytes_group_ch(bytes, ',', out, size); }

static char *bytes_group_int(long long bytes, int sep, char *out, int size, const char *one, const char *many) {
  // Megabytes are the largest unit in this form, so 50 GB is written as "51,200 MB".
  if (bytes > 9999) {
    long long kb = bytes / 1024;
    if (kb > 9999) return group_with_unit(bytes / MB, sep, " MB", out, size);
    return group_with_unit(kb, sep, " KB", out, size);
  }
  return group_with_unit(bytes, sep, bytes == 1 ? one : many, out, size);
}

char *lib_bytes_group_int_ch(long long bytes, int sep, char *out, int size) {
  return bytes_group_int(bytes, sep, out, size, " byte", " bytes");
}

char *lib_bytes_group_int(long long bytes, char *out, int size) {
  return lib_bytes_group_int_ch(bytes, ',', out, size);
}

char *lib_bytes_group_b_ch(long long bytes, int sep, char *out, int size) {
  return bytes_group_int(bytes, sep, out, size, " B", " B");
}

char *lib_bytes_group_b(long long bytes, char *out, int size) { return lib_bytes_group_b_ch(bytes, ',', out, size); }

// Uses the limits of bytes_group_int but writes the number without separators. snprintf cuts the
// text to size.
char *lib_bytes_simple(long long bytes, char *out, int size) {
  if (size <= 0) return out;
  if (bytes > 9999) {
    long long kb = bytes / 1024;
    if (kb > 9999)
      snprintf(out, size, "%lld MB", bytes / MB);
    else
      snprintf(out, size, "%lld KB", kb);
  } else {
    snprintf(out, size, "%lld B", bytes);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Periods and addresses

int lib_period_unit(const char *text) {
  const unsigned char *p = (const unsigned char *)(text ? text : "");
  while (*p && (isdigit(*p) || isspace(*p) || ispunct(*p))) p++;
  int c = lib_fold_table[*p];
  switch (c) {
    case 'y': return LIB_PERIOD_YEARS;
    case 'w': return LIB_PERIOD_WEEKS;
    case 'd': return LIB_PERIOD_DAYS;
    case 'h': return LIB_PERIOD_HOURS;
    // The second letter tells months from minutes: "3mo" is months, "3m" and "3min" are minutes.
    case 'm': return lib_fold_table[p[1]] == 'o' ? LIB_PERIOD_MONTHS : LIB_PERIOD_MINUTES;
    default: return LIB_PERIOD_SECONDS;
  }
}

int lib_period_parse(const char *text) {
  if (!text) return 0;
  while (isspace((unsigned char)*text)) text++;
  // 32-bit arithmetic that wraps like the old readers did, without signed overflow.
  unsigned n = (unsigned)atoi(text);
  unsigned mult;
  switch (lib_period_unit(text)) {
    // A year is 52 weeks here, so "1y" gives 31449600 seconds. lib_period_parse_secs counts 365
    // days and gives 31536000.
    case LIB_PERIOD_YEARS: mult = 52u * 7 * 24 * 60 * 60; break;
    case LIB_PERIOD_MONTHS: mult = 30u * 24 * 60 * 60; break;
    case LIB_PERIOD_WEEKS: mult = 7u * 24 * 60 * 60; break;
    case LIB_PERIOD_DAYS: mult = 24u * 60 * 60; break;
    case LIB_PERIOD_HOURS: mult = 60u * 60; break;
    case LIB_PERIOD_MINUTES: mult = 60u; break;
    default: mult = 1u; break;
  }
  return (int)(n * mult);
}

int lib_period_parse_secs(const char *text) {
  if (!text) return 0;
  // The fraction counts here, unlike in lib_period_parse: "1.5h" gives 5400 seconds.
  double x = atof(text);
  const char *p = text;
  while (*p && ((*p >= '0' && *p <= '9') || *p == ' ' || *p == '\t' || *p == '.')) p++;
  int c = tolower((unsigned char)*p);
  double secs;
  if (c == 'm' && tolower((unsigned char)p[1]) == 'o')
    secs = x * 60 * 60 * 24 * 30;
  else if (c == 'm')
    secs = x * 60;
  else if (c == 'h')
    secs = x * 3600;
  else if (c == 'd')
    secs = x * 86400;
  else if (c == 'w')
    secs = x * 604800;
  else if (c == 'y')
    secs = x * 86400 * 365;
  else
    secs = x;
  // Converting a double outside the range of int is undefined, so large periods are clamped before
  // the cast.
  if (secs > 2147483646.0) secs = 2147483646.0;
  if (secs < -2147483647.0) secs = -2147483647.0;
  return (int)secs;
}

// Checks which characters occur, not whether the address is valid, so "1.2.3.4.5" passes. A
// closing bracket may only come last: "[::1]" is accepted, "[::1]:80" is not. Use lib_ip_is_v4
// where four proper parts are needed.
int lib_is_ip_literal(const char *text) {
  if (!text) return 0;
  const char *p = text;
  if (*p == '[') p++;
  for (; *p; p++) {
    if ((*p >= '0' && *p <= '9') || *p == '.' || *p == ':') continue;
    if (*p == ']' && !p[1]) continue;
    return 0;
  }
  return 1;
}
