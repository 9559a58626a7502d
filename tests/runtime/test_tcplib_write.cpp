// Writes of the socket channel: formatted and timed writes, the output buffer with its flush to
// slow and stalled readers, the write hook and the byte counters.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/lib_clock.h"
#include "runtime/tcplib.h"
#include "tests/support/zn_test.h"
#include "tests/runtime/tcplib_test_util.h"

using tcp_test::Pair;

namespace {

// Drives a real channel joined to a plain client socket and compares what leaves the channel with
// what was handed to it. Bytes go straight to the socket, or wait in the output buffer until a
// flush, or end in a write hook; the byte counter moves only once bytes have really left. Large
// transfers need the client read on a second thread, as the socket alone cannot hold them, and
// that thread is joined before its result is compared. The stall tests leave the client unread on
// purpose and rely on the channel's write timeout.
class TcpWrite : public ::testing::Test {
 protected:
  void SetUp() override { tcp_init(tcp_test::capture_log); }
  // The fixture is built anew for each test, and this member before SetUp runs, so tcp_init finds
  // the folder already made.
  zn_test::TempDir dir_;
};

// The letters step by 7 and shift by one more every 251 bytes, so a lost, repeated or swapped
// block shows up in a comparison. Bytes 0, 1 and 2 are A, H and O; byte 251 is Q, where the plain
// step of 7 would give P.
std::string pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++) s[i] = (char)('A' + (i * 7 + i / 251) % 26);
  return s;
}

