// Dynamic strings: growth, spilling to files and back, reading, misuse.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/dstr.h"
#include "runtime/mutex.h"
#include "tests/support/zn_death.h"
#include "tests/support/zn_test.h"
#include "tests/support/zn_mutex_kinds.h"

namespace {

// The strings' buffers come from the pool under lock kind CLIB.
std::mutex g_log_mu;
// Writers hold g_log_mu in collect. The tests read and clear the list without it, so they must do
// so while no other thread can log.
std::vector<std::string> g_log;

// The text is copied into the list, so the caller's buffer need not outlive the call.
int collect(const char *text) {
  std::lock_guard<std::mutex> hold(g_log_mu);
  g_log.push_back(text);
  return 1;
}

// Every test starts with an empty log, the same size cap and collect as the logger, whatever the
// test before it set.
class Dstr : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before any string call, since the strings take locks. A fatal failure here skips the
    // test body.
    ASSERT_EQ(g_kinds, 99);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    g_log.clear();
    dstr_init(10000000, collect);
  }
  // Takes collect out again, so nothing is added to g_log between tests.
  void TearDown() override { dstr_init(10000000, nullptr); }
};

// Gives the permission bits without the file type, or -1 for a path that cannot be examined, which
// equals no valid mode.
int file_mode(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return (int)(st.st_mode & 0777);
}

