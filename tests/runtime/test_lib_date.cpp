// Date and time texts both ways, zones with half hours and daylight saving, durations and bit sets.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/lib_date.h"
#include "tests/support/zn_test.h"

namespace {

// POSIX zone rules, so the tests need no zone database.
const char *const k_cet = "CET-1";                                   // one hour east, no daylight saving
// POSIX zone rules give what must be added to local time to reach UTC, so west is positive: EST5
// is written -0500 in dates and CET-1 is +0100.
const char *const k_est = "EST5";                                    // five hours west
const char *const k_utc = "UTC0";
const char *const k_india = "IST-5:30";                              // five and a half hours east
const char *const k_newfoundland = "NST3:30";                        // three and a half hours west
// Summer time runs from the last Sunday of March at 02:00, the default hour, to the last Sunday of
// October at 03:00 summer time. Both fall at 01:00 UTC: 02:00 less one hour, and 03:00 less two.
const char *const k_berlin = "CET-1CEST,M3.5.0,M10.5.0/3";           // +0100 / +0200
// Starts on the first Sunday of October at 02:00 standard time, which is 16:30 UTC on the
// Saturday, and ends on the first Sunday of April at 03:00 daylight time.
const char *const k_adelaide = "ACST-9:30ACDT,M10.1.0,M4.1.0/3";     // +0930 / +1030

// The zone and the name override belong to the whole process, so the fixture keeps the TZ it
// found, starts each test without an override and puts both back afterwards.
class Date : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *tz = getenv("TZ");
    // Kept apart from the text so that an unset TZ and an empty one are restored as what they
    // were. The value is copied because a later setenv may invalidate the pointer from getenv.
    had_tz_ = tz != nullptr;
    if (tz) old_tz_ = tz;
    lib_tz_set_name("");
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    lib_tz_set_name("");
  }
  // Changing the environment alone need not reach the C library's zone data; tzset makes it read
  // TZ again. Both are process-wide, so this must not run while other threads format dates.
  static void zone(const char *tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

// timegm reads the fields as UTC whatever TZ says. mktime reads them in the current zone, and the
// -1 lets that zone's rules decide on daylight saving.
time_t make_time(bool in_utc, int year, int mon, int day, int h, int m, int s) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return in_utc ? timegm(&tm) : mktime(&tm);
}

time_t utc(int year, int mon, int day, int h, int m, int s) { return make_time(true, year, mon, day, h, m, s); }

// The result depends on the zone in force at the call, so zone() has to come first; utc() has no
// such order and can fill tables of rows before a zone is set.
time_t local(int year, int mon, int day, int h, int m, int s) { return make_time(false, year, mon, day, h, m, s); }

TEST_F(Date, ZoneTable) {
  // The table has no stored length here: an entry with a null name ends it, and the count leaves
  // that entry out.
  int n = 0;
  while (lib_zone_table[n].name) n++;
  EXPECT_EQ(n, 48);
  EXPECT_STREQ(lib_zone_table[0].name, "gmt");
  EXPECT_STREQ(lib_zone_table[7].name, "nst");
  // Minutes are positive to the west: 210 is three and a half hours behind UTC, while -570 is nine
  // and a half ahead.
  EXPECT_EQ(lib_zone_table[7].minutes_west, 210);
  EXPECT_STREQ(lib_zone_table[42].name, "cast");
  EXPECT_EQ(lib_zone_table[42].minutes_west, -570);
  EXPECT_STREQ(lib_zone_table[47].name, "nzdt");
  EXPECT_EQ(lib_zone_table[47].daylight, 1);
  EXPECT_EQ(lib_zone_table[47].minutes_west, -780);
}

