// The machine's processes by executable name (from /proc): find, lower the priority, terminate.
#pragma once

enum {
  PSLIB_OK = 0,
  PSLIB_ERR_LOAD = 1,         // /proc cannot be read
  PSLIB_ERR_ENUM_FN = 2,      // not initialised
  PSLIB_ERR_MODULES_FN = 3,
  PSLIB_ERR_NAME_FN = 4,
  PSLIB_ERR_ENUM = 5,
  PSLIB_ERR_PRIO_OPEN = 6,
  PSLIB_ERR_PRIO_SET = 7,
  PSLIB_ERR_KILL_OPEN = 8,
  PSLIB_ERR_KILL = 9,
  PSLIB_ERR_NO_NAME = 10
};

// Priority classes, mapped to nice values 19, 10, 0, -5, -10 and -20.
enum {
  PSLIB_IDLE_PRIORITY = 0x40,
  PSLIB_BELOW_NORMAL_PRIORITY = 0x4000,
  PSLIB_NORMAL_PRIORITY = 0x20,
  PSLIB_ABOVE_NORMAL_PRIORITY = 0x8000,
  PSLIB_HIGH_PRIORITY = 0x80,
  PSLIB_REALTIME_PRIORITY = 0x100
};

typedef int (*pslib_list_fn)(void *ctx, const char *name, int pid);

int pslib_init(void);
void pslib_done(void);
// Calls fn for each process whose executable can be read; stops when fn returns 0.
int pslib_list(pslib_list_fn fn, void *ctx);
int pslib_find(const char *name, int *pid);
int pslib_set_priority(int pid, int priority_class);
int pslib_kill(int pid);
int pslib_lower_priority(const char *name, char *text, int size);
// buf holds 1000 bytes.
char *pslib_error_text(int code, char *buf);
