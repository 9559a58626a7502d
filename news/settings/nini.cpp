// The server's setting table and its configuration: access by row number, the ini file's
// reading, applying, reloading and saving, the domain index and the feed-access hosts.
#include "news/settings/nini.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "news/settings/setdomain.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_date.h"
#include "runtime/lib_file.h"
#include "runtime/lib_hash.h"
#include "runtime/lib_match.h"
#include "runtime/lib_pair.h"
#include "runtime/lib_strlist.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_path.h"
#include "runtime/lib_text_split.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"

// Built by expanding each NINI_ROW line of the table file into one entry. Rows are looked up as
// nini_table[row], so the lines of that file must stand in the order of their row numbers. The
// closing entry with a null key is where nini_register stops.
const nini_setting nini_table[NINI_ROWS + 1] = {
#define NINI_ROW(index, id, key, deflt, flags, desc, example, topic, help) \
  {index, key, deflt, flags, desc, example, topic, help},
#include "news/settings/nini_table.inc"
#undef NINI_ROW
    {0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr},
};

namespace {

// Includes the same file again with each row expanded to +1, so three rows would give 0 +1 +1 +1 =
// 3.
enum {
  kRowsInFile = 0
#define NINI_ROW(...) +1
#include "news/settings/nini_table.inc"
#undef NINI_ROW
};
// With too few rows the tail of the array would be zeroed entries, and row_is_secret would search
// a null key.
static_assert((int)kRowsInFile == (int)NINI_ROWS, "the setting table file must hold every row");

// kShort and kText are the most characters that fit a buffer of the matching size with its
// terminator; they are passed as copy limits, not as buffer sizes.
enum { kBuckets = 1000, kShort = NINI_SHORT_SIZE - 1, kText = NINI_TEXT_SIZE - 1 };

// ---- Copies of global reads ----

// Each slot of the ring is on the heap, sized to the longest text it has held: a thread's static
// thread-locals are cleared page by page when it starts, and an idle reader that read a setting
// or two would otherwise hold the whole ring of full-size texts for as long as it waits.
struct ring_buf {
  std::unique_ptr<char[]> text;
  // Bytes allocated, terminator included.
  int cap = 0;
};
// Text returned by ring_keep lasts for the thread's next NINI_RING - 1 kept reads; the one after
// that overwrites it. Anything needed longer, or by another thread, must be copied.
thread_local ring_buf t_ring[NINI_RING];
thread_local int t_ring_pos;

// Keeps a copy of text (at most NINI_TEXT_SIZE - 1 characters) in the next slot of the ring.
const char *ring_keep(const char *text) {
  ring_buf &b = t_ring[t_ring_pos];
  t_ring_pos = (t_ring_pos + 1) % NINI_RING;
  int len = (int)strnlen(text, NINI_TEXT_SIZE - 1);
  // Uses <= because the terminator needs a byte as well: 64 characters do not fit a capacity of 64
  // and get 65. The old text is not carried over, since it is overwritten anyway.
  if (b.cap <= len) {
    int cap = len < 64 ? 64 : len + 1;
    b.text.reset(new char[cap]);
    b.cap = cap;
  }
  memcpy(b.text.get(), text, (size_t)len);
  b.text[len] = 0;
  return b.text.get();
}

// A read that goes to the global table: it may be replaced by a reload at any moment.
bool reads_global(vini_handle *view, int row) {
  if (!view) return true;
  return row >= 0 && row < NINI_ROWS && (nini_table[row].flags & NINI_F_GLOBAL);
}

// A row whose values hold a password: never logged.
bool row_is_secret(int row) {
  if (row < 0 || row >= NINI_ROWS) return false;
  return strstr(nini_table[row].key, "pass") != nullptr;
}

// A short-lived view on the first table; its counted reference keeps the values alive while a
// list is scanned, whatever a reload does meanwhile.
class GlobalView {
 public:
  GlobalView() { VINI_HANDLE_NEW(&h_); }
  ~GlobalView() { VINI_HANDLE_FREE(&h_); }
  // A copy would free the same handle a second time.
  GlobalView(const GlobalView &) = delete;
  GlobalView &operator=(const GlobalView &) = delete;
  // Cursors read through the view's table, so they and the texts they return must not outlive this
  // object. An unregistered row number is a programming error and aborts.
  vini_cursor *values(int row, vini_cursor *c) const {
    if (!vini_def_get(row)) vini_abort("nini: no such setting");
    return vini_find_own(h_, row, c);
  }

