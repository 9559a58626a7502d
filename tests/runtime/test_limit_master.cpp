// The master side of the XWIDE quota exchange. A server that has answered XWIDE stops reporting
// to a master of its own, so these tests live apart from the client's.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "tests/runtime/limit_test_util.h"
#include "tests/runtime/loopback_test_util.h"
#include "runtime/lib_file.h"

using limit_test::fields;
using limit_test::record;
using limit_test::report_line;
using limit_test::unique;

namespace {

// These tests drive limit_xwide_cmd the way a remote server would and check the reply text, the
// user's totals and the files written. The fixture sets the password with an empty master host,
// and cmd passes one command line with a peer address and returns the reply. A command runs
// through word count, password and command word before it touches a user, so the refusal tests
// also check that no user appeared. Tests take names from unique, which keeps their totals apart.
// The last test turns to the sending side and needs a command answered first.
class LimitMaster : public limit_test::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    limit_set_master("", "s3cret");
  }
  std::string cmd(const std::string &line, const char *peer = "10.0.0.7") {
    // The preset text shows up in the comparison if a call leaves the reply unwritten. The call
    // returns 1 for refused commands too, so only the text tells them apart.
    char reply[LIMIT_TEXT_SIZE] = "unset";
    EXPECT_EQ(1, limit_xwide_cmd(peer, line.c_str(), reply));
    return reply;
  }
};

TEST_F(LimitMaster, ParameterCount) {
  EXPECT_EQ("501 Incorrect parameter count (0) wanted (5)", cmd(""));
  EXPECT_EQ("501 Incorrect parameter count (1) wanted (5)", cmd("xwide\r\n"));
  // The command word itself counts: xwide, password, login and name make four, and the byte count
  // would be the fifth. A sixth word, the reset day, is optional.
  EXPECT_EQ("501 Incorrect parameter count (4) wanted (5)", cmd("xwide s3cret login someone"));
}

