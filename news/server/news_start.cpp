// The server's life: start-up in its fixed order, the marker files that tell the next start,
// the watchdog and companion programs what state the server is in, the accept loop, and the clean
// stop.
//
// Every subsystem comes up at its own place in news_server_main and goes down at its own place
// in zarvo_exiting; a subsystem that is not part of the build has no step at all.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "common/clib_server.h"
#include "common/misc.h"
#include "common/user.h"
#include "common/webio.h"
#include "common/webio_vlist.h"
#include "news/control/tarnil.h"
#include "news/feed/feed.h"
#include "news/feed/pull.h"
#include "news/feed/xindex.h"
#include "news/intake/item.h"
#include "news/intake/part.h"
#include "news/mail/getmail.h"
#include "news/mail/perflog_plug.h"
#include "news/mail/rule.h"
#include "news/mail/smtp.h"
#include "news/mail/tomail.h"
#include "news/news.h"
#include "news/news_hooks.h"
#include "news/link/hide.h"
#include "news/nntp/listen.h"
#include "news/link/mask.h"
#include "news/nntp/nntp.h"
#include "news/link/nthread.h"
#include "news/nntp/post.h"
#include "news/nntp/proxy.h"
#include "news/server/item_plug.h"
#include "news/server/lumbrin_plug.h"
#include "news/server/nadmin_plug.h"
#include "news/server/news_idle.h"
#include "news/server/news_int.h"
#include "news/server/nntp_plug.h"
#include "news/server/watchdog.h"
#include "news/settings/nini.h"
#include "news/settings/nlib.h"
#include "news/shutdown.h"
#include "news/store/db.h"
#include "news/store/fts.h"
#include "news/store/group.h"
#include "news/store/hist.h"
#include "news/store/index.h"
#include "news/store/long.h"
#include "news/store/msg.h"
#include "news/store/pcache.h"
#include "news/store/xover.h"
#include "news/web/hallast.h"
#include "news/web/madmin.h"
#include "news/web/nadmin.h"
#include "news/web/perflog.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/dstr.h"
#include "runtime/emsg.h"
#include "runtime/ex_auth.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_escape.h"
#include "runtime/lib_file.h"
#include "runtime/lib_size.h"
#include "runtime/lib_strlist.h"
#include "runtime/lib_text.h"
#include "runtime/limit.h"
#include "runtime/mutex.h"
#include "runtime/proclist.h"
#include "runtime/svc.h"
#include "runtime/tcplib.h"
#include "runtime/thread.h"
#include "runtime/trace.h"
#include "runtime/verify.h"
#include "runtime/vini.h"

namespace {

char g_log_path[NEWS_TEXT_SIZE];
std::atomic<int> g_clean_stop_started{0};

const char *const k_listen_marker = "listen.is";
// Spare session threads kept ready, and the count below which more are started.
constexpr int k_spare_pool = 256;
constexpr int k_spare_low = 128;
const char *const k_busy_marker = "busy.db";
const char *const k_lock_file = "zarvonews.lock";

bool blank(const char *text) {
  for (; *text; text++)
    if (*text != ' ' && *text != '\t' && *text != '\r' && *text != '\n') return false;
  return true;
}

// Writes a marker file (empty unless text is given) under a temporary name and renames it into
// place, so a link planted at the name is replaced, never followed. 1 when written.
int write_marker(const char *name, const char *text) {
  char tmp[NEWS_TEXT_SIZE];
  lib_snprintf(tmp, (int)sizeof tmp, "%.500s.tmp", name);
  unlink(tmp);  // a leftover of a crash, or a planted link: O_EXCL below never follows one
  int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  size_t n = text ? strlen(text) : 0;
  bool ok = n == 0 || write(fd, text, n) == (ssize_t)n;
  if (fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (ok && lib_file_commit_tmp(tmp, name, __FILE__, __LINE__)) return 1;
  int saved = errno;
  unlink(tmp);
  errno = saved;
  return 0;
}

// Ends a start that must not go on: said on the console and in the log, exit status 1.
[[noreturn]] void refuse_start(const char *fmt, ...) {
  char text[NEWS_TEXT_SIZE];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  printf("%s\n", text);
  emsg("%s\n", text);
  fflush(NULL);
  exit(1);
}

// Everything the server writes lives in its home: a folder that others may write would let them
// plant files and links there.
void check_home_private(void) {
  struct stat st;
  if (stat(".", &st) != 0) refuse_start("Cannot read the home folder (%.500s): %s", news_home(), strerror(errno));
  if (st.st_uid != geteuid() && st.st_uid != 0)
    refuse_start("Refusing to start: the home folder (%.500s) belongs to another user (uid %d)", news_home(),
                 (int)st.st_uid);
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    refuse_start("Refusing to start: users other than its owner may write the home folder (%.500s, mode "
                 "%03o); make it writable by its owner only",
                 news_home(), (unsigned)(st.st_mode & 0777));
}

// One server per home: the lock is held for the process's life (the descriptor is never closed)
// and names the process that holds it. Taken before any other file of the home is touched.
void take_home_lock(void) {
  int fd = open(k_lock_file, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    refuse_start("Cannot write in the home folder (%.500s): %s: %s", news_home(), k_lock_file, strerror(errno));
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int saved = errno;
    char holder[32] = "";
    ssize_t n = pread(fd, holder, sizeof holder - 1, 0);
    holder[n > 0 ? n : 0] = 0;
    holder[strcspn(holder, "\r\n")] = 0;
    close(fd);
    if (saved == EWOULDBLOCK)
      refuse_start("Another server (process %.20s) is running in the home folder (%.500s); not starting",
                   holder[0] ? holder : "unknown", news_home());
    refuse_start("Cannot lock %.100s in the home folder (%.500s): %s", k_lock_file, news_home(), strerror(saved));
  }
  char text[32];
  int len = snprintf(text, sizeof text, "%d\n", (int)getpid());
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text, (size_t)len, 0) != len)
    refuse_start("Cannot write in the home folder (%.500s): %s: %s", news_home(), k_lock_file, strerror(errno));
}

