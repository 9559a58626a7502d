// The index network's pieces in this process: the lookup answer and its order, tokens and their
// answers, reply codes, the client's requests against a scripted master (reconnects, a broken
// link, no link), and the receiving end of a header feed against a scripted feeder on the real
// store.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "news/feed/xindex.h"
#include "news/store/hist.h"
#include "news/store/msg.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/tcplib.h"
#include "tests/news/intake_test_util.h"
#include "tests/news/item_test_util.h"
#include "tests/news/nntp_test_util.h"
#include "tests/news/store_test_util.h"
#include "tests/news/tarnil_test_util.h"

namespace {

using nntp_test::Client;

// ---- Lookup, tokens, codes ----

unsigned g_start;
// The lookup takes its random source as a plain function, so the value has to come from a global:
// a test sets g_start just before the call whose starting record it wants to fix.
unsigned fixed_start() { return g_start; }

// Joins the message index to a temporary store and replaces the random source, so that the order
// of hosts in an answer can be foretold.
class Lookup : public zn_store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_EQ(1, msg_init(dir_.path().c_str()));
    xindex_set_random(fixed_start);
  }
  void TearDown() override {
    // The hook outlives the fixture unless it is taken out here; later lookups in this process
    // would otherwise go on starting at g_start. The index is closed before the store below it,
    // the reverse of SetUp.
    xindex_set_random(nullptr);
    msg_exit();
    StoreTest::TearDown();
  }
};

// The start is the random value modulo the number of records, so 6 with six records is 0 again. Up
// to four hosts are taken from there to the end, then (start + 1) / 2 from the front. With start 5
// that is h5, then 6 / 2 = 3 more: h0 h1 h2. With start 1 it is h1 to h4, then h0.
TEST_F(Lookup, StartsAtTheRandomRecordAndAddsOneFromTheFrontForEveryTwoBefore) {
  for (int i = 0; i < 6; i++) {
    char host[8];
    snprintf(host, sizeof host, "h%d", i);
    ASSERT_EQ(1, msg_add("<six@x>", host, 10 + i, 0, 0));
  }
  ASSERT_EQ(1, msg_add("<one@x>", "lone.host", 3, 0, 0));
  struct {
    const char *mid;
    unsigned random;
    const char *answer;
  } cases[] = {
      {"<one@x>", 4, "200 lone.host "},
      {"<six@x>", 0, "200 h0 h1 h2 h3 "},
      {"<six@x>", 6, "200 h0 h1 h2 h3 "},
      {"<six@x>", 1, "200 h1 h2 h3 h4 h0 "},
      {"<six@x>", 3, "200 h3 h4 h5 h0 h1 "},
      {"<six@x>", 5, "200 h5 h0 h1 h2 "},
      {"<none@x>", 0, "500 Sorry nothing found for that message"},
  };
  for (const auto &c : cases) {
    g_start = c.random;
    char out[XINDEX_LINE_SIZE];
    xindex_lookup_answer(c.mid, out);
    EXPECT_STREQ(c.answer, out) << c.mid << " random " << c.random;
  }
}

TEST_F(Lookup, LongHostsAreCutAndTheAnswerStopsGrowingPast500) {
  std::vector<std::string> hosts;
  for (int i = 0; i < 8; i++) {
    // Each name has 155 characters, 150 of them one letter of its own, so even a cut name shows
    // which record it came from.
    hosts.push_back(std::string(150, (char)('a' + i)) + ".test");
    ASSERT_EQ(1, msg_add("<long@x>", hosts.back().c_str(), i, 0, 0));
  }
  g_start = 3;  // 3 4 5 6, then 0 1
  char out[XINDEX_LINE_SIZE];
  xindex_lookup_answer("<long@x>", out);
  std::string text(out);
  std::string want = "200 ";
  // Host 1 is missing from this list because the answer must be full before its turn comes. The
  // size is tested before a host is added, not after, as in the answer itself.
  for (int i : {3, 4, 5, 6, 0}) {
    if (want.size() > XINDEX_LOOKUP_FULL) break;
    want += hosts[i].substr(0, XINDEX_LOOKUP_ADD - 1) + " ";
  }
  EXPECT_EQ(want, text);
  // The last host may be added when the text is exactly at the limit, and it brings at most
  // XINDEX_LOOKUP_ADD characters with its space; hence the sum, plus one for the strict
  // comparison.
  EXPECT_LT(text.size(), (size_t)XINDEX_LOOKUP_FULL + XINDEX_LOOKUP_ADD + 1);
}

