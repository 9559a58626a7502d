// The settings a test of a module that reads them starts with: the ini file read into the
// setting table with no apply hooks, and taken down again, so the next test starts from none.
#pragma once

#include <string>

#include "news/settings/nini.h"
#include "runtime/emsg.h"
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

}  // namespace zn_settings
