// Bounded copies and formats, checked copies, log hooks, fold table, small helpers and strbuf.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "runtime/dmalloc.h"
#include "runtime/lib.h"
#include "tests/support/zn_test.h"

namespace {

// Filled by the two capture hooks below and emptied whenever a HookGuard is built, so a test sees
// just the messages logged since then.
std::vector<std::string> g_errors, g_infos;

// Does the formatting itself, because a hook receives the format and its arguments separately.
// Tests can then compare the finished text. vsnprintf cuts a message at 4999 characters.
int capture_error(const char *fmt, ...) {
  char buf[5000];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_errors.push_back(buf);
  return 1;
}

int capture_info(const char *fmt, ...) {
  char buf[5000];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_infos.push_back(buf);
  return 1;
}

// Used inside death tests. Those run in a child process, whose g_errors is lost when it stops,
// while EXPECT_DEATH can match what the child writes to stderr.
int print_to_stderr(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  return 1;
}

// Installs both capture hooks for one scope. The hooks are shared by the whole process, and the
// destructor unsets them even when a failed ASSERT leaves the test early, so later tests do not
// log into these vectors.
struct HookGuard {
  HookGuard() {
    g_errors.clear();
    g_infos.clear();
    lib_set_log_fn(capture_error);
    lib_set_log_fn2(capture_info);
  }
  ~HookGuard() {
    lib_set_log_fn(nullptr);
    lib_set_log_fn2(nullptr);
  }
};

// ---------------------------------------------------------------- lib_ncpy / lib_ncat

TEST(LibNcpy, CopiesAtMostNAndTerminatesAtN) {
  // n counts characters and leaves out the terminator, so dst needs n + 1 bytes. For "hello" and 3
  // the bytes written are h, e, l and 0.
  struct Case {
    const char *src;
    int n;
    const char *want;
  } cases[] = {
      {"hello", 3, "hel"}, {"hello", 0, ""}, {"hello", 5, "hello"}, {"hello", 9, "hello"}, {"", 4, ""},
  };
  for (const auto &c : cases) {
    char dst[16];
    // With every byte set to X, a missing terminator or a write too far shows up in the checks
    // below.
    memset(dst, 'X', sizeof dst);
    EXPECT_EQ(lib_ncpy(dst, c.src, c.n), dst);
    EXPECT_STREQ(dst, c.want) << c.src << " n=" << c.n;
    // Holds for short texts too: "hello" with n = 9 ends at index 5, and index 9 is also set to 0.
    EXPECT_EQ(dst[c.n], 0) << "terminator at n";
    // Nothing is written past dst[n].
    EXPECT_EQ(dst[c.n + 1], 'X');
  }
}

TEST(LibNcpy, VariantsGiveTheSameResult) {
  std::string long_text(300, 'a');
  long_text += "tail";
  // The text has 304 characters, so 303 cuts one off, 304 takes it exactly and 400 asks for more
  // than there is.
  for (int n : {0, 1, 50, 99, 100, 150, 303, 304, 400}) {
    // Room for n characters, the terminator and one guard byte that has to stay X.
    std::vector<char> a(n + 2, 'X'), b(n + 2, 'X'), c(n + 2, 'X');
    lib_ncpy(a.data(), long_text.c_str(), n);
    lib_ncpy_fast(b.data(), long_text.c_str(), n);
    lib_ncpy_nullok(c.data(), long_text.c_str(), n);
    EXPECT_EQ(std::string(a.data()), std::string(b.data())) << n;
    EXPECT_EQ(std::string(a.data()), std::string(c.data())) << n;
    EXPECT_EQ(b[n], 0);
    EXPECT_EQ(b[n + 1], 'X');
  }
  char d[8] = "abc";
  EXPECT_STREQ(lib_ncpy_nullok(d, nullptr, 5), "");
}

TEST(LibNcpy, OverlappingCopyInsideOneBuffer) {
  char buf[32] = "0123456789";
  // Source bytes 2 to 6 and target bytes 0 to 4 share bytes 2 to 4, so the copy has to cope with
  // overlap, at least when moving text towards the start.
  lib_ncpy(buf, buf + 2, 5);
  EXPECT_STREQ(buf, "23456");
}

TEST(LibNcpyDeath, NullSourceIsFatal) {
  // In this style gtest starts the test program again for the child and runs this test up to the
  // death statement, instead of going on from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zn_test::TempDir dir;
  // The statement runs in the child, so the hook set there does not stay set in the parent. The
  // empty pattern accepts any output: what counts is that the process stops.
  EXPECT_DEATH(
      {
        lib_set_log_fn(capture_error);
        char dst[8];
        g_errors.clear();
        lib_ncpy(dst, nullptr, 4);
      },
      "");
}

TEST(LibNcpyDeath, NullSourceReportsThroughTheErrorHook) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zn_test::TempDir dir;
  // The pattern has to change together with the message text in the library.
  EXPECT_DEATH(
      {
        lib_set_log_fn(print_to_stderr);
        char dst[8];
        lib_ncpy(dst, nullptr, 4);
      },
      "ABORTING DUE TO NULL PARAMTER TO NCPY");
}

