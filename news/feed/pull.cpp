// Pull sites and scheduling: the site list built from g_pull, the scheduler the periodic tasks
// run, the start rule of the per-site "pull" threads and their pass over the groups, and the
// status texts.
#include "news/feed/pull.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>

#include "news/feed/pull_int.h"
#include "news/news.h"
#include "news/link/nthread.h"
#include "news/settings/nini.h"
#include "news/settings/nlib.h"
#include "news/store/group.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_date.h"
#include "runtime/lib_match.h"
#include "runtime/lib_size.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_split.h"
#include "runtime/lstat.h"
#include "runtime/mutex.h"
#include "runtime/vini.h"

char g_pull_folder[PULL_TEXT_SIZE];
// Raised by pull_stop_threads and cleared at the end of pull_load. While it is up,
// pull_start_threads refuses, pull_schedule_update stops marking groups and a running pass ends at
// its next group.
std::atomic<int> g_pull_stop{0};
// Above 0 this is the group a pass starts from instead of 0, and it also holds back the fetch of
// the group list. -1 means no group is waited for.
std::atomic<int> g_pull_waiting_gid{-1};
std::atomic<int> g_pull_current_gid{-1};
std::atomic<int> g_pull_stop_fetching{0};
std::atomic<int> g_pull_open_links{0};
std::atomic<int> g_pull_test_flag{0};
std::atomic<long long> g_pull_speed{0};
double g_pull_actual;
double g_pull_virtual;
char g_pull_last_status[PULL_TEXT_SIZE];

