// Wildcard rewrite with %1 to %9, and its copy and split helpers.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "runtime/lib.h"

namespace {

// Runs the wildcard rewrite on fixed texts, patterns and templates, then tries the copy and split
// helpers by themselves. Rewrite cases go through one wrapper that returns the code and the output
// together, so a pattern that does not match is checked for its 0 and for the text left in the
// output. The helper tests call the C functions directly on writable arrays.
struct Result {
  int rc;
  std::string out;
};

Result rewrite(const std::string &text, const char *pattern, const char *tmpl) {
  char out[WILD_REWRITE_OUT + 16];
  // Filled with '#' and not zeros, so the end of the text must come from wild_rewrite. The 16
  // spare bytes let a slightly overlong result reach the length check.
  memset(out, '#', sizeof out);
  int rc = wild_rewrite(text.c_str(), pattern, tmpl, out);
  EXPECT_LT(strlen(out), (size_t)WILD_REWRITE_OUT);
  return {rc, out};
}

TEST(WildRewrite, Captures) {
  struct Case {
    const char *text;
    const char *pattern;
    const char *tmpl;
    int rc;
    const char *out;
  } cases[] = {
      {"Anything At All", "*", "%1", 1, "Anything At All"},
      {"Anything", "*", "<%1|%2>", 1, "<Anything|%2>"},
      {"alt.Binaries.Pictures", "alt.*.*", "%2/%1", 1, "Pictures/Binaries"},
      {"ALT.binaries.x", "alt.*", "comp.%1", 1, "comp.binaries.x"},  // any case; captures keep theirs
      {"user@Example.ORG", "*@*", "%2!%1", 1, "Example.ORG!user"},
      {"news.group", "*news.*", "[%1][%2]", 1, "[group][%2]"},  // front star at the very start: no capture
      {"my.news.group", "*news.*", "[%1][%2]", 1, "[my.][group]"},
      {"abcd", "ab*cd", "[%1]", 1, "[]"},  // pieces side by side: an empty capture
      {"a-b-c", "a*b*c", "%1%2", 1, "--"},
      {"prefix.and.more", "prefix", "X", 1, "X"},  // the rest after the last piece is not compared
      {"one.two", "*.*", "%0 %1 %3 %9 %% %x", 1, "%0 one %3 %9 %% %x"},
      {"other", "alt.*", "%1", 0, "other"},
      {"xalt.y", "alt.*", "%1", 0, "xalt.y"},  // without a front star the first piece starts the text
      {"alt.y", "alt.*.z", "%1", 0, "alt.y"},
      {"", "*", "[%1]", 1, "[]"},
      {"abc", "", "%1", 0, "abc"},
      {"abc", "**", "%1", 0, "abc"},
  };
  for (const Case &c : cases) {
    Result r = rewrite(c.text, c.pattern, c.tmpl);
    EXPECT_EQ(r.rc, c.rc) << c.text << " ~ " << c.pattern;
    EXPECT_EQ(r.out, c.out) << c.text << " ~ " << c.pattern;
  }
}

TEST(WildRewrite, ExpansionStopsPastFiveHundred) {
  std::string big(800, 'q');
  Result r = rewrite(big, "*", "%1%1%1");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, big);  // the first capture is copied whole, then the expansion stops
  std::string tmpl(600, 't');
  r = rewrite("x", "*", tmpl.c_str());
  // Expansion goes on until the output has passed 500 characters, so 501 of the 600 literal ones
  // come through.
  EXPECT_EQ(r.out, std::string(501, 't'));
  // The longest output: 500 characters, then a whole capture of 999.
  std::string text(1500, 'c');
  // Exactly 500 characters are not yet past the limit, so %1 is still expanded: 500 + 999 = 1499.
  std::string t2 = std::string(500, 'p') + "%1";
  r = rewrite(text, "*", t2.c_str());
  EXPECT_EQ(r.out.size(), 1499u);
}

TEST(WildRewrite, LongTextsAreCut) {
  std::string text = "head." + std::string(2000, 'z');
  Result r = rewrite(text, "head.*", "%1");
  // The text is cut to 999 characters before it is matched, and "head." takes five of them: 999 -
  // 5 = 994.
  EXPECT_EQ(r.out, std::string(994, 'z'));
  r = rewrite(text, "nomatch*", "%1");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, text.substr(0, 999));
}

TEST(WildRewrite, NineCapturesAndMore) {
  // Eleven stars match, but captures 10 and 11 have no digit to name them.
  Result r = rewrite("1-2-3-4-5-6-7-8-9-10-11", "*-*-*-*-*-*-*-*-*-*-*", "%9%8%7%6%5%4%3%2%1");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "987654321");
}

TEST(WildCopy, EndsAfterTheCopyAndAtN) {
  char dst[10];
  memset(dst, '#', sizeof dst);
  EXPECT_EQ(wild_copy(dst, "abcdef", 3), dst);
  EXPECT_STREQ(dst, "abc");
  memset(dst, '#', sizeof dst);
  wild_copy(dst, "ab", 5);
  EXPECT_STREQ(dst, "ab");
  // With n = 5 a second zero goes to dst[5], so the target needs n + 1 bytes even for a shorter
  // text.
  EXPECT_EQ(dst[5], 0);
  EXPECT_EQ(dst[3], '#');
}

TEST(WildSplit, PiecesAndTheLimit) {
  char text[] = "**a*bb***c*";
  char *v[20];
  // Leading, doubled and trailing separators give no empty pieces.
  EXPECT_EQ(wild_split(text, v, "*", 18), 3);
  EXPECT_STREQ(v[0], "a");
  EXPECT_STREQ(v[1], "bb");
  EXPECT_STREQ(v[2], "c");
  EXPECT_EQ(v[3], nullptr);

  std::string many;
  for (int i = 0; i < 20; i++) ((many += 'p') += std::to_string(i)) += ',';
  std::vector<char> buf(many.begin(), many.end());
  buf.push_back(0);
  EXPECT_EQ(wild_split(buf.data(), v, ",", 18), 13);
  EXPECT_STREQ(v[12], "p12");
  EXPECT_EQ(v[13], nullptr);

  // While text is left over, a limit from 6 up gives max - 5 pieces: 7 gives 2, 10 gives 5, and 18
  // above gives 13.
  struct Limit {
    int max;
    int pieces;
  } limits[] = {{1, 0}, {2, 1}, {5, 1}, {6, 1}, {7, 2}, {10, 5}};
  for (const Limit &l : limits) {
    char abc[] = "a,b,c,d,e,f,g,h";
    EXPECT_EQ(wild_split(abc, v, ",", l.max), l.pieces) << l.max;
    EXPECT_EQ(v[l.pieces], nullptr);
  }
  char two[] = "a,b";
  EXPECT_EQ(wild_split(two, v, ",", 7), 2);  // the last piece has nothing after it
  EXPECT_STREQ(v[1], "b");

  char empty[] = ",,,";
  EXPECT_EQ(wild_split(empty, v, ",", 18), 0);
  EXPECT_EQ(v[0], nullptr);
}

}  // namespace
