// Reader sessions, the remember-me cipher and the settings file paths.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "common/webio.h"

#include "news/news.h"
#include "news/web/lumbrin.h"
#include "runtime/lib_pair.h"
#include "tests/support/zn_test.h"

namespace {

// 1 while the session of that number lives (an age of nothing added changes nothing).
int live(uint64_t sid) { return lbr_session_age(sid, 0); }

// Session numbers come from a store that all tests in this process share. Looking up a name adds a
// session when there is none and otherwise returns the one already there, whatever the case of the
// name.
TEST(LumbrinSession, NumbersAreUniqueAndNamesHaveNoCase) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 200; i++) {
    uint64_t sid = lbr_session_find_or_add(("user" + std::to_string(i)).c_str(), "pw");
    EXPECT_NE(0u, sid);
    EXPECT_TRUE(seen.insert(sid).second);
  }
  uint64_t a = lbr_session_find_or_add("Mixed@Case.test", "one");
  // The password takes no part in the lookup: an empty one and a different one both lead to the
  // same number.
  EXPECT_EQ(a, lbr_session_find_or_add("mixed@case.TEST", ""));
  EXPECT_EQ(a, lbr_session_find_or_add("MIXED@case.test", "two"));
  EXPECT_EQ(1, live(a));
  EXPECT_EQ(0, live(0));
  EXPECT_EQ(1, lbr_session_remove(a));
  EXPECT_EQ(0, live(a));
  // A removal answers 1 once; a second one finds nothing and answers 0.
  EXPECT_EQ(0, lbr_session_remove(a));
  EXPECT_NE(a, lbr_session_find_or_add("mixed@case.test", "")) << "a new one after the removal";
}

TEST(LumbrinSession, IdleSessionsAreRemovedByTheCleanUp) {
  // One byte more than the digits of the key, for the closing zero.
  char old_key[LBR_KEY_HEX + 1], fresh_key[LBR_KEY_HEX + 1];
  uint64_t old = lbr_session_sign_in("idle@x.test", "secret", old_key);
  uint64_t fresh = lbr_session_sign_in("busy@x.test", "secret", fresh_key);
  // This session is kept by name and has no key, so live() checks it further down, not a lookup
  // with a key.
  uint64_t named = lbr_session_find_or_add("idle@x.test", "");
  // Ageing a session stands in for waiting: one goes 10 seconds past the idle limit, while the
  // next stays 100 seconds short of it.
  ASSERT_EQ(1, lbr_session_age(old, LBR_IDLE_SECONDS + 10));
  ASSERT_EQ(1, lbr_session_age(fresh, LBR_IDLE_SECONDS - 100));
  ASSERT_EQ(1, lbr_session_age(named, LBR_IDLE_SECONDS + 10));
  // At least 2 and not exactly 2, because sessions left in the shared store by other tests may go
  // in the same sweep.
  EXPECT_GE(lbr_session_expire(LBR_IDLE_SECONDS), 2);
  char user[LBR_TEXT], password[LBR_TEXT];
  EXPECT_EQ(0, lumbrin_session_find(old, old_key, user, password));
  EXPECT_EQ(1, lumbrin_session_find(fresh, fresh_key, user, password));
  EXPECT_EQ(0, live(named));
  // A later sign-in of the same name gets a new session.
  EXPECT_NE(0u, lbr_session_sign_in("idle@x.test", "secret", old_key));
}

