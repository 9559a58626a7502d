// Reader logins over real sessions: AUTHINFO through real ombrixauth helpers (and a scripted
// helper where ombrixauth refuses a request), nntplib's login, the newsused write-back, the
// throttle, XWIDE, and no password in any log or status.
#include <openssl/crypto.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/clib_server.h"
#include "common/user.h"
#include "news/link/mask.h"
#include "runtime/ex_auth.h"
#include "runtime/limit.h"
#include "runtime/pwhash.h"
#include "tests/news/nntp_test_util.h"
#include "tests/support/zn_helper.h"

namespace {

using nntp_test::Client;

int pool_log(const char *, ...) { return 1; }

const char *const k_users =
    "bob:secret:1:2:3:news\n"
    "carol:c4rol:1:2:3:news\n";

// A helper that records every request and knows "name password" accounts; lookups and sets
// succeed, and "dave" carries a disabled attribute.
const std::string k_script = zn_helper::script(
    "    check) if [ \"$2\" = dave ]; then printf '+OK dave config 0 disabled=\"account closed\"\\n';\n"
    "           elif grep -qxF \"$2 $3\" accounts; then printf '+OK %s config 0 groups=\"news\"\\n' \"$2\";\n"
    "           else printf -- '-ERR %s login failed\\n' \"$2\"; fi ;;\n"
    "    lookup) printf '+OK %s config 0 groups=\"news\"\\n' \"$2\" ;;\n"
    "    set) printf '+OK %s set\\n' \"$2\" ;;\n"
    "    *) printf -- '-ERR %s NOT SUPPORTED\\n' \"$1\" ;;\n");

class Auth : public nntp_test::Harness {
 protected:
  void SetUp() override {
    nntp_test::Harness::SetUp();
    user_setex(1, 0);
    user_cache_clear();
    nntp_setused_reset();
    clib_passfail_clear();
  }
  void TearDown() override {
    ex_stop();
    ex_shutdown();
    user_cache_clear();
    user_setex(0, 0);
    nntp_test::Harness::TearDown();
  }
  void start_ombrixauth(int n = 2) {
    ASSERT_TRUE(zn_test::write_file(dir_.file("users.dat"), k_users));
    ex_init(pool_log, pool_log, n, zn_test::built_program("ombrixauth").c_str());
  }
  void start_script(const std::string &accounts) {
    ASSERT_TRUE(zn_test::write_file(dir_.file("helper.sh"), k_script));
    ASSERT_TRUE(zn_test::write_file(dir_.file("accounts"), accounts));
    ex_init(pool_log, pool_log, 1, "/bin/sh helper.sh");
  }
  // A session that has had its greeting.
  void greet(Client &c) {
    open_session(c);
    std::string l;
    ASSERT_TRUE(c.line(&l));
    ASSERT_EQ("200", l.substr(0, 3)) << l;
  }
  std::string ask(Client &c, const std::string &line) {
    c.send(line + "\r\n");
    return c.line_or_empty();
  }
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    std::string text = zn_test::read_file(dir_.file("requests.log"));
    for (size_t p = 0; p < text.size();) {
      size_t e = text.find('\n', p);
      if (e == std::string::npos) e = text.size();
      out.push_back(text.substr(p, e - p));
      p = e + 1;
    }
    return out;
  }
  void quit(Client &c) {
    c.send("QUIT\r\n");
    EXPECT_TRUE(c.closed());
  }
};

const char *k_domain_ini =
    "global_settings\n"
    "vdomain address=127.0.0.1 name=news.test\n"
    "access_groups *\n";

TEST_F(Auth, AuthinfoAnswersThroughOmbrixauthHelpers) {
  load(k_domain_ini);
  start_ombrixauth();
  struct row {
    const char *what;
    const char *user;  // nullptr: no USER line
    const char *password;
    const char *want;  // start of the PASS reply
  } rows[] = {
      {"right", "bob", "secret", "281 Authorization accepted"},
      {"wrong password", "bob", "wrongpw1", "452 Login Failed bob domain news.test "},
      {"unknown user", "zed", "zedpass1", "452 Login Failed zed domain news.test "},
      {"PASS without USER", nullptr, "lonepass1", "452 Login Failed  domain news.test "},
  };
  for (const row &r : rows) {
    Client c;
    greet(c);
    if (r.user) {
      EXPECT_EQ(std::string("381 Helo ") + r.user + " password required", ask(c, std::string("AUTHINFO USER ") + r.user))
          << r.what;
    }
    auto t0 = std::chrono::steady_clock::now();
    std::string reply = ask(c, std::string("authinfo pass ") + r.password);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(0u, reply.find(r.want)) << r.what << ": " << reply;
    if (reply[0] == '4') {
      EXPECT_GE(took, std::chrono::milliseconds(200)) << "a bad password costs 200 ms";
    }
    EXPECT_EQ("501 invalid syntax (whoami)", ask(c, "AUTHINFO whoami")) << r.what;
    quit(c);
  }
  std::string text = log();
  for (const char *pw : {"secret", "wrongpw1", "zedpass1", "lonepass1"})
    EXPECT_EQ(std::string::npos, text.find(pw)) << "password in the log: " << pw;
  EXPECT_NE(std::string::npos, text.find("nntp_login done"));
}

