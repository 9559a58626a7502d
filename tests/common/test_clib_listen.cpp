// Listener lists: opening from setting texts, adopting inherited descriptors, accepting, closing.
// Real sockets on 127.0.0.1.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/clib_listen.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"
#include "tests/support/zn_test.h"

namespace {

constexpr int k_slots = 50;  // as the server's lists

// A port that was free a moment ago (bound on port 0 and closed again).
using zn_test::free_port;

// A socket of the test's own, listening on an ephemeral loopback port.
int plain_listener(int *port) {
  // The port in sa stays 0, so the kernel picks one and getsockname reads it back for the caller.
  // The caller owns the returned descriptor; -1 means that bind or listen failed.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (sockaddr *)&sa, sizeof sa) != 0 || listen(fd, 10) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof sa;
  getsockname(fd, (sockaddr *)&sa, &len);
  if (port) *port = ntohs(sa.sin_port);
  return fd;
}

// Returns a connected descriptor for the caller to close, or -1. A failure also serves as evidence
// that nobody listens on the port any more.
int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((unsigned short)port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (sockaddr *)&sa, sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Asks the kernel instead of the channel record, so the tests see what was really bound. It is
// also how they learn the port when an entry said 0.
int local_port(const tcp_channel *ch) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(ch->sock, (sockaddr *)&sa, &len) != 0) return -1;
  return ntohs(sa.sin_port);
}

std::string local_addr(const tcp_channel *ch) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(ch->sock, (sockaddr *)&sa, &len) != 0) return "";
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf) ? buf : "";
}

// Counts up to the first null slot, so it relies on lists being filled from the front without
// gaps. The capacity check comes first and keeps the scan inside the array.
int used(tcp_channel **list, int capacity) {
  int n = 0;
  while (n < capacity && list[n]) n++;
  return n;
}

// A list of k_slots slots that is closed at the end of the test whatever happened.
struct List {
  tcp_channel *slot[k_slots];
  List() {
    for (auto &s : slot) s = reinterpret_cast<tcp_channel *>(0x1);  // must be cleared by the opener
  }
  ~List() {
    // A marker still in place means the opener did not clear the whole list. Closing would then
    // treat 0x1 as a channel, so the list is left alone.
    bool cleared = true;
    for (auto &s : slot)
      if (s == reinterpret_cast<tcp_channel *>(0x1)) cleared = false;
    if (cleared) clib_close_list(slot);
  }
  int count() { return used(slot, k_slots); }
};

class ListenLists : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mutex_init();
    tcp_init(nullptr);
  }
  zn_test::TempDir dir_;
};

TEST_F(ListenLists, APortAloneListensOnAllInterfaces) {
  int port = free_port();
  List l;
  // The default 119 differs from the port in the text, so the port check below shows that the
  // entry won over the default.
  EXPECT_EQ(clib_listen_list(l.slot, k_slots, std::to_string(port).c_str(), 119), 1);
  ASSERT_EQ(l.count(), 1);
  EXPECT_EQ(local_port(l.slot[0]), port);
  EXPECT_EQ(local_addr(l.slot[0]), "0.0.0.0");
  EXPECT_EQ(l.slot[1], nullptr);
  EXPECT_EQ(l.slot[2], nullptr);
}

TEST_F(ListenLists, AnAddressAloneUsesTheDefaultPort) {
  int port = free_port();
  List l;
  EXPECT_EQ(clib_listen_list(l.slot, k_slots, "127.0.0.1", port), 1);
  ASSERT_EQ(l.count(), 1);
  EXPECT_EQ(local_port(l.slot[0]), port);
  EXPECT_EQ(local_addr(l.slot[0]), "127.0.0.1");
}

TEST_F(ListenLists, AddressPortAndPortEntriesOpenOneChannelEach) {
  int a = free_port(), b = free_port();
  // A comma followed by a tab stands between the entries. The expected count of 2 shows that a run
  // of separators does not make an empty entry.
  std::string text = "127.0.0.1:" + std::to_string(a) + ",\t" + std::to_string(b);
  List l;
  EXPECT_EQ(clib_listen_list(l.slot, k_slots, text.c_str(), 119), 2);
  ASSERT_EQ(l.count(), 2);
  EXPECT_EQ(local_addr(l.slot[0]), "127.0.0.1");
  EXPECT_EQ(local_port(l.slot[0]), a);
  EXPECT_EQ(local_addr(l.slot[1]), "0.0.0.0");
  EXPECT_EQ(local_port(l.slot[1]), b);
}

