// Peers feeding articles over real loopback sockets into the whole store: CHECK, TAKETHIS,
// IHAVE, HIST_CHECK, HIST_ADD and TEST_GROUP, and INN's innxmit as the real peer.
#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "news/feed/feed.h"
#include "news/link/mlink.h"
#include "news/nntp/nntp_feed.h"
#include "news/server/news_idle.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "news/store/index.h"
#include "runtime/emsg.h"
#include "runtime/emsg_channel.h"
#include "runtime/limit.h"
#include "tests/news/intake_test_util.h"
#include "tests/news/news_server_util.h"
#include "tests/news/tarnil_test_util.h"

namespace {

using nntp_test::Client;
using zn_intake_test::article;
using zn_intake_test::body_of;
using Feed = zn_intake_test::Feed;

TEST_F(Feed, StreamedArticlesAreStoredAsSentAndAnsweredInOrder) {
  Client c;
  open(c);
  std::string small = body_of(2000), dots = "..\r\n...\r\n....leading dots\r\n";
  c.send("MODE STREAM\r\nCHECK <a1@feed>\r\nCHECK <a2@feed>\r\n");
  EXPECT_EQ("203 StreamOK", c.line_or_empty());
  EXPECT_EQ("238 <a1@feed> yes please", c.line_or_empty());
  EXPECT_EQ("238 <a2@feed> yes please", c.line_or_empty());
  // Both articles and a command in one burst: the replies come without any further input.
  c.send("TAKETHIS <a1@feed>\r\n" + article("<a1@feed>", small) + ".\r\nTAKETHIS <a2@feed>\r\n" +
         article("<a2@feed>", "..\r\n" + dots) + ".\r\n");
  EXPECT_EQ("239 <a1@feed> article stored ok", c.line_or_empty());
  EXPECT_EQ("239 <a2@feed> article stored ok", c.line_or_empty());
  std::string body;
  EXPECT_NE("", stored("<a1@feed>", &body));
  EXPECT_EQ(small, body) << "the body stays in its wire form";
  EXPECT_NE("", stored("<a2@feed>", &body));
  EXPECT_EQ("..\r\n" + dots, body);
  c.send("CHECK <a1@feed>\r\nTAKETHIS <a1@feed>\r\n" + article("<a1@feed>", "again\r\n") + ".\r\nQUIT\r\n");
  EXPECT_EQ("438 <a1@feed> already have it", c.line_or_empty());
  EXPECT_EQ("439 <a1@feed> Duplicate message", c.line_or_empty());
  EXPECT_EQ("205 Command QUIT, disconnecting", c.line_or_empty());
}

// A stream's replies are charged to its peer's usage record as its window's replies leave, not
// one by one: by the time a window's last reply has arrived, every reply byte of the session is
// on the record, whatever the window's size, and the session's end leaves none uncharged.
TEST_F(Feed, EveryReplyByteOfAStreamIsChargedByTheTimeItArrives) {
  const char *peer = "127.0.0.1";
  const double before = limit_get_month(peer);
  Client c;
  open(c);
  double got = 0;
  auto reply = [&] {
    std::string line = c.line_or_empty();
    got += (double)line.size() + 2;
    return line;
  };
  c.send("MODE STREAM\r\n");
  EXPECT_EQ("203 StreamOK", reply());
  EXPECT_EQ(got, limit_get_month(peer) - before);
  int next = 0;
  // 3,000 replies are over 64 KB: more than the session keeps uncharged.
  for (int window : {1, 2, 64, 3000}) {
    SCOPED_TRACE(window);
    std::string burst;
    for (int i = 0; i < window; i++) {
      std::string id = "<charge" + std::to_string(next + i) + "@feed>";
      burst += i % 2 ? "TAKETHIS " + id + "\r\n" + article(id, "x\r\n") + ".\r\n" : "CHECK " + id + "\r\n";
    }
    c.send(burst);
    for (int i = 0; i < window; i++) {
      std::string id = "<charge" + std::to_string(next + i) + "@feed>";
      std::string want = (i % 2 ? "239 " : "238 ") + id;
      ASSERT_EQ(want, reply().substr(0, want.size()));
    }
    next += window;
    EXPECT_EQ(got, limit_get_month(peer) - before);
  }
  c.send("QUIT\r\n");
  EXPECT_EQ("205", reply().substr(0, 3));
  EXPECT_TRUE(c.closed());
  EXPECT_TRUE(zn_test::wait_until([] { return mlink_count() == 0; }));
  EXPECT_EQ(got, limit_get_month(peer) - before);
}

TEST_F(Feed, RefusalsKeepTheStreamInStep) {
  struct {
    const char *name;
    std::string send;
    std::vector<std::string> replies;
  } cases[] = {
      {"id without brackets", "CHECK a3@feed\r\n", {"438 a3@feed invalid mid"}},
      {"id of 251 characters", "CHECK <" + std::string(249, 'x') + ">\r\n", {"438 <" + std::string(249, 'x') + "> invalid mid"}},
      {"id of 250 characters", "CHECK <" + std::string(248, 'y') + ">\r\n", {"238 <" + std::string(248, 'y') + "> yes please"}},
      {"an id offered twice while its transfer is open",
       "CHECK <twice@feed>\r\nCHECK <twice@feed>\r\n",
       {"238 <twice@feed> yes please", "431 <twice@feed> try later"}},
      {"article over g_msg_max", "TAKETHIS <big@feed>\r\n" + article("<big@feed>", body_of(70000)) + ".\r\n",
       {"439 <big@feed> message size exceeded"}},
      {"article without groups known",
       "TAKETHIS <nogroup@feed>\r\n" + article("<nogroup@feed>", "x\r\n", "no.such.group") + ".\r\n",
       {"439 <nogroup@feed> "}},
      {"HIST_CHECK is not asked about the history host", "HIST_CHECK <hc@feed>\r\n", {"238 <hc@feed> yes please"}},
      {"HIST_ADD answers nothing, then the id is known", "HIST_ADD <ha@feed>\r\nCHECK <ha@feed>\r\n",
       {"438 <ha@feed> already have it"}},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.name);
    Client c;
    open(c);
    c.send(k.send + "DATE\r\n");
    for (const std::string &want : k.replies) {
      std::string got = c.line_or_empty();
      EXPECT_EQ(want, got.substr(0, want.size()));
    }
    EXPECT_EQ("111", c.line_or_empty().substr(0, 3)) << "the next command is read as one";
    c.send("QUIT\r\n");
    EXPECT_TRUE(c.closed());
  }
  EXPECT_EQ("", stored("<big@feed>"));
  // A refused article does not hold its id: offered again it is wanted again.
  Client c;
  open(c);
  c.send("CHECK <big@feed>\r\nQUIT\r\n");
  EXPECT_EQ("238 <big@feed> yes please", c.line_or_empty());
}

