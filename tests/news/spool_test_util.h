// The real server on store folders that run full: a small tmpfs mounted in a private mount
// namespace that a holder process keeps, so that one server after another starts on the same
// filesystem; with a feeding and a reading client for the stored articles.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/news/news_server_util.h"
#include "tests/news/nntp_test_util.h"

namespace zn_spool_test {

// A small tmpfs over one folder, in a mount namespace of its own that a holder process keeps.
// Programs started through wrapper() see it; the test reaches its files through inside().
class SmallDisk {
 public:
  SmallDisk() : home_(false) {}
  ~SmallDisk() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Mounts a tmpfs of kb KiB over folder (made when missing); false with the reason when the
  // namespace or the mount cannot be had (not root, no unshare).
  bool mount(const std::string &folder, int kb, std::string *why) {
    if (geteuid() != 0) {
      *why = "a private mount namespace needs root";
      return false;
    }
    folder_ = folder;
    std::string ready = home_.file("ready");
    std::string script = "set -e; mkdir -p '" + folder + "'; mount -t tmpfs -o size=" + std::to_string(kb) +
                         "k tmpfs '" + folder + "'; : > '" + ready + "'; exec sleep 100000";
    std::vector<std::string> args{"unshare", "-m", "--propagation", "private", "sh", "-c", script};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (!zn_news_test::spawn_to_file("unshare", argv.data(), environ, home_.file("out"), &pid_)) {
      *why = "unshare cannot be started";
      return false;
    }
    int status = 0;
    bool ended = false;
    zn_test::wait_until(
        [&] { return zn_test::file_exists(ready) || (ended = waitpid(pid_, &status, WNOHANG) == pid_); },
        std::chrono::seconds(30));
    if (!zn_test::file_exists(ready)) {
      *why = "no tmpfs in a private mount namespace: " + zn_test::read_file(home_.file("out"));
      if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
      return false;
    }
    return true;
  }
  // The path by which the test reaches a file of the namespace.
  std::string inside(const std::string &path) const { return "/proc/" + std::to_string(pid_) + "/root" + path; }
  // Runs a program in the namespace.
  std::vector<std::string> wrapper() const { return {"nsenter", "-t", std::to_string(pid_), "-m", "--"}; }

  // Fills the disk with a ballast file until no byte more fits, then gives back about leave
  // bytes.
  void fill(long long leave) {
    int fd = open(ballast().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << ballast();
    std::string block(65536, 'b');
    long long size = 0;
    for (ssize_t n; (n = write(fd, block.data(), block.size())) > 0;) size += n;
    EXPECT_EQ(0, ftruncate(fd, size > leave ? size - leave : 0));
    close(fd);
  }
  // Gives the room of the ballast back.
  bool room() { return unlink(ballast().c_str()) == 0; }

 private:
  std::string ballast() const { return inside(folder_ + "/ballast"); }
  zn_test::TempDir home_;
  std::string folder_;
  pid_t pid_ = -1;
};

// Stops a server of home in order, through its exit file; it must end with 0.
inline void stop_in_order(zn_news_test::Server &s, const zn_test::TempDir &home) {
  ASSERT_TRUE(zn_test::write_file(home.file("zarvonews.exit"), ""));
  ASSERT_TRUE(s.wait_end()) << s.output();
  EXPECT_TRUE(s.exited_with(0)) << s.output();
}

// A peer that streams articles by TAKETHIS, one connection at a time: a lost article's answer
// ends the session, and the next offer comes on a new one.
class Feeder {
 public:
  explicit Feeder(int port) : port_(port) {}
  // The reply line to TAKETHIS of the article; "" when no connection answered.
  std::string offer(const std::string &id, const std::string &article) {
    for (int attempt = 0; attempt < 2; attempt++) {
      if (!c_) {
        c_ = std::make_unique<nntp_test::Client>();
        if (!c_->connect_to("127.0.0.1", port_) || c_->line_or_empty().compare(0, 4, "200 ") != 0) {
          c_.reset();
          continue;
        }
      }
      c_->send("TAKETHIS " + id + "\r\n" + article);
      std::string line;
      if (c_->line(&line, 30000)) {
        if (line.compare(0, 4, "239 ") != 0) c_.reset();
        return line;
      }
      c_.reset();
    }
    return "";
  }

 private:
  int port_;
  std::unique_ptr<nntp_test::Client> c_;
};

// What ARTICLE <id> serves: the reply line, and the body as sent (dot-stuffed, CR LF lines).
inline std::string fetch_body(nntp_test::Client &c, const std::string &id, std::string *status) {
  c.send("ARTICLE " + id + "\r\n");
  if (!c.line(status, 30000) || status->compare(0, 4, "220 ") != 0) return "";
  std::string all = c.until("\r\n.\r\n", 30000);
  if (all.empty()) return "";
  all.resize(all.size() - 3);
  size_t blank = all.find("\r\n\r\n");
  return blank == std::string::npos ? "" : all.substr(blank + 4);
}

}  // namespace zn_spool_test
