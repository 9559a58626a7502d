// Server utilities: attribute strings, failed logins and lock-outs, the reverse lookup cache,
// salted password hashes and the small helpers.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/clib_server.h"
#include "runtime/emsg.h"
#include "runtime/ld_sha.h"
#include "runtime/mutex.h"
#include "tests/support/zn_death.h"
#include "tests/support/zn_test.h"
#include "tests/support/zn_mutex_kinds.h"

namespace {

using zn_test::numbered;

// The code under test reads this clock once SetUp installs fake_now, so tests pass windows and
// lifetimes by adding seconds instead of sleeping. It is atomic because the threaded cache test
// can read it from several threads at once.
std::atomic<time_t> g_clock{2000000};
time_t fake_now() { return g_clock.load(); }

// Names for 10.1.x.y; other addresses have none. Counts the lookups that reach it.
std::atomic<int> g_lookups{0};
int fake_lookup(const char *addr, char *answer) {
  g_lookups++;
  if (strncmp(addr, "10.1.", 5) == 0) {
    snprintf(answer, CLIB_LOOKUP_ANSWER, "host-%s.example", addr + 5);
    return 1;
  }
  snprintf(answer, CLIB_LOOKUP_ANSWER, "%s", addr);
  return 0;
}

class ClibServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(g_kinds, 99);
    emsg_set_level("debug");
    ASSERT_EQ(1, emsg_set_log_path(dir_.file("news.log").c_str()));
    // The clock is shared and tests only move it forward, so each test starts again from the same
    // second.
    g_clock = 2000000;
    clib_set_now_fn(fake_now);
    clib_passfail_clear();
    clib_badlogin_clear();
    clib_lookup_cache_clear();
    // The allowance outlives a test that changes it, so it is put back here as well as by the test
    // itself.
    clib_passfail_set_allow(CLIB_PASSFAIL_ALLOW);
  }
  void TearDown() override {
    clib_passfail_clear();
    clib_badlogin_clear();
    clib_lookup_cache_clear();
    clib_set_now_fn(nullptr);
    // TearDown runs before dir_ is destroyed, so the log leaves that directory while the directory
    // object still exists.
    emsg_set_log_path("");
    emsg_close_all();
  }
  // Flushes before reading, so messages still held in a buffer are part of the text that comes
  // back.
  std::string log() {
    emsg_flush_all();
    return zn_test::read_file(dir_.file("news.log"));
  }
  zn_test::TempDir dir_;
};

// The buffer always has room for the whole text and its terminator, even when size is smaller. A
// small size therefore tests the limit handed to clib_trim and not an overrun of the buffer.
std::string trimmed(const std::string &text, int size = 1000) {
  std::vector<char> buf(text.begin(), text.end());
  buf.resize((size_t)size > buf.size() + 1 ? (size_t)size : buf.size() + 1, 0);
  clib_trim(buf.data(), size);
  return buf.data();
}

std::string removed(const std::string &text, const char *name, int *result = nullptr) {
  char buf[1000];
  snprintf(buf, sizeof buf, "%s", text.c_str());
  int r = clib_attr_remove(buf, name, sizeof buf);
  if (result) *result = r;
  return buf;
}

// Sized like the buffer in trimmed(): a small size is only what the function is told, never less
// memory than the text needs.
std::string kept(const std::string &text, int size = 1000) {
  std::vector<char> buf(text.begin(), text.end());
  buf.resize(buf.size() + 1 > (size_t)size ? buf.size() + 1 : (size_t)size, 0);
  clib_attrs_keep_quoted(buf.data(), size);
  return buf.data();
}

}  // namespace

