// The web reader's requests, run in this process against the built server: every command reads
// through a real loopback NNTP link to it (greeting, control "realip", AUTHINFO as the user), the
// sign-in is checked by a real AUTHINFO against its ombrixauth users, and the pages come from the
// shipped templates. Requests are parsed by the web core and answered into a buffer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "common/webio.h"
#include "news/news.h"
#include "news/web/lumbrin.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"
#include "tests/news/nntp_test_util.h"
#include "tests/news/read_fixture.h"
#include "tests/support/zn_settings.h"

namespace {

using nntp_test::Client;
using zn_read_test::ReadHome;

ReadHome *g_home = nullptr;
std::string g_key = "";          // the control key the reader sends (a test may spoil it)
std::string g_peer = "192.0.2.7";

std::string subject_of(int i) {
  const char *s[] = {"Some text", "Re: Some text", "re:  Some text", "pics (1/3)", "pics (2/3)",
                     "=?UTF-8?Q?Caf=C3=A9_=3Cb=3E?=", "Zebra news", "Alpha news"};
  return s[i];
}

bool fill_reader_groups() {
  int gid = -1;
  if (group_create("lbr.test", 0, &gid, "reader test") != 1) return false;
  if (group_create("lbr.big", 0, &gid, "reader test") != 1) return false;
  for (int i = 0; i < 8; i++) {
    std::string mid = "<lbr" + std::to_string(i) + "@fix.test>";
    std::string text = "Path: fixture.test!not-for-mail\r\nFrom: \"Poster " + std::to_string(i) +
                       "\" <p" + std::to_string(i) + "@fix.test>\r\nNewsgroups: lbr.test\r\nSubject: " + subject_of(i) +
                       "\r\nDate: Tue, 13 Dec 2005 10:20:3" + std::to_string(i) + " +0000\r\nMessage-ID: " + mid +
                       "\r\n\r\nBody of article " + std::to_string(i) + " & <more>.\r\n";
    if (zn_item_test::feed(text).failed) return false;
  }
  std::string big(30000, 'x');
  for (size_t i = 70; i < big.size(); i += 72) big[i] = '\n';
  std::string body;
  for (char c : big) body += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string text = "Path: fixture.test!not-for-mail\r\nFrom: big@fix.test\r\nNewsgroups: lbr.big\r\nSubject: A big one\r\n"
                     "Date: Tue, 13 Dec 2005 10:20:30 +0000\r\nMessage-ID: <big1@fix.test>\r\n\r\n" + body + "\r\n";
  return !zn_item_test::feed(text).failed;
}

// A real AUTHINFO against the server: the sign-in check the NNTP session gives the reader.
int login_by_authinfo(mlink *, const char *, const char *user, const char *pass, char *reason, int size) {
  Client c;
  if (!c.connect_to("127.0.0.1", g_home->port)) return 0;
  c.line_or_empty();
  c.send(std::string("AUTHINFO USER ") + user + "\r\n");
  c.line_or_empty();
  c.send(std::string("AUTHINFO PASS ") + pass + "\r\n");
  std::string reply = c.line_or_empty();
  if (reply.rfind("281", 0) == 0) return 1;
  snprintf(reason, (size_t)size, "%s", reply.c_str());
  return 0;
}

web_context *g_w = nullptr;
std::string *g_out = nullptr;
int collect(void *, const char *bytes, int len) {
  g_out->append(bytes, (size_t)len);
  return len;
}

struct Reply {
  std::string text;
  std::map<std::string, std::string> cookies;  // set by this reply
  bool has(const std::string &s) const { return text.find(s) != std::string::npos; }
  std::string body() const { return text.substr(std::min(text.size(), text.find("\r\n\r\n") + 4)); }
};

class Lumbrin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_home = new ReadHome;
    g_home->more_fill = fill_reader_groups;
    ASSERT_TRUE(g_home->fill());
    ASSERT_TRUE(zn_test::write_file(g_home->file("users.dat"), "reader@fixture.test:r3ad3r:1:2:3:news\n"));
    std::string extra = "\tg_authent_process \"" + zn_test::built_program("ombrixauth") + "\"\n\tg_authent_number 1\n";
    ASSERT_TRUE(g_home->start(extra, "\tusergroup name=notloggedin ip=* groups=\"*,!fix.secret\" post=*\n"
                                     "\tusergroup name=loggedin groups=* post=*\n"))
        << g_home->output();
    std::filesystem::create_directories(g_home->file("lumbrin"));
    for (auto &e : std::filesystem::directory_iterator(std::string(ZN_SOURCE_DIR) + "/data/lumbrin"))
      std::filesystem::copy_file(e.path(), g_home->file("lumbrin/" + e.path().filename().string()),
                                 std::filesystem::copy_options::overwrite_existing);
  }
  static void TearDownTestSuite() {
    delete g_home;
    g_home = nullptr;
  }

  void SetUp() override {
    mutex_init();
    ini_ = g_home->file("reader.ini");
    zn_settings::up(ini_);
    settings("");
    news_set_home(g_home->file("").c_str());
    g_key = zn_test::read_file(g_home->file("tarnil.key"));
    g_key.resize(g_key.find_first_of("\r\n") == std::string::npos ? g_key.size() : g_key.find_first_of("\r\n"));
    lbr_plug plug{};
    plug.web = [](mlink *) { return g_w; };
    plug.peer_addr = [](mlink *) { return g_peer.c_str(); };
    plug.local_addr = [](mlink *) { return "127.0.0.1"; };
    plug.login = login_by_authinfo;
    plug.control_key = [](char *out, int size) {
      snprintf(out, (size_t)size, "%s", g_key.c_str());
      return 1;
    };
    lumbrin_plug_set(&plug);
  }
  void TearDown() override {
    lumbrin_plug_set(nullptr);
    zn_settings::down();
    news_set_home("");
  }

  void settings(const std::string &extra, int nntp_port = 0) {
    ASSERT_TRUE(zn_settings::load(ini_, "global_settings\n\tg_home \"" + g_home->file("") + "\"\n\tg_nntp_port \"127.0.0.1:" +
                                            std::to_string(nntp_port ? nntp_port : g_home->port) + "\"\n" + extra +
                                            "vdomain name=\"fixture.test\"\n"));
  }

  // One GET with the jar's cookies; cookies the reply sets go into the jar.
  Reply get(const std::string &target) {
    std::string cookie;
    for (auto &[n, v] : jar_) cookie += (cookie.empty() ? "" : "; ") + n + "=" + v;
    std::string head = "GET " + target + " HTTP/1.0\r\nHost: reader.test\r\n" +
                       (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") + "\r\n";
    web_context *w = web_context_new();
    Reply r;
    g_w = w;
    g_out = &r.text;
    web_output_redirect(w, collect, nullptr);
    EXPECT_EQ(1, web_request_parse(w, head.c_str(), (int)head.size()));
    lumbrin_request(nullptr);
    web_context_free(&w);
    g_w = nullptr;
    for (size_t at = 0; (at = r.text.find("Set-Cookie: ", at)) != std::string::npos; at++) {
      size_t eq = r.text.find('=', at), semi = r.text.find(';', at);
      std::string name = r.text.substr(at + 12, eq - at - 12), value = r.text.substr(eq + 1, semi - eq - 1);
      r.cookies[name] = value;
      jar_[name] = value;
    }
    return r;
  }
  static std::string sid_of(const Reply &r) {
    size_t at = r.text.find("name=\"sid\" value=\"");
    if (at == std::string::npos) return "";
    at += 18;
    return r.text.substr(at, r.text.find('"', at) - at);
  }

  std::string ini_;
  std::map<std::string, std::string> jar_;
};

