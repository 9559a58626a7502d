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
// Notes a form field whose decoded value (after its '=' at eq, len bytes in all) holds a NUL.
void web_note_nul(web_context *w, const char *field, size_t eq, size_t len);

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

// ---- Template engine internals: the line shower, the directives and the functions ----

// The conditional state: opening a level records the template line and the name (at most
// WEB_IF_NAME - 1 characters, "" for unnamed ones) and marks it taken; skipping starts inside
// the level just opened.
void web_if_push(web_context *w, std::string_view name);
void web_if_skip(web_context *w);
// The taken value of the present level; levels from 99 up share one.
int &web_if_taken(web_context *w);
// The template being shown, "" outside any.
const char *web_template_name(web_context *w);

// One piece to the directive processor: 1 when it consumed the piece (nothing is sent), else 0
// with *len bytes of output in buf (size bytes). *cont: where the segment goes on, as an offset
// into the piece; -1 drops the rest of the segment.
int web_directive(web_context *w, std::string_view piece, web_callback_fn cb, char *buf, int size, int *len,
                  int *cont);
// A piece that is no directive: its text up to its first marker pair expanded; the same
// contract as web_directive's output.
void web_piece_default(web_context *w, std::string_view piece, char *buf, int size, int *len, int *cont);
// Expands text into buf (size bytes); the length written.
int web_expand_into(web_context *w, std::string_view text, char *buf, int size);

// Why a template name may not be shown inline ("Not allowed .. in include file name", "Too many
// nested includes"), or NULL when it may.
const char *web_include_refusal(web_context *w, const char *name);
// text HTML-encoded, with '|' as "&#124;" too, so that a name shown in a page's comments can
// neither end the comment nor be read as markup.
std::string web_encode_name(std::string_view text);
// The global variable's value, or NULL when there is none.
const char *web_global_var_find(const char *name);
