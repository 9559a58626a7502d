// Streaming MIME reader.
#include "runtime/mime.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "runtime/decode.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_mail.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_path.h"

namespace {

log_hook_fn g_log = nullptr;

const int k_line_size = 999;   // what mime_next asks mime_read_line for
const int k_fold_lines = 4;    // continuation lines folded into one header
const int k_part_depths = 81;  // counters shown in a part number

bool starts_nocase(const char *line, const char *prefix) {
  return strncasecmp(line, prefix, strlen(prefix)) == 0;
}

// Appends text to a MIME_TEXT_SIZE field, keeping at most 999 characters in all.
void field_cat(char *field, const char *text) { lib_ncat(field, text, MIME_TEXT_SIZE - 1); }

// Three sources, the first one set wins: memory, then the reader callback, then the file. In
// memory mode f serves only the crash dump. Returns 0 at the end of input.
int read_line(mime_state *s, FILE *f, char *buf, int size) {
  buf[0] = 0;
  if (s->mem_start) {
    if (!s->mem_at) {
      if (g_log) g_log("mime failing as mem_at was null\n");
      mime_dump_crash(f);
      LIB_ABORT();
    }
    const char *end = s->mem_start + s->mem_len;
    if (s->mem_at >= end) return 0;
    // The memory block need not end in a zero byte, so the search is bounded by end; a last line
    // without a line feed still counts as a line.
    const char *lf = (const char *)memchr(s->mem_at, '\n', (size_t)(end - s->mem_at));
    long long whole = lf ? (long long)(lf - s->mem_at) + 1 : (long long)(end - s->mem_at);
    // With size 999 a 1500-byte line gives its first 998 bytes, yet mem_at moves on by all 1500,
    // so the next call starts on a fresh line.
    int n = whole > size - 1 ? size - 1 : (int)whole;
    memcpy(buf, s->mem_at, (size_t)n);
    buf[n] = 0;
    s->mem_at += whole;  // the cut rest of a long line is not read
    return 1;
  }
  if (s->reader) return s->reader(buf, size, f) ? 1 : 0;
  if (!f) return 0;
  return dfgets(buf, size - 1, f, __FILE__, __LINE__) ? 1 : 0;
}

// Copies value into out (MIME_TEXT_SIZE bytes) with up to four continuation lines appended;
// the first other line waits for the next step.
void fold(mime_state *s, FILE *f, const char *value, char *out) {
  char copy[MIME_TEXT_SIZE];
  lib_ncpy(copy, value, MIME_TEXT_SIZE - 1);  // value may point into out
  lib_ncpy(out, copy, MIME_TEXT_SIZE - 1);
  // Happens after a fold_all fold has already stopped at the next header: reading again here would
  // overwrite that waiting line.
  if (s->lookahead) return;  // the waiting line is not a continuation
  for (int i = 0; i < k_fold_lines; i++) {
    if (!read_line(s, f, s->lookahead_line, k_line_size)) {
      s->end = 1;
      return;
    }
    char c = s->lookahead_line[0];
    if (c != ' ' && c != '\t') {
      s->lookahead = 1;
      return;
    }
    field_cat(out, s->lookahead_line);
    if (s->keep_continuations) {
      // The raw continuation lines are also collected here, and mime_next hands them out together
      // as one extra MIME_HEADER before it reads on.
      field_cat(s->continuation, s->lookahead_line);
      s->continuation_pending = 1;
    }
    s->lookahead_line[0] = 0;
  }
}

// Takes the boundary parameter out of a folded Content-Type value. One space before the '=' and
// blanks after it are accepted; without a '=' nothing is added.
void add_boundary(mime_state *s, const char *value) {
  const char *p = strcasestr(value, "boundary");
  if (!p) return;
  p += 8;
  if (*p == ' ') p++;
  if (*p != '=') return;
  p++;
  while (*p == ' ') p++;
  while (*p == '\t') p++;
  bool quoted = *p == '"';
  if (quoted) p++;
  mime_boundary *b = (mime_boundary *)DCALLOC(1, sizeof(mime_boundary));
  lib_str_copy_until_any(&p, quoted ? " \t;\n\r\"" : " \t;\n\r", b->text, MIME_TEXT_SIZE);
  b->number = ++s->boundary_count;
  // New boundaries go to the front, so match_boundary, which compares only prefixes, tries an
  // inner "abc1" before an outer "abc". The list owns the nodes until mime_free; the stack merely
  // points at them.
  b->next = s->boundaries;
  s->boundaries = b;
}

// Joins the counters from depth 1 down to the current depth: counters 1 and 2 at depth 2 give
// "1.2". When the text would pass MIME_PART_MAX it stops before a whole number, so no number is
// cut in half.
void rebuild_part(mime_state *s) {
  s->part[0] = 0;
  int shown = s->depth < k_part_depths ? s->depth : k_part_depths;
  char num[16];
  for (int d = 1; d <= shown; d++) {
    snprintf(num, sizeof num, d == 1 ? "%d" : ".%d", s->counter[d]);
    if ((int)(strlen(s->part) + strlen(num)) > MIME_PART_MAX) break;
    strcat(s->part, num);
  }
}

// 1 for a boundary line; *closed tells whether it closed its multipart.
int match_boundary(mime_state *s, const char *line, int *closed) {
  *closed = 0;
  if (line[0] != '-' || line[1] != '-') return 0;
  for (mime_boundary *b = s->boundaries; b; b = b->next) {
    size_t n = strlen(b->text);
    // Once n characters match, line[2 + n] is at worst the terminator, and the byte after it is
    // read only if that one is a dash.
    if (strncmp(line + 2, b->text, n) != 0) continue;
    *closed = line[2 + n] == '-' && line[3 + n] == '-';
    b->count++;
    // The boundary already open at this depth starts a sibling part; another one opens a level
    // below. From the initial depth 1 and counter 1, the first boundary line gives "1.1" and its
    // repeat "1.2".
    if (s->stack[s->depth] == b) {
      s->counter[s->depth]++;
    } else if (s->depth < MIME_DEPTHS - 1) {
      s->depth++;
      s->stack[s->depth] = b;
      s->counter[s->depth]++;
    }
    // Stepping back up makes the enclosing boundary the current one again, so its next line counts
    // on at that level.
    if (*closed && s->depth > 0) s->depth--;
    rebuild_part(s);
    return 1;
  }
  return 0;
}

// Expects lower-cased text. A value with none of the three words leaves the encoding alone, which
// body_step has put back to MIME_ENC_NONE at the last boundary.
void set_encoding(mime_state *s, const char *lower) {
  if (strstr(lower, "quoted-printable")) s->encoding = MIME_ENC_QP;
  if (strstr(lower, "7bit")) s->encoding = MIME_ENC_NONE;
  if (strstr(lower, "base64")) s->encoding = MIME_ENC_BASE64;
}

// The search for "name=" also finds "filename=", so one routine serves all three headers that call
// it. A later header with a name replaces an earlier one. The name is stored as sent, path parts
// included; mime_part_name deals with those.
void take_file_name(mime_state *s, const char *value) {
  char copy[MIME_TEXT_SIZE];
  lib_ncpy(copy, value, MIME_TEXT_SIZE - 1);
  const char *p = strcasestr(copy, "name=");
  if (!p) return;
  p += 5;
  if (*p == '"') {
    p++;
    lib_str_copy_until_char(&p, '"', s->file_name, MIME_NAME_MAX + 1);
  } else {
    lib_str_copy_until_any(&p, ";\r\n", s->file_name, MIME_NAME_MAX + 1);
  }
}

// Returns the byte count, which callers must use instead of strlen because decoded data may hold
// zero bytes. An empty or undecodable line gives 0 and leaves data as mime_next cleared it.
int b64_body(const char *line, char *data, int size) {
  char copy[MIME_TEXT_SIZE];
  lib_ncpy(copy, line, MIME_TEXT_SIZE - 1);
  size_t n = strlen(copy);
  if (n && copy[n - 1] == '\n') copy[--n] = 0;
  if (n && copy[n - 1] == '\r') copy[--n] = 0;
  if (n && copy[n - 1] == '\n') copy[--n] = 0;
  if (!n) return 0;
  char out[MIME_TEXT_SIZE];
  int count = decode_base64(copy, out, 0);
  if (count <= 0) return 0;
  if (count > size - 1) count = size - 1;
  memcpy(data, out, (size_t)count);
  data[count] = 0;
  return count;
}

// Unlike b64_body this passes the line end on to the decoder, since in quoted-printable it is
// content unless a trailing '=' makes it a soft break.
int qp_body(const char *line, char *data, int size) {
  char out[2 * MIME_TEXT_SIZE + 1];
  int count = decode_qp(line, out, (int)sizeof out);
  if (count > size - 1) count = size - 1;
  memcpy(data, out, (size_t)count);
  data[count] = 0;
  return count;
}

int decode_body(mime_state *s, const char *line, char *data, int size) {
  switch (s->encoding) {
    case MIME_ENC_BASE64: return b64_body(line, data, size);
    case MIME_ENC_QP: return qp_body(line, data, size);
    default: {
      lib_ncpy(data, line, size - 1);
      return (int)strlen(data);
    }
  }
}

// A line with no characters at all also ends the headers; blank_space extends this to a line
// holding a single space.
bool ends_headers(const mime_state *s, const char *line) {
  if (!strcmp(line, "\r\n") || !strcmp(line, "\n") || !line[0]) return true;
  return s->blank_space && (!strcmp(line, " \r\n") || !strcmp(line, " \n") || !strcmp(line, " "));
}

int header_step(mime_state *s, FILE *f, char *line, int size, char *work) {
  if (ends_headers(s, work)) {
    s->in_headers = 0;
    return MIME_HEADERS_END;
  }
  if (s->fold_all) {
    // Folds work in place and refreshes the caller's line, so the caller sees the joined header.
    // Without fold_all, line keeps just the first physical line.
    fold(s, f, work, work);
    lib_ncpy(line, work, size - 1);
  }
  char value[MIME_TEXT_SIZE];
  if (starts_nocase(work, "Content-Type: ")) {
    fold(s, f, work + 14, s->content_type);
    s->mime_seen = 1;
    // With top_only, boundaries are learned only from the top headers, so a multipart nested
    // inside a part stays plain body text.
    if (!(s->top_only && s->top_done)) add_boundary(s, s->content_type);
    take_file_name(s, s->content_type);
    return MIME_CONTENT_TYPE;
  }
  if (starts_nocase(work, "Content-Transfer-Encoding: ")) {
    fold(s, f, work + 27, value);
    lib_str_lower(value);
    s->mime_seen = 1;
    set_encoding(s, value);
    take_file_name(s, value);
    return MIME_HEADER;
  }
  if (starts_nocase(work, "Content-ID: ")) {
    // Not folded here: unless fold_all is set, a continuation line comes out of the next call as a
    // MIME_HEADER of its own.
    lib_ncpy(value, work + 12, MIME_TEXT_SIZE - 1);
    lib_addr_first(value, s->content_id);
    return MIME_HEADER;
  }
  if (starts_nocase(work, "Content-Disposition: ")) {
    fold(s, f, work + 21, value);
    take_file_name(s, value);
    return MIME_HEADER;
  }
  return MIME_HEADER;
}

int body_step(mime_state *s, const char *work, char *data, int *len, int size) {
  int closed = 0;
  bool boundary = work[0] == '-' && match_boundary(s, work, &closed);
  // With any_dash an unknown "--" line also starts new headers, but the part number stays as it
  // was because no counter moved.
  if (!boundary && s->any_dash && work[0] == '-' && work[1] == '-') boundary = true;
  if (boundary) {
    s->last_closed = closed;
    // After a closing boundary the reader stays in body mode, so text behind it is returned as
    // MIME_BODY until another boundary comes.
    if (!closed) s->in_headers = 1;
    // The fields describe one part only and are wiped here, so a caller must use the name, type
    // and id before the call that returns MIME_BOUNDARY.
    s->encoding = MIME_ENC_NONE;
    s->content_type[0] = 0;
    s->content_id[0] = 0;
    s->file_name[0] = 0;
    return MIME_BOUNDARY;
  }
  *len = decode_body(s, work, data, size);
  return MIME_BODY;
}

// Takes an unsigned char so that bytes from 0x80 up, as in UTF-8 names, are not mistaken for
// control characters.
bool bad_name_char(unsigned char c) { return c < 0x20 || c == 0x7f || c == ':' || c == '/' || c == '\\'; }

}  // namespace

