// Channel logs and special logs: files, rotation, echo into the main log, busy channels.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/emsg.h"
#include "runtime/mutex.h"
#include "tests/support/zn_small_disk.h"
#include "tests/support/zn_test.h"

namespace {

using zn_test::file_exists;
using zn_test::read_file;

int channel_lines(const std::string &text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

const char *k_channel_stamp = "[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{2}";

// Channels, special logs and the main log share process-wide settings, so a test begins with known
// sizes, level info and no log folder. The level matters because the echo into news.log is an info
// line.
class Channel : public ::testing::Test {
 protected:
  void SetUp() override {
    mutex_init();
    emsg_set_nolock(0);
    emsg_set_buffered(0);
    emsg_set_level("info");
    emsg_set_log_size(2000000);
    emsg_set_feed_size(2000000);
    emsg_set_feedout_size(2000000);
    emsg_set_imap_echo(0);
    emsg_set_log_dir("");
    emsg_set_log_path("news.log");
  }
  void TearDown() override {
    emsg_set_log_path("");
    emsg_close_all();
    emsg_user_log_close();
  }
  std::string file(const char *name) {
    emsg_flush_all();
    return read_file(dir.file(name));
  }
  zn_test::TempDir dir;
};

TEST_F(Channel, LineGoesToItsFileAndIsEchoedAsInfo) {
  emsg_limit("user %s over quota", "bob");
  std::string limit = file("limit.log");
  EXPECT_TRUE(std::regex_match(limit, std::regex(std::string(k_channel_stamp) +
                                                 ":[0-9]+: user bob over quota\n")))
      << limit;
  EXPECT_NE(file("news.log").find(":Info:"), std::string::npos);
  EXPECT_NE(file("news.log").find("user bob over quota"), std::string::npos);
}

TEST_F(Channel, EchoRulesOfEachChannel) {
  // Not copied: 6, 8, 10, 24, and 3 unless the imap echo is on.
  for (int ch = 0; ch < EMSG_CHANNELS; ch++) emsg_channel(ch, "channel-%02d-line", ch);
  std::string log = file("news.log");
  for (int ch = 0; ch < EMSG_CHANNELS; ch++) {
    char want[32];
    snprintf(want, sizeof want, "channel-%02d-line", ch);
    bool quiet = ch == 3 || ch == 6 || ch == 8 || ch == 10 || ch == 24;
    // Two-digit numbers keep one text from being found inside another: "channel-2" would also
    // match channel 24. Each channel is checked both ways, for an echo that is due and for one
    // that must not come.
    EXPECT_EQ(log.find(want) == std::string::npos, quiet) << ch;
  }
  emsg_set_imap_echo(1);
  emsg_imap("imap echoed");
  EXPECT_NE(file("news.log").find("imap echoed"), std::string::npos);
  EXPECT_NE(file("imap.log").find("imap echoed"), std::string::npos);
}

TEST_F(Channel, FileNamesOfTheChannels) {
  struct {
    int ch;
    const char *file;
  } cases[] = {{0, "pop.log"},         {2, "send.log"},     {4, "avast.stat"},
               {7, "zarvoplus.log"},   {8, "zarvoplusd.log"}, {15, "posting.log"},
               {16, "used.log"},       {19, "setused.log"}, {23, "bounce_drop.log"},
               {24, "ndb.log"},        {25, "feedout.log"}, {26, "body.log"},
               {28, "crc.log"},        {31, "misc.log"}};
  for (auto &c : cases) emsg_channel(c.ch, "named %d", c.ch);
  for (auto &c : cases) {
    std::string text = file(c.file);
    EXPECT_NE(text.find("named " + std::to_string(c.ch) + "\n"), std::string::npos) << c.file;
  }
  ASSERT_EQ(emsg_type_dump(), 1);
  // A dump line gives the channel's takes, the lines it dropped and the file name; " 0 ndb.log"
  // therefore means that nothing was dropped there.
  std::string dump = read_file(dir.file("type.dump"));
  EXPECT_EQ(channel_lines(dump), 32);
  EXPECT_NE(dump.find(" 0 ndb.log\n"), std::string::npos) << dump;
}

TEST_F(Channel, NdbOnlyToItsFile) {
  emsg_ndb("only in ndb");
  EXPECT_NE(file("ndb.log").find("only in ndb"), std::string::npos);
  EXPECT_EQ(file("news.log").find("only in ndb"), std::string::npos);
}

TEST_F(Channel, SendLogRotatesAtTheFeedSize) {
  emsg_set_feed_size(400);
  std::string line(90, 's');
  int n = 0;
  while (!file_exists(dir.file("send2.log")) && n < 20) {
    emsg_send("%02d %s", n, line.c_str());
    n++;
  }
  ASSERT_TRUE(file_exists(dir.file("send2.log")));
  // The file is renamed right after the line that passed the limit, so no send.log exists until
  // the next line creates one.
  EXPECT_FALSE(file_exists(dir.file("send.log")));
  emsg_send("fresh file");
  EXPECT_EQ(channel_lines(file("send.log")), 1);
  EXPECT_GT(read_file(dir.file("send2.log")).size(), 400u);
  // The next rotation replaces the old "2" file.
  while (read_file(dir.file("send2.log")).find("fresh file") == std::string::npos) {
    emsg_send("%s", line.c_str());
    ASSERT_LT(++n, 100);
  }
  EXPECT_FALSE(file_exists(dir.file("send3.log")));
}

TEST_F(Channel, FeedoutRotateOnRequest) {
  emsg_channel(EMSG_CH_FEEDOUT, "before the night");
  emsg_feedout_rotate();
  EXPECT_FALSE(file_exists(dir.file("feedout.log")));
  EXPECT_NE(read_file(dir.file("feedout2.log")).find("before the night"), std::string::npos);
  emsg_channel(EMSG_CH_FEEDOUT, "after the night");
  EXPECT_EQ(channel_lines(file("feedout.log")), 1);
}

// The line is written from another thread while this one holds the channel. The writer waits about
// five seconds and gives up, and the lost line shows as the second number in the dump.
TEST_F(Channel, BusyChannelWaitsThenDropsAndCounts) {
  ASSERT_EQ(emsg_channel_take(EMSG_CH_USED), 1);
  auto t0 = std::chrono::steady_clock::now();
  std::thread([] { emsg_channel(EMSG_CH_USED, "lost while busy"); }).join();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(took, 4.9);
  EXPECT_LT(took, 7.0);
  emsg_channel_release(EMSG_CH_USED);
  EXPECT_EQ(file("used.log").find("lost while busy"), std::string::npos);
  emsg_type_dump();
  std::string dump = read_file(dir.file("type.dump"));
  EXPECT_TRUE(std::regex_search(dump, std::regex("\n[0-9]+ 1 used\\.log\n"))) << dump;

  // Released within the wait: the line goes through.
  ASSERT_EQ(emsg_channel_take(EMSG_CH_USED), 1);
  std::atomic<int> writer_tid{0};
  std::thread writer([&] {
    writer_tid = (int)gettid();
    emsg_channel(EMSG_CH_USED, "written after the wait");
  });
  // Released only once the writer sleeps in its wait for the busy channel.
  EXPECT_TRUE(zn_test::wait_until([&] { return zn_test::thread_sleeping(writer_tid.load()); }));
  emsg_channel_release(EMSG_CH_USED);
  writer.join();
  EXPECT_NE(file("used.log").find("written after the wait"), std::string::npos);
}

// Channels run from 0 to 31. A refused call returns 0 and raises one counter, whether it writes or
// takes: three writes and one take make 4. The counter is not reset between tests, hence the
// comparison with before.
TEST_F(Channel, ChannelOutsideTheTableIsRefused) {
  int before = emsg_channel_refused();
  EXPECT_EQ(emsg_channel(32, "too high"), 0);
  EXPECT_EQ(emsg_channel(-1, "too low"), 0);
  EXPECT_EQ(emsg_channel(60, "old room"), 0);
  EXPECT_EQ(emsg_channel_take(40), 0);
  EXPECT_EQ(emsg_channel_refused(), before + 4);
  EXPECT_EQ(file("news.log").find("too high"), std::string::npos);
}

TEST_F(Channel, ChannelsInTheLogFolder) {
  mkdir("logs", 0700);
  emsg_set_log_dir("logs");
  char path[EMSG_TEXT_SIZE];
  EXPECT_STREQ(emsg_log_file_path("x.log", path), "logs/x.log");
  emsg_send("in the folder");
  // in.log takes the text as it is, with no stamp and with the caller's CR LF; kmsg.log stays
  // outside the log folder.
  emsg_in("raw in line\r\n");
  emsg_kmsg("kmsg stays home");
  EXPECT_NE(file("logs/send.log").find("in the folder"), std::string::npos);
  EXPECT_EQ(file("logs/in.log"), "raw in line\r\n");
  EXPECT_NE(file("kmsg.log").find("kmsg stays home"), std::string::npos);
  emsg_close_all();
  emsg_set_log_dir("");
  EXPECT_STREQ(emsg_log_file_path("x.log", path), "x.log");
}

TEST_F(Channel, ZarvoplusModes) {
  // "debug" writes the info line to both files, an empty mode acts like "info", and an unknown one
  // writes neither.
  struct {
    const char *mode;
    bool info, debug;
  } cases[] = {{"debug", true, true}, {"info", true, false}, {"", true, false},
               {"other", false, false}};
  for (auto &c : cases) {
    // Closed before the unlink: an open file would go on taking lines after its name is gone, and
    // the read below would find nothing.
    emsg_close_all();
    unlink("zarvoplus.log");
    unlink("zarvoplusd.log");
    emsg_set_zarvoplus_mode(c.mode);
    emsg_zarvoplus("plus line");
    emsg_zarvoplus_dbg("plus debug");
    EXPECT_EQ(file("zarvoplus.log").find("plus line") != std::string::npos, c.info) << c.mode;
    EXPECT_EQ(file("zarvoplusd.log").find("plus line") != std::string::npos, c.debug) << c.mode;
    EXPECT_EQ(file("zarvoplusd.log").find("plus debug") != std::string::npos, c.debug) << c.mode;
  }
  // SetUp does not set this mode, so the test leaves "debug" behind and not the last case's
  // "other".
  emsg_set_zarvoplus_mode("debug");
}

TEST_F(Channel, MirrorErrWritesChannelAndErrorLine) {
  emsg_mirror_err("mirror trouble");
  EXPECT_NE(file("mirror.log").find("mirror trouble"), std::string::npos);
  EXPECT_NE(file("news.err").find("mirror trouble"), std::string::npos);
}

TEST_F(Channel, WritersCutTheirTextTo900) {
  std::string big(2000, 'c');
  emsg_send("%s", big.c_str());
  std::string text = file("send.log");
  EXPECT_NE(text.find(std::string(900, 'c') + "\n"), std::string::npos);
  EXPECT_EQ(text.find(std::string(901, 'c')), std::string::npos);
}

// A held thread's send.log lines wait for its release and then go in one take of the channel,
// stamped and in their order; another thread's lines and the main log's echo do not wait. A
// hold that grows past its mark writes what it has.
TEST_F(Channel, HeldSendLinesGoInOrderInOneTakeOfTheChannel) {
  // Reads the takes of send.log from the dump, the first number of its line, or -1 if the line is
  // not there. This is how the test tells one take for several lines from one take per line.
  auto taken = [this] {
    emsg_type_dump();
    std::smatch m;
    std::string dump = read_file(dir.file("type.dump"));
    return std::regex_search(dump, m, std::regex("(?:^|\n)([0-9]+) [0-9]+ send\\.log\n")) ? std::stoi(m[1]) : -1;
  };
  std::string held;
  int before = taken();
  // The hold belongs to the calling thread: the other thread's line goes straight to the file.
  // Passing nullptr ends the hold but leaves the text in held until emsg_send_release writes and
  // empties it.
  emsg_send_hold(&held);
  for (int i = 0; i < 3; i++) emsg_send("held line %d", i);
  std::thread([] { emsg_send("other thread"); }).join();
  emsg_send_hold(nullptr);
  emsg_send("after the hold");
  EXPECT_EQ(before + 2, taken()) << "the other thread's line and the one after the hold";
  EXPECT_EQ(file("send.log").find("held line"), std::string::npos);
  EXPECT_NE(file("send.log").find("other thread"), std::string::npos);
  EXPECT_NE(file("news.log").find("held line 2"), std::string::npos) << "the echo is not held";
  before = taken();  // reading the files flushed the channels
  emsg_send_release(&held);
  EXPECT_EQ(before + 1, taken());
  EXPECT_TRUE(held.empty());
  std::string text = file("send.log");
  std::string stamped = std::string(k_channel_stamp) + ":[0-9]+: ";
  // The held lines stand at the very end, behind "after the hold", because a line gets its place
  // in the file when it is released and not when it is sent.
  EXPECT_TRUE(std::regex_search(text, std::regex("\n" + stamped + "held line 0\n" + stamped + "held line 1\n" +
                                                 stamped + "held line 2\n$")))
      << text;
  // Past the mark the hold writes on its own.
  emsg_send_hold(&held);
  std::string line(500, 'h');
  // More lines than the mark allows by their text alone, so the hold has to write out at least
  // once on the way, whatever value the mark has.
  int lines = EMSG_IN_HELD_MAX / 500 + 2;
  for (int i = 0; i < lines; i++) emsg_send("%s", line.c_str());
  emsg_send_hold(nullptr);
  EXPECT_LT(held.size(), (size_t)EMSG_IN_HELD_MAX);
  EXPECT_NE(file("send.log").find(line), std::string::npos);
  emsg_send_release(&held);
  size_t n = 0;
  text = file("send.log");
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
  EXPECT_EQ((size_t)lines, n);
}

// ---------------------------------------------------------------------------------------------
// Special logs

TEST_F(Channel, InLogIsRawAndRotatesBeforeTheWrite) {
  // A long line is 32 bytes with its CR LF, so the counter goes 32, 64, 96. The check comes before
  // a write, so it takes the fourth call to see 96 above 70.
  emsg_set_feed_size(70);
  std::string line(30, 'i');
  emsg_in("%s\r\n", line.c_str());
  emsg_in("%s\r\n", line.c_str());  // counter 64: still under the limit
  emsg_in("%s\r\n", line.c_str());  // so this one is written, counter 96
  EXPECT_FALSE(file_exists(dir.file("in2.log")));
  emsg_in("next\r\n");  // checked before the write: rotates, then writes
  EXPECT_EQ(file("in.log"), "next\r\n");
  EXPECT_EQ(read_file(dir.file("in2.log")).size(), 96u);
}

// Sessions release their held lines side by side while in.log turns over at a small limit: each
// line lands whole, once, and a session's lines keep their order. With one turn-over nothing is
// gone; with many, only whole older files are, so what is left of a session is an unbroken run
// up to its last line.
TEST_F(Channel, InLogReleasesOfManySessionsSurviveItsRotation) {
  const int writers = 8, windows = 150, per_window = 12;
  const std::string pad(40, 'p');
  auto line_of = [&pad](int w, int n) { return "TAKETHIS <" + std::to_string(w) + "." + std::to_string(n) + "@rot> " + pad; };
  long long total = 0;
  for (int w = 0; w < writers; w++)
    for (int n = 0; n < windows * per_window; n++) total += (long long)line_of(w, n).size() + 1;
  // The lines total 898,320 bytes. Twice that gives no rotation; six tenths gives one, with the
  // remaining four tenths in the new file; 20,000 gives many, and in2.log is replaced again and
  // again.
  struct {
    long long limit;
    bool all_kept;
  } cases[] = {{total * 2, true}, {total * 6 / 10, true}, {20000, false}};
  for (auto &c : cases) {
    emsg_close_all();
    unlink(dir.file("in.log").c_str());
    unlink(dir.file("in2.log").c_str());
    emsg_set_feed_size(c.limit);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; w++)
      threads.emplace_back([&, w] {
        ready++;
        while (ready.load() < writers) std::this_thread::yield();
        std::string held;
        for (int k = 0; k < windows; k++) {
          for (int i = 0; i < per_window; i++) emsg_in_hold(&held, line_of(w, k * per_window + i).c_str());
          emsg_in_release(&held);
          if (k % 50 == 49) emsg_flush_all();  // a flush from the periodic task meanwhile
        }
      });
    for (std::thread &t : threads) t.join();
    emsg_flush_all();
    // The older file comes first, so the joined text is in the order of writing and a session's
    // numbers can be followed across the turn-over.
    std::string older = file_exists(dir.file("in2.log")) ? read_file(dir.file("in2.log")) : "";
    std::string text = older + read_file(dir.file("in.log"));
    ASSERT_TRUE(text.empty() || text.back() == '\n') << c.limit;
    std::vector<std::vector<int>> seen(writers);
    std::regex whole("TAKETHIS <([0-9]+)\\.([0-9]+)@rot> " + pad);
    size_t from = 0;
    for (size_t at = text.find('\n'); at != std::string::npos; from = at + 1, at = text.find('\n', from)) {
      std::string line = text.substr(from, at - from);
      std::smatch m;
      // The whole line has to match, so two merged lines or a cut one fail here and not just in
      // the number sequence.
      ASSERT_TRUE(std::regex_match(line, m, whole)) << "limit " << c.limit << ": " << line;
      seen[std::stoi(m[1])].push_back(std::stoi(m[2]));
    }
    for (int w = 0; w < writers; w++) {
      const std::vector<int> &got = seen[w];
      // A session done early may have all its lines in the files turned over since.
      if (!c.all_kept && got.empty()) continue;
      ASSERT_FALSE(got.empty()) << "limit " << c.limit << " writer " << w;
      // A session with lines left must end with its last, number 1,799: a replaced file takes the
      // beginning of a session with it and not the end.
      EXPECT_EQ(windows * per_window - 1, got.back()) << "limit " << c.limit << " writer " << w;
      if (c.all_kept) {
        EXPECT_EQ(0, got.front()) << "limit " << c.limit << " writer " << w;
      }
      for (size_t i = 1; i < got.size(); i++)
        ASSERT_EQ(got[i - 1] + 1, got[i]) << "limit " << c.limit << " writer " << w << " at " << i;
    }
    if (!c.all_kept) {
      EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::vector<int> &v) { return !v.empty(); }));
      EXPECT_GT((long long)older.size(), c.limit);
      // The limit is checked before a write, so the file can pass it by one released piece; the
      // bound adds the largest hold and 1,024 bytes more.
      EXPECT_LE((long long)read_file(dir.file("in.log")).size(), c.limit + EMSG_IN_HELD_MAX + 1024);
    }
  }
}

