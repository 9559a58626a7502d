// The process list from /proc: names, priorities and termination.
#include "platform/linux_proc.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>


namespace {

int numeric(const char *name) {
  if (!name[0]) return 0;
  for (const char *p = name; *p; p++)
    if (*p < '0' || *p > '9') return 0;
  return 1;
}

// The base name of the process's executable; 0 when it cannot be read (kernel threads, other
// users' processes).
int exe_base(int pid, char *out, int size) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/%d/exe", pid);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = 0;
  // An executable replaced while running reads "path (deleted)".
  const char deleted[] = " (deleted)";
  size_t len = (size_t)n, dl = sizeof deleted - 1;
  if (len > dl && strcmp(target + len - dl, deleted) == 0) target[len - dl] = 0;
  const char *base = target;
  for (const char *p = target; *p; p++)
    if (*p == '/' || *p == '\\') base = p + 1;
  if (size <= 0) return 0;
  // Cut to the caller's buffer; a copy by hand, as the compiler takes a "%s" cut for a fault.
  size_t bl = strlen(base);
  if (bl >= (size_t)size) bl = (size_t)size - 1;
  memcpy(out, base, bl);
  out[bl] = 0;
  return 1;
}

}  // namespace

int linux_proc_ready(void) {
  DIR *d = opendir("/proc/self/task");
  if (!d) return 0;
  closedir(d);
  return 1;
}

int linux_proc_each(linux_proc_fn fn, void *ctx) {
  DIR *d = opendir("/proc");
  if (!d) return 0;
  struct dirent *e;
  while ((e = readdir(d)) != nullptr) {
    if (!numeric(e->d_name)) continue;
    int pid = atoi(e->d_name);
    char name[1000];
    if (!exe_base(pid, name, sizeof name)) continue;
    if (fn(ctx, name, pid) == 0) break;
  }
  closedir(d);
  return 1;
}

// Every thread of a process has a nice value of its own, so each one is set.
int linux_proc_renice(int pid, int nice) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task", pid);
  DIR *d = opendir(path);
  if (!d) return setpriority(PRIO_PROCESS, (id_t)pid, nice) == 0 ? 0 : errno;
  int failure = 0, done = 0;
  struct dirent *e;
  while ((e = readdir(d)) != nullptr) {
    if (!numeric(e->d_name)) continue;
    int tid = atoi(e->d_name);
    if (setpriority(PRIO_PROCESS, (id_t)tid, nice) == 0) {
      done++;
    } else if (errno != ESRCH) {  // a thread that just ended is no failure
      failure = errno;
    }
  }
  closedir(d);
  if (failure) return failure;
  return done ? 0 : ESRCH;
}

int linux_proc_kill(int pid) {
  if (pid <= 0) return ESRCH;
  return kill(pid, SIGKILL) == 0 ? 0 : errno;
}