namespace {

enum {
  DAY_S = 86400,
  LIST_RETRY_S = 60,
  DEFAULT_CONNECTIONS = 4,
  DEFAULT_MAXBODY = 5000,
  DEFAULT_FETCH_MIN = 15,
  HEAD_LIMIT_BELOW = 500000000,
  BIG_TABLE = 10000,
  SCHEDULE_POSITIONS = 1000,
  STAT_UPDATE = 22,
  STAT_GROUP = 23,
};

pull_site *g_sites;                // reverse configuration order; PULL lock
int g_next_id;                     // PULL lock
std::atomic<int> g_threads{0};     // pull threads of all sites
std::atomic<int> g_listing{0};     // one site fetches its group list at a time
// Set by pull_load when a site states a maxbody below HEAD_LIMIT_BELOW; the built-in default does
// not set it.
int g_head_limit;

bool is_true(const char *v) { return v && lib_stricmp(v, "true") == 0; }

// Compares the two pointers, not the bits: make_sets stores the same address in both, so a
// difference means the site's memory was overwritten. Two nulls, before the sets exist, pass.
void check_busy(pull_site *s) {
  if (s->busy != s->busy_copy) {
    emsg("pull: busy set of (%s) damaged\n", s->hosts);
    MY_ABORT();
  }
}

// Creates the sets at first use, with the PULL lock held by the caller. The size is taken from the
// group table at that moment and is not changed here afterwards, so each access by gid has to be
// checked against n.
void make_sets(pull_site *s) {
  int n = std::max(group_max_gid(), 1) + 1;
  if (!s->wanted) s->wanted = lib_bits_new(n);
  if (!s->busy) {
    s->busy = lib_bits_new(n);
    s->busy_copy = s->busy;
  }
}

// A missing set or a gid outside it reads as clear, so a pass can test a site for which no group
// was ever wanted.
bool bit_test(const lib_bits *b, int gid) { return b && gid >= 0 && gid < b->n && lib_bits_test(b, gid); }
void bit_set(lib_bits *b, int gid, int on) {
  if (b && gid >= 0 && gid < b->n) lib_bits_set(b, gid, on);
}

// The thread's group-list step: only one site at a time, never while a reader waits.
void thread_group_list(pull_site *s) {
  {
    // The test and the claim of g_listing share one lock hold, otherwise two threads could both
    // find it 0 and both fetch. The lock is dropped before the transfer, so status calls and other
    // threads go on meanwhile.
    mutex_guard lock(MUTEX_PULL);
    if (g_pull_waiting_gid.load() > 0 || g_listing.load() || time(nullptr) - s->last_list <= DAY_S) return;
    pull_site_status(s, "Fetch active file");
    g_listing = 1;
  }
  pull_log(s, "Thread fetching list of news groups from (%s)\n", s->hosts);
  char failure[PULL_TEXT_SIZE] = "";
  if (pull_get_active(s, failure)) {
    pull_log(s, "Got list of groups ok I think\n");
    // Stamped on success alone. After a failure last_list stays old, and pull_idle starts another
    // attempt once LIST_RETRY_S has passed since the last one.
    s->last_list = time(nullptr);
  } else {
    pull_log(s, "pull: fetching active file failed (%s) will try again in 1 minute\n", failure);
  }
  g_listing = 0;
}

bool pass_interrupted(pull_site *s) {
  if (news_exiting()) {
    pull_log(s, "pull: exit requested\n");
    return true;
  }
  if (g_pull_stop.load()) {
    pull_log(s, "pull: stop requested\n");
    return true;
  }
  return false;
}

// One pass over the group table; the groups worked on.
int thread_pass(pull_site *s, bool *skipped) {
  // Read once, so the whole pass keeps one starting point even if the waiting group changes
  // meanwhile.
  int skip_to = g_pull_waiting_gid.load();
  lib_sleep_ms(100);
  int start = 0;
  *skipped = false;
  char name[GROUP_TEXT_SIZE];
  if (skip_to > 0) {
    start = skip_to;
    pull_log(s, "pull: skipping to this group due to waiting for setting %s\n", group_name(skip_to, name));
    *skipped = true;
  }
  int done = 0;
  // Groups below a skipped-to start are not visited in this pass; pull_thread decides whether
  // another pass is needed for them.
  for (int gid = start; gid < group_max_gid(); gid++) {
    if (!group_exists(gid)) continue;
    // A short rest at ids 1, 301, 601 and so on, so that a walk over a large table does not hog
    // the processor.
    if (gid % 300 == 1) {
      lib_sleep_ms(100);
      if (pass_interrupted(s)) break;
    }
    if (pass_interrupted(s)) break;
    group_name(gid, name);
    // The lock is held just to look at and claim a group. Each branch below gives it up before
    // talking to the server, and the expire branch takes it again because the tests after it need
    // it.
    MUTEX_GET(MUTEX_PULL);
    if (group_pull_pending(gid) && s->expire) {
      pull_log(s, "Expire %s\n", name);
      pull_site_status(s, "Xhdr Expire %s", name);
      MUTEX_FREE(MUTEX_PULL);
      // Counts as work even when the site does not carry the group, which also keeps pull_thread
      // from taking its retry path.
      done++;
      if (pull_groups_match(s, name)) {
        pull_log(s, "pull: expire a group %s\n", name);
        group_pull_done(gid);
        char failure[PULL_TEXT_SIZE] = "";
        if (!pull_xhdr_expire(s, gid, failure)) pull_log(s, "pull: expire failed %s\n", failure);
      }
      MUTEX_GET(MUTEX_PULL);
    }
    check_busy(s);
    if (bit_test(s->busy, gid)) {
      imsg("pull: already pulling that group so clearing mask (%s)\n", name);
      bit_set(s->wanted, gid, 0);
    }
    // Setting busy and clearing wanted in one lock hold is the claim: with several threads of one
    // site walking the same table, the second one finds the group busy and leaves it.
    if (!s->bodyonly && bit_test(s->wanted, gid) && !bit_test(s->busy, gid)) {
      bit_set(s->busy, gid, 1);
      bit_set(s->wanted, gid, 0);
      s->pending--;
      pull_site_status(s, "Fetch group %s", name);
      MUTEX_FREE(MUTEX_PULL);
      pull_log(s, "Pull: want this group %s\n", name);
      done++;
      g_pull_current_gid = gid;
      lstat_mark mark;
      lstat_start(&mark, STAT_GROUP);
      char failure[PULL_TEXT_SIZE] = "";
      if (!pull_fetch_new(s, gid, 0, 0, failure)) pull_log(s, "pull: failed %s\n", failure);
      lstat_stop(&mark, STAT_GROUP);
      // Done whether the fetch worked or not, or the group would stay locked for this site. This
      // loop does not mark a failed group as wanted again; a later schedule or pull_update_group
      // does that.
      pull_set_group_busy(s, gid, 0);
      g_pull_current_gid = -1;
      pull_log(s, "Pull: want this group %s DONE\n", name);
    } else {
      MUTEX_FREE(MUTEX_PULL);
    }
  }
  return done;
}

// Body of one pull thread: perhaps the group list first, then passes over the groups. It runs on
// the site reference that pull_start_thread took for it, so the site outlives a reload of the
// list.
void pull_thread(void *arg) {
  thread_arg *holder = (thread_arg *)arg;
  news_thread_gate();
  pull_site *s = (pull_site *)holder->arg;
  pull_log(s, "Thread created for (%s)\n", s->hosts);
  thread_group_list(s);
  for (;;) {
    bool skipped = false;
    int done = thread_pass(s, &skipped);
    int pending;
    {
      mutex_guard lock(MUTEX_PULL);
      pending = s->pending;
    }
    pull_log(s, "Thread finished, fetched %d groups, npending now %d \n", done, pending);
    // A pass that began at the waiting group may miss wanted groups below it. Say 500 is waited
    // for and only group 20 is wanted: the pass from 500 does nothing, pending is 1, so the
    // waiting id is cleared and the next pass starts at 0.
    if (done == 0 && pending > 0 && skipped && !g_pull_stop.load() && !news_exiting()) {
      g_pull_waiting_gid = -1;
      pull_log(s, "Thread retry as we didn't do anything oops\n");
      continue;
    }
    break;
  }
  {
    mutex_guard lock(MUTEX_PULL);
    s->threads--;
    g_threads--;
  }
  // May free the site if the list has already let go of it, so s must not be used after this.
  pull_site_release(s);
  thread_arg_free(holder);
}

// The list's sites, each with a reference, in list order (PULL lock taken here).
template <typename Fn>
void each_site(Fn fn) {
  // The callback runs without the PULL lock held by this loop; the reference from pull_site_at is
  // what keeps the site alive during it.
  for (int pos = 0;; pos++) {
    pull_site *s = pull_site_at(pos);
    if (!s) return;
    fn(s);
    pull_site_release(s);
  }
}

}  // namespace

