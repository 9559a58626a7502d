// Session records, the list of live sessions and the per-type statistics.
#include "news/link/mlink.h"

#include <sched.h>
#include <stdarg.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>

#include "common/user.h"
#include "common/utoken.h"
#include "common/webio.h"
#include "news/news.h"
#include "news/link/nthread.h"
#include "news/settings/nini.h"
#include "news/settings/nlib.h"
#include "runtime/dmalloc.h"
#include "runtime/dstr.h"
#include "runtime/emsg.h"
#include "runtime/ex_auth.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_match.h"
#include "runtime/lib_size.h"
#include "runtime/lib_text.h"
#include "runtime/lstat.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"
#include "runtime/trace.h"
#include "runtime/vini.h"

namespace {

// The recent figures collect until mlink_cpu_reset or mlink_traffic_reset adds them to the totals
// and clears them. A total therefore leaves out the current window, and the figure since the start
// is total plus recent. For sessions, folded_sessions plays the part of the total.
struct link_stat {
  int live, max_live, recent_sessions, folded_sessions;
  double cpu_recent, cpu_total;
  double in_recent, in_total, out_recent, out_total;
};

// Guarded by the LINK lock; the count is also read without it.
mlink *session_list = nullptr;
std::atomic<int> session_count{0};
// Listed records per type, so the session limit is checked without walking every record.
// Changed under the LINK lock; the accept loop's early look reads them without it.
std::atomic<int> type_live[MLINK_TYPES];
// Freers of the parts modules above this floor give a record; empty until the owner gave one.
std::atomic<mlink_part_free_fn> g_part_freers[MLINK_PARTS];

// Written under the LINK lock, read without it (report figures).
link_stat link_stats[MLINK_TYPES];
int cpu_reset_time = 0;
int traffic_reset_time = 0;

// Indexed by the link_type value, so the order must follow that enum: LINK_WEB is 4 and finds
// "WEB". The report lines use the same index.
const char *const type_names[MLINK_TYPES] = {"None", "Other", "NNTP", "POP", "WEB", "SMTP", "SEND"};

// Stands before each use of a type as a table index. mlink_set_type stores whatever number it is
// given, so a record can carry a type that has no row here.
bool type_ok(int t) { return t >= 0 && t < MLINK_TYPES; }

// Under the LINK lock.
void type_count_move(mlink *m, int to) {
  // The old slot comes from counted_type, not type, because mlink_set_type has already overwritten
  // type by now. A listed session going from 0 to 2 lowers type_live[0] and raises type_live[2].
  // For an unlisted record only counted_type changes, so the counters keep matching the list.
  if (m->listed && type_ok(m->counted_type)) type_live[m->counted_type]--;
  m->counted_type = to;
  if (m->listed && type_ok(to)) type_live[to]++;
}

int now_s() { return (int)time(nullptr); }


// The settings read through a session find its view here.
void connect_session_view() {
  static std::once_flag once;
  // mlink_new comes through here for each session; the once flag lets the first one install the
  // hook and makes a simultaneous second one wait until it is in place.
  std::call_once(once, [] { nini_set_session_view(mlink_session_view); });
}

dstr *memonly_string() {
  dstr *ds = nullptr;
  DSTR_NEW(&ds);
  dstr_memonly(ds, 1);
  return ds;
}

}  // namespace

// ---- Creation and end ----

// With the allocator's 16-byte head and 4-byte rear guard, within a page.
static_assert(sizeof(mlink) + 20 <= 4096, "an idle session's record outgrew its page");

