// The global settings page of the web administration against the same bytes served as a static
// file by the same server: the built zarvonews in a home of its own, an admin account, N
// connections (16) each sending one request after another (HTTP/1.0, a connection a request).
//   bench_web_admin [seconds] [connections]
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/ld_sha.h"

extern char **environ;

namespace {

using clock_type = std::chrono::steady_clock;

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

// One request on a new connection; the whole answer ("" when the connection failed).
std::string fetch(int port, const std::string &request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  std::string got;
  if (connect(fd, (sockaddr *)&a, sizeof a) == 0 && send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
  }
  close(fd);
  return got;
}

std::string body_of(const std::string &answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

struct result {
  long requests = 0;
  long long bytes = 0;
  double seconds = 0;
};

result load(int port, const std::string &request, size_t expect, int connections, double seconds) {
  std::atomic<long> requests{0};
  std::atomic<long long> bytes{0};
  std::atomic<long> short_answers{0};
  auto t0 = clock_type::now();
  auto end = t0 + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; i++)
    threads.emplace_back([&] {
      while (clock_type::now() < end) {
        std::string got = fetch(port, request);
        if (body_of(got).size() < expect) short_answers++;
        requests++;
        bytes += (long long)got.size();
      }
    });
  for (auto &t : threads) t.join();
  result r;
  r.requests = requests;
  r.bytes = bytes;
  r.seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
  if (short_answers) fprintf(stderr, "warning: %ld short answers\n", short_answers.load());
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 5;
  int connections = argc > 2 ? atoi(argv[2]) : 16;
  char tmpl[] = "/tmp/bench_web_admin_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string home = tmpl;
  std::filesystem::copy(std::string(ZN_SOURCE_DIR) + "/data/web", home + "/web", std::filesystem::copy_options::recursive);
  std::filesystem::create_directories(home + "/www");
  // The salted SHA-1 form: the strong form's deliberate cost would be all that is measured.
  char stored[200];
  ssha_make("bench-pass", stored, (int)sizeof stored);
  std::ofstream(home + "/admin.dat") << "admin:{ssha}" << stored << "\n";
  int nntp = free_port(), admin = free_port();
  std::ofstream(home + "/zarvonews.ini")
      << "global_settings\n\tg_home \"" << home << "\"\n\tg_work_path \"" << home << "/work\"\n\tg_index_path \""
      << home << "/idx\"\n\tg_history_path \"" << home << "/hist\"\n\tg_spool path=\"" << home
      << "/spool\" mb=1000\n\tg_nntp_port \"127.0.0.1:" << nntp << "\"\n\tg_manager_port \"127.0.0.1:" << admin
      << "\"\n\tg_nntp_secure_port \"disabled\"\n\tg_manager_secure_port \"disabled\"\n\tg_lumbrin_port "
         "\"disabled\"\n\tg_lumbrin_secure_port \"disabled\"\n\tg_hide_port \"disabled\"\n\tg_log_level \"info\"\n"
         "vdomain name=\"localhost\"\n";
  std::string prog = std::string(ZN_BINARY_DIR) + "/zarvonews", ini = home + "/zarvonews.ini";
  std::vector<char *> args = {(char *)"zarvonews", (char *)"-ini", ini.data(), (char *)"-test", nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string out = home + "/server.out";
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, args.data(), environ) != 0) return 1;
  std::string auth = "Authorization: Basic YWRtaW46YmVuY2gtcGFzcw==\r\n";  // admin:bench-pass
  std::string page_request = "GET /cgi/admin.cgi?cmd=global HTTP/1.0\r\nHost: 127.0.0.1\r\n" + auth + "\r\n";
  std::string page;
  for (int i = 0; i < 600 && page.find("</html>") == std::string::npos; i++) {
    usleep(100000);
    page = fetch(admin, page_request);
  }
  std::string body = body_of(page);
  if (body.find("</html>") == std::string::npos) {
    fprintf(stderr, "no global page:\n%s\n", page.substr(0, 400).c_str());
    kill(pid, SIGKILL);
    return 1;
  }
  std::ofstream(home + "/www/global_copy.htm", std::ios::binary) << body;
  std::string file_request = "GET /global_copy.htm HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  load(admin, page_request, body.size() / 2, connections, 1);  // warm
  result p = load(admin, page_request, body.size() / 2, connections, seconds);
  result f = load(admin, file_request, body.size(), connections, seconds);
  double prate = p.requests / p.seconds, frate = f.requests / f.seconds;
  printf("global page: %zu bytes, %d connections, %.0f s each\n", body.size(), connections, seconds);
  printf("  page with credentials : %8.0f requests/s  %7.1f MB/s\n", prate, p.bytes / p.seconds / 1e6);
  printf("  same bytes as a file  : %8.0f requests/s  %7.1f MB/s\n", frate, f.bytes / f.seconds / 1e6);
  printf("  ratio page/file       : %8.2f\n", prate / frate);
  std::ofstream(home + "/zarvonews.exit") << "";
  for (int i = 0; i < 600 && waitpid(pid, nullptr, WNOHANG) != pid; i++) usleep(100000);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, WNOHANG);
  std::filesystem::remove_all(home);
  return 0;
}
