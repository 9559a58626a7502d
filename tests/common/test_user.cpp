// User login: real helper processes behind the login cache, the retries, the system logon
// through PAM with test service files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/user.h"
#include "common/utoken.h"
#include "runtime/emsg.h"
#include "runtime/ex_auth.h"
#include "runtime/lib_strlist.h"
#include "runtime/mutex.h"
#include "runtime/pwhash.h"
#include "tests/support/zn_death.h"
#include "tests/support/zn_helper.h"
#include "tests/support/zn_test.h"
#include "tests/support/zn_mutex_kinds.h"

namespace {

using zn_test::numbered;

using zn_test::read_file;
using zn_test::write_file;

std::mutex g_pool_mu;
std::vector<std::string> g_pool_lines;

int pool_log(const char *fmt, ...) {
  char buf[4000];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> g(g_pool_mu);
  g_pool_lines.push_back(buf);
  return 1;
}

int pool_count(const std::string &part) {
  std::lock_guard<std::mutex> g(g_pool_mu);
  int n = 0;
  for (auto &l : g_pool_lines)
    if (l.find(part) != std::string::npos) n++;
  return n;
}

std::atomic<time_t> g_clock{1000000};
time_t fake_now() { return g_clock.load(); }

const char *const k_users =
    "bob:secret:1:2:3:news,admin\n"
    "Carol:c4rol:1:2:3:staff readers\n";

// A helper with case-sensitive accounts ("name password" lines in accounts); every request goes
// to requests.log first.
const std::string k_script = zn_helper::script(
    "    check) if grep -qxF \"$2 $3\" accounts; then printf '+OK %s config 0 groups=\"staff,news\"\\n' \"$2\";\n"
    "           else printf -- '-ERR %s login failed\\n' \"$2\"; fi ;;\n"
    "    lookup) if cut -d' ' -f1 accounts | grep -qxF \"$2\"; then printf '+OK %s config 0 groups=\"staff\"\\n' \"$2\";\n"
    "            else printf -- '-ERR %s unknown user\\n' \"$2\"; fi ;;\n"
    "    set) if [ \"$2\" = refused ]; then printf -- '-ERR %s cannot\\n' \"$2\"; else printf '+OK %s set\\n' \"$2\"; fi ;;\n"
    "    *) printf -- '-ERR %s NOT SUPPORTED\\n' \"$1\" ;;\n");

struct Login {
  utoken *token = nullptr;
  char reply[1000];
  int ok;
  Login(const char *domain, const char *user, const char *password, const char *extra = nullptr) {
    ok = user_check_login_ip(domain, user, password, &token, reply, sizeof reply, extra);
  }
  ~Login() { utoken_free(&token); }
};

class User : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(g_kinds, 99);
    emsg_set_level("debug");
    ASSERT_EQ(1, emsg_set_log_path(dir_.file("news.log").c_str()));
    {
      std::lock_guard<std::mutex> g(g_pool_mu);
      g_pool_lines.clear();
    }
    g_clock = 1000000;
    user_set_now_fn(fake_now);
    user_cache_life_set(USER_DEFAULT_LIFE);
    user_cache_clear();
    user_setex(1, 0);
  }
  void TearDown() override {
    ex_stop();
    ex_shutdown();
    ex_set_trace(0);
    user_cache_clear();
    user_set_now_fn(nullptr);
    user_setex(0, 0);
    emsg_set_log_path("");
    emsg_close_all();
  }
  void start_ombrixauth(int n = 2) {
    ASSERT_TRUE(write_file(dir_.file("users.dat"), k_users));
    ex_set_trace(1);
    ex_init(pool_log, pool_log, n, zn_test::built_program("ombrixauth").c_str());
  }
  void start_script(const std::string &accounts) {
    ASSERT_TRUE(write_file(dir_.file("helper.sh"), k_script));
    ASSERT_TRUE(write_file(dir_.file("accounts"), accounts));
    ex_init(pool_log, pool_log, 1, "/bin/sh helper.sh");
  }
  std::vector<std::string> requests() {
    std::vector<std::string> v;
    std::string text = read_file(dir_.file("requests.log"));
    size_t p = 0;
    while (p < text.size()) {
      size_t e = text.find('\n', p);
      if (e == std::string::npos) e = text.size();
      v.push_back(text.substr(p, e - p));
      p = e + 1;
    }
    return v;
  }
  std::string log() {
    emsg_flush_all();
    return read_file(dir_.file("news.log"));
  }
  int entries() {
    int n = 0;
    user_cache_stats(&n, nullptr, nullptr, nullptr);
    return n;
  }

  zn_test::TempDir dir_;
};