int mlink_new(mlink **pm) {
  TRACE("mlink_new");
  connect_session_view();
  // A page of its own, which an idle session fills and nothing else of it.
  mlink *m = (mlink *)dmalloc_calloc_sparse(1, (int)sizeof(mlink), __FILE__, __LINE__);
  // The record is zeroed memory and no constructor runs, so the "" defaults in the struct
  // declaration do not take effect and these pointers would be null. mlink_count_note passes the
  // note of each listed record straight to strcmp. texts_of later swaps three of them for real
  // buffers.
  m->who.user_name = m->who.domain = m->login_reason = m->note = "";
  access_link_init(&m->acc);
  // This points into the record itself, so a record must stay at its address and cannot be
  // duplicated by copying its bytes.
  m->acc.who = &m->who;
  m->acc.visible = memonly_string();
  m->acc.post = memonly_string();
  m->group = -1;
  lib_ncpy(m->status, "Logging in", MLINK_SHORT - 1);
  {
    mutex_guard lock(MUTEX_LINK);
    m->created_tick = (int)lib_ms_clock();
    // This is the clock of the creating thread. mlink_start replaces it with the session thread's
    // own; if that thread never starts, the accept loop's mlink_free still subtracts two readings
    // of the same clock.
    m->cpu_start = lstat_thread_cpu_ms();
    m->started = m->last_command = now_s();
    m->created_ms = lstat_wall_ms();
    m->next = session_list;
    m->prev = nullptr;
    if (session_list) session_list->prev = m;
    session_list = m;
    m->listed = 1;
    // The type is still 0 from the zeroed block, so a new session counts under "None" until
    // mlink_set_type moves it.
    m->counted_type = m->type;
    if (type_ok(m->type)) type_live[m->type]++;
    session_count++;
  }
  *pm = m;
  TRACE("mlink_new_done");
  return 1;
}

web_context *mlink_web(mlink *m) {
  if (!m->web) m->web = web_context_new();
  return m->web;
}

int mlink_start(mlink *m) {
  // A starter that holds CLASS while it registers the thread: wait for it to finish.
  if (!m || !m->self_listed) {
    // Nothing is done while holding the lock. Getting it is the point: a starter that holds CLASS
    // must have let go first, so what it stored under the lock is visible from here on.
    mutex_guard lock(MUTEX_CLASS);
  }
  if (!m) return 1;
  m->cpu_start = lstat_thread_cpu_ms();
  // One more than the start, so mlink_active_ms answers 1 rather than 0 until the first
  // mlink_touch.
  m->cpu_last = m->cpu_start + 1;
  return 1;
}

int mlink_remove(mlink *m) {
  TRACE("mlink_remove");
  mutex_guard lock(MUTEX_LINK);
  // A second removal ends here with 0 and changes no counter, so mlink_free can call this for a
  // record that has already left the list.
  if (!m || !m->listed) {
    TRACE("mlink_remove_done2");
    return 0;
  }
  if (type_ok(m->counted_type)) type_live[m->counted_type]--;
  // From here on a type change no longer touches type_live, as type_count_move looks at this flag
  // first.
  m->listed = 0;
  if (m->prev) m->prev->next = m->next;
  else session_list = m->next;
  if (m->next) m->next->prev = m->prev;
  m->next = m->prev = nullptr;
  session_count--;
  TRACE("mlink_remove_done");
  return 1;
}

int mlink_part_freer(int part, mlink_part_free_fn fn) {
  if (part < 0 || part >= MLINK_PARTS) return 0;
  // Storing the same function again is harmless, so an owner may register each time it hands out a
  // part. The slot is atomic because mlink_free reads it without a lock.
  g_part_freers[part].store(fn);
  return 1;
}

int mlink_free(mlink **pm) {
  if (!pm || !*pm) return 1;
  mlink *m = *pm;
  // Measured on the calling thread's clock against cpu_start, so the figure means something only
  // when the session's own thread ends the record. A negative difference is booked as 0 below.
  int used = lstat_thread_cpu_ms() - m->cpu_start;
  mlink_cpu_add(m->type, used > 0 ? used : 0);
  // The byte counts live in the channel, so they must be booked before tcp_free below.
  if (m->link) mlink_traffic_add(m->type, (double)m->link->bytes_in, (double)m->link->bytes_out);
  TRACE("mlink_free");
  dmsg("Link_free after %d milli seconds\n", (int)lib_ms_clock() - m->created_tick);
  // Off the list first: walkers of the list read the view and the texts of every record.
  mlink_remove(m);
  mlink_user_free(m);
  web_context_free(&m->web);
  // Kept in a local because the record that holds it is freed before the cell is used in the last
  // step.
  thread_cell *cell = m->thread;
  m->thread = nullptr;
  if (m->link) tcp_free(&m->link);
  // Each registered freer is called for every record, also one that never got that part, so it has
  // to cope with an absent part. The client channel has been freed by this time, while the access
  // data and the texts are still there.
  for (auto &freer : g_part_freers) {
    mlink_part_free_fn fn = freer.load();
    if (fn) fn(m);
  }
  access_link_free(&m->acc);
  if (m->user_attrs) DFREE(m->user_attrs);
  // who.user_name, login_reason and note point into this block once it exists. It goes only after
  // the record has left the list and the freers and access_link_free have run.
  if (m->texts) DFREE(m->texts);
  DFREE(m);
  *pm = nullptr;
  TRACE("mlink_free_Done");
  // The clean stop takes a session off the thread list for finished and then frees the strings,
  // locks and settings the close still uses: leaving the list is the very last step.
  if (cell) news_thread_remove(cell);
  return 1;
}

