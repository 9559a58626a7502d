// Keys, certificates and S/MIME on top of OpenSSL's EVP, X509 and PKCS7 interfaces.
#include "runtime/encrypt_lib.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/lib_file.h"
#include "runtime/lib_text.h"

namespace {

// Owners for the library's objects, so every early return frees what it made.
struct bio_del {
  // Frees a whole BIO chain, so a filter pushed onto one of these BIOs later would be released
  // with it.
  void operator()(BIO *b) const { BIO_free_all(b); }
};
struct pkey_del {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct x509_del {
  void operator()(X509 *x) const { X509_free(x); }
};
struct req_del {
  void operator()(X509_REQ *r) const { X509_REQ_free(r); }
};
struct p7_del {
  void operator()(PKCS7 *p) const { PKCS7_free(p); }
};
// Frees the stack only, not the certificates on it: those belong to the caller or to the PKCS7
// object they were read from.
struct sk_x509_del {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using bio_ptr = std::unique_ptr<BIO, bio_del>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_del>;
using x509_ptr = std::unique_ptr<X509, x509_del>;
using req_ptr = std::unique_ptr<X509_REQ, req_del>;
using p7_ptr = std::unique_ptr<PKCS7, p7_del>;
using sk_x509_ptr = std::unique_ptr<STACK_OF(X509), sk_x509_del>;

// Declare the guard before the BIO that reads through its handle: locals are destroyed in reverse
// order, so the BIO goes first and the file is closed after it.
struct file_closer {
  FILE *f;
  ~file_closer() {
    if (f) DFCLOSE(f);
  }
};

// Entries every self-signed server certificate names besides its host: four, two of them wildcards.
std::mutex g_alt_mutex;
// Guarded by g_alt_mutex. The text is in the subjectAltName syntax, entries separated by commas,
// and is appended to a certificate's own entry as it stands.
std::string g_alt_names = "DNS:localhost,DNS:*.localhost,DNS:localhost.localdomain,DNS:*.localdomain";

std::mutex g_store_mutex;
// Guarded by g_store_mutex. Empty means that no store is set, and store_path then refuses every
// name.
std::string g_store;

bool has_text(const char *s) { return s && *s; }

// Writes bytes to a temporary name, syncs and renames it into place (mode 0600).
int save_bytes(const char *path, const char *data, size_t len) {
  if (!has_text(path)) return 0;
  std::string tmp = std::string(path) + ".tmp";
  FILE *f = DFOPEN(tmp.c_str(), "wb");
  if (!f) return 0;
  // A zero length skips the write, so an empty file can be made on purpose, as encrypt_store_cert
  // does for the marker.
  bool ok = len == 0 || dfwrite(data, 1, len, f, __FILE__, __LINE__) == len;
  // The finishing call stands before "&& ok" so that it runs after a failed write too; the other
  // order would leave the stream unfinished.
  ok = lib_file_finish_tmp(f, __FILE__, __LINE__) && ok;
  if (!ok || !lib_file_commit_tmp(tmp.c_str(), path, __FILE__, __LINE__)) {
    unlink(tmp.c_str());
    return 0;
  }
  return 1;
}

// The data pointer leads into the BIO's own memory, so the BIO must stay alive until save_bytes
// has returned.
int save_bio(const char *path, BIO *mem) {
  char *data = nullptr;
  long len = BIO_get_mem_data(mem, &data);
  if (len < 0) return 0;
  return save_bytes(path, data, (size_t)len);
}

// A tracked, terminated copy of a memory BIO's contents (two bytes longer than the contents).
char *bio_text(BIO *mem) {
  char *data = nullptr;
  long len = BIO_get_mem_data(mem, &data);
  if (len < 0) return nullptr;
  // BIO memory carries no terminator, hence the copy. The caller owns the result and releases it
  // with DFREE.
  char *text = (char *)DMALLOC(len + 2);
  if (!text) return nullptr;
  if (len) memcpy(text, data, (size_t)len);
  text[len] = 0;
  text[len + 1] = 0;
  return text;
}

// The caller's pass phrase, or none: the library never prompts on a terminal.
int pass_cb(char *buf, int size, int, void *u) {
  const char *pass = (const char *)u;
  if (!has_text(pass)) return 0;
  int n = (int)strlen(pass);
  // A phrase that does not fit is refused rather than cut, since a cut one would only be a wrong
  // phrase. The length is returned and no terminator is copied.
  if (n > size) return 0;
  memcpy(buf, pass, (size_t)n);
  return n;
}

// A read BIO over a tracked file handle; the handle is closed by the guard.
bio_ptr file_bio(const char *path, file_closer &guard) {
  // A null or empty path and a failed open both give a null BIO. BIO_NOCLOSE leaves the handle to
  // the guard, which would otherwise close it a second time.
  guard.f = has_text(path) ? DFOPEN(path, "rb") : nullptr;
  if (!guard.f) return nullptr;
  return bio_ptr(BIO_new_fp(guard.f, BIO_NOCLOSE));
}

int set_serial(X509 *x) {
  unsigned char b[4];
  if (RAND_bytes(b, sizeof b) != 1) return 0;
  // A serial number is a positive integer; keep it in 31 bits and never zero.
  long v = (long)(((uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3]) &
                  0x7FFFFFFFu);
  // The mask clears the top bit, so bytes FF FF FF FF give 2147483647, while 80 00 00 00 give 0
  // and end up as 1.
  if (v == 0) v = 1;
  return ASN1_INTEGER_set(X509_get_serialNumber(x), v);
}

// Both times are offsets from now. The start lies two days back (172800 seconds), so a peer whose
// clock is slow still accepts a new certificate; with days = 365 the whole span is 367 days.
int set_validity(X509 *x, int days) {
  return X509_gmtime_adj(X509_getm_notBefore(x), -172800L) &&
         X509_gmtime_adj(X509_getm_notAfter(x), (long)days * 86400L);
}

// An absent value counts as success and adds nothing, which makes every subject field optional.
// The two -1 arguments mean "measure the string" and "append at the end"; the 0 starts a new name
// component.
int add_name(X509_NAME *name, const char *field, const char *value) {
  if (!has_text(value)) return 1;
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, (const unsigned char *)value, -1, -1,
                                    0);
}

// The order of the calls is the order of the parts in the finished name. The chain stops at the
// first field OpenSSL refuses, for example a country that is not two characters long, and the
// caller then drops the whole object.
int add_fields(X509_NAME *name, const cert_fields *f) {
  if (!f) return 1;
  return add_name(name, "CN", f->common_name) && add_name(name, "O", f->org) &&
         add_name(name, "OU", f->unit) && add_name(name, "ST", f->state) &&
         add_name(name, "L", f->locality) && add_name(name, "C", f->country) &&
         add_name(name, "emailAddress", f->email);
}

// A host name that may stand in the extension syntax as it is.
bool plain_host(const char *host) {
  // A comma separates entries in the extension text, so a host such as "a.org,b.org" would turn
  // into two entries; it is rejected here. Colons pass because IPv6 addresses need them.
  if (!has_text(host)) return false;
  for (const char *p = host; *p; p++)
    if (!isalnum((unsigned char)*p) && *p != '-' && *p != '.' && *p != '_' && *p != ':')
      return false;
  return true;
}

std::string host_alt_entry(const char *host) {
  if (!plain_host(host)) return "";
  unsigned char addr[16];
  if (inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1)
    return std::string("IP:") + host;
  // A colon is left only when the text is no IPv6 address, as in "mail:25"; that is no DNS name
  // either, so it gets no entry.
  if (strchr(host, ':')) return "";
  return std::string("DNS:") + host;
}

int write_pem_cert(const char *path, X509 *x) {
  // The PEM text is built in memory first, so a failed encoding never touches the file at path.
  bio_ptr mem(BIO_new(BIO_s_mem()));
  if (!mem || !PEM_write_bio_X509(mem.get(), x)) return 0;
  return save_bio(path, mem.get());
}

// A version 3 certificate with a fresh serial, the validity and the key, to be named and signed.
x509_ptr new_cert(EVP_PKEY *key, int days) {
  if (!key) return nullptr;
  x509_ptr x(X509_new());
  // The version field counts from zero, so 2 stands for version 3, which extensions require. The
  // certificate takes its own reference to the key, and the caller keeps the one it passed.
  if (!x || !X509_set_version(x.get(), 2) || !set_serial(x.get()) || !set_validity(x.get(), days) ||
      !X509_set_pubkey(x.get(), key))
    return nullptr;
  return x;
}

int sign_and_write(const char *path, X509 *x, EVP_PKEY *key) {
  // The signature covers the names and extensions, so this must be the last change to the
  // certificate; anything added afterwards would make it invalid.
  if (!X509_sign(x, key, EVP_sha256())) {
    ERR_clear_error();
    return 0;
  }
  return write_pem_cert(path, x);
}

EVP_PKEY *read_key_quiet(const char *path, const char *pass) {
  file_closer guard{nullptr};
  bio_ptr in = file_bio(path, guard);
  if (!in) return nullptr;
  EVP_PKEY *k = PEM_read_bio_PrivateKey(in.get(), nullptr, pass_cb, (void *)pass);
  // OpenSSL keeps errors in a queue per thread. Leftovers from a wrong pass phrase or a malformed
  // file could be taken for the failure of a later, unrelated call, so they are cleared on success
  // and failure alike.
  ERR_clear_error();
  return k;
}

// Any two dots in a row are refused, so "a..b" is turned away as well as "../x".
bool store_name_ok(const char *name) { return name && !strstr(name, ".."); }

char *store_path(char *out, int size, const char *name, const char *ending) {
  if (!out || size < 1) return nullptr;
  // The buffer is emptied before the checks, so a refused name leaves an empty string and not old
  // contents.
  out[0] = 0;
  std::lock_guard<std::mutex> lk(g_store_mutex);
  if (g_store.empty() || !store_name_ok(name)) return nullptr;
  // With the store "/srv/certs", name "bob" and ending ".txt" the result is "/srv/certs/bob.txt".
  // The lock is still held because g_store is read here.
  lib_snprintf(out, size, "%s%c%s%s", g_store.c_str(), '/', name, ending);
  return out;
}

}  // namespace

// ---- Seeding and wiping ----

int encrypt_seed(void) {
  // When OpenSSL has already seeded itself nothing more is done; the device is read only if it has
  // not.
  if (RAND_status() == 1) return 1;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  int ok = 0;
  // Feeds one byte at a time and stops as soon as the generator reports itself ready, after 1000
  // bytes at the latest. A failed read ends the loop with 0.
  for (int i = 0; i < 1000 && !ok; i++) {
    unsigned char b;
    if (read(fd, &b, 1) != 1) break;
    RAND_seed(&b, 1);
    ok = RAND_status() == 1;
  }
  close(fd);
  return ok;
}

int encrypt_wipe_file(const char *path) {
  if (!has_text(path)) return 1;
  long long size = lib_file_size_or0(path);
  // A size of zero counts as success, as there is nothing to overwrite; an empty file is left in
  // place.
  if (size <= 0) return 1;
  // "r+b" opens the file without truncating it, so the zeros go over the existing contents; "wb"
  // would release the old blocks first.
  FILE *f = DFOPEN(path, "r+b");
  if (!f) return 0;
  char zero[4096] = {};
  long long left = size;
  while (left > 0) {
    // The last piece is cut to what is left: 10000 bytes are written as 4096, 4096 and 1808.
    size_t n = (size_t)std::min<long long>(left, (long long)sizeof zero);
    if (dfwrite(zero, 1, n, f, __FILE__, __LINE__) != n) break;
    left -= (long long)n;
  }
  // fflush hands the stream's buffer to the system and fsync sends it to the device. Both must
  // come before the removal, or the zeros might never be written out.
  fflush(f);
  fsync(fileno(f));
  DFCLOSE(f);
  return remove(path) == 0 ? 1 : 0;
}

// ---- Keys ----

int encrypt_make_key(const char *path, int bits, const char *pass) {
  encrypt_seed();
  // A smaller request is raised to the minimum, not refused, so the key can be longer than the
  // caller asked for.
  if (bits < ENCRYPT_MIN_BITS) bits = ENCRYPT_MIN_BITS;
  pkey_ptr key(EVP_RSA_gen((unsigned int)bits));
  if (!key) return 0;
  return encrypt_save_key(path, key.get(), pass);
}

// The caller owns the returned key and frees it with EVP_PKEY_free. Null covers a missing file, a
// wrong pass phrase and unreadable text alike.
EVP_PKEY *encrypt_read_key(const char *path, const char *pass) { return read_key_quiet(path, pass); }

int encrypt_save_key(const char *path, EVP_PKEY *key, const char *pass) {
  if (!has_text(path) || !key) return 0;
  // save_bytes puts a new file in place by renaming, which would leave the old key's bytes on the
  // disk, so they are overwritten first.
  encrypt_wipe_file(path);
  // The key's text lives in memory that is cleansed when freed.
  bio_ptr mem(BIO_new(BIO_s_secmem()));
  if (!mem) return 0;
  // Without a pass phrase the cipher is null and the key is written unencrypted; the phrase and
  // its length are then passed as null and 0 to match.
  const EVP_CIPHER *enc = has_text(pass) ? EVP_des_ede3_cbc() : nullptr;
  int ok = PEM_write_bio_PrivateKey_traditional(
      mem.get(), key, enc, enc ? (unsigned char *)pass : nullptr, enc ? (int)strlen(pass) : 0,
      nullptr, nullptr);
  if (!ok) {
    ERR_clear_error();
    return 0;
  }
  return save_bio(path, mem.get());
}

int encrypt_key_nopass(const char *pub_path, const char *priv_path) {
  // Reading with no pass phrase makes a protected key fail here, so a result of 1 also tells the
  // caller that the private key file needs none. Only RSA keys are accepted.
  pkey_ptr key(read_key_quiet(priv_path, nullptr));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return 0;
  bio_ptr mem(BIO_new(BIO_s_mem()));
  if (!mem || !PEM_write_bio_PUBKEY(mem.get(), key.get())) return 0;
  return save_bio(pub_path, mem.get());
}

// ---- Self-signed server certificates ----

int encrypt_set_alt_names(const char *text) {
  std::lock_guard<std::mutex> lk(g_alt_mutex);
  // Null is stored as the empty text, after which new server certificates name only their own
  // host.
  g_alt_names = text ? text : "";
  return 1;
}

const char *encrypt_get_alt_names(void) {
  // The copy belongs to the calling thread, so the pointer stays valid while other threads set new
  // names, but only until this thread's next call.
  static thread_local std::string copy;
  std::lock_guard<std::mutex> lk(g_alt_mutex);
  copy = g_alt_names;
  return copy.c_str();
}

int encrypt_add_ext(X509 *cert, int nid, const char *value) {
  if (!cert || !value) return 0;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is given as both issuer and subject because it signs itself; extensions that
  // refer to the issuer take their values from it.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) {
    ERR_clear_error();
    return 0;
  }
  // X509_add_ext stores a copy, appended at the end for -1, so the extension made above is freed
  // whether or not the call succeeds.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok ? 1 : 0;
}

