// The control protocol's dispatcher: where a line may come from, its key, the split into words,
// the command table and the commands that hand their work to one service each.
#include "news/control/tarnil.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <sys/stat.h>

#include <mutex>
#include <string>

#include "news/control/tarnil_int.h"
#include "news/feed/feed.h"
#include "news/feed/pull.h"
#include "news/intake/item.h"
#include "news/mail/rule.h"
#include "news/news.h"
#include "news/news_hooks.h"
#include "news/link/hide.h"
#include "news/link/mask.h"
#include "news/link/mlink.h"
#include "news/nntp/nntp.h"
#include "news/link/nthread.h"
#include "news/nntp/post.h"
#include "news/nntp/proxy.h"
#include "news/settings/nini.h"
#include "news/shutdown.h"
#include "news/store/db.h"
#include "news/store/fts.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "news/store/index.h"
#include "news/store/xhash.h"
#include "news/store/xover.h"
#include "news/web/nadmin_status.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_escape.h"
#include "runtime/lib_file.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/lstat.h"
#include "runtime/mutex.h"
#include "runtime/tcplib.h"

namespace {

// Looked up in the home folder by both the reader and tarnil_key_init, so the two agree on the
// file.
const char k_key_file[] = "tarnil.key";

// ---- Small helpers ----

int dot(tcp_channel *ch) { return tcp_write(ch, ".\r\n", 3); }

// The last key read and the file it came from: every reader request sends the key and its
// control line checks it, so the file is read again only when it changed.
struct key_cache {
  // Guards all the fields below; path, key and st describe one and the same read and change
  // together.
  std::mutex lock;
  std::string path, key;
  // The stat taken before the kept key was read; a later stat that differs makes the copy stale.
  struct stat st {};
};
key_cache g_key_cache;

// Device and inode notice a file replaced by a rename, as tarnil_key_init does it; size and the
// time in nanoseconds notice one rewritten in place.
bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The key of the file: its first line without surrounding white space, "" when unreadable.
std::string read_key_file(const char *path);

// Answers from the cache when path and stat still match, else reads the file and refills the
// cache. The caller gets its own copy of the key and should wipe it, as tarnil_key_read and
// tarnil_key_check do.
std::string read_key() {
  char path[NINI_TEXT_SIZE];
  nini_home_file(k_key_file, path);
  struct stat st {};
  // A missing file gives "" without a look at the cache, so removing the key file stops control
  // lines at once.
  if (stat(path, &st) != 0) return "";
  {
    std::lock_guard<std::mutex> hold(g_key_cache.lock);
    if (g_key_cache.path == path && same_file(g_key_cache.st, st)) return g_key_cache.key;
  }
  // Read without the lock, so a slow disk does not hold up other callers. Two threads may both
  // read the file; the later one simply refills the cache.
  std::string key = read_key_file(path);
  struct stat after {};
  std::lock_guard<std::mutex> hold(g_key_cache.lock);
  // clear() only sets the length to zero and would leave the old key's bytes in memory, so they
  // are overwritten first.
  OPENSSL_cleanse(g_key_cache.key.data(), g_key_cache.key.size());
  g_key_cache.key.clear();
  // An empty path matches no real one, so if the file changed during the read the next call reads
  // it again.
  g_key_cache.path.clear();
  // Kept only when the file did not change while it was read.
  if (stat(path, &after) == 0 && same_file(st, after)) {
    g_key_cache.path = path;
    g_key_cache.key = key;
    g_key_cache.st = st;
  }
  return key;
}

std::string read_key_file(const char *path) {
  FILE *f = DFOPEN(path, "rb");
  if (!f) return "";
  // Room for one character above the limit and the NUL. The extra character lets an overlong key
  // be recognised and refused, where a read of exactly TARNIL_KEY_MAX would cut it to a length
  // that passes.
  char buf[TARNIL_KEY_MAX + 2] = "";
  size_t n = fread(buf, 1, TARNIL_KEY_MAX + 1, f);
  DFCLOSE(f);
  buf[n] = 0;
  // Stops at CR or LF, so a line end added by an editor is not part of the key: " abc \r\n" gives
  // "abc" after the trim. A line of blanks only gives "".
  std::string key(buf, strcspn(buf, "\r\n"));
  size_t first = key.find_first_not_of(" \t");
  size_t last = key.find_last_not_of(" \t");
  key = first == std::string::npos ? "" : key.substr(first, last - first + 1);
  OPENSSL_cleanse(buf, sizeof buf);
  // A longer word is no key this server accepts.
  if (key.size() > TARNIL_KEY_MAX) key.clear();
  return key;
}

// ---- Server control and diagnostics ----

int row_shutdown(tarnil_call *c) {
  tarnil_printf(c->ch, "   Shutting down now\r\n");
  // Sent here because the dispatcher's own dot comes only after the handler returns, and by then
  // the shutdown has begun.
  dot(c->ch);
  emsg("Shutdown command\n");
  news_shutdown("tarnil shutdown command");
  return 1;
}

// Pausing and unpausing are the same call and differ only in its second argument.
int row_pause(tarnil_call *c) { return news_pause(c->a1, 28800); }
int row_unpause(tarnil_call *c) { return news_pause(c->a1, 2); }

int row_reload(tarnil_call *) {
  nini_apply();
  nini_reload_feeds();
  char ignore[NINI_TEXT_SIZE];
  emsg_set_ignore(nini_str_copy(nullptr, NINI_G_LOG_IGNORE, ignore, (int)sizeof ignore));
  return 1;
}

int row_threads(tarnil_call *c) { return thread_show_all(c->ch); }
// The hook is optional; without one the command does nothing and reports 1.
int row_report(tarnil_call *) {
  const news_hooks *hk = news_hooks_get();
  return hk->daily_status ? hk->daily_status() : 1;
}
int row_status(tarnil_call *c) { return nadmin_status_hook(c->m, ""); }

int row_hostname(tarnil_call *c) {
  char host[200] = "", tcp_host[200] = "";
  // gethostname may leave a cut name without its NUL. It gets 190 bytes and the byte after them is
  // set to 0, so the text ends in any case; a failure shows as "".
  if (gethostname(host, 190) != 0) host[0] = 0;
  host[190] = 0;
  tcp_hostname(tcp_host);
  return tarnil_printf(c->ch, " gethostname (%s), tcp_hostname (%s)\n", host, tcp_host);
}

int row_max_sessions(tarnil_call *c) {
  return tarnil_printf(c->ch, " g_news_max_sessions %d\n", nini_atoi(c->m, NINI_G_NEWS_MAX_SESSIONS));
}

// The length is fixed at 3, so what follows the third character does not affect the result.
int row_strncmpnc(tarnil_call *c) {
  return tarnil_printf(c->ch, " Result (%s,%s,3) %d \r\n", c->a1, c->a2, lib_strnicmp(c->a1, c->a2, 3));
}

[[noreturn]] int row_abort(tarnil_call *) { my_abort(__FILE__, __LINE__); }

int row_crash_now(tarnil_call *) {
  emsg("About to crash :-)\n");
  // Pushes the log out before the signal, since text still waiting in memory would go down with
  // the process.
  emsg_flush_all();
  news_signal(SIGSEGV);
  return 1;
}

// Holds two locks for a quarter of an hour: every thread that then wants them reaches the lock
// wait limit, which is what this tests.
int row_crash_mutex(tarnil_call *) {
  mutex_get(MUTEX_PULL, __FILE__, __LINE__);
  mutex_get(MUTEX_IDX, __FILE__, __LINE__);
  lib_sleep_ms(900000);
  return 1;
}

int row_mutex_crash(tarnil_call *) { return mutex_crash_dump(MUTEX_IDX, "A.B", __LINE__); }
int row_mutex_dump(tarnil_call *) { return mutex_line_dump(); }

int row_group_mutex(tarnil_call *c) {
  long long per_sec = lstat_ticks_per_sec();
  // Keeps the division below from dividing by zero when no tick rate is known.
  if (per_sec <= 0) per_sec = 1;
  std::string out;
  for (int line = 0; line < 5000; line++) {
    long long t = mutex_line_time_get(line);
    if (t <= 0) continue;
    char text[100];
    lib_snprintf(text, (int)sizeof text, "Line %d, %3.2f\r\n", line, (double)(t / per_sec));
    out += text;
  }
  // The lines were gathered first, so the session gets one write in place of up to 5000 small
  // ones.
  if (!out.empty()) tcp_write(c->ch, out.data(), (int)out.size());
  return 1;
}

int row_dump(tarnil_call *) {
  dmalloc_dump();
  emsg("Finished d_dump caused by command \n");
  return 1;
}

// Misusing freed blocks on a live server would corrupt its heap: the words only answer.
int row_testfree(tarnil_call *c) {
  return tarnil_printf(c->ch, " %s: not run on a live server\r\n", c->command);
}

int row_dfopen_dump(tarnil_call *) { return dfopen_write_dump(); }

int row_dfopen_stats(tarnil_call *) {
  dfopen_write_stats();
  return lib_dir_stats_report();
}

// Text for people only: find_row does not look at it, so a new command needs a row in a table and,
// separately, a line here.
const char k_help[] =
    "Debugging commands\r\n"
    "\tshowread groupwild\tShow last time group was read\r\n"
    "\tnewgroup x.y.z\tCreate a news group\r\n"
    "\trmgroup x.y.z\tDelete a news group\r\n"
    "\tnewsgroups c:\\newsgroups.txt Process file of news group descriptions\r\n"
    "\tcrash_now\r\n"
    "\tcreate_groups Create test news groups (debugging only)\r\n"
    "\tshowgroup\r\n"
    "\tshowbucket - List index contents of an actual bucket index\r\n"
    "\tshowbuckets - List all bucket files with status info\r\n"
    "\tcheckbuckets\r\n"
    "\tshowbucket\r\n"
    "\tsortall\r\n"
    "\tdump\r\n"
    "\tshowuse\r\n"
    "\tshowupto\r\n"
    "\tshowhead\r\n"
    "\tshowidx group n - show a single index entry for a group number\r\n"
    "\tshowblocks group - show the blocks pointing to index for a group\r\n"
    "\trebuild_index - Rebuild indexes from bucket idx files (may take a few hours)\r\n"
    "\trebuild_bucket NNN - Rebuild index for a specific bucket\r\n"
    "\trebuild_buckets - Rebuild each buckets index, it then does an rebuild_index -very slow\r\n"
    "\trebuild_buckets_live - Rebuild each buckets index, do a rebuild_index when this has finished\r\n"
    "\trebuild_hist - Rebuild history index from buckets (may take a few hours)\r\n"
    "\tgetold\r\n"
    "\tlistidx\r\n"
    "\tshowbody\r\n"
    "\tshowarticle\r\n"
    "\trule_list\r\n"
    "\trule_add group authuser toaddress\r\n"
    "\trule_del group authuser\r\n"
    "Manager commands\r\n"
    "\tupdate\r\n"
    "\tgetgroups\r\n"
    "\tgroup_merge  (add groups from an active file active.dat to server)\r\n"
    "\texpire\r\n"
    "\texpire_status \r\n"
    "\tstatus\r\n"
    "\tsetread rec.*\r\n"
    "\tsetunread rec.*\r\n"
    "\tshowread rec.*\r\n"
    "\tdropall \r\n"
    "\tgroup_split n - write 'n' files for use in feed sharing. \r\n"
    "\tshutdown \r\n"
    "\tkillitem groupname number\r\n"
    "\tkillsubject groupname xxxxx\r\n"
    "\tsearch groupname header string\r\n"
    "\treload  (re-read zarvonews.ini)\r\n";

// The help and its closing dot leave in one write.
int row_help(tarnil_call *c) {
  // The table row for help sets no_dot, otherwise the dispatcher would add a second dot after this
  // one.
  std::string text = std::string(k_help) + ".\r\n";
  tcp_write(c->ch, text.data(), (int)text.size());
  return 2;
}

int row_realip(tarnil_call *c) { return nntp_realip(c->m, c->a1, c->a2, c->a3); }

// ---- Rules and hiding ----

int row_limit_post(tarnil_call *c) { return postlimit_list(c->ch); }

// The rule_add, rule_del and rule_check rows set no_dot: their answer is a single line starting
// with +OK or -ERR, and a program reading it expects no closing dot. rule_list sends a list and
// keeps the dot.
int row_rule_add(tarnil_call *c) {
  char err[RULE_TEXT_SIZE] = "";
  if (rule_add(c->a1, c->a2, c->a3, (int)time(nullptr), 1, err))
    return tarnil_printf(c->ch, "+OK Added group=%s auth=%s to=%s\r\n", c->a1, c->a2, c->a3);
  return tarnil_printf(c->ch, "-ERR adding  group=%s auth=%s to=%s %s\r\n", c->a1, c->a2, c->a3, err);
}

int row_rule_del(tarnil_call *c) {
  // A missing word arrives as "" and not as null, so testing the first character is enough.
  if (!c->a2[0]) return tarnil_printf(c->ch, "  You must specify the GROUP and USER to delete a rule\r\n");
  if (rule_remove(c->a1, c->a2)) return tarnil_printf(c->ch, "+OK Deleted group=%s auth=%s\r\n", c->a1, c->a2);
  return tarnil_printf(c->ch, "-ERR Del failed group=%s auth=%s\r\n", c->a1, c->a2);
}

int row_rule_check(tarnil_call *c) {
  char to[RULE_TEXT_SIZE] = "";
  if (rule_find(c->a1, c->a2, to)) return tarnil_printf(c->ch, "+OK %s\r\n", to);
  return tarnil_printf(c->ch, "-ERR No rule for group=%s auth=%s\r\n", c->a1, c->a2);
}

int row_rule_list(tarnil_call *c) { return rule_list_send(c->ch); }

int row_hide_user(tarnil_call *c) {
  char out[HIDE_TEXT_SIZE];
  return tarnil_printf(c->ch, " Hidden user was (%s)\n", hide_user_scramble(c->a1, out));
}

int row_unhide_user(tarnil_call *c) {
  char out[HIDE_TEXT_SIZE];
  return tarnil_printf(c->ch, " Real user was (%s)\n", hide_user_unscramble(c->a1, out));
}

int row_testproxy(tarnil_call *c) {
  // proxy_find fills all three, but the reply names only the host and keeps the login out of the
  // session.
  char host[PROXY_TEXT_SIZE], user[PROXY_TEXT_SIZE], pass[PROXY_TEXT_SIZE];
  if (proxy_find(c->m, c->a1, host, user, pass))
    return tarnil_printf(c->ch, " host (%s) for group (%s)\n", host, c->a1);
  return tarnil_printf(c->ch, " No proxy host found for (%s)\r\n", c->a1);
}

// ---- Group table services ----

int row_showuse(tarnil_call *c) { return group_show_use(c->ch, c->a1); }
int row_showupto(tarnil_call *c) { return group_show_upto(c->ch, c->a1); }
int row_stats_groups(tarnil_call *c) { return group_volume(c->ch, c->a1, nullptr); }
// A missing or non-numeric argument reaches the service as 0, through tarnil_num.
int row_group_split(tarnil_call *c) { return group_volume_sort(c->ch, tarnil_num(c->a1)); }
int row_group_think(tarnil_call *c) { return group_volume_report(c->ch, tarnil_num(c->a1), tarnil_num(c->a2)); }
int row_test1(tarnil_call *) { return group_show_alloc(); }
int row_expire_pull(tarnil_call *) { return group_reset_pull(); }

int row_expire_pull_test(tarnil_call *c) {
  int gid = group_find(c->a1);
  tarnil_printf(c->ch, " need expire is now %d gid=%d \r\n", group_pull_pending(gid), gid);
  // The reset takes no group. The name given only chooses whose count is printed before and after
  // it.
  group_reset_pull();
  return tarnil_printf(c->ch, " need expire is now %d \r\n", group_pull_pending(gid));
}

int row_expire_group(tarnil_call *c) {
  int gid = group_find(c->a1);
  return gid > 0 ? idx_expire_one(gid) : 0;
}

// ---- Pulls ----

int row_update(tarnil_call *c) {
  pull_update_now();
  return tarnil_printf(c->ch, " Started pulling mechanism\r\n");
}

int row_updateone(tarnil_call *c) {
  int gid = group_find(c->a1);
  if (gid < 0) return tarnil_printf(c->ch, " Cannot find group (%s) \r\n", c->a1);
  // tarnil_printf flushes on each call, so this line is out before the pull starts and the
  // operator sees it while the pull runs.
  tarnil_printf(c->ch, " Pulling group (%s) from upstream feeds\r\n", c->a1);
  group_set_read(gid, 1);
  return pull_update_group(gid, 1);
}

int row_getgroups(tarnil_call *c) {
  pull_getgroups_now();
  return tarnil_printf(c->ch, " Getting groups from upstream servers\r\n");
}

int row_getold(tarnil_call *c) {
  // Without an argument the reset covers all groups, so the bare command is the widest one.
  const char *pattern = c->a1[0] ? c->a1 : "*";
  pull_upto_reset(pattern);
  return tarnil_printf(c->ch, " Reset upto for groups (%s)\r\n", pattern);
}

// ---- History and subject index services ----

int row_hist_delete(tarnil_call *c) { return hist_remove(c->a1); }
int row_rebuild_hist(tarnil_call *c) { return rebuild_hist(c->ch); }
// The history rebuild's progress, as replies on the control session.
int rebuild_note(void *context, const char *line) { return nntp_printf((mlink *)context, "%s", line); }
// c->m travels as a void pointer and rebuild_note casts it back, so what is passed here must be an
// mlink.
int row_rebuild_hist_fast(tarnil_call *c) { return hist_rebuild_from_dat(rebuild_note, c->m); }
// The memory index's nodes by the tenth of hist.idx's ring their record lies in.
int row_hist_analyze(tarnil_call *c) {
  long long tenth[10], empty = 0;
  // Fills empty and the ten counts and returns the total. Each count is then printed beside a
  // tenth of the ring: with 1000 records in the ring, every line ends in "/ 100".
  long long all = hist_node_counts(&empty, tenth);
  for (int i = 0; i < 10; i++) nntp_printf(c->m, "Bucket {%d] %lld / %d\n", i, tenth[i], hist_ring_records() / 10);
  nntp_printf(c->m, "Empty %lld, total %lld\n", empty, all);
  return 1;
}
int row_fts_flush(tarnil_call *) { return fts_flush_all(); }
int row_fts_expire(tarnil_call *) { return fts_expire(); }

// ---- Store tools ----

int row_showbuckets(tarnil_call *c) { return db_show_buckets(c->ch); }
int row_showhash(tarnil_call *c) { return db_show_hash(c->ch); }

int row_showhandles(tarnil_call *c) {
  db_show_handles(c->ch);
  return db_show_readers(c->ch);
}

int row_checkbuckets(tarnil_call *c) { return db_check_buckets(c->ch); }
int row_showbucket(tarnil_call *c) { return db_overlap_check(c->ch, tarnil_num(c->a1)); }

// Both files are names inside the home folder.
int row_test_bucket(tarnil_call *c) {
  // Checked before the names reach db_show_item. A missing argument is "" and is refused here as
  // well.
  if (!tarnil_home_name_ok(c->a1) || !tarnil_home_name_ok(c->a2))
    return tarnil_printf(c->ch, " Sorry (%s) (%s): give file names inside the home folder\r\n", c->a1, c->a2);
  return db_show_item(c->ch, c->a1, c->a2);
}

int row_sortall(tarnil_call *) { return db_sort_all(); }
int row_sort_one(tarnil_call *c) { return db_sort_bucket(tarnil_num(c->a1)); }
int row_reset_sorted(tarnil_call *) { return db_reset_sorted(); }
int row_expire_bucket(tarnil_call *c) { return db_delete_bucket(tarnil_num(c->a1)); }
int row_rebuild_test(tarnil_call *c) { return db_show_idx(c->ch, tarnil_num(c->a1)); }

int row_rebuild_bucket(tarnil_call *c) {
  // Starts empty, so the reply is valid text even if the rebuild leaves no message.
  char text[DB_TEXT_SIZE] = "";
  db_rebuild_bucket_idx(tarnil_num(c->a1), text);
  return tarnil_printf(c->ch, " %s\r\n", text);
}

// The rebuild commands write their progress to the channel themselves; the dispatcher adds only
// the closing dot.
int row_rebuild_index(tarnil_call *c) { return rebuild_index(c->ch, 0, 0, 0); }
int row_rebuild_buckets(tarnil_call *c) { return rebuild_buckets(c->ch, 0); }
// The same rebuild as rebuild_buckets, told apart only by the last argument.
int row_rebuild_buckets_live(tarnil_call *c) { return rebuild_buckets(c->ch, 1); }
int row_free_mblocks(tarnil_call *) { return idx_drop_all(); }
int row_xhash_handles(tarnil_call *c) { return xhash_handles(c->ch); }

int row_xover_all(tarnil_call *c) {
  const news_hooks *hk = news_hooks_get();
  // Hooks may be unset, hence the test before the call.
  if (hk->xover_expire_all_next) hk->xover_expire_all_next();
  return tarnil_printf(c->ch, "The next expire run will tidy up the xover data\r\n");
}

int row_expire(tarnil_call *c) {
  // Goes out before the nightly run is started, so the operator has an answer first.
  tarnil_printf(c->ch, "Starting expire\r\n");
  return news_start_nightly();
}

// The two xover commands share one function; the flag alone separates the plain run from the "all"
// one.
int row_expire_xover(tarnil_call *) { return xover_expire_all(0); }
int row_expire_xover_all(tarnil_call *) { return xover_expire_all(1); }

int row_stats_in_clear(tarnil_call *c) {
  item_stats_reset();
  return tarnil_printf(c->ch, "Incoming stats have been cleared (stats_in_clear)\r\n");
}

int row_stats_out_clear(tarnil_call *c) {
  feed_reset_stats();
  return tarnil_printf(c->ch, "Outgoing stats have been cleared \r\n");
}

// The command table: the first row whose word equals the command wins.
const tarnil_row k_rows[] = {
    // Server control and diagnostics.
    {"exit", row_shutdown, 0},
    {"shutdown", row_shutdown, 0},
    {"pause", row_pause, 0},
    {"unpause", row_unpause, 0},
    {"reload", row_reload, 0},
    {"threads", row_threads, 0},
    {"report", row_report, 0},
    {"status", row_status, 0},
    {"hostname", row_hostname, 0},
    {"g_news_max_sessions", row_max_sessions, 0},
    {"strncmpnc", row_strncmpnc, 0},
    {"abort", row_abort, 0},
    {"crash_now", row_crash_now, 0},
    {"crash_mutex", row_crash_mutex, 0},
    {"mutex_crash", row_mutex_crash, 0},
    {"mutex_dump", row_mutex_dump, 0},
    {"group_mutex", row_group_mutex, 0},
    {"dump", row_dump, 0},
    {"testfree1", row_testfree, 0},
    {"testfree2", row_testfree, 0},
    {"testfree3", row_testfree, 0},
    {"dfopen_dump", row_dfopen_dump, 0},
    {"dfopen_stats", row_dfopen_stats, 0},
    {"help", row_help, 1},
    {"realip", row_realip, 1},
    // Users, limits, rules and hiding.
    {"setused_all", tarnil_row_setused_all, 0},
    {"area_report", tarnil_row_area_report, 0},
    {"limit_report", tarnil_row_limit_report, 0},
    {"limit_newday", tarnil_row_limit_newday, 0},
    {"limit_newmonth", tarnil_row_limit_newmonth, 0},
    {"limit_reset", tarnil_row_limit_reset, 0},
    {"limit_post", row_limit_post, 0},
    {"rule_add", row_rule_add, 1},
    {"rule_del", row_rule_del, 1},
    {"rule_check", row_rule_check, 1},
    {"rule_list", row_rule_list, 0},
    {"hide_user", row_hide_user, 0},
    {"unhide_user", row_unhide_user, 0},
    {"testproxy", row_testproxy, 0},
    // Group table services.
    {"showuse", row_showuse, 0},
    {"showupto", row_showupto, 0},
    {"stats_groups", row_stats_groups, 0},
    {"group_split", row_group_split, 0},
    {"group_think", row_group_think, 0},
    {"test1", row_test1, 0},
    {"expire_pull", row_expire_pull, 0},
    {"expire_pull_test", row_expire_pull_test, 0},
    {"expire_group", row_expire_group, 0},
    // Pulls.
    {"update", row_update, 0},
    {"updateone", row_updateone, 0},
    {"getgroups", row_getgroups, 0},
    {"getold", row_getold, 0},
    // History and subject index services.
    {"hist_delete", row_hist_delete, 0},
    {"rebuild_hist", row_rebuild_hist, 0},
    {"rebuild_hist_fast", row_rebuild_hist_fast, 0},
    {"hist_analyze", row_hist_analyze, 0},
    {"fts_flush", row_fts_flush, 0},
    {"fts_expire", row_fts_expire, 0},
    // Store tools.
    {"showbuckets", row_showbuckets, 0},
    {"showhash", row_showhash, 0},
    {"showhandles", row_showhandles, 0},
    {"checkbuckets", row_checkbuckets, 0},
    {"showbucket", row_showbucket, 0},
    {"test_bucket", row_test_bucket, 0},
    {"sortall", row_sortall, 0},
    {"sort_one", row_sort_one, 0},
    {"reset_sorted", row_reset_sorted, 0},
    {"expire_bucket", row_expire_bucket, 0},
    {"rebuild_test", row_rebuild_test, 0},
    {"rebuild_bucket", row_rebuild_bucket, 0},
    {"rebuild_index", row_rebuild_index, 0},
    {"rebuild_buckets", row_rebuild_buckets, 0},
    {"rebuild_buckets_live", row_rebuild_buckets_live, 0},
    {"free_mblocks", row_free_mblocks, 0},
    {"xhash_handles", row_xhash_handles, 0},
    {"xover_all", row_xover_all, 0},
    {"expire", row_expire, 0},
    {"expire_xover", row_expire_xover, 0},
    {"expire_xover_all", row_expire_xover_all, 0},
    {"stats_in_clear", row_stats_in_clear, 0},
    {"stats_out_clear", row_stats_out_clear, 0},
};

// Searches this file's table first, then the three families, so a word present in both is served
// from here. The compare is exact and the dispatcher has lowered the command, which means a table
// word with a capital letter could not be reached.
const tarnil_row *find_row(const char *command) {
  for (const tarnil_row &r : k_rows)
    if (strcmp(r.word, command) == 0) return &r;
  // These tables carry no length: each must end with a row whose word is null, or the loop below
  // runs past its end. k_rows needs no such row, as its size is known.
  static const tarnil_row *const families[] = {tarnil_group_rows, tarnil_fix_rows, tarnil_test_rows};
  for (const tarnil_row *table : families)
    for (const tarnil_row *r = table; r->word; r++)
      if (strcmp(r->word, command) == 0) return r;
  return nullptr;
}

// The log line of an accepted control line: the key never, nor a password among the arguments.
void log_line(const char *command, const char *const *args, int count) {
  // Starts from the command, and the caller passes only the words after it, so the key is not in
  // this text to begin with.
  std::string text = command;
  for (int i = 0; i < count; i++) {
    // The fourth argument of "missing" is the password. An empty one is not starred, so the log
    // does not suggest that a password was given.
    bool secret = i == 3 && strcmp(command, "missing") == 0 && args[i][0];
    text += " ";
    text += secret ? "******" : args[i];
  }
  char shown[NNTP_LOG_TEXT];
  // The whole text passes through mask_log_text once more before it is logged.
  imsg("TARNIL ****** %s\n", mask_log_text(text.c_str(), shown, (int)sizeof shown));
}

}  // namespace

