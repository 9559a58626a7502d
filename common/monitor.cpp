// The watchdog process: heartbeat, lock-up lines, the probe of the server's greeting, the restart
// of a dead or hung server, the crash record ring and the crash report mail.
#include "common/monitor.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "runtime/emsg.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_escape.h"
#include "runtime/lib_spawn.h"
#include "runtime/lib_text.h"
#include "runtime/svc.h"
#include "runtime/tcplib.h"
#include "runtime/thread.h"
#include "runtime/zmail.h"

namespace {

// The PID file and crash log names below are derived from this one; monitor_set_name changes all
// three together.
char g_name[100] = "zarvonews";
char g_pid_file[120] = "zarvonews.pid";
char g_crash_log[120] = "zarvonews_crash.log";
char g_version[100] = "";
char g_build[100] = "";
int g_check_port = 25;
// Set by the signal thread on SIGTERM and by start_server when it sees "mon.exit". The loops and
// the sliced sleep poll it.
std::atomic<int> g_stop{0};
// Reports attempted by this process, failed ones included. It limits the mails and appears in
// their subject.
int g_reports = 0;

// What the watchdog noted of the server at its start: the program it runs and whether the
// service manager keeps it in the service's group.
std::string g_server_exe;
int g_server_is_service = 0;
std::vector<std::string> g_server_args;

// The mere existence of this file asks the watchdog to end; its content is not read.
const char *const k_mon_exit = "mon.exit";
// Names the watchdog in charge. A newer one writes its own id here, and the older one ends when it
// sees the change.
const char *const k_mon_pid = "monitor.pid";
const char *const k_main_log = "news.log";
const char *const k_default_manager = "root@localhost";
// A probe never waits longer than this to connect, nor to read the greeting.
constexpr int k_probe_ms = 10000;
constexpr int k_hung_wait_ms = 30000;

const char *nz(const char *s) { return s ? s : ""; }

bool exists(const char *name) { return access(name, F_OK) == 0; }

// Whole seconds since the file was written; -1 when it is missing.
long long age_of(const char *name) {
  struct stat st;
  if (stat(name, &st) != 0) return -1;
  return (long long)time(nullptr) - (long long)st.st_mtime;
}

// Replaces name with text: a temporary file renamed into place, so a reader never sees half.
int replace_file(const char *name, const std::string &text, int mode) {
  char tmp[MONITOR_TEXT_SIZE];
  // The temporary file lies beside the target, because rename replaces a file in one step only
  // within one file system.
  lib_snprintf(tmp, (int)sizeof tmp, "%.900s.tmp", name);
  // O_NOFOLLOW refuses a symbolic link under the temporary name, and O_CLOEXEC keeps the
  // descriptor out of programs started meanwhile. The mode counts only when the file is created.
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return 0;
  // A short write, as on a full disk, counts as a failure. The temporary file is then removed and
  // the old file stays as it was.
  bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmp, name) == 0) return 1;
  unlink(tmp);
  return 0;
}

// Gives -1 for a missing file and 0 for one without a number. pid_file_mine logs the two
// differently, while server_runs rejects both.
int read_pid(const char *name) {
  FILE *f = fopen(name, "re");
  if (!f) return -1;
  int pid = 0;
  if (fscanf(f, "%d", &pid) != 1) pid = 0;
  fclose(f);
  return pid;
}

int write_pid_file(void) {
  char text[32];
  lib_snprintf(text, (int)sizeof text, "%d\n", (int)getpid());
  return replace_file(k_mon_pid, text, 0600);
}

// 1 when monitor.pid holds this process's id.
int pid_file_mine(void) {
  int in_file = read_pid(k_mon_pid);
  if (in_file < 0) {
    imsg("no monitor.pid\n");
    return 0;
  }
  if (in_file != (int)getpid()) {
    imsg("Monitor PID changed mypid=%d, in file %d\n", (int)getpid(), in_file);
    return 0;
  }
  return 1;
}

