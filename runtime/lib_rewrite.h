// Wildcard rewrite: match a text against a "*" pattern in any case and build a new text in which
// %1 to %9 stand for what the stars matched.
#pragma once

enum { WILD_REWRITE_OUT = 1501 };  // bytes of the output buffer at least

int wild_rewrite(const char *text, const char *pattern, const char *tmpl, char *out);
char *wild_copy(char *dst, const char *src, int n);  // dst holds n + 1 bytes
int wild_split(char *text, char **array, const char *delims, int max);
