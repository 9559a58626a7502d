// Threads and named mutexes.
#pragma once
#include <pthread.h>

struct thread_cell;
typedef void (*th_proc)(void *arg);

thread_cell *th_start(th_proc proc, void *arg, const char *file, int line);
int th_handle_free(thread_cell **cell);
int th_kill(thread_cell *cell, int exit_code);
[[noreturn]] void th_end(void);
int th_thread_id(void);
int th_process_id(void);
int th_cpu_ms(thread_cell *cell);

// A named, recursive mutex that records the file, line and time of its latest successful wait.
struct th_mutex {
  pthread_mutex_t os;
  char name[64];
  const char *file;      // where it was created
  int line;
  const char *hold_file; // latest successful wait
  int hold_line;
  long long hold_time;   // ms clock of that wait, 0 once released
};

th_mutex *th_mutex_new(const char *name, const char *file, int line);
void th_mutex_free(th_mutex *m);
int th_mutex_get(th_mutex *m, int ms, const char *file, int line);
int th_mutex_release(th_mutex *m);
int th_mutex_wait_or_die(th_mutex *m, int ms, const char *file, int line);
