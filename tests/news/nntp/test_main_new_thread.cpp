// Handing accepted connections to session threads: registration under the listener's thread
// name, the web reader mark, and the refusal above the session limit that starts no thread and
// leaves no record behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "news/nntp/listen.h"
#include "news/link/mlink.h"
#include "news/nntp/nntp.h"
#include "news/link/nthread.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"
#include "runtime/thread.h"
#include "tests/news/nntp_test_util.h"
#include "tests/support/zn_test.h"

namespace {

using nntp_test::Client;
using zn_test::wait_until;

// What a session procedure of the test saw of its record.
std::atomic<int> g_ran{0};
std::atomic<int> g_web_reader{-1};
std::atomic<int> g_had_thread{0};
std::atomic<int> g_count_when_run{0};

void recording_session(void *arg) {
  mlink *m = (mlink *)arg;
  mlink_start(m);
  g_web_reader.store(m->who.web_reader);
  g_had_thread.store(m->thread != nullptr && m->thread == th_self());
  g_count_when_run.store(news_thread_count());
  g_ran.store(1);
  mlink_free(&m);
}

// A session whose channel close hangs until the test lets it go.
std::atomic<int> g_in_close{0};
std::atomic<int> g_let_close{0};

int held_write(void *, const char *, int len) {
  g_in_close.store(1);
  while (!g_let_close.load()) usleep(1000);
  return len;
}

void closing_session(void *arg) {
  mlink *m = (mlink *)arg;
  mlink_start(m);
  tcp_set_buffered(m->link, 1);
  tcp_write(m->link, "205 bye\r\n", 9);  // sent by the close
  tcp_set_write_hook(m->link, held_write, nullptr);
  mlink_free(&m);
}

// Holds a lock kind on a thread of its own from construction until release() (or the end).
class held_elsewhere {
 public:
  explicit held_elsewhere(int kind) : holder_([this, kind] {
    MUTEX_GET(kind);
    holding_.store(1);
    while (!let_go_.load()) usleep(1000);
    MUTEX_FREE(kind);
  }) {
    EXPECT_TRUE(wait_until([&] { return holding_.load() == 1; }));
  }
  ~held_elsewhere() { release(); }
  void release() {
    let_go_.store(1);
    if (holder_.joinable()) holder_.join();
  }

 private:
  std::atomic<int> holding_{0}, let_go_{0};
  std::thread holder_;
};

class MainNewThread : public nntp_test::Harness {
 protected:
  void TearDown() override {
    // The session threads are the server's own, not the harness's: wait for them to end.
    EXPECT_TRUE(wait_until([] { return mlink_count() == 0 && news_thread_count() == 2; }));
    nntp_test::Harness::TearDown();
  }

