// The global settings page of the web administration against the same bytes served as a static
// file by the same server: the built zarvonews in a home of its own, an admin account, N
// connections (16) each sending one request after another (HTTP/1.0, a connection a request).
//   bench_web_admin [seconds] [connections]
#include <stdio.h>
#include <stdlib.h>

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
using web_bench::body_of;
using web_bench::fetch;

// Totals of one load run. Bytes count whole responses, headers included, and seconds is the
// measured time, not the time asked for.
struct result {
  long requests = 0;
  long long bytes = 0;
  double seconds = 0;
};

// Each thread sends its next request once the last is answered. The deadline is checked only
// between requests, so one begun just before it still finishes and counts; the clock is read after
// the joins to cover it.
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
        // A short or empty answer still counts as a request, so the warning below tells that the
        // rate includes such answers.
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
  web_bench::server srv;
  if (!web_bench::make_home(&srv, "bench_web_admin")) return 1;
  const std::string &home = srv.home;
  std::filesystem::copy(std::string(ZN_SOURCE_DIR) + "/data/web", home + "/web", std::filesystem::copy_options::recursive);
  // The www folder must exist before the page is saved into it, as an ofstream creates no folders.
  std::filesystem::create_directories(home + "/www");
  web_bench::write_admin(home);
  if (!web_bench::start(&srv, "g_manager_port", "info", "", "vdomain name=\"localhost\"\n")) return 1;
  const int admin = srv.web;
  std::string page_request =
      "GET /cgi/admin.cgi?cmd=global HTTP/1.0\r\nHost: 127.0.0.1\r\n" + std::string(web_bench::k_admin_auth) + "\r\n";
  std::string page;
  // The lambda keeps the latest answer in page, so the check below can show what the server last
  // said if the wait runs out.
  zn_test::wait_until([&] { return (page = fetch(admin, page_request)).find("</html>") != std::string::npos; },
                      std::chrono::seconds(60));
  std::string body = body_of(page);
  if (body.find("</html>") == std::string::npos) return web_bench::fail(&srv, "no global page:\n" + page.substr(0, 400));
  std::ofstream(home + "/www/global_copy.htm", std::ios::binary) << body;
  std::string file_request = "GET /global_copy.htm HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  // The page counts as short below half its saved length, the unchanging file below its full
  // length: for a body of 40,000 bytes the floors are 20,000 and 40,000.
  load(admin, page_request, body.size() / 2, connections, 1);  // warm
  result p = load(admin, page_request, body.size() / 2, connections, seconds);
  result f = load(admin, file_request, body.size(), connections, seconds);
  double prate = p.requests / p.seconds, frate = f.requests / f.seconds;
  printf("global page: %zu bytes, %d connections, %.0f s each\n", body.size(), connections, seconds);
  printf("  page with credentials : %8.0f requests/s  %7.1f MB/s\n", prate, p.bytes / p.seconds / 1e6);
  printf("  same bytes as a file  : %8.0f requests/s  %7.1f MB/s\n", frate, f.bytes / f.seconds / 1e6);
  // At 2,000 pages and 8,000 files a second this prints 0.25.
  printf("  ratio page/file       : %8.2f\n", prate / frate);
  web_bench::stop(&srv);
  return 0;
}
