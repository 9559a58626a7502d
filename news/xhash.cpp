// Overview bucket files and their handle pool.
#include "news/xhash.h"

// No bucket file stands behind these calls. Lookups and adds return 0, opening returns null, and
// the error text is cleared where one is given, so a caller sees a miss without a reason.
// Initialising, closing and expiring report 1 at once.
int xhash_init(const char *) { return 1; }
int xhash_get(int, int, char *buf, int size, int *len, char *err) {
  if (buf && size > 0) buf[0] = 0;
  if (len) *len = 0;
  if (err) err[0] = 0;
  return 0;
}
int xhash_add(int, int, const char *, int, char *err) {
  if (err) err[0] = 0;
  return 0;
}
int xhash_thread_release(void) { return 1; }
int xhash_close_all(void) { return 1; }
int xhash_expire(int, int, int, int) { return 1; }
int xhash_expire_range(int, int, int) { return 1; }
int xhash_handles(tcp_channel *) { return 1; }
// Needs a real buffer, as the terminator is written without a check.
char *xhash_stats(char *text) {
  text[0] = 0;
  return text;
}
xhash_handle *xhash_open(int, int, int, char *err) {
  if (err) err[0] = 0;
  return nullptr;
}
void xhash_release(xhash_handle *) {}
void xhash_close(xhash_handle *) {}
char *xhash_bucket_path(int, int, char *path) {
  path[0] = 0;
  return path;
}
int xhash_pool_size(void) { return 0; }
