// The user token: the helper's reply grammar, attributes, group names and copies.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string.h>

#include <string>
#include <vector>

#include "common/utoken.h"
#include "runtime/emsg.h"
#include "runtime/lib_strlist.h"
#include "runtime/mutex.h"
#include "tests/support/zn_test.h"
#include "tests/support/zn_mutex_kinds.h"

namespace {

using zn_test::numbered;

// Fixture around one token: t_ starts null, a test fills it through user_load_utoken or
// utoken_new, and TearDown frees it. The log goes to a file in dir_ at debug level, so a test can
// read back why a reply was refused.
class Utoken : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running, but TearDown still runs, so it
    // has to cope with a null t_.
    ASSERT_EQ(g_kinds, 99);
    emsg_set_level("debug");
    ASSERT_EQ(1, emsg_set_log_path(dir_.file("news.log").c_str()));
  }
  void TearDown() override {
    utoken_free(&t_);
    // The log is detached and closed here because dir_ is a member and is destroyed after
    // TearDown.
    emsg_set_log_path("");
    emsg_close_all();
  }
  std::string log() {
    emsg_flush_all();
    return zn_test::read_file(dir_.file("news.log"));
  }
  std::string attrs() {
    // buf is not initialised, so this relies on utoken_attrs_text to terminate it. t_ must hold a
    // token.
    char buf[2000];
    utoken_attrs_text(t_, buf, sizeof buf);
    return buf;
  }
  std::vector<std::string> groups() {
    std::vector<std::string> v;
    // Walks from the head, so the newest group comes first; a null t_ gives an empty vector.
    for (strlist *g = t_ ? t_->groups : nullptr; g; g = g->next) v.push_back(g->text);
    return v;
  }

  zn_test::TempDir dir_;
  utoken *t_ = nullptr;
};

std::vector<std::string> split(const std::string &text, int max = UTOKEN_MAX_WORDS) {
  std::vector<char> copy(text.begin(), text.end());
  // The parser gets a writable, terminated copy and one slot more than max. The words become
  // std::string while that copy is still alive, since the returned pointers may point into it.
  copy.push_back(0);
  std::vector<char *> words((size_t)max + 1);
  int n = user_split_words(copy.data(), words.data(), max);
  return std::vector<std::string>(words.begin(), words.begin() + n);
}

}  // namespace

// A quote holds blanks when it opens a word or follows '=', and it stays part of the word. Without
// a closing quote the word runs to the end of the text.
TEST(UserSplitWords, QuotesAfterEqualsOrAtTheStartHoldBlanks) {
  struct Case {
    const char *text;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"a b\tc", {"a", "b", "c"}},
      {"  a   b  ", {"a", "b"}},
      {"x=\"one two\" y", {"x=\"one two\"", "y"}},
      {"\"lead quote\" z", {"\"lead quote\"", "z"}},
      // A quote in the middle of a word is plain, so the blank after it splits.
      {"ab\"c d\"", {"ab\"c", "d\""}},
      {"n=\"open ended", {"n=\"open ended"}},
      {"a=\"x\" b=\"y z\"\tc=\"\"", {"a=\"x\"", "b=\"y z\"", "c=\"\""}},
  };
  for (const Case &c : cases) EXPECT_EQ(split(c.text), c.words) << c.text;
}

// 150 words go in and 99 come out, w0 to w98; the surplus is dropped without an error. A smaller
// max cuts the same way.
TEST(UserSplitWords, StopsAtTheWordLimit) {
  std::string text;
  for (int i = 0; i < 150; i++) text += numbered("w", i) + " ";
  std::vector<std::string> w = split(text);
  ASSERT_EQ(w.size(), 99u);
  EXPECT_EQ(w.back(), "w98");
  EXPECT_EQ(split("a b c", 2).size(), 2u);
}

