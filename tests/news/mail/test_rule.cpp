// E-mail posting rules with their file, over a real group table.
#include <gtest/gtest.h>

#include <string>

#include "news/mail/rule.h"
#include "news/store/group.h"
#include "tests/news/item_test_util.h"

namespace {

// Runs the rule functions against a fresh store with two groups, checking both what they return
// and the text of erule.rul. The functions take no handle, so the rules are state shared by the
// whole test program. Group names are made in mixed case and looked up in lower case.
class Rule : public zn_item_test::StoreFixture {
 protected:
  void SetUp() override {
    zn_item_test::StoreFixture::SetUp();
    a_ = make_group("Rule.One");
    b_ = make_group("rule.two");
  }
  void TearDown() override {
    // Rules go while the groups and the home folder still exist. A pair the test did not add
    // returns 0 and does no harm; a new test that adds another pair must list it here.
    rule_remove("rule.one", "ann");
    rule_remove("rule.one", "bob");
    rule_remove("rule.two", "ann");
    rule_remove("rule.two", "cy");
    zn_item_test::StoreFixture::TearDown();
  }
  std::string file() { return zn_test::read_file(dir_.path() + "/erule.rul"); }
  int a_ = -1, b_ = -1;
};

TEST_F(Rule, OneRulePerGroupAndUserFollowedByTheFile) {
  char err[RULE_TEXT_SIZE] = "", dest[RULE_TEXT_SIZE] = "";
  EXPECT_EQ(1, rule_add("rule.one", "ann", "ann@example.com", 100, 1, err));
  EXPECT_EQ(1, rule_add("rule.one", "bob", "bob@example.com", 101, 1, err));
  EXPECT_EQ("rule.one|ann|ann@example.com|100|\nrule.one|bob|bob@example.com|101|\n", file());
  // The user is matched without regard to case, so ANN replaces the rule of ann instead of adding
  // a third one.
  EXPECT_EQ(1, rule_add("rule.one", "ANN", "new@example.com", 102, 1, err));
  std::string text = file();
  EXPECT_EQ(std::string::npos, text.find("ann@example.com")) << text;
  EXPECT_NE(std::string::npos, text.find("rule.one|ANN|new@example.com|102|\n"));
  EXPECT_EQ(1, rule_find("rule.one", "ann", dest));
  EXPECT_STREQ("new@example.com", dest);

  EXPECT_EQ(0, rule_add("no.group", "ann", "x@y", 1, 1, err));
  EXPECT_STREQ("No such group (no.group)", err);
  // A bar would shift the fields and a line break would begin a second rule in the file. Each
  // value is tried as user and as address, and eve must leave no trace.
  for (const char *bad : {"a|b", "a\r\nrule.one|x|y|1|", "a\nb"}) {
    EXPECT_EQ(0, rule_add("rule.one", bad, "x@y", 1, 1, err)) << bad;
    EXPECT_EQ(0, rule_add("rule.one", "eve", bad, 1, 1, err)) << bad;
  }
  EXPECT_EQ(std::string::npos, file().find("eve"));

  EXPECT_EQ(1, rule_remove("rule.one", "bob"));
  EXPECT_EQ(0, rule_remove("rule.one", "bob"));
  EXPECT_EQ(0, rule_find("rule.one", "bob", dest));
  // The rewrite spells the group as the table does, newest rule first in its chain.
  EXPECT_EQ("Rule.One|ANN|new@example.com|102|\n", file());
}

TEST_F(Rule, DestinationsOfCrosspostedGroupsAreListedOnce) {
  char err[RULE_TEXT_SIZE];
  rule_add("rule.one", "ann", "ann@example.com", 1, 1, err);
  rule_add("rule.two", "ann", "ann@example.com", 1, 1, err);
  rule_add("rule.two", "cy", "cy@example.com", 1, 1, err);
  // Must start null, because the second call adds to the list of the first. Three rules with two
  // different addresses give two entries.
  rule_list *list = nullptr;
  rule_list_for_group(a_, &list);
  rule_list_for_group(b_, &list);
  int n = 0;
  for (rule_list *e = list; e; e = e->next) n++;
  EXPECT_EQ(2, n);
  rule_list_free(&list);
  EXPECT_EQ(nullptr, list);

  EXPECT_EQ(1, rule_sender_allowed("<ann@example.com>"));
  EXPECT_EQ(1, rule_sender_allowed("CY@example.com"));
  EXPECT_EQ(0, rule_sender_allowed("ann@other.org"));
  reconfigure("\tg_hide_allow \"*@trusted.org\"\n");
  EXPECT_EQ(1, rule_sender_allowed("<x@trusted.org>"));
}

TEST_F(Rule, LoadSkipsShortLinesAndCountsUnknownGroups) {
  ASSERT_TRUE(zn_test::write_file(dir_.path() + "/erule.rul",
                                  "rule.one|ann|a1@x|5|\nrule.one|ann|a2@x|6|\nshort|line|\nno.group|z|z@x|7|\n"));
  EXPECT_EQ(1, rule_load());
  // Two lines for ann and one for the unknown group make 3; the line with two fields is left out.
  // The count is therefore not the number of rules in force.
  EXPECT_EQ(3, rules_count());
  char dest[RULE_TEXT_SIZE];
  EXPECT_EQ(1, rule_find("rule.one", "ann", dest));
  EXPECT_STREQ("a2@x", dest) << "a later line replaces the earlier rule";
  EXPECT_NE(std::string::npos, file().find("short|line|")) << "the file is not rewritten while it is read";
}

// A subscription made while the server runs counts at once: without it the articles of a server
// that started with no rules were never captured for mailing.
TEST_F(Rule, RulesAddedWhileRunningCount) {
  ASSERT_TRUE(zn_test::write_file(dir_.path() + "/erule.rul", ""));
  EXPECT_EQ(1, rule_load());
  EXPECT_EQ(0, rules_count()) << "a server that starts with no rules";
  char err[RULE_TEXT_SIZE] = "";
  ASSERT_EQ(1, rule_add("rule.one", "ann", "ann@example.com", 1, 1, err)) << err;
  EXPECT_EQ(1, rules_count());
}

}  // namespace