std::string proc_link(int pid, const char *what) {
  char path[64], target[4096];
  lib_snprintf(path, (int)sizeof path, "/proc/%d/%s", pid, what);
  ssize_t n = readlink(path, target, sizeof target - 1);
  if (n <= 0) return "";
  // readlink does not end its result with a zero, hence the byte kept free in the call above.
  target[n] = 0;
  std::string t(target);
  // Linux appends this to the program link once the file has been removed or replaced. With it cut
  // off, a server whose program was upgraded in place is still recognised, and the path can be
  // used to start the new one.
  const std::string deleted = " (deleted)";
  if (t.size() > deleted.size() && t.compare(t.size() - deleted.size(), deleted.size(), deleted) == 0)
    t.resize(t.size() - deleted.size());
  return t;
}

// The server's process runs here still: the program noted at start, in this folder. A zombie
// has no program link, and an id taken over by another process fails one of the two.
bool server_runs(int pid) {
  // A process id of 0 or below would make kill address a group of processes. An unknown program
  // must fail as well, because an unreadable link also reads as "" and the two would compare
  // equal.
  if (pid <= 0 || g_server_exe.empty()) return false;
  if (proc_link(pid, "exe") != g_server_exe) return false;
  char cwd[4096];
  return getcwd(cwd, sizeof cwd) && proc_link(pid, "cwd") == cwd;
}

// Must run while the server is alive, since everything is read from /proc. start_server depends on
// the result after the process has gone.
void note_server(int pid) {
  g_server_exe = proc_link(pid, "exe");
  char path[64];
  lib_snprintf(path, (int)sizeof path, "/proc/%d/cgroup", pid);
  std::string unit = std::string("/") + g_name + ".service";
  g_server_is_service = 0;
  if (FILE *f = fopen(path, "re")) {
    char line[4096];
    while (fgets(line, sizeof line, f)) {
      line[strcspn(line, "\n")] = 0;
      size_t len = strlen(line);
      // The unit must end the line, as in "0::/system.slice/zarvonews.service". The leading '/'
      // keeps a unit whose name merely ends the same way from matching.
      if (len >= unit.size() && strcmp(line + len - unit.size(), unit.c_str()) == 0) g_server_is_service = 1;
    }
    fclose(f);
  }
  imsg("monitor: server %d runs (%s)%s\n", pid, g_server_exe.empty() ? "unknown" : g_server_exe.c_str(),
       g_server_is_service ? " as the service" : "");
}

void sleep_ms_unless_stopped(int ms) {
  // Sleeps in slices of at most 100 ms so that a stop is noticed quickly: 250 ms becomes 100, 100
  // and 50.
  for (; ms > 0 && !g_stop.load(); ms -= 100) lib_sleep_ms(ms < 100 ? ms : 100);
}

// Waits until the process has gone; true when it did within ms.
bool wait_gone(int pid, int ms) {
  for (; ms > 0; ms -= 100) {
    if (!server_runs(pid)) return true;
    lib_sleep_ms(100);
  }
  // One more look after the last slice, as the process may have ended during it.
  return !server_runs(pid);
}

// A server that still runs after the failed probe is hung: a second one beside it would find
// its home locked. It gets the abort signal (critical exit, trace), then SIGKILL.
void end_hung_server(void) {
  int pid = read_pid(g_pid_file);
  // Nothing needs ending when the server has already died; the caller goes straight on to start a
  // new one.
  if (!server_runs(pid)) return;
  emsg("Server process %d still runs but does not answer: ending it\n", pid);
  startstop_log("Monitor: server process %d does not answer, sending SIGABRT\n", pid);
  // A stopped process would not act on SIGABRT until it is continued, so it is woken first.
  kill(pid, SIGCONT);
  kill(pid, SIGABRT);
  if (wait_gone(pid, k_hung_wait_ms)) return;
  emsg("Server process %d did not end in %d seconds, sending SIGKILL\n", pid, k_hung_wait_ms / 1000);
  startstop_log("Monitor: server process %d did not end, sending SIGKILL\n", pid);
  kill(pid, SIGKILL);
  if (!wait_gone(pid, 10000)) emsg("Server process %d did not end after SIGKILL\n", pid);
}

