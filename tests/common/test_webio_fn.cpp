// Template functions: every name of the table called as a template calls it, between markers,
// with dates under a fixed time zone; and the functions that write variables, open levels or
// show templates.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/webio.h"
#include "runtime/emsg.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"
#include "tests/support/zn_test.h"
#include "tests/support/zn_mutex_kinds.h"

namespace {

// 2023-11-14 22:13:20 UTC, a Tuesday; the same day at 00:00, 09:05 and 12:30.
const char *const T = "1700000000";
const char *const T0000 = "1699920000";
// 32,700 seconds after T0000: 9 hours and 5 minutes. It shows an hour without a leading zero
// beside a minute with one, "9:05am".
const char *const T0905 = "1699952700";
// 45,000 seconds after T0000. The hour after noon has to read 12 and not 0, and the half must be
// pm.
const char *const T1230 = "1699965000";

struct Call {
  std::string call;  // between the markers
  std::string expected;
};

// Fixture with one context a test, so what a template function stores stays visible to later calls
// of the same test. Results are seen in two ways: call() returns the expanded text, while
// web_show_line sends its output through take() into out_.
class WebFn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(g_kinds, 99);
    // Dates are expected in UTC, such as "22:13:20 +0000". The C library takes up the changed
    // variable at tzset, so it has to follow setenv.
    setenv("TZ", "UTC", 1);
    tzset();
    emsg_set_level("info");
    ASSERT_EQ(1, emsg_set_log_path(dir_.file("news.log").c_str()));
    w_ = web_context_new();
    // Hands the context the address of out_, which is a member and so lives as long as the context
    // that writes to it.
    web_output_redirect(w_, take, &out_);
  }
  // The context goes first, while the log is still open; the log is closed before dir_ is
  // destroyed.
  void TearDown() override {
    web_context_free(&w_);
    emsg_set_log_path("");
    emsg_close_all();
  }
  // Output sink. It is static so that it can be passed as a plain function pointer, and data
  // carries the string to append to. The length is given, so the bytes need no terminator.
  static int take(void *data, const char *bytes, int len) {
    ((std::string *)data)->append(bytes, (size_t)len);
    // Reports the whole piece as taken.
    return len;
  }
  // Puts the text between two "||" markers, as in a template, and expands it. The result is copied
  // into the returned string before buf is destroyed, so it does not matter whether web_expand
  // points into that buffer.
  std::string call(const std::string &text) {
    std::string marked = "||" + text + "||";
    std::vector<char> buf(WEB_PIECE_SIZE);
    return web_expand(w_, marked.c_str(), buf.data(), (int)buf.size());
  }
  std::string log() {
    emsg_flush_all();
    return zn_test::read_file(dir_.file("news.log"));
  }
  zn_test::TempDir dir_;
  web_context *w_ = nullptr;
  // Grows with each piece of output. A test that shows several lines has to clear it between them.
  std::string out_;
};

// Builds a call with a time argument: at("hour_of", T) gives "hour_of(1700000000)".
std::string at(const char *call, const char *time) { return std::string(call) + "(" + time + ")"; }