// The response is derived from token, challenge and user name together, and xtoken checks it
// against the token now held for that user. Changing any one of these must make the check fail.
TEST(XindexToken, AnAnswerHoldsOnlyForItsChallengeUserAndCurrentToken) {
  mutex_init();
  char token[XINDEX_TOKEN_SIZE], again[XINDEX_TOKEN_SIZE];
  ASSERT_EQ(1, xindex_token_new("ann", token));
  // A 128-bit number has at most 39 decimal digits and falls below 20 digits about three times in
  // 10^20, so this bound does not fail by chance.
  EXPECT_GE(strlen(token), 20u) << token;  // 128 random bits in decimal
  EXPECT_EQ(strspn(token, "0123456789"), strlen(token));
  char r[XINDEX_RESPONSE_SIZE];
  ASSERT_EQ(1, xindex_response(token, "12345", "ann", r));
  EXPECT_EQ(64u, strlen(r));
  EXPECT_EQ(strspn(r, "0123456789abcdef"), strlen(r));
  EXPECT_EQ(1, xtoken("ann", "12345", r));
  EXPECT_EQ(0, xtoken("ann", "12346", r));
  EXPECT_EQ(0, xtoken("bob", "12345", r));
  EXPECT_EQ(0, xtoken("ann", "12345", "0"));
  // The changed character is still a hex digit and the length stays 64, so the refusal below comes
  // from comparing the value and not from its form.
  r[0] = r[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(0, xtoken("ann", "12345", r));
  // A new login makes a new token; answers under the old one no longer hold.
  ASSERT_EQ(1, xindex_response(token, "7", "ann", r));
  // The response to challenge 7 was made from the old token before this call, so replacing the
  // token is what spoils it.
  ASSERT_EQ(1, xindex_token_new("ann", again));
  EXPECT_STRNE(token, again);
  EXPECT_EQ(0, xtoken("ann", "7", r));
}

// The three digits must stand at the very start and be followed by something other than a digit,
// or by the end. A fourth digit, a leading space or plain text such as the client's own "lost
// connection" gives -1.
TEST(XindexCode, OnlyALeadingThreeDigitCodeCounts) {
  struct {
    const char *line;
    int code;
  } cases[] = {{"200 thanks", 200},   {"208", 208},          {"508 x", 508}, {"lost connection", -1},
               {"none", -1},          {"20 short", -1},      {"2000 x", -1}, {"", -1},
               {" 200 lead", -1},     {"301\r\n", 301}};
  for (const auto &c : cases) EXPECT_EQ(c.code, xindex_code(c.line)) << c.line;
}

// ---- The client against a scripted master ----

// A loopback listener whose connections a test's handler serves, one thread each.
class Scripted {
 public:
  using handler = std::function<void(Client &, int)>;  // the server end, the connection number
  explicit Scripted(handler h) : h_(std::move(h)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    EXPECT_EQ(0, bind(fd_, (sockaddr *)&sa, sizeof sa));
    EXPECT_EQ(0, listen(fd_, 50));
    socklen_t len = sizeof sa;
    // The address was bound with port 0, which lets the kernel choose a free port; it can be read
    // back only after the bind.
    getsockname(fd_, (sockaddr *)&sa, &len);
    port_ = ntohs(sa.sin_port);
    accept_thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // Waiting in steps of 100 ms lets the loop notice stop_; a bare accept would block for
        // good once no more clients come, and the destructor's join with it.
        if (poll(&p, 1, 100) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // Numbers start at 1 and are copied into the thread, so a handler can treat the first link
        // differently. The count goes up at accept, before any login has been read.
        int n = ++count_;
        conns_.emplace_back([this, c, n] {
          Client end;
          end.adopt(c);
          h_(end, n);
        });
      }
    });
  }
  ~Scripted() {
    stop_ = true;
    // The accept thread is joined first because it alone adds to conns_; after that the vector can
    // be walked without a lock. Joining the handlers waits until they return, so a test should
    // stop the client before its master goes out of scope.
    accept_thread_.join();
    for (std::thread &t : conns_) t.join();
    close(fd_);
  }
  int port() const { return port_; }
  int count() const { return count_.load(); }

 private:
  // Several connection threads may call this at once, so whatever a handler changes in the test
  // must be atomic.
  handler h_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread accept_thread_;
  std::vector<std::thread> conns_;
};

