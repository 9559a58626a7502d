// Mail addresses in header texts, text replacement and From/Subject patterns.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "runtime/lib_mail.h"

namespace {

TEST(LibMail, FirstAddress) {
  // No size is passed to lib_addr_first, so the caller has to supply a buffer with room for the
  // whole result.
  char out[1000];
  char t1[] = "Joe Bloggs <Joe.Bloggs@Example.COM>";
  EXPECT_STREQ(lib_addr_first(t1, out), "joe.bloggs@example.com");
  // An empty pair of brackets comes back as it is, not as an empty string.
  char t2[] = "<>";
  EXPECT_STREQ(lib_addr_first(t2, out), "<>");
  char t3[] = "no address here";
  EXPECT_EQ(lib_addr_first(t3, out), t3);  // the text itself comes back
  EXPECT_STREQ(out, "no address here");
  char t4[] = "\"joe@x.org\" (via list)";
  EXPECT_STREQ(lib_addr_first(t4, out), "joe@x.org");
  // A comma does not end the address for lib_addr_first; only the _comma form stops at it.
  char t5[] = "a@b.c,d@e.f";
  EXPECT_STREQ(lib_addr_first(t5, out), "a@b.c,d@e.f");
  EXPECT_STREQ(lib_addr_first_comma(t5, out), "a@b.c");
}

TEST(LibMail, ExtractFromFreeText) {
  char out[200];
  struct {
    const char *text;
    int found;
    const char *expect;
  } cases[] = {
      {"mail me at joe.b@news.example.com today", 1, "joe.b@news.example.com"},
      {"<user+tag@host-1.example.org>", 1, "user+tag@host-1.example.org"},
      {"\"odd \\\" name\"@example.com", 1, "\"odd \\\" name\"@example.com"},
      {"root@[192.168.0.1] said", 1, "root@[192.168.0.1]"},
      {"x@#1234 end", 1, "x@#1234"},
      {"a\\(b@c.d", 1, "a\\(b@c.d"},
      {"@nobody", 0, ""},
      {"no at sign", 0, ""},
  };
  for (const auto &c : cases) {
    // The limit counts characters without the terminator, hence 199 for a buffer of 200. When
    // nothing is found, out must still be set to the empty string.
    EXPECT_EQ(lib_addr_extract(c.text, out, 199), c.found) << c.text;
    EXPECT_STREQ(out, c.expect) << c.text;
  }
  // Truncation is not reported: with a limit of 5 the first five characters are stored and the
  // result is still 1.
  EXPECT_EQ(lib_addr_extract("abcdef@example.com", out, 5), 1);
  EXPECT_STREQ(out, "abcde");
}

TEST(LibMail, StripAngle) {
  char out[201];
  EXPECT_STREQ(lib_addr_strip_angle2("<a@b.c>", out), "a@b.c");
  EXPECT_STREQ(lib_addr_strip_angle2("a@b.c> x", out), "a@b.c");
  EXPECT_STREQ(lib_addr_strip_angle2(nullptr, out), "");
}

TEST(LibMail, ParseFrom) {
  char name[100], addr[100];
  EXPECT_EQ(lib_addr_parse_from("\"Joe Bloggs\" <joe@example.com>", name, addr, sizeof(name)), 1);
  EXPECT_STREQ(name, "Joe Bloggs");
  EXPECT_STREQ(addr, "joe@example.com");
  // In the form with the name in a trailing comment, the parentheses stay part of the name,
  // whereas quotes around a name are dropped.
  lib_addr_parse_from("joe@example.com (Joe Bloggs)", name, addr, sizeof(name));
  EXPECT_STREQ(name, "(Joe Bloggs)");
  EXPECT_STREQ(addr, "joe@example.com");
  lib_addr_parse_from("Plain Name <p@x.y>", name, addr, sizeof(name));
  EXPECT_STREQ(name, "Plain Name");
  EXPECT_STREQ(addr, "p@x.y");
  // Here the size includes the terminator, unlike the limit of lib_addr_extract: 6 leaves five
  // characters, so the name is cut to "Long " while the address just fits.
  lib_addr_parse_from("\"Long display name\" <p@x.y>", name, addr, 6);
  EXPECT_STREQ(name, "Long ");
  EXPECT_STREQ(addr, "p@x.y");
}

TEST(LibMail, SameAddress) {
  // Only the addresses are compared, without case; the display name on one side plays no part.
  EXPECT_EQ(lib_addr_same("Joe <JOE@example.com>", "joe@EXAMPLE.com"), 1);
  EXPECT_EQ(lib_addr_same("joe@example.com", "jim@example.com"), 0);
}

TEST(LibMail, ReplaceAll) {
  char out[100];
  EXPECT_EQ(lib_str_replace_all("aXbXc", out, 100, "X", "YY"), 1);
  EXPECT_STREQ(out, "aYYbYYc");
  // The size includes the terminator, so 4 leaves room for "aYY" and a size of 1 can hold only the
  // empty string.
  lib_str_replace_all("aXbXc", out, 4, "X", "YY");
  EXPECT_STREQ(out, "aYY");
  lib_str_replace_all("aaaa", out, 100, "aa", "a");
  EXPECT_STREQ(out, "aa");  // replaced text is not scanned again
  lib_str_replace_all("abc", out, 1, "b", "x");
  EXPECT_STREQ(out, "");
}

TEST(LibMail, StripReplyPrefixes) {
  char out[100];
  // The result is the length of the stored text. Each prefix goes but the blank after it stays,
  // which gives two blanks, "hello" and one blank: 8.
  EXPECT_EQ(lib_subject_strip_reply("Re: Fwd: hello (fwd)", out, sizeof(out)), 8);
  EXPECT_STREQ(out, "  hello ");
  // A bracketed count is removed only up to its "]", so the colon survives; without a closing
  // bracket nothing is removed.
  lib_subject_strip_reply("Re[2]: x", out, sizeof(out));
  EXPECT_STREQ(out, ": x");
  lib_subject_strip_reply("SV: FW: news", out, sizeof(out));
  EXPECT_STREQ(out, "  news");
  lib_subject_strip_reply("Re[ no close", out, sizeof(out));
  EXPECT_STREQ(out, "Re[ no close");
  // The returned length is that of the cut text, 3, not that of the source.
  EXPECT_EQ(lib_subject_strip_reply("abcdef", out, 4), 3);
  EXPECT_STREQ(out, "abc");
}

TEST(LibMail, FromPatterns) {
  const char *from = "\"Joe Bloggs\" <joe@example.com>";
  // With exact set, the pattern has to equal the whole address or the whole name. Without it a
  // part is enough, so "Bloggs" matches with 0 and fails with 1.
  struct {
    const char *pattern;
    int exact, match, match_nocase;
  } cases[] = {
      {"*", 0, 1, 1},
      {"joe@example.com", 1, 1, 1},
      {"JOE@example.com", 1, 0, 1},
      {"Joe Bloggs", 1, 1, 1},
      {"Bloggs", 0, 1, 1},
      {"bloggs", 0, 0, 1},
      {"*@example.com", 0, 1, 1},
      {"*@EXAMPLE.com", 0, 0, 1},
      {"j?e@example.com", 0, 0, 1},  // '?' alone is a wildcard only without case
      {"jim@example.com", 0, 0, 0},
      {"Bloggs", 1, 0, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(lib_from_match_ex(c.pattern, from, c.exact), c.match) << c.pattern;
    EXPECT_EQ(lib_from_match_nocase_ex(c.pattern, from, c.exact), c.match_nocase) << c.pattern;
  }
  // The forms without the exact argument accept a part of the text, like exact 0.
  EXPECT_EQ(lib_from_match("example.com", from), 1);
  EXPECT_EQ(lib_from_match_nocase("EXAMPLE", from), 1);
}

TEST(LibMail, SubjectPatterns) {
  EXPECT_EQ(lib_subject_match("hello", "Re: Hello world"), 1);
  EXPECT_EQ(lib_subject_match("*world", "Re: Hello world"), 1);
  EXPECT_EQ(lib_subject_match("Re:*", "Re: Hello world"), 0);  // the prefix is gone before matching
  // An exact match is made against the subject with its prefix still in place, and without case,
  // so "hello world" alone fails on the next line.
  EXPECT_EQ(lib_subject_match_ex("re: hello world", "Re: Hello world", 1), 1);
  EXPECT_EQ(lib_subject_match_ex("hello world", "Re: Hello world", 1), 0);
  EXPECT_EQ(lib_subject_match("missing", "Re: Hello world"), 0);
}

}  // namespace
