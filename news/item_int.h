// Inside the intake pipeline: the carry text that joins a header line cut by a chunk boundary
// and holds the first body bytes once the header ended.
#pragma once
#include "news/item.h"

// carry may hold body bytes, zero bytes included, so its length is kept in front of the text:
// only these make, measure and free it. The text is a plus b, zero-terminated.
char *item_carry_make(const char *a, int na, const char *b, int nb);
int item_carry_length(const char *carry);
// Frees the item's carry and clears it.
void item_carry_free(item *it);
