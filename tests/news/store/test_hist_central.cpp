// The central history client against a server in the test on 127.0.0.1 that answers by the
// message-id it is asked about: out of order, not at all, or by closing the connection.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "news/store/hist.h"
#include "runtime/tcplib.h"
#include "tests/news/store_test_util.h"
#include "tests/runtime/loopback_test_util.h"
#include "tests/support/zn_test.h"

using zn_test::wait_until;

namespace {

// Runs the central history client's whist_ calls against a scripted server on the loopback address
// and checks the replies, the return values and the counters in the status line. A test normally
// builds the server first and then points the configuration at its port, since the port is known
// only once the server exists. Requests go out either through the blocking whist_check() and
// whist_add(), or through whist_send() with a reply buffer and a flag, in which case the test
// itself calls whist_reader() until the flags are set. The server's handler and the test share the
// list of received lines under a mutex.
bool starts(const std::string &s, const std::string &p) { return s.compare(0, p.size(), p) == 0; }

std::string upper(std::string s) {
  for (char &c : s) c = (char)toupper((unsigned char)c);
  return s;
}

// Answers "hist_check <id>": an id beginning "<known" with 438 (the id in capitals), "<drop"
// never, "<close" by closing the connection, "<hold" only after the next request was answered;
// any other with 238.
class FakeCentral {
 public:
  FakeCentral() {
    server_.start([this](int fd) { serve(fd); });
  }
  // Stopped here, while m_ and lines_ still exist: server_ is declared before them, so its own
  // destructor runs only after they are gone.
  ~FakeCentral() { server_.stop(); }
  int port() const { return server_.port(); }
  // Returns a copy made under the lock, because serve() may append while a test is still polling.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lk(m_);
    return lines_;
  }
  int connections() const { return server_.connections(); }

 private:
  void serve(int fd) {
    loopback_test::send_all(fd, "200 central history ready\r\n");
    std::string in, held;
    char buf[4096];
    while (!server_.stopping()) {
      pollfd p{fd, POLLIN, 0};
      // The 50 ms limit lets an idle connection look at stopping() again; a plain recv() would
      // block until the client sent something.
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, (size_t)n);
      std::string out;
      // One recv() may bring several requests or part of one. The erase is the loop's step, so
      // each continue below still consumes its line, and an unfinished line stays in the buffer
      // for the next read.
      for (size_t nl; (nl = in.find('\n')) != std::string::npos; in.erase(0, nl + 1)) {
        std::string line = in.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        {
          // Recorded before any answer is sent, so a caller that has its reply will find its
          // request in lines().
          std::lock_guard<std::mutex> lk(m_);
          lines_.push_back(line);
        }
        // Other commands, hist_add among them, are recorded but get no answer.
        if (!starts(line, "hist_check ")) continue;
        std::string id = line.substr(11);
        // Returning also discards the answers gathered in out from the same read.
        if (starts(id, "<close")) return;
        if (starts(id, "<drop")) continue;
        if (starts(id, "<hold")) {
          // There is one slot: a second held id would replace the first if no answered request
          // came between them.
          held = "238 " + id + " late\r\n";
          continue;
        }
        out += starts(id, "<known") ? "438 " + upper(id) + " already have it\r\n" : "238 " + id + " send it\r\n";
        out += held;
        held.clear();
      }
      if (!out.empty()) loopback_test::send_all(fd, out);
    }
  }

  loopback_test::Server server_;
  std::mutex m_;
  std::vector<std::string> lines_;
};

class Central : public zn_store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    tcp_init(nullptr);
    // The client's state lives outside the fixture, and the tests compare exact counts, which hold
    // only when counting starts from zero.
    whist_reset();
  }
  void TearDown() override {
    whist_reset();
    StoreTest::TearDown();
  }
  void use(const std::string &host) { configure("\tg_testing true\n\tg_history_host \"" + host + "\"\n"); }
  std::string status() {
    char buf[WHIST_REPLY_SIZE];
    return whist_status(buf);
  }
};