// ---- Stamps and queries ----

int mlink_touch(mlink *m) {
  // Reads the caller's own CPU clock, so it belongs on the session's thread; a call from another
  // thread would mix two clocks in mlink_active_ms.
  if (m) m->cpu_last = lstat_thread_cpu_ms();
  return 1;
}

int mlink_active_ms(mlink *m) { return m ? m->cpu_last - m->cpu_start : 0; }

int mlink_age(mlink *m) { return m ? lstat_wall_ms() - m->created_ms : 0; }

// Relaxed order is enough for a flag that says nothing about other data; a thread that sets it
// must not expect its earlier writes to be seen along with it. A null session answers 1, so a loop
// testing this ends.
int get_closing(mlink *m) { return m ? __atomic_load_n(&m->closing, __ATOMIC_RELAXED) : 1; }

int set_closing(mlink *m, int v) {
  if (m) __atomic_store_n(&m->closing, v, __ATOMIC_RELAXED);
  return 1;
}

utoken *mlink_user(mlink *m) { return m ? m->who.user : nullptr; }

int mlink_user_free(mlink *m) {
  if (!m) return 0;
  if (m->who.user) utoken_free(&m->who.user);
  return 1;
}

int mlink_user_token_close(mlink *m) {
  if (!m || !m->who.user) return 0;
  return utoken_close_handle(&m->who.user);
}

vini_handle *mlink_vini(mlink *m) { return m ? m->acc.view : nullptr; }

int newsused_set(mlink *m, const char *name, const char *value) {
  char user[NLIB_TEXT_SIZE];
  lib_ncpy(user, m->who.user_name, NLIB_TEXT_SIZE - 1);
  if (!user[0]) {
    imsg("newsused: Not setting as user not logged in yet\n");
    return 1;
  }
  int add_domain = user_is_auth_domain(nullptr);
  if (add_domain && !strchr(user, '@')) {
    lib_ncat(user, "@", NLIB_TEXT_SIZE - 1);
    lib_ncat(user, lib_nonnull(nini_domain_name(mlink_vini(m))), NLIB_TEXT_SIZE - 1);
  }
  // Only a login's write-back needs this room: a record without it fits a smaller block.
  if (!m->user_attrs) m->user_attrs = (char *)DMALLOC(MLINK_ATTRS);
  // The buffer is reused between calls and the failure message below prints it, so the text of an
  // earlier lookup must not remain.
  m->user_attrs[0] = 0;
  imsg("newsused: ex_lookup (%s) %d\n", user, add_domain);
  // The attributes are looked up again on each call, so the change below starts from the current
  // text and not from what an earlier call left in user_attrs.
  if (!ex_lookup(user, m->user_attrs, MLINK_ATTRS)) {
    emsg("newsused: Could not setused for user (%s) %s\n", user, m->user_attrs);
    return 0;
  }
  char reply[NLIB_TEXT_SIZE];
  return newsused_set_user(user, m->user_attrs, name, value, reply);
}

vini_handle *mlink_vini_open(mlink *m) {
  if (!m) return nullptr;
  if (!m->acc.view) VINI_HANDLE_NEW(&m->acc.view);
  return m->acc.view;
}

int mlink_vini_close(mlink *m) {
  if (m && m->acc.view) VINI_HANDLE_FREE(&m->acc.view);
  return 1;
}

vini_handle *mlink_session_view(mlink *m) { return m ? m->acc.view : nullptr; }

