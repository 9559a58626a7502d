// Page template engine.
#include "runtime/tpl.h"

#include <stdarg.h>
#include <string.h>

#include <string>

#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_pair.h"
#include "runtime/lib_text.h"

namespace {

// The name is a heap copy made at registration, and the text of a block whose end tag starts with
// it goes to fn.
struct tpl_callback {
  char *name;
  tpl_block_fn fn;
};

pair *g_vars = nullptr;
char g_dir[TPL_DIR_MAX + 1] = "";
// Null stands for stdout; out_stream decides at each write.
FILE *g_out = nullptr;
// Kept between tpl_piece calls, so one condition can span many template lines.
int g_skipping = 0;
// Conditions opened inside the skipped part and still open; their else and endif must not end the
// skipping.
int g_depth = 0;
char *g_block = nullptr;  // TPL_BLOCK_SIZE bytes while a block is open
int g_block_len = 0;
tpl_callback g_callbacks[TPL_CALLBACKS];
int g_callback_count = 0;

FILE *out_stream() { return g_out ? g_out : stdout; }

bool starts(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

void close_block() {
  lib_free_null(&g_block);
  g_block_len = 0;
}

// Heap buffers: a callback may render another template while a line is being cut.
struct heap_buf {
  explicit heap_buf(int size) : p((char *)DMALLOC(size)) { p[0] = 0; }
  ~heap_buf() { DFREE(p); }
  heap_buf(const heap_buf &) = delete;
  heap_buf &operator=(const heap_buf &) = delete;
  char *p;
};

bool piece_end(char c) { return c == ' ' || c == '<' || c == '>'; }

}  // namespace

int tpl_set(const char *name, const char *text) {
  if (!name) return 0;
  pair_add(&g_vars, name, text ? text : "", __FILE__, __LINE__, 1, 0);
  return 1;
}

const char *tpl_get(const char *name) { return name ? pair_get(g_vars, name) : ""; }

// Flag 0 stores an empty text, which ifdef treats the same as a name that is not set.
int tpl_checked(const char *name, int flag) { return tpl_set(name, flag ? "checked" : ""); }

int tpl_free_all(void) {
  pair_free(&g_vars);
  return 1;
}

// After each write w + room equals size and room is at least 1, which keeps a byte for the
// terminator: size 10 yields at most 9 characters.
int tpl_expand(const char *src, char *dst, int size) {
  if (!dst || size < 1) return 1;
  int room = size;
  int w = 0;
  const char *p = src ? src : "";
  while (*p) {
    if (p[0] == '|' && p[1] == '|') {
      const char *close = strstr(p + 2, "||");
      if (!close) {
        // With no closing pair, "||x" comes out as "|x": the second '|' is then copied as plain
        // text.
        p++;  // the first '|' is dropped
        continue;
      }
      std::string name(p + 2, (size_t)(close - p - 2));
      const char *value = tpl_get(name.c_str());
      int n = (int)strlen(value);
      room -= n;
      // A value that does not fit is left out whole and ends the expansion, so the text after it
      // is dropped too.
      if (room <= 0) break;
      memcpy(dst + w, value, (size_t)n);
      w += n;
      p = close + 2;
      continue;
    }
    if (--room < 1) break;
    dst[w++] = *p++;
  }
  dst[w] = 0;
  return 1;
}

int tpl_set_dir(const char *folder) {
  lib_ncpy(g_dir, folder ? folder : "", TPL_DIR_MAX);
  return 1;
}

char *tpl_path(char *buf, const char *name) {
  lib_snprintf(buf, TPL_PATH_SIZE, "%s/%s", g_dir, name ? name : "");
  return buf;
}

int tpl_show(const char *name) {
  // A condition left open by an earlier page must not hide the start of this one.
  g_skipping = 0;
  g_depth = 0;
  FILE *out = out_stream();
  char path[TPL_PATH_SIZE];
  tpl_path(path, name);
  FILE *f = DFOPEN(path, "r");
  if (!f) {
    fprintf(out, "HTTP/1.0 550 Sorry, no such template (%s)\r\n\r\nNo such template (%s)\r\n", path, path);
    return 1;
  }
  char line[1000];
  while (dfgets(line, 999, f, __FILE__, __LINE__)) tpl_line(line);
  DFCLOSE(f);
  return 1;
}

int tpl_error(const char *fmt, ...) {
  char msg[1000];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt ? fmt : "", ap);
  va_end(ap);
  tpl_set("error", msg);
  emsg("%s", msg);
  tpl_show("error.htm");
  return 1;
}

