// The template engine and its directives in process: template files written to a throw-away
// template folder, shown with the page's output redirected into a string, byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/webio.h"
#include "runtime/emsg.h"
#include "runtime/lib_strlist.h"
#include "runtime/mutex.h"
#include "tests/support/zn_test.h"
#include "tests/support/zn_mutex_kinds.h"

namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// Equal texts; a long one that differs is shown around its first difference only.
::testing::AssertionResult same(const std::string &expected, const std::string &got) {
  // The usual case costs one compare; the steps below matter just for texts that differ.
  if (expected == got) return ::testing::AssertionSuccess();
  if (expected.size() + got.size() < 600)
    return ::testing::AssertionFailure() << "expected [" << expected << "]\n     got [" << got << "]";
  // The scan ends at the first differing byte or at the end of the shorter text, so when one text
  // is the start of the other, at equals the shorter length.
  size_t at = 0;
  while (at < expected.size() && at < got.size() && expected[at] == got[at]) at++;
  // Backs up 40 bytes for context, or to the start when there are fewer: a difference at 100 shows
  // bytes 60 to 139. As from never exceeds at, and at never exceeds either size, neither substr
  // below can throw.
  size_t from = at < 40 ? 0 : at - 40;
  return ::testing::AssertionFailure() << "sizes " << expected.size() << " and " << got.size() << ", first difference at "
                                       << at << ": expected [" << expected.substr(from, 80) << "] got ["
                                       << got.substr(from, 80) << "]";
}

// One row of a table test, filled by position, so the order of the fields is part of how the
// tables are written. A row without variables still needs its {} before the expected text.
struct Case {
  const char *what;
  std::string text;      // the template t.txt
  Vars vars;
  std::string expected;  // the bytes shown
};

// Gives every test its own folder, log file and context. The context hands its output to take,
// which appends to out_. Within one test the context lives on from one show to the next, so
// whatever show does not reset carries over.
class WebTpl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(g_kinds, 99);
    // The localtime and localdate rows expect fixed UTC texts, such as 01:01:01 UTC for 3661.
    // tzset makes the C library read the changed TZ.
    setenv("TZ", "UTC", 1);
    tzset();
    emsg_set_level("debug");
    // The log goes to the same file that log() reads back, inside this test's own folder, so
    // messages of other tests cannot satisfy a search.
    ASSERT_EQ(1, emsg_set_log_path(dir_.file("news.log").c_str()));
    std::filesystem::create_directories(dir_.file("web"));
    w_ = web_context_new();
    // WebTplList replaces this argument, because its callbacks read it as the address of a context
    // pointer, which the fixture's own address is not.
    w_->callback_arg = this;
    web_output_redirect(w_, take, &out_);
  }
  // The log file lies inside dir_, which goes away with the fixture after this method, so the log
  // is closed and its path cleared first.
  void TearDown() override {
    web_context_free(&w_);
    web_log_close();
    emsg_set_log_path("");
    emsg_close_all();
  }
  // Static, because the redirect takes a plain function and passes &out_ back as data. Appending
  // by length keeps zero bytes, and returning len reports the whole piece as taken.
  static int take(void *data, const char *bytes, int len) {
    ((std::string *)data)->append(bytes, (size_t)len);
    return len;
  }
  // The name may hold a sub-folder, as sub/in.txt does; the missing folders are made first. A
  // failed ASSERT here leaves this helper alone, and the calling test goes on with its failure
  // recorded.
  void write(const std::string &name, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(dir_.file("web/" + name)).parent_path());
    ASSERT_TRUE(zn_test::write_file(dir_.file("web/" + name), text));
  }
  // Shows t.txt holding text with the variables set on a fresh request.
  std::string show(const std::string &text, const Vars &vars = {}, web_callback_fn cb = nullptr) {
    // The reset has to come before the variables are set, since it starts the request afresh.
    web_context_reset(w_);
    // Some rows end with a conditional still open or cut off in the middle. Zeroing the levels by
    // hand keeps such a row from hiding the text of the next one.
    w_->if_level = w_->skipping = w_->skip_depth = w_->include_depth = 0;
    for (const auto &v : vars) web_var_set(w_, v.first.c_str(), v.second.c_str());
    // Always the same file name, which the expected messages quote, as in "in t.txt:1".
    write("t.txt", text);
    out_.clear();
    web_show_template(w_, "t.txt", cb);
    return out_;
  }
  // Uses EXPECT, so a failing row is reported under its name and the rest still run. The rows
  // share one context and run in order.
  void run_table(const std::vector<Case> &cases, web_callback_fn cb = nullptr) {
    for (const Case &c : cases) EXPECT_TRUE(same(c.expected, show(c.text, c.vars, cb))) << c.what;
  }
  // Flushes first so that messages still buffered reach the file. The result is the whole log
  // since SetUp, so a search also finds what earlier shows in the same test wrote.
  std::string log() {
    emsg_flush_all();
    return zn_test::read_file(dir_.file("news.log"));
  }
  zn_test::TempDir dir_;
  web_context *w_ = nullptr;
  std::string out_;
};

// ---- Markers and names ----

