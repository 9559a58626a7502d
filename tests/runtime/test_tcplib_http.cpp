// The socket channel's HTTP fetch against a small scripted server on 127.0.0.1, and its base64.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/lib_date.h"
#include "runtime/tcplib.h"
#include "tests/support/zn_test.h"
#include "tests/runtime/tcplib_test_util.h"

namespace {

// Answers one connection per scripted reply, in order, and keeps each request's head. before_close
// runs on each answered connection before it is freed.
class Server {
 public:
  explicit Server(std::vector<std::string> replies, const char *ip = "127.0.0.1",
                  std::function<void(tcp_channel *)> before_close = nullptr)
      : replies_(std::move(replies)), before_close_(std::move(before_close)) {
    // Port 0 lets the system pick a free port, which is read back before the thread starts, so
    // port() needs no lock.
    EXPECT_EQ(1, tcp_listen(&listener_, 0, ip, 1));
    port_ = tcp_test::port_of(listener_);
    // Started in the body, not in the initializer list: stop_, m_ and requests_ are declared after
    // thread_ and would not be constructed yet when run() used them.
    thread_ = std::thread([this] { run(); });
  }
  // The join has to come before the free, as run() polls the listener until it returns. A reply
  // nobody asked for does not block this: the poll loop sees stop_ after its current wait.
  ~Server() {
    stop_ = true;
    thread_.join();
    tcp_free(&listener_);
  }
  int port() const { return port_; }
  // Hands out a copy made under the lock, since the server thread may still be appending.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(m_);
    return requests_;
  }

 private:
  void run() {
    for (const std::string &reply : replies_) {
      // Waits in short slices rather than once for long, so that stop_ is noticed when no client
      // comes.
      while (!stop_ && !tcp_select_any(listener_, 100)) {
      }
      if (stop_) return;
      tcp_channel *s = nullptr;
      if (!tcp_accept(listener_, &s)) {
        tcp_free(&s);
        return;
      }
      // Each line is kept with a bare "\n" in place of its CR LF, which is why the tests search
      // for text such as "HTTP/1.0\n". The empty line that ends the head is not stored.
      std::string head;
      char line[1000];
      while (tcp_read_line(s, line, sizeof line) && line[0]) head += std::string(line) + "\n";
      {
        std::lock_guard<std::mutex> g(m_);
        // Stored before the reply is written: a client that has its answer can rely on requests()
        // holding the request that led to it.
        requests_.push_back(head);
      }
      tcp_write(s, reply.data(), (int)reply.size());
      if (before_close_) before_close_(s);
      tcp_free(&s);
    }
  }
  std::vector<std::string> replies_;
  std::function<void(tcp_channel *)> before_close_;
  tcp_channel *listener_ = nullptr;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  // Guards requests_ alone. The replies, the hook and the port are set before the thread starts
  // and stay unchanged after that.
  std::mutex m_;
  std::vector<std::string> requests_;
};

class TcpHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp_init(tcp_test::capture_log);
    tcp_set_download_timeout(10);
  }
  zn_test::TempDir dir_;
};

