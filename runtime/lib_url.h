// URLs, content types, the keyed scrambler, the old password code, links in text, image limits
// and small text conversions.
#pragma once

// The runtime's pseudo-random generator: one 32-bit state per thread (1 until seeded),
// state = state * 214013 + 2531011, result (state >> 16) & 0x7FFF. The scrambler depends on
// this exact sequence; secrets never come from it.
void lib_srand(unsigned int seed);
int lib_rand(void);
// The same generator on a caller's own state: a sequence no other user of random numbers moves.
int lib_rand_next(unsigned int *state);

// Content type by substrings of the lower-cased name; a static text.
const char *lib_mime_type_of(const char *name);

// Keyed byte scrambler, in place; reseeds the calling thread's generator. Return 1.
int lib_scramble(char *bytes, int n, const char *key);
int lib_unscramble(char *bytes, int n, const char *key);

// The old two-salt-character password code, kept only to verify codes that existing files hold.
// The result lives in one static buffer: callers hold lock kind MISC while they use it.
char *lib_pw_hash(const char *password, const char *salt);

// Copies the text (999) into out (1000 bytes) as HTML with http: and https: words made links.
char *lib_text_linkify(const char *text, char *out);

int lib_image_too_big(int width, int height);
int lib_image_file_too_big(const char *path);

char *lib_str_cut_eol(char *text);
// out: 101 bytes. Returns the text itself when it does not start with a double quote.
const char *lib_str_unquote2(const char *text, char *out);
char *lib_param_value(const char *text, char *out);  // out: 1000 bytes
char *lib_escape_nl(const char *text, char *out, int size);
char *lib_escape_nl_bar(const char *text, char *out, int size);
char *lib_unescape_nl(const char *text, char *out, int size);
char *lib_unescape_nl_bar(const char *text, char *out, int size);

// Path and URL splits; every out buffer holds 1000 bytes.
int lib_path_split_slash(const char *path, char *dir, char *file);
int lib_path_split(const char *path, char *dir, char *file);
int lib_path_is_abs(const char *path);
char *lib_path_last(const char *path, char *out);
int lib_url_split_path(const char *url, char *host, char *path);
int lib_url_split3(const char *url, char *host, char *dir, char *file);
int lib_url_split4(const char *url, char *scheme, char *host, char *dir, char *file);

char *lib_random_digits(char *out, int n);  // out: n + 1 bytes
char *lib_str_pad(const char *text, int width, char *out);
char *lib_mode_text(int mode, int is_dir, int is_link, char *out);  // out: 11 bytes

// Line-end conversions over byte counts; outputs are not terminated.
int lib_lf_to_crlf(const char *bytes, int n, char *out);  // out: 2 * n bytes
int lib_crlf_to_lf(char *bytes, int n);
int lib_eol_to_crlf(const char *text, int n, char *out);  // out: 2 * n bytes
