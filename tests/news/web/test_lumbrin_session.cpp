// Reader sessions, the remember-me cipher and the settings file paths.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "news/news.h"
#include "news/web/lumbrin.h"
#include "runtime/lib_pair.h"
#include "tests/support/zn_test.h"

namespace {

TEST(LumbrinSession, NumbersAreUniqueAndNamesHaveNoCase) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 200; i++) {
    uint64_t sid = lbr_session_find_or_add(("user" + std::to_string(i)).c_str(), "pw");
    EXPECT_NE(0u, sid);
    EXPECT_TRUE(seen.insert(sid).second);
  }
  uint64_t a = lbr_session_find_or_add("Mixed@Case.test", "one");
  EXPECT_EQ(a, lbr_session_find_or_add("mixed@case.TEST", ""));
  char user[LBR_TEXT], password[LBR_TEXT];
  ASSERT_EQ(1, lumbrin_session_find(a, user, password));
  EXPECT_STREQ("Mixed@Case.test", user);
  EXPECT_STREQ("one", password);
  // A sign-in with a changed password replaces the one the session keeps.
  EXPECT_EQ(a, lbr_session_find_or_add("MIXED@case.test", "two"));
  ASSERT_EQ(1, lumbrin_session_find(a, user, password));
  EXPECT_STREQ("two", password);
  EXPECT_EQ(0, lumbrin_session_find(0, user, password));
  EXPECT_EQ(1, lbr_session_remove(a));
  EXPECT_EQ(0, lumbrin_session_find(a, user, password));
  EXPECT_EQ(0, lbr_session_remove(a));
}

TEST(LumbrinSession, IdleSessionsAreRemovedByTheCleanUp) {
  uint64_t old = lbr_session_find_or_add("idle@x.test", "secret");
  uint64_t fresh = lbr_session_find_or_add("busy@x.test", "secret");
  ASSERT_EQ(1, lbr_session_age(old, LBR_IDLE_SECONDS + 10));
  ASSERT_EQ(1, lbr_session_age(fresh, LBR_IDLE_SECONDS - 100));
  EXPECT_GE(lbr_session_expire(LBR_IDLE_SECONDS), 1);
  char user[LBR_TEXT], password[LBR_TEXT];
  EXPECT_EQ(0, lumbrin_session_find(old, user, password));
  EXPECT_EQ(1, lumbrin_session_find(fresh, user, password));
  // A later sign-in of the same name gets a new session.
  EXPECT_NE(0u, lbr_session_find_or_add("idle@x.test", "secret"));
}

TEST(LumbrinSession, FirstVisitSessionsWaitForTheVisitorAndStayFew) {
  char user[LBR_TEXT], password[LBR_TEXT];
  pair *settings = nullptr;
  // Parked settings reach the request that comes back, once; the session then lasts.
  uint64_t back = lbr_session_add_fresh("00000000000000a1_cookie");
  ASSERT_NE(0u, back);
  EXPECT_EQ(back, lbr_session_find_or_add("00000000000000A1_cookie", ""));
  pair_add(&settings, "ngroup", "1", __FILE__, __LINE__, 1, 1);
  pair_add(&settings, "group_0", "lbr.test", __FILE__, __LINE__, 1, 1);
  EXPECT_EQ(1, lbr_session_park(back, settings));
  pair_free(&settings);
  pair_add(&settings, "ngroup", "0", __FILE__, __LINE__, 1, 1);
  EXPECT_EQ(1, lbr_session_claim(back, &settings));
  EXPECT_STREQ("1", pair_get(settings, "ngroup"));
  EXPECT_STREQ("lbr.test", pair_get(settings, "group_0"));
  pair_free(&settings);
  EXPECT_EQ(0, lbr_session_claim(back, &settings));
  EXPECT_EQ(0, lbr_session_park(back, settings));
  EXPECT_EQ(nullptr, settings);
  // Unclaimed, a first visit's session goes after LBR_FRESH_SECONDS unused; a claimed one lasts.
  uint64_t gone = lbr_session_add_fresh("00000000000000a2_cookie");
  uint64_t young = lbr_session_add_fresh("00000000000000a3_cookie");
  ASSERT_EQ(1, lbr_session_age(gone, LBR_FRESH_SECONDS + 10));
  ASSERT_EQ(1, lbr_session_age(young, LBR_FRESH_SECONDS - 100));
  ASSERT_EQ(1, lbr_session_age(back, LBR_FRESH_SECONDS + 10));
  lbr_session_expire(LBR_IDLE_SECONDS);
  EXPECT_EQ(0, lumbrin_session_find(gone, user, password));
  EXPECT_EQ(1, lumbrin_session_find(young, user, password));
  EXPECT_EQ(1, lumbrin_session_find(back, user, password));
  // A flood of first visits keeps at most LBR_FRESH_MAX of them: the oldest unclaimed go first.
  int before = lbr_session_count();
  uint64_t first = lbr_session_add_fresh("00000000000000a4_cookie");
  for (int i = 0; i < LBR_FRESH_MAX + 50; i++)
    ASSERT_NE(0u, lbr_session_add_fresh(("flood" + std::to_string(i) + "_cookie").c_str()));
  EXPECT_LE(lbr_session_count(), before + LBR_FRESH_MAX);
  EXPECT_GE(lbr_session_count(), before + LBR_FRESH_MAX - 2);
  EXPECT_EQ(0, lumbrin_session_find(first, user, password));
  EXPECT_EQ(1, lumbrin_session_find(back, user, password)) << "a claimed session is no first visit";
  lbr_session_expire(-1);
  EXPECT_EQ(0, lbr_session_count());
}