// The first four words of a reply go, whatever blanks part them, and a reply with no more than
// four leaves nothing. Line ends are cut at the end of the reply but stay inside a quoted value.
TEST(ClibAttributes, TrimLeavesTheAttributesOfAReply) {
  struct Case {
    const char *reply, *rest;
  } cases[] = {
      {"+OK bob /drop 0 quota=\"5 mb\"\r\n", "quota=\"5 mb\""},
      {"+OK  bob\tconfig   0   a=\"1\" b=\"2\"\n\r\n", "a=\"1\" b=\"2\""},
      {"+OK bob config 0", ""},
      {"+OK bob", ""},
      {"", ""},
      {"+OK bob config 0 x=\"a\r\nb\"\r\n", "x=\"a\r\nb\""},
  };
  // In the check after the loop the limit counts the kept text, not the reply: the 17 characters
  // before the alphabet are not charged, so size 20 leaves the 19 letters a to s.
  for (const Case &c : cases) EXPECT_EQ(trimmed(c.reply), c.rest) << c.reply;
  // Never more than size - 1 bytes are kept.
  EXPECT_EQ(trimmed("+OK bob config 0 abcdefghijklmnopqrstuvwxyz", 20), "abcdefghijklmnopqrs");
}

// A match must be the whole name, in the same case, followed by "=" and outside quotes. The blanks
// around a removed attribute go too, leaving one between its neighbours and none at the ends. The
// result is 1 only if something was removed.
TEST(ClibAttributes, RemoveTakesEveryWordOfThatNameOnly) {
  struct Case {
    const char *text, *name, *after;
    int result;
  } cases[] = {
      {"a=1 name=\"x y\" b=2 name=3", "name", "a=1 b=2", 1},
      {"myname=1 name=2 other=3", "name", "myname=1 other=3", 1},
      {"a=1 name=2", "name", "a=1", 1},
      {"a=1   name=\"2 3\"   ", "name", "a=1", 1},
      {"name=1", "name", "", 1},
      {"name=1 a=2", "name", "a=2", 1},
      {"Name=1 a=2", "name", "Name=1 a=2", 0},
      {"a=\"x name=1\" b=2", "name", "a=\"x name=1\" b=2", 0},
      {"a=1 b=2", "name", "a=1 b=2", 0},
      {"name a=2", "name", "name a=2", 0},
  };
  for (const Case &c : cases) {
    int r = -1;
    EXPECT_EQ(removed(c.text, c.name, &r), c.after) << c.text;
    EXPECT_EQ(r, c.result) << c.text;
  }
  char buf[10] = "a=1";
  EXPECT_EQ(0, clib_attr_remove(nullptr, "a", 10));
  EXPECT_EQ(0, clib_attr_remove(buf, nullptr, 10));
  EXPECT_EQ(0, clib_attr_remove(buf, "", 10));
}

TEST(ClibAttributes, KeepQuotedDropsEverythingElse) {
  // The quote must follow the "=" directly: f=g"h" is dropped although it holds quotes, while the
  // empty value of d is kept.
  EXPECT_EQ(kept("a=1 b=\"x y\" c d=\"\" e=\"\t\" f=g\"h\""), "b=\"x y\" d=\"\" e=\"\t\"");
  EXPECT_EQ(kept("  plain words only "), "");
  // Size 8 leaves seven characters, so the cut can fall inside a value and lose its closing quote.
  EXPECT_EQ(kept("a=\"12345\" b=\"6\"", 8), "a=\"1234");
}

TEST_F(ClibServer, FailedLoginsKeepTheFortyMostRecent) {
  // 41 distinct names, name0 to name40, go into forty places.
  for (int i = 0; i < 41; i++) clib_passfail_add(numbered("name", i).c_str());
  EXPECT_EQ(clib_passfail_count("name0"), 0);  // the 41st distinct name dropped the oldest
  EXPECT_EQ(clib_passfail_count("name1"), 1);
  EXPECT_EQ(clib_passfail_count("name40"), 1);
  clib_passfail_add("name1");
  EXPECT_EQ(clib_passfail_count("name1"), 2);
  // name1 failed again, so it is now the most recent and name2 is the next to go.
  clib_passfail_add("fresh");
  EXPECT_EQ(clib_passfail_count("name1"), 2);
  EXPECT_EQ(clib_passfail_count("name2"), 0);
  EXPECT_NE(log().find("Pass fail add (name7)"), std::string::npos);
  clib_passfail_clear();
  EXPECT_EQ(clib_passfail_count("name1"), 0);
}

