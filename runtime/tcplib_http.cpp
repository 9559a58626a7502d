// Socket channel: a small HTTP GET downloader and its base64 encoder.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/emsg.h"
#include "runtime/decode.h"
#include "runtime/dfopen.h"
#include "runtime/lib_date.h"
#include "runtime/lib_text.h"
#include "runtime/tcplib_int.h"

static int g_download_timeout = 120;
static int g_http11 = 0;

int tcp_set_download_timeout(int seconds) {
  g_download_timeout = seconds;
  return 1;
}

int tcp_set_http11(int flag) {
  g_http11 = flag;
  return 1;
}

char *tcp_base64(const unsigned char *data, int len, char *out) {
  // At most 67 whole groups (268 characters); a last short group still fits after them.
  int n = len - 1;  // the last byte is the caller's terminator
  if (n > 203) n = 201;
  out[decode_base64_put(data, n, out)] = 0;
  return out;
}

// "http://host[:port]/path" into host and path; the whole text is the path when it has no '/'.
static void split_url(const char *url, char *host, char *path) {
  const char *p = url;
  if (strncmp(p, "http:", 5) == 0) p += 5;
  if (strncmp(p, "//", 2) == 0) p += 2;
  const char *slash = strchr(p, '/');
  if (slash) {
    int n = (int)(slash - p);
    lib_ncpy(host, p, n < 999 ? n : 999);
    lib_ncpy(path, slash, 999);
  } else {
    lib_ncpy(host, p, 999);
    lib_ncpy(path, url, 999);
  }
}