// ---- Shared helpers ----

int tarnil_printf(tcp_channel *ch, const char *fmt, ...) {
  // Formats into a tarnil_out of its own and flushes it at once, so a normal reply is one write.
  // Gives the length of the text, or 0 without a channel or when the final write fails. For long
  // listings a shared tarnil_out saves a write per line.
  if (!ch) return 0;
  tarnil_out out(ch);
  va_list ap;
  va_start(ap, fmt);
  int n = out.vprintf(fmt, ap);
  va_end(ap);
  return out.flush() ? n : 0;
}

int tarnil_out::printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vprintf(fmt, ap);
  va_end(ap);
  return n;
}

// Appends formatted text to buf_. A short result goes through the stack buffer; a longer one is
// formatted a second time, straight into buf_ at its known length.
int tarnil_out::vprintf(const char *fmt, va_list ap) {
  va_list again;
  // The first vsnprintf uses up ap, so a second pass needs its own copy.
  va_copy(again, ap);
  char small[2000];
  int n = vsnprintf(small, sizeof small, fmt, ap);
  // vsnprintf returns the full length without the NUL, so 1999 characters still fit and 2000 do
  // not.
  if (n >= (int)sizeof small) {
    size_t at = buf_.size();
    // One byte more for the NUL that vsnprintf writes, taken off again below: a text of 2500 grows
    // the buffer by 2501 and leaves it 2500 longer.
    buf_.resize(at + (size_t)n + 1);
    vsnprintf(buf_.data() + at, (size_t)n + 1, fmt, again);
    buf_.resize(at + (size_t)n);
  } else if (n > 0) {
    buf_.append(small, (size_t)n);
  }
  va_end(again);
  // Sends a long listing in pieces, so the buffer does not grow with the size of the answer.
  if (buf_.size() >= 31000) flush();
  return n < 0 ? 0 : n;
}