// With the default allowance eight failures are still tolerated and the ninth locks. The list
// itself keeps the count, so the answer changes without any call between the add and the check.
TEST_F(ClibServer, RecentCheckNeedsEnoughFreshFailures) {
  for (int i = 0; i < 8; i++) clib_passfail_add("10.0.0.9");
  EXPECT_EQ(0, clib_passfail_recent("10.0.0.9"));
  clib_passfail_add("10.0.0.9");
  EXPECT_EQ(1, clib_passfail_recent("10.0.0.9"));
  EXPECT_NE(log().find("Pass fail recent (10.0.0.9) 9, setting G_BAD_LOGIN_ALLOW"), std::string::npos);
  // The end of the window is exclusive: 29 seconds after the last failure the name is still
  // locked, at 30 it is not. Asking does not renew the window.
  g_clock += 29;
  EXPECT_EQ(1, clib_passfail_recent("10.0.0.9"));
  g_clock += 1;
  EXPECT_EQ(0, clib_passfail_recent("10.0.0.9"));
  // Twenty failures are well past the allowance, yet the loopback address is not reported.
  for (int i = 0; i < 20; i++) clib_passfail_add("127.0.0.1");
  EXPECT_EQ(0, clib_passfail_recent("127.0.0.1"));
  // The setter returns the previous allowance, which is how the calls below can see what was
  // stored: setting 0 returns the 2 from before, and the next call returns 1.
  EXPECT_EQ(CLIB_PASSFAIL_ALLOW, clib_passfail_set_allow(2));
  clib_passfail_add("x");
  clib_passfail_add("x");
  EXPECT_EQ(1, clib_passfail_recent("x"));
  EXPECT_EQ(2, clib_passfail_set_allow(0));
  EXPECT_EQ(1, clib_passfail_set_allow(CLIB_PASSFAIL_ALLOW));  // below 1 reads as 1
  EXPECT_EQ(0, clib_passfail_recent(nullptr));
}

TEST_F(ClibServer, FloodOfNewNamesKeepsTheLockedOut) {
  for (int i = 0; i < CLIB_PASSFAIL_ALLOW; i++) clib_passfail_add("attacker");
  ASSERT_EQ(1, clib_passfail_recent("attacker"));
  // These names fail once each, so they push out one another and not the locked entry, and the
  // last of them is still present.
  for (int i = 0; i < 500; i++) clib_passfail_add(numbered("flood", i).c_str());
  EXPECT_EQ(clib_passfail_count("attacker"), CLIB_PASSFAIL_ALLOW);
  EXPECT_EQ(1, clib_passfail_recent("attacker"));
  EXPECT_EQ(clib_passfail_count("flood499"), 1);
  // Once the lock-out has passed the entry may go like any other.
  g_clock += CLIB_PASSFAIL_WINDOW;
  // Forty new names are enough to replace the whole list now that no entry is protected.
  for (int i = 0; i < 40; i++) clib_passfail_add(numbered("late", i).c_str());
  EXPECT_EQ(clib_passfail_count("attacker"), 0);
  // A list full of lock-outs records no newcomer.
  clib_passfail_clear();
  // Every slot now holds a name at the allowance, and the clock has not moved, so none may be
  // dropped. The newcomer is discarded, and locked0, the oldest, keeps its full count.
  for (int n = 0; n < CLIB_PASSFAIL_SLOTS; n++)
    for (int i = 0; i < CLIB_PASSFAIL_ALLOW; i++) clib_passfail_add(numbered("locked", n).c_str());
  clib_passfail_add("newcomer");
  EXPECT_EQ(clib_passfail_count("newcomer"), 0);
  EXPECT_EQ(clib_passfail_count("locked0"), CLIB_PASSFAIL_ALLOW);
}

