// Escapers, unescaping, dot-line stripping, the stack probe, call-site statistics and directory scans.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/lib_escape.h"
#include "tests/support/zn_death.h"
#include "tests/support/zn_test.h"

namespace {

// Runs the escaping and folder-scan routines on small inputs with known results, mostly comparing
// whole strings so that one wrong byte fails. Size limits are probed with input longer than the
// limit, and with marker bytes behind the promised end of the buffer. Tests that touch files build
// a temporary folder first and then use relative names, so they rely on that folder being the
// current one while the fixture lives. Scans keep one order: open hands back the first entry, next
// gives the later ones, and close clears the handle.
std::string html(const std::string &in, int size = 4000) {
  // At least one byte is allocated, so out.data() points at real storage even for a size of 0.
  std::vector<char> out((size_t)std::max(size, 1));
  return lib_html_escape(out.data(), in.c_str(), size);
}

TEST(Escape, HtmlEscapeTable) {
  struct {
    // full is what lib_html_escape must give and n what lib_html_escape_n must give. They part
    // ways from byte 0x7f up: \xE9 becomes &#233; in full and stays \xE9 in n.
    std::string in, full, n;
  } rows[] = {
      {"a<b>&\"x\"", "a&lt;b&gt;&amp;&#34;x&#34;", "a&lt;b&gt;&amp;&#34;x&#34;"},
      {"it's 1+1", "it&#39;s 1&#43;1", "it&#39;s 1&#43;1"},
      {"caf\xE9", "caf&#233;", "caf\xE9"},
      // UTF-8 characters are one reference each; a byte that starts none stays a byte.
      {"Gr\xC3\xBC\xC3\x9F" "e", "Gr&#252;&#223;e", "Gr\xC3\xBC\xC3\x9F" "e"},
      {"\xE2\x82\xAC 5 \xF0\x9F\x98\x80", "&#8364; 5 &#128512;", "\xE2\x82\xAC 5 \xF0\x9F\x98\x80"},
      {"\xE2\x82", "&#226;&#130;", "\xE2\x82"},
      {"\xC0\xAF", "&#192;&#175;", "\xC0\xAF"},
      {"~\x7f", "~&#127;", "~\x7f"},
      {"", "", ""},
  };
  for (const auto &r : rows) {
    EXPECT_EQ(html(r.in), r.full) << r.in;
    char out[200];
    EXPECT_EQ(std::string(lib_html_escape_n(out, r.in.c_str(), sizeof out)), r.n) << r.in;
  }
  char out[50];
  // A null source has to read as empty text, and the output must still be terminated.
  EXPECT_STREQ(lib_html_escape(out, nullptr, sizeof out), "");
}

TEST(Escape, HtmlEscapeStopsWithinItsSize) {
  // Escaped, this would take 3000 * 4 = 12000 characters, more than any size in the loop, so every
  // round forces a cut.
  std::string hostile(3000, '<');
  for (int size : {1, 5, 20, 21, 26, 100, 1000}) {
    // The 16 spare bytes hold 'Z', which makes out[size] both legal to read and able to show an
    // overrun.
    std::vector<char> out((size_t)size + 16, 'Z');
    std::string got = lib_html_escape(out.data(), hostile.c_str(), size);
    // Strictly less, because the terminator needs a byte too: size 5 leaves room for four
    // characters, one "&lt;".
    EXPECT_LT(got.size(), (size_t)size) << size;
    EXPECT_EQ(got.find('<'), std::string::npos);
    EXPECT_EQ(out[(size_t)size], 'Z') << "nothing written past the size";
    EXPECT_EQ(got.size() % 4, 0u);  // whole entities only
  }
}

// The string form is never cut: a long hostile text comes back whole, every character escaped.
TEST(Escape, HtmlStringEscapesTheWholeText) {
  std::string hostile(5000, '<');
  EXPECT_EQ(lib_html_string(hostile).size(), 5000u * 4);
  EXPECT_EQ(lib_html_string(std::string(3000, '\xFF')).size(), 3000u * 6);  // &#255; each
  // The literal is split before the 'e' because a hex escape takes in every hex digit after it;
  // unsplit, \x9F would swallow the 'e'.
  EXPECT_EQ(lib_html_string("Gr\xC3\xBC\xC3\x9F" "e <b>"), "Gr&#252;&#223;e &lt;b&gt;");
  EXPECT_EQ(lib_html_string(""), "");
}

// The escapers without a size read at most 600 characters: a longer input is cut, never handed
// back as it is.
TEST(Escape, CappedEscapersAlwaysEscape) {
  using fn = char *(*)(const char *, char *);
  struct {
    const char *name;
    // Takes the text first and the output second. The lambdas turn round the arguments of the
    // functions that want the output first; lib_str_escape_brackets has this order already and
    // goes in directly.
    fn escape;
    std::string unit;       // one hostile input character
    std::string escaped;    // its escaped form
  } rows[] = {
      {"short", [](const char *t, char *o) { return lib_html_escape_short(o, t); }, "<", "&lt;"},
      {"form", [](const char *t, char *o) { return lib_html_escape_form(o, t); }, "<", "&lt;"},
      {"url", [](const char *t, char *o) { return lib_url_escape(o, t); }, "<", "&lt;"},
      {"form-quote", [](const char *t, char *o) { return lib_html_escape_form(o, t); }, "\"", "&#34;"},
      {"url-quote", [](const char *t, char *o) { return lib_url_escape(o, t); }, "\"", "%22"},
      {"brackets", lib_str_escape_brackets, "[", "\\["},
  };
  for (const auto &r : rows) {
    // 599, 600 and 601 sit on both sides of the cap: the first two must come back complete, and
    // 601 must lose exactly one unit.
    for (int n : {599, 600, 601, 700, 5000}) {
      std::string in;
      for (int i = 0; i < n; i++) in += r.unit;
      std::vector<char> out(LIB_ESCAPE_OUT + 16, 'Z');
      char *got = r.escape(in.c_str(), out.data());
      // The result must be the output buffer itself; if the input pointer came back, the text
      // comparison below would look at unescaped text. ASSERT ends the test there.
      ASSERT_EQ(got, out.data()) << r.name << " " << n;
      std::string want;
      // The cap counts input characters, not output: 5000 '<' give 600 * 4 = 2400 characters.
      for (int i = 0; i < std::min(n, (int)LIB_ESCAPE_CAP); i++) want += r.escaped;
      EXPECT_EQ(std::string(got), want) << r.name << " " << n;
      EXPECT_EQ(out[LIB_ESCAPE_OUT], 'Z');
    }
  }
  // A long From header with script in it, past the cap.
  std::string from = std::string(590, 'a') + "<script>alert(1)</script>";
  char out[LIB_ESCAPE_OUT];
  std::string got = lib_html_escape_short(out, from.c_str());
  EXPECT_EQ(got.find('<'), std::string::npos);
  // After the 590 letters ten input characters remain: "<script>" takes eight and "al" two. A
  // bracket counts as one although it is written as four.
  EXPECT_EQ(got.substr(590), "&lt;script&gt;al");  // cut at 600 input characters
}

TEST(Escape, ShortFormUrlAndFriends) {
  char out[LIB_ESCAPE_OUT];
  EXPECT_STREQ(lib_html_escape_short(out, "a<\"b\">+&"), "a&lt;b&gt;&#43;&amp;");
  // A space turns into '+', so a real plus must become &#43; or the two could not be told apart
  // when the text is read back.
  EXPECT_STREQ(lib_html_escape_form(out, "a b+c"), "a+b&#43;c");
  EXPECT_STREQ(lib_html_escape_form(out, "<x & \"y\">"), "&lt;x+&amp;+&#34;y&#34;&gt;");
  // The rule is mixed: '<' becomes &lt; while '>' becomes %3e, and a percent sign and \x7f pass
  // through unchanged. So the input "%\" reads "%%5c" in the result.
  EXPECT_STREQ(lib_url_escape(out, "a b#<>\"+&%\\\x01\xff\x7f"), "a%20b%23&lt;%3e%22%2b%26%%5c%01%ff\x7f");
  EXPECT_STREQ(lib_str_escape_brackets("[a]", out), "\\[a\\]");
  EXPECT_STREQ(lib_str_angle_to_brace("<a@b>", out), "{a@b}");
  char q[LIB_QUOTES_OUT];
  EXPECT_STREQ(lib_str_escape_quotes("say \"hi\"", q), "say \\\"hi\\\"");
  std::string quotes(1500, '"');
  // 1500 quotes would grow to 3000 characters; the result stops at 2000, which is 1000 complete
  // pairs of backslash and quote.
  EXPECT_EQ(strlen(lib_str_escape_quotes(quotes.c_str(), q)), 2000u);
  char small[10];
  // The limit of 5 yields three characters, not the four that would fit beside a terminator, and a
  // limit of 1 further down yields none.
  EXPECT_STREQ(lib_str_space_to_plus(small, "a b c d e f", 5), "a+b");
  EXPECT_STREQ(lib_str_plus_to_space(small, "a+b+c", sizeof small), "a b c");
  EXPECT_STREQ(lib_str_space_to_plus(small, "x", 1), "");
  char big[LIB_TEXT_OUT];
  EXPECT_STREQ(lib_str_ws_to_plus("a\tb c\nd", big), "a+b+c+d");
  EXPECT_EQ(strlen(lib_str_ws_to_plus(std::string(2000, 'w').c_str(), big)), 999u);
  EXPECT_STREQ(lib_str_ucfirst("hello world", big), "Hello world");
  // An underscore becomes a space and starts a new word; a tab starts one too but is kept as a
  // tab.
  EXPECT_STREQ(lib_str_title_case("big_red dog\tbark", big), "Big Red Dog\tBark");
}

TEST(Escape, UnescapeReadsWhatTheEscapersWrite) {
  char out[LIB_UNESCAPE_OUT];
  EXPECT_STREQ(lib_html_unescape(out, "x+y&lt;&amp;&gt;"), "x y<&>");
  // A reference to 233 comes back as the single byte \xE9, not as a UTF-8 pair.
  EXPECT_STREQ(lib_html_unescape(out, "&#65;&#43;&#233;"), "A+\xE9");
  EXPECT_STREQ(lib_html_unescape(out, "&quot;"), "&quot;");
  EXPECT_STREQ(lib_html_unescape(out, "a&b"), "a&b");
  EXPECT_STREQ(lib_html_unescape(out, "&#x41;"), "&#x41;");
  // A reference with anything but digits in it is left as it stands, while the end of the text may
  // replace the semicolon: "&#41" at the end still gives ')'.
  EXPECT_STREQ(lib_html_unescape(out, "&#12a;"), "&#12a;");
  EXPECT_STREQ(lib_html_unescape(out, "end&#41"), "end)");
  // Everything the HTML escaper writes comes back as it was.
  std::string all;
  // Zero is left out because it would end the C string. The rising order matters: continuation
  // bytes 0x80 to 0xBF all come before the lead bytes, so no two neighbours form a UTF-8 character
  // and every high byte returns as itself.
  for (int c = 1; c < 256; c++)
    if (c != ' ') all += (char)c;
  // 254 characters of at most six each make 1524, well under 4000, so the round trip is not cut.
  std::string escaped = html(all, 4000);
  EXPECT_EQ(std::string(lib_html_unescape(out, escaped.c_str())), all);
  // In place, as the segment reader does it.
  char text[] = "&lt;part1of2@host&gt;+x";
  // Working in place is possible because a reference is longer than the byte it stands for, so
  // writing does not overtake reading.
  EXPECT_STREQ(lib_html_unescape(text, text), "<part1of2@host> x");
  std::string long_text(1500, 'a');
  EXPECT_EQ(strlen(lib_html_unescape(out, long_text.c_str())), 1000u);
}

TEST(Escape, StripDotLines) {
  zn_test::TempDir dir;
  zn_test::write_file(dir.file("a.txt"), "..x\n.\ny\n.. two\n");
  ASSERT_EQ(lib_file_strip_dot_lines(dir.file("a.txt").c_str()), 1);
  // One leading dot goes per line: "..x" keeps its second dot, and a line that is just "." stays
  // as an empty line.
  EXPECT_EQ(zn_test::read_file(dir.file("a.txt")), ".x\n\ny\n. two\n");
  EXPECT_FALSE(zn_test::file_exists(dir.file("a.txt_new")));
  EXPECT_EQ(lib_file_strip_dot_lines(dir.file("missing.txt").c_str()), 0);
  // A dot inside a line longer than one read piece stays; the next line's goes.
  const std::string long_line(31998, 'a');
  zn_test::write_file(dir.file("b.txt"), long_line + ".inside\n..next\n");
  ASSERT_EQ(lib_file_strip_dot_lines(dir.file("b.txt").c_str()), 1);
  EXPECT_EQ(zn_test::read_file(dir.file("b.txt")), long_line + ".inside\n.next\n");
}

// The pad is read after the call, so each level keeps its frame: an optimised build would
// otherwise make the recursion a loop.
__attribute__((noinline)) int recurse(int n) {
  if (n == 0) return lib_stack_check("deep");
  volatile char pad[256];
  pad[0] = (char)n;
  int depth = recurse(n - 1);
  // The depth measured at the bottom is passed up unchanged. A damaged pad gives -1, which fails
  // the comparison in the caller.
  return pad[0] == (char)n ? depth : -1;
}

TEST(Escape, StackProbe) {
  // The probe runs on a new thread with a stack of its own; the first check must give 0 because
  // that thread has not called lib_stack_mark yet.
  std::thread t([] {
    EXPECT_EQ(lib_stack_check("no base"), 0);
    lib_stack_mark();
    int shallow = lib_stack_check("shallow");
    int deep = recurse(20);
    // Twenty levels with 256 bytes of pad are 5120 bytes, or 1280 units of four bytes. The -1
    // turns "greater than" into "at least 1280 deeper".
    EXPECT_GT(deep, shallow + 20 * 256 / 4 - 1);
    EXPECT_GE(lib_stack_max(), deep);
  });
  t.join();
}

TEST(Escape, CallSiteStatistics) {
  zn_test::TempDir dir;
  const char *file = "sites_probe.cpp";
  // The expected report fits a count kept by line number modulo 5005: 7 and 5012 both leave 7 and
  // share a count of 2 under the later number, while 5005 and 10010 leave 0 and do not appear.
  lib_site_count(file, 5005);
  lib_site_count(file, 10010);
  lib_site_count(file, 7);
  lib_site_count(file, 5012);
  lib_site_count(file, 123);
  ASSERT_EQ(lib_site_report(), 1);
  std::string report = zn_test::read_file("wild.report");
  EXPECT_NE(report.find("2 sites_probe.cpp:5012\n"), std::string::npos) << report;
  EXPECT_NE(report.find("1 sites_probe.cpp:123\n"), std::string::npos) << report;
  EXPECT_EQ(report.find(":5005\n"), std::string::npos);
  EXPECT_EQ(report.find(":10010\n"), std::string::npos);
}

TEST(Escape, CountersHoldUnderThreads) {
  zn_test::TempDir dir;
  std::vector<std::thread> pool;
  for (int t = 0; t < 8; t++)
    pool.emplace_back([] {
      for (int i = 0; i < 1000; i++) lib_site_count("threads_probe.cpp", 4321);
    });
  // All threads must be joined before the report is written, or it could miss counts. 8 threads
  // with 1000 calls give 8000; a lost update would show as less.
  for (std::thread &t : pool) t.join();
  lib_site_report();
  EXPECT_NE(zn_test::read_file("wild.report").find("8000 threads_probe.cpp:4321\n"), std::string::npos);
}

TEST(Escape, ExistenceTests) {
  zn_test::TempDir dir;
  EXPECT_EQ(lib_file_exists("nothing"), 0);
  EXPECT_EQ(lib_file_touch("t.txt"), 1);
  EXPECT_EQ(zn_test::read_file("t.txt"), "x");
  EXPECT_EQ(lib_is_dir("t.txt"), 0);
  EXPECT_EQ(lib_is_dir("."), 1);
  EXPECT_EQ(lib_is_dir("nothing"), 0);
  // The three results start with values that a correct call would not leave, so the checks below
  // prove that they were written.
  long long size = -1;
  time_t ct = 0;
  int is_dir = -1;
  EXPECT_EQ(lib_file_stat3("t.txt", &size, &ct, &is_dir, __FILE__, __LINE__), 1);
  EXPECT_EQ(size, 1);
  EXPECT_GT(ct, 0);
  EXPECT_EQ(is_dir, 0);
  EXPECT_EQ(lib_file_stat3("nothing", &size, &ct, &is_dir, __FILE__, __LINE__), 0);
  dir_entry e = {};
  for (const char *name : {"", ".", ".."}) {
    strcpy(e.name, name);
    EXPECT_EQ(lib_dir_entry_is_dot(&e), 1) << name;
  }
  // Three dots are an ordinary name, while the empty name above counts as a dot entry.
  strcpy(e.name, "...");
  EXPECT_EQ(lib_dir_entry_is_dot(&e), 0);
}

// The member dir is built before the constructor body runs, so the relative names below land in
// the temporary folder and vanish with it.
struct Tree {
  zn_test::TempDir dir;
  Tree() {
    mkdir("spool", 0700);
    mkdir("spool/sub", 0700);
    zn_test::write_file("spool/a.dat", std::string(1500, 'a'));
    zn_test::write_file("spool/b.dat", std::string(2500, 'b'));
    zn_test::write_file("spool/c.txt", "c");
    zn_test::write_file("spool/.hidden", "h");
    zn_test::write_file("spool/sub/d.dat", std::string(4000, 'd'));
  }
};

// Collects the names into a set because a folder is read in no promised order. When entries is
// given, it also receives the full records.
std::set<std::string> scan(const char *path, std::vector<dir_entry> *entries = nullptr) {
  std::set<std::string> names;
  lib_dir *s = nullptr;
  dir_entry e;
  if (!lib_dir_open(&s, path, &e, __FILE__, __LINE__)) {
    EXPECT_EQ(s, nullptr);
    return names;
  }
  // A do loop, since a successful open has already filled e with the first entry; asking for the
  // next one first would lose it.
  do {
    names.insert(e.name);
    if (entries) entries->push_back(e);
  } while (lib_dir_next(s, &e, __FILE__, __LINE__));
  lib_dir_close(&s);
  EXPECT_EQ(s, nullptr);
  return names;
}

TEST(Escape, DirectoryScans) {
  Tree tree;
  std::vector<dir_entry> entries;
  EXPECT_EQ(scan("spool", &entries),
            (std::set<std::string>{".", "..", "a.dat", "b.dat", "c.txt", ".hidden", "sub"}));
  for (const dir_entry &e : entries) {
    std::string n = e.name;
    if (n == "sub" || n == "." || n == "..") {
      EXPECT_NE(e.is_dir, 0) << n;
      EXPECT_EQ(e.is_file, 0) << n;
    } else if (n == ".hidden") {
      // A name that starts with a dot is listed but not reported as a plain file.
      EXPECT_EQ(e.is_file, 0);
    } else {
      EXPECT_EQ(e.is_dir, 0) << n;
      EXPECT_EQ(e.is_file, 1) << n;
      EXPECT_GT(e.modified, 0);
    }
    if (n == "b.dat") {
      EXPECT_EQ(e.size, 2500);
    }
  }
  EXPECT_EQ(scan("spool/"), scan("spool"));
  EXPECT_EQ(scan("spool/*.dat"), (std::set<std::string>{"a.dat", "b.dat"}));
  EXPECT_EQ(scan("spool\\*.txt"), (std::set<std::string>{"c.txt"}));
  EXPECT_TRUE(scan("spool/*.none").empty());
  EXPECT_TRUE(scan("missing").empty());
  lib_dir *none = nullptr;
  EXPECT_EQ(lib_dir_close(&none), 1);
}

TEST(Escape, DirectoryScanTimingsGoToWildStats) {
  Tree tree;
  lib_dir *s = nullptr;
  dir_entry e;
  for (int i = 0; i < 3; i++) {
    if (lib_dir_open(&s, "spool", &e, "scan_probe.cpp", 29999)) lib_dir_close(&s);
  }
  lib_dir_open(&s, "spool", &e, "scan_probe.cpp", 30000);  // past the table: not timed
  lib_dir_close(&s);
  ASSERT_EQ(lib_dir_stats_report(), 1);
  std::string stats = zn_test::read_file("wild.stats");
  size_t at = stats.find(" scan_probe.cpp:29999\n");
  ASSERT_NE(at, std::string::npos) << stats;
  // Cuts out the line that holds the match: from just after the previous line break, or from 0
  // when the match is in the first line.
  size_t line_start = stats.rfind('\n', at);
  line_start = line_start == std::string::npos ? 0 : line_start + 1;
  std::string line = stats.substr(line_start, at - line_start);
  ASSERT_EQ(line.size(), 17u) << line;  // "%8d %8d"
  // The second column starts after eight characters and a space, at offset 9, and holds the number
  // of scans: three opens, three counted.
  EXPECT_EQ(atoi(line.c_str() + 9), 3);
  EXPECT_EQ(stats.find(":30000"), std::string::npos);
}

TEST(Escape, PathSplitAndJoin) {
  // The folders must exist for the table below: "spool/sub" is a real folder and splits into
  // itself and "*", while "a/b/c.txt" does not exist and splits at its last separator.
  Tree tree;
  char folder[1000], name[1000];
  struct {
    const char *path, *folder, *name;
  } rows[] = {
      {"a/b/c.txt", "a/b", "c.txt"}, {"spool/sub/", "spool/sub", "*"}, {"spool/sub", "spool/sub", "*"},
      {"file", "", "file"},          {"x\\y.dat", "x", "y.dat"},       {"/", "/", "*"},
  };
  for (const auto &r : rows) {
    lib_path_split_folder(r.path, folder, name);
    EXPECT_STREQ(folder, r.folder) << r.path;
    EXPECT_STREQ(name, r.name) << r.path;
  }
  char out[1002];
  lib_path_join_slash(out, "a", "b");
  EXPECT_STREQ(out, "a/b");
  lib_path_join_slash(out, "", "b");
  EXPECT_STREQ(out, "b");
  lib_path_join_slash(out, "/", "b");
  EXPECT_STREQ(out, "/b");
  lib_path_join_slash(out, std::string(800, 'f').c_str(), std::string(800, 'n').c_str());
  // 800 + 1 + 800 characters are cut to 1001, which with the terminator fills the 1002 bytes of
  // out.
  EXPECT_EQ(strlen(out), 1001u);
}

TEST(Escape, WildDeleteGuard) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zn_test::DeathDir dir;
  EXPECT_EQ(lib_wild_delete_guard("C:/spool/*"), 1);
  EXPECT_EQ(lib_wild_delete_guard("/var/spool/*.dat"), 1);
  // The empty pattern matches any error output, so these lines ask just for the process to end.
  EXPECT_DEATH(lib_wild_delete_guard("C:/*"), "");
  EXPECT_DEATH(lib_wild_delete_guard("/*"), "");
  EXPECT_DEATH(lib_wild_delete_guard("ab\\*"), "");
}