// The usage record's connection limit refuses a second session of the same user.
TEST_F(Auth, ConnectionLimitRefusesTheLogin) {
  load(std::string(k_domain_ini) + "usergroup name=loggedin con=1\ng_access_deny_msg \"(ask the admin)\"\n");
  start_ombrixauth();
  Client a, b;
  greet(a);
  ask(a, "AUTHINFO USER bob");
  EXPECT_EQ("281 Authorization accepted", ask(a, "AUTHINFO PASS secret"));
  greet(b);
  ask(b, "AUTHINFO USER bob");
  std::string reply = ask(b, "AUTHINFO PASS secret");
  EXPECT_EQ(0u, reply.find("501 bob Connection limit exceeded 2>1")) << reply;
  EXPECT_NE(std::string::npos, reply.find("(ask the admin)"));
  // A refusal with the deny text set uses the short form.
  ask(b, "AUTHINFO USER bob");
  EXPECT_EQ(0u, ask(b, "AUTHINFO PASS nothing1").find("452 ")) << "";
  quit(a);
  quit(b);
}

// A login name with a domain part logs in as the bare user, and its usage counts there: writing
// "@something" after the name gives no fresh usage record to get round the user's limits.
TEST_F(Auth, DomainPartOfTheLoginNameCountsUnderTheBareUser) {
  load(std::string(k_domain_ini) + "usergroup name=loggedin con=1\n");
  start_ombrixauth();
  Client a;
  greet(a);
  ask(a, "AUTHINFO USER bob");
  ASSERT_EQ("281 Authorization accepted", ask(a, "AUTHINFO PASS secret"));
  for (const char *name : {"bob@elsewhere", "bob@news.test", "BOB@other.test"}) {
    Client b;
    greet(b);
    ask(b, std::string("AUTHINFO USER ") + name);
    std::string reply = ask(b, "AUTHINFO PASS secret");
    EXPECT_EQ(0u, reply.find("501 bob Connection limit exceeded 2>1")) << name << ": " << reply;
    quit(b);
  }
  quit(a);
}

// A login name that names another virtual domain moves the session there and is checked as that
// domain's user: another domain's account with the same bare name does not get in.
TEST_F(Auth, LoginNameThatNamesADomainIsCheckedInThatDomain) {
  load("global_settings\n"
       "vdomain address=127.0.0.1 name=one.test\n"
       "access_groups *\n"
       "vdomain address=127.0.0.2 name=two.test\n"
       "access_groups *\n");
  user_setex(1, 1);
  ASSERT_TRUE(zn_test::write_file(dir_.file("users.dat"),
                                  "bob@one.test:onepw:1:2:3:news\n"
                                  "carol@two.test:twopw:1:2:3:news\n"));
  ex_init(pool_log, pool_log, 1, zn_test::built_program("ombrixauth").c_str());
  struct row {
    const char *name, *password, *want;
  } rows[] = {
      {"bob", "onepw", "281 Authorization accepted"},
      {"bob@one.test", "onepw", "281 Authorization accepted"},
      {"carol@two.test", "twopw", "281 Authorization accepted"},
      {"bob@two.test", "onepw", "452 "},
      {"carol", "twopw", "452 "},
  };
  for (const row &r : rows) {
    Client c;
    greet(c);
    ask(c, std::string("AUTHINFO USER ") + r.name);
    std::string reply = ask(c, std::string("AUTHINFO PASS ") + r.password);
    EXPECT_EQ(0u, reply.find(r.want)) << r.name << ": " << reply;
    quit(c);
  }
}

TEST_F(Auth, DisabledUserIsRefusedWithItsText) {
  load(k_domain_ini);
  start_script("erin erinpw\n");
  Client c;
  greet(c);
  ask(c, "AUTHINFO USER dave");
  std::string reply = ask(c, "AUTHINFO PASS any");
  EXPECT_EQ("452 Login Failed dave domain news.test account closed", reply);
  quit(c);
}

