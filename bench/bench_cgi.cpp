// A trivial CGI program asked through the server's admin listener against the same program
// spawned in a loop by this process (pipes, posix_spawn, output read to its end, reaped): the
// built zarvonews beside this program, in a home of its own; N clients or spawners (4) each
// doing one after another.
//   bench_cgi [seconds] [clients]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using clock_type = std::chrono::steady_clock;

const char k_program[] = "#!/bin/sh\nprintf 'Content-type: text/plain\\r\\n\\r\\nhello\\n'\n";

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  bind(fd, (sockaddr *)&a, sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, (sockaddr *)&a, &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::string fetch(int port, const std::string &request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  std::string got;
  if (connect(fd, (sockaddr *)&a, sizeof a) == 0 && send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
    char buf[8192];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
  }
  close(fd);
  return got;
}

// The program with its input and output on pipes, its output read to the end, then reaped.
std::string spawn_once(const std::string &program) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  char *argv[] = {(char *)"trivial", nullptr};
  char *env[] = {(char *)"PATH=/usr/bin:/bin", (char *)"REQUEST_METHOD=GET", nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, env);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  close(in[1]);
  std::string got;
  char buf[1000];
  for (ssize_t n; rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
  close(out[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  return got;
}

template <typename F>
double rate(int clients, double seconds, F once) {
  std::atomic<long> done{0}, bad{0};
  auto t0 = clock_type::now();
  auto end = t0 + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; i++)
    threads.emplace_back([&] {
      while (clock_type::now() < end) {
        if (once().find("hello\n") == std::string::npos) bad++;
        done++;
      }
    });
  for (auto &t : threads) t.join();
  if (bad) fprintf(stderr, "warning: %ld answers without the program's output\n", bad.load());
  return done / std::chrono::duration<double>(clock_type::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 5;
  int clients = argc > 2 ? atoi(argv[2]) : 4;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;
  std::string prog = std::filesystem::path(self).parent_path().string() + "/zarvonews";
  char tmpl[] = "/tmp/bench_cgi_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string home = tmpl;
  std::filesystem::create_directories(home + "/scripts");
  std::string program = home + "/scripts/trivial";
  std::ofstream(program) << k_program;
  chmod(program.c_str(), 0755);
  int nntp = free_port(), admin = free_port();
  std::ofstream(home + "/zarvonews.ini")
      << "global_settings\n\tg_home \"" << home << "\"\n\tg_work_path \"" << home << "/work\"\n\tg_index_path \""
      << home << "/idx\"\n\tg_history_path \"" << home << "/hist\"\n\tg_spool path=\"" << home
      << "/spool\" mb=1000\n\tg_nntp_port \"127.0.0.1:" << nntp << "\"\n\tg_manager_port \"127.0.0.1:" << admin
      << "\"\n\tg_nntp_secure_port \"disabled\"\n\tg_manager_secure_port \"disabled\"\n\tg_lumbrin_port "
         "\"disabled\"\n\tg_lumbrin_secure_port \"disabled\"\n\tg_hide_port \"disabled\"\n\tg_log_level \"error\"\n"
         "vdomain name=\"localhost\"\n";
  std::string ini = home + "/zarvonews.ini";
  std::vector<char *> args = {(char *)"zarvonews", (char *)"-ini", ini.data(), (char *)"-test", nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string out = home + "/server.out";
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, args.data(), environ) != 0) return 1;
  std::string request = "GET /scripts/trivial HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  std::string got;
  for (int i = 0; i < 600 && got.find("hello\n") == std::string::npos; i++) {
    usleep(100000);
    got = fetch(admin, request);
  }
  if (got.find("hello\n") == std::string::npos) {
    fprintf(stderr, "no answer from the program:\n%s\n", got.substr(0, 400).c_str());
    kill(pid, SIGKILL);
    return 1;
  }
  rate(clients, 1, [&] { return fetch(admin, request); });  // warm
  double server = rate(clients, seconds, [&] { return fetch(admin, request); });
  double direct = rate(clients, seconds, [&] { return spawn_once(program); });
  printf("trivial CGI (/bin/sh), %d clients, %.0f s each\n", clients, seconds);
  printf("  through the server : %8.0f requests/s\n", server);
  printf("  spawned in a loop  : %8.0f runs/s\n", direct);
  printf("  ratio server/spawn : %8.2f\n", server / direct);
  std::ofstream(home + "/zarvonews.exit") << "";
  for (int i = 0; i < 600 && waitpid(pid, nullptr, WNOHANG) != pid; i++) usleep(100000);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, WNOHANG);
  std::filesystem::remove_all(home);
  return 0;
}
