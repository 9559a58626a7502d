// Raw HTTP for the web tests: a request in one write on a loopback connection (from a chosen
// source address when given), everything read until the server closes, and the small pieces a
// request or an answer is made of.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace zn_web {

inline std::string b64(const std::string &in) {
  static const char *t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// The Authorization line of a basic sign-in.
inline std::string basic(const std::string &user, const std::string &pass) {
  return "Authorization: Basic " + b64(user + ":" + pass) + "\r\n";
}

inline std::string url_encode(const std::string &text) {
  std::string out;
  char hex[4];
  for (unsigned char c : text) {
    if (isalnum(c) || c == '_' || c == '.' || c == '-') {
      out += (char)c;
    } else {
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// An url-encoded form body of the fields in order.
inline std::string form(const std::vector<std::pair<std::string, std::string>> &fields) {
  std::string out;
  for (const auto &f : fields) out += (out.empty() ? "" : "&") + url_encode(f.first) + "=" + url_encode(f.second);
  return out;
}

inline std::string title(const std::string &answer) {
  std::smatch m;
  return std::regex_search(answer, m, std::regex("<title>([^<]*)</title>")) ? m[1].str() : "";
}

// A connection to 127.0.0.1:port from the source address (NULL: any); -1 when it failed.
inline int connect_from(int port, const char *source) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (source) {
    inet_pton(AF_INET, source, &a.sin_addr);
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0) {
      close(fd);
      return -1;
    }
  }
  a.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads what comes until the peer closes or ms pass; true when it closed.
inline bool read_until_close(int fd, std::string *out, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[65536];
  for (;;) {
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return true;
    out->append(buf, (size_t)n);
  }
}

// What one request got back, and whether the server closed within the wait.
struct Raw {
  std::string got;
  bool closed = false;
};

// The bytes in one write, then everything until the server closes (or ms pass).
inline Raw raw(int port, const std::string &bytes, const char *source = nullptr, int ms = 20000) {
  Raw r;
  int fd = connect_from(port, source);
  if (fd < 0) return r;
  (void)!write(fd, bytes.data(), bytes.size());
  r.closed = read_until_close(fd, &r.got, ms);
  close(fd);
  return r;
}

}  // namespace zn_web
