// Sign-in of the web administration in process: "admin.dat" fixtures of each line and code form,
// reloads by modification time, the guess table under a clock of the test's own, and the bytes of
// the 401 answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/webio.h"
#include "runtime/emsg.h"
#include "runtime/ld_sha.h"
#include "runtime/lib_text.h"
#include "runtime/lib_url.h"
#include "runtime/mutex.h"
#include "runtime/pwhash.h"
#include "runtime/tcplib.h"
#include "tests/support/zn_test.h"
#include "tests/support/zn_mutex_kinds.h"

namespace {

// Seconds as the guess table sees them. Time stands still until a test adds to it, so a count can
// be aged by twelve hours without waiting.
long long g_now = 1000000;
long long test_clock() { return g_now; }

// The copy into a std::string is what outlives the local buffer. A failed pwhash_make is recorded
// as a test failure but does not stop the caller.
std::string strong(const char *password) {
  char out[PWHASH_SIZE];
  EXPECT_EQ(1, pwhash_make(password, out, sizeof out));
  return out;
}
// The returned string is built before the guard's destructor runs, so the result of lib_pw_hash is
// taken over while MUTEX_MISC is still held.
std::string old_code(const char *password, const char *salt) {
  mutex_guard lock(MUTEX_MISC);
  return lib_pw_hash(password, salt);
}
// ssha_make gives the digest without its scheme, so the "{ssha}" mark that an account line carries
// is put in front here.
std::string ssha(const char *password) {
  char out[100];
  EXPECT_EQ(1, ssha_make(password, out, sizeof out));
  return std::string("{ssha}") + out;
}

// Sets the file's modification time to t seconds.
void set_mtime(const std::string &path, time_t t) {
  // utimensat takes the access time first and the modification time second. Both get t with zero
  // nanoseconds, so two fixtures given the same t cannot differ by a fraction of a second.
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

// Fixture for sign-in. The accounts, the guess table, the clock and the localhost flag are reached
// through functions that take no object, so they outlast a single test; SetUp has to bring them to
// a known state before a test writes its admin.dat and calls check() or web_auth().
class WebAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, but TearDown is still called.
    ASSERT_EQ(99, g_kinds);
    emsg_set_level("debug");
    ASSERT_EQ(1, emsg_set_log_path(dir_.file("news.log").c_str()));
    webio_admin_clear();
    web_auth_guesses_clear();
    web_auth_clock_set(test_clock);
    web_set_localhost_admin(0);
    // Some tests move the clock forward, so it goes back to its starting value here; otherwise the
    // ages seen by a test would depend on which tests ran before it.
    g_now = 1000000;
  }
  // Takes test_clock out of the library and drops the accounts and guesses, so nothing of this
  // test is left for the next. The localhost flag is not touched here because SetUp sets it to 0
  // each time.
  void TearDown() override {
    web_auth_clock_set(nullptr);
    webio_admin_clear();
    web_auth_guesses_clear();
    emsg_set_log_path("");
    emsg_close_all();
  }
  // Flushes first, so that messages still buffered are in the file when it is read. The result is
  // the file as a whole, so a text logged earlier in the same test is found again by a later
  // search.
  std::string log() {
    emsg_flush_all();
    return zn_test::read_file(dir_.file("news.log"));
  }
  // Writes admin.dat dated t.
  void accounts(const std::string &text, time_t t = 1700000000) {
    // Writing the file sets its time to now, so the date has to be set after the write. Calls that
    // leave t out give the same date, and a test that wants a reload must pass another t or clear
    // the accounts.
    ASSERT_TRUE(zn_test::write_file("admin.dat", text));
    set_mtime("admin.dat", t);
  }
  // Goes through the whole sign-in check, including the guess count: a refused pair is counted
  // against the address, and an accepted one resets it.
  bool check(const char *user, const char *password, const char *address = "10.0.0.1") {
    return webio_admin_check(user, password, "zarvonews", address) == 1;
  }
  // Constructed before SetUp and destroyed after TearDown, so the log inside it is closed before
  // the directory object goes.
  zn_test::TempDir dir_;
};