// lib_tz_name signs both directions, lib_tz_text drops the plus, and lib_tz_offset counts seconds
// positive to the west: India gives -(5 * 3600 + 30 * 60) = -19800. None of these zones has
// daylight saving, so the results do not depend on the day the test runs.
TEST_F(Date, ZoneTextsWriteHoursAndMinutes) {
  struct {
    const char *tz, *name, *text;
    int offset;
  } rows[] = {
      {k_cet, "+0100", "0100", -3600},         {k_est, "-0500", "-0500", 18000},
      {k_utc, "+0000", "0000", 0},             {k_india, "+0530", "0530", -19800},
      {k_newfoundland, "-0330", "-0330", 12600},
  };
  for (const auto &r : rows) {
    zone(r.tz);
    char buf[LIB_DATE_SIZE];
    EXPECT_STREQ(lib_tz_name(nullptr, buf, sizeof buf), r.name) << r.tz;
    EXPECT_STREQ(lib_tz_text(buf), r.text) << r.tz;
    EXPECT_EQ(lib_tz_offset(), r.offset) << r.tz;
  }
  zone(k_india);
  // Four bytes hold three characters and the ending zero, so "+0530" is cut to "+05".
  char small[4];
  EXPECT_STREQ(lib_tz_name(nullptr, small, sizeof small), "+05");
}

// Each row: a zone, a moment, its RFC 822 text; the text is also read back to the same moment.
TEST_F(Date, Rfc822TextsBothWays) {
  // Adding the offset may change the day: 18:30 UTC on 29 February 2020 plus 5:30 is midnight on 1
  // March, and 03:29 UTC less 3:30 is 23:59 on the day before.
  struct {
    const char *tz;
    time_t t;
    const char *text;
  } rows[] = {
      {k_cet, utc(2008, 1, 5, 8, 5, 3), "Sat, 05 Jan 2008 09:05:03 +0100"},
      {k_est, utc(2008, 1, 5, 14, 5, 3), "Sat, 05 Jan 2008 09:05:03 -0500"},
      {k_utc, utc(1999, 12, 31, 23, 59, 59), "Fri, 31 Dec 1999 23:59:59 +0000"},
      {k_india, utc(2020, 2, 29, 18, 30, 0), "Sun, 01 Mar 2020 00:00:00 +0530"},
      {k_newfoundland, utc(2021, 6, 1, 3, 29, 0), "Mon, 31 May 2021 23:59:00 -0330"},
      // Either side of the spring change in Berlin (01:00 UTC on 31 March 2024).
      {k_berlin, utc(2024, 3, 31, 0, 59, 59), "Sun, 31 Mar 2024 01:59:59 +0100"},
      {k_berlin, utc(2024, 3, 31, 1, 0, 0), "Sun, 31 Mar 2024 03:00:00 +0200"},
      // Either side of the autumn change (01:00 UTC on 27 October 2024); 02:30 happens twice.
      {k_berlin, utc(2024, 10, 27, 0, 30, 0), "Sun, 27 Oct 2024 02:30:00 +0200"},
      {k_berlin, utc(2024, 10, 27, 1, 30, 0), "Sun, 27 Oct 2024 02:30:00 +0100"},
      // A half-hour zone with daylight saving (Adelaide, change at 16:30 UTC on 5 October 2024).
      {k_adelaide, utc(2024, 10, 5, 16, 29, 0), "Sun, 06 Oct 2024 01:59:00 +0930"},
      {k_adelaide, utc(2024, 10, 5, 16, 30, 0), "Sun, 06 Oct 2024 03:00:00 +1030"},
  };
  for (const auto &r : rows) {
    zone(r.tz);
    char buf[LIB_DATE_SIZE];
    EXPECT_STREQ(lib_date_rfc822(buf, r.t), r.text) << r.tz;
    // The offset in the text decides the moment, not the local rules. That is what tells the two
    // 02:30 readings of the autumn change apart: +0200 gives 00:30 UTC and +0100 gives 01:30.
    EXPECT_EQ(lib_date_parse_zoned(r.text), r.t) << r.text;
  }
}

