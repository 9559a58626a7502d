// The server's housekeeping: the accept loop's timed tasks on a clock of their own, the day
// change and the nightly run, the pause state, free-space checks, warning mails and the status
// files.
#include "news/server/news_idle.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "news/news.h"
#include "news/news_hooks.h"
#include "news/link/mlink.h"
#include "news/link/nthread.h"
#include "news/settings/nini.h"
#include "news/store/db.h"
#include "news/store/xhash.h"
#include "news/store/xover.h"
#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/ex_auth.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_date.h"
#include "runtime/lib_file.h"
#include "runtime/lib_size.h"
#include "runtime/lib_text.h"
#include "runtime/limit.h"
#include "runtime/mutex.h"
#include "runtime/proclist.h"
#include "runtime/tcplib.h"
#include "runtime/trace.h"
#include "runtime/vini.h"
#include "runtime/zmail.h"

namespace {

// Clock state of news_idle: the main thread's alone.
struct idle_clock {
  // Times of the last pass of each tier. A reset leaves them at zero, so with real clock time the
  // first pass runs every tier at once.
  time_t last1, last10, last60, last1800;
  // Zero matches no tm_mday, so the day change block also runs on the first pass after a reset.
  int mday_seen;
  // Day of the month on which the nightly run was last started, or the day of the first pass.
  int mday_nightly;
  bool ignore_applied;
  bool first_done;
  int xover_seen;  // overview lines queued at the previous 10 second tick
};
idle_clock g_clock;

// The result of the last news_disk_check, kept so that a warning goes out only when the state
// changes.
int g_space_short;  // main thread

// An overview handle unused this long gives back its read buffer and file.
constexpr int k_xhash_idle_seconds = 30;

// Overview lines wait in a queue so that a feed writes them in batches; a queue that has not moved
// for a whole tick belongs to a feed that went quiet, and would hold its lines (up to
// XOVER_QUEUE_LIMIT of them) for as long as the quiet lasts.
void xover_flush_quiet() {
  // An unchanged, non-zero count between two ticks is taken as quiet: 40 lines and then 40 again
  // are flushed, 40 and then 55 are left to grow.
  int queued = xover_queued();
  if (queued > 0 && queued == g_clock.xover_seen) new_flush();
  // Counted again after the flush, so the next tick compares with what is still queued now.
  g_clock.xover_seen = xover_queued();
}

// Time stamps of the nightly run: g_s start, g_p start of the overview phase, g_i end of the index
// expire, g_x end of the overview expire, g_l end of the long history expire, g_f finish. They are
// atomic so that news_expire_text can read them while news_nightly_tasks moves on.
std::atomic<long long> g_s, g_p, g_i, g_e, g_x, g_l, g_f;
// A one-shot request: news_xover_expire_all sets it, and the next nightly run passes it to the
// overview expire and clears it.
std::atomic<int> g_xover_all{0};


// buf must hold NEWS_TEXT_SIZE bytes. The result can be used directly as an argument, but a second
// call with the same buf overwrites the first text.
char *setting(int row, char *buf) { return nini_str_copy(nullptr, row, buf, NEWS_TEXT_SIZE); }

bool blank(const char *t) {
  for (; *t; t++)
    if (*t != ' ' && *t != '\t' && *t != '\r' && *t != '\n') return false;
  return true;
}



// Hooks that nobody has plugged in are null, and their task is then simply skipped.
void call(int (*fn)(void)) {
  if (fn) fn();
}

// The rename replaces an older second file, so at most two generations are kept. A file of exactly
// NEWS_STATUS_ROTATE_BYTES stays; one byte more moves it.
void rotate_past(const char *name, const char *second) {
  char path[NEWS_TEXT_SIZE], path2[NEWS_TEXT_SIZE];
  nini_home_file(name, path);
  if (lib_file_size_or0(path) <= NEWS_STATUS_ROTATE_BYTES) return;
  nini_home_file(second, path2);
  if (rename(path, path2) != 0) emsg("Unable to rename %s to %s %s\n", path, path2, strerror(errno));
}

std::atomic<long long> g_listen_drops{0};

// The status report: the admin pages' full report when they are plugged in, else the head lines
// and the nightly expire text.
void status_write(FILE *f) {
  const news_hooks *hk = news_hooks_get();
  if (hk->zmgr_status) {
    hk->zmgr_status(f);
    // The accept loop's count lives on this floor; the admin pages' report cannot reach it.
    fprintf(f, "Connections dropped on a full listen queue %lld\r\n", g_listen_drops.load());
    return;
  }
  char host[NEWS_TEXT_SIZE] = "", date[NEWS_TEXT_SIZE], text[NEWS_TEXT_SIZE];
  time_t now = time(nullptr);
  // An uptime of 7384 seconds prints as 2 hours 3 minutes: 7384 / 3600 is 2, and the remaining 184
  // seconds / 60 is 3.
  long long up = (long long)now - news_start_time();
  fprintf(f, "%s %s\r\n", "ZarvoNews", NEWS_VERSION);
  fprintf(f, "Server time %s host %s\r\n", lib_date_rfc822(date, now), tcp_hostname(host));
  fprintf(f, "Uptime %lld hours %lld minutes\r\n", up / 3600, up % 3600 / 60);
  if (news_unclean_start()) fprintf(f, "The last shutdown was not clean\r\n");
  if (news_paused(text)) fprintf(f, "Server paused: %s\r\n", text);
  fprintf(f, "Connections dropped on a full listen queue %lld\r\n", g_listen_drops.load());
  fprintf(f, "<hr>\r\n%s\r\n<hr>\r\n", news_expire_text(text));
}

int append_status(const char *name) {
  char path[NEWS_TEXT_SIZE];
  FILE *f = DFOPEN(nini_home_file(name, path), "ab");
  if (!f) return 0;
  status_write(f);
  DFCLOSE(f);
  return 1;
}

}  // namespace