TEST(LumbrinSession, FirstVisitSessionsWaitForTheVisitorAndStayFew) {
  pair *settings = nullptr;
  // Parked settings reach the request that comes back, once; the session then lasts.
  uint64_t back = lbr_session_add_fresh("00000000000000a1_cookie");
  ASSERT_NE(0u, back);
  // The name is found again with its hex digits in the other case, so the returning visitor gets
  // the session made for the first visit.
  EXPECT_EQ(back, lbr_session_find_or_add("00000000000000A1_cookie", ""));
  pair_add(&settings, "ngroup", "1", __FILE__, __LINE__, 1, 1);
  pair_add(&settings, "group_0", "lbr.test", __FILE__, __LINE__, 1, 1);
  EXPECT_EQ(1, lbr_session_park(back, settings));
  // The list is freed right after parking and its values still come back from the claim, so the
  // session holds a copy of its own.
  pair_free(&settings);
  // The request already holds an "ngroup" of 0 when it claims. The parked 1 has to win, as the
  // check after the claim shows.
  pair_add(&settings, "ngroup", "0", __FILE__, __LINE__, 1, 1);
  EXPECT_EQ(1, lbr_session_claim(back, &settings));
  EXPECT_STREQ("1", pair_get(settings, "ngroup"));
  EXPECT_STREQ("lbr.test", pair_get(settings, "group_0"));
  pair_free(&settings);
  // The claim has used up the parked settings: a second one answers 0 and leaves the list empty,
  // and a claimed session takes no new parking.
  EXPECT_EQ(0, lbr_session_claim(back, &settings));
  EXPECT_EQ(0, lbr_session_park(back, settings));
  EXPECT_EQ(nullptr, settings);
  // Unclaimed, a first visit's session goes after LBR_FRESH_SECONDS unused; a claimed one lasts.
  uint64_t gone = lbr_session_add_fresh("00000000000000a2_cookie");
  uint64_t young = lbr_session_add_fresh("00000000000000a3_cookie");
  ASSERT_EQ(1, lbr_session_age(gone, LBR_FRESH_SECONDS + 10));
  ASSERT_EQ(1, lbr_session_age(young, LBR_FRESH_SECONDS - 100));
  ASSERT_EQ(1, lbr_session_age(back, LBR_FRESH_SECONDS + 10));
  // The idle limit is passed in, yet unclaimed first visits go by their own limit. `gone` and
  // `back` have the same added age, and only the claimed `back` outlives the sweep.
  lbr_session_expire(LBR_IDLE_SECONDS);
  EXPECT_EQ(0, live(gone));
  EXPECT_EQ(1, live(young));
  EXPECT_EQ(1, live(back));
  // A flood of first visits keeps at most LBR_FRESH_MAX of them: the oldest unclaimed go first.
  int before = lbr_session_count();
  uint64_t first = lbr_session_add_fresh("00000000000000a4_cookie");
  for (int i = 0; i < LBR_FRESH_MAX + 50; i++)
    ASSERT_NE(0u, lbr_session_add_fresh(("flood" + std::to_string(i) + "_cookie").c_str()));
  EXPECT_LE(lbr_session_count(), before + LBR_FRESH_MAX);
  // The count before the flood includes `young`, itself an unclaimed first visit that the flood
  // pushes out. With 10 sessions before, 9 stay and LBR_FRESH_MAX are added, one less than the
  // upper bound.
  EXPECT_GE(lbr_session_count(), before + LBR_FRESH_MAX - 2);
  EXPECT_EQ(0, live(first));
  EXPECT_EQ(1, live(back)) << "a claimed session is no first visit";
  // A limit of -1 makes every session too old, so the store is empty for the tests that follow.
  lbr_session_expire(-1);
  EXPECT_EQ(0, lbr_session_count());
}

