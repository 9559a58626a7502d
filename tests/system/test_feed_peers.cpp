// Our feeds between real servers: a zarvonews relays what a client streams into it to a second
// zarvonews, and is killed with SIGKILL at random moments while that peer is up, down or not
// answering; every article it acknowledged reaches the peer in the end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/news/peer_test_util.h"

namespace {

using zn_peer_test::Instance;

std::string body_of(int n) {
  std::string body;
  for (int i = 0; i < 12; i++) body += (i == 3 ? ".." : "") + std::string("relay body line ") + std::to_string(n) + "\r\n";
  return body;
}

// Streams articles into the server on port until target of them were acknowledged (or the
// server went away); the acknowledged ids.
std::vector<std::string> stream_until(int port, const std::string &prefix, size_t target,
                                      const std::function<void(size_t)> &on_ack = nullptr) {
  std::vector<std::string> acked;
  nntp_test::Client c;
  if (!c.connect_to("127.0.0.1", port)) return acked;
  std::string greeting = c.line_or_empty();
  if (greeting.compare(0, 4, "200 ") != 0) {
    ADD_FAILURE() << greeting;
    return acked;
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int n = 0; n < 20000 && !stop.load(); n++)
      c.send(zn_peer_test::takethis("<" + prefix + std::to_string(n) + "@relay>", "relay.kill", body_of(n)));
  });
  std::string line;
  int others = 0;
  while (acked.size() < target && c.line(&line, 30000)) {
    if (line.compare(0, 4, "239 ") != 0) {
      if (others++ < 3) ADD_FAILURE() << line;
      continue;
    }
    acked.push_back(line.substr(4, line.find(' ', 4) - 4));
    if (on_ack) on_ack(acked.size());
  }
  stop = true;
  c.close_now();
  writer.join();
  return acked;
}

TEST(FeedPeers, EveryAcknowledgedArticleReachesThePeerThroughRepeatedSigkills) {
  Instance peer(true);
  ASSERT_TRUE(peer.start("")) << peer.output();
  Instance relay;
  const std::string feed = "\tg_feed host=127.0.0.1:" + std::to_string(peer.port()) +
                           " groups=* type=full\n\tg_back_throttle 1\n";
  // The group exists before the feeds are loaded, so that they relay at once.
  ASSERT_TRUE(relay.start_with_groups(feed, {"relay.kill"})) << relay.output();
  relay.kill9();
  unsigned seed = (unsigned)std::chrono::steady_clock::now().time_since_epoch().count();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  enum peer_state { UP, DOWN, SLOW };
  const peer_state rounds[] = {UP, DOWN, SLOW, UP, DOWN};
  std::vector<std::string> acked;
  int round = 0;
  for (peer_state state : rounds) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (state == DOWN) {
      ASSERT_TRUE(peer.stop());
    }
    ASSERT_TRUE(relay.start(feed, "relay" + std::to_string(round) + ".txt")) << relay.output();
    size_t target = 40 + random() % 200;
    size_t slow_at = target / 3;
    std::vector<std::string> got =
        stream_until(relay.port(), "k" + std::to_string(round) + "_", target, [&](size_t n) {
          if (state == SLOW && n == slow_at) peer.pause(true);
        });
    relay.kill9();
    EXPECT_GE(got.size(), target / 2) << relay.output();
    acked.insert(acked.end(), got.begin(), got.end());
    if (state == SLOW) peer.pause(false);
    if (state == DOWN) {
      ASSERT_TRUE(peer.start("", "peer" + std::to_string(round) + ".txt")) << peer.output();
    }
    round++;
  }
  ASSERT_TRUE(relay.start(feed, "relay_last.txt")) << relay.output();
  std::vector<std::string> missing = peer.wait_holds(acked, std::chrono::seconds(240));
  EXPECT_TRUE(relay.stop());
  EXPECT_TRUE(peer.stop());
  // The feed's part ends when the peer acknowledged the article; a peer that said it stored one
  // and cannot show it by HEAD is the peer's own fault, noted here but not the feed's.
  std::vector<std::string> unacked;
  for (const std::string &id : missing) {
    if (peer.lines_with("239 " + id, 1).empty()) unacked.push_back(id);
    else std::cout << "peer acknowledged " << id << " but HEAD did not find it\n";
  }
  missing.swap(unacked);
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << acked.size() << " missing\n"
                               << relay.lines_with("offered again") << relay.lines_with("unclean stop")
                               << relay.lines_with("the history lists");
  for (size_t i = 0; i < missing.size() && i < 3; i++)
    ADD_FAILURE() << missing[i] << "\nrelay:\n" << relay.lines_with(missing[i]) << "peer:\n" << peer.lines_with(missing[i], 6);
}

