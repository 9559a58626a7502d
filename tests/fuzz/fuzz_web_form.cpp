// The form decoders: a url-encoded or multipart body decoded whole, and the same body read as a
// server reads it, its first bytes behind the head and the rest from a loopback client. Both
// roads must give the same fields, the same upload file and the same names, within their limits.
// Input: the Content-Type value, a line feed, one byte that picks where the head's part ends,
// then the body.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/webio.h"
#include "runtime/lib_pair.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

struct decoded {
  std::string fields, files, upload, attach_name;
  int attachment = 0;
  bool operator==(const decoded &o) const {
    return fields == o.fields && files == o.files && upload == o.upload && attach_name == o.attach_name &&
           attachment == o.attachment;
  }
};

std::string dump(pair *list) {
  std::string out;
  for (pair *p = list; p; p = p->next) out.append(p->name).append("=").append(p->value).append("\n");
  return out;
}

decoded taken(web_context *w, bool multipart) {
  decoded d;
  d.fields = dump(w->body_vars);
  d.files = dump(w->files);
  d.attachment = w->attachment;
  d.attach_name = web_var_get(w, "attach_name");
  if (w->attachment) {
    char name[WEB_UPLOAD_NAME_SIZE];
    d.upload = zn_test::read_file(web_upload_name(name));
  }
  for (pair *p = w->body_vars; p; p = p->next) {
    if (!multipart && strlen(p->name) > WEB_FIELD_NAME_MAX) abort();
    if (multipart && strlen(p->value) > WEB_PART_VALUE_MAX) abort();
  }
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zn_fuzz::setup();
  std::string in((const char *)data, size);
  size_t lf = in.find('\n');
  if (lf == std::string::npos || lf + 1 >= in.size()) return 0;
  std::string type = in.substr(0, std::min(lf, (size_t)150));
  for (char &c : type)
    if (c == '\r' || c == 0) c = ' ';
  size_t cut_byte = (unsigned char)in[lf + 1];
  std::string body = in.substr(lf + 2);
  std::string head = "POST /f HTTP/1.0\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n";
  static web_context *w = web_context_new();
  web_context_reset(w);
  if (!web_request_parse(w, head.data(), (int)head.size())) return 0;
  bool multipart = strstr(w->content_type, "multipart/form-data") != nullptr;
  web_form_decode(w, body.data(), (int)body.size());
  decoded whole = taken(w, multipart);

  web_context_reset(w);
  if (!web_request_parse(w, head.data(), (int)head.size())) abort();
  size_t cut = body.size() * cut_byte / 255;
  std::string first = head + body.substr(0, cut);
  zn_fuzz::connected(body.substr(cut), [&](tcp_channel *ch) {
    w->link = ch;
    int offset = (int)head.size(), remaining = (int)cut;
    web_read_body(w, first.data(), &offset, &remaining, -1);
    w->link = nullptr;
    tcp_free(&ch);
  });
  if (!web_body_complete(w)) abort();
  decoded pieces = taken(w, multipart);
  if (!(whole == pieces)) abort();
  web_context_reset(w);
  return 0;
}
