// Line cursor, comparisons, wildcards, address patterns and pattern lists.
#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "runtime/lib.h"

namespace {

// ---------------------------------------------------------------- line cursor

struct Block {
  std::vector<char> bytes;
  // The extra NUL keeps data() valid for an empty text and ends the last line for string
  // comparisons; size() leaves it out, so the cursor is told only the length of the text.
  explicit Block(const std::string &s) : bytes(s.begin(), s.end()) { bytes.push_back(0); }
  char *data() { return bytes.data(); }
  int size() const { return static_cast<int>(bytes.size()) - 1; }
  // Built from the byte range, not from a C string, so a NUL that the cursor left inside the block
  // shows up as a difference.
  std::string text() const { return std::string(bytes.begin(), bytes.end() - 1); }
};

TEST(Linebuf, NextOverMixedLineEnds) {
  Block b("one\r\ntwo\nthree");
  linebuf lb;
  EXPECT_EQ(linebuf_init(&lb, b.data(), b.size()), &lb);
  // Starts at a value the cursor does not report, so the first check proves that the flag was
  // written. It is 1 for a line that had a line end and 0 for the unterminated tail and after the
  // end.
  int eol = -1;
  char *l = linebuf_next(&lb, &eol);
  ASSERT_NE(l, nullptr);
  EXPECT_STREQ(l, "one");
  EXPECT_EQ(eol, 1);
  EXPECT_STREQ(linebuf_next(&lb, &eol), "two");
  EXPECT_EQ(eol, 1);
  EXPECT_STREQ(linebuf_next(&lb, &eol), "three");
  EXPECT_EQ(eol, 0);
  EXPECT_EQ(linebuf_next(&lb, &eol), nullptr);
  EXPECT_EQ(eol, 0);
  // Lines are terminated inside the block itself, so the original bytes can be compared only after
  // restore has put the line end back.
  linebuf_restore(&lb);
  EXPECT_EQ(b.text(), "one\r\ntwo\nthree");
}

TEST(Linebuf, EmptyLinesAndRestore) {
  Block b("\n\r\nx\r\n");
  linebuf lb;
  linebuf_init(&lb, b.data(), b.size());
  int eol;
  EXPECT_STREQ(linebuf_next(&lb, &eol), "");
  EXPECT_EQ(eol, 1);
  EXPECT_STREQ(linebuf_next(&lb, &eol), "");  // CR LF alone
  EXPECT_EQ(eol, 1);
  // Before restore the block holds one NUL where the CR stood.
  EXPECT_STREQ(linebuf_next_simple(&lb), "x");
  // A line end at the very end of the block does not start another, empty line.
  EXPECT_EQ(linebuf_next_simple(&lb), nullptr);
  linebuf_restore(&lb);
  EXPECT_EQ(b.text(), "\n\r\nx\r\n");
}

TEST(Linebuf, CrNotBeforeLfStaysInLine) {
  Block b("a\rb\n");
  linebuf lb;
  linebuf_init(&lb, b.data(), b.size());
  // Only a CR directly before the LF belongs to the line end; the one between the letters is
  // ordinary text.
  EXPECT_STREQ(linebuf_next_simple(&lb), "a\rb");
}

TEST(Linebuf, EmptyBlock) {
  Block b("");
  linebuf lb;
  // The length of 0 decides, not the NUL that the block still holds: all three readers must report
  // the end on their first call.
  linebuf_init(&lb, b.data(), 0);
  int eol = 7;
  EXPECT_EQ(linebuf_next(&lb, &eol), nullptr);
  EXPECT_EQ(linebuf_next_crlf(&lb, &eol), nullptr);
  int n = 5;
  EXPECT_EQ(linebuf_next_raw(&lb, &n), nullptr);
}

TEST(Linebuf, CrlfKeepsLineEndsAndTailOnce) {
  Block b("a\r\nb\nc\r\ntail");
  linebuf lb;
  linebuf_init(&lb, b.data(), b.size());
  int flag = -1;
  // The string comparison needs a NUL right after the CR LF, which is where the next line starts.
  // The next call must nevertheless return that line with its first byte, the "b", intact.
  EXPECT_STREQ(linebuf_next_crlf(&lb, &flag), "a\r\n");
  EXPECT_EQ(flag, 1);
  EXPECT_STREQ(linebuf_next_crlf(&lb, &flag), "b\nc\r\n");  // a lone LF does not end a line here
  EXPECT_EQ(flag, 1);
  // The tail has no line end to stop at, so four bytes are compared by length and the flag drops
  // to 0. The call after it must return null, not the tail again.
  char *t = linebuf_next_crlf(&lb, &flag);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::string(t, 4), "tail");
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(linebuf_next_crlf(&lb, &flag), nullptr);
  linebuf_restore(&lb);
  EXPECT_EQ(b.text(), "a\r\nb\nc\r\ntail");
}

TEST(Linebuf, CrlfAtVeryEnd) {
  Block b("x\r\n");
  linebuf lb;
  linebuf_init(&lb, b.data(), b.size());
  int flag;
  EXPECT_STREQ(linebuf_next_crlf(&lb, &flag), "x\r\n");
  EXPECT_EQ(linebuf_next_crlf(&lb, &flag), nullptr);
  linebuf_restore(&lb);
  EXPECT_EQ(b.text(), "x\r\n");
  // The line ends exactly where the text does, so the byte after it is the block's own terminator,
  // which must still be 0 after restore.
  EXPECT_EQ(b.bytes.back(), 0);
}

TEST(Linebuf, RawChunks) {
  // Without any LF a chunk is cut at 5001 bytes, so 6000 bytes arrive as 5001 and 999. The chunks
  // lie side by side in the block, as the two pointer checks show.
  Block b(std::string(6000, 'q'));
  linebuf lb;
  linebuf_init(&lb, b.data(), b.size());
  int n = 0;
  char *c = linebuf_next_raw(&lb, &n);
  EXPECT_EQ(c, b.data());
  EXPECT_EQ(n, 5001);
  c = linebuf_next_raw(&lb, &n);
  EXPECT_EQ(c, b.data() + 5001);
  EXPECT_EQ(n, 999);
  EXPECT_EQ(linebuf_next_raw(&lb, &n), nullptr);

  // An LF ends a chunk and is counted in its length, so an empty line is a chunk of one byte. Raw
  // chunks have to be used with their length.
  Block d("ab\ncd\n\nlast");
  linebuf_init(&lb, d.data(), d.size());
  std::vector<std::string> parts;
  while ((c = linebuf_next_raw(&lb, &n))) parts.emplace_back(c, static_cast<size_t>(n));
  EXPECT_EQ(parts, (std::vector<std::string>{"ab\n", "cd\n", "\n", "last"}));
  // No restore is called before this check: reading raw chunks leaves the block unchanged.
  EXPECT_EQ(d.text(), "ab\ncd\n\nlast");
}