TEST_F(ListenLists, DisablingWordsSwitchTheServiceOff) {
  int port = free_port();
  for (const char *word : {"NONE", "none", "Disabled", "disable", "-1"}) {
    List l;
    // The result is 1 although no channel opens: the disabling word counts as a handled entry.
    // That keeps a service switched off on purpose apart from one whose entries all failed, which
    // gives 0.
    EXPECT_EQ(clib_listen_list(l.slot, k_slots, word, port), 1) << word;
    EXPECT_EQ(l.count(), 0) << word;
  }
}

TEST_F(ListenLists, EntriesBeforeTheDisablingWordStillOpen) {
  int port = free_port(), other = free_port();
  std::string text = std::to_string(port) + " disabled " + std::to_string(other);
  List l;
  // The 2 is one opened channel plus the disabling word. The port after the word is not opened, so
  // the list holds one channel.
  EXPECT_EQ(clib_listen_list(l.slot, k_slots, text.c_str(), 119), 2);
  ASSERT_EQ(l.count(), 1);
  EXPECT_EQ(local_port(l.slot[0]), port);
}

TEST_F(ListenLists, SixtyEntriesFillFortyEightSlotsAndStop) {
  std::string text;
  // Port 0 lets the kernel choose a different port for each entry, so the sixty entries do not
  // collide with each other.
  for (int i = 0; i < 60; i++) text += "127.0.0.1:0,";
  List l;
  // With 50 slots the opener stops at 50 - 2 = 48, and the last two slots stay null. Readers of
  // the list depend on a null slot to find its end.
  EXPECT_EQ(clib_listen_list(l.slot, k_slots, text.c_str(), 119), 48);
  EXPECT_EQ(l.count(), 48);
  EXPECT_EQ(l.slot[48], nullptr);
  EXPECT_EQ(l.slot[49], nullptr);
}

TEST_F(ListenLists, BlankTextWithoutDefaultOpensNothing) {
  List l;
  // A default of -1 stands for no default port, so blank text has nothing to fall back on. Null
  // text behaves like empty text.
  EXPECT_EQ(clib_listen_list(l.slot, k_slots, "", -1), 0);
  EXPECT_EQ(l.count(), 0);
  List l2;
  EXPECT_EQ(clib_listen_list(l2.slot, k_slots, nullptr, -1), 0);
}

TEST_F(ListenLists, BlankTextListensOnTheDefaultPort) {
  int port = free_port();
  List l;
  // Text made only of separators counts as blank, so the default port applies here.
  EXPECT_EQ(clib_listen_list(l.slot, k_slots, " , ", port), 1);
  ASSERT_EQ(l.count(), 1);
  EXPECT_EQ(local_port(l.slot[0]), port);
}

TEST_F(ListenLists, EntriesThatAllFailLeaveTheServiceOff) {
  int busy_port = 0;
  // This socket holds its port until the end of the test, which makes the bind of the only entry
  // fail.
  int busy = plain_listener(&busy_port);
  ASSERT_GE(busy, 0);
  int port = free_port();
  std::string text = "127.0.0.1:" + std::to_string(busy_port);
  List l;
  // The default port passed here is free and would open. The result 0 shows that the default
  // serves blank text only and does not replace entries that failed.
  EXPECT_EQ(clib_listen_list(l.slot, k_slots, text.c_str(), port), 0);
  EXPECT_EQ(l.count(), 0);
  close(busy);
}