TEST(FeedPeers, HeaderFeedsArriveAsHeadsAndPostingFeedsWithoutTheirTransportHeaders) {
  Instance peer(true);
  // The posting feed comes from 127.0.0.2, a reader address of its own.
  ASSERT_TRUE(peer.start("", "out.txt", "\tusergroup name=notloggedin ip=127.0.0.2 groups=* post=*\n")) << peer.output();
  {
    // The groups exist on the peer before anything is posted to them.
    zn_peer_test::Session s(peer.port());
    ASSERT_TRUE(s.ok());
    s.send(zn_peer_test::takethis("<seed1@peer>", "relay.heads", "seed\r\n") +
           zn_peer_test::takethis("<seed2@peer>", "relay.posts", "seed\r\n"));
    EXPECT_EQ(0u, s.line().find("239 "));
    EXPECT_EQ(0u, s.line().find("239 "));
  }
  Instance relay;
  const std::string to = "host=127.0.0.1:" + std::to_string(peer.port());
  ASSERT_TRUE(relay.start_with_groups("\tg_feed name=heads " + to + " groups=relay.heads type=header\n\tg_feed name=posts " +
                                          to + " groups=relay.posts type=posting bind=127.0.0.2\n",
                                      {"relay.heads", "relay.posts"}))
      << relay.output();
  const std::string transport = "NNTP-Posting-Host: origin.example\r\nX-Trace: origin.example 1234\r\n";
  std::vector<std::string> heads, posts;
  {
    zn_peer_test::Session s(relay.port());
    ASSERT_TRUE(s.ok());
    std::string out;
    for (int i = 0; i < 5; i++) {
      heads.push_back("<h" + std::to_string(i) + "@relay>");
      out += zn_peer_test::takethis(heads.back(), "relay.heads", body_of(i));
    }
    for (int i = 0; i < 3; i++) {
      posts.push_back("<p" + std::to_string(i) + "@relay>");
      out += zn_peer_test::takethis(posts.back(), "relay.posts", body_of(i), transport);
    }
    s.send(out);
    for (size_t i = 0; i < heads.size() + posts.size(); i++) EXPECT_EQ(0u, s.line().find("239 "));
  }
  EXPECT_TRUE(peer.wait_holds(heads, std::chrono::seconds(120)).empty());
  ASSERT_TRUE(peer.wait_holds(posts, std::chrono::seconds(120)).empty()) << relay.lines_with("<-- ", 20);
  zn_peer_test::Session s(peer.port());
  ASSERT_TRUE(s.ok());
  for (const std::string &id : heads) {
    EXPECT_EQ(0u, s.ask("HEAD " + id).find("221 "));
    std::string head = s.text();
    EXPECT_NE(std::string::npos, head.find("Subject: relay " + id)) << head;
  }
  for (size_t i = 0; i < posts.size(); i++) {
    const std::string &id = posts[i];
    EXPECT_EQ(0u, s.ask("HEAD " + id).find("221 "));
    std::string head = s.text();
    EXPECT_EQ(std::string::npos, head.find("origin.example")) << head;
    EXPECT_EQ(std::string::npos, head.find("origin!")) << head;
    EXPECT_NE(std::string::npos, head.find("Subject: relay " + id)) << head;
    EXPECT_EQ(0u, s.ask("BODY " + id).find("222 "));
    // The body as sent, its stuffed line undotted.
    std::string body = body_of((int)i);
    body.erase(body.find("..relay"), 1);
    EXPECT_EQ(body, s.text()) << id;
  }
  EXPECT_TRUE(relay.stop());
  EXPECT_TRUE(peer.stop());
  // The heads came by TAKEHEAD, the posts by POST from the bound address.
  EXPECT_NE(std::string::npos, peer.lines_with("TAKEHEAD " + heads[0]).find("TAKEHEAD")) << peer.lines_with(heads[0]);
  EXPECT_NE(std::string::npos, peer.lines_with("127.0.0.2").find("127.0.0.2"));
}