namespace {

const char *text_or_empty(const char *t) { return t ? t : ""; }

}  // namespace

const char *mlink_read_groups(mlink *m) { return m ? text_or_empty(access_visible(&m->acc)) : ""; }
const char *mlink_post_groups(mlink *m) { return m ? text_or_empty(access_post(&m->acc)) : ""; }

int mlink_set_read_groups(mlink *m, const char *text) {
  if (!m) return 0;
  // mlink_read_groups and walkers reach the text through this string, so it is refilled in place;
  // null text empties the list.
  if (!m->acc.visible) m->acc.visible = memonly_string();
  dstr_assign(m->acc.visible, text ? text : "");
  return 1;
}

int mlink_post_allowed(mlink *m, const char *groups, char *reason) {
  const char *allowed = mlink_post_groups(m);
  // An empty list, also one not built yet, means no restriction.
  if (!allowed[0]) return 1;
  // groups must not be null, since a string cannot be built from it. An empty or blank value holds
  // no group and passes.
  std::string text = groups;
  size_t at = 0;
  while (at < text.size()) {
    // Commas and white space separate names in any mix. For "alt.a, alt.b" the first name is 0 to
    // 5, the search resumes at 5 and finds the second from 7 to the end at 12. The first refused
    // name ends the check, and reason is written only then.
    size_t start = text.find_first_not_of(", \r\n\t", at);
    if (start == std::string::npos) break;
    size_t end = text.find_first_of(", \r\n\t", start);
    if (end == std::string::npos) end = text.size();
    std::string group = text.substr(start, end - start);
    if (!lib_list_match(allowed, group.c_str())) {
      lib_snprintf(reason, MLINK_TEXT, "Cannot post to (%s)", group.c_str());
      return 0;
    }
    at = end;
  }
  return 1;
}

namespace {

// A command sets the status three times: one lock per record keeps the sessions from queueing
// on one another, and the copy it guards is a hundred bytes at most.
struct status_guard {
  // Points at the record's status_lock, which starts at 0 from the zeroed record. The lock is not
  // recursive: taking it twice for the same record on one thread would spin forever.
  int *lock;
  explicit status_guard(int *l) : lock(l) {
    // The exchange takes the lock when it returns 0. While it is held, the inner loop only reads,
    // which spares the waiting processors a write on each try, and gives up its time slice.
    // Acquire here and release in the destructor make the previous holder's text visible to the
    // next.
    while (__atomic_exchange_n(lock, 1, __ATOMIC_ACQUIRE))
      while (__atomic_load_n(lock, __ATOMIC_RELAXED)) sched_yield();
  }
  ~status_guard() { __atomic_store_n(lock, 0, __ATOMIC_RELEASE); }
};

}  // namespace

int mlink_set_status(mlink *m, const char *text) {
  if (!m) return 0;
  status_guard hold(&m->status_lock);
  lib_ncpy(m->status, text ? text : "", MLINK_SHORT - 1);
  return 1;
}

int mlink_status_copy(mlink *m, char *out, int size) {
  if (!out || size < 1) return 0;
  // Emptied before the session is checked, so the caller has a printable string even when the
  // answer is 0.
  out[0] = 0;
  if (!m) return 0;
  status_guard hold(&m->status_lock);
  lib_ncpy(out, m->status, size - 1);
  return 1;
}

namespace {
// Walkers of the list read the note and the user name of other records under LINK: the part
// and the pointers into it appear under that lock.
mlink_texts *texts_of(mlink *m) {
  // Read without the lock because only the session's own thread sets it. The block is allocated
  // before LINK is taken, to keep the allocation out of the shared lock, and is zeroed, so the
  // strings are empty when the pointers appear.
  if (!m->texts) {
    mlink_texts *t = (mlink_texts *)DCALLOC(1, sizeof(mlink_texts));
    mutex_guard lock(MUTEX_LINK);
    m->texts = t;
    m->who.user_name = t->user_name;
    m->login_reason = t->login_reason;
    m->note = t->note;
  }
  return m->texts;
}
}  // namespace

int mlink_set_user_name(mlink *m, const char *name) {
  if (!m) return 0;
  lib_ncpy(texts_of(m)->user_name, name ? name : "", MLINK_TEXT - 1);
  return 1;
}

