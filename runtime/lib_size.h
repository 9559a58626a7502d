// Size, period and number texts. Byte counts are 64-bit.
#pragma once

// Declares the conversions between texts and byte counts, rates, percentages and grouped numbers,
// and the parsing of period texts. The parsers take a text and return a number, while the writers
// fill a buffer owned by the caller and hand the same pointer back.
long long lib_size_parse_bytes(const char *text);
int lib_size_parse_mb(const char *text);
double lib_size_parse_double(const char *text);
long long lib_size_parse_simple(const char *text);

// Writers fill out (at least 40 bytes) and return it.
char *lib_size_text_long(long long bytes, char *out);
char *lib_size_text_short(long long bytes, char *out);
char *lib_size_text_double(double bytes, char *out);
char *lib_size_text_double_short(double bytes, char *out);
char *lib_rate_text(double bytes_per_sec, char *out);
char *lib_rate_float(double value, char *out);
char *lib_percent_text(double value, char *out);

// Grouped numbers; size is the byte size of out.
char *lib_num_group_ch(long long n, int sep, char *out, int size);
// From here on a writer is told how large its buffer is, so the 40-byte rule above does not cover
// this group.
char *lib_num_group(long long n, char *out, int size);
char *lib_bytes_group_ch(double bytes, int sep, char *out, int size);
char *lib_bytes_group(double bytes, char *out, int size);
char *lib_bytes_group_int_ch(long long bytes, int sep, char *out, int size);
char *lib_bytes_group_int(long long bytes, char *out, int size);
char *lib_bytes_group_b_ch(long long bytes, int sep, char *out, int size);
char *lib_bytes_group_b(long long bytes, char *out, int size);
char *lib_bytes_simple(long long bytes, char *out, int size);

// Values run from the longest unit (0) to the shortest (6), so zero is a real unit and cannot
// double as "none".
enum { LIB_PERIOD_YEARS = 0, LIB_PERIOD_MONTHS = 1, LIB_PERIOD_WEEKS = 2, LIB_PERIOD_DAYS = 3,
       LIB_PERIOD_HOURS = 4, LIB_PERIOD_MINUTES = 5, LIB_PERIOD_SECONDS = 6 };
int lib_period_unit(const char *text);
int lib_period_parse(const char *text);
int lib_period_parse_secs(const char *text);
int lib_is_ip_literal(const char *text);
