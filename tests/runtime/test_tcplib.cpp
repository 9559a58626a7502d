// The socket channel's records, listening, accepting, connecting, closing, error texts, names,
// waits on many channels, UDP and the input-buffer pool.
#include <gtest/gtest.h>
#include <alloca.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/lib_clock.h"
#include "runtime/lib_strlist.h"
#include "runtime/tcplib.h"
#include "runtime/thread.h"
#include "tests/support/zn_test.h"
#include "tests/runtime/tcplib_test_util.h"

using tcp_test::Pair;

namespace {

class Tcp : public ::testing::Test {
 protected:
  void SetUp() override { tcp_init(tcp_test::capture_log); }
  zn_test::TempDir dir_;
};

std::string errstr(tcp_channel *ch) {
  char buf[TCP_TEXT_SIZE];
  return tcp_errstr(ch, buf);
}

TEST_F(Tcp, NewAndFree) {
  tcp_channel *ch = nullptr;
  ASSERT_EQ(1, TCP_NEW(&ch));
  EXPECT_EQ(-1, ch->sock);
  EXPECT_EQ(1, ch->blocking);
  EXPECT_EQ(TCP_INBUF_START, ch->inbuf_size);
  EXPECT_EQ(0, ch->inbuf[0]);
  EXPECT_EQ(0, tcp_isopen(ch));
  EXPECT_EQ(1, tcp_close(ch));  // nothing to close
  EXPECT_EQ(-1, ch->sock);
  EXPECT_EQ(1, tcp_free(&ch));
  EXPECT_EQ(nullptr, ch);
  EXPECT_EQ(0, tcp_free(&ch));
  EXPECT_EQ(0, tcp_free(nullptr));
  EXPECT_EQ(0, tcp_isopen(nullptr));
}

TEST_F(Tcp, NewOnUsedPointerReportsAndStillMakesTheRecord) {
  tcp_channel *a = nullptr;
  TCP_NEW(&a);
  tcp_channel *keep = a;
  TCP_NEW(&a);
  EXPECT_TRUE(tcp_test::logged("tcp_new, not passed null pointer"));
  EXPECT_NE(keep, a);
  tcp_free(&a);
  tcp_free(&keep);
}

TEST_F(Tcp, ListenAcceptConnect) {
  tcp_channel *l = nullptr;
  ASSERT_EQ(1, tcp_listen(&l, 0, "127.0.0.1", 1));
  int port = tcp_test::port_of(l);
  ASSERT_GT(port, 0);
  EXPECT_EQ(1, tcp_note_socket(l));

  tcp_channel *c = nullptr;
  TCP_NEW(&c);
  char addr[100];
  snprintf(addr, sizeof addr, "127.0.0.1:%d", port);
  ASSERT_EQ(1, TCP_OPEN(c, addr, 119, nullptr));
  tcp_channel *s = nullptr;
  ASSERT_EQ(1, tcp_accept(l, &s));
  EXPECT_STREQ("127.0.0.1", s->peer_ip);
  EXPECT_STREQ("127.0.0.1", s->local_ip);
  EXPECT_EQ(port, s->local_port);
  EXPECT_GT(s->peer_port, 0);
  int lp = 0, pp = 0;
  EXPECT_EQ(1, tcp_getports(s, &lp, &pp));
  EXPECT_EQ(port, lp);
  EXPECT_EQ(1, tcp_getports(c, &lp, &pp));  // from the socket itself
  EXPECT_EQ(port, pp);
  EXPECT_EQ(lp, s->peer_port);  // the accepted side names the client's own port
  char ip[100];
  EXPECT_EQ(1, tcp_getip(c, ip));
  EXPECT_STREQ("127.0.0.1", ip);
  EXPECT_EQ(1, tcp_getmyip(s, ip));
  EXPECT_STREQ("127.0.0.1", ip);

  // Both ways, with byte counters.
  EXPECT_EQ(1, tcp_printf(c, "HELLO %d\r\n", 42));
  char line[100];
  ASSERT_EQ(1, tcp_read_line(s, line, sizeof line));
  EXPECT_STREQ("HELLO 42", line);
  EXPECT_EQ(1, tcp_printf(s, "200 ok\r\n"));
  ASSERT_EQ(1, tcp_read_line(c, line, sizeof line));
  EXPECT_STREQ("200 ok", line);
  EXPECT_EQ(10, c->bytes_out);
  EXPECT_EQ(10, s->bytes_in);
  EXPECT_EQ(8, s->bytes_out);
  EXPECT_EQ(8, c->bytes_in);

  tcp_free(&c);
  ASSERT_EQ(0, tcp_read_line(s, line, sizeof line));  // peer gone
  tcp_free(&s);
  tcp_free(&l);
}

TEST_F(Tcp, AddressSyntax) {
  tcp_channel *l = nullptr;
  ASSERT_EQ(1, tcp_listen(&l, 0, nullptr, 1));  // every address
  int port = tcp_test::port_of(l);
  struct Case {
    const char *name;
    std::string addr;
    int def_port;
    const char *local;
  };
  const std::vector<Case> cases = {
      {"host and port", "127.0.0.1:" + std::to_string(port), 1, nullptr},
      {"default port", "127.0.0.1", port, nullptr},
      {"name in capitals", "LOCALHOST:" + std::to_string(port), 1, nullptr},
      {"bind to a local address", "127.0.0.1:" + std::to_string(port) + "/bind=127.0.0.2", 1, nullptr},
      {"bind from the caller", "127.0.0.1:" + std::to_string(port), 1, "127.0.0.3"},
      {"unbindable address still connects", "127.0.0.1:" + std::to_string(port) + "/bind=192.0.2.7", 1, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tcp_channel *ch = nullptr;
    TCP_NEW(&ch);
    ASSERT_EQ(1, TCP_OPEN(ch, c.addr.c_str(), c.def_port, c.local));
    tcp_channel *s = nullptr;
    ASSERT_EQ(1, tcp_accept(l, &s));
    std::string want = "127.0.0.1";
    if (c.addr.find("/bind=127.0.0.2") != std::string::npos) want = "127.0.0.2";
    if (c.local) want = c.local;
    EXPECT_EQ(want, s->peer_ip);
    tcp_free(&s);
    tcp_free(&ch);
  }
  tcp_free(&l);
}

TEST_F(Tcp, ConnectFailuresAndTheirTexts) {
  tcp_channel *ch = nullptr;
  TCP_NEW(&ch);

  EXPECT_EQ(0, TCP_OPEN(ch, "", 119, nullptr));
  EXPECT_STREQ("Host Blank", ch->reason);
  EXPECT_EQ(-1, ch->sock);

  EXPECT_EQ(0, TCP_OPEN(ch, "no-such-host.invalid:119", 119, nullptr));
  EXPECT_STREQ("gethostbyname failed", ch->reason);

  int port = tcp_test::free_port();
  std::string refused = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(0, TCP_OPEN(ch, refused.c_str(), 119, nullptr));
  EXPECT_STREQ("0 osec", ch->reason);
  EXPECT_EQ(10061, ch->last_error);
  EXPECT_EQ("Connection refused 0 osec", errstr(ch));
  EXPECT_EQ(-1, tcp_connect(ch, refused.c_str(), 119, 0, nullptr));

  // The waited open reports the seconds of the whole attempt.
  EXPECT_EQ(0, TCP_OPEN_WAIT(ch, refused.c_str(), 119, nullptr));
  EXPECT_STREQ("0 sec", ch->reason);
  EXPECT_EQ(-1, ch->sock);
  EXPECT_EQ("Connection refused 0 sec", errstr(ch));
  tcp_free(&ch);
}

TEST_F(Tcp, OpenWaitConnects) {
  tcp_channel *l = nullptr;
  ASSERT_EQ(1, tcp_listen(&l, 0, "127.0.0.1", 1));
  std::string addr = "127.0.0.1:" + std::to_string(tcp_test::port_of(l));
  tcp_channel *ch = nullptr;
  TCP_NEW(&ch);
  ASSERT_EQ(1, TCP_OPEN_WAIT(ch, addr.c_str(), 119, nullptr));
  EXPECT_EQ(1, ch->blocking);
  tcp_channel *s = nullptr;
  ASSERT_EQ(1, tcp_accept(l, &s));
  EXPECT_EQ(1, tcp_printf(ch, "x\r\n"));
  char line[10];
  EXPECT_EQ(1, tcp_read_line(s, line, sizeof line));
  // Opening a channel that still has a socket is reported.
  EXPECT_EQ(1, TCP_OPEN_WAIT(ch, addr.c_str(), 119, nullptr));
  EXPECT_TRUE(tcp_test::logged("called with sk member set to"));
  tcp_free(&s);
  tcp_free(&ch);
  tcp_free(&l);
}

// Input left unread on a channel's last connection never reaches the reader of its next one,
// whichever way it is opened again.
TEST_F(Tcp, AChannelOpenedAgainReadsNothingOfItsLastConnection) {
  tcp_channel *l = nullptr;
  ASSERT_EQ(1, tcp_listen(&l, 0, "127.0.0.1", 1));
  std::string addr = "127.0.0.1:" + std::to_string(tcp_test::port_of(l));
  for (bool wait : {false, true}) {
    tcp_channel *ch = nullptr;
    TCP_NEW(&ch);
    tcp_set_timeout(ch, 10000);
    char line[100] = "";
    for (const char *text : {"first\r\nleft unread", "second\r\n"}) {
      ASSERT_EQ(1, wait ? TCP_OPEN_WAIT(ch, addr.c_str(), 119, nullptr) : TCP_OPEN(ch, addr.c_str(), 119, nullptr));
      tcp_channel *s = nullptr;
      ASSERT_EQ(1, tcp_accept(l, &s));
      ASSERT_EQ(1, tcp_printf(s, "%s", text));
      ASSERT_EQ(1, tcp_read_line(ch, line, sizeof line)) << wait;
      tcp_close(ch);
      tcp_free(&s);
    }
    EXPECT_STREQ("second", line) << wait;
    tcp_free(&ch);
  }
  tcp_free(&l);
}

TEST_F(Tcp, NonBlockingOpenThenWait) {
  tcp_channel *l = nullptr;
  ASSERT_EQ(1, tcp_listen(&l, 0, "127.0.0.1", 1));
  tcp_channel *ch = nullptr;
  TCP_NEW(&ch);
  std::string addr = "127.0.0.1:" + std::to_string(tcp_test::port_of(l));
  ASSERT_EQ(1, tcp_open_noblock(ch, addr.c_str(), 1, nullptr, __FILE__, __LINE__));
  long long t0 = lib_ms_clock();
  EXPECT_EQ(1, tcp_wait_open(ch, 300));  // writable once connected
  EXPECT_LT(lib_ms_clock() - t0, 1500);
  tcp_free(&ch);
  tcp_free(&l);
}

TEST_F(Tcp, ListenFailures) {
  tcp_channel *a = nullptr;
  ASSERT_EQ(1, tcp_listen(&a, 0, "127.0.0.1", 0));
  tcp_channel *b = nullptr;
  EXPECT_EQ(0, tcp_listen(&b, tcp_test::port_of(a), "127.0.0.1", 0));
  EXPECT_EQ(10048, b->last_error);  // address in use
  EXPECT_NE(-1, b->sock);           // kept until freed
  tcp_free(&b);
  tcp_channel *c = nullptr;
  EXPECT_EQ(0, tcp_listen(&c, 0, "not-an-address", 0));
  tcp_free(&c);
  tcp_free(&a);
}

// A burst of clients waits in the longest queue the system allows; what a full queue drops
// anyway is counted, since those clients believe they are connected.
TEST_F(Tcp, ListenQueueIsTheSystemsLongestAndItsDropsAreCounted) {
  int most = atoi(zn_test::read_file("/proc/sys/net/core/somaxconn").c_str());
  ASSERT_GT(most, 0);
  EXPECT_EQ(most, tcp_listen_backlog());
  tcp_channel *l = nullptr;
  ASSERT_EQ(1, tcp_listen(&l, 0, "127.0.0.1", 1));
  tcp_info info{};
  socklen_t len = sizeof info;
  ASSERT_EQ(0, getsockopt(l->sock, IPPROTO_TCP, TCP_INFO, &info, &len));
  EXPECT_EQ((unsigned)most, info.tcpi_sacked) << "the queue length of a listening socket";
  EXPECT_EQ(0, tcp_listen_drops(l));
  // The same listener with a queue of two: of twelve clients at once, nine find it full.
  ASSERT_EQ(0, listen(l->sock, 2));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((unsigned short)tcp_test::port_of(l));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> clients;
  for (int i = 0; i < 12; i++) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(fd, (sockaddr *)&sa, sizeof sa);
    clients.push_back(fd);
  }
  EXPECT_TRUE(zn_test::wait_until([&] { return tcp_listen_drops(l) >= 9; })) << tcp_listen_drops(l);
  for (int fd : clients) close(fd);
  tcp_free(&l);
  EXPECT_EQ(-1, tcp_listen_drops(nullptr));
}

TEST_F(Tcp, AcceptFailureLeavesARecordWithoutSocket) {
  tcp_channel *l = nullptr;
  TCP_NEW(&l);
  tcp_channel *s = nullptr;
  EXPECT_EQ(0, tcp_accept(l, &s));
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(-1, s->sock);
  tcp_free(&s);
  tcp_free(&l);
}

TEST_F(Tcp, CloseIsDoneOnce) {
  Pair p;
  int fd = p.server->sock;
  EXPECT_EQ(1, tcp_close(p.server));
  EXPECT_EQ(-1, p.server->sock);
  EXPECT_EQ(1, tcp_close(p.server));
  EXPECT_EQ(1, tcp_close_fast(p.server));
  // The peer sees an orderly end.
  EXPECT_EQ("", tcp_test::recv_some(p.client, 1, 2000));
  (void)fd;
}

TEST_F(Tcp, CloseSendsBufferedOutputFirst) {
  Pair p;
  tcp_set_buffered(p.server, 1);
  tcp_printf(p.server, "205 bye\r\n");
  EXPECT_EQ(9, tcp_outbuf_len(p.server));
  tcp_close(p.server);
  EXPECT_EQ("205 bye\r\n", tcp_test::recv_some(p.client, 100, 2000));
}

TEST_F(Tcp, ErrorTexts) {
  EXPECT_EQ("Channel structure is NULL", errstr(nullptr));
  tcp_channel *ch = nullptr;
  TCP_NEW(&ch);
  struct Case {
    int code;
    const char *reason;
    const char *text;
  };
  const std::vector<Case> cases = {
      {0, "", "Err Code Zero"},
      {-1, "", "Connection was closed."},
      {-1, "after 3 seconds", "Connection was closed. after 3 seconds"},
      {10035, "", "Socket Timeout"},
      {10061, "", "Connection refused"},
      {10054, "write_timed1 x", "Connection reset by peer write_timed1 x"},
  };
  for (const Case &c : cases) {
    ch->last_error = c.code;
    snprintf(ch->reason, sizeof ch->reason, "%s", c.reason);
    EXPECT_EQ(c.text, errstr(ch)) << c.code;
  }
  ch->last_error = -1;
  memset(ch->reason, 'r', sizeof ch->reason - 1);
  ch->reason[sizeof ch->reason - 1] = 0;
  EXPECT_LE(errstr(ch).size(), 999u);
  tcp_free(&ch);
}

TEST_F(Tcp, WouldBlockClassification) {
  tcp_channel *ch = nullptr;
  TCP_NEW(&ch);
  for (int code : {10035, 10036, 10057}) {
    ch->last_error = code;
    EXPECT_EQ(1, tcp_would_block(ch)) << code;
  }
  for (int code : {0, -1, 10054, 10061}) {
    ch->last_error = code;
    EXPECT_EQ(0, tcp_would_block(ch)) << code;
  }
  ch->last_error = 10057;
  EXPECT_EQ(1, tcp_not_connected(ch));
  tcp_mark_closed(ch);
  EXPECT_EQ(-1, ch->last_error);
  tcp_free(&ch);
}

TEST_F(Tcp, Names) {
  struct Dotted {
    const char *text;
    int dotted;
  };
  for (const Dotted &d : std::vector<Dotted>{{"1.2.3.4", 1}, {"", 1}, {"10.0.0.1:119", 0}, {"news.example", 0}})
    EXPECT_EQ(d.dotted, tcp_is_dotted(d.text)) << d.text;
  char low[] = "News.EXAMPLE.org";
  EXPECT_STREQ("news.example.org", tcp_lower(low));

  char buf[TCP_TEXT_SIZE];
  EXPECT_EQ(1, tcp_lookup("127.0.0.1:119", buf));
  EXPECT_STREQ("127.0.0.1", buf);
  EXPECT_EQ(1, tcp_lookup("localhost", buf));
  EXPECT_STREQ("127.0.0.1", buf);
  EXPECT_EQ(0, tcp_lookup("no-such-host.invalid", buf));
  EXPECT_STREQ("", buf);
  EXPECT_STREQ("1.2.3.4", tcp_addr_text(htonl(0x01020304), buf));

  strlist *list = nullptr;
  EXPECT_GE(tcp_host_addrs("localhost:119", &list), 1);
  EXPECT_TRUE(strlist_has(list, "127.0.0.1"));
  strlist_free(&list);
  EXPECT_EQ(0, tcp_host_addrs("300.1.1.1", &list));

  char host[200];
  tcp_hostname(host);
  EXPECT_GT(strlen(host), 0u);
  EXPECT_EQ(nullptr, strchr(host, ' '));
  char again[200];
  EXPECT_STREQ(host, tcp_hostname(again));

  char rev[201];
  EXPECT_EQ(0, tcp_reverse_lookup("not dotted", rev));
  EXPECT_STREQ("not dotted", rev);
  char dst[6];
  EXPECT_STREQ("hello", tcp_copy(dst, "hello world", 5));
}

TEST_F(Tcp, SelectAny) {
  tcp_channel *a = nullptr, *b = nullptr;
  ASSERT_EQ(1, tcp_listen(&a, 0, "127.0.0.1", 1));
  ASSERT_EQ(1, tcp_listen(&b, 0, "127.0.0.1", 1));
  a->next = b;
  long long t0 = lib_ms_clock();
  EXPECT_EQ(0, tcp_select_any(a, 200));
  EXPECT_GE(lib_ms_clock() - t0, 150);
  int fd = tcp_test::raw_connect(tcp_test::port_of(b));
  EXPECT_EQ(1, tcp_select_any(a, 2000));
  tcp_channel *s = nullptr;
  EXPECT_EQ(1, tcp_accept(b, &s));
  tcp_free(&s);
  close(fd);
  EXPECT_EQ(1, tcp_select_any(nullptr, 10));
  tcp_channel *closed = nullptr;
  TCP_NEW(&closed);
  b->next = closed;
  t0 = lib_ms_clock();
  EXPECT_EQ(1, tcp_select_any(a, 5000));  // a channel without socket answers at once
  EXPECT_LT(lib_ms_clock() - t0, 1000);
  b->next = nullptr;
  a->next = nullptr;
  tcp_free(&closed);
  tcp_free(&a);
  tcp_free(&b);
}

TEST_F(Tcp, WaitsOnOneChannel) {
  Pair p;
  EXPECT_EQ(0, tcp_waitfor(p.server, 100));
  EXPECT_EQ(0, tcp_select_read(p.server, 50));
  EXPECT_EQ(0, p.server->select_seen);
  EXPECT_EQ(1, tcp_select_write(p.server, 50));
  EXPECT_EQ(1, tcp_wait_write(p.server, 2000));
  EXPECT_EQ(1, tcp_check_open(p.server, 1));
  EXPECT_EQ(1, tcp_no_exception(p.server->sock));
  EXPECT_EQ(0, tcp_no_exception(-1));
  ASSERT_TRUE(p.send("x"));
  EXPECT_EQ(1, tcp_waitfor(p.server, 2000));
  EXPECT_EQ(1, tcp_select_read(p.server, 2000));
  EXPECT_EQ(1, p.server->select_seen);
  EXPECT_EQ(1, tcp_is_alive(p.server));
}

// A thread that waits a second for input gives back the stack its work touched before: an idle
// reader holds its thread for hours. Input in between makes the next long wait, or a read's
// wait inside recv, trim again.
TEST_F(Tcp, ALongWaitWithoutInputGivesBackTheStackBelowIt) {
  Pair p;
  std::atomic<long> before{-1}, after{-1}, again{-1};
  std::atomic<int> waited{-1}, got{-1};
  std::atomic<bool> read_timed_out{false};
  std::thread t([&] {
    uintptr_t at = zn_test::touch_deep_stack();
    before = zn_test::resident_kib_at(at);
    waited = tcp_waitfor(p.server, 1000);
    after = zn_test::resident_kib_at(at);
    zn_test::touch_deep_stack();
    got = tcp_waitfor(p.server, 5000);  // the input below
    char buf[8];
    tcp_read_line(p.server, buf, sizeof buf);
    zn_test::touch_deep_stack();
    read_timed_out = tcp_read(p.server, buf, sizeof buf, 1000) == -2;  // waits inside recv
    again = zn_test::resident_kib_at(at);
  });
  ASSERT_TRUE(zn_test::wait_until([&] { return after >= 0; }));
  ASSERT_TRUE(p.send("x\r\n"));
  t.join();
  EXPECT_EQ(0, waited);
  EXPECT_EQ(1, got);
  EXPECT_GE(before, 256);
  EXPECT_LT(after, 64);
  EXPECT_TRUE(read_timed_out);
  EXPECT_LT(again, 64);
}

__attribute__((noinline)) void wait_idle_then_input(Pair *p, std::atomic<int> *trimmed, std::atomic<int> *filled) {
  uintptr_t fa = (uintptr_t)__builtin_frame_address(0);
  tcp_waitfor(p->server, 1000);  // none comes: the wait trims
  trimmed->store(zn_test::resident_pages_below(fa, 64 * 1024));
  tcp_waitfor(p->server, 5000);
  filled->store(zn_test::resident_pages_below(fa, 64 * 1024));
}

// The stack an idle wait gave back comes back in one call when input arrives, not a fault at a
// time in the command that follows.
TEST_F(Tcp, InputAfterATrimmingWaitMapsTheStackAgain) {
  if (!zn_test::kernel_populates()) GTEST_SKIP() << "this kernel maps pages only as they are touched";
  Pair p;
  std::atomic<int> trimmed{-2}, filled{-2};
  std::thread t([&] {
    zn_test::touch_deep_stack();
    wait_idle_then_input(&p, &trimmed, &filled);
  });
  ASSERT_TRUE(zn_test::wait_until([&] { return trimmed.load() != -2; }));
  ASSERT_TRUE(p.send("x\r\n"));
  t.join();
  ASSERT_GE(trimmed.load(), 0);
  EXPECT_GE(filled.load() - trimmed.load(), TH_STACK_FILL_BYTES / (int)sysconf(_SC_PAGESIZE) - 1);
}

// A read given several seconds waits them a second at a time; the kernel ends each second's
// wait on a timer tick, a little short of the second, and that must not add a pause per second
// in which input that arrives sits unread. Both ways of waiting, in recv and in poll.
TEST_F(Tcp, AFillOfSeveralSecondsWaitsNoLongerThanItsTime) {
  for (int nonblock = 0; nonblock < 2; nonblock++) {
    Pair p;
    if (nonblock) {
      ASSERT_EQ(1, tcp_set_blocking(p.server, 0));
    }
    // Five seconds: a pause of 100 ms per pass would add about 500, well past what a loaded
    // machine adds to the waits themselves. Such a pause is in every fill, a machine's stall
    // seldom twice: the quicker of two fills is judged.
    long long took = 0;
    for (int fill = 0; fill < 2; fill++) {
      long long start = lib_ms_clock();
      EXPECT_EQ(0, tcp_fill(p.server, 5000, 10));
      long long once = lib_ms_clock() - start;
      EXPECT_GE(once, 4950) << (nonblock ? "waiting in poll" : "waiting in recv");
      EXPECT_STREQ("after 5 seconds", p.server->reason);
      took = fill == 0 ? once : std::min(took, once);
      if (took < 5300) break;
    }
    EXPECT_LT(took, 5300) << (nonblock ? "waiting in poll" : "waiting in recv");
  }
}

// Context switches the thread tid of this process made of its own accord: one per read wait
// that ran out.
long waits_of(int tid) {
  std::string st = zn_test::read_file("/proc/self/task/" + std::to_string(tid) + "/status");
  size_t at = st.find("voluntary_ctxt_switches:");
  return at == std::string::npos ? -1 : atol(st.c_str() + at + 24);
}

struct idle_reader {
  Pair p;
  std::atomic<uintptr_t> at{0};
  std::atomic<int> tid{0}, got{-1};
  long trimmed = -1;
  long waits = -1;
};

__attribute__((noinline)) void read_a_line(idle_reader *r) {
  char buf[64];
  r->got = tcp_read_line(r->p.server, buf, sizeof buf);
}

// Reads a line with the stack shifted by pad bytes.
__attribute__((noinline)) void read_shifted(idle_reader *r, size_t pad) {
  volatile char *room = (volatile char *)alloca(pad + 1);
  room[0] = 0;
  read_a_line(r);
  room[0] = 1;
}

// An idle reader's line read waits a second at a time. Once its first idle second gave back the
// stack, the seconds after it touch no page of it again, on either way of waiting, wherever in a
// page the waiting frames happen to lie (eight readers, their stacks shifted 512 bytes apart).
TEST_F(Tcp, AnIdleLineReadStaysTrimmedSecondAfterSecond) {
  for (int nonblock = 0; nonblock < 2; nonblock++) {
    std::vector<std::unique_ptr<idle_reader>> rs;
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; i++) {
      rs.push_back(std::make_unique<idle_reader>());
      idle_reader *r = rs.back().get();
      if (nonblock) {
        ASSERT_EQ(1, tcp_set_blocking(r->p.server, 0));
      }
      ts.emplace_back([r, i] {
        r->tid = (int)syscall(SYS_gettid);
        r->at = zn_test::touch_deep_stack();
        read_shifted(r, (size_t)i * 512);
      });
    }
    for (auto &r : rs) {
      ASSERT_TRUE(zn_test::wait_until([&] { return r->at != 0 && zn_test::resident_kib_at(r->at) < 64; }));
      r->trimmed = zn_test::resident_kib_at(r->at);
      r->waits = waits_of(r->tid);
    }
    for (auto &r : rs) EXPECT_TRUE(zn_test::wait_until([&] { return waits_of(r->tid) >= r->waits + 2; }));
    for (size_t i = 0; i < rs.size(); i++) {
      EXPECT_EQ(rs[i]->trimmed, zn_test::resident_kib_at(rs[i]->at))
          << "KiB of the waiting stack shifted " << i * 512 << " bytes, " << (nonblock ? "waiting in poll" : "waiting in recv");
      EXPECT_TRUE(rs[i]->p.send("x\r\n"));
    }
    for (auto &t : ts) t.join();
    for (auto &r : rs) EXPECT_EQ(1, r->got);
  }
}