int dstr_error(const char *text) { return emsg("error: %.500s\n", text); }

void quota_master_hook(const char *host, const char *password) { limit_set_master(host, password); }
void login_cache_hook(int seconds) { user_cache_life_set(seconds); }
void piles_hook(void) { db_load_piles(); }
void spools_hook(void) { db_load_spools(); }

// Critical exit: feeds are turned away before the store closes.
int pause_for_shutdown(void) { return news_pause("shutdown", 3600); }

const char *group_name_hook(int gid, char *buf, int size) {
  char name[GROUP_TEXT_SIZE];
  group_name(gid, name);
  return lib_ncpy(buf, name, size - 1);
}

// The group table's and the article store's part of the housekeeping and store hooks; the other
// entries stay.
void plug_group_hooks() {
  news_hooks hooks = *news_hooks_get();
  hooks.group_max_gid = group_max_gid;
  hooks.group_exists = group_exists;
  hooks.group_name = group_name_hook;
  hooks.group_last_gid = group_last_gid;
  hooks.group_close_files = group_close_files;
  hooks.group_age_daily = group_age_daily;
  hooks.group_reset_daily = group_reset_daily;
  hooks.item_expire_expired = item_expire_expired;
  hooks.db_expire_tick = db_expire_tick;
  hooks.db_sort_bucket = db_sort_bucket;
  hooks.rej_log_flush = rej_log_flush;
  hooks.loguse_close = loguse_close;
  hooks.feed_group_new = feed_group_new;
  hooks.pull_upto_get = pull_upto_get;
  hooks.xindex_expired = xindex_expired;
  news_hooks_set(&hooks);
}

// The article index's periodic flush and nightly expiry.
// The subject index's nightly expiry.
void plug_fts_hooks() {
  news_hooks hooks = *news_hooks_get();
  hooks.fts_expire = fts_expire;
  news_hooks_set(&hooks);
}

void plug_index_hooks() {
  news_hooks hooks = *news_hooks_get();
  hooks.idx_flush_some = idx_flush_some;
  hooks.idx_expire_all = idx_expire_all;
  hooks.long_expire_all = long_expire_all;
  news_hooks_set(&hooks);
}

// The nightly overview expiry.
void plug_xover_hooks() {
  news_hooks hooks = *news_hooks_get();
  hooks.xover_expire_all = xover_expire_all;
  news_hooks_set(&hooks);
}

// The history's files, and the long history's queue, which lives only in memory until written.
int history_write_back() {
  hist_close();
  if (!nini_int(nullptr, NINI_G_DB_NOSTORE)) long_flush_all();
  return 1;
}

