// The web reader's requests, run in this process against the built server: every command reads
// through a real loopback NNTP link to it (greeting, control "realip", AUTHINFO as the user), the
// sign-in is checked by a real AUTHINFO against its ombrixauth users, and the pages come from the
// shipped templates. Requests are parsed by the web core and answered into a buffer; the second
// half drives the built server's own reader listener with curl and headless Chromium.
#include <gd.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/webio.h"
#include "news/news.h"
#include "news/store/group.h"
#include "news/web/lumbrin.h"
#include "news/web/lumbrin_images.h"
#include "news/web/lumbrin_item.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"
#include "runtime/verify.h"
#include "tests/news/mail_test_util.h"
#include "tests/news/nntp_test_util.h"
#include "tests/news/read_fixture.h"
#include "tests/news/tarnil_test_util.h"
#include "tests/support/zn_small_disk.h"
#include "tests/support/zn_settings.h"

namespace {

using nntp_test::Client;
using zn_read_test::ReadHome;

// Home of the in-process fixture: a temporary folder with a built server running on it.
// SetUpTestSuite creates it and TearDownTestSuite deletes it and sets it back to null, so each
// suite derived from Lumbrin gets a home of its own. Helpers such as post, login_by_authinfo and
// article_by_subject take their default port from it, so outside that span they need an explicit
// port or must not be called.
ReadHome *g_home = nullptr;
// SetUp reads the key again from tarnil.key before each test, so a test that spoils it cannot
// disturb the next one. groups_on_both sends the same value as the password of its newgroup
// commands.
std::string g_key = "";          // the control key the reader sends (a test may spoil it)
// The visitor address that the plug reports for in-process requests. It lies in a range reserved
// for documentation, so no real host has it, and the posting tests look for it in the X-Newsposter
// header.
std::string g_peer = "192.0.2.7";

// Subject of test article i, with i from 0 to 7 and no range check. The order carries meaning: 0
// to 2 are one thread whose replies differ in case and spacing of "Re:", 3 and 4 are two parts of
// a series of three, 5 is an encoded word that decodes to text with markup in it, and 6 and 7 are
// single articles whose place differs between the date order and the subject order.
std::string subject_of(int i) {
  const char *s[] = {"Some text", "Re: Some text", "re:  Some text", "pics (1/3)", "pics (2/3)",
                     "=?UTF-8?Q?Caf=C3=A9_=3Cb=3E?=", "Zebra news", "Alpha news"};
  return s[i];
}

// Installed as the home's more_fill hook, so it runs inside fill(), before the server starts. It
// creates the groups in the store of the test process and feeds articles straight into it, without
// NNTP. The first group or article that fails makes it return false, which fails the suite's
// set-up.
bool fill_reader_groups() {
  int gid = -1;
  if (group_create("lbr.test", 0, &gid, "reader test") != 1) return false;
  if (group_create("lbr.big", 0, &gid, "reader test") != 1) return false;
  for (int i = 0; i < 8; i++) {
    std::string mid = "<lbr" + std::to_string(i) + "@fix.test>";
    // The last digit of the seconds is i, so the dates run from 10:20:30 to 10:20:37 and sorting
    // by date equals sorting by i. This holds for a single digit, which is one reason the loop
    // stops at 8. The body carries an ampersand and angle brackets so that pages and feeds must
    // encode it.
    std::string text = "Path: fixture.test!not-for-mail\r\nFrom: \"Poster " + std::to_string(i) +
                       "\" <p" + std::to_string(i) + "@fix.test>\r\nNewsgroups: lbr.test\r\nSubject: " + subject_of(i) +
                       "\r\nDate: Tue, 13 Dec 2005 10:20:3" + std::to_string(i) + " +0000\r\nMessage-ID: " + mid +
                       "\r\n\r\nBody of article " + std::to_string(i) + " & <more>.\r\n";
    if (zn_item_test::feed(text).failed) return false;
  }
  // The second group holds one article of about 30,000 bytes. The feed test uses it to see that an
  // article this large is described by its subject and not by its text.
  std::string big(30000, 'x');
  // A line feed replaces the character at 70, 142, 214 and so on, which gives lines of 70 or 71
  // letters. The next loop turns each line feed into CRLF, the line end an article needs.
  for (size_t i = 70; i < big.size(); i += 72) big[i] = '\n';
  std::string body;
  for (char c : big) body += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string text = "Path: fixture.test!not-for-mail\r\nFrom: big@fix.test\r\nNewsgroups: lbr.big\r\nSubject: A big one\r\n"
                     "Date: Tue, 13 Dec 2005 10:20:30 +0000\r\nMessage-ID: <big1@fix.test>\r\n\r\n" + body + "\r\n";
  return !zn_item_test::feed(text).failed;
}

// A real AUTHINFO against the server: the sign-in check the NNTP session gives the reader.
int login_by_authinfo(mlink *, const char *, const char *user, const char *pass, char *reason, int size) {
  // A fresh connection per attempt: greeting, AUTHINFO USER, AUTHINFO PASS, with one reply read
  // after each step so that the last one read belongs to the password. A reply starting with 281
  // means accepted and gives 1; everything else gives 0.
  Client c;
  if (!c.connect_to("127.0.0.1", g_home->port)) return 0;
  c.line_or_empty();
  c.send(std::string("AUTHINFO USER ") + user + "\r\n");
  c.line_or_empty();
  c.send(std::string("AUTHINFO PASS ") + pass + "\r\n");
  std::string reply = c.line_or_empty();
  if (reply.rfind("281", 0) == 0) return 1;
  // The server's own refusal line becomes the reason the sign-in page can show. snprintf cuts it
  // to the caller's size and keeps the terminating zero.
  snprintf(reason, (size_t)size, "%s", reply.c_str());
  return 0;
}

// Makes groups in this process's table and on the server: the reader takes names and counts from
// the table of the process it runs in and asks the server what the user may read.
bool groups_on_both(const std::vector<std::string> &names) {
  // The local group is created first and the matching control command is collected as text, so the
  // server gets all names over one connection. Any group_create that does not return 1 ends the
  // helper before anything is sent.
  std::string lines;
  for (const std::string &n : names) {
    int gid = -1;
    if (group_create(n.c_str(), 0, &gid, "test") != 1) return false;
    lines += "tarnil " + g_key + " newgroup " + n + "\r\n";
  }
  Client c;
  if (!c.connect_to("127.0.0.1", g_home->port)) return false;
  c.line_or_empty();
  // The closing QUIT makes the server end the connection after its last reply, so reading the rest
  // gathers every answer at once. That matters for the 2,100 groups of the search test, where a
  // round trip per name would be slow.
  c.send(lines + "QUIT\r\n");
  std::string all = c.rest(120000);
  size_t made = 0;
  // Each group made is answered with a text holding "Created (", so counting these gives the
  // number of successes. Stepping at by one after a hit makes the next find start behind it. The
  // count must equal the number of names, otherwise the first 500 characters of the replies are
  // shown.
  for (size_t at = 0; (at = all.find("Created (", at)) != std::string::npos; at++) made++;
  EXPECT_EQ(names.size(), made) << all.substr(0, 500);
  return made == names.size();
}

// Context of the request being answered. The plug's web callback hands it to the reader, so it
// must be set before lumbrin_request and it is cleared again once the context is freed. It is a
// plain global without a lock: in-process requests run one at a time.
web_context *g_w = nullptr;
// Where collect appends the answer. It points at the text of a Reply that is local to the request
// function, so it is meaningful only while that request runs.
std::string *g_out = nullptr;
// Output callback given to web_output_redirect. Everything the reader writes, headers included, is
// appended in order, and returning len reports the whole piece as taken.
int collect(void *, const char *bytes, int len) {
  g_out->append(bytes, (size_t)len);
  return len;
}

// One complete answer: status line, headers and body in text. has() searches all of it, so a match
// may come from a header as well as from the page, while body() leaves out everything up to the
// first blank line. The min in body() keeps the start of substr within the text, so it does not
// throw.
struct Reply {
  std::string text;
  std::map<std::string, std::string> cookies;  // set by this reply
  bool has(const std::string &s) const { return text.find(s) != std::string::npos; }
  std::string body() const { return text.substr(std::min(text.size(), text.find("\r\n\r\n") + 4)); }
};

// The server, its store and its files are made once for the suite, while settings, the plug and
// the cookie jar are made for each test. Groups, sessions, posts and files left by one test are
// therefore still there for the next, which is why many tests compare counts before and after or
// look for names of their own.
class Lumbrin : public ::testing::Test {
 protected:
  // Order matters here: more_fill is set before fill() calls it, and users.dat is written before
  // the server starts its ombrixauth process, so the sign-in has users from the beginning. A
  // failed ASSERT leaves this function at once and gtest then reports the suite as failed.
  static void SetUpTestSuite() {
    verify_init();
    g_home = new ReadHome;
    g_home->more_fill = fill_reader_groups;
    ASSERT_TRUE(g_home->fill());
    // One user for the sign-in tests: the part before the first colon is the full name with its
    // domain, the next part is the password. Tests sign in with the short name "reader" and expect
    // the page to welcome the full one.
    ASSERT_TRUE(zn_test::write_file(g_home->file("users.dat"), "reader@fixture.test:r3ad3r:1:2:3:news\n"));
    std::string extra = "\tg_authent_process \"" + zn_test::built_program("ombrixauth") + "\"\n\tg_authent_number 1\n";
    // The two access rules on which the permission tests rest: a connection that has not signed in
    // may use every group except fix.secret, a signed-in one may use them all. Both may post.
    ASSERT_TRUE(g_home->start(extra, "\tusergroup name=notloggedin ip=* groups=\"*,!fix.secret\" post=*\n"
                                     "\tusergroup name=loggedin groups=* post=*\n"))
        << g_home->output();
    std::filesystem::create_directories(g_home->file("lumbrin"));
    // The shipped templates are copied into the home, where the reader in this process looks for
    // them. Working on copies lets tests write in the home without touching the source tree.
    for (auto &e : std::filesystem::directory_iterator(std::string(ZN_SOURCE_DIR) + "/data/lumbrin"))
      std::filesystem::copy_file(e.path(), g_home->file("lumbrin/" + e.path().filename().string()),
                                 std::filesystem::copy_options::overwrite_existing);
  }
  static void TearDownTestSuite() {
    delete g_home;
    g_home = nullptr;
  }

  // Rebuilds the process-wide state for each test: default settings, the home path, the control
  // key and the plug. Each test thus starts from the same configuration even if the one before
  // called settings() or changed g_key.
  void SetUp() override {
    mutex_init();
    ini_ = g_home->file("reader.ini");
    zn_settings::up(ini_);
    settings("");
    news_set_home(g_home->file("").c_str());
    g_key = zn_test::read_file(g_home->file("tarnil.key"));
    // Cuts the key at its first line end, or leaves it whole when there is none. A line end kept
    // in the key would split the control command it is put into over two lines.
    g_key.resize(g_key.find_first_of("\r\n") == std::string::npos ? g_key.size() : g_key.find_first_of("\r\n"));
    // The callbacks are lambdas without captures because the plug takes plain function pointers.
    // That is why the values they need live in the globals g_w, g_peer and g_key rather than in
    // members of the fixture.
    lbr_plug plug{};
    plug.web = [](mlink *) { return g_w; };
    plug.peer_addr = [](mlink *) { return g_peer.c_str(); };
    plug.local_addr = [](mlink *) { return "127.0.0.1"; };
    plug.login = login_by_authinfo;
    // Reads g_key at the moment of the call, not at set-up, so LinkFailuresNameTheirReason can
    // spoil the key afterwards and the next request already sends the wrong one.
    plug.control_key = [](char *out, int size) {
      snprintf(out, (size_t)size, "%s", g_key.c_str());
      return 1;
    };
    lumbrin_plug_set(&plug);
  }
  // Undoes SetUp with the plug first, so nothing can be answered through it while the settings and
  // the home path go away.
  void TearDown() override {
    lumbrin_plug_set(nullptr);
    zn_settings::down();
    news_set_home("");
  }

  // Writes and loads a whole new configuration; nothing of an earlier call remains, so
  // settings("") brings the defaults back. extra is placed inside global_settings, ahead of the
  // vdomain line, hence the leading tab in the callers' lines. A port of 0 means the home's own
  // server; another value sends the reader's link elsewhere. The ASSERT leaves only this method,
  // so the calling test runs on.
  void settings(const std::string &extra, int nntp_port = 0) {
    ASSERT_TRUE(zn_settings::load(ini_, "global_settings\n\tg_home \"" + g_home->file("") + "\"\n\tg_nntp_port \"127.0.0.1:" +
                                            std::to_string(nntp_port ? nntp_port : g_home->port) + "\"\n" + extra +
                                            "vdomain name=\"fixture.test\"\n"));
  }

