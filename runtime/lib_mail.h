// Mail addresses in header texts, text replacement and From/Subject patterns.
#pragma once

// out holds 1000 bytes; returns out, or text itself when it holds no address.
char *lib_addr_first(char *text, char *out);
char *lib_addr_first_comma(char *text, char *out);
int lib_addr_extract(const char *text, char *out, int n);
char *lib_addr_strip_angle2(const char *addr, char *out);
int lib_addr_parse_from(const char *text, char *name, char *address, int size);
int lib_addr_same(const char *a, const char *b);

int lib_str_replace_all(const char *text, char *out, int size, const char *old_text,
                        const char *new_text);

int lib_from_match(const char *pattern, const char *from);
int lib_from_match_ex(const char *pattern, const char *from, int exact);
int lib_from_match_nocase(const char *pattern, const char *from);
int lib_from_match_nocase_ex(const char *pattern, const char *from, int exact);
int lib_subject_strip_reply(const char *subject, char *out, int size);
int lib_subject_match(const char *pattern, const char *subject);
int lib_subject_match_ex(const char *pattern, const char *subject, int exact);