// With its stack, an idle reader gives back the page of its input buffer when the buffer holds
// nothing, and its next line maps it again; a buffer holding the start of a line keeps its page,
// and the line comes whole. Either way of waiting.
TEST_F(Tcp, AnIdleReadGivesBackItsInputBufferOnlyWhenEmpty) {
  const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
  for (int nonblock = 0; nonblock < 2; nonblock++) {
    for (bool part : {false, true}) {
      SCOPED_TRACE(std::string(nonblock ? "waiting in poll, " : "waiting in recv, ") +
                   (part ? "a line's start buffered" : "nothing buffered"));
      Pair p;
      if (nonblock) {
        ASSERT_EQ(1, tcp_set_blocking(p.server, 0));
      }
      ASSERT_EQ(1, p.server->inbuf_page);
      const uintptr_t buf = (uintptr_t)p.server->inbuf;
      ASSERT_EQ(0u, buf % page);
      auto resident = [&] { return zn_test::resident_pages_below(buf + page, page); };
      EXPECT_EQ(1, resident());
      if (part) {
        ASSERT_TRUE(p.send("abc"));
      }
      std::atomic<int> tid{0}, got{-1};
      char line[64] = "";
      std::thread t([&] {
        tid = (int)syscall(SYS_gettid);
        got = tcp_read_line(p.server, line, sizeof line);
      });
      ASSERT_TRUE(zn_test::wait_until([&] { return tid != 0 && waits_of(tid) >= 0; }));
      long waits = waits_of(tid);
      if (part) {
        // Two idle seconds passed: the second's trim is long done.
        EXPECT_TRUE(zn_test::wait_until([&] { return waits_of(tid) >= waits + 3; }));
        EXPECT_EQ(1, resident());
        EXPECT_EQ(3, p.server->in_fill);
      } else {
        EXPECT_TRUE(zn_test::wait_until([&] { return resident() == 0; }));
      }
      ASSERT_TRUE(p.send("def\r\n"));
      t.join();
      EXPECT_EQ(1, got.load());
      EXPECT_STREQ(part ? "abcdef" : "def", line);
      EXPECT_EQ(1, resident());
    }
  }
}