TEST_F(Date, OverrideReplacesTheNumericZone) {
  zone(k_cet);
  char buf[LIB_DATE_SIZE];
  time_t t = utc(2008, 1, 5, 8, 5, 3);
  // The override changes the zone's text and nothing else: the clock time stays 09:05:03 as in
  // CET, although the name now says EST. An empty name brings the numeric zone back, a null one
  // does not.
  EXPECT_STREQ(lib_tz_set_name("EST"), "EST");
  EXPECT_STREQ(lib_date_rfc822(buf, t), "Sat, 05 Jan 2008 09:05:03 EST");
  EXPECT_STREQ(lib_date_dmy(buf, t), "05-Jan-2008 09:05:03 EST");
  EXPECT_STREQ(lib_tz_set_name(nullptr), "EST");  // NULL leaves it
  lib_tz_set_name("");
  EXPECT_STREQ(lib_date_rfc822(buf, t), "Sat, 05 Jan 2008 09:05:03 +0100");
  EXPECT_STREQ(lib_date_dmy(buf, t), "05-Jan-2008 09:05:03 +0100");
  std::string long_name(300, 'Z');
  // Two limits apply: 100 characters of the name are stored, and 59 of those reach a date. The
  // part before the zone is 26 characters, so the whole text has 85.
  EXPECT_EQ(strlen(lib_tz_set_name(long_name.c_str())), 100u);
  EXPECT_EQ(strlen(lib_date_rfc822(buf, t)), strlen("Sat, 05 Jan 2008 09:05:03 ") + 59);
}

TEST_F(Date, OverrideChangesWhileOtherThreadsWriteDates) {
  // The zone is set before the threads start, since setenv and tzset must not run alongside date
  // formatting.
  zone(k_cet);
  std::vector<std::thread> pool;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; t++)
    pool.emplace_back([&] {
      char buf[LIB_DATE_SIZE];
      for (int i = 0; i < 2000; i++) {
        // Each date must carry either the numeric zone or the complete name; a half-written name
        // or a mix of both matches neither text and is counted as bad.
        std::string s = lib_date_rfc822(buf, utc(2008, 1, 5, 8, 5, 3));
        if (s != "Sat, 05 Jan 2008 09:05:03 +0100" && s != "Sat, 05 Jan 2008 09:05:03 Europe/Somewhere")
          bad++;
      }
    });
  // The last round, 1999, is odd and leaves the name set; TearDown clears it.
  for (int i = 0; i < 2000; i++) lib_tz_set_name(i % 2 ? "Europe/Somewhere" : "");
  for (std::thread &t : pool) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(Date, HttpDatesBothWays) {
  // The 2038 row is 2147483648 seconds, one more than a signed 32-bit time can hold.
  struct {
    time_t t;
    const char *text;
  } rows[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {utc(2008, 1, 6, 0, 0, 0), "Sun, 06 Jan 2008 00:00:00 GMT"},
      {utc(2024, 7, 14, 12, 34, 56), "Sun, 14 Jul 2024 12:34:56 GMT"},
      {utc(2038, 1, 19, 3, 14, 8), "Tue, 19 Jan 2038 03:14:08 GMT"},
  };
  // The reading does not depend on the local zone or its daylight saving.
  for (const char *tz : {k_utc, k_berlin, k_india, k_est}) {
    zone(tz);
    for (const auto &r : rows) {
      char buf[LIB_DATE_SIZE];
      EXPECT_STREQ(lib_date_http(buf, r.t), r.text);
      EXPECT_STREQ(lib_date_http2(r.t, buf), r.text);
      // Zero is also what lib_date_parse_gmt returns for a text it refuses, so reading the 1970
      // row back would prove nothing.
      if (r.t) {
        EXPECT_EQ(lib_date_parse_gmt(r.text), r.t) << tz << " " << r.text;
      }
    }
  }
  EXPECT_EQ(lib_date_parse_gmt("Sun, 06 Jan 2008 00:00:00 GM"), 0);  // 28 characters
  // This one has the full 29 characters and is refused for its zone word; the one above is a
  // character short.
  EXPECT_EQ(lib_date_parse_gmt("Sun, 06 Jan 2008 00:00:00 UTC"), 0);
  EXPECT_EQ(lib_date_parse_gmt("Sun, xx Jan 2008 00:00:00 GMT"), 0);
  EXPECT_EQ(lib_date_parse_gmt(nullptr), 0);
  char buf[LIB_DATE_SIZE];
  EXPECT_EQ(strlen(lib_date_http_now(buf)), 29u);
}

