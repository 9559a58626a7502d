// Who reaches the administration's private and acting hooks: the address rule, requests sent by
// another site's page, changes asked for by GET, and the refusals.
#include "news/web/nadmin_gate.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <string_view>

#include "common/webio.h"
#include "news/link/mlink.h"
#include "news/settings/nini.h"
#include "news/web/madmin.h"
#include "runtime/emsg.h"
#include "runtime/lib_date.h"
#include "runtime/lib_match.h"
#include "runtime/lib_pair.h"
#include "runtime/lib_text.h"

namespace {

using sv = std::string_view;

// scheme://host[:port] of an Origin or Referer value, lower-cased; port -1 when absent.
struct origin {
  std::string scheme, host;
  int port = -1;
};

bool origin_parse(sv text, origin *o) {
  size_t colon = text.find("://");
  if (colon == sv::npos || colon == 0) return false;
  o->scheme = lib_lower(text.substr(0, colon));
  sv rest = text.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = rest.rfind('@');
  if (at != sv::npos) rest.remove_prefix(at + 1);
  size_t port_at = sv::npos;
  // The colons inside an IPv6 literal belong to the address, so the port is looked for just after
  // the "]". "[::1]:8080" gives host "[::1]", brackets kept, and port 8080.
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == sv::npos) return false;
    if (close + 1 < rest.size() && rest[close + 1] == ':') port_at = close + 1;
  } else {
    port_at = rest.find(':');
  }
  o->host = lib_lower(rest.substr(0, port_at));
  if (port_at != sv::npos) {
    sv digits = rest.substr(port_at + 1);
    // Five digits at most keep atoi within the range of int. A colon with nothing after it fails
    // too.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != sv::npos) return false;
    o->port = atoi(std::string(digits).c_str());
  }
  return !o->host.empty();
}

int default_port(const std::string &scheme) { return scheme == "https" ? 443 : scheme == "http" ? 80 : -1; }

// True when the value names the request's own scheme, host and port.
bool same_origin(sv value, int tls, const char *host, int host_port) {
  origin o;
  if (!origin_parse(value, &o)) return false;
  std::string scheme = tls ? "https" : "http";
  int own_port = host_port >= 0 ? host_port : default_port(scheme);
  int port = o.port >= 0 ? o.port : default_port(o.scheme);
  return o.scheme == scheme && o.host == lib_lower(host ? host : "") && port == own_port;
}

bool given(const char *text) { return text && text[0]; }

// The refusal's words: the status line and, inside a page already begun, the same reason short.
struct refusal {
  const char *status;
  const char *extra;  // a header line more, or ""
  const char *body;
  const char *line;
};

refusal refusal_of(int verdict, int acts) {
  if (verdict == NADMIN_NOT_POST)
    return {"405 Method Not Allowed", "Allow: POST\r\n",
            "Refused: a change is made only by a button of these pages, not by a link or an address.<br>\n"
            "Nothing was changed. Open the page and use its button.",
            "Refused: a change is made only by a button of these pages. Nothing was changed."};
  if (acts)
    return {"403 Forbidden", "",
            "Refused: this change came from a page of another site.<br>\n"
            "Nothing was changed. Open the admin pages directly and try again.",
            "Refused: this change came from a page of another site. Nothing was changed."};
  return {"403 Forbidden", "",
          "Refused: this page was asked for by a page of another site.<br>\n"
          "Open the admin pages directly and try again.",
          "Refused: this page was asked for by a page of another site."};
}

// Indexed by the verdict, so the order must follow the NADMIN_ enum, which starts at 0.
const char *const k_reasons[] = {"allowed", "not admin ip", "not signed in", "from another site", "not a POST"};

}  // namespace

int nadmin_ip_allowed(const char *list, const char *addr) {
  if (!list || !list[0]) return 1;
  if (!addr || !addr[0]) return 0;
  return strcmp(addr, "127.0.0.1") == 0 || lib_list_match_trim(list, addr) ? 1 : 0;
}

