// Text escapers, dot-line stripping, the stack probe, call-site statistics, existence tests and
// directory scans.
#include "runtime/lib_escape.h"

#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <atomic>
#include <vector>

#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_file.h"
#include "runtime/lib_text.h"

// ---------------------------------------------------------------- escapers

namespace {

// Appends to a bounded output; the caller sizes it for the worst case of its input cap.
struct sink {
  char *out;
  int n;
  void put(char c) { out[n++] = c; }
  void put(const char *s) {
    while (*s) out[n++] = *s++;
  }
  // sprintf also writes a NUL behind the ';', which the next put or done overwrites; n counts only
  // the visible characters, 6 for "&#233;".
  void entity(unsigned value) { n += sprintf(out + n, "&#%u;", value); }
  char *done() {
    out[n] = 0;
    return out;
  }
};

// The entities the HTML escapers write; NULL for a character that stands for itself.
const char *html_entity(unsigned c) {
  // '+' needs a reference because lib_html_unescape reads a bare '+' as a space; "&#43;" comes
  // back as '+'.
  switch (c) {
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '&': return "&amp;";
    case '+': return "&#43;";
    case '"': return "&#34;";
    case '\'': return "&#39;";
    default: return nullptr;
  }
}

enum html_mode { HTML_FULL, HTML_N };

// The two modes differ only for bytes above '~': HTML_FULL writes them as numeric references,
// HTML_N copies them unchanged.
char *html_escape(char *out, const char *text, int size, html_mode mode) {
  // Here the result is a constant empty string and not out, so callers must not write through the
  // returned pointer.
  if (!out || size < 1) return const_cast<char *>("");
  sink o{out, 0};
  if (!text) return o.done();
  // A step starts only with 20 bytes left. The longest reference an unsigned can give is 13
  // characters, so it and the final NUL fit, and text is cut between references and not inside
  // one. A size below 20 gives an empty string.
  for (const unsigned char *s = (const unsigned char *)text; *s && o.n <= size - 20; s++) {
    unsigned code = 0;
    int len = 0;
    if (const char *e = html_entity(*s)) {
      o.put(e);
    } else if (mode == HTML_FULL && *s > '~') {
      // A UTF-8 character is one reference; a byte that starts none is most likely Latin-1.
      len = lib_utf8_char(s, &code);
      o.entity(len ? code : *s);
      // The loop's own s++ takes the last byte: for a len of 2, s moves by 1 here and by 1 there.
      if (len) s += len - 1;
    } else {
      o.put((char)*s);
    }
  }
  return o.done();
}

// Escapes at most LIB_ESCAPE_CAP characters of text, each through one(sink, c): inputs longer than
// the cap are cut there, so the output is always the escaped text.
template <typename F>
char *escape_capped(char *out, const char *text, F one) {
  sink o{out, 0};
  // The length is fixed before the loop, so the cap counts characters read, not written. A null
  // text has length 0 and gives an empty string.
  int len = text ? (int)strnlen(text, LIB_ESCAPE_CAP) : 0;
  for (int i = 0; i < len; i++) one(o, (unsigned char)text[i]);
  return o.done();
}

}  // namespace

char *lib_html_escape(char *out, const char *text, int size) { return html_escape(out, text, size, HTML_FULL); }

std::string lib_html_string(std::string_view text) {
  // The escaper stops at a NUL, which a string_view need not have; the copy supplies one.
  std::string in(text);
  // The escaper stops 20 bytes short of its room: that and the longest reference per byte.
  std::vector<char> out(in.size() * 6 + 32);
  // The returned pointer is turned into a std::string before out is destroyed, so the result does
  // not depend on the vector.
  return lib_html_escape(out.data(), in.c_str(), (int)out.size());
}

char *lib_html_escape_n(char *out, const char *text, int size) { return html_escape(out, text, size, HTML_N); }

