// Chunked byte buffers: appends go into 30000-byte chunks, so nothing already stored is ever
// copied again. A buffer belongs to the thread that fills it.
#pragma once
#include <stdio.h>

enum { DMEM_CHUNK = 30000, DMEM_PREPEND_MIN = 8000 };

struct dmem_chunk {
  char *data;  // capacity + 10 bytes
  int cap;
  int used;
  dmem_chunk *next;
};

struct dmem {
  dmem_chunk *first;
  dmem_chunk *last;
  int total;  // every byte ever appended or prepended
};

int dmem_new(dmem **dm);
int dmem_append(dmem *dm, const char *bytes, int count);
int dmem_printf(dmem *dm, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int dmem_append_file(dmem *dm, FILE *f);
int dmem_prepend(dmem *dm, const char *bytes, int count);
int dmem_write(FILE *f, dmem *dm);
int dmem_free(dmem **dm);
// Empties the buffer for reuse: its first chunk stays when it is an ordinary one, the rest go.
int dmem_clear(dmem *dm);