TEST_F(Feed, AnArticleIsKnownByItsOwnMessageIdNotByTheIdItsOfferNamed) {
  Client c;
  open(c);
  // The offer's id and the article's Message-ID differ; in the second only by case.
  c.send("MODE STREAM\r\nCHECK <offer@feed>\r\nCHECK <Case@Feed>\r\n");
  EXPECT_EQ("203 StreamOK", c.line_or_empty());
  EXPECT_EQ("238 <offer@feed> yes please", c.line_or_empty());
  EXPECT_EQ("238 <Case@Feed> yes please", c.line_or_empty());
  c.send("TAKETHIS <offer@feed>\r\n" + article("<own@feed>", "mine\r\n") + ".\r\nTAKETHIS <Case@Feed>\r\n" +
         article("<case@feed>", "cased\r\n") + ".\r\n");
  EXPECT_EQ("239 <offer@feed> article stored ok", c.line_or_empty());
  EXPECT_EQ("239 <Case@Feed> article stored ok", c.line_or_empty());
  std::string body;
  EXPECT_NE("", stored("<own@feed>", &body));
  EXPECT_EQ("mine\r\n", body);
  c.send("CHECK <own@feed>\r\nCHECK <CASE@feed>\r\nTAKETHIS <own@feed>\r\n" + article("<own@feed>", "again\r\n") +
         ".\r\nQUIT\r\n");
  EXPECT_EQ("438 <own@feed> already have it", c.line_or_empty());
  EXPECT_EQ("438 <CASE@feed> already have it", c.line_or_empty());
  EXPECT_EQ("439 <own@feed> Duplicate message", c.line_or_empty());
  EXPECT_EQ("205 Command QUIT, disconnecting", c.line_or_empty());
  EXPECT_EQ(0, hist_have("<offer@feed>")) << "the offered id names no article";
}

TEST_F(Feed, WindowsOfArticlesOfEverySizeAreStoredExactlyOneAfterAnother) {
  // Each window's articles are taken in records and buffers its earlier articles left: a large
  // article after small ones and a small one after a large one, refusals among them.
  const size_t sizes[] = {40000, 3, 33000, 1800, 0, 59000, 2, 31000, 120};
  Client c;
  open(c);
  c.send("MODE STREAM\r\n");
  EXPECT_EQ("203 StreamOK", c.line_or_empty());
  std::vector<std::pair<std::string, std::string>> kept;
  for (int round = 0; round < 4; round++) {
    std::string burst;
    std::vector<std::string> want;
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
      std::string id = "<w" + std::to_string(round) + "." + std::to_string(i) + "@feed>";
      std::string body = body_of(sizes[(i + (size_t)round) % (sizeof sizes / sizeof sizes[0])]);
      if (i == 4) {
        burst += "TAKETHIS " + id + "\r\n" + article(id, body, "no.such.group") + ".\r\n";
        want.push_back("439 " + id + " ");
        continue;
      }
      if (i == 6 && round > 0) {
        // An id an earlier window stored: a duplicate now.
        const std::string &old = kept.front().first;
        burst += "TAKETHIS " + old + "\r\n" + article(old, "again\r\n") + ".\r\n";
        want.push_back("439 " + old + " Duplicate message");
        continue;
      }
      burst += "TAKETHIS " + id + "\r\n" + article(id, body) + ".\r\n";
      want.push_back("239 " + id + " article stored ok");
      kept.emplace_back(id, body);
    }
    c.send(burst);
    for (const std::string &w : want) EXPECT_EQ(w, c.line_or_empty().substr(0, w.size())) << "round " << round;
  }
  c.send("QUIT\r\n");
  EXPECT_EQ("205 Command QUIT, disconnecting", c.line_or_empty());
  for (const auto &[id, body] : kept) {
    std::string got;
    EXPECT_NE("", stored(id, &got)) << id;
    EXPECT_EQ(body, got) << id;
  }
}

TEST_F(Feed, PeerWithoutFeedRightHasItsArticleReadAndRefused) {
  Client c;
  open(c, "127.0.0.2");
  c.send("TAKETHIS <nf@feed>\r\n" + article("<nf@feed>", "QUIT\r\nbody\r\n") + ".\r\nCHECK <nf@feed>\r\nIHAVE <nf@feed>\r\nDATE\r\n");
  EXPECT_EQ("480 Transfer permission denied (127.0.0.2) see setting g_access_feed", c.line_or_empty());
  EXPECT_EQ("480", c.line_or_empty().substr(0, 3));
  EXPECT_EQ("480", c.line_or_empty().substr(0, 3));
  EXPECT_EQ("111", c.line_or_empty().substr(0, 3)) << "the article's QUIT line was not run";
  c.send("QUIT\r\n");
  EXPECT_TRUE(c.closed());
  EXPECT_EQ("", stored("<nf@feed>"));
}

TEST_F(Feed, IhaveAnswersWithAnEmptyIdAndNeverWaitsForMoreInput) {
  Client c;
  open(c);
  c.send("IHAVE <ih@feed>\r\n");
  EXPECT_EQ("335 <ih@feed> yes please send that.", c.line_or_empty());
  c.send(article("<ih@feed>", "ihave body\r\n") + ".\r\n");
  // Nothing follows the article: the reply must still come.
  EXPECT_EQ("235  article stored ok", c.line_or_empty());
  c.send("IHAVE <ih@feed>\r\nIHAVE bad\r\nQUIT\r\n");
  EXPECT_EQ("435 <ih@feed> no thanks I already have it.", c.line_or_empty());
  EXPECT_EQ("437 bad invalid mid", c.line_or_empty());
  EXPECT_NE("", stored("<ih@feed>"));
}

// The mode comes from the command: a stream whose id is the word "ihave" is still a stream.
TEST_F(Feed, TakethisOfTheWordIhaveGetsTheStreamsCodes) {
  Client c;
  open(c);
  c.send("MODE STREAM\r\nTAKETHIS ihave\r\n" + article("<word@feed>", "x\r\n") + ".\r\nTAKETHIS IHAVE\r\n" +
         article("<word@feed>", "x\r\n") + ".\r\nQUIT\r\n");
  EXPECT_EQ("203 StreamOK", c.line_or_empty());
  EXPECT_EQ("239 ihave article stored ok", c.line_or_empty());
  EXPECT_EQ("439 IHAVE Duplicate message", c.line_or_empty());
  EXPECT_EQ("205 Command QUIT, disconnecting", c.line_or_empty());
  EXPECT_NE("", stored("<word@feed>"));
}

