// The web request head: request line, query, headers and cookies. A head that is served must
// leave no room for another reader to frame it otherwise (no folded line, no Transfer-Encoding,
// one length), and what it fills must stay inside the record's bounds.
#include <ctype.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "common/webio.h"
#include "runtime/lib_pair.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

using sv = std::string_view;

bool same_nocase(sv a, sv b) { return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0; }

// The head's lines up to its first empty one, without their line ends.
template <typename Fn>
void each_header_line(sv head, Fn fn) {
  size_t lf = head.find('\n');
  if (lf == sv::npos) return;
  head.remove_prefix(lf + 1);
  while (!head.empty()) {
    lf = head.find('\n');
    sv line = head.substr(0, lf);
    head = lf == sv::npos ? sv() : head.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    fn(line);
  }
}

// What a served head may not hold, read from its bytes as any other reader would.
void check_served(web_context *w, sv head) {
  if (w->bad_head) abort();
  if (memchr(head.data(), 0, head.size())) abort();
  int lengths = 0, hosts = 0;
  std::string length;
  each_header_line(head, [&](sv line) {
    if (line.front() == ' ' || line.front() == '\t') abort();
    size_t colon = line.find(':');
    if (colon == sv::npos || colon == 0) abort();
    sv name = line.substr(0, colon);
    if (name.find_first_of(" \t") != sv::npos) abort();
    if (same_nocase(name, "Transfer-Encoding")) abort();
    if (same_nocase(name, "Host")) hosts++;
    if (same_nocase(name, "Content-Length")) lengths++;
  });
  if (hosts > 1) abort();
  if (w->content_length < 0 || w->content_length > WEB_BODY_MAX) abort();
  if (lengths == 0 && w->content_length != 0) abort();
  if (w->path)
    for (const char *c = w->path; *c; c++)
      if ((unsigned char)*c < 32 || *c == 127) abort();
  for (const char *c = w->host; *c; c++)
    if (!isalnum((unsigned char)*c) && !strchr(".-_[]:", *c)) abort();
  if (strlen(w->host) > WEB_HOST_MAX || strlen(w->content_type) > WEB_TYPE_MAX ||
      strlen(w->user_agent) > WEB_AGENT_MAX || w->browser < 0 || w->browser > 7)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zn_fuzz::setup();
  static web_context *w = web_context_new();
  web_context_reset(w);
  sv head((const char *)data, size);
  int ok = web_request_parse(w, head.data(), (int)head.size());
  if (ok) check_served(w, head);
  else if (w->bad_head && !*w->bad_head) abort();
  // Cookies: the first name the header holds, names at the piece limit, and a missing one.
  const char *cookie = web_cookie_get(w, "lumbrin_cookie");
  if (!cookie) abort();
  if (w->cookie_header) {
    std::string first(w->cookie_header, strcspn(w->cookie_header, "="));
    while (!first.empty() && (first.front() == ' ' || first.front() == '\t')) first.erase(0, 1);
    const char *v = web_cookie_get(w, first.c_str());
    if (!v || strlen(v) >= WEB_COOKIE_PIECE) abort();
  }
  for (pair *p = w->cookies; p; p = p->next)
    if (strlen(p->name) + strlen(p->value) + 1 > WEB_COOKIE_PIECE) abort();
  // The query: every kept field within its limits, and its text again within a small buffer.
  for (pair *p = w->query; p; p = p->next) {
    if (strlen(p->name) > WEB_FIELD_NAME_MAX || strlen(p->value) > WEB_FIELD_VALUE_MAX) abort();
    if (strcmp(web_form_get(w, p->name), p->value) != 0 && *p->value) abort();
  }
  char query[64];
  web_form_query(w, query, (int)sizeof query);
  if (strlen(query) >= sizeof query) abort();
  return 0;
}
