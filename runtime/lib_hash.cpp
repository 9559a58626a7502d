// Text and number hashes. The arithmetic is 32-bit with wrap-around on purpose: stored file names
// and buckets depend on these exact values.
#include "runtime/lib_hash.h"

#include <stdint.h>
#include <stdlib.h>

#include "runtime/lib_text.h"

// Each hash here builds an unsigned 32-bit value, so that overflow wraps, and reduces it by n to a
// bucket; an n of zero or less gives 0, and so does a NULL text.
int lib_hash_str(const char *text, int n) {
  if (n <= 0) return 0;
  uint32_t h = 0;
  if (text) {
    // Little-endian 4-byte words of sign-extended bytes.
    for (unsigned i = 0; text[i]; i++) {
      int32_t b = static_cast<signed char>(text[i]);
      // The shift cycles through 0, 8, 16 and 24: "ab" gives 97 + 98 * 256 = 25185, which is
      // bucket 85 when n is 100.
      h += static_cast<uint32_t>(b) << (8 * (i & 3));
    }
  }
  return static_cast<int>(h % static_cast<uint32_t>(n));
}

int lib_hash_int(int value, int n) {
  if (n <= 0) return 0;
  uint32_t v = static_cast<uint32_t>(value);
  auto sar = [](uint32_t x, int s) { return static_cast<uint32_t>(static_cast<int32_t>(x) >> s); };
  v += v << 12;
  v ^= sar(v, 22);
  v += v << 4;
  v ^= sar(v, 9);
  v += v << 10;
  v ^= sar(v, 2);
  v += v << 7;
  v ^= sar(v, 12);
  // The signed remainder may be negative, so abs comes last; taken before the division it would
  // overflow for the lowest int.
  return abs(static_cast<int32_t>(v) % n);
}

// Each step multiplies by 8, so a character is shifted out of the 32 bits after 11 more: only the
// last 11 count.
int lib_hash_shift(const char *text, int n) {
  if (n <= 0) return 0;
  uint32_t h = 0;
  if (text)
    for (const char *p = text; *p; p++)
      h = h * 8 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
  return abs(static_cast<int32_t>(h) % n);
}

int lib_hash_nocase(const char *bytes, int n, int count) {
  if (n <= 0) return 0;
  uint32_t h = 0;
  if (bytes)
    for (int i = 0; i < count; i++)
      h += static_cast<uint32_t>(lib_fold_table[static_cast<unsigned char>(bytes[i])]) << (8 * (i & 3));
  return static_cast<int>(h % static_cast<uint32_t>(n));
}
