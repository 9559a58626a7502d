// Pulling between two built servers: a fresh server whose g_pull names a filled one creates the
// upstream's groups, a reader's GROUP brings the articles, a large article arrives as a head and
// reading it brings the upstream's body unchanged.
#include <gtest/gtest.h>

#include "tests/news/pull_test_util.h"
#include "tests/news/read_fixture.h"

namespace {

using zn_pull_test::PullingServer;
using zn_pull_test::Reader;

class PullServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    upstream_ = new zn_read_test::ReadHome();
    ASSERT_TRUE(upstream_->fill());
    ASSERT_TRUE(upstream_->start());
  }
  static void TearDownTestSuite() {
    delete upstream_;
    upstream_ = nullptr;
  }
  static zn_read_test::ReadHome *upstream_;
};
zn_read_test::ReadHome *PullServer::upstream_;

TEST_F(PullServer, FreshServerReadsTheUpstreamGroupsHeadOnlyBodiesIncluded) {
  PullingServer down;
  std::string site = "\tg_pull host=127.0.0.1:" + std::to_string(upstream_->port) + " maxbody=2000\n";
  ASSERT_TRUE(down.start(site)) << down.output();
  Reader r;
  ASSERT_TRUE(r.open(down.port));
  // The group list comes without anyone asking; the articles come with the first GROUP.
  std::string group;
  ASSERT_TRUE(zn_test::wait_until([&] { return r.ask("GROUP fix.read").rfind("211 ", 0) == 0; },
                                  std::chrono::seconds(60)))
      << down.log();
  group = r.group_until("fix.read", 3);
  ASSERT_EQ(0u, group.rfind("211 3 ", 0)) << group << "\n" << down.log();
  int low = 0, high = 0;
  sscanf(group.c_str(), "211 %*d %d %d", &low, &high);
  const zn_read_test::article &one = upstream_->by_mid("<one@fix.test>");
  bool found = false;
  for (int n = low; n <= high; n++) {
    std::string status = r.ask("ARTICLE " + std::to_string(n));
    ASSERT_EQ(0u, status.rfind("220 ", 0)) << status;
    std::string text = r.text();
    if (status.find("<one@fix.test>") == std::string::npos) continue;
    found = true;
    EXPECT_NE(std::string::npos, text.find("\r\n\r\n" + one.body)) << text;
    EXPECT_EQ(std::string::npos, text.find("Xbody:")) << "a small article comes whole";
  }
  EXPECT_TRUE(found);

  // The big one is past maxbody: a head here, its body fetched from upstream when read.
  std::string big = r.group_until("fix.big", 1);
  ASSERT_EQ(0u, big.rfind("211 1 ", 0)) << big << "\n" << down.log();
  sscanf(big.c_str(), "211 %*d %d", &low);
  std::string head_status = r.ask("HEAD " + std::to_string(low));
  ASSERT_EQ(0u, head_status.rfind("221 ", 0)) << head_status;
  EXPECT_NE(std::string::npos, r.text().find("Xbody: 127.0.0.1:" + std::to_string(upstream_->port) + " fix.big "));
  const zn_read_test::article &big_one = upstream_->by_mid("<big@fix.test>");
  for (int round = 0; round < 2; round++) {
    std::string status = r.ask("BODY " + std::to_string(low));
    ASSERT_EQ(0u, status.rfind("222 ", 0)) << status << "\n" << down.log();
    EXPECT_NE(std::string::npos, status.find("<big@fix.test>"));
    EXPECT_EQ(big_one.body, r.text()) << "round " << round;
  }
  EXPECT_TRUE(down.stop());
  // The second read came from the local store: the site's log shows one body fetched.
  std::string log = zn_test::read_file(down.file("pull_127.0.0.1_" + std::to_string(upstream_->port) + ".log"));
  size_t first = log.find("<big@fix.test> --> got body of");
  EXPECT_NE(std::string::npos, first) << log;
  EXPECT_EQ(std::string::npos, log.find("--> got body of", first + 20)) << log;
}

}  // namespace