// With nothing to send, or no channel, it counts as success. The buffer is emptied even when the
// write fails, so a later flush does not send the same text again.
int tarnil_out::flush() {
  if (buf_.empty() || !ch_) return 1;
  int r = tcp_write(ch_, buf_.data(), (int)buf_.size());
  buf_.clear();
  return r > 0;
}

// Reads a leading number and clamps it to the range of int, so a huge argument cannot wrap into a
// small or negative one: "3000000000" gives 2147483647. Null and text without a number give 0, so
// callers cannot tell those from a typed 0.
int tarnil_num(const char *text) {
  if (!text) return 0;
  errno = 0;
  long long v = strtoll(text, nullptr, 10);
  if (v > 2147483647LL) return 2147483647;
  // The lowest int is written as a subtraction because 2147483648 itself does not fit an int.
  if (v < -2147483647LL - 1) return -2147483647 - 1;
  return (int)v;
}

// Returns the rest of the line after its nth space, for arguments that contain spaces: "tarnil KEY
// cmd a b" with 3 gives "a b". Each space counts, so two in a row count as two, and tabs do not
// count; the dispatcher's word split treats both differently. The result points into line and
// lives only as long as it does.
const char *tarnil_after_blank(const char *line, int n) {
  if (!line) return "";
  const char *p = line;
  for (int i = 0; i < n; i++) {
    p = strchr(p, ' ');
    if (!p) return "";
    p++;
  }
  return p;
}