int nadmin_other_site(const char *fetch_site, const char *origin, const char *referer, int tls, const char *host,
                      int host_port) {
  // Each header given is judged by itself and one foreign answer is enough. "same-site" counts as
  // foreign here too; browsers send "none" for an address typed by hand or a bookmark.
  if (given(fetch_site) && strcasecmp(fetch_site, "same-origin") != 0 && strcasecmp(fetch_site, "none") != 0) return 1;
  // Browsers may send the Origin "null"; it has no "://", does not parse and so counts as another
  // site.
  if (given(origin) && !same_origin(origin, tls, host, host_port)) return 1;
  if (given(referer) && !same_origin(referer, tls, host, host_port)) return 1;
  return 0;
}

int nadmin_verdict_of(int ip_ok, int signed_in, int other_site, int method, int acts) {
  if (!ip_ok) return NADMIN_NOT_ADMIN_IP;
  if (!signed_in) return NADMIN_SIGN_IN;
  if (other_site) return NADMIN_OTHER_SITE;
  if (acts && method != WEB_METHOD_POST) return NADMIN_NOT_POST;
  return NADMIN_ALLOWED;
}

int nadmin_verdict(mlink *m, int acts) {
  web_context *w = m ? mlink_web(m) : nullptr;
  // Without a web context there is no sign-in flag to read, so the request counts as not signed
  // in.
  if (!w) return NADMIN_SIGN_IN;
  char list[NINI_TEXT_SIZE];
  nini_str_copy(nullptr, NINI_G_ADMIN_IP, list, (int)sizeof list);
  return nadmin_verdict_of(nadmin_ip_allowed(list, m->who.peer_addr), w->authorised, nadmin_cross_site(m), w->method,
                           acts);
}

int nadmin_refuse(mlink *m, int verdict, int acts) {
  web_context *w = m ? mlink_web(m) : nullptr;
  if (!w || verdict == NADMIN_ALLOWED) return 1;
  imsg("Refused (%s) %s (%.100s) from (%s)\n", k_reasons[verdict], acts ? "a change" : "a page", w->path ? w->path : "",
       m->who.peer_addr);
  refusal r = refusal_of(verdict, acts);
  // Once the header is out the status can no longer change, so the refusal becomes a paragraph of
  // the running page.
  if (w->header_sent) {
    std::string line = std::string("<p class=\"warn\" id=\"refused\">") + r.line + "</p>\r\n";
    web_write(w, line.data(), (int)line.size());
    return 1;
  }
  // The answer built below has no Content-length, so the closing connection is what marks its end
  // for the client.
  set_closing(m, 1);
  if (verdict == NADMIN_NOT_ADMIN_IP) return nadmin_not_admin_ip_page(m);
  if (verdict == NADMIN_SIGN_IN) return web_auth_page(w, "zarvonews", lib_str_true(web_form_get(w, "noauth")) ? 1 : 0);
  char date[LIB_DATE_SIZE];
  std::string all = std::string("HTTP/1.0 ") + r.status + "\r\nServer: Melvane\r\nMIME-version: 1.0\r\n" + r.extra +
                    "Content-type: text/html\r\nDate: " + lib_date_http_now(date) + "\r\n\r\n<html><body><h3>" + r.body +
                    "</h3></body></html>\r\n";
  // Set before the write, so that a later refusal on this request takes the paragraph branch above
  // and sends no second header.
  w->header_sent = 1;
  return web_write(w, all.data(), (int)all.size()) == (int)all.size() ? 1 : 0;
}

int nadmin_may_read(mlink *m) {
  int verdict = nadmin_verdict(m, 0);
  if (verdict == NADMIN_ALLOWED) return 1;
  nadmin_refuse(m, verdict, 0);
  return 0;
}

int nadmin_may_act(mlink *m) {
  int verdict = nadmin_verdict(m, 1);
  if (verdict == NADMIN_ALLOWED) return 1;
  nadmin_refuse(m, verdict, 1);
  return 0;
}