TEST_F(ClibServer, LockOutTableByUserAndAddress) {
  EXPECT_EQ(1, clib_badlogin_selftest());
  // One short of the allowance; the add in capitals below supplies the last failure, which works
  // only if both spellings share one entry.
  for (int i = 0; i < CLIB_PASSFAIL_ALLOW - 1; i++) clib_badlogin_add("bob", "10.0.0.1");
  EXPECT_EQ(0, clib_badlogin_locked("bob", "10.0.0.1"));
  clib_badlogin_add("BOB", "10.0.0.1");  // user names compare without case
  EXPECT_EQ(1, clib_badlogin_locked("bob", "10.0.0.1"));
  // The lock belongs to the pair: the same user from another address, or another user from the
  // same address, is still let in.
  EXPECT_EQ(0, clib_badlogin_locked("bob", "10.0.0.2"));
  EXPECT_EQ(0, clib_badlogin_locked("alice", "10.0.0.1"));
  // A good login clears the user's entry, not the address's count.
  clib_badlogin_ok("bob", "10.0.0.1");
  EXPECT_EQ(0, clib_badlogin_locked("bob", "10.0.0.1"));
  // Many users from one address lock the address as a whole.
  int addr_limit = CLIB_PASSFAIL_ALLOW * CLIB_BADLOGIN_ADDR_FACTOR;
  // The address already has CLIB_PASSFAIL_ALLOW failures from bob, so starting i there brings its
  // total to exactly addr_limit. Each user here fails once, so only the address count can cause
  // the lock.
  for (int i = CLIB_PASSFAIL_ALLOW; i < addr_limit; i++)
    clib_badlogin_add(numbered("u", i).c_str(), "10.0.0.1");
  EXPECT_EQ(1, clib_badlogin_locked("anyone", "10.0.0.1"));
  EXPECT_EQ(1, clib_badlogin_locked("", "10.0.0.1"));
  g_clock += CLIB_PASSFAIL_WINDOW;
  EXPECT_EQ(0, clib_badlogin_locked("anyone", "10.0.0.1"));
  // After the window a new streak starts from one.
  clib_badlogin_add("anyone", "10.0.0.1");
  // Had the old address count carried on, this single failure would have put it past its limit
  // again.
  EXPECT_EQ(0, clib_badlogin_locked("anyone", "10.0.0.1"));
}

TEST_F(ClibServer, LockOutTableFloodKeepsTheLockedOut) {
  for (int i = 0; i < CLIB_PASSFAIL_ALLOW; i++) clib_badlogin_add("victim", "10.9.9.9");
  ASSERT_EQ(1, clib_badlogin_locked("victim", "10.9.9.9"));
  // Twice as many distinct addresses as the table holds, each with one failure and no user name,
  // so none of them is locked and all may be dropped to make room.
  for (int i = 0; i < 2 * CLIB_BADLOGIN_MAX; i++) {
    char addr[40];
    snprintf(addr, sizeof addr, "172.16.%d.%d", i / 256, i % 256);
    clib_badlogin_add("", addr);
  }
  EXPECT_LE(clib_badlogin_count(), CLIB_BADLOGIN_MAX);
  EXPECT_EQ(1, clib_badlogin_locked("victim", "10.9.9.9"));
}

TEST_F(ClibServer, LookupNamesMustResolveBack) {
  EXPECT_EQ(1, clib_name_confirmed("127.0.0.1", "localhost"));
  EXPECT_EQ(0, clib_name_confirmed("127.0.0.2", "localhost"));
  EXPECT_EQ(0, clib_name_confirmed("127.0.0.1", "127.0.0.1"));  // an address written as a name
  EXPECT_EQ(0, clib_name_confirmed("127.0.0.1", "127.1"));
  EXPECT_EQ(0, clib_name_confirmed("127.0.0.1", "0x7f000001"));
  EXPECT_EQ(0, clib_name_confirmed("127.0.0.1", ""));
  EXPECT_EQ(0, clib_name_confirmed("127.0.0.1", nullptr));
  // The top-level name "invalid" is reserved and never resolves, so this covers a failed forward
  // lookup.
  EXPECT_EQ(0, clib_name_confirmed("127.0.0.1", "zn-no-such-host.invalid"));
}

