// Log lines formatted and cut at 900.
#include "runtime/lib_cut.h"

#include <stdio.h>

int lib_vformat_cut(char *out, int keep, const char *fmt, va_list ap) {
  int n = vsnprintf(out, LIB_CUT_ROOM, fmt ? fmt : "", ap);
  if (n < 0) {
    out[0] = 0;
    return -1;
  }
  if (n > keep) out[LIB_CUT_AT] = 0;
  return n;
}
