// Child processes and pipes.
#include "runtime/lib_spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/emsg.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_clock.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_path.h"
#include "runtime/thread.h"

// Starts child programs with posix_spawn, optionally with pipes on their stdin and stdout, and
// follows them until they are reaped. A command line is split into words, gets an environment and
// a folder, and is started; the new process id goes into a locked table and serves as the handle
// for waiting, killing and releasing. Pipe ends are plain descriptors with their own read, write
// and close calls. Environment lists are built and freed by the caller around a start. A
// re-entrant, process-wide lock guards the busy flag under which the spawn log is written or
// reopened.
extern char **environ;

namespace {

// Process-wide switch read by the read and process calls; while it is nonzero they drop part of
// their log lines, though some failures are logged regardless.
std::atomic<int> g_quiet{0};

// ---------------------------------------------------------------------------------------------
// Children that have not been reaped. A process id stays ours (the kernel keeps an ended child
// as a zombie) until it is reaped, so a handle can never name another program while it is
// listed here: an ended child is looked at without reaping it, and reaped when its handle closes.

struct kid {
  // Also the public handle: callers get this number back and pass it to the wait, kill and release
  // calls.
  int pid;
  int ended;     // exit code below is valid
  int code;
  int gone;      // already reaped by someone else
  int released;  // the caller has let go: reap quietly whenever it ends
};

// Guards g_kids and each entry in it. It is not recursive, so the helpers named _locked expect it
// held, and kid_add, kid_state and kid_forget must not be called under it.
std::mutex g_kids_mu;
std::vector<kid> g_kids;

// Under g_kids_mu. 1 when the child has ended, 0 while it runs.
int kid_poll_locked(kid &k) {
  // The first result is kept, so an ended child is not asked about again and its code stays stable
  // after reaping.
  if (k.ended) return 1;
  siginfo_t si;
  // With WNOHANG, waitid also returns 0 when the child is still running and then leaves no process
  // id in si; the cleared field lets the si_pid test below tell the two cases apart.
  memset(&si, 0, sizeof si);
  // WNOWAIT leaves the ended child as a zombie, which keeps its process id from being reused while
  // the handle is open.
  int r = waitid(P_PID, (id_t)k.pid, &si, WEXITED | WNOHANG | WNOWAIT);
  if (r == 0 && si.si_pid == k.pid) {
    k.ended = 1;
    // Follows the shell convention: exit(3) gives 3, and a child ended by SIGKILL (9) gives 128 +
    // 9 = 137.
    k.code = si.si_code == CLD_EXITED ? si.si_status : 128 + si.si_status;
    return 1;
  }
  if (r < 0 && errno == ECHILD) {  // reaped elsewhere: count it as ended
    k.ended = 1;
    k.gone = 1;
    k.code = 0;
    return 1;
  }
  return 0;
}

// Called once kid_poll_locked has seen the end, so waitpid returns at once; on a running child it
// would block with the table locked. The loop only repeats a call cut short by a signal.
void kid_reap(kid &k) {
  if (k.gone) return;
  int status;
  while (waitpid(k.pid, &status, 0) < 0 && errno == EINTR) {
  }
  k.gone = 1;
}

// Under g_kids_mu. Reaps released children that have ended.
void sweep_locked() {
  // The index stays put after a removal, because the last entry has been moved into the freed
  // place and must be looked at too. Entries therefore change position, and a kid pointer taken
  // before a sweep may name another child afterwards.
  for (size_t i = 0; i < g_kids.size();) {
    if (g_kids[i].released && kid_poll_locked(g_kids[i])) {
      kid_reap(g_kids[i]);
      g_kids[i] = g_kids.back();
      g_kids.pop_back();
    } else {
      ++i;
    }
  }
}

// Released entries are skipped, so a handle that was let go counts as unknown even while its
// process still runs. The pointer is good only under the lock and until the table is next swept or
// extended.
kid *kid_find_locked(int pid) {
  for (auto &k : g_kids)
    if (k.pid == pid && !k.released) return &k;
  return nullptr;
}

// Each add sweeps first, so released children that have ended are collected as new ones start and
// do not pile up as zombies.
void kid_add(int pid, int released) {
  std::lock_guard<std::mutex> g(g_kids_mu);
  sweep_locked();
  g_kids.push_back(kid{pid, 0, 0, 0, released});
}

// State of a handle: -1 unknown (never ours or already closed), 0 running, 1 ended (code set).
int kid_state(int pid, int *code) {
  std::lock_guard<std::mutex> g(g_kids_mu);
  // Must come before the lookup, since sweeping moves entries and would leave the found pointer on
  // the wrong one.
  sweep_locked();
  kid *k = kid_find_locked(pid);
  if (!k) return -1;
  if (!kid_poll_locked(*k)) return 0;
  if (code) *code = k->code;
  return 1;
}

// Closes the handle of an ended child (reaping it); a running one is released instead.
void kid_forget(int pid) {
  std::lock_guard<std::mutex> g(g_kids_mu);
  kid *k = kid_find_locked(pid);
  if (!k) return;
  // Marking and sweeping covers both cases: an ended child is reaped right here, a running one
  // stays listed until a later sweep finds it ended. The pointer must not be used after the sweep.
  k->released = 1;
  sweep_locked();
}

// Waits up to ms (< 0: no limit) for a listed child to end, without holding the table lock while
// it sleeps. 1 with the code once it ended, 0 when the time ran out, -1 for an unknown handle.
int kid_wait(int pid, int ms, int *code) {
  int st = kid_state(pid, code);
  if (st != 0) return st;
  long long end = lib_ms_clock() + (ms < 0 ? 0 : ms);
  // A pidfd becomes readable when the process ends, so poll wakes at once. Where the call fails,
  // pfd is negative and the loop falls back to looking every 10 ms.
  int pfd = (int)syscall(SYS_pidfd_open, pid, 0);
  for (;;) {
    long long left = ms < 0 ? 1000 : end - lib_ms_clock();
    if (left < 0) left = 0;
    if (pfd >= 0) {
      struct pollfd p = {pfd, POLLIN, 0};
      // Sleeps are cut into slices of at most one second, after which the table is asked again;
      // this also notices a handle that another thread has closed meanwhile.
      poll(&p, 1, (int)(left > 1000 ? 1000 : left));
    } else {
      lib_sleep_ms(left > 10 ? 10 : (int)left);
    }
    st = kid_state(pid, code);
    // The state is read before the clock, so even a wait of 0 ms looks at the child again and
    // reports an end that came in the last slice.
    if (st != 0 || (ms >= 0 && lib_ms_clock() >= end)) break;
  }
  if (pfd >= 0) close(pfd);
  return st < 0 ? -1 : st;
}

// Ends a listed child: its process group first (it leads one of its own), then the process.
int kid_signal_kill(int pid) {
  // Children are started with POSIX_SPAWN_SETSID, so the process id is also the group id and the
  // negative number reaches descendants that stayed in the group. One successful signal is enough
  // for 0.
  int a = kill(-pid, SIGKILL);
  int b = kill(pid, SIGKILL);
  return (a == 0 || b == 0) ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------
// Command lines

// Blanks and tabs separate words; double quotes group (and are dropped); \" is a quote.
void split_command(const char *command, std::vector<std::string> &argv) {
  // Example: the text run "a b" x\"y gives three words: run, a b and x"y. A pair of quotes with
  // nothing between them gives an empty word, an unclosed quote runs to the end of the text, and a
  // backslash before anything but a quote is kept.
  const char *s = command ? command : "";
  for (;;) {
    while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n') ++s;
    if (!*s) break;
    std::string word;
    int quoted = 0;
    for (; *s; ++s) {
      if (!quoted && (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n')) break;
      if (s[0] == '\\' && s[1] == '"') {
        word += '"';
        ++s;
      } else if (*s == '"') {
        quoted = !quoted;
      } else {
        word += *s;
      }
    }
    argv.push_back(word);
  }
}

void backslash_to_slash(std::string &path) {
  for (auto &c : path)
    if (c == '\\') c = '/';
}

// Turns an errno code into the short text callers show. With named_only an unlisted code gives an
// empty text, otherwise a number: EMFILE, 24 on Linux, becomes "Error 24". A non-null reason must
// hold SPAWN_REASON_SIZE bytes.
const char *reason_of(int err, int named_only, char *reason) {
  const char *r = "";
  if (err == ENOENT) r = "File Not Found";
  if (err == ENOTDIR) r = "Path Not Found";
  if (err == EACCES || err == EPERM) r = "Access Denied";
  if (reason) {
    if (*r || named_only)
      lib_ncpy(reason, r, SPAWN_REASON_SIZE - 1);
    else
      snprintf(reason, SPAWN_REASON_SIZE, "Error %d", err);
  }
  return reason;
}

// A program path whose folder is missing is "Path Not Found", as a missing program is not.
int refine_errno(int err, const std::string &program) {
  if (err != ENOENT) return err;
  size_t slash = program.rfind('/');
  // Without a slash the name is searched in PATH, and with the slash in front the folder is the
  // root; neither has a folder that could be missing.
  if (slash == std::string::npos || slash == 0) return err;
  struct stat st;
  std::string dir = program.substr(0, slash);
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ENOTDIR;
  return err;
}

// ---------------------------------------------------------------------------------------------
// Descriptors: pipes are recorded in the tracked-file table like every socket.

int fd_above_stdio(int fd) {
  // Moves a descriptor off 0, 1 and 2. When this process runs with a standard stream closed, a new
  // pipe can land there, and the child's dup2 and open steps would then overwrite one pipe end
  // before it is used.
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

// Returns 1 with both ends open, close-on-exec and recorded, or 0 with nothing left open. On the
// failure path plain close is used, because the ends have not been recorded yet.
int make_pipe(int ends[2]) {
  if (pipe2(ends, O_CLOEXEC) != 0) return 0;
  ends[0] = fd_above_stdio(ends[0]);
  ends[1] = fd_above_stdio(ends[1]);
  if (ends[0] < 0 || ends[1] < 0) {
    if (ends[0] >= 0) close(ends[0]);
    if (ends[1] >= 0) close(ends[1]);
    return 0;
  }
  // The matching close record is made by close_fd or spawn_close_handle, so an end must be closed
  // through one of these to keep the table in step.
  dfopen_raw(ends[0], DFOPEN_RAW_OPEN, __FILE__, __LINE__);
  dfopen_raw(ends[1], DFOPEN_RAW_OPEN, __FILE__, __LINE__);
  return 1;
}

void close_fd(int &fd) {
  if (fd < 0) return;
  // Recorded as closed while the number is still ours: after close() another thread may receive
  // the same number and record it as open.
  dfopen_raw(fd, DFOPEN_RAW_CLOSE, __FILE__, __LINE__);
  close(fd);
  // Makes a second call on the same variable do nothing, instead of closing a number that may have
  // been handed out again.
  fd = -1;
}

// ---------------------------------------------------------------------------------------------
// The start itself

enum { ENV_LIST = 0, ENV_OWN = 1 };

struct start_request {
  const char *command;
  char **env;        // with ENV_LIST; NULL is an empty list
  int env_kind;
  const char *folder;  // NULL: this process's folder
  int pipes;         // 1: stdin and stdout on pipes
};

// Environment for the child: the packed list plus the four variables a program needs to find
// its way when the list has none of them.
void build_env(char **list, char *block, std::vector<char *> &envp) {
  // The envp entries point into block and into environ and are not copies, so both must stay in
  // place until the child has been started.
  spawn_env_block(list, block);
  for (char *p = block; *p; p += strlen(p) + 1) envp.push_back(p);
  static const char *const extra[] = {"PATH", "HOME", "LANG", "TMPDIR"};
  // Names are compared with case, so the "Path" entry of spawn_env_default does not count as PATH,
  // and this process's PATH is still added. An entry already in the list wins over ours.
  for (const char *name : extra) {
    size_t len = strlen(name);
    int have = 0;
    for (char *e : envp)
      if (strncmp(e, name, len) == 0 && e[len] == '=') have = 1;
    if (have) continue;
    for (char **e = environ; e && *e; ++e) {
      if (strncmp(*e, name, len) == 0 && (*e)[len] == '=') {
        envp.push_back(*e);
        break;
      }
    }
  }
  envp.push_back(nullptr);
}

int start_program(const std::string &program, char *const *argv, char *const *env, const char *folder,
                  int pipes, int *in_write, int *out_read, int *err);

// Returns the child's process id or -1 with errno-style code in *err.
int start_child(const start_request &rq, int *in_write, int *out_read, int *err) {
  *err = 0;
  std::vector<std::string> args;
  split_command(rq.command, args);
  // An empty command and one that begins with an empty quoted word are both reported as a missing
  // file.
  if (args.empty() || args[0].empty()) {
    *err = ENOENT;
    return -1;
  }
  // Slashes are changed only in this copy; the child still sees the first word as written in its
  // argv[0].
  std::string program = args[0];
  backslash_to_slash(program);
  // With a folder, even a bare name becomes a path, so PATH is not searched. Example: in /srv,
  // folder jobs and command bin\tool give /srv/jobs/bin/tool.
  if (rq.folder && *rq.folder && program[0] != '/') {
    // The program lives in the folder; the child changes into the folder before it starts, so
    // the path must not depend on the folder being relative.
    std::string folder = rq.folder;
    backslash_to_slash(folder);
    if (folder[0] != '/') {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd)) folder = std::string(cwd) + "/" + folder;
    }
    program = folder + "/" + program;
    struct stat st;
    // Checked before the start so that a missing folder is reported as "Path Not Found" and no
    // pipes are created for it.
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      *err = ENOTDIR;
      return -1;
    }
  }
  std::vector<char *> argv;
  // The pointers lead into the strings of args, which must not change until the start is done.
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<char> block;
  std::vector<char *> envp;
  char **env = environ;
  if (rq.env_kind == ENV_LIST) {
    // Both block and envp live in this function because env points into them; they have to outlast
    // the call to start_program.
    block.assign(SPAWN_ENV_BLOCK_SIZE, 0);
    build_env(rq.env, block.data(), envp);
    env = envp.data();
  }

  return start_program(program, argv.data(), env, rq.folder, rq.pipes, in_write, out_read, err);
}

// The start of a program path with its argument vector and environment as they stand.
int start_program(const std::string &program, char *const *argv, char *const *env, const char *folder,
                  int pipes, int *in_write, int *out_read, int *err) {
  *err = 0;
  // Index 0 is the reading end and 1 the writing end. The child reads in[0] and writes out[1];
  // this process keeps in[1] and out[0].
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (pipes) {
    if (!make_pipe(in)) {
      *err = errno ? errno : EMFILE;
      return -1;
    }
    if (!make_pipe(out)) {
      *err = errno ? errno : EMFILE;
      close_fd(in[0]);
      close_fd(in[1]);
      return -1;
    }
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipes) {
    // The file actions run in the child in the order they are added. The pipe ends must be copied
    // to 0 and 1 before the closefrom step below, which closes the originals.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  // Nobody reads the child's error output; a closed pipe would kill it with SIGPIPE.
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Keeps every other descriptor of this process out of the child. An inherited writing end of
  // another child's pipe, for example, would hold back end-of-file there.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (folder && *folder) {
    std::string dir = folder;
    backslash_to_slash(dir);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The server blocks its stop signals for its signal thread and ignores SIGPIPE; a child starts
  // with neither, in a session of its own so that terminal signals never reach it.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGABRT, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask, default signals and session set above take effect only through these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  pid_t pid = -1;
  int rc;
  // Only a bare name goes through the PATH search; a name with a slash is used as it stands.
  if (program.find('/') == std::string::npos)
    rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv, env);
  else
    rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv, env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);

  if (pipes) {
    // The child has its own copies now. If out[1] stayed open here, reading out[0] would not reach
    // end-of-file after the child ends; if in[0] stayed open, writing to a gone child would not
    // fail with EPIPE.
    close_fd(in[0]);
    close_fd(out[1]);
  }
  // posix_spawn returns the error code itself and does not report it through errno.
  if (rc != 0) {
    *err = refine_errno(rc, program);
    close_fd(in[1]);
    close_fd(out[0]);
    return -1;
  }
  if (in_write) *in_write = in[1];
  if (out_read) *out_read = out[0];
  return (int)pid;
}

void start_line(const char *command) {
  if (spawn_is_bat(command))
    imsg("lib_spawn: CreateProcess starting a .bat file\n");
  else
    imsg("lib_spawn: CreateProcess starting a normal file\n");
}

// The program name as the failure line shows it.
std::string program_shown(const char *command, const char *folder) {
  // This literal stands in for the folder in the failure line when none was given.
  if (!folder || !*folder) return "NULLLL";
  std::vector<std::string> args;
  split_command(command, args);
  if (args.empty()) return "";
  // A leading slash or backslash, or a drive form such as C:, counts as a full path and is shown
  // without the folder.
  if (args[0][0] == '/' || args[0][0] == '\\' || (args[0].size() > 1 && args[0][1] == ':'))
    return args[0];
  return std::string(folder) + "/" + args[0];
}

// Common body of the starts with pipes. Returns the process id, which is also the handle, or -1
// with the reason text set. The caller owns the returned pipe ends and closes them with
// spawn_close_handle.
int start_with_pipes(const char *command, char **env, const char *folder, int *in_write,
                     int *out_read, char *reason, int *pid) {
  spawn_log(command ? command : "");
  if (reason) reason[0] = 0;
  // Outputs get their failure values before anything can go wrong, so after a failed start the
  // caller sees pid 0 and both ends as -1.
  if (pid) *pid = 0;
  if (in_write) *in_write = -1;
  if (out_read) *out_read = -1;
  spawn_env_log(env);
  start_line(command);
  start_request rq{command, env, ENV_LIST, folder, 1};
  int err = 0, in = -1, out = -1;
  int child = start_child(rq, &in, &out, &err);
  if (child < 0) {
    std::string shown = program_shown(command, folder);
    emsg("lib_spawn: CreateProcess Failed  %d (%.90s)\n", err, shown.c_str());
    char r[SPAWN_REASON_SIZE];
    reason_of(err, 1, r);
    if (reason) lib_ncpy(reason, r, SPAWN_REASON_SIZE - 1);
    imsg("lib_spawn: spawn (%s) (%s) %s\n", folder ? folder : "", command ? command : "", r);
    return -1;
  }
  kid_add(child, 0);
  // An end the caller does not ask for is closed at once: without in_write the child reads
  // end-of-file on stdin, and without out_read its writes to stdout fail.
  if (in_write) *in_write = in;
  else close_fd(in);
  if (out_read) *out_read = out;
  else close_fd(out);
  if (pid) *pid = child;
  return child;
}

// Common body of the starts without pipes, whose stdin, stdout and stderr are /dev/null. Returns 1
// or 0 rather than the process id, which goes to *handle.
int start_without_pipes(const char *command, char **env, int env_kind, char *reason, int *handle,
                        int bat_lines) {
  spawn_log(command ? command : "");
  if (reason) reason[0] = 0;
  if (bat_lines) start_line(command);
  start_request rq{command, env, env_kind, nullptr, 0};
  int err = 0;
  int child = start_child(rq, nullptr, nullptr, &err);
  if (child < 0) {
    reason_of(err, 0, reason);
    return 0;
  }
  // Without a handle nobody could close the child later, so it is listed as released and reaped by
  // a later sweep.
  kid_add(child, handle ? 0 : 1);
  if (handle) *handle = child;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// The "spawn" lock and the spawn log

std::atomic<th_mutex *> g_spawn_mu{nullptr};
std::mutex g_spawn_mu_make;
// Thread id of the lock's owner, -1 after a release. It is atomic because threads that do not hold
// the lock compare it with their own id; the plain counters below are changed by the holder.
std::atomic<int> g_holder{0};
int g_count = 0;
int g_line = 0;
int g_last = 0;
int g_first = 0;
long long g_take_time = 0;

FILE *g_log = nullptr;
char g_log_path[1000];
// Nonzero while one thread works on g_log and g_log_path. File work happens under this flag, so
// the spawn lock is held only for the moment the flag changes.
int g_log_busy = 0;

// Made on first use.
th_mutex *spawn_mu(void) {
  th_mutex *m = g_spawn_mu.load();
  if (m) return m;
  std::lock_guard<std::mutex> g(g_spawn_mu_make);
  // Looked at again under the lock, since another thread may have made the mutex between the first
  // look and here.
  if (!g_spawn_mu.load()) g_spawn_mu.store(th_mutex_new("spawn", __FILE__, __LINE__));
  return g_spawn_mu.load();
}

// Takes the log-busy flag, waiting up to 60 s; the spawn lock guards the flag itself.
int busy_take(void) {
  long long end = lib_ms_clock() + 60000;
  for (;;) {
    if (!spawn_mutex_lock(__LINE__)) LIB_ABORT();
    int got = 0;
    if (!g_log_busy) {
      g_log_busy = 1;
      got = 1;
    }
    spawn_mutex_unlock();
    if (got) return 1;
    // Gives up without the flag; a caller that gets 0 must not touch the log or call busy_give.
    if (lib_ms_clock() > end) return 0;
    lib_sleep_ms(10);
  }
}

void busy_give(void) {
  if (!spawn_mutex_lock(__LINE__)) LIB_ABORT();
  g_log_busy = 0;
  spawn_mutex_unlock();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Starting children

int spawn_start(const char *command, char **env, const char *folder, int *in_write, int *out_read,
                char *reason, int *pid) {
  return start_with_pipes(command, env, folder, in_write, out_read, reason, pid);
}

int spawn_start_nopid(const char *command, char **env, const char *folder, int *in_write,
                      int *out_read, char *reason) {
  return start_with_pipes(command, env, folder, in_write, out_read, reason, nullptr);
}

int spawn_start_env(const char *command, char **env, int *in_write, int *out_read, char *reason,
                    int *pid) {
  return start_with_pipes(command, env, nullptr, in_write, out_read, reason, pid);
}

int spawn_start_simple(const char *command, char **env, int *in_write, int *out_read, char *reason) {
  return start_with_pipes(command, env, nullptr, in_write, out_read, reason, nullptr);
}

int spawn_start_default(const char *command, int *in_write, int *out_read, char *reason, int *pid) {
  char *list[SPAWN_ENV_ROOM];
  int n = spawn_env_default(list);
  int r = spawn_start_env(command, list, in_write, out_read, reason, pid);
  // The list can go once the start returns, because the child has received its own copy of the
  // environment.
  spawn_env_free(list, n);
  return r;
}

int spawn_start_default_nopid(const char *command, int *in_write, int *out_read, char *reason) {
  return spawn_start_default(command, in_write, out_read, reason, nullptr);
}

int spawn_start_nopipe(const char *command, char **env, char *reason, int *handle) {
  return start_without_pipes(command, env, ENV_LIST, reason, handle, 1);
}

// The child gets this process's environment unchanged, with no list and no added variables.
int spawn_start_global(const char *command, char *reason, int *handle) {
  return start_without_pipes(command, nullptr, ENV_OWN, reason, handle, 1);
}

int spawn_start_nopipe_env(const char *command, char *reason, int *handle, char **env) {
  if (!env) return spawn_start_global(command, reason, handle);
  return spawn_start_nopipe(command, env, reason, handle);
}

// The child is listed with a handle and released straight away; it stays in the table until a
// later sweep reaps it.
int spawn_fire_forget(const char *command, char *reason) {
  int handle = -1;
  if (!spawn_start_global(command, reason, &handle)) return 0;
  spawn_release(handle);
  return 1;
}

// Takes the words ready-made, so blanks and quotes inside an argument reach the child untouched.
// argv ends with a null pointer, and argv[0] is both the program and its first word.
int spawn_fire_forget_argv(char *const *argv, char *reason) {
  if (reason) reason[0] = 0;
  if (!argv || !argv[0] || !*argv[0]) {
    reason_of(ENOENT, 0, reason);
    return 0;
  }
  spawn_log(argv[0]);
  int err = 0;
  int child = start_program(argv[0], argv, environ, nullptr, 0, nullptr, nullptr, &err);
  if (child < 0) {
    reason_of(err, 0, reason);
    return 0;
  }
  kid_add(child, 1);
  return 1;
}

int spawn_start_hidden(const char *command, char **env, char *reason, int *handle) {
  return start_without_pipes(command, env, ENV_LIST, reason, handle, 0);
}

// Blocks with no time limit. The result says whether the program could be started, not how it
// ended; its exit code is dropped.
int spawn_run_wait(const char *program, const char *args) {
  std::string command = std::string(program ? program : "") + " " + (args ? args : "");
  start_request rq{command.c_str(), nullptr, ENV_OWN, nullptr, 0};
  int err = 0;
  int child = start_child(rq, nullptr, nullptr, &err);
  if (child < 0) return 0;
  kid_add(child, 0);
  int code = 0;
  kid_wait(child, -1, &code);
  kid_forget(child);
  return 1;
}

// Waits for the child directly, without listing it, and returns its exit code. -1 also stands for
// a child ended by a signal; *err is written only when the start fails, so preset it to tell these
// apart.
int spawn_run_argv(const char *program, char *const *argv, char *const *env, int *err) {
  int e = 0;
  if (!program || !*program || !argv || !argv[0]) {
    e = ENOENT;
  } else {
    int child = start_program(program, argv, env ? env : environ, nullptr, 0, nullptr, nullptr, &e);
    if (child >= 0) {
      int status = 0;
      while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
  }
  if (err) *err = e;
  return -1;
}

// Looks only at the first word, up to the closing quote or the first blank, ignoring case.
// Example: run.BAT now ends its name after run.BAT, whose last four characters match, so the
// result is 1.
int spawn_is_bat(const char *command) {
  if (!command) return 0;
  const char *s = command;
  const char *end;
  if (*s == '"') {
    ++s;
    end = strchr(s, '"');
    if (!end) end = s + strlen(s);
  } else {
    end = strchr(s, ' ');
    if (!end) end = s + strlen(s);
  }
  // A name shorter than four characters is compared whole, so it never matches.
  if (end - s < 4) return 0;
  return strncasecmp(end - 4, ".bat", 4) == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Pipes

int spawn_write(int handle, const char *data, int n) {
  if (handle < 0 || !data) {
    char t[SPAWN_TEXT_SIZE];
    imsg("lib_spawn: Write failed  %s \n", spawn_error_text(EBADF, t));
    return 0;
  }
  if (n <= 0) return 0;
  // A child that has gone must not end this process through SIGPIPE: hold the signal for this
  // thread, and drop it again if the write raised it.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was already waiting belongs to someone else and must not be swallowed by the
  // cleanup below.
  int was_pending = sigismember(&pending, SIGPIPE);

  int total = 0, err = 0;
  // A pipe may accept only part of the data, so the rest is offered again from where the last
  // write stopped.
  while (total < n) {
    ssize_t w = write(handle, data + total, (size_t)(n - total));
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    total += (int)w;
  }
  if (err == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    // Takes the raised signal with a zero timeout, so nothing waits here. It has to happen before
    // the old mask returns, or the signal would be delivered at that moment.
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  if (err) {
    char t[SPAWN_TEXT_SIZE];
    imsg("lib_spawn: Write failed  %s \n", spawn_error_text(err, t));
    // Bytes that went out before the failure still count: if 4096 of 10000 were written, 4096 is
    // returned, and a result below n tells the caller of the break.
    if (total == 0) {
      dmsg("lib_spawn: write handle %d, %d bytes\n", handle, 0);
      return 0;
    }
  }
  dmsg("lib_spawn: write handle %d, %d bytes\n", handle, total);
  return total;
}

int spawn_write_n(int handle, const char *data, int n) { return spawn_write(handle, data, n); }

int spawn_write_text(int handle, const char *text) {
  return spawn_write(handle, text, text ? (int)strlen(text) : 0);
}

int spawn_printf(int handle, const char *fmt, ...) {
  char buf[1000];
  va_list ap;
  va_start(ap, fmt);
  int n = lib_vformat(buf, sizeof buf, fmt ? fmt : "", ap);
  va_end(ap);
  if (n < 0) n = 0;
  return spawn_write(handle, buf, n);
}

// Blocks until data comes. Returns the byte count, 0 at end-of-file and -1 on failure. The closing
// NUL goes after the data, so buffer needs size + 1 bytes.
int spawn_read(int handle, char *buffer, int size) {
  if (!buffer || size < 0) return -1;
  for (;;) {
    ssize_t r = read(handle, buffer, (size_t)size);
    if (r >= 0) {
      buffer[r] = 0;
      return (int)r;
    }
    if (errno == EINTR) continue;
    if (!g_quiet.load()) {
      char t[SPAWN_TEXT_SIZE];
      imsg("lib_spawn: Read failed, %s \n", spawn_error_text(errno, t));
    }
    buffer[0] = 0;
    return -1;
  }
}

// Returns 0 only when the time ran out; end-of-file and errors both give -1. As with spawn_read,
// the buffer needs size + 1 bytes.
int spawn_read_timed(int handle, char *buffer, int size, int ms) {
  if (buffer && size >= 0) buffer[0] = 0;
  if (handle < 0 || !buffer || size < 0) return -1;
  long long end = lib_ms_clock() + (ms > 0 ? ms : 0);
  struct pollfd p = {handle, POLLIN, 0};
  for (;;) {
    // Worked out anew each round from a fixed end, so signals that interrupt poll do not lengthen
    // the wait.
    long long left = end - lib_ms_clock();
    if (left < 0) left = 0;
    int rc = poll(&p, 1, (int)left);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (p.revents & POLLNVAL)) {
      char t[SPAWN_TEXT_SIZE];
      imsg("lib_sp_bread: Peeknamedpipe failed, %s", spawn_error_text(rc < 0 ? errno : EBADF, t));
      return -1;
    }
    if (rc == 0) return 0;
    break;
  }
  // A closed writer with data left still shows POLLIN, so what remains in the pipe is delivered
  // before the end is reported.
  if (!(p.revents & POLLIN)) {
    // The writer has gone and nothing is left to read.
    char t[SPAWN_TEXT_SIZE];
    imsg("lib_sp_bread: Peeknamedpipe failed, %s", spawn_error_text(EPIPE, t));
    return -1;
  }
  int avail = 0;
  ioctl(handle, FIONREAD, &avail);
  dmsg("spawn_read_timed: auth, %d bytes available\n", avail);
  int n = spawn_read(handle, buffer, size);
  dmsg("spawn_read_timed: auth, %d bytes read\n", n);
  return n > 0 ? n : -1;
}

// Counts the bytes that can be read now without blocking. 0 means the writer is still there but
// silent; -1 means an error or a pipe that is closed and empty.
int spawn_nready(int handle) {
  struct pollfd p = {handle, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  int n = 0;
  if (rc < 0 || (p.revents & POLLNVAL) || ioctl(handle, FIONREAD, &n) != 0) {
    imsg("lib_spawn: spawn_nready: Peeknamedpipe failed err %d\n", rc < 0 ? errno : EBADF);
    return -1;
  }
  if (n == 0 && (p.revents & (POLLHUP | POLLERR))) {
    imsg("lib_spawn: spawn_nready: Peeknamedpipe failed err %d\n", EPIPE);
    return -1;
  }
  return n;
}

namespace {

// Shared by the plain and the timed line reads. timed < 0: blocking reads.
int read_line_common(int handle, char *line, char *carry, int size, int *position, int ms) {
  if (position) *position = 0;
  if (!line || !carry || size < 2) {
    if (position) *position = -1;
    return 0;
  }
  int timed = ms >= 0;
  int carry_max = timed ? lib_min(size - 1, 999) : size - 1;
  lib_ncpy(line, carry, carry_max);
  int len = (int)strlen(line);
  char *nl;
  // The carried text is searched first, so a line that is already complete there is returned
  // without touching the pipe.
  while (!(nl = strchr(line, '\n'))) {
    // No newline within size - 1 characters: the line cannot fit, which is reported as position
    // -1.
    if (len >= size - 1) {
      if (position) *position = -1;
      return 0;
    }
    // The time limit applies to each read, so a line arriving in pieces can take longer than ms in
    // total.
    int n = timed ? spawn_read_timed(handle, line + len, size - 1 - len, ms)
                  : spawn_read(handle, line + len, size - 1 - len);
    if (n <= 0) {
      // A blocking read passes on 0 for end-of-file and -1 for an error; the timed form gives -1
      // for time-out, end and error alike.
      if (position) *position = timed ? -1 : n;
      return 0;
    }
    // NUL bytes in the data would hide what follows them from the line search.
    for (int i = len; i < len + n; ++i)
      if (line[i] == 0) line[i] = ' ';
    len += n;
    line[len] = 0;
  }
  char *rest = nl + 1;
  lib_ncpy(carry, rest, carry_max);
  if (nl > line && nl[-1] == '\r') nl[-1] = 0;
  *nl = 0;
  if (position) *position = (int)strlen(line) + 1;
  return 1;
}

}  // namespace

int spawn_read_line(int handle, char *line, char *carry, int size, int *position) {
  return read_line_common(handle, line, carry, size, position, -1);
}

int spawn_read_line_timed(int handle, char *line, char *carry, int size, int *position, int ms) {
  // A negative time would select blocking reads in the shared body, so it is turned into "do not
  // wait".
  return read_line_common(handle, line, carry, size, position, ms < 0 ? 0 : ms);
}

// Closes a pipe end, not a child. The caller's file and line go into the tracked-file record, and
// without a file this place is used. The result is 1 even when close fails, which is only logged.
int spawn_close_handle(int handle, const char *file, int line) {
  if (handle < 0) return 1;
  dfopen_raw(handle, DFOPEN_RAW_CLOSE, file ? file : __FILE__, file ? line : __LINE__);
  if (close(handle) != 0) {
    char t[SPAWN_TEXT_SIZE];
    imsg("lib_spawn: CloseHandle(%d) %s\n", handle, spawn_error_text(errno, t));
  }
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Processes

int spawn_kill(int handle) {
  int quiet = g_quiet.load();
  if (!quiet) imsg("lib_spawn: spawn_kill(pid=%d) killing process\n", handle);
  if (handle <= 0) return 1;
  int code = 0;
  int st = kid_state(handle, &code);
  if (st < 0) {
    if (!quiet) imsg("lib_spawn: GetExitCodeProcess(%d,%s)\n", handle, "not a child of this process");
    return 1;
  }
  if (st == 0) {
    if (kid_signal_kill(handle) != 0) {
      char t[SPAWN_TEXT_SIZE];
      imsg("lib_spawn: TerminateProcess(%s)\n", spawn_error_text(errno, t));
    }
    if (kid_wait(handle, 5000, &code) != 1) {
      kid_forget(handle);  // reaped by a later call once it has gone
      return 1;
    }
  } else if (!quiet) {
    imsg("lib_spawn: the process has terminated normally %d\n", code);
  }
  kid_forget(handle);
  return 1;
}

int spawn_kill_default(int handle) { return spawn_kill(handle); }

// Unlike spawn_kill it returns 0 when the handle is unknown or the signal could not be sent; in
// the latter case the handle stays open.
int spawn_terminate(int handle) {
  if (!g_quiet.load()) imsg("lib_spawn: spawn_kill(h=%d) killing process\n", handle);
  int code = 0;
  int st = handle > 0 ? kid_state(handle, &code) : -1;
  if (st < 0 || (st == 0 && kid_signal_kill(handle) != 0)) {
    char t[SPAWN_TEXT_SIZE];
    imsg("lib_spawn: TerminateProcess(%s)\n", spawn_error_text(st < 0 ? ESRCH : errno, t));
    return 0;
  }
  if (kid_wait(handle, 5000, &code) != 1) {
    kid_forget(handle);
    return 1;
  }
  kid_forget(handle);
  return 1;
}

// Lets go of the child without signalling it: a running one carries on and is reaped by a later
// sweep once it has ended.
int spawn_release(int handle) {
  int quiet = g_quiet.load();
  if (!quiet) imsg("lib_spawn: spawn_release(handle=%d) killing process\n", handle);
  if (handle <= 0) return 1;
  int code = 0;
  int st = kid_state(handle, &code);
  if (st < 0) {
    imsg("lib_spawn: GetExitCodeProcess(%d,%s)\n", handle, "not a child of this process");
    return 1;
  }
  if (st == 0) {
    imsg("lib_spawn: spawn_release: Releasing handle for process still alive\n");
    kid_forget(handle);
  } else {
    if (!quiet) imsg("lib_spawn: the process has terminated normally %d\n", code);
    kid_forget(handle);
  }
  return 1;
}

int spawn_release_default(int handle) { return spawn_release(handle); }

int spawn_alive(int handle) {
  if (handle == 0 || handle == -1) return 0;
  int quiet = g_quiet.load();
  int code = 0;
  int st = handle > 0 ? kid_state(handle, &code) : -1;
  if (st == 0) return 1;
  if (st < 0) {
    if (!quiet) imsg("lib_spawn: GetExitCodeProcess(%d,%s)\n", handle, "not a child of this process");
    return 0;
  }
  // Finding the child ended closes its handle, so the exit code can no longer be asked for; a
  // caller that needs it must use spawn_wait_ms first.
  kid_forget(handle);
  if (!quiet) imsg("lib_spawn: Process not still active %d\n", code);
  return 0;
}

// Returns 0 while the child still runs and 1 once it has ended; an unknown handle also gives 1,
// with exit code 0. The handle stays open and has to be closed by a release or kill.
int spawn_wait_ms(int handle, int ms, int *exit_code) {
  int code = 0;
  // kid_wait takes a negative time as no limit, so negative values become 0 and this call stays
  // bounded.
  int r = handle > 0 ? kid_wait(handle, ms < 0 ? 0 : ms, &code) : -1;
  if (r == 0) return 0;
  if (r < 0) imsg("lib_spawn: GetExitCodeProcess(%d,%s)\n", handle, "not a child of this process");
  if (exit_code) *exit_code = r < 0 ? 0 : code;
  return 1;
}

int spawn_wait(int handle, int seconds, int *exit_code) {
  // Multiplied in 64 bits and then capped to fit an int: 3000000 seconds would be 3000000000 ms
  // and is cut to 2000000000.
  long long ms = (long long)(seconds < 0 ? 0 : seconds) * 1000;
  return spawn_wait_ms(handle, ms > 2000000000 ? 2000000000 : (int)ms, exit_code);
}

// ---------------------------------------------------------------------------------------------
// Environment lists

int spawn_env_default(char **list) {
  static const char *const names[SPAWN_ENV_DEFAULT_COUNT] = {
      "Path", "COMPUTERNAME", "ComSpec", "Cpu", "HOMEDRIVE", "HOMEPATH", "NUMBER_OF_PROCESSORS",
      "OS", "Os2LibPath", "PATHEXT", "PROCESSOR_ARCHITECTURE", "PROCESSOR_IDENTIFIER",
      "PROCESSOR_LEVEL", "PROCESSOR_REVISION", "SystemDrive", "SystemRoot", "TEMP", "TMP",
      "USERDOMAIN", "USERNAME", "USERPROFILE", "WINDIR"};
  if (!list) return 0;
  int n = 0;
  for (const char *name : names) {
    if (n >= SPAWN_ENV_MAX) LIB_ABORT();
    const char *v = getenv(name);
    std::string entry = std::string(name) + "=" + (v ? v : "");
    list[n++] = DSTRDUP(entry.c_str());
  }
  list[n] = nullptr;
  return n;
}

int spawn_env_add(char **list, int *count, const char *text) {
  if (!list || !count || !text) return 0;
  // The null pointer is stored after the last entry, so the array needs SPAWN_ENV_MAX + 1 places.
  if (*count < 0 || *count >= SPAWN_ENV_MAX) return 0;
  list[*count] = DSTRDUP(text);
  (*count)++;
  list[*count] = nullptr;
  return 1;
}

int spawn_env_set(char **list, int *count, const char *name, const char *value) {
  char entry[1000];
  lib_snprintf(entry, sizeof entry, "%s=%s", name ? name : "", value ? value : "");
  return spawn_env_add(list, count, entry);
}

// Frees the entries but not the array, which is the caller's. The caller's count is left as it was
// and has to be reset before the list is filled again.
int spawn_env_free(char **list, int count) {
  if (!list) return 1;
  for (int i = 0; i < count; ++i) {
    if (list[i]) DFREE(list[i]);
    list[i] = nullptr;
  }
  return 1;
}

int spawn_env_loadfile(const char *path, char **list, int room) {
  if (!list || room < 1) return 0;
  FILE *f = path ? dfopen(path, "r", __FILE__, __LINE__) : nullptr;
  if (!f) return 0;
  int n = 0;
  char line[1002];
  // One place is kept for the closing null pointer, so a room of 10 takes at most 9 entries.
  while (n < room - 1 && dfgets(line, sizeof line, f, __FILE__, __LINE__)) {
    line[strcspn(line, "\r\n")] = 0;
    if (!line[0]) continue;
    char entry[1000];
    // A line with = is taken as a finished entry; any other line is a name whose value comes from
    // this process, and it is skipped when that variable is not set.
    if (strchr(line, '=')) {
      lib_ncpy(entry, line, 999);
    } else {
      const char *v = getenv(line);
      if (!v) continue;
      lib_snprintf(entry, sizeof entry, "%s=%s", line, v);
    }
    list[n++] = DSTRDUP(entry);
  }
  dfclose(f, __FILE__, __LINE__);
  list[n] = nullptr;
  return n;
}

int spawn_env_log(char **list) {
  if (!list || !list[0]) {
    imsg("lib_spawn: no env vars\n");
    return 1;
  }
  for (int i = 0; list[i]; ++i) {
    const char *eq = strchr(list[i], '=');
    // Only the name is logged; values may hold private data and stay out of the log.
    int len = eq ? (int)(eq - list[i]) : (int)strlen(list[i]);
    imsg("lib_spawn: env(%.*s)\n", len, list[i]);
  }
  return 1;
}

// Packs the entries one after another, each with its NUL, and ends with an empty string. Example:
// "A=1" and "B=2" take 4 bytes each, so used ends at 8 and bytes 8 and 9 are zero.
int spawn_env_block(char **list, char *block) {
  if (!block) return 0;
  memset(block, 0, 3);
  int used = 0, n = 0;
  for (int i = 0; list && list[i]; ++i) {
    int len = (int)strlen(list[i]);
    // Stops at the first entry that does not fit, and the result is the number packed. At most
    // SPAWN_ENV_BLOCK_FILL + 3 bytes are written, which the block must hold.
    if (used + len > SPAWN_ENV_BLOCK_FILL) break;
    memcpy(block + used, list[i], (size_t)len + 1);
    used += len + 1;
    ++n;
  }
  block[used] = 0;
  block[used + 1] = 0;
  return n;
}

// ---------------------------------------------------------------------------------------------
// Logs, lock and flags

int spawn_set_quiet(int flag) {
  g_quiet.store(flag);
  return 1;
}

// Switches the spawn log to another file; a null or empty path turns it off. Returns 0 only when
// the busy flag could not be had.
int spawn_log_open(const char *path) {
  if (!busy_take()) return 0;
  if (g_log) dfclose(g_log, __FILE__, __LINE__);
  g_log = nullptr;
  lib_ncpy(g_log_path, path ? path : "", sizeof g_log_path - 1);
  if (g_log_path[0]) g_log = dfopen(g_log_path, "a", __FILE__, __LINE__);
  busy_give();
  return 1;
}

int spawn_log(const char *text) {
  if (!busy_take()) return 0;
  if (g_log) {
    char stamp[LIB_STAMP_SIZE];
    fprintf(g_log, "%s %s\n", lib_log_stamp(stamp), text ? text : "");
    fflush(g_log);
    // Once the file grows past 100000 bytes it is deleted and begun again, so earlier entries are
    // dropped, not archived.
    if (ftell(g_log) > 100000) {
      dfclose(g_log, __FILE__, __LINE__);
      remove(g_log_path);
      g_log = dfopen(g_log_path, "a", __FILE__, __LINE__);
    }
  }
  busy_give();
  return 1;
}

// Re-entrant: the thread that holds the lock only raises the count, and each take needs its own
// unlock. Others try for 60, 10 and 20 seconds, 90 in all, before 0 is returned.
int spawn_mutex_lock(int line) {
  int me = th_thread_id();
  if (g_holder.load() != me) {
    th_mutex *m = spawn_mu();
    if (!th_mutex_get(m, 60000, __FILE__, line)) {
      char text[SPAWN_TEXT_SIZE];
      // The holder's details are noted after the first time-out, so the message names who held the
      // lock then, even if it changes hands during the retries.
      snprintf(text, sizeof text,
               "lib_spawn_mutex, could not get, it was held at line %d first=%d last=%d n=%d "
               "thid=%d nlater=%d\n",
               g_line, g_first, g_last, g_count, g_holder.load(), 0);
      if (!th_mutex_get(m, 10000, __FILE__, line)) {
        emsg("%s", text);
        if (!th_mutex_get(m, 20000, __FILE__, line)) return 0;
      }
    }
  }
  // From here the lock is held, so the fields can be changed. g_line is the latest take, g_last
  // the different line before it and g_first the outermost take.
  if (line != g_line) g_last = g_line;
  g_line = line;
  g_take_time = (long long)time(nullptr);
  if (g_holder.load() == me) {
    g_count++;
  } else {
    g_count = 1;
    g_first = line;
  }
  g_holder.store(me);
  return 1;
}

int spawn_mutex_unlock(void) {
  // A thread that does not hold the lock changes nothing here and still gets 1.
  if (g_holder.load() != th_thread_id()) return 1;
  if (--g_count >= 1) return 1;
  // The holder, first line, held time and line are all dealt with before the release, because the
  // next owner may overwrite them right after it.
  g_holder.store(-1);
  g_first = 0;
  long long held = (long long)time(nullptr) - g_take_time;
  int line = g_line;
  th_mutex_release(spawn_mu());
  // Written after the release, so slow file work does not keep other threads waiting. The time
  // counts from the latest take, nested ones included.
  if (held >= 11) {
    FILE *f = dfopen("startstop.log", "a", __FILE__, __LINE__);
    if (f) {
      fprintf(f, "lib_spawn: mutex held for %d seconds at line %d\n", (int)held, line);
      dfclose(f, __FILE__, __LINE__);
    }
  }
  return 1;
}

// Taking the pointer out first means that a later lock call makes a new mutex. No thread may hold
// or wait for the old one at this point.
int spawn_mutex_free(void) {
  std::lock_guard<std::mutex> g(g_spawn_mu_make);
  th_mutex *m = g_spawn_mu.exchange(nullptr);
  if (m) th_mutex_free(m);
  return 1;
}

// Reads the fields without taking the lock, so it works while another thread holds it, but the
// numbers may be from different moments. buffer needs SPAWN_TEXT_SIZE bytes.
char *spawn_mutex_text(char *buffer) {
  if (!buffer) return buffer;
  snprintf(buffer, SPAWN_TEXT_SIZE, "spawn_mutex at line %d first=%d last=%d n=%d thid=%d", g_line,
           g_first, g_last, g_count, g_holder.load());
  return buffer;
}

char *spawn_error_text(int code, char *buffer) {
  if (!buffer) return buffer;
  char t[SPAWN_TEXT_SIZE];
  lib_sys_errstr(code, t, sizeof t);
  // Cuts the system text at its first line break so that it fits inside a one-line log message.
  t[strcspn(t, "\r\n")] = 0;
  lib_ncpy(buffer, t, 100);
  return buffer;
}

// Must be called right after the failing call, before anything else can change errno.
char *spawn_last_error_text(char *buffer) { return spawn_error_text(errno, buffer); }
