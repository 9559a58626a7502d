// The service shell: the status record, the control handler and the service operations with
// their reasons and log lines. systemd is the service manager; its side (notify datagrams, unit
// files, systemctl) is in platform/linux_systemd.
#include "runtime/svc.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux_systemd.h"
#include "runtime/lib_spawn.h"
#include "runtime/emsg.h"
#include "runtime/thread.h"

namespace {

constexpr int k_type_own_process = 16;
constexpr int k_controls = 5;
constexpr int k_stop_wait_ms = 60000;

// Guards g_status and g_notify_path. It is not recursive, and both notify_send and svc_status take
// it, so code that holds it must let go before calling either; svc_register ends its block first
// for that reason.
std::mutex g_status_mu;
svc_status_record g_status;
// Raised by svc_status for start pending and stop pending and not set back by a running report, so
// a pending report carries a higher check point than the pending one before it.
std::atomic<int> g_check_point{0};
// Non-zero makes svc_register stop at start pending; the server then reports running itself
// through svc_running. Set it before svc_register, which reads it once.
std::atomic<int> g_defer_running{0};
std::atomic<int> g_registered{0};
// Handed over by the program entry; the control handler may run on another thread.
std::atomic<svc_main_fn> g_server_main{nullptr};
std::atomic<svc_stop_fn> g_server_stop{nullptr};
std::string g_notify_path;  // guarded by g_status_mu

// The pointers that svc_display_name and svc_error_text return lead into these per-thread buffers,
// so a text lasts until the next call of the same function on that thread. Copy it to keep it
// longer.
thread_local th_lazy<std::array<char, 300>> t_display;
thread_local th_lazy<std::array<char, 101>> t_error_text;

// Replaces the whole text. vsnprintf cuts it to size - 1 characters and terminates it; a null
// buffer or a size of 0 or less is left alone, so callers may pass no buffer.
void put_reason(char *reason, int size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void put_reason(char *reason, int size, const char *fmt, ...) {
  if (!reason || size <= 0) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(reason, (size_t)size, fmt, ap);
  va_end(ap);
}

// Appends to what put_reason wrote. The length scan stops at size - 1, so at least one byte is
// left for the terminator. With size 32 and the 28 characters of "Creation of service failed \n",
// 4 bytes remain and "Access Denied" is cut to "Acc".
void add_reason(char *reason, int size, const char *text) {
  if (!reason || size <= 0) return;
  size_t have = strnlen(reason, (size_t)size - 1);
  snprintf(reason + have, (size_t)size - have, "%s", text);
}

int notify_send(const char *text) {
  std::string path;
  {
    // The path is copied under the lock and the datagram goes out after it is released, so a slow
    // send does not hold up other status reports.
    std::lock_guard<std::mutex> hold(g_status_mu);
    path = g_notify_path;
  }
  return linux_systemd_notify(path, text);
}

// systemctl's exit status, or -1 when it could not be started (logged) or did not exit normally.
int run_systemctl(const std::string &prog, std::vector<std::string> args) {
  int err = 0;
  int rc = linux_systemd_run(prog, std::move(args), &err, spawn_run_argv);
  if (rc < 0 && err) emsg("svc: cannot run %s: %s\n", prog.c_str(), svc_error_text(err));
  return rc;
}

// nanosleep writes the time still to go back into ts, so a signal resumes the sleep instead of
// shortening or restarting it. 500 ms becomes 0 s and 500000000 ns.
void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The monotonic clock has no fixed starting point and ignores changes of the system time; use the
// value for differences, as svc_stop does for its deadline.
long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// True for exit status 0 alone. Any other result, including the -1 of a systemctl that did not
// run, counts as not active.
bool is_active(const std::string &prog, const char *name) {
  return run_systemctl(prog, {"is-active", "--quiet", linux_systemd_unit_file(name)}) == 0;
}

// Checks everything that can be refused before it writes the unit file, then has systemd reload
// and enable it. Returns 1 with an empty reason, or 0 with the reason filled; the service itself
// is not started here.
int install(const char *name, const char *path, const char *display, char *reason, int size) {
  put_reason(reason, size, "%s", "");
  std::string prog = linux_systemd_systemctl();
  if (prog.empty()) {
    put_reason(reason, size, "Open scmanager failed\nsystemctl not found, cannot install %s\n",
               name ? name : "");
    return 0;
  }
  if (!linux_systemd_name_ok(name)) {
    put_reason(reason, size, "Creation of service failed \nInvalid name\n");
    return 0;
  }
  if (linux_systemd_unit_exists(name)) {
    put_reason(reason, size, "Creation of service failed \nService exists\n");
    return 0;
  }
  int err = 0;
  int written = linux_systemd_unit_write(name, path, display, &err);
  if (written == LINUX_SYSTEMD_BAD_VALUE) {
    put_reason(reason, size, "Creation of service failed \nInvalid Parameter\n");
    return 0;
  }
  if (written == LINUX_SYSTEMD_NO_TEMPLATE) {
    put_reason(reason, size, "Creation of service failed \nunit template %s not found\n", LINUX_SYSTEMD_TEMPLATE);
    return 0;
  }
  if (written != LINUX_SYSTEMD_WRITTEN) {
    put_reason(reason, size, "Creation of service failed \n");
    if (err == EACCES || err == EPERM) add_reason(reason, size, "Access Denied\n");
    return 0;
  }
  // systemd has to reread its unit files before it knows the new one. The result is not used: the
  // exit status of the enable below decides.
  run_systemctl(prog, {"daemon-reload"});
  int rc = run_systemctl(prog, {"enable", linux_systemd_unit_file(name)});
  if (rc != 0) {
    char line[100];
    snprintf(line, sizeof line, "systemctl enable exited with %d\n", rc);
    put_reason(reason, size, "Creation of service failed \n");
    add_reason(reason, size, line);
    return 0;
  }
  return 1;
}

// Shared by svc_set_manual ("disable") and svc_set_auto ("enable"). These verbs change whether the
// unit starts at boot and leave a running service running.
int set_start_type(const char *name, const char *verb) {
  std::string prog = linux_systemd_systemctl();
  if (prog.empty()) {
    emsg("Open scmanager failed: systemctl not found, cannot change %s\n", name ? name : "");
    return 0;
  }
  // A refused name and a missing unit file are logged alike, as ENOENT.
  if (!linux_systemd_name_ok(name) || !linux_systemd_unit_exists(name)) {
    emsg("failure: OpenService (%d)\n", ENOENT);
    return 0;
  }
  int rc = run_systemctl(prog, {verb, linux_systemd_unit_file(name)});
  if (rc != 0) {
    emsg("failure: ChangeServiceConfig (%d)\n", rc);
    return 0;
  }
  return 1;
}

}  // namespace

const char *svc_unit_dir(void) { return linux_systemd_unit_dir(); }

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
    // Reported before the stop routine runs, so systemd has STOPPING=1 before the shutdown work
    // begins, however long that takes.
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
    // getenv gives null when the variable is unset, and a null must not reach the string
    // assignment below; this check stands in front of it.
    if (linux_systemd_socket_ok(sock)) {
      g_notify_path = sock;
      g_registered.store(1);
    }
  }
  // Started from a shell or by -test: nothing is wrong, there is only no manager to tell.
  if (!g_registered.load()) imsg("svc: Not running as a service\n");
  int rc = svc_status(SVC_START_PENDING);
  // The result returned is that of the last report made: 0 when not registered, otherwise what
  // svc_status gives for running, or for start pending when running is deferred.
  if (!g_defer_running.load()) rc = svc_status(SVC_RUNNING);
  return rc;
}

