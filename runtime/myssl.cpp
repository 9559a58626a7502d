// The TLS layer under the socket channel (OpenSSL 3).
#include "runtime/myssl.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "runtime/dmalloc.h"
#include "runtime/encrypt_lib.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_file.h"
#include "runtime/lib_strlist.h"
#include "runtime/lib_text.h"
#include "runtime/myssl_int.h"
#include "runtime/tcplib.h"
#include "runtime/tcplib_int.h"
#include "runtime/thread.h"

// Nonzero makes the thread and lock glue at the end trace its steps to stderr. myssl_lib_init sets
// it back to 0, so a caller that wants the trace sets it after the set-up.
int APP_lock_verbose = 0;

namespace {

// ---- Module state: set at start-up, before connections are served ----

std::atomic<int> g_initialised{0};
// Either hook may be null: vlog then drops the message and returns 0, so logging is allowed before
// set-up as well.
std::atomic<log_hook_fn> g_info_fn{nullptr};
std::atomic<log_hook_fn> g_error_fn{nullptr};
// Ends in a slash unless empty (myssl_set_cert_dir sees to that), because joined puts the file or
// domain name straight behind it. Empty gives paths relative to the working directory.
char g_cert_dir[1000];
char g_key_name[1000];
char g_cert_name[1000];
// Empty means that the suites new_ctx chose stay in force.
char g_ciphers[1000];
char g_ca_dir[1000];
// Kept in the negative sense, 1 for forbidden, so the zeroes at start forbid nothing here. The TLS
// 1.2 minimum set in new_ctx holds beside them, so allowing an older version does not bring it
// back.
int g_no_tlsv1, g_no_sslv2, g_no_sslv3;
// Stands in for a verify argument of -1 in myssl_handshake; 0 or 1 there overrides it.
std::atomic<int> g_verify_default{0};
// Handshakes read these pointers without a lock. A context must therefore be fully set up before
// it is stored, and one that has been replaced must not be freed.
std::atomic<SSL_CTX *> g_client_ctx{nullptr};
std::atomic<SSL_CTX *> g_default_ctx{nullptr};
// Singly linked, newest first, and walked without a lock. Entries leave it only through
// free_domains, when the domain set-up fails.
std::atomic<domain_context *> g_domains{nullptr};
int g_domain_count;
std::mutex g_reload_mutex;  // reloads and the client context's creation
// Contexts a reload replaced: handshakes that started on them may still hold them, so they live
// as long as the process (the list is never destroyed).
std::vector<SSL_CTX *> *const g_retired = new std::vector<SSL_CTX *>;

// Room for nearly four full 16 KB records with their headers in a single receive.
constexpr int READ_BUFFER_BYTES = 64 * 1024;
// TLS 1.2: ECDHE key exchange with AES-GCM or ChaCha20-Poly1305, nothing without forward secrecy.
constexpr const char *TLS12_SUITES =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";
constexpr const char *TLS13_SUITES =
    "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";

// Each limit is read once when an operation starts, so a change through myssl_set_limits reaches
// later operations and not one already waiting.
std::atomic<int> g_handshake_ms{MYSSL_HANDSHAKE_MS};
std::atomic<int> g_io_ms{MYSSL_IO_MS};
std::atomic<int> g_close_ms{MYSSL_CLOSE_MS};

// Guards the thread table and its count.
std::mutex g_threads_mutex;
std::vector<pthread_t> g_threads;
int g_thread_count;
enum { THREAD_TABLE_SIZE = 1000 };

// Formats first and hands the result over as the argument of "%s", so a percent sign inside a path
// or an error text is not taken as a format again. Text past 1999 characters is cut.
int vlog(log_hook_fn fn, const char *fmt, va_list ap) {
  if (!fn) return 0;
  char line[2000];
  vsnprintf(line, sizeof line, fmt, ap);
  return fn("%s", line);
}

// ---- A socket BIO that never blocks in the kernel (the loops here wait with poll, within their
// limits, whatever mode the descriptor is in), writes with MSG_NOSIGNAL, gathers the records of a
// large write into few sends, and leaves the close to the socket layer ----

long long now_ms() { return lib_ms_clock(); }

constexpr int GATHER_BYTES = 128 * 1024;  // a large write's records leave in sends of up to this
constexpr int GATHER_FROM = 16384;        // writes longer than one record gather

// The BIO borrows the connection set by bsock_new; free_conn frees the two together.
myssl_conn *bsock_conn(BIO *b) { return (myssl_conn *)BIO_get_data(b); }

// Call it before anything else can change errno. EINPROGRESS counts as well: it means a connect
// still under way, which waiting can cure, unlike a broken connection.
bool would_block_errno() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS; }

