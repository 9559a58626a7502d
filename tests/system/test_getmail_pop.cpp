// The POP3 pickup against a real Dovecot on loopback with a throw-away configuration: mailboxes
// drain into their groups, mails refused for good leave, mails that cannot be settled stay, and
// the getmail thread of the built server fetches on its own.
#include <gtest/gtest.h>

#include <string>

#include "news/mail/getmail.h"
#include "news/store/group.h"
#include "runtime/thread.h"
#include "tests/news/dovecot_test_util.h"
#include "tests/news/item_test_util.h"
#include "tests/news/read_fixture.h"

namespace {

std::string mail(const std::string &to, const std::string &subject, const std::string &extra = "") {
  return "From: Sender <sender@example.com>\r\nTo: " + to + "\r\nSubject: " + subject + "\r\n" + extra +
         "\r\nBody of " + subject + ".\r\n.A line with a leading dot.\r\n";
}

class GetmailPop : public zn_item_test::StoreFixture {
 protected:
  void SetUp() override {
    zn_item_test::StoreFixture::SetUp();
    if (!zn_dovecot::installed()) GTEST_SKIP() << "dovecot is not installed (scripts/setup-deps)";
    make_group("mail.test");
    make_group("comp.lang.c");
    make_group("alt.test");
    // Dovecot's own users reach the mail folders.
    chmod(dir_.path().c_str(), 0755);
    ASSERT_TRUE(pop_.prepare(dir_.file("pop"), "box:{PLAIN}b0xpass::::::\n"));
    port_ = zn_dovecot::free_port();
    ASSERT_TRUE(pop_.start(port_)) << pop_.log();
  }
  void TearDown() override {
    pop_.stop();
    zn_item_test::StoreFixture::TearDown();
  }
  int fetch(const std::string &group, const std::string &header = "", const std::string &pass = "b0xpass") {
    getmail_rule rule{};
    snprintf(rule.host, sizeof rule.host, "127.0.0.1:%d", port_);
    snprintf(rule.user, sizeof rule.user, "box");
    snprintf(rule.pass, sizeof rule.pass, "%s", pass.c_str());
    snprintf(rule.group, sizeof rule.group, "%s", group.c_str());
    snprintf(rule.header, sizeof rule.header, "%s", header.c_str());
    return getmail_fetch(&rule);
  }
  int count(const std::string &group) { return zn_item_test::group_count(group); }
  std::string last_head(const std::string &group, std::string *body = nullptr) {
    return zn_item_test::newest_head(group, body);
  }
  zn_dovecot::Server pop_;
  int port_ = 0;
};

TEST_F(GetmailPop, MailboxDrainsIntoTheRuleGroup) {
  for (int i = 1; i <= 3; i++) ASSERT_TRUE(pop_.deliver("box", i, mail("anyone@example.com", "drain " + std::to_string(i))));
  ASSERT_EQ(1, fetch("mail.test")) << log();
  EXPECT_EQ(3, count("mail.test")) << log();
  EXPECT_EQ(0, pop_.count("box")) << log();
  std::string text = log();
  for (const char *line : {"getmail: retr 1, +OK", "getmail: dele 1, +OK", "getmail: dele 3, +OK", "getmail: retr 4, -ERR",
                           "getmail: Finished fetching for user box"})
    EXPECT_NE(std::string::npos, text.find(line)) << line;
  EXPECT_EQ(std::string::npos, text.find("b0xpass")) << "password in the log";
  std::string body;
  std::string head = last_head("mail.test", &body);
  EXPECT_NE(std::string::npos, head.find("Newsgroups: mail.test")) << head;
  EXPECT_NE(std::string::npos, head.find("Subject: drain 3")) << head;
  // The line that came stuffed is read back as it was written.
  EXPECT_NE(std::string::npos, body.find("\r\n..A line with a leading dot.\r\n")) << body;
}

// Refused for good leaves the mailbox; too big stays (said once a pass); a mail seen before is a
// duplicate, not a second article.
TEST_F(GetmailPop, OnlySettledMailsLeaveTheMailbox) {
  std::string big = mail("mail.test@example.com", "too big");
  std::string line(76, 'b');
  while (big.size() < 11000000) big += line + "\r\n";
  ASSERT_TRUE(pop_.deliver("box", 1, mail("comp.lang.c@example.com", "to comp")));
  ASSERT_TRUE(pop_.deliver("box", 2, mail("alt.test@example.com", "outside the rule")));
  ASSERT_TRUE(pop_.deliver("box", 3, big));
  ASSERT_TRUE(pop_.deliver("box", 4, mail("mail.test@example.com", "looped", "X-Gateway-From: " + std::string(nini_host_name()) + "\r\n")));
  ASSERT_TRUE(pop_.deliver("box", 5, mail("mail.test@example.com", "same twice")));
  ASSERT_TRUE(pop_.deliver("box", 6, mail("mail.test@example.com", "same twice")));
  ASSERT_EQ(1, fetch("comp.*,mail.*", "To")) << log();
  EXPECT_EQ(1, count("comp.lang.c"));
  EXPECT_EQ(1, count("mail.test"));
  EXPECT_EQ(0, count("alt.test"));
  EXPECT_EQ(1, pop_.count("box")) << log();
  std::string text = log();
  size_t first = text.find("Message exceeded limit");
  ASSERT_NE(std::string::npos, first) << text;
  EXPECT_EQ(std::string::npos, text.find("Message exceeded limit", first + 1));
  // The next pass meets the big one again, and says so again.
  ASSERT_EQ(1, fetch("comp.*,mail.*", "To")) << log();
  EXPECT_EQ(1, pop_.count("box"));
  text = log();
  first = text.find("Message exceeded limit");
  EXPECT_NE(std::string::npos, text.find("Message exceeded limit", first + 1));
}

// A mail that cannot be written down now stays in the mailbox.
TEST_F(GetmailPop, WriteFailureKeepsTheMail) {
  ASSERT_TRUE(pop_.deliver("box", 1, mail("x@example.com", "kept")));
  std::string spool = work("popin_" + std::to_string(th_thread_id()) + ".tmp");
  ASSERT_EQ(0, mkdir(spool.c_str(), 0700));
  EXPECT_EQ(1, fetch("mail.test")) << log();
  EXPECT_EQ(0, count("mail.test"));
  EXPECT_EQ(1, pop_.count("box")) << log();
  EXPECT_NE(std::string::npos, log().find("getmail: Could not open " + spool)) << log();
  rmdir(spool.c_str());
  EXPECT_EQ(1, fetch("mail.test")) << log();
  EXPECT_EQ(1, count("mail.test"));
  EXPECT_EQ(0, pop_.count("box"));
}

TEST_F(GetmailPop, RefusedLoginOrDeadServerLeavesTheMailbox) {
  ASSERT_TRUE(pop_.deliver("box", 1, mail("x@example.com", "stays")));
  EXPECT_EQ(0, fetch("mail.test", "", "wrong"));
  EXPECT_EQ(1, pop_.count("box"));
  EXPECT_NE(std::string::npos, log().find("getmail: Got (-ERR")) << log();
  pop_.stop();
  EXPECT_EQ(0, fetch("mail.test"));
  EXPECT_NE(std::string::npos, log().find("getmail: Could not open (127.0.0.1:")) << log();
  EXPECT_EQ(0, count("mail.test"));
}

// The built server's getmail thread fetches about ten seconds after start-up and recounts usage
// at once.
TEST(GetmailServer, ThreadDrainsTheMailboxesAfterStartUp) {
  if (!zn_dovecot::installed()) GTEST_SKIP() << "dovecot is not installed (scripts/setup-deps)";
  zn_read_test::ReadHome home;
  ASSERT_TRUE(home.fill());
  zn_test::TempDir popdir(false);
  chmod(popdir.path().c_str(), 0755);
  zn_dovecot::Server pop;
  ASSERT_TRUE(pop.prepare(popdir.file("pop"), "box:{PLAIN}b0xpass::::::\n"));
  int port = zn_dovecot::free_port();
  ASSERT_TRUE(pop.start(port)) << pop.log();
  ASSERT_TRUE(pop.deliver("box", 1, mail("fix.read@example.com", "through the thread")));
  ASSERT_TRUE(home.start("\tg_getmail host=\"127.0.0.1:" + std::to_string(port) +
                         "\" user=box pass=b0xpass header=To group=\"fix.*\"\n\tg_authent_setauto 60\n"));
  EXPECT_TRUE(zn_test::wait_until([&] { return pop.count("box") == 0; }, std::chrono::seconds(60))) << home.log();
  EXPECT_TRUE(home.stop());
  std::string text = home.log();
  EXPECT_NE(std::string::npos, text.find("getmail: Thread started"));
  EXPECT_NE(std::string::npos, text.find("getmail: Success")) << text;
  // The usage recount ran at the first pass (no helper answers here: the search fails).
  EXPECT_NE(std::string::npos, zn_test::read_file(home.file("setused.log")).find("setused: Search")) << text;
}

}  // namespace
