// Keys, self-signed certificates, requests, PEM texts, S/MIME and the correspondents' store, with
// real OpenSSL objects in a temporary folder.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "runtime/dmalloc.h"
#include "runtime/encrypt_lib.h"
#include "tests/support/zn_test.h"

namespace {

struct x509_del {
  void operator()(X509 *x) const { X509_free(x); }
};
struct pkey_del {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using x509_ptr = std::unique_ptr<X509, x509_del>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_del>;

std::string alt_names_of(X509 *x) {
  GENERAL_NAMES *names = (GENERAL_NAMES *)X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr);
  std::string out;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); i++) {
    GENERAL_NAME *g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS)
      out += std::string("DNS:") + (const char *)ASN1_STRING_get0_data(g->d.dNSName) + ",";
    else if (g->type == GEN_IPADD)
      out += "IP,";
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string subject_of(X509 *x) {
  char buf[512];
  X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof buf);
  return buf;
}

int days_from_now(const ASN1_TIME *t) {
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, nullptr, t);
  return days;
}

// Two keys made once for the whole suite: making RSA keys is the slow part.
class EncryptLib : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new zn_test::TempDir(false);
    ASSERT_EQ(encrypt_make_key(keys_->file("a.pem").c_str(), 2048, nullptr), 1);
    ASSERT_EQ(encrypt_make_key(keys_->file("b.pem").c_str(), 1024, ""), 1);
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  static std::string key_a() { return keys_->file("a.pem"); }
  static std::string key_b() { return keys_->file("b.pem"); }
  std::string make_cert(const std::string &key, const char *host, const char *name = "cert.pem") {
    std::string path = dir_.file(name);
    EXPECT_EQ(encrypt_make_cert(path.c_str(), key.c_str(), nullptr, host, 3650), 1);
    return path;
  }

  zn_test::TempDir dir_;
  static zn_test::TempDir *keys_;
};
zn_test::TempDir *EncryptLib::keys_ = nullptr;

}  // namespace

