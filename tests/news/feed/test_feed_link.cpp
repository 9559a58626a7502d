// Feed links against a scripted peer on a loopback port: batches of the newest 46 sent oldest
// first with pipelined CHECKs, bodies byte for byte, 438 and 431 answers, replies without a
// message-id, the CHECK skip, header feeds, posting feeds with their stripped headers and drop
// files, login, the close of a link that has nothing to send or was idle a while, a reload in the
// middle of a stream or while an index client's batch holds an article, and the delayed mode that
// keeps articles in the back store until sent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "news/feed/feed.h"
#include "runtime/lib.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"
#include "tests/news/feed_test_util.h"

namespace {

using zn_feed_test::FeedTest;
using zn_feed_test::mid_of;
using zn_feed_test::ScriptedPeer;

const auto k_deadline = std::chrono::seconds(60);

// Accepts every offer and every article.
std::string accept_all(const std::string &cmd) {
  if (cmd.rfind("CHECK ", 0) == 0) return "238 " + mid_of(cmd);
  if (cmd.rfind("BODY TAKETHIS ", 0) == 0 || cmd.rfind("BODY TAKEHEAD ", 0) == 0) return "239 " + mid_of(cmd.substr(5));
  if (cmd.rfind("AUTHINFO USER", 0) == 0) return "381 more";
  if (cmd.rfind("AUTHINFO PASS", 0) == 0) return "281 ok";
  if (cmd == "POST") return "340 send";
  if (cmd.rfind("BODY POST", 0) == 0) return "240 thanks";
  return "500 what";
}

class FeedLinks : public FeedTest {
 protected:
  void start(ScriptedPeer &peer, const std::string &params, const std::string &extra = "") {
    load(extra + "\tg_feed name=peer host=127.0.0.1:" + std::to_string(peer.port()) + " groups=* maxchan=1 " + params +
         "\n");
    feed_idle();
  }
  std::string mid(int i) { return "<art" + std::to_string(i) + "@feed.test>"; }
  Feed *peer_feed() { return nth_feed(0); }
  // Runs the idle pass (it starts the links) until the peer got n articles.
  static bool arrives(ScriptedPeer &peer, size_t n) {
    return zn_test::wait_until(
        [&] {
          feed_idle();
          return peer.bodies().size() == n;
        },
        k_deadline);
  }
  // Trims until the queue is empty, which it is once every entry is finished for every feed.
  static bool queue_drains() {
    return zn_test::wait_until(
        [] {
          feed_trim(feed_back_mem(), 0);
          return feed_queue_count() == 0;
        },
        k_deadline);
  }
  int counter(int Feed::*field) {
    mutex_guard lock(MUTEX_FEED);
    return peer_feed()->*field;
  }
};

TEST_F(FeedLinks, StreamsTheNewestBatchOldestFirstAndBodiesArriveWhole) {
  ScriptedPeer peer(accept_all);
  load("\tg_feed name=peer host=127.0.0.1:" + std::to_string(peer.port()) + " groups=* maxchan=1 type=full\n");
  std::vector<std::string> texts;
  for (int i = 0; i < 50; i++) {
    texts.push_back(article(mid(i), "X-Dot: \r\n..leading dot line\r\n", 200 + (size_t)i * 100));
    ASSERT_EQ(1, offer(mid(i), {"alt.test"}, texts.back()));
  }
  feed_idle();
  ASSERT_TRUE(zn_test::wait_until([&] { return peer.bodies().size() >= 50; }, k_deadline));
  std::vector<std::string> cmds = peer.commands();
  // The first batch: the 46 newest, oldest of them first, all CHECKs before any TAKETHIS.
  ASSERT_GE(cmds.size(), 92u);
  for (int i = 0; i < 46; i++) EXPECT_EQ("CHECK " + mid(4 + i), cmds[(size_t)i]);
  for (int i = 0; i < 46; i++) EXPECT_EQ("TAKETHIS " + mid(4 + i), cmds[46 + (size_t)i]);
  std::vector<std::string> bodies = peer.bodies();
  for (int i = 0; i < 46; i++) EXPECT_EQ(texts[4 + (size_t)i], bodies[(size_t)i]) << i;
  for (int i = 0; i < 4; i++) EXPECT_EQ(texts[(size_t)i], bodies[46 + (size_t)i]) << i;
  ASSERT_TRUE(zn_test::wait_until([&] { return counter(&Feed::ok) == 50; }, k_deadline));
  EXPECT_EQ(0, counter(&Feed::outstanding));
  // Sent to every feed that wanted them: the next trim lets them go.
  ASSERT_TRUE(queue_drains());
}

TEST_F(FeedLinks, DuplicatesAtCheckGetNoTakethis) {
  ScriptedPeer peer([](const std::string &cmd) {
    if (cmd.rfind("CHECK ", 0) == 0) return "438 " + mid_of(cmd);
    return std::string("500 what");
  });
  start(peer, "type=full");
  for (int i = 0; i < 5; i++) ASSERT_EQ(1, offer(mid(i), {"alt.test"}, article(mid(i))));
  ASSERT_TRUE(zn_test::wait_until([&] { return counter(&Feed::duplicate) == 5; }, k_deadline));
  EXPECT_EQ(0u, peer.count_of("TAKETHIS"));
  EXPECT_EQ(0, counter(&Feed::outstanding));
}

TEST_F(FeedLinks, DeferredAnswersAreRetriedAndRepliesWithoutAnIdAreSkipped) {
  std::atomic<int> checks{0};
  ScriptedPeer peer([&](const std::string &cmd) {
    if (cmd.rfind("CHECK ", 0) == 0) {
      // The first offer of each is put off; later ones are preceded by a reply without an id.
      if (checks++ < 3) return "431 " + mid_of(cmd);
      return "238\r\n238 " + mid_of(cmd);
    }
    if (cmd.rfind("BODY TAKETHIS ", 0) == 0) return "239\r\n239 " + mid_of(cmd.substr(5));
    return std::string("500 what");
  });
  start(peer, "type=full");
  for (int i = 0; i < 3; i++) ASSERT_EQ(1, offer(mid(i), {"alt.test"}, article(mid(i))));
  ASSERT_TRUE(zn_test::wait_until([&] { return counter(&Feed::ok) == 3; }, k_deadline));
  EXPECT_EQ(3u, peer.bodies().size());
  EXPECT_GE(counter(&Feed::retried), 3);
  EXPECT_EQ(0, counter(&Feed::outstanding));
}

// A peer that answers CHECK with a refusal naming no article (paused, going down, no right to
// feed) and hangs up has not answered for the offered one: it stays queued and goes later.
TEST_F(FeedLinks, ACheckRefusalWithoutAnIdKeepsTheArticleForLater) {
  for (const char *refusal : {"400 paused for expire", "480 transfer permission denied", "500 what"}) {
    SCOPED_TRACE(refusal);
    std::atomic<int> checks{0};
    ScriptedPeer peer([&](const std::string &cmd) {
      if (cmd.rfind("CHECK ", 0) == 0) {
        if (checks++ == 0) return "CLOSE " + std::string(refusal);
        return "238 " + mid_of(cmd);
      }
      if (cmd.rfind("BODY TAKETHIS ", 0) == 0) return "239 " + mid_of(cmd.substr(5));
      return std::string("500 what");
    });
    start(peer, "type=full");
    ASSERT_EQ(1, offer(mid(0), {"alt.test"}, article(mid(0))));
    EXPECT_TRUE(zn_test::wait_until(
        [&] {
          feed_wake();
          feed_idle();
          return counter(&Feed::ok) == 1;
        },
        k_deadline));
    EXPECT_EQ(1u, peer.bodies().size());
    EXPECT_GE(checks.load(), 2);
    EXPECT_EQ(0, counter(&Feed::outstanding));
    unload();
  }
}

TEST_F(FeedLinks, RefusedArticlesAreCountedAndUnplacedCodesDropped) {
  ScriptedPeer peer([](const std::string &cmd) {
    if (cmd.rfind("CHECK ", 0) == 0) return "238 " + mid_of(cmd);
    if (cmd.rfind("BODY TAKETHIS ", 0) == 0) {
      std::string m = mid_of(cmd.substr(5));
      return (m.find("art0") != std::string::npos ? "439 " : "299 ") + m;
    }
    return std::string("500 what");
  });
  start(peer, "type=full");
  ASSERT_EQ(1, offer(mid(0), {"alt.test"}, article(mid(0))));
  ASSERT_EQ(1, offer(mid(1), {"alt.test"}, article(mid(1))));
  ASSERT_TRUE(zn_test::wait_until([&] { return counter(&Feed::rejected) == 1 && counter(&Feed::dropped) == 1; },
                                  k_deadline));
  ASSERT_TRUE(queue_drains());
}

TEST_F(FeedLinks, CheckIsSkippedWhileThePeerTakesEverything) {
  ScriptedPeer peer(accept_all);
  start(peer, "type=full");
  for (int i = 0; i < 12; i++) ASSERT_EQ(1, offer(mid(i), {"alt.test"}, article(mid(i))));
  ASSERT_TRUE(zn_test::wait_until([&] { return peer.bodies().size() == 12; }, k_deadline));
  for (int i = 12; i < 17; i++) ASSERT_EQ(1, offer(mid(i), {"alt.test"}, article(mid(i))));
  ASSERT_TRUE(zn_test::wait_until([&] { return peer.bodies().size() == 17; }, k_deadline));
  // How the first twelve fall into batches depends on when the link wakes: CHECK stops once ten
  // were taken, so ten to twelve of them were asked, and none of the later five.
  EXPECT_GE(peer.count_of("CHECK "), 10u);
  EXPECT_LE(peer.count_of("CHECK "), 12u);
  for (int i = 12; i < 17; i++) EXPECT_EQ(0u, peer.count_of("CHECK " + mid(i))) << i;
  EXPECT_EQ(17u, peer.count_of("TAKETHIS "));
}

TEST_F(FeedLinks, HeaderFeedsSendTheHeadAndCountTheWholeLength) {
  ScriptedPeer peer(accept_all);
  start(peer, "type=header");
  std::string text = article(mid(0), "", 500);
  ASSERT_EQ(1, offer(mid(0), {"alt.test"}, text));
  ASSERT_TRUE(zn_test::wait_until([&] { return counter(&Feed::ok) == 1; }, k_deadline));
  EXPECT_EQ(1u, peer.count_of("TAKEHEAD " + mid(0)));
  ASSERT_EQ(1u, peer.bodies().size());
  EXPECT_EQ(text.substr(0, text.find("\r\n\r\n") + 2), peer.bodies()[0]);
  mutex_guard lock(MUTEX_FEED);
  EXPECT_EQ((double)text.size(), peer_feed()->bytes_sent);
}

TEST_F(FeedLinks, LoginComesFirst) {
  ScriptedPeer peer(accept_all);
  start(peer, "type=full user=feeder pass=secret");
  ASSERT_EQ(1, offer(mid(0), {"alt.test"}, article(mid(0))));
  ASSERT_TRUE(zn_test::wait_until([&] { return counter(&Feed::ok) == 1; }, k_deadline));
  std::vector<std::string> cmds = peer.commands();
  ASSERT_GE(cmds.size(), 2u);
  EXPECT_EQ("AUTHINFO USER feeder", cmds[0]);
  EXPECT_EQ("AUTHINFO PASS secret", cmds[1]);
}

TEST_F(FeedLinks, PostingFeedsPostOneAtATimeWithoutTransportHeaders) {
  std::atomic<int> posts{0};
  ScriptedPeer peer([&](const std::string &cmd) {
    if (cmd == "POST") return std::string("340 send");
    if (cmd == "BODY POST") {
      int n = posts++;
      if (n == 0) return std::string("240 thanks");
      if (n == 1) return std::string("441 435 Duplicate article");
      return std::string("441 no way");
    }
    return std::string("500 what");
  });
  start(peer, "type=posting maxchan=4");
  EXPECT_EQ(1, peer_feed()->channels);
  const std::string extra = "NNTP-Posting-Host: h\r\nX-Trace: t\r\n  folded trace\r\nXref: x g:1\r\n";
  for (int i = 0; i < 3; i++) ASSERT_EQ(1, offer(mid(i), {"alt.test"}, article(mid(i), extra), 0, "a!b"));
  ASSERT_TRUE(zn_test::wait_until([&] { return posts.load() == 3; }, k_deadline));
  ASSERT_TRUE(zn_test::wait_until(
      [&] { return counter(&Feed::ok) == 1 && counter(&Feed::duplicate) == 1 && counter(&Feed::dropped) == 1; },
      k_deadline));
  for (const std::string &b : peer.bodies()) {
    EXPECT_EQ(std::string::npos, b.find("Path:")) << b;
    EXPECT_EQ(std::string::npos, b.find("NNTP-Posting-Host:")) << b;
    EXPECT_EQ(std::string::npos, b.find("X-Trace:")) << b;
    EXPECT_EQ(std::string::npos, b.find("folded trace")) << b;
    EXPECT_EQ(std::string::npos, b.find("Xref:")) << b;
    EXPECT_NE(std::string::npos, b.find("Subject: s\r\n")) << b;
  }
  // The third post was refused; which article that was depends on when the link woke, so it is
  // read off what the peer got. It is kept in a drop file, written just after the drop is counted.
  std::vector<std::string> bodies = peer.bodies();
  ASSERT_EQ(3u, bodies.size());
  size_t at = bodies[2].find("Message-ID: ");
  ASSERT_NE(std::string::npos, at);
  std::string refused = bodies[2].substr(at, bodies[2].find("\r\n", at) - at);
  std::string dropped;
  EXPECT_TRUE(zn_test::wait_until(
      [&] {
        dropped = zn_test::read_file("droped/feed_drop_0.txt");
        return dropped.find(refused + "\r\n") != std::string::npos || dropped.find(refused + "\n") != std::string::npos;
      },
      k_deadline))
      << refused << "\n" << dropped;
  EXPECT_EQ(3u, peer.count_of("POST"));
}

// A POST refused for the session's sake (the peer has a fault, is going down or wants a login
// again) says nothing about the article: it stays queued and is posted once the peer takes it,
// neither dropped nor kept in a drop file.
TEST_F(FeedLinks, PostsRefusedForTheSessionAreKeptAndPostedLater) {
  for (const char *refusal : {"403 internal fault", "400 going down", "480 authentication required"}) {
    SCOPED_TRACE(refusal);
    std::atomic<int> tries{0};
    ScriptedPeer peer([&](const std::string &cmd) {
      if (cmd == "POST") return std::string(tries++ < 2 ? refusal : "340 send");
      if (cmd == "BODY POST") return std::string("240 thanks");
      return std::string("500 what");
    });
    start(peer, "type=posting");
    ASSERT_EQ(1, offer(mid(0), {"alt.test"}, article(mid(0)), 0, "a!b"));
    EXPECT_TRUE(zn_test::wait_until(
        [&] {
          feed_wake();
          feed_idle();
          // The peer has the body before the link has read its 240 and counted it.
          return peer.bodies().size() == 1 && counter(&Feed::ok) == 1;
        },
        k_deadline));
    EXPECT_EQ(1u, peer.bodies().size());
    EXPECT_EQ(1, counter(&Feed::ok));
    EXPECT_EQ(0, counter(&Feed::dropped));
    EXPECT_EQ(3, tries.load());
    unload();
  }
}

TEST_F(FeedLinks, ALinkWithNothingToSendCloses) {
  ScriptedPeer peer(accept_all);
  start(peer, "type=full");
  ASSERT_TRUE(zn_test::wait_until([&] { return peer.closes() >= 1; }, k_deadline));
  // New work brings it back.
  ASSERT_EQ(1, offer(mid(0), {"alt.test"}, article(mid(0))));
  ASSERT_TRUE(zn_test::wait_until([&] { return counter(&Feed::ok) == 1; }, k_deadline));
  EXPECT_GE(peer.connections(), 2);
}

TEST_F(FeedLinks, AnIdleLinkClosesAfterThirtyFiveSecondsAndComesBackForWork) {
  ScriptedPeer peer(accept_all);
  start(peer, "type=full");
  ASSERT_EQ(1, offer(mid(0), {"alt.test"}, article(mid(0))));
  ASSERT_TRUE(zn_test::wait_until([&] { return counter(&Feed::ok) == 1; }, k_deadline));
  auto sent = std::chrono::steady_clock::now();
  int closes = peer.closes();
  ASSERT_TRUE(zn_test::wait_until([&] { return peer.closes() > closes; }, std::chrono::seconds(90)));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::seconds(34));
  // Closed without a retry.
  EXPECT_EQ(0, counter(&Feed::retried));
  int connections = peer.connections();
  ASSERT_EQ(1, offer(mid(1), {"alt.test"}, article(mid(1))));
  ASSERT_TRUE(zn_test::wait_until([&] { return counter(&Feed::ok) == 2; }, k_deadline));
  EXPECT_GT(peer.connections(), connections);
}

