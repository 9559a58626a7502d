// Reader programs no one here wrote, against the built server: Python's nntplib walks the
// reader commands with a login checked by ombrixauth, on the plain port and over TLS on the
// secure port; slrn under tmux opens a group, reads an article and posts a follow-up that the
// server then serves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/news/nntp_test_util.h"
#include "tests/news/peer_test_util.h"
#include "tests/news/read_fixture.h"
#include "tests/news/tmux_util.h"

namespace {

using zn_read_test::ReadHome;

std::string num(int v) { return std::to_string(v); }

class NntplibWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.fill());
    ASSERT_TRUE(zn_test::write_file(home_.file("users.dat"), "walker@fixture.test:w4lk3r:1:2:3:news\n"));
    secure_port_ = zn_test::free_port();
    std::string extra = "\tg_authent_process \"" + zn_test::built_program("ombrixauth") + "\"\n\tg_authent_number 2\n";
    // Only a logged-in reader reads and posts.
    std::string text = home_.ini_text(extra, "\tusergroup name=loggedin groups=*,!fix.secret post=*\n");
    // Both ports fixed: with two listeners the server's port is not found from its sockets.
    plain_port_ = zn_test::free_port();
    for (auto [setting, port] : {std::pair<std::string, int>{"\tg_nntp_port \"127.0.0.1:0\"\n", plain_port_},
                                 {"\tg_nntp_secure_port \"disabled\"\n", secure_port_}}) {
      size_t at = text.find(setting);
      ASSERT_NE(std::string::npos, at) << setting;
      text.replace(at, setting.size(), setting.substr(0, setting.find('"')) + "\"127.0.0.1:" + num(port) + "\"\n");
    }
    ASSERT_TRUE(home_.start_text(text)) << home_.output();
  }
  void TearDown() override { EXPECT_TRUE(home_.stop()) << home_.output(); }
  // Runs the walk on port in mode ("plain" or "tls"); what it printed, with its exit status.
  std::string walk(int port, const std::string &mode, int *rc) {
    const auto &arts = home_.articles;
    std::string out = home_.file("walk_" + mode + ".out");
    *rc = zn_news_test::run_program({"python3", std::string(ZN_SOURCE_DIR) + "/tests/news/py/walk_nntplib.py", num(port),
                                     mode, "walker", "w4lk3r", num(arts[0].numbers[0]), num(arts[1].numbers[0]),
                                     num(arts[2].numbers[0]), home_.file("ssl/zarvo_cert.pem")},
                                    out);
    return zn_test::read_file(out);
  }
  ReadHome home_;
  int plain_port_ = 0, secure_port_ = 0;
};

TEST_F(NntplibWalk, PlainPort) {
  int rc = -1;
  std::string said = walk(plain_port_, "plain", &rc);
  EXPECT_EQ(0, rc) << said << home_.log();
  EXPECT_NE(std::string::npos, said.find("nntplib walk OK")) << said;
  EXPECT_EQ(std::string::npos, home_.log().find("w4lk3r")) << "no password in the log";
}

TEST_F(NntplibWalk, TlsPort) {
  int rc = -1;
  std::string said = walk(secure_port_, "tls", &rc);
  EXPECT_EQ(0, rc) << said << home_.log();
  EXPECT_NE(std::string::npos, said.find("nntplib walk OK")) << said;
}

// slrn, with a settings file of its own and an editor that appends the reply's text, opens
// fix.read, reads the first article and follows it up; the server serves the follow-up.
TEST(Slrn, ReadsAnArticleAndFollowsItUp) {
  ReadHome home;
  ASSERT_TRUE(home.fill());
  ASSERT_TRUE(home.start()) << home.output();
  zn_test::TempDir dir(false);
  std::string d = dir.path();
  ASSERT_TRUE(zn_test::write_file(dir.file("editor.sh"), "#!/bin/sh\nfor f; do :; done\n"
                                                         "printf 'A follow-up from slrn.\\n.a dotted line\\n' >> \"$f\"\n"));
  chmod(dir.file("editor.sh").c_str(), 0700);
  ASSERT_TRUE(zn_test::write_file(dir.file("slrnrc"), "set username \"slrnuser\"\nset hostname \"fixture.test\"\n"
                                                      "set realname \"Slrn Reader\"\nset sorting_method 0\nset confirm_actions 0\nset editor_command \"" +
                                                          dir.file("editor.sh") + " '%s'\"\n"));
  ASSERT_TRUE(zn_test::write_file(dir.file(".jnewsrc"), "fix.read:\n"));
  zn_tmux::Session tmux(d);
  std::string q = zn_tmux::shell_quoted(d);
  ASSERT_TRUE(tmux.start("cd " + q + " && env HOME=" + q + " TERM=xterm slrn --nntp -h 127.0.0.1 -p " + num(home.port) +
                         " -f " + q + "/.jnewsrc -i " + q + "/slrnrc"));
  std::string screen;
  ASSERT_TRUE(tmux.wait_for({"fix.read", "Server: 127.0.0.1"}, &screen)) << screen;
  tmux.keys("Enter");
  const auto &arts = home.articles;
  ASSERT_TRUE(tmux.wait_for({arts[0].subject, arts[1].subject, arts[2].subject}, &screen)) << screen;
  tmux.keys("Space");
  // The stuffed line shows with its one dot.
  ASSERT_TRUE(tmux.wait_for({"Hello from the first article.", "\n.a line that starts with a dot", "last line"}, &screen))
      << screen;
  tmux.keys("f");
  ASSERT_TRUE(tmux.wait_for({"Post the message?"}, &screen)) << screen;
  tmux.keys("y");
  ASSERT_TRUE(tmux.wait_for({"Posting...done."}, &screen)) << screen;
  tmux.keys("q");

  // The follow-up as another reader gets it.
  std::string head, body;
  ASSERT_TRUE(zn_test::wait_until([&] {
    zn_peer_test::Session s(home.port);
    if (!s.ok() || s.ask("GROUP fix.read").compare(0, 4, "211 ") != 0) return false;
    std::string status = s.ask("XHDR Subject 1-");
    std::string list = status.compare(0, 3, "221") == 0 ? s.text() : "";
    size_t at = list.find(" Re: " + arts[0].subject + "\r\n");
    if (at == std::string::npos) return false;
    size_t start = list.rfind("\r\n", at);
    start = start == std::string::npos ? 0 : start + 2;
    std::string number = list.substr(start, at - start);
    if (s.ask("ARTICLE " + number).compare(0, 4, "220 ") != 0) return false;
    std::string text = s.text();
    size_t split = text.find("\r\n\r\n");
    head = text.substr(0, split + 2);
    body = text.substr(split + 4);
    return true;
  })) << home.log();
  EXPECT_NE(std::string::npos, head.find("\r\nReferences: " + arts[0].mid + "\r\n")) << head;
  EXPECT_NE(std::string::npos, head.find("\r\nNewsgroups: fix.read\r\n")) << head;
  EXPECT_NE(std::string::npos, head.find("From: Slrn Reader <slrnuser@fixture.test>\r\n")) << head;
  EXPECT_NE(std::string::npos, head.find("\r\nNNTP-Posting-Host: 127.0.0.1\r\n")) << head;
  EXPECT_NE(std::string::npos, body.find("> Hello from the first article.\r\n")) << body;
  EXPECT_NE(std::string::npos, body.find("\r\nA follow-up from slrn.\r\n.a dotted line")) << body;
  EXPECT_TRUE(home.stop()) << home.output();
}

}  // namespace
