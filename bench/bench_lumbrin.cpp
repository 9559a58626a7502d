// The web reader's group page and feed against the NNTP commands behind them: the built zarvonews
// in a home of its own with a group of 60 articles, N connections (8) each sending one request
// after another. The page (page size 50) and the feed (the default 20, with an excerpt of each
// body) each take a loopback NNTP session of their own; the bench's own NNTP client sends GROUP
// and XOVER of the same page of articles on a new connection each time.
//   bench_lumbrin [seconds] [connections]
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/web_bench_util.h"

namespace {

using clock_type = std::chrono::steady_clock;
using web_bench::connect_to;
using web_bench::fetch;
using web_bench::read_until;
using web_bench::count;
using web_bench::load;
using web_bench::nntp_talk;
using web_bench::result;
const char k_group[] = "bench.lumbrin";

// GROUP and XOVER of the newest page on a new connection, as the reader's link asks them (a page
// of 50 asks from high minus 50 to high).
std::string nntp_over(int port, int high) {
  std::string got;
  int fd = connect_to(port);
  if (fd < 0) return got;
  std::string ask = std::string("GROUP ") + k_group + "\r\n";
  std::string over = "XOVER " + std::to_string(high - 50) + "-" + std::to_string(high) + "\r\n";
  if (read_until(fd, &got, "\r\n") && send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) > 0) {
    got.clear();
    if (read_until(fd, &got, "\r\n") && send(fd, over.data(), over.size(), MSG_NOSIGNAL) > 0) {
      got.clear();
      if (read_until(fd, &got, "\r\n.\r\n")) send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
    }
  }
  close(fd);
  return got;
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 5;
  int connections = argc > 2 ? atoi(argv[2]) : 8;
  web_bench::reader_server srv;
  if (!srv.start()) return 1;
  const int nntp = srv.nntp, web = srv.web;
  auto fail = [&](const std::string &why) { return web_bench::fail(&srv, why); };
  if (!srv.newgroup(k_group)) return fail(std::string("newgroup ") + k_group);
  for (int i = 1; i <= 60; i++) {
    std::string article = "From: bench@bench.test\r\nNewsgroups: " + std::string(k_group) + "\r\nSubject: Topic " +
                          std::to_string(i) + (i % 3 ? "" : " (reply)") + "\r\n\r\nBody of " + std::to_string(i) +
                          ", a line or two of text.\r\n.\r\n";
    std::string posted = nntp_talk(nntp, {"POST\r\n", article});
    if (posted.rfind("240", 0) != 0) return fail("post: " + posted);
  }
  std::string group = nntp_talk(nntp, {std::string("GROUP ") + k_group + "\r\n"});
  int high = 0, n = 0, low = 0;
  if (sscanf(group.c_str(), "211 %d %d %d", &n, &low, &high) != 3 || n < 60) return fail("group: " + group);

  const std::string cookie = "Cookie: lumbrin=00000000000000be_cookie\r\n";
  const std::string page = std::string("GET /lumbrin?cmd=list&group=") + k_group + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + cookie + "\r\n";
  const std::string feed = std::string("GET /rss/") + k_group + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  std::string first;
  zn_test::wait_until([&] { return count(first = fetch(web, page), "<tr class=\"row") == 51; }, std::chrono::seconds(60));
  if (count(first, "<tr class=\"row") != 51) return fail("page: " + first.substr(0, 600));
  std::string rss = fetch(web, feed);
  const int items = count(rss, "<item>");
  if (items < 20) return fail("feed: " + rss.substr(0, 600));
  std::string over = nntp_over(nntp, high);
  if (count(over, "\r\n") != 53) return fail("xover: " + over.substr(0, 600));

  auto page_one = [&] { return count(fetch(web, page), "<tr class=\"row") == 51; };
  auto feed_one = [&] { return count(fetch(web, feed), "<item>") == items; };
  auto over_one = [&] { return count(nntp_over(nntp, high), "\r\n") == 53; };
  load(page_one, connections, 1);  // warm
  result o = load(over_one, connections, seconds);
  result p = load(page_one, connections, seconds);
  result f = load(feed_one, connections, seconds);
  printf("reader bench: %d connections, %.0f s each, page %zu bytes, feed %zu bytes\n", connections, seconds,
         first.size(), rss.size());
  printf("  GROUP+XOVER direct    : %8.0f /s\n", o.rate());
  printf("  group page (size 50)  : %8.0f /s  ratio %.2f (floor 0.30)\n", p.rate(), p.rate() / o.rate());
  printf("  RSS feed, %d items    : %8.0f /s  ratio %.2f (floor 0.20)\n", items, f.rate(), f.rate() / o.rate());
  if (o.short_answers + p.short_answers + f.short_answers)
    printf("  short answers: %ld direct, %ld page, %ld feed\n", o.short_answers, p.short_answers, f.short_answers);
  srv.stop();
  return p.rate() / o.rate() >= 0.3 && f.rate() / o.rate() >= 0.2 ? 0 : 2;
}
