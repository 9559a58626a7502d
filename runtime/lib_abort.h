// The one fatal stop of the runtime and the start-stop log.
#pragma once

// Ends the process abnormally after one line in startstop.log and the two hooks; never returns.
[[noreturn]] void lib_abort(const char *file, int line);
int lib_set_abort_log_hook(void (*hook)(const char *file, int line));
int lib_set_abort_hook2(void (*hook)(void));

// Appends one time-stamped line to startstop.log (rotated to startstop2.log past 30000 bytes).
int startstop_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#define LIB_ABORT() lib_abort(__FILE__, __LINE__)
