// The "proxy" thread: the upstream active lists ("active_%d.dat" per g_proxy line, merged into
// "active_all.dat") with the local group records made from them, the popular groups whose
// articles the proxy caches, and the periodic save of the cache index.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <string>
#include <unordered_set>

#include "news/intake/item.h"
#include "news/news.h"
#include "news/link/mlink.h"
#include "news/nntp/nntp.h"
#include "news/link/nthread.h"
#include "news/nntp/proxy.h"
#include "news/settings/nini.h"
#include "news/store/group.h"
#include "news/store/pcache.h"
#include "runtime/dfopen.h"
#include "runtime/emsg.h"
#include "runtime/lib_file.h"
#include "runtime/lib_match.h"
#include "runtime/lib_text.h"
#include "runtime/lstat.h"
#include "runtime/tcplib.h"

namespace {

// A background thread wakes about every two seconds and runs three jobs, each with its own time
// stamp: refreshing the upstream lists, marking popular groups and saving the cache index. A
// refresh works in two stages joined only by files: each upstream's list is downloaded to its own
// file, then those files are merged and each kept line updates a group record. A failed download
// therefore leaves the previous list in use. Each file is written under a temporary name and then
// put in place, so the session code that sends the merged list does not meet a half-written one.
enum {
  FETCH_EVERY_S = 1200,
  REUSE_UNDER_S = 3600,
  POPULAR_EVERY_S = 160,
  SAVE_EVERY_S = 600,
  POPULAR_GROUPS = 30,
  LOOP_MS = 2000,
  LIST_LINE = 1000,
};

// Stays 0 until a merge pass has run to its end. While it is 0, fresh() is false for every file,
// so lists left by an earlier run are fetched again whatever their age.
std::atomic<int> g_fetched{0};

std::string home_file(const std::string &name) {
  char path[NINI_TEXT_SIZE];
  return nini_home_file(name.c_str(), path);
}

std::string upstream_file(int n) { return home_file("active_" + std::to_string(n) + ".dat"); }

// The file was written less than REUSE_UNDER_S ago in a run that has fetched once.
bool fresh(const std::string &path) {
  struct stat st;
  // The age limit spans several passes: a list fetched now is reused by the passes about 1,200 and
  // 2,400 seconds later.
  return g_fetched.load() && stat(path.c_str(), &st) == 0 && time(nullptr) - st.st_mtime < REUSE_UNDER_S;
}

void lower(std::string &s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
}

// Sleeps ms in short steps; false once the server stops.
bool nap(int ms) {
  // The stop flag is read before each 100 ms step, so a stop is noticed within about one step
  // instead of after the whole wait.
  for (int waited = 0; waited < ms; waited += 100) {
    if (news_exiting()) return false;
    lib_sleep_ms(100);
  }
  // Catches a stop that came during the last step.
  return !news_exiting();
}

void proxy_thread(void *arg) {
  thread_arg *holder = (thread_arg *)arg;
  news_thread_gate();
  mlink *m = nullptr;
  mlink_new(&m);
  // Only a holder of the upstream channel: not a connection that the session limits count.
  if (m) {
    mlink_remove(m);
    m->group = -1;
  }
  // Zero stamps make all three jobs due on the first round, right after the first nap.
  time_t last_fetch = 0, last_mark = 0, last_save = 0;
  while (m && nap(LOOP_MS)) {
    dmsg("proxy: Step1\n");
    lstat_mark mark;
    lstat_start(&mark, PROXY_SLOT_THREAD);
    time_t now = time(nullptr);
    if (now - last_fetch > FETCH_EVERY_S) {
      // Stamped before the work, so an upstream that fails is not tried again until the next
      // interval.
      last_fetch = now;
      imsg("proxy: Getting all news groups\n");
      proxy_fetch_all_active(m);
      imsg("proxy: Mark popular\n");
      group_mark_popular(POPULAR_GROUPS);
      imsg("proxy: Mark popular done\n");
    }
    if (now - last_mark > POPULAR_EVERY_S) {
      last_mark = now;
      dmsg("proxy: Mark Popular2\n");
      group_mark_popular(POPULAR_GROUPS);
      dmsg("proxy: Mark Popular2-done\n");
    }
    if (now - last_save > SAVE_EVERY_S) {
      last_save = now;
      dmsg("proxy: pcache write\n");
      pcache_save();
      dmsg("proxy: pcache write-done\n");
    }
    lstat_stop(&mark, PROXY_SLOT_THREAD);
  }
  mlink_free(&m);
  thread_arg_free(holder);
}

}  // namespace