std::string tarnil_trim(const char *text, int max) {
  std::string s = text ? text : "";
  size_t first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  size_t last = s.find_last_not_of(" \t");
  s = s.substr(first, last - first + 1);
  // Cut after the trim, so the result may end in a blank: " ab cd " with a limit of 3 gives "ab ".
  if ((int)s.size() > max) s.resize((size_t)max);
  return s;
}

// Accepts a relative path without control characters. Subfolders are allowed; an absolute path or
// an empty name is not.
int tarnil_home_name_ok(const char *name) {
  if (!name || !name[0] || name[0] == '/') return 0;
  for (const char *p = name; *p; p++)
    if ((unsigned char)*p < 0x20) return 0;
  // No part of the path may climb out of the folder.
  std::string path = name;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    // Compares a whole part between slashes, so "a/../b" is refused while "a..b" passes.
    if (path.compare(at, end - at, "..") == 0) return 0;
    at = end + 1;
  }
  return 1;
}

// Lifts the login requirement and the group limits of a session for as long as the object lives.
// The old values are kept here and put back by the destructor, so it belongs in a local variable
// around the one call that needs it. With a null session it does nothing.
tarnil_full_rights::tarnil_full_rights(mlink *m) : m_(m), login_required_(0) {
  if (!m) return;
  login_required_ = m->login_required;
  visible_ = mlink_read_groups(m);
  m->login_required = 0;
  mlink_set_read_groups(m, "*");
}