TEST_F(ClibServer, LookupCacheUsesTheSystemForConfirmedNames) {
  char answer[CLIB_LOOKUP_ANSWER];
  // localhost resolves back to 127.0.0.1 through the hosts file, so its name is used.
  if (!clib_lookup_cached("127.0.0.1", answer)) GTEST_SKIP() << "127.0.0.1 has no name here";
  EXPECT_STRNE(answer, "127.0.0.1");
  EXPECT_EQ(1, clib_name_confirmed("127.0.0.1", answer));
  std::string name = answer;
  // The second call must give the same name and add no record.
  EXPECT_EQ(1, clib_lookup_cached("127.0.0.1", answer));
  EXPECT_EQ(name, answer);
  EXPECT_EQ(clib_lookup_cache_count(), 1);
}

TEST_F(ClibServer, LookupCacheKeepsNamesADayAndFailuresAnHour) {
  // TearDown does not reset the lookup function, so a test that installs one has to take it out
  // before it ends.
  clib_set_lookup_fn(fake_lookup);
  g_lookups = 0;
  char answer[CLIB_LOOKUP_ANSWER];
  struct Step {
    const char *addr;
    int advance;
    int result;
    const char *answer;
    int lookups;
  } steps[] = {
      {"10.1.2.3", 0, 1, "host-2.3.example", 1},
      {"10.1.2.3", CLIB_LOOKUP_GOOD_LIFE, 1, "host-2.3.example", 1},  // 26 hours: still cached
      {"10.1.2.3", 1, 1, "host-2.3.example", 2},                      // expired: asked again
      {"192.0.2.7", 0, 0, "192.0.2.7", 3},
      {"192.0.2.7", CLIB_LOOKUP_BAD_LIFE, 1, "192.0.2.7", 3},  // an answer from the cache gives 1
      {"192.0.2.7", 1, 0, "192.0.2.7", 4},                     // after the hour: asked again
      {"10.1.2.3", 0, 1, "host-2.3.example", 4},
  };
  // The clock moves before each lookup, and the lookups column is a running total: an unchanged
  // number means the cache answered. A record is still good at exactly its lifetime and expires
  // one second later.
  for (const Step &s : steps) {
    g_clock += s.advance;
    EXPECT_EQ(s.result, clib_lookup_cached(s.addr, answer)) << s.addr << " +" << s.advance;
    EXPECT_STREQ(s.answer, answer);
    EXPECT_EQ(s.lookups, g_lookups.load()) << s.addr << " +" << s.advance;
  }
  // Two addresses were each asked twice, and asking again adds a record beside the expired one,
  // hence four.
  EXPECT_EQ(clib_lookup_cache_count(), 4);  // expired records stay until they are the oldest
  clib_lookup_cache_clear();
  EXPECT_EQ(clib_lookup_cache_count(), 0);
  clib_set_lookup_fn(nullptr);
}

TEST_F(ClibServer, LookupCacheHoldsAtMostFiveHundredRecords) {
  clib_set_lookup_fn(fake_lookup);
  g_lookups = 0;
  char answer[CLIB_LOOKUP_ANSWER];
  for (int i = 0; i <= CLIB_LOOKUP_MAX; i++) {
    char addr[40];
    snprintf(addr, sizeof addr, "10.1.%d.%d", i / 256, i % 256);
    clib_lookup_cached(addr, answer);
  }
  EXPECT_EQ(clib_lookup_cache_count(), CLIB_LOOKUP_MAX);
  // The oldest record went: its address is looked up again, the newest is still cached.
  clib_lookup_cached("10.1.1.244", answer);
  EXPECT_EQ(g_lookups.load(), CLIB_LOOKUP_MAX + 1);
  clib_lookup_cached("10.1.0.0", answer);
  EXPECT_EQ(g_lookups.load(), CLIB_LOOKUP_MAX + 2);
  EXPECT_STREQ(answer, "host-0.0.example");
  clib_set_lookup_fn(nullptr);
}

