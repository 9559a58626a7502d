// Helpers of the TLS tests: captured log lines and a pair of connected channels over 127.0.0.1
// whose two ends run the TLS handshake at once (server on a thread of its own).
#pragma once
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "runtime/myssl.h"
#include "runtime/tcplib.h"

namespace tls_test {

inline std::mutex &log_mutex() {
  static std::mutex m;
  return m;
}
inline std::vector<std::string> &log_lines() {
  static std::vector<std::string> v;
  return v;
}
inline int capture(const char *fmt, ...) {
  char buf[4000];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> g(log_mutex());
  log_lines().push_back(buf);
  return 0;
}
inline bool logged(const std::string &part) {
  std::lock_guard<std::mutex> g(log_mutex());
  for (const std::string &l : log_lines())
    if (l.find(part) != std::string::npos) return true;
  return false;
}
inline void clear_log() {
  std::lock_guard<std::mutex> g(log_mutex());
  log_lines().clear();
}

inline int port_of(tcp_channel *ch) {
  int port = 0;
  EXPECT_EQ(1, tcp_getmyport(ch, &port));
  return port;
}

// A listener, the client channel connected to it and the accepted server channel.
struct ChannelPair {
  tcp_channel *listener = nullptr;
  tcp_channel *server = nullptr;
  tcp_channel *client = nullptr;
  ChannelPair() {
    EXPECT_EQ(1, tcp_listen(&listener, 0, "127.0.0.1", 1));
    TCP_NEW(&client);
    std::string addr = "127.0.0.1:" + std::to_string(port_of(listener));
    EXPECT_EQ(1, TCP_OPEN(client, addr.c_str(), 0, nullptr));
    EXPECT_EQ(1, tcp_accept(listener, &server));
  }
  ~ChannelPair() {
    tcp_free(&client);
    tcp_free(&server);
    tcp_free(&listener);
  }
  ChannelPair(const ChannelPair &) = delete;
  ChannelPair &operator=(const ChannelPair &) = delete;
};

// Runs both handshakes of a pair with the TLS layer directly and keeps the connections on the
// channels (as the socket layer does), closing them at the end.
struct TlsPair : ChannelPair {
  myssl_conn *sc = nullptr;
  myssl_conn *cc = nullptr;
  char sreason[MYSSL_TEXT_SIZE] = "";
  char creason[MYSSL_TEXT_SIZE] = "";

  bool handshake(int client_verify = 0, const char *client_domain = nullptr, int server_verify = 0,
                 const char *server_domain = nullptr) {
    std::thread t([&] {
      sc = myssl_handshake(server, server->sock, server_verify, 1, server_domain, nullptr, sreason);
    });
    cc = myssl_handshake(client, client->sock, client_verify, 0, client_domain, nullptr, creason);
    t.join();
    adopt(server, sc);
    adopt(client, cc);
    return sc && cc;
  }
  static void adopt(tcp_channel *ch, myssl_conn *c) {
    ch->tls_owns_socket = 1;
    ch->tls = c;
    if (!c) ch->sock = -1;  // the TLS layer closed it
  }
  static void drop(tcp_channel *ch, myssl_conn *&c) {
    if (c) myssl_close(ch, c);
    c = nullptr;
    ch->tls = nullptr;
    ch->sock = -1;
  }
  ~TlsPair() {
    drop(client, cc);
    drop(server, sc);
  }
  // The peer certificate the client saw.
  X509 *peer_cert() { return cc ? SSL_get1_peer_certificate(cc->ssl) : nullptr; }
};

inline bool write_all(tcp_channel *ch, myssl_conn *c, const std::string &s) {
  return myssl_write(ch, c, s.data(), (int)s.size()) == (int)s.size();
}

// Reads until the text ends with a line feed (or the connection ends).
inline std::string read_line(tcp_channel *ch, myssl_conn *c) {
  std::string out;
  char buf[1];
  while (out.empty() || out.back() != '\n') {
    if (myssl_read(ch, c, buf, 1) != 1) break;
    out += buf[0];
  }
  return out;
}

}  // namespace tls_test
