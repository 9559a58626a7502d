// The request body: read behind the head and from the link, into memory or a program's pipe;
// url-encoded and multipart decoding with the one upload file; the form accessors.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/webio.h"
#include "common/webio_int.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_pair.h"
#include "runtime/lib_spawn.h"
#include "runtime/lib_strlist.h"
#include "runtime/lib_text.h"
#include "runtime/tcplib.h"

namespace {

using sv = std::string_view;

// The body in memory, grown as its bytes arrive: a client that announces 100,000,000 bytes and
// sends none costs nothing.
struct body_buffer {
  char *data = nullptr;
  int len = 0;
  int cap = 0;
  ~body_buffer() {
    if (data) DFREE(data);
  }
  // Room for n more bytes and a terminator, never past limit + 1 bytes in all.
  char *room(int n, int limit) {
    if (len + n + 1 > cap) {
      long long want = std::max<long long>((long long)cap * 2, (long long)len + n + 1);
      want = std::min<long long>(want, (long long)limit + 1);
      data = (char *)DREALLOC(data, want);
      cap = (int)want;
    }
    return data + len;
  }
};

void decode_urlencoded(web_context *w, sv body) {
  pair_free(&w->body_vars);
  web_field_list fields(&w->body_vars);
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string field(body.substr(0, amp));
    body = amp == sv::npos ? sv() : body.substr(amp + 1);
    field.resize((size_t)web_field_decode_len(field.data(), nullptr));
    size_t eq = field.find('=');
    if (eq == std::string::npos || eq > WEB_FIELD_NAME_MAX) continue;
    field[eq] = 0;
    web_note_nul(w, field.c_str(), eq, field.size());
    fields.add(field.c_str(), field.c_str() + eq + 1);
  }
}

// A parameter value: inside double quotes, or up to a blank, ';', ',', CR or LF.
std::string param_value(sv text) {
  size_t end;
  if (!text.empty() && text.front() == '"') {
    text.remove_prefix(1);
    end = text.find('"');
  } else {
    end = text.find_first_of(" ;,\r\n");
  }
  return std::string(text.substr(0, std::min(end, (size_t)WEB_PART_TEXT - 1)));
}

// Where the parameter's value begins, or npos: the parameter name starts a word, so "name=" is
// never found inside "filename=".
size_t param_at(sv line, sv param) {
  for (size_t at = line.find(param); at != sv::npos; at = line.find(param, at + 1)) {
    char before = at ? line[at - 1] : ' ';
    if (before == ' ' || before == '\t' || before == ';') return at + param.size();
  }
  return sv::npos;
}

// One walk of a multipart body, fed as its bytes arrive: lines end with their LF, and a run of
// 5001 bytes without one is handed on as a line. Only a line cut at the end of a piece waits, in
// carry_, for the rest; the upload file is written from the pieces themselves.
class multipart_walk {
 public:
  multipart_walk(web_context *w, std::string delimiter)
      : w_(w), delimiter_(std::move(delimiter)), body_(&w->body_vars), files_(&w->files) {
    web_upload_name(upload_);
  }
  ~multipart_walk() { finish(); }

  void feed(sv piece) {
    while (!piece.empty()) {
      if (!carry_.empty()) {
        size_t room = WEB_PART_PIECE - carry_.size();
        sv look = piece.substr(0, room);
        size_t n = look.find('\n');
        if (n != sv::npos) {
          n++;
        } else if (look.size() == room) {
          n = look.back() == '\r' ? room - 1 : room;  // the CR goes with its LF
        } else {
          carry_.append(look);
          return;
        }
        carry_.append(look.substr(0, n));
        piece.remove_prefix(n);
        line(carry_);
        write_run();
        carry_.clear();
        continue;
      }
      size_t n = std::min(piece.size(), (size_t)WEB_PART_PIECE);
      const void *lf = memchr(piece.data(), '\n', n);
      if (lf) {
        n = (size_t)((const char *)lf - piece.data()) + 1;
      } else if (n == WEB_PART_PIECE) {
        if (piece[n - 1] == '\r') n--;  // the CR goes with its LF into the next line
      } else {
        carry_.assign(piece);
        break;
      }
      line(piece.substr(0, n));
      piece.remove_prefix(n);
    }
    write_run();  // the piece's bytes go before its buffer is used again
  }

