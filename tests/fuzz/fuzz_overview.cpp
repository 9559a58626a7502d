// The overview line builder and reader: the input's header block is parsed as the intake does
// and its line built; the line (and the raw input as a line from a damaged file) is appended to
// a group's overview bucket, read back, and its fields taken apart as XHDR and XPAT take them.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "news/intake/item.h"
#include "news/nntp/nntp.h"
#include "news/store/xhash.h"
#include "news/store/xover.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

void read_back(int gid, int number) {
  char buf[XOVER_TEXT_SIZE * 16];
  int len = 0;
  char err[XHASH_ERROR_SIZE] = "";
  if (xhash_get(gid, number, buf, (int)sizeof buf, &len, err) && (len < 0 || len >= (int)sizeof buf)) abort();
  for (int field = 0; field < 8; field++) {
    std::string value;
    nntp_header_value(gid, number, field, xover_field_name(field), &value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zn_fuzz::setup();
  zn_fuzz::store(5000);
  static int number = 0;
  const int gid = group_find("fuzz.test");
  std::string text((const char *)data, size);

  item *it = item_alloc(nullptr);
  std::string block = text;
  item_header_lines(it, block.data(), (int)block.size());
  item_process_headers(it);
  char line[XOVER_TEXT_SIZE * 4];
  int len = 0;
  item_xover_format(it, -1, line, (int)sizeof line, &len, (int)size);
  if (len < 0 || len >= (int)sizeof line || strlen(line) != (size_t)len) abort();
  char numbered[XOVER_TEXT_SIZE * 4];
  item_xover_format(it, 1, numbered, (int)sizeof numbered, &len, (int)size);
  item_free(it);

  char err[XHASH_ERROR_SIZE] = "";
  number++;
  xhash_add(gid, number, line, (int)strlen(line), err);
  read_back(gid, number);
  number++;
  xhash_add(gid, number, text.c_str(), (int)text.size(), err);
  read_back(gid, number);
  return 0;
}