TEST(Linebuf, NormalisedLines) {
  Block b("a\r\nb\nc\rd");
  linebuf lb;
  linebuf_init(&lb, b.data(), b.size());
  // The function is given no size for this buffer, so the caller must make it large enough for a
  // line with its added CR LF.
  char out[1000];
  // at_end carries state from one call to the next, and across blocks, so it has to start at 0 and
  // must not be reset between blocks.
  int flag, at_end = 0;
  EXPECT_STREQ(linebuf_next_norm(&lb, &flag, &at_end, out), "a\r\n");
  EXPECT_EQ(flag, 1);
  // A line that ended in a lone LF needs one byte more than the block has room for, so it is
  // delivered in the caller's buffer; the pointer check pins that.
  const char *l = linebuf_next_norm(&lb, &flag, &at_end, out);
  EXPECT_EQ(l, out);
  EXPECT_STREQ(l, "b\r\n");
  EXPECT_STREQ(linebuf_next_norm(&lb, &flag, &at_end, out), "c\r\n");
  l = linebuf_next_norm(&lb, &flag, &at_end, out);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(std::string(l, 1), "d");
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(linebuf_next_norm(&lb, &flag, &at_end, out), nullptr);
  // The block ended in ordinary text, so there is no half line end to remember.
  EXPECT_EQ(at_end, 0);

  // A lone CR at the end of one block and the LF that starts the next.
  Block first("x\r");
  // The CR might be the first half of a pair split between two blocks. The line is delivered at
  // once and at_end becomes 1, so that an LF opening the next block is not taken for an empty
  // line.
  linebuf_init(&lb, first.data(), first.size());
  EXPECT_STREQ(linebuf_next_norm(&lb, &flag, &at_end, out), "x\r\n");
  EXPECT_EQ(at_end, 1);
  Block second("\ny\n\n");
  // linebuf_init starts over on the new block while at_end keeps its 1 from the old one. Of the
  // three LFs the first is swallowed, the second ends "y" and the third is a real empty line.
  linebuf_init(&lb, second.data(), second.size());
  EXPECT_STREQ(linebuf_next_norm(&lb, &flag, &at_end, out), "y\r\n");  // the LF is skipped
  EXPECT_STREQ(linebuf_next_norm(&lb, &flag, &at_end, out), "\r\n");   // an empty line
  EXPECT_EQ(linebuf_next_norm(&lb, &flag, &at_end, out), nullptr);
}

TEST(Linebuf, Rest) {
  Block b("l1\nrest of it");
  linebuf lb;
  linebuf_init(&lb, b.data(), b.size());
  linebuf_next_simple(&lb);
  int len = 0;
  // Returns the unread part with its length, here 10 bytes. The block compares equal without a
  // restore call, so the NUL that ended "l1" has been undone by this point.
  char *r = linebuf_rest(&lb, &len);
  EXPECT_EQ(len, 10);
  EXPECT_EQ(std::string(r, static_cast<size_t>(len)), "rest of it");
  EXPECT_EQ(b.text(), "l1\nrest of it");
}

// ---------------------------------------------------------------- comparisons

TEST(LibCompare, StricmpAndStrnicmp) {
  // The result is the difference of the first two folded bytes that differ, with the terminator as
  // 0: "abc" against "ab" gives 'c' - 0, which is 99, and "A" against "b" gives -1.
  EXPECT_EQ(lib_stricmp("Hello", "hELLO"), 0);
  EXPECT_LT(lib_stricmp("abc", "abd"), 0);
  EXPECT_EQ(lib_stricmp("abc", "ab"), 'c');
  EXPECT_EQ(lib_stricmp("A", "b"), 'a' - 'b');
  // As unsigned bytes 0xE9 is 233 and sorts after 'z', 122; read as signed it would be -23 and
  // sort before it.
  EXPECT_GT(lib_stricmp("\xE9", "z"), 0);  // unsigned bytes
  EXPECT_EQ(lib_strnicmp("abcX", "ABCy", 3), 0);
  EXPECT_NE(lib_strnicmp("abcX", "ABCy", 4), 0);
  EXPECT_NE(lib_strnicmp("abcX", "ABCy", 0), 0);  // 0 compares to the end
  EXPECT_EQ(lib_strnicmp("abc", "ABC", 0), 0);
  EXPECT_EQ(lib_strnicmp("ab", "ABC", 2), 0);
}

TEST(LibCompare, Stristr) {
  const char *t = "Path: News.Example.COM!not";
  // "Path: News." is 11 characters long. An empty needle gives null on the next line, unlike
  // strstr, which would return the text itself.
  EXPECT_EQ(lib_stristr(t, "example.com"), t + 11);
  EXPECT_EQ(lib_stristr(t, ""), nullptr);
  EXPECT_EQ(lib_stristr(t, "missing"), nullptr);
  EXPECT_EQ(lib_stristr("aab", "ab"), static_cast<const char *>("aab") + 1);
  char buf[] = "xyzXYZ";
  char *m = lib_stristr(buf, "xyz");
  EXPECT_EQ(m, buf);
}

TEST(LibCompare, PrefixesAndSuffixes) {
  // The has_ forms return 1 for a match, while the _cmp forms return 0 for one, like strcmp.
  // Swapping one for the other therefore inverts a condition.
  EXPECT_EQ(lib_str_has_prefix("alt.test", "alt."), 1);
  EXPECT_EQ(lib_str_has_prefix("alt.test", "Alt."), 0);
  EXPECT_EQ(lib_str_has_prefix("alt", ""), 1);
  EXPECT_EQ(lib_str_prefix_cmp("alt.test", "alt."), 0);
  // The forms disagree on an empty prefix: lib_str_has_prefix accepts it, while both _cmp forms
  // and lib_str_has_prefix_nocase report no match.
  EXPECT_EQ(lib_str_prefix_cmp("alt", ""), 1);
  EXPECT_EQ(lib_str_prefix_cmp_nocase("ALT.test", "alt."), 0);
  EXPECT_EQ(lib_str_prefix_cmp_nocase("x", ""), 1);
  EXPECT_EQ(lib_str_has_prefix_nocase("ALT.test", "alt."), 1);
  EXPECT_EQ(lib_str_has_prefix_nocase("ALT.test", ""), 0);
  EXPECT_EQ(lib_str_has_suffix("file.txt", ".txt"), 1);
  EXPECT_EQ(lib_str_has_suffix("file.txt", ".TXT"), 0);
  // A suffix longer than the text has to be refused by length, since stepping back from the end
  // would leave the string.
  EXPECT_EQ(lib_str_has_suffix("t", "longer"), 0);
  EXPECT_EQ(lib_str_has_suffix_nocase("file.TXT", ".txt"), 1);
  EXPECT_EQ(lib_str_has_suffix_nocase("t", "tt"), 0);
}