 private:
  vini_handle *h_ = nullptr;
};

// ---- Module state ----

std::atomic<nini_view_fn> g_view_fn{nullptr};
// Set by the first warning, so a missing view function is logged once and not on each read.
std::atomic<int> g_view_fn_warned{0};

// Names: a leaf lock, never held while another lock is taken.
std::mutex g_names_lock;
char g_ini_path[101];
char g_host_name[NINI_TEXT_SIZE];
// Kept apart from the text because an empty name may have been set on purpose.
bool g_host_set;
// Bumped under the names lock each time the host name is set (0: never set). Every article's
// Path and Xref read the name: a thread keeps its own copy while the count stands, so readers
// take no lock.
std::atomic<unsigned> g_host_gen{0};
// This thread's copy and the count it was taken at. A fresh thread starts at 0, which
// nini_host_name never takes for a valid count.
thread_local std::string t_host;
thread_local unsigned t_host_gen;
// Filled by nini_first_domain with the first non-empty name it reads, and kept from then on for
// the life of the process.
char g_first_domain[NINI_TEXT_SIZE];

// Guards only the copying of the hooks; it is not held while one runs.
std::mutex g_hooks_lock;
nini_apply_hooks g_hooks;

std::mutex g_apply_lock;   // one apply at a time
std::atomic<int> g_read_once{0};

// One name of the index. get_ref fills slot, and the release has to pass the same slot and the
// same entry again.
struct domain_entry {
  char *name;            // lower case
  vini_table *table;     // counted: the entry holds a reference until the index is freed
  int slot;
  domain_entry *next;
};
// Plain names are spread over the buckets; names with a "*" go to one chain of their own, because
// they are matched as patterns.
struct domain_index {
  domain_entry *bucket[kBuckets];
  domain_entry *wild;
};
domain_index *g_index;   // under lock kind 6

// Maps each resolved address to the host name it was configured under; a host with several
// addresses has several pairs.
pair *g_feed_hosts;      // under lock kind 28
char *g_groups_mask;     // under lock kind 28

// Returns a copy so that the hooks run with the lock released and may themselves call
// nini_set_apply_hooks.
nini_apply_hooks hooks_now() {
  std::lock_guard<std::mutex> g(g_hooks_lock);
  return g_hooks;
}

// The names lock held.
void host_name_set_locked(const char *name) {
  // A null name is stored as "" and still counts as set.
  lib_ncpy(g_host_name, name ? name : "", kText);
  g_host_set = true;
  // Keeps the count within 1..0xfffffffe, so it never returns to 0, which means unset: 5 becomes
  // 6, and 0xfffffffe % 0xfffffffe is 0, which becomes 1.
  g_host_gen.store(g_host_gen.load(std::memory_order_relaxed) % 0xfffffffeU + 1, std::memory_order_release);
}

// For callers that do not hold the names lock; taking it twice in one thread is not allowed.
void host_name_set(const char *name) {
  std::lock_guard<std::mutex> g(g_names_lock);
  host_name_set_locked(name);
}

// ---- Domain index ----

void index_add(domain_index *ix, vini_table *t, const char *name) {
  domain_entry *e = (domain_entry *)DCALLOC(1, sizeof(domain_entry));
  if (!e) LIB_ABORT();
  e->name = DSTRDUP(name);
  lib_str_lower(e->name);
  // The counted reference keeps the table alive while the index points to it, even after a reload
  // has replaced it in the store.
  e->table = get_ref(t, &e->slot, e, __FILE__, __LINE__);
  domain_entry **head = strchr(name, '*') ? &ix->wild : &ix->bucket[lib_hash_str(name, kBuckets)];
  // New entries go to the front, so of two tables with the same name the one added later is found
  // first.
  e->next = *head;
  *head = e;
}

void chain_free(domain_entry *e) {
  while (e) {
    // Read before the entry is freed. The table reference is also given back first, since its
    // release needs the entry's slot.
    domain_entry *next = e->next;
    vini_free_ref_real(e->table, e->slot, e, __FILE__, __LINE__);
    DFREE(e->name);
    DFREE(e);
    e = next;
  }
}

// Accepts null, which is what the first rebuild finds as the old index.
void index_free(domain_index *ix) {
  if (!ix) return;
  for (int b = 0; b < kBuckets; b++) chain_free(ix->bucket[b]);
  chain_free(ix->wild);
  DFREE(ix);
}

const char *table_domain_name(vini_table *t) { return vini_table_get_p(t, NINI_VDOMAIN, "name"); }

// Runs under the store's lock: every table of the configuration, the first one included.
domain_index *index_build(char *host) {
  domain_index *ix = (domain_index *)DCALLOC(1, sizeof(domain_index));
  if (!ix) LIB_ABORT();
  bool first = true;
  for (vini_table *t = vini_global(); t; t = vini_domain_next(t)) {
    const char *name = table_domain_name(t);
    index_add(ix, t, name);
    // The first domain's name replaces the machine name that the caller put into host; without any
    // table the machine name stands.
    if (first) lib_ncpy(host, name, kText);
    first = false;
  }
  return ix;
}

// ---- Apply steps ----

bool is_dotted(const char *text) {
  // Digits and dots only: "10.1." passes, "news1" does not, and an empty text fails.
  if (!*text) return false;
  for (const char *p = text; *p; p++) {
    if (*p != '.' && (*p < '0' || *p > '9')) return false;
  }
  return true;
}

// Resolves the configured host names into a new list before any lock is taken, since a name lookup
// can take long, and then swaps the list in under MUTEX_MISC.
void feed_hosts_rebuild() {
  pair *fresh = nullptr;
  {
    GlobalView view;
    vini_cursor cur;
    for (vini_cursor *c = view.values(NINI_G_ACCESS_FEED, &cur); c; c = vini_next_ptr(c)) {
      // lib_split cuts the text in place and items point into it, so the store's own value must
      // not be used here.
      char copy[NINI_TEXT_SIZE];
      lib_ncpy(copy, vini_cur_text(c, 0), kText);
      char *items[100];
      int n = lib_split(copy, items, ", \t", 100);
      for (int i = 0; i < n; i++) {
        // Addresses and patterns are matched by the access check itself.
        if (is_dotted(items[i]) || strchr(items[i], '*')) continue;
        strlist *addrs = nullptr;
        tcp_host_addrs(items[i], &addrs);
        for (strlist *a = addrs; a; a = a->next) {
          pair_add(&fresh, a->text, items[i], __FILE__, __LINE__, 1, 0);
          imsg("g_access_feed adding %s %s\n", items[i], a->text);
        }
        strlist_free(&addrs);
      }
    }
  }
  MUTEX_GET(MUTEX_MISC);
  pair *old = g_feed_hosts;
  g_feed_hosts = fresh;
  MUTEX_FREE(MUTEX_MISC);
  // Freed after the swap and outside the lock: nini_feed_host searches and copies under the same
  // lock, so no reader can still be on the old list.
  pair_free(&old);
}

void groups_mask_rebuild() {
  char text[NINI_TEXT_SIZE];
  nini_str_copy(nullptr, NINI_G_GROUPS, text, (int)sizeof text);
  // An empty setting gives a null mask, not an empty text.
  char *mask = text[0] ? lib_value_or_file(text) : nullptr;
  MUTEX_GET(MUTEX_MISC);
  char *old = g_groups_mask;
  g_groups_mask = mask;
  MUTEX_FREE(MUTEX_MISC);
  if (old) DFREE(old);
}

// The first load must not end the process from inside the store: the caller decides.
bool ini_opens(void) {
  FILE *f = DFOPEN(vini_path(), "r");
  if (!f) {
    char err[300];
    lib_sys_errstr(errno, err, (int)sizeof err);
    emsg("Could not open (%.500s) %.500s\n", vini_path(), err);
    return false;
  }
  DFCLOSE(f);
  return true;
}

// Lets callers pass no buffer, as nini_save does.
void set_why(char *why, int size, const char *text) {
  if (why && size > 0) lib_ncpy(why, text, size - 1);
}

// The day's copy of the saved ini file under g_home (or the working folder while it is empty),
// written to a temporary name and renamed, so that it is 0600 whatever an older copy was.
bool day_copy(char *why, int size) {
  time_t now = time(nullptr);
  struct tm tm;
  if (!lib_localtime_r(&now, &tm)) {
    set_why(why, size, "Saved; the day's copy failed: no local time");
    emsg("nini_save: no local time for the day's copy\n");
    return false;
  }
  char name[100];
  // One file name per day, so a later save on that day replaces the earlier copy. tm_year 124,
  // tm_mon 2 and tm_mday 5 give "oldini/ini_240305.rec".
  lib_snprintf(name, (int)sizeof name, "oldini/ini_%02d%02d%02d.rec", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday);
  char home[NINI_TEXT_SIZE];
  nini_home(home);
  char folder[NINI_TEXT_SIZE], dst[NINI_TEXT_SIZE], tmp[NINI_TEXT_SIZE + 10];
  if (home[0]) {
    lib_snprintf(folder, (int)sizeof folder, "%s/oldini", home);
    lib_snprintf(dst, (int)sizeof dst, "%s/%s", home, name);
  } else {
    lib_ncpy(folder, "oldini", kText);
    lib_ncpy(dst, name, kText);
  }
  lib_snprintf(tmp, (int)sizeof tmp, "%s.tmp", dst);
  // The result is not checked: the folder usually exists already, and if it cannot be made the
  // copy below fails and reports it.
  lib_mkdir(folder, 0700, __FILE__, __LINE__);
  // Removes what an interrupted save may have left, so the copy does not inherit that file's mode.
  unlink(tmp);
  char msg[1000] = "";
  if (!lib_file_copy(vini_path(), tmp, msg)) {
    emsg("nini_save: %s\n", msg);
    unlink(tmp);
    set_why(why, size, "Saved; the day's copy failed");
    return false;
  }
  // The copy reaches the disk before it replaces the day's older copy.
  int fd = open(tmp, O_RDONLY | O_CLOEXEC);
  bool synced = false;
  if (fd >= 0) {
    dfopen_raw(fd, DFOPEN_RAW_OPEN, __FILE__, __LINE__);
    synced = fsync(fd) == 0;
    // Recorded before close(), because another thread may be given the same number as soon as it
    // is closed.
    dfopen_raw(fd, DFOPEN_RAW_CLOSE, __FILE__, __LINE__);
    close(fd);
  }
  // The order matters: data on disk, then mode 0600, then the rename. The day's name thus never
  // shows a half-written or more widely readable copy, and any failure leaves the older copy in
  // place.
  if (!synced || chmod(tmp, 0600) != 0 || !lib_file_commit_tmp(tmp, dst, __FILE__, __LINE__)) {
    char err[300];
    lib_sys_errstr(errno, err, (int)sizeof err);
    emsg("nini_save: could not put the day's copy in place (%.500s) %s\n", dst, err);
    unlink(tmp);
    // The text says "Saved" because the ini file itself was already written; only the copy is
    // lacking.
    set_why(why, size, "Saved; the day's copy failed");
    return false;
  }
  return true;
}

}  // namespace

