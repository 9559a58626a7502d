// The TLS layer over real loopback connections: one server context whose key and certificate the
// first initialisation makes, handshakes, reads and writes, certificate checks, time limits.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tests/runtime/myssl_test_util.h"
#include "runtime/certcheck.h"
#include "runtime/encrypt_lib.h"
#include "runtime/lib_clock.h"
#include "runtime/myssl.h"
#include "runtime/tcplib.h"
#include "tests/support/zn_test.h"

using tls_test::TlsPair;

namespace {

struct x509_del {
  void operator()(X509 *x) const { X509_free(x); }
};
using x509_ptr = std::unique_ptr<X509, x509_del>;

// The process's one initialisation: a folder with "ssl/" and a CA folder for the name checks.
struct TlsWorld {
  zn_test::TempDir *home = nullptr;
  int init_result = 0;
  char init_err[MYSSL_TEXT_SIZE] = "";
  std::string key_bytes, cert_bytes;
  std::string key_path, cert_path, ca_dir;
  std::vector<std::string> init_log;
  bool init_logged(const std::string &part) const {
    for (const std::string &l : init_log)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};
TlsWorld g_world;

class TlsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_world.home = new zn_test::TempDir(true);
    tcp_init(tls_test::capture);
    g_world.ca_dir = g_world.home->file("ca");
    mkdir(g_world.ca_dir.c_str(), 0700);
    myssl_set_cert_dir("ssl");
    myssl_set_ca_dir(g_world.ca_dir.c_str());
    g_world.init_result = myssl_init("zarvo_priv.pem", "zarvo_cert.pem", g_world.init_err,
                                     tls_test::capture, tls_test::capture);
    g_world.key_path = g_world.home->file("ssl/zarvo_priv.pem");
    g_world.cert_path = g_world.home->file("ssl/zarvo_cert.pem");
    g_world.key_bytes = zn_test::read_file(g_world.key_path);
    g_world.cert_bytes = zn_test::read_file(g_world.cert_path);
    std::lock_guard<std::mutex> g(tls_test::log_mutex());
    g_world.init_log = tls_test::log_lines();
  }
  void TearDown() override {
    delete g_world.home;
    g_world.home = nullptr;
  }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new TlsEnvironment);

// Every test has its own working folder, so the accepted-certificate store starts empty.
class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(g_world.init_result, 1) << g_world.init_err;
    tls_test::clear_log();
    myssl_set_accept_hook(nullptr);
  }
  void TearDown() override {
    myssl_set_accept_hook(nullptr);
    myssl_set_verify_default(0);
    myssl_set_limits(MYSSL_HANDSHAKE_MS, MYSSL_IO_MS, MYSSL_CLOSE_MS);
  }
  zn_test::TempDir dir_;
};

std::string server_fingerprint() {
  x509_ptr x(encrypt_read_cert(g_world.cert_path.c_str()));
  char fp[MYSSL_FINGER_HEX];
  return x ? myssl_cert_fingerprint(x.get(), fp) : "";
}

std::atomic<int> g_hook_calls{0};
std::string g_hook_subject, g_hook_error;
int accept_all(const char *subject, const char *error) {
  g_hook_calls++;
  g_hook_subject = subject;
  g_hook_error = error;
  return 1;
}
int refuse_all(const char *, const char *) {
  g_hook_calls++;
  return 0;
}

}  // namespace