int mlink_set_login_reason(mlink *m, const char *reason) {
  if (!m) return 0;
  lib_ncpy(texts_of(m)->login_reason, reason ? reason : "", MLINK_TEXT - 1);
  return 1;
}

int mlink_set_note(mlink *m, const char *text) {
  if (!m) return 0;
  lib_ncpy(texts_of(m)->note, text ? text : "", MLINK_TEXT - 1);
  return 1;
}

int mlink_set_type(mlink *m, int t) {
  if (!m) return 0;
  // Type and counters change under one hold of the lock, so a count taken under LINK never sees
  // one without the other.
  mutex_guard lock(MUTEX_LINK);
  m->type = t;
  type_count_move(m, t);
  return 1;
}

int mlink_type(mlink *m) { return m ? m->type : 0; }

mlink *mlink_first(void) { return session_list; }

int mlink_count(void) { return session_count.load(); }

int mlink_count_host(mlink *m) {
  if (!m) return 0;
  int n = 0;
  mutex_guard lock(MUTEX_LINK);
  for (mlink *s = session_list; s; s = s->next)
    if (s != m && strcmp(s->who.peer_name, m->who.peer_name) == 0) n++;
  return n;
}

int mlink_count_type(mlink *m) {
  if (!m) return 0;
  int n = 0;
  mutex_guard lock(MUTEX_LINK);
  // The counter equals what a walk would give. Only a type outside the tables, which has no
  // counter, needs the walk below.
  if (type_ok(m->type)) return type_live[m->type];
  for (mlink *s = session_list; s; s = s->next)
    if (s->type == m->type) n++;
  return n;
}

int mlink_live_of_type(int type) { return type_ok(type) ? type_live[type].load(std::memory_order_relaxed) : 0; }

int mlink_count_class(mlink *m) {
  if (!m || !m->acc.view) return 0;
  int n = 0;
  mutex_guard lock(MUTEX_LINK);
  for (mlink *s = session_list; s; s = s->next)
    if (vini_handle_same(s->acc.view, m->acc.view))
      n++;
  return n;
}

int mlink_count_note(const char *text) {
  if (!text) text = "";
  int n = 0, walked = 0;
  mutex_guard lock(MUTEX_LINK);
  for (mlink *s = session_list; s; s = s->next) {
    // With the limit at 2000, a list of 2000 records passes and the 2001st stops the process. A
    // list damaged into a ring would otherwise be walked forever with LINK held.
    if (++walked > MLINK_NOTE_WALK_MAX) {
      emsg("mlink_count_note: session list longer than %d\n", MLINK_NOTE_WALK_MAX);
      MY_ABORT();
    }
    if (strcmp(s->note, text) == 0) n++;
  }
  return n;
}

const char *mlink_no_text(void) { return ""; }

// ---- Output ----