int count_of(const std::string &text, const std::string &part) {
  int n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) n++;
  return n;
}

}  // namespace

TEST_F(User, OmbrixauthGoodLoginsAreCachedBadOnesAlwaysAsk) {
  start_ombrixauth();
  {
    Login a("", "bob", "secret");
    ASSERT_EQ(a.ok, 1) << a.reply;
    EXPECT_STREQ(a.reply, "+OK bob config 0 groups=\"news,admin,\"");
    ASSERT_NE(a.token, nullptr);
    EXPECT_TRUE(utoken_has_group(a.token, "news"));
    EXPECT_TRUE(utoken_has_group(a.token, "admin"));
  }
  EXPECT_EQ(pool_count("Authent[check bob"), 1);
  {
    Login again("", "bob", "secret");
    ASSERT_EQ(again.ok, 1);
    EXPECT_STREQ(again.reply, "Cached lookup");
    ASSERT_NE(again.token, nullptr);
    EXPECT_TRUE(utoken_has_group(again.token, "admin"));  // a fresh copy of the cached token
  }
  EXPECT_EQ(pool_count("Authent[check bob"), 1);
  for (int i = 0; i < 2; i++) {
    Login bad("", "bob", "wrong");
    EXPECT_EQ(bad.ok, 0);
    EXPECT_STREQ(bad.reply, "-ERR bob login failed");
    EXPECT_EQ(bad.token, nullptr);
  }
  EXPECT_EQ(pool_count("Authent[check bob"), 3);
  // The good entry survived the bad attempts.
  Login good("", "bob", "secret");
  EXPECT_EQ(good.ok, 1);
  EXPECT_STREQ(good.reply, "Cached lookup");
  EXPECT_EQ(pool_count("Authent[check bob"), 3);
  std::string l = log();
  EXPECT_NE(l.find("response: cached lookup for bob@ succeeded, cache entry 0 seconds old, user exists"),
            std::string::npos);
  EXPECT_NE(l.find("login bob  0 seconds OK"), std::string::npos);
  EXPECT_NE(l.find("login bob  0 seconds Failed"), std::string::npos);
  EXPECT_NE(l.find("user_login_generic(,bob,******,0) -ERR bob login failed"), std::string::npos);
  EXPECT_EQ(l.find("secret"), std::string::npos);  // no password in the log
  EXPECT_EQ(l.find("wrong"), std::string::npos);
}

TEST_F(User, GoodLoginIsKeptForTheCacheLife) {
  start_ombrixauth();
  struct Step {
    int advance;
    const char *reply;
    int checks;
  } steps[] = {
      {0, "+OK bob config 0 groups=\"news,admin,\"", 1},
      {3599, "Cached lookup", 1},
      {1, "Cached lookup", 1},      // 3600 seconds old: still in
      {1, "+OK bob config 0 groups=\"news,admin,\"", 2},  // 3601: asked again, stored anew
      {10, "Cached lookup", 2},
  };
  for (const Step &s : steps) {
    g_clock += s.advance;
    Login a("", "bob", "secret");
    EXPECT_EQ(a.ok, 1);
    EXPECT_STREQ(a.reply, s.reply) << g_clock;
    EXPECT_EQ(pool_count("Authent[check bob"), s.checks) << g_clock;
  }
}

TEST_F(User, CacheLifeZeroAnswersOnlyWithinTheSameSecond) {
  start_ombrixauth();
  user_cache_life_set(0);
  EXPECT_EQ(Login("", "bob", "secret").ok, 1);
  EXPECT_STREQ(Login("", "bob", "secret").reply, "Cached lookup");
  g_clock += 1;
  EXPECT_STRNE(Login("", "bob", "secret").reply, "Cached lookup");
  EXPECT_EQ(pool_count("Authent[check bob"), 2);
}

