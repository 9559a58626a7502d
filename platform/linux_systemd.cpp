// sd_notify datagrams, unit files and systemctl.
#include "platform/linux_systemd.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

namespace {

// Sends service state as single datagrams to a Unix socket, makes unit files by filling the
// placeholders of a template, and finds systemctl and runs programs with a small chosen
// environment. linux_systemd_unit_write passes the unit folder on to linux_systemd_unit_write_in,
// which checks and quotes its values before it looks for the template, then hands the finished
// text to write_unit. linux_systemd_description reads such a file back and undoes the '%'
// doubling. Nothing is kept between calls: environment variables are read anew each time.
constexpr const char *k_default_unit_dir = "/etc/systemd/system";
// Where a bare program name is looked for, as the system folder was.
constexpr const char *k_system_dir = "/usr/sbin";

// The unit template shipped in data/: $ZN_DATA_DIR, then data/ beside the program or up to two
// folders above it (a build tree), then the installed copy.
std::string find_template() {
  // Order decides, as the first folder with a readable template wins. A program at /a/b/bin/zn
  // adds /a/b/bin/data, /a/b/data and /a/data, in that order.
  std::vector<std::string> dirs;
  const char *env = getenv("ZN_DATA_DIR");
  if (env && *env) dirs.push_back(env);
  char exe[PATH_MAX];
  // readlink writes no terminator, so one byte is held back for the one added below.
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
    std::string p = d + "/" + LINUX_SYSTEMD_TEMPLATE;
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

// The search resumes after the inserted text, so a replacement is not scanned again: "%%%%" with
// "%%" to "%" gives "%%", not "%". from must not be empty, since an empty string is found at every
// position.
void replace_all(std::string &text, const std::string &from, const std::string &to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

// A unit file line may not hold line breaks, and '%' starts a systemd specifier.
bool unit_value(const char *in, std::string &out) {
  out.clear();
  for (const char *p = in; *p; ++p) {
    if (*p == '\n' || *p == '\r') return false;
    // Doubling makes systemd read a plain percent sign: "50% off" is stored as "50%% off".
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
  // The quotes keep a path with spaces one word on the ExecStart line. out is set only here, so a
  // refused value leaves it as it was.
  out = "\"" + v + "\"";
  return true;
}

// Written to a temporary name, synced and renamed into place.
bool write_unit(const std::string &path, const std::string &text) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  // write may take only part of the text, so each pass goes on from done. A call interrupted by a
  // signal is repeated; a return of 0 counts as failure and ends the loop.
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += (size_t)n;
  }
  // fsync and close stand left of "&& ok" so that both run even after a failed write. The rename
  // waits for their results, so an existing unit is not replaced by text that failed to reach the
  // disk.
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  // The unit is in place whether or not its folder can be synced.
  std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  // The new name is an entry in the folder, so the folder needs its own sync for the rename to
  // outlast a power loss.
  int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

}  // namespace

// ---- Notifications ----

int linux_systemd_socket_ok(const char *socket) {
  return socket && (socket[0] == '/' || socket[0] == '@') && strlen(socket) < sizeof(sockaddr_un::sun_path);
}

// Abstract socket names start with '@'.
int linux_systemd_notify(const std::string &path, const char *text) {
  if (path.empty()) return 0;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return 0;
  memcpy(addr.sun_path, path.data(), path.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = 0;
  // The length stops at the last character of the name. In an abstract name every counted byte
  // belongs to the name, so counting the zero padding would address another socket.
  socklen_t len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + path.size());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ssize_t n = sendto(fd, text, strlen(text), MSG_NOSIGNAL, (struct sockaddr *)&addr, len);
  close(fd);
  return n == (ssize_t)strlen(text) ? 1 : 0;
}

// ---- Unit files ----

const char *linux_systemd_unit_dir(void) {
  const char *dir = getenv("ZN_SYSTEMD_UNIT_DIR");
  return dir && *dir ? dir : k_default_unit_dir;
}

int linux_systemd_name_ok(const char *name) {
  // With ".service" and ".tmp" added, 200 characters come to 212, within the 255 bytes Linux file
  // systems commonly allow for a name. '/' is not among the accepted characters, so a name that
  // passes stays inside the unit folder.
  if (!name || !*name || strlen(name) > 200) return 0;
  for (const char *p = name; *p; ++p) {
    unsigned char c = (unsigned char)*p;
    if (!(isalnum(c) || c == '-' || c == '_' || c == '.' || c == ':' || c == '@')) return 0;
  }
  return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

std::string linux_systemd_unit_file(const char *name) { return std::string(name) + ".service"; }

std::string linux_systemd_unit_path(const char *name) {
  return std::string(linux_systemd_unit_dir()) + "/" + linux_systemd_unit_file(name);
}

int linux_systemd_unit_exists(const char *name) {
  struct stat st;
  // stat follows links: a unit linked to /dev/null counts as existing, a dangling link does not.
  return stat(linux_systemd_unit_path(name).c_str(), &st) == 0;
}

int linux_systemd_unit_write(const char *name, const char *path, const char *display, int *err) {
  return linux_systemd_unit_write_in(linux_systemd_unit_dir(), name, path, {}, display, err);
}

int linux_systemd_unit_write_in(const char *dir, const char *name, const char *path,
                                const std::vector<std::string> &args, const char *display, int *err) {
  std::string exe = path ? path : "";
  if (exe.find('/') == std::string::npos) exe = std::string(k_system_dir) + "/" + exe;
  if (exe.size() > PATH_MAX - 1) exe.resize(PATH_MAX - 1);
  std::string exec_line, display_line, text;
  // The values are checked before the template is looked up, so a bad one is reported even when
  // there is no template, and nothing has been written by then. A null or empty path is refused
  // here, although exe already holds the system folder.
  if (!path || !*path || !exec_value(exe, exec_line) ||
      !unit_value(display && *display ? display : name, display_line))
    return LINUX_SYSTEMD_BAD_VALUE;
  for (const std::string &a : args) {
    std::string quoted;
    if (!exec_value(a, quoted)) return LINUX_SYSTEMD_BAD_VALUE;
    // Each argument is quoted by itself, so "-d" and "my dir" give "/usr/sbin/zn" "-d" "my dir".
    exec_line += " " + quoted;
  }
  std::string tpl = find_template();
  if (tpl.empty() || !read_text(tpl, text)) return LINUX_SYSTEMD_NO_TEMPLATE;
  replace_all(text, "@DISPLAY_NAME@", display_line);
  replace_all(text, "@EXEC_PATH@", exec_line);
  if (!write_unit(std::string(dir) + "/" + linux_systemd_unit_file(name), text)) {
    if (err) *err = errno;
    return LINUX_SYSTEMD_WRITE_FAILED;
  }
  return LINUX_SYSTEMD_WRITTEN;
}

int linux_systemd_description(const char *name, std::string &out) {
  out.clear();
  std::string text;
  if (!linux_systemd_name_ok(name) || !read_text(linux_systemd_unit_path(name), text)) return -1;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    // rfind with position 0 tests only the start of the line, so an indented or commented entry
    // does not match. The first match wins, and 12 is the length of "Description=".
    if (line.rfind("Description=", 0) == 0) {
      out = line.substr(12);
      replace_all(out, "%%", "%");
      return 1;
    }
    at = end + 1;
  }
  return 0;
}

// ---- systemctl ----

std::string linux_systemd_systemctl(void) {
  const char *path = getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  size_t at = 0;
  while (at <= dirs.size()) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(at, end - at);
    // Empty PATH entries, as in "/usr/bin::/bin", would mean the current folder and are passed
    // over.
    if (!dir.empty()) {
      std::string candidate = dir + "/systemctl";
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    at = end + 1;
  }
  return "";
}

int linux_systemd_run(const std::string &prog, std::vector<std::string> args, int *err, linux_run_fn run) {
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(prog.c_str()));
  // argv points into prog and args, and envp into env_store, so these must stay unchanged until
  // run returns.
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  for (const char *name : {"PATH", "HOME", "LANG", "TMPDIR", "SYSTEMD_LOG_LEVEL"}) {
    const char *v = getenv(name);
    if (v) env_store.push_back(std::string(name) + "=" + v);
  }
  // This serves only an unset PATH; an empty one is handed on empty.
  if (!getenv("PATH")) env_store.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  std::vector<char *> envp;
  // Pointers are taken only once env_store is complete, since a growing vector moves its strings.
  for (auto &e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  return run(prog.c_str(), argv.data(), envp.data(), err);
}