int mime_new(mime_state **s) {
  mime_state *m = (mime_state *)DCALLOC(1, sizeof(mime_state));
  // A message begins with its headers, and the whole message counts as part 1, which is where the
  // leading "1" of part numbers comes from.
  m->in_headers = 1;
  m->depth = 1;
  m->counter[1] = 1;
  *s = m;
  return 1;
}

int mime_free(mime_state **s) {
  if (!s || !*s) return 1;
  mime_boundary *b = (*s)->boundaries;
  while (b) {
    mime_boundary *next = b->next;
    DFREE(b);
    b = next;
  }
  DFREE(*s);
  *s = nullptr;
  return 1;
}

// Each call yields one step. Collected continuations go out first, then the waiting lookahead
// line, and only then is a new line read; this keeps message order. The outputs are cleared before
// the arguments are checked, and size bounds both line and data.
int mime_next(mime_state *s, FILE *f, char *line, char *data, int *len, int size) {
  if (line && size > 0) line[0] = 0;
  if (data && size > 0) data[0] = 0;
  if (len) *len = 0;
  if (!s || !line || !data || !len || size < 2) return MIME_END;
  if (s->end) return MIME_END;
  // Being out of the headers for the first time means the top headers are finished; header_step
  // relies on this flag.
  if (s->top_only && !s->in_headers) s->top_done = 1;
  if (s->continuation_pending) {
    lib_ncpy(line, s->continuation, size - 1);
    s->continuation[0] = 0;
    s->continuation_pending = 0;
    return MIME_HEADER;
  }
  char work[MIME_TEXT_SIZE];
  if (s->lookahead) {
    lib_ncpy(work, s->lookahead_line, MIME_TEXT_SIZE - 1);
    s->lookahead = 0;
    s->lookahead_line[0] = 0;
  } else if (!read_line(s, f, work, k_line_size)) {
    return MIME_END;
  }
  lib_ncpy(line, work, size - 1);
  if (s->in_headers) return header_step(s, f, line, size, work);
  return body_step(s, work, data, len, size);
}

