// Chunked byte buffers.
#include "runtime/dmem.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "runtime/dfopen.h"
#include "runtime/dmalloc.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_cut.h"

namespace {

dmem_chunk *chunk_new(int cap) {
  dmem_chunk *c = (dmem_chunk *)dmalloc_calloc(1, (int)sizeof(dmem_chunk), __FILE__, __LINE__);
  // The spare bytes past cap leave room for the zero that dmem_append writes at data[used], even
  // when the chunk is full and used equals cap.
  c->data = (char *)dmalloc_malloc(cap + 10, __FILE__, __LINE__);
  if (!c->data) lib_abort(__FILE__, __LINE__);
  c->cap = cap;
  return c;
}

void chunk_add(dmem *dm) {
  dmem_chunk *c = chunk_new(DMEM_CHUNK);
  if (dm->last) {
    dm->last->next = c;
  } else {
    dm->first = c;
  }
  dm->last = c;
}

}  // namespace

// The zeroed record is already a valid empty buffer; its first chunk is made by the first append
// or prepend.
int dmem_new(dmem **dm) {
  *dm = (dmem *)dmalloc_calloc(1, (int)sizeof(dmem), __FILE__, __LINE__);
  return 1;
}

int dmem_append(dmem *dm, const char *bytes, int count) {
  if (!dm || count <= 0) return 1;
  dm->total += count;
  if (!dm->last) chunk_add(dm);
  // Each pass fills what is left of the last chunk: 70000 bytes into an empty buffer land as
  // 30000, 30000 and 10000.
  while (count > 0) {
    dmem_chunk *c = dm->last;
    if (c->used >= c->cap) {
      chunk_add(dm);
      c = dm->last;
    }
    int n = c->cap - c->used;
    if (n > count) n = count;
    memcpy(c->data + c->used, bytes, (size_t)n);
    c->used += n;
    c->data[c->used] = 0;
    bytes += n;
    count -= n;
  }
  return 1;
}

int dmem_printf(dmem *dm, const char *fmt, ...) {
  char text[LIB_CUT_ROOM];
  va_list ap;
  va_start(ap, fmt);
  int n = lib_vformat_cut(text, LIB_CUT_AT, fmt, ap);
  va_end(ap);
  if (n < 0) return 0;
  // Only the text left after the cut is measured and stored; the result is 0 on success too,
  // unlike dmem_append's 1.
  dmem_append(dm, text, (int)strlen(text));
  return 0;
}

int dmem_append_file(dmem *dm, FILE *f) {
  char piece[999];
  while (f && !feof(f)) {
    size_t n = dfread(piece, 1, sizeof piece, f, __FILE__, __LINE__);
    if (n == 0) break;
    dmem_append(dm, piece, (int)n);
  }
  return 1;
}

int dmem_prepend(dmem *dm, const char *bytes, int count) {
  if (!dm || count < 0) return 1;
  dmem_chunk *c = chunk_new(count > DMEM_PREPEND_MIN ? count : DMEM_PREPEND_MIN);
  memcpy(c->data, bytes, (size_t)count);
  c->used = count;
  c->next = dm->first;
  dm->first = c;
  // In an empty buffer the new chunk is also the last, so later appends use its spare room: after
  // a 200-byte prepend, 7800 bytes remain.
  if (!dm->last) dm->last = c;
  dm->total += count;
  return 1;
}

int dmem_write(FILE *f, dmem *dm) {
  int written = 0;
  for (dmem_chunk *c = dm ? dm->first : nullptr; c; c = c->next) {
    if (c->used > 0) written += (int)dfwrite(c->data, 1, (size_t)c->used, f, __FILE__, __LINE__);
  }
  return written;
}

int dmem_clear(dmem *dm) {
  if (!dm) return 1;
  dmem_chunk *c = dm->first;
  // A chunk a large prepend made is not kept: a reused buffer holds one ordinary chunk at most.
  dmem_chunk *kept = c && c->cap <= DMEM_CHUNK ? c : nullptr;
  // Freeing starts at the second chunk when the first is kept.
  if (kept) c = c->next;
  while (c) {
    dmem_chunk *next = c->next;
    dmalloc_free(c->data, __FILE__, __LINE__);
    dmalloc_free(c, __FILE__, __LINE__);
    c = next;
  }
  if (kept) {
    kept->used = 0;
    kept->data[0] = 0;
    kept->next = nullptr;
  }
  // With no chunk kept both pointers become null, and the next append starts a new chunk.
  dm->first = dm->last = kept;
  dm->total = 0;
  return 1;
}

int dmem_free(dmem **dm) {
  if (!dm || !*dm) return 1;
  dmem_chunk *c = (*dm)->first;
  while (c) {
    // The link is read before the record holding it is freed.
    dmem_chunk *next = c->next;
    dmalloc_free(c->data, __FILE__, __LINE__);
    dmalloc_free(c, __FILE__, __LINE__);
    c = next;
  }
  dmalloc_free(*dm, __FILE__, __LINE__);
  *dm = nullptr;
  return 1;
}
