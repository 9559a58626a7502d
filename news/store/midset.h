// Message-id sets: the two history hash words of each id, in chains; freed all at once.
#pragma once

#include <stdint.h>

struct keep;

struct midset_node {
  uint32_t w2;
  midset_node *next;
};
struct midset {
  uint32_t n;             // chains
  midset_node **chain;
  keep *arena;            // nodes are carved from here
};
int midset_new(midset **set, uint32_t n);  // 1
int midset_add(midset *set, const char *message_id);  // no check for an earlier copy; 1
int midset_has(midset *set, const char *message_id);
int midset_free(midset **set);  // *set becomes NULL; 1