  // The end of the body: a last line without LF, then a file still open is closed without being
  // recorded.
  void finish() {
    if (!carry_.empty()) {
      line(carry_);
      write_run();
      carry_.clear();
    }
    if (file_) close_file();
  }

 private:
  void line(sv text) {
    if (text.substr(0, delimiter_.size()) == delimiter_) {
      end_field();
      in_headers_ = true;
    } else if (in_headers_) {
      header_line(text);
    } else {
      content_line(text);
    }
  }

  void end_field() {
    if (name_.empty()) return;
    if (file_) {
      write_run();
      bool ok = close_file();
      if (ok) {
        body_.add(name_.c_str(), upload_);
        files_.add(name_.c_str(), upload_);
      }
      upload_[0] = 0;
    } else {
      body_.add(name_.c_str(), value_.c_str());
    }
  }

  void header_line(sv text) {
    value_.clear();
    pending_ = false;
    if (text == "\r\n") {
      in_headers_ = false;
      return;
    }
    bool continued = text.front() == ' ' || text.front() == '\t';
    if (!continued && web_find_nocase(text, "content-disposition:") == sv::npos) return;
    size_t at = param_at(text, "name=");
    if (at != sv::npos) name_ = param_value(text.substr(at));
    at = param_at(text, "filename=");
    if (at == sv::npos) return;
    std::string file_name = param_value(text.substr(at));
    web_var_set(w_, "attach_name", file_name.c_str());
    std::string field = name_ + "_name";
    if (w_->body_vars) body_.add(field.c_str(), file_name.c_str());
    else web_form_set(w_, field.c_str(), file_name.c_str());
    if (file_ || file_name.empty()) return;
    file_ = dfopen(upload_, "wb", __FILE__, __LINE__);
    if (!file_) {
      emsg("Cannot create (%s) (%s)\n", upload_, strerror(errno));
      return;
    }
    // Pieces come 8 KB at a time: a large buffer makes a few big writes of them (the C library
    // keeps its own small one when given no buffer).
    file_buf_ = (char *)DMALLOC(WEB_UPLOAD_BUFFER);
    setvbuf(file_, file_buf_, _IOFBF, WEB_UPLOAD_BUFFER);
    w_->attachment = 1;
    write_failed_ = false;
    imsg("Writing to %s %p\n", upload_, (void *)file_);
  }

  // The CR LF that ends a content line is held back, as it belongs to the delimiter when one
  // follows. A piece cut at its size never ends between CR and LF (see the walk).
  void content_line(sv text) {
    if (!file_ && name_.empty()) return;
    size_t n = text.size();
    bool ends_crlf = n >= 2 && text[n - 2] == '\r' && text[n - 1] == '\n';
    if (file_) {
      // Lines of one piece lie one after the other, each held-back pair just before the next
      // line: the bytes to write grow one run, written once the piece is done.
      bool follows = run_ && run_ + run_len_ + (pending_ ? 2 : 0) == text.data();
      if (!follows) {
        write_run();
        if (pending_) write_bytes("\r\n", 2);
        run_ = text.data();
      }
      run_len_ = (size_t)(text.data() - run_) + (ends_crlf ? n - 2 : n);
    } else {
      if (pending_) keep("\r\n");
      keep(ends_crlf ? text.substr(0, n - 2) : text);
    }
    pending_ = ends_crlf;
  }

  void keep(sv text) {
    size_t room = WEB_PART_VALUE_MAX - std::min(value_.size(), (size_t)WEB_PART_VALUE_MAX);
    value_.append(text.substr(0, room));
  }

  void write_run() {
    if (run_len_) write_bytes(run_, run_len_);
    run_ = nullptr;
    run_len_ = 0;
  }

  void write_bytes(const char *bytes, size_t n) {
    if (!file_ || write_failed_) return;
    if (dfwrite(bytes, 1, n, file_, __FILE__, __LINE__) != n) {
      emsg("Cannot write (%s) (%s)\n", upload_, strerror(errno));
      write_failed_ = true;
    }
  }

  // False when the file did not reach the disk whole.
  bool close_file() {
    if (dfclose(file_, __FILE__, __LINE__) != 0 && !write_failed_) {
      emsg("Cannot write (%s) (%s)\n", upload_, strerror(errno));
      write_failed_ = true;
    }
    file_ = nullptr;
    DFREE(file_buf_);
    file_buf_ = nullptr;
    return !write_failed_;
  }

