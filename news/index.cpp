// The per-group article index (first cut: the interface only; the records are not kept yet).
#include "news/index.h"

#include <stdio.h>
#include <string.h>

// Answers index calls with fixed results and keeps no state between them: adds, lookups and
// deletes return 0 or null, while flushes, loads and expiries return 1. The functions that fill
// something write only to the caller's own cursor or text buffer.
int idx_init(int, const char *) { return 1; }
void idx_free(void) {}
int isbadgid(int) { return 1; }
int idx_add(int, int, int, const ItemLoc *, const ItemLoc *) { return 0; }
int idx_add_record(const IdxRec *) { return 0; }
int idx_flush_group(int) { return 1; }
int idx_flush_some(void) { return 1; }
int idx_flush_all(void) { return 1; }
int idx_write_newdata(void) { return 1; }
int idx_load_newdata(void) { return 1; }
// The memset must come before the two assignments, or it would wipe them; it also leaves block
// null until something sets it.
int idx_cursor_init(idx_cursor *c, int gid, int start) {
  memset(c, 0, sizeof *c);
  c->gid = gid;
  c->current = start;
  return 1;
}
int idx_next(idx_cursor *, int *, int, const char *, int) { return 0; }
// Only clears the pointer, so a second call on the same cursor does no harm.
void idx_cursor_free(idx_cursor *c) { c->block = nullptr; }
// The record is left untouched, so the caller must go by the 0; error needs room for IDX_TEXT_SIZE
// bytes, and gid 12, number 5 gives "No mblock for 12:5".
int idx_get(int gid, int number, IdxRec *, char *error) {
  snprintf(error, IDX_TEXT_SIZE, "No mblock for %d:%d", gid, number);
  return 0;
}
void idx_release(IdxRec *) {}
idx_block *index_get_mblock(int, int, const char *, int) { return nullptr; }
void idx_block_release(idx_block *) {}
int idx_rec_live(const IdxRec *) { return 0; }
int idx_delete(int, int) { return 0; }
int idx_drop_block(int) { return 1; }
int idx_drop_all(void) { return 1; }
int idx_expire_all(void) { return 1; }
int idx_expire_one(int) { return 1; }
int idx_expire_file(int, int, int *, int *, int *) { return 1; }
int idx_convert_v2(void) { return 1; }
int idx_show(const char *, int, char *text) {
  text[0] = 0;
  return 0;
}
// Hands back the caller's buffer, so the call can stand directly as a print argument.
char *idx_stats_text(char *text) {
  snprintf(text, IDX_TEXT_SIZE, "Index write cache=%d, nmblocks=%d", 0, 0);
  return text;
}
int idx_show_rec(const IdxRec *) { return 1; }
int idx_noop(void) { return 1; }
char *idx_file_path(int, int, char *path) {
  path[0] = 0;
  return path;
}
int idx_queued(void) { return 0; }
int idx_blocks(void) { return 0; }