TEST(LumbrinCipher, PasswordsRoundTripUnderTheHomeKeyOnly) {
  zn_test::TempDir home;
  news_set_home(home.path().c_str());
  char sealed[4000], open[LBR_TEXT];
  ASSERT_EQ(1, lbr_cookie_seal("pässword with blanks", sealed, (int)sizeof sealed));
  EXPECT_EQ(std::string::npos, std::string(sealed).find("ssword"));
  ASSERT_EQ(1, lbr_cookie_open(sealed, open, (int)sizeof open));
  EXPECT_STREQ("pässword with blanks", open);
  struct stat st {};
  ASSERT_EQ(0, stat(home.file("lumbrin.key").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // Two seals of one password differ (a fresh nonce each time).
  char again[4000];
  ASSERT_EQ(1, lbr_cookie_seal("pässword with blanks", again, (int)sizeof again));
  EXPECT_STRNE(sealed, again);
  const std::string good(sealed);
  struct Bad {
    const char *why;
    std::string text;
  } bad[] = {
      {"empty", ""},
      {"not hex", "zz" + good.substr(2)},
      {"odd length", good.substr(1)},
      {"short", good.substr(0, 20)},
      {"a flipped byte", good.substr(0, 30) + (good[30] == '0' ? "1" : "0") + good.substr(31)},
      {"the old scrambled form", "abcdef"},
  };
  for (const Bad &b : bad) EXPECT_EQ(0, lbr_cookie_open(b.text.c_str(), open, (int)sizeof open)) << b.why;
  // Another key (a new home) opens nothing sealed under the first.
  zn_test::TempDir other;
  news_set_home(other.path().c_str());
  EXPECT_EQ(0, lbr_cookie_open(good.c_str(), open, (int)sizeof open));
  news_set_home("");
}

TEST(LumbrinSettings, NamesThatCouldLeaveTheDataFolderHaveNoFile) {
  news_set_home("/h");
  char path[LBR_TEXT];
  struct {
    const char *user;
    int ok;
    const char *path;
  } cases[] = {
      {"ann@x.test", 1, "/h/lbrdata/an/ann@x.test/lbruser.dat"},
      {"0123abcd_cookie", 1, "/h/lbrdata/01/0123abcd_cookie/lbruser.dat"},
      {"a", 1, "/h/lbrdata/a/a/lbruser.dat"},
      {"", 0, ""},
      {"../etc", 0, ""},
      {"a/b", 0, ""},
      {"a\\b", 0, ""},
      {"c:x", 0, ""},
      {"x..y", 0, ""},
      {"tab\tname", 0, ""},
  };
  for (auto &c : cases) {
    EXPECT_EQ(c.ok, lbr_user_path(c.user, path)) << c.user;
    EXPECT_STREQ(c.path, path) << c.user;
  }
  news_set_home("");
  char user[LBR_TEXT], id[LBR_TEXT];
  EXPECT_EQ(1, lbr_cookie_split("ann_x@y_12345", user, id));
  EXPECT_STREQ("ann_x@y", user);
  EXPECT_STREQ("12345", id);
  EXPECT_EQ(0, lbr_cookie_split("DELETED", user, id));
  EXPECT_TRUE(lbr_anonymous(""));
  EXPECT_TRUE(lbr_anonymous("1a2b_cookie"));
  EXPECT_FALSE(lbr_anonymous("ann@x.test"));
  char cut[LBR_TEXT];
  EXPECT_STREQ("GROUP a", lbr_cut_eol("GROUP a\r\nQUIT", cut, LBR_TEXT));
}

}  // namespace