// What a configuration apply re-runs in the modules of this build.
void plug_apply_hooks() {
  nini_apply_hooks hooks{};
  hooks.limit_set_master = quota_master_hook;
  hooks.user_cache_life_set = login_cache_hook;
  hooks.db_load_piles = piles_hook;
  hooks.db_load_spools = spools_hook;
  hooks.flt_load = [] { flt_load(); };
  hooks.feed_load = feed_load;
  hooks.tomail_load = tomail_load;
  hooks.pull_load = [] { pull_load(); };
  nini_set_apply_hooks(&hooks);
}

// The TLS key and certificate, and with g_ssl_per_domain a certificate for each domain name.
void name_tls_files() {
  tcp_ssl_files("zarvo_priv.pem", "zarvo_cert.pem");
  tcp_ssl_dir("ssl");
}

void name_tls_domains() {
  if (!nini_int(nullptr, NINI_G_SSL_PER_DOMAIN)) return;
  strlist *names = nullptr;
  vini_handle *view = nullptr;
  VINI_HANDLE_NEW(&view);
  VINI_LOCK();
  for (vini_table *t = vini_global(); t; t = vini_domain_next(t)) {
    vini_handle_switch(view, t);
    STRLIST_ADD(&names, nini_domain_name(view), 0);
  }
  vini_unlock();
  VINI_HANDLE_FREE(&view);
  strlist *old = tcp_ssl_domains(names);
  strlist_free(&old);
}

// The process-list library; a priority lowering that fails is only noted.
void process_list_start() {
  char text[NEWS_TEXT_SIZE];
  int code = pslib_init();
  if (code != 0) emsg("pslib_init: %s", pslib_error_text(code, text));
  if (!pslib_lower_priority("netscape.exe", text, (int)sizeof text)) imsg("pslib_lower_priority: %s\n", text);
}

}  // namespace

// An earlier run that left "listen.is" behind died: its log (rotated to "news2.log" a moment
// ago) is kept as "news_crashed.log", the one before as "news_crashed2.log".
void news_unclean_start_test(void) {
  if (lib_file_exists(k_listen_marker)) {
    news_set_unclean_start();
    remove("news_crashed2.log");
    rename("news_crashed.log", "news_crashed2.log");
    rename("news2.log", "news_crashed.log");
  }
  if (lib_file_exists(k_busy_marker)) news_set_db_was_open();
  if (lib_file_exists("busy2.db")) {
    remove("busy2.db");
    news_set_db_was_open();
  }
  imsg("%s", news_unclean_start() ? "mail: Startup is UNCLEAN\n" : "mail: Startup is CLEAN\n");
}

namespace {

// Entries the history keeps in memory: g_history_max, else sized from g_max_items.
int history_records() {
  long long records = lib_size_parse_bytes(nini_str(nullptr, NINI_G_HISTORY_MAX));
  if (records > 0) return (int)std::min<long long>(records, 100000000);
  long long items = lib_size_parse_bytes(nini_str(nullptr, NINI_G_MAX_ITEMS));
  if (items > 1000000) return 14000000;
  if (items > 200000) return 7000000;
  return 3000000;
}

// The self-test switches: the first argument that names one runs it with the next argument as
// its word. 1 when a test ran (start-up then goes to the clean stop).
int run_self_test(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    const char *word = i + 1 < argc ? argv[i + 1] : "";
    if (strcmp(argv[i], "-hist") == 0) {
      hist_test(word);
      return 1;
    }
    if (strcmp(argv[i], "-msg") == 0) {
      msg_test(word);
      return 1;
    }
    if (strcmp(argv[i], "-db") == 0) {
      db_test(word);
      return 1;
    }
    if (strcmp(argv[i], "-group") == 0) {
      group_test(word);
      return 1;
    }
    if (strcmp(argv[i], "-item") == 0) {
      item_test(word);
      return 1;
    }
    if (strcmp(argv[i], "-long_test") == 0) {
      long_test();
      return 1;
    }
    if (strcmp(argv[i], "-pull") == 0) {
      pull_test(word);
      return 1;
    }
  }
  return 0;
}

// The end of news_server_main, also where start-up stops early.
int finish(void) {
  zarvo_exiting();
  dmalloc_mark();
  dfopen_exit();
  svc_stopped();
  return 0;
}

}  // namespace


int news_write_exit_markers(void) {
  int yelvan = write_marker("yelvan/yelvan.exit", nullptr);
  int mon = write_marker("mon.exit", nullptr);
  return yelvan && mon ? 1 : 0;
}