int encrypt_self_signed(const char *cert_path, EVP_PKEY *key, const char *host, const char *email,
                        int days) {
  x509_ptr x = new_cert(key, days);
  if (!x) return 0;
  // This is the certificate's own name object, not a copy. The issuer is copied from it, so the
  // subject must be complete before X509_set_issuer_name runs.
  X509_NAME *name = X509_get_subject_name(x.get());
  if (!add_name(name, "CN", host) || !add_name(name, "emailAddress", email) ||
      !X509_set_issuer_name(x.get(), name)) {
    ERR_clear_error();
    return 0;
  }
  if (has_text(host)) {
    if (!encrypt_add_ext(x.get(), NID_netscape_cert_type, "server")) return 0;
    if (plain_host(host) && !encrypt_add_ext(x.get(), NID_netscape_ssl_server_name, host)) return 0;
  }
  // The host itself first, so that clients checking the name find it.
  std::string alt = host_alt_entry(host);
  std::string extra = encrypt_get_alt_names();
  // For host "mail.example.org" and extra "DNS:localhost" this gives
  // "DNS:mail.example.org,DNS:localhost". If the host has no entry the comma is left out, and if
  // both are empty the extension is not added.
  if (!extra.empty()) alt += (alt.empty() ? "" : ",") + extra;
  if (!alt.empty() && !encrypt_add_ext(x.get(), NID_subject_alt_name, alt.c_str())) return 0;
  return sign_and_write(cert_path, x.get(), key);
}

