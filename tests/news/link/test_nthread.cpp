// The named thread list and the background-thread start protocol, with real threads.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "news/link/nthread.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"
#include "tests/support/zn_death.h"
#include "tests/support/zn_test.h"

namespace {

using zn_test::read_file;
using zn_test::wait_until;

int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// A thread that stays until released, so the list holds a live entry.
std::atomic<int> g_release{0};
void parked(void *) {
  while (!g_release.load()) lib_sleep_ms(5);
}

// What a background thread saw when it first ran.
struct seen {
  std::atomic<int> ran{0};
  std::atomic<int> had_cell{0};
  std::atomic<int> count_when_run{0};
  void *arg = nullptr;
  std::atomic<int> go{0};
  std::atomic<int> done{0};  // the thread let go of its list entry
};
seen g_seen;

void background(void *p) {
  thread_arg *holder = (thread_arg *)p;
  news_thread_gate();
  g_seen.had_cell.store(holder->cell != nullptr);
  g_seen.arg = holder->arg;
  g_seen.count_when_run.store(news_thread_count());
  g_seen.ran.store(1);
  while (!g_seen.go.load()) lib_sleep_ms(5);
  thread_arg_free(holder);
  g_seen.done.store(1);
}

// The log of the running test, for threads that wait for a line in it.
std::string g_log_path;

// A thread that takes the start gate and ends, removing itself, once the stop wait has begun: the
// wait's first count always sees it.
void short_lived(void *p) {
  thread_arg *holder = (thread_arg *)p;
  news_thread_gate();
  wait_until([] {
    emsg_flush_all();
    return read_file(g_log_path).find("Waiting for threads to finish") != std::string::npos;
  });
  thread_arg_free(holder);
}

class ThreadList : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mutex_init();
    tcp_init(nullptr);
  }
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    g_log_path = dir_.file("news.log");
    emsg_set_log_path(g_log_path.c_str());
    emsg_set_flush(1);
  }
  std::string log() {
    emsg_flush_all();
    return read_file(dir_.file("news.log"));
  }
  zn_test::TempDir dir_;
};

TEST_F(ThreadList, EmptyListCountsTwoAndNullCellsAreIgnored) {
  int before = news_thread_count();
  EXPECT_EQ(news_thread_add(nullptr, "ghost"), 1);
  EXPECT_EQ(news_thread_count(), before);
  EXPECT_EQ(news_thread_remove(nullptr), 1);
  EXPECT_EQ(news_thread_count(), before);
  EXPECT_EQ(news_thread_inline(), 0);
}

TEST_F(ThreadList, AddAndRemoveKeepTheCount) {
  int base = news_thread_count();
  g_release.store(0);
  thread_cell *a = th_start(parked, nullptr, __FILE__, __LINE__);
  thread_cell *b = th_start(parked, nullptr, __FILE__, __LINE__);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  news_thread_add(a, "NNTP");
  news_thread_add(b, "Web");
  EXPECT_EQ(news_thread_count(), base + 2);
  EXPECT_EQ(news_thread_remove(a), 1);  // frees the cell, the thread goes on
  EXPECT_EQ(news_thread_count(), base + 1);
  EXPECT_EQ(news_thread_remove(b), 1);
  EXPECT_EQ(news_thread_count(), base);
  g_release.store(1);
}

TEST_F(ThreadList, RemovingAnUnknownThreadStopsTheProcess) {
  zn_test::DeathDir dir;
  EXPECT_DEATH(
      {
        emsg_set_log_path("news.log");
        g_release.store(0);
        thread_cell *stray = th_start(parked, nullptr, __FILE__, __LINE__);
        news_thread_remove(stray);
      },
      "");
  std::string l = read_file(dir.file("news.log"));
  EXPECT_NE(l.find("Unable to find thread to kill 0x"), std::string::npos) << l;
  EXPECT_NE(read_file(dir.file("startstop.log")).find("lib_abort called "), std::string::npos);
}

TEST_F(ThreadList, ShowAllLogsAndWritesEveryEntry) {
  g_release.store(0);
  thread_cell *a = th_start(parked, nullptr, __FILE__, __LINE__);
  news_thread_add(a, "resume");
  tcp_channel *listener = nullptr;
  ASSERT_EQ(tcp_listen(&listener, 0, "127.0.0.1", 1), 1);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(listener->sock, (sockaddr *)&sa, &len);
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(client, (sockaddr *)&sa, sizeof sa), 0);
  tcp_channel *server = nullptr;
  ASSERT_EQ(tcp_accept(listener, &server), 1);

  EXPECT_EQ(thread_show_all(server), 1);
  EXPECT_EQ(thread_show_all(nullptr), 1);
  tcp_free(&server);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(client, buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
  close(client);
  tcp_free(&listener);

  EXPECT_EQ(count_of(got, "\r\n"), count_of(got, "thread_show_all "));
  EXPECT_NE(got.find(" cpu="), std::string::npos) << got;
  EXPECT_NE(got.find(" (resume)\r\n"), std::string::npos) << got;
  EXPECT_GE(count_of(log(), "(resume)\n"), 2);
  news_thread_remove(a);
  g_release.store(1);
}