// Reads everything until the peer closes or n bytes came, a little at a time.
std::string slow_read(int fd, size_t n, int chunk, int pause_ms) {
  std::string out;
  std::vector<char> buf((size_t)chunk);
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    // Ten seconds without data ends the read, so a broken writer gives a short result and not a
    // hanging test.
    if (poll(&p, 1, 10000) <= 0) break;
    ssize_t r = recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    out.append(buf.data(), (size_t)r);
    if (pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  return out;
}

TEST_F(TcpWrite, PrintfCutsAt3999) {
  Pair p;
  std::string big(5000, 'z');
  EXPECT_EQ(1, tcp_printf(p.server, "%s", big.c_str()));
  // Asks for more than the 3999 bytes expected, so that a cut made too late would show.
  EXPECT_EQ(std::string(3999, 'z'), tcp_test::recv_some(p.client, 5000, 500));
  EXPECT_EQ(1, tcp_printf(p.server, "%s", ""));  // nothing to write
  EXPECT_EQ(3999, p.server->bytes_out);
  EXPECT_EQ(1, tcp_printf2(p.server, "%d\r\n", 7));
  EXPECT_EQ("7\r\n", tcp_test::recv_some(p.client, 3, 2000));
}

TEST_F(TcpWrite, WritesWithoutSocket) {
  tcp_channel *ch = nullptr;
  TCP_NEW(&ch);
  EXPECT_EQ(0, tcp_write(ch, "x", 1));
  EXPECT_EQ(0, tcp_printf(ch, "x"));
  EXPECT_EQ(0, tcp_write_timed(ch, "x", 1, 100));
  EXPECT_EQ(-1, ch->last_error);
  // A null channel gives -1, unlike the 0 of a channel that has no socket.
  EXPECT_EQ(-1, tcp_write_wait(nullptr, "x", 1));
  tcp_free(&ch);
}

TEST_F(TcpWrite, WriteLoopsUntilAllIsSent) {
  Pair p;
  const std::string data = pattern(20 * 1000 * 1000);
  std::string got;
  std::thread reader([&] { got = slow_read(p.client, data.size(), 65536, 0); });
  EXPECT_EQ((int)data.size(), tcp_write(p.server, data.data(), (int)data.size()));
  reader.join();
  // A plain comparison keeps a failure from printing megabytes of text.
  EXPECT_TRUE(got == data);
  EXPECT_EQ((long long)data.size(), p.server->bytes_out);
}

TEST_F(TcpWrite, FlushOfALargeBufferToASlowReader) {
  Pair p;
  const std::string data = pattern(4 * 1000 * 1000);
  EXPECT_EQ(1, tcp_set_buffered(p.server, 1));
  for (size_t off = 0; off < data.size(); off += 1000)
    ASSERT_EQ(1000, tcp_write(p.server, data.data() + off, 1000));
  // All 4000 writes reported their full 1000 bytes, though nothing has reached the socket yet.
  EXPECT_EQ((int)data.size(), tcp_outbuf_len(p.server));
  EXPECT_EQ(0, p.server->bytes_out);
  std::string got;
  std::thread reader([&] { got = slow_read(p.client, data.size(), 32768, 1); });
  EXPECT_EQ(1, tcp_flush(p.server));
  reader.join();
  EXPECT_TRUE(got == data);
  EXPECT_EQ(0, tcp_outbuf_len(p.server));
  EXPECT_EQ(nullptr, p.server->outbuf);
  EXPECT_EQ(1, p.server->buffered);  // still buffering
}

TEST_F(TcpWrite, StalledReaderKeepsWhatWasNotSent) {
  Pair p;
  p.server->write_timeout_ms = 2000;
  const std::string data = pattern(40 * 1000 * 1000);
  tcp_set_buffered(p.server, 1);
  tcp_write(p.server, data.data(), (int)data.size());
  long long t0 = lib_ms_clock();
  EXPECT_EQ(0, tcp_flush(p.server));
  long long took = lib_ms_clock() - t0;
  // Allows 100 ms below the 2000 ms limit for clock rounding; the upper bound only catches a flush
  // that hangs.
  EXPECT_GE(took, 1900);
  EXPECT_LT(took, 10000);
  EXPECT_EQ(0, strncmp(p.server->reason, "write_timed3 ", 13)) << p.server->reason;
  EXPECT_TRUE(tcp_isopen(p.server));
  int kept = tcp_outbuf_len(p.server);
  EXPECT_GT(kept, 0);
  // No byte is lost or counted twice: what went out and what is still kept add up to the whole.
  EXPECT_EQ((long long)data.size(), p.server->bytes_out + kept);

  // Once the reader drains, the kept bytes follow in order. A loaded machine may pause the reader
  // for longer than the stall limit above, which this part is not about.
  p.server->write_timeout_ms = 60000;
  std::string got;
  std::thread reader([&] { got = slow_read(p.client, data.size(), 1 << 20, 0); });
  EXPECT_EQ(1, tcp_flush(p.server));
  reader.join();
  EXPECT_TRUE(got == data);
}

// An unbuffered write that stalls closes the channel, whereas the stalled flush above leaves it
// open with its bytes kept. The cap of 100000 lines only ends the loop should the channel never
// close.
TEST_F(TcpWrite, PrintfToAStalledReaderClosesTheChannel) {
  Pair p;
  p.server->write_timeout_ms = 1000;
  std::string line(3000, 'q');
  line += "\r\n";
  int sent = 0;
  while (tcp_isopen(p.server) && sent < 100000) {
    tcp_printf(p.server, "%s", line.c_str());
    sent++;
  }
  EXPECT_FALSE(tcp_isopen(p.server));
  char et[TCP_TEXT_SIZE];
  EXPECT_NE(std::string::npos, std::string(tcp_errstr(p.server, et)).find("write_timed3"));
}

TEST_F(TcpWrite, WriteToAResetPeerFails) {
  Pair p;
  // Lingering for zero seconds makes close send a reset in place of the normal end of stream.
  linger l{1, 0};
  setsockopt(p.client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  p.close_client();  // reset
  const std::string data = pattern(1000000);
  int w = 0;
  // Stops at the first write that closes the channel, so w holds that write's result.
  for (int i = 0; i < 10 && tcp_isopen(p.server); i++) w = tcp_write(p.server, data.data(), (int)data.size());
  EXPECT_LT(w, (int)data.size());
  EXPECT_FALSE(tcp_isopen(p.server));
  EXPECT_EQ(0, strncmp(p.server->reason, "write_timed1 ", 13)) << p.server->reason;
}

TEST_F(TcpWrite, OutputBufferGrowth) {
  tcp_channel *ch = nullptr;
  TCP_NEW(&ch);
  std::string ten(10, 'a');
  EXPECT_EQ(10, tcp_outbuf_add(ch, ten.data(), 10));
  EXPECT_EQ(32000, ch->out_size);
  std::string k20(20000, 'b');
  tcp_outbuf_add(ch, k20.data(), 19990);
  EXPECT_EQ(32000, ch->out_size);  // holds 20,000
  // 20,000 held and 20,000 more exceed the 32,000 allocated, so the buffer has to grow; the bytes
  // already in it must survive the move.
  tcp_outbuf_add(ch, k20.data(), 20000);
  EXPECT_EQ(80500, ch->out_size);
  int len = 0;
  char *buf = tcp_outbuf_get(ch, &len);
  EXPECT_EQ(40000, len);
  EXPECT_EQ(0, memcmp(buf, "aaaaaaaaaabbbb", 14));
  EXPECT_EQ(1, tcp_outbuf_discard(ch));
  EXPECT_EQ(nullptr, ch->outbuf);
  EXPECT_EQ(0, ch->out_len);
  tcp_free(&ch);
}

TEST_F(TcpWrite, BufferWriteStaysBelowItsLimit) {
  Pair p;
  const std::string data = pattern(3 * 1000 * 1000);
  std::string got;
  std::thread reader([&] { got = slow_read(p.client, data.size(), 65536, 0); });
  int most = 0;
  // The step does not divide the total: 299 full pieces are followed by one of 7,907 bytes.
  for (size_t off = 0; off < data.size(); off += 10007) {
    int n = (int)std::min<size_t>(10007, data.size() - off);
    EXPECT_EQ(n, tcp_buffer_write(p.server, data.data() + off, n));
    most = std::max(most, tcp_outbuf_len(p.server));
  }
  EXPECT_LE(most, TCP_OUTBUF_MAX);
  EXPECT_EQ(1, tcp_flush(p.server));
  reader.join();
  EXPECT_TRUE(got == data);
}

TEST_F(TcpWrite, SwitchingBufferingOffFlushes) {
  Pair p;
  tcp_set_buffered(p.server, 1);
  tcp_printf(p.server, "211 %d\r\n", 5);
  tcp_write(p.server, "line\r\n", 6);
  EXPECT_EQ("", tcp_test::recv_some(p.client, 1, 100));
  EXPECT_EQ(1, tcp_set_buffered(p.server, 0));
  EXPECT_EQ("211 5\r\nline\r\n", tcp_test::recv_some(p.client, 13, 2000));
}

struct Capture {
  std::string text;
  int limit = 1 << 30;  // bytes taken per call
};

// The return value tells the channel how many bytes were taken, which may be fewer than offered.
int capture_hook(void *ctx, const char *data, int len) {
  Capture *c = (Capture *)ctx;
  int n = std::min(len, c->limit);
  c->text.append(data, (size_t)n);
  return n;
}

TEST_F(TcpWrite, WriteHookTakesEveryWrite) {
  Pair p;
  Capture cap;
  EXPECT_EQ(&cap, tcp_set_write_hook(p.server, capture_hook, &cap));
  EXPECT_EQ(1, tcp_printf(p.server, "100 help %s\r\n", "text"));
  EXPECT_EQ(4, tcp_write(p.server, "more", 4));
  EXPECT_EQ("100 help text\r\nmore", cap.text);
  // 15 bytes of the formatted line and 4 of the plain write: hooked bytes count as sent.
  EXPECT_EQ(19, p.server->bytes_out);
  // A hook that takes less is asked once; what it took is the count.
  cap.limit = 3;
  EXPECT_EQ(3, tcp_write(p.server, "12345", 5));
  EXPECT_EQ("100 help text\r\nmore123", cap.text);
  EXPECT_EQ(22, p.server->bytes_out);
  tcp_set_write_hook(p.server, nullptr, nullptr);
  EXPECT_EQ(1, tcp_printf(p.server, "ok\r\n"));
  EXPECT_EQ("ok\r\n", tcp_test::recv_some(p.client, 4, 2000));
}

// What a flush hook saw of the buffer when it ran, and what it does to it.
struct FlushSeen {
  int client = -1;
  int runs = 0;
  std::string seen;     // the buffer when the hook ran
  std::string on_wire;  // what the client had received by then
  int cut_to = -1;      // cut the buffer here and add tail
  std::string tail;
};

void flush_hook(void *ctx, tcp_channel *ch) {
  FlushSeen *f = (FlushSeen *)ctx;
  f->runs++;
  int len = 0;
  char *buf = tcp_outbuf_get(ch, &len);
  // The buffer pointer may be null when nothing is buffered, and a string must not be assigned
  // from null.
  f->seen.assign(buf ? buf : "", (size_t)len);
  f->on_wire = tcp_test::recv_some(f->client, 1, 50);
  if (f->cut_to >= 0) {
    // With cut_to 9 just the first reply, "239 <a>" and its line end, stays before the tail is
    // added.
    tcp_outbuf_cut(ch, f->cut_to);
    tcp_outbuf_add(ch, f->tail.data(), (int)f->tail.size());
  }
  // A flush from inside the hook sends what is there without running the hook again.
  tcp_flush(ch);
}

TEST_F(TcpWrite, FlushHookRunsBeforeBufferedBytesLeave) {
  struct Case {
    const char *name;
    int cut_to;
    const char *tail;
    const char *received;
  } cases[] = {
      {"kept whole", -1, "", "239 <a>\r\n239 <b>\r\n"},
      {"cut after the first reply", 9, "400 stop\r\n", "239 <a>\r\n400 stop\r\n"},
      {"cut to nothing", 0, "400 stop\r\n", "400 stop\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    FlushSeen f;
    f.client = p.client;
    f.cut_to = c.cut_to;
    f.tail = c.tail;
    EXPECT_EQ(&f, tcp_set_flush_hook(p.server, flush_hook, &f));
    tcp_set_buffered(p.server, 1);
    tcp_printf(p.server, "239 <a>\r\n");
    tcp_printf(p.server, "239 <b>\r\n");
    EXPECT_EQ(0, f.runs);
    EXPECT_EQ(1, tcp_flush(p.server));
    EXPECT_EQ(1, f.runs);
    EXPECT_EQ("239 <a>\r\n239 <b>\r\n", f.seen);
    EXPECT_EQ("", f.on_wire);
    std::string want = c.received;
    EXPECT_EQ(want, tcp_test::recv_some(p.client, (int)want.size(), 2000));
    // Turning buffering off flushes through the hook as well; an empty buffer still runs it.
    EXPECT_EQ(1, tcp_set_buffered(p.server, 0));
    EXPECT_EQ(2, f.runs);
    tcp_set_flush_hook(p.server, nullptr, nullptr);
    EXPECT_EQ(1, tcp_flush(p.server));
    EXPECT_EQ(2, f.runs);
  }
}

// Claims every byte without storing it, so gigabytes can be counted without network or memory.
int sink_hook(void *, const char *, int len) { return len; }

TEST_F(TcpWrite, ByteCountersPassFourGigabytes) {
  Pair p;
  tcp_set_write_hook(p.server, sink_hook, nullptr);
  const std::string mb(1 << 20, 'x');
  for (int i = 0; i < 4200; i++) tcp_write(p.server, mb.data(), (int)mb.size());
  // 4200 MiB is 4,404,019,200 bytes, just beyond what 32 bits hold; the LL keeps the shift itself
  // from overflowing.
  EXPECT_EQ(4200LL << 20, p.server->bytes_out);
  EXPECT_GT(p.server->bytes_out, 0xFFFFFFFFLL);
}

TEST_F(TcpWrite, PrintfEchoHidesPasswords) {
  Pair p;
  tcp_test::MaskFilter filter;
  tcp_set_printf_echo(1);
  tcp_printf(p.server, "AUTHINFO PASS %s\r\n", "hunter2");
  tcp_printf(p.server, "GROUP misc\r\n");
  // The echo is switched without naming a channel, so left on it would carry over into later
  // tests.
  tcp_set_printf_echo(0);
  EXPECT_TRUE(tcp_test::logged("tcp_printf --> AUTHINFO PASS xxxx"));
  EXPECT_TRUE(tcp_test::logged("tcp_printf --> GROUP misc"));
  EXPECT_FALSE(tcp_test::logged("hunter2"));
}

}  // namespace