// A login refused after the password was right (a disabled account, a usage limit) leaves no
// user on the session: the download queue is the peer's, not the refused user's.
TEST_F(Auth, RefusedLoginLeavesNoUserBehind) {
  load(std::string(k_domain_ini) + "g_work_path \"" + dir_.path() + "\"\nusergroup name=loggedin con=1\n");
  start_script("erin erinpw\n");
  Client holder;
  greet(holder);
  ask(holder, "AUTHINFO USER erin");
  ASSERT_EQ("281 Authorization accepted", ask(holder, "AUTHINFO PASS erinpw"));
  EXPECT_EQ("200 erin stored OK", ask(holder, "XQADD group=a.b\titem=1"));
  struct {
    const char *user, *password, *refusal;
  } rows[] = {{"dave", "any", "452 "}, {"erin", "erinpw", "501 erin Connection limit exceeded"}};
  for (const auto &r : rows) {
    Client c;
    greet(c);
    ask(c, std::string("AUTHINFO USER ") + r.user);
    std::string reply = ask(c, std::string("AUTHINFO PASS ") + r.password);
    ASSERT_EQ(0u, reply.rfind(r.refusal, 0)) << r.user << ": " << reply;
    EXPECT_EQ("200 127.0.0.1 stored OK", ask(c, std::string("XQADD group=c.d\titem=") + r.user)) << r.user;
    quit(c);
  }
  quit(holder);
}

// Python's nntplib logs in with its own AUTHINFO dialogue.
TEST_F(Auth, NntplibLogsIn) {
  load(k_domain_ini);
  start_ombrixauth();
  int port = listen_port();
  std::string script = dir_.file("login.py");
  ASSERT_TRUE(zn_test::write_file(
      script,
      "import sys, nntplib\n"
      "s = nntplib.NNTP('127.0.0.1', int(sys.argv[1]), user='carol', password='c4rol', readermode=False, usenetrc=False)\n"
      "print('LOGGED')\n"
      "s.quit()\n"));
  std::string out_path = dir_.file("py.out");
  std::string cmd = "python3.11 -W ignore " + script + std::string(" ") + std::to_string(port) + " > " + out_path + " 2>&1";
  int rc = -1;
  std::thread py([&] { rc = system(cmd.c_str()); });
  mlink *m = accept_session();
  threads_.emplace_back([m] { news_link(m); });
  py.join();
  EXPECT_EQ(0, rc) << zn_test::read_file(out_path);
  // login() raises unless the server answered 281 to its AUTHINFO PASS.
  EXPECT_NE(std::string::npos, zn_test::read_file(out_path).find("LOGGED")) << zn_test::read_file(out_path);
  for (std::thread &t : threads_) t.join();
  threads_.clear();
  EXPECT_NE(std::string::npos, log().find("nntp_login done"));
  EXPECT_EQ(std::string::npos, log().find("c4rol"));
}

// Two logins of one user within g_authent_setdelay write newsused once; the stored value is the
// month's kilobytes.
TEST_F(Auth, NewsusedIsWrittenOncePerDelay) {
  load(std::string(k_domain_ini) + "g_authent_setused true\ng_authent_setdelay 3600\n");
  start_script("erin erinpw\n");
  for (int i = 0; i < 2; i++) {
    Client c;
    greet(c);
    ask(c, "AUTHINFO USER erin");
    EXPECT_EQ("281 Authorization accepted", ask(c, "AUTHINFO PASS erinpw"));
    quit(c);
  }
  // The sessions end on their threads; their usage saves are done once those are joined.
  for (std::thread &t : threads_) t.join();
  threads_.clear();
  int sets = 0;
  for (const std::string &r : requests())
    if (r.rfind("set erin", 0) == 0) {
      sets++;
      EXPECT_NE(std::string::npos, r.find("newsused=")) << r;
    }
  EXPECT_EQ(1, sets);
}

// After a command the usage goes back to the database once an hour.
TEST_F(Auth, HourlyUsageSave) {
  load(std::string(k_domain_ini) + "g_authent_setused true\n");
  start_script("ivan ivanpw\n");
  mlink *m = nullptr;
  ASSERT_EQ(1, mlink_new(&m));
  char reason[NNTP_LINE_SIZE] = "";
  mlink_set_user_name(m, "ivan");
  ASSERT_EQ(1, news_user_login(m, "news.test", "ivan", "ivanpw", reason, (int)sizeof reason)) << reason;
  ASSERT_EQ(1, nntp_user_limit(m, "ivan", reason)) << reason;
  auto sets = [&] {
    int n = 0;
    for (const std::string &r : requests()) n += r.rfind("set ivan", 0) == 0;
    return n;
  };
  m->usage_saved = (int)time(nullptr);
  nntp_hourly_usage(m);
  EXPECT_EQ(0, sets()) << "within the hour";
  m->usage_saved = (int)time(nullptr) - 3700;
  nntp_hourly_usage(m);
  EXPECT_EQ(1, sets());
  nntp_hourly_usage(m);
  EXPECT_EQ(1, sets());
  nntp_usage_save(m);
  mlink_free(&m);
}