// Fills the whole record under the lock, then tells systemd after releasing it. In a fresh process
// svc_register gives start pending check point 1 and wait hint 300, then running sets both to 0; a
// later stop pending gets check point 2 and wait hint 100.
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
  // The record is already updated at this point, so svc_status_now stays right without a manager;
  // the 0 says that nothing was sent.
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
  std::string prog = linux_systemd_systemctl();
  const char *shown = name ? name : "";
  if (prog.empty()) {
    put_reason(reason, reason_size, "Open scmanager failed: systemctl not found, cannot start %s\n", shown);
    return 0;
  }
  if (!linux_systemd_name_ok(name) || !linux_systemd_unit_exists(name)) {
    put_reason(reason, reason_size, "The %s service does not exist locally, cannot start it\n", shown);
    return 0;
  }
  // A service that runs already is a failure here, with its own reason, while svc_stop counts an
  // inactive service as success.
  if (is_active(prog, name)) {
    put_reason(reason, reason_size, "The %s service is running already\n", shown);
    return 0;
  }
  int rc = run_systemctl(prog, {"start", linux_systemd_unit_file(name)});
  if (rc != 0) {
    put_reason(reason, reason_size, "StartService %s systemctl start exited with %d\n", shown, rc);
    return 0;
  }
  return 1;
}

