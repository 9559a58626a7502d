// Time and date texts, the zone offset and its texts, date parsers, durations, bit sets and file times.
#include "runtime/lib_date.h"

#include <ctype.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <mutex>

#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/lib_file.h"
#include "runtime/lib_match.h"

// Turns times into texts and texts back into times, and keeps small helpers for bit sets and file
// times. The writers split a time_t into local or UTC fields and print those into the caller's
// buffer; if the split fails they return this constant instead, so callers must use the returned
// pointer. The parsers go the other way through mktime or timegm and give 0 for what they cannot
// read, which is also the epoch itself. Zone texts come from the override shared under g_tz_lock,
// or else from the offset of the moment being printed.
const char lib_bad_time[] = "Bad Time    ";

// Names are in lower case and the entry with a null name ends the table. The last number counts
// minutes, positive to the west of UTC: 300 for est, -180 for msk.
const lib_zone lib_zone_table[] = {
    {"gmt", 0, 0},      {"ut", 0, 0},       {"utc", 0, 0},      {"cut", 0, 0},      {"z", 0, 0},
    {"wet", 0, 0},      {"bst", 1, 0},      {"nst", 0, 210},    {"ndt", 1, 210},    {"ast", 0, 240},
    {"adt", 1, 240},    {"est", 0, 300},    {"edt", 1, 300},    {"cst", 0, 360},    {"cdt", 1, 360},
    {"mst", 0, 420},    {"mdt", 1, 420},    {"pst", 0, 480},    {"pdt", 1, 480},    {"yst", 0, 540},
    {"ydt", 1, 540},    {"akst", 0, 540},   {"akdt", 1, 540},   {"hst", 0, 600},    {"hast", 0, 600},
    {"hadt", 1, 600},   {"ces", 1, -120},   {"cest", 1, -120},  {"mez", 0, -60},    {"mezt", 1, -120},
    {"cet", 0, -60},    {"met", 0, -60},    {"eet", 0, -120},   {"msk", 0, -180},   {"msd", 1, -240},
    {"wast", 0, -480},  {"wadt", 1, -540},  {"hkt", 0, -480},   {"cct", 0, -480},   {"jst", 0, -540},
    {"kst", 0, -540},   {"kdt", 0, -600},   {"cast", 0, -570},  {"cadt", 1, -570},  {"east", 0, -600},
    {"eadt", 1, -600},  {"nzst", 0, -720},  {"nzdt", 1, -780},  {nullptr, 0, 0},
};

// Singular and plural in turn, from the smallest unit up. lib_duration_text_ex picks unit * 2 or
// unit * 2 + 1, so a replacement table must keep this order and all 14 entries.
const char *const lib_duration_units[14] = {"second", "seconds", "minute", "minutes", "hour",  "hours", "day",
                                            "days",   "week",    "weeks",   "month",   "months", "year", "years"};

