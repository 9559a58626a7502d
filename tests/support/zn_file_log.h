// A printf-style log writer for modules that take one, appending to a file in the working folder.
#pragma once
#include <stdarg.h>
#include <stdio.h>

namespace zn_test {

// Appends to "alloc.log"; suits the allocator's log function type.
inline int alloc_file_log(const char *fmt, ...) {
  FILE *f = fopen("alloc.log", "a");
  if (!f) return 0;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(f, fmt, ap);
  va_end(ap);
  fclose(f);
  return 1;
}

}  // namespace zn_test
