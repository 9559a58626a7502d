// The POP3 fallback of a login against a real Dovecot started on loopback with a throw-away
// configuration: plain POP3 on a free port, and POP3 over TLS on port 995 with the server's
// certificate and host name checked. A scripted helper stands in for the user database, since
// ombrixauth refuses to add users.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/user.h"
#include "runtime/ex_auth.h"
#include "runtime/myssl.h"
#include "runtime/pwhash.h"
#include "tests/news/dovecot_test_util.h"
#include "tests/news/nntp_test_util.h"
#include "tests/support/zn_helper.h"

namespace {

using nntp_test::Client;

int pool_log(const char *, ...) { return 1; }

// Users are known to the database once "set" has added them (any password then passes).
const std::string k_script = zn_helper::script(
    "    check) if [ -f added ] && grep -qxF \"$2\" added; then printf '+OK %s config 0 groups=\"news\"\\n' \"$2\";\n"
    "           else printf -- '-ERR %s login failed\\n' \"$2\"; fi ;;\n"
    "    set) printf '%s\\n' \"$2\" >> added; printf '+OK %s set\\n' \"$2\" ;;\n"
    "    *) printf -- '-ERR %s NOT SUPPORTED\\n' \"$1\" ;;\n");

using zn_dovecot::free_port;
using zn_dovecot::port_open;

int run(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

class Pophost : public nntp_test::Harness {
 protected:
  void SetUp() override {
    nntp_test::Harness::SetUp();
    if (!zn_dovecot::installed()) GTEST_SKIP() << "dovecot is not installed (scripts/setup-deps)";
    user_setex(1, 0);
    user_cache_clear();
    ASSERT_TRUE(zn_test::write_file(dir_.file("helper.sh"), k_script));
    ex_init(pool_log, pool_log, 1, "/bin/sh helper.sh");
    // Dovecot's own users reach the mail folders.
    chmod(dir_.path().c_str(), 0755);
    pop_ = dir_.file("pop");
    ASSERT_TRUE(dovecot_.prepare(pop_, "hank:{PLAIN}h4nkpop::::::\n"));
  }
  void TearDown() override {
    dovecot_.stop();
    ex_stop();
    ex_shutdown();
    user_cache_clear();
    user_setex(0, 0);
    nntp_test::Harness::TearDown();
  }
  bool start_dovecot(int port, bool tls) { return dovecot_.start(port, tls); }
  // A CA the server's channels trust, and a server certificate for name signed by it.
  void make_certs(const std::string &name) {
    std::string d = pop_;
    ASSERT_EQ(0, run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout " + d +
                     "/ca.key -out " + d + "/ca.pem"));
    ASSERT_EQ(0, run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + d + "/key.pem -out " + d +
                     "/req.pem"));
    ASSERT_TRUE(zn_test::write_file(d + "/ext.cnf", "subjectAltName=DNS:" + name + "\n"));
    ASSERT_EQ(0, run("openssl x509 -req -in " + d + "/req.pem -CA " + d + "/ca.pem -CAkey " + d +
                     "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + d + "/cert.pem"));
    std::string cas = d + "/cas";
    mkdir(cas.c_str(), 0755);
    ASSERT_EQ(0, run("cp " + d + "/ca.pem " + cas + "/$(openssl x509 -hash -noout -in " + d + "/ca.pem).0"));
  }
  std::string login(const std::string &user, const std::string &password) {
    Client c;
    open_session(c);
    std::string l;
    EXPECT_TRUE(c.line(&l));
    c.send("AUTHINFO USER " + user + "\r\n");
    c.line(&l);
    c.send("AUTHINFO PASS " + password + "\r\n");
    std::string reply = c.line_or_empty(30000);
    c.send("QUIT\r\n");
    c.closed();
    return reply;
  }
  std::string requests() { return zn_test::read_file(dir_.file("requests.log")); }
  std::string pop_;
  zn_dovecot::Server dovecot_;
};

TEST_F(Pophost, PlainPop3AddsTheUserWithTheStrongFormOnly) {
  int port = free_port();
  ASSERT_TRUE(start_dovecot(port, false)) << zn_test::read_file(pop_ + "/dovecot.log");
  load("global_settings\nvdomain address=127.0.0.1 name=news.test\naccess_groups *\npophost_nodomain true\n"
       "pophost 127.0.0.1:" + std::to_string(port) + "\n");
  EXPECT_EQ(0u, login("hank", "wrongpop").find("452 Login Failed hank domain news.test -ERR")) << log();
  EXPECT_EQ("281 Authorization accepted", login("hank", "h4nkpop")) << log();
  std::string req = requests();
  size_t at = req.find("set hank ");
  ASSERT_NE(std::string::npos, at) << req;
  std::string stored = req.substr(at + 9, req.find_first_of(" \n", at + 9) - at - 9);
  EXPECT_EQ(1, pwhash_check("h4nkpop", stored.c_str())) << stored;
  EXPECT_EQ(std::string::npos, req.substr(at, req.find('\n', at) - at).find("h4nkpop")) << "stored in clear";
  std::string text = log();
  EXPECT_EQ(std::string::npos, text.find("h4nkpop"));
  EXPECT_EQ(std::string::npos, text.find("wrongpop"));
  EXPECT_NE(std::string::npos, text.find("pophost: Send -> PASS ***"));
}

TEST_F(Pophost, UnreachablePop3ServerRefusesWithItsReason) {
  int port = free_port();
  load("global_settings\nvdomain address=127.0.0.1 name=news.test\naccess_groups *\n"
       "pophost 127.0.0.1:" + std::to_string(port) + "\n");
  std::string reply = login("hank", "h4nkpop");
  EXPECT_EQ(0u, reply.find("452 Login Failed hank domain news.test pophost open failed (127.0.0.1:")) << reply;
  EXPECT_EQ(std::string::npos, requests().find("set hank"));
}

// On port 995 the POP3 server must show a certificate for its name from a trusted issuer.
TEST_F(Pophost, Pop3OverTlsChecksCertificateAndName) {
  if (port_open(995)) GTEST_SKIP() << "port 995 is in use here";
  {
    // Binding below 1024 needs the right to; where the tests lack it this case cannot run.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(995);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = bind(fd, (sockaddr *)&sa, sizeof sa);
    close(fd);
    if (rc != 0) GTEST_SKIP() << "cannot bind port 995 here";
  }
  make_certs("localhost");
  myssl_set_ca_dir((pop_ + "/cas").c_str());
  ASSERT_TRUE(start_dovecot(995, true)) << zn_test::read_file(pop_ + "/dovecot.log");
  load("global_settings\nvdomain address=127.0.0.1 name=news.test\naccess_groups *\npophost_nodomain true\n"
       "pophost localhost:995\n");
  EXPECT_EQ("281 Authorization accepted", login("hank", "h4nkpop")) << log();
  EXPECT_NE(std::string::npos, log().find("pophost: SSL working ok"));
  // The same server under a name its certificate does not carry: no password is sent.
  user_cache_clear();
  remove(dir_.file("added").c_str());
  load("global_settings\nvdomain address=127.0.0.1 name=news.test\naccess_groups *\npophost_nodomain true\n"
       "pophost 127.0.0.1:995\n");
  std::string reply = login("hank", "h4nkpop");
  EXPECT_EQ(0u, reply.find("452 Login Failed hank domain news.test pophost SSL failed")) << reply;
}

}  // namespace
