// The page template engine: variable expansion, conditional sections, blocks with callbacks and
// missing templates, rendered from real files into a real stream.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "runtime/emsg.h"
#include "runtime/mutex.h"
#include "runtime/tpl.h"
#include "tests/support/zn_test.h"

namespace {

using zn_test::read_file;
using zn_test::write_file;

// Each test renders templates from a fresh temporary folder into a capture file and compares the
// text that lands there. The fixture points the engine at both, and show() writes a page, renders
// it and reads the capture back. That file is never emptied within a test, so a second show() also
// returns what the first one wrote. The two callbacks log the block text they are given in
// g_blocks, which tells a test what the engine collected apart from what it printed.
FILE *g_capture = nullptr;
std::vector<std::string> g_blocks;

// Repeats its block for three rows.
int rows_callback(const char *text) {
  g_blocks.push_back(text);
  for (const char *row : {"one", "two", "three"}) {
    // The block arrives with its markers still in it, so setting "row" and expanding again gives a
    // new line each time: "<li>||row||</li>" becomes one, two, then three.
    tpl_set("row", row);
    char out[1000];
    tpl_expand(text, out, sizeof out);
    // Written to the same stream the engine uses, so the rows fall between the text before and
    // after the block.
    fputs(out, g_capture);
  }
  return 1;
}

// Prints nothing and marks its entry with "raw:", so a test can tell which callback ran.
int raw_callback(const char *text) {
  g_blocks.push_back(std::string("raw:") + text);
  return 1;
}

class Tpl : public ::testing::Test {
 protected:
  void SetUp() override {
    mutex_init();
    tpl_free_all();
    tpl_set_dir(dir.path().c_str());
    g_capture = fopen(dir.file("out.txt").c_str(), "w+");
    ASSERT_NE(g_capture, nullptr);
    tpl_set_output(g_capture);
    g_blocks.clear();
    // Callbacks are registered once per process while the fixture is built anew for each test.
    // They have to outlast tpl_free_all(), and registering again would use up entries that
    // CallbackLimit counts on.
    static bool registered = false;
    if (!registered) {
      ASSERT_EQ(tpl_add_callback("rows", rows_callback), 1);
      ASSERT_EQ(tpl_add_callback("raw", raw_callback), 1);
      registered = true;
    }
  }
  void TearDown() override {
    // The engine must let go of the stream before it is closed.
    tpl_reset_output();
    fclose(g_capture);
    g_capture = nullptr;
    tpl_free_all();
  }
  std::string output() {
    // The file is read back by its path, so text still in the stdio buffer would be missing
    // without the flush.
    fflush(g_capture);
    return read_file(dir.file("out.txt"));
  }
  std::string show(const std::string &text) {
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(write_file(dir.file("page.htm"), text));
    EXPECT_EQ(tpl_show("page.htm"), 1);
    return output();
  }
  zn_test::TempDir dir;
};

TEST_F(Tpl, Variables) {
  // A name that was never set reads as an empty string, not as null.
  EXPECT_STREQ(tpl_get("nothing"), "");
  EXPECT_EQ(tpl_set("a", "1"), 1);
  tpl_set("b", "2");
  tpl_set("a", "3");
  EXPECT_STREQ(tpl_get("a"), "3");
  EXPECT_STREQ(tpl_get("A"), "");  // names are exact
  tpl_checked("c", 1);
  EXPECT_STREQ(tpl_get("c"), "checked");
  tpl_checked("c", 0);
  EXPECT_STREQ(tpl_get("c"), "");
  tpl_free_all();
  EXPECT_STREQ(tpl_get("b"), "");
}

TEST_F(Tpl, Expand) {
  tpl_set("a", "x");
  tpl_set("v", "xyz1");
  struct Case {
    const char *src;
    // Counts the terminator: "abcdef" with 5 keeps 4 characters. "ab" and "xyz1" need 2 + 4 + 1 =
    // 7, so with 6 the value is dropped whole, not cut.
    int size;
    const char *out;
  } cases[] = {
      {"[||a||]", 100, "[x]"},
      {"[||never||]", 100, "[]"},
      {"a||b", 100, "a|b"},          // an unmatched marker loses one '|'
      {"|x|", 100, "|x|"},
      {"abcdef", 5, "abcd"},
      {"ab||v||cd", 6, "ab"},        // the value does not fit: it and all after it are dropped
      {"ab||v||cd", 7, "abxyz1"},    // it fits, the rest does not
      {"ab||v||cd", 9, "abxyz1cd"},
      {"||a||||a||", 100, "xx"},
      {"", 1, ""},
      {"abc", 1, ""},
  };
  for (const Case &c : cases) {
    char out[100];
    // Filler that makes a missing terminator show up in the comparison.
    memset(out, '#', sizeof out);
    EXPECT_EQ(tpl_expand(c.src, out, c.size), 1);
    EXPECT_STREQ(out, c.out) << c.src << " size " << c.size;
  }
}

TEST_F(Tpl, PlainTextAndMarkersOnTheirOwnOrInsideTags) {
  tpl_set("name", "World");
  tpl_set("title", "Hi");
  EXPECT_EQ(show("<h1>||title||</h1>\nHello ||name||, ||name||!\n|| odd | bars\n"),
            "<h1>Hi</h1>\nHello World, World!\n| odd | bars\n");  // a lone "||" loses one bar
}

TEST_F(Tpl, ConditionalSections) {
  tpl_set("yes", "1");
  EXPECT_EQ(show("a\n||ifdef||yes||\nshown\n||else||\nnot shown\n||endif||\nb\n"), "a\nshown\nb\n");
}

TEST_F(Tpl, ElseOfAnUnsetVariable) {
  EXPECT_EQ(show("||ifdef||unset||\nfirst\n||else||\nsecond\n||endif||\n"), "second\n");
}

TEST_F(Tpl, NestedSectionsInsideASkippedOne) {
  tpl_set("inner", "1");
  // The inner section's endif must not end the skipped outer one: C stays hidden although "inner"
  // is set, and only D is past both.
  EXPECT_EQ(show("||ifdef||outer||\nA\n||ifdef||inner||\nB\n||endif||\nC\n||endif||\nD\n"), "D\n");
  // The leading "D\n" is still there from the first page. Only " y " is dropped, and the blanks
  // around the markers stay, hence the double spaces.
  EXPECT_EQ(show("||ifdef||inner|| x ||ifdef||outer|| y ||endif|| z ||endif|| w\n"), "D\n x  z  w\n");
}

TEST_F(Tpl, BlockRunsItsCallbackWithTheRawText) {
  // A value set beforehand would appear in g_blocks if the engine expanded variables before
  // calling back. Conditions are settled while collecting, variables are not.
  tpl_set("row", "unused");
  tpl_set("show", "1");
  std::string out = show(
      "<ul>\n||begin_rows\n<li>||row||</li>\n||ifdef||hide||\nhidden\n||endif||\n||ifdef||show||\nkept\n||endif||\n"
      "||end_rows\n</ul>\n");
  ASSERT_EQ(g_blocks.size(), 1u);
  EXPECT_EQ(g_blocks[0], "<li>||row||</li>\nkept\n");  // only the shown section is collected
  EXPECT_EQ(out, "<ul>\n<li>one</li>\nkept\n<li>two</li>\nkept\n<li>three</li>\nkept\n</ul>\n");
}

TEST_F(Tpl, CallbackChosenByPrefix) {
  // The name after "end_" picks the callback, not the one after "begin_": "rawdata" starts with
  // the registered "raw".
  show("||begin_x\nbody\n||end_rawdata\n");
  ASSERT_EQ(g_blocks.size(), 1u);
  EXPECT_EQ(g_blocks[0], "raw:body\n");
}

TEST_F(Tpl, UnknownCallbackAndStrayEnd) {
  // An end without a begin prints nothing. For an unknown name the message takes the place of the
  // block, and the name in it still carries its line end.
  std::string out = show("||end_rows\nbefore\n||begin_x\ninside\n||end_nobody\nafter\n");
  EXPECT_EQ(out, "before\nUnknown callback function used, panic (nobody\n)\nafter\n");
  EXPECT_TRUE(g_blocks.empty());
}

TEST_F(Tpl, BlockOverflowDropsPieces) {
  EXPECT_EQ(tpl_piece("||begin_raw"), 1);
  std::string chunk(10000, 'k');
  EXPECT_EQ(tpl_piece(chunk.c_str()), 1);
  EXPECT_EQ(tpl_piece(chunk.c_str()), 1);
  EXPECT_EQ(tpl_piece(chunk.c_str()), 1);
  EXPECT_EQ(tpl_piece(chunk.c_str()), 0);  // 40,000 would not fit
  // A refused piece does not close the block: the 30,000 characters collected so far stay, and a
  // shorter piece is still taken.
  EXPECT_EQ(tpl_piece("tail"), 1);
  EXPECT_EQ(tpl_piece("||end_raw"), 1);
  ASSERT_EQ(g_blocks.size(), 1u);
  EXPECT_EQ(g_blocks[0], "raw:" + std::string(30000, 'k') + "tail");
  EXPECT_EQ(output(), "");
}

TEST_F(Tpl, MissingTemplate) {
  std::string path = dir.file("absent.htm");
  // A missing file still answers 1, and the reply on the stream is the only sign of it.
  EXPECT_EQ(tpl_show("absent.htm"), 1);
  EXPECT_EQ(output(), "HTTP/1.0 550 Sorry, no such template (" + path + ")\r\n\r\nNo such template (" + path + ")\r\n");
}

TEST_F(Tpl, PathAndFolder) {
  char buf[TPL_PATH_SIZE];
  tpl_set_dir("/srv/templates");
  EXPECT_STREQ(tpl_path(buf, "a.htm"), "/srv/templates/a.htm");
  tpl_set_dir(std::string(300, 'd').c_str());
  // The folder is cut to 199 characters, and the file name is still added whole.
  EXPECT_EQ(std::string(tpl_path(buf, "a.htm")), std::string(199, 'd') + "/a.htm");
}

TEST_F(Tpl, ErrorPage) {
  ASSERT_EQ(emsg_set_log_path(dir.file("news.log").c_str()), 1);
  // tpl_error() renders this page from the template folder, with the formatted message in the
  // variable "error". The same message also goes to the log.
  ASSERT_TRUE(write_file(dir.file("error.htm"), "<p>Error: ||error||</p>\n"));
  EXPECT_EQ(tpl_error("bad %s %d", "thing", 7), 1);
  EXPECT_STREQ(tpl_get("error"), "bad thing 7");
  EXPECT_EQ(output(), "<p>Error: bad thing 7</p>\n");
  emsg_flush_all();
  EXPECT_NE(read_file(dir.file("news.log")).find("bad thing 7"), std::string::npos);
  emsg_set_log_path("");
  emsg_close_all();
}

TEST_F(Tpl, VeryLongLinesAndPieces) {
  // Longer than the work buffer: cut into pieces of 79,999 characters, each expanded into at
  // most 79,998.
  std::string text(100000, 'w');
  // The first piece loses one character, 79,998 of 79,999, and the remaining 20,001 come through
  // whole: 99,999.
  tpl_line(text.c_str());
  std::string out = output();
  EXPECT_EQ(out, std::string(99999, 'w'));
  std::string piece = "||" + std::string(90000, 'p');
  tpl_line(piece.c_str());
  out = output();
  EXPECT_EQ(out.size(), 99999u + 90001u);  // the unmatched marker loses one bar
  // A long line in a file is read in pieces of 998 characters.
  tpl_set("v", "V");
  // The second piece starts at character 998 and holds 502 letters and the whole marker, so the
  // variable is still expanded.
  std::string line = std::string(1500, 'a') + "||v||\n";
  std::string shown = show(line);
  EXPECT_EQ(shown.substr(out.size()), std::string(1500, 'a') + "V\n");
}

TEST_F(Tpl, CallbackLimit) {
  int added = 0;
  for (int i = 0; i < 200; i++) added += tpl_add_callback(("cb" + std::to_string(i)).c_str(), raw_callback);
  // The fixture already holds two entries. Each success adds 1 and each refusal 0, so the sum is
  // the number of entries that were free.
  EXPECT_EQ(added, TPL_CALLBACKS - 2);
  EXPECT_EQ(tpl_add_callback("more", raw_callback), 0);
}

}  // namespace