// ---- Sessions ----

void nini_set_session_view(nini_view_fn fn) { g_view_fn.store(fn); }

// A null result means the global settings to all the readers below, so a missing session and a
// missing view function both fall back to them.
vini_handle *nini_session_view(mlink *session) {
  if (!session) return nullptr;
  nini_view_fn fn = g_view_fn.load();
  if (!fn) {
    if (!g_view_fn_warned.exchange(1)) emsg("nini: sessions read global settings: no view function is set\n");
    return nullptr;
  }
  return fn(session);
}

// ---- Access by row number ----

int nini_view_int(vini_handle *view, int row) { return vini_int(view, row); }

// A global read returns a copy in the thread's ring, because a reload may replace the table at any
// moment. Other reads point into the view's own table, which its reference keeps alive until the
// view moves or is freed.
const char *nini_view_str(vini_handle *view, int row) {
  if (reads_global(view, row)) {
    char text[NINI_TEXT_SIZE];
    return ring_keep(vini_str_copy(view, row, text, (int)sizeof text));
  }
  return vini_str(view, row);
}

// Reads the leading digits of the text: "20k" gives 20, and a text without a number gives 0.
int nini_view_atoi(vini_handle *view, int row) {
  char text[NINI_TEXT_SIZE];
  return atoi(vini_str_copy(view, row, text, (int)sizeof text));
}

