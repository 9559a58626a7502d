// The download queue over real sessions, the owner names that may name a queue file, FCMD, and
// the daily usage log.
#include <sys/stat.h>

#include <thread>

#include "news/settings/nlib.h"
#include "tests/news/nntp_test_util.h"

namespace {

using nntp_test::Client;

// Runs each test on a temporary directory that serves as both home and work path, so queue files
// and logs can be read straight from disk.
class Queue : public nntp_test::Harness {
 protected:
  void SetUp() override {
    nntp_test::Harness::SetUp();
    load(settings(""));
  }
  // The extra lines land inside global_settings, so each must be indented and end in a newline.
  std::string settings(const std::string &extra) {
    return "global_settings\n\tg_work_path \"" + dir_.path() + "/work\"\n\tg_home \"" + dir_.path() + "\"\n" + extra;
  }
  // Reads the greeting away. Left unread, it would be taken by the first ask() as the reply to its
  // command.
  void greet(Client &c) {
    open_session(c);
    std::string l;
    ASSERT_TRUE(c.line(&l));
  }
  // Reads one line only. After a multi-line reply block() must follow, or the next ask() gets a
  // data line.
  std::string ask(Client &c, const std::string &line) {
    c.send(line + "\r\n");
    return c.line_or_empty();
  }
  // The lines of a multi-line reply after its status line, up to the dot line.
  std::vector<std::string> block(Client &c) {
    std::vector<std::string> out;
    std::string l;
    while (c.line(&l) && l != ".") out.push_back(l);
    return out;
  }
  // The directory above the file is the first character of the owner's name, here the 1 of
  // 127.0.0.1.
  std::string queue_file() { return dir_.path() + "/work/xq/1/127.0.0.1.dat"; }
};

TEST_F(Queue, AddListDeleteForThePeer) {
  Client c;
  greet(c);
  EXPECT_EQ("500 Nothing queued for this user 127.0.0.1", ask(c, "XQLIST"));
  // A USER without a good PASS leaves the peer as the owner.
  ask(c, "AUTHINFO USER bob");
  EXPECT_EQ("200 127.0.0.1 stored OK", ask(c, "XQADD group=alt.bin\titem=12\tid=5"));
  // Group and item decide what is a duplicate: the differing id does not make it a new entry,
  // while item 13 with the same id is taken.
  EXPECT_EQ("500 Sorry that message is already in your download queue", ask(c, "XQADD group=alt.bin\titem=12\tid=6"));
  EXPECT_EQ("200 127.0.0.1 stored OK", ask(c, "XQADD group=alt.bin\titem=13\tid=5"));
  EXPECT_EQ("200 127.0.0.1 stored OK", ask(c, "XQADD x")) << "a short entry is answered but not kept";
  EXPECT_EQ("200 xqlist data follows for (127.0.0.1)", ask(c, "XQLIST"));
  std::vector<std::string> lines = block(c);
  ASSERT_EQ(2u, lines.size());
  // The entry comes back with a date field added by the server after the client's own fields.
  EXPECT_EQ(0u, lines[0].find("group=alt.bin\titem=12\tid=5\tdate="));
  EXPECT_EQ("200 status forgotten oops (not coded yet)", ask(c, "XQSTATUS"));
  EXPECT_EQ("500 Nothing found to delete matching (id=7) OK", ask(c, "XQDELETE 7"));
  // One id may cover several entries, and deleting by it removes both items at once.
  EXPECT_EQ("200 2 records deleted for (id=5) OK", ask(c, "XQDELETE 5"));
  EXPECT_EQ("", zn_test::read_file(queue_file())) << "an emptied queue is an empty file";
  EXPECT_FALSE(zn_test::file_exists(queue_file() + "_new"));
  c.send("QUIT\r\n");
  c.closed();
}

TEST_F(Queue, ListedEntriesAreDotStuffed) {
  Client c;
  greet(c);
  ASSERT_EQ("200 127.0.0.1 stored OK", ask(c, "XQADD .group=alt.bin\titem=12\tid=5"));
  ASSERT_EQ("200 127.0.0.1 stored OK", ask(c, "XQADD group=alt.bin\titem=13\tid=6"));
  EXPECT_EQ("200 xqlist data follows for (127.0.0.1)", ask(c, "XQLIST"));
  // An entry starting with a dot could be mistaken for the end of the list, so the server doubles
  // that dot.
  std::vector<std::string> lines = block(c);  // as sent, not unstuffed
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(0u, lines[0].find("..group=alt.bin\titem=12\tid=5\tdate=")) << lines[0];
  EXPECT_EQ(0u, lines[1].find("group=alt.bin\titem=13\tid=6\tdate=")) << lines[1];
  c.send("QUIT\r\n");
  c.closed();
}

TEST_F(Queue, FullQueueTakesNoMore) {
  Client c;
  greet(c);
  // A first entry makes the queue file, which the next line overwrites with 330,002 bytes.
  ASSERT_EQ("200 127.0.0.1 stored OK", ask(c, "XQADD group=a\titem=1\tid=1"));
  ASSERT_TRUE(zn_test::write_file(queue_file(), std::string(330001, 'q') + "\n"));
  EXPECT_EQ("500 Sorry too much data queued, download it " + queue_file(), ask(c, "XQADD group=a\titem=2\tid=2"));
  c.send("QUIT\r\n");
  c.closed();
}

TEST_F(Queue, OwnerNamesThatMayNameAFile) {
  // A good name is filed under its first character, as carol under c. A leading dot gets the
  // directory "dot", since a directory named "." would be the parent itself. Path separators, the
  // colon and control characters are refused.
  struct row {
    const char *owner;
    const char *path;  // under g_work_path; nullptr: refused
  } rows[] = {
      {"carol", "/xq/c/carol.dat"},
      {".hidden", "/xq/dot/.hidden.dat"},
      {".", nullptr},
      {"..", nullptr},
      {"a/b", nullptr},
      {"a\\b", nullptr},
      {"c:d", nullptr},
      {"tab\there", nullptr},
      {"bell\x07", nullptr},
  };
  mlink *m = nullptr;
  ASSERT_EQ(1, mlink_new(&m));
  for (const row &r : rows) {
    snprintf(m->who.peer_name, sizeof m->who.peer_name, "%s", r.owner);
    char path[NNTP_LINE_SIZE], owner[NNTP_LINE_SIZE];
    int ok = xq_path(m, path, owner);
    // The owner is filled in for refused names too.
    EXPECT_STREQ(r.owner, owner);
    if (r.path) {
      EXPECT_EQ(1, ok) << r.owner;
      EXPECT_EQ(dir_.path() + "/work" + r.path, std::string(path));
    } else {
      EXPECT_EQ(0, ok) << r.owner;
    }
  }
  mlink_free(&m);
}

TEST_F(Queue, FcmdTellsTheOldToolApart) {
  Client c;
  greet(c);
  c.send("FCMD status\r\n");
  // This reply has no status line, so block() is called directly and the first line is already
  // part of the text.
  std::vector<std::string> lines = block(c);
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(" ERROR - You are using OMBRIX tarnil with ZARVONEWS - you need to use the tarnil[.exe] in the ZARVONEWS "
            "directory",
            lines[0]);
  EXPECT_EQ(" You may want to copy it to /usr/local/bin or \\winnt\\system32", lines[1]);
  c.send("QUIT\r\n");
  c.closed();
}

// One line per body sent, from many threads, none torn; a close lets the next line open the file
// again.
TEST_F(Queue, UsageLogLines) {
  mlink *m = nullptr;
  ASSERT_EQ(1, mlink_new(&m));
  mlink_set_user_name(m, "bob");
  snprintf(m->who.peer_name, sizeof m->who.peer_name, "%s", "10.1.2.3");
  // Nothing is written here, which the final line count also confirms.
  EXPECT_EQ(0, nntp_loguse_write(m, "alt.one", 7, 1234)) << "off unless g_loguse";
  load(settings("\tg_loguse true\n"));
  // Four threads write 50 lines each through the same session object.
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([m] {
      for (int i = 0; i < 50; i++) nntp_loguse_write(m, "alt.one", i, 1234);
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(1, loguse_close());
  // The file is opened again and added to: 200 lines and this one make the 201 below. Starting the
  // file afresh would leave one.
  EXPECT_EQ(1, nntp_loguse_write(m, "alt.two", 9, 55));
  EXPECT_EQ(1, loguse_close());
  char path[NINI_TEXT_SIZE];
  nntp_loguse_path(path);
  EXPECT_EQ(0u, std::string(path).find(dir_.path() + "/loguse/u_"));
  std::string text = zn_test::read_file(path);
  int lines = 0;
  for (size_t p = 0; (p = text.find('\n', p)) != std::string::npos; p++) lines++;
  EXPECT_EQ(201, lines);
  // The search starts before the final newline, so it finds the one that ends the line before. For
  // "a\nb\n" it starts at 2, finds 1, and the tail is "b\n".
  size_t last = text.rfind('\n', text.size() - 2);
  std::string tail = text.substr(last + 1);
  // "YYYYMMDD/hh:mm:ss/user/peer/group/number/bytes"
  EXPECT_EQ(17u, tail.find("/bob/10.1.2.3/alt.two/9/55\n")) << tail;
  mlink_free(&m);
}

}  // namespace
