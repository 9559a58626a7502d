// A small setting table shaped like the server's, a log capture and a fixture for the
// configuration store tests.
#pragma once
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/vini.h"
#include "tests/support/zn_test.h"

namespace vini_test {

// Ids handed to vini_add as its first argument, one for each setting in add_defs. S_COUNT comes
// last, so it equals the number of ids (12) as long as new ones are added before it.
enum {
  S_VDOMAIN = 0,
  S_CLASS,
  S_HOME,
  S_LOG_LEVEL,
  S_TIMEOUT,
  S_FEED,
  S_SPEED,
  S_STRICT,
  S_HDR_ADD,
  S_FLAG,
  S_GROUPS,
  S_AREA,
  S_COUNT
};

// Being a static inside an inline function, the mutex is made on first use and shared by every
// test file that includes this header. It is not recursive, so code that holds it must not call
// all_logs, logged, clear_logs or capture_log.
inline std::mutex &log_lock() {
  static std::mutex m;
  return m;
}
// Hands out the list without locking; the caller holds log_lock for as long as it uses the
// reference.
inline std::vector<std::string> &log_lines() {
  static std::vector<std::string> v;
  return v;
}
// The attribute, which lets the compiler check arguments against fmt, needs a separate declaration
// because GCC does not take it in this place on a definition.
inline int capture_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline int capture_log(const char *fmt, ...) {
  // Longer messages are cut to 3999 characters plus the terminator. Formatting into a local buffer
  // keeps that work outside the lock.
  char buf[4000];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> g(log_lock());
  log_lines().push_back(buf);
  return 0;
}
// Joins the messages with nothing between them, so "ab" followed by "cd" is also found by a search
// for "bc".
inline std::string all_logs() {
  std::lock_guard<std::mutex> g(log_lock());
  std::string s;
  for (auto &l : log_lines()) s += l;
  return s;
}
inline bool logged(const std::string &part) { return all_logs().find(part) != std::string::npos; }
inline void clear_logs() {
  std::lock_guard<std::mutex> g(log_lock());
  log_lines().clear();
}

// Writes straight to stderr, where gtest looks for a death test's expected message; lines kept by
// capture_log would vanish with the child.
inline int stderr_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline int stderr_log(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  return 0;
}

// The folder a death test works in: the parent makes it, the re-executed child inherits its
// path through the environment and writes its startstop.log there.
class DeathDir {
 public:
  DeathDir() {
    // While one parent-side object lives, a second one made in the same process also finds the
    // variable and shares the first one's folder.
    const char *inherited = getenv("VINI_DEATH_DIR");
    if (inherited) {
      path_ = inherited;
    } else {
      // With false the parent stays in its current folder; a test that wants to work in the new
      // one calls enter().
      own_ = std::make_unique<zn_test::TempDir>(false);
      path_ = own_->path();
      setenv("VINI_DEATH_DIR", path_.c_str(), 1);
    }
  }
  ~DeathDir() {
    // Only the object that made the folder clears the variable, so the next DeathDir makes its
    // own. The folder itself goes afterwards, when own_ is destroyed.
    if (own_) unsetenv("VINI_DEATH_DIR");
  }
  void enter() const {
    if (chdir(path_.c_str()) != 0) abort();
  }
  const std::string &path() const { return path_; }
  // Gives an empty string when the log was never written, because read_file does not report a
  // missing file.
  std::string startstop() const { return zn_test::read_file(path_ + "/startstop.log"); }
  void write(const std::string &name, const std::string &text) const { zn_test::write_file(path_ + "/" + name, text); }

 private:
  std::unique_ptr<zn_test::TempDir> own_;
  std::string path_;
};

// Needs vini_init to have run first. A failed ASSERT leaves only this function, so the remaining
// settings are not added while the caller carries on.
inline void add_defs() {
  ASSERT_EQ(1, vini_add(S_VDOMAIN, "vdomain name=string ip=string", "", VINI_DOMAIN_START | VINI_NOT_CLASS, "domain"));
  ASSERT_EQ(1, vini_add(S_CLASS, "class name=string users=string", "", VINI_CLASS_START, "class"));
  ASSERT_EQ(1, vini_add(S_HOME, "g_home string", "/var/lib/zn", VINI_GLOBAL_ONLY | VINI_NOT_CLASS, "home"));
  ASSERT_EQ(1, vini_add(S_LOG_LEVEL, "g_log_level string", "info", VINI_NOT_CLASS, "level"));
  ASSERT_EQ(1, vini_add(S_TIMEOUT, "g_timeout int", "30", VINI_NOT_CLASS, "timeout"));
  ASSERT_EQ(1, vini_add(S_FEED, "g_feed name=string host=string user=string pass=string max=int", "",
                        VINI_MULTI | VINI_NOT_CLASS, "feeds"));
  ASSERT_EQ(1, vini_add(S_SPEED, "c_speed int", "5", 0, "class speed"));
  ASSERT_EQ(1, vini_add(S_STRICT, "g_create_strict bool", "TRUE", VINI_NOT_CLASS, "strict"));
  ASSERT_EQ(1, vini_add(S_HDR_ADD, "g_hdr_add string", "", VINI_MULTI | VINI_GLOBAL_ONLY | VINI_NOT_CLASS, "hdr"));
  ASSERT_EQ(1, vini_add(S_FLAG, "g_flag bool", "", VINI_NOT_CLASS, "flag"));
  ASSERT_EQ(1, vini_add(S_GROUPS, "c_groups string", "*", 0, "class groups"));
  ASSERT_EQ(1, vini_add(S_AREA, "g_area name=string [speed=int] on=bool", "", VINI_MULTI | VINI_NOT_CLASS, "areas"));
}

// A fresh store in a temporary working folder, the ini file "test.ini" in it.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    // The captured lines belong to the whole process, so without this a test would see messages
    // logged by the ones before it.
    clear_logs();
    ini_ = dir_.file("test.ini");
    // ini_ is a member, so the path passed here stays valid until after vini_done in TearDown.
    vini_init(ini_.c_str(), capture_log);
    add_defs();
  }
  void TearDown() override { vini_done(); }

  // Writes the ini file and loads it (first load).
  void load(const std::string &text) {
    // A failed write returns before the reload; the calling test still runs on unless it checks
    // HasFatalFailure.
    ASSERT_TRUE(zn_test::write_file(ini_, text));
    ASSERT_EQ(1, vini_reload());
  }
  std::string ini_text() const { return zn_test::read_file(ini_); }

  zn_test::TempDir dir_;
  std::string ini_;
};

// The closing line is 100 characters long: "# " and 98 dashes.
inline std::string header() {
  return "# WARNING - so you think you can modify this file by hand?  Not so fast!!!\n"
         "# Ok, you can IF you stop the server process first OR do a RELOAD after making your\n"
         "# changes OR don't modify anything with the web admin tool before the next restart\n"
         "# otherwise your changes will be lost.\n"
         "# " + std::string(98, '-') + "\n";
}

}  // namespace vini_test