TEST_F(Lumbrin, AnAnonymousVisitorGetsACookieASessionAndTheFoldedGroup) {
  Reply r = get("/lumbrin?cmd=list&group=lbr.test");
  ASSERT_EQ(1u, r.cookies.count("lumbrin")) << r.text;
  const std::string name = r.cookies["lumbrin"];
  EXPECT_EQ(16u + 7u, name.size()) << name;  // 64 random bits in hex, then "_cookie"
  EXPECT_TRUE(r.has("Referrer-Policy: same-origin"));
  std::string body = r.body();
  // One row for the thread (3 lines), one for the series with the cross, the encoded subject decoded
  // and escaped, and the sorts by date (newest first).
  EXPECT_NE(std::string::npos, body.find(">3 </td>")) << body;
  EXPECT_NE(std::string::npos, body.find("2/3 <img src=\"/lbrcross.gif\" width=\"15\" height=\"10\""));
  EXPECT_NE(std::string::npos, body.find("Caf&#233; &lt;b&gt;</a>")) << body;
  EXPECT_EQ(std::string::npos, body.find("=?UTF-8"));
  EXPECT_EQ(std::string::npos, body.find("<b>\n")) << "a subject reaches the page escaped";
  EXPECT_LT(body.find("Alpha news"), body.find("Zebra news"));
  const std::string sid = sid_of(r);
  ASSERT_FALSE(sid.empty());
  // The same browser finds its session again through the cookie alone.
  Reply again = get("/lumbrin?cmd=list&group=lbr.test&sort=subject");
  EXPECT_EQ(sid, sid_of(again));
  EXPECT_LT(again.body().find("Alpha news"), again.body().find("Zebra news"));
  EXPECT_LT(again.body().find("Some text"), again.body().find("Zebra news"));
  // The sort is remembered in the visitor's settings.
  Reply third = get("/lumbrin?cmd=list&group=lbr.test");
  EXPECT_LT(third.body().find("Alpha news"), third.body().find("Some text"));
  std::string settings = zn_test::read_file(g_home->file("lbrdata/" + name.substr(0, 2) + "/" + name + "/lbruser.dat"));
  EXPECT_NE(std::string::npos, settings.find("sort subject")) << settings;
  EXPECT_NE(std::string::npos, settings.find("group_0 lbr.test")) << settings;
  EXPECT_NE(std::string::npos, settings.find("lbr.test/today ")) << settings;
  // The sign-in form offers no anonymous name to sign in with.
  Reply login = get("/lumbrin?cmd=login");
  EXPECT_TRUE(login.has("<input type=\"text\" name=\"user\" id=\"user\" value=\"\">")) << login.text;
}