TEST_F(Tcp, UrgentByteWakesNoReadWait) {
  Pair p;
  ASSERT_EQ(1, send(p.client, "!", 1, MSG_OOB));
  long long t0 = lib_ms_clock();
  EXPECT_EQ(0, tcp_waitfor(p.server, 300));
  char buf[10];
  EXPECT_EQ(-2, tcp_read_timed(p.server, buf, sizeof buf, 300));
  EXPECT_GE(lib_ms_clock() - t0, 550);
  EXPECT_TRUE(tcp_isopen(p.server));
  ASSERT_TRUE(p.send("data\r\n"));
  EXPECT_EQ(1, tcp_read_line(p.server, buf, sizeof buf));
  EXPECT_STREQ("data", buf);
}

TEST_F(Tcp, Options) {
  Pair p;
  EXPECT_EQ(1, tcp_nodelay(p.server, 1));
  EXPECT_EQ(1, tcp_linger(p.server, 1, 10));
  EXPECT_EQ(1, tcp_rcvbuf_set(p.server->sock, 100000));
  EXPECT_EQ(1, tcp_sndbuf_set(p.server->sock, 100000));
  EXPECT_EQ(1, tcp_set_blocking(p.server, 0));
  EXPECT_EQ(0, p.server->blocking);
  // Reads still wait as asked on a descriptor left non-blocking.
  char buf[10];
  EXPECT_EQ(-2, tcp_read_timed(p.server, buf, sizeof buf, 100));
  ASSERT_TRUE(p.send("ok\r\n"));
  EXPECT_EQ(1, tcp_read_line(p.server, buf, sizeof buf));
  EXPECT_STREQ("ok", buf);
  EXPECT_EQ(1, tcp_set_blocking(p.server, 1));
  tcp_channel *none = nullptr;
  TCP_NEW(&none);
  EXPECT_EQ(0, tcp_nodelay(none, 1));
  EXPECT_EQ(0, tcp_set_blocking(none, 1));
  tcp_free(&none);
  EXPECT_EQ(0, tcp_is_nt());
  EXPECT_EQ(TCP_MAX_SOCKETS, tcp_max_sockets());
}