  // Connects c and accepts its connection the way the accept loop does.
  tcp_channel *accepted(Client &c) {
    EXPECT_TRUE(c.connect_to("127.0.0.1", listen_port()));
    tcp_channel *ch = nullptr;
    EXPECT_EQ(1, tcp_accept(listeners_["127.0.0.1"].ch, &ch));
    return ch;
  }
};

TEST_F(MainNewThread, SessionThreadIsRegisteredBeforeItRuns) {
  g_ran.store(0);
  int base = news_thread_count();
  int started = main_threads_started();
  Client c;
  EXPECT_EQ(1, main_new_thread(accepted(c), recording_session, "smtp"));
  ASSERT_TRUE(wait_until([] { return g_ran.load() == 1; }));
  EXPECT_EQ(1, g_had_thread.load());
  EXPECT_EQ(base + 1, g_count_when_run.load());
  EXPECT_EQ(0, g_web_reader.load());
  EXPECT_EQ(started + 1, main_threads_started());
  // The record was freed by its thread, which also left the list.
  EXPECT_TRUE(wait_until([&] { return news_thread_count() == base; }));
  EXPECT_TRUE(c.closed());
}

// The clean stop waits for the thread list to empty and then frees what sessions use: a session
// still closing its channel must still be listed.
TEST_F(MainNewThread, SessionLeavesTheListAfterItsChannelClosed) {
  int base = news_thread_count();
  Client c;
  EXPECT_EQ(1, main_new_thread(accepted(c), closing_session, "NNTP"));
  ASSERT_TRUE(wait_until([] { return g_in_close.load() == 1; }));
  EXPECT_EQ(base + 1, news_thread_count());
  g_let_close.store(1);
  EXPECT_TRUE(wait_until([&] { return news_thread_count() == base; }));
}

// The accept loop never waits for the thread list: a connection is handed on while another
// thread holds the list's lock, and its session runs once the lock is free.
TEST_F(MainNewThread, HandOverDoesNotWaitForTheThreadListLock) {
  g_ran.store(0);
  int base = news_thread_count();
  held_elsewhere list_lock(MUTEX_CLASS);
  Client c;
  std::atomic<int> handed{0};
  std::thread acceptor([&] {
    main_new_thread(accepted(c), recording_session, "NNTP");
    handed.store(1);
  });
  EXPECT_TRUE(wait_until([&] { return handed.load() == 1; }));
  EXPECT_EQ(0, g_ran.load());
  list_lock.release();
  acceptor.join();
  ASSERT_TRUE(wait_until([] { return g_ran.load() == 1; }));
  EXPECT_EQ(1, g_had_thread.load());
  EXPECT_EQ(base + 1, g_count_when_run.load());
}

// A session thread lists itself before its procedure runs: its start does not wait for a
// thread list lock that someone else took afterwards.
std::atomic<int> g_in_proc{0};
std::atomic<int> g_go_start{0};
std::atomic<int> g_started{0};

void gated_session(void *arg) {
  mlink *m = (mlink *)arg;
  g_in_proc.store(1);
  while (!g_go_start.load()) usleep(1000);
  mlink_start(m);
  g_started.store(1);
  mlink_free(&m);
}

TEST_F(MainNewThread, SessionStartDoesNotWaitForTheThreadListLock) {
  g_in_proc.store(0);
  g_go_start.store(0);
  g_started.store(0);
  int base = news_thread_count();
  Client c;
  EXPECT_EQ(1, main_new_thread(accepted(c), gated_session, "NNTP"));
  ASSERT_TRUE(wait_until([] { return g_in_proc.load() == 1; }));
  {
    held_elsewhere list_lock(MUTEX_CLASS);
    g_go_start.store(1);
    EXPECT_TRUE(wait_until([] { return g_started.load() == 1; }));
  }
  EXPECT_TRUE(wait_until([&] { return news_thread_count() == base; }));
}

// The clean stop waits while the count is above its base: a session handed on but not yet on
// the list (here held up making its record) is counted all the same.
TEST_F(MainNewThread, SessionOnItsWayToTheListIsCounted) {
  g_ran.store(0);
  int base = news_thread_count();
  held_elsewhere record_lock(MUTEX_LINK);
  Client c;
  EXPECT_EQ(1, main_new_thread(accepted(c), recording_session, "NNTP"));
  EXPECT_EQ(base + 1, news_thread_count());
  EXPECT_EQ(0, g_ran.load());
  record_lock.release();
  ASSERT_TRUE(wait_until([] { return g_ran.load() == 1; }));
  EXPECT_EQ(base + 1, g_count_when_run.load());
  EXPECT_TRUE(wait_until([&] { return news_thread_count() == base; }));
}

TEST_F(MainNewThread, WebReaderListenerMarksItsSessions) {
  for (const char *name : {"Lumbrin", "lumbrin", "Web"}) {
    g_ran.store(0);
    Client c;
    main_new_thread(accepted(c), recording_session, name);
    ASSERT_TRUE(wait_until([] { return g_ran.load() == 1; })) << name;
    EXPECT_EQ(std::string(name) == "Web" ? 0 : 1, g_web_reader.load()) << name;
    EXPECT_TRUE(wait_until([] { return mlink_count() == 0; }));
  }
}

TEST_F(MainNewThread, NntpSessionIsGreeted) {
  Client c;
  main_new_thread(accepted(c), news_link_proc, "NNTP");
  EXPECT_EQ(0u, c.line_or_empty().rfind("200 ", 0));
  c.send("QUIT\r\n");
  EXPECT_EQ(0u, c.line_or_empty().rfind("205", 0));
  EXPECT_TRUE(c.closed());
}

TEST_F(MainNewThread, NntpAboveTheLimitIsRefusedWithoutAThreadOrARecord) {
  load("global_settings\ng_news_max_sessions 2\n");
  int base = news_thread_count();
  int started = main_threads_started();
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 2; i++) {
    held.push_back(std::make_unique<Client>());
    main_new_thread(accepted(*held.back()), news_link_proc, "NNTP");
    EXPECT_EQ(0u, held.back()->line_or_empty().rfind("200 ", 0));
  }
  EXPECT_EQ(base + 2, news_thread_count());
  for (int i = 0; i < 20; i++) {
    Client extra;
    EXPECT_EQ(1, main_new_thread(accepted(extra), news_link_proc, "NNTP"));
    EXPECT_EQ("550 Login failed - 2 already 3/2 users connected sorry, setting G_NEWS_MAX_SESSIONS",
              extra.line_or_empty());
    EXPECT_TRUE(extra.closed());
    // Refused before any thread: nothing new in the thread list, the record already gone.
    EXPECT_EQ(base + 2, news_thread_count());
    EXPECT_EQ(2, mlink_count());
  }
  EXPECT_EQ(started + 2, main_threads_started());
  for (auto &c : held) {
    c->send("QUIT\r\n");
    EXPECT_TRUE(c->closed());
  }
}

}  // namespace
