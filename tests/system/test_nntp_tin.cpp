// tin under tmux against the built server: it posts an article that the server stamps and
// stores, follows up an article it read, and on a server where only logged-in readers read it
// answers the 480 with AUTHINFO as a "users.dat" user checked by ombrixauth.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "tests/news/nntp_test_util.h"
#include "tests/news/read_fixture.h"
#include "tests/news/tmux_util.h"

namespace {

using nntp_test::Client;
using zn_read_test::ReadHome;

class Tin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.fill());
    // The editor tin calls on a new article (the file comes last) sets the poster's address and
    // appends the body.
    std::string editor = dir_.file("editor.sh");
    ASSERT_TRUE(zn_test::write_file(editor, "#!/bin/sh\nfor f; do :; done\n"
                                            "sed -i 's/^From: .*/From: Tin Poster <tin@example.com>/' \"$f\"\n"
                                            "printf 'Hello from tin.\\n.a line that starts with a dot\\n' >> \"$f\"\n"));
    chmod(editor.c_str(), 0700);
    ASSERT_TRUE(zn_test::write_file(dir_.file(".newsrc"), "fix.read:\n"));
  }
  void TearDown() override { EXPECT_TRUE(home_.stop()) << home_.output(); }
  // Starts tin on the server's group list; true once it shows fix.read.
  bool start_tin(zn_tmux::Session &tmux, std::string *screen) {
    std::string d = zn_tmux::shell_quoted(dir_.path());
    if (!tmux.start("cd " + d + " && env HOME=" + d + " TERM=xterm VISUAL= EDITOR=" + d +
                    "/editor.sh tin -r -g 127.0.0.1 -p " + std::to_string(home_.port)))
      return false;
    // A first run greets the reader first.
    if (!tmux.wait_for({"Press <RETURN> to continue"}, screen)) return false;
    tmux.keys("Enter");
    return tmux.wait_for({"fix.read"}, screen);
  }
  // Posts an article with subject to fix.read from the group list; true once tin reports it sent.
  bool post(zn_tmux::Session &tmux, const std::string &subject, std::string *screen) {
    tmux.keys("w");
    if (!tmux.wait_for({"ubject"}, screen)) return false;
    tmux.keys(zn_tmux::shell_quoted(subject));
    tmux.keys("Enter");
    if (!tmux.wait_for({"p=post"}, screen)) return false;
    tmux.keys("p");
    return tmux.wait_for({"Article posted"}, screen);
  }
  // The head of the article with subject as a reader gets it, its raw body into *body; "" when
  // there is none.
  std::string head_of(const std::string &subject, std::string *body, const std::string &login = "") {
    Client c;
    if (!c.connect_to("127.0.0.1", home_.port)) return "";
    c.line_or_empty();
    if (!login.empty()) c.send(login);
    c.send("GROUP fix.read\r\nXHDR Subject 1-\r\n");
    std::string l, number;
    while (c.line(&l) && l.rfind("211 ", 0) != 0) {
    }
    c.line(&l);
    while (c.line(&l) && l != ".")
      if (l.find(" " + subject) != std::string::npos) number = l.substr(0, l.find(' '));
    if (number.empty()) return "";
    c.send("ARTICLE " + number + "\r\n");
    if (!c.line(&l) || l.rfind("220 ", 0) != 0) return "";
    std::string head;
    while (c.line(&l) && !l.empty()) head += l + "\n";
    body->clear();
    while (c.line(&l) && l != ".") *body += l + "\n";
    c.send("QUIT\r\n");
    return head;
  }
  ReadHome home_;
  zn_test::TempDir dir_{false};
};

TEST_F(Tin, PostsAnArticleThatTheServerStampsAndStores) {
  ASSERT_TRUE(home_.start()) << home_.output();
  zn_tmux::Session tmux(dir_.path());
  std::string screen;
  ASSERT_TRUE(start_tin(tmux, &screen)) << screen;
  ASSERT_TRUE(post(tmux, "Posted by tin", &screen)) << screen;
  tmux.keys("q");
  std::string head, body;
  ASSERT_TRUE(zn_test::wait_until([&] { return !(head = head_of("Posted by tin", &body)).empty(); })) << home_.log();
  std::string lines = "\nLines: " + std::to_string(std::count(body.begin(), body.end(), '\n')) + "\n";
  for (const std::string &stamp : {std::string("\nNNTP-Posting-Host: 127.0.0.1\n"), std::string("\nX-Trace: fixture.test "),
                                   std::string("\nDate: "), std::string("\nMessage-ID: <"),
                                   std::string("\nNewsgroups: fix.read\n"), lines})
    EXPECT_NE(std::string::npos, ("\n" + head).find(stamp)) << stamp << " in\n" << head;
  EXPECT_NE(std::string::npos, body.find("Hello from tin.\n..a line that starts with a dot\n")) << body;
  EXPECT_NE(std::string::npos, head.find("!not-for-mail\n")) << head;
  EXPECT_EQ(std::string::npos, head.find("X-Authenticated-User")) << head;
  std::string rec = zn_test::read_file(home_.file("post.rec"));
  EXPECT_NE(std::string::npos, rec.find("\tPosted by tin\t")) << rec;
}