TEST(LibCompare, TrueFalseWords) {
  // Whole words count, without case. The two functions are not opposites: the empty text and null
  // are neither true nor false, so a caller can tell an unset value from a refusal.
  for (const char *t : {"true", "Yes", "y", "ON", "checked", "Selected"}) EXPECT_EQ(lib_str_true(t), 1) << t;
  for (const char *t : {"yess", "", "1", "no"}) EXPECT_EQ(lib_str_true(t), 0) << t;
  EXPECT_EQ(lib_str_true(nullptr), 0);
  for (const char *t : {"false", "NO", "n", "Off"}) EXPECT_EQ(lib_str_false(t), 1) << t;
  for (const char *t : {"0", "", "yes"}) EXPECT_EQ(lib_str_false(t), 0) << t;
  EXPECT_EQ(lib_str_false(nullptr), 0);
}

TEST(LibCompare, CutEolAndEllipsis) {
  char a[] = "line\r\nmore";
  EXPECT_STREQ(lib_str_cut_eol2(a), "line");
  // The cut is made at whichever of CR and LF comes first, so the later CR does not matter here.
  char b[] = "line\nx\r";
  EXPECT_STREQ(lib_str_cut_eol2(b), "line");
  char out[100];
  // The three dots are part of n: seven characters and the dots make ten.
  EXPECT_STREQ(lib_str_ellipsis("abcdefghijklmnopqrst", 10, out, sizeof out), "abcdefg...");
  EXPECT_STREQ(lib_str_ellipsis("short", 10, out, sizeof out), "short");
  EXPECT_STREQ(lib_str_ellipsis("abcdefgh", 3, out, sizeof out), "abcdefgh");  // n must be above 3
  // Here n does not shorten the text, the buffer does: five characters and the terminator fill it
  // and no dots are added. On the next line n is the limit, so one character and the dots make
  // four.
  EXPECT_STREQ(lib_str_ellipsis("abcdefghij", 20, out, 6), "abcde");  // n capped at size - 1
  EXPECT_STREQ(lib_str_ellipsis("abcdefghij", 4, out, 6), "a...");
}

TEST(LibPathSeps, InPlaceHelpers) {
  // These helpers write into the text they are given, so each case uses an array of its own, not a
  // literal.
  char a[] = "a\\b/c\\";
  EXPECT_STREQ(lib_path_native(a), "a/b/c/");
  char b[] = "a\\b";
  EXPECT_STREQ(lib_path_native2(b), "a/b");
  char c[] = "x\\y";
  EXPECT_STREQ(lib_path_forward(c), "x/y");
  char c2[] = "x\\y";
  EXPECT_STREQ(lib_path_forward2(c2), "x/y");
  // Each run of separators shrinks to its first character, which is kept as it stands: the run of
  // two slashes and a backslash becomes "/", while the final two backslashes become one backslash.
  char d[] = "a//\\b///c\\\\";
  EXPECT_STREQ(lib_path_collapse_seps(d), "a/b/c\\");
  char e[] = "dir/";
  EXPECT_STREQ(lib_path_strip_slash(e), "dir");
  // The second call finds no slash left at the end and changes nothing.
  EXPECT_STREQ(lib_path_strip_slash(e), "dir");
  // The depth is the number of separators of either kind, not the number of names: three names
  // give 2.
  EXPECT_EQ(lib_path_depth("a/b\\c"), 2);
  EXPECT_EQ(lib_path_depth(""), 0);
  EXPECT_EQ(lib_path_has_sep("abc"), 0);
  EXPECT_EQ(lib_path_has_sep("a\\c"), 1);
  // The first argument is the prefix, and "/" and "\" count as equal. An empty prefix fits any
  // path.
  EXPECT_EQ(lib_path_same_prefix("a/b\\c", "a\\b/c/d"), 1);
  EXPECT_EQ(lib_path_same_prefix("a/x", "a/y"), 0);
  EXPECT_EQ(lib_path_same_prefix("", "anything"), 1);
}

// ---------------------------------------------------------------- wildcards

