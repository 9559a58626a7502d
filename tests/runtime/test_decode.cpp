// Codecs: known vectors, round trips and malformed input.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/decode.h"
#include "tests/support/zn_test.h"

namespace {

// The encoder's third argument is the input length plus one. A buffer of 4/3 of the length plus 8
// leaves room for padding and the terminator: one input byte gets 9 bytes, and needs 4 characters
// and a NUL.
std::string b64(const std::string &data) {
  std::vector<char> out(data.size() * 4 / 3 + 8);
  int n = decode_base64_encode(data.c_str(), out.data(), (int)data.size() + 1);
  return std::string(out.data(), (size_t)n);
}

// A limit of 0 leaves the output unbounded, so the buffer is made longer than the text, which is
// longer than what it decodes to. The string is built from the count, which keeps decoded NUL
// bytes; a count of -1 gives an empty string.
std::string unb64(const std::string &text, int *count, int limit = 0) {
  std::vector<char> out(text.size() + 8, '\x7f');
  *count = decode_base64(text.c_str(), out.data(), limit);
  return std::string(out.data(), (size_t)(*count > 0 ? *count : 0));
}

// The sequence of mt19937 is fixed by the standard, so one seed gives the same bytes on each run
// and a failure can be repeated. The bytes may include NUL, so results have to be compared by
// length.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, 0);
  for (auto &c : s) c = (char)(gen() & 0xFF);
  return s;
}

// yEnc encoding as posters do it: escape NUL, LF, CR and '='; lines of 128 characters.
std::string yenc_encode(const std::string &data, const std::string &name) {
  std::string out = "=ybegin line=128 size=" + std::to_string(data.size()) + " name=" + name + "\r\n";
  int col = 0;
  for (unsigned char c : data) {
    // The sum wraps modulo 256: 0xD6 + 42 becomes 0, one of the four values that must be escaped.
    unsigned char e = (unsigned char)(c + 42);
    if (e == 0 || e == '\n' || e == '\r' || e == '=') {
      out += '=';
      // The escaped value is shifted by a further 64: a data byte 0x13 becomes 0x3D, which is '=',
      // and goes out as '=' followed by 0x7D.
      e = (unsigned char)(e + 64);
      // The escape sign takes a column of its own, but the pair is not split. A pair that starts
      // in column 127 makes a line of 129 characters.
      col++;
    }
    out += (char)e;
    if (++col >= 128) {
      out += "\r\n";
      col = 0;
    }
  }
  // The line break is written even when the loop has just ended a line, so empty data or a full
  // last line leaves a blank line before the trailer. The decoder has to pass over it.
  out += "\r\n=yend size=" + std::to_string(data.size()) + "\r\n";
  return out;
}

// Filled by debug_collect and shared by the whole test program, so a test has to clear it before
// it installs the hook.
std::vector<std::string> g_debug_lines;

// Has the printf-like signature that decode_set_debug takes. vsnprintf cuts a message at 499
// characters and still terminates it.
int debug_collect(const char *fmt, ...) {
  char buf[500];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_debug_lines.push_back(buf);
  return 1;
}

}  // namespace

TEST(Base64, KnownVectors) {
  struct {
    const char *text;
    const char *bytes;
    int count;
  } cases[] = {
      {"QUJD", "ABC", 3},     {"QUI=", "AB", 2},           {"QQ==", "A", 1},
      {"", "", 0},            {"Q", "", 0},                 {"YWJjZGVm", "abcdef", 6},
      {"Zm9vYmFy", "foobar", 6}, {"Zm9vYg==", "foob", 4}, {"Zm9vYmE=", "fooba", 5},
  };
  // The texts shorter than a full group are the edge cases here: an empty text and a single
  // character both give 0 bytes, not an error.
  for (auto &c : cases) {
    int n = -9;
    std::string got = unb64(c.text, &n);
    EXPECT_EQ(n, c.count) << c.text;
    EXPECT_EQ(got, std::string(c.bytes)) << c.text;
  }
}

TEST(Base64, CharacterOutsideAlphabetFailsAfterEarlierGroups) {
  char out[64];
  memset(out, 'x', sizeof out);
  EXPECT_EQ(decode_base64("QU JD", out, 0), -1);
  // White space and line breaks are outside the alphabet too; earlier groups stay in out.
  EXPECT_EQ(decode_base64("QUJD\r\nREVG", out, 0), -1);
  // These three bytes come from the call just above, which decoded "QUJD" before it met the CR.
  // The call before that failed inside its first group.
  EXPECT_EQ(std::string(out, 3), "ABC");
  EXPECT_EQ(decode_base64("QUJDRE*G", out, 0), -1);
  EXPECT_EQ(decode_base64("QUJDREV", out, 0), 5);  // a short last group still yields its bytes
}

