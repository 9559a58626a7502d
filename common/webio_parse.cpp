// The request head: request line, path and query, the headers the server reads, every header
// as a pair; and the decoding of one url-encoded field.
#include <ctype.h>
#include <limits.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "common/webio.h"
#include "common/webio_int.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_pair.h"
#include "runtime/lib_text.h"
#include "runtime/printk.h"

namespace {

using sv = std::string_view;

const char *const k_methods[WEB_METHODS] = {"GET",  "POST",   "PROPFIND", "PROPPATCH", "MKCOL", "DELETE",
                                            "PUT",  "COPY",   "MOVE",     "LOCK",      "UNLOCK"};

int hex_value(unsigned char c) { return c <= '@' ? c - '0' : toupper(c) - 55; }

bool starts_nocase(sv text, sv prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

int method_number(sv word) {
  for (int i = 0; i < WEB_METHODS; i++)
    if (word.size() == strlen(k_methods[i]) && starts_nocase(word, k_methods[i])) return i;
  return WEB_METHOD_OTHER;
}

sv trim_blanks(sv text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value after a prefix ending in ':', without the blanks around it: "Content-Length:12" is
// 12 to any other reader, so it must not lose its first digit here.
sv after_colon(sv line, size_t prefix_len) { return trim_blanks(line.substr(std::min(line.size(), prefix_len))); }

bool same_name(sv name, sv wanted) { return name.size() == wanted.size() && starts_nocase(name, wanted); }

// Digits, with a '-' before them allowed so that a negative length is refused as such.
bool number_text(sv text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == sv::npos;
}

// A decimal number as atoi reads it, saturated at the long long range.
long long read_number(sv text) {
  size_t i = 0;
  while (i < text.size() && isspace((unsigned char)text[i])) i++;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  long long n = 0;
  for (; i < text.size() && isdigit((unsigned char)text[i]); i++) {
    if (n > (LLONG_MAX - 9) / 10) {
      n = LLONG_MAX;
      break;
    }
    n = n * 10 + (text[i] - '0');
  }
  return negative ? -n : n;
}

int browser_kind(sv agent) {
  if (web_find_nocase(agent, "opera") != sv::npos) return 5;
  size_t msie = agent.find("MSIE ");
  if (msie != sv::npos) return msie + 5 < agent.size() && agent[msie + 5] == '6' ? 4 : 3;
  size_t moz = web_find_nocase(agent, "mozilla");
  if (moz == sv::npos) return 0;
  if (web_find_nocase(agent, "netscape6") != sv::npos) return 2;
  if (web_find_nocase(agent, "safari") != sv::npos) return 6;
  if (moz + 8 < agent.size() && agent[moz + 8] == '4') return 1;
  return 7;
}

char *dup_view(sv text) {
  char *p = (char *)DMALLOC(text.size() + 1);
  memcpy(p, text.data(), text.size());
  p[text.size()] = 0;
  return p;
}

void set_text(char **slot, sv text) {
  if (*slot) DFREE(*slot);
  *slot = dup_view(text);
}

void copy_cut(char *out, sv text, size_t max) {
  size_t n = std::min(text.size(), max);
  memcpy(out, text.data(), n);
  out[n] = 0;
}

bool host_byte_ok(unsigned char c) { return isalnum(c) || c == '.' || c == '-' || c == '_'; }

// A name, or a bracketed IPv6 literal, that a page may show as it is.
bool host_fit(sv host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    for (char c : host.substr(1, host.size() - 2))
      if (!isxdigit((unsigned char)c) && c != ':' && c != '.') return false;
    return true;
  }
  for (char c : host)
    if (!host_byte_ok((unsigned char)c)) return false;
  return true;
}

// The Host header's name part into the record (its port cut off); false when it is unfit.
bool take_host(web_context *w, sv value) {
  sv name = value;
  sv port;
  bool has_port = false;
  if (!value.empty() && value.front() == '[') {
    size_t close = value.find(']');
    if (close != sv::npos) {
      name = value.substr(0, close + 1);
      if (close + 1 < value.size() && value[close + 1] == ':') {
        port = value.substr(close + 2);
        has_port = true;
      }
    }
  } else {
    size_t colon = value.find(':');
    if (colon != sv::npos) {
      name = value.substr(0, colon);
      port = value.substr(colon + 1);
      has_port = true;
    }
  }
  name = name.substr(0, WEB_TEXT - 1);
  if (name.size() > WEB_HOST_MAX) {
    emsg("Truncating excessively long host header (probable hacking attempt)\n");
    name = name.substr(0, WEB_HOST_MAX);
  }
  if (name.empty()) return false;
  if (!host_fit(name)) {
    char shown[300];
    std::string copy(name.substr(0, 100));
    printk_snprintf(shown, sizeof shown, "%v", copy.c_str());
    imsg("webio: Host header (%s) is no host name, taken as absent\n", shown);
    return false;
  }
  copy_cut(w->host, name, WEB_TEXT - 1);
  w->host_port = has_port ? (int)read_number(port) : -1;
  return true;
}

// Credentials and session keys stay out of the web log.
bool secret_header(sv name) {
  for (sv s : {sv("Authorization"), sv("Proxy-Authorization"), sv("Cookie")})
    if (name.size() == s.size() && starts_nocase(name, s)) return true;
  return false;
}

// Per-request fields start from their defaults: nothing of an earlier request on the connection
// shows through.
void clear_request_fields(web_context *w) {
  w->is_get = 1;
  w->method = WEB_METHOD_GET;
  w->content_length = 0;
  w->content_type[0] = 0;
  w->depth = 2;
  w->user_agent[0] = 0;
  w->browser = 0;
  w->keep_alive_asked = 0;
  w->body_complete = 0;
  w->bad_head = nullptr;
  pair_free(&w->headers);
  pair_free(&w->query);
  pair_free(&w->cookies);
  for (char **p : {&w->target, &w->path, &w->if_modified_since, &w->cookie_header})
    if (*p) {
      DFREE(*p);
      *p = nullptr;
    }
}

// The target for the log: the value of a query field whose name holds "pass" is starred out.
std::string shown_target(sv target) {
  size_t q = target.find('?');
  if (q == sv::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  sv query = target.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    sv field = query.substr(0, amp);
    query = amp == sv::npos ? sv() : query.substr(amp + 1);
    size_t eq = field.find('=');
    sv name = field.substr(0, eq);
    bool secret = web_find_nocase(name, "pass") != sv::npos;
    out.append(secret && eq != sv::npos ? std::string(name) + "=******" : std::string(field));
    if (amp != sv::npos) out += '&';
  }
  return out;
}

void parse_query(web_context *w, sv query) {
  web_field_list fields(&w->query);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string field(query.substr(0, amp));
    query = amp == sv::npos ? sv() : query.substr(amp + 1);
    int controls = 0;
    int n = web_field_decode_len(field.data(), &controls);
    field.resize((size_t)n);
    size_t eq = field.find('=');
    if (eq == std::string::npos) continue;
    if (eq > WEB_FIELD_NAME_MAX || field.size() - eq - 1 > WEB_FIELD_VALUE_MAX) continue;
    field[eq] = 0;
    web_note_nul(w, field.c_str(), eq, field.size());
    fields.add(field.c_str(), field.c_str() + eq + 1);
  }
}

// The request line. 0 to refuse.
int parse_request_line(web_context *w, sv line) {
  size_t blank = line.find(' ');
  if (line.empty() || blank == sv::npos) return 0;
  sv word = line.substr(0, blank);
  w->method = method_number(word);
  w->is_get = w->method == WEB_METHOD_GET;
  if (w->method >= WEB_METHOD_PROPFIND) {
    char shown[21];
    copy_cut(shown, word, 20);
    imsg("webio: Invalid method, was not GET or POST (%.20s) \n", shown);
    return 0;
  }
  sv rest = line.substr(blank + 1);
  size_t end = rest.find(' ');
  sv target = rest.substr(0, end);
  set_text(&w->target, target);
  if (end != sv::npos) dmsg("Ref (%.300s)\n", shown_target(target).c_str());
  size_t q = target.find('?');
  std::string path(target.substr(0, q));
  int controls = 0;
  path.resize((size_t)web_field_decode_len(path.data(), &controls));
  if (controls) {
    imsg("webio: Refusing a request path that decodes to a control byte\n");
    return 0;
  }
  set_text(&w->path, path);
  if (q != sv::npos) parse_query(w, target.substr(q + 1));
  w->authorised = 0;
  lib_ncpy(w->host, "localhost", WEB_TEXT - 1);
  w->host_port = -1;
  return 1;
}

// What the head says about its framing, gathered over its lines.
struct head_framing {
  bool has_length = false;
  long long length = 0;
  bool has_host = false;
};

// One header line; the reason to refuse the head as malformed, or NULL. A proxy in front may
// take a folded line as part of the one before it, the first of two lengths or Hosts, or a
// chunked body: each such head is refused rather than read one way of several.
const char *parse_header(web_context *w, web_field_list &headers, sv line, head_framing *f) {
  if (line.front() == ' ' || line.front() == '\t') return "a folded header line";
  size_t colon = line.find(':');
  if (colon == sv::npos) return "a header line without a colon";
  sv name = line.substr(0, colon);
  if (name.empty() || name.find_first_of(" \t") != sv::npos) return "a header name that is empty or holds a blank";
  bool host_line = false, host_ok = false;
  if (same_name(name, "Content-Length")) {
    sv text = after_colon(line, colon + 1);
    if (!number_text(text)) return "a Content-Length that is no number";
    long long n = read_number(text);
    if (f->has_length && n != f->length) return "two different Content-Length values";
    f->has_length = true;
    f->length = n;
  } else if (same_name(name, "Transfer-Encoding")) {
    return "a Transfer-Encoding";
  } else if (starts_nocase(line, "Content-Type:")) {
    copy_cut(w->content_type, after_colon(line, 13), WEB_TYPE_MAX);
  } else if (starts_nocase(line, "Depth:")) {
    w->depth = web_find_nocase(line, "infinity") != sv::npos ? 2 : (int)read_number(after_colon(line, 6));
  } else if (starts_nocase(line, "If-Modified-Since: ")) {
    set_text(&w->if_modified_since, line.substr(19));
  } else if (starts_nocase(line, "User-Agent: ")) {
    sv agent = line.substr(12);
    while (!agent.empty() && agent.front() == ' ') agent.remove_prefix(1);
    w->browser = browser_kind(agent);
    copy_cut(w->user_agent, agent, WEB_AGENT_MAX);
  } else if (starts_nocase(line, "Cookie: ")) {
    set_text(&w->cookie_header, line.substr(8));
  } else if (starts_nocase(line, "Connection: Keep-Alive")) {
    w->keep_alive_asked = 1;
  } else if (same_name(name, "Host")) {
    if (f->has_host) return "a second Host header";
    f->has_host = true;
    host_line = true;
    host_ok = take_host(w, after_colon(line, 5));
  }
  sv value = line.substr(colon + 1);
  while (!value.empty() && isspace((unsigned char)value.front())) value.remove_prefix(1);
  if (host_line) {
    if (!host_ok) return nullptr;
    value = w->host;
  }
  std::string n(name), v(value);
  web_log("HEADER[%s][%s]\n", n.c_str(), secret_header(name) ? "******" : v.c_str());
  headers.add(n.c_str(), v.c_str());
  return nullptr;
}

// A NUL, or a CR that ends no line, where a reader in front may see a line end or the text's end.
bool head_bytes_ok(sv head) {
  if (memchr(head.data(), 0, head.size())) return false;
  for (size_t cr = head.find('\r'); cr != sv::npos; cr = head.find('\r', cr + 1))
    if (cr + 1 >= head.size() || head[cr + 1] != '\n') return false;
  return true;
}

int refuse_head(web_context *w, const char *why) {
  w->bad_head = why;
  imsg("webio: refusing a malformed request head: %s\n", why);
  return 0;
}

}  // namespace