// in.log's lines wait in a buffer; a process that ends without closing its logs still leaves
// them in the file.
TEST_F(Channel, InLogLinesReachTheFileWhenTheProcessEnds) {
  std::string held;
  emsg_in_hold(&held, "CHECK <held@end>");
  emsg_in_release(&held);
  emsg_in("%s\n", "438 <held@end> already have it");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    emsg_in("%s\n", "QUIT");
    // exit and not _exit: it runs the exit handlers and flushes the standard streams, which lets
    // the waiting lines reach the file. The parent has not flushed, so the content read below
    // comes from the child.
    exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child's copy of the buffer held the parent's lines too.
  EXPECT_EQ("CHECK <held@end>\n438 <held@end> already have it\nQUIT\n", read_file(dir.file("in.log")));
}

// A peer's command line of the longest length the session takes, with its line feed, does not
// fit: it is cut, and the next line still starts a line of its own.
// A piece that finds the disk with room for part of it leaves nothing of itself: in.log keeps
// whole lines, and takes lines again once there is room.
TEST_F(Channel, InLogOnAFullDiskKeepsOnlyWholeLines) {
  zn_test::SmallDisk disk;
  if (!disk.mount_at(dir.file("logs"), 256)) GTEST_SKIP() << disk.why();
  emsg_set_log_dir("logs");
  emsg_in("%s\n", "before the disk filled");
  emsg_flush_all();
  // The line before went out by a flush while there was room, so the file exists with one whole
  // line when the disk fills. What is given back then leaves space for a part of the lines below.
  ASSERT_TRUE(disk.fill());
  ASSERT_TRUE(disk.give_back(2));
  // The padding changes from line to line, from 0 to 60 letters, so line ends fall at uneven
  // places and a cut shows when the line is compared with the one its number calls for.
  auto line_of = [](int n) { return "TAKETHIS <" + std::to_string(n) + "@full> " + std::string(n % 61, 'x'); };
  std::string held;
  for (int n = 0; n < 1200; n++) emsg_in_hold(&held, line_of(n).c_str());
  emsg_in_release(&held);
  std::string text = file("logs/in.log");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ('\n', text.back()) << "a cut line at the end";
  size_t from = 0;
  int kept = 0;
  for (size_t at = text.find('\n'); at != std::string::npos; from = at + 1, at = text.find('\n', from)) {
    std::string line = text.substr(from, at - from);
    if (from == 0) {
      EXPECT_EQ("before the disk filled", line);
      continue;
    }
    // "TAKETHIS <" has 10 characters, so atoi starts at the number and stops at "@": "TAKETHIS
    // <17@full>" gives 17, from which the whole line is built again.
    EXPECT_EQ(line_of(atoi(line.c_str() + 10)), line);
    kept++;
  }
  EXPECT_LT(kept, 1200) << "the disk was to refuse some";
  ASSERT_TRUE(disk.give_back(-1));
  emsg_in("%s\n", "room again");
  text = file("logs/in.log");
  EXPECT_EQ(text.size() - 11, text.rfind("room again\n"));
  // Closed here because disk goes out of scope before TearDown runs, and an open file would keep
  // the mount busy.
  emsg_close_all();
  emsg_set_log_dir("");
}

