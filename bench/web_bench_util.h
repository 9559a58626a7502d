// What the web benches share: loopback connections, one HTTP request per connection, NNTP
// exchanges, a timed load of N connections, and the built zarvonews started in a home of its own.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/zn_test.h"

extern char **environ;

namespace web_bench {

using clock_type = std::chrono::steady_clock;

inline int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One HTTP request on a new connection; the whole answer.
inline std::string fetch(int port, const std::string &request) {
  std::string got;
  int fd = connect_to(port);
  if (fd < 0) return got;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
  }
  close(fd);
  return got;
}

// Reads until the text ends with end; false on close.
inline bool read_to(int fd, std::string *got, const char *end) {
  char buf[65536];
  size_t len = strlen(end);
  while (got->size() < len || got->compare(got->size() - len, len, end) != 0) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got->append(buf, (size_t)n);
  }
  return true;
}

// An NNTP exchange on a new connection: each line sent after the reply to the one before; the
// last reply (read to its line end, or to "\r\n.\r\n" when multi is set).
inline std::string nntp_talk(int port, const std::vector<std::string> &lines, bool multi = false) {
  std::string got;
  int fd = connect_to(port);
  if (fd < 0) return got;
  read_to(fd, &got, "\r\n");
  for (size_t i = 0; i < lines.size(); i++) {
    got.clear();
    const std::string &l = lines[i];
    bool last = i + 1 == lines.size();
    if (send(fd, l.data(), l.size(), MSG_NOSIGNAL) <= 0 || !read_to(fd, &got, "\r\n")) break;
    if (last && multi && got.compare(0, 1, "2") == 0 && !read_to(fd, &got, "\r\n.\r\n")) break;
  }
  send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
  close(fd);
  return got;
}

inline int count(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at++) n++;
  return n;
}

struct result {
  long done = 0;
  long short_answers = 0;
  double seconds = 0;
  double rate() const { return done / seconds; }
};

// connections threads each doing one() after another for seconds.
inline result load(const std::function<bool()> &one, int connections, double seconds) {
  std::atomic<long> done{0}, bad{0};
  auto t0 = clock_type::now();
  auto end = t0 + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; i++)
    threads.emplace_back([&] {
      while (clock_type::now() < end) {
        if (!one()) bad++;
        done++;
      }
    });
  for (auto &t : threads) t.join();
  result r;
  r.done = done;
  r.short_answers = bad;
  r.seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
  return r;
}

// The built zarvonews in a temporary home with the reader's templates and pictures, NNTP and the
// reader on free loopback ports; anyone on 127.0.0.1 reads and posts.
struct server {
  std::string home, key;
  int nntp = 0, web = 0;
  pid_t pid = -1;

  bool start(const std::string &extra = "") {
    char tmpl[] = "/tmp/web_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    home = tmpl;
    std::filesystem::copy(std::string(ZN_SOURCE_DIR) + "/data/lumbrin", home + "/lumbrin");
    std::filesystem::copy(std::string(ZN_SOURCE_DIR) + "/data/www", home + "/www");
    nntp = zn_test::free_port();
    web = zn_test::free_port();
    std::ofstream(home + "/zarvonews.ini")
        << "global_settings\n\tg_home \"" << home << "\"\n\tg_work_path \"" << home << "/work\"\n\tg_index_path \""
        << home << "/idx\"\n\tg_history_path \"" << home << "/hist\"\n\tg_spool path=\"" << home
        << "/spool\" mb=1000\n\tg_nntp_port \"127.0.0.1:" << nntp << "\"\n\tg_lumbrin_port \"127.0.0.1:" << web
        << "\"\n\tg_nntp_secure_port \"disabled\"\n\tg_manager_port \"disabled\"\n\tg_manager_secure_port "
           "\"disabled\"\n\tg_lumbrin_secure_port \"disabled\"\n\tg_hide_port \"disabled\"\n\tg_log_level \"info\"\n"
        << extra << "vdomain name=\"bench.test\"\n\tusergroup name=notloggedin ip=127.0.0.1 groups=* post=*\n";
    std::string prog = std::string(ZN_BINARY_DIR) + "/zarvonews", ini = home + "/zarvonews.ini";
    std::vector<char *> args = {(char *)"zarvonews", (char *)"-ini", ini.data(), (char *)"-test", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string out = home + "/server.out";
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    return zn_test::wait_until(
        [&] {
          key = zn_test::read_file(home + "/tarnil.key");
          key.resize(std::min(key.find_first_of("\r\n"), key.size()));
          int fd = key.empty() ? -1 : connect_to(nntp);
          if (fd >= 0) close(fd);
          return fd >= 0;
        },
        std::chrono::seconds(60));
  }
  bool newgroup(const std::string &name) {
    return nntp_talk(nntp, {"TARNIL " + key + " newgroup " + name + " y bench\r\n"}).find("Created") != std::string::npos;
  }
  // Posts the article (headers, blank line, dot-stuffed body); true on 240.
  bool post(const std::string &article) {
    return nntp_talk(nntp, {"POST\r\n", article + ".\r\n"}).rfind("240", 0) == 0;
  }
  // Stops it through its exit file and removes the home.
  void stop() {
    if (pid < 0) return;
    std::ofstream(home + "/zarvonews.exit") << "";
    zn_test::wait_until([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, std::chrono::seconds(60));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, WNOHANG);
    pid = -1;
    std::filesystem::remove_all(home);
  }
};

}  // namespace web_bench
