// Template directives: conditionals and their skipping, lists captured for code to show row by
// row, definitions, includes, stored fields loaded into a form, the formatters and list hooks.
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/webio.h"
#include "common/webio_int.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_file.h"
#include "runtime/lib_pair.h"
#include "runtime/lib_strlist.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_path.h"
#include "runtime/qpair.h"

namespace {

using sv = std::string_view;
constexpr size_t npos = sv::npos;

bool starts(sv text, sv word) { return text.substr(0, word.size()) == word; }

// A name of at most max characters as a terminated text.
std::string name_of(sv text, size_t max = WEB_NAME_MAX) { return std::string(text.substr(0, max)); }

// A variable's value when it has one, else the text itself (a copy: sets move the table).
std::string value_or_text(web_context *w, const std::string &name) {
  const char *v = web_var_get(w, name.c_str());
  return *v ? std::string(v) : name;
}

void define(web_context *w, const char *name, const char *value) {
  web_form_set(w, name, value);
  web_var_set(w, name, value);
}

void set_output(char *buf, int size, int *len, sv text) {
  int n = (int)std::min(text.size(), (size_t)size - 1);
  memcpy(buf, text.data(), (size_t)n);
  buf[n] = 0;
  *len = n;
}

// ---- Conditionals ----

// Closing names: the name given to else( or endif( must begin with the one the level opened with.
void check_name(web_context *w, sv given) {
  if (w->if_level >= WEB_IF_LEVELS || starts(given, "#")) return;
  const char *expected = w->if_names[std::max(w->if_level, 0)];
  if (expected[0] && starts(given, expected)) return;
  std::string got = name_of(given);
  web_template_error(w, "if var does not match expected var in %s line %d. Expected [%s] got [%s]",
                     web_template_name(w), w->template_line, expected, got.c_str());
}

void lower_level(web_context *w) {
  if (--w->if_level < 0) w->if_level = 0;
}

// Two names after a directive word, each up to its "||": false when a marker is missing.
bool two_names(sv piece, size_t from, sv *a, sv *b, size_t *end) {
  size_t a_end = piece.find("||", from);
  if (a_end == npos) return false;
  size_t b_end = piece.find("||", a_end + 2);
  if (b_end == npos) return false;
  *a = piece.substr(from, a_end - from);
  *b = piece.substr(a_end + 2, b_end - a_end - 2);
  *end = b_end + 2;
  return true;
}

// While skipping every piece is consumed; only the conditionals count. Where the segment goes on.
int skip_piece(web_context *w, sv p) {
  for (sv open : {sv("||if("), sv("||ifany("), sv("||ifnot(")}) {
    if (!starts(p, open)) continue;
    size_t close = p.find("||", 2);
    if (close == npos) break;
    w->skip_depth++;
    return (int)close + 2;
  }
  for (sv word : {sv("||ifdef||"), sv("||ifndef||"), sv("||ifequal||"), sv("||ifnequal||"), sv("||ifinstr||")}) {
    if (!starts(p, word)) continue;
    w->skip_depth++;
    return (int)word.size();
  }
  bool plain_else = starts(p, "||else||");
  if (plain_else || starts(p, "||else(")) {
    if (w->skip_depth == 0) {
      if (web_if_taken(w) == 0) w->skipping = 0;
      web_if_taken(w) = 1;
    }
    if (plain_else) return 8;
    size_t close = p.find(")||");
    return close == npos ? 2 : (int)close + 3;
  }
  if (starts(p, "||elseifdef||")) {
    size_t close = p.find("||", 13);
    if (close == npos) return 13;
    if (w->skip_depth == 0 && web_if_taken(w) == 0) {
      std::string name = name_of(p.substr(13, close - 13), WEB_IF_NAME_MAX);
      if (*web_var_get(w, name.c_str())) {
        w->skipping = 0;
        web_if_taken(w) = 1;
      }
    }
    return (int)close + 2;
  }
  if (starts(p, "||elseifequal||")) {
    sv a, b;
    size_t end = 0;
    if (!two_names(p, 15, &a, &b, &end)) return 15;
    if (w->skip_depth == 0 && web_if_taken(w) == 0 && value_or_text(w, name_of(a)) == name_of(b)) {
      w->skipping = 0;
      web_if_taken(w) = 1;
    }
    return (int)end;
  }
  bool plain_endif = starts(p, "||endif||");
  if (plain_endif || starts(p, "||endif(")) {
    if (w->skip_depth == 0) {
      w->skipping = 0;
      lower_level(w);
    } else {
      w->skip_depth--;
    }
    if (plain_endif) return 9;
    size_t close = p.find(")||");
    return close == npos ? 2 : (int)close + 3;
  }
  if (starts(p, "||")) return 2;
  size_t bars = p.find("||");
  return bars == npos ? -1 : (int)bars;
}

// ---- Lists ----

struct row_state {
  explicit row_state(web_context *w)
      : w(w), text(w->list_row_text), number(w->list_row_number), even(w->list_row_even) {}
  ~row_state() {
    w->list_row_text = text;
    w->list_row_number = number;
    w->list_row_even = even;
  }
  row_state(const row_state &) = delete;
  row_state &operator=(const row_state &) = delete;
  web_context *w;
  const char *text;
  int number, even;
};

char *new_capture(void) {
  char *c = (char *)DMALLOC(WEB_CAPTURE_SIZE);
  c[0] = 0;
  return c;
}

// "||end_list||" or "||end_list_name||": 1 when it ended a list (or had none to end), -1 when
// the piece is no end marker.
int list_end(web_context *w, sv p, web_callback_fn cb, int *cont) {
  if (starts(p, "||end_list||")) {
    if (!w->list_capture) return 1;
    int kept_level = w->if_level;
    char *text = w->list_capture;
    w->list_capture = nullptr;
    w->list_capture_len = 0;
    {
      row_state kept(w);
      w->list_row_number = 1;
      w->list_row_even = 0;
      web_var_set(w, "list_is_empty", "true");
      w->list_row_text = text;
      if (cb) cb(w->callback_arg, text);
      else emsg("webio: web_cb_fn == NULL cannot call it\n");
    }
    *cont = 12;
    if (w->if_level != kept_level)
      web_template_error(w, "ifdef/endif doesn't match in list callback for %s:%d. If-level was %d, now %d",
                         web_template_name(w), w->template_line, kept_level, w->if_level);
    DFREE(text);
    return 1;
  }
  if (!starts(p, "||end_list_") || !w->captures) return -1;
  size_t close = p.find("||", 11);
  if (close == npos || p.substr(11, close - 11) != w->captures->name) return -1;
  web_callback *c = w->captures;
  w->captures = c->next;
  {
    row_state kept(w);
    w->list_row_number = 1;
    w->list_row_even = 0;
    w->list_row_text = c->capture;
    if (c->fn) c->fn(c->data, c->capture);
    else emsg("webio: p->fn == NULL cannot call it\n");
  }
  *cont = (int)close + 2;
  DFREE(c->name);
  DFREE(c->capture);
  DFREE(c);
  return 1;
}

// While a list is open its pieces are kept as written, to be shown per row; an end marker
// inside a piece is cut off to arrive as a piece of its own. 1 when kept; 0 (no output) when
// the capture is full and the piece dropped.
int capture(web_context *w, sv p, int *cont) {
  size_t cut = p.find("||end_list", 1);
  sv kept = p.substr(0, cut);
  *cont = (int)kept.size();
  char *buf = w->captures ? w->captures->capture : w->list_capture;
  int *len = w->captures ? &w->captures->capture_len : &w->list_capture_len;
  if (*len + (int)kept.size() + 10 > WEB_CAPTURE_SIZE) {
    emsg("webio: Out of space in function buffer\n");
    return 0;
  }
  memcpy(buf + *len, kept.data(), kept.size());
  *len += (int)kept.size();
  buf[*len] = 0;
  return 1;
}

// ---- Includes and loads ----

// The name after a directive word up to the next '|'; the segment goes on two characters after
// that '|'.
sv name_to_bar(sv p, size_t from, int *cont) {
  size_t bar = p.find('|', from);
  *cont = bar == npos ? -1 : (int)std::min(bar + 2, p.size());
  return p.substr(from, bar == npos ? npos : bar - from);
}

bool template_exists(web_context *w, const char *name) {
  char path[WEB_TEMPLATE_PATH_SIZE];
  struct stat st;
  return dfstat(web_template_path(w, path, name), &st, __FILE__, __LINE__) == 0 && S_ISREG(st.st_mode);
}

// 1 when the template was shown; else 0 with the missing-file text in buf.
int include(web_context *w, sv text, web_callback_fn cb, char *buf, int size, int *len) {
  std::string name = name_of(text);
  if (name.size() >= 2 && name.front() == '(' && name.back() == ')')
    name = qpair_get(w->vars, name.substr(1, name.size() - 2).c_str());
  const char *refused = web_include_refusal(w, name.c_str());
  if (refused || !template_exists(w, name.c_str())) {
    std::string shown = "Include file (" + web_encode_name(refused ? refused : name) + ") does not exist";
    set_output(buf, size, len, shown);
    return 0;
  }
  std::string kept = web_var_get(w, "showing_template");
  w->include_depth++;
  web_show_template(w, name.c_str(), cb);
  w->include_depth--;
  const char *dot = strstr(kept.c_str(), ".htm");
  if (dot && dot[4] == 0) {
    std::string back = "\n<!-- Back to " + web_encode_name(kept) + " -->\n";
    web_show_line(w, back.c_str(), cb);
  }
  web_var_set(w, "showing_template", kept.c_str());
  return 1;
}

int load_hidden(web_context *w, sv p, int *cont) {
  size_t from = 15;
  size_t bar = p.find('|', from);
  std::string file = name_of(p.substr(from, bar == npos ? npos : bar - from));
  std::string fields;
  *cont = -1;
  if (bar != npos) {
    size_t start = bar + 1;
    if (start < p.size() && p[start] == '|') start++;
    fields = name_of(name_to_bar(p, start, cont));
  }
  fields = value_or_text(w, fields);
  strlist *list = nullptr;
  strlist_split(&list, fields.c_str(), " ,");
  web_load_fields(w, file.c_str(), list);
  strlist_free(&list);
  return 1;
}

// ---- Formatters ----

// The time a text begins with, formatted, followed by the zone's capital letters.
std::string time_text(const std::string &text, const char *format) {
  time_t t = (time_t)strtoll(text.c_str(), nullptr, 10);
  struct tm tm;
  char out[200], zone[100];
  if (!lib_localtime_r(&t, &tm) || !strftime(out, sizeof out, format, &tm)) return "unknown";
  return std::string(out) + lib_tzname_caps(zone, sizeof zone);
}

// "||localtime||", "||localdate||", "||url_encode||" and "||web_encode||": 1 with the output in
// buf, 0 when the piece is none of them.
int formatter(web_context *w, sv p, char *buf, int size, int *len, int *cont) {
  static const sv k_words[] = {"||localtime||", "||localdate||", "||url_encode||", "||web_encode||"};
  int which = -1;
  for (int i = 0; i < 4; i++)
    if (starts(p, k_words[i])) which = i;
  if (which < 0) return 0;
  size_t from = k_words[which].size(), close = p.find("||", from);
  if (close == npos) return 0;
  std::string name = name_of(p.substr(from, close - from));
  const char *value = web_var_get(w, name.c_str());
  bool literal = !*value;
  // An empty variable encodes to nothing: only text that cannot be a variable's name (a blank,
  // a marker...) is taken as written, else a form would show "from_name" for an unset name.
  bool variable_name = !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == npos;
  if (literal && which >= 2 && variable_name) {
    *cont = (int)close + 2;
    set_output(buf, size, len, "");
    return 1;
  }
  std::string text = literal ? name : std::string(value);
  std::string out;
  char coded[WEB_TEXT * 6];
  switch (which) {
    case 0: out = time_text(text, "%H:%M:%S "); break;
    case 1: out = time_text(text, "%A, %d-%b-%Y %H:%M:%S "); break;
    case 2:
      web_url_encode(text.c_str(), coded, WEB_TEXT);
      out = coded;
      break;
    default:
      web_html_encode(coded, text.c_str(), WEB_TEXT, 0);
      out = coded;
  }
  *cont = (int)close + 2;
  // A variable's value is text: only what the template itself wrote is expanded.
  if (literal) *len = web_expand_into(w, out, buf, size);
  else set_output(buf, size, len, out);
  return 1;
}

// ---- List hooks ----

int list_hook(web_context *w, sv p, int *cont) {
  if (!starts(p, "||")) return 0;
  for (web_list_hook *h = w->list_hooks; h; h = h->next) {
    sv name = sv(h->name).substr(0, WEB_HOOK_NAME_MAX);
    if (p.substr(2, name.size()) != name || p.substr(2 + name.size(), 2) != "||") continue;
    *cont = (int)name.size() + 4;
    long long start = lib_ms_clock();
    h->fn(w->callback_arg, "");
    long long ms = lib_ms_clock() - start;
    if (ms > WEB_HOOK_SLOW_SECONDS * 1000LL)
      emsg("webio: Callback function (%s) took %d seconds query (%s)\n", h->name, (int)(ms / 1000),
           w->path ? w->path : "");
    return 1;
  }
  return 0;
}

// ---- Directives while not skipping ----

// 1 consumed, 0 with output, -1 when the piece is none of these directives.
int directive(web_context *w, sv p, web_callback_fn cb, char *buf, int size, int *len, int *cont) {
  if (starts(p, "||ifdef||") || starts(p, "||ifndef||")) {
    bool ifdef = p[4] == 'd';
    size_t from = ifdef ? 9 : 10, close = p.find("||", from);
    std::string name = name_of(p.substr(from, close == npos ? npos : close - from), WEB_IF_NAME_MAX);
    web_if_push(w, name);
    bool set = *web_var_get(w, name.c_str());
    if (set != ifdef) web_if_skip(w);
    *cont = close == npos ? -1 : (int)close + 2;
    return 1;
  }
  for (sv word : {sv("||ifequal||"), sv("||ifnequal||"), sv("||ifinstr||")}) {
    sv a, b;
    size_t end = 0;
    if (!starts(p, word) || !two_names(p, word.size(), &a, &b, &end)) continue;
    std::string av = value_or_text(w, name_of(a));
    std::string bv = word[4] == 'e' ? name_of(b) : value_or_text(w, name_of(b));
    web_if_push(w, "");
    bool skip = word[4] == 'e' ? av != bv : word[4] == 'n' ? av == bv : av.find(bv) == std::string::npos;
    if (skip) web_if_skip(w);
    *cont = (int)end;
    return 1;
  }
  if (starts(p, "||else||")) {
    web_if_skip(w);
    web_if_taken(w) = 1;
    *cont = 8;
    return 1;
  }
  if (starts(p, "||else(")) {
    size_t close = p.find(")||");
    if (close == npos) return 1;
    check_name(w, p.substr(7, close - 7));
    web_if_skip(w);
    web_if_taken(w) = 1;
    *cont = (int)close + 3;
    return 1;
  }
  if (starts(p, "||elseifdef||") || starts(p, "||elseifequal||")) {
    bool ifdef = starts(p, "||elseifdef||");
    size_t word = ifdef ? 13 : 15, end = npos;
    sv a, b;
    if (ifdef) {
      size_t close = p.find("||", word);
      if (close != npos) end = close + 2;
    } else if (!two_names(p, word, &a, &b, &end)) {
      end = npos;
    }
    if (end == npos) {
      *cont = (int)word;
      return 1;
    }
    // The branch before was being shown: the rest of the conditional is not.
    web_if_skip(w);
    web_if_taken(w) = 1;
    *cont = (int)end;
    return 1;
  }
  if (starts(p, "||endif||")) {
    if (--w->if_level < 0) {
      w->if_level = 0;
      web_template_error(w, "||endif|| without matching if in %s:%d", web_template_name(w), w->template_line);
    }
    *cont = 9;
    return 1;
  }
  if (starts(p, "||endif(")) {
    size_t close = p.find(")||");
    if (close == npos) {
      web_template_error(w, "Faulty ||endif( syntax in %s:%d", web_template_name(w), w->template_line);
      return 1;
    }
    check_name(w, p.substr(8, close - 8));
    if (--w->if_level < 0) {
      w->if_level = 0;
      web_template_error(w, "||endif|| without matching if in %s:%d", web_template_name(w), w->template_line);
    }
    *cont = (int)close + 3;
    return 1;
  }
  if (starts(p, "||begin_list||")) {
    if (w->list_capture) DFREE(w->list_capture);
    w->list_capture = new_capture();
    w->list_capture_len = 0;
    *cont = 14;
    return 1;
  }
  if (starts(p, "||begin_list_")) {
    size_t close = p.find("||", 13);
    if (close != npos) {
      sv name = p.substr(13, close - 13);
      for (web_callback *c = w->callbacks; c; c = c->next) {
        if (name != c->name) continue;
        web_callback *open = (web_callback *)DCALLOC(1, sizeof(web_callback));
        open->name = DSTRDUP(c->name);
        open->fn = c->fn;
        open->data = c->data;
        open->capture = new_capture();
        open->next = w->captures;
        w->captures = open;
        *cont = (int)close + 2;
        return 1;
      }
    }
  }
  if (starts(p, "||define||")) {
    size_t name_end = p.find("||", 10);
    if (name_end != npos) {
      size_t value_end = p.find("||", name_end + 2);
      std::string name = name_of(p.substr(10, name_end - 10));
      sv value_text = p.substr(name_end + 2, value_end == npos ? npos : value_end - name_end - 2);
      std::string value = value_or_text(w, name_of(value_text));
      define(w, name.c_str(), value.c_str());
      *cont = (int)(value_end == npos ? name_end : value_end) + 2;
      return 1;
    }
  }
  if (starts(p, "||undef||")) {
    size_t close = p.find("||", 9);
    std::string name = name_of(p.substr(9, close == npos ? npos : close - 9));
    define(w, name.c_str(), "");
    *cont = close == npos ? -1 : (int)close + 2;
    return 1;
  }
  if (starts(p, "||include||")) return include(w, name_to_bar(p, 11, cont), cb, buf, size, len);
  if (starts(p, "||load||")) {
    std::string file = name_of(name_to_bar(p, 8, cont));
    web_load_fields(w, file.c_str(), nullptr);
    return 1;
  }
  if (starts(p, "||load_hidden||")) return load_hidden(w, p, cont);
  if (formatter(w, p, buf, size, len, cont)) return 0;
  return -1;
}

}  // namespace