TEST_F(Channel, InLogCutsALongLineAndStillEndsIt) {
  // 7 characters, 991 and 1 make 999, and the line feed brings the text to 1,000, past the limit.
  // The first 900 stay and a line feed is added, so the next line begins on its own.
  std::string line = "CHECK <" + std::string(991, 'x') + ">";
  ASSERT_EQ(999u, line.size());
  emsg_in("%s\n", line.c_str());
  emsg_in("%s\n", "CHECK <short@a>");
  EXPECT_EQ(file("in.log"), line.substr(0, 900) + "\nCHECK <short@a>\n");
}

TEST_F(Channel, KmsgIsRemovedAndBktRotatedPastTheirLimit) {
  // 1,060 lines of 950 letters come to 1,007,000 bytes before their stamps, enough to pass
  // 1,000,000 once. At that point kmsg.log is removed and begun again, while bkt.log moves to
  // bkt2.log.
  std::string line(950, 'k');
  for (int i = 0; i < 1060; i++) {
    emsg_kmsg("%s", line.c_str());
    emsg_bkt("%s", line.c_str());
  }
  emsg_flush_all();
  EXPECT_LT(read_file(dir.file("kmsg.log")).size(), 1000000u);
  EXPECT_FALSE(file_exists(dir.file("kmsg2.log")));
  EXPECT_TRUE(file_exists(dir.file("bkt2.log")));
  EXPECT_GT(read_file(dir.file("bkt2.log")).size(), 1000000u);
  EXPECT_FALSE(file_exists(dir.file("bkt3.log")));
}