TEST(LibNcat, AppendsWithinTotalAndCuts) {
  struct Case {
    const char *dst, *src;
    // n limits the length of the whole result, not of the added part: "abc" plus "defghij" with 5
    // gives "abcde".
    int n;
    const char *want;
  } cases[] = {
      {"abc", "def", 10, "abcdef"},
      {"abc", "defghij", 5, "abcde"},
      {"0123456789", "x", 5, "01234"},  // a dst longer than n is cut
      {"abc", "", 5, "abc"},
      {"", "xyz", 2, "xy"},
      {"abcde", "f", 5, "abcde"},
      {"abc", "de", 0, ""},
  };
  for (const auto &c : cases) {
    char dst[32];
    memset(dst, 'X', sizeof dst);
    // Copying after the fill leaves X behind the short text. For "abc" plus "def" with n = 10 the
    // result ends at index 6, so the zero checked at index 10 must have been written by lib_ncat.
    strcpy(dst, c.dst);
    EXPECT_EQ(lib_ncat(dst, c.src, c.n), dst);
    EXPECT_STREQ(dst, c.want) << c.dst << "+" << c.src << " n=" << c.n;
    EXPECT_EQ(dst[c.n], 0);
  }
}

TEST(LibNcat, SizeVariantKeepsWithinBuffer) {
  char buf[8] = "abc";
  // Unlike n above, this size counts the terminator: 8 bytes hold 7 characters, so four of the new
  // ones fit.
  lib_ncat_size(buf, "defghijk", sizeof buf);
  EXPECT_STREQ(buf, "abcdefg");
  lib_ncat_size(buf, "zz", sizeof buf);  // already full
  EXPECT_STREQ(buf, "abcdefg");
}

// ---------------------------------------------------------------- formats

TEST(LibSnprintf, ReturnsLengthOrCutLength) {
  char buf[16];
  // Returns the number of characters stored, where the standard snprintf would return the 10 that
  // were needed. A result of size - 1 therefore means either an exact fit or a cut, and the caller
  // cannot tell which.
  EXPECT_EQ(lib_snprintf(buf, 8, "%s", "0123456789"), 7);
  EXPECT_STREQ(buf, "0123456");
  EXPECT_EQ(lib_snprintf(buf, 8, "%s", "0123456"), 7);  // exactly size - 1 fits
  EXPECT_STREQ(buf, "0123456");
  EXPECT_EQ(lib_snprintf(buf, 8, "%s", "01234567"), 7);  // size characters: cut
  EXPECT_STREQ(buf, "0123456");
  EXPECT_EQ(lib_snprintf(buf, 8, "%d-%s", 42, "x"), 4);
  EXPECT_STREQ(buf, "42-x");
  // One byte has room for the terminator alone, which is still written.
  EXPECT_EQ(lib_snprintf(buf, 1, "%s", "abc"), 0);
  EXPECT_STREQ(buf, "");
}

