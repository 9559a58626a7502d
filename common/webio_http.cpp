// The response head, cookies, the text encoders and the buffered output.
#include <stdarg.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>
#include <string_view>

#include "common/webio.h"
#include "common/webio_int.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_date.h"
#include "runtime/lib_pair.h"
#include "runtime/lib_text.h"
#include "runtime/tcplib.h"

namespace {

using sv = std::string_view;

// Builds what goes back to the client: the response head, the cookies, the escaped texts and the
// buffered page output. Headers and cookies gather in the context's reply_headers, and the head is
// put together from them in one string and sent in one call, so they must be added before it goes.
// The escapers share two loops, which end the output with a NUL and cut it when the buffer is
// short. Formatted output waits in memory when an output callback is set, otherwise in the link's
// own buffer, until the flush.
const char *const k_days[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const k_months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Fixed ASCII ranges, so the locale plays no part and the bytes of a UTF-8 character count as not
// plain.
bool plain_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The URL encoders' loop: letters and digits (and the extra bytes) kept, others %XX. Characters
// written, or -1 when the text did not fit.
int url_encode(const char *text, char *out, int size, const char *keep) {
  if (!out || size < 1) return -1;
  static const char hex[] = "0123456789ABCDEF";
  int room = size - 1, n = 0;
  bool cut = false;
  // Read as unsigned bytes so that the shift by 4 below gives 0 to 15: the byte C3 becomes "%C3"
  // and not a negative index into hex.
  for (const unsigned char *c = (const unsigned char *)(text ? text : ""); *c; c++) {
    if (plain_alnum(*c) || strchr(keep, *c)) {
      if (room - n < 1) {
        cut = true;
        break;
      }
      out[n++] = (char)*c;
    } else {
      // A triple goes in whole or not at all. With size 5, "a b" gives "a%20" and -1, as no room
      // is left for the b; with size 6 it fits and gives 5.
      if (room - n < 3) {
        cut = true;
        break;
      }
      out[n++] = '%';
      out[n++] = hex[*c >> 4];
      out[n++] = hex[*c & 15];
    }
  }
  out[n] = 0;
  return cut ? -1 : n;
}

// The escaping encoders' loop: each byte's replacement from swap (NULL keeps it), stopping
// before a byte once the output holds size - 6 characters or more.
template <typename Swap>
char *escape(char *out, const char *text, int size, Swap swap) {
  if (!out || size < 1) return out;
  int n = 0;
  for (const char *c = text ? text : ""; *c; c++) {
    // The longest replacement has 5 characters: from n = size - 7 it ends at size - 2, which
    // leaves the last byte for the NUL. A size of 6 or less gives an empty text.
    if (n >= size - 6) break;
    const char *with = swap(*c);
    // NULL keeps the byte, while an empty replacement drops it.
    if (!with) {
      out[n++] = *c;
      continue;
    }
    for (; *with; with++) out[n++] = *with;
  }
  out[n] = 0;
  return out;
}

}  // namespace

// ---- Response head ----

int web_http_header(web_context *w, const char *content_type) {
  if (!w) return 0;
  // Set before anything is sent, so it stays 1 even when the send fails.
  w->header_sent = 1;
  dmsg("Calling web_http_header\n");
  std::string head;
  head.reserve(512);
  char line[WEB_TEXT + 100];
  if (w->status < 1) head += "HTTP/1.0 200 OK\r\n";
  else {
    lib_snprintf(line, sizeof line, "HTTP/1.0 %d OK\r\n", w->status);
    head += line;
  }
  head += "Server: Melvane\r\nMIME-version: 1.0\r\n";
  char host[200];
  lib_snprintf(line, sizeof line, "WWW-Authenticate: Basic realm=\"%s.%s\"\r\n", "zarvonews", tcp_hostname(host));
  head += line;
  char date[100];
  lib_snprintf(line, sizeof line, "Date: %.200s\r\n", lib_date_http_now(date));
  head += line;
  // The default holds only when the caller has added no such header, in whatever case it was
  // written.
  if (!pair_find_nocase(w->reply_headers, "Cache-Control"))
    head += "Cache-Control: max-age=1\r\n";
  head.append("Content-type: ").append(content_type ? content_type : "").append("\r\n");
  for (pair *p = w->reply_headers; p; p = p->next) head.append(p->name).append(": ").append(p->value).append("\r\n");
  head += "\r\n";
  if (!web_send_all(w, head.data(), (int)head.size())) return 0;
  dmsg("Calling web_http_header - finished ok\n");
  return 1;
}

// Every page is UTF-8: header text is decoded to it, and the forms send it back so.
int web_http_header_html(web_context *w) { return web_http_header(w, "text/html; charset=utf-8"); }

// Adds without replacing, so several Set-Cookie headers can stand side by side.
int web_header_add(web_context *w, const char *name, const char *value) {
  if (!w || !name) return 0;
  return pair_add(&w->reply_headers, name, value ? value : "", __FILE__, __LINE__, 0, 0);
}

// ---- Cookies ----

const char *web_cookie_get(web_context *w, const char *name) {
  if (!w || !name) return "";
  // The header is taken apart at the first look-up and the list kept for later ones; a header
  // without a usable cookie leaves the list empty and is read again.
  if (!w->cookies && w->cookie_header) {
    web_field_list cookies(&w->cookies);
    sv rest(w->cookie_header);
    while (!rest.empty()) {
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      size_t semi = rest.find(';');
      // An overlong cookie is cut here, but rest still moves on to the next ';', so its tail is
      // never taken for another cookie.
      std::string piece(rest.substr(0, std::min(semi, (size_t)WEB_COOKIE_PIECE)));
      rest = semi == sv::npos ? sv() : rest.substr(semi + 1);
      size_t eq = piece.find('=');
      if (eq == std::string::npos) continue;
      // The '=' becomes the NUL that ends the name, so one buffer serves as both texts: "a=1"
      // gives "a" and "1". A later cookie of the same name replaces the value.
      piece[eq] = 0;
      cookies.add(piece.c_str(), piece.c_str() + eq + 1);
    }
  }
  return pair_get(w->cookies, name);
}

int web_cookie_set(web_context *w, const char *name, const char *value) {
  return web_cookie_set_life(w, name, value, WEB_COOKIE_SECONDS);
}

int web_cookie_set_life(web_context *w, const char *name, const char *value, int seconds) {
  if (!w || !name) return 0;
  char date[WEB_COOKIE_DATE_SIZE];
  // A date a year gone: no clock of the browser's is that far behind.
  if (seconds != WEB_COOKIE_BROWSER) web_cookie_date(date, seconds > 0 ? seconds : -31536000);
  bool tls = w->link && (w->link->tls || w->link->secure);
  // Without an expiry the browser drops the cookie when its session ends; date is left unset in
  // that case and is not read.
  std::string text = std::string(name) + "=" + (value ? value : "") +
                     (seconds == WEB_COOKIE_BROWSER ? std::string() : std::string("; expires=") + date) +
                     "; path=/; HttpOnly; SameSite=Lax" + (tls ? "; Secure" : "");
  return web_header_add(w, "Set-Cookie", text.c_str());
}

char *web_cookie_date(char *buf, int seconds) {
  // A negative count gives a past date, which is how a cookie is deleted.
  time_t when = time(nullptr) + seconds;
  struct tm tm {};
  gmtime_r(&when, &tm);
  lib_snprintf(buf, WEB_COOKIE_DATE_SIZE, "%s, %d-%s-%d %02d:%02d:%02d GMT", k_days[tm.tm_wday % 7],
               tm.tm_mday, k_months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// ---- Encoders ----

int web_url_encode(const char *text, char *out, int size) {
  int n = url_encode(text, out, size, "");
  // Counts the terminator too, so an empty text gives 1; -1 means that out holds only the part
  // that fitted.
  return n < 0 ? -1 : n + 1;
}

char *web_url_encode_new(const char *text, char *out, int size) {
  // Keeps '.' and '_' as they are. A cut is not reported: out then ends after the last whole
  // character or triple.
  url_encode(text, out, size, "._");
  return out;
}

char *web_html_encode(char *out, const char *text, int size, int newlines) {
  return escape(out, text, size, [newlines](char c) -> const char * {
    switch (c) {
      case '"': return "&#34;";
      case '\'': return "&#39;";
      case '&': return "&amp;";
      case '<': return "&lt;";
      case '>': return "&gt;";
      case '\n': return newlines ? "\n<br>" : nullptr;
      default: return nullptr;
    }
  });
}

std::string web_html_string(std::string_view text) {
  // The loop stops at a NUL, which a string_view need not have, hence the copy.
  std::string in(text);
  // Six bytes for each character exceed the longest replacement, and the 16 cover the loop's
  // reserve of 6, so the text is never cut.
  std::vector<char> out(in.size() * 6 + 16);
  return web_html_encode(out.data(), in.c_str(), (int)out.size(), 0);
}

char *web_string_encode_basic(char *out, const char *text, int size) {
  return escape(out, text, size, [](char c) -> const char * {
    switch (c) {
      case '"': return "\\\"";
      case '%': return "\\%";
      case '\'': return "\\'";
      case '\\': return "\\\\";
      default: return nullptr;
    }
  });
}

char *web_string_encode(char *out, const char *text, int size) {
  return escape(out, text, size, [](char c) -> const char * {
    switch (c) {
      case '"': return "&#34;";
      case '\'': return "&#39;";
      case '%': return "\\%";
      case '\\': return "\\\\";
      default: return nullptr;
    }
  });
}

char *web_js_encode(char *out, const char *text, int size) {
  return escape(out, text, size, [](char c) -> const char * {
    switch (c) {
      case '\n': return "\\n";
      // Dropped, so a CR LF pair comes out as a single \n escape.
      case '\r': return "";
      case '"': return "\\\"";
      case '\'': return "\\'";
      case '\\': return "\\\\";
      // "</script>" inside the literal would end the script around it.
      case '<': return "\\x3C";
      default: return nullptr;
    }
  });
}

// ---- Buffered output ----

int web_bprintf(web_context *w, const char *fmt, ...) {
  if (!w) return 0;
  char text[WEB_PRINTF_SIZE];
  va_list ap;
  va_start(ap, fmt);
  int n = lib_vformat(text, sizeof text, fmt, ap);
  va_end(ap);
  // An empty result counts as success, a negative one as failure.
  if (n <= 0) return n == 0 ? 1 : 0;
  if (w->out_fn) {
    if (w->out_len + n > w->out_cap) {
      // Doubling keeps the number of reallocations low, and the other term covers a large piece:
      // from an empty buffer, 50 bytes give a capacity of 1050.
      int cap = std::max(w->out_cap * 2, w->out_len + n + 1000);
      w->out_buf = (char *)DREALLOC(w->out_buf, cap);
      w->out_cap = cap;
    }
    memcpy(w->out_buf + w->out_len, text, (size_t)n);
    w->out_len += n;
    return 1;
  }
  if (!w->link) return 0;
  return tcp_outbuf_add(w->link, text, n) == n ? 1 : 0;
}

int web_flush(web_context *w) {
  if (!w) return 0;
  if (w->out_fn) {
    int r = 1;
    // The callback gets all the gathered text at once and must report its full length; with
    // nothing gathered it is not called and the result is 1.
    if (w->out_len > 0) r = w->out_fn(w->out_data, w->out_buf, w->out_len) == w->out_len;
    // Released even when the callback fell short, so the text is not offered again and the next
    // print starts a new buffer.
    if (w->out_buf) DFREE(w->out_buf);
    w->out_buf = nullptr;
    w->out_len = w->out_cap = 0;
    return r;
  }
  return w->link ? tcp_flush(w->link) : 0;
}

// Does nothing with the bytes; the body reader calls it for each piece that comes from the link.
void web_trace_data(const char *, const char *, int) {}