std::string url(const Server &s, const char *path) {
  return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

TEST_F(TcpHttp, DownloadsWithCredentialsAndRemoteTime) {
  const char *modified = "Sun, 06 Jan 2008 00:00:00 GMT";
  Server s({std::string("HTTP/1.0 200 OK\r\nContent-Length: 11\r\nLast-Modified: ") + modified +
            "\r\n\r\nhello world"});
  int changed = -1;
  char reason[TCP_TEXT_SIZE] = "";
  // 1199577600 is the same instant as the Last-Modified text above. The scripted server answers
  // 200 all the same, and the fetch has to take the body and report a change.
  ASSERT_EQ(1, tcp_download(url(s, "/files/a.txt").c_str(), "", "a.txt", 1199577600, &changed, reason, 1,
                            nullptr, nullptr, "news", "pw"))
      << reason;
  EXPECT_EQ(1, changed);
  EXPECT_EQ("hello world", zn_test::read_file("a.txt"));
  EXPECT_FALSE(zn_test::file_exists("a.txt_tmp"));
  struct stat st{};
  ASSERT_EQ(0, stat("a.txt", &st));
  // The file's time is expected 90000 seconds (25 hours) after the remote time, here 1199667600,
  // not equal to it.
  EXPECT_EQ(lib_date_parse_gmt(modified) + 90000, st.st_mtime);
  ASSERT_EQ(1u, s.requests().size());
  std::string req = s.requests()[0];
  EXPECT_NE(std::string::npos, req.find("GET /files/a.txt HTTP/1.0\n")) << req;
  EXPECT_NE(std::string::npos, req.find("Host: 127.0.0.1:" + std::to_string(s.port()) + "\n"));
  EXPECT_NE(std::string::npos, req.find("Authorization: Basic bmV3czpwdw==\n"));  // news:pw
  char date[100];
  lib_date_http2(1199577600, date);
  EXPECT_NE(std::string::npos, req.find(std::string("If-Modified-Since: ") + date + "\n"));
}

TEST_F(TcpHttp, NotModifiedLeavesTheFile) {
  zn_test::write_file("b.txt", "old copy");
  Server s({"HTTP/1.0 304 Not Modified\r\n\r\n"});
  int changed = -1;
  char reason[TCP_TEXT_SIZE] = "";
  // A 304 counts as success: the result is 1, and only changed, set to 0, tells the caller that no
  // new file came.
  ASSERT_EQ(1, tcp_download_simple(url(s, "/b.txt").c_str(), "", "b.txt", 1000, &changed, reason, 0));
  EXPECT_EQ(0, changed);
  EXPECT_EQ("old copy", zn_test::read_file("b.txt"));
}

TEST_F(TcpHttp, Failures) {
  struct Case {
    const char *name;
    std::string reply;
    std::string reason;
  };
  // "only this" is 9 bytes of the 50 announced, hence 9/50. An empty body without a length is a
  // failure too, not an empty file.
  const std::vector<Case> cases = {
      {"not found", "HTTP/1.0 404 Not Found\r\n\r\n", "404 Not Found"},
      {"short body", "HTTP/1.0 200 OK\r\nContent-Length: 50\r\n\r\nonly this", "Error downloading c.txt 9/50 (1)"},
      {"empty body", "HTTP/1.0 200 OK\r\n\r\n", "Error downloading c.txt 0/0 (0)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    zn_test::write_file("c.txt", "kept");
    Server s({c.reply});
    int changed = -1;
    char reason[TCP_TEXT_SIZE] = "";
    EXPECT_EQ(0, tcp_download_simple(url(s, "/c").c_str(), "", "c.txt", 0, &changed, reason, 1));
    EXPECT_EQ(c.reason, reason);
    EXPECT_EQ("kept", zn_test::read_file("c.txt"));
    EXPECT_FALSE(zn_test::file_exists("c.txt_tmp"));
  }
  int changed = -1;
  char reason[TCP_TEXT_SIZE] = "";
  std::string refused = "http://127.0.0.1:" + std::to_string(tcp_test::free_port()) + "/x";
  EXPECT_EQ(0, tcp_download_simple(refused.c_str(), "", "d.txt", 0, &changed, reason, 1));
  // Only the first 21 characters are compared, up to the colon, because the port after it differs
  // from run to run.
  EXPECT_EQ(0, strncmp(reason, "tcp: open (127.0.0.1:", 21)) << reason;
}

int cancel_after_first(void *ctx, long long done, long long expected) {
  *(long long *)ctx = done;
  return expected < 0;  // never true: cancels at once
}

TEST_F(TcpHttp, ProgressCanCancel) {
  Server s({"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nabcde"});
  long long seen = -1;
  int changed = -1;
  char reason[TCP_TEXT_SIZE] = "";
  EXPECT_EQ(0, tcp_download(url(s, "/e").c_str(), "", "e.txt", 0, &changed, reason, 1,
                            cancel_after_first, &seen, nullptr, nullptr));
  EXPECT_STREQ("Canceled", reason);
  // The whole body of 5 bytes was already counted at the call that cancelled, and the fetch still
  // has to fail.
  EXPECT_EQ(5, seen);
}

// A disk that fills up part way: the file size limit stands in for it.
TEST_F(TcpHttp, FullDiskKeepsTheOldFileAndFails) {
  zn_test::write_file("full.txt", "old copy");
  Server s({"HTTP/1.0 200 OK\r\nContent-Length: 4000\r\n\r\n" + std::string(4000, 'n')});
  struct rlimit old_limit{};
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old_limit));
  struct rlimit small = old_limit;
  // Only the soft limit is lowered, so it can be raised again afterwards. The body of 4000 bytes
  // crosses it, while the old copy of 8 bytes was written before it applied.
  small.rlim_cur = 100;
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  int changed = -1;
  char reason[TCP_TEXT_SIZE] = "";
  int r = tcp_download_simple(url(s, "/full").c_str(), "", "full.txt", 0, &changed, reason, 1);
  // The limit holds for the whole process, so it is lifted before any check that could fail. The
  // signal handler comes back after it, or a large write in between could end the process.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(0, r);
  EXPECT_STREQ("Write (full.txt_tmp) failed File too large", reason);
  EXPECT_EQ("old copy", zn_test::read_file("full.txt"));
  EXPECT_FALSE(zn_test::file_exists("full.txt_tmp"));
  EXPECT_FALSE(tcp_test::logged("Downloaded"));
}