  // One GET with the jar's cookies; cookies the reply sets go into the jar.
  Reply get(const std::string &target) {
    std::string cookie;
    // Joins the jar as a browser would, for instance "a=1; b=2". The map keeps the names sorted,
    // and an empty jar sends no Cookie header at all, which is how a test plays a first-time
    // visitor.
    for (auto &[n, v] : jar_) cookie += (cookie.empty() ? "" : "; ") + n + "=" + v;
    std::string head = "GET " + target + " HTTP/1.0\r\nHost: reader.test\r\n" +
                       (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") + "\r\n";
    web_context *w = web_context_new();
    Reply r;
    // The globals and the redirect have to be in place before lumbrin_request, since the reader
    // fetches its context through the plug and writes its answer through collect. The null
    // argument is the session link, which the test's plug callbacks ignore.
    g_w = w;
    g_out = &r.text;
    web_output_redirect(w, collect, nullptr);
    // The text is one complete request, so the parser must report it as finished with 1. The
    // reader then works from the parsed context alone, with no socket to the visitor.
    EXPECT_EQ(1, web_request_parse(w, head.c_str(), (int)head.size()));
    lumbrin_request(nullptr);
    web_context_free(&w);
    g_w = nullptr;
    // "Set-Cookie: " has 12 characters, so the name runs from at + 12 to the equals sign and the
    // value from there to the semicolon. Attributes such as the expiry are ignored: a cookie the
    // reader drops stays in the jar with the value it was given, for example DELETED. When a name
    // is set twice, the later value wins.
    for (size_t at = 0; (at = r.text.find("Set-Cookie: ", at)) != std::string::npos; at++) {
      size_t eq = r.text.find('=', at), semi = r.text.find(';', at);
      std::string name = r.text.substr(at + 12, eq - at - 12), value = r.text.substr(eq + 1, semi - eq - 1);
      r.cookies[name] = value;
      jar_[name] = value;
    }
    return r;
  }
  // Takes the session number from the hidden form field of a page. The searched text is 18
  // characters long, so the value starts 18 after the hit and ends at the next quote. A page
  // without the field gives an empty string, which callers check before they build a link from it.
  static std::string sid_of(const Reply &r) {
    size_t at = r.text.find("name=\"sid\" value=\"");
    if (at == std::string::npos) return "";
    at += 18;
    return r.text.substr(at, r.text.find('"', at) - at);
  }

  // Path of the settings file that settings() writes and loads.
  std::string ini_;
  // The cookies of one browser. gtest builds a new fixture object for each test, so it starts
  // empty; clearing it inside a test turns the next request into that of a stranger.
  std::map<std::string, std::string> jar_;
};

TEST_F(Lumbrin, AnAnonymousVisitorGetsACookieASessionAndTheFoldedGroup) {
  Reply r = get("/lumbrin?cmd=list&group=lbr.test");
  ASSERT_EQ(1u, r.cookies.count("lumbrin")) << r.text;
  // The visitor's name is also the name of its folder, so it is kept to find the settings file
  // further down.
  const std::string name = r.cookies["lumbrin"];
  EXPECT_EQ(16u + 7u, name.size()) << name;  // 64 random bits in hex, then "_cookie"
  EXPECT_TRUE(r.has("Referrer-Policy: same-origin"));
  std::string body = r.body();
  // One row for the thread (3 lines), one for the series with the cross, the encoded subject decoded
  // and escaped, and the sorts by date (newest first).
  EXPECT_NE(std::string::npos, body.find(">3 </td>")) << body;
  // Two of the three parts were fed, so the row shows 2/3 and the cross that marks an incomplete
  // series.
  EXPECT_NE(std::string::npos, body.find("2/3 <img src=\"/lbrcross.gif\" width=\"15\" height=\"10\""));
  EXPECT_NE(std::string::npos, body.find("Caf&#233; &lt;b&gt;</a>")) << body;
  EXPECT_EQ(std::string::npos, body.find("=?UTF-8"));
  EXPECT_EQ(std::string::npos, body.find("<b>\n")) << "a subject reaches the page escaped";
  // Alpha news is dated one second after Zebra news, so the default order, newest first, puts it
  // ahead.
  EXPECT_LT(body.find("Alpha news"), body.find("Zebra news"));
  const std::string sid = sid_of(r);
  ASSERT_FALSE(sid.empty());
  // The same browser finds its session again through the cookie alone.
  Reply again = get("/lumbrin?cmd=list&group=lbr.test&sort=subject");
  EXPECT_EQ(sid, sid_of(again));
  EXPECT_LT(again.body().find("Alpha news"), again.body().find("Zebra news"));
  // This is the check that tells the two orders apart: by date "Some text" is the oldest row and
  // comes after "Zebra news", by subject it comes before it.
  EXPECT_LT(again.body().find("Some text"), again.body().find("Zebra news"));
  // The sort is remembered in the visitor's settings.
  Reply third = get("/lumbrin?cmd=list&group=lbr.test");
  EXPECT_LT(third.body().find("Alpha news"), third.body().find("Some text"));
  // A visitor's settings lie under lbrdata in a folder named by the first two characters of the
  // name, then the name itself: a visitor ab12..._cookie is kept in
  // lbrdata/ab/ab12..._cookie/lbruser.dat.
  std::string settings = zn_test::read_file(g_home->file("lbrdata/" + name.substr(0, 2) + "/" + name + "/lbruser.dat"));
  EXPECT_NE(std::string::npos, settings.find("sort subject")) << settings;
  EXPECT_NE(std::string::npos, settings.find("group_0 lbr.test")) << settings;
  EXPECT_NE(std::string::npos, settings.find("lbr.test/today ")) << settings;
  // A visit that changes no setting leaves the file as it was (no rewrite, so the same inode).
  // A visit stamps the group's last-read second, so the two visits are taken within one second.
  std::string path = g_home->file("lbrdata/" + name.substr(0, 2) + "/" + name + "/lbruser.dat");
  struct stat before {}, after {};
  // At most 20 attempts. If the clock still shows the starting second after both visits, the stamp
  // they wrote was the same and the inode comparison below is meaningful; otherwise the pair is
  // taken again.
  for (int tries = 0; tries < 20; tries++) {
    time_t second = time(nullptr);
    get("/lumbrin?cmd=list&group=lbr.test");
    ASSERT_EQ(0, stat(path.c_str(), &before));
    get("/lumbrin?cmd=list&group=lbr.test");
    ASSERT_EQ(0, stat(path.c_str(), &after));
    if (time(nullptr) == second) break;
  }
  EXPECT_EQ(before.st_ino, after.st_ino) << zn_test::read_file(path);
  // The sign-in form offers no anonymous name to sign in with.
  Reply login = get("/lumbrin?cmd=login");
  EXPECT_TRUE(login.has("<input type=\"text\" name=\"user\" id=\"user\" value=\"\">")) << login.text;
}

// Follows one browser through a reader that demands a sign-in: no session number, an unknown one,
// a wrong password, the right one, then sign-out. The jar is carried along the whole way, so the
// order of the steps is part of the test.
TEST_F(Lumbrin, RequireLoginSessionNumbersAndCommands) {
  settings("\tg_lumbrin_require_login true\n");
  // A visitor without a session number just gets the form. No anonymous cookie is handed out and
  // nothing complains about a session, because none was named.
  Reply r = get("/lumbrin?cmd=list&group=lbr.test");
  EXPECT_TRUE(r.has("id=\"signin\"")) << r.text;
  EXPECT_EQ(0u, r.cookies.count("lumbrin"));
  EXPECT_FALSE(r.has("No Session-id match"));
  r = get("/lumbrin?cmd=list&group=lbr.test&sid=5");
  EXPECT_TRUE(r.has("No Session-id match, so login required sorry"));
  // A wrong password waits and shows the reason; the right one signs in.
  auto start = std::chrono::steady_clock::now();
  r = get("/lumbrin?cmd=do_login&user=reader&pass=wrong");
  // A wrong password has to take at least 200 milliseconds to answer, measured over the whole
  // request. The check is a lower bound only, so a slow machine cannot fail it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_TRUE(r.has("id=\"signin\""));
  r = get("/lumbrin?cmd=do_login&user=reader&pass=r3ad3r");
  EXPECT_TRUE(r.has("Welcome reader@fixture.test")) << r.text;
  // A sign-in without "remember" overwrites the remember-me cookie with the word DELETED, so an
  // older cookie of that name cannot sign the browser in later.
  // RememberMeSealsThePasswordAndChecksTheId tries that very value.
  EXPECT_EQ("DELETED", r.cookies["lumbrin_cookie"]);
  std::string sid = sid_of(r);
  ASSERT_FALSE(sid.empty());
  // Unknown commands, pressed buttons before "cmd", and a row of a later page.
  r = get("/lumbrin?cmd=nosuch&sid=" + sid);
  EXPECT_TRUE(r.has("Command not found"));
  // Both cmd=list and images=1 are sent, as when the pictures button of a list page is pressed.
  // The button decides, so the title must be that of the pictures view.
  r = get("/lumbrin?cmd=list&group=lbr.test&images=1&sid=" + sid);
  EXPECT_TRUE(r.has("<h2 id=\"title\">Pictures in lbr.test</h2>")) << r.text;
  // Sign-out removes the session; its number then finds nothing.
  r = get("/lumbrin?cmd=logout&sid=" + sid);
  EXPECT_TRUE(r.has("id=\"signin\""));
  r = get("/lumbrin?cmd=list&group=lbr.test&sid=" + sid);
  EXPECT_TRUE(r.has("No Session-id match"));
}

// Ages files by hand and runs the clean-up once. The limit is 7 * 86400 = 604,800 seconds: a file
// 60 seconds older than that goes and one 60 seconds younger stays. The names around it show that
// both the "confirm_" start and the ".tmp" ending, or ".tmp_new" for a file half written, are
// needed.
TEST_F(Lumbrin, TheCleanUpForgetsUnconfirmedSubscriptionsAfterSevenDays) {
  struct Case {
    const char *name;
    // Seconds by which the file's time is set back from now.
    long age;
    bool kept;
  } cases[] = {
      {"confirm_1.tmp", 7 * 86400 + 60, false},
      {"confirm_22.tmp", 7 * 86400 - 60, true},
      {"confirm_3.tmp", 0, true},
      {"confirm_4.dat", 30 * 86400, true},
      {"kept_confirm_5.tmp", 30 * 86400, true},
      // Left by a crash while the file was written.
      {"confirm_6.tmp_new", 7 * 86400 + 60, false},
      {"confirm_7.tmp_new", 0, true},
  };
  for (const Case &c : cases) {
    std::string path = g_home->file(c.name);
    ASSERT_TRUE(zn_test::write_file(path, "a@b.test\nlbr.test\n"));
    // utimes takes the access time first and the modification time second; both are set to the
    // same past moment.
    struct timeval times[2];
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= c.age;
    times[1] = times[0];
    ASSERT_EQ(0, utimes(path.c_str(), times));
  }
  ASSERT_EQ(1, lumbrin_cleanup());
  for (const Case &c : cases) {
    EXPECT_EQ(c.kept, std::filesystem::exists(g_home->file(c.name))) << c.name;
    // Removes what the clean-up kept, so these files do not turn up in later tests that share the
    // home.
    std::filesystem::remove(g_home->file(c.name));
  }
}

TEST_F(Lumbrin, TheVerificationImageIsAnsweredBeforeAnyIdentification) {
  // Neither the sign-in page nor an anonymous cookie and session: the image tag of a form asks it.
  for (const char *extra : {"", "\tg_lumbrin_require_login true\n"}) {
    settings(extra);
    // An empty jar makes each round a first visit, the case where an anonymous cookie and session
    // would otherwise be made. The session count is taken just before the request and must not
    // move.
    jar_.clear();
    int before = lbr_session_count();
    Reply r = get("/lumbrin?cmd=verify_image");
    EXPECT_FALSE(r.has("id=\"signin\"")) << extra << r.text;
    EXPECT_EQ(0u, r.cookies.count("lumbrin")) << extra << r.text;
    EXPECT_EQ(before, lbr_session_count()) << extra;
  }
}

// Runs the search and the tree under three conditions and checks two groups each time: fix.read,
// which all may read, must be there, and fix.secret only for the signed-in reader. Looking for the
// closing link tag after the name makes it a test for a listed link, not for the name somewhere in
// the page.
TEST_F(Lumbrin, TheGroupSearchAndTreeShowOnlyGroupsTheReaderMayRead) {
  // Whatever g_lumbrin_hideprot says: a group the user's session may not read is not there.
  struct Case {
    std::string settings, login;
    // Whether fix.secret should appear; this is expected only in the case that signs in.
    bool secret_listed;
  } cases[] = {
      {"", "", false},
      {"\tg_lumbrin_hideprot true\n", "", false},
      {"", "/lumbrin?cmd=do_login&user=reader&pass=r3ad3r", true},
  };
  for (const Case &c : cases) {
    settings(c.settings);
    jar_.clear();
    std::string sid;
    // The sign-in both fills the jar with the session's cookies and yields the number. Later
    // requests need the two together.
    if (!c.login.empty()) sid = "&sid=" + sid_of(get(c.login));
    Reply r = get("/lumbrin?cmd=group_find&group_find=fix." + sid);
    EXPECT_NE(std::string::npos, r.text.find(">fix.read</a>")) << c.settings << r.text;
    EXPECT_EQ(c.secret_listed, r.text.find(">fix.secret</a>") != std::string::npos) << c.settings << r.text;
    r = get("/lumbrin?cmd=tree&base=fix" + sid);
    EXPECT_NE(std::string::npos, r.text.find(">fix.read</a>")) << c.settings << r.text;
    EXPECT_EQ(c.secret_listed, r.text.find(">fix.secret</a>") != std::string::npos) << c.settings << r.text;
  }
}

// With counts growing by index, the expected rows can be worked out: the first 2,000 groups walked
// are 0000 to 1999, and the 200 largest of those are 1999 down to 1800. The groups 2000 to 2099
// are larger still, and their absence shows that the recording stopped before the sorting.
TEST_F(Lumbrin, TheGroupSearchRecordsTwoThousandAndShowsTwoHundredLargestFirst) {
  // 2,100 matching groups, each later one larger: the search records the first 2,000 it walks.
  std::vector<std::string> names;
  for (int i = 0; i < 2100; i++) {
    char name[64];
    // Four digits with leading zeros, so the names have one length and the expected first and last
    // row can be written out.
    snprintf(name, sizeof name, "lim.lang.%04d", i);
    names.push_back(name);
  }
  ASSERT_TRUE(groups_on_both(names));
  // A count is shown only within the group's range: the range holds it.
  for (int i = 0; i < 2100; i++) {
    // The figures are set only in the table of this process, since that is where the reader takes
    // counts from. Low 1, high i + 1 and count i + 1 agree with one another, so the shown count is
    // not cut down by the range.
    int gid = group_find(names[(size_t)i].c_str());
    group_set_low(gid, 1);
    group_set_high(gid, i + 1);
    group_set_count(gid, i + 1);
  }
  // The search word is in capitals while the group names are in small letters, so the match has to
  // ignore case.
  Reply r = get("/lumbrin?cmd=group_find&group_find=LANG");
  std::vector<std::string> shown;
  // Each found row carries a checkbox named "un_" plus the group, so matching those names counts
  // rows and gives their order at the same time.
  std::regex row("name=\"un_(lim\\.lang\\.[0-9]+)\"");
  for (auto it = std::sregex_iterator(r.text.begin(), r.text.end(), row); it != std::sregex_iterator(); ++it)
    shown.push_back((*it)[1].str());
  ASSERT_EQ(200u, shown.size()) << r.text.substr(0, 2000);
  EXPECT_EQ("lim.lang.1999", shown.front());
  EXPECT_EQ("lim.lang.1800", shown.back());
}

// Fills the subscription list past its limit and then adds one more. The settings file is read
// back after each step and compared slot by slot, because the page alone would not show which slot
// was taken over.
TEST_F(Lumbrin, AHundredSubscriptionsAreKeptAndTheNextOnlyTakesTheLastSlot) {
  std::vector<std::string> many;
  // 97 groups in all: many.0 to many.95 for the first step and many.200 for the second.
  many.push_back("many.200");
  for (int i = 0; i < 96; i++) many.push_back("many." + std::to_string(i));
  // The groups stay in the store for the life of the home, so they are made only if many.0 is not
  // there yet.
  if (group_find("many.0") < 0) {
    ASSERT_TRUE(groups_on_both(many));
  }
  Reply r = get("/lumbrin?cmd=index");
  const std::string name = r.cookies["lumbrin"];
  ASSERT_FALSE(name.empty()) << r.text;
  // Ticks the groups from "from" up to but not including "to" as the add button would send them,
  // then returns the visitor's settings file as it stands after the request.
  auto subscribe = [&](int from, int to) {
    std::string query = "/lumbrin?cmd=index&cmd_top_sub=Add";
    for (int i = from; i < to; i++) query += "&un_many." + std::to_string(i) + "=1";
    get(query);
    return zn_test::read_file(g_home->file("lbrdata/" + name.substr(0, 2) + "/" + name + "/lbruser.dat"));
  };
  // The start page gave the five default groups; 96 more go past the hundred, and the ones past
  // it each take the one slot after them in turn.
  auto slots = [](const std::string &file) {
    std::map<std::string, std::string> named;
    std::regex line("(^|\n)(group_[0-9]+|ngroup) ([^\n]*)");
    for (auto it = std::sregex_iterator(file.begin(), file.end(), line); it != std::sregex_iterator(); ++it)
      named[(*it)[2].str()] = (*it)[3].str();
    return named;
  };
  auto before = slots(subscribe(0, 96));
  // Five defaults and 96 added groups make 101, so the slots run from group_0 to group_100. The
  // map then has 102 entries: the 101 slots and ngroup itself.
  EXPECT_EQ("101", before["ngroup"]);
  EXPECT_EQ(102u, before.size());
  EXPECT_EQ(0u, before.count("group_101"));
  auto after = slots(subscribe(200, 201));
  EXPECT_EQ("101", after["ngroup"]);
  // The extra group lands in the last slot and the number stays at 101; the hundred slots before
  // it must be untouched, which the loop checks one by one.
  EXPECT_EQ("many.200", after["group_100"]);
  for (int i = 0; i < 100; i++) EXPECT_EQ(before["group_" + std::to_string(i)], after["group_" + std::to_string(i)]) << i;
  EXPECT_EQ(0u, after.count("group_101"));
}

// Three stages: the settings file must hold the cookie's id and a sealed password, the cookie must
// sign in without any session number, and damaged cookies or a damaged sealed value must lead back
// to the form.
TEST_F(Lumbrin, RememberMeSealsThePasswordAndChecksTheId) {
  settings("\tg_lumbrin_require_login true\n");
  Reply r = get("/lumbrin?cmd=do_login&user=reader&pass=r3ad3r&remember=true");
  std::string cookie = r.cookies["lumbrin_cookie"];
  ASSERT_EQ(0u, cookie.rfind("reader@fixture.test_", 0)) << r.text;
  std::string file = zn_test::read_file(g_home->file("lbrdata/re/reader@fixture.test/lbruser.dat"));
  EXPECT_NE(std::string::npos, file.find("cookie_id " + cookie.substr(20))) << file;
  EXPECT_NE(std::string::npos, file.find("cookie_pass ")) << file;
  // The password itself must not appear in the settings file in readable form.
  EXPECT_EQ(std::string::npos, file.find("r3ad3r"));
  // The cookie alone signs the browser in (no session number: the pages carry 0).
  jar_ = {{"lumbrin_cookie", cookie}};
  r = get("/lumbrin?cmd=index");
  EXPECT_TRUE(r.has("Welcome reader@fixture.test")) << r.text;
  r = get("/lumbrin?cmd=list&group=lbr.test");
  EXPECT_TRUE(r.has("Pages:")) << r.text;
  struct Bad {
    // Printed with a failure to tell which of the cookies was accepted.
    const char *why;
    std::string cookie;
  } bad[] = {
      {"wrong id", "reader@fixture.test_12345"},
      {"empty id", "reader@fixture.test_"},
      {"DELETED", "DELETED"},
      {"hostile name", "../../../tmp/x_1"},
  };
  for (const Bad &b : bad) {
    jar_ = {{"lumbrin_cookie", b.cookie}};
    r = get("/lumbrin?cmd=index");
    EXPECT_TRUE(r.has("id=\"signin\"")) << b.why << r.text;
  }
  // The cookie whose name climbs out of the folder must not have made the reader create anything
  // at that place.
  EXPECT_FALSE(std::filesystem::exists(g_home->file("lbrdata/../../tmp")));
  // A sealed value that does not open fails too.
  std::string spoiled = file;
  size_t at = spoiled.find("cookie_pass ") + 12;
  // Changes the first character of the sealed value and nothing else: an "a" becomes "b", anything
  // else becomes "a", so the result differs from the original in every case. "cookie_pass " is 12
  // characters long, which is the offset to the value.
  spoiled[at] = spoiled[at] == 'a' ? 'b' : 'a';
  ASSERT_TRUE(zn_test::write_file(g_home->file("lbrdata/re/reader@fixture.test/lbruser.dat"), spoiled));
  // The cookie is the valid one again and its id still matches the file, so only the sealed
  // password can be the cause of the refusal.
  jar_ = {{"lumbrin_cookie", cookie}};
  r = get("/lumbrin?cmd=index");
  EXPECT_TRUE(r.has("id=\"signin\"")) << r.text;
}

TEST_F(Lumbrin, LinkFailuresNameTheirReason) {
  // A wrong control key: the server refuses "realip".
  g_key = "not-the-key";
  Reply r = get("/lumbrin?cmd=index");
  EXPECT_TRUE(r.has("Realip error (127.0.0.1:")) << r.text;
  // The server's log is searched for the first 32 characters of the real key: a refused command
  // may be logged, the key may not.
  EXPECT_EQ(std::string::npos, g_home->log().find(zn_test::read_file(g_home->file("tarnil.key")).substr(0, 32)));
  // A server that greets with 400.
  tcp_channel *l = nullptr;
  // Port 0 lets the system choose a free port, which tcp_getmyport then reports so that the
  // settings can point to it.
  ASSERT_EQ(1, tcp_listen(&l, 0, "127.0.0.1", 1));
  int port = 0;
  tcp_getmyport(l, &port);
  // Plays a server that turns everybody away. It needs a thread of its own because get() below
  // waits for the greeting in the test's thread. The wait for a connection has a limit, so the
  // join cannot hang if the reader never calls.
  std::thread greeter([&] {
    tcp_channel *c = nullptr;
    if (tcp_waitfor(l, 10000) && tcp_accept(l, &c) == 1) {
      const char greeting[] = "400 can't <take> you & more\r\n";
      // sizeof counts the terminating zero of the array, so one is taken off and only the text
      // goes out.
      tcp_write(c, greeting, (int)sizeof greeting - 1);
      tcp_free(&c);
    }
  });
  settings("", port);
  r = get("/lumbrin?cmd=index");
  // The thread uses l, so it is joined before the listener is freed.
  greeter.join();
  tcp_free(&l);
  // The reply reaches the page encoded once: the browser shows it as the server sent it.
  EXPECT_TRUE(r.has("Lumbrin open failed (127.0.0.1:" + std::to_string(port) + ") (400 can&#39;t &lt;take&gt; you &amp; more)"))
      << r.text;
}

// Checks the feed as a document and not only as text: the body is saved and xmllint must accept
// it, which it signals with exit code 0. The same is asked of the answer for a group that does not
// exist, since a feed reader parses that one too.
TEST_F(Lumbrin, FeedsAreWellFormedAndFoldReplies) {
  Reply r = get("/rss/lbr.test/feed.xml");
  ASSERT_TRUE(r.has("Content-type: application/rss+xml")) << r.text;
  std::string xml = r.body();
  std::string path = g_home->file("feed.xml");
  ASSERT_TRUE(zn_test::write_file(path, xml));
  EXPECT_EQ(0, system(("xmllint --noout " + path).c_str())) << xml;
  // No comment of the template may be left over in the feed.
  EXPECT_EQ(std::string::npos, xml.find("<!--"));
  int items = 0;
  for (size_t at = 0; (at = xml.find("<item>", at)) != std::string::npos; at++) items++;
  // Five items come from the thread, the series, the encoded subject, Zebra news and Alpha news.
  EXPECT_EQ(5, items) << xml;  // 8 articles: the thread of 3 and the two parts fold
  EXPECT_NE(std::string::npos, xml.find("Body of article 6 &amp; &lt;more&gt;. ...")) << xml;
  // A 30,000-byte article has its subject as description.
  r = get("/rss/lbr.big");
  EXPECT_NE(std::string::npos, r.body().find("<description>A big one</description>")) << r.text;
  r = get("/rss/no.such.group");
  EXPECT_TRUE(r.has("group_range failed")) << r.text;
  ASSERT_TRUE(zn_test::write_file(path, r.body()));
  EXPECT_EQ(0, system(("xmllint --noout " + path).c_str()));
}

TEST_F(Lumbrin, FeedsThatNeedALoginAnswer401) {
  settings("\tg_rss_auth true\n");
  // Works like get(), but puts the name and password straight into the parsed context, in the
  // fields where the reader finds HTTP Basic credentials. No jar is used, so each call is judged
  // by its credentials alone.
  auto feed = [&](const char *user, const char *pass) {
    std::string head = "GET /rss/lbr.test HTTP/1.0\r\nHost: reader.test\r\n\r\n";
    web_context *w = web_context_new();
    Reply r;
    g_w = w;
    g_out = &r.text;
    web_output_redirect(w, collect, nullptr);
    web_request_parse(w, head.c_str(), (int)head.size());
    w->basic_user = 1;
    snprintf(w->user, sizeof w->user, "%s", user);
    snprintf(w->password, sizeof w->password, "%s", pass);
    lumbrin_request(nullptr);
    web_context_free(&w);
    g_w = nullptr;
    return r;
  };
  EXPECT_EQ(0u, feed("reader", "r3ad3r").text.rfind("HTTP/1.0 200", 0)) << feed("reader", "r3ad3r").text;
  EXPECT_EQ(0u, feed("reader", "wrong").text.rfind("HTTP/1.0 401", 0));
  // A name in the form of an anonymous visitor's cookie must not count as a sign-in, even though
  // such visitors have names inside the reader.
  EXPECT_EQ(0u, feed("1234_cookie", "").text.rfind("HTTP/1.0 401", 0));
}

// Every file and folder below "lbrdata".
std::set<std::string> data_files() {
  // The error_code forms are used because lbrdata may not exist yet: a missing folder then gives
  // an empty set instead of an exception, and an error on the way ends the walk.
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(g_home->file("lbrdata"), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    names.insert(it->path().string());
  return names;
}

// Takes the files and the session count at the start as the base for all later comparisons. The
// test then moves from feeds, which must leave nothing, to pages, which may leave a session but no
// file, and ends with visitors who do return.
TEST_F(Lumbrin, VisitorsThatKeepNoCookieLeaveNoFilesAndFewSessions) {
  const std::set<std::string> files = data_files();
  const int sessions = lbr_session_count();
  // A feed reader that keeps no cookie: no folder, no file, no session, a thousand times over.
  for (int i = 0; i < 1000; i++) {
    // Without the jar each request is a stranger's, so a reader that stored something per visitor
    // would show a thousand new entries below.
    jar_.clear();
    Reply r = get("/rss/lbr.test");
    ASSERT_TRUE(r.has("<item>")) << i << r.text;
  }
  EXPECT_EQ(files, data_files());
  EXPECT_EQ(sessions, lbr_session_count());
  // Pages that keep no cookie either: a first visit's session each, no file.
  struct Visit {
    const char *target;
    // An empty list stands for a page that sets nothing, so not even a returning visitor gets a
    // file for it.
    std::vector<std::string> stored;  // settings lines once the visitor comes back
  } visits[] = {
      {"/", {"ngroup 5", " test.1\n", " rec.juggling\n"}},
      {"/lumbrin?cmd=list&group=lbr.test", {"ngroup 1", "group_0 lbr.test", "lbr.test/today "}},
      {"/lumbrin?cmd=tree", {}},
  };
  for (const Visit &v : visits) {
    // Session numbers of the 20 visits. They are needed below to age exactly these sessions and
    // leave any others in the store alone.
    std::vector<uint64_t> sids;
    for (int i = 0; i < 20; i++) {
      jar_.clear();
      Reply r = get(v.target);
      sids.push_back(strtoull(sid_of(r).c_str(), nullptr, 10));
      ASSERT_NE(0u, sids.back()) << v.target << r.text;
    }
    EXPECT_EQ(files, data_files()) << v.target;
    EXPECT_EQ(sessions + 20, lbr_session_count()) << v.target;
    // Nobody came back: the clean-up removes them after the first visit's shorter time.
    for (uint64_t sid : sids) ASSERT_EQ(1, lbr_session_age(sid, LBR_FRESH_SECONDS + 5));
    // The limit passed here is the longer one for sessions in use, so the disappearance of the 20
    // shows that the shorter limit was applied to them.
    lbr_session_expire(LBR_IDLE_SECONDS);
    EXPECT_EQ(sessions, lbr_session_count()) << v.target;
  }
  // A visitor who comes back by cookie finds what the first visit set; the folder is written
  // then. The page's session number alone is no way back: without the cookie it is a stranger's.
  for (bool by_cookie : {true, false}) {
    for (const Visit &v : visits) {
      jar_.clear();
      Reply first = get(v.target);
      std::string name = first.cookies["lumbrin"], sid = sid_of(first);
      if (!by_cookie) jar_.clear();
      // The sign-in page serves as the second visit because it sets nothing itself, so what the
      // file holds afterwards must come from the first visit.
      Reply back = get(std::string("/lumbrin?cmd=login") + (by_cookie ? "" : "&sid=" + sid));
      std::string file = zn_test::read_file(g_home->file("lbrdata/" + name.substr(0, 2) + "/" + name + "/lbruser.dat"));
      if (!by_cookie) {
        // A different name shows that the number did not lead back to the first visitor, and the
        // missing file reads as an empty string.
        EXPECT_NE(name, back.cookies["lumbrin"]) << v.target;
        EXPECT_EQ("", file) << v.target;
        continue;
      }
      for (const std::string &line : v.stored) {
        EXPECT_NE(std::string::npos, file.find(line)) << by_cookie << v.target << " " << file;
      }
      if (v.stored.empty()) {
        EXPECT_EQ("", file) << "a visit that set nothing needs no file";
      }
    }
  }
}

}  // namespace

// ---- Article page, attachments, joins and the download queue ----

namespace {

// Makes a real image in memory: a red field with a blue rectangle from one quarter to one half of
// each side. "gif" and "png" choose those formats, and any other kind gives a JPEG of quality 90.
// Real bytes are needed because the reader decodes them to make thumbnails.
std::string picture(int w, int h, const char *kind) {
  // GIF stores a palette, so it gets a palette image, while the other two get true colour.
  gdImagePtr im = strcmp(kind, "gif") == 0 ? gdImageCreate(w, h) : gdImageCreateTrueColor(w, h);
  int red = gdImageColorAllocate(im, 200, 20, 20), blue = gdImageColorAllocate(im, 20, 20, 200);
  gdImageFilledRectangle(im, 0, 0, w - 1, h - 1, red);
  gdImageFilledRectangle(im, w / 4, h / 4, w / 2, h / 2, blue);
  int size = 0;
  void *bytes = strcmp(kind, "gif") == 0 ? gdImageGifPtr(im, &size)
                : strcmp(kind, "png") == 0 ? gdImagePngPtr(im, &size)
                                           : gdImageJpegPtr(im, &size, 90);
  // Copies the encoded bytes before gdFree releases the buffer that the library allocated; the
  // image itself is released separately.
  std::string out((const char *)bytes, (size_t)size);
  gdFree(bytes);
  gdImageDestroy(im);
  return out;
}

// Three bytes become four characters, and missing bytes at the end become equals signs: the single
// letter x gives "eA==". A CRLF follows each 76 characters. Such a line with its end is 78 long,
// so the test size % 78 == 76 is true at the end of each full line, first at 76 and then at 154.
std::string base64(const std::string &data) {
  static const char *k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    unsigned v = (unsigned char)data[i] << 16;
    if (i + 1 < data.size()) v |= (unsigned char)data[i + 1] << 8;
    if (i + 2 < data.size()) v |= (unsigned char)data[i + 2];
    out += k[v >> 18 & 63];
    out += k[v >> 12 & 63];
    out += i + 1 < data.size() ? k[v >> 6 & 63] : '=';
    out += i + 2 < data.size() ? k[v & 63] : '=';
    if (out.size() % 78 == 76) out += "\r\n";
  }
  return out + "\r\n";
}

// Classic uuencoding: a length character, then four characters for each three bytes, up to 45
// bytes a line. "Cat" gives 16, 54, 5 and 52, which plus 32 are the characters "0V%T". Together
// with the length this makes the line "#0V%T".
std::string uuencode(const std::string &name, const std::string &data) {
  // Zero is written as a backquote rather than as a space, because spaces at a line's end are
  // easily lost on the way.
  auto enc = [](unsigned v) { return (char)(v ? (v & 63) + 32 : '`'); };
  std::string out = "begin 644 " + name + "\r\n";
  for (size_t i = 0; i < data.size(); i += 45) {
    std::string chunk = data.substr(i, 45);
    out += enc((unsigned)chunk.size());
    for (size_t j = 0; j < chunk.size(); j += 3) {
      // Bytes missing from the last group of three count as zero. The decoder drops them again
      // because the length character names only the real bytes.
      unsigned char a = (unsigned char)chunk[j], b = j + 1 < chunk.size() ? (unsigned char)chunk[j + 1] : 0,
                    c = j + 2 < chunk.size() ? (unsigned char)chunk[j + 2] : 0;
      out += enc(a >> 2);
      out += enc((a << 4 | b >> 4) & 63);
      out += enc((b << 2 | c >> 6) & 63);
      out += enc(c & 63);
    }
    out += "\r\n";
  }
  // A line of length zero, here one backquote, closes the data ahead of "end".
  return out + "`\r\nend\r\n";
}

// One yEnc part of data[begin, end).
std::string yenc_part(const std::string &name, const std::string &data, size_t begin, size_t end, int part, int total) {
  // data[begin, end) is counted from 0 with the end left out, while the yEnc header counts from 1
  // with the end included. For ten bytes cut in half the parts therefore say begin=1 end=5 and
  // begin=6 end=10; only the first number needs the added one.
  std::string out = "=ybegin part=" + std::to_string(part) + " total=" + std::to_string(total) + " line=128 size=" +
                    std::to_string(data.size()) + " name=" + name + "\r\n=ypart begin=" + std::to_string(begin + 1) +
                    " end=" + std::to_string(end) + "\r\n";
  std::string line;
  for (size_t i = begin; i < end; i++) {
    // The shift by 42 wraps at 256 through the cast: a byte of 214 becomes 0, which is then one of
    // the values that need an escape.
    unsigned char c = (unsigned char)(data[i] + 42);
    // Zero, line feed, carriage return and the equals sign cannot stand for themselves in an
    // encoded line. A dot is escaped only at the start of a line, where NNTP would read it as a
    // mark. The escape is an equals sign followed by the value plus 64.
    if (c == 0 || c == '\n' || c == '\r' || c == '=' || (line.empty() && c == '.')) {
      line += '=';
      c = (unsigned char)(c + 64);
    }
    line += (char)c;
    // The check comes after a whole character was added, so an escape pair is never split. A line
    // whose last place falls on such a pair is 129 long instead of 128.
    if (line.size() >= 128) {
      out += line + "\r\n";
      line.clear();
    }
  }
  if (!line.empty()) out += line + "\r\n";
  return out + "=yend size=" + std::to_string(end - begin) + " part=" + std::to_string(part) + "\r\n";
}

// Posts an article through the server's own POST (into lbr.test of the reader's server by default).
bool post(const std::string &subject, const std::string &mid, const std::string &headers, const std::string &body,
          const std::string &group = "lbr.test", int port = 0) {
  // Returns true only if the server answered 240; a server that cannot be reached or does not
  // allow posting gives false. A refusal of the article itself is also recorded as a test failure
  // with the subject and the reply.
  Client c;
  if (!c.connect_to("127.0.0.1", port ? port : g_home->port)) return false;
  c.line_or_empty();
  c.send("POST\r\n");
  if (c.line_or_empty().rfind("340", 0) != 0) return false;
  // headers must be empty or consist of complete lines with CRLF, because the blank line that ends
  // the header block follows directly.
  std::string text = "From: Item Poster <item@fix.test>\r\nNewsgroups: " + group + "\r\nSubject: " + subject +
                     "\r\nMessage-ID: " + mid + "\r\n" + headers + "\r\n";
  std::string stuffed;
  size_t from = 0;
  // Goes through the body line by line and doubles a dot at the start of a line, as NNTP asks.
  // Without it a line holding one dot would end the article early. A last piece without a line
  // feed is taken as it is.
  while (from < body.size()) {
    size_t lf = body.find('\n', from);
    std::string line = body.substr(from, lf == std::string::npos ? std::string::npos : lf + 1 - from);
    if (line[0] == '.') stuffed += '.';
    stuffed += line;
    from = lf == std::string::npos ? body.size() : lf + 1;
  }
  // The closing dot must stand on a line of its own, so the body has to end in CRLF; the callers
  // take care of that.
  c.send(text + stuffed + ".\r\n");
  std::string reply = c.line_or_empty(30000);
  EXPECT_EQ(0u, reply.rfind("240", 0)) << subject << ": " << reply;
  return reply.rfind("240", 0) == 0;
}

std::string url_decode(const std::string &s) {
  // Undoes the encoding of links: "a%2Fb" becomes "a/b" and a plus sign becomes a space. A percent
  // sign with fewer than two characters after it is kept as it is.
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += (char)strtol(s.substr(i + 1, 2).c_str(), nullptr, 16);
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// The "fname" values of a page, in order.
std::vector<std::string> fnames(const std::string &page) {
  // Each value runs to the next quote or ampersand and is decoded. Repeated links stay in the
  // list, and the order is that of the page, so tests can compare the lists of two visitors
  // directly.
  std::vector<std::string> out;
  for (size_t at = 0; (at = page.find("fname=", at)) != std::string::npos; at += 6)
    out.push_back(url_decode(page.substr(at + 6, page.find_first_of("\"&", at + 6) - at - 6)));
  return out;
}

// One small GIF made at program start. It is posted in two articles, and the test of the plain
// article compares the served file with it byte for byte.
const std::string k_gif = picture(16, 8, "gif");
// Filled by LumbrinItem::SetUpTestSuite before the two halves are posted. The join test compares
// the joined file with it.
std::string g_series;  // the joined picture's bytes

}  // namespace

// Adds articles with attachments to the home of Lumbrin, once per suite and through real POST
// commands. The static set-up hides that of the base class, so it must call it itself; the base's
// tear-down is inherited.
class LumbrinItem : public Lumbrin {
 protected:
  static void SetUpTestSuite() {
    Lumbrin::SetUpTestSuite();
    ASSERT_TRUE(g_home);
    const std::string mime = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"BOUND\"\r\n";
    // Builds one MIME part in base64. An empty name leaves out both the name parameter and the
    // disposition, which makes the part anonymous.
    auto part = [](const std::string &type, const std::string &name, const std::string &data) {
      return "--BOUND\r\nContent-Type: " + type + (name.empty() ? "" : "; name=\"" + name + "\"") +
             "\r\nContent-Transfer-Encoding: base64\r\n" +
             (name.empty() ? "" : "Content-Disposition: attachment; filename=\"" + name + "\"\r\n") + "\r\n" +
             base64(data);
    };
    // A plain article with one thing to handle per line: an address holding an ampersand, markup
    // that must stay text, a line starting with a dot, a picture and a file with a program's
    // extension.
    ASSERT_TRUE(post("Plain with a picture", "<item-plain@fix.test>", "",
                     "See http://example.test/a?b=1&c=2 for more.\r\n<b>not bold</b>\r\n.hidden dot line\r\n\r\n" +
                         uuencode("a.gif", k_gif) + uuencode("Setup.EXE", "MZ not a program") + "Bye.\r\n"));
    // The HTML part stands first and the plain one second, so the page has to choose by type and
    // not by position. The pictures cover a square, a wide and a tall shape and a ".jpeg" ending,
    // and the last part's name tries to climb out of the folder.
    ASSERT_TRUE(post("Mime parts", "<item-mime@fix.test>", mime,
                     "--BOUND\r\nContent-Type: text/html\r\n\r\n<p>Hi <script>alert(1)</script></p>\r\n"
                     "--BOUND\r\nContent-Type: text/plain\r\n\r\nThe text part.\r\n" +
                         part("image/png", "dot.png", picture(30, 30, "png")) +
                         part("image/jpeg", "wide.jpg", picture(400, 200, "jpg")) +
                         part("image/jpeg", "tall.jpg", picture(200, 400, "jpg")) +
                         part("image/jpeg", "photo.jpeg", picture(50, 50, "jpg")) +
                         part("text/plain", "../../x.txt", "escaped?\r\n") + "--BOUND--\r\n"));
    g_series = picture(300, 300, "jpg");
    // Cuts the picture in the middle, so neither article alone holds a complete file.
    size_t half = g_series.size() / 2;
    ASSERT_TRUE(post("series.jpg (1/2)", "<item-s1@fix.test>", "", yenc_part("series.jpg", g_series, 0, half, 1, 2)));
    ASSERT_TRUE(post("series.jpg (2/2)", "<item-s2@fix.test>", "",
                     yenc_part("series.jpg", g_series, half, g_series.size(), 2, 2)));
    // Parts 1 and 3 of three; the second is left out on purpose for the message about missing
    // parts.
    ASSERT_TRUE(post("gap.jpg (1/3)", "<item-g1@fix.test>", "", "one\r\n"));
    ASSERT_TRUE(post("gap.jpg (3/3)", "<item-g3@fix.test>", "", "three\r\n"));
    // A text part, then a page attached, and attachments whose names are not plain.
    ASSERT_TRUE(post("Plain and a page", "<item-page@fix.test>", mime,
                     "--BOUND\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nThe plain words.\r\n" +
                         part("text/html", "page.html", "<h1>Heading</h1>\r\n") +
                         part("application/pdf", "Annual report 2024.pdf", "%PDF-1.4 not really\r\n") +
                         part("text/plain", "=?UTF-8?Q?Gr=C3=BC=C3=9Fe.txt?=", "Hallo\r\n") +
                         part("application/octet-stream", "<b>bold</b>&amp;.bin", "x") + "--BOUND--\r\n",
                     "lbr.big"));
    // Only signed-in readers read fix.secret: its attachment is theirs alone.
    ASSERT_TRUE(post("Secret picture", "<item-secret@fix.test>", "", "Hush.\r\n" + uuencode("hush.gif", k_gif),
                     "fix.secret"));
    // Four articles with one attachment each, 3,000 times a letter from b to e, for the test of
    // the storage bound. They go to lbr.big, where they add no rows to the pages of lbr.test.
    for (int i = 1; i <= 4; i++)
      ASSERT_TRUE(post("Bound " + std::to_string(i), "<item-bound" + std::to_string(i) + "@fix.test>", "",
                       "Words.\r\n" + uuencode("b" + std::to_string(i) + ".bin", std::string(3000, (char)('a' + i))),
                       "lbr.big"));
  }