// Follows the same rule as nini_view_str: a ring copy for global reads, a pointer into the view's
// table otherwise.
const char *nini_view_param(vini_handle *view, int row, const char *pname) {
  if (reads_global(view, row)) {
    char text[NINI_TEXT_SIZE];
    return ring_keep(vini_get_p_copy(view, row, pname, text, (int)sizeof text));
  }
  return vini_get_p(view, row, pname);
}

int nini_int(mlink *session, int row) { return nini_view_int(nini_session_view(session), row); }

const char *nini_str(mlink *session, int row) { return nini_view_str(nini_session_view(session), row); }

int nini_atoi(mlink *session, int row) { return nini_view_atoi(nini_session_view(session), row); }

const char *nini_param(mlink *session, int row, const char *pname) {
  return nini_view_param(nini_session_view(session), row, pname);
}

// Copies into the caller's buffer, so the text depends neither on the ring nor on a later reload.
char *nini_str_copy(mlink *session, int row, char *out, int size) {
  return vini_str_copy(nini_session_view(session), row, out, size);
}

char *nini_param_copy(mlink *session, int row, const char *pname, char *out, int size) {
  return vini_get_p_copy(nini_session_view(session), row, pname, out, size);
}

// ---- List settings ----

static int match_list(const char *text, int row, char *out, int none_matches) {
  GlobalView view;
  vini_cursor cur;
  vini_cursor *c = view.values(row, &cur);
  // none_matches is returned only when the setting has no value at all.
  if (!c) return none_matches;
  for (; c; c = vini_next_ptr(c)) {
    const char *patterns = vini_cur_text(c, 0);
    // An empty value ends the search without a match; values after it are not tried.
    if (!*patterns) return 0;
    if (lib_list_match_trim(patterns, text ? text : "")) {
      if (out) lib_ncpy(out, patterns, kShort);
      return 1;
    }
  }
  return 0;
}