TEST_F(EncryptLib, KeysAreRsa2048InPrivateFilesAndReadBack) {
  for (const std::string &path : {key_a(), key_b()}) {
    std::string text = zn_test::read_file(path);
    EXPECT_EQ(text.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u) << text.substr(0, 40);
    EXPECT_EQ(text.find("ENCRYPTED"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    pkey_ptr key(encrypt_read_key(path.c_str(), nullptr));
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048) << "a smaller request is raised to 2048";
  }
  EXPECT_FALSE(zn_test::file_exists(key_a() + ".tmp"));
  EXPECT_EQ(encrypt_read_key(dir_.file("missing.pem").c_str(), nullptr), nullptr);
  EXPECT_EQ(encrypt_make_key("", 2048, nullptr), 0);
}

TEST_F(EncryptLib, PassPhraseProtectsASavedKey) {
  pkey_ptr key(encrypt_read_key(key_a().c_str(), nullptr));
  ASSERT_TRUE(key);
  std::string locked = dir_.file("locked.pem");
  ASSERT_TRUE(zn_test::write_file(locked, std::string(5000, 'x')));  // longer than the key text
  ASSERT_EQ(encrypt_save_key(locked.c_str(), key.get(), "s3cret"), 1);
  std::string text = zn_test::read_file(locked);
  EXPECT_NE(text.find("DES-EDE3-CBC"), std::string::npos);
  EXPECT_EQ(text.find("xxxx"), std::string::npos) << "the old file is wiped and replaced";
  EXPECT_EQ(encrypt_read_key(locked.c_str(), nullptr), nullptr) << "never prompts; refused";
  EXPECT_EQ(encrypt_read_key(locked.c_str(), ""), nullptr);
  EXPECT_EQ(encrypt_read_key(locked.c_str(), "wrong"), nullptr);
  pkey_ptr back(encrypt_read_key(locked.c_str(), "s3cret"));
  ASSERT_TRUE(back);
  EXPECT_EQ(EVP_PKEY_eq(back.get(), key.get()), 1);
  // An empty pass phrase counts as none.
  ASSERT_EQ(encrypt_save_key(locked.c_str(), key.get(), ""), 1);
  EXPECT_EQ(zn_test::read_file(locked).find("ENCRYPTED"), std::string::npos);
  pkey_ptr plain(encrypt_read_key(locked.c_str(), nullptr));
  EXPECT_TRUE(plain);
}

TEST_F(EncryptLib, SelfSignedServerCertificate) {
  time_t before = time(nullptr);
  std::string path = make_cert(key_a(), "news.example.com");
  x509_ptr x(encrypt_read_cert(path.c_str()));
  ASSERT_TRUE(x);
  EXPECT_EQ(X509_get_version(x.get()), 2);
  EXPECT_EQ(subject_of(x.get()), "/CN=news.example.com");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_sha256WithRSAEncryption);
  long serial = ASN1_INTEGER_get(X509_get0_serialNumber(x.get()));
  EXPECT_GT(serial, 0);
  // Not before two days ago; not after 3650 days from now.
  int secs = 0, days = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x.get()), nullptr);
  long long back = (long long)days * 86400 + secs;
  EXPECT_GE(back, 172800 - 5);
  EXPECT_LE(back, 172800 + (long long)(time(nullptr) - before) + 5);
  ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(x.get()));
  long long ahead = (long long)days * 86400 + secs;
  EXPECT_LE(ahead, 3650LL * 86400);
  EXPECT_GE(ahead, 3650LL * 86400 - 60);
  EXPECT_EQ(alt_names_of(x.get()),
            "DNS:news.example.com,DNS:localhost,DNS:*.localhost,DNS:localhost.localdomain,"
            "DNS:*.localdomain,");
  EXPECT_EQ(X509_check_host(x.get(), "news.example.com", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(x.get(), "other.example.com", 0, 0, nullptr), 0);
  EXPECT_GE(X509_get_ext_by_NID(x.get(), NID_netscape_cert_type, -1), 0);
  EXPECT_GE(X509_get_ext_by_NID(x.get(), NID_netscape_ssl_server_name, -1), 0);
  pkey_ptr key(encrypt_read_key(key_a().c_str(), nullptr));
  EXPECT_EQ(X509_verify(x.get(), key.get()), 1);
  pkey_ptr pub(encrypt_cert_pubkey(path.c_str()));
  ASSERT_TRUE(pub);
  EXPECT_EQ(EVP_PKEY_eq(pub.get(), key.get()), 1);
  EXPECT_EQ(zn_test::read_file(path).rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
}

TEST_F(EncryptLib, SelfSignedVariants) {
  std::string ip = make_cert(key_a(), "127.0.0.1", "ip.pem");
  x509_ptr x(encrypt_read_cert(ip.c_str()));
  ASSERT_TRUE(x);
  EXPECT_EQ(X509_check_ip_asc(x.get(), "127.0.0.1", 0), 1);

  std::string mail = dir_.file("mail.pem");
  ASSERT_EQ(encrypt_make_cert_email(mail.c_str(), key_a().c_str(), nullptr, "mx.example.org",
                                    "admin@example.org", 30),
            1);
  x509_ptr m(encrypt_read_cert(mail.c_str()));
  ASSERT_TRUE(m);
  EXPECT_EQ(subject_of(m.get()), "/CN=mx.example.org/emailAddress=admin@example.org");
  EXPECT_GE(days_from_now(X509_get0_notAfter(m.get())), 29);
  EXPECT_LE(days_from_now(X509_get0_notAfter(m.get())), 30);

  // A host name that cannot stand in the extension syntax is named in the subject only.
  encrypt_set_alt_names("DNS:a.example,DNS:*.b.example");
  std::string odd = make_cert(key_a(), "bad,host name", "odd.pem");
  encrypt_set_alt_names("DNS:localhost,DNS:*.localhost,DNS:localhost.localdomain,DNS:*.localdomain");
  x509_ptr o(encrypt_read_cert(odd.c_str()));
  ASSERT_TRUE(o);
  EXPECT_EQ(alt_names_of(o.get()), "DNS:a.example,DNS:*.b.example,");

  EXPECT_EQ(encrypt_make_cert(dir_.file("x.pem").c_str(), dir_.file("nokey.pem").c_str(), nullptr,
                              "h", 10),
            0);
  EXPECT_FALSE(zn_test::file_exists(dir_.file("x.pem")));
}

TEST_F(EncryptLib, CertificateAndRequestFromFields) {
  cert_fields f{"Jo Bloggs", "Example Ltd", "News", "Kent", "Canterbury", "GB", "jo@example.com",
                "DNS:jo.example.com,email:jo@example.com"};
  std::string cert = dir_.file("fields.pem");
  ASSERT_EQ(encrypt_make_cert_fields_file(cert.c_str(), key_b().c_str(), nullptr, 365, &f), 1);
  x509_ptr x(encrypt_read_cert(cert.c_str()));
  ASSERT_TRUE(x);
  EXPECT_EQ(subject_of(x.get()),
            "/CN=Jo Bloggs/O=Example Ltd/OU=News/ST=Kent/L=Canterbury/C=GB/"
            "emailAddress=jo@example.com");
  EXPECT_EQ(alt_names_of(x.get()), "DNS:jo.example.com,");
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_sha256WithRSAEncryption);

  cert_fields sparse{"only.example", nullptr, "", nullptr, nullptr, "GB", nullptr, nullptr};
  std::string req = dir_.file("req.pem");
  ASSERT_EQ(encrypt_make_request_file(req.c_str(), key_b().c_str(), nullptr, nullptr, &sparse), 1);
  FILE *rf = fopen(req.c_str(), "r");
  ASSERT_NE(rf, nullptr);
  X509_REQ *r = PEM_read_X509_REQ(rf, nullptr, nullptr, nullptr);
  fclose(rf);
  ASSERT_NE(r, nullptr);
  char buf[200];
  X509_NAME_oneline(X509_REQ_get_subject_name(r), buf, sizeof buf);
  EXPECT_STREQ(buf, "/CN=only.example/C=GB");
  EXPECT_EQ(X509_REQ_get_version(r), 0);
  pkey_ptr pub(X509_REQ_get_pubkey(r));
  EXPECT_EQ(X509_REQ_verify(r, pub.get()), 1);
  X509_REQ_free(r);

  cert_fields bad{"x", nullptr, nullptr, nullptr, nullptr, "TOOLONG", nullptr, nullptr};
  EXPECT_EQ(encrypt_make_cert_fields_file(dir_.file("bad.pem").c_str(), key_b().c_str(), nullptr,
                                          1, &bad),
            0);
}

