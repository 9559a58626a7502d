// The template engine: pages and template files, lines cut into segments and pieces, marker
// expansion, names resolved to variables or function calls, and "$$" keys.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/webio.h"
#include "common/webio_int.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_escape.h"
#include "runtime/lang.h"
#include "runtime/lib_strlist.h"
#include "runtime/lib_text.h"
#include "runtime/qpair.h"
#include "runtime/tcplib.h"

namespace {

using sv = std::string_view;
constexpr size_t npos = sv::npos;

// A page whose first ".htm" ends its name gets the HTML head and the page comments.
bool ends_htm(const char *name) {
  const char *at = strstr(name, ".htm");
  return at && at[4] == 0;
}

// One heap block for the life of a scope: the engine recurses through includes, lists and
// sections, so its large buffers stay off the thread's stack.
struct heap_block {
  explicit heap_block(int size) : p((char *)DMALLOC(size)) { p[0] = 0; }
  ~heap_block() { DFREE(p); }
  heap_block(const heap_block &) = delete;
  heap_block &operator=(const heap_block &) = delete;
  char *p;
};

// Copies at most max characters of text into out (max + 1 bytes).
void take(sv text, char *out, size_t max) {
  size_t n = std::min(text.size(), max);
  memcpy(out, text.data(), n);
  out[n] = 0;
}

// The bytes of a piece to the output callback or the link. The link is buffered for a page:
// past the size the channel keeps by itself, what it holds goes out.
int send_piece(web_context *w, const char *bytes, int len) {
  if (!web_send_all(w, bytes, len)) return 0;
  tcp_channel *link = w->link;
  if (!w->out_fn && link && link->buffered && tcp_outbuf_len(link) > TCP_OUTBUF_MAX) return tcp_flush(link);
  return 1;
}

int show_piece(web_context *w, sv piece, web_callback_fn cb, int *cont) {
  heap_block out(WEB_PIECE_SIZE);
  int len = 0;
  if (web_directive(w, piece, cb, out.p, WEB_PIECE_SIZE, &len, cont)) return -1;
  if (len <= 0) return 1;
  return send_piece(w, out.p, len);
}

// A segment: the text before a "||" is a piece of its own; from a "||" on, the piece decides
// where the segment goes on. The result of the last piece, 0 at once on a failed write.
int show_segment(web_context *w, sv rest, web_callback_fn cb) {
  int result = 1;
  while (!rest.empty()) {
    if (rest[0] != '|') {
      size_t bars = rest.find("||");
      if (bars != npos) {
        int ignored = 0;
        result = show_piece(w, rest.substr(0, bars), cb, &ignored);
        if (result == 0) return 0;
        rest.remove_prefix(bars);
      }
    }
    int cont = -1;
    result = show_piece(w, rest, cb, &cont);
    if (result == 0) return 0;
    // Every continuation moves on; one that would not ends the segment.
    if (cont <= 0 || (size_t)cont >= rest.size()) break;
    rest.remove_prefix((size_t)cont);
  }
  return result;
}

// The value of a "(" text ")" argument, a number, or a name resolved one level down.
const char *argument(web_context *w, sv arg, char *buf, int depth);

// A function call: the name before the first "(", up to five arguments split at the commas
// outside inner parentheses. Syntax errors are logged and give "".
const char *call(web_context *w, sv text, char *buf, int size, int depth) {
  size_t open = text.find('(');
  sv name = text.substr(0, open);
  sv args[WEB_FN_ARGS + 1];
  int count = 0, level = 1;
  size_t start = open + 1, i = start;
  std::string shown(text.substr(0, WEB_NAME_MAX));
  for (; i < text.size() && level > 0; i++) {
    char c = text[i];
    if (c == '(') level++;
    else if (c == ')') level--;
    if ((c == ',' && level == 1) || level == 0) {
      if (count == WEB_FN_ARGS) {
        emsg("too many template function parameters (%s)\n", shown.c_str());
        return "";
      }
      args[count++] = text.substr(start, i - start);
      start = i + 1;
    }
  }
  if (level > 1) {
    emsg("Failed to parse template function parameters(%s)\n", shown.c_str());
    return "";
  }
  if (level == 1) {
    emsg("Failed to find end of template function parameters(%s)\n", shown.c_str());
    return "";
  }
  heap_block values(WEB_ARG_SIZE * WEB_FN_ARGS);
  const char *argv[WEB_FN_ARGS];
  for (int a = 0; a < count; a++) {
    char *own = values.p + a * WEB_ARG_SIZE;
    const char *v = argument(w, args[a], own, depth - 1);
    if (v != own) lib_ncpy(own, v, WEB_ARG_SIZE - 1);
    argv[a] = own;
  }
  char fname[WEB_NAME_MAX + 1];
  take(name, fname, WEB_NAME_MAX);
  web_function_call(w, fname, argv, count, buf, size - 1);
  return buf;
}

// The value of a name; may point into a variable table (valid until the next set) or into buf.
const char *resolve(web_context *w, sv name, char *buf, int size, int depth) {
  buf[0] = 0;
  char key[WEB_NAME_MAX + 1];
  take(name, key, WEB_NAME_MAX);
  if (const char *v = qpair_get_value(w->vars, key)) return v;
  if (const char *v = web_global_var_find(key)) return v;
  if (depth > 0 && name.find('(') != npos) return call(w, name, buf, size, depth);
  return "";
}

const char *argument(web_context *w, sv arg, char *buf, int depth) {
  if (arg.size() >= 2 && arg.front() == '(' && arg.back() == ')') {
    take(arg.substr(1, arg.size() - 2), buf, WEB_ARG_SIZE - 1);
    return buf;
  }
  // A number stands for itself, a negative one too ("comma(-1234)").
  size_t digit = !arg.empty() && arg[0] == '-' ? 1 : 0;
  if (arg.size() > digit && arg[digit] >= '0' && arg[digit] <= '9') {
    take(arg, buf, WEB_ARG_SIZE - 1);
    return buf;
  }
  return resolve(w, arg, buf, WEB_ARG_SIZE, depth);
}

// "_checked" and "_selected" names of an empty value: the variable before them reading "true".
const char *flag_value(web_context *w, sv name) {
  static const struct {
    sv suffix;
    const char *word;
  } k_flags[] = {{"_checked", "checked"}, {"_selected", "selected"}};
  for (const auto &f : k_flags) {
    size_t at = name.find(f.suffix);
    if (at == npos) continue;
    char key[WEB_NAME_MAX + 1];
    take(name.substr(0, at), key, WEB_NAME_MAX);
    if (strcasecmp(web_var_get(w, key), "true") == 0) return f.word;
  }
  return "";
}

// The lines of a template file: comments dropped, "##" shown as "#", a backslash before the
// line end joining the next line. Each line reaches show(text) with its line end.
template <typename Show>
void read_lines(web_context *w, FILE *f, Show show) {
  char raw[WEB_LINE_MAX + 1];
  std::string line;
  bool joining = false;
  while (dfgets(raw, sizeof raw, f, __FILE__, __LINE__)) {
    w->template_line++;
    if (!joining) {
      if (raw[0] == '#' && raw[1] != '#') continue;
      line.assign(raw[0] == '#' ? raw + 1 : raw);
    } else {
      line.append(raw);
    }
    size_t n = line.size();
    size_t end = n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n' ? n - 2 : n >= 1 && line[n - 1] == '\n' ? n - 1 : npos;
    joining = end != npos && end > 0 && line[end - 1] == '\\';
    if (joining) {
      line.resize(end - 1);
      continue;
    }
    if (!show(line)) return;
  }
  if (joining) show(line);
}

// Templates are shown on every page and change seldom: their text is kept, and read again
// when the file's inode, size or time changed. A file changed in the last seconds is not kept
// (an edit within the same clock tick would look the same).
constexpr size_t k_cache_file_max = 256 * 1024;
constexpr long k_cache_settle_s = 2;

struct cached_template {
  dev_t dev;
  ino_t ino;
  off_t size;
  long long mtime_ns;
  std::shared_ptr<const std::string> text;
};

std::mutex g_cache_lock;
std::map<std::string, cached_template> g_cache;

// The template's text: from the cache, or read whole. Null when the file cannot be read.
std::shared_ptr<const std::string> template_text(const char *path) {
  struct stat st {};
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  long long mtime_ns = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  {
    std::lock_guard<std::mutex> hold(g_cache_lock);
    auto at = g_cache.find(path);
    if (at != g_cache.end() && at->second.dev == st.st_dev && at->second.ino == st.st_ino &&
        at->second.size == st.st_size && at->second.mtime_ns == mtime_ns)
      return at->second.text;
  }
  FILE *f = DFOPEN(path, "r");
  if (!f) return nullptr;
  auto text = std::make_shared<std::string>();
  char buf[16384];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text->append(buf, n);
  DFCLOSE(f);
  if (text->size() <= k_cache_file_max && (long)(time(nullptr) - st.st_mtim.tv_sec) > k_cache_settle_s &&
      (off_t)text->size() == st.st_size) {
    std::lock_guard<std::mutex> hold(g_cache_lock);
    g_cache[path] = cached_template{st.st_dev, st.st_ino, st.st_size, mtime_ns, text};
  }
  return text;
}

}  // namespace

