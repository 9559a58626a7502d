// Readers post through the real server on several connections at once and the server is killed
// with SIGKILL mid-stream: the post log has a line for every post answered 240, and each such
// post is stored after the next start.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/news/news_server_util.h"
#include "tests/news/nntp_test_util.h"
#include "tests/support/zn_small_disk.h"

namespace {

using nntp_test::Client;
using zn_news_test::Server;

class PostKill : public ::testing::Test {
 protected:
  // Starts the server and connects c to it; true once c was greeted.
  bool start_greeted(Server &s, const std::string &out, Client &c) {
    std::string ini = zn_news_test::write_ini(home_, "\tg_spool path=\"" + home_.file("spool") +
                                                         "\" mb=1000\n\tg_access_feed \"127.0.0.1\"\n\tg_group_auto \"true\"\n");
    if (!s.start({"-ini", ini, "-test"}, home_.file(out))) return false;
    EXPECT_TRUE(zn_test::wait_until([&] { return (port_ = zn_news_test::listening_port(s.pid)) > 0 || s.poll_end(); },
                                    std::chrono::seconds(60)))
        << s.output();
    return port_ > 0 && c.connect_to("127.0.0.1", port_) && c.line_or_empty().compare(0, 4, "200 ") == 0;
  }
  zn_test::TempDir home_;
  int port_ = 0;
};

std::string post_text(const std::string &id, int n) {
  std::string body;
  for (int i = 0; i < 40; i++) body += (i % 16 == 0 ? ".." : "") + std::string("body line ") + std::to_string(i) + "\r\n";
  return "From: poster@kill\r\nNewsgroups: kill.test\r\nSubject: post " + std::to_string(n) + "\r\nMessage-ID: " + id +
         "\r\n\r\n" + body + ".\r\n";
}

TEST_F(PostKill, EveryPostAnswered240SurvivesSigkill) {
  constexpr int k_links = 4;
  std::set<std::string> acked;
  std::mutex acked_lock;
  {
    Server s;
    Client seed;
    ASSERT_TRUE(start_greeted(s, "first.txt", seed));
    // The group comes with the first streamed article.
    seed.send("TAKETHIS <seed@kill>\r\nPath: peer\r\nFrom: k@kill\r\nNewsgroups: kill.test\r\nSubject: seed\r\n"
              "Message-ID: <seed@kill>\r\n\r\nseed\r\n.\r\nQUIT\r\n");
    ASSERT_EQ("239 <seed@kill> article stored ok", seed.line_or_empty());
    std::vector<Client> links(k_links);
    for (Client &c : links) {
      ASSERT_TRUE(c.connect_to("127.0.0.1", port_));
      ASSERT_EQ(0u, c.line_or_empty().rfind("200 ", 0));
    }
    std::vector<std::thread> posters;
    for (int k = 0; k < k_links; k++)
      posters.emplace_back([&, k] {
        for (int n = 0; n < 100000; n++) {
          std::string id = "<p" + std::to_string(k) + "." + std::to_string(n) + "@kill>", line;
          links[k].send("POST\r\n");
          if (!links[k].line(&line, 30000) || line.rfind("340 ", 0) != 0) return;
          links[k].send(post_text(id, n));
          if (!links[k].line(&line, 30000)) return;
          if (line != "240 article posted ok") {
            ADD_FAILURE() << line;
            return;
          }
          std::lock_guard<std::mutex> g(acked_lock);
          acked.insert(id);
        }
      });
    ASSERT_TRUE(zn_test::wait_until(
        [&] {
          std::lock_guard<std::mutex> g(acked_lock);
          return acked.size() >= 400;
        },
        std::chrono::seconds(120)));
    ASSERT_TRUE(s.signal(SIGKILL));
    ASSERT_TRUE(s.wait_end());
    // The killed server reset the connections: each poster's next read fails at once.
    for (std::thread &t : posters) t.join();
  }
  // The post log as the killed server left it (the next start removes it): a line for every
  // post answered, written before its 240.
  std::string rec = zn_test::read_file(home_.file("post.rec"));
  for (const std::string &id : acked) EXPECT_NE(std::string::npos, rec.find("\t" + id + "\t")) << id;
  Server again;
  Client c;
  ASSERT_TRUE(start_greeted(again, "second.txt", c));
  std::string burst;
  for (const std::string &id : acked) burst += "STAT " + id + "\r\n";
  c.send(burst);
  for (const std::string &id : acked) {
    std::string line = c.line_or_empty();
    EXPECT_EQ(0u, line.rfind("223 ", 0)) << id << ": " << line;
  }
  c.send("QUIT\r\n");
  again.signal(SIGTERM);
  EXPECT_TRUE(again.wait_end());
}

// The home folder, where a session's spool lives, runs out of room: the post that cannot be
// spooled is refused and not stored, the session goes on, and once there is room again its next
// post is stored whole, with nothing of the refused one.
TEST_F(PostKill, FullSpoolFolderRefusesThePostUntilRoomIsBack) {
  zn_test::SmallDisk disk;
  const std::string home = home_.file("home");
  if (!disk.mount_at(home, 2048)) GTEST_SKIP() << disk.why();
  // The store, its indexes and its history have room of their own elsewhere.
  std::string ini = home_.file("post.ini");
  ASSERT_TRUE(zn_test::write_file(
      ini, "global_settings\n\tg_home \"" + home + "\"\n\tg_work_path \"" + home_.file("work") +
               "\"\n\tg_index_path \"" + home_.file("idx") + "\"\n\tg_history_path \"" + home_.file("hist") +
               "\"\n\tg_spool path=\"" + home_.file("spool") + "\" mb=1000\n\tg_access_feed \"127.0.0.1\"\n" +
               "\tg_group_auto \"true\"\n\tg_work_min \"-1mb\"\n" + zn_news_test::test_ports() +
               "vdomain name=\"localhost\"\n\tusergroup name=notloggedin ip=127.0.0.1 groups=* post=*\n"));
  Server s;
  ASSERT_TRUE(s.start({"-ini", ini, "-test"}, home_.file("out.txt")));
  ASSERT_TRUE(zn_test::wait_until([&] { return (port_ = zn_news_test::listening_port(s.pid)) > 0 || s.poll_end(); },
                                  std::chrono::seconds(60)))
      << s.output();
  Client c;
  ASSERT_TRUE(c.connect_to("127.0.0.1", port_));
  ASSERT_EQ(0u, c.line_or_empty().rfind("200 ", 0));
  c.send("TAKETHIS <seed@kill>\r\nPath: peer\r\nFrom: k@kill\r\nNewsgroups: kill.test\r\nSubject: seed\r\n"
         "Message-ID: <seed@kill>\r\n\r\nseed\r\n.\r\n");
  ASSERT_EQ("239 <seed@kill> article stored ok", c.line_or_empty());
  auto post = [&c](const std::string &text) {
    c.send("POST\r\n");
    std::string first = c.line_or_empty();
    if (first.rfind("340 ", 0) != 0) return first;
    c.send(text);
    return c.line_or_empty();
  };
  EXPECT_EQ("240 article posted ok", post(post_text("<first@full>", 1)));
  ASSERT_TRUE(disk.fill());
  std::string big = post_text("<refused@full>", 2);
  big.insert(big.find("\r\n\r\n") + 4, std::string(64 * 1024, 'r') + "\r\n");
  EXPECT_EQ("441 Fail: cannot write spool", post(big));
  ASSERT_TRUE(disk.give_back(-1));
  EXPECT_EQ("240 article posted ok", post(post_text("<after@full>", 3)));
  c.send("STAT <refused@full>\r\nARTICLE <after@full>\r\n");
  EXPECT_EQ(0u, c.line_or_empty().rfind("430 ", 0));
  EXPECT_EQ(0u, c.line_or_empty().rfind("220 ", 0));
  std::string text = c.until("\r\n.\r\n");
  EXPECT_NE(std::string::npos, text.find("\r\n\r\n..body line 0\r\n")) << text;
  EXPECT_EQ(std::string::npos, text.find("rrrr")) << text;
  c.send("QUIT\r\n");
  s.signal(SIGTERM);
  EXPECT_TRUE(s.wait_end());
}

}  // namespace
