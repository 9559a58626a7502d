// Log lines formatted and cut at 900.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <string.h>

#include <string>

#include "runtime/lib_cut.h"

namespace {

// Log lines: cut to 900 past what the caller keeps; the wanted length tells a text that overflowed.
TEST(LibVformatCut, CutsPastKeepToNineHundred) {
  struct {
    int length, keep, kept;
  } cases[] = {{900, LIB_CUT_AT, 900}, {901, LIB_CUT_AT, 900}, {990, LIB_CUT_AT, 900}, {1500, LIB_CUT_AT, 900},
               {998, 999, 998},        {999, 999, 999},        {1000, 999, 900},       {5000, 999, 900}};
  for (const auto &c : cases) {
    char out[LIB_CUT_ROOM];
    std::string text(c.length, 'x');
    auto cut = [&](const char *fmt, ...) {
      va_list ap;
      va_start(ap, fmt);
      int n = lib_vformat_cut(out, c.keep, fmt, ap);
      va_end(ap);
      return n;
    };
    EXPECT_EQ(c.length, cut("%s", text.c_str())) << c.length;
    EXPECT_EQ((size_t)c.kept, strlen(out)) << c.length << " keep " << c.keep;
  }
}

}  // namespace