// ---- Shared helpers ----

int pull_groups_match(pull_site *s, const char *name) {
  const char *g = s->groups ? s->groups : "";
  // No list, an empty one and "*" all mean every group.
  if (!g[0] || strcmp(g, "*") == 0) return 1;
  char lower[GROUP_TEXT_SIZE];
  // Only the name is lowered, in a copy; the site's list is passed as it stands.
  lib_ncpy(lower, name, GROUP_TEXT_SIZE - 1);
  for (char *p = lower; *p; p++) *p = (char)tolower((unsigned char)*p);
  return lib_list_match(g, lower) ? 1 : 0;
}

// Text too long for the field is cut. The lock is needed because the status functions read it from
// other threads.
void pull_site_status(pull_site *s, const char *fmt, ...) {
  mutex_guard lock(MUTEX_PULL);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(s->status, sizeof s->status, fmt, ap);
  va_end(ap);
}

long long pull_msg_max(void) { return news_msg_max(); }

int pull_should_stop(void) { return news_exiting() || g_pull_stop.load() ? 1 : 0; }

// ---- The list ----

int pull_init(const char *folder) {
  lib_ncpy(g_pull_folder, folder ? folder : "", PULL_TEXT_SIZE - 1);
  pull_load();
  return 1;
}

// Waits without a time limit until the thread count is 0, logging about once a second (20 turns of
// 50 ms). The caller must not hold the PULL lock, which ending threads need to drop their counts,
// and must not be a pull thread itself. The stop flag is left up.
int pull_stop_threads(void) {
  g_pull_stop = 1;
  for (int turn = 0; g_threads.load() > 0; turn++) {
    if (turn % 20 == 0) imsg("pull: Waiting for all pull threads to exit %d left\n", g_threads.load());
    lib_sleep_ms(50);
  }
  lib_sleep_ms(50);
  imsg("pull: Waiting for all pull threads to exit %d left - FINISHED\n", g_threads.load());
  return 1;
}

