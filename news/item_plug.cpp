// Stand-ins for the modules the intake pipeline hands articles to, until each is built; see
// news/item_plug.h.
#include "news/item_plug.h"

tomail_capture *tomail_new(void) { return nullptr; }
int tomail_write(tomail_capture *, const char *, int) { return 1; }
int tomail_add_done(tomail_capture *, const char *, const group_list *, int, const char *) { return 1; }
int tomail_free(tomail_capture *) { return 1; }

int xindex_wegotit(const char *, int, int) { return 1; }
int xindex_expired(const char *, int) { return 1; }

