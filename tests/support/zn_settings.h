// The settings a test of a module that reads them starts with: the ini file read into the
// setting table with no apply hooks, and taken down again, so the next test starts from none.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "news/settings/nini.h"
#include "runtime/emsg.h"
#include "runtime/mutex.h"
#include "runtime/vini.h"
#include "tests/support/zn_test.h"

namespace zn_settings {

// The setting table on the ini file at path (which need not exist yet).
inline void up(const std::string &ini) {
  vini_init(ini.c_str(), emsg);
  nini_register();
  nini_set_apply_hooks(nullptr);
}

// Forgets the settings and closes the logs.
inline void down() {
  nini_domains_clear();
  vini_done();
  emsg_set_log_path("");
  emsg_close_all();
}

// Writes the ini file and applies it; true when both worked.
inline bool load(const std::string &ini, const std::string &text) {
  return zn_test::write_file(ini, text) && nini_apply() == 1;
}

// A test on a throw-away home: the locks, its log "news.log" at level info, and the setting table
// on its "zarvonews.ini", which load writes and applies.
class Test : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mutex_init();
    emsg_set_level("info");
    ASSERT_EQ(1, emsg_set_log_path(dir_.file("news.log").c_str()));
    ini_ = dir_.file("zarvonews.ini");
    up(ini_);
  }
  void TearDown() override { down(); }

  void load(const std::string &text) { ASSERT_TRUE(zn_settings::load(ini_, text)); }
  std::string log() {
    emsg_flush_all();
    return zn_test::read_file(dir_.file("news.log"));
  }

  zn_test::TempDir dir_;
  std::string ini_;
};

}  // namespace zn_settings
