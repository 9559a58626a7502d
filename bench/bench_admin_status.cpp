// The status report under load: the ARTICLE rate of one reader with and without the status page
// fetched every 100 ms, and the time of one status page with 10 and with 1,000 idle sessions.
// The built zarvonews in a home of its own.
//   bench_admin_status [seconds]
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/web_bench_util.h"

namespace {

using clock_type = std::chrono::steady_clock;
using web_bench::connect_to;
using web_bench::fetch;
using web_bench::read_until;

// Empties the reply first, so the marker and the status code are looked for in this command's
// answer alone. A short send counts as a failure, and MSG_NOSIGNAL turns a closed connection into
// an error return instead of a SIGPIPE that would end the bench.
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
  // The first number, the article count, is skipped: "211 200 1 200 bench.status" gives low = 1.
  // If the line does not match, low stays 0.
  sscanf(r.c_str(), "211 %*d %d", &low);
  long done = 0;
  auto t0 = clock_type::now();
  auto end = t0 + std::chrono::duration<double>(seconds);
  while (clock_type::now() < end) {
    // Walks the group in a circle, which relies on consecutive article numbers: with low 1 and
    // count 200, done = 199 asks for article 200 and done = 200 for article 1 again.
    std::string line = "ARTICLE " + std::to_string(low + done % count) + "\r\n";
    if (!talk(fd, line, &r, "\r\n")) break;
    // Only a 220 answer is followed by an article, so the status line is judged first; waiting for
    // the dot line after an error would hang. The article must be read to its end, or its rest
    // would be taken for the answer to the next command.
    if (r.compare(0, 3, "220") == 0 && !read_until(fd, &r, "\r\n.\r\n")) break;
    if (r.compare(0, 3, "220") != 0) {
      fprintf(stderr, "ARTICLE answered %s", r.c_str());
      break;
    }
    done++;
  }
  close(fd);
  // Divides by the time really spent, since the last article may end after the deadline and a
  // break may come before it.
  return done / std::chrono::duration<double>(clock_type::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 5;
  web_bench::server srv;
  if (!web_bench::make_home(&srv, "bench_admin_status")) return 1;
  const std::string &home = srv.home;
  std::filesystem::copy(std::string(ZN_SOURCE_DIR) + "/data/web", home + "/web", std::filesystem::copy_options::recursive);
  web_bench::write_admin(home);
  // The limit of 5000 sessions has to stay above the 1,000 idle connections opened further down.
  if (!web_bench::start(&srv, "g_manager_port", "error", "\tg_news_max_sessions 5000\n",
                        "vdomain name=\"localhost\"\n\tusergroup name=notloggedin ip=127.0.0.1 groups=* post=*\n"))
    return 1;
  const int nntp = srv.nntp, admin = srv.web;
  std::string status_request =
      "GET /cgi/admin.cgi?cmd=status HTTP/1.0\r\nHost: 127.0.0.1\r\n" + std::string(web_bench::k_admin_auth) + "\r\n";
  std::string page;
  // The server needs time to come up, so the page is asked for until it holds the expected text.
  // The last answer stays in page, to be shown if the wait runs out.
  zn_test::wait_until([&] { return (page = fetch(admin, status_request)).find("Platform Linux") != std::string::npos; },
                      std::chrono::seconds(60));
  if (page.find("Platform Linux") == std::string::npos) return web_bench::fail(&srv, "no status page:\n" + page.substr(0, 400));
  std::string key;
  std::getline(std::ifstream(home + "/tarnil.key"), key);
  const int count = 200;
  {
    int fd = connect_to(nntp);
    std::string r;
    read_until(fd, &r, "\r\n");
    talk(fd, "TARNIL " + key + " newgroup bench.status\r\n", &r, ".\r\n");
    for (int i = 0; i < count; i++) {
      // POST is a two-step exchange: the server's go-ahead is read before the article is sent. The
      // replies are not checked here; a refused article shows up as a wrong count in the wait
      // below.
      talk(fd, "POST\r\n", &r, "\r\n");
      std::string body(2000, 'x');
      talk(fd, "From: b@x.test\r\nNewsgroups: bench.status\r\nSubject: article " + std::to_string(i) + "\r\n\r\n" +
                   body + "\r\n.\r\n", &r, "\r\n");
    }
    close(fd);
  }
  // Every post stored and indexed before the reader starts.
  zn_test::wait_until(
      [&] {
        // Each try asks on a new connection and passes only when the group holds exactly 200
        // articles. The space after the count in the compared prefix keeps a longer number such as
        // 2000 from matching.
        int fd = connect_to(nntp);
        std::string r;
        bool all = fd >= 0 && read_until(fd, &r, "\r\n") && talk(fd, "GROUP bench.status\r\n", &r, "\r\n") &&
                   r.rfind("211 " + std::to_string(count) + " ", 0) == 0;
        if (fd >= 0) close(fd);
        return all;
      },
      std::chrono::seconds(60));
  article_rate(nntp, count, 1);  // warm
  double plain = article_rate(nntp, count, seconds);
  std::atomic<bool> stop{false};
  std::atomic<long> pages{0};
  std::thread poller([&] {
    while (!stop) {
      // The next start is set before the fetch, so pages begin 100 ms apart however long one
      // takes; a 30 ms page is followed by a 70 ms sleep. After a page slower than 100 ms the next
      // one starts at once.
      auto next = clock_type::now() + std::chrono::milliseconds(100);
      // Only complete status pages count, so the printed number shows whether the reader really
      // ran beside that load.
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

  // Mean of 20 fetches one after another, each including the request and the transfer of the page.
  auto status_ms = [&] {
    const int rounds = 20;
    auto t0 = clock_type::now();
    for (int i = 0; i < rounds; i++) fetch(admin, status_request);
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count() / rounds;
  };
  std::vector<int> idle;
  // Opens connections up to a total of want, so the second call adds 990 to the ten already open.
  // A failed connect ends the filling early, which is why the later output prints idle.size() and
  // not 1000.
  auto open_idle = [&](int want) {
    while ((int)idle.size() < want) {
      int fd = connect_to(nntp);
      if (fd < 0) break;
      std::string r;
      // The greeting is awaited so that the server has taken up each session before the timing
      // starts.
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
  web_bench::stop(&srv);
  return 0;
}
