// Stand-ins for the performance log until it is built; see news/perflog_plug.h.
#include "news/mail/perflog_plug.h"

int perflog_disabled(void) { return 1; }
int perflog_sample_period(void) { return 10; }
int perflog_sample(int) { return 1; }
int perflog_flush(void) { return 0; }