TEST_F(FeedLinks, AReloadMidStreamLosesNothing) {
  ScriptedPeer peer(accept_all);
  const std::string lines = "\tg_back_throttle 1\n\tg_feed name=peer host=127.0.0.1:" + std::to_string(peer.port()) +
                            " groups=* maxchan=2 type=full\n";
  load(lines);
  feed_idle();
  const int total = 2000;
  std::atomic<int> offered{0};
  std::thread writer([&] {
    for (int i = 0; i < total; i++) {
      offer(mid(i), {"alt.test"}, article(mid(i)));
      offered++;
    }
  });
  // Reloads while the writer offers and the links send.
  for (int round = 1; round <= 5; round++) {
    zn_test::wait_until([&] { return offered.load() >= round * total / 6; }, k_deadline);
    load(lines);
    feed_idle();
  }
  writer.join();
  std::set<std::string> arrived;
  bool all = zn_test::wait_until(
      [&] {
        feed_idle();
        for (const std::string &c : peer.commands())
          if (c.rfind("TAKETHIS ", 0) == 0) arrived.insert(mid_of(c));
        return arrived.size() == (size_t)total;
      },
      std::chrono::seconds(120));
  std::string missing;
  for (int i = 0; i < total && missing.size() < 200; i++)
    if (!arrived.count(mid(i))) missing += " " + mid(i);
  EXPECT_TRUE(all) << arrived.size() << " of " << total << "; missing:" << missing;
}

