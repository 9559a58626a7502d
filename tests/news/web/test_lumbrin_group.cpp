// The group page's folding, hiding, sorting and navigation, and its text functions, on rows
// built from overview lines as the server sends them.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <set>
#include <string>
#include <vector>

#include "news/web/lumbrin.h"
#include "runtime/lib_escape.h"
#include "runtime/lib_pair.h"

namespace {

// Builds one overview line of eight tab-separated fields, in order the article number, subject,
// sender, date, message id, an empty field, the byte count and a fixed 5. The id is made from the
// number, so lines with different numbers have different ids, while the date is the same on every
// line and cannot tell rows apart. `extra` is appended as it stands, so it has to bring its own
// leading tab.
std::string over(int number, const std::string &subject, const std::string &from = "Ann <ann@x.test>",
                 int bytes = 100, const std::string &extra = "") {
  return std::to_string(number) + "\t" + subject + "\t" + from + "\tTue, 13 Dec 2005 10:20:30 +0000\t<" +
         std::to_string(number) + "@x>\t\t" + std::to_string(bytes) + "\t5" + extra;
}

// Owns a table of rows for one test. lbr_row_add gets the address of `count` and moves it on when
// a line starts a new row, so tests read `count` to see whether a line folded. The destructor
// passes the same `count` to the freeing call, so it has to stay true to the table whenever a test
// changes it.
struct Rows {
  lbr_row rows[LBR_ROWS] = {};
  int count = 0;
  ~Rows() { lbr_rows_free(rows, &count); }
  int add(const std::string &line, int fold_only = 0) { return lbr_row_add(rows, &count, line.c_str(), fold_only); }
};

TEST(LumbrinThread, SubjectsOfOneThreadOrOneSeries) {
  struct Case {
    const char *a, *b;
    int same, part;
  } cases[] = {
      {"Hello there", "Hello there", 1, 0},
      {"Re: Hello there", "Hello there", 1, 0},
      {"re:  hello THERE", "Hello there", 1, 0},
      {"  Re: Hello", "re: Hello", 1, 0},
      {"Re: Re: Hello", "Hello", 0, 0},              // one "re:" is taken off each side
      {"pics (2/3)", "pics (1/3)", 1, 1},
      {"pics [2/3]", "pics [1/3]", 1, 1},
      {"pics (0/3)", "pics (1/3)", 0, 0},             // the counter must be a non-zero number
      {"Pics (2/3)", "pics (1/3)", 0, 0},             // the name before it is compared exactly
      {"ab (2/2)", "ab (1/2)", 0, 0},                 // the bracket must sit at position 5 or later
      {"abcde (2/2)", "abcde (1/2)", 1, 1},
      {"abcd (2/2)", "abcd (1/2)", 1, 1},              // position 5
      {"abc (2/2)", "abc (1/2)", 0, 0},                // position 4
      {"other (2/3)", "pics (1/3)", 0, 0},
      {"pics (2/3)", "pi", 0, 0},
  };
  for (const Case &c : cases) {
    // Starting from -1 shows that the call writes `part` in every case, also when the subjects do
    // not match: neither expected value is -1.
    int part = -1;
    EXPECT_EQ(c.same, lbr_same_thread(c.a, c.b, &part)) << c.a << " / " << c.b;
    EXPECT_EQ(c.part, part) << c.a << " / " << c.b;
  }
}

TEST(LumbrinRows, RepliesAndPartsFoldIntoTheFirstRow) {
  Rows r;
  EXPECT_EQ(1, r.add(over(1, "Some text")));
  // This reply has 50 bytes where the others have 100, so row 0 ends at 100 + 50 + 100 = 250
  // bytes. The sender differs too, which does not keep a reply out of the thread.
  EXPECT_EQ(1, r.add(over(2, "Re: Some text", "Bob <bob@x.test>", 50)));
  EXPECT_EQ(1, r.add(over(3, "re:  Some text")));
  EXPECT_EQ(1, r.add(over(4, "pics (1/3)")));
  EXPECT_EQ(1, r.add(over(5, "pics (2/3)")));
  EXPECT_EQ(1, r.add(over(6, "")));
  // Six fields instead of eight: the line is refused with 0 and `count` stays at 3.
  EXPECT_EQ(0, r.add("7\tsix\tfields\tonly\t<7@x>\t"));
  ASSERT_EQ(3, r.count);
  EXPECT_EQ(3, r.rows[0].count);
  EXPECT_EQ(250, r.rows[0].bytes);
  EXPECT_EQ(0, r.rows[0].partial);
  EXPECT_EQ(2, r.rows[1].count);
  // Two parts of an announced three have come in, so the row is partial. Row 0 has no counter in
  // its subject and is not partial, however many articles it holds.
  EXPECT_EQ(1, r.rows[1].partial);
  EXPECT_EQ(1, lbr_any_incomplete(r.rows, r.count));
  EXPECT_STREQ("(blank)", r.rows[2].subject);
  // The fold-only pass adds parts to rows, never replies and never new rows.
  EXPECT_EQ(1, r.add(over(900, "Re: Some text"), 1));
  // The third of three parts completes the series, so the last check of this test finds no
  // incomplete row left.
  EXPECT_EQ(1, r.add(over(901, "pics (3/3)"), 1));
  // A result of 1 does not mean that something was stored: in the fold-only pass a line that fits
  // no row is passed over and still answered with 1.
  EXPECT_EQ(1, r.add(over(902, "A new thread"), 1));
  ASSERT_EQ(3, r.count);
  EXPECT_EQ(3, r.rows[0].count);
  EXPECT_EQ(3, r.rows[1].count);
  EXPECT_EQ(0, lbr_any_incomplete(r.rows, r.count));
}

TEST(LumbrinRows, SearchHitsAndTheRowLimit) {
  Rows r;
  // The two extra fields turn the line into a search hit. The group and number come from the last
  // one, split at its colon, so the row carries number 42 and not the 3 at the head of the line.
  EXPECT_EQ(1, r.add(over(3, "hit", "a@x", 10, "\tfts_score: 0.75\tfts_group: comp.lang.c:42")));
  ASSERT_EQ(1, r.count);
  EXPECT_STREQ("comp.lang.c", r.rows[0].search_group);
  EXPECT_EQ(42, r.rows[0].number);
  EXPECT_DOUBLE_EQ(0.75, r.rows[0].score);
  Rows full;
  // The subjects differ and have no bracketed counter, so each line takes a row of its own until
  // the table is full.
  for (int i = 0; i < LBR_ROWS_USED; i++) ASSERT_EQ(1, full.add(over(i + 1, "thread " + std::to_string(i))));
  EXPECT_EQ(0, full.add(over(1000, "one more")));
  EXPECT_EQ(1, full.add(over(1001, "Re: thread 3")));  // a reply still folds in
  EXPECT_EQ(LBR_ROWS_USED, full.count);
}

TEST(LumbrinRows, IncompleteSeriesAreHiddenInOrder) {
  Rows r;
  r.add(over(1, "first"));
  r.add(over(2, "pics (1/3)"));
  r.add(over(3, "pics (2/3)"));
  r.add(over(4, "whole (1/2)"));
  r.add(over(5, "whole (2/2)"));
  r.add(over(6, "last"));
  // The call moves the kept rows up in their old order and returns how many there are. That result
  // has to go back into r.count, as the destructor frees by it. Here "pics" has two of three parts
  // and goes, while "whole" has two of two and stays.
  r.count = lbr_hide_partial(r.rows, r.count);
  ASSERT_EQ(3, r.count);
  EXPECT_STREQ("first", r.rows[0].subject);
  EXPECT_STREQ("whole (1/2)", r.rows[1].subject);
  EXPECT_STREQ("last", r.rows[2].subject);
}

TEST(LumbrinRows, SortsShowTheirOrderFromTheLastRow) {
  struct Case {
    const char *sort;
    std::vector<std::string> shown;  // subjects, as the page shows them
  } cases[] = {
      {"date", {"charlie", "Alpha", " bravo"}},
      {"", {"charlie", "Alpha", " bravo"}},
      {"subject", {"Alpha", " bravo", "charlie"}},
      {"size", {"Alpha", "charlie", " bravo"}},
      {"from", {" bravo", "charlie", "Alpha"}},  // Abe, Xavier, yan
      {"parts", {"charlie", "Alpha", " bravo"}},
  };
  for (const Case &c : cases) {
    Rows r;
    r.add(over(1, " bravo", "\"Abe\" <z@x>", 10));
    r.add(over(2, "Alpha", "<yan@x>", 300));
    r.add(over(3, "charlie", "Xavier <x@x>", 20));
    // The reply folds into charlie's row, giving it 2 articles and 40 bytes. That puts it between
    // 300 and 10 in the size order and first in the parts order, where the two rows of one article
    // follow with the newer first.
    r.add(over(4, "Re: charlie", "Xavier <x@x>", 20));
    // The subject sort passes over leading blanks, or " bravo" would come before "Alpha". The
    // sender sort goes by the name and not the raw field, where the quote and the angle bracket
    // would put yan before Xavier.
    lbr_sort_rows(r.rows, r.count, c.sort);
    std::vector<std::string> shown;
    // The page shows the table from its end, so the rows are read backwards to get the order a
    // reader sees.
    for (int i = r.count - 1; i >= 0; i--) shown.push_back(r.rows[i].subject);
    EXPECT_EQ(c.shown, shown) << c.sort;
  }
}

TEST(LumbrinPages, NavigationOfAThousandArticles) {
  lbr_nav nav[16];
  int n = lbr_nav_pages(1, 1000, 0, 50, nav, 16);
  ASSERT_EQ(16, n);
  EXPECT_STREQ("1", nav[0].page_number);
  EXPECT_TRUE(nav[0].current);
  // The newest page starts at 1000 - 50 = 950 and shows 950 to 1000, both ends included. That is
  // 51 articles, so the next page starts at 950 - 51 = 899.
  EXPECT_EQ(950, nav[0].page_base);
  EXPECT_EQ(899, nav[1].page_base);
  EXPECT_FALSE(nav[1].current);
  // A thousand articles at 51 a page need 20 pages, more than the 16 entries offered, so the last
  // entry leads onwards.
  EXPECT_STREQ("Next", nav[15].page_number);
  EXPECT_TRUE(nav[15].next_mark);
  // Far down the group the walk starts at "Last" (the newest page) and the current one shows.
  n = lbr_nav_pages(1, 1000, 300, 50, nav, 16);
  ASSERT_GT(n, 0);
  EXPECT_STREQ("Last", nav[0].page_number);
  EXPECT_TRUE(nav[0].last_mark);
  bool current = false;
  for (int i = 0; i < n; i++) current = current || nav[i].current;
  EXPECT_TRUE(current);
  // A small group has one page.
  EXPECT_EQ(1, lbr_nav_pages(1, 10, 0, 50, nav, 16));
}

TEST(LumbrinPages, EveryArticleIsOnAPage) {
  // A page at base b shows b to b + size.
  struct Case {
    int low, high, size;
  } cases[] = {{10, 12, 1}, {5, 5, 50}, {1, 100, 10}, {1, 101, 10}, {3, 9, 2}, {1, 10, 50}, {7, 30, 5}};
  for (const Case &c : cases) {
    lbr_nav nav[16];
    int n = lbr_nav_pages(c.low, c.high, 0, c.size, nav, 16);
    // A set, because only coverage matters here: pages may overlap or reach outside the group
    // without failing the test. With size 1 a page holds two articles, so 10 to 12 needs two
    // pages; 1 to 101 by 10 needs ten pages of eleven.
    std::set<int> shown;
    for (int i = 0; i < n; i++)
      for (int a = nav[i].page_base; a <= nav[i].page_base + c.size; a++) shown.insert(a);
    for (int a = c.low; a <= c.high; a++)
      EXPECT_TRUE(shown.count(a)) << a << " of " << c.low << "-" << c.high << " by " << c.size << ", " << n << " pages";
  }
}

TEST(LumbrinSeen, TheFirstVisitOfAGroupAfterASignInMovesTheMark) {
  struct Case {
    const char *why;
    const char *login_time, *lastread, *today, *yesterday;  // "" for a setting not there
    int high;
    const char *want_yesterday, *want_today;
    int shown_up_to;  // the request's mark
  } cases[] = {
      {"first visit since the sign-in", "200", "100", "40", "10", 50, "40", "50", 40},
      {"a later visit in the same sign-in", "200", "300", "50", "40", 60, "40", "60", 40},
      {"read in the very second of the sign-in", "200", "200", "50", "40", 60, "40", "60", 40},
      {"a group never visited", "200", "", "", "", 70, "", "70", 0},
      {"no sign-in time kept", "", "300", "50", "40", 60, "40", "60", 40},
  };
  // The old "today" mark moves to "yesterday" only if the group was last read before the sign-in.
  // With a sign-in at 200 and a last read at 100, 40 becomes yesterday's mark and the new high 50
  // today's. A last read at 200 or 300 leaves yesterday's mark alone, and so does a missing
  // sign-in time.
  for (const Case &c : cases) {
    lbr_request r{};
    auto set = [&](const char *name, const char *value) {
      // An empty value is left out, so the call meets a setting that is absent and not one stored
      // empty.
      if (value[0]) lumbrin_user_set(&r, name, value);
    };
    set("login_time", c.login_time);
    set("g.x/lastread", c.lastread);
    set("g.x/today", c.today);
    set("g.x/yesterday", c.yesterday);
    // Taken before the call, so the time stored as "lastread" cannot be earlier than this.
    time_t before = time(nullptr);
    ASSERT_EQ(1, lbr_seen_update(&r, "g.x", c.high)) << c.why;
    EXPECT_STREQ(c.want_yesterday, lumbrin_user_get(&r, "g.x/yesterday")) << c.why;
    EXPECT_STREQ(c.want_today, lumbrin_user_get(&r, "g.x/today")) << c.why;
    EXPECT_GE(atol(lumbrin_user_get(&r, "g.x/lastread")), (long)before) << c.why;
    EXPECT_EQ(c.shown_up_to, r.yesterday) << c.why;
    // The flag is raised on every visit, since "today" and "lastread" are written even when
    // yesterday's mark stays.
    EXPECT_EQ(1, r.changed) << c.why;
    pair_free(&r.settings);
  }
}

TEST(LumbrinText, ShortFormsOfDatesNamesGroupsAndImages) {
  char out[LBR_TEXT];
  EXPECT_STREQ("13 Dec 2005", lbr_date_short("Tue, 13 Dec 2005 10:20:30 +0000", out));
  EXPECT_STREQ("13 Dec 2005", lbr_date_short("13 Dec 2005 10:20:30", out));
  struct {
    const char *from, *name;
  } names[] = {
      {"\"Ann Smith\" <ann@x.test>", "Ann Smith"},
      {"Bob Jones <bob@x.test>", "Bob Jones"},
      {"<cid@x.test>", "cid@x.test"},
      {"dee@x.test (Dee)", "dee@x.test"},
  };
  for (auto &c : names) EXPECT_STREQ(c.name, lbr_from_name(c.from, out)) << c.from;
  EXPECT_STREQ("c.l.c", lbr_short_group("comp.lang.c", out));
  EXPECT_STREQ("test", lbr_short_group("test", out));
  // The picture's name is cut out of its brackets and put in lower case. Without a picture name in
  // the subject, the article number stands in for it.
  EXPECT_STREQ("/cat.jpg", lbr_image_name("My [Cat.JPG] (1/2)", 7, out));
  EXPECT_STREQ("/7", lbr_image_name("no picture here", 7, out));
}

TEST(LumbrinText, SubjectsReachTheUtf8PagesAsTheirCharacters) {
  struct {
    const char *why, *text, *html;
  } cases[] = {
      {"UTF-8", "Caf\xC3\xA9 <b>", "Caf&#233; &lt;b&gt;"},
      {"Latin-1 byte", "Caf\xE9 & co", "Caf&#233; &amp; co"},
      {"three bytes", "\xE2\x82\xAC 5", "&#8364; 5"},
      {"four bytes", "\xF0\x9F\x98\x80!", "&#128512;!"},
      {"overlong", "\xC0\xAF", "&#192;&#175;"},
      {"surrogate", "\xED\xA0\x80", "&#237;&#160;&#128;"},
      {"cut short", "ab\xE2\x82", "ab&#226;&#130;"},
      {"quotes and plus", "'a'+\"b\"", "&#39;a&#39;&#43;&#34;b&#34;"},
  };
  char out[LIB_ESCAPE_OUT];
  // A well-formed UTF-8 sequence becomes one numeric reference, so E2 82 AC gives 8364. When a
  // sequence is overlong, a surrogate or cut short, each of its bytes is taken as Latin-1 instead:
  // C0 AF gives 192 and 175.
  for (auto &c : cases) EXPECT_STREQ(c.html, lbr_html_text(out, c.text, (int)sizeof out)) << c.why;
  // A long text stops whole within the buffer.
  std::string many(2000, '\xE9');
  // Each E9 byte becomes the six characters of its reference. Ten of them and the closing zero
  // take 61 of the 64 bytes, and an eleventh would not fit, so a length that is no multiple of six
  // would mean a reference cut in the middle.
  char small[64];
  lbr_html_text(small, many.c_str(), (int)sizeof small);
  EXPECT_LT(strlen(small), sizeof small);
  EXPECT_EQ(0u, strlen(small) % 6) << small;
}

}  // namespace