int proxy_start(void) { return news_thread_start(proxy_thread, nullptr, "proxy"); }

// Makes every list count as stale, so the next pass downloads them all again. It starts no pass
// itself.
int proxy_fetched_reset(void) {
  g_fetched.store(0);
  return 1;
}

// Needs a link already opened by proxy_connect. Returns 1 when the file is fresh or was replaced,
// and 0 when the previous file was left as it was.
int proxy_fetch_active(mlink *m, const char *groups, const char *file) {
  std::string path = file;
  if (fresh(path)) return 1;
  proxy_session *p = m->proxy;
  imsg("proxy: Fetching active list from (%s)\n", p ? p->host : "");
  if (!p || !p->link) return 0;
  std::string tmp = path + "_tmp";
  FILE *f = DFOPEN(tmp.c_str(), "wb");
  if (!f) {
    emsg("proxy: cannot create (%s) %s\n", tmp.c_str(), strerror(errno));
    return 0;
  }
  // Starts empty so that a failed write or read logs an empty response and gives code 0 below.
  char line[LIST_LINE + 1] = "";
  bool ok = tcp_write(p->link, "list\r\n", 6) == 6 && tcp_read_line(p->link, line, sizeof line);
  imsg("proxy: list active response (%s)\n", line);
  // Only a list that came whole replaces the last one.
  bool whole = false;
  // 215 is the NNTP reply that announces a list.
  bool listed = ok && atoi(line) == 215;
  // A refusal has no list after it: nothing to wait for.
  while (listed && !news_exiting()) {
    // A lost connection leaves whole false, as does a server stop, so the partial list is dropped
    // below.
    if (!tcp_read_line(p->link, line, sizeof line)) break;
    if (strcmp(line, ".") == 0) {
      whole = true;
      break;
    }
    std::string name(line, strcspn(line, " \t"));
    if (!group_name_valid(name.c_str()) || !lib_list_match(groups, name.c_str())) continue;
    // The line end is put back because tcp_read_line hands over the line without it.
    fprintf(f, "%s\r\n", line);
  }
  int done = lib_file_finish_tmp(f, __FILE__, __LINE__);
  // The order of the tests matters: the commit is tried only when the list is complete and the
  // temporary file was finished without error.
  if (!listed || !whole || !done || !lib_file_commit_tmp(tmp.c_str(), path.c_str(), __FILE__, __LINE__)) {
    if (listed && !whole) emsg("proxy: active list from (%s) broke off; the last one stays\n", p->host);
    remove(tmp.c_str());
    return 0;
  }
  return 1;
}

// The line must begin with name, since parsing starts strlen(name) bytes in. "alt.test 120 101 y"
// gives high 120, low 101 and a count of 20.
int proxy_group_from_active(const char *name, const char *line) {
  const char *p = line + strlen(name);
  std::string words[3];
  for (std::string &w : words) {
    p += strspn(p, " \t");
    size_t n = strcspn(p, " \t\r\n");
    // A line with fewer than three fields is refused before any record is touched.
    if (!n) return 0;
    w.assign(p, n);
    p += n;
  }
  int high = atoi(words[0].c_str()), low = atoi(words[1].c_str());
  int gid = group_find(name);
  if (gid < 0) {
    // This setting blocks only new groups; the numbers of a known group are still updated.
    if (nini_int(nullptr, NINI_G_PROXY_NOCREATE)) return 0;
    if (!group_create(name, words[2][0] == 'm', &gid, "") || gid < 0) return 0;
  }
  group_set_low(gid, low);
  group_set_high(gid, high);
  // An empty group can be listed with high below low: high 100 and low 101 give 0, and anything
  // lower is also held at 0.
  group_set_count(gid, high - low + 1 > 0 ? high - low + 1 : 0);
  group_set_upstream(gid, 1);
  return 1;
}

