// Platform tests, hex and UTF-8 helpers, the millisecond clock, handle counts and log stamps.
#pragma once
#include <stdio.h>
#include <time.h>

int lib_os_is_nt(void);
int lib_os_is_nt4plus(void);
char *lib_system_drive(void);
// "5 Feb 2008 14:03:59 0100"; out holds at least 60 bytes. Returns out, or "LOCALTIMEnull".
char *lib_now_log_date(char *out);

// Separator copies; out holds at least as many bytes as path (lib_path_forward_copy2: 1000).
char *lib_path_native_copy(const char *path, char *out);
char *lib_path_native_copy2(const char *path, char *out);
char *lib_path_forward_copy(const char *path, char *out);
char *lib_path_forward_copy2(const char *path, char *out);
char *lib_path_collapse_copy(const char *path, char *out);

int lib_utf8_valid(const unsigned char *bytes, int n);
// The length of the UTF-8 character at s (2 to 4) with its value in *code; 0 when s starts none
// (an ASCII byte, a stray or cut sequence, an overlong form, a surrogate).
int lib_utf8_char(const unsigned char *s, unsigned *code);
int lib_feof(FILE *f);
// The shell's open verb: a daemon starts no desktop program, so this logs and fails (0).
int lib_shell_open(const char *what);
int lib_yes_char(const char *text);
// Tracked open that creates the missing folders of path (mode dir_mode) and tries once more.
FILE *lib_fopen_mkdir(const char *path, const char *mode, int dir_mode);
int lib_split_assign(char *text, char **vec, int count);

int lib_hex_to_int(const char *text);
int lib_hex_digit_value(int c);
int lib_hex_digit_char(int value);
// Hex pairs to bytes; out holds strlen(text) / 2 + 2 bytes; *out_len gets the byte count.
char *lib_hex_decode(const char *text, char *out, int *out_len);
char *lib_hex_encode(const unsigned char *bytes, int n, char *out, int size);
char *lib_num_short(int n, char *out);
int lib_nop_true(void);

// Handle-count checker; armed only while a report file is set.
int hcount_set_report(FILE *report);
int hcount_open(int handle, const char *file, int line);
int hcount_close(int handle, const char *file, int line);
int hcount_report_open(void);
int hcount_report(int handle, const char *file, int line, const char *message);

// Milliseconds of CLOCK_MONOTONIC, starting near 86,400,000; 64-bit, so it never wraps. Only
// differences mean anything.
long long lib_ms_clock(void);
// The same clock read from memory (a few ms coarser, no call into the kernel): for stamps taken on
// every lock or article.
long long lib_ms_clock_coarse(void);
int lib_hash_wide(const char *text, int n);
int lib_set_option_word(int word);

// Log stamps: "DD HH:MM:SS.hh" (short, default) or "YYYY-MM-DD HH:MM:SS.hh" (ISO).
enum { LIB_STAMP_SIZE = 40 };
int lib_log_stamp_iso(int flag);
char *lib_log_stamp(char *out);
char *lib_log_stamp_iso_text(char *out);
// The stamp of a given moment: local time t and the hundredths of its second.
char *lib_log_stamp_at(char *out, time_t t, int hundredths, int iso);
char *lib_time_hms_now(char *out);
char *lib_hms_text(char *out, int seconds);

int lib_phone_digits(char *text);
char *lib_str_unescape_plus(const char *text, char *out);
// name and file hold 1000 and 101 bytes.
int lib_subject_part(const char *subject, char *name, char *file, int *part, int *total);