// ---- Conditional state ----

int &web_if_taken(web_context *w) {
  int level = std::clamp(w->if_level, 0, WEB_IF_LEVELS - 1);
  return w->if_taken[level];
}

void web_if_push(web_context *w, sv name) {
  w->if_level++;
  if (w->if_level < WEB_IF_LEVELS) {
    w->if_lines[w->if_level] = w->template_line;
    take(name, w->if_names[w->if_level], WEB_IF_NAME - 1);
  }
  web_if_taken(w) = 1;
}

void web_if_skip(web_context *w) {
  w->skipping = 1;
  web_if_taken(w) = 0;
  w->skip_depth = 0;
}

const char *web_template_name(web_context *w) { return w && w->template_name ? w->template_name : ""; }

std::string web_encode_name(sv text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '|': out += "&#124;"; break;
      default: out += c;
    }
  }
  return out;
}

int web_path_has_dotdot(const char *path) {
  if (!path) return 0;
  sv rest(path);
  for (;;) {
    size_t sep = rest.find_first_of("/\\");
    if (rest.substr(0, sep) == "..") return 1;
    if (sep == npos) return 0;
    rest.remove_prefix(sep + 1);
  }
}

const char *web_include_refusal(web_context *w, const char *name) {
  if (web_path_has_dotdot(name)) return "Not allowed .. in include file name";
  // The template path keeps only the first 100 characters of a name: they must pass too.
  char cut[101];
  take(name, cut, 100);
  if (web_path_has_dotdot(cut)) return "Not allowed .. in include file name";
  if (w->include_depth >= WEB_INCLUDE_DEPTH) return "Too many nested includes";
  return nullptr;
}