// Entries that are not what they claim never turn into other listeners, least of all one on
// every interface at the default port.
TEST_F(ListenLists, BrokenEntriesAreRefusedNotReinterpreted) {
  int port = free_port();
  std::string p = std::to_string(port);
  for (const std::string &text : std::vector<std::string>{"127.0.0.1:70000", "127.0.0.1:65536", ":-5", ":abc", "127.0.0.1:", ":",
                           "127.0.0.1 : " + p, "127.0.0.1: " + p, "127.0.0.1 :" + p, "127.0.0.1:1:2",
                           "127.0.0.1:99999999999", "no-such-host.invalid", "no-such-host.invalid:" + p,
                           "192.0.2.1:" + p}) {
    List l;
    // The default port is free, so an entry wrongly read as blank or as a bare address would open
    // a listener and show up in both checks.
    EXPECT_EQ(clib_listen_list(l.slot, k_slots, text.c_str(), port), 0) << text;
    EXPECT_EQ(l.count(), 0) << text;
  }
  // A good entry next to a broken one still opens.
  List l;
  // Only the entry that opened is counted; the broken one before it neither adds to the result nor
  // stops the scan.
  EXPECT_EQ(clib_listen_list(l.slot, k_slots, ("127.0.0.1:70000 127.0.0.1:" + p).c_str(), 119), 1);
  ASSERT_EQ(l.count(), 1);
  EXPECT_EQ(local_port(l.slot[0]), port);
}

TEST_F(ListenLists, AHostNameThatResolvesListensOnItsAddress) {
  int port = free_port();
  List l;
  EXPECT_EQ(clib_listen_list(l.slot, k_slots, ("localhost:" + std::to_string(port)).c_str(), 119), 1);
  ASSERT_EQ(l.count(), 1);
  EXPECT_EQ(local_addr(l.slot[0]), "127.0.0.1");
  EXPECT_EQ(local_port(l.slot[0]), port);
}

TEST_F(ListenLists, AcceptOnIdleListsReturnsAtOnce) {
  List l;
  ASSERT_EQ(clib_listen_list(l.slot, k_slots, "127.0.0.1:0 127.0.0.1:0", -1), 2);
  tcp_channel *fresh = nullptr;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(clib_accept_list(l.slot, &fresh), 0);
  // The bound is far below a wait a caller would notice, yet leaves slack for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(fresh, nullptr);
}

TEST_F(ListenLists, AcceptTakesTheReadyChannelOfTheList) {
  List l;
  ASSERT_EQ(clib_listen_list(l.slot, k_slots, "127.0.0.1:0 127.0.0.1:0", -1), 2);
  // The client goes to the second listener, so the accept has to look past an idle first one.
  int client = connect_to(local_port(l.slot[1]));
  ASSERT_GE(client, 0);
  tcp_channel *fresh = nullptr;
  // The client's connect can return before the listener reports ready, and clib_accept_list does
  // not wait, so readiness is polled first.
  ASSERT_TRUE(zn_test::wait_until([&] { return tcp_waitfor(l.slot[1], 0) == 1; }));
  ASSERT_EQ(clib_accept_list(l.slot, &fresh), 1);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->local_port, local_port(l.slot[1]));
  EXPECT_STREQ(fresh->peer_ip, "127.0.0.1");
  ASSERT_EQ(tcp_printf(fresh, "hello\r\n"), 1);
  char buf[16] = {0};
  // Seven bytes are "hello" plus CR LF. Reading them at the client proves that the accepted
  // channel is the other end of this connection; the zeroed buffer supplies the terminator.
  EXPECT_EQ(read(client, buf, 7), 7);
  EXPECT_STREQ(buf, "hello\r\n");
  tcp_free(&fresh);
  close(client);
}

TEST_F(ListenLists, ListenersNeverBlockTheAcceptWhenTheClientIsGone) {
  List l;
  ASSERT_EQ(clib_listen_list(l.slot, k_slots, "127.0.0.1:0", -1), 1);
  // A client can vanish between the readiness report and the accept. On a blocking socket that
  // accept would then hang until the next client came.
  EXPECT_NE(fcntl(l.slot[0]->sock, F_GETFL) & O_NONBLOCK, 0);
  tcp_channel *fresh = nullptr;
  // A direct accept with nothing waiting fails at once instead of holding the caller.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tcp_accept(l.slot[0], &fresh), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  tcp_free(&fresh);
}

