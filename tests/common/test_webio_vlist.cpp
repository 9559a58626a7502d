// The settings list editor over an ini fixture: list pages shown through a template, form bodies
// posted through the real request parser and body reader, each save read back from the ini file.
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/webio.h"
#include "common/webio_vlist.h"
#include "runtime/emsg.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"
#include "runtime/vini.h"
#include "tests/support/zn_test.h"
#include "tests/support/zn_mutex_kinds.h"

namespace {

// Ids under which SetUp registers the settings with vini_add. The tests themselves refer to
// settings by key text such as g_allow.
enum { S_VDOMAIN, S_CLASS, S_ALLOW, S_RULE, S_BANNER, S_HDR };

using zn_test::take;

// Installed by SetUp as the editor's saver. Its answer decides whether a save counts as stored,
// and the text put in why on failure is what the page shows as vlist_message2.
int save_file(char *why, int size) {
  int ok = vini_save_main();
  if (!ok) lib_snprintf(why, size, "Not saved: the store refused the file");
  return ok;
}

// Refuses "bad", holds at "full", changes "lower" to lower case, with a reason for "why".
int check(void *, const char *, const char *value, char *out, char *message, int size) {
  // No message is written here, so the editor has to fall back on its own wording. The same holds
  // for the -1 below, which stands for a limit reached and not for a wrong value.
  if (strcmp(value, "bad") == 0) return 0;
  if (strcmp(value, "full") == 0) return -1;
  if (strcmp(value, "why") == 0) {
    lib_snprintf(message, size, "why is not allowed");
    return 0;
  }
  // An accepted value must be copied to out even when unchanged. When out differs from the input,
  // as with LOWER, the editor reports the value as saved modified.
  lib_snprintf(out, size, "%s", strcmp(value, "LOWER") == 0 ? "lower" : value);
  return 1;
}

// Gives each test a folder of its own with a log, an ini file and the list template. A test calls
// load to set the stored state, then save or show to run one request through the editor, and
// ini_lines to see what reached the file. The settings stay registered across load calls within a
// test, so a test can load several times.
class WebVlist : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(99, g_kinds);
    emsg_set_level("info");
    ASSERT_EQ(1, emsg_set_log_path(dir_.file("news.log").c_str()));
    ini_ = dir_.file("test.ini");
    vini_init(ini_.c_str(), emsg);
    ASSERT_EQ(1, vini_add(S_VDOMAIN, "vdomain name=string", "", VINI_DOMAIN_START | VINI_NOT_CLASS, "domain"));
    ASSERT_EQ(1, vini_add(S_CLASS, "class name=string", "", VINI_CLASS_START, "class"));
    ASSERT_EQ(1, vini_add(S_ALLOW, "g_allow string", "", VINI_MULTI | VINI_NOT_CLASS, "Allowed addresses"));
    // A setting with named parameters is posted as one field per parameter and row, such as
    // name_0, host_0 and max_0. The plain string settings use parameter_0, parameter_1 and so on.
    ASSERT_EQ(1, vini_add(S_RULE, "g_rule name=string host=string max=int", "", VINI_MULTI | VINI_NOT_CLASS, "Rules"));
    // Without VINI_MULTI this setting holds one value, so the editor offers a blank row for it
    // when it is empty and none when it is set.
    ASSERT_EQ(1, vini_add(S_BANNER, "g_banner string", "", VINI_NOT_CLASS, "Banner"));
    ASSERT_EQ(1, vini_add(S_HDR, "g_hdr string", "", VINI_MULTI | VINI_GLOBAL_ONLY | VINI_NOT_CLASS, "Headers"));
    std::filesystem::create_directories(dir_.file("web"));
    ASSERT_TRUE(zn_test::write_file(
        dir_.file("web/vlist.htm"),
        "title=||title|| key=||varname|| P=||P1|| global=||vlist_global||\n"
        "m1=||vlist_message|| m2=||vlist_message2||\n"
        "||begin_list||<||id||:||p1val||:||p2val||:||vlist_new||:||p1||>\n||end_list||\n"));
    web_vlist_set_saver(save_file);
  }
  void TearDown() override {
    // Undoes SetUp in reverse order. The log goes last because the store was given emsg as its
    // reporting function.
    web_vlist_set_saver(nullptr);
    vini_done();
    emsg_set_log_path("");
    emsg_close_all();
  }
  // The first domain's line comes first: the store keeps no table without one.
  void load(const std::string &text) {
    // The ASSERT macros return from the function they stand in, which is why this helper returns
    // void. They end load itself, not the test that called it.
    ASSERT_TRUE(zn_test::write_file(ini_, "vdomain name=\"one\"\n" + text));
    ASSERT_EQ(1, vini_reload());
  }
  // The values of a setting in the ini file as written, in order.
  std::vector<std::string> ini_lines(const std::string &key) {
    std::vector<std::string> found;
    std::string text = zn_test::read_file(ini_);
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      // A last line without a line feed is taken up to the end of the text, and the step at the
      // end of the loop then sets at to the text size, which ends it.
      std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      // On a blank line the search finds nothing and yields npos, so the erase empties the whole
      // line.
      line.erase(0, line.find_first_not_of(" \t"));
      while (!line.empty() && line.back() == ' ') line.pop_back();
      // The space after the key is part of the comparison, so a key that merely begins with the
      // same letters does not match. The whole line is kept, key included, as the expected values
      // are written that way.
      if (line.compare(0, key.size() + 1, key + " ") == 0) found.push_back(line);
      at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return found;
  }
  // A request with a url-encoded body; a shown page goes to out. With cut, the Content-Length
  // promises more than the body holds.
  web_context *post(const std::string &body, std::string *out, bool cut = false) {
    // The caller owns the returned context and frees it with web_context_free. The string behind
    // out must live as long as output may still be written.
    web_context *w = web_context_new();
    web_output_redirect(w, take, out);
    // With cut, a body of 15 bytes is announced as 25, so the reader runs out of input before the
    // promised length.
    std::string head = "POST /admin HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(body.size() + (cut ? 10 : 0)) + "\r\n\r\n";
    EXPECT_EQ(1, web_request_parse(w, head.c_str(), (int)head.size()));
    int offset = 0, remaining = (int)body.size();
    // The body is passed as its own buffer, so it starts at offset 0 and all of it is already
    // there. The -1 means there is no handle to pipe it to.
    web_read_body(w, body.c_str(), &offset, &remaining, -1);
    return w;
  }
  // Posts a save of key and answers the page shown; *saved as the editor said.
  std::string save(const std::string &key, const std::string &fields, int *saved = nullptr, bool cut = false,
                   web_vlist_check_fn fn = nullptr) {
    std::string out;
    // The button's name carries the key, and that is how the editor learns which list is being
    // saved.
    web_context *w = post("cmd_vlist_" + key + "_save=Save&" + fields, &out, cut);
    // Starts at a value that is neither yes nor no, so an editor that leaves the flag alone cannot
    // pass for either.
    int flag = -1;
    // The answer 1 says the request was a save and has been handled, even if nothing was stored.
    // Whether it was stored is told by flag alone.
    EXPECT_EQ(1, web_vlist_save(w, fn, nullptr, 1, nullptr, nullptr, &flag));
    if (saved) *saved = flag;
    web_context_free(&w);
    return out;
  }
  std::string show(const std::string &list, const std::string &fields = "") {
    std::string out;
    web_context *w = post(fields, &out);
    EXPECT_EQ(1, web_vlist_show(w, list.c_str(), 1, nullptr, nullptr));
    web_context_free(&w);
    // Drops the HTTP head, so the tests compare page text only.
    return out.substr(out.find("\r\n\r\n") + 4);
  }
  zn_test::TempDir dir_;
  std::string ini_;
};

