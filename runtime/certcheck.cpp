// Peer certificate checks, the accepted-certificate store, certificate information, the expiry
// report and domain keys of the TLS layer.
#include "runtime/certcheck.h"

#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "runtime/dfopen.h"
#include "runtime/encrypt_lib.h"
#include "runtime/lib_file.h"
#include "runtime/lib_text.h"
#include "runtime/myssl_int.h"

namespace {

// Decides whether a peer certificate that failed OpenSSL's checks may pass, and reads dates, names
// and keys out of certificate files. A failure enters at myssl_verify_cb, which takes the
// fingerprint and asks myssl_accept_cert; that looks for the fingerprint's file first and then
// turns to the hook. The hook and the shown flag are the only state shared between threads here,
// and both are atomic. Install the hook before the first connection that needs it, because without
// one a certificate not yet stored is refused.
std::atomic<myssl_accept_fn> g_accept_hook{nullptr};
// Set once and not cleared again, so without a hook only the first failing certificate of the
// process has its subject printed.
std::atomic<int> g_subject_shown{0};

bool hex_fingerprint(const char *fp) {
  // The fingerprint becomes part of a file name, so exactly 64 hex digits are let through. Upper
  // case is refused to keep one certificate from having two names.
  if (!fp || strlen(fp) != MYSSL_FINGER_HEX - 1) return false;
  for (const char *p = fp; *p; p++)
    if (!isxdigit((unsigned char)*p) || isupper((unsigned char)*p)) return false;
  return true;
}

bool exists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// The ctime text of a moment, without its line feed.
void date_text(long long t, char *out, int size) {
  time_t tt = (time_t)t;
  char buf[32];
  lib_ctime_r(&tt, buf);
  size_t n = strlen(buf);
  while (n && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = 0;
  lib_ncpy(out, buf, size - 1);
}

// The value of two digits, 0 to 99, or -1 when either is not a digit: "07" gives 7. Two bytes must
// be readable at p.
int two(const unsigned char *p) {
  if (!isdigit(p[0]) || !isdigit(p[1])) return -1;
  return (p[0] - '0') * 10 + (p[1] - '0');
}

}  // namespace

// ---- Verification callbacks and the accepted store ----

int myssl_verify_none_cb(int, X509_STORE_CTX *) { return 1; }

int myssl_verify_cb(int ok, X509_STORE_CTX *store) {
  // OpenSSL calls this for certificates that pass too; only a failure goes on to the store and the
  // hook.
  if (ok) return ok;
  X509 *cert = X509_STORE_CTX_get_current_cert(store);
  char subject[1000] = "";
  char fp[MYSSL_FINGER_HEX] = "";
  if (cert) {
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    myssl_cert_fingerprint(cert, fp);
  }
  // The error text has to be fetched before the next line resets the error it is taken from.
  const char *error = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
  // The error is cleared first because, on acceptance, it would otherwise remain as the
  // connection's verify result. A refusal sets its own error below.
  X509_STORE_CTX_set_error(store, X509_V_OK);
  if (cert && myssl_accept_cert(subject, error, fp)) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

int myssl_set_accept_hook(myssl_accept_fn hook) {
  // A null hook takes the present one out, and unstored certificates are refused again.
  g_accept_hook.store(hook);
  return 1;
}

char *myssl_cert_fingerprint(X509 *cert, char *out) {
  // out starts empty, so a failure returns "", which myssl_accept_cert refuses as a malformed
  // fingerprint.
  out[0] = 0;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!cert || !X509_digest(cert, EVP_sha256(), md, &n) || n * 2 + 1 > MYSSL_FINGER_HEX) {
    // OpenSSL's error queue belongs to the thread; an entry left behind could be taken for the
    // failure of a later TLS call.
    ERR_clear_error();
    return out;
  }
  static const char hex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < n; i++) {
    // The high half of the byte comes first: 0xa7 gives 'a' from 10 and '7' from 7.
    out[i * 2] = hex[md[i] >> 4];
    out[i * 2 + 1] = hex[md[i] & 15];
  }
  out[n * 2] = 0;
  return out;
}

