// A fixture for the article store's table modules: a temporary home entered as the current
// folder, the locks, a log file and a configuration whose work and history folders lie inside it.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/emsg.h"
#include "common/mutex.h"
#include "news/nini.h"
#include "runtime/vini.h"
#include "tests/support/zn_test.h"

namespace zn_store_test {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mutex_init();
    emsg_set_level("info");
    ASSERT_EQ(1, emsg_set_log_path(dir_.file("news.log").c_str()));
    ini_ = dir_.file("zarvonews.ini");
    vini_init(ini_.c_str(), emsg);
    nini_register();
    nini_set_apply_hooks(nullptr);
    configure("");
  }
  void TearDown() override {
    nini_domains_clear();
    vini_done();
    emsg_set_log_path("");
    emsg_close_all();
  }

  // Writes the ini file with extra global lines and applies it.
  void configure(const std::string &extra) {
    std::string text = "global_settings\n\tg_home \"" + dir_.path() + "\"\n\tg_work_path \"" + dir_.path() +
                       "/work\"\n\tg_history_path \"" + dir_.path() + "/hist\"\n" + extra +
                       "vdomain name=\"localhost\"\n";
    ASSERT_TRUE(zn_test::write_file(ini_, text));
    ASSERT_EQ(1, nini_apply());
  }
  std::string log() {
    emsg_flush_all();
    return zn_test::read_file(dir_.file("news.log"));
  }
  std::string work(const std::string &name) const { return dir_.path() + "/work/" + name; }
  std::string hist(const std::string &name) const { return dir_.path() + "/hist/" + name; }

  zn_test::TempDir dir_;
  std::string ini_;
};

}  // namespace zn_store_test
