// Files sent as they stand or run through the template engine: the content type from the name,
// not-modified answers, cache lives, the busy answer, and the body in small blocks.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "common/webio.h"
#include "common/webio_int.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_date.h"
#include "runtime/lib_text.h"
#include "runtime/lib_url.h"
#include "runtime/tcplib.h"

namespace {

using sv = std::string_view;

// Bytes a file's blocks gather in the link's buffer before they go out: the blocks stay, their
// writes are corked into fewer sends; below the buffer's third growth step, so that it grows
// twice per send. The file is read many blocks at a time, a whole number of them.
enum { WEB_FILE_CORK = 120000, WEB_FILE_READ = 131 * WEB_FILE_BLOCK };

bool starts(sv text, sv prefix) { return text.substr(0, prefix.size()) == prefix; }

bool has_control(const char *path) {
  for (const unsigned char *c = (const unsigned char *)path; *c; c++)
    if (*c < 32 || *c == 127) return true;
  return false;
}

// The Cache-Control line of an answer: no caching below "perflog/", ten years when permanent.
void cache_line(web_context *w, bool no_cache, int permanent) {
  if (no_cache) web_bprintf(w, "Cache-Control: max-age=%d\r\n", 0);
  else if (permanent) web_bprintf(w, "Cache-Control: max-age=%d\r\n", WEB_PERMANENT_LIFE);
}

}  // namespace

int web_send_missing(web_context *w, const char *path) {
  char safe[WEB_SAFE_NAME_SIZE];
  web_safe_file_name(path, safe);
  web_printf(w,
             "HTTP/1.0 550 Sorry, the file you requested does not exist\r\n\r\nThe file you requested does not "
             "exist. The url may be incorrect.\r\nRequested File: (%.200s)\r\n",
             safe);
  imsg("Sending no such file (%.100s)\n", path);
  return 0;
}

namespace {

// The body to the link, after the head the link's buffer may hold: the data in one tcp_write, or
// the file's blocks (size bytes), each one tcp_write, corked in that buffer. Bytes sent.
long long send_body(web_context *w, const char *data, int length, FILE *f, long long size) {
  tcp_channel *link = w->link;
  if (!link) return 0;
  int was_buffered = link->buffered;
  tcp_set_buffered(link, 1);
  long long sent = 0;
  char reason[TCP_TEXT_SIZE];
  if (data) {
    sent = tcp_write(link, data, length);
  } else {
    int bytes = (int)std::clamp(size, (long long)WEB_FILE_BLOCK, (long long)WEB_FILE_READ);
    char *chunk = (char *)DMALLOC(bytes);
    bool failed = false;
    for (size_t got; !failed && (got = dfread(chunk, 1, (size_t)bytes, f, __FILE__, __LINE__)) > 0;) {
      for (size_t at = 0; at < got; at += WEB_FILE_BLOCK) {
        int n = (int)std::min(got - at, (size_t)WEB_FILE_BLOCK);
        int wrote = tcp_write(link, chunk + at, n);
        if (wrote < n) {
          web_log("tcp_write failed %d/%d %.200s\n", wrote, n, tcp_errstr(link, reason));
          failed = true;
          break;
        }
        sent += wrote;
        if (tcp_outbuf_len(link) >= WEB_FILE_CORK && !tcp_flush(link)) {
          failed = true;
          break;
        }
      }
    }
    DFREE(chunk);
  }
  int left = tcp_outbuf_len(link);
  if (left && !tcp_flush(link)) {
    int unsent = tcp_outbuf_len(link);
    web_log("tcp_write failed %d/%d %.200s\n", left - unsent, left, tcp_errstr(link, reason));
    sent -= unsent;
    tcp_outbuf_discard(link);
  }
  tcp_set_buffered(link, was_buffered);
  return sent;
}

}  // namespace

const char *web_content_type(const char *path) { return lib_mime_type_of(path); }

char *web_safe_file_name(const char *path, char *out) {
  std::string safe;
  for (const char *c = path ? path : ""; *c; c++) {
    bool keep = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                strchr("/.: -+_\\", *c);
    safe += keep ? *c : '?';
  }
  size_t last = safe.find_last_of("/\\");
  if (last != std::string::npos) safe.erase(0, last + 1);
  lib_ncpy(out, safe.c_str(), WEB_SAFE_NAME_SIZE - 1);
  return out;
}

int web_send_busy(web_context *w, const char *name) {
  char safe[WEB_SAFE_NAME_SIZE], date[LIB_DATE_SIZE];
  web_safe_file_name(name, safe);
  // One answer in one write.
  web_bprintf(w,
              "HTTP/1.0 503 Sorry, service temporarily unavailable\r\nServer: Melvane\r\nMIME-version: 1.0\r\nDate: "
              "%.200s\r\n\r\nSorry, service temporarily unavailable (%.80s)\r\n",
              lib_date_http_now(date), safe);
  return web_flush(w);
}