TEST_F(Channel, BktCutsLongTexts) {
  // The edge lies one lower than in the main log: 999 characters are cut to 900 here, and 998 pass
  // whole.
  emsg_bkt("%s", std::string(999, 'b').c_str());
  emsg_bkt("%s", std::string(998, 'a').c_str());
  std::string text = file("bkt.log");
  EXPECT_NE(text.find(": " + std::string(900, 'b') + "\n"), std::string::npos);
  EXPECT_EQ(text.find(std::string(901, 'b')), std::string::npos);
  EXPECT_NE(text.find(": " + std::string(998, 'a') + "\n"), std::string::npos);
}

TEST_F(Channel, WebLogFollowsTheLevel) {
  emsg_set_level("error");
  web_log("hidden");
  emsg_set_level("info");
  web_log("shown %d", 7);
  // Closing the web log puts its lines into the file, so the read needs no flush through file().
  web_log_close();
  std::string text = read_file(dir.file("wweb.log"));
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_TRUE(std::regex_match(text, std::regex(std::string(k_channel_stamp) + " \\[[0-9]+\\] shown 7\n")))
      << text;
}

TEST_F(Channel, NoLockModeLosesChannelLinesButKeepsKmsgAndBkt) {
  emsg_set_nolock(1);
  emsg_send("no lock send");
  emsg_kmsg("no lock kmsg");
  emsg_bkt("no lock bkt");
  emsg_set_nolock(0);
  EXPECT_EQ(file("send.log").find("no lock send"), std::string::npos);
  EXPECT_NE(file("kmsg.log").find("no lock kmsg"), std::string::npos);
  EXPECT_NE(file("bkt.log").find("no lock bkt"), std::string::npos);
}

