// A throw-away Dovecot POP3 server on loopback: plain POP3 (or POP3S) on a port of the test's
// choosing, plaintext logins from a passwd file, and maildirs the test fills. Started in the
// foreground with its own configuration and ended by its pid.
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/zn_test.h"

namespace zn_dovecot {

// A loopback port that was free a moment ago.
using zn_test::free_port;

inline bool port_open(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, (sockaddr *)&sa, sizeof sa) == 0;
  close(fd);
  return ok;
}

inline bool installed() { return access("/usr/sbin/dovecot", X_OK) == 0; }

class Server {
 public:
  ~Server() { stop(); }
  // Lays out the folders under dir (which Dovecot's own users must reach) with the users of
  // passwd ("name:{PLAIN}password::::::" lines).
  bool prepare(const std::string &dir, const std::string &passwd) {
    dir_ = dir;
    mkdir(dir_.c_str(), 0755);
    mkdir((dir_ + "/mail").c_str(), 0777);
    chmod((dir_ + "/mail").c_str(), 0777);
    return zn_test::write_file(dir_ + "/passwd", passwd);
  }
  // Starts Dovecot in the foreground on port (plain) or, with tls, on port as POP3S (cert.pem
  // and key.pem in the folder).
  bool start(int port, bool tls = false) {
    std::string conf = dir_ + "/dovecot.conf";
    std::string text =
        "protocols = pop3\nlisten = 127.0.0.1\n"
        "base_dir = " + dir_ + "/run\nstate_dir = " + dir_ + "/state\n"
        "log_path = " + dir_ + "/dovecot.log\n"
        "disable_plaintext_auth = no\nauth_mechanisms = plain\nfirst_valid_uid = 1\nfirst_valid_gid = 1\n"
        "mail_location = maildir:" + dir_ + "/mail/%u\n"
        "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " + dir_ + "/passwd\n}\n"
        "userdb {\n  driver = static\n  args = uid=dovecot gid=dovecot home=" + dir_ + "/mail/%u\n}\n"
        "service pop3-login {\n  inet_listener pop3 {\n    port = " + std::to_string(tls ? 0 : port) +
        "\n  }\n  inet_listener pop3s {\n    port = " + std::to_string(tls ? port : 0) + "\n    ssl = yes\n  }\n}\n"
        "service anvil {\n  chroot =\n}\nservice stats {\n  inet_listener http {\n    port = 0\n  }\n}\n";
    text += tls ? "ssl = yes\nssl_cert = <" + dir_ + "/cert.pem\nssl_key = <" + dir_ + "/key.pem\n" : "ssl = no\n";
    if (!zn_test::write_file(conf, text)) return false;
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/sbin/dovecot", "dovecot", "-F", "-c", conf.c_str(), (char *)nullptr);
      _exit(127);
    }
    return zn_test::wait_until([&] { return port_open(port); });
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  // Puts one mail into user's maildir as a new message; n keeps the names apart and ordered.
  bool deliver(const std::string &user, int n, const std::string &mail) {
    std::string box = dir_ + "/mail/" + user;
    for (const char *sub : {"", "/new", "/cur", "/tmp"}) {
      mkdir((box + sub).c_str(), 0777);
      chmod((box + sub).c_str(), 0777);
    }
    char name[64];
    snprintf(name, sizeof name, "/new/%010d.M%dP1.test", 1000000000 + n, n);
    std::string path = box + name;
    if (!zn_test::write_file(path, mail)) return false;
    chmod(path.c_str(), 0666);
    return true;
  }
  // Mails left in user's maildir (new and cur).
  int count(const std::string &user) {
    int n = 0;
    for (const char *sub : {"/new", "/cur"}) {
      DIR *d = opendir((dir_ + "/mail/" + user + sub).c_str());
      if (!d) continue;
      for (dirent *e; (e = readdir(d));)
        if (e->d_name[0] != '.') n++;
      closedir(d);
    }
    return n;
  }
  std::string log() const { return zn_test::read_file(dir_ + "/dovecot.log"); }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace zn_dovecot
