// The folders of a test's throw-away home, as the global settings name them.
#pragma once

#include <string>

namespace zn_home {

// The global lines that make h the home: the home and its work and history folders; with store,
// also its index folder and a spool of 1,000 MB.
inline std::string lines(const std::string &h, bool store = false) {
  std::string text = "\tg_home \"" + h + "\"\n\tg_work_path \"" + h + "/work\"\n\tg_history_path \"" + h + "/hist\"\n";
  if (store) text += "\tg_index_path \"" + h + "/idx\"\n\tg_spool path=\"" + h + "/spool\" mb=1000\n";
  return text;
}

}  // namespace zn_home
