// The README's first run: scripts/serve makes a new home for the built server and starts it in a
// network namespace of its own (where it takes the ports a first run takes), and Python's
// nntplib posts to the ready group, logs in as the README's reader account and makes a group.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/news/news_server_util.h"
#include "tests/support/zn_test.h"

namespace {

TEST(Serve, AFreshHomeTakesAPostToLocalTestAndServesIt) {
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
  zn_test::TempDir dir(false);
  std::string home = dir.file("home");
  std::string script = "ip link set lo up && exec python3 '" + std::string(ZN_SOURCE_DIR) +
                       "/tests/scripts/py/first_run.py' '" + ZN_SOURCE_DIR + "' '" + ZN_BINARY_DIR + "' '" + home + "'";
  std::vector<std::string> args{"/usr/bin/unshare", "-n", "--", "sh", "-c", script};
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  std::string out = dir.file("first_run.out");
  ASSERT_TRUE(zn_news_test::spawn_to_file(argv[0], argv.data(), environ, out, &pid));
  int status = 0;
  bool ended = zn_test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(280));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  // A server the script could not stop outlives it.
  int server = atoi(zn_test::read_file(home + "/zarvonews.pid").c_str());
  std::string cmdline = zn_test::read_file("/proc/" + std::to_string(server) + "/cmdline");
  if (server > 0 && cmdline.find("zarvonews") != std::string::npos) kill(server, SIGKILL);
  std::string said = zn_test::read_file(out) + "\n-- scripts/serve:\n" + zn_test::read_file(dir.file("serve.out")) +
                     "\n-- news.err:\n" + zn_test::read_file(home + "/news.err");
  EXPECT_TRUE(ended) << said;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  EXPECT_NE(std::string::npos, said.find("first run OK")) << said;
}

}  // namespace
