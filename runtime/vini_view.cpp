// Configuration store: views and the getters on top of the one lookup.
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include "runtime/dmalloc.h"
#include "runtime/lib_text.h"
#include "runtime/mutex.h"
#include "runtime/vini_internal.h"

// ---- Views ----

int vini_handle_new(vini_handle **hp, const char *file, int line) {
  vini_handle *h = (vini_handle *)dmalloc_calloc(1, (int)sizeof(vini_handle), file, line);
  if (!h) {
    vini_log("calloc returned null\n");
    vini_die();
  }
  // One hold spans reading the list head and counting the reference; between the two an edit could
  // otherwise replace the table and let it go.
  vini_mutex_get(file, line);
  // A new view starts at the first domain, which is also the global table. With no tables loaded,
  // get_ref ends the process.
  h->tbl = g_vini.list;
  get_ref(h->tbl, &h->slot, h, file, line);
  vini_mutex_release();
  *hp = h;
  return 1;
}

int vini_handle_free(vini_handle **hp, const char *file, int line) {
  if (!hp || !*hp) return 1;
  vini_handle *h = *hp;
  // The view itself is the holder recorded by get_ref, so it must be given back under the same
  // address and slot.
  if (h->tbl) vini_free_ref_real(h->tbl, h->slot, h, file, line);
  h->cur = nullptr;
  dmalloc_free(h, file, line);
  *hp = nullptr;
  return 1;
}

// Moves the view to another domain. On the same table nothing happens, and class and position are
// kept. The old reference is dropped and the new one taken under one hold, so no edit comes in
// between; t must still be a live table when this is called.
int vini_handle_switch(vini_handle *h, vini_table *t) {
  if (!h || h->tbl == t) return 1;
  mutex_guard lock(vini_mutex_get, vini_mutex_release);
  if (h->tbl) vini_free_ref_real(h->tbl, h->slot, h, __FILE__, __LINE__);
  // Class and position point into the old table, which may be gone after its reference was given
  // back.
  h->cls = nullptr;
  h->cur = nullptr;
  h->tbl = t;
  get_ref(t, &h->slot, h, __FILE__, __LINE__);
  return 1;
}

int vini_handle_switch_domain(vini_handle *h, int domain) {
  mutex_guard lock(vini_mutex_get, vini_mutex_release);
  // Looked up under the same hold that switches the view, so the table found cannot leave the list
  // first. An unknown domain leaves the view as it was and returns 0.
  vini_table *t = vini_domain_at(domain, nullptr);
  if (t) vini_handle_switch(h, t);
  return t ? 1 : 0;
}

vini_table *vini_domain_next(vini_table *domain) { return domain ? domain->next : nullptr; }
vini_table *vini_class_first(vini_table *domain) { return domain ? domain->classes : nullptr; }
vini_table *vini_class_next(vini_table *cls) { return cls ? cls->next : nullptr; }

// Reads the first value of x straight from a given table, without class or global lookup. An index
// out of range or a setting without values gives "".
const char *vini_table_get_p(vini_table *t, int x, const char *pname) {
  if (!t || !t->lists || x < 0 || x >= t->nlists || !t->lists[x]) return "";
  return vini_get_p_raw(t->lists[x], x, pname);
}

vini_table *vini_handle_table(vini_handle *h) { return h ? h->tbl : nullptr; }
vini_table *vini_handle_class(vini_handle *h) { return h ? h->cls : nullptr; }

int vini_handle_same(vini_handle *a, vini_handle *b) {
  return a && b && a->tbl == b->tbl && a->cls == b->cls ? 1 : 0;
}

// Selects a class for later lookups; null goes back to the domain's own settings. A class that is
// not in the view's current domain is refused, since nothing would keep it alive for this view.
int vini_handle_set_class(vini_handle *h, vini_table *cls) {
  if (!h) return 0;
  if (cls) {
    vini_table *c = vini_class_first(h->tbl);
    while (c && c != cls) c = c->next;
    if (!c) return 0;
  }
  h->cls = cls;
  return 1;
}

// The global table for a reader: the live one while this thread holds the lock (an editor sees
// its own changes), otherwise the one published when the last edit ended.
static vini_table *vini_global_for_reader(void) {
  // An editor finding no live list falls through to the published table; vini_global returns null
  // in that case.
  if (t_vini_depth > 0 && g_vini.list) return g_vini.list;
  return g_vini.published.load(std::memory_order_acquire);
}

vini_table *vini_global(void) {
  if (t_vini_depth > 0) return g_vini.list;
  return g_vini.published.load(std::memory_order_acquire);
}

