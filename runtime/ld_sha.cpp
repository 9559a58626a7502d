// SHA-1 (FIPS 180-1), strict base64 and the salted "{ssha}" password digest.
#include "runtime/ld_sha.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "runtime/decode.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/lib_text.h"
#include "runtime/thread.h"

namespace {

// Outcome of the calling thread's last digest operation. Per thread, so that concurrent callers
// never read each other's texts.
struct sha_state {
  int set;
  char text[452];
};
// sha_error_text looks at room directly instead of calling get, so asking for the text before any
// digest has run gives "" and not an unset state.
thread_local th_lazy<sha_state> t_state;

// Each text is cut to 200 characters, so the longest result is 9 + 200 + 9 + 200 + 1 = 419
// characters and fits the 452 bytes. The details print first although they are the second
// argument.
void sha_set_error(const char *error, const char *details) {
  sha_state &st = t_state.get();
  st.set = 1;
  snprintf(st.text, sizeof st.text, "details:(%.200s) error:(%.200s)", details, error);
}

// n must stay within 1 to 31: at 0 the right shift would be by 32, which is undefined for a 32-bit
// value. The calls here use 1, 5 and 30.
inline uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void sha1_transform(uint32_t state[5], const unsigned char block[64]) {
  uint32_t w[80];
  // Words are read big-endian whatever the host's byte order: 61 62 63 80 becomes 0x61626380. The
  // casts come before the shifts so that a byte of 0x80 or more never reaches the sign bit of an
  // int.
  for (int i = 0; i < 16; i++)
    w[i] = (uint32_t)block[i * 4] << 24 | (uint32_t)block[i * 4 + 1] << 16 |
           (uint32_t)block[i * 4 + 2] << 8 | (uint32_t)block[i * 4 + 3];
  for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 80; i++) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    // t needs the old values of all five variables, so it is computed before they move down by
    // one.
    uint32_t t = rol(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rol(b, 30);
    b = a;
    a = t;
  }
  // Adding to the old state, rather than replacing it, chains this block to those before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  // The schedule begins with the raw message block, which may be password text. A plain memset of
  // an array about to die could be optimized away.
  OPENSSL_cleanse(w, sizeof w);
}

char *hex_of(const unsigned char *digest, char *out) {
  if (!out) {
    out = (char *)DMALLOC(SHA1_HEX_SIZE);
    if (!out) return nullptr;
  }
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < SHA1_DIGEST_SIZE; i++) {
    out[i * 2] = hex[digest[i] >> 4];
    out[i * 2 + 1] = hex[digest[i] & 15];
  }
  out[40] = 0;
  return out;
}

// "SSHA Digest is:"-style groups: five groups of four bytes as "%02X", each followed by a blank.
void digest_groups(const unsigned char *digest, char *out, int size) {
  out[0] = 0;
  for (int g = 0; g < 5; g++)
    lib_snprintf_cat(out, size, "%02X%02X%02X%02X ", digest[g * 4], digest[g * 4 + 1],
                     digest[g * 4 + 2], digest[g * 4 + 3]);
}

// Zeroes a stack buffer when it goes out of scope.
template <int N>
struct wiped {
  unsigned char b[N];
  // Running as a destructor, the wipe also covers the early returns.
  ~wiped() { OPENSSL_cleanse(b, sizeof b); }
};

const char k_selftest_password[] = "kiwi";
const char k_selftest_reference[] = "{ssha}YHU3GCx+K77mMKhGpXUZkBlc7R56TpED";

}  // namespace

// ---- SHA-1 ----

void sha1_init(sha1_ctx *ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xEFCDAB89;
  ctx->state[2] = 0x98BADCFE;
  ctx->state[3] = 0x10325476;
  ctx->state[4] = 0xC3D2E1F0;
  ctx->count[0] = ctx->count[1] = 0;
  memset(ctx->buffer, 0, sizeof ctx->buffer);
}

// The bit count doubles as the buffer position: count[0] / 8 modulo 64 is the number of bytes
// waiting. With 60 waiting and 10 new ones, 4 complete the block, the loop finds no further whole
// block, and the last 6 start the buffer afresh.
void sha1_update(sha1_ctx *ctx, const unsigned char *data, unsigned int len) {
  unsigned int used = (ctx->count[0] >> 3) & 63;
  uint32_t bits = (uint32_t)len << 3;
  ctx->count[0] += bits;
  // A sum smaller than what was added means the low word wrapped, so one is carried. The next line
  // adds the top three bits of len that the shift by 3 dropped.
  if (ctx->count[0] < bits) ctx->count[1]++;
  ctx->count[1] += len >> 29;
  unsigned int i = 0;
  if (used + len >= 64) {
    i = 64 - used;
    memcpy(ctx->buffer + used, data, i);
    sha1_transform(ctx->state, ctx->buffer);
    for (; i + 63 < len; i += 64) sha1_transform(ctx->state, data + i);
    used = 0;
  }
  if (len > i) memcpy(ctx->buffer + used, data + i, len - i);
}

