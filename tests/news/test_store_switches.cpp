// The group and history self-test switches, run through the built program in a temporary home.
#include <gtest/gtest.h>

#include <string>

#include "tests/news/news_server_util.h"
#include "tests/support/zn_test.h"

namespace {

using zn_news_test::Server;
using zn_test::file_exists;
using zn_test::read_file;

// Starts the built program as a child process and judges it by its console text, its exit status
// and the files it leaves behind. The runs within one test share a home folder, so a later run
// reads what an earlier one stored, and the order of the run calls is part of the test. The
// fixture checks the clean exit and the missing listener file, then hands the text back for the
// test to search.
bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

class StoreSwitches : public ::testing::Test {
 protected:
  // Runs the program with a self-test switch; its console output.
  std::string run(const std::string &sw, const std::string &word, const std::string &out) {
    Server s;
    zn_news_test::run(s, {"-ini", zn_news_test::write_ini(home_), "-test", sw, word}, home_.file(out));
    // These are EXPECT checks because run returns a string, and gtest's ASSERT macros work only in
    // functions that return void.
    EXPECT_TRUE(s.exited_with(0)) << s.status << s.output();
    EXPECT_FALSE(file_exists(home_.file("listen.is"))) << "the test ends before the listeners";
    return s.output();
  }
  zn_test::TempDir home_{false};
};

TEST_F(StoreSwitches, GroupCreateThenReadInANewRun) {
  std::string out = run("-group", "create", "create.txt");
  EXPECT_TRUE(has(out, "Createed groups, now adding items\n")) << out;
  EXPECT_TRUE(has(out, "Create finished\nDoing a GROUP_REWRITE\n")) << out;
  EXPECT_TRUE(has(out, "Done a final rewrite\nStatus-Good: group_test_check\n")) << out;
  EXPECT_TRUE(file_exists(home_.file("work/active.dat")));
  out = run("-group", "read", "read.txt");
  EXPECT_TRUE(has(out, "Status-Good: group_test_check\n")) << out;
  EXPECT_FALSE(has(out, "wrong")) << out;
}

TEST_F(StoreSwitches, HistBasicThenBasic2InANewRun) {
  std::string out = run("-hist", "basic", "basic.txt");
  EXPECT_TRUE(has(out, "Hist_test_basic running\nHist add done\n")) << out;
  EXPECT_TRUE(has(out, "Status-Good: Hist_test_basic finished 50/50 ")) << out;
  out = run("-hist", "basic2", "basic2.txt");
  EXPECT_TRUE(has(out, "Status-Good: Hist_test_basic2 finished 50/50\n")) << out;
  out = run("-hist", "basic3", "basic3.txt");
  EXPECT_TRUE(has(out, "Status-Good: Hist_test_basic3 finished 5/5\n")) << out;
  // An unknown word must still end with status 0, as run checks, so the message alone shows that
  // it was turned down.
  out = run("-hist", "nonsense", "other.txt");
  EXPECT_TRUE(has(out, "Unknown option (nonsense)\n")) << out;
  std::string dat = read_file(home_.file("hist.dat"));
  // Offset 0 means this record opens the log, even after the runs that followed "basic".
  EXPECT_EQ(0u, dat.find("<0@hist.test>\t0\t5:2,\n")) << "the log is written beside the home without g_history_path";
}

}  // namespace