TEST_F(Date, OtherLocalForms) {
  zone(k_cet);
  char buf[LIB_DATE_SIZE];
  time_t t = utc(2008, 1, 5, 8, 5, 3);  // 09:05:03 local
  // 23:07 UTC is seven minutes past midnight in CET, so the long form below moves on to Sunday the
  // 6th and writes the hour 0 as 12 am.
  time_t pm = utc(2008, 1, 5, 23, 7, 0);  // 00:07 on the 6th
  time_t noon = utc(2008, 1, 5, 11, 30, 0);
  EXPECT_STREQ(lib_time_hhmm(buf, t), "09:05");
  EXPECT_STREQ(lib_date_long(buf, t), "Saturday, 05 January 2008");
  EXPECT_STREQ(lib_date_long_at(buf, t), "Saturday, 05 January 2008 at 09:05 am");
  EXPECT_STREQ(lib_date_long_at(buf, pm), "Sunday, 06 January 2008 at 12:07 am");
  EXPECT_STREQ(lib_date_long_at(buf, 0), "");
  // The last argument picks the order, 1 for day first and 0 for month first.
  EXPECT_STREQ(lib_date_numeric(buf, t, 1), "5/1/2008 09:05 am");
  EXPECT_STREQ(lib_date_numeric(buf, t, 0), "1/5/2008 09:05 am");
  EXPECT_STREQ(lib_date_numeric(buf, 0, 0), "");
  EXPECT_STREQ(lib_time_ampm(buf, noon), "12:30 pm");
  EXPECT_STREQ(lib_time_ampm(buf, utc(2008, 1, 5, 14, 0, 0)), "03:00 pm");
  // This form and the compact one are written in UTC, hence hour 08 where the local forms above
  // show 09.
  EXPECT_STREQ(lib_date_iso(buf, t), "2008-01-05T08:05:03-00:00");
  EXPECT_STREQ(lib_date_compact(t), "20080105080503");
  EXPECT_EQ(strlen(lib_date_ctime(buf)), 24u);
  EXPECT_EQ(lib_now_year() >= 2024, true);
  EXPECT_GE(lib_now_mday(), 1);
  // Months count from 0, so December is 11; the day of the month counts from 1.
  EXPECT_LE(lib_now_month(), 11);
}

TEST_F(Date, LsForm) {
  zone(k_cet);
  char buf[LIB_DATE_SIZE];
  EXPECT_STREQ(lib_time_ls(buf, local(2007, 12, 31, 10, 0, 0)), "Dec 31  2007");
  // The year alone decides between time and year: 5 January of the current year shows its time
  // even when the test runs in December. Asking for the year at run time keeps this row valid as
  // years pass.
  EXPECT_STREQ(lib_time_ls(buf, local(lib_now_year(), 1, 5, 9, 5, 0)), "Jan  5  9:05");
}

TEST_F(Date, BadTimesGiveTheConstantText) {
  zone(k_utc);
  char buf[LIB_DATE_SIZE] = "untouched";
  // 2^62 seconds is over a hundred billion years, more than the int year of struct tm can hold, so
  // the conversion fails.
  time_t huge = (time_t)1 << 62;
  // This compares pointers: on failure the constant itself is returned and the buffer is left as
  // it was, so callers must use the returned pointer rather than their buffer.
  EXPECT_EQ(lib_date_rfc822(buf, huge), lib_bad_time);
  EXPECT_EQ(lib_date_http(buf, huge), lib_bad_time);
  EXPECT_STREQ(buf, "untouched");
  EXPECT_EQ(strlen(lib_bad_time), 12u);
}