int pull_load(void) {
  g_pull_last_status[0] = 0;
  // Comes before the lock below is taken, because the threads need that lock to finish.
  pull_stop_threads();
  vini_handle *view = nullptr;
  VINI_HANDLE_NEW(&view);
  {
    mutex_guard lock(MUTEX_PULL);
    g_next_id = 0;
    // Drops the list's references; a site somebody still holds lives on, off the list, until its
    // last release.
    pull_release_all();
    g_next_id = 0;
    char text[PULL_TEXT_SIZE];
    g_pull_speed = lib_size_parse_bytes(vini_str_copy(view, NINI_G_PULL_SPEED, text, (int)sizeof text));
    vini_cursor cur;
    for (vini_cursor *c = vini_find_ptr(view, NINI_G_PULL, &cur); c; c = vini_next_ptr(c)) {
      const char *host = vini_cur_ptr(c, "host");
      if (!host[0]) {
        // The value keeps its place: ids follow the order of the values.
        g_next_id++;
        continue;
      }
      pull_site *s = pull_site_new(host);
      const char *maxbody = vini_cur_ptr(c, "maxbody");
      s->maxbody = DEFAULT_MAXBODY;
      if (maxbody[0]) {
        // Clamped to the largest int before the cast, so a huge size does not wrap to a negative
        // limit.
        s->maxbody = (int)std::min<long long>(lib_size_parse_bytes(maxbody), 2147483647LL);
        if (s->maxbody < HEAD_LIMIT_BELOW) g_head_limit = 1;
      }
      s->connections = atoi(vini_cur_ptr(c, "connections"));
      // Covers a missing or non-numeric value too, for which atoi gives 0.
      if (s->connections <= 0) s->connections = DEFAULT_CONNECTIONS;
      const char *last = vini_cur_ptr(c, "last");
      // atoi stops at the percent sign: "20%" gives last 20 with last_pct 1, and "20" gives 20
      // with last_pct 0.
      s->last = atoi(last);
      s->last_pct = strchr(last, '%') ? 1 : 0;
      s->fetch_time = atoi(vini_cur_ptr(c, "fetch_time"));
      s->expire = is_true(vini_cur_ptr(c, "expire"));
      s->bodyonly = is_true(vini_cur_ptr(c, "bodyonly"));
      s->xover = is_true(vini_cur_ptr(c, "xover"));
      lib_ncpy(s->user, vini_cur_ptr(c, "user"), PULL_TEXT_SIZE - 1);
      lib_ncpy(s->pass, vini_cur_ptr(c, "pass"), PULL_TEXT_SIZE - 1);
      lib_ncpy(s->bind, vini_cur_ptr(c, "bind"), PULL_TEXT_SIZE - 1);
      lib_ncpy(s->name, vini_cur_ptr(c, "name"), PULL_TEXT_SIZE - 1);
      // The site owns this text; pull_site_free releases it with DFREE.
      s->groups = lib_value_or_file(vini_cur_ptr(c, "groups"));
      // With more than 10000 groups known the list counts as just fetched, so the first scheduled
      // fetch waits a day instead of coming right after the load.
      if (group_max_gid() > BIG_TABLE) s->last_list = time(nullptr);
      pull_site_add(s);
    }
  }
  vini_handle_free(&view, __FILE__, __LINE__);
  // Lowered after the new list is complete, so no thread is started through pull_start_threads
  // while it is being built.
  g_pull_stop = 0;
  return 1;
}

