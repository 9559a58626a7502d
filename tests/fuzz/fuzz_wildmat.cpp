// Wildcards and pattern lists: the input's first line is the pattern (or list), the rest the
// text; every matcher runs on the pair both ways round.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "news/nntp/nntp.h"
#include "runtime/lib_match.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string in((const char *)data, size);
  size_t nl = in.find('\n');
  std::string pattern = in.substr(0, nl);
  std::string text = nl == std::string::npos ? std::string() : in.substr(nl + 1);
  const char *p = pattern.c_str(), *t = text.c_str();
  for (int round = 0; round < 2; round++) {
    const char *pos = nullptr;
    lib_wildmat(t, p, 0, &pos, 0);
    lib_wildmat(t, p, 1, &pos, 1);
    lib_wild(p, t);
    lib_wild_pct(p, t);
    lib_wild_nocase(p, t);
    lib_wild_nocase_at(p, t, &pos);
    lib_wild_list(p, t);
    lib_ip_cidr_match(p, t);
    lib_ip_range_match(p, t);
    lib_pattern_match(p, t);
    lib_list_match(p, t);
    int at = 0;
    lib_list_match_at(p, t, &at);
    lib_list_match_trim(p, t);
    lib_list_match_trimmed(p, t);
    nntp_xpat_match(p, t);
    std::swap(p, t);
  }
  return 0;
}
