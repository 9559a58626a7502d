// The NNTP session on a channel accepted by a TLS listener: the handshake before the greeting,
// and a client that does not speak TLS.
#include <gtest/gtest.h>

#include <string>

#include "news/link/mlink.h"
#include "news/nntp/nntp.h"
#include "runtime/tcplib.h"
#include "tests/news/nntp_test_util.h"
#include "tests/support/zn_test.h"

namespace {

using nntp_test::Client;

// The key and certificate are made once for the whole program, in a folder of their own.
class TlsFiles : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = new zn_test::TempDir(false);
    tcp_ssl_dir((dir_->path() + "/ssl").c_str());
    tcp_ssl_files("zarvo_priv.pem", "zarvo_cert.pem");
  }
  void TearDown() override {
    delete dir_;
    dir_ = nullptr;
  }

 private:
  zn_test::TempDir *dir_ = nullptr;
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new TlsFiles);

class NntpTls : public nntp_test::Harness {
 protected:
  // A connection accepted as on a TLS listener, served by news_link.
  mlink *open_secure(tcp_channel **client) {
    EXPECT_EQ(1, tcp_new(client, __FILE__, __LINE__));
    std::string addr = "127.0.0.1:" + std::to_string(listen_port());
    EXPECT_EQ(1, TCP_OPEN(*client, addr.c_str(), 0, nullptr));
    mlink *m = accept_session();
    m->link->secure = 1;
    threads_.emplace_back([m] { news_link(m); });
    return m;
  }
};

TEST_F(NntpTls, HandshakeComesBeforeTheGreeting) {
  tcp_channel *client = nullptr;
  mlink *m = open_secure(&client);
  char reason[TCP_TEXT_SIZE] = "";
  ASSERT_EQ(1, tcp_ssl_init(client, 0, 0, nullptr, nullptr, reason)) << reason;
  tcp_set_timeout(client, 10000);
  char line[NNTP_LINE_SIZE] = "";
  ASSERT_EQ(1, tcp_read_line(client, line, sizeof line));
  EXPECT_EQ(0u, std::string(line).rfind("200 ZarvoNews ", 0)) << line;
  EXPECT_EQ(1, m->ssl);
  ASSERT_EQ(1, tcp_printf(client, "MODE READER\r\n"));
  ASSERT_EQ(1, tcp_read_line(client, line, sizeof line));
  EXPECT_STREQ("200 Reader mode is enabled anyway", line);
  ASSERT_EQ(1, tcp_printf(client, "QUIT\r\n"));
  ASSERT_EQ(1, tcp_read_line(client, line, sizeof line));
  EXPECT_STREQ("205 Command QUIT, disconnecting", line);
  EXPECT_EQ(0, tcp_read_line(client, line, sizeof line));
  tcp_free(&client);
}

TEST_F(NntpTls, PlainClientOnATlsListenerIsDropped) {
  Client c;
  ASSERT_TRUE(c.connect_to("127.0.0.1", listen_port()));
  mlink *m = accept_session();
  m->link->secure = 1;
  threads_.emplace_back([m] { news_link(m); });
  c.send("DATE\r\n");
  EXPECT_TRUE(c.closed());
  EXPECT_EQ(std::string::npos, c.pending().find("200 "));
  EXPECT_TRUE(zn_test::wait_until([] { return mlink_count() == 0; }));
  EXPECT_NE(std::string::npos, log().find("nntp: ssl failed"));
}

}  // namespace