ssize_t send_some(int fd, const char *data, size_t len) {
  ssize_t n;
  do {
    n = send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Sends the gathered bytes: 1 when none are left, 0 when the socket would block or failed (errno
// tells which).
int flush_out(myssl_conn *c) {
  int done = 0;
  // The kernel may take just part of the bytes, so the loop goes on until nothing is left or a
  // send fails. errno from that last send is what the callers look at.
  while (done < c->out_len) {
    ssize_t n = send_some(c->sock, c->out + done, (size_t)(c->out_len - done));
    if (n < 0) break;
    done += (int)n;
  }
  // The unsent tail moves to the front, because bsock_write appends at out + out_len. With 100,000
  // bytes gathered and 60,000 sent, the last 40,000 move to offset 0; the ranges may overlap,
  // hence memmove.
  if (done) {
    memmove(c->out, c->out + done, (size_t)(c->out_len - done));
    c->out_len -= done;
  }
  return c->out_len == 0 ? 1 : 0;
}

// Takes one chunk of encrypted output from the library. While gathering, the chunk is copied and
// reported as written although it has not left yet, so whoever switched gathering on must call
// flush_out afterwards, as io_loop does. A return of -1 with the retry flag makes the library
// offer the same bytes again later.
int bsock_write(BIO *b, const char *data, int len) {
  myssl_conn *c = bsock_conn(b);
  BIO_clear_retry_flags(b);
  // Records must leave in the order they were made. Outside gathering, bytes still held therefore
  // go first; while gathering, they go when the new record would not fit: 120,000 held plus 16,000
  // new is more than 131,072, so the buffer is flushed before the copy.
  if (c->out_len && (c->gather ? c->out_len + len > GATHER_BYTES : true) && !flush_out(c)) {
    if (would_block_errno()) BIO_set_retry_write(b);
    return -1;
  }
  if (c->gather && len <= GATHER_BYTES) {
    // Allocated at the first gathered write and kept for later ones until free_conn, so
    // connections with small writes never pay for the 128 KB.
    if (!c->out) {
      c->out = (char *)DMALLOC(GATHER_BYTES);
      c->out_cap = GATHER_BYTES;
    }
    memcpy(c->out + c->out_len, data, (size_t)len);
    c->out_len += len;
    return len;
  }
  // Reached with nothing held back. The count may be less than len, and the library then offers
  // the remainder itself.
  ssize_t n = send_some(c->sock, data, (size_t)len);
  if (n < 0 && would_block_errno()) BIO_set_retry_write(b);
  return (int)n;
}

// The retry flag separates "nothing here yet" from a real failure: with it the library reports
// that it wants input. A result of 0, the peer's end of data, is passed on without the flag.
int bsock_read(BIO *b, char *buf, int size) {
  ssize_t n;
  do {
    n = recv(bsock_conn(b)->sock, buf, (size_t)size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  BIO_clear_retry_flags(b);
  if (n < 0 && would_block_errno()) BIO_set_retry_read(b);
  return (int)n;
}

int bsock_puts(BIO *b, const char *text) { return bsock_write(b, text, (int)strlen(text)); }

// Answers the few control requests that matter here; 0 is the BIO convention for a request that is
// not supported.
long bsock_ctrl(BIO *b, int cmd, long, void *ptr) {
  myssl_conn *c = bsock_conn(b);
  switch (cmd) {
    // The library flushes after its handshake messages and must hear 1 once all is out. A 0 with
    // the retry flag makes it ask again when the socket has room.
    case BIO_CTRL_FLUSH:
      BIO_clear_retry_flags(b);
      if (flush_out(c)) return 1;
      if (would_block_errno()) BIO_set_retry_write(b);
      return 0;
    case BIO_CTRL_WPENDING: return c->out_len;
    // Lets the library find the descriptor behind the BIO; the method type carries
    // BIO_TYPE_DESCRIPTOR for the same reason.
    case BIO_C_GET_FD:
      if (ptr) *(int *)ptr = c->sock;
      return c->sock;
    default: return 0;
  }
}

// Without the init mark the library refuses to read from or write to the BIO.
int bsock_create(BIO *b) {
  BIO_set_init(b, 1);
  return 1;
}

// Frees nothing: the socket and the connection belong to free_conn.
int bsock_destroy(BIO *) { return 1; }

// Built once for the process, even when two first handshakes race. If the building fails, the null
// result stays for good, and each handshake then ends with the BIO error.
BIO_METHOD *bsock_method() {
  static BIO_METHOD *method;
  static std::once_flag once;
  std::call_once(once, [] {
    method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                          "zarvonews socket");
    if (!method) return;
    BIO_meth_set_write(method, bsock_write);
    BIO_meth_set_read(method, bsock_read);
    BIO_meth_set_puts(method, bsock_puts);
    BIO_meth_set_ctrl(method, bsock_ctrl);
    BIO_meth_set_create(method, bsock_create);
    BIO_meth_set_destroy(method, bsock_destroy);
  });
  return method;
}

// Gives null when the method or the BIO cannot be made; the caller owns the result until
// SSL_set_bio takes it over.
BIO *bsock_new(myssl_conn *c) {
  BIO_METHOD *m = bsock_method();
  BIO *b = m ? BIO_new(m) : nullptr;
  if (b) BIO_set_data(b, c);
  return b;
}

// ---- Files and contexts ----

std::string joined(const char *a, const char *b, const char *c = "", const char *d = "") {
  return std::string(a) + b + c + d;
}

// Any failure of stat counts as missing, not just an absent file.
bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Clears the protocol bits before setting them, so a protocol that was forbidden earlier and is
// allowed now really loses its bit. Running it twice on one context changes nothing. A null
// context is skipped, because client_init and myssl_apply_protocols pass contexts that may not
// exist.
void apply_options(SSL_CTX *c) {
  if (!c) return;
  SSL_CTX_clear_options(c, SSL_OP_NO_TLSv1 | SSL_OP_NO_SSLv3 | SSL_OP_NO_SSLv2);
  uint64_t opts = SSL_OP_ALL;
  if (g_no_tlsv1) opts |= SSL_OP_NO_TLSv1;
  if (g_no_sslv2) opts |= SSL_OP_NO_SSLv2;
  if (g_no_sslv3) opts |= SSL_OP_NO_SSLv3;
  SSL_CTX_set_options(c, opts);
}

// Governs TLS 1.2 suites only; those of TLS 1.3 have their own list in new_ctx. A list the library
// rejects is logged and does not stop the set-up, and the error queue is cleared so that a later
// operation is not blamed for it.
void apply_ciphers(SSL_CTX *c) {
  if (!c || !g_ciphers[0]) return;
  if (SSL_CTX_set_cipher_list(c, g_ciphers) != 1) {
    ERR_clear_error();
    myssl_error("No valid ciphers specified (%s)\n", g_ciphers);
  }
}

// The base every context starts from; the caller owns it and gets null on failure. Options and a
// configured cipher list are not applied here, so each caller has to run apply_options and
// apply_ciphers, itself or through client_init.
SSL_CTX *new_ctx(int server) {
  SSL_CTX *c = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!c) return nullptr;
  // The floor for all connections, client and server, whatever the protocol flags say.
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  // A write that could not finish must be repeated with the same bytes. This mode lets the repeat
  // come from another address, as when the caller has moved its buffer; without it the library
  // fails the repeat.
  SSL_CTX_set_mode(c, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // TLS 1.3 suites fastest first: AES-128-GCM is the suite every peer has and costs about half of
  // AES-256-GCM per byte.
  SSL_CTX_set_ciphersuites(c, TLS13_SUITES);
  // TLS 1.2 offers forward-secret AEAD suites only; a g_ciphers list set later replaces these.
  SSL_CTX_set_cipher_list(c, TLS12_SUITES);
  // Read several records a receive: bulk transfers need far fewer system calls.
  SSL_CTX_set_read_ahead(c, 1);
  // Takes effect together with read-ahead. Bytes can then wait inside the library where poll on
  // the socket does not see them, which is why myssl_pending exists.
  SSL_CTX_set_default_read_buffer_len(c, READ_BUFFER_BYTES);
  return c;
}

// Creates the client context once; later calls return at the check under the lock. It also brings
// the default server context up to date, which matters in myssl_init, where that context is stored
// just before. In domain mode there is none yet and the null is skipped.
void client_init() {
  std::lock_guard<std::mutex> lk(g_reload_mutex);
  if (g_client_ctx.load()) return;
  SSL_CTX *client = new_ctx(0);
  if (!client) return;
  apply_options(client);
  SSL_CTX *def = g_default_ctx.load();
  apply_options(def);
  apply_ciphers(def);
  apply_ciphers(client);
  // A folder that cannot be used is not an error here. Only the client context gets it, and only
  // at this moment, so myssl_set_ca_dir has to come before the initialisation.
  if (g_ca_dir[0] && SSL_CTX_load_verify_locations(client, nullptr, g_ca_dir) != 1) ERR_clear_error();
  // Stored last, because handshakes pick the pointer up without the lock.
  g_client_ctx.store(client);
}

// Peeks, so the queue stays as it is; out becomes empty when no error is queued.
void first_error_text(char *out, int size) {
  out[0] = 0;
  unsigned long e = ERR_peek_error();
  if (e) ERR_error_string_n(e, out, (size_t)size);
}

// Loads certificate, chain, key and the key check. 0 success, else the step that failed (1-4);
// lib gets the library's first queued error text.
int load_ctx(SSL_CTX *c, const char *cert, const char *key, char *lib, int lib_size) {
  // The certificate file is read twice: first for the certificate alone, then as a chain, so that
  // intermediate certificates in the same file are sent to peers too. The step numbers choose the
  // message in plain_load_error and in myssl_init_domains.
  int step = 0;
  if (SSL_CTX_use_certificate_file(c, cert, SSL_FILETYPE_PEM) != 1)
    step = 1;
  else if (SSL_CTX_use_certificate_chain_file(c, cert) != 1)
    step = 2;
  else if (SSL_CTX_use_PrivateKey_file(c, key, SSL_FILETYPE_PEM) != 1)
    step = 3;
  else if (SSL_CTX_check_private_key(c) != 1)
    step = 4;
  // The text has to be taken before the queue is cleared. Clearing also happens on success, so
  // nothing is left over for the next TLS call to trip on.
  first_error_text(lib, lib_size);
  ERR_clear_error();
  return step;
}

// err must hold MYSSL_TEXT_SIZE bytes. Step 4, the key that does not match its certificate, lands
// in the default case.
void plain_load_error(int step, const char *cert, const char *key, char *err) {
  switch (step) {
    case 1: lib_snprintf(err, MYSSL_TEXT_SIZE, "use_certificate_file failed (%s)", cert); break;
    case 2: lib_snprintf(err, MYSSL_TEXT_SIZE, "use_certificate_chain_file failed (%s)", cert); break;
    case 3: lib_snprintf(err, MYSSL_TEXT_SIZE, "use_privatekey_file failed (%s)", key); break;
    default: lib_ncpy(err, "check private key failed", MYSSL_TEXT_SIZE - 1); break;
  }
}

// Makes the key when missing; domain mode logs the outcome to the error writer.
void make_key_if_missing(const std::string &key_path, int domain_mode) {
  // A key that is there is left untouched, since the existing certificate depends on it.
  if (key_path.empty() || exists(key_path)) return;
  myssl_warn_seed();
  myssl_info("Creating %d bit private key...\n", MYSSL_KEY_BITS);
  // Mode 0700 keeps the key folder to its owner.
  myssl_make_dirs(key_path.c_str(), 0700);
  // The result only goes to the log. If no key file came about, the set-up fails later, when
  // load_ctx cannot read it.
  int r = encrypt_make_key(key_path.c_str(), MYSSL_KEY_BITS, nullptr);
  if (!domain_mode)
    myssl_info("Created private key file (%s)\n", key_path.c_str());
  else if (!r)
    myssl_error("FAILED Created private key file (%s) %d\n", key_path.c_str(), r);
  else
    myssl_error("Created private key file (%s) %d\n", key_path.c_str(), r);
}

// Needs the key file in place, so it runs after make_key_if_missing. The certificate is made for
// the given host: the machine's name in plain mode, the domain in domain mode. An existing file is
// kept, even when it was made for another name.
void make_cert_if_missing(const std::string &cert_path, const std::string &key_path,
                          const char *host, int domain_mode) {
  if (cert_path.empty() || exists(cert_path)) return;
  myssl_make_dirs(cert_path.c_str(), 0700);
  encrypt_make_cert(cert_path.c_str(), key_path.c_str(), nullptr, host, MYSSL_CERT_DAYS);
  if (domain_mode)
    myssl_error("Created certificate file (%s)\n", cert_path.c_str());
  else
    myssl_info("Created certificate file (%s)\n", cert_path.c_str());
}

void init_failed(const char *err) {
  myssl_info("SSL init failed (%s)\n", err);
  myssl_error("SSL init failed (%s)\n", err);
}

// Undoes a domain set-up that failed half-way. The list is detached first, so that a lookup from
// now on finds nothing.
void free_domains() {
  domain_context *d = g_domains.exchange(nullptr);
  g_domain_count = 0;
  while (d) {
    domain_context *next = d->next;
    SSL_CTX *c = d->ctx.load();
    // The default context may be one of the domains' own; its pointer goes before the context is
    // freed, so that it does not dangle.
    if (c == g_default_ctx.load()) g_default_ctx.store(nullptr);
    SSL_CTX_free(c);
    DFREE(d->name);
    // The entry was built with placement new in DCALLOC memory, so its destructor is called by
    // hand and the memory then goes back through DFREE. Plain delete would mismatch the allocator.
    d->~domain_context();
    DFREE(d);
    d = next;
  }
}

// Gives an entry without a context, not yet on the list, or null when memory is short. The caller
// stores the context first and then calls push_domain, so that each listed entry has one.
domain_context *new_domain(const char *name) {
  void *mem = DCALLOC(1, sizeof(domain_context));
  if (!mem) return nullptr;
  domain_context *d = new (mem) domain_context;
  d->name = DSTRDUP(name);
  d->ctx.store(nullptr);
  d->next = nullptr;
  return d;
}

// The link is set before the new head is stored, so a reader without the lock sees either the old
// list or the complete new one. Two pushes at once could lose an entry: myssl_reload_cert holds
// the reload lock for this, and the initialisation runs before connections are served.
void push_domain(domain_context *d) {
  d->next = g_domains.load();
  g_domains.store(d);
}

// An exact, case-sensitive match with no wildcards. Null for a null or unknown name, upon which
// the callers use the default context or add an entry.
domain_context *find_domain(const char *name) {
  if (!name) return nullptr;
  for (domain_context *d = g_domains.load(); d; d = d->next)
    if (strcmp(d->name, name) == 0) return d;
  return nullptr;
}

// ---- Error classification ----

enum { CLASS_RETRY, CLASS_FATAL, CLASS_WANT_READ, CLASS_CLOSED, CLASS_SYSCALL_CLEAR };

int error_class(myssl_conn *c, int ret, const char *name, int *want_read) {
  *want_read = 0;
  // Saved at once, because the calls below may change errno. The callers set errno to 0 before the
  // TLS call, so a 0 here means that no system call reported an error.
  int saved_errno = errno;
  int e = SSL_get_error(c->ssl, ret);
  switch (e) {
    case SSL_ERROR_NONE:
      myssl_error("SSL no errors on %s SSL_ERROR_NONE \r\n", name);
      return CLASS_RETRY;
    case SSL_ERROR_SSL:
      myssl_error("SSL error on %s SSL_ERROR_SSL  (Handshake failure)\r\n", name);
      return CLASS_FATAL;
    case SSL_ERROR_WANT_READ: {
      const char *rs = SSL_rstate_string_long(c->ssl);
      // Waiting in the middle of reading a record is the everyday case and stays out of the log;
      // any other state is written down.
      if (strncmp(rs, "read ", 5) != 0)
        myssl_error("SSL error on %s SSL_ERROR_WANT_READ (%s)\r\n", name, rs);
      *want_read = 1;
      return CLASS_WANT_READ;
    }
    case SSL_ERROR_WANT_WRITE: {
      const char *rs = SSL_rstate_string_long(c->ssl);
      if (strncmp(rs, "read ", 5) != 0)
        myssl_error("SSL error on %s SSL_ERROR_WANT_WRITE (%s)\r\n", name, rs);
      return CLASS_RETRY;
    }
    // With peer verification on, the connection is given up. Otherwise the verify mode is set to
    // none for this connection, and the operation is tried again.
    case SSL_ERROR_WANT_X509_LOOKUP: {
      int mode = SSL_get_verify_mode(c->ssl);
      if (mode & SSL_VERIFY_PEER) {
        myssl_error("SSL error on %s SSL_ERROR_WANT_X509_LOOKUP  SSL_VERIFY_NONE?? (i==%d) dropping "
                    "connection.\r\n",
                    name, mode);
        return CLASS_FATAL;
      }
      myssl_error("SSL error on %s SSL_ERROR_WANT_X509_LOOKUP  (client does not have x509 cert?, "
                  "dropping cert requirement...)\r\n",
                  name);
      SSL_set_verify(c->ssl, SSL_VERIFY_NONE, myssl_verify_none_cb);
      return CLASS_RETRY;
    }
    // The two classes let the handshake say "Connection was closed." when there was no system
    // error to report.
    case SSL_ERROR_SYSCALL: return saved_errno == 0 ? CLASS_SYSCALL_CLEAR : CLASS_FATAL;
    // The peer ended the TLS session properly with its close message.
    case SSL_ERROR_ZERO_RETURN:
      myssl_info("SSL error on %s SSL_ERROR_ZERO_RETURN\r\n", name);
      return CLASS_CLOSED;
    case SSL_ERROR_WANT_CONNECT:
      myssl_error("SSL error on %s SSL_ERROR_WANT_CONNECT\r\n", name);
      return CLASS_FATAL;
    default:
      myssl_error("SSL error unknown code %d (this should never happen, right?) abandoning socket "
                  "connection.\r\n",
                  e);
      return CLASS_CLOSED;
  }
}

// Whether the socket still looks usable (the channel's own check when it holds this socket).
int socket_usable(tcp_channel *ch, int sock) {
  // The channel's own check applies only while the channel still holds this very socket; otherwise
  // the descriptor is polled directly.
  if (ch && ch->sock == sock) return tcp_check_open(ch, 1);
  pollfd p{};
  p.fd = sock;
  p.events = POLLIN;
  int r = poll(&p, 1, 0);
  // Nothing reported, or a failed poll, counts as usable. Unread input outweighs a hang-up: POLLIN
  // with POLLHUP is usable, since data can still be read, while POLLHUP alone is not.
  return r <= 0 || (p.revents & POLLIN) || !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
}

// 1 to retry; want_read tells whether the library needs input first.
int retry_check(tcp_channel *ch, myssl_conn *c, int ret, const char *name, int *want_read) {
  int cls = error_class(c, ret, name, want_read);
  if (cls == CLASS_CLOSED) socket_usable(ch, c->sock);
  // A wish for input gives 0 here with want_read set to 1, so a caller must look at both before it
  // gives up.
  return cls == CLASS_RETRY ? 1 : 0;
}

// Keeps the first queued error for the caller, logs each one and leaves the queue empty. out stays
// empty when nothing was queued, which the callers take as the sign to use a text of their own.
// When the BIO merely asked for a retry, the queue is not touched.
void error_text(myssl_conn *c, const char *name, char *out, int size) {
  if (BIO_should_retry(c->bio)) {
    lib_snprintf(out, size, "SSL: %.90s %.90s", "Should retry", name);
    return;
  }
  out[0] = 0;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char reason[256];
    ERR_error_string_n(e, reason, sizeof reason);
    if (!out[0]) lib_snprintf(out, size, "%.90s %.90s", name, reason);
    myssl_error("SSL: %lu:%s\n", e, reason);
  }
}

// Waits (poll) until the socket can serve what the library asked for, at most ms.
void wait_socket(myssl_conn *c, int ms) {
  // A negative time would make poll wait without end.
  if (ms < 0) ms = 0;
  pollfd p{};
  p.fd = c->sock;
  // Gathered bytes can wait for room although the library itself wants nothing more, so they ask
  // for POLLOUT too. No result is returned: the callers try again and let that attempt tell what
  // happened.
  p.events = c->out_len || SSL_want_write(c->ssl) ? POLLOUT : POLLIN;
  int r;
  do {
    r = poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
}

// Frees a connection without the shutdown: the socket goes with it.
void free_conn(myssl_conn *c) {
  // SSL_set_bio hands the BIO to the SSL object, so it is freed by itself only when the set-up
  // stopped before there was one. Freeing it in both cases would free it twice.
  if (c->ssl)
    SSL_free(c->ssl);  // frees the BIO as well
  else if (c->bio)
    BIO_free(c->bio);
  c->ssl = nullptr;
  c->bio = nullptr;
  // Closing belongs here, so a socket given to a handshake that fails is closed on return, and the
  // caller must not use or close that number again.
  if (c->sock != -1) tcp_socket_close(c->sock, __FILE__, __LINE__);
  c->sock = -1;
  if (c->out) DFREE(c->out);
  DFREE(c);
  ERR_clear_error();
}

// The 16 bytes hold the larger of the two binary forms, an IPv6 address.
bool is_ip_text(const char *name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name, buf) == 1 || inet_pton(AF_INET6, name, buf) == 1;
}

// The peer identity a verifying client checks: the name it was given, else the peer's address.
void set_peer_check(SSL *ssl, int sock, const char *name) {
  X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
  char addr[64] = "";
  if (!name || !*name) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    // On failure, or for another address family, addr stays empty and the case below applies.
    if (getpeername(sock, (sockaddr *)&sa, &len) == 0) {
      if (sa.ss_family == AF_INET)
        inet_ntop(AF_INET, &((sockaddr_in *)&sa)->sin_addr, addr, sizeof addr);
      else if (sa.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &((sockaddr_in6 *)&sa)->sin6_addr, addr, sizeof addr);
    }
    name = addr;
  }
  if (!*name) {
    // Nothing to check against: no certificate can match.
    X509_VERIFY_PARAM_set1_host(param, "\x01", 1);
    return;
  }
  // A certificate lists addresses and host names as different kinds of entry, so address text has
  // to go through the address check. Length 0 tells the library that the name ends at its null
  // byte.
  if (is_ip_text(name))
    X509_VERIFY_PARAM_set1_ip_asc(param, name);
  else
    X509_VERIFY_PARAM_set1_host(param, name, 0);
}

}  // namespace

// ---- Shared with the certificate checks ----

domain_context *myssl_domain_list(void) { return g_domains.load(); }

// Both writers return what the hook returns, or 0 without a hook.
int myssl_info(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vlog(g_info_fn.load(), fmt, ap);
  va_end(ap);
  return r;
}

int myssl_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vlog(g_error_fn.load(), fmt, ap);
  va_end(ap);
  return r;
}