int mlink_printf(mlink *m, const char *fmt, ...) {
  if (!m) return 0;
  char buf[MLINK_PRINTF_SIZE];
  va_list ap;
  va_start(ap, fmt);
  int n = lib_vformat(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // A formatting failure counts as an empty text, so the length below cannot turn into a huge
  // unsigned size.
  if (n < 0) n = 0;
  if (m->out_file) return (int)fwrite(buf, 1, (size_t)n, m->out_file);
  if (!m->link || n == 0) return 0;
  return tcp_write_wait(m->link, buf, n) > 0 ? n : 0;
}

// ---- Request reader of the web side ----

namespace {

// Grows the input buffer: to 1000 bytes first, then to its full 32000.
void input_grow(mlink_input *in) {
  // At full size this returns without doing anything, and the caller has to make room itself. Many
  // requests are thus served from the small first step.
  int want = in->cap == 0 ? 1000 : MLINK_INPUT_MAX;
  if (in->cap >= want) return;
  {
    mutex_guard lock(MUTEX_LINK);
    // One byte more than cap, so a terminator fits even at index cap. Bytes already read survive
    // the move, but pointers into the old buffer do not.
    char *p = (char *)DREALLOC(in->buf, want + 1);
    if (!p) {
      emsg("Mlink grow failed\n");
      MY_ABORT();
    }
    // A first block comes with undefined content and must read as an empty string; a regrown one
    // keeps its text.
    if (!in->buf) p[0] = 0;
    in->buf = p;
    in->cap = want;
  }
  web_log("mlink_readmore - grown %p max %d\n", (void *)in->buf, in->cap);
}

}  // namespace

int mlink_readmore(mlink *m, int ms) {
  if (!m || !m->link) return 0;
  web_context *web = mlink_web(m);
  web->link = m->link;
  mlink_input *in = &web->input;
  // One byte is held back for the terminator. An unused buffer gives 0 - 0 - 1 = -1, so the first
  // call always grows it. With cap 1000 and fill 990 only 9 are left, and growing to 32000 makes
  // that 31009.
  int space = in->cap - in->fill - 1;
  if (space < 10) {
    input_grow(in);
    space = in->cap - in->fill - 1;
    if (space < 10) {
      // pos goes back together with fill, as it would otherwise point into text that has just been
      // dropped. The whole content is lost, not only the last line.
      in->fill = in->pos = 0;
      in->buf[0] = 0;
      space = in->cap - 1;
      emsg("Dropping part of long line\n");
    }
  }
  // Milliseconds: a wait counted in whole seconds ran up to twice as long as asked.
  long long start = lib_ms_clock();
  int got = 0;
  for (;;) {
    // The remaining time is worked out anew in each round, so reads that come back early with -2
    // do not stretch the total wait beyond ms.
    int left = ms - (int)(lib_ms_clock() - start);
    int n = tcp_read_timed(m->link, in->buf + in->fill, space, left > 0 ? left : 0);
    if (n > 0) {
      dmsg("mlink: mlink_readmore, got %d wanted %d bytes, inlen=%d\n", n, space, in->fill);
      got = n;
      break;
    }
    // Must stand before the time-out test below, which would mark a mere poll as closing once its
    // 0 or 1 ms had passed.
    if (n == -2 && ms < 2) return 1;
    // Other results without data leave the loop with got still 0 and answer 0 without setting
    // closing.
    if (n != -2) break;
    if (lib_ms_clock() - start >= ms) {
      set_closing(m, 1);
      return 0;
    }
  }
  if (got <= 0) return 0;
  in->fill += got;
  // At most space bytes were read, so fill is at most cap - 1 and the terminator stays inside the
  // buffer. Parsers may treat the input as a string.
  in->buf[in->fill] = 0;
  return 1;
}

// ---- Per-type statistics ----

int mlink_cpu_add(int t, int ms) {
  if (!type_ok(t)) return 0;
  mutex_guard lock(MUTEX_LINK);
  // The cast keeps the fraction; whole-number division would book nothing for a short session.
  link_stats[t].cpu_recent += ms / (double)lstat_ticks_per_sec();
  return 1;
}

int mlink_traffic_add(int t, double in, double out) {
  if (!type_ok(t)) return 0;
  mutex_guard lock(MUTEX_LINK);
  link_stats[t].in_recent += in;
  link_stats[t].out_recent += out;
  return 1;
}

int mlink_cpu_reset(void) {
  TRACE("mlink_cpu");
  {
    mutex_guard lock(MUTEX_LINK);
    // Both steps for a type happen under the lock, so time added meanwhile by mlink_cpu_add lands
    // in the old window or the new one and is not lost. With 10.0 total and 2.5 recent, the result
    // is 12.5 and 0.
    for (link_stat &s : link_stats) {
      s.cpu_total += s.cpu_recent;
      s.cpu_recent = 0;
    }
  }
  cpu_reset_time = now_s();
  return 1;
}

int mlink_traffic_reset(void) {
  {
    mutex_guard lock(MUTEX_LINK);
    for (link_stat &s : link_stats) {
      s.folded_sessions += s.recent_sessions;
      s.recent_sessions = 0;
      s.in_total += s.in_recent;
      s.in_recent = 0;
      s.out_total += s.out_recent;
      s.out_recent = 0;
    }
  }
  traffic_reset_time = now_s();
  return 1;
}

int mlink_traffic_get(int t, double *in, double *out) {
  bool ok = type_ok(t);
  // Only the traffic up to the last reset; add the answer of mlink_traffic_recent for everything
  // so far.
  if (in) *in = ok ? link_stats[t].in_total : 0;
  if (out) *out = ok ? link_stats[t].out_total : 0;
  return ok ? 1 : 0;
}

int mlink_traffic_recent(int t, double *in, double *out) {
  bool ok = type_ok(t);
  if (in) *in = ok ? link_stats[t].in_recent : 0;
  if (out) *out = ok ? link_stats[t].out_recent : 0;
  return ok ? 1 : 0;
}

int mlink_ntypes(void) { return MLINK_NTYPES; }

int mlink_sessions_total(int t) { return type_ok(t) ? link_stats[t].folded_sessions : 0; }

int mlink_sessions_recent(int t) { return type_ok(t) ? link_stats[t].recent_sessions : 0; }

int mlink_session_count_add(int t) {
  if (!type_ok(t)) return 0;
  mutex_guard lock(MUTEX_LINK);
  link_stat &s = link_stats[t];
  s.live++;
  s.recent_sessions++;
  if (s.live > s.max_live) s.max_live = s.live;
  return 1;
}

double mlink_cpu_total(int t) { return type_ok(t) ? link_stats[t].cpu_total : 0; }

double mlink_cpu_recent(int t) { return type_ok(t) ? link_stats[t].cpu_recent : 0; }

int mlink_cpu_reset_time(void) { return cpu_reset_time; }

int mlink_traffic_reset_time(void) { return traffic_reset_time; }

const char *link_type_name(int t) { return type_ok(t) ? type_names[t] : ""; }

namespace {

double cpu_window_seconds() {
  int elapsed = now_s() - cpu_reset_time;
  // A report in the same second as the reset would divide by zero, so that case counts as one
  // second.
  return elapsed != 0 ? (double)elapsed : 1.0;
}

}  // namespace

int mlink_cpu_line(int row, char *buf) {
  if (!buf) return 0;
  buf[0] = 0;
  double elapsed = cpu_window_seconds();
  if (row == 0) {
    lib_snprintf(buf, MLINK_TEXT,
                 "        Type   TOTAL CPU [Recent CPU] [CPU/second] [Recent: over %2.0f seconds]",
                 elapsed);
    return 1;
  }
  if (row < 1 || row > MLINK_TYPES) return 0;
  // Rows start at 1 and types at 0: row 3 reads slot 2, "NNTP".
  const link_stat &s = link_stats[row - 1];
  // The percentage is CPU seconds per elapsed second: 1.5 recent over 60 seconds gives 2.50%.
  lib_snprintf(buf, MLINK_TEXT, "    %8s %8.3f   %8.3f %8.2f%%", type_names[row - 1], s.cpu_total,
               s.cpu_recent, s.cpu_recent * 100 / elapsed);
  return 1;
}

int mlink_traffic_line(int row, char *buf, int uptime) {
  if (!buf) return 0;
  buf[0] = 0;
  if (row == 0) {
    lib_snprintf(buf, MLINK_TEXT,
                 "               sess    bytes in  bytes out   bandw in   bandw out  [bandw in]   "
                 "[bandw out]");
    return 1;
  }
  if (row < 1 || row > MLINK_TYPES) return 0;
  const link_stat &s = link_stats[row - 1];
  // Total plus recent, so a reset moves bytes between the two without changing the printed sums.
  double in = s.in_total + s.in_recent;
  double out = s.out_total + s.out_recent;
  // The caller gives the uptime in seconds; zero or less counts as 1 to keep the division valid.
  // For example 6144000 bytes in 600 seconds are 10240 a second, shown as 10.0k/s.
  double up = uptime > 0 ? (double)uptime : 1.0;
  double window = cpu_window_seconds();
  char in_text[MLINK_SHORT] = "", out_text[MLINK_SHORT] = "";
  lib_size_text_double(in, in_text);
  lib_size_text_double(out, out_text);
  lib_snprintf(buf, MLINK_TEXT, "    %8s %6d   %8s  %8s %8.1fk/s %8.1fk/s %8.1fk/s %8.1fk/s",
               type_names[row - 1], s.folded_sessions + s.recent_sessions, in_text, out_text,
               in / up / 1024, out / up / 1024, s.in_recent / window / 1024,
               s.out_recent / window / 1024);
  return 1;
}