// Returns the number of values visited, including the one at which fn stopped: with three values
// and a 0 from fn on the second, the result is 2. The value passed to fn belongs to the view made
// here, so fn must copy what it wants to keep.
int nini_list_each(int row, int (*fn)(void *ctx, const char *value), void *ctx) {
  GlobalView view;
  vini_cursor cur;
  int n = 0;
  for (vini_cursor *c = view.values(row, &cur); c; c = vini_next_ptr(c)) {
    n++;
    if (!fn(ctx, vini_cur_text(c, 0))) break;
  }
  return n;
}

// Without any configured value nothing matches, which is what a deny list needs.
int nini_match_list(const char *text, int row, char *out) { return match_list(text, row, out, 0); }

// Without any configured value everything matches; otherwise the same as nini_match_list.
int nini_match_list_all(const char *text, int row, char *out) { return match_list(text, row, out, 1); }

// For settings with one value: deflt answers for an empty setting, and a set one gives 1 or 0. out
// is written only on a match and needs NINI_SHORT_SIZE bytes.
int match_single(const char *text, int row, char *out, int deflt) {
  char value[NINI_TEXT_SIZE];
  nini_str_copy(nullptr, row, value, (int)sizeof value);
  dmsg("match_single (%s) (%s)\n", text ? text : "", row_is_secret(row) ? "not shown" : value);
  if (!value[0]) return deflt;
  if (!lib_list_match_trim(value, text ? text : "")) return 0;
  if (out) lib_ncpy(out, value, kShort);
  imsg("IT did match\n");
  return 1;
}

// Finds the first row whose parameter pa, read as a pattern list, matches text, and returns that
// list and the same row's pb. The buffers differ: out_a takes NINI_SHORT_SIZE bytes, out_b
// NINI_TEXT_SIZE. Without a match both are left alone.
int nini_find_row(const char *text, int row, const char *pa, const char *pb, char *out_a, char *out_b) {
  GlobalView view;
  vini_cursor cur;
  for (vini_cursor *c = view.values(row, &cur); c; c = vini_next_ptr(c)) {
    const char *a = vini_cur_ptr(c, pa);
    if (!lib_list_match(a, text ? text : "")) continue;
    if (out_a) lib_ncpy(out_a, a, kShort);
    if (out_b) lib_ncpy(out_b, vini_cur_ptr(c, pb), kText);
    return 1;
  }
  return 0;
}

// ---- A connection's access ----

int nini_access_denied(access_link *s, char *out) {
  char value[NINI_SHORT_SIZE] = "";
  const char *hit = nullptr;
  // The name is tried only when the address is empty or not denied, so the message names the
  // address if both would match.
  if (access_who(s).peer_addr[0] && nini_match_list(access_who(s).peer_addr, NINI_G_ACCESS_DENY, value))
    hit = access_who(s).peer_addr;
  else if (access_who(s).peer_name[0] && nini_match_list(access_who(s).peer_name, NINI_G_ACCESS_DENY, value))
    hit = access_who(s).peer_name;
  if (!hit) return 0;
  if (out)
    lib_snprintf(out, ACCESS_DENY_SIZE, "(%s) (%s) %s", hit, value, nini_view_str(s->view, NINI_G_ACCESS_DENY_MSG));
  return 1;
}

// Releases the view alone and accepts a link that never had one.
int nini_link_release(access_link *s) {
  if (s && s->view) VINI_HANDLE_FREE(&s->view);
  return 1;
}

// ---- Paths and names ----

char *nini_home(char *out) { return nini_str_copy(nullptr, NINI_G_HOME, out, NINI_TEXT_SIZE); }

// With an empty folder setting the result is the bare name, relative to the working folder, rather
// than "/name". out must hold NINI_TEXT_SIZE bytes.
static char *join_folder(int row, const char *name, char *out) {
  char folder[NINI_TEXT_SIZE];
  nini_str_copy(nullptr, row, folder, (int)sizeof folder);
  if (!folder[0]) {
    lib_ncpy(out, name ? name : "", kText);
  } else {
    lib_snprintf(out, NINI_TEXT_SIZE, "%s/%s", folder, name ? name : "");
  }
  return out;
}

char *nini_home_file(const char *name, char *out) { return join_folder(NINI_G_HOME, name, out); }

char *nini_work_file(const char *name, char *out) { return join_folder(NINI_G_WORK_PATH, name, out); }

