// Peer certificate checks without connections: the accepted store, subject printing, the error
// texts and hashes, certificate times and information, domain keys and public-key files.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <memory>
#include <string>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tests/runtime/myssl_test_util.h"
#include "runtime/certcheck.h"
#include "runtime/encrypt_lib.h"
#include "runtime/myssl.h"
#include "tests/support/zn_test.h"

namespace {

struct asn1_del {
  void operator()(ASN1_TIME *t) const { ASN1_TIME_free(t); }
};
using asn1_ptr = std::unique_ptr<ASN1_TIME, asn1_del>;

asn1_ptr utc(const char *text) {
  asn1_ptr t(ASN1_UTCTIME_new());
  ASN1_STRING_set(t.get(), text, (int)strlen(text));
  return t;
}
asn1_ptr general(const char *text) {
  asn1_ptr t(ASN1_GENERALIZEDTIME_new());
  ASN1_STRING_set(t.get(), text, (int)strlen(text));
  return t;
}

const char k_fp[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

int g_calls;
std::string g_subject, g_error;
int hook_yes(const char *subject, const char *error) {
  g_calls++;
  g_subject = subject;
  g_error = error;
  return 1;
}
int hook_no(const char *, const char *) {
  g_calls++;
  return 0;
}

class CertCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls = 0;
    myssl_set_accept_hook(nullptr);
    tls_test::clear_log();
  }
  void TearDown() override { myssl_set_accept_hook(nullptr); }
  zn_test::TempDir dir_;
};

}  // namespace