TEST_F(WebTpl, MarkersAndNames) {
  // Set outside the request, so the reset at the start of each show does not remove it: the rows
  // on g run after several resets and still see it.
  web_global_var_set("g", "global");
  // Two bars open a name unless a blank, a tab or a parenthesis follows; then they stay text, as
  // does a pair that is never closed. Of three bars the first is text, so |||x|| with x as 5 gives
  // |5. The name bar is the way to show a pair itself. alternate has no value as a variable, but
  // ifdef sees it set, unset and set again on three tests in a row.
  run_table({
      {"a variable", "Hello ||user||!\n", {{"user", "Ann"}}, "Hello Ann!\n"},
      {"an unknown variable", "[||nosuchvar||]\n", {}, "[]\n"},
      {"bar", "||bar||\n", {}, "||\n"},
      {"a lone pair between blanks", "a || b\n", {}, "a || b\n"},
      {"a pair before a tab", "a||\tb||\n", {}, "a||\tb||\n"},
      {"a pair before a parenthesis", "||(x)||\n", {{"x", "1"}}, "||(x)||\n"},
      {"an unclosed pair", "a||x\n", {{"x", "1"}}, "a||x\n"},
      {"three bars", "|||x||\n", {{"x", "5"}}, "|5\n"},
      {"a lone bar", "a|b\n", {}, "a|b\n"},
      {"two names in one segment", "||a||-||b||\n", {{"a", "1"}, {"b", "2"}}, "1-2\n"},
      {"a global variable", "||g||\n", {}, "global\n"},
      {"a request variable before the global", "||g||\n", {{"g", "mine"}}, "mine\n"},
      {"an empty request variable hides the global", "[||g||]\n", {{"g", ""}}, "[]\n"},
      {"_checked reads true in any case", "||opt_checked||\n", {{"opt", "TRUE"}}, "checked\n"},
      {"_checked of another word", "[||opt_checked||]\n", {{"opt", "yes"}}, "[]\n"},
      {"_selected", "||opt_selected||\n", {{"opt", "true"}}, "selected\n"},
      {"a set _checked variable wins", "||opt_checked||\n", {{"opt", "true"}, {"opt_checked", "x"}}, "x\n"},
      {"alternate is no value between markers", "[||alternate||]\n", {}, "[]\n"},
      {"alternate flips where it is tested",
       "||ifdef||alternate||T||else||F||endif||\n||ifdef||alternate||T||else||F||endif||\n"
       "||ifdef||alternate||T||else||F||endif||\n",
       {}, "TFT"},
  });
}

TEST_F(WebTpl, FunctionCallSyntax) {
  // Nine rounds wrap "1" in nine calls, worth 10. The row adds the tenth call and gets 11. nest11
  // has one call more, so in its row the innermost plus(1,1) is the eleventh level, is not called
  // and counts as 0: ten calls adding 1 give 10.
  std::string nest10 = "1", nest11 = "1";
  for (int i = 0; i < 9; i++) nest10 = "plus(1," + nest10 + ")";
  nest11 = "plus(1," + nest10 + ")";
  // Bare words inside a call are looked up as variables, while an argument in its own parentheses
  // is taken as text, commas included. A variable whose name is the whole segment, such as f(x),
  // wins over the call. Five arguments are the most; with a sixth the call shows nothing and is
  // logged.
  run_table({
      {"a call", "||comma(1234567)||\n", {}, "1,234,567\n"},
      {"a blank belongs to the argument", "||comma( 1234567)||\n", {}, "0\n"},
      {"arguments in parentheses are text", "||concatenate((a),(b))||\n", {}, "ab\n"},
      {"bare words are variables", "[||concatenate(a,b)||]\n", {}, "[]\n"},
      {"bare words with values", "||concatenate(a,b)||\n", {{"a", "1"}, {"b", "2"}}, "12\n"},
      {"a nested call", "||plus(mul(2,3),1)||\n", {}, "7\n"},
      {"commas inside inner parentheses", "||concatenate((a,b),c)||\n", {{"c", "!"}}, "a,b!\n"},
      {"text after the closing parenthesis", "||plus(1,2)xyz||\n", {}, "3\n"},
      {"ten levels of calls", "||plus(1," + nest10 + ")||\n", {}, "11\n"},
      {"the eleventh level is no call", "||plus(1," + nest11 + ")||\n", {}, "10\n"},
      {"a sixth argument", "[||concatenate(1,2,3,4,5,6)||]\n", {}, "[]\n"},
      {"five arguments", "||concatenate(1,2,3,4,5)||\n", {}, "12345\n"},
      {"no closing parenthesis", "[||plus(1,2||]\n", {}, "[]\n"},
      {"an open inner parenthesis", "[||plus(1,(2||]\n", {}, "[]\n"},
      {"a variable named like a call", "||f(x)||\n", {{"f(x)", "var"}}, "var\n"},
      {"an unknown function", "||NoSuchFn(1)||\n", {}, "Unknown function name \"nosuchfn\"\n"},
  });
  // Each message quotes its segment, which ties it to one row. In the last two the final
  // parenthesis belongs to the message: the segment is plus(1,2 with no end of its own, and the
  // message closes around it.
  std::string text = log();
  EXPECT_NE(std::string::npos, text.find("too many template function parameters (concatenate(1,2,3,4,5,6))"));
  EXPECT_NE(std::string::npos, text.find("Failed to find end of template function parameters(plus(1,2)"));
  EXPECT_NE(std::string::npos, text.find("Failed to parse template function parameters(plus(1,(2)"));
}

// ---- Lines ----

TEST_F(WebTpl, CommentsJoinsAndReads) {
  // A long line is read in pieces, and a # that begins a piece counts as a comment. After 3996
  // letters the # starts the second piece and is dropped together with the line end; after 3995 it
  // still belongs to the first piece and is shown.
  std::string long3996(3996, 'a'), long3995(3995, 'b');
  // Joining comes before the comment check, so a # at the start of a continued line is text. A
  // backslash joins just when the line end follows it directly, and on the last line it still
  // swallows that line end.
  run_table({
      {"a comment", "#note\nnext\n", {}, "next\n"},
      {"a lone hash", "#\nx\n", {}, "x\n"},
      {"a double hash", "##note\n", {}, "#note\n"},
      {"a joined line", "abc\\\ndef\n", {}, "abcdef\n"},
      {"a joined CR LF line", "abc\\\r\ndef\r\n", {}, "abcdef\r\n"},
      {"three joined lines", "a\\\nb\\\nc\n", {}, "abc\n"},
      {"a joined comment stays text", "a\\\n#b\n", {}, "a#b\n"},
      {"a backslash on the last line", "abc\\\n", {}, "abc"},
      {"a backslash inside a line", "a\\b\n", {}, "a\\b\n"},
      {"no line end at the end", "abc", {}, "abc"},
      {"a line read as two: the second is a comment", long3996 + "#x\n", {}, long3996},
      {"a line read whole", long3995 + "#x\n", {}, long3995 + "#x\n"},
      {"a marker pair in a joined line", "||a\\\n||\n", {{"a", "1"}}, "1\n"},
  });
}

