// User names to folder paths spread over hashed levels, and the file-safe form of a name.
// Texts are at most UPATH_MAX characters (buffers of UPATH_MAX + 1 bytes).
#pragma once

enum { UPATH_MAX = 498 };

int upath_make(char *base, const char *name, const char *bad, int scheme, int append, char *encoded);
int upath_pattern(char *base, int scheme, int star);
char *upath_encode(const char *name, const char *bad, char *out);
char *upath_decode(const char *text, char *out);
int upath_encode_last(char *path, const char *bad);
char *upath_strip(const char *name, const char *bad, char *out);
char *upath_lower(char *text);
int upath_add_slash(char *path);
