// Runs the built zarvonews program in a test's home folder and watches it.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/zn_test.h"

extern char **environ;

namespace zn_news_test {

// Listeners of a test server: NNTP on an ephemeral loopback port, the other services off.
inline std::string test_ports() {
  return "\tg_nntp_port \"127.0.0.1:0\"\n"
         "\tg_nntp_secure_port \"disabled\"\n"
         "\tg_manager_port \"disabled\"\n"
         "\tg_manager_secure_port \"disabled\"\n"
         "\tg_lumbrin_port \"disabled\"\n"
         "\tg_lumbrin_secure_port \"disabled\"\n"
         "\tg_hide_port \"disabled\"\n";
}

// The settings a start needs; extra lines go into the global section.
inline std::string ini_text(const std::string &home, const std::string &extra = "") {
  return "global_settings\n"
         "\tg_home \"" + home + "\"\n"
         "\tg_work_path \"" + home + "/work\"\n"
         "\tg_index_path \"" + home + "/idx\"\n" +
         test_ports() + extra +
         "vdomain name=\"localhost\"\n"
         "\tusergroup name=notloggedin ip=127.0.0.1 groups=* post=*\n";
}

inline std::string write_ini(const zn_test::TempDir &dir, const std::string &extra = "") {
  std::string path = dir.file("zarvonews.ini");
  zn_test::write_file(path, ini_text(dir.path(), extra));
  return path;
}

// Starts prog (a path, or a name looked up in PATH) with argv and envp, standard input from
// /dev/null and standard output and error into out_file. True with *pid set when it started.
inline bool spawn_to_file(const std::string &prog, char *const *argv, char *const *envp, const std::string &out_file,
                          pid_t *pid) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = prog.find('/') == std::string::npos ? posix_spawnp(pid, prog.c_str(), &fa, nullptr, argv, envp)
                                               : posix_spawn(pid, prog.c_str(), &fa, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0;
}

// Runs a program to its end (killed after the deadline); its exit code, -1 when it did not end.
inline int run_program(std::vector<std::string> args, const std::string &out_file, int seconds = 60) {
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (!spawn_to_file(argv[0], argv.data(), environ, out_file, &pid)) return -1;
  int status = 0;
  bool ended = zn_test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(seconds));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A started zarvonews; its standard output and error go to out.
struct Server {
  pid_t pid = -1;
  std::string out;
  int status = 0;
  bool ended = false;
  // A program that runs zarvonews (its path follows these words), such as setpriv; none when empty.
  std::vector<std::string> wrapper;

