// A folder shared between a death test and the child process that runs its statement.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/support/zn_test.h"

namespace zn_test {

// With the "threadsafe" style the child runs the whole test body again; to write where the parent
// reads, it picks up the parent's folder from the environment instead of making its own.
class DeathDir {
 public:
  DeathDir() {
    const char *inherited = getenv(k_env);
    if (inherited) {
      path_ = inherited;
      if (chdir(inherited) != 0) abort();
      return;
    }
    tmp_ = std::make_unique<TempDir>();
    path_ = tmp_->path();
    setenv(k_env, path_.c_str(), 1);
  }
  ~DeathDir() {
    if (tmp_) unsetenv(k_env);
  }
  DeathDir(const DeathDir &) = delete;
  DeathDir &operator=(const DeathDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  static constexpr const char *k_env = "ZN_DEATH_TEST_DIR";
  std::unique_ptr<TempDir> tmp_;
  std::string path_;
};

}  // namespace zn_test