TEST_F(ClibServer, LookupCacheFromManyThreads) {
  clib_set_lookup_fn(fake_lookup);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      char answer[CLIB_LOOKUP_ANSWER];
      for (int i = 0; i < 400; i++) {
        char addr[40], want[CLIB_LOOKUP_ANSWER];
        // 7 and 90 share no factor, so each thread visits all 90 of its addresses. Eight threads
        // make 720, more than the cache holds, so records are dropped while other threads read.
        snprintf(addr, sizeof addr, "10.1.%d.%d", t, (i * 7) % 90);
        // Calling the fake directly raises g_lookups too, so this test cannot check that counter.
        fake_lookup(addr, want);
        clib_lookup_cached(addr, answer);
        if (strcmp(answer, want) != 0) bad++;
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(clib_lookup_cache_count(), CLIB_LOOKUP_MAX);
  clib_set_lookup_fn(nullptr);
}

TEST_F(ClibServer, SaltedHashOfAPassword) {
  const char *stored = "*already-stored";
  // Text starting with "*" comes back as it is and is not hashed.
  EXPECT_EQ(clib_ssha_hash(stored), stored);
  std::string a = clib_ssha_hash("pass word");
  std::string b = clib_ssha_hash("pass word");
  ASSERT_EQ(a.rfind("{ssha}", 0), 0u) << a;
  EXPECT_EQ(a.size(), (size_t)SSHA_TAG_LEN + SSHA_TEXT_LEN);
  EXPECT_NE(a, b);  // a new salt every time
  EXPECT_EQ(1, ssha_check("pass word", a.c_str()));
  EXPECT_EQ(0, ssha_check("pass Word", a.c_str()));
  // SetUp sets the level to debug, so this covers the detailed messages as well.
  EXPECT_EQ(log().find("pass word"), std::string::npos);
}

TEST_F(ClibServer, WritersAndSmallHelpers) {
  clib_dstr_error("spill failed");
  clib_info("plain info");
  std::string l = log();
  EXPECT_NE(l.find("error: spill failed"), std::string::npos);
  EXPECT_NE(l.find("plain info"), std::string::npos);
  clib_text_set(std::string(150, 'q').c_str());
  EXPECT_EQ(std::string(clib_text_get()), std::string(CLIB_TEXT_MAX, 'q'));
  clib_text_set(nullptr);
  EXPECT_STREQ(clib_text_get(), "");
  char stack[64];
  clib_stack_fill(stack, sizeof stack);
  EXPECT_EQ(1, clib_stack_check(stack, sizeof stack));
  // Whether the priority can be raised depends on the rights of the account running the tests, so
  // both results pass.
  int r = clib_priority_raise();
  EXPECT_TRUE(r == 0 || r == 1);
}

TEST(ClibDeath, FatalStops) {
  // In this style each death statement starts a new process that runs the test again from its
  // beginning, so the log path set below is set there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zn_test::DeathDir dir;
  ASSERT_EQ(1, emsg_set_log_path(dir.file("news.log").c_str()));
  EXPECT_DEATH(clib_die("cannot go on"), "");
  // The process that died wrote this, so its files are the only way to see what it said.
  EXPECT_NE(zn_test::read_file(dir.file("startstop.log")).find("lib_abort called"), std::string::npos);
  char stack[32];
  clib_stack_fill(stack, sizeof stack);
  // One changed byte in the middle of the filled area must be enough to stop the program.
  stack[17] = 'X';
  EXPECT_DEATH(clib_stack_check(stack, sizeof stack), "");
  emsg_set_log_path("");
  emsg_close_all();
  std::string log = zn_test::read_file(dir.file("news.log"));
  EXPECT_NE(log.find("Dieing (cannot go on)"), std::string::npos);
  EXPECT_NE(log.find("stack: Stack has been corrupted, so aborting"), std::string::npos);
}
