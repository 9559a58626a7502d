// Date parsing: an article's Date header, the NEWGROUPS / NEWNEWS date and time words, and the
// fixed layouts of the base library, on any text.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "news/nntp/nntp.h"
#include "news/settings/nlib.h"
#include "runtime/lib_date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text((const char *)data, size);
  const char *t = text.c_str();
  date_parse(t);
  lib_month_parse(t);
  lib_date_parse_fixed(t);
  lib_date_parse_gmt(t);
  lib_date_parse_zoned(t);
  lib_date_parse_slash(t);
  lib_date_parse_dash(t);
  // NEWGROUPS yymmdd hhmmss [GMT]: the words as the command splits them.
  std::string date = text, time;
  size_t blank = text.find(' ');
  if (blank != std::string::npos) {
    date = text.substr(0, blank);
    time = text.substr(blank + 1);
  }
  nntp_parse_date(date.c_str(), time.c_str(), 1);
  nntp_parse_date(date.c_str(), time.c_str(), 0);
  return 0;
}
