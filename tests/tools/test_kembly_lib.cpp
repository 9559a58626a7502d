// kembly's modules called directly where the program cannot reach them from its command line:
// the log's rotation and long lines, the lock table, the pipelining test no option starts, and
// the small text helpers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/lib_text.h"
#include "runtime/tcplib.h"
#include "tests/news/nntp_test_util.h"
#include "tests/support/zn_death.h"
#include "tests/support/zn_test.h"
#include "tools/kembly/kembly.h"

namespace {

using zn_test::TempDir;

using zn_test::has;

long long size_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

TEST(KemblyLog, LevelsErrorCompanionAndLongLines) {
  TempDir dir;
  ASSERT_TRUE(kembly_log_open("k.log"));
  kembly_log_info("plain %d\n", 1);
  kembly_log_dbg("detail\n");
  kembly_log_err("broken %s\n", "thing");
  std::string long_text(1200, 'z');
  kembly_log_info("%s\n", long_text.c_str());
  kembly_log_flush();
  std::string log = zn_test::read_file(dir.file("k.log"));
  std::string err = zn_test::read_file(dir.file("k.err"));
  std::string pid = "p=" + std::to_string(getpid()) + "  ";
  EXPECT_TRUE(has(log, ":Info:" + pid + "plain 1\n")) << log;
  EXPECT_TRUE(has(log, ":dbg:" + pid + "detail\n")) << log;
  EXPECT_TRUE(has(log, ":Err:" + pid + "broken thing\n")) << log;
  // Too long: an error line first, then the text cut to 999 characters.
  EXPECT_TRUE(has(log, ":Err:" + pid + "FATAL, INMSG ERROR TOO LONG\n" )) << log;
  // The cut text keeps no line end of its own.
  EXPECT_TRUE(log.size() > 999 && log.compare(log.size() - 999 - pid.size() - 6, std::string::npos,
                                               ":Info:" + pid + std::string(999, 'z')) == 0)
      << log.substr(log.size() - 100);
  EXPECT_FALSE(has(log, std::string(1000, 'z'))) << "cut at 999";
  // Errors only go to the companion; each line carries day and time ("16 01:02:03").
  EXPECT_TRUE(has(err, "broken thing")) << err;
  EXPECT_FALSE(has(err, "plain 1")) << err;
  std::vector<std::string> lines;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    lines.push_back(log.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  for (const std::string &l : lines) {
    ASSERT_GE(l.size(), 12u);
    EXPECT_TRUE(isdigit((unsigned char)l[0]) && isdigit((unsigned char)l[1]) && l[2] == ' ' && l[5] == ':' &&
                l[8] == ':' && l[11] == ':')
        << l;
  }
  char stamp[KEMBLY_STAMP_SIZE];
  kembly_log_stamp(stamp);
  EXPECT_EQ(strlen(stamp), 14u) << stamp;
  EXPECT_EQ(stamp[11], '.') << stamp;

  // A name without ".log" makes no companion of its own.
  ASSERT_TRUE(kembly_log_open("plainname"));
  kembly_log_err("to the plain log\n");
  kembly_log_close();
  EXPECT_TRUE(has(zn_test::read_file(dir.file("plainname")), "to the plain log"));
  EXPECT_EQ(size_of(dir.file("plainname.err")), -1);
}

TEST(KemblyLog, RestartsPastTwoMillionBytes) {
  TempDir dir;
  // A log just below the limit, its companion small.
  zn_test::write_file(dir.file("r.log"), std::string(KEMBLY_LOG_ROTATE - 10, 'o') + "\n");
  zn_test::write_file(dir.file("r.err"), "old error\n");
  ASSERT_TRUE(kembly_log_open("r.log"));
  kembly_log_err("pushes it over\n");
  // The log was removed and opened anew; the small companion stays and is written on.
  EXPECT_EQ(size_of(dir.file("r.log")), 0);
  kembly_log_info("first of the new log\n");
  kembly_log_flush();
  std::string log = zn_test::read_file(dir.file("r.log"));
  EXPECT_TRUE(has(log, "first of the new log")) << log;
  EXPECT_FALSE(has(log, "ooo"));
  std::string err = zn_test::read_file(dir.file("r.err"));
  EXPECT_TRUE(has(err, "old error\n") && has(err, "pushes it over")) << err;

  // A companion past the limit goes with the log, and stays closed.
  zn_test::write_file(dir.file("s.log"), std::string(KEMBLY_LOG_ROTATE - 10, 'o') + "\n");
  zn_test::write_file(dir.file("s.err"), std::string(KEMBLY_LOG_ROTATE + 1, 'e'));
  ASSERT_TRUE(kembly_log_open("s.log"));
  kembly_log_err("over again\n");
  EXPECT_EQ(size_of(dir.file("s.err")), -1);
  kembly_log_err("after the restart\n");
  kembly_log_close();
  EXPECT_TRUE(has(zn_test::read_file(dir.file("s.log")), "after the restart"));
  EXPECT_EQ(size_of(dir.file("s.err")), -1);
}

TEST(KemblyMutexDeath, LockOutsideTheTableStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zn_test::DeathDir dir;
  kembly_mutex_init();
  // The fifteen locks by index; MID is taken and given back.
  kembly_mutex_lock(KEMBLY_MUTEX_MID);
  kembly_mutex_unlock(KEMBLY_MUTEX_MID);
  kembly_mutex_lock(14);
  kembly_mutex_unlock(14);
  EXPECT_STREQ(kembly_mutex_names[0], "MID");
  EXPECT_STREQ(kembly_mutex_names[14], "DNS");
  EXPECT_STREQ(kembly_mutex_names[15], "");
  EXPECT_DEATH(
      {
        kembly_log_open("death.log");
        kembly_mutex_lock(15);
      },
      "");
  EXPECT_TRUE(has(zn_test::read_file("death.log"), ":Err:p=")) << zn_test::read_file("death.log");
  EXPECT_TRUE(has(zn_test::read_file("death.log"), "No such mutex\n"));
  EXPECT_TRUE(has(zn_test::read_file("death.err"), "No such mutex\n"));
}

TEST(KemblyText, SmallHelpers) {
  struct pasv_row {
    const char *reply;
    int ok;
    const char *addr;
    int port;
  } pasv[] = {
      {"227 Entering Passive Mode (127,0,0,1,200,10).", 1, "127.0.0.1", 200 * 256 + 10},
      {"227 =(10,1,2,3,0,21)", 1, "10.1.2.3", 21},
      {"227 Entering Passive Mode 127,0,0,1,4,1", 0, "", 0},
      {"227 (127,0,0,1,4)", 0, "", 0},
  };
  for (const pasv_row &r : pasv) {
    char addr[100];
    int port = -1;
    EXPECT_EQ(kembly_ftp_parse_pasv(r.reply, addr, &port), r.ok) << r.reply;
    EXPECT_STREQ(addr, r.addr) << r.reply;
    if (r.ok) {
      EXPECT_EQ(port, r.port) << r.reply;
    }
  }

  struct name_row {
    const char *msgid, *name;
  } names[] = {
      {"part1@x.example", "part1@x.example"},
      {"../../etc/passwd@x", "_._.._etc_passwd@x"},
      {".hidden@x", "_hidden@x"},
      {"a/b/c@x", "a_b_c@x"},
  };
  for (const name_row &r : names) {
    char out[200];
    kembly_safe_name(r.msgid, out, (int)sizeof out);
    EXPECT_STREQ(out, r.name) << r.msgid;
    EXPECT_EQ(strchr(out, '/'), nullptr);
    EXPECT_NE(out[0], '.');
  }

  // The compared window of a list: half the sample to a quarter below its end, never before 0.
  struct window_row {
    int count, sample, start, end;
  } windows[] = {
      {30000, 10000, 25000, 27500},
      {2600, 10000, 0, 100},
      {100, 10000, 0, -2400},
  };
  for (const window_row &r : windows) {
    int end = 0;
    EXPECT_EQ(kembly_completion_window(r.count, r.sample, &end), r.start) << r.count;
    EXPECT_EQ(end, r.end) << r.count;
  }

  struct mask_row {
    const char *line, *shown;
  } masks[] = {
      {"AUTHINFO PASS hunter2\r\n", "AUTHINFO PASS ******\r\n"},
      {"authinfo pass hunter2\r\n", "AUTHINFO PASS ******\r\n"},
      {"tarnil 0123abcd newgroup x y\r\n", "tarnil ****** newgroup x y\r\n"},
      {"AUTHINFO USER bob\r\n", "AUTHINFO USER bob\r\n"},
      {"group test.1\r\n", "group test.1\r\n"},
  };
  for (const mask_row &r : masks) {
    char out[200];
    EXPECT_STREQ(kembly_masked(r.line, out, (int)sizeof out), r.shown);
  }

  struct group_row {
    const char *reply;
    int ok, first, last;
  } groups[] = {{"211 12 3 14 test.1", 1, 3, 14}, {"211 0 5 4 g", 1, 5, 4}, {"211 12 3", 0, 0, 0}};
  for (const group_row &r : groups) {
    int first = 0, last = 0;
    EXPECT_EQ(kembly_parse_group_reply(r.reply, &first, &last), r.ok) << r.reply;
    if (r.ok) {
      EXPECT_EQ(first * 1000 + last, r.first * 1000 + r.last) << r.reply;
    }
  }
}

TEST(KemblyText, FillerBlockAndMessageIds) {
  kembly_mutex_init();
  kembly_make_filler(2000);
  // Lines of 63 "x" while the block is shorter than the size less 400.
  EXPECT_GE(g_filler_len, 2000 - 400);
  EXPECT_LT(g_filler_len, 2000 - 400 + 80);
  std::string block(g_filler, (size_t)g_filler_len);
  EXPECT_EQ(block.compare(0, 68, "0 " + std::string(63, 'x') + "\r\n" + "1"), 0) << block.substr(0, 80);
  // Ids from many threads at once never repeat.
  std::set<std::string> ids;
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 500; i++) {
        char id[101];
        made[(size_t)t].push_back(kembly_make_msgid(id, i));
      }
    });
  for (auto &t : ts) t.join();
  for (auto &m : made) ids.insert(m.begin(), m.end());
  EXPECT_EQ(ids.size(), 2000u);
  char id[101];
  kembly_make_msgid(id, 6);
  std::string s(id);
  EXPECT_EQ(s.front(), '<');
  EXPECT_TRUE(has(s, "_6@")) << s;
  EXPECT_TRUE(has(s, ".kembly.test>")) << s;
}