// Reads from the present position to the end, so callers rewind first. Each call yields at most 63
// bytes, one less than the buffer, and the count decides how much is taken, not a terminator.
std::string read_all(dstr *ds) {
  std::string out;
  char buf[64];
  int n;
  while ((n = dstr_read(ds, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
  return out;
}

}  // namespace

TEST_F(Dstr, MemoryStringGrowsByDoubling) {
  dstr *ds = nullptr;
  DSTR_NEW(&ds);
  dstr_memonly(ds, 1);
  EXPECT_EQ(dstr_buf(ds), nullptr);  // no buffer before the first append
  EXPECT_EQ(dstr_append(ds, "", 0), 0);
  EXPECT_EQ(ds->cap, 100);           // an empty append still makes the first buffer
  std::string want;
  std::vector<int> caps;
  // 10 lines of 7 bytes and 90 of 8 make 790 bytes, so the first buffer of 100 has to grow more
  // than once.
  for (int i = 0; i < 100; i++) {
    std::string piece = "line " + std::to_string(i) + "\n";
    dstr_cat(ds, piece.c_str());
    want += piece;
    // Notes a capacity when it changes, so caps ends up with one entry per growth step.
    if (caps.empty() || caps.back() != ds->cap) caps.push_back(ds->cap);
  }
  EXPECT_EQ(dstr_len(ds), (int)want.size());
  EXPECT_STREQ(dstr_buf(ds), want.c_str());
  ASSERT_GE(caps.size(), 3u);
  EXPECT_EQ(caps[0], 100);
  EXPECT_GT(dstr_total(), 0);
  // The total covers the strings of the whole process, so it is compared before and after the free
  // and not with a fixed number.
  long long before = dstr_total();
  dstr_free(&ds);
  EXPECT_EQ(ds, nullptr);
  EXPECT_LT(dstr_total(), before);
}

// Both strings get the same appends, so the flag alone decides: 1 + 150 characters and a
// terminator need 152 bytes, and twice that is 304. The memory-only string grows to 304, while the
// other one moves to a file.
TEST_F(Dstr, SpillThresholdDependsOnMemoryOnlyFlag) {
  zn_test::TempDir dir;
  std::string text(150, 'x');
  dstr *mem = nullptr, *file = nullptr;
  DSTR_NEW(&mem);
  DSTR_NEW(&file);
  dstr_memonly(mem, 1);
  dstr_append(mem, "a", 1);
  dstr_append(file, "a", 1);
  ASSERT_EQ(mem->cap, 100);
  ASSERT_EQ(file->cap, 100);
  dstr_append(mem, text.c_str(), 150);
  EXPECT_EQ(mem->cap, 304);  // twice the 152 bytes needed
  EXPECT_EQ(mem->spilled, 0);
  dstr_append(file, text.c_str(), 150);  // twice 152 is above 200: spill
  EXPECT_EQ(file->spilled, 1);
  // The length still counts everything appended, whether it sits in memory or in the file.
  EXPECT_EQ(dstr_len(file), 151);
  dstr_free(&mem);
  dstr_free(&file);

  // The buffer goes 200 bytes at most; the string spills once its content with the terminator
  // would reach 200.
  dstr *edge = nullptr;
  DSTR_NEW(&edge);
  dstr_append(edge, text.c_str(), 99);
  // 99 characters and the terminator need 100 bytes, and the doubled size of 200 is just allowed.
  EXPECT_EQ(edge->cap, 200);
  // 198 characters need 199 bytes, which still fits below 200. The single character after this
  // makes it 200 and causes the spill.
  dstr_append(edge, text.c_str(), 99);
  EXPECT_EQ(edge->spilled, 0);
  dstr_append(edge, "y", 1);
  EXPECT_EQ(edge->spilled, 1);
  EXPECT_EQ(dstr_len(edge), 199);
  dstr_free(&edge);
}

TEST_F(Dstr, SpillFileIsPrivateAndReadsBack) {
  zn_test::TempDir dir;
  dstr *ds = nullptr;
  DSTR_NEW(&ds);
  std::string want;
  for (int i = 0; i < 500; i++) {
    std::string line = "row " + std::to_string(i) + " of the page\r\n";
    dstr_cat(ds, line.c_str());
    want += line;
  }
  ASSERT_EQ(ds->spilled, 1);
  // The name is copied because ds is gone by the time the file's absence is checked.
  std::string name = ds->fname;
  EXPECT_EQ(name.rfind("dstrtmp/tmp", 0), 0u);
  EXPECT_EQ(file_mode(dir.file(name)), 0600);
  // The folder must give no rights to group or others either; its owner bits are left open.
  EXPECT_EQ(file_mode(dir.file("dstrtmp")) & 0077, 0);
  EXPECT_EQ(dstr_len(ds), (int)want.size());
  EXPECT_EQ(dstr_error(ds), 0);

  // Rewinding ends the writing and opens the file for reading from its start.
  ASSERT_EQ(dstr_rewind(ds), 1);
  std::string lines;
  char buf[100];
  int count = 0;
  // The longest row has 21 bytes, so each call returns a full line and count equals the number of
  // rows. Line ends are kept, which is why the joined lines equal the original text.
  while (dstr_gets(ds, buf, sizeof buf)) {
    lines += buf;
    count++;
  }
  EXPECT_EQ(count, 500);
  EXPECT_EQ(lines, want);
  EXPECT_NE(dstr_eof(ds), 0);

  // A second rewind must work after the end was reached, this time with block reads.
  ASSERT_EQ(dstr_rewind(ds), 1);
  EXPECT_EQ(read_all(ds), want);

  // Freeing removes the spill file.
  dstr_free(&ds);
  EXPECT_FALSE(zn_test::file_exists(dir.file(name)));
}

TEST_F(Dstr, ClearTurnsSpilledStringBackIntoMemory) {
  zn_test::TempDir dir;
  dstr *ds = nullptr;
  DSTR_NEW(&ds);
  std::string big(1000, 'b');
  dstr_cat(ds, big.c_str());
  ASSERT_EQ(ds->spilled, 1);
  std::string name = ds->fname;
  EXPECT_TRUE(zn_test::file_exists(dir.file(name)));
  // Clearing deletes the spill file and puts the string back in memory, so a short text afterwards
  // needs no file.
  dstr_clear(ds);
  EXPECT_FALSE(zn_test::file_exists(dir.file(name)));
  EXPECT_EQ(ds->spilled, 0);
  EXPECT_EQ(dstr_len(ds), 0);
  dstr_assign(ds, "small again");
  EXPECT_EQ(ds->spilled, 0);
  ASSERT_EQ(dstr_rewind(ds), 1);
  EXPECT_EQ(read_all(ds), "small again");
  // Growing past the threshold again spills to a new file.
  dstr_cat(ds, big.c_str());
  EXPECT_EQ(ds->spilled, 1);
  // A fresh name is expected, not the one used before the clear.
  EXPECT_NE(std::string(ds->fname), name);
  ASSERT_EQ(dstr_rewind(ds), 1);
  EXPECT_EQ(read_all(ds), "small again" + big);
  // Appending after a rewind writes to a stream opened for reading: flagged, never silent.
  dstr_cat(ds, "more");
  EXPECT_NE(dstr_error(ds), 0);
  dstr_close_file(ds);
  EXPECT_EQ(ds->fp, nullptr);
  dstr_free(&ds);
}

TEST_F(Dstr, StaleFileOfAnEarlierRunIsReplacedPrivately) {
  zn_test::TempDir dir;
  ASSERT_EQ(mkdir("dstrtmp", 0755), 0);
  // The number of the next spill file is not known here, so the names 0 to 299 are all occupied.
  for (int i = 0; i < 300; i++) {
    std::string p = "dstrtmp/tmp" + std::to_string(i) + ".tmp";
    ASSERT_TRUE(zn_test::write_file(p, "stale content of another run"));
    // Set explicitly, because the mode given at creation depends on the umask.
    chmod(p.c_str(), 0644);
  }
  dstr *ds = nullptr;
  DSTR_NEW(&ds);
  std::string text(300, 'n');
  dstr_cat(ds, text.c_str());
  ASSERT_EQ(ds->spilled, 1);
  std::string name = ds->fname;
  // Closing brings buffered bytes to the disk before the file is examined.
  dstr_close_file(ds);
  // A file that was merely reopened would keep its old mode of 0644, and one opened for appending
  // would still begin with the stale text.
  EXPECT_EQ(file_mode(name), 0600);
  EXPECT_EQ(zn_test::read_file(name), text);
  dstr_free(&ds);
}

TEST_F(Dstr, SpillOpenFailureSetsErrorAndLogs) {
  zn_test::TempDir dir;
  // A regular file under the folder's name makes it impossible to create the folder or open
  // anything in it.
  ASSERT_TRUE(zn_test::write_file("dstrtmp", "a file where the folder should be"));
  dstr *ds = nullptr;
  DSTR_NEW(&ds);
  std::string text(300, 'e');
  dstr_cat(ds, text.c_str());
  // The string counts as spilled even though the open failed, so callers must look at dstr_error
  // to notice the loss.
  EXPECT_EQ(ds->spilled, 1);
  EXPECT_NE(dstr_error(ds), 0);
  EXPECT_EQ(dstr_rewind(ds), 0);
  ASSERT_FALSE(g_log.empty());
  EXPECT_EQ(g_log.back(), "dstr_file open failed (" + std::string(ds->fname) + ")\n");
  dstr_free(&ds);
}

TEST_F(Dstr, LineReadsAndReadPosition) {
  dstr *ds = nullptr;
  DSTR_NEW(&ds);
  dstr_memonly(ds, 1);
  dstr_cat(ds, "ab\ncd");
  char buf[10];
  char two[2];
  ASSERT_NE(dstr_gets(ds, two, 2), nullptr);  // size 2: one byte per call
  EXPECT_STREQ(two, "a");
  ASSERT_NE(dstr_gets(ds, two, 2), nullptr);
  EXPECT_STREQ(two, "b");
  // The two short reads stopped before the line end, so this call returns the newline alone.
  ASSERT_NE(dstr_gets(ds, buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "\n");
  // The last line has no newline and is still returned; the null comes with the next call.
  ASSERT_NE(dstr_gets(ds, buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "cd");
  EXPECT_EQ(dstr_gets(ds, buf, sizeof buf), nullptr);
  EXPECT_EQ(dstr_eof(ds), 1);

  // After a clear the read position stays where it was: shorter new content reads as nothing.
  dstr_clear(ds);
  dstr_cat(ds, "xy");
  EXPECT_EQ(dstr_gets(ds, buf, sizeof buf), nullptr);
  EXPECT_EQ(dstr_read(ds, buf, sizeof buf), 0);
  dstr_rewind(ds);
  EXPECT_EQ(dstr_read(ds, buf, 2), 1);  // at most size - 1 bytes
  EXPECT_EQ(buf[0], 'x');
  dstr_free(&ds);
}

TEST_F(Dstr, PrintfFwriteFreadAndNewSize) {
  dstr *ds = nullptr;
  dstr_new_size(&ds, 50, __FILE__, __LINE__);
  // Asking for 50 yields a capacity of 100, so the argument is not the capacity itself.
  EXPECT_EQ(ds->cap, 100);
  dstr_memonly(ds, 1);
  // The result is a success flag, not the 3 characters written.
  EXPECT_EQ(dstr_printf(ds, "%d-%s", 7, "x"), 1);
  EXPECT_STREQ(dstr_buf(ds), "7-x");
  std::string long_text(1500, 'p');
  dstr_clear(ds);
  dstr_printf(ds, "%s", long_text.c_str());
  EXPECT_EQ(dstr_len(ds), 900);  // a result that does not fit is cut to 900
  dstr_clear(ds);
  // 999 characters fit and are kept whole, so a text of 1500 ends up shorter than one of 999.
  dstr_printf(ds, "%s", long_text.substr(0, 999).c_str());
  EXPECT_EQ(dstr_len(ds), 999);

  dstr_clear(ds);
  // Clearing leaves the read position alone, so the rewind makes sure the items are read from the
  // first byte.
  dstr_rewind(ds);
  int items[4] = {1, 2, 3, 4};
  EXPECT_EQ(dstr_fwrite(items, sizeof(int), 4, ds), 4);
  EXPECT_EQ(dstr_len(ds), 16);
  int back[4] = {0, 0, 0, 0};
  // At most size * count - 1 bytes: three whole items.
  EXPECT_EQ(dstr_fread(back, sizeof(int), 4, ds), 3);
  EXPECT_EQ(back[2], 3);
  dstr_free(&ds);
}

TEST_F(Dstr, LoadAndAppendTextFiles) {
  zn_test::TempDir dir;
  // Three kinds of line end: a bare newline, a carriage return with newline, and none. Each line
  // comes out with "\r\n".
  ASSERT_TRUE(zn_test::write_file("a.txt", "one\ntwo\r\nthree"));
  std::string long_line(2500, 'L');
  ASSERT_TRUE(zn_test::write_file("b.txt", long_line + "\n"));
  dstr *ds = nullptr;
  DSTR_NEW(&ds);
  dstr_memonly(ds, 1);
  dstr_cat(ds, "old");
  // Loading replaces the old content, while dstr_append_file adds to it.
  EXPECT_EQ(dstr_load_file(ds, "a.txt"), 1);
  EXPECT_STREQ(dstr_buf(ds), "one\r\ntwo\r\nthree\r\n");
  EXPECT_EQ(dstr_append_file(ds, "a.txt"), 1);
  // One copy has 5 + 5 + 7 = 17 bytes, and the file is now in there twice.
  EXPECT_EQ(dstr_len(ds), 2 * 17);
  EXPECT_EQ(dstr_load_file(ds, "b.txt"), 1);
  // A long line is taken in pieces of at most 1999 bytes, and each piece gets its own line end:
  // 2500 becomes 1999 + 501 and two "\r\n".
  EXPECT_EQ(std::string(dstr_buf(ds)),
            long_line.substr(0, 1999) + "\r\n" + long_line.substr(1999) + "\r\n");
  EXPECT_EQ(dstr_load_file(ds, "missing.txt"), 0);
  EXPECT_EQ(dstr_load_file(ds, ""), 0);
  dstr_free(&ds);
}

TEST_F(Dstr, ExitReportsUnfreedStrings) {
  dstr *ds = nullptr;
  dstr_new(&ds, "maker.cpp", 77);
  dstr_memonly(ds, 1);
  dstr_cat(ds, "left behind");
  dstr *empty = nullptr;
  dstr_new(&empty, "other.cpp", 5);
  // Drops earlier messages, so the indexes below count from the first line of dstr_exit.
  g_log.clear();
  EXPECT_EQ(dstr_exit(), 2);
  ASSERT_EQ(g_log.size(), 3u);
  // The newest string comes first, and one that never got a buffer is shown as NULL-string.
  EXPECT_EQ(g_log[0], "Unfree'd string other.cpp:5 (NULL-string)");
  EXPECT_EQ(g_log[1], "Unfree'd string maker.cpp:77 left behind");
  EXPECT_EQ(g_log[2], "dstr_exit: nbad 2\n");
  // dstr_exit reports the strings but does not free them, so they are still valid here and have to
  // be freed.
  dstr_free(&ds);
  dstr_free(&empty);
  g_log.clear();
  EXPECT_EQ(dstr_exit(), 0);
  EXPECT_TRUE(g_log.empty());
}

TEST_F(Dstr, ThreadsSpillToDistinctFiles) {
  zn_test::TempDir dir;
  std::vector<std::thread> threads;
  // Each thread writes its own element, so no lock is needed. A vector of bool would pack
  // neighbours together and break this.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; t++) {
    // t is copied because the loop goes on changing it; ok can be a reference since the threads
    // are joined before it goes away.
    threads.emplace_back([t, &ok] {
      for (int round = 0; round < 20; round++) {
        dstr *ds = nullptr;
        DSTR_NEW(&ds);
        std::string want;
        for (int i = 0; i < 50; i++) {
          char line_text[64];
          // Each line has at least 8 bytes, so 50 of them pass the 200-byte limit and every round
          // spills.
          snprintf(line_text, sizeof line_text, "t%d r%d %d\n", t, round, i);
          std::string line = line_text;
          dstr_cat(ds, line.c_str());
          want += line;
        }
        // A round counts only if it spilled and read back its own text, so two strings sharing one
        // file would lower the count.
        if (ds->spilled && dstr_rewind(ds) && read_all(ds) == want) ok[(size_t)t]++;
        dstr_free(&ds);
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < 8; t++) EXPECT_EQ(ok[(size_t)t], 20) << t;
  // Every spill file went with its string.
  std::vector<std::string> left;
  // The test makes 160 strings, but the numbering need not start at 0, so the search goes well
  // beyond that.
  for (int i = 0; i < 2000; i++) {
    std::string p = "dstrtmp/tmp" + std::to_string(i) + ".tmp";
    if (zn_test::file_exists(p)) left.push_back(p);
  }
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(Dstr, MisuseIsFatal) {
  zn_test::DeathDir dir;
  // The child runs the test from its beginning, so this call takes effect there too and the
  // messages can be matched below.
  dstr_init(10000000, nullptr);  // fatal messages go to standard error
  // The message names the place of the second creation, again.cpp:12, not that of the string
  // already there.
  EXPECT_EXIT(
      {
        dstr *ds = nullptr;
        DSTR_NEW(&ds);
        dstr_new(&ds, "again.cpp", 12);
      },
      ::testing::KilledBySignal(SIGABRT),
      "Cannot create string as existing pointer is not null again.cpp:12");
  EXPECT_EXIT(
      {
        dstr *ds = nullptr;
        dstr_free(&ds);
      },
      ::testing::KilledBySignal(SIGABRT), "Attempting to free already free string");
  // The pointer must refer to a string: null is fatal here, unlike with dmem_free.
  EXPECT_EXIT(
      {
        dstr *ds = nullptr;
        DSTR_NEW(&ds);
        dstr_cat(ds, "x");
        dstr_buf(ds);  // not memory-only, even though the content is still in memory
      },
      ::testing::KilledBySignal(SIGABRT), "");
  // The cap is lowered inside the child, so the parent keeps its own. 600 characters need 601
  // bytes, and the doubled size of 1202 is what is compared with 1000, even though the text itself
  // would fit.
  EXPECT_EXIT(
      {
        dstr_init(1000, nullptr);
        dstr *ds = nullptr;
        DSTR_NEW(&ds);
        dstr_memonly(ds, 1);
        std::string text(600, 'c');  // needs 601, twice that passes the cap
        dstr_cat(ds, text.c_str());
      },
      ::testing::KilledBySignal(SIGABRT), "str: dstr_expand, malloc is too big 1202>1000");
}