char *nini_prefix(mlink *session, char *out) {
  // One byte less than the buffer, to leave room for the underscore: the longest text has
  // NINI_TEXT_SIZE - 2 characters, and the terminator then lands on the last byte.
  nini_str_copy(session, NINI_PREFIX, out, NINI_TEXT_SIZE - 1);
  size_t n = strlen(out);
  // "ab" becomes "ab_", "ab_" stays as it is, and an empty prefix stays empty.
  if (n > 0 && out[n - 1] != '_') {
    out[n] = '_';
    out[n + 1] = 0;
  }
  return out;
}

char *nini_prefix_bare(mlink *session, char *out) {
  nini_str_copy(session, NINI_PREFIX, out, NINI_TEXT_SIZE);
  size_t n = strlen(out);
  // Takes off one underscore only: "ab_" gives "ab", "ab__" gives "ab_".
  if (n > 0 && out[n - 1] == '_') out[n - 1] = 0;
  return out;
}

const char *nini_domain_name(vini_handle *view) { return nini_view_param(view, NINI_VDOMAIN, "name"); }

// Answers from the thread's own copy while the count stands. Otherwise it takes the name under the
// lock, and if none was ever set it first sets the machine's name.
const char *nini_host_name(void) {
  unsigned gen = g_host_gen.load(std::memory_order_acquire);
  if (gen != 0 && gen == t_host_gen) return ring_keep(t_host.c_str());
  bool set;
  {
    std::lock_guard<std::mutex> g(g_names_lock);
    set = g_host_set;
  }
  char machine[200] = "";
  // Asked with the names lock released, since the lookup may be slow and that lock must stay a
  // leaf.
  if (!set) tcp_hostname(machine);
  std::lock_guard<std::mutex> g(g_names_lock);
  // Tested again because another thread may have set the name during the lookup; that name must
  // not be overwritten.
  if (!g_host_set) host_name_set_locked(machine);
  t_host.assign(g_host_name);
  // Relaxed is enough here: the count changes only under the lock held at this point, so it
  // belongs to the text just copied.
  t_host_gen = g_host_gen.load(std::memory_order_relaxed);
  return ring_keep(t_host.c_str());
}

const char *nini_first_domain(void) {
  char text[NINI_TEXT_SIZE];
  {
    std::lock_guard<std::mutex> g(g_names_lock);
    if (g_first_domain[0]) return ring_keep(lib_ncpy(text, g_first_domain, kText));
  }
  char name[NINI_TEXT_SIZE];
  // Read between the two locked sections, because the store takes locks of its own and the names
  // lock may not be held around them.
  vini_get_p_copy(nullptr, NINI_VDOMAIN, "name", name, (int)sizeof name);
  std::lock_guard<std::mutex> g(g_names_lock);
  // The first thread to get here decides, so all callers see the same name. An empty name is not
  // kept, and the next call reads the store again.
  if (!g_first_domain[0]) lib_ncpy(g_first_domain, name, kText);
  return ring_keep(lib_ncpy(text, g_first_domain, kText));
}

const char *nini_groups_mask(void) { return g_groups_mask; }

// Reads a setting as the named domain sees it, through a short-lived view. An unknown domain gives
// "", the same as an empty setting.
char *nini_domain_str(const char *domain, int row, char *out, int size) {
  if (!out || size <= 0) return out;
  out[0] = 0;
  vini_handle *h = nullptr;
  if (!mini_find_domain(domain, &h, __FILE__, __LINE__)) return out;
  vini_str_copy(h, row, out, size);
  VINI_HANDLE_FREE(&h);
  return out;
}

// Reads the ini file itself instead of the store, so it does not depend on the settings having
// been loaded. The first line with this exact key and a value counts; an unreadable file or a
// missing key gives "".
char *nini_read_key(const char *key, char *out, int size) {
  if (!out || size <= 0) return out;
  out[0] = 0;
  if (!key || !*key) return out;
  FILE *f = DFOPEN(vini_path(), "r");
  if (!f) return out;
  char line[NINI_TEXT_SIZE];
  while (dfgets(line, (int)sizeof line, f, __FILE__, __LINE__)) {
    char *words[3];
    if (lib_split(line, words, " \t\r\n", 3) < 2 || strcmp(words[0], key) != 0) continue;
    char *value = words[1];
    // A quote at either end is dropped, so "abc" in quotes gives abc. The length is tested
    // afterwards because a lone quote leaves nothing.
    if (*value == '"') value++;
    size_t n = strlen(value);
    if (n > 0 && value[n - 1] == '"') value[n - 1] = 0;
    lib_ncpy(out, value, size - 1);
    break;
  }
  DFCLOSE(f);
  return out;
}

void nini_view_holder_release(nini_view_holder *holder) {
  if (holder && holder->view) VINI_HANDLE_FREE(&holder->view);
}

