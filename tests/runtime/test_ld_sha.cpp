// SHA-1 vectors, strict base64 and salted password digests.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include "runtime/dmalloc.h"
#include "runtime/ld_sha.h"
#include "tests/support/zn_test.h"

namespace {

// The length is passed separately, so the data may contain zero bytes.
std::string hex_of(const std::string &data) {
  char out[SHA1_HEX_SIZE];
  sha1_block_hex((const unsigned char *)data.data(), (int)data.size(), out);
  return out;
}

struct vector_case {
  std::string input;
  const char *hex;
};

// The empty text is padding alone. The 56-character text needs a second block, since 56 bytes, the
// marker byte and the 8-byte length make 65. A million bytes fill exactly 15625 blocks, so the
// padding gets a block to itself.
const vector_case k_vectors[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

}  // namespace

TEST(Sha1, StandardVectors) {
  for (const vector_case &v : k_vectors) EXPECT_EQ(hex_of(v.input), v.hex) << v.input.size();
}

TEST(Sha1, PiecesOfAnySizeGiveTheSameDigest) {
  std::string data;
  for (int i = 0; i < 1000; i++) data.push_back((char)(i * 7 + 3));
  std::string whole = hex_of(data);
  // The sizes lie around the two edges of SHA-1: 56, where the length no longer fits into the
  // block, and 64, the block itself. A step of 999 leaves a last piece of one byte.
  for (unsigned step : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 127u, 999u}) {
    // A new context for each step size, as sha1_hex finishes the one it is given.
    sha1_ctx ctx;
    sha1_init(&ctx);
    for (size_t at = 0; at < data.size(); at += step) {
      unsigned n = (unsigned)std::min<size_t>(step, data.size() - at);
      sha1_update(&ctx, (const unsigned char *)data.data() + at, n);
    }
    char out[SHA1_HEX_SIZE];
    EXPECT_EQ(std::string(sha1_hex(&ctx, out)), whole) << "step " << step;
  }
}

TEST(Sha1, RawDigestAndFinalWithoutOutput) {
  unsigned char raw[SHA1_DIGEST_SIZE];
  EXPECT_EQ(sha_raw_digest((const unsigned char *)"abc", 3, raw), 1);
  EXPECT_EQ(raw[0], 0xa9);
  EXPECT_EQ(raw[19], 0x9d);
  sha1_ctx ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, (const unsigned char *)"abc", 3);
  sha1_final(nullptr, &ctx);  // must not write anywhere
}

TEST(Sha1, HexWithoutBufferGivesATrackedBlock) {
  // With no buffer given, the text is in allocated memory that the caller owns and must release
  // with DFREE.
  char *text = sha1_block_hex((const unsigned char *)"abc", 3, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "a9993e364706816aba3e25717850c26c9cd0d89d");
  DFREE(text);
}

TEST(Sha1, FileDigestMatchesBlockDigest) {
  zn_test::TempDir dir;
  std::string data;
  // The pattern repeats after 251 bytes, which does not line up with 64-byte blocks, so blocks
  // read in the wrong order would change the digest.
  for (int i = 0; i < 5000; i++) data.push_back((char)(i % 251));
  ASSERT_TRUE(zn_test::write_file(dir.file("blob.bin"), data));
  char out[SHA1_HEX_SIZE];
  ASSERT_NE(sha1_file(dir.file("blob.bin").c_str(), out), nullptr);
  EXPECT_EQ(std::string(out), hex_of(data));
  ASSERT_TRUE(zn_test::write_file(dir.file("empty"), ""));
  ASSERT_NE(sha1_file(dir.file("empty").c_str(), out), nullptr);
  EXPECT_STREQ(out, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // Failure is reported by null, unlike the empty file above, which has a valid digest.
  EXPECT_EQ(sha1_file(dir.file("missing").c_str(), out), nullptr);
  EXPECT_EQ(sha1_file(dir.path().c_str(), out), nullptr);  // a folder cannot be read
}

TEST(ShaBase64, EncodesWithPaddingAndChecksRoom) {
  struct {
    const char *in;
    const char *out;
  } cases[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"abcd", "YWJjZA=="}};
  for (auto &c : cases) {
    char out[20];
    EXPECT_EQ(b64_encode((const unsigned char *)c.in, (int)strlen(c.in), out, sizeof out),
              (int)strlen(c.out));
    EXPECT_STREQ(out, c.out);
  }
  unsigned char twenty[20];
  memset(twenty, 0xAB, sizeof twenty);
  char out[40];
  // Twenty bytes make seven groups of four, 28 characters, so 29 with the terminator is the
  // smallest size that works.
  EXPECT_EQ(b64_encode(twenty, 20, out, 29), 28);
  // Each size fails at a different point: 23 cannot hold the six full groups (24 characters), 27
  // cannot hold the padded last group, and 28 has no room for the terminator.
  struct {
    int size;
    const char *error;
  } short_cases[] = {{28, "Datalength too long 3"}, {27, "Datalength too long 2"},
                     {23, "Datalength too long 1"}};
  for (auto &c : short_cases) {
    EXPECT_EQ(b64_encode(twenty, 20, out, c.size), -1) << c.size;
    EXPECT_NE(strstr(sha_error_text(), c.error), nullptr) << sha_error_text();
  }
}