int mime_set_reader(mime_state *s, mime_reader_fn fn) {
  if (!s) return 0;
  s->reader = fn;
  return 1;
}

// The block is not copied and must outlive the reading. A null start switches back to the reader
// or file. mem_at has to be set with mem_start, as read_line aborts when it is null.
int mime_set_memory(mime_state *s, const char *start, long long length) {
  if (!s) return 0;
  s->mem_start = start;
  s->mem_at = start;
  s->mem_len = start && length > 0 ? length : 0;
  return 1;
}

// One hook serves all readers. The return value is the new hook, not the previous one.
log_hook_fn mime_set_log(log_hook_fn fn) {
  g_log = fn;
  return fn;
}

int mime_charset(const char *value, char *out, int size) {
  if (out && size > 0) out[0] = 0;
  if (!value || !out || size < 1) return 0;
  const char *p = strcasestr(value, "charset=");
  if (!p) return 0;
  p += 8;
  if (*p == '"') {
    p++;
    // Stopping at ';' and line ends too keeps a missing closing quote from swallowing the
    // parameters that follow.
    lib_str_copy_until_any(&p, "\";\r\n", out, size);
  } else {
    lib_str_copy_until_any(&p, ";\r\n", out, size);
  }
  return 1;
}

int mime_dump_crash(FILE *f) {
  if (!f) return 0;
  FILE *out = DFOPEN("mime.crashing", "w");
  if (!out) return 0;
  // This moves the caller's file position, which does not matter to read_line because it aborts
  // right afterwards.
  rewind(f);
  char buf[MIME_TEXT_SIZE];
  while (dfgets(buf, (int)sizeof buf, f, __FILE__, __LINE__)) fputs(buf, out);
  DFCLOSE(out);
  return 0;
}

