// The strong stored password form; see runtime/pwhash.h.
#include "runtime/pwhash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "runtime/decode.h"

namespace {

// The closing '$' belongs to the tag, so what follows it starts directly with the iteration count.
const char *const k_tag = "$pbkdf2$";
// A file can name any count; past this a single check would stall its caller for minutes.
const long k_max_iterations = 10000000;

}  // namespace

int pwhash_is_strong(const char *text) { return text && strncmp(text, k_tag, strlen(k_tag)) == 0; }

// out is emptied before anything can fail, so a 0 result after the argument check leaves an empty
// text and not a partial one.
int pwhash_make(const char *text, char *out, int size) {
  if (!text || !out || size < 1) return 0;
  out[0] = 0;
  unsigned char salt[PWHASH_SALT], hash[PWHASH_HASH];
  if (RAND_bytes(salt, sizeof salt) != 1) return 0;
  if (PKCS5_PBKDF2_HMAC(text, (int)strlen(text), salt, sizeof salt, PWHASH_ITERATIONS, EVP_sha256(),
                        sizeof hash, hash) != 1)
    return 0;
  char salt_text[64], hash_text[64];
  decode_base64_encode((const char *)salt, salt_text, (int)sizeof salt + 1);
  decode_base64_encode((const char *)hash, hash_text, (int)sizeof hash + 1);
  OPENSSL_cleanse(hash, sizeof hash);
  int n = snprintf(out, (size_t)size, "%s%d$%s$%s", k_tag, PWHASH_ITERATIONS, salt_text, hash_text);
  // A cut-off form would lack part of its hash and could never match again, so it is dropped
  // whole.
  if (n < 0 || n >= size) {
    out[0] = 0;
    return 0;
  }
  return 1;
}

// Derives a hash from given with the stored salt, count and hash length, so forms made with
// another iteration count still verify.
int pwhash_check(const char *given, const char *stored) {
  if (!given || !pwhash_is_strong(stored)) return 0;
  std::string rest(stored + strlen(k_tag));
  size_t a = rest.find('$');
  if (a == std::string::npos) return 0;
  size_t b = rest.find('$', a + 1);
  if (b == std::string::npos) return 0;
  std::string iter_text = rest.substr(0, a);
  std::string salt_text = rest.substr(a + 1, b - a - 1);
  std::string hash_text = rest.substr(b + 1);
  // A form read as a line of a file may still carry its line end.
  hash_text.resize(strcspn(hash_text.c_str(), "\r\n"));
  // Nine digits at most keep strtol within a 32-bit long; the range check below then applies the
  // real limit.
  if (iter_text.empty() || iter_text.size() > 9 ||
      iter_text.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  long iterations = strtol(iter_text.c_str(), nullptr, 10);
  if (iterations < 1 || iterations > k_max_iterations) return 0;
  if (salt_text.size() > 200 || hash_text.size() > 200) return 0;
  char salt[200], want[200];
  int salt_len = decode_base64(salt_text.c_str(), salt, sizeof salt - 1);
  int want_len = decode_base64(hash_text.c_str(), want, sizeof want - 1);
  // The upper bound is the size of got; the lower one keeps a very short stored hash from matching
  // by chance.
  if (salt_len < 1 || want_len < 16 || want_len > 64) return 0;
  unsigned char got[64];
  if (PKCS5_PBKDF2_HMAC(given, (int)strlen(given), (const unsigned char *)salt, salt_len,
                        (int)iterations, EVP_sha256(), want_len, got) != 1)
    return 0;
  int ok = CRYPTO_memcmp(got, want, (size_t)want_len) == 0;
  OPENSSL_cleanse(got, sizeof got);
  return ok;
}

int pwhash_same(const char *a, const char *b) {
  if (!a || !b) return 0;
  size_t na = strlen(a), nb = strlen(b);
  if (na != nb) {
    // Lengths already differ, so the result is known; comparing a with itself merely spends the
    // time a full compare would take.
    CRYPTO_memcmp(a, a, na);
    return 0;
  }
  return na == 0 || CRYPTO_memcmp(a, b, na) == 0 ? 1 : 0;
}
