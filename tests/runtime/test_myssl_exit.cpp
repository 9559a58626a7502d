// The orderly stop ends the TLS close of a peer that reads nothing within about a second. The
// exit flag is never cleared, so this file holds one test.
#include <gtest/gtest.h>

#include <string>

#include "tests/runtime/myssl_test_util.h"
#include "runtime/lib_clock.h"
#include "runtime/myssl.h"
#include "runtime/tcplib.h"
#include "tests/support/zn_test.h"

namespace {

TEST(MysslExit, CloseOfAStalledPeerEndsSoonAfterTheFlag) {
  zn_test::TempDir dir;
  tcp_init(tls_test::capture);
  tcp_set_debug_log(tls_test::capture);
  tcp_ssl_dir("ssl");
  tcp_ssl_files("zarvo_priv.pem", "zarvo_cert.pem");
  char reason[TCP_TEXT_SIZE] = "";
  ASSERT_EQ(1, tcp_ssl_init(nullptr, -1, 1, nullptr, nullptr, reason)) << reason;

  tls_test::ChannelPair p;
  int sok = 0;
  char sreason[TCP_TEXT_SIZE] = "";
  std::thread t([&] { sok = tcp_ssl_start(p.server, 1, nullptr, nullptr, sreason); });
  ASSERT_EQ(1, tcp_ssl_init(p.client, 0, 0, nullptr, nullptr, reason)) << reason;
  t.join();
  ASSERT_EQ(1, sok) << sreason;

  // The client reads nothing: the server's write gives up with the channel open and the
  // close's own record has no room to leave.
  const std::string big(16 * 1000 * 1000, 'w');
  int written = tcp_write_timed(p.server, big.data(), (int)big.size(), 500);
  ASSERT_LT(written, (int)big.size());
  ASSERT_TRUE(tcp_isopen(p.server));

  tcp_set_exit();
  long long t0 = lib_ms_clock();
  tcp_free(&p.server);
  EXPECT_LT(lib_ms_clock() - t0, 2500);
  EXPECT_TRUE(tls_test::logged("myssl_close: server stopping, close not finished"));
}

}  // namespace
