// The list commands over real loopback sessions on a group table in a temporary work folder:
// LIST and its variants, NEWGROUPS, XGTITLE and YELVAN with their patterns, read lists and
// refusals; the NEWGROUPS / NEWNEWS date rules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <vector>

#include "news/nntp/nntp.h"
#include "news/store/group.h"
#include "news/store/group_int.h"
#include "runtime/lib_file.h"
#include "tests/news/nntp_test_util.h"
#include "tests/support/zn_test.h"

namespace {

using nntp_test::Client;
using Lines = std::vector<std::string>;

// Fixture whose groups and sessions live in the test process, so a test can set creation times and
// number ranges directly and then read the effect over a loopback client. Tests create their
// groups before opening the session, and the expected lists depend on that creation order.
class NntpList : public nntp_test::Harness {
 protected:
  // The base must run first because the folder and the settings text are built from its dir_. The
  // work folder and the settings that name it must both exist before group_reinit sets up the
  // group table there.
  void SetUp() override {
    Harness::SetUp();
    mkdir(dir_.file("work").c_str(), 0700);
    settings("groups=*");
    ASSERT_EQ(1, group_reinit());
  }
  // The group files are closed before the base is torn down, the reverse of SetUp.
  void TearDown() override {
    group_close_files();
    Harness::TearDown();
  }

  // The session's usergroup row: its group list, or none at all for "" (a login is required).
  void settings(const std::string &groups, const std::string &extra = "") {
    // The extra text lands inside the global_settings block, before the usergroup line, so a
    // caller passes whole lines with their leading tab and line end, such as "\tg_empty_hide
    // true\n".
    std::string text = "global_settings\n\tg_home \"" + dir_.path() + "\"\n\tg_work_path \"" + dir_.file("work") +
                       "\"\n" + extra;
    if (!groups.empty()) text += "usergroup name=notloggedin ip=127.0.0.1 " + groups + "\n";
    load(text);
  }

  // A group created at ctime (0: now) with items low..high.
  int make(const char *name, const char *description = "", unsigned ctime = 0, int low = 10, int high = 9,
           int moderated = 0) {
    int gid = -1;
    EXPECT_EQ(1, group_new(name, moderated, &gid, description)) << name;
    // group_new takes no time, so a fixed one is written straight into the group's record. Tests
    // that compare times or ask for groups since a date need it.
    if (ctime) group_get(gid)->ctime = ctime;
    // The default 10..9 is an empty range, so nothing is set and the group keeps the marks
    // group_new gave it; the lists then show it as "9 10", high before low.
    if (high >= low) {
      group_set_range(gid, low, high);
      // Both ends count: 10..14 gives 5 items. YELVAN and LIST XACTIVE report this count, so it
      // must agree with the range.
      group_set_count(gid, high - low + 1);
    }
    return gid;
  }

  // Accepts a greeting of 200 or 201 and takes it off the connection; otherwise the first ask
  // would read it as its own status. A failed ASSERT here leaves only this helper, not the calling
  // test.
  void greeted(Client &c) {
    open_session(c);
    std::string g = c.line_or_empty();
    ASSERT_EQ(0u, g.rfind("20", 0)) << g;
  }

