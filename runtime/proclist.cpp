// The machine's processes by executable name: listing, finding by name, priorities and
// termination, with the error codes and texts of the process library; the system side is in
// platform/linux_proc.
#include "runtime/proclist.h"

#include <errno.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <mutex>

#include "platform/linux_proc.h"
#include "runtime/lib_text.h"
#include "runtime/lib_text_path.h"

namespace {

// Set by pslib_init and cleared by pslib_done. pslib_list refuses to run while it is 0;
// pslib_set_priority and pslib_kill do not look at it.
std::atomic<int> g_ready{0};
std::mutex g_text_mutex;
char g_system_text[101];  // the latest failure's system text

// Turns an errno value into text and keeps it for pslib_error_text. The text is built in a local
// buffer, so the lock is held just for the copy; a later failure in any thread replaces it.
void save_error(int err) {
  char text[200];
  lib_sys_errstr(err, text, sizeof text);
  std::lock_guard<std::mutex> hold(g_text_mutex);
  lib_ncpy(g_system_text, text, 100);
}

// PSLIB_NORMAL_PRIORITY and unknown classes both end at nice 0.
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

struct name_match {
  const char *name;
  int pid;
};

// Callback for pslib_list: 1 goes on to the next process, 0 stops. The pid is written on a match
// alone, so m->pid stays 0 when no name fits.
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

// Stops at the first match even when the priority call fails; l->rc carries that result out, since
// pslib_list's own code covers the listing alone.
int lower_first(void *ctx, const char *name, int pid) {
  lower_ctx *l = static_cast<lower_ctx *>(ctx);
  if (strcasecmp(name, l->name) != 0) return 1;
  l->rc = pslib_set_priority(pid, PSLIB_BELOW_NORMAL_PRIORITY);
  return 0;
}

}  // namespace

// Calling it again while ready does nothing. A failed call leaves g_ready at 0, so it can be tried
// again.
int pslib_init(void) {
  if (g_ready) return PSLIB_OK;
  if (!linux_proc_ready()) {
    save_error(errno);
    return PSLIB_ERR_LOAD;
  }
  g_ready = 1;
  return PSLIB_OK;
}

void pslib_done(void) { g_ready = 0; }

int pslib_list(pslib_list_fn fn, void *ctx) {
  if (!fn) return PSLIB_OK;
  if (!g_ready) return PSLIB_ERR_ENUM_FN;
  if (!linux_proc_each(fn, ctx)) {
    save_error(errno);
    return PSLIB_ERR_ENUM;
  }
  return PSLIB_OK;
}

// A name that matches no process is no error: the result is PSLIB_OK with *pid at 0, so callers
// must test the pid too. pid itself may be null.
int pslib_find(const char *name, int *pid) {
  if (pid) *pid = 0;
  if (!name || !name[0]) return PSLIB_ERR_NO_NAME;
  name_match m = {name, 0};
  int rc = pslib_list(find_first, &m);
  if (rc != PSLIB_OK) return rc;
  if (pid) *pid = m.pid;
  return PSLIB_OK;
}

int pslib_set_priority(int pid, int priority_class) {
  // Such a pid is reported as a missing process without reaching linux_proc_renice.
  if (pid <= 0) {
    save_error(ESRCH);
    return PSLIB_ERR_PRIO_OPEN;
  }
  int err = linux_proc_renice(pid, nice_of(priority_class));
  if (!err) return PSLIB_OK;
  save_error(err);
  return err == ESRCH ? PSLIB_ERR_PRIO_OPEN : PSLIB_ERR_PRIO_SET;
}

int pslib_kill(int pid) {
  // 0 and negative numbers would reach whole process groups.
  int err = linux_proc_kill(pid);
  if (!err) return PSLIB_OK;
  save_error(err);
  // A missing process and a refused permission both count as failing to get at the process; other
  // errors count as a failed termination.
  return err == ESRCH || err == EPERM ? PSLIB_ERR_KILL_OPEN : PSLIB_ERR_KILL;
}

// Returns 1 when neither the listing nor the callback failed, which includes the case where no
// process has that name. On failure the message's prefix tells which of the two it was.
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

// The system part comes from the latest saved failure, whatever code is passed, so ask for the
// text right after the call that failed. Codes without a case give an empty text.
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
