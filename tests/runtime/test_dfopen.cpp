// Tracked file handles on real files: the table, the faults, the reports and the timing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "runtime/dfopen.h"
#include "runtime/lib_clock.h"
#include "tests/support/zn_test.h"

using zn_test::read_file;
using zn_test::write_file;

namespace {

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// A folder shared by a death test and its child: the child re-runs the test body, so it takes
// the parent's folder from the environment instead of making its own.
class SharedDir {
 public:
  // The variable is set before the death test starts its child, so the child finds it and takes
  // the first branch.
  SharedDir() {
    const char *inherited = getenv("ZN_DFOPEN_TEST_DIR");
    if (inherited) {
      path_ = inherited;
      // Creating dir_ has already made a fresh folder the current one in the child too. The child
      // must change to the parent's folder, or its relative file names would end up where the
      // parent does not look.
      if (chdir(path_.c_str()) != 0) abort();
    } else {
      path_ = dir_.path();
      setenv("ZN_DFOPEN_TEST_DIR", path_.c_str(), 1);
      owner_ = true;
    }
  }
  ~SharedDir() {
    // Only the parent clears the variable, so the next death test starts with a folder of its own.
    if (owner_) unsetenv("ZN_DFOPEN_TEST_DIR");
  }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  // A member is built before the constructor body runs, so the child gets one as well, although it
  // then uses the path from the environment.
  zn_test::TempDir dir_;
  std::string path_;
  bool owner_ = false;
};

TEST(Dfopen, OpenAndCloseAreRecorded) {
  zn_test::TempDir dir;
  // The open count covers the whole process, so the test compares with the value at its start and
  // not with 0.
  int before = dfopen_open_count();
  // Place names and line numbers are made up and passed by hand, because timing entries are looked
  // up by line number. Each call gets a number of its own.
  FILE *f = dfopen("a.txt", "w", "caller.cpp", 31001);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(dfopen_open_count(), before + 1);
  EXPECT_STREQ(dfopen_name_of(f), "a.txt");
  EXPECT_EQ(dfwrite("hello", 1, 5, f, "caller.cpp", 31002), 5u);
  EXPECT_EQ(dfclose(f, "caller.cpp", 31003), 0);
  EXPECT_EQ(dfopen_open_count(), before);
  EXPECT_EQ(read_file(dir.file("a.txt")), "hello");

  const char *file = nullptr, *op = nullptr;
  int total = -1, calls = 0;
  ASSERT_EQ(dfopen_timing(31001, &file, &op, &total, &calls), 1);
  EXPECT_STREQ(file, "caller.cpp");
  EXPECT_STREQ(op, "fopen");
  EXPECT_EQ(calls, 1);
  // The time is in whole milliseconds and a fast call may take 0, so only a negative total would
  // be wrong.
  EXPECT_GE(total, 0);
  ASSERT_EQ(dfopen_timing(31002, &file, &op, &total, &calls), 1);
  EXPECT_STREQ(op, "fwrite");
  ASSERT_EQ(dfopen_timing(31003, &file, &op, &total, &calls), 1);
  EXPECT_STREQ(op, "fopen");  // closes are timed under the open's name
}

TEST(Dfopen, FilesAreNotInheritedAndOwnerOnly) {
  zn_test::TempDir dir;
  FILE *f = DFOPEN("private.dat", "wb");
  ASSERT_NE(f, nullptr);
  // FD_CLOEXEC makes the kernel close the descriptor on exec, which keeps programs started later
  // from inheriting it.
  int flags = fcntl(fileno(f), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  struct stat st;
  ASSERT_EQ(stat("private.dat", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  DFCLOSE(f);
}

TEST(Dfopen, FailedOpenReturnsNullWithTheError) {
  zn_test::TempDir dir;
  // errno is cleared first, so ENOENT can only come from this call and must survive the
  // bookkeeping around the open.
  errno = 0;
  EXPECT_EQ(DFOPEN("missing/file.txt", "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST(Dfopen, TableCoversTheDescriptorLimit) {
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  // An unlimited hard limit gives no number to compare with, so in that case only the lower bound
  // of 8000 is checked.
  if (rl.rlim_max != RLIM_INFINITY) {
    EXPECT_GE((rlim_t)dfopen_table_size(), rl.rlim_max);
  }
  EXPECT_GE(dfopen_table_size(), 8000);
}

TEST(Dfopen, DescriptorsAbove7999AreTrackedToo) {
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  // Duplicating to 9000 or above needs a soft limit beyond that number, or fcntl fails.
  if (rl.rlim_cur < 9100) GTEST_SKIP() << "descriptor limit too low";
  zn_test::TempDir dir;
  FILE *f = DFOPEN("high.txt", "w");
  ASSERT_NE(f, nullptr);
  // Asks for the lowest free descriptor from 9000 up, which reaches a high slot without opening
  // thousands of files.
  int high = fcntl(fileno(f), F_DUPFD_CLOEXEC, 9000);
  ASSERT_GE(high, 9000);
  FILE *g = fdopen(high, "w");
  ASSERT_NE(g, nullptr);
  // The descriptor did not come from dfopen, so the table has to be told of it before dfclose will
  // accept the stream.
  EXPECT_EQ(dfopen_raw(high, DFOPEN_RAW_OPEN, __FILE__, __LINE__), 1);
  EXPECT_EQ(dfclose(g, __FILE__, __LINE__), 0);  // raw-opened without a stream: accepted
  DFCLOSE(f);
}

TEST(Dfopen, SocketsKeepTheTableConsistent) {
  zn_test::TempDir dir;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  EXPECT_EQ(dfopen_raw(sv[0], DFOPEN_RAW_OPEN, __FILE__, __LINE__), 1);
  EXPECT_EQ(dfopen_raw(sv[1], DFOPEN_RAW_OPEN, __FILE__, __LINE__), 1);
  // The number is kept because the kernel hands out the lowest free descriptor, and the next open
  // is expected to get this one back.
  int reused = sv[0];
  close(sv[0]);
  // The table learns of a socket's close only through this call. Left out, the slot would still
  // count as open and the dfopen below would be a fatal double open.
  EXPECT_EQ(dfopen_raw(sv[0], DFOPEN_RAW_CLOSE, __FILE__, __LINE__), 1);
  // The freed number goes to a file next: no double open.
  FILE *f = DFOPEN("after_socket.txt", "w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fileno(f), reused);
  DFCLOSE(f);
  close(sv[1]);
  dfopen_raw(sv[1], DFOPEN_RAW_CLOSE, __FILE__, __LINE__);
}

TEST(Dfopen, LogFileEventsNeverTouchTheTable) {
  zn_test::TempDir dir;
  FILE *f = DFOPEN("log.txt", "w");
  ASSERT_NE(f, nullptr);
  int fd = fileno(f);
  // The slot is already held by a stream, and DFOPEN_RAW_OPEN on it would be a fault. The log
  // events return 1 and leave the slot alone, which the clean dfclose at the end confirms.
  EXPECT_EQ(dfopen_raw(fd, DFOPEN_RAW_LOG_OPEN, __FILE__, __LINE__), 1);
  EXPECT_EQ(dfopen_raw(fd, DFOPEN_RAW_LOG_CLOSE, __FILE__, __LINE__), 1);
  EXPECT_EQ(dfclose(f, __FILE__, __LINE__), 0);
}

TEST(Dfopen, TmpfileIsRecordedRawAndClosesCleanly) {
  zn_test::TempDir dir;
  FILE *t = dftmpfile();
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(fcntl(fileno(t), F_GETFD) & FD_CLOEXEC);
  // glibc returns 1 here; the C standard promises only a value that is not negative.
  EXPECT_EQ(fputs("scratch", t), 1);
  rewind(t);
  char buf[16] = {0};
  EXPECT_NE(dfgets(buf, sizeof(buf), t, __FILE__, __LINE__), nullptr);
  EXPECT_STREQ(buf, "scratch");
  // The slot was recorded without a stream, so dfclose has none to compare with and accepts this
  // one.
  EXPECT_EQ(dfclose(t, __FILE__, __LINE__), 0);
}

TEST(Dfopen, TimingEntriesAreSharedByLineNumber) {
  long long start = lib_ms_clock();
  // The table holds one entry per line number, whatever the file. The second call replaces the
  // file and operation names, while the call count goes on to 2.
  EXPECT_EQ(dfopen_time("first.cpp", 42424, start, "fread"), 1);
  EXPECT_EQ(dfopen_time("second.cpp", 42424, start, "fgets"), 1);
  const char *file = nullptr, *op = nullptr;
  int total = 0, calls = 0;
  ASSERT_EQ(dfopen_timing(42424, &file, &op, &total, &calls), 1);
  EXPECT_STREQ(file, "second.cpp");
  EXPECT_STREQ(op, "fgets");
  EXPECT_EQ(calls, 2);
  // Line numbers outside the table are refused with 0 and nothing is recorded.
  EXPECT_EQ(dfopen_time("x.cpp", 50000, start, "fread"), 0);
  EXPECT_EQ(dfopen_time("x.cpp", -1, start, "fread"), 0);
  // A start in the future never counts negative.
  EXPECT_EQ(dfopen_time("y.cpp", 42425, lib_ms_clock() + 100000, "stat"), 1);
  ASSERT_EQ(dfopen_timing(42425, &file, &op, &total, &calls), 1);
  EXPECT_EQ(total, 0);
}

TEST(Dfopen, StatsFileListsEachTimedLine) {
  zn_test::TempDir dir;
  long long start = lib_ms_clock() + 1000000;  // counts as 0 ms, whatever the machine's speed
  dfopen_time("stats.cpp", 43001, start, "stat");
  dfopen_time("stats.cpp", 43001, start, "stat");
  ASSERT_EQ(dfopen_write_stats(), 1);
  std::string stats = read_file(dir.file("dfopen.stats"));
  // total, calls, total / (calls + 1), file:line, operation
  EXPECT_TRUE(contains(stats, "       0        2 0.000 stats.cpp:43001 \tstat\n")) << stats;
}

TEST(Dfopen, StatAndRenameAreTimed) {
  zn_test::TempDir dir;
  ASSERT_TRUE(write_file(dir.file("one"), "1"));
  struct stat st;
  EXPECT_EQ(dfstat("one", &st, "st.cpp", 43100), 0);
  EXPECT_EQ(st.st_size, 1);
  EXPECT_EQ(dfrename("one", "two", "st.cpp", 43101), 0);
  EXPECT_TRUE(zn_test::file_exists(dir.file("two")));
  EXPECT_EQ(dfstat("one", &st, "st.cpp", 43102), -1);
  // The failed stat is timed as well, and its errno must still be there when the wrapper returns.
  EXPECT_EQ(errno, ENOENT);
  FILE *f = DFOPEN("two", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(dffstat(fileno(f), &st, "st.cpp", 43103), 0);
  DFCLOSE(f);
  const char *op = nullptr;
  // Outputs that are not wanted may be passed as null.
  dfopen_timing(43100, nullptr, &op, nullptr, nullptr);
  EXPECT_STREQ(op, "stat");
  dfopen_timing(43101, nullptr, &op, nullptr, nullptr);
  EXPECT_STREQ(op, "rename");
  dfopen_timing(43103, nullptr, &op, nullptr, nullptr);
  EXPECT_STREQ(op, "fstat");
}

TEST(Dfopen, BackslashesInPathsAreSeparators) {
  zn_test::TempDir dir;
  ASSERT_EQ(mkdir("sub", 0700), 0);
  FILE *f = DFOPEN("sub\\x.txt", "w");
  ASSERT_NE(f, nullptr);
  DFCLOSE(f);
  EXPECT_TRUE(zn_test::file_exists(dir.file("sub/x.txt")));
}

TEST(Dfopen, ExitReportsLostHandlesThenNone) {
  zn_test::TempDir dir;
  // After dfopen_init the reports go to mail.err in the current folder, which is where this test
  // reads them.
  dfopen_init(nullptr);
  // Left open on purpose, to be the one handle the first report finds.
  FILE *f = dfopen("lost.txt", "w", "leaky.cpp", 777);
  ASSERT_NE(f, nullptr);
  dfopen_exit();
  std::string err = read_file(dir.file("mail.err"));
  EXPECT_TRUE(contains(err, "DFOPEN: [")) << err;
  char expect[100];
  snprintf(expect, sizeof(expect), "] dfopen [%d] leaky.cpp:777 ", fileno(f));
  EXPECT_TRUE(contains(err, expect)) << err;
  EXPECT_TRUE(contains(err, " lost.txt 0x")) << err;
  EXPECT_TRUE(contains(err, " Open\n")) << err;
  // The count is exact, so the test also depends on earlier tests having closed their tracked
  // handles.
  EXPECT_TRUE(contains(err, "DFOPEN: dfopen 1 Lost file handles\n")) << err;
  EXPECT_TRUE(zn_test::file_exists(dir.file("dfopen.stats")));

  // dfopen_exit reports an open handle but does not close it, so the stream is still valid and is
  // closed here.
  DFCLOSE(f);
  // The old report is removed because the next comparison covers the whole file.
  unlink("mail.err");
  dfopen_exit();
  EXPECT_EQ(read_file(dir.file("mail.err")), "DFOPEN: dfopen no dangling handles found\n");
}

TEST(Dfopen, DumpWritesOpenSlots) {
  zn_test::TempDir dir;
  FILE *f = dfopen("dumped.txt", "w", "dumper.cpp", 12);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(dfopen_write_dump(), 1);
  std::string dump = read_file(dir.file("dfopen.dump"));
  // The descriptor number depends on what else is open in the process, so the expected text is
  // built from fileno.
  char expect[200];
  snprintf(expect, sizeof(expect), "] dfopen [%d] dumper.cpp:12 ", fileno(f));
  EXPECT_TRUE(contains(dump, expect)) << dump;
  EXPECT_TRUE(contains(dump, " dumped.txt 0x")) << dump;
  DFCLOSE(f);
}

// Receives the list piece by piece; arg is the std::string that the test passed to dfopen_list.
void collect(void *arg, const char *text) { ((std::string *)arg)->append(text); }

TEST(Dfopen, ListShowsOpenFilesWithAge) {
  zn_test::TempDir dir;
  FILE *f = dfopen("listed.txt", "w", "/home/x/src/news/listing.cpp", 55);
  ASSERT_NE(f, nullptr);
  std::string out;
  int listed = dfopen_list(&out, collect);
  EXPECT_GE(listed, 1);
  EXPECT_TRUE(contains(out, "      File  Duration  File Name and Path              Debug File Name (Line)\n")) << out;
  char expect[200];
  // The path of the caller is shown from "src/" on, without the folders before it. The age "0s"
  // relies on the list being made within a second of the open.
  snprintf(expect, sizeof(expect), "  % 8d  %8s  %-30s  src/news/listing.cpp (55)\n", fileno(f), "0s", "listed.txt");
  EXPECT_TRUE(contains(out, expect)) << out;
  EXPECT_TRUE(contains(out, " Files open\n")) << out;
  DFCLOSE(f);
}

TEST(Dfopen, HistoryAppendsTheRingOfOneDescriptor) {
  zn_test::TempDir dir;
  FILE *f = dfopen("hist.txt", "w", "hist.cpp", 5);
  ASSERT_NE(f, nullptr);
  int fd = fileno(f);
  dfclose(f, "hist.cpp", 6);
  // The slot is already closed here. The ring keeps the past events of the descriptor, so both the
  // open and the close are still found.
  ASSERT_EQ(dfopen_history(fd, "why", "detail"), 1);
  std::string h = read_file(dir.file("history.log"));
  char head[100];
  snprintf(head, sizeof(head), " handle=%d (why) (detail)\n", fd);
  EXPECT_TRUE(contains(h, head)) << h;
  char open_line[100], close_line[100];
  snprintf(open_line, sizeof(open_line), "fd=%d hist.cpp:5 hist.txt ", fd);
  snprintf(close_line, sizeof(close_line), "fd=%d hist.cpp:6 CLOSE ", fd);
  EXPECT_TRUE(contains(h, open_line)) << h;
  EXPECT_TRUE(contains(h, close_line)) << h;
  EXPECT_TRUE(zn_test::file_exists(dir.file("trace.log")));
}

TEST(Dfopen, ProbeLimitOpensManyAtOnce) {
  zn_test::TempDir dir;
  ASSERT_TRUE(write_file(dir.file("startstop.log"), "x\n"));
  char buf[200] = "unchanged";
  int last = dfopen_probe_limit(buf);
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  // The probe goes up to 4000 handles, counted from 0, so 3999 is the last one. The margin of 100
  // allows for descriptors that are already in use. With a lower limit it stops early and leaves
  // the system's error text in buf.
  if (rl.rlim_cur > 4100) {
    EXPECT_EQ(last, 3999);
    EXPECT_STREQ(buf, "");
  } else {
    EXPECT_GT(last, 0);
    EXPECT_TRUE(contains(buf, "Too many open files")) << buf;
  }
}

TEST(Dfopen, FindListsMatchesOfAPattern) {
  zn_test::TempDir dir;
  write_file(dir.file("a.dat"), "12345");
  write_file(dir.file("b.dat"), "1");
  write_file(dir.file("c.txt"), "1");
  // A folder whose name matches the pattern is listed like a file and is told apart by is_dir.
  mkdir("sub.dat", 0700);
  df_find_data d;
  df_find *h = dffindfirst("./*.dat", &d, "find.cpp", 44001);
  ASSERT_NE(h, nullptr);
  // Directory order is not fixed, so the names are collected in a set and compared as a whole.
  std::set<std::string> names;
  // dffindfirst has already filled in the first match, so the body has to run once before
  // dffindnext is asked for another.
  do {
    names.insert(d.name);
    if (std::string(d.name) == "a.dat") {
      EXPECT_EQ(d.size, 5);
      EXPECT_EQ(d.is_dir, 0);
      EXPECT_GT(d.write_time, 0);
    }
    if (std::string(d.name) == "sub.dat") {
      EXPECT_EQ(d.is_dir, 1);
    }
  } while (dffindnext(h, &d, "find.cpp", 44002));
  dffindclose(h);
  EXPECT_EQ(names, (std::set<std::string>{"a.dat", "b.dat", "sub.dat"}));
  const char *op = nullptr;
  dfopen_timing(44001, nullptr, &op, nullptr, nullptr);
  EXPECT_STREQ(op, "findfirst");
  dfopen_timing(44002, nullptr, &op, nullptr, nullptr);
  EXPECT_STREQ(op, "findnext");

  // No match and a missing folder both return null, so there is no handle to close.
  EXPECT_EQ(dffindfirst("*.none", &d, __FILE__, __LINE__), nullptr);
  EXPECT_EQ(dffindfirst("nofolder/*", &d, __FILE__, __LINE__), nullptr);
  // The old everything pattern, with its separator, also lists the dot entries.
  h = dffindfirst(".\\*.*", &d, __FILE__, __LINE__);
  ASSERT_NE(h, nullptr);
  names.clear();
  do names.insert(d.name);
  while (dffindnext(h, &d, __FILE__, __LINE__));
  dffindclose(h);
  EXPECT_EQ(names.count("."), 1u);
  EXPECT_EQ(names.count("c.txt"), 1u);
}

// ---- faults ----

class DfopenDeathTest : public testing::Test {
 protected:
  // In this style gtest starts the test program again for each death test, and the child runs the
  // test body from its beginning. That is why SharedDir exists.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(DfopenDeathTest, DoubleOpenOfADescriptorIsFatal) {
  SharedDir dir;
  // Death tests match the text on stderr only. dup2(2, 1) sends the child's stdout there too, so
  // that a message printed to stdout is seen. The plain fclose frees the number without telling
  // the table, and the next dfopen gets it again.
  EXPECT_DEATH(
      {
        dup2(2, 1);
        FILE *f = dfopen("first.txt", "w", "opener.cpp", 10);
        fclose(f);  // closed behind the layer's back: the number is free again
        dfopen("second.txt", "w", "reopener.cpp", 20);
      },
      "Signal dfopen fault \\(File handle already open \\(second.txt\\) opener.cpp:10\\) reopener.cpp:20");
  // The child wrote these files before it died; the parent can read them because both use the same
  // folder.
  std::string startstop = read_file(dir.file("startstop.log"));
  EXPECT_TRUE(contains(startstop, "Signal dfopen fault (File handle already open (second.txt) opener.cpp:10) "
                                  "reopener.cpp:20  fd=")) << startstop;
  EXPECT_TRUE(contains(startstop, " - see log file for details\n")) << startstop;
  std::string log = read_file(dir.file("dfopen.log"));
  EXPECT_TRUE(contains(log, " opener.cpp:10 (NULL):0 first.txt ")) << log;
  EXPECT_TRUE(contains(log, "last open NULLptr:0\n")) << log;
  EXPECT_TRUE(contains(log, "fhist: [")) << log;
  std::string hist = read_file(dir.file("history.log"));
  EXPECT_TRUE(contains(hist, "(dfopen_die)")) << hist;
}

TEST_F(DfopenDeathTest, CloseOfAHandleThatIsNotOpenIsFatal) {
  SharedDir dir;
  // The stream comes from plain fopen, so its descriptor has no open slot in the table.
  EXPECT_DEATH(
      {
        dup2(2, 1);
        FILE *plain = fopen("untracked.txt", "w");
        dfclose(plain, "closer.cpp", 30);
      },
      "Signal dfopen fault \\(Handle is not open\\) closer.cpp:30");
}

TEST_F(DfopenDeathTest, NullStreamIsFatal) {
  SharedDir dir;
  // There is no stream to take a descriptor from, and the message shows fd=0.
  EXPECT_DEATH(
      {
        dup2(2, 1);
        dfclose(nullptr, "closer.cpp", 31);
      },
      "Signal dfopen fault \\(Stream is null\\) closer.cpp:31  fd=0");
}

TEST_F(DfopenDeathTest, CloseWithAnotherStreamOnTheDescriptorIsFatal) {
  SharedDir dir;
  // Both streams share one descriptor, so the slot is open, but it holds the stream from dfopen
  // and not the one being closed.
  EXPECT_DEATH(
      {
        dup2(2, 1);
        FILE *f = dfopen("mine.txt", "w", "opener.cpp", 1);
        FILE *other = fdopen(fileno(f), "w");
        dfclose(other, "closer.cpp", 32);
      },
      "Signal dfopen fault \\(Handle does not match\\) closer.cpp:32");
}

TEST_F(DfopenDeathTest, RawCloseOfAStreamIsFatal) {
  SharedDir dir;
  // A raw close is only accepted for a slot without a stream. This one belongs to dfopen and has
  // to be closed with dfclose.
  EXPECT_DEATH(
      {
        dup2(2, 1);
        FILE *f = dfopen("stream.txt", "w", "opener.cpp", 1);
        dfopen_raw(fileno(f), DFOPEN_RAW_CLOSE, "raw.cpp", 33);
      },
      "Signal dfopen fault \\(in raw, handle was not null on close\\) raw.cpp:33");
}

TEST_F(DfopenDeathTest, RawOpenOfAnOpenDescriptorIsFatal) {
  SharedDir dir;
  EXPECT_DEATH(
      {
        dup2(2, 1);
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        dfopen_raw(sv[0], DFOPEN_RAW_OPEN, "sock.cpp", 1);
        dfopen_raw(sv[0], DFOPEN_RAW_OPEN, "sock.cpp", 34);
      },
      "Signal dfopen fault \\(raw handle was not in right state\\) sock.cpp:34");
  // The history names the faulting place in its heading and still lists the first open of the
  // descriptor, at sock.cpp:1, which is the clue to who holds it.
  std::string hist = read_file(dir.file("history.log"));
  EXPECT_TRUE(contains(hist, "(dfopen_hist) (sock.cpp:34)")) << hist;
  EXPECT_TRUE(contains(hist, "sock.cpp:1 OPENSK ")) << hist;
}

TEST_F(DfopenDeathTest, FaultMessagesGoToMailErrAfterInit) {
  SharedDir dir;
  // The pattern is empty and matches any output, because after dfopen_init the message goes to
  // mail.err. The real checks are made on that file below.
  EXPECT_DEATH(
      {
        dfopen_init(nullptr);
        dfclose(nullptr, "closer.cpp", 35);
      },
      "");
  std::string err = read_file(dir.file("mail.err"));
  EXPECT_TRUE(contains(err, "DFOPEN: Signal dfopen fault (Stream is null) closer.cpp:35  fd=0\n")) << err;
  EXPECT_TRUE(contains(err, "DFOPEN: fhist: END OF HANDLE specific log, look above for main clues\n")) << err;
}

static void hook_says(const char *msg) { fprintf(stderr, "hook got <%s>\n", msg); }

TEST_F(DfopenDeathTest, FaultHookSeesTheMessage) {
  SharedDir dir;
  // The hook itself writes to stderr, so no dup2 is needed. It is given the reason alone, without
  // the place or the descriptor.
  EXPECT_DEATH(
      {
        dfopen_set_fault_hook(hook_says);
        dfclose(nullptr, "closer.cpp", 36);
      },
      "hook got <Stream is null>");
}

// Opens files until the process runs out of descriptors.
void exhaust_descriptors() {
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  // Lowering the soft limit to 64 makes the 100 opens below certain to hit it. This changes the
  // calling process for good, so the function is only run inside death test children.
  rl.rlim_cur = 64;
  setrlimit(RLIMIT_NOFILE, &rl);
  for (int i = 0; i < 100; i++) {
    FILE *f = dfopen("many.txt", "a", "limit.cpp", 40);
    if (!f) {
      fprintf(stderr, "open failed quietly: %s\n", strerror(errno));
      // Exit code 7 means dfopen returned null and left the choice to its caller; code 8 means
      // that no open failed. _exit ends the child without running exit handlers.
      _exit(7);
    }
  }
  _exit(8);
}

TEST_F(DfopenDeathTest, HandleLimitIsFatalOnlyAfterDebugLogs) {
  SharedDir dir;
  // By default a full descriptor table is an ordinary failed open with errno kept. The next case
  // shows that dfopen_debug_logs turns it into a fault.
  EXPECT_EXIT(exhaust_descriptors(), testing::ExitedWithCode(7), "open failed quietly: Too many open files");
  EXPECT_DEATH(
      {
        dup2(2, 1);
        dfopen_debug_logs();
        exhaust_descriptors();
      },
      "Signal dfopen fault \\(handle limit\\) limit.cpp:40  fd=0");
  // Disarmed again, as the server does: the open only fails.
  EXPECT_EXIT(
      {
        dfopen_debug_logs();
        dfopen_limit_fault(0);
        exhaust_descriptors();
      },
      testing::ExitedWithCode(7), "open failed quietly: Too many open files");
}

}  // namespace