// ---- Pieces and lines ----

int web_expand_into(web_context *w, sv text, char *buf, int size) {
  int n = 0, room = size - 1;
  std::optional<heap_block> value;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '|' && i + 2 < text.size() && text[i + 1] == '|' && text[i + 2] != '|' && text[i + 2] != ' ') {
      size_t close = text.find("||", i + 2);
      if (close != npos) {
        sv name = text.substr(i + 2, std::min(close - i - 2, (size_t)WEB_NAME_MAX));
        if (!value) value.emplace(WEB_VALUE_SIZE);
        const char *v = name == "bar" ? "||" : resolve(w, name, value->p, WEB_VALUE_SIZE, WEB_CALL_DEPTH);
        if (!*v) v = flag_value(w, name);
        int len = (int)strlen(v);
        if (len < room) {
          memcpy(buf + n, v, (size_t)len);
          n += len;
        }
        // The room shrinks by the value even when it did not fit.
        room -= len;
        i = close + 2;
        continue;
      }
    }
    if (room >= 2) {
      buf[n++] = text[i];
      room--;
    }
    i++;
  }
  buf[n] = 0;
  return n;
}

char *web_expand(web_context *w, const char *text, char *buf, int size) {
  if (!buf || size < 1) return buf;
  if (!w || !text) {
    buf[0] = 0;
    return buf;
  }
  web_expand_into(w, text, buf, size);
  return buf;
}

