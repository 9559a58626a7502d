// Size, period and number texts, read and written.
#include <gtest/gtest.h>

#include "runtime/lib_size.h"

namespace {

// Feeds fixed texts and numbers to the size, rate, period and address functions and compares the
// results with worked values. Readers turn a text into a number, while writers fill a buffer
// passed by the test and return the text. That buffer is used again from call to call, so a result
// is compared before the next one replaces it. One test joins both directions by reading back the
// sizes it has just written. The readers differ in their unit rules, so an expected value for one
// does not carry over to another.
TEST(LibSize, ParseBytes) {
  struct {
    const char *text;
    long long expect;
  } cases[] = {
      {"10mb", 10485760},
      {"10 MB", 10485760},
      {"64k", 65536},
      {"64 kb", 65536},
      {"7", 7},
      {"3g", 3},  // a lone g is no unit for this reader
      {"1gb", 1073741824},
      {"2 gig", 2147483648LL},  // past 2^31 and still positive
      {"3gig", 3221225472LL},
      {"500 gb", 536870912000LL},
      {"  12m", 12},  // the unit is looked for before the first space only
      {"5\tmb", 5},  // cut at the tab, and no word after a space
      {"abc", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(lib_size_parse_bytes(c.text), c.expect) << c.text;
  // Null gives 0, the same as a text without a number.
  EXPECT_EQ(lib_size_parse_bytes(nullptr), 0);
}

TEST(LibSize, ParseMegabytesAndDoubles) {
  // Here g stands for 1000 megabytes, while k is divided by 1024: 2048k gives 2.
  EXPECT_EQ(lib_size_parse_mb("2g"), 2000);
  EXPECT_EQ(lib_size_parse_mb("2 gig"), 2);  // only the text before the space counts
  EXPECT_EQ(lib_size_parse_mb("2048k"), 2);
  EXPECT_EQ(lib_size_parse_mb("512"), 512);
  EXPECT_EQ(lib_size_parse_mb("300MB"), 300);
  // The fraction is kept until the unit is applied: 1.5 * 1073741824 = 1610612736.
  EXPECT_DOUBLE_EQ(lib_size_parse_double("1.5g"), 1610612736.0);
  EXPECT_DOUBLE_EQ(lib_size_parse_double("2k"), 2048.0);
  EXPECT_DOUBLE_EQ(lib_size_parse_double("0.5m"), 524288.0);
  EXPECT_DOUBLE_EQ(lib_size_parse_double("99"), 99.0);
}

TEST(LibSize, ParseSimple) {
  EXPECT_EQ(lib_size_parse_simple("1,024"), 1024);
  EXPECT_EQ(lib_size_parse_simple("4K"), 4096);
  // Unlike the megabyte reader, this one finds the unit after a space: 3 * 1048576 = 3145728.
  EXPECT_EQ(lib_size_parse_simple("3 M"), 3145728);
  EXPECT_EQ(lib_size_parse_simple("5g"), 5368709120LL);
  EXPECT_EQ(lib_size_parse_simple("x"), 0);
}

TEST(LibSize, SizeTexts) {
  struct {
    long long bytes;
    // Below ten units one rounded decimal is shown: 5000000 / 1048576 = 4.77 gives 4.8. From ten
    // up the fraction is cut: 50000000 / 1048576 = 47.68 gives 47.
    const char *longer, *shorter;
  } cases[] = {
      {20, "20", "20"},
      {1536, "1.5kb", "1.5k"},
      {30000, "29kb", "29k"},
      {5000000, "4.8mb", "4.8m"},
      {50000000, "47mb", "47m"},
      {1610612736, "1.5gig", "1.5g"},
      {3221225472LL, "3.0gig", "3.0g"},  // past 2^31: not negative
      {-5, "-5", "-5"},
  };
  char out[40];
  for (const auto &c : cases) {
    EXPECT_STREQ(lib_size_text_long(c.bytes, out), c.longer) << c.bytes;
    EXPECT_STREQ(lib_size_text_short(c.bytes, out), c.shorter) << c.bytes;
  }
}

TEST(LibSize, SizeTextsOfDoublesAndRates) {
  struct {
    double bytes;
    // The long text for doubles ends in gb where the integer one ends in gig. Cutting is the same:
    // 50e9 / 2^30 = 46.57 gives 46.
    const char *longer, *shorter;
  } cases[] = {
      {3000000000.0, "2.8gb", "2.8g"},
      {50e9, "46gb", "46g"},
      {5000000, "4.8mb", "4.8m"},
      {1536, "1.5kb", "1.5k"},
      {512, "512", "512"},
  };
  char out[40];
  for (const auto &c : cases) {
    EXPECT_STREQ(lib_size_text_double(c.bytes, out), c.longer) << c.bytes;
    EXPECT_STREQ(lib_size_text_double_short(c.bytes, out), c.shorter) << c.bytes;
  }
  EXPECT_STREQ(lib_rate_text(5000000, out), "4.8mb/s");
  // 2.25 is exact in binary, so one decimal is a tie, and it goes to the even digit.
  EXPECT_STREQ(lib_rate_float(2.25, out), "2.2/s");
  // The number is padded to two places, and 99.6 is rounded up, not cut.
  EXPECT_STREQ(lib_percent_text(7.0, out), " 7%");
  EXPECT_STREQ(lib_percent_text(99.6, out), "100%");
}

TEST(LibSize, SizesReadBackFromTheirTexts) {
  // Both ways: a written size, read again, lands within the rounding of its text.
  long long sizes[] = {1536, 30000, 5000000, 50000000, 1610612736, 4LL << 30};
  char out[40];
  for (long long b : sizes) {
    double back = lib_size_parse_double(lib_size_text_short(b, out));
    // Cutting costs the most here: 50000000 is written as 47m and read back as 49283072, about 1.4
    // percent low, well inside the 5 percent.
    EXPECT_NEAR(back, (double)b, (double)b * 0.05) << out;
  }
}

TEST(LibSize, GroupedNumbers) {
  char out[64];
  EXPECT_STREQ(lib_num_group(1234567, out, sizeof(out)), "1,234,567");
  // The minus sign does not count as a digit, so three digits get no comma after it.
  EXPECT_STREQ(lib_num_group(-123, out, sizeof(out)), "-123");
  EXPECT_STREQ(lib_num_group(-123456, out, sizeof(out)), "-123,456");
  EXPECT_STREQ(lib_num_group(999, out, sizeof(out)), "999");
  EXPECT_STREQ(lib_num_group(0, out, sizeof(out)), "0");
  EXPECT_STREQ(lib_num_group(5000000000LL, out, sizeof(out)), "5,000,000,000");
  EXPECT_STREQ(lib_num_group_ch(1234567, '.', out, sizeof(out)), "1.234.567");
  // A size of 5 leaves four characters and the terminator, and the comma takes one of the four.
  EXPECT_STREQ(lib_num_group(1234567, out, 5), "1,23");
}

TEST(LibSize, GroupedBytes) {
  struct {
    // Plain bytes go up to 9,999. Above that the quotient is cut, not rounded: 10000 / 1024 = 9.77
    // gives 9 KB.
    double bytes;
    const char *expect;
  } cases[] = {
      {1.0, "1 byte"},
      {5.0, "5 bytes"},
      {0.0, "0 bytes"},
      {9999, "9,999 bytes"},
      {10000, "9 KB"},
      {12345678, "11 MB"},
      {5e12, "4,656 GB"},
  };
  char out[64];
  for (const auto &c : cases) EXPECT_STREQ(lib_bytes_group(c.bytes, out, sizeof(out)), c.expect) << c.bytes;

  EXPECT_STREQ(lib_bytes_group_int(1, out, sizeof(out)), "1 byte");
  EXPECT_STREQ(lib_bytes_group_int(9999, out, sizeof(out)), "9,999 bytes");
  EXPECT_STREQ(lib_bytes_group_int(10000, out, sizeof(out)), "9 KB");
  EXPECT_STREQ(lib_bytes_group_int(20000000, out, sizeof(out)), "19 MB");
  // The integer form stays in MB where the double form goes on to GB: 3 * 1024 = 3,072.
  EXPECT_STREQ(lib_bytes_group_int(3LL << 30, out, sizeof(out)), "3,072 MB");
  EXPECT_STREQ(lib_bytes_group_b(1, out, sizeof(out)), "1 B");
  EXPECT_STREQ(lib_bytes_group_b(512, out, sizeof(out)), "512 B");
  EXPECT_STREQ(lib_bytes_group_b_ch(20000000, '.', out, sizeof(out)), "19 MB");
  EXPECT_STREQ(lib_bytes_simple(10000, out, sizeof(out)), "9 KB");
  EXPECT_STREQ(lib_bytes_simple(42, out, sizeof(out)), "42 B");
  EXPECT_STREQ(lib_bytes_simple(20000000, out, sizeof(out)), "19 MB");
  EXPECT_STREQ(lib_bytes_simple(20000000, out, 4), "19 ");
  // The number is cut to size - 10 characters; the unit still fits.
  EXPECT_STREQ(lib_bytes_group(9999, out, 13), "9,9 bytes");
}

TEST(LibSize, Periods) {
  struct {
    const char *text;
    int unit;
    // A year is 52 weeks here, 364 * 86400 = 31449600, and a month is 30 days. A lone m means
    // minutes, so months need the o.
    int seconds;
  } cases[] = {
      {"2 weeks", LIB_PERIOD_WEEKS, 1209600},
      {"1y", LIB_PERIOD_YEARS, 31449600},
      {"3mo", LIB_PERIOD_MONTHS, 7776000},
      {"3MO", LIB_PERIOD_MONTHS, 7776000},
      {"5m", LIB_PERIOD_MINUTES, 300},
      {"4 days", LIB_PERIOD_DAYS, 345600},
      {"2h", LIB_PERIOD_HOURS, 7200},
      {"90", LIB_PERIOD_SECONDS, 90},
      {"  7 s", LIB_PERIOD_SECONDS, 7},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(lib_period_unit(c.text), c.unit) << c.text;
    EXPECT_EQ(lib_period_parse(c.text), c.seconds) << c.text;
  }
}

TEST(LibSize, PeriodSeconds) {
  EXPECT_EQ(lib_period_parse_secs("1.5h"), 5400);
  // This reader takes a year as 365 days, 365 * 86400 = 31536000, unlike the 364 of
  // lib_period_parse.
  EXPECT_EQ(lib_period_parse_secs("1Y"), 31536000);
  // 100 * 31536000 = 3153600000 does not fit an int, so the result is held at one below the
  // largest int.
  EXPECT_EQ(lib_period_parse_secs("100y"), 2147483646);
  EXPECT_EQ(lib_period_parse_secs("2mo"), 5184000);
  EXPECT_EQ(lib_period_parse_secs("0.5m"), 30);
  EXPECT_EQ(lib_period_parse_secs("1w"), 604800);
  EXPECT_EQ(lib_period_parse_secs("2 d"), 172800);
  EXPECT_EQ(lib_period_parse_secs("12"), 12);
}

TEST(LibSize, IpLiterals) {
  EXPECT_EQ(lib_is_ip_literal("10.0.0.1"), 1);
  EXPECT_EQ(lib_is_ip_literal("[::1]"), 1);
  // An empty text counts as a literal, so a caller that needs an address has to test for emptiness
  // itself.
  EXPECT_EQ(lib_is_ip_literal(""), 1);
  EXPECT_EQ(lib_is_ip_literal("fe80::1"), 0);
  EXPECT_EQ(lib_is_ip_literal("news.example.com"), 0);
  // A closing bracket has to be the last character, and an IPv6 address without brackets is not
  // taken as a literal.
  EXPECT_EQ(lib_is_ip_literal("[::1]x"), 0);
  EXPECT_EQ(lib_is_ip_literal("1]2"), 0);
}

}  // namespace