using Lines = std::vector<std::string>;

TEST_F(WebVlist, SavedRowsAreReadBackFromTheFile) {
  std::string many;
  for (int k = 0; k < 4; k++) many += "parameter_" + std::to_string(k) + "=v" + std::to_string(k) + "&";
  // Rows 4 to 200 are 197 empty ones, well over the limit of 101, and the four values before them
  // must still be stored.
  for (int k = 4; k <= 200; k++) many += "parameter_" + std::to_string(k) + "=&";
  // Fields missing from the form count as empty rows: rows 1 to 101 use up the limit, so row 150
  // is never reached.
  std::string far = "parameter_0=a&parameter_150=late";
  struct Case {
    const char *what;
    std::string key, fields;
    Lines stored;
    const char *message;  // in the page shown again
  } cases[] = {
      {"an empty row between two is skipped", "g_allow", "parameter_0=a&parameter_1=&parameter_2=b",
       {"g_allow \"a\"", "g_allow \"b\""}, nullptr},
      {"reading stops after 101 empty rows in a row", "g_allow", many,
       {"g_allow \"v0\"", "g_allow \"v1\"", "g_allow \"v2\"", "g_allow \"v3\""}, nullptr},
      {"a row past 101 empty ones is not read", "g_allow", far, {"g_allow \"a\""}, nullptr},
      {"named parameters", "g_rule", "name_0=one&host_0=h1&max_0=5&name_1=two&host_1=h2&max_1=",
       {"g_rule name=\"one\" host=\"h1\" max=\"5\"", "g_rule name=\"two\" host=\"h2\" max=\"\""}, nullptr},
      {"a required parameter left empty drops that row only", "g_rule",
       "vlist_required=host,max&name_0=one&host_0=h1&max_0=5&name_1=two&host_1=&max_1=6&name_2=three&host_2=h3&max_2=7",
       {"g_rule name=\"one\" host=\"h1\" max=\"5\"", "g_rule name=\"three\" host=\"h3\" max=\"7\""}, nullptr},
      {"a double quote is refused and named", "g_allow", "parameter_0=a&parameter_1=b%22c&parameter_2=d",
       {"g_allow \"a\"", "g_allow \"d\""}, "Value(s) holding a double quote or a line break not saved: parameter_1"},
      {"a line feed is refused", "g_rule", "name_0=x&host_0=a%0Ab&max_0=1", {}, "host_1"},
      {"a global-only list", "g_hdr", "parameter_0=X-One&parameter_1=X-Two", {"g_hdr \"X-One\"", "g_hdr \"X-Two\""},
       nullptr},
  };
  // Replaces the message of the line feed case, which is found by its position. Inserting or
  // removing a case above it means changing this index.
  cases[6].message = "holding a double quote or a line break not saved: host_0";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts with old rows in the lists, since a save replaces the whole list. In the
    // line feed case the single posted row is refused, so the old g_rule line must be gone as
    // well.
    load("g_allow \"old1\"\ng_allow \"old2\"\ng_rule name=\"r\" host=\"h\" max=\"1\"\ng_banner \"hi\"\ng_hdr \"X-Old\"\n");
    int saved = -1;
    std::string page = save(c.key, c.fields, &saved);
    // The flag is 1 even when some rows were refused; it speaks for the save as a whole.
    EXPECT_EQ(1, saved);
    EXPECT_EQ(c.stored, ini_lines(c.key));
    EXPECT_EQ(Lines{"g_banner \"hi\""}, ini_lines("g_banner")) << "other settings stay";
    if (c.message) {
      EXPECT_NE(std::string::npos, page.find(c.message)) << page;
    }
  }
}