// The reply is status, name, drop path, a number, then attributes. The word "config" stands for no
// path, so droppath stays empty. The groups value is both kept as an attribute and split into the
// group list.
TEST_F(Utoken, DocumentedExample) {
  ASSERT_EQ(1, user_load_utoken(&t_, "example.com", "bob", "bob@example.com",
                                "+OK bob config 0 groups=\"staff, news\" newsquota=\"100mb\""));
  ASSERT_NE(t_, nullptr);
  EXPECT_STREQ("", utoken_get(t_, "droppath"));
  EXPECT_STREQ("staff, news", utoken_get(t_, "groups"));
  EXPECT_STREQ("100mb", utoken_get(t_, "newsquota"));
  EXPECT_EQ(attrs(), "newsquota=\"100mb\" groups=\"staff, news\"");  // newest first
  EXPECT_EQ(groups(), (std::vector<std::string>{"news", "staff"}));
  EXPECT_STREQ("bob", t_->login);
  EXPECT_STREQ("bob@example.com", t_->full);
  EXPECT_STREQ("example.com", t_->domain);
  EXPECT_EQ(0, t_->system_logon);
}

TEST_F(Utoken, RefusedReplies) {
  struct Case {
    const char *reply;
    const char *logged;
  } cases[] = {
      {"+OK bob", "Spawned login illegal response (+OK bob)"},
      {"+OK bob /drop", "Spawned login illegal response (+OK bob /drop)"},
      {"+DATA", "Spawned login illegal SEARCH response (+DATA)"},
      {"-ERR bob login failed", "user_load_utoken unknown (-ERR) response (-ERR bob login failed)"},
      {"+ok bob config 0", "user_load_utoken unknown (+ok)"},
      {"", nullptr},
      {"   ", nullptr},
  };
  for (const Case &c : cases) {
    // A fresh pointer for each case shows that a refusal leaves it null rather than half filled.
    utoken *t = nullptr;
    EXPECT_EQ(0, user_load_utoken(&t, "", "bob", nullptr, c.reply)) << c.reply;
    EXPECT_EQ(t, nullptr) << c.reply;
    if (c.logged) {
      // The log grows over the cases. The closing parenthesis in the expected text keeps "(+OK
      // bob)" from matching the line for "(+OK bob /drop)".
      EXPECT_NE(log().find(c.logged), std::string::npos) << c.reply;
    }
  }
}

TEST_F(Utoken, FourPlainWordsGiveTheDropPathOnly) {
  ASSERT_EQ(1, user_load_utoken(&t_, nullptr, nullptr, nullptr, "+OK carol /var/drop/carol 0"));
  EXPECT_EQ(attrs(), "droppath=\"/var/drop/carol\"");
  EXPECT_TRUE(groups().empty());
  EXPECT_STREQ("carol", t_->login);  // no login name given: the reply's name word
  EXPECT_STREQ("carol", t_->full);
  EXPECT_STREQ("", t_->domain);
}

// An attribute needs a name, '=' and a value in closed quotes. plain=value, bare, the nameless
// ="x" and the unclosed noend therefore set nothing, yet the reply as a whole is accepted.
TEST_F(Utoken, AttributeWordsThatAreNotQuotedSetNothing) {
  ASSERT_EQ(1, user_load_utoken(&t_, "", "u", "u",
                                "+OK u config 0 plain=value bare space=\"a b\" =\"x\" empty=\"\" noend=\"abc"));
  EXPECT_STREQ("", utoken_get(t_, "plain"));
  EXPECT_STREQ("", utoken_get(t_, "bare"));
  EXPECT_STREQ("a b", utoken_get(t_, "space"));
  EXPECT_STREQ("", utoken_get(t_, "empty"));
  // utoken_get returns "" for a missing name as well as for an empty value; the full text shows
  // that empty was really set.
  EXPECT_EQ(attrs(), "empty=\"\" space=\"a b\"");
}

