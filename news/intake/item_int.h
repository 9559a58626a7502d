// Inside the intake pipeline: the carry text that joins a header line cut by a chunk boundary
// and holds the first body bytes once the header ended.
#pragma once
#include <stdarg.h>

#include <vector>

#include "news/intake/item.h"
#include "news/store/article.h"

struct vini_handle;

// The window's articles in order, and what the store writes of them at the flush.
struct item_batch {
  article_batch store;
  std::vector<item *> items;
  // The write handles its articles' heads and bodies ended on, kept busy until the flush: the
  // next article takes them again without waiting for the pile's shared ones.
  BucketHandle *kept[2] = {};
  // Records of articles the window has freed, with their body buffers, for its next articles:
  // a stream allocates no record per article once its first windows have passed.
  std::vector<item *> spare;
  // A view of the settings its articles' rules read, kept until the flush or a reload.
  vini_handle *rules_view = nullptr;
  // The pile its last article's groups went to, while the piles stay as they were.
  group_list pile_groups{};
  int pile_plus1 = 0;
  int pile_gen = 0;
  int pile_body_only = 0;
  ~item_batch();
};
// Frees b's spare records.
void item_spare_free(item_batch *b);
// The item's write handle once its part ended (or failed, rewound first): kept by its window,
// else given back. 1, or 0 when giving it back failed.
int item_handle_done(item *it, int rewind, char *why);
// The rest of an accept once the article's every write is done: the feeds, the mail and index
// taps, the counters, the overview and the search index hear of it.
int item_commit(item *it);
// An article whose window could not be written is given up whole: its index records go, its
// numbers stay holes, and why (NULL: the history) is its refusal. 0.
int item_history_failed(item *it, const char *why);

// carry may hold body bytes, zero bytes included, so its length is kept in front of the text:
// only these make, measure and free it. The text is a plus b, zero-terminated.
char *item_carry_make(const char *a, int na, const char *b, int nb);
int item_carry_length(const char *carry);
// Frees the item's carry and clears it.
void item_carry_free(item *it);

// A known header's value, "" when the article has none.
const char *item_value(const item *it, int slot);
// Sets a known header's value to a copy of text (NULL: none). The copy lives in the item's
// header arena, as the values the header lines filled in do.
void item_slot_set(item *it, int slot, const char *text);
// Refuses the item: failed, with the text as its error. 0.
int item_refuse(item *it, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// As item_refuse with the arguments already taken.
int item_refuse_v(item *it, const char *fmt, va_list ap);
// 1 while g_db_nostore keeps articles out of the buckets.
int item_nostore(void);