TEST(LumbrinCipher, PasswordsRoundTripUnderTheHomeKeyOnly) {
  zn_test::TempDir home;
  // The key belongs to the home folder, so the home has to be set before the first seal. It is one
  // setting for the whole process.
  news_set_home(home.path().c_str());
  char sealed[4000], open[LBR_TEXT];
  ASSERT_EQ(1, lbr_cookie_seal("pässword with blanks", sealed, (int)sizeof sealed));
  EXPECT_EQ(std::string::npos, std::string(sealed).find("ssword"));
  ASSERT_EQ(1, lbr_cookie_open(sealed, open, (int)sizeof open));
  EXPECT_STREQ("pässword with blanks", open);
  struct stat st {};
  // The test writes no key file itself: it is there because sealing made it, readable and writable
  // by its owner alone.
  ASSERT_EQ(0, stat(home.file("lumbrin.key").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // Two seals of one password differ (a fresh nonce each time).
  char again[4000];
  ASSERT_EQ(1, lbr_cookie_seal("pässword with blanks", again, (int)sizeof again));
  EXPECT_STRNE(sealed, again);
  // A copy of the first seal, from which the damaged forms are cut. It also outlives the change of
  // home below.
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
  // The flipped digit keeps the text valid hex of the right length, so only a check of the content
  // can refuse it. The other forms already break the format or the length.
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
  // The folder is made of the first two characters of the name, then the whole name; a name of one
  // character serves as both. A refused name also has to leave `path` empty, so that no earlier
  // path remains in the buffer.
  for (auto &c : cases) {
    EXPECT_EQ(c.ok, lbr_user_path(c.user, path)) << c.user;
    EXPECT_STREQ(c.path, path) << c.user;
  }
  news_set_home("");
  char user[LBR_TEXT], id[LBR_TEXT];
  // The split is at the last underscore, since a user name may contain some itself:
  // "ann_x@y_12345" gives "ann_x@y" and "12345".
  EXPECT_EQ(1, lbr_cookie_split("ann_x@y_12345", user, id));
  EXPECT_STREQ("ann_x@y", user);
  EXPECT_STREQ("12345", id);
  EXPECT_EQ(0, lbr_cookie_split("DELETED", user, id));
  EXPECT_TRUE(lbr_anonymous(""));
  EXPECT_TRUE(lbr_anonymous("1a2b_cookie"));
  EXPECT_FALSE(lbr_anonymous("ann@x.test"));
  char cut[LBR_TEXT];
  // Text is cut at the first line end, so what follows it cannot reach a line-based server as a
  // second command.
  EXPECT_STREQ("GROUP a", lbr_cut_eol("GROUP a\r\nQUIT", cut, LBR_TEXT));
}

TEST(LumbrinSession, ASignInsNumberOpensOnlyWithItsOwnKey) {
  char key_a[LBR_KEY_HEX + 1], key_b[LBR_KEY_HEX + 1];
  // Unlike a lookup by name, each sign-in makes a new session with its own key, even for the same
  // user in another spelling.
  uint64_t a = lbr_session_sign_in("Ann@x.test", "pw-a", key_a);
  uint64_t b = lbr_session_sign_in("ann@x.test", "pw-b", key_b);
  ASSERT_NE(0u, a);
  ASSERT_NE(0u, b);
  // Two sign-ins of one user: two sessions, nothing shared.
  EXPECT_NE(a, b);
  EXPECT_STRNE(key_a, key_b);
  EXPECT_EQ((size_t)LBR_KEY_HEX, strlen(key_a));
  const std::string key(key_a);
  std::string changed = key;
  // Changes one digit and keeps the length, so the key differs in its value alone.
  changed[7] = changed[7] == '0' ? '1' : '0';
  // A session kept by name has no key, and so no key may open it, not even an empty one.
  uint64_t named = lbr_session_find_or_add("00000000abcdabcd_cookie", "");
  struct {
    const char *why;
    uint64_t sid;
    std::string key;
    int found;
  } cases[] = {
      {"the number with its key", a, key, 1},
      {"the other sign-in's key", a, key_b, 0},
      {"no key", a, "", 0},
      {"one digit changed", a, changed, 0},
      {"the key cut short", a, key.substr(0, LBR_KEY_HEX - 1), 0},
      {"the key and more", a, key + "0", 0},
      {"number 0", 0, key, 0},
      {"a number one off", a + 1, key, 0},
      {"a session kept by name, no key", named, "", 0},
      {"a session kept by name, a key", named, key, 0},
  };
  char user[LBR_TEXT], password[LBR_TEXT];
  for (auto &c : cases) {
    EXPECT_EQ(c.found, lumbrin_session_find(c.sid, c.key.c_str(), user, password)) << c.why;
    if (c.found) {
      // The name comes back as it was typed at this sign-in, and the password is that of this
      // session, not the one from the second sign-in.
      EXPECT_STREQ("Ann@x.test", user);
      EXPECT_STREQ("pw-a", password);
    }
  }
  // One user signing in over and over keeps the newest LBR_USER_SESSIONS.
  std::vector<std::pair<uint64_t, std::string>> many;
  char k[LBR_KEY_HEX + 1];
  // The loop runs once more than the limit, so exactly the first sign-in has to give way. The
  // spelling alternates to show that the limit counts both as one user.
  for (int i = 0; i <= LBR_USER_SESSIONS; i++) {
    uint64_t sid = lbr_session_sign_in(i % 2 ? "Many@x.test" : "many@x.test", "pw", k);
    ASSERT_NE(0u, sid);
    // The key is copied into the list because the next sign-in overwrites `k`.
    many.emplace_back(sid, k);
  }
  EXPECT_EQ(0, lumbrin_session_find(many[0].first, many[0].second.c_str(), user, password));
  for (size_t i = 1; i < many.size(); i++)
    EXPECT_EQ(1, lumbrin_session_find(many[i].first, many[i].second.c_str(), user, password)) << i;
  EXPECT_EQ(1, lumbrin_session_find(b, key_b, user, password)) << "another user's sign-ins stay";
  EXPECT_EQ(1, lbr_session_remove(a));
  EXPECT_EQ(0, lumbrin_session_find(a, key_a, user, password));
  lbr_session_expire(-1);
}

TEST(LumbrinCookies, TheReadersCookiesParse) {
  struct {
    const char *cookie;
    int split;
    const char *user, *id;
    int anonymous_name;  // a name the reader could have handed out as "lumbrin"
  } cases[] = {
      {"ann@x.test_123", 1, "ann@x.test", "123", 0},
      {"my_name@x.test_99", 1, "my_name@x.test", "99", 0},
      {"ann_", 1, "ann", "", 0},
      {"_123", 1, "", "123", 0},
      {"DELETED", 0, "", "", 0},
      {"", 0, "", "", 0},
      {"0123456789abcdef_cookie", 1, "0123456789abcdef", "cookie", 1},
      {"7FFF_cookie", 1, "7FFF", "cookie", 1},
      {"_cookie", 1, "", "cookie", 0},
      {"0123456789abcdef0_cookie", 1, "0123456789abcdef0", "cookie", 0},
      {"12g_cookie", 1, "12g", "cookie", 0},
      {"12_cookie ", 1, "12", "cookie ", 0},
      {"12_cookies", 1, "12", "cookies", 0},
      {"../1_cookie", 1, "../1", "cookie", 0},
  };
  char user[LBR_TEXT], id[LBR_TEXT];
  for (auto &c : cases) {
    // When there is no underscore the split fails, and both outputs have to be empty and not hold
    // the values of the previous case.
    EXPECT_EQ(c.split, lbr_cookie_split(c.cookie, user, id)) << c.cookie;
    EXPECT_STREQ(c.user, user) << c.cookie;
    EXPECT_STREQ(c.id, id) << c.cookie;
    // The name counts as anonymous only if one to sixteen hex digits stand before exactly
    // "_cookie". Seventeen digits, no digits, a letter g, a trailing blank or "cookies" all fail,
    // though the split accepts each of them.
    EXPECT_EQ(c.anonymous_name, lbr_anonymous_cookie(c.cookie)) << c.cookie;
  }
}

// At namespace scope so that the lambda handed over as the clock can read it without a capture.
// Time stands still until the test adds to it.
long long g_guess_clock = 1000000;

TEST(LumbrinGuesses, WrongPasswordsAreCountedPerAddressAndPerUser) {
  web_auth_guesses_clear();
  web_auth_clock_set([] { return g_guess_clock; });
  // One address trying many names: the address is refused past the limit, whatever the name.
  for (int i = 0; i < LBR_GUESS_LIMIT; i++) {
    // Asked before each guess, so every attempt up to the limit has to be let through.
    ASSERT_EQ(0, lbr_guess_refused("10.0.0.1", ("u" + std::to_string(i)).c_str())) << i;
    lbr_guess_wrong("10.0.0.1", ("u" + std::to_string(i)).c_str(), "pw");
  }
  // Many addresses trying one name, one guess each: the name is refused past the limit.
  for (int i = 0; i <= LBR_GUESS_LIMIT; i++)
    lbr_guess_wrong(("10.1.0." + std::to_string(i)).c_str(), "Bob@x.test", ("pw" + std::to_string(i)).c_str());
  // The same wrong password over and over (a feed reader with an old one) counts once.
  for (int i = 0; i < 3 * LBR_GUESS_LIMIT; i++) lbr_guess_wrong("10.3.0.1", "carl", "old");
  struct Check {
    const char *why;
    const char *address, *user;
    // Either 0 or the reason for the refusal, which tells a blocked address from a blocked user.
    int refused;
  };
  const Check before[] = {
      {"an address at the limit still tries", "10.0.0.1", "u99", 0},
      {"a name at no limit", "10.2.0.1", "u0", 0},
      {"a name past the limit", "10.2.0.1", "bob@X.TEST", LBR_GUESS_USER},
      {"a repeated password", "10.3.0.1", "carl", 0},
      {"a name that looks like an address", "10.2.0.1", "10.0.0.1", 0},
  };
  // A refusal needs more wrong guesses than the limit. The first address has exactly
  // LBR_GUESS_LIMIT and may go on, while Bob has one more and is refused, in any spelling of his
  // name.
  for (const Check &c : before) EXPECT_EQ(c.refused, lbr_guess_refused(c.address, c.user)) << c.why;
  // One guess over the limit for this address, which turns its answer from 0 to a refusal.
  lbr_guess_wrong("10.0.0.1", "u99", "pw");
  // The user's own right password starts the user's count again, never an address's.
  lbr_guess_right("BOB@x.test");
  const Check after[] = {
      {"an address past the limit", "10.0.0.1", "anyone", LBR_GUESS_ADDRESS},
      {"its right user too", "10.0.0.1", "bob@x.test", LBR_GUESS_ADDRESS},
      {"another address", "10.0.0.2", "anyone", 0},
      {"a name after its right password", "10.2.0.1", "bob@x.test", 0},
  };
  for (const Check &c : after) EXPECT_EQ(c.refused, lbr_guess_refused(c.address, c.user)) << c.why;
  // Counts end with the table's life.
  g_guess_clock += WEB_AUTH_GUESS_LIFE + 1;
  // Moving the clock past the life of the counts frees the address without any waiting.
  EXPECT_EQ(0, lbr_guess_refused("10.0.0.1", "anyone"));
  // The clock and the counts are shared by the process, so both are put back for later tests.
  web_auth_clock_set(nullptr);
  web_auth_guesses_clear();
}

}  // namespace
