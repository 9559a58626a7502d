// The intake hands each article to the feeds, the mail gateway and the index network through
// this table: those sit above it. The store makes the overview line of a stored head through the
// intake's.
#include "news/server/item_plug.h"

#include "news/feed/feed.h"
#include "news/feed/xindex.h"
#include "news/intake/item.h"
#include "news/mail/tomail.h"
#include "news/news_hooks.h"
#include "news/store/index.h"
#include "news/store/xover.h"

static_assert((int)ITEM_TEXT_SIZE == (int)IDX_TEXT_SIZE && (int)ITEM_TEXT_SIZE == (int)XOVER_TEXT_SIZE,
              "the store's error texts hold the intake's");

namespace {

// Without a feed nothing is queued: the intake makes no entry, as the mail gateway makes no capture
// without rules. An article begun before the first feed was made is fed to none.
QEntry *intake_feed_entry(const char *file, int line) {
  return feed_ever_created() ? feed_new_entry_at(file, line) : nullptr;
}

}  // namespace

int item_plug_install(void) {
  item_plug plug{};
  plug.feed_new_entry_at = intake_feed_entry;
  plug.feed_add_data = feed_add_data;
  plug.feed_add = feed_add;
  plug.feed_entry_free = feed_entry_free;
  plug.feed_hash_slot = feed_hash_slot;
  plug.tomail_new = tomail_new;
  plug.tomail_write = tomail_write;
  plug.tomail_add_done = tomail_add_done;
  plug.tomail_free = tomail_free;
  plug.xindex_wegotit = xindex_wegotit;
  item_plug_set(&plug);
  news_hooks hooks = *news_hooks_get();
  hooks.item_xover_head = item_xover_head;
  news_hooks_set(&hooks);
  return 1;
}
