// The install-script commands that reach the system: the starting variables and where the
// scripts come from, the systemd unit, starting and stopping the server, desktop entries,
// programs and pauses.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/emsg.h"
#include "news/server/ninstall_int.h"
#include "platform/linux_systemd.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_text.h"
#include "runtime/lib_file.h"
#include "runtime/lib_spawn.h"
#include "runtime/startmenu.h"
#include "runtime/svc.h"

namespace {

// Base name for the unit file and for the svc_start and svc_stop calls; these have to agree, or
// the server would be started under one name and looked up under another.
const char *const k_service = "zarvonews";
const char *const k_display = "ZarvoNews News Server";
constexpr int k_poll_ms = 100;
// A first start makes the spool and its tables; a stop saves them. Both can take a while on a
// loaded machine.
constexpr int k_start_wait_ms = 60000;
constexpr int k_stop_wait_ms = 90000;

// Backs the pointer ni_root() returns. Each call assigns it again, so a caller that needs the root
// for longer copies it first.
std::string g_root;
// Result of the last ni_data_dir() search. ni_init_vars() publishes it as srcdata, so the search
// has to come first for that variable to be filled.
std::string g_data;

// Follows symbolic links and accepts a folder as well as a file. Any stat failure, a denied one
// included, counts as not there.
bool file_there(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// path (absolute) below the root.
std::string under(const char *path) {
  const std::string &root = ni_root();
  // The root "/" is left out so that paths do not begin with two slashes; with root "/mnt/img",
  // "/etc/x" becomes "/mnt/img/etc/x".
  return root == "/" ? std::string(path) : root + path;
}

std::string exe_dir(void) {
  char exe[PATH_MAX];
  // readlink does not terminate its result, so one byte is kept back for the zero written below.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  exe[n] = 0;
  std::string dir(exe);
  size_t slash = dir.rfind('/');
  return slash == std::string::npos ? std::string() : dir.substr(0, slash);
}

std::string unit_dir(void) { return under("/etc/systemd/system"); }
std::string unit_file(void) { return std::string(k_service) + ".service"; }

// Gives -1 when there is no systemctl, otherwise the result of the run. Callers that only stop,
// disable or reload ignore it; ni_startup checks it for enable.
int systemctl(const std::vector<std::string> &args) {
  std::string prog = linux_systemd_systemctl();
  if (prog.empty()) return -1;
  int err = 0;
  return linux_systemd_run(prog, args, &err, spawn_run_argv);
}

// The server holds its home's lock from start to end.
bool server_running(const std::string &home) {
  int fd = open((home + "/zarvonews.lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // A shared lock that is refused with EWOULDBLOCK means another process holds the file
  // exclusively. If it is granted, the server is not running, and the close gives the lock back at
  // once. A missing lock file also reads as not running.
  bool busy = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return busy;
}

// Tests before it sleeps, so a condition that already holds costs no time, and tests once more at
// the limit: 60000 ms in steps of 100 gives up to 601 tests and 600 sleeps. Time spent inside done
// is not counted.
bool wait_for(int ms, const std::function<bool()> &done) {
  for (int waited = 0;; waited += k_poll_ms) {
    if (done()) return true;
    if (waited >= ms) return false;
    lib_sleep_ms(k_poll_ms);
  }
}

// Decides for ni_startit and ni_stopit alike whether to go through systemd. Without an installed
// unit the program is started directly and stopped through a file in its home.
bool service_usable(void) { return ni_systemd_live() && file_there(unit_dir() + "/" + unit_file()); }

}  // namespace

const char *ni_root(void) {
  const char *env = getenv("ZN_ROOT");
  std::string root = env && *env ? env : "/";
  if (root[0] != '/') {
    char cwd[PATH_MAX];
    // A relative root is made absolute because under() puts it straight before absolute paths:
    // "img/" seen from /home ends as "/home/img" once the trailing slash is stripped.
    if (getcwd(cwd, sizeof cwd)) root = std::string(cwd) + "/" + root;
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  g_root = root;
  return g_root.c_str();
}

int ni_systemd_live(void) { return !strcmp(ni_root(), "/") && file_there("/run/systemd/system"); }

// Returns the first folder whose install subfolder holds script as a regular file, or "" when none
// does. ZN_DATA_DIR is tried first, then the folders around the program, then the installed one.
const char *ni_data_dir(const char *script) {
  std::vector<std::string> dirs;
  const char *env = getenv("ZN_DATA_DIR");
  if (env && *env) dirs.push_back(env);
  std::string dir = exe_dir();
  // An installed program takes the installed scripts only.
  if (dir != under("/usr/sbin")) {
    // Climbs at most three levels, so a program in /src/build/bin tries /src/build/bin/data,
    // /src/build/data and /src/data. It stops early once the path is used up.
    for (int up = 0; up < 3 && !dir.empty(); up++) {
      dirs.push_back(dir + "/data");
      size_t slash = dir.rfind('/');
      dir = slash == std::string::npos ? std::string() : dir.substr(0, slash);
    }
  }
  dirs.push_back(under("/usr/share/zarvonews"));
  // Cleared first, so a failed search returns "" and not the folder found for an earlier script.
  g_data.clear();
  for (const std::string &d : dirs) {
    struct stat st;
    if (stat((d + "/install/" + script).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      g_data = d;
      break;
    }
  }
  return g_data.c_str();
}

// An existing configuration file under the root is the only sign of an earlier installation that
// is looked at.
const char *ni_install_script(void) {
  return file_there(under("/etc/zarvonews.ini")) ? "upgrade.dat" : "install.dat";
}

namespace {

// The server's name goes into every Path and Message-ID it makes: a dotted name of this machine
// (its canonical name, else its host name under ".localhost"), so that its ids never land in
// somebody else's domain.
std::string machine_domain(void) {
  char host[256] = "";
  // The buffer starts zeroed and its last byte is withheld, so the name stays terminated even when
  // it is cut short.
  gethostname(host, sizeof host - 1);
  std::string name = host;
  name = name.substr(0, name.find(':'));
  if (name.find('.') == std::string::npos && !name.empty()) {
    addrinfo hints{}, *found = nullptr;
    hints.ai_flags = AI_CANONNAME;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0) {
      // The canonical name is taken only when it has a dot; otherwise the short host name stays
      // and gets its suffix below.
      if (found && found->ai_canonname && strchr(found->ai_canonname, '.')) name = found->ai_canonname;
      freeaddrinfo(found);
    }
  }
  std::string domain;
  for (char c : name)
    if (isalnum((unsigned char)c) || c == '.' || c == '-') domain += (char)tolower((unsigned char)c);
  // Runs after the filtering, so the result has a dot in every case: "My_Box" gives
  // "mybox.localhost", and a name with nothing usable left gives "localhost.localhost".
  if (domain.find('.') == std::string::npos) domain = (domain.empty() ? "localhost" : domain) + ".localhost";
  return domain;
}

}  // namespace

// Sets the variables a script starts with. Some are read back by the handlers here: ni_startup
// uses conf, ni_startit uses g_home, progdir and conf, and ni_stopit uses g_home.
void ni_init_vars(void) {
  value_set("domain", machine_domain().c_str());
  value_set("os", "Linux");
  value_set("binext", "");
  value_set("root", ni_root());
  value_set("g_home", under("/var/lib/zarvonews").c_str());
  value_set("conf", under("/etc/zarvonews.ini").c_str());
  value_set("oldconf", under("/etc/ombrix.conf").c_str());
  value_set("progdir", under("/usr/sbin").c_str());
  value_set("datadir", under("/usr/share/zarvonews").c_str());
  value_set("unitdir", unit_dir().c_str());
  value_set("srcdir", exe_dir().c_str());
  value_set("srcdata", g_data.c_str());
  value_set("manager", "");
  value_set("password", "");
  value_set("email", "");
  value_set("check", "0");
}

int ni_startup(ni_script *, const char *const *p) {
  if (!p[1][0]) {
    ni_error("Failed to add service (%s), No EXE passed to ni_startup", k_service);
    return 0;
  }
  if (linux_systemd_systemctl().empty()) {
    ni_error("Failed to add service (%s), %s", k_service, "systemctl not found");
    return 0;
  }
  bool live = ni_systemd_live();
  if (live) {
    // Any earlier service is taken down before its unit is overwritten. The results are ignored
    // because on a first install there is nothing to stop or disable.
    systemctl({"stop", unit_file()});
    systemctl({"disable", unit_file()});
  }
  std::string dir = unit_dir();
  // Under another root the unit folder may not exist yet.
  lib_mkdir_all(dir.c_str(), 0755);
  int err = 0;
  int rc = linux_systemd_unit_write_in(dir.c_str(), k_service, p[1], {"-ini", ni_value("conf")}, k_display, &err);
  if (rc != LINUX_SYSTEMD_WRITTEN) {
    ni_error("Failed to add service (%s), %s", k_service,
             rc == LINUX_SYSTEMD_NO_TEMPLATE ? "the unit template was not found"
             : rc == LINUX_SYSTEMD_BAD_VALUE ? "the program path cannot stand in a unit file"
                                            : strerror(err));
    return 0;
  }
  // systemd keeps unit files in memory, so it has to read the new one before it is enabled.
  if (live) systemctl({"daemon-reload"});
  // Without a running systemd (or for another root) the unit is enabled on the files alone.
  rc = live ? systemctl({"enable", unit_file()}) : systemctl({"--root=" + std::string(ni_root()), "enable", unit_file()});
  if (rc != 0) {
    ni_error("Failed to add service (%s), systemctl enable exited with %d", k_service, rc);
    return 0;
  }
  ni_say("Service added");
  return 1;
}

int ni_unstartup(ni_script *, const char *const *) {
  bool live = ni_systemd_live();
  std::string path = unit_dir() + "/" + unit_file();
  // Disabling comes before the unlink, while systemctl can still read the unit file to find which
  // links to remove.
  if (file_there(path)) {
    if (live) {
      systemctl({"stop", unit_file()});
      systemctl({"disable", unit_file()});
    } else {
      systemctl({"--root=" + std::string(ni_root()), "disable", unit_file()});
    }
  }
  // A unit that is already gone counts as removed, so the command can be run twice.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    ni_error("Failed to remove service (%s), %s", path.c_str(), strerror(errno));
    return 0;
  }
  if (live) systemctl({"daemon-reload"});
  ni_say("Service removed");
  return 1;
}

// Starts the server and succeeds only once listen.is exists in its home; a launch that worked is
// not enough. The program in p[1], or zarvonews in progdir when it is empty, matters only when the
// service is not used.
int ni_startit(ni_script *, const char *const *p) {
  std::string home = ni_value("g_home");
  std::string program = p[1][0] ? p[1] : std::string(ni_value("progdir")) + "/zarvonews";
  char reason[SPAWN_REASON_SIZE + 100] = "";
  if (service_usable()) {
    ni_say("Starting Service (%s)", k_service);
    if (!svc_start(k_service, reason, (int)sizeof reason)) {
      ni_error("Failed to start (%s), %s", k_service, reason);
      return 0;
    }
  } else {
    ni_say("Starting EXE (%s)", program.c_str());
    std::string conf = ni_value("conf");
    // Both paths are put between double quotes in one command line. That copes with spaces, but a
    // quote inside a path would end the argument early.
    if (program.find('"') != std::string::npos || conf.find('"') != std::string::npos) {
      ni_error("Failed to start (%s), %s", program.c_str(), "the path holds a double quote");
      return 0;
    }
    std::string command = "\"" + program + "\" -ini \"" + conf + "\"";
    if (!spawn_fire_forget(command.c_str(), reason)) {
      ni_error("Failed to start (%s), %s", program.c_str(), reason);
      return 0;
    }
  }
  std::string marker = home + "/listen.is";
  if (!wait_for(k_start_wait_ms, [&] { return file_there(marker); })) {
    ni_error("Gave up waiting for '%s' to be created", marker.c_str());
    return 0;
  }
  dmsg("'%s' found, server is running\n", marker.c_str());
  return 1;
}

// Succeeds at once when no server holds the lock. Otherwise it asks for a stop and waits for the
// lock to be released, which is what decides the result.
int ni_stopit(ni_script *, const char *const *) {
  std::string home = ni_value("g_home");
  if (!server_running(home)) {
    ni_say(".. server is not running");
    return 1;
  }
  if (service_usable()) {
    ni_say("Stopping Service (%s)", k_service);
    // The outcome is not looked at here; the wait on the lock below shows whether the server went
    // away.
    svc_stop(k_service);
  } else {
    std::string exit_file = home + "/zarvonews.exit";
    ni_say("Creating (%s)", exit_file.c_str());
    // The file is left empty, and one that already exists is no error.
    int fd = open(exit_file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      ni_error("Failed to create (%s), %s", exit_file.c_str(), strerror(errno));
      return 0;
    }
    close(fd);
  }
  ni_say(".. waiting for process to exit, this may take 20 seconds");
  if (!wait_for(k_stop_wait_ms, [&] { return !server_running(home); })) {
    ni_say(".. gave up waiting");
    ni_error("Gave up waiting for the server in '%s' to go away", home.c_str());
    return 0;
  }
  // Affects only the message; the stop has already succeeded by the released lock.
  if (file_there(home + "/stopped.ok")) ni_say(".. server has really stopped yay");
  return 1;
}

int ni_startmenu(ni_script *, const char *const *p) {
  int ok;
  // "del" in any case removes the entry p[2]; any other first parameter adds p[2]/p[3] with p[4]
  // and p[5].
  if (!strcasecmp(p[1], "del")) {
    ok = startmenu_del(p[2], nullptr);
  } else {
    std::string entry = std::string(p[2]) + "/" + p[3];
    ok = startmenu_add(entry.c_str(), p[4], p[5], "", nullptr);
  }
  if (!ok) {
    ni_error("Failed, %s", strerror(errno));
    return 0;
  }
  return 1;
}

int ni_shell(ni_script *, const char *const *p) {
  ni_say("Executing (%s)", p[1]);
  if (lib_shell_open(p[1])) return 1;
  ni_error("Failed to execute (%s), %s", p[1], "a server has no desktop to open it on");
  return 0;
}

int ni_sleep(ni_script *, const char *const *p) {
  int seconds = atoi(p[1]);
  if (seconds < 0) seconds = 0;
  // The upper limit also keeps the product below within an int: 3600 * 1000 is 3,600,000. Text
  // that is not a number reads as 0 and does not wait.
  if (seconds > 3600) seconds = 3600;
  ni_say("Waiting for %d seconds...", seconds);
  lib_sleep_ms(seconds * 1000);
  return 1;
}

int ni_run_named(const char *script) {
  const char *data = ni_data_dir(script);
  if (!data[0]) {
    printf("Cannot find the script %s in the data folder (%s/install)\n", script, under("/usr/share/zarvonews").c_str());
    fflush(stdout);
    return NI_FAILED;
  }
  // Built as a separate string because data points into g_data, which a later ni_data_dir() call
  // would change.
  std::string path = std::string(data) + "/install/" + script;
  return ni_run_script(path.c_str());
}
