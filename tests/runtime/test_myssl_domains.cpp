// One server context per virtual domain: files made or reused per domain, the context a
// handshake picks, the default domain, reloading, and the expiry report.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "tests/runtime/myssl_test_util.h"
#include "runtime/certcheck.h"
#include "runtime/dmalloc.h"
#include "runtime/encrypt_lib.h"
#include "runtime/lib_strlist.h"
#include "runtime/myssl.h"
#include "runtime/tcplib.h"
#include "tests/support/zn_test.h"

using tls_test::TlsPair;

namespace {

// Checks the TLS contexts of virtual domains against one initialisation shared by the whole
// process. A global environment writes key and certificate folders with chosen expiry times, runs
// myssl_init_domains once over the name list, and keeps the result and the log in g_world. The
// fixture stops a test if that run failed, then clears the live log. Handshake tests compare the
// common name of the certificate the client receives. Contexts outlive a test, so
// ReloadCanAddADomain, which replaces the certificate of pre.example, must run after the tests
// that expect the original one.
const long long k_day = 86400;

// A certificate for name valid until now + seconds, written into the domain's folder with the
// shared key.
void put_domain(const std::string &name, long long seconds, const std::string &key_text) {
  std::string folder = "ssl/" + name;
  mkdir("ssl", 0700);
  mkdir(folder.c_str(), 0700);
  ASSERT_TRUE(zn_test::write_file(folder + "/zarvo_priv.pem", key_text));
  EVP_PKEY *key = encrypt_read_key((folder + "/zarvo_priv.pem").c_str(), nullptr);
  ASSERT_NE(key, nullptr);
  X509 *x = X509_new();
  // X.509 numbers versions from zero, so 2 means version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  // The start lies 800 days back so that it precedes the end even for gone.example, which ended
  // 730 days ago.
  X509_gmtime_adj(X509_getm_notBefore(x), -800 * k_day);
  X509_gmtime_adj(X509_getm_notAfter(x), (long)seconds);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             (const unsigned char *)name.c_str(), -1, -1, 0);
  // Issuer and subject are the same name, which makes the certificate self-signed. Signing comes
  // last because the signature covers every field set above.
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_sign(x, key, EVP_sha256());
  ASSERT_EQ(encrypt_write_cert((folder + "/zarvo_cert.pem").c_str(), x), 1);
  X509_free(x);
  EVP_PKEY_free(key);
}

// Filled once by the environment and then only read by the tests. result starts at 0, so an
// initialisation that was never reached fails the fixture's check too.
struct DomainWorld {
  zn_test::TempDir *home = nullptr;
  int result = 0;
  char err[MYSSL_TEXT_SIZE] = "";
  // File contents of pre.example taken before the initialisation, to show afterwards that it left
  // them alone.
  std::string pre_key, pre_cert;
  std::vector<std::string> init_log;
  std::vector<std::string> names;
};
DomainWorld g_world;

class DomainEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_world.home = new zn_test::TempDir(true);
    tcp_init(tls_test::capture);
    myssl_set_cert_dir("ssl");
    ASSERT_EQ(encrypt_make_key("shared_key.pem", 2048, nullptr), 1);
    std::string key = zn_test::read_file("shared_key.pem");
    // In list order; the list's last name becomes the default (no name is this host's).
    struct {
      const char *name;
      long long seconds;  // 0: made by the initialisation
    } domains[] = {
        {"pre.example", 400 * k_day},
        {"new.example", 0},
        {"edge.example", 14 * k_day + 120},    // 14 whole days ahead: not reported
        {"gone.example", -730 * k_day - 120},  // too long ago: not reported
        {"old.example", -729 * k_day - 120},   // truncates to -729: reported
    };
    for (auto &d : domains) {
      g_world.names.push_back(d.name);
      // A zero skips the files, so new.example has no folder at all and the initialisation must
      // make the folder, the key and the certificate.
      if (d.seconds) put_domain(d.name, d.seconds, key);
    }
    // 13 days and 23 hours truncates to 13 whole days, just inside the report's limit of 14. These
    // nine, old.example and expired.example make eleven reportable domains, one more than the
    // report lists.
    for (int i = 1; i <= 9; i++) {
      char name[40];
      snprintf(name, sizeof name, "e%02d.example", i);
      g_world.names.push_back(name);
      put_domain(name, 13 * k_day + 23 * 3600, key);
    }
    g_world.names.push_back("expired.example");
    put_domain("expired.example", -5 * k_day, key);

    g_world.pre_key = zn_test::read_file("ssl/pre.example/zarvo_priv.pem");
    g_world.pre_cert = zn_test::read_file("ssl/pre.example/zarvo_cert.pem");
    strlist *list = nullptr;
    for (const std::string &n : g_world.names) strlist_add(&list, n.c_str(), __FILE__, __LINE__, 1);
    g_world.result = myssl_init_domains("zarvo_priv.pem", "zarvo_cert.pem", list, g_world.err,
                                        tls_test::capture, tls_test::capture);
    strlist_free(&list);
    // The lines are copied under the log's mutex, and kept apart because each test's SetUp clears
    // the shared log.
    std::lock_guard<std::mutex> g(tls_test::log_mutex());
    g_world.init_log = tls_test::log_lines();
  }
  void TearDown() override {
    delete g_world.home;
    g_world.home = nullptr;
  }
};
// Initialising this variable registers the environment before the tests run. GoogleTest takes
// ownership of the object, so nothing here may delete it.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new DomainEnvironment);