// Accepts a single path component only. Two dots in a row are refused anywhere, so "a..b" fails as
// well as "..".
int mime_part_name_ok(const char *name) {
  if (!name || !name[0] || strstr(name, "..")) return 0;
  if (!strcmp(name, ".")) return 0;
  for (const unsigned char *p = (const unsigned char *)name; *p; p++)
    if (bad_name_char(*p)) return 0;
  return strlen(name) <= MIME_NAME_MAX;
}

// Returns 1 for the sender's name and 0 for a made-up one. "C:\dir\a.txt" becomes "a.txt"; a name
// that is refused or does not fit gives way to the part number, so "1.2" becomes "part1_2" and no
// number "part0".
int mime_part_name(const mime_state *s, char *out, int size) {
  if (!out || size < 1) return 0;
  out[0] = 0;
  if (!s) return 0;
  const char *base = s->file_name;
  for (const char *p = s->file_name; *p; p++)
    if (*p == '/' || *p == '\\') base = p + 1;
  if (mime_part_name_ok(base) && (int)strlen(base) < size) {
    lib_ncpy(out, base, size - 1);
    return 1;
  }
  char number[MIME_TEXT_SIZE];
  lib_ncpy(number, s->part, MIME_PART_MAX);
  for (char *p = number; *p; p++)
    if (*p == '.') *p = '_';
  lib_snprintf(out, size, "part%s", number[0] ? number : "0");
  return 0;
}