// The pipelining test: thirty NEXT commands go out before any reply is read. A server in this
// test answers nothing until it has all thirty; the test runs in a child process that is ended
// by its id (it sleeps a minute between rounds).
TEST(KemblyPipelining, ThirtyNextBeforeAnyReply) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, (sockaddr *)&sa, sizeof sa), 0);
  ASSERT_EQ(listen(l, 4), 0);
  socklen_t len = sizeof sa;
  getsockname(l, (sockaddr *)&sa, &len);
  int port = ntohs(sa.sin_port);
  fflush(stdout);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    lib_snprintf(g_kb.server, (int)sizeof g_kb.server, "127.0.0.1:%d", port);
    lib_ncpy(g_kb.group, "pipe.group", KEMBLY_TEXT);
    g_kc.live = 1;
    kembly_mutex_init();
    tcp_init(kembly_console);
    kembly_next_quit_thread(0);
    _exit(0);
  }
  struct end_child {
    pid_t pid;
    ~end_child() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } guard{child};
  int fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  close(l);
  ASSERT_GE(fd, 0);
  nntp_test::Client c;
  c.adopt(fd);
  c.send("200 pipe test\r\n");
  EXPECT_EQ(c.line_or_empty(), "group pipe.group");
  c.send("211 30 1 30 pipe.group\r\n");
  for (int i = 0; i < 30; i++) EXPECT_EQ(c.line_or_empty(), "next") << i;
  std::string replies;
  for (int i = 0; i < 30; i++) replies += "223 " + std::to_string(i + 2) + " <" + std::to_string(i) + "@p> ok\r\n";
  c.send(replies);
  EXPECT_EQ(c.line_or_empty(), "quit");
  c.send("205 bye\r\n");
  EXPECT_TRUE(c.closed());
}

}  // namespace
