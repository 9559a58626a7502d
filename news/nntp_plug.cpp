// Stand-ins for the modules the reader commands call into, until each is built; see
// news/nntp_plug.h.
#include "news/nntp_plug.h"

int proxy_group_command(mlink *, const char *, const char *) { return 0; }
int proxy_forward(mlink *, const char *) { return 0; }
int proxy_after_login(mlink *) { return 1; }