  // The article number of a message-id, asked of the server.
  int number_of(const std::string &mid, const std::string &group = "lbr.test") {
    // Sends four commands at once and reads the answers in order: three lines for USER, PASS and
    // GROUP, then the one for STAT. "223 17" and the message-id give 17. Any other answer gives 0,
    // which the cancel tests use as the sign that an article is gone.
    Client c;
    if (!c.connect_to("127.0.0.1", g_home->port)) return 0;
    c.line_or_empty();
    // As the reader, who may read every group.
    c.send("AUTHINFO USER reader\r\nAUTHINFO PASS r3ad3r\r\nGROUP " + group + "\r\nSTAT " + mid + "\r\n");
    for (int i = 0; i < 3; i++) c.line_or_empty();
    std::string reply = c.line_or_empty();
    return reply.rfind("223 ", 0) == 0 ? atoi(reply.c_str() + 4) : 0;
  }
  // Opens the article page for a message-id with the cookies of the jar. The number is looked up
  // anew each time over a separate signed-in link, while the page itself is requested with the
  // visitor's own rights.
  Reply body(const std::string &mid, const std::string &extra = "", const std::string &group = "lbr.test") {
    return get("/lumbrin?cmd=body&group=" + group + "&item=" + std::to_string(number_of(mid, group)) + extra);
  }
  // The names of the files in lbrtmp that extraction made (its working files aside).
  static std::set<std::string> extracted() {
    // The folder name is put in front so that the entries compare directly with the values
    // fnames() returns. A folder that does not exist yet gives an empty set.
    std::set<std::string> names;
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator(g_home->file("lbrtmp"), ec))
      if (e.path().filename().string().rfind("tmp_", 0) == 0) names.insert("lbrtmp/" + e.path().filename().string());
    return names;
  }
  void TearDown() override {
    // One test lowers the bound on stored files. It is reset here, so that even a test that
    // stopped early leaves nothing behind for the next.
    lbr_sets_bound_set(0, 0);
    Lumbrin::TearDown();
  }
};

// Reads one page closely: the text with its link, the picture with its thumbnail, and the program
// under a changed name. It then fetches the picture through its link and compares the bytes with
// those posted.
TEST_F(LumbrinItem, APlainArticleShowsItsTextLinkedAndItsPictureAsAThumbnail) {
  Reply r = body("<item-plain@fix.test>");
  std::string page = r.body();
  EXPECT_NE(std::string::npos, page.find("<h2 id=\"title\">Plain with a picture</h2>")) << page;
  EXPECT_NE(std::string::npos, page.find("<a href=\"http://example.test/a?b=1&amp;c=2\">http://example.test/a?b=1&amp;c=2</a>"))
      << page;
  EXPECT_NE(std::string::npos, page.find("&lt;b&gt;not bold&lt;/b&gt;"));
  EXPECT_EQ(std::string::npos, page.find("<b>not bold"));
  EXPECT_NE(std::string::npos, page.find("\n.hidden dot line")) << "the server's dot-stuffing is undone";
  EXPECT_NE(std::string::npos, page.find("Click for full image 0k<img src=\"/lumbrin?cmd=part")) << page;
  // The 16 by 8 picture fills a box of 140 by 140 while keeping its shape: 140 wide and 8 * 140 /
  // 16 = 70 high. Small pictures are thus enlarged.
  EXPECT_NE(std::string::npos, page.find("width=\"140\" height=\"70\"")) << page;
  // Shown by its own name, written under one that no system runs.
  EXPECT_NE(std::string::npos, page.find(">Attachment Setup.EXE</a>")) << page;
  std::vector<std::string> written = fnames(page);
  EXPECT_TRUE(std::any_of(written.begin(), written.end(), [](const std::string &n) {
    // The expected ending is 34 characters long, made of "_setup.exe" with 10 and the renaming
    // mark with 24. In the stored name the extension is in small letters, while the label on the
    // page keeps the article's spelling.
    return n.size() > 33 && n.compare(n.size() - 34, 34, "_setup.exe_VIRUS_EXTENSION_RENAMED") == 0;
  })) << page;
  EXPECT_NE(std::string::npos, page.find("id=\"last_item\"")) << page;
  // The picture's bytes come back through "part", the uuencoding undone.
  std::string sid = sid_of(r);
  std::vector<std::string> names = fnames(page);
  // At least three links: the picture, its thumbnail and the program. The loop then picks the one
  // ending in "_a.gif", which the thumbnail's name does not.
  ASSERT_GE(names.size(), 3u) << page;
  std::string gif;
  for (const std::string &n : names)
    if (n.size() > 6 && n.compare(n.size() - 6, 6, "_a.gif") == 0) gif = n;
  ASSERT_FALSE(gif.empty()) << page;
  Reply full = get("/lumbrin?cmd=part&sid=" + sid + "&fname=" + gif);
  EXPECT_EQ(k_gif, full.body());
  EXPECT_TRUE(full.has("Content-type: image/GIF")) << full.text.substr(0, 400);
  // A picture is meant to be shown in the page's own window, so unlike other files it is not
  // marked as a download.
  EXPECT_FALSE(full.has("Content-Disposition: attachment"));
}

TEST_F(LumbrinItem, MimePartsAreEscapedNamedSafelyAndThumbnailedToShape) {
  Reply r = body("<item-mime@fix.test>");
  std::string page = r.body();
  // The plain part is the text; the HTML part, never run, is an attachment.
  EXPECT_NE(std::string::npos, page.find("<pre>\r\nThe text part.\r\n</pre>")) << page;
  // The HTML part holds a script. No script tag may be in the page, neither from that part nor
  // through its name.
  EXPECT_EQ(std::string::npos, page.find("<script>"));
  // The part had no name of its own, so the reader calls it a.htm.
  EXPECT_NE(std::string::npos, page.find(">Attachment a.htm</a>")) << page;
  EXPECT_NE(std::string::npos, page.find("width=\"140\" height=\"70\"")) << page;
  EXPECT_NE(std::string::npos, page.find("width=\"70\" height=\"140\"")) << page;
  EXPECT_NE(std::string::npos, page.find(">Attachment photo.jpeg</a>")) << "a .jpeg is only an attachment: " << page;
  EXPECT_EQ(std::string::npos, page.find("photo.jpeg.th"));
  EXPECT_NE(std::string::npos, page.find(">Attachment ../../x.txt</a>")) << page;
  std::vector<std::string> names = fnames(page);
  // Set when a link with the cleaned ending "_x.txt" turns up: the dots and slashes of the
  // original name are kept in the label only, not in the file name.
  bool x = false;
  for (const std::string &n : names) {
    EXPECT_EQ(0u, n.rfind("lbrtmp/tmp_", 0)) << n;
    EXPECT_EQ(std::string::npos, n.find(sid_of(r))) << "no session number in a file name: " << n;
    EXPECT_EQ(std::string::npos, n.find("..")) << n;
    if (n.size() > 6 && n.compare(n.size() - 6, 6, "_x.txt") == 0) x = true;
  }
  EXPECT_TRUE(x) << page;
  // Two places the file could have reached had the path in its name been followed.
  EXPECT_FALSE(std::filesystem::exists(g_home->file("x.txt")));
  EXPECT_FALSE(std::filesystem::exists(g_home->file("../x.txt")));
}

// Compares label, bytes, type and download header of four attachments. The name with markup shows
// the rules together: the part after its last slash is "b>&amp;.bin", which the disk name turns
// into "b__amp_.bin" and the encoded form into "b%3E%26amp%3B.bin".
TEST_F(LumbrinItem, APlainPartIsTheTextAndAttachmentsGoByTheirOwnNames) {
  Reply r = body("<item-page@fix.test>", "", "lbr.big");
  std::string page = r.body();
  EXPECT_NE(std::string::npos, page.find("<pre>\r\nThe plain words.\r\n</pre>")) << page;
  EXPECT_EQ(std::string::npos, page.find("Heading")) << "the attached page is no text of the article: " << page;
  // Each is a download saved under the name the article gave it (its last path element), the
  // cleaned name of the disk beside it for browsers that read only that.
  struct Case {
    // The label as encoded in the page, the bytes to be served, the start of the content type, and
    // the full disposition header. In the plain file name each byte outside the allowed set
    // becomes an underscore, so the two letters of "Grüße" that take two bytes each give four of
    // them.
    std::string label, bytes, type, disposition;
  } cases[] = {
      {"page.html", "<h1>Heading</h1>\r\n", "text/html",
       "attachment; filename=\"page.html\"; filename*=UTF-8''page.html"},
      {"Annual report 2024.pdf", "%PDF-1.4 not really\r\n", "application/octet-stream",
       "attachment; filename=\"Annual_report_2024.pdf\"; filename*=UTF-8''Annual%20report%202024.pdf"},
      {"Gr&#252;&#223;e.txt", "Hallo\r\n", "text/plain",
       "attachment; filename=\"Gr____e.txt\"; filename*=UTF-8''Gr%C3%BC%C3%9Fe.txt"},
      {"&lt;b&gt;bold&lt;/b&gt;&amp;amp;.bin", "x", "application/octet-stream",
       "attachment; filename=\"b__amp_.bin\"; filename*=UTF-8''b%3E%26amp%3B.bin"},
  };
  std::map<std::string, std::string> linked;  // label -> file
  // Pairs each label with the file behind it, so the cases can look up their link by label and not
  // by position.
  std::regex anchor("fname=([^\"]*)\">Attachment ([^<]*)</a>");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), anchor); it != std::sregex_iterator(); ++it)
    linked[(*it)[2].str()] = url_decode((*it)[1].str());
  EXPECT_EQ(4u, linked.size()) << page;
  for (const Case &c : cases) {
    ASSERT_EQ(1u, linked.count(c.label)) << c.label << "\n" << page;
    Reply p = get("/lumbrin?cmd=part&fname=" + linked[c.label]);
    EXPECT_EQ(c.bytes, p.body()) << c.label;
    // The cut keeps the CRLF of the last header line, so each header can be searched with a line
    // end on both sides and only complete lines match. The type is looked up in a copy in small
    // letters because its spelling may vary.
    std::string head = p.text.substr(0, p.text.find("\r\n\r\n") + 2), low = head;
    for (char &ch : low) ch = (char)tolower((unsigned char)ch);
    EXPECT_NE(std::string::npos, head.find("\r\nContent-Disposition: " + c.disposition + "\r\n")) << c.label << "\n" << head;
    EXPECT_NE(std::string::npos, low.find("\r\ncontent-type: " + c.type)) << c.label << "\n" << head;
    EXPECT_NE(std::string::npos, head.find("\r\nX-Content-Type-Options: nosniff\r\n")) << c.label << "\n" << head;
  }
  EXPECT_EQ(std::string::npos, page.find("<b>bold")) << page;
  // A program keeps the renamed extension it has on the disk when saved under its own name.
  Reply plain = body("<item-plain@fix.test>");
  // Picks the program's stored file by the mark in its name.
  std::string exe;
  for (const std::string &n : fnames(plain.body()))
    if (n.find("VIRUS") != std::string::npos) exe = n;
  ASSERT_FALSE(exe.empty()) << plain.body();
  EXPECT_TRUE(get("/lumbrin?cmd=part&fname=" + exe)
                  .has("\r\nContent-Disposition: attachment; filename=\"setup.exe_VIRUS_EXTENSION_RENAMED\"; "
                       "filename*=UTF-8''Setup.EXE_VIRUS_EXTENSION_RENAMED\r\n"));
}

// An article is taken apart once: every visitor's page links the same files, and a plain
// article's text needs no file at all.
TEST_F(LumbrinItem, ArticlesAreTakenApartOnceForEveryVisitor) {
  // Forgets the sets that earlier tests had stored, so the articles are really taken apart here
  // and the numbers of files made come out right.
  lbr_sets_forget();
  struct Case {
    std::string mid, extra, shown;
    // The expected numbers follow from the parts. The MIME article links nine files: the HTML
    // part, three pictures with a thumbnail each, the .jpeg and the text file. Its stored text
    // makes ten. A plain article without attachments needs none.
    size_t linked, files;  // fnames of the page; files made (the shown text is kept beside them)
  } cases[] = {
      {"<lbr0@fix.test>", "", "Body of article 0 &amp; &lt;more&gt;.", 0, 0},
      {"<item-mime@fix.test>", "", "The text part.", 9, 10},
      {"<item-plain@fix.test>", "", "&lt;b&gt;not bold&lt;/b&gt;", 3, 4},
      {"<item-s2@fix.test>", "&join=true", "width=\"140\" height=\"140\"", 2, 3},
  };
  // A file made again would be a new one under the same name.
  auto inode = [](const std::string &name) {
    // A file that is missing counts as -1, so it shows up as a difference between visitors and
    // does not stop the loop.
    struct stat st {};
    return stat(g_home->file(name).c_str(), &st) == 0 ? (long long)st.st_ino : -1LL;
  };
  for (const Case &c : cases) {
    std::set<std::string> before = extracted();
    std::vector<std::string> first_links;
    std::vector<long long> first_files;
    for (int visitor = 0; visitor < 30; visitor++) {
      // Each of the 30 rounds is a new visitor with a new session, and so would get files of its
      // own if the names depended on the session.
      jar_.clear();
      Reply r = body(c.mid, c.extra);
      ASSERT_TRUE(r.has(c.shown)) << c.mid << " " << visitor << "\n" << r.body();
      std::vector<std::string> links = fnames(r.body());
      EXPECT_EQ(c.linked, links.size()) << c.mid;
      std::vector<long long> files;
      for (const std::string &n : links) files.push_back(inode(n));
      // The first visitor's links and inodes are the pattern for the other 29. Equal links with a
      // new inode would mean that the article was taken apart again.
      if (visitor == 0) {
        first_links = links;
        first_files = files;
      }
      EXPECT_EQ(first_links, links) << c.mid << ": visitor " << visitor << " got files of their own";
      EXPECT_EQ(first_files, files) << c.mid << ": visitor " << visitor << " took the article apart again";
      for (const std::string &n : links) EXPECT_EQ(std::string::npos, n.find(sid_of(r))) << n;
    }
    // Only files that were not there before this case are counted, because the cases share one
    // folder.
    std::set<std::string> made;
    for (const std::string &n : extracted())
      if (!before.count(n)) made.insert(n);
    EXPECT_EQ(c.files, made.size()) << c.mid << ": 30 visits";
    for (const std::string &n : first_links) EXPECT_EQ(1u, made.count(n)) << n;
  }
  // No working file is left behind.
  std::error_code ec;
  for (auto &e : std::filesystem::directory_iterator(g_home->file("lbrtmp"), ec))
    EXPECT_NE(0u, e.path().filename().string().rfind("new", 0)) << e.path();
  // A text part that is listed rather than shown comes back whole through its link.
  Reply r = body("<item-mime@fix.test>");
  std::string html;
  for (const std::string &n : fnames(r.body()))
    if (n.size() > 6 && n.compare(n.size() - 6, 6, "_a.htm") == 0) html = n;
  ASSERT_FALSE(html.empty()) << r.body();
  // The download delivers the HTML with its script unchanged; it is the page that must not contain
  // it, not the file.
  EXPECT_EQ("<p>Hi <script>alert(1)</script></p>\r\n", get("/lumbrin?cmd=part&fname=" + html).body());
}

// The folder holds at most the bound: the oldest articles' files go first, and an article beyond
// the bound alone is shown without its files.
TEST_F(LumbrinItem, TheStoredPartsStayWithinTheirBound) {
  lbr_sets_forget();
  const std::set<std::string> before = extracted();
  // Number of files that appeared since the start of the test. Those left by earlier tests are not
  // counted.
  auto made = [&] {
    size_t n = 0;
    for (const std::string &f : extracted()) n += before.count(f) ? 0 : 1;
    return n;
  };
  // At most five files. Each article stores two, so the third would make six and the first one's
  // pair goes; the fourth pushes out the second in the same way. The last two remain with four
  // files.
  lbr_sets_bound_set(0, 5);  // two articles of a text and an attachment each
  std::vector<std::string> links;
  for (int i = 1; i <= 4; i++) {
    jar_.clear();
    Reply r = body("<item-bound" + std::to_string(i) + "@fix.test>", "", "lbr.big");
    std::vector<std::string> f = fnames(r.body());
    ASSERT_EQ(1u, f.size()) << r.body();
    links.push_back(f[0]);
    EXPECT_LE(made(), 5u) << i;
  }
  std::vector<bool> sent;
  for (const std::string &l : links) sent.push_back(get("/lumbrin?cmd=part&fname=" + l).has("HTTP/1.0 200"));
  // One entry per article in the order they were opened: the two oldest links are no longer
  // served, the two newest still are.
  EXPECT_EQ(std::vector<bool>({false, false, true, true}), sent);
  lbr_sets_bound_set(0, 2);  // the picture article's four files are too many
  const std::set<std::string> kept = extracted();
  Reply r = body("<item-plain@fix.test>");
  EXPECT_TRUE(r.has("&lt;b&gt;not bold&lt;/b&gt;")) << r.body();
  EXPECT_TRUE(r.has("Attachment a.gif (not kept: no room in the reader's folder)")) << r.body();
  EXPECT_TRUE(fnames(r.body()).empty()) << r.body();
  // An article too large for the bound must not push out the files of others either, so the folder
  // is the same as before.
  EXPECT_EQ(kept, extracted());
}

// Views that take one article apart at the same moment each store its set: pages already
// showing the set keep working links, and its files are whole, all the while.
TEST_F(LumbrinItem, ASetStoredAgainStaysLinkedAndWhole) {
  lbr_sets_forget();
  const std::string key = lbr_set_key(1, 777, false), data(60000, 'q');
  // Builds an equal set of parts on each call: the same path, name and 60,000 bytes. A fresh copy
  // is made each time because the store takes the parts by reference and the threads must not
  // share them.
  auto make = [&] {
    lbr_parts parts(1);
    parts[0].path = lbr_safe_tmp_name(key, 0, "shared.bin");
    parts[0].name = "shared.bin";
    parts[0].held = true;
    parts[0].text = data;
    parts[0].size = (long long)data.size();
    return parts;
  };
  lbr_parts first = make();
  ASSERT_EQ(1, lbr_set_store(key, 1, first));
  const std::string path = first[0].path;
  // Tells the visiting threads to stop. It is set only after all storing threads have been joined,
  // so the visitors read during every single store.
  std::atomic<bool> done{false};
  // Counted in atomics and checked at the end, since several threads add to them at once and a
  // failure report per round would flood the output.
  std::atomic<int> unlinked{0}, torn{0};
  std::vector<std::thread> views;
  for (int i = 0; i < 3; i++)
    views.emplace_back([&] {
      // Three threads with 150 rounds each make 450 stores of the same set on top of the first
      // one.
      for (int round = 0; round < 150; round++) {
        lbr_parts again = make();
        EXPECT_EQ(1, lbr_set_store(key, 1, again));
      }
    });
  std::vector<std::thread> visitors;
  for (int i = 0; i < 3; i++)
    visitors.emplace_back([&] {
      while (!done) {
        // The owner must be 1, the value given to lbr_set_store, at every moment. Any other answer
        // would mean that a link had no set for a while.
        if (lbr_set_owner(path) != 1) unlinked++;
        // Reading the full file and comparing it finds both a missing file and one that is only
        // partly written.
        if (zn_test::read_file(g_home->file(path)) != data) torn++;
      }
    });
  for (std::thread &t : views) t.join();
  done = true;
  for (std::thread &t : visitors) t.join();
  EXPECT_EQ(0, unlinked.load()) << "a visitor's link found no set";
  EXPECT_EQ(0, torn.load()) << "a visitor read a file cut short or missing";
  EXPECT_EQ(1, lbr_set_owner(path));
  // Nothing was left aside.
  for (auto &e : std::filesystem::directory_iterator(g_home->file("lbrtmp")))
    EXPECT_NE(0u, e.path().filename().string().rfind("new", 0)) << e.path();
  lbr_sets_forget();
}