TEST_F(WebTpl, LanguageKeys) {
  // The keys here show as their own text. In the last row two source lines are joined, because one
  // read could not hold them. Once $$k$$ has become k the line has 1 + 3980 + 100 characters and
  // its line end; the cut at 3999 leaves 1 + 3980 + 18, so the line end is lost too.
  run_table({
      {"a key", "$$Welcome$$ back\n", {}, "Welcome back\n"},
      {"two keys", "$$a$$$$b$$\n", {}, "ab\n"},
      {"an unclosed key drops the rest", "a $$x\n", {}, "a "},
      {"a key before markers", "$$Hi$$ ||u||\n", {{"u", "Ann"}}, "Hi Ann\n"},
      {"a translated line is cut at 3999", "$$k$$" + std::string(3980, 'y') + "\\\n" + std::string(100, 'z') + "\n",
       {}, "k" + std::string(3980, 'y') + std::string(18, 'z')},
  });
}

TEST_F(WebTpl, SilentDirectivesLeaveNoLine) {
  // A line end disappears when a word directive stands right before it, even if text was shown
  // earlier on that line. A single blank in between keeps both the blank and the line end. The
  // function form if(x) keeps its line end when the branch is taken, and a plain variable keeps it
  // even when empty.
  run_table({
      {"a directive alone", "||ifdef||x||\nA\n||endif||\nB\n", {{"x", "1"}}, "A\nB\n"},
      {"a blank after the directive", "||ifdef||x|| \nA\n||endif||\n", {{"x", "1"}}, " \nA\n"},
      {"a function opening a level keeps its line end", "||if(x)||\nA\n||endif||\n", {{"x", "1"}}, "\nA\n"},
      {"a function not taken", "||if(x)||\nA\n||endif||\nB\n", {}, "B\n"},
      {"text before a closing directive loses the line end", "A||endif||\nB\n", {}, "A<br>||endif|| without matching if in t.txt:1<br>B\n"},
      {"a CR LF line", "||ifdef||x||\r\nA\r\n||endif||\r\n", {{"x", "1"}}, "A\r\n"},
      {"a variable alone keeps its line end", "||x||\n", {}, "\n"},
  });
}

// ---- Conditionals ----

TEST_F(WebTpl, Conditionals) {
  const std::string ifdef = "||ifdef||x||A||else||B||endif||\n";
  // Once a branch has been shown the later ones are passed over, even if their own test holds:
  // with a and b both set the result is 1, not 12.
  const std::string chain = "||ifdef||a||1||elseifdef||b||2||else||3||endif||\n";
  // While no is unset, the inner ifdef must be counted although it is not evaluated. Otherwise its
  // else or endif would be taken for the outer one, and B or C would appear instead of D.
  const std::string nested = "||ifdef||no||||ifdef||yes||A||else||B||endif||C||else||D||endif||\n";
  // ifequal falls back to the first operand's name when the variable is empty and takes the second
  // as written, while ifnequal looks up both. In the row of opening words five openings meet five
  // endifs; if one word were not counted, the fifth endif would close the outer level and X would
  // show. A closing name matches when it begins with the recorded one, so xyz closes x. The
  // function form records no name, hence "Expected []". A mismatch is reported but still closes
  // the level.
  run_table({
      {"ifdef taken", ifdef, {{"x", "1"}}, "A"},
      {"ifdef not taken", ifdef, {}, "B"},
      {"a second else shows nothing", "||ifdef||x||A||else||B||else||C||endif||\n", {}, "B"},
      {"ifndef", "||ifndef||x||A||else||B||endif||\n", {}, "A"},
      {"ifndef set", "||ifndef||x||A||else||B||endif||\n", {{"x", "1"}}, "B"},
      {"elseifdef both set", chain, {{"a", "1"}, {"b", "1"}}, "1"},
      {"elseifdef the second", chain, {{"b", "1"}}, "2"},
      {"elseifdef neither", chain, {}, "3"},
      {"ifequal with the variable", "||ifequal||x||yes||Y||else||N||endif||\n", {{"x", "yes"}}, "Y"},
      {"ifequal differs", "||ifequal||x||yes||Y||else||N||endif||\n", {{"x", "no"}}, "N"},
      {"ifequal of an empty variable compares its name", "||ifequal||x||x||Y||endif||\n", {}, "Y"},
      {"ifequal takes the second as written", "||ifequal||x||y||Y||else||N||endif||\n", {{"x", "1"}, {"y", "1"}}, "N"},
      {"ifnequal compares both values", "||ifnequal||x||y||D||else||S||endif||\n", {{"x", "1"}, {"y", "1"}}, "S"},
      {"ifnequal differs", "||ifnequal||x||y||D||else||S||endif||\n", {{"x", "1"}, {"y", "2"}}, "D"},
      {"ifinstr", "||ifinstr||x||bc||I||else||O||endif||\n", {{"x", "abcd"}}, "I"},
      {"ifinstr missing", "||ifinstr||x||q||I||else||O||endif||\n", {{"x", "abcd"}}, "O"},
      {"elseifequal", "||ifdef||a||1||elseifequal||x||v||2||else||3||endif||\n", {{"x", "v"}}, "2"},
      {"elseifequal after a shown branch", "||ifdef||a||1||elseifequal||x||v||2||endif||\n", {{"a", "1"}, {"x", "v"}}, "1"},
      {"nested conditionals in a branch not taken", nested, {{"yes", "1"}}, "D"},
      {"nested functions in a branch not taken", "||ifdef||no||||if(yes)||A||else||B||endif||||else||D||endif||\n", {{"yes", "1"}}, "D"},
      {"every opening word nests while skipping",
       "||ifdef||no||||ifndef||a||||ifequal||a||b||||ifnequal||a||b||||ifinstr||a||b||||ifany(x)||"
       "||endif||||endif||||endif||||endif||||endif||X||else||Y||endif||\n", {}, "Y"},
      {"ifany", "||ifany(a,b)||T||else||F||endif||\n", {{"b", "1"}}, "T"},
      {"ifnot", "||ifnot(a)||T||else||F||endif||\n", {}, "T"},
      {"else and endif with names", "||ifdef||x||A||else(x)||B||endif(x)||\n", {}, "B"},
      {"a longer closing name begins with the recorded one", "||ifdef||x||A||endif(xyz)||\n", {{"x", "1"}}, "A"},
      {"a closing name that differs", "||ifdef||y||A||endif(x)||\n", {{"y", "1"}},
       "A<br>if var does not match expected var in t.txt line 1. Expected [y] got [x]<br>"},
      {"a closing name after an unnamed level", "||if(y)||A||endif(y)||\n", {{"y", "1"}},
       "A<br>if var does not match expected var in t.txt line 1. Expected [] got [y]<br>"},
      {"a # closing name is never compared", "||ifdef||y||A||endif(#any)||\n", {{"y", "1"}}, "A"},
      {"endif without if", "||endif||x\n", {}, "<br>||endif|| without matching if in t.txt:1<br>x\n"},
      {"a faulty endif( drops the rest", "||ifdef||y||A||endif(y\nB\n", {{"y", "1"}},
       "A<br>Faulty ||endif( syntax in t.txt:1<br>B\n<br>No matching endif in t.txt line 1<br>"},
  });
}