int encrypt_self_signed(const char *cert_path, EVP_PKEY *key, const char *host, int days) {
  return encrypt_self_signed(cert_path, key, host, nullptr, days);
}

// Loads the key for this one call; it is freed on return, after the certificate has been signed
// and written.
int encrypt_make_cert_email(const char *cert_path, const char *key_path, const char *pass,
                            const char *host, const char *email, int days) {
  pkey_ptr key(read_key_quiet(key_path, pass));
  if (!key) return 0;
  return encrypt_self_signed(cert_path, key.get(), host, email, days);
}

int encrypt_make_cert(const char *cert_path, const char *key_path, const char *pass,
                      const char *host, int days) {
  return encrypt_make_cert_email(cert_path, key_path, pass, host, nullptr, days);
}

// ---- Certificates and requests from subject fields ----

int encrypt_make_request(const char *req_path, EVP_PKEY *key, const char *, const cert_fields *f) {
  if (!key) return 0;
  req_ptr req(X509_REQ_new());
  // Version 0 is how version 1 is encoded, the one used for certificate requests. The signature
  // comes last in the chain since it covers the subject and the public key set before it.
  if (!req || !X509_REQ_set_version(req.get(), 0) || !X509_REQ_set_pubkey(req.get(), key) ||
      !add_fields(X509_REQ_get_subject_name(req.get()), f) ||
      !X509_REQ_sign(req.get(), key, EVP_sha256())) {
    ERR_clear_error();
    return 0;
  }
  bio_ptr mem(BIO_new(BIO_s_mem()));
  if (!mem || !PEM_write_bio_X509_REQ(mem.get(), req.get())) return 0;
  return save_bio(req_path, mem.get());
}