TEST_F(LimitMaster, WrongPasswordIsRefusedAndNeverLogged) {
  std::string name = unique("pw");
  testing::internal::CaptureStdout();
  // A prefix, a longer word and another case are all refused, so the comparison covers the whole
  // password exactly.
  for (const char *given : {"s3cre", "s3cret2", "S3CRET", "x"})
    EXPECT_EQ("501 Incorrect limit password",
              cmd(std::string("xwide ") + given + " login " + name + " 0 0"))
        << given;
  // No password configured: nothing matches.
  limit_set_master("", "");
  EXPECT_EQ("501 Incorrect limit password", cmd("xwide s3cret login " + name + " 0 0"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("wrong limit password given by 10.0.0.7"));
  // The shortest wrong guess is also a prefix of the real password, so one search rules out both.
  EXPECT_EQ(std::string::npos, out.find("s3cre"));
  EXPECT_EQ(std::string::npos, out.find("S3CRET"));
  double month;
  EXPECT_EQ(0, limit_get_totals(name.c_str(), &month));
}

TEST_F(LimitMaster, InvalidCommand) {
  std::string name = unique("inv");
  EXPECT_EQ("501 Invalid command (frob)", cmd("xwide s3cret frob " + name + " 5"));
  // The command word is matched by case, unlike the user name, which is lowered.
  EXPECT_EQ("501 Invalid command (LOGIN)", cmd("xwide s3cret LOGIN " + name + " 5"));
  double month;
  EXPECT_EQ(0, limit_get_totals(name.c_str(), &month));
}

TEST_F(LimitMaster, LoginAndLogoutAreBalanced) {
  std::string name = unique("BoB"), low = name;
  for (char &c : low) c = (char)tolower((unsigned char)c);
  EXPECT_EQ("200 " + low + " 0.000000 0.000000 0", cmd("xwide s3cret login " + name + " 0.000000 12"));
  std::vector<std::string> f = fields(report_line(low));
  EXPECT_EQ("0", f[3]);   // no connection left open
  EXPECT_EQ("12", f[4]);  // the reset day came along
  EXPECT_EQ("1", f[5]);   // only the table holds it

  EXPECT_EQ("200 " + low + " 1000.000000 1000.000000 0",
            cmd("xwide s3cret logout " + name + " 1000.000000 12"));
  // Tabs separate words as well as blanks, the line end is dropped, and the reset day may be left
  // out. The 2500 bytes add to the earlier 1000, giving 3500 in both totals.
  EXPECT_EQ("200 " + low + " 3500.000000 3500.000000 0", cmd("xwide\ts3cret\tlogout\t" + low + "\t2500\r\n"));
  EXPECT_EQ("12", fields(report_line(low))[4]);  // a logout's reset day does not replace it
  EXPECT_DOUBLE_EQ(3500, limit_get_month(name.c_str()));

  // Each command is a last logout on the master and leaves a record.
  limit_close();
  // The file is read after limit_close. It holds the running totals after each command, 0, 1000
  // and 3500, not the bytes each one brought.
  EXPECT_EQ(record(low, 0, 0, 12) + record(low, 1000, 1000, 12) + record(low, 3500, 3500, 12),
            zn_test::read_file(dir_.file("ulimit2.dat")));
}

TEST_F(LimitMaster, LocalLimitsSurviveTheExchange) {
  std::string name = unique("local");
  limit_limits daily = {1000, 0, 1};
  limit_entry *e = limit_login(name.c_str(), &daily, 1, 0);
  EXPECT_EQ("200 " + name + " 0.000000 0.000000 0", cmd("xwide s3cret login " + name + " 0 0"));
  EXPECT_EQ("200 " + name + " 400.000000 400.000000 0", cmd("xwide s3cret logout " + name + " 400 0"));
  // The remote login and logout leave the local connection count as it was.
  EXPECT_EQ(1, e->connections.load());
  char text[LIMIT_TEXT_SIZE];
  // The 400 bytes reported remotely count against the local limit: 400 + 600 is exactly 1000 and
  // still passes, and one byte more is refused. Both figures then print as 1k.
  EXPECT_EQ(1, limit_add_bytes(e, 600, text));
  EXPECT_EQ(0, limit_add_bytes(e, 1, text));
  EXPECT_EQ(name + " Daily limit exceeded 1k>1k", text);
  limit_logout(e, 1);
}

TEST_F(LimitMaster, ChangeLogMarksEveryTenMegabytes) {
  std::string name = unique("big");
  cmd("xwide s3cret logout " + name + " 9999000");
  EXPECT_FALSE(zn_test::file_exists(dir_.file("limit_change.log")));
  cmd("xwide s3cret logout " + name + " 2000", "192.0.2.1");      // passes 10,000,000
  cmd("xwide s3cret logout " + name + " 1000000", "192.0.2.1");   // 11,001,000: no mark
  cmd("xwide s3cret logout " + name + " 25000000", "192.0.2.2");  // passes 20,000,000 and more
  std::string log = zn_test::read_file(dir_.file("limit_change.log"));
  // Each line gives the total before the command, rounded to whole megabytes, then the bytes
  // added. 9,999,000 shows as 10mb with 2000 bytes as 0mb, and 11,001,000 as 11mb with 25mb. The
  // last command passes two marks but writes one line.
  std::regex want("\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d " + name + " 10mb 0mb 192\\.0\\.2\\.1\n" +
                  "\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d " + name + " 11mb 25mb 192\\.0\\.2\\.2\n");
  EXPECT_TRUE(std::regex_match(log, want)) << log;

  // Past 50,000,000 bytes the log moves to its "2" name.
  ASSERT_EQ(0, truncate(dir_.file("limit_change.log").c_str(), 50000001));
  // An older file under the second name is replaced by the move.
  ASSERT_TRUE(zn_test::write_file(dir_.file("limit_change2.log"), "older\n"));
  cmd("xwide s3cret logout " + name + " 10000000", "192.0.2.3");
  // The size is unchanged, so the move came before the new line was written, and that line starts
  // the fresh log.
  EXPECT_EQ(50000001, lib_file_size_or0(dir_.file("limit_change2.log").c_str()));
  std::string fresh = zn_test::read_file(dir_.file("limit_change.log"));
  EXPECT_NE(std::string::npos, fresh.find(" " + name + " 36mb 10mb 192.0.2.3\n"));
  EXPECT_EQ(1, std::count(fresh.begin(), fresh.end(), '\n'));
}

TEST_F(LimitMaster, AMasterReportsToNoMasterOfItsOwn) {
  int port;
  int fd = loopback_test::socket_on(&port);
  std::string host = loopback_test::host(port);

  std::string name = unique("m");
  // Answering this command makes the process a master, so it has to come before the local login
  // and logout below.
  cmd("xwide s3cret login " + name + " 0");
  limit_set_master(host.c_str(), "s3cret");
  limit_logout(limit_login(name.c_str(), nullptr, 0, 0), 0);
  pollfd p{fd, POLLIN, 0};
  // A connection attempt would make the listening socket readable, so a poll that times out with 0
  // means none arrived.
  EXPECT_EQ(0, poll(&p, 1, 200));  // nobody connected
  close(fd);
  EXPECT_NE(std::string::npos,
            limit_log().find("is_master: so not sending to widearea host (" + host + ")\n"));
}

}  // namespace
