// The service shell: status reports to systemd and the service operations through systemctl.
#pragma once

// Service states and controls, numbered as the status record has always numbered them.
enum {
  SVC_STOPPED = 1,
  SVC_START_PENDING = 2,
  SVC_STOP_PENDING = 3,
  SVC_RUNNING = 4,
};
enum { SVC_CONTROL_STOP = 1, SVC_CONTROL_INTERROGATE = 4, SVC_CONTROL_SHUTDOWN = 5 };

// The one status record; filled anew by every report.
struct svc_status_record {
  int type;          // 16: own process
  int state;         // SVC_*
  int controls;      // 5: stop and shutdown accepted
  int exit_code;
  int specific_exit_code;
  int check_point;
  int wait_hint;     // ms
};

// The server's main and stop routines, which the program entry hands over before svc_main runs:
// the shell sits below the server and knows it only through these.
typedef int (*svc_main_fn)(int argc, char **argv);
typedef int (*svc_stop_fn)(void);
void svc_set_server(svc_main_fn main_fn, svc_stop_fn stop_fn);
// Runs the main routine with the same arguments; -1 when none was handed over.
int svc_main(int argc, char **argv);
// Stop and shutdown report stop pending and call the stop routine.
void svc_control_handler(int control);
// Registers with the service manager when it started us ($NOTIFY_SOCKET set); otherwise logs
// "svc: Not running as a service" and later reports go nowhere.
int svc_register(const char *name);
// Fills the record; READY=1 (running) and STOPPING=1 (stop pending) reach systemd when registered.
int svc_status(int state);
int svc_stopping(void);
int svc_stopped(void);
int svc_running(void);
int svc_defer_running(int flag);
svc_status_record svc_status_now(void);  // a copy of the record

// reason: the caller's buffer of reason_size bytes, always terminated.
int svc_install(const char *name, const char *path, const char *display, char *reason, int reason_size);
int svc_install_plain(const char *name, const char *path, const char *display, char *reason,
                      int reason_size);
int svc_start(const char *name, char *reason, int reason_size);
int svc_stop(const char *name);
int svc_del(const char *name);
int svc_set_manual(const char *name);
int svc_set_auto(const char *name);
const char *svc_display_name(const char *name);
const char *svc_error_text(int code);

// Folder of the unit files: $ZN_SYSTEMD_UNIT_DIR, else /etc/systemd/system.
const char *svc_unit_dir(void);