int web_directive(web_context *w, sv p, web_callback_fn cb, char *buf, int size, int *len, int *cont) {
  *len = 0;
  buf[0] = 0;
  *cont = -1;
  if (p.empty()) return 0;
  if (w->skipping) {
    *cont = skip_piece(w, p);
    return 1;
  }
  if (starts(p, "||end_list")) {
    int r = list_end(w, p, cb, cont);
    if (r >= 0) return r;
  }
  if (w->captures || w->list_capture) return capture(w, p, cont);
  if (starts(p, "||")) {
    int r = directive(w, p, cb, buf, size, len, cont);
    if (r >= 0) return r;
    if (list_hook(w, p, cont)) return 1;
  }
  web_piece_default(w, p, buf, size, len, cont);
  return 0;
}

int web_load_fields(web_context *w, const char *file, strlist *fields) {
  if (!w || !file) return 0;
  if (web_path_has_dotdot(file)) {
    emsg("||load|| cannot load (%s) path contains ..\n", file);
    return 0;
  }
  char path[WEB_TEMPLATE_PATH_SIZE];
  pair *list = nullptr;
  pair_loadfile(&list, web_template_path(w, path, file), __FILE__, __LINE__);
  // The loader puts each line's pair at the head: the file's order is the list's reversed.
  std::vector<pair *> lines;
  for (pair *p = list; p; p = p->next) lines.push_back(p);
  std::reverse(lines.begin(), lines.end());
  std::string page, loaded;
  // Stored values may hold anything a form once sent: the inputs carry them encoded.
  auto hidden = [&page](const char *name, const char *value) {
    page += "<input type=\"hidden\" name=\"" + web_encode_name(name) + "\" value=\"" + web_encode_name(value) +
            "\">\n";
  };
  for (pair *p : lines) {
    if (!p->name[0]) continue;
    web_var_set(w, p->name, p->value);
    if (strlist_has(fields, p->name)) continue;
    hidden(p->name, p->value);
    if (loaded.size() + strlen(p->name) + 1 > WEB_LOADED_MAX) continue;
    if (!loaded.empty()) loaded += ',';
    loaded += p->name;
  }
  hidden("loaded_fields", loaded.c_str());
  pair_free(&list);
  return web_send_all(w, page.data(), (int)page.size());
}
