// A throw-away INN 2.7 (Debian's inn2, from scripts/setup-deps) on a free loopback port: innd runs
// as user news from an INNCONF whose every path lies in a temporary folder. 127.0.0.1 is its
// streaming peer; other addresses (127.0.0.2) get its reader side, nnrpd, which takes POST.
#pragma once
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/news/news_server_util.h"
#include "tests/news/peer_test_util.h"

namespace zn_inn_test {

inline const char *k_innd = "/usr/lib/news/bin/innd";

// True when innd is there and the test runs as root (innd must run as news).
inline bool inn_usable() { return access(k_innd, X_OK) == 0 && geteuid() == 0 && getpwnam("news"); }

class Inn {
 public:
  Inn() : dir_(false) {}
  ~Inn() { stop(); }
  int port() const { return port_; }
  const std::string &root() const { return root_; }
  pid_t pid() const { return pid_; }

  // Set before start: more newsfeeds entries, and innfeed.conf when innd relays through innfeed.
  std::string newsfeeds_more;
  std::string innfeed_conf;

  // Writes the configuration with the groups given and starts innd; true once it listens.
  bool start(const std::vector<std::string> &groups) {
    root_ = dir_.path() + "/inn";
    for (const char *sub : {"", "/etc", "/db", "/run", "/log", "/spool", "/spool/articles", "/spool/overview",
                            "/spool/tmp", "/spool/incoming", "/spool/outgoing", "/spool/archive"})
      mkdir((root_ + sub).c_str(), 0755);
    chmod(dir_.path().c_str(), 0755);
    port_ = zn_peer_test::free_port();
    std::string conf = "domain: example.net\npathhost: inn.test\npathnews: /usr/lib/news\n";
    for (const char *p : {"etc", "db", "run", "log", "spool"}) conf += std::string("path") + p + ": " + root_ + "/" + p + "\n";
    for (const char *p : {"articles", "overview", "tmp", "incoming", "outgoing", "archive"})
      conf += std::string("path") + p + ": " + root_ + "/spool/" + p + "\n";
    conf += "port: " + std::to_string(port_) + "\nbindaddress: 127.0.0.1\nnnrpdpostport: " + std::to_string(port_) +
            "\novmethod: tradindexed\nhismethod: hisv6\nenableoverview: true\nwireformat: true\n"
            "storeonxref: true\nnnrpdloadlimit: 0\nmaxartsize: 10000000\nlocalmaxartsize: 10000000\n"
            "artcutoff: 0\npgpverify: false\ndoinnwatch: false\nmta: \"/bin/true %s\"\nmailcmd: /bin/true\n";
    zn_test::write_file(root_ + "/etc/inn.conf", conf);
    zn_test::write_file(root_ + "/etc/storage.conf", "method tradspool {\n    newsgroups: *\n    class: 0\n}\n");
    zn_test::write_file(root_ + "/etc/newsfeeds", "ME:*::\n" + newsfeeds_more);
    if (!innfeed_conf.empty()) {
      zn_test::write_file(root_ + "/etc/innfeed.conf", innfeed_conf);
      mkdir((root_ + "/spool/innfeed").c_str(), 0755);
    }
    zn_test::write_file(root_ + "/etc/incoming.conf", "peer ME { hostname: \"localhost, 127.0.0.1\" streaming: true }\n");
    zn_test::write_file(root_ + "/etc/readers.conf",
                        "auth \"local\" { hosts: \"127.0.0.2\" default: \"<local>\" }\n"
                        "access \"local\" { users: \"<local>\" newsgroups: \"*\" access: RPA }\n");
    std::string active = "junk 0000000000 0000000001 y\ncontrol 0000000000 0000000001 n\n"
                         "control.cancel 0000000000 0000000001 n\n";
    for (const std::string &g : groups) active += g + " 0000000000 0000000001 y\n";
    zn_test::write_file(root_ + "/db/active", active);
    zn_test::write_file(root_ + "/db/newsgroups", "junk\tjunk\n");
    zn_test::write_file(root_ + "/db/active.times", "");
    zn_test::write_file(root_ + "/db/history", "");
    if (!own_by_news(root_)) return false;
    std::string env = "INNCONF=" + root_ + "/etc/inn.conf";
    // An empty history database.
    if (run_as_news({"/usr/lib/news/bin/makedbz", "-i", "-o"}, env, root_ + "/makedbz.out", true) != 0) return false;
    if (run_as_news({k_innd, "-f", "-P", std::to_string(port_)}, env, root_ + "/innd.out", false) != 0) return false;
    return zn_test::wait_until(
        [&] {
          nntp_test::Client c;
          return c.connect_to("127.0.0.1", port_) && c.line_or_empty().compare(0, 4, "200 ") == 0;
        },
        std::chrono::seconds(30));
  }
  void stop() {
    if (pid_ <= 0) return;
    // A channel program of innd outlives it: innfeed goes by its pid file.
    int feeder = atoi(zn_test::read_file(root_ + "/run/innfeed.pid").c_str());
    if (feeder > 0) kill(feeder, SIGKILL);
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  std::string log() const {
    return zn_test::read_file(root_ + "/innd.out") + zn_test::read_file(root_ + "/log/errlog") +
           zn_test::read_file(root_ + "/log/news.notice");
  }

 private:
  static bool own_by_news(const std::string &top) {
    passwd *pw = getpwnam("news");
    if (!pw) return false;
    std::vector<std::string> todo{top};
    while (!todo.empty()) {
      std::string p = todo.back();
      todo.pop_back();
      if (chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) return false;
      if (DIR *d = opendir(p.c_str())) {
        while (dirent *e = readdir(d))
          if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) todo.push_back(p + "/" + e->d_name);
        closedir(d);
      }
    }
    return true;
  }
  // Runs a program as news (setpriv); with wait its exit status, else 0 once started (pid_ set).
  int run_as_news(std::vector<std::string> args, const std::string &env, const std::string &out, bool wait) {
    std::vector<std::string> all{"setpriv", "--reuid=news", "--regid=news", "--init-groups"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store{env, "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + root_};
    std::vector<char *> envp;
    for (std::string &e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (!zn_news_test::spawn_to_file("setpriv", argv.data(), envp.data(), out, &pid)) return -1;
    if (!wait) {
      pid_ = pid;
      return 0;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  zn_test::TempDir dir_;
  std::string root_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace zn_inn_test
