// Message-id sets keyed as the history keys an id.
#include "news/store/midset.h"

#include "news/store/hist.h"
#include "runtime/dmalloc.h"
#include "runtime/keep.h"

// Keeps message ids as hash words for quick membership tests. Adding and asking share one hashing:
// the first word picks the chain, the second is compared. A count of 0 becomes 1, since both take
// a modulo by it.
int midset_new(midset **set, uint32_t n) {
  if (n == 0) n = 1;
  midset *s = (midset *)DCALLOC(1, sizeof(midset));
  s->n = n;
  s->chain = (midset_node **)DCALLOC(n, sizeof(midset_node *));
  keep_new(&s->arena);
  *set = s;
  return 1;
}

int midset_add(midset *set, const char *message_id) {
  uint32_t w1, w2;
  hist_hash(message_id, &w1, &w2);
  midset_node *node = (midset_node *)keep_alloc_aligned((int)sizeof(midset_node), set->arena, __FILE__, __LINE__);
  node->w2 = w2;
  uint32_t c = w1 % set->n;
  node->next = set->chain[c];
  set->chain[c] = node;
  return 1;
}

int midset_has(midset *set, const char *message_id) {
  uint32_t w1, w2;
  hist_hash(message_id, &w1, &w2);
  for (midset_node *p = set->chain[w1 % set->n]; p; p = p->next)
    if (p->w2 == w2) return 1;
  return 0;
}

int midset_free(midset **set) {
  midset *s = *set;
  if (!s) return 1;
  // Nodes live in the arena, so no chain is walked to free them.
  DFREE(s->chain);
  keep_free(&s->arena);
  DFREE(s);
  *set = nullptr;
  return 1;
}