TEST_F(Utoken, LaterValueReplacesEarlierAndNamesAreCaseSensitive) {
  ASSERT_EQ(1, user_load_utoken(&t_, "", "u", "u", "+OK u config 0 a=\"1\" A=\"2\" a=\"3\""));
  EXPECT_STREQ("3", utoken_get(t_, "a"));
  EXPECT_STREQ("2", utoken_get(t_, "A"));
  // The new value goes into the old entry: a stays behind A, although a="3" came last.
  EXPECT_EQ(attrs(), "A=\"2\" a=\"3\"");
}

TEST_F(Utoken, DataReplyReadsAttributesFromTheThirdWord) {
  ASSERT_EQ(1, user_load_utoken(&t_, "", nullptr, nullptr, "+DATA dave x=\"1\" Groups=\"Admin Web\""));
  EXPECT_STREQ("dave", t_->login);
  EXPECT_STREQ("1", utoken_get(t_, "x"));
  EXPECT_EQ(groups(), (std::vector<std::string>{"web", "admin"}));  // the Groups spelling, lower-cased
}

// A realuser without '@' takes the part of the login from '@' on. One with its own domain, or a
// login without any, is left as it is.
TEST_F(Utoken, RealUserTakesTheLoginDomain) {
  struct Case {
    const char *login;
    const char *reply;
    const char *realuser;
  } cases[] = {
      {"fred@example.com", "+OK fred config 0 realuser=\"bob\"", "bob@example.com"},
      {"fred@example.com", "+OK fred config 0 realuser=\"bob@other.org\"", "bob@other.org"},
      {"fred", "+OK fred config 0 realuser=\"bob\"", "bob"},
      {"fred@example.com", "+OK fred config 0", ""},
  };
  for (const Case &c : cases) {
    utoken *t = nullptr;
    ASSERT_EQ(1, user_load_utoken(&t, "", c.login, c.login, c.reply));
    EXPECT_STREQ(c.realuser, utoken_get(t, "realuser")) << c.reply;
    utoken_free(&t);
  }
}

TEST_F(Utoken, GroupsValueIsSplitIntoAtMostAHundredNames) {
  std::string value;
  for (int i = 0; i < 120; i++) {
    // Separators alternate between blank plus tab and a comma. The reply comes to about 590
    // characters, below the read limit, so it is the limit on names that stops at g99.
    value += i % 2 ? "," : " \t";
    value += numbered("G", i);
  }
  std::string reply = "+OK u config 0 groups=\"" + value + "\" Groups=\"ignored\"";
  ASSERT_EQ(1, user_load_utoken(&t_, "", "u", "u", reply.c_str()));
  std::vector<std::string> g = groups();
  ASSERT_EQ(g.size(), 100u);
  EXPECT_EQ(g.front(), "g99");
  EXPECT_EQ(g.back(), "g0");
}

TEST_F(Utoken, LongRepliesAreCutNotRefused) {
  std::string reply = "+OK u config 0 big=\"" + std::string(2000, 'x') + "\"";
  // The closing quote falls beyond the 999 characters read, so the attribute is not closed.
  ASSERT_EQ(1, user_load_utoken(&t_, "", "u", "u", reply.c_str()));
  EXPECT_STREQ("", utoken_get(t_, "big"));
  utoken_free(&t_);
  // 20 characters before the value, 900 in it and the closing quote make 921, which fits in the
  // 999 read.
  std::string fits = "+OK u config 0 big=\"" + std::string(900, 'y') + "\"";
  ASSERT_EQ(1, user_load_utoken(&t_, "", "u", "u", fits.c_str()));
  EXPECT_EQ(strlen(utoken_get(t_, "big")), 900u);
}

