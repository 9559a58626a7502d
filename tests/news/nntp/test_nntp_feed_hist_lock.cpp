// A peer's articles while another thread holds the lock of hist.idx longer than a write waits
// for it: the history cannot record them safely, so none is acknowledged, none keeps a number
// or its id, and each is taken once the lock is free.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "news/store/group.h"
#include "news/store/hist.h"
#include "runtime/mutex.h"
#include "tests/news/intake_test_util.h"

namespace {

using nntp_test::Client;
using zn_intake_test::article;
using zn_intake_test::body_of;
using Feed = zn_intake_test::Feed;

// Holds lock 92 from its own thread for its life.
class FileLockHeld {
 public:
  FileLockHeld() {
    std::promise<void> holding;
    holder_ = std::thread([this, &holding] {
      mutex_get(MUTEX_FIDX, __FILE__, __LINE__);
      holding.set_value();
      release_.get_future().wait();
      mutex_free(MUTEX_FIDX, __FILE__, __LINE__);
    });
    holding.get_future().wait();
  }
  ~FileLockHeld() {
    release_.set_value();
    holder_.join();
  }

 private:
  std::promise<void> release_;
  std::thread holder_;
};

TEST_F(Feed, ArticlesWhoseHistoryCannotTakeTheFileLockAreRefusedAndTakenLater) {
  struct {
    const char *name;
    std::vector<std::string> ids;
    std::string (*send)(const std::vector<std::string> &ids);  // what the peer sends
    std::vector<std::string> refused;                           // the replies while the lock is held
    std::vector<std::string> taken;                             // the replies once it is free
  } cases[] = {
      {"stream window",
       {"<w1@lock>", "<w2@lock>", "<w3@lock>"},
       [](const std::vector<std::string> &ids) {
         std::string s = "MODE STREAM\r\n";
         for (const std::string &id : ids) s += "TAKETHIS " + id + "\r\n" + article(id, body_of(300)) + ".\r\n";
         return s;
       },
       {"203 StreamOK", "400 <w1@lock> "},
       {"203 StreamOK", "239 <w1@lock> article stored ok", "239 <w2@lock> article stored ok",
        "239 <w3@lock> article stored ok"}},
      {"offer",
       {"<i1@lock>"},
       [](const std::vector<std::string> &ids) {
         return "IHAVE " + ids[0] + "\r\n" + article(ids[0], body_of(300)) + ".\r\n";
       },
       {"335 <i1@lock> ", "436 "},
       {"335 <i1@lock> ", "235 "}},
  };
  // Each reply starts as wanted, in order.
  auto expect_replies = [](Client &client, const std::vector<std::string> &wants) {
    for (const std::string &want : wants) {
      std::string got = client.line_or_empty(30000);
      EXPECT_EQ(want, got.substr(0, want.size())) << got;
    }
  };
  hist_set_lock_wait(1);
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    int low = 0, high = 0, count = 0;
    ASSERT_EQ(1, group_settled_range(gid_, &low, &high, &count));
    {
      FileLockHeld held;
      Client peer;
      open(peer);
      peer.send(c.send(c.ids));
      expect_replies(peer, c.refused);
    }
    for (const std::string &id : c.ids) {
      EXPECT_EQ("", stored(id)) << id;
      EXPECT_EQ(0, hist_have(id.c_str())) << id;
    }
    int low2 = 0, high2 = 0, count2 = 0;
    ASSERT_EQ(1, group_settled_range(gid_, &low2, &high2, &count2));
    EXPECT_EQ(count, count2) << "a refused article is counted in the group";
    Client again;
    open(again);
    again.send(c.send(c.ids));
    expect_replies(again, c.taken);
    again.send("QUIT\r\n");
    EXPECT_EQ("205", again.line_or_empty().substr(0, 3));
    for (const std::string &id : c.ids) EXPECT_NE("", stored(id)) << id;
  }
  hist_set_lock_wait(0);
}

}  // namespace
