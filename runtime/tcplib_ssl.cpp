// Socket channel: the take-over of an open channel by the TLS layer and the TLS settings the
// server's start-up hands in.
#include <string.h>

#include <atomic>

#include "runtime/emsg.h"
#include "runtime/lib_strlist.h"
#include "runtime/lib_text.h"
#include "runtime/myssl.h"
#include "runtime/tcplib_int.h"

namespace {

char g_key_name[201];
char g_cert_name[201];
strlist *g_domains;
std::atomic<int> g_init_tried{0};

// The one initialisation of the TLS layer: the first caller runs it under the library mutex and
// every other caller waits for it; a failure is reported to that first caller only.
int init_once(const char *key, const char *cert, char *reason) {
  if (g_init_tried.load(std::memory_order_acquire)) return 1;
  mutex_guard guard(tcp_lock, tcp_unlock);
  if (g_init_tried.load(std::memory_order_relaxed)) return 1;
  imsg("tcp_ssl init_domain(s) (%s) (%s)", cert, key);
  char err[MYSSL_TEXT_SIZE] = "";
  int r = g_domains ? myssl_init_domains(key, cert, g_domains, err, tcp_dbg_writer(), tcp_err_writer())
                    : myssl_init(key, cert, err, tcp_dbg_writer(), tcp_err_writer());
  g_init_tried.store(1, std::memory_order_release);
  if (r == 0) {
    TCP_DBG("tcp_ssl_init failed, myssl init (%s)", err);
    lib_ncpy(reason, "myssl_init failed.", TCP_TEXT_SIZE - 1);
    return 0;
  }
  return 1;
}

}  // namespace

int tcp_ssl_files(const char *key_name, const char *cert_name) {
  lib_ncpy(g_key_name, key_name ? key_name : "", 200);
  lib_ncpy(g_cert_name, cert_name ? cert_name : "", 200);
  return 1;
}

int tcp_ssl_dir(const char *folder) { return myssl_set_cert_dir(folder); }

strlist *tcp_ssl_domains(strlist *list) {
  strlist *old = g_domains;
  g_domains = list;
  return old;
}

int tcp_ssl_ciphers(const char *list) { return myssl_set_ciphers(list); }

int tcp_ssl_init(tcp_channel *ch, int verify, int server, const char *domain, tcp_channel *other,
                 char *reason) {
  char scratch[TCP_TEXT_SIZE];
  if (!reason) reason = scratch;
  reason[0] = 0;
  char key[201], cert[201];
  lib_ncpy(key, g_key_name, 200);
  lib_ncpy(cert, g_cert_name, 200);
  imsg("tcp_ssl init_domain-a(s) %d (%s) (%s)", server, cert, key);
  // The server contexts are made with the configured names whichever role the first take-over
  // has, so a first outgoing connection cannot leave the secure listeners without them.
  if (!init_once(key, cert, reason)) return 0;
  if (!ch) return 1;
  if (ch->tls) {
    lib_ncpy(reason, "ssl is already enabled", TCP_TEXT_SIZE - 1);
    return 0;
  }
  if (ch->sock == -1) {
    lib_ncpy(reason, "socket invalid", TCP_TEXT_SIZE - 1);
    return 0;
  }
  // Bytes that came before the encryption are not part of the protected stream.
  tcp_input_drop(ch);
  int was_blocking = ch->blocking;
  tcp_mark_socket(ch->sock, 0);
  ch->tls_owns_socket = 1;
  myssl_conn *c = myssl_handshake(ch, ch->sock, verify, server, domain, other ? other->tls : nullptr,
                                  reason);
  TCP_DBG("tcp_ssl_init (%s)", reason);
  if (!c) {
    ch->sock = -1;  // the TLS layer has closed it
    ch->nodelay_fd = -1;
    ch->rcvtimeo_fd = -1;
    imsg("tcp_ssl_init failed, cant takeover chanel. (%s)", reason);
    return 0;
  }
  ch->tls = c;
  tcp_set_blocking(ch, was_blocking);
  TCP_DBG("tcp_ssl_init succeded.");
  return 1;
}

int tcp_ssl_start(tcp_channel *ch, int server, const char *domain, tcp_channel *other, char *reason) {
  return tcp_ssl_init(ch, -1, server, domain, other, reason);
}

int tcp_ssl_start2(tcp_channel *ch, int server, tcp_channel *other, char *reason) {
  return tcp_ssl_start(ch, server, nullptr, other, reason);
}

int tcp_ssl_write(tcp_channel *ch, const char *data, int len) {
  if (!ch) return 0;
  int r = myssl_write(ch, ch->tls, data, len);
  if (r <= 0) tcp_save_error(ch);
  return r;
}

const char *tcp_ssl_protocol(tcp_channel *ch) {
  if (!ch || !ch->tls) return "No SSL, plain text mode";
  return myssl_version_name(ch->tls);
}