// A file goes out only if it belongs to a stored set and the visitor may read the group of its
// article. The cases cover real files, files merely placed in the folder, paths that lead out of
// it, and the files of fix.secret asked for by both kinds of visitor.
TEST_F(LumbrinItem, PartSendsOnlyStoredFilesToReadersOfTheirGroup) {
  Reply r = body("<item-mime@fix.test>");
  std::string own, text;
  for (const std::string &n : fnames(r.body())) {
    if (n.find("wide.jpg.th.jpg") != std::string::npos) own = n;
    if (n.find("_x.txt") != std::string::npos) text = n;
  }
  ASSERT_FALSE(own.empty()) << r.body();
  ASSERT_FALSE(text.empty());
  // Files made by hand in the folder, one named as an extracted one.
  std::string other = "lbrtmp/tmp_12345_99_secret.txt";
  ASSERT_TRUE(zn_test::write_file(g_home->file(other), "secret\n"));
  ASSERT_TRUE(zn_test::write_file(g_home->file("lbrtmp/lumbrin_1.tmp"), "working\n"));
  // The picture of fix.secret, as a signed-in reader's page links it.
  const auto visitor = jar_;
  jar_.clear();
  std::string reader = "&sid=" + sid_of(get("/lumbrin?cmd=do_login&user=reader&pass=r3ad3r"));
  const auto reader_jar = jar_;
  Reply secret = get("/lumbrin?cmd=body&group=fix.secret&item=" +
                     std::to_string(number_of("<item-secret@fix.test>", "fix.secret")) + reader);
  std::vector<std::string> hush = fnames(secret.body());
  // The picture and its thumbnail; both have to be refused to the anonymous visitor.
  ASSERT_EQ(2u, hush.size()) << secret.body();
  struct Case {
    std::string fname;
    bool as_reader, sent;
  } cases[] = {
      {own, false, true},
      {text, false, true},
      {other, false, false},
      {"lbrtmp/lumbrin_1.tmp", false, false},
      {"lbrtmp/tmp_1_1_../../reader.ini", false, false},
      {"lbrtmp/../reader.ini", false, false},
      {"reader.ini", false, false},
      {g_home->file("reader.ini"), false, false},
      {hush[0], false, false},
      {hush[1], false, false},
      {hush[0], true, true},
      {hush[1], true, true},
  };
  for (const Case &c : cases) {
    jar_ = c.as_reader ? reader_jar : visitor;
    Reply p = get("/lumbrin?cmd=part&fname=" + c.fname + (c.as_reader ? reader : ""));
    EXPECT_EQ(c.sent, p.has("HTTP/1.0 200")) << c.fname << c.as_reader << "\n" << p.text.substr(0, 300);
    // A refused answer is also searched for traces of the contents: the word in the planted file
    // and the first letters of a GIF.
    if (!c.sent) {
      EXPECT_EQ(std::string::npos, p.text.find("secret"));
      EXPECT_EQ(std::string::npos, p.text.find("GIF8"));
    }
  }
  jar_ = visitor;
  Reply t = get("/lumbrin?cmd=part&fname=" + text);
  EXPECT_TRUE(t.has("Content-Disposition: attachment")) << t.text.substr(0, 400);
  EXPECT_TRUE(t.has("X-Content-Type-Options: nosniff"));
  EXPECT_EQ("escaped?\r\n", t.body());
  Reply th = get("/lumbrin?cmd=part&fname=" + own);
  // A JPEG starts with the bytes FF D8, whatever its size or contents.
  EXPECT_EQ(0, th.body().compare(0, 2, "\xFF\xD8")) << "a JPEG thumbnail";
  EXPECT_FALSE(th.has("Content-Disposition: attachment"));
}

TEST_F(LumbrinItem, RawViewExpiredItemsAndHeaderVariables) {
  int n = number_of("<item-plain@fix.test>");
  Reply raw = get("/lumbrin?cmd=raw&group=lbr.test&item=" + std::to_string(n));
  EXPECT_TRUE(raw.has("text/plain")) << raw.text.substr(0, 300);
  // The line with the dot must come back with one dot. Two would mean that the doubling used on
  // the NNTP link had not been undone.
  EXPECT_NE(std::string::npos, raw.body().find("\r\n.hidden dot line\r\n")) << raw.body();
  EXPECT_EQ(std::string::npos, raw.body().find("..hidden"));
  EXPECT_NE(std::string::npos, raw.body().find("Message-ID: <item-plain@fix.test>"));
  // A number 1,000 above the article lies past the end of the small group. The body page explains
  // this in words, while the raw view and the unknown group pass on the server's NNTP codes 423
  // and 411.
  struct Case {
    std::string query, text;
  } cases[] = {
      {"cmd=body&group=lbr.test&item=" + std::to_string(n + 1000), "item has expired already sorry"},
      {"cmd=body&group=no.such.group&item=1", "411"},
      {"cmd=raw&group=lbr.test&item=" + std::to_string(n + 1000), "423"},
  };
  for (const Case &c : cases) {
    Reply r = get("/lumbrin?" + c.query);
    EXPECT_TRUE(r.has(c.text)) << c.query << "\n" << r.body();
  }
  // The first article of the group: a next link but no previous one.
  Reply first = get("/lumbrin?cmd=body&group=lbr.test&item=" + std::to_string(number_of("<lbr0@fix.test>")));
  // The page offers links to its neighbours, and the oldest article has none before it.
  EXPECT_TRUE(first.has("id=\"next_item\"")) << first.body();
  EXPECT_FALSE(first.has("id=\"last_item\""));
  EXPECT_TRUE(first.has("Body of article 0 &amp; &lt;more&gt;.")) << first.body();
}

TEST_F(LumbrinItem, AFetchThatRunsOutOfRoomFails) {
  // A short article fits the stream's buffer: only the close finds the disk full.
  int n = number_of("<lbr0@fix.test>");
  ASSERT_GT(n, 0);
  // The first case runs with room and shows that the calls work at all. Only then does the result
  // 0 on the full disk have a meaning.
  struct Case {
    const char *why;
    bool full;
    int fetched;
  } cases[] = {{"room", false, 1}, {"full working folder", true, 0}};
  for (const Case &c : cases) {
    // Declared inside the loop, so the small disk lasts for one case only.
    zn_test::SmallDisk disk;
    if (c.full) {
      // Mounting a small file system may not be possible on every machine; the test is then
      // skipped with the reason rather than failed.
      if (!disk.mount_at(g_home->file("lbrtmp"), 256)) GTEST_SKIP() << disk.why();
      ASSERT_TRUE(disk.fill());
    }
    web_context *w = web_context_new();
    // Calls the reader's own functions with a request built by hand, in the order a page uses
    // them: open the link, select the group, fetch the article. Fetching a number works only in a
    // selected group.
    lbr_request r{};
    r.w = w;
    char reason[LBR_TEXT];
    ASSERT_EQ(1, lumbrin_proxy_open(&r, reason)) << reason;
    int low = 0, high = 0, count = 0;
    ASSERT_EQ(1, lbr_group_range(&r, "lbr.test", &low, &high, &count, 0));
    std::string path;
    EXPECT_EQ(c.fetched, lbr_get_item_or_parts(&r, "lbr.test", n, path, "Article 0")) << c.why;
    if (c.fetched) {
      EXPECT_NE(std::string::npos, zn_test::read_file(g_home->file(path)).find("Message-ID: <lbr0@fix.test>")) << c.why;
    }
    unlink(g_home->file(path).c_str());
    // This request was not run through lumbrin_request, so the link and the context are released
    // here.
    tcp_free(&r.link);
    web_context_free(&w);
    // The plain view sends the article only when it was written whole.
    Reply raw = get("/lumbrin?cmd=raw&group=lbr.test&item=" + std::to_string(n));
    EXPECT_EQ(c.fetched == 1, raw.has("Message-ID: <lbr0@fix.test>")) << c.why << "\n" << raw.text;
    EXPECT_EQ(c.fetched == 0, raw.has("id=\"reason\"")) << c.why << "\n" << raw.text;
  }
}

// Opens a complete series without joining, then with joining, and then one with a gap. The joined
// picture must equal the bytes from before it was cut.
TEST_F(LumbrinItem, MultiPartPostsJoinOrSayWhatIsMissing) {
  Reply r = body("<item-s2@fix.test>");
  EXPECT_TRUE(r.has("Join up multi part item 2 parts</a>")) << r.body();
  // The encoded text of a part is of no use to a reader, so it must not appear on the page.
  EXPECT_FALSE(r.has("=ybegin"));
  Reply joined = body("<item-s2@fix.test>", "&join=true");
  std::string jpg;
  for (const std::string &n : fnames(joined.body()))
    if (n.size() > 11 && n.compare(n.size() - 11, 11, "_series.jpg") == 0) jpg = n;
  // Found by the ending "_series.jpg", which is 11 characters long and which the thumbnail's name
  // does not have.
  ASSERT_FALSE(jpg.empty()) << joined.body();
  EXPECT_TRUE(joined.has("width=\"140\" height=\"140\"")) << joined.body();
  EXPECT_EQ(g_series, get("/lumbrin?cmd=part&sid=" + sid_of(joined) + "&fname=" + jpg).body());
  Reply gap = body("<item-g3@fix.test>", "&join=true");
  // Two of three parts are there. The page says so and keeps the offer to join, so that it can be
  // tried again later.
  EXPECT_TRUE(gap.has("Sorry only 2/3 parts found<br>")) << gap.body();
  EXPECT_TRUE(gap.has("Join up multi part item 3 parts"));
}

// Queues a single article and a series of two, tries the single one again, and deletes the series.
// The ids taken from the delete links are what tells the entries apart.
TEST_F(LumbrinItem, TheDownloadQueueTakesAnArticleOnceAndListsIt) {
  settings("\tg_lumbrin_xq true\n");
  Reply in = get("/lumbrin?cmd=do_login&user=reader&pass=r3ad3r");
  std::string sid = "&sid=" + sid_of(in);
  ASSERT_NE("&sid=", sid) << in.text;
  Reply offer = body("<item-s1@fix.test>", sid);
  EXPECT_TRUE(offer.has("Add item to download queue (2 parts)</a><br>")) << offer.body();
  // Two posts queued within one second are two entries, each deleted on its own.
  auto qids = [](const std::string &page) {
    // Collects the ids from the delete links. The searched text has 20 characters with its encoded
    // ampersand, and the id ends at the next ampersand.
    std::vector<std::string> out;
    for (size_t at = 0; (at = page.find("cmd=que_del&amp;qid=", at)) != std::string::npos; at++)
      out.push_back(page.substr(at + 20, page.find('&', at + 20) - at - 20));
    return out;
  };
  bool one_second = false;
  // Waits for the start of a new second so that nearly a full second is left for both requests. If
  // they still straddle a boundary, the queue is emptied and the steps are repeated, five times at
  // most.
  for (int tries = 0; tries < 5 && !one_second; tries++) {
    time_t now = time(nullptr);
    ASSERT_TRUE(zn_test::wait_until([&] { return time(nullptr) != now; }, std::chrono::seconds(2)));
    now = time(nullptr);
    Reply first = body("<item-plain@fix.test>", "&xq=true" + sid);
    EXPECT_TRUE(first.has("Message queued 200 ")) << first.body();
    Reply series = body("<item-s1@fix.test>", "&xq=true" + sid);
    EXPECT_TRUE(series.has("Added 2 items ")) << series.body();
    one_second = time(nullptr) == now;
    // Too slow for the case: empty the queue and take the steps again.
    if (!one_second)
      for (const std::string &id : qids(get("/lumbrin?cmd=que" + sid).body())) get("/lumbrin?cmd=que_del&qid=" + id + sid);
  }
  ASSERT_TRUE(one_second) << "no two queueings fitted into one second";
  Reply again = body("<item-plain@fix.test>", "&xq=true" + sid);
  EXPECT_TRUE(again.has("Message queued 500 Sorry that message is already in your download queue<br>")) << again.body();
  Reply que = get("/lumbrin?cmd=que" + sid);
  std::vector<std::string> ids = qids(que.body());
  ASSERT_EQ(2u, ids.size()) << que.body();
  // Ids taken from the second alone would be the same here, and deleting one entry would then
  // remove both.
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_TRUE(que.has("<td>Plain with a picture</td><td>lbr.test</td><td>0</td>")) << que.body();
  EXPECT_TRUE(que.has("<td>series.jpg </td><td>lbr.test</td><td>2</td>")) << que.body();
  // The order of the rows is not fixed by the test, so the id of the series is chosen by which
  // subject stands first on the page.
  const std::string &series_id = que.body().find("series.jpg") < que.body().find("Plain with") ? ids[0] : ids[1];
  Reply gone = get("/lumbrin?cmd=que_del&qid=" + series_id + sid);
  // The series is one entry made of two articles, so deleting it reports two records.
  EXPECT_TRUE(gone.has("id=\"reason\">200 2 records deleted")) << gone.body();
  EXPECT_EQ(1u, qids(gone.body()).size()) << gone.body();
  EXPECT_TRUE(gone.has("<td>Plain with a picture</td>")) << gone.body();
  EXPECT_FALSE(gone.has("series.jpg")) << gone.body();
}

// ---- Posting, follow-up, cancel ----

namespace {

// The whole article of lbr.test whose subject is exactly subject, read back over NNTP from the
// server on port (the in-process fixture's by default); "" when none.
std::string article_by_subject(const std::string &subject, int port = 0) {
  // Reads the overview of the whole group and compares the subject field. The connection does not
  // sign in, and lbr.test is open to all. If several articles have the subject, the last one, with
  // the highest number, is returned.
  Client c;
  if (!c.connect_to("127.0.0.1", port ? port : g_home->port)) return "";
  c.line_or_empty();
  c.send("GROUP lbr.test\r\nXOVER 1-\r\n");
  // The two lines dropped here are the replies to GROUP and XOVER; the overview lines start after
  // them and end with a single dot.
  c.line_or_empty();
  c.line_or_empty();
  std::string mid, line;
  while (c.line(&line) && line != ".") {
    std::vector<std::string> f;
    // Splits the line at its tabs and keeps empty fields, so the positions stay right even when a
    // field holds nothing.
    for (size_t from = 0;;) {
      size_t tab = line.find('\t', from);
      f.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    // Field 1 of an overview line is the subject and field 4 the message-id; field 0 is the
    // article number.
    if (f.size() > 4 && f[1] == subject) mid = f[4];
  }
  if (mid.empty()) return "";
  c.send("ARTICLE " + mid + "\r\n");
  if (c.line_or_empty().rfind("220", 0) != 0) return "";
  // The text is returned as it came over the link, so doubled dots at the start of a line are
  // still there. FollowUpsQuoteAndPostWithCleanHeaders looks for exactly that.
  return c.until("\r\n.\r\n");
}

std::string q(const std::string &text) {
  // The encoded form must fit into 4,000 bytes, and each special character takes three, so this
  // suits the short texts of the tests.
  char out[4000];
  web_url_encode(text.c_str(), out, (int)sizeof out);
  return out;
}

}  // namespace

TEST_F(LumbrinItem, FollowUpsQuoteAndPostWithCleanHeaders) {
  // The parent has two references, so the follow-up can be checked for keeping them and adding the
  // parent's own id behind them.
  ASSERT_TRUE(post("Parent", "<item-c@fix.test>", "References: <item-a@fix.test> <item-b@fix.test>\r\n",
                   "First paragraph.\r\n\r\nSecond paragraph.\r\n"));
  Reply in = get("/lumbrin?cmd=do_login&user=reader&pass=r3ad3r");
  std::string sid = "&sid=" + sid_of(in);
  Reply f = get("/lumbrin?cmd=follow&group=lbr.test&was=" + std::to_string(number_of("<item-c@fix.test>")) + sid);
  std::string page = f.body();
  EXPECT_NE(std::string::npos, page.find("name=\"mid\" value=\"&lt;item-c@fix.test&gt;\"")) << page;
  EXPECT_NE(std::string::npos, page.find("name=\"ref\" value=\"&lt;item-a@fix.test&gt; &lt;item-b@fix.test&gt;\""));
  EXPECT_NE(std::string::npos, page.find("value=\"Re: Parent\""));
  EXPECT_NE(std::string::npos, page.find("Item Poster &lt;item@fix.test&gt; wrote:\r\n&gt;First paragraph.\r\n&gt;\r\n&gt;Second "
                                         "paragraph.\r\n"))
      << page;
  // The follow-up, with a "." line, a forged header in the subject and a word in "ref" that is
  // no message-id.
  Reply sent = get("/lumbrin?cmd=dopost&group=lbr.test&from=me@fix.test&from_name=" + q("Me Too") +
                   "&subject=" + q("Re: Parent\r\nControl: cancel <item-c@fix.test>") + "&mid=" + q("<item-c@fix.test>") +
                   "&ref=" + q("<item-a@fix.test> evil\r\nX-Bad: 1 <item-b@fix.test>") + "&message=" +
                   q("Answer.\r\n.\r\nStill here.") + sid);
  EXPECT_TRUE(sent.has("id=\"reason\">240")) << sent.body();
  // The line break inside the subject was dropped and the rest joined, so "Parent" and "Control:"
  // now stand side by side in a single header. The article is found under this combined subject.
  std::string art = article_by_subject("Re: ParentControl: cancel <item-c@fix.test>");
  ASSERT_FALSE(art.empty());
  // Only the message-ids from "ref" are kept, in their order, and the id of the parent is put
  // last. The stray word and the forged header between them are gone.
  EXPECT_NE(std::string::npos, art.find("\r\nReferences: <item-a@fix.test> <item-b@fix.test> <item-c@fix.test>\r\n")) << art;
  EXPECT_EQ(std::string::npos, art.find("\r\nControl:"));
  EXPECT_EQ(std::string::npos, art.find("X-Bad"));
  EXPECT_NE(std::string::npos, art.find("\r\nFrom: \"Me Too\" <me@fix.test>\r\n"));
  EXPECT_NE(std::string::npos, art.find("\r\nX-Newsposter: ZarvoNews/Lumbrin 192.0.2.7\r\n")) << art;
  EXPECT_NE(std::string::npos, art.find("\r\nAnswer.\r\n..\r\nStill here.\r\n")) << "the dot line is stuffed, not an end";
  // The comparison gives 0 when the number is not 0, that is, when the parent still exists. Had
  // the line in the subject worked as a cancel, it would be gone.
  EXPECT_EQ(0, number_of("<item-c@fix.test>") == 0) << "the parent stays";
  // An empty from sends nothing.
  Reply nofrom = get("/lumbrin?cmd=dopost&group=lbr.test&subject=Nothing&message=x" + sid);
  // Three spellings of the apostrophe are accepted, since all of them show the same text in a
  // browser.
  EXPECT_TRUE(nofrom.has("Sorry you must specify a &#39;from&#39; address") || nofrom.has("Sorry you must specify a &apos;from&apos; address") ||
              nofrom.has("Sorry you must specify a 'from' address"))
      << nofrom.body();
  EXPECT_TRUE(article_by_subject("Nothing").empty());
}

TEST_F(LumbrinItem, AnonymousPostersProveThemselvesOncePerCode) {
  settings("\tg_lumbrin_verify true\n");
  // Starts the table of codes afresh for this test. The reader runs in the same process, so the
  // test can look up the answer to a picture it cannot read.
  verify_init();
  jar_.clear();
  Reply form = get("/lumbrin?cmd=post&group=lbr.test");
  size_t at = form.body().find("name=\"verification_id\" value=\"");
  ASSERT_NE(std::string::npos, at) << form.body();
  // Fields with nothing stored yet are empty, not the names of their values.
  for (const char *unset : {"value=\"from\"", "value=\"from_name\"", ">quote_body<", "value=\"mid\""})
    EXPECT_EQ(std::string::npos, form.body().find(unset)) << unset;
  // The searched text is 30 characters long, so this moves to the first character of the id.
  at += 30;
  std::string id = form.body().substr(at, form.body().find('"', at) - at);
  char code[1000];
  ASSERT_EQ(1, verify_code(id.c_str(), code));
  // Fetching the picture must not use up the code, because the right answer is sent after it.
  Reply picture = get("/lumbrin?cmd=verify_image&verification_id=" + id);
  EXPECT_TRUE(picture.has("Content-type: image/PNG")) << picture.text.substr(0, 300);
  EXPECT_EQ(0u, picture.body().rfind("\x89PNG", 0));
  std::string send = "/lumbrin?cmd=dopost&group=lbr.test&from=anon@fix.test&subject=Human&message=hi&verification_id=" + id;
  // The order of the cases matters: the right code is used up by the second one, so the third,
  // with the very same query, has to fail.
  struct Case {
    const char *why;
    std::string query;
    bool posted;
  } cases[] = {
      {"no id", "/lumbrin?cmd=dopost&group=lbr.test&from=anon@fix.test&subject=Human&message=hi&verification_text2=1", false},
      {"right code", send + "&verification_text2=" + code, true},
      {"the same code again", send + "&verification_text2=" + code, false},
  };
  for (const Case &c : cases) {
    Reply r = get(c.query);
    EXPECT_EQ(c.posted, r.has("id=\"reason\">240")) << c.why << r.body();
    if (!c.posted) {
      EXPECT_TRUE(r.has("Verification code did not match (or expired)")) << c.why;
    }
  }
  std::string art = article_by_subject("Human");
  // The article that got through carries the mark IsHuman behind the visitor's address.
  EXPECT_NE(std::string::npos, art.find("X-Newsposter: ZarvoNews/Lumbrin 192.0.2.7 IsHuman\r\n")) << art;
}

// The right to cancel depends on the X-Authenticated-User header of the article. The first part
// asks for articles without it, signed in and anonymous; the second posts an article with a login
// and cancels that.
TEST_F(LumbrinItem, OnlyTheSignedInPosterCancels) {
  Reply in = get("/lumbrin?cmd=do_login&user=reader&pass=r3ad3r");
  std::string sid = "&sid=" + sid_of(in);
  // An article without X-Authenticated-User can never be cancelled here, whoever asks.
  Reply r = get("/lumbrin?cmd=cancel&group=lbr.test&was=" + std::to_string(number_of("<item-plain@fix.test>")) + sid);
  EXPECT_TRUE(r.has("Sorry you must be logged in as (NoAuthentHeader) not (reader@fixture.test)")) << r.body();
  jar_.clear();
  Reply anon = get("/lumbrin?cmd=cancel&group=lbr.test&was=" + std::to_string(number_of("<item-mime@fix.test>")));
  EXPECT_TRUE(anon.has("Sorry you must be logged in as (NoAuthentHeader) not (")) << anon.body();
  // The articles are looked up once more, as the refusal on the page alone does not prove that
  // nothing was sent.
  EXPECT_GT(number_of("<item-plain@fix.test>"), 0);
  EXPECT_GT(number_of("<item-mime@fix.test>"), 0);
  // The reader's own article, posted with its login, is cancelled: signed in under the domain
  // ("reader@fixture.test", while the server's header names the login "reader") and without it.
  // The first cancel also finds no group for cancels yet.
  struct Own {
    const char *how;
    const char *settings;
  } owns[] = {{"with the domain", ""}, {"without the domain", "\tg_authent_domain FALSE\n"}};
  // Counts the posted articles to give each its own message-id; a server does not take the same id
  // twice.
  int n = 0;
  for (const Own &o : owns) {
    SCOPED_TRACE(o.how);
    const std::string mid = "<item-own" + std::to_string(n++) + "@fix.test>";
    {
      // post() does not sign in, so the article is sent by hand over a link that does. That login
      // is what makes the server add the header which the cancel later compares.
      Client c;
      ASSERT_TRUE(c.connect_to("127.0.0.1", g_home->port));
      c.line_or_empty();
      c.send("AUTHINFO USER reader@fixture.test\r\n");
      c.line_or_empty();
      c.send("AUTHINFO PASS r3ad3r\r\n");
      ASSERT_EQ(0u, c.line_or_empty().rfind("281", 0));
      c.send("POST\r\n");
      ASSERT_EQ(0u, c.line_or_empty().rfind("340", 0));
      c.send("From: r@fix.test\r\nNewsgroups: lbr.test\r\nSubject: Own " + std::string(o.how) + "\r\nMessage-ID: " + mid +
             "\r\n\r\nmine\r\n.\r\n");
      ASSERT_EQ(0u, c.line_or_empty().rfind("240", 0));
    }
    // The settings change before the sign-in, so the new session gets its name with or without the
    // domain as the case wants.
    settings(o.settings);
    jar_.clear();
    in = get("/lumbrin?cmd=do_login&user=reader&pass=r3ad3r");
    sid = "&sid=" + sid_of(in);
    std::string own = article_by_subject("Own " + std::string(o.how));
    ASSERT_NE(std::string::npos, own.find("\r\nX-Authenticated-User: reader\r\n")) << own;
    Reply mine = get("/lumbrin?cmd=cancel&group=lbr.test&was=" + std::to_string(number_of(mid)) + sid);
    EXPECT_TRUE(mine.has("Cancel message sent successfully item should now vanish, server responded... 240")) << mine.body();
    // The cancel is itself an article that the server has to process, so the original may vanish a
    // moment later. number_of returns 0 once it is gone.
    EXPECT_TRUE(zn_test::wait_until([&] { return number_of(mid) == 0; }, std::chrono::seconds(5)));
  }
  Client c;
  ASSERT_TRUE(c.connect_to("127.0.0.1", g_home->port));
  c.line_or_empty();
  c.send("GROUP control.cancel\r\n");
  // Field two of the GROUP reply is the estimated number of articles: one cancel message from each
  // of the two cases.
  EXPECT_EQ(0u, c.line_or_empty().rfind("211 2 ", 0)) << "both cancels are kept";
}

// ---- The images view ----
// The article page's home again, with three more articles: a picture alone, a ".jpeg" (which the
// thumbnail maker does not read) and plain words. The group's page then holds ten rows: four
// carry a picture (a GIF, a MIME article whose first picture is a PNG, a joined yEnc series and a
// JPEG), the others none.

namespace {

// Kept as a constant because the picture is twice as wide as high, which gives a thumbnail of 140
// by 70.
const std::string k_wide = picture(400, 200, "jpg");

struct Thumb {
  std::string kind;  // "GIF8", "\x89PNG" or "\xFF\xD8" at the start
  int w, h;
};

// Reads a thumbnail file, recognises its format by the first bytes and decodes it to get the real
// size. Unknown or missing files give a size of 0 by 0, which no expectation matches.
Thumb thumb_file(const std::string &path) {
  std::string bytes = zn_test::read_file(path);
  Thumb t{bytes.substr(0, 4), 0, 0};
  gdImagePtr im = bytes.rfind("GIF8", 0) == 0        ? gdImageCreateFromGifPtr((int)bytes.size(), bytes.data())
                  : bytes.rfind("\x89PNG", 0) == 0   ? gdImageCreateFromPngPtr((int)bytes.size(), bytes.data())
                  : bytes.rfind("\xFF\xD8", 0) == 0  ? gdImageCreateFromJpegPtr((int)bytes.size(), bytes.data())
                                                     : nullptr;
  if (im) {
    t.w = gdImageSX(im);
    t.h = gdImageSY(im);
    gdImageDestroy(im);
  }
  // The third and fourth byte of a JPEG depend on how it was written, so the kind is reduced to
  // the two fixed ones. GIF and PNG keep all four.
  if (t.kind.rfind("\xFF\xD8", 0) == 0) t.kind = "\xFF\xD8";
  return t;
}

// index.dat's bytes for records (number, has-picture) in that order.
std::string index_bytes(const std::vector<std::pair<int, int>> &recs) {
  // Each record takes eight bytes: the article number in four with the lowest first, the flag for
  // a picture, a 1, and two zeros. Article 300 with a picture gives 2C 01 00 00 01 01 00 00.
  // Writing them out by hand pins the format of the file.
  std::string out;
  for (auto [n, has] : recs) {
    unsigned char b[8] = {(unsigned char)n, (unsigned char)(n >> 8), (unsigned char)(n >> 16), (unsigned char)(n >> 24),
                          (unsigned char)has, 1, 0, 0};
    out.append((const char *)b, 8);
  }
  return out;
}

int files_in(const std::string &folder) {
  // Number of entries directly in the folder; a folder that does not exist counts as empty.
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator(); ++it) n++;
  return n;
}

// Number of times the replaced clock was asked. It is a global because the clock is a plain
// function pointer and cannot carry a counter.
int g_fake_calls = 0;

}  // namespace