  // The status line of a command, then its lines up to the dot line (when the status says a
  // list follows).
  std::string ask(Client &c, const std::string &cmd, Lines *lines = nullptr) {
    // Pass lines just when a list is expected. Without it, the lines of a list would stay unread
    // and be taken for the next command's status; with it, a one-line refusal would leave the loop
    // waiting for a dot line.
    c.send(cmd + "\r\n");
    std::string status = c.line_or_empty();
    if (lines) {
      // Cleared so that a test can use one vector for several commands.
      lines->clear();
      std::string l;
      while (c.line(&l) && l != ".") lines->push_back(l);
      // The loop also ends when no further line can be read, so this check tells a finished list
      // from one that broke off.
      EXPECT_EQ(".", l) << cmd;
    }
    return status;
  }
};

// ---- LIST ----

TEST_F(NntpList, ListActiveVariantsAndPatterns) {
  // Items 10..14 are listed as "14 10 y", high mark first. The last argument makes comp.lang.go
  // moderated, which shows as "m", and alt.test is left empty.
  make("comp.lang.c", "C talk", 0, 10, 14);
  make("comp.lang.go", "Go talk", 0, 20, 21, 1);
  make("alt.test", "Tests");
  // The status is compared whole, so the blank after "LIST ACTIVE" counts when no pattern is
  // given. A pattern is echoed as typed even where it matches without regard to case: COMP.LANG.C
  // finds comp.lang.c.
  struct Case {
    const char *cmd;
    const char *status;
    Lines lines;
  } cases[] = {
      {"LIST", "215 LIST ACTIVE ", {"comp.lang.c 14 10 y", "comp.lang.go 21 20 m", "alt.test 9 10 y"}},
      {"list Active", "215 LIST ACTIVE ", {"comp.lang.c 14 10 y", "comp.lang.go 21 20 m", "alt.test 9 10 y"}},
      {"LIST ACTIVE comp.*", "215 LIST ACTIVE comp.*", {"comp.lang.c 14 10 y", "comp.lang.go 21 20 m"}},
      {"LIST ACTIVE COMP.LANG.C", "215 LIST ACTIVE COMP.LANG.C", {"comp.lang.c 14 10 y"}},
      {"LIST ACTIVE *,!comp.lang.go", "215 LIST ACTIVE *,!comp.lang.go", {"comp.lang.c 14 10 y", "alt.test 9 10 y"}},
      {"LIST XACTIVE alt.*", "215 LIST ACTIVE alt.*", {"alt.test 9 10 y 0"}},
      {"LIST NEWSGROUPS", "215 LIST newsgroups", {"comp.lang.c\tC talk", "comp.lang.go\tGo talk", "alt.test\tTests"}},
      // The pattern applies as it does to the active list: nntplib's description() takes line one.
      {"LIST NEWSGROUPS comp.lang.go", "215 LIST newsgroups", {"comp.lang.go\tGo talk"}},
      {"LIST OVERVIEW.FMT", "215 information follows",
       {"Subject:", "From:", "Date:", "Message-ID:", "References:", "Bytes:", "Lines:", "Xref:full"}},
  };
  Client c;
  greeted(c);
  for (const Case &k : cases) {
    Lines got;
    EXPECT_EQ(k.status, ask(c, k.cmd, &got)) << k.cmd;
    EXPECT_EQ(k.lines, got) << k.cmd;
  }
  // An unknown option is answered by one line with no dot line, so no vector is passed.
  EXPECT_EQ("503 unknown list option (distributions)", ask(c, "LIST distributions"));
  c.send("QUIT\r\n");
}

TEST_F(NntpList, ActiveTimesShowCreationTimes) {
  make("a.one", "", 1000000000);
  make("a.two", "", 1200000000);
  Client c;
  greeted(c);
  Lines got;
  EXPECT_EQ("215 LIST active.times", ask(c, "LIST ACTIVE.TIMES", &got));
  // The blank after each time is part of the line. The extra parentheses keep the macro from
  // splitting the braced list at its commas.
  EXPECT_EQ((Lines{"a.one 1000000000 ", "a.two 1200000000 "}), got);
  c.send("QUIT\r\n");
}

TEST_F(NntpList, EmptyGroupsHideWhenAskedAndSubscriptionsComeFromTheFile) {
  // Loaded again over the settings from SetUp, before the session opens.
  settings("groups=*", "\tg_empty_hide true\n");
  make("a.empty");
  make("a.full", "", 0, 1, 3);
  // One line ends in CR LF, one is blank and one ends in a bare LF: the list must drop the CR and
  // the blank line, leaving two names.
  ASSERT_TRUE(zn_test::write_file(dir_.file("work/subscrip.dat"), "a.full\r\n\r\nnews.answers\n"));
  Client c;
  greeted(c);
  Lines got;
  ask(c, "LIST", &got);
  EXPECT_EQ((Lines{"a.full 3 1 y"}), got);
  ask(c, "LIST ACTIVE.TIMES", &got);
  // Only the number of lines is checked, since a.full was created at the current time and its line
  // is not fixed.
  EXPECT_EQ(1u, got.size());
  EXPECT_EQ("215 list subscriptions", ask(c, "LIST SUBSCRIPTIONS", &got));
  EXPECT_EQ((Lines{"a.full", "news.answers"}), got);
  c.send("QUIT\r\n");
}

TEST_F(NntpList, MissingSubscriptionFileGivesAnEmptyList) {
  // Nothing has written subscrip.dat in this test's work folder. The reply must still be a
  // complete list, a status and then the dot line.
  Client c;
  greeted(c);
  Lines got;
  EXPECT_EQ("215 list subscriptions", ask(c, "list subscriptions", &got));
  EXPECT_TRUE(got.empty());
  c.send("QUIT\r\n");
}

TEST_F(NntpList, ActiveListOfManyGroupsArrivesWhole) {
  // The names and marks add up to about 65,000 bytes of reply. The count shows a lost line or an
  // early end, and the first and last entries show that the order held.
  for (int i = 0; i < 3000; i++) make(("big.group" + std::to_string(i)).c_str());
  Client c;
  greeted(c);
  Lines got;
  ask(c, "LIST", &got);
  ASSERT_EQ(3000u, got.size());
  EXPECT_EQ("big.group0 9 10 y", got.front());
  EXPECT_EQ("big.group2999 9 10 y", got.back());
  c.send("QUIT\r\n");
}

// ---- Read lists and refusals ----

TEST_F(NntpList, ListsShowOnlyTheGroupsTheSessionMayRead) {
  // comp.* admits two of the three groups and !comp.secret takes one back, so each command may
  // show comp.lang.c alone. The shared creation time lies after the 1999 date asked of NEWGROUPS,
  // so the date hides none of them. YELVAN's "+ comp 1" shows that a hidden group is not even
  // counted.
  settings("groups=comp.*,!comp.secret");
  make("comp.lang.c", "C talk", 1000000000);
  make("comp.secret", "Hidden", 1000000000);
  make("alt.test", "Tests", 1000000000);
  Client c;
  greeted(c);
  struct Case {
    const char *cmd;
    Lines lines;
  } cases[] = {
      {"LIST", {"comp.lang.c 9 10 y"}},
      {"LIST ACTIVE.TIMES", {"comp.lang.c 1000000000 "}},
      {"LIST NEWSGROUPS", {"comp.lang.c\tC talk"}},
      {"XGTITLE", {"comp.lang.c\tC talk"}},
      {"NEWGROUPS 19990101 000000 GMT", {"comp.lang.c 9 10 y"}},
      {"YELVAN", {"+ comp 1"}},
  };
  for (const Case &k : cases) {
    Lines got;
    ask(c, k.cmd, &got);
    EXPECT_EQ(k.lines, got) << k.cmd;
  }
  c.send("QUIT\r\n");
}

TEST_F(NntpList, ListingBeforeALoginIsRefused) {
  settings("");  // no usergroup for the peer: a login is required
  make("comp.lang.c");
  Client c;
  greeted(c);
  // Each refusal is a single line. A command that wrongly sent a list would also upset the
  // comparisons after it, as its lines would be read as their replies.
  for (const char *cmd : {"LIST", "LIST ACTIVE", "LIST XACTIVE", "LIST ACTIVE.TIMES", "LIST NEWSGROUPS", "XGTITLE",
                          "YELVAN", "NEWGROUPS 990101 000000", "NEWNEWS * 990101 000000"})
    EXPECT_EQ("480 authentication required still", ask(c, cmd)) << cmd;
  // The fixed lists need no login.
  Lines got;
  EXPECT_EQ("215 information follows", ask(c, "LIST OVERVIEW.FMT", &got));
  c.send("QUIT\r\n");
}

// ---- NEWGROUPS ----

TEST_F(NntpList, NewGroupsListsTheGroupsCreatedSinceTheDate) {
  // Gids follow creation; 2010-01-01 00:00:00 UTC is 1262304000.
  make("old.one", "", 1000000000);
  // Created in the very second the first case asks for. The date is inclusive: 000000 still lists
  // this group, while 000001 drops it.
  make("mid.one", "", 1262304000);
  make("new.one", "", 1300000000);
  make("new.two", "", 1300000001);
  struct Case {
    const char *cmd;
    Lines lines;
  } cases[] = {
      {"NEWGROUPS 100101 000000 GMT", {"mid.one 9 10 y", "new.one 9 10 y", "new.two 9 10 y"}},
      {"NEWGROUPS 20100101 000001 GMT", {"new.one 9 10 y", "new.two 9 10 y"}},
      {"NEWGROUPS 100101 000000 GMT new.*", {"new.one 9 10 y", "new.two 9 10 y"}},
      // Without GMT the fourth word is the pattern.
      {"NEWGROUPS 100101 000000 mid.*", {"mid.one 9 10 y"}},
      {"NEWGROUPS 990101 000000 GMT", {"old.one 9 10 y", "mid.one 9 10 y", "new.one 9 10 y", "new.two 9 10 y"}},
      {"NEWGROUPS 20300101 000000 GMT", {}},
  };
  Client c;
  greeted(c);
  for (const Case &k : cases) {
    Lines got;
    std::string status = ask(c, k.cmd, &got);
    // Only the start is compared here, as the rest depends on the date asked; the full text is
    // checked once below.
    EXPECT_EQ(0u, status.rfind("231 list of newsgroups created after ", 0)) << status;
    EXPECT_EQ(k.lines, got) << k.cmd;
  }
  Lines got;
  // The status gives the date as seconds and as ctime text. That text is 24 characters plus a line
  // end, hence the cut at 24.
  EXPECT_EQ("231 list of newsgroups created after 1262304000 " + [] {
    time_t t = 1262304000;
    char text[32];
    lib_ctime_r(&t, text);
    return std::string(text, 24);
  }() + " follows",
            ask(c, "NEWGROUPS 100101 000000 GMT", &got));
  // A date past the 32-bit seconds is told as it is, not wrapped round.
  EXPECT_EQ(0u, ask(c, "NEWGROUPS 20390101 000000 GMT", &got).rfind("231 list of newsgroups created after 2177452800 ", 0));
  // Wrapped to 32 bits, 2177452800 would be negative and earlier than every group, so all four
  // would be listed.
  EXPECT_TRUE(got.empty());
  c.send("QUIT\r\n");
}

// ---- Refusals: bad dates, no group ----

TEST_F(NntpList, ErrorReplies) {
  make("a.group", "", 1000000000);
  Client c;
  greeted(c);
  // The session never enters a.group, so commands that need a current group get 411, while a
  // message-id is looked up without one and gets 430. Date refusals echo both words as typed, and
  // a missing word leaves its place empty: "(990101 )".
  struct Case {
    const char *cmd;
    const char *reply;
  } cases[] = {
      {"NEWGROUPS 700101 000000 GMT", "501 invalid date (700101 000000)"},
      {"NEWGROUPS 20501231 000000", "501 invalid date (20501231 000000)"},
      {"NEWGROUPS 99x101 000000", "501 invalid date (99x101 000000)"},
      {"NEWGROUPS 990101", "501 invalid date (990101 )"},
      {"NEWGROUPS", "501 invalid date ( )"},
      {"NEWGROUPS 990101 250000000", "501 invalid date (990101 250000000)"},
      {"NEWGROUPS 990101 276000", "501 invalid date (990101 276000)"},
      {"NEWNEWS * 700101 000000 GMT", "501 invalid date (700101 000000)"},
      {"NEWNEWS *", "501 invalid date ( )"},
      {"XOVER", "411 not currently in group"},
      {"XOVER 1-", "411 not currently in group"},
      {"xover <a@b>", "430 no such article found <a@b>"},
      {"XOFIND 1- word", "411 not currently in group"},
      {"OFIND", "411 not currently in group"},
      {"XHDR Subject 1-", "411 not currently in group"},
      {"XPAT Subject 1- *", "411 not currently in group"},
      {"TESTING 1-", "411 not currently in group"},
  };
  for (const Case &k : cases) EXPECT_EQ(k.reply, ask(c, k.cmd)) << k.cmd;
  c.send("QUIT\r\n");
}

TEST_F(NntpList, DisabledXpatIsRefusedBeforeTheGroupIsAskedFor) {
  // No group is entered here, so the 500 shows that the setting is checked before the current
  // group. The XHDR that follows still gets 411: the setting does not touch it.
  settings("groups=*", "\tg_xpat_disable true\n");
  Client c;
  greeted(c);
  EXPECT_EQ("500 xpat command disabled", ask(c, "XPAT Subject 1- *"));
  EXPECT_EQ("411 not currently in group", ask(c, "XHDR Subject 1-"));
  c.send("QUIT\r\n");
}

// ---- XGTITLE and YELVAN ----

TEST_F(NntpList, XgtitleMatchesTheWholeLine) {
  // "*Go*" with a capital G occurs in the description "Go talk", so the pattern is tried on name
  // and description together. alt.nodesc has no description and is left out of the list.
  make("comp.lang.c", "C talk");
  make("comp.lang.go", "Go talk");
  make("alt.nodesc");
  Client c;
  greeted(c);
  Lines got;
  EXPECT_EQ("282 list follows ", ask(c, "XGTITLE", &got));
  EXPECT_EQ((Lines{"comp.lang.c\tC talk", "comp.lang.go\tGo talk"}), got);
  ask(c, "XGTITLE *Go*", &got);
  EXPECT_EQ((Lines{"comp.lang.go\tGo talk"}), got);
  c.send("QUIT\r\n");
}

TEST_F(NntpList, YelvanWalksOneLevelOfTheTree) {
  make("comp.lang.c", "", 0, 1, 4);
  make("comp.lang.go");
  make("comp.os.linux.misc");
  make("comp.answers", "", 0, 5, 5);
  make("alt.test");
  make("misc");
  // A line with "+" is a level and the number of groups anywhere below it: comp.os counts 1 for
  // comp.os.linux.misc, and comp counts 4. Other lines are groups, with high, low, flag and item
  // count. A final dot on the name makes no difference.
  struct Case {
    const char *cmd;
    Lines lines;
  } cases[] = {
      {"YELVAN comp", {"comp.answers 5 5 y 1", "+ comp.lang 2", "+ comp.os 1"}},
      {"YELVAN comp.", {"comp.answers 5 5 y 1", "+ comp.lang 2", "+ comp.os 1"}},
      {"XYELVAN COMP.LANG", {"comp.lang.c 4 1 y 4", "comp.lang.go 9 10 y 0"}},
      // A level's line follows once the walk has left it.
      {"YELVAN", {"+ alt 1", "misc 9 10 y 0", "+ comp 4"}},
      {"YELVAN nothing.here", {}},
  };
  Client c;
  greeted(c);
  for (const Case &k : cases) {
    Lines got;
    EXPECT_EQ("215 yelvan follows", ask(c, k.cmd, &got)) << k.cmd;
    EXPECT_EQ(k.lines, got) << k.cmd;
  }
  c.send("QUIT\r\n");
}

// ---- Dates ----

TEST(NntpParseDate, YearRulesAndZones) {
  // Zero can stand for invalid because 1970 is refused, so no accepted GMT date yields it. Hour 24
  // rolls into the next day: 915148800 + 86400 = 915235200. The year 2040 gives a value beyond
  // 32-bit signed seconds, which must come back whole.
  struct Case {
    const char *date, *time;
    int gmt;
    time_t want;  // 0: invalid
  } cases[] = {
      {"990101", "000000", 1, 915148800},      // two digits 99: 1999
      {"100101", "000000", 1, 1262304000},     // two digits 10: 2010
      {"20080101", "000000", 1, 1199145600},   // four digits
      {"1080101", "000000", 1, 1199145600},    // three digits: years since 1900
      {"710101", "000000", 1, 31536000},       // the first year taken
      {"700101", "000000", 1, 0},              // before it
      {"491231", "235959", 1, 0},              // 2049: past the last year taken
      {"20401231", "235959", 1, 2240611199},
      {"20410101", "000000", 1, 0},
      {"990101", "120000", 1, 915192000},
      {"990101", "240000", 1, 915235200},      // hours to 26 are taken and roll over
      {"990101", "270000", 1, 0},
      {"990101", "006200", 1, 0},
      {"990101", "000062", 1, 0},
      {"9901", "000000", 1, 0},
      {"", "", 1, 0},
      {"990101", "00000a", 1, 0},
      {"2008010100", "000000", 1, 0},          // too long
  };
  for (const Case &k : cases)
    EXPECT_EQ(k.want, nntp_parse_date(k.date, k.time, k.gmt)) << k.date << " " << k.time;
}

TEST(NntpParseDate, LocalTimeFollowsTheZone) {
  // The value is copied because setenv may invalidate the pointer getenv returned. Afterwards old
  // only tells whether TZ was set at all, as unset and empty are restored differently.
  const char *old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "EST5", 1);  // five hours west, no summer time
  tzset();
  // Local midnight is 05:00 UTC, so the result is 18000 seconds later. With the gmt flag set, the
  // zone must have no effect.
  EXPECT_EQ(915148800 + 5 * 3600, nntp_parse_date("990101", "000000", 0));
  EXPECT_EQ(915148800, nntp_parse_date("990101", "000000", 1));
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // The zone belongs to the whole process, so it is put back and read again for the tests that
  // follow.
  tzset();
}

// A local date is read with the summer time of that date, not of the day it is asked on.
TEST(NntpParseDate, LocalTimeTakesTheSummerTimeOfTheDateAsked) {
  const char *old = getenv("TZ");
  std::string saved = old ? old : "";
  // In this notation -1 means one hour east of UTC; the two rules start summer time in late March
  // and end it in late October.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  // Noon in January is 11:00 UTC, and noon in July below is 10:00 UTC. Whatever the season of the
  // run, one of the two dates lies in the other one, so using today's offset for both would fail.
  EXPECT_EQ(1736942400 - 3600, nntp_parse_date("20250115", "120000", 0));  // winter: one hour east
  EXPECT_EQ(1751371200 - 7200, nntp_parse_date("20250701", "120000", 0));  // summer: two hours east
  // The checks above are EXPECT, not ASSERT, so a failure still reaches this restore.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