// Takes the entry that open or rewind already delivered, then drains the walk. A "#" marks entries
// whose mark is set, so names and marks are compared in one step.
std::vector<std::string> walk_all(lib_wild_walk *w, dir_entry first) {
  std::vector<std::string> out{std::string(first.name) + (first.mark ? "#" : "")};
  dir_entry e;
  while (lib_wild_next(w, &e)) out.push_back(std::string(e.name) + (e.mark ? "#" : ""));
  return out;
}

TEST(Escape, WildWalker) {
  Tree tree;
  lib_wild_walk *w = nullptr;
  dir_entry e;
  ASSERT_EQ(lib_wild_open(&w, "spool/*.dat", 0, nullptr, nullptr, &e), 1);
  EXPECT_EQ(walk_all(w, e), (std::vector<std::string>{"spool/a.dat", "spool/b.dat"}));
  ASSERT_EQ(lib_wild_rewind(w, &e), 1);
  EXPECT_STREQ(e.name, "spool/a.dat");
  lib_wild_close(&w);
  EXPECT_EQ(w, nullptr);

  // A last component that names a folder lists it, its sub-folders one level deep, marked.
  ASSERT_EQ(lib_wild_open(&w, "spool", 0, nullptr, nullptr, &e), 1);
  std::vector<std::string> all = walk_all(w, e);
  EXPECT_NE(std::find(all.begin(), all.end(), "spool/sub/d.dat#"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), "spool/a.dat#"), all.end());
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  // The size is worked out from the walk's own list, so it has to be asked before the close.
  // Sub-folders are not added in: with d.dat the sum would be about 8.
  EXPECT_EQ(lib_wild_dir_kb(w->head, "spool"), 4);      // 1500 + 2500 + 1 bytes
  EXPECT_EQ(lib_wild_dir_kb(w->head, "spool/sub"), 4);  // 4000 bytes
  lib_wild_close(&w);

  // The folder callback can skip a folder.
  int calls = 0;
  // Without captures the lambda converts to a plain function pointer, so the counter travels
  // through arg. Returning 0 refuses the folder, which leaves no entries, and the open fails with
  // a null handle.
  auto skip_all = [](void *arg, const char *) {
    ++*(int *)arg;
    return 0;
  };
  EXPECT_EQ(lib_wild_open(&w, "spool/*.dat", 0, skip_all, &calls, &e), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(w, nullptr);

  ASSERT_EQ(lib_wild_open_flat(&w, "spool", nullptr, &e), 1);
  // The flat form does not go into "sub" but lists it as an entry, and sets no marks.
  EXPECT_EQ(walk_all(w, e), (std::vector<std::string>{"spool/.hidden", "spool/a.dat", "spool/b.dat",
                                                      "spool/c.txt", "spool/sub"}));
  lib_wild_close(&w);
  ASSERT_EQ(lib_wild_open_flat(&w, "spool/*.txt", nullptr, &e), 1);
  EXPECT_EQ(walk_all(w, e), (std::vector<std::string>{"spool/c.txt"}));
  lib_wild_close(&w);
  EXPECT_EQ(lib_wild_open_flat(&w, "spool/*.none", nullptr, &e), 0);
}

TEST(Escape, WildOpenOnAnOpenHandleStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zn_test::DeathDir dir;
  lib_wild_walk *w = (lib_wild_walk *)&dir;  // any non-NULL handle
  dir_entry e;
  // A death test runs its statement in a child process, so w still has its value for the second
  // check.
  EXPECT_DEATH(lib_wild_open(&w, "*", 0, nullptr, nullptr, &e), "");
  EXPECT_DEATH(lib_wild_open_flat(&w, "*", nullptr, &e), "");
}

}  // namespace