// The next free id, not the length of the list: configured values with an empty host are counted
// as well.
int pull_site_count(void) {
  mutex_guard lock(MUTEX_PULL);
  return g_next_id;
}

int pull_site_ref(pull_site *s) {
  mutex_guard lock(MUTEX_PULL);
  // Gives the count from before this reference was added.
  return s->nref++;
}

int pull_site_release(pull_site *s) {
  if (!s) return 0;
  bool last;
  {
    mutex_guard lock(MUTEX_PULL);
    // The decrement and the test share one lock hold, so just one caller sees the count reach 0
    // and frees the site.
    last = --s->nref <= 0;
  }
  if (last) pull_site_free(s);
  return 1;
}

// Returns the site with a reference the caller must release, or null past the end. Position 0 is
// the site added last, since pull_site_add puts new ones at the head.
pull_site *pull_site_at(int position) {
  mutex_guard lock(MUTEX_PULL);
  pull_site *s = g_sites;
  for (int i = 0; s && i < position; i++) s = s->next;
  if (s) s->nref++;
  return s;
}

int pull_release_all(void) {
  mutex_guard lock(MUTEX_PULL);
  while (pull_site *s = g_sites) {
    g_sites = s->next;
    s->next = nullptr;
    // Takes the PULL lock again while this function holds it, so that lock has to be one its owner
    // may re-enter. Other functions here rely on the same.
    pull_site_release(s);
  }
  return 1;
}

// Uses up an id but does not put the site on the list; pull_site_add does that and takes the
// list's reference. The limits set here are starting values that callers overwrite.
pull_site *pull_site_new(const char *hosts) {
  pull_site *s = new pull_site();
  lib_ncpy(s->hosts, hosts ? hosts : "", PULL_TEXT_SIZE - 1);
  mutex_guard lock(MUTEX_PULL);
  s->id = g_next_id++;
  s->maxbody = 8000;
  s->connections = 3;
  return s;
}

int pull_site_add(pull_site *s) {
  mutex_guard lock(MUTEX_PULL);
  s->next = g_sites;
  g_sites = s;
  s->nref++;
  return 1;
}

// Reached through the last pull_site_release. busy_copy is not freed, being the same set as busy.
int pull_site_free(pull_site *s) {
  while (pull_link *l = s->links) {
    s->links = l->next;
    pull_plink_free(l);
  }
  if (s->groups) DFREE(s->groups);
  lib_bits_free(s->wanted);
  lib_bits_free(s->busy);
  if (s->log) fclose(s->log);
  delete s;
  return 1;
}

// ---- Group sets ----

int pull_want_group(pull_site *s, int gid) {
  mutex_guard lock(MUTEX_PULL);
  make_sets(s);
  check_busy(s);
  if (gid < 0 || gid >= s->wanted->n) return 0;
  // pending rises only when the bit goes from clear to set, so wanting a group twice before it is
  // fetched counts once.
  if (!lib_bits_test(s->wanted, gid)) {
    lib_bits_set(s->wanted, gid, 1);
    s->pending++;
  }
  return 1;
}

int pull_set_group_busy(pull_site *s, int gid, int on) {
  mutex_guard lock(MUTEX_PULL);
  make_sets(s);
  check_busy(s);
  bit_set(s->busy, gid, on);
  return 1;
}

int pull_group_busy(pull_site *s, int gid) {
  mutex_guard lock(MUTEX_PULL);
  make_sets(s);
  check_busy(s);
  return bit_test(s->busy, gid) ? 1 : 0;
}

// ---- Scheduler ----

