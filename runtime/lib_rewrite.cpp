// Wildcard rewrite.
#include "runtime/lib_rewrite.h"

#include <string.h>

#include <string>
#include <vector>

#include "runtime/lib_text.h"
#include "runtime/lib_text_split.h"

namespace {

// Matches a text against a star pattern in any case and fills a template with the captured
// stretches. wild_rewrite lower-cases copies of both, has wild_split cut the pattern at its stars
// and looks for the pieces from left to right, each after the one before. When the match fails,
// out holds the text itself, cut to 999 characters, and the result is 0.
const int k_text_max = 999;      // characters of the text and pattern copies
const int k_capture_max = 1000;  // characters of one capture
const int k_split_max = 18;
// At 500 characters one more capture of up to 1000 may still follow, which with the NUL makes the
// 1501 bytes of WILD_REWRITE_OUT.
const int k_out_stop = 500;      // expansion stops once more than this was written

}  // namespace

char *wild_copy(char *dst, const char *src, int n) {
  if (!dst || n < 0) return dst;
  int i = 0;
  if (src)
    for (; i < n && src[i]; i++) dst[i] = src[i];
  dst[i] = 0;
  dst[n] = 0;
  return dst;
}

int wild_split(char *text, char **array, const char *delims, int max) {
  if (!array || max < 1) return 0;
  if (max == 1) {
    array[0] = nullptr;
    return 0;
  }
  // A piece with more text after it ends the split once its index plus 6 reaches max.
  return lib_split(text, array, delims, max >= 6 ? max - 4 : 2);
}

int wild_rewrite(const char *text, const char *pattern, const char *tmpl, char *out) {
  if (!out) return 0;
  // out is cleared before text is read, so the two must not share a buffer.
  out[0] = 0;
  if (!text || !pattern) return 0;
  wild_copy(out, text, k_text_max);
  char given[k_text_max + 1], lower[k_text_max + 1], pat[k_text_max + 1];
  wild_copy(given, text, k_text_max);
  wild_copy(lower, text, k_text_max);
  lib_str_lower(lower);
  wild_copy(pat, pattern, k_text_max);
  lib_str_lower(pat);

  std::vector<std::string> caps;
  if (!strcmp(pat, "*")) {
    caps.push_back(given);
  } else {
    size_t plen = strlen(pat);
    bool leading = pat[0] == '*';
    bool trailing = plen && pat[plen - 1] == '*';
    char *pieces[k_split_max + 1];
    int count = wild_split(pat, pieces, "*", k_split_max);
    if (!count) return 0;
    const char *first = strstr(lower, pieces[0]);
    if (!first || (!leading && first != lower)) return 0;
    size_t pos = 0;
    for (int i = 0; i < count; i++) {
      const char *at = strstr(lower + pos, pieces[i]);
      if (!at) return 0;
      size_t where = (size_t)(at - lower);
      if (where != 0) {
        size_t n = where - pos;
        // Offsets found in the lowered copy are applied to the original, so captures keep their
        // case: "a*c" on "aBbc" captures "Bb".
        caps.emplace_back(given + pos, n > (size_t)k_capture_max ? (size_t)k_capture_max : n);
      }
      pos = where + strlen(pieces[i]);
    }
    if (trailing) caps.emplace_back(given + pos);
  }

  int w = 0;
  for (const char *p = tmpl ? tmpl : ""; *p && w <= k_out_stop; p++) {
    // A number beyond the captures is copied as it stands: with one capture, "%2" stays "%2".
    if (p[0] == '%' && p[1] >= '1' && p[1] <= '9' && p[1] - '0' <= (int)caps.size()) {
      const std::string &c = caps[(size_t)(p[1] - '1')];
      memcpy(out + w, c.data(), c.size());
      w += (int)c.size();
      p++;
      continue;
    }
    out[w++] = *p;
  }
  out[w] = 0;
  return 1;
}