TEST_F(Date, SmallTextsAndNames) {
  char buf[LIB_DATE_SIZE];
  EXPECT_STREQ(lib_hour_ampm(0, buf), "12 am");
  EXPECT_STREQ(lib_hour_ampm(12, buf), "12 pm");
  EXPECT_STREQ(lib_hour_ampm(13, buf), "1 pm");
  // Hour 24 is accepted as midnight, the same as 0, and 25 gives null. Minutes stop at 59, and
  // months and weekdays count from 0.
  EXPECT_STREQ(lib_hour_ampm(24, buf), "12 am");
  EXPECT_STREQ(lib_hour_ampm(7, buf), "7 am");
  EXPECT_EQ(lib_hour_ampm(25, buf), nullptr);
  EXPECT_STREQ(lib_hour_text(7, buf), "07:00");
  EXPECT_EQ(lib_hour_text(-1, buf), nullptr);
  EXPECT_STREQ(lib_minute_text(0, buf), ":00");
  EXPECT_STREQ(lib_minute_text(5, buf), ":05");
  EXPECT_STREQ(lib_minute_text(42, buf), ":42");
  EXPECT_EQ(lib_minute_text(60, buf), nullptr);
  EXPECT_STREQ(lib_month_abbr(0), "Jan");
  EXPECT_EQ(lib_month_abbr(12), nullptr);
  EXPECT_STREQ(lib_month_name(11), "December");
  EXPECT_STREQ(lib_weekday_name(0), "Sunday");
  EXPECT_EQ(lib_weekday_name(7), nullptr);
  EXPECT_STREQ(lib_str_or_empty(nullptr), "");
}

TEST_F(Date, Durations) {
  // Zero and negative spans read "0 minutes". Without exact, 301 seconds becomes "5 minutes",
  // though 299 is still given in seconds; with exact, a unit is used when it divides the span, so
  // 25 hours is not shortened to a day. Whole units drop the plural for one.
  struct {
    int seconds, exact;
    const char *text;
  } rows[] = {
      {0, 0, "0 minutes"},        {-5, 1, "0 minutes"},      {90, 0, "90 seconds"},   {90, 1, "90 seconds"},
      {299, 0, "299 seconds"},    {301, 0, "5 minutes"},     {301, 1, "301 seconds"}, {60, 0, "1 minute"},
      {1, 0, "1 second"},         {600, 0, "10 minutes"},    {7200, 0, "2 hours"},    {86400, 0, "1 day"},
      {1209600, 0, "2 weeks"},    {3600 * 25, 1, "25 hours"}, {86400 * 60, 0, "2 months"},
      {86400 * 365 * 3, 0, "3 years"},
  };
  for (const auto &r : rows) {
    char buf[LIB_DATE_SIZE];
    EXPECT_STREQ(lib_duration_text(r.seconds, buf, r.exact), r.text) << r.seconds << " exact " << r.exact;
  }
}

