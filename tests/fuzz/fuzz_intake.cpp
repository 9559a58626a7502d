// An article through the intake pipeline on a real store: the header block is split, checked
// (groups, Message-ID, dates, rules, cross posts, cancels) and, when taken, numbered and stored
// with its overview line. The first input byte picks a peer's article or a local post.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  zn_fuzz::setup();
  zn_fuzz::store(2000);
  const bool post = data[0] & 1;
  // The bytes arrive in pieces as a network read hands them over; the second bit halves them.
  const size_t chunk = (data[0] & 2) ? 7 : 1 << 20;
  std::string text((const char *)data + 1, size - 1);
  zn_item_test::feed(
      text, [post](item *it) { if (post) item_set_post(it); }, chunk);
  return 0;
}