// Blanks, tabs and line ends are skipped, even between padding signs, but padding must be complete
// and nothing may follow it. Unused bits must be zero: in "QR==" the R is 17, binary 010001, and
// its low four bits are not, while the Q in "QQ==" is 16, 010000. So each byte string has one
// accepted spelling apart from white space.
TEST(ShaBase64, StrictDecoding) {
  struct {
    const char *text;
    int result;
    const char *bytes;
  } cases[] = {
      {"QQ==", 1, "A"},       {"QQ=", -1, ""},      {"QR==", -1, ""},   {"QUJD", 3, "ABC"},
      {"QUI", -1, ""},        {"QUI=", 2, "AB"},    {"QUJ=", -1, ""},   {"Q===", -1, ""},
      {"====", -1, ""},       {"QU JD\n", 3, "ABC"}, {"QQ= =", 1, "A"}, {"QQ==  \r\n", 1, "A"},
      {"QQ==x", -1, ""},      {"QQ==QQ==", -1, ""}, {"*QUJD", -1, ""},  {"", 0, ""},
      {"QUJDRA==", 4, "ABCD"}, {"QUJD\tRA==", 4, "ABCD"},
  };
  for (auto &c : cases) {
    unsigned char out[16] = {};
    EXPECT_EQ(b64_decode(c.text, out, sizeof out), c.result) << c.text;
    if (c.result > 0) {
      EXPECT_EQ(memcmp(out, c.bytes, (size_t)c.result), 0) << c.text;
    }
    // Without an output buffer the text is still checked in full, and the same count or -1 comes
    // back.
    EXPECT_EQ(b64_decode(c.text, nullptr, 0), c.result) << "count only: " << c.text;
  }
  unsigned char small[2];
  // Three bytes do not fit into two; decoding fails rather than returning a part.
  EXPECT_EQ(b64_decode("QUJD", small, sizeof small), -1);
  EXPECT_EQ(b64_decode(nullptr, small, sizeof small), -1);
}

TEST(ShaBase64, RoundTripsEveryLength) {
  unsigned char data[64];
  for (int i = 0; i < 64; i++) data[i] = (unsigned char)(i * 37 + 11);
  // Lengths 0 to 64 go through each padding form many times. The longest text is 88 characters,
  // which fits into 100.
  for (int len = 0; len <= 64; len++) {
    char text[100];
    ASSERT_GE(b64_encode(data, len, text, sizeof text), 0);
    unsigned char back[64];
    ASSERT_EQ(b64_decode(text, back, sizeof back), len) << text;
    EXPECT_EQ(memcmp(back, data, (size_t)len), 0);
  }
}

TEST(PasswordDigest, PlainDigestIsBase64OfSha1) {
  char out[40];
  ASSERT_EQ(sha_password_digest("secret", out, sizeof out), 1);
  EXPECT_STREQ(out, "5en6G6MezRroT3XKqkdPOmY/BfQ=");
  EXPECT_NE(strstr(sha_error_text(), "Digest is:"), nullptr);
  // The diagnostic text may show the digest but must not contain the password.
  EXPECT_EQ(strstr(sha_error_text(), "secret"), nullptr);
  char small[10];
  // A short buffer is not an error here: nine characters and the terminator are written and 1 is
  // still returned.
  ASSERT_EQ(sha_password_digest("secret", small, sizeof small), 1);
  EXPECT_STREQ(small, "5en6G6Mez");
}

TEST(SaltedDigest, MadeValuesAreThirtyTwoCharactersAndVerify) {
  for (const char *pw : {"", "a", "hunter2", "pass word with blanks", "\xc3\xa9t\xc3\xa9"}) {
    char a[64], b[64];
    ASSERT_EQ(ssha_make(pw, a, sizeof a), 1);
    ASSERT_EQ(ssha_make(pw, b, sizeof b), 1);
    // A 20-byte digest and a 4-byte salt make 24 bytes, which is 32 characters without padding.
    EXPECT_EQ(strlen(a), (size_t)SSHA_TEXT_LEN);
    EXPECT_STRNE(a, b) << "a fresh salt each time";
    char again[64];
    // Given a stored value, ssha_digest takes the salt from it instead of making a new one, so the
    // same password gives the same text. Checking a password rests on this.
    ASSERT_EQ(ssha_digest(pw, again, sizeof again, a), 1);
    EXPECT_STREQ(again, a);
    EXPECT_EQ(ssha_check(pw, a), 1);
    // The scheme prefix is optional and accepted in either case.
    EXPECT_EQ(ssha_check(pw, (std::string("{ssha}") + a).c_str()), 1);
    EXPECT_EQ(ssha_check(pw, (std::string("{SSHA}") + a).c_str()), 1);
    EXPECT_EQ(ssha_check((std::string(pw) + "x").c_str(), a), 0);
  }
}

