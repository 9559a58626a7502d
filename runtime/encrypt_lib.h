// Keys, certificates and S/MIME on top of OpenSSL, working on files and texts.
//
// Generated keys are RSA (at least 2048 bits, exponent 65537) written as traditional PEM, encrypted
// with DES-EDE3-CBC when a non-empty pass phrase is given. Certificates and requests are signed
// with SHA-256. Results are 1/0 unless said otherwise; returned texts are tracked blocks (DFREE),
// keys and certificates belong to the caller (EVP_PKEY_free, X509_free). Nothing is logged here.
#pragma once
#include <openssl/types.h>

// Subject fields of a certificate or request; a null or empty field is left out.
struct cert_fields {
  const char *common_name;
  const char *org;
  const char *unit;
  const char *state;
  const char *locality;
  const char *country;
  const char *email;
  const char *alt_names;  // subjectAltName in the library's extension syntax ("DNS:a,DNS:b")
};

inline constexpr int ENCRYPT_MIN_BITS = 2048;

// The store answers this for a name that is known but has no certificate.
#define ENCRYPT_CERT_MARKER (reinterpret_cast<X509 *>(1))

// 1 when the random generator is seeded (after feeding it from the system when it was not).
int encrypt_seed(void);
// Overwrites a file with zero bytes and removes it; a missing or empty file counts as done.
int encrypt_wipe_file(const char *path);

// Keys.
int encrypt_make_key(const char *path, int bits, const char *pass);
EVP_PKEY *encrypt_read_key(const char *path, const char *pass);
int encrypt_save_key(const char *path, EVP_PKEY *key, const char *pass);
// Writes the public key of an unencrypted RSA private-key file as a PEM public-key file.
int encrypt_key_nopass(const char *pub_path, const char *priv_path);

// Self-signed server certificates for a host name.
int encrypt_make_cert(const char *cert_path, const char *key_path, const char *pass,
                      const char *host, int days);
int encrypt_make_cert_email(const char *cert_path, const char *key_path, const char *pass,
                            const char *host, const char *email, int days);
int encrypt_self_signed(const char *cert_path, EVP_PKEY *key, const char *host, const char *email,
                        int days);
int encrypt_self_signed(const char *cert_path, EVP_PKEY *key, const char *host, int days);
// The subjectAltName entries every self-signed server certificate carries besides its host name
// (extension syntax); returns 1.
int encrypt_set_alt_names(const char *text);
const char *encrypt_get_alt_names(void);
int encrypt_add_ext(X509 *cert, int nid, const char *value);

// Certificates and requests from subject fields.
int encrypt_make_request(const char *req_path, EVP_PKEY *key, const char *unused,
                         const cert_fields *fields);
int encrypt_make_request_file(const char *req_path, const char *key_path, const char *pass,
                              const char *unused, const cert_fields *fields);
int encrypt_make_cert_fields(const char *cert_path, EVP_PKEY *key, int days,
                             const cert_fields *fields);
int encrypt_make_cert_fields_file(const char *cert_path, const char *key_path, const char *pass,
                                  int days, const cert_fields *fields);

// Certificate files and texts.
X509 *encrypt_read_cert(const char *path);
int encrypt_write_cert(const char *path, X509 *cert);
EVP_PKEY *encrypt_cert_pubkey(const char *path);
char *encrypt_cert_text(X509 *cert);
X509 *encrypt_cert_from_text(const char *text);

// S/MIME (PKCS #7, detached and binary).
char *encrypt_smime_encrypt(X509 **certs, int count, const char *data, int len);
int encrypt_smime_decrypt(const char *pem, X509 *cert, EVP_PKEY *key, char **out, int *out_len);
char *encrypt_smime_sign(const char *data, int len, X509 *cert, EVP_PKEY *key);
// Checks the signature (not the signer's chain); a copy of the signer's certificate, or null.
X509 *encrypt_smime_verify(const char *data, int len, const char *sig_pem);

// Per-name store of correspondents' certificates and "certificate expected" flags in one folder.
int encrypt_set_store(const char *folder);
int encrypt_clear_store(void);
char *encrypt_store_cert_path(char *out, int size, const char *name);
char *encrypt_store_flag_path(char *out, int size, const char *name);
int encrypt_get_expect(const char *name);             // 1, 0, or 2 when unknown
int encrypt_set_expect(const char *name, int value);  // 2 removes the flag
// Null when unknown, ENCRYPT_CERT_MARKER when known without a certificate, else the certificate.
X509 *encrypt_get_stored_cert(const char *name);
int encrypt_store_cert(const char *name, X509 *cert);  // ENCRYPT_CERT_MARKER writes the marker

// Length of a leading PEM "PKCS7" block up to and including its end line's line feed, else 0.
int encrypt_pkcs7_length(const char *text);
// A number of the base64 characters of a text, or -1 when it has none.
int encrypt_text_fingerprint(const char *text);
// Encrypts, decrypts, signs and verifies a sample text, prints the results and ends the process.
[[noreturn]] void encrypt_demo(const char *key_path, const char *cert_path);
