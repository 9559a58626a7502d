// The server's side of its watchdog: the copy "kelwatch", its replacement and its start, and the
// restart of a watchdog whose heartbeat went stale.
#include "news/server/watchdog.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "runtime/emsg.h"
#include "common/monitor.h"
#include "news/news.h"
#include "news/settings/nini.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_file.h"
#include "runtime/lib_text.h"

namespace {

const char *const k_copy = "kelwatch";
const char *const k_mon_exit = "mon.exit";
constexpr int k_stale_s = 160;
// When this server last started a watchdog: the first periodic pass comes right after start-up,
// before a new watchdog may have written its heartbeat.
std::atomic<long long> g_started_at{0};

void touch(const char *name) {
  int fd = open(name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

// Same size and same bytes.
bool same_file(const char *a, const char *b) {
  struct stat sa, sb;
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
  if (sa.st_size != sb.st_size) return false;
  return lib_file_compare(a, b) == 1;
}

// The copy goes in under a temporary name and is renamed into place, so a watchdog never starts
// from half a program. 1, or 0 with the reason in err.
int copy_program(const char *from, const char *to, char *err, int size) {
  char tmp[NEWS_TEXT_SIZE];
  lib_snprintf(tmp, (int)sizeof tmp, "%.900s.tmp", to);
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    lib_snprintf(err, size, "%s: %s", from, strerror(errno));
    return 0;
  }
  unlink(tmp);
  int out = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (out < 0) {
    lib_snprintf(err, size, "%s: %s", tmp, strerror(errno));
    close(in);
    return 0;
  }
  bool ok = true;
  char block[65536];
  for (;;) {
    ssize_t n = read(in, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (write(out, block, (size_t)n) != n) {
      ok = false;
      break;
    }
  }
  int saved = errno;
  if (ok && (fchmod(out, 0700) != 0 || fsync(out) != 0)) ok = false;
  if (close(out) != 0) ok = false;
  close(in);
  if (ok && rename(tmp, to) == 0) return 1;
  lib_snprintf(err, size, "%s: %s", tmp, strerror(errno ? errno : saved));
  unlink(tmp);
  return 0;
}

}  // namespace

int news_watchdog_start(void) {
  char path[NEWS_TEXT_SIZE], ini[NEWS_TEXT_SIZE];
  lib_snprintf(path, (int)sizeof path, "%.800s/%s", news_home(), k_copy);
  std::vector<const char *> command{path};
  if (news_ini_given()) {
    nini_ini_path("zarvonews", ini, (int)sizeof ini);
    command.push_back("-ini");
    command.push_back(ini);
    emsg("mon: Starting %s -ini %s\n", path, ini);
  } else {
    emsg("mon: Starting %s\n", path);
  }
  command.push_back(nullptr);
  g_started_at.store((long long)time(nullptr));
  char ports[NINI_TEXT_SIZE], smtp[NINI_TEXT_SIZE], manager[NINI_TEXT_SIZE];
  nini_str_copy(nullptr, NINI_G_NNTP_PORT, ports, (int)sizeof ports);
  ports[strcspn(ports, ",")] = 0;
  nini_str_copy(nullptr, NINI_G_MANAGER_SMTP, smtp, (int)sizeof smtp);
  nini_str_copy(nullptr, NINI_G_MANAGER, manager, (int)sizeof manager);
  return monitor(command.data(), smtp, manager, ports, nini_int(nullptr, NINI_G_RESTART));
}

int news_watchdog_check(const char *program) {
  imsg("monitor start step 1\n");
  if (nini_int(nullptr, NINI_G_MONITOR_DISABLE)) return 1;
  imsg("progname (%s)\n", program);
  int new_version = !same_file(k_copy, program);
  // After an unclean start the running watchdog is the one that restarted this server.
  int replace = !news_unclean_start() || new_version;
  if (replace) {
    touch(k_mon_exit);
    int ended = 0;
    char why[NEWS_TEXT_SIZE] = "none";
    for (int attempt = 1; attempt <= 20; attempt++) {
      if (attempt == 3 || attempt == 10) touch(k_mon_exit);
      // A running program cannot be opened for writing (ETXTBSY): the old watchdog has ended
      // once this works, or when there is no copy at all.
      int fd = open(k_copy, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0 || errno == ENOENT) {
        if (fd >= 0) close(fd);
        imsg("Shutting down tolwatch\n");
        ended = 1;
        break;
      }
      lib_ncpy(why, strerror(errno), (int)sizeof why - 1);
      if (attempt >= 3) imsg("Cannot write to (%s) yet [%d] %s\n", k_copy, attempt, why);
      lib_sleep_ms(1000);
    }
    if (!ended) {
      emsg("Tolwatch shutdown failed (%s)\n", why);
      return 1;
    }
  }
  imsg("monitor start step 2 %s\n", new_version ? "New Version" : "Not new");
  if (new_version) {
    imsg("Upgrading %s --> %s binary\n", program, k_copy);
    char err[NEWS_TEXT_SIZE];
    if (!copy_program(program, k_copy, err, (int)sizeof err)) emsg("Copy failed (%s)\n", err);
  }
  imsg("monitor start step 3  %d %d\n", replace, new_version);
  if (replace || new_version) {
    imsg("monitor start step 4\n");
    news_watchdog_start();
  }
  return 1;
}

int news_watchdog_age_check(void) {
  if (!nini_int(nullptr, NINI_G_RESTART) || news_test_flag() || nini_int(nullptr, NINI_G_MONITOR_DISABLE)) return 1;
  struct stat st;
  long long written = stat("monitor.pid", &st) == 0 ? (long long)st.st_mtime : 0;
  // A watchdog started a moment ago has had no time to write its heartbeat.
  written = std::max(written, g_started_at.load());
  long long age = (long long)time(nullptr) - written;
  if (age > k_stale_s) {
    emsg("mon: age of monitor.pid is %d seconds, so restarting\n", (int)age);
    news_watchdog_start();
  }
  return 0;
}