// Articles larger than every buffer on the way (the socket's input, the article's chunks, the
// bucket's write buffer) with stuffed dots and lone stuffed dots throughout, a small one between
// them, in one burst: answered in order and stored exactly as sent; and the same by IHAVE.
TEST_F(Feed, ArticlesLargerThanEveryBufferAreStoredAsSent) {
  reconfigure("\tg_access_feed \"127.0.0.1\"\n\tg_msg_max \"2mb\"\n");
  auto big = [](size_t size, int seed) {
    std::string b;
    for (int n = 0; b.size() < size; n++)
      b += n % 16 == 8 ? "..\r\n" : (n % 16 == 0 ? ".." : "") + std::string((size_t)(n * seed % 70), 'x') + " line " + std::to_string(n) + "\r\n";
    return b;
  };
  const std::string one = big(300000, 7), two = big(200001, 11), small = body_of(500), three = big(150000, 13);
  Client c;
  open(c);
  c.send("MODE STREAM\r\n");
  EXPECT_EQ("203 StreamOK", c.line_or_empty());
  c.send("TAKETHIS <big1@feed>\r\n" + article("<big1@feed>", one) + ".\r\nTAKETHIS <small@feed>\r\n" +
         article("<small@feed>", small) + ".\r\nTAKETHIS <big2@feed>\r\n" + article("<big2@feed>", two) + ".\r\n");
  EXPECT_EQ("239 <big1@feed> article stored ok", c.line_or_empty());
  EXPECT_EQ("239 <small@feed> article stored ok", c.line_or_empty());
  EXPECT_EQ("239 <big2@feed> article stored ok", c.line_or_empty());
  c.send("IHAVE <big3@feed>\r\n");
  EXPECT_EQ("335 <big3@feed> yes please send that.", c.line_or_empty());
  c.send(article("<big3@feed>", three) + ".\r\n");
  EXPECT_EQ("235  article stored ok", c.line_or_empty());
  const std::pair<const char *, const std::string *> sent[] = {
      {"<big1@feed>", &one}, {"<small@feed>", &small}, {"<big2@feed>", &two}, {"<big3@feed>", &three}};
  for (const auto &[id, text] : sent) {
    std::string body;
    std::string head = stored(id, &body);
    EXPECT_NE(std::string::npos, head.find("Message-ID: " + std::string(id))) << id;
    EXPECT_TRUE(*text == body) << id << ": " << body.size() << " bytes stored of " << text->size();
  }
}

TEST_F(Feed, PauseAndCutStreamsLoseNothingAcknowledged) {
  Client a;
  open(a);
  a.send("TAKETHIS <p1@feed>\r\n" + article("<p1@feed>", "one\r\n") + ".\r\nCHECK <p2@feed>\r\n");
  EXPECT_EQ("239 <p1@feed> article stored ok", a.line_or_empty());
  EXPECT_EQ("238 <p2@feed> yes please", a.line_or_empty());
  // The stream breaks off inside an article: nothing of it is kept, and it may come again.
  a.send("TAKETHIS <p2@feed>\r\n" + article("<p2@feed>", "half of it\r\n"));
  a.close_now();
  for (std::thread &t : threads_) t.join();
  threads_.clear();
  EXPECT_EQ("", stored("<p2@feed>"));
  EXPECT_NE("", stored("<p1@feed>"));

  // Paused: each command answers with its own try-later code, and a transfer ends the session
  // with the 400 its peer's next command would get, never with a QUIT reply nobody asked for.
  news_pause("maintenance", 60);
  Client b;
  open(b);
  b.send("CHECK <p2@feed>\r\n");
  EXPECT_EQ("431 <p2@feed> sorry paused just now (maintenance)", b.line_or_empty());
  b.send("TAKETHIS <p2@feed>\r\n" + article("<p2@feed>", "whole\r\n") + ".\r\n");
  EXPECT_EQ("400 <p2@feed> maintenance", b.line_or_empty());
  EXPECT_TRUE(b.closed());
  Client i;
  open(i);
  i.send("IHAVE <p3@feed>\r\n");
  EXPECT_EQ("335 <p3@feed> yes please send that.", i.line_or_empty());
  i.send(article("<p3@feed>", "whole\r\n") + ".\r\n");
  EXPECT_EQ("436  maintenance", i.line_or_empty());
  EXPECT_EQ("400 maintenance", i.line_or_empty());
  EXPECT_TRUE(i.closed());
  news_pause("", 0);

  Client c;
  open(c);
  c.send("CHECK <p2@feed>\r\nTAKETHIS <p2@feed>\r\n" + article("<p2@feed>", "whole\r\n") + ".\r\nIHAVE <p3@feed>\r\n");
  EXPECT_EQ("238 <p2@feed> yes please", c.line_or_empty());
  EXPECT_EQ("239 <p2@feed> article stored ok", c.line_or_empty());
  EXPECT_EQ("335 <p3@feed> yes please send that.", c.line_or_empty());
  c.send(article("<p3@feed>", "whole\r\n") + ".\r\nQUIT\r\n");
  EXPECT_EQ("235  article stored ok", c.line_or_empty());
}

// An id wanted at CHECK whose article never came (the peer went away, or chose not to send it)
// is wanted again once that session is over, from the same peer or another; while the session
// lasts, another offer of it is asked to wait.
TEST_F(Feed, CheckedIdsWithoutTheirArticleAreFreedWhenTheSessionEnds) {
  struct {
    const char *name;
    bool quit;
  } cases[] = {{"the connection breaks", false}, {"the peer says QUIT", true}};
  for (auto &k : cases) {
    SCOPED_TRACE(k.name);
    std::string id = std::string("<gone.") + (k.quit ? "quit" : "cut") + "@feed>";
    Client a;
    open(a);
    a.send("CHECK " + id + "\r\nCHECK <sent." + id.substr(1) + "\r\n");
    EXPECT_EQ("238 " + id + " yes please", a.line_or_empty());
    EXPECT_EQ("238 <sent." + id.substr(1) + " yes please", a.line_or_empty());
    a.send("TAKETHIS <sent." + id.substr(1) + "\r\n" + article("<sent." + id.substr(1), "sent\r\n") + ".\r\n");
    EXPECT_EQ("239 <sent." + id.substr(1) + " article stored ok", a.line_or_empty());
    {
      Client b;
      open(b);
      b.send("CHECK " + id + "\r\nQUIT\r\n");
      EXPECT_EQ("431 " + id + " try later", b.line_or_empty()) << "still open on the first session";
    }
    if (k.quit) {
      a.send("QUIT\r\n");
      EXPECT_TRUE(a.closed());
    } else {
      a.close_now();
    }
    for (std::thread &t : threads_) t.join();
    threads_.clear();
    Client c;
    open(c);
    c.send("CHECK " + id + "\r\nCHECK <sent." + id.substr(1) + "\r\nQUIT\r\n");
    EXPECT_EQ("238 " + id + " yes please", c.line_or_empty());
    EXPECT_EQ("438 <sent." + id.substr(1) + " already have it", c.line_or_empty());
  }
}