TEST(SaltedDigest, TamperedValuesAreRefused) {
  char good[64];
  ASSERT_EQ(ssha_make("open sesame", good, sizeof good), 1);
  ASSERT_EQ(ssha_check("open sesame", good), 1);
  // Every single changed character, in the digest part and in the salt part, breaks the match.
  for (int i = 0; i < SSHA_TEXT_LEN; i++) {
    std::string bad = good;
    // Picks a character that differs from the one there. As 24 bytes fill 32 characters with no
    // spare bits, each such change alters a stored byte.
    bad[(size_t)i] = bad[(size_t)i] == 'A' ? 'B' : 'A';
    EXPECT_EQ(ssha_check("open sesame", bad.c_str()), 0) << i;
  }
  // The decoded value must be exactly 24 bytes, so valid base64 of another length is refused just
  // like text that does not decode.
  struct {
    const char *stored;
    const char *why;
  } refused[] = {
      {"", "empty"},
      {"QUJD", "3 bytes"},
      {"QUJDREVGR0hJSktMTU5PUFFSU1RVVlc=", "23 bytes"},
      {"not base64 at all!", "not base64"},
      {"QQ=", "bad padding"},
  };
  for (auto &r : refused) {
    // Filled beforehand to show that a refusal empties the output, leaving no old value to be
    // mistaken for a digest.
    char out[64] = "unchanged";
    EXPECT_EQ(ssha_digest("open sesame", out, sizeof out, r.stored), 0) << r.why;
    EXPECT_STREQ(out, "") << r.why;
    EXPECT_NE(strstr(sha_error_text(), "Stored value is not a salted digest"), nullptr) << r.why;
    EXPECT_EQ(ssha_check("open sesame", r.stored), 0) << r.why;
  }
  EXPECT_EQ(ssha_check("open sesame", nullptr), 0);
  EXPECT_EQ(ssha_check("open sesame", (std::string(good) + "A").c_str()), 0);
}

// The call returns 1 even though the last of the 32 characters is lost, so a caller that stores
// the value needs at least SSHA_TEXT_LEN + 1 bytes.
TEST(SaltedDigest, ShortOutputCutsTheValue) {
  char good[64];
  ASSERT_EQ(ssha_make("pw", good, sizeof good), 1);
  char cut[32];
  ASSERT_EQ(ssha_digest("pw", cut, sizeof cut, good), 1);
  EXPECT_EQ(strlen(cut), 31u);
  EXPECT_NE(std::string(cut), std::string(good));
  EXPECT_EQ(std::string(good).compare(0, 31, cut), 0);
}

TEST(SaltedDigest, KnownValueAndSelfTest) {
  // base64(SHA-1("kiwi" + salt) + salt) with the salt 7a 4e 91 03.
  char out[64];
  // Values made and checked by the same code prove only that it agrees with itself. This fixed one
  // pins the format, so a change that would lock out stored passwords fails here.
  ASSERT_EQ(ssha_digest("kiwi", out, sizeof out, "YHU3GCx+K77mMKhGpXUZkBlc7R56TpED"), 1);
  EXPECT_STREQ(out, "YHU3GCx+K77mMKhGpXUZkBlc7R56TpED");
  EXPECT_EQ(ssha_selftest(), 1);
}

TEST(SaltedDigest, ErrorTextHoldsSaltAndDigestButNoPassword) {
  // A new thread starts with an empty text whatever earlier calls left behind in this one, so the
  // text is kept per thread.
  std::thread fresh([] { EXPECT_STREQ(sha_error_text(), ""); });
  fresh.join();
  char out[64];
  ASSERT_EQ(ssha_make("Tr0ub4dor&3", out, sizeof out), 1);
  std::string text = sha_error_text();
  EXPECT_NE(text.find("SSHA salt is:("), std::string::npos) << text;
  EXPECT_NE(text.find("SSHA Digest is:"), std::string::npos) << text;
  EXPECT_NE(text.find("error:(No Errors)"), std::string::npos) << text;
  EXPECT_EQ(text.find("Tr0ub4dor"), std::string::npos) << text;
}

TEST(SaltedDigest, LongPasswordsUseTheirFirst1023Characters) {
  std::string long_pw(1500, 'p');
  char made[64];
  ASSERT_EQ(ssha_make(long_pw.c_str(), made, sizeof made), 1);
  // Characters after the 1023rd are ignored, so 1500 and 1023 give the same digest, while 1022
  // does not.
  EXPECT_EQ(ssha_check(long_pw.substr(0, 1023).c_str(), made), 1);
  EXPECT_EQ(ssha_check(long_pw.substr(0, 1022).c_str(), made), 0);
}

TEST(SaltedDigest, ThreadsDigestAtOnce) {
  std::vector<std::thread> threads;
  // Atomic because eight threads add to it. Each has its own password, so a buffer shared between
  // them would show up as a failed check or a wrong error text.
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; t++)
    threads.emplace_back([t, &failures] {
      std::string pw = "user" + std::to_string(t);
      for (int i = 0; i < 200; i++) {
        char made[64];
        if (!ssha_make(pw.c_str(), made, sizeof made) || !ssha_check(pw.c_str(), made) ||
            strstr(sha_error_text(), "No Errors") == nullptr)
          failures++;
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}