TEST_F(User, PasswordMustMatchTheCachedOneExactly) {
  // Two lines for one user in users.dat: both passwords are good logins.
  start_ombrixauth();
  ASSERT_TRUE(write_file(dir_.file("users.dat"), "bob:secret:1:2:3:news,admin\nbob:s3cret:1:2:3:news,admin\n"));
  EXPECT_EQ(Login("", "bob", "secret").ok, 1);
  Login other("", "bob", "s3cret");
  EXPECT_EQ(other.ok, 1);
  EXPECT_STRNE(other.reply, "Cached lookup");
  EXPECT_EQ(pool_count("Authent[check bob"), 2);
  EXPECT_STREQ(Login("", "bob", "s3cret").reply, "Cached lookup");
  // The later login replaced the entry: the first password asks again.
  EXPECT_STRNE(Login("", "bob", "secret").reply, "Cached lookup");
  EXPECT_EQ(pool_count("Authent[check bob"), 3);
  EXPECT_EQ(entries(), 1);
}

TEST_F(User, ManyThreadsLogInAtOnce) {
  start_ombrixauth(3);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; i++) {
        bool good = (i + t) % 4 != 0;
        const char *user = (t % 2) ? "bob" : "carol";
        const char *password = good ? ((t % 2) ? "secret" : "c4rol") : "nope";
        Login a("", user, password);
        if (a.ok != (good ? 1 : 0) || (a.ok && !a.token)) wrong++;
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(entries(), 2);
}

TEST_F(User, CaseRetriesAskTheHelperAtMostThreeTimes) {
  start_script("carol c4rol\nMixed pw\n");
  struct Case {
    const char *user, *password;
    int ok;
    std::vector<std::string> asked;
  } cases[] = {
      {"CAROL", "C4ROL", 1, {"check CAROL C4ROL", "check carol C4ROL", "check carol c4rol"}},
      {"Carol", "c4rol", 1, {"check Carol c4rol", "check carol c4rol"}},
      {"carol", "C4rol", 1, {"check carol C4rol", "check carol c4rol"}},
      {"CAROL", "wrong", 0, {"check CAROL wrong", "check carol wrong"}},
      {"BOB", "PW", 0, {"check BOB PW", "check bob PW", "check bob pw"}},
      {"nobody", "pw", 0, {"check nobody pw"}},
      // A user stored with capitals is found on the first try.
      {"Mixed", "pw", 1, {"check Mixed pw"}},
  };
  for (const Case &c : cases) {
    unlink(dir_.file("requests.log").c_str());
    user_cache_clear();
    Login a("", c.user, c.password);
    EXPECT_EQ(a.ok, c.ok) << c.user << " " << a.reply;
    EXPECT_EQ(requests(), c.asked) << c.user;
  }
  std::string l = log();
  EXPECT_NE(l.find("user: Lowercased username to correct it (carol)"), std::string::npos);
  EXPECT_NE(l.find("user: Lowercased password to correct it (carol)"), std::string::npos);
  EXPECT_EQ(l.find("C4ROL"), std::string::npos);
}

TEST_F(User, LookupsWithoutPassword) {
  start_script("bob secret\n");
  // An unknown user: asked once, then answered from the cache for 60 seconds.
  Login first("", "ghost", nullptr);
  EXPECT_EQ(first.ok, 0);
  EXPECT_STREQ(first.reply, "-ERR ghost unknown user");
  for (int i = 0; i < 3; i++) {
    g_clock += 20;
    Login again("", "ghost", nullptr);
    EXPECT_EQ(again.ok, 0);
    EXPECT_STREQ(again.reply, "Cached lookup");
    EXPECT_EQ(again.token, nullptr);
  }
  g_clock += 1;  // 61 seconds
  EXPECT_STREQ(Login("", "ghost", nullptr).reply, "-ERR ghost unknown user");
  EXPECT_EQ(requests(), (std::vector<std::string>{"lookup ghost", "lookup ghost"}));
  // A failed lookup never answers a check with a password.
  unlink(dir_.file("requests.log").c_str());
  EXPECT_EQ(Login("", "ghost", "x").ok, 0);
  EXPECT_EQ(requests(), (std::vector<std::string>{"check ghost x"}));

  // A known user: a lookup's positive entry answers lookups, never checks with a password.
  unlink(dir_.file("requests.log").c_str());
  Login known("", "bob", nullptr);
  EXPECT_EQ(known.ok, 1);
  ASSERT_NE(known.token, nullptr);
  EXPECT_TRUE(utoken_has_group(known.token, "staff"));
  EXPECT_STREQ(Login("", "bob", nullptr).reply, "Cached lookup");
  EXPECT_EQ(Login("", "bob", "secret").ok, 1);
  EXPECT_EQ(requests(), (std::vector<std::string>{"lookup bob", "check bob secret"}));
  // And the entry stored by the check answers a later lookup.
  Login after("", "bob", nullptr);
  EXPECT_EQ(after.ok, 1);
  EXPECT_STREQ(after.reply, "Cached lookup");
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_NE(log().find("response: cached lookup for ghost@ succeeded, cache entry 20 seconds old, user doesn't exist"),
            std::string::npos);
}

