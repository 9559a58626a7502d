// Configuration store: reading the ini file (with include and g_include) and saving it.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <string>
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_file.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"
#include "runtime/rstring.h"
#include "runtime/vini_internal.h"

// Reads the ini file into domain tables and writes those tables back as text. vini_load_list
// fetches lines from a stack of open files and passes them to loader_line, while a vini_loader
// carries the current domain, class and waiting g_include files from line to line. A save renders
// the tables through a vini_print_fn into one string, checks that a load could read it back,
// writes a temporary file, rotates the backups and replaces the ini file. vini_init comes first,
// as it sets the path and creates the store's mutex.
void vini_error_text(int err, char *buf, int size) {
  char tmp[256];
  const char *text = strerror_r(err, tmp, sizeof tmp);
  lib_ncpy(buf, text ? text : "", size - 1);
}

// Sets up path, log hook and mutex without reading any settings. A second call replaces path and
// hook but keeps the existing mutex, so a thread holding it is not left with a stale one. The
// result tells whether the path can be stat'ed, not whether its content is usable.
int vini_init(const char *path, log_hook_fn log) {
  lib_ncpy(g_vini.path, path ? path : "", (int)sizeof g_vini.path - 1);
  g_vini.log = log;
  if (!g_vini.mutex) g_vini.mutex = th_mutex_new("vini_mutex", __FILE__, __LINE__);
  struct stat st;
  return stat(g_vini.path, &st) == 0 ? 1 : 0;
}

const char *vini_path(void) { return g_vini.path; }

// ---- Loading ----