TEST_F(Tls, FirstInitialisationMakesKeyAndCertificatePrivately) {
  EXPECT_TRUE(g_world.init_logged("Creating 2048 bit private key..."));
  EXPECT_TRUE(g_world.init_logged("Created private key file (ssl/zarvo_priv.pem)"));
  EXPECT_TRUE(g_world.init_logged("Created certificate file (ssl/zarvo_cert.pem)"));
  EXPECT_TRUE(g_world.init_logged("SSL init completed OK"));
  EXPECT_EQ(g_world.key_bytes.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(g_world.cert_bytes.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  struct stat st;
  ASSERT_EQ(stat(g_world.key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(g_world.cert_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(g_world.home->file("ssl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Named after this host and signed with SHA-256.
  x509_ptr x(encrypt_read_cert(g_world.cert_path.c_str()));
  ASSERT_TRUE(x);
  char host[200];
  tcp_hostname(host);
  char cn[300] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, host);
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(myssl_initialised(), 1);
}

TEST_F(Tls, SecondInitialisationChangesNothing) {
  char err[MYSSL_TEXT_SIZE] = "";
  EXPECT_EQ(myssl_init("zarvo_priv.pem", "zarvo_cert.pem", err, tls_test::capture, tls_test::capture),
            -1);
  EXPECT_EQ(myssl_lib_init(err, tls_test::capture, tls_test::capture), -1);
  EXPECT_EQ(zn_test::read_file(g_world.key_path), g_world.key_bytes);
  EXPECT_EQ(zn_test::read_file(g_world.cert_path), g_world.cert_bytes);
  // The server still presents the certificate of the file.
  TlsPair p;
  ASSERT_TRUE(p.handshake()) << p.sreason << " / " << p.creason;
  x509_ptr seen(p.peer_cert());
  x509_ptr file(encrypt_read_cert(g_world.cert_path.c_str()));
  ASSERT_TRUE(seen && file);
  EXPECT_EQ(X509_cmp(seen.get(), file.get()), 0);
}

TEST_F(Tls, HandshakeAndLinesBothWays) {
  TlsPair p;
  ASSERT_TRUE(p.handshake()) << p.sreason << " / " << p.creason;
  EXPECT_STREQ(p.sreason, "SSL Accepted Protocol: TLSv1.3");
  EXPECT_STREQ(p.creason, "SSL Accepted Protocol: TLSv1.3");
  EXPECT_STREQ(myssl_version_name(p.sc), "TLSv1.3");
  tcp_set_blocking(p.server, 1);
  tcp_set_blocking(p.client, 1);
  ASSERT_TRUE(tls_test::write_all(p.server, p.sc, "200 news.example ready\r\n"));
  EXPECT_EQ(tls_test::read_line(p.client, p.cc), "200 news.example ready\r\n");
  ASSERT_TRUE(tls_test::write_all(p.client, p.cc, "GROUP misc.test\r\n"));
  EXPECT_EQ(tls_test::read_line(p.server, p.sc), "GROUP misc.test\r\n");
  // Bytes the library holds after a short read count as pending.
  ASSERT_TRUE(tls_test::write_all(p.server, p.sc, "211 3 1 3 misc.test\r\n"));
  char one;
  ASSERT_EQ(myssl_read(p.client, p.cc, &one, 1), 1);
  EXPECT_EQ(myssl_pending(p.cc), 1);
  EXPECT_EQ(tls_test::read_line(p.client, p.cc), "11 3 1 3 misc.test\r\n");
  EXPECT_EQ(myssl_pending(p.cc), 0);
  EXPECT_EQ(myssl_busy(p.cc), 0);
  // An orderly close reads as the end on the other side.
  TlsPair::drop(p.server, p.sc);
  char buf[10];
  EXPECT_EQ(myssl_read(p.client, p.cc, buf, sizeof buf), 0);
  EXPECT_STREQ(myssl_conn_text(p.cc), "Connection was closed.");
}

TEST_F(Tls, LargeTransfersArriveWhole) {
  TlsPair p;
  ASSERT_TRUE(p.handshake());
  tcp_set_blocking(p.server, 1);
  tcp_set_blocking(p.client, 1);
  std::string data(3 * 1024 * 1024 + 17, 0);
  for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 131 + 7);
  std::thread writer([&] {
    size_t off = 0;
    while (off < data.size()) {
      int n = (int)std::min<size_t>(100000, data.size() - off);
      ASSERT_EQ(myssl_write(p.server, p.sc, data.data() + off, n), n);
      off += (size_t)n;
    }
  });
  std::string got;
  std::vector<char> buf(70000);
  while (got.size() < data.size()) {
    int n = myssl_read(p.client, p.cc, buf.data(), (int)buf.size());
    ASSERT_GT(n, 0);
    got.append(buf.data(), (size_t)n);
  }
  writer.join();
  EXPECT_TRUE(got == data);
}

TEST_F(Tls, NonBlockingLargeWritesRepeatUntilDelivered) {
  TlsPair p;
  ASSERT_TRUE(p.handshake());
  tcp_set_blocking(p.client, 1);
  std::string data(4 * 1024 * 1024, 0);
  for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 7 + i / 65536);
  std::atomic<bool> reader_go{false};
  std::string got;
  std::thread reader([&] {
    while (!reader_go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<char> buf(100000);
    while (got.size() < data.size()) {
      int n = myssl_read(p.client, p.cc, buf.data(), (int)buf.size());
      if (n <= 0) break;
      got.append(buf.data(), (size_t)n);
    }
  });
  // The writer never blocks: a refused write is repeated with the same arguments once the socket
  // has room, as the socket channel does.
  p.server->blocking = 0;
  size_t off = 0;
  int would_block = 0;
  while (off < data.size()) {
    int n = (int)std::min<size_t>(200000, data.size() - off);
    int r = myssl_write(p.server, p.sc, data.data() + off, n);
    if (r == -1) {
      ASSERT_EQ(errno, EAGAIN);
      EXPECT_EQ(myssl_busy(p.sc), 1);
      would_block++;
      reader_go = true;
      pollfd pf{p.server->sock, POLLOUT, 0};
      poll(&pf, 1, 1000);
      continue;
    }
    ASSERT_EQ(r, n);
    off += (size_t)n;
  }
  reader_go = true;
  reader.join();
  EXPECT_GT(would_block, 0) << "the socket filled up at least once";
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST_F(Tls, ClientRefusesAnUntrustedCertificateWithoutAHook) {
  TlsPair p;
  EXPECT_FALSE(p.handshake(1));
  EXPECT_EQ(p.cc, nullptr);
  EXPECT_NE(std::string(p.creason).find("SSL could not start"), std::string::npos) << p.creason;
  EXPECT_EQ(p.sc, nullptr) << "the server sees the refusal";
  EXPECT_TRUE(tls_test::logged("Certificate refused ("));
  EXPECT_FALSE(zn_test::file_exists("zftp/finger_" + server_fingerprint() + ".dat"));
  EXPECT_EQ(p.client->sock, -1);
}

TEST_F(Tls, AcceptHookDecidesAndTheStoreRemembersTheFingerprint) {
  std::string store = "zftp/finger_" + server_fingerprint() + ".dat";
  g_hook_calls = 0;
  myssl_set_accept_hook(refuse_all);
  {
    TlsPair p;
    EXPECT_FALSE(p.handshake(1));
  }
  EXPECT_EQ(g_hook_calls.load(), 1);
  EXPECT_FALSE(zn_test::file_exists(store));

  g_hook_calls = 0;
  myssl_set_accept_hook(accept_all);
  {
    TlsPair p;
    EXPECT_TRUE(p.handshake(1)) << p.creason;
  }
  EXPECT_EQ(g_hook_calls.load(), 1) << "asked once; later failures of the same certificate pass";
  EXPECT_NE(g_hook_error.find("self-signed"), std::string::npos) << g_hook_error;
  ASSERT_TRUE(zn_test::file_exists(store));
  EXPECT_EQ(zn_test::read_file(store), g_hook_subject + "\n" + g_hook_error + "\n");

  // Accepted once: passes without asking, also with no hook at all.
  myssl_set_accept_hook(nullptr);
  {
    TlsPair p;
    EXPECT_TRUE(p.handshake(1)) << p.creason;
  }
  myssl_set_accept_hook(refuse_all);
  g_hook_calls = 0;
  {
    TlsPair p;
    EXPECT_TRUE(p.handshake(1)) << p.creason;
  }
  EXPECT_EQ(g_hook_calls.load(), 0);
}

TEST_F(Tls, VerifyingClientChecksTheHostName) {
  // Trust the server's certificate as its own authority, as a CA folder entry.
  x509_ptr x(encrypt_read_cert(g_world.cert_path.c_str()));
  ASSERT_TRUE(x);
  char name[64];
  snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(x.get()));
  ASSERT_TRUE(zn_test::write_file(g_world.ca_dir + "/" + name, g_world.cert_bytes));
  char host[200];
  tcp_hostname(host);
  struct {
    const char *domain;
    bool ok;
  } cases[] = {{host, true}, {"localhost", true}, {"wrong.example", false}, {nullptr, false}};
  for (auto &c : cases) {
    TlsPair p;
    EXPECT_EQ(p.handshake(1, c.domain), c.ok) << (c.domain ? c.domain : "(peer address)") << " "
                                              << p.creason;
  }
  // A name the trusted certificate does not carry is a verification failure like any other: the
  // hook is asked, and its refusal stands.
  g_hook_calls = 0;
  myssl_set_accept_hook(refuse_all);
  {
    TlsPair p;
    EXPECT_FALSE(p.handshake(1, "wrong.example"));
  }
  EXPECT_EQ(g_hook_calls.load(), 1);
  remove((g_world.ca_dir + "/" + name).c_str());
}

TEST_F(Tls, VerificationIsPerConnection) {
  // Refusing and trusting handshakes side by side: neither changes the other.
  for (int round = 0; round < 3; round++) {
    std::unique_ptr<TlsPair> a(new TlsPair), b(new TlsPair);
    bool ok_a = true, ok_b = false;
    std::thread ta([&] { ok_a = a->handshake(1); });
    std::thread tb([&] { ok_b = b->handshake(0); });
    ta.join();
    tb.join();
    EXPECT_FALSE(ok_a);
    EXPECT_TRUE(ok_b) << b->creason;
  }
  {
    TlsPair p;
    EXPECT_TRUE(p.handshake(-1)) << "the default stays off after verifying handshakes";
  }
  myssl_set_verify_default(1);
  {
    TlsPair p;
    EXPECT_FALSE(p.handshake(-1));
  }
  myssl_set_verify_default(0);
}

TEST_F(Tls, StalledHandshakeGivesUpWithinItsLimit) {
  myssl_set_limits(1500, 0, 0);
  // Server role: the client connects and never speaks. Client role: the server accepts and never
  // answers the client's hello.
  for (int server : {1, 0}) {
    tls_test::ChannelPair p;
    tcp_channel *ch = server ? p.server : p.client;
    char reason[MYSSL_TEXT_SIZE];
    long long start = lib_ms_clock();
    myssl_conn *c = myssl_handshake(ch, ch->sock, 0, server, nullptr, nullptr, reason);
    long long took = lib_ms_clock() - start;
    EXPECT_EQ(c, nullptr);
    ch->sock = -1;
    EXPECT_GE(took, 1500) << server;
    EXPECT_LT(took, 3500) << server;
    EXPECT_TRUE(std::regex_match(reason, std::regex("SSL error gave up after 1 seconds \\([0-9]+ attempts\\)")))
        << reason;
  }
}

TEST_F(Tls, DefaultHandshakeLimitIsSixSeconds) {
  tls_test::ChannelPair p;
  char reason[MYSSL_TEXT_SIZE];
  long long start = lib_ms_clock();
  myssl_conn *c = myssl_handshake(p.server, p.server->sock, 0, 1, nullptr, nullptr, reason);
  long long took = lib_ms_clock() - start;
  EXPECT_EQ(c, nullptr);
  p.server->sock = -1;
  EXPECT_GE(took, 6000);
  EXPECT_LT(took, 8000);
  EXPECT_EQ(std::string(reason).rfind("SSL error gave up after 6 seconds (", 0), 0u) << reason;
}

TEST_F(Tls, NonBlockingReadWouldBlockThenDelivers) {
  TlsPair p;
  ASSERT_TRUE(p.handshake());
  tcp_set_blocking(p.client, 0);
  char buf[100];
  errno = 0;
  EXPECT_EQ(myssl_read(p.client, p.cc, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(myssl_busy(p.cc), 1);
  tcp_set_blocking(p.server, 1);
  ASSERT_TRUE(tls_test::write_all(p.server, p.sc, "hello\r\n"));
  int n = -1;
  ASSERT_TRUE(zn_test::wait_until([&] {
    n = myssl_read(p.client, p.cc, buf, sizeof buf);
    return n != -1;
  }));
  ASSERT_EQ(n, 7);
  EXPECT_EQ(std::string(buf, 7), "hello\r\n");
  EXPECT_EQ(myssl_busy(p.cc), 0);
}

TEST_F(Tls, BlockingReadGivesUpAtItsLimit) {
  myssl_set_limits(0, 700, 0);
  TlsPair p;
  ASSERT_TRUE(p.handshake());
  tcp_set_blocking(p.client, 1);
  char buf[10];
  long long start = lib_ms_clock();
  EXPECT_EQ(myssl_read(p.client, p.cc, buf, sizeof buf), 0);
  long long took = lib_ms_clock() - start;
  EXPECT_GE(took, 700);
  EXPECT_LT(took, 2700);
  EXPECT_EQ(myssl_busy(p.cc), 1);
  EXPECT_TRUE(tls_test::logged("myssl_read: blocking call waited for 2 minutes"));
}

TEST_F(Tls, CloseGivesUpOnAPeerThatNeverReads) {
  myssl_set_limits(0, 0, 800);
  TlsPair p;
  ASSERT_TRUE(p.handshake());
  // Fill every buffer between the two ends: the client never reads.
  tcp_set_blocking(p.server, 0);
  std::string block(65536, 'x');
  int writes = 0;
  while (myssl_write(p.server, p.sc, block.data(), (int)block.size()) > 0 && writes < 2000) writes++;
  ASSERT_LT(writes, 2000);
  int fd = p.server->sock;
  long long start = lib_ms_clock();
  EXPECT_EQ(myssl_close(p.server, p.sc), 1);
  long long took = lib_ms_clock() - start;
  p.sc = nullptr;
  p.server->sock = -1;
  EXPECT_GE(took, 800);
  EXPECT_LT(took, 2800);
  EXPECT_EQ(p.server->tls, nullptr);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the socket is closed";
}

TEST_F(Tls, GarbageInsteadOfAHelloFailsAtOnce) {
  tls_test::ChannelPair p;
  const char junk[] = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(send(p.client->sock, junk, sizeof junk - 1, MSG_NOSIGNAL), (ssize_t)(sizeof junk - 1));
  char reason[MYSSL_TEXT_SIZE];
  long long start = lib_ms_clock();
  EXPECT_EQ(myssl_handshake(p.server, p.server->sock, 0, 1, nullptr, nullptr, reason), nullptr);
  p.server->sock = -1;
  EXPECT_LT(lib_ms_clock() - start, 3000) << "well before the 6 s limit";
  EXPECT_EQ(std::string(reason).rfind("SSL could not start, unknown reason (-1)(handaccept ", 0), 0u)
      << reason;
  EXPECT_TRUE(tls_test::logged("SSL error on handshake SSL_ERROR_SSL  (Handshake failure)"));
}

TEST_F(Tls, PeerThatHangsUpFailsAtOnce) {
  tls_test::ChannelPair p;
  tcp_close(p.client);
  char reason[MYSSL_TEXT_SIZE];
  long long start = lib_ms_clock();
  EXPECT_EQ(myssl_handshake(p.server, p.server->sock, 0, 1, nullptr, nullptr, reason), nullptr);
  p.server->sock = -1;
  EXPECT_LT(lib_ms_clock() - start, 3000) << "well before the 6 s limit";
  EXPECT_EQ(std::string(reason).rfind("SSL could not start", 0), 0u) << reason;
}

TEST_F(Tls, OldProtocolVersionsAreRefused) {
  tls_test::ChannelPair p;
  SSL_CTX *old = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(old, 0);
  SSL_CTX_set_min_proto_version(old, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(old, TLS1_1_VERSION);
  SSL *ssl = SSL_new(old);
  SSL_set_fd(ssl, p.client->sock);
  std::thread t([&] { SSL_connect(ssl); });
  char reason[MYSSL_TEXT_SIZE];
  EXPECT_EQ(myssl_handshake(p.server, p.server->sock, 0, 1, nullptr, nullptr, reason), nullptr);
  p.server->sock = -1;
  t.join();
  SSL_free(ssl);
  SSL_CTX_free(old);
  EXPECT_EQ(std::string(reason).rfind("SSL could not start", 0), 0u) << reason;
}

TEST_F(Tls, ProtocolSwitchesAndCipherList) {
  int a, b, c;
  myssl_get_protocols(&a, &b, &c);
  EXPECT_EQ(a + b + c, 3);
  myssl_set_protocols(0, 1, 0);
  myssl_get_protocols(&a, &b, &c);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(c, 0);
  myssl_set_ciphers("NO-SUCH-CIPHER");
  myssl_apply_protocols(1, 1, 1);
  EXPECT_TRUE(tls_test::logged("No valid ciphers specified (NO-SUCH-CIPHER)"));
  myssl_set_ciphers("");
  myssl_get_protocols(&a, &b, &c);
  EXPECT_EQ(a + b + c, 3);
  TlsPair p;
  EXPECT_TRUE(p.handshake()) << "a rejected list leaves the contexts usable";
}

TEST_F(Tls, SmallHelpers) {
  EXPECT_EQ(myssl_close(nullptr, nullptr), 1);
  EXPECT_STREQ(myssl_version_name(nullptr), "unknown");
  EXPECT_STREQ(myssl_conn_text(nullptr), "");
  EXPECT_EQ(myssl_pending(nullptr), 0);
  EXPECT_EQ(myssl_busy(nullptr), 0);
  EXPECT_EQ(myssl_read(nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(myssl_write(nullptr, nullptr, "x", 1), 0);
  EXPECT_STREQ(myssl_cert_dir(), "ssl/");
}

namespace {
std::atomic<int> g_thread_runs{0};
void *count_run(void *) {
  g_thread_runs++;
  return nullptr;
}
}  // namespace

TEST_F(Tls, ThreadsStartedHereAreReaped) {
  g_thread_runs = 0;
  pthread_t t;
  for (int i = 0; i < 5; i++) ASSERT_EQ(APP_thread_start(count_run, nullptr, i == 0 ? &t : nullptr), 1);
  EXPECT_EQ(APP_thread_finalize(100), 1);
  EXPECT_EQ(g_thread_runs.load(), 5);
  EXPECT_EQ(APP_thread_finalize(100), 1) << "an empty table";
  EXPECT_EQ(APP_locking_cb_add(), 1);
  EXPECT_EQ(APP_locking_cb_remove(), 1);
}

// Changes the default context for the rest of the process, so it comes last and puts it back.
TEST_F(Tls, ReloadedCertificateServesNewHandshakes) {
  std::string key = dir_.file("new_key.pem"), cert = dir_.file("new_cert.pem");
  ASSERT_EQ(encrypt_make_key(key.c_str(), 2048, nullptr), 1);
  ASSERT_EQ(encrypt_make_cert(cert.c_str(), key.c_str(), nullptr, "reloaded.example", 30), 1);
  char err[MYSSL_TEXT_SIZE];
  ASSERT_EQ(myssl_reload_cert(key.c_str(), cert.c_str(), 0, nullptr, err), 1) << err;
  {
    TlsPair p;
    ASSERT_TRUE(p.handshake());
    x509_ptr seen(p.peer_cert());
    char cn[100] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(seen.get()), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "reloaded.example");
  }
  EXPECT_EQ(myssl_reload_cert(key.c_str(), dir_.file("missing.pem").c_str(), 0, nullptr, err), 0);
  EXPECT_EQ(std::string(err), "use_certificate_file failed (" + dir_.file("missing.pem") + ")");
  EXPECT_TRUE(tls_test::logged("myssl_reload_cert failed (use_certificate_file failed ("));
  // A key that does not belong to the certificate.
  EXPECT_EQ(myssl_reload_cert(g_world.key_path.c_str(), cert.c_str(), 0, nullptr, err), 0);
  EXPECT_TRUE(std::string(err) == "use_privatekey_file failed (" + g_world.key_path + ")" ||
              std::string(err) == "check private key failed")
      << err;
  ASSERT_EQ(myssl_reload_cert(g_world.key_path.c_str(), g_world.cert_path.c_str(), 0, nullptr, err),
            1);
}
