// The TLS layer under the socket channel: library set-up, server contexts (one, or one per virtual
// domain) with key and certificate files made when missing, one client context, the take-over of a
// connected socket, and read, write and close loops with time limits. TLS 1.2 at least.
//
// Only the socket channel calls this module; a connection owns the channel's socket from a
// successful handshake until myssl_close, which closes it.
#pragma once
#include <pthread.h>

#include <openssl/types.h>

#include "runtime/certcheck.h"

struct tcp_channel;
struct strlist;

inline constexpr int MYSSL_TEXT_SIZE = 1000;  // error and reason texts
inline constexpr int MYSSL_KEY_BITS = 2048;  // generated server keys
inline constexpr int MYSSL_CERT_DAYS = 3650;  // generated server certificates
inline constexpr int MYSSL_HANDSHAKE_MS = 6000;  // a handshake gives up once this much has passed
inline constexpr int MYSSL_IO_MS = 120000;  // blocking reads and writes
inline constexpr int MYSSL_CLOSE_MS = 20000;  // the orderly shutdown

struct myssl_conn {
  char text[MYSSL_TEXT_SIZE];  // the channel's error text while TLS is on
  int busy;                    // a read or write is in progress or would have to wait
  BIO *bio;
  SSL *ssl;
  int sock;                    // closed by myssl_close through the socket layer
  // Records of one large write leave in as few sends as possible: they gather here first.
  char *out;
  int out_len;
  int out_cap;
  int gather;                  // set while a large write runs
  int accepted;                // a write the library took whose records are not all sent yet
  int held_write;              // the library holds records of a write that has to be repeated
  // Length and first bytes of that write or the accepted one: only its repeat (perhaps from a
  // moved buffer) gets its count; another write must not.
  int accepted_len;
  char held_head[64];
};

// Set-up. err: MYSSL_TEXT_SIZE bytes. 1, 0 with the reason, -1 when already initialised.
int myssl_lib_init(char *err, log_hook_fn info, log_hook_fn error);
int myssl_init(const char *key_name, const char *cert_name, char *err, log_hook_fn info,
               log_hook_fn error);
int myssl_init_domains(const char *key_name, const char *cert_name, strlist *domains, char *err,
                       log_hook_fn info, log_hook_fn error);
int myssl_set_cert_dir(const char *folder);
const char *myssl_cert_dir(void);
int myssl_set_ciphers(const char *list);
int myssl_set_ca_dir(const char *folder);
int myssl_set_protocols(int tlsv1, int sslv2, int sslv3);
int myssl_get_protocols(int *tlsv1, int *sslv2, int *sslv3);
int myssl_apply_protocols(int tlsv1, int sslv2, int sslv3);
int myssl_set_verify_default(int flag);
int myssl_initialised(void);
// Handshake, read/write and close limits in ms (0 keeps a limit); for tests and tuning.
int myssl_set_limits(int handshake_ms, int io_ms, int close_ms);

// Takes a connected socket over. verify: -1 default, 1 on, 0 off; server: 1 accept, 0 connect.
// domain: the server role picks that domain's context; the client role checks the peer's
// certificate against it when verifying (the peer's address when null) and sends it as server
// name. other: not used. reason: MYSSL_TEXT_SIZE bytes. Null on failure, with the socket closed.
myssl_conn *myssl_handshake(tcp_channel *ch, int sock, int verify, int server, const char *domain,
                            myssl_conn *other, char *reason);
myssl_conn *myssl_start(tcp_channel *ch, int sock, int server, myssl_conn *other, char *reason);
myssl_conn *myssl_start_domain(tcp_channel *ch, int sock, int server, const char *domain,
                               myssl_conn *other, char *reason);

// Bytes (> 0); 0 on close, failure or the time limit; -1 (busy set, errno EAGAIN) when the channel
// is in non-blocking mode and the call would have to wait.
int myssl_read(tcp_channel *ch, myssl_conn *c, char *buf, int size);
int myssl_write(tcp_channel *ch, myssl_conn *c, const char *data, int len);
// Orderly shutdown, then frees the connection and closes the socket; 1.
int myssl_close(tcp_channel *ch, myssl_conn *c);
int myssl_pending(myssl_conn *c);
int myssl_busy(myssl_conn *c);
char *myssl_conn_text(myssl_conn *c);
const char *myssl_version_name(myssl_conn *c);
int myssl_reload_cert(const char *key_path, const char *cert_path, int create, const char *domain,
                      char *err);

// Crypto-library glue. OpenSSL 3 locks internally, so the lock hooks have nothing to install.
extern int APP_lock_verbose;
int APP_locking_cb_add(void);
int APP_locking_cb_remove(void);
void APP_lock_counts(void);
int APP_thread_start(void *(*proc)(void *), void *arg, pthread_t *out);
int APP_thread_finalize(int max);
