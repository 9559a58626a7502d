// The status report under load: the ARTICLE rate of one reader with and without the status page
// fetched every 100 ms, and the time of one status page with 10 and with 1,000 idle sessions.
// The built zarvonews in a home of its own.
//   bench_admin_status [seconds]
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


int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until text ends with the marker.
bool read_until(int fd, std::string *got, const char *marker) {
  char buf[65536];
  size_t n = strlen(marker);
  while (got->size() < n || got->compare(got->size() - n, n, marker) != 0) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) return false;
    got->append(buf, (size_t)r);
  }
  return true;
}

bool talk(int fd, const std::string &line, std::string *reply, const char *marker) {
  reply->clear();
  return send(fd, line.data(), line.size(), MSG_NOSIGNAL) == (ssize_t)line.size() && read_until(fd, reply, marker);
}

double article_rate(int nntp, int count, double seconds) {
  int fd = connect_to(nntp);
  std::string r;
  read_until(fd, &r, "\r\n");
  talk(fd, "GROUP bench.status\r\n", &r, "\r\n");
  // "211 count low high group"
  int low = 0;
  sscanf(r.c_str(), "211 %*d %d", &low);
  long done = 0;
  auto t0 = clock_type::now();
  auto end = t0 + std::chrono::duration<double>(seconds);
  while (clock_type::now() < end) {
    std::string line = "ARTICLE " + std::to_string(low + done % count) + "\r\n";
    if (!talk(fd, line, &r, "\r\n")) break;
    if (r.compare(0, 3, "220") == 0 && !read_until(fd, &r, "\r\n.\r\n")) break;
    if (r.compare(0, 3, "220") != 0) {
      fprintf(stderr, "ARTICLE answered %s", r.c_str());
      break;
    }
    done++;
  }
  close(fd);
  return done / std::chrono::duration<double>(clock_type::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 5;
  char tmpl[] = "/tmp/bench_admin_status_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string home = tmpl;
  std::filesystem::copy(std::string(ZN_SOURCE_DIR) + "/data/web", home + "/web", std::filesystem::copy_options::recursive);
  char stored[200];
  ssha_make("bench-pass", stored, (int)sizeof stored);
  std::ofstream(home + "/admin.dat") << "admin:{ssha}" << stored << "\n";
  int nntp = free_port(), admin = free_port();
  std::ofstream(home + "/zarvonews.ini")
      << "global_settings\n\tg_home \"" << home << "\"\n\tg_work_path \"" << home << "/work\"\n\tg_index_path \""
      << home << "/idx\"\n\tg_history_path \"" << home << "/hist\"\n\tg_spool path=\"" << home
      << "/spool\" mb=1000\n\tg_nntp_port \"127.0.0.1:" << nntp << "\"\n\tg_manager_port \"127.0.0.1:" << admin
      << "\"\n\tg_nntp_secure_port \"disabled\"\n\tg_manager_secure_port \"disabled\"\n\tg_lumbrin_port "
         "\"disabled\"\n\tg_lumbrin_secure_port \"disabled\"\n\tg_hide_port \"disabled\"\n\tg_log_level \"error\"\n"
         "\tg_news_max_sessions 5000\n"
         "vdomain name=\"localhost\"\n\tusergroup name=notloggedin ip=127.0.0.1 groups=* post=*\n";
  std::string prog = std::string(ZN_BINARY_DIR) + "/zarvonews", ini = home + "/zarvonews.ini";
  std::vector<char *> args = {(char *)"zarvonews", (char *)"-ini", ini.data(), (char *)"-test", nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string out = home + "/server.out";
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, args.data(), environ) != 0) return 1;
  std::string status_request = "GET /cgi/admin.cgi?cmd=status HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                               "Authorization: Basic YWRtaW46YmVuY2gtcGFzcw==\r\n\r\n";
  std::string page;
  for (int i = 0; i < 600 && page.find("Platform Linux") == std::string::npos; i++) {
    usleep(100000);
    page = fetch(admin, status_request);
  }
  if (page.find("Platform Linux") == std::string::npos) {
    fprintf(stderr, "no status page:\n%s\n", page.substr(0, 400).c_str());
    kill(pid, SIGKILL);
    return 1;
  }
  std::string key;
  std::getline(std::ifstream(home + "/tarnil.key"), key);
  const int count = 200;
  {
    int fd = connect_to(nntp);
    std::string r;
    read_until(fd, &r, "\r\n");
    talk(fd, "TARNIL " + key + " newgroup bench.status\r\n", &r, ".\r\n");
    for (int i = 0; i < count; i++) {
      talk(fd, "POST\r\n", &r, "\r\n");
      std::string body(2000, 'x');
      talk(fd, "From: b@x.test\r\nNewsgroups: bench.status\r\nSubject: article " + std::to_string(i) + "\r\n\r\n" +
                   body + "\r\n.\r\n", &r, "\r\n");
    }
    close(fd);
  }
  usleep(500000);
  article_rate(nntp, count, 1);  // warm
  double plain = article_rate(nntp, count, seconds);
  std::atomic<bool> stop{false};
  std::atomic<long> pages{0};
  std::thread poller([&] {
    while (!stop) {
      auto next = clock_type::now() + std::chrono::milliseconds(100);
      if (fetch(admin, status_request).find("Platform Linux") != std::string::npos) pages++;
      std::this_thread::sleep_until(next);
    }
  });
  double polled = article_rate(nntp, count, seconds);
  stop = true;
  poller.join();
  printf("ARTICLE rate, one reader, %.0f s each\n", seconds);
  printf("  without the status page     : %8.0f articles/s\n", plain);
  printf("  status page every 100 ms    : %8.0f articles/s (%ld pages)\n", polled, pages.load());
  printf("  ratio                       : %8.2f (goal >= 0.9)\n", polled / plain);

  auto status_ms = [&] {
    const int rounds = 20;
    auto t0 = clock_type::now();
    for (int i = 0; i < rounds; i++) fetch(admin, status_request);
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count() / rounds;
  };
  std::vector<int> idle;
  auto open_idle = [&](int want) {
    while ((int)idle.size() < want) {
      int fd = connect_to(nntp);
      if (fd < 0) break;
      std::string r;
      read_until(fd, &r, "\r\n");
      idle.push_back(fd);
    }
  };
  open_idle(10);
  double ten = status_ms();
  open_idle(1000);
  double thousand = status_ms();
  printf("status page time\n");
  printf("  with %4zu idle sessions   : %8.2f ms\n", (size_t)10, ten);
  printf("  with %4zu idle sessions   : %8.2f ms\n", idle.size(), thousand);
  printf("  ratio                       : %8.2f (goal <= 10)\n", thousand / ten);
  for (int fd : idle) close(fd);
  std::ofstream(home + "/zarvonews.exit") << "";
  for (int i = 0; i < 600 && waitpid(pid, nullptr, WNOHANG) != pid; i++) usleep(100000);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, WNOHANG);
  std::filesystem::remove_all(home);
  return 0;
}