const char *nini_user_dir(void) { return "/none"; }

int nini_user_dir_enabled(void) { return 0; }

// ---- Reading, applying, reloading, saving ----

int nini_register(void) {
  // Hands each row's default and flags to the store; mini_read does this before the first
  // nini_apply.
  for (const nini_setting *s = nini_table; s->key; s++) {
    vini_add(s->index, s->key, s->deflt, s->flags, s->desc);
  }
  return 1;
}

// Keeps at most 100 characters. A null or empty path removes the override, and nini_ini_path goes
// back to the default place.
int nini_set_ini_path(const char *path) {
  std::lock_guard<std::mutex> g(g_names_lock);
  lib_ncpy(g_ini_path, path ? path : "", (int)sizeof g_ini_path - 1);
  return 1;
}

// A path given to nini_set_ini_path wins over base. Otherwise the file is base with ".ini" in the
// folder that lib_sysdir_parent names.
char *nini_ini_path(const char *base, char *out, int size) {
  if (!out || size <= 0) return out;
  {
    std::lock_guard<std::mutex> g(g_names_lock);
    if (g_ini_path[0]) return lib_ncpy(out, g_ini_path, size - 1);
  }
  char folder[600];
  lib_sysdir_parent(folder, (int)sizeof folder);
  lib_snprintf(out, size, "%.500s/%s.ini", folder, base ? base : "zarvomail");
  return out;
}

// Start-up entry: sets the path, registers the rows and then applies, in that order, because
// reading needs both. It may run once per process; later changes go through nini_apply.
int mini_read(void) {
  // The exchange lets exactly one caller through, even if two threads arrive together.
  if (g_read_once.exchange(1)) {
    printf("Aborting mini_read\n");
    fflush(stdout);
    emsg("Aborting mini_read\n");
    LIB_ABORT();
  }
  char path[NINI_TEXT_SIZE];
  nini_ini_path("zarvonews", path, (int)sizeof path);
  vini_init(path, emsg);
  nini_register();
  return nini_apply();
}

// The struct is copied, so the caller's may be temporary; null removes all hooks.
void nini_set_apply_hooks(const nini_apply_hooks *hooks) {
  std::lock_guard<std::mutex> g(g_hooks_lock);
  g_hooks = hooks ? *hooks : nini_apply_hooks{};
}

// Loads or reloads the ini file and then brings everything derived from it up to date. Returns 0
// before any of that when the file cannot be read or defines no domain. It runs for the first load
// and for each reload, so the steps must bear repeating.
int nini_apply(void) {
  // Held through all the hooks, so a hook must not call nini_apply.
  std::lock_guard<std::mutex> serial(g_apply_lock);
  if (!vini_global() && !ini_opens()) return 0;
  if (!vini_reload()) return 0;
  // An empty, binary or folder ini leaves no table; a reader would wait for one and then abort.
  if (!vini_global()) {
    printf("No domains defined, server cannot run without any domains\n");
    fflush(stdout);
    emsg("No domains defined, server cannot run without any domains\n");
    return 0;
  }
  if (nini_int(nullptr, NINI_G_LOG_DATE)) lib_log_stamp_iso(1);
  // Comes before the hooks, so that a hook looking up a domain finds the tables just read and not
  // the previous ones.
  nini_domains_rebuild();
  nini_apply_hooks h = hooks_now();
  if (h.pull_load) h.pull_load();
  if (h.db_load_piles) h.db_load_piles();
  if (h.db_load_spools) h.db_load_spools();
  if (h.limit_set_master) {
    char host[NINI_TEXT_SIZE], password[NINI_TEXT_SIZE];
    nini_str_copy(nullptr, NINI_G_QUOTA_HOST, host, (int)sizeof host);
    nini_str_copy(nullptr, NINI_G_QUOTA_PASSWORD, password, (int)sizeof password);
    h.limit_set_master(host, password);
    // The hook has had the password by now. explicit_bzero is used because a plain memset of a
    // buffer that is not read again may be optimised away.
    explicit_bzero(password, sizeof password);
  }
  if (h.user_cache_life_set) {
    char life[NINI_TEXT_SIZE];
    nini_str_copy(nullptr, NINI_G_AUTHENT_CACHELIFE, life, (int)sizeof life);
    // An empty setting means 3600, whereas an explicit "0" is passed on as 0.
    h.user_cache_life_set(life[0] ? atoi(life) : 3600);
  }
  char zone[NINI_TEXT_SIZE];
  lib_tz_set_name(nini_str_copy(nullptr, NINI_G_TIMEZONE, zone, (int)sizeof zone));
  if (h.tomail_load) h.tomail_load();
  feed_hosts_rebuild();
  if (h.flt_load) h.flt_load();
  groups_mask_rebuild();
  return 1;
}

