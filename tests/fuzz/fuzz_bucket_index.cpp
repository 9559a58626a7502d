// The bucket store's index files as a start and the repair tools find them: the input is cut
// into bkt.idx (the table of 80-byte bucket images), bkt.add (its journal), bkt.max (the table
// size) and the first bucket's .idx (its 28-byte article records); the table is loaded from
// them, and the bucket's records are listed and (for a file of whole records) checked for
// overlaps.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "news/store/db.h"
#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zn_fuzz::setup();
  zn_fuzz::store();
  std::vector<std::string> p = zn_fuzz::parts(data, size, 4);
  db_forget();
  static const char *const k_files[] = {"bkt.idx", "bkt.add", "bkt.max"};
  for (int i = 0; i < 3; i++) zn_fuzz::put_file(zn_fuzz::home().file(std::string("work/") + k_files[i]), p[i]);
  db_init();
  char path[DB_TEXT_SIZE], err[DB_TEXT_SIZE];
  if (db_idx_path(0, path, err)) {
    zn_fuzz::put_file(path, p[3]);
    // The overlap check clears a 10 MB map each time: only for a file of whole records.
    const bool whole = !p[3].empty() && p[3].size() % sizeof(BucketIdxRec) == 0;
    zn_fuzz::connected("", [whole](tcp_channel *ch) {
      db_show_idx(ch, 0);
      if (whole) db_overlap_check(ch, 0);
      tcp_free(&ch);
    });
  }
  return 0;
}