// A warning only: key creation goes on after it.
void myssl_warn_seed(void) {
  if (RAND_status() == 1) return;
  myssl_error("Warning - insufficient random data available. Private key may not be secure. To "
              "supply random data create a file called random_data.dat in the zarvomail directory "
              "containing random data.\n");
}

// ---- Set-up ----

int myssl_lib_init(char *err, log_hook_fn info, log_hook_fn error) {
  // Gives -1 once an initialisation has completed, 0 on failure and 1 on success. The completed
  // mark is set by init_done and not here, so a set-up that failed can be started again.
  if (g_initialised.load()) return -1;
  // The hooks come first, so that messages during the rest of the set-up have somewhere to go.
  g_info_fn.store(info);
  g_error_fn.store(error);
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) !=
      1) {
    if (err) lib_ncpy(err, "SSL_Library_Init call failed", MYSSL_TEXT_SIZE - 1);
    return 0;
  }
  APP_lock_verbose = 0;
  APP_locking_cb_add();
  {
    std::lock_guard<std::mutex> lk(g_threads_mutex);
    // With the room reserved now, recording a thread does not have to grow the table under the
    // lock.
    g_threads.reserve(THREAD_TABLE_SIZE);
  }
  char *seed = nullptr;
  long long size = 0;
  // The file is optional; its bytes are added to the generator's state and do not replace its own
  // seeding.
  if (lib_is_file("random_data.dat") && lib_file_load("random_data.dat", &seed, &size) && seed) {
    myssl_info("Using %d bytes of random data from random_data.dat\n", (int)size);
    RAND_seed(seed, (int)size);
    // Wiped before it is freed, so the seed bytes do not stay behind in the heap.
    OPENSSL_cleanse(seed, (size_t)size);
    DFREE(seed);
  }
  return 1;
}

