// Transfer-encoding codecs. The decoders are written for throughput (article bodies go through
// them) and never read past the end of their input, whatever the input holds.
#include "runtime/decode.h"

#include <ctype.h>
#include <errno.h>
#include <iconv.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/dfopen.h"

namespace {

constexpr char k_b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// '=' gets 64, just above the real values: a test for >= B64_PAD refuses it together with bad
// characters, and masking with 63 turns it into zero bits.
enum { B64_PAD = 64, B64_BAD = 0xFF };
// Anything at or above this bit in a table sum marks a group that needs the careful path.
constexpr uint32_t k_b64_flag = 0x01000000u;

struct tables {
  unsigned char val[256];  // 0..63, 64 for '=', 0xFF outside the alphabet
  uint32_t d0[256], d1[256], d2[256], d3[256];  // values pre-shifted into a 24-bit group
  unsigned char hex[256];
  // Entries start out as refused, and the alphabet loop clears the flag for its 64 characters
  // only, so '=' stays flagged in d0 to d3 and padded groups leave the fast path. A character that
  // is no hex digit keeps the value 0.
  constexpr tables() : val(), d0(), d1(), d2(), d3(), hex() {
    for (int i = 0; i < 256; i++) {
      val[i] = B64_BAD;
      d0[i] = d1[i] = d2[i] = d3[i] = k_b64_flag;
      hex[i] = 0;
    }
    for (int i = 0; i < 64; i++) {
      unsigned char c = (unsigned char)k_b64[i];
      val[c] = (unsigned char)i;
      // "TWFu" has the values 19, 22, 5 and 46; shifted and combined they make 0x4D616E, the bytes
      // of "Man".
      d0[c] = (uint32_t)i << 18;
      d1[c] = (uint32_t)i << 12;
      d2[c] = (uint32_t)i << 6;
      d3[c] = (uint32_t)i;
    }
    val[(unsigned char)'='] = B64_PAD;
    for (int i = 0; i < 10; i++) hex['0' + i] = (unsigned char)i;
    for (int i = 0; i < 6; i++) {
      hex['A' + i] = (unsigned char)(10 + i);
      hex['a' + i] = (unsigned char)(10 + i);
    }
  }
};

constexpr tables T;

log_hook_fn g_debug = nullptr;

// One group of up to four characters (a short group only at the end of the input).
// Returns 1 when bytes were added, 0 when the limit stops the decoding, -1 for a bad character.
int b64_group(const unsigned char *g, int len, char *out, int *count, int limit) {
  if (len < 2) return 1;  // a single leftover character carries no whole byte
  unsigned v[4] = {0, 0, 0, 0};
  for (int i = 0; i < len; i++) {
    v[i] = T.val[g[i]];
    if (v[i] == B64_BAD) return -1;
  }
  int k;
  // A '=' in third place leaves one byte, whatever the fourth character is: "TQ==" gives "M". A
  // short group without padding yields one byte less than it has characters.
  if (len >= 3 && g[2] == '=') {
    k = 1;
  } else if (len == 4 && g[3] == '=') {
    k = 2;
  } else {
    k = len - 1;  // 4 -> 3, 3 -> 2, 2 -> 1
  }
  // The test is >= rather than > because the caller still puts a zero byte behind the output; a
  // limit of 0 or less means no limit.
  if (limit > 0 && *count + k >= limit) return 0;
  uint32_t x = ((v[0] & 63) << 18) | ((v[1] & 63) << 12) | ((v[2] & 63) << 6) | (v[3] & 63);
  char *o = out + *count;
  o[0] = (char)(x >> 16);
  if (k > 1) o[1] = (char)(x >> 8);
  if (k > 2) o[2] = (char)x;
  *count += k;
  return 1;
}

// Four alphabet characters without padding: three bytes through the shifted tables.
inline bool plain_group(const unsigned char *s, char *out, int *count) {
  // A character outside the alphabet sets bit 24 in the combined value, which four valid ones
  // cannot reach (at most 0xFFFFFF). On false nothing has been written, so the caller can hand the
  // same four characters to b64_group.
  uint32_t x = T.d0[s[0]] | T.d1[s[1]] | T.d2[s[2]] | T.d3[s[3]];
  if (x >= k_b64_flag) return false;
  char *o = out + *count;
  o[0] = (char)(x >> 16);
  o[1] = (char)(x >> 8);
  o[2] = (char)x;
  *count += 3;
  return true;
}

inline int hexv(int c) { return T.hex[(unsigned char)c]; }

// Writes four characters for each started group of three bytes and no zero byte. It returns the
// end of the output, from which callers take the length or place the terminator. "M" becomes
// "TQ==" and "Ma" becomes "TWE=".
char *b64_encode_groups(const unsigned char *d, int n, char *o) {
  int i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t x = ((uint32_t)d[i] << 16) | ((uint32_t)d[i + 1] << 8) | d[i + 2];
    o[0] = k_b64[x >> 18];
    o[1] = k_b64[(x >> 12) & 63];
    o[2] = k_b64[(x >> 6) & 63];
    o[3] = k_b64[x & 63];
    o += 4;
  }
  int rest = n - i;
  if (rest == 1) {
    uint32_t x = (uint32_t)d[i] << 16;
    *o++ = k_b64[x >> 18];
    *o++ = k_b64[(x >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (rest == 2) {
    uint32_t x = ((uint32_t)d[i] << 16) | ((uint32_t)d[i + 1] << 8);
    *o++ = k_b64[x >> 18];
    *o++ = k_b64[(x >> 12) & 63];
    *o++ = k_b64[(x >> 6) & 63];
    *o++ = '=';
  }
  return o;
}

int qp_encode(const char *data, int n, char *out, int size, int bound, const char *digits) {
  if (!out || size < 1) return 0;
  int w = 0;
  // Room is tested once per input byte, though a step may write three characters. With bound =
  // size - 4 the last step can reach size - 1, which leaves the last place for the zero byte.
  for (int i = 0; data && i < n && w <= bound; i++) {
    unsigned char c = (unsigned char)data[i];
    if (c >= 32 && c <= 126 && c != '=') {
      out[w++] = (char)c;
    } else {
      out[w++] = '=';
      out[w++] = digits[c >> 4];
      out[w++] = digits[c & 15];
    }
  }
  out[w] = 0;
  return w;
}

bool starts(const unsigned char *p, const unsigned char *end, const char *word) {
  size_t n = strlen(word);
  return (size_t)(end - p) >= n && memcmp(p, word, n) == 0;
}

}  // namespace

// ---- base64 ----

int decode_base64(const char *text, char *out, int limit) {
  if (!text || !out) return 0;
  int len = (int)strlen(text);
  int count = 0;
  if (len < 2) {
    out[0] = 0;
    return 0;
  }
  const unsigned char *s = (const unsigned char *)text;
  int i = 0;
  int fast_end = len - 4;
  while (i <= fast_end) {
    // Padding, bad characters and the last bytes before the limit all go to b64_group, which tells
    // them apart. A padded group does not end the decoding: "TQ==TWFu" gives "MMan". Line breaks
    // count as bad characters here.
    if ((limit > 0 && count + 3 >= limit) || !plain_group(s + i, out, &count)) {
      int r = b64_group(s + i, 4, out, &count, limit);
      if (r <= 0) {
        out[count] = 0;
        return r < 0 ? -1 : count;
      }
    }
    i += 4;
  }
  if (i < len) {
    int r = b64_group(s + i, len - i, out, &count, limit);
    if (r < 0) {
      out[count] = 0;
      return -1;
    }
  }
  out[count] = 0;
  return count;
}

// Like decode_base64, except that CR and LF are skipped and g carries a group across a line break.
// The text ends after n characters or at a zero byte, whichever comes first; an n of 0 or less
// stands for the whole string.
int decode_base64_n(const char *text, int n, char *out, int limit) {
  if (!text || !out) return 0;
  if (n <= 0) n = (int)strlen(text);
  int count = 0;
  unsigned char g[4];
  int gl = 0;
  const unsigned char *s = (const unsigned char *)text;
  for (int i = 0; i < n && text[i]; i++) {
    // Whole groups between line breaks take the table path of decode_base64.
    while (gl == 0 && i + 4 <= n && (limit <= 0 || count + 3 < limit) &&
           plain_group(s + i, out, &count)) {
      i += 4;
    }
    if (i >= n || !text[i]) break;
    unsigned char c = (unsigned char)text[i];
    if (c == '\r' || c == '\n') continue;
    g[gl++] = c;
    if (gl == 4) {
      int r = b64_group(g, 4, out, &count, limit);
      if (r <= 0) {
        out[count] = 0;
        return r < 0 ? -1 : count;
      }
      gl = 0;
    }
  }
  if (gl > 0 && b64_group(g, gl, out, &count, limit) < 0) {
    out[count] = 0;
    return -1;
  }
  out[count] = 0;
  return count;
}

const char *decode_b_word(const char *text, char *out, int size) {
  // A size of 1 would pass 0 as the limit, which decode_base64 takes for no limit. On failure the
  // result is "" rather than out, so callers have to use the returned pointer.
  if (!text || !out || size < 2) return "";
  char work[2000];
  int n = 0;
  while (n < 1999 && text[n] && text[n] != '?') {
    work[n] = text[n];
    n++;
  }
  work[n] = 0;
  if (n == 0) return "";
  int r = decode_base64(work, out, size - 1);
  if (r <= 0) return "";
  return out;
}

int decode_base64_put(const unsigned char *data, int n, char *out) {
  if (!data || n <= 0) return 0;
  return (int)(b64_encode_groups(data, n, out) - out);
}

int decode_base64_strict(const char *text, unsigned char *out, int size) {
  if (!text) return -1;
  int n = 0;
  // With out NULL nothing is stored and only the length is counted, without regard to size.
  auto put = [&](unsigned int byte) {
    if (out) {
      if (n >= size) return false;
      out[n] = (unsigned char)byte;
    }
    n++;
    return true;
  };
  unsigned int acc = 0;
  int k = 0;
  const char *p = text;
  for (; *p; p++) {
    unsigned char c = (unsigned char)*p;
    if (isspace(c)) continue;
    if (c == '=') break;
    unsigned v = T.val[c];
    if (v >= B64_PAD) return -1;
    acc = acc << 6 | v;
    if (++k == 4) {
      if (!put(acc >> 16 & 0xFF) || !put(acc >> 8 & 0xFF) || !put(acc & 0xFF)) return -1;
      acc = 0;
      k = 0;
    }
  }
  if (!*p) return k == 0 ? n : -1;
  // Padding: a group of two characters needs "==", a group of three one "=".
  if (k < 2) return -1;
  p++;
  if (k == 2) {
    while (*p && isspace((unsigned char)*p)) p++;
    if (*p != '=') return -1;
    p++;
    // Two characters hold 12 bits, of which the low four must be zero: "TQ==" gives 1232, which is
    // byte 77 with nothing left over, while "TR==" gives 1233 and is refused.
    if (acc & 0xF) return -1;
    if (!put(acc >> 4 & 0xFF)) return -1;
  } else {
    if (acc & 0x3) return -1;
    if (!put(acc >> 10 & 0xFF) || !put(acc >> 2 & 0xFF)) return -1;
  }
  while (*p && isspace((unsigned char)*p)) p++;
  return *p ? -1 : n;
}

int decode_base64_encode(const char *data, char *out, int n) {
  if (!out) return 0;
  if (!data || n <= 1) {
    out[0] = 0;
    return 0;
  }
  // n is one more than the number of bytes encoded, like a size that includes the final zero byte:
  // "Man" with n = 4 gives "TWFu".
  char *e = b64_encode_groups((const unsigned char *)data, n - 1, out);
  *e = 0;
  return (int)(e - out);
}

int mime_b64_encode(const char *data, int n, char *out) {
  if (!out) return 0;
  int w = 0;
  if (data && n > 0) {
    const unsigned char *d = (const unsigned char *)data;
    for (int i = 0; i < n; i += 3) {
      uint32_t x = (uint32_t)d[i] << 16;
      if (i + 1 < n) x |= (uint32_t)d[i + 1] << 8;
      if (i + 2 < n) x |= d[i + 2];
      int chars = (n - i >= 3) ? 4 : (n - i) + 1;
      for (int k = 0; k < chars && w < 271; k++) out[w++] = k_b64[(x >> (18 - 6 * k)) & 63];
      if (w >= 271) break;
    }
    // The padding follows from n alone: 4 bytes leave a remainder of 1 and need two '='. With the
    // cap of 271 characters above, out receives at most 271 + 2 + 1 = 274 bytes.
    int pad = (3 - n % 3) % 3;
    while (pad-- > 0) out[w++] = '=';
  }
  out[w] = 0;
  return w;
}

// ---- uuencode ----

int decode_uu_line(const char *line, char *out, int size) {
  if (!out || size < 1) return 0;
  out[0] = 0;
  if (!line || !line[0]) return 0;
  // 'M' is 77 - 32 = 45 bytes. The mask makes both a blank and a backquote (64 after the
  // subtraction) stand for 0.
  int want = ((unsigned char)line[0] - 32) & 63;
  int cap = size - 1;
  int w = 0;
  const char *p = line + 1;
  while (w < want && w < cap) {
    // Lines whose trailing blanks were stripped end early: missing characters count as 0.
    int avail = 0;
    while (avail < 4 && p[avail]) avail++;
    if (avail < 2) break;
    unsigned v[4];
    for (int k = 0; k < 4; k++) v[k] = k < avail ? (((unsigned char)p[k] - 32) & 63) : 0;
    uint32_t x = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // The declared length cuts off the filler of the last group: with want = 1 only the first of
    // its three bytes is kept.
    for (int k = 0; k < 3 && w < want && w < cap; k++) out[w++] = (char)(x >> (16 - 8 * k));
    if (avail < 4) break;
    p += 4;
  }
  out[w] = 0;
  return w;
}

int decode_uu_encode(FILE *in, FILE *out) {
  if (!in || !out) return 0;
  // 45 bytes become 60 characters, which with the length character and CR LF fill line exactly.
  unsigned char block[45];
  char line[1 + 60 + 2];
  for (;;) {
    size_t n = dfread(block, 1, sizeof block, in, __FILE__, __LINE__);
    if (n == 0) break;
    int w = 0;
    line[w++] = (char)(n + 32);
    for (size_t i = 0; i < n; i += 3) {
      uint32_t x = (uint32_t)block[i] << 16;
      if (i + 1 < n) x |= (uint32_t)block[i + 1] << 8;
      if (i + 2 < n) x |= block[i + 2];
      for (int k = 0; k < 4; k++) line[w++] = (char)(((x >> (18 - 6 * k)) & 63) + 32);
    }
    line[w++] = '\r';
    line[w++] = '\n';
    dfwrite(line, 1, (size_t)w, out, __FILE__, __LINE__);
    if (n < sizeof block) break;
  }
  return 1;
}

// ---- quoted-printable ----

int decode_qp_encode(const char *data, int n, char *out, int size) {
  return qp_encode(data, n, out, size, size - 4, "0123456789ABCDEF");
}

int mime_qp_encode(const char *data, int n, char *out, int size) {
  return qp_encode(data, n, out, size, size - 10, "0123456789abcdef");
}

int decode_qp(const char *text, char *out, int size) {
  if (!out || size < 1) return 0;
  int w = 0;
  const unsigned char *p = (const unsigned char *)(text ? text : "");
  while (*p && w < size - 2) {
    unsigned char c = *p;
    if (c == '=') {
      // Soft line breaks vanish in either form. They are tested before the check for a cut-off
      // escape, so that "=" and LF at the very end of the text are still removed.
      if (p[1] == '\r' && p[2] == '\n') {
        p += 3;
      } else if (p[1] == '\n') {
        p += 2;
      } else if (!p[1] || !p[2]) {
        break;
      } else {
        out[w++] = (char)decode_hex_pair((const char *)p + 1);
        p += 3;
      }
    } else if (c >= 0x80) {
      // A two-byte character travels whole; a lead byte that ends the text travels alone.
      out[w++] = (char)c;
      p++;
      if (*p) out[w++] = (char)*p++;
    } else {
      out[w++] = (char)c;
      p++;
    }
  }
  out[w] = 0;
  return w;
}

// Takes one line without its line break and adds CR LF itself, unless the line ends in a soft
// break. No zero byte is written, so callers need the returned length. If CR LF were still
// attached, a '=' before it would be read as an escape.
int decode_qp_line(const char *line, char *out, int size) {
  if (!out || !line) return 0;
  int w = 0;
  int soft = 0;
  const char *p = line;
  while (*p && w < size - 5) {
    if (*p == '=') {
      if (p[1] && p[2]) {
        out[w++] = (char)decode_hexbyte(p + 1);
        p += 3;
      } else {
        soft = 1;
        p++;
      }
    } else {
      out[w++] = *p++;
    }
  }
  if (!soft && w + 2 <= size) {
    out[w++] = '\r';
    out[w++] = '\n';
  }
  return w;
}

int decode_hex_pair(const char *text) {
  if (!text || !text[0]) return 0;
  if (!text[1]) return hexv(text[0]) * 16;
  return hexv(text[0]) * 16 + hexv(text[1]);
}

int decode_hexval(int c) { return hexv(c); }

int decode_hexbyte(const char *text) {
  if (!text || !text[0]) return 0;
  return (hexv(text[0]) * 16 + hexv(text[1])) % 256;
}

// ---- yEnc ----

int decode_yenc(const char *text, int n, char *out, int size) {
  if (!text || !out || n <= 0) return 0;
  // The output is binary and gets no zero byte; the returned count is its length.
  const int limit = size - 5;
  const unsigned char *p = (const unsigned char *)text;
  const unsigned char *end = p + n;
  unsigned char *o = (unsigned char *)out;
  int w = 0;
  bool line_start = true;
  while (p < end && w < limit) {
    if (line_start) {
      line_start = false;
      // Control lines are looked for only at the start of the input or after a line break;
      // elsewhere a '=' is an escape. The line is dropped up to its LF, and without one the rest
      // of the input is dropped too.
      if (*p == '=' && (starts(p, end, "=ybegin") || starts(p, end, "=ypart") ||
                        starts(p, end, "=yend"))) {
        const void *lf = memchr(p, '\n', (size_t)(end - p));
        if (!lf) break;
        p = (const unsigned char *)lf + 1;
        line_start = true;
        continue;
      }
    }
#if defined(__SSE2__)
    // Sixteen plain bytes at a time; the store may run ahead of a special byte, which the
    // scalar step below then overwrites.
    {
      const __m128i eq = _mm_set1_epi8('='), cr = _mm_set1_epi8('\r');
      const __m128i lf = _mm_set1_epi8('\n'), off = _mm_set1_epi8(42);
      // Both sides need 16 bytes of room: the load may not pass the end of the input, and the
      // store writes all 16 even when fewer of them count.
      while (end - p >= 16 && limit - w >= 16) {
        __m128i v = _mm_loadu_si128((const __m128i *)p);
        __m128i sp = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, eq), _mm_cmpeq_epi8(v, cr)),
                                  _mm_cmpeq_epi8(v, lf));
        _mm_storeu_si128((__m128i *)(o + w), _mm_sub_epi8(v, off));
        unsigned mask = (unsigned)_mm_movemask_epi8(sp);
        if (mask == 0) {
          p += 16;
          w += 16;
          continue;
        }
        // The lowest set bit is the first special byte: with mask 0x28, k is 3, so three decoded
        // bytes are kept and the scalar step starts at the fourth.
        int k = __builtin_ctz(mask);
        p += k;
        w += k;
        break;
      }
      // The vector loop can use up the input exactly, and the next read would then lie past its
      // end.
      if (p >= end || w >= limit) break;
    }
#endif
    unsigned char c = *p++;
    if (c == '\n' || c == '\r') {
      line_start = true;
      continue;
    }
    if (c == '=') {
      if (p >= end) break;  // a lone '=' at the very end escapes nothing
      // An escape takes off 64 and then the usual 42, modulo 256: '=' and '@' give 64 - 64 - 42,
      // which is byte 214.
      c = (unsigned char)(*p++ - 64);
    }
    o[w++] = (unsigned char)(c - 42);
  }
  return w;
}