TEST(Base64, TruncatedInput) {
  char out[64];
  struct {
    const char *text;
    int count;
    const char *bytes;
  } cases[] = {
      {"QUJDRA", 4, "ABCD"},   // two characters of a group give one byte
      {"QUJDREU", 5, "ABCDE"}, // three give two
      {"QUJDR", 3, "ABC"},     // one gives nothing
      {"QUJDRA=", 4, "ABCD"},  // padding cut short
      {"QQ=", 1, "A"},
  };
  for (auto &c : cases) {
    // With the buffer full of 'x', the string comparison below only holds if the decoder puts a
    // NUL directly after the last byte.
    memset(out, 'x', sizeof out);
    EXPECT_EQ(decode_base64(c.text, out, 0), c.count) << c.text;
    EXPECT_EQ(std::string(out), std::string(c.bytes)) << c.text;  // terminated after the bytes
  }
}

TEST(Base64, LimitStopsBeforeReachingIt) {
  char out[64];
  // The limit counts the terminator, and a group is written whole or not at all. Three bytes and a
  // NUL need 4, so a limit of 3 gives an empty string.
  EXPECT_EQ(decode_base64("QUJDREVG", out, 3), 0);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(decode_base64("QUJDREVG", out, 4), 3);
  EXPECT_STREQ(out, "ABC");
  EXPECT_EQ(decode_base64("QUJDREVG", out, 7), 6);
  // The last group holds a single byte, so 3 + 1 bytes and the NUL fit in 5. With a limit of 4
  // there is only room for the first group.
  EXPECT_EQ(decode_base64("QUJDRA==", out, 5), 4);
  EXPECT_EQ(decode_base64("QUJDRA==", out, 4), 3);
  // A large input stays inside a small buffer of limit bytes.
  std::string big = b64(random_bytes(3000, 1));
  std::vector<char> small(11);
  // Three groups make 9 bytes. A fourth would need 12 and the terminator, which is more than 11,
  // so the NUL lands at index 9 and the last byte of the buffer is not needed.
  int n = decode_base64(big.c_str(), small.data(), (int)small.size());
  EXPECT_EQ(n, 9);
  EXPECT_EQ(small[9], 0);
}

