// The built server with the multi-part buffer on, fed by TAKETHIS: a series streamed out of
// order over two connections is held until whole, then stored in part order; a part answered
// 239 survives a SIGKILL of the server and completes its series after the restart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/news/nntp_test_util.h"
#include "tests/news/read_fixture.h"

namespace {

using nntp_test::Client;
using zn_read_test::ReadHome;

std::string part(const std::string &id, const std::string &name, int n, int total) {
  std::string body;
  for (int i = 0; body.size() < 2000; i++) body += (i % 16 == 0 ? ".." : "") + std::string("part line ") + std::to_string(i) + "\r\n";
  return "Path: peer!not-for-mail\r\nFrom: poster@example.com\r\nNewsgroups: fix.read\r\nSubject: " + name + " (" +
         std::to_string(n) + "/" + std::to_string(total) + ")\r\nMessage-ID: " + id +
         "\r\nDate: Mon, 14 Dec 2026 20:00:00 +0000\r\n\r\n" + body;
}

class PartFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.fill());
    // Three buckets: a restart clears the next one, not the one that holds the part.
    extra_ = "\tg_access_feed \"127.0.0.1\"\n\tg_part_dir \"" + home_.file("parts") + "\"\n\tg_part_size \"300mb\"\n";
    ASSERT_TRUE(home_.start(extra_)) << home_.output();
  }
  void TearDown() override { EXPECT_TRUE(home_.stop()) << home_.output(); }
  void stream(Client &c) {
    ASSERT_TRUE(c.connect_to("127.0.0.1", home_.port));
    ASSERT_EQ(0u, c.line_or_empty().rfind("20", 0));
    c.send("MODE STREAM\r\n");
    ASSERT_EQ("203 StreamOK", c.line_or_empty());
  }
  static std::string take(Client &c, const std::string &id, const std::string &name, int n, int total) {
    c.send("TAKETHIS " + id + "\r\n" + part(id, name, n, total) + ".\r\n");
    return c.line_or_empty();
  }
  // The article number a reader gets for id, -1 when the server has no such article.
  static int number_of(Client &reader, const std::string &id) {
    reader.send("STAT " + id + "\r\n");
    std::string status = reader.line_or_empty();
    if (status.rfind("223 ", 0) != 0) return -1;
    return atoi(status.c_str() + 4);
  }
  ReadHome home_;
  std::string extra_;
};

TEST_F(PartFeed, SeriesFromTwoConnectionsIsHeldThenStoredInPartOrder) {
  Client a, b, reader;
  stream(a);
  stream(b);
  stream(reader);
  reader.send("GROUP fix.read\r\n");
  ASSERT_EQ(0u, reader.line_or_empty().rfind("211 ", 0));
  const std::string name = "movie.avi";
  EXPECT_EQ("239 <m4@part> stored in part buffer", take(a, "<m4@part>", name, 4, 4));
  EXPECT_EQ("239 <m2@part> stored in part buffer", take(b, "<m2@part>", name, 2, 4));
  EXPECT_EQ("239 <m1@part> stored in part buffer", take(a, "<m1@part>", name, 1, 4));
  for (const char *id : {"<m1@part>", "<m2@part>", "<m4@part>"})
    EXPECT_EQ(-1, number_of(reader, id)) << id << " is held, not in its group yet";
  EXPECT_EQ("239 <m3@part> stored in part buffer", take(b, "<m3@part>", name, 3, 4));
  std::vector<int> numbers;
  for (const char *id : {"<m1@part>", "<m2@part>", "<m3@part>", "<m4@part>"}) {
    int number = -1;
    EXPECT_TRUE(zn_test::wait_until([&] { return (number = number_of(reader, id)) > 0; })) << id << "\n" << home_.log();
    numbers.push_back(number);
  }
  for (size_t i = 1; i < numbers.size(); i++) EXPECT_EQ(numbers[i - 1] + 1, numbers[i]) << "stored in part order";
  // The stored part is the one sent, dot lines and all.
  reader.send("BODY <m3@part>\r\n");
  ASSERT_EQ(0u, reader.line_or_empty().rfind("222 ", 0));
  std::string body;
  for (std::string l; reader.line(&l) && l != ".";) body += l + "\r\n";
  std::string sent = part("<m3@part>", name, 3, 4);
  EXPECT_EQ(sent.substr(sent.find("\r\n\r\n") + 4), body);
  for (Client *c : {&a, &b, &reader}) {
    c->send("QUIT\r\n");
    EXPECT_TRUE(c->closed());
  }
}

TEST_F(PartFeed, PartAnsweredAsTakenSurvivesAKill) {
  {
    Client c;
    stream(c);
    ASSERT_EQ("239 <k1@part> stored in part buffer", take(c, "<k1@part>", "kill.bin", 1, 2));
    ASSERT_TRUE(home_.kill9());
  }
  ASSERT_TRUE(home_.start(extra_)) << home_.output();
  Client c;
  stream(c);
  c.send("GROUP fix.read\r\n");
  ASSERT_EQ(0u, c.line_or_empty().rfind("211 ", 0));
  EXPECT_EQ(-1, number_of(c, "<k1@part>")) << "still held";
  ASSERT_EQ("239 <k2@part> stored in part buffer", take(c, "<k2@part>", "kill.bin", 2, 2));
  int first = -1, second = -1;
  EXPECT_TRUE(zn_test::wait_until([&] { return (first = number_of(c, "<k1@part>")) > 0; })) << home_.log();
  second = number_of(c, "<k2@part>");
  EXPECT_EQ(first + 1, second) << "stored in part order";
  c.send("QUIT\r\n");
  EXPECT_TRUE(c.closed());
}

}  // namespace