// A server that ran as a service is started through the service manager, so that it stays under
// its control. Otherwise the program noted at the start is launched directly with the saved
// arguments. Returns 0 when neither way worked.
int start_server(void) {
  if (g_server_is_service) {
    // Failed starts are repeated every two seconds until 30 seconds have passed; the clock is
    // checked after an attempt, so at least one is made.
    long long until = lib_ms_clock() + 30000;
    for (;;) {
      char reason[300];
      if (svc_start(g_name, reason, (int)sizeof reason)) {
        imsg("Restarted server successfully\n");
        return 1;
      }
      reason[strcspn(reason, "\r\n")] = 0;
      emsg("svc Start failed (%s) - will try for 1 minutes\n", reason);
      // Whoever places "mon.exit" during the retries ends the whole watchdog and not just this
      // restart.
      if (exists(k_mon_exit)) {
        imsg("Found mon.exit 3, closing monitor\n");
        g_stop.store(1);
        return 0;
      }
      if (lib_ms_clock() >= until || g_stop.load()) return 0;
      lib_sleep_ms(2000);
    }
  }
  if (g_server_exe.empty()) {
    emsg("Cannot restart the server: its program was not known when the watchdog started\n");
    return 0;
  }
  imsg("Attempting to start it using lib_detach_prog (%s)\n", g_server_exe.c_str());
  // The program comes first, so g_server_args must hold only what follows the program name. The
  // pointers refer to the global strings, which stay unchanged during the call.
  std::vector<char *> argv{g_server_exe.data()};
  for (std::string &a : g_server_args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char reason[SPAWN_REASON_SIZE + 1] = "";
  int r = spawn_fire_forget_argv(argv.data(), reason);
  imsg("Result %d %s\n", r, reason);
  return r;
}

// The last bytes of a file from the first whole line after the cut, at most limit bytes.
// False when it cannot be read.
bool file_tail(const char *name, long long bytes, long long limit, std::string &out, int *err) {
  // With a file of 50000 bytes and bytes = 10000, reading starts at 40000 and skips through the
  // next newline, so the text begins with a whole line. If no newline follows the cut, the result
  // is empty but still a success.
  out.clear();
  FILE *f = fopen(name, "rbe");
  if (!f) {
    *err = errno;
    return false;
  }
  fseeko(f, 0, SEEK_END);
  long long size = ftello(f);
  long long start = size > bytes ? size - bytes : 0;
  fseeko(f, start, SEEK_SET);
  if (start > 0) {
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n') {
    }
  }
  char block[8192];
  size_t n;
  while ((long long)out.size() < limit && (n = fread(block, 1, sizeof block, f)) > 0) out.append(block, n);
  // Blocks are added whole, so the text can run past the limit by part of a block and is cut back
  // here. The limit also matters when the file grows while it is being read.
  if ((long long)out.size() > limit) out.resize((size_t)limit);
  fclose(f);
  return true;
}

void domain_of(const char *manager, char *out, int size) {
  const char *at = strchr(manager, '@');
  if (!at) {
    char host[200];
    lib_ncpy(out, tcp_hostname(host), size - 1);
    return;
  }
  int n = 0;
  for (at++; *at && *at != ',' && *at != ' ' && *at != '\t' && *at != '\n' && n < size - 1; at++) out[n++] = *at;
  out[n] = 0;
}

std::vector<std::string> addresses_of(const char *list) {
  std::vector<std::string> out;
  std::string cur;
  for (const char *p = list;; p++) {
    if (!*p || *p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == ',') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
      if (!*p) break;
    } else {
      cur += *p;
    }
  }
  return out;
}

struct tail_row {
  const char *file;  // "%s" stands for the program name
  int bytes;
};

const tail_row k_mail_tails[] = {
    {"%s_crash.log", 10000}, {"news.err", 10000},   {"status.rec", 30000}, {"mutex.log", 10000},
    {"mutex2.log", 10000},   {"trace.log", 3000},   {"track.log", 6000},   {"history.log", 10000},
    {"dfopen.log", 10000},   {"startstop.log", 7000},
};