TEST_F(WebAuth, AccountLinesAndCodeForms) {
  // "zz:" and 996 letters make 999 characters, so "eve:" starts at offset 999. A reader that takes
  // lines in pieces of 999 would see the second piece as a well-formed line for eve, with a code
  // that fits "evepw".
  std::string long_line = "zz:" + std::string(996, 'A') + "eve:" + old_code("evepw", "ev") + "\n";
  ASSERT_EQ(999u, long_line.find("eve:"));
  // One admin.dat, one attempt and its outcome. The wrong-password cases reuse the file text of a
  // passing case, so a refusal there comes from the password and not from a line that could not be
  // read.
  struct Case {
    const char *what;
    std::string file;
    const char *user, *password;
    bool ok;
  } cases[] = {
      {"the strong form", "alice:" + strong("s3cret") + "\n", "alice", "s3cret", true},
      {"the strong form, wrong password", "alice:" + strong("s3cret") + "\n", "alice", "s3cre", false},
      {"the old code", "bob:" + old_code("hunter2", "ab") + "\n", "bob", "hunter2", true},
      {"the old code, wrong password", "bob:" + old_code("hunter2", "ab") + "\n", "bob", "hunter3", false},
      {"a salted digest", "carol:" + ssha("pw one") + "\n", "carol", "pw one", true},
      {"a salted digest, wrong password", "carol:" + ssha("pw one") + "\n", "carol", "pw two", false},
      {"CR LF line ends", "dan:" + old_code("x1", "zz") + "\r\nerin:" + strong("y2") + "\r\n", "erin", "y2", true},
      {"leading colons are skipped", "::frank:" + old_code("f", "fr") + "\n", "frank", "f", true},
      {"a second colon ends the code", "gina:" + strong("g") + ":whatever\n", "gina", "g", true},
      {"the last line has no line end", "hal:" + strong("h"), "hal", "h", true},
      {"names compare with case", "Ivan:" + strong("i") + "\n", "ivan", "i", false},
      {"the later line wins", "jo:" + strong("old") + "\njo:" + strong("new") + "\n", "jo", "new", true},
      {"the earlier line is gone", "jo:" + strong("old") + "\njo:" + strong("new") + "\n", "jo", "old", false},
      {"a line without a code", "kim:\n", "kim", "", false},
      {"an empty password never matches an old code", "lee:" + old_code("", "le") + "\n", "lee", "", false},
      {"an empty password never matches", "lee:" + strong("") + "\n", "lee", "", false},
      {"no such account", "alice:" + strong("s3cret") + "\n", "mallory", "s3cret", false},
      {"the rest of an over-long line is no account", long_line, "eve", "evepw", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one file date, so a changed time cannot trigger the reload. Clearing the
    // accounts makes the next check read the new file.
    webio_admin_clear();
    // The cases also share the address 10.0.0.1. Without this, the refusals of earlier cases would
    // add up against later ones.
    web_auth_guesses_clear();
    accounts(c.file);
    EXPECT_EQ(c.ok, check(c.user, c.password));
  }
}

TEST_F(WebAuth, OldCodesAreNamedOnceALoad) {
  accounts("old:" + old_code("a", "bc") + "\nnew:" + strong("b") + "\nsalted:" + ssha("c") + "\n");
  // Two sign-ins against one unchanged file: the first loads it, the second must not repeat the
  // messages about old codes.
  EXPECT_TRUE(check("new", "b"));
  EXPECT_TRUE(check("old", "a"));
  std::string text = log();
  EXPECT_NE(std::string::npos, text.find("account (old) has an old password code"));
  // The salted digest is reported together with the old code; of the three forms, the strong one
  // alone goes unmentioned.
  EXPECT_NE(std::string::npos, text.find("account (salted) has an old password code"));
  EXPECT_EQ(std::string::npos, text.find("account (new)"));
  size_t first = text.find("account (old)");
  // Searches again from one character past the first hit, so a second message for the same account
  // would be found.
  EXPECT_EQ(std::string::npos, text.find("account (old)", first + 1)) << "one line a load";
}

TEST_F(WebAuth, TheFileIsReadAgainWhenItsTimeChanges) {
  // Missing from the start: no message, every login fails.
  EXPECT_FALSE(check("alice", "one"));
  EXPECT_EQ(std::string::npos, log().find("Could not read")) << log();

  // The accounts are not cleared after the failed sign-in above, so the next check has to notice
  // by itself that a file has appeared.
  accounts("alice:" + strong("one") + "\nbob:" + strong("two") + "\n", 1700000000);
  EXPECT_TRUE(check("alice", "one"));
  EXPECT_TRUE(check("bob", "two"));

  // A new time: bob is removed, carol added.
  accounts("alice:" + strong("one") + "\ncarol:" + strong("three") + "\n", 1700000100);
  // The new file replaces the accounts as a set; they are not merged, or bob would still get in.
  EXPECT_FALSE(check("bob", "two"));
  EXPECT_TRUE(check("carol", "three"));

  // Removed later: the last good accounts stay, and the line says how to make the file again.
  ASSERT_EQ(0, unlink("admin.dat"));
  // Carol is proved here for the second time, now from the accounts held in memory, since there is
  // no file left to read.
  EXPECT_TRUE(check("carol", "three"));
  EXPECT_NE(std::string::npos,
            log().find("Could not read (admin.dat)(No such file or directory), use zarvonews -password to recreate"));

  // Unreadable later (a folder in its place): the same.
  ASSERT_EQ(0, mkdir("admin.dat", 0700));
  // A directory can be opened but not read as a file, so this reaches a different error from the
  // missing file. Alice comes from the accounts loaded before the unlink.
  EXPECT_TRUE(check("alice", "one"));
  EXPECT_NE(std::string::npos, log().find("Could not read (admin.dat)(Is a directory)"));
  ASSERT_EQ(0, rmdir("admin.dat"));
  // Once a readable file with a new date is back, it takes over from the kept accounts: dora is
  // let in and alice is gone.
  accounts("dora:" + strong("four") + "\n", 1700000200);
  EXPECT_TRUE(check("dora", "four"));
  EXPECT_FALSE(check("alice", "one"));
}

// The second identical sign-in may be answered from memory. The checks after it make sure that
// this memory covers neither a password differing in one letter's case, nor another user, nor a
// later file.
TEST_F(WebAuth, AProvedSignInIsKnownAgainOnlyForTheSameFile) {
  accounts("admin:" + strong("first") + "\n", 1700000000);
  EXPECT_TRUE(check("admin", "first"));
  EXPECT_TRUE(check("admin", "first"));
  EXPECT_FALSE(check("admin", "firsT"));
  EXPECT_FALSE(check("other", "first"));
  accounts("admin:" + strong("second") + "\n", 1700000100);
  EXPECT_FALSE(check("admin", "first")) << "a new file forgets what was proved";
  EXPECT_TRUE(check("admin", "second"));
  EXPECT_TRUE(check("admin", "second"));
}

TEST_F(WebAuth, GuessesCountPerAddress) {
  // A fast code: the counting is under test here, not the hash.
  accounts("admin:" + ssha("right") + "\n");
  // The same wrong pair counts once; ten different ones count ten.
  for (int i = 0; i < 10; i++) EXPECT_FALSE(check("admin", "wrong", "10.0.0.1"));
  // Ten tries with one wrong pair leave a count of 1, so a browser that keeps sending a stale
  // password does not lock its address out.
  EXPECT_EQ(1, web_auth_guess_count("10.0.0.1"));
  for (int i = 0; i < 10; i++) EXPECT_FALSE(check("admin", ("wrong" + std::to_string(i)).c_str(), "10.0.0.2"));
  EXPECT_EQ(10, web_auth_guess_count("10.0.0.2"));
  // A right one counts too, and then resets the address.
  EXPECT_EQ(11, web_auth_guess_note("10.0.0.2", "admin", "right"));
  // Noting the same pair again leaves the count at 11, for a right password as for a wrong one.
  EXPECT_EQ(11, web_auth_guess_note("10.0.0.2", "admin", "right"));
  EXPECT_TRUE(check("admin", "right", "10.0.0.2"));
  EXPECT_EQ(0, web_auth_guess_count("10.0.0.2"));
  EXPECT_EQ(0, web_auth_guess_count("10.0.0.3"));
  // A count older than its life starts again.
  g_now += WEB_AUTH_GUESS_LIFE + 1;
  EXPECT_EQ(0, web_auth_guess_count("10.0.0.1"));
  EXPECT_EQ(1, web_auth_guess_note("10.0.0.1", "admin", "other"));
}

TEST_F(WebAuth, FortyFiveGuessesLockTheAddressOutForTwelveHours) {
  // A fast code: the counting is under test here, not the hash.
  accounts("admin:" + ssha("right") + "\n");
  tcp_channel link{};
  // The channel starts as zeroes and the copy is limited to one less than the field, so the
  // address stays terminated.
  lib_ncpy(link.peer_ip, "10.1.2.3", (int)sizeof link.peer_ip - 1);
  web_context *w = web_context_new();
  w->link = &link;
  // Builds the Authorization value a browser would send. Base64 makes 4 characters of 3 bytes, so
  // 400 is ample for these short pairs.
  auto basic = [](const std::string &user, const std::string &password) {
    std::string plain = user + ":" + password;
    char out[400];
    b64_encode((const unsigned char *)plain.data(), (int)plain.size(), out, sizeof out);
    return std::string("Basic ") + out;
  };
  // The passwords run from bad0 to bad44. They must differ, because a repeated pair would not
  // raise the count.
  for (int i = 0; i < WEB_AUTH_REFUSE; i++) EXPECT_EQ(0, web_auth(w, basic("admin", "bad" + std::to_string(i)).c_str()));
  EXPECT_EQ(WEB_AUTH_REFUSE, web_auth_guess_count("10.1.2.3"));
  // At the limit even the right password is refused, and the refusal does not reset the count.
  EXPECT_EQ(0, web_auth(w, basic("admin", "right").c_str()));
  EXPECT_EQ(0, w->authorised);
  EXPECT_NE(std::string::npos, log().find("WARNING: web_auth (10.1.2.3) too many guesses (45) at password"));
  EXPECT_NE(std::string::npos, log().find("web_auth bad login from (10.1.2.3)"));
  // The age of the first guess is now exactly 43,200 s, which still counts as locked out; the lock
  // ends when the age is greater than the life.
  g_now += WEB_AUTH_GUESS_LIFE;
  EXPECT_EQ(0, web_auth(w, basic("admin", "right").c_str())) << "still within 43,200 s of the first guess";
  g_now += 1;
  // The sign-in attempts made during the lockout did not extend it, since one second past the
  // first guess's life the address is let in.
  EXPECT_EQ(1, web_auth(w, basic("admin", "right").c_str()));
  EXPECT_EQ(1, w->authorised);
  EXPECT_EQ(0, web_auth_guess_count("10.1.2.3"));
  // The channel is a local of this test, so the context must not hold it when it is freed.
  w->link = nullptr;
  web_context_free(&w);
}

TEST_F(WebAuth, AFullTableDropsTheLeastRecentlyUsedAddressThatIsNotLockedOut) {
  // The locked-out address is entered first, which makes it the oldest in the table. Going by age
  // alone, it would be the one to drop.
  for (int i = 0; i < WEB_AUTH_REFUSE; i++) web_auth_guess_note("10.9.9.9", "u", std::to_string(i).c_str());
  // Spreads the number over the last two parts so that each address is distinct: 300 gives
  // 10.8.1.44.
  auto address = [](int i) { return "10.8." + std::to_string(i / 256) + "." + std::to_string(i % 256); };
  // With the locked-out address these 1,999 fill the table exactly, so the next new address needs
  // a place.
  for (int i = 0; i < WEB_AUTH_GUESS_MAX - 1; i++) web_auth_guess_note(address(i).c_str(), "u", "p");
  // Reading a count is no use of the address: address 0 is looked up here and is still the one
  // dropped below.
  EXPECT_EQ(1, web_auth_guess_count(address(0).c_str()));
  web_auth_guess_note("10.7.7.7", "u", "p");  // the 2,001st address
  EXPECT_EQ(WEB_AUTH_REFUSE, web_auth_guess_count("10.9.9.9")) << "the locked-out address stays";
  EXPECT_EQ(0, web_auth_guess_count(address(0).c_str())) << "the least recently used one went";
  EXPECT_EQ(1, web_auth_guess_count(address(1).c_str())) << "only one went";
  EXPECT_EQ(1, web_auth_guess_count(address(WEB_AUTH_GUESS_MAX - 2).c_str()));
  EXPECT_EQ(1, web_auth_guess_count("10.7.7.7"));
}

TEST_F(WebAuth, TheLocalhostFlagAndTheHeader) {
  accounts("admin:" + strong("right") + "\n");
  struct Case {
    const char *what;
    int flag;
    const char *address;
    const char *authorization;  // user:password, or none
    int authorised;
    int counted;
  } cases[] = {
      {"127.0.0.1 without credentials, flag on", 1, "127.0.0.1", nullptr, 1, 0},
      {"127.0.0.1 with wrong ones, flag on: allowed, counted", 1, "127.0.0.1", "admin:bad", 1, 1},
      {"127.0.0.1, flag off", 0, "127.0.0.1", nullptr, 0, 0},
      {"127.0.0.2, flag on", 1, "127.0.0.2", nullptr, 0, 0},
      {"127.0.0.2, right password", 1, "127.0.0.2", "admin:right", 1, 0},
      {"wrong password", 0, "10.0.0.5", "admin:bad", 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    web_auth_guesses_clear();
    web_set_localhost_admin(c.flag);
    tcp_channel link{};
    lib_ncpy(link.peer_ip, c.address, (int)sizeof link.peer_ip - 1);
    web_context *w = web_context_new();
    w->link = &link;
    // The cases go in as a full request, so the header has to be found by the parser. Its name is
    // in lower case, as header names compare without case.
    std::string head = "GET / HTTP/1.0\r\n";
    if (c.authorization) {
      char out[400];
      b64_encode((const unsigned char *)c.authorization, (int)strlen(c.authorization), out, sizeof out);
      head += std::string("authorization: Basic ") + out + "\r\n";
    }
    head += "\r\n";
    ASSERT_EQ(1, web_request_parse(w, head.c_str(), (int)head.size()));
    EXPECT_EQ(c.authorised, web_authorised(w));
    EXPECT_EQ(c.counted, web_auth_guess_count(c.address));
    w->link = nullptr;
    web_context_free(&w);
  }
}

TEST_F(WebAuth, BasicValues) {
  tcp_channel link{};
  lib_ncpy(link.peer_ip, "10.2.2.2", (int)sizeof link.peer_ip - 1);
  web_context *w = web_context_new();
  w->link = &link;
  // The buffers are shared by the cases. The refused values come after "u" and "a:b", so the
  // decoder must blank both outputs on failure for the empty strings to match.
  char user[WEB_TEXT], password[WEB_TEXT];
  // The value is split at its first colon, so "a:b" stays whole as a password. The over-long case
  // has 6 characters of "Basic " and 195 more, 201 in all, one above the limit of 200.
  struct Case {
    const char *what;
    std::string value;
    int ok;
    const char *user, *password, *logged;
  } cases[] = {
      {"user and password", "Basic dXNlcjpwYXNz", 1, "user", "pass", nullptr},
      {"no colon: an empty password", "Basic dXNlcg==", 1, "user", "", nullptr},
      {"a colon in the password", "Basic dTphOmI=", 1, "u", "a:b", nullptr},
      {"another scheme", "Bearer dXNlcjpwYXNz", 0, "", "", "web_auth no basic method (10.2.2.2)"},
      {"longer than 200 from Basic on", "Basic " + std::string(195, 'A'), 0, "", "", "web_auth line too long (10.2.2.2)"},
      {"not base64", "Basic !!!!", 0, "", "", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.ok, web_auth_decode_basic(w, c.value.c_str(), user, password, WEB_TEXT));
    EXPECT_STREQ(c.user, user);
    EXPECT_STREQ(c.password, password);
    // The log keeps growing over the cases, but the two expected messages differ, so one case
    // cannot pass on the other's line.
    if (c.logged) {
      EXPECT_NE(std::string::npos, log().find(c.logged));
    }
  }
  // The value itself never reaches the log.
  EXPECT_EQ(std::string::npos, log().find("dXNlcjpwYXNz"));
  w->link = nullptr;
  web_context_free(&w);
}

using zn_test::take;

TEST_F(WebAuth, TheAnswer401) {
  char host[200];
  // The host name is part of the realm, so the expected header is built from the name of the
  // machine the test runs on.
  tcp_hostname(host);
  const std::string pieces[] = {
      "<HTML>\r\n<HEAD></HEAD>\r\n<BODY>\r\n",
      "<H3>Welcome to ",
      "zarvonews",
      " Manager CGI, to set the password create a SHELL/DOS prompt and type in:<BR><BR>\r\n",
      "<PRE>  ",
      "zarvonews",
      " -password<BR></PRE></H3>\r\n",
      "<P>If you do not get the login username/Password prompt, in IE go to Menu Tools, ",
      "Security, click Internet Icon, click \"Custom level\" Scroll to bottom of list, ",
      "User Authentication - Logon - Choose \"Prompt for user name and password\", click on Ok's.</P>\r\n",
      "</BODY></HTML>\r\n",
  };
  // The quiet page is the first and last piece, the bare frame; the full page is the eleven pieces
  // in order.
  std::string full, quiet = pieces[0] + pieces[10];
  for (const std::string &p : pieces) full += p;
  std::string long_line(1500, 'x');
  // Body is what the client must get. A needauth.htm is sent line by line with CR LF ends, also
  // after a last line that had none. An empty body marks the long-line case, which the loop fills
  // in.
  struct Case {
    const char *what;
    const char *page;  // needauth.htm, or none
    int quiet;
    std::string body;
  } cases[] = {
      {"built-in page", nullptr, 0, full},
      {"built-in page, quiet", nullptr, 1, quiet},
      {"needauth.htm with LF and CR LF lines", "<html>\nline two\r\n<b>three</b>", 0,
       "<html>\r\nline two\r\n<b>three</b>\r\n"},
      {"needauth.htm, quiet changes nothing", "<p>x</p>\n", 1, "<p>x</p>\r\n"},
      {"a line longer than 999 characters", nullptr, 0, ""},
  };
  cases[4].page = nullptr;
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the file of the case before, so the built-in page is not replaced by it. The result
    // is ignored, as there may be no file.
    unlink("needauth.htm");
    if (c.page) {
      ASSERT_TRUE(zn_test::write_file("needauth.htm", c.page));
    }
    if (c.body.empty()) {
      ASSERT_TRUE(zn_test::write_file("needauth.htm", long_line + "\n"));
      // The 1,500 characters come out as a line of 999 and one of 501, each with CR LF: 1,504
      // bytes, which Content-Length must match.
      c.body = long_line.substr(0, 999) + "\r\n" + long_line.substr(999) + "\r\n";
    }
    web_context *w = web_context_new();
    std::string out;
    web_output_redirect(w, take, &out);
    EXPECT_EQ(1, web_auth_page(w, "zarvonews", c.quiet));
    std::string head = "HTTP/1.0 401 Unauthorized\r\nServer: Melvane\r\nMIME-version: 1.0\r\nContent-type: text/html\r\n"
                       "Content-Length: " + std::to_string(c.body.size()) +
                       "\r\nWWW-Authenticate: Basic realm=\"zarvonews." + host + "\"\r\nDate: ";
    // The answer is compared byte for byte up to "Date: ". It has to stop the test on failure,
    // because the checks below cut the output at this length.
    ASSERT_EQ(head, out.substr(0, head.size()));
    size_t end = out.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, end);
    // The date changes from run to run, so its value is not compared; it must sit between the
    // fixed part and the blank line.
    EXPECT_NE(std::string::npos, out.substr(head.size(), end - head.size()).find(" GMT"));
    EXPECT_EQ(c.body, out.substr(end + 4));
    web_context_free(&w);
  }
}

}  // namespace
