// The arena: pieces carved from a chain of chunks and freed all at once, with a header list on it.
#include "runtime/keep.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

#include "runtime/dmalloc.h"
#include "runtime/lib_abort.h"
#include "runtime/lib_match.h"

namespace {

// Hands out memory from zeroed chunks and gives it all back in one call. Allocation looks at the
// newest chunk alone and puts another in front when the room there is too small, so older chunks
// are not filled further. The header pairs, with their names and copied values, are carved from
// the same chunks and go with them. The total counts chunk bytes over all arenas; an arena itself
// takes no lock.
std::atomic<long long> g_total{0};

// A request of 10 bytes gets the minimum of 4000, one of 5000 gets 5100. The first check keeps the
// sum with the extra 100 bytes inside an int.
void add_chunk(keep *k, int n, const char *file, int line) {
  if (n < 0 || n > INT_MAX - KEEP_CHUNK_EXTRA - KEEP_ALIGN) lib_abort(file, line);
  int size = n + KEEP_CHUNK_EXTRA;
  if (size < KEEP_MIN_CHUNK) size = KEEP_MIN_CHUNK;
  keep_chunk *c = (keep_chunk *)dmalloc_calloc(1, (int)sizeof(keep_chunk), file, line);
  c->data = (char *)dmalloc_calloc(1, size, file, line);
  c->capacity = size;
  c->used = 0;
  c->next = k->chunk;
  k->chunk = c;
  g_total.fetch_add(size, std::memory_order_relaxed);
}

int room(const keep *k) { return k->chunk ? k->chunk->capacity - k->chunk->used : 0; }

// A header folded over thousands of lines is joined one line at a time: the value grows where it
// lies at the end of the newest chunk, and moves to a chunk of twice the room when it cannot, so
// the joins cost in proportion to the header rather than to its square.
char *join_continuation(keep *k, const char *old, const char *more) {
  size_t a = strlen(old), b = strlen(more);
  if (a + b + 3 > (size_t)INT_MAX - KEEP_CHUNK_EXTRA - KEEP_ALIGN) LIB_ABORT();
  keep_chunk *c = k->chunk;
  uintptr_t at = (uintptr_t)old;
  // Growing in place needs the old text, with its terminating zero, to be the last thing carved
  // from the newest chunk. Joining "de" to "abc" then overwrites that zero and takes 2 + 3 more
  // bytes, so its 4 bytes become 9.
  if (c && at >= (uintptr_t)c->data && at + a + 1 == (uintptr_t)(c->data + c->used) && (size_t)room(k) >= b + 3) {
    char *v = c->data + (at - (uintptr_t)c->data);
    memcpy(v + a, "\r\n ", 3);
    memcpy(v + a + 3, more, b + 1);
    c->used += (int)(b + 3);
    return v;
  }
  size_t need = a + b + 4;
  if ((size_t)room(k) < need) {
    // The moved value ends the used part of the new chunk, so the spare half lets following joins
    // take the in-place path.
    size_t ahead = 2 * need;
    if (ahead > (size_t)INT_MAX - KEEP_CHUNK_EXTRA - KEEP_ALIGN) ahead = need;
    add_chunk(k, (int)ahead, __FILE__, __LINE__);
  }
  char *v = (char *)keep_alloc((int)need, k, __FILE__, __LINE__);
  memcpy(v, old, a);
  memcpy(v + a, "\r\n ", 3);
  memcpy(v + a + 3, more, b + 1);
  return v;
}

keep_pair *new_pair(keep *k, const char *name, const char *value, bool copy_value) {
  keep_pair *p = (keep_pair *)keep_alloc_aligned((int)sizeof(keep_pair), k, __FILE__, __LINE__);
  // The value is copied after the name so that it ends the used bytes, which join_continuation
  // needs to extend it in place.
  p->name = keep_strdup(k, name, __FILE__, __LINE__);
  p->value = copy_value ? keep_strdup(k, value ? value : "", __FILE__, __LINE__) : const_cast<char *>(value);
  p->next = nullptr;
  return p;
}

keep *ensure(keep **k) {
  if (!*k) keep_new(k);
  return *k;
}

}  // namespace

int keep_new(keep **k) {
  *k = (keep *)DCALLOC(1, sizeof(keep));
  return 1;
}

void *keep_alloc(int n, keep *k, const char *file, int line) {
  if (n < 0) lib_abort(file, line);
  if (!k->chunk || room(k) < n) add_chunk(k, n, file, line);
  keep_chunk *c = k->chunk;
  char *p = c->data + c->used;
  c->used += n;
  return p;
}

void *keep_alloc_aligned(int n, keep *k, const char *file, int line) {
  if (n < 0) lib_abort(file, line);
  if (!k->chunk || room(k) < n + KEEP_ALIGN) add_chunk(k, n, file, line);  // n + 100 bytes leave room for the padding
  keep_chunk *c = k->chunk;
  uintptr_t at = (uintptr_t)(c->data + c->used);
  // An address 3 past a multiple of 8 gets 5 bytes of padding; the outer remainder turns 8 into 0
  // for one already aligned.
  int pad = (int)((KEEP_ALIGN - at % KEEP_ALIGN) % KEEP_ALIGN);
  if (c->used + pad + n > c->capacity) lib_abort(file, line);
  c->used += pad + n;
  return (void *)(at + (uintptr_t)pad);
}