// Runs the calls in table order on one context and compares each result. Order matters for a few
// rows: define stores "v" under n, append makes it "vw", and the later form_input row reads it
// back.
TEST_F(WebFn, EveryNameGivesItsResult) {
  // Values with line breaks or markup are stored as variables and named in the calls without
  // parentheses. An argument in its own parentheses is literal text, a bare name is looked up.
  web_var_set(w_, "twolines", "ab\ncdef");
  // The first line has 8 characters. Held to 5 with dots it becomes "ab...", since the three dots
  // count towards the length.
  web_var_set(w_, "longline", "abcdefgh\nx");
  web_var_set(w_, "multi", "a<\nb");
  // For use inside a script string: the CR is dropped, the line feed becomes "\n" in two
  // characters, the quote gets a backslash, and "<" becomes "\x3C" so that the text cannot close
  // the script element.
  web_var_set(w_, "js", "a\r\nb'</script>");
  // A quote and a tag at the start of the value would end an attribute and open an element. The
  // select_options row expects them encoded in both the value and the label.
  web_var_set(w_, "evil", "\"><script>");
  char button[WEB_BUTTON_SIZE];
  // The expected markup comes from the library itself with the same three arguments. The
  // html_button row therefore checks that the template call passes them on in order, not what the
  // markup looks like.
  web_html_button("save", "Save", "iconmenu", button);
  // Many rows sit on a limit. Sizes change unit at 10,000 and divide by 1,024 without rounding, so
  // 10000 gives 9 KB. Numbers too big for 32 bits are held to 2,147,483,647 by comma, while mul
  // and plus wrap. percentage takes a total of 0 as 1, so 5 of 0 is 500, and stops at 1000;
  // percentage2 gives 0 there. In select_options a current value missing from the list is added as
  // a selected entry: 5 goes after 1 to 3.
  const std::vector<Call> calls = {
      {"fghfghfdh()", ""},
      {"comma(1234567)", "1,234,567"},
      {"comma(-1234)", "-1,234"},
      {"comma(999)", "999"},
      {"comma(-2147483648)", "-2,147,483,648"},
      {"comma(99999999999)", "2,147,483,647"},
      {"bytes(9999)", "9,999 B"},
      {"bytes(10000)", "9 KB"},
      {"bytes(10240000)", "9 MB"},
      {"bytes(2000000000)", "1,907 MB"},
      {"bytes_simple(20480)", "20 KB"},
      {"bytes_simple(20000000)", "19 MB"},
      {"bytes_simple(5)", "5 B"},
      {"bytes2(1)", "1 byte"},
      {"bytes2(2)", "2 bytes"},
      {"bytes2(9999)", "9,999 bytes"},
      {"bytes2(10000)", "9 KB"},
      {"bytes2(10240000)", "9 MB"},
      {"bytes2(1000000000000)", "931 GB"},
      {"bytes2(10000000000000000)", "9,313,225 GB"},
      {"kbytes(9)", "9,216 B"},
      {"kbytes(3000000)", "2,929 MB"},
      {"define((n),(v))", ""},
      {"append((n),(w))", ""},
      {"replace((aXbXc),(X),(--))", "a--b--c"},
      {"replace((aaa),(a),(aa))", "aaaaaa"},
      {"replace((abc),,(x))", "abc"},
      {"define_if(,(m),(1))", ""},
      {"display_if((x),(shown))", "shown"},
      {"display_if(,(shown))", ""},
      {"checked((FALSE))", ""},
      {"checked((no))", "checked"},
      {"checked(0)", ""},
      {"checked()", ""},
      {"checked_if_equal((a),(a))", "checked"},
      {"checked_if_equal((a),(b),(a))", "checked"},
      {"checked_if_equal((a),(b))", ""},
      {"checked_if_equal(,)", ""},
      {"selected((1))", "selected"},
      {"selected((false))", ""},
      {"selected_if_equal((a),(a))", "selected"},
      {"selected_if_equal(,)", ""},
      {"longer((abc),2)", "true"},
      {"longer((abc),3)", ""},
      {"shorter((abc),4)", "true"},
      {"shorter((abc),3)", ""},
      {"trim((abcdef),3)", "abc"},
      {"trim((abc),10)", "abc"},
      {"trim((abc),-1)", ""},
      {"trimline(twolines,5)", "ab"},
      {"trim...((abcdefgh),5)", "ab..."},
      {"trim...((abc),3)", "abc"},
      {"trim...((abcdef),3)", "abcdef"},
      {"trimline...(longline,5)", "ab..."},
      {"first_defined_of(,(x),(y))", "x"},
      {"first_defined_of(,)", ""},
      {"first_non_zero_of((0),(abc),(5))", "5"},
      {"first_non_zero_of(0)", "0"},
      {"make_not_blank()", "&nbsp;"},
      {"make_not_blank((x))", "x"},
      {at("mailtime", T), "Tue, Nov 14 2023 22:13:20 +0000"},
      {"mailtime(0)", ""},
      {std::string("strftime(") + T + ",(%Y-%m-%d))", "2023-11-14"},
      {"strftime(0,(%Y))", ""},
      {std::string("datetime_format(") + T + ",(%H:%M))", "22:13"},
      {"istoday(time_now())", "true"},
      {"istoday(0)", ""},
      {"set_locale((de))", ""},
      {"time_interval_text(90)", "90 seconds"},
      {"time_interval_text(86400)", "1 day"},
      {"time_interval_text(0)", "0 minutes"},
      {"time_interval_text(60,(English))", "1 minute"},
      {"time_interval_text_approx(18001)", "5 hours"},
      {"time_interval_text_approx(90)", "90 seconds"},
      {at("datetime_long", T), "Tuesday, 14 November 2023 at 10:13 pm"},
      {"datetime_long(0)", ""},
      {at("date_long", T), "Tuesday, 14 November 2023"},
      {"date_long(0)", "Thursday, 01 January 1970"},
      {at("time_long", T), "10:13 pm"},
      {at("time_long", T0000), "12:00 am"},
      {at("datetime_short_day_first", T), "14/11/2023 10:13 pm"},
      {"datetime_short_day_first(0)", ""},
      {at("datetime_short_month_first", T), "11/14/2023 10:13 pm"},
      {"weekday_name(0)", "Sunday"},
      {"weekday_name(6)", "Saturday"},
      {"weekday_name(7)", ""},
      {"weekday_name(-1)", ""},
      {"month_name(11)", "December"},
      {"month_name(12)", ""},
      {"padzero2(7)", "07"},
      {"padzero2(123)", "123"},
      {"hour_text(0)", "12 am"},
      {"hour_text(24)", "12 am"},
      {"hour_text(12)", "12 pm"},
      {"hour_text(9)", "9 am"},
      {"hour_text(13)", "1 pm"},
      {"hour_text(25)", ""},
      {"hour_text(-1)", ""},
      {"minute_text(0)", ":00"},
      {"minute_text(5)", ":05"},
      {"minute_text(30)", ":30"},
      {"minute_text(60)", ""},
      {"minute_text(-5)", ""},
      {at("month_number_of", T), "10"},
      {at("month_date_of", T), "14"},
      {at("hour_of", T), "22"},
      {at("minute_of", T), "13"},
      {at("year_of", T), "2023"},
      {at("weekday_of", T), "2"},
      {at("short_time_of", T0905), "9:05am"},
      {at("short_time_of", T0000), "12am"},
      {at("short_time_of", T1230), "12:30pm"},
      {"quoted_encode((a=b c\xe9))", "a=3db c=e9"},
      {"url_encode((a b.c_d))", "a%20b%2Ec%5Fd"},
      {"url_encode_new((a b.c_d))", "a%20b.c_d"},
      {"web_encode((<a href=\"x\">))", "&lt;a href=&#34;x&#34;&gt;"},
      {"web_encode_multi_line(multi)", "a&lt;\n<br>b"},
      {"string_encode((a\"b'c%d\\e))", "a&#34;b&#39;c\\%d\\\\e"},
      {"header_decode((=?utf-8?q?caf=C3=A9?=))", "caf\xc3\xa9"},
      {"string_encode_basic((a\"b'c%d\\e))", "a\\\"b\\'c\\%d\\\\e"},
      {"web_encode_js(js)", "a\\nb\\'\\x3C/script>"},
      {"trim_3((abcdef))", "abc"},
      {"TRIM_2((abc))", "ab"},
      {"trim_x((abc))", ""},
      {"mul(6,7)", "42"},
      {"mul(65536,65536)", "0"},
      {"div(7,2)", "3"},
      {"div(-7,2)", "-3"},
      {"div(7,0)", "0"},
      {"div(-2147483648,-1)", "-2147483648"},
      {"mod(7,3)", "1"},
      {"mod(-7,3)", "-1"},
      {"mod(7,0)", "0"},
      {"minus(2,5)", "-3"},
      {"plus(2147483647,1)", "-2147483648"},
      {"percentage(1,3)", "33"},
      {"percentage(5,0)", "500"},
      {"percentage(50,1)", "1000"},
      {"percentage(-1,3)", "0"},
      {"percentage2(5,0)", "0"},
      {"percentage2(1,3)", "33"},
      {"or()", ""},
      {"or(,(x))", "true"},
      {"and((x),)", ""},
      {"and((x),(y))", "true"},
      {"not()", "true"},
      {"not((x))", ""},
      {"equal((a),(a))", "true"},
      {"equal((a),(A))", ""},
      {"less_than(1,2)", "true"},
      {"less_than(2,1)", ""},
      {"greater_than(2,1)", "true"},
      {"equalnc((a),(A))", "true"},
      {"html_button((save),(Save),(iconmenu))", button},
      {"system_slash((a/b/c))", "a\\b\\c"},
      {"host_name()", "http://localhost"},
      {"concatenate((a),(b),(c))", "abc"},
      {"form_input((n))", "vw"},
      {"input_or_output((nothere))", ""},
      {"select_options(5,(1,...,3))",
       "<option value=\"1\">1</option><option value=\"2\">2</option><option value=\"3\">3</option>"
       "<option value=\"5\" selected>5</option>"},
      {"select_options(2,( Size,1 One,2 Two))",
       "<option value=\"1\">One</option><option value=\"2\" selected>Two</option>"},
      {"select_options((b),(a,C))",
       "<option value=\"a\">a</option><option value=\"b\" selected>b</option><option value=\"C\">C</option>"},
      {"select_options(4,(*2,1,2,3))",
       "<option value=\"2\">2</option><option value=\"4\" selected>4</option><option value=\"6\">6</option>"},
      {"select_options(3,(2*3,1))",
       "<option value=\"3\" selected>3</option><option value=\"6\">6</option><option value=\"1\">1</option>"},
      {"select_options(1,(1,2),(bytes))",
       "<option value=\"1\" selected>1 B</option><option value=\"2\">2 B</option>"},
      {"select_options((x),( Pre,y))",
       "<option value=\"x\" selected>Pre x</option><option value=\"y\">Pre y</option>"},
      {"select_options(evil,(a))",
       "<option value=\"&#34;&gt;&lt;script&gt;\" selected>&#34;&gt;&lt;script&gt;</option>"
       "<option value=\"a\">a</option>"},
      {"txt_size(10)", "10"},
      {"repeat(3,(ab))", "ababab"},
      {"repeat(0,(x))", ""},
      {"repeat(2000,(x))", std::string(1000, 'x')},
      {"lang_get((Hello))", "Hello"},
      {"decrypt((plain))", "plain"},
      {"decrypt(($e$abc))", "$e$abc"},
      {"instring((abc),(b))", "true"},
      {"instring((abc),(d))", ""},
      {"NoSuchFn(1)", "Unknown function name \"nosuchfn\""},
  };
  for (const Call &c : calls) EXPECT_EQ(c.expected, call(c.call)) << c.call;
  // define and append write both the variable and the form field, so the two must agree after the
  // table has run.
  EXPECT_STREQ("vw", web_var_get(w_, "n"));
  EXPECT_STREQ("vw", web_form_get(w_, "n"));
  // The condition of the define_if row was empty, so m was not stored; a name that was not set
  // reads as an empty string.
  EXPECT_STREQ("", web_var_get(w_, "m"));
}