TEST_F(Date, MonthAndDayParsers) {
  EXPECT_EQ(lib_month_parse("dec"), 11);
  EXPECT_EQ(lib_month_parse("DECEMBER"), 11);
  EXPECT_EQ(lib_month_parse("12"), 11);
  // A text that is no month gives 0, which is also January, so the result cannot report an error.
  EXPECT_EQ(lib_month_parse("xyz"), 0);
  EXPECT_EQ(lib_month_parse(nullptr), 0);
  zone(k_berlin);
  EXPECT_EQ(lib_date_parse_slash("5/1/2008"), local(2008, 1, 5, 0, 0, 0));
  EXPECT_EQ(lib_date_parse_slash("5/Jul/2008"), local(2008, 7, 5, 0, 0, 0));  // summer: still midnight
  EXPECT_EQ(lib_date_parse_slash("5/1"), 0);
  // Two-digit years fall in either century: 07 is 2007 and 99 is 1999.
  EXPECT_EQ(lib_date_parse_dash("05-jan-07"), local(2007, 1, 5, 0, 0, 0));
  EXPECT_EQ(lib_date_parse_dash("05-jan-99"), local(1999, 1, 5, 0, 0, 0));
  EXPECT_EQ(lib_date_parse_dash("05-jan"), 0);
  EXPECT_EQ(lib_date_parse_fixed("Sat, 05 Jan 2008 09:05:03 +0100"), local(2008, 1, 5, 9, 5, 3));
  EXPECT_EQ(lib_date_parse_fixed("Sat"), lib_date_parse_fixed("Sat"));  // short texts are read safely
  EXPECT_EQ(lib_date_parse_zoned("Sat, 05 Jan 2008 09:05:03 +0"), 0);  // 28 characters
  zone(k_cet);
  // Here east is positive, the opposite sign to lib_tz_offset, which gives -3600 for the same
  // zone. The -1 below is the error value of mktime and gets no correction.
  EXPECT_EQ(lib_utc_correction(utc(2008, 1, 5, 0, 0, 0)), 3600);
  EXPECT_EQ(lib_utc_correction((time_t)-1), 0);
  EXPECT_EQ(lib_time_add_offset(1234), 1234);
  EXPECT_EQ(lib_time_sub_offset(1234), 1234);
}

TEST_F(Date, BitSets) {
  // Twenty bits have the indexes 0 to 19; an index outside them is refused by set and reads as 0
  // in test, as does a null set.
  lib_bits *b = lib_bits_new(20);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(lib_bits_set(b, 20, 1), 0);
  EXPECT_EQ(lib_bits_set(b, -1, 1), 0);
  EXPECT_EQ(lib_bits_test(b, 20), 0);
  EXPECT_EQ(lib_bits_set(b, 9, 1), 1);
  EXPECT_EQ(lib_bits_test(b, 9), 1);
  // Bit 9 lies in byte 9 / 8 = 1 at position 9 % 8 = 1, counted from the lowest bit, hence 0x02.
  EXPECT_EQ(b->bytes[1], 0x02);
  EXPECT_EQ(lib_bits_test(b, 8), 0);
  lib_bits_set(b, 19, 1);
  lib_bits_set(b, 9, 0);
  EXPECT_EQ(lib_bits_test(b, 9), 0);
  EXPECT_EQ(lib_bits_test(b, 19), 1);
  lib_bits_clear(b);
  EXPECT_EQ(lib_bits_test(b, 19), 0);
  EXPECT_EQ(lib_bits_set(nullptr, 0, 1), 0);
  EXPECT_EQ(lib_bits_test(nullptr, 0), 0);
  EXPECT_EQ(lib_bits_free(b), 1);
}

TEST_F(Date, FileTimes) {
  zn_test::TempDir dir;
  zn_test::write_file("f.txt", "x");
  time_t t = utc(2010, 5, 6, 7, 8, 9);
  EXPECT_EQ(lib_file_set_time("f.txt", t), 0);
  EXPECT_EQ(lib_file_mtime("f.txt"), t);
  // The system stamps the change time itself when the file's times are set, so it is about now,
  // well after the 2010 modification time.
  EXPECT_GT(lib_file_ctime("f.txt"), t);
  FILE *f = fopen("f.txt", "r");
  EXPECT_EQ(lib_fmtime(f), t);
  fclose(f);
  EXPECT_EQ(lib_file_mtime("missing"), 0);
  EXPECT_EQ(lib_file_set_time("missing", t), -1);
  EXPECT_EQ(lib_stat_is_dir("."), 1);
  EXPECT_EQ(lib_stat_is_dir("f.txt"), 0);
  // There are three answers: 1 for a folder, 0 for another file and -1 for a missing path. A plain
  // truth test would take a missing path for a folder.
  EXPECT_EQ(lib_stat_is_dir("missing"), -1);
}

}  // namespace
