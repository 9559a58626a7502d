// The news library: message-ids, header and address helpers, the moderator files, message-id
// sets, object locks across threads, CRC-32, article dates, the newsused attribute through a
// real helper process, and the body filter with its reload.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/user.h"
#include "news/link/mlink.h"
#include "news/settings/nlib.h"
#include "runtime/ex_auth.h"
#include "tests/news/store_test_util.h"
#include "tests/support/zn_helper.h"
#include "tests/support/zn_test.h"

namespace {

using zn_test::wait_until;

class Nlib : public zn_store_test::StoreTest {
 protected:
  // Writes one file into the temporary directory that the fixture's settings name as home, where
  // the library looks for its data files. A failed write ends only this helper, not the test that
  // called it, because a fatal assertion returns just from the function it stands in.
  void home_file(const std::string &name, const std::string &text) {
    ASSERT_TRUE(zn_test::write_file(dir_.file(name), text));
  }
};

// ---- Message-ids and header lines ----

TEST_F(Nlib, MessageIdsAreLowerCaseNumberedAndEndInAFullDomain) {
  char a[NLIB_TEXT_SIZE], b[NLIB_TEXT_SIZE];
  // Taken before the first id is made, so the time inside that id can be equal to it or later but
  // never earlier.
  time_t before = time(nullptr);
  news_make_mid(a);
  news_make_mid(b);
  std::smatch ma, mb;
  std::string sa = a, sb = b;
  // The first domain "localhost" has no dot.
  ASSERT_TRUE(std::regex_match(sa, ma, std::regex("<(\\d+)_(\\d+)@localhost\\.com>"))) << sa;
  ASSERT_TRUE(std::regex_match(sb, mb, std::regex("<(\\d+)_(\\d+)@localhost\\.com>"))) << sb;
  EXPECT_GE(std::stol(ma[1]), (long)before);
  // The second number rises by exactly one from one call to the next, so nothing between the two
  // calls above may make another id.
  EXPECT_EQ(std::stol(ma[2]) + 1, std::stol(mb[2])) << "the counter tells two ids of one second apart";
}

TEST_F(Nlib, MessageIdOfADottedDomainIsLowerCased) {
  // The whole ini is written anew, so g_home has to be repeated to keep the home in the temporary
  // directory.
  ASSERT_TRUE(zn_test::write_file(ini_, "global_settings\n\tg_home \"" + dir_.path() +
                                            "\"\nvdomain name=\"News.Example.ORG\"\n"));
  ASSERT_EQ(1, nini_apply());
  char id[NLIB_TEXT_SIZE];
  // news_make_mid fills the buffer and also returns it, which lets the call stand inside the match
  // while the failure text prints the same id.
  EXPECT_TRUE(std::regex_match(std::string(news_make_mid(id)), std::regex("<\\d+_\\d+@news\\.example\\.org>"))) << id;
}

TEST(MessageIds, ValidOnlyInBracketsAndBelow251Characters) {
  struct {
    std::string id;
    int invalid;
  } cases[] = {{"", 1}, {"<", 1}, {"<>", 0}, {"<a@b>", 0}, {"a@b>", 1}, {"<a@b", 1},
               {"<" + std::string(248, 'x') + ">", 0}, {"<" + std::string(249, 'x') + ">", 1}};
  // The two long rows sit on either side of the limit: 1 + 248 + 1 = 250 characters pass, 1 + 249
  // + 1 = 251 do not. What stands between the brackets is not looked at here, so "<>" passes,
  // while mid_check below refuses it for lacking two parts.
  for (auto &k : cases) EXPECT_EQ(k.invalid, mid_invalid(k.id.c_str())) << k.id.size() << " " << k.id.substr(0, 10);
  EXPECT_EQ(1, mid_invalid(nullptr));
}

// The store takes fewer ids than the transfer commands let through; each fault is the first found.
TEST(MessageIds, TheStoreTakesOnlyAWordWithAnAtBetweenTwoParts) {
  // Several rows carry more than one fault and fix the order of the checks. With 248 x the id is 1
  // + 248 + 2 = 251 characters and also has nothing after the "@", and the length is reported.
  // With 247 x it is 250 characters, passes the length check, and only then fails for the missing
  // part.
  struct {
    std::string id;
    mid_fault fault;
  } cases[] = {
      {"", MID_NO_OPEN},
      {"a@b>", MID_NO_OPEN},
      {"a" + std::string(300, 'x'), MID_NO_OPEN},  // the bracket is looked at before the length
      {"<" + std::string(248, 'x') + "@>", MID_TOO_LONG},
      {"<a@b", MID_NO_CLOSE},
      {"<a>b@c>", MID_EARLY_CLOSE},
      {"<a b@c>", MID_BAD_CHAR},
      {"<a\tb@c>", MID_BAD_CHAR},
      {std::string("<a") + '\x7f' + "@c>", MID_BAD_CHAR},
      {std::string("<a") + '\xe9' + "@c>", MID_BAD_CHAR},
      {"<a<b@c>", MID_BAD_CHAR},
      {"<>", MID_NO_PARTS},
      {"<a>", MID_NO_PARTS},
      {"<@b>", MID_NO_PARTS},
      {"<a@>", MID_NO_PARTS},
      {"<@bc>", MID_NO_PARTS},
      {"<ab@>", MID_NO_PARTS},
      {"<a@b>", MID_FINE},
      {"<" + std::string(247, 'x') + "@>", MID_NO_PARTS},
      {"<" + std::string(246, 'x') + "@y>", MID_FINE},  // 250 characters
  };
  for (auto &k : cases) EXPECT_EQ(k.fault, mid_check(k.id.c_str())) << k.id.size() << " " << k.id.substr(0, 12);
  EXPECT_EQ(MID_NO_OPEN, mid_check(nullptr));
}

TEST_F(Nlib, HeaderValueAndSameUser) {
  // The buffer starts with a known text to show that a line with another header name returns 0 and
  // leaves the output as it was.
  char out[NLIB_TEXT_SIZE] = "untouched";
  EXPECT_EQ(0, header_line_value("Subject: x\r\n", out, "Xref:"));
  EXPECT_STREQ("untouched", out);
  EXPECT_EQ(1, header_line_value("Xref: host a:1\r\n", out, "Xref:"));
  EXPECT_STREQ("host a:1", out);
  // The header name is compared without regard to case, the blank after the colon is optional, and
  // the line ending is not part of the value.
  EXPECT_EQ(1, header_line_value("XREF:host b:2\n", out, "Xref:"));
  EXPECT_STREQ("host b:2", out);
  EXPECT_EQ(1, header_line_value("Xref:  two blanks", out, "Xref:"));
  EXPECT_STREQ(" two blanks", out) << "only one blank is skipped";
  // A value longer than the buffer is cut to NLIB_TEXT_SIZE - 1 characters and still counts as
  // found, so the caller gets no sign of the cut.
  std::string longline = "Xref: " + std::string(3000, 'x');
  EXPECT_EQ(1, header_line_value(longline.c_str(), out, "Xref:"));
  EXPECT_EQ((size_t)NLIB_TEXT_SIZE - 1, strlen(out));

  // Only the part before the "@" is compared, without regard to case. An address without "@"
  // counts as a user name as a whole, and a shared beginning such as bob and bobby is not enough.
  EXPECT_TRUE(addr_same_user("Bob@one.test", "bob@two.test"));
  EXPECT_TRUE(addr_same_user("bob", "BOB@x"));
  EXPECT_FALSE(addr_same_user("bob@x", "bobby@x"));
  EXPECT_STREQ("NULL", nlib_str_or_null(nullptr));
  EXPECT_STREQ("x", nlib_str_or_null("x"));
  EXPECT_EQ(0, nlib_stub());
}

// ---- Moderators ----

TEST_F(Nlib, ModeratorLookup) {
  // Both outputs start filled to show that they behave differently on a miss: the address is left
  // alone, while the user is emptied.
  char addr[NLIB_TEXT_SIZE] = "before", user[NLIB_TEXT_SIZE] = "before";
  EXPECT_EQ(0, mod_find("comp.lang.c", addr, user)) << "no files";
  EXPECT_STREQ("before", addr);
  EXPECT_STREQ("", user);
  // Each line holds patterns, an address and optionally a user. For comp.lang.c the patterns see
  // comp-lang-c, so "comp.*" with its dot does not match; the next line does, and its %s becomes
  // comp-lang-c, giving comp-lang-c-moderator.
  home_file("moderators.local",
            "# local list\n\n"
            "comp.*:wrong@x\n"
            "comp-*,!comp-lang-java:%s-moderator:modbob\n");
  // This file is asked only when moderators.local has no match. Its first line takes every group,
  // so the second one is never reached.
  home_file("moderators.dat", "*:%s@moderators.example\nlocal-*:never@x\n");
  struct {
    const char *group, *addr, *user;
  } rows[] = {
      {"comp.lang.c", "comp-lang-c-moderator", "modbob"},        // patterns meet the dashed name
      {"comp.lang.java", "comp-lang-java@moderators.example", ""},  // negated here, the next file
      {"rec.arts", "rec-arts@moderators.example", ""},
  };
  for (const auto &r : rows) {
    // Filled again before each lookup, so that a row without a user field has to empty it and
    // cannot pass on a value left from the row before.
    strcpy(user, "stale");
    EXPECT_EQ(1, mod_find(r.group, addr, user)) << r.group;
    EXPECT_STREQ(r.addr, addr) << r.group;
    EXPECT_STREQ(r.user, user) << r.group;
  }
  EXPECT_NE(std::string::npos, log().find("moderator: Translated destination to (comp-lang-c-moderator)"));
  EXPECT_EQ(0, mod_find_file("no-such-file", "comp.lang.c", addr, user));
}

// ---- CRC-32 ----

TEST(NlibCrc, MatchesTheCommonCrc32) {
  struct {
    std::string text;
    uint32_t crc;
  } rows[] = {
      {"", 0},
      {"123456789", 0xCBF43926u},
      {"a", 0xE8B7BE43u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {std::string("\0\xff\x80", 3), 0},
  };
  // The last row holds a zero byte and two bytes above 0x7f, which catch code that stops at a zero
  // or extends the sign of a char. The explicit length of 3 is needed, since a plain literal would
  // end at the first byte.
  rows[4].crc = [] {  // computed bit by bit, independent of the table
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : std::string("\0\xff\x80", 3)) {
      c ^= b;
      // 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
      // mixed in only for a set bit, without a branch.
      for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
  }();
  for (const auto &r : rows) {
    // The same bytes go through two accumulators, one byte at a time and in one block. Both ways
    // must give the same sum and count, also for the empty text, whose sum is 0.
    crc32_acc one, bulk;
    crc32_init(&one);
    crc32_init(&bulk);
    for (unsigned char b : r.text) crc32_add(&one, b);
    crc32_add_bytes(&bulk, r.text.data(), (int)r.text.size());
    EXPECT_EQ(r.crc, crc32_value(&one)) << r.text;
    EXPECT_EQ(r.crc, crc32_value(&bulk)) << r.text;
    EXPECT_EQ((int)r.text.size(), one.count);
    EXPECT_EQ((int)r.text.size(), bulk.count);
  }
}

// ---- Dates ----

TEST(NlibDate, ParsesArticleDatesToUtc) {
  const time_t base = 1134469200;  // 2005-12-13 10:20:00 UTC
  // A zone east of UTC is subtracted: 10:20 at +0100 is 09:20 UTC, base - 3600. The 27-hour bound
  // holds for the sum of the zone words, so "+1400 +1400" makes 28 hours and is dropped as a
  // whole. A time of fewer than four digits gives only the hour: "930" is 09:00, 80 minutes before
  // base. Text that cannot be read gives 0.
  struct {
    const char *text;
    time_t t;
  } rows[] = {
      {"Tue, 13 Dec 2005 10:20:00 +0000", base},
      {"13 Dec 05 10:20 GMT", base},
      {"Tue,13 Dec 2005 10:20:00 UT", base},
      {"Tue, 13 Dec 2005 10:20:30 +0100", base + 30 - 3600},
      {"Tue, 13 Dec 2005 10:20:00 -0130", base + 5400},
      {"Tue, 13 Dec 2005 10:20:00 EST", base + 5 * 3600},
      {"Tue, 13 Dec 2005 10:20:00 est", base + 5 * 3600},
      {"Tue, 13 Dec 2005 10:20:00 +0100 (CET)", base - 3600},  // the bracketed word is no zone
      {"Tue, 13 Dec 2005 10:20:00 +0100 +0100", base - 7200},  // two zone words add up
      {"Tue, 13 Dec 2005 10:20:00 +2800", base},                // beyond 27 hours: no offset
      {"Tue, 13 Dec 2005 10:20:00 +1400 +1400", base},
      {"Tue, 13 Dec 2005 10:20:00 Z", base},                    // a lone letter counts 0
      {"Tue, 13 Dec 2005 10:20:00 A", base},
      {"Tue, 13 Dec 2005 10:20:00 Mars", base},                 // an unknown word counts 0
      {"13 Dec 2005 1020", base},
      {"13 Dec 2005 10", base - 20 * 60},
      {"13 Dec 2005 930", base - 20 * 60 - 3600},               // three characters: the hour
      {"13 dec 49 10:20", base + (time_t)(2049 - 2005) * 365 * 86400 + 11 * 86400},
      {"13 Dec 50 10:20", 0},  // 1950, filled in below
      {"13 Dec 2005 12345", 0},
      {"13 Dec 2005", 0},
      {"13 Foo 2005 10:20", 0},
      {"13 12 2005 10:20", 0},
      {"13 Dec 1900 10:20", 0},
      {"0 Dec 2005 10:20", 0},
      {"Tuesday", 0},
      {"", 0},
      {nullptr, 0},
  };
  // Index 18 is the row of the year 50, so a row added above it must move this number. There are
  // 55 years with 14 leap days between the two dates, and the result, -601220400, is negative
  // because it lies before 1970; only 0 stands for a failed parse.
  rows[18].t = base - (time_t)(2005 - 1950) * 365 * 86400 - 14 * 86400;
  for (const auto &r : rows) EXPECT_EQ(r.t, date_parse(r.text)) << (r.text ? r.text : "(null)");
  // Client text that would overflow a plain conversion is held to bounds.
  date_parse("99999999999999999999 Dec 99999999999999999999 99999999999:99999999999");
  // The results of these two calls are not compared; they only have to return, and a build with
  // sanitizers reports an overflow on the way.
  date_parse(std::string(500, '9').c_str());
}

// ---- newsused ----

const std::string k_helper = zn_helper::script(
    "    lookup) if [ \"$2\" = gone@localhost ]; then printf -- '-ERR %s no such user\\n' \"$2\";\n"
    "            else printf '+OK %s config 0 groups=\"a,\" newsused=\"5\" plain=1 quota=\"9\"\\n' \"$2\"; fi ;;\n"
    "    *) printf '+OK %s config 0\\n' \"$2\" ;;\n");

// Stands in for both log functions that ex_init takes and drops the text, so the helper's messages
// do not mix with the news log that the test searches.
int quiet_log(const char *, ...) { return 1; }

TEST_F(Nlib, NewsusedReplacesTheAttributeThroughTheHelper) {
  home_file("helper.sh", k_helper);
  ex_init(quiet_log, quiet_log, 1, "/bin/sh helper.sh");
  user_setex(1, 1);
  mlink *m = nullptr;
  ASSERT_EQ(1, mlink_new(&m));
  // Without a user name there is nobody to store the value for; the call writes a log line, sends
  // no request and still returns 1.
  EXPECT_EQ(1, newsused_set(m, "newsused", "77")) << "nobody logged in yet";
  EXPECT_NE(std::string::npos, log().find("newsused: Not setting as user not logged in yet"));
  mlink_set_user_name(m, "bob");
  // A lookup comes first, then a set built from its reply. The quoted attributes groups and quota
  // are carried over, the old newsused="5" and the unquoted plain=1 are left out, and the new
  // value goes to the end.
  EXPECT_EQ(1, newsused_set(m, "newsused", "77"));
  // The helper answers -ERR to the lookup of this name, so the call returns 0 and no set request
  // may follow.
  mlink_set_user_name(m, "gone");
  EXPECT_EQ(0, newsused_set(m, "newsused", "1"));
  EXPECT_NE(std::string::npos, log().find("newsused: Could not setused for user (gone@localhost)"));
  char reply[NLIB_TEXT_SIZE];
  // This variant gets the lookup reply from its caller and goes straight to the set request. The
  // name is sent as given, carol without a domain, whereas the link's user went out as
  // bob@localhost.
  EXPECT_EQ(1, newsused_set_user("carol", "+OK carol config 0 newsused=\"1\" other=\"x\"\r\n", "newsused", "3", reply));
  EXPECT_STREQ("+OK carol config 0", reply);
  mlink_free(&m);
  ex_stop();
  ex_shutdown();
  user_setex(0, 0);
  // The requests as the helper received them show which attributes were really sent, which the
  // return values alone cannot tell.
  std::string req = zn_test::read_file(dir_.file("requests.log"));
  EXPECT_NE(std::string::npos, req.find("lookup bob@localhost")) << req;
  EXPECT_NE(std::string::npos, req.find("set bob@localhost (NULL) groups=\"a,\" quota=\"9\" newsused=\"77\"\n"))
      << req;
  EXPECT_NE(std::string::npos, req.find("set carol (NULL) other=\"x\" newsused=\"3\"\n")) << req;
  EXPECT_EQ(std::string::npos, req.find("set gone")) << req;
}

// ---- Body filter ----

class NlibFilter : public Nlib {
 protected:
  // The phrase table belongs to the process and not to the fixture, so it is emptied here, or the
  // phrases of one test would still match in the next.
  void TearDown() override {
    flt_clear();
    Nlib::TearDown();
  }
  // Passes the length along, so a body may hold zero bytes. The reason buffer is local and starts
  // empty, which gives "" on a miss and lets the reader thread call this without sharing a buffer
  // with others.
  int match(const std::string &text, std::string *reason = nullptr) {
    char why[NLIB_TEXT_SIZE] = "";
    int r = flt_match(text.data(), (int)text.size(), why);
    if (reason) *reason = why;
    return r;
  }
};

TEST_F(NlibFilter, PhrasesMatchAnywhereBeforeTheLastByte) {
  // A missing file makes the load return 0, and an empty table matches nothing.
  EXPECT_EQ(0, flt_load()) << "no file";
  EXPECT_EQ(0, match("anything at all"));
  home_file("body_filter.dat", "Buy Now\r\n\n\nviagra\nxy\nq\n");
  ASSERT_EQ(1, flt_load());
  EXPECT_EQ(4, flt_count()) << "blank lines are no phrases";
  EXPECT_NE(std::string::npos, log().find("flt: nrules 4"));
  // A phrase counts only if it ends before the last byte of the body. "xxbuy now" has 9 bytes and
  // the phrase fills bytes 2 to 8, the last one included, so it misses; one more byte, as in
  // "xxbuy now!", makes it a hit. The phrase lengths 7, 6, 2 and 1 are all tried, with the short
  // ones at the start and at the end.
  struct {
    std::string text;
    int hit;
    const char *phrase;
  } rows[] = {
      {"please BUY NOW today", 1, "buy now"},
      {"xxbuy now", 0, ""},    // ends on the last byte
      {"xxbuy now!", 1, "buy now"},
      {"buy now!", 1, "buy now"},
      {"buy no", 0, ""},
      {"ViAgRa.", 1, "viagra"},
      {"axyb", 1, "xy"},       // two-byte phrase in the middle
      {"xy.", 1, "xy"},        // and at the start
      {"abxy", 0, ""},         // ends on the last byte
      {"Q!", 1, "q"},          // one byte
      {"aq", 0, ""},
      {"", 0, ""},
      {"no match here", 0, ""},
      {std::string("\0\0buy now\0", 10), 1, "buy now"},
  };
  for (const auto &r : rows) {
    std::string why;
    EXPECT_EQ(r.hit, match(r.text, &why)) << r.text;
    if (r.hit) {
      // The reason names the phrase in lower case, whatever the case in the file or in the body.
      EXPECT_EQ(std::string("Matched (") + r.phrase + ")", why) << r.text;
    }
  }
}

TEST_F(NlibFilter, ReloadSwapsTheTableWhileOthersMatch) {
  home_file("body_filter.dat", "first phrase\n");
  ASSERT_EQ(1, flt_load());
  std::atomic<bool> stop{false};
  std::atomic<long> checks{0};
  std::thread reader([&] {
    // Holds the phrases of both tables and more text after them, so each check must hit whichever
    // table is in force at that moment.
    const std::string body = "some text with the first phrase and the second phrase in it...";
    while (!stop) {
      // Either table matches; a torn one would not, or would crash under the sanitizers.
      EXPECT_EQ(1, match(body));
      checks++;
    }
  });
  // The file changes between two texts of different length and phrase count, so a mix of old and
  // new table would show. The last pass, i = 199, leaves "first phrase" loaded.
  for (int i = 0; i < 200; i++) {
    home_file("body_filter.dat", i % 2 ? "first phrase\n" : "second phrase\nthird\n");
    ASSERT_EQ(1, flt_load());
  }
  // Without this wait the reloads could be over before the reader thread had done any real work.
  ASSERT_TRUE(wait_until([&] { return checks.load() > 100; }));
  // The flag is set before the join, since the reader ends only on it. The join must come before
  // the function returns, because the thread uses the flag, the counter and the fixture by
  // reference.
  stop = true;
  reader.join();
  // With the reader gone, this checks that a reload replaces the table and does not add to it: the
  // phrase loaded before must no longer match.
  home_file("body_filter.dat", "second phrase\n");
  ASSERT_EQ(1, flt_load());
  EXPECT_EQ(0, match("only the first phrase here"));
  // Losing the file empties the table too: the load returns 0 and the old phrases are not kept.
  ASSERT_EQ(0, ::unlink(dir_.file("body_filter.dat").c_str()));
  EXPECT_EQ(0, flt_load());
  EXPECT_EQ(0, flt_count());
}

}  // namespace