// Builds on the articles of LumbrinItem, so its set-up chain runs three levels. What is new per
// test is the thumbnail folder, which SetUp deletes so that each test starts without an index.
class LumbrinImages : public LumbrinItem {
 protected:
  static void SetUpTestSuite() {
    LumbrinItem::SetUpTestSuite();
    ASSERT_TRUE(g_home);
    ASSERT_TRUE(post("A wide picture", "<img-wide@fix.test>", "", uuencode("wide.jpg", k_wide)));
    ASSERT_TRUE(post("A jpeg name", "<img-jpeg@fix.test>", "", uuencode("photo.jpeg", picture(50, 50, "jpg"))));
    ASSERT_TRUE(post("Only words", "<img-words@fix.test>", "", "Nothing to see.\r\n"));
    // Posted to another group so that the rows of lbr.test, which several tests compare record by
    // record, stay as they are.
    ASSERT_TRUE(post("<b>bold</b> \"q\" 'a'&amp; x<y.jpg", "<img-markup@fix.test>", "", uuencode("m.gif", picture(20, 10, "gif")),
                     "fix.other"));
  }
  void SetUp() override {
    LumbrinItem::SetUp();
    gid_ = group_find("lbr.test");
    ASSERT_GE(gid_, 0);
    // The folder is named by the group's number and not by its name. It is removed here, and the
    // first view of a test makes it again.
    folder_ = g_home->file("thumb/" + std::to_string(gid_));
    std::filesystem::remove_all(folder_);
  }
  void TearDown() override {
    // A clock set by a test would otherwise stay in place for the next one, where each view would
    // seem to run out of time.
    lbr_images_clock_set(nullptr);
    LumbrinItem::TearDown();
  }
  // A view of the whole group (the page size set large by the command that sets it).
  Reply view() { return get("/lumbrin?cmd=cmd_set_pagesizei&pagesizei=100&group=lbr.test"); }
  // The ten rows' records as the first view writes them: the row's first article, and whether it
  // carries a picture.
  std::vector<std::pair<int, int>> all_records() {
    // Numbers are asked of the server when the list is built. The two series with a missing part,
    // "pics" and "gap.jpg", are not in it, so the view is expected to write no record for them.
    std::vector<std::pair<int, int>> recs;
    for (auto [mid, has] : std::vector<std::pair<std::string, int>>{
             {"<lbr0@fix.test>", 0}, {"<lbr5@fix.test>", 0}, {"<lbr6@fix.test>", 0}, {"<lbr7@fix.test>", 0},
             {"<item-plain@fix.test>", 1}, {"<item-mime@fix.test>", 1}, {"<item-s1@fix.test>", 1},
             {"<img-wide@fix.test>", 1}, {"<img-jpeg@fix.test>", 0}, {"<img-words@fix.test>", 0}})
      recs.push_back({number_of(mid), has});
    return recs;
  }
  std::string index_file() const { return folder_ + "/index.dat"; }
  // The encoded ampersand at the end closes the number, so article 1 is not taken for article 12.
  static bool shows_thumb(const Reply &r, int n) {
    return r.has("cmd=thumb&amp;group=lbr%2Etest&amp;item=" + std::to_string(n) + "&amp;");
  }

  int gid_ = -1;
  std::string folder_;
};

// The first view examines the articles and writes the index and the thumbnails; the second must
// show the same from these files alone. The page, the index bytes and the image files are checked
// separately.
TEST_F(LumbrinImages, TheViewShowsPictureArticlesAndExaminesEachArticleOnce) {
  Reply r = view();
  std::string page = r.body();
  EXPECT_TRUE(r.has("<h2 id=\"title\">Pictures in lbr.test</h2>")) << page;
  EXPECT_TRUE(r.has("id=\"pagesizei\" size=\"4\" value=\"100\"")) << "the stored page size";
  std::vector<std::pair<int, int>> recs = all_records();
  for (auto [n, has] : recs) EXPECT_EQ(has == 1, shows_thumb(r, n)) << n << "\n" << page;
  EXPECT_FALSE(r.has("id=\"noimages\""));
  EXPECT_FALSE(r.has("id=\"warning\""));
  // The full picture's link names it by the subject's picture name, else by the number.
  EXPECT_TRUE(r.has("href=\"/lumbrin/series.jpg?cmd=image&amp;group=lbr%2Etest&amp;item=" + std::to_string(number_of("<item-s1@fix.test>"))))
      << page;
  // "A wide picture" contains no file name, so the link uses the article number in its place.
  const std::string wide_n = std::to_string(number_of("<img-wide@fix.test>"));
  EXPECT_TRUE(r.has("href=\"/lumbrin/" + wide_n + "?cmd=image&amp;group=lbr%2Etest&amp;item=" + wide_n)) << page;
  // One record per row in the rows' order, bytes 6 and 7 zero.
  EXPECT_EQ(index_bytes(recs), zn_test::read_file(index_file()));
  // Each thumbnail in its picture's own format, fitted into 140 by 140.
  struct Want {
    std::string mid;
    Thumb thumb;
  } wants[] = {
      {"<item-plain@fix.test>", {"GIF8", 140, 70}},
      {"<item-mime@fix.test>", {"\x89PNG", 140, 140}},
      {"<item-s1@fix.test>", {"\xFF\xD8", 140, 140}},
      {"<img-wide@fix.test>", {"\xFF\xD8", 140, 70}},
  };
  for (const Want &w : wants) {
    // The file is called .jpg for every format, so the kind has to be read from its bytes.
    Thumb t = thumb_file(folder_ + "/" + std::to_string(number_of(w.mid)) + ".jpg");
    EXPECT_EQ(w.thumb.kind, t.kind) << w.mid;
    EXPECT_EQ(w.thumb.w, t.w) << w.mid;
    EXPECT_EQ(w.thumb.h, t.h) << w.mid;
  }
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/" + std::to_string(number_of("<img-jpeg@fix.test>")) + ".jpg"));
  // The second view fetches nothing: no file is extracted, the index is not rewritten.
  struct stat before {}, after {};
  ASSERT_EQ(0, stat(index_file().c_str(), &before));
  int extracted = files_in(g_home->file("lbrtmp"));
  Reply again = view();
  ASSERT_EQ(0, stat(index_file().c_str(), &after));
  // Saving the index puts a new file in place, so an unchanged inode shows that it was not written
  // again.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(extracted, files_in(g_home->file("lbrtmp")));
  for (auto [n, has] : recs) EXPECT_EQ(has == 1, shows_thumb(again, n)) << n;
  // thumb sends the cached file, image the article's first picture (their bytes go straight to
  // the connection, so the listener's test reads them).
  int wide = number_of("<img-wide@fix.test>");
  Reply th = get("/lumbrin?cmd=thumb&group=lbr.test&item=" + std::to_string(wide));
  EXPECT_EQ(0u, th.text.rfind("HTTP/1.0 200 OK\r\n", 0)) << th.text.substr(0, 300);
  Reply full = get("/lumbrin?cmd=image&group=lbr.test&item=" + std::to_string(wide));
  EXPECT_EQ(0u, full.text.rfind("HTTP/1.0 200 OK\r\n", 0)) << full.text.substr(0, 300);
  // An article past the end, one without a picture, and an unknown group; each answers with a page
  // that gives its reason.
  struct Bad {
    std::string query, reason;
  } bad[] = {
      {"cmd=image&group=lbr.test&item=" + std::to_string(wide + 1000), "xover fetch failed, item expired probably"},
      {"cmd=image&group=lbr.test&item=" + std::to_string(number_of("<img-words@fix.test>")), "lbr_get_image failed"},
      {"cmd=image&group=no.such.group&item=1", "411"},
  };
  for (const Bad &b : bad) {
    Reply e = get("/lumbrin?" + b.query);
    EXPECT_TRUE(e.has("id=\"reason\">")) << b.query << e.text.substr(0, 300);
    EXPECT_TRUE(e.has(b.reason)) << b.query << "\n" << e.body();
  }
  // A group without pictures says so.
  Reply none = get("/lumbrin?cmd=images&group=lbr.big");
  EXPECT_TRUE(none.has("<div class=\"reason\" id=\"noimages\">Sorry no images found</div>")) << none.body();
}

TEST_F(LumbrinImages, MarkupInASubjectReachesThePageEncoded) {
  Reply r = get("/lumbrin?cmd=images&group=fix.other");
  std::string page = r.body();
  // Quotes, apostrophe, brackets and ampersand are each encoded once. The "&amp;" that the poster
  // typed is text as well, so its ampersand is encoded again.
  EXPECT_TRUE(r.has("&lt;b&gt;bold&lt;/b&gt; &#34;q&#34; &#39;a&#39;&amp;amp; x&lt;y.jpg</a>")) << page;
  EXPECT_EQ(std::string::npos, page.find("<b>bold")) << page;
  // The name in the link is taken from the end of the subject, after the bracket, which leaves
  // y.jpg.
  EXPECT_TRUE(r.has("href=\"/lumbrin/y.jpg?cmd=image&amp;group=fix%2Eother&amp;item=")) << "the picture name of the subject: " << page;
}

TEST_F(LumbrinImages, TheIndexExpiresBelowTheLowMarkAndADamagedOneIsRebuilt) {
  view();
  const std::vector<std::pair<int, int>> recs = all_records();
  const std::string good = index_bytes(recs);
  ASSERT_EQ(good, zn_test::read_file(index_file()));
  int low = 0, high = 0, count = 0;
  ASSERT_EQ(1, group_range(gid_, &low, &high, &count));
  // The group's low mark passes the plain article (a GIF thumbnail) and the MIME one: their
  // records and thumbnails go, the rest stay in order.
  int plain = number_of("<item-plain@fix.test>"), mime = number_of("<item-mime@fix.test>");
  // Loads the index as if the group now began just above the MIME article. Records below that mark
  // are dropped on loading, which sets "changed", and the save then writes the shorter file.
  lbr_thumb_index *x = lbr_thumb_index_load("lbr.test", mime + 1, high);
  ASSERT_NE(nullptr, x);
  EXPECT_EQ(1, x->changed);
  EXPECT_EQ(0, lbr_thumb_index_checked(x, plain));
  EXPECT_EQ(1, lbr_thumb_index_has_picture(x, number_of("<item-s1@fix.test>")));
  EXPECT_EQ(1, lbr_thumb_index_save(x));
  lbr_thumb_index_free(&x);
  // What should remain: the old records with a number above the MIME article, in their old order.
  std::vector<std::pair<int, int>> left;
  for (auto rec : recs)
    if (rec.first > mime) left.push_back(rec);
  EXPECT_EQ(index_bytes(left), zn_test::read_file(index_file()));
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/" + std::to_string(plain) + ".jpg"));
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/" + std::to_string(mime) + ".jpg"));
  EXPECT_TRUE(std::filesystem::exists(folder_ + "/" + std::to_string(number_of("<item-s1@fix.test>")) + ".jpg"));
  // A group that is not in the table has no folder, so there is no index to load.
  EXPECT_EQ(nullptr, lbr_thumb_index_load("no.such.group", 1, 10));
  // Numbers near 2^31: the low mark expires the first, the last number reads back whole, and
  // an index of such a group costs its records, not its range.
  std::filesystem::remove_all(folder_);
  std::filesystem::create_directories(folder_);
  // Three records with the largest numbers an int can hold, 2147483647 being the last. The folder
  // is written by hand because no real group reaches this far.
  ASSERT_TRUE(zn_test::write_file(index_file(), index_bytes({{2147483645, 0}, {2147483646, 0}, {2147483647, 0}})));
  x = lbr_thumb_index_load("lbr.test", 2147483646, 2147483647);
  ASSERT_NE(nullptr, x);
  // Space is reserved for the records found, not for each number between low and high.
  EXPECT_LT(x->recs.capacity(), 1000u);
  EXPECT_EQ(1, lbr_thumb_index_checked(x, 2147483647));
  EXPECT_EQ(0, lbr_thumb_index_checked(x, 2147483645));
  // Changes a record that is already there, so the save must still write two records and not
  // three.
  EXPECT_EQ(1, lbr_thumb_index_set(x, 2147483646, 1));
  EXPECT_EQ(1, lbr_thumb_index_save(x));
  lbr_thumb_index_free(&x);
  EXPECT_EQ(index_bytes({{2147483646, 1}, {2147483647, 0}}), zn_test::read_file(index_file()));
  std::filesystem::remove_all(folder_);
  view();

  // Files that are not what this group wrote: each is reported and rebuilt by the next view to
  // the good records, never read as records.
  std::string flag7 = good, zero = good, negative = good, twice = good + good.substr(0, 8);
  // Offsets follow from the eight-byte records: byte 4 is the flag of the first, bytes 8 to 11 are
  // the number of the second, and byte 19 is the top byte of the third, where the highest bit
  // makes the number negative.
  flag7[4] = 7;
  zero[8] = zero[9] = zero[10] = zero[11] = 0;
  negative[19] = (char)0x80;
  struct Case {
    const char *why;
    std::string bytes;
  } cases[] = {
      {"cut in a record", good.substr(0, good.size() - 3)},
      {"a flag of 7", flag7},
      {"number 0", zero},
      {"a negative number", negative},
      {"a number twice", twice},
      {"garbage", std::string(40, '\xee')},
  };
  for (const Case &c : cases) {
    // Each case starts from a damaged file in place of the good one. The thumbnails stay, so the
    // view has to bring back both the records and the links.
    ASSERT_TRUE(zn_test::write_file(index_file(), c.bytes));
    Reply r = view();
    EXPECT_EQ(good, zn_test::read_file(index_file())) << c.why;
    for (auto [n, has] : recs) EXPECT_EQ(has == 1, shows_thumb(r, n)) << c.why << " " << n;
  }
  // A picture record whose thumbnail went missing: the article is examined again.
  int wide = number_of("<img-wide@fix.test>");
  // The index still says that there is a picture. The view must notice the missing file and make
  // it again instead of linking to nothing.
  ASSERT_TRUE(std::filesystem::remove(folder_ + "/" + std::to_string(wide) + ".jpg"));
  Reply r = view();
  EXPECT_TRUE(shows_thumb(r, wide)) << r.body();
  EXPECT_EQ(Thumb({"\xFF\xD8", 140, 70}).w, thumb_file(folder_ + "/" + std::to_string(wide) + ".jpg").w);
  // No temporary file is left beside the index.
  for (auto &e : std::filesystem::directory_iterator(folder_))
    EXPECT_EQ(std::string::npos, e.path().filename().string().find(".tmp")) << e.path();
}

TEST_F(LumbrinImages, ThumbSendsOnlyForAGroupTheReadersGroupOpens) {
  // A thumbnail in the cache of the group the anonymous reader may not read (a signed-in
  // reader's view made it).
  int secret = group_find("fix.secret");
  ASSERT_GE(secret, 0);
  std::filesystem::create_directories(g_home->file("thumb/" + std::to_string(secret)));
  // The file is placed by hand, so the test does not depend on a signed-in view having run before.
  // Its text is easy to find should it be sent by mistake.
  ASSERT_TRUE(zn_test::write_file(g_home->file("thumb/" + std::to_string(secret) + "/4.jpg"), "secret thumb"));
  view();
  int wide = number_of("<img-wide@fix.test>");
  ASSERT_TRUE(std::filesystem::exists(folder_ + "/" + std::to_string(wide) + ".jpg"));
  // Besides the permission this covers item numbers that are not plain: a trailing letter, a
  // negative number, a path, and none at all.
  struct Case {
    bool signed_in;
    std::string query;
    bool sent;
  } cases[] = {
      {false, "group=lbr.test&item=" + std::to_string(wide), true},
      {false, "group=fix.secret&item=4", false},
      {false, "group=no.such&item=4", false},
      {false, "group=lbr.test&item=" + std::to_string(wide) + "x", false},
      {false, "group=lbr.test&item=-1", false},
      {false, "group=lbr.test&item=../../reader.ini", false},
      {false, "group=lbr.test", false},
      {true, "group=fix.secret&item=4", true},
      {true, "group=lbr.test&item=" + std::to_string(wide), true},
  };
  for (const Case &c : cases) {
    jar_.clear();
    std::string sid;
    if (c.signed_in) sid = "&sid=" + sid_of(get("/lumbrin?cmd=do_login&user=reader&pass=r3ad3r"));
    Reply r = get("/lumbrin?cmd=thumb&" + c.query + sid);
    // rfind with position 0 gives 0 if the answer starts with the text and npos if not, so one
    // comparison covers both outcomes.
    EXPECT_EQ(c.sent ? 0u : std::string::npos, r.text.rfind("HTTP/1.0 200 OK\r\n", 0))
        << c.signed_in << " " << c.query << "\n" << r.text.substr(0, 300);
    if (!c.sent) {
      EXPECT_EQ(0u, r.text.rfind("HTTP/1.0 404", 0)) << c.query;
      EXPECT_FALSE(r.has("secret thumb"));
    }
  }
}

TEST_F(LumbrinImages, SavesCutShortByAKillLeaveNoTemporaryFiles) {
  // Names of the saves' temporary files: "<file>.<process>_<thread>.tmp".
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(dead, waitpid(dead, nullptr, 0));
  int gone_thread = 0;
  // The same idea for a thread: its number is noted, and the join makes sure that it has ended.
  std::thread([&] { gone_thread = (int)gettid(); }).join();
  // A thread that runs through the view (the view's own thread writes its own name).
  std::promise<int> started;
  std::promise<void> finish;
  std::thread live([&] {
    started.set_value((int)gettid());
    finish.get_future().wait();
  });
  const int live_thread = started.get_future().get();
  // Releases and joins the thread when the test is left, also through a failed ASSERT. Destroying
  // a std::thread that was not joined would end the whole program.
  struct Ends {
    std::promise<void> &finish;
    std::thread &live;
    ~Ends() {
      finish.set_value();
      live.join();
    }
  } ends{finish, live};
  const std::string me = std::to_string(getpid()), was = std::to_string(dead);
  // A file is removed only if its name has the form of a temporary save and its writer is gone:
  // either the process, or the thread within this process. Names that do not have this form, such
  // as notes.tmp, are left alone.
  struct Case {
    std::string name;
    bool kept;
  } cases[] = {
      {"index.dat." + was + "_" + was + ".tmp", false},
      {"5.jpg." + was + "_12.tmp", false},
      {"index.dat." + me + "_" + std::to_string(gone_thread) + ".tmp", false},
      {"index.dat.1_1.tmp", true},  // a process that runs
      {"index.dat." + me + "_" + std::to_string(live_thread) + ".tmp", true},
      {"index.dat.x_1.tmp", true},
      {"notes.tmp", true},
  };
  std::filesystem::create_directories(folder_);
  for (const Case &c : cases) ASSERT_TRUE(zn_test::write_file(folder_ + "/" + c.name, "cut"));
  // The clean-up has no call of its own here; it happens as part of the normal view.
  Reply r = view();
  EXPECT_TRUE(r.has("cmd=thumb&amp;")) << r.body();
  EXPECT_TRUE(std::filesystem::exists(index_file()));
  for (const Case &c : cases) EXPECT_EQ(c.kept, std::filesystem::exists(folder_ + "/" + c.name)) << c.name;
}

TEST_F(LumbrinImages, TheBudgetSkipsTheRestAndTheReloadChecksThem) {
  // The first article examined takes five seconds by the clock: the nine others are skipped.
  g_fake_calls = 0;
  // The first two calls return 0 and all later ones 5000, so the time appears to run out while the
  // first article is examined. Nine of the ten rows are left for the next visit.
  lbr_images_clock_set([]() -> long long { return g_fake_calls++ < 2 ? 0 : 5000; });
  Reply r = view();
  EXPECT_TRUE(r.has("<div class=\"reason\" id=\"warning\">9 more items to check for images, press reload to check more</div>"))
      << r.body();
  std::vector<std::pair<int, int>> recs = all_records();
  // Just one record: articles that were skipped must not be entered, or the reload would take them
  // as examined.
  EXPECT_EQ(index_bytes({recs[0]}), zn_test::read_file(index_file()));
  lbr_images_clock_set(nullptr);
  r = view();
  EXPECT_FALSE(r.has("id=\"warning\"")) << r.body();
  EXPECT_EQ(index_bytes(recs), zn_test::read_file(index_file()));
  for (auto [n, has] : recs) EXPECT_EQ(has == 1, shows_thumb(r, n)) << n;
}

// Each case fills a small disk, views, makes room and views again. A lack of space is a passing
// state, and a wrong record would keep a picture hidden for good.
TEST_F(LumbrinImages, AFullDiskLeavesArticlesUncheckedNotWithoutPictures) {
  // The thumbnail folder full, then the working folder the articles are taken apart in: either
  // way nothing is recorded as holding no picture, and with room again the pictures are found.
  struct Case {
    const char *why;
    // Where the small disk is mounted. In the first case g_thumb_path is set to it, in the second
    // it lies over the folder the reader already uses.
    std::string mount;
    bool thumbs_there;
  } cases[] = {
      {"thumbnail folder", g_home->file("smallthumb"), true},
      {"working folder", g_home->file("lbrtmp"), false},
  };
  // Taken before the loop, while nothing is mounted or full.
  const std::vector<std::pair<int, int>> recs = all_records();
  for (const Case &c : cases) {
    zn_test::SmallDisk disk;
    if (!disk.mount_at(c.mount, 1024)) GTEST_SKIP() << disk.why();
    settings(c.thumbs_there ? "\tg_thumb_path \"" + c.mount + "\"\n" : "");
    // Follows the folder that the settings now name, so index_file() points to the right place in
    // both cases.
    folder_ = (c.thumbs_there ? c.mount : g_home->file("thumb")) + "/" + std::to_string(gid_);
    std::filesystem::remove_all(folder_);
    ASSERT_TRUE(disk.fill());
    Reply r = view();
    EXPECT_TRUE(r.has("id=\"noimages\"")) << c.why << r.body();
    std::string first = std::filesystem::exists(index_file()) ? zn_test::read_file(index_file()) : "";
    // Records are eight bytes long and byte 4 is the picture flag. An index written while the disk
    // was full must not claim a picture for any article.
    for (size_t at = 0; at + 8 <= first.size(); at += 8) EXPECT_EQ(0, first[at + 4]) << c.why << ": no record of a picture";
    ASSERT_TRUE(disk.give_back(-1));
    r = view();
    for (auto [n, has] : recs) EXPECT_EQ(has == 1, shows_thumb(r, n)) << c.why << " " << n;
    EXPECT_EQ(index_bytes(recs), zn_test::read_file(index_file())) << c.why;
    if (!c.thumbs_there) continue;
    // Full again at the save: the index on disk stays whole (the old one), and no temporary
    // file is left.
    std::string before = zn_test::read_file(index_file());
    // Two complete records, so the index is valid but eight rows are missing. The view has to
    // examine them and save, and with the disk full that save must fail.
    ASSERT_TRUE(zn_test::write_file(index_file(), before.substr(0, 16)));
    ASSERT_TRUE(disk.fill());
    view();
    EXPECT_EQ(before.substr(0, 16), zn_test::read_file(index_file())) << "a failed save leaves the old file";
    for (auto &e : std::filesystem::directory_iterator(folder_))
      EXPECT_EQ(std::string::npos, e.path().filename().string().find(".tmp")) << e.path();
  }
}

