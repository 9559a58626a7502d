// Cookie records: header splitting, lookups and Set-Cookie lines.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "runtime/cookie.h"
#include "runtime/lib_strlist.h"

namespace {

// Checks cookie records from both sides: a request header split into a flat run of alternating
// name and value tokens, and Set-Cookie lines built up on the same record. The wrapper struct owns
// one record per test, made from a header or from null, and frees it at scope end. Lookups go
// through its get, while the set and write tests pass the raw pointer to the library and compare
// the resulting text exactly.
struct Cookie {
  explicit Cookie(const char *header) : c(cookie_new(header)) {}
  ~Cookie() { cookie_free(&c); }
  // The buffer starts as "junk", so a lookup that fails must itself write the empty string for the
  // tests on missing names to pass.
  std::string get(const char *name, int *rc = nullptr) {
    char buf[100] = "junk";
    int r = cookie_get(c, name, buf, sizeof buf);
    if (rc) *rc = r;
    return buf;
  }
  cookie *c;
};

// Stands in for the output function of cookie_write_headers: arg is the vector that receives each
// formatted line.
int collect(void *arg, const char *fmt, ...) {
  char buf[2000];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  ((std::vector<std::string> *)arg)->push_back(buf);
  return 1;
}

TEST(Cookie, LookupsInARequestHeader) {
  Cookie k("session=abc123;theme=dark;;lang=fr");
  // Three names and three values make six tokens; the doubled semicolon adds none.
  EXPECT_EQ(k.c->count, 6);
  int rc = 0;
  EXPECT_EQ(k.get("session", &rc), "abc123");
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(k.get("theme"), "dark");
  EXPECT_EQ(k.get("lang"), "fr");
  EXPECT_EQ(k.get("abc123", &rc), "");  // values are not names
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(k.get("Session", &rc), "");  // names are exact
  EXPECT_EQ(rc, 0);
}

TEST(Cookie, BlankAfterSemicolonStaysWithTheName) {
  Cookie k("a=1; b=2");
  int rc = 0;
  EXPECT_EQ(k.get("b", &rc), "");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(k.get(" b", &rc), "2");
  EXPECT_EQ(rc, 1);
}

TEST(Cookie, EmptyValueShiftsTheAlternation) {
  Cookie k("a=;b=2");
  // The tokens are a, b, 2, so the name a at index 0 is paired with b, and 2 at index 2 counts as
  // a name.
  EXPECT_EQ(k.get("a"), "b");  // runs of separators count as one
  int rc = 0;
  EXPECT_EQ(k.get("2", &rc), "");  // a name at the end has no value token
  EXPECT_EQ(rc, 1);
}

TEST(Cookie, NoHeaderNoRecordAndSmallBuffers) {
  Cookie none(nullptr);
  int rc = 1;
  EXPECT_EQ(none.get("a", &rc), "");
  EXPECT_EQ(rc, 0);
  char buf[4] = "x";
  EXPECT_EQ(cookie_get(nullptr, "a", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  Cookie k("id=0123456789");
  EXPECT_EQ(cookie_get(k.c, "id", buf, sizeof buf), 1);
  // Four bytes hold three characters and the terminator.
  EXPECT_STREQ(buf, "012");
  // With no buffer at all the call still reports whether the name exists.
  EXPECT_EQ(cookie_get(k.c, "id", nullptr, 0), 1);
  EXPECT_EQ(cookie_set_list(nullptr), nullptr);
}

TEST(Cookie, TokensStopAtNinetyNine) {
  std::string header;
  for (int i = 0; i < 60; i++) {
    std::string n = std::to_string(i);
    ((((header += 'n') += n) += "=v") += n) += ';';
  }
  Cookie k(header.c_str());
  // Sixty pairs would give 120 tokens. Name n48 sits at index 96 with its value at 97, n49 takes
  // the last slot, 98, and n50 is dropped.
  EXPECT_EQ(k.c->count, 99);
  EXPECT_EQ(k.c->tokens[99], nullptr);
  EXPECT_EQ(k.get("n48"), "v48");
  int rc = 1;
  k.get("n50", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(k.get("n49", &rc), "");  // the 99th token has no value after it
  EXPECT_EQ(rc, 1);
}

TEST(Cookie, SetLinesAndHeaders) {
  Cookie k(nullptr);
  EXPECT_EQ(cookie_set(k.c, "a", "1", nullptr, nullptr, 0, 0), 1);
  EXPECT_EQ(cookie_set(k.c, "b", "2", "example.org", "/news", 3600, 1), 1);
  EXPECT_EQ(cookie_set(k.c, "c", "", nullptr, "/", -1, 0), 1);
  std::vector<std::string> lines;
  for (strlist *l = cookie_set_list(k.c); l; l = l->next) lines.push_back(l->text);
  // The newest line comes first. A max-age of 0 leaves the attribute out, while -1 is written.
  EXPECT_EQ(lines, (std::vector<std::string>{"c=; path=/; max-age=-1",
                                             "b=2; domain=example.org; path=/news; max-age=3600; secure", "a=1"}));
  std::vector<std::string> written;
  EXPECT_EQ(cookie_write_headers(k.c, collect, &written), 3);
  EXPECT_EQ(written, (std::vector<std::string>{"Set-Cookie: c=; path=/; max-age=-1\n",
                                               "Set-Cookie: b=2; domain=example.org; path=/news; max-age=3600; secure\n",
                                               "Set-Cookie: a=1\n"}));
}

TEST(Cookie, RoundTripThroughTheHeaders) {
  Cookie out(nullptr);
  cookie_set(out.c, "user", "anna", nullptr, nullptr, 0, 0);
  cookie_set(out.c, "sid", "f00d", nullptr, nullptr, 0, 0);
  std::string header;
  // Joined without a blank, since a blank would become part of the next name.
  for (strlist *l = cookie_set_list(out.c); l; l = l->next) header += std::string(header.empty() ? "" : ";") + l->text;
  Cookie in(header.c_str());
  EXPECT_EQ(in.get("user"), "anna");
  EXPECT_EQ(in.get("sid"), "f00d");
}

TEST(Cookie, PartsThatWouldChangeTheHeaderAreRefused) {
  Cookie k(nullptr);
  EXPECT_EQ(cookie_set(k.c, "a", "1\r\nSet-Cookie: admin=1", nullptr, nullptr, 0, 0), 0);
  EXPECT_EQ(cookie_set(k.c, "a\n", "1", nullptr, nullptr, 0, 0), 0);
  EXPECT_EQ(cookie_set(k.c, "a", "1; domain=evil.example", nullptr, nullptr, 0, 0), 0);
  EXPECT_EQ(cookie_set(k.c, "a", "1", "x.org\r\n", nullptr, 0, 0), 0);
  EXPECT_EQ(cookie_set(k.c, "a", "1", nullptr, "/;secure", 0, 0), 0);
  EXPECT_EQ(cookie_set(nullptr, "a", "1", nullptr, nullptr, 0, 0), 0);
  // None of the refused calls may leave a line behind.
  EXPECT_EQ(cookie_set_list(k.c), nullptr);
}

TEST(Cookie, LongPartsAreBounded) {
  Cookie k(nullptr);
  std::string big(3000, 'v');
  EXPECT_EQ(cookie_set(k.c, "a", big.c_str(), big.c_str(), nullptr, 0, 1), 1);
  // The text stops at 999 characters, "a=" plus 997, so neither domain nor secure appears.
  EXPECT_EQ(std::string(cookie_set_list(k.c)->text), "a=" + std::string(997, 'v'));
}

TEST(Cookie, FreeClears) {
  cookie *c = cookie_new("a=b");
  cookie_set(c, "x", "y", nullptr, nullptr, 0, 0);
  EXPECT_EQ(cookie_free(&c), 1);
  EXPECT_EQ(c, nullptr);
  // The first call cleared the pointer, so a repeat finds nothing to free and returns 0.
  EXPECT_EQ(cookie_free(&c), 0);
}

}  // namespace
