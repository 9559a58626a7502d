// Peer certificate checks of the TLS layer: the verification callbacks, the store of accepted
// certificates, certificate information, the expiry report of the server certificates, and domain
// keys.
//
// A certificate that fails the library's checks passes only when it is in the accepted store or the
// installed accept hook accepts it; with no hook it is refused. Accepted certificates are kept as
// "zftp/finger_<sha-256 fingerprint>.dat" under the working (home) folder.
#pragma once
#include <openssl/types.h>

#include "runtime/log_hook.h"

// Returns non-zero to accept the certificate with that subject that failed with that error.
typedef int (*myssl_accept_fn)(const char *subject, const char *error);

inline constexpr int MYSSL_FINGER_HEX = 65;  // SHA-256 fingerprint as hex and its terminator
inline constexpr int MYSSL_PATH_SIZE = 1000;
// The expiry report covers certificates ending within this many days.
inline constexpr int MYSSL_EXPIRY_DAYS = 14;
inline constexpr int MYSSL_DOMAIN_KEY_BITS = 2048;

// Verification callbacks (SSL_set_verify).
int myssl_verify_none_cb(int ok, X509_STORE_CTX *store);
int myssl_verify_cb(int ok, X509_STORE_CTX *store);

int myssl_set_accept_hook(myssl_accept_fn hook);
// 1 when the certificate with this fingerprint is in the store or the hook accepts it (then it is
// stored); 0 when refused.
int myssl_accept_cert(const char *subject, const char *error, const char *fingerprint);
// Lower-case hex of the certificate's SHA-256 digest into out (MYSSL_FINGER_HEX bytes).
char *myssl_cert_fingerprint(X509 *cert, char *out);
int myssl_print_subject(const char *subject, log_hook_fn writer);
const char *myssl_verify_error_text(int code);
int myssl_name_hash(const char *text, int modulus);
// The accepted-store path of a fingerprint into out (MYSSL_PATH_SIZE bytes); makes its folders.
char *myssl_finger_path(const char *hash, char *out);
int myssl_make_dirs(const char *path, int mode);

// Seconds since the epoch of a certificate time (UTC; two- or four-digit years, Z or an offset).
long long myssl_asn1_time(const ASN1_TIME *t);
// Subject, issuer, DNS names and expiry (ctime text) of the first certificate of a PEM file; each
// output holds size bytes. 0 (outputs untouched) when the file cannot be opened or read.
int myssl_cert_info(const char *path, char *subject, char *issuer, char *dns, char *expiry,
                    int size);
// Lines for the domain certificates expired or ending within 14 days; their number.
int myssl_expiry_report(char *text, int size);

// The domain key pair under the certificate folder; out (MYSSL_TEXT_SIZE bytes) gets the public key
// as one line of base64.
int myssl_domain_key(const char *key_name, const char *pub_name, int regenerate, char *out);
int myssl_read_pubkey(const char *path, int size, char *out);
