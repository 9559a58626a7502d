// Hash values are stored in file names and bucket choices: they are pinned here.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>

#include "runtime/lib_hash.h"

namespace {

// Straightforward restatements of the rules, used to cross-check on random input.
int ref_hash_str(const std::string &s, int n) {
  // Masking after each byte keeps the sum below 2^32, and because it stays unsigned the final
  // remainder lies in 0..n-1 for a positive n.
  uint64_t h = 0;
  for (size_t i = 0; i < s.size(); i++) {
    // Bytes count as signed: 0xE9 is -23, which wraps to 4294967273, and modulo 1000 that is the
    // 273 pinned below.
    int64_t b = static_cast<signed char>(s[i]);
    // A product instead of a shift, because b may be negative and shifting a negative value left
    // was undefined before C++20. The weights 1, 256, 65536 and 2^24 repeat every four bytes, so a
    // fifth byte is added at weight 1 again.
    int64_t w = b * (int64_t{1} << (8 * (i % 4)));
    h = (h + static_cast<uint64_t>(w)) & 0xFFFFFFFFu;
  }
  return static_cast<int>(h % static_cast<uint64_t>(n));
}

int ref_hash_shift(const std::string &s, int n) {
  int64_t h = 0;
  for (char c : s) {
    h = h * 8 + static_cast<signed char>(c);
    // Wrapping to signed 32 bits at each step keeps h * 8 far inside 64 bits, however long the
    // text is.
    h = static_cast<int32_t>(static_cast<uint32_t>(h & 0xFFFFFFFF));
  }
  // Taking the remainder first keeps the result below n, and in 64 bits even -2^31 has a positive
  // counterpart.
  return static_cast<int>(llabs(h % n));
}

TEST(LibHashStr, KnownValues) {
  struct Case {
    const char *text;
    int n;
    int want;
  } cases[] = {
      {"abc", 1000, 249},
      {"abc", 5000, 3249},
      {"\xE9", 1000, 273},
      {"", 1000, 0},
      {"", 1, 0},
      {"a", 1, 0},
      {"abcd", 1000, (97 + 98 * 256 + 99 * 65536 + 100 * 16777216) % 1000},
      {"abcde", 7, static_cast<int>((97u + 98u * 256 + 99u * 65536 + 100u * 16777216 + 101u) % 7)},
  };
  for (const auto &c : cases) EXPECT_EQ(lib_hash_str(c.text, c.n), c.want) << c.text << " " << c.n;
}

TEST(LibHashStr, SignExtendedBytesWrapModulo2To32) {
  // 0xFF in the top byte position: -1 * 2^24 wraps.
  EXPECT_EQ(lib_hash_str("\x01\x01\x01\xFF", 1000), 873);  // 0x010101 - 2^24, mod 2^32
  // Four bytes of -1 sum to -16843009, which wraps to 4278124287, so the expected value is 287.
  EXPECT_EQ(lib_hash_str("\xFF\xFF\xFF\xFF", 1000), ref_hash_str("\xFF\xFF\xFF\xFF", 1000));
  // A single 0xFF byte is -1, i.e. 0xFFFFFFFF.
  EXPECT_EQ(lib_hash_str("\xFF", 1000), static_cast<int>(0xFFFFFFFFu % 1000u));
  EXPECT_EQ(lib_hash_str("\xFF", 5000), static_cast<int>(0xFFFFFFFFu % 5000u));
}

TEST(LibHashStr, MatchesReferenceOnRandomTexts) {
  std::mt19937 gen(1234);
  for (int round = 0; round < 2000; round++) {
    std::string s(gen() % 40, 'x');
    // Zero is left out because the library reads up to the terminator while the reference walks
    // s.size() bytes; an embedded NUL would make them hash different texts.
    for (auto &c : s) c = static_cast<char>(1 + gen() % 255);
    int n = 1 + static_cast<int>(gen() % 100000);
    ASSERT_EQ(lib_hash_str(s.c_str(), n), ref_hash_str(s, n)) << round;
    int r = lib_hash_str(s.c_str(), n);
    ASSERT_GE(r, 0);
    ASSERT_LT(r, n);
  }
}

TEST(LibHashShift, KnownValuesAndReference) {
  EXPECT_EQ(lib_hash_shift("", 100), 0);
  EXPECT_EQ(lib_hash_shift("a", 100), 97);
  EXPECT_EQ(lib_hash_shift("ab", 1000), (97 * 8 + 98) % 1000);
  EXPECT_EQ(lib_hash_shift("\xFF", 100), 1);  // h = -1, |-1 % 100| = 1
  std::mt19937 gen(99);
  for (int round = 0; round < 2000; round++) {
    std::string s(gen() % 60, 'x');
    for (auto &c : s) c = static_cast<char>(1 + gen() % 255);
    int n = 1 + static_cast<int>(gen() % 1000);
    ASSERT_EQ(lib_hash_shift(s.c_str(), n), ref_hash_shift(s, n)) << round;
  }
}

int32_t ref_hash_int_raw(int32_t value) {
  int64_t v = value;
  // Keeps the low 32 bits and reads them as signed. A product such as v * 4096 fits easily in 64
  // bits, so no step overflows before it is wrapped.
  auto wrap = [](int64_t x) { return static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(x & 0xFFFFFFFF))); };
  v = wrap(v + wrap(v * 4096));
  v = wrap(v ^ (v >> 22));
  v = wrap(v + wrap(v * 16));
  v = wrap(v ^ (v >> 9));
  v = wrap(v + wrap(v * 1024));
  v = wrap(v ^ (v >> 2));
  v = wrap(v + wrap(v * 128));
  // The shift must carry the sign: for value 1 the sum is 0xAF28893F here, the shift gives
  // 0xFFFAF288, and the result is 0x50D27BB7.
  v = wrap(v ^ (v >> 12));
  return static_cast<int32_t>(v);
}

