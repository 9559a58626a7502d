// What the parts of the web server core share among themselves.
#pragma once
#include <stdarg.h>

#include <string>
#include <string_view>
#include <unordered_map>

#include "common/webio.h"

struct pair;

enum { WEB_TEMPLATE_ERROR_SIZE = 901 };

int web_vprintf(web_context *w, const char *fmt, va_list ap);
// The whole of bytes to the output callback, or to the link within 600,000 ms. 1 when all went.
int web_send_all(web_context *w, const char *bytes, int len);

// Decodes a url-encoded field in place; the decoded length. *controls counts the control bytes
// (below 32, and 127) it produced, NUL included.
int web_field_decode_len(char *text, int *controls);

// std::string_view search without regard to ASCII case; npos when absent.
size_t web_find_nocase(std::string_view text, std::string_view what);

// Adds fields at the head of a pair list, a later one replacing the value of an earlier one of the
// same name: a body of many fields costs a hash look-up a field, not a walk of the list.
class web_field_list {
 public:
  explicit web_field_list(pair **list);
  void add(const char *name, const char *value);
  pair **list() const { return list_; }

 private:
  pair **list_;
  std::unordered_map<std::string, pair *> index_;
};
