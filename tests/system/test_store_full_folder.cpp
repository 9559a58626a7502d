// One store folder's disk full while a peer streams: the articles it cannot keep are refused with
// a 400 that tells the peer which folder is full, news.err names that folder and the cause and
// blames no other part of the store, and with room back the peer's next articles are taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/news/news_server_util.h"
#include "tests/news/nntp_test_util.h"
#include "tests/support/zn_small_disk.h"

namespace full_folder {
namespace {

using nntp_test::Client;
using zn_news_test::Server;

std::string takethis(const std::string &id) {
  return "TAKETHIS " + id + "\r\nPath: peer\r\nFrom: f@full.folder\r\nNewsgroups: full.folder\r\nSubject: full\r\nMessage-ID: " +
         id + "\r\n\r\n" + std::string(3000, 'x') + "\r\n.\r\n";
}

bool greet(Client &c, int port) { return c.connect_to("127.0.0.1", port) && c.line_or_empty().compare(0, 4, "200 ") == 0; }

struct full_case {
  const char *folder;  // under the home: the one on the small disk
  const char *told;    // what the peer's 400 says of it
};
const char *const k_folders[] = {"spool", "hist", "work"};

class FullFolder : public ::testing::TestWithParam<full_case> {};

TEST_P(FullFolder, PeerAndOperatorAreToldWhichFolderIsFull) {
  const full_case &c = GetParam();
  zn_test::TempDir home;
  zn_test::SmallDisk disk;
  if (!disk.mount_at(home.file(c.folder), 2048)) GTEST_SKIP() << disk.why();
  // The free-space checks would pause intake before the writes meet the full disk.
  std::string ini = zn_news_test::write_ini(home, "\tg_spool path=\"" + home.file("spool") + "\" mb=1000\n\tg_history_path \"" +
                                                      home.file("hist") + "\"\n\tg_access_feed \"127.0.0.1\"\n"
                                                      "\tg_group_auto \"true\"\n\tg_work_min \"-1mb\"\n\tg_spool_min \"-1mb\"\n");
  Server s;
  int port = zn_news_test::start_listening(s, ini, home.file("server.txt"));
  ASSERT_GT(port, 0) << s.output();
  Client p;
  ASSERT_TRUE(greet(p, port));
  p.send(takethis("<seed@full.folder>"));
  ASSERT_EQ("239 <seed@full.folder> article stored ok", p.line_or_empty());
  ASSERT_TRUE(disk.fill());
  // A link streams until the store turns an article away, as a peer offers articles.
  std::string refusal;
  for (int w = 0; w < 50 && refusal.empty(); w++) {
    std::string burst;
    for (int n = 0; n < 16; n++) burst += takethis("<a" + std::to_string(w * 16 + n) + "@full.folder>");
    p.send(burst);
    for (int n = 0; n < 16; n++) {
      std::string line = p.line_or_empty(30000);
      if (line.compare(0, 4, "239 ") == 0) continue;
      refusal = line;
      break;
    }
  }
  ASSERT_EQ("400 ", refusal.substr(0, 4)) << refusal;
  EXPECT_NE(std::string::npos, refusal.find(c.told)) << refusal;
  std::string errors = zn_test::read_file(home.file("news.err"));
  EXPECT_NE(std::string::npos, errors.find("cannot be saved in " + home.file(c.folder) + ", disk may be full"))
      << "news.err names the full folder:\n" << errors;
  for (const char *other : k_folders) {
    if (std::string(other) == c.folder) continue;
    EXPECT_EQ(std::string::npos, errors.find("cannot be saved in " + home.file(other))) << other << "\n" << errors;
  }
  EXPECT_EQ(std::string::npos, errors.find("cannot be saved, disk may be full")) << "a failure not said where\n" << errors;
  // With room back, the next link's articles are taken.
  ASSERT_TRUE(disk.give_back(-1));
  Client again;
  ASSERT_TRUE(greet(again, port));
  int tries = 0;
  EXPECT_TRUE(zn_test::wait_until(
      [&] {
        again.send(takethis("<room" + std::to_string(tries++) + "@full.folder>"));
        std::string line = again.line_or_empty(30000);
        if (line.compare(0, 4, "239 ") == 0) return true;
        again.close_now();
        greet(again, port);
        return false;
      },
      std::chrono::seconds(60)));
  ASSERT_TRUE(zn_test::write_file(home.file("zarvonews.exit"), ""));
  EXPECT_TRUE(s.wait_end());
}

INSTANTIATE_TEST_SUITE_P(
    Folders, FullFolder,
    ::testing::Values(full_case{"spool", "in the spool"}, full_case{"hist", "in the history folder"},
                      full_case{"work", "in the work folder"}),
    [](const ::testing::TestParamInfo<full_case> &p) { return std::string(p.param.folder); });

}  // namespace
}  // namespace full_folder