TEST_F(WebTpl, DirectivesContinueWhereTheyShould) {
  // Broken directives end in one of two ways. Some take effect as far as they can and drop the
  // rest of the line, as ifdef does: its level is open, so the later endif finds its partner.
  // Others count as no directive: the word shows nothing and the text after it is kept, so
  // ||ifequal||x gives x.
  run_table({
      {"ifdef without its closing pair opens the level and drops the rest", "||ifdef||x tail\nA\n||endif||B\n", {},
       "B\n"},
      {"the same with the variable set", "pre||ifdef||x\nA\n||endif||post\n", {{"x", "1"}}, "preA\npost\n"},
      {"ifequal without its second pair is no directive", "||ifequal||x\n", {{"x", "1"}}, "x\n"},
      {"ifequal without its second name's pair is no directive", "||ifequal||x||y\n", {{"x", "1"}}, "x||y\n"},
      {"else( without )|| changes nothing and drops the rest", "||ifdef||x||A||else(x B\nC\n||endif||\n",
       {{"x", "1"}}, "AC\n"},
      {"elseifdef without its pair goes on after its word", "||ifdef||a||1||elseifdef||b\n||endif||\n", {{"a", "1"}},
       "1b\n"},
      {"elseifequal without its pairs goes on after its word", "||ifdef||a||1||elseifequal||q\n||endif||\n",
       {{"a", "1"}}, "1q\n"},
      {"define", "||define||n||v||[||n||]\n", {}, "[v]\n"},
      {"define from a variable", "||define||n||v||[||n||]\n", {{"v", "val"}}, "[val]\n"},
      {"define without the value's pair shows the value", "||define||n||v\n[||n||]\n", {}, "v\n[v]\n"},
      {"define without the name's pair is no directive", "||define||n\n", {}, "n\n"},
      {"undef", "||undef||n||[||n||]\n", {{"n", "1"}}, "[]\n"},
      {"undef without its pair drops the rest", "||undef||n tail\n[||n||]\n", {{"n", "1"}}, "[1]\n"},
      {"begin_list of no callback is a variable", "[||begin_list_nope||x||end_list_nope||]\n", {}, "[x]\n"},
      {"an end marker with no list drops the rest", "A||end_list||B\nC\n", {}, "AC\n"},
  });
  // The value set by a template stays in the request after the show, where C++ code can read it
  // with web_form_get.
  show("||define||n||v||", {});
  EXPECT_STREQ("v", web_form_get(w_, "n"));
}

TEST_F(WebTpl, Formatters) {
  // A formatter takes the value of a variable, or else the text itself: 86399 is one second before
  // midnight. An unset name such as from_name gives nothing rather than its own name, which would
  // otherwise end up in a form field. A value put in is not scanned again, so ||sid|| inside a
  // subject stays as it is.
  run_table({
      {"localtime of a variable", "||localtime||t||\n", {{"t", "3661"}}, "01:01:01 UTC\n"},
      {"localtime of text", "||localtime||86399||\n", {}, "23:59:59 UTC\n"},
      {"localdate", "||localdate||t||\n", {{"t", "0"}}, "Thursday, 01-Jan-1970 00:00:00 UTC\n"},
      {"url_encode of a variable", "||url_encode||s||\n", {{"s", "a b/c"}}, "a%20b%2Fc\n"},
      {"url_encode of text", "||url_encode||a b||\n", {}, "a%20b\n"},
      {"web_encode of a variable", "||web_encode||s||\n", {{"s", "<b>\"x\"&"}}, "&lt;b&gt;&#34;x&#34;&amp;\n"},
      {"a variable's markers stay text", "||web_encode||subject||\n", {{"subject", "re: ||sid||"}, {"sid", "42"}},
       "re: ||sid||\n"},
      {"a formatter without its pair is no formatter", "[||web_encode||x\n", {{"x", "1"}}, "[x\n"},
      {"web_encode of an empty variable", "value=\"||web_encode||from_name||\"\n", {}, "value=\"\"\n"},
      {"url_encode of an empty variable", "group=||url_encode||group||&\n", {{"group", ""}}, "group=&\n"},
  });
}

// ---- Lists ----

