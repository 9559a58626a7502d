// The socket channel over TLS for its whole life: take-over of accepted and connected channels,
// lines and bodies both ways through the channel's own readers and writers, waits that count
// decrypted bytes, closes, refused certificates and stalled handshakes.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tests/runtime/myssl_test_util.h"
#include "runtime/certcheck.h"
#include "runtime/encrypt_lib.h"
#include "runtime/lib_clock.h"
#include "runtime/myssl.h"
#include "runtime/tcplib.h"
#include "tests/support/zn_test.h"

namespace {

struct World {
  zn_test::TempDir *home = nullptr;
  int first = 0;
  char reason[TCP_TEXT_SIZE] = "";
  std::string key_bytes, cert_bytes;
  std::vector<std::string> init_log;
};
World g_world;

class ChannelTlsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_world.home = new zn_test::TempDir(true);
    tcp_init(tls_test::capture);
    tcp_set_debug_log(tls_test::capture);
    tcp_ssl_dir("ssl");
    tcp_ssl_files("zarvo_priv.pem", "zarvo_cert.pem");
    // The first take-over initialises the layer; without a channel it only does that.
    g_world.first = tcp_ssl_init(nullptr, -1, 1, nullptr, nullptr, g_world.reason);
    g_world.key_bytes = zn_test::read_file("ssl/zarvo_priv.pem");
    g_world.cert_bytes = zn_test::read_file("ssl/zarvo_cert.pem");
    std::lock_guard<std::mutex> g(tls_test::log_mutex());
    g_world.init_log = tls_test::log_lines();
  }
  void TearDown() override {
    delete g_world.home;
    g_world.home = nullptr;
  }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new ChannelTlsEnvironment);

bool init_logged(const std::string &part) {
  for (const std::string &l : g_world.init_log)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// Both ends of a pair taken over by TLS through the socket channel.
struct SecurePair : tls_test::ChannelPair {
  char sreason[TCP_TEXT_SIZE] = "";
  char creason[TCP_TEXT_SIZE] = "";
  int sok = 0, cok = 0;
  bool start(int client_verify = 0, const char *client_domain = nullptr) {
    std::thread t([&] { sok = tcp_ssl_start(server, 1, nullptr, nullptr, sreason); });
    cok = tcp_ssl_init(client, client_verify, 0, client_domain, nullptr, creason);
    t.join();
    return sok && cok;
  }
};

class ChannelTls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(g_world.first, 1) << g_world.reason;
    tls_test::clear_log();
    myssl_set_accept_hook(nullptr);
  }
  void TearDown() override { myssl_set_limits(MYSSL_HANDSHAKE_MS, MYSSL_IO_MS, MYSSL_CLOSE_MS); }
  zn_test::TempDir dir_;
};

}  // namespace

