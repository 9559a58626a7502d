// The systemd side of the service shell: sd_notify datagrams, unit files made from the shipped
// template in the unit folder, and systemctl run with an argument vector (no shell).
#pragma once
#include <string>
#include <vector>

// ---- Notifications ----
// 1 when the text names a usable notify socket: a path or an '@' abstract name that fits.
int linux_systemd_socket_ok(const char *socket);
// One datagram to the socket; 1 when the whole text was sent.
int linux_systemd_notify(const std::string &socket, const char *text);

// ---- Unit files: "<name>.service" in the unit folder ----
enum {
  LINUX_SYSTEMD_WRITTEN = 0,
  LINUX_SYSTEMD_BAD_VALUE = 1,    // a value a unit file line cannot carry
  LINUX_SYSTEMD_NO_TEMPLATE = 2,  // LINUX_SYSTEMD_TEMPLATE was not found
  LINUX_SYSTEMD_WRITE_FAILED = 3,
};
inline constexpr const char *LINUX_SYSTEMD_TEMPLATE = "zarvonews.service.in";

// $ZN_SYSTEMD_UNIT_DIR, else /etc/systemd/system.
const char *linux_systemd_unit_dir(void);
// Unit-name characters only (letters, digits, "-_.:@"), at most 200, not "." or "..".
int linux_systemd_name_ok(const char *name);
std::string linux_systemd_unit_file(const char *name);  // "<name>.service"
std::string linux_systemd_unit_path(const char *name);  // in the unit folder
int linux_systemd_unit_exists(const char *name);
// Writes the unit of program path (a bare name means /usr/sbin/<name>) described as display, from
// the template, through a synced rename. LINUX_SYSTEMD_*; *err holds the errno of a failed write.
int linux_systemd_unit_write(const char *name, const char *path, const char *display, int *err);
// The same into the folder dir, with the arguments after the program on the ExecStart line (each
// quoted as the program is).
int linux_systemd_unit_write_in(const char *dir, const char *name, const char *path,
                                const std::vector<std::string> &args, const char *display, int *err);
// The unit's Description ("%%" read as "%"): 1 found, 0 when it has none, -1 when unreadable.
int linux_systemd_description(const char *name, std::string &out);

// ---- systemctl ----
// The program as found on PATH; "" when there is none.
std::string linux_systemd_systemctl(void);
// Runs it with the arguments and waits: its exit status, or -1 (with *err set when it could not
// be started). It gets PATH, HOME, LANG, TMPDIR and SYSTEMD_LOG_LEVEL from this process only.
// Runs prog with args in a clean environment through run (the caller's process runner, which
// waits for it); its exit status, -1 with *err when it could not be run.
typedef int (*linux_run_fn)(const char *program, char *const *argv, char *const *env, int *err);
int linux_systemd_run(const std::string &prog, std::vector<std::string> args, int *err, linux_run_fn run);
