// The reader commands against the built server on a home filled through the item pipeline:
// group selection, articles by number and by message-id, walking, and their refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/news/nntp_test_util.h"
#include "tests/news/read_fixture.h"

namespace {

using nntp_test::Client;
using zn_read_test::ReadHome;

class NntpRead : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new ReadHome;
    ASSERT_TRUE(home_->fill());
    ASSERT_TRUE(home_->start()) << home_->output();
  }
  static void TearDownTestSuite() {
    EXPECT_TRUE(home_->stop()) << home_->output();
    delete home_;
    home_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(c_.connect_to("127.0.0.1", home_->port));
    std::string g = c_.line_or_empty();
    ASSERT_EQ(0u, g.rfind("200 ", 0)) << g;
  }
  std::string ask(const std::string &cmd) {
    c_.send(cmd + "\r\n");
    return c_.line_or_empty();
  }
  // The lines of a multi-line reply up to its dot line (without it), as sent.
  std::vector<std::string> block() {
    std::vector<std::string> lines;
    for (std::string l; c_.line(&l) && l != ".";) lines.push_back(l);
    return lines;
  }
  static ReadHome *home_;
  Client c_;
};
ReadHome *NntpRead::home_;

TEST_F(NntpRead, FixtureIsServed) {
  // Numbers of one group follow the order the articles were fed in.
  const auto &a = home_->articles;
  ASSERT_EQ(1u, a[0].numbers.size());
  EXPECT_EQ(a[0].numbers[0] + 1, a[1].numbers[0]);
  EXPECT_EQ(a[1].numbers[0] + 1, a[2].numbers[0]);
  EXPECT_EQ(2u, a[2].numbers.size());
  EXPECT_EQ("205 Command QUIT, disconnecting", ask("QUIT"));
}

}  // namespace
