// Logins per second through a pool of ombrixauth helpers, from many client threads at once.
// Usage: bench_ex_auth [seconds per case (default 3)]
#include <limits.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runtime/decode.h"
#include "runtime/emsg.h"
#include "runtime/ex_auth.h"

namespace {

// Handed to ex_init for both of its message callbacks, so that printing does not slow the logins.
int quiet(const char *, ...) { return 0; }

// Finds the helper program through the running executable, because main has changed to a temporary
// folder by then. readlink writes no terminating zero, hence the byte kept free for it.
std::string program_dir() {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return ".";
  exe[n] = 0;
  std::string dir(exe);
  return dir.substr(0, dir.rfind('/'));
}

std::string strong_form(const std::string &password, int iterations) {
  unsigned char salt[16], hash[32];
  // One fixed salt serves all users; the work of a check depends on the iterations, not on the
  // salt's value.
  for (int i = 0; i < 16; ++i) salt[i] = (unsigned char)(i * 7 + 1);
  PKCS5_PBKDF2_HMAC(password.c_str(), (int)password.size(), salt, sizeof salt, iterations,
                    EVP_sha256(), sizeof hash, hash);
  char s[64], h[64];
  decode_base64_encode((const char *)salt, s, sizeof salt + 1);
  decode_base64_encode((const char *)hash, h, sizeof hash + 1);
  return "$pbkdf2$" + std::to_string(iterations) + "$" + s + "$" + h;
}

// count users; the stored password of each user comes from form(i).
template <typename Form>
void write_users(int count, Form form) {
  // A relative name, so main must enter its temporary folder first. Mode "w" replaces the users of
  // the previous case.
  FILE *f = fopen("users.dat", "w");
  for (int i = 0; i < count; ++i)
    fprintf(f, "user%d:%s:1:2:3:news,readers\n", i, form(i).c_str());
  fclose(f);
}

double run(const char *name, int helpers, int threads, double seconds, int users) {
  ex_init(quiet, quiet, helpers, (program_dir() + "/ombrixauth").c_str());
  std::atomic<long long> ok{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  // The clock starts after ex_init has returned, which leaves that call out of the rate.
  auto t0 = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      char reply[1000];
      // The threads share out the users by stride: with 16 threads, thread 3 logs in users 3, 19,
      // 35 and so on. With 16 users as well, each thread stays with one user.
      for (int i = t; !stop.load(std::memory_order_relaxed); i += threads) {
        std::string user = "user" + std::to_string(i % users);
        std::string password = "pw" + std::to_string(i % users);
        if (ex_check(user.c_str(), password.c_str(), reply, sizeof reply, nullptr)) ok++;
        else failed++;
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto &t : pool) t.join();
  // Taken after the joins, so logins still under way at the stop count with their time. Failed
  // ones are shown but left out of the rate.
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ex_stop();
  ex_shutdown();
  double rate = (double)ok.load() / took;
  printf("%-34s helpers=%d threads=%d  %10.0f logins/s  (%lld ok, %lld failed, %.2f s)\n", name,
         helpers, threads, rate, ok.load(), failed.load(), took);
  fflush(stdout);
  return rate;
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 3.0;
  // atof gives 0 for text that is no number, so such an argument falls back to 3 seconds.
  if (seconds <= 0) seconds = 3.0;
  emsg_set_level("error");
  // Must be a writable array, since mkdtemp puts the real name in place of the X's.
  char tmpl[] = "/tmp/bench_ex_auth_XXXXXX";
  if (!mkdtemp(tmpl) || chdir(tmpl) != 0) return 1;

  write_users(1000, [](int i) { return "pw" + std::to_string(i); });
  run("plain stored passwords", 4, 16, seconds, 1000);
  run("plain, one helper", 1, 16, seconds, 1000);
  run("plain, one client thread", 4, 1, seconds, 1000);
  // Only 16 users, because making each stored form costs 100,000 iterations before the case can
  // start. The file is rewritten after the previous run has shut its helpers down.
  write_users(16, [](int i) { return strong_form("pw" + std::to_string(i), 100000); });
  run("pbkdf2, 100000 iterations", 4, 16, seconds, 16);

  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