namespace {

struct vini_src {
  FILE *f;
  int is_g_include;
};

struct vini_gi {
  char name[990];
  int read;   // each g_include file is read once, so files naming each other cannot loop
  vini_gi *next;
};

// State of one load, kept across lines. It starts zeroed, so before the first section line there
// is neither domain nor target, and value lines are refused.
struct vini_loader {
  vini_list *l;
  vini_src cur;
  // Files interrupted by an include or g_include, innermost last. The file being read is in cur
  // and not on the stack, so depth 0 means the main ini file.
  vini_src stack[VINI_MAX_DEPTH];
  int depth;
  vini_gi *gi_list;      // newest first
  // Next entry to try; it points into gi_list and owns nothing, so the entries are freed through
  // gi_list alone.
  vini_gi *pending;
  // The raw domain start line that waits while g_include files are read; handle_held tells
  // vini_load_list to feed it in again.
  char held[1000];
  int handle_held;
  // Set from the opening of the first g_include file until the held line is replayed, also while a
  // file included by such a file is read. It becomes the included mark of each value.
  int in_gi;
  // domain is the table that new classes are attached to; target is where value lines go, either
  // the domain itself or its newest class.
  vini_table *domain;
  vini_table *target;
  int in_class;
  int in_global;
  vini_table *last_t;    // the value appended last, to append the next one without a walk
  int last_x;
  vini_val *last_v;
};

vini_table *loader_new_domain(vini_loader *s) {
  vini_table *t = vini_table_alloc();
  vini_list_add(s->l, t);
  return t;
}

// Opens the next pending g_include file on top of the current one; 0 when none could be opened.
int loader_start_gi(vini_loader *s) {
  while (s->pending) {
    vini_gi *g = s->pending;
    s->pending = g->next;
    if (g->read) continue;
    // Marked before the open, so a file that cannot be opened is reported once and not tried
    // again.
    g->read = 1;
    if (s->depth >= VINI_MAX_DEPTH) {
      printf("include failed (%s) (%s)\n", g->name, "too many files stacked");
      continue;
    }
    FILE *f = DFOPEN(g->name, "r");
    if (!f) {
      char err[256];
      vini_error_text(errno, err, (int)sizeof err);
      printf("include failed (%s) (%s)\n", g->name, err);
      continue;
    }
    // The interrupted file is pushed first, so that reading resumes behind the line where it
    // stopped once the new file ends.
    s->stack[s->depth++] = s->cur;
    s->cur.f = f;
    s->cur.is_g_include = 1;
    s->in_gi = 1;
    return 1;
  }
  return 0;
}

// Sorts one line in a fixed order: include directives, comments, global_settings, then settings. A
// setting that starts a domain or class first moves the target, and then falls through to be
// stored in it like an ordinary value.
void loader_line(vini_loader *s, const char *raw) {
  // Tokens are cut and lowercased in this copy; raw must stay intact because a domain start line
  // may have to be held and parsed again.
  char line[1000];
  lib_ncpy(line, raw, 999);
  line[strcspn(line, "\r\n")] = 0;
  char *tok[VINI_MAX_TOKENS + 1];
  int n = vini_tokenize(line, tok, VINI_MAX_TOKENS);
  if (n == 0) return;
  vini_lower(tok[0]);

  // A g_include is merely noted here. Its file is opened when the first domain start line after
  // global_settings arrives, so that its values land in the global section.
  if (strcmp(tok[0], "g_include") == 0 && n == 2 && s->depth < VINI_MAX_DEPTH) {
    for (vini_gi *g = s->gi_list; g; g = g->next) {
      if (strcmp(g->name, tok[1]) == 0) {
        if (!g->read) s->pending = g;
        return;
      }
    }
    vini_gi *g = (vini_gi *)DCALLOC(1, sizeof(vini_gi));
    if (!g) LIB_ABORT();
    lib_ncpy(g->name, tok[1], (int)sizeof g->name - 1);
    g->next = s->gi_list;
    s->gi_list = g;
    // Through next the new entry leads on to the older ones, so the file named last is read first:
    // with a and then b named, pending is b, and b's next is a.
    s->pending = g;
    return;
  }
  if (strcmp(tok[0], "include") == 0 && n == 2 && s->depth < VINI_MAX_DEPTH) {
    // A plain include is opened at once: the next line read comes from the new file, with section
    // and target unchanged.
    FILE *f = DFOPEN(tok[1], "r");
    if (f) {
      s->stack[s->depth++] = s->cur;
      s->cur.f = f;
      s->cur.is_g_include = 0;
      // Values from a plain include carry no mark that would tell them from the main file's own,
      // so this flag makes vini_save refuse.
      g_vini.include_used.store(1);
    } else {
      char err[256];
      vini_error_text(errno, err, (int)sizeof err);
      printf("include failed (%s) (%s)\n", tok[1], err);
    }
    return;
  }
  if (tok[0][0] == '#') return;
  if (strcmp(tok[0], "global_settings") == 0) {
    vini_table *t = loader_new_domain(s);
    s->domain = s->target = t;
    s->in_class = 0;
    s->in_global = 1;
    return;
  }
  // A lone word other than global_settings is dropped without a log line, as a setting needs a
  // value.
  if (n < 2) return;
  int x = vini_index(tok[0]);
  if (x < 0) {
    vini_log("load: Invalid ini setting (%.500s)\n", tok[0]);
    return;
  }
  vini_def *d = &g_vini.defs[x];
  if (d->flags & VINI_DOMAIN_START) {
    if (s->in_global && s->pending && !s->in_gi) {
      // The g_include files are read first, as part of the global section; this line waits.
      lib_ncpy(s->held, raw, (int)sizeof s->held - 1);
      // When none of the files could be opened, nothing is held and the line is handled right
      // away.
      if (loader_start_gi(s)) return;
    }
    // The first domain shares the table of global_settings. With global_settings followed by two
    // domain start lines, the load makes two tables: the first holds the global settings and the
    // first domain, the second holds the second domain.
    if (s->in_global) {
      s->in_global = 0;
    } else {
      vini_table *t = loader_new_domain(s);
      s->domain = s->target = t;
      s->in_class = 0;
    }
  } else if (d->flags & VINI_CLASS_START) {
    // A class is attached to a domain, so a class start before any section is refused instead of
    // being stored nowhere.
    if (!s->domain) {
      vini_log("Invalid setting (%.500s) before \"global_settings\" or \"vdomain\" line\n", tok[0]);
      return;
    }
    s->target = vini_class_new(s->domain);
    s->in_class = 1;
    s->in_global = 0;
  }
  if (!s->target) {
    vini_log("Invalid setting (%.500s) before \"global_settings\" or \"vdomain\" line\n", tok[0]);
    return;
  }
  // A class start passes this check only without VINI_NOT_CLASS, and a domain start passes the
  // next one only with it, since in_class has already been updated for both.
  if (s->in_class && (d->flags & VINI_NOT_CLASS)) {
    vini_log("Not a class setting (%.500s)\n", tok[0]);
    return;
  }
  if (!s->in_class && !(d->flags & VINI_NOT_CLASS)) {
    vini_log("Is a class setting but we are not in a class section (%.500s)\n", tok[0]);
    return;
  }
  vini_table *t = s->target;
  // A table has nlists slots; a higher setting index would reach past the end of lists.
  if (x >= t->nlists) return;
  // The later value is still appended below. Getters that read the head of the list go on seeing
  // the first one.
  if (t->lists[x] && !d->multi) vini_log("Duplicate setting ignored (%.500s)\n", tok[0]);
  vini_val **slot;
  // A run of lines for one setting appends in constant time. The shortcut holds because each
  // append in this function renews the three last_ fields, so last_v is still the tail of that
  // list.
  if (s->last_t == t && s->last_x == x && s->last_v) {
    slot = &s->last_v->next;
  } else {
    slot = &t->lists[x];
    while (*slot) slot = &(*slot)->next;
  }
  vini_val *v = vini_newval(slot);
  v->included = s->in_gi;
  vini_parse_value(d, v, tok, n);
  s->last_t = t;
  s->last_x = x;
  s->last_v = v;
}

}  // namespace

