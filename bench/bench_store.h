// The article store of a benchmark program in a folder of its own: the folder (the first
// argument, or a fresh one under $TMPDIR), a configuration whose work, history, index and spool
// folders lie inside it, and the group table, history and buckets brought up as start-up does.
#pragma once
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "news/intake/item.h"
#include "news/news_hooks.h"
#include "news/server/item_plug.h"
#include "news/settings/nini.h"
#include "news/store/db.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "runtime/emsg.h"
#include "runtime/mutex.h"
#include "runtime/vini.h"

namespace bench_store {

using clock_type = std::chrono::steady_clock;

inline double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

inline const char *group_name_hook(int gid, char *buf, int size) {
  char name[GROUP_TEXT_SIZE];
  group_name(gid, name);
  snprintf(buf, (size_t)size, "%s", name);
  return buf;
}

// argv[1], or a new folder "<name>.XXXXXX" under $TMPDIR (or /tmp); "" when none could be made.
inline std::string folder(int argc, char **argv, const char *name) {
  if (argc > 1) return argv[1];
  const char *tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + ".XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  return mkdtemp(buf.data()) ? buf.data() : "";
}

// Enters the folder and brings up the group table, a history of hist_records and the buckets.
// The group index is left to the caller, who sizes it after creating its groups. 1 or 0.
inline int up(const std::string &folder, int hist_records) {
  // The store's side logs (bkt.log) go to the current folder: keep them in the bench's own.
  if (folder.empty() || chdir(folder.c_str()) != 0) return 0;
  mutex_init();
  emsg_set_log_path((folder + "/bench.log").c_str());
  emsg_set_level("error");
  std::string ini = folder + "/zarvonews.ini";
  FILE *f = fopen(ini.c_str(), "w");
  if (!f) return 0;
  fprintf(f,
          "global_settings\n\tg_home \"%s\"\n\tg_work_path \"%s/work\"\n\tg_history_path \"%s/hist\"\n"
          "\tg_index_path \"%s/idx\"\n\tg_spool path=\"%s/spool\" mb=1000000\nvdomain name=\"localhost\"\n",
          folder.c_str(), folder.c_str(), folder.c_str(), folder.c_str(), folder.c_str());
  fclose(f);
  if (system("mkdir -p work hist idx spool") != 0) return 0;
  vini_init(ini.c_str(), emsg);
  nini_register();
  nini_apply();
  news_hooks hooks{};
  hooks.group_max_gid = group_max_gid;
  hooks.group_exists = group_exists;
  hooks.group_name = group_name_hook;
  news_hooks_set(&hooks);
  item_plug_install();
  return group_reinit() && hist_init(50000000, hist_records) && db_init();
}

// Takes one article (as it travels in NNTP) through the intake pipeline. 1, 0 when it failed.
inline int take(const std::string &text) {
  char reason[ITEM_TEXT_SIZE];
  item *it = item_new(nullptr);
  snprintf(it->source, sizeof it->source, "%s", "bench");
  item_add_data(it, text.data(), (int)text.size());
  item_finish(it, 0, reason);
  int ok = !it->failed;
  item_free(it);
  return ok;
}

}  // namespace bench_store