TEST(LibHashInt, MatchesReference) {
  for (int value : {0, 1, -1, 2, 12345, -12345, 2147483647, -2147483647 - 1, 65536, 1 << 30}) {
    for (int n : {1, 7, 1000, 2147483647}) {
      int32_t raw = ref_hash_int_raw(value);
      int want = static_cast<int>(llabs(static_cast<long long>(raw) % n));
      EXPECT_EQ(lib_hash_int(value, n), want) << value << " " << n;
    }
  }
  EXPECT_EQ(lib_hash_int(0, 1000), 0);
  // A value pinned by hand: 1 -> 4097 -> 4097 -> 69649 -> 69649^136=69785 ... computed by the rule.
  EXPECT_EQ(lib_hash_int(1, 1000000007), static_cast<int>(llabs(static_cast<long long>(ref_hash_int_raw(1)) % 1000000007)));
}

// The weights are those of lib_hash_str, but letters are folded first and bytes are unsigned: 0xE9
// modulo 1000 is 233 here and 273 there.
TEST(LibHashNocase, FoldedLittleEndianWords) {
  EXPECT_EQ(lib_hash_nocase("ABC", 10000, 3), (97 + 98 * 256 + 99 * 65536) % 10000);
  EXPECT_EQ(lib_hash_nocase("abc", 10000, 3), lib_hash_nocase("AbC", 10000, 3));
  // Only count bytes are read; no terminator is needed.
  const char bytes[4] = {'x', 'Y', 'z', 'W'};
  EXPECT_EQ(lib_hash_nocase(bytes, 10000, 3), lib_hash_nocase("xyz", 10000, 3));
  // High bytes are unsigned here.
  EXPECT_EQ(lib_hash_nocase("\xE9", 1000, 1), 0xE9 % 1000);
  EXPECT_EQ(lib_hash_nocase("", 10, 0), 0);
}

}  // namespace