char *lib_html_escape_short(char *out, const char *text) {
  // Double quotes are dropped and single quotes are copied as they are; the other characters of
  // html_entity become references.
  return escape_capped(out, text, [](sink &o, unsigned c) {
    if (c == '"') return;
    const char *e = c == '\'' ? nullptr : html_entity(c);
    if (e)
      o.put(e);
    else
      o.put((char)c);
  });
}

char *lib_html_escape_form(char *out, const char *text) {
  // A space becomes '+' while a real '+' becomes "&#43;", which keeps the two apart: "a b+c" gives
  // "a+b&#43;c", and lib_html_unescape turns that back into "a b+c".
  return escape_capped(out, text, [](sink &o, unsigned c) {
    const char *e = c == '\'' ? nullptr : html_entity(c);
    if (c == ' ')
      o.put('+');
    else if (e)
      o.put(e);
    else
      o.put((char)c);
  });
}

char *lib_url_escape(char *out, const char *text) {
  // Codes are two lower-case hex digits: "a b&c" becomes "a%20b%26c". A '%' is copied unchanged,
  // so "%20" in the input stays "%20".
  return escape_capped(out, text, [](sink &o, unsigned c) {
    if (c == '<')
      o.put("&lt;");
    else if (c < 32 || c > 127 || strchr("#\\>\"+ &", (int)c))
      o.n += sprintf(o.out + o.n, "%%%02x", c);
    else
      o.put((char)c);
  });
}

char *lib_str_escape_brackets(const char *text, char *out) {
  return escape_capped(out, text, [](sink &o, unsigned c) {
    if (c == '[' || c == ']') o.put('\\');
    o.put((char)c);
  });
}

char *lib_str_escape_quotes(const char *text, char *out) {
  sink o{out, 0};
  if (text) {
    for (int i = 0; text[i] && i < 1000; i++) {
      if (text[i] == '"') o.put('\\');
      o.put(text[i]);
    }
  }
  return o.done();
}

// limit counts the characters written without the NUL. The callers pass size - 2, so a size of 10
// holds at most 8 characters, and a size of 1 gives a limit of -1 and an empty string.
static char *map_chars(char *out, const char *text, int limit, char from, char to) {
  sink o{out, 0};
  if (text) {
    for (; *text && o.n < limit; text++) o.put(*text == from ? to : *text);
  }
  return o.done();
}

char *lib_str_space_to_plus(char *out, const char *text, int size) {
  if (!out || size < 1) return const_cast<char *>("");
  return map_chars(out, text, size - 2, ' ', '+');
}

char *lib_str_plus_to_space(char *out, const char *text, int size) {
  if (!out || size < 1) return const_cast<char *>("");
  return map_chars(out, text, size - 2, '+', ' ');
}

char *lib_str_ws_to_plus(const char *text, char *out) {
  sink o{out, 0};
  if (text) {
    // The cast matters: isspace is undefined for a negative char other than EOF, which bytes above
    // 127 are where char is signed.
    for (; *text && o.n < LIB_TEXT_OUT - 1; text++) o.put(isspace((unsigned char)*text) ? '+' : *text);
  }
  return o.done();
}

char *lib_str_angle_to_brace(const char *text, char *out) {
  sink o{out, 0};
  if (text) {
    for (; *text && o.n < LIB_TEXT_OUT - 1; text++) o.put(*text == '<' ? '{' : *text == '>' ? '}' : *text);
  }
  return o.done();
}