TEST_F(Tcp, DescriptorTable) {
  EXPECT_EQ(0, tcp_mark_socket(TCP_MAX_SOCKETS, 1));
  EXPECT_EQ(0, tcp_mark_socket(-1, 1));
  tcp_channel *l = nullptr;
  ASSERT_EQ(1, tcp_listen(&l, 0, "127.0.0.1", 1));
  int fd = tcp_test::raw_connect(tcp_test::port_of(l));
  tcp_channel *s = nullptr;
  ASSERT_EQ(1, tcp_accept_plain(&l->sock, &s));
  EXPECT_STREQ("127.0.0.1", s->peer_ip);
  EXPECT_EQ(1, tcp_close_marked());  // closes the marked, accepted socket
  EXPECT_EQ("", tcp_test::recv_some(fd, 1, 2000));
  s->sock = -1;
  tcp_free(&s);
  close(fd);
  tcp_free(&l);
  EXPECT_GT(tcp_socket_capacity(), 0);
}

TEST_F(Tcp, Udp) {
  int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_aton("127.0.0.1", &sa.sin_addr);
  ASSERT_EQ(0, bind(rx, (sockaddr *)&sa, sizeof sa));
  socklen_t len = sizeof sa;
  getsockname(rx, (sockaddr *)&sa, &len);
  tcp_channel *ch = nullptr;
  TCP_NEW(&ch);
  EXPECT_EQ(-1, tcp_udp_open(ch, "", 514));
  std::string host = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  ASSERT_EQ(1, tcp_udp_open(ch, host.c_str(), 514));
  EXPECT_EQ(5, tcp_udp_send(ch, "hello", 5));
  char buf[20];
  EXPECT_EQ(5, tcp_udp_recv(&rx, buf, sizeof buf));
  EXPECT_EQ(0, memcmp(buf, "hello", 5));
  close(rx);
  tcp_free(&ch);
}