TEST(Base64, EncodeKnownVectors) {
  char out[64];
  // The size passed is the input length plus one, while the return value is the number of
  // characters written: 3 bytes with size 4 give 4 characters.
  EXPECT_EQ(decode_base64_encode("abc", out, 4), 4);
  EXPECT_STREQ(out, "YWJj");
  EXPECT_EQ(decode_base64_encode("ab", out, 3), 4);
  EXPECT_STREQ(out, "YWI=");
  EXPECT_EQ(decode_base64_encode("a", out, 2), 4);
  EXPECT_STREQ(out, "YQ==");
  // A size of 1 stands for no input and gives an empty string. A size of 0 returns 0 as well, and
  // the content of the buffer is not checked for it.
  EXPECT_EQ(decode_base64_encode("a", out, 1), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(decode_base64_encode("a", out, 0), 0);
}

TEST(Base64, RoundTripEverySmallLengthAndBigBlock) {
  // The lengths 0 to 69 run through all three remainders modulo 3, so no padding, one '=' and two
  // '=' are each met many times.
  for (size_t len = 0; len < 70; len++) {
    std::string data = random_bytes(len, (unsigned)len);
    std::string enc = b64(data);
    // Each started group of 3 bytes costs 4 characters: for 4 bytes, (4 + 2) / 3 * 4 is 8.
    EXPECT_EQ(enc.size(), (len + 2) / 3 * 4);
    int n = -1;
    EXPECT_EQ(unb64(enc, &n), data) << len;
    EXPECT_EQ(n, (int)len);
  }
  // 1048576 bytes leave a remainder of 1 modulo 3, so the big block also ends in a padded group.
  std::string data = random_bytes(1 << 20, 7);
  int n = -1;
  EXPECT_EQ(unb64(b64(data), &n), data);
}

TEST(Base64, SplitLinesDecoder) {
  char out[64];
  // An n of 0 reads up to the terminator. The line breaks drop out and leave "QUJDREVGR0g=", which
  // is 3 + 3 + 2 bytes.
  EXPECT_EQ(decode_base64_n("QUJD\r\nREVG\nR0g=", 0, out, 0), 8);
  EXPECT_STREQ(out, "ABCDEFGH");
  // n counts raw bytes, line breaks included.
  EXPECT_EQ(decode_base64_n("QU\r\nJDREVG", 8, out, 0), 4);  // "QUJDRE": a short last group
  EXPECT_STREQ(out, "ABCD");
  // Only line breaks are skipped. A space is still outside the alphabet and makes the call fail.
  EXPECT_EQ(decode_base64_n("QU\r\nJ D", 0, out, 0), -1);
  EXPECT_EQ(decode_base64_n("QUJDREVG", 0, out, 4), 3);

  // MIME bodies: 76-character lines, CR LF or LF alone.
  for (const char *eol : {"\r\n", "\n"}) {
    std::string data = random_bytes(10000, 4);
    std::string flat = b64(data), text;
    // 10000 bytes encode to 13336 characters, which is 175 full lines and a shorter one. The line
    // end is added after that last line too.
    for (size_t i = 0; i < flat.size(); i += 76) text += flat.substr(i, 76) + eol;
    std::vector<char> big(data.size() + 8);
    EXPECT_EQ(decode_base64_n(text.c_str(), (int)text.size(), big.data(), 0), (int)data.size());
    EXPECT_EQ(std::string(big.data(), data.size()), data);
    // The limit works as in decode_base64: 33 groups make 99 bytes and the terminator takes the
    // hundredth.
    EXPECT_EQ(decode_base64_n(text.c_str(), 0, big.data(), 100), 99);
    EXPECT_EQ(std::string(big.data(), 99), data.substr(0, 99));
    EXPECT_EQ(big[99], 0);
  }
}

TEST(Base64, BWordAndMimeEncoder) {
  char out[100];
  EXPECT_STREQ(decode_b_word("QUJD?=rest", out, sizeof out), "ABC");
  EXPECT_STREQ(decode_b_word("", out, sizeof out), "");
  EXPECT_STREQ(decode_b_word("?=", out, sizeof out), "");
  // Failure gives an empty string that is not in the caller's buffer. Comparing the pointer with
  // the buffer is what tells a bad word from an empty one.
  const char *bad = decode_b_word("QU JD?=", out, sizeof out);
  EXPECT_STREQ(bad, "");
  EXPECT_NE(bad, out);
  char small[3];
  EXPECT_STREQ(decode_b_word("QUJD", small, sizeof small), "");  // one group would not fit

  EXPECT_EQ(mime_b64_encode("ab", 2, out), 4);
  EXPECT_STREQ(out, "YWI=");
  std::string data = random_bytes(300, 3);
  std::vector<char> big(500);
  int n = mime_b64_encode(data.c_str(), (int)data.size(), big.data());
  // 300 bytes would need 400 characters, but the output ends at 271. The padding follows the
  // length passed in, so 299 bytes, with a remainder of 2, add one '=' as character 272.
  EXPECT_EQ(n, 271);  // 300 % 3 == 0: no padding
  EXPECT_EQ(std::string(big.data()), b64(data).substr(0, 271));
  n = mime_b64_encode(data.c_str(), 299, big.data());
  EXPECT_EQ(n, 272);
  EXPECT_EQ(big[271], '=');
}

TEST(Uu, LineAndEncoder) {
  char out[100];
  // The first character is the byte count, '#' - 32 = 3. The others give 16, 54, 5 and 52, and the
  // first byte is 16 * 4 + 54 / 16 = 67, which is 'C'.
  EXPECT_EQ(decode_uu_line("#0V%T", out, sizeof out), 3);
  EXPECT_STREQ(out, "Cat");
  EXPECT_EQ(decode_uu_line("", out, sizeof out), 0);
  // A backquote stands for 0 just as a space does, since only the low six bits of the value minus
  // 32 count. Both are lines of no bytes.
  EXPECT_EQ(decode_uu_line("`", out, sizeof out), 0);
  EXPECT_EQ(decode_uu_line(" ", out, sizeof out), 0);
  // The output bound keeps room for the terminator.
  char four[3];
  EXPECT_EQ(decode_uu_line("#0V%T", four, sizeof four), 2);
  EXPECT_STREQ(four, "Ca");
  // A line shorter than its count stops at its end instead of reading on.
  EXPECT_EQ(decode_uu_line("M0V%T", out, sizeof out), 3);
  EXPECT_EQ(decode_uu_line("M0V", out, sizeof out), 3);  // stripped trailing blanks count as 0

  zn_test::TempDir dir;
  ASSERT_TRUE(zn_test::write_file(dir.file("in"), "Cat"));
  FILE *in = fopen(dir.file("in").c_str(), "rb");
  FILE *o = fopen(dir.file("out").c_str(), "wb");
  ASSERT_TRUE(in && o);
  EXPECT_EQ(decode_uu_encode(in, o), 1);
  fclose(in);
  fclose(o);
  // The encoder writes bare data lines ending in CR LF, with no "begin" or "end" line around them.
  EXPECT_EQ(zn_test::read_file(dir.file("out")), "#0V%T\r\n");
}

TEST(Uu, RoundTripThroughFile) {
  zn_test::TempDir dir;
  std::string data = random_bytes(1000, 11);  // 22 full lines and one of 10 bytes
  ASSERT_TRUE(zn_test::write_file(dir.file("in"), data));
  FILE *in = fopen(dir.file("in").c_str(), "rb");
  FILE *o = fopen(dir.file("out").c_str(), "wb");
  ASSERT_TRUE(in && o);
  decode_uu_encode(in, o);
  fclose(in);
  fclose(o);
  std::string enc = zn_test::read_file(dir.file("out"));
  std::string back;
  size_t lines = 0;
  for (size_t p = 0; p < enc.size();) {
    size_t e = enc.find("\r\n", p);
    // This has to be an ASSERT: with npos, the step to e + 2 would wrap round to 1 and the loop
    // would start over without end.
    ASSERT_NE(e, std::string::npos);
    std::string line = enc.substr(p, e - p);
    // A full line is the count character and 60 characters for 45 bytes.
    EXPECT_LE(line.size(), 61u);
    char out[100];
    int n = decode_uu_line(line.c_str(), out, sizeof out);
    back.append(out, (size_t)n);
    p = e + 2;
    lines++;
  }
  EXPECT_EQ(lines, 23u);
  EXPECT_EQ(back, data);
}

TEST(QuotedPrintable, Decode) {
  char out[100];
  // "=3D" becomes one '=' and both soft breaks, CR LF and LF alone, vanish, which leaves five
  // characters.
  EXPECT_EQ(decode_qp("a=3Db=\r\nc=\nd", out, sizeof out), 5);
  EXPECT_STREQ(out, "a=bcd");
  EXPECT_EQ(decode_qp("x=4", out, sizeof out), 1);  // '=' with one character left ends it
  EXPECT_STREQ(out, "x");
  EXPECT_EQ(decode_qp("x=", out, sizeof out), 1);   // a lone '=' at the end
  EXPECT_STREQ(out, "x");
  // The result is one NUL byte, so the count is 1 although the text looks empty as a C string.
  EXPECT_EQ(decode_qp("=zz", out, sizeof out), 1);  // bad digits map to 0
  EXPECT_EQ(out[0], 0);
  // Hex digits are taken in either case, and the plain 't' after "=e9" is not drawn into the
  // escape.
  EXPECT_EQ(decode_qp("=e9t=C3=A9", out, sizeof out), 4);
  EXPECT_STREQ(out, "\xe9t\xc3\xa9");
  // Bytes of 0x80 and above travel with their follower, which is not decoded.
  EXPECT_EQ(decode_qp("\xc3=41", out, sizeof out), 4);
  EXPECT_STREQ(out, "\xc3=41");
  // Output stops at size - 2 characters.
  char small[5];
  EXPECT_EQ(decode_qp("abcdef", small, sizeof small), 3);
  EXPECT_STREQ(small, "abc");
}

TEST(QuotedPrintable, HighByteAtTheEndStaysInside) {
  // The text sits at the very end of its own heap block, so a read past the terminator is caught
  // by the sanitizer.
  std::unique_ptr<char[]> text(new char[3]);
  // The third byte is the literal's NUL. 0xC3 takes its follower along, and here that follower is
  // the terminator, so the decoder must neither count it nor step over it.
  memcpy(text.get(), "a\xc3", 3);
  char out[100];
  memset(out, 'x', sizeof out);
  EXPECT_EQ(decode_qp(text.get(), out, sizeof out), 2);
  EXPECT_STREQ(out, "a\xc3");

  std::unique_ptr<char[]> eq(new char[3]);
  memcpy(eq.get(), "a=", 3);
  EXPECT_EQ(decode_qp_line(eq.get(), out, sizeof out), 1);  // soft break: no CR LF
  EXPECT_EQ(out[0], 'a');
}

// The line decoder adds CR LF to a line unless it ends in a soft break. It differs from decode_qp
// on a cut escape: "x=4" gives "x4" here, without a line end, where decode_qp stops after "x".
TEST(QuotedPrintable, LineDecoder) {
  char out[100];
  int n = decode_qp_line("a=3Db", out, sizeof out);
  EXPECT_EQ(std::string(out, (size_t)n), "a=b\r\n");
  n = decode_qp_line("soft=", out, sizeof out);
  EXPECT_EQ(std::string(out, (size_t)n), "soft");
  n = decode_qp_line("x=4", out, sizeof out);
  EXPECT_EQ(std::string(out, (size_t)n), "x4");
  char small[8];
  // With a size of 8, three characters of text are kept, and the CR LF is still added after the
  // cut.
  n = decode_qp_line("abcdefghij", small, sizeof small);
  EXPECT_EQ(std::string(small, (size_t)n), "abc\r\n");
}

TEST(QuotedPrintable, Encoders) {
  char out[100];
  EXPECT_EQ(mime_qp_encode("a=b", 3, out, sizeof out), 5);
  // This encoder writes lower-case hex digits and decode_qp_encode writes upper-case ones; the
  // decoder reads both.
  EXPECT_STREQ(out, "a=3db");
  EXPECT_EQ(decode_qp_encode("a=b", 3, out, sizeof out), 5);
  EXPECT_STREQ(out, "a=3Db");
  // The length is passed because the input is treated as bytes. Tab and 0x7F are escaped, while
  // '~', 0x7E, is still written plain.
  decode_qp_encode("\r\n\t~\x7f\xff", 6, out, sizeof out);
  EXPECT_STREQ(out, "=0D=0A=09~=7F=FF");
  char small[8];
  EXPECT_EQ(decode_qp_encode("abcdefgh", 8, small, sizeof small), 5);
  EXPECT_STREQ(small, "abcde");
  // An escape is not split. Plain characters end at 5 of 8, but the second triple starts at 3 and
  // is finished, giving 6 characters and a terminator.
  EXPECT_EQ(decode_qp_encode("====", 4, small, sizeof small), 6);
  EXPECT_STREQ(small, "=3D=3D");
  // Round trip through the decoder.
  std::string data = random_bytes(200, 5);
  // At worst each of the 200 bytes becomes three characters, so 600 and a terminator fit in 700.
  std::vector<char> enc(700), dec(700);
  int n = decode_qp_encode(data.c_str(), (int)data.size(), enc.data(), (int)enc.size());
  EXPECT_EQ(n, (int)strlen(enc.data()));
  int m = decode_qp(enc.data(), dec.data(), (int)dec.size());
  ASSERT_EQ(m, (int)data.size());
  EXPECT_EQ(std::string(dec.data(), (size_t)m), data);
}

TEST(QuotedPrintable, HexHelpers) {
  EXPECT_EQ(decode_hex_pair("3D"), 0x3D);
  EXPECT_EQ(decode_hex_pair("ff"), 0xFF);
  EXPECT_EQ(decode_hex_pair(""), 0);
  // A missing second digit counts as 0, so the digit that is there fills the high half. In the
  // next call the bad first digit is 0 and 'A' fills the low half.
  EXPECT_EQ(decode_hex_pair("A"), 0xA0);
  EXPECT_EQ(decode_hex_pair("\xff\x41"), 0x0A);
  EXPECT_EQ(decode_hexval('7'), 7);
  EXPECT_EQ(decode_hexval('f'), 15);
  EXPECT_EQ(decode_hexval('G'), 0);
  EXPECT_EQ(decode_hexval(0xC3), 0);
  EXPECT_EQ(decode_hexbyte("7f"), 0x7F);
  EXPECT_EQ(decode_hexbyte(""), 0);
}

TEST(Yenc, KnownVector) {
  std::string text = "=ybegin line=128 size=3 name=x\r\n";
  // 0x6B - 42 is 'A' and 0x6C - 42 is 'B'. After the '=' (0x3D), 0xAA loses 64 and then 42, which
  // leaves 0x40.
  text += std::string("\x6b\x6c\x3d\xaa", 4);
  text += "\r\n=yend size=3";
  char out[100];
  int n = decode_yenc(text.data(), (int)text.size(), out, sizeof out);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(out[0], 'A');
  EXPECT_EQ(out[1], 'B');
  EXPECT_EQ((unsigned char)out[2], 0x40);
}

TEST(Yenc, RoundTripAcrossSizesAndParts) {
  // 127, 128 and 129 lie around the line length of yenc_encode, and 0 gives a header and a trailer
  // with no data. The 64 spare bytes keep the decoder's output bound out of play.
  for (size_t len : {0u, 1u, 15u, 16u, 17u, 127u, 128u, 129u, 5000u, 200000u}) {
    std::string data = random_bytes(len, (unsigned)len + 100);
    std::string enc = yenc_encode(data, "f.bin");
    std::vector<char> out(len + 64);
    int n = decode_yenc(enc.data(), (int)enc.size(), out.data(), (int)out.size());
    ASSERT_EQ(n, (int)len);
    EXPECT_EQ(std::string(out.data(), (size_t)n), data) << len;
  }
  // "=ypart" lines are skipped as well.
  std::string enc = "=ybegin part=1 line=128 size=2 name=x\n=ypart begin=1 end=2\nkl\n=yend size=2\n";
  char out[100];
  EXPECT_EQ(decode_yenc(enc.data(), (int)enc.size(), out, sizeof out), 2);
  EXPECT_EQ(std::string(out, 2), "AB");
}

TEST(Yenc, MalformedInput) {
  char out[100];
  struct {
    std::string text;
    std::string bytes;
  } cases[] = {
      {"kl=", "AB"},                   // a lone '=' at the end escapes nothing
      {"=ybegin no line end", ""},      // a header line that never ends
      {"=yb\r\nk", "\x0f" "8A"},         // not a header: a plain escape, then data
      {"k=\r\nl", "A\xa3" "B"},          // an escaped line end is taken as it is
      {"=yend\nk\n=yend", "A"},
  };
  // Escapes take off 64 + 42 = 106. In "=yb", 'y' (121) becomes 0x0F and 'b' is plain data, 98 -
  // 42 = '8'. An escaped CR is 13 - 106, which wraps to 0xA3, and the LF after it is skipped as a
  // line end.
  for (auto &c : cases) {
    int n = decode_yenc(c.text.data(), (int)c.text.size(), out, sizeof out);
    EXPECT_EQ(std::string(out, (size_t)n), c.bytes) << c.text;
  }
  // Only the first n bytes are read.
  EXPECT_EQ(decode_yenc("klmn", 2, out, sizeof out), 2);
}

TEST(Yenc, OutputBound) {
  std::string data = random_bytes(1000, 9);
  std::string enc = yenc_encode(data, "x");
  std::vector<char> out(105, 0);
  int n = decode_yenc(enc.data(), (int)enc.size(), out.data(), 105);
  EXPECT_EQ(n, 100);  // stops once size - 5 bytes are written
  EXPECT_EQ(std::string(out.data(), 100), data.substr(0, 100));
  // The five bytes after the bound keep their initial zeros. With a size of 5 the bound is 0 and
  // nothing is decoded.
  for (int i = 100; i < 105; i++) EXPECT_EQ(out[(size_t)i], 0) << i;
  EXPECT_EQ(decode_yenc(enc.data(), (int)enc.size(), out.data(), 5), 0);
}

// decode_header_words works in place, so the buffer must hold the text even when the size under
// test is smaller. Returning a std::string copies the result before the buffer is freed.
std::string words(const std::string &text, int size = 400) {
  std::vector<char> buf((size_t)std::max(size, (int)text.size() + 1), 0);
  memcpy(buf.data(), text.c_str(), text.size() + 1);
  return decode_header_words(buf.data(), size);
}

TEST(HeaderWords, DecodeToUtf8) {
  struct {
    const char *text, *want;
  } rows[] = {
      {"Re: =?iso-8859-1?Q?Gr=FC=DFe?= und =?utf-8?B?QUJD?=", "Re: Gr\xC3\xBC\xC3\x9F" "e und ABC"},
      {"=?UTF-8?B?R3LDvMOfZQ==?= <jm@fix.test>", "Gr\xC3\xBC\xC3\x9F" "e <jm@fix.test>"},
      {"=?UTF-8?B?R3LDvMOfZQ?=", "Gr\xC3\xBC\xC3\x9F" "e"},  // padding left off
      {"=?utf-8*de?Q?Gr=C3=BC=C3=9Fe?=", "Gr\xC3\xBC\xC3\x9F" "e"},  // with a language
      // Adjacent words join, across a folded line too; other text between them stays.
      {"=?utf-8?q?a_b?= =?utf-8?Q?c?=", "a bc"},
      {"=?utf-8?q?a?=\r\n\t=?utf-8?q?b?=", "ab"},
      {"=?utf-8?q?a?= x =?utf-8?q?b?= y", "a x b y"},
      {"=?windows-1252?Q?=80_5?=", "\xE2\x82\xAC 5"},
      {"=?iso-8859-1?Q?=93q=94?=", "\xE2\x80\x9Cq\xE2\x80\x9D"},  // C1 bytes read as Windows-1252
      {"=?ISO-8859-15?Q?=A4?=", "\xE2\x82\xAC"},
      {"=?iso-8859-2?Q?=B1?=", "\xC4\x85"},
      {"=?ISO-8859-7?B?4eLj?=", "\xCE\xB1\xCE\xB2\xCE\xB3"},
      {"=?koi8-r?B?8NLJ18XU?=", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      // A charset nobody converts: the bytes as they are, as does a name the converter may not see.
      {"=?x-unknown?Q?a=E9?=", "a\xE9"},
      {"=?../../x?Q?a=E9?=", "a\xE9"},
      {"=?UTF-8?Q?=3Cscript=3E?=", "<script>"},
      {"=?utf-8?q?" "?=", ""},
      // Malformed words stay as written, and the rest is still decoded.
      {"a =?us-ascii?X?abc?= b =?us-ascii?Q?c?=", "a =?us-ascii?X?abc?= b c"},
      {"=?utf-8?q?a_b=3?= =?utf-8?Q?c?=", "=?utf-8?q?a_b=3?= c"},
      {"=?utf-8?q?a=G1?=", "=?utf-8?q?a=G1?="},
      {"[=?utf-8?B?QU JD?=]", "[=?utf-8?B?QU JD?=]"},
      {"[=?utf-8?B?QUJDR?=]", "[=?utf-8?B?QUJDR?=]"},
      {"[=?utf-8?B?QU*D?=]", "[=?utf-8?B?QU*D?=]"},
      {"x =?utf-8?Q?abc", "x =?utf-8?Q?abc"},
      {"=??Q?a?= =?utf-8??a?=", "=??Q?a?= =?utf-8??a?="},
      {"=?=?utf-8?Q?a?=", "=?a"},
      {"no words", "no words"},
  };
  for (const auto &r : rows) EXPECT_EQ(words(r.text), r.want) << r.text;
}

TEST(HeaderWords, TheBufferBoundsTheResult) {
  // Latin-1 in base64 grows by a third as UTF-8: the buffer, not the text, is the limit.
  std::string latin(45, '\xE9'), want;
  for (int i = 0; i < 45; i++) want += "\xC3\xA9";
  std::string word = "=?iso-8859-1?B?" + b64(latin) + "?=";
  // The word has 15 + 60 + 2 = 77 characters and its result 90 bytes. The check keeps the premise
  // that decoding makes this text longer.
  ASSERT_LT(word.size(), want.size());
  EXPECT_EQ(words(word, 200), want);
  // Ten bytes leave nine beside the terminator. Four characters take eight, and half of the fifth
  // is not written.
  EXPECT_EQ(words(word, 10), want.substr(0, 8));
  // A cut never leaves half a character.
  EXPECT_EQ(words("=?utf-8?B?w7zDvMO8?=", 6), "\xC3\xBC\xC3\xBC");
  EXPECT_EQ(words("=?utf-8?B?w7zDvMO8?=", 1), "");
}

std::string encoded(const std::string &text, int whole, int size = 1000) {
  // The extra byte past the size is a guard: it must still be 'Z' after the call. A failed call is
  // reported as the string "-1", so that rows can compare plain strings.
  std::vector<char> out((size_t)size + 1, 'Z');
  int n = mime_header_encode(text.c_str(), whole, out.data(), size);
  if (n < 0) return "-1";
  EXPECT_EQ(out[(size_t)size], 'Z');
  EXPECT_EQ((size_t)n, strlen(out.data()));
  return out.data();
}

// With whole at 0, only the stretch from the first to the last word with non-ASCII characters is
// encoded, so "Re: " and " today" stay readable. With whole at 1, such a text is encoded from its
// start.
TEST(HeaderWords, EncodeForTheWire) {
  struct {
    const char *text;
    int whole;
    const char *want;
  } rows[] = {
      {"Plain subject", 0, "Plain subject"},
      {"", 1, ""},
      {"Re: Gr\xC3\xBC\xC3\x9F" "e", 0, "Re: =?UTF-8?B?R3LDvMOfZQ==?="},
      {"Re: Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln today", 0, "Re: =?UTF-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?= today"},
      {"Dr. J\xC3\xBCrgen", 1, "=?UTF-8?B?RHIuIErDvHJnZW4=?="},
  };
  for (const auto &r : rows) EXPECT_EQ(encoded(r.text, r.whole), r.want) << r.text;
  // The full result has 28 characters. It does not fit in 20, and the call fails instead of
  // cutting it.
  EXPECT_EQ(encoded("Re: Gr\xC3\xBC\xC3\x9F" "e", 0, 20), "-1");

  // Long texts: words of at most 75 characters, each cut between characters, and the decoder
  // gives the text back.
  std::string texts[] = {"Re: " + std::string(100, 'a') + "\xE2\x82\xAC",
                         [] {
                           std::string s;
                           // Characters of two and three bytes are mixed so that a fixed cut by
                           // byte count would sooner or later fall inside one.
                           for (int i = 0; i < 70; i++) s += i % 3 ? "\xC3\xBC" : "\xE2\x82\xAC";
                           return s;
                         }(),
                         "\xF0\x9F\x98\x80 x \xF0\x9F\x98\x80 y"};
  for (const std::string &t : texts) {
    for (int whole : {0, 1}) {
      std::string e = encoded(t, whole);
      size_t at = 0;
      while ((at = e.find("=?UTF-8?B?", at)) != std::string::npos) {
        // '?' is not in the base64 alphabet, so the first "?=" after the 10-character prefix ends
        // the word.
        size_t end = e.find("?=", at + 10);
        ASSERT_NE(end, std::string::npos) << e;
        EXPECT_LE(end + 2 - at, 75u) << e;
        int n = 0;
        std::string bytes = unb64(e.substr(at + 10, end - at - 10), &n);
        // unb64 returns an empty string with a count of -1 for bad base64, so this comparison also
        // catches a word that does not decode.
        EXPECT_EQ(n, (int)bytes.size());
        if (!bytes.empty()) {
          // A UTF-8 continuation byte has 10 as its top two bits; finding one here would mean the
          // character was cut between two words.
          EXPECT_NE(((unsigned char)bytes[0] & 0xC0), 0x80u) << "a word starts on a character";
        }
        at = end;
      }
      EXPECT_EQ(words(e, 2000), t) << e;
    }
  }
}

TEST(HeaderWords, SingleWordAndDebugHook) {
  char out[100];
  const char *plain = "no word";
  // When nothing can be decoded, the function returns the pointer it was given and not the buffer,
  // so the pointers are compared.
  EXPECT_EQ(decode_header_word(plain, out, sizeof out), plain);
  const char *unknown = "=?a?Z?x?= y";
  EXPECT_EQ(decode_header_word(unknown, out, sizeof out), unknown);
  EXPECT_STREQ(decode_header_word("=?a?Q?x=41?= tail", out, sizeof out), "xA tail");
  char small[4];
  EXPECT_STREQ(decode_header_word("=?a?Q?x=41?= tail", small, sizeof small), "xA ");

  g_debug_lines.clear();
  decode_set_debug(debug_collect);
  char text[100] = "=?a?B?QUJD?=";
  decode_header_words(text, (int)sizeof text);
  // The hook is global to the decoder and is taken out again so that later tests do not add to the
  // collected lines.
  decode_set_debug(nullptr);
  EXPECT_STREQ(text, "ABC");
  ASSERT_FALSE(g_debug_lines.empty());
  EXPECT_EQ(g_debug_lines.front(), "decode [=?a?B?QUJD?=]");
  EXPECT_EQ(g_debug_lines.back(), "decode [=?a?B?QUJD?=]->[ABC]");
}

TEST(HeaderWords, QWordBound) {
  char out[6];
  EXPECT_STREQ(decode_q_word("abcdef?=", out, sizeof out), "ab");
  char big[100];
  // An '=' with a single digit before the closing "?=" is no escape and stays as text.
  EXPECT_STREQ(decode_q_word("a=4?=", big, sizeof big), "a=4");
}