void sha1_final(unsigned char *out, sha1_ctx *ctx) {
  unsigned char length[8];
  // The length is saved before padding, because the padding goes through sha1_update and raises
  // the count too.
  for (int i = 0; i < 4; i++) {
    length[i] = (unsigned char)(ctx->count[1] >> (24 - i * 8));
    length[i + 4] = (unsigned char)(ctx->count[0] >> (24 - i * 8));
  }
  static const unsigned char pad80 = 0x80, zero = 0;
  // A 3-byte message gets 0x80 and 52 zeros, reaching 56. One of 60 bytes has no room left for the
  // length, so the zeros fill that block and run on to position 56 of another.
  sha1_update(ctx, &pad80, 1);
  while (((ctx->count[0] >> 3) & 63) != 56) sha1_update(ctx, &zero, 1);
  // These 8 bytes complete the block, so this call runs the last transform and the state is final
  // afterwards.
  sha1_update(ctx, length, 8);
  if (out)
    for (int i = 0; i < SHA1_DIGEST_SIZE; i++)
      out[i] = (unsigned char)(ctx->state[i >> 2] >> (24 - (i & 3) * 8));
  // The buffer still holds the end of the message. The context needs sha1_init before it can take
  // another one.
  OPENSSL_cleanse(ctx->buffer, sizeof ctx->buffer);
}

char *sha1_hex(sha1_ctx *ctx, char *out) {
  unsigned char digest[SHA1_DIGEST_SIZE];
  sha1_final(digest, ctx);
  return hex_of(digest, out);
}

char *sha1_file(const char *path, char *out) {
  FILE *f = path ? DFOPEN(path, "rb") : nullptr;
  if (!f) return nullptr;
  sha1_ctx ctx;
  sha1_init(&ctx);
  unsigned char block[512];
  size_t n;
  while ((n = dfread(block, 1, sizeof block, f, __FILE__, __LINE__)) > 0)
    sha1_update(&ctx, block, (unsigned int)n);
  // A read of 0 means either end of file or failure; without this test a partly read file would
  // yield a plausible digest.
  if (ferror(f)) {
    // Closing may change errno, so the read's own error is put back for the caller.
    int err = errno;
    DFCLOSE(f);
    errno = err;
    return nullptr;
  }
  DFCLOSE(f);
  return sha1_hex(&ctx, out);
}

char *sha1_block_hex(const unsigned char *data, int len, char *out) {
  sha1_ctx ctx;
  sha1_init(&ctx);
  // A length of zero or less gives the digest of the empty message, and data is not touched.
  if (len > 0) sha1_update(&ctx, data, (unsigned int)len);
  return sha1_hex(&ctx, out);
}

int sha_raw_digest(const unsigned char *data, int len, unsigned char *out) {
  sha1_ctx ctx;
  sha1_init(&ctx);
  if (len > 0) sha1_update(&ctx, data, (unsigned int)len);
  sha1_final(out, &ctx);
  return 1;
}

// ---- Base64 ----

int b64_encode(const unsigned char *data, int len, char *out, int size) {
  // For 20 bytes, whole is 24 and o is 28: a size below 24 fails the first test, 24 to 27 the
  // second, and 28 the third for want of a terminator. On failure out is left unwritten.
  int whole = len / 3 * 4;
  int o = whole + (len % 3 ? 4 : 0);
  const char *error = nullptr;
  if (size < whole) {
    error = "Datalength too long 1";
  } else if (size < o) {
    error = "Datalength too long 2";
  } else if (size - o < 1) {
    error = "Datalength too long 3";
  }
  if (error) {
    sha_set_error(error, "No Details");
    return -1;
  }
  decode_base64_put(data, len, out);
  out[o] = 0;
  return o;
}

int b64_decode(const char *text, unsigned char *out, int size) {
  return decode_base64_strict(text, out, size);
}

// ---- Password digests ----

const char *sha_error_text(void) { return t_state.room && t_state.room->set ? t_state.room->text : ""; }