size_t web_find_nocase(sv text, sv what) {
  if (what.empty()) return 0;
  for (size_t i = 0; i + what.size() <= text.size(); i++)
    if (strncasecmp(text.data() + i, what.data(), what.size()) == 0) return i;
  return sv::npos;
}

int web_field_decode_len(char *text, int *controls) {
  if (!text) return 0;
  char *out = text;
  for (const char *in = text; *in; in++) {
    char c = *in;
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && in[1] && in[2]) {
      c = (char)((hex_value((unsigned char)in[1]) * 16 + hex_value((unsigned char)in[2])) & 0xff);
      in += 2;
    }
    unsigned char u = (unsigned char)c;
    if (controls && (u < 32 || u == 127)) (*controls)++;
    *out++ = c;
  }
  *out = 0;
  return (int)(out - text);
}

char *web_field_decode(char *text) {
  web_field_decode_len(text, nullptr);
  return text;
}

int web_request_parse(web_context *w, const char *head, int len) {
  if (!w) return 0;
  clear_request_fields(w);
  if (!head || len <= 0) return 0;
  sv rest(head, (size_t)len);
  auto next_line = [&rest]() {
    size_t lf = rest.find('\n');
    sv line = rest.substr(0, lf);
    rest = lf == sv::npos ? sv() : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  if (!head_bytes_ok(rest)) return refuse_head(w, "a NUL or a lone CR");
  if (!parse_request_line(w, next_line())) return 0;
  head_framing framing;
  {
    web_field_list headers(&w->headers);
    while (!rest.empty()) {
      sv line = next_line();
      if (line.empty()) break;
      if (const char *why = parse_header(w, headers, line, &framing)) return refuse_head(w, why);
    }
  }
  long long content_length = framing.length;
  w->content_length = (int)std::clamp(content_length, (long long)INT_MIN, (long long)INT_MAX);
  if (content_length < 0) {
    emsg("Content length is negative\n");
    return 0;
  }
  if (content_length > WEB_BODY_MAX) {
    emsg("Content length is greater than 100mb %d\n", w->content_length);
    return 0;
  }
  return 1;
}