// Clearing g_space_short with the clock means that a shortage still present is warned about again
// at the next disk check.
void news_idle_reset(void) {
  g_clock = idle_clock{};
  g_space_short = 0;
  news_mail_rates_reset();
}

int news_idle(void) { return news_idle_at(time(nullptr)); }

// Taking the time as a parameter lets a caller drive the tiers without waiting. The tiers compare
// with > on whole seconds, so the 10 second tasks come at least 11 seconds apart. The nightly work
// is only started from here; news_nightly_tasks, reached through the hooks, does it.
int news_idle_at(time_t now) {
  char text[NEWS_TEXT_SIZE], text2[NEWS_TEXT_SIZE];
  const news_hooks *hk = news_hooks_get();
  setting(NINI_G_EXPIRE_HOUR, text);
  // A blank setting means hour 1. The test further down is tm_hour > nightly_hour, so the default
  // lets the run start from 02:00.
  int nightly_hour = blank(text) ? 1 : atoi(text);
  if (!g_clock.ignore_applied) {
    g_clock.ignore_applied = true;
    setting(NINI_G_LOG_IGNORE, text);
    imsg("Setting log ignore to (%s)\n", text);
    emsg_set_ignore(text);
  }
  if (*mutex_slow_wait_text(text)) emsg("mutex: %s\n", text);
  if (*mutex_slow_hold_text(text)) emsg("mutex: %s\n", text);

  if (now - g_clock.last1 > 1) {
    g_clock.last1 = now;
    dmalloc_verify();
    news_exit_file_check();
    call(hk->pull_log_flush);
  }
  if (now - g_clock.last10 > 10) {
    ex_start();
    if (hk->web_set_localhost_admin) hk->web_set_localhost_admin(vini_global_true(NINI_G_ADMIN_LOCALHOST));
    dmsg("Main loop, 10 second tasks\n");
    g_clock.last10 = now;
    emsg_flush_all();
    call(hk->rej_log_flush);
    int flush = vini_global_true(NINI_G_LOG_FLUSH);
    emsg_set_flush(flush);
    if (flush) imsg("Warning log flushing is enabled - this impacts performance\n");
    call(hk->feed_idle);
    call(hk->idx_flush_some);
    // What a busy spell left behind goes back once it has gone unused a while: the overview
    // handles' read buffers, the overview lines a quiet feed left queued, then the allocator's
    // free blocks unused for a whole tick, so idle readers after a peak cost about what they
    // cost on a fresh server.
    xhash_trim(k_xhash_idle_seconds);
    xover_flush_quiet();
    long long trimmed = dmalloc_trim();
    if (trimmed > 0) dmsg("Main loop, %lld bytes of free blocks given back\n", trimmed);
    dmsg("Main loop, 10 second tasks-done\n");
    setting(NINI_G_LOG_LEVEL, text);
    // A blank setting leaves the current level alone, and "error" is applied as "info".
    if (!blank(text)) emsg_set_level(strcmp(text, "error") == 0 ? "info" : text);
    emsg_set_log_size(lib_size_parse_bytes(setting(NINI_G_LOG_SIZE, text)));
    emsg_set_feed_size(lib_size_parse_bytes(setting(NINI_G_LOG_FEED_SIZE, text)));
    emsg_set_feedout_size(lib_size_parse_bytes(setting(NINI_G_LOG_FEEDOUT_SIZE, text)));
    // Repeated on each 10 second pass for as long as the last group id stays below 3.
    if (hk->group_last_gid && hk->group_last_gid() < 3) call(hk->pull_getgroups_now);
  }
  if (now - g_clock.last60 > 60) {
    dmsg("Main loop, 60 second tasks\n");
    call(hk->lumbrin_cleanup);
    dmalloc_verify();
    call(hk->group_close_files);
    call(hk->db_expire_tick);
    mlink_cpu_reset();
    mlink_traffic_reset();
    call(hk->idx_flush_some);
    call(hk->watchdog_age_check);
    g_clock.last60 = now;
    call(hk->today_close);
    if (!pslib_lower_priority("netscape.exe", text, (int)sizeof text)) imsg("pslib_lower_priority: %s\n", text);
    call(hk->pull_idle);
    news_disk_check();
    // Both texts must exist at the same time for this call, hence two buffers; with one, both
    // arguments would point to the same text.
    limit_set_master(setting(NINI_G_QUOTA_HOST, text), setting(NINI_G_QUOTA_PASSWORD, text2));
    dmsg("Main loop, 60 second tasks done\n");
  }
  if (now - g_clock.last1800 > 1800) {
    news_status_rec();
    g_clock.last1800 = now;
    call(hk->postlimit_halve);
  }
  TRACE("idle loop 33");
  struct tm tm;
  lib_localtime_r(&now, &tm);
  // The first pass counts today's nightly run as done, so a server started in the afternoon does
  // not begin one at once but waits for another day.
  if (!g_clock.first_done) {
    g_clock.first_done = true;
    g_clock.mday_nightly = tm.tm_mday;
  }
  if (tm.tm_mday != g_clock.mday_seen) {
    call(hk->loguse_close);
    g_clock.mday_seen = tm.tm_mday;
    if (!vini_global_true(NINI_G_POST_REC_DISABLED) && hk->post_rec_name) {
      char name[NEWS_TEXT_SIZE];
      if (hk->post_rec_name(name, (int)sizeof name)) remove(name);
    }
  }
  // With the default hour, a server first started on the 14th passes over hours 0 and 1 of the
  // 15th and starts the run on the first pass from 02:00.
  if (tm.tm_mday != g_clock.mday_nightly && tm.tm_hour > nightly_hour) {
    // Marked before the run is started, so later passes on the same day do not start it again.
    g_clock.mday_nightly = tm.tm_mday;
    call(hk->postlimit_clear);
    imsg("Main loop, nightly tasks\n");
    emsg_feedout_rotate();
    news_start_nightly();
    imsg("Main loop, nightly tasks - done\n");
  }
  TRACE("idle loope done");
  return 1;
}

