// Set-up paths of the TLS layer in one process: seeding from "random_data.dat", a failed
// per-domain initialisation that leaves nothing behind, and a later client-only initialisation.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "tests/runtime/myssl_test_util.h"
#include "runtime/certcheck.h"
#include "runtime/lib_strlist.h"
#include "runtime/myssl.h"
#include "runtime/tcplib.h"
#include "tests/support/zn_test.h"

TEST(TlsSetup, FailedInitialisationThenClientOnly) {
  zn_test::TempDir dir;
  tcp_init(tls_test::capture);
  ASSERT_TRUE(zn_test::write_file("random_data.dat", std::string(64, 'r')));
  myssl_set_cert_dir("ssl");

  // A certificate file that holds no certificate stops the per-domain initialisation.
  strlist *list = nullptr;
  strlist_add(&list, "good.example", __FILE__, __LINE__, 1);
  strlist_add(&list, "bad.example", __FILE__, __LINE__, 1);
  ASSERT_EQ(mkdir("ssl", 0700), 0);
  ASSERT_EQ(mkdir("ssl/bad.example", 0700), 0);
  ASSERT_TRUE(zn_test::write_file("ssl/bad.example/zarvo_cert.pem", "junk\n"));
  char err[MYSSL_TEXT_SIZE];
  EXPECT_EQ(myssl_init_domains("zarvo_priv.pem", "zarvo_cert.pem", list, err, tls_test::capture,
                               tls_test::capture),
            0);
  EXPECT_EQ(std::string(err).rfind("use_certificate_file failed (ssl/bad.example/zarvo_cert.pem)(", 0),
            0u)
      << err;
  EXPECT_TRUE(tls_test::logged("Using 64 bytes of random data from random_data.dat"));
  EXPECT_TRUE(tls_test::logged("SSL init failed (use_certificate_file failed"));
  EXPECT_EQ(myssl_initialised(), 0);
  char text[100] = "";
  EXPECT_EQ(myssl_expiry_report(text, sizeof text), 0) << "the domains made so far are gone";
  strlist_free(&list);

  // Not initialised: a later call runs the set-up again. Empty names give a client-only layer.
  tls_test::clear_log();
  EXPECT_EQ(myssl_init("", "", err, tls_test::capture, tls_test::capture), 1) << err;
  EXPECT_TRUE(tls_test::logged("Using 64 bytes of random data from random_data.dat"));
  EXPECT_TRUE(tls_test::logged("SSL init completed OK"));
  EXPECT_FALSE(zn_test::file_exists("ssl/zarvo_priv.pem"));
  EXPECT_EQ(myssl_initialised(), 1);
  {
    tls_test::ChannelPair p;
    char reason[MYSSL_TEXT_SIZE];
    EXPECT_EQ(myssl_handshake(p.server, p.server->sock, 0, 1, nullptr, nullptr, reason), nullptr);
    EXPECT_STREQ(reason, "ssl cant on SSL_new call.");
    p.server->sock = -1;
  }
  EXPECT_EQ(myssl_init("a", "b", err, tls_test::capture, tls_test::capture), -1);
}