int pull_idle(void) {
  // Looks up by position each turn and holds a reference instead of the lock, since the work below
  // sleeps, logs and starts threads.
  for (int pos = 0; pos < SCHEDULE_POSITIONS; pos++) {
    lib_sleep_ms(10);
    pull_site *s = pull_site_at(pos);
    if (!s) break;
    pull_close_idle(s);
    // Such sites still get their idle links closed above, but no scheduled list fetch or update.
    if (s->bodyonly || s->transient) {
      pull_site_release(s);
      continue;
    }
    if (s->fetch_time <= 0) s->fetch_time = DEFAULT_FETCH_MIN;
    time_t now = time(nullptr);
    if (now - s->last_list > DAY_S && now - s->last_list_try > LIST_RETRY_S) {
      // Stamped before the attempt, so a failing server is asked about once a minute and not at
      // each call.
      s->last_list_try = now;
      pull_log(s, "pull: going to try and get list of groups\n");
      // at_least_one is needed because no group may be pending; the new thread tries the list
      // before its pass.
      pull_start_threads(s, 1, 0);
      g_pull_last_status[0] = 0;
    }
    // Whole minutes, rounded down: with fetch_time 15 an update is not due after 899 seconds (14)
    // but is after 900 (15).
    if ((now - s->last_update) / 60 >= s->fetch_time) {
      pull_log(s, "pull: scheduling update for site (%s) last was %d minutes ago, got active %d minutes ago\n",
               s->hosts, (int)((now - s->last_update) / 60), (int)((now - s->last_list) / 60));
      pull_schedule_update(s);
      s->last_update = now;
      mutex_guard lock(MUTEX_PULL);
      if (s->log) fflush(s->log);
    }
    pull_site_release(s);
  }
  return 1;
}

int pull_update_now(void) {
  each_site([](pull_site *s) {
    // A time of 0 makes the update long overdue, so the pull_idle below schedules it at once, on
    // the caller's thread.
    s->last_update = 0;
    pull_log(s, "Set pull site to do an update now (%s)\n", s->hosts);
  });
  pull_idle();
  return 1;
}

int pull_getgroups_now(void) {
  each_site([](pull_site *s) {
    s->last_update = 0;
    s->last_list = 0;
    // Cleared as well, or the LIST_RETRY_S wait could still hold the fetch back.
    s->last_list_try = 0;
    pull_log(s, "Set pull site to do a getgroups now (%s)\n", s->hosts);
  });
  pull_idle();
  return 1;
}

// Wants one group from each site whose list matches it, and starts threads for it. Gives 0 for a
// group without a name, and 1 otherwise, even when no site matched.
int pull_update_group(int gid, int urgent) {
  char name[GROUP_TEXT_SIZE];
  if (!group_name(gid, name)[0]) return 0;
  each_site([&](pull_site *s) {
    if (!pull_groups_match(s, name)) return;
    pull_site_status(s, "Update %s", name);
    imsg("pull: update_one qued and started (%s) %s\n", name, s->hosts);
    pull_want_group(s, gid);
    pull_start_threads(s, 0, urgent);
  });
  return 1;
}

int pull_schedule_update(pull_site *s) {
  pull_site_ref(s);
  pull_site_status(s, "Update");
  lstat_mark mark;
  lstat_start(&mark, STAT_UPDATE);
  char name[GROUP_TEXT_SIZE];
  int top = group_max_gid();
  for (int gid = 0; gid < top && !g_pull_stop.load(); gid++) {
    // Groups nobody has read lately are left out, which keeps a scheduled update from pulling the
    // whole table.
    if (!group_exists(gid) || !group_recently_read(gid)) continue;
    if (pull_groups_match(s, group_name(gid, name))) pull_want_group(s, gid);
  }
  lstat_stop(&mark, STAT_UPDATE);
  int pending;
  {
    mutex_guard lock(MUTEX_PULL);
    pending = s->pending;
  }
  if (pending > 0) pull_start_threads(s, 0, 0);
  pull_site_release(s);
  return 1;
}

// Threads to aim for: one connection is kept back, and without urgency the rest is halved, but
// never more than the pending groups. With 4 connections and 10 pending that is 3 when urgent and
// 3 / 2 = 1 otherwise. at_least_one lifts a result of 0 to 1.
int pull_thread_want(int connections, int pending, int at_least_one, int urgent) {
  int target = connections - 1;
  if (target <= 0) target = 1;
  if (!urgent && target > 1) target /= 2;
  int want = std::min(pending, target);
  if (at_least_one && want < 1) want = 1;
  return want;
}