// The in.log lines of a stream's replies are written in one go as the replies leave: every line
// is there once the peer has its reply, and the lines of each session keep their order however
// the sessions beside it run.
TEST_F(Feed, StreamLinesReachInLogInTheirSessionsOrderBeforeTheirReplies) {
  char path[EMSG_TEXT_SIZE];
  emsg_log_file_path("in.log", path);
  auto log_lines = [&path](const std::string &tag) {
    emsg_flush_all();
    std::vector<std::string> lines;
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);)
      if (line.find(tag) != std::string::npos) lines.push_back(line);
    return lines;
  };
  const int links = 4, windows = 3, per_window = 20;
  std::vector<Client> clients(links);
  for (Client &c : clients) open(c);
  // What each link's lines must read, in order.
  std::vector<std::vector<std::string>> want(links);
  for (int w = 0; w < windows; w++) {
    std::vector<std::string> burst(links);
    for (int l = 0; l < links; l++) {
      for (int k = 0; k < per_window; k++) {
        std::string id = "<inlog." + std::to_string(l) + "." + std::to_string(w * per_window + k) + "@order>";
        // Odd articles come after their CHECK's 238, even ones by TAKETHIS alone.
        if (k % 2) {
          burst[l] += "CHECK " + id + "\r\n";
          want[l].push_back("CHECK " + id);
          want[l].push_back("238 " + id + " yes please");
        }
        burst[l] += "TAKETHIS " + id + "\r\n" + article(id, "body " + id + "\r\n") + ".\r\n";
        want[l].push_back("TAKETHIS " + id);
        want[l].push_back("239 " + id + " article stored ok");
      }
    }
    // All links at once, so that their sessions write side by side.
    for (int l = 0; l < links; l++) clients[l].send(burst[l]);
    for (int l = 0; l < links; l++)
      for (int k = 0; k < per_window * 3 / 2; k++) ASSERT_NE("", clients[l].line_or_empty()) << "link " << l;
    // Every reply seen so far has its line, while the sessions go on.
    for (int l = 0; l < links; l++) {
      std::vector<std::string> got = log_lines("<inlog." + std::to_string(l) + ".");
      EXPECT_EQ(want[l], got) << "link " << l << " after window " << w;
    }
  }
  // A stream's held lines come before those of a command answered at once.
  clients[0].send("CHECK <inlog.0.last@order>\r\nIHAVE <inlog.0.ihave@order>\r\n");
  EXPECT_EQ("238 <inlog.0.last@order> yes please", clients[0].line_or_empty());
  EXPECT_EQ("335 <inlog.0.ihave@order> yes please send that.", clients[0].line_or_empty());
  clients[0].send(article("<inlog.0.ihave@order>", "offered\r\n") + ".\r\n");
  EXPECT_EQ("235  article stored ok", clients[0].line_or_empty());
  want[0].push_back("CHECK <inlog.0.last@order>");
  want[0].push_back("238 <inlog.0.last@order> yes please");
  want[0].push_back("335 <inlog.0.ihave@order> yes please send that.");
  for (Client &c : clients) {
    c.send("QUIT\r\n");
    EXPECT_TRUE(c.closed());
  }
  for (std::thread &t : threads_) t.join();
  threads_.clear();
  for (int l = 0; l < links; l++) EXPECT_EQ(want[l], log_lines("<inlog." + std::to_string(l) + "."));
}

// An IHAVE's lines (its 335, the article's mark, the answer) go to in.log together with its
// answer, in their order; a peer gone in the middle of its article still leaves them there.
TEST_F(Feed, IhaveLinesReachInLogWithTheArticlesAnswerOrTheSessionsEnd) {
  char path[EMSG_TEXT_SIZE];
  emsg_log_file_path("in.log", path);
  // count lines from the 335 of id on.
  auto lines_from = [&path](const std::string &id, size_t count) {
    emsg_flush_all();
    std::vector<std::string> lines;
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);)
      if (!lines.empty() || line == "335 " + id + " yes please send that.")
        if (lines.size() < count) lines.push_back(line);
    return lines;
  };
  const std::vector<std::string> stored = {"335 <ihlog.1@order> yes please send that.", "ihave",
                                           "235  article stored ok"};
  const std::vector<std::string> dropped = {"335 <ihlog.3@order> yes please send that.", "ihave"};
  Client c;
  open(c);
  c.send("IHAVE <ihlog.1@order>\r\n");
  EXPECT_EQ(stored[0], c.line_or_empty());
  c.send(article("<ihlog.1@order>", "first\r\n") + ".\r\n");
  EXPECT_EQ(stored[2], c.line_or_empty());
  EXPECT_TRUE(zn_test::wait_until([&] { return lines_from("<ihlog.1@order>", 3) == stored; }, std::chrono::seconds(10)))
      << ::testing::PrintToString(lines_from("<ihlog.1@order>", 3));
  // Refused after its article (no group of it is carried): the refusal's line ends them.
  c.send("IHAVE <ihlog.2@order>\r\n");
  EXPECT_EQ("335 <ihlog.2@order> yes please send that.", c.line_or_empty());
  c.send(article("<ihlog.2@order>", "second\r\n", "no.such.group.here") + ".\r\n");
  std::string refusal = c.line_or_empty();
  EXPECT_EQ(0u, refusal.rfind("437 ", 0)) << refusal;
  const std::vector<std::string> refused = {"335 <ihlog.2@order> yes please send that.", "ihave", refusal};
  EXPECT_TRUE(zn_test::wait_until([&] { return lines_from("<ihlog.2@order>", 3) == refused; }, std::chrono::seconds(10)))
      << ::testing::PrintToString(lines_from("<ihlog.2@order>", 3));
  Client d;
  open(d);
  d.send("IHAVE <ihlog.3@order>\r\n");
  EXPECT_EQ(dropped[0], d.line_or_empty());
  d.send("Path: gone\r\nFrom: x@gone\r\n");
  d.close_now();
  EXPECT_TRUE(zn_test::wait_until([&] { return lines_from("<ihlog.3@order>", 2) == dropped; }, std::chrono::seconds(10)))
      << ::testing::PrintToString(lines_from("<ihlog.3@order>", 2));
  c.send("QUIT\r\n");
  EXPECT_TRUE(c.closed());
}