// No usergroup lets an anonymous reader in: tin meets 480, logs in from its ".newsauth" and reads
// and posts as that user.
TEST_F(Tin, AnswersA480WithAuthinfoAsAUsersDatUser) {
  ASSERT_TRUE(zn_test::write_file(home_.file("users.dat"), "reader@fixture.test:r3ad3r:1:2:3:news\n"));
  ASSERT_TRUE(zn_test::write_file(dir_.file(".newsauth"), "127.0.0.1 r3ad3r reader\n"));
  chmod(dir_.file(".newsauth").c_str(), 0600);
  std::string extra = "\tg_authent_process \"" + zn_test::built_program("ombrixauth") + "\"\n\tg_authent_number 2\n";
  ASSERT_TRUE(home_.start(extra, "\tusergroup name=loggedin groups=*,!fix.secret post=*\n")) << home_.output();
  Client anonymous;
  ASSERT_TRUE(anonymous.connect_to("127.0.0.1", home_.port));
  anonymous.line_or_empty();
  anonymous.send("GROUP fix.read\r\n");
  ASSERT_EQ(0u, anonymous.line_or_empty().rfind("480 ", 0)) << "the reader must log in";

  zn_tmux::Session tmux(dir_.path());
  std::string screen;
  ASSERT_TRUE(start_tin(tmux, &screen)) << screen << home_.log();
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.wait_for({home_.articles[0].subject, home_.articles[1].subject}, &screen)) << screen;
  tmux.keys("q");
  ASSERT_TRUE(tmux.wait_for({"fix.read"}, &screen)) << screen;
  ASSERT_TRUE(post(tmux, "Posted after login", &screen)) << screen;
  tmux.keys("q");
  std::string head, body;
  ASSERT_TRUE(zn_test::wait_until([&] {
    return !(head = head_of("Posted after login", &body, "AUTHINFO USER reader\r\nAUTHINFO PASS r3ad3r\r\n")).empty();
  })) << home_.log();
  EXPECT_NE(std::string::npos, head.find("\nX-Authenticated-User: reader")) << head;
  ASSERT_TRUE(home_.stop());
  std::string log = home_.log();
  // tin's own session: refused, then logged in (the test's read-back logs in without a refusal).
  size_t refused = log.find("InOut: 480 authentication required still\n");
  size_t user = log.find("In: AUTHINFO USER reader\n", refused == std::string::npos ? 0 : refused);
  EXPECT_NE(std::string::npos, refused) << log;
  EXPECT_NE(std::string::npos, user);
  EXPECT_NE(std::string::npos, log.find("InOut: 281 Authorization accepted\n", user == std::string::npos ? 0 : user));
  EXPECT_EQ(std::string::npos, log.find("r3ad3r")) << "no password in the log";
}

// tin opens the group, reads the first article and follows it up; the server serves the follow-up
// with the reference to the article and tin's quote of it.
TEST_F(Tin, FollowsUpAnArticleItRead) {
  ASSERT_TRUE(home_.start()) << home_.output();
  zn_tmux::Session tmux(dir_.path());
  std::string screen;
  ASSERT_TRUE(start_tin(tmux, &screen)) << screen;
  tmux.keys("Enter");
  const auto &first = home_.articles[0];
  ASSERT_TRUE(tmux.wait_for({first.subject, home_.articles[1].subject}, &screen)) << screen;
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.wait_for({"Hello from the first article.", "\n.a line that starts with a dot"}, &screen)) << screen;
  tmux.keys("f");
  ASSERT_TRUE(tmux.wait_for({"p=post"}, &screen)) << screen;
  tmux.keys("p");
  ASSERT_TRUE(tmux.wait_for({"Article posted"}, &screen)) << screen;
  tmux.keys("q");
  std::string head, body;
  ASSERT_TRUE(zn_test::wait_until([&] { return !(head = head_of("Re: " + first.subject, &body)).empty(); }))
      << home_.log();
  EXPECT_NE(std::string::npos, head.find("\nReferences: " + first.mid + "\n")) << head;
  EXPECT_NE(std::string::npos, ("\n" + head).find("\nNewsgroups: fix.read\n")) << head;
  EXPECT_NE(std::string::npos, body.find("> Hello from the first article.\n")) << body;
  EXPECT_NE(std::string::npos, body.find("Hello from tin.\n..a line that starts with a dot\n")) << body;
}

}  // namespace