// Takes no store lock and links its tables into l alone, so a reload can run it while readers use
// the current settings. The loop ends when the main file does, after files stacked on it have been
// popped.
int vini_load_list(vini_list *l, char *err, int errsize) {
  FILE *f = DFOPEN(g_vini.path, "r");
  if (!f) {
    vini_error_text(errno, err, errsize);
    return 0;
  }
  vini_loader s = {};
  s.l = l;
  s.cur.f = f;
  time_t start = time(nullptr);
  int lines = 0;
  char raw[VINI_LINE_MAX + 2];
  for (;;) {
    // The held line is read again after the g_include files. in_gi is cleared first, so this line
    // and those after it count as the main file's own and are saved.
    if (s.handle_held) {
      s.handle_held = 0;
      s.in_gi = 0;
      lib_ncpy(raw, s.held, (int)sizeof raw - 1);
    } else if (!dfgets(raw, VINI_LINE_MAX + 1, s.cur.f, __FILE__, __LINE__)) {
      DFCLOSE(s.cur.f);
      if (s.depth == 0) break;
      // Must be taken before cur is overwritten by the popped entry.
      int was_gi = s.cur.is_g_include;
      s.cur = s.stack[--s.depth];
      // The next g_include file is opened as soon as one ends; when there is none left, the held
      // line is due. The end of a plain include simply continues the file that named it.
      if (was_gi && !loader_start_gi(&s)) s.handle_held = 1;
      continue;
    }
    char note[100];
    lib_snprintf(note, (int)sizeof note, "Read line %d %d sec", lines, (int)(time(nullptr) - start));
    vini_note(note);
    lines++;
    loader_line(&s, raw);
  }
  for (vini_gi *g = s.gi_list; g;) {
    vini_gi *next = g->next;
    DFREE(g);
    g = next;
  }
  return 1;
}