char *web_value_resolve(web_context *w, const char *name, char *buf, int size, int depth) {
  if (!buf || size < 1) return buf;
  buf[0] = 0;
  if (!w || !name) return buf;
  const char *v = resolve(w, name, buf, size, depth);
  if (v != buf) lib_ncpy(buf, v, size - 1);
  return buf;
}

void web_piece_default(web_context *w, sv piece, char *buf, int size, int *len, int *cont) {
  size_t marker = piece.find("||");
  if (marker == npos) {
    *len = web_expand_into(w, piece, buf, size);
    *cont = (int)piece.size();
    return;
  }
  size_t after = marker + 2;
  char next = after < piece.size() ? piece[after] : 0;
  size_t close = after < piece.size() ? piece.find("||", after) : npos;
  if (next == ' ' || next == '\t' || next == '(' || close == npos) {
    // A lone "||" is text.
    int n = (int)std::min(marker, (size_t)size - 3);
    memcpy(buf, piece.data(), (size_t)n);
    memcpy(buf + n, "||", 3);
    *len = n + 2;
    *cont = (int)after;
    return;
  }
  *len = web_expand_into(w, piece.substr(0, close + 2), buf, size);
  *cont = (int)(close + 2);
}

int web_show_line(web_context *w, const char *text, web_callback_fn cb) {
  if (!w || !text) return 0;
  size_t len = strlen(text);
  if (len > WEB_LINE_STEPS) {
    // Far more than a template line or a list's capture: the page ends here, the process goes on.
    emsg("web_show_line, loopcheck failed %d %d\n", WEB_LINE_STEPS + 1, WEB_LINE_STEPS);
    return 0;
  }
  sv all(text, len);
  int result = 1;
  size_t at = 0;
  while (at < len) {
    size_t bar = all.find('|', at);
    if (bar == npos) break;
    if (bar > at && (result = show_segment(w, all.substr(at, bar - at), cb)) == 0) return 0;
    size_t end = std::min(all.find_first_of("\r\n", bar), len);
    if ((result = show_segment(w, all.substr(bar, end - bar), cb)) == 0) return 0;
    at = end;
    // A line that ends in a directive with no output leaves no empty line, unless a list is
    // being captured, whose rows need their line ends.
    if (result == -1 && !w->list_capture && (!w->captures || w->captures->capture_len == 0)) {
      if (at < len && all[at] == '\r') at++;
      if (at < len && all[at] == '\n') at++;
    }
  }
  if (at < len && (result = show_segment(w, all.substr(at), cb)) == 0) return 0;
  return result;
}

const char *web_lang_expand(web_context *w, const char *line, char *buf, int size) {
  if (!line || !buf || size < 1) return line ? line : "";
  const char *open = strstr(line, "$$");
  if (!open) return line;
  std::string out;
  sv rest(line);
  for (;;) {
    size_t at = rest.find("$$");
    if (at == npos) {
      out.append(rest);
      break;
    }
    size_t close = rest.find("$$", at + 2);
    out.append(rest.substr(0, at));
    // Without its closing "$$" the line ends at the opening one.
    if (close == npos) break;
    char key[WEB_NAME_MAX + 1];
    take(rest.substr(at + 2, close - at - 2), key, WEB_NAME_MAX);
    out.append(w && w->language ? lang_translate(w->language, key) : key);
    rest.remove_prefix(close + 2);
  }
  take(out, buf, std::min((size_t)size - 1, (size_t)WEB_LANG_SIZE - 1));
  return buf;
}

int web_list_row(web_context *w, web_callback_fn cb) {
  if (!w) return 0;
  int row = w->list_row_number;
  web_var_set_int(w, "list_line_num", row);
  web_var_set(w, "list_line_is_even", w->list_row_even ? "true" : "");
  web_var_set(w, "list_is_first_line", row == 1 ? "true" : "");
  if (row == 1) web_var_set(w, "list_is_empty", "");
  w->list_row_number++;
  w->list_row_even = !w->list_row_even;
  return w->list_row_text ? web_show_line(w, w->list_row_text, cb) : 1;
}