int news_exit_file_check(void) {
  char name[NEWS_TEXT_SIZE];
  news_prog_file(".exit", name, (int)sizeof name);
  if (!lib_file_exists(name)) return 0;
  imsg("Found %s, so shutting down\n", name);
  startstop_log("Shutdown: Found exit file (%s)\n", name);
  news_stop();
  if (remove(name) != 0) emsg("Unable to remove the exit file %s\n", strerror(errno));
  return 1;
}

int news_authent_start(void) {
  ex_set_trace(1);
  char command[NEWS_TEXT_SIZE], number[NEWS_TEXT_SIZE];
  nini_str_copy(nullptr, NINI_G_AUTHENT_PROCESS, command, (int)sizeof command);
  imsg("Auth command (%s)\n", command);
  // Blank: no helpers, logins use the system account logon.
  if (blank(command)) return 1;
  nini_str_copy(nullptr, NINI_G_AUTHENT_NUMBER, number, (int)sizeof number);
  int count = atoi(number);
  if (count < 1) count = 1;
  ex_init(imsg, emsg, count, command);
  char domain[NEWS_TEXT_SIZE];
  nini_str_copy(nullptr, NINI_G_AUTHENT_DOMAIN, domain, (int)sizeof domain);
  lib_str_lower(domain);
  user_setex(1, strstr(domain, "true") || blank(domain) ? 1 : 0);
  return 1;
}

