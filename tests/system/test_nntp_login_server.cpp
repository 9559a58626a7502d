// The built server with ombrixauth as its helper: a reader logs in as a "users.dat" user and
// reads, and each body sent leaves one line in the usage log.
#include <gtest/gtest.h>

#include "tests/news/nntp_test_util.h"
#include "tests/news/read_fixture.h"

namespace {

using nntp_test::Client;
using zn_read_test::ReadHome;

TEST(LoginServer, UsersDatUserLogsInAndEachBodyIsLogged) {
  ReadHome home;
  ASSERT_TRUE(home.fill());
  ASSERT_TRUE(zn_test::write_file(home.file("users.dat"), "reader@fixture.test:r3ad3r:1:2:3:news\n"));
  std::string extra = "\tg_authent_process \"" + zn_test::built_program("ombrixauth") +
                      "\"\n\tg_authent_number 2\n\tg_loguse true\n";
  // The helper is asked for user@domain (g_authent_domain). Only logged-in users read.
  ASSERT_TRUE(home.start(extra, "\tusergroup name=loggedin groups=* post=*\n")) << home.output();
  Client c;
  ASSERT_TRUE(c.connect_to("127.0.0.1", home.port));
  std::string l = c.line_or_empty();
  ASSERT_EQ(0u, l.rfind("20", 0)) << l;
  c.send("GROUP fix.read\r\n");
  EXPECT_EQ(0u, c.line_or_empty().rfind("480 ", 0));
  c.send("AUTHINFO USER reader\r\n");
  EXPECT_EQ("381 Helo reader password required", c.line_or_empty());
  c.send("AUTHINFO PASS r3ad3r\r\n");
  ASSERT_EQ("281 Authorization accepted", c.line_or_empty()) << home.log();
  c.send("GROUP fix.read\r\n");
  ASSERT_EQ(0u, c.line_or_empty().rfind("211 ", 0));
  const zn_read_test::article &a = home.articles[0];
  for (int i = 0; i < 2; i++) {
    c.send(std::string("BODY ") + std::to_string(a.numbers[0]) + "\r\n");
    ASSERT_EQ(0u, c.line_or_empty().rfind("222 ", 0));
    for (std::string line; c.line(&line) && line != ".";) {
    }
  }
  c.send("QUIT\r\n");
  EXPECT_TRUE(c.closed());
  ASSERT_TRUE(home.stop());
  std::string used;
  ASSERT_TRUE(zn_test::wait_until([&] {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char name[64];
    snprintf(name, sizeof name, "loguse/u_%04d%02d%02d.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    used = zn_test::read_file(home.file(name));
    return !used.empty();
  }));
  int lines = 0;
  for (char ch : used) lines += ch == '\n';
  EXPECT_EQ(2, lines) << used;
  EXPECT_NE(std::string::npos, used.find(std::string("/reader/127.0.0.1/fix.read/") + std::to_string(a.numbers[0]) + "/"));
  EXPECT_EQ(std::string::npos, home.log().find("r3ad3r"));
}

// A reader that sends its user and password in one write gets both answers in order.
TEST(LoginServer, PipelinedLoginIsAnsweredInOrder) {
  ReadHome home;
  ASSERT_TRUE(home.fill());
  ASSERT_TRUE(zn_test::write_file(home.file("users.dat"), "reader@fixture.test:r3ad3r:1:2:3:news\n"));
  std::string extra = "\tg_authent_process \"" + zn_test::built_program("ombrixauth") + "\"\n\tg_authent_number 2\n";
  ASSERT_TRUE(home.start(extra, "\tusergroup name=loggedin groups=* post=*\n")) << home.output();
  Client c;
  ASSERT_TRUE(c.connect_to("127.0.0.1", home.port));
  ASSERT_EQ(0u, c.line_or_empty().rfind("20", 0));
  c.send("AUTHINFO USER reader\r\nAUTHINFO PASS r3ad3r\r\nGROUP fix.read\r\n");
  EXPECT_EQ("381 Helo reader password required", c.line_or_empty());
  EXPECT_EQ("281 Authorization accepted", c.line_or_empty()) << home.log();
  EXPECT_EQ(0u, c.line_or_empty().rfind("211 ", 0));
  ASSERT_TRUE(home.stop());
}

// The group chosen while logged in stays the current one after an AUTHINFO that ends the login,
// but its overview and headers wait for the next login, as its articles do.
TEST(LoginServer, CurrentGroupIsNotReadOnAfterTheLoginIsDropped) {
  ReadHome home;
  ASSERT_TRUE(home.fill());
  ASSERT_TRUE(zn_test::write_file(home.file("users.dat"), "reader@fixture.test:r3ad3r:1:2:3:news\n"));
  std::string extra = "\tg_authent_process \"" + zn_test::built_program("ombrixauth") + "\"\n\tg_authent_number 1\n";
  ASSERT_TRUE(home.start(extra, "\tusergroup name=loggedin groups=* post=*\n")) << home.output();
  Client c;
  ASSERT_TRUE(c.connect_to("127.0.0.1", home.port));
  ASSERT_EQ(0u, c.line_or_empty().rfind("20", 0));
  auto ask = [&](const std::string &line) {
    c.send(line + "\r\n");
    std::string status = c.line_or_empty();
    bool listing = status.rfind("211 ", 0) == 0 && line.rfind("LISTGROUP", 0) == 0;
    if (status.size() > 3 && ((status[0] == '2' && status[1] == '2' && status[2] != '3') || listing))
      for (std::string l; c.line(&l) && l != ".";) {
      }
    return status;
  };
  ask("AUTHINFO USER reader");
  ASSERT_EQ("281 Authorization accepted", ask("AUTHINFO PASS r3ad3r"));
  ASSERT_EQ(0u, ask("GROUP fix.read").rfind("211 ", 0));
  // Overview and headers, then the commands that give numbers and ids of the current group.
  const std::vector<std::string> reads = {"XOVER 1-", "XHDR Subject 1-", "XPAT Subject 1- *", "XOFIND 1- first",
                                          "XHDR Subject <one@fix.test>", "STAT", "NEXT", "LAST", "LISTGROUP"};
  for (const std::string &cmd : reads) {
    std::string reply = ask(cmd);
    EXPECT_EQ(0u, reply.rfind("2", 0)) << "logged in: " << cmd << ": " << reply;
  }
  ask("AUTHINFO USER someone");
  for (const std::string &cmd : reads) {
    std::string reply = ask(cmd);
    EXPECT_EQ(0u, reply.rfind("480 ", 0)) << cmd << ": " << reply;
  }
  ask("AUTHINFO USER reader");
  ASSERT_EQ("281 Authorization accepted", ask("AUTHINFO PASS r3ad3r"));
  EXPECT_EQ(0u, ask("XOVER 1-").rfind("224 ", 0)) << "the group is still the current one";
  c.send("QUIT\r\n");
  EXPECT_TRUE(c.closed());
}

}  // namespace