// An article is offered while its item still holds it; a reload that comes before the item lets
// go must not take it from the feed: it goes to the back store and out again from there.
TEST_F(FeedLinks, AnArticleItsItemStillHoldsOutlivesAReload) {
  ScriptedPeer peer(accept_all);
  const std::string lines = "\tg_back_throttle 1\n\tg_feed name=peer host=127.0.0.1:" + std::to_string(peer.port()) +
                            " groups=* maxchan=1 type=full\n";
  load(lines);
  const std::string text = article(mid(0));
  QEntry *e = feed_new_entry();
  feed_add_data(e, text.data(), (int)text.size());
  group_list g = groups_of({"alt.test"});
  ASSERT_EQ(1, feed_add(e, mid(0).c_str(), &g, 0, "here!not-for-mail"));
  load(lines);
  feed_idle();
  feed_entry_free(e, "test");
  ASSERT_TRUE(arrives(peer, 1));
  EXPECT_EQ(text, peer.bodies()[0]);
  // Nothing of it is left behind in the queue.
  ASSERT_TRUE(queue_drains());
}

// A header feed asked for by an index client runs its link on the client's own connection, not
// on a feed thread, so a reload does not wait for its batch. An article in that batch that a
// configured feed wants too must still reach that feed once the reload made it again.
TEST_F(FeedLinks, AnArticleInAnIndexClientsBatchStillReachesTheOtherFeedsAfterAReload) {
  std::mutex hold_lock;
  std::condition_variable hold_cv;
  bool released = false;
  auto release = [&] {
    std::lock_guard<std::mutex> g(hold_lock);
    released = true;
    hold_cv.notify_all();
  };
  // The index client answers the CHECK only once the reload is done.
  ScriptedPeer client([&](const std::string &cmd) {
    if (cmd.rfind("CHECK ", 0) == 0) {
      std::unique_lock<std::mutex> g(hold_lock);
      hold_cv.wait_for(g, k_deadline, [&] { return released; });
      return "238 " + mid_of(cmd);
    }
    if (cmd.rfind("BODY TAKEHEAD ", 0) == 0) return "239 " + mid_of(cmd.substr(5));
    return std::string("500 what");
  });
  ScriptedPeer peer(accept_all);
  const std::string lines = "\tg_back_throttle 1\n\tg_feed name=peer host=127.0.0.1:" + std::to_string(peer.port()) +
                            " groups=* maxchan=1 type=full\n";
  load(lines);
  // The feed the index server makes for a client: a header feed whose link has no thread.
  Feed *x = feed_new();
  ASSERT_NE(nullptr, x);
  lib_ncpy(x->name, "xindex_client", FEED_TEXT - 1);
  x->header = 1;
  feed_group_sets_new(x);
  feed_groups_from_file(x, "*");
  FeedLink *link = feed_start_link(x, 0);
  tcp_channel *ch = nullptr;
  tcp_new(&ch, __FILE__, __LINE__);
  tcp_set_timeout(ch, 60000);
  ASSERT_EQ(1, tcp_opena(ch, ("127.0.0.1:" + std::to_string(client.port())).c_str(), 119, nullptr, __FILE__, __LINE__));
  char greeting[200];
  ASSERT_EQ(1, tcp_read_line(ch, greeting, sizeof greeting));
  feed_link_set_channel(link, ch);

  const std::string text = article(mid(0));
  ASSERT_EQ(1, offer(mid(0), {"alt.test"}, text));
  std::thread runner([&] { feed_link_run(link); });
  struct cleanup {
    std::function<void()> fn;
    ~cleanup() { fn(); }
  } finish{[&] {
    release();
    if (runner.joinable()) runner.join();
    feed_link_set_channel(link, nullptr);
    // A reload took it off the list already; this is the link's reference.
    feed_free(x);
    tcp_close(ch);
    tcp_free(&ch);
  }};
  ASSERT_TRUE(zn_test::wait_until([&] { return client.count_of("CHECK ") == 1; }, k_deadline));
  load(lines);
  release();
  runner.join();
  EXPECT_EQ(1u, client.count_of("TAKEHEAD "));
  ASSERT_TRUE(arrives(peer, 1));
  EXPECT_EQ(text, peer.bodies()[0]);
  EXPECT_EQ(0, counter(&Feed::dropped));
  // Finished for both feeds, it leaves the queue, and the peer got it once.
  ASSERT_TRUE(queue_drains());
  EXPECT_EQ(1u, peer.count_of("TAKETHIS "));
}

