// Stand-ins for the modules the intake pipeline hands articles to, until each is built; see
// news/item_plug.h.
#include "news/item_plug.h"

int xindex_wegotit(const char *, int, int) { return 1; }
int xindex_expired(const char *, int) { return 1; }