// feed_load is not among the hooks nini_apply runs, so this has to be called for the feeds.
int nini_reload_feeds(void) {
  nini_apply_hooks h = hooks_now();
  if (h.feed_load) h.feed_load();
  return 1;
}

int nini_save(void) { return nini_save_ex(nullptr, 0); }

// Saves the ini file and then puts the day's copy beside the older ones. why ends up empty on full
// success and otherwise tells which step failed.
int nini_save_ex(char *why, int size) {
  set_why(why, size, "");
  int saved = vini_save_main();
  // Done whatever the save returned, because the tables in memory may already carry edited domain
  // names.
  nini_domains_rebuild();
  if (!saved && vini_include_used()) {
    emsg("Settings not saved: the configuration store refused to write (%.500s)\n", vini_path());
    set_why(why, size,
            "Not saved: the settings were read with an include line, which a save would lose; the file is "
            "unchanged");
    return 0;
  }
  if (!saved) {
    emsg("Settings not saved: writing the ini file failed (%.500s)\n", vini_path());
    set_why(why, size, "Not saved: the ini file could not be written; the file is unchanged");
    return 0;
  }
  // 0 here means that only the copy failed; the settings are saved, and why says so.
  return day_copy(why, size) ? 1 : 0;
}

// ---- Domain index ----

// The store's lock is taken before lock kind 6: a save runs inside an edit that holds it.
int nini_domains_rebuild(void) {
  char host[NINI_TEXT_SIZE];
  // Fetched before any lock is taken; it stays the host name only if there is no domain table.
  tcp_hostname(host);
  VINI_LOCK();
  domain_index *fresh = index_build(host);
  MUTEX_GET(MUTEX_VINI);
  domain_index *old = g_index;
  // Only the pointer changes under MUTEX_VINI; the new index was completed before, so a lookup
  // sees the old one or the new one whole.
  g_index = fresh;
  MUTEX_FREE(MUTEX_VINI);
  host_name_set(host);
  // mini_find_domain uses entries only while it holds the locks, so no lookup can still be on the
  // old index here.
  index_free(old);
  vini_unlock();
  return 1;
}

// Gives up the index's references to the tables. Until the next rebuild, mini_find_domain finds
// nothing.
int nini_domains_clear(void) {
  VINI_LOCK();
  MUTEX_GET(MUTEX_VINI);
  domain_index *old = g_index;
  g_index = nullptr;
  MUTEX_FREE(MUTEX_VINI);
  index_free(old);
  vini_unlock();
  return 1;
}

// Finds a domain by name without regard to case. With view the caller receives a new handle on its
// table and has to free it; on failure *view is null. A null view only asks whether the domain
// exists. file and line are passed on to the lock and the handle.
int mini_find_domain(const char *name, vini_handle **view, const char *file, int line) {
  dmsg("mini_find_domain(%s,%d,%s:%d)\n", name ? name : "", view ? 1 : 0, file ? file : "", line);
  if (view) *view = nullptr;
  char key[NINI_TEXT_SIZE];
  lib_ncpy(key, name ? name : "", kText);
  lib_str_lower(key);
  vini_lock(file, line);
  MUTEX_GET(MUTEX_VINI);
  domain_entry *found = nullptr;
  // No index exists before the first rebuild or after a clear; the answer is then 0.
  if (g_index) {
    for (int b = 0; b < kBuckets && !found; b++) {
      for (domain_entry *e = g_index->bucket[b]; e && !found; e = e->next) {
        if (strcasecmp(e->name, key) == 0) found = e;
      }
    }
    // Patterns are tried only after all plain names, so "a.lab" gets its own domain even if
    // "*.lab" exists as well.
    for (domain_entry *e = g_index->wild; e && !found; e = e->next) {
      if (lib_list_match_trim(e->name, key)) found = e;
    }
  }
  // The new handle takes its own reference while both locks are held. After their release a
  // rebuild may drop the index's reference and with it the table.
  if (found && view) {
    vini_handle_new(view, file, line);
    vini_handle_switch(*view, found->table);
  }
  MUTEX_FREE(MUTEX_VINI);
  vini_unlock();
  return found ? 1 : 0;
}

// ---- Feed-access hosts ----

int nini_feed_host(const char *addr, char *out) {
  // Held over both the search and the copy, because host points into a list that
  // feed_hosts_rebuild frees after its swap.
  mutex_guard lock(MUTEX_MISC);
  const char *host = pair_find_nocase(g_feed_hosts, addr ? addr : "");
  if (host && out) lib_ncpy(out, host, kText);
  return host ? 1 : 0;
}