int sha_password_digest(const char *password, char *out, int size) {
  sha_set_error("No Errors", "No Details");
  wiped<1024> pw;
  // A null password counts as the empty one, and bytes past the first 1023 do not affect the
  // digest.
  lib_ncpy((char *)pw.b, password ? password : "", 1023);
  unsigned char digest[SHA1_DIGEST_SIZE];
  sha_raw_digest(pw.b, (int)strlen((char *)pw.b), digest);
  char groups[64];
  digest_groups(digest, groups, sizeof groups);
  char details[100];
  lib_snprintf(details, sizeof details, "Digest is:%s", groups);
  sha_set_error("No Errors", details);
  char text[29];
  if (b64_encode(digest, SHA1_DIGEST_SIZE, text, sizeof text) < 0) return 0;
  if (out && size > 0) lib_ncpy(out, text, size - 1);
  return 1;
}

int ssha_digest(const char *password, char *out, int size, const char *stored) {
  sha_set_error("No Errors", "No Details");
  // Emptied first, so a caller that ignores a 0 result finds no stale digest.
  if (out && size > 0) out[0] = 0;
  unsigned char salt[SSHA_SALT_SIZE];
  if (stored) {
    wiped<1024> dec;
    int n = b64_decode(stored, dec.b, 1023);
    // The -1 of a failed decode is caught here as well.
    if (n < SHA1_DIGEST_SIZE + SSHA_SALT_SIZE) {
      // Never digest with a salt that the stored value does not hold.
      sha_set_error("Stored value is not a salted digest", "No Details");
      return 0;
    }
    memcpy(salt, dec.b + SHA1_DIGEST_SIZE, SSHA_SALT_SIZE);
  } else if (RAND_bytes(salt, SSHA_SALT_SIZE) != 1) {
    sha_set_error("Could not create salt", "No Details");
    return 0;
  }
  wiped<1024 + SSHA_SALT_SIZE> input;
  lib_ncpy((char *)input.b, password ? password : "", 1023);
  int plen = (int)strlen((char *)input.b);
  // The salt overwrites the terminator and may contain zero bytes, so from here on the length is
  // passed explicitly. The 4 extra bytes of input leave room for it after a 1023-byte password.
  memcpy(input.b + plen, salt, SSHA_SALT_SIZE);
  unsigned char joined[SHA1_DIGEST_SIZE + SSHA_SALT_SIZE];
  sha_raw_digest(input.b, plen + SSHA_SALT_SIZE, joined);
  memcpy(joined + SHA1_DIGEST_SIZE, salt, SSHA_SALT_SIZE);

  char groups[64];
  digest_groups(joined, groups, sizeof groups);
  char details[200];
  lib_snprintf(details, sizeof details, "SSHA salt is:(%02X%02X%02X%02X)SSHA Digest is:%s", salt[0],
               salt[1], salt[2], salt[3], groups);
  sha_set_error("No Errors", details);

  // 24 bytes make 4 * (26 / 3) + 1 = 33: 32 characters and the terminator.
  char text[4 * ((SHA1_DIGEST_SIZE + SSHA_SALT_SIZE + 2) / 3) + 1];
  if (b64_encode(joined, (int)sizeof joined, text, (int)sizeof text) < 0) return 0;
  if (out && size > 0) lib_ncpy(out, text, size - 1);
  return 1;
}

int ssha_make(const char *password, char *out, int size) {
  return ssha_digest(password, out, size, nullptr);
}

int ssha_check(const char *password, const char *stored) {
  if (!stored) return 0;
  if (strncasecmp(stored, "{ssha}", SSHA_TAG_LEN) == 0) stored += SSHA_TAG_LEN;
  // The exact length is required before the fixed-size comparison below. A padded text of 32
  // characters gets past this test but decodes to fewer than 24 bytes, so ssha_digest refuses it.
  if (strlen(stored) != SSHA_TEXT_LEN) return 0;
  char made[SSHA_TEXT_LEN + 1];
  if (!ssha_digest(password, made, sizeof made, stored)) return 0;
  return strlen(made) == SSHA_TEXT_LEN && CRYPTO_memcmp(made, stored, SSHA_TEXT_LEN) == 0 ? 1 : 0;
}

// Exercises tag, decoding, digest and encoding against a fixed pair, but not the creation of a
// random salt. Like other checks, it replaces the thread's error text.
int ssha_selftest(void) { return ssha_check(k_selftest_password, k_selftest_reference); }