int encrypt_make_request_file(const char *req_path, const char *key_path, const char *pass,
                              const char *unused, const cert_fields *f) {
  pkey_ptr key(read_key_quiet(key_path, pass));
  if (!key) return 0;
  return encrypt_make_request(req_path, key.get(), unused, f);
}

int encrypt_make_cert_fields(const char *cert_path, EVP_PKEY *key, int days, const cert_fields *f) {
  x509_ptr x = new_cert(key, days);
  if (!x) return 0;
  X509_NAME *name = X509_get_subject_name(x.get());
  if (!add_fields(name, f) || !X509_set_issuer_name(x.get(), name)) {
    ERR_clear_error();
    return 0;
  }
  // These names come from the caller in the extension's own syntax and are used alone: the shared
  // list in g_alt_names is not added here. Text that OpenSSL cannot parse fails the whole
  // certificate.
  if (f && has_text(f->alt_names) &&
      !encrypt_add_ext(x.get(), NID_subject_alt_name, f->alt_names))
    return 0;
  return sign_and_write(cert_path, x.get(), key);
}

int encrypt_make_cert_fields_file(const char *cert_path, const char *key_path, const char *pass,
                                  int days, const cert_fields *f) {
  pkey_ptr key(read_key_quiet(key_path, pass));
  if (!key) return 0;
  return encrypt_make_cert_fields(cert_path, key.get(), days, f);
}