// An IHAVE article is readable, by its id and at its number, on another connection the moment
// its 235 came: every write is done before the reply. Two links at once, each with its reader.
TEST_F(Feed, AnIhaveArticleIsReadableElsewhereAsSoonAsItsReplyCame) {
  // The loopback's usergroup reads every group.
  apply("\tg_access_feed \"127.0.0.1\"\n\tg_msg_max \"60kb\"\n", "");
  const int links = 2, per_link = 150;
  std::vector<Client> feeds(links), readers(links);
  for (int l = 0; l < links; l++) {
    open(feeds[l]);
    open(readers[l]);
  }
  std::vector<std::string> faults(links);
  std::vector<std::thread> peers;
  for (int l = 0; l < links; l++)
    peers.emplace_back([&, l] {
      Client &c = feeds[l], &r = readers[l];
      std::string &fault = faults[l];
      r.send("GROUP feed.test\r\n");
      std::string selected = r.line_or_empty();
      if (selected.compare(0, 4, "211 ") != 0) fault = "GROUP: " + selected;
      for (int i = 0; i < per_link && fault.empty(); i++) {
        std::string id = "<ready." + std::to_string(l) + "." + std::to_string(i) + "@feed>";
        std::string body = "body of " + id + "\r\n";
        for (int k = 0; k < i % 40; k++) body += "filler line " + std::to_string(k) + "\r\n";
        c.send("IHAVE " + id + "\r\n");
        std::string got = c.line_or_empty();
        if (got != "335 " + id + " yes please send that.") {
          fault = id + " offer: " + got;
          break;
        }
        c.send(article(id, body) + ".\r\n");
        if ((got = c.line_or_empty()) != "235  article stored ok") {
          fault = id + " article: " + got;
          break;
        }
        r.send("ARTICLE " + id + "\r\n");
        got = r.line_or_empty();
        size_t gap = got.find(' ', 4);
        if (got.compare(0, 4, "220 ") != 0 || gap == std::string::npos || got.compare(gap + 1, id.size(), id) != 0) {
          fault = id + " by id: " + got;
          break;
        }
        std::string number = got.substr(4, gap - 4);
        std::string text = r.until("\r\n.\r\n");
        if (text.find("\r\n\r\n" + body + ".\r\n") == std::string::npos) {
          fault = id + " text: " + text;
          break;
        }
        r.send("ARTICLE " + number + "\r\n");
        got = r.line_or_empty();
        if (got.compare(0, 5 + number.size() + id.size(), "220 " + number + " " + id) != 0 || r.until("\r\n.\r\n") != text)
          fault = id + " at " + number + ": " + got;
      }
    });
  for (std::thread &t : peers) t.join();
  for (int l = 0; l < links; l++) {
    EXPECT_EQ("", faults[l]) << "link " << l;
    feeds[l].send("QUIT\r\n");
    readers[l].send("QUIT\r\n");
    EXPECT_TRUE(feeds[l].closed());
    EXPECT_TRUE(readers[l].closed());
  }
}

// With a feed, a stream's window leaves a send.log line for each entry it frees (one the feed
// does not want); they are written in one take of the log as the window's replies leave, and are
// all there once the peer has them.
TEST_F(Feed, AWindowsSendLogLinesAreWrittenInOneTakeOfTheLog) {
  reconfigure("\tg_access_feed \"127.0.0.1\"\n\tg_msg_max \"60kb\"\n\tg_feed host=127.0.0.1:1 groups=nothing.*\n");
  feed_load();
  auto taken = [] {
    emsg_type_dump();
    std::ifstream f("type.dump");
    for (std::string line; std::getline(f, line);)
      if (line.size() > 9 && line.compare(line.size() - 9, 9, " send.log") == 0) return atoi(line.c_str());
    return -1;
  };
  auto freed = [] {
    emsg_channels_flush();
    char path[EMSG_TEXT_SIZE];
    std::ifstream f(emsg_log_file_path("send.log", path));
    int n = 0;
    for (std::string line; std::getline(f, line);) n += line.find("Freeing queue entry item_free") != std::string::npos;
    return n;
  };
  Client c;
  open(c);
  c.send("MODE STREAM\r\n");
  EXPECT_EQ("203 StreamOK", c.line_or_empty());
  const int articles = 40;
  int lines = freed(), before = taken();
  std::string burst;
  for (int i = 0; i < articles; i++) {
    std::string id = "<sent." + std::to_string(i) + "@window>";
    burst += "TAKETHIS " + id + "\r\n" + article(id, "window\r\n") + ".\r\n";
  }
  c.send(burst);
  for (int i = 0; i < articles; i++)
    EXPECT_EQ("239 <sent." + std::to_string(i) + "@window> article stored ok", c.line_or_empty());
  int takes = taken() - before;
  EXPECT_EQ(lines + articles, freed());
  // One take a window; a burst the loopback hands over in pieces makes a few windows.
  EXPECT_GE(takes, 1);
  EXPECT_LE(takes, articles / 4);
  c.send("QUIT\r\n");
  EXPECT_TRUE(c.closed());
  feed_wait_threads();
  feed_free_all();
  feed_trim(0, 1);
}