// ---- Pages and templates ----

int web_show_template(web_context *w, const char *page, web_callback_fn cb) {
  if (!w || !page) return 1;
  dmsg("Showfile (%s)\n", page);
  web_log("Showfile (%s) %d\n", page, w->include_depth);
  web_var_set(w, "language_charset", w->language ? lang_charset(lang_name(w->language)) : "iso-8859-1");
  web_var_set(w, "showing_template", page);
  web_var_set(w, "iswindows", lib_is_windows() ? "true" : "");
  web_var_set_int(w, "unique", (int)time(nullptr));
  web_var_set_int(w, "page_loaded", (int)time(nullptr));
  char path[WEB_TEMPLATE_PATH_SIZE];
  web_template_path(w, path, page);
  // Page names may come from a form: one that climbs out of the template folder is no template.
  std::shared_ptr<const std::string> text = web_path_has_dotdot(page) ? nullptr : template_text(path);
  FILE *f = text ? (text->empty() ? fopen("/dev/null", "r") : fmemopen((void *)text->data(), text->size(), "r")) : nullptr;
  if (!f) {
    imsg("No such template (%s) (%s)\n", page, web_path_has_dotdot(page) ? "path contains .." : strerror(errno));
    std::string shown = web_encode_name(sv(path).substr(0, 200));
    // Once a head went out, a second one would only land in the page as text.
    if (w->header_sent) {
      web_bprintf(w, "No such template (%s)\r\n", shown.c_str());
    } else {
      w->header_sent = 1;
      web_bprintf(w, "HTTP/1.0 550 Sorry, no such template (%s)\r\n\r\nNo such template (%s)\r\n", shown.c_str(),
                  shown.c_str());
    }
    // Outside a page nothing else would send it.
    if (!w->out_fn && w->link && !w->link->buffered) web_flush(w);
    return 1;
  }
  const char *kept_name = w->template_name;
  int kept_line = w->template_line, kept_level = w->if_level;
  w->template_name = page;
  w->template_line = 0;
  bool comments = ends_htm(page) && !w->no_page_comments;
  std::string framed;
  if (comments) {
    framed = "\n<!-- Start of " + web_encode_name(page) + " -->\n";
    web_show_line(w, framed.c_str(), cb);
  }
  bool broke = false;
  char translated[WEB_LANG_SIZE];
  read_lines(w, f, [&](const std::string &line) {
    const char *text = web_lang_expand(w, line.c_str(), translated, sizeof translated);
    if (web_show_line(w, text, cb) != 0) return true;
    w->if_level = kept_level;
    imsg("show_line returned false, so breaking\n");
    broke = true;
    return false;
  });
  if (comments && !broke) {
    framed = "\n<!-- End of " + web_encode_name(page) + " -->\n";
    web_show_line(w, framed.c_str(), cb);
  }
  fclose(f);
  if (w->if_level > kept_level) {
    int open_line = w->if_lines[std::min(w->if_level, WEB_IF_LEVELS - 1)];
    web_template_error(w, "No matching endif in %s line %d", page, open_line);
  }
  w->template_name = kept_name;
  w->template_line = kept_line;
  return 1;
}

int web_show_page(web_context *w, const char *page, web_callback_fn cb) {
  if (!w || !page) return 1;
  tcp_channel *link = w->out_fn ? nullptr : w->link;
  int was_buffered = link ? link->buffered : 0;
  if (link) tcp_set_buffered(link, 1);
  if (ends_htm(page) && !w->header_sent) {
    // A missing page answers with its own head alone.
    char path[WEB_TEMPLATE_PATH_SIZE];
    web_template_path(w, path, page);
    if (!web_path_has_dotdot(page) && lib_file_exists(path)) web_http_header_html(w);
  }
  w->if_level = 0;
  w->skipping = 0;
  w->include_depth = 0;
  w->alternate = 0;
  web_show_template(w, page, cb);
  if (link) {
    tcp_flush(link);
    // The next answer on this link is not part of the page.
    if (!was_buffered) tcp_set_buffered(link, 0);
  } else if (w->out_fn) {
    web_flush(w);
  }
  return 1;
}