// Runs however the scope is left, so an early return cannot leave the session with full rights.
tarnil_full_rights::~tarnil_full_rights() {
  if (!m_) return;
  m_->login_required = login_required_;
  mlink_set_read_groups(m_, visible_.c_str());
}

// Runs a formatted line as a news command on the control session, with the reader's limits lifted.
// The rights come back only after nntp_command has returned. The line has room for 199 characters.
int tarnil_replay(mlink *m, const char *fmt, ...) {
  char line[200];
  va_list ap;
  va_start(ap, fmt);
  lib_vformat(line, (int)sizeof line, fmt, ap);
  va_end(ap);
  tarnil_full_rights rights(m);
  return nntp_command(m, line);
}

int tarnil_group_range(const char *group, int *gid, int *low, int *high, int *count) {
  *gid = group_find(group ? group : "");
  *low = *high = *count = 0;
  // For an unknown group *gid is negative and the three numbers stay 0, so a caller may print them
  // without testing first.
  return *gid >= 0 && group_range(*gid, low, high, count);
}

// Calls fn for each existing group whose name matches; a null or empty pattern takes them all. fn
// returns 0 to stop the walk.
int tarnil_each_group(const char *pattern, int (*fn)(void *ctx, int gid, const char *name), void *ctx) {
  int visited = 0;
  // Read once, so a group added above this number during the walk is not visited.
  int max = group_max_gid();
  for (int gid = 0; gid < max; gid++) {
    if (!group_exists(gid)) continue;
    char name[GROUP_TEXT_SIZE];
    group_name(gid, name);
    if (pattern && pattern[0] && !lib_list_match(pattern, name)) continue;
    // Counted before the call, so the group at which fn stops is part of the result.
    visited++;
    if (!fn(ctx, gid, name)) break;
  }
  return visited;
}