TEST_F(EncryptLib, CertificateTextsRoundTrip) {
  std::string path = make_cert(key_a(), "text.example");
  x509_ptr x(encrypt_read_cert(path.c_str()));
  ASSERT_TRUE(x);
  char *text = encrypt_cert_text(x.get());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), zn_test::read_file(path));
  x509_ptr back(encrypt_cert_from_text(text));
  DFREE(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(X509_cmp(back.get(), x.get()), 0);
  EXPECT_EQ(encrypt_cert_from_text("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
            nullptr);
  EXPECT_EQ(encrypt_cert_from_text(nullptr), nullptr);
  EXPECT_EQ(encrypt_cert_text(nullptr), nullptr);
  std::string copy = dir_.file("copy.pem");
  ASSERT_EQ(encrypt_write_cert(copy.c_str(), x.get()), 1);
  EXPECT_EQ(zn_test::read_file(copy), zn_test::read_file(path));
}

TEST_F(EncryptLib, SmimeEncryptDecryptSignVerify) {
  std::string cert_a = make_cert(key_a(), "a.example", "ca.pem");
  std::string cert_b = make_cert(key_b(), "b.example", "cb.pem");
  x509_ptr xa(encrypt_read_cert(cert_a.c_str())), xb(encrypt_read_cert(cert_b.c_str()));
  pkey_ptr ka(encrypt_read_key(key_a().c_str(), nullptr)), kb(encrypt_read_key(key_b().c_str(), nullptr));
  ASSERT_TRUE(xa && xb && ka && kb);
  std::string message("binary\0message\r\nwith lines", 26);

  X509 *both[2] = {xa.get(), xb.get()};
  char *enc = encrypt_smime_encrypt(both, 2, message.data(), (int)message.size());
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(encrypt_pkcs7_length(enc), (int)strlen(enc));
  for (auto *pair : {&xa, &xb}) {
    EVP_PKEY *k = pair == &xa ? ka.get() : kb.get();
    char *plain = nullptr;
    int len = 0;
    ASSERT_EQ(encrypt_smime_decrypt(enc, pair->get(), k, &plain, &len), 1);
    EXPECT_EQ(std::string(plain, (size_t)len), message);
    DFREE(plain);
  }
  X509 *only_a[1] = {xa.get()};
  char *enc_a = encrypt_smime_encrypt(only_a, 1, message.data(), (int)message.size());
  ASSERT_NE(enc_a, nullptr);
  char *plain = nullptr;
  int len = 0;
  EXPECT_EQ(encrypt_smime_decrypt(enc_a, xb.get(), kb.get(), &plain, &len), 0);
  EXPECT_EQ(plain, nullptr);
  EXPECT_EQ(encrypt_smime_decrypt("not pem", xa.get(), ka.get(), &plain, &len), 0);
  DFREE(enc);
  DFREE(enc_a);
  EXPECT_EQ(encrypt_smime_encrypt(both, 0, "x", 1), nullptr);

  char *sig = encrypt_smime_sign(message.data(), (int)message.size(), xa.get(), ka.get());
  ASSERT_NE(sig, nullptr);
  x509_ptr signer(encrypt_smime_verify(message.data(), (int)message.size(), sig));
  ASSERT_TRUE(signer);
  EXPECT_EQ(X509_cmp(signer.get(), xa.get()), 0);
  std::string changed = message;
  changed[0] = 'B';
  EXPECT_EQ(encrypt_smime_verify(changed.data(), (int)changed.size(), sig), nullptr);
  EXPECT_EQ(encrypt_smime_verify(message.data(), (int)message.size(), "garbage"), nullptr);
  DFREE(sig);
  EXPECT_EQ(encrypt_smime_sign("x", 1, xa.get(), kb.get()), nullptr) << "key does not match";
}

TEST_F(EncryptLib, CorrespondentStore) {
  char path[1000];
  encrypt_clear_store();
  EXPECT_EQ(encrypt_store_cert_path(path, sizeof path, "bob"), nullptr);
  EXPECT_EQ(encrypt_get_expect("bob"), 2);
  EXPECT_EQ(encrypt_get_stored_cert("bob"), nullptr);
  EXPECT_EQ(encrypt_set_expect("bob", 1), 0);

  std::string folder = dir_.file("certs");
  ASSERT_EQ(encrypt_set_store(folder.c_str()), 1);
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_NE(encrypt_store_cert_path(path, sizeof path, "bob"), nullptr);
  EXPECT_EQ(std::string(path), folder + "/bob.txt");
  ASSERT_NE(encrypt_store_flag_path(path, sizeof path, "bob"), nullptr);
  EXPECT_EQ(std::string(path), folder + "/bob.expect_cert");
  char small[10];
  ASSERT_NE(encrypt_store_cert_path(small, sizeof small, "bob"), nullptr);
  EXPECT_EQ(strlen(small), 9u);
  for (const char *refused : {"..", "a..b", "../etc/passwd"}) {
    EXPECT_EQ(encrypt_store_cert_path(path, sizeof path, refused), nullptr) << refused;
    EXPECT_EQ(encrypt_get_expect(refused), 2) << refused;
    EXPECT_EQ(encrypt_set_expect(refused, 1), 0) << refused;
  }
  EXPECT_NE(encrypt_store_cert_path(path, sizeof path, "a.b.c"), nullptr);

  EXPECT_EQ(encrypt_get_expect("bob"), 2);
  ASSERT_EQ(encrypt_set_expect("bob", 1), 1);
  EXPECT_EQ(zn_test::read_file(folder + "/bob.expect_cert"), "11");
  EXPECT_EQ(encrypt_get_expect("bob"), 1);
  ASSERT_EQ(encrypt_set_expect("bob", 0), 1);
  EXPECT_EQ(zn_test::read_file(folder + "/bob.expect_cert"), "0");
  EXPECT_EQ(encrypt_get_expect("bob"), 0);
  ASSERT_EQ(encrypt_set_expect("bob", 2), 1);
  EXPECT_FALSE(zn_test::file_exists(folder + "/bob.expect_cert"));
  EXPECT_EQ(encrypt_get_expect("bob"), 2);
  ASSERT_TRUE(zn_test::write_file(folder + "/empty.expect_cert", ""));
  EXPECT_EQ(encrypt_get_expect("empty"), 2);

  EXPECT_EQ(encrypt_get_stored_cert("bob"), nullptr);
  ASSERT_EQ(encrypt_store_cert("bob", ENCRYPT_CERT_MARKER), 1);
  EXPECT_EQ(zn_test::read_file(folder + "/bob.txt"), "");
  EXPECT_EQ(encrypt_get_stored_cert("bob"), ENCRYPT_CERT_MARKER);
  x509_ptr x(encrypt_read_cert(make_cert(key_a(), "bob.example").c_str()));
  ASSERT_EQ(encrypt_store_cert("bob", x.get()), 1);
  x509_ptr stored(encrypt_get_stored_cert("bob"));
  ASSERT_TRUE(stored && stored.get() != ENCRYPT_CERT_MARKER);
  EXPECT_EQ(X509_cmp(stored.get(), x.get()), 0);
  EXPECT_EQ(encrypt_store_cert("../bob", x.get()), 0);

  encrypt_clear_store();
  EXPECT_EQ(encrypt_get_stored_cert("bob"), nullptr);
}

TEST_F(EncryptLib, PublicKeyOfAPrivateKeyFile) {
  std::string pub = dir_.file("pub.pem");
  ASSERT_EQ(encrypt_key_nopass(pub.c_str(), key_a().c_str()), 1);
  std::string text = zn_test::read_file(pub);
  EXPECT_EQ(text.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
  FILE *f = fopen(pub.c_str(), "r");
  ASSERT_NE(f, nullptr);
  pkey_ptr k(PEM_read_PUBKEY(f, nullptr, nullptr, nullptr));
  fclose(f);
  pkey_ptr priv(encrypt_read_key(key_a().c_str(), nullptr));
  ASSERT_TRUE(k && priv);
  EXPECT_EQ(EVP_PKEY_eq(k.get(), priv.get()), 1);

  EXPECT_EQ(encrypt_key_nopass(dir_.file("p2.pem").c_str(), dir_.file("none.pem").c_str()), 0);
  // Only RSA keys are exported.
  pkey_ptr ec(EVP_EC_gen("P-256"));
  ASSERT_TRUE(ec);
  std::string ec_path = dir_.file("ec.pem");
  FILE *ef = fopen(ec_path.c_str(), "w");
  ASSERT_NE(ef, nullptr);
  PEM_write_PrivateKey(ef, ec.get(), nullptr, nullptr, 0, nullptr, nullptr);
  fclose(ef);
  EXPECT_EQ(encrypt_key_nopass(dir_.file("p3.pem").c_str(), ec_path.c_str()), 0);
  // A key that needs a pass phrase is not read.
  std::string locked = dir_.file("locked.pem");
  ASSERT_EQ(encrypt_save_key(locked.c_str(), priv.get(), "pw"), 1);
  EXPECT_EQ(encrypt_key_nopass(dir_.file("p4.pem").c_str(), locked.c_str()), 0);
}

TEST(EncryptUtil, Pkcs7BlockLength) {
  const std::string block = "-----BEGIN PKCS7-----\nMIIB\n-----END PKCS7-----\n";
  struct {
    std::string text;
    int length;
  } cases[] = {
      {block, (int)block.size()},
      {block + "trailing text", (int)block.size()},
      {"-----BEGIN PKCS7-----\nMIIB\n-----END PKCS7-----", 0},
      {" " + block, 0},
      {"-----BEGIN CERTIFICATE-----\n-----END PKCS7-----\n", 0},
      {"", 0},
  };
  for (auto &c : cases) EXPECT_EQ(encrypt_pkcs7_length(c.text.c_str()), c.length) << c.text;
  EXPECT_EQ(encrypt_pkcs7_length(nullptr), 0);
}

TEST(EncryptUtil, TextFingerprint) {
  EXPECT_EQ(encrypt_text_fingerprint(""), -1);
  EXPECT_EQ(encrypt_text_fingerprint("!!! ---"), -1);
  EXPECT_EQ(encrypt_text_fingerprint(nullptr), -1);
  EXPECT_EQ(encrypt_text_fingerprint("A"), 0);
  EXPECT_EQ(encrypt_text_fingerprint("="), 64);
  EXPECT_EQ(encrypt_text_fingerprint("ba"), 27 * 133 + 26);
  EXPECT_EQ(encrypt_text_fingerprint("b-a\n"), encrypt_text_fingerprint("ba"));
  // Long texts wrap in 32 bits; the result stays below 10^9 and is never negative.
  std::string longer(5000, 'z');
  int32_t h = 0;
  for (char c : longer) {
    (void)c;
    h = (int32_t)((uint32_t)h * 133u + 51u);
  }
  int expect = h % 1000000000;
  EXPECT_EQ(encrypt_text_fingerprint(longer.c_str()), expect < 0 ? -expect : expect);
}

TEST_F(EncryptLib, WipeFile) {
  std::string path = dir_.file("secret.key");
  ASSERT_TRUE(zn_test::write_file(path, "private bytes"));
  EXPECT_EQ(encrypt_wipe_file(path.c_str()), 1);
  EXPECT_FALSE(zn_test::file_exists(path));
  EXPECT_EQ(encrypt_wipe_file(path.c_str()), 1);
  EXPECT_EQ(encrypt_seed(), 1);
}

TEST_F(EncryptLib, DemoPrintsItsStepsAndEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string cert = make_cert(key_a(), "demo.example");
  std::string key = key_a();
  // The demonstration prints to standard output; the child sends that to standard error, where the
  // death test looks.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        // The demonstration ends the process without running destructors: the child's folders go
        // at its exit.
        static std::string child_dirs[2];
        child_dirs[0] = dir_.path();
        child_dirs[1] = keys_->path();
        atexit([] {
          for (auto &d : child_dirs) std::filesystem::remove_all(d);
        });
        encrypt_demo(key.c_str(), cert.c_str());
      },
      ::testing::ExitedWithCode(0),
      "enc=[0-9]+:\\[-----BEGIN PKCS7-----.*dec=1.*rslt=27:\\[Testing Message Stuff!.More\\].*"
      "verify same as original cert");
}
