// The news server's filter for client text in logs: through the socket layer's trace (as
// installed at start-up) and for the session's own log lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "news/link/mask.h"
#include "runtime/emsg.h"
#include "runtime/tcplib.h"
#include "tests/runtime/tcplib_test_util.h"
#include "tests/support/zn_test.h"

using tcp_test::Pair;

namespace {

// The socket layer's trace and its filter are process-wide, so they are set up once for the suite.
// The log grows from case to case, which lets the checks after a loop look for what earlier cases
// left.
class Mask : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zn_test::TempDir();
    tcp_init(tcp_test::capture_log);
    emsg_set_level("error");
    mask_install();
  }
  static void TearDownTestSuite() {
    // Taken out at the end so that later suites in the same process trace without it.
    tcp_set_mask_filter(nullptr);
    delete dir_;
    dir_ = nullptr;
  }
  static std::string log() { return zn_test::read_file(dir_->file("tcp.log")); }
  static zn_test::TempDir *dir_;
};
zn_test::TempDir *Mask::dir_ = nullptr;

using tcp_test::trace_both;

TEST_F(Mask, PasswordsNeverReachTheTrace) {
  struct Case {
    const char *name;
    std::vector<std::string> parts;
    std::string shown;  // what the log holds (escaped)
  };
  // The log writes a control character as a backslash and the character 0x60 above it: \m is CR
  // (0x0d + 0x60 = 0x6d), \j is LF and \i is a tab. Where a line is cut inside a secret or its
  // command, only the start of what is logged is listed here.
  const std::vector<Case> cases = {
      {"authinfo pass", {"AUTHINFO PASS s3cret-a\r\n"}, "AUTHINFO PASS xxxx\\m\\j"},
      {"lower case", {"authinfo pass s3cret-b\r\n"}, "authinfo pass xxxx\\m\\j"},
      {"among other lines", {"AUTHINFO USER bob\r\nAUTHINFO PASS s3cret-c\r\nGROUP x\r\n"},
       "AUTHINFO USER bob\\m\\jAUTHINFO PASS xxxx\\m\\jGROUP x\\m\\j"},
      {"split inside the command", {"AUTHINFO PA", "SS s3cret-d\r\n"}, "xxxx"},
      {"split inside the password", {"AUTHINFO PASS s3c", "ret-e\r\nSTAT\r\n"}, "AUTHINFO PASS xxxx"},
      {"control line", {"tarnil s3cret-f status now\r\n"}, "tarnil xxxx status now\\m\\j"},
      {"control line split", {"tarnil s3cr", "et-g reload\r\n"}, "tarnil xxxx"},
      {"control line with a remote password", {"TARNIL k3y Missing news.test grp ann pw\r\n"}, "TARNIL xxxx\\m\\j"},
      {"control line split before its command", {"tarnil k3y miss", "ing h g u pw-split\r\n"}, "tarnil xxxx"},
      {"smtp auth with data", {"AUTH PLAIN s3cret-h\r\n"}, "AUTH PLAIN xxxx\\m\\j"},
      {"pop3 pass", {"PASS s3cret-i\r\n"}, "PASS xxxx\\m\\j"},
      {"echoed inside a reply", {"500 Unknown command (AUTHINFO) (AuthInfo Pass s3cret-j)\r\n"},
       "500 Unknown command (AUTHINFO) (AuthInfo Pass xxxx\\m\\j"},
      {"spaced and tabbed", {"AuthInfo \t PASS  s3cret-k\r\n"}, "AuthInfo \\i PASS  xxxx\\m\\j"},
      {"other authinfo forms", {"AUTHINFO SASL PLAIN s3cret-l\r\n"}, "AUTHINFO SASL xxxx\\m\\j"},
      {"split inside the word", {"500 (auth", "info pass s3cret-m)\r\nDATE\r\n"}, "500 (xxxx"},
      {"words that only contain one", {"bypass visible; passage\r\n"}, "bypass visible; passage\\m\\j"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    trace_both(c.parts);
    std::string t = log();
    EXPECT_NE(std::string::npos, t.find(c.shown)) << t;
  }
  std::string t = log();
  EXPECT_EQ(std::string::npos, t.find("s3cret")) << t;
  // "ret-" catches the second half of a password that was split as "s3c" and "ret-e", which the
  // search for the whole word would miss.
  EXPECT_EQ(std::string::npos, t.find("ret-")) << t;
  EXPECT_FALSE(tcp_test::logged("s3cret"));
  // The line after a hidden one is judged again.
  EXPECT_NE(std::string::npos, t.find("STAT\\m\\j")) << t;
  // A control line cut before its command word is hidden whole: the command may be "missing".
  EXPECT_EQ(std::string::npos, t.find(" reload\\m\\j")) << t;
  EXPECT_EQ(std::string::npos, t.find("pw-split")) << t;
  EXPECT_NE(std::string::npos, t.find("DATE\\m\\j")) << t;
}

TEST_F(Mask, SmtpAuthAnswersAfterAChallengeAreHidden) {
  Pair p;
  // An answer to a challenge has no command word to go by, only the 334 reply before it, so both
  // directions are traced.
  p.server->trace_reads = 1;
  p.server->trace_writes = 1;
  char line[200];
  ASSERT_TRUE(p.send("AUTH LOGIN\r\n"));
  ASSERT_EQ(1, tcp_read_line(p.server, line, sizeof line));
  tcp_printf(p.server, "334 VXNlcm5hbWU6\r\n");
  ASSERT_TRUE(p.send("dXNlcg==\r\n"));
  ASSERT_EQ(1, tcp_read_line(p.server, line, sizeof line));
  tcp_printf(p.server, "334 UGFzc3dvcmQ6\r\n");
  ASSERT_TRUE(p.send("c2VjcmV0cGFzcw==\r\n"));
  ASSERT_EQ(1, tcp_read_line(p.server, line, sizeof line));
  EXPECT_STREQ("c2VjcmV0cGFzcw==", line);  // the reader gets the data itself
  tcp_printf(p.server, "235 ok\r\n");
  ASSERT_TRUE(p.send("MAIL FROM:<a@b>\r\n"));
  ASSERT_EQ(1, tcp_read_line(p.server, line, sizeof line));
  std::string t = log();
  EXPECT_EQ(std::string::npos, t.find("c2VjcmV0cGFzcw")) << t;
  EXPECT_EQ(std::string::npos, t.find("dXNlcg")) << t;
  // The 12 counts the ten characters of the command and its CR LF. AUTH LOGIN brings no data on
  // its line, so it stays readable.
  EXPECT_NE(std::string::npos, t.find("tcp_read: [12] AUTH LOGIN\\m\\j")) << t;
  // After the 235 reply the next line is taken as a command again.
  EXPECT_NE(std::string::npos, t.find("MAIL FROM:<a@b>")) << t;
}

TEST_F(Mask, LogTextOfAClientLine) {
  // A keyword counts only as a whole word: "password:", "XPASS" and "missingness" hide nothing by
  // themselves. tarnil hides its first argument and keeps the command, except for missing, whose
  // arguments include a password: there the rest of the line goes too. xindex login keeps the user
  // name and hides what follows. A CR inside the text starts a new line that is judged by itself.
  struct Case {
    const char *line;
    const char *shown;
  } cases[] = {
      {"authinfo pass x", "authinfo pass xxxx"},
      {"AUTHINFO USER bob", "AUTHINFO USER bob"},
      {"AUTHINFO PASS", "AUTHINFO PASS"},
      {"XHDR subject (Pass word) tarnil pw reload", "XHDR subject (Pass xxxx"},
      {"tarnil pw reload", "tarnil xxxx reload"},
      {"tarnil pw missing news.test grp ann secret", "tarnil xxxx"},
      {"tarnil pw missingness a b c", "tarnil xxxx missingness a b c"},
      {"GROUP a\x1b[1m\xff", "GROUP a\\{[1m\\xFF"},
      {"x\rauthinfo pass y", "x\\mauthinfo pass xxxx"},
      {"password: x", "password: x"},
      {"DATE", "DATE"},
      {"XPASS 1", "XPASS 1"},
      {"group b\x1b", "group b\\{"},
      {"xindex login bob s3cret", "xindex login bob xxxx"},
      {"XINDEX\tLOGIN  bob s3cret more", "XINDEX\\iLOGIN  bob xxxx"},
      {"xindex login bob", "xindex login bob"},
      {"xindex verify bob 12 ab", "xindex verify bob 12 ab"},
      {"xindex loginx bob pw", "xindex loginx bob pw"},
      {"", ""},
  };
  // ESC becomes \{ because 0x1b + 0x60 is 0x7b, the code of '{'; the byte 0xff has no such form
  // and is written as \xFF.
  for (const Case &c : cases) {
    char out[1100];
    EXPECT_STREQ(c.shown, mask_log_text(c.line, out, (int)sizeof out)) << c.line;
  }
}

}  // namespace