namespace {

// Indexed by tm_mon, from 0. lib_month_parse matches against the same table, so changing a text
// here changes what the parsers accept.
const char *const k_month_abbr[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char *const k_month_name[12] = {"January", "February", "March",     "April",   "May",      "June",
                                      "July",    "August",   "September", "October", "November", "December"};
const char *const k_day_abbr[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Room for the zone text within a LIB_DATE_SIZE date.
const int k_zone_in_date = 60;
const char *const k_day_name[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// The zone override (the setting g_timezone) changes at every configuration load while other
// threads write dates.
std::mutex g_tz_lock;
// An empty text means no override, and lib_tz_name then prints the numeric offset.
char g_tz_override[LIB_TZ_OVERRIDE_MAX + 1];

bool local(time_t t, struct tm *tm) { return lib_localtime_r(&t, tm) != nullptr; }
bool utc(time_t t, struct tm *tm) { return lib_gmtime_r(&t, tm) != nullptr; }

// Midnight and noon both read 12: hour 0 gives 12, 12 stays and 13 gives 1. ampm tells them apart.
int hour12(int hour) { return hour == 0 ? 12 : hour > 12 ? hour - 12 : hour; }
const char *ampm(int hour) { return hour >= 12 ? "pm" : "am"; }

// Whole hours and minutes of an offset east of UTC, as "+hhmm" or "hhmm" (plus sign optional).
void offset_text(char *buf, int size, long east, bool plus) {
  // The sign is taken off first, so hours and minutes both divide as positive numbers: -12600
  // seconds become "-0330".
  long a = east < 0 ? -east : east;
  const char *sign = east < 0 ? "-" : plus ? "+" : "";
  snprintf(buf, (size_t)size, "%s%02ld%02ld", sign, a / 3600, (a % 3600) / 60);
}

// A number at a fixed position; it ends at its first non-digit. Positions past the end read 0.
// No date field needs more than five digits: larger ones are cut there, so the field arithmetic
// cannot overflow.
int number_at(const char *text, size_t len, size_t pos) {
  if (pos >= len) return 0;
  // strtol skips leading blanks, so a day padded with a blank reads like one padded with a zero.
  long n = strtol(text + pos, nullptr, 10);
  return (int)(n > 99999 ? 99999 : n < -99999 ? -99999 : n);
}

// Reads the columns of "Sun, 06 Jan 2008 00:00:00": day at 5, month at 8, year at 12, then the
// time at 17, 20 and 23. Nothing is checked, and fields past the end of a short text read 0, so
// callers that need a strict form test it themselves. tm_isdst is left 0; a caller converting
// local time must set it to -1.
bool fixed_fields(const char *text, struct tm *tm) {
  size_t len = strlen(text);
  memset(tm, 0, sizeof *tm);
  tm->tm_mday = number_at(text, len, 5);
  tm->tm_mon = len > 8 ? lib_month_parse(text + 8) : 0;
  tm->tm_year = number_at(text, len, 12) - 1900;
  tm->tm_hour = number_at(text, len, 17);
  tm->tm_min = number_at(text, len, 20);
  tm->tm_sec = number_at(text, len, 23);
  return true;
}

time_t parse_day_month_year(const char *text, char sep, bool two_digit_years) {
  char copy[101];
  // Works on a copy because the separators are overwritten with terminators; text beyond 100
  // characters is ignored.
  snprintf(copy, sizeof copy, "%s", text ? text : "");
  char *a = strchr(copy, sep);
  if (!a) return 0;
  *a++ = 0;
  char *b = strchr(a, sep);
  if (!b) return 0;
  *b++ = 0;
  char day[21];
  snprintf(day, sizeof day, "%.20s", copy);
  int year = atoi(b);
  // Two-digit years below 50 belong to this century: 08 becomes 108, that is 2008, while 99 stays
  // 1999. A full year such as 2008 skips this and loses 1900 on the next line, giving the same
  // 108.
  if (two_digit_years && year < 50) year += 100;
  if (year > 200) year -= 1900;
  struct tm tm = {};
  tm.tm_mday = atoi(day);
  tm.tm_mon = lib_month_parse(a);
  tm.tm_year = year;
  tm.tm_isdst = -1;  // midnight in whatever time the day keeps
  time_t t = mktime(&tm);
  // mktime reports failure as -1, which callers see as 0, the same answer as for a missing
  // separator.
  return t == (time_t)-1 ? 0 : t;
}

}  // namespace

// ---------------------------------------------------------------- names and small texts

const char *lib_month_abbr(int month) { return month >= 0 && month < 12 ? k_month_abbr[month] : nullptr; }

// An index outside 0 to 11 gives a null pointer, which must not reach a %s.
const char *lib_month_name(int month) { return month >= 0 && month < 12 ? k_month_name[month] : nullptr; }

const char *lib_weekday_name(int weekday) { return weekday >= 0 && weekday < 7 ? k_day_name[weekday] : nullptr; }

// Hours 0 and 24 are both midnight. For those and for noon the result is a constant and buf stays
// unwritten, so use the returned pointer. Hours outside 0 to 24 give null.
const char *lib_hour_ampm(int hour, char *buf) {
  if (hour < 0 || hour > 24) return nullptr;
  if (hour == 0 || hour == 24) return "12 am";
  if (hour == 12) return "12 pm";
  if (hour > 12)
    sprintf(buf, "%d pm", hour - 12);
  else
    sprintf(buf, "%d am", hour);
  return buf;
}

// Hour 24 is allowed and prints as "24:00", for the end of a day.
const char *lib_hour_text(int hour, char *buf) {
  if (hour < 0 || hour > 24) return nullptr;
  sprintf(buf, "%02d:00", hour);
  return buf;
}

// The text starts with its colon, ready to follow an hour: ":00", ":05", ":30". Minutes outside 0
// to 59 give null.
const char *lib_minute_text(int minute, char *buf) {
  if (minute < 0 || minute > 59) return nullptr;
  if (minute == 0)
    strcpy(buf, ":00");
  else if (minute < 10)
    sprintf(buf, ":0%d", minute);
  else
    sprintf(buf, ":%d", minute);
  return buf;
}

const char *lib_str_or_empty(const char *text) { return text ? text : ""; }

char *lib_duration_text(int seconds, char *buf, int exact) {
  return lib_duration_text_ex(seconds, buf, exact, lib_duration_units);
}

// Climbs from seconds to years and stops at the first unit that suits the value. With exact set, a
// unit is left only when it divides evenly into the next; otherwise large values are rounded: 400
// seconds give "400 seconds" when exact and "7 minutes" when not.
char *lib_duration_text_ex(int seconds, char *buf, int exact, const char *const units[14]) {
  auto say = [&](long long n, int unit) {
    if (n == 1)
      snprintf(buf, LIB_DATE_SIZE, "1 %s", units[unit * 2]);
    else
      snprintf(buf, LIB_DATE_SIZE, "%lld %s", n, units[unit * 2 + 1]);
    return buf;
  };
  // Widened so that adding the rounding terms cannot overflow for a span near the largest int.
  long long s = seconds;
  // Zero and negative spans read "0 minutes", not seconds.
  if (s <= 0) return say(0, 1);
  if (s % 60 && (exact || s < 300)) return say(s, 0);
  // Rounds to the nearest minute, with an exact half going down: 330 seconds make 5 minutes and
  // 331 make 6.
  long long m = (s + 29) / 60;
  if (m % 60 && (exact || m < 300)) return say(m, 1);
  long long h = (m + 29) / 60;
  if (h % 24 && (exact || h < 96)) return say(h, 2);
  long long d = (h + 11) / 24;
  if (d % 7 && (exact || d < 50)) return say(d, 3);
  long long w = (d + 3) / 7;
  // An exact text ends at weeks, because the months and years below are taken as 30 and 365 days
  // and would not be exact.
  if (w < 8 || exact) return say(w, 4);
  long long mo = (d + 14) / 30;
  if (mo % 12 && (exact || mo < 36)) return say(mo, 5);
  // Years are worked out from the days, not the rounded months: 1100 days make 37 months, which is
  // past 36, and (1100 + 180) / 365 gives 3 years.
  return say((d + 180) / 365, 6);
}

// ---------------------------------------------------------------- date and time texts

const char *lib_time_ls(char *buf, time_t t) {
  struct tm tm, now_tm;
  if (!local(t, &tm) || !local(time(NULL), &now_tm)) return lib_bad_time;
  // As in a directory listing, a time in the current year shows its hour and minute, any other
  // shows its year. Both forms, and lib_bad_time too, are 12 characters wide, so columns line up.
  if (tm.tm_year == now_tm.tm_year)
    snprintf(buf, LIB_DATE_SIZE, "%s %2d %2d:%02d", k_month_abbr[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min);
  else
    snprintf(buf, LIB_DATE_SIZE, "%s %2d  %4d", k_month_abbr[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900);
  return buf;
}

const char *lib_time_hhmm(char *buf, time_t t) {
  struct tm tm;
  if (!local(t, &tm)) return lib_bad_time;
  snprintf(buf, LIB_DATE_SIZE, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

const char *lib_now_hhmm(char *buf) { return lib_time_hhmm(buf, time(NULL)); }

const char *lib_date_rfc822(char *buf, time_t t) {
  struct tm tm;
  if (!local(t, &tm)) return lib_bad_time;
  char zone[k_zone_in_date];
  // Takes the offset from the fields just filled, so a summer date printed in winter keeps its
  // summer offset, unless an override is set.
  lib_tz_name(&tm, zone, sizeof zone);
  snprintf(buf, LIB_DATE_SIZE, "%s, %02d %s %d %02d:%02d:%02d %s", k_day_abbr[tm.tm_wday], tm.tm_mday,
           k_month_abbr[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
  return buf;
}

const char *lib_date_dmy(char *buf, time_t t) {
  struct tm tm;
  if (!local(t, &tm)) return lib_bad_time;
  char zone[k_zone_in_date];
  lib_tz_name(&tm, zone, sizeof zone);
  snprintf(buf, LIB_DATE_SIZE, "%02d-%s-%d %02d:%02d:%02d %s", tm.tm_mday, k_month_abbr[tm.tm_mon],
           tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
  return buf;
}

const char *lib_date_long_at(char *buf, time_t t) {
  // Zero stands for no date here and in lib_date_numeric and gives an empty text; lib_date_long
  // prints it as a real day.
  if (t == 0) {
    buf[0] = 0;
    return buf;
  }
  struct tm tm;
  if (!local(t, &tm)) return lib_bad_time;
  snprintf(buf, LIB_DATE_SIZE, "%s, %02d %s %d at %02d:%02d %s", k_day_name[tm.tm_wday], tm.tm_mday,
           k_month_name[tm.tm_mon], tm.tm_year + 1900, hour12(tm.tm_hour), tm.tm_min, ampm(tm.tm_hour));
  return buf;
}

const char *lib_date_numeric(char *buf, time_t t, int day_first) {
  if (t == 0) {
    buf[0] = 0;
    return buf;
  }
  struct tm tm;
  if (!local(t, &tm)) return lib_bad_time;
  // Only the order of the first two numbers changes: 6 January 2008 is 6/1/2008 with day_first and
  // 1/6/2008 without.
  int a = day_first ? tm.tm_mday : tm.tm_mon + 1;
  int b = day_first ? tm.tm_mon + 1 : tm.tm_mday;
  snprintf(buf, LIB_DATE_SIZE, "%d/%d/%d %02d:%02d %s", a, b, tm.tm_year + 1900, hour12(tm.tm_hour), tm.tm_min,
           ampm(tm.tm_hour));
  return buf;
}

const char *lib_date_long(char *buf, time_t t) {
  struct tm tm;
  if (!local(t, &tm)) return lib_bad_time;
  snprintf(buf, LIB_DATE_SIZE, "%s, %02d %s %d", k_day_name[tm.tm_wday], tm.tm_mday, k_month_name[tm.tm_mon],
           tm.tm_year + 1900);
  return buf;
}

const char *lib_time_ampm(char *buf, time_t t) {
  struct tm tm;
  if (!local(t, &tm)) return lib_bad_time;
  snprintf(buf, LIB_DATE_SIZE, "%02d:%02d %s", hour12(tm.tm_hour), tm.tm_min, ampm(tm.tm_hour));
  return buf;
}

// Like the C library's ctime for the present moment, but the day is padded with a zero and no
// newline follows.
const char *lib_date_ctime(char *buf) {
  struct tm tm;
  if (!local(time(NULL), &tm)) return lib_bad_time;
  snprintf(buf, LIB_DATE_SIZE, "%s %s %02d %02d:%02d:%02d %d", k_day_abbr[tm.tm_wday], k_month_abbr[tm.tm_mon],
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  return buf;
}

const char *lib_date_http(char *buf, time_t t) {
  struct tm tm;
  if (!utc(t, &tm)) return lib_bad_time;
  // The day is cut to three letters and all fields have a fixed width, so years of four digits
  // give the 29 characters that lib_date_parse_gmt expects.
  snprintf(buf, LIB_DATE_SIZE, "%.3s, %02d %s %d %02d:%02d:%02d GMT", k_day_name[tm.tm_wday], tm.tm_mday,
           k_month_abbr[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

const char *lib_date_http_now(char *buf) { return lib_date_http(buf, time(NULL)); }

const char *lib_date_http2(time_t t, char *buf) { return lib_date_http(buf, t); }

const char *lib_date_iso(char *buf, time_t t) {
  struct tm tm;
  if (!utc(t, &tm)) return lib_bad_time;
  snprintf(buf, LIB_DATE_SIZE, "%04d-%02d-%02dT%02d:%02d:%02d-00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

const char *lib_date_compact(time_t t) {
  // One buffer for each thread: the next call on the same thread overwrites the text, so two
  // results cannot be used in one expression.
  static thread_local char text[40];
  struct tm tm;
  if (!utc(t, &tm)) return lib_bad_time;
  snprintf(text, sizeof text, "%d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec);
  return text;
}

int lib_now_mday(void) {
  struct tm tm;
  return local(time(NULL), &tm) ? tm.tm_mday : 0;
}

// Counts from 0 as tm_mon does, so 0 means January as well as a failed conversion.
int lib_now_month(void) {
  struct tm tm;
  return local(time(NULL), &tm) ? tm.tm_mon : 0;
}

int lib_now_year(void) {
  struct tm tm;
  return local(time(NULL), &tm) ? tm.tm_year + 1900 : 0;
}

// ---------------------------------------------------------------- zone offset and texts

// The offset of the moment asked, so texts stay right across a daylight saving change.
int lib_tz_offset(void) {
  struct tm tm;
  // tm_gmtoff counts seconds east of UTC; the sign is turned here, so callers get seconds west:
  // 18000 for a zone written -0500.
  return local(time(NULL), &tm) ? (int)-tm.tm_gmtoff : 0;
}

// An override wins over the offset and is cut to size - 1 characters. Without one, the offset
// comes from tm, which must have been filled by a conversion that sets tm_gmtoff; a null tm means
// the present moment.
char *lib_tz_name(const struct tm *tm, char *buf, int size) {
  if (!buf || size < 1) return buf;
  {
    // Held during the whole copy, so a configuration load cannot change the text halfway through.
    std::lock_guard<std::mutex> guard(g_tz_lock);
    if (g_tz_override[0]) {
      size_t n = strnlen(g_tz_override, (size_t)size - 1);
      memcpy(buf, g_tz_override, n);
      buf[n] = 0;
      return buf;
    }
  }
  long east;
  if (tm) {
    east = tm->tm_gmtoff;
  } else {
    struct tm now;
    east = local(time(NULL), &now) ? now.tm_gmtoff : 0;
  }
  offset_text(buf, size, east, true);
  return buf;
}

// A null text changes nothing and just reads the current override; an empty one clears it.
const char *lib_tz_set_name(const char *text) {
  // The caller gets its thread's own copy, which later changes by other threads do not touch; the
  // next call on the same thread replaces it.
  static thread_local char copy[LIB_TZ_OVERRIDE_MAX + 1];
  std::lock_guard<std::mutex> guard(g_tz_lock);
  if (text) snprintf(g_tz_override, sizeof g_tz_override, "%s", text);
  memcpy(copy, g_tz_override, sizeof copy);
  return copy;
}

char *lib_tz_text(char *buf) {
  // Turns the westward seconds back to east, and without a plus sign one hour east reads "0100".
  offset_text(buf, LIB_DATE_SIZE, -(long)lib_tz_offset(), false);
  return buf;
}

int lib_tzset(void) {
  tzset();
  return 1;
}

time_t lib_time_add_offset(time_t t) { return t; }

time_t lib_time_sub_offset(time_t t) { return t; }

// ---------------------------------------------------------------- parsers

int lib_month_parse(const char *text) {
  if (!text) return 0;
  // A number counts months from 1 and is not range-checked; mktime and timegm carry an excess
  // month into the next year.
  if (isdigit((unsigned char)text[0])) return atoi(text) - 1;
  for (int i = 0; i < 12; i++)
    if (lib_strnicmp(text, k_month_abbr[i], 3) == 0) return i;
  // An unknown name counts as January, so the date parsers do not fail on a misspelled month.
  return 0;
}

time_t lib_date_parse_fixed(const char *text) {
  if (!text) return 0;
  struct tm tm;
  fixed_fields(text, &tm);
  // Lets mktime work out whether daylight saving time applied on that day; any zone written in the
  // text is ignored.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  return t == (time_t)-1 ? 0 : t;
}

// "Sun, 06 Jan 2008 00:00:00 GMT": the fields are UTC, so they go through timegm, not the local zone.
time_t lib_date_parse_gmt(const char *text) {
  if (!text || strlen(text) < 29) return 0;
  // Only the first character of each number is tested, which is enough to refuse blanks and
  // shifted columns.
  for (int pos : {5, 12, 17, 20, 23})
    if (!isdigit((unsigned char)text[pos])) return 0;
  if (strncmp(text + 26, "GMT", 3) != 0) return 0;
  struct tm tm;
  fixed_fields(text, &tm);
  time_t t = timegm(&tm);
  return t == (time_t)-1 ? 0 : t;
}

// "Sat, 05 Jan 2008 09:05:03 +0530": the fields less the zone's hours and minutes.
time_t lib_date_parse_zoned(const char *text) {
  if (!text || strlen(text) < 29) return 0;
  struct tm tm;
  fixed_fields(text, &tm);
  time_t t = timegm(&tm);
  if (t == (time_t)-1) return 0;
  const char *z = text + 26;
  int sign = *z == '-' ? -1 : 1;
  if (*z == '+' || *z == '-') z++;
  // For +0530 this is 530, so 5 hours and 30 minutes, 19800 seconds, are taken off: 09:05:03
  // becomes 03:35:03 UTC. A zone given as letters reads as 0 and shifts nothing.
  int hhmm = atoi(z);
  // Wide arithmetic: a zone of more than four digits must not overflow an int.
  return t - (time_t)sign * ((time_t)(hhmm / 100) * 3600 + (time_t)(hhmm % 100) * 60);
}

// Finds the zone's offset in seconds, positive to the east, the opposite sign to lib_tz_offset.
// The UTC fields of t are read back as if they were local, and the gap between the two results is
// the offset.
time_t lib_utc_correction(time_t t) {
  if (t == (time_t)-1) return 0;
  struct tm lt, gt;
  if (!local(t, &lt) || !utc(t, &gt)) return 0;
  // Reads the UTC fields as standard time, so the daylight saving hour is left out: in a zone at
  // +1 with summer time, a July moment gives 3600, not 7200.
  gt.tm_isdst = 0;
  time_t a = mktime(&lt);
  time_t b = mktime(&gt);
  if (a == (time_t)-1 || b == (time_t)-1) return 0;
  return a - b;
}

time_t lib_date_parse_slash(const char *text) { return parse_day_month_year(text, '/', false); }

time_t lib_date_parse_dash(const char *text) { return parse_day_month_year(text, '-', true); }

// ---------------------------------------------------------------- bit sets

lib_bits *lib_bits_new(int n) {
  // A negative size makes an empty set, in which each index is out of range for lib_bits_set and
  // lib_bits_test.
  if (n < 0) n = 0;
  lib_bits *b = (lib_bits *)DCALLOC(1, sizeof(lib_bits));
  // n / 8 + 1 bytes cover any n, and lib_bits_clear wipes that many, so the allocation must never
  // be smaller. The set starts with all bits off.
  b->bytes = (unsigned char *)DCALLOC(1, n / 8 + 10);
  b->n = n;
  return b;
}

int lib_bits_clear(lib_bits *bits) {
  if (!bits) return 0;
  memset(bits->bytes, 0, (size_t)(bits->n / 8 + 1));
  return 1;
}

int lib_bits_set(lib_bits *bits, int i, int on) {
  if (!bits || i < 0 || i >= bits->n) return 0;
  // Bits fill each byte from the low end: i = 10 is byte 1, mask 4.
  unsigned char mask = (unsigned char)(1u << (i % 8));
  if (on)
    bits->bytes[i / 8] |= mask;
  else
    bits->bytes[i / 8] &= (unsigned char)~mask;
  return 1;
}

// Gives 0 for a bit that is off as well as for a null set or an index out of range.
int lib_bits_test(const lib_bits *bits, int i) {
  if (!bits || i < 0 || i >= bits->n) return 0;
  return (bits->bytes[i / 8] >> (i % 8)) & 1;
}

int lib_bits_free(lib_bits *bits) {
  if (!bits) return 1;
  // The bytes go first, since their pointer lives in the struct freed next.
  DFREE(bits->bytes);
  DFREE(bits);
  return 1;
}

// ---------------------------------------------------------------- file times

time_t lib_file_mtime(const char *path) {
  struct stat st;
  // A null path or a failed stat gives 0, so a missing file looks older than one with a later
  // time.
  return path && dfstat(path, &st, __FILE__, __LINE__) == 0 ? st.st_mtime : 0;
}

time_t lib_file_ctime(const char *path) {
  struct stat st;
  return path && dfstat(path, &st, __FILE__, __LINE__) == 0 ? st.st_ctime : 0;
}

time_t lib_fmtime(FILE *f) {
  struct stat st;
  return f && dffstat(fileno(f), &st, __FILE__, __LINE__) == 0 ? st.st_mtime : 0;
}

// Sets access and modification time alike, to a whole second. It returns 0 for success and -1 for
// failure, unlike the bit set calls, where 1 means done.
int lib_file_set_time(const char *path, time_t t) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = t;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  return path && utimensat(AT_FDCWD, path, times, 0) == 0 ? 0 : -1;
}

int lib_stat_is_dir(const char *path) {
  struct stat st;
  // Three answers: 1 for a directory, 0 for anything else that exists, -1 when the path is null or
  // cannot be read. Compare with 1, since -1 also counts as true. Symbolic links are followed.
  if (!path || stat(path, &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 1 : 0;
}