TEST(LibSnprintf, BadArgumentsWriteNothing) {
  char buf[8] = "keep";
  // With a size of 0 not even a terminator may be written, so the old text stays.
  EXPECT_EQ(lib_snprintf(buf, 0, "%s", "x"), -1);
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(lib_snprintf(buf, -5, "%s", "x"), -1);
  EXPECT_EQ(lib_snprintf(nullptr, 8, "%s", "x"), -1);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
  EXPECT_EQ(lib_snprintf(buf, 8, nullptr), -1);
#pragma GCC diagnostic pop
  EXPECT_STREQ(buf, "keep");
}

TEST(LibBsnprintf, SameRulesAsSnprintf) {
  char buf[16];
  EXPECT_EQ(lib_bsnprintf(buf, 1, "%s", "abc"), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(lib_bsnprintf(buf, 5, "%s", "abcdefgh"), 4);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(lib_bsnprintf(buf, 16, "%d", 12345), 5);
  EXPECT_EQ(lib_bsnprintf(buf, 0, "%d", 1), -1);
}

TEST(LibSnprintfCat, AppendRules) {
  char buf[10];
  strcpy(buf, "abc");
  // The room is size - 1 less the current length, here 9 - 3 = 6. The result counts the added
  // characters, not the new total.
  EXPECT_EQ(lib_snprintf_cat(buf, 10, "%s", "de"), 2);  // fewer than room 6
  EXPECT_STREQ(buf, "abcde");
  EXPECT_EQ(lib_snprintf_cat(buf, 10, "%s", "fghi"), 4);  // exactly the room left
  EXPECT_STREQ(buf, "abcdefghi");
  EXPECT_EQ(lib_snprintf_cat(buf, 10, "%s", "x"), 0);  // already size - 1 characters
  EXPECT_STREQ(buf, "abcdefghi");

  strcpy(buf, "abc");
  // Six of the ten characters fit and stay in the buffer although the result is -1. This differs
  // from lib_snprintf, which reports a cut as a length.
  EXPECT_EQ(lib_snprintf_cat(buf, 10, "%s", "0123456789"), -1);  // cut
  EXPECT_STREQ(buf, "abc012345");
  EXPECT_EQ(buf[9], 0);

  EXPECT_EQ(lib_snprintf_cat(buf, 0, "%s", "x"), -1);
  EXPECT_EQ(lib_snprintf_cat(nullptr, 10, "%s", "x"), -1);
}

TEST(LibItoa, Formats) {
  // The longest result, "-2147483648", has 11 characters and needs all 12 bytes with its
  // terminator.
  char buf[12];
  EXPECT_STREQ(lib_itoa(0, buf), "0");
  // Written as a subtraction because 2147483648 does not fit in an int, so negating that literal
  // would give a wider type.
  EXPECT_STREQ(lib_itoa(-2147483647 - 1, buf), "-2147483648");
  EXPECT_STREQ(lib_itoa(2147483647, buf), "2147483647");
}

// ---------------------------------------------------------------- checked copies

TEST(SafeMemcpy, CopiesInsideTheBuffer) {
  char buf[10] = {};
  // After the usual three arguments come the start and size of the buffer that the target range
  // must stay inside, then the caller's file and line for the failure message.
  EXPECT_EQ(safe_memcpy(buf + 2, "abcd", 4, buf, sizeof buf, __FILE__, __LINE__), buf + 2);
  EXPECT_EQ(std::string(buf + 2, 4), "abcd");
  // The last byte and a count of 0 at the very end pass.
  safe_memcpy(buf + 9, "z", 1, buf, sizeof buf, __FILE__, __LINE__);
  EXPECT_EQ(buf[9], 'z');
  // The target is one past the end, which is accepted because a count of 0 writes nothing.
  safe_memcpy(buf + 10, "q", 0, buf, sizeof buf, __FILE__, __LINE__);
  char mv[8] = "abcdef";
  // Source and target overlap by four bytes. Shifting "abcde" up by one overwrites b to f and
  // leaves the terminator at index 6 alone.
  safe_memmove(mv + 1, mv, 5, mv, sizeof mv, __FILE__, __LINE__);
  EXPECT_STREQ(mv, "aabcde");
}

// The parameter picks the case in the switch below, so each bad call runs as a test of its own.
class SafeCopyDeath : public ::testing::TestWithParam<int> {};

TEST_P(SafeCopyDeath, OutOfBufferStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zn_test::TempDir dir;
  int kind = GetParam();
  char block[20];
  // Placing the buffer in the middle of block keeps buf - 1 and buf + 12 inside a real array, so
  // the bad addresses can be formed and handed over.
  char *buf = block + 4;  // 12 usable bytes: [buf, buf + 12)
  const int size = 12;
  char src[20] = {};
  switch (kind) {
    case 0:  // dst one byte before the start
      // The comma expression sets the hook in the child just before the call. The file name and
      // line are made up, which lets the pattern prove that the message carries the caller's
      // values.
      EXPECT_DEATH((lib_set_log_fn(print_to_stderr), safe_memcpy(buf - 1, src, 1, buf, size, "caller.cpp", 77)),
                   "safe_memcpy: failed .*bytes=1 .*bfsz=12 caller.cpp:77");
      break;
    case 1:  // negative count
      // The sign has to be checked before the count becomes a size_t, where -1 would turn into the
      // largest value.
      EXPECT_DEATH((lib_set_log_fn(print_to_stderr), safe_memcpy(buf, src, -1, buf, size, "caller.cpp", 78)),
                   "safe_memcpy: failed .*bytes=-1 .*caller.cpp:78");
      break;
    case 2:  // one byte more than the room left
      // From buf + 4 there are 12 - 4 = 8 bytes left, so 9 is the smallest count that fails.
      EXPECT_DEATH((lib_set_log_fn(print_to_stderr), safe_memcpy(buf + 4, src, 9, buf, size, "caller.cpp", 79)),
                   "safe_memcpy: failed .*bytes=9 .*caller.cpp:79");
      break;
    case 3:
      // The end address itself is acceptable for a count of 0, as tested above, but not for a
      // single byte.
      EXPECT_DEATH((lib_set_log_fn(print_to_stderr), safe_memmove(buf + 12, src, 1, buf, size, "caller.cpp", 80)),
                   "safe_memmove: failed .*bytes=1 .*caller.cpp:80");
      break;
  }
}

// A new case in the switch runs only if its number is added here as well.
INSTANTIATE_TEST_SUITE_P(Cases, SafeCopyDeath, ::testing::Values(0, 1, 2, 3));

TEST(SafeCopyDeathQuiet, StopsEvenWithoutHook) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zn_test::TempDir dir;
  char buf[4];
  // Stopping must not depend on a hook being set. With none there may be no message, hence the
  // empty pattern.
  EXPECT_DEATH((lib_set_log_fn(nullptr), safe_memcpy(buf, "abcde", 5, buf, 4, "x.cpp", 1)), "");
}