// Links offering the same ids at once, some after their CHECK's 238, some by TAKETHIS alone and
// some by IHAVE,
// while the housekeeping takes older ids out of the history and a reader asks for the newest
// number: each id is stored exactly once, every id taken is readable, and the ids taken out are
// wanted again.
TEST_F(Feed, LinksOfferingTheSameIdsStoreEachOnceWhileTheHistoryIsTrimmed) {
  // The loopback's usergroup reads every group.
  apply("\tg_access_feed \"127.0.0.1\"\n\tg_msg_max \"60kb\"\n", "");
  const int ids = 150, old_ids = 300, checking = 3, blind = 3, offering = 2;
  auto id_of = [](const char *kind, int i) { return "<" + std::string(kind) + "." + std::to_string(i) + "@same>"; };
  {
    Client c;
    open(c);
    std::string burst;
    for (int i = 0; i < old_ids; i++) burst += "TAKETHIS " + id_of("old", i) + "\r\n" + article(id_of("old", i), "old\r\n") + ".\r\n";
    c.send(burst + "QUIT\r\n");
    for (int i = 0; i < old_ids; i++) ASSERT_EQ("239 " + id_of("old", i) + " article stored ok", c.line_or_empty());
    EXPECT_TRUE(c.closed());
  }
  std::vector<Client> links(checking + blind + offering);
  for (Client &c : links) open(c);
  Client reader;
  open(reader);
  // For each id, the links that were told it is stored.
  std::vector<std::atomic<int>> taken(ids);
  std::atomic<int> running{(int)links.size()};
  std::vector<std::string> faults(links.size() + 2);
  std::vector<std::thread> peers;
  for (int l = 0; l < (int)links.size(); l++) {
    peers.emplace_back([&, l] {
      Client &c = links[l];
      // Each link goes through the ids from its own place, so they meet on different ids.
      std::vector<int> order;
      for (int k = 0; k < ids; k++) order.push_back((k + l * ids / (int)links.size()) % ids);
      std::vector<int> offered = order;
      if (l >= checking + blind) {
        // IHAVE: each article only after its 335.
        for (int i : order) {
          std::string id = id_of("race", i);
          c.send("IHAVE " + id + "\r\n");
          std::string r = c.line_or_empty();
          if (r.compare(0, 4, "435 ") == 0 || r.compare(0, 4, "436 ") == 0) continue;
          if (r != "335 " + id + " yes please send that.") {
            faults[l] += "IHAVE: " + r + "\n";
            break;
          }
          c.send(article(id, "race\r\n") + ".\r\n");
          r = c.line_or_empty();
          if (r == "235  article stored ok") taken[i]++;
          else if (r != "437  Duplicate message") faults[l] += "IHAVE's article: " + r + "\n";
        }
        running--;
        return;
      }
      if (l < checking) {
        std::string checks;
        for (int i : order) checks += "CHECK " + id_of("race", i) + "\r\n";
        c.send(checks);
        offered.clear();
        for (int i : order) {
          std::string r = c.line_or_empty();
          if (r == "238 " + id_of("race", i) + " yes please") offered.push_back(i);
          else if (r.compare(0, 4, "431 ") != 0 && r.compare(0, 4, "438 ") != 0) faults[l] += "CHECK: " + r + "\n";
        }
      }
      std::string burst;
      for (int i : offered) burst += "TAKETHIS " + id_of("race", i) + "\r\n" + article(id_of("race", i), "race\r\n") + ".\r\n";
      c.send(burst);
      for (int i : offered) {
        std::string r = c.line_or_empty();
        if (r == "239 " + id_of("race", i) + " article stored ok") taken[i]++;
        else if (r != "439 " + id_of("race", i) + " Duplicate message") faults[l] += "TAKETHIS: " + r + "\n";
      }
      running--;
    });
  }
  // The expiry's part: the older ids leave the history while the links take new ones.
  peers.emplace_back([&] {
    for (int i = 0; i < old_ids; i++) hist_remove(id_of("old", i).c_str());
  });
  // A reader at the newest number: the high mark never goes back, and each number it showed is
  // there to read once the links are done (one still being written may answer 423 meanwhile).
  std::vector<int> shown;
  peers.emplace_back([&] {
    std::string &fault = faults[links.size() + 1];
    while (running > 0) {
      reader.send("GROUP feed.test\r\n");
      std::string r = reader.line_or_empty();
      int count = 0, first = 0, last = 0;
      if (sscanf(r.c_str(), "211 %d %d %d", &count, &first, &last) != 3) {
        fault += "GROUP: " + r + "\n";
        return;
      }
      if (!shown.empty() && last < shown.back()) fault += "high mark back to " + std::to_string(last) + "\n";
      shown.push_back(last);
      reader.send("STAT " + std::to_string(last) + "\r\n");
      reader.line_or_empty();
    }
  });
  for (std::thread &t : peers) t.join();
  for (const std::string &f : faults) EXPECT_EQ("", f);
  for (int i = 0; i < ids; i++) {
    EXPECT_EQ(1, taken[i].load()) << id_of("race", i) << " was stored that many times";
    EXPECT_NE("", stored(id_of("race", i))) << id_of("race", i);
  }
  std::string burst;
  for (int n : shown) burst += "STAT " + std::to_string(n) + "\r\n";
  reader.send(burst);
  for (int n : shown) EXPECT_EQ("223 " + std::to_string(n) + " ", reader.line_or_empty().substr(0, 5 + std::to_string(n).size()));
  // Every article once, under numbers without a gap.
  reader.send("GROUP feed.test\r\n");
  int count = 0, first = 0, last = 0;
  ASSERT_EQ(3, sscanf(reader.line_or_empty().c_str(), "211 %d %d %d", &count, &first, &last));
  EXPECT_EQ(old_ids + ids, count);
  EXPECT_EQ(count, last - first + 1);
  // The ids taken out are new to every peer again; the raced ones stay known.
  Client c;
  open(c);
  c.send("CHECK " + id_of("old", 7) + "\r\nCHECK " + id_of("race", 7) + "\r\nQUIT\r\n");
  EXPECT_EQ("238 " + id_of("old", 7) + " yes please", c.line_or_empty());
  EXPECT_EQ("438 " + id_of("race", 7) + " already have it", c.line_or_empty());
  for (Client &l : links) l.send("QUIT\r\n");
  reader.send("QUIT\r\n");
}

TEST_F(Feed, TestGroupCountsTheReadableHeadsOfAGroup) {
  Client c;
  open(c);
  std::string burst;
  for (int i = 1; i <= 3; i++) {
    std::string id = "<tg" + std::to_string(i) + "@feed>";
    burst += "TAKETHIS " + id + "\r\n" + article(id, "x\r\n") + ".\r\n";
  }
  c.send(burst);
  for (int i = 1; i <= 3; i++) EXPECT_EQ("239", c.line_or_empty().substr(0, 3));
  c.send("TEST_GROUP feed.test\r\nTEST_GROUP no.such.group\r\n");
  EXPECT_EQ("+OK test (feed.test) found 3/3 items ok", c.line_or_empty());
  EXPECT_EQ("-ERR test (no.such.group) no such group", c.line_or_empty());
  c.send("QUIT\r\n");
}

// Ten numbers with the fourth and fifth taken out of the index: one gap, ending at the fifth,
// nothing missing.
TEST_F(Feed, TestGroupFindsAGapInTheIndex) {
  Client c;
  open(c);
  std::string burst;
  for (int i = 1; i <= 10; i++) {
    std::string id = "<gap" + std::to_string(i) + "@feed>";
    burst += "TAKETHIS " + id + "\r\n" + article(id, "x\r\n") + ".\r\n";
  }
  c.send(burst);
  for (int i = 1; i <= 10; i++) ASSERT_EQ("239", c.line_or_empty().substr(0, 3));
  int low = 0, high = 0, count = 0;
  ASSERT_EQ(1, group_range(gid_, &low, &high, &count));
  ASSERT_EQ(low + 9, high);
  ASSERT_EQ(1, idx_delete(gid_, low + 3));
  ASSERT_EQ(1, idx_delete(gid_, low + 4));
  group_range(gid_, &low, &high, &count);
  c.send("TEST_GROUP feed.test\r\nQUIT\r\n");
  EXPECT_EQ("-ERR test (feed.test) found 8/" + std::to_string(count) + " items 1 gaps, 0 missing at " +
                std::to_string(low + 4) + " ",
            c.line_or_empty());
}

