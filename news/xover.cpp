// Overview lines: building, reading with a build on a miss, the write-behind queue and expiry.
#include "news/xover.h"

#include "news/xhash.h"

// Holds no overview lines: building, reading and queueing return 0 with a length of 0 where one is
// reported. Only initialising and group expiry are passed on, to the xhash calls.
int xover_init(const char *root) { return xhash_init(root); }
int xover_format(item *, int, char *buf, int size, int *len, int) {
  // The buffer may be null or of size 0, but the length must point somewhere.
  if (buf && size > 0) buf[0] = 0;
  *len = 0;
  return 0;
}
int xover_make(int, int, char *, int, int *len) {
  *len = 0;
  return 0;
}
int xover_get(int, int, char *, int, int *len) {
  *len = 0;
  return 0;
}
int xover_add(int, int, const char *, int) { return 0; }
int xover_queue_add(int, int, const char *, int) { return 0; }
// Only a negative group id is refused.
int xover_flush_group(int gid) { return gid < 0 ? 0 : 1; }
int new_flush(void) { return 1; }
int xover_close(void) { return 1; }
int xover_expire_all(int) { return 1; }
int xover_expire_group(int gid, int first, int last, int all) { return xhash_expire(gid, first, last, all); }
int xover_field_index(char *) { return -1; }
const char *xover_field_name(int) { return nullptr; }
char *xover_stats(char *text) {
  text[0] = 0;
  return text;
}
int xover_queued(void) { return 0; }
