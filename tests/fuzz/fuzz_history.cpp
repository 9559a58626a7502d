// The history files as a start finds them: the input is cut into hist.dat (the text log),
// hist.idx (the ring of 20-byte records) and hist.at (the saved write position); the history is
// loaded from them (with the resume over lines logged past the position), then NEWNEWS, a
// lookup and a rebuild read them, and each log line goes through the line and Xref parsers.
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include <string>

#include "news/store/hist.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

int count_line(void *context, const char *) {
  ++*(int *)context;
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zn_fuzz::setup();
  zn_fuzz::store();
  std::vector<std::string> p = zn_fuzz::parts(data, size, 3);
  static const char *const k_files[] = {"hist.dat", "hist.idx", "hist.at"};
  hist_free();
  char path[HIST_TEXT_SIZE];
  for (int i = 0; i < 3; i++) zn_fuzz::put_file(hist_path(k_files[i], path), p[i]);
  hist_init(50000000, 1000);

  int lines = 0;
  hist_newnews(0, count_line, &lines, "*");
  hist_newnews(1134469230, count_line, &lines, "fuzz.*,!fuzz.secret");
  int gid = 0, number = 0;
  hist_lookup("<one@fuzz.test>", &gid, &number, 1);

  int fd = open(hist_path("hist.dat", path), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    long long end = lseek(fd, 0, SEEK_END), pos = 0;
    for (int t : {0, 1134469230, INT_MAX}) hist_find_time(fd, 0, end, t, &pos);
    close(fd);
  }
  for (size_t at = 0; at < p[0].size();) {
    size_t nl = p[0].find('\n', at);
    std::string line = p[0].substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    char id[HIST_TEXT_SIZE];
    int time = 0;
    group_list list{};
    hist_parse_line(line.c_str(), id, &time, &list);
    hist_parse_xref(line.c_str(), &list);
    hist_parse_list(line.c_str(), &list);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  hist_rebuild_from_dat([](void *, const char *line) { return line[0] ? 1 : 0; }, nullptr);
  return 0;
}