TEST_F(User, NamesWithControlCharactersOrQuotesAreRefusedFirst) {
  start_script("bob secret\n");
  struct Case {
    const char *user;
    const char *reply;
  } cases[] = {
      {"bo b", "-ERR Control characters not permitted in username"},
      {"bob\t", "-ERR Control characters not permitted in username"},
      {"\x01" "bob", "-ERR Control characters not permitted in username"},
      {"o'neil", "-ERR Single quotes not permitted in usernames"},
  };
  for (const Case &c : cases) {
    Login a("", c.user, "secret");
    EXPECT_EQ(a.ok, 0);
    EXPECT_STREQ(a.reply, c.reply);
  }
  EXPECT_TRUE(requests().empty());
  // Bytes from 128 up are allowed through to the helper.
  EXPECT_EQ(Login("", "b\xc3\xb6" "b", "x").ok, 0);
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(User, DomainIsAddedWhenSwitchedOn) {
  start_script("bob@example.com secret\nbob secret\n");
  user_setex(1, 1);
  Login a("Example.COM", "bob", "secret", "10.1.2.3");
  ASSERT_EQ(a.ok, 1) << a.reply;
  EXPECT_STREQ(a.token->login, "bob");
  EXPECT_STREQ(a.token->full, "bob@example.com");
  EXPECT_STREQ(a.token->domain, "example.com");
  EXPECT_EQ(requests(), (std::vector<std::string>{"check bob@example.com secret 10.1.2.3"}));
  // The cache is per domain.
  EXPECT_STREQ(Login("example.com", "bob", "secret").reply, "Cached lookup");
  EXPECT_STRNE(Login("other.org", "bob", "secret").reply, "Cached lookup");
  user_setex(1, 0);
  unlink(dir_.file("requests.log").c_str());
  user_cache_clear();
  EXPECT_EQ(Login("example.com", "bob", "secret").ok, 1);
  EXPECT_EQ(requests(), (std::vector<std::string>{"check bob secret"}));
  EXPECT_EQ(user_is_auth_domain("x"), 0);
}

TEST_F(User, CacheSeededAndClearedByTheUserPages) {
  start_script("bob secret\n");
  utoken *t = nullptr;
  utoken_new(&t, "", "bob", "bob");
  utoken_set(t, "quota", "7");
  EXPECT_EQ(1, user_cache_add(user_cache_mark(), "", "BOB", "secret", t));
  utoken_free(&t);
  Login a("", "bob", "secret");
  EXPECT_EQ(a.ok, 1);
  EXPECT_STREQ(a.reply, "Cached lookup");
  EXPECT_STREQ(utoken_get(a.token, "quota"), "7");
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(1, user_cache_remove("", "Bob"));
  EXPECT_EQ(0, user_cache_remove("", "bob"));
  std::string l = log();
  EXPECT_NE(l.find("user: Successfully found and removed (bob) ()"), std::string::npos);
  EXPECT_NE(l.find("user: not in cache (bob) ()"), std::string::npos);
  EXPECT_EQ(Login("", "bob", "secret").ok, 1);
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(User, EvictionFreesWholeBucketsToStayWithinTheLimit) {
  for (int i = 0; i < USER_CACHE_LIMIT; i++) {
    std::string name = numbered("user", i);
    user_cache_add(user_cache_mark(), "", name.c_str(), "pw", nullptr);
  }
  EXPECT_EQ(entries(), USER_CACHE_LIMIT);
  user_cache_add(user_cache_mark(), "", "one-more", "pw", nullptr);
  int n = entries();
  EXPECT_LE(n, USER_CACHE_LIMIT);
  EXPECT_GT(n, USER_CACHE_LIMIT - 20);
  // Storing more keeps sweeping onwards.
  for (int i = 0; i < 2000; i++) {
    std::string name = numbered("more", i);
    user_cache_add(user_cache_mark(), "d", name.c_str(), nullptr, nullptr);
    ASSERT_LE(entries(), USER_CACHE_LIMIT);
  }
}

TEST_F(User, DeadPoolIsNeverCached) {
  long long hits0 = 0, misses0 = 0, failures0 = 0;
  user_cache_stats(nullptr, &hits0, &misses0, &failures0);
  ex_init(pool_log, pool_log, 1, "/zn/no/such/helper");
  for (int i = 0; i < 2; i++) {
    Login a("", "bob", nullptr);
    EXPECT_EQ(a.ok, 0);
    EXPECT_NE(std::string(a.reply).find("-DEAD"), std::string::npos) << a.reply;
  }
  EXPECT_EQ(entries(), 0);
  long long hits = 0, misses = 0, failures = 0;
  user_cache_stats(nullptr, &hits, &misses, &failures);
  EXPECT_EQ(hits - hits0, 0);
  EXPECT_EQ(misses - misses0, 2);
  EXPECT_EQ(failures - failures0, 2);
}

// The helper gets the strong stored form of the password, never the password itself; a
// password already in that form goes as it is.
TEST_F(User, SetCreatesTheUserThroughTheHelper) {
  start_script("bob secret\n");
  user_cache_add(user_cache_mark(), "example.com", "bob", "old", nullptr);
  user_setex(1, 1);
  EXPECT_EQ(1, user_set("Bob", "example.com", "newpw"));
  EXPECT_EQ(entries(), 0);  // the old entry went
  std::vector<std::string> r = requests();
  ASSERT_EQ(r.size(), 1u);
  // "set <login> <stored> created="<now>""
  auto stored_of = [](const std::string &line, const std::string &login) {
    std::string head = "set " + login + " ";
    if (line.rfind(head, 0) != 0) return std::string();
    return line.substr(head.size(), line.find(' ', head.size()) - head.size());
  };
  std::string stored = stored_of(r[0], "Bob@example.com");
  EXPECT_EQ(1, pwhash_check("newpw", stored.c_str())) << r[0];
  EXPECT_EQ(r[0], "set Bob@example.com " + stored + numbered(" created=\"", g_clock.load()) + "\"");
  EXPECT_EQ(1, user_set("sub@other.org", "example.com", "pw"));
  EXPECT_EQ(1, pwhash_check("pw", stored_of(requests().back(), "sub@other.org").c_str())) << requests().back();
  user_setex(1, 0);
  char strong[PWHASH_SIZE];
  ASSERT_EQ(1, pwhash_make("pw", strong, (int)sizeof strong));
  EXPECT_EQ(1, user_set("Carl", "example.com", strong));
  EXPECT_EQ(requests().back().rfind("set carl " + std::string(strong) + " ", 0), 0u);
  EXPECT_EQ(0, user_set("refused", "", "pw"));
  EXPECT_NE(log().find("user_set failed -ERR refused cannot"), std::string::npos);
  for (const std::string &line : requests()) EXPECT_EQ(line.find(" pw "), std::string::npos) << line;
}

// A helper whose accounts change through set and del. A check decides its answer first and then,
// when the file hold is there, waits on the pipe gate until the test lets it go: its answer is
// then older than whatever the test changed meanwhile. A set waits the same way before it
// changes anything when the file hold.set is there.
const std::string k_held_script = zn_helper::script(
    "    check) if grep -qxF \"$2 $3\" accounts; then answer=\"+OK $2 config 0\"; else answer=\"-ERR $2 login failed\"; fi\n"
    "           if [ -e hold ]; then rm -f hold; : > held; read -r go < gate; fi\n"
    "           printf '%s\\n' \"$answer\" ;;\n"
    "    set) if [ -e hold.set ]; then rm -f hold.set; : > held; read -r go < gate; fi\n"
    "         grep -v \"^$2 \" accounts > accounts.new; printf '%s %s\\n' \"$2\" \"$3\" >> accounts.new;\n"
    "         mv accounts.new accounts; printf '+OK %s set\\n' \"$2\" ;;\n"
    "    del) grep -v \"^$2 \" accounts > accounts.new; mv accounts.new accounts; printf '+OK %s deleted\\n' \"$2\" ;;\n"
    "    *) printf -- '-ERR %s NOT SUPPORTED\\n' \"$1\" ;;\n");

// Lets a held check go on; at the end of a failed test too, so that no helper stays blocked.
struct Gate {
  std::string path, held;
  bool opened = false;
  void release() {
    if (opened) return;
    opened = true;
    // The helper marks itself held just before it opens the pipe: give it the moment to get there.
    int fd = -1;
    auto reader_there = [&] { return (fd = open(path.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; };
    if (zn_test::file_exists(held) ? !zn_test::wait_until(reader_there, std::chrono::seconds(60)) : !reader_there())
      return;  // no helper waits
    (void)!write(fd, "go\n", 3);
    close(fd);
  }
  ~Gate() { release(); }
};

// A login asks the helper and, while the answer is on its way, the user is removed or given a new
// password by each road that changes users: that older answer must not land in the cache, or the
// removed user or the old password would log in from it for the cache's whole life.
TEST_F(User, AnAnswerOlderThanAChangeOfTheUserIsNotCached) {
  ASSERT_TRUE(write_file(dir_.file("helper.sh"), k_held_script));
  ASSERT_EQ(0, mkfifo(dir_.file("gate").c_str(), 0600));
  ex_init(pool_log, pool_log, 2, "/bin/sh helper.sh");  // the change goes to the second helper
  struct Road {
    const char *name;
    std::function<void()> change;
    const char *new_password;  // logs in from the cache afterwards; nullptr: none to try
  } roads[] = {
      {"the user pages remove the user",
       [] {
         char reply[200];
         ASSERT_EQ(1, ex_del("bob", reply, sizeof reply)) << reply;
         user_cache_remove("", "bob");
       },
       nullptr},
      {"the user pages save a new password",
       [] {
         long long mark = user_cache_mark();
         char reply[200];
         ASSERT_EQ(1, ex_set("bob", "n3wpw", "", reply, sizeof reply)) << reply;
         EXPECT_EQ(1, user_cache_add(mark, "", "bob", "n3wpw", nullptr));
       },
       "n3wpw"},
      {"a mail-host login stores a new password", [] { ASSERT_EQ(1, user_set("bob", "", "n3wpw")); }, nullptr},
      {"the cache is emptied after the accounts changed",
       [this] {
         ASSERT_TRUE(write_file(dir_.file("accounts"), "carol c4rol\n"));
         user_cache_clear();
       },
       nullptr},
  };
  for (const Road &road : roads) {
    SCOPED_TRACE(road.name);
    user_cache_clear();
    ASSERT_TRUE(write_file(dir_.file("accounts"), "bob secret\n"));
    unlink(dir_.file("held").c_str());
    ASSERT_TRUE(write_file(dir_.file("hold"), ""));
    Gate gate{dir_.file("gate"), dir_.file("held")};
    int first = -1;
    std::thread login([&first] { first = Login("", "bob", "secret").ok; });
    bool held = zn_test::wait_until([&] { return zn_test::file_exists(dir_.file("held")); }, std::chrono::seconds(60));
    if (held) road.change();
    gate.release();
    login.join();
    ASSERT_TRUE(held) << "the helper never got the login";
    EXPECT_EQ(first, 1) << "the answer was given before the change";
    size_t asked = requests().size();
    Login again("", "bob", "secret");
    EXPECT_EQ(again.ok, 0) << again.reply;
    EXPECT_STRNE(again.reply, "Cached lookup");
    EXPECT_EQ(requests().size(), asked + 1) << "the helper was asked again";
    if (road.new_password) {
      Login fresh("", "bob", road.new_password);
      EXPECT_EQ(fresh.ok, 1) << fresh.reply;
      EXPECT_STREQ(fresh.reply, "Cached lookup");
    }
  }
}

// The other way round: a new password is on its way at the helper when a login asks and gets the
// old one's answer. The cache is told of the change only once the helper has it, so that answer
// goes when the change is done.
TEST_F(User, ALoginAnsweredWhileANewPasswordIsBeingSavedDoesNotOutliveTheSave) {
  ASSERT_TRUE(write_file(dir_.file("helper.sh"), k_held_script));
  ASSERT_EQ(0, mkfifo(dir_.file("gate").c_str(), 0600));
  ex_init(pool_log, pool_log, 2, "/bin/sh helper.sh");  // the login goes to the second helper
  struct Road {
    const char *name;
    std::function<void()> change;
  } roads[] = {
      {"the user pages save a new password",
       [] {
         long long mark = user_cache_mark();
         char reply[200];
         EXPECT_EQ(1, ex_set("bob", "n3wpw", "", reply, sizeof reply)) << reply;
         user_cache_add(mark, "", "bob", "n3wpw", nullptr);
       }},
      {"a mail-host login stores a new password", [] { EXPECT_EQ(1, user_set("bob", "", "n3wpw")); }},
  };
  for (const Road &road : roads) {
    SCOPED_TRACE(road.name);
    user_cache_clear();
    ASSERT_TRUE(write_file(dir_.file("accounts"), "bob secret\n"));
    unlink(dir_.file("held").c_str());
    ASSERT_TRUE(write_file(dir_.file("hold.set"), ""));
    Gate gate{dir_.file("gate"), dir_.file("held")};
    std::thread admin(road.change);
    bool held = zn_test::wait_until([&] { return zn_test::file_exists(dir_.file("held")); }, std::chrono::seconds(60));
    int first = held ? Login("", "bob", "secret").ok : -1;
    gate.release();
    admin.join();
    ASSERT_TRUE(held) << "the helper never got the change";
    EXPECT_EQ(first, 1) << "the login was answered before the change";
    Login again("", "bob", "secret");
    EXPECT_EQ(again.ok, 0) << again.reply;
    EXPECT_STRNE(again.reply, "Cached lookup");
  }
}

// Two admins at once: one saves a user's password while the other deletes the user. The save's
// own cache entry may not outlive the deletion that reached the helper after it.
TEST_F(User, ASaveOverTakenByADeletionLeavesNothingCached) {
  ASSERT_TRUE(write_file(dir_.file("helper.sh"), k_held_script));
  ASSERT_TRUE(write_file(dir_.file("accounts"), "bob secret\n"));
  ex_init(pool_log, pool_log, 1, "/bin/sh helper.sh");
  char reply[200];
  long long mark = user_cache_mark();
  ASSERT_EQ(1, ex_set("bob", "n3wpw", "", reply, sizeof reply)) << reply;
  ASSERT_EQ(1, ex_del("bob", reply, sizeof reply)) << reply;
  user_cache_remove("", "bob");
  EXPECT_EQ(0, user_cache_add(mark, "", "bob", "n3wpw", nullptr));
  EXPECT_EQ(entries(), 0);
  Login a("", "bob", "n3wpw");
  EXPECT_EQ(a.ok, 0) << a.reply;
  // Without a change in between the save is cached as before.
  mark = user_cache_mark();
  ASSERT_EQ(1, ex_set("bob", "n3wpw", "", reply, sizeof reply)) << reply;
  EXPECT_EQ(1, user_cache_add(mark, "", "bob", "n3wpw", nullptr));
  Login b("", "bob", "n3wpw");
  EXPECT_EQ(b.ok, 1) << b.reply;
  EXPECT_STREQ(b.reply, "Cached lookup");
}

TEST(UserDeath, FullSlotStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zn_test::DeathDir dir;
  ASSERT_EQ(1, emsg_set_log_path(dir.file("news.log").c_str()));
  utoken *t = nullptr;
  utoken_new(&t, "", "x", "x");
  char reply[100];
  EXPECT_DEATH(user_check_login("", "bob", "pw", &t, reply, sizeof reply), "");
  EXPECT_DEATH(user_login("", "bob", "pw", &t, reply, sizeof reply), "");
  utoken_free(&t);
  emsg_set_log_path("");
  emsg_close_all();
  std::string log = read_file(dir.file("news.log"));
  EXPECT_NE(log.find("Aborting user_login_generic utoken not NULL"), std::string::npos);
  EXPECT_NE(log.find("user_login failed"), std::string::npos);
}

// ---- The system logon ----

namespace {

bool pam_module_present(const char *name) {
  const char *dirs[] = {"/lib/x86_64-linux-gnu/security", "/usr/lib/x86_64-linux-gnu/security",
                        "/lib/aarch64-linux-gnu/security", "/usr/lib/aarch64-linux-gnu/security",
                        "/lib/security", "/usr/lib/security", "/lib64/security", "/usr/lib64/security"};
  for (const char *d : dirs)
    if (zn_test::file_exists(std::string(d) + "/" + name)) return true;
  return false;
}

// A PAM service file of its own under /etc/pam.d, removed at the end.
struct PamService {
  std::string name, path;
  PamService(const std::string &tag, const std::string &auth, const std::string &account) {
    name = numbered("zn-test-", getpid()) + "-" + tag;
    path = "/etc/pam.d/" + name;
    write_file(path, "auth required " + auth + "\naccount required " + account + "\n");
  }
  ~PamService() { unlink(path.c_str()); }
};

}  // namespace

class SystemLogon : public User {
 protected:
  void SetUp() override {
    User::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "writing PAM service files needs root";
    if (!pam_module_present("pam_permit.so") || !pam_module_present("pam_deny.so"))
      GTEST_SKIP() << "pam_permit / pam_deny not installed";
    user_setex(0, 0);
  }
  void TearDown() override {
    user_set_pam_service("zarvonews");
    User::TearDown();
  }
};

TEST_F(SystemLogon, PermittedLoginBuildsTheSystemToken) {
  PamService svc("permit", "pam_permit.so", "pam_permit.so");
  EXPECT_STREQ(user_set_pam_service(svc.name.c_str()), svc.name.c_str());
  for (int round = 1; round <= 2; round++) {
    Login a("example.com", "root", "anything");
    ASSERT_EQ(a.ok, 1) << a.reply;
    EXPECT_STREQ(a.reply, "");
    ASSERT_NE(a.token, nullptr);
    EXPECT_EQ(a.token->system_logon, 1);
    EXPECT_STREQ(a.token->login, "root");
    EXPECT_STREQ(a.token->domain, "example.com");
    EXPECT_STREQ(a.token->full, "");
    EXPECT_STREQ(utoken_get(a.token, "home"), "/home/root");
    EXPECT_STREQ(utoken_get(a.token, "accountstatus"), "1");
    EXPECT_TRUE(utoken_has_group(a.token, "root"));
    // Never cached: the system is asked every time.
    EXPECT_EQ(entries(), 0);
    EXPECT_EQ(count_of(log(), "NT LOOKUP FINISHED"), round);
  }
  // An account the system does not know: a token without groups.
  Login ghost("", "zn-no-such-user", "x");
  ASSERT_EQ(ghost.ok, 1);
  EXPECT_EQ(ghost.token->groups, nullptr);
  EXPECT_NE(log().find("TokenInformation Lookup failed error"), std::string::npos);
}

TEST_F(SystemLogon, DeniedLoginsGiveTheErrorText) {
  struct Case {
    const char *tag, *auth, *account;
  } cases[] = {
      {"deny", "pam_deny.so", "pam_permit.so"},
      {"acct", "pam_permit.so", "pam_deny.so"},
  };
  for (const Case &c : cases) {
    PamService svc(c.tag, c.auth, c.account);
    user_set_pam_service(svc.name.c_str());
    Login a("", "root", "pw");
    EXPECT_EQ(a.ok, 0) << c.tag;
    EXPECT_EQ(a.token, nullptr);
    EXPECT_STREQ(a.reply, "Err 7 NT logonuser failed") << c.tag;
  }
  EXPECT_NE(log().find("NTUser Lookup failed (root) (Err 7 NT logonuser failed)"), std::string::npos);
  // The case retries apply to the system logon too.
  PamService deny("retry", "pam_deny.so", "pam_deny.so");
  user_set_pam_service(deny.name.c_str());
  std::string before = log();
  EXPECT_EQ(Login("", "ROOT", "PW").ok, 0);
  std::string after = log().substr(before.size());
  EXPECT_EQ(count_of(after, "NTUser Lookup failed"), 3);
  EXPECT_EQ(after.find("PW"), std::string::npos);
}