// Hangs the loaded domains behind the present list and ends the process when the file cannot be
// opened. The published pointer is not set here; the next outermost vini_mutex_release does that.
int vini_load(void) {
  vini_list l = {};
  char err[300] = "";
  if (!vini_load_list(&l, err, (int)sizeof err)) {
    vini_log("Could not open (%.500s) %.500s\n", g_vini.path, err);
    exit(1);
  }
  vini_table **pp = &g_vini.list;
  while (*pp) pp = &(*pp)->next;
  *pp = l.head;
  g_vini.domain_count = l.count;
  return 1;
}

// ---- Printing ----

int vini_file_printf(void *stream, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The result is negative on an output error, which the printing functions take as the signal to
  // stop.
  int r = vfprintf((FILE *)stream, fmt, ap);
  va_end(ap);
  return r;
}

static int vini_string_printf(void *stream, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Same signature as vini_file_printf, so one set of printing functions serves files and strings;
// stream must be a std::string. Text is appended, never replaced.
static int vini_string_printf(void *stream, const char *fmt, ...) {
  std::string *out = (std::string *)stream;
  char buf[2200];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);  // the whole length, to know when buf was short
  va_end(ap);
  if (n < 0) return n;
  // vsnprintf needs a byte for its terminator: 2199 characters fit in buf, while 2200 would lose
  // the last one and take the slow path.
  if (n < (int)sizeof buf) {
    out->append(buf, (size_t)n);
    return n;
  }
  // Values are written whole, however long.
  size_t at = out->size();
  // One byte extra for the terminator that vsnprintf writes, cut off again afterwards. The
  // argument list is started anew because the first pass used it up.
  out->resize(at + (size_t)n + 1);
  va_start(ap, fmt);
  vsnprintf(&(*out)[at], (size_t)n + 1, fmt, ap);
  va_end(ap);
  out->resize(at + (size_t)n);
  return n;
}

// One value line. indent: tabs in front of the setting name.
static int vini_print_line(vini_print_fn fn, void *stream, const vini_def *d, const vini_val *v, int indent) {
  // The precision limits how much of the two tabs is printed: 0 gives none, 1 gives one, 2 gives
  // both.
  bool ok = fn(stream, "%.*s%s ", indent, "\t\t", d->name) >= 0;
  // A setting with one unnamed parameter prints as name "value"; others print as name p="a" q="b".
  // Null texts are left out, while empty ones are written as "".
  bool single = d->np == 1 && !(d->flags & VINI_NAMED);
  for (int i = 0; i < d->np && ok; i++) {
    if (!v->text[i]) continue;
    if (single) {
      ok = fn(stream, "\"%s\" ", v->text[i]) >= 0;
    } else {
      ok = fn(stream, "%s=\"%s\" ", d->pname[i] ? d->pname[i] : "parameter", v->text[i]) >= 0;
    }
  }
  return ok && fn(stream, "\n") >= 0;
}

// An unknown index counts as success with nothing printed; 0 means that the output failed.
int vini_print_value(vini_print_fn fn, void *stream, int x, vini_val *list) {
  vini_def *d = vini_def_get(x);
  if (!d) return 1;
  int indent = (d->flags & VINI_DOMAIN_START) ? 0 : 1;
  for (vini_val *v = list; v; v = v->next) {
    // The value lives in a g_include file; writing it here would double it at the next load.
    if (v->included) continue;
    // An empty value is left out only if the setting has no default. With a default it must be
    // written, or the next load would find no value and vini_str would return the default instead
    // of the empty text.
    if (d->np == 1 && (!v->text[0] || !*v->text[0]) && (!d->deflt || !*d->deflt)) continue;
    if (!vini_print_line(fn, stream, d, v, indent)) return 0;
  }
  return 1;
}