int proxy_fetch_all_active(mlink *m) {
  std::unordered_set<std::string> seen;
  char groups[PROXY_TEXT_SIZE], host[PROXY_TEXT_SIZE], user[PROXY_TEXT_SIZE], pass[PROXY_TEXT_SIZE];
  for (int n = 0; n < PROXY_LINES_MAX && !news_exiting(); n++) {
    if (!proxy_line(n, groups, host, user, pass)) break;
    std::string file = upstream_file(n);
    if (fresh(file) || !host[0]) continue;
    // An upstream that can't be reached is passed over, but its last file still takes part in the
    // merge below.
    if (!proxy_connect(m, host, user, pass, 0)) continue;
    imsg("proxy: Fetching %d %s %s\n", n, host, groups);
    proxy_fetch_active(m, groups, file.c_str());
    // An idle upstream connection would not outlast the time to the next pass.
    tcp_channel *up = proxy_link(m);
    if (up && tcp_isopen(up)) {
      tcp_write(up, "QUIT\r\n", 6);
      tcp_close(up);
    }
  }
  std::string all = home_file("active_all.dat"), tmp = all + "_tmp";
  FILE *out = DFOPEN(tmp.c_str(), "wb");
  if (!out) {
    emsg("proxy: cannot create (%s) %s\n", tmp.c_str(), strerror(errno));
    // g_fetched is left alone here, so a first pass that ends this way does not make the lists
    // count as fresh.
    return 0;
  }
  for (int n = 0; n < PROXY_LINES_MAX; n++) {
    if (!proxy_line(n, groups, host, user, pass)) break;
    FILE *in = DFOPEN(upstream_file(n).c_str(), "rb");
    if (!in) continue;
    char line[LIST_LINE];
    while (fgets(line, sizeof line, in)) {
      size_t name_len = strcspn(line, " \t\r\n");
      // Drops lines without a space right after the name, such as a bare name or an empty line.
      if (line[name_len] != ' ') continue;
      std::string name(line, name_len);
      lower(name);
      if (!seen.insert(name).second) continue;
      // The lower-case form serves only the duplicate check; the group record gets the name as the
      // upstream spells it.
      std::string exact(line, name_len);
      proxy_group_from_active(exact.c_str(), line);
      fputs(line, out);
    }
    DFCLOSE(in);
  }
  int done = lib_file_finish_tmp(out, __FILE__, __LINE__);
  if (!done || !lib_file_commit_tmp(tmp.c_str(), all.c_str(), __FILE__, __LINE__)) remove(tmp.c_str());
  g_fetched.store(1);
  return done;
}

// Sends only the group lines: the status line and the closing "." are left to the caller. Returns
// 0, with nothing sent, when there is no merged file.
int proxy_load_active_all(mlink *m) {
  FILE *in = DFOPEN(home_file("active_all.dat").c_str(), "rb");
  if (!in) return 0;
  const char *patterns = mlink_read_groups(m);
  std::string out;
  char line[LIST_LINE];
  while (fgets(line, sizeof line, in)) {
    std::string name(line, strcspn(line, " \t\r\n"));
    lower(name);
    // Patterns are matched against the lower-cased name, while the line goes out in its own
    // spelling. An empty pattern list lets every group through.
    if (patterns[0] && !lib_list_match(patterns, name.c_str())) continue;
    size_t len = strlen(line);
    // Flushing before the append keeps each write within 6,000 bytes, as a single line is under
    // 1,000.
    if (out.size() + len > 6000 && !out.empty()) {
      nntp_write(m, out.data(), (int)out.size());
      out.clear();
    }
    out.append(line, len);
  }
  DFCLOSE(in);
  if (!out.empty()) nntp_write(m, out.data(), (int)out.size());
  return 1;
}