// Turns a setting index into its definition or ends the process, so callers may use the result
// unchecked. The upper bound is tested before defs is indexed.
static vini_def *vini_def_or_abort(int x, const char *negative, const char *noname) {
  if (x < 0) vini_abort(negative);
  if (x >= VINI_MAX_DEFS || !g_vini.defs[x].name) vini_abort(noname);
  return &g_vini.defs[x];
}

// The table whose list a view (or a reader without one) sees for setting x.
static vini_table *vini_which_table(vini_handle *h, int x, vini_def **def) {
  vini_def *d = vini_def_or_abort(x, "vini_which: x is less than zero", "vini_which: name is null");
  vini_table *t;
  // Global-only settings come from the global table whatever domain the view is on, and so do
  // lookups without a view.
  if (!h || (d->flags & VINI_GLOBAL_ONLY)) {
    t = vini_global_for_reader();
    // Only before the first load has finished can there be no table at all.
    for (int i = 0; !t && i < 1000; i++) {
      // Pauses of 10 ms, up to 1000 times, give a first load about 10 seconds to finish.
      struct timespec ts = {0, 10 * 1000000L};
      nanosleep(&ts, nullptr);
      t = vini_global_for_reader();
    }
    // Without a view this ends the process; with one, the null table goes back and vini_which
    // reports no value.
    if (!t && !h) {
      printf("No domains defined, server cannot run without any domains\n");
      fflush(stdout);
      vini_abort("No domains defined - cannot continue");
    }
  } else {
    t = h->tbl;
    if (!t) vini_abort("vini_which, h->tbl is null");
    if (!t->lists) {
      vini_which_clues(h);
      vini_abort("vini_which, h->tbl->table is null");
    }
  }
  // With a class selected, a class setting is read from the class alone: if the class lacks it,
  // there is no fallback to the domain.
  if (h && h->cls && !(d->flags & VINI_NOT_CLASS)) t = h->cls;
  *def = d;
  return t;
}

// Returns the head of the value list, or null when the setting has no value. The list still
// belongs to its table and must not be freed by the caller.
vini_val *vini_which(vini_handle *h, int x, vini_def **def) {
  vini_def *d = nullptr;
  vini_table *t = vini_which_table(h, x, &d);
  // Filled in before the null return, because vini_str needs the definition for its default
  // exactly when there is no value.
  if (def) *def = d;
  if (!t || x >= t->nlists) return nullptr;
  return t->lists[x];
}

// ---- Getters ----

const char *vini_str(vini_handle *h, int x) {
  vini_def *d = nullptr;
  vini_val *v = vini_which(h, x, &d);
  // A stored text wins even when it is empty; the default applies only if there is no value or its
  // text is null. The pointer belongs to the table, not to the caller.
  if (v && v->text[0]) return v->text[0];
  return d->deflt ? d->deflt : "";
}

int vini_int(vini_handle *h, int x) {
  vini_val *v = vini_which(h, x, nullptr);
  // The default text plays no part here: a setting without a value reads as 0.
  return v ? v->num[0] : 0;
}

int vini_num(vini_handle *h, int x) { return vini_int(h, x); }

static int vini_param_or_abort(vini_def *d, int x, const char *pname, const char *why) {
  int i = vini_param_index(d, pname);
  if (i < 0) {
    vini_log("invalid parameter %d (%.500s)\n", x, pname ? pname : "");
    vini_abort(why);
  }
  return i;
}

// Reads a named parameter of the first value. The definition's default is not used, so a missing
// text gives "", and an unknown parameter name ends the process.
const char *vini_get_p(vini_handle *h, int x, const char *pname) {
  vini_def *d = nullptr;
  vini_val *v = vini_which(h, x, &d);
  int i = vini_param_or_abort(d, x, pname, "Invalid paramter");
  return v && v->text[i] ? v->text[i] : "";
}

// Changes one parameter of the first value in place, in the table the view reads from, so other
// views on that table see it too. An unknown parameter or a refused text gives 0.
int vini_set_p(vini_handle *h, int x, const char *pname, const char *text) {
  vini_def *d = nullptr;
  // The owner is needed besides the value, because a replaced text is handed to the table it came
  // from.
  vini_table *owner = vini_which_table(h, x, &d);
  vini_val *v = owner && x < owner->nlists ? owner->lists[x] : nullptr;
  int i = vini_param_index(d, pname);
  if (i < 0) {
    vini_log("invalid parameter %d (%.500s)\n", x, pname ? pname : "");
    return 0;
  }
  // A setting without a value is left alone and still counts as success; no value is created.
  if (!v) return 1;
  if (!text) text = "";
  // A save writes each value between double quotes on a single line, so these characters would
  // break the line when it is loaded again.
  if (strpbrk(text, "\r\n\"")) {
    vini_log("Refused setting (%.500s): a value holds CR, LF or a double quote\n", d->name);
    return 0;
  }
  mutex_guard lock(vini_mutex_get, vini_mutex_release);
  char *old = v->text[i];
  // The new text is in place before the old one is retired, so the field does not point to a
  // retired text. The caller keeps its own string.
  v->text[i] = DSTRDUP(text);
  // Another view's reader may still hold the old text: it lives as long as the table.
  if (old) vini_retire_text(owner, old);
  return 1;
}

