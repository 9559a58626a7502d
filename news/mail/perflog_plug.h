// What the getmail thread's tick asks of the performance log, which is not built yet: it stands
// in switched off (no samples, no flushes) until its module replaces it here.
#pragma once

// 1 while performance logging is off.
int perflog_disabled(void);
// Seconds between two samples.
int perflog_sample_period(void);
// Takes one sample of every counter (with store 0 only makes sure the stores exist). 1.
int perflog_sample(int store);
// Writes every logged counter's store to its file; 0 when disabled.
int perflog_flush(void);