// ---- Through the server's own reader listener ----
// The same store served by the built server with its reader listener on a free port, the shipped
// templates and pictures in its home; curl (with a cookie jar) reads the answers' exact bytes.
namespace {

// Result of one program run: exit code and everything it wrote. For curl with -i that is headers
// and body together. rc starts at -1, which a program that ran well does not return.
struct Ran {
  int rc = -1;
  std::string out;
  std::string head() const { return out.substr(0, out.find("\r\n\r\n") + 2); }
  std::string body() const { return out.find("\r\n\r\n") == std::string::npos ? "" : out.substr(out.find("\r\n\r\n") + 4); }
  bool has(const std::string &s) const { return out.find(s) != std::string::npos; }
};

// The text between the first from and the next to after it (both kept); "" when absent.
std::string between(const std::string &text, const std::string &from, const std::string &to) {
  // The end is searched behind the whole of "from", so the two texts cannot overlap. Both are part
  // of the result, which lets a test compare a complete table.
  size_t a = text.find(from);
  if (a == std::string::npos) return "";
  size_t b = text.find(to, a + from.size());
  return b == std::string::npos ? "" : text.substr(a, b + to.size() - a);
}

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  // Continues behind the inserted text, so it also ends when the new text contains the old one, as
  // when FeedsBehindALoginNeedAName adds a line after "global_settings".
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// Adds a group with 60 articles to those of fill_reader_groups. That is more than the 50 of a
// page, so the page links and both pages can be tested.
bool fill_served_groups() {
  if (!fill_reader_groups()) return false;
  int gid = -1;
  if (group_create("lbr.many", 0, &gid, "many articles") != 1) return false;
  for (int i = 1; i <= 60; i++) {
    char subject[64];
    // Two digits, so the order by subject as text is the order by number.
    snprintf(subject, sizeof subject, "Topic %02d", i);
    std::string text = "Path: fixture.test!not-for-mail\r\nFrom: many@fix.test\r\nNewsgroups: lbr.many\r\nSubject: " +
                       std::string(subject) + "\r\nDate: Wed, 14 Dec 2005 10:" + (i < 10 ? "0" : "") + std::to_string(i % 60) +
                       ":00 +0000\r\nMessage-ID: <many" + std::to_string(i) + "@fix.test>\r\n\r\nBody " + std::to_string(i) + "\r\n";
    if (zn_item_test::feed(text).failed) return false;
  }
  return true;
}

// Home, ports and mail sink of the LumbrinServer suite. They are separate from g_home, so helpers
// with a default port must be given g_served_nntp here.
ReadHome *g_served = nullptr;
// Both ports are chosen before the start, because the settings file has to name them and the test
// has to know the web port to send requests.
int g_served_nntp = 0, g_served_web = 0;
zn_mail_test::Sink *g_sink = nullptr;  // the mail server of the served home, when aiosmtpd is here
// The confirmation mail's template: the group twice on one line.
const char k_join_template[] = "Confirm ||group|| (yes, ||group||):\n||confirmurl||\nThanks\n";

// Talks to the reader inside the built server over HTTP and shares nothing with the Lumbrin
// fixture. The server runs for the whole suite, so subscriptions, posts and counted guesses of one
// test last into the next; a new cookie jar per test keeps the visitors apart.
class LumbrinServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_served = new ReadHome;
    g_served->more_fill = fill_served_groups;
    ASSERT_TRUE(g_served->fill());
    // "guessed" is the user whose password the guessing test tries; "poster" signs in twice.
    ASSERT_TRUE(zn_test::write_file(g_served->file("users.dat"), "reader@fixture.test:r3ad3r:1:2:3:news\n"
                                                                 "guessed@fixture.test:g00d:1:2:3:news\n"
                                                                 "poster@fixture.test:p0st:1:2:3:news\n"));
    for (const char *folder : {"lumbrin", "www"}) {
      std::filesystem::create_directories(g_served->file(folder));
      for (auto &e : std::filesystem::directory_iterator(std::string(ZN_SOURCE_DIR) + "/data/" + folder))
        std::filesystem::copy_file(e.path(), g_served->file(std::string(folder) + "/" + e.path().filename().string()),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    g_served_nntp = zn_test::free_port();
    g_served_web = zn_test::free_port();
    // The sink is optional. If its program is missing or does not start, g_sink stays null, the
    // mail test is skipped and the browser test is told so.
    if (zn_mail_test::sink_installed()) {
      g_sink = new zn_mail_test::Sink;
      if (!g_sink->start(g_served->file("sink"))) {
        delete g_sink;
        g_sink = nullptr;
      }
    }
    ASSERT_TRUE(zn_test::write_file(g_served->file("tomail_join.tpl"), k_join_template));
    // The manager's mail goes to the sink's port, or to a free port where nothing listens if there
    // is no sink, so no mail leaves the machine.
    std::string extra = "\tg_authent_process \"" + zn_test::built_program("ombrixauth") + "\"\n\tg_authent_number 1\n" +
                        "\tg_lumbrin_tomail true\n\tg_manager \"news@fixture.test\"\n\tg_manager_smtp \"127.0.0.1:" +
                        std::to_string(g_sink ? g_sink->port() : zn_test::free_port()) + "\"\n" +
                        // A host whose template folder is empty: the missing-template answer.
                        "\tg_lumbrin_domain host=\"bare.test\" path=\"" + g_served->file("bare") + "\"\n";
    std::string text = g_served->ini_text(extra, "\tusergroup name=notloggedin ip=* groups=\"*,!fix.secret\" post=*\n"
                                                 "\tusergroup name=loggedin groups=* post=*\n");
    // The home writes its settings with port 0 and the reader's listener disabled. These two lines
    // are exchanged for the chosen ports, and the text searched for must match exactly to be
    // replaced.
    text = replace_all(text, "\tg_nntp_port \"127.0.0.1:0\"\n", "\tg_nntp_port \"127.0.0.1:" + std::to_string(g_served_nntp) + "\"\n");
    text = replace_all(text, "\tg_lumbrin_port \"disabled\"\n",
                       "\tg_lumbrin_port \"127.0.0.1:" + std::to_string(g_served_web) + "\"\n");
    ASSERT_TRUE(g_served->start_text(text)) << g_served->output();
    // A started process need not listen yet, so a page is requested until curl succeeds, for at
    // most 60 seconds.
    ASSERT_TRUE(zn_test::wait_until([] { return curl_raw({"/lumbrin?cmd=index"}).rc == 0; }, std::chrono::seconds(60)))
        << g_served->output();
  }
  static void TearDownTestSuite() {
    // The server goes first, because it may still be sending mail to the sink.
    delete g_served;
    g_served = nullptr;
    delete g_sink;
    g_sink = nullptr;
  }
  void SetUp() override {
    // A file name that was not used before is an empty jar, so each test begins as a new browser.
    jar_ = g_served->file("jar" + std::to_string(++jars_) + ".txt");
  }

  // curl with the arguments, the target last (a path on the reader's listener).
  // out: the file curl writes to (one per thread when requests run at once).
  static Ran curl_raw(std::vector<std::string> args, const std::string &jar = "", const std::string &out_name = "curl.out") {
    // Runs one curl call and returns the answer as it came. The target is taken off the end and
    // put behind the listener's address, and all other arguments are passed through. With a jar
    // curl both reads cookies from it and writes them back; with an empty name it keeps none.
    std::string target = args.back();
    args.pop_back();
    std::vector<std::string> all{"curl", "-sS", "-i", "--http1.0", "--max-time", "60"};
    if (!jar.empty()) all.insert(all.end(), {"-b", jar, "-c", jar});
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("http://127.0.0.1:" + std::to_string(g_served_web) + target);
    Ran r;
    // The output passes through a file in the home. Calls that run at the same time need different
    // names, or they would read each other's answers.
    std::string out = g_served->file(out_name);
    r.rc = zn_news_test::run_program(all, out);
    r.out = zn_test::read_file(out);
    return r;
  }
  Ran curl(std::vector<std::string> args) { return curl_raw(std::move(args), jar_); }
  Ran get(const std::string &target) { return curl({target}); }

  static std::string sid_of(const Ran &r) {
    size_t at = r.out.find("name=\"sid\" value=\"");
    if (at == std::string::npos) return "";
    at += 18;
    return r.out.substr(at, r.out.find('"', at) - at);
  }
  // Finds a header by its exact spelling and returns its first value, or an empty string. The 4
  // added to the length of the name covers the CRLF before it and the colon and space behind it.
  static std::string header(const Ran &r, const std::string &name) {
    std::string head = r.head();
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }

  std::string jar_;
  static int jars_;
};
int LumbrinServer::jars_ = 0;

// Compares the table with its complete expected text, so a change in markup, encoding, order or
// folding shows up at once. The session number is the one thing that differs between runs, so it
// is replaced by SID first.
TEST_F(LumbrinServer, TheFrontAndTheGroupPageExactly) {
  Ran r = get("/");
  ASSERT_EQ(0, r.rc) << r.out;
  EXPECT_EQ(0u, r.out.find("HTTP/1.0 200 OK\r\n")) << r.out;
  std::string cookie = header(r, "Set-Cookie");
  std::smatch m;
  // The name is 16 hexadecimal digits and "_cookie"; the part in brackets is needed again for the
  // greeting.
  ASSERT_TRUE(std::regex_match(cookie, m, std::regex("lumbrin=([0-9a-f]{16}_cookie); expires=.*"))) << cookie;
  const std::string name = m[1].str();
  EXPECT_EQ("same-origin", header(r, "Referrer-Policy"));
  EXPECT_EQ("no-store", header(r, "Cache-Control"));
  EXPECT_EQ("text/html; charset=utf-8", header(r, "Content-type"));
  EXPECT_TRUE(r.has("<h2>Welcome " + name + "</h2>\n<div class=\"reason\" id=\"reason\">Command not found</div>")) << r.body();
  const std::string sid = sid_of(r);
  ASSERT_FALSE(sid.empty());

  // The group page: a thread of three folds into one row, the two parts of a series into one with
  // the cross of the missing third, the encoded subject decoded and escaped; newest first.
  r = get("/lumbrin?cmd=list&group=lbr.test");
  EXPECT_EQ(0u, r.out.find("HTTP/1.0 200 OK\r\n")) << r.out;
  EXPECT_EQ(sid, sid_of(r)) << "the cookie finds the session again";
  std::string rows = replace_all(between(r.body(), "<table class=\"rows\" id=\"rows\">", "</table>"), sid, "SID");
  // The articles have the numbers 10 to 17. The series row opens item 13, its first part, and is
  // marked part=true; the thread row opens item 10, where the thread begins.
  EXPECT_EQ(
      "<table class=\"rows\" id=\"rows\"><tr><th>Subject</th><th>From</th><th>Date</th><th>Parts</th><th>KB</th></tr>\n"
      "<tr class=\"row \"><td class=\"subject\"><a href=\"/lumbrin?cmd=body&amp;group=lbr%2Etest&amp;item=17&amp;sid=SID\">Alpha news</a></td><td class=\"from\" title=\"Poster 7 &lt;p7@fix.test&gt;\">Poster 7</td><td class=\"date\">13 Dec 2005</td><td class=\"parts\">1 </td><td>0</td></tr>\n"
      "<tr class=\"row \"><td class=\"subject\"><a href=\"/lumbrin?cmd=body&amp;group=lbr%2Etest&amp;item=16&amp;sid=SID\">Zebra news</a></td><td class=\"from\" title=\"Poster 6 &lt;p6@fix.test&gt;\">Poster 6</td><td class=\"date\">13 Dec 2005</td><td class=\"parts\">1 </td><td>0</td></tr>\n"
      "<tr class=\"row \"><td class=\"subject\"><a href=\"/lumbrin?cmd=body&amp;group=lbr%2Etest&amp;item=15&amp;sid=SID\">Caf&#233; &lt;b&gt;</a></td><td class=\"from\" title=\"Poster 5 &lt;p5@fix.test&gt;\">Poster 5</td><td class=\"date\">13 Dec 2005</td><td class=\"parts\">1 </td><td>0</td></tr>\n"
      "<tr class=\"row \"><td class=\"subject\"><a href=\"/lumbrin?cmd=body&amp;group=lbr%2Etest&amp;item=13&amp;part=true&amp;sid=SID\">pics (1/3)</a></td><td class=\"from\" title=\"Poster 3 &lt;p3@fix.test&gt;\">Poster 3</td><td class=\"date\">13 Dec 2005</td><td class=\"parts\">2/3 <img src=\"/lbrcross.gif\" width=\"15\" height=\"10\" alt=\"\"></td><td>0</td></tr>\n"
      "<tr class=\"row \"><td class=\"subject\"><a href=\"/lumbrin?cmd=body&amp;group=lbr%2Etest&amp;item=10&amp;sid=SID\">Some text</a></td><td class=\"from\" title=\"Poster 0 &lt;p0@fix.test&gt;\">Poster 0</td><td class=\"date\">13 Dec 2005</td><td class=\"parts\">3 </td><td>1</td></tr>\n"
      "</table>",
      rows);
  EXPECT_TRUE(r.has("<p>Articles 10 to 17</p>")) << r.body();
  // The sign-in form does not offer the anonymous name to sign in with.
  r = get("/lumbrin?cmd=login");
  EXPECT_TRUE(r.has("<input type=\"text\" name=\"user\" id=\"user\" value=\"\">")) << r.body();
}


// Topic 01 has the number 10, so a topic is its article number minus 9. The first page asks for 19
// to 69, which is Topic 10 to Topic 60 and 51 rows.
TEST_F(LumbrinServer, PagesSortsAndSearchOfABigGroup) {
  Ran r = get("/lumbrin?cmd=list&group=lbr.many");
  std::string sid = sid_of(r);
  ASSERT_FALSE(sid.empty()) << r.out;
  std::string pages = replace_all(between(r.body(), "<div class=\"pages\" id=\"pages\">", "</div>"), sid, "SID");
  // Articles 10 to 69: the first page asks 19-69, the second starts at 1.
  EXPECT_EQ(
      "<div class=\"pages\" id=\"pages\">Pages:\n"
      "<b>1</b><a class=\"page\" href=\"/lumbrin?cmd=list&amp;group=lbr%2Emany&amp;sid=SID&amp;base=1\">2</a></div>",
      pages);
  int shown = 0;
  for (size_t at = 0; (at = r.body().find("<tr class=\"row", at)) != std::string::npos; at++) shown++;
  EXPECT_EQ(51, shown) << "a page of 50 asks from high minus 50 to high";
  struct Case {
    std::string query;
    std::vector<std::string> first;  // the first subjects, in order
    int rows;
  } cases[] = {
      {"sort=subject", {"Topic 10", "Topic 11", "Topic 12"}, 51},
      {"sort=date", {"Topic 60", "Topic 59", "Topic 58"}, 51},
      {"base=1", {"Topic 42", "Topic 41", "Topic 40"}, 42},
      {"sort=subject&base=1", {"Topic 01", "Topic 02", "Topic 03"}, 42},
      {"group_search=Topic+3", {"Topic 30", "Topic 31", "Topic 32"}, 10},
  };
  for (const Case &c : cases) {
    r = get("/lumbrin?cmd=list&group=lbr.many&" + c.query);
    // Subjects in the order of the page. Their number is compared first, then the list is cut to
    // the length of the expected beginning.
    std::vector<std::string> subjects;
    std::regex subject("<td class=\"subject\"><a [^>]*>([^<]*)</a>");
    std::string body = r.body();
    for (auto it = std::sregex_iterator(body.begin(), body.end(), subject); it != std::sregex_iterator(); ++it)
      subjects.push_back((*it)[1].str());
    EXPECT_EQ(c.rows, (int)subjects.size()) << c.query << "\n" << body;
    subjects.resize(std::min(subjects.size(), c.first.size()));
    EXPECT_EQ(c.first, subjects) << c.query;
  }
}

// The steps at the end build on one another, since each request changes the same visitor's list.
// They show that adding twice makes no double entry and that opening a group also adds it.
TEST_F(LumbrinServer, DirectoryTreeAndSubscriptions) {
  Ran r = get("/lumbrin?cmd=group_find&group_find=lbr");
  std::string sid = sid_of(r);
  ASSERT_FALSE(sid.empty()) << r.out;
  // Most articles first.
  EXPECT_EQ(
      "<table class=\"rows\" id=\"found\"><tr><th></th><th>Group</th><th>Articles</th></tr>\n"
      "<tr><td><input type=\"checkbox\" name=\"un_lbr.many\" value=\"1\"></td><td><a href=\"/lumbrin?cmd=list&amp;group=lbr%2Emany&amp;sid=SID\">lbr.many</a></td><td>60</td></tr>\n"
      "<tr><td><input type=\"checkbox\" name=\"un_lbr.test\" value=\"1\"></td><td><a href=\"/lumbrin?cmd=list&amp;group=lbr%2Etest&amp;sid=SID\">lbr.test</a></td><td>8</td></tr>\n"
      "<tr><td><input type=\"checkbox\" name=\"un_lbr.big\" value=\"1\"></td><td><a href=\"/lumbrin?cmd=list&amp;group=lbr%2Ebig&amp;sid=SID\">lbr.big</a></td><td>1</td></tr>\n"
      "</table>",
      replace_all(between(r.body(), "<table class=\"rows\" id=\"found\">", "</table>"), sid, "SID"));
  r = get("/lumbrin?cmd=tree");
  // Branches with the number of groups below them, then the groups of one with their articles.
  EXPECT_EQ(
      "<table class=\"rows\" id=\"tree\"><tr><th>Name</th><th>Count</th></tr>\n"
      "<tr><td><a class=\"branch\" href=\"/lumbrin?cmd=tree&amp;base=fix&amp;sid=SID\">fix</a></td><td>4</td></tr>\n"
      "<tr><td><a class=\"branch\" href=\"/lumbrin?cmd=tree&amp;base=lbr&amp;sid=SID\">lbr</a></td><td>3</td></tr>\n"
      "</table>",
      replace_all(between(r.body(), "<table class=\"rows\" id=\"tree\">", "</table>"), sid, "SID"));
  r = get("/lumbrin?cmd=tree&base=lbr");
  EXPECT_EQ(
      "<table class=\"rows\" id=\"tree\"><tr><th>Name</th><th>Count</th></tr>\n"
      "<tr><td><a class=\"group\" href=\"/lumbrin?cmd=list&amp;group=lbr%2Ebig&amp;sid=SID\">lbr.big</a></td><td>1</td></tr>\n"
      "<tr><td><a class=\"group\" href=\"/lumbrin?cmd=list&amp;group=lbr%2Emany&amp;sid=SID\">lbr.many</a></td><td>60</td></tr>\n"
      "<tr><td><a class=\"group\" href=\"/lumbrin?cmd=list&amp;group=lbr%2Etest&amp;sid=SID\">lbr.test</a></td><td>8</td></tr>\n"
      "</table>",
      replace_all(between(r.body(), "<table class=\"rows\" id=\"tree\">", "</table>"), sid, "SID"));
  // A name that is no part of any group finds nothing.
  r = get("/lumbrin?cmd=group_find&group_find=%3Cb%3E");
  EXPECT_EQ(std::string::npos, r.body().find("name=\"un_")) << r.body();

  // The subscriptions: defaults first (groups that do not exist are not listed), then the
  // ticked groups of the find page added and left again, and "unsub" of one.
  auto subscribed = [&](const Ran &page) {
    std::vector<std::string> names;
    std::string table = between(page.body(), "<table class=\"rows\" id=\"subscribed\">", "</table>");
    std::regex link("\">([^<]*)</a></td>");
    for (auto it = std::sregex_iterator(table.begin(), table.end(), link); it != std::sregex_iterator(); ++it)
      names.push_back((*it)[1].str());
    return names;
  };
  using list = std::vector<std::string>;
  struct Step {
    std::vector<std::string> args;
    list want;
  } steps[] = {
      {{"/lumbrin?cmd=index"}, {}},
      {{"--data", "sid=" + sid + "&cmd_top_sub=Add&un_lbr.big=1&un_fix.read=1", "/lumbrin"}, {"fix.read", "lbr.big"}},
      {{"--data", "sid=" + sid + "&cmd_top_sub=Add&un_lbr.big=1", "/lumbrin"}, {"fix.read", "lbr.big"}},
      {{"--data", "sid=" + sid + "&cmd_top_unsub=Leave&un_lbr.big=1", "/lumbrin"}, {"fix.read"}},
      {{"/lumbrin?cmd=list&group=lbr.test&sid=" + sid}, {}},
      {{"/lumbrin?cmd=index&sid=" + sid}, {"fix.read", "lbr.test"}},
      {{"/lumbrin?cmd=unsub&group=fix.read&sid=" + sid}, {"lbr.test"}},
  };
  for (const Step &st : steps) {
    r = curl(st.args);
    // The article list has no table of subscriptions. This step is there only for its effect,
    // which the next one checks.
    if (st.args.back().find("cmd=list") != std::string::npos) continue;
    EXPECT_EQ(st.want, subscribed(r)) << st.args.back() << "\n" << r.body();
  }
}

TEST_F(LumbrinServer, EveryRowOfTheGroupPageOpensItsArticle) {
  Ran r = get("/lumbrin?cmd=list&group=lbr.test");
  std::string body = r.body();
  std::regex row("<td class=\"subject\"><a href=\"([^\"]*)\">([^<]*)</a>");
  int rows = 0;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), row); it != std::sregex_iterator(); ++it, rows++) {
    std::string subject = (*it)[2].str();
    // A browser turns the encoded ampersands of a link back before it follows it, so the test does
    // the same.
    Ran a = get(replace_all((*it)[1].str(), "&amp;", "&"));
    EXPECT_EQ(0u, a.out.find("HTTP/1.0 200 OK\r\n")) << subject << "\n" << a.out;
    EXPECT_TRUE(a.has("<div class=\"article\" id=\"article\">")) << subject << "\n" << a.out;
    // The series row (its link marked part=true) opens the part with the join link.
    if (subject == "pics (1/3)") {
      EXPECT_TRUE(a.has("Join up multi part item 3 parts</a>")) << a.out;
    }
  }
  EXPECT_EQ(5, rows) << body;
}

// Each way to a group is tried by an anonymous visitor: search, tree, opening it, the pictures
// view and a form with its name ticked. The same steps after the sign-in show that the group
// exists and that only the rights made the difference.
TEST_F(LumbrinServer, GroupsAReaderMayNotReadAreNeitherShownNorKept) {
  auto subscribed = [&] {
    Ran page = get("/lumbrin?cmd=index");
    std::string table = between(page.body(), "<table class=\"rows\" id=\"subscribed\">", "</table>");
    std::set<std::string> names;
    std::regex link("\">([^<]*)</a></td>");
    for (auto it = std::sregex_iterator(table.begin(), table.end(), link); it != std::sregex_iterator(); ++it)
      names.insert((*it)[1].str());
    return names;
  };
  // The anonymous visitor may not read fix.secret: not found, not in the tree, not kept when opened.
  Ran r = get("/lumbrin?cmd=index");
  std::smatch m;
  std::string welcome = r.body();
  ASSERT_TRUE(std::regex_search(welcome, m, std::regex("Welcome ([0-9a-f]+_cookie)"))) << welcome;
  const std::string name = m[1].str();
  r = get("/lumbrin?cmd=group_find&group_find=fix");
  EXPECT_TRUE(r.has(">fix.read</a>")) << r.body();
  EXPECT_FALSE(r.has("fix.secret")) << r.body();
  r = get("/lumbrin?cmd=tree");
  // Four groups are counted below "fix"; the count leaves out the one this visitor may not read,
  // so it does not give away that there is another.
  EXPECT_TRUE(r.has(">fix</a></td><td>4</td>")) << r.body();
  r = get("/lumbrin?cmd=tree&base=fix");
  EXPECT_TRUE(r.has(">fix.read</a>")) << r.body();
  EXPECT_FALSE(r.has("fix.secret")) << r.body();
  r = get("/lumbrin?cmd=list&group=fix.secret");
  EXPECT_TRUE(r.has("id=\"reason\">480 ")) << r.body();
  r = get("/lumbrin?cmd=images&group=fix.secret");
  EXPECT_TRUE(r.has("id=\"reason\">")) << r.body();
  EXPECT_EQ(std::set<std::string>{}, subscribed());
  std::string settings = zn_test::read_file(g_served->file("lbrdata/" + name.substr(0, 2) + "/" + name + "/lbruser.dat"));
  EXPECT_EQ(std::string::npos, settings.find("fix.secret")) << settings;
  // A link on another site shows a group but adds nothing to the list; the reader's own link does.
  r = curl({"-H", "Sec-Fetch-Site: cross-site", "/lumbrin?cmd=list&group=lbr.big&sort=size"});
  EXPECT_TRUE(r.has("A big one")) << r.out;
  // The list page was shown, but neither the subscription nor the sort order sent with the link
  // may have been stored.
  EXPECT_EQ(std::set<std::string>{}, subscribed());
  settings = zn_test::read_file(g_served->file("lbrdata/" + name.substr(0, 2) + "/" + name + "/lbruser.dat"));
  EXPECT_EQ(std::string::npos, settings.find("lbr.big")) << settings;
  EXPECT_EQ(std::string::npos, settings.find("sort")) << settings;
  r = curl({"-H", "Sec-Fetch-Site: same-origin", "/lumbrin?cmd=list&group=lbr.big"});
  EXPECT_EQ(std::set<std::string>{"lbr.big"}, subscribed());
  // Ticked on a crafted form, a refused group is not added either.
  r = curl({"--data", "cmd_top_sub=Add&un_fix.secret=1&un_fix.read=1", "/lumbrin"});
  EXPECT_EQ((std::set<std::string>{"fix.read", "lbr.big"}), subscribed());
  // A signed-in reader, who may read it, finds it and keeps it.
  r = curl({"--data", "cmd=do_login&user=reader&pass=r3ad3r", "/lumbrin"});
  std::string sid = "&sid=" + sid_of(r);
  r = get("/lumbrin?cmd=group_find&group_find=fix" + sid);
  EXPECT_TRUE(r.has(">fix.secret</a>")) << r.body();
  r = get("/lumbrin?cmd=list&group=fix.secret" + sid);
  EXPECT_TRUE(r.has("Not for this reader")) << r.body();
  r = get("/lumbrin?cmd=index" + sid);
  EXPECT_TRUE(r.has(">fix.secret</a>")) << r.body();
}

