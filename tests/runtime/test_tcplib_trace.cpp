// The trace log "tcp.log": escapes, pieces of 100 bytes, hidden passwords, file mode and rotation.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/emsg.h"
#include "runtime/tcplib.h"
#include "tests/runtime/tcplib_test_util.h"
#include "tests/support/zn_test.h"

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

using tcp_test::trace_both;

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

// The server's filter sees each direction of a channel with state of its own, and both
// directions' secret bytes; what it gives back is what the log shows.
void counting_filter(unsigned char *line_state, unsigned char *secret, unsigned char *other_secret, const char *data,
                     int len, std::string &out) {
  ++*line_state;
  if (*secret) out += "(told)";
  if (len >= 4 && memcmp(data, "TELL", 4) == 0) *other_secret = 1;
  out += '[';
  out += std::to_string(*line_state);
  out += ']';
  out.append(data, (size_t)len);
}

TEST_F(TcpTrace, TheInstalledFilterDecidesWhatTheLogShows) {
  {
    tcp_test::MaskFilter filter(counting_filter);
    trace_both({"one\r\n", "three\r\n"});
    // A line read on a channel can mark the next line written on it.
    Pair p;
    p.server->trace_reads = 1;
    p.server->trace_writes = 1;
    char line[100];
    ASSERT_TRUE(p.send("TELL\r\n"));
    ASSERT_EQ(1, tcp_read_line(p.server, line, sizeof line));
    tcp_printf(p.server, "two\r\n");
  }
  std::string t = log();
  EXPECT_NE(std::string::npos, t.find("tcp_write: [8] [1]one\\m\\j\n")) << t;
  EXPECT_NE(std::string::npos, t.find("tcp_read: [8] [1]one\\m\\j\n")) << t;
  EXPECT_NE(std::string::npos, t.find("tcp_write: [10] [2]three\\m\\j\n")) << t;
  EXPECT_NE(std::string::npos, t.find("tcp_read: [9] [1]TELL\\m\\j\n")) << t;
  EXPECT_NE(std::string::npos, t.find("tcp_write: [14] (told)[1]two\\m\\j\n")) << t;
  // Without a filter the text is shown as it is; 8-bit and DEL bytes are escaped.
  trace_both({"PASS plain\xe9\x7f\r\n"});
  t = log();
  EXPECT_NE(std::string::npos, t.find("tcp_write: [14] PASS plain\\xE9\\x7F\\m\\j\n")) << t;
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