TEST_F(WebVlist, TheCheckFunction) {
  struct Case {
    const char *what;
    std::string fields;
    Lines stored;
    // The texts use the template's layout to prove a message empty: "m1= " matches when nothing
    // stands between the equals sign and the space before m2, and "m2=\n" when the line ends at
    // once.
    const char *m1, *m2;
  } cases[] = {
      {"-1 for the third row: the limit text", "parameter_0=a&parameter_1=b&parameter_2=full&parameter_3=c",
       {"g_allow \"a\"", "g_allow \"b\"", "g_allow \"c\""}, "m1= ", "m2=Limit reached, some value(s) not saved"},
      {"0 without a reason", "parameter_0=bad&parameter_1=b", {"g_allow \"b\""}, "m1= ",
       "m2=Some value(s) incorrect and not saved"},
      {"0 with a reason", "parameter_0=why&parameter_1=b", {"g_allow \"b\""}, "m1= ", "m2=why is not allowed"},
      {"a value changed by the check", "parameter_0=LOWER", {"g_allow \"lower\""}, "m1=Some value(s) saved modified",
       "m2=\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    load("g_allow \"old\"\n");
    std::string page = save("g_allow", c.fields, nullptr, false, check);
    // In the first case the row after the -1 is still stored, so reaching the limit refuses one
    // value and does not end the reading.
    EXPECT_EQ(c.stored, ini_lines("g_allow"));
    EXPECT_NE(std::string::npos, page.find(c.m1)) << page;
    EXPECT_NE(std::string::npos, page.find(c.m2)) << page;
  }
}