// ---- The key ----

int tarnil_key_init(void) {
  char path[NINI_TEXT_SIZE];
  nini_home_file(k_key_file, path);
  // An existing file is left alone whatever it holds, so a key set by hand is not replaced.
  if (access(path, F_OK) == 0) return 1;
  unsigned char raw[TARNIL_KEY_HEX / 2];
  // No weaker source is tried: without random bytes there is no key file, and read_key's "" makes
  // tarnil_key_check refuse every word.
  if (RAND_bytes(raw, (int)sizeof raw) != 1) {
    emsg("tarnil: no random bytes for a key, control lines stay refused\n");
    return 0;
  }
  char hex[TARNIL_KEY_HEX + 2];
  // Two digits per byte, so 10 becomes "0a". Each call also writes a NUL, which the next pair
  // overwrites and the newline below replaces at the end.
  for (int i = 0; i < (int)sizeof raw; i++) lib_snprintf(hex + 2 * i, 3, "%02x", raw[i]);
  OPENSSL_cleanse(raw, sizeof raw);
  hex[TARNIL_KEY_HEX] = '\n';
  hex[TARNIL_KEY_HEX + 1] = 0;
  char tmp[NINI_TEXT_SIZE + 10];
  lib_snprintf(tmp, (int)sizeof tmp, "%s_new", path);
  // A file left by an interrupted run would make the O_EXCL open below fail.
  remove(tmp);
  // Mode 0600 from the start, so there is no moment at which other users could open the key.
  // O_EXCL and O_NOFOLLOW insist on a new file and not a link, and O_CLOEXEC keeps the descriptor
  // from programs started meanwhile.
  int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  // The key is complete and flushed to disk under the temporary name before it is committed to the
  // real one, so a reader does not find half a key. A short write counts as a failure.
  bool ok = fd >= 0 && write(fd, hex, TARNIL_KEY_HEX + 1) == TARNIL_KEY_HEX + 1 && fsync(fd) == 0;
  // close may be the first to report a failed write, so its result counts too.
  if (fd >= 0 && close(fd) != 0) ok = false;
  OPENSSL_cleanse(hex, sizeof hex);
  if (!ok || !lib_file_commit_tmp(tmp, path, __FILE__, __LINE__)) {
    emsg("tarnil: cannot write %s: %s\n", path, strerror(errno));
    remove(tmp);
    return 0;
  }
  imsg("tarnil: wrote a new control key to %s\n", path);
  return 1;
}