TEST_F(Central, NoHostNoConnection) {
  FakeCentral c;
  char reply[WHIST_REPLY_SIZE];
  // The server would answer this id with 438, so a result of 0 shows that it was not asked.
  EXPECT_EQ(0, whist_check("<known@x>", reply));
  EXPECT_EQ(0, whist_add("<a@x>", reply));
  EXPECT_STREQ("none", reply);
  EXPECT_EQ(0, c.connections());
  EXPECT_EQ("whist: nwant=0 ngot=0 nadd=0 nfail=0 wquelen=0", status());
}

TEST_F(Central, KnownUnknownAndAdds) {
  FakeCentral c;
  use("127.0.0.1:" + std::to_string(c.port()));
  char reply[WHIST_REPLY_SIZE];
  EXPECT_EQ(1, whist_check("<known.1@x>", reply));
  EXPECT_STREQ("438 <KNOWN.1@X> already have it", reply) << "matched without regard to case";
  EXPECT_EQ(0, whist_check("<new.1@x>", reply));
  EXPECT_STREQ("238 <new.1@x> send it", reply);
  EXPECT_EQ(1, whist_add("<stored@x>", reply));
  EXPECT_STREQ("none", reply);
  // An add gets no reply, so its return does not tell that the server has read the line; wait for
  // the third one.
  EXPECT_TRUE(wait_until([&] { return c.lines().size() == 3; }));
  EXPECT_EQ((std::vector<std::string>{"hist_check <known.1@x>", "hist_check <new.1@x>", "hist_add <stored@x>"}),
            c.lines());
  EXPECT_EQ(1, c.connections()) << "one connection for every request";
  EXPECT_EQ("whist: nwant=1 ngot=1 nadd=1 nfail=0 wquelen=0", status());
}

TEST_F(Central, RepliesOutOfOrderReachTheirCallers) {
  FakeCentral c;
  use("127.0.0.1:" + std::to_string(c.port()));
  char ra[WHIST_REPLY_SIZE], rb[WHIST_REPLY_SIZE];
  std::atomic<int> da{0}, db{0};
  // The server holds this answer back until it has answered the second request, so the reply to
  // the first request arrives last.
  ASSERT_GE(whist_send("hist_check <hold@x>\r\n", "<hold@x>", ra, &da), 0);
  ASSERT_GE(whist_send("hist_check <known.b@x>\r\n", "<known.b@x>", rb, &db), 0);
  // One caller's reading hands out the other's reply too.
  EXPECT_TRUE(wait_until([&] {
    whist_reader();
    return da.load() && db.load();
  }));
  EXPECT_STREQ("238 <hold@x> late", ra);
  EXPECT_STREQ("438 <KNOWN.B@X> already have it", rb);
  EXPECT_NE(std::string::npos, status().find("wquelen=0"));
}

TEST_F(Central, SixteenThreadsShareTheConnection) {
  FakeCentral c;
  use("127.0.0.1:" + std::to_string(c.port()));
  enum { THREADS = 16, EACH = 200 };
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < THREADS; t++) {
    ts.emplace_back([t, &wrong] {
      char reply[WHIST_REPLY_SIZE];
      for (int i = 0; i < EACH; i++) {
        bool known = i % 2 == 0;
        // Thread and counter make each id unique, and the brackets keep one id from being part of
        // another, so a reply given to the wrong caller is noticed.
        std::string id = std::string(known ? "<known." : "<new.") + std::to_string(t) + "." + std::to_string(i) + "@x>";
        int got = whist_check(id.c_str(), reply);
        if (got != (known ? 1 : 0) || strcasestr(reply, id.c_str()) == nullptr) wrong++;
      }
    });
  }
  for (auto &th : ts) th.join();
  EXPECT_EQ(0, wrong.load());
  // 16 threads times 200 checks are 3200; even values of i are known ids, which gives 1600 of each
  // kind.
  EXPECT_EQ("whist: nwant=1600 ngot=1600 nadd=0 nfail=0 wquelen=0", status());
}