const char *const k_record_files[] = {"%s_crash.log", "news.err",  "startstop.log", "mutex.log",
                                      "mutex2.log",   "status.rec", "wweb.log",      "trace.log",
                                      "track.log",    "history.log", "dfopen.log",   "dump.log"};

// The pattern is searched for "%s" but never used as a format itself; a name without it is copied
// as it stands.
void file_name(const char *pattern, char *out, int size) {
  if (strstr(pattern, "%s"))
    lib_snprintf(out, size, "%s_crash.log", g_name);
  else
    lib_ncpy(out, pattern, size - 1);
}

// A file that cannot be read is left out and counts as success, since not all of the logs need
// exist. 0 means that the mail session failed.
int send_tail(zmail_session *s, const char *name, int bytes) {
  std::string text;
  int err = 0;
  if (!file_tail(name, bytes, bytes, text, &err)) return 1;
  if (!zmail_printf(s, "-------------- Attaching part of (%s) ----------\r\n", name)) return 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    // Line ends are made uniform: a CR from the file is dropped and CRLF is written. Cutting at
    // 500 characters keeps the line within what SMTP allows.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 500) line.resize(500);
    // A leading dot is doubled on its way into DATA, once.
    if (!zmail_printf(s, "%s\r\n", line.c_str())) return 0;
    at = end + 1;
  }
  return zmail_printf(s, "-------------- end of (%s) ----------\r\n\r\n", name);
}

int mail_report(zmail_session *s, const char *manager, const char *domain) {
  // Returns 1 only when the whole mail went through. The further recipients are registered before
  // zmail_start, which receives the first one itself.
  std::vector<std::string> to = addresses_of(manager);
  if (to.empty()) to.push_back(k_default_manager);
  for (size_t i = 1; i < to.size(); i++)
    if (!zmail_rcpt(s, to[i].c_str())) return 0;
  char sender[MONITOR_TEXT_SIZE];
  lib_snprintf(sender, (int)sizeof sender, "postmaster@%s", domain);
  zmail_raw(s, 1);
  zmail_set_helo_override(s, domain);
  if (!zmail_start(s, sender, "", to[0].c_str(), "", "", "")) return 0;
  char host[200];
  std::string from = tcp_hostname(host);
  if (from.find('.') == std::string::npos) from += ".unknown";
  char now[100];
  time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  strftime(now, sizeof now, "%a, %d %b %Y %H:%M:%S %z", &tm);
  // The && chain stops at the first line that cannot be sent; ok then keeps the attachments and
  // the closing step from running.
  bool ok = zmail_printf(s, "Subject: %s Restarting Server %d times so far\r\n", g_name, g_reports) &&
            zmail_printf(s, "To: %s\r\n", manager) &&
            zmail_printf(s, "From: \"Monitor Zarvomail %s\" <postmaster@%s>\r\n", from.c_str(), domain) &&
            zmail_printf(s, "\r\n") &&
            zmail_printf(s, "This email is to report that the ZarvoNews server on %s has restarted\r\n", from.c_str()) &&
            zmail_printf(s, "\r\n") &&
            zmail_printf(s, "Please report this problem to the ZarvoNews support team at support@zarvonews.invalid\r\n") &&
            zmail_printf(s, "Include the following files/information\r\n") &&
            zmail_printf(s, "    Version %s, built %s\r\n", g_version, g_build) &&
            zmail_printf(s, "    Platform %s\r\n", "Linux") && zmail_printf(s, "    Server time %s\r\n", now) &&
            zmail_printf(s, "    %s.log\r\n", g_name) && zmail_printf(s, "    %s_crash.log\r\n", g_name) &&
            zmail_printf(s, "    %s.ini (From /etc or /winnt directory)\r\n", g_name);
  for (const tail_row &r : k_mail_tails) {
    if (!ok) break;
    char name[MONITOR_TEXT_SIZE];
    file_name(r.file, name, (int)sizeof name);
    ok = send_tail(s, name, r.bytes);
  }
  // Renaming comes after the tails have been read, or the names in the table would no longer lead
  // to the logs of this crash. It also happens when sending broke off midway.
  monitor_rotate_logs();
  if (!ok) return 0;
  ok = zmail_printf(s, "\r\n") && zmail_end(s);
  return ok ? 1 : 0;
}

