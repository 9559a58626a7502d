// The main log: line format and levels, the error file, rotation, capture and the buffered writer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <sstream>
#include <thread>
#include <vector>

#include "runtime/emsg.h"
#include "runtime/mutex.h"
#include "tests/support/zn_test.h"

namespace {

using zn_test::file_exists;
using zn_test::read_file;

int count_lines(const std::string &text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// The logger keeps settings, counters and open files for the whole process, so the fixture resets
// the settings before a test and closes the files after it. The tests open relative names and read
// them back through dir, which is built before SetUp and destroyed after TearDown.
class Emsg : public ::testing::Test {
 protected:
  void SetUp() override {
    mutex_init();
    emsg_set_nolock(0);
    emsg_set_buffered(0);
    emsg_set_flush(0);
    emsg_set_rotate(1);
    emsg_set_show_pid(0);
    emsg_set_level("info");
    emsg_set_log_size(2000000);
    emsg_set_ignore("");
  }
  // The buffer is written out while the path is still set, so waiting lines go to this test's file
  // and are not carried into the next test.
  void TearDown() override {
    emsg_buffer_flush(1);
    emsg_set_buffered(0);
    emsg_set_log_path("");
    emsg_close_all();
  }
  // Flushes first, because reading goes through the file's name and sees only what has left the
  // process. Rotated generations are not included; the tests that rotate read those by name.
  std::string main_log() {
    emsg_flush_all();
    return read_file(dir.file("news.log"));
  }
  // Buffered "news.log" with the periodic write-out running, as in the server after start-up.
  void start_paced() {
    // The flush with 1 writes whatever waits; the flush with 0 is the periodic call.
    // FullBufferWarnsThenDropsAndCounts makes just the forced call and sees lines dropped, while
    // the tests that start here expect the writers to write the buffer out themselves.
    emsg_set_log_path("news.log");
    emsg_set_buffered(1);
    emsg_buffer_flush(1);
    emsg_buffer_flush(0);
  }
  zn_test::TempDir dir;
};

const char *k_stamp = "[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{2}";

TEST_F(Emsg, LineFormatOfEachType) {
  ASSERT_EQ(emsg_set_log_path("news.log"), 1);
  emsg_set_level("debug");
  emsg("bad %d", 1);
  imsg("note %s", "two");
  dmsg("detail\n");
  std::string log = main_log();
  // A search and not a full match, since setting the level to debug has already put a debug line
  // in front. The closing $ still ties the three lines to the end of the log. The error file has
  // no such extra line and is matched whole.
  std::regex want(std::string(k_stamp) + ":Err:[0-9]+: bad 1\n" + k_stamp +
                  ":Info:[0-9]+: note two\n" + k_stamp + ":dbg:[0-9]+: detail\n$");
  EXPECT_TRUE(std::regex_search(log, want)) << log;
  std::string err = read_file(dir.file("news.err"));
  EXPECT_TRUE(std::regex_match(err, std::regex(std::string(k_stamp) + ":Err:[0-9]+: bad 1\n")))
      << err;
  EXPECT_STREQ(emsg_log_path(), "news.log");
  EXPECT_STREQ(emsg_err_path(), "news.err");
}

TEST_F(Emsg, ProcessIdShownOnRequest) {
  emsg_set_log_path("news.log");
  emsg_set_show_pid(1);
  imsg("with pid");
  std::string log = main_log();
  char pid[64];
  snprintf(pid, sizeof pid, "+%d: with pid\n", (int)getpid());
  EXPECT_NE(log.find(pid), std::string::npos) << log;
}

TEST_F(Emsg, LevelsDecideWhatIsWritten) {
  emsg_set_log_path("news.log");
  EXPECT_EQ(emsg_set_level("error"), 0);
  EXPECT_EQ(imsg("info line"), 0);
  // The result does not tell whether the line was written: at this level dmsg returns 1 and imsg
  // 0, yet the count below finds just the error line. emsg_set_level returns the level's number, 0
  // to 2, or -1 for a name it does not know.
  EXPECT_EQ(dmsg("debug line"), 1);
  EXPECT_EQ(emsg("error line"), 1);
  std::string log = main_log();
  EXPECT_EQ(count_lines(log), 1) << log;
  EXPECT_NE(log.find(":Err:"), std::string::npos);
  EXPECT_NE(read_file(dir.file("news.err")).find("error line"), std::string::npos);

  EXPECT_EQ(emsg_set_level("Info"), -1);  // exact names only; the level stays
  imsg("still silent");
  EXPECT_EQ(emsg_set_level("info"), 1);
  imsg("now written");
  dmsg("not yet");
  log = main_log();
  EXPECT_EQ(log.find("still silent"), std::string::npos);
  EXPECT_NE(log.find("now written"), std::string::npos);
  EXPECT_EQ(log.find("not yet"), std::string::npos);
}

TEST_F(Emsg, SetLevelDebugWritesItsOwnDebugLine) {
  emsg_set_log_path("news.log");
  EXPECT_EQ(emsg_set_level("debug"), 2);
  EXPECT_NE(main_log().find(":dbg:"), std::string::npos);
}

// The limit and the cut differ: 999 characters pass whole, while a longer text drops to 900, so
// 1,200 becomes 900 and not 999. A newline given by the caller ends the line, and no second one is
// added.
TEST_F(Emsg, LongTextIsCutAndNewlinesAreNotDoubled) {
  emsg_set_log_path("news.log");
  std::string big(1200, 'x');
  imsg("%s", big.c_str());
  imsg("ends with newline\n");
  imsg("%s", std::string(999, 'y').c_str());
  std::string log = main_log();
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(log.substr(start, nl - start));
  ASSERT_EQ(lines.size(), 3u) << log;
  EXPECT_EQ(lines[0].substr(lines[0].find(": x") + 2), std::string(900, 'x'));
  EXPECT_EQ(lines[1].substr(lines[1].find(": ") + 2), "ends with newline");
  EXPECT_EQ(lines[2].substr(lines[2].find(": y") + 2), std::string(999, 'y'));
}

// Texts around one "%s" are joined by hand: each comes out as the general format makes it, cut
// the same way (999 characters, 900 once longer), and anything else still goes through it.
TEST_F(Emsg, OneTextFormatsComeOutAsTheGeneralFormatMakesThem) {
  emsg_set_log_path("news.log");
  const struct {
    const char *fmt;
    std::string arg;
  } cases[] = {
      {"nntp: In: %s\n", "DATE"},
      {"%s", ""},
      {"[%s]", std::string(997, 'a')},  // 999 in all
      {"[%s]", std::string(998, 'b')},  // 1000: cut to 900
      {"pre %s post\n", std::string(1500, 'c')},
      {"100%% %s", "sure"},
      {"%.3s!", "abcdef"},
  };
  // What the general format gives, cut and ended as a log line is.
  auto general = [](int n, const char *out) {
    // n is the length snprintf would have written, not what fits in out: 1,000 is over 999, so the
    // first 900 characters are taken. For the empty text n is 0 and just the newline is left,
    // which is why empty() is tested before back().
    std::string text(out, n > 999 ? 900 : (size_t)n);
    if (text.empty() || text.back() != '\n') text += '\n';
    return text;
  };
  std::vector<std::string> want;
  char out[1000];
  for (const auto &k : cases) {
    want.push_back(general(snprintf(out, sizeof out, k.fmt, k.arg.c_str()), out));
    imsg(k.fmt, k.arg.c_str());
  }
  want.push_back(general(snprintf(out, sizeof out, "%s and %s", "one", "two"), out));
  imsg("%s and %s", "one", "two");
  want.push_back(general(snprintf(out, sizeof out, "%d%s", 7, "x"), out));
  imsg("%d%s", 7, "x");

  std::istringstream log(main_log());
  std::vector<std::string> texts;
  // Looks for ": " from ":Info:" on, so the first hit ends the prefix and colons inside the text
  // do no harm: "nntp: In: DATE" comes out whole. getline takes off the newline, which is put back
  // to match want.
  for (std::string line; std::getline(log, line);)
    texts.push_back(line.substr(line.find(": ", line.find(":Info:")) + 2) + "\n");
  ASSERT_EQ(want.size(), texts.size());
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(want[i], texts[i]) << i;
}

// Entries are found anywhere in the text and without regard to case, so "NoIsE" drops "some noise
// here". The empty entry between the two commas must match nothing, or "kept line" would go as
// well, since an empty string is found in any text.
TEST_F(Emsg, IgnoreListDropsMatchingInfoLinesOnly) {
  emsg_set_log_path("news.log");
  emsg_set_ignore("skipme,,NoIsE");
  imsg("please SKIPME now");
  imsg("some noise here");
  imsg("kept line");
  emsg("error with skipme stays");
  std::string log = main_log();
  EXPECT_EQ(log.find("SKIPME"), std::string::npos);
  EXPECT_EQ(log.find("noise"), std::string::npos);
  EXPECT_NE(log.find("kept line"), std::string::npos);
  EXPECT_NE(log.find("error with skipme stays"), std::string::npos);
  emsg_set_ignore("");
  imsg("some noise again");
  EXPECT_NE(main_log().find("noise again"), std::string::npos);
}

TEST_F(Emsg, WithoutPathLinesGoToStandardOutput) {
  emsg_set_log_path("");
  testing::internal::CaptureStdout();
  imsg("to the console");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "to the console\n");
}

TEST_F(Emsg, MissingFoldersAreCreated) {
  ASSERT_EQ(emsg_set_log_path("logs/deep/news.log"), 1);
  emsg("into the folder");
  emsg_flush_all();
  EXPECT_NE(read_file(dir.file("logs/deep/news.log")).find("into the folder"), std::string::npos);
  EXPECT_NE(read_file(dir.file("logs/deep/news.err")).find("into the folder"), std::string::npos);
}

// The name is cut at ".log" and given ".err", so "a.log.old" loses its ".old" too. In
// "my.logs/news.log" the ".log" inside the folder's name is not the one used. A name without
// ".log" returns 0 and the last error path stays.
TEST_F(Emsg, ErrorFileNames) {
  struct {
    const char *path;
    const char *err;
  } cases[] = {{"news.log", "news.err"},
               {"a.log.old", "a.err"},
               {"my.logs/news.log", "my.logs/news.err"}};
  mkdir("my.logs", 0700);
  for (auto &c : cases) {
    ASSERT_EQ(emsg_err_open(c.path), 1) << c.path;
    EXPECT_STREQ(emsg_err_path(), c.err);
  }
  EXPECT_EQ(emsg_err_open("plain"), 0);
  EXPECT_STREQ(emsg_err_path(), "my.logs/news.err");  // unchanged
}

TEST_F(Emsg, PathWithoutLogGetsNoErrorFile) {
  // Relative names now land in this newer folder, which is why the files are read back through
  // fresh and not through dir.
  zn_test::TempDir fresh;
  emsg_set_log_path("news.log");
  emsg_set_log_path("othername");
  emsg("an error");
  emsg_flush_all();
  EXPECT_NE(read_file(fresh.file("othername")).find("an error"), std::string::npos);
  EXPECT_FALSE(file_exists(fresh.file("othername.err")));
}

// 0 leaves the name as it is, and a higher n puts n + 1 before the last dot, so 5 gives
// "news6.log". A name with no dot gets the number at its end, and dots in the folder part do not
// count, as in "/v/a.b/news2".
TEST_F(Emsg, NumberedNames) {
  struct {
    const char *path;
    int n;
    const char *want;
  } cases[] = {{"news.log", 0, "news.log"},      {"news.log", 1, "news2.log"},
               {"news.log", 5, "news6.log"},      {"news", 1, "news2"},
               {"news", 4, "news5"},              {"/v/a.b/news", 1, "/v/a.b/news2"},
               {"/v/a.b/news.log", 2, "/v/a.b/news3.log"}, {"x.tar.gz", 1, "x.tar2.gz"}};
  for (auto &c : cases) {
    char out[EMSG_TEXT_SIZE];
    EXPECT_STREQ(emsg_numbered_name(out, c.path, c.n), c.want) << c.path << " " << c.n;
  }
}

// A line takes some 60 bytes, so 100 lines make about 6,000 and turn the log over more than five
// times at a limit of 500. A file numbered 7 must still not appear: the oldest generation is given
// up.
TEST_F(Emsg, MainLogRotatesToFiveGenerations) {
  emsg_set_log_path("news.log");
  emsg_set_log_size(500);
  for (int i = 0; i < 100; i++) imsg("line number %03d of the rotation test", i);
  emsg_flush_all();
  for (const char *name : {"news.log", "news2.log", "news3.log", "news4.log", "news5.log",
                           "news6.log"})
    EXPECT_TRUE(file_exists(dir.file(name))) << name;
  EXPECT_FALSE(file_exists(dir.file("news7.log")));
  EXPECT_NE(read_file(dir.file("news.log")).find("line number 099"), std::string::npos);
  // Each generation passed the limit by one line at most before it moved on.
  std::string g2 = read_file(dir.file("news2.log"));
  EXPECT_GT(g2.size(), 500u);
  EXPECT_LT(g2.size(), 600u);
}

TEST_F(Emsg, PathWithoutDotRotatesByNumberingTheName) {
  emsg_set_log_path("news");
  emsg_set_log_size(200);
  for (int i = 0; i < 10; i++) imsg("rotating line %d of a path with no dot", i);
  emsg_flush_all();
  EXPECT_TRUE(file_exists(dir.file("news")));
  EXPECT_TRUE(file_exists(dir.file("news2")));
  EXPECT_TRUE(file_exists(dir.file("news3")));
}

TEST_F(Emsg, RotationSwitchedOffKeepsOneFile) {
  emsg_set_log_path("news.log");
  emsg_set_log_size(200);
  emsg_set_rotate(0);
  for (int i = 0; i < 10; i++) imsg("unrotated line %d of some length", i);
  emsg_flush_all();
  EXPECT_FALSE(file_exists(dir.file("news2.log")));
  EXPECT_EQ(count_lines(read_file(dir.file("news.log"))), 10);
}

TEST_F(Emsg, ErrorFileRotatesAfterItsCount) {
  emsg_set_log_path("news.log");
  std::string text(110, 'e');  // with its newline, 100 bytes counted per line
  // The count runs for the whole process: the first rotation comes within 1,001 lines.
  int n = 0;
  while (!file_exists(dir.file("news2.err")) && n < 1100) {
    emsg("%s", text.c_str());
    n++;
  }
  ASSERT_TRUE(file_exists(dir.file("news2.err")));
  EXPECT_LE(n, 1001);
  // From 0 again: 1,000 lines make 100,000, which is not above the limit.
  for (int i = 0; i < 1000; i++) emsg("%s", text.c_str());
  EXPECT_FALSE(file_exists(dir.file("news3.err")));
  emsg("%s", text.c_str());
  EXPECT_TRUE(file_exists(dir.file("news3.err")));
  emsg("after the rotation");
  emsg_flush_all();
  std::string err = read_file(dir.file("news.err"));
  EXPECT_EQ(count_lines(err), 1) << err.size();
  EXPECT_NE(err.find("after the rotation"), std::string::npos);
  EXPECT_EQ(count_lines(read_file(dir.file("news2.err"))), 1001);
}

// Captured lines are replayed in two groups: info, error, info goes in, and both info lines come
// out before the error. While the capture runs, the lines still reach the console.
TEST_F(Emsg, CaptureReplaysInfoThenErrorLines) {
  emsg_set_log_path("");
  emsg_capture_start();
  testing::internal::CaptureStdout();
  imsg("first info");
  emsg("first error");
  imsg("second info");
  dmsg("debug is not captured");
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("first info\n"), std::string::npos);
  emsg_set_log_path("news.log");
  emsg_capture_replay();
  std::string log = main_log();
  size_t a = log.find("first info"), b = log.find("second info"), c = log.find("first error");
  ASSERT_NE(a, std::string::npos) << log;
  ASSERT_NE(b, std::string::npos) << log;
  ASSERT_NE(c, std::string::npos) << log;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(count_lines(log), 3) << log;
  imsg("after replay");
  EXPECT_NE(main_log().find("after replay"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Buffered writer

TEST_F(Emsg, BufferedLinesWaitForTheWriteOut) {
  emsg_set_log_path("news.log");
  emsg_set_buffered(1);
  imsg("opening line");
  emsg_buffer_flush(1);  // marks the time of the last write-out
  EXPECT_NE(read_file(dir.file("news.log")).find("opening line"), std::string::npos);

  imsg("waiting line");
  emsg_buffer_flush(0);  // under 32,000 bytes and within 30 s
  EXPECT_EQ(read_file(dir.file("news.log")).find("waiting line"), std::string::npos);

  std::string filler(200, 'f');
  while (true) {
    imsg("%s", filler.c_str());
    emsg_buffer_flush(0);
    if (read_file(dir.file("news.log")).find("waiting line") != std::string::npos) break;
  }
  // Written once at least 32,000 bytes were waiting.
  EXPECT_GE(read_file(dir.file("news.log")).size(), 32000u);
}

TEST_F(Emsg, ErrorLineComesAfterTheBufferedLines) {
  emsg_set_log_path("news.log");
  emsg_set_buffered(1);
  imsg("buffered before");
  emsg("direct error");
  // Read without a flush in between: emsg alone must have written the waiting line and then its
  // own, or the error would stand ahead of what led up to it.
  std::string log = read_file(dir.file("news.log"));
  size_t a = log.find("buffered before"), b = log.find("direct error");
  ASSERT_NE(a, std::string::npos) << log;
  ASSERT_NE(b, std::string::npos) << log;
  EXPECT_LT(a, b);
  std::regex buffered(std::string(k_stamp) + ":Info:[0-9]+: buffered before\n");
  EXPECT_TRUE(std::regex_search(log, buffered)) << log;
}

TEST_F(Emsg, BufferedLongLineIsCutAndStillEndsItsLine) {
  emsg_set_log_path("news.log");
  emsg_set_buffered(1);
  imsg("%s", std::string(999, 'y').c_str());
  imsg("next line");
  emsg_buffer_flush(1);
  std::string log = read_file(dir.file("news.log"));
  size_t y = log.find(": yyy");
  ASSERT_NE(y, std::string::npos) << log;
  size_t nl = log.find('\n', y);
  ASSERT_NE(nl, std::string::npos);
  // The length of the line between its two newlines. If it is the first line of the file, rfind
  // gives npos, which wraps around in the subtraction and leaves nl, again the right length. The
  // limit covers stamp and type too, so fewer than 999 letters remain.
  EXPECT_LE(nl - log.rfind('\n', y) - 1, 999u);  // the line is cut to the writer's limit
  std::regex next(std::string("\n") + k_stamp + ":Info:[0-9]+: next line\n");
  EXPECT_TRUE(std::regex_search(log, next)) << log;
}

TEST_F(Emsg, FullBufferWarnsThenDropsAndCounts) {
  emsg_set_log_path("news.log");
  emsg_set_buffered(1);
  emsg_buffer_flush(1);
  char drop[EMSG_TEXT_SIZE];
  std::string before = emsg_drop_text(drop);
  // 1,500 lines of about 110 bytes make some 165,000, more than the buffer takes. With no
  // write-out in the loop it is full after about 900 lines, and later ones are dropped: the first
  // line survives and the last does not.
  std::string filler(80, 'z');
  for (int i = 0; i < 1500; i++) imsg("%04d %s", i, filler.c_str());
  std::string after = emsg_drop_text(drop);
  EXPECT_NE(after, before);
  EXPECT_EQ(after.rfind(" Log drop ", 0), 0u) << after;
  emsg_buffer_flush(1);
  std::string log = read_file(dir.file("news.log"));
  EXPECT_LT(log.size(), 100000u);
  EXPECT_GT(log.size(), 97000u);
  EXPECT_NE(log.find("LOOSING DATA IN LOG FILE - disk writing slow or lots of log lines!\n"),
            std::string::npos);
  EXPECT_EQ(log.find("1499 zzz"), std::string::npos);  // dropped
  EXPECT_NE(log.find("0000 zzz"), std::string::npos);
}

TEST_F(Emsg, ManyThreadsLoseNoBufferedLine) {
  emsg_set_log_path("news.log");
  emsg_set_buffered(1);
  emsg_buffer_flush(1);
  char drop[EMSG_TEXT_SIZE];
  std::string before = emsg_drop_text(drop);
  std::atomic<bool> done{false};
  std::mutex turn_lock;
  std::condition_variable turned;
  long rounds = 0;
  // Plays the periodic task. It raises rounds under turn_lock, so a writer cannot check the old
  // value and then sleep through the notification.
  std::thread flusher([&] {
    while (!done) {
      emsg_buffer_flush(0);
      {
        std::lock_guard<std::mutex> lock(turn_lock);
        rounds++;
      }
      turned.notify_all();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; t++)
    writers.emplace_back([&, t] {
      long seen = [&] {
        std::lock_guard<std::mutex> lock(turn_lock);
        return rounds;
      }();
      for (int i = 0; i < 2000; i++) {
        imsg("writer %d line %d", t, i);
        // Paced by the write-out's turns, not by the clock, so that it keeps up however the
        // threads are scheduled: at most 40 lines between two turns. Loss under overload is
        // covered above.
        if (i % 5 == 4) {
          std::unique_lock<std::mutex> lock(turn_lock);
          // The predicate also covers a turn that came before the wait began. The 30 seconds turn
          // a stuck flusher into a failed check and not a hang.
          EXPECT_TRUE(turned.wait_for(lock, std::chrono::seconds(30), [&] { return rounds != seen; }));
          seen = rounds;
        }
      }
    });
  for (auto &w : writers) w.join();
  done = true;
  flusher.join();
  emsg_buffer_flush(1);
  EXPECT_EQ(std::string(emsg_drop_text(drop)), before);
  std::string log = read_file(dir.file("news.log"));
  EXPECT_EQ(count_lines(log), 16000);
  EXPECT_NE(log.find("writer 7 line 1999\n"), std::string::npos);
}

// Once the periodic write-out runs, the writer whose line passes the write-out mark writes the
// buffer out itself: lines reach the file without waiting for the next periodic turn.
TEST_F(Emsg, PacedWriterPassingTheMarkWritesOutAtOnce) {
  start_paced();
  char drop[EMSG_TEXT_SIZE];
  std::string before = emsg_drop_text(drop);

  imsg("first waiting line");
  EXPECT_EQ(read_file(dir.file("news.log")).find("first waiting line"), std::string::npos);
  std::string filler(90, 'p');
  int n = 0;
  // Reading the file after each line catches the moment of the write-out, at about 260 lines of
  // 120 bytes. The bound of 1,000 stops the loop if it does not come.
  while (read_file(dir.file("news.log")).find("first waiting line") == std::string::npos) {
    ASSERT_LT(n, 1000) << "never written out";
    imsg("%05d %s", n++, filler.c_str());
  }
  EXPECT_GE(read_file(dir.file("news.log")).size(), 32000u);

  // Five times the buffer from one thread and no periodic turn in between: nothing is lost.
  for (int i = 0; i < 5000; i++) imsg("line %05d %s", i, filler.c_str());
  // Counts a line as 100 bytes, less than it has, and allows one full buffer of 100,000 still
  // waiting: at least 400,000 bytes must be in the file before the forced write-out.
  EXPECT_GE(read_file(dir.file("news.log")).size(), 5000u * 100 - 100000);
  emsg_buffer_flush(1);
  EXPECT_EQ(std::string(emsg_drop_text(drop)), before);
  std::string log = read_file(dir.file("news.log"));
  EXPECT_EQ(count_lines(log), 1 + n + 5000);
  EXPECT_EQ(log.find("LOOSING DATA"), std::string::npos);
  size_t at = 0;
  for (int i = 0; i < 5000; i++) {
    char want[32];
    snprintf(want, sizeof want, ": line %05d ", i);
    // The search goes on from the last hit, so a line that came too early is not found, and the
    // order is checked along with the presence.
    size_t next = log.find(want, at);
    ASSERT_NE(next, std::string::npos) << want;
    at = next;
  }
}

TEST_F(Emsg, PacedThreadsLoseNothingAndKeepTheirOrder) {
  start_paced();
  char drop[EMSG_TEXT_SIZE];
  std::string before = emsg_drop_text(drop);
  const int threads = 8, each = 3000;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; t++)
    writers.emplace_back([t] {
      for (int i = 0; i < each; i++) imsg("writer %d line %d", t, i);
    });
  for (auto &w : writers) w.join();
  emsg_buffer_flush(1);
  EXPECT_EQ(std::string(emsg_drop_text(drop)), before);
  std::string log = read_file(dir.file("news.log"));
  EXPECT_EQ(count_lines(log), threads * each);
  // The writers may mix freely, but next holds the number due from each of them. After a gap it
  // goes on from the line found, so 0, 1, 3, 4 counts one error and not two.
  std::vector<int> next(threads, 0);
  int bad = 0;
  for (size_t at = log.find(": writer "); at != std::string::npos; at = log.find(": writer ", at + 1)) {
    int t = -1, i = -1;
    if (sscanf(log.c_str() + at, ": writer %d line %d", &t, &i) != 2 || t < 0 || t >= threads) {
      bad++;
      continue;
    }
    if (i != next[t]) bad++;
    next[t] = i + 1;
  }
  EXPECT_EQ(bad, 0);
  for (int t = 0; t < threads; t++) EXPECT_EQ(next[t], each) << "writer " << t;
}

// Writers copy their lines into the buffer side by side without a lock: lines of every length
// from many threads must each arrive whole, none merged into or cut by another.
TEST_F(Emsg, PacedThreadsLinesOfMixedLengthsArriveWhole) {
  start_paced();
  const int threads = 8, each = 1000;  // about 1.2 MB, below the rotation size
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; t++)
    writers.emplace_back([t] {
      for (int i = 0; i < each; i++) {
        std::string pad((size_t)((i * 7 + t) % 200), (char)('a' + (i + t) % 26));
        imsg("mixed %d %d %s|", t, i, pad.c_str());
      }
    });
  for (auto &w : writers) w.join();
  emsg_buffer_flush(1);
  std::string log = read_file(dir.file("news.log"));
  std::istringstream in(log);
  int whole = 0, bad = 0;
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find(": mixed ");
    int t = -1, i = -1, used = 0;
    // %n stores how many characters were read and does not count in the result, so 2 is full
    // success. at + used is then where the padding starts.
    if (at == std::string::npos || line.find(":Info:") == std::string::npos ||
        sscanf(line.c_str() + at, ": mixed %d %d %n", &t, &i, &used) != 2) {
      bad++;
      continue;
    }
    std::string pad((size_t)((i * 7 + t) % 200), (char)('a' + (i + t) % 26));
    if (line.substr(at + (size_t)used) != pad + "|") bad++;
    else whole++;
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(whole, threads * each);
}

TEST_F(Emsg, PacedErrorLineFollowsEverythingBufferedBeforeIt) {
  start_paced();
  std::string filler(70, 'q');
  for (int i = 0; i < 3000; i++) imsg("before %04d %s", i, filler.c_str());
  emsg("the direct error");
  imsg("after the error");
  emsg_buffer_flush(1);
  std::string log = read_file(dir.file("news.log"));
  size_t err = log.find("the direct error");
  ASSERT_NE(err, std::string::npos);
  // The part before err holds the error line's own prefix but not its newline, so the count is of
  // the 3,000 earlier lines alone.
  EXPECT_EQ(count_lines(log.substr(0, err)), 3000);
  EXPECT_NE(log.find("before 2999 "), std::string::npos);
  EXPECT_GT(log.find("after the error"), err);
}

// A main log that stays busy (a disk slower than the writers) still ends in the warning and
// counted losses once every area waits for it, and the writers are not held up for good.
TEST_F(Emsg, PacedBufferOverflowsWhileTheMainLogStaysBusy) {
  start_paced();
  char drop[EMSG_TEXT_SIZE];
  std::string before = emsg_drop_text(drop);
  // Holding the main log's lock keeps the buffer from being written out. The join below returns
  // while it is still held, which shows that a writer drops lines in the end and does not wait
  // without limit.
  ASSERT_EQ(mutex_plain_get(MUTEX_EMSG, __FILE__, __LINE__), 1);
  std::string filler(90, 'b');
  std::thread writer([&] {
    for (int i = 0; i < 8000; i++) imsg("busy %04d %s", i, filler.c_str());
  });
  writer.join();
  EXPECT_EQ(read_file(dir.file("news.log")).find("busy 0000"), std::string::npos);
  mutex_plain_free(MUTEX_EMSG, __FILE__, __LINE__);
  std::string after = emsg_drop_text(drop);
  EXPECT_NE(after, before);

  emsg_buffer_flush(1);
  std::string log = read_file(dir.file("news.log"));
  EXPECT_NE(log.find("busy 0000"), std::string::npos);
  EXPECT_NE(log.find("LOOSING DATA IN LOG FILE - disk writing slow or lots of log lines!\n"),
            std::string::npos);
  EXPECT_EQ(log.find("busy 7999"), std::string::npos);  // dropped
  // A line is over 120 bytes, so all 8,000 would need more than this; a smaller file shows that
  // lines are gone.
  EXPECT_LT(log.size(), 8000u * 100);

  // Writing on afterwards works as before.
  imsg("after the overflow");
  emsg_buffer_flush(1);
  EXPECT_NE(read_file(dir.file("news.log")).find("after the overflow"), std::string::npos);
  EXPECT_EQ(std::string(emsg_drop_text(drop)), after);
}

TEST_F(Emsg, NoLockModeStillWrites) {
  emsg_set_log_path("news.log");
  emsg_set_nolock(1);
  emsg("written without locks");
  // Locking is switched on again before the read, so main_log runs in the normal mode.
  emsg_set_nolock(0);
  EXPECT_NE(main_log().find("written without locks"), std::string::npos);
}

}  // namespace
