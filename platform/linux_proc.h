// The process table as Linux keeps it: /proc/<pid>/exe for names, /proc/<pid>/task for the
// threads whose nice values make a process's priority, SIGKILL to end one.
#pragma once

typedef int (*linux_proc_fn)(void *ctx, const char *name, int pid);

// 1 when this process can read its own /proc entry; 0 with errno set.
int linux_proc_ready(void);
// Calls fn with the executable's base name (" (deleted)" dropped) of every process whose link can
// be read, until fn returns 0. 1; 0 with errno set when /proc cannot be listed.
int linux_proc_each(linux_proc_fn fn, void *ctx);
// Sets the nice value on every thread of pid. 0 when done; else the errno of the failure, ESRCH
// when no thread was found.
int linux_proc_renice(int pid, int nice);
// SIGKILL to pid (never 0 or below); 0 when sent, else the errno.
int linux_proc_kill(int pid);