// A master that greets, takes any login and sends the 301 block.
bool master_login(Client &c, const std::string &feeders = "") {
  c.send("200 scripted master\r\n");
  std::string line;
  // False covers both a closed link and a first line that is no login. The handlers return on it,
  // which ends the connection.
  if (!c.line(&line) || line.rfind("xindex login ", 0) != 0) return false;
  c.send("301 Login successful data follows, ends with dot\r\ntoken 99\r\nfeeders " + feeders + "\r\n.\r\n");
  return true;
}

// The client under test is one per process, with no handle to pass around, so TearDown has to stop
// it even when a test ended early on a failed assertion. Tests that stopped it themselves stop it
// twice.
class Client_ : public zn_store_test::StoreTest {
 protected:
  void TearDown() override {
    xindex_stop();
    xindex_set_reconnect_ms(0);
    StoreTest::TearDown();
  }
  void use_master(int port, bool feeder) {
    configure("\tg_index_servers \"127.0.0.1:" + std::to_string(port) + "\"\n\tg_index_username \"cli\"\n" +
              "\tg_index_password \"Cli-Pw-Zq7\"\n" + (feeder ? "\tg_index_server true\n" : ""));
  }
};

TEST_F(Client_, RequestsArePipelinedOnTheOneLinkAndAnsweredInOrder) {
  std::atomic<int> lines{0};
  Scripted master([&](Client &c, int) {
    if (!master_login(c)) return;
    std::string line;
    while (c.line(&line, 20000)) {
      // Counted before the reply goes out, so a caller that has its answer is already in the
      // count.
      lines++;
      if (line.rfind("xindex lookup <found@x>", 0) == 0) c.send("200 h1.test h2.test \r\n");
      else if (line.rfind("xindex lookup ", 0) == 0) c.send("500 Sorry nothing found for that message\r\n");
      else if (line.rfind("xindex verify ", 0) == 0) c.send("208 cli User token was correct\r\n");
      else c.send("200 thanks\r\n");
    }
  });
  use_master(master.port(), true);
  xindex_set_reconnect_ms(100);
  ASSERT_EQ(1, xindex_start());
  // The link is made in the background after xindex_start; a request sent before this point could
  // find no link.
  ASSERT_TRUE(zn_test::wait_until([] { return xindex_connected() == 1; }, std::chrono::seconds(20)));
  char hosts[XINDEX_ANSWER_SIZE], reply[XINDEX_LINE_SIZE];
  EXPECT_EQ(1, xindex_lookup("<found@x>", hosts, reply));
  EXPECT_STREQ("h1.test h2.test ", hosts);
  EXPECT_STREQ("200 h1.test h2.test ", reply);
  EXPECT_EQ(0, xindex_lookup("<gone@x>", hosts, reply));
  EXPECT_STREQ("", hosts);
  EXPECT_EQ(1, xindex_verify_remote("cli", "5", "ab", reply));
  EXPECT_STREQ("208 cli User token was correct", reply);
  // Many callers at once share the link; each gets its own answer.
  std::vector<std::thread> callers;
  std::atomic<int> right{0};
  for (int i = 0; i < 16; i++)
    callers.emplace_back([&, i] {
      char h[XINDEX_ANSWER_SIZE], r[XINDEX_LINE_SIZE];
      std::string mid = i % 2 ? "<found@x>" : "<gone" + std::to_string(i) + "@x>";
      int got = xindex_lookup(mid.c_str(), h, r);
      // Odd callers ask for the id that exists and even ones for ids that do not, so i % 2 is also
      // the expected return value. An answer handed to a caller of the other kind lowers the total
      // below 16.
      if (got == (i % 2) && (i % 2 ? std::string(h) == "h1.test h2.test " : std::string(h).empty())) right++;
      xindex_wegotit(("<w" + std::to_string(i) + "@x>").c_str(), 0, i);
    });
  for (std::thread &t : callers) t.join();
  EXPECT_EQ(16, right.load());
  // Two lookups and one verify came first, then 16 callers with a lookup and a wegotit each. The
  // number is read without waiting, so xindex_wegotit must not return before the master has read
  // its line.
  EXPECT_EQ(3 + 32, lines.load());
  EXPECT_EQ(1, master.count());
  EXPECT_EQ(std::string::npos, log().find("Cli-Pw-Zq7"));
  // Closing the link here ends the handler's read loop; TearDown would come too late, since it
  // runs after the master's destructor has joined that handler.
  xindex_stop();
}