const char *vini_get_p_raw(vini_val *v, int x, const char *pname) {
  vini_def *d = vini_def_or_abort(x, "vini_get_p_raw: x is sub zero", "vini_get_p_raw: name is null");
  int i = vini_param_or_abort(d, x, pname, "vini_get_p_raw: no such parameter");
  return v && v->text[i] ? v->text[i] : "";
}

// The name is lowercased as in a load, so its case does not matter. An unknown name gives ""
// instead of ending the process.
const char *vini_str_by_name(vini_handle *h, const char *name) {
  char low[200];
  lib_ncpy(low, name ? name : "", (int)sizeof low - 1);
  vini_lower(low);
  int x = vini_index(low);
  return x < 0 ? "" : vini_str(h, x);
}

const char *vini_global_str(const char *name) {
  mutex_guard lock(vini_mutex_get, vini_mutex_release);
  const char *r = vini_str_by_name(nullptr, name);
  return r;
}

// Compares the first four letters without regard to case, so "TRUE" and "true1" both count.
// vini_text_is_true is stricter and wants the whole word.
int vini_text_true(const char *text) { return text && strncasecmp(text, "true", 4) == 0; }

int vini_global_true(int x) { return vini_text_true(vini_str(nullptr, x)); }

// Tells whether at least one global value of x came from a g_include file, and so would be left
// out of a save.
int vini_is_included(int x) {
  if (x < 0) return 0;
  vini_table *t = vini_global_for_reader();
  if (!t || x >= t->nlists) return 0;
  for (vini_val *v = t->lists[x]; v; v = v->next) {
    if (v->included) return 1;
  }
  return 0;
}

// ---- Copying getters ----

// Keeps tables that were published from being freed while a copy is made.
// The slot comes from the thread's handle, not from a thread-local: every thread of the server
// would carry that in its static block.
std::atomic<int> &vini_copy_slot(void) {
  uint64_t h = (uint64_t)pthread_self() * 0x9E3779B97F4A7C15ull;
  // The top four bits give 0 to 15, one for each of the 16 slots. Two threads may fall on the same
  // slot; that costs some contention but leaves the sum right.
  return g_vini.copy_readers[(h >> 60) % VINI_READER_SLOTS].n;
}

// A getter counts itself before it reads the published table and uncounts on the same slot after,
// so a sum that finds every slot at 0 saw no getter that could still hold a table parked before it.
int vini_copy_readers(void) {
  int sum = 0;
  for (vini_store::reader_slot &s : g_vini.copy_readers) sum += s.n.load();
  return sum;
}

// Counts a reader for as long as the object lives. The slot is kept as a reference, so the uncount
// hits the same counter; copying is forbidden because a copy would uncount a second time.
struct vini_copy_guard {
  std::atomic<int> &slot = vini_copy_slot();
  vini_copy_guard() { slot.fetch_add(1); }
  ~vini_copy_guard() { slot.fetch_sub(1); }
  vini_copy_guard(const vini_copy_guard &) = delete;
  vini_copy_guard &operator=(const vini_copy_guard &) = delete;
};

static char *vini_copy_out(const char *text, char *buf, int size) {
  // Without room for even a terminator, buf is returned untouched.
  if (!buf || size <= 0) return buf;
  lib_ncpy(buf, text ? text : "", size - 1);
  return buf;
}

char *vini_str_copy(vini_handle *h, int x, char *buf, int size) {
  // Must be declared before the lookup: the count has to be up before the published pointer is
  // read, and it goes down only after the text has been copied.
  vini_copy_guard g;
  return vini_copy_out(vini_str(h, x), buf, size);
}

char *vini_get_p_copy(vini_handle *h, int x, const char *pname, char *buf, int size) {
  vini_copy_guard g;
  return vini_copy_out(vini_get_p(h, x, pname), buf, size);
}

char *vini_global_str_copy(const char *name, char *buf, int size) {
  // The lock is held until the copy is made, so neither an edit nor a free can get at the text
  // meanwhile, and no reader count is needed.
  mutex_guard lock(vini_mutex_get, vini_mutex_release);
  vini_copy_out(vini_str_by_name(nullptr, name), buf, size);
  return buf;
}

// ---- Positioned reads ----

