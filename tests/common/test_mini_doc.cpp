// The settings help page built from a source page and a small table: what is shown, the related
// links, the source page's own documentation and the failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/mini_doc.h"
#include "tests/support/zn_test.h"

namespace {

using zn_test::read_file;
using zn_test::write_file;

// Five rows: two documented global rows, one without help, one hidden, one domain row.
const mini_doc_row k_rows[] = {
    {"g_log string", "Log file", "g_log \"news.log\"", "g_log !g_log_date.", "Where the log goes."},
    {"g_log_date bool", "Dated log names", "", "", "Log names carry the date."},
    {"g_log_level string", "Log level", "", ":log", ""},
    {"g_secret string", "Secret", "", ":log", "hide"},
    {"vdomain name=string", "Start a domain", "", "g_log_level.", "Starts a domain section."},
};
constexpr int k_count = 5;

const char *const k_first = "<a name=\"g_this_is_the_first_setting_dont_add_anything_before_this\"></a>\n";
const char *const k_last = "<a name=\"g_this_is_the_last_setting_dont_add_anything_after_this\"></a>\n";

using zn_test::has;

class MiniDoc : public ::testing::Test {
 protected:
  // Builds dst from a source page of head, area and tail; the console output is in out_.
  int make(const std::string &area, const std::string &tail = "<p>tail</p>\n", const char *companion = "domain.htm",
           const mini_doc_row *rows = k_rows, int count = k_count) {
    write_file(src_, "<html><p>head</p>\n" + std::string(k_first) + area + k_last + tail);
    ::testing::internal::CaptureStdout();
    int rc = mini_doc_make(rows, count, src_.c_str(), dst_.c_str(), companion);
    out_ = ::testing::internal::GetCapturedStdout();
    page_ = read_file(dst_);
    return rc;
  }
  zn_test::TempDir dir_;
  std::string src_ = dir_.file("global_source.htm");
  std::string dst_ = dir_.file("global.htm");
  std::string out_, page_;
};

TEST_F(MiniDoc, GlobalPageShowsTheTableInNameOrder) {
  ASSERT_EQ(make(""), 1) << out_;
  // The head and tail come from the source page; the marker lines do not.
  EXPECT_EQ(page_.rfind("<html><p>head</p>\n", 0), 0u) << page_;
  EXPECT_TRUE(has(page_, "<p>tail</p>\n")) << page_;
  EXPECT_FALSE(has(page_, "g_this_is_")) << page_;
  EXPECT_TRUE(has(page_,
                  "<h4> <font face=\"Arial, Helvetica, sans-serif\"><a NAME=\"g_log\"></a>g_log - Log file</font></h4>"
                  "<p><font face=\"Arial, Helvetica, sans-serif\">Where the log goes.</font></p>\n"
                  "<p>Syntax: g_log string</p>\n<p>Example: g_log \"news.log\"</p>\n"))
      << page_;
  size_t log = page_.find("NAME=\"g_log\""), date = page_.find("NAME=\"g_log_date\""),
         level = page_.find("NAME=\"g_log_level\"");
  ASSERT_NE(level, std::string::npos) << page_;
  EXPECT_LT(log, date);
  EXPECT_LT(date, level);
  // Hidden and domain rows stay off a global page.
  EXPECT_FALSE(has(page_, "g_secret")) << page_;
  EXPECT_FALSE(has(page_, "vdomain")) << page_;
  EXPECT_TRUE(has(out_, "Found 0 settings in src file, 2 documented in ini-file. 2 total\n")) << out_;
}

TEST_F(MiniDoc, UndocumentedRowGetsAWarningAndTheStandardSentence) {
  ASSERT_EQ(make(""), 1);
  EXPECT_TRUE(has(out_, "WARNING: Setting g_log_level not documented\n")) << out_;
  EXPECT_TRUE(has(out_, "1 settings not documented\n")) << out_;
  EXPECT_TRUE(has(page_, "g_log_level - Log level</font></h4><p><font face=\"Arial, Helvetica, sans-serif\">"
                         "This setting has no further documentation currently available</font></p>"))
      << page_;
}

TEST_F(MiniDoc, RelatedSettingsByNameGroupAndExclusion) {
  ASSERT_EQ(make(""), 1);
  // "g_log" takes every name holding it; "!g_log_date." takes one back out; itself never.
  EXPECT_TRUE(has(page_, "<p>See also: <a href=\"#g_log_level\">g_log_level</a></p>\n")) << page_;
  // The ":log" group holds g_log_level and the hidden g_secret: a link to a hidden row would lead
  // nowhere, so g_log_level has no "See also" at all.
  size_t level = page_.find("NAME=\"g_log_level\"");
  EXPECT_EQ(page_.find("See also", level), std::string::npos) << page_;
}

TEST_F(MiniDoc, DomainPageLinksGlobalSettingsOnTheCompanionPage) {
  ASSERT_EQ(make("", "<p>tail</p>\n", "global.htm"), 1) << out_;
  EXPECT_TRUE(has(page_, "vdomain - Start a domain")) << page_;
  EXPECT_TRUE(has(page_, "<p>See also: <a href=\"global.htm#g_log_level\">g_log_level</a></p>")) << page_;
  EXPECT_FALSE(has(page_, "NAME=\"g_log\"")) << page_;
}

TEST_F(MiniDoc, SourcePageTextWinsOverTheTable) {
  ASSERT_EQ(make("<a name=\"g_log_date\"></a><p>Own words on dates.</p>\n<p>More.</p>\n"), 1) << out_;
  EXPECT_TRUE(has(out_, "ERROR - setting g_log_date documented in both ini file and " + src_ +
                            " (or possibly twice in doc file)\n"))
      << out_;
  EXPECT_TRUE(has(page_, "<a name=\"g_log_date\"></a><p>Own words on dates.</p>\n<p>More.</p>\n\n"
                         "<p>Syntax: g_log_date bool</p>"))
      << page_;
  EXPECT_FALSE(has(page_, "Log names carry the date.")) << page_;
  EXPECT_TRUE(has(out_, "Found 1 settings in src file")) << out_;
}

TEST_F(MiniDoc, AnchorsOutsideTheAreaMarkTheirSettingAtOnce) {
  // A second anchor on a head line and every anchor of the tail: documented by the page itself.
  write_file(src_, "<p>head <a name=\"g_intro\"></a><a name=\"g_log\"></a></p>\n" + std::string(k_first) + k_last +
                       "<a name=\"g_log_date\"></a><p>dates here</p>\n");
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(mini_doc_make(k_rows, k_count, src_.c_str(), dst_.c_str(), "domain.htm"), 1);
  out_ = ::testing::internal::GetCapturedStdout();
  page_ = read_file(dst_);
  EXPECT_FALSE(has(page_, "Where the log goes.")) << page_;
  EXPECT_FALSE(has(page_, "Log names carry the date.")) << page_;
  EXPECT_TRUE(has(page_, "<p>dates here</p>")) << page_;
  EXPECT_TRUE(has(page_, "NAME=\"g_log_level\"")) << page_;
}

TEST_F(MiniDoc, FailuresEndTheRunWithoutAPage) {
  struct Case {
    std::string src;  // source page text; empty: no source page at all
    std::string dst;
    std::string said;
  };
  std::string head = "<p>h</p>\n" + std::string(k_first);
  write_file(dir_.file("plain"), "x");
  for (const Case &c : {
           Case{"", dst_, "ERROR: Can't read [" + src_ + "]\n"},
           Case{head + "<a name=\"g_nope\"></a>\n" + k_last, dst_,
                "ERROR - unknown setting in doc file (" + src_ + ") (g_nope)\n"},
           Case{head + "<a name=\"g_log\"></a><a name=\"g_bad\"></a>\n" + k_last, dst_,
                "ERROR - unknown setting (g_bad)\n"},
           Case{head + k_last, dir_.file("plain/global.htm"), "ERROR: Can't write to [" + dir_.file("plain/global.htm") + "]\n"},
       }) {
    remove(src_.c_str());
    remove(dst_.c_str());
    if (!c.src.empty()) write_file(src_, c.src);
    ::testing::internal::CaptureStdout();
    int rc = mini_doc_make(k_rows, k_count, src_.c_str(), c.dst.c_str(), "domain.htm");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0) << c.said;
    EXPECT_TRUE(has(out, c.said)) << out;
    EXPECT_FALSE(zn_test::file_exists(c.dst)) << c.said;
  }
}

TEST_F(MiniDoc, ManyRelatedSettingsAreWarnedOfButStillLinked) {
  std::vector<std::string> keys;
  for (int i = 0; i < 17; i++) keys.push_back("g_many" + std::to_string(i) + " int");
  std::vector<mini_doc_row> rows;
  for (const std::string &k : keys) rows.push_back({k.c_str(), "d", "", "g_many", "h"});
  ASSERT_EQ(make("", "", "domain.htm", rows.data(), (int)rows.size()), 1);
  EXPECT_TRUE(has(out_, "WARNING: There are 16 related settings for g_many0 - that seems excessive\n")) << out_;
  EXPECT_TRUE(has(page_, "<a href=\"#g_many16\">g_many16</a></p>")) << page_;
}

}  // namespace