struct Rows {
  // One row is shown per value; with no values the list is empty.
  std::vector<std::string> values;
  std::string got;   // the captured texts the callback received, joined by '#'
  std::string name;  // the variable set per row
};

// The callbacks are plain functions without access to the fixture, so they reach its rows through
// these two pointers. WebTplList::SetUp sets them, and they point into that fixture, so they are
// good just for the length of its test.
Rows *g_rows = nullptr;
Rows *g_inner = nullptr;

// Receives the captured text once per list, not once per row. arg is the context's callback_arg,
// here the address of the fixture's w_, hence the double pointer.
int show_rows(void *arg, const char *text) {
  web_context *w = *(web_context **)arg;
  g_rows->got += std::string(text) + "#";
  for (const std::string &v : g_rows->values) {
    // The variable has to be set before web_list_row, which shows the captured text with the
    // values of that moment.
    web_var_set(w, g_rows->name.c_str(), v.c_str());
    web_list_row(w, show_rows);
  }
  return 1;
}

// Unlike show_rows, this one gets the context itself, the argument given when it was registered
// under a name.
int show_inner(void *data, const char *text) {
  web_context *w = (web_context *)data;
  g_inner->got += std::string(text) + "#";
  for (const std::string &v : g_inner->values) {
    web_var_set(w, g_inner->name.c_str(), v.c_str());
    web_list_row(w, show_rows);
  }
  return 1;
}

// Adds the rows that the list callbacks work on: the anonymous list sets ||n|| and the named list
// sets ||m||, so both can be used in one nested template.
class WebTplList : public WebTpl {
 protected:
  void SetUp() override {
    WebTpl::SetUp();
    // Must follow the base SetUp, which creates the context and sets callback_arg to the fixture.
    w_->callback_arg = &w_;
    g_rows = &rows_;
    g_inner = &inner_;
    rows_.name = "n";
    inner_.name = "m";
  }
  Rows rows_, inner_;
};

TEST_F(WebTplList, AnonymousLists) {
  rows_.values = {"1", "2"};
  // The capture of an anonymous list starts right after its marker, line end included. The first
  // row therefore repeats "\n<li>..</li>\n", which gives the empty line between the two items.
  // Line numbers count from 1, and flags that do not hold are empty instead of false.
  run_table(
      {
          {"rows", "<ul>||begin_list||\n<li>||n||</li>\n||end_list||\n</ul>\n", {}, "<ul>\n<li>1</li>\n\n<li>2</li>\n</ul>\n"},
          {"an end marker cut from its piece", "||begin_list||a||n||b||end_list||\n", {}, "a1ba2b"},
          {"row variables",
           "||begin_list||[||list_line_num||,||list_line_is_even||,||list_is_first_line||,||list_is_empty||]||end_list||\n",
           {}, "[1,,true,][2,true,,]"},
          {"nothing is interpreted while capturing",
           "||begin_list||||ifdef||n||<||n||>||endif||||end_list||\n", {}, "<1><2>"},
      },
      show_rows);
  // got gathers one piece for each of the four lists. The markers and the ifdef are still in it,
  // which proves that the text is captured raw and interpreted only when a row is shown.
  EXPECT_EQ("\n<li>||n||</li>\n#a||n||b#[||list_line_num||,||list_line_is_even||,||list_is_first_line||,||list_is_empty||]#"
            "||ifdef||n||<||n||>||endif||#",
            rows_.got);
  rows_.values.clear();
  // list_is_empty can still be read after the end of the list, so a page can show a text in place
  // of missing rows.
  EXPECT_EQ("empty", show("||begin_list||x||end_list||||ifdef||list_is_empty||empty||endif||\n", {}, show_rows));
  // Without a callback the list shows nothing and leaves a message in the log.
  EXPECT_EQ("", show("||begin_list||x||end_list||\n", {}, nullptr));
  EXPECT_NE(std::string::npos, log().find("webio: web_cb_fn == NULL cannot call it"));
}

TEST_F(WebTplList, NamedListsNestAndKeepTheRowFields) {
  // Registered once for the whole table; the resets between the rows leave it in place.
  web_callback_add(w_, "inner", show_inner, w_);
  rows_.values = {"a", "b"};
  inner_.values = {"x", "y"};
  // A named list drops the line end after its opening marker, unlike the anonymous one, so the
  // rows come out without empty lines. In the nested row the inner list counts 1 and 2 for itself,
  // and the outer one then goes on with 2 for b.
  run_table(
      {
          {"a named list", "||begin_list_inner||\n(||m||)\n||end_list_inner||\n", {}, "(x)\n(y)\n"},
          {"a named list inside an anonymous one, row numbers kept",
           "||begin_list||[||list_line_num||||n||:||begin_list_inner||(||list_line_num||||m||)||end_list_inner||"
           "]||end_list||\n",
           {}, "[1a:(1x)(2y)][2b:(1x)(2y)]"},
          {"an end marker of another name is captured",
           "||begin_list_inner||<||m||||end_list_other||>||end_list_inner||\n", {}, "<x><y>"},
      },
      show_rows);
  // Four pieces from three templates: the nested one runs the inner list twice, once for each
  // outer row.
  EXPECT_EQ("(||m||)\n#(||list_line_num||||m||)#(||list_line_num||||m||)#<||m||||end_list_other||>#", inner_.got);
}

// Opens a conditional from inside the callback and returns without closing it, so the level is one
// higher after the list than before.
int open_a_level(void *arg, const char *) {
  web_show_line(*(web_context **)arg, "||ifdef||q||", nullptr);
  return 1;
}

TEST_F(WebTplList, ACallbackThatLeavesALevelOpenIsReported) {
  // The endif on the second line closes the level the callback left open. Were that level gone, a
  // message about a missing if would follow the one expected here.
  std::string out = show("||begin_list||x||end_list||\n||endif||\n", {}, open_a_level);
  EXPECT_EQ("<br>ifdef/endif doesn&#39;t match in list callback for t.txt:1. If-level was 0, now 1<br>", out);
}