TEST_F(Client_, ABrokenLinkEndsItsRequestAsLostAndTheLinkComesBack) {
  Scripted master([&](Client &c, int n) {
    if (!master_login(c)) return;
    std::string line;
    if (n == 1) {
      // Returning after this read closes the link while the lookup is still waiting for its reply.
      c.line(&line);  // the request is read and never answered
      return;
    }
    while (c.line(&line, 20000)) c.send("200 thanks\r\n");
  });
  use_master(master.port(), true);
  xindex_set_reconnect_ms(100);
  ASSERT_EQ(1, xindex_start());
  ASSERT_TRUE(zn_test::wait_until([] { return xindex_connected() == 1; }, std::chrono::seconds(20)));
  char hosts[XINDEX_ANSWER_SIZE], reply[XINDEX_LINE_SIZE];
  EXPECT_EQ(0, xindex_lookup("<x@x>", hosts, reply));
  EXPECT_STREQ("lost connection", reply);
  // Both conditions are needed: the count rises before the second login is done, and the connected
  // flag alone does not tell the second link from the first.
  ASSERT_TRUE(zn_test::wait_until([&] { return master.count() == 2 && xindex_connected() == 1; },
                                  std::chrono::seconds(20)));
  EXPECT_EQ(1, xindex_lookup("<x@x>", hosts, reply));
  EXPECT_STREQ("200 thanks", reply);
  xindex_stop();
}

TEST_F(Client_, ManyReconnectsStartOneIncomingThreadAndNothingWaitsWithoutALink) {
  Scripted master([&](Client &c, int) { master_login(c); });  // every link closes after its login
  use_master(master.port(), false);
  xindex_set_reconnect_ms(20);
  ASSERT_EQ(1, xindex_start());
  ASSERT_TRUE(zn_test::wait_until([&] { return master.count() >= 10; }, std::chrono::seconds(30)));
  EXPECT_EQ(1, xindex_in_starts());
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; i++) {
    // The link comes and goes during the loop, so moments when it is up are passed over; the calls
    // of interest are those made without one.
    if (xindex_connected()) continue;
    EXPECT_EQ(1, xindex_wegotit("<quick@x>", 0, i));
    EXPECT_EQ(1, xindex_expired("me.test", i));
  }
  // Up to 200 calls are made, so a wait of just 25 ms in each would already use up the five
  // seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  xindex_stop();
  char reply[XINDEX_LINE_SIZE];
  EXPECT_EQ(0, xindex_verify_remote("cli", "1", "ab", reply));
  // No master sent this line: the client makes it itself, with the configured server list in
  // brackets.
  EXPECT_EQ("508 could not connect to index servers (127.0.0.1:" + std::to_string(master.port()) + ")",
            std::string(reply));
  EXPECT_EQ(1, xindex_in_starts());
}

TEST_F(Client_, AMasterThatRefusesTheLoginIsTriedAgain) {
  Scripted master([&](Client &c, int) {
    c.send("200 scripted master\r\n");
    std::string line;
    if (c.line(&line)) c.send("508 login failed\r\n");
  });
  use_master(master.port(), true);
  xindex_set_reconnect_ms(50);
  ASSERT_EQ(1, xindex_start());
  ASSERT_TRUE(zn_test::wait_until([&] { return master.count() >= 3; }, std::chrono::seconds(30)));
  // Three connections were accepted, yet none counts as connected, because that state needs a
  // login the master took.
  EXPECT_EQ(0, xindex_connected());
  EXPECT_NE(std::string::npos, log().find("xindex:  login failed (508 login failed)"));
  xindex_stop();
}

// ---- The receiving end of a header feed ----

class Take : public zn_intake_test::Feed {
 protected:
  void SetUp() override {
    Feed::SetUp();
    // The small limit lets the plain test head through, while one padded with 4000 characters goes
    // over it.
    reconfigure("\tg_msg_max \"3kb\"\n");
  }
  // Runs feed_take on a channel whose other end is c, as the feeder would see it.
  void run(Client &c) {
    int p = port();
    // The thread outlives this call: it captures nothing of this frame.
    taker_ = std::thread([p] {
      tcp_channel *ch = nullptr;
      TCP_NEW(&ch);
      if (tcp_opena(ch, "127.0.0.1", p, nullptr, __FILE__, __LINE__)) {
        tcp_set_timeout(ch, 20000);
        feed_take(ch);
      }
      tcp_free(&ch);
    });
    tcp_channel *srv = nullptr;
    ASSERT_EQ(1, tcp_accept(listener_, &srv));
    c.adopt(srv->sock);
    // The test's client closes it untracked: the table must not think it still open.
    dfopen_raw(srv->sock, DFOPEN_RAW_CLOSE, __FILE__, __LINE__);
    // The descriptor now belongs to c; without this, tcp_free would close it under the test's
    // client.
    srv->sock = -1;
    tcp_free(&srv);
  }
  void TearDown() override {
    // The taker works on the store, so it must have ended before the base class takes the store
    // down. A test that already joined it leaves nothing to join.
    if (taker_.joinable()) taker_.join();
    Feed::TearDown();
  }
  std::thread taker_;
};