// The phases run in a fixed order, each leaving a status text and time stamps for
// news_expire_text. Shutdown is looked for after the index expire and again before the limits are
// reset; in both cases the rest of the run is dropped and 1 is still returned.
int news_nightly_tasks(void) {
  const news_hooks *hk = news_hooks_get();
  g_s.store(time(nullptr));
  g_p.store(time(nullptr));
  news_expire_status("Started idx_expire");
  call(hk->idx_expire_all);
  if (news_exiting()) return 1;
  news_expire_status("Done idx_expire");
  g_i.store(time(nullptr));
  // A placeholder equal to g_i, which makes the Sort figure 0 minutes until the real stamp is
  // stored further down.
  g_e.store(g_i.load());
  // Restarted here so that the Xover minutes do not include the index expire.
  g_p.store(time(nullptr));
  news_expire_status("Xover Expire");
  call(hk->group_age_daily);
  if (hk->xover_expire_all) hk->xover_expire_all(g_xover_all.load());
  g_xover_all.store(0);
  news_expire_status("Xover Expire Done");
  g_x.store(time(nullptr));
  // The same device for LongHist: it shows 0 minutes until the long history expire has ended.
  g_l.store(g_x.load());
  news_expire_status("Longhist Expire");
  call(hk->long_expire_all);
  g_l.store(time(nullptr));
  news_expire_status("Longhist Expire Done");
  if (!vini_global_true(NINI_G_FTS_DISABLE)) {
    news_expire_status("FTS Expire");
    call(hk->fts_expire);
  }
  if (news_exiting()) return 1;
  g_e.store(time(nullptr));
  news_expire_status("newday");
  news_expire_status("newmonth");
  time_t now = time(nullptr);
  struct tm tm;
  lib_localtime_r(&now, &tm);
  limit_day_roll(tm.tm_mday);
  limit_reset_all();
  news_expire_status("Finished");
  // g_f is stored only after this report, so an expire text made for it still carries the finish
  // time of the previous run and counts elapsed time up to now.
  news_daily_status();
  call(hk->group_reset_daily);
  g_f.store(time(nullptr));
  return 1;
}