TEST_F(Utoken, AccessorsOnMissingArguments) {
  EXPECT_STREQ("", utoken_get(nullptr, "x"));
  ASSERT_EQ(1, utoken_new(&t_, nullptr, nullptr, nullptr));
  EXPECT_STREQ("", utoken_get(t_, nullptr));
  EXPECT_STREQ("", utoken_get(t_, "missing"));
  EXPECT_EQ(0, utoken_set(nullptr, "a", "b"));
  EXPECT_EQ(0, utoken_set(t_, nullptr, "b"));
  EXPECT_EQ(0, utoken_set(t_, "a", nullptr));
  EXPECT_EQ(0, utoken_attrs_text(nullptr, nullptr, 10));
  EXPECT_EQ(1, utoken_set(t_, "a", "b"));
  EXPECT_STREQ("b", utoken_get(t_, "a"));
  utoken *none = nullptr;
  EXPECT_EQ(1, utoken_free(&none));
  EXPECT_EQ(1, utoken_delete(nullptr));
}

TEST_F(Utoken, AttributeTextIsCutAtTheBufferSize) {
  ASSERT_EQ(1, utoken_new(&t_, "", "u", "u"));
  utoken_set(t_, "first", "1");
  utoken_set(t_, "second", "22");
  char buf[64];
  EXPECT_EQ(utoken_attrs_text(t_, buf, sizeof buf), (int)strlen("second=\"22\" first=\"1\""));
  EXPECT_STREQ(buf, "second=\"22\" first=\"1\"");
  char small[10];
  // The result is the number of characters stored, not the 21 of the full text: nine plus the
  // terminator fill the ten bytes, even in the middle of a value.
  EXPECT_EQ(utoken_attrs_text(t_, small, sizeof small), 9);
  EXPECT_STREQ(small, "second=\"2");
}

TEST_F(Utoken, CopyKeepsEverythingButTheLogonMark) {
  ASSERT_EQ(1, user_load_utoken(&t_, "d.org", "bob", "bob@d.org", "+OK bob /drop 0 groups=\"a,b\" q=\"5\""));
  // Set by hand to show that the mark is not copied and that freeing the copy does not clear it
  // here.
  t_->system_logon = 1;
  STRLIST_ADD(&t_->access_groups, "extra", 1);
  STRLIST_ADD(&t_->access_groups, "more", 1);
  utoken *copy = nullptr;
  ASSERT_EQ(1, utoken_new(&copy, nullptr, nullptr, nullptr));
  ASSERT_EQ(1, utoken_copy(copy, t_));
  EXPECT_EQ(0, copy->system_logon);
  EXPECT_STREQ("bob", copy->login);
  EXPECT_STREQ("bob@d.org", copy->full);
  EXPECT_STREQ("d.org", copy->domain);
  char a[500], b[500];
  utoken_attrs_text(t_, a, sizeof a);
  utoken_attrs_text(copy, b, sizeof b);
  EXPECT_STREQ(a, b);
  ASSERT_NE(copy->groups, nullptr);
  EXPECT_STREQ("b", copy->groups->text);
  EXPECT_STREQ("a", copy->groups->next->text);
  ASSERT_NE(copy->access_groups, nullptr);
  EXPECT_STREQ("extra", copy->access_groups->text);
  EXPECT_STREQ("more", copy->access_groups->next->text);
  // Closing and freeing the copy leaves the first token whole.
  utoken_free(&copy);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(1, t_->system_logon);
  EXPECT_STREQ("5", utoken_get(t_, "q"));
  EXPECT_TRUE(utoken_has_group(t_, "a"));
  // Copying from nothing leaves the target as it is.
  utoken *empty = nullptr;
  utoken_new(&empty, "x", "y", "z");
  EXPECT_EQ(1, utoken_copy(empty, nullptr));
  EXPECT_STREQ("y", empty->login);
  // Closing the handle clears the logon mark and leaves the attributes readable.
  utoken_close_handle(&t_);
  EXPECT_EQ(0, t_->system_logon);
  EXPECT_STREQ("5", utoken_get(t_, "q"));
  utoken_free(&empty);
}