namespace {

// The start both initialisations share: the names, then the library set-up (its result).
int begin_init(const char *key_name, const char *cert_name, char *err, log_hook_fn info,
               log_hook_fn error) {
  // err must not be null here; both callers put a scratch buffer in its place.
  err[0] = 0;
  lib_ncpy(g_key_name, key_name ? key_name : "", 999);
  lib_ncpy(g_cert_name, cert_name ? cert_name : "", 999);
  return myssl_lib_init(err, info, error);
}

int init_done() {
  // Set last, when the contexts are in place.
  g_initialised.store(1);
  myssl_info("SSL init completed OK\n");
  return 1;
}

}  // namespace

// The set-up with one certificate; returns as myssl_lib_init does. Folder, suites, protocols and
// CA folder have to be set beforehand, since the contexts are made here. Without a key name
// nothing is created, and without a certificate name there are client connections only.
int myssl_init(const char *key_name, const char *cert_name, char *err, log_hook_fn info,
               log_hook_fn error) {
  char scratch[MYSSL_TEXT_SIZE];
  if (!err) err = scratch;
  int r = begin_init(key_name, cert_name, err, info, error);
  if (r != 1) return r;
  std::string key_path = g_key_name[0] ? joined(g_cert_dir, g_key_name) : "";
  std::string cert_path = g_cert_name[0] ? joined(g_cert_dir, g_cert_name) : "";
  if (!key_path.empty()) {
    make_key_if_missing(key_path, 0);
    char host[200];
    tcp_hostname(host);
    make_cert_if_missing(cert_path, key_path, host, 0);
  }
  // No certificate name: the default server context stays null, and a handshake as server then
  // fails at SSL_new.
  if (cert_path.empty()) {
    client_init();
    return init_done();
  }
  SSL_CTX *ctx = new_ctx(1);
  if (!ctx) {
    lib_ncpy(err, "SSL_CTX_new failed", MYSSL_TEXT_SIZE - 1);
    init_failed(err);
    return 0;
  }
  char lib[1000];
  int step = load_ctx(ctx, cert_path.c_str(), key_path.c_str(), lib, sizeof lib);
  // The context is freed without having been published, so no connection can be using it.
  if (step) {
    plain_load_error(step, cert_path.c_str(), key_path.c_str(), err);
    init_failed(err);
    SSL_CTX_free(ctx);
    return 0;
  }
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);  // no cache, so tickets could never be used
  // Before client_init, which applies the protocol options and the cipher list to the default
  // context as well.
  g_default_ctx.store(ctx);
  client_init();
  return init_done();
}

