// Kill -9 in the middle of numbering, group creation and history adds: a reload keeps every
// number, name and message-id whose call had returned.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "news/store/group.h"
#include "news/store/hist.h"
#include "tests/news/store_test_util.h"
#include "tests/support/zn_test.h"

namespace {

enum { HIST_RECORDS = 100000 };

void report(int fd, const std::string &line) {
  if (write(fd, line.data(), line.size()) != (ssize_t)line.size()) _exit(3);
}

// The child: makes a group every tenth round, numbers an article and adds its id, reporting
// each once its call has returned. Runs until it is killed.
[[noreturn]] void child_work(int fd) {
  if (!group_reinit() || !hist_init(50000000, HIST_RECORDS)) _exit(2);
  int gid = -1;
  for (int i = 0; i < 1000000; i++) {
    if (i % 10 == 0) {
      std::string name = "kill.g" + std::to_string(i);
      if (!group_new(name.c_str(), 0, &gid, "killed")) _exit(4);
      report(fd, "G " + name + " " + std::to_string(gid) + "\n");
    }
    int n = group_next_number(gid, 0);
    report(fd, "N " + std::to_string(gid) + " " + std::to_string(n) + "\n");
    std::string id = "<k" + std::to_string(i) + "@kill.test>";
    group_list l{};
    l.count = 1;
    l.gid[0] = gid;
    l.number[0] = n;
    if (!hist_add(id.c_str(), (int)time(nullptr), &l, 1)) _exit(5);
    report(fd, "H " + id + " " + std::to_string(gid) + " " + std::to_string(n) + "\n");
  }
  _exit(0);
}

class StoreKill : public zn_store_test::StoreTest {};

TEST_F(StoreKill, ReloadKeepsWhatReturnedBeforeSigkill) {
  mkdir((dir_.path() + "/work").c_str(), 0700);
  pid_t pid = -1;
  int fd = -1;
  ASSERT_EQ(1, zn_store_test::start_reporter([](int out) { child_work(out); }, &pid, &fd));
  // Past 1501 lines, so hist.at lies behind the last lines written.
  std::string got;
  char buf[65536];
  int adds = 0;
  while (adds < 4000) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) kill(pid, SIGKILL);
    ASSERT_GT(n, 0) << "the child ended early";
    got.append(buf, (size_t)n);
    adds = 0;
    for (size_t p = got.find("H "); p != std::string::npos; p = got.find("\nH ", p + 1)) adds++;
  }
  ASSERT_TRUE(zn_store_test::kill_and_collect(pid, fd, got));

  ASSERT_EQ(1, group_reinit());
  ASSERT_EQ(1, hist_init(50000000, HIST_RECORDS));
  std::istringstream in(got);
  std::string kind;
  std::map<int, int> top;
  std::vector<std::string> ids;
  int groups = 0, numbers = 0;
  while (in >> kind) {
    if (kind == "G") {
      std::string name;
      int gid;
      in >> name >> gid;
      EXPECT_EQ(gid, group_find(name.c_str())) << name;
      groups++;
    } else if (kind == "N") {
      int gid, n;
      in >> gid >> n;
      EXPECT_GE(group_high(gid), n) << gid;
      top[gid] = std::max(top[gid], n);
      numbers++;
    } else {
      std::string id;
      int gid, n, g = -9, num = -9;
      in >> id >> gid >> n;
      ASSERT_EQ(1, hist_lookup(id.c_str(), &g, &num, 0)) << id;
      EXPECT_EQ(gid, g);
      EXPECT_EQ(n, num);
      ids.push_back(id);
    }
  }
  EXPECT_GE(numbers, 4000);
  EXPECT_GE(groups, 400);
  // New lines go after the ones written since hist.at was saved, not over them.
  for (int i = 0; i < 20; i++) {
    group_list l{};
    l.count = 1;
    l.gid[0] = 1;
    l.number[0] = i;
    ASSERT_EQ(1, hist_add(("<after" + std::to_string(i) + "@kill.test>").c_str(), 1, &l, 1));
  }
  std::string dat = zn_test::read_file(hist("hist.dat"));
  for (const std::string &id : ids) EXPECT_NE(std::string::npos, dat.find(id + "\t")) << id;
  for (auto &[gid, n] : top) EXPECT_GT(group_next_number(gid, 0), n) << "number " << n << " reused in " << gid;
  group_close_files();
  hist_free();
}

}  // namespace