// The central history server is a second zarvonews: CHECK asks it, HIST_CHECK does not, and a
// stored article is reported to it.
TEST_F(Feed, CheckAsksASecondServerAsHistoryHost) {
  zn_news_test::Instance central;
  ASSERT_TRUE(central.start("\tg_access_feed \"127.0.0.1\"\n")) << central.output();
  Client direct;
  ASSERT_TRUE(direct.connect_to("127.0.0.1", central.port));
  direct.line_or_empty();
  direct.send("HIST_ADD <known@central>\r\nCHECK <known@central>\r\n");
  ASSERT_EQ("438 <known@central> already have it", direct.line_or_empty());

  reconfigure("\tg_access_feed \"127.0.0.1\"\n\tg_msg_max \"60kb\"\n\tg_history_host \"127.0.0.1:" +
              std::to_string(central.port) + "\"\n");
  Client c;
  open(c);
  c.send("CHECK <known@central>\r\nHIST_CHECK <known@central>\r\nCHECK <fresh@feed>\r\n");
  EXPECT_EQ("438 <known@central> already on g_history_host", c.line_or_empty());
  EXPECT_EQ("238 <known@central> yes please", c.line_or_empty());
  EXPECT_EQ("238 <fresh@feed> yes please", c.line_or_empty());
  c.send("TAKETHIS <fresh@feed>\r\n" + article("<fresh@feed>", "x\r\n") + ".\r\nQUIT\r\n");
  EXPECT_EQ("239 <fresh@feed> article stored ok", c.line_or_empty());
  EXPECT_TRUE(zn_test::wait_until([&] {
    direct.send("CHECK <fresh@feed>\r\n");
    return direct.line_or_empty().rfind("438 ", 0) == 0;
  })) << "the history host was told of the stored article";
  direct.send("QUIT\r\n");
  whist_reset();
}

// An upload past g_msg_max on each road of a session is read on to its end without its bytes
// being kept (none held in memory, none spooled) and then refused; the next command is read as
// one.
TEST(OversizedUpload, IsReadOnWithoutKeepingItsBytes) {
  zn_read_test::ReadHome home;
  ASSERT_TRUE(home.fill());
  ASSERT_TRUE(home.start("\tg_access_feed \"127.0.0.1\"\n\tg_msg_max \"2mb\"\n")) << home.output();
  std::string megabyte;
  while (megabyte.size() < 1000000) megabyte += std::string(98, 'x') + "\r\n";
  struct {
    const char *name;
    std::string command, go_on, refusal;
  } cases[] = {
      {"TAKETHIS", "MODE STREAM\r\nTAKETHIS <big1@up.test>\r\n", "203 ", "439 <big1@up.test> message size exceeded"},
      {"IHAVE", "IHAVE <big2@up.test>\r\n", "335 ", "437  message size exceeded"},
      {"POST", "POST\r\n", "340 ", "441 Fail: message size exceeded"},
  };
  int n = 0;
  for (auto &k : cases) {
    SCOPED_TRACE(k.name);
    nntp_test::Client c;
    ASSERT_TRUE(c.connect_to("127.0.0.1", home.port));
    EXPECT_EQ("200", c.line_or_empty().substr(0, 3));
    c.send(k.command);
    EXPECT_EQ(k.go_on, c.line_or_empty().substr(0, 4));
    c.send("From: Big <big@up.test>\r\nNewsgroups: fix.read\r\nSubject: big\r\nMessage-ID: <big" +
           std::to_string(++n) + "@up.test>\r\n\r\n");
    // Thirty times the limit: what the socket buffers can hold aside, the server has read it.
    for (int i = 0; i < 30; i++) c.send(megabyte);
    long long held = tarnil_test::article_bytes_held(home);
    EXPECT_GE(held, 0);
    EXPECT_LT(held, 1048576) << "bytes past the limit are not kept, nor those before";
    long long spooled = 0;
    if (DIR *d = opendir(home.file("").c_str())) {
      while (dirent *e = readdir(d)) {
        struct stat st;
        if (strncmp(e->d_name, "post_", 5) == 0 && stat(home.file(e->d_name).c_str(), &st) == 0)
          spooled = std::max(spooled, (long long)st.st_size);
      }
      closedir(d);
    }
    EXPECT_LT(spooled, 2 * 1048576) << "a post is not spooled past the limit (2mb)";
    c.send(".\r\nDATE\r\n");
    EXPECT_EQ(k.refusal, c.line_or_empty(60000));
    EXPECT_EQ("111", c.line_or_empty().substr(0, 3)) << "the next command is read as one";
  }
  EXPECT_TRUE(home.stop());
}

