// A fixture for the article store's table modules: a temporary home entered as the current
// folder, the locks, a log file and a configuration whose work and history folders lie inside it.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "news/settings/nini.h"
#include "news/store/group.h"
#include "runtime/emsg.h"
#include "runtime/mutex.h"
#include "runtime/vini.h"
#include "tests/support/zn_home.h"
#include "tests/support/zn_settings.h"
#include "tests/support/zn_test.h"

namespace zn_store_test {

// Runs step while another thread makes the group name, as a link taking a peer's first article
// for it does, and numbers one article in it; both start at the same moment. The number the
// link was given, 0 when it made no group.
template <typename Step>
int beside_a_link_making(const std::string &name, Step step) {
  std::atomic<int> ready{0};
  int given = 0;
  std::thread link([&] {
    ready++;
    while (ready.load() < 2) {
    }
    int gid = -1;
    if (!group_create(name.c_str(), 0, &gid, "g_group_auto") || gid < 0) return;
    given = group_next_number(gid, 0);
    group_item_settled(gid, given);
  });
  ready++;
  while (ready.load() < 2) {
  }
  step();
  link.join();
  return given;
}

// Starts a child that runs work with the write end of a pipe (work never returns); pid and the
// read end come back. 1 when the child started.
template <typename Work>
int start_reporter(Work work, pid_t *pid, int *fd) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  *pid = fork();
  if (*pid < 0) return 0;
  if (*pid == 0) {
    close(fds[0]);
    work(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  *fd = fds[0];
  return 1;
}

// Ends the child with SIGKILL and appends the rest of what it wrote, dropping a line the kill
// cut short; closes fd. True when SIGKILL was what ended it.
inline bool kill_and_collect(pid_t pid, int fd, std::string &got) {
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
  close(fd);
  got.resize(got.rfind('\n') + 1);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

class StoreTest : public zn_settings::Test {
 protected:
  void SetUp() override {
    zn_settings::Test::SetUp();
    configure("");
  }

  // Writes the ini file with extra global lines and applies it.
  void configure(const std::string &extra) {
    std::string text = "global_settings\n" + zn_home::lines(dir_.path()) + extra +
                       "vdomain name=\"localhost\"\n";
    ASSERT_TRUE(zn_settings::load(ini_, text));
  }
  std::string work(const std::string &name) const { return dir_.path() + "/work/" + name; }
  std::string hist(const std::string &name) const { return dir_.path() + "/hist/" + name; }
};

}  // namespace zn_store_test