void *keep_calloc(keep *k, int count, int size) {
  if (count < 0 || size < 0 || (size > 0 && count > (INT_MAX - KEEP_CHUNK_EXTRA - 2 * KEEP_ALIGN) / size))
    LIB_ABORT();
  int n = count * size;
  void *p = keep_alloc_aligned(n, k, __FILE__, __LINE__);
  memset(p, 0, (size_t)n);
  return p;
}

void *keep_alloc_here(keep *k, void *unused, int n) {
  (void)unused;
  return keep_alloc(n, k, __FILE__, __LINE__);
}

char *keep_strdup(keep *k, const char *text, const char *file, int line) {
  if (!text) return nullptr;
  size_t len = strlen(text);
  if (len >= (size_t)INT_MAX - KEEP_CHUNK_EXTRA - KEEP_ALIGN) lib_abort(file, line);
  char *p = (char *)keep_alloc((int)len + 1, k, file, line);
  memcpy(p, text, len + 1);
  return p;
}

int keep_pair_append(keep **kp, const char *name, const char *value) {
  keep *k = ensure(kp);
  // An empty name marks a folded line: after "Subject" with "a", an empty name with "b" makes the
  // value "a\r\n b". With no pair to continue, the result is 0.
  if (!name || !name[0]) {
    if (!k->last) return 0;
    k->last->value = join_continuation(k, k->last->value ? k->last->value : "", value ? value : "");
    return 1;
  }
  keep_pair *p = new_pair(k, name, value, true);
  if (k->last)
    k->last->next = p;
  else
    k->first = p;
  k->last = p;
  return 1;
}

static int prepend(keep **kp, const char *name, const char *value, bool copy_value) {
  keep *k = ensure(kp);
  keep_pair *p = new_pair(k, name ? name : "", value, copy_value);
  p->next = k->first;
  k->first = p;
  if (!k->last) k->last = p;
  return 1;
}

int keep_pair_prepend(keep **kp, const char *name, const char *value) { return prepend(kp, name, value, true); }

int keep_pair_prepend_ref(keep **kp, const char *name, char *value) { return prepend(kp, name, value, false); }

int keep_pair_delete(keep *k, const char *name, const char *value) {
  if (!k || !name) return 0;
  keep_pair **at = &k->first;
  while (*at) {
    keep_pair *p = *at;
    // Both comparisons ignore case, and a null value removes every pair of that name. Unlinked
    // pairs keep their bytes until the chunks are freed or reset.
    if (lib_stricmp(p->name, name) == 0 && (!value || lib_stricmp(p->value ? p->value : "", value) == 0))
      *at = p->next;
    else
      at = &p->next;
  }
  // The old last pair may have been unlinked, and keep_pair_append writes through this pointer, so
  // it is found again.
  k->last = nullptr;
  for (keep_pair *p = k->first; p; p = p->next) k->last = p;
  return 0;
}

// Case counts here, unlike in keep_pair_delete, and the first match wins, so a prepended pair
// hides later ones.
char *keep_pair_get(keep *k, const char *name) {
  if (!k || !name) return nullptr;
  for (keep_pair *p = k->first; p; p = p->next)
    if (strcmp(p->name, name) == 0) return p->value;
  return nullptr;
}

int keep_free_chunks(keep *k) {
  if (!k) return 0;
  while (k->chunk) {
    keep_chunk *c = k->chunk;
    k->chunk = c->next;
    g_total.fetch_sub(c->capacity, std::memory_order_relaxed);
    DFREE(c->data);
    DFREE(c);
  }
  // The pairs lived in the chunks.
  k->first = k->last = nullptr;
  return 1;
}

int keep_reset(keep *k) {
  if (!k) return 0;
  keep_chunk *kept = nullptr;
  while (k->chunk) {
    keep_chunk *c = k->chunk;
    k->chunk = c->next;
    if (!kept && c->capacity == KEEP_MIN_CHUNK) {
      kept = c;
      continue;
    }
    g_total.fetch_sub(c->capacity, std::memory_order_relaxed);
    DFREE(c->data);
    DFREE(c);
  }
  if (kept) {
    // Bytes past used are still zero from the allocation, so clearing the used part is enough,
    // before used itself is set to 0.
    memset(kept->data, 0, (size_t)kept->used);
    kept->used = 0;
    kept->next = nullptr;
    k->chunk = kept;
  }
  k->first = k->last = nullptr;
  return 1;
}

int keep_free(keep **kp) {
  if (!kp || !*kp) return 1;
  keep_free_chunks(*kp);
  DFREE(*kp);
  *kp = nullptr;
  return 1;
}

long long keep_total(void) { return g_total.load(std::memory_order_relaxed); }