  web_context *w_;
  std::string delimiter_;
  web_field_list body_, files_;
  char upload_[WEB_UPLOAD_NAME_SIZE];  // emptied once a file is recorded
  bool in_headers_ = false;
  std::string name_;
  std::string value_;
  bool pending_ = false;
  FILE *file_ = nullptr;
  char *file_buf_ = nullptr;   // the open file's stdio buffer
  bool write_failed_ = false;
  const char *run_ = nullptr;  // bytes of the current piece still to be written to the file
  size_t run_len_ = 0;
  std::string carry_;          // a line cut at the end of a piece
};

// Takes a body piece by piece: a multipart body goes to its walk as it comes, any other is
// gathered for the url-encoded decoder.
class body_decoder {
 public:
  body_decoder(web_context *w, int limit) : w_(w), limit_(limit) {
    multipart_ = strstr(w->content_type, "multipart/form-data") != nullptr;
    if (!multipart_) return;
    web_log("Decode form(%s)\n", w->content_type);
    const char *b = strstr(w->content_type, "boundary=");
    if (!b) {
      imsg("Can't find boundary in mime contents %s\n", w->content_type);
      return;
    }
    std::string boundary = param_value(b + 9);
    web_log("Got boundary (%s) \n", boundary.c_str());
    walk_ = std::make_unique<multipart_walk>(w, "--" + boundary);
  }
  void take(sv piece) {
    if (multipart_) {
      if (walk_) walk_->feed(piece);
      return;
    }
    int n = (int)std::min(piece.size(), (size_t)(limit_ - mem_.len));
    memcpy(mem_.room(n, limit_), piece.data(), (size_t)n);
    mem_.len += n;
  }
  void finish() {
    if (walk_) walk_->finish();
    if (!multipart_) decode_urlencoded(w_, sv(mem_.data ? mem_.data : "", (size_t)mem_.len));
  }

 private:
  web_context *w_;
  int limit_;
  bool multipart_;
  std::unique_ptr<multipart_walk> walk_;
  body_buffer mem_;
};

const char *find_or_null(pair *list, const char *name) { return pair_find(list, name); }

}  // namespace

web_field_list::web_field_list(pair **list) : list_(list) {
  // The oldest entry of a name is the one a plain replace would change: index it last.
  for (pair *p = *list; p; p = p->next) index_[p->name] = p;
}

void web_field_list::add(const char *name, const char *value) {
  auto found = index_.find(name);
  if (found != index_.end()) {
    pair *node = found->second;
    pair_add(&node, name, value, __FILE__, __LINE__, 1, 0);
    return;
  }
  pair_add(list_, name, value, __FILE__, __LINE__, 0, 0);
  index_.emplace(name, *list_);
}

namespace {
int pipe_sink(void *ctx, const char *data, int n) { return spawn_write_n(*(int *)ctx, data, n); }
}  // namespace

int web_read_body(web_context *w, const char *head, int *offset, int *remaining, int pipe) {
  return pipe == -1 ? web_read_body_to(w, head, offset, remaining, nullptr, nullptr)
                    : web_read_body_to(w, head, offset, remaining, pipe_sink, &pipe);
}

int web_read_body_to(web_context *w, const char *head, int *offset, int *remaining, web_body_sink sink, void *ctx) {
  if (!w) return 0;
  int want = w->content_length;
  w->body_complete = 1;
  if (want <= 0) return 1;
  bool to_pipe = sink != nullptr;
  std::unique_ptr<body_decoder> form;
  if (!to_pipe) form = std::make_unique<body_decoder>(w, want);
  int got = 0;
  if (head && offset && remaining && *remaining > 0) {
    int take = std::min(*remaining, want);
    const char *from = head + *offset;
    if (to_pipe) {
      int wrote = sink(ctx, from, take);
      imsg("Wrote1 %d/%d items\n", wrote, take);
    } else {
      form->take(sv(from, (size_t)take));
    }
    *offset += take;
    *remaining -= take;
    got = take;
  }
  lib_str_lower(w->user_agent);
  char piece[WEB_BODY_ASK_WHOLE];
  // A client that sends a byte now and then holds the connection's thread: the body has a grace
  // time and a millisecond more for each byte that came, so only a slow trickle is cut.
  long long due = lib_ms_clock() + WEB_BODY_GRACE_MS;
  while (got < want) {
    dmsg("Got %d of %d, read %d more\n", got, want, want - got);
    long long left = due + got - lib_ms_clock();
    int ask = want - got > WEB_BODY_ASK_WHOLE ? WEB_BODY_STEP : want - got;
    int n = w->link && left > 0 ? tcp_read_timed(w->link, piece, ask, (int)std::min<long long>(left, WEB_BODY_READ_MS)) : 0;
    if (n <= 0) {
      if (w->link && lib_ms_clock() >= due + got)
        imsg("webio: request body too slow, %d of %d bytes came, ending it\n", got, want);
      break;
    }
    web_trace_data("content", piece, n);
    if (to_pipe) {
      int wrote = sink(ctx, piece, n);
      imsg("Wrote %d/%d items\n", wrote, n);
    } else {
      form->take(sv(piece, (size_t)n));
    }
    got += n;
  }
  dmsg("Got2 %d of %d, read %d more\n", got, want, want - got);
  w->body_complete = got >= want;
  if (to_pipe) sink(ctx, "\r\n\r\n", 4);
  else form->finish();
  return 1;
}