// Reads what the HTML escapers write: numeric references are decimal ("&#43;"). The output never
// runs ahead of the input, so out may be text itself.
char *lib_html_unescape(char *out, const char *text) {
  sink o{out, 0};
  if (!text) return o.done();
  const char *s = text;
  while (*s && o.n < LIB_UNESCAPE_OUT - 1) {
    if (*s == '+') {
      o.put(' ');
      s++;
    } else if (strncmp(s, "&lt;", 4) == 0) {
      o.put('<');
      s += 4;
    } else if (strncmp(s, "&gt;", 4) == 0) {
      o.put('>');
      s += 4;
    } else if (strncmp(s, "&amp;", 5) == 0) {
      o.put('&');
      s += 5;
    } else if (s[0] == '&' && s[1] == '#' && isdigit((unsigned char)s[2])) {
      const char *d = s + 2;
      // The mask is applied at each digit, so a long run of digits cannot overflow value.
      unsigned value = 0;
      while (isdigit((unsigned char)*d)) value = (value * 10 + (unsigned)(*d++ - '0')) & 0xffffu;
      // A reference may end at ';' or at the end of the text: a final "&#43" gives '+', but
      // "&#43x" is copied as it stands.
      if (*d != ';' && *d) {
        o.put(*s++);  // not a reference: the '&' stands for itself
        continue;
      }
      // Only the low byte is written: 233 gives the single byte 0xE9.
      o.put((char)(value & 0xff));
      // At the end of the text s stays on the NUL, so the loop condition sees it; stepping over it
      // would read past the text.
      s = *d ? d + 1 : d;
    } else {
      o.put(*s++);
    }
  }
  return o.done();
}

// ---------------------------------------------------------------- other text helpers

char *lib_str_ucfirst(const char *text, char *out) {
  lib_ncpy(out, text ? text : "", LIB_TEXT_OUT - 1);
  out[0] = (char)toupper((unsigned char)out[0]);
  return out;
}

char *lib_str_title_case(const char *text, char *out) {
  lib_ncpy(out, text ? text : "", LIB_TEXT_OUT - 1);
  // start is true at the first character and after white space. '_' is replaced before that test,
  // so it separates words too: "new_mail box" becomes "New Mail Box". Letters inside a word keep
  // their case.
  bool start = true;
  for (char *s = out; *s; s++) {
    if (*s == '_') *s = ' ';
    if (start) *s = (char)toupper((unsigned char)*s);
    start = isspace((unsigned char)*s) != 0;
  }
  return out;
}

