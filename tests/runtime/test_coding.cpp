// Stored numbers: their bytes on disk, whatever the host's order, and signed values through them.
#include <gtest/gtest.h>

#include <string.h>

#include "runtime/coding.h"

namespace {

TEST(Coding, BytesAreLittleEndianOnEveryHost) {
  unsigned char b[8];
  coding_put16(b, 0x1234);
  EXPECT_EQ(0, memcmp(b, "\x34\x12", 2));
  coding_put32(b, 0x12345678u);
  EXPECT_EQ(0, memcmp(b, "\x78\x56\x34\x12", 4));
  coding_put64(b, 0x0102030405060708ull);
  EXPECT_EQ(0, memcmp(b, "\x08\x07\x06\x05\x04\x03\x02\x01", 8));

  const unsigned char in[8] = {0xF0, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(0xDEF0u, coding_get16(in));
  EXPECT_EQ(0x9ABCDEF0u, coding_get32(in));
  EXPECT_EQ(0x123456789ABCDEF0ull, coding_get64(in));
}

TEST(Coding, SignedValuesComeBackWhole) {
  unsigned char b[8];
  for (int32_t v : {0, 1, -1, 2147483647, -2147483647 - 1, -300}) {
    coding_put32(b, (uint32_t)v);
    EXPECT_EQ(v, (int32_t)coding_get32(b)) << v;
  }
  // The two-byte name lengths of the part index are read back signed.
  for (int v : {0, 255, 256, 32767, -1, -32768}) {
    coding_put16(b, (uint16_t)v);
    EXPECT_EQ(v, (int16_t)coding_get16(b)) << v;
  }
  coding_put64(b, (uint64_t)-5LL);
  EXPECT_EQ(-5LL, (long long)coding_get64(b));
}

}  // namespace