// size includes the NUL. A buffer smaller than TARNIL_KEY_MAX + 1 may receive a cut key, which
// tarnil_key_check would then refuse. Gives 0 when there is no key.
int tarnil_key_read(char *out, int size) {
  if (!out || size < 1) return 0;
  std::string key = read_key();
  lib_ncpy(out, key.c_str(), size - 1);
  OPENSSL_cleanse(key.data(), key.size());
  return out[0] ? 1 : 0;
}

int tarnil_key_check(const char *word) {
  std::string key = read_key();
  // An empty key means a missing, unreadable or unusable file. It must refuse everything;
  // otherwise an empty word would match it.
  if (key.empty() || !word) return 0;
  // Both sides padded to one size: the time does not tell how much of the word was right.
  char want[TARNIL_KEY_MAX + 1] = {}, got[TARNIL_KEY_MAX + 1] = {};
  // Fits because read_key_file drops any key longer than TARNIL_KEY_MAX; raising that limit in one
  // place only would break this copy.
  memcpy(want, key.data(), key.size());
  size_t len = strlen(word);
  // A longer word is not copied at all. Its length cannot equal that of a stored key, so the
  // comparison below refuses it.
  if (len <= TARNIL_KEY_MAX) memcpy(got, word, len);
  int ok = len == key.size() && CRYPTO_memcmp(want, got, sizeof want) == 0;
  OPENSSL_cleanse(want, sizeof want);
  OPENSSL_cleanse(got, sizeof got);
  OPENSSL_cleanse(key.data(), key.size());
  return ok;
}