TEST_F(WebTplList, ACaptureKeepsWhatFits) {
  rows_.values = {"1"};
  std::string text = "||begin_list||";
  std::string expected;
  // Each source line is 5 + 2994 + 1 = 3000 characters, short enough for a single read. Ten of
  // them, 30000 characters, fit into the capture and the last two do not. The letter changes with
  // the line, so a lost or swapped line shows up as a difference.
  for (int i = 0; i < 12; i++) {
    std::string filler(2994, (char)('a' + i));
    text += "||n||" + filler + "\n";
    if (i < 10) expected += "1" + filler + "\n";
  }
  // Of the lines that did not fit, only their line ends did.
  expected += "\n\n";
  text += "||end_list||\n";
  EXPECT_TRUE(same(expected, show(text, {}, show_rows)));
  EXPECT_NE(std::string::npos, log().find("webio: Out of space in function buffer"));
}

// ---- Includes ----

TEST_F(WebTpl, Includes) {
  write("inc.txt", "I||v||\n");
  // Includes itself, and has no line end, so the output is one run of brackets. Five levels open,
  // the sixth include is refused with a message, and the five closing brackets show that each
  // level still finishes its text.
  write("deep.txt", "<||include||deep.txt||>");
  write("sub/in.txt", "sub\n");
  run_table({
      {"an include", "[||include||inc.txt||]\n", {{"v", "1"}}, "[I1\n]\n"},
      {"a name from a variable", "[||include||(page)||]\n", {{"page", "inc.txt"}}, "[I\n]\n"},
      {"a sub-folder", "||include||sub/in.txt||\n", {}, "sub\n"},
      {"a missing file", "||include||nope.txt||\n", {}, "Include file (nope.txt) does not exist\n"},
      {"a name from a variable is shown encoded", "||include||(page)||\n", {{"page", "<i>.txt"}},
       "Include file (&lt;i&gt;.txt) does not exist\n"},
      {"a .. element", "||include||../web/inc.txt||\n", {}, "Include file (Not allowed .. in include file name) does not exist\n"},
      {"a .. element after a backslash", "||include||sub\\..\\inc.txt||\n", {},
       "Include file (Not allowed .. in include file name) does not exist\n"},
      {"a .. element from a variable", "||include||(page)||\n", {{"page", "..\\t.txt"}},
       "Include file (Not allowed .. in include file name) does not exist\n"},
      {"five deep and no more", "||include||deep.txt||\n", {},
       "<<<<<Include file (Too many nested includes) does not exist>>>>>"},
  });
}

TEST_F(WebTpl, PagesAreFramedAndIncludesSayWhereTheyReturn) {
  write("p.htm", "P||include||i.htm||\n");
  write("i.htm", "I\n");
  out_.clear();
  // The frame of an included page sits inside the outer one, followed by a line naming the page
  // that goes on.
  web_show_template(w_, "p.htm", nullptr);
  EXPECT_EQ("\n<!-- Start of p.htm -->\nP\n<!-- Start of i.htm -->\nI\n\n<!-- End of i.htm -->\n\n<!-- Back to p.htm -->\n"
            "\n<!-- End of p.htm -->\n",
            out_);
  // The include must not leave its own name behind in this variable.
  EXPECT_STREQ("p.htm", web_var_get(w_, "showing_template"));
  w_->no_page_comments = 1;
  out_.clear();
  web_show_template(w_, "i.htm", nullptr);
  EXPECT_EQ("I\n", out_);
  w_->no_page_comments = 0;
  // Neither of these names gets a frame, although the first ends in .htm.
  write("a.htm.htm", "A\n");
  write("x.xml", "X\n");
  for (const char *name : {"a.htm.htm", "x.xml"}) {
    out_.clear();
    web_show_template(w_, name, nullptr);
    EXPECT_EQ(std::string(name)[0] == 'a' ? "A\n" : "X\n", out_) << name;
  }
}

TEST_F(WebTpl, APageSetsItsVariablesAndSendsItsHead) {
  write("v.htm", "||showing_template||,[||iswindows||],||language_charset||,||unique||,||page_loaded||\n");
  // A lower bound for ||unique||, whose value comes from the clock and so cannot be written into
  // the expected text.
  time_t before = time(nullptr);
  out_.clear();
  web_show_page(w_, "v.htm", nullptr);
  size_t body = out_.find("\r\n\r\n");
  ASSERT_NE(std::string::npos, body) << out_;
  EXPECT_EQ(0u, out_.find("HTTP/1.0 200 OK\r\n")) << out_;
  EXPECT_NE(std::string::npos, out_.find("Content-type: text/html; charset=utf-8\r\n")) << out_;
  // Skips the four bytes of the empty line that ends the head.
  std::string page = out_.substr(body + 4);
  std::string now = web_var_get(w_, "unique");
  EXPECT_GE(atol(now.c_str()), (long)before);
  EXPECT_EQ("\n<!-- Start of v.htm -->\nv.htm,[],iso-8859-1," + now + "," + now + "\n\n<!-- End of v.htm -->\n", page);
  // Not a page of HTML: no head.
  write("v.txt", "plain\n");
  web_context_reset(w_);
  out_.clear();
  web_show_page(w_, "v.txt", nullptr);
  EXPECT_EQ("plain\n", out_);
}