// INN's own feeder streams (and with -s offers by IHAVE) a batch of article files.
class Innxmit : public Feed {
 protected:
  const char *prog = "/usr/lib/news/bin/innxmit";
  // Runs innxmit on the batch and serves its one connection; innxmit's exit status.
  int run(const std::vector<std::string> &opts, const std::string &batch) {
    std::vector<std::string> args{prog, "-d", "-t", "30", "-P", std::to_string(port())};
    args.insert(args.end(), opts.begin(), opts.end());
    args.push_back("127.0.0.1");
    args.push_back(batch);
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char *> argv;
      for (auto &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      freopen((dir_.path() + "/innxmit.out").c_str(), "a", stdout);
      dup2(1, 2);
      execv(prog, argv.data());
      _exit(127);
    }
    serve();
    int status = 0;
    waitpid(pid, &status, 0);
    for (std::thread &t : threads_) t.join();
    threads_.clear();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Writes the articles as files named in a batch file.
  std::string batch(const std::string &name, const std::vector<std::pair<std::string, std::string>> &arts) {
    std::string list;
    for (size_t i = 0; i < arts.size(); i++) {
      std::string file = dir_.path() + "/" + name + std::to_string(i);
      EXPECT_TRUE(zn_test::write_file(file, nntp_test::reader_text(arts[i].second)));
      list += file + " " + arts[i].first + "\n";
    }
    EXPECT_TRUE(zn_test::write_file(dir_.path() + "/" + name, list));
    return dir_.path() + "/" + name;
  }
};

TEST_F(Innxmit, StreamsAndOffersArticlesThatAreStoredWholeAndThenDuplicates) {
  if (access(prog, X_OK) != 0) GTEST_SKIP() << "innxmit is not installed (scripts/setup-deps)";
  reconfigure("\tg_access_feed \"127.0.0.1\"\n\tg_msg_max \"200kb\"\n");
  std::string two = body_of(2000), hundred = body_of(100000), dots = "..\r\n...x\r\nplain\r\n";
  std::vector<std::pair<std::string, std::string>> arts = {
      {"<x1@inn>", article("<x1@inn>", two)},
      {"<x2@inn>", article("<x2@inn>", hundred)},
      {"<x3@inn>", article("<x3@inn>", dots)},
      {"<x4@inn>", article("<x4@inn>", body_of(300000))},
  };
  std::string b = batch("stream", arts);
  EXPECT_EQ(0, run({}, b)) << zn_test::read_file(dir_.path() + "/innxmit.out");
  std::string body;
  EXPECT_NE("", stored("<x1@inn>", &body));
  EXPECT_EQ(two, body);
  EXPECT_NE("", stored("<x2@inn>", &body));
  EXPECT_EQ(hundred, body);
  EXPECT_NE("", stored("<x3@inn>", &body));
  EXPECT_EQ(dots, body);
  EXPECT_EQ("", stored("<x4@inn>")) << "over g_msg_max";

  // A reader gets back what innxmit sent: the body byte for byte, every header line it had.
  apply("\tg_access_feed \"127.0.0.1\"\n\tg_msg_max \"200kb\"\n", "post=*");
  std::string out = dir_.path() + "/read";
  mkdir(out.c_str(), 0700);
  pid_t py = fork();
  if (py == 0) {
    freopen((dir_.path() + "/nntplib.out").c_str(), "w", stdout);
    dup2(1, 2);
    execlp("python3", "python3", ZN_SOURCE_DIR "/tests/news/py/article_nntplib.py", std::to_string(port()).c_str(),
           out.c_str(), "<x1@inn>", "<x2@inn>", "<x3@inn>", (char *)nullptr);
    _exit(127);
  }
  serve();
  int py_status = 0;
  waitpid(py, &py_status, 0);
  for (std::thread &t : threads_) t.join();
  threads_.clear();
  std::string said = zn_test::read_file(dir_.path() + "/nntplib.out");
  ASSERT_NE(std::string::npos, said.find("nntplib OK")) << said;
  for (size_t i = 0; i < 3; i++) {
    std::string sent = nntp_test::reader_text(arts[i].second);
    size_t split = sent.find("\n\n");
    EXPECT_EQ(sent.substr(split + 2), zn_test::read_file(out + "/" + std::to_string(i) + ".body")) << arts[i].first;
    std::string head = zn_test::read_file(out + "/" + std::to_string(i) + ".head");
    for (size_t at = 0, e; at < split; at = e + 1) {
      e = sent.find('\n', at);
      std::string line = sent.substr(at, e - at + 1);
      if (line.rfind("Path: ", 0) != 0) {
        EXPECT_NE(std::string::npos, head.find(line)) << line << " in\n" << head;
      }
    }
  }

  // Offered again by IHAVE: all known, nothing stored twice.
  int low = 0, high = 0, count = 0;
  group_range(gid_, &low, &high, &count);
  b = batch("ihave", arts);
  EXPECT_EQ(0, run({"-s"}, b)) << zn_test::read_file(dir_.path() + "/innxmit.out");
  int count_after = 0;
  group_range(gid_, &low, &high, &count_after);
  EXPECT_EQ(count, count_after);

  std::vector<std::pair<std::string, std::string>> fresh = {{"<y1@inn>", article("<y1@inn>", two)},
                                                            {"<y2@inn>", article("<y2@inn>", dots)}};
  b = batch("fresh", fresh);
  EXPECT_EQ(0, run({"-s"}, b)) << zn_test::read_file(dir_.path() + "/innxmit.out");
  EXPECT_NE("", stored("<y1@inn>", &body));
  EXPECT_EQ(two, body);
  EXPECT_NE("", stored("<y2@inn>", &body));
  EXPECT_EQ(dots, body);
}

// A batch of a few hundred of varied sizes and shapes, half streamed and half offered by IHAVE:
// each stored once, its body as sent and its head lines kept; the whole batch offered again both
// ways hears for every article that it is here already.
TEST_F(Innxmit, HundredsStoredExactlyAndEveryOneRefusedOnTheSecondRun) {
  if (access(prog, X_OK) != 0) GTEST_SKIP() << "innxmit is not installed (scripts/setup-deps)";
  reconfigure("\tg_access_feed \"127.0.0.1\"\n\tg_msg_max \"200kb\"\n");
  const int total = 300;
  const std::string shapes[] = {"..\r\n", "...\r\n..leading dot\r\n", "trailing space \r\n\ttab led\r\n",
                                "8-bit \xe9t\xe9 \xff\r\n", "\r\n\r\nafter blank lines\r\n"};
  std::vector<std::pair<std::string, std::string>> all, streamed, offered;
  std::vector<std::string> bodies;
  for (int i = 0; i < total; i++) {
    std::string id = "<batch" + std::to_string(i) + "@inn>";
    bodies.push_back(shapes[i % 5] + body_of(100 + (i * 397) % 30000) + shapes[(i + 2) % 5]);
    all.push_back({id, article(id, bodies.back())});
    (i % 2 ? offered : streamed).push_back(all.back());
  }
  EXPECT_EQ(0, run({}, batch("streamed", streamed))) << zn_test::read_file(dir_.path() + "/innxmit.out");
  std::string first_run = zn_test::read_file(dir_.path() + "/innxmit.out");
  EXPECT_EQ(0, run({"-s"}, batch("offered", offered))) << zn_test::read_file(dir_.path() + "/innxmit.out");
  std::string second_run = zn_test::read_file(dir_.path() + "/innxmit.out").substr(first_run.size());
  for (auto &a : streamed) EXPECT_NE(std::string::npos, first_run.find("239 " + a.first + " article stored ok")) << a.first;
  for (auto &a : offered) EXPECT_NE(std::string::npos, second_run.find("IHAVE " + a.first)) << a.first;
  EXPECT_EQ(std::string::npos, second_run.find("TAKETHIS")) << "-s offers by IHAVE only";
  int low = 0, high = 0, count = 0;
  ASSERT_EQ(1, group_range(gid_, &low, &high, &count));
  EXPECT_EQ(total, count);
  for (int i = 0; i < total; i++) {
    std::string body, head = stored(all[i].first, &body);
    ASSERT_NE("", head) << all[i].first;
    EXPECT_EQ(bodies[i], body) << all[i].first;
    const std::string &sent = all[i].second;
    size_t split = sent.find("\r\n\r\n");
    for (size_t at = 0, e; at < split; at = e + 2) {
      e = sent.find("\r\n", at);
      std::string line = sent.substr(at, e - at + 2);
      if (line.rfind("Path: ", 0) == 0) line = "peer!not-for-mail\r\n";
      EXPECT_NE(std::string::npos, head.find(line)) << all[i].first << ": " << line << " in\n" << head;
    }
  }

  // The whole batch again, both ways: every offer is answered "already have it".
  std::string before = zn_test::read_file(dir_.path() + "/innxmit.out");
  EXPECT_EQ(0, run({}, batch("again_streamed", all))) << zn_test::read_file(dir_.path() + "/innxmit.out");
  EXPECT_EQ(0, run({"-s"}, batch("again_offered", all))) << zn_test::read_file(dir_.path() + "/innxmit.out");
  std::string said = zn_test::read_file(dir_.path() + "/innxmit.out").substr(before.size());
  for (auto &a : all) {
    EXPECT_NE(std::string::npos, said.find("438 " + a.first + " already have it")) << a.first;
    EXPECT_NE(std::string::npos, said.find("435 " + a.first + " no thanks I already have it.")) << a.first;
  }
  int count_after = 0;
  group_range(gid_, &low, &high, &count_after);
  EXPECT_EQ(total, count_after);
}

}  // namespace