TEST_F(LumbrinServer, FeedsThroughTheListener) {
  Ran r = get("/rss/lbr.test");
  EXPECT_EQ(0u, r.out.find("HTTP/1.0 200 OK\r\n")) << r.out;
  EXPECT_EQ("application/rss+xml", header(r, "Content-type"));
  // Saved to a file because xmllint reads it from there; its exit code tells whether the XML is
  // well formed.
  std::string path = g_served->file("served.xml");
  ASSERT_TRUE(zn_test::write_file(path, r.body()));
  EXPECT_EQ(0, system(("xmllint --noout " + path).c_str())) << r.body();
  std::vector<std::string> titles;
  std::string body = r.body();
  std::regex title("<item>\n<title>([^<]*)</title>");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), title); it != std::sregex_iterator(); ++it)
    titles.push_back((*it)[1].str());
  // Newest first; the thread and the series each one item.
  EXPECT_EQ(std::vector<std::string>({"Alpha news", "Zebra news", "Caf&#233; &lt;b&gt;", "pics (1/3)", "Some text"}), titles)
      << body;
  EXPECT_NE(std::string::npos, body.find("<link>http://127.0.0.1:" + std::to_string(g_served_web) +
                                         "/lumbrin?cmd=body&amp;group=lbr%2Etest&amp;item=")) << body;
  // The feed of a group the anonymous reader may not read, and of none at all.
  for (const char *feed : {"/rss/fix.secret", "/rss/no.such.group"}) {
    r = get(feed);
    ASSERT_TRUE(zn_test::write_file(path, r.body()));
    EXPECT_EQ(0, system(("xmllint --noout " + path).c_str())) << feed << r.out;
    EXPECT_TRUE(r.has("<description>Feed not available: ")) << feed << r.out;
    // The feed that was refused must not carry any of the group's text.
    EXPECT_EQ(std::string::npos, r.body().find("Only readers of fix.secret")) << r.out;
  }
}

// The value the answer's Set-Cookie gives name; "-" when it sets none.
std::string cookie_set(const Ran &r, const std::string &name) {
  // Tells two cases apart: "-" means that the answer does not mention the cookie, an empty string
  // that it sets it to nothing in order to drop it. With several settings of one name the last
  // counts, as in a browser.
  std::string value = "-";
  for (size_t at = 0; (at = r.out.find("Set-Cookie: " + name + "=", at)) != std::string::npos; at++)
    value = r.out.substr(at + 13 + name.size(), r.out.find(';', at) - at - 13 - name.size());
  return value;
}

TEST_F(LumbrinServer, SignInRememberSecretGroupAndSignOut) {
  Ran r = get("/lumbrin?cmd=list&group=fix.secret");
  EXPECT_EQ(std::string::npos, r.body().find("Not for this reader")) << r.body();
  const std::string file = g_served->file("lbrdata/re/reader@fixture.test/lbruser.dat");
  // Sign-out from the page of a sign-in, and from a page the remember-me cookie alone opened
  // (its session number is 0): either way the browser is a stranger after it, and so is every
  // copy of the remember-me cookie.
  for (bool from_sign_in : {true, false}) {
    SCOPED_TRACE(from_sign_in ? "signed out after signing in" : "signed out after coming back remembered");
    // A new jar for each round, so the second one does not start with what the first left over.
    jar_ = g_served->file("jar" + std::to_string(++jars_) + ".txt");
    r = curl({"--data", "cmd=do_login&user=reader&pass=r3ad3r&remember=true", "/lumbrin"});
    EXPECT_TRUE(r.has("<h2>Welcome reader@fixture.test</h2>")) << r.out;
    const std::string remember = cookie_set(r, "lumbrin_cookie");
    EXPECT_EQ(0u, remember.rfind("reader@fixture.test_", 0)) << r.out;
    EXPECT_NE(std::string::npos, zn_test::read_file(file).find("cookie_id "));
    std::string sid = sid_of(r);
    r = get("/lumbrin?cmd=list&group=fix.secret&sid=" + sid);
    EXPECT_TRUE(r.has("Not for this reader")) << r.body();
    // Sends the remembered value without any jar, as a second device with a copy of the cookie
    // would. It is called before and after the sign-out.
    auto copied = [&] { return curl_raw({"-b", "lumbrin_cookie=" + remember, "/lumbrin?cmd=list&group=fix.secret"}); };
    EXPECT_TRUE(copied().has("Not for this reader")) << "the copy works while the user is signed in";
    if (!from_sign_in) {
      // Another browser that holds nothing but the remember-me cookie.
      jar_ = g_served->file("jar" + std::to_string(++jars_) + ".txt");
      // A line in the cookie file format that curl reads: domain, flag for subdomains, path,
      // secure flag, expiry, name and value, separated by tabs. An expiry of 0 marks a cookie
      // without an end date.
      ASSERT_TRUE(zn_test::write_file(jar_, "127.0.0.1\tFALSE\t/\tFALSE\t0\tlumbrin_cookie\t" + remember + "\n"));
      r = get("/lumbrin?cmd=index");
      EXPECT_TRUE(r.has("<h2>Welcome reader@fixture.test</h2>")) << r.out;
      sid = sid_of(r);
      EXPECT_EQ("0", sid);
    }
    r = curl({"--data", "cmd=logout&sid=" + sid, "/lumbrin"});
    EXPECT_TRUE(r.has("id=\"signin\"")) << r.out;
    for (const char *name : {"lumbrin_cookie", "lumbrin_session", "lumbrin"})
      EXPECT_EQ("", cookie_set(r, name)) << name << " is dropped\n" << r.head();
    EXPECT_NE(std::string::npos, r.head().find("Set-Cookie: lumbrin_cookie=; expires=")) << r.head();
    r = get("/");
    EXPECT_FALSE(r.has("Welcome reader@fixture.test")) << r.body();
    r = get("/lumbrin?cmd=list&group=fix.secret&sid=" + sid);
    EXPECT_FALSE(r.has("Not for this reader")) << r.body();
    EXPECT_FALSE(copied().has("Not for this reader")) << "a copy of the cookie is worth nothing now";
    // The id and the sealed password are gone from the settings file, and this is what makes all
    // copies of the cookie worthless.
    EXPECT_EQ(std::string::npos, zn_test::read_file(file).find("cookie_id ")) << zn_test::read_file(file);
    EXPECT_EQ(std::string::npos, zn_test::read_file(file).find("cookie_pass "));
  }
  EXPECT_FALSE(zn_test::read_file(g_served->file("news.log")).find("r3ad3r") != std::string::npos);
}

TEST_F(LumbrinServer, ASessionNumberOpensNothingWithoutTheCookieOfItsSignIn) {
  // Two sign-ins of one user, as from two browsers: each its own number and key.
  const std::string a = jar_;
  Ran r = curl({"--data", "cmd=do_login&user=poster&pass=p0st", "/lumbrin"});
  const std::string sid_a = sid_of(r);
  // The key lives in the browser only while it is open, out of the reach of the page's scripts.
  std::smatch m;
  std::string set = header(r, "Set-Cookie");
  // The answer may set several cookies, and header() returns only the first. The loop picks the
  // line of the session key with all its attributes.
  for (size_t at = 0; (at = r.out.find("Set-Cookie: lumbrin_session=", at)) != std::string::npos; at++)
    set = r.out.substr(at + 12, r.out.find("\r\n", at) - at - 12);
  EXPECT_TRUE(std::regex_match(set, m, std::regex("lumbrin_session=([0-9a-f]{32}); path=/; HttpOnly; SameSite=Lax"))) << set;
  // The key is sent as a cookie alone; in the page it could be read by scripts or copied along
  // with a link.
  EXPECT_EQ(std::string::npos, r.body().find(m[1].str()));
  const std::string b = g_served->file("jar" + std::to_string(++jars_) + ".txt");
  r = curl_raw({"--data", "cmd=do_login&user=poster&pass=p0st", "/lumbrin"}, b);
  const std::string sid_b = sid_of(r);
  ASSERT_FALSE(sid_a.empty());
  ASSERT_FALSE(sid_b.empty());
  EXPECT_NE(sid_a, sid_b);
  // A stranger's browser: an anonymous visitor with a cookie of its own.
  const std::string c = g_served->file("jar" + std::to_string(++jars_) + ".txt");
  curl_raw({"/"}, c);
  // Pairs of a jar and a session number. Only the number together with the cookie of the same
  // sign-in may open the group, even for another sign-in of the same user.
  struct Case {
    const char *why;
    std::string jar, sid;
    bool owner;
  } cases[] = {
      {"the sign-in's own browser", a, sid_a, true},
      {"the other sign-in's browser", b, sid_b, true},
      {"a stranger with the number", c, sid_a, false},
      {"the other sign-in's cookie with this number", b, sid_a, false},
      {"no cookie at all", "", sid_a, false},
  };
  for (const Case &k : cases) {
    r = curl_raw({"/lumbrin?cmd=list&group=fix.secret&sid=" + k.sid}, k.jar);
    EXPECT_EQ(k.owner, r.has("Not for this reader")) << k.why << "\n" << r.body();
    r = curl_raw({"/lumbrin?cmd=index&sid=" + k.sid}, k.jar);
    EXPECT_EQ(k.owner, r.has("<h2>Welcome poster@fixture.test</h2>")) << k.why;
  }
  // A post is the user's only from the sign-in's own browser.
  for (const Case &k : {cases[0], cases[2]}) {
    std::string subject = std::string("Number test ") + (k.owner ? "owner" : "stranger");
    r = curl_raw({"--data", "cmd=dopost&sid=" + k.sid + "&group=lbr.test&from=t@fixture.test&from_name=T&subject=" +
                                replace_all(subject, " ", "+") + "&message=hello",
                  "/lumbrin"},
                 k.jar);
    EXPECT_TRUE(r.has("240")) << k.why << "\n" << r.body();
    std::string article;
    zn_test::wait_until([&] { return !(article = article_by_subject(subject, g_served_nntp)).empty(); },
                        std::chrono::seconds(30));
    ASSERT_FALSE(article.empty()) << k.why;
    EXPECT_EQ(k.owner, article.find("\r\nX-Authenticated-User: poster\r\n") != std::string::npos)
        << k.why << "\n" << article;
  }
}

TEST_F(LumbrinServer, SignInGuessesAreLimitedPerAddressAndPerUser) {
  auto sign_in = [&](const std::string &from, const std::string &user, const std::string &pass) {
    return curl_raw({"--interface", from, "--data", "cmd=do_login&user=" + user + "&pass=" + pass, "/lumbrin"});
  };
  const std::string too_many = "Sorry you (127.0.3.1) have had 31 guesses, restart mail server before trying again<br>\n";
  // One wrong password each from many addresses at one user; then many names from one address.
  for (int i = 1; i <= LBR_GUESS_LIMIT + 1; i++) {
    Ran r = sign_in("127.0.1." + std::to_string(i), "guessed", "wrong" + std::to_string(i));
    ASSERT_TRUE(r.has("id=\"signin\"")) << i << r.out;
    r = sign_in("127.0.3.1", "nobody" + std::to_string(i), "wrong");
    ASSERT_TRUE(r.has("id=\"signin\"")) << i << r.out;
  }
  // After the loop the user is locked whatever the address, and the address is locked whatever the
  // user. A different user and a neighbouring address must still get through.
  struct Case {
    const char *why;
    std::string from, user, pass, answer;
  } cases[] = {
      {"the guessed user's right password", "127.0.2.1", "guessed", "g00d",
       "Too many wrong passwords for this user, try again later"},
      {"another user from the same address", "127.0.2.1", "reader", "r3ad3r", "<h2>Welcome reader@fixture.test</h2>"},
      {"the guessing address, a right password", "127.0.3.1", "reader", "r3ad3r", too_many},
      {"the guessing address, any page", "127.0.3.1", "", "", too_many},
      {"the next address", "127.0.3.2", "reader", "r3ad3r", "<h2>Welcome reader@fixture.test</h2>"},
  };
  for (const Case &c : cases) {
    // Without a user the case just asks for the front page, to show that the lock covers more than
    // the sign-in.
    Ran r = c.user.empty() ? curl_raw({"--interface", c.from, "/"}) : sign_in(c.from, c.user, c.pass);
    EXPECT_TRUE(r.has(c.answer)) << c.why << "\n" << r.out;
    EXPECT_FALSE(r.has("Welcome guessed")) << c.why;
    EXPECT_FALSE(r.has("<span>guessed</span>")) << c.why << ": the bar names nobody not signed in\n" << r.body();
  }
}

TEST_F(LumbrinServer, FeedsBehindALoginNeedAName) {
  const std::string ini = g_served->file("server.ini");
  const std::string text = zn_test::read_file(ini);
  // Writes the settings file and tells the running server to read it again through the control
  // command, so neither the process nor its store has to be replaced.
  auto reload = [&](const std::string &with) {
    ASSERT_TRUE(zn_test::write_file(ini, with));
    Client c;
    ASSERT_TRUE(c.connect_to("127.0.0.1", g_served_nntp));
    c.line_or_empty();
    c.send("tarnil " + tarnil_test::key(*g_served) + " reload\r\n");
    EXPECT_EQ(".", c.line_or_empty()) << "a control command that went through answers only its end line";
  };
  reload(replace_all(text, "global_settings\n", "global_settings\n\tg_rss_auth true\n"));
  struct Case {
    const char *why;
    std::vector<std::string> auth;
    bool items;
  } cases[] = {
      {"no Authorization", {}, false},
      {"an empty name", {"-u", ":"}, false},
      {"an empty name with a password", {"-u", ":r3ad3r"}, false},
      {"an anonymous visitor's name", {"-u", "1234_cookie:"}, false},
      {"a wrong password", {"-u", "reader:wrong"}, false},
      {"the reader", {"-u", "reader:r3ad3r"}, true},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.auth;
    args.push_back("/rss/lbr.test");
    Ran r = curl_raw(args);
    EXPECT_EQ(0u, r.out.find(c.items ? "HTTP/1.0 200" : "HTTP/1.0 401")) << c.why << "\n" << r.out;
    EXPECT_EQ(c.items, r.has("<item>")) << c.why;
  }
  // Puts the old settings back, because the other tests of the suite use the same server.
  reload(text);
  EXPECT_TRUE(curl_raw({"-u", ":", "/rss/lbr.test"}).has("<item>")) << "without the login an empty name reads as anyone";
}

// The same kinds of request with different marks of origin. Requests that change something are
// refused when a mark names another site, reading is allowed, and a client that sends no marks at
// all counts as the visitor's own program.
TEST_F(LumbrinServer, ChangesFromAnotherSiteArePlainlyRefused) {
  Ran r = get("/lumbrin?cmd=index");
  std::string sid = sid_of(r);
  ASSERT_FALSE(sid.empty());
  const std::string own = "http://127.0.0.1:" + std::to_string(g_served_web);
  struct Case {
    std::string why;
    std::vector<std::string> headers;
    std::string data;
    bool refused;
  } cases[] = {
      {"subscribe, cross-site", {"Sec-Fetch-Site: cross-site"}, "sid=" + sid + "&cmd_top_sub=Add&un_lbr.big=1", true},
      {"subscribe, same-site other port", {"Sec-Fetch-Site: same-site"}, "sid=" + sid + "&cmd_top_sub=Add&un_lbr.big=1", true},
      {"subscribe, foreign Origin", {"Origin: http://evil.test"}, "sid=" + sid + "&cmd_top_sub=Add&un_lbr.big=1", true},
      {"subscribe, foreign Referer", {"Referer: http://evil.test/x"}, "sid=" + sid + "&cmd_top_sub=Add&un_lbr.big=1", true},
      {"page size", {"Sec-Fetch-Site: cross-site"}, "sid=" + sid + "&cmd=cmd_set_pagesize&pagesize=3&group=lbr.test", true},
      {"sign-in", {"Sec-Fetch-Site: cross-site"}, "cmd=do_login&user=reader&pass=r3ad3r", true},
      {"sign-out", {"Sec-Fetch-Site: cross-site"}, "cmd=logout&sid=" + sid, true},
      {"add to the download queue", {"Sec-Fetch-Site: cross-site"}, "sid=" + sid + "&cmd=body&group=lbr.test&item=10&xq=true", true},
      {"a page to read", {"Sec-Fetch-Site: cross-site"}, "sid=" + sid + "&cmd=list&group=lbr.test", false},
      {"subscribe, own Origin", {"Origin: " + own, "Sec-Fetch-Site: same-origin"}, "sid=" + sid + "&cmd_top_sub=Add&un_fix.other=1", false},
      {"subscribe, no marks (a script)", {}, "sid=" + sid + "&cmd_top_sub=Add&un_fix.empty=1", false},
  };
  for (const Case &c : cases) {
    // Builds the curl call for the case: one -H per header, then the form data, then the target,
    // which must come last.
    std::vector<std::string> args;
    for (const std::string &h : c.headers) args.insert(args.end(), {"-H", h});
    args.insert(args.end(), {"--data", c.data, "/lumbrin"});
    r = curl(args);
    EXPECT_EQ(c.refused, r.out.rfind("HTTP/1.0 403", 0) == 0) << c.why << "\n" << r.out;
    if (c.refused) {
      EXPECT_TRUE(r.has("Refused: this change came from a page of another site.")) << c.why;
      size_t pages = 0;
      // Counts the page starts, because a refusal that let the request run on would send a second
      // page behind the first.
      for (size_t at = 0; (at = r.out.find("<!DOCTYPE html>", at)) != std::string::npos; at++) pages++;
      EXPECT_EQ(1u, pages) << c.why << " answers once\n" << r.out;
    }
  }
  // Nothing refused changed: the session lives, lbr.big was never added, the page size stands.
  r = get("/lumbrin?cmd=index&sid=" + sid);
  EXPECT_EQ(sid, sid_of(r));
  EXPECT_EQ(std::string::npos, r.body().find(">lbr.big<")) << r.body();
  EXPECT_NE(std::string::npos, r.body().find(">fix.other<")) << r.body();
  EXPECT_NE(std::string::npos, r.body().find(">fix.empty<")) << r.body();
  r = get("/lumbrin?cmd=list&group=lbr.test&sid=" + sid);
  EXPECT_TRUE(r.has("Zebra news")) << "page size 3 would cut the list";
  r = get("/lumbrin?cmd=que&sid=" + sid);
  EXPECT_FALSE(r.has("cmd=que_del")) << "nothing was queued\n" << r.body();
  // The same from the reader's own page queues it.
  r = curl({"-H", "Origin: " + own, "-H", "Sec-Fetch-Site: same-origin", "--data",
            "sid=" + sid + "&cmd=body&group=lbr.test&item=10&xq=true", "/lumbrin"});
  EXPECT_TRUE(r.has("Message queued 200 ")) << r.body();
  r = get("/lumbrin?cmd=que&sid=" + sid);
  EXPECT_TRUE(r.has("cmd=que_del")) << r.body();
}