// The set-up with one certificate for each domain, kept in a folder named after it: "certs/",
// "a.example" and "key.pem" give "certs/a.example/key.pem". Missing keys and certificates are made
// on the way. The first domain that fails ends the whole set-up and frees those before it.
int myssl_init_domains(const char *key_name, const char *cert_name, strlist *domains, char *err,
                       log_hook_fn info, log_hook_fn error) {
  char scratch[MYSSL_TEXT_SIZE];
  if (!err) err = scratch;
  int r = begin_init(key_name, cert_name, err, info, error);
  if (r != 1) return r;
  client_init();
  char host[200];
  tcp_hostname(host);
  if (!domains) {
    lib_ncpy(err, "No domains given", MYSSL_TEXT_SIZE - 1);
    init_failed(err);
    return 0;
  }
  SSL_CTX *chosen = nullptr;
  for (strlist *s = domains; s; s = s->next) {
    const char *name = s->text ? s->text : "";
    g_domain_count++;
    domain_context *d = new_domain(name);
    if (!d) {
      lib_ncpy(err, "Out of memory (new domain_context)", MYSSL_TEXT_SIZE - 1);
      free_domains();
      return 0;
    }
    std::string key_path = joined(g_cert_dir, name, "/", g_key_name);
    std::string cert_path = joined(g_cert_dir, name, "/", g_cert_name);
    make_key_if_missing(key_path, 1);
    make_cert_if_missing(cert_path, key_path, name, 1);
    SSL_CTX *ctx = new_ctx(1);
    char lib[1000] = "";
    // A context that could not be made is reported as step 1, with an empty library text.
    int step = ctx ? load_ctx(ctx, cert_path.c_str(), key_path.c_str(), lib, sizeof lib) : 1;
    if (step) {
      switch (step) {
        case 1:
          lib_snprintf(err, MYSSL_TEXT_SIZE, "use_certificate_file failed (%s)(%s)", cert_path.c_str(),
                       lib);
          break;
        case 2:
          lib_snprintf(err, MYSSL_TEXT_SIZE, "use_certificate_chain_file failed (%s)",
                       cert_path.c_str());
          break;
        case 3:
          lib_snprintf(err, MYSSL_TEXT_SIZE, "use_privatekey_file failed (%s)(%s)", key_path.c_str(),
                       lib);
          break;
        default: lib_snprintf(err, MYSSL_TEXT_SIZE, "check private key failed (%s)", lib); break;
      }
      init_failed(err);
      // This entry is not on the list yet, so it is freed by hand; free_domains then takes the
      // earlier ones. Freeing a null context is harmless.
      SSL_CTX_free(ctx);
      DFREE(d->name);
      d->~domain_context();
      DFREE(d);
      free_domains();
      return 0;
    }
    apply_options(ctx);
    // The domain that equals the machine's name becomes the default; should it be listed twice,
    // the later entry wins.
    if (strcmp(name, host) == 0) {
      myssl_info("Default domain certificate (%s)\n", name);
      chosen = ctx;
    }
    apply_ciphers(ctx);
    d->ctx.store(ctx);
    push_domain(d);
  }
  // The list cannot be empty here, as each pass has either added an entry or returned. Its head is
  // the last domain given: for a, b and c without a match, c becomes the default.
  if (!chosen) {
    domain_context *head = g_domains.load();
    chosen = head->ctx.load();
    myssl_info("Default domain certificate (%s)\n", head->name);
  }
  g_default_ctx.store(chosen);
  return init_done();
}

int myssl_set_cert_dir(const char *folder) {
  // The limit of 998 keeps one place free for the slash. A backslash at the end is accepted as a
  // separator too.
  lib_ncpy(g_cert_dir, folder ? folder : "", 998);
  size_t n = strlen(g_cert_dir);
  if (n && g_cert_dir[n - 1] != '/' && g_cert_dir[n - 1] != '\\') lib_ncat(g_cert_dir, "/", 999);
  return 1;
}

const char *myssl_cert_dir(void) { return g_cert_dir; }

// Only stores the list. Contexts take it when they are made, or through myssl_apply_protocols;
// null or empty leaves the built-in suites.
int myssl_set_ciphers(const char *list) {
  lib_ncpy(g_ciphers, list ? list : "", 999);
  return 1;
}

int myssl_set_ca_dir(const char *folder) {
  lib_ncpy(g_ca_dir, folder ? folder : "", 999);
  return 1;
}

// Takes flags that allow and stores them reversed. Existing contexts do not change until
// myssl_apply_protocols runs.
int myssl_set_protocols(int tlsv1, int sslv2, int sslv3) {
  g_no_tlsv1 = !tlsv1;
  g_no_sslv2 = !sslv2;
  g_no_sslv3 = !sslv3;
  return 1;
}

