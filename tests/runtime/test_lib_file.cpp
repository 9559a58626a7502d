// File opening, paths, dates, console input, sizes, loads, copies, listings and folders, on real
// files in a temporary folder.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_escape.h"
#include "runtime/lib_file.h"
#include "runtime/lib_pair.h"
#include "runtime/lib_text.h"
#include "tests/support/zn_test.h"

// Exercises the file helpers on real files, checking return values together with what is left on
// disk, in errno and in the message buffers. Most tests create a temporary folder and then mix
// full paths for setup with relative names for the calls, so the folder has to be the current one.
// Failure cases matter as much as success: old content must survive, temporary files must go where
// the helper owns them, and streams must be closed. Process-wide state such as the log hook,
// signal handlers and standard streams is saved and put back by the test that changes it.
extern char **environ;

using zn_test::file_exists;
using zn_test::read_file;
using zn_test::TempDir;
using zn_test::write_file;

namespace {

// Reads from the start whatever the position was. The rewind also flushes pending writes, which C
// requires between writing and reading on one stream, so it can be called straight after fputs.
std::string slurp(FILE *f) {
  std::string s;
  char buf[256];
  size_t n;
  rewind(f);
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
  return s;
}

// ---- opening ----

TEST(LibFile, FopenShareModes) {
  TempDir dir;
  write_file(dir.file("data"), "old text");

  FILE *f = lib_fopen_share("data", "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(slurp(f), "old text");
  EXPECT_EQ(fputs("x", f), EOF);  // read only
  fclose(f);

  f = lib_fopen_share("data", "w+");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(slurp(f), "");  // truncated
  // Writing right after reading is allowed here because slurp read up to the end of the file;
  // otherwise a seek would have to come between.
  fputs("new", f);
  EXPECT_EQ(slurp(f), "new");  // and readable
  fclose(f);

  f = lib_fopen_share("data", "at");
  ASSERT_NE(f, nullptr);
  fputs(" more", f);
  fclose(f);
  EXPECT_EQ(read_file(dir.file("data")), "new more");

  // A repeated modifier ends the letters; what came before still applies.
  f = lib_fopen_share("data", "r+b+");
  ASSERT_NE(f, nullptr);
  // "r+" does not truncate, so the single letter overwrites the first byte: "new more" becomes
  // "New more".
  EXPECT_NE(fputs("N", f), EOF);
  fclose(f);
  EXPECT_EQ(read_file(dir.file("data")), "New more");

  // Cleared so that the ENOENT checked below must come from these calls. "x" is refused as a first
  // letter, and the missing file sets the code.
  errno = 0;
  EXPECT_EQ(lib_fopen_share("data", "x"), nullptr);
  EXPECT_EQ(lib_fopen_share("missing", "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // Descriptors 0 to 2 are normally the standard streams, so the files opened above reach at least
  // 3.
  EXPECT_GE(lib_fd_max(), 3);
}

TEST(LibFile, FopenShareModeLetters) {
  TempDir dir;
  struct {
    const char *mode;
    int access;  // O_RDONLY, O_WRONLY or O_RDWR
    int append;
  } cases[] = {
      {"r", O_RDONLY, 0},    {"rb", O_RDONLY, 0},   {"rt", O_RDONLY, 0},  {"r+", O_RDWR, 0},
      {"w", O_WRONLY, 0},    {"wbc", O_WRONLY, 0},  {"wTS", O_WRONLY, 0}, {"wR+", O_RDWR, 0},
      {"a", O_WRONLY, 1},    {"a+", O_RDWR, 1},     {"anb", O_WRONLY, 1},
      {"wbt+", O_WRONLY, 0},  // the second of b/t ends the letters before the '+'
      {"wRS+", O_WRONLY, 0},  // likewise R/S
      {"wcn+", O_WRONLY, 0},  // and c/n
      {"wq+", O_WRONLY, 0},   // an unknown letter ends them too
  };
  for (const auto &c : cases) {
    write_file(dir.file("m"), "x");
    FILE *f = lib_fopen_share("m", c.mode);
    ASSERT_NE(f, nullptr) << c.mode;
    int fl = fcntl(fileno(f), F_GETFL);
    // The access mode is a small number, not a set of flags (O_RDONLY is 0), so it has to be
    // masked out and compared as a whole.
    EXPECT_EQ(fl & O_ACCMODE, c.access) << c.mode;
    EXPECT_EQ((fl & O_APPEND) != 0, c.append != 0) << c.mode;
    fclose(f);
  }
}

TEST(LibFile, FopenShareCreatesOwnerOnlyFilesThatChildrenDoNotInherit) {
  TempDir dir;
  FILE *f = lib_fopen_share("secret", "w");
  ASSERT_NE(f, nullptr);
  struct stat st;
  ASSERT_EQ(stat("secret", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // In the child "self" means the child, so the path exists there if the descriptor was passed on.
  // test -e then exits with 0, and a closed descriptor gives a non-zero status.
  std::string fd_path = "/proc/self/fd/" + std::to_string(fileno(f));
  std::string cmd = "test -e " + fd_path;
  char *argv[] = {(char *)"/bin/sh", (char *)"-c", (char *)cmd.c_str(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ), 0);
  int status = 0;
  waitpid(pid, &status, 0);
  // The exit status is meaningful just for a process that ended by itself, so this is checked
  // first.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0) << "the child saw the descriptor";
  fclose(f);
}

TEST(LibFile, FopenShareDeleteModeUnlinksAtOnce) {
  TempDir dir;
  FILE *f = lib_fopen_share("temp", "w+D");
  ASSERT_NE(f, nullptr);
  // The name is gone while the stream is still open; the system keeps the data until the last
  // descriptor closes, which is why writing and reading still work.
  EXPECT_FALSE(file_exists(dir.file("temp")));
  fputs("still usable", f);
  EXPECT_EQ(slurp(f), "still usable");
  fclose(f);
}

TEST(LibFile, CloseHelpers) {
  TempDir dir;
  FILE *f = lib_fopen_share("c", "w");
  EXPECT_EQ(lib_fclose_raw(f, __FILE__, __LINE__), 0);
  f = lib_fopen_share("c", "w");
  EXPECT_EQ(lib_fclose_counted(f), 0);
  f = DFOPEN("c", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(lib_fclose(f), 0);
  EXPECT_EQ(lib_touch("touched"), 1);
  EXPECT_TRUE(file_exists(dir.file("touched")));
  // A missing folder in the path is not created, so the touch fails.
  EXPECT_EQ(lib_touch("no/such/dir/file"), 0);
}

// ---- time conversions ----

TEST(LibFile, CtimeHasAZeroPaddedDay) {
  struct tm tm = {};
  // tm_year counts from 1900 and tm_mon from 0, so 108 and 1 mean February 2008.
  tm.tm_year = 108;
  tm.tm_mon = 1;
  tm.tm_mday = 5;
  tm.tm_hour = 14;
  tm.tm_min = 3;
  tm.tm_sec = 59;
  // -1 leaves it to mktime to find out whether daylight saving time applies.
  tm.tm_isdst = -1;
  // mktime and the conversions below both use local time, so the expected text holds in whatever
  // zone the test runs.
  time_t t = mktime(&tm);
  char out[27];
  EXPECT_STREQ(lib_ctime_r(&t, out), "Tue Feb 05 14:03:59 2008\n");
  struct tm back;
  ASSERT_NE(lib_localtime_r(&t, &back), nullptr);
  EXPECT_STREQ(lib_asctime_r(&back, out), "Tue Feb 05 14:03:59 2008\n");
  time_t epoch = 0;
  ASSERT_NE(lib_gmtime_r(&epoch, &back), nullptr);
  EXPECT_EQ(back.tm_year, 70);
  EXPECT_EQ(back.tm_mday, 1);
  EXPECT_STREQ(lib_asctime_r(&back, out), "Thu Jan 01 00:00:00 1970\n");
}

// UTC is worked out without the C library: it must agree with gmtime_r field for field, before
// 1970, across leap days and centuries, and refuse a year that does not fit as gmtime_r does.
TEST(LibFile, GmtimeAgreesWithTheCLibrary) {
  // The pairs sit on both sides of an edge. 951782400 starts 29 February 2000 and 4107542400
  // starts 1 March 2100, so one century year with a leap day and one without are both crossed.
  std::vector<long long> times = {0, -1, 1, 86399, 86400, -86400, -86401, 951782399, 951782400, 951868800,
                                  4107542399, 4107542400, 2147483647, -2147483648LL, -62135596800LL,
                                  -62135596801LL, 253402300799LL, 253402300800LL, 1781481600, 67768036191676799LL, -67768040609740800LL};
  // Every day's edges over some 800 years either side of 1970, and a spread of odd seconds.
  for (long long d = -300000; d <= 300000; d += 7) times.push_back(d * 86400 + (d % 2 ? 86399 : 0));
  // The fixed seed gives the same values in every run, so a failure can be repeated. It must not
  // be zero, because the shifts and xors below would then stay at zero.
  unsigned long long x = 88172645463325252ULL;
  for (int i = 0; i < 200000; i++) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // The remainder lies between 0 and 199999999999, so the result covers about 100 billion
    // seconds, some 3170 years, on either side of 1970.
    times.push_back((long long)(x % 200000000000ULL) - 100000000000LL);
  }
  for (long long v : times) {
    time_t t = (time_t)v;
    struct tm want, got;
    // Filled with a pattern so that a field the C library left unset would not match by a lucky
    // zero.
    memset(&want, 0x55, sizeof want);
    ASSERT_NE(gmtime_r(&t, &want), nullptr) << v;
    ASSERT_NE(lib_gmtime_r(&t, &got), nullptr) << v;
    // ASSERT stops at the first difference; with some 285,000 times in the list, one mistake could
    // otherwise print a flood of failures.
    ASSERT_EQ(std::make_tuple(got.tm_year, got.tm_mon, got.tm_mday, got.tm_hour, got.tm_min, got.tm_sec,
                              got.tm_wday, got.tm_yday, got.tm_isdst, got.tm_gmtoff),
              std::make_tuple(want.tm_year, want.tm_mon, want.tm_mday, want.tm_hour, want.tm_min, want.tm_sec,
                              want.tm_wday, want.tm_yday, want.tm_isdst, want.tm_gmtoff))
        << v;
    // Compared as text and outside the tuple, where the two pointers would be compared by address.
    ASSERT_STREQ(got.tm_zone, want.tm_zone) << v;
  }
  // The first two are one second past the last values accepted above; the other two are the ends
  // of the 64-bit range.
  for (long long v : {67768036191676800LL, -67768040609740801LL, 0x7fffffffffffffffLL, -0x7fffffffffffffffLL - 1}) {
    time_t t = (time_t)v;
    struct tm want, got;
    EXPECT_EQ(gmtime_r(&t, &want), nullptr) << v;
    // Cleared after gmtime_r has failed, so that EOVERFLOW has to come from lib_gmtime_r.
    errno = 0;
    EXPECT_EQ(lib_gmtime_r(&t, &got), nullptr) << v;
    EXPECT_EQ(errno, EOVERFLOW) << v;
  }
  struct tm any;
  EXPECT_EQ(lib_gmtime_r(nullptr, &any), nullptr);
}

// ---- paths ----

TEST(LibFile, DotDotComponents) {
  struct {
    const char *path;
    // Counts whole ".." components between separators of either kind: "x\..\y/../z" has two, while
    // "a/..b" and "..." have none.
    int count;
  } cases[] = {
      {"../a", 1}, {"a/../b", 1}, {"a\\..", 1}, {"..", 1},      {"../../x", 2},
      {"a..b", 0}, {"...", 0},    {"a/..b", 0}, {"a/b..", 0}, {"x\\..\\y/../z", 2},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(lib_path_count_dotdot(c.path), c.count) << c.path;
    EXPECT_EQ(lib_path_has_dotdot(c.path), c.count > 0) << c.path;
  }
}

TEST(LibFile, SmallPathHelpers) {
  EXPECT_STREQ(lib_strrchr("a/b/c", '/'), "/c");
  EXPECT_EQ(lib_strrchr("abc", '/'), nullptr);
  // A writable array, because the helper edits the text in place.
  char p1[] = "dir/";
  EXPECT_STREQ(lib_path_strip_slash2(p1), "dir");
  char p2[] = "dir\\\\";
  // One trailing separator is taken off per call, so the first of the two backslashes stays.
  EXPECT_STREQ(lib_path_strip_slash2(p2), "dir\\");
  char buf[64];
  EXPECT_STREQ(lib_path_os("a\\b/c", buf, sizeof(buf)), "a/b/c");
  const char *plain = "a/b";
  // With nothing to convert, the caller's own pointer comes back instead of buf, so the result
  // must not be assumed to live in buf.
  EXPECT_EQ(lib_path_os(plain, buf, sizeof(buf)), plain);
  // "a/b" needs four bytes with its terminator; with three the answer is null, not a shortened
  // path.
  EXPECT_EQ(lib_path_os("a\\b", buf, 3), nullptr);
}

TEST(LibFile, ReplaceAllWithRoomRule) {
  char out[100];
  lib_str_replace_all2("aXbXc", out, 100, "X", "YY");
  EXPECT_STREQ(out, "aYYbYYc");
  // The rule holds at every step, and here the room must exceed 2 + 2 = 4. Room 6 takes "a", 5
  // takes "YY", and the 3 left over stop the copy before "b".
  lib_str_replace_all2("aXbXc", out, 6, "X", "YY");
  EXPECT_STREQ(out, "aYY");  // the room must exceed the new text's length + 2
}

TEST(LibFile, RemoveAndRenameWait) {
  TempDir dir;
  EXPECT_EQ(lib_remove_wait("absent"), 0);
  write_file(dir.file("present"), "1");
  EXPECT_EQ(lib_remove_wait("present"), 0);
  EXPECT_FALSE(file_exists(dir.file("present")));

  // 1 tells a missing source apart from 0 for success and from the -1 of a rename that kept
  // failing.
  EXPECT_EQ(lib_rename_wait("absent", "b"), 1);
  write_file(dir.file("src"), "payload");
  EXPECT_EQ(lib_rename_wait("src", "dst"), 0);
  EXPECT_EQ(read_file(dir.file("dst")), "payload");

  // The target's folder appears a moment later: the rename is retried until it works.
  write_file(dir.file("late"), "late");
  std::thread maker([&] {
    usleep(300 * 1000);
    mkdir(dir.file("later").c_str(), 0700);
  });
  long long t0 = lib_ms_clock();
  EXPECT_EQ(lib_rename_wait("late", "later/late"), 0);
  maker.join();
  // The clock is read after the thread has started, so part of its 300 ms may already be gone; 250
  // leaves room for that.
  EXPECT_GE(lib_ms_clock() - t0, 250);
  EXPECT_EQ(read_file(dir.file("later/late")), "late");

  // It gives up after five seconds with the rename's result.
  write_file(dir.file("stuck"), "x");
  t0 = lib_ms_clock();
  // The folder "never" does not appear, so this call uses up the whole waiting time and the test
  // takes about five seconds.
  EXPECT_EQ(lib_rename_wait("stuck", "never/there"), -1);
  EXPECT_GE(lib_ms_clock() - t0, 4900);
}

// ---- dates ----

TEST(LibFile, ParseHms) {
  struct {
    const char *text;
    int ok, h, m, s;
  } cases[] = {
      {"10:30", 1, 10, 30, 0}, {"10:30:15", 1, 10, 30, 15}, {"1030", 1, 10, 30, 0},
      {"930", 1, 9, 0, 0},     {"09", 1, 9, 0, 0},          {"12345", 0, 0, 0, 0},
      {"1", 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    // Starting at -1 shows that the results are written even on refusal: "12345" returns 0 and
    // still sets all three to 0.
    int h = -1, m = -1, s = -1;
    EXPECT_EQ(lib_time_parse_hms(c.text, &h, &m, &s), c.ok) << c.text;
    EXPECT_EQ(h, c.h) << c.text;
    EXPECT_EQ(m, c.m) << c.text;
    EXPECT_EQ(s, c.s) << c.text;
  }
}

TEST(LibFile, ZoneOffsets) {
  struct {
    const char *zone;
    // Seconds to add to the local reading to reach UTC, so the sign is turned round. "0530"
    // without a sign counts as plus: -(5 * 3600 + 30 * 60) = -19800.
    int seconds;
  } cases[] = {
      {"-0500", 18000}, {"+0100", -3600}, {"0530", -19800}, {"EST", 18000}, {"est", 18000},
      {"GMT", 0},       {"a", -3600},     {"m", -46800},    {"n", 3600},    {"y", 43200},
      {"z", 0},         {"nowhere", 0},
      // Hours no zone has, past an int once in seconds: no zone, not an overflow.
      {"+2023200:00", 0}, {"-99999999", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(lib_zone_seconds(c.zone), c.seconds) << c.zone;
  EXPECT_EQ(lib_zone_named("EST"), 18000);
}

TEST(LibFile, Rfc822Dates) {
  time_t numeric = lib_date_parse_rfc822("Tue, 5 Feb 2008 10:00:00 -0500");
  // 0 is the failure value. Without this check, the comparisons below could pass with two failed
  // parses.
  ASSERT_NE(numeric, 0);
  EXPECT_EQ(lib_date_parse_rfc822("Tue, 5 Feb 2008 10:00:00 EST"), numeric);
  EXPECT_EQ(lib_date_parse_rfc822("5 Feb 2008 10:00:00 -0500"), numeric);  // no weekday
  // The zone moves the wall clock by its hours: 15:00 in the same reading.
  EXPECT_EQ(lib_date_parse_rfc822("Tue, 5 Feb 2008 15:00:00 +0000"), numeric);
  // An impossible zone counts as none.
  EXPECT_EQ(lib_date_parse_rfc822("Tue, 5 Feb 2008 10:00:00 +2800"),
            lib_date_parse_rfc822("Tue, 5 Feb 2008 10:00:00"));

  time_t y07 = lib_date_parse_rfc822("1 Mar 07 00:00:00");
  time_t y2007 = lib_date_parse_rfc822("1 Mar 2007 00:00:00");
  // Two-digit years are placed in a century: 07 is read as 2007 and 99 as 1999.
  EXPECT_EQ(y07, y2007);
  time_t y99 = lib_date_parse_rfc822("1 Mar 99 00:00:00");
  time_t y1999 = lib_date_parse_rfc822("1 Mar 1999 00:00:00");
  EXPECT_EQ(y99, y1999);
  char out[27];
  // Written without a zone, the date comes back from lib_ctime_r with the same wall clock.
  EXPECT_STREQ(lib_ctime_r(&y1999, out), "Mon Mar 01 00:00:00 1999\n");

  EXPECT_EQ(lib_date_parse_rfc822(""), 0);
  // Day 0, a time that the time parser refuses and a missing year must all make the parse fail,
  // not yield a guessed date.
  EXPECT_EQ(lib_date_parse_rfc822("Tue, 0 Feb 2008 10:00:00"), 0);
  EXPECT_EQ(lib_date_parse_rfc822("Tue, 5 Feb 2008 12345"), 0);
  EXPECT_EQ(lib_date_parse_rfc822("Tue, 5 Feb"), 0);
}

// ---- console input ----

// Runs the reader on typed bytes coming through a pipe, with standard output caught in a file.
std::string console(const std::string &typed, int length, int mask, std::string *echo) {
  TempDir dir(false);
  int pipefd[2];
  EXPECT_EQ(pipe(pipefd), 0);
  // Nothing reads the pipe yet, so the typed text has to fit into its buffer; a longer one would
  // block here for ever.
  EXPECT_EQ(write(pipefd[1], typed.data(), typed.size()), (ssize_t)typed.size());
  // With the writing end closed, the reader meets the end of input after the typed bytes and does
  // not wait for more.
  close(pipefd[1]);
  // Text the test program has already buffered must go out now, or it would end up in the echo
  // file.
  fflush(stdout);
  // Copies of the real streams, needed to put descriptors 0 and 1 back after the call.
  int saved_in = dup(0), saved_out = dup(1);
  int out_fd = open(dir.file("echo").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(pipefd[0], 0);
  dup2(out_fd, 1);
  // One byte more than length, which does not count the terminator: length 3 returns "abc". The
  // '?' filling means the terminator has to come from the reader.
  std::vector<char> buf(length + 1, '?');
  lib_console_read_line(buf.data(), length, mask);
  // Has to happen while descriptor 1 still points at the file; after the switch back the echo
  // would go to the real output.
  fflush(stdout);
  dup2(saved_in, 0);
  dup2(saved_out, 1);
  close(saved_in);
  close(saved_out);
  close(out_fd);
  close(pipefd[0]);
  *echo = read_file(dir.file("echo"));
  return std::string(buf.data());
}

TEST(LibFile, ConsoleReaderMasksAndEdits) {
  std::string echo;
  EXPECT_EQ(console("secret\n", 50, 1, &echo), "secret");
  EXPECT_EQ(echo, "******\n");
  EXPECT_EQ(console("abx\x7f" "c\r", 50, 1, &echo), "abc");
  // Three stars for "abx", then backspace, space, backspace to wipe the last one, then a star for
  // "c". The carriage return ends the line and is echoed as a line break.
  EXPECT_EQ(echo, "***\b \b*\n");
  EXPECT_EQ(console("\x08\x08ok\n", 50, 0, &echo), "ok");  // nothing to take back
  EXPECT_EQ(echo, "ok\n");
  EXPECT_EQ(console("a\x01\x02z\n", 50, 0, &echo), "az");  // other keys are ignored
  EXPECT_EQ(console("a\xe0Kb\n", 50, 0, &echo), "ab");     // an extended key is dropped whole
  EXPECT_EQ(console("abcdef", 3, 0, &echo), "abc");        // full buffer
  // A full buffer ends the reading without a line break in the echo, and "def" is not taken.
  EXPECT_EQ(echo, "abc");
  EXPECT_EQ(console("tail", 50, 0, &echo), "tail");        // end of input
}

// Atomic because a signal handler changes it while the test reads it.
std::atomic<int> interrupts{0};
void on_interrupt(int) { interrupts++; }

TEST(LibFile, ConsoleReaderRaisesTheInterruptOnCtrlC) {
  // old receives the previous handler so that the end of the test can restore it; otherwise a
  // later Ctrl-C would just raise the counter.
  struct sigaction sa = {}, old = {};
  sa.sa_handler = on_interrupt;
  sigaction(SIGINT, &sa, &old);
  std::string echo;
  EXPECT_EQ(console("a\x03" "b\n", 50, 0, &echo), "ab");  // the handler returned: reading goes on
  EXPECT_EQ(interrupts.load(), 1);
  sigaction(SIGINT, &old, nullptr);
}

TEST(LibFileDeathTest, AssertFailStops) {
  // This style starts the test program afresh for the child instead of only forking, which is more
  // reliable when threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  EXPECT_DEATH(lib_assert_fail("where.cpp", 12), "");
}

TEST(LibFile, HookSetters) {
  EXPECT_EQ(lib_set_hook3(dfopen_raw), 1);
  EXPECT_EQ(lib_set_hook4(3), 1);
  EXPECT_EQ(lib_set_hook5(1), 1);
  EXPECT_EQ(lib_nop_true2(), 1);
}

// ---- sizes and attributes ----

TEST(LibFile, Sizes) {
  TempDir dir;
  write_file(dir.file("ten"), "0123456789");
  EXPECT_EQ(lib_file_size("ten", __FILE__, __LINE__), 10);
  // lib_file_size reports a missing file as -1, so it differs from an empty one; the "or0" form
  // below folds both into 0.
  EXPECT_EQ(lib_file_size("none", __FILE__, __LINE__), -1);
  EXPECT_EQ(lib_file_size_or0("ten"), 10);
  EXPECT_EQ(lib_file_size_or0("none"), 0);
  EXPECT_EQ(lib_file_size_or0b("ten"), 10);
  FILE *f = DFOPEN("ten", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(lib_fsize(f, __FILE__, __LINE__), 10);
  EXPECT_EQ(lib_fsize_quiet(f), 10);
  EXPECT_EQ(lib_fd_size(fileno(f), __FILE__, __LINE__), 10);
  DFCLOSE(f);
  EXPECT_EQ(lib_fsize(nullptr, __FILE__, __LINE__), -1);
  EXPECT_EQ(lib_fd_size(-1, __FILE__, __LINE__), -1);
}

TEST(LibFile, SizesPast2GigStayPositive) {
  TempDir dir;
  int fd = open("sparse", O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // 3 << 30 is 3221225472, past the 2147483647 that a signed 32-bit number can hold. The LL keeps
  // the shift itself from overflowing an int.
  ASSERT_EQ(ftruncate(fd, 3LL << 30), 0);  // sparse: no disk used
  close(fd);
  EXPECT_EQ(lib_file_size("sparse", __FILE__, __LINE__), 3LL << 30);
}

TEST(LibFile, ChmodTogglesWriteAccess) {
  TempDir dir;
  write_file(dir.file("f"), "x");
  struct stat st;
  // The second argument works as a switch here: 0 takes write access from everyone, and 0x80 gives
  // it back to at least the owner.
  EXPECT_EQ(lib_chmod("f", 0), 0);
  stat("f", &st);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_EQ(lib_chmod("f", 0x80), 0);
  stat("f", &st);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);
  EXPECT_EQ(lib_chmod("missing", 0x80), -1);
  EXPECT_EQ(lib_fix_owner("f"), 1);
}

TEST(LibFile, DiskFreeIsSixtyFourBitAndFailsHonestly) {
  TempDir dir;
  long long here = lib_disk_free_kb(".");
  EXPECT_GT(here, 0);
  // A path that does not exist yet is on the disk of its nearest folder.
  long long below = lib_disk_free_kb("spool/not/yet/made.dat");
  EXPECT_GT(below, 0);
  // Other programs may use the disk between the two readings, so they may differ by a tenth plus
  // 1024 KB.
  EXPECT_NEAR((double)below, (double)here, (double)here * 0.1 + 1024);
  EXPECT_GT(lib_disk_free_kb("\\tmp"), 0);
  std::string too_long(5000, 'a');
  // Failure is -1 and not 0, so a caller can tell it from a full disk.
  EXPECT_EQ(lib_disk_free_kb(too_long.c_str()), -1);
  EXPECT_EQ(lib_disk_free_kb2(too_long.c_str()), -1);
}

// ---- whole files ----

TEST(LibFile, LoadWholeFiles) {
  TempDir dir;
  write_file(dir.file("text"), "line one\nline two\n");
  char *buf = nullptr;
  long long size = -1;
  ASSERT_EQ(lib_file_load("text", &buf, &size), 1);
  EXPECT_EQ(size, 18);
  // The comparison needs a terminator after the 18 bytes of content, so the loader has to add one
  // that size does not count.
  EXPECT_STREQ(buf, "line one\nline two\n");
  DFREE(buf);

  write_file(dir.file("empty"), "");
  // An empty file is a success with a real buffer that holds just the terminator, and it has to be
  // freed like any other.
  ASSERT_EQ(lib_file_load("empty", &buf, &size), 1);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(buf[0], 0);
  DFREE(buf);

  EXPECT_EQ(lib_file_load("missing", &buf, &size), 0);
  // The path and the buffer pointer are required, while the size pointer may be null, as the last
  // load shows.
  EXPECT_EQ(lib_file_load(nullptr, &buf, &size), 0);
  EXPECT_EQ(lib_file_load("text", nullptr, &size), 0);
  ASSERT_EQ(lib_file_load("text", &buf, nullptr), 1);
  DFREE(buf);
}

TEST(LibFile, CopyFiles) {
  TempDir dir;
  std::string big(25000, 'z');
  // The different ending exposes a copy that drops or repeats its last partial block.
  big += "end";
  write_file(dir.file("src"), big);
  char msg[1000] = "";
  ASSERT_EQ(lib_file_copy("src", "dst", msg), 1);
  EXPECT_EQ(read_file(dir.file("dst")), big);
  EXPECT_EQ(lib_file_compare("src", "dst"), 1);

  EXPECT_EQ(lib_file_copy("nope", "dst2", msg), 0);
  EXPECT_STREQ(msg, "copy nope dst2 failed No such file or directory");
  EXPECT_EQ(lib_file_copy("src", "no/dir/dst", msg), 0);
  // The word "fout" says that the target failed to open. A source that cannot be opened has no
  // such word, and one that fails while being read has "fin".
  EXPECT_STREQ(msg, "copy src no/dir/dst failed fout No such file or directory");
  // The final 1 asks for the target's missing folders to be made, which the plain copy above does
  // not do.
  ASSERT_EQ(lib_file_copy_ex("src", "made/dir/dst", msg, 1), 1);
  EXPECT_EQ(read_file(dir.file("made/dir/dst")), big);
  // A source that opens but cannot be read (a folder) is no empty file.
  EXPECT_EQ(lib_file_copy("made", "dst3", msg), 0);
  EXPECT_STREQ(msg, "copy made dst3 failed fin Is a directory");
  EXPECT_EQ(dfopen_open_count(), 0) << "every file closed on every path";
}

TEST(LibFile, CopyTailStartsAtALineBoundary) {
  TempDir dir;
  write_file(dir.file("ten"), "abc\ndefg\nh");
  write_file(dir.file("out"), "old\n");
  // The limit of 100 exceeds the ten bytes of the source, so no line start is searched and the
  // first line stays complete. The final 0 replaces the target, and 1 appends.
  ASSERT_EQ(lib_file_copy_tail("ten", "out", 100, 0), 1);
  EXPECT_EQ(read_file(dir.file("out")), "abc\ndefg\nh");  // replaced, whole source
  ASSERT_EQ(lib_file_copy_tail("ten", "out", 4, 1), 1);
  // The last four bytes are "fg\nh". The part up to the line break is a broken line and is
  // skipped, so just "h" is added.
  EXPECT_EQ(read_file(dir.file("out")), "abc\ndefg\nhh");  // appended: what follows the break
  write_file(dir.file("nobreak"), "abcdefghij");
  ASSERT_EQ(lib_file_copy_tail("nobreak", "out2", 4, 0), 1);
  // The last four bytes hold no line break, so nothing qualifies. That is still a success, with an
  // empty target.
  EXPECT_EQ(read_file(dir.file("out2")), "");

  // A large file: about the last n bytes, from a line start.
  std::string lines;
  for (int i = 0; i < 2000; i++) lines += "line " + std::to_string(i) + "\n";
  write_file(dir.file("big"), lines);
  ASSERT_EQ(lib_file_copy_tail("big", "tail", 1000, 0), 1);
  std::string tail = read_file(dir.file("tail"));
  EXPECT_LE(tail.size(), 1000u);
  // The lines near the end take ten bytes, so skipping one broken line costs at most about that
  // much of the 1000.
  EXPECT_GT(tail.size(), 980u);
  // rfind with position 0 can match just at the start, so this tests that the tail begins with a
  // complete line.
  EXPECT_EQ(tail.rfind("line ", 0), 0u);
  EXPECT_EQ(lines.substr(lines.size() - tail.size()), tail);

  // The log hook is taken out around the call that fails on purpose, and put back afterwards for
  // the later tests.
  log_hook_fn old = lib_set_log_fn(nullptr);
  EXPECT_EQ(lib_file_copy_tail("missing", "out", 10, 0), 0);
  lib_set_log_fn(old);
}

TEST(LibFile, CompareFilesAndLines) {
  TempDir dir;
  write_file(dir.file("a"), "one\ntwo\n");
  // Differs from "a" in its line ends and in two empty lines at the end, which the byte comparison
  // sees and the text comparison skips.
  write_file(dir.file("b"), "one\r\ntwo\r\n\r\n\n");
  write_file(dir.file("c"), "one\nthree\n");
  EXPECT_EQ(lib_file_compare("a", "b"), 0);
  EXPECT_EQ(lib_file_compare("a", "a"), 1);
  EXPECT_EQ(lib_file_compare("a", "missing"), 0);
  EXPECT_EQ(lib_file_compare_text("a", "b"), 1);  // line ends and trailing empty lines
  EXPECT_EQ(lib_file_compare_text("b", "a"), 1);
  EXPECT_EQ(lib_file_compare_text("a", "c"), 0);
  EXPECT_EQ(lib_file_compare_text("a", "missing"), 0);

  int count = 0;
  EXPECT_EQ(lib_file_line_count("b", &count), 1);
  // Empty lines count too: "one", "two" and the two empty ones make 4.
  EXPECT_EQ(count, 4);
  EXPECT_EQ(lib_file_line_count("b", nullptr), 0);
  EXPECT_EQ(lib_file_line_count("missing", &count), 0);

  FILE *f = DFOPEN("b", "r");
  char line[10];
  EXPECT_EQ(lib_file_next_line(f, line, sizeof(line)), 1);
  // Both characters of the line end are removed.
  EXPECT_STREQ(line, "one");
  DFCLOSE(f);
  EXPECT_EQ(lib_file_next_line(nullptr, line, sizeof(line)), 0);
}

TEST(LibFile, HeaderFiles) {
  TempDir dir;
  write_file(dir.file("h"), "A: 1\n 2\nB:3\n\nC: 4\n");
  write_file(dir.file("not"), "no colon here\nA: 1\n");
  write_file(dir.file("space"), "Name with: space\n");
  EXPECT_EQ(lib_file_is_header("h"), 1);
  EXPECT_EQ(lib_file_is_header("not"), 0);
  EXPECT_EQ(lib_file_is_header("space"), 0);
  EXPECT_EQ(lib_file_is_header("missing"), 0);

  pair *list = lib_header_file_load("h");
  ASSERT_NE(list, nullptr);
  // The last header comes first, so the list is in reverse file order. C is missing because the
  // empty line ends the headers.
  EXPECT_STREQ(list->name, "B");
  EXPECT_STREQ(list->value, "3\n");
  ASSERT_NE(list->next, nullptr);
  EXPECT_STREQ(list->next->name, "A");
  // The indented line belongs to the header above it. Its line break and indent stay in the value,
  // while the space after the colon goes.
  EXPECT_STREQ(list->next->value, "1\n 2\n");
  EXPECT_EQ(list->next->next, nullptr);
  pair_free(&list);
  EXPECT_EQ(lib_header_file_load("not"), nullptr);
  EXPECT_EQ(lib_header_file_load("missing"), nullptr);
}

// ---- renames and folders ----

TEST(LibFile, RenameReplaceNeverDeletesTheTargetFirst) {
  TempDir dir;
  write_file(dir.file("new"), "new content");
  char msg[1000] = "";
  EXPECT_EQ(lib_rename_replace("target", "new", msg, sizeof(msg)), 1);  // no target yet
  EXPECT_EQ(read_file(dir.file("target")), "new content");

  write_file(dir.file("newer"), "newer content");
  EXPECT_EQ(lib_rename_replace("target", "newer", msg, sizeof(msg)), 1);
  EXPECT_EQ(read_file(dir.file("target")), "newer content");
  EXPECT_FALSE(file_exists(dir.file("newer")));

  // A failed replace leaves the old target in place.
  EXPECT_EQ(lib_rename_replace("target", "gone", msg, sizeof(msg)), 0);
  EXPECT_STREQ(msg, "Failed to rename (gone)->(target): No such file or directory");
  EXPECT_EQ(read_file(dir.file("target")), "newer content");
  // Callers that want no message may pass null with size 0.
  EXPECT_EQ(lib_rename_replace("target", "gone", nullptr, 0), 0);
}

// ---- crash-safe replacement ----

TEST(LibFile, FsyncDirSyncsTheFolderThatHoldsThePath) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  write_file(dir.file("plain"), "x");
  // The table below keeps a pointer into this string, so it must outlive the loop.
  std::string long_path = "sub/" + std::string(1200, 'a');
  struct Case {
    const char *path;
    int ok;
    // Compared just on failure, since a successful call need not leave errno at 0.
    int err;  // errno on failure
  } cases[] = {
      {"sub/file", 1, 0},       // the file itself need not exist
      {"bare", 1, 0},           // the working folder
      {"/top", 1, 0},           // the root folder
      {"sub\\file", 1, 0},      // '\' is a separator like '/'
      {"sub/", 1, 0},           // a folder path ending in '/' syncs that folder
      {"missing/file", 0, ENOENT},
      {"plain/file", 0, ENOTDIR},
      {"", 0, EINVAL},
      {nullptr, 0, EINVAL},
      {long_path.c_str(), 0, ENAMETOOLONG},
  };
  for (const Case &c : cases) {
    // Reset in every round so that a code left by the previous case cannot pass for this one.
    errno = 0;
    EXPECT_EQ(lib_fsync_dir(c.path), c.ok) << (c.path ? c.path : "(null)");
    if (!c.ok) {
      EXPECT_EQ(errno, c.err) << (c.path ? c.path : "(null)");
    }
  }
  EXPECT_EQ(lib_fsync_dir(dir.file("sub/file").c_str()), 1);
}

TEST(LibFile, FinishTmpReportsEveryKindOfWriteFailure) {
  TempDir dir;
  // The count at the start is the reference for the end of the test, so streams held elsewhere do
  // not disturb the check.
  int streams = dfopen_open_count();
  FILE *f = DFOPEN("good.tmp", "w");
  ASSERT_NE(f, nullptr);
  fputs("all of it", f);
  EXPECT_EQ(lib_file_finish_tmp(f, __FILE__, __LINE__), 1);
  EXPECT_EQ(read_file(dir.file("good.tmp")), "all of it");

  // Data still buffered when the device is full: the flush fails.
  f = DFOPEN("/dev/full", "w");
  ASSERT_NE(f, nullptr);
  // This succeeds because the text merely goes into the buffer; the device refuses it when
  // lib_file_finish_tmp flushes.
  fputs("lost", f);
  errno = 0;
  EXPECT_EQ(lib_file_finish_tmp(f, __FILE__, __LINE__), 0);
  EXPECT_EQ(errno, ENOSPC);

  // An earlier failed write with nothing left to flush is not forgotten.
  write_file(dir.file("ro"), "kept");
  f = DFOPEN("ro", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fputs("x", f), EOF);
  // The failed fputs set errno itself. Clearing it shows that EIO comes from the helper, which has
  // just the stream's error mark to go by.
  errno = 0;
  EXPECT_EQ(lib_file_finish_tmp(f, __FILE__, __LINE__), 0);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(read_file(dir.file("ro")), "kept");

  errno = 0;
  EXPECT_EQ(lib_file_finish_tmp(nullptr, __FILE__, __LINE__), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(dfopen_open_count(), streams) << "every stream was closed, failed or not";
}

TEST(LibFile, ReplaceTextWritesTheWholeFileOrNothing) {
  TempDir dir;
  std::string path = dir.file("deep/er/v.txt");
  // The folders "deep" and "er" do not exist yet, so the call has to make them, with the given
  // mode.
  EXPECT_EQ(lib_file_replace_text(path.c_str(), "1\n2\n", 0700), 1);
  EXPECT_EQ(read_file(path), "1\n2\n");
  EXPECT_EQ(lib_file_replace_text(path.c_str(), "3\n", 0700), 1);
  EXPECT_EQ(read_file(path), "3\n");
  EXPECT_FALSE(file_exists(path + "_new"));
  // A folder in the way of the target: the old state stays and the temporary file goes.
  ASSERT_EQ(mkdir(dir.file("busy").c_str(), 0700), 0);
  // The file inside keeps the folder from being replaced and later proves that its content was not
  // touched.
  ASSERT_TRUE(write_file(dir.file("busy/x"), "in the way"));
  errno = 0;
  EXPECT_EQ(lib_file_replace_text(dir.file("busy").c_str(), "text", 0700), 0);
  EXPECT_NE(errno, 0);
  EXPECT_FALSE(file_exists(dir.file("busy_new")));
  EXPECT_EQ(read_file(dir.file("busy/x")), "in the way");
}

TEST(LibFile, CommitTmpReplacesTheTargetInOneStep) {
  TempDir dir;
  // No target yet.
  write_file(dir.file("t.tmp"), "first");
  EXPECT_EQ(lib_file_commit_tmp("t.tmp", "t", __FILE__, __LINE__), 1);
  EXPECT_EQ(read_file(dir.file("t")), "first");
  EXPECT_FALSE(file_exists(dir.file("t.tmp")));

  // A reader of the old file keeps the old text: the name moves, nothing is rewritten.
  FILE *f = DFOPEN("t.tmp", "w");
  ASSERT_NE(f, nullptr);
  fputs("second", f);
  ASSERT_EQ(lib_file_finish_tmp(f, __FILE__, __LINE__), 1);
  // Opened before the commit, so this stream stays tied to the old file. It must still read
  // "first" after the name has moved to the new one.
  FILE *reader = fopen(dir.file("t").c_str(), "r");
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(lib_file_commit_tmp(dir.file("t.tmp").c_str(), dir.file("t").c_str(), __FILE__, __LINE__), 1);
  EXPECT_EQ(read_file(dir.file("t")), "second");
  EXPECT_EQ(slurp(reader), "first");
  fclose(reader);
  struct stat st;
  ASSERT_EQ(stat(dir.file("t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the temporary file's mode goes with it";

  // '\' separators, as everywhere in the file helpers.
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  write_file(dir.file("sub/s.tmp"), "in sub");
  EXPECT_EQ(lib_file_commit_tmp("sub\\s.tmp", "sub\\s", __FILE__, __LINE__), 1);
  EXPECT_EQ(read_file(dir.file("sub/s")), "in sub");

  // Failures leave both files as they were, and the reason in errno.
  errno = 0;
  EXPECT_EQ(lib_file_commit_tmp("gone.tmp", "t", __FILE__, __LINE__), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(read_file(dir.file("t")), "second");
  write_file(dir.file("sub/other"), "x");
  write_file(dir.file("d.tmp"), "waiting");
  errno = 0;
  EXPECT_EQ(lib_file_commit_tmp("d.tmp", "sub", __FILE__, __LINE__), 0);
  // Systems may report a folder in the way of a rename with either code, so both are accepted.
  EXPECT_TRUE(errno == EISDIR || errno == ENOTEMPTY) << errno;
  EXPECT_EQ(read_file(dir.file("d.tmp")), "waiting") << "the caller decides what becomes of it";
  EXPECT_EQ(read_file(dir.file("sub/other")), "x");
  errno = 0;
  EXPECT_EQ(lib_file_commit_tmp(nullptr, "t", __FILE__, __LINE__), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(lib_file_commit_tmp("d.tmp", nullptr, __FILE__, __LINE__), 0);
}

TEST(LibFile, PurgeFolder) {
  TempDir dir;
  mkdir("p", 0700);
  write_file(dir.file("p/a"), "12345");
  write_file(dir.file("p/b"), "123");
  char msg[1000];
  // Starts at -1 so that the total must be written, even by the call that fails.
  double total = -1;
  mkdir("p/sub", 0700);
  EXPECT_EQ(lib_dir_purge("p", msg, &total), 0);  // the sub-folder keeps it
  // 5 + 3 bytes: the files are deleted and counted although the folder itself has to stay.
  EXPECT_EQ(total, 8);
  EXPECT_EQ(strncmp(msg, "Fail2 (p) ", 10), 0) << msg;
  rmdir("p/sub");
  write_file(dir.file("p/c"), "1");
  EXPECT_EQ(lib_dir_purge("p", msg, &total), 1);
  // The total starts anew with every call; added to the 8 from before it would be 9.
  EXPECT_EQ(total, 1);
  EXPECT_FALSE(file_exists(dir.file("p")));
}

TEST(LibFile, DirListingIsSortedByCreation) {
  TempDir dir;
  mkdir("l", 0700);
  write_file(dir.file("l/zz_first"), "1");
  usleep(1100 * 1000);  // creation times count whole seconds
  // The later file has the name that sorts first, so a listing sorted by name would fail the
  // comparison below.
  write_file(dir.file("l/aa_second"), "2");
  lib_dir_list *list = nullptr;
  dir_entry e;
  ASSERT_EQ(lib_dir_list_open(&list, "l/*_*", &e), 1);
  std::vector<std::string> names{e.name};
  while (lib_dir_list_next(list, &e)) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"zz_first", "aa_second"}));
  lib_dir_list_close(&list);
  EXPECT_EQ(list, nullptr);

  ASSERT_EQ(lib_dir_list_open(&list, "l/*.none", &e), 0);
  // An open without matches returns 0 but still leaves a list behind, so the caller has to close
  // it in that case too.
  EXPECT_NE(list, nullptr);  // exists all the same
  lib_dir_list_close(&list);
  EXPECT_EQ(lib_dir_list_close(&list), 1);
}

// Kept outside the test because the log hook is a plain function without a user pointer. The test
// resets the counter before it relies on it.
int error_lines;
std::string last_error;
// Stands in for the log hook: formats the line as a real one would, cut to the buffer, and keeps
// the count and the last text for the checks.
int count_error(const char *fmt, ...) {
  char buf[1000];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  error_lines++;
  last_error = buf;
  return 1;
}

// user is the test's list of names; the folders arrive in the order they were made or found.
int note_dir(void *user, const char *made) {
  ((std::vector<std::string> *)user)->push_back(made);
  return 1;
}

TEST(LibFile, MakeFolders) {
  TempDir dir;
  log_hook_fn old = lib_set_log_fn(count_error);
  error_lines = 0;
  EXPECT_EQ(lib_mkdir("one", 0, "maker.cpp", 5), 0);
  struct stat st;
  ASSERT_EQ(stat("one", &st), 0);
  // A mode of 0 does not give a folder without access; it ends up open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(lib_mkdir("one", 0, "maker.cpp", 6), 0);  // exists: fine and quiet
  EXPECT_EQ(error_lines, 0);
  // lib_mkdir makes a single level, so the missing "two" is an error and produces one log line.
  EXPECT_EQ(lib_mkdir("two/three", 0, "maker.cpp", 7), -1);
  EXPECT_EQ(error_lines, 1);
  EXPECT_EQ(last_error.rfind("Failed to create dir maker.cpp:7 'two/three', ", 0), 0u) << last_error;
  write_file(dir.file("plainfile"), "");
  // Something of that name exists but is no folder, so the leniency towards existing folders does
  // not apply.
  EXPECT_EQ(lib_mkdir("plainfile", 0, "maker.cpp", 8), -1);

  std::vector<std::string> made;
  EXPECT_EQ(lib_mkdir_path_cb("a\\b\\file.txt", 0700, note_dir, &made, __FILE__, __LINE__), 1);
  // The last component is taken as a file name and not made. The names arrive from the outside in,
  // with '/' as the separator.
  EXPECT_EQ(made, (std::vector<std::string>{"a", "a/b"}));
  EXPECT_TRUE(lib_is_dir2("a/b"));
  EXPECT_FALSE(file_exists(dir.file("a/b/file.txt")));
  made.clear();
  EXPECT_EQ(lib_mkdir_path_cb("a/b/file.txt", 0700, note_dir, &made, __FILE__, __LINE__), 1);
  EXPECT_EQ(made.size(), 2u);  // reported also when they exist
  made.clear();
  EXPECT_EQ(lib_mkdir_path_new_cb("a/b/c/file.txt", 0700, note_dir, &made, __FILE__, __LINE__), 1);
  // Unlike the form above, this one reports just folders it has made itself: "a" and "a/b" exist
  // and are left out.
  EXPECT_EQ(made, (std::vector<std::string>{"a/b/c"}));
  EXPECT_EQ(lib_mkdir_path_cb("x", 0700, nullptr, nullptr, __FILE__, __LINE__), 0);
  // Share paths are refused quietly and never land at the root.
  error_lines = 0;
  made.clear();
  // With its leading backslashes read as separators, this path would make "/zn_srv" at the root,
  // so it is refused before a folder is made or a line logged.
  EXPECT_EQ(lib_mkdir_path_cb("\\\\zn_srv\\share\\d\\f", 0700, note_dir, &made, __FILE__, __LINE__), 0);
  EXPECT_TRUE(made.empty());
  EXPECT_EQ(error_lines, 0);
  EXPECT_FALSE(lib_is_dir2("/zn_srv"));

  EXPECT_EQ(lib_mkdir_all("m/n/o", 0700), 1);
  EXPECT_TRUE(lib_is_dir2("m/n/o"));
  // Treats the last component as a file name and stops at "p/q", while lib_mkdir_all also makes
  // the last one.
  EXPECT_EQ(lib_mkdir_parents("p/q/r", 0700), 1);
  EXPECT_TRUE(lib_is_dir2("p/q"));
  EXPECT_FALSE(lib_is_dir2("p/q/r"));
  EXPECT_EQ(lib_mkdir_all("z", 0700), 0);  // too short
  lib_set_log_fn(old);
}

TEST(LibFile, FolderTestsAndCurrentFolder) {
  TempDir dir;
  mkdir("d", 0700);
  write_file(dir.file("f"), "x");
  EXPECT_EQ(lib_is_dir2("d"), 1);
  EXPECT_EQ(lib_is_dir2("f"), 0);
  EXPECT_EQ(lib_is_file("f"), 1);
  EXPECT_EQ(lib_is_file("d"), 0);
  EXPECT_EQ(lib_is_file("none"), 0);
  EXPECT_EQ(lib_stat_probe("none"), 0);
  EXPECT_EQ(lib_chdir("d"), 0);
  char cwd[101];
  std::string expect = dir.path() + "/d";
  // The result is cut to 100 characters to fit the 101 bytes of cwd, so the expected path is cut
  // the same way in case the temporary folder's name is long.
  EXPECT_EQ(std::string(lib_getcwd(cwd)), expect.substr(0, 100));
  EXPECT_EQ(lib_chdir(".."), 0);
  EXPECT_EQ(lib_chdir("none"), -1);
}

TEST(LibFile, ReadOnlyFolders) {
  TempDir dir;
  mkdir("r", 0700);
  mkdir("r/s", 0700);
  // The flag 1 takes write access away, and 2 is the number of folder levels upwards from the
  // file: "r/s" and then "r".
  EXPECT_EQ(lib_path_dirs_readonly("r/s/file", 1, 2), 1);
  struct stat st;
  stat("r/s", &st);
  EXPECT_EQ(st.st_mode & 0200, 0u);
  stat("r", &st);
  EXPECT_EQ(st.st_mode & 0200, 0u);
  // Write access has to come back before the test ends, because an ordinary user cannot remove
  // entries from a read-only folder.
  EXPECT_EQ(lib_path_dirs_readonly("r/s/file", 0, 2), 1);
  stat("r/s", &st);
  EXPECT_NE(st.st_mode & 0200, 0u);
}

}  // namespace
