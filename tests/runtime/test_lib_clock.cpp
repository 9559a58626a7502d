// The millisecond clock, log stamps, the wide hash, hex, UTF-8 and the small platform helpers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "runtime/dfopen.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_text.h"
#include "tests/support/zn_test.h"

namespace {

// Local time of a date, as the stamps read it.
time_t local_time(int year, int month, int day, int h, int m, int s) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // With -1, mktime works out from the local zone whether daylight saving holds on that date; a
  // fixed 0 would move summer dates by an hour in zones that have it.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// The first reading must lie between one day (86400000 ms) and a day plus 365 days, which also
// rules out milliseconds counted from 1970. Equal neighbouring readings pass, since a thousand
// calls can fall within one millisecond.
TEST(LibClock, MsClockStartsADayInAndNeverGoesBack) {
  long long a = lib_ms_clock();
  EXPECT_GE(a, 86400000LL);
  EXPECT_LT(a, 86400000LL + 24LL * 3600 * 1000 * 365);
  long long prev = a;
  for (int i = 0; i < 1000; i++) {
    long long now = lib_ms_clock();
    ASSERT_GE(now, prev);
    prev = now;
  }
  usleep(60 * 1000);
  long long b = lib_ms_clock();
  // The lower bound leaves 5 ms of the 60 ms sleep for rounding; the upper one is wide because a
  // busy machine may wake the test late.
  EXPECT_GE(b - a, 55);
  EXPECT_LT(b - a, 5000);
  // A signed 32-bit count of milliseconds runs out at 2147483647, a little under 25 days. sizeof
  // does not evaluate its operand, so this is checked at compile time without a call.
  static_assert(sizeof(lib_ms_clock()) == 8, "the clock must not wrap after 24 days");
}

// The third argument is hundredths of a second, padded like the other fields: 3 gives ".03". The
// last argument picks the form, 0 for day and time, 1 for the full date.
TEST(LibClock, ShortStampPadsTheDayBelowTen) {
  char out[LIB_STAMP_SIZE];
  struct {
    int day, h, m, s, hs;
    const char *expect;
  } cases[] = {
      {5, 0, 0, 0, 27, "05 00:00:00.27"},
      {1, 9, 8, 7, 3, "01 09:08:07.03"},
      {9, 23, 59, 59, 99, "09 23:59:59.99"},
      {10, 14, 3, 59, 0, "10 14:03:59.00"},
      {31, 12, 0, 1, 50, "31 12:00:01.50"},
  };
  for (const auto &c : cases) {
    // The moment is built from local fields and the stamp is written in local time, so the
    // expected texts hold in whatever zone the tests run.
    time_t t = local_time(2008, 1, c.day, c.h, c.m, c.s);
    EXPECT_STREQ(lib_log_stamp_at(out, t, c.hs, 0), c.expect);
  }
}

TEST(LibClock, IsoStampHasTheFullDate) {
  char out[LIB_STAMP_SIZE];
  time_t t = local_time(2008, 2, 5, 0, 0, 0);
  EXPECT_STREQ(lib_log_stamp_at(out, t, 7, 1), "2008-02-05 00:00:00.07");
}

// The selector is state shared by later calls: it changes what lib_log_stamp writes, while
// lib_log_stamp_iso_text gives the full date even with the selector still at its short setting.
TEST(LibClock, StampsOfNowFollowTheSelector) {
  char out[LIB_STAMP_SIZE];
  std::regex short_form("^\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d$");
  std::regex iso_form("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d$");
  EXPECT_TRUE(std::regex_match(lib_log_stamp(out), short_form)) << out;
  EXPECT_TRUE(std::regex_match(lib_log_stamp_iso_text(out), iso_form)) << out;
  lib_log_stamp_iso(1);
  EXPECT_TRUE(std::regex_match(lib_log_stamp(out), iso_form)) << out;
  // Back to the short form, so that the setting does not leak into other tests of the same
  // process.
  lib_log_stamp_iso(0);
  EXPECT_TRUE(std::regex_match(lib_log_stamp(out), short_form)) << out;
  EXPECT_TRUE(std::regex_match(lib_time_hms_now(out), std::regex("^\\d\\d \\d\\d:\\d\\d:\\d\\d$"))) << out;
}

TEST(LibClock, LogDateCarriesTheZoneInHours) {
  char out[60];
  std::string text = lib_now_log_date(out);
  // The zone is four digits ending in 00, with a minus sign when negative and no plus sign
  // otherwise; the day of the month may be a single digit.
  EXPECT_TRUE(std::regex_match(text, std::regex("^\\d{1,2} [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d -?\\d\\d00$")))
      << text;
}

TEST(LibClock, HmsText) {
  char out[40];
  EXPECT_STREQ(lib_hms_text(out, 0), "00:00:00");
  // 3723 is 1 * 3600 + 2 * 60 + 3. Hours are not wrapped into days and may take a third digit, as
  // 360000 / 3600 = 100 shows. The text for -1 is padded to eight characters, the width of
  // "00:00:00", and an hour count of 100001 gives dashes.
  EXPECT_STREQ(lib_hms_text(out, 3723), "01:02:03");
  EXPECT_STREQ(lib_hms_text(out, 360000), "100:00:00");
  EXPECT_STREQ(lib_hms_text(out, -1), "(now)   ");
  EXPECT_STREQ(lib_hms_text(out, 100001 * 3600), "--:--:--");
}

// The expected numbers are written out rather than computed, so a change of the algorithm fails
// here even if the new hash agrees with itself.
TEST(LibClock, WideHashKeepsItsValues) {
  struct {
    const char *text;
    int n;
    int expect;
  } cases[] = {
      {"a", 1, 1660781727},
      {"ab", 2, 24407805},
      {"abcd", 4, 1750966677},
      {"abc", 3, 24407805},  // the last byte of an odd length does not count
      {"", 0, 0},
      {"a\0xyz", 5, 1660781727},  // a zero second byte ends it after the first
  };
  for (const auto &c : cases) EXPECT_EQ(lib_hash_wide(c.text, c.n), c.expect) << c.text;
  EXPECT_EQ(lib_hash_wide(nullptr, 0), 0);
  // Stable and non-negative over ordinary message-ids.
  const char *id = "<1234.5678@news.example.com>";
  int h = lib_hash_wide(id, (int)strlen(id));
  EXPECT_GE(h, 0);
  EXPECT_EQ(h, lib_hash_wide(id, (int)strlen(id)));
}

TEST(LibClock, HexConversions) {
  // 1 * 256 + 10 * 16 + 15 = 431. Reading stops at the first character that is not a hex digit, so
  // "12x4" is 0x12 = 18 and "zz" is 0; a null text gives -1 and can be told apart from those.
  EXPECT_EQ(lib_hex_to_int("1aF"), 431);
  EXPECT_EQ(lib_hex_to_int("12x4"), 18);
  EXPECT_EQ(lib_hex_to_int("zz"), 0);
  EXPECT_EQ(lib_hex_to_int(nullptr), -1);
  EXPECT_EQ(lib_hex_digit_value('b'), 11);
  EXPECT_EQ(lib_hex_digit_value('F'), 15);
  // A character that is no hex digit has the value 0, the same as '0', so the result alone cannot
  // tell a bad digit.
  EXPECT_EQ(lib_hex_digit_value('g'), 0);
  EXPECT_EQ(lib_hex_digit_char(10), 'A');
  EXPECT_EQ(lib_hex_digit_char(3), '3');

  char out[64];
  int len = 0;
  // Six digits make three bytes. The string comparison also needs a zero after the last byte,
  // which len does not count.
  lib_hex_decode("414243", out, &len);
  EXPECT_EQ(len, 3);
  EXPECT_STREQ(out, "ABC");
  lib_hex_decode("4", out, &len);  // an odd last digit pairs with 0
  EXPECT_EQ(len, 1);
  EXPECT_EQ((unsigned char)out[0], 0x40);

  unsigned char bytes[100];
  for (int i = 0; i < 100; i++) bytes[i] = (unsigned char)i;
  EXPECT_STREQ(lib_hex_encode(bytes, 3, out, sizeof(out)), "000102");
  // Each byte takes two places. After 22 bytes 64 - 44 = 20 places are left, so a 23rd is written;
  // then 18 are left and the text ends at 46 characters.
  lib_hex_encode(bytes, 100, out, 64);
  EXPECT_EQ(strlen(out), 46u);  // stops with fewer than 20 places left
  unsigned char ff[] = {0xff, 0x0a};
  EXPECT_STREQ(lib_hex_encode(ff, 2, out, sizeof(out)), "ff0a");
}

// The rejected forms are overlong encodings, a sequence cut by the end, a stray continuation byte,
// a byte that cannot lead, and a lead followed by plain ASCII. Lengths come from strlen, so no
// case can hold a zero byte.
TEST(LibClock, Utf8Validation) {
  struct {
    const char *bytes;
    int valid;
  } cases[] = {
      {"plain ascii", 1},
      {"\xE2\x82\xAC", 1},          // euro sign
      {"\xC3\xA9t\xC3\xA9", 1},      // été
      {"\xF0\x9F\x98\x80", 1},      // four bytes
      {"\xC0\x80", 0},              // overlong
      {"\xC1\xBF", 0},
      {"\xE0\x80\x80", 0},          // overlong three-byte form
      {"\xF0\x80\x80\x80", 0},
      {"\xE2\x82", 0},              // ends inside a sequence
      {"\x80", 0},                  // continuation without a lead
      {"\xFE", 0},
      {"\xC3(", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(lib_utf8_valid((const unsigned char *)c.bytes, (int)strlen(c.bytes)), c.valid) << c.bytes;
}

TEST(LibClock, SubjectPart) {
  char name[1000], file[101];
  int part = 0, total = 0;
  // The name is the text before the counter with its trailing space kept, while the file is the
  // single word that holds the dot.
  EXPECT_EQ(lib_subject_part("pics - holiday.jpg (03/12)", name, file, &part, &total), 1);
  EXPECT_STREQ(name, "pics - holiday.jpg ");
  EXPECT_STREQ(file, "holiday.jpg");
  EXPECT_EQ(part, 3);
  EXPECT_EQ(total, 12);

  // Without a counter the outputs are still filled in: part 1 of 1 and a default file name, so a
  // caller may use them after a 0.
  EXPECT_EQ(lib_subject_part("no counter here", name, file, &part, &total), 0);
  EXPECT_EQ(part, 1);
  EXPECT_EQ(total, 1);
  EXPECT_STREQ(file, "file.dat");

  // A counter is also refused when its total is 1001 or when its part lies beyond its total, as in
  // 5 of 3.
  EXPECT_EQ(lib_subject_part("big.rar [1/1001]", name, file, &part, &total), 0);
  EXPECT_EQ(lib_subject_part("bad.rar [5/3]", name, file, &part, &total), 0);

  EXPECT_EQ(lib_subject_part("archive [2/5] yenc", name, file, &part, &total), 1);
  EXPECT_STREQ(name, "archive ");
  EXPECT_STREQ(file, "archive");  // no '.': the first word
  EXPECT_EQ(part, 2);
  EXPECT_EQ(total, 5);
}

TEST(LibClock, SplitAssign) {
  char text[] = "name=value \"quoted \\\" word\" =x  last";
  char *vec[10];
  // An '=' is a word of its own with or without blanks around it, a quoted run is one word without
  // its quotes, and a null follows the last word, so the vector needs a slot more than the words.
  int n = lib_split_assign(text, vec, 10);
  ASSERT_EQ(n, 7);
  EXPECT_STREQ(vec[0], "name");
  EXPECT_STREQ(vec[1], "=");
  EXPECT_STREQ(vec[2], "value");
  EXPECT_STREQ(vec[3], "quoted \\\" word");  // the backslash stays
  EXPECT_STREQ(vec[4], "=");
  EXPECT_STREQ(vec[5], "x");
  EXPECT_STREQ(vec[6], "last");
  EXPECT_EQ(vec[7], nullptr);

  char small[] = "a=b c d";
  // With a count of 5 the words "a", "=" and "b" are kept, the null goes into slot 3, and "c" and
  // "d" are dropped.
  n = lib_split_assign(small, vec, 5);  // stops before the store that would reach count - 1
  ASSERT_EQ(n, 3);
  EXPECT_STREQ(vec[2], "b");
  EXPECT_EQ(vec[3], nullptr);
}

TEST(LibClock, SmallTexts) {
  char out[1000];
  EXPECT_STREQ(lib_num_short(1234, out), "1234");
  // The number is cut, not rounded: 123456 gives 123k and 7654321 gives 7m, not 8m.
  EXPECT_STREQ(lib_num_short(123456, out), "123k");
  EXPECT_STREQ(lib_num_short(7654321, out), "7m");

  char phone[] = "+44 20-7946 0018";
  // The text is rewritten in place: the plus and the digits stay, blanks and dashes go. A letter
  // makes the call return 0.
  EXPECT_EQ(lib_phone_digits(phone), 1);
  EXPECT_STREQ(phone, "+442079460018");
  char bad[] = "12 ab";
  EXPECT_EQ(lib_phone_digits(bad), 0);

  // A bare plus becomes a space, an escaped plus stays a plus, and a lone backslash at the end is
  // dropped. The output is capped at 990 characters, as the long text below shows.
  EXPECT_STREQ(lib_str_unescape_plus("a+b\\+c\\", out), "a b+c");
  EXPECT_STREQ(lib_str_unescape_plus(nullptr, out), "");
  std::string longer(2000, 'x');
  EXPECT_EQ(strlen(lib_str_unescape_plus(longer.c_str(), out)), 990u);

  EXPECT_EQ(lib_yes_char("Yes"), 1);
  EXPECT_EQ(lib_yes_char("true"), 1);
  EXPECT_EQ(lib_yes_char("no"), 0);
  EXPECT_EQ(lib_yes_char(nullptr), 0);

  EXPECT_STREQ(lib_path_native_copy("a/b/c", out), "a\\b\\c");
  EXPECT_STREQ(lib_path_forward_copy("a\\b\\c", out), "a/b/c");
  EXPECT_STREQ(lib_path_forward_copy2(longer.c_str(), out), std::string(999, 'x').c_str());
  // A run of separators shrinks to its first one, whichever kind that is: the slash of "/\" stays,
  // and so does one backslash of a doubled pair.
  EXPECT_STREQ(lib_path_collapse_copy("a//b\\\\c/\\d", out), "a/b\\c/d");
}

TEST(LibClock, PlatformTestsAnswerNo) {
  EXPECT_EQ(lib_os_is_nt(), 0);
  EXPECT_EQ(lib_os_is_nt4plus(), 0);
  EXPECT_EQ(lib_nop_true(), 1);
  EXPECT_EQ(lib_set_option_word(0), 1);
  EXPECT_STREQ(lib_system_drive(), "/");
}

int info_lines;
std::string last_info;
// Stands in for the log function and keeps the count and the latest text for the test to read;
// vsnprintf cuts a text longer than 999 characters.
int count_info(const char *fmt, ...) {
  char buf[1000];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  info_lines++;
  last_info = buf;
  return 1;
}

TEST(LibClock, ShellOpenIsALoggedFailure) {
  zn_test::TempDir dir;
  // The hook is shared by the whole process, so the old one is kept and put back at the end. The
  // checks in between are EXPECT, which carry on after a failure, so the restore is still reached.
  log_hook_fn old = lib_set_log_fn2(count_info);
  info_lines = 0;
  EXPECT_EQ(lib_shell_open("missing.html"), 0);
  EXPECT_EQ(lib_shell_open("http://example.com/"), 0);
  EXPECT_EQ(info_lines, 2);
  EXPECT_NE(last_info.find("http://example.com/"), std::string::npos);
  lib_set_log_fn2(old);
}

TEST(LibClock, HandleCountsOnlyWhileArmed) {
  zn_test::TempDir dir;
  EXPECT_EQ(hcount_open(5, "a.cpp", 1), 0);
  EXPECT_EQ(hcount_close(5, "a.cpp", 2), 0);
  // Even with no report set this returns 1, where handle 5 gave 0, so a return of 1 does not prove
  // that a handle was counted.
  EXPECT_EQ(hcount_open(5000, "a.cpp", 1), 1);  // outside the table: ignored

  FILE *report = fopen("hcount.txt", "w+");
  ASSERT_NE(report, nullptr);
  // Setting a report arms the counting. The second open of 7 is then reported along with the place
  // of the first, and the second close is reported too, while the matching close at 12 writes
  // nothing.
  hcount_set_report(report);
  EXPECT_EQ(hcount_open(7, "open.cpp", 10), 1);
  EXPECT_EQ(hcount_open(7, "again.cpp", 11), 1);
  EXPECT_EQ(hcount_close(7, "close.cpp", 12), 1);
  EXPECT_EQ(hcount_close(7, "close.cpp", 13), 1);
  // Disarm before closing, or a later count would write to a closed stream. The fclose also
  // flushes the lines that are read back next.
  hcount_set_report(nullptr);
  fclose(report);
  std::string text = zn_test::read_file(dir.file("hcount.txt"));
  EXPECT_NE(text.find(" was (open.cpp:10)\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" hcount: 7 again.cpp 11 is already open\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" hcount: 7 close.cpp 13 is already closed\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("close.cpp 12"), std::string::npos) << text;
}

TEST(LibClock, FopenMkdirMakesTheMissingFolders) {
  zn_test::TempDir dir;
  FILE *f = lib_fopen_mkdir("deep/er/file.txt", "w", 0700);
  ASSERT_NE(f, nullptr);
  fputs("x", f);
  dfclose(f, __FILE__, __LINE__);
  EXPECT_EQ(zn_test::read_file(dir.file("deep/er/file.txt")), "x");
  // Here file.txt is a plain file, so it cannot serve as a folder on the path and the open gives
  // null.
  EXPECT_EQ(lib_fopen_mkdir("deep/er/file.txt/bad", "w", 0700), nullptr);
}

}  // namespace