TEST_F(Take, ChecksAndHeadsAreAnsweredAndHeadsStoredHeaderOnly) {
  Client c;
  run(c);
  std::string head = zn_intake_test::article("<head@x>", "");
  head.resize(head.size() - 2);  // the head alone, without the blank line
  std::string big = zn_intake_test::article("<big@x>", "");
  big.resize(big.size() - 2);
  big += "\r\nX-Pad: " + std::string(4000, 'p');
  c.send("CHECK <head@x>\r\nCHECK not-a-mid\r\nCHECK <head@x>\r\n");
  EXPECT_EQ("238 <head@x> yes please", c.line_or_empty());
  EXPECT_EQ("438 not-a-mid invalid mid", c.line_or_empty());
  // Nothing has been stored yet: the yes to the first CHECK is enough for the same id to be turned
  // down, until its head has arrived or been refused.
  EXPECT_EQ("438 <head@x> already have it", c.line_or_empty());
  c.send("TAKEHEAD <head@x>\r\n" + head + "\r\n.\r\n");
  EXPECT_EQ("239 <head@x> article stored ok", c.line_or_empty());
  // The CHECK travels right behind the oversized head. Its answer shows that the refused head was
  // read up to its dot and that no part of it was taken for a command.
  c.send("TAKEHEAD <big@x>\r\n" + big + "\r\n.\r\nCHECK <after@x>\r\n");
  EXPECT_EQ("439 <big@x> message size exceeded", c.line_or_empty());
  EXPECT_EQ("238 <after@x> yes please", c.line_or_empty());
  c.send("FROB x\r\nquit\r\n");
  EXPECT_EQ("500 unknown xindex command (frob)", c.line_or_empty());
  EXPECT_EQ("221 Command QUIT, disconnecting", c.line_or_empty());
  EXPECT_TRUE(c.closed());
  taker_.join();
  std::string body;
  std::string stored_head = stored("<head@x>", &body);
  EXPECT_NE(std::string::npos, stored_head.find("Message-ID: <head@x>")) << stored_head;
  EXPECT_EQ("", body);
  EXPECT_EQ("", stored("<big@x>"));
  // Refused, so offered again it is wanted.
  EXPECT_EQ(1, hist_reserve(nullptr, "<big@x>"));
}

// A head past g_msg_max is read on to its end without its bytes being kept, then refused.
TEST_F(Take, HeadPastTheLimitIsReadOnWithoutItsBytesBeingKept) {
  reconfigure("\tg_msg_max \"1mb\"\n");
  Client c;
  run(c);
  std::string head = zn_intake_test::article("<huge@x>", "");
  head.resize(head.size() - 2);
  c.send("TAKEHEAD <huge@x>\r\n" + head + "\r\n");
  // Each pad line is 7 + 91 + 2 = 100 bytes, so 10,000 of them make exactly 1,000,000 bytes that
  // end on a whole header line.
  std::string pad;
  while (pad.size() < 1000000) pad += "X-Pad: " + std::string(91, 'p') + "\r\n";
  // Twenty times the limit: what the socket buffers can hold aside, the taker has read it.
  for (int i = 0; i < 20; i++) c.send(pad);
  // The closing dot has not been sent, so the taker is still inside the head and the dump shows
  // what it holds at that moment.
  ASSERT_EQ(1, dmalloc_dump_to(dir_.file("dump.log").c_str()));
  // Half the limit is asked for, not the limit itself: the part gathered before the head grew too
  // large must have been let go as well.
  EXPECT_LT(tarnil_test::article_bytes_in_dump(zn_test::read_file(dir_.file("dump.log"))), 1048576 / 2);
  c.send(".\r\nquit\r\n");
  EXPECT_EQ("439 <huge@x> message size exceeded", c.line_or_empty(60000));
  EXPECT_EQ("221 Command QUIT, disconnecting", c.line_or_empty());
  taker_.join();
  EXPECT_EQ("", stored("<huge@x>"));
}

}  // namespace