TEST_F(ChannelTls, FirstTakeOverMakesKeyAndCertificateOnce) {
  // The TLS layer logs through the channel's debug writer.
  EXPECT_TRUE(init_logged("Creating 2048 bit private key..."));
  EXPECT_TRUE(init_logged("Created certificate file (ssl/zarvo_cert.pem)"));
  EXPECT_TRUE(init_logged("SSL init completed OK"));
  EXPECT_EQ(g_world.key_bytes.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  struct stat st;
  ASSERT_EQ(stat(g_world.home->file("ssl/zarvo_priv.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(g_world.home->file("ssl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Later take-overs reuse the files byte for byte.
  {
    SecurePair p;
    ASSERT_TRUE(p.start()) << p.sreason << " / " << p.creason;
    X509 *seen = SSL_get1_peer_certificate(p.client->tls->ssl);
    X509 *file = encrypt_read_cert(g_world.home->file("ssl/zarvo_cert.pem").c_str());
    ASSERT_TRUE(seen && file);
    EXPECT_EQ(X509_cmp(seen, file), 0);
    X509_free(seen);
    X509_free(file);
  }
  EXPECT_FALSE(tls_test::logged("Creating"));
  EXPECT_FALSE(tls_test::logged("SSL init completed OK")) << "initialised once";
  EXPECT_TRUE(tls_test::logged("tcp_ssl_init (SSL Accepted Protocol: TLSv1.3)"));
  EXPECT_EQ(zn_test::read_file(g_world.home->file("ssl/zarvo_priv.pem")), g_world.key_bytes);
  EXPECT_EQ(zn_test::read_file(g_world.home->file("ssl/zarvo_cert.pem")), g_world.cert_bytes);
}

TEST_F(ChannelTls, ServerChannelExchangesLinesBothWays) {
  SecurePair p;
  ASSERT_TRUE(p.start()) << p.sreason << " / " << p.creason;
  EXPECT_STREQ(p.sreason, "SSL Accepted Protocol: TLSv1.3");
  EXPECT_STREQ(tcp_ssl_protocol(p.server), "TLSv1.3");
  EXPECT_STREQ(tcp_ssl_protocol(p.listener), "No SSL, plain text mode");
  EXPECT_TRUE(tls_test::logged("tcp_ssl_init succeded."));
  EXPECT_EQ(p.server->blocking, 1) << "the channel keeps its mode";

  ASSERT_EQ(tcp_printf(p.server, "200 %s ready\r\n", "news.example"), 1);
  char line[1000];
  ASSERT_EQ(tcp_read_line(p.client, line, sizeof line), 1);
  EXPECT_STREQ(line, "200 news.example ready");
  // Several lines in one write; the rest waits decrypted in the library or the input buffer.
  ASSERT_EQ(tcp_printf(p.client, "MODE READER\r\nGROUP misc.test\r\nQUIT\r\n"), 1);
  for (const char *want : {"MODE READER", "GROUP misc.test", "QUIT"}) {
    ASSERT_EQ(tcp_read_line(p.server, line, sizeof line), 1);
    EXPECT_STREQ(line, want);
  }
  EXPECT_GT(p.server->bytes_in, 0);
  EXPECT_GT(p.client->bytes_out, 0);
  // The peer's bytes on the wire are not the text.
  EXPECT_EQ(p.client->bytes_out, (long long)strlen("MODE READER\r\nGROUP misc.test\r\nQUIT\r\n"));
}

TEST_F(ChannelTls, DotTerminatedBodyAndLargeWrites) {
  SecurePair p;
  ASSERT_TRUE(p.start());
  std::string body;
  for (int i = 0; i < 20000; i++) body += "line " + std::to_string(i) + " of the article body\r\n";
  body += "..stuffed\r\n";
  std::string sent = body + ".\r\n";
  std::thread writer([&] {
    EXPECT_EQ(tcp_write(p.server, sent.data(), (int)sent.size()), (int)sent.size());
  });
  std::string got;
  int first = 1;
  for (;;) {
    int len = 0, end = 0, nul = 0;
    char *piece = tcp_read_dot_chunk(p.client, &len, &end, &nul, 10, first);
    ASSERT_NE(piece, nullptr);
    got.append(piece, (size_t)len);
    first = 0;
    if (end) break;
  }
  writer.join();
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body);
}

TEST_F(ChannelTls, WaitsCountDecryptedBytes) {
  SecurePair p;
  ASSERT_TRUE(p.start());
  ASSERT_EQ(tcp_printf(p.server, "one\r\ntwo\r\n"), 1);
  char buf[3];
  // Read a little: the rest of the record stays inside the TLS layer.
  ASSERT_EQ(tcp_read_timed(p.client, buf, 2, 5000), 2);
  EXPECT_EQ(std::string(buf, 2), "on");
  EXPECT_EQ(tcp_waitfor(p.client, 0), 1);
  EXPECT_EQ(tcp_select_read(p.client, 0), 1);
  char line[100];
  ASSERT_EQ(tcp_read_line(p.client, line, sizeof line), 1);
  EXPECT_STREQ(line, "e");
  ASSERT_EQ(tcp_read_line(p.client, line, sizeof line), 1);
  EXPECT_STREQ(line, "two");
  // Nothing left: a timed read times out with the channel still open.
  long long start = lib_ms_clock();
  EXPECT_EQ(tcp_read_timed(p.client, line, sizeof line, 300), -2);
  EXPECT_GE(lib_ms_clock() - start, 300);
  EXPECT_NE(p.client->sock, -1);
  EXPECT_EQ(tcp_waitfor(p.client, 0), 0);
}

TEST_F(ChannelTls, CloseIsOrderlyAndSeenByThePeer) {
  SecurePair p;
  ASSERT_TRUE(p.start());
  ASSERT_EQ(tcp_printf(p.server, "205 bye\r\n"), 1);
  tcp_close(p.server);
  EXPECT_EQ(p.server->sock, -1);
  EXPECT_EQ(p.server->tls, nullptr);
  char line[100];
  ASSERT_EQ(tcp_read_line(p.client, line, sizeof line), 1);
  EXPECT_STREQ(line, "205 bye");
  char buf[10];
  EXPECT_EQ(tcp_read_timed(p.client, buf, sizeof buf, 5000), 0);
  EXPECT_EQ(p.client->sock, -1);
  // Freeing a channel that still speaks TLS closes it as well.
  SecurePair q;
  ASSERT_TRUE(q.start());
  tcp_free(&q.server);
  EXPECT_EQ(tcp_read_timed(q.client, buf, sizeof buf, 5000), 0);
}

// A write given up with the channel open may leave records inside the TLS layer. A later
// write is never counted with those bytes: its own arrive after them, or it fails.
TEST_F(ChannelTls, WriteAfterAGivenUpWriteIsNotCountedWithItsBytes) {
  {
    const int size = 4 * 1000 * 1000;
    SecurePair p;
    ASSERT_TRUE(p.start()) << p.sreason << p.creason;
    // Small socket buffers and a client that reads nothing yet: the write cannot finish.
    int small = 4096;
    setsockopt(p.server->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(p.client->sock, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string big(size, 'w');
    int first = tcp_write_timed(p.server, big.data(), (int)big.size(), 300);
    ASSERT_LT(first, (int)big.size());
    ASSERT_TRUE(tcp_isopen(p.server));

    std::string got;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      char buf[65536];
      long long end = lib_ms_clock() + 10000;
      while (!stop.load() && lib_ms_clock() < end) {
        int n = tcp_read_timed(p.client, buf, sizeof buf, 100);
        if (n > 0) got.append(buf, (size_t)n);
        if (n == 0 || (got.size() >= 5 && got.compare(got.size() - 5, 5, "tail\n") == 0)) break;
      }
    });
    int second = tcp_write_timed(p.server, "tail\n", 5, 10000);
    if (second != 5) stop.store(true);  // nothing of it was sent
    reader.join();
    if (second == 5) {
      ASSERT_GE(got.size(), 5u);
      EXPECT_EQ("tail\n", got.substr(got.size() - 5));
    } else {
      EXPECT_EQ(0, second);
      EXPECT_EQ(std::string::npos, got.find("tail"));
    }
  }
}

// A write the TLS layer took whole, whose records then found no room, is given up with the
// channel open. The next write is counted by its own bytes, never by the given-up one's, and
// its bytes follow that one's on the wire.
TEST_F(ChannelTls, WriteAfterAGivenUpTakenWriteSendsAndCountsItsOwnBytes) {
  // Small enough for the library to take in one call, large enough to gather its records.
  const int size = 100 * 1000;
  SecurePair p;
  ASSERT_TRUE(p.start()) << p.sreason << p.creason;
  int small = 4096;
  setsockopt(p.server->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(p.client->sock, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string big(size, 'w');
  int first = tcp_write_timed(p.server, big.data(), size, 300);
  ASSERT_LT(first, size);
  ASSERT_TRUE(tcp_isopen(p.server));
  ASSERT_GT(p.server->tls->accepted, 0);  // taken by the library; records still wait to leave

  std::string got;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    char buf[65536];
    long long end = lib_ms_clock() + 10000;
    while (!stop.load() && lib_ms_clock() < end) {
      int n = tcp_read_timed(p.client, buf, sizeof buf, 100);
      if (n > 0) got.append(buf, (size_t)n);
      if (got.size() >= big.size() + 5) break;
    }
  });
  int second = tcp_write_timed(p.server, "tail\n", 5, 10000);
  if (second != 5) stop.store(true);
  reader.join();
  EXPECT_EQ(5, second);
  EXPECT_EQ(big.size() + 5, got.size());
  EXPECT_TRUE(got == big + "tail\n") << got.substr(got.size() > 20 ? got.size() - 20 : 0);
}

TEST_F(ChannelTls, SecondTakeOverIsRefused) {
  SecurePair p;
  ASSERT_TRUE(p.start());
  char reason[TCP_TEXT_SIZE];
  EXPECT_EQ(tcp_ssl_start(p.server, 1, nullptr, nullptr, reason), 0);
  EXPECT_STREQ(reason, "ssl is already enabled");
  EXPECT_EQ(tcp_ssl_start2(p.client, 0, nullptr, reason), 0);
  EXPECT_STREQ(reason, "ssl is already enabled");
  ASSERT_EQ(tcp_printf(p.server, "still fine\r\n"), 1);
  char line[100];
  ASSERT_EQ(tcp_read_line(p.client, line, sizeof line), 1);
  EXPECT_STREQ(line, "still fine");
}

TEST_F(ChannelTls, ClientRefusesABadCertificate) {
  SecurePair p;
  EXPECT_FALSE(p.start(1));
  EXPECT_EQ(p.cok, 0);
  EXPECT_EQ(p.client->sock, -1);
  EXPECT_EQ(p.client->tls, nullptr);
  EXPECT_TRUE(tls_test::logged("tcp_ssl_init (SSL could not start, unknown reason"));
  EXPECT_EQ(p.sok, 0);
  char line[10];
  EXPECT_EQ(tcp_read_line(p.client, line, sizeof line), 0);
}

TEST_F(ChannelTls, StalledHandshakeIsGivenUp) {
  myssl_set_limits(1200, 0, 0);
  tls_test::ChannelPair p;
  char reason[TCP_TEXT_SIZE];
  long long start = lib_ms_clock();
  EXPECT_EQ(tcp_ssl_start(p.server, 1, nullptr, nullptr, reason), 0);
  long long took = lib_ms_clock() - start;
  EXPECT_GE(took, 1200);
  EXPECT_LT(took, 3200);
  EXPECT_TRUE(std::regex_match(reason, std::regex("SSL error gave up after 1 seconds \\([0-9]+ attempts\\)")))
      << reason;
  EXPECT_EQ(p.server->sock, -1);
}

TEST_F(ChannelTls, ErrorTextAndWritesAfterThePeerLeft) {
  SecurePair p;
  ASSERT_TRUE(p.start());
  tcp_close(p.client);
  char buf[10];
  EXPECT_EQ(tcp_read_timed(p.server, buf, sizeof buf, 5000), 0);
  char et[TCP_TEXT_SIZE];
  EXPECT_STREQ(tcp_errstr(p.server, et), "Connection was closed.") << et;
  // Writes to a closed channel fail without a signal.
  EXPECT_EQ(tcp_printf(p.server, "anyone there?\r\n"), 0);
  EXPECT_EQ(tcp_ssl_write(p.server, "x", 1), 0);
}

TEST_F(ChannelTls, PlainBytesBeforeTheTakeOverAreDropped) {
  tls_test::ChannelPair p;
  const char early[] = "STARTTLS\r\nINJECTED\r\n";
  ASSERT_EQ(send(p.client->sock, early, sizeof early - 1, MSG_NOSIGNAL), (ssize_t)(sizeof early - 1));
  char line[100];
  ASSERT_EQ(tcp_read_line(p.server, line, sizeof line), 1);
  ASSERT_STREQ(line, "STARTTLS");
  ASSERT_LT(p.server->in_pos, p.server->in_fill) << "the second line waits in the input buffer";
  char sreason[TCP_TEXT_SIZE], creason[TCP_TEXT_SIZE];
  int sok = 0;
  std::thread t([&] { sok = tcp_ssl_start(p.server, 1, nullptr, nullptr, sreason); });
  int cok = tcp_ssl_init(p.client, 0, 0, nullptr, nullptr, creason);
  t.join();
  ASSERT_TRUE(sok && cok) << sreason << " / " << creason;
  ASSERT_EQ(tcp_printf(p.client, "SECURE\r\n"), 1);
  ASSERT_EQ(tcp_read_line(p.server, line, sizeof line), 1);
  EXPECT_STREQ(line, "SECURE");
}