int myssl_accept_cert(const char *subject, const char *error, const char *fingerprint) {
  if (!subject) subject = "";
  if (!error) error = "";
  // Loaded once, so the null tests and the call below use the same hook even if another thread
  // changes it meanwhile.
  myssl_accept_fn hook = g_accept_hook.load();
  if (!hook && !g_subject_shown.exchange(1)) myssl_print_subject(subject, myssl_info);
  if (!hex_fingerprint(fingerprint)) return 0;
  char path[MYSSL_PATH_SIZE];
  myssl_finger_path(fingerprint, path);
  // Being able to open the file is the whole test; the subject and error inside are not compared.
  if (FILE *f = DFOPEN(path, "r")) {
    DFCLOSE(f);
    return 1;
  }
  // A certificate that failed the checks is never taken on trust: only a hook can accept it.
  if (!hook) {
    myssl_error("Certificate refused (%s): %s\n", subject, error);
    return 0;
  }
  if (!hook(subject, error)) return 0;
  // When the file cannot be written the certificate still passes this time, and the hook is asked
  // again at the next failure.
  if (FILE *f = DFOPEN(path, "w")) {
    fprintf(f, "%s\n%s\n", subject, error);
    DFCLOSE(f);
  }
  return 1;
}

int myssl_print_subject(const char *subject, log_hook_fn writer) {
  if (!writer) return 1;
  writer(" Remote Sites Certificate:-\n");
  char copy[1000];
  lib_ncpy(copy, subject ? subject : "", 999);
  static const struct {
    const char *prefix;
    const char *format;
  } fields[] = {
      {"C=", "\tCountry: %s\n"}, {"ST=", "\tState:   %s\n"}, {"O=", "\tOrg:     %s\n"},
      {"OU=", "\tUnit:    %s\n"}, {"CN=", "\tName:    %s\n"}, {"L=", "\tCity:    %s\n"},
      {"Email=", "\tEmail:   %s\n"},
  };
  char *cursor = nullptr;
  // strtok_r cuts up the copy and skips empty fields, so "/C=GB/O=Example" gives "C=GB" and
  // "O=Example". A value holding '/' is split as well, and its rest is printed as a line of its
  // own.
  for (char *field = strtok_r(copy, "/", &cursor); field; field = strtok_r(nullptr, "/", &cursor)) {
    bool done = false;
    for (auto &f : fields) {
      size_t n = strlen(f.prefix);
      if (strncmp(field, f.prefix, n) == 0) {
        writer(f.format, field + n);
        done = true;
        break;
      }
    }
    if (!done) writer("\t%s\n", field);
  }
  return 1;
}

const char *myssl_verify_error_text(int code) {
  switch (code) {
    case 10: return "Server's certificate has expired";
    case 12: return "WARNING: CRL has expired";
    case 18: return "Server's certificate is self signed";
    case 20: return "Server's certificate issuer's certificate isn't available locally";
    case 21: return "Unable to verify leaf signature";
    case 23: return "Certificate revoked";
    default: {
      // The text lasts until the same thread asks for another unlisted code.
      static thread_local char text[40];
      snprintf(text, sizeof text, "Certificate error %d", code);
      return text;
    }
  }
}

int myssl_name_hash(const char *text, int modulus) {
  if (!text || modulus == 0) return 0;
  uint32_t h = 0;
  // Unsigned arithmetic lets the sum wrap without undefined behaviour, and signed char gives bytes
  // above 127 the same value on every platform. "ab" gives 97 * 8 + 98 = 874, so modulus 100
  // returns 74. Each step shifts by three bits, so only the last 11 characters count.
  for (const char *p = text; *p; p++) h = h * 8u + (uint32_t)(int32_t)(signed char)*p;
  int32_t r = (int32_t)h % modulus;
  return r < 0 ? -r : r;
}

char *myssl_finger_path(const char *hash, char *out) {
  lib_snprintf(out, MYSSL_PATH_SIZE, "zftp/finger_%s.dat", hash ? hash : "");
  myssl_make_dirs(out, 0700);
  return out;
}

int myssl_make_dirs(const char *path, int mode) {
  if (!path) return 0;
  // The result of the call is not passed on: 1 says only that a path was given.
  lib_mkdir_parents(path, mode);
  return 1;
}

// ---- Certificate information ----