TEST_F(ListenLists, CloseFreesEveryChannelAndClearsTheSlots) {
  int port = free_port();
  // A plain array instead of List, because closing is what is tested here and the test does it
  // itself.
  tcp_channel *slot[k_slots];
  ASSERT_EQ(clib_listen_list(slot, k_slots, ("127.0.0.1:" + std::to_string(port)).c_str(), -1), 1);
  EXPECT_EQ(clib_close_list(slot), 0);
  EXPECT_EQ(slot[0], nullptr);
  // The port is free again.
  EXPECT_LT(connect_to(port), 0);
  tcp_channel *again[k_slots];
  // Opening the same port again shows that the first listener was really released and not just
  // dropped from the list.
  EXPECT_EQ(clib_listen_list(again, k_slots, ("127.0.0.1:" + std::to_string(port)).c_str(), -1), 1);
  clib_close_list(again);
}

TEST_F(ListenLists, AdoptUsesTheNumbersAsTheyAre) {
  tcp_channel *slot[k_slots];
  // The numbers need not belong to open sockets: this variant only parses them, in contrast to
  // clib_sockets_adopt_checked below. Comma, blank and tab all separate.
  EXPECT_EQ(clib_sockets_adopt(slot, k_slots, "7, 9\t11"), 3);
  ASSERT_NE(slot[2], nullptr);
  EXPECT_EQ(slot[0]->sock, 7);
  EXPECT_EQ(slot[1]->sock, 9);
  EXPECT_EQ(slot[2]->sock, 11);
  EXPECT_EQ(slot[3], nullptr);
  // Not ours to close: the records are let go without their descriptors.
  for (int i = 0; slot[i]; i++) {
    slot[i]->sock = -1;
    tcp_free(&slot[i]);
  }
}

TEST_F(ListenLists, AdoptStopsAtCapacityLessTwo) {
  std::string text;
  for (int i = 0; i < 20; i++) text += std::to_string(100 + i) + ",";
  tcp_channel *slot[10];
  // Twenty numbers are offered to ten slots, and 10 - 2 = 8 are taken, the same reserve of two
  // null slots as when opening.
  EXPECT_EQ(clib_sockets_adopt(slot, 10, text.c_str()), 8);
  EXPECT_EQ(slot[8], nullptr);
  EXPECT_EQ(slot[9], nullptr);
  for (int i = 0; slot[i]; i++) {
    // Detached first, so that tcp_free does not close whatever this process may have open under
    // the numbers 100 to 107.
    slot[i]->sock = -1;
    tcp_free(&slot[i]);
  }
}

TEST_F(ListenLists, CheckedAdoptTakesOnlyListeningSockets) {
  int port = 0;
  int listening = plain_listener(&port);
  ASSERT_GE(listening, 0);
  int unbound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int pipefd[2];
  ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Each other entry fails in its own way: a stream socket that does not listen, a pipe, a word,
  // standard input, a datagram socket, and a number far above the usual descriptors.
  std::string text = std::to_string(unbound) + "," + std::to_string(pipefd[0]) + ",junk,0," +
                     std::to_string(udp) + "," + std::to_string(listening) + ",999999";
  tcp_channel *slot[k_slots];
  ASSERT_EQ(clib_sockets_adopt_checked(slot, k_slots, text.c_str()), 1);
  // The only valid entry comes next to last in the text but lands in slot 0, so refused entries
  // leave no gaps.
  EXPECT_EQ(slot[0]->sock, listening);
  EXPECT_EQ(slot[1], nullptr);
  // The adopted listener accepts through the channel layer.
  int client = connect_to(port);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(zn_test::wait_until([&] { return tcp_waitfor(slot[0], 0) == 1; }));
  tcp_channel *fresh = nullptr;
  EXPECT_EQ(clib_accept_list(slot, &fresh), 1);
  tcp_free(&fresh);
  close(client);
  // The channel now owns the descriptor: closing the list closes it.
  clib_close_list(slot);
  // F_GETFD fails on a closed descriptor, which makes it a probe without side effects. The test
  // closes the other descriptors itself, since no channel took them over.
  EXPECT_EQ(fcntl(listening, F_GETFD), -1);
  close(unbound);
  close(pipefd[0]);
  close(pipefd[1]);
  close(udp);
}

}  // namespace