TEST_F(Channel, AppendDatedLine) {
  ASSERT_EQ(emsg_append_dated("test.log", "module %s", "ok"), 1);
  std::string text = read_file(dir.file("test.log"));
  // The form of ctime, with weekday and month in letters; a one-digit day has a space in front,
  // which [ 0-9] allows.
  EXPECT_TRUE(std::regex_match(
      text, std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4} module ok\n")))
      << text;
  EXPECT_EQ(emsg_append_dated("missing/dir/test.log", "x"), 0);
}

TEST_F(Channel, AppendDatedRotatesBySuffixPastItsLimit) {
  {
    FILE *f = fopen("big.log", "w");
    ASSERT_TRUE(f);
    // Grows the file to 10 bytes below the limit without writing 50 MB. The next line takes it
    // past, and the renaming follows that write: big.log0 moves to big.log1, and big.log to
    // big.log0.
    ASSERT_EQ(ftruncate(fileno(f), 50048576 - 10), 0);
    fclose(f);
  }
  zn_test::write_file(dir.file("big.log0"), "older\n");
  ASSERT_EQ(emsg_append_dated("big.log", "the last line"), 1);
  EXPECT_FALSE(file_exists(dir.file("big.log")));
  struct stat st;
  ASSERT_EQ(stat(dir.file("big.log0").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 50048576);
  EXPECT_EQ(read_file(dir.file("big.log1")), "older\n");
}

TEST_F(Channel, UserLogRefusesUnsafeNames) {
  // Folder separators, "..", a tab and the empty name are refused, because the name becomes part
  // of a file name.
  for (const char *bad : {"../evil", "a/b", "a\\b", "x..y", "tab\tname", ""})
    EXPECT_EQ(emsg_user_log_open(bad), 0) << bad;
  emsg_user_log("../evil", "never");
  EXPECT_FALSE(file_exists(dir.file("user_..")));
  EXPECT_EQ(emsg_user_log_open("Alice"), 1);
  // Names are put in small letters, so ALICE writes to Alice's file. bob has no open call before,
  // so emsg_user_log opens that file itself.
  emsg_user_log("ALICE", "hello %d", 1);
  emsg_user_log("bob", "hi bob");
  emsg_user_log_close();
  EXPECT_NE(read_file(dir.file("user_alice.log")).find("hello 1"), std::string::npos);
  EXPECT_NE(read_file(dir.file("user_bob.log")).find("hi bob"), std::string::npos);
}

TEST_F(Channel, FatalAndLoginFailedLogs) {
  // A fatal line goes to two files, its own and the error file beside the main log.
  emsg_fatal_log("fatal thing");
  emsg_login_failed_log("bad login from %s", "10.0.0.1");
  emsg_flush_all();
  EXPECT_NE(read_file(dir.file("fatal.log")).find("fatal thing"), std::string::npos);
  EXPECT_NE(read_file(dir.file("news.err")).find("fatal thing"), std::string::npos);
  EXPECT_NE(read_file(dir.file("login_failed.log")).find("bad login from 10.0.0.1"),
            std::string::npos);
}

TEST_F(Channel, DatedNames) {
  char out[EMSG_TEXT_SIZE];
  long long now = (long long)time(nullptr);
  EXPECT_STREQ(emsg_dated_name(out, "report.txt", now), "report.txt");
  // Two days back is an earlier date at any hour, even across a change of clocks.
  long long old = now - 2 * 86400;
  time_t t = (time_t)old;
  struct tm tm;
  localtime_r(&t, &tm);
  char date[40];
  // tm_mon counts from 0 and tm_year from 1900: a tm_year of 124 gives 24. The date goes before
  // the extension, and the dot in "dir.d" is not taken for the start of one.
  snprintf(date, sizeof date, "_%02d%02d%02d", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday);
  EXPECT_EQ(std::string(emsg_dated_name(out, "dir.d/report.txt", old)),
            std::string("dir.d/report") + date + ".txt");
  EXPECT_EQ(std::string(emsg_dated_name(out, "dir.d/report", old)),
            std::string("dir.d/report") + date);
}

TEST_F(Channel, ConsoleLineAndMillisecondsSinceStart) {
  long long a = emsg_ms_since_start();
  testing::internal::CaptureStdout();
  long long b = emsg_console("console %d", 3);
  std::string out = testing::internal::GetCapturedStdout();
  // The console stamp has the time of day but no day in front, unlike the log files.
  EXPECT_TRUE(std::regex_match(out, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{2}: console 3\n")))
      << out;
  EXPECT_GE(b, 0);
  EXPECT_GE(a, 0);
}

}  // namespace
