// AUTHINFO logins per second over 16 NNTP connections through 4 ombrixauth helpers, beside the
// bare helper pool's rate in the same run (16 threads, 4 helpers). Every login names another
// user, so the login cache never answers for the helpers.
// Usage: bench_nntp_auth [seconds per case (default 3)]
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/user.h"
#include "news/link/mlink.h"
#include "news/nntp/nntp.h"
#include "news/settings/nini.h"
#include "runtime/emsg.h"
#include "runtime/ex_auth.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"
#include "runtime/vini.h"

namespace {

const int k_users = 20000;  // far more than the login cache holds
const int k_helpers = 4;
const int k_clients = 16;

// Passed to ex_init as both of its callbacks, so whatever the pool reports through them is
// dropped.
int quiet(const char *, ...) { return 0; }

// Takes the folder from /proc/self/exe rather than the working directory, because main has moved
// into a temporary folder by the time the helper program is looked up beside this binary.
std::string program_dir() {
  char exe[PATH_MAX];
  // readlink writes no ending zero, so one byte is held back for the one set below.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return ".";
  exe[n] = 0;
  std::string dir(exe);
  return dir.substr(0, dir.rfind('/'));
}

// The baseline: threads call ex_check directly with no socket between, each starting its next
// login as soon as the last returns. Only accepted logins count.
double pool_rate(double seconds) {
  ex_init(quiet, quiet, k_helpers, (program_dir() + "/ombrixauth").c_str());
  std::atomic<long long> ok{0};
  std::atomic<int> next{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  auto t0 = std::chrono::steady_clock::now();
  for (int t = 0; t < k_clients; ++t)
    pool.emplace_back([&] {
      char reply[1000];
      while (!stop.load(std::memory_order_relaxed)) {
        // One counter shared by all threads hands out the users in turn and wraps at the end of
        // the list: 20003 gives user3 with pw3, as written to users.dat.
        int i = next++ % k_users;
        std::string user = std::string("user") + std::to_string(i), password = std::string("pw") + std::to_string(i);
        if (ex_check(user.c_str(), password.c_str(), reply, sizeof reply, nullptr)) ok++;
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto &t : pool) t.join();
  // Read after the joins, so logins still running when stop was set add both their count and their
  // time.
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ex_stop();
  ex_shutdown();
  return ok.load() / took;
}

// One line from a blocking socket.
bool read_line(int fd, std::string &buf, std::string *line) {
  // Bytes after the line feed stay in buf for the next call, so each connection needs its own buf.
  // The line keeps its '\r'; a closed or failed socket gives false.
  for (;;) {
    size_t lf = buf.find('\n');
    if (lf != std::string::npos) {
      *line = buf.substr(0, lf);
      buf.erase(0, lf + 1);
      return true;
    }
    char tmp[4096];
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, (size_t)n);
  }
}

// Server and clients both run in this process: accepted connections get a thread in news_link,
// while client threads log in over loopback.
double nntp_rate(double seconds, int users_offset) {
  user_setex(1, 0);
  ex_init(quiet, quiet, k_helpers, (program_dir() + "/ombrixauth").c_str());
  tcp_channel *listener = nullptr;
  int port = 0;
  if (!tcp_listen(&listener, 0, "127.0.0.1", 1) || !tcp_getmyport(listener, &port)) return 0;
  std::vector<std::thread> sessions;
  // Ends by itself after k_clients connections. Only this thread adds to sessions, so it must be
  // joined before that vector is walked.
  std::thread acceptor([&] {
    for (int i = 0; i < k_clients; i++) {
      tcp_channel *ch = nullptr;
      if (!tcp_accept(listener, &ch)) return;
      mlink *m = nullptr;
      mlink_new(&m);
      m->link = ch;
      sessions.emplace_back([m] { news_link(m); });
    }
  });
  std::atomic<long long> ok{0}, refused{0};
  // With main's offset of 10000 the first login here is user10000, not user0 where the pool run
  // began.
  std::atomic<int> next{users_offset};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  auto t0 = std::chrono::steady_clock::now();
  for (int t = 0; t < k_clients; ++t)
    clients.emplace_back([&] {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons((uint16_t)port);
      inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
      if (connect(fd, (sockaddr *)&sa, sizeof sa) != 0) return;
      std::string buf, line;
      // The greeting must be taken first, or each later reply would be matched to the wrong
      // command.
      read_line(fd, buf, &line);
      while (!stop.load(std::memory_order_relaxed)) {
        int i = next++ % k_users;
        std::string cmd = std::string("AUTHINFO USER user") + std::to_string(i) + "\r\n";
        send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL);
        // The reply to USER is read only to keep step; the one to PASS decides the count.
        if (!read_line(fd, buf, &line)) break;
        cmd = std::string("AUTHINFO PASS pw") + std::to_string(i) + "\r\n";
        send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL);
        if (!read_line(fd, buf, &line)) break;
        (line.rfind("281", 0) == 0 ? ok : refused)++;
      }
      send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
      read_line(fd, buf, &line);
      close(fd);
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto &t : clients) t.join();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  acceptor.join();
  for (auto &t : sessions) t.join();
  tcp_free(&listener);
  ex_stop();
  ex_shutdown();
  if (refused.load()) printf("  (%lld logins refused)\n", refused.load());
  return ok.load() / took;
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 3.0;
  if (seconds <= 0) seconds = 3.0;
  char tmpl[] = "/tmp/bench_nntp_auth_XXXXXX";
  // The relative file names below, and the final removal, depend on this folder being the working
  // directory.
  if (!mkdtemp(tmpl) || chdir(tmpl) != 0) return 1;
  mutex_init();
  emsg_set_level("error");
  emsg_set_log_path((std::string(tmpl) + "/news.log").c_str());
  FILE *f = fopen("users.dat", "w");
  for (int i = 0; i < k_users; ++i) fprintf(f, "user%d:pw%d:1:2:3:news\n", i, i);
  fclose(f);
  FILE *ini = fopen("zarvonews.ini", "w");
  fprintf(ini, "global_settings\nvdomain address=127.0.0.1 name=bench.test\naccess_groups *\n");
  fclose(ini);
  vini_init("zarvonews.ini", emsg);
  nini_register();
  nini_set_apply_hooks(nullptr);
  nini_apply();

  double pool = pool_rate(seconds);
  printf("helper pool, %d helpers, %d threads       %10.0f logins/s\n", k_helpers, k_clients, pool);
  double nntp = nntp_rate(seconds, k_users / 2);
  printf("AUTHINFO, %d helpers, %d connections      %10.0f logins/s  (%.2fx the pool)\n", k_helpers, k_clients, nntp,
         pool > 0 ? nntp / pool : 0);
  fflush(stdout);

  nini_domains_clear();
  vini_done();
  // The log lies in the temporary folder, so it is let go before the folder is removed.
  emsg_set_log_path("");
  emsg_close_all();
  std::error_code ec;
  // With ec passed, a failed removal is ignored instead of throwing.
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
