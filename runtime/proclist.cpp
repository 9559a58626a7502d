// The machine's processes by executable name, read from /proc: listing, finding by name,
// priorities (setpriority on every thread of the process) and termination.
#include "runtime/proclist.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "runtime/lib_text.h"

namespace {

std::atomic<int> g_ready{0};
std::mutex g_text_mutex;
char g_system_text[101];  // the latest failure's system text

void save_error(int err) {
  char text[200];
  lib_sys_errstr(err, text, sizeof text);
  std::lock_guard<std::mutex> hold(g_text_mutex);
  lib_ncpy(g_system_text, text, 100);
}

int nice_of(int priority_class) {
  switch (priority_class) {
    case PSLIB_IDLE_PRIORITY:
      return 19;
    case PSLIB_BELOW_NORMAL_PRIORITY:
      return 10;
    case PSLIB_ABOVE_NORMAL_PRIORITY:
      return -5;
    case PSLIB_HIGH_PRIORITY:
      return -10;
    case PSLIB_REALTIME_PRIORITY:
      return -20;
    default:
      return 0;
  }
}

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
  lib_snprintf(link, sizeof link, "/proc/%d/exe", pid);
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
  lib_ncpy(out, base, size - 1);
  return 1;
}

struct name_match {
  const char *name;
  int pid;
};

int find_first(void *ctx, const char *name, int pid) {
  name_match *m = static_cast<name_match *>(ctx);
  if (strcasecmp(name, m->name) != 0) return 1;
  m->pid = pid;
  return 0;
}

struct lower_ctx {
  const char *name;
  int rc;
};

int lower_first(void *ctx, const char *name, int pid) {
  lower_ctx *l = static_cast<lower_ctx *>(ctx);
  if (strcasecmp(name, l->name) != 0) return 1;
  l->rc = pslib_set_priority(pid, PSLIB_BELOW_NORMAL_PRIORITY);
  return 0;
}

}  // namespace

int pslib_init(void) {
  if (g_ready) return PSLIB_OK;
  DIR *d = opendir("/proc/self/task");
  if (!d) {
    save_error(errno);
    return PSLIB_ERR_LOAD;
  }
  closedir(d);
  g_ready = 1;
  return PSLIB_OK;
}

void pslib_done(void) { g_ready = 0; }

int pslib_list(pslib_list_fn fn, void *ctx) {
  if (!fn) return PSLIB_OK;
  if (!g_ready) return PSLIB_ERR_ENUM_FN;
  DIR *d = opendir("/proc");
  if (!d) {
    save_error(errno);
    return PSLIB_ERR_ENUM;
  }
  struct dirent *e;
  while ((e = readdir(d)) != nullptr) {
    if (!numeric(e->d_name)) continue;
    int pid = atoi(e->d_name);
    char name[1000];
    if (!exe_base(pid, name, sizeof name)) continue;
    if (fn(ctx, name, pid) == 0) break;
  }
  closedir(d);
  return PSLIB_OK;
}

int pslib_find(const char *name, int *pid) {
  if (pid) *pid = 0;
  if (!name || !name[0]) return PSLIB_ERR_NO_NAME;
  name_match m = {name, 0};
  int rc = pslib_list(find_first, &m);
  if (rc != PSLIB_OK) return rc;
  if (pid) *pid = m.pid;
  return PSLIB_OK;
}

// Every thread of a process has a nice value of its own, so each one is set.
int pslib_set_priority(int pid, int priority_class) {
  if (pid <= 0) {
    save_error(ESRCH);
    return PSLIB_ERR_PRIO_OPEN;
  }
  int value = nice_of(priority_class);
  char path[64];
  lib_snprintf(path, sizeof path, "/proc/%d/task", pid);
  DIR *d = opendir(path);
  if (!d) {
    if (setpriority(PRIO_PROCESS, (id_t)pid, value) == 0) return PSLIB_OK;
    int err = errno;
    save_error(err);
    return err == ESRCH ? PSLIB_ERR_PRIO_OPEN : PSLIB_ERR_PRIO_SET;
  }
  int rc = PSLIB_OK, done = 0;
  struct dirent *e;
  while ((e = readdir(d)) != nullptr) {
    if (!numeric(e->d_name)) continue;
    int tid = atoi(e->d_name);
    if (setpriority(PRIO_PROCESS, (id_t)tid, value) == 0) {
      done++;
    } else if (errno != ESRCH) {  // a thread that just ended is no failure
      save_error(errno);
      rc = PSLIB_ERR_PRIO_SET;
    }
  }
  closedir(d);
  if (rc == PSLIB_OK && done == 0) {
    save_error(ESRCH);
    rc = PSLIB_ERR_PRIO_OPEN;
  }
  return rc;
}

int pslib_kill(int pid) {
  // 0 and negative numbers would reach whole process groups.
  if (pid <= 0) {
    save_error(ESRCH);
    return PSLIB_ERR_KILL_OPEN;
  }
  if (kill(pid, SIGKILL) == 0) return PSLIB_OK;
  int err = errno;
  save_error(err);
  return err == ESRCH || err == EPERM ? PSLIB_ERR_KILL_OPEN : PSLIB_ERR_KILL;
}

int pslib_lower_priority(const char *name, char *text, int size) {
  if (text && size > 0) text[0] = 0;
  lower_ctx l = {name ? name : "", PSLIB_OK};
  int rc = pslib_list(lower_first, &l);
  char msg[1000];
  if (rc != PSLIB_OK) {
    if (text && size > 0) lib_snprintf(text, size, "pslib_list: %s\n", pslib_error_text(rc, msg));
    return 0;
  }
  if (l.rc != PSLIB_OK) {
    if (text && size > 0) lib_snprintf(text, size, "callback: %s\n", pslib_error_text(l.rc, msg));
    return 0;
  }
  return 1;
}

char *pslib_error_text(int code, char *buf) {
  if (!buf) return buf;
  const char *format = nullptr;
  switch (code) {
    case PSLIB_ERR_LOAD:
      format = "Failed to load psapi.dll, %s";
      break;
    case PSLIB_ERR_ENUM_FN:
      format = "Failed to get address of EnumProcesses function, %s";
      break;
    case PSLIB_ERR_MODULES_FN:
      format = "Failed to get address of EnumProcessModules function, %s";
      break;
    case PSLIB_ERR_NAME_FN:
      format = "Failed to get address of GetModuleFileNameExA function, %s";
      break;
    case PSLIB_ERR_ENUM:
      format = "Failed to enumerate processes, %s";
      break;
    case PSLIB_ERR_PRIO_SET:
      format = "Failed to set process priority, %s";
      break;
    case PSLIB_ERR_KILL_OPEN:
      format = "Failed to get handle on process for terminate, %s";
      break;
    case PSLIB_ERR_KILL:
      format = "Failed to terminate process, %s";
      break;
    default:
      buf[0] = 0;
      return buf;
  }
  char system_text[101];
  {
    std::lock_guard<std::mutex> hold(g_text_mutex);
    lib_ncpy(system_text, g_system_text, 100);
  }
  lib_snprintf(buf, 1000, format, system_text);
  return buf;
}
