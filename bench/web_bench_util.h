// Pieces the web benches share: the built zarvonews started in a home of its own with NNTP and one
// web listener on loopback ports, an admin account, and HTTP requests each on a new connection.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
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

#include "runtime/ld_sha.h"
#include "tests/support/zn_test.h"

extern char **environ;

namespace web_bench {

// A connection to 127.0.0.1:port with TCP_NODELAY; -1 when it failed.
inline int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (fd < 0 || connect(fd, (sockaddr *)&a, sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One request on a new connection; the whole answer ("" when the connection failed).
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

inline std::string body_of(const std::string &answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// Reads until the text ends with end; false when the connection ended first.
inline bool read_until(int fd, std::string *got, const char *end) {
  char buf[65536];
  size_t len = strlen(end);
  while (got->size() < len || got->compare(got->size() - len, len, end) != 0) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got->append(buf, (size_t)n);
  }
  return true;
}

// The account write_admin stores, as an Authorization line (admin:bench-pass).
constexpr char k_admin_auth[] = "Authorization: Basic YWRtaW46YmVuY2gtcGFzcw==\r\n";

// admin.dat with one account in the salted SHA-1 form: the strong form's deliberate cost would be
// all that is measured.
inline void write_admin(const std::string &home) {
  char stored[200];
  ssha_make("bench-pass", stored, (int)sizeof stored);
  std::ofstream(home + "/admin.dat") << "admin:{ssha}" << stored << "\n";
}

struct server {
  std::string home;
  int nntp = 0;
  int web = 0;  // the one web listener opened
  pid_t pid = -1;
};

// A fresh home under /tmp named after the bench; the caller fills it before start.
inline bool make_home(server *s, const char *name) {
  std::string tmpl = std::string("/tmp/") + name + "_XXXXXX";
  if (!mkdtemp(tmpl.data())) return false;
  s->home = tmpl;
  return true;
}

// Writes zarvonews.ini (NNTP and the web listener named by its setting on free loopback ports,
// every other listener disabled, then the further global lines and the domain block) and starts
// the built server beside this program, its output in server.out.
inline bool start(server *s, const char *web_listener, const char *log_level, const std::string &more_global,
                  const std::string &domain) {
  s->nntp = zn_test::free_port();
  s->web = zn_test::free_port();
  const std::string h = s->home;
  std::string ini = "global_settings\n\tg_home \"" + h + "\"\n\tg_work_path \"" + h + "/work\"\n\tg_index_path \"" +
                    h + "/idx\"\n\tg_history_path \"" + h + "/hist\"\n\tg_spool path=\"" + h +
                    "/spool\" mb=1000\n\tg_nntp_port \"127.0.0.1:" + std::to_string(s->nntp) + "\"\n";
  for (const char *port : {"g_manager_port", "g_lumbrin_port"})
    if (strcmp(port, web_listener) != 0) ini += std::string("\t") + port + " \"disabled\"\n";
  ini += std::string("\t") + web_listener + " \"127.0.0.1:" + std::to_string(s->web) + "\"\n";
  ini += "\tg_nntp_secure_port \"disabled\"\n\tg_manager_secure_port \"disabled\"\n\tg_lumbrin_secure_port "
         "\"disabled\"\n\tg_hide_port \"disabled\"\n\tg_log_level \"" +
         std::string(log_level) + "\"\n" + more_global + domain;
  std::string path = h + "/zarvonews.ini";
  std::ofstream(path) << ini;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  self[n] = 0;
  std::string prog = std::filesystem::path(self).parent_path().string() + "/zarvonews";
  std::string a0 = "zarvonews", a1 = "-ini", a3 = "-test";
  char *args[] = {a0.data(), a1.data(), path.data(), a3.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string out = h + "/server.out";
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = posix_spawn(&s->pid, prog.c_str(), &fa, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) s->pid = -1;
  return rc == 0;
}

// Asks the server to stop through its exit file, kills it after a minute, and removes the home.
inline void stop(server *s) {
  if (s->pid > 0) {
    std::ofstream(s->home + "/zarvonews.exit") << "";
    if (!zn_test::wait_until([&] { return waitpid(s->pid, nullptr, WNOHANG) == s->pid; }, std::chrono::seconds(60))) {
      kill(s->pid, SIGKILL);
      waitpid(s->pid, nullptr, 0);
    }
    s->pid = -1;
  }
  std::filesystem::remove_all(s->home);
}

// Leaves at once on a failure: the server killed, its home kept for a look.
inline int fail(server *s, const std::string &why) {
  fprintf(stderr, "%s (home %s)\n", why.c_str(), s->home.c_str());
  if (s->pid > 0) {
    kill(s->pid, SIGKILL);
    waitpid(s->pid, nullptr, 0);
  }
  return 1;
}

// An NNTP exchange on a new connection: each line sent after the reply to the one before; the
// last reply (read to its line end, or to "\r\n.\r\n" when multi is set).
inline std::string nntp_talk(int port, const std::vector<std::string> &lines, bool multi = false) {
  std::string got;
  int fd = connect_to(port);
  if (fd < 0) return got;
  read_until(fd, &got, "\r\n");
  for (size_t i = 0; i < lines.size(); i++) {
    got.clear();
    const std::string &l = lines[i];
    bool last = i + 1 == lines.size();
    if (send(fd, l.data(), l.size(), MSG_NOSIGNAL) <= 0 || !read_until(fd, &got, "\r\n")) break;
    if (last && multi && got.compare(0, 1, "2") == 0 && !read_until(fd, &got, "\r\n.\r\n")) break;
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
  using clock_type = std::chrono::steady_clock;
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

// The server with the reader's templates and pictures on its web listener; anyone on 127.0.0.1
// reads and posts. Ready when its control key is written and NNTP answers.
struct reader_server : server {
  std::string key;

  bool start(const std::string &extra = "") {
    if (!make_home(this, "web_bench")) return false;
    std::filesystem::copy(std::string(ZN_SOURCE_DIR) + "/data/lumbrin", home + "/lumbrin");
    std::filesystem::copy(std::string(ZN_SOURCE_DIR) + "/data/www", home + "/www");
    if (!web_bench::start(this, "g_lumbrin_port", "info", extra,
                          "vdomain name=\"bench.test\"\n\tusergroup name=notloggedin ip=127.0.0.1 groups=* post=*\n"))
      return false;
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
  void stop() { web_bench::stop(this); }
};

}  // namespace web_bench
