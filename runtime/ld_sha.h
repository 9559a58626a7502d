// SHA-1 digests, strict base64 and the salted "{ssha}" password form: base64 of SHA-1(password,
// salt) followed by the 4-byte salt, always 32 characters. Stored values carry the "{ssha}" tag in
// front; ssha_digest takes them without it.
#pragma once
#include <stdint.h>

struct sha1_ctx {
  uint32_t state[5];
  uint32_t count[2];  // message length in bits: low, high
  unsigned char buffer[64];
};

inline constexpr int SHA1_DIGEST_SIZE = 20;
inline constexpr int SHA1_HEX_SIZE = 41;  // 40 hex digits and the terminator
inline constexpr int SSHA_SALT_SIZE = 4;
inline constexpr int SSHA_TEXT_LEN = 32;  // a salted value without its tag
inline constexpr int SSHA_TAG_LEN = 6;  // "{ssha}"

void sha1_init(sha1_ctx *ctx);
void sha1_update(sha1_ctx *ctx, const unsigned char *data, unsigned int len);
// Pads, finishes and writes the 20-byte digest (out may be null).
void sha1_final(unsigned char *out, sha1_ctx *ctx);
// The final digest as 40 lower-case hex digits; with out null a new tracked block of 41 bytes.
char *sha1_hex(sha1_ctx *ctx, char *out);
// Digest of a file's bytes as hex (as sha1_hex); null when it cannot be opened or read.
char *sha1_file(const char *path, char *out);
char *sha1_block_hex(const unsigned char *data, int len, char *out);

// Base64 with '=' padding. Encode: the number of characters, -1 when out (size bytes, the
// terminator included) is too small. Decode: strict; the number of bytes, or -1; out may be null.
int b64_encode(const unsigned char *data, int len, char *out, int size);
int b64_decode(const char *text, unsigned char *out, int size);

// "details:(...) error:(...)" of this thread's last digest operation; "" before the first one.
// The details never hold a password.
const char *sha_error_text(void);
// Base64 of SHA-1(password): 28 characters, cut to size - 1.
int sha_password_digest(const char *password, char *out, int size);
int sha_raw_digest(const unsigned char *data, int len, unsigned char *out);

// A new salted value of the password (32 characters, cut to size - 1).
int ssha_make(const char *password, char *out, int size);
// The salted value of the password; with a stored value (without its tag) its salt is reused, so an
// equal output proves the password. A stored value that does not decode to at least 24 bytes is
// refused (0).
int ssha_digest(const char *password, char *out, int size, const char *stored);
// 1 when the password matches the stored value (with or without its "{ssha}" tag); the comparison
// takes the same time wherever the values differ.
int ssha_check(const char *password, const char *stored);
int ssha_selftest(void);
