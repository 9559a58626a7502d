// The bounded formatter and the print log.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "runtime/printk.h"
#include "tests/support/zn_test.h"

namespace {

// Checks formatted text against exact expected strings, mostly through this helper, which hands
// its variable arguments to printk_vformat and returns the result. The buffer is filled with 'Z'
// first, so a missing or misplaced terminator shows up as a length that differs from the returned
// count. The count must also stay below the size passed in, so callers need a size from 1 to 4096.
// The last test turns to the print log, where printk writes to a FILE that the test opened.
std::string fmt(int size, const char *format, ...) {
  char buf[4096];
  memset(buf, 'Z', sizeof buf);
  va_list ap;
  va_start(ap, format);
  int n = printk_vformat(buf, size, format, ap);
  va_end(ap);
  EXPECT_EQ(n, (int)strlen(buf));
  EXPECT_LT(n, size);
  return std::string(buf);
}

// Calls printk_snprintf directly, because fmt measures the buffer with strlen and a size of 0
// leaves it without a terminator.
TEST(Printk, SizeZeroWritesNothingAndSizeOneOnlyTheTerminator) {
  char buf[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(printk_snprintf(buf, 0, "hello"), -1);
  EXPECT_EQ(buf[0], 'a');
  EXPECT_EQ(printk_snprintf(buf, 1, "hello"), 0);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 'b');
}

TEST(Printk, NumbersAndTexts) {
  struct row {
    std::string got, want;
  } rows[] = {
      {fmt(100, "%5d", 42), "   42"},
      {fmt(100, "%.3d", 5), "005"},
      {fmt(100, "%d", -42), "-42"},
      {fmt(100, "%05d", -42), "00-42"},  // the pad goes before the sign
      {fmt(100, "%x", 255), "ff"},
      {fmt(100, "%X", 255), "FF"},
      {fmt(100, "%p", (void *)255), "0xFF"},
      {fmt(100, "%o", 8), "10"},
      {fmt(100, "%u", 4000000000u), "4000000000"},
      {fmt(100, "%d", (int)0x80000000), "-2147483648"},
      {fmt(100, "%c%c", 'o', 'k'), "ok"},
      {fmt(100, "%.2s", "abc"), "ab"},
      {fmt(100, "%5s", "abc"), "  abc"},
      {fmt(100, "%*d|%.*s", 4, 7, 2, "xyz"), "   7|xy"},
      {fmt(100, "%S %S", 0, 12), "None Unknown 12"},
      {fmt(100, "100%% %z"), "100% %z"},
      {fmt(100, "%s", (const char *)nullptr), "(null)"},
      {fmt(100, "trailing %"), "trailing %"},
  };
  for (const row &r : rows) EXPECT_EQ(r.got, r.want);
}

TEST(Printk, AddressErrorAndTime) {
  struct in_addr a;
  inet_pton(AF_INET, "192.168.1.20", &a);
  EXPECT_EQ(fmt(100, "%I", a.s_addr), "192.168.1.20");
  // %m takes no argument and reads errno, so the value is set right before the call.
  errno = ENOENT;
  EXPECT_EQ(fmt(100, "%m"), strerror(ENOENT));
  errno = EACCES;
  EXPECT_EQ(fmt(100, "%M"), strerror(EACCES));
  EXPECT_EQ(std::string(printk_error_text(987654, 0)), "Unknown error 0x000F1206");
  std::string t = fmt(100, "%t");
  ASSERT_EQ(t.size(), 19u);  // YYYY-MM-DD hh:mm:ss
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[10], ' ');
  EXPECT_EQ(t[13], ':');
}

TEST(Printk, QuotedAndVisibleBytes) {
  EXPECT_EQ(fmt(100, "%q", "a\"b\\c\n"), "a\\\"b\\\\c\\n");
  EXPECT_EQ(fmt(100, "%q", "\b\t\f\x01\x7f"), "\\b\\t\\f\\x01\\x7f");
  // 0xC1 is 0x80 + 0x41: the high bit becomes "M-" and the remaining 0x41 is 'A'.
  EXPECT_EQ(fmt(100, "%v", "\xC1"), "M-A");
  EXPECT_EQ(fmt(100, "%v", "\x01"), "^A");
  EXPECT_EQ(fmt(100, "%v", "\x7f"), "^?");
  EXPECT_EQ(fmt(100, "%v", "a\tb"), "a\tb");
  EXPECT_EQ(fmt(100, "%.2q", "abc"), "ab");
  // With the zero flag the precision is the byte count, zeros included.
  const char bytes[] = {'a', 0, 'b'};
  EXPECT_EQ(fmt(100, "%0.3q", bytes), "a\\x00b");
}

TEST(Printk, OutputIsCutAtTheRoomAndTerminated) {
  EXPECT_EQ(fmt(6, "%s", "abcdefgh"), "abcde");
  // The full text would be four spaces and the digit; a size of 4 keeps three characters, all of
  // them padding.
  EXPECT_EQ(fmt(4, "%5d", 1), "   ");
  // Each newline becomes two characters, so the three that fit end in the middle of the second
  // escape.
  EXPECT_EQ(fmt(4, "%q", "\n\n"), "\\n\\");
  EXPECT_EQ(fmt(3, "abcdef"), "ab");
}

TEST(Printk, PrintLogWritesToItsFile) {
  zn_test::TempDir dir;
  FILE *f = fopen(dir.file("print.log").c_str(), "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(printk_init(200, f), 1);
  EXPECT_EQ(printk("one %d\n", 1), 6);
  EXPECT_EQ(printk("two %s\n", "2"), 6);
  // The file is read while f is still open, so the text must already have left the stdio buffer.
  EXPECT_EQ(zn_test::read_file(dir.file("print.log")), "one 1\ntwo 2\n");
  // The log has to move off f before the close, or a later printk would write to a closed FILE.
  ASSERT_EQ(printk_init(300, stderr), 1);  // resized; the file stays the caller's
  fclose(f);
}

}  // namespace
