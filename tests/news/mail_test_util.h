// The mail side of the gateway tests: an aiosmtpd sink on a loopback port that writes what it
// takes to files (tests/news/py/smtp_sink.py), and a small SMTP client for scripted sessions.
#pragma once
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/news/dovecot_test_util.h"
#include "tests/news/news_server_util.h"
#include "tests/support/zn_test.h"

namespace zn_mail_test {

// The sink needs Debian's python3-aiosmtpd, seen by the system's own Python.
const char *const k_python = "/usr/bin/python3";

inline bool sink_installed() { return zn_news_test::run_program({k_python, "-c", "import aiosmtpd"}, "/dev/null") == 0; }

class Sink {
 public:
  ~Sink() { stop(); }
  // Starts the sink writing into folder on a free port. True once it listens.
  bool start(const std::string &folder) {
    folder_ = folder;
    port_ = zn_dovecot::free_port();
    std::vector<std::string> args = {k_python, std::string(ZN_SOURCE_DIR) + "/tests/news/py/smtp_sink.py", folder,
                                     std::to_string(port_)};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (!zn_news_test::spawn_to_file(k_python, argv.data(), environ, folder + ".out", &pid_)) return false;
    return zn_test::wait_until([&] { return zn_test::file_exists(folder + "/ready"); }, std::chrono::seconds(30));
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!zn_test::wait_until([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(10))) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    pid_ = -1;
  }
  int port() const { return port_; }
  // The messages taken so far, in the order taken.
  std::vector<std::string> messages() const {
    std::vector<std::pair<int, std::string>> found;
    DIR *d = opendir(folder_.c_str());
    if (d) {
      for (dirent *e; (e = readdir(d));) {
        int n = 0;
        if (sscanf(e->d_name, "msg_%d.eml", &n) == 1 && std::string(e->d_name).size() > 4 &&
            std::string(e->d_name).substr(std::string(e->d_name).size() - 4) == ".eml")
          found.emplace_back(n, zn_test::read_file(folder_ + "/" + e->d_name));
      }
      closedir(d);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto &f : found) out.push_back(f.second);
    return out;
  }
  // True once at least n messages were taken.
  bool wait_for(size_t n, int seconds = 30) const {
    return zn_test::wait_until([&] { return messages().size() >= n; }, std::chrono::seconds(seconds));
  }

 private:
  std::string folder_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace zn_mail_test