namespace {

// How a start-up step leaves: on to the next, to the end of the run, or out at once (a stop
// request starts nothing and has nothing to end).
enum start_end { START_ON, START_FINISH, START_LEAVE };

// Settings, the home folder's name and the crash hooks. Lines before the home folder is known
// are kept and written to its log later; no file is touched before the home's lock is held.
start_end start_settings(int, char **) {
  char text[NEWS_TEXT_SIZE];
  // A stop request reads the settings only to find the home: their routine lines on the
  // console would read as a server starting. Its errors still show.
  int stopping = news_opt_stop();
  if (stopping) emsg_set_level("error");
  else emsg_capture_start();
  emsg_set_log_path("");
  emsg_set_flush(1);

  plug_apply_hooks();
  if (!mini_read()) {
    fflush(NULL);
    exit(NINI_EXIT_NO_INI);
  }
  trace_init(imsg);
  svc_register(news_exe_path());
  if (!stopping) emsg_set_level(nini_str_copy(nullptr, NINI_G_LOG_LEVEL, text, (int)sizeof text));
  news_set_home(nini_str_copy(nullptr, NINI_G_HOME, text, (int)sizeof text));
  verify_init();
  dmalloc_set_crash_hook(news_dmalloc_crash_hook);
  lib_set_abort_log_hook(news_lib_abort_hook);
  news_set_critical_exit(news_critical_exit);
  return START_ON;
}

start_end start_home(int, char **) {
  if (blank(news_home())) {
    const char *fatal = "Fatal error, home not defined in zarvoftp.ini, must be in the first domain defined\n";
    printf("%s", fatal);
    emsg("%s", fatal);
    my_abort(__FILE__, __LINE__);
  }
  lib_snprintf(g_log_path, (int)sizeof g_log_path, "%.500s/%.200s", news_home(), "news.log");
  // Every marker and log below is relative to the home folder: never run anywhere else.
  if (chdir(news_home()) != 0) {
    printf("Cannot change to the home folder (%.500s): %s\n", news_home(), strerror(errno));
    emsg("Cannot change to the home folder (%.500s): %s\n", news_home(), strerror(errno));
    fflush(NULL);
    exit(1);
  }
  check_home_private();
  return START_ON;
}

// -stop asks the running server to end through its exit files.
start_end start_stop_request(int, char **) {
  if (!news_opt_stop()) return START_ON;
  char name[NEWS_TEXT_SIZE];
  write_marker(news_prog_file(".exit", name, (int)sizeof name), nullptr);
  write_marker("mon.exit", nullptr);
  return START_LEAVE;
}

start_end start_lock(int, char **) {
  char name[NEWS_TEXT_SIZE], text[NEWS_TEXT_SIZE];
  take_home_lock();
  name_tls_files();
  name_tls_domains();
  // An exit file that stays would stop every later start at once.
  if (remove(news_prog_file(".exit", name, (int)sizeof name)) != 0 && errno != ENOENT)
    refuse_start("Cannot remove the exit file (%.500s/%.200s): %s", news_home(), name, strerror(errno));
  lib_snprintf(text, (int)sizeof text, "%d\n", (int)getpid());
  // Without its markers a crash would never read as unclean.
  if (!write_marker(news_prog_file(".pid", name, (int)sizeof name), text))
    refuse_start("Cannot write the marker file (%.500s/%.200s): %s", news_home(), name, strerror(errno));
  return START_ON;
}

start_end start_log(int, char **) {
  printf("Log file is (%s)\n", g_log_path);
  if (!emsg_set_log_path(g_log_path))
    refuse_start("Cannot write the log file (%.500s): %s", g_log_path, strerror(errno));
  emsg_rotate(g_log_path);

  dstr_init(100000000, dstr_error);
  tcp_init(imsg);
  mask_install();
  tcp_set_noinherit(1);
  tcp_set_bigbuf();
  emsg_capture_replay();

  // The stamp is "Mmm dd yyyy hh:mm:ss": the date, then the time after its last blank.
  char date[100];
  news_build_stamp(date, (int)sizeof date);
  char *time_part = strrchr(date, ' ');
  if (time_part) *time_part++ = 0;
  imsg("%s %.500s starting - built on %.500s %.500s\n", "ZarvoNews", NEWS_VERSION, date,
       time_part ? time_part : "");
  startstop_log("%s %.500s starting - built on %.500s %.500s\n", "ZarvoNews", NEWS_VERSION, date,
                time_part ? time_part : "");
  dfopen_init(imsg);
  dfopen_debug_logs();
  // A client can fill the descriptor table: the server rides that out, it does not die of it.
  dfopen_limit_fault(0);
  // Flushed after every line until the periodic tasks apply g_log_flush.
  emsg_set_flush(1);

  char *probe = DSTRDUP("testing dmalloc");
  DFREE(probe);
  dmalloc_verify();
  return START_ON;
}

start_end start_process(int, char **) {
  if (!news_test_flag()) {
    printf("Detaching server process\n");
    lib_detach();
  }
  process_list_start();
  news_unclean_start_test();
  if (!news_test_flag()) news_watchdog_check(news_exe_path());
  news_hooks hooks = *news_hooks_get();
  hooks.watchdog_age_check = news_watchdog_age_check;
  news_hooks_set(&hooks);
  news_idle_plug();
  item_plug_install();
  news_authent_start();
  name_tls_files();
  return START_ON;
}

start_end start_history(int, char **) {
  hist_init(50000000, history_records());
  part_init();
  group_reinit();
  plug_group_hooks();
  post_hooks_plug();
  news_critical_register(NEWS_CRIT_GROUP_FILES, group_close_files);
  news_critical_register(NEWS_CRIT_HIST, history_write_back);
  // A killed run lost the long history's queue: what it held is among the newest records.
  if (news_unclean_start() && !nini_int(nullptr, NINI_G_DB_NOSTORE)) {
    long_recover();
    long_requeue_recent();
  }
  emsg_set_buffered(1);
  return START_ON;
}

start_end start_store(int, char **) {
  char text[NEWS_TEXT_SIZE];
  imsg("init: db_init\n");
  emsg_set_feedout_size(lib_size_parse_bytes(nini_str_copy(nullptr, NINI_G_LOG_FEEDOUT_SIZE, text, (int)sizeof text)));
  news_critical_register(NEWS_CRIT_PAUSE, pause_for_shutdown);
  db_init();
  news_critical_register(NEWS_CRIT_DB, db_close);
  // Groups left without a name by a damaged names file get theirs back before any article
  // could make a second group of the same name.
  db_rebuild_names();
  group_names_repaired();
  {
    const perflog_plug plug = {perflog_disabled, perflog_sample_period, perflog_sample, perflog_flush};
    perflog_plug_install(&plug);
    perflog_set_sent_counter(feed_total_sent);
    perflog_init();
  }
  imsg("init: self_monitor\n");
  selfmonitor_start();
  return START_ON;
}

start_end start_index(int, char **) {
  char folder[NINI_TEXT_SIZE];
  nini_str_copy(nullptr, NINI_G_INDEX_PATH, folder, (int)sizeof folder);
  if (!idx_init(std::max(group_max_gid(), (int)IDX_MIN_GIDS), folder)) return START_FINISH;
  // What followed a cut in the journal is in the bucket indexes: it is back before intake.
  int since = 0;
  if (idx_newdata_cut(&since)) db_reindex_since(since);
  // Groups whose marks the group list files lost, or a killed run left a reserved run open in,
  // count what their index records hold.
  idx_recount_at_start(news_unclean_start());
  news_critical_register(NEWS_CRIT_IDX, idx_write_newdata);
  plug_index_hooks();
  return START_ON;
}

start_end start_pulls(int, char **) {
  char text[NEWS_TEXT_SIZE];
  if (blank(nini_str_copy(nullptr, NINI_G_WORK_PATH, text, (int)sizeof text))) {
    emsg("Shutting down as g_work_path is blank\n");
    printf("Shutting down as g_work_path is blank\n");
    startstop_log("g_work_path is blank\n");
    return START_FINISH;
  }
  imsg("init: pull_init (%s)\n", text);
  pull_init(text);
  news_critical_register(NEWS_CRIT_PULL, pull_upto_close);
  news_hooks hooks = *news_hooks_get();
  hooks.pull_idle = pull_idle;
  hooks.pull_log_flush = pull_log_flush;
  hooks.pull_getgroups_now = pull_getgroups_now;
  hooks.pull_load = pull_load;
  hooks.pull_update_now = pull_update_now;
  news_hooks_set(&hooks);
  msg_init(text);
  return START_ON;
}

start_end start_xover(int, char **) {
  char folder[NINI_TEXT_SIZE];
  if (blank(nini_str_copy(nullptr, NINI_G_XOVER_PATH, folder, (int)sizeof folder)))
    lib_snprintf(folder, (int)sizeof folder, "%s/xover", news_home());
  imsg("init: xover init \n");
  xover_init(folder);
  plug_xover_hooks();
  return START_ON;
}

start_end start_feeds(int, char **) {
  imsg("init: feed load\n");
  char folder[NINI_TEXT_SIZE], size[NINI_TEXT_SIZE];
  nini_str_copy(nullptr, NINI_G_BACKSTORE_PATH, folder, (int)sizeof folder);
  nini_str_copy(nullptr, NINI_G_BACKSTORE_SIZE, size, (int)sizeof size);
  feed_back_init(folder, lib_size_parse_double(size));
  feed_safe_start(news_unclean_start());
  feed_load();
  news_hooks hooks = *news_hooks_get();
  hooks.feed_idle = feed_idle;
  news_hooks_set(&hooks);
  return START_ON;
}

start_end start_access(int, char **) {
  imsg("init: limit load\n");
  limit_load();
  imsg("init: hide load\n");
  hide_load();
  tarnil_key_init();
  web_set_localhost_admin(vini_global_true(NINI_G_ADMIN_LOCALHOST));
  web_vlist_set_saver(nini_save_ex);
  news_hooks hooks = *news_hooks_get();
  hooks.web_set_localhost_admin = web_set_localhost_admin;
  news_hooks_set(&hooks);
  lumbrin_plug_install();
  nadmin_plug_install();
  nntp_plug_install();
  // The local admin setting and the admin pages come here, with their modules.
  imsg("init: reader proxy\n");
  proxy_start();
  nadmin_init();
  listen_plug plug{};
  plug.web_proc = madmin_proc;
  plug.smtp_proc = smtp_proc;
  plug.idle = news_idle;
  plug.note_drops = news_note_listen_drops;
  listen_plug_set(&plug);
  return START_ON;
}

// A self-test option runs here, with every module up, and ends the run.
start_end start_self_test(int argc, char **argv) {
  if (run_self_test(argc, argv)) return START_FINISH;
  xindex_start();
  return START_ON;
}

start_end start_markers(int, char **) {
  // Left by an earlier orderly stop, it would tell the installer this running server stopped.
  if (remove("stopped.ok") != 0 && errno != ENOENT) emsg("Cannot remove stopped.ok: %s\n", strerror(errno));
  if (!write_marker(k_listen_marker, nullptr) || !write_marker(k_busy_marker, nullptr)) {
    const char *why = strerror(errno);
    printf("Cannot write the marker files in the home folder (%.500s): %s\n", news_home(), why);
    emsg("Cannot write the marker files in the home folder (%.500s): %s\n", news_home(), why);
    finish();
    fflush(NULL);
    exit(1);
  }
  return START_ON;
}

start_end start_services(int, char **) {
  // Session threads wait ready before the first client comes: a burst of connections to a
  // fresh server finds them as a later burst does, and the pool refills in the background.
  th_spare_pool(k_spare_pool, k_spare_low);

  // The settings-form check starts here, with its module.
  nadmin_glob_missing_write();
  pcache_init();
  tomail_load();
  news_start_sorting();
  getmail_start();
  tomail_start();
  imsg("init: rule load\n");
  rule_load();
  if (group_used_backup()) {
    emsg("Running expire of index during startup as active.dat was lost... please wait\n");
    idx_expire_all();
    emsg("Running expire of index during startup as active.dat was lost... FINISHED\n");
  }
  plug_fts_hooks();
  if (!nini_int(nullptr, NINI_G_FTS_DISABLE)) {
    news_critical_register(NEWS_CRIT_FTS, fts_save_cache);
    news_start_fts();
  }
  return START_ON;
}

// The run itself: it returns when the server stops.
start_end start_run(int, char **) {
  news_start_resume();
  printf("news run starting\n");
  fflush(stdout);
  if (!startnews()) {
    finish();
    fflush(NULL);
    exit(1);
  }
  return START_FINISH;
}

// In order: each step may use what the ones before it brought up.
start_end (*const k_start_steps[])(int, char **) = {
    start_settings,
    start_home,
    start_stop_request,
    start_lock,
    start_log,
    start_process,
    start_history,
    start_store,
    start_index,
    start_pulls,
    start_xover,
    start_feeds,
    start_access,
    start_self_test,
    start_markers,
    start_services,
    start_run,
};

}  // namespace