// ---- RFC 2047 ----

char *decode_q_word(const char *text, char *out, int size) {
  if (!out) return out;
  if (size < 1) return out;
  int w = 0;
  const char *p = text ? text : "";
  const char *end = strchr(p, '?');
  if (!end) end = p + strlen(p);
  while (p < end && w < size - 4) {
    if (*p == '_') {
      out[w++] = ' ';
      p++;
    } else if (*p == '=' && end - p >= 3) {
      out[w++] = (char)decode_hexbyte(p + 1);
      p += 3;
    } else {
      out[w++] = *p++;
    }
  }
  out[w] = 0;
  return out;
}

namespace {

// What C1 bytes mean in Windows-1252, which mail programs send labelled as ISO-8859-1 (0: unused).
constexpr unsigned short k_cp1252_c1[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Three bytes are the longest form, which covers code points up to 0xFFFF and so the whole table
// above. 0xE9 becomes C3 A9 and 0x20AC becomes E2 82 AC.
void put_utf8(std::string &out, unsigned c) {
  if (c < 0x80) {
    out += (char)c;
  } else if (c < 0x800) {
    out += (char)(0xC0 | c >> 6);
    out += (char)(0x80 | (c & 0x3F));
  } else {
    out += (char)(0xE0 | c >> 12);
    out += (char)(0x80 | (c >> 6 & 0x3F));
    out += (char)(0x80 | (c & 0x3F));
  }
}

bool charset_is(std::string_view charset, std::initializer_list<const char *> names) {
  for (const char *n : names)
    if (charset.size() == strlen(n) && strncasecmp(charset.data(), n, charset.size()) == 0) return true;
  return false;
}

// The bytes of one word in its charset, appended as UTF-8. Bytes the charset does not define, and
// all bytes of a charset this system cannot convert, are appended as they are.
void append_utf8(std::string &out, std::string_view charset, const std::string &bytes) {
  bool ascii = true;
  for (char c : bytes) ascii = ascii && (unsigned char)c < 0x80;
  if (ascii || charset_is(charset, {"utf-8", "utf8", "us-ascii", "ascii"})) {
    out += bytes;
    return;
  }
  if (charset_is(charset, {"iso-8859-1", "iso8859-1", "latin1", "l1", "windows-1252", "cp1252"})) {
    for (char ch : bytes) {
      unsigned c = (unsigned char)ch;
      if (c >= 0x80 && c < 0xA0 && k_cp1252_c1[c - 0x80]) c = k_cp1252_c1[c - 0x80];
      put_utf8(out, c);
    }
    return;
  }
  // The name goes to the converter only when it is a plain charset name: no suffixes, no paths.
  char name[41];
  if (charset.empty() || charset.size() >= sizeof name) {
    out += bytes;
    return;
  }
  for (size_t i = 0; i < charset.size(); i++) {
    unsigned char c = (unsigned char)charset[i];
    if (!isalnum(c) && c != '-' && c != '_' && c != '.' && c != ':') {
      out += bytes;
      return;
    }
    name[i] = (char)c;
  }
  name[charset.size()] = 0;
  iconv_t cd = iconv_open("UTF-8", name);
  if (cd == (iconv_t)-1) {
    out += bytes;
    return;
  }
  std::string in(bytes);
  char *ip = in.data();
  size_t il = in.size();
  char buf[512];
  while (il > 0) {
    char *op = buf;
    size_t ol = sizeof buf;
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    // Kept before the result is looked at: after an error the buffer still holds what was
    // converted up to that point.
    out.append(buf, (size_t)(op - buf));
    // E2BIG only means that buf is full, and the next round goes on with an empty one. Any other
    // error leaves ip at the byte that stopped it; taking that byte over unchanged guarantees
    // progress, also for a character cut off at the end.
    if (r == (size_t)-1 && errno != E2BIG) {
      out += *ip++;  // a byte the charset does not define
      il--;
    }
  }
  iconv_close(cd);
}

// One encoded word: "=?" charset ["*" language] "?" letter "?" text "?=".
struct word {
  std::string_view charset;
  char letter;
  const char *text;
  int text_len;
  const char *end;  // just after "?="
};

// A complete word at s ("=?"); encoded text holds no blank and no '?'.
bool word_at(const char *s, word *w) {
  // Each look-ahead tests the nearer character first, so a text that ends early is not read past
  // its zero byte. The fields of w point into s, which must stay unchanged while w is in use.
  const char *q1 = s + 2;
  while (*q1 && *q1 != '?' && !isspace((unsigned char)*q1)) q1++;
  if (*q1 != '?' || q1 == s + 2 || !q1[1] || q1[2] != '?') return false;
  const char *t = q1 + 3, *e = t;
  while (*e && *e != '?' && !isspace((unsigned char)*e)) e++;
  if (e[0] != '?' || e[1] != '=') return false;
  w->charset = std::string_view(s + 2, (size_t)(q1 - s - 2));
  w->charset = w->charset.substr(0, w->charset.find('*'));
  w->letter = q1[1];
  w->text = t;
  w->text_len = (int)(e - t);
  w->end = e + 2;
  return true;
}

// The word's bytes; false when its letter is unknown or its text is not of its encoding.
bool word_bytes(const word &w, std::string *bytes) {
  bytes->clear();
  if (w.letter == 'Q' || w.letter == 'q') {
    for (int i = 0; i < w.text_len; i++) {
      char c = w.text[i];
      if (c == '_') {
        *bytes += ' ';
      } else if (c == '=') {
        // Stricter than decode_q_word: one broken escape makes the whole word invalid, and the
        // header then keeps it undecoded.
        if (i + 2 >= w.text_len || !isxdigit((unsigned char)w.text[i + 1]) || !isxdigit((unsigned char)w.text[i + 2]))
          return false;
        *bytes += (char)decode_hexbyte(w.text + i + 1);
        i += 2;
      } else {
        *bytes += c;
      }
    }
    return true;
  }
  if (w.letter != 'B' && w.letter != 'b') return false;
  // Some senders leave the padding off.
  std::string enc(w.text, (size_t)w.text_len);
  // A single character over a full group holds six bits and no byte, so padding cannot complete
  // it; "TWE" becomes "TWE=" and gives two bytes.
  if (enc.size() % 4 == 1) return false;
  while (enc.size() % 4) enc += '=';
  bytes->resize(enc.size() / 4 * 3 + 1);
  int n = decode_base64_strict(enc.c_str(), (unsigned char *)bytes->data(), (int)bytes->size());
  if (n < 0) return false;
  bytes->resize((size_t)n);
  return true;
}

// Decodes the word at s into out as UTF-8; false (out untouched) when s starts no valid word.
bool word_decode(const char *s, word *w, std::string &out) {
  std::string bytes;
  if (!word_at(s, w) || !word_bytes(*w, &bytes)) return false;
  append_utf8(out, w->charset, bytes);
  return true;
}

// Copies text into out (size bytes) without cutting a UTF-8 character.
void copy_whole_chars(const std::string &text, char *out, int size) {
  size_t n = std::min(text.size(), (size_t)size - 1);
  // text[n] is the first byte left out. While it is a continuation byte the cut lies inside a
  // character and moves back: the five bytes of "abcé" with size 5 give n = 4, then 3, so "abc" is
  // kept.
  if (n < text.size())
    while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
  memcpy(out, text.data(), n);
  out[n] = 0;
}

}  // namespace

// The result is built in a string of its own and copied over text at the end, because p, s and w
// point into text while it is read. size is the room in the buffer, not the length of the text.
// "=?utf-8?Q?a?= =?utf-8?Q?b?=" becomes "ab", while a blank between a word and plain text stays.
char *decode_header_words(char *text, int size) {
  if (!text || size < 1) return text;
  std::string before;
  if (g_debug) {
    g_debug("decode [%s]", text);
    before = text;
  }
  std::string out;
  const char *p = text;
  bool after_word = false;
  for (;;) {
    const char *s = strstr(p, "=?");
    if (!s) {
      out += p;
      break;
    }
    std::string_view gap(p, (size_t)(s - p));
    size_t kept = out.size();
    // Blanks between two encoded words belong to neither.
    bool blank = after_word && gap.find_first_not_of(" \t\r\n") == std::string_view::npos;
    // The gap has to go in before the word is tried, since word_decode appends straight to out.
    if (!blank) out += gap;
    word w{};
    if (word_decode(s, &w, out)) {
      if (g_debug) g_debug("type char=%c", w.letter);
      p = w.end;
      after_word = true;
      continue;
    }
    // Not a word: kept as it stands, and the search goes on behind its "=?".
    if (blank) {
      out.resize(kept);
      out += gap;
    }
    out += "=?";
    // Going on behind the "=?" guarantees progress and still finds a word that starts later inside
    // the refused text.
    p = s + 2;
    after_word = false;
  }
  copy_whole_chars(out, text, size);
  if (g_debug) g_debug("decode [%s]->[%s]", before.c_str(), text);
  return text;
}

// Decodes only a word that starts the text and adds what follows as it stands. When nothing is
// decoded the result is text itself and out is not touched, so callers have to use the returned
// pointer.
const char *decode_header_word(const char *text, char *out, int size) {
  if (!text || !out || size < 1) return text;
  if (strncmp(text, "=?", 2) != 0) return text;
  word w{};
  if (!word_at(text, &w)) return text;
  if (g_debug) g_debug("text1=[%.*s]", w.text_len, w.text);
  std::string decoded;
  if (!word_decode(text, &w, decoded)) return text;
  if (g_debug) g_debug("texta=[%s]", decoded.c_str());
  if (g_debug) g_debug("textb=[%s]", w.end);
  copy_whole_chars(decoded + w.end, out, size);
  if (g_debug) g_debug("decoded_text=[%s]", out);
  return out;
}

int mime_header_encode(const char *text, int whole, char *out, int size) {
  if (!out || size < 1) return -1;
  std::string t = text ? text : "";
  size_t first = std::string::npos, last = 0;
  for (size_t i = 0; i < t.size(); i++)
    if ((unsigned char)t[i] >= 0x80) {
      if (first == std::string::npos) first = i;
      last = i;
    }
  std::string enc;
  if (first == std::string::npos) {
    enc = t;
  } else {
    // Whole blank-separated words: from the word of the first such byte to the end of the last.
    size_t from = whole ? 0 : t.find_last_of(" \t", first);
    // With whole at 0, "Re: café au lait" gives from = 4 and to = 9, the blank behind "café", and
    // becomes "Re: =?UTF-8?B?Y2Fmw6k=?= au lait".
    from = whole || from == std::string::npos ? 0 : from + 1;
    size_t to = whole ? t.size() : t.find_first_of(" \t", last);
    if (to == std::string::npos) to = t.size();
    enc = t.substr(0, from);
    // 45 bytes make 60 characters: with "=?UTF-8?B?" and "?=" a word stays within 75.
    size_t at = from;
    while (at < to) {
      size_t n = std::min((size_t)45, to - at);
      // A cut inside a character moves back to its start, so that each word decodes to complete
      // characters; n > 1 makes sure that at still advances.
      if (at + n < to)
        while (n > 1 && ((unsigned char)t[at + n] & 0xC0) == 0x80) n--;
      char b64[64];
      int len = decode_base64_put((const unsigned char *)t.data() + at, (int)n, b64);
      // decode_header_words drops the blank between two encoded words, so a split text comes back
      // without it.
      if (at > from) enc += ' ';
      enc.append("=?UTF-8?B?").append(b64, (size_t)len).append("?=");
      at += n;
    }
    enc += t.substr(to);
  }
  // The zero byte needs a place as well; on -1 nothing has been written to out.
  if ((int)enc.size() >= size) return -1;
  memcpy(out, enc.c_str(), enc.size() + 1);
  return (int)enc.size();
}

// NULL turns the messages off, since g_debug is tested before each call. The return value is the
// hook just set, not the one before it.
log_hook_fn decode_set_debug(log_hook_fn fn) {
  g_debug = fn;
  return fn;
}