TEST_F(Central, AClosedConnectionEndsItsWaitersAndIsOpenedAgain) {
  FakeCentral c;
  use("127.0.0.1:" + std::to_string(c.port()));
  char ra[WHIST_REPLY_SIZE], rb[WHIST_REPLY_SIZE];
  std::atomic<int> da{0}, db{0};
  // This request is never answered, so it is still waiting when the second one makes the server
  // close the connection.
  ASSERT_GE(whist_send("hist_check <drop.1@x>\r\n", "<drop.1@x>", ra, &da), 0);
  ASSERT_GE(whist_send("hist_check <close@x>\r\n", "<close@x>", rb, &db), 0);
  EXPECT_TRUE(wait_until([&] {
    whist_reader();
    return da.load() && db.load();
  }));
  EXPECT_STREQ("CONNECTION FAILED", ra);
  EXPECT_STREQ("CONNECTION FAILED", rb);
  char reply[WHIST_REPLY_SIZE];
  EXPECT_EQ(1, whist_check("<known.again@x>", reply));
  EXPECT_EQ(2, c.connections());
}

TEST_F(Central, UnsafeIdsAreNeverSent) {
  FakeCentral c;
  use("127.0.0.1:" + std::to_string(c.port()));
  char reply[WHIST_REPLY_SIZE];
  // A space, a line break that would begin a second command, the byte 0x7f, bytes outside ASCII
  // and an empty id: each is refused and adds one to nfail, hence 5.
  for (const char *id : {"<a b@x>", "<a@x>\r\nhist_add <b@x>", "<a\x7f@x>", "<\xc3\xa9@x>", ""})
    EXPECT_EQ(0, whist_check(id, reply)) << id;
  EXPECT_EQ(0, c.connections());
  EXPECT_EQ("whist: nwant=0 ngot=0 nadd=0 nfail=5 wquelen=0", status());
}

TEST_F(Central, NoServerFailsAtOnce) {
  int port;
  {
    // The inner scope ends the server but keeps its port number, so nothing of this test listens
    // there any more.
    FakeCentral gone;
    port = gone.port();
  }
  use("127.0.0.1:" + std::to_string(port));
  char reply[WHIST_REPLY_SIZE];
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, whist_check("<known@x>", reply));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "not left to its time-out";
  EXPECT_NE(std::string::npos, status().find("nfail=1 wquelen=0")) << status();
  EXPECT_NE(std::string::npos, log().find("whist: Unable to open link to (127.0.0.1:" + std::to_string(port) + ")"));
}

// 61 replies lost: a new request waits 20 s for the queue and fails; after 60 s the lost ones
// end as timed out, their count falls, and requests flow again.
TEST_F(Central, LostRepliesTimeOutAndFreeTheQueue) {
  FakeCentral c;
  use("127.0.0.1:" + std::to_string(c.port()));
  enum { LOST = 61 };
  std::vector<std::string> ids;
  // Both vectors get their full size at once, because whist_send() is handed pointers to their
  // elements and growing them later would move the storage.
  std::vector<std::atomic<int>> done(LOST);
  std::vector<std::array<char, WHIST_REPLY_SIZE>> replies(LOST);
  for (int i = 0; i < LOST; i++) ids.push_back("<drop." + std::to_string(i) + "@x>");
  for (int i = 0; i < LOST; i++) {
    std::string line = "hist_check " + ids[(size_t)i] + "\r\n";
    ASSERT_GE(whist_send(line.c_str(), ids[(size_t)i].c_str(), replies[(size_t)i].data(), &done[(size_t)i]), 0);
  }
  EXPECT_NE(std::string::npos, status().find("wquelen=61"));
  char reply[WHIST_REPLY_SIZE];
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, whist_check("<known.blocked@x>", reply));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::seconds(20));
  EXPECT_NE(std::string::npos, status().find("nfail=1")) << status();
  // The blocked check has already used at least 20 of the 60 seconds, so about 40 remain and the
  // limit of 50 leaves some room.
  EXPECT_TRUE(wait_until(
      [&] {
        whist_reader();
        for (auto &d : done)
          if (!d.load()) return false;
        return true;
      },
      std::chrono::seconds(50)));
  EXPECT_STREQ("timeout occured", replies[0].data());
  EXPECT_NE(std::string::npos, status().find("wquelen=0")) << status();
  EXPECT_EQ(1, whist_check("<known.after@x>", reply));
}

}  // namespace