TEST_F(Auth, SetusedSkipTable) {
  load(std::string(k_domain_ini) + "g_authent_setdelay 3600\n");
  mlink *m = nullptr;
  ASSERT_EQ(1, mlink_new(&m));
  EXPECT_EQ(1, nntp_setused_skip(m)) << "no user name: skipped";
  mlink_set_user_name(m, "frank");
  EXPECT_EQ(0, nntp_setused_skip(m));
  EXPECT_EQ(1, nntp_setused_skip(m));
  // Other users fill slots without disturbing this one.
  for (int i = 0; i < 2000; i++) {
    mlink_set_user_name(m, ("u" + std::to_string(i)).c_str());
    nntp_setused_skip(m);
  }
  load(std::string(k_domain_ini) + "g_authent_setdelay 0\n");
  EXPECT_EQ(0, nntp_setused_skip(m)) << "no delay: never skipped";
  mlink_free(&m);
}

TEST_F(Auth, RdayValues) {
  struct {
    const char *text;
    int day;
  } rows[] = {{"15", 15}, {"2026-03-09", 9}, {"2026-03", 0}, {"", 0}, {"x", 0}};
  for (const auto &r : rows) EXPECT_EQ(r.day, pophost_rday(r.text)) << r.text;
}

// At 1000 bytes a second a 5000-byte reply is spread over more than four seconds.
TEST_F(Auth, ThrottleSpreadsAReply) {
  load(k_domain_ini);
  Client c;
  ASSERT_TRUE(c.connect_to("127.0.0.1", listen_port()));
  mlink *m = accept_session();
  m->acc.speed = 1000;
  m->window_start = (int)time(nullptr);
  std::string big(4998, 'z');
  big += "\r\n";
  auto t0 = std::chrono::steady_clock::now();
  std::thread writer([&] { nntp_write(m, big.data(), (int)big.size()); });
  std::string l;
  ASSERT_TRUE(c.line(&l, 20000));
  auto took = std::chrono::steady_clock::now() - t0;
  writer.join();
  EXPECT_EQ(big.substr(0, 4998), l);
  EXPECT_GE(took, std::chrono::milliseconds(4000));
  mlink_free(&m);
}

// XWIDE's password never reaches the log or the status.
TEST_F(Auth, XwidePasswordIsHidden) {
  load(k_domain_ini);
  Client c;
  greet(c);
  std::string reply = ask(c, "XWIDE hush123 login someone 0");
  EXPECT_EQ("501 Incorrect limit password", reply);
  quit(c);
  EXPECT_EQ(std::string::npos, log().find("hush123"));
  char shown[NNTP_LOG_TEXT];
  EXPECT_STREQ("XWIDE xxxx login someone 0", mask_log_text("XWIDE hush123 login someone 0", shown, (int)sizeof shown));
}

// A user saved with a clear password reaches the helper in the strong form only.
TEST_F(Auth, UserSetSendsTheStrongForm) {
  load(k_domain_ini);
  start_script("");
  ASSERT_EQ(1, user_set("gina", "", "cleartext9"));
  bool seen = false;
  for (const std::string &r : requests()) {
    EXPECT_EQ(std::string::npos, r.find("cleartext9")) << r;
    if (r.rfind("set gina $pbkdf2$", 0) == 0) seen = true;
  }
  EXPECT_TRUE(seen);
}

TEST(PasswordForm, StrongFormRoundTrip) {
  char stored[PWHASH_SIZE];
  ASSERT_EQ(1, pwhash_make("pa ss", stored, (int)sizeof stored));
  EXPECT_EQ(1, pwhash_is_strong(stored));
  EXPECT_EQ(1, pwhash_check("pa ss", stored));
  EXPECT_EQ(0, pwhash_check("pa sS", stored));
  char other[PWHASH_SIZE];
  ASSERT_EQ(1, pwhash_make("pa ss", other, (int)sizeof other));
  EXPECT_STRNE(stored, other) << "a fresh salt every time";
  for (const char *bad : {"$pbkdf2$", "$pbkdf2$0$AAAA$AAAAAAAAAAAAAAAAAAAAAA==", "$pbkdf2$99999999999$a$b", "plain"})
    EXPECT_EQ(0, pwhash_check("x", bad)) << bad;
  char tiny[10];
  EXPECT_EQ(0, pwhash_make("x", tiny, (int)sizeof tiny));
}

}  // namespace