// ---------------------------------------------------------------- log hooks

TEST(LibLogHooks, SilentWhenUnsetAndRoutedWhenSet) {
  // Unsets both hooks first, so that the result does not depend on which tests ran before.
  lib_set_log_fn(nullptr);
  lib_set_log_fn2(nullptr);
  EXPECT_EQ(lib_log_error("x %d", 1), 0);
  EXPECT_EQ(lib_log_info("y %d", 2), 0);
  {
    HookGuard hooks;
    // The guard has already installed the same two functions, so the returned pointer equals both
    // the previous hook and the new one.
    EXPECT_EQ(lib_set_log_fn(capture_error), capture_error);
    EXPECT_EQ(lib_set_log_fn2(capture_info), capture_info);
    lib_log_error("err %d %s", 5, "five");
    lib_log_info("info %s", "100%");
    ASSERT_EQ(g_errors.size(), 1u);
    ASSERT_EQ(g_infos.size(), 1u);
    EXPECT_EQ(g_errors[0], "err 5 five");
    EXPECT_EQ(g_infos[0], "info 100%");  // a '%' in the text is not read as a format again
  }
}

TEST(LibLogHooks, ValueOrFileReportsUnreadableFileToInfoHook) {
  zn_test::TempDir dir;
  HookGuard hooks;
  std::string path = dir.file("missing.txt");
  // A value that cannot be opened as a file is taken as the text itself and comes back as a heap
  // copy, which the caller frees with DFREE. The failed open goes to the info hook, not to the
  // error hook.
  char *v = lib_value_or_file(path.c_str());
  EXPECT_EQ(std::string(v), path);
  DFREE(v);
  ASSERT_EQ(g_infos.size(), 1u);
  // rfind with position 0 tests for a prefix. The system's error text follows it and is checked
  // separately.
  EXPECT_EQ(g_infos[0].rfind("Unable to open (" + path + ") ", 0), 0u) << g_infos[0];
  EXPECT_NE(g_infos[0].find("No such file"), std::string::npos);
}