// Cuts at '|' and then at the next space, '<' or '>': "<b>||title||</b>" becomes "<b>",
// "||title||" and "</b>". Text glued to a tag stays in the tag's piece. The result is that of the
// last piece.
int tpl_line(const char *text) {
  if (!text) return 1;
  heap_buf work(TPL_WORK_SIZE);
  const int cap = TPL_WORK_SIZE - 1;
  int result = 1;
  const char *p = text;
  while (*p) {
    int n = 0;
    while (*p && *p != '|' && n < cap) work.p[n++] = *p++;
    if (n) {
      work.p[n] = 0;
      result = tpl_piece(work.p);
    }
    if (*p != '|') continue;
    n = 0;
    work.p[n++] = *p++;
    while (*p && !piece_end(*p) && n < cap) work.p[n++] = *p++;
    work.p[n] = 0;
    result = tpl_piece(work.p);
  }
  return result;
}

int tpl_piece(const char *text) {
  if (!text) return 1;
  if (g_skipping) {
    if (starts(text, "||ifdef||")) {
      // For a skipped "ifdef A, ifdef B, endif, endif" the depth goes 0, 1, 0, and only the second
      // endif resumes output.
      g_depth++;
    } else if (starts(text, "||else||")) {
      if (g_depth == 0) g_skipping = 0;
    } else if (starts(text, "||endif||")) {
      if (g_depth == 0)
        g_skipping = 0;
      else
        g_depth--;
    }
    return 1;
  }
  if (starts(text, "||ifdef||")) {
    char name[TPL_NAME_MAX + 1];
    lib_ncpy(name, text + 9, TPL_NAME_MAX);
    char *end = strstr(name, "||");
    if (end) *end = 0;
    if (!tpl_get(name)[0]) {
      g_skipping = 1;
      g_depth = 0;
    }
    return 1;
  }
  if (starts(text, "||endif||")) return 1;
  if (starts(text, "||else||")) {
    // Reached only after the ifdef part was shown, so the else part is skipped up to its endif.
    g_skipping = 1;
    g_depth = 0;
    return 1;
  }
  if (starts(text, "||begin_")) {
    // Blocks do not nest: a second begin discards what the first gathered. The name is read from
    // the end tag alone.
    close_block();
    g_block = (char *)DMALLOC(TPL_BLOCK_SIZE);
    g_block[0] = 0;
    return 1;
  }
  if (starts(text, "||end_")) {
    if (!g_block) return 1;
    char *block = g_block;
    // Detached before the callback runs, because a template rendered there may open a block of its
    // own and would otherwise free this one.
    g_block = nullptr;
    g_block_len = 0;
    tpl_run_callback(text + 6, block);
    DFREE(block);
    return 1;
  }
  if (g_block) {
    int n = (int)strlen(text);
    // A piece that would overflow is dropped whole with result 0, and the text gathered so far
    // stays intact. Block text is stored unexpanded, so its tags reach the callback as written.
    if (g_block_len + n > TPL_BLOCK_SIZE - 10) return 0;
    memcpy(g_block + g_block_len, text, (size_t)n + 1);
    g_block_len += n;
    return 1;
  }
  heap_buf out(TPL_WORK_SIZE);
  tpl_expand(text, out.p, TPL_WORK_SIZE - 1);
  fprintf(out_stream(), "%s", out.p);
  return 1;
}

int tpl_add_callback(const char *name, tpl_block_fn fn) {
  if (!name || !fn || g_callback_count >= TPL_CALLBACKS) return 0;
  g_callbacks[g_callback_count].name = DSTRDUP(name);
  g_callbacks[g_callback_count].fn = fn;
  g_callback_count++;
  return 1;
}

// Compares only the length of the registered name, since "||end_rows||" arrives here as "rows||".
// The earliest registered match wins, so "row" added before "rows" takes both.
int tpl_run_callback(const char *block, const char *text) {
  if (!block) block = "";
  for (int i = 0; i < g_callback_count; i++) {
    const tpl_callback &c = g_callbacks[i];
    if (strncmp(block, c.name, strlen(c.name)) != 0) continue;
    imsg("Running callback function (%s)\n", c.name);
    c.fn(text ? text : "");
    return 1;
  }
  fprintf(out_stream(), "Unknown callback function used, panic (%s)\n", block);
  return 1;
}

// The stream stays the caller's to close, and must remain open until the output is reset or
// replaced.
int tpl_set_output(FILE *f) {
  g_out = f;
  return 1;
}

int tpl_reset_output(void) {
  g_out = nullptr;
  return 1;
}
