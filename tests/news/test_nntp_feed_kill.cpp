// A peer streams into the real server and the server is killed with SIGKILL mid-stream: every
// article it acknowledged is there after the next start.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "tests/news/news_server_util.h"
#include "tests/news/nntp_test_util.h"

namespace {

using nntp_test::Client;
using zn_news_test::Server;

class FeedKill : public ::testing::Test {
 protected:
  std::string ini() {
    return zn_news_test::write_ini(home_, "\tg_spool path=\"" + home_.file("spool") +
                                              "\" mb=1000\n\tg_access_feed \"127.0.0.1\"\n\tg_group_auto \"true\"\n");
  }
  // Starts the server; its NNTP port.
  int start(Server &s, const std::string &out) {
    EXPECT_TRUE(s.start({"-ini", ini(), "-test"}, home_.file(out)));
    int port = 0;
    EXPECT_TRUE(zn_test::wait_until([&] { return (port = zn_news_test::listening_port(s.pid)) > 0 || s.poll_end(); },
                                    std::chrono::seconds(60)))
        << s.output();
    return port;
  }
  // Starts the server and connects c to it; true once c was greeted.
  bool start_greeted(Server &s, const std::string &out, Client &c) {
    int port = start(s, out);
    return port > 0 && c.connect_to("127.0.0.1", port) && c.line_or_empty().compare(0, 4, "200 ") == 0;
  }
  zn_test::TempDir home_;
};

std::string article(int n) {
  std::string id = "<k" + std::to_string(n) + "@kill>";
  std::string body;
  for (int i = 0; i < 40; i++) body += (i % 16 == 0 ? ".." : "") + std::string("body line ") + std::to_string(i) + "\r\n";
  return "TAKETHIS " + id + "\r\nPath: peer\r\nFrom: k@kill\r\nNewsgroups: kill.test\r\nSubject: kill " +
         std::to_string(n) + "\r\nMessage-ID: " + id + "\r\n\r\n" + body + ".\r\n";
}

TEST_F(FeedKill, EveryAcknowledgedArticleSurvivesSigkill) {
  std::set<std::string> acked;
  {
    Server s;
    Client c;
    ASSERT_TRUE(start_greeted(s, "first.txt", c));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (int n = 0; n < 100000 && !stop.load(); n++) c.send(article(n));
    });
    std::string line;
    while (acked.size() < 300 && c.line(&line, 30000)) {
      if (line.compare(0, 4, "239 ") == 0) acked.insert(line.substr(4, line.find(' ', 4) - 4));
      else ADD_FAILURE() << line;
    }
    ASSERT_TRUE(s.signal(SIGKILL));
    ASSERT_TRUE(s.wait_end());
    // Acknowledgements that were already on their way still count.
    while (c.line(&line, 2000))
      if (line.compare(0, 4, "239 ") == 0) acked.insert(line.substr(4, line.find(' ', 4) - 4));
    // The killed server reset the connection, so the writer's sends fail at once.
    stop = true;
    writer.join();
    c.close_now();
  }
  ASSERT_GE(acked.size(), 300u);
  Server again;
  Client c;
  ASSERT_TRUE(start_greeted(again, "second.txt", c));
  for (const std::string &id : acked) {
    c.send("CHECK " + id + "\r\n");
    EXPECT_EQ("438 " + id + " already have it", c.line_or_empty());
  }
  c.send("TEST_GROUP kill.test\r\nQUIT\r\n");
  std::string test = c.line_or_empty();
  EXPECT_EQ(0u, test.find("+OK test (kill.test) found ")) << test;
  int found = atoi(test.c_str() + strlen("+OK test (kill.test) found "));
  EXPECT_GE(found, (int)acked.size()) << test;
  again.signal(SIGTERM);
  EXPECT_TRUE(again.wait_end());
}

}  // namespace