TEST_F(WebTpl, AKeptTemplateIsReadAgainOnceItChanged) {
  // Each step leaves the file seconds old, as a template is between edits; the text is kept by
  // the first show and must not outlive a change of the file.
  const std::string path = dir_.file("web/k.txt");
  // Counts down with each use, so every new version of the file gets a later time than the last
  // while still lying well over a minute in the past.
  long age = 100;
  auto aged = [&] {
    struct timeval times[2];
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= age--;
    times[1] = times[0];
    return utimes(path.c_str(), times) == 0;
  };
  auto shown = [&] {
    out_.clear();
    web_show_template(w_, "k.txt", nullptr);
    return out_;
  };
  write("k.txt", "one\n");
  ASSERT_TRUE(aged());
  EXPECT_EQ("one\n", shown());
  EXPECT_EQ("one\n", shown());
  struct Step {
    const char *what;
    std::function<bool()> change;
    std::string want;
  } steps[] = {
      {"rewritten in place, same size", [&] { return zn_test::write_file(path, "two\n") && aged(); }, "two\n"},
      {"longer", [&] { return zn_test::write_file(path, "three\n") && aged(); }, "three\n"},
      {"replaced by rename, same size and time",
       [&] {
         // The new text is six bytes like the old one and gets the old modification time to the
         // nanosecond, so neither size nor time differs. The time is set before the rename, which
         // keeps it and puts a different file under the same path.
         struct stat st {};
         stat(path.c_str(), &st);
         struct timespec times[2] = {st.st_mtim, st.st_mtim};
         std::string other = dir_.file("web/k.new");
         return zn_test::write_file(other, "four!\n") && utimensat(AT_FDCWD, other.c_str(), times, 0) == 0 &&
                rename(other.c_str(), path.c_str()) == 0;
       },
       "four!\n"},
      {"emptied", [&] { return zn_test::write_file(path, "") && aged(); }, ""},
  };
  // The steps build on each other, as each one changes what the one before left. The second show
  // checks the text that was kept after the change was noticed.
  for (const Step &s : steps) {
    ASSERT_TRUE(s.change()) << s.what;
    EXPECT_EQ(s.want, shown()) << s.what;
    EXPECT_EQ(s.want, shown()) << s.what << ", shown again";
  }
  // A kept text must not stand in for a file that is gone. The message waits in the head buffer,
  // so it reaches out_ just after the flush.
  unlink(path.c_str());
  EXPECT_EQ("", shown());
  web_flush(w_);
  EXPECT_NE(std::string::npos, out_.find("No such template (web/k.txt)")) << out_;
}

TEST_F(WebTpl, MissingTemplatesAndOpenConditionals) {
  out_.clear();
  web_show_template(w_, "nope.htm", nullptr);
  EXPECT_EQ("", out_) << "the 550 text waits in the head buffer";
  web_flush(w_);
  EXPECT_EQ("HTTP/1.0 550 Sorry, no such template (web/nope.htm)\r\n\r\nNo such template (web/nope.htm)\r\n", out_);
  // A missing page is one answer with one head, also when a head of its own went out before it
  // (a feed's).
  struct Case {
    bool head_first;
    const char *want;
  } cases[] = {
      {false, "HTTP/1.0 550 Sorry, no such template (web/nope.htm)\r\n\r\nNo such template (web/nope.htm)\r\n"},
      {true, "\r\n\r\nNo such template (web/nope.htm)\r\n"},
  };
  for (const Case &c : cases) {
    web_context_reset(w_);
    out_.clear();
    if (c.head_first) web_http_header(w_, "application/rss+xml");
    web_show_page(w_, "nope.htm", nullptr);
    // Counts the status lines; a second head inside the body would make two.
    size_t heads = 0;
    for (size_t at = out_.find("HTTP/1.0 "); at != std::string::npos; at = out_.find("HTTP/1.0 ", at + 1)) heads++;
    EXPECT_EQ(1u, heads) << c.head_first << "\n" << out_;
    EXPECT_NE(std::string::npos, out_.find(c.want)) << c.head_first << "\n" << out_;
  }
  // Page names come from forms.
  web_context_reset(w_);
  out_.clear();
  web_show_page(w_, "<script>x</script>.htm", nullptr);
  EXPECT_EQ(std::string::npos, out_.find("<script>")) << out_;
  EXPECT_NE(std::string::npos, out_.find("No such template (web/&lt;script&gt;x&lt;/script&gt;.htm)")) << out_;
  // A page name may not climb out of the template folder.
  ASSERT_TRUE(zn_test::write_file(dir_.file("secret.txt"), "secret\n"));
  out_.clear();
  // Tries both separators. The search below includes the line end, because the message itself
  // contains the name secret.txt and would match a search for the bare word.
  web_show_page(w_, "..\\secret.txt", nullptr);
  web_show_page(w_, "../secret.txt", nullptr);
  EXPECT_EQ(std::string::npos, out_.find("secret\n")) << out_;
  EXPECT_NE(std::string::npos, out_.find("No such template (web/../secret.txt)")) << out_;
  EXPECT_EQ("a\nb\n<br>No matching endif in t.txt line 2<br>", show("a\n||ifdef||x||\nb\n||ifdef||y||\n||endif||\n", {{"x", "1"}, {"y", "1"}}));
}

TEST_F(WebTpl, AConditionalOpenInAnIncludeCoversThePage) {
  write("open.txt", "||ifdef||never||\n");
  // The missing endif is reported where the include ends, but the level stays open: "hidden" is
  // skipped until the endif in the page itself closes it.
  EXPECT_EQ("<br>No matching endif in open.txt line 1<br>after\n", show("||include||open.txt||\nhidden\n||endif||\nafter\n"));
}

// ---- Loading stored fields ----

