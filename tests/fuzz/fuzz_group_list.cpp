// The group list files as a start finds them: the input is cut into active.dat (the records),
// active.add (the journal of records added since), active.namegid (names and descriptions by
// gid) and active.maxgid, and the group table is loaded from them, then looked through.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "news/store/group.h"
#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zn_fuzz::setup();
  static const char *const k_files[] = {"active.dat", "active.add", "active.namegid", "active.maxgid"};
  std::vector<std::string> p = zn_fuzz::parts(data, size, 4);
  for (const char *f : {"active.dat_backup", "active.namegid_backup", "active.namegid_old", "active.namegid_new",
                        "active.writing", "active.verified", "active.dat_old"})
    unlink(zn_fuzz::home().file(std::string("work/") + f).c_str());
  for (int i = 0; i < 4; i++) zn_fuzz::put_file(zn_fuzz::home().file(std::string("work/") + k_files[i]), p[i]);
  group_reinit();
  char name[GROUP_TEXT_SIZE];
  for (int gid = 0; gid <= group_last_gid() && gid < 100000; gid++) {
    if (!group_exists(gid)) continue;
    // A record the name file does not name is shown as "unknown.<gid>" and found by no name.
    const char *named = group_name_ptr(gid);
    group_name(gid, name);
    if (named && named[0] && group_find(name) < 0) abort();
    int low = 0, high = 0, count = 0;
    group_range(gid, &low, &high, &count);
  }
  group_close_files();
  return 0;
}
