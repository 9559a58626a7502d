// Log lines: formatted into 1000 bytes and cut to their first 900 characters when longer than
// the caller keeps.
#pragma once
#include <stdarg.h>

enum { LIB_CUT_ROOM = 1000, LIB_CUT_AT = 900 };

// Formats into out (LIB_CUT_ROOM bytes): a text longer than keep characters (900 to 999), or a
// failed format, is cut to its first LIB_CUT_AT. The length the format wanted, or -1 when it
// failed (out then empty).
int lib_vformat_cut(char *out, int keep, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)));