// SIGINT and SIGHUP end the watchdog as they would any console program; SIGTERM is the system's
// shutdown, which lets the loop end by itself.
void signal_thread(void *arg) {
  // sigwait needs these signals blocked in all threads, which monitor_set_signals arranges before
  // it starts this one.
  sigset_t *set = (sigset_t *)arg;
  for (;;) {
    int sig = 0;
    if (sigwait(set, &sig) != 0) continue;
    if (sig == SIGTERM) {
      imsg("CTRL_SHUTDOWN_EVENT received, stopping...\n");
      g_stop.store(1);
      continue;
    }
    imsg(sig == SIGINT ? "CTRL_C_EVENT received\n" : "CTRL_CLOSE_EVENT received\n");
    // The default action ends the process without running exit handlers, so buffered log lines
    // must be written first.
    emsg_flush_all();
    // The default action is restored, the signal is unblocked in this thread alone and then raised
    // again. The process thus really dies by that signal, and its parent sees so in the exit
    // status.
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
  }
}

}  // namespace

// Call this before monitor_run, which works with the derived names: "news" gives "news.pid" and
// "news_crash.log".
int monitor_set_name(const char *name) {
  lib_ncpy(g_name, nz(name), (int)sizeof g_name - 1);
  lib_snprintf(g_pid_file, (int)sizeof g_pid_file, "%s.pid", g_name);
  lib_snprintf(g_crash_log, (int)sizeof g_crash_log, "%s_crash.log", g_name);
  return 1;
}

int monitor_set_version(const char *text) {
  lib_ncpy(g_version, nz(text), (int)sizeof g_version - 1);
  return 1;
}

int monitor_set_build_date(const char *text) {
  lib_ncpy(g_build, nz(text), (int)sizeof g_build - 1);
  return 1;
}

int monitor_set_check_port(int port) {
  g_check_port = port > 0 ? port : 25;
  return 1;
}

int monitor_stopping(void) { return g_stop.load(); }

int monitor_port_of(const char *nntp_ports) {
  std::string first = nz(nntp_ports);
  first = first.substr(0, first.find(','));
  size_t colon = first.rfind(':');
  std::string port = colon == std::string::npos ? first : first.substr(colon + 1);
  while (!port.empty() && (port.front() == ' ' || port.front() == '\t')) port.erase(0, 1);
  while (!port.empty() && (port.back() == ' ' || port.back() == '\t')) port.pop_back();
  // An address without a port is no port ("127.0.0.1" is not port 127).
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return 119;
  int n = atoi(port.c_str());
  return n > 0 && n <= 65535 ? n : 119;
}

// Must be called before other threads are started: they inherit the blocked mask, and a thread
// without it could take a signal meant for signal_thread.
int monitor_set_signals(void) {
  // Static because the thread goes on reading the set after this function has returned.
  static sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a connection closed by the other side then returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  thread_cell *cell = th_start(signal_thread, &set, __FILE__, __LINE__);
  if (!cell) return 0;
  th_handle_free(&cell);
  return 1;
}