TEST(LibWild, SpecifiedCases) {
  // Some rows pin the edges of sets. A "]" or "-" directly after the "[" or "[^" is an ordinary
  // character, a "-" before the "]" is one too, a missing "]" lets the set run to the end of the
  // pattern, and a range that runs backwards covers nothing between its ends. A backslash at the
  // end of the pattern matches no text.
  struct Case {
    const char *pattern, *text;
    int want;
  } cases[] = {
      {"[^a-c]x", "dx", 1}, {"[^a-c]x", "bx", 0}, {"a*", "a", 1},        {"*", "", 1},
      {"a?", "a", 0},       {"a?", "ab", 1},      {"comp.*", "comp.os", 1}, {"comp.*", "comp", 0},
      {"*.test", "alt.test", 1}, {"*.test", "alt.tester", 0}, {"a\\*b", "a*b", 1}, {"a\\*b", "axb", 0},
      {"[]x]", "]", 1},    {"[]x]", "x", 1},     {"[]x]", "y", 0},       {"[-a]", "-", 1},
      {"[a-]", "-", 1},     {"[a-]", "b", 0},     {"[^]]", "]", 0},       {"[^]]", "a", 1},
      {"[a-c", "b", 1},     {"[a-c", "bc", 0},    {"abc", "ABC", 0},      {"", "", 1},
      {"", "a", 0},         {"a", "", 0},         {"**a", "xxa", 1},      {"*a*", "bab", 1},
      {"a%b", "a%b", 1},    {"a%b", "axb", 0},    {"[z-a]", "m", 0},      {"x\\", "x", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(lib_wild(c.pattern, c.text), c.want) << c.pattern << " / " << c.text;
}

TEST(LibWild, ThreeWayResults) {
  // The -1 is more than a failure: it says that the text ended before the pattern did, so an
  // enclosing star need not try later, shorter rests. A leftover text gives a plain 0, because a
  // later start may still fit.
  EXPECT_EQ(lib_wildmat("a", "ab", 0, nullptr, 0), -1);  // text ran out
  EXPECT_EQ(lib_wildmat("ab", "a", 0, nullptr, 0), 0);   // pattern ran out
  EXPECT_EQ(lib_wildmat("ab", "ax", 0, nullptr, 0), 0);
  EXPECT_EQ(lib_wildmat("abc", "*x", 0, nullptr, 0), -1);
  EXPECT_EQ(lib_wildmat("", "*x", 0, nullptr, 0), -1);
  EXPECT_EQ(lib_wildmat("", "", 0, nullptr, 0), 1);
  EXPECT_EQ(lib_wildmat("xyz", "x*z", 0, nullptr, 0), 1);
}

TEST(LibWild, IgnoreCaseOnlyForLiterals) {
  EXPECT_EQ(lib_wild_nocase("COMP.*", "comp.os"), 1);
  EXPECT_EQ(lib_wild_nocase("comp.*", "COMP.OS"), 1);
  // Sets see the text byte unfolded, so "B" is outside [a-c], while the literal x after the set
  // still matches "X".
  EXPECT_EQ(lib_wild_nocase("[a-c]x", "Bx"), 0);  // sets never ignore case
  EXPECT_EQ(lib_wild_nocase("[a-c]x", "bX"), 1);
  EXPECT_EQ(lib_wildmat("\xC4", "\xE4", 1, nullptr, 0), 0);  // only ASCII folds
}

TEST(LibWild, SetsCompareSignedBytes) {
  // 0xE9 is negative as a signed byte, so it lies inside [\x80-\xff] and outside [a-\xff].
  EXPECT_EQ(lib_wild("[\x80-\xff]", "\xE9"), 1);
  EXPECT_EQ(lib_wild("[a-\xff]", "\xE9"), 0);
  // As signed bytes the range runs from 97 down to -1 and is empty, which is why even "b" is
  // refused.
  EXPECT_EQ(lib_wild("[a-\xff]", "b"), 0);
}

TEST(LibWild, StarAndPercentLists) {
  EXPECT_EQ(lib_wild("*", "anything at all"), 1);
  // With the flag on, "%" stands for one or more characters up to the next "/". It can neither
  // cross a separator nor match an empty component, and a run such as "%%" counts as one.
  EXPECT_EQ(lib_wild_pct("a/%/c", "a/bbb/c"), 1);
  EXPECT_EQ(lib_wild_pct("a/%/c", "a/b/x/c"), 0);
  EXPECT_EQ(lib_wild_pct("a/%/c", "a//c"), 0);
  EXPECT_EQ(lib_wild_pct("%", "abc"), 1);
  EXPECT_EQ(lib_wild_pct("%", "ab/c"), 0);
  EXPECT_EQ(lib_wild_pct("%%.txt", "name.txt"), 1);
  EXPECT_EQ(lib_wild("%", "x"), 0);  // a literal without the flag
  EXPECT_EQ(lib_wild("%", "%"), 1);
}

TEST(LibWild, MatchPositions) {
  const char *text = "prefix-middle-suffix";
  const char *pos = nullptr;
  // For a star the reported position is where the rest of the pattern begins to match.
  // "prefix-middle-" has 14 characters, so "suffix" starts at offset 14.
  EXPECT_EQ(lib_wildmat(text, "prefix*suffix", 0, &pos, 0), 1);
  EXPECT_EQ(pos, text + 14);
  EXPECT_EQ(lib_wildmat(text, "*-middle*", 0, &pos, 0), 1);
  EXPECT_EQ(pos, text + 6);  // the first star's rest starts there
  EXPECT_EQ(lib_wildmat(text, "prefix*", 0, &pos, 0), 1);
  EXPECT_EQ(pos, text);  // a final star leaves the position at the start
  EXPECT_EQ(lib_wildmat(text, "x*", 0, &pos, 0), 0);
  EXPECT_EQ(pos, text);
  EXPECT_EQ(lib_wild_nocase_at("*MIDDLE*", text, &pos), 1);
  EXPECT_EQ(pos, text + 7);
  const char *path = "ab/cd";
  // For "%" the position is defined differently from that of a star: it is the last character
  // consumed, here the "b", not the "/" where the rest begins.
  EXPECT_EQ(lib_wildmat(path, "%/cd", 0, &pos, 1), 1);
  EXPECT_EQ(pos, path + 1);  // the last character the '%' consumed
}

// The classic recursive matcher, written straight from its rules; the library's matcher must give
// the same three-way result and position on every input.
int ref_set(const char *&p, char tc, bool &hit) {
  // On entry p stands on the "[", and on return on the last character that belongs to the set, so
  // that the caller's own p++ moves past it. The answer is left in hit; the returned 0 carries
  // nothing.
  signed char c = static_cast<signed char>(tc);
  bool neg = false;
  if (p[1] == '^') {
    neg = true;
    p++;
  }
  hit = false;
  // A leading "]" or "-" has to be taken before the loop, which would otherwise end the set at the
  // first or look for a range at the second.
  if (p[1] == ']' || p[1] == '-') {
    p++;
    if (static_cast<signed char>(*p) == c) hit = true;
  }
  // Holds the possible low end of a range. It may still be the "[" or "^" here, but that is
  // harmless: a "-" in first place has already been consumed, so no range can start from it.
  signed char last = static_cast<signed char>(*p);
  while (p[1] && p[1] != ']') {
    p++;
    // The "-" forms a range only if a character other than "]" follows; in "[a-]" it falls through
    // to the literal comparison below.
    if (*p == '-' && p[1] && p[1] != ']') {
      p++;
      // The low end was already compared as a literal on its own turn, so "[z-a]" still accepts
      // "z", although the range itself is empty.
      if (c >= last && c <= static_cast<signed char>(*p)) hit = true;
    } else if (static_cast<signed char>(*p) == c) {
      hit = true;
    }
    // After a range its high end becomes the new low end, so "[a-c-e]" also covers c to e.
    last = static_cast<signed char>(*p);
  }
  if (p[1] == ']') p++;
  // Comparing for inequality flips the answer when the set is negated.
  hit = hit != neg;
  return 0;
}

int ref_wildmat(const char *t, const char *p, int nocase, const char **out, int pct) {
  for (; *p; t++, p++) {
    // A star is let through because it can match nothing; any other pattern character needs a text
    // character.
    if (!*t && *p != '*') return -1;
    if (*p == '*') {
      while (*++p == '*') {
      }
      // A final star matches whatever is left and does not write *out, so the caller's starting
      // value remains as the position.
      if (!*p) return 1;
      // The empty rest of the text is not tried: after the run of stars the pattern goes on with
      // something that needs at least one character, so -1 is the right answer there.
      for (; *t; t++) {
        // The inner call gets null for the position, so a wildcard deeper in the pattern cannot
        // overwrite the one reported at this level.
        int r = ref_wildmat(t, p, nocase, nullptr, pct);
        // Both 1 and -1 end the search. If the text ran out from this start, it would also run out
        // from a later one, which leaves even less text.
        if (r) {
          if (r == 1 && out) *out = t;
          return r;
        }
      }
      return -1;
    }
    if (*p == '%' && pct) {
      while (p[1] == '%') p++;
      for (;;) {
        // Moving on before the first attempt is what makes "%" consume at least one character. It
        // cannot pass the terminator, as an empty text was refused at the top of the loop.
        t++;
        int r = ref_wildmat(t, p + 1, nocase, nullptr, pct);
        if (r) {
          if (r == 1 && out) *out = t - 1;
          return r;
        }
        if (!*t) return -1;
        if (*t == '/') break;
      }
      p++;
      if (!*p) return 0;
      continue;
    }
    if (*p == '?') continue;
    if (*p == '[') {
      bool hit;
      ref_set(p, *t, hit);
      if (!hit) return 0;
      if (!*p) return *(t + 1) == 0 ? 1 : 0;
      continue;
    }
    // After a backslash the next character is compared literally, even if it is a wildcard,
    // because the special cases above have been passed.
    if (*p == '\\') p++;
    unsigned char a = static_cast<unsigned char>(*p), b = static_cast<unsigned char>(*t);
    // Folding happens only here, after sets were handled, which is why ignoring case has no effect
    // on them.
    if (nocase) a = lib_fold_table[a], b = lib_fold_table[b];
    // A backslash at the end leaves p on the terminator; returning here keeps the loop's p++ from
    // stepping beyond it.
    if (!*p || a != b) return 0;
  }
  return *t == 0 ? 1 : 0;
}

TEST(LibWild, AgreesWithClassicMatcherOnRandomInput) {
  std::mt19937 gen(20240601);
  // A small alphabet full of special characters, paired with very short texts, makes matches,
  // unclosed sets and trailing backslashes frequent instead of rare. The seed is fixed, so a
  // failing round can be repeated.
  const char pat_chars[] = "ab/A*?%[]^-\\";
  const char text_chars[] = "abB/-]";
  int checked = 0;
  for (int round = 0; round < 200000; round++) {
    std::string pat(gen() % 9, 'x'), text(gen() % 10, 'x');
    for (auto &c : pat) c = pat_chars[gen() % (sizeof pat_chars - 1)];
    for (auto &c : text) c = text_chars[gen() % (sizeof text_chars - 1)];
    for (int flags = 0; flags < 4; flags++) {
      // Bit 0 of flags switches case folding and bit 1 the "%" wildcard, so the four values cover
      // each combination.
      int nocase = flags & 1, pct = flags >> 1;
      // The reference leaves the position alone for a final star, so it starts at the text. The
      // library's pointer starts at null, which shows that the library sets the start position by
      // itself.
      const char *want_pos = text.c_str(), *got_pos = nullptr;
      int want = ref_wildmat(text.c_str(), pat.c_str(), nocase, &want_pos, pct);
      int got = lib_wildmat(text.c_str(), pat.c_str(), nocase, &got_pos, pct);
      ASSERT_EQ(got, want) << "pattern [" << pat << "] text [" << text << "] flags " << flags;
      if (want == 1) {
        ASSERT_EQ(got_pos - text.c_str(), want_pos - text.c_str()) << pat << " / " << text;
      }
      checked++;
    }
  }
  // 200000 rounds with four flag values each; a loop changed so that it skips rounds would be
  // noticed here.
  EXPECT_EQ(checked, 800000);
}

// steady_clock does not jump when the system time is adjusted, so a clock change during the run
// cannot spoil the limit.
double seconds_of(const std::function<void()> &fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(LibWild, AdversarialPatternsStayFast) {
  // The text has no "b", so plain backtracking would try a vast number of ways to spread the
  // letters over the stars before giving up. The limits below are far above what a matcher without
  // that growth needs.
  std::string text(20000, 'a');
  double s = seconds_of([&] {
    EXPECT_EQ(lib_wildmat(text.c_str(), "*a*a*a*a*a*a*a*b", 0, nullptr, 0), -1);
    EXPECT_EQ(lib_wild("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", text.c_str()), 0);
    EXPECT_EQ(lib_wild("*?*?*?*?*?*?*?*?*?*?*[b]", text.c_str()), 0);
    // With a "b" at the very end the same kind of pattern succeeds, so speed is not gained by
    // giving up early.
    std::string t2 = text + "b";
    EXPECT_EQ(lib_wild("*a*a*a*a*a*a*a*b", t2.c_str()), 1);
  });
  EXPECT_LT(s, 2.0);

  // '%' confines itself to one path component, which makes the plain recursion polynomial in the
  // number of '%' runs; repeated failures are remembered.
  std::string comp(3000, 'a');
  comp += "/x";
  s = seconds_of([&] {
    // The mismatch lies in the very last character, after each way to divide the 3000 letters has
    // become possible. The next line differs only in that character and matches; the third adds a
    // star, which restarts the "%" runs at many positions.
    EXPECT_EQ(lib_wild_pct("%a%a%a%a%a%a%a%a/y", comp.c_str()), 0);
    EXPECT_EQ(lib_wild_pct("%a%a%a%a%a%a%a%a/x", comp.c_str()), 1);
    EXPECT_EQ(lib_wild_pct("*%a%a%a%a%a%a%b", comp.c_str()), 0);
  });
  EXPECT_LT(s, 5.0);
}

TEST(LibWild, ListTriesEveryPattern) {
  // Elements may be separated by commas, blanks or both, and an empty list accepts everything.
  // There is no folding here, unlike lib_list_match.
  EXPECT_EQ(lib_wild_list("", "x"), 1);
  EXPECT_EQ(lib_wild_list("*", "x"), 1);
  EXPECT_EQ(lib_wild_list("a*, b*", "bcd"), 1);
  EXPECT_EQ(lib_wild_list("a* b*,c*", "cde"), 1);
  EXPECT_EQ(lib_wild_list("a* b*", "xyz"), 0);
  EXPECT_EQ(lib_wild_list("A*", "abc"), 0);  // case-sensitive
}

// ---------------------------------------------------------------- addresses

TEST(LibIp, ToIntAndV4Form) {
  // The first number goes into the highest byte, so addresses of one network share their top bits.
  // Fewer than four numbers give 0.
  EXPECT_EQ(lib_ip_to_int("10.1.2.3"), 0x0A010203u);
  EXPECT_EQ(lib_ip_to_int("255.255.255.255"), 0xFFFFFFFFu);
  EXPECT_EQ(lib_ip_to_int("1.2.3"), 0u);
  // Text after the fourth number is ignored, so this function cannot tell a host name from an
  // address. lib_ip_is_v4 has to be asked for that, and it demands that the whole text is an
  // address.
  EXPECT_EQ(lib_ip_to_int("10.1.2.3.example.com"), 0x0A010203u);
  for (const char *t : {"10.1.2.3", "0.0.0.0", "255.255.255.255", "1.22.133.4"}) EXPECT_EQ(lib_ip_is_v4(t), 1) << t;
  for (const char *t : {"10.1.2.3.example.com", "10.1.2", "256.1.1.1", "1.2.3.4 ", " 1.2.3.4", "1..2.3", "a.b.c.d",
                        "1.2.3.4/8", "", "0001.2.3.4", "::1", "1.2.3.-4"})
    EXPECT_EQ(lib_ip_is_v4(t), 0) << t;
  EXPECT_EQ(lib_ip_is_v4(nullptr), 0);
}

TEST(LibIp, NetworksAndCidr) {
  EXPECT_EQ(lib_ip_in_net("anything", "at all", 0), 1);
  EXPECT_EQ(lib_ip_in_net("10.1.2.3", "10.0.0.0", 8), 1);
  EXPECT_EQ(lib_ip_in_net("11.1.2.3", "10.0.0.0", 8), 0);
  EXPECT_EQ(lib_ip_in_net("10.1.2.3", "10.1.2.3", 32), 1);
  EXPECT_EQ(lib_ip_in_net("10.1.2.4", "10.1.2.3", 32), 0);
  struct Case {
    const char *pattern, *addr;
    int want;
  } cases[] = {
      {"10.0.0.0/8", "10.255.255.255", 1},   {"10.0.0.0/8", "9.255.255.255", 0},  {"10.0.0.0/8", "11.0.0.0", 0},
      {"192.168.1.0/24", "192.168.1.77", 1}, {"192.168.1.0/24", "192.168.2.1", 0}, {"192.168.1.0/23", "192.168.0.9", 1},
      {"192.168.1.0/31", "192.168.1.1", 1},  {"192.168.1.0/31", "192.168.1.2", 0}, {"1.2.3.4", "1.2.3.4", 1},
      {"1.2.3.4", "1.2.3.5", 0},             {"0.0.0.0/0", "8.8.8.8", 1},
      // Host names that merely begin like an address are never inside a network.
      {"10.0.0.0/8", "10.1.2.3.attacker.example", 0}, {"0.0.0.0/0", "host.example", 0},
      {"1.2.3.4", "1.2.3.4.evil", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(lib_ip_cidr_match(c.pattern, c.addr), c.want) << c.pattern << " " << c.addr;
}

// A '/' that no prefix length follows (a typing slip in an access list) widens nothing: the
// pattern names the one address, as without the '/', never every address there is.
TEST(LibIp, CidrWithoutAPrefixLengthIsTheAddressAlone) {
  // A blank or "+" before the digits is accepted and read as the number. A length that is too
  // large, such as 99, also narrows the pattern to the one address, whereas a written 0 really
  // means every address.
  struct Case {
    const char *pattern, *addr;
    int want;
  } cases[] = {
      {"10.0.0.0/", "8.8.8.8", 0},   {"10.0.0.0/", "10.0.0.0", 1},    {"10.0.0.0/", "10.0.0.1", 0},
      {"10.0.0.0/x8", "8.8.8.8", 0}, {"10.0.0.0/ 8", "10.2.3.4", 1},  {"10.0.0.0/+8", "10.2.3.4", 1},
      {"10.0.0.0/0", "8.8.8.8", 1},  {"10.0.0.0/99", "10.0.0.1", 0},  {"10.0.0.0/99", "10.0.0.0", 1},
  };
  for (const auto &c : cases) EXPECT_EQ(lib_ip_cidr_match(c.pattern, c.addr), c.want) << c.pattern << " " << c.addr;
  EXPECT_EQ(lib_list_match("192.168.1.0/", "203.0.113.9"), 0);
  EXPECT_EQ(lib_list_match_trim("192.168.1.0/24, 10.0.0.0/", "203.0.113.9"), 0);
  // The slip keeps its meaning under negation as well: the star accepts first, then the excluded
  // address still matches itself and turns the result to 0.
  EXPECT_EQ(lib_list_match("*,!203.0.113.9/", "203.0.113.9"), 0);
}

TEST(LibIp, Ranges) {
  // Each of the four parts is checked alone: a range includes both ends, and other parts are
  // wildcards. "1?" needs two characters, so 12 fits and 2 does not. A pattern with three or five
  // parts never fits an address.
  struct Case {
    const char *pattern, *addr;
    int want;
  } cases[] = {
      {"192.168.1-5.*", "192.168.3.7", 1},  {"192.168.1-5.*", "192.168.6.1", 0}, {"192.168.1-5.*", "192.168.1.0", 1},
      {"192.168.1-5.*", "192.168.5.255", 1}, {"192.168.1-5.*", "192.168.0.1", 0}, {"10-20.*.*.1?", "15.0.0.12", 1},
      {"10-20.*.*.1?", "15.0.0.2", 0},       {"1.2.3", "1.2.3.4", 0},             {"1.2.3.4.5", "1.2.3.4", 0},
      {"192.168.1-5.*", "192.168.3.7.attacker.example", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(lib_ip_range_match(c.pattern, c.addr), c.want) << c.pattern << " " << c.addr;
}

TEST(LibPatternMatch, Kinds) {
  // The shape of the pattern chooses the rule: a network, a range per part, or a wildcard.
  // Patterns made of digits and wildcard signs also demand that the text is an address, otherwise
  // the star in "10.*" would accept a host name with the same beginning.
  EXPECT_EQ(lib_pattern_match("10.0.0.0/8", "10.9.9.9"), 1);
  EXPECT_EQ(lib_pattern_match("192.168.1-5.*", "192.168.2.2"), 1);
  EXPECT_EQ(lib_pattern_match("10.*", "10.1.2.3"), 1);  // digits without '/' or a range: a wildcard
  EXPECT_EQ(lib_pattern_match("10.*", "10.1.2.3.attacker.example"), 0);
  EXPECT_EQ(lib_pattern_match("1-2.3", "1-2.3"), 0);  // failed range, no letters: needs an address
  EXPECT_EQ(lib_pattern_match("1-2.x", "1-2.x"), 1);  // a letter makes it a plain wildcard
  EXPECT_EQ(lib_pattern_match("3dfx.*", "3dfx.games"), 1);  // a group name that starts with a digit
  EXPECT_EQ(lib_pattern_match("2600-users.*", "2600-users.talk"), 1);
  EXPECT_EQ(lib_pattern_match("2001:db8::*", "2001:db8::7"), 1);  // IPv6 patterns stay wildcards
  EXPECT_EQ(lib_pattern_match("2001::*", "2001::7"), 1);
  EXPECT_EQ(lib_pattern_match("1_*", "1_x"), 1);
  EXPECT_EQ(lib_pattern_match("1[0-9].*", "10.1.1.1"), 1);
  EXPECT_EQ(lib_pattern_match("1[0-9].*", "10.1.1.1.evil.example"), 0);
  EXPECT_EQ(lib_pattern_match("1?.*.*.*", "10.1.1.1.evil.example"), 0);
  EXPECT_EQ(lib_pattern_match("alt.*", "alt.test"), 1);
  EXPECT_EQ(lib_pattern_match("*.example.com", "news.example.com"), 1);
}

// ---------------------------------------------------------------- pattern lists

struct ListCase {
  const char *list, *text;
  int want;
};

TEST(LibListMatch, NegationOrderAndEmptyList) {
  // Each element is tried and each match overwrites the result, so for "comp.lang.c" the first
  // list goes from 1 to 0 and the reversed one ends at 1 again. A nonempty list starts from
  // refusal, which is why a list of exclusions alone accepts nothing.
  ListCase cases[] = {
      {"comp.*,!comp.lang.*", "comp.os", 1},
      {"comp.*,!comp.lang.*", "comp.lang.c", 0},
      {"comp.lang.*,!comp.*", "comp.lang.c", 0},
      {"comp.lang.*,!comp.*", "comp.os", 0},
      {"!comp.lang.*,comp.*", "comp.lang.c", 1},  // the last match decides
      {"", "anything", 1},
      {"", "", 1},
      {"comp.*", "alt.test", 0},
      {"!comp.*", "alt.test", 0},  // nothing matched: refused
      {"!comp.*", "comp.os", 0},
      {"*,!alt.binaries.*,alt.binaries.ok", "alt.binaries.ok", 1},
      {"*,!alt.binaries.*,alt.binaries.ok", "alt.binaries.bad", 0},
      {"*,!alt.binaries.*,alt.binaries.ok", "misc.test", 1},
      {"a,b,c", "b", 1},
      {"a,b,c", "d", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(lib_list_match(c.list, c.text), c.want) << c.list << " / " << c.text;
  // A null list counts as an empty one and accepts.
  EXPECT_EQ(lib_list_match(nullptr, "x"), 1);
}

TEST(LibListMatch, LowerCaseBothSides) {
  ListCase cases[] = {
      {"COMP.*", "comp.os", 1}, {"comp.*", "COMP.OS", 1}, {"!COMP.LANG.*,*", "Comp.Lang.C", 1},
      {"*,!COMP.LANG.*", "Comp.Lang.C", 0}, {"[A-C]x", "bX", 1},  // sets see lower-cased texts too
  };
  for (const auto &c : cases) EXPECT_EQ(lib_list_match(c.list, c.text), c.want) << c.list << " / " << c.text;
}

TEST(LibListMatch, EmptyElementsAndSpaces) {
  // A "!" on its own is a negated empty element and matches only the empty text. In "*,!" it
  // therefore turns the star's 1 into 0 for "", but leaves "x" accepted.
  ListCase cases[] = {
      {"a,", "a", 1},      {"a,", "", 0},        // a trailing ',' adds nothing
      {",a", "", 1},       {"a,,b", "", 1},      // an empty element elsewhere matches the empty text
      {"a,,b", "c", 0},    {"!,*", "", 1},       {"*,!", "", 0},
      {"*,!", "x", 1},     {"a, b", "b", 0},     // spaces are part of the element
      {"a, b", " b", 1},   {" a", "a", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(lib_list_match(c.list, c.text), c.want) << "[" << c.list << "] / [" << c.text << "]";
}

TEST(LibListMatch, ElementsAreCutAt100Characters) {
  std::string name(150, 'g');
  std::string exact = name;               // a 150-character element is cut to its first 100
  std::string prefix100 = name.substr(0, 100);
  EXPECT_EQ(lib_list_match(exact.c_str(), name.c_str()), 0);
  EXPECT_EQ(lib_list_match(exact.c_str(), prefix100.c_str()), 1);
  std::string star = std::string(100, 'g') + "*";  // the star is beyond the cut
  EXPECT_EQ(lib_list_match(star.c_str(), prefix100.c_str()), 1);
  EXPECT_EQ(lib_list_match(star.c_str(), name.c_str()), 0);
  // The rest of a long element does not become an element of its own.
  std::string list = std::string(100, 'x') + "*,y";
  // If the part after the cut were read as a new element, it would be a lone star and accept this
  // text; the walk has to skip to the comma.
  EXPECT_EQ(lib_list_match(list.c_str(), "*"), 0);
  EXPECT_EQ(lib_list_match(list.c_str(), "y"), 1);
  // The '!' counts within the 100.
  std::string neg = "*,!" + std::string(99, 'n') + "tail";
  // "!" and 99 letters fill the 100, so "tail" is lost and the exclusion hits the shorter name.
  // The full name on the next line is then accepted by the star, although the list seems to
  // exclude it.
  EXPECT_EQ(lib_list_match(neg.c_str(), std::string(99, 'n').c_str()), 0);
  EXPECT_EQ(lib_list_match(neg.c_str(), (std::string(99, 'n') + "tail").c_str()), 1);
}

TEST(LibListMatch, LongTextIsCutAt990) {
  // The text is one repeated letter, so its end looks the same wherever it is cut and a pattern
  // for the ending still matches.
  std::string text(2000, 'z');
  std::string pat = std::string(990, 'z');
  EXPECT_EQ(lib_list_match("z*", text.c_str()), 1);
  // Only the first 990 characters take part; an element cannot be longer than 100 anyway.
  EXPECT_EQ(lib_list_match("*zzz", text.c_str()), 1);
}

TEST(LibListMatch, AddressElements) {
  ListCase cases[] = {
      {"10.0.0.0/8", "10.1.2.3", 1},
      {"10.0.0.0/8", "10.1.2.3.attacker.example", 0},
      {"10.*", "10.1.2.3.attacker.example", 0},
      {"10.1.2.3", "10.1.2.3.attacker.example", 0},
      {"192.168.1-5.*", "192.168.3.7", 1},
      {"192.168.1-5.*", "192.168.6.1", 0},
      {"*,!10.0.0.0/8", "10.4.4.4", 0},
      {"*,!10.0.0.0/8", "10.4.4.4.example.net", 1},  // the negated network cannot match a name
      {"*.example.net,!10.0.0.0/8", "10.4.4.4.example.net", 1},
      {"127.0.0.1,::1", "::1", 1},
      {"3dfx.*", "3dfx.games", 1},
  };
  for (const auto &c : cases) EXPECT_EQ(lib_list_match(c.list, c.text), c.want) << c.list << " / " << c.text;
}

// The walk written the plain way: every element copied, lower-cased and matched.
int ref_list_match(const std::string &list, const std::string &text, bool trimmed) {
  // Only a list that is empty from the start accepts everything; a list whose elements match
  // nothing ends with the 0 below.
  if (list.empty()) return 1;
  std::string low = text.substr(0, 990);
  for (auto &c : low) c = static_cast<char>(lib_fold_char(c));
  int result = 0;
  size_t at = 0;
  for (;;) {
    size_t comma = list.find(',', at);
    std::string el = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    // Reached after a trailing comma, or never for an empty element in the middle, which has a
    // comma behind it and is matched like any other.
    if (el.empty() && comma == std::string::npos) break;
    // The cut comes before trimming and before the "!" is taken off, so leading blanks and the "!"
    // use up part of the 100 characters.
    el = el.substr(0, 100);
    for (auto &c : el) c = static_cast<char>(lib_fold_char(c));
    // Leading blanks must go before the test for "!", or an exclusion written after ", " would be
    // read as an ordinary pattern.
    if (trimmed) el.erase(0, el.find_first_not_of(" \t") == std::string::npos ? el.size() : el.find_first_not_of(" \t"));
    bool neg = !el.empty() && el[0] == '!';
    if (neg) el.erase(0, 1);
    if (trimmed) {
      // A second trim after the "!" was removed, so "! b" excludes "b". An element of blanks alone
      // becomes the empty pattern.
      size_t b = el.find_first_not_of(" \t");
      el = b == std::string::npos ? "" : el.substr(b, el.find_last_not_of(" \t") - b + 1);
    }
    // The result is overwritten without stopping the loop, which is what lets the last matching
    // element decide.
    if (lib_pattern_match(el.c_str(), low.c_str())) result = neg ? 0 : 1;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return result;
}

TEST(LibListMatch, AgreesWithPlainWalkOnRandomLists) {
  std::mt19937 gen(4242);
  // Commas, blanks and "!" are mixed in as atoms of their own, so empty elements, doubled commas
  // and exclusions with blanks around them arise by chance. With zero atoms the list is empty.
  const char *atoms[] = {"comp", "Comp", "*", "?", ".", "!", ",", " ", "a", "B", "[a-c]", "10", "1-5", "/8", "\\*"};
  const char *texts[] = {"comp.os", "COMP.LANG", "a.b", "", "10.1.2.3", "3.4.5.6", "10.1.2.3.evil", " comp", "b", "!x"};
  for (int round = 0; round < 50000; round++) {
    std::string list;
    int parts = static_cast<int>(gen() % 8);
    for (int i = 0; i < parts; i++) list += atoms[gen() % (sizeof atoms / sizeof atoms[0])];
    const char *text = texts[gen() % (sizeof texts / sizeof texts[0])];
    ASSERT_EQ(lib_list_match(list.c_str(), text), ref_list_match(list, text, false)) << "[" << list << "] " << text;
    ASSERT_EQ(lib_list_match_trimmed(list.c_str(), text), ref_list_match(list, text, true))
        << "[" << list << "] " << text;
  }
}

TEST(LibListMatch, AtFlag) {
  int at = -1;
  // "@" marks an element that refuses like "!" but also sets the flag, so a caller can tell the
  // two refusals apart. As with the result, the last match decides the flag.
  EXPECT_EQ(lib_list_match_at("misc.*,@misc.test", "misc.test", &at), 0);
  EXPECT_EQ(at, 1);
  EXPECT_EQ(lib_list_match_at("misc.*,@misc.test", "misc.other", &at), 1);
  EXPECT_EQ(at, 0);
  EXPECT_EQ(lib_list_match_at("@misc.*,misc.test", "misc.test", &at), 1);
  EXPECT_EQ(at, 0);  // the last match carries no '@'
  EXPECT_EQ(lib_list_match_at("!@misc.*", "misc.x", &at), 0);
  EXPECT_EQ(at, 1);
  EXPECT_EQ(lib_list_match_at("!misc.*", "misc.x", &at), 0);
  EXPECT_EQ(at, 0);
  EXPECT_EQ(lib_list_match_at("alt.*", "misc.x", &at), 0);
  EXPECT_EQ(at, 0);
  // Starts at a value that the function does not use, to show that the flag is cleared even when
  // the list is empty and nothing is tried.
  at = 5;
  EXPECT_EQ(lib_list_match_at("", "misc.x", &at), 1);
  EXPECT_EQ(at, 0);
  // Plain wildcards only: a network pattern is a literal here.
  EXPECT_EQ(lib_list_match_at("10.0.0.0/8", "10.1.1.1", &at), 0);
  EXPECT_EQ(lib_list_match_at("10.*", "10.1.1.1", &at), 1);
  // The flag pointer may be null, and both sides are compared in lower case.
  EXPECT_EQ(lib_list_match_at("MISC.*", "Misc.Test", nullptr), 1);
}

TEST(LibListMatch, TrimmedForms) {
  EXPECT_EQ(lib_list_match_trim(nullptr, "x"), 1);
  // An empty list is refused here and only a null one accepted, while lib_list_match_trimmed
  // accepts the empty list. The two names are easy to confuse, and exchanging them changes what an
  // empty setting means.
  EXPECT_EQ(lib_list_match_trim("", "x"), 0);
  EXPECT_EQ(lib_list_match_trim("a, b ,\tc", "b"), 1);
  EXPECT_EQ(lib_list_match_trim("a, b ,\tc", "c"), 1);
  // An exclusion holds wherever the blanks are.
  EXPECT_EQ(lib_list_match_trim("*, !b", "b"), 0);
  EXPECT_EQ(lib_list_match_trim("*,\t! b", "b"), 0);
  EXPECT_EQ(lib_list_match_trim("*,! b", "b"), 0);
  EXPECT_EQ(lib_list_match_trim("comp.*, !comp.secret.*", "comp.secret.x"), 0);
  EXPECT_EQ(lib_list_match_trim("comp.*, !comp.secret.*", "comp.lang.c"), 1);
  // After trimming, the "!" is the sign for an exclusion and not part of the pattern, so a text
  // that itself begins with "!" finds no match.
  EXPECT_EQ(lib_list_match_trim("a, !b", "!b"), 0);
  EXPECT_EQ(lib_list_match_trimmed("", "x"), 1);
  // Trimming happens before the kind of pattern is decided, so a network between blanks is still
  // read as a network and still refuses host names.
  EXPECT_EQ(lib_list_match_trimmed(" 10.0.0.0/8 ", "10.0.0.1"), 1);
  EXPECT_EQ(lib_list_match_trimmed(" 10.0.0.0/8 ", "10.0.0.1.evil.example"), 0);
}

}  // namespace