// ---- Mail subscriptions ----
namespace {

std::vector<std::string> confirm_files() {
  // Names of waiting confirmations in the served home, sorted so that the result does not depend
  // on the order of the folder.
  std::vector<std::string> out;
  for (auto &e : std::filesystem::directory_iterator(g_served->file(""))) {
    std::string name = e.path().filename().string();
    if (name.rfind("confirm_", 0) == 0) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Mails the sink got for one address, in the order in which messages() lists them. Uses g_sink
// without a check, so tests must skip first when there is none.
std::vector<std::string> mails_to(const std::string &address) {
  std::vector<std::string> out;
  for (const std::string &m : g_sink->messages())
    if (m.find("X-Sink-To: " + address + "\r\n") != std::string::npos) out.push_back(m);
  return out;
}

// The text from "from" to the end of its line in text ("" when absent).
std::string line_from(const std::string &text, const std::string &from) {
  // The result stops before the line end, so a link cut out of a mail can be used directly as a
  // target.
  size_t at = text.find(from);
  return at == std::string::npos ? "" : text.substr(at, text.find_first_of("\r\n", at) - at);
}

bool rule_listed(const std::string &line) {
  // Reads the rule file anew on each call, because the server changes it while the test runs.
  return zn_test::read_file(g_served->file("erule.rul")).find(line) != std::string::npos;
}

}  // namespace

TEST_F(LumbrinServer, MailSubscriptionsAreConfirmedByMailAndEndedByTheKeyedLink) {
  if (!g_sink) GTEST_SKIP() << "aiosmtpd is not installed (scripts/setup-deps)";
  const std::string web = std::to_string(g_served_web);
  Ran r = get("/lumbrin?cmd=list&group=lbr.test");
  EXPECT_TRUE(r.has("id=\"tomail_email\"")) << "an anonymous visitor gets the form\n" << r.body();
  EXPECT_FALSE(r.has("id=\"tomail_on\""));
  const std::string sid = sid_of(r);
  ASSERT_FALSE(sid.empty());
  // Sends the form for a mail subscription. The address must already be encoded for a form, with
  // %40 for the at sign, since it is put into the data as it is.
  auto ask = [&](const std::string &group, const std::string &address, const std::vector<std::string> &headers = {}) {
    std::vector<std::string> args;
    for (const std::string &h : headers) args.insert(args.end(), {"-H", h});
    args.insert(args.end(), {"--data", "sid=" + sid + "&cmd=cmd_tomail_email&group=" + group + "&tomail_email=" + address,
                             "/lumbrin"});
    return curl(args);
  };
  // Not one address, or a group this visitor may not read: nothing mailed, nothing to confirm.
  struct Bad {
    std::string group, address;
  } bad[] = {{"lbr.test", ""},
             {"lbr.test", "nobody"},
             {"lbr.test", "a%40b%40sink.test"},
             {"lbr.test", "a+b%40sink.test"},
             {"lbr.test", "a%40sink.test%2Cb%40sink.test"},
             {"lbr.test", "%3Ca%40sink.test%3E"},
             {"lbr.test+evil", "a%40sink.test"},
             {"fix.secret", "a%40sink.test"}};
  for (const Bad &b : bad) {
    r = ask(b.group, b.address);
    EXPECT_TRUE(r.has("<h2>Sorry</h2>")) << b.group << " " << b.address << "\n" << r.body();
  }
  EXPECT_TRUE(confirm_files().empty());
  EXPECT_TRUE(g_sink->messages().empty());

  // A Host that names another site never reaches the mail: the server's own name does.
  r = ask("lbr.test", "sub%40sink.test", {"Host: evil.test"});
  EXPECT_TRUE(r.has("A confirmation has been mailed to sub@sink.test.")) << r.body();
  r = ask("lbr.test", "sub%40sink.test");
  EXPECT_TRUE(r.has("A confirmation has been mailed to sub@sink.test.")) << r.body();
  ASSERT_TRUE(g_sink->wait_for(2));
  std::vector<std::string> mails = mails_to("sub@sink.test");
  ASSERT_EQ(2u, mails.size());
  // The expected text is the template with the group filled in twice and the link in place of its
  // mark. The link uses the configured domain, as the Host header named a site the server does not
  // serve.
  std::smatch m;
  const std::regex forged("Confirm lbr\\.test \\(yes, lbr\\.test\\):\r\nhttp://fixture\\.test:" + web +
                          "/lumbrin\\?cmd=conf&conf=([0-9]+)\r\nThanks\r\n");
  EXPECT_TRUE(std::regex_search(mails[0], m, forged)) << mails[0];
  const std::regex own("\r\nhttp://127\\.0\\.0\\.1:" + web + "/lumbrin\\?cmd=conf&conf=([0-9]+)\r\n");
  ASSERT_TRUE(std::regex_search(mails[1], m, own)) << mails[1];
  // The number from the second mail is the one confirmed below; the first stays open, which
  // accounts for the one file left over.
  const std::string number = m[1].str();
  for (const std::string &mail : mails) {
    EXPECT_NE(std::string::npos, mail.find("X-Sink-From: news@fixture.test\r\n")) << mail;
    EXPECT_NE(std::string::npos, mail.find("Subject: Subscription Confirmation for (lbr.test)\r\n")) << mail;
    EXPECT_EQ(std::string::npos, mail.find("evil.test")) << mail;
  }
  EXPECT_EQ(2u, confirm_files().size());
  // The waiting file holds the address and the group on a line each, and its name carries the
  // number that was mailed.
  EXPECT_EQ("sub@sink.test\nlbr.test\n", zn_test::read_file(g_served->file("confirm_" + number + ".tmp")));

  // Only the mailed number confirms, once; the link needs no session. A file of the home whose
  // name is no number is never taken for a confirmation.
  jar_ = g_served->file("mail-reader-jar.txt");
  const std::string planted = g_served->file("confirm_x1.tmp");
  ASSERT_TRUE(zn_test::write_file(planted, "planted@sink.test\nlbr.test\n"));
  // Wrong numbers close to the right one, other ways to write a number, a path, an empty value,
  // and "x1", which would match the planted file.
  for (const std::string &wrong : {std::string("abc"), std::string("-1"), number + "0", number + "x", std::string("1e5"),
                                   std::string("..%2Fserver.ini"), std::string(""), std::string("x1")}) {
    r = get("/lumbrin?cmd=conf&conf=" + wrong);
    EXPECT_TRUE(r.has("<h2>Sorry</h2>")) << wrong << "\n" << r.body();
  }
  EXPECT_TRUE(std::filesystem::exists(planted));
  EXPECT_FALSE(rule_listed("planted@sink.test"));
  std::filesystem::remove(planted);
  EXPECT_EQ(2u, confirm_files().size());
  EXPECT_FALSE(rule_listed("sub@sink.test"));
  r = get("/lumbrin?cmd=conf&conf=" + number);
  EXPECT_TRUE(r.has("You have been subscribed to lbr.test")) << r.body();
  EXPECT_TRUE(rule_listed("lbr.test|sub@sink.test|sub@sink.test|"));
  EXPECT_EQ(1u, confirm_files().size());
  r = get("/lumbrin?cmd=conf&conf=" + number);
  EXPECT_TRUE(r.has("<h2>Sorry</h2>")) << "a number confirms once\n" << r.body();

  // A new article of the group is mailed with its keyed link to leave.
  {
    Client c;
    ASSERT_TRUE(c.connect_to("127.0.0.1", g_served_nntp));
    c.line_or_empty();
    c.send("POST\r\n");
    ASSERT_EQ(0u, c.line_or_empty().rfind("340", 0));
    c.send("From: p@fix.test\r\nNewsgroups: lbr.test\r\nSubject: Mailed news\r\nMessage-ID: <mailed@fix.test>\r\n\r\nhello\r\n.\r\n");
    ASSERT_EQ(0u, c.line_or_empty().rfind("240", 0));
  }
  // The mail is sent by the server some time after the post, so the test waits for the third one.
  ASSERT_TRUE(zn_test::wait_until([] { return mails_to("sub@sink.test").size() >= 3; }, std::chrono::seconds(60)))
      << g_served->log();
  std::string news = mails_to("sub@sink.test")[2];
  EXPECT_NE(std::string::npos, news.find("Mailed news")) << news;
  const std::string leave = line_from(news, "/lumbrin?cmd=leave&");
  ASSERT_NE(std::string::npos, leave.find("&key=")) << news;
  // Four wrong links are made from the real one: without a key, with its last character changed,
  // with an empty key, and with the right key for another address.
  const std::string keyless = leave.substr(0, leave.find("&key="));
  std::string spoiled = leave;
  spoiled.back() = spoiled.back() == '0' ? '1' : '0';
  const std::string other = std::regex_replace(leave, std::regex("user=[^&]*"), "user=someone%40else.test");
  ASSERT_NE(leave, other);
  for (const std::string &link : {keyless, spoiled, keyless + "&key=", other}) {
    r = get(link);
    EXPECT_TRUE(r.has("Unsubscribe failed for (")) << link << "\n" << r.body();
  }
  EXPECT_TRUE(rule_listed("lbr.test|sub@sink.test|sub@sink.test|"));
  r = get(leave);
  EXPECT_TRUE(r.has("You (sub@sink.test) have been unsubscribed from lbr.test")) << r.body();
  EXPECT_FALSE(rule_listed("sub@sink.test"));
  // The link still carries a valid key, but the rule is already gone, and the answer says so.
  r = get(leave);
  EXPECT_TRUE(r.has("Unsubscribe failed for (sub@sink.test) lbr.test -ERR Del failed")) << r.body();
}

TEST_F(LumbrinServer, SignedInReadersSwitchMailOfAGroupForTheirAddress) {
  Ran r = curl({"--data", "cmd=cmd_tomail_on&group=lbr.test", "/lumbrin"});
  EXPECT_TRUE(r.has("Sorry you must sign in to switch mail delivery")) << r.body();
  EXPECT_FALSE(rule_listed("_cookie|"));
  r = curl({"--data", "cmd=do_login&user=reader&pass=r3ad3r", "/lumbrin"});
  const std::string sid = sid_of(r);
  ASSERT_FALSE(sid.empty()) << r.out;
  r = get("/lumbrin?cmd=list&group=lbr.test&sid=" + sid);
  EXPECT_TRUE(r.has("id=\"tomail_on\"")) << r.body();
  EXPECT_FALSE(r.has("id=\"tomail_email\""));
  // Sends form data with the session number of the sign-in. Inside this test it hides the function
  // of the same name that posts articles.
  auto post = [&](const std::string &data) { return curl({"--data", "sid=" + sid + "&" + data, "/lumbrin"}); };
  r = post("cmd=cmd_tomail_on&group=lbr.test");
  EXPECT_TRUE(r.has("Sorry you must first define your email address in the settings menu")) << r.body();
  // Each step gives the form data, a text the answer must hold, where an empty one is not checked,
  // and whether the rule stands in the file afterwards. An address with a space is saved but
  // refused when the mail is switched on.
  struct Step {
    std::string data, page;
    bool listed;
  } steps[] = {
      {"cmd=cmd_config_save&from=me+you%40sink.test", "", false},
      {"cmd=cmd_tomail_on&group=lbr.test", "is not one address", false},
      {"cmd=cmd_config_save&from=me%40sink.test", "", false},
      {"cmd=cmd_tomail_on&group=lbr.test", "id=\"tomail_off\"", true},
      {"cmd=list&group=lbr.test", "New articles of this group are mailed to you.", true},
      {"cmd=cmd_tomail_off&group=lbr.test", "id=\"tomail_on\"", false},
  };
  for (const Step &st : steps) {
    r = post(st.data);
    if (!st.page.empty()) {
      EXPECT_TRUE(r.has(st.page)) << st.data << "\n" << r.body();
    }
    EXPECT_EQ(st.listed, rule_listed("lbr.test|reader@fixture.test|me@sink.test|")) << st.data;
  }
}

TEST_F(LumbrinServer, MissingTemplatesGiveOneAnswerAndPicturesAreServed) {
  std::filesystem::create_directories(g_served->file("bare"));
  Ran r = curl({"-H", "Host: bare.test", "/lumbrin?cmd=index"});
  const std::string shown = g_served->file("bare") + "/usertop.htm";
  // The whole answer is compared, so a second message or a partly written page would be noticed.
  EXPECT_EQ("HTTP/1.0 550 Sorry, no such template (" + shown + ")\r\n\r\nNo such template (" + shown + ")\r\n", r.out);
  for (const char *gif : {"lbrcross.gif", "lbrtick.gif"}) {
    r = get(std::string("/") + gif);
    EXPECT_EQ(0u, r.out.find("HTTP/1.0 200 OK\r\n")) << gif << r.out;
    std::string want = zn_test::read_file(std::string(ZN_SOURCE_DIR) + "/data/www/" + gif);
    EXPECT_EQ(want, r.body()) << gif;
    // A 15 x 10 GIF.
    ASSERT_GE(want.size(), 10u);
    EXPECT_EQ("GIF89a", want.substr(0, 6));
    // A GIF keeps its width in bytes 6 and 7 and its height in 8 and 9, the low byte first.
    EXPECT_EQ(15, (unsigned char)want[6] | (unsigned char)want[7] << 8);
    EXPECT_EQ(10, (unsigned char)want[8] | (unsigned char)want[9] << 8);
  }
}

TEST_F(LumbrinServer, ChromiumReadsGroupsAnonymousAndSignedIn) {
  for (const char *p : {"/usr/bin/chromium", "/usr/bin/chromedriver"})
    if (access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed (scripts/setup-deps)";
  // Importing the module in a short Python run shows whether it is installed; any exit code but 0
  // skips the test.
  if (zn_news_test::run_program({"/usr/bin/python3", "-c", "import selenium"}, g_served->file("probe.out")) != 0)
    GTEST_SKIP() << "python3-selenium is not installed";
  std::string shots = g_served->file("shots");
  // The script drives the browser and prints a line starting with STEP for each thing it has seen.
  // A profile folder in the home keeps it apart from other runs.
  int rc = zn_news_test::run_program({"/usr/bin/python3", std::string(ZN_SOURCE_DIR) + "/tests/system/py/lumbrin_browser.py",
                                      "http://127.0.0.1:" + std::to_string(g_served_web), "reader", "r3ad3r", shots,
                                      g_served->file("profile")},
                                     g_served->file("browser.out"), 300);
  std::string out = zn_test::read_file(g_served->file("browser.out"));
  // With this variable set, the screenshots are copied out of the home before it is removed.
  if (const char *keep = getenv("ZN_KEEP_SHOTS"))
    std::filesystem::copy(shots, keep, std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(0, rc) << out;
  // The exit code says that the script finished; these lines say that each step saw what it
  // should. The figures are those of PagesSortsAndSearchOfABigGroup.
  for (const char *line : {"STEP anonymous ok", "STEP group 51", "STEP sort Topic 10,Topic 11,Topic 12", "STEP pages 42",
                           "STEP search Topic 30,Topic 31,Topic 32,Topic 33,Topic 34,Topic 35,Topic 36,Topic 37,Topic 38,Topic 39",
                           "STEP tree lbr.big,lbr.many,lbr.test", "STEP subscribe ok", "STEP signin Welcome reader@fixture.test",
                           "STEP sid_hidden ok", "STEP secret Not for this reader", "STEP cross_site refused", "STEP kept ok",
                           "STEP logout ok", "STEP after_logout stranger"})
    EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;
}

// Reads the bytes of thumbnails and pictures, which the in-process tests cannot see because they
// go directly to the connection.
TEST_F(LumbrinServer, TheImagesViewThumbnailsAndPicturesThroughTheListener) {
  // Three pictures posted to fix.read of the served store, beside its text articles.
  const std::string wide = picture(400, 200, "jpg"), tall = picture(200, 400, "jpg"), small = picture(16, 8, "gif");
  ASSERT_TRUE(post("wide.jpg", "<srv-wide@fix.test>", "", uuencode("wide.jpg", wide), "fix.read", g_served_nntp));
  ASSERT_TRUE(post("tall.jpg", "<srv-tall@fix.test>", "", uuencode("tall.jpg", tall), "fix.read", g_served_nntp));
  ASSERT_TRUE(post("A small one", "<srv-gif@fix.test>", "", uuencode("small.gif", small), "fix.read", g_served_nntp));
  Ran r = get("/lumbrin?cmd=images&group=fix.read");
  ASSERT_EQ(0u, r.out.find("HTTP/1.0 200 OK\r\n")) << r.out;
  std::string sid = sid_of(r);
  std::vector<std::string> items;
  std::string body = r.body();
  // Contains the session number of this page, so only links made for this visitor match.
  std::regex thumb("<img src=\"/lumbrin\\?cmd=thumb&amp;group=fix%2Eread&amp;item=([0-9]+)&amp;sid=" + sid + "\"");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), thumb); it != std::sregex_iterator(); ++it)
    items.push_back((*it)[1].str());
  ASSERT_EQ(3u, items.size()) << body;
  // Newest first: the GIF, the tall and the wide JPEG; each thumbnail as a file answer.
  struct Want {
    std::string magic;
    std::string full;
  } wants[] = {{"GIF8", small}, {"\xFF\xD8", tall}, {"\xFF\xD8", wide}};
  for (size_t i = 0; i < items.size(); i++) {
    Ran t = get("/lumbrin?cmd=thumb&group=fix.read&item=" + items[i] + "&sid=" + sid);
    EXPECT_EQ(0u, t.out.find("HTTP/1.0 200 OK\r\n")) << t.head();
    EXPECT_EQ(0u, t.body().rfind(wants[i].magic, 0)) << i;
    // The type follows the name of the cached file, which ends in .jpg for the GIF as well.
    EXPECT_EQ("image/JPEG", header(t, "Content-type")) << "the name's type, whatever the bytes: " << t.head();
    Ran full = get("/lumbrin?cmd=image&group=fix.read&item=" + items[i] + "&sid=" + sid);
    EXPECT_EQ(wants[i].full, full.body()) << i << full.head();
  }
  // Not for a group the anonymous reader's GROUP does not open.
  Ran secret = get("/lumbrin?cmd=thumb&group=fix.secret&item=1&sid=" + sid);
  EXPECT_EQ(0u, secret.out.find("HTTP/1.0 404")) << secret.out;
}

TEST_F(LumbrinServer, ChromiumShowsThePicturesOfAGroup) {
  for (const char *p : {"/usr/bin/chromium", "/usr/bin/chromedriver"})
    if (access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed (scripts/setup-deps)";
  if (zn_news_test::run_program({"/usr/bin/python3", "-c", "import selenium"}, g_served->file("probe.out")) != 0)
    GTEST_SKIP() << "python3-selenium is not installed";
  // The size of 300 by 150 is the one the script must report for the full picture.
  const std::string shown = picture(300, 150, "png");
  ASSERT_TRUE(post("shown.png", "<srv-png@fix.test>", "", uuencode("shown.png", shown), "fix.other", g_served_nntp));
  ASSERT_TRUE(post("No picture here", "<srv-text@fix.test>", "", "Just text.\r\n", "fix.other", g_served_nntp));
  std::string shots = g_served->file("shots_images");
  int rc = zn_news_test::run_program({"/usr/bin/python3", std::string(ZN_SOURCE_DIR) + "/tests/system/py/lumbrin_images_browser.py",
                                      "http://127.0.0.1:" + std::to_string(g_served_web), "fix.other", shots,
                                      g_served->file("profile_images")},
                                     g_served->file("browser_images.out"), 300);
  std::string out = zn_test::read_file(g_served->file("browser_images.out"));
  if (const char *keep = getenv("ZN_KEEP_SHOTS"))
    std::filesystem::copy(shots, keep, std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(0, rc) << out;
  for (const char *line : {"STEP link ok", "STEP thumbs 1 loaded 1", "STEP subjects shown.png", "STEP image 300x150",
                           "STEP pagesize 1", "STEP empty Sorry no images found"})
    EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;
}

TEST_F(LumbrinServer, ChromiumNewcomerReadsAPicturePostsWithAFileFollowsUpAndCancels) {
  for (const char *p : {"/usr/bin/chromium", "/usr/bin/chromedriver"})
    if (access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed (scripts/setup-deps)";
  if (zn_news_test::run_program({"/usr/bin/python3", "-c", "import selenium"}, g_served->file("probe.out")) != 0)
    GTEST_SKIP() << "python3-selenium is not installed";
  {
    // Posted by hand and not through post(), so that the article has a sender of its own.
    Client c;
    ASSERT_TRUE(c.connect_to("127.0.0.1", g_served_nntp));
    c.line_or_empty();
    c.send("POST\r\n");
    ASSERT_EQ(0u, c.line_or_empty().rfind("340", 0));
    c.send("From: Painter <painter@fix.test>\r\nNewsgroups: lbr.test\r\nSubject: A picture\r\n"
           "Message-ID: <picture@fix.test>\r\n\r\nLook at this:\r\n" + uuencode("view.gif", picture(320, 160, "gif")) +
           ".\r\n");
    ASSERT_EQ(0u, c.line_or_empty().rfind("240", 0));
  }
  // A confirmation a visitor got by mail, for the script's link.
  ASSERT_TRUE(zn_test::write_file(g_served->file("confirm_4242.tmp"), "visitor@sink.test\nlbr.big\n"));
  const std::string notes = g_served->file("notes.txt");
  ASSERT_TRUE(zn_test::write_file(notes, "Meeting notes\nline two\n"));
  std::string shots = g_served->file("article-shots");
  int rc = zn_news_test::run_program({"/usr/bin/python3", std::string(ZN_SOURCE_DIR) + "/tests/system/py/lumbrin_article_browser.py",
                                      "http://127.0.0.1:" + std::to_string(g_served_web), "reader", "r3ad3r", shots,
                                      g_served->file("article-profile"), "lbr.test", "A picture", notes, "4242",
                                      g_sink ? "1" : "0"},
                                     g_served->file("article-browser.out"), 300);
  std::string out = zn_test::read_file(g_served->file("article-browser.out"));
  if (const char *keep = getenv("ZN_KEEP_SHOTS"))
    std::filesystem::copy(shots, keep, std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(0, rc) << out;
  for (const char *line : {"STEP picture 140x70", "STEP signin Welcome reader@fixture.test", "STEP post 240", "STEP attachment notes.txt\n",
                           "STEP quote ok", "STEP follow 240",
                           "STEP cancel Cancel message sent successfully item should now vanish, server responded... 240",
                           "STEP mail_switch ok", "STEP confirmed You have been subscribed to lbr.big"})
    EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;
  // Asking for a confirmation needs a mail server that accepts it, so this step is expected only
  // with the sink.
  if (g_sink) {
    EXPECT_NE(std::string::npos, out.find("STEP mail_asked A confirmation has been mailed to visitor@sink.test.")) << out;
  }
  EXPECT_TRUE(rule_listed("lbr.big|visitor@sink.test|visitor@sink.test|"));
  // The script switches the mail of a group on and off again, which must leave no rule.
  EXPECT_FALSE(rule_listed("|reader@fixture.test|newcomer@fix.test|")) << "switched off again";
  std::string post = article_by_subject("My first post", g_served_nntp);
  EXPECT_NE(std::string::npos, post.find("\r\nFrom: \"New Reader\" <newcomer@fix.test>\r\n")) << post;
  EXPECT_NE(std::string::npos, post.find("\r\nX-Authenticated-User: reader\r\n")) << post;
  EXPECT_NE(std::string::npos, post.find("\r\nbegin 666 notes.txt\r\n")) << post;
  // The script's last step cancels its follow-up, and the server may need a moment to carry that
  // out.
  EXPECT_TRUE(zn_test::wait_until([] { return article_by_subject("Re: My first post", g_served_nntp).empty(); },
                                  std::chrono::seconds(10)))
      << "the follow-up is cancelled";
}

// Many visitors of one article at the same moment: one set of files, whole for each of them.
TEST_F(LumbrinServer, VisitorsAtTheSameMomentShareOneSetOfFiles) {
  const std::string gif = picture(48, 24, "gif"), bin(20000, 'z');
  ASSERT_TRUE(post("Shared parts", "<srv-shared@fix.test>", "", "Look.\r\n" + uuencode("shared.gif", gif) +
                                                                   uuencode("shared.bin", bin), "lbr.big", g_served_nntp));
  Ran list = get("/lumbrin?cmd=list&group=lbr.big");
  std::smatch m;
  std::string body = list.body();
  ASSERT_TRUE(std::regex_search(body, m, std::regex("href=\"(/lumbrin\\?cmd=body[^\"]*)\">Shared parts<"))) << body;
  // The link as a browser would use it. It still has the session number of this visitor, which the
  // threads cut off, so each of them comes as a stranger.
  const std::string page = replace_all(m[1].str(), "&amp;", "&");
  constexpr int k_visitors = 16;
  // All sixteen run at the same time. Each returns the names it found, or a single entry starting
  // with "broken" when a file was not whole.
  std::vector<std::future<std::vector<std::string>>> views;
  for (int i = 0; i < k_visitors; i++)
    views.push_back(std::async(std::launch::async, [&, i] {
      // A jar and an output file for each thread, since sharing either would mix the visitors.
      std::string jar = g_served->file("shared-jar" + std::to_string(i) + ".txt");
      std::string out = "shared" + std::to_string(i) + ".out";
      Ran r = curl_raw({page.substr(0, page.find("&sid="))}, jar, out);
      std::vector<std::string> names = fnames(r.body());
      // Each visitor fetches what the page links, as a browser would right away.
      for (const std::string &n : names) {
        Ran f = curl_raw({"/lumbrin?cmd=part&fname=" + n}, jar, out);
        // Thumbnails are fetched but not compared, as their bytes are made by the server; the two
        // posted files must match exactly.
        if (n.find(".th.") == std::string::npos && f.body() != (n.find(".gif") != std::string::npos ? gif : bin))
          return std::vector<std::string>{"broken " + n};
      }
      return names;
    }));
  std::vector<std::string> first = views[0].get();
  // Picture, thumbnail and the other file. If the first visitor found a broken one, its entry is
  // shown as the message.
  ASSERT_EQ(3u, first.size()) << (first.empty() ? "" : first[0]);
  for (int i = 1; i < k_visitors; i++) EXPECT_EQ(first, views[(size_t)i].get()) << i;
  // The picture, its thumbnail, the other file and the text shown: four files for sixteen visits.
  std::string prefix = first[0].substr(7, first[0].find('_', first[0].find('_') + 1) + 1 - 7);
  int files = 0, working = 0;
  for (auto &e : std::filesystem::directory_iterator(g_served->file("lbrtmp"))) {
    std::string n = e.path().filename().string();
    if (n.rfind(prefix, 0) == 0) files++;
    if (n.rfind("new", 0) == 0) working++;
  }
  EXPECT_EQ(4, files) << prefix;
  EXPECT_EQ(0, working);
}

TEST_F(LumbrinServer, ChromiumJoinsASeriesFromItsRowAndReadsAttachmentsByName) {
  for (const char *p : {"/usr/bin/chromium", "/usr/bin/chromedriver"})
    if (access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed (scripts/setup-deps)";
  if (zn_news_test::run_program({"/usr/bin/python3", "-c", "import selenium"}, g_served->file("probe.out")) != 0)
    GTEST_SKIP() << "python3-selenium is not installed";
  const std::string tiny = picture(64, 32, "gif");
  // Both halves are posted as yEnc parts, so the browser can see the picture only after the join.
  size_t half = tiny.size() / 2;
  ASSERT_TRUE(post("tiny.gif (1/2)", "<srv-t1@fix.test>", "", yenc_part("tiny.gif", tiny, 0, half, 1, 2), "lbr.big",
                   g_served_nntp));
  ASSERT_TRUE(post("tiny.gif (2/2)", "<srv-t2@fix.test>", "", yenc_part("tiny.gif", tiny, half, tiny.size(), 2, 2),
                   "lbr.big", g_served_nntp));
  auto part = [](const std::string &type, const std::string &name, const std::string &data) {
    return "--BOUND\r\nContent-Type: " + type + "; name=\"" + name + "\"\r\nContent-Transfer-Encoding: base64\r\n" +
           "Content-Disposition: attachment; filename=\"" + name + "\"\r\n\r\n" + base64(data);
  };
  ASSERT_TRUE(post("Minutes and a page", "<srv-minutes@fix.test>",
                   "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"BOUND\"\r\n",
                   "--BOUND\r\nContent-Type: text/plain\r\n\r\nThe minutes are attached.\r\n" +
                       part("text/html", "agenda.html", "<h1>Agenda</h1>\r\n") +
                       part("text/plain", "=?UTF-8?Q?Gr=C3=BC=C3=9Fe.txt?=", "Hallo\r\n") +
                       part("application/pdf", "Annual report <2024>.pdf", "%PDF-1.4\r\n") + "--BOUND--\r\n",
                   "lbr.big", g_served_nntp));
  std::string shots = g_served->file("parts-shots");
  int rc = zn_news_test::run_program({"/usr/bin/python3", std::string(ZN_SOURCE_DIR) + "/tests/system/py/lumbrin_parts_browser.py",
                                      "http://127.0.0.1:" + std::to_string(g_served_web), "lbr.big", "tiny.gif (1/2)",
                                      "Minutes and a page", shots, g_served->file("parts-profile")},
                                     g_served->file("parts-browser.out"), 300);
  std::string out = zn_test::read_file(g_served->file("parts-browser.out"));
  if (const char *keep = getenv("ZN_KEEP_SHOTS"))
    std::filesystem::copy(shots, keep, std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(0, rc) << out;
  // The string with the umlaut is written in two pieces because a hexadecimal escape takes in all
  // following hex digits, and the "e" of "e.txt" would be read as one.
  for (const char *line : {"STEP series Join up multi part item 2 parts\n", "STEP joined 140x70\n",
                           "STEP text The minutes are attached.\n",
                           "STEP names agenda.html|Gr\xC3\xBC\xC3\x9F" "e.txt|Annual report <2024>.pdf\n",
                           "STEP download Hallo\n", "STEP saved Gr\xC3\xBC\xC3\x9F" "e.txt|agenda.html\n",
                           "STEP rendered none\n", "STEP find fix.big,fix.empty,fix.other,fix.read\n",
                           "STEP kept lbr.big\n"})
    EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;
  // The attached page leaves only through "part", as a download: no file road of the listener
  // serves the folder it is kept in.
  Ran list = get("/lumbrin?cmd=list&group=lbr.big");
  std::smatch m;
  std::string rows = list.body();
  ASSERT_TRUE(std::regex_search(rows, m, std::regex("href=\"(/lumbrin\\?cmd=body[^\"]*)\">Minutes and a page<"))) << rows;
  Ran page = get(replace_all(m[1].str(), "&amp;", "&"));
  // The stored name of the attached page, taken from the article page itself.
  std::string agenda;
  for (const std::string &n : fnames(page.body()))
    if (n.find("agenda.html") != std::string::npos) agenda = n;
  ASSERT_FALSE(agenda.empty()) << page.out;
  Ran sent = get("/lumbrin?cmd=part&fname=" + agenda);
  EXPECT_EQ("<h1>Agenda</h1>\r\n", sent.body());
  EXPECT_EQ("attachment; filename=\"agenda.html\"; filename*=UTF-8''agenda.html", header(sent, "Content-Disposition"));
  EXPECT_EQ("nosniff", header(sent, "X-Content-Type-Options"));
  // Four other ways to the same file: its path, its name without the folder, and two that climb
  // out of a served folder. --path-as-is keeps curl from removing the dots before it sends the
  // request.
  for (const std::string &road : {"/" + agenda, "/" + agenda.substr(7), "/www/../" + agenda, "/lumbrin/../" + agenda}) {
    Ran r = curl({"--path-as-is", road});
    EXPECT_FALSE(r.has("Agenda")) << road << "\n" << r.out.substr(0, 300);
  }
}
}  // namespace
