// User folder hashing: the six schemes, the pattern that matches their levels, and the
// file-safe form of a name.
#include <gtest/gtest.h>

#include <fnmatch.h>
#include <string.h>

#include <string>

#include "runtime/userhash.h"

namespace {

// Checks how a user name becomes a folder path, mostly through tables of inputs and expected text.
// make() wraps upath_make() for the path tests, while the encode, decode, strip and slash helpers
// are called directly. The pattern tests then tie the two sides together: a folder made by a
// scheme must match the wildcard pattern given for the same scheme.
struct MakeCase {
  const char *name;
  int scheme;
  int append;
  const char *path;  // below the base "/m", or "" for a refusal
};

// upath_make() builds the path in place, so the base is copied into a full-sized buffer first and
// the result is read from there. A null bad set selects the default one.
std::string make(const char *base, const char *name, int scheme, int append, const char *bad = nullptr,
                 int *rc = nullptr, std::string *encoded = nullptr) {
  char buf[UPATH_MAX + 1];
  snprintf(buf, sizeof buf, "%s", base);
  char enc[UPATH_MAX + 1] = "untouched";
  int r = upath_make(buf, name, bad, scheme, append, enc);
  if (rc) *rc = r;
  if (encoded) *encoded = enc;
  return buf;
}

TEST(Upath, SchemesTable) {
  // "bob": even positions 98 + 98 = 196, odd 111.
  const MakeCase cases[] = {
      {"bob", 0, 0, "/m/"},
      {"bob", 0, 1, "/m/bob"},
      {"bob", 1, 0, "/m/v"},               // 'a' + (98 + 111 + 98) % 26
      {"Bob", 2, 1, "/m/b/o/Bob"},
      {"A", 2, 1, "/m/a/a/A"},
      {"bob", 3, 0, "/m/n_t6/l1"},
      {"ab", 4, 0, "/m/ab/__/"},
      {"ab", 4, 1, "/m/ab/__/ab"},
      {"Robert", 4, 1, "/m/ro/be/Robert"},
      {"bob", 5, 0, "/m/tg/lb"},
      {"bob", 6, 1, "/m/7/tg/lb/bob"},     // (196 + 111) % 10
      {"J.Doe", 2, 1, "/m/j/d/J.Doe"},      // dots are left out of the hash input only
      {"bob", 7, 1, ""},
      {"bob", -1, 0, ""},
  };
  for (const MakeCase &c : cases) {
    // Starts at a value that is neither answer, so a result that was never stored would fail the
    // check below.
    int rc = -1;
    EXPECT_EQ(make("/m", c.name, c.scheme, c.append, nullptr, &rc), c.path) << c.name << " " << c.scheme;
    // Schemes outside 0 to 6 are refused: the answer is 0 and the path comes back empty.
    EXPECT_EQ(rc, c.path[0] ? 1 : 0) << c.name << " " << c.scheme;
  }
}

TEST(Upath, MakeRefusesEmptyInputs) {
  int rc = -1;
  EXPECT_EQ(make("", "bob", 1, 1, nullptr, &rc), "");
  EXPECT_EQ(rc, 0);
  // A refusal clears the buffer: "/m" went in and nothing comes out, so no caller is left with the
  // bare base.
  EXPECT_EQ(make("/m", "", 1, 1, nullptr, &rc), "");
  EXPECT_EQ(rc, 0);
  // Nothing but dots and bad characters leaves no hash input.
  EXPECT_EQ(make("/m", "./:", 1, 1, nullptr, &rc), "");
  EXPECT_EQ(rc, 0);
}

TEST(Upath, MakeHandsOutTheEncodedName) {
  std::string enc;
  // The base already ends in a slash and gets no second one. The folders come from the plain
  // letters, and only the appended name is encoded.
  EXPECT_EQ(make("/m/", "Jo Bloggs", 2, 1, "\\/:*?\"<>| #!", nullptr, &enc), "/m/j/o/Jo,20Bloggs");
  EXPECT_EQ(enc, "Jo,20Bloggs");
}

TEST(Upath, EncodeTable) {
  struct {
    const char *name;
    const char *bad;
    const char *out;
  } cases[] = {
      {"plain", nullptr, "plain"},
      {"a,b", nullptr, "a,2cb"},
      {"a/b\\c", nullptr, "a,2fb,5cc"},
      {"what?*", nullptr, "what,3f,2a"},
      {".hidden.", nullptr, ",2ehidden,2e"},
      {"a.b", nullptr, "a.b"},
      {"con", nullptr, "$$con"},
      {"NUL", nullptr, "$$NUL"},
      {"Com1", nullptr, "$$Com1"},
      {"lpt9", nullptr, "$$lpt9"},
      {"com10", nullptr, "com10"},
      {"console", nullptr, "console"},
      {"a b#c", " #", "a,20b,23c"},
      {"aXb", "x", "a,58b"},  // compared in lower case
      {"a:b", "", "a,3ab"},   // an empty set means the default
  };
  for (auto &c : cases) {
    char out[UPATH_MAX + 1];
    EXPECT_STREQ(upath_encode(c.name, c.bad, out), c.out) << c.name;
    char back[UPATH_MAX + 1];
    // The comma is itself encoded, as ",2c", so decoding gives the name back exactly. Names marked
    // with "$$" are left out of this round trip.
    if (c.out[0] != '$') {
      EXPECT_STREQ(upath_decode(out, back), c.name) << c.name;
    }
  }
}

TEST(Upath, EncodedNamesStayBounded) {
  // Each slash becomes three characters, 1,200 in all, which is more than the buffer holds.
  std::string name(400, '/');
  char out[UPATH_MAX + 1];
  upath_encode(name.c_str(), nullptr, out);
  EXPECT_LE(strlen(out), (size_t)UPATH_MAX);
  // A multiple of three means the cut fell between two codes and did not split one.
  EXPECT_EQ(strlen(out) % 3, 0u);
}

TEST(Upath, DecodeLeavesShortTailsAlone) {
  char out[UPATH_MAX + 1];
  EXPECT_STREQ(upath_decode("x,", out), "x,");
  EXPECT_STREQ(upath_decode("x,4", out), "x,4");
  // Exactly two digits belong to a code, so the "c" after ",42" stays a letter.
  EXPECT_STREQ(upath_decode(",41,42c", out), "ABc");
}

TEST(Upath, StripLowerAndSlash) {
  char out[UPATH_MAX + 1];
  EXPECT_STREQ(upath_strip("J.Doe:x|y", nullptr, out), "JDoexy");
  char text[] = "MiXeD 1";
  EXPECT_STREQ(upath_lower(text), "mixed 1");
  char p1[UPATH_MAX + 1] = "", p2[UPATH_MAX + 1] = "a", p3[UPATH_MAX + 1] = "a/", p4[UPATH_MAX + 1] = "a\\";
  upath_add_slash(p1);
  upath_add_slash(p2);
  upath_add_slash(p3);
  upath_add_slash(p4);
  // An empty path stays empty; a slash here would turn it into the root folder.
  EXPECT_STREQ(p1, "");
  EXPECT_STREQ(p2, "a/");
  EXPECT_STREQ(p3, "a/");
  EXPECT_STREQ(p4, "a\\");
}

TEST(Upath, EncodeLastComponent) {
  char path[UPATH_MAX + 1] = "/home/mail/J:Doe";
  // Only the part after the last slash is encoded, in place. Without a slash the whole text counts
  // as the name.
  upath_encode_last(path, nullptr);
  EXPECT_STREQ(path, "/home/mail/J,3aDoe");
  char bare[UPATH_MAX + 1] = ".x";
  upath_encode_last(bare, nullptr);
  EXPECT_STREQ(bare, ",2ex");
}

TEST(Upath, PatternsTable) {
  const char *expect[] = {"/m/", "/m/?", "/m/?/?", "/m/n_?\?/??", "/m/?\?/??", "/m/?\?/??", "/m/?/?\?/??", "/m/"};
  for (int scheme = 0; scheme <= 7; scheme++) {
    char base[UPATH_MAX + 1] = "/m";
    EXPECT_EQ(upath_pattern(base, scheme, 0), 1);
    EXPECT_STREQ(base, expect[scheme]) << scheme;
    char star[UPATH_MAX + 1] = "/m";
    upath_pattern(star, scheme, 1);
    // The patterns for 0 and 7 already end in a slash, so only the star is added.
    EXPECT_EQ(std::string(star), (std::string(expect[scheme]) + (scheme == 0 || scheme == 7 ? "*" : "/*"))) << scheme;
  }
}

TEST(Upath, PatternsMatchTheFoldersTheSchemesMake) {
  for (int scheme = 1; scheme <= 6; scheme++) {
    char pattern[UPATH_MAX + 1] = "/m";
    upath_pattern(pattern, scheme, 0);
    std::string path = make("/m", "someone", scheme, 0);
    // Scheme 4 without the name ends in a slash, as in "/m/ab/__/", but its pattern does not.
    if (path.back() == '/') path.pop_back();
    // With FNM_PATHNAME a "?" cannot match a slash, so the number of levels has to agree too.
    EXPECT_EQ(fnmatch(pattern, path.c_str(), FNM_PATHNAME), 0) << pattern << " " << path;
  }
}

TEST(Upath, LongBasesAreCut) {
  // With its slash the base has 491 characters, and scheme 6 with the name asks for 16 more.
  std::string base(490, 'b');
  std::string out = make(("/" + base).c_str(), "someone", 6, 1);
  EXPECT_EQ(out.size(), (size_t)UPATH_MAX);
}

}  // namespace