TEST_F(WebVlist, SavesThatStoreNothing) {
  const std::string ini = "g_allow \"kept\"\n";
  // A domain of -1.
  load(ini);
  int saved = -1;
  std::string page = save("g_allow", "domainid=-1&parameter_0=new", &saved);
  EXPECT_EQ(0, saved);
  EXPECT_NE(std::string::npos, page.find("m2=Invalid domain")) << page;
  EXPECT_EQ(Lines{"g_allow \"kept\""}, ini_lines("g_allow"));
  // A cut body: nothing cleared, nothing stored.
  page = save("g_allow", "parameter_0=new", &saved, true);
  // This 0 comes from the second call, because save sets the flag afresh each time.
  EXPECT_EQ(0, saved);
  EXPECT_NE(std::string::npos, page.find("m2=The form arrived incomplete, nothing was saved")) << page;
  EXPECT_EQ(Lines{"g_allow \"kept\""}, ini_lines("g_allow"));
  // No save button: not a save at all.
  std::string out;
  web_context *w = post("parameter_0=new", &out);
  // Answering 0 leaves the request to the caller, so no page may have been written either.
  EXPECT_EQ(0, web_vlist_save(w, nullptr, nullptr, 1, nullptr, nullptr, &saved));
  web_context_free(&w);
  EXPECT_TRUE(out.empty());
  // An image button counts.
  page = save("g_allow", "cmd_vlist_g_allow_save.x=3&parameter_0=img", &saved);
  EXPECT_EQ(Lines{"g_allow \"img\""}, ini_lines("g_allow"));
}

TEST_F(WebVlist, ASaveTheStoreRefusesIsShownAsNotSaved) {
  ASSERT_TRUE(zn_test::write_file(dir_.file("more.ini"), "g_banner \"from include\"\n"));
  // The include line is what makes vini_save_main refuse here; the posted row itself is fine.
  load("g_allow \"kept\"\ninclude " + dir_.file("more.ini") + "\n");
  std::string before = zn_test::read_file(ini_);
  int saved = -1;
  std::string page = save("g_allow", "parameter_0=new", &saved);
  EXPECT_EQ(0, saved);
  EXPECT_NE(std::string::npos, page.find("m2=Not saved: the store refused the file")) << page;
  // Compares the complete file text, so a partial write would show too.
  EXPECT_EQ(before, zn_test::read_file(ini_));
}