// ---------------------------------------------------------------- fold table and helpers

TEST(LibFold, OnlyAsciiUpperCaseFolds) {
  for (int c = 0; c < 256; c++) {
    // Upper and lower case ASCII letters lie 32 apart: 'A' is 65 and 'a' is 97.
    int want = (c >= 'A' && c <= 'Z') ? c + 32 : c;
    EXPECT_EQ(lib_fold_table[c], want) << c;
    EXPECT_EQ(lib_fold_char(c), want);
  }
  EXPECT_EQ(lib_fold_char('Q'), 'q');
  EXPECT_EQ(lib_fold_char(0xC4), 0xC4);
  // Where char is signed this argument arrives as -60, so the function has to bring it back into
  // the range 0 to 255 to return 0xC4.
  EXPECT_EQ(lib_fold_char(static_cast<char>(0xC4)), 0xC4);
}

TEST(LibSmall, NullSafeHelpers) {
  EXPECT_STREQ(lib_nonnull(nullptr), "");
  EXPECT_STREQ(lib_nonnull("a"), "a");
  int v = 7;
  EXPECT_EQ(lib_int_or_zero(&v), 7);
  EXPECT_EQ(lib_int_or_zero(nullptr), 0);
  EXPECT_EQ(lib_min(3, -2), -2);
  EXPECT_STREQ(lib_str_nullok(nullptr), "");
  EXPECT_STREQ(lib_getenv("ZN_SURELY_NOT_SET_12345"), "");
  setenv("ZN_TEST_LIB_ENV", "val", 1);
  EXPECT_STREQ(lib_getenv("ZN_TEST_LIB_ENV"), "val");
}

// Counts agree with a plain loop at every start alignment and length around the 16-byte steps,
// and past the 255 steps after which a lane's counter would wrap (all bytes matching there).
TEST(LibSmall, CountByteAgreesWithAPlainLoop) {
  std::string text;
  // 7919 is not a multiple of 13, so the newlines fall at 0, 13, 26 and so on. As 13 and 16 share
  // no factor, they move through all 16 positions of a step.
  for (int i = 0; i < 9000; i++) text += (i * 7919) % 13 == 0 ? '\n' : (char)('a' + i % 26);
  text[100] = 0;  // a zero byte is counted as any other
  // 300 full steps of matching bytes, well past 255, and 5 more bytes that do not fill a step.
  const std::string all_lf(16 * 300 + 5, '\n');
  struct span {
    const std::string *in;
    size_t from, len;
    char c;
  };
  std::vector<span> spans;
  // Seventeen starts cover each offset within a 16-byte step and come back to the first. The
  // furthest span ends at 16 + 8000, still inside the 9000 characters.
  for (size_t from = 0; from < 17; from++)
    for (size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 64, 255, 4080, 4096, 4097, 8000})
      spans.push_back({&text, from, len, '\n'});
  spans.push_back({&text, 0, text.size(), 0});
  spans.push_back({&all_lf, 0, all_lf.size(), '\n'});
  // Exactly 255 full steps, the most a lane can count in one byte, read from an uneven start.
  spans.push_back({&all_lf, 3, 16 * 255, '\n'});
  spans.push_back({&all_lf, 0, all_lf.size(), 'x'});
  for (const span &s : spans) {
    long long want = 0;
    for (size_t i = s.from; i < s.from + s.len; i++) want += (*s.in)[i] == s.c;
    EXPECT_EQ(want, lib_count_byte(s.in->data() + s.from, (long long)s.len, s.c)) << s.from << "+" << s.len;
  }
}