// Unlike vini_print_value, this writes empty values as well, with the class start one tab deep and
// its settings two.
static int vini_print_class_to(vini_print_fn fn, void *stream, vini_table *cls) {
  // The class start value opens the section, then the others in definition order.
  for (int pass = 0; pass < 2; pass++) {
    for (int x = 0; x < cls->nlists && x < g_vini.ndefs; x++) {
      vini_def *d = &g_vini.defs[x];
      bool start = (d->flags & VINI_CLASS_START) != 0;
      if (start != (pass == 0)) continue;
      for (vini_val *v = cls->lists[x]; v; v = v->next) {
        if (v->included) continue;
        if (!vini_print_line(fn, stream, d, v, start ? 1 : 2)) return 0;
      }
    }
  }
  return 1;
}

int vini_print_class(FILE *f, vini_table *cls) { return vini_print_class_to(vini_file_printf, f, cls); }

// Prints one domain as a load expects it. The global table gets the global_settings line and its
// global-only settings first; its first domain follows from the same table. In other tables
// global-only settings are not printed.
static int vini_print_table_to(vini_print_fn fn, void *stream, vini_table *t, bool global) {
  int n = t->nlists < g_vini.ndefs ? t->nlists : g_vini.ndefs;
  if (global) {
    if (fn(stream, "global_settings\n") < 0) return 0;
    for (int x = 0; x < n; x++) {
      if ((g_vini.defs[x].flags & VINI_GLOBAL_ONLY) && !vini_print_value(fn, stream, x, t->lists[x])) return 0;
    }
  }
  for (int x = 0; x < n; x++) {
    if (g_vini.defs[x].flags & VINI_GLOBAL_ONLY) continue;
    if (!vini_print_value(fn, stream, x, t->lists[x])) return 0;
  }
  // Classes come last, because after a class start line the loader refuses settings marked
  // VINI_NOT_CLASS until the next domain or global section.
  for (vini_table *c = t->classes; c; c = c->next) {
    if (!vini_print_class_to(fn, stream, c)) return 0;
  }
  return 1;
}

int vini_print_table(FILE *f, vini_table *t) {
  if (!t) return 0;
  return vini_print_table_to(vini_file_printf, f, t, t == g_vini.list);
}

// Finds the list as a getter would, through the view's class or the global table, and prints it
// whole. 0 means an unknown name or no value.
int vini_print_setting(vini_handle *h, vini_print_fn fn, void *stream, const char *name) {
  int x = vini_index(name);
  if (x < 0) return 0;
  vini_val *list = vini_which(h, x, nullptr);
  if (!list) return 0;
  vini_print_value(fn, stream, x, list);
  return 1;
}

int vini_setting_text(vini_handle *h, const char *name, char *buf, int size) {
  if (!buf || size <= 0) return 0;
  buf[0] = 0;
  std::string text;
  int r = vini_print_setting(h, vini_string_printf, &text, name);
  rstring *rs = rstring_new();
  rstring_set_n(rs, text.data(), (int)text.size());
  rstring_copy(rs, buf, size);
  rstring_free(&rs);
  return r;
}

// ---- Saving ----

static const char *const kHeader[] = {
    "# WARNING - so you think you can modify this file by hand?  Not so fast!!!",
    "# Ok, you can IF you stop the server process first OR do a RELOAD after making your",
    "# changes OR don't modify anything with the web admin tool before the next restart",
    "# otherwise your changes will be lost.",
};

// Writes text to tmp and forces it to disk; every step is checked. 0 leaves no tmp behind.
static int vini_write_tmp(const char *tmp, const std::string &text) {
  FILE *f = DFOPEN(tmp, "w");
  if (!f) {
    char err[256];
    vini_error_text(errno, err, (int)sizeof err);
    vini_log("Could not write ini file: %s", err);
    return 0;
  }
  int err_no = 0;
  // The mode is narrowed before the first byte is written, so the settings never stand in a file
  // that others can open.
  if (fchmod(fileno(f), 0600) != 0) err_no = errno;
  // A short write may leave errno at 0, which would pass for success below; EIO stands in for it.
  if (!err_no && dfwrite(text.data(), 1, text.size(), f, __FILE__, __LINE__) != text.size()) err_no = errno ? errno : EIO;
  // Called after an earlier failure too, so the stream is still finished; the first error is the
  // one kept for the log.
  if (!lib_file_finish_tmp(f, __FILE__, __LINE__) && !err_no) err_no = errno;
  if (err_no) {
    char err[256];
    vini_error_text(err_no, err, (int)sizeof err);
    vini_log("Could not write ini file: %s", err);
    unlink(tmp);
    return 0;
  }
  return 1;
}

