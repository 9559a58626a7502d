// Reads of the socket channel over real loopback connections: lines, cut lines, dot-terminated
// bodies, time-outs and closed connections.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/lib_clock.h"
#include "runtime/tcplib.h"
#include "tests/runtime/tcplib_test_util.h"
#include "tests/support/zn_test.h"
#include "tests/runtime/tcplib_test_util.h"

using tcp_test::Pair;

namespace {

class TcpRead : public ::testing::Test {
 protected:
  void SetUp() override { tcp_init(tcp_test::capture_log); }
  zn_test::TempDir dir_;
};

// Writes the parts one by one, each only once the reader has taken the previous one off the
// socket, so that it sees every part alone (the reader must cope with any split).
void send_parts(Pair &p, const std::vector<std::string> &parts) {
  for (size_t i = 0; i < parts.size(); i++) {
    ASSERT_TRUE(p.send(parts[i]));
    if (i + 1 < parts.size())
      zn_test::wait_until([&] {
        int queued = -1;
        return ioctl(p.server->sock, FIONREAD, &queued) == 0 && queued == 0;
      });
  }
}

std::vector<std::string> read_lines(tcp_channel *ch, int n, int size = 1000) {
  std::vector<std::string> out;
  std::vector<char> buf((size_t)size);
  for (int i = 0; i < n; i++) {
    if (!tcp_read_line(ch, buf.data(), size)) break;
    out.push_back(buf.data());
  }
  return out;
}

TEST_F(TcpRead, LinesSplitAndPipelined) {
  struct Case {
    const char *name;
    std::vector<std::string> parts;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"one write", {"GROUP a.b\r\n"}, {"GROUP a.b"}},
      {"split mid line", {"HEL", "LO\r\nWOR", "LD\n"}, {"HELLO", "WORLD"}},
      {"CR and LF apart", {"ARTICLE 1\r", "\nSTAT\r\n"}, {"ARTICLE 1", "STAT"}},
      {"pipelined", {"MODE READER\r\nGROUP x\r\nQUIT\r\n"}, {"MODE READER", "GROUP x", "QUIT"}},
      {"bare LF and empty line", {"A\n\r\nB\r\n"}, {"A", "", "B"}},
      {"CR inside kept", {"a\rb\r\n"}, {"a\rb"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::thread writer([&] { send_parts(p, c.parts); });
    EXPECT_EQ(c.lines, read_lines(p.server, (int)c.lines.size()));
    writer.join();
  }
}

TEST_F(TcpRead, PipelinedLinesNeedNoFurtherReads) {
  Pair p;
  ASSERT_TRUE(p.send("A\r\nB\r\nC\r\n"));
  char buf[100];
  ASSERT_EQ(1, tcp_read_line(p.server, buf, sizeof buf));
  long long in_after_first = p.server->bytes_in;
  EXPECT_EQ(9, in_after_first);
  ASSERT_EQ(1, tcp_read_line(p.server, buf, sizeof buf));
  EXPECT_STREQ("B", buf);
  ASSERT_EQ(1, tcp_read_line(p.server, buf, sizeof buf));
  EXPECT_STREQ("C", buf);
  EXPECT_EQ(in_after_first, p.server->bytes_in);
}

TEST_F(TcpRead, LongLineKeepsItsStartAndDropsTheRest) {
  struct Case {
    const char *name;
    int line_len;
    int size;
    int piece;           // bytes per write (0 = all at once)
    int lines_before;    // short lines read first, so the long one starts inside the buffer
  };
  const std::vector<Case> cases = {
      {"5000 into 1000", 5000, 1000, 0, 0},
      {"5000 into 1000 in pieces", 5000, 1000, 700, 0},
      {"exactly fits", 999, 1000, 0, 0},
      {"one over", 1000, 1000, 0, 0},
      {"far longer than the buffer grows", 200000, 1000, 4096, 0},
      {"big caller buffer", 9000, 5000, 1000, 0},
      {"after pipelined short lines", 3000, 1000, 0, 150},
      {"fits, after pipelined short lines", 999, 1000, 0, 150},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::string line = "POST";
    while ((int)line.size() < c.line_len) line += (char)('a' + line.size() % 26);
    std::string all;
    for (int i = 0; i < c.lines_before; i++) all += "STAT " + std::to_string(i) + "\r\n";
    all += line + "\r\nNEXT\r\n";
    std::thread writer([&] {
      if (c.piece == 0) {
        p.send(all);
        return;
      }
      for (size_t off = 0; off < all.size(); off += (size_t)c.piece) p.send(all.substr(off, (size_t)c.piece));
    });
    std::vector<char> buf((size_t)c.size);
    for (int i = 0; i < c.lines_before; i++) {
      ASSERT_EQ(1, tcp_read_line(p.server, buf.data(), c.size));
      ASSERT_EQ("STAT " + std::to_string(i), std::string(buf.data()));
    }
    ASSERT_EQ(1, tcp_read_line(p.server, buf.data(), c.size));
    EXPECT_EQ(line.substr(0, (size_t)(c.size - 1)), std::string(buf.data()));
    ASSERT_EQ(1, tcp_read_line(p.server, buf.data(), c.size));
    EXPECT_STREQ("NEXT", buf.data());
    writer.join();
  }
}

// Reads a whole body; the pieces joined, and the number of pieces.
std::string read_body(tcp_channel *ch, bool *ok, int *nul = nullptr, int *pieces = nullptr) {
  std::string body;
  int first = 1;
  *ok = false;
  for (int guard = 0; guard < 100000; guard++) {
    int len = -1, end = 0, has_nul = 0;
    char *piece = tcp_read_dot_chunk(ch, &len, &end, &has_nul, 5, first);
    if (!piece) return body;
    EXPECT_GE(len, 0);
    EXPECT_EQ(0, piece[len]);
    body.append(piece, (size_t)len);
    if (nul && has_nul) *nul = 1;
    if (pieces) ++*pieces;
    if (len > 0) first = 0;
    if (end) {
      *ok = true;
      return body;
    }
  }
  return body;
}

TEST_F(TcpRead, DotBodies) {
  struct Case {
    const char *name;
    std::vector<std::string> parts;
    std::string body;
    std::string next_line;  // the line read after the body ("" for none)
  };
  const std::vector<Case> cases = {
      {"simple", {"line one\r\nline two\r\n.\r\n"}, "line one\r\nline two\r\n", ""},
      {"stuffed lines kept", {"..starts with dot\r\n..\r\n...x\r\n.\r\n"}, "..starts with dot\r\n..\r\n...x\r\n", ""},
      {"terminator dot CR | LF", {"body\r\n.\r", "\n"}, "body\r\n", ""},
      {"terminator CRLF | dot CRLF", {"body\r\n", ".\r\n"}, "body\r\n", ""},
      {"terminator CR | LF dot CR LF", {"body\r", "\n.\r\n"}, "body\r\n", ""},
      {"terminator byte by byte", {"body", "\r", "\n", ".", "\r", "\n"}, "body\r\n", ""},
      {"empty body alone", {".\r\n"}, "", ""},
      {"empty body split", {".", "\r", "\n"}, "", ""},
      {"empty body then pipelined command", {".\r\nQUIT\r\n"}, "", "QUIT"},
      {"body then next command", {"x\r\n.\r\nSTAT 5\r\n"}, "x\r\n", "STAT 5"},
      {"dot line inside a line is no end", {"a.\r\nb\r\n.\r\n"}, "a.\r\nb\r\n", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::thread writer([&] { send_parts(p, c.parts); });
    bool ok = false;
    EXPECT_EQ(c.body, read_body(p.server, &ok));
    EXPECT_TRUE(ok);
    if (!c.next_line.empty()) {
      char buf[100];
      ASSERT_EQ(1, tcp_read_line(p.server, buf, sizeof buf));
      EXPECT_EQ(c.next_line, buf);
    }
    writer.join();
  }
}

// The reader scans whole steps of bytes at a time: the terminator and near misses of it at every
// position relative to a step, and split between two reads at every byte of it.
TEST_F(TcpRead, TerminatorAtEveryOffsetAndEverySplit) {
  for (int offset = 0; offset < 17; offset++) {
    // A body whose terminator starts offset bytes in, after a near miss that is no end.
    std::string body = std::string((size_t)offset, 'x') + "\r\n.\rx\r\n..\r\n\n.\r\n";
    std::string wire = body + ".\r\nNEXT\r\n";
    size_t dot = body.size();
    for (size_t cut = dot - 2; cut <= dot + 3; cut++) {
      SCOPED_TRACE("offset " + std::to_string(offset) + " cut " + std::to_string(cut));
      Pair p;
      std::thread writer([&] { send_parts(p, {wire.substr(0, cut), wire.substr(cut)}); });
      bool ok = false;
      EXPECT_EQ(body, read_body(p.server, &ok));
      EXPECT_TRUE(ok);
      char buf[100];
      ASSERT_EQ(1, tcp_read_line(p.server, buf, sizeof buf));
      EXPECT_STREQ("NEXT", buf);
      writer.join();
    }
  }
}

// Bodies back to back in one write, so each is searched from its own start: the terminator,
// the near misses before it and a zero byte fall at every place of a 64-byte scan step.
TEST_F(TcpRead, TerminatorAndZeroAtEveryPlaceOfAScanStep) {
  std::vector<std::string> bodies;
  std::vector<int> zero;
  std::string wire;
  for (int k = 0; k < 140; k++) {
    std::string body((size_t)k, 'x');
    bool z = k > 0 && k % 3 == 1;
    if (z) body[(size_t)(k * 5 / 7)] = '\0';
    body += "\r\n.\rx\r\n..\r\n\n.\r\n";
    bodies.push_back(body);
    zero.push_back(z ? 1 : 0);
    wire += body + ".\r\n";
  }
  // A zero byte just after the last terminator belongs to what follows, not to the body.
  wire += std::string("\0NEXT\r\n", 7);
  Pair p;
  std::thread writer([&] { p.send(wire); });
  for (size_t k = 0; k < bodies.size(); k++) {
    SCOPED_TRACE("body " + std::to_string(k));
    bool ok = false;
    int nul = 0;
    EXPECT_EQ(bodies[k], read_body(p.server, &ok, &nul));
    EXPECT_TRUE(ok);
    EXPECT_EQ(zero[k], nul);
  }
  writer.join();
  char buf[100];
  ASSERT_EQ(1, tcp_read_line(p.server, buf, sizeof buf));
  EXPECT_EQ(std::string("NEXT"), std::string(buf + 1));
}

// A line longer than the input buffer passes through in pieces; a zero byte after the
// terminator is not the body's.
TEST_F(TcpRead, LineLongerThanTheBufferAndZeroAfterTheEnd) {
  std::string line(3 * 65536 + 123, 'L');  // three times the body buffer
  line[40000] = '.';
  std::string body = "short\r\n" + line + "\r\n..\r\n";
  Pair p;
  std::string wire = body + ".\r\n" + std::string("\0X\r\n", 4);
  std::thread writer([&] { send_parts(p, {wire}); });
  bool ok = false;
  int nul = 0, pieces = 0;
  std::string got = read_body(p.server, &ok, &nul, &pieces);
  writer.join();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(got == body);
  EXPECT_GE(pieces, 3);
  EXPECT_EQ(0, nul);
}

// A sender writing a body in 64 KiB sends: each send, waiting whole in the socket, comes in with
// one read, also once the reader keeps the last bytes of a piece back; a reader whose room fell
// a few bytes short would fetch every send's tail with a read of its own.
TEST_F(TcpRead, EachSixtyFourKiBSendOfABodyIsOneRead) {
  std::string block;
  while (block.size() < 65536) block += std::string(78, 'b') + "\r\n";
  block.resize(65536);
  block[65534] = '\r';
  block[65535] = '\n';
  Pair p;
  std::string body, got;
  int first = 1;
  for (int k = 1; k <= 3; k++) {
    SCOPED_TRACE("send " + std::to_string(k));
    ASSERT_TRUE(p.send(block));
    body += block;
    ASSERT_TRUE(zn_test::wait_until([&] {
      int queued = 0;
      return ioctl(p.server->sock, FIONREAD, &queued) == 0 && queued == 65536;
    }));
    int len = -1, end = 0, nul = 0;
    char *piece = tcp_read_dot_chunk(p.server, &len, &end, &nul, 5, first);
    ASSERT_NE(nullptr, piece);
    got.append(piece, (size_t)len);
    first = 0;
    EXPECT_EQ(0, end);
    EXPECT_EQ(65536LL * k, p.server->bytes_in);
    // What a piece keeps back is only the tail a terminator could begin in.
    EXPECT_EQ(k == 1 ? 65532 : 65536, len);
  }
  ASSERT_TRUE(p.send(".\r\n"));
  bool ok = false;
  got += read_body(p.server, &ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(got == body);
}

TEST_F(TcpRead, EmptyBodyThenPipelinedCommandEndsAtOnce) {
  Pair p;
  ASSERT_TRUE(p.send(".\r\nQUIT\r\n"));
  int len = -1, end = 0, nul = 0;
  char *piece = tcp_read_dot_chunk(p.server, &len, &end, &nul, 5, 1);
  ASSERT_NE(nullptr, piece);
  EXPECT_EQ(0, len);
  EXPECT_EQ(1, end);
  char buf[100];
  ASSERT_EQ(1, tcp_read_line(p.server, buf, sizeof buf));
  EXPECT_STREQ("QUIT", buf);
}

TEST_F(TcpRead, BodyWithZeroByteSetsTheFlag) {
  Pair p;
  ASSERT_TRUE(p.send(std::string("a\0b\r\n.\r\n", 8)));
  bool ok = false;
  int nul = 0;
  std::string body = read_body(p.server, &ok, &nul);
  EXPECT_TRUE(ok);
  EXPECT_EQ(std::string("a\0b\r\n", 5), body);
  EXPECT_EQ(1, nul);
}

TEST_F(TcpRead, LargeBodyInRandomPieces) {
  std::mt19937 rng(42);
  std::string body;
  while (body.size() < 3000000) {
    int n = (int)(rng() % 120);
    std::string line;
    if (rng() % 7 == 0) line = "..";  // a stuffed line
    for (int i = 0; i < n; i++) line += (char)(' ' + rng() % 94);
    if (line[0] == '.' && line.compare(0, 2, "..") != 0) line = "." + line;  // stuffed as sent
    body += line + "\r\n";
  }
  std::string wire = body + ".\r\nNEXT\r\n";
  Pair p;
  std::thread writer([&] {
    std::mt19937 r2(7);
    for (size_t off = 0; off < wire.size();) {
      size_t n = 1 + r2() % 9000;
      p.send(wire.substr(off, n));
      off += n;
    }
  });
  bool ok = false;
  int pieces = 0;
  std::string got = read_body(p.server, &ok, nullptr, &pieces);
  writer.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(body.size(), got.size());
  EXPECT_TRUE(body == got);
  EXPECT_GT(pieces, 1);
  char buf[100];
  ASSERT_EQ(1, tcp_read_line(p.server, buf, sizeof buf));
  EXPECT_STREQ("NEXT", buf);
  EXPECT_EQ((long long)wire.size(), p.server->bytes_in);
}

TEST_F(TcpRead, BodyCutByCloseGivesNull) {
  Pair p;
  ASSERT_TRUE(p.send("partial body\r\n"));
  p.close_client();
  bool ok = true;
  read_body(p.server, &ok);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(tcp_isopen(p.server));
}

TEST_F(TcpRead, LaxDotEndsOnBareLineFeeds) {
  tcp_set_lax_dot(1);
  Pair p;
  ASSERT_TRUE(p.send("a\nb\n.\nNEXT\n"));
  bool ok = false;
  std::string body = read_body(p.server, &ok);
  tcp_set_lax_dot(0);
  EXPECT_TRUE(ok);
  EXPECT_EQ("a\nb\n", body);
  char buf[100];
  ASSERT_EQ(1, tcp_read_line(p.server, buf, sizeof buf));
  EXPECT_STREQ("NEXT", buf);
}

TEST_F(TcpRead, TimeOutLeavesTheChannelOpen) {
  Pair p;
  char buf[100];
  long long t0 = lib_ms_clock();
  EXPECT_EQ(-2, tcp_read(p.server, buf, sizeof buf, 300));
  EXPECT_GE(lib_ms_clock() - t0, 250);
  EXPECT_TRUE(tcp_isopen(p.server));
  EXPECT_STREQ("after 0 seconds", p.server->reason);

  EXPECT_EQ(-2, tcp_read_timed(p.server, buf, sizeof buf, 300));
  EXPECT_TRUE(tcp_isopen(p.server));

  // A line read gives up after its time-out and keeps the channel.
  tcp_set_timeout(p.server, 1000);
  t0 = lib_ms_clock();
  EXPECT_EQ(0, tcp_read_line(p.server, buf, sizeof buf));
  EXPECT_LT(lib_ms_clock() - t0, 5000);
  EXPECT_TRUE(tcp_isopen(p.server));

  // Still usable afterwards.
  ASSERT_TRUE(p.send("late\r\n"));
  ASSERT_EQ(1, tcp_read_line(p.server, buf, sizeof buf));
  EXPECT_STREQ("late", buf);
}

// A plain socket's read waits inside recv under a receive time-out kept on the socket: each read
// still waits its own time, longer or shorter than the one before, and a read asked not to wait
// does not.
TEST_F(TcpRead, EachReadWaitsItsOwnTimeOut) {
  for (int spin : {0, 300}) {
  SCOPED_TRACE("spin " + std::to_string(spin));
  Pair p;
  tcp_set_spin(p.server, spin);
  char buf[100];
  struct Step {
    int ms;
    int at_least, below;
  };
  for (const Step &s : {Step{300, 250, 5000}, Step{1200, 1150, 6000}, Step{200, 150, 1100}, Step{0, 0, 250},
                        Step{1200, 1150, 6000}}) {
    long long t0 = lib_ms_clock();
    EXPECT_EQ(-2, tcp_read(p.server, buf, sizeof buf, s.ms)) << s.ms;
    long long took = lib_ms_clock() - t0;
    EXPECT_GE(took, s.at_least) << s.ms;
    EXPECT_LT(took, s.below) << s.ms;
    EXPECT_TRUE(tcp_isopen(p.server));
  }
  ASSERT_TRUE(p.send("now\r\n"));
  EXPECT_EQ(5, tcp_read(p.server, buf, sizeof buf, 1000));
  EXPECT_EQ(0, memcmp(buf, "now\r\n", 5));
  }
}

// A lock-step peer against a channel that polls before it sleeps: an offer line, a reply, a
// dot-terminated body, a reply. Each part comes at once (found by the poll), or only once the
// reader sleeps (found by the wait), or with the next part in one send; every byte is read in
// its place and counted, and the peer's close ends the reads.
TEST_F(TcpRead, APollingChannelReadsEachPartWhenEverItComes) {
  Pair p;
  tcp_set_spin(p.server, 300);
  tcp_set_timeout(p.server, 10000);
  const int rounds = 120;
  std::atomic<pid_t> reader{0};
  std::string fault;
  long long sent = 0;
  std::thread peer([&] {
    auto reply = [&](const char *want) {
      std::string r = tcp_test::recv_some(p.client, strlen(want), 10000);
      if (r != want && fault.empty()) fault = "reply " + r;
    };
    for (int i = 0; i < rounds && fault.empty(); i++) {
      std::string offer = "IHAVE <" + std::to_string(i) + "@spin>\r\n";
      std::string body = "Subject: " + std::to_string(i) + "\r\n\r\n" + std::string(100 + i * 37, 'b') + "\r\n.\r\n";
      int how = i % 3;  // 0 at once, 1 once the reader sleeps, 2 both parts together
      if (how == 2) {
        p.send(offer + body);
        sent += (long long)(offer.size() + body.size());
        reply("335\r\n");
        reply("235\r\n");
        continue;
      }
      for (const std::string *part : {&offer, &body}) {
        if (how == 1) zn_test::wait_until([&] { return zn_test::thread_sleeping(reader.load()); });
        p.send(*part);
        sent += (long long)part->size();
        reply(part == &offer ? "335\r\n" : "235\r\n");
      }
    }
    p.close_client();
  });
  reader = (pid_t)gettid();
  char line[200];
  for (int i = 0; i < rounds; i++) {
    ASSERT_EQ(1, tcp_read_line(p.server, line, sizeof line)) << i;
    ASSERT_EQ("IHAVE <" + std::to_string(i) + "@spin>", std::string(line));
    ASSERT_EQ(5, tcp_write(p.server, "335\r\n", 5));
    std::string body;
    for (int first = 1, end = 0; !end; first = 0) {
      int len = 0, nul = 0;
      char *chunk = tcp_read_dot_chunk(p.server, &len, &end, &nul, 10, first);
      ASSERT_NE(nullptr, chunk) << i;
      body.append(chunk, (size_t)len);
    }
    ASSERT_EQ("Subject: " + std::to_string(i) + "\r\n\r\n" + std::string(100 + i * 37, 'b') + "\r\n", body);
    ASSERT_EQ(5, tcp_write(p.server, "235\r\n", 5));
  }
  EXPECT_EQ(0, tcp_read_line(p.server, line, sizeof line));
  peer.join();
  EXPECT_EQ("", fault);
  EXPECT_EQ(sent, p.server->bytes_in);
  EXPECT_FALSE(tcp_isopen(p.server));
}

// Polls that keep finding nothing stop for a while, so an idle or slow peer costs no polling; a
// poll that finds input starts the count again, and a new setting starts it afresh.
TEST_F(TcpRead, PollsThatKeepMissingRestAndInputStartsTheCountAgain) {
  Pair p;
  tcp_set_spin(p.server, 50);
  char buf[100];
  auto miss = [&] { return tcp_read(p.server, buf, sizeof buf, 100) == -2; };
  for (int i = 0; i < TCP_SPIN_MISSES - 1; i++) ASSERT_TRUE(miss());
  EXPECT_EQ(TCP_SPIN_MISSES - 1, p.server->spin_misses);
  ASSERT_TRUE(p.send("x"));
  EXPECT_EQ(1, tcp_read(p.server, buf, sizeof buf, 1000));
  EXPECT_EQ(0, p.server->spin_misses);
  EXPECT_EQ(0, p.server->spin_rest);
  for (int i = 0; i < TCP_SPIN_MISSES; i++) ASSERT_TRUE(miss());
  EXPECT_EQ(0, p.server->spin_misses);
  EXPECT_EQ(TCP_SPIN_REST, p.server->spin_rest);
  // Resting: the read sleeps at once and still gets its bytes.
  ASSERT_TRUE(p.send("yz"));
  EXPECT_EQ(2, tcp_read(p.server, buf, sizeof buf, 1000));
  EXPECT_EQ(0, memcmp(buf, "yz", 2));
  EXPECT_EQ(TCP_SPIN_REST - 1, p.server->spin_rest);
  tcp_set_spin(p.server, 80);
  EXPECT_EQ(0, p.server->spin_rest);
  tcp_set_spin(p.server, 0);
  ASSERT_TRUE(miss());
  EXPECT_EQ(0, p.server->spin_misses) << "a channel that does not poll counts nothing";
}

// A channel whose connection was opened without blocking keeps a non-blocking descriptor until a
// read puts it back: its first read must still wait its time-out, not come back at once.
TEST_F(TcpRead, ChannelOpenedWithoutBlockingStillWaits) {
  tcp_channel *l = nullptr;
  ASSERT_EQ(1, tcp_listen(&l, 0, "127.0.0.1", 1));
  tcp_channel *c = nullptr;
  TCP_NEW(&c);
  tcp_set_noblock_open(c);
  std::string addr = "127.0.0.1:" + std::to_string(tcp_test::port_of(l));
  ASSERT_EQ(1, TCP_OPEN(c, addr.c_str(), 1, nullptr));
  tcp_channel *s = nullptr;
  ASSERT_EQ(1, tcp_accept(l, &s));
  char buf[100];
  for (int round = 0; round < 2; round++) {
    long long t0 = lib_ms_clock();
    EXPECT_EQ(-2, tcp_read(c, buf, sizeof buf, 400)) << round;
    EXPECT_GE(lib_ms_clock() - t0, 350) << round;
  }
  ASSERT_EQ(4, tcp_write(s, "hi\r\n", 4));
  EXPECT_EQ(4, tcp_read(c, buf, sizeof buf, 1000));
  tcp_free(&s);
  tcp_free(&c);
  tcp_free(&l);
}

TEST_F(TcpRead, ClosedPeerGivesZero) {
  struct Case {
    const char *name;
    int (*read)(tcp_channel *ch);
  };
  const std::vector<Case> cases = {
      {"tcp_read", [](tcp_channel *ch) { char b[10]; return tcp_read(ch, b, sizeof b, 2000); }},
      {"tcp_read_timed", [](tcp_channel *ch) { char b[10]; return tcp_read_timed(ch, b, sizeof b, 2000); }},
      {"tcp_read_line", [](tcp_channel *ch) { char b[10]; return tcp_read_line(ch, b, sizeof b); }},
      {"tcp_fill", [](tcp_channel *ch) { return tcp_fill(ch, 2000, 2000); }},
  };
  // A channel that polls before it sleeps sees the close in its poll.
  for (int spin : {0, 200})
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " spin " + std::to_string(spin));
    Pair p;
    tcp_set_spin(p.server, spin);
    p.close_client();
    EXPECT_EQ(0, c.read(p.server));
    EXPECT_FALSE(tcp_isopen(p.server));
    char et[TCP_TEXT_SIZE];
    EXPECT_EQ(0, std::string(tcp_errstr(p.server, et)).find("Connection was closed."));
    // A closed channel answers at once (-1 from the timed read: no socket).
    EXPECT_GE(0, c.read(p.server));
  }
}

TEST_F(TcpRead, ReadOnChannelWithoutSocket) {
  tcp_channel *ch = nullptr;
  TCP_NEW(&ch);
  char buf[10];
  EXPECT_EQ(0, tcp_read(ch, buf, sizeof buf, 100));
  EXPECT_STREQ("socket invalid", ch->reason);
  EXPECT_EQ(-1, tcp_read_timed(ch, buf, sizeof buf, 100));
  EXPECT_EQ(0, tcp_recv(ch, buf, sizeof buf));
  EXPECT_EQ(-1, ch->last_error);
  tcp_free(&ch);
}

TEST_F(TcpRead, ReadTimedTakesBufferedBytesFirst) {
  Pair p;
  ASSERT_TRUE(p.send("HEAD\r\nrest of data"));
  char line[100];
  ASSERT_EQ(1, tcp_read_line(p.server, line, sizeof line));
  char buf[100];
  std::string got;
  while (got.size() < 12) {
    int n = tcp_read_timed(p.server, buf, 5, 2000);
    ASSERT_GT(n, 0);
    EXPECT_LE(n, 5);
    got.append(buf, (size_t)n);
  }
  EXPECT_EQ("rest of data", got);
}

TEST_F(TcpRead, UptoHasInputAndPopResponse) {
  Pair p;
  char buf[100];
  EXPECT_EQ(0, tcp_has_input(p.server, 0));
  EXPECT_EQ(-2, tcp_read_upto(p.server, buf, sizeof buf, 200));
  ASSERT_TRUE(p.send("+OK ready\r\n-ERR no such\r\n"));
  EXPECT_EQ(1, tcp_has_input(p.server, 2000));
  EXPECT_EQ(10, tcp_read_upto(p.server, buf, sizeof buf, 200));
  EXPECT_STREQ("+OK ready\r", buf);
  EXPECT_EQ(3, tcp_read_upto(p.server, buf, 4, 200));  // not consumed, bounded
  char out[TCP_TEXT_SIZE];
  EXPECT_EQ(1, tcp_pop_response(p.server, "USER x", out));
  EXPECT_STREQ("+OK ready", out);
  tcp_test::MaskFilter filter;
  EXPECT_EQ(0, tcp_pop_response(p.server, "PASS secret", out));
  EXPECT_STREQ("pop_response (PASS xxxx) -ERR no such", out);
}

TEST_F(TcpRead, LineDup) {
  Pair p;
  ASSERT_TRUE(p.send("first line\r\nsecond\n"));
  char *text = nullptr;
  ASSERT_EQ(1, tcp_read_line_dup(p.server, &text, 100000));
  EXPECT_STREQ("first line", text);
  tcp_line_free(&text);
  EXPECT_EQ(nullptr, text);
  ASSERT_EQ(1, tcp_read_line_dup(p.server, &text, 100000));
  EXPECT_STREQ("second", text);
  tcp_line_free(&text);
  // A line past what the buffer may grow to keeps its start; the next line is whole.
  std::string longer(20000, 'L');
  ASSERT_TRUE(p.send(longer + "\r\nafter\r\n"));
  ASSERT_EQ(1, tcp_read_line_dup(p.server, &text, 4000));
  EXPECT_GE(strlen(text), 4000u);
  EXPECT_EQ(0, longer.compare(0, strlen(text), text));
  tcp_line_free(&text);
  ASSERT_EQ(1, tcp_read_line_dup(p.server, &text, 4000));
  EXPECT_STREQ("after", text);
  tcp_line_free(&text);
  p.close_client();
  EXPECT_EQ(0, tcp_read_line_dup(p.server, &text, 100000));
  EXPECT_EQ(nullptr, text);
}

TEST_F(TcpRead, LineReadyAndInputReady) {
  Pair p;
  EXPECT_EQ(0, tcp_line_ready(p.server, 50));
  ASSERT_TRUE(p.send("abc"));
  EXPECT_EQ(1, tcp_line_ready(p.server, 2000));  // readable, though no whole line yet
  EXPECT_EQ(1, tcp_input_ready(p.server, 2000));
  ASSERT_TRUE(p.send("\r\nxyz\r\n"));
  char buf[10];
  ASSERT_EQ(1, tcp_read_line(p.server, buf, sizeof buf));
  EXPECT_EQ(1, tcp_line_ready(p.server, 0));  // the second line is buffered
}

}  // namespace