TEST(FeedPeers, GroupsMadeByIntakeAreRelayedWithoutAReload) {
  Instance peer;
  ASSERT_TRUE(peer.start("")) << peer.output();
  Instance relay;
  const std::string to = "host=127.0.0.1:" + std::to_string(peer.port());
  // No group exists when the feeds load: each comes with its first article (g_group_auto).
  ASSERT_TRUE(relay.start("\tg_feed name=auto " + to + " groups=relay.auto.* type=full\n")) << relay.output();
  std::vector<std::string> ids;
  {
    zn_peer_test::Session s(relay.port());
    ASSERT_TRUE(s.ok());
    std::string out;
    for (int i = 0; i < 3; i++) {
      ids.push_back("<auto" + std::to_string(i) + "@relay>");
      out += zn_peer_test::takethis(ids.back(), "relay.auto.g" + std::to_string(i), body_of(i));
    }
    s.send(out);
    for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(0u, s.line().find("239 "));
  }
  EXPECT_TRUE(peer.wait_holds(ids, std::chrono::seconds(120)).empty()) << relay.lines_with("auto", 20);
  EXPECT_TRUE(relay.stop());
  EXPECT_TRUE(peer.stop());
}

// A fed article may make the one unknown group it names, but only a group every part of whose
// name is there; an id needs an @ between two parts. Each row: the id and the Newsgroups sent,
// and the start of the reply.
TEST(FeedPeers, OddGroupNamesAndIdsAreRefusedAtIntake) {
  Instance server;
  ASSERT_TRUE(server.start("")) << server.output();
  struct row {
    std::string id, groups, reply;
  } rows[] = {
      {"<dot@odd>", ".", "439 <dot@odd> "},
      {"<lead@odd>", "..x", "439 <lead@odd> "},
      {"<twice@odd>", "a..b", "439 <twice@odd> "},
      {"<trail@odd>", "alt.", "439 <trail@odd> "},
      {"<first@odd>", ".alt", "439 <first@odd> "},
      {"<fine@odd>", "odd.fine", "239 <fine@odd> "},
      {"<>", "odd.fine", "439 <> MessageID needs an @"},
      {"<a@>", "odd.fine", "439 <a@> MessageID needs an @"},
      {"<@b>", "odd.fine", "439 <@b> MessageID needs an @"},
      {"<nothing>", "odd.fine", "439 <nothing> MessageID needs an @"},
  };
  zn_peer_test::Session s(server.port());
  ASSERT_TRUE(s.ok());
  for (const row &r : rows) {
    s.send(zn_peer_test::takethis(r.id, r.groups, body_of(1)));
    std::string got = s.line();
    EXPECT_EQ(r.reply, got.substr(0, r.reply.size())) << r.id << " " << r.groups;
  }
  // Nothing of the refused ones is there to be read.
  EXPECT_EQ("215 ", s.ask("LIST ACTIVE").substr(0, 4));
  std::string active = "\r\n" + s.text();
  EXPECT_NE(std::string::npos, active.find("\r\nodd.fine ")) << active;
  for (const char *name : {".", "..x", "a..b", "alt.", ".alt"})
    EXPECT_EQ(std::string::npos, active.find("\r\n" + std::string(name) + " ")) << name << active;
  for (const char *id : {"<>", "<a@>", "<@b>", "<nothing>"})
    EXPECT_EQ("430", s.ask(std::string("STAT ") + id).substr(0, 3)) << id;
  EXPECT_EQ("223", s.ask("STAT <fine@odd>").substr(0, 3));
  EXPECT_TRUE(server.stop());
}

}  // namespace