// Any of the pointers may be null when that answer is not wanted.
int myssl_get_protocols(int *tlsv1, int *sslv2, int *sslv3) {
  if (tlsv1) *tlsv1 = !g_no_tlsv1;
  if (sslv2) *sslv2 = !g_no_sslv2;
  if (sslv3) *sslv3 = !g_no_sslv3;
  return 1;
}

int myssl_apply_protocols(int tlsv1, int sslv2, int sslv3) {
  myssl_set_protocols(tlsv1, sslv2, sslv3);
  // Keeps a reload from swapping contexts during the walk. The default context may also belong to
  // a domain and get its settings twice, which does no harm. Connections that exist already copied
  // their options when they were made.
  std::lock_guard<std::mutex> lk(g_reload_mutex);
  SSL_CTX *all[2] = {g_client_ctx.load(), g_default_ctx.load()};
  for (SSL_CTX *c : all) {
    apply_options(c);
    apply_ciphers(c);
  }
  for (domain_context *d = g_domains.load(); d; d = d->next) {
    apply_options(d->ctx.load());
    apply_ciphers(d->ctx.load());
  }
  return 1;
}

int myssl_set_verify_default(int flag) {
  g_verify_default.store(flag ? 1 : 0);
  return 1;
}

int myssl_initialised(void) { return g_initialised.load(); }

int myssl_set_limits(int handshake_ms, int io_ms, int close_ms) {
  // Zero or a negative number leaves that limit as it is, so one limit can be changed alone.
  if (handshake_ms > 0) g_handshake_ms.store(handshake_ms);
  if (io_ms > 0) g_io_ms.store(io_ms);
  if (close_ms > 0) g_close_ms.store(close_ms);
  return 1;
}

// ---- Handshake ----

myssl_conn *myssl_handshake(tcp_channel *ch, int sock, int verify, int server, const char *domain,
                            myssl_conn *, char *reason) {
  // On success the caller owns the connection and its socket and ends both with myssl_close. On
  // failure the result is null, reason tells why, and the socket is already closed. The loop
  // further down drives the handshake without blocking, waiting between attempts within one
  // overall limit.
  char scratch[MYSSL_TEXT_SIZE];
  if (!reason) reason = scratch;
  reason[0] = 0;
  long long start = now_ms();
  // Zeroed memory gives the flags, lengths and buffer pointer their starting values. The socket
  // must be set straight away, since 0 is a valid descriptor and free_conn closes anything but -1.
  myssl_conn *c = (myssl_conn *)DCALLOC(1, sizeof(myssl_conn));
  c->sock = sock;
  if (ch)
    tcp_set_blocking(ch, 0);
  else
    socket_ioctl(sock, 0);

  c->bio = bsock_new(c);
  if (!c->bio) {
    lib_ncpy(reason, "ssl cant on BIO_new_socket call.", MYSSL_TEXT_SIZE - 1);
    free_conn(c);
    return nullptr;
  }
  SSL_CTX *ctx;
  if (!server) {
    ctx = g_client_ctx.load();
  } else {
    domain_context *d = domain && *domain ? find_domain(domain) : nullptr;
    // A domain that is not listed gets the default certificate. A reload may replace the context
    // between this load and SSL_new; as replaced contexts are kept, the pointer stays valid.
    ctx = d ? d->ctx.load() : g_default_ctx.load();
  }
  // Null as well when the context does not exist because the initialisation has not made it.
  c->ssl = ctx ? SSL_new(ctx) : nullptr;
  if (!c->ssl) {
    if (!server) myssl_error("SSL_NEW(CLIENT_CTX) FAILED %p\n", (void *)ctx);
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
      char text[256];
      ERR_error_string_n(e, text, sizeof text);
      myssl_error("SSL: %lu:%s\n", e, text);
    }
    lib_ncpy(reason, "ssl cant on SSL_new call.", MYSSL_TEXT_SIZE - 1);
    free_conn(c);
    return nullptr;
  }
  // Verification belongs to this connection only; the shared contexts never change.
  int on = verify == 1 || (verify == -1 && g_verify_default.load());
  // 1 turns checking on, -1 follows the default, and anything else turns it off. A client also
  // compares the peer's identity; a server asks for a certificate but has no name to compare.
  if (on) {
    SSL_set_verify(c->ssl, SSL_VERIFY_PEER, myssl_verify_cb);
    if (!server) set_peer_check(c->ssl, sock, domain);
  } else {
    SSL_set_verify(c->ssl, SSL_VERIFY_NONE, myssl_verify_none_cb);
  }
  // The server name extension carries host names only, so an address is left out.
  if (!server && domain && *domain && !is_ip_text(domain)) SSL_set_tlsext_host_name(c->ssl, domain);
  SSL_set_bio(c->ssl, c->bio, c->bio);  // one BIO both ways: the connection owns its one reference
  if (server)
    SSL_set_accept_state(c->ssl);
  else
    SSL_set_connect_state(c->ssl);

  const int limit = g_handshake_ms.load();
  for (int attempts = 0;;) {
    // error_class reads errno after the call, so a value left from earlier work must not remain.
    errno = 0;
    long long elapsed = now_ms() - start;
    // Checked before each attempt, so a peer that keeps sending a little at a time cannot stretch
    // the handshake past the limit.
    if (elapsed >= limit) {
      lib_snprintf(reason, MYSSL_TEXT_SIZE, "SSL error gave up after %d seconds (%d attempts)",
                   (int)(elapsed / 1000), attempts);
      free_conn(c);
      return nullptr;
    }
    attempts++;
    ERR_clear_error();
    int r = SSL_do_handshake(c->ssl);
    if (r == 1) {
      lib_snprintf(reason, MYSSL_TEXT_SIZE, "SSL Accepted Protocol: %s", myssl_version_name(c));
      return c;
    }
    if (!SSL_is_init_finished(c->ssl)) {
      if (SSL_want_nothing(c->ssl))
        myssl_info("SSL communication could not establish encryption.\n");
      else if (SSL_want_write(c->ssl))
        myssl_info("init not finished, ssl want=SSL_WRITING\n");
      else if (SSL_want_read(c->ssl))
        myssl_info("init not finished, ssl want=SSL_READING\n");
      else if (SSL_want_x509_lookup(c->ssl))
        myssl_info("init not finished, ssl want=SSL_X509_LOOKUP\n");
    }
    int want_read = 0;
    int cls = error_class(c, r, "handshake", &want_read);
    if (cls == CLASS_CLOSED) {
      // When the socket still looks usable, the loop waits and tries again instead of giving up.
      if (!socket_usable(ch, sock)) {
        lib_snprintf(reason, MYSSL_TEXT_SIZE, "SSL could not start, socket closed (%d)", r);
        free_conn(c);
        return nullptr;
      }
    } else if (cls == CLASS_FATAL || cls == CLASS_SYSCALL_CLEAR) {
      // The BIO flagged a passing condition, so this goes to the wait below in spite of the error
      // class.
      if (BIO_should_retry(c->bio)) {
        myssl_error("SSL error retry attempt %d (BIO_should_retry)\n", attempts);
      } else {
        char text[MYSSL_TEXT_SIZE];
        error_text(c, "handaccept", text, sizeof text);
        // The reason comes from the library's queue if it had one, then from the channel, then
        // from the fixed text.
        if (!text[0] && ch) tcp_errstr(ch, text);
        if (!text[0]) lib_ncpy(text, cls == CLASS_SYSCALL_CLEAR ? "Connection was closed." : "", 999);
        lib_snprintf(reason, MYSSL_TEXT_SIZE, "SSL could not start, unknown reason (%d)(%s)", r, text);
        free_conn(c);
        return nullptr;
      }
    }
    // The extra millisecond carries the wait past the limit: with a limit of 5,000 and 4,990 gone
    // it is at most 11, so the next pass finds the time used up instead of making another tiny
    // wait.
    wait_socket(c, (int)(limit - (now_ms() - start)) + 1);
  }
}