long long myssl_asn1_time(const ASN1_TIME *t) {
  // 0 stands for a missing or malformed time. The year is read first, in four digits or two, and p
  // and len move together past each part, so what follows is the same for both forms.
  if (!t) return 0;
  const unsigned char *p = ASN1_STRING_get0_data(t);
  int len = ASN1_STRING_length(t);
  int year;
  if (ASN1_STRING_type(t) == V_ASN1_GENERALIZEDTIME) {
    if (len < 12) return 0;
    int hi = two(p), lo = two(p + 2);
    if (hi < 0 || lo < 0) return 0;
    year = hi * 100 + lo;
    p += 4;
    len -= 4;
  } else {
    if (len < 10) return 0;
    year = two(p);
    if (year < 0) return 0;
    // Two-digit years turn at 50: "49" is 2049 and "50" is 1950.
    year += year < 50 ? 2000 : 1900;
    p += 2;
    len -= 2;
  }
  int mon = two(p), day = two(p + 2), hour = two(p + 4), min = two(p + 6);
  if (mon < 1 || day < 1 || hour < 0 || min < 0) return 0;
  p += 8;
  len -= 8;
  int sec = 0;
  if (len >= 2 && isdigit(p[0])) {
    sec = two(p);
    if (sec < 0) return 0;
    p += 2;
    len -= 2;
  }
  while (len > 0 && *p == '.') {  // fractions of a second
    p++;
    len--;
    while (len > 0 && isdigit(*p)) {
      p++;
      len--;
    }
  }
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC whatever the local time zone, and carries fields beyond their
  // range into the next larger one.
  long long result = (long long)timegm(&tm);
  if (len >= 5 && (*p == '+' || *p == '-')) {
    int oh = two(p + 1), om = two(p + 3);
    if (oh >= 0 && om >= 0) {
      long long offset = (oh * 60LL + om) * 60;
      // A plus offset means a clock ahead of UTC, so it is taken away: 12:00 with +0130 loses 5400
      // seconds and becomes 10:30.
      result += *p == '+' ? -offset : offset;
    }
  }
  return result;
}

int myssl_cert_info(const char *path, char *subject, char *issuer, char *dns, char *expiry,
                    int size) {
  FILE *f = path ? DFOPEN(path, "r") : nullptr;
  if (!f) {
    myssl_error("Can't open certificate file%s\n", path ? path : "");
    return 0;
  }
  // PEM blocks of other kinds, such as a private key, are skipped until the first certificate.
  X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  DFCLOSE(f);
  if (!x) {
    ERR_clear_error();
    myssl_error("Can't read certificate %s\n", path);
    return 0;
  }
  char buf[1000];
  if (subject) {
    X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof buf);
    lib_ncpy(subject, buf, size - 1);
  }
  if (issuer) {
    X509_NAME_oneline(X509_get_issuer_name(x), buf, sizeof buf);
    lib_ncpy(issuer, buf, size - 1);
  }
  if (expiry) date_text(myssl_asn1_time(X509_get0_notAfter(x)), expiry, size);
  if (dns) {
    dns[0] = 0;
    GENERAL_NAMES *names =
        (GENERAL_NAMES *)X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr);
    int used = 0;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); i++) {
      GENERAL_NAME *g = sk_GENERAL_NAME_value(names, i);
      // d is a union, and dNSName may be read only when the type is GEN_DNS.
      if (g->type != GEN_DNS) continue;
      const char *name = (const char *)ASN1_STRING_get0_data(g->d.dNSName);
      int n = ASN1_STRING_length(g->d.dNSName);
      int need = n + (used ? 1 : 0);
      // The list ends at the first name that does not fit, so no name is cut short. With size 16,
      // "a.example" takes 9 of 15 bytes; a second name that long needs 10 with its comma and is
      // left out.
      if (used + need > size - 1) break;
      if (used) dns[used++] = ',';
      memcpy(dns + used, name, (size_t)n);
      used += n;
      dns[used] = 0;
    }
    GENERAL_NAMES_free(names);
  }
  X509_free(x);
  return 1;
}

