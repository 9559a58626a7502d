#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>

#include "runtime/lib_abort.h"
#include "support/zn_death.h"
#include "support/zn_test.h"

namespace {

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
void failing_log_hook(const char *file, int line) {
  log_hook(file, line);
  lib_abort("hook.cpp", 7);
}

class LibAbort : public ::testing::Test {
 protected:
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
  EXPECT_EQ(zn_test::read_file(dir.file("hooks.txt")), "log caller.cpp:1\n");
  std::string log = zn_test::read_file(dir.file("startstop.log"));
  EXPECT_EQ(log.find("lib_abort called"), 0u);
  EXPECT_EQ(log.find("hook.cpp"), std::string::npos);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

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

TEST_F(LibAbort, HandlerInstalledForSigabrtIsBypassed) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        signal(SIGABRT, [](int) { _exit(0); });
        lib_abort("caller.cpp", 5);
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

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
