// Mail into groups on the whole store in a temporary home: article files posted whole or refused
// whole, and the conversion of friendly and hostile mails into articles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "news/getmail.h"
#include "news/hist.h"
#include "news/nini.h"
#include "tests/news/item_test_util.h"

namespace {

// A store with three groups made afresh for each test. The helpers write the input to a file,
// because the code under test takes a path, and read the result back through the history.
class Getmail : public zn_item_test::StoreFixture {
 protected:
  void SetUp() override {
    zn_item_test::StoreFixture::SetUp();
    make_group("mail.test");
    make_group("comp.lang.c");
    make_group("alt.test");
  }
  // Writes under the fixture's directory and replaces a file of the same name. A failed write
  // marks the test as failed but still returns the path.
  std::string file(const std::string &name, const std::string &text) {
    std::string path = dir_.path() + "/" + name;
    EXPECT_TRUE(zn_test::write_file(path, text));
    return path;
  }
  // The stored head of an id; "" when it was not stored.
  std::string stored(const std::string &id, std::string *body = nullptr, int *gid = nullptr) {
    // An id whose history entry has a number below 1 counts as not stored too. In both cases body
    // and gid keep what the caller had in them.
    int g = -1, number = -1;
    if (!hist_lookup(id.c_str(), &g, &number, 0) || number < 1) return "";
    if (gid) *gid = g;
    if (body) *body = zn_item_test::read_body(g, number).text;
    return zn_item_test::read_head(g, number);
  }
  // The articles stored in a group.
  int count(const std::string &group) {
    int low = 0, high = 0, n = 0;
    group_range(group_find(group.c_str()), &low, &high, &n);
    return n;
  }
  int convert(const std::string &mail, const std::string &group, const std::string &header, std::string *reason,
              const std::string &user = "mailbox") {
    // The rule starts zeroed, so the fields not set here stay zero, and snprintf cuts a text that
    // is too long for its field. The fate is returned as it comes and the reason is copied out
    // only if the caller asks for it.
    getmail_rule rule{};
    snprintf(rule.group, sizeof rule.group, "%s", group.c_str());
    snprintf(rule.header, sizeof rule.header, "%s", header.c_str());
    snprintf(rule.user, sizeof rule.user, "%s", user.c_str());
    std::string path = file("popin_test.tmp", mail);
    char why[GETMAIL_TEXT] = "";
    int fate = getmail_convert(&rule, path.c_str(), why);
    if (reason) *reason = why;
    return fate;
  }
};

// The id appears in the subject and the body as well as in its own header, so a test can tell
// which article it reads back.
std::string article(const std::string &id, const std::string &group = "mail.test") {
  return "From: Poster <poster@example.com>\r\nNewsgroups: " + group + "\r\nSubject: file " + id +
         "\r\nMessage-ID: " + id + "\r\n\r\nbody of " + id + "\r\n";
}

// The given id is only a fallback. The first article has its own, so the given one must stay
// unused, which also leaves it free for the second article.
TEST_F(Getmail, ArticleFileIsPostedWithItsOwnOrTheGivenId) {
  char reason[GETMAIL_TEXT] = "";
  std::string path = file("a1.txt", article("<a1@example.com>"));
  ASSERT_EQ(1, getmail_post_item(path.c_str(), "mailbox", "<given@example.com>", reason)) << reason;
  std::string body;
  std::string head = stored("<a1@example.com>", &body);
  EXPECT_NE(std::string::npos, head.find("Subject: file <a1@example.com>")) << head;
  EXPECT_NE(std::string::npos, body.find("body of <a1@example.com>"));
  EXPECT_EQ("", stored("<given@example.com>"));

  // Without a Message-ID the given one names it.
  std::string none = "From: p@example.com\r\nNewsgroups: mail.test\r\nSubject: no id\r\n\r\ntext\r\n";
  path = file("a2.txt", none);
  ASSERT_EQ(1, getmail_post_item(path.c_str(), "", "<given@example.com>", reason)) << reason;
  EXPECT_NE(std::string::npos, stored("<given@example.com>").find("Subject: no id"));
}

TEST_F(Getmail, ArticleFileRefusalsTellWhetherToTryAgain) {
  struct row {
    const char *name;
    std::string text;  // "" for a missing file
    int retry;
    const char *reason;
  };
  // The filler alone is as long as the limit, so the whole file exceeds it by the length of the
  // small article in front.
  std::string big = article("<big@example.com>");
  big += std::string(GETMAIL_MAIL_MAX, 'x');
  const row rows[] = {
      {"missing", "", 1, "Could not open"},
      {"too big", big, 0, "Message exceeded limit"},
      {"unknown group", article("<nogroup@example.com>", "no.such.group"), 0, ""},
      {"no newsgroups", "From: p@example.com\r\nSubject: x\r\n\r\nx\r\n", 0, "Newsgroups"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string path = r.text.empty() ? dir_.path() + "/missing.txt" : file("r.txt", r.text);
    char reason[GETMAIL_TEXT] = "";
    // Neither expected value is -1, so a refusal that leaves retry unset fails the comparison
    // below.
    int retry = -1;
    EXPECT_EQ(0, getmail_post_item(path.c_str(), "mailbox", "<r@example.com>", reason, &retry));
    EXPECT_EQ(r.retry, retry);
    EXPECT_NE(std::string::npos, std::string(reason).find(r.reason)) << reason;
    EXPECT_NE("No reason defined yet", std::string(reason));
  }
  // Nothing of the big one went in, not even a cut head and body.
  EXPECT_EQ("", stored("<big@example.com>"));
  // Covers the whole table: no refused row may leave an article in the group.
  EXPECT_EQ(0, count("mail.test"));
}

TEST_F(Getmail, ArticleFileAtTheLimitIsTakenWhole) {
  std::string text = article("<edge@example.com>");
  // Each filler line is 72 bytes with its CR LF. They are added while a whole one fits, which
  // leaves a gap of 0 to 71 bytes for the last append to fill exactly.
  std::string line(70, 'y');
  line += "\r\n";
  while (text.size() + line.size() <= (size_t)GETMAIL_MAIL_MAX) text += line;
  text.append((size_t)GETMAIL_MAIL_MAX - text.size(), 'z');
  ASSERT_EQ((size_t)GETMAIL_MAIL_MAX, text.size());
  std::string path = file("edge.txt", text);
  char reason[GETMAIL_TEXT] = "";
  reconfigure("\tg_msg_max \"20mb\"\n");
  ASSERT_EQ(1, getmail_post_item(path.c_str(), "mailbox", "", reason)) << reason;
  std::string body;
  stored("<edge@example.com>", &body);
  // The limit counts the whole file, but only the body is read back. The head with its blank line
  // takes 126 bytes here, well inside the margin of 1000.
  EXPECT_GT(body.size(), (size_t)GETMAIL_MAIL_MAX - 1000);
}

}  // namespace