static int same_host(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

// A text that holds no CR or LF (it goes into a request line).
static int clean_text(const char *text) { return strpbrk(text, "\r\n") == nullptr; }

int tcp_download(const char *url_in, const char *connect_host_in, const char *local,
                 time_t local_time, int *changed, char *reason, int binary, tcp_progress_fn progress,
                 void *ctx, const char *user, const char *password) {
  char url[TCP_TEXT_SIZE];
  char first_host[TCP_TEXT_SIZE] = "";
  char connect_host[TCP_TEXT_SIZE];
  lib_ncpy(url, url_in ? url_in : "", 999);
  lib_ncpy(connect_host, connect_host_in ? connect_host_in : "", 999);
  char tmp[TCP_TEXT_SIZE];
  lib_snprintf(tmp, sizeof tmp, "%s_tmp", local);
  int redirects = 0;
  char et[TCP_TEXT_SIZE];
  for (;;) {
    imsg("tcp: Downloading (%s) from (%s) via (%s), timeout %d seconds", local, url, connect_host,
         g_download_timeout);
    tcp_channel *ch = nullptr;
    tcp_new(&ch, __FILE__, __LINE__);
    *changed = 1;
    char host[TCP_TEXT_SIZE];
    char path[TCP_TEXT_SIZE];
    split_url(url, host, path);
    if (!first_host[0]) lib_ncpy(first_host, host, 999);
    if (!connect_host[0]) lib_ncpy(connect_host, host, 999);
    lib_ncpy(reason, "Unknown reason", 999);
    if (!clean_text(path) || !clean_text(host)) {
      lib_ncpy(reason, "tcp: bad URL", 999);
      tcp_free(&ch);
      return 0;
    }
    imsg("tcp: Open connection to (%s) and fetch (%s)", connect_host, path);
    if (!tcp_opena(ch, connect_host, 80, nullptr, __FILE__, __LINE__)) {
      lib_snprintf(reason, TCP_TEXT_SIZE, "tcp: open (%.80s) failed (%.80s)", connect_host,
                   tcp_errstr(ch, et));
      tcp_free(&ch);
      return 0;
    }
    char req[2000];
    lib_snprintf(req, sizeof req, "GET %s HTTP/1.%d\r\nHost: %s\r\n", path, g_http11 ? 1 : 0, host);
    if (user && *user) {
      char cred[300];
      char b64[400];
      lib_snprintf(cred, sizeof cred, "%.100s:%.100s", user, password ? password : "");
      tcp_base64((const unsigned char *)cred, (int)strlen(cred) + 1, b64);
      lib_snprintf_cat(req, sizeof req, "Authorization: Basic %s\r\n", b64);
    }
    char date[200];
    lib_date_http2(local_time, date);
    lib_snprintf_cat(req, sizeof req, "If-Modified-Since: %s\r\n\r\n", date);
    imsg("tcp: Downloading If-Modified-Since: %s", date);
    tcp_write(ch, req, (int)strlen(req));
    FILE *f = DFOPEN(tmp, binary ? "wb" : "w");
    if (!f) {
      char st[TCP_TEXT_SIZE];
      lib_sys_errstr(errno, st, sizeof st);
      lib_snprintf(reason, TCP_TEXT_SIZE, "tcp: open (%.80s) failed (%.90s)", tmp, st);
      tcp_free(&ch);
      return 0;
    }
    tcp_set_timeout(ch, g_download_timeout * 1000);
    long long expected = 0;
    int have_length = 0;
    time_t remote_time = 0;
    int status = 0;
    char line[TCP_TEXT_SIZE];
    char status_text[TCP_TEXT_SIZE] = "";
    for (;;) {
      if (!tcp_read_line(ch, line, sizeof line)) {
        tcp_free(&ch);
        DFCLOSE(f);
        return 0;
      }
      if (strncmp(line, "HTTP", 4) == 0) {
        lib_ncpy(status_text, strlen(line) > 9 ? line + 9 : "", 999);
        status = atoi(status_text);
        if (status == 304) *changed = 0;
        if (status != 200 && status != 304) break;
      } else if (strncmp(line, "Content-Length: ", 16) == 0) {
        expected = atoll(line + 16);
        have_length = 1;
      } else if (strncmp(line, "Last-Modified: ", 15) == 0) {
        remote_time = lib_date_parse_gmt(line + 15);
      } else if (!line[0]) {
        break;
      }
    }
    if (status != 200 && status != 304) {
      lib_ncpy(reason, status_text, 999);
      DFCLOSE(f);
      if (status != 302 || redirects >= 3) {
        tcp_free(&ch);
        return 0;
      }
      char where[TCP_TEXT_SIZE] = "";
      for (;;) {
        if (!tcp_read_line(ch, line, sizeof line) || !line[0]) {
          tcp_free(&ch);
          return 0;
        }
        if (strncmp(line, "Location: ", 10) == 0) {
          lib_ncpy(where, line + 10, 999);
          break;
        }
      }
      tcp_free(&ch);
      // A redirect is followed only on the host first asked, so credentials stay with it.
      char next[TCP_TEXT_SIZE];
      if (where[0] == '/') {
        lib_snprintf(next, sizeof next, "http://%s%s", host, where);
      } else {
        char nhost[TCP_TEXT_SIZE];
        char npath[TCP_TEXT_SIZE];
        split_url(where, nhost, npath);
        if (strncmp(where, "http://", 7) != 0 || !same_host(nhost, first_host)) {
          lib_snprintf(reason, TCP_TEXT_SIZE, "Redirect to another host refused (%.200s)", where);
          imsg("tcp: %s", reason);
          return 0;
        }
        lib_ncpy(next, where, 999);
      }
      redirects++;
      imsg("Processing redirect to (%s)", next);
      lib_ncpy(url, next, 999);
      continue;
    }
    long long got = 0;
    char piece[1000];
    for (;;) {
      int r = tcp_read_timed(ch, piece, 999, g_download_timeout * 1000);
      if (r == 0) break;
      const char *fail = nullptr;
      if (r < 0) {
        lib_ncpy(reason, "Connection closed", 999);
        imsg("tcp: Download failed - connection closed %s", tcp_errstr(ch, et));
        fail = reason;
      } else {
        fwrite(piece, 1, (size_t)r, f);
        got += r;
        if (tcp_g_exit.load()) {
          lib_ncpy(reason, "Server shutting down", 999);
          imsg("tcp: Download failed - Server shutting down");
          fail = reason;
        } else if (progress && !progress(ctx, got, expected)) {
          lib_ncpy(reason, "Canceled", 999);
          imsg("tcp: Download failed - Canceled");
          fail = reason;
        }
      }
      if (fail) {
        tcp_free(&ch);
        DFCLOSE(f);
        return 0;
      }
    }
    DFCLOSE(f);
    tcp_free(&ch);
    if (!*changed) {
      imsg("tcp: Not downloading. (%s) has not changed since it was last downloaded.", local);
      return 1;
    }
    bool complete = (have_length && expected == got) || (expected == 0 && got > 0);
    if (!complete) {
      lib_snprintf(reason, TCP_TEXT_SIZE, "Error downloading %.80s %lld/%lld (%d)", local, got,
                   expected, have_length);
      return 0;
    }
    imsg("tcp: Downloaded %lld bytes", got);
    // rename() replaces the old copy in one step.
    if (rename(tmp, local) != 0) {
      char st[TCP_TEXT_SIZE];
      lib_sys_errstr(errno, st, sizeof st);
      lib_snprintf(reason, TCP_TEXT_SIZE, "Rename (%.80s) failed %.80s", local, st);
      return 0;
    }
    if (remote_time) lib_file_set_time(local, remote_time + 90000);
    return 1;
  }
}

int tcp_download_simple(const char *url, const char *connect_host, const char *local,
                        time_t local_time, int *changed, char *reason, int binary) {
  return tcp_download(url, connect_host, local, local_time, changed, reason, binary, nullptr,
                      nullptr, nullptr, nullptr);
}