TEST_F(WebVlist, ThePageShowsStoredRowsThenBlankOnes) {
  load("g_allow \"10.0.0.9\"\ng_allow \"9.1.1.1\"\ng_allow \"10.0.0.1\"\n"
       "g_rule name=\"b\" host=\"hb\" max=\"2\"\ng_rule name=\"a\" host=\"ha\" max=\"1\"\n");
  struct Case {
    const char *what;
    std::string list, fields;
    std::string rows;
  } cases[] = {
      {"stored order", "vlist_g_allow", "",
       "<0:10.0.0.9:::parameter>\n<1:9.1.1.1:::parameter>\n<2:10.0.0.1:::parameter>\n"
       "<3:::true:parameter>\n<4:::true:parameter>\n"},
      {"text order with stored positions as ids", "vlist_g_allow", "vlist_sort=true&vlist_isip=false",
       "<2:10.0.0.1:::parameter>\n<0:10.0.0.9:::parameter>\n<1:9.1.1.1:::parameter>\n"
       "<3:::true:parameter>\n<4:::true:parameter>\n"},
      {"numeric order by the leading number", "vlist_g_allow", "vlist_sort=yes&vlist_isip=yes",
       "<1:9.1.1.1:::parameter>\n<0:10.0.0.9:::parameter>\n<2:10.0.0.1:::parameter>\n"
       "<3:::true:parameter>\n<4:::true:parameter>\n"},
      {"named parameters", "vlist_g_rule", "vlist_sort=true",
       "<1:a:ha::name>\n<0:b:hb::name>\n<2:::true:name>\n<3:::true:name>\n"},
      {"a single value that is empty: one blank row with id 1", "vlist_g_banner", "", "<1:::true:parameter>\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string page = show(c.list, c.fields);
    // Looks for the first row after the message line. A failed search gives npos, and adding 1
    // turns that into 0, which the next check catches.
    size_t rows = page.find("\n<", page.find("m2=")) + 1;
    ASSERT_NE(0u, rows) << page;
    // The last row's line feed and the one after end_list form an empty line, which marks the end
    // of the rows. The + 1 keeps the last row's own line feed.
    EXPECT_EQ(c.rows, page.substr(rows, page.find("\n\n", rows) + 1 - rows)) << page;
  }
  std::string page = show("vlist_g_rule");
  // The title is the description given to vini_add, and P1 is the first parameter's name with a
  // capital letter, while p1 in the rows keeps it as registered.
  EXPECT_NE(std::string::npos, page.find("title=Rules key=g_rule P=Name global=false")) << page;
  EXPECT_NE(std::string::npos, show("vlist_g_hdr").find("global=true"));
  load("g_banner \"set\"\n");
  // A new row prints its mark followed by a colon, so this text cannot match the global= field,
  // which ends its line.
  EXPECT_EQ(std::string::npos, show("vlist_g_banner").find("true:")) << "a set single value has no blank row";
  std::string out;
  web_context *w = post("", &out);
  EXPECT_EQ(0, web_vlist_show(w, "vlist_g_nothing", 1, nullptr, nullptr));
  web_context_free(&w);
}

TEST_F(WebVlist, ClassSet) {
  // Loaded once for all cases, so they build on each other: the two refused ones expect the value
  // that the negative domain case stored. Their order matters.
  load("");
  struct Case {
    const char *what;
    std::string fields;
    int answer;
    Lines stored;
  } cases[] = {
      {"backslashes become slashes", "g_banner=a%5Cb", 1, {"g_banner \"a/b\""}},
      {"a negative domain counts as 0", "domainid=-4&g_banner=neg", 1, {"g_banner \"neg\""}},
      {"a double quote is refused", "g_banner=a%22b", 0, {"g_banner \"neg\""}},
      {"a line feed is refused", "g_banner=a%0Ab", 0, {"g_banner \"neg\""}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    web_context *w = post(c.fields, &out);
    EXPECT_EQ(c.answer, web_class_set(w, "g_banner"));
    web_context_free(&w);
    // Saving after a refusal as well writes out what the store now holds, which shows that the
    // refused value did not get into it.
    ASSERT_EQ(1, vini_save_main());
    EXPECT_EQ(c.stored, ini_lines("g_banner")) << zn_test::read_file(ini_);
  }
}

}  // namespace
