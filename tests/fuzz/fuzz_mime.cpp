// The MIME reader over a message from memory and from a stream, with the options the first
// byte picks and a buffer size the second picks; every step's output must stay inside it.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "runtime/mime.h"

namespace {

void walk(const std::string &msg, unsigned options, int size, bool from_file) {
  mime_state *s = nullptr;
  mime_new(&s);
  s->any_dash = options & 1;
  s->keep_continuations = (options >> 1) & 1;
  s->fold_all = (options >> 2) & 1;
  s->blank_space = (options >> 3) & 1;
  s->top_only = (options >> 4) & 1;
  FILE *f = nullptr;
  if (from_file) {
    f = fmemopen((void *)msg.data(), msg.size(), "rb");
    if (!f) abort();
  } else {
    mime_set_memory(s, msg.data(), (long long)msg.size());
  }
  std::vector<char> line((size_t)size), data((size_t)size);
  // A step takes input or ends a header block that did, so the input's length bounds the steps:
  // a walk past that bound never ends.
  size_t guard = 0;
  for (;; guard++) {
    if (guard > 4 * msg.size() + 16) abort();
    int len = -1;
    int kind = mime_next(s, f, line.data(), data.data(), &len, size);
    if (len < 0 || len >= size || strnlen(line.data(), (size_t)size) >= (size_t)size) abort();
    if (kind == MIME_END) break;
    char name[MIME_NAME_MAX + 32];
    mime_part_name(s, name, (int)sizeof name);
    if (!mime_part_name_ok(name) && strncmp(name, "part", 4) != 0) abort();
    char charset[MIME_TEXT_SIZE];
    mime_charset(s->content_type, charset, (int)sizeof charset);
  }
  if (f) fclose(f);
  mime_free(&s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  unsigned options = data[0];
  int buf = 16 + data[1] * 4;  // 16 to 1036 bytes
  std::string msg((const char *)data + 2, size - 2);
  walk(msg, options, buf, false);
  walk(msg, options, buf, true);
  return 0;
}
