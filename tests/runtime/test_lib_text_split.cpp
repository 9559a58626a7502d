// Tokenisers, address texts and attribute lists.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "runtime/dmalloc.h"
#include "runtime/lib.h"
#include "runtime/lib_pair.h"

namespace {

using V = std::vector<std::string>;

// Pins down exact results of in-place tokenisers, address splitters and attribute formatters and
// parsers, size limits included. A tokeniser case wraps one function in a lambda with its
// separators and hands it to expect_split, which runs it on a writable copy of the text and reads
// the stored pointers back through tokens while that copy is alive. Address and attribute cases
// call the library directly on local buffers. A pair list built by a parser belongs to the test,
// which releases it with pair_free.
V tokens(char **vec, int n) {
  V v;
  for (int i = 0; i < n; i++) v.push_back(vec[i]);
  return v;
}

// Runs a tokeniser on a copy of text and checks the count, the tokens and the closing NULL.
template <class Fn>
void expect_split(Fn fn, const char *text, int count, const V &want) {
  std::vector<char> buf(text, text + strlen(text) + 1);
  // One slot more than count, so reading vec[n] stays in range even when n equals count. The
  // filler is a non-null pointer, so the closing NULL is found only if the tokeniser wrote it.
  std::vector<char *> vec(static_cast<size_t>(count) + 1, reinterpret_cast<char *>(1));
  int n = fn(buf.data(), vec.data(), count);
  EXPECT_EQ(n, static_cast<int>(want.size())) << "[" << text << "] count " << count;
  EXPECT_EQ(tokens(vec.data(), n), want) << "[" << text << "]";
  EXPECT_EQ(vec[static_cast<size_t>(n)], nullptr) << "[" << text << "]";
}

TEST(LibStrtok, ReentrantTokens) {
  char a[] = ",,a,,b";
  // Starts as a junk non-null value: a call that passes text must set the cursor itself and not
  // read what it held.
  char *cur = reinterpret_cast<char *>(1);
  EXPECT_STREQ(lib_strtok(a, ",", &cur), "a");
  EXPECT_STREQ(lib_strtok(nullptr, ",", &cur), "b");
  // Taking the last token leaves the cursor null, and a further call with null text then returns
  // null instead of reading on.
  EXPECT_EQ(cur, nullptr);
  EXPECT_EQ(lib_strtok(nullptr, ",", &cur), nullptr);

  char b[] = "x y";
  EXPECT_STREQ(lib_strtok(b, " ", nullptr), "x");  // no cursor: the first token only
  EXPECT_EQ(lib_strtok(nullptr, " ", nullptr), nullptr);

  char c[] = " , ";
  // Text made of separators alone gives null, not an empty token.
  EXPECT_EQ(lib_strtok(c, " ,", &cur), nullptr);

  // Two cursors interleave.
  char d[] = "1 2 3", e[] = "a b c";
  // Each text has its own cursor. With one shared position, as strtok keeps, the third call would
  // go on in e and return "b" instead of "2".
  char *cd = nullptr, *ce = nullptr;
  EXPECT_STREQ(lib_strtok(d, " ", &cd), "1");
  EXPECT_STREQ(lib_strtok(e, " ", &ce), "a");
  EXPECT_STREQ(lib_strtok(nullptr, " ", &cd), "2");
  EXPECT_STREQ(lib_strtok(nullptr, " ", &ce), "b");
}

TEST(LibSplit, StoreLimits) {
  auto split_space = [](char *t, char **v, int c) { return lib_split(t, v, " ", c); };
  // The count includes the slot for the closing NULL, so 3 slots hold two tokens and "c" is
  // dropped; 4 slots hold all three.
  expect_split(split_space, "  a  b c", 3, V({"a", "b"}));
  expect_split(split_space, "  a  b c", 4, V({"a", "b", "c"}));
  expect_split(split_space, "  a  b c  ", 10, V({"a", "b", "c"}));
  expect_split(split_space, "", 5, V());
  expect_split(split_space, "   ", 5, V());
  expect_split(split_space, "one", 2, V({"one"}));
  auto split_ws = [](char *t, char **v, int c) { return lib_split(t, v, " \t\r\n", c); };
  expect_split(split_ws, "GROUP\t alt.test\r\n", 99, V({"GROUP", "alt.test"}));
  // 98 tokens at most with a vector of 99.
  std::string many;
  // Each word carries its own index, so finding w97 in slot 97 proves that the first 98 words were
  // kept in order and the other 22 dropped.
  for (int i = 0; i < 120; i++) (many += "w") += std::to_string(i) + " ";
  std::vector<char> buf(many.begin(), many.end());
  buf.push_back(0);
  char *vec[99];
  EXPECT_EQ(lib_split(buf.data(), vec, " ", 99), 98);
  EXPECT_STREQ(vec[97], "w97");
  EXPECT_EQ(vec[98], nullptr);
}

TEST(LibSplit, CharSplitKeepsEmptyTokens) {
  auto comma = [](char *t, char **v, int c) { return lib_split_char(t, v, ",", c); };
  // Two commas in a row enclose an empty token, but a comma at the very end opens none: three
  // tokens here, not four. A leading comma does give an empty one.
  expect_split(comma, "a,,b,", 20, V({"a", "", "b"}));
  expect_split(comma, ",a", 20, V({"", "a"}));
  expect_split(comma, "", 20, V());
  expect_split(comma, "a,b,c,d", 7, V({"a", "b"}));  // count - 5 tokens
  expect_split(comma, "a,b,c", 3, V({"a"}));         // at least one
  // Here 6 - 5 gives one token by the formula itself, while count 3 above gives -2 and is raised
  // to one.
  expect_split(comma, "a,b,c", 6, V({"a"}));
}

TEST(LibSplit, Brackets) {
  auto br = [](char *t, char **v, int c) { return lib_split_brackets(t, v, " ", c); };
  // A space between brackets does not separate, even when the bracket opens in mid-word, and the
  // brackets stay in the token. An unclosed bracket takes the rest of the text.
  expect_split(br, "  a [b c] d[e f]g", 10, V({"a", "[b c]", "d[e f]g"}));
  expect_split(br, "a b c d", 4, V({"a", "b"}));  // count - 2
  expect_split(br, "[open ended", 10, V({"[open ended"}));
}

TEST(LibSplit, QuotedForms) {
  auto q = [](char *t, char **v, int c) { return lib_split_quoted(t, v, " ", c); };
  // A quote that starts a token protects the spaces up to the closing quote. Both quotes stay, and
  // the token runs on to the next space, as in "b c"x.
  expect_split(q, "a \"b c\" d", 10, V({"a", "\"b c\"", "d"}));
  expect_split(q, "\"b c\"x y", 10, V({"\"b c\"x", "y"}));
  expect_split(q, "a\"b c\" d", 10, V({"a\"b", "c\"", "d"}));  // a quote inside is plain here
  expect_split(q, "\"never closed", 10, V({"\"never closed"}));
  expect_split(q, "a b c d", 4, V({"a", "b"}));

  auto qi = [](char *t, char **v, int c) { return lib_split_quoted_inner(t, v, " ", c); };
  // The same text gave two broken pieces with lib_split_quoted. This form also honours a quote
  // opened inside a word, which keeps name="two words" items whole.
  expect_split(qi, "a\"b c\" d", 10, V({"a\"b c\"", "d"}));
  expect_split(qi, "x=\"1 2\" y=\"3 4\"", 10, V({"x=\"1 2\"", "y=\"3 4\""}));

  auto uq = [](char *t, char **v, int c) { return lib_split_unquote(t, v, " ", c); };
  expect_split(uq, "a \"b c\" d", 10, V({"a", "b c", "d"}));
  // The quotes are removed, so an empty quoted string becomes a real empty token, while the spaces
  // around it produce none.
  expect_split(uq, "  \"\"  z", 10, V({"", "z"}));

  auto f = [](char *t, char **v, int c) { return lib_split_fields(t, v, ",", c); };
  // Combines both rules: neighbouring commas keep an empty field, and a quoted field may hold a
  // comma and loses its quotes.
  expect_split(f, "a,,\"b,c\",d", 10, V({"a", "", "b,c", "d"}));
  expect_split(f, ",x", 10, V({"", "x"}));
}

TEST(LibSplit, Commas) {
  auto c = [](char *t, char **v, int n) { return lib_split_commas(t, v, n); };
  // A comma is a token of its own, with or without spaces around it, so it uses up a slot: count 4
  // below leaves room for "a" and "," only.
  expect_split(c, "a, b ,c d", 20, V({"a", ",", "b", ",", "c", "d"}));
  expect_split(c, "a,b", 20, V({"a", ",", "b"}));
  expect_split(c, "\r\n x \t", 20, V({"x"}));
  expect_split(c, "a,b,c", 4, V({"a", ","}));
}

TEST(LibAddr, StripAndSplit) {
  char out[1000];
  EXPECT_STREQ(lib_addr_strip_angle("<user@example.com>", out), "user@example.com");
  EXPECT_STREQ(lib_addr_strip_angle("user@example.com", out), "user@example.com");
  // The brackets are taken off only when the text starts with one; with a name in front it comes
  // back whole.
  EXPECT_STREQ(lib_addr_strip_angle("Name <u@x>", out), "Name <u@x>");
  EXPECT_STREQ(lib_addr_strip_angle(nullptr, out), "");

  char user[201], domain[201];
  // The domain is lower-cased and the text after '>' dropped, but the user part keeps its case.
  EXPECT_EQ(lib_addr_split("<Fred.Smith@Example.COM> trailing", user, domain), 1);
  EXPECT_STREQ(user, "Fred.Smith");
  EXPECT_STREQ(domain, "example.com");
  EXPECT_EQ(lib_addr_split("nodomain", user, domain), 0);
  // The domain still held example.com from the call before, so this shows that a failed split
  // clears it.
  EXPECT_STREQ(domain, "");
  std::string longaddr = std::string(300, 'u') + "@d.example";
  EXPECT_EQ(lib_addr_split(longaddr.c_str(), user, domain), 0);  // cut at 200, the '@' is lost
  EXPECT_EQ(strlen(user), 200u);

  EXPECT_EQ(lib_addr_same_domain("a@Example.com", "b@example.COM"), 1);
  EXPECT_EQ(lib_addr_same_domain("a@example.com", "b@example.net"), 0);
  // A text without '@' is compared as a domain in itself.
  EXPECT_EQ(lib_addr_same_domain("example.com", "x@example.com"), 1);
}

TEST(LibAddr, NameSplit) {
  char addr[100], name[100];
  EXPECT_EQ(lib_addr_name_split("\"Fred Q. Smith\" <fred@example.com>", addr, name, sizeof addr), 1);
  EXPECT_STREQ(addr, "fred@example.com");
  EXPECT_STREQ(name, "Fred Q. Smith");
  EXPECT_EQ(lib_addr_name_split("solo@example.com", addr, name, sizeof addr), 1);
  EXPECT_STREQ(addr, "solo@example.com");
  EXPECT_STREQ(name, "");
  EXPECT_EQ(lib_addr_name_split("  <> \"\" ", addr, name, sizeof addr), 0);
  // The last word looked at becomes the address, and the words before it the name. The bracketed
  // address is the twelfth word, so "i", the ninth, takes its place.
  EXPECT_EQ(lib_addr_name_split("a b c d e f g h i j k <last@x>", addr, name, sizeof addr), 1);
  EXPECT_STREQ(addr, "i");  // at most 9 words count
  EXPECT_STREQ(name, "a b c d e f g h");
}

// ---------------------------------------------------------------- attribute lists

TEST(LibAttr, FormatEscapesAndLimits) {
  char out[100];
  EXPECT_STREQ(lib_attr_format("n", "a\"b", out, 100), "n=\"a\\\"b\" ");
  EXPECT_STREQ(lib_attr_format("n", "a\"b", out, 10), "");  // 1 + 6 + 5 = 12 is not below 10
  EXPECT_STREQ(lib_attr_format("n", "a\"b", out, 13), "n=\"a\\\"b\" ");
  // The estimate of 12 must be below the size, so 13 passes and 12 does not, although the finished
  // item has only 9 characters. A refused item gives an empty string, never a cut one.
  EXPECT_STREQ(lib_attr_format("n", "a\"b", out, 12), "");
  EXPECT_STREQ(lib_attr_format_pair("path", "c:\\x", out, 100), "path=\"c:\\\\x\" ");
  EXPECT_STREQ(lib_attr_format("e", "", out, 100), "e=\"\" ");
}

TEST(LibAttr, NextReadsBackWhatFormatWrites) {
  char text[300];
  char item[100];
  text[0] = 0;
  lib_ncat(text, lib_attr_format("user", "fred", item, 100), 299);
  lib_ncat(text, lib_attr_format("quote", "say \"hi\" \\o/", item, 100), 299);
  lib_ncat(text, lib_attr_format("empty", "", item, 100), 299);
  // Each successful call moves cur past the item it read, so repeating the same call walks the
  // list until it returns 0.
  const char *cur = text;
  char name[100], value[100];
  ASSERT_EQ(lib_attr_next(&cur, name, value, 100), 1);
  EXPECT_STREQ(name, "user");
  EXPECT_STREQ(value, "fred");
  ASSERT_EQ(lib_attr_next(&cur, name, value, 100), 1);
  EXPECT_STREQ(name, "quote");
  EXPECT_STREQ(value, "say \"hi\" \\o/");
  ASSERT_EQ(lib_attr_next(&cur, name, value, 100), 1);
  EXPECT_STREQ(name, "empty");
  EXPECT_STREQ(value, "");
  EXPECT_EQ(lib_attr_next(&cur, name, value, 100), 0);
}

TEST(LibAttr, NextFailures) {
  char name[8], value[8];
  const char *cur = "name=value";
  EXPECT_EQ(lib_attr_next(&cur, name, value, 8), 0);  // no quote after '='
  cur = "name=\"open";
  EXPECT_EQ(lib_attr_next(&cur, name, value, 8), 0);  // no closing quote
  cur = "n=\"12345678\"";
  EXPECT_EQ(lib_attr_next(&cur, name, value, 8), 0);  // value longer than 7
  // Seven characters and the terminating zero fill the 8 bytes exactly.
  cur = "n=\"1234567\"";
  EXPECT_EQ(lib_attr_next(&cur, name, value, 8), 1);
  EXPECT_STREQ(value, "1234567");
  char *mcur = const_cast<char *>("longername=\"v\"");
  EXPECT_EQ(lib_attr_next(&mcur, name, value, 8), 1);
  EXPECT_STREQ(name, "longern");  // the name is cut, not refused
}

TEST(LibAttr, ListsThroughPairs) {
  pair *l = lib_attr_parse_list("a=\"1\" b=\"two words\" a=\"3\"");
  ASSERT_NE(l, nullptr);
  EXPECT_STREQ(pair_get(l, "a"), "3");  // replaced, not added
  EXPECT_STREQ(pair_get(l, "b"), "two words");
  int n = 0;
  // pair_get alone could not show whether an old a="1" is still further down the list; the node
  // count does.
  for (pair *p = l; p; p = p->next) n++;
  EXPECT_EQ(n, 2);
  char out[200];
  lib_attr_format_list(l, out, sizeof out);
  EXPECT_NE(strstr(out, "a=\"3\" "), nullptr);
  EXPECT_NE(strstr(out, "b=\"two words\" "), nullptr);
  lib_attr_format_list(l, out, 10);  // no item fits
  EXPECT_STREQ(out, "a=\"3\" ");
  pair_free(&l);
  EXPECT_EQ(lib_attr_parse_list("nothing here"), nullptr);
}

TEST(LibAttr, Arrays) {
  char *names[] = {const_cast<char *>("a"), const_cast<char *>("b"), const_cast<char *>("c"),
                   const_cast<char *>("d")};
  char *values[] = {const_cast<char *>("1"), const_cast<char *>(""), const_cast<char *>("x y"), nullptr};
  char out[100];
  // Empty and null values are left out together with their names, and quotes are added for the
  // value with a space.
  EXPECT_STREQ(lib_attr_format_arrays(names, values, 4, out, sizeof out), "a=1 c=\"x y\" ");
  // "a=1 " needs 5 bytes with its zero; the item for c does not fit in what is left, and the text
  // so far is kept.
  EXPECT_STREQ(lib_attr_format_arrays(names, values, 4, out, 6), "a=1 ");

  char text[] = "  a=1 b=\"two \\\" words\" c= d=x stop e=5";
  char *pn[8], *pv[8];
  // Parsing ends at "stop", a word without '=', so e=5 is not reached.
  EXPECT_EQ(lib_attr_parse_arrays(text, pn, pv, 8), 4);
  EXPECT_STREQ(pn[0], "a");
  EXPECT_STREQ(pv[0], "1");
  EXPECT_STREQ(pn[1], "b");
  // The escaped quote does not close the value, but its backslash stays: this parser does not
  // unescape.
  EXPECT_STREQ(pv[1], "two \\\" words");
  EXPECT_STREQ(pn[2], "c");
  EXPECT_STREQ(pv[2], "");
  EXPECT_STREQ(pv[3], "x");

  char text2[] = "a=1 b=2 c=3";
  EXPECT_EQ(lib_attr_parse_arrays(text2, pn, pv, 2), 2);  // extra pairs parsed and dropped
}

TEST(LibAttr, PairsWithAndWithoutBackslashes) {
  char text[] = "a=\"x\\\"y\" b=plain\\z";
  char scratch[100];
  pair *l = nullptr;
  EXPECT_EQ(lib_attr_parse_pairs(text, &l, scratch, sizeof scratch), 2);
  EXPECT_STREQ(pair_get(l, "a"), "x\"y");
  // The backslash is dropped and the next character kept, outside quotes as well. The raw form
  // below leaves backslashes in.
  EXPECT_STREQ(pair_get(l, "b"), "plainz");
  pair_free(&l);
  char text2[] = "a=\"x\\\"y\"";
  EXPECT_EQ(lib_attr_parse_pairs_raw(text2, &l, scratch, sizeof scratch), 1);
  EXPECT_STREQ(pair_get(l, "a"), "x\\\"y");
  pair_free(&l);
  char text3[] = "v=\"0123456789abcdef\"";
  // With size 16 the value is cut to 16 - 10 = 6 characters, yet the pair is still stored and
  // counted.
  EXPECT_EQ(lib_attr_parse_pairs(text3, &l, scratch, 16), 1);
  EXPECT_STREQ(pair_get(l, "v"), "012345");  // size - 10 characters
  pair_free(&l);
}

}  // namespace