TEST_F(CertCheck, StoreAcceptsOnlyWhatAHookAccepted) {
  // No hook: refused, nothing stored, nobody asked on a console.
  EXPECT_EQ(myssl_accept_cert("/CN=peer", "self-signed certificate", k_fp), 0);
  EXPECT_FALSE(zn_test::file_exists(std::string("zftp/finger_") + k_fp + ".dat"));

  myssl_set_accept_hook(hook_no);
  EXPECT_EQ(myssl_accept_cert("/CN=peer", "self-signed certificate", k_fp), 0);
  EXPECT_EQ(g_calls, 1);
  EXPECT_FALSE(zn_test::file_exists(std::string("zftp/finger_") + k_fp + ".dat"));

  myssl_set_accept_hook(hook_yes);
  EXPECT_EQ(myssl_accept_cert("/CN=peer", "self-signed certificate", k_fp), 1);
  EXPECT_EQ(g_calls, 2);
  EXPECT_EQ(g_subject, "/CN=peer");
  std::string path = std::string("zftp/finger_") + k_fp + ".dat";
  EXPECT_EQ(zn_test::read_file(path), "/CN=peer\nself-signed certificate\n");
  struct stat st;
  ASSERT_EQ(stat("zftp", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Stored: accepted without asking, whatever the subject text says now.
  myssl_set_accept_hook(nullptr);
  EXPECT_EQ(myssl_accept_cert("/CN=someone else", "other error", k_fp), 1);
  EXPECT_EQ(g_calls, 2);
  // The same subject with another fingerprint is another certificate.
  std::string other(k_fp);
  other[0] = 'f';
  EXPECT_EQ(myssl_accept_cert("/CN=peer", "self-signed certificate", other.c_str()), 0);
}

TEST_F(CertCheck, MalformedFingerprintsAreRefused) {
  myssl_set_accept_hook(hook_yes);
  for (const char *bad : {"", "abc", "../../etc/passwd", "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff",
                          "00112233445566778899aabbccddeeff00112233445566778899aabbccddeefg"}) {
    EXPECT_EQ(myssl_accept_cert("/CN=x", "e", bad), 0) << bad;
  }
  EXPECT_EQ(myssl_accept_cert("/CN=x", "e", nullptr), 0);
  EXPECT_EQ(g_calls, 0);
}

TEST_F(CertCheck, FingerprintIsSha256OfTheCertificate) {
  std::string key = dir_.file("k.pem"), cert = dir_.file("c.pem");
  ASSERT_EQ(encrypt_make_key(key.c_str(), 2048, nullptr), 1);
  ASSERT_EQ(encrypt_make_cert(cert.c_str(), key.c_str(), nullptr, "fp.example", 5), 1);
  X509 *x = encrypt_read_cert(cert.c_str());
  ASSERT_NE(x, nullptr);
  unsigned char md[32];
  unsigned int n = 0;
  ASSERT_EQ(X509_digest(x, EVP_sha256(), md, &n), 1);
  char expect[65];
  for (unsigned i = 0; i < n; i++) snprintf(expect + i * 2, 3, "%02x", md[i]);
  char fp[MYSSL_FINGER_HEX];
  EXPECT_STREQ(myssl_cert_fingerprint(x, fp), expect);
  X509_free(x);
  EXPECT_STREQ(myssl_cert_fingerprint(nullptr, fp), "");
}

TEST_F(CertCheck, FingerPathMakesItsFolder) {
  char path[MYSSL_PATH_SIZE];
  EXPECT_STREQ(myssl_finger_path("abc", path), "zftp/finger_abc.dat");
  EXPECT_TRUE(zn_test::file_exists("zftp"));
  myssl_make_dirs("a/b/c/file.txt", 0700);
  struct stat st;
  ASSERT_EQ(stat("a/b/c", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(zn_test::file_exists("a/b/c/file.txt"));
}

TEST_F(CertCheck, SubjectFieldsArePrintedByName) {
  myssl_print_subject("/C=GB/ST=Kent/L=Canterbury/O=Example Ltd/OU=News/CN=news.example/"
                      "Email=root@example/emailAddress=x@y",
                      tls_test::capture);
  const char *expect[] = {" Remote Sites Certificate:-\n", "\tCountry: GB\n", "\tState:   Kent\n",
                          "\tCity:    Canterbury\n",       "\tOrg:     Example Ltd\n",
                          "\tUnit:    News\n",             "\tName:    news.example\n",
                          "\tEmail:   root@example\n",     "\temailAddress=x@y\n"};
  std::lock_guard<std::mutex> g(tls_test::log_mutex());
  ASSERT_EQ(tls_test::log_lines().size(), sizeof expect / sizeof expect[0]);
  for (size_t i = 0; i < tls_test::log_lines().size(); i++)
    EXPECT_EQ(tls_test::log_lines()[i], expect[i]);
}

TEST(CertCheckText, VerifyErrorTexts) {
  struct {
    int code;
    const char *text;
  } cases[] = {{10, "Server's certificate has expired"},
               {12, "WARNING: CRL has expired"},
               {18, "Server's certificate is self signed"},
               {20, "Server's certificate issuer's certificate isn't available locally"},
               {21, "Unable to verify leaf signature"},
               {23, "Certificate revoked"},
               {62, "Certificate error 62"},
               {0, "Certificate error 0"}};
  for (auto &c : cases) EXPECT_STREQ(myssl_verify_error_text(c.code), c.text) << c.code;
}

TEST(CertCheckText, NameHash) {
  EXPECT_EQ(myssl_name_hash("", 1024000000), 0);
  EXPECT_EQ(myssl_name_hash("A", 1024000000), 65);
  EXPECT_EQ(myssl_name_hash("AB", 1024000000), 65 * 8 + 66);
  EXPECT_EQ(myssl_name_hash("AB", 100), (65 * 8 + 66) % 100);
  // Signed characters count negative.
  EXPECT_EQ(myssl_name_hash("\xff", 1000), 1);
  // Long texts wrap in 32 bits and the result is made positive.
  std::string text(40, 'z');
  int32_t h = 0;
  for (char ch : text) h = (int32_t)((uint32_t)h * 8u + (uint32_t)(int32_t)(signed char)ch);
  int r = h % 1024000000;
  EXPECT_EQ(myssl_name_hash(text.c_str(), 1024000000), r < 0 ? -r : r);
}

TEST(CertCheckTime, CertificateTimesAreUtc) {
  // 2030-01-02 03:04:05 UTC = 1893553445, wherever the host's zone is.
  struct {
    asn1_ptr t;
    long long secs;
  } cases[] = {
      {utc("300102030405Z"), 1893553445LL},
      {utc("300102030405+0100"), 1893553445LL - 3600},
      {utc("300102030405-0230"), 1893553445LL + 9000},
      {utc("3001020304Z"), 1893553440LL},  // without seconds
      {utc("991231235959Z"), 946684799LL},  // two-digit years from 50 are 19xx
      {utc("490101000000Z"), 2493072000LL}, // and below 50 20xx
      {general("20300102030405Z"), 1893553445LL},
      {general("20300102030405.123Z"), 1893553445LL},
      {general("21000101000000Z"), 4102444800LL},
  };
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  for (auto &c : cases)
    EXPECT_EQ(myssl_asn1_time(c.t.get()), c.secs) << (const char *)ASN1_STRING_get0_data(c.t.get());
  unsetenv("TZ");
  tzset();
  EXPECT_EQ(myssl_asn1_time(nullptr), 0);
  EXPECT_EQ(myssl_asn1_time(utc("garbage").get()), 0);
}

TEST_F(CertCheck, CertificateInformation) {
  std::string key = dir_.file("k.pem"), cert = dir_.file("c.pem");
  ASSERT_EQ(encrypt_make_key(key.c_str(), 2048, nullptr), 1);
  encrypt_set_alt_names("DNS:a.example,DNS:*.b.example,IP:10.0.0.1");
  ASSERT_EQ(encrypt_make_cert(cert.c_str(), key.c_str(), nullptr, "info.example", 10), 1);
  encrypt_set_alt_names("DNS:localhost,DNS:*.localhost,DNS:localhost.localdomain,DNS:*.localdomain");
  char subject[200], issuer[200], dns[200], expiry[200];
  ASSERT_EQ(myssl_cert_info(cert.c_str(), subject, issuer, dns, expiry, sizeof subject), 1);
  EXPECT_STREQ(subject, "/CN=info.example");
  EXPECT_STREQ(issuer, "/CN=info.example");
  EXPECT_STREQ(dns, "info.example,a.example,*.b.example");
  X509 *x = encrypt_read_cert(cert.c_str());
  time_t end = (time_t)myssl_asn1_time(X509_get0_notAfter(x));
  X509_free(x);
  char ct[32];
  strftime(ct, sizeof ct, "%a %b %d %H:%M:%S %Y", localtime(&end));
  EXPECT_STREQ(expiry, ct);
  EXPECT_NEAR((double)end, (double)time(nullptr) + 10 * 86400, 60);

  // Outputs are cut to the size; the names stop before the one that would not fit.
  char s2[8], i2[8], d2[20], e2[8];
  ASSERT_EQ(myssl_cert_info(cert.c_str(), s2, i2, d2, e2, 8), 1);
  EXPECT_STREQ(s2, "/CN=inf");
  EXPECT_STREQ(d2, "");
  char s3[20], i3[20], d3[20], e3[20];
  ASSERT_EQ(myssl_cert_info(cert.c_str(), s3, i3, d3, e3, 20), 1);
  EXPECT_STREQ(d3, "info.example");

  strcpy(subject, "untouched");
  EXPECT_EQ(myssl_cert_info(dir_.file("missing.pem").c_str(), subject, issuer, dns, expiry, 200), 0);
  EXPECT_STREQ(subject, "untouched");
  ASSERT_TRUE(zn_test::write_file(dir_.file("junk.pem"), "not a certificate\n"));
  EXPECT_EQ(myssl_cert_info(dir_.file("junk.pem").c_str(), subject, issuer, dns, expiry, 200), 0);
  EXPECT_STREQ(subject, "untouched");
}

TEST_F(CertCheck, PublicKeyFileReadsAsOneLine) {
  std::string pub = dir_.file("pub.pem");
  ASSERT_TRUE(zn_test::write_file(pub, "\n-----BEGIN PUBLIC KEY-----\r\nAAAA\r\n\r\nBBBB\nCC\n"
                                       "-----END PUBLIC KEY-----\nafter\n"));
  char out[1000];
  EXPECT_EQ(myssl_read_pubkey(pub.c_str(), sizeof out, out), 1);
  EXPECT_STREQ(out, "AAAABBBBCC");
  // Too small: stops before the line that would reach the size.
  char small[9];
  EXPECT_EQ(myssl_read_pubkey(pub.c_str(), sizeof small, small), 0);
  EXPECT_STREQ(small, "AAAABBBB");
  // No end line: 0 with the lines read so far.
  ASSERT_TRUE(zn_test::write_file(pub, "-----BEGIN PUBLIC KEY-----\nAAAA\nBBBB\n"));
  EXPECT_EQ(myssl_read_pubkey(pub.c_str(), sizeof out, out), 0);
  EXPECT_STREQ(out, "AAAABBBB");
  EXPECT_EQ(myssl_read_pubkey(dir_.file("none.pem").c_str(), sizeof out, out), 0);
  EXPECT_STREQ(out, "");
}

TEST_F(CertCheck, DomainKeyIsMadeOnceAndRegeneratedOnRequest) {
  myssl_set_cert_dir(dir_.file("keys").c_str());
  char out[1000];
  ASSERT_EQ(myssl_domain_key("dk_priv.pem", "dk_pub.pem", 0, out), 1);
  std::string priv = dir_.file("keys/dk_priv.pem"), pub = dir_.file("keys/dk_pub.pem");
  std::string priv_bytes = zn_test::read_file(priv);
  EXPECT_EQ(priv_bytes.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  std::string pub_text = zn_test::read_file(pub);
  std::string body;
  for (size_t at = pub_text.find('\n') + 1; at < pub_text.size();) {
    size_t nl = pub_text.find('\n', at);
    std::string line = pub_text.substr(at, nl - at);
    if (line.rfind("-----END", 0) == 0) break;
    body += line;
    at = nl + 1;
  }
  EXPECT_EQ(std::string(out), body);
  EXPECT_GT(body.size(), 300u) << "a 2048-bit key";

  ASSERT_EQ(myssl_domain_key("dk_priv.pem", "dk_pub.pem", 0, out), 1);
  EXPECT_EQ(zn_test::read_file(priv), priv_bytes) << "an existing key is kept";
  EXPECT_EQ(std::string(out), body);

  ASSERT_EQ(myssl_domain_key("dk_priv.pem", "dk_pub.pem", 1, out), 1);
  EXPECT_NE(zn_test::read_file(priv), priv_bytes) << "regenerated";
  EXPECT_NE(std::string(out), body);

  // A public file that cannot be read back.
  ASSERT_TRUE(zn_test::write_file(pub, "-----BEGIN PUBLIC KEY-----\nAAAA\n"));
  ASSERT_EQ(myssl_domain_key("dk_priv.pem", "dk_pub.pem", 0, out), 1);
  EXPECT_STREQ(out, "error reading public key 2");
  myssl_set_cert_dir("");
}

TEST_F(CertCheck, VerifyCallbacksPassOrConsultTheStore) {
  EXPECT_EQ(myssl_verify_none_cb(0, nullptr), 1);
  EXPECT_EQ(myssl_verify_none_cb(1, nullptr), 1);
  // A real store context over a self-signed certificate with no trust anchor.
  std::string key = dir_.file("k.pem"), cert = dir_.file("c.pem");
  ASSERT_EQ(encrypt_make_key(key.c_str(), 2048, nullptr), 1);
  ASSERT_EQ(encrypt_make_cert(cert.c_str(), key.c_str(), nullptr, "cb.example", 5), 1);
  X509 *x = encrypt_read_cert(cert.c_str());
  X509_STORE *store = X509_STORE_new();
  X509_STORE_CTX *ctx = X509_STORE_CTX_new();
  auto verify = [&]() {
    X509_STORE_CTX_init(ctx, store, x, nullptr);
    X509_STORE_CTX_set_verify_cb(ctx, myssl_verify_cb);
    int r = X509_verify_cert(ctx);
    int err = X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_cleanup(ctx);
    return std::make_pair(r, err);
  };
  auto refused = verify();
  EXPECT_EQ(refused.first, 0);
  EXPECT_EQ(refused.second, X509_V_ERR_APPLICATION_VERIFICATION);
  myssl_set_accept_hook(hook_yes);
  auto accepted = verify();
  EXPECT_EQ(accepted.first, 1);
  EXPECT_EQ(accepted.second, X509_V_OK);
  EXPECT_EQ(g_subject, "/CN=cb.example");
  EXPECT_NE(g_error.find("self-signed"), std::string::npos) << g_error;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(x);
}
