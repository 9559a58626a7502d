// The group, history and article self-test switches, run through the built program in a
// temporary home.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/news/news_server_util.h"
#include "tests/support/zn_test.h"

namespace {

using zn_news_test::Server;
using zn_test::file_exists;
using zn_test::read_file;

using zn_test::has;

// Drives the built program's self-test switches as separate processes and judges them by exit
// code, console text and the files left in a temporary home. Tests call `run` once per process and
// match phrases in the text it returns. Runs within one test share the home, so a later run can
// read what an earlier one stored; the order of calls in a test therefore matters. The long test
// starts the server object itself, since its switch takes no word.
class StoreSwitches : public ::testing::Test {
 protected:
  // Runs the program with a self-test switch; its console output.
  std::string run(const std::string &sw, const std::string &word, const std::string &out,
                  const std::vector<std::string> &more = {}) {
    Server s;
    std::vector<std::string> args{"-ini", zn_news_test::write_ini(home_, spool()), "-test"};
    // Extra options go in before the switch and its word, so a big run ends as "-test -size 3000
    // -item big".
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(sw);
    args.push_back(word);
    zn_news_test::run(s, args, home_.file(out));
    // EXPECT rather than ASSERT: gtest's fatal checks need a void function, and this one returns
    // the output. A failed run is recorded and the caller still goes on to match its text.
    EXPECT_TRUE(s.exited_with(0)) << s.status << s.output();
    EXPECT_FALSE(file_exists(home_.file("listen.is"))) << "the test ends before the listeners";
    return s.output();
  }
  // The path stays the same for each run of a test, so rewriting the ini does not move the spool
  // away from stored items.
  std::string spool() const { return "\tg_spool path=\"" + home_.file("spool") + "\" mb=1000\n"; }
  zn_test::TempDir home_{false};
};

TEST_F(StoreSwitches, GroupCreateThenReadInANewRun) {
  std::string out = run("-group", "create", "create.txt");
  EXPECT_TRUE(has(out, "Createed groups, now adding items\n")) << out;
  EXPECT_TRUE(has(out, "Create finished\nDoing a GROUP_REWRITE\n")) << out;
  EXPECT_TRUE(has(out, "Done a final rewrite\nStatus-Good: group_test_check\n")) << out;
  EXPECT_TRUE(file_exists(home_.file("work/active.dat")));
  // A new process has none of the first one's memory, so a good check here has to come from what
  // the create run left on disk.
  out = run("-group", "read", "read.txt");
  EXPECT_TRUE(has(out, "Status-Good: group_test_check\n")) << out;
  EXPECT_FALSE(has(out, "wrong")) << out;
}

TEST_F(StoreSwitches, DbCreateWritesTwoItemsAndReadsTheSecondBack) {
  std::string out = run("-db", "create", "db.txt");
  EXPECT_TRUE(has(out, "Running -db test (create)\n")) << out;
  EXPECT_TRUE(has(out, "Failed: Data (Header: test\r\n\r\ndata1\r\ndata2\r\n)\n")) << out;
  EXPECT_TRUE(has(out, "Status-Good: read single item\n")) << out;
  EXPECT_FALSE(has(out, "Status-Bad")) << out;
  // Both items went to one body bucket.
  std::vector<std::string> itms;
  for (auto &e : std::filesystem::recursive_directory_iterator(home_.file("spool")))
    if (e.path().extension() == ".itm") itms.push_back(e.path().string());
  // Fatal, because the next lines index `itms[0]`.
  ASSERT_EQ(1u, itms.size());
  EXPECT_EQ(std::string::npos, itms[0].find("_hdr")) << itms[0];
  // Per item, 16 bytes are "Header: test" with its line end and the blank line, and 7 are each
  // data line with its line end. With the other 13 and 6 that makes 49, so two items give 98; a
  // change in the stored layout shows up here.
  EXPECT_EQ(2u * (13 + 16 + 7 + 7 + 6), read_file(itms[0]).size()) << itms[0];
  out = run("-db", "read", "read.txt");
  EXPECT_TRUE(has(out, "Running -db test (read)\n")) << out;
  // Matches good and bad verdicts alike: the read run is expected to print neither, so its heading
  // and exit code carry the check.
  EXPECT_FALSE(has(out, "Status-")) << out;
}

TEST_F(StoreSwitches, HistBasicThenBasic2InANewRun) {
  std::string out = run("-hist", "basic", "basic.txt");
  EXPECT_TRUE(has(out, "Hist_test_basic running\nHist add done\n")) << out;
  EXPECT_TRUE(has(out, "Status-Good: Hist_test_basic finished 50/50 ")) << out;
  out = run("-hist", "basic2", "basic2.txt");
  EXPECT_TRUE(has(out, "Status-Good: Hist_test_basic2 finished 50/50\n")) << out;
  out = run("-hist", "basic3", "basic3.txt");
  EXPECT_TRUE(has(out, "Status-Good: Hist_test_basic3 finished 5/5\n")) << out;
  out = run("-hist", "nonsense", "other.txt");
  EXPECT_TRUE(has(out, "Unknown option (nonsense)\n")) << out;
  std::string dat = read_file(home_.file("hist.dat"));
  // Position 0 means the file begins with this entry, even after the later runs in the same home.
  EXPECT_EQ(0u, dat.find("<0@hist.test>\t0\t5:2,\n")) << "the log is written beside the home without g_history_path";
}

TEST_F(StoreSwitches, HistNewnewsPrintsTheLinesAfterItsMoment) {
  // Four cases around the moment 26108: an entry exactly on it is left out, 26109 is printed, and
  // of two entries with the same late time the one with 9:-1 is left out while 9:3 is printed.
  std::string dat = "<early@x>\t26108\t1:1,\n<late@x>\t26109\t1:2,\n<reserved@x>\t1700000000\t9:-1,\n"
                    "<later@x>\t1700000000\t9:3,\n";
  ASSERT_TRUE(zn_test::write_file(home_.file("hist.dat"), dat));
  // Holds the byte length of hist.dat as text, taken from `dat` so that the two files agree when
  // the sample lines are edited.
  ASSERT_TRUE(zn_test::write_file(home_.file("hist.at"), std::to_string(dat.size()) + "\n"));
  std::string out = run("-hist", "newnews", "newnews.txt");
  EXPECT_TRUE(has(out, "Try 26108 \nFound <late@x>\nFound <later@x>\n")) << out;
  EXPECT_FALSE(has(out, "<early@x>")) << out;
  EXPECT_FALSE(has(out, "<reserved@x>")) << out;
}

TEST_F(StoreSwitches, LongTestFindsEveryIdAfterItsMerge) {
  Server s;
  zn_news_test::run(s, {"-ini", zn_news_test::write_ini(home_, spool()), "-test", "-long_test"}, home_.file("long.txt"));
  EXPECT_TRUE(s.exited_with(0)) << s.status << s.output();
  std::string out = s.output();
  EXPECT_TRUE(has(out, "long: Unit test starts, deleting long history files\nlong: Generate data\n"
                       "long: Do expire sort\nlong: Check if lookups now work\nupto 1/9500\n")) << out;
  EXPECT_TRUE(has(out, "upto 9001/9500\nlong: Test worked 9500 ok\n")) << out;
  EXPECT_FALSE(has(out, "Missing")) << out;
  int buckets = 0;
  // Each existing file adds 1. With 9500 ids over 200 names an even spread is about 47 per bucket,
  // so more than 150 files is a loose bound that still catches ids crowding into a few.
  for (int b = 0; b < 200; b++) buckets += file_exists(home_.file("long/long_" + std::to_string(b) + ".bkt"));
  EXPECT_GT(buckets, 150) << "the ids spread over the buckets";
}

TEST_F(StoreSwitches, ItemBasicStoresAndReadsBack) {
  std::string out = run("-item", "basic", "basic.txt");
  EXPECT_TRUE(has(out, "...Doing BASIC test\n")) << out;
  EXPECT_TRUE(has(out, "Createed 10 groups, now adding items\n")) << out;
  EXPECT_TRUE(has(out, "...Item stored, now try and read it back\n")) << out;
  EXPECT_TRUE(has(out, "body (Test message to test.0\r\nLast line in message\r\n)\n")) << out;
  EXPECT_TRUE(has(out, "Status-Good: item_basic\n")) << out;
}

TEST_F(StoreSwitches, ItemBigThenReadInANewRun) {
  std::string out = run("-item", "big", "big.txt", {"-size", "3000"});
  EXPECT_TRUE(has(out, "...Doing BIG test of 3000 records 30 groups\n")) << out;
  EXPECT_TRUE(has(out, "Createed 30 groups, now adding items\n")) << out;
  EXPECT_TRUE(has(out, "Done 150 items\n")) << out;
  EXPECT_TRUE(has(out, "Done 3000 items\n")) << out;
  EXPECT_FALSE(has(out, "refused")) << out;
  EXPECT_TRUE(has(out, "Read back 3000 and lost 0\nStatus-Good: item_big_read Got 3000 items ok")) << out;
  // The size is given again because this is a new process; the expected counts of 3000 records and
  // 30 groups match the run that stored them.
  out = run("-item", "read", "read.txt", {"-size", "3000"});
  EXPECT_TRUE(has(out, "...Doing BIG READ  test of 3000 records 30 groups\n")) << out;
  // 3000 records over 30 groups is 100 each, and numbers 10 to 109 inclusive are 100.
  EXPECT_TRUE(has(out, ", 100 items from 10 to 109 \n")) << out;
  EXPECT_TRUE(has(out, "Read back 3000 and lost 0\nStatus-Good: item_big_read Got 3000 items ok")) << out;
  // This output is overwritten unread by the next line; the sort run is held only to the checks
  // inside `run`: exit code 0 and no listen.is.
  out = run("-item", "sort", "sort.txt");
  out = run("-item", "nonsense", "other.txt");
  EXPECT_TRUE(has(out, "Unknown test sorry (nonsense) use basic,big\n")) << out;
}

}  // namespace
