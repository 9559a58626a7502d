// A trivial CGI program asked through the server's admin listener against the same program
// spawned in a loop by this process (pipes, posix_spawn, output read to its end, reaped): the
// built zarvonews beside this program, in a home of its own; N clients or spawners (4) each
// doing one after another.
//   bench_cgi [seconds] [clients]
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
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

#include "bench/web_bench_util.h"

namespace {

using clock_type = std::chrono::steady_clock;
using web_bench::fetch;

const char k_program[] = "#!/bin/sh\nprintf 'Content-type: text/plain\\r\\n\\r\\nhello\\n'\n";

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
  web_bench::server srv;
  if (!web_bench::make_home(&srv, "bench_cgi")) return 1;
  const std::string &home = srv.home;
  std::filesystem::create_directories(home + "/scripts");
  std::string program = home + "/scripts/trivial";
  std::ofstream(program) << k_program;
  chmod(program.c_str(), 0755);
  if (!web_bench::start(&srv, "g_manager_port", "error", "", "vdomain name=\"localhost\"\n")) return 1;
  const int admin = srv.web;
  std::string request = "GET /scripts/trivial HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  std::string got;
  zn_test::wait_until([&] { return (got = fetch(admin, request)).find("hello\n") != std::string::npos; },
                      std::chrono::seconds(60));
  if (got.find("hello\n") == std::string::npos) return web_bench::fail(&srv, "no answer from the program:\n" + got.substr(0, 400));
  rate(clients, 1, [&] { return fetch(admin, request); });  // warm
  double server = rate(clients, seconds, [&] { return fetch(admin, request); });
  double direct = rate(clients, seconds, [&] { return spawn_once(program); });
  printf("trivial CGI (/bin/sh), %d clients, %.0f s each\n", clients, seconds);
  printf("  through the server : %8.0f requests/s\n", server);
  printf("  spawned in a loop  : %8.0f runs/s\n", direct);
  printf("  ratio server/spawn : %8.2f\n", server / direct);
  web_bench::stop(&srv);
  return 0;
}