// The limit shows in two ways. Single texts are cut to 4,997 characters, but repeat does not cut a
// copy: 499 copies of ten letters make 4,990, and a 500th would pass the limit, so it is left out
// whole.
TEST_F(WebFn, ResultsAreHeldTo4997Characters) {
  std::string long_text(6000, 'q');
  web_var_set(w_, "v", long_text.c_str());
  // The length is part of the function's name here, and 6,000 is more than a result can hold, so
  // the limit decides and not the trim.
  EXPECT_EQ(4997u, call("trim_6000(v)").size());
  EXPECT_EQ(4997u, call("concatenate(v,v)").size());
  // A copy goes in only while it is shorter than the room left less two.
  EXPECT_EQ(4990u, call("repeat(1000,(abcdefghij))").size());
}

// The argument 2 makes no difference to the markup: Tuesday is hidden like the other six days.
TEST_F(WebFn, WeekdayDivsHideEveryDay) {
  std::string expected = "<div id=DayNames>\r\n";
  const char *days[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  // The ids count from 0 for Sunday, the same numbering that weekday_name uses.
  for (int d = 0; d < 7; d++)
    expected += "<div id=DayName" + std::to_string(d) + " style=\"position: absolute; visibility: hidden\">" + days[d] +
                "</div>\r\n";
  // The closing part has one more div, without an id, inside the outer one.
  expected += "<div>&nbsp</div>\r\n</div>\r\n";
  EXPECT_EQ(expected, call("weekday_divs(2)"));
}

TEST_F(WebFn, TimeNowAndIstodayLog) {
  time_t before = time(nullptr);
  // The clock may tick during the call, so the result is held between a time taken before it and
  // one taken after it.
  long now = atol(call("time_now()").c_str());
  EXPECT_GE(now, (long)before);
  EXPECT_LE(now, (long)time(nullptr));
  // The results of these two calls are dropped; what counts is the line each writes to the log.
  call("istoday(5)");
  call("set_locale((fr))");
  std::string text = log();
  EXPECT_NE(std::string::npos, text.find("istoday 5"));
  EXPECT_NE(std::string::npos, text.find("setting locale to [fr]"));
}

TEST_F(WebFn, VariablesAndForms) {
  call("define((a),(1))");
  EXPECT_STREQ("1", web_var_get(w_, "a"));
  EXPECT_STREQ("1", web_form_get(w_, "a"));
  // A non-empty condition stores the value and an empty one stores nothing, so b reads "2" and c
  // reads as empty.
  call("define_if((yes),(b),(2))");
  call("define_if(,(c),(3))");
  EXPECT_STREQ("2", web_var_get(w_, "b"));
  EXPECT_STREQ("", web_var_get(w_, "c"));
  // Appending joins text and does not add numbers: "1" and "23" give "123", in the variable and in
  // the form field.
  call("append((a),(23))");
  EXPECT_STREQ("123", web_var_get(w_, "a"));
  EXPECT_STREQ("123", web_form_get(w_, "a"));
  std::string big(1200, 'z');
  web_var_set(w_, "big", big.c_str());
  // Here big is a bare name, so its 1,200 letters are appended, not the word. With the "123"
  // before them that would be 1,203 characters, and the stored value is cut to 999.
  call("append((a),big)");
  EXPECT_EQ(999u, strlen(web_var_get(w_, "a")));
  // A form field before a variable of the same name.
  web_var_set(w_, "only_var", "var");
  // With no form field of that name the variable is used. Once the field is set below, it hides
  // the variable, which keeps its value.
  EXPECT_EQ("var", call("input_or_output((only_var))"));
  web_form_set(w_, "only_var", "form");
  EXPECT_EQ("form", call("input_or_output((only_var))"));
  // The browser's kind doubles text sizes for some.
  for (int kind : {3, 4, 5, 7}) {
    // The kind is written straight into the context, so no request with a browser header is
    // needed.
    w_->browser = kind;
    EXPECT_EQ("20", call("txt_size(10)")) << kind;
  }
  w_->browser = 6;
  EXPECT_EQ("10", call("txt_size(10)"));
}

TEST_F(WebFn, HostNameFollowsTheHostHeaderAndTheScheme) {
  tcp_channel *link = nullptr;
  TCP_NEW(&link);
  // A port of -1 stands for a Host header without one and gives a name without a port.
  struct HostCase {
    const char *host;
    int port;
    int tls;
    const char *expected;
  } cases[] = {
      {"news.example", 8119, 0, "http://news.example:8119"},
      {"news.example", -1, 0, "http://news.example"},
      {"news.example", 80, 0, "http://news.example"},
      {"news.example", 443, 0, "http://news.example:443"},
      {"news.example", 443, 1, "https://news.example"},
      {"news.example", 8120, 1, "https://news.example:8120"},
      {"news.example", 80, 1, "https://news.example:80"},
  };
  for (const HostCase &c : cases) {
    strcpy(w_->host, c.host);
    w_->host_port = c.port;
    link->secure = c.tls;
    // The scheme comes from the connection. Plain cases leave the context without a channel, which
    // must give http.
    w_->link = c.tls ? link : nullptr;
    EXPECT_EQ(c.expected, call("host_name()")) << c.host << ":" << c.port << " tls " << c.tls;
  }
  // The channel is freed on the next line while the context lives on until TearDown, so the
  // context has to let go of it first.
  w_->link = nullptr;
  tcp_free(&link);
}

TEST_F(WebFn, ConditionalLevels) {
  // Each kind of condition is tried both ways. An empty value of a counts as false. For ifany, b
  // is not set by this test, so the outcome rests on a, the second name.
  struct LevelCase {
    const char *text;
    const char *a;
    const char *expected;
  } cases[] = {
      {"||if(a)||T||else||F||endif||", "1", "T"},
      {"||if(a)||T||else||F||endif||", "", "F"},
      {"||ifnot(a)||T||else||F||endif||", "", "T"},
      {"||ifnot(a)||T||else||F||endif||", "1", "F"},
      {"||ifany(b,a)||T||else||F||endif||", "1", "T"},
      {"||ifany(b,a)||T||else||F||endif||", "", "F"},
  };
  for (const LevelCase &c : cases) {
    web_context_reset(w_);
    // Puts the nesting state back to the outermost level by hand, so a case that left a level open
    // cannot make the next one skip its text.
    w_->if_level = w_->skipping = 0;
    web_var_set(w_, "a", c.a);
    out_.clear();
    // Conditions work on a whole line with its output, so the line is shown into out_ and not
    // expanded through call().
    web_show_line(w_, c.text, nullptr);
    EXPECT_EQ(c.expected, out_) << c.text << " a=" << c.a;
    // The endif must have closed the level its if opened, whichever branch was shown.
    EXPECT_EQ(0, w_->if_level) << c.text;
  }
}

// A section picks its template in steps: the one named in the call, then the sections variable,
// then the page's own file with "_sn" before ".htm", and default.htm when the page name does not
// end in .htm. The brackets around each template's text show which one was used.
TEST_F(WebFn, SectionsShowATemplateInline) {
  std::filesystem::create_directories(dir_.file("web"));
  ASSERT_TRUE(zn_test::write_file(dir_.file("web/page_sn.htm"), "[||section||]"));
  ASSERT_TRUE(zn_test::write_file(dir_.file("web/named.txt"), "(||section||)"));
  ASSERT_TRUE(zn_test::write_file(dir_.file("web/default.htm"), "default"));
  // Shows itself through its own section call, so the nesting limit alone brings it to an end.
  // Five "<" are written before the sixth level is refused, and five ">" follow on the way back.
  ASSERT_TRUE(zn_test::write_file(dir_.file("web/loop.txt"), "<||section((s),(loop.txt))||>"));
  // The file does exist one level above the templates. A refusal of "../secret.txt" is then due to
  // the ".." and not to a missing file.
  ASSERT_TRUE(zn_test::write_file(dir_.file("secret.txt"), "secret"));
  // The output is compared as a whole, so the templates' text has to come without page comments
  // around it.
  w_->no_page_comments = 1;
  struct SectionCase {
    const char *what;
    const char *current;  // the template being shown
    const char *sections;
    const char *text;
    const char *expected;
  } cases[] = {
      {"the named template", "page.htm", "", "||section((one),(named.txt))||", "(one)"},
      {"the sections variable", "page.htm", "named.txt", "||section((two))||", "(two)"},
      {"the page's own", "page.htm", "", "||section((three))||", "[three]"},
      {"a page without .htm", "page.txt", "", "||section((four))||", "default"},
      {"a .. element is refused as an include is", "page.htm", "", "||section((x),(../secret.txt))||",
       "Include file (Not allowed .. in include file name) does not exist"},
      {"a .. element after a backslash", "page.htm", "", "||section((x),(..\\secret.txt))||",
       "Include file (Not allowed .. in include file name) does not exist"},
      {"sections nest five deep and no more", "page.htm", "", "||section((s),(loop.txt))||",
       "<<<<<Include file (Too many nested includes) does not exist>>>>>"},
  };
  for (const SectionCase &c : cases) {
    web_context_reset(w_);
    w_->template_name = c.current;
    // Set for each case, also when empty, so that "named.txt" from the second case does not choose
    // the template of the later ones.
    web_var_set(w_, "sections", c.sections);
    out_.clear();
    web_show_line(w_, c.text, nullptr);
    EXPECT_EQ(c.expected, out_) << c.what;
  }
  // The first argument of section is kept as the form field "section". The last case, and the loop
  // template inside it, both pass "s".
  EXPECT_STREQ("s", web_form_get(w_, "section"));
}

}  // namespace