int vini_find(vini_handle *h, int x) {
  vini_def_or_abort(x, "find: x", "vini_find: name");
  vini_val *v = vini_which(h, x, nullptr);
  // Puts the view on the first value, or clears the position if there is none, so that nothing is
  // left over from an earlier search. h must not be null here, although vini_which accepts it.
  h->cur = v;
  return v ? 1 : 0;
}

int vini_next(vini_handle *h) {
  // At the end the view stays on the last value; 0 says that it has not moved.
  if (!h || !h->cur || !h->cur->next) return 0;
  h->cur = h->cur->next;
  return 1;
}

int vini_value_count(vini_handle *h, int x) {
  int n = 0;
  for (vini_val *v = vini_which(h, x, nullptr); v; v = v->next) n++;
  return n;
}

const char *vini_cur(vini_handle *h, int x) {
  vini_def_or_abort(x, "vini_cur: x is sub", "vini_cur: name is null");
  // Without a position the result is null, whereas vini_cur_p gives "". x is checked but does not
  // choose the value: that is the one vini_find left.
  return h && h->cur ? h->cur->text[0] : nullptr;
}

static int vini_text_is_true(const char *text) {
  if (!text) return 0;
  char low[990];
  lib_ncpy(low, text, 989);
  vini_lower(low);
  return strcmp(low, "true") == 0;
}

const char *vini_cur_p(vini_handle *h, int x, const char *pname) {
  vini_def *d = vini_def_or_abort(x, "vini_cur_p: x sub", "vini_cur_p: name is null");
  // The parameter index is taken from x and applied to the view's current value, so x must be the
  // setting last passed to vini_find.
  int i = vini_param_or_abort(d, x, pname, "vini_cur_p: no param");
  return h && h->cur && h->cur->text[i] ? h->cur->text[i] : "";
}

int vini_cur_p_True(vini_handle *h, int x, const char *pname) {
  vini_def *d = vini_def_or_abort(x, "x", "vini_cur_p_True: name is null");
  int i = vini_param_or_abort(d, x, pname, "no parmater");
  return h && h->cur ? vini_text_is_true(h->cur->text[i]) : 0;
}

// ---- Cursor records ----

vini_cursor *vini_find_ptr(vini_handle *h, int x, vini_cursor *c) {
  // The position is kept in the caller's record and not in the view, so several searches can run
  // side by side on one view. The record is filled in even when null is returned for a setting
  // without values.
  vini_def *d = vini_def_or_abort(x, "vini_find_ptr: x", "vini_find_ptr: null");
  c->cur = vini_which(h, x, nullptr);
  c->def = d;
  c->h = h;
  c->x = x;
  return c->cur ? c : nullptr;
}

vini_cursor *vini_next_ptr(vini_cursor *c) {
  // Null ends a loop; the record then still stands on the last value.
  if (!c || !c->cur || !c->cur->next) return nullptr;
  c->cur = c->cur->next;
  return c;
}

// Reads the view's own domain table directly: neither a selected class nor the global table for
// global-only settings is used, as they would be in vini_find_ptr. Without a view the result is
// null.
vini_cursor *vini_find_own(vini_handle *h, int x, vini_cursor *c) {
  vini_def *d = vini_def_or_abort(x, "vini_find_own: x", "vini_find_own: no such setting");
  vini_table *t = h ? h->tbl : nullptr;
  c->cur = t && x < t->nlists ? t->lists[x] : nullptr;
  c->def = d;
  c->h = h;
  c->x = x;
  return c->cur ? c : nullptr;
}

const char *vini_cur_text(vini_cursor *c, int i) {
  // Access by parameter number; a null cursor, a missing value or a number outside the text array
  // gives "".
  if (!c || !c->cur || i < 0 || i >= VINI_MAX_PARAMS) return "";
  return c->cur->text[i] ? c->cur->text[i] : "";
}

const char *vini_cur_ptr(vini_cursor *c, const char *pname) {
  // c is read without a check, so it must be a record filled by vini_find_ptr or vini_find_own.
  vini_def *d = vini_def_or_abort(c->x, "vini_cur_ptr: x", "vini_cur_ptr: name is null");
  int i = vini_param_or_abort(d, c->x, pname, "vini_cur_ptr: param");
  return c->cur && c->cur->text[i] ? c->cur->text[i] : "";
}

int vini_cur_ptr_True(vini_cursor *c, const char *pname) {
  vini_def *d = vini_def_or_abort(c->x, "vini_cur_ptr_true: x", "vini_cur_ptr_True: name is null");
  int i = vini_param_or_abort(d, c->x, pname, "vini_cur_ptr: invalid param");
  // Only the whole word counts, in upper or lower case; a missing value or a null text is false.
  return c->cur ? vini_text_is_true(c->cur->text[i]) : 0;
}