TEST_F(FeedLinks, DelayedFeedsSendFromTheBackStoreOnlyOnceTheDelayPassed) {
  ScriptedPeer peer(accept_all);
  // No link yet: the articles wait out the delay in the queue.
  load("\tg_feed_delay 2\n\tg_back_throttle 1\n\tg_feed name=peer host=127.0.0.1:" + std::to_string(peer.port()) +
       " groups=* maxchan=1 type=full\n");
  feed_wait_threads();
  std::vector<std::string> texts;
  for (int i = 0; i < 3; i++) {
    texts.push_back(article(mid(i), "", 300 + (size_t)i * 5000));
    ASSERT_EQ(1, offer(mid(i), {"alt.test"}, texts.back()));
  }
  time_t offered = time(nullptr);
  // Too young to leave the queue yet.
  feed_trim(feed_back_mem(), 1);
  EXPECT_EQ(3, feed_queue_count());
  // Older than the delay: the trim puts them in the back store.
  ASSERT_TRUE(zn_test::wait_until([&] { return time(nullptr) - offered > 2; }, k_deadline));
  feed_trim(feed_back_mem(), 1);
  EXPECT_EQ(0, feed_queue_count());
  ASSERT_EQ(1, feed_back_next());
  // The replay waits until the slot is as old as the delay, then queues them without their
  // articles, which stay on disk until a link sends them.
  ASSERT_TRUE(zn_test::wait_until(
      [&] {
        feed_back_replay(0);
        return feed_queue_count() == 3;
      },
      k_deadline));
  {
    mutex_guard lock(MUTEX_FEED);
    for (QEntry *e = feed_queue_head(); e; e = e->next) {
      EXPECT_EQ(nullptr, e->data) << e->mid;
      EXPECT_EQ(0, e->back_slot) << e->mid;
    }
  }
  feed_idle();
  ASSERT_TRUE(zn_test::wait_until([&] { return peer.bodies().size() == 3; }, k_deadline));
  std::vector<std::string> bodies = peer.bodies();
  std::multiset<std::string> got(bodies.begin(), bodies.end());
  for (const std::string &t : texts) EXPECT_EQ(1u, got.count(t));
}

}  // namespace