int web_body_complete(web_context *w) { return w ? w->body_complete : 0; }

int web_form_decode(web_context *w, const char *body, int len) {
  if (!w) return 0;
  int n = body && len > 0 ? len : 0;
  body_decoder form(w, n);
  form.take(sv(body ? body : "", (size_t)n));
  form.finish();
  return 1;
}

const char *web_form_get(web_context *w, const char *name) {
  if (!w || !name) return "";
  const char *q = find_or_null(w->query, name);
  if (q && *q) return q;
  const char *b = find_or_null(w->body_vars, name);
  return b ? b : "";
}

void web_note_nul(web_context *w, const char *field, size_t eq, size_t len) {
  // The value ends at its first NUL as a text: whoever stores it must know it was cut.
  if (memchr(field + eq + 1, 0, len - eq - 1)) pair_add(&w->nul_fields, field, "", __FILE__, __LINE__, 1, 0);
}

int web_form_had_nul(web_context *w, const char *name) {
  return w && name && pair_find_node(w->nul_fields, name) ? 1 : 0;
}

const char *web_form_get_n(web_context *w, const char *name, int n) {
  char full[WEB_FIELD_NAME_MAX + 20];
  lib_snprintf(full, sizeof full, "%.200s%d", name ? name : "", n);
  return web_form_get(w, full);
}

const char *web_form_file(web_context *w, const char *name) {
  return w && name ? pair_get(w->files, name) : "";
}

int web_form_button(web_context *w, const char *name) {
  if (!w || !name) return 0;
  if (*web_form_get(w, name)) return 1;
  char image[320];
  lib_snprintf(image, sizeof image, "%.300s.x", name);
  return *web_form_get(w, image) ? 1 : 0;
}

strlist *web_form_prefix_list(web_context *w, const char *prefix, int *count, const char *file,
                              int line) {
  strlist *names = nullptr;
  int n = 0;
  if (w && prefix) {
    size_t len = strlen(prefix);
    for (pair *list : {w->query, w->body_vars}) {
      for (pair *p = list; p; p = p->next)
        if (strncmp(p->name, prefix, len) == 0) {
          strlist_add(&names, p->name, file, line, 1);
          n++;
        }
      if (n) break;
    }
  }
  if (count) *count = n;
  return names;
}

char *web_form_query(web_context *w, char *buf, int size) {
  if (!buf || size < 1) return buf;
  buf[0] = 0;
  if (!w) return buf;
  int used = 0;
  std::string one;
  for (pair *p = w->query; p; p = p->next) {
    // Names are encoded too: a decoded name holding '&' or '=' would otherwise come back as
    // other fields.
    std::vector<char> name(strlen(p->name) * 3 + 1), value(strlen(p->value) * 3 + 1);
    web_url_encode_new(p->name, name.data(), (int)name.size());
    web_url_encode(p->value, value.data(), (int)value.size());
    one.clear();
    if (used) one += '&';
    one.append(name.data()).append("=").append(value.data());
    if (used + (int)one.size() > size - 1) break;
    memcpy(buf + used, one.data(), one.size());
    used += (int)one.size();
    buf[used] = 0;
  }
  return buf;
}

char *web_path_forward(const char *text, char *out, int size) {
  if (!out || size < 1) return out;
  lib_ncpy(out, text ? text : "", size - 1);
  for (char *c = out; *c; c++)
    if (*c == '\\') *c = '/';
  return out;
}