int myssl_expiry_report(char *text, int size) {
  int count = 0;
  long long now = (long long)time(nullptr);
  for (domain_context *d = myssl_domain_list(); d; d = d->next) {
    SSL_CTX *ctx = d->ctx.load();
    // The certificate is borrowed from the context and must not be freed here.
    X509 *x = ctx ? SSL_CTX_get0_certificate(ctx) : nullptr;
    if (!x) return 0;
    long long end = myssl_asn1_time(X509_get0_notAfter(x));
    char date[100];
    date_text(end, date, sizeof date);
    long long days = (end - now) / 86400;
    // Division drops the part day, so 13 days and 23 hours counts as 13 and is reported, while 14
    // full days is not. An unreadable date, returned as 0, lies thousands of days back and is
    // skipped by the lower limit.
    if (days < -729 || days >= MYSSL_EXPIRY_DAYS) continue;
    count++;
    myssl_info("ssl: certificate for %s expires %s\n", d->name, date);
    // The text takes the first ten entries only; the log and the returned count take in the later
    // ones too.
    if (count <= 10 && text && size > 0)
      lib_snprintf_cat(text, size, " - %s  %s: %s\n", d->name, end < now ? "Expired" : "Expires",
                       date);
  }
  return count;
}

// ---- Domain keys ----

int myssl_domain_key(const char *key_name, const char *pub_name, int regenerate, char *out) {
  std::string key_path = std::string(myssl_cert_dir()) + (key_name ? key_name : "");
  // Regenerating means deleting the old file, so the creation below serves both a first key and a
  // renewed one. The private key comes first because the public one is made from it.
  if (regenerate && exists(key_path.c_str())) remove(key_path.c_str());
  if (!exists(key_path.c_str())) {
    myssl_warn_seed();
    myssl_info("myssl: Creating %d bit private key...\n", MYSSL_DOMAIN_KEY_BITS);
    myssl_make_dirs(key_path.c_str(), 0700);
    int r = encrypt_make_key(key_path.c_str(), MYSSL_DOMAIN_KEY_BITS, nullptr);
    if (!r) {
      myssl_error("myssl: FAILED Created private key file (%s) %d\n", key_path.c_str(), r);
      return 0;
    }
    myssl_error("myssl: Created private key file (%s) %d\n", key_path.c_str(), r);
  }
  std::string pub_path = std::string(myssl_cert_dir()) + (pub_name ? pub_name : "");
  if (regenerate && exists(pub_path.c_str())) remove(pub_path.c_str());
  if (!exists(pub_path.c_str())) {
    myssl_make_dirs(pub_path.c_str(), 0700);
    encrypt_key_nopass(pub_path.c_str(), key_path.c_str());
    myssl_info("myssl: Created domain key (%s)\n", pub_path.c_str());
  }
  // out holds an error text until a key is read, and the function still returns 1 then, so the
  // return value alone does not show that out holds a key.
  if (out) lib_ncpy(out, "error reading public key", 999);
  if (exists(pub_path.c_str())) {
    myssl_info("myssl: Loading domain key (%s)\n", pub_path.c_str());
    if (out && !myssl_read_pubkey(pub_path.c_str(), 1000, out))
      lib_ncpy(out, "error reading public key 2", 999);
  }
  return 1;
}

int myssl_read_pubkey(const char *path, int size, char *out) {
  if (!out || size < 1) return 0;
  out[0] = 0;
  FILE *f = path ? DFOPEN(path, "r") : nullptr;
  if (!f) {
    myssl_info("myssl: can't open domainkey public key (%s)", path ? path : "");
    return 0;
  }
  int result = 0;
  bool body = false;
  size_t used = 0;
  char line[1002];
  while (dfgets(line, sizeof line, f, __FILE__, __LINE__)) {
    line[strcspn(line, "\r\n")] = 0;
    if (!line[0]) continue;
    if (!body) {
      if (strcmp(line, "-----BEGIN PUBLIC KEY-----") == 0) body = true;
      continue;
    }
    if (strcmp(line, "-----END PUBLIC KEY-----") == 0) {
      // Only the end line makes the result 1. A file that stops early or overfills the buffer
      // returns 0, with the part read so far left in out.
      result = 1;
      break;
    }
    size_t n = strlen(line);
    // ">=" keeps a byte for the terminator: size 1000 takes at most 999 characters.
    if (used + n >= (size_t)size) {
      myssl_error("myssl: buffer too small\n");
      break;
    }
    memcpy(out + used, line, n);
    used += n;
    out[used] = 0;
  }
  DFCLOSE(f);
  return result;
}