int svc_stop(const char *name) {
  std::string prog = linux_systemd_systemctl();
  const char *shown = name ? name : "";
  if (prog.empty()) {
    emsg("Open scmanager failed: systemctl not found, cannot stop %s\n", shown);
    return 0;
  }
  if (!linux_systemd_name_ok(name) || !linux_systemd_unit_exists(name)) {
    emsg("The %s service does not exist locally, cannot stop it\n", shown);
    return 0;
  }
  if (!is_active(prog, name)) return 1;
  int rc = run_systemctl(prog, {"stop", linux_systemd_unit_file(name)});
  bool stopped = false;
  if (rc != 0) {
    emsg("svc: service stop error : (%d)%s\n", rc, "systemctl stop failed");
  } else {
    // systemctl stop normally waits for the end itself; this covers a stop it hands back early.
    long long start = now_ms();
    // Asks again about every 500 ms for up to 60000 ms. The state is checked before the deadline,
    // so a service found stopped on the last round still counts as stopped.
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
    // An rc of 0 here means that systemctl accepted the stop but the wait ran out, hence "still
    // active".
    emsg("failure: StopService %s failed (%d)%s\n", shown, rc, rc == 0 ? "still active" : "systemctl stop failed");
    return 0;
  }
  return 1;
}

int svc_del(const char *name) {
  std::string prog = linux_systemd_systemctl();
  if (prog.empty()) {
    emsg("Open scmanager failed: systemctl not found, cannot delete %s\n", name ? name : "");
    return 0;
  }
  if (!linux_systemd_name_ok(name) || !linux_systemd_unit_exists(name)) {
    emsg("failure: OpenService (%d)\n", ENOENT);
    return 0;
  }
  // Disabling comes before the unlink, while systemctl can still find the unit file and remove the
  // links that enabling made.
  run_systemctl(prog, {"disable", linux_systemd_unit_file(name)});
  int ok = unlink(linux_systemd_unit_path(name).c_str()) == 0;
  // Taken right after the unlink, because running systemctl and writing log lines can change
  // errno.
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

// Returns the unit's description, cut to 299 characters, or an empty string when the unit cannot
// be opened or has none; the two failures differ only in their log line.
const char *svc_display_name(const char *name) {
  char *display = t_display.get().data();
  display[0] = 0;
  std::string text;
  int found = linux_systemd_description(name, text);
  if (found < 0) {
    emsg("failure: open unit %s (%d)\n", name ? name : "", errno);
  } else if (found == 0) {
    emsg("failure: no Description in unit %s\n", name);
  } else {
    snprintf(display, t_display.get().size(), "%s", text.c_str());
  }
  return display;
}

const char *svc_error_text(int code) {
  char buf[256];
  // The GNU strerror_r returns the text, which may be a constant of the library instead of buf, so
  // the returned pointer is the one to read. The copy into the thread's buffer outlives this stack
  // frame.
  const char *text = strerror_r(code, buf, sizeof buf);
  auto &out = t_error_text.get();
  snprintf(out.data(), out.size(), "%s", text ? text : "");
  out[strcspn(out.data(), "\r\n")] = 0;
  return out.data();
}
