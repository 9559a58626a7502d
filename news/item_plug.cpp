// Stand-ins for the modules the intake pipeline hands articles to, until each is built; see
// news/item_plug.h.
#include "news/item_plug.h"

int pull_upto_get(int, int) { return 0; }



int pull_body_on_fly(mlink *, header_set *, int, int, const char *, int, int) { return 0; }
