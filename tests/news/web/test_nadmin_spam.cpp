// The simple filter rules: saving and adding them through a session's form, the generated block
// of the mail filter file beside the operator's own lines, and the stored test message, in a
// throw-away home.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/webio.h"
#include "news/link/mlink.h"
#include "news/web/nadmin_spam.h"
#include "runtime/mutex.h"
#include "tests/support/zn_settings.h"
#include "tests/support/zn_test.h"

namespace {

class Spam : public ::testing::Test {
 protected:
  void SetUp() override {
    mutex_init();
    zn_settings::up(home_.file("zarvonews.ini"));
    ASSERT_TRUE(zn_settings::load(home_.file("zarvonews.ini"), "global_settings\n\tg_home \"" + home_.path() + "\"\n"));
    ASSERT_EQ(1, mlink_new(&m_));
    ASSERT_NE(nullptr, mlink_web(m_));
    as_admin();
  }
  void TearDown() override {
    mlink_free(&m_);
    zn_settings::down();
  }
  void form(const std::vector<std::pair<std::string, std::string>> &fields) {
    for (const auto &f : fields) web_form_set(mlink_web(m_), f.first.c_str(), f.second.c_str());
  }
  std::string file(const char *name) { return zn_test::read_file(home_.file(name)); }
  // The request the router lets act: a signed-in administrator's POST.
  void as_admin(int signed_in = 1, int method = WEB_METHOD_POST) {
    mlink_web(m_)->authorised = signed_in;
    mlink_web(m_)->method = method;
  }

  zn_test::TempDir home_;  // entered: the home folder of the files
  mlink *m_ = nullptr;
};

const char *const k_begin = "# BEGIN_AUTO Generated section do NOT EDIT this bit\n";
const char *const k_end = "# END_AUTO Generated section do NOT EDIT this bit\n";

TEST_F(Spam, SavedRulesReplaceTheGeneratedBlockAndKeepTheRest) {
  ASSERT_TRUE(zn_test::write_file(home_.file("mfilter.rul"),
                                  std::string("# mine before\n# old BEGIN_AUTO marker\nif (old) delete\n# END_AUTO old\n# mine after\n")));
  form({{"header_0", "Subject"}, {"contains_0", "buy now"}, {"action_0", "Delete"}, {"to_0", ""},
        {"header_3", "From"}, {"contains_3", "spam@x.test"}, {"action_3", "MOVE"}, {"to_3", "junk"}});
  EXPECT_EQ(1, nadmin_spamlist_save(m_));
  EXPECT_EQ("Subject|buy now|Delete||\nFrom|spam@x.test|MOVE|junk|\n", file("simple.dat"));
  EXPECT_EQ(std::string("# mine before\n") + k_begin + "if (isin(\"Subject\",\"buy now\")) delete \"\"\n" +
                "if (isin(\"From\",\"spam@x.test\")) move \"junk\"\n" + k_end + "# mine after\n",
            file("mfilter.rul"));
  EXPECT_FALSE(zn_test::file_exists(home_.file("mfilter.rul_new")));
  EXPECT_FALSE(zn_test::file_exists(home_.file("simple.dat_new")));
}

TEST_F(Spam, AddedRuleIsAppendedAndAFileWithoutMarkersGetsTheBlockAtItsEnd) {
  ASSERT_TRUE(zn_test::write_file(home_.file("simple.dat"), "Subject|three|fields\nFrom|a@b|Delete|x|\n"));
  ASSERT_TRUE(zn_test::write_file(home_.file("mfilter.rul"), "# only mine\nif (x) keep\n"));
  form({{"header", "Subject"}, {"contains", "win"}, {"action", "Copy"}, {"to", "archive"}});
  EXPECT_EQ(1, nadmin_spamlist_add(m_));
  EXPECT_EQ("Subject|three|fields\nFrom|a@b|Delete|x|\nSubject|win|Copy|archive|\n", file("simple.dat"));
  // The three-field line makes no rule.
  EXPECT_EQ(std::string("# only mine\nif (x) keep\n") + k_begin + "if (isin(\"From\",\"a@b\")) delete \"x\"\n" +
                "if (isin(\"Subject\",\"win\")) copy \"archive\"\n" + k_end,
            file("mfilter.rul"));
}

TEST_F(Spam, FieldsThatWouldBreakARuleAreRefusedAndNothingChanges) {
  ASSERT_TRUE(zn_test::write_file(home_.file("simple.dat"), "From|a@b|Delete|x|\n"));
  struct Case {
    const char *field, *value;
  } cases[] = {{"contains", "say \"hi\""}, {"to", "a|b"}, {"header", "Subject\r\nFrom"}, {"action", "delete\n"}};
  for (const Case &c : cases) {
    web_context_reset(mlink_web(m_));
    as_admin();
    form({{"header", "Subject"}, {"contains", "x"}, {"action", "Delete"}, {"to", "y"}, {c.field, c.value}});
    EXPECT_EQ(0, nadmin_spamlist_add(m_)) << c.field;
    web_context_reset(mlink_web(m_));
    as_admin();
    form({{"header_0", "Subject"}, {"contains_0", "x"}, {"action_0", "Delete"}, {"to_0", "y"},
          {std::string(c.field) + "_0", c.value}});
    EXPECT_EQ(0, nadmin_spamlist_save(m_)) << c.field;
    EXPECT_EQ("From|a@b|Delete|x|\n", file("simple.dat")) << c.field;
    EXPECT_FALSE(zn_test::file_exists(home_.file("mfilter.rul"))) << c.field;
  }
}

TEST_F(Spam, OnlyASignedInAdministratorsPostChangesTheRules) {
  ASSERT_TRUE(zn_test::write_file(home_.file("simple.dat"), "From|a@b|Delete|x|\n"));
  struct Case {
    int signed_in, method;
  } cases[] = {{0, WEB_METHOD_POST}, {1, WEB_METHOD_GET}, {1, WEB_METHOD_OTHER}};
  for (const Case &c : cases) {
    web_context_reset(mlink_web(m_));
    as_admin(c.signed_in, c.method);
    form({{"header", "Subject"}, {"contains", "x"}, {"action", "Delete"}, {"to", "y"}, {"header_0", "Subject"},
          {"contains_0", "x"}, {"action_0", "Delete"}, {"to_0", "y"}});
    EXPECT_EQ(0, nadmin_spamlist_add(m_)) << c.signed_in << " " << c.method;
    EXPECT_EQ(0, nadmin_spamlist_save(m_)) << c.signed_in << " " << c.method;
    EXPECT_EQ("From|a@b|Delete|x|\n", file("simple.dat"));
    EXPECT_FALSE(zn_test::file_exists(home_.file("mfilter.rul")));
  }
}

TEST_F(Spam, WithoutTheRuleFileTheOldBlockGoes) {
  ASSERT_TRUE(zn_test::write_file(home_.file("mfilter.rul"), std::string("a\n") + k_begin + "old\n" + k_end + "b\n"));
  EXPECT_EQ(1, nadmin_mfilter_rebuild());
  EXPECT_EQ("a\nb\n", file("mfilter.rul"));
}

TEST_F(Spam, TheTestMessageKeepsWholeLinesOnly) {
  form({{"message", "From: a@b\r\nSubject: testing\r\n\r\ntext\r\nno line end"}});
  EXPECT_EQ(1, nadmin_mfilter_test(m_, ""));
  EXPECT_EQ("From: a@b\nSubject: testing\n\ntext\n", file("mfilter.test"));
}

}  // namespace
