// The trace log "tcp.log": escapes, pieces of 100 bytes, hidden passwords, file mode and rotation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "common/emsg.h"
#include "runtime/tcplib.h"
#include "tests/support/zn_test.h"
#include "tests/runtime/tcplib_test_util.h"

using tcp_test::Pair;

namespace {

// One folder for the whole file: the trace file stays open across tests.
class TcpTrace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zn_test::TempDir();
    tcp_init(tcp_test::capture_log);
    emsg_set_level("error");  // the trace lines' copies in the main log are not looked at here
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string log() { return zn_test::read_file(dir_->file("tcp.log")); }
  static zn_test::TempDir *dir_;
};
zn_test::TempDir *TcpTrace::dir_ = nullptr;

// Traces data written by the channel and the same data read back by a second traced channel.
void trace_both(const std::vector<std::string> &parts) {
  tcp_channel *l = nullptr;
  ASSERT_EQ(1, tcp_listen(&l, 0, "127.0.0.1", 1));
  tcp_channel *c = nullptr;
  TCP_NEW(&c);
  std::string addr = "127.0.0.1:" + std::to_string(tcp_test::port_of(l));
  ASSERT_EQ(1, TCP_OPEN(c, addr.c_str(), 1, nullptr));
  tcp_channel *s = nullptr;
  ASSERT_EQ(1, tcp_accept(l, &s));
  c->trace_writes = 1;
  s->trace_reads = 1;
  size_t total = 0;
  for (const std::string &p : parts) {
    ASSERT_EQ((int)p.size(), tcp_write(c, p.data(), (int)p.size()));
    total += p.size();
    // Read each part on its own so that reads split where the writes did.
    char buf[5000];
    size_t got = 0;
    while (got < p.size()) {
      int n = tcp_read_timed(s, buf, (int)std::min(sizeof buf, p.size() - got), 2000);
      ASSERT_GT(n, 0);
      got += (size_t)n;
    }
  }
  tcp_free(&s);
  tcp_free(&c);
  tcp_free(&l);
}

TEST_F(TcpTrace, EscapesAndPieces) {
  trace_both({std::string("GROUP a\tb\r\n\x01\0end", 16)});
  std::string t = log();
  EXPECT_NE(std::string::npos, t.find("tcp_write: [16] GROUP a\\ib\\m\\j\\a\\_end\n")) << t;
  EXPECT_NE(std::string::npos, t.find("tcp_read: [16] GROUP a\\ib\\m\\j\\a\\_end\n")) << t;

  std::string big(250, 'x');
  trace_both({big});
  t = log();
  EXPECT_NE(std::string::npos, t.find("tcp_write: [100] " + std::string(100, 'x') + "\n"));
  EXPECT_NE(std::string::npos, t.find("tcp_write: [50] " + std::string(50, 'x') + "\n"));

  struct stat st{};
  ASSERT_EQ(0, stat(dir_->file("tcp.log").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(TcpTrace, PasswordsNeverReachTheLog) {
  struct Case {
    const char *name;
    std::vector<std::string> parts;
    std::string shown;  // what the log holds (escaped), from the write side
  };
  const std::vector<Case> cases = {
      {"authinfo pass", {"AUTHINFO PASS s3cret-a\r\n"}, "AUTHINFO PASS xxxx\\m\\j"},
      {"lower case", {"authinfo pass s3cret-b\r\n"}, "authinfo pass xxxx\\m\\j"},
      {"among other lines", {"AUTHINFO USER bob\r\nAUTHINFO PASS s3cret-c\r\nGROUP x\r\n"},
       "AUTHINFO USER bob\\m\\jAUTHINFO PASS xxxx\\m\\jGROUP x\\m\\j"},
      {"split inside the command", {"AUTHINFO PA", "SS s3cret-d\r\n"}, "xxxx"},
      {"split inside the password", {"AUTHINFO PASS s3c", "ret-e\r\nSTAT\r\n"}, "AUTHINFO PASS xxxx"},
      {"control line", {"tarnil s3cret-f status now\r\n"}, "tarnil xxxx status now\\m\\j"},
      {"control line split", {"tarnil s3cr", "et-g reload\r\n"}, "tarnil xxxx"},
      {"smtp auth with data", {"AUTH PLAIN s3cret-h\r\n"}, "AUTH PLAIN xxxx\\m\\j"},
      {"pop3 pass", {"PASS s3cret-i\r\n"}, "PASS xxxx\\m\\j"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    trace_both(c.parts);
    std::string t = log();
    EXPECT_NE(std::string::npos, t.find(c.shown)) << t;
  }
  std::string t = log();
  EXPECT_EQ(std::string::npos, t.find("s3cret")) << t;
  EXPECT_EQ(std::string::npos, t.find("ret-")) << t;
  EXPECT_FALSE(tcp_test::logged("s3cret"));
  // The line after the split one is judged again.
  EXPECT_NE(std::string::npos, t.find("STAT\\m\\j")) << t;
  EXPECT_NE(std::string::npos, t.find(" reload\\m\\j")) << t;
}

TEST_F(TcpTrace, SmtpAuthAnswersAfterAChallengeAreHidden) {
  Pair p;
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
  EXPECT_NE(std::string::npos, t.find("tcp_read: [12] AUTH LOGIN\\m\\j")) << t;
  EXPECT_NE(std::string::npos, t.find("MAIL FROM:<a@b>")) << t;
}

TEST_F(TcpTrace, RotatesPastFiveMillionBytes) {
  Pair p;
  p.server->trace_writes = 1;
  std::string data(100000, 'r');
  std::thread reader([&] { tcp_test::recv_some(p.client, 55 * data.size(), 5000); });
  for (int i = 0; i < 55; i++) ASSERT_EQ((int)data.size(), tcp_write(p.server, data.data(), (int)data.size()));
  reader.join();
  ASSERT_TRUE(zn_test::file_exists(dir_->file("tcp2.log")));
  struct stat st{};
  ASSERT_EQ(0, stat(dir_->file("tcp2.log").c_str(), &st));
  EXPECT_GT(st.st_size, 5000000);
  EXPECT_LT(st.st_size, 5200000);
  ASSERT_EQ(0, stat(dir_->file("tcp.log").c_str(), &st));
  EXPECT_GT(st.st_size, 0);
  EXPECT_LT(st.st_size, 5000000);
}

}  // namespace