TEST_F(Lumbrin, RequireLoginSessionNumbersAndCommands) {
  settings("\tg_lumbrin_require_login true\n");
  Reply r = get("/lumbrin?cmd=list&group=lbr.test");
  EXPECT_TRUE(r.has("id=\"signin\"")) << r.text;
  EXPECT_EQ(0u, r.cookies.count("lumbrin"));
  EXPECT_FALSE(r.has("No Session-id match"));
  r = get("/lumbrin?cmd=list&group=lbr.test&sid=5");
  EXPECT_TRUE(r.has("No Session-id match, so login required sorry"));
  // A wrong password waits and shows the reason; the right one signs in.
  auto start = std::chrono::steady_clock::now();
  r = get("/lumbrin?cmd=do_login&user=reader&pass=wrong");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_TRUE(r.has("id=\"signin\""));
  r = get("/lumbrin?cmd=do_login&user=reader&pass=r3ad3r");
  EXPECT_TRUE(r.has("Welcome reader@fixture.test")) << r.text;
  EXPECT_EQ("DELETED", r.cookies["lumbrin_cookie"]);
  std::string sid = sid_of(r);
  ASSERT_FALSE(sid.empty());
  // Unknown commands, pressed buttons before "cmd", and a row of a later page.
  r = get("/lumbrin?cmd=nosuch&sid=" + sid);
  EXPECT_TRUE(r.has("Command not found"));
  r = get("/lumbrin?cmd=list&group=lbr.test&post=1&sid=" + sid);
  EXPECT_TRUE(r.has("not part of this build")) << r.text;
  // Sign-out removes the session; its number then finds nothing.
  r = get("/lumbrin?cmd=logout&sid=" + sid);
  EXPECT_TRUE(r.has("id=\"signin\""));
  r = get("/lumbrin?cmd=list&group=lbr.test&sid=" + sid);
  EXPECT_TRUE(r.has("No Session-id match"));
}

