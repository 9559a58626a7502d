// Sign-in over real HTTP: the web core's small server with a page that asks web_authorised and
// answers the 401 page when it says no, driven by curl -u from 127.0.0.1 and 127.0.0.2.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "common/webio.h"
#include "runtime/emsg.h"
#include "runtime/mutex.h"
#include "runtime/pwhash.h"
#include "tests/common/webio_test_server.h"
#include "tests/support/zn_test.h"
#include "tests/support/zn_mutex_kinds.h"

namespace {

// The code stays 0 when curl can't be run or its output holds no newline, so a failed run matches
// neither 200 nor 401.
struct Got {
  int code = 0;
  std::string out;
};

// curl with its status code last; args are the test's own.
Got curl(const std::string &args) {
  Got g;
  // The shell parses args, so a value with a space needs its own quotes, as in 'admin:right pw'.
  // With -i the headers come before the body in out, which lets a test look for both.
  std::string command = "curl -s -i --max-time 20 -w '\\n%{http_code}' " + args + " 2>&1";
  FILE *p = popen(command.c_str(), "r");
  if (!p) return g;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) g.out.append(buf, n);
  pclose(p);
  // The last newline is the one -w adds. Output ending in "signed in\n\n200" gives code 200, and
  // the resize drops both that newline and the digits.
  size_t nl = g.out.rfind('\n');
  if (nl != std::string::npos) {
    g.code = atoi(g.out.c_str() + nl + 1);
    g.out.resize(nl);
  }
  return g;
}

class WebAuthServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(99, g_kinds);
    emsg_set_level("info");
    ASSERT_EQ(1, emsg_set_log_path(dir_.file("news.log").c_str()));
    // The tests expect exact guess counts, so a count left by an earlier test would break them.
    webio_admin_clear();
    web_auth_guesses_clear();
    char code[PWHASH_SIZE];
    ASSERT_EQ(1, pwhash_make("right pw", code, sizeof code));
    ASSERT_TRUE(zn_test::write_file("admin.dat", std::string("admin:") + code + "\n"));
    server_.set_route([](web_context *w, const std::string &path) {
      if (path != "/admin") return false;
      if (!web_authorised(w)) {
        // The first character decides: noauth=1 gives the quiet page, and an absent field has to
        // come back as an empty string, not null, for this to work.
        web_auth_page(w, "zarvonews", *web_form_get(w, "noauth") ? 1 : 0);
      } else {
        web_http_header(w, "text/plain");
        web_printf(w, "signed in\n");
      }
      return true;
    });
    url_ = "http://127.0.0.1:" + std::to_string(server_.port()) + "/admin";
  }
  void TearDown() override {
    web_set_localhost_admin(0);
    webio_admin_clear();
    web_auth_guesses_clear();
    // TearDown runs before the fixture's members are destroyed, so the log is let go while dir_
    // still exists.
    emsg_set_log_path("");
    emsg_close_all();
  }
  // Flushes first, so that a warning raised by the last request is in the file when it is read.
  std::string log() {
    emsg_flush_all();
    return zn_test::read_file(dir_.file("news.log"));
  }
  zn_test::TempDir dir_;
  webio_test::Server server_;
  std::string url_;
};

TEST_F(WebAuthServer, RightWrongAndLockedOut) {
  Got right = curl("-u 'admin:right pw' " + url_);
  EXPECT_EQ(200, right.code) << right.out;
  EXPECT_NE(std::string::npos, right.out.find("signed in"));

  Got wrong = curl("-u admin:nope " + url_);
  EXPECT_EQ(401, wrong.code);
  EXPECT_NE(std::string::npos, wrong.out.find("WWW-Authenticate: Basic realm=\"zarvonews."));
  EXPECT_NE(std::string::npos, wrong.out.find(" -password<BR></PRE></H3>"));
  Got none = curl(url_);
  EXPECT_EQ(401, none.code);
  Got quiet = curl(url_ + "?noauth=1");
  EXPECT_EQ(401, quiet.code);
  EXPECT_NE(std::string::npos, quiet.out.find("\r\n\r\n<HTML>\r\n<HEAD></HEAD>\r\n<BODY>\r\n</BODY></HTML>\r\n")) << quiet.out;

  // Starts at 1 because admin:nope above was already one guess. The two requests without a
  // password must add nothing, or the count below would pass WEB_AUTH_REFUSE.
  for (int i = 1; i < WEB_AUTH_REFUSE; i++) curl("-u admin:nope" + std::to_string(i) + " " + url_);
  EXPECT_EQ(WEB_AUTH_REFUSE, web_auth_guess_count("127.0.0.1"));
  Got locked = curl("-u 'admin:right pw' " + url_);
  EXPECT_EQ(401, locked.code);
  EXPECT_NE(std::string::npos, log().find("WARNING: web_auth (127.0.0.1) too many guesses (45) at password"));
  // Another address is not held by it.
  Got other = curl("--interface 127.0.0.2 -u 'admin:right pw' " + url_);
  EXPECT_EQ(200, other.code) << other.out;
}

TEST_F(WebAuthServer, TheLocalhostFlagHoldsFor127001Only) {
  web_set_localhost_admin(1);
  EXPECT_EQ(200, curl(url_).code);
  EXPECT_EQ(200, curl("-u admin:wrong " + url_).code);
  EXPECT_EQ(1, web_auth_guess_count("127.0.0.1")) << "a wrong password is counted even when allowed";
  EXPECT_EQ(401, curl("--interface 127.0.0.2 " + url_).code);
  // With the flag on, other addresses can still sign in by password.
  EXPECT_EQ(200, curl("--interface 127.0.0.2 -u 'admin:right pw' " + url_).code);
  web_set_localhost_admin(0);
  EXPECT_EQ(401, curl(url_).code);
}

}  // namespace