// The ini file becomes "_old" and "_old" becomes "_old2"; the ini file itself stays in place
// (a hard link, or a copy) until the new one replaces it.
static void vini_rotate_backups(const char *ini) {
  char old1[1100], old2[1100];
  lib_snprintf(old1, (int)sizeof old1, "%s_old", ini);
  lib_snprintf(old2, (int)sizeof old2, "%s_old2", ini);
  unlink(old2);
  rename(old1, old2);
  // link fails if its target exists, so the old name must be free even when the rename did not
  // move it.
  unlink(old1);
  // ENOENT means that there is no ini file yet and so nothing to back up. Other failures, such as
  // a file system without hard links, fall back to a copy.
  if (link(ini, old1) != 0 && errno != ENOENT) {
    char msg[1000] = "";
    lib_file_copy(ini, old1, msg);
  }
  // After a successful link both names share one inode, so this sets the mode of the ini file as
  // well.
  chmod(old1, 0600);
  chmod(old2, 0600);
}

// 1 when a load reads every line of text whole; else logs the setting of the first longer line
// (never its value: it may be a password).
static int vini_lines_fit(const std::string &text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    // The length excludes the newline: 998 characters pass, 999 are refused.
    if (end - at > VINI_LINE_MAX) {
      size_t name = text.find_first_not_of('\t', at);
      size_t name_end = text.find(' ', name);
      vini_log("Settings not saved: the line of (%.100s) has %d characters, a load reads %d\n",
               text.substr(name, name_end - name).c_str(), (int)(end - at), (int)VINI_LINE_MAX);
      return 0;
    }
    at = end + 1;
  }
  return 1;
}

int vini_include_used(void) { return g_vini.include_used.load() ? 1 : 0; }

// Returns 1 once the new file is in place. Failures before the rename leave the old ini file as it
// was.
int vini_save(const char *path) {
  if (vini_include_used()) {
    vini_log("INCLUDE_USED in zarvomail.ini SO VINI_SAVE IS FAILING\n");
    return 0;
  }
  std::string text;
  for (const char *h : kHeader) {
    text += h;
    text += '\n';
  }
  text += "# " + std::string(98, '-') + "\n";
  {
    // The lock covers only the rendering into memory; the disk work below runs without it, so
    // readers do not wait for it.
    mutex_guard lock(vini_mutex_get, vini_mutex_release);
    for (vini_table *t = g_vini.list; t; t = t->next) {
      vini_print_table_to(vini_string_printf, &text, t, t == g_vini.list);
    }
  }
  if (!vini_lines_fit(text)) return 0;

  const char *target = path ? path : g_vini.path;
  char tmp[1100];
  lib_snprintf(tmp, (int)sizeof tmp, "%s.tmp", target);
  if (!vini_write_tmp(tmp, text)) return 0;
  // Backups are moved only after the temporary file is complete, so a failed write does not push
  // out an older backup. A save to another path makes none.
  if (!path) vini_rotate_backups(target);
  if (!lib_file_commit_tmp(tmp, target, __FILE__, __LINE__)) {
    char err[256];
    vini_error_text(errno, err, (int)sizeof err);
    vini_log("Could not remove/rename (%s) to (%s): %s", target, tmp, err);
    unlink(tmp);
    return 0;
  }
  return 1;
}

int vini_save_main(void) { return vini_save(nullptr); }