// Copies path line by line into a "_new" file beside it, then puts that in place of the original.
// It returns 0 when a file cannot be opened or a write, the finish or the commit fails.
int lib_file_strip_dot_lines(const char *path) {
  char fresh[1100];
  snprintf(fresh, sizeof fresh, "%.1000s_new", path);
  FILE *in = DFOPEN(path, "r");
  if (!in) return 0;
  FILE *out = DFOPEN(fresh, "w");
  if (!out) {
    DFCLOSE(in);
    return 0;
  }
  std::vector<char> line(31999);
  bool ok = true;
  // A line longer than the buffer comes in pieces: only a piece that starts a line loses a dot.
  bool line_start = true;
  while (dfgets(line.data(), (int)line.size(), in, __FILE__, __LINE__)) {
    size_t got = strlen(line.data());
    // Just one dot goes, so "..a" becomes ".a" and a line holding only "." becomes an empty line.
    const char *s = line_start && line[0] == '.' ? line.data() + 1 : line.data();
    size_t n = got - (size_t)(s - line.data());
    // n is 0 when the last line is a lone "." without a newline; there is nothing to write then,
    // and that is no failure.
    if (n && dfwrite(s, 1, n, out, __FILE__, __LINE__) != n) ok = false;
    line_start = got > 0 && line[got - 1] == '\n';
  }
  DFCLOSE(in);
  if (!lib_file_finish_tmp(out, __FILE__, __LINE__)) ok = false;
  // The old file is replaced in one step; on a failed write it stays.
  if (!ok || !lib_file_commit_tmp(fresh, path, __FILE__, __LINE__)) {
    unlink(fresh);
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------- stack probe

namespace {
// Kept per thread because each thread has its own stack; 0 means that lib_stack_mark has not run
// in this thread. The maximum below is shared by all threads.
thread_local uintptr_t t_stack_base = 0;
std::atomic<int> g_stack_max{0};
}  // namespace

// Must run in the same thread before lib_stack_check, and near the thread's outermost function,
// since depth is measured from this call's frame.
int lib_stack_mark(void) {
  t_stack_base = (uintptr_t)__builtin_frame_address(0);
  return 1;
}

int lib_stack_check(const char *label) {
  (void)label;
  if (!t_stack_base) return 0;
  uintptr_t here = (uintptr_t)__builtin_frame_address(0);
  // Depth is in units of 4 bytes and positive for a stack that grows downwards: a base of 0x7000
  // and a frame at 0x6000 give 4096 / 4 = 1024.
  int depth = (int)(((intptr_t)t_stack_base - (intptr_t)here) / 4);
  int max = g_stack_max.load(std::memory_order_relaxed);
  // A failed exchange reloads max, so the loop ends once this depth is stored or another thread
  // has stored one at least as large. A negative depth is returned but not stored.
  while (depth >= 0 && depth > max && !g_stack_max.compare_exchange_weak(max, depth, std::memory_order_relaxed)) {
  }
  return depth;
}

int lib_stack_max(void) { return g_stack_max.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------- call-site statistics

namespace {

const int k_site_slots = 6000;
// Must not exceed k_site_slots, because the remainder is used directly as an index into g_sites.
const int k_site_mod = 5005;
const int k_dir_slots = 30000;

// There is no lock: the fields are stored one by one, so a report may pair values from different
// calls. The file pointer is kept without a copy, so it must stay valid for the life of the
// program, as __FILE__ does.
struct site_slot {
  std::atomic<const char *> file{nullptr};
  std::atomic<int> line{0};
  std::atomic<int> count{0};
};

struct dir_slot {
  std::atomic<const char *> file{nullptr};
  std::atomic<long long> ms{0};
  std::atomic<int> count{0};
};

site_slot g_sites[k_site_slots];
dir_slot g_dir_times[k_dir_slots];

// The slot is chosen by line alone. Scans from the same line number in two files add up in one
// slot, which shows the file that was stored last.
void dir_time(const char *file, int line, long long start) {
  if (line < 0 || line >= k_dir_slots) return;
  long long ms = lib_ms_clock() - start;
  dir_slot &s = g_dir_times[line];
  s.file.store(file, std::memory_order_relaxed);
  // A clock that went backwards adds 0 instead of reducing the total.
  s.ms.fetch_add(ms > 0 ? ms : 0, std::memory_order_relaxed);
  s.count.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

int lib_site_count(const char *file, int line) {
  // Lines that are 5005 apart share a slot: 5010 and 5 both use slot 5, and the report shows the
  // file and line stored last with the joint count.
  int slot = line % k_site_mod;
  if (slot <= 0) return 1;
  site_slot &s = g_sites[slot];
  s.file.store(file, std::memory_order_relaxed);
  s.line.store(line, std::memory_order_relaxed);
  s.count.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

// Overwrites the report in the current directory. The result is 1 even when the file cannot be
// opened, unlike lib_dir_stats_report, which returns 0 then.
int lib_site_report(void) {
  FILE *f = DFOPEN("wild.report", "w");
  if (!f) return 1;
  for (int i = 0; i < k_site_slots; i++) {
    int count = g_sites[i].count.load(std::memory_order_relaxed);
    if (count <= 0) continue;
    const char *file = g_sites[i].file.load(std::memory_order_relaxed);
    // With relaxed order a count can be seen before its file pointer is; "?" covers that case.
    fprintf(f, "%d %s:%d\n", count, file ? file : "?", g_sites[i].line.load(std::memory_order_relaxed));
  }
  DFCLOSE(f);
  return 1;
}

int lib_dir_stats_report(void) {
  FILE *f = DFOPEN("wild.stats", "w");
  if (!f) return 0;
  for (int i = 0; i < k_dir_slots; i++) {
    int count = g_dir_times[i].count.load(std::memory_order_relaxed);
    if (count <= 0) continue;
    const char *file = g_dir_times[i].file.load(std::memory_order_relaxed);
    // The columns are total milliseconds, number of scans and the call site; the index i is itself
    // the line number.
    fprintf(f, "%8lld %8d %s:%d\n", g_dir_times[i].ms.load(std::memory_order_relaxed), count, file ? file : "?", i);
  }
  DFCLOSE(f);
  return 1;
}

// ---------------------------------------------------------------- existence tests

int lib_file_exists(const char *path) {
  struct stat st;
  return path && dfstat(path, &st, __FILE__, __LINE__) == 0 ? 1 : 0;
}

int lib_file_touch(const char *path) {
  // Mode "w" empties an existing file, so its contents are replaced by a single 'x'.
  FILE *f = DFOPEN(path, "w");
  if (f) {
    fputc('x', f);
    DFCLOSE(f);
  }
  // The result tells whether the path exists, not whether the write worked: an existing file that
  // cannot be opened still gives 1.
  return lib_file_exists(path);
}

int lib_is_dir(const char *path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

// Each output pointer may be null, and on a 0 result none of them is written. file and line name
// the caller, for the statistics.
int lib_file_stat3(const char *path, long long *size, time_t *ctime, int *is_dir, const char *file, int line) {
  lib_site_count(file, line);
  struct stat st;
  if (!path || dfstat(path, &st, file, line) != 0) return 0;
  if (size) *size = (long long)st.st_size;
  if (ctime) *ctime = st.st_ctime;
  if (is_dir) *is_dir = S_ISDIR(st.st_mode) ? 1 : 0;
  return 1;
}

int lib_dir_entry_is_dot(const dir_entry *e) {
  return e && (strcmp(e->name, "") == 0 || strcmp(e->name, ".") == 0 || strcmp(e->name, "..") == 0);
}

// ---------------------------------------------------------------- directory scans

struct lib_dir {
  df_find *find;
  int reserved;
};

namespace {

void fill_entry(dir_entry *e, const df_find_data &d) {
  memset(e, 0, sizeof *e);
  e->is_dir = d.is_dir;
  // A hidden file is neither: both is_dir and is_file are 0 for it.
  e->is_file = d.is_dir || d.hidden ? 0 : 1;
  lib_ncpy(e->name, d.name, (int)sizeof e->name - 1);
  e->created = (time_t)d.create_time;
  e->accessed = (time_t)d.access_time;
  e->modified = (time_t)d.write_time;
  e->size = d.size;
}

}  // namespace

// On success the first entry is already in e, so callers loop with do ... while (lib_dir_next) and
// then call lib_dir_close. On failure *scan is null, e is zeroed and there is nothing to close.
int lib_dir_open(lib_dir **scan, const char *path, dir_entry *e, const char *file, int line) {
  long long start = lib_ms_clock();
  char pattern[260];
  lib_ncpy(pattern, path ? path : "", 200);
  size_t n = strlen(pattern);
  if (n && lib_is_dir(pattern)) {
    if (pattern[n - 1] != '/' && pattern[n - 1] != '\\') strcat(pattern, "/");
    strcat(pattern, "*");
  }
  memset(e, 0, sizeof *e);
  df_find_data d;
  df_find *find = dffindfirst(pattern, &d, file, line);
  if (!find) {
    *scan = nullptr;
    dir_time(file, line, start);
    return 0;
  }
  lib_dir *s = (lib_dir *)dmalloc_calloc(1, (int)sizeof(lib_dir), file, line);
  s->find = find;
  *scan = s;
  fill_entry(e, d);
  dir_time(file, line, start);
  return 1;
}

int lib_dir_next(lib_dir *scan, dir_entry *e, const char *file, int line) {
  lib_site_count(file, line);
  if (!scan || !scan->find) return 0;
  df_find_data d;
  // At the end e keeps the previous entry, and the scan stays open until lib_dir_close.
  if (!dffindnext(scan->find, &d, file, line)) return 0;
  fill_entry(e, d);
  return 1;
}

int lib_dir_close(lib_dir **scan) {
  if (!scan || !*scan) return 1;
  if ((*scan)->find) dffindclose((*scan)->find);
  DFREE(*scan);
  *scan = nullptr;
  return 1;
}

int lib_path_split_folder(const char *path, char *folder, char *name) {
  char copy[1000];
  lib_ncpy(copy, path ? path : "", 999);
  size_t n = strlen(copy);
  // The length test keeps a lone "/" from being stripped to nothing.
  if (n > 1) {
    if (copy[n - 1] == '/') copy[--n] = 0;
    if (n > 0 && copy[n - 1] == '\\') copy[--n] = 0;
  }
  char *sep = nullptr;
  for (char *s = copy; *s; s++)
    if (*s == '/' || *s == '\\') sep = s;
  // Without a separator the whole text is the name, even when it is an existing folder;
  // lib_wild_open_flat deals with that case itself.
  if (!sep) {
    folder[0] = 0;
    lib_ncpy(name, copy, 999);
  } else if (lib_is_dir2(copy)) {
    lib_ncpy(folder, copy, 999);
    lib_ncpy(name, "*", 999);
  } else {
    lib_ncpy(name, sep + 1, 999);
    *sep = 0;
    lib_ncpy(folder, copy, 999);
  }
  return 1;
}

int lib_path_join_slash(char *out, const char *folder, const char *name) {
  if (!folder || !folder[0]) {
    snprintf(out, 1001, "%.1000s", name ? name : "");
    return 1;
  }
  snprintf(out, 1002, "%.500s/%.500s", folder, name ? name : "");
  // Joining the root folder "/" with "etc" first gives "//etc"; this builds it again without the
  // extra slash, as "/etc".
  if (out[0] == '/' && out[1] == '/') snprintf(out, 1002, "%.500s%.500s", folder, name ? name : "");
  return 1;
}

int lib_wild_delete_guard(const char *pattern) {
  char fixed[1000];
  lib_ncpy(fixed, pattern ? pattern : "", 999);
  char *cut = strstr(fixed, "/*");
  if (cut) *cut = 0;
  cut = strstr(fixed, "\\*");
  if (cut) *cut = 0;
  if (strlen(fixed) < 4) {
    lib_log_error("do_wild_delete with dangerous input (%s)\n", pattern ? pattern : "");
    LIB_ABORT();
  }
  return 1;
}

// ---------------------------------------------------------------- the wildcard walker

namespace {

// Bounds the recursion of list and walk, which links pointing back up a tree could otherwise
// prolong.
const int k_wild_depth = 40;
const int k_wild_parts = 98;

// Gathers nodes while folders are scanned. The vector holds plain pointers and frees no node, so
// finish must run to hand them to h, from where lib_wild_close releases them.
struct wild_builder {
  lib_wild_walk *h;
  std::vector<lib_wild_node *> nodes;

  void add(const char *folder, const dir_entry &found, int mark) {
    lib_wild_node *node = (lib_wild_node *)DCALLOC(1, sizeof(lib_wild_node));
    node->e = found;
    node->e.mark = mark;
    char joined[1002];
    lib_path_join_slash(joined, folder, found.name);
    // The bare name is replaced by the joined path, so "b" found in folder "a" is listed as "a/b".
    lib_ncpy(node->e.name, joined, (int)sizeof node->e.name - 1);
    nodes.push_back(node);
  }

  // Lists folder/pattern; sub-folders are listed with mark 1, further down only when deeper is set.
  void list(const char *folder, const char *pattern, int mark, int depth, bool deeper) {
    char search[1002];
    lib_path_join_slash(search, folder, pattern);
    lib_dir *scan = nullptr;
    dir_entry e;
    std::vector<std::string> subs;
    if (!lib_dir_open(&scan, search, &e, __FILE__, __LINE__)) return;
    do {
      add(folder, e, mark);
      // Dot entries are listed but not entered, otherwise "." would lead back into the same
      // folder. Only folders whose own name matched pattern get here; below them everything is
      // listed.
      if (e.is_dir && !lib_dir_entry_is_dot(&e)) subs.push_back(e.name);
    } while (lib_dir_next(scan, &e, __FILE__, __LINE__));
    // Closed before the recursion, so a deep tree does not keep one scan open per level.
    lib_dir_close(&scan);
    if (depth + 1 >= k_wild_depth) return;
    for (const std::string &sub : subs) {
      char next[1002];
      lib_path_join_slash(next, folder, sub.c_str());
      if (deeper)
        list(next, "*", 1, depth + 1, true);
      else
        list_flat(next, 1);
    }
  }

  void list_flat(const char *folder, int mark) {
    char search[1002];
    lib_path_join_slash(search, folder, "*");
    lib_dir *scan = nullptr;
    dir_entry e;
    if (!lib_dir_open(&scan, search, &e, __FILE__, __LINE__)) return;
    do add(folder, e, mark);
    while (lib_dir_next(scan, &e, __FILE__, __LINE__));
    lib_dir_close(&scan);
  }

  void walk(const char *folder, char **parts, int count, int i, int depth) {
    if (i >= count || depth >= k_wild_depth) return;
    const char *part = parts[i];
    bool last = i == count - 1;
    bool wild = strchr(part, '*') != nullptr;
    char here[1002];
    // A plain part before the last is only appended to the path; whether it exists shows when a
    // later part is scanned.
    if (!wild && !last) {
      lib_path_join_slash(here, folder, part);
      walk(here, parts, count, i + 1, depth + 1);
      return;
    }
    // The callback is asked about the folder in which a wildcard is about to be matched, and a 0
    // prunes everything below it.
    if (wild && h->folder_fn && !h->folder_fn(h->arg, folder)) return;
    int mark = 0;
    char scan_folder[1002];
    lib_ncpy(scan_folder, folder, 1000);
    // Only a last part can be plain here. If it names a folder, its contents are listed; if not,
    // the parent is scanned for that one name, so a plain file gives a single entry.
    if (!wild) {
      lib_path_join_slash(here, folder, part);
      if (lib_is_dir(here)) {
        lib_ncpy(scan_folder, here, 1000);
        part = "*";
        if (!h->all_levels && last) mark = 1;
      }
    }
    // With all_levels the listing starts at the first wildcard part and goes down from there;
    // parts after it are not used.
    if (last || h->all_levels) {
      list(scan_folder, part, mark, depth, h->all_levels != 0);
      return;
    }
    // An earlier level with a wildcard: walk on in the matching sub-folders only.
    char search[1002];
    lib_path_join_slash(search, scan_folder, part);
    lib_dir *scan = nullptr;
    dir_entry e;
    std::vector<std::string> subs;
    if (!lib_dir_open(&scan, search, &e, __FILE__, __LINE__)) return;
    do {
      if (e.is_dir && !lib_dir_entry_is_dot(&e)) subs.push_back(e.name);
    } while (lib_dir_next(scan, &e, __FILE__, __LINE__));
    lib_dir_close(&scan);
    for (const std::string &sub : subs) {
      lib_path_join_slash(here, scan_folder, sub.c_str());
      walk(here, parts, count, i + 1, depth + 1);
    }
  }

  // Sorts by path and links the list into the handle; false when it is empty.
  bool finish(dir_entry *e) {
    std::sort(nodes.begin(), nodes.end(),
              [](const lib_wild_node *a, const lib_wild_node *b) { return strcmp(a->e.name, b->e.name) < 0; });
    // The last node's next stays null from DCALLOC and ends the list. Writing i + 1 on the left
    // avoids the wrap of size() - 1 for an empty vector.
    for (size_t i = 0; i + 1 < nodes.size(); i++) nodes[i]->next = nodes[i + 1];
    h->head = h->cursor = nodes.empty() ? nullptr : nodes[0];
    if (!h->head) return false;
    *e = h->head->e;
    return true;
  }
};

lib_wild_walk *new_walk(lib_wild_walk **h, int all_levels, lib_wild_folder_fn fn, void *arg) {
  // *h must be null on entry; a handle still in use would be lost when it is overwritten.
  if (!h || *h) LIB_ABORT();
  lib_wild_walk *w = (lib_wild_walk *)DCALLOC(1, sizeof(lib_wild_walk));
  w->all_levels = all_levels;
  w->folder_fn = fn;
  w->arg = arg;
  *h = w;
  return w;
}

// An empty result closes the walk and sets *h to null, so after a 0 the caller has nothing to
// release.
int finish_walk(lib_wild_walk **h, wild_builder &b, dir_entry *e) {
  if (b.finish(e)) return 1;
  lib_wild_close(h);
  return 0;
}

}  // namespace

int lib_wild_open(lib_wild_walk **h, const char *pattern, int all_levels, lib_wild_folder_fn fn, void *arg,
                  dir_entry *e) {
  wild_builder b{new_walk(h, all_levels, fn, arg), {}};
  char copy[1000];
  lib_ncpy(copy, pattern ? pattern : "", 999);
  std::vector<std::string> parts;
  bool rooted = copy[0] == '/';
  for (char *s = copy; parts.size() < (size_t)k_wild_parts;) {
    char *slash = strchr(s, '/');
    if (slash) *slash = 0;
    if (*s) parts.push_back(s);
    if (!slash) break;
    s = slash + 1;
  }
  if (rooted) {
    if (parts.empty())
      parts.push_back("/");
    else
      parts[0] = "/" + parts[0];
  }
  std::vector<char *> vec;
  // The pointers lead into the strings of parts, so parts must not change until walk has returned.
  for (std::string &p : parts) vec.push_back(p.data());
  b.walk("", vec.data(), (int)vec.size(), 0, 0);
  return finish_walk(h, b, e);
}

// Lists one level without a folder callback. Dot entries are left out here, while lib_wild_open
// keeps them, and every node has mark 0.
int lib_wild_open_flat(lib_wild_walk **h, const char *path, void *arg, dir_entry *e) {
  wild_builder b{new_walk(h, 0, nullptr, arg), {}};
  char folder[1000], name[1000];
  lib_path_split_folder(path, folder, name);
  // A bare folder name is a folder too: its entries are named below it.
  if (!folder[0] && lib_is_dir(name)) lib_ncpy(folder, name, 999);
  lib_dir *scan = nullptr;
  dir_entry found;
  if (lib_dir_open(&scan, path, &found, __FILE__, __LINE__)) {
    do {
      if (!lib_dir_entry_is_dot(&found)) b.add(folder, found, 0);
    } while (lib_dir_next(scan, &found, __FILE__, __LINE__));
    lib_dir_close(&scan);
  }
  return finish_walk(h, b, e);
}

int lib_wild_next(lib_wild_walk *h, dir_entry *e) {
  if (!h || !h->cursor) return 0;
  // The open call has already delivered the first entry, so the first call here gives the second.
  // Past the end the cursor stays null until lib_wild_rewind.
  h->cursor = h->cursor->next;
  if (!h->cursor) return 0;
  *e = h->cursor->e;
  return 1;
}

int lib_wild_rewind(lib_wild_walk *h, dir_entry *e) {
  if (!h) return 0;
  h->cursor = h->head;
  if (!h->cursor) return 0;
  *e = h->cursor->e;
  return 1;
}

int lib_wild_close(lib_wild_walk **h) {
  if (!h || !*h) return 1;
  lib_wild_node *n = (*h)->head;
  while (n) {
    // next is read before the node that holds it is freed.
    lib_wild_node *next = n->next;
    DFREE(n);
    n = next;
  }
  DFREE(*h);
  *h = nullptr;
  return 1;
}

// Adds up marked files lying directly in folder, by comparing the whole text before the last
// slash. For "a/b", "a/b/c.txt" counts and "a/b/d/e.txt" does not.
long long lib_wild_dir_kb(const lib_wild_node *list, const char *folder) {
  long long total = 0;
  size_t want = strlen(folder ? folder : "");
  for (const lib_wild_node *n = list; n; n = n->next) {
    if (!n->e.mark || !n->e.is_file) continue;
    const char *slash = strrchr(n->e.name, '/');
    size_t len = slash ? (size_t)(slash - n->e.name) : 0;
    if (len == want && strncmp(n->e.name, folder ? folder : "", want) == 0) total += n->e.size;
  }
  // Dividing once at the end lets small files count: three of 400 bytes give 1200 / 1000 = 1,
  // where dividing each would give 0.
  return total / 1000;
}