// ---- Certificate files and texts ----

X509 *encrypt_read_cert(const char *path) {
  file_closer guard{nullptr};
  bio_ptr in = file_bio(path, guard);
  if (!in) return nullptr;
  // Reads the first certificate in the file and skips text in front of its BEGIN line. The caller
  // frees the result.
  X509 *x = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  return x;
}

int encrypt_write_cert(const char *path, X509 *cert) {
  if (!cert) return 0;
  return write_pem_cert(path, cert);
}

EVP_PKEY *encrypt_cert_pubkey(const char *path) {
  x509_ptr x(encrypt_read_cert(path));
  // X509_get_pubkey returns a reference of its own, so the key outlives the certificate freed
  // here; the caller must release it.
  return x ? X509_get_pubkey(x.get()) : nullptr;
}

char *encrypt_cert_text(X509 *cert) {
  if (!cert) return nullptr;
  bio_ptr mem(BIO_new(BIO_s_mem()));
  if (!mem || !PEM_write_bio_X509(mem.get(), cert)) return nullptr;
  return bio_text(mem.get());
}

X509 *encrypt_cert_from_text(const char *text) {
  if (!text) return nullptr;
  // The length -1 makes OpenSSL measure the text, which must therefore be terminated. The BIO
  // reads the caller's memory without copying it.
  bio_ptr mem(BIO_new_mem_buf(text, -1));
  if (!mem) return nullptr;
  X509 *x = PEM_read_bio_X509(mem.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  return x;
}

// ---- S/MIME ----

char *encrypt_smime_encrypt(X509 **certs, int count, const char *data, int len) {
  if (!certs || count < 1 || !data || len < 0) return nullptr;
  sk_x509_ptr sk(sk_X509_new_null());
  if (!sk) return nullptr;
  // One missing certificate fails the whole call, so a message is never encrypted for only part of
  // the list.
  for (int i = 0; i < count; i++)
    if (!certs[i] || !sk_X509_push(sk.get(), certs[i])) return nullptr;
  bio_ptr in(BIO_new_mem_buf(data, len));
  if (!in) return nullptr;
  // Each certificate on the stack becomes a recipient, and any one of their private keys can open
  // the result. PKCS7_BINARY keeps the data's line endings as they are.
  p7_ptr p7(PKCS7_encrypt(sk.get(), in.get(), EVP_des_ede3_cbc(), PKCS7_DETACHED | PKCS7_BINARY));
  bio_ptr out(BIO_new(BIO_s_mem()));
  if (!p7 || !out || !PEM_write_bio_PKCS7(out.get(), p7.get())) {
    ERR_clear_error();
    return nullptr;
  }
  return bio_text(out.get());
}

int encrypt_smime_decrypt(const char *pem, X509 *cert, EVP_PKEY *key, char **out, int *out_len) {
  // The outputs are reset before any check, so after every failure the caller sees null and 0 and
  // has nothing to free.
  if (out) *out = nullptr;
  if (out_len) *out_len = 0;
  if (!pem || !key || !out) return 0;
  bio_ptr in(BIO_new_mem_buf(pem, -1));
  if (!in) return 0;
  p7_ptr p7(PEM_read_bio_PKCS7(in.get(), nullptr, nullptr, nullptr));
  bio_ptr plain(BIO_new(BIO_s_mem()));
  if (!p7 || !plain || !PKCS7_decrypt(p7.get(), key, cert, plain.get(), PKCS7_DETACHED | PKCS7_BINARY)) {
    ERR_clear_error();
    return 0;
  }
  char *text = bio_text(plain.get());
  if (!text) return 0;
  *out = text;
  // The length leaves out the two zero bytes bio_text adds. Content that itself holds zero bytes
  // can only be measured this way, not with strlen.
  if (out_len) {
    char *data = nullptr;
    *out_len = (int)BIO_get_mem_data(plain.get(), &data);
  }
  return 1;
}

char *encrypt_smime_sign(const char *data, int len, X509 *cert, EVP_PKEY *key) {
  if (!data || len < 0 || !cert || !key) return nullptr;
  bio_ptr in(BIO_new_mem_buf(data, len));
  if (!in) return nullptr;
  // A detached signature does not contain the data, so the verifier must be given exactly the same
  // bytes; PKCS7_BINARY prevents line endings from being converted before signing. The signer's
  // certificate is included, which is where encrypt_smime_verify finds it.
  p7_ptr p7(PKCS7_sign(cert, key, nullptr, in.get(), PKCS7_DETACHED | PKCS7_BINARY));
  bio_ptr out(BIO_new(BIO_s_mem()));
  if (!p7 || !out || !PEM_write_bio_PKCS7(out.get(), p7.get())) {
    ERR_clear_error();
    return nullptr;
  }
  return bio_text(out.get());
}

X509 *encrypt_smime_verify(const char *data, int len, const char *sig_pem) {
  if (!data || len < 0 || !sig_pem) return nullptr;
  bio_ptr sig(BIO_new_mem_buf(sig_pem, -1));
  bio_ptr in(BIO_new_mem_buf(data, len));
  if (!sig || !in) return nullptr;
  p7_ptr p7(PEM_read_bio_PKCS7(sig.get(), nullptr, nullptr, nullptr));
  // PKCS7_NOVERIFY leaves out the check of the certificate's chain. A result thus says that the
  // data matches a signature by the returned certificate's key; whose certificate it is remains
  // for the caller to decide, for instance by comparing it with a stored one.
  const int flags = PKCS7_NOVERIFY | PKCS7_DETACHED | PKCS7_BINARY;
  if (!p7 || PKCS7_verify(p7.get(), nullptr, nullptr, in.get(), nullptr, flags) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  sk_x509_ptr signers(PKCS7_get0_signers(p7.get(), nullptr, flags));
  if (!signers || sk_X509_num(signers.get()) < 1) {
    ERR_clear_error();
    return nullptr;
  }
  // The signers on the stack belong to p7, which is freed on return, so the caller gets a
  // duplicate to own. With several signers only the first is returned.
  return X509_dup(sk_X509_value(signers.get(), 0));
}

// ---- The correspondents' store ----

int encrypt_set_store(const char *folder) {
  std::lock_guard<std::mutex> lk(g_store_mutex);
  g_store = folder ? folder : "";
  // The folder is made for its owner only; one that already exists keeps its mode.
  if (!g_store.empty()) mkdir(g_store.c_str(), 0700);
  return 1;
}

// Only forgets the folder's name; the files in it stay and can be reached again through
// encrypt_set_store.
int encrypt_clear_store(void) {
  std::lock_guard<std::mutex> lk(g_store_mutex);
  g_store.clear();
  return 1;
}

char *encrypt_store_cert_path(char *out, int size, const char *name) {
  return store_path(out, size, name, ".txt");
}

char *encrypt_store_flag_path(char *out, int size, const char *name) {
  return store_path(out, size, name, ".expect_cert");
}

// Three answers: 1 and 0 are recorded values, 2 means nothing is recorded, which covers no store,
// a refused name, a missing file and an empty one. Only the first character counts, so "11" reads
// as 1.
int encrypt_get_expect(const char *name) {
  char path[1000];
  if (!encrypt_store_flag_path(path, sizeof path, name)) return 2;
  FILE *f = DFOPEN(path, "rb");
  if (!f) return 2;
  int c = fgetc(f);
  DFCLOSE(f);
  if (c == EOF) return 2;
  return c == '1' ? 1 : 0;
}

int encrypt_set_expect(const char *name, int value) {
  char path[1000];
  if (!encrypt_store_flag_path(path, sizeof path, name)) return 0;
  // Unknown is kept as the absence of the file, so setting 2 removes it, and succeeds even if
  // there was none. A value other than 1 or 2 is stored as "0".
  if (value == 2) {
    remove(path);
    return 1;
  }
  const char *text = value == 1 ? "11" : "0";
  return save_bytes(path, text, strlen(text));
}

X509 *encrypt_get_stored_cert(const char *name) {
  char path[1000];
  if (!encrypt_store_cert_path(path, sizeof path, name)) return nullptr;
  if (!lib_is_file(path)) return nullptr;
  X509 *x = encrypt_read_cert(path);
  // Null means no entry, while the marker means that a file exists but holds no readable
  // certificate. Callers must compare with the marker before using or freeing the result as a
  // certificate.
  return x ? x : ENCRYPT_CERT_MARKER;
}

int encrypt_store_cert(const char *name, X509 *cert) {
  char path[1000];
  if (!cert || !encrypt_store_cert_path(path, sizeof path, name)) return 0;
  // The marker is recognised by its address and saved as an empty file, which
  // encrypt_get_stored_cert turns back into the marker. This must precede write_pem_cert, which
  // expects a real certificate.
  if (cert == ENCRYPT_CERT_MARKER) return save_bytes(path, "", 0);
  return write_pem_cert(path, cert);
}

// ---- Small utilities ----

int encrypt_pkcs7_length(const char *text) {
  static const char begin[] = "-----BEGIN PKCS7-----";
  static const char end[] = "-----END PKCS7-----\n";
  if (!text || strncmp(text, begin, sizeof begin - 1) != 0) return 0;
  const char *e = strstr(text, end);
  if (!e) return 0;
  // Counts up to and including the newline after the END line, so a block can be cut from a longer
  // text. With the END line starting at offset 87 the result is 87 + 20 = 107; sizeof counts the
  // terminator, hence the - 1.
  return (int)(e - text) + (int)sizeof end - 1;
}

int encrypt_text_fingerprint(const char *text) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  if (!text) return -1;
  uint32_t h = 0;
  int found = 0;
  for (const char *p = text; *p; p++) {
    const char *at = strchr(alphabet, *p);
    // Characters outside the alphabet, line breaks among them, are skipped, so the same encoded
    // text wrapped at another width gives the same number.
    if (!at) continue;
    // Unsigned arithmetic wraps at 32 bits by definition. "BC" gives 1 * 133 + 2 = 135, and "A"
    // gives 0, which is why found is needed to tell it from a text with nothing to count.
    h = h * 133u + (uint32_t)(at - alphabet);
    found = 1;
  }
  if (!found) return -1;
  // The remainder is taken before the sign is dropped: it lies within 999999999 either way, so
  // negating it cannot overflow. For h = 0x80000000 it is -147483648, returned as 147483648.
  int r = (int32_t)h % 1000000000;
  return r < 0 ? -r : r;
}

// Runs one sample through encryption, decryption, signing and verification, prints each outcome
// and ends the process with status 0 whatever the results. Missing files show up as zero lengths
// and "verify failed", because the helpers return null for null certificates or keys.
void encrypt_demo(const char *key_path, const char *cert_path) {
  static const char sample[] = "Testing Message Stuff!\nMore";
  x509_ptr cert(encrypt_read_cert(cert_path));
  pkey_ptr key(read_key_quiet(key_path, nullptr));
  X509 *list[1] = {cert.get()};
  char *enc = cert ? encrypt_smime_encrypt(list, 1, sample, (int)strlen(sample)) : nullptr;
  printf("enc=%d:[%s]\n", enc ? (int)strlen(enc) : 0, enc ? enc : "");
  char *plain = nullptr;
  int plain_len = 0;
  int dec = enc ? encrypt_smime_decrypt(enc, cert.get(), key.get(), &plain, &plain_len) : 0;
  printf("dec=%d\n", dec);
  printf("rslt=%d:[%s]\n", plain_len, plain ? plain : "");
  char *sig = encrypt_smime_sign(sample, (int)strlen(sample), cert.get(), key.get());
  x509_ptr signer(sig ? encrypt_smime_verify(sample, (int)strlen(sample), sig) : nullptr);
  if (!signer)
    printf("verify failed\n");
  else if (X509_cmp(signer.get(), cert.get()) == 0)
    printf("verify same as original cert\n");
  else
    printf("verify different from original cert\n");
  if (enc) DFREE(enc);
  if (plain) DFREE(plain);
  if (sig) DFREE(sig);
  fflush(stdout);
  exit(0);
}
