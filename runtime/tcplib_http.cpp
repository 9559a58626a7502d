// Socket channel: a small HTTP GET downloader and its base64 encoder.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "runtime/decode.h"
#include "runtime/dfopen.h"
#include "runtime/emsg.h"
#include "runtime/lib_date.h"
#include "runtime/lib_file.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_path.h"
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

namespace {

// What one answer's head said.
struct dl_head {
  int status;
  char status_text[TCP_TEXT_SIZE];
  long long expected;  // Content-Length, when have_length
  int have_length;
  time_t remote_time;
};

void dl_sys_reason(char *reason, const char *what, const char *path, int err) {
  char st[TCP_TEXT_SIZE];
  lib_sys_errstr(err, st, sizeof st);
  lib_snprintf(reason, TCP_TEXT_SIZE, "%s (%.80s) failed %.80s", what, path, st);
}

// Opens the connection and sends the GET; null with the reason on failure.
tcp_channel *dl_request(const char *connect_host, const char *host, const char *path,
                        time_t local_time, const char *user, const char *password, char *reason) {
  char et[TCP_TEXT_SIZE];
  tcp_channel *ch = nullptr;
  tcp_new(&ch, __FILE__, __LINE__);
  lib_ncpy(reason, "Unknown reason", 999);
  if (!clean_text(path) || !clean_text(host)) {
    lib_ncpy(reason, "tcp: bad URL", 999);
    tcp_free(&ch);
    return nullptr;
  }
  imsg("tcp: Open connection to (%s) and fetch (%s)", connect_host, path);
  if (!tcp_opena(ch, connect_host, 80, nullptr, __FILE__, __LINE__)) {
    lib_snprintf(reason, TCP_TEXT_SIZE, "tcp: open (%.80s) failed (%.80s)", connect_host,
                 tcp_errstr(ch, et));
    tcp_free(&ch);
    return nullptr;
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
  tcp_set_timeout(ch, g_download_timeout * 1000);
  return ch;
}

// Reads the status line and the head up to the blank line (a status other than 200 or 304
// stops at once: only its Location line is wanted). 0 when the connection ended first.
int dl_read_head(tcp_channel *ch, dl_head *h) {
  char line[TCP_TEXT_SIZE];
  for (;;) {
    if (!tcp_read_line(ch, line, sizeof line)) return 0;
    if (strncmp(line, "HTTP", 4) == 0) {
      lib_ncpy(h->status_text, strlen(line) > 9 ? line + 9 : "", 999);
      h->status = atoi(h->status_text);
      if (h->status != 200 && h->status != 304) return 1;
    } else if (strncmp(line, "Content-Length: ", 16) == 0) {
      h->expected = atoll(line + 16);
      h->have_length = 1;
    } else if (strncmp(line, "Last-Modified: ", 15) == 0) {
      h->remote_time = lib_date_parse_gmt(line + 15);
    } else if (!line[0]) {
      return 1;
    }
  }
}

// The next URL of a 302 answer into next; 0 with the reason when it is not to be followed. A
// redirect is followed only on the host first asked, so credentials stay with it.
int dl_redirect(tcp_channel *ch, const char *host, const char *first_host, char *next,
                char *reason) {
  char line[TCP_TEXT_SIZE];
  char where[TCP_TEXT_SIZE] = "";
  for (;;) {
    if (!tcp_read_line(ch, line, sizeof line) || !line[0]) return 0;
    if (strncmp(line, "Location: ", 10) == 0) {
      lib_ncpy(where, line + 10, 999);
      break;
    }
  }
  if (where[0] == '/') {
    lib_snprintf(next, TCP_TEXT_SIZE, "http://%s%s", host, where);
    return 1;
  }
  char nhost[TCP_TEXT_SIZE];
  char npath[TCP_TEXT_SIZE];
  split_url(where, nhost, npath);
  if (strncmp(where, "http://", 7) != 0 || !same_host(nhost, first_host)) {
    lib_snprintf(reason, TCP_TEXT_SIZE, "Redirect to another host refused (%.200s)", where);
    imsg("tcp: %s", reason);
    return 0;
  }
  lib_ncpy(next, where, 999);
  return 1;
}

// Copies the body into f until the server closes; *got counts the bytes written. 0 with the
// reason on a failed read or write, a stop, or a cancel.
int dl_body(tcp_channel *ch, FILE *f, const char *tmp, long long expected, long long *got,
            tcp_progress_fn progress, void *ctx, char *reason) {
  char et[TCP_TEXT_SIZE];
  char piece[1000];
  for (;;) {
    int r = tcp_read_timed(ch, piece, 999, g_download_timeout * 1000);
    // A read of 0 is also what a failed connection gives: only the server's own close (the
    // error -1 of an orderly end) ends a body, so a cut one is never taken as whole.
    if (r == 0 && ch->last_error == -1) return 1;
    if (r <= 0) {
      lib_ncpy(reason, "Connection closed", 999);
      imsg("tcp: Download failed - connection closed %s", tcp_errstr(ch, et));
      return 0;
    }
    if (dfwrite(piece, 1, (size_t)r, f, __FILE__, __LINE__) != (size_t)r) {
      dl_sys_reason(reason, "Write", tmp, errno ? errno : EIO);
      imsg("tcp: Download failed - %s", reason);
      return 0;
    }
    *got += r;
    if (tcp_g_exit.load()) {
      lib_ncpy(reason, "Server shutting down", 999);
      imsg("tcp: Download failed - Server shutting down");
      return 0;
    }
    if (progress && !progress(ctx, *got, expected)) {
      lib_ncpy(reason, "Canceled", 999);
      imsg("tcp: Download failed - Canceled");
      return 0;
    }
  }
}

// Fetches the body of a 200 answer into tmp, forces it to disk and renames it over local. On
// any failure tmp is removed and local keeps its old text.
int dl_store(tcp_channel *ch, const dl_head *h, const char *tmp, const char *local, int binary,
             tcp_progress_fn progress, void *ctx, char *reason) {
  FILE *f = DFOPEN(tmp, binary ? "wb" : "w");
  if (!f) {
    dl_sys_reason(reason, "tcp: open", tmp, errno);
    return 0;
  }
  long long got = 0;
  int ok = dl_body(ch, f, tmp, h->expected, &got, progress, ctx, reason);
  if (!ok) {
    DFCLOSE(f);
  } else if (!lib_file_finish_tmp(f, __FILE__, __LINE__)) {
    dl_sys_reason(reason, "Write", tmp, errno);
    imsg("tcp: Download failed - %s", reason);
    ok = 0;
  } else if (!((h->have_length && h->expected == got) || (h->expected == 0 && got > 0))) {
    lib_snprintf(reason, TCP_TEXT_SIZE, "Error downloading %.80s %lld/%lld (%d)", local, got,
                 h->expected, h->have_length);
    ok = 0;
  }
  if (ok) {
    imsg("tcp: Downloaded %lld bytes", got);
    // rename() replaces the old copy in one step.
    if (!lib_file_commit_tmp(tmp, local, __FILE__, __LINE__)) {
      dl_sys_reason(reason, "Rename", local, errno);
      ok = 0;
    }
  }
  if (!ok) {
    unlink(tmp);
    return 0;
  }
  if (h->remote_time) lib_file_set_time(local, h->remote_time + 90000);
  return 1;
}

}  // namespace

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
  for (int redirects = 0;; redirects++) {
    imsg("tcp: Downloading (%s) from (%s) via (%s), timeout %d seconds", local, url, connect_host,
         g_download_timeout);
    *changed = 1;
    char host[TCP_TEXT_SIZE];
    char path[TCP_TEXT_SIZE];
    split_url(url, host, path);
    if (!first_host[0]) lib_ncpy(first_host, host, 999);
    if (!connect_host[0]) lib_ncpy(connect_host, host, 999);
    tcp_channel *ch = dl_request(connect_host, host, path, local_time, user, password, reason);
    if (!ch) return 0;
    dl_head h = {};
    int ok = dl_read_head(ch, &h);
    if (ok && h.status == 304) {
      *changed = 0;
      imsg("tcp: Not downloading. (%s) has not changed since it was last downloaded.", local);
    } else if (ok && h.status == 200) {
      ok = dl_store(ch, &h, tmp, local, binary, progress, ctx, reason);
    } else if (ok) {
      lib_ncpy(reason, h.status_text, 999);
      char next[TCP_TEXT_SIZE];
      if (h.status == 302 && redirects < 3 && dl_redirect(ch, host, first_host, next, reason)) {
        tcp_free(&ch);
        imsg("Processing redirect to (%s)", next);
        lib_ncpy(url, next, 999);
        continue;
      }
      ok = 0;
    }
    tcp_free(&ch);
    return ok;
  }
}

int tcp_download_simple(const char *url, const char *connect_host, const char *local,
                        time_t local_time, int *changed, char *reason, int binary) {
  return tcp_download(url, connect_host, local, local_time, changed, reason, binary, nullptr,
                      nullptr, nullptr, nullptr);
}