  // Starts the program with args (after the program name) in the current folder; env entries
  // ("NAME=value") are added to the test's environment, replacing the same names.
  bool start(const std::vector<std::string> &args, const std::string &out_file,
             const std::vector<std::string> &env = {}) {
    out = out_file;
    std::string prog = zn_test::built_program("zarvonews");
    std::vector<std::string> store{"zarvonews"};
    if (!wrapper.empty()) {
      store = wrapper;
      store.push_back(prog);
      prog = wrapper[0];
    }
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store(env);
    for (char **e = environ; *e; ++e) {
      std::string entry(*e);
      bool replaced = false;
      for (const std::string &mine : env)
        if (mine.compare(0, mine.find('=') + 1, entry, 0, entry.find('=') + 1) == 0) replaced = true;
      if (!replaced) env_store.push_back(entry);
    }
    std::vector<char *> envp;
    for (auto &e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    ended = false;
    return spawn_to_file(prog, argv.data(), envp.data(), out_file, &pid);
  }

  // True once the program has ended within the deadline; status holds its wait status.
  bool wait_end(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    if (ended) return true;
    return zn_test::wait_until([&] { return poll_end(); }, deadline);
  }

  // Sends sig to the running program; never to anything else.
  bool signal(int sig) { return pid > 0 && !ended && kill(pid, sig) == 0; }

  // True once the program has ended; does not wait.
  bool poll_end() {
    if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = true;
    return ended;
  }

  bool exited_with(int code) const { return ended && WIFEXITED(status) && WEXITSTATUS(status) == code; }
  bool killed_by(int sig) const { return ended && WIFSIGNALED(status) && WTERMSIG(status) == sig; }
  std::string output() const { return zn_test::read_file(out); }

  // A program left running by a failed test is not left behind.
  ~Server() {
    if (pid > 0 && !ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
};

// Sockets process pid holds open now (from /proc).
inline int sockets_of(pid_t pid) {
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  int n = 0;
  if (DIR *d = opendir(fd_dir.c_str())) {
    while (dirent *e = readdir(d)) {
      char target[256];
      ssize_t len = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      n += len > 8 && strncmp(target, "socket:[", 8) == 0;
    }
    closedir(d);
  }
  return n;
}

// Threads of process pid now (from /proc), 0 when it is gone.
inline int threads_of(pid_t pid) {
  std::string status = zn_test::read_file("/proc/" + std::to_string(pid) + "/status");
  size_t t = status.find("\nThreads:\t");
  return t == std::string::npos ? 0 : atoi(status.c_str() + t + 10);
}

// The TCP port on which process pid listens on 127.0.0.1 (from /proc), 0 when none.
inline int listening_port(pid_t pid) {
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  std::vector<std::string> inodes;
  if (DIR *d = opendir(fd_dir.c_str())) {
    while (dirent *e = readdir(d)) {
      char target[256];
      ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = 0;
      std::string t(target);
      if (t.rfind("socket:[", 0) == 0) inodes.push_back(t.substr(8, t.size() - 9));
    }
    closedir(d);
  }
  std::istringstream table(zn_test::read_file("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    row >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (state != "0A" || local.rfind("0100007F:", 0) != 0) continue;  // listening on 127.0.0.1
    for (const std::string &mine : inodes)
      if (mine == inode) return (int)strtol(local.c_str() + 9, nullptr, 16);
  }
  return 0;
}

// Starts s with the settings in ini (output into out_file) and waits until it listens and its
// run has begun. Its NNTP port; 0 when it did not come up.
inline int start_listening(Server &s, const std::string &ini, const std::string &out_file) {
  if (!s.start({"-ini", ini, "-test"}, out_file)) return 0;
  int port = 0;
  bool up = zn_test::wait_until(
      [&] {
        if (s.poll_end()) return true;
        port = listening_port(s.pid);
        return port > 0 && s.output().find("news run starting\n") != std::string::npos;
      },
      std::chrono::seconds(60));
  return up && !s.ended ? port : 0;
}

// A built server in a home of its own: the second instance beside the one a test drives (its
// history host, its replication host). Stopped through its exit file.
class Instance {
 public:
  Instance() : home_(false) {}
  ~Instance() { stop(); }
  // extra lines go into the global section. True once it listens; port holds its NNTP port.
  bool start(const std::string &extra = "") {
    std::string own = "\tg_history_path \"" + home_.file("hist") + "\"\n\tg_spool path=\"" + home_.file("spool") +
                      "\" mb=1000\n";
    port = start_listening(server_, write_ini(home_, own + extra), home_.file("server.out"));
    return port > 0;
  }
  bool stop() {
    if (server_.pid <= 0 || server_.ended) return true;
    zn_test::write_file(home_.file("zarvonews.exit"), "");
    if (server_.wait_end(std::chrono::seconds(60))) return true;
    server_.signal(SIGKILL);
    return false;
  }
  std::string output() const { return server_.output(); }
  std::string log() const { return zn_test::read_file(home_.file("news.log")); }
  int port = 0;

 private:
  zn_test::TempDir home_;
  Server server_;
};

// Runs the program to its end; the Server holds the outcome.
inline void run(Server &s, const std::vector<std::string> &args, const std::string &out_file,
                const std::vector<std::string> &env = {}) {
  if (s.start(args, out_file, env)) s.wait_end();
}

}  // namespace zn_news_test