TEST(LibSmall, HeapTextHelpers) {
  char *p = nullptr;
  lib_strdup_replace(&p, "one");
  EXPECT_STREQ(p, "one");
  lib_str_set(&p, "two");
  EXPECT_STREQ(p, "two");
  EXPECT_EQ(lib_str_append_heap(&p, "-three"), 1);
  EXPECT_STREQ(p, "two-three");
  // A null text leaves the pointer null, so p needs no free at the end of the test.
  EXPECT_EQ(lib_strdup_replace(&p, nullptr), nullptr);
  EXPECT_EQ(p, nullptr);
  char *q = DSTRDUP("x");
  lib_free_null(&q);
  EXPECT_EQ(q, nullptr);
  lib_free_null(&q);  // already NULL
  char *r = nullptr;
  // Appending to a null pointer starts a new heap text, so the caller needs no special first step.
  EXPECT_EQ(lib_str_append_heap(&r, "fresh"), 1);
  EXPECT_STREQ(r, "fresh");
  lib_free_null(&r);
}

TEST(LibCase, UpperLowerAndTests) {
  char a[] = "Hello, World \xC4";
  EXPECT_STREQ(lib_str_upper(a), "HELLO, WORLD \xC4");
  EXPECT_STREQ(lib_str_lower(a), "hello, world \xC4");
  // The length is given because a std::string built from the bare literal would end at the zero
  // after A.
  EXPECT_EQ(lib_lower(std::string("A\0B\xC4", 4)), std::string("a\0b\xC4", 4));  // past a NUL, ASCII only
  EXPECT_EQ(lib_str_has_upper("abc"), 0);
  EXPECT_EQ(lib_str_has_upper("abC"), 1);
  EXPECT_EQ(lib_str_has_upper("\xC4"), 0);
}

TEST(LibTrim, BlanksQuotesAndNames) {
  // These helpers are not told the size of out. The 2000-character case below stores 990
  // characters, so a caller's buffer must have at least 991 bytes.
  char out[1000];
  EXPECT_STREQ(lib_str_trim_blanks(" \t a b \t", out), "a b");
  EXPECT_STREQ(lib_str_trim_blanks("", out), "");
  EXPECT_STREQ(lib_str_trim_quotes(" \"quoted text\" ", out), "quoted text");
  // When the text starts with a quote, the result ends at the closing quote and the rest is
  // dropped. The next check shows that quotes further on have no effect if the text does not start
  // with one.
  EXPECT_STREQ(lib_str_unquote("\"in side\" rest", out), "in side");
  EXPECT_STREQ(lib_str_unquote("plain \"x\"", out), "plain \"x\"");
  // The name starts after the last separator of either kind. The blank and the $ become
  // underscores, while the next check shows that letters, '-', '_' and '.' stay.
  EXPECT_STREQ(lib_file_name_safe("C:\\dir/sub\\my file$.txt", out), "my_file_.txt");
  EXPECT_STREQ(lib_file_name_safe("a-b_c.d", out), "a-b_c.d");
  std::string big(2000, 'x');
  EXPECT_EQ(strlen(lib_str_trim_blanks(big.c_str(), out)), 990u);
}

