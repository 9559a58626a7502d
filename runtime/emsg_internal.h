// What the main-log writer and the channel and special logs share inside the logging module.
#pragma once
#include <stdarg.h>
#include <stdio.h>

// Room for a finished text: 999 characters, a newline and the terminator.
enum { EMSG_LINE_ROOM = 1002 };

// Formats into out (EMSG_LINE_ROOM bytes): at most 999 characters, a failed or longer format
// cut to 900, a newline added unless present. Returns the length.
int emsg_finish(char *out, const char *fmt, va_list ap);
int emsg_level_get(void);
int emsg_nolock_get(void);
int emsg_flush_get(void);
int emsg_syslog_get(void);
int emsg_thread_id(void);  // the caller's thread id, cached per thread
void emsg_sleep_ms(int ms);

// Finishes the caller's variable arguments into text (EMSG_LINE_ROOM bytes).
#define EMSG_FINISH(text, fmt)     \
  do {                             \
    va_list ap_;                   \
    va_start(ap_, fmt);            \
    emsg_finish((text), (fmt), ap_); \
    va_end(ap_);                   \
  } while (0)

// Log files: untracked (logging must not wait on the file layer), 32,000-byte stream buffers.
// size, when given, gets the file's size.
FILE *emsg_open_log(const char *path, const char *mode, long long *size);
void emsg_close_file(FILE *&f);
long long emsg_stream_size(FILE *f);

// Takes a logging kind through the plain variant unless logging runs without locks; releases
// only what it took, also when no-lock mode starts in between.
struct emsg_lock {
  int kind;
  const char *file;
  int line;
  bool taken = false;
  bool ok = false;
  emsg_lock(int kind, int ms, const char *file, int line);
  ~emsg_lock();
  emsg_lock(const emsg_lock &) = delete;
  emsg_lock &operator=(const emsg_lock &) = delete;
};

// Special logs kept by the channel module that the main-log module flushes and closes.
// Under kind 4: kmsg.log, fatal.log, login_failed.log, and in.log, which has a lock of its own.
void emsg_specials_flush(void);
void emsg_specials_close(void);
                                 // and the per-user log
void emsg_bkt_flush(int close);  // takes kind 95: flushes or closes bkt.log
void emsg_user_close_locked(void);