FILE *mime_part_create(const char *folder, const char *name, char *path, int size) {
  if (path && size > 0) path[0] = 0;
  if (!folder || !folder[0] || !mime_part_name_ok(name)) {
    errno = EINVAL;
    return nullptr;
  }
  int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return nullptr;
  char tried[MIME_NAME_MAX + 8];
  lib_ncpy(tried, name, MIME_NAME_MAX);
  int fd = -1;
  // O_EXCL makes an existing file or link fail with EEXIST instead of being overwritten. "a.txt"
  // is followed by "1-a.txt" up to "99-a.txt"; any other error ends the loop at once.
  for (int n = 0; n < 100; n++) {
    if (n) snprintf(tried, sizeof tried, "%d-%s", n, name);
    fd = openat(dir, tried, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  // close may change errno, so the reason for a failed open is kept across it.
  int err = errno;
  close(dir);
  if (fd < 0) {
    errno = err;
    return nullptr;
  }
  FILE *f = fdopen(fd, "wb");
  if (!f) {
    err = errno;
    close(fd);
    errno = err;
    return nullptr;
  }
  dfopen_raw(fd, DFOPEN_RAW_OPEN, __FILE__, __LINE__);
  // Reports the name really used, which may carry a number prefix.
  if (path && size > 0) lib_snprintf(path, size, "%s/%s", folder, tried);
  return f;
}

int mime_part_close(FILE **f) {
  if (!f || !*f) return EOF;
  // The descriptor is reported before fclose, while fileno is still valid and before another
  // thread can be given the same number.
  dfopen_raw(fileno(*f), DFOPEN_RAW_CLOSE, __FILE__, __LINE__);
  // The result matters: buffered data may be written only now, so a full disk can show up here
  // first.
  int rc = fclose(*f);
  *f = nullptr;
  return rc;
}
