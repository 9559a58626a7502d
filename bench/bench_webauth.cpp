// The admin sign-in under a password-guessing flood: p99 of a right sign-in (a "$pbkdf2$"
// account) alone, then while 8 threads send wrong passwords from 2,000 loopback addresses.
//   bench_webauth [signins]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/webio.h"
#include "runtime/emsg.h"
#include "runtime/ld_sha.h"
#include "runtime/mutex.h"
#include "runtime/pwhash.h"
#include "tests/common/webio_test_server.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Base64 makes 4 characters of every 3 bytes, so out has room for 297 bytes of user:password (396
// characters) and a terminator; longer credentials need a larger buffer.
std::string basic(const std::string &user, const std::string &password) {
  std::string plain = user + ":" + password;
  char out[400];
  b64_encode((const unsigned char *)plain.data(), (int)plain.size(), out, sizeof out);
  return out;
}

// One request from the given source address; the status code, 0 when it failed.
int ask(int port, const char *from, const std::string &credentials) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port is still zero here, so bind fixes only the source address and the kernel picks the
  // port. The same structure is then refilled with the destination.
  if (from) {
    inet_aton(from, &sa.sin_addr);
    if (bind(fd, (sockaddr *)&sa, sizeof sa) != 0) {
      close(fd);
      return 0;
    }
  }
  sa.sin_port = htons((unsigned short)port);
  inet_aton("127.0.0.1", &sa.sin_addr);
  if (connect(fd, (sockaddr *)&sa, sizeof sa) != 0) {
    close(fd);
    return 0;
  }
  std::string request = "GET /admin HTTP/1.0\r\nAuthorization: Basic " + credentials + "\r\n\r\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  // The request is HTTP/1.0 without keep-alive, so the answer ends when the server closes the
  // connection.
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, (size_t)n);
  close(fd);
  // In "HTTP/1.0 200 OK" the code starts at offset 9, and a longer answer than 12 bytes is sure to
  // hold its three digits.
  return got.size() > 12 ? atoi(got.c_str() + 9) : 0;
}

// Takes a copy, so the caller's order survives the sort. With 100 samples the index is 99, the
// slowest one; with 1,000 it is 990. An empty list gives 0.
double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, (size_t)(v.size() * 0.99))];
}

// Signs in one after another, a new connection each time. A refused or failed attempt is reported
// but its time stays in the list.
std::vector<double> signins(int port, int count) {
  std::vector<double> ms;
  std::string right = basic("admin", "right password");
  for (int i = 0; i < count; i++) {
    auto t0 = clock_type::now();
    int code = ask(port, nullptr, right);
    ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
    if (code != 200) fprintf(stderr, "sign-in answered %d\n", code);
  }
  return ms;
}

}  // namespace

int main(int argc, char **argv) {
  int count = argc > 1 ? atoi(argv[1]) : 100;
  mutex_init();
  char dir[] = "/tmp/bench_webauth_XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) return 1;
  emsg_set_level("error");
  emsg_set_log_path((std::string(dir) + "/news.log").c_str());
  char code[PWHASH_SIZE];
  pwhash_make("right password", code, sizeof code);
  // The relative name puts the account file in the temporary folder, so this has to follow the
  // chdir above.
  FILE *f = fopen("admin.dat", "w");
  fprintf(f, "admin:%s\n", code);
  fclose(f);
  webio_test::Server server;
  server.set_route([](web_context *w, const std::string &path) {
    if (path != "/admin") return false;
    if (web_authorised(w)) {
      web_http_header(w, "text/plain");
      web_printf(w, "signed in\n");
    } else {
      web_auth_page(w, "zarvonews", 1);
    }
    return true;
  });
  // Warm-up: these five times are dropped.
  signins(server.port(), 5);
  std::vector<double> alone = signins(server.port(), count);

  std::atomic<bool> stop{false};
  std::atomic<long> wrong{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 8; t++) {
    flood.emplace_back([&, t] {
      // Starting at t and stepping by 8 gives every thread its own numbers, so no wrong password
      // repeats: thread 3 takes 3, 11, 19.
      for (long i = t; !stop.load(); i += 8) {
        int a = (int)(i % 2000);
        char from[40];
        snprintf(from, sizeof from, "127.1.%d.%d", a / 250, a % 250 + 1);
        ask(server.port(), from, basic("admin", "wrong" + std::to_string(i)));
        wrong++;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the flood is under way
  std::vector<double> loaded = signins(server.port(), count);
  stop = true;
  // The flood threads use server, stop and wrong by reference, so they must end before main
  // returns; the joins also make the count below final.
  for (std::thread &t : flood) t.join();
  double a = p99(alone), l = p99(loaded);
  printf("right sign-ins: %d each; p99 alone %.1f ms, p99 under the flood %.1f ms (%.2fx); %ld wrong guesses sent\n",
         count, a, l, a > 0 ? l / a : 0, wrong.load());
  std::string cleanup = std::string("rm -rf ") + dir;
  if (system(cleanup.c_str()) != 0) return 1;
  return 0;
}
