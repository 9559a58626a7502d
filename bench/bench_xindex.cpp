// Index network load program: three built servers in folders of their own, a master M, a server
// S that reports every stored article to M, and a server N with no master. bench_nntp_feed
// streams 2 KB articles over 4 connections into S and N (the S/N rate is printed; every article
// S stores waits for one exchange with M), then this program times lookups and reports at M.
//
//   bench_xindex [folder] [-s seconds] [-n lookups]
//
// The servers are the zarvonews next to this program; the folder is removed at the end unless
// it was given.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/zn_test.h"
#include "bench/bench_store.h"
#include "bench/nntp_bench_util.h"

// Runs the three servers as child processes and drives them over loopback, with a node holding the
// home, port and pid of each. A home is filled by a forked child, then start() writes the
// settings, spawns the server and waits for its ready message, and stop() ends it. The master has
// to be up first, because the reporting server's settings contain its port. After the feed program
// has run, pipelined() sends reports to the master and then lookups for the same ids, so the order
// of those two steps decides what the lookups can find.
extern char **environ;

namespace {

using steady = std::chrono::steady_clock;

using nntp_bench::line_reader;
using nntp_bench::program_dir;
using nntp_bench::send_all;

using zn_test::free_port;

// True only if the close succeeds too, since buffered text may reach the disk, and fail to, only
// at fclose.
bool write_text(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  return fclose(f) == 0 && ok;
}

// A pid of -1 means not started, which lets stop() be called on any node, even after a failed
// start-up.
struct node {
  std::string name, home;
  int port = 0;
  pid_t pid = -1;
};

// A home with the group the articles go to, made in a child so that every home starts alike.
bool make_home(const std::string &home) {
  // The result of mkdir is ignored, so a home that already exists is accepted.
  mkdir(home.c_str(), 0700);
  pid_t pid = fork();
  if (pid == 0) {
    int gid = -1;
    bool ok = bench_store::up(home, 100000) && group_create("bench.feed", 0, &gid, "bench") == 1;
    group_save();
    hist_close();
    db_close();
    // _exit leaves without running the exit handlers or flushing the stdio buffers inherited from
    // the parent, which would otherwise print pending text twice.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Returns true once the server's output shows its start message, false if it cannot be spawned,
// exits early or stays silent for 60 seconds. The extra text must be whole setting lines, as it is
// placed between the global settings and the vdomain line.
bool start(node &n, const std::string &extra) {
  n.port = free_port();
  const std::string &h = n.home;
  std::string ini = h + "/server.ini";
  write_text(ini, "global_settings\n\tg_home \"" + h + "\"\n\tg_work_path \"" + h + "/work\"\n\tg_history_path \"" + h +
                      "/hist\"\n\tg_index_path \"" + h + "/idx\"\n\tg_spool path=\"" + h + "/spool\" mb=1000000\n" +
                      "\tg_nntp_port \"127.0.0.1:" + std::to_string(n.port) + "\"\n\tg_nntp_secure_port \"disabled\"\n" +
                      "\tg_manager_port \"disabled\"\n\tg_manager_secure_port \"disabled\"\n\tg_lumbrin_port \"disabled\"\n" +
                      "\tg_lumbrin_secure_port \"disabled\"\n\tg_hide_port \"disabled\"\n\tg_access_feed \"127.0.0.1\"\n" +
                      extra + "vdomain name=\"localhost\"\n\tusergroup name=notloggedin ip=127.0.0.1 groups=* post=*\n");
  std::string prog = program_dir() + "/zarvonews", out = h + "/server.out";
  std::vector<std::string> args{prog, "-ini", ini, "-test"};
  std::vector<char *> argv;
  // The pointers lead into the strings of args, so args must not change until the spawn is done.
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added: descriptor 1 must already be the output file
  // when 2 is made a copy of it.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = posix_spawn(&n.pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  for (auto end = steady::now() + std::chrono::seconds(60); steady::now() < end;) {
    if (nntp_bench::read_file(out).find("news run starting") != std::string::npos) return true;
    if (waitpid(n.pid, nullptr, WNOHANG) == n.pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Asks for a shutdown by creating the exit file in the server's home, waits up to 60 seconds for
// the process to end, then kills and reaps it. The guard matters because kill() with -1 would
// signal every process this user may signal.
void stop(node &n) {
  if (n.pid <= 0) return;
  write_text(n.home + "/zarvonews.exit", "");
  for (auto end = steady::now() + std::chrono::seconds(60); steady::now() < end;) {
    if (waitpid(n.pid, nullptr, WNOHANG) == n.pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(n.pid, SIGKILL);
  waitpid(n.pid, nullptr, 0);
}

// Rereads the whole log every 50 ms until the text appears; with seconds at 0 it returns false
// without looking.
bool log_has(const node &n, const char *text, int seconds) {
  for (auto end = steady::now() + std::chrono::seconds(seconds); steady::now() < end;) {
    if (nntp_bench::read_file(n.home + "/news.log").find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Logs in at the master and sends count commands made by make, window at a time; the commands
// answered a second.
template <typename Make>
double pipelined(int port, long long count, int window, Make make, long long *hits) {
  // The greeting and the login answer, which runs to a lone dot, must be read before the clock
  // starts, or their lines would be counted as answers to commands.
  int fd = nntp_bench::connect_to(port);
  line_reader r(fd);
  std::string line;
  r.next(&line);
  send_all(fd, "xindex login bench bench-pw\r\n");
  while (r.next(&line) && line != ".") {
  }
  auto began = steady::now();
  long long sent = 0, got = 0;
  while (got < count) {
    std::string burst;
    while (sent < count && sent - got < window) burst += make(sent++);
    if (!burst.empty() && !send_all(fd, burst)) break;
    if (!r.next(&line)) break;
    got++;
    if (hits && line.compare(0, 4, "200 ") == 0) (*hits)++;
  }
  double secs = std::chrono::duration<double>(steady::now() - began).count();
  send_all(fd, "QUIT\r\n");
  close(fd);
  // Uses the answers received, not count, so a connection that breaks early still gives the rate
  // it reached.
  return (double)got / secs;
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = 5;
  long long lookups = 20000;
  std::string given;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-s" && i + 1 < argc) seconds = atof(argv[++i]);
    else if (a == "-n" && i + 1 < argc) lookups = atoll(argv[++i]);
    else given = a;
  }
  // The folder helper gets an argument list of its own, with just the program name and the folder
  // if one was given, so it never sees the options.
  char *fake[] = {argv[0], given.empty() ? nullptr : given.data(), nullptr};
  std::string base = bench_store::folder(given.empty() ? 1 : 2, fake, "bench_xindex");
  if (base.empty()) return 1;
  node m{"master", base + "/m"}, s{"reporting", base + "/s"}, n{"alone", base + "/n"};
  // The chain stops at the first failure and its order matters: the user file is there before the
  // master starts, start(m) sets the port used in the reporting server's settings, and the feed
  // waits until that server has logged its connection.
  bool ok = make_home(m.home) && make_home(s.home) && make_home(n.home) &&
            write_text(m.home + "/index_users.dat", "bench|bench-pw|\n") && start(m, "") &&
            start(s, "\tg_index_servers \"127.0.0.1:" + std::to_string(m.port) +
                         "\"\n\tg_index_server true\n\tg_index_username \"bench\"\n\tg_index_password \"bench-pw\"\n") &&
            start(n, "") && log_has(s, "xindex: Successfully connected to master", 60);
  if (!ok) {
    fprintf(stderr, "bench_xindex: the servers did not come up (see %s)\n", base.c_str());
    stop(s), stop(n), stop(m);
    return 1;
  }
  printf("master on %d, reporting server on %d, server alone on %d; streaming into both:\n", m.port, s.port, n.port);
  // The feed program writes to the same stdout, so without this flush the heading could come out
  // after its results when output goes to a file.
  fflush(stdout);
  std::string feed = program_dir() + "/bench_nntp_feed";
  std::string secs = std::to_string(seconds);
  std::string sa = "reporting=" + std::to_string(s.port) + ":" + std::to_string(s.pid);
  std::string na = "alone=" + std::to_string(n.port) + ":" + std::to_string(n.pid);
  std::vector<std::string> args{feed, "-m", "stream", "-c", "4", "-z", "2000", "-s", secs, "-r", "1", sa, na};
  std::vector<char *> fargv;
  for (std::string &a : args) fargv.push_back(a.data());
  fargv.push_back(nullptr);
  pid_t fp = -1;
  if (posix_spawn(&fp, feed.c_str(), nullptr, nullptr, fargv.data(), environ) == 0) waitpid(fp, nullptr, 0);

  long long found = 0;
  std::string host = "bench" + std::to_string(getpid()) + ".test";
  // Stores the ids lk0 to lk(lookups - 1) that both lookup runs below ask for.
  double report = pipelined(m.port, lookups, 64, [&](long long i) {
    return "xindex wegotit <lk" + std::to_string(i) + "@bench> " + host + " " + std::to_string(i % 100) + "\r\n";
  }, nullptr);
  double one = pipelined(m.port, lookups, 64, [&](long long i) {
    // Multiplying by a prime scatters the order: with 20,000 lookups the ids run 0, 7919, 15838,
    // 3757. Each id is asked for once unless lookups is a multiple of 7919.
    return "xindex lookup <lk" + std::to_string((i * 7919) % lookups) + "@bench>\r\n";
  }, &found);
  std::vector<std::thread> ts;
  std::vector<double> rates(4);
  for (int c = 0; c < 4; c++)
    ts.emplace_back([&, c] {
      // Each connection does a quarter of the lookups, shifted by c so that the four ask for
      // different ids at the same step: for i = 1 and 20,000 lookups they take 4729 to 4732. Each
      // thread writes only its own element of rates, so no lock is needed.
      rates[c] = pipelined(m.port, lookups / 4, 64, [&](long long i) {
        return "xindex lookup <lk" + std::to_string((i * 104729 + c) % lookups) + "@bench>\r\n";
      }, nullptr);
    });
  for (std::thread &t : ts) t.join();
  printf("master: %.0f reports/s, %.0f lookups/s on 1 connection (%lld of %lld found), %.0f lookups/s on 4\n", report,
         one, found, lookups, rates[0] + rates[1] + rates[2] + rates[3]);
  // The reporting server goes first, while its master is still there to answer it.
  stop(s);
  stop(n);
  stop(m);
  if (given.empty()) {
    std::string rm = "rm -rf '" + base + "'";
    if (system(rm.c_str()) != 0) fprintf(stderr, "bench_xindex: could not remove %s\n", base.c_str());
  }
  return 0;
}