// Without a domain, a server uses the default certificate, and a verifying client checks the
// peer's address.
myssl_conn *myssl_start(tcp_channel *ch, int sock, int server, myssl_conn *other, char *reason) {
  return myssl_handshake(ch, sock, -1, server, nullptr, other, reason);
}

myssl_conn *myssl_start_domain(tcp_channel *ch, int sock, int server, const char *domain,
                               myssl_conn *other, char *reason) {
  return myssl_handshake(ch, sock, -1, server, domain, other, reason);
}

// ---- Reads, writes and the close ----

namespace {

// Leaves the busy flag alone when the channel let go of the connection meanwhile (it is freed).
void done_busy(tcp_channel *ch, myssl_conn *c) {
  if (!ch || ch->tls == c) c->busy = 0;
}

// Gathering lasts for one write call.
struct gather_guard {
  myssl_conn *c;
  gather_guard(myssl_conn *conn, bool on) : c(conn) { c->gather = on ? 1 : 0; }
  ~gather_guard() { c->gather = 0; }
};

int io_loop(tcp_channel *ch, myssl_conn *c, char *rbuf, const char *wbuf, int len) {
  // One loop for both directions; a null rbuf means a write. The result is the byte count, 0 for a
  // closed, failed or timed-out connection with the reason in c->text, or -1 with EAGAIN when the
  // channel does not block. After -1 a write must be repeated with the same data, and busy stays 1
  // in the meantime.
  const char *name = rbuf ? "read" : "write";
  long long start = now_ms();
  const int limit = g_io_ms.load();
  c->busy = 1;
  // A write of 100,000 bytes becomes seven records, which then leave together instead of in seven
  // sends. One of 16,384 bytes fits a single record and gains nothing.
  gather_guard gather(c, !rbuf && len > GATHER_FROM);
  // A repeat is recognised by its length and its first 64 bytes at most, which is all that is kept
  // of the earlier write.
  if (!rbuf && c->held_write &&
      (len != c->accepted_len || memcmp(wbuf, c->held_head, (size_t)std::min(len, 64)) != 0)) {
    // The records of a write that was given up wait inside the library, which would send them
    // for this one and count them as its bytes.
    lib_ncpy(c->text, "myssl_write: an earlier write was given up", MYSSL_TEXT_SIZE - 1);
    done_busy(ch, c);
    errno = EIO;
    return 0;
  }
  int r;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    r = -1;
    // The library took this write already (the caller repeats it as told): only its records
    // still have to leave.
    if (!rbuf && c->accepted) {
      // The data must not go to SSL_write again here, or the peer would receive it twice.
      if (flush_out(c)) {
        bool repeat = len == c->accepted_len && memcmp(wbuf, c->held_head, (size_t)std::min(len, 64)) == 0;
        r = c->accepted;
        c->accepted = 0;
        if (repeat) break;
        // That write was given up; its records have left now and this one is new.
        continue;
      }
      if (!would_block_errno()) {
        lib_ncpy(c->text, "Connection was closed.", MYSSL_TEXT_SIZE - 1);
        c->accepted = 0;
        r = 0;
        break;
      }
    } else {
      r = rbuf ? SSL_read(c->ssl, rbuf, len) : SSL_write(c->ssl, wbuf, len);
    }
    // The library counts a gathered write as done once its records are in the buffer. Success is
    // reported only after they have left; until then the count waits in accepted.
    if (!rbuf && r > 0 && !c->accepted) {
      if (flush_out(c)) break;
      if (!would_block_errno()) {
        lib_ncpy(c->text, "Connection was closed.", MYSSL_TEXT_SIZE - 1);
        r = 0;
        break;
      }
      c->accepted = r;
      c->accepted_len = len;
      memcpy(c->held_head, wbuf, (size_t)std::min(len, 64));
    }
    if (!rbuf && c->accepted) {
      // Wait for room below, as for a write the library could not finish.
    } else if (r > 0) {
      // A record holds at most 16 KB: take what else is already here, without waiting.
      while (rbuf && r < len && SSL_has_pending(c->ssl)) {
        int more = SSL_read(c->ssl, rbuf + r, len - r);
        // What was read so far is still handed over; the cleared queue keeps this attempt's error
        // away from the next call.
        if (more <= 0) {
          ERR_clear_error();
          break;
        }
        r += more;
      }
      break;
    } else {
      int want_read = 0;
      int retry = retry_check(ch, c, r, name, &want_read);
      // A read goes on whether the library wants input or room to send. A write goes on only when
      // it wants room, and a wish for input ends it.
      if (rbuf ? !(retry || want_read) : !(retry && !want_read)) {
        char text[MYSSL_TEXT_SIZE];
        error_text(c, name, text, sizeof text);
        if (SSL_get_error(c->ssl, r) == SSL_ERROR_ZERO_RETURN || !text[0])
          lib_ncpy(c->text, "Connection was closed.", MYSSL_TEXT_SIZE - 1);
        else
          lib_ncpy(c->text, text, MYSSL_TEXT_SIZE - 1);
        break;
      }
    }
    // The library now holds part of this write, so its length and beginning are noted for the
    // check at the top. Later passes of the same write leave the note alone.
    if (!rbuf && !c->accepted && !c->held_write) {
      c->held_write = 1;
      c->accepted_len = len;
      memcpy(c->held_head, wbuf, (size_t)std::min(len, 64));
    }
    // A channel that does not block gets control back at once, and the caller waits and repeats.
    if (ch && !ch->blocking) {
      errno = EAGAIN;
      return -1;
    }
    long long elapsed = now_ms() - start;
    // The notes about an unfinished write stay in place, so the same write may be continued later
    // while a different one is refused.
    if (elapsed >= limit) {
      myssl_info(rbuf ? "myssl_read: blocking call waited for 2 minutes\n"
                      : "myssl_write: blocking call waited for 2 minutes\n");
      lib_snprintf(c->text, MYSSL_TEXT_SIZE, "myssl_%s: blocking call waited for %d seconds", name,
                   (int)(elapsed / 1000));
      errno = ETIMEDOUT;
      return 0;
    }
    wait_socket(c, (int)(limit - elapsed));
  }
  // The library has let go of the data, so the next write may be a new one.
  if (!rbuf && r > 0) c->held_write = 0;
  done_busy(ch, c);
  // Failures become 0, which leaves -1 to mean "try again" and nothing else.
  return r > 0 ? r : 0;
}

}  // namespace

// Bad arguments give 0, the same as a closed connection; c->text is not changed then.
int myssl_read(tcp_channel *ch, myssl_conn *c, char *buf, int size) {
  if (!c || !c->ssl || !buf || size <= 0) return 0;
  return io_loop(ch, c, buf, nullptr, size);
}