// ---- The dispatcher ----

int tarnil_command(mlink *m, const char *, const char *line) {
  // The order matters: origin, word split, key, log, lookup, handler. Nothing about commands is
  // answered before the key was accepted. Returns 0 only for a null session or too few words; the
  // other refusals answer the client and return 1.
  if (!m) return 0;
  tcp_channel *ch = m->link;
  if (!strstr(m->who.peer_addr, "127.0.0.") && !m->who.realip) {
    tarnil_printf(ch, "500 Sorry tarnil only works from 127.0.0.1, not (%s)\r\n", m->who.peer_name);
    dot(ch);
    return 1;
  }

  // strtok_r writes NULs into the text it splits, so it works on a copy, and handlers still get
  // the untouched line. The words point into this array and are valid only until this function
  // returns.
  char copy[TARNIL_LINE_SIZE];
  lib_ncpy(copy, line ? line : "", TARNIL_LINE_MAX);
  const char *words[TARNIL_WORDS_MAX];
  int count = 0;
  char *save = nullptr;
  for (char *w = strtok_r(copy, " \t\r\n", &save); w && count < TARNIL_WORDS_MAX; w = strtok_r(nullptr, " \t\r\n", &save))
    words[count++] = w;
  // The first word is the one that led here and the second is the key, so fewer than two cannot be
  // checked. 28 is the length in bytes of the reply.
  if (count < 2) {
    tcp_write(ch, "500 Insufficient parameters\n", 28);
    return 0;
  }
  // A refused line is logged without its words, so neither a mistyped key nor its arguments end up
  // in the log.
  if (!tarnil_key_check(words[1])) {
    imsg("TARNIL ****** refused: wrong key from %s\n", m->who.peer_name);
    tarnil_printf(ch, "500 Sorry wrong tarnil key\r\n");
    dot(ch);
    return 1;
  }

  char command[TARNIL_LINE_SIZE] = "";
  if (count > 2) lib_ncpy(command, words[2], TARNIL_LINE_MAX);
  // Commands work in any case, "HELP" like "help"; the arguments keep theirs.
  lib_str_lower(command);
  const char *args[4];
  // Missing arguments become "", so handlers may read them without a null test. In "tarnil KEY
  // rule_add g u t" the words from index 3 become a1 "g", a2 "u" and a3 "t", and the fourth stays
  // "".
  for (int i = 0; i < 4; i++) args[i] = count > 3 + i ? words[3 + i] : "";
  // Before the lookup, so an unknown command with a good key leaves a trace too.
  log_line(command, args, 4);

  const tarnil_row *row = find_row(command);
  if (!row) {
    tarnil_printf(ch, "500 Unknown manager command (%s) - try help\r\n", command);
    dot(ch);
    return 1;
  }
  tarnil_call call{m, ch, command, args[0], args[1], args[2], args[3], line ? line : ""};
  // The handler's result is not used, so a handler has to tell the client about a failure in its
  // own text.
  row->handler(&call);
  // The dot tells the client that the answer is over. Handlers whose row sets no_dot send their
  // own or answer with a single line.
  if (!row->no_dot) dot(ch);
  return 1;
}