TEST_F(Lumbrin, RememberMeSealsThePasswordAndChecksTheId) {
  settings("\tg_lumbrin_require_login true\n");
  Reply r = get("/lumbrin?cmd=do_login&user=reader&pass=r3ad3r&remember=true");
  std::string cookie = r.cookies["lumbrin_cookie"];
  ASSERT_EQ(0u, cookie.rfind("reader@fixture.test_", 0)) << r.text;
  std::string file = zn_test::read_file(g_home->file("lbrdata/re/reader@fixture.test/lbruser.dat"));
  EXPECT_NE(std::string::npos, file.find("cookie_id " + cookie.substr(20))) << file;
  EXPECT_NE(std::string::npos, file.find("cookie_pass ")) << file;
  EXPECT_EQ(std::string::npos, file.find("r3ad3r"));
  // The cookie alone signs the browser in (no session number: the pages carry 0).
  jar_ = {{"lumbrin_cookie", cookie}};
  r = get("/lumbrin?cmd=index");
  EXPECT_TRUE(r.has("Welcome reader@fixture.test")) << r.text;
  r = get("/lumbrin?cmd=list&group=lbr.test");
  EXPECT_TRUE(r.has("Pages:")) << r.text;
  struct Bad {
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
  EXPECT_FALSE(std::filesystem::exists(g_home->file("lbrdata/../../tmp")));
  // A sealed value that does not open fails too.
  std::string spoiled = file;
  size_t at = spoiled.find("cookie_pass ") + 12;
  spoiled[at] = spoiled[at] == 'a' ? 'b' : 'a';
  ASSERT_TRUE(zn_test::write_file(g_home->file("lbrdata/re/reader@fixture.test/lbruser.dat"), spoiled));
  jar_ = {{"lumbrin_cookie", cookie}};
  r = get("/lumbrin?cmd=index");
  EXPECT_TRUE(r.has("id=\"signin\"")) << r.text;
}

TEST_F(Lumbrin, LinkFailuresNameTheirReason) {
  // A wrong control key: the server refuses "realip".
  g_key = "not-the-key";
  Reply r = get("/lumbrin?cmd=index");
  EXPECT_TRUE(r.has("Realip error (127.0.0.1:")) << r.text;
  EXPECT_EQ(std::string::npos, g_home->log().find(zn_test::read_file(g_home->file("tarnil.key")).substr(0, 32)));
  // A server that greets with 400.
  tcp_channel *l = nullptr;
  ASSERT_EQ(1, tcp_listen(&l, 0, "127.0.0.1", 1));
  int port = 0;
  tcp_getmyport(l, &port);
  std::thread greeter([&] {
    tcp_channel *c = nullptr;
    if (tcp_waitfor(l, 10000) && tcp_accept(l, &c) == 1) {
      tcp_write(c, "400 busy now\r\n", 14);
      tcp_free(&c);
    }
  });
  settings("", port);
  r = get("/lumbrin?cmd=index");
  greeter.join();
  tcp_free(&l);
  EXPECT_TRUE(r.has("Lumbrin open failed (127.0.0.1:" + std::to_string(port) + ") (400 busy now)")) << r.text;
}

TEST_F(Lumbrin, FeedsAreWellFormedAndFoldReplies) {
  Reply r = get("/rss/lbr.test/feed.xml");
  ASSERT_TRUE(r.has("Content-type: application/rss+xml")) << r.text;
  std::string xml = r.body();
  std::string path = g_home->file("feed.xml");
  ASSERT_TRUE(zn_test::write_file(path, xml));
  EXPECT_EQ(0, system(("xmllint --noout " + path).c_str())) << xml;
  EXPECT_EQ(std::string::npos, xml.find("<!--"));
  int items = 0;
  for (size_t at = 0; (at = xml.find("<item>", at)) != std::string::npos; at++) items++;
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
  EXPECT_EQ(0u, feed("1234_cookie", "").text.rfind("HTTP/1.0 401", 0));
}

}  // namespace