// buf must hold NEWS_TEXT_SIZE bytes and is also the return value. Each stamp is loaded once, so
// one figure cannot mix two values of the same stamp.
char *news_expire_text(char *buf) {
  char started[NEWS_TEXT_SIZE], hi[40], he[40], hf[40], status[NEWS_TEXT_SIZE];
  news_expire_status_copy(status);
  long long s = g_s.load(), p = g_p.load(), i = g_i.load(), e = g_e.load(), x = g_x.load(), l = g_l.load(),
            f = g_f.load();
  bool running = news_nightly_running() != 0;
  // A running job is measured up to now, a finished one up to g_f. A difference of 7500 seconds
  // prints as 02 hours 05 mins.
  long long d = running ? (long long)time(nullptr) - s : f - s;
  lib_snprintf(buf, NEWS_TEXT_SIZE,
               "Expire \tStarted: %s (%s)\r\n\tExpire %d seconds (%3.2f) hours\r\n\tSort %s %s, %d minutes\r\n"
               "\tXover %d minutes\r\n\tLongHist %d minutes\r\n\tFinished: %s\tElapsed: %02d hours %02d mins\r\n"
               "\tStatus: %s",
               lib_date_rfc822(started, (time_t)s), running ? "Running" : "Not currently running", (int)(i - s),
               (double)(i - s) / 3600.0, lib_time_hhmm(hi, (time_t)i), lib_time_hhmm(he, (time_t)e), (int)((e - i) / 60),
               (int)((x - p) / 60), (int)((l - x) / 60), lib_time_hhmm(hf, (time_t)f), (int)(d / 3600),
               (int)(d % 3600 / 60), status);
  return buf;
}

// Nothing is expired here; the request waits for the next nightly run.
int news_xover_expire_all(void) {
  g_xover_all.store(1);
  return 1;
}

int news_idle_plug(void) {
  // The table is copied, changed and set back as a whole, so hooks plugged in earlier by others
  // are kept.
  news_hooks hooks = *news_hooks_get();
  hooks.nightly_tasks = news_nightly_tasks;
  hooks.daily_status = news_daily_status;
  hooks.xover_expire_all_next = news_xover_expire_all;
  news_hooks_set(&hooks);
  return 1;
}


// One short path or a low spool is enough to count as short. The result goes out through the
// warning, not the return value, which is 1 in either case.
int news_disk_check(void) {
  static const int rows[] = {NINI_G_BACKSTORE_PATH, NINI_G_HOME, NINI_G_HISTORY_PATH,
                             NINI_G_INDEX_PATH, NINI_G_WORK_PATH, NINI_G_XOVER_PATH};
  char text[NEWS_TEXT_SIZE];
  int found = 0;
  for (int row : rows)
    if (news_path_space(setting(row, text))) found = 1;
  if (db_spool_low()) found = 1;
  // Without this test the warning would be repeated on every 60 second pass while space stays
  // short.
  if (found == g_space_short) return 1;
  g_space_short = found;
  if (found) {
    news_space_text(text);
    news_warn("FAULT: %s", text);
  } else {
    news_warn("Disk space is now ok again");
  }
  return 1;
}





int news_status_rec(void) {
  append_status("status.rec");
  // Rotating after the append keeps the newest report whole in the file that is moved; the next
  // append starts a new one.
  rotate_past("status.rec", "status2.rec");
  return 1;
}

void news_note_listen_drops(long long total) { g_listen_drops.store(total); }

int news_daily_status(void) {
  char path[NEWS_TEXT_SIZE];
  append_status("status.daily");
  // Unlike status.daily, which grows, this file is rewritten each time and holds just the one
  // report to be mailed.
  FILE *f = DFOPEN(nini_home_file("status.report", path), "wb");
  if (f) {
    status_write(f);
    // Closed before mailing, so that buffered text has reached the file when it is read by its
    // path.
    DFCLOSE(f);
    news_mail_file("Daily status report", path);
  }
  rotate_past("status.daily", "status2.daily");
  return 1;
}