TEST_F(ThreadList, StartedThreadRunsOnlyOnceRegistered) {
  int base = news_thread_count();
  g_seen.go.store(0);
  int token = 42;
  ASSERT_EQ(news_thread_start(background, &token, "backfeed"), 1);
  ASSERT_TRUE(wait_until([] { return g_seen.ran.load() == 1; }));
  EXPECT_EQ(g_seen.had_cell.load(), 1);
  EXPECT_EQ(g_seen.arg, &token);
  EXPECT_EQ(g_seen.count_when_run.load(), base + 1);
  g_seen.go.store(1);
  // The thread removes itself with its holder.
  EXPECT_TRUE(wait_until([&] { return news_thread_count() == base; }));
}

TEST_F(ThreadList, HolderWithoutCellFreesQuietly) {
  int base = news_thread_count();
  thread_arg *h = thread_arg_new();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->cell, nullptr);
  EXPECT_EQ(h->arg, nullptr);
  EXPECT_EQ(thread_arg_free(h), 1);
  EXPECT_EQ(thread_arg_free(nullptr), 1);
  EXPECT_EQ(news_thread_count(), base);
}

TEST_F(ThreadList, StopWaitReturnsOnceThreadsHaveEnded) {
  int base = news_thread_count();
  ASSERT_EQ(base, 2);
  for (int i = 0; i < 3; i++) ASSERT_EQ(news_thread_start(short_lived, nullptr, "NNTP"), 1);
  EXPECT_EQ(news_thread_count(), 5);
  auto start = std::chrono::steady_clock::now();
  int left = news_thread_stop_wait();
  EXPECT_EQ(left, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  std::string l = log();
  EXPECT_NE(l.find("Waiting for threads to finish 5 left\n"), std::string::npos) << l;
  EXPECT_NE(l.find("Now 2 left, expecting 3\n"), std::string::npos) << l;
}

// The last thread is waited for too: it would otherwise run on while the stop takes down what
// it uses.
TEST_F(ThreadList, StopWaitWaitsForTheLastThread) {
  ASSERT_EQ(news_thread_count(), 2);
  ASSERT_EQ(news_thread_start(short_lived, nullptr, "NNTP"), 1);
  ASSERT_EQ(news_thread_count(), 3);
  EXPECT_EQ(news_thread_stop_wait(), 2);
  std::string l = log();
  EXPECT_NE(l.find("Waiting for threads to finish 3 left\n"), std::string::npos) << l;
  EXPECT_NE(l.find("Now 2 left, expecting 3\n"), std::string::npos) << l;
}

TEST_F(ThreadList, StopWaitWithNoThreadsReturnsAtOnce) {
  ASSERT_EQ(news_thread_count(), 2);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(news_thread_stop_wait(), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(count_of(log(), "Waiting for threads to finish 2 left\n"), 1);
}

TEST_F(ThreadList, FreeAllEmptiesTheListAndLateEndsAreNoError) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        emsg_set_log_path("news.log");
        g_seen.go.store(0);
        g_seen.ran.store(0);
        g_seen.done.store(0);
        if (news_thread_start(background, nullptr, "NNTP") != 1) _exit(2);
        while (!g_seen.ran.load()) lib_sleep_ms(5);
        g_release.store(0);
        thread_cell *b = th_start(parked, nullptr, __FILE__, __LINE__);
        news_thread_add(b, "selfmon");
        thread_free_all();
        int after = news_thread_count();
        // The first thread finishes only now; its entry is gone, which must not stop the process.
        g_seen.go.store(1);
        bool ended = wait_until([] { return g_seen.done.load() == 1; });
        emsg_flush_all();
        _exit(after == 2 && ended ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  std::string l = read_file(dir.file("news.log"));
  EXPECT_NE(l.find("thread_free_all 0x"), std::string::npos) << l;
  EXPECT_NE(l.find(" (NNTP)\n"), std::string::npos) << l;
  EXPECT_NE(l.find(" (selfmon)\n"), std::string::npos) << l;
  EXPECT_EQ(l.find("Unable to find thread"), std::string::npos) << l;
}

TEST_F(ThreadList, SelfMonitorIsRegistered) {
  zn_test::DeathDir dir;
  EXPECT_EXIT(
      {
        emsg_set_log_path("news.log");
        int base = news_thread_count();
        if (selfmonitor_start() != 1) _exit(2);
        int with = news_thread_count();
        thread_show_all(nullptr);
        emsg_flush_all();
        _exit(with == base + 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_NE(read_file(dir.file("news.log")).find(" (selfmon)\n"), std::string::npos);
}

}  // namespace
