/*
 * Checks how lib_abort ends a process and how startstop_log writes and rotates its file. The abort
 * tests call lib_abort in a death-test child, which leaves its traces in startstop.log and,
 * through the hooks, in hooks.txt; the parent reads them once the child has died. Hooks are set
 * inside the child's statement, so they do not carry over to other tests. The log tests run in the
 * test process itself, where the path given to emsg_set_log_path also decides the folder of
 * startstop.log.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>

#include "runtime/emsg.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_clock.h"
#include "tests/support/zn_death.h"
#include "tests/support/zn_test.h"

namespace {

// The relative name lands in the current folder. The file is closed on each call, so the text is
// written out even though the process is about to die.
void note(const char *text) {
  FILE *f = fopen("hooks.txt", "a");
  if (!f) return;
  fputs(text, f);
  fclose(f);
}

void log_hook(const char *file, int line) {
  char buf[200];
  snprintf(buf, sizeof buf, "log %s:%d\n", file, line);
  note(buf);
}
void hook2() { note("hook2\n"); }
// Aborts again while the first abort is still running its hooks.
void failing_log_hook(const char *file, int line) {
  log_hook(file, line);
  lib_abort("hook.cpp", 7);
}

class LibAbort : public ::testing::Test {
 protected:
  // In this style the child runs the test program anew up to the death statement instead of just
  // forking, so the lines before EXPECT_EXIT run in the child as well.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LibAbort, NoHooksWritesLineWithZeroAddressesAndDiesBySigabrt) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(lib_abort("caller.cpp", 42), ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EQ(zn_test::read_file(dir.file("startstop.log")),
            "lib_abort called caller.cpp:42 0000000000000000 0000000000000000\n");
  EXPECT_FALSE(zn_test::file_exists(dir.file("hooks.txt")));
}

TEST_F(LibAbort, HooksRunOnceInOrder) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        lib_set_abort_log_hook(log_hook);
        lib_set_abort_hook2(hook2);
        lib_abort("caller.cpp", 9);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EQ(zn_test::read_file(dir.file("hooks.txt")), "log caller.cpp:9\nhook2\n");
  std::string line = zn_test::read_file(dir.file("startstop.log"));
  EXPECT_TRUE(std::regex_match(line, std::regex("lib_abort called caller\\.cpp:9 [0-9a-f]{16} [0-9a-f]{16}\n")))
      << line;
  // The two fields are the hook addresses, which are zero when no hook is set.
  EXPECT_EQ(line.find("0000000000000000"), std::string::npos) << line;
}

TEST_F(LibAbort, AbortFromInsideHookSkipsLogAndHooks) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        lib_set_abort_log_hook(failing_log_hook);
        lib_set_abort_hook2(hook2);
        lib_abort("caller.cpp", 1);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  // The nested abort neither repeats the log hook nor goes on to hook2. The outer call's line is
  // already in startstop.log, so it is written before the hooks run.
  EXPECT_EQ(zn_test::read_file(dir.file("hooks.txt")), "log caller.cpp:1\n");
  std::string log = zn_test::read_file(dir.file("startstop.log"));
  EXPECT_EQ(log.find("lib_abort called"), 0u);
  EXPECT_EQ(log.find("hook.cpp"), std::string::npos);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

// The 19 characters fit into the 4096-byte buffer and the stream is not closed, so they reach the
// file only if lib_abort flushes open streams.
TEST_F(LibAbort, FlushesOpenStreams) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        FILE *f = fopen("pending.txt", "w");
        setvbuf(f, nullptr, _IOFBF, 4096);
        fputs("still in the buffer", f);
        lib_abort("caller.cpp", 3);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EQ(zn_test::read_file(dir.file("pending.txt")), "still in the buffer");
}

// If this handler ran, the child would exit with 0 and the signal check would fail.
TEST_F(LibAbort, HandlerInstalledForSigabrtIsBypassed) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        signal(SIGABRT, [](int) { _exit(0); });
        lib_abort("caller.cpp", 5);
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

// A blocked SIGABRT would merely stay pending, so lib_abort must get past the mask to die by it.
TEST_F(LibAbort, BlockedSigabrtStillEndsTheProcess) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGABRT);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        lib_abort("caller.cpp", 6);
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace

namespace {

// Exactly 900 characters with its own line feed: the longest such text that is written uncut.
std::string n899lf() { return std::string(899, 'd') + "\n"; }

// The stamp that starts every line, as the log stamp writes it now.
size_t stamp_length() {
  char stamp[LIB_STAMP_SIZE];
  return strlen(lib_log_stamp(stamp));
}

class StartstopLog : public ::testing::Test {
 protected:
  void SetUp() override { emsg_set_log_path(dir_.file("news.log").c_str()); }
  void TearDown() override { emsg_set_log_path(""); }
  std::string log() { return zn_test::read_file(dir_.file("startstop.log")); }
  // The text after the stamp and its blank.
  std::string body() { return log().substr(stamp_length() + 1); }
  zn_test::TempDir dir_;
};

TEST_F(StartstopLog, LineIsStampBlankText) {
  EXPECT_EQ(startstop_log("Shutdown: %s(%d)\n", "news_shutdown", 7), 1);
  std::string line = log();
  EXPECT_TRUE(std::regex_match(line, std::regex("\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d Shutdown: news_shutdown\\(7\\)\n")))
      << line;
}

TEST_F(StartstopLog, CutsAndLineFeeds) {
  struct Case {
    std::string text, written;
    bool too_long;
  };
  std::string n900(900, 'a'), n950(950, 'b'), n1500(1500, 'c');
  // Text is cut to 900 characters, and a line feed is added unless the text already has one. The
  // cut at 950 is silent; the 1500 case also puts a warning into news.log.
  for (const Case &c : {
           Case{"no line feed", "no line feed\n", false},
           Case{"two\nlines", "two\nlines", false},  // a line feed inside: none added
           Case{n900, n900 + "\n", false},
           Case{n950, std::string(900, 'b') + "\n", false},
           Case{n899lf(), n899lf(), false},
           Case{n1500, std::string(900, 'c') + "\n", true},
       }) {
    // Both files are removed so that each case sees its own output only. The path is then set
    // again, since a log still open would go on writing to the deleted file.
    unlink(dir_.file("startstop.log").c_str());
    unlink(dir_.file("news.log").c_str());
    emsg_set_log_path(dir_.file("news.log").c_str());
    startstop_log("%s", c.text.c_str());
    EXPECT_EQ(body(), c.written) << c.text.substr(0, 20);
    bool warned = zn_test::read_file(dir_.file("news.log")).find(
                      "FATAL, INMSG ERROR TOO LONG (next line truncated)\n") != std::string::npos;
    EXPECT_EQ(warned, c.too_long) << c.text.substr(0, 20);
  }
}

TEST_F(StartstopLog, RotatesOnlyPastThirtyThousandBytes) {
  zn_test::write_file(dir_.file("startstop2.log"), "older generation\n");
  // Stamp, blank, the ten digits and the added line feed; the filler makes up the rest of 30000.
  size_t line_len = stamp_length() + 1 + 10 + 1;
  zn_test::write_file(dir_.file("startstop.log"), std::string(30000 - line_len, 'x'));
  startstop_log("0123456789");
  EXPECT_EQ(log().size(), 30000u);  // exactly at the limit: kept
  EXPECT_EQ(zn_test::read_file(dir_.file("startstop2.log")), "older generation\n");

  startstop_log("past");  // still written to the full file, which then moves
  EXPECT_FALSE(zn_test::file_exists(dir_.file("startstop.log")));
  std::string old = zn_test::read_file(dir_.file("startstop2.log"));
  // The size is checked after writing, so the moved file holds the line that crossed the limit:
  // "past" and its line feed are the 5. It replaces the older generation.
  EXPECT_EQ(old.size(), 30000u + stamp_length() + 1 + 5);
  EXPECT_EQ(old.substr(old.size() - 5), "past\n");

  startstop_log("fresh");
  EXPECT_EQ(body(), "fresh\n");
}

TEST_F(StartstopLog, UnopenableFileLosesTheLineAndSaysSo) {
  // A folder under the log's name makes opening it for writing fail. The call still returns 1, so
  // the result does not tell that the line was lost.
  ASSERT_EQ(mkdir(dir_.file("startstop.log").c_str(), 0700), 0);
  EXPECT_EQ(startstop_log("lost"), 1);
  EXPECT_NE(zn_test::read_file(dir_.file("news.log")).find("item: can't open startstop.log Is a directory"),
            std::string::npos);
}

TEST_F(StartstopLog, FileIsPrivate) {
  startstop_log("x");
  struct stat st;
  ASSERT_EQ(stat(dir_.file("startstop.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
