// Time and date texts, the zone offset and its texts, date parsers, durations, bit sets and file times.
#pragma once
#include <stdio.h>
#include <time.h>

// Date and time buffers passed to the formatters below hold at least this many bytes.
enum { LIB_DATE_SIZE = 100, LIB_TZ_OVERRIDE_MAX = 100 };

// Returned (the constant itself, not a copy) when a time cannot be converted.
extern const char lib_bad_time[];

struct lib_zone {
  const char *name;  // lower case; NULL ends the table
  int daylight;
  int minutes_west;  // negative east of Greenwich
};
extern const lib_zone lib_zone_table[];  // 48 rows and the end row

// Names and small texts.
const char *lib_month_abbr(int month);
const char *lib_month_name(int month);
const char *lib_weekday_name(int weekday);
const char *lib_hour_ampm(int hour, char *buf);
const char *lib_hour_text(int hour, char *buf);
const char *lib_minute_text(int minute, char *buf);
const char *lib_str_or_empty(const char *text);
extern const char *const lib_duration_units[14];
char *lib_duration_text(int seconds, char *buf, int exact);
char *lib_duration_text_ex(int seconds, char *buf, int exact, const char *const units[14]);

// Date and time texts; each returns buf, or lib_bad_time when the time cannot be converted.
const char *lib_time_ls(char *buf, time_t t);
const char *lib_time_hhmm(char *buf, time_t t);
const char *lib_now_hhmm(char *buf);
const char *lib_date_rfc822(char *buf, time_t t);
const char *lib_date_dmy(char *buf, time_t t);
const char *lib_date_long_at(char *buf, time_t t);
const char *lib_date_numeric(char *buf, time_t t, int day_first);
const char *lib_date_long(char *buf, time_t t);
const char *lib_time_ampm(char *buf, time_t t);
const char *lib_date_ctime(char *buf);
const char *lib_date_http(char *buf, time_t t);
const char *lib_date_http_now(char *buf);
const char *lib_date_http2(time_t t, char *buf);
const char *lib_date_iso(char *buf, time_t t);
const char *lib_date_compact(time_t t);  // one shared static buffer
int lib_now_mday(void);
int lib_now_month(void);
int lib_now_year(void);

// Zone offset and zone texts.
int lib_tz_offset(void);  // seconds west of UTC, in effect now
// The override text when set, else the offset of tm (now when tm is NULL) as "+hhmm" / "-hhmm".
char *lib_tz_name(const struct tm *tm, char *buf, int size);
// Sets the override (NULL leaves it, "" clears it); returns a per-thread copy of the override.
const char *lib_tz_set_name(const char *text);
char *lib_tz_text(char *buf);  // "hhmm" east of UTC, "-hhmm" west
int lib_tzset(void);
time_t lib_time_add_offset(time_t t);
time_t lib_time_sub_offset(time_t t);

// Date parsers: 0 when the text does not fit the layout.
int lib_month_parse(const char *text);
time_t lib_date_parse_fixed(const char *text);
time_t lib_date_parse_gmt(const char *text);
time_t lib_date_parse_zoned(const char *text);
time_t lib_utc_correction(time_t t);
time_t lib_date_parse_slash(const char *text);
time_t lib_date_parse_dash(const char *text);

// Bit sets.
struct lib_bits {
  unsigned char *bytes;  // n / 8 + 10 bytes
  int n;
};
lib_bits *lib_bits_new(int n);
int lib_bits_clear(lib_bits *bits);
int lib_bits_set(lib_bits *bits, int i, int on);
int lib_bits_test(const lib_bits *bits, int i);
int lib_bits_free(lib_bits *bits);

// File times.
time_t lib_file_mtime(const char *path);
time_t lib_file_ctime(const char *path);
time_t lib_fmtime(FILE *f);
int lib_file_set_time(const char *path, time_t t);
int lib_stat_is_dir(const char *path);
