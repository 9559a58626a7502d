// Stand-ins for the modules the reader commands call into, until each is built; see
// news/nntp_plug.h.
#include "news/nntp_plug.h"

int pull_trigger(int) { return 1; }
int pull_trigger_wait(int) { return 1; }