TEST_F(WebTpl, LoadFields) {
  write("f.txt", "a 1\nb 2\n");
  write("evil.txt", "x \"><script>alert(1)</script>\nn<b> v\n");
  const std::string a = "<input type=\"hidden\" name=\"a\" value=\"1\">\n";
  const std::string b = "<input type=\"hidden\" name=\"b\" value=\"2\">\n";
  // Builds the extra input that closes each load and names the fields written as inputs, in file
  // order. It is written even when no field is left.
  auto loaded = [](const std::string &v) { return "<input type=\"hidden\" name=\"loaded_fields\" value=\"" + v + "\">\n"; };
  // The names after the bar are the fields to leave out, not those to load; blanks after the
  // commas do no harm, and a variable can hold the list.
  run_table({
      {"load", "||load||f.txt||\n", {}, a + b + loaded("a,b")},
      {"load_hidden", "||load_hidden||f.txt|a||\n", {}, b + loaded("b")},
      {"load_hidden with a double bar", "||load_hidden||f.txt||a||\n", {}, b + loaded("b")},
      {"the fields from a variable", "||load_hidden||f.txt|keep||\n", {{"keep", "a, b"}}, loaded("")},
      {"stored text is encoded in the inputs", "||load||evil.txt||\n", {},
       "<input type=\"hidden\" name=\"x\" value=\"&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">\n"
       "<input type=\"hidden\" name=\"n&lt;b&gt;\" value=\"v\">\n" + loaded("x,n&lt;b&gt;")},
      {"a .. element loads nothing", "[||load||../web/f.txt||]\n", {}, "[]\n"},
  });
  // The variables keep the stored text.
  show("||load||evil.txt||");
  EXPECT_STREQ("\"><script>alert(1)</script>", web_var_get(w_, "x"));
  // Leaving a field out concerns just its hidden input: a is still set as a variable.
  show("||load_hidden||f.txt|a||");
  EXPECT_STREQ("1", web_var_get(w_, "a"));
  EXPECT_STREQ("2", web_var_get(w_, "b"));
  EXPECT_NE(std::string::npos, log().find("||load|| cannot load (../web/f.txt) path contains .."));
}

// ---- List hooks ----

std::vector<std::string> g_hooks;

int hook_old(void *, const char *text) {
  g_hooks.push_back(std::string("old:") + text);
  return 1;
}
int hook_new(void *, const char *text) {
  g_hooks.push_back(std::string("new:") + text);
  return 1;
}
int hook_slow(void *, const char *) {
  // Just over three seconds, the figure ASlowListHookIsLogged looks for. Checking the steady clock
  // in a loop makes the length independent of how exact a single sleep is.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3100);
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 1;
}

TEST_F(WebTpl, ListHooks) {
  g_hooks.clear();
  std::string name130(130, 'h'), name140(140, 'h');
  web_list_callback_add(w_, "rows", hook_old);
  web_list_callback_add(w_, "rows", hook_new);
  web_list_callback_add(w_, name140.c_str(), hook_old);
  EXPECT_EQ("[]\n", show("[||rows||]\n"));
  // The second registration under the same name replaced the first, and the hook ran once, with an
  // empty text.
  EXPECT_EQ((std::vector<std::string>{"new:"}), g_hooks);
  g_hooks.clear();
  // The 140-character name was cut to 130 when it was registered, so a marker of exactly 130
  // characters finds it. The marker below is not cut, and at 140 it matches nothing.
  EXPECT_EQ("[]\n", show("[||" + name130 + "||]\n"));
  EXPECT_EQ((std::vector<std::string>{"old:"}), g_hooks);
  g_hooks.clear();
  EXPECT_EQ("[]\n", show("[||" + name140 + "||]\n")) << "only 130 characters of a name take part";
  EXPECT_TRUE(g_hooks.empty());
}

TEST_F(WebTpl, ASlowListHookIsLogged) {
  web_list_callback_add(w_, "slow", hook_slow);
  write("t.txt", "||slow||\n");
  // 27 is the length of the request in bytes. Parsing it supplies the query that the message
  // quotes; show would reset the context and lose it, so the template is written and shown by
  // hand.
  ASSERT_EQ(1, web_request_parse(w_, "GET /slow/page HTTP/1.0\r\n\r\n", 27));
  web_show_template(w_, "t.txt", nullptr);
  EXPECT_NE(std::string::npos, log().find("webio: Callback function (slow) took 3 seconds query (/slow/page)"));
}

// ---- Lines past the step limit ----

TEST_F(WebTpl, ALinePastTheStepLimitEndsThePageNotTheProcess) {
  // One character over the limit: the line is refused whole, with nothing shown, and the log names
  // the length and the limit.
  std::string huge(1000001, 'x');
  out_.clear();
  EXPECT_EQ(0, web_show_line(w_, huge.c_str(), nullptr));
  EXPECT_EQ("", out_);
  EXPECT_NE(std::string::npos, log().find("web_show_line, loopcheck failed 1000001 1000000"));
  // At the limit the text is shown; a piece of it gives at most 8998 characters.
  std::string most(1000000, 'y');
  EXPECT_EQ(1, web_show_line(w_, most.c_str(), nullptr));
  EXPECT_TRUE(same(most.substr(0, 8998), out_));
}

TEST_F(WebTpl, ExpandAndResolve) {
  web_var_set(w_, "a", "1");
  char buf[16];
  EXPECT_STREQ("x1y||", web_expand(w_, "x||a||y||bar||", buf, sizeof buf));
  // A value that does not fit is left out, and its length still counts against the room.
  web_var_set(w_, "long", "0123456789abcdef");
  // The value has 16 characters and buf has room for 15 and the end. Its length is counted
  // although it is left out, so no room remains for cd either.
  EXPECT_STREQ("ab", web_expand(w_, "ab||long||cd", buf, sizeof buf));
  char small[8];
  // Plain text is cut two short of the buffer size: 8 bytes give 6 characters.
  EXPECT_STREQ("abcdef", web_expand(w_, "abcdefghij", small, sizeof small));
  char value[WEB_VALUE_SIZE];
  // The last argument decides whether calls are made. With 0 the same text is looked up as a
  // variable name, and none is set.
  EXPECT_STREQ("3", web_value_resolve(w_, "plus(1,2)", value, sizeof value, 1));
  EXPECT_STREQ("", web_value_resolve(w_, "plus(1,2)", value, sizeof value, 0));
  char lang[WEB_LANG_SIZE];
  const char *plain = "no keys";
  // Compares addresses, not texts: without keys the input pointer itself comes back, so callers
  // must use the result and not the buffer they passed.
  EXPECT_EQ(plain, web_lang_expand(w_, plain, lang, sizeof lang));
}

}  // namespace