int web_showimage(web_context *w, const char *path, const char *data, int length, long long time, int permanent,
                  int expand_scripts, int expand_pages) {
  if (!w || !path) return 0;
  sv p(path);
  size_t dot = p.rfind('.');
  sv ext = dot == sv::npos ? sv() : p.substr(dot);
  bool below = starts(p, "web/") || starts(p, "vz/");
  bool expanding = below && ((expand_scripts && (ext == ".css" || ext == ".js")) ||
                             (expand_pages && (ext == ".htm" || ext == ".html")));
  bool no_cache = starts(p, "perflog/");
  web_log("web_showimage(%.100s)\n", path);
  FILE *f = nullptr;
  long long size = length;
  time_t when = (time_t)time;
  if (!data) {
    f = DFOPEN(path, "rb");
    struct stat st;
    if (f && (dffstat(fileno(f), &st, __FILE__, __LINE__) != 0 || !S_ISREG(st.st_mode))) {
      DFCLOSE(f);
      f = nullptr;
    }
    if (!f) return web_send_missing(w, path);
    size = st.st_size;
    when = st.st_mtime;
  }
  char now[LIB_DATE_SIZE], modified[LIB_DATE_SIZE];
  time_t since = w->if_modified_since ? lib_date_parse_gmt(w->if_modified_since) : 0;
  if (since > 0 && since >= when) {
    dmsg("Sending HTTP/1.0 304 Not modified\n");
    web_bprintf(w, "HTTP/1.0 304 Not modified\r\nServer: Melvane\r\nMIME-version: 1.0\r\nDate: %.200s\r\n",
                lib_date_http_now(now));
    cache_line(w, no_cache, permanent);
    dmsg("webio: not modified(%s) tpl_show=%d permanent life=%d no-caching=%d\n", path, expanding, permanent,
         no_cache);
    web_bprintf(w, "Content-Length: 0\r\n\r\n");
    web_flush(w);
    if (f) DFCLOSE(f);
    return 0;
  }
  dmsg("webio: show(%s) tpl_show=%d permanent life=%d no-caching=%d\n", path, expanding, permanent, no_cache);
  char host[200];
  web_bprintf(w,
              "HTTP/1.0 200 OK\r\nServer: Melvane\r\nMIME-version: 1.0\r\nWWW-Authenticate: Basic "
              "realm=\"%s.%.200s\"\r\nDate: %.200s\r\nLast-modified: %.200s\r\nContent-type: %.200s\r\n",
              "zarvonews", tcp_hostname(host), lib_date_http_now(now), lib_date_http(modified, when),
              web_content_type(path));
  if (!expanding) web_bprintf(w, "Content-Length: %lld\r\n", size);
  // With a length the client knows where the answer ends: the connection may carry the next one.
  if (!expanding && w->keep_alive_asked) {
    web_bprintf(w, "Connection: Keep-Alive\r\n");
    w->keep_alive_sent = 1;
  }
  cache_line(w, no_cache, permanent);
  web_bprintf(w, "\r\n");
  long long sent = 0;
  if (expanding) {
    if (f) DFCLOSE(f);
    // On the link the head goes out with the page; a redirection takes it first.
    if (w->out_fn) web_flush(w);
    w->header_sent = 1;
    // A page below "vz/" is named from inside the request's template folder.
    char folder[WEB_TEMPLATE_PATH_SIZE];
    size_t strip = starts(p, "vz/") ? strlen(web_template_path(w, folder, "")) : 4;
    web_list_hook *hooks = w->list_hooks;
    web_callback *callbacks = w->callbacks;
    w->list_hooks = nullptr;
    w->callbacks = nullptr;
    web_show_page(w, strip < p.size() ? path + strip : "", nullptr);
    // Nothing a template does adds either; were one added, it is let go with the request's.
    web_callbacks_free(w);
    w->callbacks = callbacks;
    web_list_hook **tail = &w->list_hooks;
    while (*tail) tail = &(*tail)->next;
    *tail = hooks;
    sent = size;
  } else {
    // Under a redirection only the head follows it: the body goes to the link.
    if (w->out_fn) web_flush(w);
    sent = send_body(w, data, length, f, size);
    if (f) DFCLOSE(f);
  }
  if (sent != size) web_log("ERROR Sending HTTP/1.0 200 OK len %lld/%lld\n", sent, size);
  return sent == size;
}

int web_send_file(web_context *w, const char *path, const char *data, int length, long long time, int permanent,
                  int expand_scripts, int expand_pages) {
  if (!w || !path) return 0;
  // Below every caller: a path that climbs out of its folder, or that a decoded NUL or another
  // control byte has cut or bent, is no file here.
  if (web_path_has_dotdot(path) || has_control(path)) {
    imsg("webio: refused file path (%.100s)\n", path);
    return web_send_missing(w, path);
  }
  if (web_busy_full(WEB_BUSY_IMAGE)) {
    web_send_busy(w, path);
    return 0;
  }
  web_busy_add(WEB_BUSY_IMAGE);
  int r = web_showimage(w, path, data, length, time, permanent, expand_scripts, expand_pages);
  web_busy_done(WEB_BUSY_IMAGE);
  return r;
}

int web_show_file(web_context *w, const char *name, const char *folder) {
  if (!w || !name || !folder) return 0;
  dmsg("web_show_file (%.100s) (%.100s)\n", folder, name);
  if (web_path_has_dotdot(name) || name[0] == '/' || name[0] == '\\') return 0;
  char path[WEB_FILE_PATH];
  lib_snprintf(path, sizeof path, "%s/%s", folder, name);
  web_send_file(w, path, nullptr, 0, 0, 0, 0, 0);
  return 1;
}
