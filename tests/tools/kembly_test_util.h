// The built kembly driven as a user drives it (in a folder of its own, by its own name or through
// its tarnil and upload links), against this server and INN 2.7 started per test on loopback.
#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/news/inn_feed_test_util.h"
#include "tests/news/news_server_util.h"
#include "tests/news/nntp_test_util.h"
#include "tests/support/zn_test.h"

extern char **environ;

namespace kembly_test {

// The program under one of its names: "kembly", or its links "tarnil" and "upload".
inline std::string program(const std::string &name = "kembly") { return zn_test::built_program(name); }

// A kembly process started in folder dir, its output (stdout and stderr) in a file there.
class Proc {
 public:
  ~Proc() { stop(); }
  // env entries ("NAME=value") are added to the test's environment.
  bool start(const std::string &dir, const std::string &prog, const std::vector<std::string> &args,
             const std::vector<std::string> &env = {}, const std::string &out_name = "kembly.out") {
    out_ = dir + "/" + out_name;
    std::vector<std::string> store{prog};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store(env);
    for (char **e = environ; *e; ++e) env_store.push_back(*e);
    std::vector<char *> envp;
    for (std::string &e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ended_ = false;
    return rc == 0;
  }
  bool poll_end() {
    if (!ended_ && pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return ended_;
  }
  bool wait_end(std::chrono::milliseconds deadline = std::chrono::seconds(120)) {
    return zn_test::wait_until([&] { return poll_end(); }, deadline);
  }
  // Ends the process by its id (it may run for ever: a blackhole, a watch).
  void stop() {
    if (pid_ > 0 && !poll_end()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      ended_ = true;
    }
  }
  // Waits until the output holds text (or the process ended); true when it does.
  bool wait_output(const std::string &text, std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    bool found = zn_test::wait_until(
        [&] { return output().find(text) != std::string::npos || poll_end(); }, deadline);
    return found && output().find(text) != std::string::npos;
  }
  std::string output() const { return zn_test::read_file(out_); }
  int exit_code() const { return ended_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  bool killed_by(int sig) const { return ended_ && WIFSIGNALED(status_) && WTERMSIG(status_) == sig; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
  std::string out_;
};

struct Result {
  int status = -1;  // exit code, -1 when it did not end or was killed
  std::string out;
};

// Runs the program to its end in folder dir.
inline Result run(const std::string &dir, const std::vector<std::string> &args, const std::string &prog = program(),
                  const std::vector<std::string> &env = {}, std::chrono::milliseconds deadline = std::chrono::seconds(120)) {
  Proc p;
  Result r;
  if (!p.start(dir, prog, args, env)) return r;
  if (!p.wait_end(deadline)) {
    p.stop();
    r.out = p.output() + "<did not end>";
    return r;
  }
  r.status = p.exit_code();
  r.out = p.output();
  return r;
}

inline int count_of(const std::string &text, const std::string &part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
  return n;
}

inline std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A server under test: this one or INN, with the groups asked for, reached at address().
class Peer {
 public:
  virtual ~Peer() = default;
  virtual bool start(const std::vector<std::string> &groups) = 0;
  // Where kembly reads and feeds ("127.0.0.1:port").
  virtual std::string address() const = 0;
  virtual std::string feed_address() const { return address(); }
  // Removes an article by its Message-ID as an administrator would.
  virtual bool remove(const std::string &mid) = 0;
  virtual std::string name() const = 0;
  virtual std::string log() const = 0;
};

// This server in a throw-away home; its groups made by running testmake.cmd's lines through the
// tarnil link with the key the server wrote.
class Ours : public Peer {
 public:
  Ours() : home_(false) {}
  ~Ours() override {
    if (server_.pid > 0 && !server_.poll_end()) {
      zn_test::write_file(home_.file("zarvonews.exit"), "");
      if (!server_.wait_end(std::chrono::seconds(30))) server_.signal(SIGKILL);
    }
  }
  bool start(const std::vector<std::string> &groups) override {
    std::string ini = zn_news_test::write_ini(
        home_, "\tg_spool path=\"" + home_.file("spool") + "\" mb=1000\n\tg_access_feed \"127.0.0.1\"\n");
    port_ = zn_news_test::start_listening(server_, ini, home_.file("server.out"));
    if (port_ <= 0) return false;
    for (const std::string &g : groups)
      if (!control({"newgroup", g, "y"}).ok) return false;
    return true;
  }
  struct control_result {
    bool ok = false;
    std::string out;
  };
  // One control command through the tarnil link, its key from the home's file.
  control_result control(const std::vector<std::string> &words) {
    std::vector<std::string> args{"-host", address()};
    args.insert(args.end(), words.begin(), words.end());
    Result r = run(home_.path(), args, program("tarnil"), {"TARNIL_KEY_FILE=" + home_.file("tarnil.key")});
    last_control_ = r.out;
    return {r.status == 0 && r.out.find("500 ") == std::string::npos, r.out};
  }
  std::string address() const override { return "127.0.0.1:" + std::to_string(port_); }
  bool remove(const std::string &mid) override {
    control_result r = control({"killitem", mid});
    return r.ok && r.out.find("+OK Item ") != std::string::npos;
  }
  std::string name() const override { return "ours"; }
  std::string log() const override {
    return server_.output() + zn_test::read_file(home_.file("news.log")) + "\nlast control: " + last_control_;
  }
  const zn_test::TempDir &home() const { return home_; }
  int port() const { return port_; }

 private:
  zn_test::TempDir home_;
  zn_news_test::Server server_;
  int port_ = 0;
  std::string last_control_;
};

// INN 2.7: innd takes the feeds on its port; kembly sends no MODE READER, so the reading tests
// go to an nnrpd of its own (-D) on another port.
class Inn : public Peer {
 public:
  ~Inn() override {
    if (nnrpd_ > 0) {
      kill(nnrpd_, SIGKILL);
      waitpid(nnrpd_, nullptr, 0);
    }
  }
  bool start(const std::vector<std::string> &groups) override {
    inn_.newsfeeds_more = newsfeeds_more;
    if (!inn_.start(groups)) return false;
    // Readers from 127.0.0.1 too, for the nnrpd below (innd takes 127.0.0.1 as its feeding peer).
    zn_test::write_file(inn_.root() + "/etc/readers.conf",
                        "auth \"local\" { hosts: \"127.0.0.1, 127.0.0.2\" default: \"<local>\" }\n"
                        "access \"local\" { users: \"<local>\" newsgroups: \"*\" access: RPA }\n");
    reader_port_ = zn_test::free_port();
    std::vector<std::string> args{"/usr/lib/news/bin/nnrpd", "-D", "-f", "-b", "127.0.0.1", "-p",
                                  std::to_string(reader_port_)};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env{"INNCONF=" + inn_.root() + "/etc/inn.conf", "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (!zn_news_test::spawn_to_file(args[0], argv.data(), envp.data(), inn_.root() + "/nnrpd.out", &nnrpd_))
      return false;
    return zn_test::wait_until(
        [&] {
          nntp_test::Client c;
          return c.connect_to("127.0.0.1", reader_port_) && c.line_or_empty().compare(0, 4, "200 ") == 0;
        },
        std::chrono::seconds(30));
  }
  std::string address() const override { return "127.0.0.1:" + std::to_string(reader_port_); }
  std::string feed_address() const override { return "127.0.0.1:" + std::to_string(inn_.port()); }
  bool remove(const std::string &mid) override { return ctlinnd({"cancel", mid}); }
  bool ctlinnd(const std::vector<std::string> &words) {
    std::vector<std::string> args{"setpriv", "--reuid=news", "--regid=news", "--init-groups", "env",
                                  "INNCONF=" + inn_.root() + "/etc/inn.conf", "/usr/lib/news/bin/ctlinnd", "-s"};
    args.insert(args.end(), words.begin(), words.end());
    return zn_news_test::run_program(args, inn_.root() + "/ctlinnd.out") == 0;
  }
  std::string name() const override { return "inn"; }
  std::string log() const override { return inn_.log() + zn_test::read_file(inn_.root() + "/nnrpd.out"); }
  const std::string &root() const { return inn_.root(); }
  std::string newsfeeds_more;

 private:
  zn_inn_test::Inn inn_;
  int reader_port_ = 0;
  pid_t nnrpd_ = -1;
};

inline bool inn_usable() { return zn_inn_test::inn_usable() && access("/usr/lib/news/bin/nnrpd", X_OK) == 0; }

}  // namespace kembly_test
