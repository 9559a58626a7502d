// The trace ring: the last trace points of all threads, written out when something goes wrong.
#pragma once
#include "runtime/log_hook.h"

enum { TRACE_RING_SIZE = 5200, TRACE_LAST_SIZE = 500, TRACE_TEXT_MAX = 90 };

struct trace_entry {
  int thread_id;
  const char *file;  // static text; NULL or "" means never used
  int line;
  char text[TRACE_TEXT_MAX + 1];
};

// Source line a long-running routine may set as it proceeds; printed by trace_dump.
extern int trace_global_line;

int trace_init(log_hook_fn print);
int trace_point(const char *file, int line, const char *text);
int trace_off(void);
// Writes the ring to path; sig is a free mark of the caller (signal number, 111 crash, 888 file layer).
int trace_dump(const char *path, int sig, int thread_id);

#define TRACE(text) trace_point(__FILE__, __LINE__, (text))