bool init_logged(const std::string &part) {
  for (const std::string &l : g_world.init_log)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// A failed handshake returns a text that equals no domain name, so it shows up as a mismatch in
// the caller's comparison. The certificate from peer_cert is freed here once its name is copied
// out.
std::string served_name(const char *domain) {
  TlsPair p;
  if (!p.handshake(0, nullptr, 0, domain)) return "(failed)";
  X509 *x = p.peer_cert();
  char cn[200] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  X509_free(x);
  return cn;
}

class Domains : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(g_world.result, 1) << g_world.err;
    // From here on tls_test::logged sees only what the test itself causes; lines of the
    // initialisation are found through init_logged.
    tls_test::clear_log();
  }
};

}  // namespace

TEST_F(Domains, MissingFilesAreMadePerDomainAndPresentOnesKept) {
  EXPECT_TRUE(init_logged("Created private key file (ssl/new.example/zarvo_priv.pem) 1"));
  EXPECT_TRUE(init_logged("Created certificate file (ssl/new.example/zarvo_cert.pem)"));
  EXPECT_FALSE(init_logged("(ssl/pre.example/zarvo_priv.pem)"));
  EXPECT_EQ(zn_test::read_file("ssl/pre.example/zarvo_priv.pem"), g_world.pre_key);
  EXPECT_EQ(zn_test::read_file("ssl/pre.example/zarvo_cert.pem"), g_world.pre_cert);
  struct stat st;
  ASSERT_EQ(stat("ssl/new.example", &st), 0);
  // The mask drops the file type bits and leaves the permissions: the folder and the key must be
  // open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat("ssl/new.example/zarvo_priv.pem", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(init_logged("Default domain certificate (expired.example)"));
  EXPECT_TRUE(init_logged("SSL init completed OK"));
}

TEST_F(Domains, HandshakePicksTheDomainsContext) {
  EXPECT_EQ(served_name("pre.example"), "pre.example");
  EXPECT_EQ(served_name("new.example"), "new.example");
  EXPECT_EQ(served_name("e05.example"), "e05.example");
  EXPECT_EQ(served_name("unknown.example"), "expired.example");
  EXPECT_EQ(served_name(nullptr), "expired.example");
  EXPECT_EQ(served_name("PRE.EXAMPLE"), "expired.example") << "names compare exactly";
}

TEST_F(Domains, ExpiryReportCountsAllAndListsTen) {
  char text[4000] = "";
  EXPECT_EQ(myssl_expiry_report(text, sizeof text), 11);
  // Newest first: the list is walked from the last name given.
  std::vector<std::string> lines;
  // Splits the text at line ends; a last line without one is still taken, by its length.
  for (char *p = text; *p;) {
    char *nl = strchr(p, '\n');
    lines.emplace_back(p, nl ? (size_t)(nl - p) : strlen(p));
    if (!nl) break;
    p = nl + 1;
  }
  ASSERT_EQ(lines.size(), 10u) << text;
  // rfind with position 0 can match only at the start, so a result of 0 means the line begins with
  // this text.
  EXPECT_EQ(lines[0].rfind(" - expired.example  Expired: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind(" - e09.example  Expires: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[9].rfind(" - e01.example  Expires: ", 0), 0u) << lines[9];
  EXPECT_EQ(std::string(text).find("old.example"), std::string::npos) << "the eleventh is not listed";
  EXPECT_TRUE(tls_test::logged("ssl: certificate for old.example expires "));
  EXPECT_TRUE(tls_test::logged("ssl: certificate for e01.example expires "));
  EXPECT_FALSE(tls_test::logged("edge.example"));
  EXPECT_FALSE(tls_test::logged("gone.example"));
  EXPECT_FALSE(tls_test::logged("new.example"));

  // The count does not depend on the room for text: 30 bytes hold 29 characters and the
  // terminator, and the result is still 11.
  char small[30] = "";
  EXPECT_EQ(myssl_expiry_report(small, sizeof small), 11);
  EXPECT_EQ(strlen(small), 29u) << "never past the size";
}

TEST_F(Domains, ReloadCanAddADomain) {
  zn_test::TempDir scratch(false);
  std::string key = scratch.file("k.pem"), cert = scratch.file("c.pem");
  ASSERT_EQ(encrypt_make_key(key.c_str(), 2048, nullptr), 1);
  ASSERT_EQ(encrypt_make_cert(cert.c_str(), key.c_str(), nullptr, "added.example", 100), 1);
  char err[MYSSL_TEXT_SIZE];
  // The third argument is 1 here, for a name that has no context yet, and 0 below, for one that
  // has.
  ASSERT_EQ(myssl_reload_cert(key.c_str(), cert.c_str(), 1, "added.example", err), 1) << err;
  EXPECT_EQ(served_name("added.example"), "added.example");
  // The new domain does not take over as default, although it was added last.
  EXPECT_EQ(served_name(nullptr), "expired.example");
  // An existing domain takes a replacement; others are untouched.
  ASSERT_EQ(myssl_reload_cert(key.c_str(), cert.c_str(), 0, "pre.example", err), 1) << err;
  // The replacement carries the name added.example, so seeing it here proves that the context is
  // chosen by the domain it was registered under, not by the name inside the certificate.
  EXPECT_EQ(served_name("pre.example"), "added.example");
  EXPECT_EQ(served_name("new.example"), "new.example");
}