int pull_start_threads(pull_site *s, int at_least_one, int urgent) {
  if (g_pull_stop.load()) return 0;
  mutex_guard lock(MUTEX_PULL);
  int want = pull_thread_want(s->connections, s->pending, at_least_one, urgent);
  // Raised when an urgent request finds more threads already running than it would ask for.
  if (urgent && s->threads >= want + 1) g_pull_stop_fetching = 1;
  imsg("pull: want is %d, stop_fetching %d\n", want, g_pull_stop_fetching.load());
  for (int i = 0; i < want; i++) {
    imsg("pull: want %d\n", i);
    // threads grows with each start, so with want 3 and 1 running two are started and the third
    // turn does nothing. at_least_one lets the first turn go beyond want: with want 1 and 3
    // running a fourth is started, with 4 running none.
    if (s->threads < want || (i == 0 && at_least_one && s->threads < want + 3)) {
      imsg("pull: Actually starting it %d %d %d\n", s->threads, want, at_least_one);
      pull_start_thread(s);
    }
  }
  return 1;
}

int pull_start_thread(pull_site *s) {
  {
    mutex_guard lock(MUTEX_PULL);
    // Counted before the start: the new thread lowers these counts and drops the reference itself,
    // perhaps before the start call has returned, and pull_stop_threads must see it from the
    // beginning.
    g_threads++;
    s->threads++;
    s->nref++;  // the thread's own, dropped at its end
    lib_ncpy(s->status, "Start Thread", PULL_TEXT_SIZE - 1);
  }
  pull_log(s, "pull: creating a new thread\n");
  mutex_guard lock(MUTEX_PULL);
  if (news_thread_start(pull_thread, s, "pull")) return 1;
  // A thread that never ran gives its counts back, or a reload would wait for it for ever.
  g_threads--;
  s->threads--;
  s->nref--;
  return 0;
}

int pull_thread_count(void) { return g_threads.load(); }

// ---- Status ----

char *pull_stats(char *text) {
  mutex_guard lock(MUTEX_PULL);
  // Share of the virtual bytes that were not transferred: 25 actual of 100 virtual gives 75. With
  // nothing counted yet it is 0, avoiding a division by zero.
  double saving = g_pull_virtual > 0 ? 100.0 - g_pull_actual * 100.0 / g_pull_virtual : 0.0;
  lib_snprintf(text, PULL_TEXT_SIZE, "Pull Actual transfer %6fmb, Virtual transfer %6fmb saving %2.0f%%",
               g_pull_actual / 1000000.0, g_pull_virtual / 1000000.0, saving);
  return text;
}

// Rows run through each site followed by its links: a first site with two links has rows 0 to 2,
// and the next site is row 3. Returns 0 past the last row, leaving text and site_id untouched.
int pull_status(int index, char *text, int *site_id) {
  mutex_guard lock(MUTEX_PULL);
  int row = 0;
  time_t now = time(nullptr);
  for (pull_site *s = g_sites; s; s = s->next) {
    if (row++ == index) {
      *site_id = s->id;
      lib_snprintf(text, PULL_TEXT_SIZE,
                   "Pull %s pend=%d th=%d nlinks=%d nopen=%d nbusy=%d ndup=%d nok=%d in=%dmin\r\n  Info: %s g=%d",
                   s->hosts, s->pending, s->threads, s->nlinks, s->nopen, s->nbusy, s->ndup, s->nok,
                   s->fetch_time - (int)((now - s->last_update) / 60), s->status, g_pull_open_links.load());
      return 1;
    }
    for (pull_link *l = s->links; l; l = l->next) {
      if (row++ != index) continue;
      *site_id = s->id;
      char gname[GROUP_TEXT_SIZE] = "";
      if (l->gid >= 0 && group_exists(l->gid)) group_name(l->gid, gname);
      lib_snprintf(text, PULL_TEXT_SIZE, "  %s:%d %s %d (%s) wrote(%s) read(%s)\r\n nref=%d", gname, 0,
                   l->busy ? "Busy" : "Idle", (int)(now - l->last_used), l->status, l->last_command,
                   l->last_reply, l->nref);
      return 1;
    }
  }
  return 0;
}