int myssl_write(tcp_channel *ch, myssl_conn *c, const char *data, int len) {
  if (!c || !c->ssl || !data || len <= 0) return 0;
  return io_loop(ch, c, nullptr, data, len);
}

// Ends the session, closes the socket and frees the connection, whatever the outcome, so c must
// not be used afterwards. Null is accepted.
int myssl_close(tcp_channel *ch, myssl_conn *c) {
  if (!c) return 1;
  // Detached before anything is freed: done_busy compares this pointer to learn whether the
  // connection is still there.
  if (ch && ch->tls == c) ch->tls = nullptr;
  long long start = now_ms();
  const int limit = g_close_ms.load();
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_shutdown(c->ssl);
    long long elapsed = now_ms() - start;
    if (elapsed > limit) {
      myssl_error("SSL error myssl_close gave up after 20 seconds\n");
      break;
    }
    // 1 means both sides have closed; 0 means our close message is out and the peer's has not
    // come. Both end the loop, since the peer's answer is not waited for.
    if (r != -1) break;
    int want_read = 0;
    // Another attempt is made only when the close message itself needs room to leave. The null
    // channel makes the check use the bare socket, as the channel has already let go of it.
    if (!retry_check(nullptr, c, r, "close", &want_read) || want_read) break;
    if (elapsed >= limit) {
      myssl_error("myssl_close: blocking call waited for 20 sec\n");
      break;
    }
    // In slices, so the stop of the server ends the wait within about a second.
    wait_socket(c, (int)std::min<long long>(limit - elapsed, 1000));
    if (tcp_g_exit.load()) {
      myssl_info("myssl_close: server stopping, close not finished\n");
      break;
    }
    myssl_info("myssl_close retrying\n");
  }
  SSL_clear(c->ssl);
  free_conn(c);
  return 1;
}

int myssl_pending(myssl_conn *c) {
  if (!c || !c->ssl) return 0;
  // The first call counts decrypted bytes, the second also sees records read ahead but not
  // processed. Ask this before waiting on the socket, which may stay silent while data is here. A
  // 1 may stand for an incomplete record, so a read can still have to wait.
  return SSL_pending(c->ssl) > 0 || SSL_has_pending(c->ssl) ? 1 : 0;
}

int myssl_busy(myssl_conn *c) { return c ? c->busy : 0; }

// Null gives a shared empty text, so the result can be printed without a check.
char *myssl_conn_text(myssl_conn *c) {
  static char empty[1];
  return c ? c->text : empty;
}

const char *myssl_version_name(myssl_conn *c) {
  if (!c || !c->ssl) return "unknown";
  return SSL_get_version(c->ssl);
}

// Replaces a certificate while the server runs. A listed domain gets the new context; an unlisted
// one is added when create is set; otherwise the default context is replaced, also for an unknown
// domain without create. Nothing is published until the files have loaded and matched, so a
// failure leaves the old certificate in use. The files themselves are not created here.
int myssl_reload_cert(const char *key_path, const char *cert_path, int create, const char *domain,
                      char *err) {
  char scratch[MYSSL_TEXT_SIZE];
  if (!err) err = scratch;
  err[0] = 0;
  if (!key_path || !cert_path) {
    lib_ncpy(err, "use_certificate_file failed ()", MYSSL_TEXT_SIZE - 1);
    myssl_error("myssl_reload_cert failed (%s)\n", err);
    return 0;
  }
  std::lock_guard<std::mutex> lk(g_reload_mutex);
  domain_context *d = find_domain(domain);
  // A fresh context: handshakes in progress keep the one they started with, which therefore stays.
  SSL_CTX *ctx = new_ctx(1);
  char lib[1000];
  int step = ctx ? load_ctx(ctx, cert_path, key_path, lib, sizeof lib) : 1;
  if (step) {
    plain_load_error(step, cert_path, key_path, err);
    myssl_error("myssl_reload_cert failed (%s)\n", err);
    SSL_CTX_free(ctx);
    return 0;
  }
  // Done before the context is published, so no handshake sees it half set up.
  apply_options(ctx);
  apply_ciphers(ctx);
  if (d) {
    SSL_CTX *old = d->ctx.exchange(ctx);
    // The default may point to this domain's context and has to move along, or it would go on
    // serving the old certificate.
    if (g_default_ctx.load() == old) g_default_ctx.store(ctx);
    g_retired->push_back(old);
  } else if (create && domain && *domain) {
    domain_context *nd = new_domain(domain);
    if (!nd) {
      lib_ncpy(err, "Out of memory (new domain_context)", MYSSL_TEXT_SIZE - 1);
      SSL_CTX_free(ctx);
      return 0;
    }
    nd->ctx.store(ctx);
    push_domain(nd);
    g_domain_count++;
  } else {
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX *old = g_default_ctx.exchange(ctx);
    if (old && old != g_client_ctx.load()) g_retired->push_back(old);
  }
  return 1;
}

// ---- Crypto-library glue ----

int APP_locking_cb_add(void) {
  // OpenSSL 3 does its own locking, so there are no callbacks to register.
  if (APP_lock_verbose) fprintf(stderr, "APP_locking_cb_add: num_locks %d\n", 0);
  return 1;
}

int APP_locking_cb_remove(void) { return 1; }

void APP_lock_counts(void) {}

// Starts a joinable thread with the stack size used here; 0 when it cannot be created. The new
// thread may run before *out is filled, so proc must not rely on it. A recorded thread is joined
// by APP_thread_finalize, so the caller must not join it as well.
int APP_thread_start(void *(*proc)(void *), void *arg, pthread_t *out) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, TH_STACK_BYTES);
  pthread_t t;
  int r = pthread_create(&t, &attr, proc, arg);
  pthread_attr_destroy(&attr);
  if (r != 0) return 0;
  if (out) *out = t;
  std::lock_guard<std::mutex> lk(g_threads_mutex);
  // The table holds 1,000 threads; the next one is detached and runs on its own, so the final join
  // does not wait for it.
  if ((int)g_threads.size() < THREAD_TABLE_SIZE)
    g_threads.push_back(t);
  else
    pthread_detach(t);  // not recorded, so nobody would ever reap it
  g_thread_count++;
  return 1;
}

// Waits for the first max threads in the order they started and detaches the rest: with 12
// recorded and a max of 10, ten are joined and two let go. The waits have no time limit. Returns 0
// if a join failed, after still handling the others.
int APP_thread_finalize(int max) {
  std::vector<pthread_t> threads;
  {
    std::lock_guard<std::mutex> lk(g_threads_mutex);
    // The table is taken over under the lock and joined outside it. A thread that starts another
    // one while it finishes would otherwise wait for the lock while this call waits for that
    // thread.
    threads.swap(g_threads);
    g_thread_count = 0;
  }
  if (APP_lock_verbose) fprintf(stderr, "APP_thread_finalize: reaping\n");
  int ok = 1;
  int n = 0;
  for (pthread_t t : threads) {
    if (n < max) {
      int r = pthread_join(t, nullptr);
      if (r != 0) {
        if (APP_lock_verbose) fprintf(stderr, "APP_thread_finalize: WaitForMultipleObjects failed:%d\n", r);
        ok = 0;
      }
    } else {
      pthread_detach(t);
    }
    n++;
  }
  if (APP_lock_verbose) fprintf(stderr, "APP_thread_finalize: done\n");
  return ok;
}