int news_server_main(int argc, char **argv) {
  for (auto step : k_start_steps) {
    start_end end = step(argc, argv);
    if (end == START_LEAVE) return 0;
    if (end == START_FINISH) break;
  }
  return finish();
}

int zarvo_exiting(void) {
  if (g_clean_stop_started.exchange(1)) return 0;
  char name[NEWS_TEXT_SIZE];
  startstop_log("Clean shut occuring now\n");
  remove("stopped.ok");
  if (remove(k_listen_marker) != 0) imsg("Could not remove listen.is %s\n", strerror(errno));
  remove(news_prog_file(".pid", name, (int)sizeof name));
  remove(news_prog_file(".exit", name, (int)sizeof name));

  pslib_done();
  tcp_set_exit();
  imsg("zarvo_exiting closing any spawned processes\n");
  svc_stopping();
  ex_stop();
  // A pool that never started has no helpers to end.
  if (ex_count() > 0) ex_shutdown();

  news_set_exiting();
  tcp_set_exit();
  xindex_stop();
  loguse_close();
  news_thread_stop_wait();
  pcache_save();

  emsg("Doing critical exit stuff\n");
  news_critical_exit();
  group_close();

  // Held to the end: nothing else may log or touch message state while subsystems close.
  emsg("Getting critical Mutexes\n");
  MUTEX_GET(MUTEX_MSG);
  MUTEX_GET(MUTEX_LOG);
  emsg_set_nolock(1);
  emsg("Got critical Mutexes\n");
  emsg("Now2 %d left\n", news_thread_count());
  thread_free_all();
  emsg("Killed all extra threads ok\n");
  msg_exit();
  hist_free();
  rej_log_close();
  nntp_records_close();
  xover_close();
  limit_close();

  imsg("news_critical_exit\n");
  news_critical_exit();
  imsg("feed_exit\n");
  feed_back_save();
  imsg("quota exit done\n");
  perflog_shutdown();
  imsg("perflog exit done\n");
  imsg("zarvo_exiting now\n");

  dstr_exit();
  misc_counters_clear();
  // The authentication-module and admin pages end here, with their modules.
  hallast_exit();
  nadmin_exit();
  nini_domains_clear();
  part_shutdown();
  clib_lookup_cache_clear();
  clib_passfail_clear();
  web_auth_guesses_clear();
  webio_admin_clear();
  dmalloc_mark();

  emsg("mutex_exit\n");
  // The lock table cannot free a held lock: both go back just before it is torn down.
  MUTEX_FREE(MUTEX_LOG);
  MUTEX_FREE(MUTEX_MSG);
  mutex_shutdown();
  vini_done();

  news_write_exit_markers();
  write_marker("stopped.ok", nullptr);
  emsg("mutex_exit_done\n");
  remove(news_prog_file(".pid", name, (int)sizeof name));
  remove("dfopen.log");
  return 1;
}