TEST_F(Tcp, BufferPoolReusesExactSizes) {
  long long before = tcp_pool_bytes();
  char *a = tcp_bf_alloc(12345);
  EXPECT_EQ(before + 12345, tcp_pool_bytes());
  EXPECT_EQ(0, a[12344]);
  EXPECT_EQ(1, tcp_bf_free(a));
  char *b = tcp_bf_alloc(12345);
  EXPECT_EQ(a, b);
  char *c = tcp_bf_alloc(12346);
  EXPECT_NE(a, c);
  EXPECT_EQ(before + 12345 + 12346, tcp_pool_bytes());
  tcp_bf_free(b);
  tcp_bf_free(c);
  EXPECT_EQ(1, tcp_bf_free(nullptr));
  // Channels take their first buffer from the pool and give it back.
  tcp_channel *ch = nullptr;
  TCP_NEW(&ch);
  char *first = ch->inbuf;
  tcp_free(&ch);
  TCP_NEW(&ch);
  EXPECT_EQ(first, ch->inbuf);
  tcp_set_inbuf(ch, 8000);
  EXPECT_EQ(8000, ch->inbuf_size);
  tcp_free(&ch);
}

TEST_F(Tcp, SetInbufKeepsBufferedInput) {
  Pair p;
  ASSERT_TRUE(p.send("one\r\ntwo\r\n"));
  char buf[10];
  ASSERT_EQ(1, tcp_read_line(p.server, buf, sizeof buf));
  tcp_set_inbuf(p.server, 65540);
  EXPECT_EQ(65540, p.server->inbuf_size);
  ASSERT_EQ(1, tcp_read_line(p.server, buf, sizeof buf));
  EXPECT_STREQ("two", buf);
}

class TcpDeath : public Tcp {};

TEST_F(TcpDeath, FreeingAnUnknownBufferStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static char not_pooled[100];
  EXPECT_DEATH(tcp_bf_free(not_pooled), "");
}

TEST_F(TcpDeath, DamagedGuardStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tcp_channel *ch = nullptr;
  TCP_NEW(&ch);
  ch->guard = 1;
  EXPECT_DEATH(tcp_check_guard(ch), "");
  ch->guard = 0;
  tcp_free(&ch);
}

}  // namespace