TEST(LibValueOrFile, PlainTextAndFileLines) {
  zn_test::TempDir dir;
  char *v = lib_value_or_file("comp.*,alt.*");
  EXPECT_STREQ(v, "comp.*,alt.*");
  DFREE(v);
  // Mixes CRLF, LF and a last line without a line end. All three give clean entries, joined by
  // commas with none at the end.
  ASSERT_TRUE(zn_test::write_file(dir.file("groups.txt"), "comp.*\r\n!comp.lang.*\nalt.test"));
  v = lib_value_or_file(dir.file("groups.txt").c_str());
  EXPECT_STREQ(v, "comp.*,!comp.lang.*,alt.test");
  // The joined list works as a pattern list.
  EXPECT_EQ(lib_list_match(v, "comp.os"), 1);
  // "comp.lang.c" fits both "comp.*" and the entry with '!', and the excluding entry wins.
  EXPECT_EQ(lib_list_match(v, "comp.lang.c"), 0);
  EXPECT_EQ(lib_list_match(v, "alt.test"), 1);
  DFREE(v);
}

TEST(LibValueOrFile, LongFileIsCut) {
  zn_test::TempDir dir;
  std::string body;
  for (int i = 0; i < 5000; i++) (body += "group.number.") += std::to_string(i) + "\n";
  ASSERT_TRUE(zn_test::write_file(dir.file("big.txt"), body));
  char *v = lib_value_or_file(dir.file("big.txt").c_str());
  // The file has more than 80000 bytes, and the result stops at 35999 characters without a
  // failure.
  EXPECT_EQ(strlen(v), 35999u);
  DFREE(v);
}

// ---------------------------------------------------------------- strbuf

TEST(Strbuf, GrowthRule) {
  strbuf *b = strbuf_new(1000);
  EXPECT_EQ(b->capacity, 1000);
  EXPECT_EQ(b->length, 0);
  EXPECT_STREQ(strbuf_text(b), "");
  std::string chunk(1001, 'a');
  // The length is passed explicitly, so strbuf_add does not need a terminated text.
  EXPECT_EQ(strbuf_add(b, chunk.data(), 1001), 1001);
  EXPECT_EQ(b->capacity, 5000);  // largest of 1, 1000 and 4000, added to 1000
  EXPECT_EQ(std::string(strbuf_text(b)), chunk);
  strbuf_free(b);

  b = strbuf_new(10);
  std::string big(100, 'b');
  strbuf_add(b, big.data(), 100);
  // Capacity ends up equal to the stored length, 10 + 90, so it does not include a byte for a
  // terminator.
  EXPECT_EQ(b->capacity, 100);  // the need (90) beats 10 and 40
  strbuf_free(b);
}

TEST(Strbuf, AppendPutcPrintf) {
  strbuf *b = strbuf_new_default();
  EXPECT_EQ(b->increment, 1000);
  strbuf_append(b, "abc");
  strbuf_putc(b, 'd');
  strbuf_printf(b, "-%d-%s", 12, "x");
  EXPECT_STREQ(strbuf_text(b), "abcd-12-x");
  EXPECT_EQ(b->length, 9);
  std::string big(3000, 'z');
  // The limit applies to each strbuf_printf call, not to the buffer. Longer texts have to go in
  // another way, such as strbuf_add, which took 1001 bytes whole above.
  strbuf_printf(b, "%s", big.c_str());  // cut to 999 characters
  EXPECT_EQ(b->length, 9 + 999);
  // Adding single characters crosses several growth steps. The strlen check after it would come
  // out short if one of them left a stray zero byte in the text.
  for (int i = 0; i < 10000; i++) strbuf_putc(b, 'p');
  EXPECT_EQ(b->length, 9 + 999 + 10000);
  EXPECT_EQ(strlen(strbuf_text(b)), static_cast<size_t>(b->length));
  strbuf_free(b);
}

}  // namespace