// Starts the watchdog as a separate process: the given command plus this process's id, the mail
// settings and the addresses to probe, with defaults for those left empty. An empty command gives
// 0.
int monitor(const char *const *command, const char *smtp, const char *manager, const char *scan, int restart) {
  std::vector<std::string> args;
  for (const char *const *c = command; c && *c; c++) args.push_back(*c);
  if (args.empty()) return 0;
  args.insert(args.end(), {"-monitor", std::to_string((int)getpid()), "-smtp", *nz(smtp) ? smtp : "127.0.0.1",
                           "-manager", *nz(manager) ? manager : k_default_manager, "-ip_to_scan",
                           *nz(scan) ? scan : "127.0.0.1"});
  if (restart) args.push_back("-restart");
  std::string shown;
  std::vector<char *> argv;
  // Pointers are taken only now that the list is complete, since a later push_back could move the
  // strings they refer to.
  for (std::string &a : args) {
    if (!shown.empty()) shown += ' ';
    shown += a;
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  imsg("monitor: detaching(%s)\n", shown.c_str());
  char reason[SPAWN_REASON_SIZE + 1] = "";
  int ok = spawn_fire_forget_argv(argv.data(), reason);
  if (ok)
    imsg("Detached monitor (%s)\n", shown.c_str());
  else
    emsg("Unable to detach program (%s) (%s)\n", shown.c_str(), reason);
  return ok;
}

// A server counts as answering when it sends one line within the time limit; what the line says is
// not examined. Both buffers must hold MONITOR_TEXT_SIZE bytes and are emptied first.
int check_host(const char *addr, int attempt, char *greeting, char *error) {
  imsg("check_host(%s:%d)\n", addr, g_check_port);
  greeting[0] = 0;
  error[0] = 0;
  tcp_channel *ch = nullptr;
  TCP_NEW(&ch);
  tcp_set_timeout(ch, k_probe_ms);
  int ok = 0;
  char err[TCP_TEXT_SIZE];
  if (!TCP_OPEN_WAIT(ch, addr, g_check_port, nullptr)) {
    lib_snprintf(error, MONITOR_TEXT_SIZE, "connect failed %s", tcp_errstr(ch, err));
  } else if (tcp_read_line(ch, greeting, MONITOR_TEXT_SIZE)) {
    greeting[strcspn(greeting, "\r\n")] = 0;
    ok = 1;
  } else {
    lib_snprintf(error, MONITOR_TEXT_SIZE, "no greeting %s", tcp_errstr(ch, err));
  }
  if (!ok) imsg("Could not read link, attempt #%d. %s\n", attempt, error);
  tcp_close(ch);
  tcp_free(&ch);
  return ok;
}

// Returns 0 only when the server should be restarted. In up to three rounds, one round in which
// all entries answer is enough; a vanished PID file means the server stopped by itself and gives
// 1.
int monitor_open(const char *scan) {
  imsg("monitor_open(%s)\n", scan);
  char greeting[MONITOR_TEXT_SIZE] = "", error[MONITOR_TEXT_SIZE] = "";
  int round = 0;
  while (round < 3 && exists(g_pid_file)) {
    round++;
    bool all = true;
    std::string list = nz(scan);
    size_t at = 0;
    while (all && at <= list.size()) {
      size_t end = list.find(',', at);
      if (end == std::string::npos) end = list.size();
      std::string entry = list.substr(at, end - at);
      at = end + 1;
      while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.erase(0, 1);
      while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.pop_back();
      // Empty entries are passed over, so an empty list counts as answered in the first round.
      if (entry.empty()) continue;
      bool number = entry.find_first_not_of("0123456789") == std::string::npos && atoi(entry.c_str()) > 0;
      std::string addr = number ? "127.0.0.1:" + entry : entry;
      if (!check_host(addr.c_str(), round, greeting, error)) all = false;
    }
    if (all) {
      imsg("Responded (%.200s) \n", greeting);
      return 1;
    }
    imsg("Could not open link again %s:%d %d %s\n", scan, g_check_port, round, error);
  }
  // The server stopped by itself meanwhile.
  if (round < 3 || !exists(g_pid_file)) return 1;
  // A log written less than 60 seconds ago shows that the server is busy rather than hung, so it
  // is spared until the next check. A missing log gives no such evidence.
  long long age = age_of(k_main_log);
  if (age < 0 || age >= 60) {
    imsg("Log file is %d seconds old %s\n", (int)age, k_main_log);
    return 0;
  }
  imsg("Found main log has been modified recently, so not restarting yet (%s) %d\n", k_main_log, (int)age);
  return 1;
}

int monitor_lockup_line(const char *word, int seconds) {
  return startstop_log("Monitor detected system lockup (%s) for %d seconds - this means the lockup was not "
                       "internal to zarvomail\n",
                       word, seconds);
}

int monitor_rotate_logs(void) {
  // The order matters: "mutex3.log" moves to "mutex4.log" before "mutex2.log" takes its name. The
  // other way round, the newer log would end up in "mutex4.log" and the older one would be lost.
  static const char *const pairs[][2] = {{"trace.log", "trace2.log"},     {"dump.log", "dump2.log"},
                                         {"history.log", "history2.log"}, {"dfopen.log", "dfopen2.log"},
                                         {"mutex3.log", "mutex4.log"},    {"mutex2.log", "mutex3.log"}};
  // rename() replaces the older copy in one step: it is never missing.
  for (auto &p : pairs) rename(p[0], p[1]);
  return 1;
}

int monitor_crash_record(char *path, int size) {
  int n = 0;
  char name[64];
  // The first unused number is taken and the file after it deleted, which leaves the gap where the
  // next call will write. With crash1 and crash2 present and 3 free, crash3 is written and crash4
  // removed; after the highest number the ring goes on at 1.
  for (int i = 1; i <= MONITOR_RING && !n; i++) {
    lib_snprintf(name, (int)sizeof name, "crash%d.log", i);
    if (!exists(name)) n = i;
  }
  // Only a full ring without a gap gets here; writing then starts over at 1.
  if (!n) n = 1;
  char next[64];
  lib_snprintf(next, (int)sizeof next, "crash%d.log", n % MONITOR_RING + 1);
  remove(next);
  lib_snprintf(name, (int)sizeof name, "crash%d.log", n);
  lib_ncpy(path, name, size - 1);
  imsg("Making a record of crash information in %s\n", name);
  std::string text;
  char line[MONITOR_TEXT_SIZE];
  lib_snprintf(line, (int)sizeof line, "    Version %s, built %s\r\n    Platform %s\r\n", g_version, g_build, "Linux");
  text += line;
  text += "-----------------------------------------\n";
  for (const char *pattern : k_record_files) {
    char file[MONITOR_TEXT_SIZE];
    file_name(pattern, file, (int)sizeof file);
    std::string tail;
    int err = 0;
    // An unreadable file leaves a note with the reason in the record, so a gap is explained and
    // the remaining files still follow.
    if (!file_tail(file, 30000, 100000, tail, &err)) {
      lib_snprintf(line, (int)sizeof line, "\n----  Cound not append file (%s) %s\n\n", file, strerror(err));
      text += line;
      imsg("Cound not append file (%s) %s\n", file, strerror(err));
      continue;
    }
    lib_snprintf(line, (int)sizeof line, "\n----------------- WRITING FILE %s ----------------\n", file);
    text += line;
    text += tail;
  }
  return replace_file(name, text, 0600);
}

int monitor_report(const char *smtp, const char *manager) {
  char record[64];
  // Comes before the limit on mails, so a crash record is kept even when no further report is
  // sent.
  monitor_crash_record(record, (int)sizeof record);
  if (g_reports > MONITOR_REPORT_LIMIT) {
    emsg("Not reporting further faults as more than 100 emails have been sent\n");
    return 0;
  }
  g_reports++;
  if (!*nz(manager)) manager = k_default_manager;
  if (!*nz(smtp)) smtp = "127.0.0.1";
  char domain[MONITOR_TEXT_SIZE];
  domain_of(manager, domain, (int)sizeof domain);
  imsg("Sending crash report to (%s) (%s) FROM (postmaster@%s)\n", smtp, manager, domain);
  zmail_session *s = nullptr;
  int opened = zmail_open(&s, smtp);
  // Up to three attempts in all, the later ones after pauses of 15 and 45 seconds. The reply is
  // logged before its session is freed, and a stop request ends the waiting.
  for (int wait_s : {15, 45}) {
    if (opened || g_stop.load()) break;
    imsg("Could not open link to alert manager %s\n", zmail_response(s));
    zmail_free(&s);
    sleep_ms_unless_stopped(wait_s * 1000);
    opened = zmail_open(&s, smtp);
  }
  if (!opened) {
    emsg("Could not open link to alert manager - second time %s\n", zmail_response(s));
    zmail_free(&s);
    return 0;
  }
  int ok = mail_report(s, manager, domain);
  if (ok)
    imsg("report: Email report successfully sent to (%s)\n", manager);
  else
    emsg("report: failed to send (%s)\n", zmail_response(s));
  zmail_free(&s);
  return ok;
}

// The watchdog's main loop: a pass checks for "mon.exit" and for its own id in monitor.pid, probes
// the server if restarts are wanted, and then spends thirty beats of about a second on the
// heartbeat. It returns 1 once asked to stop or when another watchdog has taken over.
int monitor_run(const char *const *server_args, int pid, const char *smtp, const char *manager,
                const char *scan, int restart) {
  emsg_set_log_path("mon.log");
  // The watchdog's log is its only record: it says what it does, not only what failed.
  emsg_set_level("info");
  emsg_set_buffered(0);
  emsg_set_flush(1);
  tcp_init(imsg);
  char cwd[4096] = "";
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  emsg("cdir is %s\n", cwd);
  emsg("running monitor in normal mode restart=%d\n", restart);
  // A "mon.exit" left from an earlier run would end the new watchdog at its first check.
  if (remove(k_mon_exit) == 0)
    imsg("mon.exit sucessully deleted by monitor startup\n");
  else if (errno == ENOENT)
    imsg("mon.exit not found\n");
  else
    emsg("mon.exit could not be deleted by monitor startup, %s\n", strerror(errno));
  g_server_args.clear();
  for (const char *const *a = server_args; a && *a; a++) g_server_args.push_back(*a);
  note_server(pid);
  imsg("monitor run (%s) (%d) (%s) (%s)\n", g_server_exe.c_str(), pid, nz(smtp), nz(manager));
  // Takes charge: an older watchdog finds a foreign id in the file at its next beat and ends.
  write_pid_file();

  for (;;) {
    if (exists(k_mon_exit)) {
      imsg("Found mon.exit 1, closing monitor\n");
      break;
    }
    sleep_ms_unless_stopped(1000);
    if (g_stop.load()) break;
    if (!pid_file_mine()) {
      imsg("Monitor shutting down as monitor.pid changed\n");
      break;
    }
    // Without a PID file the server is taken as stopped on purpose, so it is neither probed nor
    // started.
    if (restart && exists(g_pid_file)) {
      imsg("Doing a monitor check on %s scan=%s my_pid=%d\n", g_name, nz(scan), (int)getpid());
      if (!monitor_open(scan)) {
        emsg("Check failed : could not open monitor link - send email and restart server\n");
        imsg("rename (%s) (%s)\n", k_main_log, g_crash_log);
        std::string tail;
        int err = 0;
        // The end of the log is copied before the server is ended and restarted, so the new
        // server's lines cannot push out those that led up to the fault.
        if (file_tail(k_main_log, 400000, 800000, tail, &err)) replace_file(g_crash_log, tail, 0600);
        end_hung_server();
        start_server();
        // Gives the new server time to come up before the report, which may rename logs and take a
        // while to send.
        sleep_ms_unless_stopped(5000);
        monitor_report(smtp, manager);
      }
    }
    bool stop = false;
    for (int i = 0; i < 30 && !stop; i++) {
      long long noted = (long long)time(nullptr);
      sleep_ms_unless_stopped(1000);
      long long took = (long long)time(nullptr) - noted;
      // A sleep of one second that took more than five means that this process itself was held up,
      // which points at the machine and not at the server.
      if (took > 5) monitor_lockup_line("normal", (int)took);
      // This look at the disk is timed as well; a delay here is logged under the word "disk".
      bool exit_file = exists(k_mon_exit);
      took = (long long)time(nullptr) - noted;
      if (took > 5) monitor_lockup_line("disk", (int)took);
      if (g_stop.load()) {
        stop = true;
      } else if (exit_file) {
        imsg("Found mon.exit 3, closing monitor\n");
        stop = true;
      } else if (pid_file_mine()) {
        // Rewriting the file renews its time, which is the heartbeat. Ownership is tested first,
        // or this would overwrite the id of a newer watchdog.
        write_pid_file();
      } else {
        imsg("No monitor.pid closing monitor\n");
        stop = true;
      }
    }
    if (stop || g_stop.load()) break;
  }
  imsg("monitor: stopped\n");
  emsg_flush_all();
  return 1;
}