// Without a length only the server's own close ends the body: a connection reset in the
// middle is a failure, not a shorter file.
TEST_F(TcpHttp, ResetWithoutLengthIsNotComplete) {
  zn_test::write_file("cut.txt", "old copy");
  // Declared before the server, so it outlives the thread whose hook reads it.
  std::atomic<bool> piece_seen{false};
  Server s({"HTTP/1.0 200 OK\r\n\r\nfirst part"}, "127.0.0.1", [&](tcp_channel *ch) {
    // Holds the reset back until the client has reported progress, so that the cut falls inside
    // the body and not before it.
    EXPECT_TRUE(zn_test::wait_until([&] { return piece_seen.load(); }));
    struct linger lg{1, 0};  // a close without a FIN first sends a reset
    setsockopt(ch->sock, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    // Closes the channel within the hook; run() then frees a channel that is already closed.
    tcp_close_fast(ch);
  });
  int changed = -1;
  char reason[TCP_TEXT_SIZE] = "";
  // Captures nothing, so it converts to the plain function pointer the fetch takes; the flag
  // travels through ctx. Returning 1 lets the fetch go on.
  auto seen = [](void *ctx, long long, long long) {
    ((std::atomic<bool> *)ctx)->store(true);
    return 1;
  };
  EXPECT_EQ(0, tcp_download(url(s, "/cut").c_str(), "", "cut.txt", 0, &changed, reason, 1, seen,
                            &piece_seen, nullptr, nullptr));
  EXPECT_STREQ("Connection closed", reason);
  EXPECT_EQ("old copy", zn_test::read_file("cut.txt"));
  EXPECT_FALSE(zn_test::file_exists("cut.txt_tmp"));
}

TEST_F(TcpHttp, RedirectOnTheSameHostIsFollowed) {
  // The location is a bare path, to be resolved against the host and port just used. Each reply
  // serves one connection, so the second request arrives on a new one.
  Server s({"HTTP/1.0 302 Found\r\nServer: x\r\nLocation: /moved/f.txt\r\n\r\n",
            "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"});
  int changed = -1;
  char reason[TCP_TEXT_SIZE] = "";
  ASSERT_EQ(1, tcp_download(url(s, "/f.txt").c_str(), "", "f.txt", 0, &changed, reason, 1, nullptr,
                            nullptr, "news", "pw"))
      << reason;
  EXPECT_EQ("ok", zn_test::read_file("f.txt"));
  ASSERT_EQ(2u, s.requests().size());
  EXPECT_NE(std::string::npos, s.requests()[1].find("GET /moved/f.txt HTTP/1.0\n"));
  EXPECT_NE(std::string::npos, s.requests()[1].find("Authorization: Basic"));
}

TEST_F(TcpHttp, RedirectToAnotherHostIsRefused) {
  // A real listener waits at the target, so a redirect that was followed would show up in its
  // requests instead of failing to connect.
  Server other({"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nno"}, "127.0.0.2");
  std::string where = "http://127.0.0.2:" + std::to_string(other.port()) + "/steal";
  Server s({"HTTP/1.0 302 Found\r\nLocation: " + where + "\r\n\r\n"});
  int changed = -1;
  char reason[TCP_TEXT_SIZE] = "";
  EXPECT_EQ(0, tcp_download(url(s, "/g").c_str(), "", "g.txt", 0, &changed, reason, 1, nullptr,
                            nullptr, "news", "pw"));
  EXPECT_NE(std::string::npos, std::string(reason).find("Redirect to another host refused")) << reason;
  EXPECT_TRUE(other.requests().empty());
  EXPECT_FALSE(zn_test::file_exists("g.txt"));
}

TEST_F(TcpHttp, FourthRedirectFails) {
  std::string again = "HTTP/1.0 302 Found\r\nLocation: /again\r\n\r\n";
  Server s({again, again, again, again});
  int changed = -1;
  char reason[TCP_TEXT_SIZE] = "";
  EXPECT_EQ(0, tcp_download_simple(url(s, "/h").c_str(), "", "h.txt", 0, &changed, reason, 1));
  EXPECT_STREQ("302 Found", reason);
  // Three redirects are followed: /h, then /again three times, makes four requests. The fourth 302
  // is not followed, and its status text becomes the reason.
  EXPECT_EQ(4u, s.requests().size());
}

TEST(TcpBase64, LastByteIsTheTerminator) {
  struct Case {
    std::string data;
    int len;
    const char *out;
  };
  // The length passed includes the terminator and one byte less is encoded: "abc" with 4 gives all
  // three letters, with 3 only "ab", hence "YWI=".
  const std::vector<Case> cases = {
      {"abc", 4, "YWJj"},
      {"abc", 3, "YWI="},
      {"a", 2, "YQ=="},
      {"", 1, ""},
      {"news:pw", 8, "bmV3czpwdw=="},
  };
  for (const Case &c : cases) {
    char out[400];
    EXPECT_STREQ(c.out, tcp_base64((const unsigned char *)c.data.c_str(), c.len, out)) << c.data;
  }
  std::string long_text(300, 'm');
  char out[400];
  tcp_base64((const unsigned char *)long_text.c_str(), (int)long_text.size() + 1, out);
  // In full, 300 bytes would take 400 characters plus a terminator, one more than out holds. The
  // encoder has to cut long input short, at 275 characters or fewer.
  EXPECT_LE(strlen(out), 275u);
}

}  // namespace