const char *pull_status_text(void) { return g_pull_last_status; }

int pull_status_line(int position, char *text) {
  // Here position counts sites only, unlike the index of pull_status.
  pull_site *s = pull_site_at(position);
  if (!s) return 0;
  {
    mutex_guard lock(MUTEX_PULL);
    lib_snprintf(text, PULL_TEXT_SIZE, "Pull %s pend=%d th=%d nlinks=%d nopen=%d nbusy=%d ndup=%d nok=%d%s in=%dmins ",
                 s->hosts, s->pending, s->threads, s->nlinks, s->nopen, s->nbusy, s->ndup, s->nok,
                 s->bodyonly ? " BodyOnly" : "", s->fetch_time - (int)((time(nullptr) - s->last_update) / 60));
  }
  pull_site_release(s);
  return 1;
}

int pull_has_head_limit(void) { return g_head_limit; }

// Turns the host list into one folder name, so "Host:119,b" becomes "host_119_b"; a slash left in
// would split the path. The text buffer must hold PULL_TEXT_SIZE bytes.
char *pull_site_path(pull_site *s, const char *name, char *text) {
  char hosts[PULL_TEXT_SIZE];
  lib_ncpy(hosts, s->hosts, PULL_TEXT_SIZE - 1);
  for (char *p = hosts; *p; p++) {
    *p = (char)tolower((unsigned char)*p);
    if (*p == ':' || *p == ',' || *p == '/') *p = '_';
  }
  lib_snprintf(text, PULL_TEXT_SIZE, "%s/%s/%s", g_pull_folder, hosts, name);
  return text;
}

int pull_site_add_host(const char *host) {
  // Held from the search to the add, so two callers with the same host cannot both add it.
  mutex_guard lock(MUTEX_PULL);
  if (pull_site *found = pull_find_pull(host)) {
    pull_site_release(found);
    return 1;
  }
  pull_site *s = pull_site_new(host);
  s->connections = 3;
  s->maxbody = 8000;
  s->groups = DSTRDUP("*");
  // Keeps pull_idle from scheduling the site, while pull_update_group still reaches it. The next
  // pull_load drops it from the list.
  s->transient = 1;
  pull_site_add(s);
  return 1;
}

// ---- Self-test ----

int pull_test(const char *mode) {
  g_pull_test_flag = 1;
  char folder[NINI_TEXT_SIZE];
  nini_work_file("pulltest", folder);
  mkdir(folder, 0700);
  pull_init(folder);
  // Made directly, so it takes no id and is not on the list; the single reference set below is the
  // one released at the end.
  pull_site *s = new pull_site();
  s->connections = 2;
  s->maxbody = DEFAULT_MAXBODY;
  s->nref = 1;
  // Allocated, not a literal, because pull_site_free frees it; the empty list matches every group.
  s->groups = DSTRDUP("");
  // The first configured site's host list is the one asked.
  if (pull_site *first = pull_site_at(0)) {
    lib_ncpy(s->hosts, first->hosts, PULL_TEXT_SIZE - 1);
    pull_site_release(first);
  }
  char failure[PULL_TEXT_SIZE] = "";
  if (strcmp(mode, "basic") == 0) {
    s->id = 1;
    imsg("pull: Performing pull test\n");
    pull_get_active(s, failure);
    printf("Reason %s\n", failure);
    imsg("pull: Finished \n");
  } else if (strcmp(mode, "get") == 0) {
    imsg("pull: Performing pull test - get test.1 news group\n");
    int gid = group_find("test.1");
    if (gid < 0)
      printf("create test.1 news group first\n");
    else if (!pull_fetch_new(s, gid, 0, 20, failure))
      printf("Fetch new failed (%s)\n", failure);
  }
  pull_site_release(s);
  // Returned whatever the test found; the outcome is in the printed text.
  return 1;
}
