// The process-wide exit flag ends long waits of the socket channel within about a second. The
// flag is never cleared, so this file holds one test.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "runtime/lib_clock.h"
#include "runtime/tcplib.h"
#include "tests/support/zn_test.h"
#include "tests/runtime/tcplib_test_util.h"

using tcp_test::Pair;

namespace {

// Bytes waiting unread on a socket: the writer has begun (its channel's counters are its own).
int queued_at(int sock) {
  int n = 0;
  return ioctl(sock, FIONREAD, &n) == 0 ? n : 0;
}

// The thread sleeps: here, in the wait it was started for.
bool sleeping(const std::atomic<int> &tid) { return zn_test::thread_sleeping(tid.load()); }

TEST(TcpExit, LongWaitsEndSoonAfterTheFlag) {
  zn_test::TempDir dir;
  tcp_init(tcp_test::capture_log);
  Pair line_pair, body_pair, write_pair;

  std::atomic<int> line_result{-1};
  std::atomic<long long> line_end{0};
  std::atomic<int> line_tid{0}, body_tid{0}, write_tid{0};
  std::thread line_reader([&] {
    line_tid = (int)gettid();
    char buf[100];
    line_result = tcp_read_line(line_pair.server, buf, sizeof buf);  // default 540 s
    line_end = lib_ms_clock();
  });

  std::atomic<int> body_null{-1};
  std::atomic<long long> body_end{0};
  ASSERT_TRUE(body_pair.send("part of a body\r\n"));
  std::thread body_reader([&] {
    body_tid = (int)gettid();
    int len, end, nul, first = 1;
    char *piece;
    do {
      piece = tcp_read_dot_chunk(body_pair.server, &len, &end, &nul, 600, first);
      first = 0;
    } while (piece && !end);
    body_null = piece == nullptr;
    body_end = lib_ms_clock();
  });

  std::atomic<int> written{-1};
  std::atomic<long long> write_end{0};
  const std::string big(40 * 1000 * 1000, 'w');
  std::thread writer([&] {
    write_tid = (int)gettid();
    written = tcp_write_timed(write_pair.server, big.data(), (int)big.size(), 600000);
    write_end = lib_ms_clock();
  });

  // Let every wait get going, then ask for the stop.
  ASSERT_TRUE(zn_test::wait_until([&] {
    return queued_at(write_pair.client) > 0 && sleeping(line_tid) && sleeping(body_tid) && sleeping(write_tid);
  }));
  EXPECT_EQ(0, line_end.load() + body_end.load() + write_end.load());  // nobody gave up before the flag
  long long stop = lib_ms_clock();
  tcp_set_exit();
  line_reader.join();
  body_reader.join();
  writer.join();

  EXPECT_EQ(0, line_result.load());
  EXPECT_LT(line_end - stop, 2500);
  EXPECT_TRUE(tcp_isopen(line_pair.server));  // ended, not closed

  EXPECT_EQ(1, body_null.load());
  EXPECT_LT(body_end - stop, 2500);
  EXPECT_TRUE(tcp_isopen(body_pair.server));

  EXPECT_GT(written.load(), 0);
  EXPECT_LT(written.load(), (int)big.size());
  EXPECT_LT(write_end - stop, 2500);
  EXPECT_EQ(0, strncmp(write_pair.server->reason, "write_timed4 ", 13)) << write_pair.server->reason;
  EXPECT_TRUE(tcp_isopen(write_pair.server));

  // A connect wait ends as well.
  tcp_channel *ch = nullptr;
  TCP_NEW(&ch);
  long long t0 = lib_ms_clock();
  EXPECT_EQ(0, tcp_wait_open(ch, 600000));
  EXPECT_LT(lib_ms_clock() - t0, 2500);
  tcp_free(&ch);
}

}  // namespace
