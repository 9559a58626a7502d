// The service shell on Linux: systemd is the service manager. Status reports travel as
// sd_notify datagrams to $NOTIFY_SOCKET; install, start, stop, delete and the start type work on
// a unit file and run systemctl with an argument vector.
#include "runtime/svc.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/emsg.h"
#include "runtime/dfopen.h"
#include "runtime/lib_file.h"
#include "runtime/lib_spawn.h"

namespace {

constexpr int k_type_own_process = 16;
constexpr int k_controls = 5;
constexpr int k_stop_wait_ms = 60000;
constexpr const char *k_default_unit_dir = "/etc/systemd/system";
constexpr const char *k_template_name = "zarvonews.service.in";
// Where a bare program name is looked for, as the system folder was.
constexpr const char *k_system_dir = "/usr/sbin";

std::mutex g_status_mu;
svc_status_record g_status;
std::atomic<int> g_check_point{0};
std::atomic<int> g_defer_running{0};
std::atomic<int> g_registered{0};
// Handed over by the program entry; the control handler may run on another thread.
std::atomic<svc_main_fn> g_server_main{nullptr};
std::atomic<svc_stop_fn> g_server_stop{nullptr};
std::string g_notify_path;  // guarded by g_status_mu

thread_local char t_display[300];
thread_local char t_error_text[101];

void put_reason(char *reason, int size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void put_reason(char *reason, int size, const char *fmt, ...) {
  if (!reason || size <= 0) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(reason, (size_t)size, fmt, ap);
  va_end(ap);
}

void add_reason(char *reason, int size, const char *text) {
  if (!reason || size <= 0) return;
  size_t have = strnlen(reason, (size_t)size - 1);
  snprintf(reason + have, (size_t)size - have, "%s", text);
}

// One datagram to the service manager; abstract socket names start with '@'.
int notify_send(const char *text) {
  std::string path;
  {
    std::lock_guard<std::mutex> hold(g_status_mu);
    path = g_notify_path;
  }
  if (path.empty()) return 0;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return 0;
  memcpy(addr.sun_path, path.data(), path.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = 0;
  socklen_t len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + path.size());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  dfopen_raw(fd, DFOPEN_RAW_OPEN, __FILE__, __LINE__);
  ssize_t n = sendto(fd, text, strlen(text), MSG_NOSIGNAL, (struct sockaddr *)&addr, len);
  dfopen_raw(fd, DFOPEN_RAW_CLOSE, __FILE__, __LINE__);
  close(fd);
  return n == (ssize_t)strlen(text) ? 1 : 0;
}

bool valid_unit_name(const char *name) {
  if (!name || !*name || strlen(name) > 200) return false;
  for (const char *p = name; *p; ++p) {
    unsigned char c = (unsigned char)*p;
    if (!(isalnum(c) || c == '-' || c == '_' || c == '.' || c == ':' || c == '@')) return false;
  }
  return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

std::string unit_path(const char *name) { return std::string(svc_unit_dir()) + "/" + name + ".service"; }

bool unit_exists(const char *name) {
  struct stat st;
  return stat(unit_path(name).c_str(), &st) == 0;
}

// systemctl as found on PATH; empty when there is none.
std::string find_systemctl() {
  const char *path = getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  size_t at = 0;
  while (at <= dirs.size()) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(at, end - at);
    if (!dir.empty()) {
      std::string candidate = dir + "/systemctl";
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    at = end + 1;
  }
  return "";
}

// Runs systemctl with the given arguments and waits for it; its exit status, or -1 when it could
// not be started or did not exit normally. No shell is involved.
int run_systemctl(const std::string &prog, std::vector<std::string> args) {
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(prog.c_str()));
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  for (const char *name : {"PATH", "HOME", "LANG", "TMPDIR", "SYSTEMD_LOG_LEVEL"}) {
    const char *v = getenv(name);
    if (v) env_store.push_back(std::string(name) + "=" + v);
  }
  if (!getenv("PATH")) env_store.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  std::vector<char *> envp;
  for (auto &e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  int err = 0;
  int rc = spawn_run_argv(prog.c_str(), argv.data(), envp.data(), &err);
  if (rc < 0 && err) emsg("svc: cannot run %s: %s\n", prog.c_str(), svc_error_text(err));
  return rc;
}

std::string unit_file_name(const char *name) { return std::string(name) + ".service"; }

// The unit template shipped in data/: $ZN_DATA_DIR, then data/ beside the program or up to two
// folders above it (a build tree), then the installed copy.
std::string find_template() {
  std::vector<std::string> dirs;
  const char *env = getenv("ZN_DATA_DIR");
  if (env && *env) dirs.push_back(env);
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = 0;
    std::string dir(exe);
    for (int up = 0; up < 3; ++up) {
      size_t slash = dir.rfind('/');
      if (slash == std::string::npos) break;
      dir.resize(slash);
      dirs.push_back(dir + "/data");
    }
  }
  dirs.push_back("/usr/share/zarvonews");
  for (auto &d : dirs) {
    std::string p = d + "/" + k_template_name;
    if (access(p.c_str(), R_OK) == 0) return p;
  }
  return "";
}

bool read_text(const std::string &path, std::string &out) {
  FILE *f = fopen(path.c_str(), "re");
  if (!f) return false;
  char buf[4096];
  size_t n;
  out.clear();
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return true;
}

void replace_all(std::string &text, const std::string &from, const std::string &to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

// A unit file line may not hold line breaks, and '%' starts a systemd specifier.
bool unit_value(const char *in, std::string &out) {
  out.clear();
  for (const char *p = in; *p; ++p) {
    if (*p == '\n' || *p == '\r') return false;
    if (*p == '%') out += '%';
    out += *p;
  }
  return true;
}

// ExecStart: the program path quoted, with the characters that quoting cannot carry refused.
bool exec_value(const std::string &path, std::string &out) {
  std::string v;
  if (!unit_value(path.c_str(), v)) return false;
  if (v.find('"') != std::string::npos || v.find('\\') != std::string::npos) return false;
  out = "\"" + v + "\"";
  return true;
}

// Written to a temporary name, synced and renamed into place.
bool write_unit(const std::string &path, const std::string &text) {
  std::string tmp = path + ".tmp";
  FILE *f = DFOPEN(tmp.c_str(), "wb");
  if (!f) return false;
  bool ok = text.empty() || dfwrite(text.data(), 1, text.size(), f, __FILE__, __LINE__) == text.size();
  ok = lib_file_finish_tmp(f, __FILE__, __LINE__) && ok;
  if (!ok || !lib_file_commit_tmp(tmp.c_str(), path.c_str(), __FILE__, __LINE__)) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool is_active(const std::string &prog, const char *name) {
  return run_systemctl(prog, {"is-active", "--quiet", unit_file_name(name)}) == 0;
}

int install(const char *name, const char *path, const char *display, char *reason, int size) {
  put_reason(reason, size, "%s", "");
  std::string prog = find_systemctl();
  if (prog.empty()) {
    put_reason(reason, size, "Open scmanager failed\nsystemctl not found, cannot install %s\n",
               name ? name : "");
    return 0;
  }
  if (!valid_unit_name(name)) {
    put_reason(reason, size, "Creation of service failed \nInvalid name\n");
    return 0;
  }
  if (unit_exists(name)) {
    put_reason(reason, size, "Creation of service failed \nService exists\n");
    return 0;
  }
  std::string exe = path ? path : "";
  if (exe.find('/') == std::string::npos) exe = std::string(k_system_dir) + "/" + exe;
  if (exe.size() > PATH_MAX - 1) exe.resize(PATH_MAX - 1);
  std::string exec_line, display_line, text;
  if (!path || !*path || !exec_value(exe, exec_line) ||
      !unit_value(display && *display ? display : name, display_line)) {
    put_reason(reason, size, "Creation of service failed \nInvalid Parameter\n");
    return 0;
  }
  std::string tpl = find_template();
  if (tpl.empty() || !read_text(tpl, text)) {
    put_reason(reason, size, "Creation of service failed \nunit template %s not found\n", k_template_name);
    return 0;
  }
  replace_all(text, "@DISPLAY_NAME@", display_line);
  replace_all(text, "@EXEC_PATH@", exec_line);
  if (!write_unit(unit_path(name), text)) {
    int err = errno;
    put_reason(reason, size, "Creation of service failed \n");
    if (err == EACCES || err == EPERM) add_reason(reason, size, "Access Denied\n");
    return 0;
  }
  run_systemctl(prog, {"daemon-reload"});
  int rc = run_systemctl(prog, {"enable", unit_file_name(name)});
  if (rc != 0) {
    char line[100];
    snprintf(line, sizeof line, "systemctl enable exited with %d\n", rc);
    put_reason(reason, size, "Creation of service failed \n");
    add_reason(reason, size, line);
    return 0;
  }
  return 1;
}

int set_start_type(const char *name, const char *verb) {
  std::string prog = find_systemctl();
  if (prog.empty()) {
    emsg("Open scmanager failed: systemctl not found, cannot change %s\n", name ? name : "");
    return 0;
  }
  if (!valid_unit_name(name) || !unit_exists(name)) {
    emsg("failure: OpenService (%d)\n", ENOENT);
    return 0;
  }
  int rc = run_systemctl(prog, {verb, unit_file_name(name)});
  if (rc != 0) {
    emsg("failure: ChangeServiceConfig (%d)\n", rc);
    return 0;
  }
  return 1;
}

}  // namespace

const char *svc_unit_dir(void) {
  const char *dir = getenv("ZN_SYSTEMD_UNIT_DIR");
  return dir && *dir ? dir : k_default_unit_dir;
}

void svc_set_server(svc_main_fn main_fn, svc_stop_fn stop_fn) {
  g_server_main.store(main_fn);
  g_server_stop.store(stop_fn);
}

int svc_main(int argc, char **argv) {
  svc_main_fn fn = g_server_main.load();
  return fn ? fn(argc, argv) : -1;
}

void svc_control_handler(int control) {
  if (control == SVC_CONTROL_STOP || control == SVC_CONTROL_SHUTDOWN) {
    svc_status(SVC_STOP_PENDING);
    svc_stop_fn fn = g_server_stop.load();
    if (fn) fn();
    return;
  }
  svc_status(SVC_RUNNING);
}

int svc_register(const char *name) {
  (void)name;  // systemd knows the unit by the process it started
  const char *sock = getenv("NOTIFY_SOCKET");
  {
    // A failed registration leaves no handle behind, so later reports go nowhere.
    std::lock_guard<std::mutex> hold(g_status_mu);
    g_registered.store(0);
    g_notify_path.clear();
    if (sock && (sock[0] == '/' || sock[0] == '@') && strlen(sock) < sizeof(sockaddr_un::sun_path)) {
      g_notify_path = sock;
      g_registered.store(1);
    }
  }
  if (!g_registered.load()) emsg("svc: Not running as a service\n");
  int rc = svc_status(SVC_START_PENDING);
  if (!g_defer_running.load()) rc = svc_status(SVC_RUNNING);
  return rc;
}

int svc_status(int state) {
  {
    std::lock_guard<std::mutex> hold(g_status_mu);
    g_status.type = k_type_own_process;
    g_status.state = state;
    g_status.controls = k_controls;
    g_status.exit_code = 0;
    g_status.specific_exit_code = 0;
    g_status.check_point = 0;
    g_status.wait_hint = 0;
    if (state == SVC_START_PENDING) {
      g_status.wait_hint = 300;
      g_status.check_point = ++g_check_point;
    } else if (state == SVC_STOP_PENDING) {
      g_status.wait_hint = 100;
      g_status.check_point = ++g_check_point;
    }
  }
  if (!g_registered.load()) return 0;
  if (state == SVC_RUNNING) return notify_send("READY=1");
  if (state == SVC_STOP_PENDING) return notify_send("STOPPING=1");
  return 1;  // systemd sees start and stop by itself
}

svc_status_record svc_status_now(void) {
  std::lock_guard<std::mutex> hold(g_status_mu);
  return g_status;
}

int svc_stopping(void) { return svc_status(SVC_STOP_PENDING); }
int svc_stopped(void) { return svc_status(SVC_STOPPED); }
int svc_running(void) { return svc_status(SVC_RUNNING); }

int svc_defer_running(int flag) {
  g_defer_running.store(flag);
  return flag;
}

int svc_install(const char *name, const char *path, const char *display, char *reason, int reason_size) {
  return install(name, path, display, reason, reason_size);
}

// Desktop interaction has no meaning for a systemd unit, so both installs write the same unit.
int svc_install_plain(const char *name, const char *path, const char *display, char *reason,
                      int reason_size) {
  return install(name, path, display, reason, reason_size);
}

int svc_start(const char *name, char *reason, int reason_size) {
  put_reason(reason, reason_size, "%s", "");
  std::string prog = find_systemctl();
  const char *shown = name ? name : "";
  if (prog.empty()) {
    put_reason(reason, reason_size, "Open scmanager failed: systemctl not found, cannot start %s\n", shown);
    return 0;
  }
  if (!valid_unit_name(name) || !unit_exists(name)) {
    put_reason(reason, reason_size, "The %s service does not exist locally, cannot start it\n", shown);
    return 0;
  }
  if (is_active(prog, name)) {
    put_reason(reason, reason_size, "The %s service is running already\n", shown);
    return 0;
  }
  int rc = run_systemctl(prog, {"start", unit_file_name(name)});
  if (rc != 0) {
    put_reason(reason, reason_size, "StartService %s systemctl start exited with %d\n", shown, rc);
    return 0;
  }
  return 1;
}

int svc_stop(const char *name) {
  std::string prog = find_systemctl();
  const char *shown = name ? name : "";
  if (prog.empty()) {
    emsg("Open scmanager failed: systemctl not found, cannot stop %s\n", shown);
    return 0;
  }
  if (!valid_unit_name(name) || !unit_exists(name)) {
    emsg("The %s service does not exist locally, cannot stop it\n", shown);
    return 0;
  }
  if (!is_active(prog, name)) return 1;
  int rc = run_systemctl(prog, {"stop", unit_file_name(name)});
  bool stopped = false;
  if (rc != 0) {
    emsg("svc: service stop error : (%d)%s\n", rc, "systemctl stop failed");
  } else {
    // systemctl stop normally waits for the end itself; this covers a stop it hands back early.
    long long start = now_ms();
    for (;;) {
      if (!is_active(prog, name)) {
        stopped = true;
        break;
      }
      if (now_ms() - start >= k_stop_wait_ms) {
        emsg("svc: service stop error : stop timed out\n");
        break;
      }
      sleep_ms(500);
    }
  }
  if (!stopped) {
    emsg("failure: StopService %s failed (%d)%s\n", shown, rc, rc == 0 ? "still active" : "systemctl stop failed");
    return 0;
  }
  return 1;
}

int svc_del(const char *name) {
  std::string prog = find_systemctl();
  if (prog.empty()) {
    emsg("Open scmanager failed: systemctl not found, cannot delete %s\n", name ? name : "");
    return 0;
  }
  if (!valid_unit_name(name) || !unit_exists(name)) {
    emsg("failure: OpenService (%d)\n", ENOENT);
    return 0;
  }
  run_systemctl(prog, {"disable", unit_file_name(name)});
  int ok = unlink(unit_path(name).c_str()) == 0;
  int err = errno;
  run_systemctl(prog, {"daemon-reload"});
  if (!ok) {
    emsg("failure: DeleteService (%d)\n", err);
    emsg("failure : svc_del (%d)%s\n", err, svc_error_text(err));
    return 0;
  }
  return 1;
}

int svc_set_manual(const char *name) { return set_start_type(name, "disable"); }
int svc_set_auto(const char *name) { return set_start_type(name, "enable"); }

const char *svc_display_name(const char *name) {
  t_display[0] = 0;
  std::string text;
  if (!valid_unit_name(name) || !read_text(unit_path(name), text)) {
    emsg("failure: open unit %s (%d)\n", name ? name : "", errno);
    return t_display;
  }
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (line.rfind("Description=", 0) == 0) {
      std::string v = line.substr(12);
      replace_all(v, "%%", "%");
      snprintf(t_display, sizeof t_display, "%s", v.c_str());
      return t_display;
    }
    at = end + 1;
  }
  emsg("failure: no Description in unit %s\n", name);
  return t_display;
}

const char *svc_error_text(int code) {
  char buf[256];
  const char *text = strerror_r(code, buf, sizeof buf);
  snprintf(t_error_text, sizeof t_error_text, "%s", text ? text : "");
  t_error_text[strcspn(t_error_text, "\r\n")] = 0;
  return t_error_text;
}
