// What the getmail thread's tick asks of the performance log, which lives with the admin pages on
// a floor above: the server plugs its calls in at start-up; until then the log stands in
// switched off (no samples, no flushes).
#pragma once

struct perflog_plug {
  int (*disabled)(void);         // 1 while performance logging is off
  int (*sample_period)(void);    // seconds between two samples
  int (*sample)(int store);      // one sample of every counter; 1
  int (*flush)(void);            // every logged store to its file; 0 when disabled
};

// Replaces the calls (NULL: the switched-off stand-ins). 1.
int perflog_plug_install(const perflog_plug *plug);

int perflog_plug_disabled(void);
int perflog_plug_sample_period(void);
int perflog_plug_sample(int store);
int perflog_plug_flush(void);
