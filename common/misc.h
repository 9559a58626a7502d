// Process-wide byte totals (article bytes taken in, bytes written to readers) and a table of
// named counters.
#pragma once

enum { MISC_COUNTER_BUCKETS = 500, MISC_COUNTER_NAME = 20 };

// Adds a byte count to a total; a negative count is ignored. 1.
int misc_bytes_in_add(int bytes);
int misc_bytes_out_add(int bytes);
// Copies both totals (either pointer may be NULL). 1.
int misc_bytes_get(double *in, double *out);

// Adds amount / 100 to the counter of that name (20 characters kept, compared with case),
// creating it when missing; the new total.
int misc_counter_add(const char *name, int amount);
// The counter's total; 0 when there is none.
int misc_counter_get(const char *name);
// Frees every named counter. 1.
int misc_counters_clear(void);
